/* ID TECH Spectrum Pro reader (device type 4, "idtech_spectrum_pro"), with
 * an optional SmartPIN L100 PIN pad reached through the reader's command
 * passthrough. The reader speaks NGA (qx_idtech.h) over USB HID or serial.
 *
 * Reader commands go out in the standard layout: command bytes (command,
 * 0x46, sub-command of one or two bytes), the body length (16 bits little
 * endian), the body. A reply starts with ACK (0x06) or NAK (0x15 and a
 * 16-bit big-endian code); after the ACK comes the reply header: the
 * command byte with its two hex digits exchanged (0x72 -> 0x27, 0x76 ->
 * 0x67), 0x46 and the sub-command.
 *
 * Every operation is a state machine on the framework's loop; operations
 * keep their arguments and progress in the handle's driver store under the
 * keys below. */
#ifndef ZORVANE_DEVICES_DRIVERS_IDTECH_QX_SPECTRUM_H
#define ZORVANE_DEVICES_DRIVERS_IDTECH_QX_SPECTRUM_H

#include "devices/drivers/idtech/qx_idtech.h"

#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver-store keys. */
enum {
    QX_SP_KEY_TRANTYPE      = 1,  /* unsigned */
    QX_SP_KEY_EMV_ACTIVE    = 2,  /* bool: the reader holds a transaction */
    QX_SP_KEY_START_TLV     = 3,  /* string: chip data of the start reply */
    QX_SP_KEY_FW_NAME       = 5,
    QX_SP_KEY_FW_DATA       = 6,
    QX_SP_KEY_FW_CMD        = 7,
    QX_SP_KEY_FW_REPLY      = 8,
    QX_SP_KEY_FW_BLOCK      = 9,
    QX_SP_KEY_FW_BLOCKSIZE  = 10,
    QX_SP_KEY_FW_ADDR       = 11,
    QX_SP_KEY_CARD_SEATED   = 12, /* bool, last reader status */
    QX_SP_KEY_CARD_INSERTED = 13, /* bool, last reader status */
    QX_SP_KEY_ENC_TYPE      = 14, /* string */
    QX_SP_KEY_FALLBACK      = 15, /* bool */
    QX_SP_KEY_AMOUNT        = 16, /* signed, cents */
    QX_SP_KEY_IFACES        = 17, /* unsigned: 1 MSR, 2 CONTACT, 4 CONTACTLESS */
    QX_SP_KEY_TIMEOUT_MS    = 18, /* signed; absent: 150000 */
    QX_SP_KEY_LOAD_RID      = 19,
    QX_SP_KEY_LOAD_KEY      = 20,
    QX_SP_KEY_LOAD_AID      = 21,
    QX_SP_KEY_HOST_ICC      = 22, /* string */
    QX_SP_KEY_NO_ONLINE     = 23, /* bool */
    QX_SP_KEY_CONFIRM_TEXT  = 24,
    QX_SP_KEY_INPUT_TYPE    = 25,
    QX_SP_KEY_FKEY_LISTEN   = 26, /* bool: the PIN pad listens for a function key */
    QX_SP_KEY_CARDCLASS     = 27,
    QX_SP_KEY_MENU_VALUES   = 28, /* list (u64): card-class value of each menu entry */
    QX_SP_KEY_SELAMT_KIND   = 29,
    QX_SP_KEY_SELAMT_LIST   = 30,
    QX_SP_KEY_LINE1         = 31, /* 31 to 34: display lines */
    QX_SP_KEY_NEXT_LINE     = 35,
    QX_SP_KEY_HIDE_READS    = 37, /* bool: what the device sends is secret (PIN entry) and kept out of the I/O trace */
    QX_SP_KEY_MENU_ENTRIES  = 38, /* list (str): menu entry texts */
    QX_SP_KEY_MENU_SELECTED = 39, /* unsigned */
    QX_SP_KEY_MENU_FIRST    = 40, /* unsigned: first entry shown */
    QX_SP_KEY_MENU_TIMEOUT  = 41, /* unsigned ms; absent or 0: 150000 */
    QX_SP_KEY_BEEP_MS       = 42,
    QX_SP_KEY_BEEPS_DONE    = 43,
    QX_SP_KEY_LAST          = 43,
    QX_SP_KEY_EXCHANGE_SENT = 44, /* bool: a start, continue or complete went out in this operation */
    QX_SP_KEY_INSERT_BY     = 45, /* signed: loop-clock ms at which the card insert wait ends */
    QX_SP_KEY_TXN_TIE       = 46  /* string: what ties a result to this transaction (QX_idtech_tie_result) */
};

#define QX_SP_CAPS_NO_PINPAD 0x680005U
#define QX_SP_CAPS_PINPAD    0x6DB005U
#define QX_SP_CAPS_PAIRED    0x6DB205U

#define QX_SP_POLL_MS         500
#define QX_SP_REMOVE_MS       150000
#define QX_SP_START_TIMEOUT_MS 150000
/* How long after a transaction was given up before its result came (see
 * QX_owed_t) a result that carries nothing to tie it is taken to be
 * possibly that one's: the longest request time-out (the start's card
 * wait, and the continue's with an enciphered PIN, 150 s) and 30 s more. */
#define QX_SP_OWED_MS 180000u
#define QX_SP_REBOOT_MSG_MS   2000

typedef struct {
    QX_messaging_idtech_t *messenger;
    M_event_timer_t       *poll_timer;
    M_event_timer_t       *overall_timer;
    M_event_timer_t       *force_delay_timer;
    uint64_t               status_misses;
    int32_t                pinpad_connected;
    int32_t                pinpad_paired;
    int32_t                magdata_present;
} QX_spectrum_pro_data_t;

/* PIN-pad button codes of one received message. */
enum {
    QX_SP_BTN_NONE    = 0,
    QX_SP_BTN_HEADER  = 1,
    QX_SP_BTN_TIMEOUT = 2,
    QX_SP_BTN_F1      = 3,
    QX_SP_BTN_F2      = 4,
    QX_SP_BTN_F3      = 5,
    QX_SP_BTN_CANCEL  = 6,
    QX_SP_BTN_CLEAR   = 7,
    QX_SP_BTN_ENTER   = 8,
    QX_SP_BTN_STAR    = 9,
    QX_SP_BTN_HASH    = 10,
    QX_SP_BTN_QUERY   = 11
};

/* ---- registry ------------------------------------------------------------ */

M_API bool QX_dev_spectrum_pro_register(void);
M_API bool QX_dev_create_spectrum_pro(QX_dev_t *dev);
M_API const char *QX_dev_model_spectrum_pro(void);
M_API const char *QX_dev_manuf_spectrum_pro(void);
M_API uint32_t QX_dev_conns_spectrum_pro(void);
M_API const QX_hid_ids *QX_dev_hid_ids_spectrum_pro(void);
M_API int QX_dev_messaging_type_spectrum_pro(void);
M_API uint32_t QX_dev_generic_capabilities_spectrum_pro(void);

/* ---- private data and state ---------------------------------------------- */

M_API QX_spectrum_pro_data_t *QX_spectrum_pro_data_create(QX_dev_t *dev) M_MALLOC;
M_API void QX_spectrum_pro_data_destroy(QX_spectrum_pro_data_t *data);
M_API void QX_spectrum_pro_reinit_timers(QX_dev_t *dev, M_event_t *event);
M_API QX_spectrum_pro_data_t *QX_spectrum_pro_data(QX_dev_t *dev);
M_API void QX_spectrum_pro_clear_state(QX_dev_t *dev, bool all);
M_API uint32_t QX_spectrum_pro_capabilities(QX_dev_t *dev);
M_API bool QX_spectrum_pro_supports_enc_pin(QX_dev_t *dev);
/* The letters of approval (CSV); caller frees. */
M_API char *QX_spectrum_pro_get_loas(QX_dev_t *dev) M_MALLOC;

/* ---- requests and replies ------------------------------------------------ */

M_API M_state_machine_status_t QX_spectrum_pro_send_standard_request_ex(QX_dev_t *dev, uint64_t *next,
                                                                       const char *command, const char *body,
                                                                       uint64_t resends, uint64_t interval_ms,
                                                                       uint64_t timeout_ms);
M_API M_state_machine_status_t QX_spectrum_pro_send_standard_request(QX_dev_t *dev, uint64_t *next,
                                                                    const char *command, const char *body);
M_API M_state_machine_status_t QX_spectrum_pro_receive_empty_response(QX_dev_t *dev, uint64_t *next,
                                                                     unsigned char reply_cmd, uint32_t subcmd,
                                                                     const char *name, const uint16_t *naks,
                                                                     size_t num_naks, uint64_t wait_state);
M_API M_state_machine_status_t QX_spectrum_pro_receive_response_ignore_body(QX_dev_t *dev, uint64_t *next,
                                                                           unsigned char reply_cmd, uint32_t subcmd,
                                                                           const char *name, const uint16_t *naks,
                                                                           size_t num_naks, uint64_t wait_state,
                                                                           uint16_t *nak_code);
M_API bool QX_spectrum_pro_consume_header(M_parser_t *parser, unsigned char reply_cmd, uint32_t subcmd);
M_API bool QX_spectrum_pro_parse_field(M_parser_t *parser, M_parser_t *out);
M_API bool QX_spectrum_pro_consume_field(M_parser_t *parser);
/* 0 menu, 1 prompt with function key, 2 message, 3 language menu, 4 clear
 * screen, 5 malformed (DEVICE_ERROR recorded), 6 not an output message
 * (nothing consumed). */
M_API int QX_spectrum_pro_check_for_output_message(M_parser_t *parser, QX_dev_t *dev, const char *name,
                                                   M_list_u64_t *tags, M_list_str_t *texts);

M_API int QX_spectrum_pro_button_from_peek(M_parser_t *msg);
M_API bool QX_spectrum_pro_button_is_final(int code);
M_API const char *QX_spectrum_pro_button_to_string(int code);
/* Takes every pending message as a button press (final codes end function
 * key listening); the others are dropped. */
M_API void QX_spectrum_pro_drain_buttons(QX_dev_t *dev);

M_API size_t QX_spectrum_pro_display_trantype_amount(QX_dev_t *dev);
/* Word-wraps text into the display keys from line `first` (0-based) on, at
 * most 4 lines of 20 columns; false (nothing stored) when it does not fit
 * whole. *used gets the number of lines. */
M_API bool QX_spectrum_pro_set_display_lines(QX_dev_t *dev, size_t first, const char *text, size_t *used);
M_API void QX_spectrum_pro_clear_display_lines(QX_dev_t *dev, size_t from);

M_API const char *QX_spectrum_pro_prompt_to_string(size_t index);
M_API const char *QX_spectrum_pro_prompt_to_enchex(size_t index, int lang);

/* ---- flows --------------------------------------------------------------- */

M_API M_state_machine_t *QX_spectrum_pro_flow_open(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_open_reboot(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_start_session(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_end_session(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_reader_status(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_reboot(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_close(void) M_MALLOC;

M_API M_state_machine_t *QX_spectrum_pro_flow_swipe(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_swipe_inserted(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_insert_poll(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_remove_card(bool full) M_MALLOC;
/* Fills the display keys with the transaction line and the insert prompt;
 * false with INVALIDUSE recorded when they do not fit. */
M_API bool QX_spectrum_pro_set_insert_prompt(QX_dev_t *dev);

M_API M_state_machine_t *QX_spectrum_pro_flow_load(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_load_clear_capks(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_load_capks(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_load_clear_terminal(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_load_terminal(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_load_clear_aids(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_load_aids(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_load_set_loadid(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_emv_begin(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_emv_start(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_emv_continue(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_emv_complete(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_emv_cancel(void) M_MALLOC;
M_API M_state_machine_cleanup_t *QX_spectrum_pro_flow_emv_cancel_cleanup(void) M_MALLOC;

/* PIN-pad building blocks (sppro_flow/qx_sppro_blocks.cpp), prompts
 * (qx_sppro_prompts.cpp) and firmware update (qx_sppro_fwupdate.cpp). The
 * forms without _in_passthrough switch passthrough on and off around
 * themselves; the _in_passthrough forms expect it on. */
/* Inserts the passthrough-on flow as state `id` of m, with a cleanup that
 * switches passthrough off again under `cleanup_id`. Machines wrapped this
 * way are made with M_STATE_MACHINE_DONE_CLEANUP. */
M_API void QX_spectrum_pro_add_passthrough_subm(M_state_machine_t *m, uint64_t id, uint64_t cleanup_id);
M_API M_state_machine_t *QX_spectrum_pro_flow_single_beep_in_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_triple_beep_in_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_enable_beeper_in_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_disable_beeper_in_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_stop_listening_in_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_menu(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_update_fw(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_pinpad_update_fw(void) M_MALLOC;
/* Sends a SmartPIN L100 command (command bytes and data as hex, no length
 * field) through the passthrough; force_delay_ms starts the force-delay
 * timer when not 0. Answers NEXT. */
/* The I/O trace's redaction feed: the NGA feed (QX_idtech_trace_feed),
 * except that nothing the device sends while key 37 is set is shown. */
M_API void QX_spectrum_pro_trace_feed(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len,
                                      QX_trace_view_t *view);
M_API M_state_machine_status_t QX_spectrum_pro_send_pinpad_request(QX_dev_t *dev, const char *hex, uint64_t resends,
                                                                  uint64_t interval_ms, uint64_t timeout_ms,
                                                                  uint64_t force_delay_ms);
/* As QX_spectrum_pro_send_pinpad_request, with the whole payload as bytes
 * (a standard request carries its command and length in front): large
 * requests such as firmware blocks go out without a trip through hex. */
M_API M_state_machine_status_t QX_spectrum_pro_send_request_bytes(QX_dev_t *dev, const unsigned char *payload,
                                                                 size_t len, uint64_t resends, uint64_t interval_ms,
                                                                 uint64_t timeout_ms, uint64_t force_delay_ms);
/* Entry text of a cashback (kind 2) or tip (kind 1) menu, at most `width`
 * characters: the heading is shortened so that the value stays whole.
 * Caller frees; NULL for another kind. */
M_API char *QX_spectrum_pro_amount_entry(const char *heading, uint32_t kind, uint64_t value, size_t width) M_MALLOC;
/* Reader firmware checks (size and name), in the update's order: NULL when
 * the file may be sent, else the INVALIDUSE text. *target gets 0 K21, 1 MAX. */
M_API const char *QX_spectrum_pro_check_reader_fw(const char *name, size_t size, int *target);
/* PIN-pad firmware checks on the whole file: NULL when it may be sent, else
 * the INVALIDUSE text (formatted into err, errlen bytes). version gets the
 * version text when given (caller frees). */
M_API const char *QX_spectrum_pro_check_pinpad_fw(const unsigned char *data, size_t len, char *err, size_t errlen,
                                                  char **version);
M_API M_state_machine_t *QX_spectrum_pro_flow_enable_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_disable_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_message_display(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_message_display_in_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_message_clear(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_message_clear_in_passthrough(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_single_beep(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_triple_beep(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_enable_beeper(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_disable_beeper(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_fkey_press_delay(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_start_listening_fkey(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_stop_listening(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_pinpad_pair(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_pinpad_identity(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_pinpad_reboot(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_pin(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_input(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_cardclass(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_select_amount(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_confirm(void) M_MALLOC;
M_API M_state_machine_t *QX_spectrum_pro_flow_display(void) M_MALLOC;

#ifdef __cplusplus
}
#endif

#endif
