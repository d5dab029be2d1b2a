// The records behind the "sysinfo" answers and their rendering: the last
// request of every user name and API key id, the device-server connection
// failures, the networked devices' history, the running counts; each store
// behind its own mutex, held for a whole update or a whole report.
#include "u_records_int.hpp"

#include "u_bl_int.hpp"
#include "u_flows.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/qx_ipserver.h>
#include <zorvane/qx_names.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/formats/m_table.h>

#include <initializer_list>

namespace {

// What is kept of the last request under one name. The map owns the record and user_rec_free
// releases it, text members included. They start out NULL in the zeroed block and are set to
// strings, possibly empty, by u_update_user_record.
struct user_rec {
    char    *name;
    char    *device;
    char    *action;
    char    *code;
    char    *ttid;
    char    *verbiage;
    // Bit mask of actions, turned into names only when the report is built; the action member
    // above holds the text the request itself carried.
    uint64_t u_action;
    int32_t  result;
    int64_t  ts;
};

// One failed connection. Both strings belong to the ring slot and are released when the slot is
// reused or the ring is cleared.
struct conn_fail {
    char    *addr;
    uint16_t port;
    char    *error;
    // 1 or 0, shown in the report as "yes" or as an empty cell.
    int32_t  device_port;
    int64_t  ts;
};

struct ipdev_event {
    char    *addr;
    uint16_t port;
    char    *serial;
    int32_t  dev_type;
    int32_t  event; // 1 connect, 0 disconnect
    int64_t  ts;
};

// A history of at most U_RECORDS_MAX entries: a ring, oldest at head.
template <typename T>
struct ring {
    // Allocated by the first push and again by a push after clear(), so an unused history costs no
    // memory.
    T     *slots = nullptr;
    size_t head  = 0;
    size_t count = 0;

    // Hands out the slot for a new entry, with its members zeroed, for the caller to fill. The
    // slot is counted before it is filled, so the caller must hold the store's mutex until the
    // last member is set, or a report could read a half-written entry.
    T *push()
    {
        if (slots == nullptr)
            slots = static_cast<T *>(M_malloc_zero(sizeof(T) * U_RECORDS_MAX));
        T *slot;
        if (count == U_RECORDS_MAX) {
            // When full, the oldest slot becomes the newest by moving head past it. With head 0,
            // slot 0 is reused and head becomes 1; newest(0) then computes (1 + U_RECORDS_MAX - 1
            // - 0) % U_RECORDS_MAX, which is slot 0 again.
            slot = &slots[head];
            free_entry(slot);
            head = (head + 1) % U_RECORDS_MAX;
        } else {
            slot = &slots[(head + count) % U_RECORDS_MAX];
            count++;
        }
        return slot;
    }
    // i = 0 is the newest.
    const T *newest(size_t i) const { return &slots[(head + count - 1 - i) % U_RECORDS_MAX]; }
    // Walks from head over the used entries only, then returns the ring to its initial state,
    // ready for another push.
    void     clear()
    {
        for (size_t i = 0; i < count; i++)
            free_entry(&slots[(head + i) % U_RECORDS_MAX]);
        M_free(slots);
        slots = nullptr;
        head = count = 0;
    }
    // Resetting the slot after the frees leaves no stale pointers in it, so a reused slot looks
    // like a fresh one. The overload is picked by the entry type of the ring.
    static void free_entry(conn_fail *e)
    {
        M_free(e->addr);
        M_free(e->error);
        *e = conn_fail{};
    }
    static void free_entry(ipdev_event *e)
    {
        M_free(e->addr);
        M_free(e->serial);
        *e = ipdev_event{};
    }
};

void user_rec_free(void *p)
{
    auto *r = static_cast<user_rec *>(p);
    if (r == nullptr)
        return;
    M_free(r->name);
    M_free(r->device);
    M_free(r->action);
    M_free(r->code);
    M_free(r->ttid);
    M_free(r->verbiage);
    M_free(r);
}

// Returns the mutex stored at *m, creating it if needed. Callers look the mutex up again in order
// to unlock it, so the guard is also taken while a store mutex is held; locking a store mutex in
// here could therefore deadlock.
M_thread_mutex_t *make_mutex(M_thread_mutex_t **m)
{
    // Created on first use as well as by u_records_init: the records may be
    // written by a transaction destroyed before start-up completes.
    static M_thread_mutex_t *guard = M_thread_mutex_create(0);
    M_thread_mutex_lock(guard);
    if (*m == nullptr)
        *m = M_thread_mutex_create(0);
    // Read while the guard is still held, so that threads racing on first use get the same mutex.
    M_thread_mutex_t *r = *m;
    M_thread_mutex_unlock(guard);
    return r;
}

M_thread_mutex_t *g_user_mutex  = nullptr;
M_thread_mutex_t *g_fail_mutex  = nullptr;
M_thread_mutex_t *g_ipdev_mutex = nullptr;
M_hash_strvp_t   *g_users       = nullptr; // user name -> user_rec (under g_user_mutex)
M_hash_strvp_t   *g_apikeys     = nullptr; // API key id -> user_rec (under g_user_mutex)
ring<conn_fail>   g_fails;                  // under g_fail_mutex
ring<ipdev_event> g_ipdev;                  // under g_ipdev_mutex

M_thread_mutex_t *user_mutex() { return make_mutex(&g_user_mutex); }
M_thread_mutex_t *fail_mutex() { return make_mutex(&g_fail_mutex); }
M_thread_mutex_t *ipdev_mutex() { return make_mutex(&g_ipdev_mutex); }

// Names are compared without regard to case, so "Admin" and "admin" share one record, which keeps
// the spelling it was created with.
M_hash_strvp_t *user_map_create()
{
    return M_hash_strvp_create(16, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, user_rec_free);
}

// With the map full, the record written longest ago makes room.
void drop_oldest(M_hash_strvp_t *map)
{
    // A linear scan over the whole map, run under g_user_mutex by the caller. Among equal times
    // the first one met is kept, because the comparison is strict.
    M_hash_strvp_enum_t *en     = nullptr;
    const char          *k      = nullptr;
    void                *v      = nullptr;
    char                *oldest = nullptr;
    int64_t              ts     = 0;
    M_hash_strvp_enumerate(map, &en);
    while (M_hash_strvp_enumerate_next(map, en, &k, &v)) {
        const auto *r = static_cast<const user_rec *>(v);
        if (oldest == nullptr || r->ts < ts) {
            M_free(oldest);
            // The key is duplicated so that the removal below, done after the enumeration has
            // ended, does not depend on a pointer into the map.
            oldest = M_strdup(k);
            ts     = r->ts;
        }
    }
    M_hash_strvp_enumerate_free(en);
    if (oldest != nullptr)
        M_hash_strvp_remove(map, oldest, true);
    M_free(oldest);
}

// Replaces an owned string, storing "" for NULL. The old text is freed first, so value must not
// point into the field being replaced.
void set_text(char **field, const char *value)
{
    M_free(*field);
    *field = M_strdup(value != nullptr ? value : "");
}

// The result is borrowed from the dictionary. NULL means no dictionary or no such key, and
// set_text turns that into an empty string.
const char *dict_get(const M_hash_dict_t *d, const char *key)
{
    return d != nullptr ? M_hash_dict_get_direct(d, key) : nullptr;
}

// Joins the names of the set bits with '|', lowest bit first, and skips bits that have no name.
// For 0x5 the bits 0 and 2 are looked up, giving two names with one separator if both are known.
// The caller frees the result.
char *action_names(uint64_t bits)
{
    M_buf_t *b = M_buf_create();
    for (unsigned i = 0; i < 64; i++) {
        if ((bits & (1ull << i)) == 0)
            continue;
        const char *n = u_action_to_str(1ull << i);
        if (n == nullptr)
            continue;
        if (M_buf_len(b) > 0)
            M_buf_add_byte(b, '|');
        M_buf_add_str(b, n);
    }
    return M_buf_finish_str(b, nullptr);
}

// Owns a table for the length of a report, so it is destroyed on return, after csv() has produced
// the result.
struct table {
    M_table_t *t;
    explicit table(std::initializer_list<const char *> cols) : t(M_table_create(0))
    {
        for (const char *c : cols)
            M_table_column_insert(t, c);
    }
    ~table() { M_table_destroy(t); }
    // Cells are matched to columns by position alone, so each call must list them in the order
    // given to the constructor. NULL becomes an empty cell.
    void row(std::initializer_list<const char *> cells)
    {
        size_t r = M_table_row_insert(t);
        size_t c = 0;
        for (const char *v : cells)
            M_table_cell_set_at(t, r, c++, v != nullptr ? v : "");
    }
    char *csv() const { return M_table_write_csv(t, ',', '"', true); }
};

void num(char *buf, size_t len, int64_t v) { M_snprintf(buf, len, "%lld", static_cast<long long>(v)); }

// Adds one row per record; the caller holds g_user_mutex. The cells follow the column order set up
// in u_sysinfo_access, and a change to one needs the same change to the other.
void access_rows(table *t, M_hash_strvp_t *map, bool apikey)
{
    if (map == nullptr)
        return;
    M_hash_strvp_enum_t *en = nullptr;
    const char          *k;
    void                *v;
    M_hash_strvp_enumerate(map, &en);
    while (M_hash_strvp_enumerate_next(map, en, &k, &v)) {
        const auto *r = static_cast<const user_rec *>(v);
        char       *acts = action_names(r->u_action);
        const char *err  = u_errcode_from_enum(r->result);
        char        ts[32];
        num(ts, sizeof(ts), r->ts);
        // The name goes into the first or the second column depending on the map, and the other
        // one stays empty.
        t->row({apikey ? "" : r->name, apikey ? r->name : "", r->device, acts, r->action, err != nullptr ? err : "",
                r->verbiage, r->code, r->ttid, ts});
        M_free(acts);
    }
    M_hash_strvp_enumerate_free(en);
}

} // namespace

/* ---- set-up ------------------------------------------------------------------------ */

void u_records_init()
{
    M_thread_mutex_lock(user_mutex());
    // A map may already exist, because u_update_user_record creates one on demand; replacing it
    // would lose its records.
    if (g_users == nullptr)
        g_users = user_map_create();
    if (g_apikeys == nullptr)
        g_apikeys = user_map_create();
    M_thread_mutex_unlock(user_mutex());
    (void)fail_mutex();
    (void)ipdev_mutex();
}

void u_records_deinit()
{
    // The stores are emptied one after the other, never with two store mutexes held together. The
    // mutexes themselves are kept, so a late writer can still lock them.
    M_thread_mutex_lock(user_mutex());
    M_hash_strvp_destroy(g_users, true);
    M_hash_strvp_destroy(g_apikeys, true);
    // Cleared before the unlock, so that a later update sees no map and starts a new one instead
    // of using the destroyed one.
    g_users = g_apikeys = nullptr;
    M_thread_mutex_unlock(user_mutex());
    M_thread_mutex_lock(fail_mutex());
    g_fails.clear();
    M_thread_mutex_unlock(fail_mutex());
    M_thread_mutex_lock(ipdev_mutex());
    g_ipdev.clear();
    M_thread_mutex_unlock(ipdev_mutex());
}

/* ---- access records --------------------------------------------------------------------- */

void u_update_user_record(const u_txn_st *txn)
{
    if (txn == nullptr || txn->credentials == nullptr)
        return;
    // A request with any one of these action bits leaves the previous record of its name
    // untouched.
    if (txn->action & (u_act::STATUS | u_act::CANCEL | u_act::EXTERNALSELECT | u_act::PING | u_act::DEVICEPOLEMSG |
                       u_act::STATICRESPONSE))
        return;
    // Kind 1 is filed under the API key id, every other kind under the user name.
    const bool apikey = txn->cred_kind == 1;
    char      *name   = u_enc_dict_get_direct(txn->credentials, apikey ? "auth_apikey_id" : "username");
    if (M_str_isempty(name)) {
        M_free(name);
        return;
    }
    M_thread_mutex_lock(user_mutex());
    // A reference to the global pointer, so that a map created below is stored there and not just
    // in a local variable.
    M_hash_strvp_t *&map = apikey ? g_apikeys : g_users;
    if (map == nullptr)
        map = user_map_create();
    auto *r = static_cast<user_rec *>(M_hash_strvp_get_direct(map, name));
    if (r == nullptr) {
        // Room is made before the insertion, so neither map grows beyond U_RECORDS_MAX. A name
        // already present skips this and evicts nobody.
        if (M_hash_strvp_num_keys(map) >= U_RECORDS_MAX)
            drop_oldest(map);
        r       = static_cast<user_rec *>(M_malloc_zero(sizeof(user_rec)));
        // The record has its own copy of the name, since the local one is freed at the end.
        r->name = M_strdup(name);
        M_hash_strvp_insert(map, name, r);
    }
    set_text(&r->device, txn->dev_id);
    set_text(&r->action, dict_get(txn->request, "action"));
    set_text(&r->code, dict_get(txn->response, "code"));
    set_text(&r->ttid, txn->ttid);
    set_text(&r->verbiage, dict_get(txn->response, "verbiage"));
    r->u_action = txn->action;
    r->result   = txn->result;
    // Refreshed on every update, so drop_oldest spares a name created long ago that is still in
    // use.
    r->ts       = M_time();
    M_thread_mutex_unlock(user_mutex());
    M_free(name);
}

void u_sysinfo_access_update(const u_txn_st *txn) { u_update_user_record(txn); }

// Both maps are counted under one lock. The same text used as a user name and as an API key id
// counts twice.
size_t u_records_user_count()
{
    M_thread_mutex_lock(user_mutex());
    size_t n = (g_users != nullptr ? M_hash_strvp_num_keys(g_users) : 0) +
               (g_apikeys != nullptr ? M_hash_strvp_num_keys(g_apikeys) : 0);
    M_thread_mutex_unlock(user_mutex());
    return n;
}

char *u_sysinfo_access()
{
    table t({"username", "apikey_id", "device", "u_action", "action", "u_errcode", "verbiage", "code", "ttid",
             "tran_finish_ts"});
    // One lock covers both maps, so the report shows them at the same moment: user names first,
    // then API key ids. The CSV text is built after the unlock.
    M_thread_mutex_lock(user_mutex());
    access_rows(&t, g_users, false);
    access_rows(&t, g_apikeys, true);
    M_thread_mutex_unlock(user_mutex());
    return t.csv();
}

/* ---- device-server histories ------------------------------------------------------------ */

void u_add_conn_fail(const char *address, uint16_t port, const char *error, bool device_port)
{
    M_thread_mutex_lock(fail_mutex());
    // push() and the assignments stay under one lock, because the slot counts as an entry as soon
    // as it is handed out.
    conn_fail *e   = g_fails.push();
    e->addr        = M_strdup(address != nullptr ? address : "");
    e->port        = port;
    e->error       = M_strdup(error != nullptr ? error : "");
    e->device_port = device_port ? 1 : 0;
    e->ts          = M_time();
    M_thread_mutex_unlock(fail_mutex());
}

void u_add_ipdevice_history(const char *address, uint16_t port, int32_t device_type, const char *serial,
                            bool connected)
{
    M_thread_mutex_lock(ipdev_mutex());
    ipdev_event *e = g_ipdev.push();
    e->addr        = M_strdup(address != nullptr ? address : "");
    e->port        = port;
    e->serial      = M_strdup(serial != nullptr ? serial : "");
    e->dev_type    = device_type;
    e->event       = connected ? 1 : 0;
    e->ts          = M_time();
    M_thread_mutex_unlock(ipdev_mutex());
}

char *u_sysinfo_connection_fails()
{
    table t({"ipaddr", "port", "error", "device_port", "ts"});
    M_thread_mutex_lock(fail_mutex());
    // Newest first. The count is read under the lock, which keeps i within the range newest()
    // needs.
    for (size_t i = 0; i < g_fails.count; i++) {
        const conn_fail *e = g_fails.newest(i);
        // Enough for the largest port, 65535: five digits and the terminator.
        char             port[8];
        char             ts[32];
        num(port, sizeof(port), e->port);
        num(ts, sizeof(ts), e->ts);
        t.row({e->addr, port, e->error, e->device_port ? "yes" : "", ts});
    }
    M_thread_mutex_unlock(fail_mutex());
    return t.csv();
}

char *u_sysinfo_ipdev_history()
{
    table t({"ipaddr", "port", "serialnum", "dev_type", "event_type", "ts"});
    M_thread_mutex_lock(ipdev_mutex());
    for (size_t i = 0; i < g_ipdev.count; i++) {
        const ipdev_event *e = g_ipdev.newest(i);
        char               port[8];
        char               ts[32];
        num(port, sizeof(port), e->port);
        num(ts, sizeof(ts), e->ts);
        // A device type without a name gives an empty cell; the row is still written.
        const char *type = QX_dev_type_to_str(e->dev_type);
        t.row({e->addr, port, e->serial, type != nullptr ? type : "", e->event == 1 ? "connect" : "disconnect", ts});
    }
    M_thread_mutex_unlock(ipdev_mutex());
    return t.csv();
}

/* ---- deny-list reports ---------------------------------------------------------------- */

char *u_bl_banned_report() { return u_bl_report_banned(); }
char *u_bl_banned_history_report() { return u_bl_report_history(); }

/* ---- statistics ------------------------------------------------------------------------- */

M_hash_dict_t *u_sysinfo_stats()
{
    // The caller owns the returned dictionary. The figures are fetched one after another, so they
    // need not belong to the same instant.
    M_hash_dict_t *d       = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    uint64_t       running = u_txn_running_cnt();
    char           buf[32];
    // The asking request is one of the running ones.
    M_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(running > 0 ? running - 1 : 0));
    M_hash_dict_insert(d, "txn_running", buf);
    M_snprintf(buf, sizeof(buf), "%zu", u_txn_pending_cnt());
    M_hash_dict_insert(d, "txn_pending", buf);
    M_hash_dict_insert(d, "modify_config_pending", u_comm_modify_pending() ? "yes" : "no");
    M_hash_dict_insert(d, "shutdown_pending", u_core_shutdown_pending() ? "yes" : "no");
    M_snprintf(buf, sizeof(buf), "%zu", QX_ipserver_client_count());
    M_hash_dict_insert(d, "ip_client_devices", buf);
    M_hash_dict_insert(d, "verbiage", "Success");
    return d;
}

/* ---- device-server hooks ---------------------------------------------------------------- */

// A device-server connection that failed: logged and recorded, unless the
// address is one of the health checks.
void u_records_ipserver_conn_failure(void *thunk, const char *address, uint16_t port, const char *error,
                                     const char *message)
{
    // Checked first, so a listed address reaches neither the log nor the history, where it would
    // push out older entries.
    if (u_bl_health_check_listed(address))
        return;
    u_log_ipserver_conn_failure(thunk, address, port, error, message);
    // The last argument marks the entry as a device-port failure, shown as "yes" in the report.
    // The message goes to the log only.
    u_add_conn_fail(address, port, error, true);
}

void u_records_ipserver_disconnected(QX_ipclient_t *client, const char *address, uint16_t port, int32_t dev_type,
                                     const char *serial, const char *message)
{
    // Every disconnection is logged and recorded, with no health-check test here. The history
    // function takes the device type before the serial number, and false stands for a disconnect.
    u_log_ipserver_disconnected(client, address, port, dev_type, serial, message);
    u_add_ipdevice_history(address, port, dev_type, serial, false);
}
