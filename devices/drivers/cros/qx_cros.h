/* BBPOS CrOS card readers (device type 6, "bbpos_cros"): the Chipper 2X BT,
 * the WisePad 2 and the WisePad 3S.
 *
 * Messages (both directions): command (2 bytes, big-endian; host commands
 * have bit 15 set), status (1 byte; the low nibble of a reader message is 0
 * or a device error code), data length N (2 bytes, big-endian), N bytes of
 * BER-TLV data, CRC-8 over everything before it (polynomial 0x07, initial
 * value 0, no reflection, no final XOR).
 *
 * Messages travel in channel packets of the "CROS_CHANNEL" layer, which
 * also runs the transport handshake that tells the host the reader's
 * largest receive block. */
#ifndef ZORVANE_DEVICES_DRIVERS_CROS_QX_CROS_H
#define ZORVANE_DEVICES_DRIVERS_CROS_QX_CROS_H

#include <quarnix/base.h>
#include <quarnix/io.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_CROS_DEV_TYPE 6
#define QX_CROS_LAYER_NAME "CROS_CHANNEL"

/* A message travels in at most this many channel packets. */
#define QX_CROS_MAX_BLOCKS 16
/* Channel packet header and checksum around each payload. */
#define QX_CROS_PACKET_OVERHEAD 5

/* Parameter-store keys of the driver (the device's driver store). */
enum {
    QX_CROS_KEY_WAIT_COMPLETE   = 1,
    QX_CROS_KEY_NOT_EMV         = 2,
    QX_CROS_KEY_ONLINE_REQUEST  = 3,
    QX_CROS_KEY_IN_CANCEL       = 4,
    QX_CROS_KEY_TRANTYPE        = 5,
    QX_CROS_KEY_AMOUNT          = 6,
    QX_CROS_KEY_CARD_INSERTED   = 7,
    QX_CROS_KEY_CANCEL_CMD      = 8,
    /* 9F02, 9F36 and 9F37 of the reader's online request (TLV hex): its
     * completion data carry the same when they carry them. */
    QX_CROS_KEY_ONLINE_IDS      = 9,
    QX_CROS_KEY_IFACES          = 10,
    QX_CROS_KEY_TIMEOUT_MS      = 11,
    QX_CROS_KEY_ONLINE_ICC      = 12,
    QX_CROS_KEY_COMPLETE_FLAG   = 13,
    QX_CROS_KEY_KEYED_VERIFY    = 14,
    QX_CROS_KEY_KEYED_NO_REARM  = 15,
    QX_CROS_KEY_PARSER          = 16,
    QX_CROS_KEY_ACK_CODE        = 17,
    QX_CROS_KEY_ACK_REPEAT      = 18,
    QX_CROS_KEY_ACK_NAME        = 19,
    QX_CROS_KEY_LOAD_INDEX      = 20,
    QX_CROS_KEY_FULL_LOAD       = 21,
    QX_CROS_KEY_TERM_TAGS       = 22,
    QX_CROS_KEY_AID_SLOTS       = 23,
    QX_CROS_KEY_AID_FREE        = 24,
    QX_CROS_KEY_AIDS            = 25,
    QX_CROS_KEY_APP_CANDIDATE   = 26,
    QX_CROS_KEY_CAPK_SLOTS      = 27,
    QX_CROS_KEY_CAPK_FREE       = 28,
    QX_CROS_KEY_CAPKS           = 29,
    QX_CROS_KEY_CANCEL_REMOVAL  = 30,
    QX_CROS_KEY_CANCEL_RESEND   = 31,
    QX_CROS_KEY_TEXT            = 32,
    QX_CROS_KEY_CONFIRM         = 33,
    QX_CROS_KEY_INPUT_TYPE      = 34,
    QX_CROS_KEY_INPUT_AMOUNT    = 35,
    QX_CROS_KEY_SELECT_KIND     = 36,
    QX_CROS_KEY_OTHER_ALLOWED   = 37,
    QX_CROS_KEY_TIPS            = 38,
    QX_CROS_KEY_DISPLAY_CODE    = 39,
    QX_CROS_KEY_START_DELAY     = 40,
    QX_CROS_KEY_CARD_ASKED      = 41,
    QX_CROS_KEY_CLEARING        = 43,
    /* The reader showed it runs this transaction (it asked for its amount,
     * or took its online result): until then a result that approves,
     * completion data or an online request are an earlier transaction's. */
    QX_CROS_KEY_OWN_TXN         = 44,
    QX_CROS_KEY_LAST            = 44
};

/* Reader models. */
enum {
    QX_CROS_MODEL_CHIPPER  = 0, /* "CHB2" */
    QX_CROS_MODEL_WISEPAD2 = 1, /* "WPC2" */
    QX_CROS_MODEL_WISEPAD3 = 2  /* "WPS3" */
};

/* Command codes the driver uses. */
enum {
    QX_CROS_CMD_DEVICE_INFO_RESP   = 0x0001,
    QX_CROS_CMD_DISPLAY_CLEAR      = 0x0006,
    QX_CROS_CMD_DISPLAY_MESSAGE    = 0x0008,
    QX_CROS_CMD_CANCEL_RESULT      = 0x0011,
    QX_CROS_CMD_CHECK_CARD_RESULT  = 0x0102,
    QX_CROS_CMD_TRANSACTION_RESULT = 0x0226,
    QX_CROS_CMD_ONLINE_REQUEST     = 0x0248,
    QX_CROS_CMD_EMV_SETTING_RESP   = 0x0271,
    QX_CROS_CMD_UNNAMED_030A       = 0x030A,
    QX_CROS_CMD_DEVICE_INFO        = 0x8000,
    QX_CROS_CMD_DISPLAY_CLEAR_RESP = 0x8007,
    QX_CROS_CMD_DISPLAY_MSG_RESP   = 0x8009,
    QX_CROS_CMD_CANCEL             = 0x8010,
    QX_CROS_CMD_CHECK_CARD_MODE    = 0x8100,
    QX_CROS_CMD_CHECK_CARD_ACK     = 0x8103,
    QX_CROS_CMD_TRANSACTION_ACK    = 0x8227,
    QX_CROS_CMD_ONLINE_REQUEST_ACK = 0x8249,
    QX_CROS_CMD_EMV_SETTING        = 0x8270,
    QX_CROS_CMD_UNNAMED_830B       = 0x830B
};

/* Private data, one per handle (zeroed at creation). */
typedef struct {
    M_event_timer_t *overall_timer;
    M_event_timer_t *force_delay_timer;
    M_event_timer_t *persistent_timer;
    char            *term_caps;      /* 9F33, hex */
    char            *term_type;      /* 9F35, hex */
    char            *addl_term_caps; /* 9F40, hex */
    uint32_t         model;
    uint32_t         full_firmware;
    uint32_t         cancel_pending;
    uint32_t         removal_wait_done;
    uint32_t         contactless;
    /* Reader requests a prompt met while it waited for its own answers
     * (a transaction's, such as the result of a card pulled while the host
     * authorises): handed back to the read parser when the prompt ends,
     * for the flow they belong to. */
    M_buf_t         *held;
} QX_cros_data_t;

/* ---- codec ----------------------------------------------------------------- */

M_API unsigned char QX_cros_crc8(const unsigned char *data, size_t len);
/* Appends one message (status 0) to buf. False when the data do not fit
 * the 16-bit length. */
M_API bool QX_cros_build_message(M_buf_t *buf, uint16_t command, const unsigned char *data, size_t len);
/* Names and texts of the reader's tables; never NULL. */
M_API const char *QX_cros_command_name(uint16_t command);
M_API const char *QX_cros_device_error_text(unsigned status_nibble);
/* NULL for a code the reader's table does not list. */
M_API const char *QX_cros_display_text(unsigned code);
M_API const char *QX_cros_nak_text(unsigned code);

/* ---- send and receive primitives (flow states) ------------------------------ */

M_API M_state_machine_status_t QX_cros_send(QX_dev_t *dev, uint64_t *next, uint16_t command,
                                            const unsigned char *data, size_t len, uint64_t timeout_ms);
M_API M_state_machine_status_t QX_cros_send_hex(QX_dev_t *dev, uint64_t *next, uint16_t command, const char *hex,
                                                uint64_t timeout_ms, const char *description);
/* Sends the bytes of buf and destroys it. */
M_API M_state_machine_status_t QX_cros_send_buf_merge(QX_dev_t *dev, uint64_t *next, uint16_t command, M_buf_t *buf,
                                                      uint64_t timeout_ms, const char *description);
/* *data (when given) gets a new parser over the message data (caller
 * destroys). */
M_API M_state_machine_status_t QX_cros_receive(QX_dev_t *dev, uint64_t *next, uint16_t *command, M_parser_t **data,
                                               bool stop_timeout, const char *description);
/* mode 1: skip any other message; 2: skip 0x0011 and 0x030A; 3: those and
 * the code under key 18. */
M_API M_state_machine_status_t QX_cros_receive_expected_ex(QX_dev_t *dev, uint64_t *next, uint16_t expected, int mode,
                                                           M_parser_t **data, const char *description);
M_API M_state_machine_status_t QX_cros_receive_expected(QX_dev_t *dev, uint64_t *next, uint16_t expected,
                                                        M_parser_t **data, const char *description);
M_API M_state_machine_status_t QX_cros_receive_payment_ack(QX_dev_t *dev, uint64_t *next, uint64_t state_on_result,
                                                           bool ack_repeats);
M_API void QX_cros_expect_ack(QX_dev_t *dev, uint16_t code, const char *name);
M_API void QX_cros_expect_ack_ignore(QX_dev_t *dev, uint16_t code, const char *name, uint16_t repeated_request);
M_API void QX_cros_set_cancel_cmd(QX_dev_t *dev, uint16_t command);
M_API M_state_machine_status_t QX_cros_state_reset_cancel(void *data, uint64_t *next);
M_API bool QX_cros_in_cancel(QX_dev_t *dev);
M_API void QX_cros_clear_state(QX_dev_t *dev, bool all);
/* Apply the display-code and transaction-result tables to the message data
 * stored under key 16. */
M_API void QX_cros_process_status(QX_dev_t *dev);
M_API M_state_machine_status_t QX_cros_process_transaction_result(QX_dev_t *dev);
M_API void QX_cros_log_error(QX_dev_t *dev, QX_result_t result, const char *fmt, ...) M_PRINTF(3, 4);
/* Logs the title and each element ("  tag (len=n): value"); values of card
 * data tags are hidden. The parser is left where it was. */
M_API void QX_cros_log_tags(QX_dev_t *dev, uint32_t level, const char *title, M_parser_t *parser);
M_API void QX_cros_log_tags_map(QX_dev_t *dev, uint32_t level, const char *title, const M_hash_dict_t *tlvs);
M_API void QX_cros_parser_destroy(void *parser);

/* ---- channel layer ------------------------------------------------------------ */

M_API bool QX_cros_add_channel_layer(M_io_t *io, uint32_t conn_type);
M_API void QX_cros_channel_layer_reset(M_io_t *io);
/* True once every message written to the layer went out whole (the last
 * data block written to the transport), with the milliseconds since then on
 * the event loop's clock; false while one is still waiting in the layer, or
 * may go again after a NAK. */
M_API bool QX_cros_channel_sent_ms_ago(M_io_t *io, uint64_t *ago_ms);
/* Largest message the layer carries once the handshake has given the block
 * size (16 blocks); 0 before. */
M_API size_t QX_cros_channel_max_message(M_io_t *io);

/* ---- driver -------------------------------------------------------------------- */

M_API bool QX_dev_cros_register(void);
M_API bool QX_dev_create_cros(QX_dev_t *dev);
M_API const char *QX_dev_model_cros(void);
M_API const char *QX_dev_manuf_cros(void);
M_API uint32_t QX_dev_conns_cros(void);
M_API const QX_hid_ids *QX_dev_hid_ids_cros(void);
M_API QX_service_uuids QX_dev_bluetooth_uuids_cros(void);
M_API QX_service_uuids QX_dev_ble_uuids_cros(void);
M_API QX_mfi_protocols QX_dev_mfi_protocols_cros(void);
M_API int QX_dev_messaging_type_cros(void);
M_API uint32_t QX_dev_generic_capabilities_cros(void);
/* The capability set of the identified reader model and firmware. */
M_API uint32_t QX_cros_capabilities(QX_dev_t *dev);

/* ---- flows ----------------------------------------------------------------------- */

M_API M_state_machine_t *QX_cros_flow_open(void);
M_API M_state_machine_t *QX_cros_flow_info(bool skip_init);
M_API M_state_machine_t *QX_cros_flow_cancel(void);
/* Payment start (also payment begin and keyed entry), payment complete and
 * the card-removal wait. */
M_API M_state_machine_t *QX_cros_flow_payment_start(void);
M_API M_state_machine_t *QX_cros_flow_payment_complete(void);
M_API M_state_machine_t *QX_cros_flow_wait_for_remove(void);
/* Cardholder prompts: a text (optionally confirmed), an amount, a tip. */
M_API M_state_machine_t *QX_cros_flow_display_msg(void);
M_API M_state_machine_t *QX_cros_flow_input_amount(void);
M_API M_state_machine_t *QX_cros_flow_select_amount(void);
/* EMV configuration loading: terminal tags, AID slots, then the CA public
 * key machine nested in it. */
M_API M_state_machine_t *QX_cros_flow_load(void);
M_API M_state_machine_t *QX_cros_flow_load_capks(void);
/* Exactly three tip percentages, each 1 to 99; otherwise INVALIDUSE with
 * the reason set and false. */
M_API bool QX_cros_tip_options_valid(QX_dev_t *dev, const M_list_u64_t *presets);

#ifdef __cplusplus
}
#endif

#endif
