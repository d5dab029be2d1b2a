/* Internal helpers of the payment-server client, shared with its tests and
 * fuzz target. */
#ifndef ZORVANE_LIBPELLORN_QW_INTERNAL_H
#define ZORVANE_LIBPELLORN_QW_INTERNAL_H

#include <zorvane/pellorn.h>

M_BEGIN_IMPORTS

/* Kind of an answer body, decided from its first 32 bytes. */
QW_response_type_t qw_response_kind(const unsigned char *body, size_t len);
/* Key/value answer body -> dictionary (keys ignoring case); NULL when a line
 * is malformed. */
M_hash_dict_t *qw_response_parse_kv(const char *body, size_t len);
/* Frame at the start of buf: 0 a whole frame (its id, the body's offset and
 * length, the frame's length), 1 more bytes needed, 2 invalid stream. */
int qw_parse_frame(const unsigned char *buf, size_t len, uint64_t *id, size_t *body_off, size_t *body_len,
                   size_t *frame_len);
/* Time seam: every timer interval of the client is multiplied by
 * permille / 1000 (1000 by default; at least 1 ms). */
void qw_set_timer_scale(uint32_t permille);

M_END_IMPORTS

#endif
