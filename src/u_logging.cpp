// Logging set-up, the line prefix and the masked dictionary dumps.
#include <zorvane/u_logging.h>
#include <zorvane/u_mask.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io/m_dns.h>
#include <quarnix/io/m_io_net.h>
#include <quarnix/io/m_io_proxy_protocol.h>
#include <quarnix/log/m_log.h>
#include <quarnix/thread/m_thread.h>

#include "quarnix/base/internal/m_cxx.hpp"
#include "src/misc/u_common_int.hpp"
#include "src/u_logging_int.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <cstdarg>
#include <cstring>
#include <string_view>
#include <unistd.h>

using quarnix::m_owned;
using zorvane::misc::set_error;

namespace {

// Queue limit of 1 MiB for each syslog, file and console output; the TCP syslog output takes its
// limit from a setting instead.
constexpr size_t   kQueueBytes      = 1048576;
// Mask over the tags named in the level setting: a tag outside the low seven bits cannot be
// switched on by configuration.
constexpr uint32_t kLevelKept       = 0x7f;
constexpr uint32_t kDefaultLevel    = 127;
constexpr const char kProduct[]     = "Zorvane";

struct tag_name {
    uint32_t    tag;
    const char *name;
};

// Registration order.
constexpr tag_name kTags[] = {
    {U_LOG_CRIT, "CRIT"},         {U_LOG_ERROR, "ERROR"},       {U_LOG_WARN, "WARN"},
    {U_LOG_INFO, "INFO"},         {U_LOG_CONN, "CONN"},         {U_LOG_FLOW, "FLOW"},
    {U_LOG_TRAN_DETAIL, "TRAN_DETAIL"}, {U_LOG_PEL_DETAIL, "PEL_DETAIL"}, {U_LOG_TRAN_IO, "TRAN_IO"},
    {U_LOG_PEL_IO, "PEL_IO"},     {U_LOG_SQL, "SQL"},           {U_LOG_DEBUG, "DEBUG"},
    {U_LOG_SM_RUNNER, "SM_RUNNER"}, {U_LOG_TRAN_LIFE, "TRAN_LIFE"}, {U_LOG_EXTERNAL, "EXTERNAL"},
};

// Indexed by the numeric id type, so the order must match the U_LOGID_ constants.
// u_logging_format_prefix puts "ID" behind the name, which is why "TRAN" comes out as "TRANID".
constexpr const char *kIdTypes[] = {"NONE", "SYS", "DB_CONN", "CONN", "M_CONN", "DS_CONN", "D_CONN", "TRAN"};

// Single bits, so that several outputs can be active at once: "file|console" gives 4 | 8 = 12.
enum output_kind : uint32_t {
    OUT_SYSLOG    = 1,
    OUT_TCPSYSLOG = 2,
    OUT_FILE      = 4,
    OUT_CONSOLE   = 8,
};

struct name_code {
    const char *name;
    uint32_t    code;
};

constexpr name_code kOutputs[] = {
    {"syslog", OUT_SYSLOG}, {"tcpsyslog", OUT_TCPSYSLOG}, {"file", OUT_FILE}, {"console", OUT_CONSOLE}};

// Each code is the syslog facility number times eight, the form it has in a syslog priority:
// local0 is facility 16, hence 128.
constexpr name_code kFacilities[] = {
    {"user", 8},     {"daemon", 24},  {"local0", 128}, {"local1", 136}, {"local2", 144},
    {"local3", 152}, {"local4", 160}, {"local5", 168}, {"local6", 176}, {"local7", 184},
};

// Request keys whose values a request dump shows (besides "u_" and
// "device_" keys), in ASCII order for the binary search.
constexpr const char *kShownRequestKeys[] = {
    "action", "action_admin", "action_su", "action_sys", "action_trans", "admin", "advancedeposit", "amount",
    "auth_apikey_id", "batch", "bdate", "bulk", "capture", "cardpresent", "cashbackamount", "clerkid", "curr",
    "custref", "dentalamount", "descloc", "descmerch", "duplcheck", "e_id", "edate", "examount", "excharges",
    "goods", "healthamount", "healthcare", "id", "installment_num", "laneid", "loadid", "merchinfo", "nsf",
    "offline_decline", "orderlist", "ordermanage", "ordernum", "otheramount", "prodlist", "prodmanage", "product",
    "producttype", "ptrannum", "rate", "recurring", "reversal_reason", "rfid", "rxamount", "serialnum", "startdate",
    "stationid", "tax", "termload", "timeout", "timestamp_ms", "transitamount", "ttid", "username", "visionamount",
};

// The one logger of the process. The read-write lock covers log and dns, info_mutex covers
// version, loop_kind and startup, and the atomics are read without a lock. A new field needs a
// place in one of these three groups.
struct state {
    M_thread_rwlock_t    *rw = nullptr; // logger lifetime: readers log, the writer swaps
    M_log_t              *log = nullptr;
    M_dns_t              *dns = nullptr;
    std::atomic<M_log_t *> log_any{nullptr}; // for the emergency path only
    std::atomic<uint32_t> level{0};
    std::atomic<uint64_t> logid_prefix{0};
    // Starts at 1 and is not reset by u_logging_deinit, so ids go on counting when logging is set
    // up again.
    std::atomic<uint64_t> logid_counter{1};
    std::atomic<u_logging_txn_logid_cb> txn_cb{nullptr};
    M_thread_mutex_t     *info_mutex = nullptr;
    char                 *version    = nullptr;
    char                 *loop_kind  = nullptr;
    int64_t               startup    = 0;
};

state           g;
M_thread_once_t g_once = M_THREAD_ONCE_STATIC_INITIALIZER;

// Runs once through M_thread_once. u_logging_deinit leaves both locks in place, so logging calls
// made before set-up or after shut-down still find them valid.
void make_locks(uint64_t)
{
    g.rw         = M_thread_rwlock_create();
    g.info_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
}

// Access to the state goes through here, so that the locks exist before anything tries to take
// them.
state &st()
{
    M_thread_once(&g_once, make_locks, 0);
    return g;
}

// Returns 0 for an unknown name, so a misspelt entry adds no bit when the caller combines the
// results.
uint32_t lookup_code(const name_code *table, size_t n, const char *name)
{
    for (size_t i = 0; i < n; i++) {
        if (M_str_caseeq(table[i].name, name))
            return table[i].code;
    }
    return 0;
}

template <size_t N>
uint32_t lookup_code(const name_code (&table)[N], const char *name)
{
    return lookup_code(table, N, name);
}

// A setting's text, owned.
m_owned<char> setting(int32_t id)
{
    return m_owned<char>(u_settings_get_value(id));
}

// The default stands in only for an empty setting; an explicit "0" is returned as 0.
uint64_t setting_uint(int32_t id, uint64_t dflt)
{
    m_owned<char> v = setting(id);
    return M_str_isempty(v.get()) ? dflt : M_str_to_uint64(v.get());
}

// Needs the tag names already registered on the log, because M_log_get_tag resolves the setting's
// names against them. U_LOG_EXTERNAL is added after the mask, so the result is not zero and a
// level of 0 is left to mean that there is no logger.
uint32_t parse_level(M_log_t *log)
{
    m_owned<char> v = setting(U_SETTINGS_LOGGING_LEVEL);
    uint64_t      set = 0;
    if (M_str_isempty(v.get())) {
        set = kDefaultLevel;
    } else {
        size_t num   = 0;
        char **items = M_str_explode_str('|', v.get(), &num);
        for (size_t i = 0; i < num; i++)
            set |= M_log_get_tag(log, items[i]);
        M_str_explode_free(items, num);
    }
    return static_cast<uint32_t>(set & kLevelKept) | U_LOG_EXTERNAL;
}

// The names are separated by '|'. An empty setting, or one in which no name is known, falls back
// to the file output, so that the log goes somewhere.
uint32_t parse_outputs()
{
    m_owned<char> v     = setting(U_SETTINGS_LOGGING_SYSTEM);
    uint32_t      kinds = 0;
    if (!M_str_isempty(v.get())) {
        size_t num   = 0;
        char **items = M_str_explode_str('|', v.get(), &num);
        for (size_t i = 0; i < num; i++)
            kinds |= lookup_code(kOutputs, items[i]);
        M_str_explode_free(items, num);
    }
    return kinds == 0 ? static_cast<uint32_t>(OUT_FILE) : kinds;
}

M_log_syslog_facility_t parse_facility()
{
    m_owned<char> v = setting(U_SETTINGS_LOGGING_SYSLOG_FACILITY);
    return static_cast<M_log_syslog_facility_t>(M_str_isempty(v.get()) ? 0 : lookup_code(kFacilities, v.get()));
}

using priority_setter = M_log_error_t (*)(M_log_t *, M_log_module_t *, uint64_t, M_log_syslog_priority_t);

// Syslog and TCP syslog share one mapping of tags to priorities; the setter is passed in because
// each module type has its own function with the same signature.
void set_priorities(M_log_t *log, M_log_module_t *mod, priority_setter set)
{
    set(log, mod, U_LOG_INFO | U_LOG_TRAN_DETAIL | U_LOG_PEL_DETAIL | U_LOG_EXTERNAL, M_LOG_SYSLOG_INFO);
    set(log, mod, U_LOG_WARN, M_LOG_SYSLOG_WARNING);
    set(log, mod, U_LOG_CRIT | U_LOG_ERROR, M_LOG_SYSLOG_ERR);
    set(log, mod,
        U_LOG_FLOW | U_LOG_SQL | U_LOG_TRAN_IO | U_LOG_PEL_IO | U_LOG_DEBUG | U_LOG_SM_RUNNER | U_LOG_TRAN_LIFE,
        M_LOG_SYSLOG_DEBUG);
}

// Settles the directory, creates it if needed, restricts the file's permissions and only then lets
// the log module open it. Returns false with err filled when the directory or the module cannot be
// set up.
bool add_file_output(M_log_t *log, uint32_t level, char *err, size_t err_len)
{
    m_owned<char> dir = setting(U_SETTINGS_LOGGING_FILE_DIRECTORY);
    // Without a configured directory the logs go beside the ini file: "/etc/app/x.ini" gives
    // "/etc/app/logs". An empty directory part counts as ".".
    if (M_str_isempty(dir.get())) {
        m_owned<char> ini(u_settings_ini_filename());
        m_owned<char> base(M_fs_path_dirname(ini.get(), M_FS_SYSTEM_AUTO));
        dir.reset(M_fs_path_join(M_str_isempty(base.get()) ? "." : base.get(), "logs", M_FS_SYSTEM_AUTO));
    }
    // The normalized path goes into its own variable because the error message still needs the
    // original one.
    char *norm = nullptr;
    if (M_fs_path_norm(&norm, dir.get(), M_FS_PATH_NORM_HOME | M_FS_PATH_NORM_ABSOLUTE, M_FS_SYSTEM_AUTO) !=
        M_FS_ERROR_SUCCESS) {
        M_free(norm);
        set_error(err, err_len, "Failed to normalize path: %s", dir.get());
        return false;
    }
    // Takes ownership of norm and frees the path it replaces.
    dir.reset(norm);
    // The directory is created only when the access check fails, so this step leaves the
    // permissions of an existing one as they are.
    if (M_fs_perms_can_access(dir.get(), M_FS_PERMS_MODE_NONE) != M_FS_ERROR_SUCCESS &&
        zorvane::misc::make_private_dir(dir.get()) != M_FS_ERROR_SUCCESS) {
        set_error(err, err_len, "Failed to create data directory for %s log files (%s)", kProduct, dir.get());
        return false;
    }
    m_owned<char>  path(M_fs_path_join(dir.get(), "zorvane.log", M_FS_SYSTEM_AUTO));
    // New log files are their owner's alone; one an earlier version left
    // readable by others is made so too.
    zorvane::misc::tighten(path.get());
    m_owned<char>  archive     = setting(U_SETTINGS_LOGGING_FILE_ARCHIVE);
    m_owned<char>  archive_ext = setting(U_SETTINGS_LOGGING_FILE_ARCHIVE_EXT);
    M_log_module_t *mod        = nullptr;
    // The settings are in KiB and days, the module takes bytes and seconds: the defaults become
    // 25600 * 1024 = 26214400 bytes and 10 * 86400 = 864000 seconds.
    const M_log_error_t rc     = M_log_module_add_file(
        log, path.get(), setting_uint(U_SETTINGS_LOGGING_FILE_KEEP, 10),
        setting_uint(U_SETTINGS_LOGGING_FILE_ROTATE_SIZE, 25600) * 1024,
        setting_uint(U_SETTINGS_LOGGING_FILE_ROTATE_DAYS, 10) * 86400, kQueueBytes,
        M_str_isempty(archive.get()) ? nullptr : archive.get(),
        M_str_isempty(archive_ext.get()) ? nullptr : archive_ext.get(), &mod);
    if (rc != M_LOG_SUCCESS) {
        set_error(err, err_len, "Failed to create file logging system: %s", M_log_err_to_str(rc));
        return false;
    }
    M_log_module_set_accepted_tags(log, mod, level);
    // When this setting is true, the log is rotated at once, so each start begins a new file.
    m_owned<char> autostart = setting(U_SETTINGS_LOGGING_FILE_ROTATE_AUTOSTART);
    if (M_str_istrue(autostart.get()))
        M_log_module_file_rotate(log, mod);
    return true;
}

// Adds the chosen outputs one after the other and stops at the first that fails, with its reason
// in err. Outputs added before the failure belong to the log and are released with it.
bool add_outputs(M_log_t *log, M_dns_t *dns, uint32_t level, char *err, size_t err_len)
{
    const uint32_t                kinds    = parse_outputs();
    const M_log_syslog_facility_t facility = parse_facility();
    M_log_module_t               *mod      = nullptr;
    if (kinds & OUT_SYSLOG) {
        const M_log_error_t rc = M_log_module_add_syslog(log, kProduct, facility, kQueueBytes, &mod);
        if (rc != M_LOG_SUCCESS) {
            set_error(err, err_len, "Failed to create syslog logging system: %s", M_log_err_to_str(rc));
            return false;
        }
        M_log_module_set_accepted_tags(log, mod, level);
        set_priorities(log, mod, M_log_module_syslog_set_tag_priority);
    }
    if (kinds & OUT_TCPSYSLOG) {
        m_owned<char>       host = setting(U_SETTINGS_LOGGING_TCPSYSLOG_HOST);
        const uint16_t      port = static_cast<uint16_t>(setting_uint(U_SETTINGS_LOGGING_TCPSYSLOG_PORT, 0) & 0xFFFF);
        // Given in KiB: the default of 512 becomes 524288 bytes. This takes the place of
        // kQueueBytes for this output.
        const uint64_t      kib  = setting_uint(U_SETTINGS_LOGGING_TCPSYSLOG_BUFSIZE, 512);
        const M_log_error_t rc =
            M_log_module_add_tcp_syslog(log, kProduct, facility, host.get(), port, dns, kib * 1024, &mod);
        if (rc != M_LOG_SUCCESS) {
            set_error(err, err_len, "Failed to create tcp syslog logging system: %s", M_log_err_to_str(rc));
            return false;
        }
        M_log_module_set_accepted_tags(log, mod, level);
        set_priorities(log, mod, M_log_module_tcp_syslog_set_tag_priority);
    }
    if ((kinds & OUT_FILE) && !add_file_output(log, level, err, err_len))
        return false;
    if (kinds & OUT_CONSOLE) {
        const M_log_error_t rc = M_log_module_add_stream(log, M_STREAM_STDOUT, kQueueBytes, &mod);
        if (rc != M_LOG_SUCCESS) {
            set_error(err, err_len, "Failed to create console logging system: %s", M_log_err_to_str(rc));
            return false;
        }
        M_log_module_set_accepted_tags(log, mod, level);
    }
    return true;
}

// Copies the start-up facts under info_mutex and logs after releasing it, so the mutex is not held
// while lines are written.
void write_startup_lines()
{
    state &s = st();
    M_thread_mutex_lock(s.info_mutex);
    m_owned<char> version(M_strdup(s.version != nullptr ? s.version : "0.1.0"));
    m_owned<char> kind(M_strdup(s.loop_kind != nullptr ? s.loop_kind : "single"));
    // When set_startup_info gave no time, the first call takes the current time and stores it, so
    // a later set-up reports the same start.
    if (s.startup == 0)
        s.startup = M_time();
    const int64_t startup = s.startup;
    M_thread_mutex_unlock(s.info_mutex);

    m_owned<char> ini(u_settings_ini_filename());
    m_owned<char> host = setting(U_SETTINGS_PAYMENT_SERVER_HOST);
    m_owned<char> port = setting(U_SETTINGS_PAYMENT_SERVER_PORT);
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "INIT: %s version %s", kProduct, version.get());
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "INIT: Startup time %lld", static_cast<long long>(startup));
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "INIT: Using ini: '%s'", M_str_safe(ini.get()));
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "INIT: Startup PID %d", static_cast<int>(getpid()));
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "INIT: Using payment server: '%s:%s'", M_str_safe(host.get()),
                  M_str_safe(port.get()));
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "INIT: Node ID: '%u'",
                  static_cast<unsigned>(setting_uint(U_SETTINGS_NODEID, 0)));
    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "INIT: Event loop: '%s'", kind.get());
}

// Folds ASCII letters only and does not depend on the locale; being constexpr, it also works at
// compile time.
constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Compile-time check of what the lookup relies on: lowercase names that start with a letter, in
// strictly rising order, which also rules out duplicates.
constexpr bool shown_list_ok()
{
    const size_t n = std::size(kShownRequestKeys);
    for (size_t i = 0; i < n; i++) {
        const std::string_view k(kShownRequestKeys[i]);
        if (k.empty() || k[0] < 'a' || k[0] > 'z' || (i > 0 && std::string_view(kShownRequestKeys[i - 1]) >= k))
            return false;
        for (char c : k) {
            if (c >= 'A' && c <= 'Z')
                return false;
        }
    }
    // Indexes and end positions are stored in uint8_t, so the list must stay below 256 names.
    return n < 256;
}
static_assert(shown_list_ok(), "the list must be lowercase and sorted, each name starting with a letter");

// Where the listed names of each first letter are: the list is lowercase
// and sorted, so those of one letter are neighbours.
struct name_range {
    // Half-open range. A letter with names has an end of at least 1, so an end of 0 means that
    // there are none.
    uint8_t begin = 0, end = 0;
};

// Built at compile time in one pass over the sorted list. The nine names from "action" to
// "auth_apikey_id" give 'a' the range 0 to 9, and "batch", "bdate" and "bulk" give 'b' the range 9
// to 12.
constexpr std::array<name_range, 26> kShownByLetter = [] {
    std::array<name_range, 26> r{};
    const size_t               n = std::size(kShownRequestKeys);
    for (size_t i = 0; i < n; i++) {
        const std::string_view k(kShownRequestKeys[i]);
        name_range            &l = r[static_cast<size_t>(k[0] - 'a')];
        if (l.end == 0)
            l.begin = static_cast<uint8_t>(i);
        l.end = static_cast<uint8_t>(i + 1);
    }
    return r;
}();

// Only the key is folded to lowercase, so the prefix must be lowercase already. The length is
// checked first, so no byte past the key's end is read.
bool starts_lower(const char *key, size_t len, std::string_view prefix)
{
    if (len < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); i++) {
        if (ascii_lower(key[i]) != prefix[i])
            return false;
    }
    return true;
}

// A key is shown if it has one of the two prefixes or equals a listed name, ignoring case.
// "Amount" goes to the range of 'a', where just the names of six letters, "action" and "amount",
// are compared in full.
bool is_shown_request_key(const char *key, size_t len)
{
    if (starts_lower(key, len, "u_") || starts_lower(key, len, "device_"))
        return true;
    if (len == 0)
        return false;
    const char first = ascii_lower(key[0]);
    // This also keeps the table index within 0 to 25 for keys that start with a digit, a sign or a
    // non-ASCII byte.
    if (first < 'a' || first > 'z')
        return false;
    const name_range &r = kShownByLetter[static_cast<size_t>(first - 'a')];
    for (size_t i = r.begin; i < r.end; i++) {
        const std::string_view name(kShownRequestKeys[i]);
        // With equal lengths the prefix test becomes a test for equality; without the length check
        // "amountx" would pass as "amount".
        if (name.size() == len && starts_lower(key, len, name))
            return true;
    }
    return false;
}

// Quotes would break the dump's own quoting, and brackets could imitate the id in the line prefix.
// Bytes from 127 up are included, so a UTF-8 character is escaped byte by byte and the log stays
// printable ASCII.
constexpr bool needs_escape(unsigned char c)
{
    return c < 32 || c >= 127 || c == '"' || c == '[' || c == ']';
}

// Bit 1: the text holds a byte that is escaped; bit 2: a space or '=' (a
// key holding one is quoted). Written to let the compiler take many bytes
// at a time.
uint8_t byte_classes(const char *text, size_t len)
{
    uint8_t esc = 0;
    uint8_t sep = 0;
    for (size_t i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        // One unsigned comparison covers both ends of the printable range: 10 - 32 wraps to 234
        // and 127 - 32 is 95, both caught, while 126 - 32 = 94 is not. There is no early exit or
        // branch in the loop, which is what lets it be vectorized.
        esc |= static_cast<uint8_t>(static_cast<unsigned char>(c - 32) >= 95) | static_cast<uint8_t>(c == '"') |
               static_cast<uint8_t>(c == '[') | static_cast<uint8_t>(c == ']');
        sep |= static_cast<uint8_t>(c == ' ') | static_cast<uint8_t>(c == '=');
    }
    return static_cast<uint8_t>(esc | (sep << 1));
}

// Tries all 256 byte values to prove that the comparison used in byte_classes matches
// needs_escape. A change to the escaped set has to be made in needs_escape, in byte_classes and
// here.
constexpr bool byte_classes_agree()
{
    for (unsigned c = 0; c < 256; c++) {
        const auto u = static_cast<unsigned char>(c);
        if ((static_cast<unsigned char>(u - 32) >= 95 || u == '"' || u == '[' || u == ']') != needs_escape(u))
            return false;
    }
    return true;
}
static_assert(byte_classes_agree());

// Room for one entry of the dump written directly (key and value cut to
// 32 and 128 bytes, quotes, two lengths, "=" and ", ").
constexpr size_t kEntryRoom = 32 + 128 + 2 * 24 + 16;

// Copies without a bounds check or a terminator and returns the next free position. The caller
// must have reserved the room, as format_kvs does with kEntryRoom.
char *put(char *p, const char *s, size_t n)
{
    std::memcpy(p, s, n);
    return p + n;
}

// For string literals: N counts the terminator, which is left out.
template <size_t N>
char *put(char *p, const char (&s)[N])
{
    return put(p, s, N - 1);
}

char *put_dec(char *p, size_t n)
{
    char   d[24];
    size_t i = sizeof(d);
    // Digits are filled in from the back; the do loop makes 0 come out as "0". 24 bytes are enough
    // for the 20 digits of a 64-bit number.
    do {
        d[--i] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return put(p, d + i, sizeof(d) - i);
}

// A key or value with nothing to escape, as add_cut writes it.
char *put_cut(char *p, const char *text, size_t len, size_t max)
{
    *p++ = '"';
    p    = put(p, text, len > max ? max : len);
    *p++ = '"';
    // The number is the full length, not the part left out: a value of 200 bytes with a limit of
    // 128 shows its first 128 bytes and then (...200).
    if (len > max) {
        p    = put(p, "(...");
        p    = put_dec(p, len);
        *p++ = ')';
    }
    return p;
}

// Escapes text into buf as u_logging_only_print does.
void add_only_print(M_buf_t *buf, const char *text, size_t len)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t            run   = 0; // start of the bytes copied as they are
    for (size_t i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c))
            continue;
        // Plain bytes are copied in runs; the run up to the escaped byte must go out before its
        // escape.
        M_buf_add_bytes(buf, text + run, i - run);
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        M_buf_add_bytes(buf, esc, sizeof(esc));
        run = i + 1;
    }
    // The rest after the last escape, or the whole text when nothing was escaped.
    M_buf_add_bytes(buf, text + run, len - run);
}

// The limit applies to the escaped text, while the number shown is the length before escaping. A
// value of 30 line feeds escapes to 180 bytes, is cut at 128 and ends with (...30); the cut may
// fall inside an escape.
void add_cut(M_buf_t *buf, const char *esc, size_t esc_len, size_t max, size_t full_len)
{
    M_buf_add_byte(buf, '"');
    M_buf_add_bytes(buf, esc, esc_len > max ? max : esc_len);
    M_buf_add_byte(buf, '"');
    if (esc_len > max) {
        M_buf_add_str(buf, "(...");
        M_buf_add_uint(buf, full_len);
        M_buf_add_byte(buf, ')');
    }
}

// The escaped key stands bare when it is short and has no space or '='; otherwise, or when empty,
// it is quoted so that the '=' after it can still be told apart. scratch is overwritten, so it
// must not be the buffer written to.
void add_key(M_buf_t *buf, M_buf_t *scratch, const char *key, size_t key_len)
{
    M_buf_truncate(scratch, 0);
    add_only_print(scratch, key, key_len);
    const char  *esc = M_buf_peek(scratch);
    const size_t len = M_buf_len(scratch);
    if (len > 32) {
        add_cut(buf, esc, len, 32, key_len);
        return;
    }
    bool plain = len > 0;
    for (size_t i = 0; i < len && plain; i++)
        plain = esc[i] != ' ' && esc[i] != '=';
    if (plain) {
        M_buf_add_bytes(buf, esc, len);
    } else {
        M_buf_add_byte(buf, '"');
        M_buf_add_bytes(buf, esc, len);
        M_buf_add_byte(buf, '"');
    }
}

// Values are quoted whatever they hold, unlike keys. scratch is overwritten here too, so nothing
// from add_key may still be needed in it.
void add_value(M_buf_t *buf, M_buf_t *scratch, const char *val, size_t val_len)
{
    M_buf_truncate(scratch, 0);
    add_only_print(scratch, val, val_len);
    add_cut(buf, M_buf_peek(scratch), M_buf_len(scratch), 128, val_len);
}

// Appends the dictionary as key=value entries, wrapped into lines. For each entry it decides
// whether the value may be shown, masks card numbers in it, and then writes it by the fast direct
// path or by the escaping one. Both paths must give the same text.
void format_kvs(M_buf_t *buf, const M_hash_dict_t *dict, int kind)
{
    // buf may already hold text, so line widths and the final trim are measured from here.
    const size_t start = M_buf_len(buf);
    M_buf_add_str(buf, kind == U_LOG_KVS_REQ ? "REQ: " : "RESP: ");
    size_t line_start = start;
    size_t on_line    = 0;
    quarnix::m_scratch_buf scratch_buf;
    M_buf_t               *scratch = scratch_buf.get();

    M_hash_dict_enum_t *e = nullptr;
    M_hash_dict_enumerate(dict, &e);
    const char *key = nullptr;
    const char *val = nullptr;
    while (M_hash_dict_enumerate_next(dict, e, &key, &val)) {
        const size_t klen = std::strlen(M_str_safe(key));
        const size_t vlen = std::strlen(M_str_safe(val));
        const size_t used = M_buf_len(buf) - line_start;
        // Wraps before an entry that would bring the line to about 124 characters: 90 used, a key
        // of 6 and a value of 30 make 126, so a new line starts. Raw lengths with caps are used,
        // so this is an estimate. on_line keeps an entry that is too long by itself from leaving
        // an empty line before it.
        if (on_line > 0 && used + (klen < 41 ? klen : 41) + (vlen < 135 ? vlen : 135) >= 124) {
            M_buf_add_str(buf, "\n ");
            // Points at the indent space, so it counts toward the width of the new line.
            line_start = M_buf_len(buf) - 1;
            on_line    = 0;
        }
        bool shown;
        // Requests show values only for the allowed keys. "u_b64data" would pass through its "u_"
        // prefix and is excluded by name; the length test spares the comparison for other keys.
        if (kind == U_LOG_KVS_REQ)
            shown = is_shown_request_key(M_str_safe(key), klen) && !(klen == 9 && M_str_caseeq(key, "u_b64data"));
        else
            shown = true;
        // Applies to requests and answers alike and can only hide a value, so being on the shown
        // list does not override the mask.
        if (shown && u_mask_value_hidden(key, val))
            shown = false;
        // A card number inside a shown value (u_id, ordernum, a comment, a
        // custom field) is masked as an account.
        m_owned<char> masked;
        // The dictionary is const, so the masking works on a copy, which lives until the end of
        // this pass because val then points into it. vlen is used on unchanged, so the masking
        // must keep the length.
        if (shown && QZ_mask_text_has_pan(M_str_safe(val), vlen)) {
            masked.reset(M_strdup(val));
            QZ_mask_pans(masked.get(), vlen);
            val = masked.get();
        }
        // Mostly nothing needs escaping: then the text goes out as it is,
        // written straight into the dump.
        const uint8_t kclass = byte_classes(M_str_safe(key), klen);
        const bool    vplain = shown && (byte_classes(M_str_safe(val), vlen) & 1) == 0;
        // 32 + 128 + 48 + 16 = 224 bytes. The longest direct entry, with both parts cut and two
        // lengths of 20 digits, takes 217. The put functions check nothing, so a larger cut limit
        // or more punctuation needs more room here.
        size_t        room   = kEntryRoom;
        char         *out    = reinterpret_cast<char *>(M_buf_direct_write_start(buf, &room));
        char         *p      = out;
        const bool    direct = (kclass & 1) == 0 && p != nullptr;
        // Only the key and the memory decide this. If just the value needs work, the key and '='
        // are still written directly and the value is added below.
        if (direct) {
            if (klen > 32)
                p = put_cut(p, key, klen, 32);
            else if (klen > 0 && kclass == 0)
                p = put(p, key, klen);
            else
                p = put_cut(p, M_str_safe(key), klen, 32);
            *p++ = '=';
            if (vplain) {
                p = put_cut(p, M_str_safe(val), vlen, 128);
                p = put(p, ", ");
            }
            // Commits just the bytes written; nothing else may be added to buf between the start
            // and the end of a direct write.
            M_buf_direct_write_end(buf, static_cast<size_t>(p - out));
        } else {
            // Closes the direct write with no bytes before the other helpers append to the same
            // buffer.
            M_buf_direct_write_end(buf, 0);
            add_key(buf, scratch, M_str_safe(key), klen);
            M_buf_add_byte(buf, '=');
        }
        // Reached when the value is not written yet: it is hidden, needs escaping, or the direct
        // path was not taken. A hidden value passes on only its length.
        if (!direct || !vplain) {
            if (shown)
                add_value(buf, scratch, M_str_safe(val), vlen);
            else
                u_mask_add_hidden(buf, vlen);
            M_buf_add_str(buf, ", ");
        }
        on_line++;
    }
    M_hash_dict_enumerate_free(e);
    // Drops the separator after the last entry. An empty dictionary leaves "REQ: " or "RESP: ",
    // which does not end in ", " and so stays whole.
    if (M_buf_len(buf) - start >= 2 && std::memcmp(M_buf_peek(buf) + M_buf_len(buf) - 2, ", ", 2) == 0)
        M_buf_truncate(buf, M_buf_len(buf) - 2);
}

// Holds the read lock for one line. Many threads can log at once, while u_logging_deinit has to
// wait for lines in progress before it takes the log away.
class log_read_guard {
public:
    log_read_guard() : l_(st().rw) { M_thread_rwlock_lock(l_, M_THREAD_RWLOCK_TYPE_READ); }
    ~log_read_guard() { M_thread_rwlock_unlock(l_); }
    log_read_guard(const log_read_guard &)            = delete;
    log_read_guard &operator=(const log_read_guard &) = delete;

private:
    M_thread_rwlock_t *l_;
};

// Cheap test made before any formatting. It takes no lock, so the logger may vanish right after
// it; the write functions therefore check the pointer again under the lock.
bool enabled(uint32_t tags)
{
    const uint32_t level = st().level.load(std::memory_order_relaxed);
    return level != 0 && (level & tags) != 0;
}

// Separate declaration to carry the format attribute; the 0 says that the arguments come as a
// va_list.
void write_line(uint32_t tags, uint64_t log_id, uint32_t id_type, const char *fmt, va_list ap) M_PRINTF(4, 0);

// Passes the id along with the message, so that u_logging_log_add_prefix can put it in front of
// the line.
void write_line(uint32_t tags, uint64_t log_id, uint32_t id_type, const char *fmt, va_list ap)
{
    u_logid_t       id{log_id, id_type};
    log_read_guard  lock;
    if (st().log == nullptr)
        return;
    M_log_vprintf(st().log, tags, &id, fmt, ap);
}

// For finished text: it is not taken as a format, so a '%' in a dictionary value or in the host's
// message is printed as it stands.
void write_fixed(uint32_t tags, uint64_t log_id, uint32_t id_type, const char *text)
{
    u_logid_t      id{log_id, id_type};
    log_read_guard lock;
    if (st().log == nullptr)
        return;
    M_log_write(st().log, tags, &id, text);
}

// "addr:port", "[addr]:port" for IPv6, relayed addresses marked.
char *peer_text(M_io_t *io)
{
    // For a connection relayed through the proxy protocol, the original client's address is
    // reported instead of the proxy's. A colon in the address marks IPv6, which gives for example
    // "[::1]:443 (PROXIED)". The caller frees the result.
    const bool  relayed = M_io_proxy_protocol_relayed(io);
    const char *addr    = relayed ? M_io_proxy_protocol_source_ipaddr(io) : M_io_net_get_ipaddr(io);
    const int   port    = relayed ? M_io_proxy_protocol_source_port(io) : M_io_net_get_port(io);
    const bool  v6      = addr != nullptr && std::strchr(addr, ':') != nullptr;
    M_buf_t    *buf     = M_buf_create();
    if (v6)
        M_buf_add_byte(buf, '[');
    M_buf_add_str(buf, M_str_safe(addr));
    if (v6)
        M_buf_add_byte(buf, ']');
    M_buf_add_byte(buf, ':');
    M_buf_add_int(buf, port);
    if (relayed)
        M_buf_add_str(buf, " (PROXIED)");
    return M_buf_finish_str(buf, nullptr);
}

} // namespace

namespace zorvane::logging {

// Keeps its own copies and frees the earlier ones. Call it before u_logging_init, which writes
// these values to the log as its last step.
void set_startup_info(const char *version, int64_t startup_time, const char *loop_kind)
{
    state &s = st();
    M_thread_mutex_lock(s.info_mutex);
    M_free(s.version);
    M_free(s.loop_kind);
    s.version   = M_strdup(version);
    s.loop_kind = M_strdup(loop_kind);
    s.startup   = startup_time;
    M_thread_mutex_unlock(s.info_mutex);
}

} // namespace zorvane::logging

// The order matters: tag names before the level is parsed, the logger stored before the level
// opens the filter, outputs before the start-up lines. On failure the reason is in err.
bool u_logging_init(M_event_t *event_loop, char *err, size_t err_len)
{
    zorvane::misc::clear_error(err, err_len);
    // Ends a logger that is still running, so the function can be called again to apply changed
    // settings.
    u_logging_deinit();
    state   &s   = st();
    M_log_t *log = M_log_create(M_LOG_LINE_END_NATIVE, true, event_loop);
    if (log == nullptr) {
        set_error(err, err_len, "Failed to initialize logging sub system");
        return false;
    }
    m_owned<char> time_fmt = setting(U_SETTINGS_LOGGING_TIME_PREFIX);
    // The library's own time format stays in place unless the setting was given.
    if (u_settings_has_value(U_SETTINGS_LOGGING_TIME_PREFIX))
        M_log_set_time_format(log, M_str_safe(time_fmt.get()));
    for (const auto &t : kTags)
        M_log_set_tag_name(log, t.tag, t.name);
    M_log_set_prefix(log, u_logging_log_add_prefix, nullptr, nullptr);

    const uint32_t level = parse_level(log);
    // Without an event loop there is no resolver, and the TCP syslog output is handed a null one.
    M_dns_t       *dns   = event_loop != nullptr ? M_dns_create(event_loop) : nullptr;

    M_thread_rwlock_lock(s.rw, M_THREAD_RWLOCK_TYPE_WRITE);
    s.log = log;
    s.dns = dns;
    s.log_any.store(log);
    M_thread_rwlock_unlock(s.rw);
    // Set after the pointer: while the level is 0, enabled() turns every line away.
    s.level.store(level);

    if (!add_outputs(log, dns, level, err, err_len))
        return false;

    // Node, year digit, day of the year and second of the day.
    s.logid_prefix.fetch_or(
        u_logging_make_logid_prefix(static_cast<uint32_t>(setting_uint(U_SETTINGS_NODEID, 0)), M_time()));
    // Comes last because these lines pass through the outputs and the level set up above.
    write_startup_lines();
    return true;
}

// Takes the logger out of the shared state under the write lock and destroys it after releasing
// the lock, so other threads are not blocked during the flush. Returns false if the flush was not
// done in time, and true when there was no logger.
bool u_logging_deinit(void)
{
    state &s = st();
    M_thread_rwlock_lock(s.rw, M_THREAD_RWLOCK_TYPE_WRITE);
    M_log_t *log = s.log;
    M_dns_t *dns = s.dns;
    s.log        = nullptr;
    s.dns        = nullptr;
    s.log_any.store(nullptr);
    s.level.store(0);
    M_thread_rwlock_unlock(s.rw);
    // Waits up to 5000 ms for queued lines. The log goes before the resolver, since its TCP syslog
    // output was given that resolver.
    const bool flushed = log == nullptr || M_log_destroy_blocking(log, 5000);
    if (dns != nullptr)
        M_dns_destroy(dns);
    return flushed;
}

uint32_t u_logging_level(void)
{
    return st().level.load();
}

void u_logging_vlog(uint32_t tags, uint64_t log_id, uint32_t id_type, const char *fmt, va_list ap)
{
    if (!enabled(tags) || M_str_isempty(fmt))
        return;
    write_line(tags, log_id, id_type, fmt, ap);
}

void u_logging_log(uint32_t tags, uint64_t log_id, uint32_t id_type, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    u_logging_vlog(tags, log_id, id_type, fmt, ap);
    va_end(ap);
}

// A type beyond the table gives "-" instead of reading past its end.
const char *u_logging_logid_type_to_str(uint32_t id_type)
{
    return id_type < sizeof(kIdTypes) / sizeof(kIdTypes[0]) ? kIdTypes[id_type] : "-";
}

// Gives " [TRANID 0x...]: " for a transaction and just " [SYS]: " when the id is 0, so an id of 0
// means that there is none.
void u_logging_format_prefix(M_buf_t *msg, uint64_t log_id, uint32_t id_type)
{
    M_buf_add_str(msg, " [");
    M_buf_add_str(msg, u_logging_logid_type_to_str(id_type));
    if (log_id != 0) {
        M_buf_add_str(msg, "ID 0x");
        M_buf_add_uinthex(msg, log_id, true, 0);
    }
    M_buf_add_str(msg, "]: ");
}

void u_logging_log_add_prefix(M_buf_t *msg, uint64_t tag, void *prefix_thunk, void *msg_thunk)
{
    (void)tag;
    (void)prefix_thunk;
    // A line written without an id gets no bracketed part.
    if (msg_thunk == nullptr)
        return;
    const auto *id = static_cast<const u_logid_t *>(msg_thunk);
    u_logging_format_prefix(msg, id->log_id, id->id_type);
}

uint64_t u_logging_logid_prefix(void)
{
    return st().logid_prefix.load();
}

// Packs the node (4 bits), the last digit of the year (4), the day of the year (9) and the second
// of the day (17) from the top down, leaving the low 30 bits for the counter. The largest second,
// 86399, fits below 131072. Node 18 is cut to 2, so nodes that differ by 16 share a prefix.
uint64_t u_logging_make_logid_prefix(uint32_t node_id, M_time_t utc)
{
    M_time_tm_t tm;
    std::memset(&tm, 0, sizeof(tm));
    M_time_togm(utc, &tm);
    const uint64_t node = node_id & 0xFu;
    const uint64_t year = static_cast<uint64_t>(tm.year % 10) & 0xFu;
    const uint64_t yday = static_cast<uint64_t>(tm.yday) & 0x1FFu;
    const uint64_t secs = static_cast<uint64_t>(tm.hour * 3600 + tm.min * 60 + tm.sec) & 0x1FFFFu;
    return (node << 60) | (year << 56) | (yday << 47) | (secs << 30);
}

// The atomic counter gives concurrent callers different ids. It is added, not or-ed, so past 2^30
// ids it carries into the seconds instead of repeating. Before u_logging_init the prefix is 0 and
// the ids are plain small numbers.
uint64_t u_logging_new_logid(void)
{
    return st().logid_prefix.load() + st().logid_counter.fetch_add(1);
}

void u_logging_set_txn_logid_cb(u_logging_txn_logid_cb cb)
{
    st().txn_cb.store(cb);
}

// The filter comes first, so the callback is not asked for an id when the line is dropped. With no
// callback or no transaction the id is 0 and the line carries the type alone.
void u_logging_log_txn(uint32_t tags, const void *txn, const char *fmt, ...)
{
    if (!enabled(tags) || M_str_isempty(fmt))
        return;
    const u_logging_txn_logid_cb cb = st().txn_cb.load();
    const uint64_t               id = (cb != nullptr && txn != nullptr) ? cb(txn) : 0;
    va_list                      ap;
    va_start(ap, fmt);
    write_line(tags, id, U_LOGID_TRAN, fmt, ap);
    va_end(ap);
}

void zorvane_log_external_message(const char *a, const char *b)
{
    if (!enabled(U_LOG_EXTERNAL))
        return;
    // The host's text: a card number in it is masked as an account.
    char *text = nullptr;
    M_asprintf(&text, "%s - %s", M_str_safe(a), M_str_safe(b));
    // Done on the joined text, in place, before anything is written.
    QZ_mask_pans(text, M_str_len(text));
    write_fixed(U_LOG_EXTERNAL, 0, U_LOGID_SYS, text);
    M_free(text);
}

// Formats whatever the level is, with the same hiding and masking as the logged form. The caller
// frees the string.
char *u_logging_kvs_to_str(const M_hash_dict_t *dict, int kind)
{
    M_buf_t *buf = M_buf_create();
    format_kvs(buf, dict, kind);
    return M_buf_finish_str(buf, nullptr);
}

// The filter comes before the formatting, which walks and escapes the whole dictionary.
void u_logging_log_kvs(uint32_t tags, uint64_t log_id, uint32_t id_type, const M_hash_dict_t *dict, int kind)
{
    if (!enabled(tags))
        return;
    quarnix::m_scratch_buf scratch;
    M_buf_t               *buf = scratch.get();
    format_kvs(buf, dict, kind);
    // The scratch buffer is not terminated by itself, and write_fixed expects a C string.
    M_buf_add_byte(buf, '\0');
    write_fixed(tags, log_id, id_type, M_buf_peek(buf));
}

char *u_logging_only_print(const char *text)
{
    M_buf_t *buf = M_buf_create();
    add_only_print(buf, M_str_safe(text), std::strlen(M_str_safe(text)));
    char *out = M_buf_finish_str(buf, nullptr);
    // An empty text may finish as NULL; callers get an empty string to free instead.
    return out != nullptr ? out : M_strdup("");
}

void u_logging_io_trace_init(uint32_t tag, uint64_t log_id, uint32_t id_type, M_io_trace_type_t type,
                             const unsigned char *data, size_t len)
{
    const uint32_t level = st().level.load();
    // Events carry no traffic, so only reads, writes and unknown types go on.
    if (level == 0 || type == M_IO_TRACE_TYPE_EVENT)
        return;
    // An early exit for the two traffic tags; other tags are filtered by u_logging_log.
    if ((tag == U_LOG_PEL_IO || tag == U_LOG_TRAN_IO) && (level & tag) == 0)
        return;
    const char *heading = type == M_IO_TRACE_TYPE_READ ? "READ" : type == M_IO_TRACE_TYPE_WRITE ? "WRITE" : "UNKNOWN";
    // Payment-server and request traffic carries credentials and card data
    // in every message: the trace gives its size only (the messages
    // themselves are logged as masked request and answer lines).
    if (data == nullptr || len == 0)
        u_logging_log(tag, log_id, id_type, "%s\n\t<No Data>", heading);
    else
        u_logging_log(tag, log_id, id_type, "%s: %zu bytes", heading, len);
}

void u_logging_io_trace_pellorn(void *conn, M_io_trace_type_t type, M_event_type_t event,
                                const unsigned char *data, size_t len)
{
    (void)event;
    // The pointer's value serves as the id, so the lines of one connection can be matched; it is
    // not followed.
    u_logging_io_trace_init(U_LOG_PEL_IO, reinterpret_cast<uintptr_t>(conn), U_LOGID_M_CONN, type, data, len);
}

void u_logging_io_trace_tran(void *conn, M_io_trace_type_t type, M_event_type_t event, const unsigned char *data,
                             size_t len)
{
    (void)event;
    u_logging_io_trace_init(U_LOG_TRAN_IO, reinterpret_cast<uintptr_t>(conn), U_LOGID_CONN, type, data, len);
}

// Reads the atomic pointer and takes no lock, so it cannot get stuck behind a thread that holds
// the lock.
void u_logging_log_emergency(const char *message)
{
    M_log_t *log = st().log_any.load();
    if (log != nullptr && !M_str_isempty(message))
        M_log_emergency(log, message);
}

void u_logging_log_whitelisted(M_io_t *io, uint32_t id_type, const char *reason)
{
    // Checked here as well, so that the peer text is not built for a line that would be dropped.
    if (!enabled(U_LOG_WARN))
        return;
    m_owned<char> peer(peer_text(io));
    u_logging_log(U_LOG_WARN, reinterpret_cast<uintptr_t>(io), id_type,
                  "(ALERT) %s is allow listed: Ignoring violation - %s", peer.get(), M_str_safe(reason));
}

void u_logging_log_blacklist_banned(M_io_t *io, uint32_t id_type, int64_t expires)
{
    // A refused connection is logged under the connection tag, not as a warning, unlike the ban
    // itself in u_logging_log_blacklist_disconnect.
    if (!enabled(U_LOG_CONN))
        return;
    m_owned<char> peer(peer_text(io));
    u_logging_log(U_LOG_CONN, reinterpret_cast<uintptr_t>(io), id_type,
                  "(ABORT) %s is banned (expires %lld): Refusing connection", peer.get(),
                  static_cast<long long>(expires));
}

void u_logging_log_blacklist_disconnect(M_io_t *io, uint32_t id_type, int64_t expires, const char *reason)
{
    if (!enabled(U_LOG_WARN))
        return;
    m_owned<char> peer(peer_text(io));
    u_logging_log(U_LOG_WARN, reinterpret_cast<uintptr_t>(io), id_type,
                  "(ABORT) Disconnecting %s adding to ban list (expires %lld): %s", peer.get(),
                  static_cast<long long>(expires), M_str_safe(reason));
}

/* ---- device-server hooks ---------------------------------------------------------- */

void u_log_ipserver_listen(M_io_t *listener, const char *message)
{
    // As in the hooks below, the message is passed through "%s", so a '%' in it is not taken as a
    // format, and the object's address is the id.
    u_logging_log(U_LOG_CONN, reinterpret_cast<uintptr_t>(listener), U_LOGID_DS_CONN, "%s", M_str_safe(message));
}

void u_log_ipserver_listen_stop(M_io_t *listener, const char *message)
{
    u_logging_log(U_LOG_CONN, reinterpret_cast<uintptr_t>(listener), U_LOGID_DS_CONN, "%s", M_str_safe(message));
}

void u_log_ipserver_connected(QX_ipclient_t *client, const char *message)
{
    u_logging_log(U_LOG_CONN, reinterpret_cast<uintptr_t>(client), U_LOGID_D_CONN, "%s", M_str_safe(message));
}

// The connection history is kept by the system-information reports, which
// are not part of this build yet: only the line is written.
void u_log_ipserver_disconnected(QX_ipclient_t *client, const char *, uint16_t, int32_t, const char *,
                                 const char *message)
{
    u_logging_log(U_LOG_CONN, reinterpret_cast<uintptr_t>(client), U_LOGID_D_CONN, "%s", M_str_safe(message));
}

void u_log_ipserver_conn_failure(void *thunk, const char *, uint16_t, const char *, const char *message)
{
    // There may be no client object after a failed connect, so the caller's thunk supplies the id;
    // a null one leaves the id out.
    u_logging_log(U_LOG_ERROR, reinterpret_cast<uintptr_t>(thunk), U_LOGID_D_CONN, "%s", M_str_safe(message));
}

void u_log_ipserver_error_cb(M_io_t *io, const char *message)
{
    u_logging_log(U_LOG_ERROR, reinterpret_cast<uintptr_t>(io), U_LOGID_D_CONN, "%s", M_str_safe(message));
}

void u_log_ipserver_warn_cb(QX_ipclient_t *client, const char *message)
{
    u_logging_log(U_LOG_WARN, reinterpret_cast<uintptr_t>(client), U_LOGID_D_CONN, "%s", M_str_safe(message));
}

void u_log_ipserver_info_cb(QX_ipclient_t *client, const char *message)
{
    u_logging_log(U_LOG_INFO, reinterpret_cast<uintptr_t>(client), U_LOGID_D_CONN, "%s", M_str_safe(message));
}

void u_log_ipserver_debug_cb(const char *message)
{
    // No connection is given here, so the line goes under the system type without an id.
    u_logging_log(U_LOG_DEBUG, 0, U_LOGID_SYS, "%s", M_str_safe(message));
}
