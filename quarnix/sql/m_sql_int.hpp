// Internal structures of the SQL layer shared by the pool, statements,
// transactions, trace and drivers.
#ifndef QUARNIX_SQL_M_SQL_INT_HPP
#define QUARNIX_SQL_M_SQL_INT_HPP

#include <quarnix/sql.h>
#include <quarnix/base/m_cache.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_queue.h>
#include <quarnix/base/m_time.h>
#include <quarnix/thread/m_thread.h>

struct M_sql_connpool_data_t {
    M_llist          *idle;
    M_queue          *inuse;
    size_t            num_opening;
    size_t            max_conns;
    bool              runonce_done;
    int32_t          *slots;      // 0 empty, 1 open or opening, 2 failed
    M_time_t         *host_fail;  // per host, 0 = not failed
    size_t            host_idx;
    size_t            num_hosts;
    size_t            num_waiters;
    M_thread_cond_t  *cond;
    bool              readonly;
};

struct M_sql_connpool {
    M_thread_mutex_t        *lock;
    M_sql_driver_t          *driver;
    M_sql_driver_connpool_t *dpool;
    bool                     started;
    M_sql_trace_cb_t         trace_cb;
    void                    *trace_arg;
    M_sql_connpool_data_t    rw;
    M_sql_connpool_data_t    ro;
    char                    *server_version;
    char                    *username;
    char                    *password;
    uint32_t                 flags;
    int64_t                  max_conn_time;
    int64_t                  max_idle_time;
    int64_t                  fallback_time;
    M_rand_t                *rand;
    M_hash_strvp_t          *groupinsert;
    size_t                   retry_max_count;
    uint64_t                 retry_max_ms;
    // Stall passes in progress (M_sql_connpool_trace_stalls). A connection
    // marks and clears its current statement without the pool lock; one that
    // clears it while a pass runs waits for the pass (which holds the pool
    // lock and may be reporting that statement) before the statement can go.
    size_t                   stall_passes;
};

struct M_sql_conn {
    size_t                   id;
    size_t                   host_idx;
    bool                     in_trans;
    M_sql_conn_state_t       state;
    M_sql_driver_conn_t     *dconn;
    M_cache_strvp           *stmt_cache;
    M_sql_connpool_t        *pool;
    M_sql_connpool_data_t   *subpool;
    M_timeval_t              start_tv;
    M_timeval_t              last_used_tv;
    uint64_t                 connect_time_ms;
    M_timeval_t              trans_start_tv;
    M_timeval_t              trans_last_tv;
    M_timeval_t              query_start_tv; // atomic fields: read by stall passes
    M_sql_stmt_t            *stmt;           // atomic: read by stall passes and trace dispatch
    uint64_t                 serial;     // unique per connection ever opened
    uint64_t                 cache_gen;  // bumped whenever a cached statement is freed
};

struct M_sql_stmt_bind_col_t {
    M_sql_data_type_t type;
    bool              isnull;
    union {
        bool    b;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        struct {
            unsigned char *data;
            size_t         len;
            bool           borrowed;
        } bin;
    } v;
};

struct M_sql_stmt_bind_row_t {
    M_sql_stmt_bind_col_t *cols;
    size_t                 col_cnt;
    size_t                 col_alloc;
};

struct M_sql_stmt_result_coldef_t {
    M_sql_data_type_t type;
    char              name[128];
    size_t            max_size;
};

struct M_sql_stmt_result_cellinfo_t {
    size_t   offset;
    size_t   length; // 0 = NULL, else data length + 1
    // 1: an integer kept as its 8 bytes just before offset, its text not
    // written yet (room for it is reserved at offset); 2: text written since.
    uint32_t lazy_int;
};

struct M_sql_stmt_result_t {
    M_sql_stmt_result_coldef_t   *col_defs;
    M_hash_stridx_t              *col_name;
    size_t                        num_cols;
    size_t                        types_unknown; // columns whose type is still M_SQL_DATA_TYPE_UNKNOWN
    size_t                        num_rows;
    size_t                        alloc_rows;
    M_sql_stmt_result_cellinfo_t *cellinfo;
    // Every cell of the fetched rows in one block, kept from batch to batch
    // and wiped when freed; offsets count from its start.
    unsigned char                *data;
    size_t                        data_len;
    size_t                        data_cap;
    M_buf_t                      *col_buf; // the open cell of a driver writing through col_start
    size_t                        curr_col;
    size_t                        total_rows;
};

enum M_sql_group_state_t {
    M_SQL_GROUP_OPEN     = 0,
    M_SQL_GROUP_CLOSED   = 1,
    M_SQL_GROUP_FINISHED = 2
};

struct M_sql_stmt {
    char                  *query_user;
    M_sql_error_code       prepare_error;    // a refused prepare: every execute fails with it
    char                  *query_prepared;
    const M_sql_driver_t  *prepared_driver;  // driver and row count query_prepared was made for
    size_t                 prepared_rows;
    size_t                 num_params;
    size_t                 max_fetch_rows;
    bool                   master_only;
    bool                   ignore_tranfail;
    M_timeval_t            start_tv;
    M_timeval_t            last_tv;
    M_sql_stmt_bind_row_t *bind_rows;
    size_t                 bind_row_cnt;
    size_t                 bind_row_alloc;
    size_t                 bind_row_offset; // rows done in the current execution
    size_t                 bind_row_curr;   // rows handled by the current driver execution
    size_t                 affected_rows;
    M_sql_stmt_result_t   *result;
    M_sql_error_code       last_error;
    char                   error_msg[512];
    M_sql_driver_stmt_t   *dstmt;
    M_sql_conn_t          *conn;
    M_sql_trans_t         *trans;
    // Driver statement of the last execution, valid while that connection's
    // cache has freed nothing since and the driver text is unchanged.
    uint64_t               last_conn_serial;
    uint64_t               last_cache_gen;
    M_sql_driver_stmt_t   *last_dstmt;
    // Group inserts only.
    M_thread_mutex_t      *group_lock;
    size_t                 group_refs;
    size_t                 group_execs;
    M_sql_group_state_t    group_state;
    M_thread_cond_t       *group_cond;
    M_sql_connpool_t      *group_pool;
    M_threadid_t           group_holder;     // member between prepare and execute (holds group_lock)
    size_t                 group_holder_row; // first row that member bound
};

struct M_sql_trans {
    M_timeval_t   start_tv;
    M_timeval_t   last_tv;
    M_sql_conn_t *conn;
    char          error_msg[512];
};

struct M_sql_trace_data {
    M_sql_trace_t     event;
    M_sql_conn_t     *conn;
    M_sql_trans_t    *trans;
    M_sql_stmt_t     *stmt;
    M_sql_error_code  err;
    const char       *error;
};

// Retry bound shared by every retrying loop of the layer.
struct M_sql_retry_t {
    size_t      count;
    M_timeval_t start;
};
void M_sql_retry_start(M_sql_retry_t *r);
// True when one more retry is within the pool's bounds (counts it).
bool M_sql_retry_allowed(M_sql_connpool_t *pool, M_sql_retry_t *r);
void M_sql_rollback_sleep(M_sql_connpool_t *pool);

// Milliseconds since the given start, as the pool's idle, age and stall
// limits see them: the elapsed time plus a test-only skew, so tests can age
// connections without waiting seconds.
uint64_t M_sql_pool_elapsed_ms(const M_timeval_t *start);
void     M_sql_pool_clock_skew_ms(uint64_t skew_ms);

// A time stamp written by a connection's owner and read by stall passes on
// other threads: field by field, each atomically.
inline void M_sql_tv_store(M_timeval_t *dst, const M_timeval_t *src)
{
    __atomic_store_n(&dst->tv_sec, src->tv_sec, __ATOMIC_RELAXED);
    __atomic_store_n(&dst->tv_usec, src->tv_usec, __ATOMIC_RELAXED);
}

inline M_timeval_t M_sql_tv_load(const M_timeval_t *src)
{
    M_timeval_t tv;
    tv.tv_sec  = __atomic_load_n(&src->tv_sec, __ATOMIC_RELAXED);
    tv.tv_usec = __atomic_load_n(&src->tv_usec, __ATOMIC_RELAXED);
    return tv;
}

// Formats into a caller's error buffer; nothing when there is none.
void M_sql_set_error(char *error, size_t error_size, const char *fmt, ...) M_PRINTF(3, 4);

// Registry.
M_sql_error_code M_sql_driver_init(const char *name, M_sql_driver_t **driver, char *error, size_t error_size);
void M_sql_driver_destroy(void *driver);

// Pool internals.
M_sql_conn_t *M_sql_connpool_acquire_conn_ex(M_sql_connpool_t *pool, bool readonly, bool for_trans,
                                             M_sql_error_code *err, char *error, size_t error_size);
void M_sql_stmt_cache_remove(M_sql_conn_t *conn, const char *query);
bool M_sql_conn_is_readonly_int(const M_sql_conn_t *conn);
// Clock-sharing forms of M_sql_conn_use_stmt and M_sql_conn_release_stmt.
void M_sql_conn_use_stmt_at(M_sql_conn_t *conn, M_sql_stmt_t *stmt, const M_timeval_t *now);
void M_sql_conn_release_stmt_at(M_sql_conn_t *conn, const M_timeval_t *now);

// Statement internals.
M_sql_error_code M_sql_stmt_prepare_int(M_sql_stmt_t *stmt, const char *query, bool skip_sanity_checks);
M_sql_error_code M_sql_stmt_fetch_int(M_sql_stmt_t *stmt, bool fetch_all);
void M_sql_stmt_bind_col_free(M_sql_stmt_bind_col_t *col);
void M_sql_stmt_bind_free(M_sql_stmt_t *stmt);
void M_sql_stmt_bind_row_drop_from(M_sql_stmt_t *stmt, size_t row);
const M_sql_stmt_bind_col_t *M_sql_stmt_bind_col_at(const M_sql_stmt_t *stmt, size_t abs_row, size_t col);
void M_sql_stmt_result_free(M_sql_stmt_result_t *res);
// Row writer for the built-in driver: open a row, then fill in each of its
// cell records in column order. The cell data always ends on an 8-byte
// boundary (a cell is padded at its end, so the next starts aligned); an
// integer keeps its 8 bytes followed by 24 bytes of room for its text,
// written only when someone asks for the text.
void M_sql_result_rows_grow(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res);
unsigned char *M_sql_result_data_grow(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res, size_t need);

inline M_sql_stmt_result_cellinfo_t *M_sql_result_row_add(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res)
{
    if (res->num_rows == res->alloc_rows)
        M_sql_result_rows_grow(stmt, res);
    res->num_rows++;
    res->total_rows++;
    return &res->cellinfo[(res->num_rows - 1) * res->num_cols];
}

// Room for need more bytes at the end of the cell data; NULL without memory.
inline unsigned char *M_sql_result_data_room(M_sql_stmt_t *stmt, M_sql_stmt_result_t *res, size_t need)
{
    if (__builtin_expect(need <= res->data_cap - res->data_len, 1))
        return res->data + res->data_len;
    return M_sql_result_data_grow(stmt, res, need);
}

// Copies len bytes; the short cells most results hold without a call.
inline void M_sql_result_copy(unsigned char *dst, const unsigned char *src, size_t len)
{
    if (len >= 8 && len <= 16) {
        uint64_t a, b;
        __builtin_memcpy(&a, src, 8);
        __builtin_memcpy(&b, src + len - 8, 8);
        __builtin_memcpy(dst, &a, 8);
        __builtin_memcpy(dst + len - 8, &b, 8);
    } else if (len >= 4 && len < 8) {
        uint32_t a, b;
        __builtin_memcpy(&a, src, 4);
        __builtin_memcpy(&b, src + len - 4, 4);
        __builtin_memcpy(dst, &a, 4);
        __builtin_memcpy(dst + len - 4, &b, 4);
    } else if (len < 4) {
        for (size_t i = 0; i < len; i++)
            dst[i] = src[i];
    } else {
        __builtin_memcpy(dst, src, len);
    }
}

// The fetch loop of M_sql_stmt_fetch_int for the built-in SQLite driver: the
// same fetches as cb_fetch, up to the first result other than a row or a full
// batch, each result stored as the statement's last code.
M_sql_error_code M_sql_sqlite_fetch_rows(M_sql_conn_t *conn, M_sql_stmt_t *stmt, bool fetch_all, char *error,
                                         size_t error_size);

// Trace dispatcher.
void M_sql_trace_message(M_sql_trace_t event, M_sql_connpool_t *pool, M_sql_conn_t *conn, M_sql_trans_t *trans,
                         M_sql_stmt_t *stmt, M_sql_error_code err, const char *error);

// M_sql_trace_message_stmt with the common case, a pool without a trace
// callback, decided here; the pool is found as the dispatcher finds it.
inline void M_sql_trace_stmt(M_sql_trace_t event, M_sql_stmt_t *stmt)
{
    M_sql_conn_t *conn = stmt->trans != NULL ? stmt->trans->conn : NULL;
    if (conn == NULL)
        conn = stmt->conn;
    if (conn == NULL || conn->pool == NULL || conn->pool->trace_cb == NULL)
        return;
    M_sql_trace_message_stmt(event, stmt);
}

#endif
