// Deny list and allow lists. The deny list counts, per peer address (the
// client behind a PROXY-protocol relay when there is one), connections,
// requests, failures, device failures and requests per action in sliding
// windows; an address over a limit is banned (its connection closed) unless
// the deny list's allow list spares it, and a ban grows each time the
// banned address comes back. Allow lists are networks in CIDR form.
//
// Times are wall-clock seconds advanced by the event loop's monotonic clock,
// so windows and bans follow the test clock in tests. Every list is capped:
// a timestamp list at the largest limit that can use it, the history and
// the map of addresses at 10000 entries.
#include "src/u_bl_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/formats/m_table.h>
#include <quarnix/io/m_io_net.h>
#include <quarnix/io/m_io_proxy_protocol.h>

#include <cstring>
#include <initializer_list>

namespace {

// Counts what each peer address does and bans an address that goes over a limit. An event finds or
// makes the address's entry, adds a timestamp to the matching list and, when the list is over its
// limit, goes to the ban step, which consults the allow list, logs, records history and may
// disconnect. New connections are then checked against the same map. This state sits behind one
// mutex and exists between u_bl_init and u_bl_deinit; outside that span events are ignored. The
// request checker's allow lists have their own mutex and load on demand.
constexpr size_t k_cap = 10000;

// Setting ids, passed to the u_settings functions.
enum {
    S_TIME_SPAN = 81, S_TIME_SPAN_FAIL = 82, S_BAN_TIME = 83, S_BAN_EXTEND = 84, S_ALLOWLIST = 85,
    S_HEALTH = 88, S_ALLOWLIST_LOG = 90, S_MAX_CONNECT = 91, S_MAX_REQUESTS = 92, S_MAX_FAILURES = 93,
    S_MAX_AUTH = 94, S_MAX_DEV = 95, S_MAX_DEV_OPEN = 96, S_MAX_DEV_NUM = 97, S_MAX_PING = 98, S_MAX_STATUS = 99,
    S_MAX_ACTION = 100
};

// Windows and ban times are in seconds, although the settings give minutes. A limit of 0 switches
// its counter off.
struct bl_settings {
    int64_t  span      = 120;
    int64_t  span_fail = 300;
    int64_t  ban_time  = 900;
    int64_t  ban_ext   = 600;
    bool     allow_log = true;
    uint64_t max_connect = 40, max_requests = 40, max_failures = 5, max_auth = 5, max_dev = 8, max_dev_open = 32,
             max_dev_num = 6, max_ping = 2000, max_status = 1200, max_action = 20;
};

// Everything known about one address. The entry owns its lists, maps and dev_name, and the map
// g_blacklist owns the entry, so a pointer to it is good only while bl_mutex is held.
struct u_blentry_t {
    int64_t          last_seen;
    M_list_u64_t    *connects;
    M_list_u64_t    *requests;
    // Shared by general and authentication failures, which are tested against different limits.
    M_list_u64_t    *failures;
    M_list_u64_t    *dev_failures;
    M_hash_strvp_t  *dev_open; // device name -> M_list_u64_t
    M_hash_u64vp_t  *actions;  // action bit -> M_list_u64_t
    char            *dev_name;
    uint64_t         last_action;
    int32_t          ban_type;
    // Stays 1 after ban_expires has passed, until the address is next checked, so readers must
    // compare the time as well.
    int32_t          banned;
    int64_t          ban_expires;
    int32_t          allowed;  // allow-list verdict of the address: 0 not known yet, 1 listed, 2 not
};

struct u_bl_history_entry_t {
    char   *addr;
    char   *reason;
    int64_t ts;
};

// One network in binary form. Only the first len bytes of addr and mask count: 4 for IPv4, 16 for
// IPv6.
struct u_wlentry_t {
    unsigned char addr[16];
    unsigned char mask[16];
    size_t        len;
};

// Created on first use; C++ runs the initializer of a local static once even when threads race to
// it.
M_thread_mutex_t *bl_mutex()
{
    static M_thread_mutex_t *m = M_thread_mutex_create(0);
    return m;
}

// Guards the pointers below: they are valid only while this is true, so each entry point tests it
// under the mutex.
bool            g_init      = false;
bl_settings     g_set;
M_hash_strvp_t *g_blacklist = nullptr;
M_list_t       *g_history   = nullptr; // u_bl_history_entry_t*, oldest first
u_whitelist_t  *g_allow     = nullptr;
u_whitelist_t  *g_health    = nullptr;
// Wall-clock seconds and monotonic milliseconds taken together in u_bl_init; now_s measures from
// this pair.
int64_t         g_wall0     = 0;
uint64_t        g_mono0     = 0;

void list_free(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

// Zeroed memory gives the right start for the rest: not banned, no device name, allow-list verdict
// not known yet.
u_blentry_t *entry_create()
{
    auto *e         = static_cast<u_blentry_t *>(M_malloc_zero(sizeof(u_blentry_t)));
    e->connects     = M_list_u64_create(0);
    e->requests     = M_list_u64_create(0);
    e->failures     = M_list_u64_create(0);
    e->dev_failures = M_list_u64_create(0);
    // Device names differing only in case share one list, and so count as one device.
    e->dev_open     = M_hash_strvp_create(8, 75, M_HASH_STR_CASECMP, list_free);
    e->actions      = M_hash_u64vp_create(8, 75, 0, list_free);
    return e;
}

void entry_destroy(void *p)
{
    auto *e = static_cast<u_blentry_t *>(p);
    if (e == nullptr)
        return;
    M_list_u64_destroy(e->connects);
    M_list_u64_destroy(e->requests);
    M_list_u64_destroy(e->failures);
    M_list_u64_destroy(e->dev_failures);
    M_hash_strvp_destroy(e->dev_open, true);
    M_hash_u64vp_destroy(e->actions, true);
    M_free(e->dev_name);
    M_free(e);
}

void history_free(void *p)
{
    auto *h = static_cast<u_bl_history_entry_t *>(p);
    M_free(h->addr);
    M_free(h->reason);
    M_free(h);
}

// Whole seconds since start-up are added to the start time: with g_mono0 at 5000 and the clock at
// 12999, 7999 ms gives 7 seconds. A later change of the system's wall clock has no effect, which
// keeps timestamps in order.
int64_t now_s()
{
    return g_wall0 + static_cast<int64_t>((u_txn_now_ms() - g_mono0) / 1000);
}

// Text that is missing, unparsable or negative gives the default. Zero is accepted as a value.
int64_t setting_num(int32_t id, int64_t def)
{
    char   *v = u_settings_get_value(id);
    int64_t n = def;
    if (!M_str_isempty(v)) {
        int64_t x = 0;
        if (M_str_to_int64_ex(v, M_str_len(v), 10, &x, nullptr) == M_STR_INT_SUCCESS && x >= 0)
            n = x;
    }
    M_free(v);
    return n;
}

// A time window from minutes.
int64_t setting_minutes(int32_t id, int64_t def_s) { return setting_num(id, def_s / 60) * 60; }

// A configured 0 passes through and turns the counter off.
uint64_t setting_limit(int32_t id, uint64_t def) { return static_cast<uint64_t>(setting_num(id, static_cast<int64_t>(def))); }

// Drops timestamps older than the window; appends now; true when the list
// then holds more than limit. The list never holds more than limit + 1.
bool count_event(M_list_u64_t *l, int64_t now, int64_t window, uint64_t limit)
{
    // Times are appended in rising order, so the expired ones form a run at the front. With a
    // window of 120 at time 1000, entries below 880 go and one at exactly 880 stays.
    size_t n   = M_list_u64_len(l);
    size_t old = 0;
    while (old < n && static_cast<int64_t>(M_list_u64_at(l, old)) < now - window)
        old++;
    // The range is inclusive at both ends, hence old - 1.
    if (old > 0)
        M_list_u64_remove_range(l, 0, old - 1);
    M_list_u64_insert(l, static_cast<uint64_t>(now));
    // With a limit of 5, the sixth event leaves six entries and returns true. A seventh drops the
    // oldest, so six remain and the answer is still true while memory stays bounded.
    if (M_list_u64_len(l) > limit + 1)
        M_list_u64_remove_first(l);
    return M_list_u64_len(l) > limit;
}

// The event number is the index, so the order of the texts is fixed by the numbers callers pass.
const char *event_text(int32_t type)
{
    static const char *const k_text[] = {"LIMIT EXCEEDED (FAILURE)",
                                         "LIMIT EXCEEDED (CONNECT)",
                                         "LIMIT EXCEEDED (REQUEST)",
                                         "LIMIT EXCEEDED (FAILURE)",
                                         "LIMIT EXCEEDED (FAILURE AUTHENTICATION)",
                                         "LIMIT EXCEEDED (FAILURE DEVICE)",
                                         "LIMIT EXCEEDED (FAILURE DEVICE OPEN)",
                                         "LIMIT EXCEEDED (FAILURE RESTRICTED)",
                                         "LIMIT EXCEEDED (FAILURE VALIDATION)",
                                         "LIMIT EXCEEDED (FAILURE CONNECTION)",
                                         "LIMIT EXCEEDED (ACTION)",
                                         "LIMIT EXCEEDED (PING)",
                                         "LIMIT EXCEEDED (STATUS)"};
    if (type < 0 || type > 12)
        return "SECURITY VIOLATION";
    return k_text[type];
}

// The peer's address: the relayed client's when a PROXY-protocol layer relayed it.
const char *peer_addr(M_io_t *io)
{
    if (M_io_proxy_protocol_relayed(io))
        return M_io_proxy_protocol_source_ipaddr(io);
    return M_io_net_get_ipaddr(io);
}

// Under bl_mutex. The entry of an address, made when missing; the map is
// capped by dropping an entry that is not banned (never a banned one).
u_blentry_t *entry_get(const char *addr)
{
    auto *e = static_cast<u_blentry_t *>(M_hash_strvp_get_direct(g_blacklist, addr));
    if (e != nullptr)
        return e;
    // Scans the whole map for the entry not seen for the longest time. If every entry is banned,
    // nothing is dropped and the map grows past the cap.
    if (M_hash_strvp_num_keys(g_blacklist) >= k_cap) {
        M_hash_strvp_enum_t *en     = nullptr;
        const char          *k      = nullptr;
        void                *v      = nullptr;
        char                *oldest = nullptr;
        int64_t              when   = 0;
        M_hash_strvp_enumerate(g_blacklist, &en);
        while (M_hash_strvp_enumerate_next(g_blacklist, en, &k, &v)) {
            auto *c = static_cast<u_blentry_t *>(v);
            if (!c->banned && (oldest == nullptr || c->last_seen < when)) {
                M_free(oldest);
                // A copy, because the key belongs to the map and has to outlive the enumeration
                // that found it.
                oldest = M_strdup(k);
                when   = c->last_seen;
            }
        }
        M_hash_strvp_enumerate_free(en);
        if (oldest != nullptr)
            M_hash_strvp_remove(g_blacklist, oldest, true);
        M_free(oldest);
    }
    // last_seen is still 0 here; the callers set it before they release the mutex, so no eviction
    // scan can see the zero.
    e = entry_create();
    M_hash_strvp_insert(g_blacklist, addr, e);
    return e;
}

// Called under bl_mutex. Copies both strings and appends, which keeps the list oldest first and
// lets trimming take from the front.
void history_add(const char *addr, const char *reason, int64_t ts)
{
    auto *h   = static_cast<u_bl_history_entry_t *>(M_malloc_zero(sizeof(u_bl_history_entry_t)));
    h->addr   = M_strdup(addr);
    h->reason = M_strdup(reason);
    h->ts     = ts;
    M_list_insert(g_history, h);
    while (M_list_len(g_history) > k_cap)
        history_free(M_list_take_first(g_history));
}

// Returns a string the caller frees. Device events name the entry's latest device, action limits
// the action that went over, so dev_name or last_action must be set before the call.
char *ban_reason(const u_blentry_t *e, int32_t type)
{
    char *r = nullptr;
    if ((type == 5 || type == 6) && !M_str_isempty(e->dev_name))
        M_asprintf(&r, "%s '%s'", event_text(type), e->dev_name);
    else if (type == 10)
        M_asprintf(&r, "%s '%s'", event_text(type), M_str_safe(u_action_to_str(e->last_action)));
    else
        r = M_strdup(event_text(type));
    return r;
}

// Under bl_mutex. The allow list is fixed while the map lives (both are
// rebuilt together), so an entry keeps its address's verdict.
bool u_bl_ban(M_io_t *io, u_blentry_t *e, int64_t now, uint32_t id_type, int32_t type, bool disconnect)
{
    // Set before the allow-list test, though the banned report reads it only for entries that are
    // banned.
    e->ban_type      = type;
    const char *addr = peer_addr(io);
    // The first ban attempt looks the address up and the result is kept, so a busy allowed address
    // does not walk the list at each event over the limit.
    if (e->allowed == 0)
        e->allowed = u_is_ipaddr_whitelisted(g_allow, addr) ? 1 : 2;
    if (e->allowed == 1) {
        if (g_set.allow_log) {
            char *reason = ban_reason(e, type);
            u_logging_log_whitelisted(io, id_type, reason);
            M_free(reason);
        }
        // The caller sees no ban, and the entry's counters keep running.
        return false;
    }
    char *why      = ban_reason(e, type);
    e->banned      = 1;
    // Counted from now, so another event over a limit during a ban sets the expiry afresh.
    e->ban_expires = now + g_set.ban_time;
    u_logging_log_blacklist_disconnect(io, id_type, e->ban_expires, why);
    if (disconnect)
        M_io_disconnect(io);
    history_add(addr, why, now);
    M_free(why);
    return true;
}

// out must hold 16 bytes whatever the family. *len, which tells IPv4 (4) from IPv6 (16), is
// written only on success.
bool parse_addr(const char *text, unsigned char *out, size_t *len)
{
    size_t n = 0;
    if (M_str_isempty(text) || !M_io_net_ipaddr_to_bin(out, 16, text, &n) || (n != 4 && n != 16))
        return false;
    *len = n;
    return true;
}

M_table_t *report_table(std::initializer_list<const char *> cols)
{
    M_table_t *t = M_table_create(0);
    for (const char *c : cols)
        M_table_column_insert(t, c);
    return t;
}

// Fills the cells by position, so the table needs its address, reason and time columns in that
// order.
void report_row(M_table_t *t, const char *addr, const char *reason, int64_t ts)
{
    size_t row = M_table_row_insert(t);
    char   num[32];
    M_snprintf(num, sizeof(num), "%lld", static_cast<long long>(ts));
    M_table_cell_set_at(t, row, 0, addr);
    M_table_cell_set_at(t, row, 1, reason);
    M_table_cell_set_at(t, row, 2, num);
}

// CSV with its header row (the header alone for no rows).
char *report_text(M_table_t *t)
{
    char *csv = M_table_write_csv(t, ',', '"', true);
    if (csv == nullptr) {
        // Reached when the writer gives no text; the names are joined by hand so that a reader
        // still finds the columns.
        M_buf_t *b = M_buf_create();
        for (size_t i = 0; i < M_table_column_count(t); i++) {
            if (i > 0)
                M_buf_add_byte(b, ',');
            M_buf_add_str(b, M_table_column_name(t, i));
        }
        csv = M_buf_finish_str(b, nullptr);
    }
    // The table is used up here, so callers must not touch it afterwards. The returned text is
    // theirs to free.
    M_table_destroy(t);
    return csv;
}

} // namespace

/* ---- allow lists ------------------------------------------------------------------ */

u_whitelist_t *u_whitelist_create() { return reinterpret_cast<u_whitelist_t *>(M_list_create(nullptr, M_LIST_NONE)); }

// The list was created without a destructor for its items, so each entry is freed by hand before
// the list itself. NULL is accepted.
void u_whitelist_destroy(u_whitelist_t *list)
{
    auto *l = reinterpret_cast<M_list_t *>(list);
    if (l == nullptr)
        return;
    while (M_list_len(l) > 0)
        M_free(M_list_take_first(l));
    M_list_destroy(l, false);
}

size_t u_whitelist_len(const u_whitelist_t *list)
{
    return M_list_len(reinterpret_cast<const M_list_t *>(list));
}

// Appends to the list and never clears it, so a reload needs a new list. An unset setting falls
// back to the default text, while an empty text adds no entries. An entry whose address cannot be
// read is logged and skipped, and the rest still load.
void u_load_whitelist(u_whitelist_t *list, int32_t setting_id)
{
    auto       *l    = reinterpret_cast<M_list_t *>(list);
    const char *name = u_settings_get_key_name_dot(setting_id);
    char       *text = nullptr;
    if (u_settings_has_value(setting_id))
        text = u_settings_get_value(setting_id);
    else
        text = M_strdup(U_BL_DEFAULT_ALLOWLIST);
    if (l == nullptr || M_str_isempty(text)) {
        M_free(text);
        return;
    }
    size_t num   = 0;
    char **parts = M_str_explode_str(',', text, &num);
    for (size_t i = 0; i < num; i++) {
        char *el = M_strdup_trim(parts[i]);
        if (M_str_isempty(el)) {
            u_logging_log(U_LOG_WARN, 0, U_LOGID_SYS, "Failed to read whitelist (%s) entry", M_str_safe(name));
            M_free(el);
            continue;
        }
        // The text is cut in place at the slash so that address and mask parse separately; the
        // slash is put back before logging so the message shows the entry as written.
        char       *slash = M_str_chr(el, '/');
        const char *mask  = nullptr;
        if (slash != nullptr) {
            *slash = '\0';
            mask   = slash + 1;
        }
        u_wlentry_t w{};
        if (!parse_addr(el, w.addr, &w.len)) {
            if (slash != nullptr)
                *slash = '/';
            u_logging_log(U_LOG_WARN, 0, U_LOGID_SYS, "Failed to read whitelist (%s) entry '%s': Failed to bin convert",
                          M_str_safe(name), el);
            M_free(el);
            continue;
        }
        // All ones to begin with, so an entry without a slash matches exactly one address.
        std::memset(w.mask, 0xFF, w.len);
        const char *mask_err = nullptr;
        if (mask != nullptr) {
            if (M_str_isnum(mask)) {
                uint64_t bits = 0;
                if (M_str_to_uint64_ex(mask, M_str_len(mask), 10, &bits, nullptr) != M_STR_INT_SUCCESS) {
                    mask_err = "Failed to read numeric mask";
                } else if (bits > w.len * 8) {
                    mask_err = "Numeric mask is invalid";
                } else {
                    for (size_t b = 0; b < w.len; b++) {
                        // Spreads the prefix length over the bytes. For /20 on IPv4 the first two
                        // bytes get 8 ones each, the third gets 20 - 16 = 4, giving 0xF0, and the
                        // fourth gets 0.
                        size_t ones = bits >= (b + 1) * 8 ? 8 : (bits > b * 8 ? bits - b * 8 : 0);
                        w.mask[b]   = static_cast<unsigned char>(ones == 0 ? 0 : (0xFF << (8 - ones)) & 0xFF);
                    }
                }
            } else {
                unsigned char m[16];
                size_t        mlen = 0;
                if (parse_addr(mask, m, &mlen) && mlen == w.len)
                    std::memcpy(w.mask, m, mlen);
                else
                    mask_err = "Failed to read mask";
            }
            *slash = '/';
        }
        if (mask_err != nullptr)
            u_logging_log(U_LOG_WARN, 0, U_LOGID_SYS, "Failed to read whitelist (%s) entry '%s': %s", M_str_safe(name),
                          el, mask_err);
        else
            u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Loaded allow list (%s) entry '%s'", M_str_safe(name), el);
        auto *copy = static_cast<u_wlentry_t *>(M_malloc(sizeof(u_wlentry_t)));
        *copy      = w;
        M_list_insert(l, copy);
        M_free(el);
    }
    M_str_explode_free(parts, num);
    M_free(text);
}

// A NULL list or an address that does not parse is not listed. The first matching entry settles
// it, so the order of entries does not matter.
bool u_is_ipaddr_whitelisted(const u_whitelist_t *list, const char *addr)
{
    const auto   *l = reinterpret_cast<const M_list_t *>(list);
    unsigned char a[16];
    size_t        len = 0;
    if (l == nullptr || !parse_addr(addr, a, &len))
        return false;
    size_t n = M_list_len(l);
    for (size_t i = 0; i < n; i++) {
        const auto *w = static_cast<const u_wlentry_t *>(M_list_at(l, i));
        // Families are never compared with each other: an IPv4 peer cannot match an IPv6 network.
        if (w->len != len)
            continue;
        bool match = true;
        for (size_t b = 0; b < len && match; b++)
            match = (a[b] & w->mask[b]) == (w->addr[b] & w->mask[b]);
        if (match)
            return true;
    }
    return false;
}

/* ---- deny list -------------------------------------------------------------------- */

void u_bl_init()
{
    M_thread_mutex_lock(bl_mutex());
    // A second call rebuilds everything. The mutex is released around u_bl_deinit because that
    // function takes it itself.
    if (g_init) {
        M_thread_mutex_unlock(bl_mutex());
        u_bl_deinit();
        M_thread_mutex_lock(bl_mutex());
    }
    g_set           = bl_settings{};
    g_set.span      = setting_minutes(S_TIME_SPAN, 120);
    g_set.span_fail = setting_minutes(S_TIME_SPAN_FAIL, 300);
    g_set.ban_time  = setting_minutes(S_BAN_TIME, 900);
    g_set.ban_ext   = setting_minutes(S_BAN_EXTEND, 600);
    if (u_settings_has_value(S_ALLOWLIST_LOG)) {
        char *v         = u_settings_get_value(S_ALLOWLIST_LOG);
        // A setting that is present but empty leaves logging on; only a non-empty text that does
        // not read as true turns it off.
        g_set.allow_log = M_str_isempty(v) || M_str_istrue(v);
        M_free(v);
    }
    g_set.max_connect  = setting_limit(S_MAX_CONNECT, 40);
    g_set.max_requests = setting_limit(S_MAX_REQUESTS, 40);
    g_set.max_failures = setting_limit(S_MAX_FAILURES, 5);
    g_set.max_auth     = setting_limit(S_MAX_AUTH, 5);
    g_set.max_dev      = setting_limit(S_MAX_DEV, 8);
    g_set.max_dev_open = setting_limit(S_MAX_DEV_OPEN, 32);
    g_set.max_dev_num  = setting_limit(S_MAX_DEV_NUM, 6);
    g_set.max_ping     = setting_limit(S_MAX_PING, 2000);
    g_set.max_status   = setting_limit(S_MAX_STATUS, 1200);
    g_set.max_action   = setting_limit(S_MAX_ACTION, 20);
    g_blacklist = M_hash_strvp_create(16, 75, 0, entry_destroy);
    g_history   = M_list_create(nullptr, M_LIST_NONE);
    g_allow     = u_whitelist_create();
    g_health    = u_whitelist_create();
    u_load_whitelist(g_allow, S_ALLOWLIST);
    // Unlike the allow list above, an unset health-check list stays empty, since loading it would
    // bring in the default entries.
    if (u_settings_has_value(S_HEALTH))
        u_load_whitelist(g_health, S_HEALTH);
    g_wall0 = M_time();
    g_mono0 = u_txn_now_ms();
    g_init  = true;
    M_thread_mutex_unlock(bl_mutex());
}

// Harmless when nothing was initialized or when called twice. The pointers are cleared under the
// mutex, and later events stop at the g_init test.
void u_bl_deinit()
{
    M_thread_mutex_lock(bl_mutex());
    if (g_init) {
        M_hash_strvp_destroy(g_blacklist, true);
        while (M_list_len(g_history) > 0)
            history_free(M_list_take_first(g_history));
        M_list_destroy(g_history, false);
        u_whitelist_destroy(g_allow);
        u_whitelist_destroy(g_health);
        g_blacklist = nullptr;
        g_history   = nullptr;
        g_allow     = nullptr;
        g_health    = nullptr;
        g_init      = false;
    }
    M_thread_mutex_unlock(bl_mutex());
}

// Returns true only when this event led to a ban. An allowed address, a disabled counter, a NULL
// connection and an event number without a counter all give false.
bool u_bl_record_event(M_io_t *io, uint32_t id_type, int event, uint64_t action, bool disconnect)
{
    if (io == nullptr)
        return false;
    M_thread_mutex_lock(bl_mutex());
    const char *addr = g_init ? peer_addr(io) : nullptr;
    if (M_str_isempty(addr)) {
        M_thread_mutex_unlock(bl_mutex());
        return false;
    }
    u_blentry_t *e   = entry_get(addr);
    int64_t      now = now_s();
    bool         due = false;
    int32_t      type = event;
    if (event >= 10 && event <= 12) {
        // The action, not the event number, selects limit and reason: event 10 with the PING
        // action is held to max_ping and reported as type 11.
        uint64_t limit = g_set.max_action;
        type           = 10;
        if (action == u_act::STATUS) {
            limit = g_set.max_status;
            type  = 12;
        } else if (action == u_act::PING) {
            limit = g_set.max_ping;
            type  = 11;
        }
        if (limit > 0) {
            // Each action has its own list, made on first use, so heavy use of one action does not
            // use up another's limit.
            auto *l = static_cast<M_list_u64_t *>(M_hash_u64vp_get_direct(e->actions, action));
            if (l == nullptr) {
                l = M_list_u64_create(0);
                M_hash_u64vp_insert(e->actions, action, l);
            }
            if (count_event(l, now, g_set.span, limit)) {
                // Recorded only when the limit is passed, so that the ban reason names the action
                // responsible.
                e->last_action = action;
                due            = true;
            }
        }
    } else if (event == 1 && g_set.max_connect > 0) {
        due = count_event(e->connects, now, g_set.span, g_set.max_connect);
    } else if (event == 2 && g_set.max_requests > 0 && action != u_act::STATUS) {
        // Status requests are left out here; their own, separate limit applies through the action
        // events.
        due = count_event(e->requests, now, g_set.span, g_set.max_requests);
    } else if ((event == 3 || event == 7 || event == 8 || event == 9) && g_set.max_failures > 0) {
        // Failures go by the longer-lived span_fail setting and share one list with event 4, so an
        // authentication failure also brings the general limit closer.
        due = count_event(e->failures, now, g_set.span_fail, g_set.max_failures);
    } else if (event == 4 && g_set.max_auth > 0) {
        due = count_event(e->failures, now, g_set.span_fail, g_set.max_auth);
    }
    e->last_seen = now;
    bool banned  = due && u_bl_ban(io, e, now, id_type, type, disconnect);
    M_thread_mutex_unlock(bl_mutex());
    return banned;
}

// Counts failures tied to a device. Failed opens are kept per device name, other device failures
// in a single list for the address. A ban from here always disconnects.
bool u_bl_record_event_device(M_io_t *io, const char *device, bool open_failure)
{
    if (io == nullptr)
        return false;
    M_thread_mutex_lock(bl_mutex());
    const char *addr = g_init ? peer_addr(io) : nullptr;
    if (M_str_isempty(addr)) {
        M_thread_mutex_unlock(bl_mutex());
        return false;
    }
    u_blentry_t *e   = entry_get(addr);
    int64_t      now = now_s();
    M_free(e->dev_name);
    // Stored first, since it serves as the key below and appears in the ban reason.
    e->dev_name = M_strdup(M_str_safe(device));
    bool due    = false;
    if (open_failure) {
        // Names are gathered first and removed after the enumeration, because the map must not
        // lose keys while it is being walked.
        M_list_str_t        *empty = M_list_str_create(0);
        M_hash_strvp_enum_t *en    = nullptr;
        const char          *k;
        void                *v;
        M_hash_strvp_enumerate(e->dev_open, &en);
        while (M_hash_strvp_enumerate_next(e->dev_open, en, &k, &v)) {
            auto  *l   = static_cast<M_list_u64_t *>(v);
            size_t n   = M_list_u64_len(l);
            size_t old = 0;
            // Old times must go from every device's list, not just this one's, since the number of
            // names left in the map is itself a limit.
            while (old < n && static_cast<int64_t>(M_list_u64_at(l, old)) < now - g_set.span)
                old++;
            if (old > 0)
                M_list_u64_remove_range(l, 0, old - 1);
            if (M_list_u64_len(l) == 0)
                M_list_str_insert(empty, k);
        }
        M_hash_strvp_enumerate_free(en);
        for (size_t i = 0; i < M_list_str_len(empty); i++)
            M_hash_strvp_remove(e->dev_open, M_list_str_at(empty, i), true);
        M_list_str_destroy(empty);
        auto *l = static_cast<M_list_u64_t *>(M_hash_strvp_get_direct(e->dev_open, e->dev_name));
        // Bounds the map for a peer that keeps sending new names, even when max_dev_num is 0 and
        // no ban stops it.
        if (l == nullptr && M_hash_strvp_num_keys(e->dev_open) <= g_set.max_dev_num + k_cap) {
            l = M_list_u64_create(0);
            M_hash_strvp_insert(e->dev_open, e->dev_name, l);
        }
        if (l != nullptr && g_set.max_dev_open > 0 && count_event(l, now, g_set.span, g_set.max_dev_open))
            due = true;
        // Counts distinct devices with a failed open inside the window: with the default of 6, the
        // seventh name is over the limit even if each failed only once.
        if (g_set.max_dev_num > 0 && M_hash_strvp_num_keys(e->dev_open) > g_set.max_dev_num)
            due = true;
    } else if (g_set.max_dev > 0) {
        due = count_event(e->dev_failures, now, g_set.span, g_set.max_dev);
    }
    e->last_seen = now;
    bool banned  = due && u_bl_ban(io, e, now, U_LOGID_CONN, open_failure ? 6 : 5, true);
    M_thread_mutex_unlock(bl_mutex());
    return banned;
}

// Looks up without creating an entry, so merely asking does not fill the map. It logs the refusal
// and extends the ban but leaves closing the connection to the caller.
bool u_bl_is_blacklisted(M_io_t *io, uint32_t id_type)
{
    if (io == nullptr)
        return false;
    M_thread_mutex_lock(bl_mutex());
    const char *addr = g_init ? peer_addr(io) : nullptr;
    bool        ret  = false;
    auto *e = M_str_isempty(addr) ? nullptr : static_cast<u_blentry_t *>(M_hash_strvp_get_direct(g_blacklist, addr));
    if (e != nullptr) {
        int64_t now  = now_s();
        e->last_seen = now;
        // The ban ends at the expiry second itself. Clearing the flag here also makes the entry
        // eligible for eviction again.
        if (e->banned && now >= e->ban_expires) {
            e->banned = 0;
        } else if (e->banned) {
            // The extension adds to the old expiry, not to the current time. With the defaults, a
            // ban made at 1000 ends at 1900; a return at 1500 moves that to 2500, and one at 1600
            // to 3100.
            e->ban_expires += g_set.ban_ext;
            u_logging_log_blacklist_banned(io, id_type, e->ban_expires);
            ret = true;
        }
    }
    M_thread_mutex_unlock(bl_mutex());
    return ret;
}

bool u_bl_devipserver_record_event_cb(M_io_t *io, int hook_event)
{
    // Hook event 1 counts as a connection and 2 as a failure. Others become 0, which has no
    // counter and only refreshes last_seen.
    const int type = hook_event == 1 ? 1 : (hook_event == 2 ? 3 : 0);
    return u_bl_record_event(io, U_LOGID_DS_CONN, type, 0, false);
}

bool u_bl_devipserver_is_bl_cb(M_io_t *io) { return u_bl_is_blacklisted(io, U_LOGID_DS_CONN); }

// Drops entries that no longer matter, to be called from time to time. A dropped address starts
// again with empty counters and a new allow-list lookup.
void u_bl_reap()
{
    M_thread_mutex_lock(bl_mutex());
    if (g_init) {
        int64_t       now    = now_s();
        // Uses the longer of the two windows, 300 seconds by default, so that an entry unseen for
        // that long holds no timestamp that could still count.
        int64_t       window = g_set.span > g_set.span_fail ? g_set.span : g_set.span_fail;
        M_list_str_t *gone   = M_list_str_create(0);
        M_hash_strvp_enum_t *en = nullptr;
        const char          *k;
        void                *v;
        M_hash_strvp_enumerate(g_blacklist, &en);
        while (M_hash_strvp_enumerate_next(g_blacklist, en, &k, &v)) {
            auto *e = static_cast<u_blentry_t *>(v);
            if (!(e->banned && e->ban_expires > now) && e->last_seen < now - window)
                M_list_str_insert(gone, k);
        }
        M_hash_strvp_enumerate_free(en);
        for (size_t i = 0; i < M_list_str_len(gone); i++)
            M_hash_strvp_remove(g_blacklist, M_list_str_at(gone, i), true);
        M_list_str_destroy(gone);
    }
    M_thread_mutex_unlock(bl_mutex());
}

// Gives false before u_bl_init and after u_bl_deinit.
bool u_bl_health_check_listed(const char *addr)
{
    M_thread_mutex_lock(bl_mutex());
    bool r = g_init && u_is_ipaddr_whitelisted(g_health, addr);
    M_thread_mutex_unlock(bl_mutex());
    return r;
}

size_t u_bl_entry_count()
{
    M_thread_mutex_lock(bl_mutex());
    size_t n = g_init ? M_hash_strvp_num_keys(g_blacklist) : 0;
    M_thread_mutex_unlock(bl_mutex());
    return n;
}

// Writes one CSV row for each ban still running. The reason is built from the entry as it stands
// now, while the history report shows the text saved when the ban was made.
char *u_bl_report_banned()
{
    M_table_t *t = report_table({"ipaddr", "ban_event", "expire_ts"});
    M_thread_mutex_lock(bl_mutex());
    if (g_init) {
        int64_t              now = now_s();
        M_hash_strvp_enum_t *en  = nullptr;
        const char          *k;
        void                *v;
        M_hash_strvp_enumerate(g_blacklist, &en);
        while (M_hash_strvp_enumerate_next(g_blacklist, en, &k, &v)) {
            auto *e = static_cast<u_blentry_t *>(v);
            // Tests the time too, because the flag outlasts the ban until the address is seen
            // again.
            if (!e->banned || e->ban_expires <= now)
                continue;
            char *why = ban_reason(e, e->ban_type);
            report_row(t, k, why, e->ban_expires);
            M_free(why);
        }
        M_hash_strvp_enumerate_free(en);
    }
    M_thread_mutex_unlock(bl_mutex());
    return report_text(t);
}

// Lists bans oldest first, including those that have ended, up to the history cap. Before
// initialization only the header comes back.
char *u_bl_report_history()
{
    M_table_t *t = report_table({"ipaddr", "ban_event", "banned_ts"});
    M_thread_mutex_lock(bl_mutex());
    if (g_init) {
        size_t n = M_list_len(g_history);
        for (size_t i = 0; i < n; i++) {
            const auto *h = static_cast<const u_bl_history_entry_t *>(M_list_at(g_history, i));
            report_row(t, h->addr, h->reason, h->ts);
        }
    }
    M_thread_mutex_unlock(bl_mutex());
    return report_text(t);
}

/* ---- allow lists of the request checker ------------------------------------------------- */

namespace {

enum { S_UNAUTH_ALLOWLIST = 86, S_MASTER_ALLOWLIST = 87 };

// Separate from bl_mutex, so these lists work without u_bl_init and a reload does not hold up
// event counting.
M_thread_mutex_t *req_allow_mutex()
{
    static M_thread_mutex_t *m = M_thread_mutex_create(0);
    return m;
}
u_whitelist_t *g_unauth_allow = nullptr;
u_whitelist_t *g_master_allow = nullptr;

// Under req_allow_mutex.
void request_allowlists_build()
{
    // Destroying accepts NULL, so the first build and a reload take the same path. New lists are
    // needed because loading only appends.
    u_whitelist_destroy(g_unauth_allow);
    u_whitelist_destroy(g_master_allow);
    g_unauth_allow = u_whitelist_create();
    g_master_allow = u_whitelist_create();
    u_load_whitelist(g_unauth_allow, S_UNAUTH_ALLOWLIST);
    u_load_whitelist(g_master_allow, S_MASTER_ALLOWLIST);
}

} // namespace

// Replaces both lists under the mutex, so a request being checked sees either the old pair or the
// new one.
void u_bl_request_allowlists_load()
{
    M_thread_mutex_lock(req_allow_mutex());
    request_allowlists_build();
    M_thread_mutex_unlock(req_allow_mutex());
}

// Leaves both pointers NULL, which makes the next peer check build the lists again from the
// settings.
void u_bl_request_allowlists_free()
{
    M_thread_mutex_lock(req_allow_mutex());
    u_whitelist_destroy(g_unauth_allow);
    u_whitelist_destroy(g_master_allow);
    g_unauth_allow = nullptr;
    g_master_allow = nullptr;
    M_thread_mutex_unlock(req_allow_mutex());
}

// The master flag picks which of the two lists is consulted.
bool u_bl_request_peer_allowed(M_io_t *io, bool master)
{
    const char *addr = io != nullptr ? peer_addr(io) : nullptr;
    if (M_str_isempty(addr))
        return true;
    M_thread_mutex_lock(req_allow_mutex());
    // Loaded at start-up; a caller that comes first gets the same lists.
    if (g_unauth_allow == nullptr)
        request_allowlists_build();
    // The lookup stays under the mutex because a reload frees the entries it walks.
    const bool ok = u_is_ipaddr_whitelisted(master ? g_master_allow : g_unauth_allow, addr);
    M_thread_mutex_unlock(req_allow_mutex());
    return ok;
}

/* ---- transaction seams ------------------------------------------------------------------ */

namespace {

// The connection a request came in on; none for function calls.
M_io_t *txn_conn(const u_txn_st *txn)
{
    // Every function below starts here, so a NULL result is what exempts function calls from
    // counting and from the allow lists.
    if (txn == nullptr || txn->comm_state == nullptr || txn->comm_state->kind == U_COMM_FUNC)
        return nullptr;
    return static_cast<M_io_t *>(txn->comm_state->io);
}

} // namespace

// Passes the transaction's action along, which picks the limit for events 10 to 12. An event that
// leads to a ban also closes the connection.
void u_bl_record_event(const u_txn_st *txn, int event)
{
    M_io_t *io = txn_conn(txn);
    if (io != nullptr)
        u_bl_record_event(io, U_LOGID_CONN, event, txn->action, true);
}

// A request without a connection is allowed, as there is no peer address to look up.
bool u_bl_request_allowed(const u_txn_st *txn, bool master)
{
    M_io_t *io = txn_conn(txn);
    return io == nullptr || u_bl_request_peer_allowed(io, master);
}

// Charges the failure to the address that sent the request, under the device id in the
// transaction.
void u_bl_device_failure(const u_txn_st *txn, bool open_failure)
{
    M_io_t *io = txn_conn(txn);
    if (io != nullptr)
        u_bl_record_event_device(io, txn->dev_id, open_failure);
}
