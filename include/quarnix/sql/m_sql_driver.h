/* Interface between the SQL layer and its database drivers: the driver
 * table, connection-string check, query rewriting, host lists, access to
 * bound parameters and the result writers. */
#ifndef QUARNIX_SQL_M_SQL_DRIVER_H
#define QUARNIX_SQL_M_SQL_DRIVER_H

#include <quarnix/sql/m_sql.h>
#include <quarnix/sql/m_sql_connpool.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>

/* Defines the contract through which the SQL layer drives a database without knowing its client
   library. A driver fills one M_sql_driver_t with callbacks, and these go from driver setup
   through pool, connection and prepared statement down to execute and fetch. Calls also run the
   other way: inside a callback the driver reads credentials, its own handles and bound values
   through the accessors below, and hands rows back through the result writers. The remaining
   helpers produce SQL text whose syntax differs between databases, so that a driver can pick a
   variant by flag or capability instead of writing its own. */
M_BEGIN_IMPORTS

struct M_sql_driver_connpool;
/* This type and the two after it stay incomplete here, so code outside the driver can only hold
   and pass pointers to them. The driver that defines the structs can change their contents without
   affecting users of this header. */
typedef struct M_sql_driver_connpool M_sql_driver_connpool_t;
struct M_sql_driver_conn;
typedef struct M_sql_driver_conn M_sql_driver_conn_t;
struct M_sql_driver_stmt;
typedef struct M_sql_driver_stmt M_sql_driver_stmt_t;

/* Interface version, which fits the 16-bit driver_sys_version field of the driver table. It
   describes the table and callback signatures, not the release of a driver; that is the separate
   version string. */
#define M_SQL_DRIVER_VERSION 0x0100

typedef enum {
    M_SQL_DRIVER_FLAG_NONE                     = 0,
    M_SQL_DRIVER_FLAG_UNIQUEINDEX_NOTNULL_WHERE = 1 << 0
} M_sql_driver_flags_t;

typedef enum {
    M_SQL_BITOP_AND = 1,
    M_SQL_BITOP_OR  = 2
} M_sql_driver_bitop_t;

/* Takes a connection rather than a pool, so the answer can depend on the server that was reached. */
typedef M_sql_driver_flags_t (*M_sql_driver_cb_flags_t)(M_sql_conn_t *conn);
/* Receives no pool or connection, so it can only prepare state shared by the whole driver;
   cb_destroy is its counterpart. */
typedef bool (*M_sql_driver_cb_init_t)(char *error, size_t error_size);
typedef void (*M_sql_driver_cb_destroy_t)(void);
/* Sets up the driver's side of one sub-pool; is_readonly tells which one, so a pool with a
   read-only part has two driver pools. The num_hosts output gives the host_idx argument of the
   connect callback its range: with 3 hosts the indexes are 0 to 2. */
typedef bool (*M_sql_driver_cb_createpool_t)(M_sql_driver_connpool_t **dpool, M_sql_connpool_t *pool,
                                             bool is_readonly, const M_hash_dict_t *conndict, size_t *num_hosts,
                                             char *error, size_t error_size);
typedef void (*M_sql_driver_cb_destroypool_t)(M_sql_driver_connpool_t *dpool);
/* Only the bare driver connection is produced here. No M_sql_conn_t is passed, so credentials have
   to come from the accessors that take a pool, chosen with is_readonly_pool in mind. */
typedef M_sql_error_code (*M_sql_driver_cb_connect_t)(M_sql_driver_conn_t **conn, M_sql_connpool_t *pool,
                                                      bool is_readonly_pool, size_t host_idx, char *error,
                                                      size_t error_size);
typedef const char *(*M_sql_driver_cb_serverversion_t)(M_sql_driver_conn_t *conn);
/* Session setup for an opened connection, now with the M_sql_conn_t that cb_connect lacks, so
   statements can be run on it. is_first_in_pool separates work needed once per sub-pool from
   settings that each session needs. */
typedef M_sql_error_code (*M_sql_driver_cb_connect_runonce_t)(M_sql_conn_t *conn, M_sql_driver_connpool_t *dpool,
                                                              bool is_first_in_pool, bool is_readonly,
                                                              char *error, size_t error_size);
typedef void (*M_sql_driver_cb_disconnect_t)(M_sql_driver_conn_t *conn);
typedef char *(*M_sql_driver_cb_queryformat_t)(M_sql_conn_t *conn, const char *query, size_t num_params,
                                               size_t num_rows, char *error, size_t error_size);
/* Has no error output: the count it returns is its only answer. The limit it can express depends
   on both inputs, since 100 rows of 3 parameters in one statement need 300 placeholders. */
typedef size_t (*M_sql_driver_cb_queryrowcnt_t)(M_sql_conn_t *conn, size_t num_params_per_row, size_t num_rows);
typedef M_sql_error_code (*M_sql_driver_cb_prepare_t)(M_sql_driver_stmt_t **driver_stmt, M_sql_conn_t *conn,
                                                      M_sql_stmt_t *stmt, char *error, size_t error_size);
typedef void (*M_sql_driver_cb_prepare_destroy_t)(M_sql_driver_stmt_t *stmt);
/* rows_executed is separate from the result code because one call may cover only part of the bound
   rows. The bind accessors count from row 0 of the current execution, so a driver must not add an
   offset of its own. */
typedef M_sql_error_code (*M_sql_driver_cb_execute_t)(M_sql_conn_t *conn, M_sql_stmt_t *stmt,
                                                      size_t *rows_executed, char *error, size_t error_size);
/* There is no row output argument; fetched rows reach the statement through the result writers. */
typedef M_sql_error_code (*M_sql_driver_cb_fetch_t)(M_sql_conn_t *conn, M_sql_stmt_t *stmt, char *error,
                                                    size_t error_size);
typedef M_sql_error_code (*M_sql_driver_cb_begin_t)(M_sql_conn_t *conn, M_sql_isolation_t isolation, char *error,
                                                    size_t error_size);
/* Unlike begin and commit it has no error buffer, so a failure is visible only in the returned
   code. */
typedef M_sql_error_code (*M_sql_driver_cb_rollback_t)(M_sql_conn_t *conn);
typedef M_sql_error_code (*M_sql_driver_cb_commit_t)(M_sql_conn_t *conn, char *error, size_t error_size);
/* Writes the database's name for a type into buf. It takes the pool, not a connection, and is_cast
   tells a type used in a cast from one in a column definition, as some databases spell these
   differently. */
typedef bool (*M_sql_driver_cb_datatype_t)(M_sql_connpool_t *pool, M_buf_t *buf, M_sql_data_type_t type,
                                           size_t max_len, bool is_cast);
typedef void (*M_sql_driver_cb_createtable_suffix_t)(M_sql_connpool_t *pool, M_buf_t *query);
typedef bool (*M_sql_driver_cb_append_bitop_t)(M_sql_connpool_t *pool, M_buf_t *query, M_sql_driver_bitop_t op,
                                               const char *exp1, const char *exp2);
typedef char *(*M_sql_driver_cb_index_name_t)(M_sql_connpool_t *pool, const char *name);

typedef struct {
    /* Being the first member, it sits at offset 0 whatever follows, so the version can be read
       before the rest of the layout is relied on. */
    uint16_t                              driver_sys_version;
    const char                           *name;
    const char                           *display_name;
    const char                           *version;
    M_sql_driver_cb_flags_t               cb_flags;
    M_sql_driver_cb_init_t                cb_init;
    M_sql_driver_cb_destroy_t             cb_destroy;
    M_sql_driver_cb_createpool_t          cb_createpool;
    M_sql_driver_cb_destroypool_t         cb_destroypool;
    M_sql_driver_cb_connect_t             cb_connect;
    M_sql_driver_cb_serverversion_t       cb_serverversion;
    M_sql_driver_cb_connect_runonce_t     cb_connect_runonce;
    M_sql_driver_cb_disconnect_t          cb_disconnect;
    M_sql_driver_cb_queryformat_t         cb_queryformat;
    M_sql_driver_cb_queryrowcnt_t         cb_queryrowcnt;
    M_sql_driver_cb_prepare_t             cb_prepare;
    M_sql_driver_cb_prepare_destroy_t     cb_prepare_destroy;
    M_sql_driver_cb_execute_t             cb_execute;
    M_sql_driver_cb_fetch_t               cb_fetch;
    M_sql_driver_cb_begin_t               cb_begin;
    M_sql_driver_cb_rollback_t            cb_rollback;
    M_sql_driver_cb_commit_t              cb_commit;
    M_sql_driver_cb_datatype_t            cb_datatype;
    M_sql_driver_cb_createtable_suffix_t  cb_createtable_suffix;
    /* Holds a place in the layout. Removing it would move the members after it and break
       positional initialisers as well as modules built separately against this table. */
    void                                 *cb_spare;
    M_sql_driver_cb_append_bitop_t        cb_append_bitop;
    M_sql_driver_cb_index_name_t          cb_index_name;
    void                                 *handle; /* module handle, set by the layer */
} M_sql_driver_t;

/* Entry point of a driver module "quarnix_sql_<name>": M_sql_get_driver_<name>. */
typedef M_sql_driver_t *(*M_sql_get_driver_func_t)(void);

/* The built-in SQLite driver table. */
M_API M_sql_driver_t *M_sql_get_driver_sqlite(void);

/* ---- connection strings ------------------------------------------------ */

typedef enum {
    /* Distinct codes rather than bits, so they can't be combined; an entry names exactly one
       character class. */
    M_SQL_CONNSTR_TYPE_BOOL     = 1,
    M_SQL_CONNSTR_TYPE_NUM      = 2,
    M_SQL_CONNSTR_TYPE_ALPHA    = 3,
    M_SQL_CONNSTR_TYPE_ALPHANUM = 4,
    M_SQL_CONNSTR_TYPE_ANY      = 5
} M_sql_connstr_type_t;

/* One accepted connection-string key with its value class and length bounds. Lengths count
   characters of the value text, so a numeric entry with max_len 5 bounds the digits, not the
   number. */
typedef struct {
    const char *name;       /* NULL ends the table */
    int32_t     type;       /* M_sql_connstr_type_t */
    int32_t     required;
    uint64_t    min_len;
    uint64_t    max_len;
} M_sql_connstr_params_t;
typedef M_sql_connstr_params_t M_sql_connstr_params;

/* No entry count is passed, so the params array must end with an entry whose name is NULL; without
   it the walk would run past the array. */
M_API bool M_sql_driver_validate_connstr(const M_hash_dict_t *conndict, const M_sql_connstr_params_t *params,
                                         char *error, size_t error_size);

/* ---- modules ----------------------------------------------------------- */

struct M_module;
typedef struct M_module M_module_handle_t;

/* For a driver called "foo" the module is "quarnix_sql_foo" and the symbol to look up in it is
   "M_sql_get_driver_foo". */
M_API M_module_handle_t *M_module_load(const char *module_name, char *error, size_t error_size);
M_API void *M_module_symbol(M_module_handle_t *handle, const char *symbol);
/* The driver table and its callbacks live in the module, so pointers to them must not be used
   after this call; cb_destroy has to run before it. */
M_API void M_module_unload(M_module_handle_t *handle);

/* ---- query rewriting, hosts, locks, bit operations ---------------------- */

typedef enum {
    /* Bits to be combined: a terminator, dollar parameters and repeated groups give 1 | 2 | 8 =
       11. With these, "VALUES (?, ?)" for 2 rows needs two groups numbered $1 to $4. The dollar
       and colon forms are alternatives for the same placeholder. */
    M_SQL_DRIVER_QUERYFORMAT_NORMAL                = 0,
    M_SQL_DRIVER_QUERYFORMAT_TERMINATOR            = 1 << 0, /* append ";" */
    M_SQL_DRIVER_QUERYFORMAT_ENUMPARAM_DOLLAR      = 1 << 1, /* "$1", "$2", ... */
    M_SQL_DRIVER_QUERYFORMAT_ENUMPARAM_COLON       = 1 << 2, /* ":1", ":2", ... */
    M_SQL_DRIVER_QUERYFORMAT_MULITVALUEINSERT_CD   = 1 << 3, /* repeat the VALUES group */
    M_SQL_DRIVER_QUERYFORMAT_INSERT_ONCONFLICT_DONOTHING = 1 << 4
} M_sql_driver_queryformat_flags_t;

M_API char *M_sql_driver_queryformat(const char *query, uint32_t flags, size_t num_params, size_t num_rows,
                                     char *error, size_t error_size);

/* One parsed host. For "db1:6000,db2" and a default port of 5000 the list has two entries, with
   ports 6000 and 5000. */
typedef struct {
    /* Room for 255 characters and the terminating NUL. */
    char     host[256];
    uint16_t port;
} M_sql_hostport_t;

/* Comma-separated "host[:port]" list; NULL with the reason on error. */
M_API M_sql_hostport_t *M_sql_driver_parse_hostport(const char *hostport, uint16_t default_port, size_t *out_len,
                                                    char *error, size_t error_size);

typedef enum {
    M_SQL_DRIVER_UPDLOCK_CAP_NONE       = 0,
    M_SQL_DRIVER_UPDLOCK_CAP_FORUPDATE  = 1,
    M_SQL_DRIVER_UPDLOCK_CAP_MSSQL      = 2,
    M_SQL_DRIVER_UPDLOCK_CAP_FORUPDATEOF = 3
} M_sql_driver_updlock_caps_t;

/* Position in the query being built. SQL Server takes its lock hint beside the table name, while
   FOR UPDATE belongs at the end of the statement, so query builders need a call at both places and
   caps decides the syntax. */
typedef enum {
    M_SQL_QUERY_UPDLOCK_TABLE     = 1,
    M_SQL_QUERY_UPDLOCK_QUERYEND  = 2
} M_sql_query_updlock_type_t;

M_API void M_sql_driver_append_updlock(M_sql_driver_updlock_caps_t caps, M_buf_t *query,
                                       M_sql_query_updlock_type_t type, const char *table_name, bool no_wait);

typedef enum {
    M_SQL_DRIVER_BITOP_CAP_OP          = 1,
    M_SQL_DRIVER_BITOP_CAP_FUNC        = 2,
    M_SQL_DRIVER_BITOP_CAP_OP_CAST_BIGINT = 3
} M_sql_driver_bitop_caps_t;

/* Same arguments as cb_append_bitop except that caps replaces the pool, so a driver can implement
   that callback by forwarding with its own constant. exp1 and exp2 are SQL text, not bound values. */
M_API bool M_sql_driver_append_bitop(M_sql_driver_bitop_caps_t caps, M_buf_t *query, M_sql_driver_bitop_t op,
                                     const char *exp1, const char *exp2);
M_API M_sql_isolation_t M_sql_driver_str2isolation(const char *str);
M_API const char *M_sql_driver_isolation2str(M_sql_isolation_t type);

/* ---- pool and connection access for drivers ---------------------------- */

M_API M_sql_driver_conn_t *M_sql_driver_conn_get_conn(M_sql_conn_t *conn);
M_API M_sql_connpool_t *M_sql_driver_conn_get_pool(M_sql_conn_t *conn);
M_API size_t M_sql_driver_conn_get_id(M_sql_conn_t *conn);
M_API bool M_sql_driver_conn_is_readonly(M_sql_conn_t *conn);
M_API bool M_sql_driver_conn_in_trans(M_sql_conn_t *conn);
M_API M_sql_driver_connpool_t *M_sql_driver_pool_get_dpool(M_sql_connpool_t *pool);
/* Prefer this over the pool variant when a connection is at hand: the connection identifies its
   sub-pool, whereas a pool alone does not say which of two driver pools is meant. */
M_API M_sql_driver_connpool_t *M_sql_driver_conn_get_dpool(M_sql_conn_t *conn);
M_API const char *M_sql_driver_pool_get_username(M_sql_connpool_t *pool);
M_API const char *M_sql_driver_pool_get_password(M_sql_connpool_t *pool);
M_API const char *M_sql_driver_conn_get_username(M_sql_conn_t *conn);
M_API const char *M_sql_driver_conn_get_password(M_sql_conn_t *conn);
M_API const M_sql_driver_t *M_sql_connpool_get_driver(M_sql_connpool_t *pool);
/* The callback comes back as the return value and its argument through cb_arg; both are needed to
   make the call. */
M_API M_sql_trace_cb_t M_sql_connpool_get_cb(M_sql_connpool_t *pool, void **cb_arg);
M_API M_sql_driver_flags_t M_sql_connpool_get_driver_flags(M_sql_connpool_t *pool);
M_API const M_sql_driver_t *M_sql_conn_get_driver(M_sql_conn_t *conn);
/* The query text is the only key within a connection, so the same insert written with two and with
   three VALUES groups counts as two different entries. Store and look up with identical text. */
M_API M_sql_driver_stmt_t *M_sql_conn_get_stmt_cache(M_sql_conn_t *conn, const char *query);
M_API void M_sql_conn_set_stmt_cache(M_sql_conn_t *conn, const char *query, M_sql_driver_stmt_t *stmt);

/* ---- bound parameters (row 0 is the first row of this execution) -------- */

M_API M_sql_driver_stmt_t *M_sql_driver_stmt_get_stmt(M_sql_stmt_t *stmt);
M_API const char *M_sql_driver_stmt_get_query(M_sql_stmt_t *stmt);
M_API size_t M_sql_driver_stmt_get_requested_row_cnt(M_sql_stmt_t *stmt);
M_API size_t M_sql_driver_stmt_bind_rows(M_sql_stmt_t *stmt);
M_API size_t M_sql_driver_stmt_bind_cnt(M_sql_stmt_t *stmt);
M_API M_sql_data_type_t M_sql_driver_stmt_bind_get_type(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API M_sql_data_type_t M_sql_driver_stmt_bind_get_col_type(M_sql_stmt_t *stmt, size_t col);
/* Ask this before the value getters: those return plain values, so a 0 or false from them can't
   tell a NULL from real data. */
M_API bool M_sql_driver_stmt_bind_isnull(M_sql_stmt_t *stmt, size_t row, size_t col);
/* Looks at a column across rows, which array binding needs for its element size: texts of 3 and 10
   bytes need slots of at least 10. The next call gives the size for a single row. */
M_API size_t M_sql_driver_stmt_bind_get_max_col_size(M_sql_stmt_t *stmt, size_t col);
M_API size_t M_sql_driver_stmt_bind_get_curr_col_size(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API size_t M_sql_driver_stmt_bind_get_text_len(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API size_t M_sql_driver_stmt_bind_get_binary_len(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API bool M_sql_driver_stmt_bind_get_bool(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int16_t M_sql_driver_stmt_bind_get_int16(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int32_t M_sql_driver_stmt_bind_get_int32(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int64_t M_sql_driver_stmt_bind_get_int64(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API const char *M_sql_driver_stmt_bind_get_text(M_sql_stmt_t *stmt, size_t row, size_t col);
/* Binary data may contain zero bytes, so its length must come from
   M_sql_driver_stmt_bind_get_binary_len, never from a string function. */
M_API const unsigned char *M_sql_driver_stmt_bind_get_binary(M_sql_stmt_t *stmt, size_t row, size_t col);
/* The address forms serve client libraries that take a pointer to the value instead of the value.
   The pointer type fixes the width, so the bound type must match it or the library would read the
   wrong number of bytes. */
M_API bool *M_sql_driver_stmt_bind_get_bool_addr(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int16_t *M_sql_driver_stmt_bind_get_int16_addr(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int32_t *M_sql_driver_stmt_bind_get_int32_addr(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int64_t *M_sql_driver_stmt_bind_get_int64_addr(M_sql_stmt_t *stmt, size_t row, size_t col);

/* ---- result writers (inside cb_execute and cb_fetch) --------------------- */

M_API bool M_sql_driver_stmt_result_set_affected_rows(M_sql_stmt_t *stmt, size_t cnt);
/* Describe the columns before writing cells: first their number, then name and type by index from
   0. */
M_API bool M_sql_driver_stmt_result_set_num_cols(M_sql_stmt_t *stmt, size_t cnt);
M_API bool M_sql_driver_stmt_result_set_col_name(M_sql_stmt_t *stmt, size_t col, const char *name);
M_API bool M_sql_driver_stmt_result_set_col_type(M_sql_stmt_t *stmt, size_t col, M_sql_data_type_t type,
                                                 size_t max_size);
/* Buffer for the next cell: append its bytes and one NUL (nothing for NULL). */
M_API M_buf_t *M_sql_driver_stmt_result_col_start(M_sql_stmt_t *stmt);
/* Closes the row. Cells carry no column index, so they must be started in column order, NULL ones
   included. For "ab" and NULL the first buffer receives 3 bytes and the second none, while an
   empty text still gets its single NUL. */
M_API bool M_sql_driver_stmt_result_row_finish(M_sql_stmt_t *stmt);

M_END_IMPORTS

#endif
