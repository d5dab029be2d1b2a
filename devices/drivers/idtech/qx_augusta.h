/* ID TECH Augusta driver (device type 5, "idtech_augusta"): chip-and-swipe
 * readers on USB HID speaking NGA (Augusta, Augusta S, MiniSmart II).
 *
 * The driver keeps its device state in QX_augusta_data_t and each
 * operation's arguments and flow state in the handle's parameter store
 * under the keys below. Everything runs on the framework's event loop. */
#ifndef ZORVANE_DEVICES_DRIVERS_IDTECH_QX_AUGUSTA_H
#define ZORVANE_DEVICES_DRIVERS_IDTECH_QX_AUGUSTA_H

#include "devices/drivers/idtech/qx_idtech.h"

#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_AUGUSTA_MODEL_UNKNOWN 0
#define QX_AUGUSTA_MODEL_AUGUSTA 1
#define QX_AUGUSTA_MODEL_AUGUSTAS 2
/* QX_AUGUSTA_MODEL_MINISMART2 (4) comes from qx_idtech.h */

#define QX_AUGUSTA_CAPS 0x680005u
#define QX_AUGUSTA_CAPS_NO_MSR 0x680001u

/* How long after a transaction was given up before its result came (see
 * QX_owed_t) a result that carries nothing to tie it is taken to be
 * possibly that one's: the longest request time-out (the card wait of the
 * start, 150 s) and 30 s more. */
#define QX_AUGUSTA_OWED_MS 180000u

/* Location of the reader while it runs its bootloader. */
#define QX_AUGUSTA_BOOTLOADER_LOCATION "Bootloader0001"

typedef enum {
    QX_AUGUSTA_KEY_TRANTYPE      = 1,  /* unsigned */
    QX_AUGUSTA_KEY_EMV_ACTIVE    = 2,  /* bool: the reader holds an open transaction */
    QX_AUGUSTA_KEY_TLVS          = 3,  /* text: TLVs kept from the start result */
    QX_AUGUSTA_KEY_FW_OFFSET     = 4,  /* unsigned */
    QX_AUGUSTA_KEY_FW_BLOCK      = 5,  /* integer: -2, -1 header blocks, then 0.. */
    QX_AUGUSTA_KEY_FW_BLOCK_SIZE = 6,  /* unsigned */
    QX_AUGUSTA_KEY_FW_ADDRESS    = 7,  /* unsigned */
    QX_AUGUSTA_KEY_REMOVAL_RAN_OUT = 8, /* bool: a transaction clean-up's card-removal wait ended at its limit
                                          with the card in; the next remove-card operation waits no more */
    QX_AUGUSTA_KEY_ENC_TYPE      = 9,  /* text */
    QX_AUGUSTA_KEY_FALLBACK      = 10, /* bool */
    QX_AUGUSTA_KEY_TIMESTAMP     = 11, /* integer */
    QX_AUGUSTA_KEY_AMOUNT        = 12, /* unsigned */
    QX_AUGUSTA_KEY_IFACES        = 13, /* unsigned */
    QX_AUGUSTA_KEY_WAIT_MS       = 14, /* integer */
    QX_AUGUSTA_KEY_RID_IDX       = 15, /* unsigned */
    QX_AUGUSTA_KEY_CAPK_IDX      = 16, /* unsigned */
    QX_AUGUSTA_KEY_AID_IDX       = 17, /* unsigned */
    QX_AUGUSTA_KEY_COMPLETE_ICC  = 18, /* text */
    QX_AUGUSTA_KEY_NO_ONLINE     = 19, /* bool */
    QX_AUGUSTA_KEY_LED_DELAY_MS  = 20, /* unsigned */
    QX_AUGUSTA_KEY_REMOVE_BY     = 21, /* integer: loop-clock ms at which the card-removal wait ends */
    QX_AUGUSTA_KEY_CLEANUP_REMOVAL = 22, /* bool: this operation's card-removal wait is a transaction clean-up's */
    QX_AUGUSTA_KEY_TXN_TIE       = 23  /* text: what ties a result to this transaction (QX_idtech_tie_result) */
} QX_augusta_key_t;

typedef struct {
    QX_messaging_idtech_t *messenger;
    M_event_timer_t       *poll_timer;
    bool                   poll_armed; /* the poll timer runs for the card-status poll last sent */
    uint64_t               misses;
    int32_t                armed;
    int32_t                model;
    int32_t                update_in_progress;
    char                  *saved_location;
    char                  *fw_name;
    unsigned char         *fw_data;
    uint64_t               fw_len;
    /* What the handle had recorded before a tolerated card-status failure:
     * put back once a later poll succeeds. */
    int32_t                kept_result;
    char                  *kept_error;
    bool                   kept;
} QX_augusta_data_t;

/* ---- registry --------------------------------------------------------------- */

M_API bool QX_dev_augusta_register(void);
M_API bool QX_dev_create_augusta(QX_dev_t *dev);
M_API const char *QX_dev_model_augusta(void);
M_API const char *QX_dev_manuf_augusta(void);
M_API uint32_t QX_dev_conns_augusta(void);
M_API int QX_dev_messaging_type_augusta(void);
M_API uint32_t QX_dev_generic_capabilities_augusta(void);
M_API const QX_hid_ids *QX_dev_hid_ids_augusta(void);

/* ---- driver state ------------------------------------------------------------ */

M_API QX_augusta_data_t *QX_augusta_data(QX_dev_t *dev);
M_API void QX_augusta_clear_state(QX_dev_t *dev, bool full);
M_API void QX_augusta_reinit_timers(QX_dev_t *dev, M_event_t *event);
M_API const char *QX_augusta_get_loas(void);
M_API bool QX_augusta_emv_active(QX_dev_t *dev);

/* The poll timer: started as a delay; a flow waits while it runs. */
M_API void QX_augusta_poll_start(QX_dev_t *dev, uint64_t ms);
M_API bool QX_augusta_poll_running(QX_dev_t *dev);
M_API void QX_augusta_poll_stop(QX_dev_t *dev);

/* ---- request and answer routines of the flows --------------------------------
 * State results: 1 next, 4 error, 5 wait (M_state_machine_status_t). */

/* 3 resends every 500 ms, operation time-out 2000 ms. */
M_API M_state_machine_status_t QX_augusta_send_standard_request(QX_dev_t *dev, uint64_t *next, const char *hex);
/* Own resend settings; timeout_ms 0 leaves the operation time-out alone. */
M_API M_state_machine_status_t QX_augusta_send_request(QX_dev_t *dev, const char *hex, uint64_t resends,
                                                       uint64_t interval_ms, uint64_t timeout_ms);
M_API M_state_machine_status_t QX_augusta_receive_empty_response(QX_dev_t *dev, uint64_t *next, const char *name,
                                                                 const uint16_t *ok_codes, size_t num_ok,
                                                                 uint64_t own_id);
/* The same, handing the answer (after the ACK byte) and the NAK code met
 * (0 for an ACK) to the caller when the result is 1; the caller destroys
 * *answer. */
M_API M_state_machine_status_t QX_augusta_receive_answer(QX_dev_t *dev, uint64_t *next, const char *name,
                                                         const uint16_t *ok_codes, size_t num_ok, uint64_t own_id,
                                                         M_parser_t **answer, uint16_t *code);
/* Card-status reply ("724624"): *poll_again tells whether the awaited
 * state (seated for insertion, out for removal) is not there yet. */
M_API M_state_machine_status_t QX_augusta_receive_card_status(QX_dev_t *dev, uint64_t *next, bool *poll_again,
                                                              bool insertion, uint64_t own_id);
/* Pre hook: nested LED machines run on the Augusta and Augusta S only. */
M_API bool QX_augusta_run_augusta_pre(void *data, M_state_machine_status_t *status, uint64_t *next);
/* 6 not a display message (nothing consumed); 4 clear screen (lists
 * emptied); 0-3 the display kind read; 5 failure (recorded). */
M_API int QX_augusta_check_for_output_message(M_parser_t *answer, QX_dev_t *dev, const char *name, M_list_u64_t *tags,
                                              M_list_str_t *texts);
M_API bool QX_augusta_is_output_message(M_parser_t *answer);

/* ---- machines ---------------------------------------------------------------- */

M_API M_state_machine_t *QX_augusta_flow_open(void);
M_API M_state_machine_t *QX_augusta_flow_open_after_reboot(void);
M_API M_state_machine_t *QX_augusta_flow_reboot(void);
M_API M_state_machine_t *QX_augusta_flow_set_datetime(void);
M_API M_state_machine_t *QX_augusta_flow_mag_swipe(void);
M_API M_state_machine_t *QX_augusta_flow_led_off(bool delay);
M_API M_state_machine_t *QX_augusta_flow_led_blink(void);
M_API M_state_machine_t *QX_augusta_flow_led_on(void);
M_API M_state_machine_t *QX_augusta_flow_msr_led_control(bool take);
M_API M_state_machine_t *QX_augusta_flow_emv_load(void);
M_API M_state_machine_t *QX_augusta_flow_emv_begin(void);
M_API M_state_machine_t *QX_augusta_flow_emv_start(void);
M_API M_state_machine_t *QX_augusta_flow_emv_continue(void);
M_API M_state_machine_t *QX_augusta_flow_emv_complete(void);
M_API M_state_machine_t *QX_augusta_flow_emv_cancel(void);
M_API M_state_machine_t *QX_augusta_flow_remove_card(void);
M_API M_state_machine_t *QX_augusta_flow_fw_start(void);
M_API M_state_machine_t *QX_augusta_flow_fw_verify_bootloader(void);
M_API M_state_machine_t *QX_augusta_flow_fw_update(void);

/* Firmware file check (before anything is sent): true when the file is
 * good, else false with the failure text in err. *version gets the version
 * text (caller frees) when asked and the file is good. */
M_API bool QX_augusta_fw_check_file(const unsigned char *data, size_t len, char **version, char *err, size_t errlen);
/* Bootloader status answer (after the ACK): true with the block size and
 * version text (caller frees), else false with the failure text in err. */
M_API bool QX_augusta_fw_check_status(const unsigned char *data, size_t len, uint32_t *block_size, char **version,
                                      char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
