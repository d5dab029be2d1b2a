// Payment-server link of the application: the port and the two connections
// (live transactions and stored-transaction uploads) with their locks, the
// server's id in the database, the TLS settings of the link, the global BIN
// ranges and the helpers that classify payment actions and server answers.
#ifndef ZORVANE_SRC_COMM_PELLORN_INT_HPP
#define ZORVANE_SRC_COMM_PELLORN_INT_HPP

#include <quarnix/base/m_state_machine.h>
#include <quarnix/sql.h>
#include <quarnix/thread/m_thread.h>
#include <zorvane/card.h>
#include <zorvane/pellorn.h>

#include <cstddef>
#include <cstdint>

struct u_txn_st;

namespace zorvane::comm {

// Lock of the live payment-server connection (created on first use).
M_thread_mutex_t *pellorn_conn_mutex();
// Lock of the upload connection (created on first use).
M_thread_mutex_t *pellorn_stored_conn_mutex();

// Port of the payment server; 0 until set.
void     pellorn_port_set(uint16_t port);
uint16_t pellorn_port_get();

// Certificate verification level of the last set-up (0 none .. 3 full).
int pellorn_cert_validate();
// CA directory loaded into every new connection; NULL for none. Tests may
// point it elsewhere (the text is copied; NULL clears it).
const char *pellorn_cert_cadir();
void        pellorn_cert_cadir_set(const char *dir);

// Source of new server ids (tests); NULL restores the SQL layer's
// time-and-random id.
void pellorn_id_source_set(int32_t (*source)(M_sql_connpool_t *pool));

// I/O object of the live or the upload connection (NULL when none).
M_io_t *pellorn_conn_io(bool stored);

} // namespace zorvane::comm

// The shared live connection and the upload connection; read and written
// under their locks (zorvane::comm::pellorn_conn_mutex and
// zorvane::comm::pellorn_stored_conn_mutex).
extern QW_conn_t *pellorn_conn;
extern QW_conn_t *pellorn_stored_conn;

// Database id of the configured payment-server host (a signed 16-bit
// number); 0 while unknown.
extern int32_t db_pellornid;

// Global BIN ranges of the flows and their read/write lock.
extern QZ_binranges      *global_binrange;
extern M_thread_rwlock_t *global_binrange_lock;

// payment_server/ssl_cert_validate as a level: "validate" and "cert" 1,
// "fuzzy" 2, "none" 0, anything else (unset included) 3.
int read_cert_verification_level();

// Start-up after the database: verification level, CA directory, the
// server's id (false with "Failed to pull Payment Server identifier" when
// none), the locks.
bool comm_pellorn_init(char *err, size_t err_len);

// Database step (an SQL transaction's unit of work; txn: the u_txn_st or
// NULL): finds or makes the `pellorn` row of payment_server/host and sets
// db_pellornid.
M_sql_error_code comm_pellorn_update_id(M_sql_trans_t *sql, void *txn, char *err, size_t err_len);

// A new connection to the payment server, connecting, on the library's
// event loop; NULL with the reason in err. stored: the upload connection.
QW_conn_t *comm_pellorn_setup_conn(QW_conn_event_cb_t event_callback, bool stored, char *err, size_t err_len);

// I/O creation hook of both connections (thunk: the stored flag).
void conn_iocreate_cb(QW_conn_t *conn, M_io_t *io, void *stored_flag);

// Drops both connections (each under its own lock).
void comm_pellorn_disconnect();
// Drops everything this module holds.
void comm_pellorn_deinit();
// Drops the global BIN ranges; the next request that needs them loads them.
void comm_pellorn_binranges_drop();

/* ---- classification of actions and answers ------------------------------------ */

// u_code of an answer: 1 declined, 2 authorized, 3 outcome open (time-out,
// connection failure, or no answer at all).
int32_t u_pellorn_get_u_code(const u_txn_st *txn);
// Result number of the transaction's server result class.
int  u_pellorn_get_pellorn_error_type(const u_txn_st *txn);
bool u_pellorn_emvcomplete_trantype(const u_txn_st *txn);
bool u_pellorn_could_mac_trantype(const u_txn_st *txn);
bool u_pellorn_allow_connfail(const u_txn_st *txn);
void u_pellorn_command_write_error(u_txn_st *txn, const char *command_name);
// NEXT, or ERROR_STATE with the result set.
M_state_machine_status_t u_pellorn_command_prepare_db_req_kvs(u_txn_st *txn, const char *command_name);
M_state_machine_status_t u_pellorn_command_prepare_db_req_csv(u_txn_st *txn, const char *command_name);

#endif
