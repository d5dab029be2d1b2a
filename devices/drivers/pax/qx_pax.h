/* PAX BroadPOS P2PE driver (device type 14): the "PAX" link layer, the
 * request and reply routines, the response-code mapping, the driver table
 * with its common wrapper and cancel clean-up, the prompt and device flows,
 * the payment flows (begin, start, continue, complete, keyed entry,
 * non-financial swipe, PIN, signature, card class, card removal) and EMV
 * loading.
 *
 * Requests (before framing): "Ann" FS "1.44" [FS fields]. Replies come in
 * packets: indicator digit (0 last, other more follow) FS command FS version
 * FS data; the layer hands up one reply per command: command FS data of the
 * first packet followed by the data of the later ones. Frames on the wire:
 * STX text ETX LRC (XOR of the bytes after STX up to and including ETX);
 * ACK 0x06, NAK 0x15, EOT 0x04 outside frames. */
#ifndef ZORVANE_DEVICES_DRIVERS_PAX_QX_PAX_H
#define ZORVANE_DEVICES_DRIVERS_PAX_QX_PAX_H

#include <quarnix/base.h>
#include <quarnix/io.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_PAX_DEV_TYPE 14
#define QX_PAX_PROTOCOL_VERSION "1.44"
#define QX_PAX_LAYER_NAME "PAX"

/* Caps of the layer's buffers. A frame whose STX is not followed by its ETX
 * within QX_PAX_MAX_FRAME bytes is dropped as junk; a reply whose packets
 * add up to more than QX_PAX_MAX_REPLY bytes is dropped whole (its later
 * packets too) and never handed up. */
#define QX_PAX_MAX_FRAME 65536
#define QX_PAX_MAX_REPLY (1024 * 1024)

/* Resends: every QX_PAX_RESEND_MS without an answer, at most
 * QX_PAX_MAX_RESENDS times; the last one times the operation out. */
#define QX_PAX_RESEND_MS 3000
#define QX_PAX_MAX_RESENDS 5

/* Longest load identifier the terminal keeps: five pieces of 32. */
#define QX_PAX_LOADID_PART 32
#define QX_PAX_LOADID_PARTS 5
#define QX_PAX_LOADID_MAX (QX_PAX_LOADID_PART * QX_PAX_LOADID_PARTS)

/* Driver parameter-store keys (the device's driver store). */
enum {
    QX_PAX_PARAM_TRANTYPE     = 1,
    QX_PAX_PARAM_ICC          = 2,
    QX_PAX_PARAM_CLESS        = 3,
    QX_PAX_PARAM_QUICK        = 5,
    QX_PAX_PARAM_AMOUNT       = 6,  /* also the cancel-sent marker of the clean-up (boolean) */
    QX_PAX_PARAM_CANCEL_SENT  = 6,
    QX_PAX_PARAM_IFACES       = 7,
    QX_PAX_PARAM_COMPLETE_ICC = 8,
    QX_PAX_PARAM_UNREACHABLE  = 9,
    QX_PAX_PARAM_ACCOUNT      = 10,
    QX_PAX_PARAM_PINTYPE      = 11,
    QX_PAX_PARAM_TEXT         = 12, /* display text, confirmation message or pole text */
    QX_PAX_PARAM_TEXT_LONG    = 13, /* confirmation long text or print text */
    QX_PAX_PARAM_SIG_OFFSET   = 14,
    QX_PAX_PARAM_SIG_TOTAL    = 15,
    QX_PAX_PARAM_SIG_DATA     = 16,
    QX_PAX_PARAM_INPUT_TYPE   = 17,
    QX_PAX_PARAM_CARDCLASS    = 18,
    QX_PAX_PARAM_CLASSES      = 19,
    QX_PAX_PARAM_PRESETS      = 20, /* M_list_u64_t (owned copy) */
    QX_PAX_PARAM_AMOUNT_KIND  = 21,
    QX_PAX_PARAM_AMOUNT_OTHER = 22,
    QX_PAX_PARAM_KEYED        = 24,
    QX_PAX_PARAM_KEYED_VERIFY = 25,
    QX_PAX_PARAM_LOAD_ZIP     = 26,
    QX_PAX_PARAM_LOAD_DATA    = 27,
    QX_PAX_PARAM_LOAD_OFFSET  = 28,
    QX_PAX_PARAM_SEE_PHONE    = 30
};

/* Largest signature point text taken from the terminal (all parts of
 * "A09" together); a larger announced total or more data ends the capture
 * with a device error. */
#define QX_PAX_SIG_MAX (256 * 1024)

/* Private data (zero-filled at creation). */
typedef struct {
    M_event_timer_t *pole_timer;
    uint64_t         display_lines;
    uint64_t         display_width;
} QX_dev_pax_t;

/* ---- link ---------------------------------------------------------------- */

/* Adds the "PAX" layer on top of io; reconnect_on_write for IP and TLS
 * links, which the terminal closes after each exchange. */
M_API bool QX_pax_io_layer(M_io_t *io, QX_dev_t *dev, bool reconnect_on_write);
/* True while a request sent through the layer awaits its reply. */
M_API bool QX_pax_layer_waiting_for_response(M_io_t *io);

/* Sends command FS "1.44" [FS data]. */
M_API void QX_dev_pax_add_message(QX_dev_t *dev, const char *command, const unsigned char *data, size_t len);
/* The same with the fields in buf (taken over and freed). */
M_API void QX_dev_pax_add_message_buf(QX_dev_t *dev, const char *command, M_buf_t *buf);
/* Every pending reply byte as one reply (caller destroys), positioned after
 * the command and its FS; the command goes to command_out. NULL when
 * nothing is pending. */
M_API M_parser_t *QX_dev_pax_get_message(QX_dev_t *dev, char *command_out, size_t size);
/* The pending reply of command (any when empty); others are dropped with a
 * log line. NULL when none is pending. */
M_API M_parser_t *QX_dev_pax_get_response(QX_dev_t *dev, const char *command);
/* The failure routine: result code, "error" text (when fmt is not empty),
 * INFO log line "PAX error message: ...". */
M_API void QX_dev_pax_set_result(QX_dev_t *dev, QX_result_t result, const char *fmt, ...) M_PRINTF(3, 4);
/* Checks a reply's response code: true on "000000" with the reply at the
 * first reply field; otherwise the mapped result is set and false. */
M_API bool QX_dev_pax_process_generic_response(QX_dev_t *dev, M_parser_t *reply, const char *request_name);
/* The mapping alone: sets the device result (and the dictionary entries)
 * for a response code and message. */
M_API void QX_dev_pax_map_response(QX_dev_t *dev, int64_t code, const char *message, const char *request_name);

/* Reads one reply field: the bytes up to the next FS, which is skipped. A
 * field longer than max is skipped whole and reads as empty; a field with
 * no FS after it reads as empty and stays. Returns the length copied into
 * buf (buf gets a NUL; size must exceed max). */
M_API size_t QX_pax_read_field(M_parser_t *reply, char *buf, size_t size, size_t max);

/* Load identifier: the value as stored in the terminal's "Trailer" variable
 * (five pieces of exactly 32 characters, the last ones empty, joined with
 * US), NULL when longer than QX_PAX_LOADID_MAX; and the value read back
 * (the pieces joined). Caller frees. */
M_API char *QX_pax_format_loadid_for_save(const char *loadid) M_MALLOC;
M_API char *QX_pax_format_loadid_from_read(const char *stored) M_MALLOC;

/* Display lines of a text: at most lines lines of at most width - 1
 * characters each (word-wrapped); caller frees with M_str_explode_free. */
M_API char **QX_pax_wrap_display(const char *text, uint64_t lines, uint64_t width, size_t *count);

/* True when text holds a byte that would end a frame or a field early: STX,
 * ETX and, with fs_too, FS. */
M_API bool QX_pax_text_unsafe(const char *text, size_t len, bool fs_too);

/* ---- driver -------------------------------------------------------------- */

M_API bool QX_dev_pax_register(void);
M_API bool QX_dev_create_pax(QX_dev_t *dev);
M_API const char *QX_dev_model_pax(void);
M_API const char *QX_dev_manuf_pax(void);
M_API int QX_dev_messaging_type_pax(void);
M_API uint32_t QX_dev_conns_pax(void);
M_API uint32_t QX_dev_generic_capabilities_pax(void);
M_API bool QX_dev_pax_can_sdk(void);
/* No SDK transport on this platform: *io becomes NULL and the answer is
 * M_IO_ERROR_NOTIMPL. */
M_API M_io_error_t QX_dev_pax_sdk_create(QX_dev_t *dev, M_io_t **io);
M_API bool QX_init_jni_pax_sdk(void);

M_API void QX_dev_pax_clear_state(QX_dev_t *dev, bool all);
M_API uint32_t QX_dev_pax_caps(QX_dev_t *dev);
M_API void QX_dev_pax_update_pole_cb(QX_dev_t *dev);

/* The common wrapper: "Pax" with "Starting" (carrying the cancel clean-up)
 * and "Running" (the builder's machine). */
M_API M_state_machine_t *QX_dev_pax_flow_sm(M_state_machine_t *(*builder)(void));
M_API M_state_machine_cleanup_t *QX_dev_pax_cleanup_cancel(void);

/* ---- flows --------------------------------------------------------------- */

M_API M_state_machine_t *QX_dev_pax_flow_open(void);
M_API M_state_machine_t *QX_dev_pax_flow_reset(void);
M_API M_state_machine_t *QX_dev_pax_flow_cancel(void);
M_API M_state_machine_t *QX_dev_pax_flow_clear_screen(void);
M_API M_state_machine_t *QX_dev_pax_flow_confirm(void);
M_API M_state_machine_t *QX_dev_pax_flow_display_string(void);
M_API M_state_machine_t *QX_dev_pax_flow_input(void);
M_API M_state_machine_t *QX_dev_pax_flow_select_amount(void);
M_API M_state_machine_t *QX_dev_pax_flow_print(void);
M_API M_state_machine_t *QX_dev_pax_flow_reboot(void);
M_API M_state_machine_t *QX_dev_pax_flow_get_loadid(void);
M_API M_state_machine_t *QX_dev_pax_flow_set_loadid(void);

M_API M_state_machine_t *QX_dev_pax_flow_payment_begin(void);
M_API M_state_machine_t *QX_dev_pax_flow_payment_start(void);
M_API M_state_machine_t *QX_dev_pax_flow_payment_continue(void);
M_API M_state_machine_t *QX_dev_pax_flow_payment_complete(void);
M_API M_state_machine_t *QX_dev_pax_flow_pin(void);
M_API M_state_machine_t *QX_dev_pax_flow_pin_enc(void);
M_API M_state_machine_t *QX_dev_pax_flow_pin_unenc(void);
M_API M_state_machine_t *QX_dev_pax_flow_signature(void);
M_API M_state_machine_t *QX_dev_pax_flow_remove_card(void);
M_API M_state_machine_t *QX_dev_pax_flow_cardclass(void);
M_API M_state_machine_t *QX_dev_pax_flow_load(void);

/* ---- payment helpers ----------------------------------------------------- */

/* The transaction code of "A50" for a device transaction type ("" above
 * 10). */
M_API const char *QX_pax_trantype_code(uint32_t type);
/* Types 5 to 9 finish the chip dialogue without an authorisation. */
M_API bool QX_pax_is_partial_emv(uint32_t type);

/* The fields of a payment start reply ("A51"), after its response code:
 * each read by the rule of QX_pax_read_field with its own length limit
 * (entry mode 15, track parts 2047, keyed account data 255, masked account
 * 127, device data identifier 2047, decision and PIN flag 15, ICC data
 * 2047, extra data 4095; the ignored fields without limit), "" when
 * unreadable; the extra data (field 18) cut at its first four US into
 * expiry, an ignored part, service code, CVV2 data and the rest. All point
 * into one private copy of the reply (wiped when cleared); the reply is
 * consumed up to the end of field 18. */
#define QX_PAX_A51_FIELDS 18
typedef struct {
    char       *text;
    const char *field[QX_PAX_A51_FIELDS]; /* field[0] is field 1 */
    size_t      len[QX_PAX_A51_FIELDS];
    const char *extra[5];
} QX_pax_a51_t;
M_API void QX_pax_a51_read(M_parser_t *reply, QX_pax_a51_t *out);
M_API void QX_pax_a51_clear(QX_pax_a51_t *out);

/* Signature of the terminal's point text: line segments shifted so that the
 * smallest x and y are 0. */
typedef struct {
    uint64_t x1;
    uint64_t y1;
    uint64_t x2;
    uint64_t y2;
} QX_pax_sigcap_segement_t;

typedef struct {
    uint64_t  height; /* largest minus smallest y of all segment ends */
    uint64_t  width;  /* largest minus smallest x */
    float     aspect; /* height / width */
    float     scale;  /* 0.5 / (2 x width): pen width for the rasteriser */
    M_list_t *segments; /* of QX_pax_sigcap_segement_t, owned */
} QX_pax_sigcap_t;

/* Points "x,y" separated by "^", closed by "~" (at least 10 characters);
 * (0, 65535) lifts the pen. NULL when the text cannot be converted. */
M_API QX_pax_sigcap_t *QX_pax_sigcap_create(const char *text, size_t len) M_MALLOC;
M_API void QX_pax_sigcap_destroy(QX_pax_sigcap_t *sig);
/* Takes the first segment off, scaled to 0..1 by width and height; false
 * when none is left (or the signature has no width or height). */
M_API bool QX_pax_sig_seg_cb(QX_pax_sigcap_t *sig, float *x1, float *y1, float *x2, float *y2);

/* ---- EMV loading --------------------------------------------------------- */

/* One of the load's XML files built from the device's EMV configuration:
 * which 0 "capk.xml", 1 "emvparam.xml", 2 "clssparam.xml" (M_free). NULL
 * when a stored value cannot go into the file (its load-data name in
 * bad_field) or the file cannot be written. */
M_API char *QX_pax_emv_xml(QX_dev_t *dev, int which, char *bad_field, size_t bad_len) M_MALLOC;
M_API void QX_pax_emv_xml_free(char *text);

#ifdef __cplusplus
}
#endif

#endif
