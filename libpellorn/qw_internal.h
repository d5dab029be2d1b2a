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
 * length, the frame's length), 1 more bytes needed, 2 invalid stream (also a
 * frame longer than max_len, or max_len bytes and more with no ETX yet).
 * *scanned carries how many bytes at the start of buf are known to hold no
 * ETX: 0 for a new frame; set to len when 1 is returned, so that the next
 * call with more bytes looks only at the new ones. The caller sets it back
 * to 0 when it consumes a frame. */
int qw_parse_frame(const unsigned char *buf, size_t len, size_t max_len, size_t *scanned, uint64_t *id,
                   size_t *body_off, size_t *body_len, size_t *frame_len);
/* Time seam: every timer interval of the client is multiplied by
 * permille / 1000 (1000 by default; at least 1 ms). */
void qw_set_timer_scale(uint32_t permille);

M_END_IMPORTS

#endif
