// What the application core takes from the flows and from the parts of the
// core that come later (device registry, deny list, access records, receipt
// output, system reports). Each is one call; the implementation that links
// with the library provides it.
#ifndef ZORVANE_SRC_U_FLOWS_HPP
#define ZORVANE_SRC_U_FLOWS_HPP

#include "u_txn_int.hpp"

#include <quarnix/sql.h>
#include <zorvane/card.h>
#include <zorvane/pellorn.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_names.h>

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
    X(update_txn_cancel) X(update_txn_external_select) X(update_txn_transfer_state)                           \
    X(read_terminfo) X(record_device_open) X(device_set_datetime) X(device_close) X(device_destroy)             \
    X(verify_device_load) X(device_loadtype_needed) X(device_loas_loadid) X(device_forget_load) X(device_set_ld) \
    X(txndone) X(reset_device) X(pellorn)

#define U_FLOW_DECLARE(name) M_state_machine_t *u_create_state_machine_##name();
U_FLOW_CONSTRUCTORS(U_FLOW_DECLARE)
#undef U_FLOW_DECLARE

// The two halves of "Process device loading data" (device_set_ld): pulling
// the loading data into the database and handing it to the device.
M_state_machine_t *u_create_state_machine_device_set_ld_pull();
M_state_machine_t *u_create_state_machine_device_set_ld_load();

// "Passthrough - Standin": the standin fall-back of a passthrough.
M_state_machine_t *u_create_state_machine_store_tran_passthrough();

// Machines of other flows that the payment flows nest (each a new machine
// the caller owns; cleanup_reversal is a cleanup machine).
#define U_FLOW_NESTED(X)                                                                                         \
    X(tip) X(cashback) X(confirmamount) X(confirmfood) X(confirmretry) X(pin) X(seccode) X(zip_device) X(macgen) \
    X(loadkeys) X(loadkeys_mini) X(macverify) X(emvcomplete) X(signature) X(reversal) X(standin_decision)        \
    X(store_tab_open) X(store_tran) X(cleanup_reversal) X(tip_standalone)

#define U_FLOW_DECLARE(name) M_state_machine_t *u_create_state_machine_##name();
U_FLOW_NESTED(U_FLOW_DECLARE)
#undef U_FLOW_DECLARE

// After an undo that was due (a failure after the approval, a cancel):
// while the server still holds the approval, the answer is that approval
// (code AUTH) with the failure's error code and a verbiage saying the
// reversal was not confirmed.
void u_reversal_unconfirmed(u_txn_st *txn);

// Status and external-selection callbacks of the payment operations (thunk:
// the transaction); the device's reap time set to 900 s ahead.
void u_devices_update_status(int status, void *thunk);
void u_devices_external_select(const char *request, void *thunk);
void u_devices_update_reap_time(const char *device_uid);
// Queues an upload of stored transactions on the loop.
void u_start_queued_upload_timer();
// Starts an upload run on the loop (event-loop callback; runs only for a
// task or timer event) unless one runs or a configuration change is
// pending; whether a run is in progress.
void sm_store_tran_upload_starter(M_event_t *loop, M_event_type_t type, M_io_t *io, void *arg);
// Counts an upload a request asks for (a "send", a queued deny-list sale)
// and returns the starter's argument for it: u_store_tran_upload_wait then
// waits for the run that start gets.
void *u_store_tran_upload_asked();
bool u_store_tran_upload_running();
// Waits up to timeout_ms until no upload runs, counting as running one that
// a request answered before the call has asked for and the starter
// has not yet dealt with. True when none runs at the end; *answered (may be
// NULL): stored transactions the payment server has answered for good since
// start-up.
bool u_store_tran_upload_wait(uint64_t timeout_ms, uint64_t *answered);
// DB work of the card type: the merchant's gift BIN ranges and the card
// parameters of the device's load into user_data ("gift_binrange",
// "cardparams"), where u_txn_get_merchant_bins finds them.
bool load_bins(u_txn_st *txn);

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
// Whether the caller's connection may send an administrative request
// without more (master: the master-command allow list); function calls may.
bool u_bl_request_allowed(const u_txn_st *txn, bool master);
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

// Device results for the flows: the done callback of every device
// operation (thunk: the transaction) stores code and a copy of the
// dictionary under the transaction and result locks and queues the runner;
// the shared wait state (WAIT until a result is stored; with a pending
// cancel the result is dropped and the current machine reset for cancel);
// the stored result handed out (the caller destroys *dict; NULL destroys it)
// and cleared; the error text of a result ("error" or the code's name).
void                     u_devices_event_done(QX_result_t result, M_hash_dict_t *dict, void *thunk);
M_state_machine_status_t u_devices_wait_for_device(u_txn_st *txn);
int                      u_devices_get_res(u_txn_st *txn, M_hash_dict_t **dict);
const char              *u_devices_error(const M_hash_dict_t *dict, int result);

// Payment-server link: the shared live connection (under
// zorvane::comm::pellorn_conn_mutex()), its set-up, the answer classes and
// the helpers that put an answer into db_request.
extern QW_conn_t        *pellorn_conn;
extern int32_t           db_pellornid;
QW_conn_t               *comm_pellorn_setup_conn(QW_conn_event_cb_t cb, bool stored, char *err, size_t err_len);
M_sql_error_code         comm_pellorn_update_id(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);
void                     comm_pellorn_disconnect();
int                      u_pellorn_get_pellorn_error_type(const u_txn_st *txn);
int32_t                  u_pellorn_get_u_code(const u_txn_st *txn);
bool                     u_pellorn_allow_connfail(const u_txn_st *txn);
void                     u_pellorn_command_write_error(u_txn_st *txn, const char *command);
M_state_machine_status_t u_pellorn_command_prepare_db_req_csv(u_txn_st *txn, const char *command);
M_state_machine_status_t u_pellorn_command_prepare_db_req_kvs(u_txn_st *txn, const char *command);
// The request can no longer be prepared for standin.
void                     u_txn_set_standin_initalize_failure(u_txn_st *txn);

// Device registry: the device named by the request, the claim of a device
// (or of the GUI) for one u_id, the handle kept per device id, the terminal
// key (serial number and device type) and the per-request device log.
bool        u_get_deivce_params(u_txn_st *txn, int *device_type, char **path, uint32_t *conn, char **device_uid);
QX_dev_t   *u_device_create(uint32_t conn, int device_type, const char *path);
bool        u_devices_inuse_mark(const char *device_uid, const char *u_id, bool quiet);
void        u_devices_inuse_unmark(const char *device_uid);
// The holder's u_id, copied into buf ("" when free); false when free.
bool        u_devices_get_tran_uid(const char *device_uid, char *buf, size_t buf_len);
QX_dev_t   *u_devices_get_device(const u_txn_st *txn);
void        u_devices_set_device(const u_txn_st *txn, QX_dev_t *device);
void        u_devices_set_device_sid(u_txn_st *txn, const char *serial);
bool        u_devices_inuse_mark_gui(u_txn_st *txn);
void        u_devices_enable_logging(u_txn_st *txn);

// GUI hooks of the host's own screen (the no-op back end answers 0 features).
uint32_t u_gui_features();
void     u_gui_reset();
void     u_gui_show();
void     u_gui_show_status();

// Build time stamp (seconds since the epoch).
int64_t u_build_ts();

// Merchant permissions for the request: false with the message filled when
// one is missing.
bool u_merchinfo_verifyperms(const u_txn_st *txn, char *msg, size_t msg_len);

// Terminal and load identifier of the caller into db_result (user_data):
// "loaded_loadid", "loas", "loas_hash", "last_userid", "loadid",
// "load_config", "dev_loadid".
M_sql_error_code loadid_info_pull(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

// Version text of the library.
const char *u_version_text();

// Start-up routine of the periodic timers and upload scheduling (true), and
// its shut-down.
bool comm_init(M_event_t *loop);
void comm_deinit();

#endif
