// Connection pool, driver registry and group-insert bookkeeping.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <atomic>
#include <stdarg.h>

namespace {

// ---- driver registry -----------------------------------------------------

M_thread_once_t    registry_once = M_THREAD_ONCE_STATIC_INITIALIZER;
// Created in registry_init and held by M_sql_driver_init from the lookup through loading and
// registering, so two threads asking for the same new driver cannot both load it.
M_thread_mutex_t  *registry_lock = NULL;
// Maps driver names to their structures, ignoring case and storing keys in lower case. Its value
// destructor is M_sql_driver_destroy, so dropping an entry also shuts the driver down and unloads
// its module.
M_hash_strvp_t    *registry      = NULL;

// Runs at library cleanup. The drivers go first, while the lock still exists, and the once control
// is reset last so that a later M_sql_driver_init builds a fresh registry.
void registry_destroy(void *arg)
{
    (void)arg;
    M_hash_strvp_destroy(registry, true);
    registry = NULL;
    M_thread_mutex_destroy(registry_lock);
    registry_lock = NULL;
    M_thread_once_reset(&registry_once);
}

// Validates a driver and registers it under the given name. The caller holds registry_lock or runs
// inside the one-time init. On success the registry entry takes over the module handle; on failure
// *out is untouched and the handle still belongs to the caller.
M_sql_error_code driver_check(M_sql_get_driver_func_t func, const char *name, M_module_handle_t *handle,
                              M_sql_driver_t **out, char *error, size_t error_size)
{
    M_sql_driver_t *d = func();
    if (d == NULL) {
        M_sql_set_error(error, error_size, "Driver callback did not return driver structure");
        return M_SQL_ERROR_CONN_DRIVERLOAD;
    }
    // The major version sits above the low eight bits, the minor version in them. 0x0100 reads as
    // 1.00 and is accepted, while 0x0102 reads as 1.02 and is refused by the minor check.
    int major = d->driver_sys_version >> 8;
    int minor = d->driver_sys_version & 0xFF;
    if (major != 1) {
        M_sql_set_error(error, error_size, "Incompatible driver major (driver %d.%02d vs system %d.%02d)", major, minor,
                  1, 0);
        return M_SQL_ERROR_CONN_DRIVERVER;
    }
    if (minor != 0) {
        M_sql_set_error(error, error_size, "Incompatible driver minor (driver %d.%02d vs system %d.%02d)", major, minor,
                  1, 0);
        return M_SQL_ERROR_CONN_DRIVERVER;
    }
    if (d->cb_init == NULL || d->cb_destroy == NULL || d->cb_createpool == NULL || d->cb_destroypool == NULL ||
        d->cb_connect == NULL || d->cb_serverversion == NULL || d->cb_disconnect == NULL ||
        d->cb_queryformat == NULL || d->cb_queryrowcnt == NULL || d->cb_prepare == NULL ||
        d->cb_prepare_destroy == NULL || d->cb_execute == NULL || d->cb_fetch == NULL || d->cb_begin == NULL ||
        d->cb_rollback == NULL || d->cb_commit == NULL || d->cb_datatype == NULL || d->cb_append_bitop == NULL) {
        M_sql_set_error(error, error_size, "Malformed module, missing callback(s)");
        return M_SQL_ERROR_CONN_DRIVERLOAD;
    }
    // The driver's own init comes after the other checks, so a driver rejected by them has nothing
    // to undo. Nothing after this step can fail.
    if (!d->cb_init(error, error_size))
        return M_SQL_ERROR_CONN_DRIVERLOAD;
    d->handle = handle;
    M_hash_strvp_insert(registry, name, d);
    *out = d;
    return M_SQL_ERROR_SUCCESS;
}

// Runs once per registry lifetime through M_thread_once. The lock and the table must exist before
// driver_check inserts into the table.
void registry_init(uint64_t flags)
{
    (void)flags;
    registry_lock = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    registry      = M_hash_strvp_create(8, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_LOWER, M_sql_driver_destroy);
    M_library_cleanup_register(registry_destroy, NULL);
    M_sql_driver_t *d = NULL;
    char            err[256];
    // The sqlite driver is linked in, so it has no module handle. The result is not examined: if
    // the check fails, the name is simply absent and a later request goes through the module
    // loader.
    driver_check(M_sql_get_driver_sqlite, "sqlite", NULL, &d, err, sizeof(err));
}

// Driver names come from configuration: only a bare name may reach the
// dynamic loader.
bool driver_name_ok(const char *name)
{
    // The length cap also keeps the names built in M_sql_driver_init whole: the longer prefix has
    // 17 characters, and 17 + 64 = 81 fits easily in the 256-byte buffers.
    if (M_str_isempty(name) || M_str_len(name) > 64)
        return false;
    for (const char *p = name; *p != '\0'; p++) {
        if (!M_chr_isalnum(*p) && *p != '_' && *p != '-')
            return false;
    }
    return true;
}

} // namespace

// Called by the registry for each entry it drops. The handle is read first and the module unloaded
// last, because the code of cb_destroy, and possibly the structure itself, lives inside that
// module.
void M_sql_driver_destroy(void *arg)
{
    M_sql_driver_t *d = static_cast<M_sql_driver_t *>(arg);
    if (d == NULL)
        return;
    M_module_handle_t *h = static_cast<M_module_handle_t *>(d->handle);
    d->cb_destroy();
    d->handle = NULL;
    M_module_unload(h);
}

// Finds a driver by name, loading its module on first use. A driver found or loaded here stays
// owned by the registry, so callers must not free it. On every failure *driver ends up NULL.
M_sql_error_code M_sql_driver_init(const char *name, M_sql_driver_t **driver, char *error, size_t error_size)
{
    *driver = NULL;
    M_thread_once(&registry_once, registry_init, 0);
    if (!driver_name_ok(name)) {
        M_sql_set_error(error, error_size, "invalid driver name '%s'", name ? name : "");
        return M_SQL_ERROR_CONN_NODRIVER;
    }
    M_thread_mutex_lock(registry_lock);
    M_sql_driver_t *d = static_cast<M_sql_driver_t *>(M_hash_strvp_get_direct(registry, name));
    if (d != NULL) {
        M_thread_mutex_unlock(registry_lock);
        *driver = d;
        return M_SQL_ERROR_SUCCESS;
    }
    char *lname = M_strdup_lower(name);
    char  modname[256];
    char  symname[256];
    M_snprintf(modname, sizeof(modname), "quarnix_sql_%s", lname);
    M_snprintf(symname, sizeof(symname), "M_sql_get_driver_%s", lname);
    // For the name "Foo" this loads module quarnix_sql_foo and then looks for
    // M_sql_get_driver_foo. The loader writes its reason straight into the caller's buffer.
    M_module_handle_t *h = M_module_load(modname, error, error_size);
    if (h == NULL) {
        M_free(lname);
        M_thread_mutex_unlock(registry_lock);
        return M_SQL_ERROR_CONN_NODRIVER;
    }
    M_sql_get_driver_func_t func = reinterpret_cast<M_sql_get_driver_func_t>(M_module_symbol(h, symname));
    if (func == NULL) {
        M_sql_set_error(error, error_size, "%s() symbol not found in module %s", symname, modname);
        M_module_unload(h);
        M_free(lname);
        M_thread_mutex_unlock(registry_lock);
        return M_SQL_ERROR_CONN_DRIVERLOAD;
    }
    // The check reports into a local buffer so that the module name can be put in front of its
    // message.
    char             msg[256] = "";
    M_sql_error_code err      = driver_check(func, lname, h, &d, msg, sizeof(msg));
    if (err != M_SQL_ERROR_SUCCESS) {
        if (M_sql_error_is_error(err))
            M_sql_set_error(error, error_size, "module %s: %s", modname, msg);
        // A rejected driver never reached the registry, so nothing else would release this handle.
        M_module_unload(h);
    }
    M_free(lname);
    M_thread_mutex_unlock(registry_lock);
    *driver = d;
    return err;
}

// ---- retry bounds and back-off ----------------------------------------------

void M_sql_retry_start(M_sql_retry_t *r)
{
    // Starts both bounds, the number of tries and the elapsed time. This must run before the first
    // check with the same structure.
    r->count = 0;
    M_time_elapsed_start(&r->start);
}

namespace {

// Does the work of M_sql_retry_allowed for callers that already hold the pool lock, since that
// function takes the lock itself.
bool retry_allowed_locked(M_sql_connpool_t *pool, M_sql_retry_t *r)
{
    // The count goes up before the comparison, so a limit of 3 allows three retries and refuses
    // the fourth call. The time limit can end the retries sooner.
    r->count++;
    return r->count <= pool->retry_max_count && M_time_elapsed(&r->start) < pool->retry_max_ms;
}

} // namespace

bool M_sql_retry_allowed(M_sql_connpool_t *pool, M_sql_retry_t *r)
{
    size_t   max_count = M_SQL_RETRY_DEFAULT_MAX_COUNT;
    uint64_t max_ms    = M_SQL_RETRY_DEFAULT_MAX_MS;
    // The limits are copied under the lock because M_sql_connpool_set_retry_limits may change them
    // at any time. Without a pool the defaults apply.
    if (pool != NULL) {
        M_thread_mutex_lock(pool->lock);
        max_count = pool->retry_max_count;
        max_ms    = pool->retry_max_ms;
        M_thread_mutex_unlock(pool->lock);
    }
    r->count++;
    return r->count <= max_count && M_time_elapsed(&r->start) < max_ms;
}

void M_sql_rollback_sleep(M_sql_connpool_t *pool)
{
    // The delay is in milliseconds and the sleep takes microseconds, so a delay of 20 becomes
    // 20000. A NULL pool gives no delay.
    M_thread_sleep(M_sql_rollback_delay_ms(pool) * 1000);
}

// Draws a random delay, so that transactions which rolled back over the same conflict are less
// likely to meet again at once. The generator is shared by the pool's threads and is used under
// the pool lock.
extern "C" uint64_t M_sql_rollback_delay_ms(M_sql_connpool_t *pool)
{
    if (pool == NULL)
        return 0;
    M_thread_mutex_lock(pool->lock);
    uint64_t ms = M_rand_range(pool->rand, 15, 100);
    M_thread_mutex_unlock(pool->lock);
    return ms;
}

// ---- connections -------------------------------------------------------------

namespace {

// The cache hands its destructor nothing but the stored value, so each entry carries the
// connection it needs to reach the driver.
struct stmt_cache_entry_t {
    M_sql_conn_t        *conn;
    M_sql_driver_stmt_t *dstmt;
};

// Gives every connection a number of its own across all pools, starting at 1. The id field cannot
// serve for that, as it is a slot index that is used again after a connection closes.
std::atomic<uint64_t> conn_serial{ 0 };

// Runs whenever an entry leaves a connection's statement cache, be it by eviction, replacement,
// removal or the end of the cache. The connection and its pool must still be valid at that point.
void stmt_cache_free(void *arg)
{
    stmt_cache_entry_t *e = static_cast<stmt_cache_entry_t *>(arg);
    if (e == NULL)
        return;
    // A changed cache_gen tells that some cached statement is gone, so a driver statement pointer
    // taken before the change may no longer be valid.
    e->conn->cache_gen++;
    if (e->dstmt != NULL)
        e->conn->pool->driver->cb_prepare_destroy(e->dstmt);
    M_free(e);
}

// Closes and frees a connection. It touches neither the pool's lists nor its slots: the caller
// must already have taken the connection out of them and set the slot's new state. With trace off,
// no disconnect messages are sent.
void conn_destroy(M_sql_conn_t *conn, bool trace)
{
    if (conn == NULL)
        return;
    if (trace)
        M_sql_trace_message_conn(M_SQL_TRACE_DISCONNECTING, conn, M_SQL_ERROR_SUCCESS, NULL);
    // Restarting the timer here makes M_sql_conn_duration_last_ms give the time spent
    // disconnecting when the second trace message is handled.
    M_time_elapsed_start(&conn->last_used_tv);
    // Cached statements are destroyed through the driver while their connection is still open, so
    // the cache has to go before cb_disconnect.
    M_cache_strvp_destroy(conn->stmt_cache);
    conn->stmt_cache = NULL;
    if (conn->dconn != NULL)
        conn->pool->driver->cb_disconnect(conn->dconn);
    conn->dconn = NULL;
    if (trace)
        M_sql_trace_message_conn(M_SQL_TRACE_DISCONNECTED, conn, M_SQL_ERROR_SUCCESS, NULL);
    M_free(conn);
}

// Pool lock held.
void mark_host_failed(M_sql_connpool_t *pool, M_sql_connpool_data_t *sub, size_t host)
{
    if (host >= sub->num_hosts)
        return;
    sub->host_fail[host] = M_time();
    // The index moves only if it still points at the failed host, so several connections failing
    // on one host advance it once. With 3 hosts, a failure of host 2 wraps to host 0. Under load
    // balancing conn_create does the rotating instead.
    if (!(pool->flags & M_SQL_CONNPOOL_FLAG_LOAD_BALANCE) && sub->host_idx == host)
        sub->host_idx = (sub->host_idx + 1) % sub->num_hosts;
}

// Opens one connection for a slot the caller has already marked as taken. Call it without the pool
// lock: it takes the lock for short steps and connects outside it, so other threads can go on
// using the pool. A new connection is in no list yet; on failure it is freed, *out stays NULL and
// the slot is left to the caller.
M_sql_error_code conn_create(M_sql_conn_t **out, M_sql_connpool_t *pool, M_sql_connpool_data_t *sub, size_t slot,
                             char *error, size_t error_size)
{
    char internal[512];
    // Drivers and the failure trace always get a real buffer, even when the caller wants no
    // message.
    if (error == NULL || error_size == 0) {
        error      = internal;
        error_size = sizeof(internal);
    }
    error[0] = '\0';
    *out     = NULL;
    M_sql_conn_t *conn = static_cast<M_sql_conn_t *>(M_malloc_zero(sizeof(*conn)));
    conn->id         = slot;
    conn->pool       = pool;
    conn->subpool    = sub;
    conn->state      = M_SQL_CONN_STATE_OK;
    conn->stmt_cache = M_cache_strvp_create(32, M_CACHE_STRVP_NONE, stmt_cache_free);
    conn->serial     = ++conn_serial;

    M_thread_mutex_lock(pool->lock);
    size_t host = sub->host_idx;
    // Load balancing takes the current host and moves the index on for the next connection.
    // Otherwise connections stay on host_idx, but once that has moved off host 0, earlier hosts
    // are tried again when their fallback time has passed.
    if (pool->flags & M_SQL_CONNPOOL_FLAG_LOAD_BALANCE) {
        sub->host_idx = (sub->host_idx + 1) % sub->num_hosts;
    } else if (sub->host_idx != 0 && pool->fallback_time > 0) {
        M_time_t now = M_time();
        for (size_t i = 0; i < sub->host_idx; i++) {
            // With a fallback time of 60 and host 0 failed at 1000, host 0 is chosen again from
            // 1060 on. Setting its failure time to 0 keeps it eligible for later connections too,
            // until a new failure stores a fresh time. host_idx itself does not change.
            if (sub->host_fail[i] + pool->fallback_time <= now) {
                host              = i;
                sub->host_fail[i] = 0;
                break;
            }
        }
    }
    M_thread_mutex_unlock(pool->lock);
    conn->host_idx = host;

    M_time_elapsed_start(&conn->start_tv);
    M_sql_trace_message_conn(M_SQL_TRACE_CONNECTING, conn, M_SQL_ERROR_SUCCESS, NULL);
    M_sql_error_code err = pool->driver->cb_connect(&conn->dconn, pool, sub->readonly, host, error, error_size);
    conn->connect_time_ms = M_time_elapsed(&conn->start_tv);
    if (err == M_SQL_ERROR_SUCCESS && pool->driver->cb_connect_runonce != NULL) {
        M_thread_mutex_lock(pool->lock);
        // Each subpool reports "first" to the driver only for slot 0, and only until a slot 0
        // connection has succeeded once.
        bool first = (slot == 0 && !sub->runonce_done);
        M_thread_mutex_unlock(pool->lock);
        err = pool->driver->cb_connect_runonce(conn, pool->dpool, first, sub->readonly, error, error_size);
        // A result row is not a valid outcome of the run-once step, so it is turned into a failure
        // and the connection is dropped.
        if (err == M_SQL_ERROR_SUCCESS_ROW)
            err = M_SQL_ERROR_QUERY_FAILURE;
    }
    if (err == M_SQL_ERROR_SUCCESS) {
        M_time_elapsed_start(&conn->last_used_tv);
        M_sql_trace_message_conn(M_SQL_TRACE_CONNECTED, conn, M_SQL_ERROR_SUCCESS, NULL);
        if (slot == 0) {
            M_thread_mutex_lock(pool->lock);
            sub->runonce_done = true;
            M_thread_mutex_unlock(pool->lock);
        }
        *out = conn;
        return M_SQL_ERROR_SUCCESS;
    }
    // The trace callback receives the connection, so this has to come before conn_destroy frees
    // it. It also stands in for the disconnect messages, which are switched off below.
    M_sql_trace_message_conn(M_SQL_TRACE_CONNECT_FAILED, conn, err, error);
    M_thread_mutex_lock(pool->lock);
    mark_host_failed(pool, sub, host);
    M_thread_mutex_unlock(pool->lock);
    conn_destroy(conn, false);
    return err;
}

// Pool lock held.
void set_used(M_sql_connpool_data_t *sub, M_sql_conn_t *conn, bool is_new, bool for_trans)
{
    // Queue insertion and the drop of num_opening happen under one lock hold. Between them the
    // connection would count twice against max_conns.
    M_queue_insert(sub->inuse, conn);
    if (is_new)
        sub->num_opening--;
    conn->in_trans = for_trans;
    // Both transaction timers start at acquisition, so the idle time is defined even before the
    // first statement has run.
    if (for_trans) {
        M_time_elapsed_start(&conn->trans_start_tv);
        M_time_elapsed_start(&conn->trans_last_tv);
    }
}

// Opens the first connection of a subpool, or all of them with the prespawn flag, and puts them on
// the idle list. The first slot that cannot connect to a host ends the run; connections already
// opened stay idle for pool_stop to close.
M_sql_error_code spawn(M_sql_connpool_t *pool, M_sql_connpool_data_t *sub, char *error, size_t error_size)
{
    // A readonly pool that was never added has max_conns 0 and counts as started.
    if (sub->max_conns == 0)
        return M_SQL_ERROR_SUCCESS;
    size_t n = (pool->flags & M_SQL_CONNPOOL_FLAG_PRESPAWN_ALL) ? sub->max_conns : 1;
    for (size_t slot = 0; slot < n; slot++) {
        M_thread_mutex_lock(pool->lock);
        // Slot values: 1 is taken, 0 is unused or closed in good order, 2 is left by a failure.
        // Both 0 and 2 can be taken again.
        sub->slots[slot] = 1;
        M_thread_mutex_unlock(pool->lock);
        char             msg[256] = "";
        M_sql_error_code err      = M_SQL_ERROR_CONN_FAILED;
        M_sql_conn_t    *conn     = NULL;
        // One try per host is enough to get round the list, because a failure, or the load
        // balancing rotation, moves host_idx on before the next try.
        for (size_t attempt = 0; attempt < sub->num_hosts; attempt++) {
            err = conn_create(&conn, pool, sub, slot, msg, sizeof(msg));
            if (err == M_SQL_ERROR_SUCCESS)
                break;
        }
        if (conn == NULL) {
            M_thread_mutex_lock(pool->lock);
            sub->slots[slot] = 2;
            M_thread_mutex_unlock(pool->lock);
            M_sql_set_error(error, error_size, "(%s) #%zu of %zu: %s", sub->readonly ? "RO" : "RW", slot + 1, n, msg);
            return err;
        }
        M_thread_mutex_lock(pool->lock);
        if (slot == 0 && !sub->readonly) {
            // A start that failed later, for example in the readonly pool, may be repeated, so a
            // string from the earlier run is freed first.
            M_free(pool->server_version);
            pool->server_version = M_strdup(pool->driver->cb_serverversion(conn->dconn));
        }
        M_llist_insert(sub->idle, conn);
        M_thread_mutex_unlock(pool->lock);
    }
    return M_SQL_ERROR_SUCCESS;
}

// Configures one half of the pool from a connection string. The structure is filled only after the
// driver has accepted the string, so a failure leaves it zeroed and M_sql_connpool_destroy can
// still handle it.
M_sql_error_code add_subpool(M_sql_connpool_t *pool, M_sql_connpool_data_t *sub, bool readonly,
                             const char *conn_str, size_t max_conns, char *error, size_t error_size)
{
    // A non-NULL idle list is the mark of a configured subpool; other functions test the same
    // field.
    if (sub->idle != NULL) {
        M_sql_set_error(error, error_size, "Pool has already been configured");
        return M_SQL_ERROR_INVALID_USE;
    }
    M_hash_dict_t *dict = M_hash_dict_deserialize(conn_str, M_str_len(conn_str), ';', '=', '\'', '\'',
                                                  M_HASH_DICT_CASECMP);
    if (dict == NULL) {
        M_sql_set_error(error, error_size, "Failed to parse connection string");
        return M_SQL_ERROR_INVALID_USE;
    }
    size_t num_hosts = 0;
    // Both halves pass the same dpool pointer, so for the readonly half the driver finds the
    // object it stored for the read-write one.
    bool   ok = pool->driver->cb_createpool(&pool->dpool, pool, readonly, dict, &num_hosts, error, error_size);
    M_hash_dict_destroy(dict);
    if (!ok)
        return M_SQL_ERROR_INVALID_USE;
    // The host index is advanced modulo num_hosts, so zero would mean a division by zero.
    if (num_hosts == 0)
        num_hosts = 1;
    sub->readonly  = readonly;
    sub->cond      = M_thread_cond_create(0);
    sub->idle      = M_llist_create(NULL, M_LLIST_NONE);
    sub->inuse     = M_queue_create(NULL, NULL);
    sub->slots     = static_cast<int32_t *>(M_malloc_zero(sizeof(int32_t) * max_conns));
    sub->host_fail = static_cast<M_time_t *>(M_malloc_zero(sizeof(M_time_t) * num_hosts));
    sub->num_hosts = num_hosts;
    sub->max_conns = max_conns;
    return M_SQL_ERROR_SUCCESS;
}

void subpool_free(M_sql_connpool_data_t *sub)
{
    if (sub->idle != NULL) {
        M_sql_conn_t *c;
        while ((c = static_cast<M_sql_conn_t *>(M_llist_take_node(M_llist_first(sub->idle)))) != NULL)
            conn_destroy(c, false);
        M_llist_destroy(sub->idle, false);
    }
    M_queue_destroy(sub->inuse);
    M_thread_cond_destroy(sub->cond);
    M_free(sub->slots);
    M_free(sub->host_fail);
    // Clearing the structure makes the subpool read as not configured again.
    M_mem_set(sub, 0, sizeof(*sub));
}

// Closes the idle connections and marks the pool as stopped. Both subpools are checked before
// either is touched, so a refusal with M_SQL_ERROR_INUSE leaves all connections open and the pool
// started.
M_sql_error_code pool_stop(M_sql_connpool_t *pool)
{
    M_thread_mutex_lock(pool->lock);
    __atomic_fetch_add(&pool->stall_passes, 1, __ATOMIC_SEQ_CST);
    M_sql_connpool_data_t *subs[2] = { &pool->rw, &pool->ro };
    for (M_sql_connpool_data_t *sub : subs) {
        // Waiters and half-open connections count as use as well: their threads hold pointers into
        // the subpool and will come back to take the lock.
        if ((sub->inuse != NULL && M_queue_len(sub->inuse) > 0) || sub->num_waiters > 0 || sub->num_opening > 0) {
            M_thread_mutex_unlock(pool->lock);
            return M_SQL_ERROR_INUSE;
        }
    }
    for (M_sql_connpool_data_t *sub : subs) {
        if (sub->idle == NULL)
            continue;
        M_sql_conn_t *c;
        while ((c = static_cast<M_sql_conn_t *>(M_llist_take_node(M_llist_first(sub->idle)))) != NULL) {
            // The slot is released before the connection is freed, since its index is read from
            // the connection.
            if (c->id < sub->max_conns)
                sub->slots[c->id] = 0;
            conn_destroy(c, true);
        }
    }
    pool->started = false;
    M_thread_mutex_unlock(pool->lock);
    return M_SQL_ERROR_SUCCESS;
}

} // namespace

// Builds a pool with its read-write half but opens no connection; that is left to
// M_sql_connpool_start. *pool stays NULL unless everything succeeded.
extern "C" M_sql_error_code M_sql_connpool_create(M_sql_connpool_t **pool, const char *driver, const char *conn_str,
                                                  const char *username, const char *password, size_t max_conns,
                                                  uint32_t flags, char *error, size_t error_size)
{
    if (error != NULL && error_size > 0)
        error[0] = '\0';
    if (pool == NULL)
        return M_SQL_ERROR_INVALID_USE;
    *pool = NULL;
    if (M_str_isempty(driver)) {
        M_sql_set_error(error, error_size, "must specify a driver");
        return M_SQL_ERROR_INVALID_USE;
    }
    if (M_str_isempty(conn_str)) {
        M_sql_set_error(error, error_size, "must specify a valid connection string");
        return M_SQL_ERROR_INVALID_USE;
    }
    if (max_conns == 0) {
        M_sql_set_error(error, error_size, "must specify maximum number of connections greater than 0");
        return M_SQL_ERROR_INVALID_USE;
    }
    M_sql_driver_t  *drv = NULL;
    M_sql_error_code err = M_sql_driver_init(driver, &drv, error, error_size);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;

    M_sql_connpool_t *p = static_cast<M_sql_connpool_t *>(M_malloc_zero(sizeof(*p)));
    p->lock            = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    p->driver          = drv;
    p->username        = M_strdup(username);
    p->password        = M_strdup(password);
    p->flags           = flags;
    M_timeval_t tv;
    M_time_gettimeofday(&tv);
    p->rand            = M_rand_create(static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
    p->groupinsert     = M_hash_strvp_create(8, 75, M_HASH_STR_NONE, NULL);
    p->retry_max_count = M_SQL_RETRY_DEFAULT_MAX_COUNT;
    p->retry_max_ms    = M_SQL_RETRY_DEFAULT_MAX_MS;
    if (add_subpool(p, &p->rw, false, conn_str, max_conns, error, error_size) != M_SQL_ERROR_SUCCESS) {
        // The pool is zeroed at allocation and nothing is in use yet, so the normal destroy path
        // also cleans up this partly built one.
        M_sql_connpool_destroy(p);
        return M_SQL_ERROR_INVALID_USE;
    }
    *pool = p;
    return M_SQL_ERROR_SUCCESS;
}

// Adds the optional readonly half. add_subpool runs after the lock is released, so this call must
// not overlap with M_sql_connpool_start on the same pool.
extern "C" M_sql_error_code M_sql_connpool_add_readonly_pool(M_sql_connpool_t *pool, const char *conn_str,
                                                             size_t max_conns, char *error, size_t error_size)
{
    if (error != NULL && error_size > 0)
        error[0] = '\0';
    if (pool == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_thread_mutex_lock(pool->lock);
    bool started = pool->started;
    M_thread_mutex_unlock(pool->lock);
    if (started) {
        M_sql_set_error(error, error_size, "Pool is already started, cannot add readonly pool");
        return M_SQL_ERROR_INVALID_USE;
    }
    if (M_str_isempty(conn_str)) {
        M_sql_set_error(error, error_size, "must specify a valid connection string");
        return M_SQL_ERROR_INVALID_USE;
    }
    if (max_conns == 0) {
        M_sql_set_error(error, error_size, "must specify maximum number of connections greater than 0");
        return M_SQL_ERROR_INVALID_USE;
    }
    return add_subpool(pool, &pool->ro, true, conn_str, max_conns, error, error_size);
}

extern "C" bool M_sql_connpool_add_trace(M_sql_connpool_t *pool, M_sql_trace_cb_t cb, void *cb_arg)
{
    if (pool == NULL || cb == NULL)
        return false;
    M_thread_mutex_lock(pool->lock);
    // The callback can be set only before the start, which lets M_sql_connpool_get_cb read it
    // later without the lock.
    bool ok = !pool->started;
    if (ok) {
        pool->trace_cb  = cb;
        pool->trace_arg = cb_arg;
    }
    M_thread_mutex_unlock(pool->lock);
    return ok;
}

// All values are in seconds. A negative value keeps the current setting and 0 switches the limit
// off, because the places that use them test for values above 0.
extern "C" void M_sql_connpool_set_timeouts(M_sql_connpool_t *pool, int64_t max_conn_time_s, int64_t max_idle_time_s,
                                            int64_t fallback_s)
{
    if (pool == NULL)
        return;
    M_thread_mutex_lock(pool->lock);
    if (max_conn_time_s >= 0)
        pool->max_conn_time = max_conn_time_s;
    if (max_idle_time_s >= 0)
        pool->max_idle_time = max_idle_time_s;
    if (fallback_s >= 0)
        pool->fallback_time = fallback_s;
    M_thread_mutex_unlock(pool->lock);
}

// Here 0 means "keep the current limit", so retries cannot be made unlimited or switched off
// through it.
extern "C" void M_sql_connpool_set_retry_limits(M_sql_connpool_t *pool, size_t max_count, uint64_t max_ms)
{
    if (pool == NULL)
        return;
    M_thread_mutex_lock(pool->lock);
    if (max_count > 0)
        pool->retry_max_count = max_count;
    if (max_ms > 0)
        pool->retry_max_ms = max_ms;
    M_thread_mutex_unlock(pool->lock);
}

extern "C" M_sql_error_code M_sql_connpool_start(M_sql_connpool_t *pool, char *error, size_t error_size)
{
    if (error != NULL && error_size > 0)
        error[0] = '\0';
    if (pool == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_thread_mutex_lock(pool->lock);
    if (pool->started) {
        M_thread_mutex_unlock(pool->lock);
        M_sql_set_error(error, error_size, "pool already started");
        return M_SQL_ERROR_INVALID_USE;
    }
    // Set before any connection is opened, so a second start running at the same time is refused
    // instead of filling the same slots.
    pool->started = true;
    M_thread_mutex_unlock(pool->lock);
    M_sql_error_code err = spawn(pool, &pool->rw, error, error_size);
    if (err == M_SQL_ERROR_SUCCESS)
        err = spawn(pool, &pool->ro, error, error_size);
    // Closes whatever was opened before the failure and clears the started flag, so that the
    // caller can try again.
    if (err != M_SQL_ERROR_SUCCESS)
        pool_stop(pool);
    return err;
}

// Frees the pool unless it is still in use; in that case M_SQL_ERROR_INUSE is returned and the
// pool remains valid. The driver is not released, as it belongs to the registry.
extern "C" M_sql_error_code M_sql_connpool_destroy(M_sql_connpool_t *pool)
{
    if (pool == NULL)
        return M_SQL_ERROR_INVALID_USE;
    M_sql_error_code err = pool_stop(pool);
    if (err != M_SQL_ERROR_SUCCESS)
        return err;
    // Connections go before cb_destroypool, because the driver's pool object is what they were
    // opened from.
    subpool_free(&pool->rw);
    subpool_free(&pool->ro);
    M_free(pool->server_version);
    M_free(pool->username);
    M_free(pool->password);
    if (pool->dpool != NULL)
        pool->driver->cb_destroypool(pool->dpool);
    M_rand_destroy(pool->rand);
    M_hash_strvp_destroy(pool->groupinsert, false);
    M_thread_mutex_destroy(pool->lock);
    M_free(pool);
    return M_SQL_ERROR_SUCCESS;
}

// The version comes from the read-write connection in slot 0, so it is NULL until a start has
// opened that one. The string belongs to the pool.
extern "C" const char *M_sql_connpool_server_version(M_sql_connpool_t *pool)
{
    return pool ? pool->server_version : NULL;
}

extern "C" const char *M_sql_connpool_driver_display_name(M_sql_connpool_t *pool)
{
    return pool ? pool->driver->display_name : NULL;
}

extern "C" const char *M_sql_connpool_driver_name(M_sql_connpool_t *pool)
{
    return pool ? pool->driver->name : NULL;
}

extern "C" const char *M_sql_connpool_driver_version(M_sql_connpool_t *pool)
{
    return pool ? pool->driver->version : NULL;
}

extern "C" uint32_t M_sql_connpool_flags(M_sql_connpool_t *pool)
{
    return pool ? pool->flags : 0;
}

// Counts idle and in-use connections. Those still being opened are left out, and a half that was
// never configured gives 0.
extern "C" size_t M_sql_connpool_active_conns(M_sql_connpool_t *pool, bool readonly)
{
    if (pool == NULL)
        return 0;
    M_thread_mutex_lock(pool->lock);
    M_sql_connpool_data_t *sub = readonly ? &pool->ro : &pool->rw;
    size_t n = 0;
    if (sub->idle != NULL)
        n = M_llist_len(sub->idle) + M_queue_len(sub->inuse);
    M_thread_mutex_unlock(pool->lock);
    return n;
}

extern "C" const M_sql_driver_t *M_sql_connpool_get_driver(M_sql_connpool_t *pool)
{
    return pool ? pool->driver : NULL;
}

extern "C" M_sql_trace_cb_t M_sql_connpool_get_cb(M_sql_connpool_t *pool, void **cb_arg)
{
    if (pool == NULL)
        return NULL;
    if (cb_arg != NULL)
        *cb_arg = pool->trace_arg;
    return pool->trace_cb;
}

// The driver needs a live connection to answer, so one is borrowed from the read-write half. The
// call can therefore block when the pool is busy, and a failed acquire looks the same as a driver
// without flags.
extern "C" M_sql_driver_flags_t M_sql_connpool_get_driver_flags(M_sql_connpool_t *pool)
{
    if (pool == NULL || pool->driver->cb_flags == NULL)
        return M_SQL_DRIVER_FLAG_NONE;
    M_sql_conn_t *conn = M_sql_connpool_acquire_conn(pool, false, false);
    if (conn == NULL)
        return M_SQL_DRIVER_FLAG_NONE;
    M_sql_driver_flags_t f = pool->driver->cb_flags(conn);
    M_sql_connpool_release_conn(conn);
    return f;
}

// Hands out an idle connection, opens a new one if there is room, or waits. The result is on the
// in-use queue and must go back through M_sql_connpool_release_conn. Each turn of the outer loop
// starts without the lock and decides afresh from the pool's current state.
M_sql_conn_t *M_sql_connpool_acquire_conn_ex(M_sql_connpool_t *pool, bool readonly, bool for_trans,
                                             M_sql_error_code *err_out, char *error, size_t error_size)
{
    // Preset for the exits that find a NULL or stopped pool; the success and connect-failure exits
    // overwrite it.
    if (err_out != NULL)
        *err_out = M_SQL_ERROR_INVALID_USE;
    if (pool == NULL)
        return NULL;
    bool            waited      = false;
    bool            prev_failed = false;
    size_t          prev_slot   = 0;
    M_sql_retry_t   retry;
    char            connerr[512] = "";
    M_sql_error_code last_err    = M_SQL_ERROR_CONN_FAILED;
    M_sql_retry_start(&retry);
    for (;;) {
        M_thread_mutex_lock(pool->lock);
        if (!pool->started) {
            M_thread_mutex_unlock(pool->lock);
            M_sql_set_error(error, error_size, "pool not started");
            return NULL;
        }
        // Without a readonly half, readonly requests are served from the read-write one, and the
        // connection then reports itself as not readonly.
        M_sql_connpool_data_t *sub = (readonly && pool->ro.max_conns > 0) ? &pool->ro : &pool->rw;
        if (prev_failed) {
            // The cleanup of a failed connect waits until here, so the attempt still held its
            // place during the pause. It cannot be lost to the stopped check above, since
            // pool_stop refuses while num_opening is above 0.
            sub->num_opening--;
            sub->slots[prev_slot] = 2;
            prev_failed           = false;
            // A database that stays unreachable must not hold the caller forever.
            if (!retry_allowed_locked(pool, &retry)) {
                // This thread gives its place back without using it, so a waiter is woken to try.
                M_thread_cond_signal(sub->cond);
                M_thread_mutex_unlock(pool->lock);
                if (err_out != NULL)
                    *err_out = last_err;
                M_sql_set_error(error, error_size, "%s", connerr);
                return NULL;
            }
        }
        // A newcomer lines up behind threads that are already waiting instead of taking a
        // connection just meant for one of them. It does so once; after that the loop below
        // decides.
        if (sub->num_waiters > 0 && !waited) {
            sub->num_waiters++;
            M_thread_cond_wait(sub->cond, pool->lock);
            sub->num_waiters--;
            waited = true;
        }
        // The conditions are tested again after each wake-up, because another thread may have
        // taken the connection first and condition waits can also end without a signal.
        for (;;) {
            if (!pool->started)
                break;
            if (M_llist_len(sub->idle) > 0)
                break;
            // With no idle connection left, opening plus in-use is the whole load. With a maximum
            // of 5, three in use and one opening give 4, so one more may be opened.
            if (sub->num_opening + M_queue_len(sub->inuse) < sub->max_conns)
                break;
            sub->num_waiters++;
            M_thread_cond_wait(sub->cond, pool->lock);
            sub->num_waiters--;
            waited = true;
        }
        if (!pool->started) {
            M_thread_mutex_unlock(pool->lock);
            M_sql_set_error(error, error_size, "pool not started");
            return NULL;
        }
        if (M_llist_len(sub->idle) > 0) {
            M_sql_conn_t *conn = static_cast<M_sql_conn_t *>(M_llist_take_node(M_llist_first(sub->idle)));
            // Division drops the fraction: with a limit of 300, an idle time of 300999 ms still
            // passes and 301000 ms does not. An expired connection is closed and the search starts
            // over, with the next idle connection or a new one.
            if (pool->max_idle_time > 0 &&
                static_cast<int64_t>(M_sql_pool_elapsed_ms(&conn->last_used_tv) / 1000) > pool->max_idle_time) {
                if (conn->id < sub->max_conns)
                    sub->slots[conn->id] = 0;
                conn_destroy(conn, true);
                M_thread_mutex_unlock(pool->lock);
                continue;
            }
            set_used(sub, conn, false, for_trans);
            M_thread_mutex_unlock(pool->lock);
            if (err_out != NULL)
                *err_out = M_SQL_ERROR_SUCCESS;
            return conn;
        }
        // Open a new connection.
        sub->num_opening++;
        size_t slot = 0;
        for (size_t i = 0; i < sub->max_conns; i++) {
            if (sub->slots[i] != 1) {
                slot = i;
                break;
            }
        }
        // Marked before the lock is released, so no other thread picks the same slot while this
        // one connects.
        sub->slots[slot] = 1;
        M_thread_mutex_unlock(pool->lock);
        M_sql_conn_t    *conn = NULL;
        M_sql_error_code err  = conn_create(&conn, pool, sub, slot, connerr, sizeof(connerr));
        if (err != M_SQL_ERROR_SUCCESS) {
            last_err    = err;
            // A tenth of a second between tries, spent without the lock so that other threads can
            // proceed.
            M_thread_sleep(100000);
            prev_failed = true;
            prev_slot   = slot;
            waited      = true; // do not queue behind waiters again
            continue;
        }
        M_thread_mutex_lock(pool->lock);
        // Turns the place held by num_opening into an in-use entry in one step, so the load never
        // seems lower than it is.
        set_used(sub, conn, true, for_trans);
        M_thread_mutex_unlock(pool->lock);
        if (err_out != NULL)
            *err_out = M_SQL_ERROR_SUCCESS;
        return conn;
    }
}

extern "C" M_sql_conn_t *M_sql_connpool_acquire_conn(M_sql_connpool_t *pool, bool readonly, bool for_trans)
{
    return M_sql_connpool_acquire_conn_ex(pool, readonly, for_trans, NULL, NULL, 0);
}

// Takes a connection back and either closes it or makes it idle. The caller must not touch it
// afterwards, as it may be freed here.
extern "C" void M_sql_connpool_release_conn(M_sql_conn_t *conn)
{
    if (conn == NULL)
        return;
    // Both pointers are read up front because the connection may be gone by the time the condition
    // is signalled.
    M_sql_connpool_t      *pool = conn->pool;
    M_sql_connpool_data_t *sub  = conn->subpool;
    M_thread_mutex_lock(pool->lock);
    M_queue_take(sub->inuse, conn);
    // A failed connection is never used again. Its host is marked as failed too, so without load
    // balancing the next connection goes to another host if there is one.
    if (conn->state == M_SQL_CONN_STATE_FAILED) {
        if (conn->id < sub->max_conns)
            sub->slots[conn->id] = 2;
        mark_host_failed(pool, sub, conn->host_idx);
        conn_destroy(conn, false);
    } else if (pool->max_conn_time > 0 &&
               static_cast<int64_t>(M_sql_pool_elapsed_ms(&conn->start_tv) / 1000) > pool->max_conn_time) {
        // Too old but healthy: the slot returns to 0 and the host is not blamed. Age is checked
        // only on release, so a connection in use is not cut off.
        if (conn->id < sub->max_conns)
            sub->slots[conn->id] = 0;
        conn_destroy(conn, true);
    } else {
        // This also clears a pending rollback state, so the next user starts with a clean one.
        conn->state = M_SQL_CONN_STATE_OK;
        M_time_elapsed_start(&conn->last_used_tv);
        conn->in_trans = false;
        __atomic_store_n(&conn->stmt, static_cast<M_sql_stmt_t *>(NULL), __ATOMIC_SEQ_CST);
        M_llist_insert(sub->idle, conn);
    }
    // Every path above leaves either an idle connection or room for a new one, so one waiter can
    // go on.
    M_thread_cond_signal(sub->cond);
    M_thread_mutex_unlock(pool->lock);
}

extern "C" M_sql_conn_state_t M_sql_conn_get_state(M_sql_conn_t *conn)
{
    // A missing connection counts as failed, so callers need no separate NULL check.
    return conn ? conn->state : M_SQL_CONN_STATE_FAILED;
}

extern "C" void M_sql_conn_set_state(M_sql_conn_t *conn, M_sql_conn_state_t state)
{
    if (conn != NULL)
        conn->state = state;
}

extern "C" void M_sql_conn_set_state_from_error(M_sql_conn_t *conn, M_sql_error_code err)
{
    if (conn == NULL)
        return;
    // Other errors leave the state alone. A lost connection is tested first, as it makes the pool
    // discard the connection, while a rollback state still lets it be used again.
    if (M_sql_error_is_disconnect(err))
        conn->state = M_SQL_CONN_STATE_FAILED;
    else if (M_sql_error_is_rollback(err))
        conn->state = M_SQL_CONN_STATE_ROLLBACK;
}

// The current statement is marked and cleared without the pool lock. A stall
// pass counts itself in pool->stall_passes before it reads any connection's
// statement; clearing stores NULL and then reads that count (both in one
// total order), so either the pass sees NULL or the clearing sees the pass
// and waits for it by taking the pool lock before the statement may go.
void M_sql_conn_use_stmt_at(M_sql_conn_t *conn, M_sql_stmt_t *stmt, const M_timeval_t *now)
{
    if (conn == NULL)
        return;
    // The start time goes in before the statement is published, so a stall pass that sees the
    // statement does not pair it with the previous one's start time.
    M_sql_tv_store(&conn->query_start_tv, now);
    __atomic_store_n(&conn->stmt, stmt, __ATOMIC_RELEASE);
}

void M_sql_conn_release_stmt_at(M_sql_conn_t *conn, const M_timeval_t *now)
{
    if (conn == NULL)
        return;
    // Idle time within a transaction counts from the end of its latest statement.
    if (conn->in_trans)
        M_sql_tv_store(&conn->trans_last_tv, now);
    __atomic_store_n(&conn->stmt, static_cast<M_sql_stmt_t *>(NULL), __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&conn->pool->stall_passes, __ATOMIC_SEQ_CST) != 0) {
        M_thread_mutex_lock(conn->pool->lock);
        M_thread_mutex_unlock(conn->pool->lock);
    }
}

extern "C" void M_sql_conn_use_stmt(M_sql_conn_t *conn, M_sql_stmt_t *stmt)
{
    M_timeval_t now;
    M_time_elapsed_start(&now);
    M_sql_conn_use_stmt_at(conn, stmt, &now);
}

extern "C" void M_sql_conn_release_stmt(M_sql_conn_t *conn)
{
    M_timeval_t now;
    M_time_elapsed_start(&now);
    M_sql_conn_release_stmt_at(conn, &now);
}

extern "C" M_sql_stmt_t *M_sql_conn_get_curr_stmt(M_sql_conn_t *conn)
{
    return conn ? __atomic_load_n(&conn->stmt, __ATOMIC_SEQ_CST) : NULL;
}

extern "C" const M_sql_driver_t *M_sql_conn_get_driver(M_sql_conn_t *conn)
{
    return conn ? conn->pool->driver : NULL;
}

// Returns the driver statement cached for exactly this query text, or NULL. The cache still owns
// it, and a later insert may evict it.
extern "C" M_sql_driver_stmt_t *M_sql_conn_get_stmt_cache(M_sql_conn_t *conn, const char *query)
{
    if (conn == NULL || M_str_isempty(query))
        return NULL;
    stmt_cache_entry_t *e = static_cast<stmt_cache_entry_t *>(M_cache_strvp_get_direct(conn->stmt_cache, query));
    return e ? e->dstmt : NULL;
}

// Stores a driver statement under its query text and hands its ownership to the connection's
// cache. Passing NULL only removes the entry.
extern "C" void M_sql_conn_set_stmt_cache(M_sql_conn_t *conn, const char *query, M_sql_driver_stmt_t *stmt)
{
    if (conn == NULL || M_str_isempty(query))
        return;
    stmt_cache_entry_t *e = static_cast<stmt_cache_entry_t *>(M_cache_strvp_get_direct(conn->stmt_cache, query));
    if (e != NULL) {
        // Storing the same statement again must do nothing: the removal below would destroy the
        // very statement being stored.
        if (e->dstmt == stmt)
            return;
        M_cache_strvp_remove(conn->stmt_cache, query);
    }
    if (stmt == NULL)
        return;
    e        = static_cast<stmt_cache_entry_t *>(M_malloc_zero(sizeof(*e)));
    e->conn  = conn;
    e->dstmt = stmt;
    M_cache_strvp_insert(conn->stmt_cache, query, e);
}

void M_sql_stmt_cache_remove(M_sql_conn_t *conn, const char *query)
{
    if (conn == NULL || M_str_isempty(query))
        return;
    // Removal goes through stmt_cache_free, which destroys the driver statement and raises
    // cache_gen.
    M_cache_strvp_remove(conn->stmt_cache, query);
}

bool M_sql_conn_is_readonly_int(const M_sql_conn_t *conn)
{
    // Tells which half of the pool the connection came from, not what the caller asked for.
    return conn != NULL && conn->subpool->readonly;
}

extern "C" uint64_t M_sql_conn_duration_start_ms(M_sql_conn_t *conn)
{
    return conn ? M_time_elapsed(&conn->start_tv) : 0;
}

// Measures from the last connect or release, so for a connection in use it includes the time it
// had been idle before.
extern "C" uint64_t M_sql_conn_duration_last_ms(M_sql_conn_t *conn)
{
    return conn ? M_time_elapsed(&conn->last_used_tv) : 0;
}

// The start time is set only when a connection is acquired for a transaction, so the value has
// meaning only for such connections.
extern "C" uint64_t M_sql_conn_duration_trans_ms(M_sql_conn_t *conn)
{
    return conn ? M_time_elapsed(&conn->trans_start_tv) : 0;
}

extern "C" uint64_t M_sql_conn_duration_trans_last_ms(M_sql_conn_t *conn)
{
    if (conn == NULL)
        return 0;
    // Another thread may be storing this time without the pool lock, so a copy is loaded first and
    // measured afterwards.
    M_timeval_t tv = M_sql_tv_load(&conn->trans_last_tv);
    return M_time_elapsed(&tv);
}

extern "C" uint64_t M_sql_conn_duration_query_ms(M_sql_conn_t *conn)
{
    if (conn == NULL)
        return 0;
    M_timeval_t tv = M_sql_tv_load(&conn->query_start_tv);
    return M_time_elapsed(&tv);
}

// Reports statements and transactions that have run too long, judged from the in-use queues of
// both halves. A limit of 0 switches its check off. The trace callback runs with the pool lock
// held, so it must not acquire or release connections of this pool.
extern "C" void M_sql_connpool_trace_stalls(M_sql_connpool_t *pool, size_t query_s, size_t trans_idle_s,
                                            size_t trans_s)
{
    if (pool == NULL)
        return;
    M_thread_mutex_lock(pool->lock);
    __atomic_fetch_add(&pool->stall_passes, 1, __ATOMIC_SEQ_CST);
    M_sql_connpool_data_t *subs[2] = { &pool->rw, &pool->ro };
    for (M_sql_connpool_data_t *sub : subs) {
        if (sub->inuse == NULL)
            continue;
        M_queue_foreach_t *cursor = NULL;
        void              *member = NULL;
        while (M_queue_foreach(sub->inuse, &cursor, &member)) {
            M_sql_conn_t *c         = static_cast<M_sql_conn_t *>(member);
            M_sql_stmt_t *cstmt     = __atomic_load_n(&c->stmt, __ATOMIC_SEQ_CST);
            M_timeval_t   query_tv  = M_sql_tv_load(&c->query_start_tv);
            M_timeval_t   tlast_tv  = M_sql_tv_load(&c->trans_last_tv);
            // Limits are in seconds: with query_s 5, a statement is reported from 5000 ms on, and
            // again in each later pass while it still runs.
            if (query_s && cstmt != NULL && M_sql_pool_elapsed_ms(&query_tv) >= query_s * 1000)
                M_sql_trace_message(M_SQL_TRACE_STALL_QUERY, pool, c, NULL, cstmt, M_SQL_ERROR_UNSET, NULL);
            if (trans_idle_s && c->in_trans && M_sql_pool_elapsed_ms(&tlast_tv) >= trans_idle_s * 1000)
                M_sql_trace_message(M_SQL_TRACE_STALL_TRANS_IDLE, pool, c, NULL, NULL, M_SQL_ERROR_UNSET, NULL);
            if (trans_s && c->in_trans && M_sql_pool_elapsed_ms(&c->trans_start_tv) >= trans_s * 1000)
                M_sql_trace_message(M_SQL_TRACE_STALL_TRANS_LONG, pool, c, NULL, NULL, M_SQL_ERROR_UNSET, NULL);
        }
        M_queue_foreach_free(cursor);
    }
    __atomic_fetch_sub(&pool->stall_passes, 1, __ATOMIC_SEQ_CST);
    M_thread_mutex_unlock(pool->lock);
}

// Builds an id from 18 time bits above 45 random bits. That uses 63 bits, so the result is never
// negative. A NULL pool gives 0.
extern "C" int64_t M_sql_gen_timerand_id(M_sql_connpool_t *pool)
{
    if (pool == NULL)
        return 0;
    M_thread_mutex_lock(pool->lock);
    uint64_t r = M_rand(pool->rand);
    M_thread_mutex_unlock(pool->lock);
    M_time_tm_t tm;
    M_mem_set(&tm, 0, sizeof(tm));
    M_time_togm(M_time(), &tm);
    // In 2024, with yday 10 and second 30, this is 4 * 21900 + 600 + 30 = 88230. The largest
    // values stay near 219000, below 2^18 = 262144. Ids rise roughly by day, not strictly by time,
    // and start over every ten years.
    uint64_t t = static_cast<uint64_t>((tm.year % 10) * 21900 + tm.yday * 60 + (tm.sec % 60));
    return static_cast<int64_t>(((t % (1u << 18)) << 45) | (r & ((1ULL << 45) - 1)));
}

extern "C" int32_t M_sql_gen_32bit_timerand_id(M_sql_connpool_t *pool)
{
    if (pool == NULL)
        return 0;
    M_thread_mutex_lock(pool->lock);
    uint64_t r = M_rand(pool->rand);
    M_thread_mutex_unlock(pool->lock);
    M_time_tm_t tm;
    M_mem_set(&tm, 0, sizeof(tm));
    M_time_togm(M_time(), &tm);
    // The hour fills five bits above 26 random ones. Hour 23 gives 23 * 2^26 = 1543503872 plus the
    // random part, which still fits a positive int32_t.
    return static_cast<int32_t>(((static_cast<uint32_t>(tm.hour) & 0x1F) << 26) | (r & ((1u << 26) - 1)));
}

// Shortens an id to at most max_len decimal digits by dropping low bits, so the time part survives
// and only randomness is lost. Lengths below 15 are treated as 15, so the id can then be longer
// than asked for.
extern "C" int64_t M_sql_gen_length_restricted_timerand_id(M_sql_connpool_t *pool, size_t max_len)
{
    int64_t id = M_sql_gen_timerand_id(pool);
    if (max_len < 15)
        max_len = 15;
    switch (max_len) {
        // A 63-bit id shifted by 14 stays below 2^49 = 562949953421312, which has 15 digits. The
        // other shifts leave 53, 56 and 59 bits, for 16, 17 and 18 digits; a full id has up to 19.
        case 15: return id >> 14;
        case 16: return id >> 10;
        case 17: return id >> 7;
        case 18: return id >> 4;
        default: return id;
    }
}

// ---- accessors for drivers -------------------------------------------------

extern "C" M_sql_driver_conn_t *M_sql_driver_conn_get_conn(M_sql_conn_t *conn)
{
    return conn ? conn->dconn : NULL;
}

extern "C" M_sql_connpool_t *M_sql_driver_conn_get_pool(M_sql_conn_t *conn)
{
    return conn ? conn->pool : NULL;
}

extern "C" size_t M_sql_driver_conn_get_id(M_sql_conn_t *conn)
{
    // The id is the slot index, from 0 to max_conns - 1. Since 0 is a valid slot, the result for
    // NULL cannot be told apart from it.
    return conn ? conn->id : 0;
}

extern "C" bool M_sql_driver_conn_is_readonly(M_sql_conn_t *conn)
{
    return M_sql_conn_is_readonly_int(conn);
}

extern "C" bool M_sql_driver_conn_in_trans(M_sql_conn_t *conn)
{
    // The flag follows the for_trans argument of the acquire call, so it is already set before the
    // driver has begun anything.
    return conn ? conn->in_trans : false;
}

extern "C" M_sql_driver_connpool_t *M_sql_driver_pool_get_dpool(M_sql_connpool_t *pool)
{
    return pool ? pool->dpool : NULL;
}

extern "C" M_sql_driver_connpool_t *M_sql_driver_conn_get_dpool(M_sql_conn_t *conn)
{
    // The object is shared by the read-write and readonly halves of the pool.
    return conn ? conn->pool->dpool : NULL;
}

extern "C" const char *M_sql_driver_pool_get_username(M_sql_connpool_t *pool)
{
    return pool ? pool->username : NULL;
}

extern "C" const char *M_sql_driver_pool_get_password(M_sql_connpool_t *pool)
{
    // The string belongs to the pool and is valid until the pool is destroyed.
    return pool ? pool->password : NULL;
}

extern "C" const char *M_sql_driver_conn_get_username(M_sql_conn_t *conn)
{
    return conn ? conn->pool->username : NULL;
}

extern "C" const char *M_sql_driver_conn_get_password(M_sql_conn_t *conn)
{
    return conn ? conn->pool->password : NULL;
}

namespace {
// Added to the times used for idle, lifetime and stall limits in every pool. Retry limits and the
// duration functions measure without it.
std::atomic<uint64_t> g_pool_clock_skew_ms{0};
} // namespace

uint64_t M_sql_pool_elapsed_ms(const M_timeval_t *start)
{
    // With a skew of 60000, a timer started 2000 ms ago reads 62000.
    return M_time_elapsed(start) + g_pool_clock_skew_ms.load(std::memory_order_relaxed);
}

void M_sql_pool_clock_skew_ms(uint64_t skew_ms)
{
    // Replaces the earlier skew instead of adding to it. Relaxed order is enough, as no other data
    // depends on this number.
    g_pool_clock_skew_ms.store(skew_ms, std::memory_order_relaxed);
}
