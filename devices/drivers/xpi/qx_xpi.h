/* Verifone XPI PIN-pad driver (device type 15): the "XPI" I/O layer, the
 * driver table and its entry points, the request and reply primitives, the
 * reply-code tables, the shared helpers, the wrapper and cleanup machines
 * and the flow builders. */
#ifndef ZORVANE_DEVICES_DRIVERS_XPI_QX_XPI_H
#define ZORVANE_DEVICES_DRIVERS_XPI_QX_XPI_H

#include <quarnix/base.h>
#include <quarnix/io.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- wire ------------------------------------------------------------------ */

#define QX_XPI_STX 0x02
#define QX_XPI_ETX 0x03
#define QX_XPI_EOT 0x04
#define QX_XPI_ACK 0x06
#define QX_XPI_NAK 0x15
#define QX_XPI_FS  0x1C

/* Message states of the "XPI" layer. */
typedef enum {
    QX_XPI_MSG_STATE_NONE         = 0,
    QX_XPI_MSG_STATE_REQUEST_SENT = 1,
    QX_XPI_MSG_STATE_ACK_RCVD     = 2,
    QX_XPI_MSG_STATE_PARTIAL      = 3,
    QX_XPI_MSG_STATE_ETX_RCVD     = 4,
    QX_XPI_MSG_STATE_COMPLETE     = 5
} QX_xpi_msg_state_t;

/* Most bytes one reply frame may take in the layer's message buffer: the
 * largest length-prefixed reply (command, code, 2-byte length, 65535 data
 * bytes) with its ETX and LRC. A reply without a length field that grows
 * past it is dropped and NAKed. */
#define QX_XPI_MSG_MAX (65535 + 7 + 2)

/* Resends of an unanswered request: every 3000 ms, at most 5 after the
 * first transmission. */
#define QX_XPI_RESEND_MS  3000
#define QX_XPI_RESEND_MAX 5

/* Stacks the "XPI" layer on io; dev receives its log lines and its timers
 * are restarted on resends. False when the layer cannot be added. */
bool QX_xpi_io_layer(M_io_t *io, QX_dev_t *dev);
/* True while the "XPI" layer of io has a request in progress. */
bool QX_xpi_layer_waiting_for_response(M_io_t *io);
/* Ends the exchange in progress, if any (the operation that waited for it
 * has ended): the layer accepts the next request, a late reply is
 * acknowledged and dropped. True when there was one. */
bool QX_xpi_layer_abandon(M_io_t *io);
/* The reply just read (acknowledged) is not the one the last request waits
 * for, such as the late reply of an earlier card transaction: the layer
 * waits for that request's reply again, without resending it. False (and
 * nothing changes) unless a reply was read and no request written since. */
bool QX_xpi_layer_await_again(M_io_t *io);
/* Message state of the "XPI" layer of io (NONE when there is none). */
QX_xpi_msg_state_t QX_xpi_layer_state(M_io_t *io);

/* True for the commands whose replies carry a 2-byte data length after the
 * result code, and for those answered by a bare ACK (case-insensitive; the
 * first three characters count). */
bool QX_xpi_is_len_prefixed_cmd(const unsigned char *cmd, size_t len);
bool QX_xpi_is_ack_only_cmd(const char *cmd);

/* ---- driver ---------------------------------------------------------------- */

/* Private data of a handle. */
typedef struct {
    int32_t  model;      /* 0 unknown, 1 M400 */
    uint32_t appversion; /* version times 100 */
    int32_t  encryption; /* 0 unknown, 1 none, 2 TRA */
} QX_dev_xpi_t;

/* Driver-store keys. */
enum {
    QX_XPI_KEY_CLESS_CHIP   = 1,
    QX_XPI_KEY_ENTRY_TLV    = 2,
    QX_XPI_KEY_COMPLETE_TLV = 3,
    QX_XPI_KEY_COMPLETE_FLG = 4,
    QX_XPI_KEY_TRANTYPE     = 5,
    QX_XPI_KEY_ACCOUNT      = 6,
    QX_XPI_KEY_PINTYPE      = 7,
    QX_XPI_KEY_KEYED_FLAGS  = 8,
    QX_XPI_KEY_AMOUNT       = 9, /* also: the cancel was sent (boolean) */
    QX_XPI_KEY_IFACES       = 10,
    QX_XPI_KEY_ENTRY_MS     = 11,
    QX_XPI_KEY_ISDEBIT      = 12,
    QX_XPI_KEY_DATETIME     = 15,
    QX_XPI_KEY_INI_TEXT     = 16,
    QX_XPI_KEY_INI_READER   = 17,
    QX_XPI_KEY_INI_SENT     = 18,
    QX_XPI_KEY_INI_PATH     = 19,
    QX_XPI_KEY_CHOICES      = 20, /* M_hash_dict_t, label -> value, insertion order */
    QX_XPI_KEY_RESULT_KEY   = 21,
    QX_XPI_KEY_SELAMT_KIND  = 22,
    QX_XPI_KEY_PRESETS      = 23, /* M_list_u64_t */
    QX_XPI_KEY_OTHER_OK     = 24,
    QX_XPI_KEY_INPUT_TYPE   = 25,
    QX_XPI_KEY_TEXT         = 26,
    QX_XPI_KEY_SIG_LEN      = 28,
    QX_XPI_KEY_SIG_DATA     = 29,
    /* The card transaction in progress (from its card entry to its end):
     * the amount last sent to the card, and the application transaction
     * counter (9F36) and unpredictable number (9F37, hex) of its first chip
     * result that carried them. */
    QX_XPI_KEY_TXN_AMOUNT   = 30,
    QX_XPI_KEY_TXN_ATC      = 31,
    QX_XPI_KEY_TXN_UN       = 32
};

/* Registry answers. */
bool        QX_dev_create_xpi(QX_dev_t *dev);
const char *QX_dev_model_xpi(void);
const char *QX_dev_manuf_xpi(void);
uint32_t    QX_dev_conns_xpi(void);
int         QX_dev_messaging_type_xpi(void);
uint32_t    QX_dev_generic_capabilities_xpi(void);
/* Registers device type 15. */
bool QX_dev_xpi_register(void);

uint32_t QX_dev_xpi_caps(QX_dev_t *dev);
void     QX_dev_xpi_clear_state(QX_dev_t *dev, bool full);

/* The failure routine: result code, and with a text "error" and the log
 * line "XPI error message: %s". */
void QX_dev_xpi_set_result(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);

/* Request and reply primitives. */
void QX_dev_xpi_add_message(QX_dev_t *dev, const char *command, const unsigned char *data, size_t len,
                            bool with_length);
void QX_dev_xpi_add_message_str(QX_dev_t *dev, const char *command, const char *text, bool with_length);
void QX_dev_xpi_add_message_buf(QX_dev_t *dev, const char *command, M_buf_t *buf, bool with_length);
M_parser_t *QX_dev_xpi_get_response(QX_dev_t *dev, const char *command);
bool        QX_dev_xpi_get_ack(QX_dev_t *dev);

/* Reply checks: WAIT, NEXT or ERROR (a state machine status). */
M_state_machine_status_t QX_dev_xpi_response_file(QX_dev_t *dev, const char *command);
M_state_machine_status_t QX_dev_xpi_response_upload(QX_dev_t *dev, const char *command);
M_state_machine_status_t QX_dev_xpi_response_msr_keyed(QX_dev_t *dev, M_parser_t **reader, const char *command);
M_state_machine_status_t QX_dev_xpi_response_emv(QX_dev_t *dev, int64_t *code, M_parser_t **reader,
                                                 const char *command);

/* Helpers. */
void QX_dev_xpi_append_display_message(M_buf_t *buf, const char *text, size_t lines, size_t width, bool hard);
/* True when text holds no byte that would break an XPI request (STX, ETX,
 * FS). */
bool QX_dev_xpi_text_is_safe(const char *text);
void append_hexstr_as_bin(M_buf_t *buf, const char *hex, unsigned char fill, size_t minimum);
void append_amount(M_buf_t *buf, uint64_t amount);
void QX_xpi_parse_language(QX_dev_t *dev, int indicator);
void QX_xpi_parse_e2(QX_dev_t *dev, M_hash_dict_t *tlv);
bool QX_xpi_parse_pin_ksn_tlv(QX_dev_t *dev, M_hash_dict_t *tlv);
bool QX_dev_xpi_version_is_supported(M_decimal_t version);
int32_t QX_xpi_model_from_str(const char *text);

/* Wrapper and cleanups. */
typedef M_state_machine_t *(*QX_xpi_builder_t)(void);
M_state_machine_t         *QX_dev_xpi_flow_sm(QX_xpi_builder_t builder);
M_state_machine_cleanup_t *QX_dev_xpi_cleanup_cancel(void);
M_state_machine_cleanup_t *QX_dev_xpi_cleanup_emv_state(void);
M_state_machine_t         *QX_dev_xpi_flow_clear_screen(void);

/* Prompt and device flows. */
M_state_machine_t *QX_dev_xpi_flow_open(void);
M_state_machine_t *QX_dev_xpi_flow_open_reboot(void);
M_state_machine_t *QX_dev_xpi_flow_deviceinfo(void);
M_state_machine_t *QX_dev_xpi_flow_reset(void);
M_state_machine_t *QX_dev_xpi_flow_reboot(void);
M_state_machine_t *QX_dev_xpi_flow_set_datetime(void);
M_state_machine_t *QX_dev_xpi_flow_get_loadid(void);
M_state_machine_t *QX_dev_xpi_flow_set_loadid(void);
M_state_machine_t *QX_dev_xpi_flow_display_string(void);
M_state_machine_t *QX_dev_xpi_flow_confirm(void);
M_state_machine_t *QX_dev_xpi_flow_request_input(void);
M_state_machine_t *QX_dev_xpi_flow_request_input_amount(void);
M_state_machine_t *QX_dev_xpi_flow_select_from_list(void);
M_state_machine_t *QX_dev_xpi_flow_select_amount(void);

/* Payment, EMV and card-data flows. */
M_state_machine_t *QX_dev_xpi_flow_payment_begin(void);
M_state_machine_t *QX_dev_xpi_flow_payment_start(void);
M_state_machine_t *QX_dev_xpi_flow_payment_continue(void);
M_state_machine_t *QX_dev_xpi_flow_payment_complete(void);
M_state_machine_t *QX_dev_xpi_flow_emv_start(void);
M_state_machine_t *QX_dev_xpi_flow_emv_continue(void);
M_state_machine_t *QX_dev_xpi_flow_emv_complete(void);
M_state_machine_t *QX_dev_xpi_flow_swipe(void);
M_state_machine_t *QX_dev_xpi_flow_enc_card_data(void);
M_state_machine_t *QX_dev_xpi_flow_keyed(void);
M_state_machine_t *QX_dev_xpi_flow_pin(void);
M_state_machine_t *QX_dev_xpi_flow_pin_enc(void);
M_state_machine_t *QX_dev_xpi_flow_signature(void);
M_state_machine_t *QX_dev_xpi_flow_remove_card(void);

/* Most bytes of signature text (data-URI prefix and Base64) one capture may
 * collect: the Base64 form of the largest PNG the image library reads
 * (1 MiB) and the prefix. A capture that grows past it fails. */
#define QX_XPI_SIG_MAX (22 + ((1024 * 1024 + 2) / 3) * 4)

/* Items of a decoded E07 payload (format 0x02000000, 2-byte list length,
 * items of a 3-byte tag, a BER length and a text value). */
typedef enum {
    QX_XPI_ENC_SRC_NONE   = 0,
    QX_XPI_ENC_SRC_DF9051 = 1, /* track ciphertext, masked from "trackdata" before ';' */
    QX_XPI_ENC_SRC_DF9052 = 2, /* track ciphertext, masked from "trackdata" from ';' on */
    QX_XPI_ENC_SRC_DF9020 = 3, /* track ciphertext, masked from chip tag 57 */
    QX_XPI_ENC_SRC_DF9053 = 4  /* account ciphertext, masked from "account" */
} QX_xpi_enc_src_t;

typedef struct {
    char            *track_ct;   /* NULL when the payload held none */
    char            *account_ct; /* NULL when the payload held none */
    char            *expdate;    /* already MMYY */
    char            *cv;
    char            *name;
    QX_xpi_enc_src_t source;
    uint32_t         format;     /* as read, also when refused */
    size_t           items;      /* items read (skipped ones included) */
} QX_xpi_enc_items_t;

typedef enum {
    QX_XPI_ENC_OK          = 0,
    QX_XPI_ENC_BAD_FORMAT  = 1, /* format is not 0x02000000 */
    QX_XPI_ENC_NO_PAYLOAD  = 2, /* item-list length 0 */
    QX_XPI_ENC_TRUNCATED   = 3  /* header, list or an item runs past the bytes given */
} QX_xpi_enc_rc_t;

/* Reads the decoded payload into out (cleared first; release with
 * QX_xpi_enc_items_clear, also after a failure). When log_dev is given, the
 * items' tags and lengths are logged (never their values). */
QX_xpi_enc_rc_t QX_xpi_enc_items_read(const unsigned char *payload, size_t len, QX_xpi_enc_items_t *out,
                                      QX_dev_t *log_dev);
void            QX_xpi_enc_items_clear(QX_xpi_enc_items_t *items);

/* The 9F34 value derived from tag 9FA006 (hex, may be NULL): its first
 * byte selects it; "3F0000" for any other or an absent value. *bypass is
 * set when the second byte is 01. */
const char *QX_xpi_9f34_from_9fa006(const char *hex_9fa006, bool *bypass);

/* Loading. */
M_state_machine_t *QX_dev_xpi_flow_load(void);
M_state_machine_t *QX_dev_xpi_flow_upload_ini(void);

/* INI builders: the file text (caller frees; "" for a file without
 * entries), or NULL with *err naming the first field whose value is not of
 * its field's form or holds a byte that would change the INI structure
 * (CR, LF, "[", "]", "="). iface: 1 contact, 2 contactless. */
char *QX_xpi_build_capk_ini(QX_dev_t *dev, int iface, char *err, size_t err_len);
char *QX_xpi_build_emvconfig_ini(QX_dev_t *dev, int iface, char *err, size_t err_len);
char *QX_xpi_build_preferred_ini(void);
/* The D50 data of the next chunk of an upload: a 2-byte length, then the
 * elements; the file's SHA-1 with the last chunk. *sent grows by the
 * chunk's length. NULL when nothing remains. */
M_buf_t *QX_xpi_d50_chunk(const char *path, const unsigned char *file, size_t file_len, size_t *sent);
/* Text of the brand of an AID, NULL for an unknown brand. */
const char *QX_xpi_brand_name(const char *aid);

#ifdef __cplusplus
}
#endif

#endif
