// The library's entry points for the host application: preparation of the
// working directory from the application bundle, the once-per-process
// start-up, the configuration status, the version text, and the GUI back end
// of this system (which draws nothing).
#include "src/misc/u_common_int.hpp"
#include "src/u_drivers.hpp"
#include "src/u_main_int.hpp"

#include "platform/m_host.hpp"
#include "src/comm_pellorn_int.hpp"
#include "src/u_bl_int.hpp"
#include "src/u_devices_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_logging_int.hpp"
#include "src/u_reqthread.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/devices.h>
#include <zorvane/enc_dict.h>
#include <zorvane/receipt.h>
#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_txn.h>
#include <zorvane/u_vocab.h>
#include <zorvane/validator.h>
#include <zorvane/zorvane.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/formats/m_ini.h>
#include <quarnix/sql.h>
#include <quarnix/thread/m_thread.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <initializer_list>

namespace {

namespace host = quarnix::platform::host;

// The name serves in messages and also as a path component: u_workdir and u_read_conf both build
// their paths with it, so changing it moves the places where the files are looked for.
constexpr const char *k_product  = "Zorvane";
constexpr const char *k_platform = "linux";

/* ---- process-wide state ---------------------------------------------------- */

char          g_ini_error[256] = "";
// 0 means the settings are usable, 1 that the file was not found, 2 that it cannot be read, 3 that
// it did not parse, 4 that the server host or port is missing or the port is out of range. It
// begins at 1, so nothing counts as configured before u_read_conf has run.
int32_t       g_ini_status     = 1;
// Owned here: u_read_conf frees and replaces it, u_deinit frees it, so a pointer obtained from
// u_ini_directory lasts only until then.
char         *g_ini_directory  = nullptr;
char          g_version[1024]  = "";
int64_t       g_build_ts       = 0;
char          g_loop_type[32]  = "";
int64_t       g_start_ts       = 0;
// Created in do_init and destroyed by the loop thread itself, so comm_library_deinit only clears
// the pointer after joining that thread.
M_event_t    *g_el             = nullptr;
M_threadid_t  g_el_thread      = 0;
bool          g_started        = false; // start-up has run in this process
// comm_library_deinit does nothing unless this is set, and clears it at the end, so a second call
// returns at once.
bool          g_complete       = false; // ... and reached the loop thread

// Not reset by comm_library_deinit, so do_init runs at most once in the life of the process.
M_thread_once_t   g_init_once  = M_THREAD_ONCE_STATIC_INITIALIZER;
M_thread_once_t   g_lock_once  = M_THREAD_ONCE_STATIC_INITIALIZER;
M_thread_mutex_t *g_init_mutex = nullptr; // initialize and reinitialize, one at a time
M_thread_mutex_t *g_sys_mutex  = nullptr;
// Read and written under g_sys_mutex.
bool              g_sys_up     = false;
bool              g_gui_stop   = false;
M_thread_mutex_t *g_gui_mutex  = nullptr;

void make_locks(uint64_t)
{
    g_init_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    g_sys_mutex  = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
}

// Called first by the functions that may run before start-up and need one of these mutexes.
// Repeating it costs little, because the mutexes are made on the first call only.
void locks() { M_thread_once(&g_lock_once, make_locks, 0); }

// Frees its pointer with M_free, so it may hold only memory from that allocator. Copying is
// deleted because two owners would free the same block. Some callers assign p directly, which is
// right only while p is still null, as an earlier block would not be freed.
template <typename T>
struct owned {
    T *p = nullptr;
    owned() = default;
    explicit owned(T *v) : p(v) {}
    owned(const owned &)            = delete;
    owned &operator=(const owned &) = delete;
    ~owned() { M_free(p); }
    T *get() const { return p; }
    T *release()
    {
        T *v = p;
        p    = nullptr;
        return v;
    }
};
using text = owned<char>;

// Declared apart from the definition so that the format-checking attribute has a declaration to
// sit on. Counting from 1, the format is argument 1 and the values start at argument 2.
void ini_error_set(const char *fmt, ...) M_PRINTF(1, 2);
void ini_error_set(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(g_ini_error, sizeof(g_ini_error), fmt, ap);
    va_end(ap);
}

M_thread_once_t g_version_once = M_THREAD_ONCE_STATIC_INITIALIZER;

void version_once(uint64_t)
{
    // Version 1.2.3 with build number 45 gives "1.2.3 BUILD 45 (linux)".
    M_snprintf(g_version, sizeof(g_version), "%u.%u.%u BUILD %llu (%s)", k_version_major, k_version_minor,
               k_version_patch, static_cast<unsigned long long>(k_build_number), k_platform);
}

// The text is made once, whichever thread asks first (requests may come
// before start-up has run).
void setup_version() { M_thread_once(&g_version_once, version_once, 0); }

// Start-up runs this once, so it overwrites a value given earlier through u_set_build_ts, while
// one given afterwards stays.
void setup_build_ts() { g_build_ts = k_build_ts; }

/* ---- working directory ------------------------------------------------------- */

char *join(const char *a, const char *b) { return M_fs_path_join(a, b, M_FS_SYSTEM_AUTO); }

// Mode 0 asks for no particular right, so this tests presence only; u_check_conf_location tests
// the read permission separately.
bool accessible(const char *path) { return M_fs_perms_can_access(path, 0) == M_FS_ERROR_SUCCESS; }

// The INI dialect of the shipped and the user's files.
M_ini_settings_t *refresh_dialect()
{
    // The caller destroys the returned settings. The merge reads and writes with this one dialect,
    // so all three inputs and the result follow the same rules.
    M_ini_settings_t *info = M_ini_settings_create();
    M_ini_settings_set_element_delim_char(info, '\n');
    M_ini_settings_set_quote_char(info, '"');
    // With the quote character also the escape, a quote inside a quoted value is written twice:
    // "say ""hi""" stands for say "hi".
    M_ini_settings_set_escape_char(info, '"');
    M_ini_settings_set_comment_char(info, '#');
    M_ini_settings_set_kv_delim_char(info, '=');
    // When a key is repeated the later line wins: a=1 followed by a=2 leaves a=2.
    M_ini_settings_reader_set_dupkvs_handling(info, M_INI_DUPKVS_REMOVE_PREV);
    return info;
}

// 16 MiB (16777216 bytes), the limit passed to each read of an INI file here.
constexpr size_t k_ini_max = 16 * 1024 * 1024;

// Three-way merge of the user's file with the newly shipped one over the
// copy shipped last time; the user's file is replaced only by a complete
// merge result.
bool merge_user_ini(const char *user, const char *orig, const char *shipped)
{
    // Both start as null because the second read is skipped when the first fails, and both are
    // freed on the common path at the end.
    unsigned char *ubuf = nullptr;
    unsigned char *obuf = nullptr;
    size_t         ulen = 0;
    size_t         olen = 0;
    bool           ok   = false;
    if (M_fs_file_read_bytes(user, k_ini_max, &ubuf, &ulen) == M_FS_ERROR_SUCCESS &&
        M_fs_file_read_bytes(orig, k_ini_max, &obuf, &olen) == M_FS_ERROR_SUCCESS) {
        // The file contents are bytes with a length, while the merge takes strings, so each buffer
        // is first copied into a terminated string bounded by that length.
        text u(M_strdup_max(reinterpret_cast<const char *>(ubuf), ulen));
        text o(M_strdup_max(reinterpret_cast<const char *>(obuf), olen));
        // The argument order is user, newly shipped, previously shipped. Exchanging the last two
        // would make the merge compare against the wrong base.
        text merged(u_ini_refresh_merge(u.get(), shipped, o.get()));
        if (merged.get() != nullptr)
            ok = host::write_atomic(user, reinterpret_cast<const unsigned char *>(merged.get()),
                                    M_str_len(merged.get()), zorvane::misc::k_private_file_mode);
    }
    M_free(ubuf);
    M_free(obuf);
    return ok;
}

// Refreshes "zorvane.ini" and "zorvane-orig.ini" from the shipped bytes.
// *done tells whether the refresh is complete (else it is tried again at the
// next start). False when the shipped file cannot be had.
bool refresh_ini(const char *dir, bool *done)
{
    *done = false;
    // The result owns the path found in the bundle. Without a shipped file there is nothing to
    // install or merge, so start-up is refused.
    text found(zorvane_initialize_find_entry("zorvane.ini"));
    if (found.get() == nullptr)
        return false;
    unsigned char *bytes = nullptr;
    size_t         len   = 0;
    if (M_fs_file_read_bytes(found.get(), k_ini_max, &bytes, &len) != M_FS_ERROR_SUCCESS)
        return false;
    // Takes over the buffer; bytes remains valid for the writes below because this owner lives
    // until the function returns.
    owned<unsigned char> shipped(bytes);
    text                 shipped_text(M_strdup_max(reinterpret_cast<const char *>(bytes), len));
    text                 user(join(dir, "zorvane.ini"));
    text                 orig(join(dir, "zorvane-orig.ini"));

    // The user's file is dealt with before the record of what was shipped. In the other order a
    // failed merge would leave the new defaults recorded as the old ones, and the next attempt
    // would have lost its base.
    bool user_ok = false;
    if (!host::exists(user.get())) {
        // First installation (or a lost file): the shipped settings.
        user_ok = host::write_atomic(user.get(), bytes, len, zorvane::misc::k_private_file_mode);
        // Unlike a failed merge, this leaves no settings file at all, so the caller stops instead
        // of carrying on with older settings.
        if (!user_ok)
            return false;
    } else if (accessible(orig.get())) {
        user_ok = merge_user_ini(user.get(), orig.get(), shipped_text.get());
    } else {
        // No record of what was shipped before: the user's file stays as it is.
        user_ok = true;
    }
    // True with *done still false: start-up goes on with the existing settings, and the build
    // number is not recorded, so the merge is tried again next time.
    if (!user_ok)
        return true; // the user's file and the previous copy stay untouched
    *done = host::write_atomic(orig.get(), bytes, len, zorvane::misc::k_private_file_mode);
    return true;
}

// Gives the copied directory and every directory and file below it to
// their owner alone, whatever the umask they were made under (symbolic
// links are left as they are).
bool make_tree_private(const char *dir)
{
    // Set on its own because the walk below lists only what lies inside the directory.
    if (!zorvane::misc::set_mode(dir, zorvane::misc::k_private_dir_mode))
        return false;
    bool ok = true;
    // Directories and files need separate passes, since a directory needs the execute bit to be
    // entered and a file gets its own mode.
    for (const auto &[filter, mode] : {std::pair<uint32_t, int>{M_FS_DIR_WALK_FILTER_DIR, zorvane::misc::k_private_dir_mode},
                                       {M_FS_DIR_WALK_FILTER_FILE, zorvane::misc::k_private_file_mode}}) {
        M_list_str_t *names =
            M_fs_dir_walk_strs(dir, "*", filter | M_FS_DIR_WALK_FILTER_HIDDEN | M_FS_DIR_WALK_FILTER_RECURSE);
        // The first failure ends the changes but not the function, so the list is still freed. A
        // second pass after a failure walks the tree without changing anything.
        for (size_t i = 0; i < M_list_str_len(names) && ok; i++) {
            // The walk yields names relative to dir, so each must be joined to it before use.
            text path(join(dir, M_list_str_at(names, i)));
            ok = zorvane::misc::set_mode(path.get(), mode);
        }
        M_list_str_destroy(names);
    }
    return ok;
}

// Replaces "caroots" with the shipped directory: copied beside it first, so
// that a failed copy leaves the certificates in use.
bool refresh_caroots(const char *dir, bool *done)
{
    *done = false;
    text found(zorvane_initialize_find_entry("caroots"));
    if (found.get() == nullptr)
        return false;
    text dest(join(dir, "caroots"));
    text tmp(join(dir, "caroots.new"));
    // A copy left by an interrupted run is removed first, so that files from it cannot mix with
    // the new set.
    if (host::exists(tmp.get()))
        M_fs_delete(tmp.get(), true, nullptr, 0);
    // The copy is completed and made private under its temporary name. If either step fails it is
    // discarded and the result is true with *done false, so the certificates in use remain and the
    // refresh is repeated next time.
    if (M_fs_copy(found.get(), tmp.get(), M_FS_FILE_MODE_OVERWRITE, nullptr, 0) != M_FS_ERROR_SUCCESS ||
        !make_tree_private(tmp.get())) {
        M_fs_delete(tmp.get(), true, nullptr, 0);
        return true;
    }
    // The old directory goes only once its replacement is ready, and it must go before the move,
    // which puts the new one under the same name. If it cannot be deleted, the new copy is
    // dropped.
    if (host::exists(dest.get()) && M_fs_delete(dest.get(), true, nullptr, 0) != M_FS_ERROR_SUCCESS) {
        M_fs_delete(tmp.get(), true, nullptr, 0);
        return true;
    }
    *done = M_fs_move(tmp.get(), dest.get(), 0, nullptr, 0) == M_FS_ERROR_SUCCESS;
    return true;
}

// A folder and everything below it (symbolic links are left alone).
void tighten_tree(const char *dir)
{
    // In contrast to make_tree_private, no result is checked: a path whose mode cannot be changed
    // does not stop start-up.
    zorvane::misc::tighten(dir);
    M_list_str_t *names = M_fs_dir_walk_strs(dir, "*", M_FS_DIR_WALK_FILTER_FILE | M_FS_DIR_WALK_FILTER_DIR |
                                                          M_FS_DIR_WALK_FILTER_HIDDEN | M_FS_DIR_WALK_FILTER_RECURSE);
    for (size_t i = 0; i < M_list_str_len(names); i++) {
        text path(join(dir, M_list_str_at(names, i)));
        zorvane::misc::tighten(path.get());
    }
    M_list_str_destroy(names);
}

// What an earlier version left readable by others is made its owner's
// alone: the working directory and the folders above it that the library
// creates ("Library", "Application Support", with the vendor identifier),
// the settings and version files, and the certificate, database (with its
// WAL, shared-memory and journal files), log and device-log folders with
// everything in them.
void tighten_workdir(const char *dir)
{
    // For "/home/u/Library/Application Support/Zorvane" the first call gives
    // "/home/u/Library/Application Support" and the second "/home/u/Library".
    text support(M_fs_path_dirname(dir, M_FS_SYSTEM_AUTO));
    text library(M_fs_path_dirname(support.get(), M_FS_SYSTEM_AUTO));
    text vendor_id(join(support.get(), ".zorvane-vendor-id"));
    zorvane::misc::tighten(library.get());
    zorvane::misc::tighten(support.get());
    zorvane::misc::tighten(vendor_id.get());
    zorvane::misc::tighten(dir);
    for (const char *name : {"zorvane.ini", "zorvane-orig.ini", "versioncode.txt"}) {
        text path(join(dir, name));
        zorvane::misc::tighten(path.get());
    }
    for (const char *name : {"caroots", "data", "logs", "device"}) {
        text path(join(dir, name));
        tighten_tree(path.get());
    }
}

// Runs under g_init_mutex. The build number in versioncode.txt decides whether the shipped files
// are installed again. False means the directory or the shipped files cannot be had, and
// zorvane_initialize then stops before start-up; a refresh that is merely incomplete still gives
// true.
bool prepare_workdir()
{
    text dir(u_workdir());
    if (dir.get() == nullptr)
        return false;
    if (!accessible(dir.get()) && zorvane::misc::make_private_dir(dir.get()) != M_FS_ERROR_SUCCESS)
        return false;

    text           vpath(join(dir.get(), "versioncode.txt"));
    unsigned char *vbuf = nullptr;
    size_t         vlen = 0;
    // Assumed old until a number proves otherwise, so a missing or unreadable version file leads
    // to a refresh.
    bool           old  = true;
    // A 64-bit number has at most 20 decimal digits, so 32 bytes are enough.
    if (M_fs_file_read_bytes(vpath.get(), 32, &vbuf, &vlen) == M_FS_ERROR_SUCCESS && vbuf != nullptr) {
        text v(M_strdup_max(reinterpret_cast<const char *>(vbuf), vlen));
        // With build number 121, a file holding "120" asks for a refresh, while "121" or "130"
        // does not, so files from a newer build are not replaced by older ones. Text that is not a
        // number reads as 0.
        old = M_str_to_uint64(v.get()) < k_build_number;
    }
    M_free(vbuf);
    if (!old) {
        tighten_workdir(dir.get());
        return true;
    }

    bool ini_done  = false;
    bool cert_done = false;
    // The certificates are attempted even when the INI merge was left incomplete, because that
    // still returns true; only an INI result of false skips them.
    if (!refresh_ini(dir.get(), &ini_done) || !refresh_caroots(dir.get(), &cert_done))
        return false;
    // Whatever part of the refresh did not complete is left as an earlier
    // version made it.
    tighten_workdir(dir.get());
    // Written last: a refresh that did not complete is tried again.
    if (ini_done && cert_done) {
        char num[32];
        M_snprintf(num, sizeof(num), "%llu", static_cast<unsigned long long>(k_build_number));
        // The result is not needed: without this file the next start simply does the refresh
        // again.
        host::write_atomic(vpath.get(), reinterpret_cast<const unsigned char *>(num), M_str_len(num),
                           zorvane::misc::k_private_file_mode);
    }
    return true;
}

/* ---- reset ------------------------------------------------------------------- */

// Transactions kept in the database for upload (stored standin sales and
// tabs): -1 when that cannot be told.
int64_t stored_count_in(M_sql_connpool_t *pool)
{
    // A database without the table has never kept a transaction for upload, which is a definite 0
    // and not an unknown.
    if (!M_sql_table_exists(pool, "stored_trans_meta"))
        return 0;
    M_sql_stmt_t *st = M_sql_stmt_create();
    // Remains -1 unless preparing, executing and a result of exactly one row all succeed, so a
    // failed query is never mistaken for an empty table.
    int64_t       n  = -1;
    if (M_sql_stmt_prepare(st, "SELECT COUNT(*) FROM \"stored_trans_meta\"") == M_SQL_ERROR_SUCCESS &&
        !M_sql_error_is_error(M_sql_stmt_execute(pool, st)) && M_sql_stmt_result_num_rows(st) == 1)
        n = M_sql_stmt_result_int64_direct(st, 0, 0);
    M_sql_stmt_destroy(st);
    return n;
}

int64_t stored_count(const char *dir)
{
    // Once the database is open the count goes through the existing pool; otherwise a temporary
    // pool is opened on the file below and closed again.
    if (db_conn != nullptr)
        return stored_count_in(db_conn);
    text path(M_fs_path_join_vparts(M_FS_SYSTEM_AUTO, 3, dir, "data", "zorvane.db"));
    if (!host::exists(path.get()))
        return 0;
    // The path is placed between single quotes in the connection string, where a quote of its own
    // would end the value early. The answer is then "unknown", which makes zorvane_reinitialize
    // refuse.
    if (std::strchr(path.get(), '\'') != nullptr)
        return -1;
    char *conn = nullptr;
    M_asprintf(&conn, "path='%s'", path.get());
    M_sql_connpool_t *pool = nullptr;
    char              err[256];
    int64_t           n    = -1;
    if (!M_sql_error_is_error(M_sql_connpool_create(&pool, "sqlite", conn, nullptr, nullptr, 1, 0, err,
                                                    sizeof(err))) &&
        !M_sql_error_is_error(M_sql_connpool_start(pool, err, sizeof(err))))
        n = stored_count_in(pool);
    // Creating can succeed and starting fail, so the pool is destroyed whenever it exists,
    // whatever the count turned out to be.
    if (pool != nullptr)
        M_sql_connpool_destroy(pool);
    M_free(conn);
    return n;
}

// Deletes the working directory; once the library has started in this
// process its database stays (it is open and holds the merchant's data).
bool reset_workdir(const char *dir)
{
    if (!host::exists(dir))
        return true;
    // Before start-up nothing in the directory is held open by this library, so the whole of it
    // goes, database included.
    if (!g_started)
        return M_fs_delete(dir, true, nullptr, 0) == M_FS_ERROR_SUCCESS;
    // Without the recurse flag this lists the top level only; each entry is then deleted together
    // with its contents.
    M_list_str_t *names = M_fs_dir_walk_strs(dir, "*", M_FS_DIR_WALK_FILTER_FILE | M_FS_DIR_WALK_FILTER_DIR |
                                                           M_FS_DIR_WALK_FILTER_SYMLINK | M_FS_DIR_WALK_FILTER_PIPE |
                                                           M_FS_DIR_WALK_FILTER_HIDDEN);
    bool ok = true;
    for (size_t i = 0; i < M_list_str_len(names); i++) {
        const char *name = M_list_str_at(names, i);
        // Both spellings are compared, so that a directory listed with a trailing slash is kept
        // too.
        if (M_str_eq(name, "data") || M_str_eq(name, "data/"))
            continue;
        text path(join(dir, name));
        // A failure is remembered but the remaining entries are still deleted; the false result
        // keeps zorvane_reinitialize from initializing again.
        if (M_fs_delete(path.get(), true, nullptr, 0) != M_FS_ERROR_SUCCESS)
            ok = false;
    }
    M_list_str_destroy(names);
    return ok;
}

/* ---- start-up ---------------------------------------------------------------- */

void *u_run_el_loop(void *arg)
{
    // The thread that runs the loop also destroys it, after M_event_done has made M_event_loop
    // return. Joining this thread therefore guarantees that the loop is gone.
    auto *el = static_cast<M_event_t *>(arg);
    M_event_loop(el, M_TIMEOUT_INF);
    M_event_destroy(el);
    return nullptr;
}

// Start-up stopped after the configuration was read: requests are answered
// at once with the step that failed.
void startup_failed(const char *step, const char *err)
{
    char msg[256];
    // The separator appears only when there is a detail: "Zorvane failed to start: database: disk
    // full", or just "Zorvane failed to start: database".
    M_snprintf(msg, sizeof(msg), "%s failed to start: %s%s%s", k_product, step, M_str_isempty(err) ? "" : ": ",
               err != nullptr ? err : "");
    // A configuration error found earlier takes precedence, since the failed step may only be its
    // consequence.
    if (g_ini_status == 0)
        u_core_set_startup(false, 0, msg);
    else
        u_core_set_startup(false, g_ini_status, g_ini_error);
}

// Runs once, through comm_library_init. Each step relies on those before it: settings first, then
// the loop, then the layers that use both, and the loop thread last. Every way out reports to
// u_core_set_startup, which is how requests learn the outcome.
void do_init(uint64_t)
{
    // Set before anything can fail, so even an unsuccessful start makes reset_workdir keep the
    // database from now on.
    g_started      = true;
    g_ini_error[0] = '\0';
    setup_version();
    setup_build_ts();

    // With the default path, false means the file was not found. Other configuration errors return
    // true, and start-up goes on with a non-zero g_ini_status that is reported at the end.
    if (!u_read_conf(nullptr)) {
        u_core_set_startup(false, g_ini_status, g_ini_error);
        return;
    }
    // Must come before set_startup_info, because it fills in the start time and the loop kind
    // passed there.
    g_el = u_create_el("single");
    zorvane::logging::set_startup_info(g_version, g_start_ts, g_loop_type);

    char err[256] = "";
    if (!u_init(err, sizeof(err))) {
        startup_failed("request validators", err);
        return;
    }
    comm_init(g_el);
    if (!db_init(err, sizeof(err))) {
        startup_failed("database", err);
        return;
    }
    // Cleared so that a failure without a text of its own does not show one left by the database
    // step.
    err[0] = '\0';
    if (!comm_pellorn_init(err, sizeof(err))) {
        startup_failed("payment server link", err);
        return;
    }
    u_core_set_loop(g_el); // the transaction layer on the loop
    u_devices_init();
    ms_keystore_init();
    pwd_keystore_init();
    M_rcpt_init();
    // Large enough for the product name, a space and the longest text g_version can hold: 7 + 1 +
    // 1023 characters and the terminator make 1032.
    char desc[1100];
    M_snprintf(desc, sizeof(desc), "%s %s", k_product, g_version);
    QX_init(g_el, desc);
    u_register_device_drivers();

    M_thread_attr_t *attr = M_thread_attr_create();
    // comm_library_deinit waits for this thread with M_thread_join, which needs a joinable one.
    M_thread_attr_set_create_joinable(attr, true);
    // Started last, so that no event is handled before the layers above are set up.
    g_el_thread = M_thread_create(attr, u_run_el_loop, g_el);
    M_thread_attr_destroy(attr);
    if (g_el_thread == 0) {
        startup_failed("event loop", "cannot start its thread");
        return;
    }
    g_complete = true;
    u_core_set_startup(true, g_ini_status, g_ini_error);
}

} // namespace

/* ---- what the rest of the library reads -------------------------------------- */

char *u_ini_refresh_merge(const char *user, const char *shipped, const char *prev)
{
    // The caller frees the result with M_free. It is null when one of the three texts does not
    // parse or the merge fails, which merge_user_ini takes as an order to leave the user's file
    // alone.
    M_ini_settings_t *info = refresh_dialect();
    M_ini_t          *cur  = M_ini_read(user, info, true, nullptr);
    M_ini_t          *old  = M_ini_read(prev, info, true, nullptr);
    M_ini_t          *nw   = M_ini_read(shipped, info, true, nullptr);
    char             *out  = nullptr;
    if (cur != nullptr && old != nullptr && nw != nullptr) {
        // A three-way merge: the previously shipped text is the base that tells a value the user
        // changed from one merely left at its old default.
        M_ini_t *merged = M_ini_merge(cur, nw, old, info);
        if (merged != nullptr)
            out = M_ini_write(merged, info);
        M_ini_destroy(merged);
    }
    M_ini_destroy(cur);
    M_ini_destroy(old);
    M_ini_destroy(nw);
    M_ini_settings_destroy(info);
    return out;
}

int32_t     u_ini_status() { return g_ini_status; }
const char *u_ini_error() { return g_ini_error; }
const char *u_ini_directory() { return g_ini_directory; }
int64_t     u_build_ts() { return g_build_ts; }
void        u_set_build_ts(int64_t ts) { g_build_ts = ts; }
const char *u_loop_type() { return g_loop_type; }

const char *u_version_text()
{
    setup_version();
    return g_version;
}

// The caller frees the path with M_free. For the home directory "/home/u" it is
// "/home/u/Library/Application Support/Zorvane"; null means the home path could not be resolved.
// Nothing is created here.
char *u_workdir()
{
    char *base = nullptr;
    if (M_fs_path_norm(&base, "~/Library/Application Support", M_FS_PATH_NORM_HOME | M_FS_PATH_NORM_ABSOLUTE,
                       M_FS_SYSTEM_AUTO) != M_FS_ERROR_SUCCESS)
        return nullptr;
    char *dir = join(base, k_product);
    M_free(base);
    return dir;
}

char *zorvane_initialize_find_entry(const char *name)
{
    if (M_str_isempty(name))
        return nullptr;
    text bundle(host::bundle_dir());
    if (bundle.get() == nullptr)
        return nullptr;
    // Searched in this order, so an entry present in both folders is taken from the first. The
    // caller frees the returned path.
    static const char *const k_dirs[] = {"Zorvane", "zorvane.bundle"};
    for (const char *d : k_dirs) {
        char *path = M_fs_path_join_vparts(M_FS_SYSTEM_AUTO, 3, bundle.get(), d, name);
        if (path != nullptr && accessible(path))
            return path;
        M_free(path);
    }
    return nullptr;
}

// Returns 0 for a readable file, 1 when it cannot be located and 2 when it exists but may not be
// read. *norm is null only for an empty path or one that cannot be made absolute; otherwise the
// caller must free it, even when the result is 1 or 2.
int u_check_conf_location(const char *path, char **norm)
{
    *norm = nullptr;
    if (M_str_isempty(path)) {
        // Here and below a message is written only when none is present, so the earliest error is
        // the one reported.
        if (g_ini_error[0] == '\0')
            ini_error_set("Couldn't load INI file: no file specified.");
        return 1;
    }
    char *out = nullptr;
    if (M_fs_path_norm(&out, path, M_FS_PATH_NORM_HOME | M_FS_PATH_NORM_ABSOLUTE, M_FS_SYSTEM_AUTO) !=
        M_FS_ERROR_SUCCESS) {
        if (g_ini_error[0] == '\0')
            ini_error_set("Couldn't load INI file from '%s': conversion to absolute path failed. Please correct "
                          "and restart %s.",
                          path, k_product);
        return 1;
    }
    *norm = out;
    if (!accessible(out)) {
        if (g_ini_error[0] == '\0')
            ini_error_set("Couldn't load INI file from '%s': does not exist. Please copy zorvane.ini to this path "
                          "and restart %s.",
                          out, k_product);
        return 1;
    }
    if (M_fs_perms_can_access(out, M_FS_FILE_MODE_READ) != M_FS_ERROR_SUCCESS) {
        if (g_ini_error[0] == '\0')
            ini_error_set("Couldn't load INI file from '%s': not allowed to read. Please enable file's READ "
                          "permissions and restart %s.",
                          out, k_product);
        return 2;
    }
    return 0;
}

// The result says whether start-up may go on, not whether the configuration is good: it is false
// only when the default file is not found. For everything else g_ini_status and g_ini_error carry
// the outcome.
bool u_read_conf(const char *path)
{
    g_ini_error[0]   = '\0';
    const bool dflt  = M_str_isempty(path);
    // Declared outside the block because path borrows its text until the location has been
    // checked.
    text       def;
    if (dflt) {
        text conf(M_fs_path_user_confdir(M_FS_SYSTEM_AUTO));
        if (conf.get() != nullptr)
            def.p = M_fs_path_join_vparts(M_FS_SYSTEM_AUTO, 3, conf.get(), k_product, "zorvane.ini");
        path = def.get();
    }
    char     *n      = nullptr;
    const int status = u_check_conf_location(path, &n);
    // Owned before the status is examined, since the check may hand back a path along with an
    // error.
    text      norm(n);
    if (status == 1) {
        g_ini_status = 1;
        // Replaces the message from the location check, which speaks of a path the caller never
        // gave.
        if (dflt)
            ini_error_set("Internal error: ini missing");
        return !dflt;
    }
    // The settings may be read more than once. A file that is not found returns above and leaves
    // the earlier directory in place.
    M_free(g_ini_directory);
    g_ini_directory = M_fs_path_dirname(norm.get(), M_FS_SYSTEM_AUTO);
    // The message was already written by u_check_conf_location.
    if (status == 2) {
        g_ini_status = 2;
        return true;
    }
    g_ini_status = 0;
    if (!u_settings_init(norm.get())) {
        ini_error_set("Could not parse zorvane config file at '%s'", norm.get());
        g_ini_status = 3;
        return true;
    }
    for (int32_t id : {U_SETTINGS_PAYMENT_SERVER_HOST, U_SETTINGS_PAYMENT_SERVER_PORT}) {
        if (!u_settings_has_value(id)) {
            // Written before the settings are destroyed, so the key name is fetched while they
            // still exist.
            ini_error_set("%s missing from '%s'", u_settings_get_key_name(id), norm.get());
            u_settings_destroy();
            g_ini_status = 4;
            return true;
        }
    }
    text           port_text(u_settings_get_value(U_SETTINGS_PAYMENT_SERVER_PORT));
    const uint64_t port = M_str_to_uint64(port_text.get());
    // Text that is not a number converts to 0 and is refused here too. The upper limit matters for
    // the 16-bit cast below, where 65536 would become 0.
    if (port == 0 || port > 65535) {
        ini_error_set("Payment Server port (%llu) is invalid", static_cast<unsigned long long>(port));
        u_settings_destroy();
        g_ini_status = 4;
        return true;
    }
    zorvane::comm::pellorn_port_set(static_cast<uint16_t>(port));
    return true;
}

// An empty kind means the configured one, so the settings must be loaded by then. The start time
// and g_loop_type are set as a side effect, and the caller owns the loop.
M_event_t *u_create_el(const char *kind)
{
    g_start_ts = M_time();
    text setting;
    if (M_str_isempty(kind)) {
        setting.p = u_settings_get_value(U_SETTINGS_EVENT_LOOP);
        kind      = setting.get();
    }
    // "pool" 0, "single" 1: the last name given counts.
    uint64_t   value = 0;
    // Also the answer for an empty or unknown kind.
    const char *name = "pool";
    char      **parts = nullptr;
    size_t      num   = 0;
    text        copy(M_strdup(kind != nullptr ? kind : ""));
    parts = M_str_explode_str('|', copy.get(), &num);
    for (size_t i = 0; parts != nullptr && i < num; i++) {
        // Names are trimmed and compared without regard to case: "pool | Single" gives a single
        // loop, "single|pool" a pool, and "single|other" stays single.
        M_str_trim(parts[i]);
        if (M_str_caseeq(parts[i], "single")) {
            value = 1;
            name  = "single";
        } else if (M_str_caseeq(parts[i], "pool")) {
            value = 0;
            name  = "pool";
        }
    }
    M_str_explode_free(parts, num);
    M_str_cpy(g_loop_type, sizeof(g_loop_type), name);
    // For the single loop 0 means no flags; for the pool it leaves the number of threads to the
    // library.
    return value == 1 ? M_event_create(0) : M_event_pool_create(0);
}

void u_apply_password_iterations()
{
    // An empty value counts as unset: the default count.
    char *v = u_settings_get_value(U_SETTINGS_PASSWORD_ITERATIONS);
    u_pbkdf2_set_iterations_setting(M_str_isempty(v) ? nullptr : v);
    M_free(v);
}

bool u_init(char *error, size_t error_len)
{
    locks();
    (void)u_gen_rand_uint(); // the process random source
    // The one step here that can fail; its text goes into the caller's buffer.
    if (!ac_validate_init(error, error_len))
        return false;
    u_bl_request_allowlists_load();
    // Reads the settings, so u_read_conf must have run before.
    u_apply_password_iterations();
    return true;
}

void u_deinit()
{
    u_bl_request_allowlists_free();
    ac_validate_deinit();
    M_free(g_ini_directory);
    g_ini_directory = nullptr;
    M_thread_mutex_lock(g_sys_mutex);
    g_sys_up = false;
    M_thread_mutex_unlock(g_sys_mutex);
    u_settings_destroy();
}

// True even when start-up failed, because the failure is delivered as the answer to requests. A
// caller arriving while do_init runs in another thread waits for it to finish.
bool comm_library_init()
{
    M_thread_once(&g_init_once, do_init, 0);
    return true;
}

bool comm_library_started() { return g_started; }

void comm_library_deinit()
{
    if (!g_complete)
        return;
    // Transactions are stopped while the loop still runs; the loop is then told to end and joined,
    // and only afterwards are the layers that used it taken down.
    u_stop();
    M_event_done(g_el);
    M_thread_join(g_el_thread, nullptr);
    g_el_thread = 0;
    u_reqthread_shutdown();
    // Logged here because logging is itself shut down further below, after the layers that may
    // still write to it.
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "DEINIT %s is exiting ...", k_product);
    u_core_set_startup(false, 1, "");
    M_rcpt_deinit();
    pwd_keystore_deinit();
    ms_keystore_deinit();
    u_devices_deinit();
    comm_pellorn_deinit();
    comm_deinit();
    u_txn_deinit();
    db_deinit();
    u_deinit();
    u_logging_deinit();
    QX_deinit();
    // The loop was destroyed by its own thread, so the pointer must not be used again.
    g_el       = nullptr;
    g_complete = false;
}

void u_start()
{
    locks();
    M_thread_mutex_lock(g_sys_mutex);
    g_sys_up = true;
    M_thread_mutex_unlock(g_sys_mutex);
}

void u_stop()
{
    locks();
    M_thread_mutex_lock(g_sys_mutex);
    // Lowered before the transactions are reaped, and the mutex is released first so that it is
    // not held during that call.
    g_sys_up = false;
    M_thread_mutex_unlock(g_sys_mutex);
    u_txn_reap(true);
}

// Only lowers the flag and logs; unlike u_stop it does not reap transactions, so u_up stays true
// while some are running.
void u_shutdown()
{
    locks();
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "DEINIT: %s is shutting down ...", k_product);
    M_thread_mutex_lock(g_sys_mutex);
    g_sys_up = false;
    M_thread_mutex_unlock(g_sys_mutex);
}

bool u_up()
{
    locks();
    M_thread_mutex_lock(g_sys_mutex);
    // Copied under the mutex, which is released before the transaction layer is asked. The system
    // thus counts as up until the last running transaction has ended, even after a stop.
    const bool up = g_sys_up;
    M_thread_mutex_unlock(g_sys_mutex);
    return up || u_txn_running_have();
}

/* ---- host dictionaries ------------------------------------------------------- */

M_hash_dict_t *nsdict_to_mdict(const zv_dict_t *d)
{
    // The caller destroys the result. An empty dictionary gives null just as a failed conversion
    // does, and the exports below treat both as no request.
    const size_t n = zv_dict_len(d);
    if (n == 0)
        return nullptr;
    M_hash_dict_t *out = M_hash_dict_create(8, 75, M_HASH_DICT_NONE);
    for (size_t i = 0; i < n; i++) {
        char *val = zv_dict_text_at(d, i);
        // One value without a text form rejects the whole dictionary, so a request is never run
        // with a field silently left out.
        if (val == nullptr) {
            M_hash_dict_destroy(out);
            return nullptr;
        }
        M_hash_dict_insert(out, zv_dict_key_at(d, i), val);
        // The dictionary keeps its own copy of the value, so this one is freed on each round.
        M_free(val);
    }
    return out;
}

/* ---- exports ------------------------------------------------------------------- */

extern "C" {

void zorvane_set_bundle_dir(const char *dir) { host::set_bundle_dir(dir); }

bool zorvane_initialize(void)
{
    // One at a time: the shipped files, start-up and the logging set-up are
    // each done by one caller while the others wait.
    locks();
    M_thread_mutex_lock(g_init_mutex);
    bool ok = prepare_workdir();
    if (ok) {
        // The result is always true; whether start-up worked is known through u_core_set_startup.
        // What this function returns depends on the working directory and the logging set-up.
        comm_library_init();
        char err[8];
        ok = u_logging_init(nullptr, err, sizeof(err));
    }
    M_thread_mutex_unlock(g_init_mutex);
    return ok;
}

bool zorvane_reinitialize(void)
{
    locks();
    M_thread_mutex_lock(g_init_mutex);
    text    dir(u_workdir());
    bool    ok     = dir.get() != nullptr;
    // Counted before anything is deleted. Zero alone allows the reset; both a positive count and
    // -1, which means unknown, refuse it.
    int64_t stored = ok ? stored_count(dir.get()) : 0;
    if (ok && stored != 0) {
        if (stored < 0)
            u_logging_log(U_LOG_ERROR, 0, U_LOGID_SYS,
                          "Reinitialize refused: cannot tell whether the database holds stored transactions");
        else
            u_logging_log(U_LOG_ERROR, 0, U_LOGID_SYS,
                          "Reinitialize refused: the database holds %lld stored transaction(s) not yet uploaded",
                          static_cast<long long>(stored));
        ok = false;
    }
    if (ok)
        ok = reset_workdir(dir.get());
    // Released before zorvane_initialize, which takes the same non-recursive mutex and would
    // otherwise wait for itself.
    M_thread_mutex_unlock(g_init_mutex);
    if (!ok)
        return false;
    // versioncode.txt went with the reset, so the shipped files are installed afresh. Start-up
    // itself is not repeated if it has already run in this process.
    return zorvane_initialize();
}

zv_dict_t *zorvane_run_trans(const zv_dict_t *request)
{
    M_hash_dict_t *req = nsdict_to_mdict(request);
    // An empty or unconvertible request ends here and never reaches the transaction code.
    if (req == nullptr)
        return nullptr;
    M_hash_dict_t *answer = comm_func_run_txn_direct(req);
    M_hash_dict_destroy(req);
    zv_dict_t          *out = zv_dict_create();
    M_hash_dict_enum_t *e   = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(answer, &e);
    while (M_hash_dict_enumerate_next(answer, e, &k, &v)) {
        if (k != nullptr && v != nullptr)
            zv_dict_set_string(out, k, v);
    }
    M_hash_dict_enumerate_free(e);
    comm_func_answer_free(answer);
    // An answer without usable entries is returned as null, so the host gets either a dictionary
    // with content, which it must destroy, or nothing.
    if (zv_dict_len(out) == 0) {
        zv_dict_destroy(out);
        return nullptr;
    }
    return out;
}

bool zorvane_modify_config(const zv_dict_t *dict)
{
    M_hash_dict_t *req = nsdict_to_mdict(dict);
    if (req == nullptr)
        return false;
    const bool ok = comm_func_modifyconfig(req);
    M_hash_dict_destroy(req);
    return ok;
}

// The host frees these with free(): the blocks come from malloc.
unsigned char *zorvane_bitstring_to_tiffimage(const unsigned char *bits, size_t bits_len, size_t width,
                                              size_t height, size_t *out_len)
{
    size_t         len = 0;
    unsigned char *img = QX_helper_bitstring_to_tiffimage(bits, bits_len, width, height, &len);
    unsigned char *out = nullptr;
    // The helper's image belongs to the M_free allocator, so it is copied into a malloc block and
    // then freed. A failed or empty conversion leaves the result null.
    if (img != nullptr && len != 0) {
        out = static_cast<unsigned char *>(malloc(len));
        if (out != nullptr)
            std::memcpy(out, img, len);
    }
    M_free(img);
    // The length is optional, and is 0 whenever null is returned, including when malloc fails.
    if (out_len != nullptr)
        *out_len = out != nullptr ? len : 0;
    return out;
}

unsigned char *zorvane_tiffimage_to_bitstring(const unsigned char *image, size_t image_len, size_t *width,
                                              size_t *height, size_t *out_len)
{
    size_t         len  = 0;
    unsigned char *bits = QX_helper_tiffimage_to_bitstring(image, image_len, width, height, &len);
    unsigned char *out  = nullptr;
    // The same change of allocator as in the opposite conversion; width and height are handed
    // straight to the helper.
    if (bits != nullptr && len != 0) {
        out = static_cast<unsigned char *>(malloc(len));
        if (out != nullptr)
            std::memcpy(out, bits, len);
    }
    M_free(bits);
    if (out_len != nullptr)
        *out_len = out != nullptr ? len : 0;
    return out;
}

} // extern "C"

/* ---- GUI back end: draws nothing ------------------------------------------------ */

uint32_t u_gui_features() { return 0; }

// Must come before u_gui_run and u_gui_stop, which lock this mutex. A repeated call keeps the
// existing one.
bool u_gui_init()
{
    if (g_gui_mutex == nullptr)
        g_gui_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    return true;
}

// Blocks the calling thread until u_gui_stop is called from another.
void u_gui_run()
{
    for (;;) {
        M_thread_mutex_lock(g_gui_mutex);
        const bool stop = g_gui_stop;
        M_thread_mutex_unlock(g_gui_mutex);
        if (stop)
            return;
        // 10000 microseconds, so a stop is noticed about 10 ms later at most, without keeping a
        // processor busy.
        M_thread_sleep(10000);
    }
}

void u_gui_stop()
{
    M_thread_mutex_lock(g_gui_mutex);
    // The flag stays set, so a stop requested before u_gui_run begins is not lost: the loop
    // returns at its first check.
    g_gui_stop = true;
    M_thread_mutex_unlock(g_gui_mutex);
}

void u_gui_destroy()
{
    // To be called only after u_gui_run has returned, since its loop locks this mutex on every
    // round. The null pointer lets u_gui_init create a new one.
    M_thread_mutex_destroy(g_gui_mutex);
    g_gui_mutex = nullptr;
}

void  u_gui_set_status(const char *) {}
void  u_gui_set_can_cancel(bool) {}
void  u_gui_set_cancel_cb(void (*)(int, void *), void *) {}
void  u_gui_show() {}
void  u_gui_show_status() {}
void  u_gui_show_swipe(void (*)(void *), void *) {}
void  u_gui_show_keyed(uint32_t, const char *, const char *, const char *, void (*)(void *), void *) {}
void  u_gui_show_phone(void (*)(void *), void *) {}
void  u_gui_hide() {}
void  u_gui_reset() {}
void  u_gui_display_error(const char *) {}
// With nothing on screen there is never an entry: the type is 0 and the data null.
int   u_gui_entry_type() { return 0; }
char *u_gui_entry_data() { return nullptr; }
void  crash_handler_init() {}
void  crash_handler_deinit() {}
