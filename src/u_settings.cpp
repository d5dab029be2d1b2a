// Settings: the key table, the INI file behind it, legacy names and the
// configuration change with its three-way merge.
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/thread/m_thread.h>
#include <quarnix/tls/m_tls.h>

#include "platform/m_host.hpp"
#include "quarnix/base/internal/m_cxx.hpp"
#include "src/comm_pellorn_int.hpp"
#include "src/misc/u_common_int.hpp"

#include <atomic>
#include <cstring>

using quarnix::m_owned;
using zorvane::misc::set_error;

// Loads the settings file into a tree and serves values by numeric id from an immutable copy of
// that tree, so readers do not touch the tree itself. u_settings_init must succeed first; until
// then lookups of values return NULL or false and changes are refused. A change is built on a
// duplicate tree, merged with the file as it now stands, written to disk and then published to
// readers. What it replaced stays held until u_settings_save_undo puts it back or
// u_settings_save_keep drops it. K joins string literals, so K(2, "payment_server", "port") yields
// "payment_server/port" and "payment_server.port".
#define K(id, section, key) {id, section "/" key, section "." key}

// Rows stand in the order changes are applied; lookups search by id.
const u_settings_key_t key_names[] = {
    K(1, "payment_server", "host"),
    K(2, "payment_server", "port"),
    K(3, "payment_server", "ssl_auth_cert"),
    K(4, "payment_server", "ssl_auth_key"),
    K(5, "payment_server", "ssl_cadir"),
    K(6, "payment_server", "ssl_cert_validate"),
    K(7, "payment_server", "persist_conn"),
    K(8, "zorvane", "port"),
    K(9, "zorvane", "proxy_protocol_port"),
    K(10, "zorvane", "sharedsecret"),
    K(11, "zorvane", "sharedsecret_mc"),
    K(12, "zorvane", "enable_modifyconfig"),
    K(13, "zorvane", "localonly"),
    K(14, "zorvane", "ssl_cadir"),
    K(15, "zorvane", "ssl_cert"),
    K(16, "zorvane", "ssl_key"),
    K(17, "zorvane", "ssl_protocols"),
    K(18, "zorvane", "ssl_ciphers"),
    K(19, "zorvane", "idle_conn_timeout"),
    K(20, "zorvane", "req_receive_timeout"),
    K(21, "zorvane", "req_max_size"),
    K(22, "zorvane", "max_conns"),
    K(23, "zorvane", "password_iterations"),
    K(24, "zorvane", "cardwait"),
    K(26, "zorvane", "unsupportedcard"),
    K(27, "zorvane", "signaturetimeout"),
    K(28, "zorvane", "guimode"),
    K(29, "zorvane", "serialquirks"),
    K(30, "zorvane", "event_loop"),
    K(31, "zorvane", "nodeid"),
    K(32, "device_server", "ipserver"),
    K(33, "device_server", "ipserver_standalone"),
    K(34, "device_server", "sslserver"),
    K(35, "device_server", "sslserver_standalone"),
    K(36, "device_server", "ssl_cert"),
    K(37, "device_server", "ssl_key"),
    K(38, "device_server", "ssl_cadir"),
    K(39, "device_server", "ssl_protocols"),
    K(40, "device_server", "ssl_ciphers"),
    K(41, "device_server", "max_conns"),
    K(42, "device_server", "heartbeat_count"),
    K(43, "db", "type"),
    K(44, "db", "connection"),
    K(45, "db", "ro_connection"),
    K(46, "db", "conn_flags"),
    K(47, "db", "num_conns"),
    K(48, "db", "num_ro_conns"),
    K(49, "db", "to_reconnect"),
    K(50, "db", "to_idle"),
    K(51, "db", "to_fallback"),
    K(52, "db", "username"),
    K(53, "db", "password"),
    K(54, "logging", "level"),
    K(55, "logging", "system"),
    K(56, "logging", "time_prefix"),
    K(57, "logging", "syslog_facility"),
    K(58, "logging", "tcpsyslog_host"),
    K(59, "logging", "tcpsyslog_port"),
    K(60, "logging", "tcpsyslog_bufsize"),
    K(61, "logging", "file_directory"),
    K(62, "logging", "file_keep"),
    K(63, "logging", "file_archive"),
    K(64, "logging", "file_archive_ext"),
    K(65, "logging", "file_rotate_autostart"),
    K(66, "logging", "file_rotate_days"),
    K(67, "logging", "file_rotate_size"),
    K(68, "logging", "device"),
    K(69, "tab", "only_standin"),
    K(70, "standin", "enabled"),
    K(71, "standin", "auth_code"),
    K(72, "standin", "verbiage_approve"),
    K(73, "standin", "verbiage_decline"),
    K(74, "standin", "max_trans"),
    K(75, "standin", "max_tran_amount"),
    K(76, "standin", "max_aggregate_amount"),
    K(77, "standin", "max_offline_time"),
    K(78, "standin", "max_proc_retry"),
    K(79, "standin", "upload_interval"),
    K(80, "standin", "keep_response_days"),
    K(81, "deny_list", "time_span"),
    K(82, "deny_list", "time_span_fail"),
    K(83, "deny_list", "ban_time"),
    K(84, "deny_list", "ban_extend"),
    K(85, "deny_list", "allowlist"),
    K(88, "deny_list", "health_check_list"),
    K(90, "deny_list", "allowlist_log"),
    K(86, "deny_list", "unauthenticated_allowlist"),
    K(87, "deny_list", "master_command_allowlist"),
    K(91, "deny_list", "max_connect"),
    K(92, "deny_list", "max_requests"),
    K(93, "deny_list", "max_failures"),
    K(94, "deny_list", "max_authentication_failures"),
    K(95, "deny_list", "max_device_failures"),
    K(96, "deny_list", "max_device_open_failures_perdevice"),
    K(97, "deny_list", "max_device_open_failures_num_devices"),
    K(98, "deny_list", "max_ping"),
    K(99, "deny_list", "max_status"),
    K(100, "deny_list", "max_action"),
    K(101, "deny_list", "max_req_over_size"),
    K(102, "rcpt", "enable"),
    K(103, "rcpt", "type"),
    K(104, "rcpt", "params"),
    K(105, "rcpt", "use_merch_lang"),
    K(106, "zorvane", "test_loopback_mac"),
    {0, nullptr, nullptr},
};

#undef K

namespace {

// Must be at least the highest id in key_names: snapshot_build uses the row's id as an array index
// without a range check. A new row with id 107 therefore needs this raised to 107.
constexpr int32_t kMaxId = 106;

struct legacy_section {
    const char *old_name;
    const char *new_name;
};

// Converted before kLegacyKeys, so a key may move twice: "blacklist/whitelist" first becomes
// "deny_list/whitelist", which the key table then turns into id 85, "deny_list/allowlist".
constexpr legacy_section kLegacySections[] = {
    {"pellorn", "payment_server"},
    {"blacklist", "deny_list"},
};

// The new name is given by id, so its spelling comes from key_names; convert_legacy_entries uses
// the row without a NULL check, so the id must exist there.
struct legacy_key {
    const char *old_name;
    int32_t     new_id;
};

// Row order matters where two old names share an id, as both unauthenticated_whitelist rows do
// with 86. Without overwrite the first one found fills the new key and the second is dropped; with
// overwrite the second replaces the first.
constexpr legacy_key kLegacyKeys[] = {
    {"zorvane/unauthenticated_whitelist", 86},  {"zorvane/master_command_whitelist", 87},
    {"deny_list/whitelist", 85},                {"deny_list/unauthenticated_whitelist", 86},
    {"deny_list/master_command_whitelist", 87}, {"deny_list/whitelist_log", 90},
};

// Returns NULL for zero, negative and unassigned ids; 25 and 89 are gaps in the table. The scan is
// linear and ends at the row with id 0, so that terminator has to stay last.
const u_settings_key_t *row_of(int32_t id)
{
    if (id <= 0)
        return nullptr;
    for (const u_settings_key_t *r = key_names; r->id != 0; r++) {
        if (r->id == id)
            return r;
    }
    return nullptr;
}

// The values readers see: one slot per id, built from the current tree
// whenever it changes and never modified afterwards.
struct snapshot {
    // Indexed directly by id, with slot 0 and the slots of unassigned ids left zeroed by the
    // allocation, so a lookup there finds nothing.
    bool  present[kMaxId + 1];
    char *value[kMaxId + 1];
    char *fname;
};

void snapshot_free(snapshot *s)
{
    if (s == nullptr)
        return;
    for (char *v : s->value)
        M_free(v);
    M_free(s->fname);
    M_free(s);
}

// Copies the strings out of the tree, so the snapshot stays valid when the tree is later changed
// or destroyed. The caller hands the result to publish, which takes ownership.
snapshot *snapshot_build(const M_ini_t *tree, const char *fname)
{
    auto *s = static_cast<snapshot *>(M_malloc_zero(sizeof(snapshot)));
    for (const u_settings_key_t *r = key_names; r->id != 0; r++) {
        s->present[r->id] = M_ini_kv_has_key(tree, r->slash_name);
        const char *v     = M_ini_kv_get_direct(tree, r->slash_name, 0);
        s->value[r->id]   = v != nullptr ? M_strdup(v) : nullptr;
    }
    s->fname = M_strdup(fname);
    return s;
}

// What the last saved change replaced, kept until the change is kept or
// undone: the file's bytes as they were read for the merge, both trees and
// the payment-server port.
struct undo_state {
    unsigned char *file     = nullptr;
    size_t         file_len = 0;
    M_ini_t       *cur      = nullptr;
    M_ini_t       *orig     = nullptr;
    uint16_t       port     = 0;
    // Set once a change has been saved and cleared by undo_free_locked; u_settings_save_undo
    // refuses to run without it.
    bool           held     = false;
};

// Writers (load, destroy, change) are serialised by g_write; readers take
// g_rw for reading only to copy out of the published snapshot.
struct state {
    M_thread_mutex_t  *write  = nullptr;
    M_thread_rwlock_t *rw     = nullptr;
    snapshot          *snap   = nullptr; // under rw
    // A plain flag is enough, not a counter, because publish runs under the write mutex and so
    // there is one waiting writer at most.
    std::atomic<bool>  writer_waiting{false};
    char              *fname  = nullptr; // under write
    // The one dialect used to read the file, merge and write it back, so that the text written is
    // read again by the same rules.
    M_ini_settings_t  *info   = nullptr;
    // The settings in force, with legacy names already converted; snapshots are built from it.
    M_ini_t           *cur    = nullptr;
    // The settings as last loaded or saved. It is the common ancestor in the next merge, which is
    // how a change in memory is told apart from an edit made to the file meanwhile.
    M_ini_t           *orig   = nullptr;
    undo_state         undo;             // under write
};

state           g_state;
// The locks are made on the first call of st(), so whichever exported function runs first will
// find them. u_settings_destroy leaves them in place, which lets u_settings_init run again later.
M_thread_once_t g_once = M_THREAD_ONCE_STATIC_INITIALIZER;

void make_locks(uint64_t)
{
    g_state.write = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    g_state.rw    = M_thread_rwlock_create();
}

state &st()
{
    M_thread_once(&g_once, make_locks, 0);
    return g_state;
}

// Held for the whole of a load, change or undo, file access included. Functions ending in _locked,
// and publish, expect it to be held already and do not take it themselves. The order is this mutex
// first, then the read-write lock.
class write_guard {
public:
    write_guard() : m_(st().write) { M_thread_mutex_lock(m_); }
    ~write_guard() { M_thread_mutex_unlock(m_); }
    write_guard(const write_guard &)            = delete;
    write_guard &operator=(const write_guard &) = delete;

private:
    M_thread_mutex_t *m_;
};

class read_guard {
public:
    // New readers hold back while a writer waits, so a steady stream of
    // readers cannot keep a change out.
    read_guard() : l_(st().rw)
    {
        // This wait is about fairness alone. A reader that passes it just before the flag is set
        // is still kept apart from the writer by the lock below.
        while (st().writer_waiting.load(std::memory_order_acquire))
            M_thread_yield(true);
        M_thread_rwlock_lock(l_, M_THREAD_RWLOCK_TYPE_READ);
    }
    ~read_guard() { M_thread_rwlock_unlock(l_); }
    read_guard(const read_guard &)            = delete;
    read_guard &operator=(const read_guard &) = delete;

private:
    M_thread_rwlock_t *l_;
};

// Replaces the published snapshot (NULL: nothing published); caller holds
// the write mutex.
void publish(snapshot *s)
{
    state &g = st();
    // Raised before asking for the write lock, so that new readers stop arriving and the present
    // ones drain; cleared again only after the lock is released.
    g.writer_waiting.store(true, std::memory_order_release);
    M_thread_rwlock_lock(g.rw, M_THREAD_RWLOCK_TYPE_WRITE);
    snapshot *old = g.snap;
    g.snap        = s;
    M_thread_rwlock_unlock(g.rw);
    g.writer_waiting.store(false, std::memory_order_release);
    // No reader can still hold the old snapshot here: readers copy from it under the read lock,
    // and the write lock was granted after they had left. Freeing outside the lock keeps readers
    // from waiting for it.
    snapshot_free(old);
}

// Destroys the held trees, so a caller that has moved them elsewhere must set the pointers to NULL
// first. The reset also clears held.
void undo_free_locked()
{
    undo_state &u = st().undo;
    M_free(u.file);
    M_ini_destroy(u.cur);
    M_ini_destroy(u.orig);
    u = undo_state{};
}

// Writes the text through a temporary file that is its owner's alone before
// it takes the file's name.
bool write_settings_file(const char *path, const void *text, size_t len)
{
    return quarnix::platform::host::write_atomic(path, static_cast<const unsigned char *>(text), len,
                                                 zorvane::misc::k_private_file_mode);
}

// Returns to the state before any load. The snapshot is withdrawn before the rest is freed, and
// the pointers are cleared so that a later call, such as the one that opens u_settings_init, does
// not free them twice.
void free_state_locked()
{
    state &g = st();
    undo_free_locked();
    publish(nullptr);
    M_ini_destroy(g.cur);
    M_ini_destroy(g.orig);
    M_ini_settings_destroy(g.info);
    M_free(g.fname);
    g.cur   = nullptr;
    g.orig  = nullptr;
    g.info  = nullptr;
    g.fname = nullptr;
}

// The dialect of the settings file. A repeated key: the later value counts
// and the earlier line becomes a comment, so the value read is the line left
// active when the file is written back.
M_ini_settings_t *make_dialect()
{
    M_ini_settings_t *info = M_ini_settings_create();
    M_ini_settings_set_quote_char(info, '"');
    M_ini_settings_set_escape_char(info, '"');
    M_ini_settings_reader_set_dupkvs_handling(info, M_INI_DUPKVS_COMMENT_PREV);
    M_ini_settings_writer_set_multivals_handling(info, M_INI_MULTIVALS_USE_LAST);
    return info;
}

// A name as the tree compares it: no white space, underscores or hyphens.
char *norm_name(const char *s)
{
    // The duplicate is handed over to M_ini_internal_key, and the caller owns the result.
    return M_ini_internal_key(M_strdup(s), true);
}

// Whether the full key (section/key) lies in the section; both compared in
// their normalised forms, without case.
bool in_section(const char *full_key, const char *section_norm)
{
    m_owned<char> norm(norm_name(full_key));
    const size_t  len = std::strlen(section_norm);
    // The slash test stops a section from matching a longer name that begins the same way:
    // "pellorn/host" lies in "pellorn", "pellorn2/host" does not. Index len is within the string
    // because the first len characters have just matched.
    return M_str_caseeq_max(norm.get(), section_norm, len) && norm.get()[len] == '/';
}

// Whether the tree holds the key, also as a line without a value.
bool key_exists(const M_ini_t *tree, const char *key)
{
    // The direct lookup comes first as the cheap case; the walk over the normalised names is
    // needed for keys it does not report.
    if (M_ini_kv_has_key(tree, key))
        return true;
    m_owned<char> want(norm_name(key));
    M_list_str_t *keys  = M_ini_kv_keys(tree);
    bool          found = false;
    for (size_t i = 0; i < M_list_str_len(keys) && !found; i++) {
        m_owned<char> have(norm_name(M_list_str_at(keys, i)));
        found = M_str_caseeq(have.get(), want.get());
    }
    M_list_str_destroy(keys);
    return found;
}

// Moves the section's keys to the new section name. With pellorn/host = a and payment_server/host
// = b, the result is a when overwrite is set and b when it is not; the old key is removed in both
// cases.
void convert_section(M_ini_t *tree, const legacy_section &ls, bool overwrite)
{
    m_owned<char> old_norm(norm_name(ls.old_name));
    // The key list is taken before the loop, which adds and removes keys in the tree as it goes.
    M_list_str_t *keys = M_ini_kv_keys(tree);
    const size_t  n    = M_list_str_len(keys);
    for (size_t i = 0; i < n; i++) {
        const char *full = M_list_str_at(keys, i);
        if (!in_section(full, old_norm.get()))
            continue;
        const char *slash = std::strchr(full, '/');
        if (slash == nullptr || slash[1] == '\0')
            continue;
        // Copied because the direct pointer belongs to the tree, which is modified before the
        // value is last used. A NULL here means a key without a value, and it is carried over as
        // such.
        m_owned<char> value(M_strdup(M_ini_kv_get_direct(tree, full, 0)));
        m_owned<char> new_key(M_ini_full_key(ls.new_name, slash + 1));
        if (overwrite || !key_exists(tree, new_key.get())) {
            if (value)
                M_ini_kv_set(tree, new_key.get(), value.get());
            else
                M_ini_kv_add_key(tree, new_key.get());
        }
        M_ini_kv_remove(tree, full);
    }
    M_list_str_destroy(keys);
    M_ini_section_remove(tree, ls.old_name);
}

bool read_port(const char *text, uint16_t *port, char *err, size_t err_len)
{
    // The limits keep the cast from truncating: 65536 would otherwise become 0. Refusing 0 also
    // lets u_settings_save_dict use port 0 to mean that the request gave none.
    const uint64_t n = M_str_to_uint64(text);
    if (n < 1 || n > 65535) {
        set_error(err, err_len, "Payment Server port (%llu) is invalid", static_cast<unsigned long long>(n));
        return false;
    }
    *port = static_cast<uint16_t>(n);
    return true;
}

// Value a change request gives for a key: slash form, then dot form, then
// for payment-server keys the legacy section in both forms. NULL or empty
// when the request does not name it.
const char *change_value(const M_hash_dict_t *dict, const u_settings_key_t *row)
{
    const char *v = M_hash_dict_get_direct(dict, row->slash_name);
    if (M_str_isempty(v))
        v = M_hash_dict_get_direct(dict, row->dot_name);
    static const char kSection[] = "payment_server/";
    if (M_str_isempty(v) && M_str_caseeq_start(row->slash_name, kSection)) {
        // Skips the 15 characters of "payment_server/", so "payment_server/port" leaves "port" and
        // the last two names tried are "pellorn/port" and "pellorn.port".
        const char   *key = row->slash_name + sizeof(kSection) - 1;
        m_owned<char> slash(M_ini_full_key("pellorn", key));
        v = M_hash_dict_get_direct(dict, slash.get());
        if (M_str_isempty(v)) {
            char dot[128];
            M_snprintf(dot, sizeof(dot), "pellorn.%s", key);
            v = M_hash_dict_get_direct(dict, dot);
        }
    }
    // The pointer belongs to the dictionary and is not to be freed. An empty value in one form
    // counts as not given, so the next form is tried.
    return v;
}

} // namespace

// Sections go before single keys, since some old key names are listed under their new section.
// Loading passes overwrite false, so a new name already in the file wins; saving passes true for
// the tree read from disk, so the old name's value wins.
void convert_legacy_entries(M_ini_t *tree, bool overwrite)
{
    if (tree == nullptr)
        return;
    for (const auto &ls : kLegacySections)
        convert_section(tree, ls, overwrite);
    for (const auto &lk : kLegacyKeys) {
        if (!key_exists(tree, lk.old_name))
            continue;
        m_owned<char>  value(M_strdup(M_ini_kv_get_direct(tree, lk.old_name, 0)));
        const char    *new_key = row_of(lk.new_id)->slash_name;
        if (overwrite || !key_exists(tree, new_key)) {
            if (value)
                M_ini_kv_set(tree, new_key, value.get());
            else
                M_ini_kv_add_key(tree, new_key);
        }
        M_ini_kv_remove(tree, lk.old_name);
    }
}

bool u_settings_init(const char *path)
{
    write_guard lock;
    // The previous settings go before the new path is looked at, so after a failed call nothing is
    // loaded. Any change still held for undo is dropped too.
    free_state_locked();
    if (M_str_isempty(path))
        return false;
    state &g = st();
    g.fname  = M_strdup(path);
    g.info   = make_dialect();
    M_ini_t *tree = M_ini_read_file(path, g.info, true, nullptr, 0);
    if (tree == nullptr) {
        free_state_locked();
        return false;
    }
    // Converts the tree in memory; the file keeps its old names until a change is saved.
    convert_legacy_entries(tree, false);
    g.cur  = tree;
    // A separate copy, since cur and orig are destroyed independently.
    g.orig = M_ini_duplicate(tree);
    publish(snapshot_build(g.cur, g.fname));
    return true;
}

void u_settings_destroy(void)
{
    write_guard lock;
    free_state_locked();
}

// Returns a copy that the caller frees, made while the read lock is held because the snapshot may
// be freed as soon as it is released. NULL stands for an id out of range, nothing loaded or no
// value.
char *u_settings_get_value(int32_t id)
{
    if (id <= 0 || id > kMaxId)
        return nullptr;
    read_guard lock;
    const snapshot *s = st().snap;
    return (s != nullptr && s->value[id] != nullptr) ? M_strdup(s->value[id]) : nullptr;
}

bool u_settings_has_value(int32_t id)
{
    // Guards the array index. An unassigned id within the range, such as 25, passes and finds its
    // slot false.
    if (id <= 0 || id > kMaxId)
        return false;
    read_guard lock;
    const snapshot *s = st().snap;
    return s != nullptr && s->present[id];
}

// Takes no lock and works before any load, because the names are constants in the table; the
// caller must not free them.
const char *u_settings_get_key_name(int32_t id)
{
    const u_settings_key_t *r = row_of(id);
    return r != nullptr ? r->slash_name : nullptr;
}

const char *u_settings_get_key_name_dot(int32_t id)
{
    const u_settings_key_t *r = row_of(id);
    return r != nullptr ? r->dot_name : nullptr;
}

char *u_settings_ini_filename(void)
{
    // The name is read from the snapshot because the one in the shared state belongs to the write
    // mutex, and a reader would then wait for a whole save.
    read_guard lock;
    const snapshot *s = st().snap;
    return s != nullptr ? M_strdup(s->fname) : nullptr;
}

uint32_t u_settings_unsupportedcard_req_type(void)
{
    m_owned<char> v(u_settings_get_value(U_SETTINGS_UNSUPPORTEDCARD));
    if (M_str_isempty(v.get()))
        return 0;
    // A plain true value asks for both kinds, the same 3 that "txnreq|cardreq" gives as 1 | 2.
    // Words that are not recognised add nothing, so "txnreq|other" gives 1.
    if (M_str_istrue(v.get()))
        return 3;
    uint32_t bits  = 0;
    size_t   num   = 0;
    char   **items = M_str_explode_str('|', v.get(), &num);
    for (size_t i = 0; i < num; i++) {
        if (M_str_caseeq(items[i], "txnreq"))
            bits |= 1;
        else if (M_str_caseeq(items[i], "cardreq"))
            bits |= 2;
    }
    M_str_explode_free(items, num);
    return bits;
}

// Returns true once the change is on disk and in force. On false, write_failed tells the causes
// apart: it stays 0 for settings not loaded or a bad port, and is 1 when the merge or the write
// failed. Readers go on with the old snapshot until publish.
bool u_settings_save_dict(const M_hash_dict_t *dict, int *write_failed, char *err, size_t err_len)
{
    int dummy = 0;
    if (write_failed == nullptr)
        write_failed = &dummy;
    *write_failed = 0;
    zorvane::misc::clear_error(err, err_len);

    write_guard lock;
    state      &g = st();
    if (g.cur == nullptr) {
        set_error(err, err_len, "Settings are not loaded");
        return false;
    }

    // The port is checked in whichever form the request gives it, before
    // anything changes.
    const char *port_text = change_value(dict, row_of(U_SETTINGS_PAYMENT_SERVER_PORT));
    uint16_t    port      = 0;
    if (!M_str_isempty(port_text) && !read_port(port_text, &port, err, err_len))
        return false;

    // Changes go into a copy: a change that cannot be saved leaves the
    // settings as they were.
    M_ini_t *changed = M_ini_duplicate(g.cur);
    for (const u_settings_key_t *r = key_names; dict != nullptr && r->id != 0; r++) {
        const char *v = change_value(dict, r);
        // A request therefore cannot blank a setting: an empty value leaves the present one as it
        // is.
        if (M_str_isempty(v))
            continue;
        // Exact comparison: a new password differing only in case is a change.
        if (!M_str_eq(M_ini_kv_get_direct(changed, r->slash_name, 0), v))
            M_ini_kv_set(changed, r->slash_name, v);
    }

    // The file as it is now: merged with the change, and kept so that the
    // change can be undone.
    unsigned char *file_bytes = nullptr;
    size_t         file_len   = 0;
    M_ini_t       *on_disk    = nullptr;
    // M_ini_read is given no length, so text after a NUL byte would be lost from the rewritten
    // file. Such a file is treated like one that cannot be read: on_disk stays NULL and the save
    // fails below.
    if (M_fs_file_read_bytes(g.fname, 0, &file_bytes, &file_len) == M_FS_ERROR_SUCCESS && file_bytes != nullptr &&
        std::memchr(file_bytes, '\0', file_len) == nullptr)
        on_disk = M_ini_read(reinterpret_cast<const char *>(file_bytes), g.info, true, nullptr);
    M_ini_t *merged = nullptr;
    if (on_disk != nullptr) {
        // The other two trees already use the new names; without this step the merge would take an
        // old name and its new one for two different keys.
        convert_legacy_entries(on_disk, true);
        // With logging/level edited in the file and a new payment_server/port in the request,
        // comparing both sides with orig lets both changes through.
        merged = M_ini_merge(changed, on_disk, g.orig, g.info);
    }
    M_ini_destroy(on_disk);
    M_ini_destroy(changed);
    M_list_str_t *merged_keys = M_ini_kv_keys(merged);
    // An empty result counts as a failure, so the settings file is not replaced by an empty one.
    // Text stays NULL then, just as it does when there was nothing to merge.
    const bool    empty       = M_list_str_len(merged_keys) == 0;
    M_list_str_destroy(merged_keys);
    char *text = (merged != nullptr && !empty) ? M_ini_write(merged, g.info) : nullptr;

    // Saved first: settings that cannot be kept are not put in force.
    if (text == nullptr || !write_settings_file(g.fname, text, std::strlen(text))) {
        // Just the working copies are released. The trees, the snapshot and an undo state from an
        // earlier change are all untouched at this point.
        M_free(text);
        M_free(file_bytes);
        M_ini_destroy(merged);
        set_error(err, err_len, "Could not save settings to ini");
        *write_failed = 1;
        return false;
    }
    M_free(text);

    // One change can be undone at a time, so an earlier one becomes final here. The file's bytes
    // and both old trees then pass to the undo state and must not be freed in this function.
    undo_free_locked();
    g.undo.file     = file_bytes;
    g.undo.file_len = file_len;
    g.undo.cur      = g.cur;
    g.undo.orig     = g.orig;
    // Read before the new port is set below, or undo would restore the new one.
    g.undo.port     = zorvane::comm::pellorn_port_get();
    g.undo.held     = true;

    if (port != 0)
        zorvane::comm::pellorn_port_set(port);
    g.orig = merged;
    // The merged tree is now what the file holds and so becomes the base of the next merge; the
    // settings in force are a copy, as above.
    g.cur  = M_ini_duplicate(merged);
    publish(snapshot_build(g.cur, g.fname));

    // Reading the snapshot without the read lock works here because it is replaced under the write
    // mutex, which this function still holds.
    const snapshot *s = g.snap;
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "INIT: Current payment server: '%s:%s'",
                  M_str_safe(s->value[U_SETTINGS_PAYMENT_SERVER_HOST]),
                  M_str_safe(s->value[U_SETTINGS_PAYMENT_SERVER_PORT]));
    return true;
}

bool u_settings_save_undo(char *err, size_t err_len)
{
    zorvane::misc::clear_error(err, err_len);
    write_guard lock;
    state      &g = st();
    if (!g.undo.held || g.cur == nullptr) {
        set_error(err, err_len, "No saved change to undo");
        return false;
    }
    undo_state &u       = g.undo;
    // Writes the saved bytes rather than a tree, so layout and comments come back exactly. The
    // settings in memory are restored even if this write fails, and the false result then says
    // that the file was not.
    const bool  written = write_settings_file(g.fname, u.file, u.file_len);
    zorvane::comm::pellorn_port_set(u.port);
    M_ini_destroy(g.cur);
    M_ini_destroy(g.orig);
    g.cur  = u.cur;
    g.orig = u.orig;
    // Both trees belong to the shared state again; left set, they would be destroyed by
    // undo_free_locked while in use.
    u.cur  = nullptr;
    u.orig = nullptr;
    undo_free_locked();
    publish(snapshot_build(g.cur, g.fname));
    if (!written)
        set_error(err, err_len, "Could not save settings to ini");
    return written;
}

// Makes the last saved change final: the held copies are freed and a later undo is refused.
void u_settings_save_keep(void)
{
    write_guard lock;
    undo_free_locked();
}

int u_get_ssl_protocols(int32_t id, char *error, size_t error_len)
{
    zorvane::misc::clear_error(error, error_len);
    m_owned<char> v(u_settings_get_value(id));
    // May point into the buffer owned by v, which therefore has to live until the error message
    // has been written.
    const char   *list = v.get();
    if (M_str_isempty(list))
        list = id == U_SETTINGS_ZORVANE_SSL_PROTOCOLS ? "tlsv1.2 tlsv1.3" : "tlsv1.2+";
    const int bits = M_tls_protocols_from_str(list);
    // The invalid value is still returned, so callers must compare with M_TLS_PROTOCOL_INVALID
    // before using the result as a set of bits.
    if (bits == M_TLS_PROTOCOL_INVALID)
        set_error(error, error_len, "Unknown TLS protocols configured: '%s'", list);
    return bits;
}
