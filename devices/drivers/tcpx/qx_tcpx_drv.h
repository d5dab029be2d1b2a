/* Ingenico TCPX PIN-pad driver (device type 3): private data, the message
 * layer on the framework's ACK/NAK framing, the VEGA kernel messaging with
 * its own sequence ids, ACKs and resends, the driver table and the device
 * machines. Everything runs on the device's event-loop thread. */
#ifndef ZORVANE_DEVICES_DRIVERS_TCPX_QX_TCPX_DRV_H
#define ZORVANE_DEVICES_DRIVERS_TCPX_QX_TCPX_DRV_H

#include "devices/drivers/tcpx/qx_tcpx.h"
#include "devices/lib/qx_owed.h"

#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

/* State-store keys (1 to 11 survive a partial clear). */
enum {
    QX_TCPX_KEY_EMV_ACTIVE        = 1,
    QX_TCPX_KEY_TRANTYPE          = 2,
    QX_TCPX_KEY_AMOUNT            = 3,
    QX_TCPX_KEY_ISDEBIT           = 4,
    QX_TCPX_KEY_CARD_IFACE        = 5,
    QX_TCPX_KEY_AID               = 6,
    QX_TCPX_KEY_APP_MENU          = 7,
    QX_TCPX_KEY_LANG_MENU         = 8,
    QX_TCPX_KEY_CALLBACK_DATA     = 9,
    QX_TCPX_KEY_NO_AID_MATCH      = 10,
    QX_TCPX_KEY_AWAIT_ACK         = 12,
    QX_TCPX_KEY_ASYNC_SEEN        = 13,
    QX_TCPX_KEY_IFACES            = 14,
    QX_TCPX_KEY_TIMEOUT           = 15,
    QX_TCPX_KEY_HOST_ICC          = 16,
    QX_TCPX_KEY_HOST_ICC_FLAG     = 17,
    QX_TCPX_KEY_LAST_RCODE        = 18,
    QX_TCPX_KEY_LAST_EMV_DATA     = 19,
    QX_TCPX_KEY_APP_LIST          = 20,
    QX_TCPX_KEY_CARD_DECLINED     = 21,
    QX_TCPX_KEY_PIN_BYPASSED      = 22,
    QX_TCPX_KEY_PIN_BACK          = 23,
    QX_TCPX_KEY_SEE_PHONE         = 24,
    QX_TCPX_KEY_KEYED_FLAGS       = 25,
    QX_TCPX_KEY_PIN_ACCOUNT       = 26,
    QX_TCPX_KEY_INPUT_TYPE        = 27,
    QX_TCPX_KEY_SESSION_REOPEN    = 28,
    QX_TCPX_KEY_INIT_DATA         = 29,
    QX_TCPX_KEY_DATETIME          = 30,
    QX_TCPX_KEY_CARDCLASSES       = 31,
    QX_TCPX_KEY_SELAMT_KIND       = 32,
    QX_TCPX_KEY_SELAMT_PRESETS    = 33,
    QX_TCPX_KEY_PIN_KEY           = 34,
    QX_TCPX_KEY_MAC_KEY           = 35,
    QX_TCPX_KEY_DATA_KEY          = 36,
    QX_TCPX_KEY_MAC_DATA          = 37,
    QX_TCPX_KEY_MAC_VALUE         = 38,
    QX_TCPX_KEY_MAC_PARSER        = 39,
    QX_TCPX_KEY_MAC_CHUNK         = 40,
    QX_TCPX_KEY_MAC_CHUNKS        = 41,
    QX_TCPX_KEY_DISPLAY_TEXT      = 42,
    QX_TCPX_KEY_MENU_TITLE        = 43,
    QX_TCPX_KEY_MENU_ITEMS        = 44,
    QX_TCPX_KEY_MENU_IDS          = 45,
    QX_TCPX_KEY_MENU_CHOICE       = 46,
    QX_TCPX_KEY_SUPPRESS_ERRORS   = 47,
    QX_TCPX_KEY_IMAGE             = 48,
    QX_TCPX_KEY_BEEP_PENDING      = 49,
    QX_TCPX_KEY_DISPLAY_PENDING   = 50,
    QX_TCPX_KEY_DISPLAY_SHOWN     = 51
};

/* Default wait for the kernel's ACK of one EMV request, and its resends. */
#define QX_VEGA_ACK_WAIT_MS 2000
#define QX_VEGA_MAX_RESENDS 5
/* Operation time-out of plain terminal commands. */
#define QX_TCPX_CMD_TIMEOUT_MS 10000

/* One queued reply: its header and its data (owned). */
typedef struct {
    QX_tcpx_resp_t hdr;
    M_parser_t    *data;
} QX_tcpx_save_msg_t;

void QX_tcpx_save_msg_destroy(QX_tcpx_save_msg_t *msg);

/* How long the kernel result of a transaction given up is awaited: at least
 * the kernel's longest wait, with a margin. */
#define QX_TCPX_OWED_MS 180000

/* The driver's private data. */
typedef struct {
    uint32_t         has_cless;
    QX_vega_seq_t    seq;              /* in_seq_id, out_seq_id */
    /* The last EMV request sent (under in_seq_id) has had no ACK yet, nor a
     * NAK: the next new request takes the next id, or the kernel would drop
     * it as a repeat of this one. */
    int32_t          ack_due;
    M_event_timer_t *force_delay_timer;
    M_event_timer_t *ack_timer;
    uint64_t         ack_wait_ms;
    uint16_t         ack_resends;
    /* NAKs taken for the last EMV request: each answers one copy, the
     * oldest not answered yet (copies = ack_resends + 1). */
    uint16_t         ack_naks;
    M_buf_t         *last_async_msg;   /* "F1." text of the last EMV request */
    M_llist_t       *async_queue;      /* QX_tcpx_save_msg_t: kernel EMV messages and ACKs */
    M_llist_t       *pending_queue;    /* QX_tcpx_save_msg_t: other replies */
    uint32_t         key_mode;         /* 0 master/session "M", 1 "S" */
    M_list_str_t    *msd_cless_aids;
    M_list_str_t    *msd_cless_rids;
    char             fw_version[32];   /* kernel version "5.26"; empty when unknown */
    M_buf_t         *last_rx_body;
    QX_tcpx_resp_t   last_rx;
    M_buf_t         *prev_tx;
    char             prev_tx_cmd[3];
    M_buf_t         *last_tx;
    char             last_tx_cmd[3];
    /* A kernel request kept across the end of the last operation was
     * acknowledged then: its id, so that reading it later does not
     * acknowledge it a second time. */
    int32_t          acked_early;
    unsigned char    acked_early_seq;
    /* Result and "error" kept across a cancel whose errors are suppressed. */
    int32_t          kept_result;
    char            *kept_error;
    /* The kernel result the open EMV transaction is owed (its first: GO
     * ONLINE or its outcome after the continue's call-back answer, or its
     * final one after the host's answer), what ties results to it, and the
     * result a transaction given up with a result due may still send. */
    QX_owed_t        owed;
} QX_tcpx_data_t;

QX_tcpx_data_t *QX_tcpx_data_create(void);
void            QX_tcpx_data_destroy(QX_tcpx_data_t *data);
QX_tcpx_data_t *QX_tcpx_data(QX_dev_t *dev);

/* ---- writing ---- */
void QX_tcpx_add_message(QX_dev_t *dev, const char *id, const unsigned char *data, size_t len);
void QX_tcpx_add_message_str(QX_dev_t *dev, const char *id, const char *text);
void QX_tcpx_add_message_buf(QX_dev_t *dev, const char *id, const M_buf_t *buf);
void QX_tcpx_add_card_message(QX_dev_t *dev, unsigned char reader, unsigned char command, const unsigned char *data,
                              size_t len);
void QX_tcpx_add_card_message_str(QX_dev_t *dev, unsigned char reader, unsigned char command, const char *text);
void QX_tcpx_add_card_message_buf(QX_dev_t *dev, unsigned char reader, unsigned char command, const M_buf_t *buf);
/* 1 sent, 4 refused (result set). */
int QX_vega_send_emv(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const unsigned char *data, size_t len,
                     uint64_t ack_wait_ms);
int QX_vega_send_emv_buf(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const M_buf_t *buf,
                         uint64_t ack_wait_ms);
/* buf is consumed whatever the outcome. */
int QX_vega_send_emv_buf_merge(QX_dev_t *dev, unsigned char scode, unsigned char rcode, M_buf_t *buf,
                               uint64_t ack_wait_ms);
int QX_vega_send_emv_str(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const char *text,
                         uint64_t ack_wait_ms);
int QX_vega_send_emv_hex(QX_dev_t *dev, unsigned char scode, unsigned char rcode, const char *hex,
                         uint64_t ack_wait_ms);
void QX_vega_send_ack(QX_dev_t *dev);
int  QX_vega_send_sync_message(QX_dev_t *dev, unsigned char type);
int  QX_vega_send_amount(QX_dev_t *dev);

/* ---- reading ---- */
M_parser_t *QX_tcpx_get_any_message(QX_dev_t *dev, QX_tcpx_resp_t *hdr, bool *ok, const char *name, bool leave_vega,
                                    bool *ack_seen);
M_parser_t *QX_tcpx_get_basic_message(QX_dev_t *dev, char **id, unsigned char *status, bool *ok, const char *name);
M_parser_t *QX_tcpx_get_basic_message_ex(QX_dev_t *dev, char **id, unsigned char *status, bool *ok, bool skip_others,
                                         const char *name);
M_parser_t *QX_tcpx_get_card_message(QX_dev_t *dev, unsigned char *reader, unsigned char *status, bool *ok,
                                     const char *name);
int QX_tcpx_get_ack(QX_dev_t *dev, bool *ok);
int QX_tcpx_get_ack_or_async(QX_dev_t *dev, bool *ok, bool *async);
/* 1 received, 5 wait, 4 failed. */
int QX_vega_receive_ack(QX_dev_t *dev, const char *name);
/* The same; with skip_requests a kernel request that comes first (already
 * acknowledged when it was read) is dropped instead of failing the wait:
 * for the stop, which ends whatever the kernel was asking. */
int QX_vega_receive_ack_ex(QX_dev_t *dev, const char *name, bool skip_requests);
int QX_vega_receive_emv(QX_dev_t *dev, const char *name, unsigned char *scode, unsigned char *rcode,
                        M_parser_t **data, bool *session_closed);
int QX_vega_receive_sync_response(QX_dev_t *dev, unsigned char type, const char *name, unsigned char *status);
bool QX_tcpx_return_to_async_queue(QX_dev_t *dev, const QX_tcpx_resp_t *hdr, M_parser_t *data);
void QX_tcpx_clear_async_queue(QX_dev_t *dev);
void QX_tcpx_flush_reads(QX_dev_t *dev);
/* The end of the last operation: the link's pending data are cleared, but a
 * kernel request that arrived meanwhile is acknowledged now and kept for the
 * next operation (the kernel's repeats of it are acknowledged and dropped). */
void QX_tcpx_keep_kernel_requests(QX_dev_t *dev);
int  QX_tcpx_wait_to_flush_writes(QX_dev_t *dev);
int  QX_tcpx_wait_to_flush_writes_delay(QX_dev_t *dev, uint64_t ms);

/* ---- helpers ---- */
void QX_tcpx_log_error(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);
void QX_tcpx_clear_state(QX_dev_t *dev, bool all);
/* An EMV transaction given up (its operation failed, timed out or was
 * cancelled, or a new sale began) while a kernel result was due to it: that
 * result is recorded as still owed (see qx_tcpx_flow_emv.cpp). */
void QX_tcpx_give_up(QX_dev_t *dev, const char *why);
/* A new sale: the transaction left open is given up, and nothing ties a
 * result to the new one yet. */
void QX_tcpx_new_sale(QX_dev_t *dev);
void QX_tcpx_reinit_timers(QX_dev_t *dev, M_event_t *event);
bool QX_tcpx_has_cless(QX_dev_t *dev);
bool QX_tcpx_is_hybrid(QX_dev_t *dev);
int  QX_tcpx_get_current_language(QX_dev_t *dev);
/* Display layout into buf; false (nothing written) for text with STX/ETX. */
bool QX_tcpx_add_display_message(QX_dev_t *dev, M_buf_t *buf, const char *text, size_t lines);
bool QX_tcpx_add_display_message_sep(QX_dev_t *dev, M_buf_t *buf, const char *text, size_t lines, unsigned char sep);
/* Text fit for the terminal display: no STX or ETX. */
bool QX_tcpx_text_is_safe(const char *text);
/* A body dump for the device log (IO level): card data of kernel TLV masked;
 * card-reader replies only by length. */
void QX_tcpx_log_body(QX_dev_t *dev, const char *direction, const char *id, const unsigned char *data, size_t len);
/* The letters-of-approval CSV for a kernel version (NULL/empty: unknown). */
char *QX_tcpx_loa_table(const char *fw_version) M_MALLOC;
/* Contactless result of the "icc" text of the result: mode (0 msd, 1 emv),
 * verification bits. False with the result set. */
bool        QX_tcpx_cless_process(QX_dev_t *dev, uint32_t *emv_mode, uint32_t *cvm);
const char *QX_tcpx_cless_type_to_str(uint32_t type);
const char *QX_tcpx_cless_cvm_to_str(uint32_t cvm);

/* ---- contactless configuration ---- */
/* An EMV field of the load data for the AID (contactless side when asked),
 * else the default, as bytes right-aligned in width (0: as they are);
 * amounts in minor units, 4 bytes big-endian or with bcd 6 bytes BCD. */
void QX_tcpx_write_field(M_buf_t *buf, QX_dev_t *dev, const char *aid, uint64_t field, const char *dflt, size_t width,
                         bool cless);
void QX_tcpx_write_field_ex(M_buf_t *buf, QX_dev_t *dev, const char *aid, uint64_t field, const char *dflt,
                            size_t width, bool cless, bool bcd);
/* Mastercard "DF8125" as a BER element. */
void QX_tcpx_write_mc_dcvmlimit(QX_dev_t *dev, M_buf_t *buf, const char *aid);
/* Contactless magnetic-stripe AIDs and every AID of the load data. */
M_list_str_t *QX_tcpx_get_all_aids(QX_dev_t *dev) M_MALLOC;
/* Kernel blocks (FF09) of the contactless configuration. */
void QX_tcpx_cless_write_terminal_tags(M_buf_t *buf, QX_dev_t *dev);
void QX_tcpx_cless_write_rid_tags(M_buf_t *buf, QX_dev_t *dev, const char *rid);
void QX_tcpx_cless_write_aid_tags(M_buf_t *buf, QX_dev_t *dev, const char *aid);
void QX_tcpx_cless_write_aid_start_tags(M_buf_t *buf, QX_dev_t *dev);
bool QX_vega_is_cless(QX_dev_t *dev);
bool QX_vega_is_interac(QX_dev_t *dev);
bool QX_vega_pin_bypass_allowed(QX_dev_t *dev);

/* ---- driver ---- */
bool              QX_dev_create_tcpx(QX_dev_t *dev);
const char       *QX_dev_model_tcpx(void);
const char       *QX_dev_manuf_tcpx(void);
uint32_t          QX_dev_conns_tcpx(void);
int               QX_dev_messaging_type_tcpx(void);
uint32_t          QX_dev_generic_capabilities_tcpx(void);
const QX_hid_ids *QX_dev_hid_ids_tcpx(void);
/* Registers device type 3 ("ingenico_tcpx"). */
bool QX_dev_tcpx_register(void);

/* ---- machines ---- */
M_state_machine_t *QX_tcpx_flow_open(void);
M_state_machine_t *QX_tcpx_flow_open_reboot(void);
M_state_machine_t *QX_tcpx_flow_session_open(void);
M_state_machine_t *QX_tcpx_flow_session_close(void);
M_state_machine_t *QX_tcpx_flow_close(void);
M_state_machine_t *QX_tcpx_flow_reboot(void);
M_state_machine_t *QX_tcpx_flow_set_datetime(void);
M_state_machine_t *QX_tcpx_flow_display_image(void);
M_state_machine_t *QX_tcpx_flow_display_message(void);
M_state_machine_t *QX_tcpx_flow_clear_screen(void);
M_state_machine_t *QX_tcpx_flow_confirm(void);
M_state_machine_t *QX_tcpx_flow_input(void);
M_state_machine_t *QX_tcpx_flow_menu(void);
M_state_machine_t *QX_tcpx_flow_cardclass(void);
M_state_machine_t *QX_tcpx_flow_select_amount(void);
M_state_machine_t *QX_tcpx_flow_get_loadid(void);
M_state_machine_t *QX_tcpx_flow_cancel_input(void);
M_state_machine_t *QX_tcpx_flow_cancel_input_noerr(void);
M_state_machine_t *QX_tcpx_flow_cancel_insert(void);
M_state_machine_t *QX_tcpx_flow_cancel_swipe_insert(void);
/* Stops the kernel's transaction and closes the session; with removal also
 * waits for the card to be taken out. */
M_state_machine_t *QX_tcpx_flow_emv_cancel(bool with_removal);
M_state_machine_t *QX_tcpx_flow_remove_card(void);

/* ---- loading, keys and MAC ---- */
/* The kernel's initialisation data of the device's load store appended to
 * out; false (result and "error" set, nothing appended) when the load data
 * cannot be laid out. */
bool               QX_tcpx_build_init_data(QX_dev_t *dev, M_buf_t *out);
M_state_machine_t *QX_tcpx_flow_load(void);
M_state_machine_t *QX_tcpx_flow_save_loadid(void);
M_state_machine_t *QX_tcpx_flow_load_keys(void);
M_state_machine_t *QX_tcpx_flow_mac_process(void);
M_state_machine_t *QX_tcpx_flow_emv_init(void);

/* ---- card entry, keyed entry, PIN ---- */
M_state_machine_t *QX_tcpx_flow_payment_begin(void);
M_state_machine_t *QX_tcpx_flow_payment_start(void);
M_state_machine_t *QX_tcpx_flow_payment_start_swipe_inserted(void);
M_state_machine_t *QX_tcpx_flow_keyed(void);
M_state_machine_t *QX_tcpx_flow_pin(void);
/* Track text of a swipe reply's data (status 0 layout); false with the
 * result set. */
bool QX_tcpx_parse_msr(QX_dev_t *dev, const unsigned char *data, size_t len, unsigned char status);
/* The "69" account field: the 12 digits before the check digit of the
 * account right-justified with "0" in 13 characters. */
void QX_tcpx_pin_account_field(const char *account, char out[13]);

/* ---- EMV transaction ---- */
M_state_machine_t *QX_tcpx_flow_emv_cless_start(void);
M_state_machine_t *QX_tcpx_flow_emv_cless_restart(void);
M_state_machine_t *QX_tcpx_flow_emv_contact_start(void);
M_state_machine_t *QX_tcpx_flow_emv_contact_restart(void);
M_state_machine_t *QX_tcpx_flow_emv_continue(void);
M_state_machine_t *QX_tcpx_flow_emv_complete(void);
/* The BER hex element DF16 (response-code table) for the host's answer:
 * "DF1614" and 40 hex digits when its 8A is two bytes; false otherwise. */
bool QX_tcpx_df16(const char *host_ber_hex, char *out, size_t out_len);

#ifdef __cplusplus
}
#endif

#endif
