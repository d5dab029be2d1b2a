// The registry of devices in use: which request holds which device (keyed by
// the device id text), the open handles kept between requests, reap times of
// two-phase transactions, and the GUI claim under the System ID; the three
// steps of an asynchronous device call; the device list reports.
#include "src/misc/u_common_int.hpp"
#include "src/u_devices_int.hpp"

#include "src/u_flows.hpp"
#include "src/u_main_int.hpp"

#include <zorvane/devices.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/formats/m_table.h>
#include <quarnix/io/m_io_serial.h>
#include <quarnix/thread/m_thread.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One device id in the registry.
struct dev_entry {
    // The handle can outlive the claim: u_devices_inuse_unmark clears owner and reap_time but
    // leaves dev, so the next request that marks this id finds the handle still there.
    QX_dev_t *dev;       // owned; destroyed with the entry
    // An empty string is still a holder. A transaction without an id claims under "", and only
    // NULL means free.
    char     *owner;     // u_id of the holder, or NULL (free)
    uint64_t  reap_time; // loop clock (ms) after which the reaper may cancel the holder; 0 none
};

// Guards the registry and its entries. It is created without attributes, so treat it as not
// recursive: a function that holds a lock_guard must not call another one here that takes its own.
M_thread_mutex_t *g_mutex      = nullptr;
M_hash_strvp_t   *g_registry   = nullptr;
char             *g_gui_id     = nullptr;
uint64_t          g_logtype    = 0;
char             *g_logpath    = nullptr;
int32_t           g_quirks     = 0;

// 900000 ms is 15 minutes. A reap time set at loop clock 100000 therefore becomes 1000000.
constexpr uint64_t k_reap_ms = 900000;

constexpr const char *k_default_load_id = "C627C09C14E58E44BC51622DAC392958EC88244E414B508020634F53CFCD1E69";

// The names are those accepted in setting 29. The bits go unchanged into g_quirks and from there
// to QX_create, so a value here must be one the device library understands. The NULL name ends the
// list.
const u_name_map_t k_quirk_map[] = {{"ignore_termios_failure", 0x1}, {"no_flush_on_close", 0x2},
                                    {"no_restore_on_close", 0x4},    {"async_timeout", 0x8},
                                    {"busy_polling", 0x10},          {nullptr, 0}};
const u_name_map_t k_logtype_map[] = {{"file", 0x1}, {"console", 0x2}, {"buffer", 0x4}, {nullptr, 0}};

// Value destructor of the registry hash: it runs when entry_prune removes an entry and when
// u_devices_deinit destroys the whole table. Because it destroys a remaining handle, code that
// wants to keep a handle must detach it with u_devices_set_device(txn, NULL) first.
void entry_free(void *p)
{
    auto *e = static_cast<dev_entry *>(p);
    if (e == nullptr)
        return;
    if (e->dev != nullptr)
        QX_destroy(e->dev, nullptr, nullptr);
    M_free(e->owner);
    M_free(e);
}

// The entry of an id, or NULL; with create, a new free one.
dev_entry *entry_get(const char *id, bool create)
{
    // An empty id never gets an entry, so requests without a device cannot collide on a shared
    // blank key. Call this with the registry lock held, and use the returned pointer only while it
    // stays held.
    if (g_registry == nullptr || M_str_isempty(id))
        return nullptr;
    auto *e = static_cast<dev_entry *>(M_hash_strvp_get_direct(g_registry, id));
    if (e == nullptr && create) {
        // Zeroed memory is the free state: no handle, no owner, no reap time. A caller that
        // creates an entry must fill in at least one of these, or the empty entry stays and is
        // counted by u_devices_count.
        e = static_cast<dev_entry *>(M_malloc_zero(sizeof(dev_entry)));
        M_hash_strvp_insert(g_registry, id, e);
    }
    return e;
}

// An entry that holds nothing any more leaves the registry.
void entry_prune(const char *id, dev_entry *e)
{
    // All three must be clear. An entry with only a kept handle stays for the next request, and
    // one with only a reap time stays until that is cleared. Removal frees e, so callers must not
    // touch it after this call.
    if (e != nullptr && e->dev == nullptr && e->owner == nullptr && e->reap_time == 0)
        M_hash_strvp_remove(g_registry, id, true);
}

// Lets the first lock_guard, on whichever thread, create the mutex and the registry exactly once,
// so no set-up call has to come before the first use.
M_thread_once_t g_once = M_THREAD_ONCE_STATIC_INITIALIZER;

void registry_create(uint64_t)
{
    g_mutex    = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    g_registry = M_hash_strvp_create(8, 75, M_HASH_STR_NONE, entry_free);
}

// The registry exists from its first use until shut-down.
struct lock_guard {
    lock_guard()
    {
        // Must come before the lock, since the mutex itself is created here.
        M_thread_once(&g_once, registry_create, 0);
        M_thread_mutex_lock(g_mutex);
    }
    ~lock_guard() { M_thread_mutex_unlock(g_mutex); }
    lock_guard(const lock_guard &)            = delete;
    lock_guard &operator=(const lock_guard &) = delete;
};

void log_sys(uint32_t tag, const char *fmt, ...) M_PRINTF(2, 3);
void log_sys(uint32_t tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The transaction id passed is 0, as registry messages belong to the system log. Messages that
    // concern a request carry its U_ID in the text instead.
    u_logging_vlog(tag, 0, U_LOGID_SYS, fmt, ap);
    va_end(ap);
}

// These names start the device id built by u_get_device_uid, so changing one changes the registry
// keys. They match the prefixes a request may use, without the colon; "USB" requests appear as
// "HID".
const char *conn_name(uint32_t conn)
{
    switch (conn) {
        case 0x1: return "HID";
        case 0x2: return "SER";
        case 0x4: return "BT";
        case 0x8: return "BLE";
        case 0x10: return "BLESRV";
        case 0x20: return "MFI";
        case 0x40: return "IP";
        case 0x80: return "TLS";
        case 0x100: return "IPCLIENT";
        case 0x200: return "SDK";
        default: return "UNK";
    }
}

/* ---- request locations --------------------------------------------------------- */

// A serial location names an existing terminal device: nothing else is
// opened, and nothing is created.
bool serial_path_ok(const char *path)
{
    if (path[0] != '/')
        return false;
    // Refuses ".." only as a whole path component. "/dev/../tmp/x" is refused because the dots
    // stand between slashes, while "/dev/tty..0" passes because they are part of a name.
    for (const char *p = path; (p = std::strstr(p, "..")) != nullptr; p += 2) {
        const bool start = p == path || p[-1] == '/';
        const bool end   = p[2] == '\0' || p[2] == '/';
        if (start && end)
            return false;
    }
    struct stat st;
    // The type is checked before the open, so a regular file, directory or FIFO is turned away
    // without being opened. stat follows symbolic links, so a link to a character device is
    // accepted.
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of this process, and
    // O_NONBLOCK keeps the open from waiting for a carrier signal. The descriptor serves only for
    // the isatty test and is closed again.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool tty = isatty(fd) == 1;
    close(fd);
    return tty;
}

// "ipaddr:port": a literal IPv4 address or a bracketed IPv6 one, and a port
// from 1 to 65535.
bool ip_location_ok(const char *loc)
{
    // The last colon separates the port, because an IPv6 address has colons of its own.
    // "[::1]:8080" splits into "[::1]" and "8080".
    const char *colon = std::strrchr(loc, ':');
    if (colon == nullptr || colon == loc)
        return false;
    const char *port = colon + 1;
    const size_t plen = M_str_len(port);
    // At most five digits keeps the number at 99999 or below, so strtoul cannot overflow; the
    // range test after it then cuts at 65535. Leading zeros pass within that length, so "00080" is
    // port 80.
    if (plen == 0 || plen > 5 || !M_str_isnum(port))
        return false;
    const unsigned long p = std::strtoul(port, nullptr, 10);
    if (p == 0 || p > 65535)
        return false;
    char   addr[64];
    size_t alen = static_cast<size_t>(colon - loc);
    // Leaves room for the terminating zero: at most 63 characters are copied. The longest textual
    // IPv6 address with its brackets is shorter than that.
    if (alen >= sizeof(addr))
        return false;
    std::memcpy(addr, loc, alen);
    addr[alen] = '\0';
    unsigned char buf[16];
    // Brackets are what selects IPv6. The closing one is overwritten and the opening one skipped,
    // so "[::1]" is parsed as "::1". Without brackets "::1:80" leaves "::1", which fails as IPv4
    // and is refused.
    if (alen > 2 && addr[0] == '[' && addr[alen - 1] == ']') {
        addr[alen - 1] = '\0';
        return inet_pton(AF_INET6, addr + 1, buf) == 1;
    }
    // inet_pton takes numeric addresses only, so a host name fails here and no name lookup takes
    // place.
    return inet_pton(AF_INET, addr, buf) == 1;
}

const char *req(const u_txn_st *txn, const char *key)
{
    return M_hash_dict_get_direct(txn->request, key);
}

// Takes txn->lock itself, so that a device callback can hand in a status without locking first.
void set_status(u_txn_st *txn, int status, const char *text)
{
    M_thread_mutex_lock(txn->lock);
    u_status_update(txn, status, text);
    M_thread_mutex_unlock(txn->lock);
}

/* ---- reports ---------------------------------------------------------------------- */

struct table {
    M_table_t *t;
    explicit table(std::initializer_list<const char *> cols) : t(M_table_create(0))
    {
        for (const char *c : cols)
            M_table_column_insert(t, c);
    }
    ~table() { M_table_destroy(t); }
    table(const table &)            = delete;
    table &operator=(const table &) = delete;
    // Fills the cells by position, not by column name: the first value goes under the first
    // column. When a column is added or moved, the row() call of that report must change with it.
    // A NULL value becomes an empty cell.
    void row(std::initializer_list<const char *> vals)
    {
        const size_t r = M_table_row_insert(t);
        size_t       c = 0;
        for (const char *v : vals)
            M_table_cell_set_at(t, r, c++, v != nullptr ? v : "");
    }
    // The caller owns the returned text. The table stays intact, so its destructor still does the
    // clean-up after the list function has evaluated its return value.
    char *csv() const
    {
        if (M_table_row_count(t) == 0) {
            // The header row alone.
            M_buf_t *buf = M_buf_create();
            for (size_t i = 0; i < M_table_column_count(t); i++) {
                if (i > 0)
                    M_buf_add_byte(buf, ',');
                M_buf_add_str(buf, M_table_column_name(t, i));
            }
            M_buf_add_str(buf, "\r\n");
            return M_buf_finish_str(buf, nullptr);
        }
        return M_table_write_csv(t, ',', '"', true);
    }
};

} // namespace

/* ---- set-up ------------------------------------------------------------------------ */

void u_devices_init()
{
    lock_guard lock;
    // Lets the set-up run again: the former id is freed before the new one is fetched. The id is
    // also the registry key of the GUI claim, so it should not change while a claim is held.
    M_free(g_gui_id);
    // No request listener runs in this system: no port suffix.
    g_gui_id = M_platform_id(nullptr);
    log_sys(U_LOG_INFO, "System ID: '%s'", g_gui_id != nullptr ? g_gui_id : "");

    char *quirks = u_settings_get_value(29);
    g_quirks     = static_cast<int32_t>(u_parse_generic_flags(quirks, k_quirk_map));
    M_free(quirks);
    char *logtype = u_settings_get_value(68);
    g_logtype     = u_parse_generic_flags(logtype, k_logtype_map);
    M_free(logtype);
    M_free(g_logpath);
    g_logpath = nullptr;
    // The log directory is "device" below the ini directory. Without the file flag or an ini
    // directory g_logpath stays NULL, and u_devices_enable_logging then does nothing.
    if ((g_logtype & 0x1) && !M_str_isempty(u_ini_directory())) {
        char *dir  = M_fs_path_join(u_ini_directory(), "device", M_FS_SYSTEM_AUTO);
        char *norm = nullptr;
        // The directory is taken if it is already accessible and otherwise created as a private
        // one. If normalizing or creating fails, set-up carries on without device log files.
        if (M_fs_path_norm(&norm, dir, M_FS_PATH_NORM_ABSOLUTE, M_FS_SYSTEM_AUTO) == M_FS_ERROR_SUCCESS &&
            (M_fs_perms_can_access(norm, 0) == M_FS_ERROR_SUCCESS ||
             zorvane::misc::make_private_dir(norm) == M_FS_ERROR_SUCCESS)) {
            // Ownership moves to g_logpath. Clearing norm keeps the M_free below from freeing the
            // string just stored.
            g_logpath = norm;
            norm      = nullptr;
        }
        M_free(norm);
        M_free(dir);
    }
}

void u_devices_deinit()
{
    lock_guard lock;
    // Every handle the registry holds is destroyed with its entry.
    M_hash_strvp_destroy(g_registry, true);
    // An empty registry is put back because registry_create runs only once per process. Without
    // this, the next call that takes the lock would work on the destroyed table.
    g_registry = M_hash_strvp_create(8, 75, M_HASH_STR_NONE, entry_free);
    M_free(g_gui_id);
    g_gui_id = nullptr;
    M_free(g_logpath);
    g_logpath = nullptr;
}

// Returns the stored string itself, not a copy. u_devices_init and u_devices_deinit free it, so do
// not keep the pointer across either of them.
const char *u_get_gui_id() { return g_gui_id; }

/* ---- request parsing and creation -------------------------------------------------- */

char *u_get_device_uid(uint32_t conn, const char *path, int device_type)
{
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, conn_name(conn));
    // Without a path the part and its colon are left out, for NULL and for empty text alike. A
    // serial port gives "SER:/dev/ttyS0:" plus the type keyword; "HID" and "HID:" both give "HID:"
    // plus the keyword and so share one registry entry.
    if (!M_str_isempty(path)) {
        M_buf_add_byte(buf, ':');
        M_buf_add_str(buf, path);
    }
    M_buf_add_byte(buf, ':');
    const char *kw = QX_dev_type_to_str(device_type);
    M_buf_add_str(buf, kw != nullptr ? kw : "");
    return M_buf_finish_str(buf, nullptr);
}

// Returns false only after an error result has been set on the transaction, and the outputs are
// then still NULL or 0. It returns true with those same empty outputs when the request names no
// device at all, so a caller must check device_uid or conn as well. On success the caller owns
// path and device_uid.
bool u_get_deivce_params(u_txn_st *txn, int *device_type, char **path, uint32_t *conn, char **device_uid)
{
    *path       = nullptr;
    *device_uid = nullptr;
    *conn       = 0;
    *device_type = 0;
    const char *dev   = req(txn, "u_device");
    const char *dtype = req(txn, "u_devicetype");
    const bool  has_dev = !M_str_isempty(dev);
    const bool  has_type = !M_str_isempty(dtype);
    // One without the other is refused, since the device id and the handle need both. After this
    // test, has_dev alone tells whether a device was asked for.
    if (has_dev != has_type) {
        u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: u_device and u_devicetype must be specified "
                                                   "together");
        return false;
    }
    if (!has_dev)
        return true;
    const int type = QX_dev_type_from_string(dtype);
    if (type == 0) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "Unknown u_devicetype");
        return false;
    }
    // Works on a copy, because the trimming changes the text and the original belongs to the
    // request.
    char *spec = M_strdup(dev);
    M_str_trim(spec);
    struct prefix {
        const char *text;
        uint32_t    conn;
        bool        has_path;
    };
    // The first match wins, and the comparison looks only at the start of the text. "HID:" must
    // therefore stand before "HID", or a given serial number would be lost. "BLE:" and "BLESRV:"
    // are kept apart by their colons. "USB" is another word for HID without a serial number.
    static const prefix k_prefixes[] = {
        {"HID:", 0x1, true},     {"HID", 0x1, false},    {"USB", 0x1, false},  {"SER:", 0x2, true},
        {"MFI:", 0x20, true},    {"BT:", 0x4, true},     {"BLE:", 0x8, true},  {"BLESRV:", 0x10, true},
        {"IP:", 0x40, true},     {"TLS:", 0x80, true},   {"IPCLIENT:", 0x100, true}, {"SDK", 0x200, false}};
    const prefix *match = nullptr;
    for (const auto &p : k_prefixes) {
        if (M_str_caseeq_start(spec, p.text)) {
            match = &p;
            break;
        }
    }
    if (match == nullptr) {
        M_free(spec);
        u_txn_set_result(txn, U_RES_INVALID_PARAM,
                         "Invalid device type: Only 'HID:[serialnum]', 'SER:port', 'MFI:protocol,[serialnum]', "
                         "'BT:mac,[uuid]', 'BLE:identifier', 'BLESRV:service_uuid', 'IP:ipaddr:port', "
                         "'TLS:ipaddr:port', 'IPCLIENT:serialnum', 'SDK' is supported");
        return false;
    }
    char *rest = nullptr;
    if (match->has_path) {
        // Cuts off the prefix by its own length: "SER: /dev/ttyS0" gives " /dev/ttyS0", which the
        // trim turns into "/dev/ttyS0". The comparison ignores case, but the path keeps the case
        // it was sent in.
        rest = M_strdup(spec + M_str_len(match->text));
        M_str_trim(rest);
        // "HID:" may name no device: the first one found.
        if (M_str_isempty(rest) && match->conn != 0x1) {
            M_free(rest);
            M_free(spec);
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid device specified: Missing path component");
            return false;
        }
    }
    M_free(spec);
    // match points into the static table, so it is still valid after spec is freed. The location
    // checks run before any output is set, so a refused path never reaches QX_create or the
    // registry.
    if (match->conn == 0x2 && !serial_path_ok(rest)) {
        M_free(rest);
        u_txn_set_result(txn, U_RES_INVALID_PARAM,
                         "Invalid device specified: a serial port must be an existing terminal device");
        return false;
    }
    if ((match->conn == 0x40 || match->conn == 0x80) && !ip_location_ok(rest)) {
        M_free(rest);
        u_txn_set_result(txn, U_RES_INVALID_PARAM,
                         "Invalid device specified: expected 'ipaddr:port' with a literal address and a port from 1 "
                         "to 65535");
        return false;
    }
    *device_type = type;
    *conn        = match->conn;
    *path        = rest;
    *device_uid  = u_get_device_uid(match->conn, rest, type);
    return true;
}

// The path goes to the library as given, so it should come from u_get_deivce_params, which has
// checked serial and IP locations. The new handle belongs to the caller until u_devices_set_device
// puts it in the registry.
QX_dev_t *u_device_create(uint32_t conn, int device_type, const char *path)
{
    QX_load_t *load = QX_load_create();
    QX_load_set_emvfield(load, "", 31, k_default_load_id, 0);
    QX_dev_t *dev = QX_create(conn, device_type, path, load, g_quirks);
    QX_load_destroy(load);
    return dev;
}

/* ---- registry ------------------------------------------------------------------------ */

bool u_devices_inuse_mark(const char *device_uid, const char *u_id, bool quiet)
{
    if (M_str_isempty(device_uid))
        return false;
    const char *uid = u_id != nullptr ? u_id : "";
    lock_guard  lock;
    dev_entry  *e = entry_get(device_uid, true);
    if (e == nullptr)
        return false;
    // A free entry may already exist because it keeps a handle from an earlier request. The claim
    // then takes over that entry, handle included.
    if (e->owner == nullptr) {
        e->owner     = M_strdup(uid);
        e->reap_time = 0;
        log_sys(U_LOG_INFO, "[U_ID %s] Marking device '%s' in use", uid, device_uid);
        return true;
    }
    if (M_str_eq(e->owner, uid)) {
        log_sys(U_LOG_INFO, "[U_ID %s] Remarking device '%s' in use", uid, device_uid);
        return true;
    }
    // quiet suppresses only this message, which suits a caller that tries repeatedly; the result
    // is the same.
    if (!quiet)
        log_sys(U_LOG_INFO, "[U_ID %s] Cannot mark device '%s' as in use because it is already in use by '%s'", uid,
                device_uid, e->owner);
    return false;
}

// Frees the device whoever holds it. Code acting for a transaction should go through
// u_devices_release, which checks the holder first.
void u_devices_inuse_unmark(const char *device_uid)
{
    if (M_str_isempty(device_uid))
        return;
    lock_guard lock;
    dev_entry *e = entry_get(device_uid, false);
    if (e == nullptr)
        return;
    log_sys(U_LOG_INFO, "[U_ID %s] Marking device '%s' NOT in use ", e->owner != nullptr ? e->owner : "",
            device_uid);
    M_free(e->owner);
    e->owner     = nullptr;
    e->reap_time = 0;
    // Comes last because it may free e. An entry with a kept handle survives and is simply free
    // again.
    entry_prune(device_uid, e);
}

QX_dev_t *u_devices_get_device(const u_txn_st *txn)
{
    if (txn == nullptr || M_str_isempty(txn->dev_id))
        return nullptr;
    lock_guard lock;
    dev_entry *e = entry_get(txn->dev_id, false);
    return e != nullptr ? e->dev : nullptr;
}

// Hands the handle over to the registry, or with NULL takes it out again. The previous pointer is
// overwritten and not destroyed, so the caller must already have dealt with the old handle.
void u_devices_set_device(const u_txn_st *txn, QX_dev_t *dev)
{
    if (txn == nullptr || M_str_isempty(txn->dev_id))
        return;
    lock_guard lock;
    // Creates an entry only for a real handle. Clearing the handle of an unknown id has nothing to
    // do.
    dev_entry *e = entry_get(txn->dev_id, dev != nullptr);
    if (e == nullptr)
        return;
    e->dev = dev;
    entry_prune(txn->dev_id, e);
}

void u_devices_set_device_sid(u_txn_st *txn, const char *serial)
{
    if (txn == nullptr)
        return;
    // The session id names the unit across requests: its serial number and
    // the device type asked for, at most 255 characters.
    char *s = M_strdup(serial != nullptr ? serial : "");
    M_str_trim(s);
    const char *type = txn->request != nullptr ? M_hash_dict_get_direct(txn->request, "u_devicetype") : nullptr;
    char        sid[256];
    // Serial " 1234 " with type "abc" gives "1234:abc", and a missing serial gives ":abc". If the
    // text is too long its end is cut, which takes the type first.
    M_snprintf(sid, sizeof(sid), "%s:%s", s, type != nullptr ? type : "");
    M_free(s);
    M_free(txn->dev_serial);
    txn->dev_serial = M_strdup(sid);
}

// The buffer is emptied before any test, so it holds a valid string on false as well, provided its
// length is not zero. The owner is copied out under the lock because an unmark on another thread
// may free it.
bool u_devices_get_tran_uid(const char *device_uid, char *buf, size_t buf_len)
{
    if (buf_len > 0)
        buf[0] = '\0';
    if (M_str_isempty(device_uid))
        return false;
    lock_guard lock;
    dev_entry *e = entry_get(device_uid, false);
    if (e == nullptr || e->owner == nullptr)
        return false;
    M_str_cpy(buf, buf_len, e->owner);
    return true;
}

void u_devices_update_reap_time(const char *device_uid)
{
    if (M_str_isempty(device_uid))
        return;
    lock_guard lock;
    dev_entry *e = entry_get(device_uid, false);
    // Only an id already in the registry gets a reap time; none is created for the purpose. A
    // later call moves the time forward from the current clock.
    if (e == nullptr)
        return;
    e->reap_time = u_txn_now_ms() + k_reap_ms;
    log_sys(U_LOG_INFO, "Setting reap time for device '%s' to '%lld'", device_uid,
            static_cast<long long>(e->reap_time));
}

void u_devices_clear_reap_time(const char *device_uid)
{
    if (M_str_isempty(device_uid))
        return;
    lock_guard lock;
    dev_entry *e = entry_get(device_uid, false);
    if (e == nullptr)
        return;
    e->reap_time = 0;
    // If the device is neither held nor has a kept handle, the reap time was all that kept the
    // entry, and it goes now.
    entry_prune(device_uid, e);
}

uint64_t u_devices_get_reap_time(const char *device_uid)
{
    if (M_str_isempty(device_uid))
        return 0;
    lock_guard lock;
    dev_entry *e = entry_get(device_uid, false);
    return e != nullptr ? e->reap_time : 0;
}

size_t u_devices_count()
{
    lock_guard lock;
    // Counts entries, not claims: a free device with a kept handle counts, and so does the GUI
    // claim.
    return M_hash_strvp_num_keys(g_registry);
}

/* ---- what the transaction core calls ----------------------------------------------- */

// Whether the transaction holds its device.
static bool holds(const u_txn_st *txn)
{
    if (txn == nullptr || M_str_isempty(txn->dev_id))
        return false;
    lock_guard lock;
    dev_entry *e = entry_get(txn->dev_id, false);
    // A missing uid is compared as "", the same substitution u_devices_inuse_mark makes when it
    // stores the owner.
    return e != nullptr && e->owner != nullptr && M_str_eq(e->owner, txn->uid != nullptr ? txn->uid : "");
}

// Only the holder releases a device: a request that was refused the device
// leaves the holder's mark alone.
void u_devices_release(u_txn_st *txn)
{
    if (holds(txn))
        u_devices_inuse_unmark(txn->dev_id);
}

uint64_t u_devices_get_reap_time(const u_txn_st *txn)
{
    return txn != nullptr ? u_devices_get_reap_time(static_cast<const char *>(txn->dev_id)) : 0;
}

void u_devices_clear_reap_time(u_txn_st *txn)
{
    if (txn != nullptr)
        u_devices_clear_reap_time(static_cast<const char *>(txn->dev_id));
}

// Returns 0 when the library accepted the cancel, otherwise the QX result code. A transaction that
// does not hold its device gets QX_RESULT_NOTOPEN and so cannot stop the operation of the real
// holder.
int u_devices_cancel(u_txn_st *txn, void (*cb)(int result, M_hash_dict_t *dict, void *thunk))
{
    // Only a handle the registry holds for this transaction's device.
    QX_dev_t *dev = holds(txn) ? u_devices_get_device(txn) : nullptr;
    if (dev == nullptr)
        return QX_RESULT_NOTOPEN;
    const QX_result_t res = QX_cancel(dev, reinterpret_cast<QX_dev_done_cb>(cb), txn);
    // SUCCESS: handed to the loop; the cancelled operation ends through its
    // own done callback.
    return res == QX_RESULT_SUCCESS ? 0 : static_cast<int>(res);
}

bool u_devices_buffer_logging(const u_txn_st *) { return false; }
bool u_devices_is_buffer_logging() { return false; }

void u_gui_release(u_txn_st *) { u_devices_inuse_unmark_gui(); }

/* ---- the GUI claim --------------------------------------------------------------------- */

bool u_devices_inuse_mark_gui(u_txn_st *txn)
{
    if (txn == nullptr)
        return false;
    const char *uid = txn->uid != nullptr ? txn->uid : "";
    bool        fresh;
    {
        lock_guard lock;
        if (M_str_isempty(g_gui_id))
            return false;
        // The GUI is an ordinary entry whose key is the System ID, so it follows the same claim
        // rules as a device. The entry has no handle.
        dev_entry *e = entry_get(g_gui_id, true);
        if (e->owner != nullptr && !M_str_eq(e->owner, uid)) {
            log_sys(U_LOG_INFO, "[U_ID %s] Cannot mark GUI as in use because it is already in use by '%s'", uid,
                    e->owner);
            return false;
        }
        fresh = e->owner == nullptr;
        if (fresh) {
            e->owner     = M_strdup(uid);
            e->reap_time = 0;
        }
        log_sys(U_LOG_INFO, fresh ? "[U_ID %s] Marking GUI in use" : "[U_ID %s] Remarking GUI in use", uid);
    }
    // Runs after the block has released the registry lock, so the GUI code is not entered with it
    // held. Only a fresh claim sets the callback; a repeated one finds it in place.
    if (fresh)
        u_gui_set_cancel_cb(u_devices_gui_canceled, txn);
    return true;
}

void u_devices_inuse_unmark_gui()
{
    {
        lock_guard lock;
        if (M_str_isempty(g_gui_id))
            return;
        dev_entry *e = entry_get(g_gui_id, false);
        if (e == nullptr)
            return;
        log_sys(U_LOG_INFO, "[U_ID %s] Marking GUI NOT in use ", e->owner != nullptr ? e->owner : "");
        M_free(e->owner);
        e->owner = nullptr;
        entry_prune(g_gui_id, e);
    }
    // Also outside the lock, as when claiming. The early returns above skip it, so the callback is
    // cleared only if a GUI entry was found.
    u_gui_set_cancel_cb(nullptr, nullptr);
}

namespace {

void gui_do_cancel(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *txn = static_cast<u_txn_st *>(arg);
    M_thread_mutex_lock(txn->lock);
    // Takes the reason and clears it in one step under the lock. If two cancels were queued, the
    // first task handles the reason and the second finds 0 and does nothing.
    const int32_t reason = txn->cancel_reason;
    txn->cancel_reason   = 0;
    if (reason != 0)
        u_txn_set_txn_canceled(txn, reason, false);
    M_thread_mutex_unlock(txn->lock);
}

void gui_show_status(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *txn = static_cast<u_txn_st *>(arg);
    // This task runs some time after it was queued, and the claim may be gone by then, so it is
    // checked again here.
    if (txn->gui_claimed)
        u_gui_show_status();
}

} // namespace

void u_devices_gui_canceled(int reason, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    M_thread_mutex_lock(txn->lock);
    // Reason 0 is stored as 1 and reason 1 as 2, because 0 in cancel_reason means no cancel. Any
    // other reason leaves the field unchanged.
    if (reason == 0)
        txn->cancel_reason = 1;
    else if (reason == 1)
        txn->cancel_reason = 2;
    M_thread_mutex_unlock(txn->lock);
    // The callback only records the reason; the cancel itself runs as a task on the transaction's
    // own event loop.
    M_event_queue_task(txn->loop, gui_do_cancel, txn);
}

void u_devices_wait_for_gui(void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    M_thread_mutex_lock(txn->lock);
    u_logging_log(U_LOG_SM_RUNNER, txn->logid, U_LOGID_TRAN, "%s enque sm", "u_devices_wait_for_gui");
    // The state machine is queued before the status display, and both while txn->lock is held.
    u_txn_queue_sm_runner(txn);
    M_event_queue_task(txn->loop, gui_show_status, txn);
    M_thread_mutex_unlock(txn->lock);
}

/* ---- the asynchronous device call ----------------------------------------------------- */

void u_devices_event_done(QX_result_t result, M_hash_dict_t *dict, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    u_logging_log(U_LOG_DEBUG, txn->logid, U_LOGID_TRAN, "Entered %s", "u_devices_event_done");
    M_thread_mutex_lock(txn->lock);
    // Lock order is txn->lock first, then result_lock. Code that needs both must keep to it, or
    // two threads can block each other.
    M_thread_mutex_lock(txn->result_lock);
    txn->dev_result = static_cast<int32_t>(result);
    M_hash_dict_destroy(txn->dev_result_dict);
    // The transaction keeps a duplicate, as it reads the data in a later step, after this callback
    // has returned. A result nobody collected was destroyed just above, so nothing leaks.
    txn->dev_result_dict = dict != nullptr ? M_hash_dict_duplicate(dict) : nullptr;
    M_thread_mutex_unlock(txn->result_lock);
    u_logging_log(U_LOG_SM_RUNNER, txn->logid, U_LOGID_TRAN, "%s enque sm", "u_devices_event_done");
    // Must follow the storing of the result. If the state machine ran first it would still read
    // QX_RESULT_NONE and go back to waiting.
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

// The wait step of the state machine. QX_RESULT_NONE means the call is still running, so the step
// waits and runs again when u_devices_event_done queues the machine. A result is only looked at
// here and stays stored for u_devices_get_res.
M_state_machine_status_t u_devices_wait_for_device(u_txn_st *txn)
{
    txn->waiting_device = 1;
    M_thread_mutex_lock(txn->result_lock);
    const int32_t res = txn->dev_result;
    M_thread_mutex_unlock(txn->result_lock);
    if (res == QX_RESULT_NONE)
        return M_STATE_MACHINE_STATUS_WAIT;
    txn->waiting_device = 0;
    // Once the transaction is finished or cancel_sm_started is set, the result is passed on even
    // though a cancel reason is still there.
    if (txn->cancel_reason != 0 && !txn->finished && !txn->cancel_sm_started) {
        // The cancel wins: the result is dropped, not acted on.
        u_devices_get_res(txn, nullptr);
        if (txn->sm != nullptr)
            M_state_machine_reset(txn->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

// Takes the result out: dev_result goes back to QX_RESULT_NONE, ready for the next call, and the
// caller owns *dict. A second call in a row returns QX_RESULT_NONE and a NULL dict. Passing NULL
// for dict discards the data.
int u_devices_get_res(u_txn_st *txn, M_hash_dict_t **dict)
{
    M_thread_mutex_lock(txn->result_lock);
    const int res   = txn->dev_result;
    txn->dev_result = QX_RESULT_NONE;
    if (dict != nullptr && res != QX_RESULT_NONE) {
        *dict = txn->dev_result_dict;
    } else {
        if (dict != nullptr)
            *dict = nullptr;
        M_hash_dict_destroy(txn->dev_result_dict);
    }
    txn->dev_result_dict = nullptr;
    M_thread_mutex_unlock(txn->result_lock);
    return res;
}

// Prefers the text the device sent, then the library's name for the result, then plain "Error", so
// it does not return NULL. The device text lies inside dict, so use it before destroying dict.
const char *u_devices_error(const M_hash_dict_t *dict, int result)
{
    const char *err = M_hash_dict_get_direct(dict, "error");
    if (!M_str_isempty(err))
        return err;
    if (result == QX_RESULT_NONE)
        return "Error";
    const char *name = QX_result_to_str(result);
    return name != nullptr ? name : "Error";
}

void u_devices_update_status(int status, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    int   mapped;
    switch (status) {
        case 1: mapped = 11; break;
        case 2: mapped = 24; break;
        // 9 and 13 share one status. From 14 to 19 the result is the input less 11, so 17 becomes
        // 6. A code not listed becomes 0, but its text is still passed on, because the text is
        // looked up by the original code.
        case 9:
        case 13: mapped = 2; break;
        case 14: mapped = 3; break;
        case 15: mapped = 4; break;
        case 16: mapped = 5; break;
        case 17: mapped = 6; break;
        case 18: mapped = 7; break;
        case 19: mapped = 8; break;
        default: mapped = 0; break;
    }
    set_status(txn, mapped, QX_status_to_str(0, status));
}

void u_devices_external_select(const char *text, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    M_thread_mutex_lock(txn->lock);
    u_status_update_external_select(txn, text);
    M_thread_mutex_unlock(txn->lock);
}

/* ---- the transaction in device terms --------------------------------------------------- */

uint32_t u_get_trantype(const u_txn_st *txn)
{
    // Tab actions are decided by the open flag alone: 10 when it is set, otherwise 1. They do not
    // reach the switch.
    if (txn->action == u_act::TAB)
        return (txn->tab_action & u_tab::OPEN) ? 10 : 1;
    // The two numberings are close but not equal: 3 and 4 change places, and so do 7 and 8. The
    // value cannot be passed through unchanged. Unlisted types count as 2.
    switch (u_pellorn_action_get_type(txn)) {
        case 1: return 1;
        case 2: return 2;
        case 3: return 4;
        case 4: return 3;
        case 5: return 5;
        case 6: return 6;
        case 7: return 8;
        case 8: return 7;
        default: return 2;
    }
}

int u_get_inputtype(const u_txn_st *txn)
{
    const char *t = req(txn, "u_inputtype");
    struct row {
        const char *name;
        int         v;
    };
    static const row k_rows[] = {{"phonenum", 1}, {"invoicenum", 2}, {"zip", 3}, {"amount", 4}, {"email", 7}};
    // Names match in any case. 0 means no known input type, and the numbers have a gap, with
    // "email" being 7.
    for (const auto &r : k_rows) {
        if (M_str_caseeq(t, r.name))
            return r.v;
    }
    return 0;
}

char *u_caps_to_str(uint32_t caps)
{
    struct row {
        const char *name;
        uint32_t    bits;
    };
    // The table order is the order of the output. AMOUNTPROMPT covers two bits, and either is
    // enough: 0x2005 gives "EMV|MSR|AMOUNTPROMPT". Bits without a row are left out silently.
    static const row k_caps[] = {
        {"EMV", 0x1},           {"MSR", 0x4},          {"TAP", 0x2},           {"MAC", 0x8},
        {"MACDUKPT", 0x10},     {"E2E", 0x40},         {"KEY", 0x100},         {"PIN", 0x200},
        {"GIFTPIN", 0x400},     {"SIGNATURE", 0x80},   {"AMOUNTPROMPT", 0x6000}, {"UPLOAD", 0x80000},
        {"PRINT", 0x100000},    {"CASHDRAWER", 0x4000000}, {"BARCODEREAD", 0x2000000}, {"REBOOT", 0x200000},
        {"CONFIRM", 0x8000},    {"FREEFORM", 0x10000}, {"POLEDISPLAY", 0x800000}, {"LIST", 0x20000}};
    M_buf_t *buf = M_buf_create();
    for (const auto &r : k_caps) {
        if ((caps & r.bits) == 0)
            continue;
        if (M_buf_len(buf) > 0)
            M_buf_add_byte(buf, '|');
        M_buf_add_str(buf, r.name);
    }
    char *out = M_buf_finish_str(buf, nullptr);
    // With no known bit the buffer is empty and may finish as NULL, so an empty string is returned
    // instead. The caller can always free and print the result.
    return out != nullptr ? out : M_strdup("");
}

/* ---- per-transaction device log -------------------------------------------------------- */

void u_devices_enable_logging(u_txn_st *txn)
{
    char *dir = nullptr;
    {
        lock_guard lock;
        if (!(g_logtype & 0x1) || g_logpath == nullptr)
            return;
        // Copies the directory under the lock, because set-up or shut-down may free g_logpath
        // while the file name is still being built.
        dir = M_strdup(g_logpath);
    }
    if (txn == nullptr || txn->dev == nullptr || M_fs_perms_can_access(dir, 0) != M_FS_ERROR_SUCCESS) {
        M_free(dir);
        return;
    }
    char *name = nullptr;
    // Time, device id and transaction address together keep the logs of different transactions
    // apart, even when two start in the same second.
    M_asprintf(&name, "%lld_%s_%p.log", static_cast<long long>(M_time()), txn->dev_id != nullptr ? txn->dev_id : "",
               static_cast<void *>(txn));
    // Characters no file name may hold anywhere.
    size_t w = 0;
    // Compacts the name in place; w never passes r, so nothing unread is overwritten.
    // "SER:/dev/ttyS0" becomes "SERdevttyS0". Dropping the slashes also keeps the file directly in
    // the log directory, since the device id contains a path from the request.
    for (size_t r = 0; name[r] != '\0'; r++) {
        if (std::strchr("<>:\"/\\|?*", name[r]) == nullptr)
            name[w++] = name[r];
    }
    name[w]    = '\0';
    char *path = M_fs_path_join(dir, name, M_FS_SYSTEM_AUTO);
    QX_dev_logging_enable_file(txn->dev, path, 15);
    M_free(path);
    M_free(name);
    M_free(dir);
}

// NULL when file logging is off or its directory could not be set up.
const char *u_devices_log_dir() { return g_logpath; }

/* ---- list reports ------------------------------------------------------------------------ */

char *u_devicetypes()
{
    table                 t({"devicetype", "manufacturer", "model", "connectivity", "functionality"});
    QX_enumerate_types_t *l = QX_enumerate_types_create(false);
    for (size_t i = 0; i < QX_enumerate_types_len(l); i++) {
        char *conns = QX_conns_to_string(QX_enumerate_types_conns(l, i));
        char *caps  = u_caps_to_str(QX_enumerate_types_generic_caps(l, i));
        t.row({QX_dev_type_to_str(QX_enumerate_types_type(l, i)), QX_enumerate_types_manuf(l, i),
               QX_enumerate_types_model(l, i), conns, caps});
        // Both strings are allocated anew for each row, so they are freed in the same pass and not
        // after the loop.
        M_free(conns);
        M_free(caps);
    }
    QX_enumerate_types_destroy(l);
    return t.csv();
}

char *u_seriallist()
{
    table               t({"port", "desc"});
    M_io_serial_enum_t *l = M_io_serial_enum(0);
    for (size_t i = 0; i < M_io_serial_enum_count(l); i++)
        t.row({M_io_serial_enum_path(l, i), M_io_serial_enum_name(l, i)});
    M_io_serial_enum_destroy(l);
    return t.csv();
}

char *u_hidlist()
{
    table               t({"devicetype", "manufacturer", "model", "product", "serialnum", "path"});
    QX_enumerate_hid_t *l = QX_enumerate_hid_create();
    for (size_t i = 0; i < QX_enumerate_hid_len(l); i++)
        t.row({QX_dev_type_to_str(QX_enumerate_hid_type(l, i)), QX_enumerate_hid_manuf(l, i),
               QX_enumerate_hid_model(l, i), QX_enumerate_hid_product(l, i), QX_enumerate_hid_serialnum(l, i),
               QX_enumerate_hid_path(l, i)});
    QX_enumerate_hid_destroy(l);
    return t.csv();
}

char *u_btlist()
{
    table                     t({"name", "mac", "uuid"});
    QX_enumerate_bluetooth_t *l = QX_enumerate_bluetooth_create();
    for (size_t i = 0; i < QX_enumerate_bluetooth_len(l); i++)
        t.row({QX_enumerate_bluetooth_name(l, i), QX_enumerate_bluetooth_mac(l, i),
               QX_enumerate_bluetooth_service_uuid(l, i)});
    QX_enumerate_bluetooth_destroy(l);
    return t.csv();
}

char *u_blelist()
{
    table               t({"devicetype", "name", "identifier"});
    QX_enumerate_ble_t *l = QX_enumerate_ble_create();
    for (size_t i = 0; i < QX_enumerate_ble_len(l); i++)
        t.row({QX_dev_type_to_str(QX_enumerate_ble_type(l, i)), QX_enumerate_ble_name(l, i),
               QX_enumerate_ble_identifier(l, i)});
    QX_enumerate_ble_destroy(l);
    return t.csv();
}

char *u_ipclientlist()
{
    table t({"devicetype", "serialnum", "ipaddr", "port", "tls", "idle", "standalone", "connected_ts",
             "last_used_ts", "info"});
    QX_enumerate_ipclient_t *l = QX_enumerate_ipclient_create();
    for (size_t i = 0; i < QX_enumerate_ipclient_len(l); i++) {
        char port[8];
        // 24 bytes hold any signed 64-bit number: at most 20 characters with the sign, plus the
        // terminating zero.
        char conn_ts[24];
        char used_ts[24];
        M_snprintf(port, sizeof(port), "%u", static_cast<unsigned>(QX_enumerate_ipclient_port(l, i)));
        M_snprintf(conn_ts, sizeof(conn_ts), "%lld",
                   static_cast<long long>(QX_enumerate_ipclient_connected_ts(l, i)));
        M_snprintf(used_ts, sizeof(used_ts), "%lld",
                   static_cast<long long>(QX_enumerate_ipclient_last_used_ts(l, i)));
        // No device server of this build starts stand-alone mode: the set of
        // stand-alone ports is empty.
        t.row({QX_dev_type_to_str(QX_enumerate_ipclient_type(l, i)), QX_enumerate_ipclient_serialnum(l, i),
               QX_enumerate_ipclient_ipaddr(l, i), port, QX_enumerate_ipclient_tls(l, i) ? "yes" : "no",
               QX_enumerate_ipclient_idle(l, i) ? "yes" : "no", "no", conn_ts, used_ts,
               QX_enumerate_ipclient_dev_info(l, i)});
    }
    QX_enumerate_ipclient_destroy(l);
    return t.csv();
}

char *u_blesrvlist()
{
    table                  t({"devicetype", "name", "service"});
    QX_enumerate_blesrv_t *l = QX_enumerate_blesrv_create();
    for (size_t i = 0; i < QX_enumerate_blesrv_len(l); i++)
        t.row({QX_dev_type_to_str(QX_enumerate_blesrv_type(l, i)), QX_enumerate_blesrv_name(l, i),
               QX_enumerate_blesrv_service_uuid(l, i)});
    QX_enumerate_blesrv_destroy(l);
    return t.csv();
}

char *u_mfilist()
{
    table t({"devicetype", "name", "protocol", "serialnum", "manufacturer", "model number", "firmware revision",
             "hardwre revision"});
    QX_enumerate_mfi_t *l = QX_enumerate_mfi_create();
    for (size_t i = 0; i < QX_enumerate_mfi_len(l); i++)
        t.row({QX_dev_type_to_str(QX_enumerate_mfi_type(l, i)), QX_enumerate_mfi_name(l, i),
               QX_enumerate_mfi_protocol(l, i), QX_enumerate_mfi_serialnum(l, i),
               QX_enumerate_mfi_manufacturer(l, i), QX_enumerate_mfi_model_number(l, i),
               QX_enumerate_mfi_firmware_revision(l, i), QX_enumerate_mfi_hardware_revision(l, i)});
    QX_enumerate_mfi_destroy(l);
    return t.csv();
}
