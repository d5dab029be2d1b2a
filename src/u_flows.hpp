// What the application core takes from the flows and from the parts of the
// core that come later (device registry, deny list, access records, receipt
// output, system reports). Each is one call; the implementation that links
// with the library provides it.
#ifndef ZORVANE_SRC_U_FLOWS_HPP
#define ZORVANE_SRC_U_FLOWS_HPP

#include "u_txn_int.hpp"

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

// Start-up routine of the periodic timers and upload scheduling (true), and
// its shut-down.
bool comm_init(M_event_t *loop);
void comm_deinit();

#endif
