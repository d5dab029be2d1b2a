// Records behind the system-information reports: who last did what, the
// device-server connection failures and the networked devices' comings and
// goings (the reports themselves are declared in u_flows.hpp).
#ifndef ZORVANE_SRC_U_RECORDS_INT_HPP
#define ZORVANE_SRC_U_RECORDS_INT_HPP

#include "u_txn_int.hpp"

#include <zorvane/qx_ipserver.h>

#include <cstddef>
#include <cstdint>

// Most entries each history (and each access-record map) keeps.
constexpr size_t U_RECORDS_MAX = 10000;

void u_records_init();
void u_records_deinit();
// The access record of the transaction's user name or API key id.
void u_update_user_record(const u_txn_st *txn);
void u_add_conn_fail(const char *address, uint16_t port, const char *error, bool device_port);
void u_add_ipdevice_history(const char *address, uint16_t port, int32_t device_type, const char *serial,
                            bool connected);
size_t u_records_user_count();
// Device-server hooks that feed the histories: a failed connection (health
// checks left out), a device gone.
void u_records_ipserver_conn_failure(void *thunk, const char *address, uint16_t port, const char *error,
                                     const char *message);
void u_records_ipserver_disconnected(QX_ipclient_t *client, const char *address, uint16_t port, int32_t dev_type,
                                     const char *serial, const char *message);

#endif
