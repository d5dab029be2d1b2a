/* Equinox Payment Engine driver (device type 7, "equinox_epe"): the
 * terminal offers an HTTP/1.1 API below "/cgi-bin/"; every operation is a
 * short series of HTTP exchanges with it, one request outstanding at a
 * time. This header holds the driver core: private data, parameter-store
 * keys, the request writer and response reader with their records, answer
 * parsing, the terminal status-code table and the text helpers. */
#ifndef ZORVANE_DEVICES_DRIVERS_EPE_QX_EPE_H
#define ZORVANE_DEVICES_DRIVERS_EPE_QX_EPE_H

#include <quarnix/base.h>
#include <quarnix/formats.h>
#include <quarnix/io.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>
#include <quarnix/io/m_io_buffer.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_EPE_DEV_TYPE 7
#define QX_EPE_REQUEST_TIMEOUT_MS 60000
#define QX_EPE_PACKAGE_TIMEOUT_MS 240000

/* Largest answer body taken from the terminal; an announced Content-Length
 * above it, or a head that does not end within QX_EPE_MAX_HEAD bytes, fails
 * the read at once instead of waiting for bytes that never make a message. */
#define QX_EPE_MAX_BODY (16u * 1024u * 1024u)
#define QX_EPE_MAX_HEAD (64u * 1024u)

/* Driver parameter-store keys. */
enum {
    QX_EPE_KEY_PAYMENT_ACTIVE = 1,
    QX_EPE_KEY_TRANTYPE       = 2,
    QX_EPE_KEY_AMOUNT         = 3,
    QX_EPE_KEY_QUICK_REMOVE   = 4,
    QX_EPE_KEY_KEYED_PROMPTS  = 6,
    QX_EPE_KEY_REMOVE_PENDING = 7,
    QX_EPE_KEY_PAYMENT_STEP   = 8,
    QX_EPE_KEY_MESSAGE        = 9,
    QX_EPE_KEY_POLE_TEXT      = 10,
    QX_EPE_KEY_POLE_IN_USE    = 11,
    QX_EPE_KEY_POLE_SHOWN     = 12,
    QX_EPE_KEY_IFACES         = 14,
    QX_EPE_KEY_TIMEOUT_MS     = 15,
    QX_EPE_KEY_ICC            = 16,
    QX_EPE_KEY_UNREACHABLE    = 17,
    QX_EPE_KEY_POLE_WAITING   = 18,
    QX_EPE_KEY_CARDCLASSES    = 19,
    QX_EPE_KEY_AMOUNT_KIND    = 20,
    QX_EPE_KEY_AMOUNT_OTHER   = 21,
    QX_EPE_KEY_FILE_PATH      = 22,
    QX_EPE_KEY_FILE_DATA      = 23,
    QX_EPE_KEY_FILE_LEN       = 24,
    QX_EPE_KEY_FILE_CTYPE     = 25,
    QX_EPE_KEY_PRINT_TEXT     = 26,
    QX_EPE_KEY_PRINT_LEN      = 27,
    QX_EPE_KEY_TAR            = 28,
    QX_EPE_KEY_TAR_INDEX      = 29,
    QX_EPE_KEY_FORM_TYPE      = 30,
    QX_EPE_KEY_DATETIME       = 31,
    QX_EPE_KEY_MENU_TITLE     = 32,
    QX_EPE_KEY_MENU_ENTRIES   = 33,
    QX_EPE_KEY_MENU_VALUES    = 34,
    QX_EPE_KEY_MENU_CHOICE    = 35
};

enum { QX_EPE_MODEL_UNKNOWN = 0, QX_EPE_MODEL_LUXE6000 = 1, QX_EPE_MODEL_LUXE8000 = 2 };
enum { QX_EPE_MODE_UNKNOWN = 0, QX_EPE_MODE_DEVELOPMENT = 1, QX_EPE_MODE_PRODUCTION = 2 };
enum {
    QX_EPE_APP_DESKTOP = 0x1,
    QX_EPE_APP_PAYMENT = 0x2,
    QX_EPE_APP_PINPAD  = 0x4,
    QX_EPE_APP_STOCK   = 0x8
};

typedef enum {
    QX_EPE_CONTENT_TEXT   = 0,
    QX_EPE_CONTENT_XML    = 1,
    QX_EPE_CONTENT_JSON   = 2,
    QX_EPE_CONTENT_BINARY = 3
} QX_epe_content_type_t;

/* Results of the exchange routines (state-machine statuses). */
enum { QX_EPE_RES_DONE = 1, QX_EPE_RES_ERROR = 4, QX_EPE_RES_WAIT = 5 };

typedef struct {
    int32_t          info_known;
    int32_t          model;
    int32_t          mode;
    uint64_t         platform_ver[3];
    uint64_t         app_ver[3];
    int32_t          new_platform;
    int32_t          apps;
    M_hash_dict_t   *headers;
    M_event_timer_t *overall_timer;
    int32_t          response_pending;
    int32_t          key_slot4;
    int32_t          key_slot1;
    M_event_timer_t *pole_update_timer;
    M_event_timer_t *pole_show_timer;
    /* The headers table as last seen holding the Content-Type of
     * headers_ctype (id 0: not seen). */
    uint64_t         headers_id;
    uint64_t         headers_changes;
    int32_t          headers_ctype;
    /* The last answer read answers a request that went out a second time
     * on a new connection (QX_persistent_request_went_again). */
    int32_t          answer_went_again;
    /* What ties the terminal's events to the payment running: the amount
     * posted with payment start (9F02), and the card's transaction counter
     * (9F36) and unpredictable number (9F37) of its chip outcome. Hex
     * texts, empty when unknown. */
    char             txn_9F02[16];
    char             txn_9F36[16];
    char             txn_9F37[16];
} QX_epe_data_t;

typedef struct {
    int32_t content_type;
    union {
        M_parser_t    *text; /* text and binary content */
        M_xml_node_t  *xml;
        M_json_node_t *json;
    } body;
    int32_t result;
    int32_t status;
} QX_epe_raw_response_t;

typedef struct {
    M_hash_dict_t *values; /* case-insensitive keys */
    M_hash_dict_t *tags;   /* TLV set of the "Emv.Tag." values */
    int32_t        result;
    int32_t        status;
} QX_epe_response_t;

typedef struct {
    M_hash_dict_t *events; /* case-insensitive keys, several values per key */
    int32_t        result;
    int32_t        status;
} QX_epe_ev_response_t;

M_API const char *QX_epe_content_type_to_string(int32_t type);
M_API int32_t QX_epe_content_type_from_string(const char *text);

M_API QX_epe_data_t *QX_epe_data_create(void) M_MALLOC;
/* Frees the header dictionary, removes the timers, frees the record. */
M_API void QX_epe_data_destroy(QX_epe_data_t *data);
M_API void QX_epe_reinit_timers(QX_dev_t *dev, M_event_t *loop);
M_API QX_epe_data_t *QX_epe_data(QX_dev_t *dev);

M_API void QX_epe_clear_state(QX_dev_t *dev, bool all);

/* ---- connection layers -------------------------------------------------- */

#define QX_EPE_PERSISTENT_LAYER "PERSISTENT_SINGLE_CONN"
#define QX_EPE_MUX_LAYER "EPEMUX"
#define QX_EPE_MUX_HELLO_MS 5000

/* Keeps one keep-alive connection: a connection the terminal closed after a
 * complete exchange is opened again, silently, by the next write. dev is
 * used for log lines only. */
M_API bool QX_add_persistent_io_layer(M_io_t *io, QX_dev_t *dev);
/* Marks every persistent layer of the stack disconnected: the next write
 * reconnects. */
M_API void QX_persistent_set_disconnected(M_io_t *io);
/* Says whether the request written next may go to the terminal twice: such
 * a request, written on a connection that had carried an answer, is sent
 * once more on a new connection when the terminal closes the connection
 * before the first byte of its answer (the close crossed the request). */
M_API void QX_persistent_set_repeatable(M_io_t *io, bool repeatable);
/* True while the request being answered went out a second time that way:
 * the terminal may have taken the first copy before it closed the
 * connection, so an answer that carries nothing may hide a lost one. */
M_API bool QX_persistent_request_went_again(M_io_t *io);
/* Says whether the driver holds the beginning of an answer whose rest has
 * not come: a close of the connection then is a drop during the exchange,
 * which reaches the driver, not the close of an idle connection. */
M_API void QX_persistent_set_answer_partial(M_io_t *io, bool partial);
/* HTTP over numbered, acknowledged frames for a terminal that connected in. */
M_API bool QX_dev_epe_setup_io_mux(M_io_t *io);
#define QX_EPE_BLE_LAYER "EPE_BLE"
/* HTTP over the terminal's BLE serial service: pairing request, then
 * notifications; the connection is reported up once they are on. */
M_API bool epe_add_ble_layer(M_io_t *io);

/* ---- exchange ---------------------------------------------------------- */

M_API int QX_epe_send_raw(QX_dev_t *dev, M_http_method_t method, const char *path, int32_t content_type,
                          const unsigned char *data, size_t len, uint64_t timeout_ms, const char *desc);
/* Takes the query dictionary over (may be NULL). */
M_API int QX_epe_send_get(QX_dev_t *dev, const char *path, M_hash_dict_t *query, uint64_t timeout_ms,
                          const char *desc);
/* Takes both dictionaries over (either may be NULL). */
M_API int QX_epe_send_post(QX_dev_t *dev, const char *path, M_hash_dict_t *variables, M_hash_dict_t *emv_tags,
                           uint64_t timeout_ms, const char *desc);
M_API int QX_epe_send_file_put_raw(QX_dev_t *dev, const char *path, const unsigned char *data, size_t len,
                                   uint64_t timeout_ms, const char *desc);
/* Takes the buffer over. */
M_API int QX_epe_send_file_put(QX_dev_t *dev, const char *path, M_buf_t *buf, uint64_t timeout_ms,
                               const char *desc);

/* Gives up an exchange that failed (its answer never came, or could not be
 * read): what was received is dropped, the answer is no longer awaited,
 * and the next request goes out on a fresh connection. */
M_API void QX_epe_drop_exchange(QX_dev_t *dev);

/* The request bytes send_raw would queue (caller frees); NULL when the
 * writer refuses the request. */
M_API unsigned char *QX_epe_build_request(QX_dev_t *dev, M_http_method_t method, const char *path,
                                          int32_t content_type, const unsigned char *data, size_t len,
                                          size_t *out_len) M_MALLOC;
/* The XML variable-set document of a POST (caller frees). */
M_API char *QX_epe_build_variables(const M_hash_dict_t *variables, const M_hash_dict_t *emv_tags,
                                   size_t *out_len) M_MALLOC;

M_API QX_epe_raw_response_t QX_epe_receive_raw(QX_dev_t *dev, bool stop_timer, const char *desc);
M_API QX_epe_response_t QX_epe_receive(QX_dev_t *dev, bool stop_timer, const char *desc);
M_API int QX_epe_receive_discard(QX_dev_t *dev, bool stop_timer, const char *desc);
M_API QX_epe_ev_response_t QX_epe_receive_page_events(QX_dev_t *dev, bool stop_timer, const char *desc);

/* Parses a read response into pairs (dev only for log lines; may be NULL). */
M_API void QX_epe_parse_raw(QX_dev_t *dev, const QX_epe_raw_response_t *raw, QX_epe_response_t *out);
/* Page events of an XML answer; false when a page attribute cannot be
 * decoded (the events gathered so far stay in *events). */
M_API bool QX_epe_parse_page_events(M_xml_node_t *doc, M_hash_dict_t **events);

M_API void QX_epe_raw_response_clean(QX_epe_raw_response_t *r);
M_API void QX_epe_response_clean(QX_epe_response_t *r);
M_API void QX_epe_ev_response_clean(QX_epe_ev_response_t *r);

M_API M_xml_node_t *QX_epe_bin_to_xml(QX_dev_t *dev, char *error, size_t error_len);

/* ---- reports and texts --------------------------------------------------- */

M_API void QX_epe_log_error(QX_dev_t *dev, QX_result_t result, const char *fmt, ...) M_PRINTF(3, 4);
/* Title, then one line per tag; card data (the shared masked tags) shows
 * only its length. */
M_API void QX_epe_log_tags(QX_dev_t *dev, uint32_t level, const char *title, const M_hash_dict_t *tlv);
M_API const char *QX_epe_stat_to_msg(const char *status, QX_result_t *code, QX_dev_t *dev, const char *step);

/* NULL for an empty text; otherwise the last six lines joined by "\n"
 * (CR LF counts as one line end). Caller frees. */
M_API char *QX_epe_trim_lines_max(const char *text) M_MALLOC;
/* Title case with EBT, OK, SVP, PF, POS, PIN, NIP kept upper when whole
 * words, wrapped in double quotes; NULL for an empty text. Caller frees. */
M_API char *QX_epe_strdup_nice(const char *text) M_MALLOC;
M_API void QX_epe_set_type_and_amount_strings(M_hash_dict_t *variables, QX_dev_t *dev);
M_API void QX_epe_set_if_not_empty(M_hash_dict_t *dict, const char *key, const char *value);
M_API bool QX_epe_can_pretty_pole(QX_dev_t *dev);
M_API const char *QX_epe_model_to_str(const QX_epe_data_t *data);

/* True when a text shown on a form could break out of the form variable it
 * fills (the terminal's menu and variable syntax quotes with '"'). */
M_API bool QX_epe_text_unsafe(const char *text);
/* True when an upload name could leave the terminal's file directory. */
M_API bool QX_epe_upload_name_unsafe(const char *name);
/* The path on the terminal of an uploaded file (caller frees). */
M_API char *QX_epe_build_path(QX_dev_t *dev, const char *name) M_MALLOC;
/* "platform/date/set?date=YYYY-MM-DD%20HH:MM:SS" of a UTC time; NULL for a
 * time not above 0. Caller frees. */
M_API char *QX_epe_datetime_path(int64_t epoch_s) M_MALLOC;

/* ---- driver ---------------------------------------------------------------- */

M_API bool QX_dev_epe_register(void);
M_API bool QX_dev_create_epe(QX_dev_t *dev);
M_API const char *QX_dev_model_epe(void);
M_API const char *QX_dev_manuf_epe(void);
M_API int QX_dev_messaging_type_epe(void);
M_API uint32_t QX_dev_conns_epe(void);
M_API uint32_t QX_dev_generic_capabilities_epe(void);
M_API QX_service_uuids QX_dev_ble_uuids_epe(void);
M_API uint32_t QX_dev_epe_caps(QX_dev_t *dev);

/* Pole display: the retries of the show timer stop after this many. */
#define QX_EPE_POLE_SHOW_MAX_TRIES 200

/* ---- signature data ------------------------------------------------------- */

/* Segments of Equinox signature data, scaled into 0..1: up to max_segments
 * of them written to coords as x1 y1 x2 y2 (coords may be NULL); answers the
 * number there are. *header_ok false when the header cannot be read. */
M_API size_t QX_epe_sig_segments(const unsigned char *data, size_t len, float *coords, size_t max_segments,
                                 bool *header_ok);
/* The signature as a Base64 TIFF image (*image, caller frees): 0 done, 1 the
 * header cannot be read, 2 no segment (nothing drawn), 3 the rasteriser
 * failed. */
M_API int QX_epe_sig_to_image(const unsigned char *data, size_t len, const char *description, char **image);

/* The built-in welcome image (PNG, 320 x 240, RGBA; qx_epe_welcome.cpp,
 * written by gen_welcome.py). */
extern const unsigned char QX_epe_welcome_png[];
extern const size_t        QX_epe_welcome_png_len;

/* ---- flows -------------------------------------------------------------- */

M_API M_state_machine_t *QX_epe_flow_cancel(void);
M_API M_state_machine_t *QX_epe_flow_display_msg(void);
M_API M_state_machine_t *QX_epe_flow_display_idle(void);
M_API M_state_machine_t *QX_epe_flow_reset(void);
M_API M_state_machine_t *QX_epe_flow_open(void);
M_API M_state_machine_t *QX_epe_flow_open_ipclient(void);
M_API M_state_machine_t *QX_epe_flow_open_reboot(void);
M_API M_state_machine_t *QX_epe_flow_heartbeat(void);
M_API M_state_machine_t *QX_epe_flow_get_credentials(void);
M_API M_state_machine_t *QX_epe_flow_print(void);
M_API M_state_machine_t *QX_epe_flow_reboot(void);
M_API M_state_machine_t *QX_epe_flow_set_datetime(void);
M_API M_state_machine_t *QX_epe_flow_read_file(void);
M_API M_state_machine_t *QX_epe_flow_menu(void);
M_API M_state_machine_t *QX_epe_flow_remove_card(void);
M_API M_state_machine_t *QX_epe_flow_upload_clear(void);

M_API M_state_machine_t *QX_epe_flow_payment_start(void);
M_API M_state_machine_t *QX_epe_flow_payment_complete(void);
M_API M_state_machine_t *QX_epe_flow_pin(void);
M_API M_state_machine_t *QX_epe_flow_signature(void);
M_API M_state_machine_t *QX_epe_flow_cardclass(void);
M_API M_state_machine_t *QX_epe_flow_confirm(void);
M_API M_state_machine_t *QX_epe_flow_input(void);
M_API M_state_machine_t *QX_epe_flow_select_list(void);
M_API M_state_machine_t *QX_epe_flow_select_amount(void);
M_API M_state_machine_t *QX_epe_flow_load(void);
M_API M_state_machine_t *QX_epe_flow_upload_file(void);
M_API M_state_machine_t *QX_epe_flow_upload_package(void);
M_API M_state_machine_t *QX_epe_flow_upload_whitelist(void);

#ifdef __cplusplus
}
#endif

#endif
