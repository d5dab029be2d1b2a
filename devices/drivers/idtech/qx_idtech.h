/* ID TECH NGA readers (device types 4 Spectrum Pro and 5 Augusta): the
 * shared link, EMV records, transaction messages and magnetic-stripe card
 * data the two drivers stand on.
 *
 * NGA frame (both directions): STX 0x02, payload length L (2 bytes little
 * endian), L payload bytes, LRC (XOR of the payload), checksum (sum of the
 * payload modulo 256), ETX 0x03.
 *
 * Over USB HID every report is: report number 0x00, a byte whose bit 7 says
 * that more reports of the message follow and whose bits 0-6 count the
 * payload bytes of this report, those bytes, zero padding. The transport
 * reports report sizes without the report-number byte; the layer counts it
 * (a 64-byte report is R = 65 here).
 *
 * Everything runs on the framework's event loop. */
#ifndef ZORVANE_DEVICES_DRIVERS_IDTECH_QX_IDTECH_H
#define ZORVANE_DEVICES_DRIVERS_IDTECH_QX_IDTECH_H

#include "devices/lib/qx_owed.h"

#include <quarnix/base.h>
#include <quarnix/io.h>
#include <zorvane/qx_dev.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_IDTECH_DEV_SPECTRUM_PRO 4
#define QX_IDTECH_DEV_AUGUSTA      5

#define QX_NGA_STX 0x02
#define QX_NGA_ETX 0x03
#define QX_NGA_ACK 0x06
#define QX_NGA_NAK 0x15

/* Largest payload written; largest message the io layers assemble (both
 * layers keep L up to and including this). */
#define QX_NGA_MAX_PAYLOAD 65535
#define QX_NGA_MAX_MESSAGE 6000

#define QX_IDTECH_HID_LAYER    "IDTECH_HID"
#define QX_IDTECH_SERIAL_LAYER "IDTECH_SERIAL"

/* Results of the answer handlers (the state machine's own values). */
#define QX_NGA_GO_ON    1 /* success, or keep polling */
#define QX_NGA_FAILED   4 /* failure recorded with QX_idtech_log_error */
#define QX_NGA_WAIT     5 /* nothing final: wait for the next message */
#define QX_NGA_CARDDATA 7 /* a valid card-data format byte was read */

/* Reader models of the Augusta driver. */
#define QX_AUGUSTA_MODEL_MINISMART2 4

/* ---- frames and fields ---------------------------------------------------- */

M_API bool QX_nga_parser_wrap_message(QX_dev_t *dev, M_buf_t *buf, const unsigned char *payload, size_t len);
/* 0 one payload moved to dst; 1 missing/identical parsers or incomplete;
 * 2 no STX; 3 no ETX; 5 LRC or checksum wrong. Every code but 0 discards the
 * whole source (nothing is touched for missing or identical parsers). */
M_API int QX_nga_parser_read_message(M_parser_t *src, M_parser_t *dst);
/* One payload off the handle's read parser (the caller destroys it), or
 * NULL. */
M_API M_parser_t *QX_idtech_read_message(QX_dev_t *dev) M_MALLOC;
M_API bool QX_nga_read_len(M_parser_t *parser, size_t *len);
M_API bool QX_nga_read_len_ex(M_parser_t *parser, uint64_t *val, size_t nbytes);
M_API bool QX_nga_write_len(M_buf_t *buf, size_t len);
M_API bool QX_nga_write_len_ex(M_buf_t *buf, uint64_t val, size_t nbytes);
M_API bool QX_nga_parser_consume_hex(M_parser_t *parser, const char *hex);
M_API char *QX_nga_parser_read_numeric(M_parser_t *parser) M_MALLOC;
M_API uint16_t QX_nga_nak_err_code(M_parser_t *parser);
M_API const char *QX_nga_nak_to_string(M_parser_t *parser, int dev_type);
M_API const char *QX_nga_err_code_to_string(uint16_t code, int dev_type);
M_API QX_result_t QX_nga_err_code_to_result(uint16_t code);
M_API bool QX_idtech_msr_format_valid(unsigned char format);

/* ---- request messenger ---------------------------------------------------- */

/* Pairing answers with requests. The reader may answer a request late,
 * after the host resent it or went on to another one, and a request or its
 * answer may be lost on the way. The messenger keeps the requests last
 * written: for each, the copies it wrote (first send and resends), the
 * answers that came for them, the answer taken (the one that ended the
 * wait) and, when the driver names one, the mark every answer to it starts
 * with (the ACK and the reply header of a Spectrum Pro reader command). A
 * request whose copies outnumber its answers still owes answers: an answer
 * lost on the way is owed for ever, one coming late arrives later.
 *
 * A message read while a request is awaited is its answer unless it cannot
 * be:
 *  - it bears the mark of an earlier request (one still owed answers, or any
 *    one while the request awaited has a mark of its own that the message
 *    does not bear): a late answer to that request;
 *  - it is an ACK without a result code after it (a bare ACK, a card
 *    status) where a transaction result is awaited;
 *  - it is a transaction result where a bare ACK answers, while one may
 *    still come, unless the request awaited is the one of that result's
 *    exchange (its ACK was lost or damaged): then it is taken as the ACK
 *    and kept, and the next wait for a transaction result reads it;
 *  - it is the very answer an earlier request still owing answers took,
 *    and the request awaited is another command (another payload), and
 *    the message is not a bare ACK where a bare ACK may be the answer. The
 *    same command gets the same answer, so there the message is taken, and
 *    the earlier request still owes one: an answer lost costs its own
 *    request's resend and nothing after it, and an answer late is passed
 *    over by the next step that cannot take it.
 * Such messages are passed over (logged at WARN) and counted for the
 * request they answer. A request that takes a second answer other than its
 * first (the Augusta's result after its ACK) owes no more ACKs: the reader
 * answers the copies of one request before its result.
 *
 * A reader may also send an answer twice, whether its request was sent
 * once or more. The messenger keeps the answers with data (an ACK and at
 * least two bytes after it: a transaction result, a serial number, a
 * firmware text) that requests took, with the kind of each request (its
 * first command bytes: 4 unless the driver sets fewer). The very same
 * answer coming again, owed by no request, while a request of another kind
 * is answered is a copy of one already taken: passed over (logged at WARN)
 * wherever it lands, and the wait goes on. A request of the same kind is
 * asked the same and may get the same answer: there it is taken. */
#define QX_NGA_MARK_MAX 8
#define QX_NGA_REQUESTS 16
#define QX_NGA_KIND_MAX 4
#define QX_NGA_TAKEN    16

typedef struct {
    unsigned char prefix[QX_NGA_MARK_MAX];
    uint8_t       prefix_len;  /* 0: no prefix mark */
    uint8_t       taken;       /* an answer was taken: answer_len and answer_crc hold it */
    uint32_t      command_len; /* the request's payload: its length and CRC-32 (the same command) */
    uint32_t      command_crc;
    uint32_t      answer_len;
    uint32_t      answer_crc;  /* CRC-32 of the answer taken */
    uint32_t      copies;      /* first send and resends */
    uint32_t      answers;     /* answers that came (taken, resent on, passed over or dropped) */
    unsigned char kind[QX_NGA_KIND_MAX]; /* the first command bytes */
    uint8_t       kind_len;
    uint8_t       exch;        /* the chip exchange whose result it asks for (QX_idtech_exch_t) */
} QX_nga_request_t;

/* An answer with data a request took: the request's kind, the answer's
 * length and CRC-32. */
typedef struct {
    unsigned char kind[QX_NGA_KIND_MAX];
    uint8_t       kind_len;
    uint32_t      answer_len;
    uint32_t      answer_crc;
} QX_nga_taken_t;

/* What a receive step awaits: any answer; an answer that may be a bare ACK
 * (an empty answer: answer data after the ACK are ignored); a transaction
 * result, whose ACK is followed by its two-byte result code (an ACK with
 * less after it is never one). */
typedef enum {
    QX_NGA_AWAIT_ANY    = 0,
    QX_NGA_AWAIT_EMPTY  = 1,
    QX_NGA_AWAIT_RESULT = 2
} QX_nga_await_t;

/* Chip transaction exchanges (start, continue, complete). */
typedef enum {
    QX_IDTECH_EXCH_NONE     = 0,
    QX_IDTECH_EXCH_START    = 1,
    QX_IDTECH_EXCH_CONTINUE = 2,
    QX_IDTECH_EXCH_COMPLETE = 3
} QX_idtech_exch_t;

/* A transaction result the reader may still send, for results that carry
 * nothing to tie them to their transaction (see QX_idtech_judge_result):
 * the record of devices/lib/qx_owed.h, one per handle, held in its
 * messenger (its steps are the exchanges: start, continue, complete). due:
 * the exchange of the running operation whose request went out and whose
 * result has not come yet; card: the reader showed a card in the pending
 * start (a start given up while the reader only prompted for one owes
 * nothing); step: the exchange of an earlier transaction given up while its
 * result was pending. Each reader hands its own bound at each check; this
 * is the one it starts with. */
#define QX_IDTECH_OWED_MS 180000u

typedef struct {
    M_buf_t         *last_frame;
    QX_dev_t        *dev;
    uint64_t         resends;
    uint64_t         max_resends;
    uint64_t         resend_interval_ms;
    M_event_timer_t *timer;
    /* The requests last written, oldest first; the last one is the request
     * last sent when has_current is set. */
    QX_nga_request_t requests[QX_NGA_REQUESTS];
    size_t           num_requests;
    int32_t          has_current;
    /* Answers with data taken, oldest first; the command bytes that make
     * a request's kind (QX_NGA_KIND_MAX unless the driver sets fewer). */
    QX_nga_taken_t   taken[QX_NGA_TAKEN];
    size_t           num_taken;
    size_t           kind_len;
    QX_owed_t        owed;
    /* A result taken as the ACK of its own exchange's request (the reader's
     * ACK lost or damaged), kept for the wait for that result. */
    M_buf_t         *held;
} QX_messaging_idtech_t;

M_API QX_messaging_idtech_t *QX_messaging_idtech_create(QX_dev_t *dev) M_MALLOC;
M_API void QX_messaging_idtech_destroy(QX_messaging_idtech_t *m);
M_API void QX_messaging_idtech_send_message(QX_messaging_idtech_t *m, const unsigned char *payload, size_t len);
/* False (nothing sent, logged) for text that is not hex. */
M_API bool QX_messaging_idtech_send_message_hex(QX_messaging_idtech_t *m, const char *hex);
M_API void QX_messaging_idtech_stop_resending(QX_messaging_idtech_t *m);
M_API bool QX_messaging_idtech_trigger_resend(QX_messaging_idtech_t *m);
M_API bool QX_messaging_idtech_has_more_resends(const QX_messaging_idtech_t *m);
M_API uint64_t QX_messaging_idtech_get_max_resends(const QX_messaging_idtech_t *m);
M_API void QX_messaging_idtech_set_max_resends(QX_messaging_idtech_t *m, uint64_t count);
M_API uint64_t QX_messaging_idtech_get_resend_interval_ms(const QX_messaging_idtech_t *m);
M_API void QX_messaging_idtech_set_resend_interval_ms(QX_messaging_idtech_t *m, uint64_t ms);
/* How many first command bytes make a request's kind (at most
 * QX_NGA_KIND_MAX, the default): a reader whose commands carry their body
 * length right behind a 3-byte command sets 3. */
M_API void QX_messaging_idtech_set_kind_len(QX_messaging_idtech_t *m, size_t len);
/* Late answers. The prefix mark of the request last sent: every answer to
 * it starts with these bytes (at most QX_NGA_MARK_MAX). */
M_API void QX_messaging_idtech_set_answer_mark(QX_messaging_idtech_t *m, const unsigned char *mark, size_t len);
/* The next message off the handle's read parser, as QX_idtech_read_message,
 * passing over (logged at WARN) every message that cannot be the answer
 * awaited (see above), for a step that awaits any answer. Every receive
 * step reads through it or the next one. *unreadable (when given) tells
 * whether a frame that could be the awaited answer was dropped as a bad
 * frame: one bearing the mark of the request awaited, or, where a
 * transaction result is awaited from a request without a mark, an ACK with
 * a result code that is not the very answer an earlier request still owing
 * answers took
 * (other unreadable input is dropped, a whole frame with wrong check bytes
 * by itself, and the wait goes on). */
M_API M_parser_t *QX_messaging_idtech_read_message(QX_messaging_idtech_t *m, bool *unreadable) M_MALLOC;
/* The same, for a step that awaits the given kind of answer. */
M_API M_parser_t *QX_messaging_idtech_read_answer(QX_messaging_idtech_t *m, QX_nga_await_t awaited,
                                                  bool *unreadable) M_MALLOC;
/* An answer to the request last sent came (the whole message: its length
 * and CRC-32, M_mem_calc_crc32): taken (it ends the wait for that request:
 * the first one taken is its mark), or not (a NAK that was resent on, an
 * answer that asks to wait for the next copy). The answer handlers below
 * call it for the messenger they get. */
M_API void QX_messaging_idtech_note_answer(QX_messaging_idtech_t *m, size_t len, uint32_t crc, bool taken);
/* The request last sent took an answer with data (an ACK and at least two
 * bytes after it; its length and CRC-32): a copy of it is passed over while
 * a request of another kind is answered. */
M_API void QX_messaging_idtech_note_taken_data(QX_messaging_idtech_t *m, size_t len, uint32_t crc);
/* The answer just taken for the request last sent (the whole message, as
 * noted) is another one's by its content: an earlier request of the same
 * command (the same reply mark, or for requests without one the same
 * payload) that still owes an answer. That request is counted answered and
 * the request last sent awaits its own answer again. Nothing happens when
 * the request last sent took another answer (its ACK, where the result
 * follows it); the answer's data are forgotten as taken either way. */
M_API void QX_messaging_idtech_not_own_answer(QX_messaging_idtech_t *m, size_t len, uint32_t crc);

/* ---- io layers ------------------------------------------------------------ */

M_API bool QX_idtech_add_hid_composer(M_io_t *io);
M_API void QX_idtech_hid_composer_reset(M_io_t *io);
M_API void QX_idtech_hid_composer_set_size_check(M_io_t *io, bool on);
M_API bool QX_idtech_add_serial_composer(M_io_t *io);
M_API void QX_idtech_serial_composer_reset(M_io_t *io);
/* Takes the handle's io lock; call it from code that does not hold it. */
M_API void QX_idtech_reset_layers(QX_dev_t *dev);

/* ---- answer handlers ------------------------------------------------------ */

M_API int QX_nga_handle_acknak_byte(M_parser_t *answer, QX_dev_t *dev, const char *name, QX_messaging_idtech_t *m);
M_API int QX_nga_handle_acknak_byte_ext(M_parser_t *answer, QX_dev_t *dev, const char *name, QX_messaging_idtech_t *m,
                                        const uint16_t *ok_codes, size_t num_ok, const uint16_t *noresend_codes,
                                        size_t num_noresend, uint16_t *code_out);
M_API int QX_nga_handle_swipe_response(M_parser_t *answer, QX_dev_t *dev, const char *name, QX_messaging_idtech_t *m);
M_API int QX_nga_ignore_swipe_response(M_parser_t *answer, QX_dev_t *dev, const char *name, QX_messaging_idtech_t *m);
M_API int QX_nga_handle_acknak_byte_swipe(M_parser_t *answer, QX_dev_t *dev, const char *name,
                                          M_event_timer_t *poll_timer, uint32_t *misses, uint32_t max_misses);

/* ---- failure routine and trace -------------------------------------------- */

M_API void QX_idtech_log_error(QX_dev_t *dev, QX_result_t result, const char *fmt, ...) M_PRINTF(3, 4);
/* The I/O trace's redaction feed for NGA frames: framing, length, check
 * bytes and the command of each request; of an answer its ACK or NAK byte
 * with the error code and the reply header (a card-data answer: its format
 * byte only); never the data. */
M_API void QX_idtech_trace_feed(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len,
                                QX_trace_view_t *view);
/* An io trace callback: connection events by name, data through the feed
 * above. */
M_API void QX_idtech_lowlevel_trace_io_cb(void *dev, M_io_trace_type_t type, M_event_type_t event,
                                          const unsigned char *data, size_t len);

/* ---- EMV configuration records -------------------------------------------- */

typedef struct {
    unsigned char flags[40];
} QX_idtech_term_config_t;

typedef struct {
    const char *tag;
    const char *value;
} QX_idtech_static_tag_t;

typedef struct {
    const char *tag;
    size_t      max_len;   /* bytes, 0: no limit */
    uint64_t    field;     /* EMV load field */
    const char *dflt;      /* or NULL */
} QX_idtech_dynamic_tag_t;

M_API char *QX_idtech_term_config_to_hex(const QX_idtech_term_config_t *cfg) M_MALLOC;
M_API bool QX_idtech_get_term_config_contact(QX_dev_t *dev, QX_idtech_term_config_t *cfg, bool pinpad);
M_API const char *QX_idtech_get_loa_id_hex(QX_dev_t *dev);
M_API bool QX_idtech_validate_cvm_config(QX_dev_t *dev);
/* Builds the terminal record; keeps no load identifier (see
 * QX_idtech_save_loadid). False when a value cannot go into the record. */
M_API bool QX_idtech_write_terminal(M_buf_t *buf, QX_dev_t *dev, const QX_idtech_term_config_t *cfg);
/* Saves the load's identifier under "loadid" in the device information;
 * the load flows call it once the reader acknowledged their last record. */
M_API void QX_idtech_save_loadid(QX_dev_t *dev);
M_API int QX_idtech_write_aid(M_buf_t *buf, QX_dev_t *dev, uint64_t rid_key, uint64_t aid_key);
M_API bool QX_idtech_increment_aid(QX_dev_t *dev, uint64_t rid_key, uint64_t aid_key);
M_API int QX_idtech_write_capk(M_buf_t *buf, QX_dev_t *dev, uint64_t rid_key, uint64_t key_key);
M_API bool QX_idtech_increment_capk(QX_dev_t *dev, uint64_t rid_key, uint64_t key_key);
/* *out gets a new text (empty when there is no usable load identifier). */
M_API bool QX_idtech_get_loadid_from_terminal_tags(QX_dev_t *dev, M_parser_t *tlvs, char **out);
M_API bool QX_idtech_write_tlv_hex(M_buf_t *buf, const char *tag, const char *value);
M_API bool QX_idtech_write_tlv_hex_leftpad(M_buf_t *buf, const char *tag, const char *value, size_t width);
/* The next item as hex text (tag, length with the flag bits cleared,
 * value); *value gets the value's hex. NULL for empty or bad input. */
M_API char *QX_idtech_read_next_tlv_strdup(M_parser_t *parser, char **value, bool *masked, bool *encrypted) M_MALLOC;

/* ---- magnetic-stripe card data -------------------------------------------- */

typedef enum {
    QX_IDTECH_E2E_NONE       = 1,
    QX_IDTECH_E2E_LUMIFRAYTE = 2,
    QX_IDTECH_E2E_AES        = 3,
    QX_IDTECH_E2E_TRANSARMOR = 4,
    QX_IDTECH_E2E_VOLTAGE    = 5,
    QX_IDTECH_E2E_VISAFPE    = 6,
    QX_IDTECH_E2E_VERIFONE   = 7
} QX_idtech_e2e_t;

typedef struct {
    uint8_t  track_len[3];
    uint64_t enc_len[3];
    uint64_t hash_len;
    uint64_t ksn_len;
    uint32_t masked[3];
    uint32_t encrypted[3];
    uint32_t hashed[3];
    uint32_t has_serial;
    uint32_t has_ksn;
    uint32_t e2e;
    uint32_t fallback;
    uint32_t has_mac;
} QX_idtech_carddata_info_t;

M_API const char *QX_idtech_e2e_to_string(int type);
M_API int QX_idtech_string_to_e2e(const char *name);
/* Reads the card record behind the format byte; results go into the
 * handle's result dictionary only when the whole record read. */
M_API QX_result_t QX_idtech_read_msr(QX_dev_t *dev, M_parser_t *parser, const char **error,
                                     QX_idtech_carddata_info_t *info);

/* ---- EMV transaction messages --------------------------------------------- */

M_API bool QX_nga_read_response_code(M_parser_t *parser, bool search, uint16_t *code, bool *flag0, bool *flag1);
M_API const char *QX_nga_response_code_to_string(uint16_t code);
M_API bool QX_idtech_write_start_payment(QX_dev_t *dev, M_buf_t *buf, bool flag, uint64_t ifaces_key,
                                         uint64_t amount_key, uint64_t trantype_key);
M_API int QX_idtech_process_start_payment_result(QX_dev_t *dev, M_parser_t *answer, uint64_t enc_key,
                                                 uint64_t fallback_key, uint64_t tlv_key, uint32_t ifaces);
M_API bool QX_idtech_write_continue_payment(QX_dev_t *dev, M_buf_t *buf, uint64_t amount_key);
M_API bool QX_idtech_process_continue_payment_result(QX_dev_t *dev, M_parser_t *answer, uint64_t tlv_key,
                                                     uint64_t emv_active_key);
/* False with INVALIDUSE (nothing to send) when the chip data are not hex. */
M_API bool QX_idtech_write_complete_payment(QX_dev_t *dev, M_buf_t *buf, uint64_t icc_key, uint64_t no_online_key);
M_API bool QX_idtech_process_complete_payment_result(QX_dev_t *dev, M_parser_t *answer, uint64_t emv_active_key);
/* Ties a transaction result to the transaction in progress by what it
 * carries: the amount (9F02) against the one sent, the application
 * transaction counter (9F36) and unpredictable number (9F37) against the
 * ones of this transaction's earlier results. tie_key holds this
 * transaction's values; QX_idtech_tie_begin sets it when the start goes
 * out. answer is the result after its ACK (and, on the Spectrum Pro, after
 * its header and the two skipped values); it is not moved. A first result
 * (start, continue) that ties adds its counter and number to tie_key; a
 * final one (complete) does not. False: the result is another
 * transaction's (logged, without card data); the caller passes it over and
 * waits on for its own. */
M_API void QX_idtech_tie_begin(QX_dev_t *dev, uint64_t tie_key, uint64_t amount_key);
M_API bool QX_idtech_tie_result(QX_dev_t *dev, M_parser_t *answer, bool final, const char *opname,
                                uint64_t tie_key);
/* Results that carry nothing to tie them.
 *
 * A reader may still send a transaction's result after the host gave the
 * transaction up (and cancelled it), and a start or complete result carries
 * no amount, counter or unpredictable number to tell it from the next
 * transaction's. The messenger keeps one record (QX_owed_t):
 * QX_idtech_owed_sent when a start, continue or complete request goes out;
 * QX_idtech_owed_answered when its result (or a NAK) was taken, whatever
 * came of it; QX_idtech_owed_give_up at the end of every operation: a
 * result still pending then may still come, and the record stands (step,
 * time, the transaction's tie values from tie_key). It is cleared when a
 * result that can be the one owed is passed over anywhere (the messenger
 * calls QX_idtech_owed_passed for what it passes over or drops; the
 * card-status wait for a result it meets), when a later wait takes an
 * untied result, and once bound_ms have passed since it was set.
 *
 * A start is owed only once the reader showed a card in it: until then it
 * only prompts, and a cancel there leaves no card read to come. The flows
 * call QX_idtech_owed_card when the start went out with a card already
 * seated or a card status shows a card in the slot while the start is
 * pending (the clean-up's removal wait), and QX_idtech_owed_display with
 * the tags of each display message of the start's wait (a card being read,
 * or one that went wrong). */
/* Sets up the messenger's record (its create does). */
M_API void QX_idtech_owed_init(QX_messaging_idtech_t *m);
M_API void QX_idtech_owed_sent(QX_messaging_idtech_t *m, QX_idtech_exch_t exch);
M_API void QX_idtech_owed_card(QX_messaging_idtech_t *m);
M_API void QX_idtech_owed_display(QX_messaging_idtech_t *m, const M_list_u64_t *tags);
M_API void QX_idtech_owed_answered(QX_messaging_idtech_t *m);
M_API void QX_idtech_owed_give_up(QX_messaging_idtech_t *m, uint64_t tie_key);
/* A message (the whole answer, ACK first) passed over or dropped; true when
 * it is a transaction result (then logged, without card data). */
M_API bool QX_idtech_owed_passed(QX_messaging_idtech_t *m, const unsigned char *msg, size_t len, const char *where);
/* Whether a message (ACK first) is a transaction result the reader may
 * still owe: one of the running transaction's or of one given up. */
M_API bool QX_idtech_owed_result_shape(QX_messaging_idtech_t *m, const unsigned char *msg, size_t len);
/* Whether a message (ACK first) is the result of exchange exch that the
 * running operation awaits: exch's request went out and its result has not
 * come. Where the request's ACK is awaited, such a result is its answer:
 * the reader took the request and its ACK was lost or damaged on the way. */
M_API bool QX_idtech_owed_own_result(QX_messaging_idtech_t *m, uint32_t exch, const unsigned char *msg, size_t len);
/* Whether the record stands (an expired one is cleared here). */
M_API bool QX_idtech_owed_stands(QX_messaging_idtech_t *m, uint64_t bound_ms);
/* What to do with a transaction result of exchange exch, read as
 * QX_idtech_tie_result reads it (answer not moved):
 * TAKE: process it (its own by content, or nothing to tell it from the
 *   result owed, or a decline or failure that is safe either way);
 * PASS: another transaction's (by content, or a result this exchange
 *   cannot have, e.g. an online approval in a start wait): logged and
 *   passed over, the wait goes on;
 * REFUSE: an approving or card-reading result that cannot be told from the
 *   one still owed: logged and recorded (DEVICE_ERROR); the caller fails
 *   the exchange.
 * Taking or refusing marks the pending result answered. */
typedef enum {
    QX_IDTECH_RESULT_TAKE   = 0,
    QX_IDTECH_RESULT_PASS   = 1,
    QX_IDTECH_RESULT_REFUSE = 2
} QX_idtech_verdict_t;
M_API QX_idtech_verdict_t QX_idtech_judge_result(QX_dev_t *dev, QX_messaging_idtech_t *m, M_parser_t *answer,
                                                 QX_idtech_exch_t exch, const char *opname, uint64_t tie_key,
                                                 uint64_t bound_ms);
M_API bool QX_nga_parse_output_message(M_parser_t *parser, QX_dev_t *dev, const char *opname, M_list_u64_t *tags,
                                       M_list_str_t *texts);
M_API int QX_idtech_display_mode_to_tag(QX_dev_t *dev, unsigned char mode);
M_API int QX_idtech_code_to_msgtag(unsigned char code);
M_API const char *QX_idtech_msgtag_to_str(int tag, int lang);

/* The Augusta's reader model (0 before open, 4 MiniSmart II). Its own
 * object file: the Augusta driver replaces it. */
M_API uint32_t QX_augusta_get_model(QX_dev_t *dev);

#ifdef __cplusplus
}
#endif

#endif
