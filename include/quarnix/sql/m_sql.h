/* SQL layer: result codes and their classes, data types, isolation levels
 * and the handle types shared by the pool, statements and transactions. */
#ifndef QUARNIX_SQL_M_SQL_H
#define QUARNIX_SQL_M_SQL_H

#include <quarnix/base/m_defs.h>

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

M_BEGIN_IMPORTS

/* Result codes of every SQL function. */
typedef uint32_t M_sql_error_code;
typedef uint32_t M_sql_error_t;

enum {
    M_SQL_ERROR_SUCCESS               = 0,
    M_SQL_ERROR_SUCCESS_ROW           = 1,   /* rows wait to be fetched */
    M_SQL_ERROR_CONN_NODRIVER         = 100,
    M_SQL_ERROR_CONN_DRIVERLOAD       = 101,
    M_SQL_ERROR_CONN_DRIVERVER        = 102,
    M_SQL_ERROR_CONN_PARAMS           = 103,
    M_SQL_ERROR_CONN_FAILED           = 104,
    M_SQL_ERROR_CONN_BADAUTH          = 105,
    M_SQL_ERROR_CONN_LOST             = 106,
    M_SQL_ERROR_PREPARE_INVALID       = 200,
    M_SQL_ERROR_PREPARE_STRNOTBOUND   = 201,
    M_SQL_ERROR_PREPARE_NOMULITQUERY  = 202,
    M_SQL_ERROR_QUERY_NOTPREPARED     = 300,
    M_SQL_ERROR_QUERY_WRONGNUMPARAMS  = 301,
    M_SQL_ERROR_QUERY_PREPARE         = 302,
    M_SQL_ERROR_QUERY_DEADLOCK        = 400,
    M_SQL_ERROR_QUERY_CONSTRAINT      = 410,
    M_SQL_ERROR_QUERY_FAILURE         = 499,
    M_SQL_ERROR_INUSE                 = 500,
    M_SQL_ERROR_INVALID_USE           = 600,
    M_SQL_ERROR_INVALID_TYPE          = 601,
    M_SQL_ERROR_USER_SUCCESS          = 700,
    M_SQL_ERROR_USER_RETRY            = 701,
    M_SQL_ERROR_USER_FAILURE          = 702,
    M_SQL_ERROR_USER_BYPASS           = 703,
    M_SQL_ERROR_UNSET                 = 999  /* internal: take the code from the statement */
};

/* Fixed text of a code ("UNKNOWN" for a value that is not a code). */
M_API const char *M_sql_error_string(M_sql_error_code err);
/* Classes: every value but 0, 1, 700, 703 is an error; 100-106 are
 * disconnects; 400, 701 and 100-106 are rollback (retry) class; every other
 * error is fatal. */
M_API bool M_sql_error_is_error(M_sql_error_code err);
M_API bool M_sql_error_is_disconnect(M_sql_error_code err);
M_API bool M_sql_error_is_rollback(M_sql_error_code err);
M_API bool M_sql_error_is_fatal(M_sql_error_code err);

/* Types of bound values and result columns. */
typedef enum {
    M_SQL_DATA_TYPE_UNKNOWN = 0,
    M_SQL_DATA_TYPE_BOOL    = 1,
    M_SQL_DATA_TYPE_INT16   = 2,
    M_SQL_DATA_TYPE_INT32   = 3,
    M_SQL_DATA_TYPE_INT64   = 4,
    M_SQL_DATA_TYPE_TEXT    = 5,
    M_SQL_DATA_TYPE_BINARY  = 6
} M_sql_data_type_t;

/* Transaction isolation levels. */
typedef enum {
    M_SQL_ISOLATION_UNKNOWN         = 0,
    M_SQL_ISOLATION_READUNCOMMITTED = 1,
    M_SQL_ISOLATION_READCOMMITTED   = 2,
    M_SQL_ISOLATION_REPEATABLEREAD  = 3,
    M_SQL_ISOLATION_SNAPSHOT        = 4,
    M_SQL_ISOLATION_SERIALIZABLE    = 5
} M_sql_isolation_t;

struct M_sql_connpool;
typedef struct M_sql_connpool M_sql_connpool;
typedef struct M_sql_connpool M_sql_connpool_t;
struct M_sql_conn;
typedef struct M_sql_conn M_sql_conn;
typedef struct M_sql_conn M_sql_conn_t;
struct M_sql_stmt;
typedef struct M_sql_stmt M_sql_stmt;
typedef struct M_sql_stmt M_sql_stmt_t;
struct M_sql_trans;
typedef struct M_sql_trans M_sql_trans;
typedef struct M_sql_trans M_sql_trans_t;
struct M_sql_trace_data;
typedef struct M_sql_trace_data M_sql_trace_data;
typedef struct M_sql_trace_data M_sql_trace_data_t;

/* Trace events (see m_sql_trace.h). */
typedef enum {
    M_SQL_TRACE_CONNECTING       = 1,
    M_SQL_TRACE_CONNECTED        = 2,
    M_SQL_TRACE_CONNECT_FAILED   = 3,
    M_SQL_TRACE_DISCONNECTING    = 4,
    M_SQL_TRACE_DISCONNECTED     = 5,
    M_SQL_TRACE_BEGIN_START      = 6,
    M_SQL_TRACE_BEGIN_FINISH     = 7,
    M_SQL_TRACE_ROLLBACK_START   = 8,
    M_SQL_TRACE_ROLLBACK_FINISH  = 9,
    M_SQL_TRACE_COMMIT_START     = 10,
    M_SQL_TRACE_COMMIT_FINISH    = 11,
    M_SQL_TRACE_EXECUTE_START    = 12,
    M_SQL_TRACE_EXECUTE_FINISH   = 13,
    M_SQL_TRACE_FETCH_START      = 14,
    M_SQL_TRACE_FETCH_FINISH     = 15,
    M_SQL_TRACE_CONNFAIL         = 16,
    M_SQL_TRACE_TRANFAIL         = 17,
    M_SQL_TRACE_DRIVER_DEBUG     = 18,
    M_SQL_TRACE_DRIVER_ERROR     = 19,
    M_SQL_TRACE_STALL_QUERY      = 20,
    M_SQL_TRACE_STALL_TRANS_IDLE = 21,
    M_SQL_TRACE_STALL_TRANS_LONG = 22
} M_sql_trace_t;

typedef void (*M_sql_trace_cb_t)(M_sql_trace_t event, const M_sql_trace_data_t *data, void *arg);

M_END_IMPORTS

#endif
