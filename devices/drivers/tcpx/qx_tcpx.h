/* Ingenico TCPX PIN-pad driver: message codecs. The P1.6 text encoding of
 * card-reader and kernel bodies, the VEGA kernel message layouts, VEGA TLV
 * to and from BER-TLV, the display layout and the version compare. */
#ifndef ZORVANE_DEVICES_DRIVERS_TCPX_QX_TCPX_H
#define ZORVANE_DEVICES_DRIVERS_TCPX_QX_TCPX_H

#include <quarnix/base.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QX_dev;

/* Most TLV data bytes one VEGA EMV message carries. */
#define QX_VEGA_MAX_DATA 498
/* Lines and columns of the terminal display. */
#define QX_TCPX_DISPLAY_COLS 16
#define QX_TCPX_DISPLAY_ROWS 4

enum {
    QX_VEGA_TYPE_OPEN_SESSION  = 2,
    QX_VEGA_TYPE_CLOSE_SESSION = 3,
    QX_VEGA_TYPE_EMV           = 4,
    QX_VEGA_TYPE_ACK           = 5,
    QX_VEGA_TYPE_NAK           = 6,
    QX_VEGA_TYPE_AUTO_INIT     = 16
};

/* Appends the P1.6 text of len bytes (nothing for an empty body). */
void QX_tcpx_p16_encode(M_buf_t *out, const unsigned char *data, size_t len);
/* Appends the bytes of a P1.6 text; incomplete trailing groups yield nothing. */
void QX_tcpx_p16_decode(M_buf_t *out, const char *text, size_t len);

const char *QX_vega_scode_to_str(unsigned int scode);
const char *QX_vega_rcode_to_str(unsigned int rcode);
/* Text of a NAK reason code. */
const char *QX_vega_nak_to_str(unsigned int reason);

/* Kernel messages as bytes (before P1.6). An EMV message with more than
 * QX_VEGA_MAX_DATA data bytes is refused (false, nothing written). */
bool QX_vega_build_emv(M_buf_t *out, unsigned char seq_id, unsigned char scode, unsigned char rcode,
                       const unsigned char *data, size_t len);
void QX_vega_build_ack(M_buf_t *out, unsigned char seq_id);
void QX_vega_build_session(M_buf_t *out, unsigned char type);

/* Next VEGA TLV element as BER-TLV hex appended to out; false at the end, on
 * a short element (parser left at it) or after a value too long for BER
 * (consumed). value_off/value_len (hex digits in out) may be NULL. */
bool QX_vega_read_next_tlv_buf(M_parser_t *parser, M_buf_t *out, size_t *value_off, size_t *value_len);
/* Every remaining element as one BER hex string; NULL when none. */
char *QX_vega_read_tlv_strdup(M_parser_t *parser);
/* The next element alone as a BER hex string; NULL at the end or on a short
 * element. */
char *QX_vega_read_next_tlv_strdup(M_parser_t *parser);

/* VEGA TLV element; width 0 writes the value as it is, else right-aligned in
 * width bytes with leading 0x00. Tag 0 writes nothing (true). */
bool QX_vega_write_tlv(M_buf_t *out, unsigned int tag, const unsigned char *value, size_t len, size_t width);
/* The same with the value as hex text (false when it is not), or as a
 * buffer that is consumed whatever the outcome. */
bool QX_vega_write_tlv_hex(M_buf_t *out, unsigned int tag, const char *hex, size_t width);
bool QX_vega_write_tlv_merge(M_buf_t *out, unsigned int tag, M_buf_t *value, size_t width);
/* BER-TLV element from a hex tag, the same width rule. */
bool QX_tcpx_write_std_tlv(M_buf_t *out, const char *tag_hex, const unsigned char *value, size_t len,
                           size_t width);
bool QX_tcpx_write_std_tlv_hex(M_buf_t *out, const char *tag_hex, const char *hex, size_t width);
bool QX_tcpx_write_std_tlv_merge(M_buf_t *out, const char *tag_hex, M_buf_t *value, size_t width);
/* BER-TLV hex to VEGA TLV; one- and two-byte tags only, others skipped.
 * False (nothing written) on unparsable input. With a device each element
 * is logged (DEBUG, "label - tag: ..." when a label is given; a skipped tag
 * at WARN), card data masked. */
bool QX_vega_convert_tlv_from_std(struct QX_dev *dev, M_buf_t *out, const char *ber_hex, const char *label);

/* Display text laid out in lines of 16 characters (lines outside 1-4 mean
 * 4); FS splits lines. Text holding STX or ETX is refused (false, nothing
 * written). sep, when not 0, follows every line. */
bool QX_tcpx_layout_display(M_buf_t *out, const char *text, size_t lines, unsigned char sep);

/* Dotted version compare: true when a is older than b. */
bool QX_tcpx_version_less(const char *a, const char *b);

/* Parsed header of one reply. */
enum {
    QX_TCPX_KIND_GENERIC = 0, /* any id but F0 and F1 */
    QX_TCPX_KIND_CARD    = 1, /* F0 card-reader reply */
    QX_TCPX_KIND_SYNC    = 2, /* kernel session reply */
    QX_TCPX_KIND_EMV     = 3, /* kernel EMV message */
    QX_TCPX_KIND_ACK     = 4  /* kernel ACK or NAK */
};

typedef struct {
    uint32_t      kind;
    uint32_t      requeued;
    uint32_t      session_closed;
    char          cmd[3];
    unsigned char code;   /* reader byte, kernel message type or service code */
    unsigned char status; /* status character, reader status, NAK reason or response code */
    unsigned char seq_id;
} QX_tcpx_resp_t;

/* Kernel sequence ids: in_seq_id the id of our request awaiting its ACK
 * (once acknowledged, of the next one), out_seq_id the id of the last
 * request the kernel sent. Both wrap at 256. */
typedef struct {
    unsigned char in_seq_id;
    unsigned char out_seq_id;
} QX_vega_seq_t;

/* Whether an ACK or NAK id is behind in_seq_id (by 1 to 127, across the
 * wrap): it answers a request the kernel has acknowledged already. */
bool QX_vega_ack_behind(const QX_vega_seq_t *seq, unsigned char id);

typedef enum {
    QX_TCPX_PARSE_FAIL = 0, /* result code and text set */
    QX_TCPX_PARSE_OK   = 1, /* header filled, parser at the reply data */
    QX_TCPX_PARSE_DROP = 2  /* a repeated request or ACK: nothing to hand on */
} QX_tcpx_parse_t;

/* Checks the header of one reply: id and its data (F0/F1 bodies already
 * P1.6-decoded). *ack is set when the kernel's request must be acknowledged
 * (with seq->out_seq_id), also when the request then fails. On failure
 * *result holds a QX_RESULT_* code and err the text. */
QX_tcpx_parse_t QX_tcpx_parse_reply(QX_vega_seq_t *seq, const char *id, M_parser_t *body, QX_tcpx_resp_t *hdr,
                                    bool *ack, int *result, char *err, size_t err_len);

/* A reply equal to the last one is kept only after two commands of one id
 * whose earlier one starts "40", "56", "60" or "58.", or two equal commands. */
bool QX_tcpx_keep_repeat(const char *prev_tx_cmd, const char *prev_tx, const char *last_tx_cmd, const char *last_tx);

#ifdef __cplusplus
}
#endif

#endif
