// The device registry and the asynchronous device calls of the flows.
#ifndef ZORVANE_SRC_U_DEVICES_INT_HPP
#define ZORVANE_SRC_U_DEVICES_INT_HPP

#include "src/u_txn_int.hpp"

#include <zorvane/qx_dev.h>

void        u_devices_init();
void        u_devices_deinit();
// The System ID (borrowed), or NULL when the platform gives no identifier.
const char *u_get_gui_id();

// "u_device" and "u_devicetype" of the request: false with the transaction's
// result set when they are unusable; true with nothing set when neither is
// given. device_uid is new text (M_free).
bool  u_get_deivce_params(u_txn_st *txn, int *device_type, char **path, uint32_t *conn, char **device_uid);
char *u_get_device_uid(uint32_t conn, const char *path, int device_type);
QX_dev_t *u_device_create(uint32_t conn, int device_type, const char *path);

// Registry, keyed by device id text.
bool        u_devices_inuse_mark(const char *device_uid, const char *u_id, bool quiet);
void        u_devices_inuse_unmark(const char *device_uid);
QX_dev_t   *u_devices_get_device(const u_txn_st *txn);
void        u_devices_set_device(const u_txn_st *txn, QX_dev_t *dev);
// The holder's u_id, copied into buf ("" when free); false when free.
bool        u_devices_get_tran_uid(const char *device_uid, char *buf, size_t buf_len);
void        u_devices_update_reap_time(const char *device_uid);
void        u_devices_clear_reap_time(const char *device_uid);
uint64_t    u_devices_get_reap_time(const char *device_uid);
// Entries in the registry (for checks of its growth).
size_t      u_devices_count();

// The GUI claim under the System ID.
bool u_devices_inuse_mark_gui(u_txn_st *txn);
void u_devices_inuse_unmark_gui();
void u_devices_gui_canceled(int reason, void *txn);
void u_devices_wait_for_gui(void *txn);

// The asynchronous device call.
void                     u_devices_event_done(QX_result_t result, M_hash_dict_t *dict, void *txn);
M_state_machine_status_t u_devices_wait_for_device(u_txn_st *txn);
int                      u_devices_get_res(u_txn_st *txn, M_hash_dict_t **dict);
const char              *u_devices_error(const M_hash_dict_t *dict, int result);
void                     u_devices_update_status(int status, void *txn);
void                     u_devices_external_select(const char *text, void *txn);
bool                     u_devices_is_buffer_logging();

// The transaction in the device framework's terms.
uint32_t    u_get_trantype(const u_txn_st *txn);
int         u_get_inputtype(const u_txn_st *txn);
char       *u_caps_to_str(uint32_t caps);

// Per-transaction device log file (when logging/device has "file").
void        u_devices_enable_logging(u_txn_st *txn);
// Directory of the device logs (borrowed), or NULL when file logging is off.
const char *u_devices_log_dir();

// List reports (CSV with a header row; M_free).
char *u_blelist();
// Devices connected in over the device servers.
char *u_ipclientlist();

#endif
