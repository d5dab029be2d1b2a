// What the application core takes from the flows and from the parts of the
// core that come later (device registry, deny list, access records, receipt
// output, system reports). Each is one call; the implementation that links
// with the library provides it.
#ifndef ZORVANE_SRC_U_FLOWS_HPP
#define ZORVANE_SRC_U_FLOWS_HPP

#include "u_txn_int.hpp"

#include <zorvane/card.h>
#include <zorvane/qx_dev.h>

// Flow constructors: each returns a new machine the caller owns.
#define U_FLOW_CONSTRUCTORS(X)                                                                                   \
    X(ble_scan) X(canceled) X(chkpwd) X(merchinfo) X(stored_keys_pull) X(binranges) X(db_query) X(map_ttid)     \
    X(verify_device) X(verify_gui) X(device_done) X(device_load) X(device_info) X(device_condition)             \
    X(device_upload) X(device_print) X(device_reboot) X(reqsignature) X(reqconfirm) X(reqinput) X(barcode_read) \
    X(cashdrawer_open) X(ipclientlist) X(expire_merch_info) X(modify_config) X(ping) X(shutdown)                \
    X(store_tab_close_force) X(store_tran_send) X(store_tran_update) X(store_tran_void) X(store_tran_list)      \
    X(store_tran_totals) X(store_tran_send_maybe) X(store_tran_response_get) X(store_tran_response_list)        \
    X(store_tran_response_del) X(store_tran_activity) X(txn) X(txn_gui) X(txn_tab_close) X(cardrequest)         \
    X(passthrough) X(passthroughmac) X(txn_standalone) X(update_txn_pole) X(update_txn_status)                  \
    X(update_txn_cancel) X(update_txn_external_select) X(update_txn_transfer_state)

#define U_FLOW_DECLARE(name) M_state_machine_t *u_create_state_machine_##name();
U_FLOW_CONSTRUCTORS(U_FLOW_DECLARE)
#undef U_FLOW_DECLARE

// Machines of other flows that the payment flows nest (each a new machine
// the caller owns).
#define U_FLOW_NESTED(X)                                                                                         \
    X(pellorn) X(cleanup_pellorn) X(tip) X(cashback) X(confirmamount) X(confirmfood) X(confirmretry) X(pin)      \
    X(seccode) X(zip_device) X(macgen) X(loadkeys) X(loadkeys_mini) X(macverify) X(emvcomplete) X(signature)      \
    X(reversal) X(standin_decision) X(store_tab_open) X(store_tran) X(cleanup_reversal)

#define U_FLOW_DECLARE(name) M_state_machine_t *u_create_state_machine_##name();
U_FLOW_NESTED(U_FLOW_DECLARE)
#undef U_FLOW_DECLARE

// Device results of flow steps. The done callback of every device operation
// stores the result for the transaction (thunk) and queues its runner; the
// wait state returns WAIT until one is stored; get_res hands it over (the
// caller destroys the dictionary); error is the dictionary's "error" or the
// result's name. The status callback of payment operations.
void                     u_devices_event_done(QX_result_t result, M_hash_dict_t *dict, void *thunk);
M_state_machine_status_t u_devices_wait_for_device(void *data, uint64_t *next);
QX_result_t              u_devices_get_res(u_txn_st *txn, M_hash_dict_t **dict);
const char              *u_devices_error(QX_result_t result, const M_hash_dict_t *dict);
void                     u_devices_update_status(int status, void *thunk);
void                     u_devices_external_select(const char *request, void *thunk);
// Device reap time: now plus seconds.
void                     u_devices_update_reap_time(u_txn_st *txn, uint64_t seconds);

// Payment-server answer helpers: whether a connection failure may be
// tolerated (standin enabled, or a card request); u_code of the answer;
// result number of an answer class.
bool u_pellorn_allow_connfail(const u_txn_st *txn);
int  u_pellorn_get_u_code(const u_txn_st *txn);
int  u_pellorn_get_pellorn_error_type(int server_class);
// Queues an upload of stored transactions on the loop.
void u_start_queued_upload_timer();
// Merchant BIN tables of the transaction (from the DB result of load_bins);
// NULL with the reason in error. The caller destroys the tables.
QZ_binranges *u_txn_get_merchant_bins(u_txn_st *txn, char *error, size_t error_len);
// The process-wide BIN tables (read under u_binrange_read_lock).
QZ_binranges *u_binrange_global();
void          u_binrange_read_lock();
void          u_binrange_read_unlock();
// DB work that loads the merchant's BIN data for the card type.
bool          u_db_load_bins(u_txn_st *txn);
// Standin and tab rules of the card.
void          u_validate_standin_tab(u_txn_st *txn);
// The customer's result text.
char         *u_txn_gen_done_message(const u_txn_st *txn);

u_merchinfo_t *u_merchinfo_create();
void           u_merchinfo_destroy(u_merchinfo_t *mi);

// Device registry: releases this transaction's claim on its device and clears
// the device's reap time; the reap time (monotonic ms, 0 none); a cancel of
// the device's running operation (QX_cancel semantics: a SUCCESS (0) return
// means the cancel was handed to the loop); whether device buffer logging is
// on; hides and releases the GUI.
void     u_devices_release(u_txn_st *txn);
uint64_t u_devices_get_reap_time(const u_txn_st *txn);
void     u_devices_clear_reap_time(u_txn_st *txn);
int      u_devices_cancel(u_txn_st *txn, void (*cb)(int result, M_hash_dict_t *dict, void *thunk));
bool     u_devices_buffer_logging(const u_txn_st *txn);
void     u_gui_release(u_txn_st *txn);

// Deny list: an event for the caller's connection (7 restricted failure,
// 8 validation failure; nothing for function calls); a device failure.
void u_bl_record_event(const u_txn_st *txn, int event);
void u_bl_device_failure(const u_txn_st *txn, bool open_failure);
// Activity record of the caller.
void u_sysinfo_access_update(const u_txn_st *txn);

// Receipt fields and rendered receipts of the response.
void u_txn_update_rcpt_data(u_txn_st *txn);
void u_txn_add_receipt_data(u_txn_st *txn);
void u_txn_update_rcpt_output(u_txn_st *txn);

// Reports answered directly: CSV text (free with M_free) or NULL for none.
char          *u_hidlist();
char          *u_seriallist();
char          *u_btlist();
char          *u_blesrvlist();
char          *u_mfilist();
char          *u_devicetypes();
char          *u_sysinfo_access();
char          *u_bl_banned_report();
char          *u_bl_banned_history_report();
char          *u_sysinfo_connection_fails();
char          *u_sysinfo_ipdev_history();
M_hash_dict_t *u_sysinfo_stats();

// Version text of the library.
const char *u_version_text();

#endif
