/* Logging of the application: one logger with up to four outputs (syslog,
 * syslog over TCP, a rotating file, the console) set up from the logging
 * settings, fifteen tags, a per-line prefix naming what the line is about,
 * masked one-line dumps of request and response dictionaries and a hex
 * trace of payment-server traffic.
 *
 * Nothing is logged before the first u_logging_init; logging calls never
 * fail towards the caller and may come from any thread. */
#ifndef ZORVANE_U_LOGGING_H
#define ZORVANE_U_LOGGING_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_time.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_buffer.h>
#include <zorvane/qx_ipserver.h>

M_BEGIN_IMPORTS

/* Tags (one bit each). */
typedef enum {
    U_LOG_CRIT        = 1,
    U_LOG_ERROR       = 2,
    U_LOG_WARN        = 4,
    U_LOG_INFO        = 8,
    U_LOG_CONN        = 16,
    U_LOG_TRAN_DETAIL = 32,
    U_LOG_PEL_DETAIL  = 64,
    U_LOG_FLOW        = 128,
    U_LOG_SQL         = 256,
    U_LOG_TRAN_IO     = 512,
    U_LOG_PEL_IO      = 1024,
    U_LOG_DEBUG       = 2048,
    U_LOG_SM_RUNNER   = 4096,
    U_LOG_TRAN_LIFE   = 8192,
    U_LOG_EXTERNAL    = 16384
} u_log_tag_t;

/* What a line is about. */
typedef enum {
    U_LOGID_NONE    = 0,
    U_LOGID_SYS     = 1,
    U_LOGID_DB_CONN = 2,
    U_LOGID_CONN    = 3,
    U_LOGID_M_CONN  = 4, /* payment-server connection */
    U_LOGID_DS_CONN = 5, /* device server */
    U_LOGID_D_CONN  = 6, /* device connection */
    U_LOGID_TRAN    = 7
} u_logid_type_t;

typedef struct {
    uint64_t log_id; /* 0: none */
    uint32_t id_type;
} u_logid_t;

/* Dump kinds of u_logging_log_kvs. */
typedef enum {
    U_LOG_KVS_REQ  = 1,
    U_LOG_KVS_RESP = 2
} u_log_kvs_kind_t;

/* Sets up logging from the settings (event_loop may be NULL: then syslog
 * over TCP cannot be used). False with a message in err on failure; outputs
 * created so far stay attached. */
M_API bool u_logging_init(M_event_t *event_loop, char *err, size_t err_len);

/* Flushes (at most 5 s in total) and ends logging; lines logged from then
 * on are dropped. False when an output still had lines queued at the end of
 * those 5 s (they may be lost). A host that ends its process calls this
 * first, so that the lines logged so far are written. */
M_API bool u_logging_deinit(void);

/* Enabled tags; 0 while logging is off. */
M_API uint32_t u_logging_level(void);

/* One line under the given tags when one of them is enabled. */
M_API void u_logging_log(uint32_t tags, uint64_t log_id, uint32_t id_type, const char *fmt, ...) M_PRINTF(4, 5);
M_API void u_logging_vlog(uint32_t tags, uint64_t log_id, uint32_t id_type, const char *fmt, va_list ap)
    M_PRINTF(4, 0);

/* The logger's prefix writer; msg_thunk is a u_logid_t or NULL (no prefix). */
M_API void u_logging_log_add_prefix(M_buf_t *msg, uint64_t tag, void *prefix_thunk, void *msg_thunk);

/* Appends the prefix of a line about (log_id, id_type): " [", the type's
 * name, "ID 0x" and the id in upper-case hex when it is not 0, "]: ". */
M_API void u_logging_format_prefix(M_buf_t *msg, uint64_t log_id, uint32_t id_type);

/* Name of an id type; "-" for an unknown one. */
M_API const char *u_logging_logid_type_to_str(uint32_t id_type);

/* The log-id prefix of this process (0 before the first set-up), the one
 * computed for a node number and a UTC time, and a new transaction log id
 * (the prefix plus a process-wide counter starting at 1). */
M_API uint64_t u_logging_logid_prefix(void);
M_API uint64_t u_logging_make_logid_prefix(uint32_t node_id, M_time_t utc);
M_API uint64_t u_logging_new_logid(void);

/* Lines about a transaction. The transaction object tells its log id through
 * the function registered here; without one (or for a NULL transaction) the
 * line carries no id. */
typedef uint64_t (*u_logging_txn_logid_cb)(const void *txn);
M_API void u_logging_set_txn_logid_cb(u_logging_txn_logid_cb cb);
M_API void u_logging_log_txn(uint32_t tags, const void *txn, const char *fmt, ...) M_PRINTF(3, 4);

/* "a - b" under EXTERNAL, about the system. */
M_API void zorvane_log_external_message(const char *a, const char *b);

/* One-line dump of a dictionary: requests show only the values of known
 * harmless keys, responses every value except those of the shared masking
 * list (<zorvane/u_mask.h>). */
M_API void u_logging_log_kvs(uint32_t tags, uint64_t log_id, uint32_t id_type, const M_hash_dict_t *dict, int kind);
/* The text such a dump writes (free with M_free). */
M_API char *u_logging_kvs_to_str(const M_hash_dict_t *dict, int kind) M_MALLOC;

/* Copy of the text with bytes below 32 or from 127, '"', '[' and ']'
 * written as "\u00" and two upper-case hex digits (free with M_free). */
M_API char *u_logging_only_print(const char *text) M_MALLOC;

/* I/O trace callbacks: payment-server connections (PEL_IO, the connection
 * handle as id) and request connections (TRAN_IO). */
M_API void u_logging_io_trace_pellorn(void *conn, M_io_trace_type_t type, M_event_type_t event,
                                      const unsigned char *data, size_t len);
M_API void u_logging_io_trace_tran(void *conn, M_io_trace_type_t type, M_event_type_t event,
                                   const unsigned char *data, size_t len);
M_API void u_logging_io_trace_init(uint32_t tag, uint64_t log_id, uint32_t id_type, M_io_trace_type_t type,
                                   const unsigned char *data, size_t len);

/* Writes the message to every output at once, without locking. */
M_API void u_logging_log_emergency(const char *message);

/* Deny-list events about the peer of io. */
M_API void u_logging_log_whitelisted(M_io_t *io, uint32_t id_type, const char *reason);
M_API void u_logging_log_blacklist_banned(M_io_t *io, uint32_t id_type, int64_t expires);
M_API void u_logging_log_blacklist_disconnect(M_io_t *io, uint32_t id_type, int64_t expires, const char *reason);

/* Device-server hooks (QX_ipserver_register_log_conn,
 * QX_ipserver_register_log_conn_failure, QX_ipserver_register_log_event):
 * each writes the text it is given, with the object it is given first as
 * log id. Listener lines: CONN, DS_CONN; device lines: CONN (connected,
 * disconnected), ERROR (failure, error), WARN, INFO with D_CONN; debug:
 * DEBUG, SYS without id. */
M_API void u_log_ipserver_listen(M_io_t *listener, const char *message);
M_API void u_log_ipserver_listen_stop(M_io_t *listener, const char *message);
M_API void u_log_ipserver_connected(QX_ipclient_t *client, const char *message);
M_API void u_log_ipserver_disconnected(QX_ipclient_t *client, const char *address, uint16_t port, int32_t dev_type,
                                       const char *serial, const char *message);
M_API void u_log_ipserver_conn_failure(void *thunk, const char *address, uint16_t port, const char *error,
                                       const char *message);
M_API void u_log_ipserver_error_cb(M_io_t *io, const char *message);
M_API void u_log_ipserver_warn_cb(QX_ipclient_t *client, const char *message);
M_API void u_log_ipserver_info_cb(QX_ipclient_t *client, const char *message);
M_API void u_log_ipserver_debug_cb(const char *message);

M_END_IMPORTS

#endif
