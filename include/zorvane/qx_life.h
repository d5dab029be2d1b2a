/* Device framework: the device-type registry, making, opening, closing and
 * destroying a handle, and the public device operations.
 *
 * Each driver family registers one descriptor per device type (1 to 15);
 * a type without a descriptor is unknown: QX_create answers NULL,
 * QX_supported_conns 0 and the enumerations "Unknown". */
#ifndef ZORVANE_QX_LIFE_H
#define ZORVANE_QX_LIFE_H

#include <zorvane/qx_dev.h>

M_BEGIN_IMPORTS

/* USB HID ids of a driver: entries ended by one with vendor id 0. */
typedef struct {
    uint16_t        vendor_id;
    const uint16_t *product_ids;
    size_t          num_product_ids;
} QX_hid_ids;

/* NULL-terminated lists of strings. */
typedef const char *const *QX_service_uuids;
typedef const char *const *QX_mfi_protocols;

/* What a driver family answers for one device type. Every member may be
 * NULL except create. */
typedef struct {
    bool (*create)(QX_dev_t *dev);
    int (*messaging_type)(void);
    uint32_t (*conns)(void);
    const char *(*model)(void);
    const char *(*manuf)(void);
    uint32_t (*generic_capabilities)(void);
    const QX_hid_ids *(*hid_ids)(void);
    QX_service_uuids (*bluetooth_uuids)(void);
    QX_service_uuids (*ble_uuids)(void);
    QX_mfi_protocols (*mfi_protocols)(void);
} QX_dev_type_desc_t;

#define QX_DEV_TYPE_MAX 15

/* Registers (or with NULL removes) the descriptor of a device type 1 to 15;
 * the descriptor is copied. False for a type out of range or a descriptor
 * without create. */
M_API bool QX_dev_register_type(int dev_type, const QX_dev_type_desc_t *desc);
/* The registered descriptor, or NULL. */
M_API const QX_dev_type_desc_t *QX_dev_type_desc(int dev_type);

/* Trust for device TLS connections: a CA file and/or directory (NULL or
 * empty: the platform's default trust) and the verification level
 * (M_TLS_VERIFY_CERT_ONLY, _CERT_FUZZY or _FULL; full by default).
 * Verification cannot be switched off: level M_TLS_VERIFY_NONE is refused. */
M_API bool QX_dev_tls_set_trust(const char *ca_file, const char *ca_dir, int verify_level);

/* ---- life of a handle ----------------------------------------------------- */

M_API QX_dev_t *QX_create(uint32_t conn_type, int dev_type, const char *location, const QX_load_t *load,
                          int32_t serial_flags);
M_API uint32_t QX_supported_conns(int dev_type);
M_API QX_result_t QX_open(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk, char *error, size_t error_size);
M_API QX_result_t QX_open_int(QX_dev_t *dev, M_event_t *event, QX_dev_done_cb cb, void *thunk, char *error,
                              size_t error_size);
/* Builds the handle's connection and adds it to the loop; false with the
 * reason in error. */
M_API bool QX_dev_open_conn(QX_dev_t *dev, M_event_t *event, char *error, size_t error_size);
/* True when the close goes on and cb will be called once; false when there
 * was nothing to wait for (cb is never called). Operations still pending
 * end first with CANCEL and "error" "closing". */
M_API bool QX_close(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
/* Without cb the handle is freed (on its loop, after any work in hand) and
 * true is returned. With cb: true when a close goes on (cb gets SUCCESS, then
 * the handle is freed); false when the device was not open (freed, cb never
 * called). */
M_API bool QX_destroy(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);

/* ---- public operations ------------------------------------------------------ */

M_API QX_result_t QX_dev_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces,
                                       QX_dev_done_cb cb, QX_dev_status_cb status_cb,
                                       QX_dev_extselect_cb extselect_cb, void *thunk);
M_API QX_result_t QX_dev_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick_remove,
                                       uint32_t ifaces, int64_t timeout_ms, QX_dev_done_cb cb,
                                       QX_dev_status_cb status_cb, QX_dev_extselect_cb extselect_cb, void *thunk);
M_API QX_result_t QX_dev_payment_start_cancel(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_payment_continue(QX_dev_t *dev, uint64_t amount, bool is_debit, QX_dev_done_cb cb,
                                          QX_dev_status_cb status_cb, QX_dev_extselect_cb extselect_cb, void *thunk);
M_API QX_result_t QX_dev_payment_complete(QX_dev_t *dev, const char *icc, QX_dev_done_cb cb,
                                          QX_dev_status_cb status_cb, void *thunk);
M_API QX_result_t QX_dev_nonfinancial_swipe(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_keyed(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t verify,
                               QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_pin(QX_dev_t *dev, const char *account, uint32_t pin_type, QX_dev_done_cb cb,
                             void *thunk);
M_API QX_result_t QX_dev_signature(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_input(QX_dev_t *dev, uint32_t input_type, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_cardclass(QX_dev_t *dev, uint32_t classes, QX_dev_done_cb cb, void *thunk);
/* kind 1 tip, 2 cash back. */
M_API QX_result_t QX_dev_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t trantype, uint64_t amount,
                                       QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_select_from_list(QX_dev_t *dev, const char *title, const M_list_str_t *items,
                                          QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_confirm(QX_dev_t *dev, const char *message, const char *long_message, uint32_t trantype,
                                 uint64_t amount, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_confirm_msg(QX_dev_t *dev, uint64_t message_id, uint32_t trantype, uint64_t amount,
                                     QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_load_e2e_keys(QX_dev_t *dev, const char *package, bool reload, QX_dev_done_cb cb,
                                       void *thunk);
M_API QX_result_t QX_dev_load_ms_keys(QX_dev_t *dev, const char *pin_key, const char *mac_key,
                                      const char *data_key, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_macgen(QX_dev_t *dev, const char *key, const char *macdata, bool enhanced,
                                QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_macverify(QX_dev_t *dev, const char *key, const char *macdata, const char *mac,
                                   QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_display_string(QX_dev_t *dev, const char *text, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_display_message(QX_dev_t *dev, uint64_t message_id, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_display_approval(QX_dev_t *dev, uint32_t cardtype, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_upload_file(QX_dev_t *dev, const char *path, const char *dev_filename, QX_dev_done_cb cb,
                                     void *thunk);
M_API QX_result_t QX_dev_upload_file_data(QX_dev_t *dev, const unsigned char *data, size_t len,
                                          const char *dev_filename, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_print(QX_dev_t *dev, const unsigned char *data, size_t len, QX_dev_done_cb cb,
                               void *thunk);
M_API QX_result_t QX_dev_info(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_condition(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_loas(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_set_datetime(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_get_loadidentifier(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_load(QX_dev_t *dev, bool full, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_get_credentials(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_remove_card(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_reset_state(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_read_barcode(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_cashdrawer_open(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_heartbeat(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_capabilities(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_needs_reboot(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_set_language(QX_dev_t *dev, int lang, bool transaction_only, QX_dev_done_cb cb,
                                      void *thunk);
M_API QX_result_t QX_dev_delay(QX_dev_t *dev, uint64_t ms, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_update_pole(QX_dev_t *dev, const char *text, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_update_extselect(QX_dev_t *dev, const char *answer, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_set_ld(QX_dev_t *dev, const QX_load_t *load, bool merge, QX_dev_done_cb cb, void *thunk);
/* The callback gets the handle's configuration (QX_load_t *) in place of
 * the dictionary. */
M_API QX_result_t QX_dev_get_ld(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_dev_get_ld_direct(QX_dev_t *dev, const QX_load_t **load);
/* Queues the loop half of an operation without arguments. */
M_API QX_result_t QX_dev_op_sart_cb_generic(QX_dev_t *dev, QX_dev_done_cb cb, QX_op_start_handler handler,
                                            void *thunk);

M_END_IMPORTS

#endif
