// The library's periodic work on the event loop (reaping abandoned
// two-phase transactions, deny-list and database housekeeping, the
// statistics line, the stored-transaction upload), the upload scheduling
// the flows call, and the start of the device servers for devices that
// connect in over TCP or TLS, with their per-port keys and certificates and
// the standalone start of devices on standalone ports.
#include "u_comm_timers_int.hpp"

#include "u_bl_int.hpp"
#include "u_flows.hpp"
#include "u_records_int.hpp"
#include "u_txn_int.hpp"

#include <zorvane/qx_ipserver.h>
#include <zorvane/rg_rest.h>
#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

namespace {

constexpr int32_t K_STANDIN_ENABLED        = 70;
constexpr int32_t K_STANDIN_UPLOAD_INTERVAL = 79;
constexpr int32_t K_ZORVANE_SSL_CIPHERS    = 18;
constexpr int32_t K_DS_IPSERVER            = 32;
constexpr int32_t K_DS_IPSERVER_STANDALONE = 33;
constexpr int32_t K_DS_SSLSERVER           = 34;
constexpr int32_t K_DS_SSLSERVER_STANDALONE = 35;
constexpr int32_t K_DS_SSL_CERT            = 36;
constexpr int32_t K_DS_SSL_KEY             = 37;
constexpr int32_t K_DS_SSL_CADIR           = 38;
constexpr int32_t K_DS_SSL_CIPHERS         = 40;

// Two minutes: the longest interval used once a queued sale has asked for uploads.
constexpr uint64_t k_queued_upload_ms = 120000;

constexpr const char *k_default_ciphers =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:AES128-SHA";

struct periodic {
    uint64_t           interval_ms;
    M_event_callback_t cb;
};

M_event_t        *g_timer_loop      = nullptr;
M_event_timer_t  *g_periodic[4]     = {};
M_event_timer_t  *g_stored_timer    = nullptr; // under timers_mutex()
// Remembers that the interval has already been shortened, so later queued sales do not restart the
// timer. comm_deinit clears it.
bool              g_txnqueue_in_use = false;   // under timers_mutex()
int64_t           g_start_ts        = 0;
M_hash_u64u64_t  *g_standalone_ports = nullptr; // under timers_mutex()

// Guards the upload timer, the once-per-process shortening and the
// standalone ports. Taken alone, never with comm_mutex or trans_mutex.
M_thread_mutex_t *timers_mutex()
{
    static M_thread_mutex_t *m = M_thread_mutex_create(0);
    return m;
}

void bl_reap_runner(M_event_t *, M_event_type_t type, M_io_t *, void *)
{
    if (type == M_EVENT_TYPE_OTHER)
        u_bl_reap();
}

void db_cleanup_runner(M_event_t *, M_event_type_t type, M_io_t *, void *)
{
    if (type == M_EVENT_TYPE_OTHER)
        db_cleanup();
}

void db_stall_check_runner(M_event_t *, M_event_type_t type, M_io_t *, void *)
{
    if (type == M_EVENT_TYPE_OTHER)
        db_stall_check();
}

// The wall clock can be set back while the library runs, which would make the difference negative;
// it is then shown as 0 and not as a huge unsigned number.
void stats_tracker(M_event_t *, M_event_type_t type, M_io_t *, void *)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    int64_t up = M_time() - g_start_ts;
    if (up < 0)
        up = 0;
    u_logging_log(U_LOG_INFO, 0, U_LOGID_NONE, "Stats: Uptime %zu (s) - Total trans %zu - Total financial trans %zu",
                  static_cast<size_t>(up), static_cast<size_t>(u_stats_total_trans()),
                  static_cast<size_t>(u_stats_total_financial_trans()));
}

// Strict unsigned decimal: digits only, no sign or space, within max.
bool parse_udec(const char *s, uint64_t max, uint64_t *out)
{
    if (M_str_isempty(s))
        return false;
    uint64_t v = 0;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

// Exactly one letter, as in the "C" left when "C:\key.pem" is split at its colon. A port is made
// of digits, so it can never be taken for a drive.
bool is_drive_letter(const char *s)
{
    return s != nullptr && M_chr_isalpha(s[0]) && s[1] == '\0';
}

// Treats an empty setting like one that is not set, so callers test for null only. The caller
// frees the value.
char *setting(int32_t id)
{
    char *v = u_settings_get_value(id);
    if (v != nullptr && *v == '\0') {
        M_free(v);
        v = nullptr;
    }
    return v;
}

// Creates the table with the first port. The value 1 has no meaning; u_is_standalone_port asks
// only whether the key is there.
void standalone_port_add(uint64_t port)
{
    M_thread_mutex_lock(timers_mutex());
    if (g_standalone_ports == nullptr)
        g_standalone_ports = M_hash_u64u64_create(8, 75, 0);
    M_hash_u64u64_insert(g_standalone_ports, port, 1);
    M_thread_mutex_unlock(timers_mutex());
}

// What all TLS servers of one setting share, gathered once and lent to start_one for each entry.
// The destructor frees it on every way out, including a tls_gather that failed halfway.
struct tls_conf {
    char            *cadir        = nullptr;
    char            *ciphers      = nullptr;
    int              protocols    = 0;
    M_hash_u64str_t *keys         = nullptr;
    M_hash_u64str_t *certs        = nullptr;
    char            *default_key  = nullptr;
    char            *default_cert = nullptr;

    ~tls_conf()
    {
        M_free(cadir);
        M_free(ciphers);
        M_hash_u64str_destroy(keys);
        M_hash_u64str_destroy(certs);
        M_free(default_key);
        M_free(default_cert);
    }
};

// Fills the TLS settings and checks them as a whole before any server is started. On false the
// reason is in error, and what was gathered so far stays in c for its destructor.
bool tls_gather(tls_conf *c, char *error, size_t error_len)
{
    c->cadir   = setting(K_DS_SSL_CADIR);
    c->ciphers = setting(K_DS_SSL_CIPHERS);
    // The device server's own cipher list comes first, then the general one, then the built-in
    // default, so ciphers is always set when this function succeeds.
    if (c->ciphers == nullptr)
        c->ciphers = setting(K_ZORVANE_SSL_CIPHERS);
    if (c->ciphers == nullptr)
        c->ciphers = M_strdup(k_default_ciphers);
    char perr[256] = "";
    c->protocols   = u_get_ssl_protocols(U_SETTINGS_DEVICE_SERVER_SSL_PROTOCOLS, perr, sizeof(perr));
    // The message buffer is the sign of failure here, which is why it starts out empty.
    if (perr[0] != '\0') {
        M_snprintf(error, error_len, "Failed to start TLS Device Server: %s", perr);
        return false;
    }
    char *key  = setting(K_DS_SSL_KEY);
    char *cert = setting(K_DS_SSL_CERT);
    if (key == nullptr || cert == nullptr) {
        M_free(key);
        M_free(cert);
        M_snprintf(error, error_len, "Failed to start TLS Device Server: key or cert not configured");
        return false;
    }
    c->keys  = M_hash_u64str_create(8, 75, 0);
    c->certs = M_hash_u64str_create(8, 75, 0);
    bool ok  = u_deviceserver_split_key_or_cert(key, c->keys, &c->default_key, "key", error, error_len) &&
              u_deviceserver_split_key_or_cert(cert, c->certs, &c->default_cert, "cert", error, error_len);
    M_free(key);
    M_free(cert);
    if (!ok)
        return false;
    // Equal counts together with the loop below prove that both maps hold the same ports. The loop
    // alone would miss a port that has only a certificate: keys for 8443 and certificates for 8443
    // and 9443 would pass it, but fail here with 1 against 2.
    if (M_hash_u64str_num_keys(c->keys) != M_hash_u64str_num_keys(c->certs)) {
        M_snprintf(error, error_len, "Failed to start TLS Device Server: key or cert port specific config count mismatch");
        return false;
    }
    M_hash_u64str_enum_t *en = nullptr;
    uint64_t              port;
    const char           *path;
    bool                  all = true;
    M_hash_u64str_enumerate(c->keys, &en);
    while (M_hash_u64str_enumerate_next(c->keys, en, &port, &path)) {
        if (M_hash_u64str_get_direct(c->certs, port) == nullptr)
            all = false;
    }
    M_hash_u64str_enumerate_free(en);
    if (!all) {
        M_snprintf(error, error_len, "Failed to start TLS Device Server: key and cert ports both not present");
        return false;
    }
    // Both or neither: with one default alone, a port without its own entries would find a key but
    // no certificate, or the reverse.
    if ((c->default_key == nullptr) != (c->default_cert == nullptr)) {
        M_snprintf(error, error_len, "Failed to start TLS Device Server: default key and port must be configured together");
        return false;
    }
    return true;
}

// Starts the server for one "type:port" entry, with TLS when tls is given. Spaces around both
// parts are allowed. The type is looked up before the parts are freed, and only numbers are kept
// from them.
bool start_one(int32_t key, const char *entry, const tls_conf *tls, char *error, size_t error_len)
{
    size_t n     = 0;
    char **parts = M_str_explode_str(':', entry, &n);
    bool   ok    = n == 2;
    int    type  = 0;
    uint64_t port = 0;
    if (ok) {
        M_str_trim(parts[0]);
        M_str_trim(parts[1]);
        type = QX_dev_type_from_string(parts[0]);
        // A port that is no number would listen wherever the system chooses.
        ok = parse_udec(parts[1], 65535, &port);
    }
    M_str_explode_free(parts, n);
    if (!ok) {
        M_snprintf(error, error_len, "Failed to start Device Server: server config invalid");
        return false;
    }
    // Recorded before the server listens, so a device that connects at once already finds its port
    // marked as standalone.
    if (key == K_DS_IPSERVER_STANDALONE || key == K_DS_SSLSERVER_STANDALONE)
        standalone_port_add(port);

    char err[256] = "";
    if (tls != nullptr) {
        // A key or certificate set for this port wins over the default. The strings still belong
        // to tls, which outlives this call.
        const char *k = M_hash_u64str_get_direct(tls->keys, port);
        if (k == nullptr)
            k = tls->default_key;
        if (k == nullptr) {
            M_snprintf(error, error_len,
                       "Failed to start TLS Device Server: port %llu does not have a key configured and no default key",
                       static_cast<unsigned long long>(port));
            return false;
        }
        const char *c = M_hash_u64str_get_direct(tls->certs, port);
        if (c == nullptr)
            c = tls->default_cert;
        if (c == nullptr) {
            M_snprintf(error, error_len,
                       "Failed to start TLS Device Server: port %llu does not have a cert configured and no default key",
                       static_cast<unsigned long long>(port));
            return false;
        }
        if (!QX_ipserver_tls_start(type, static_cast<uint16_t>(port), 1, k, c, tls->cadir, tls->protocols,
                                   tls->ciphers, err, sizeof(err))) {
            M_snprintf(error, error_len, "Failed to start TLS Device Server: %s", err);
            return false;
        }
        return true;
    }
    if (!QX_ipserver_start(type, static_cast<uint16_t>(port), 1, err, sizeof(err))) {
        M_snprintf(error, error_len, "Failed to start IP Device Server: %s", err);
        return false;
    }
    return true;
}

} // namespace

/* ---- start-up -------------------------------------------------------------------- */

bool comm_init(M_event_t *loop)
{
    g_start_ts   = M_time();
    g_timer_loop = loop;
    u_records_init();
    u_start_standin_timer(loop);
    if (loop != nullptr) {
        // The two-phase reap tick belongs to the transaction registry.
        u_txn_reap_timer_start(loop);
        // In milliseconds: one hour, one day, one minute and ten minutes. The number of entries
        // has to match both g_periodic and the loop below.
        const periodic timers[] = {{3600000, bl_reap_runner},
                                   {86400000, db_cleanup_runner},
                                   {60000, db_stall_check_runner},
                                   {600000, stats_tracker}};
        for (size_t i = 0; i < 4; i++) {
            if (g_periodic[i] != nullptr)
                continue;
            g_periodic[i] = M_event_timer_add(loop, timers[i].cb, nullptr);
            M_event_timer_start(g_periodic[i], timers[i].interval_ms);
        }
    }
    (void)u_comm_mutex();
    rg_rest_init();
    return true;
}

// Removes the timers and clears each pointer, so that a later comm_init finds empty slots and
// builds everything anew. The standalone ports and the mark for the shortened interval go as well.
void comm_deinit()
{
    for (auto &t : g_periodic) {
        if (t != nullptr)
            M_event_timer_remove(t);
        t = nullptr;
    }
    M_thread_mutex_lock(timers_mutex());
    if (g_stored_timer != nullptr)
        M_event_timer_remove(g_stored_timer);
    g_stored_timer    = nullptr;
    g_txnqueue_in_use = false;
    M_hash_u64u64_destroy(g_standalone_ports);
    g_standalone_ports = nullptr;
    M_thread_mutex_unlock(timers_mutex());
    g_timer_loop = nullptr;
    rg_rest_deinit();
    u_records_deinit();
}

/* ---- upload scheduling ------------------------------------------------------------ */

uint64_t u_standin_upload_interval_ms()
{
    char    *v       = u_settings_get_value(K_STANDIN_UPLOAD_INTERVAL);
    uint64_t minutes = 0;
    if (!parse_udec(v, UINT64_MAX / 60000, &minutes))
        minutes = 0;
    M_free(v);
    return minutes == 0 ? 900000 : minutes * 60000;
}

// Starts the regular upload if the setting is on and no upload timer exists. A running timer is
// left alone, so an interval that a queued sale has shortened is not lengthened again.
void u_start_standin_timer(M_event_t *loop)
{
    char *v  = u_settings_get_value(K_STANDIN_ENABLED);
    bool  on = M_str_istrue(v);
    M_free(v);
    if (!on || loop == nullptr)
        return;
    M_thread_mutex_lock(timers_mutex());
    bool exists = g_stored_timer != nullptr;
    // Released before the call below, which takes the same mutex itself.
    M_thread_mutex_unlock(timers_mutex());
    if (!exists)
        u_start_stored_upload_timer(loop, u_standin_upload_interval_ms());
}

// Queues one upload at once and then repeats it at the interval, so the first run does not wait a
// full period. An existing timer is reset to the new interval, so there is never a second one.
void u_start_stored_upload_timer(M_event_t *loop, uint64_t interval_ms)
{
    if (loop == nullptr)
        return;
    M_event_queue_task(loop, sm_store_tran_upload_starter, nullptr);
    M_thread_mutex_lock(timers_mutex());
    if (g_stored_timer != nullptr) {
        M_event_timer_reset(g_stored_timer, interval_ms);
    } else {
        g_stored_timer = M_event_timer_add(loop, sm_store_tran_upload_starter, nullptr);
        M_event_timer_start(g_stored_timer, interval_ms);
    }
    M_thread_mutex_unlock(timers_mutex());
}

// Every call queues an upload at once, but only the first also sets the repeating timer. Falls
// back to the core loop when comm_init has not set one.
void u_start_queued_upload_timer()
{
    M_event_t *loop = g_timer_loop != nullptr ? g_timer_loop : u_core_loop();
    if (loop == nullptr)
        return;
    // The sale's request asked for this run: a host that waits for the
    // upload it started waits for this one.
    M_event_queue_task(loop, sm_store_tran_upload_starter, u_store_tran_upload_asked());
    M_thread_mutex_lock(timers_mutex());
    // Read and set under one lock, so of several sales that arrive together just one goes on to
    // change the timer.
    const bool first  = !g_txnqueue_in_use;
    g_txnqueue_in_use = true;
    M_thread_mutex_unlock(timers_mutex());
    if (!first)
        return;
    uint64_t interval = u_standin_upload_interval_ms();
    // Only ever shortens: the default of 900000 becomes 120000, while a configured minute stays at
    // 60000.
    if (interval > k_queued_upload_ms)
        interval = k_queued_upload_ms;
    u_start_stored_upload_timer(loop, interval);
}

// Returns 0 when no upload timer exists.
uint64_t u_stored_upload_timer_interval_ms()
{
    M_thread_mutex_lock(timers_mutex());
    uint64_t ms = g_stored_timer != nullptr ? M_event_timer_get_interval_ms(g_stored_timer) : 0;
    M_thread_mutex_unlock(timers_mutex());
    return ms;
}

/* ---- device servers ------------------------------------------------------------------ */

bool u_deviceserver_split_key_or_cert(const char *value, M_hash_u64str_t *map, char **out_default, const char *word,
                                      char *error, size_t error_len)
{
    size_t n       = 0;
    char **entries = M_str_isempty(value) ? nullptr : M_str_explode_str(';', value, &n);
    size_t used    = 0;
    bool   ok      = true;
    for (size_t i = 0; ok && i < n; i++) {
        char *entry = entries[i];
        M_str_trim(entry);
        // Empty entries, such as the one after a final ';', are skipped and not counted. A value
        // made of nothing else fails at the end, because used is still 0.
        if (*entry == '\0')
            continue;
        used++;
        size_t np    = 0;
        char **parts = M_str_explode_str(':', entry, &np);
        // No port was given: "/etc/k.pem" is one part, and "C:\k.pem" is two with a drive letter
        // in front. The whole entry becomes the default, and a second default is an error.
        if (np == 1 || (np == 2 && is_drive_letter(parts[0]))) {
            if (*out_default != nullptr) {
                M_snprintf(error, error_len, "Failed to start TLS Device Server: more than one default %s found", word);
                ok = false;
            } else {
                *out_default = M_strdup(entry);
            }
        } else if (np == 2 || np == 3) {
            uint64_t port = 0;
            // Three parts are valid only as port, drive and path: "8443:C:\k.pem" splits into
            // "8443", "C" and "\k.pem". Without a drive letter in the middle the path would
            // contain a colon of its own, which is refused.
            if (np == 3 && !is_drive_letter(parts[1])) {
                M_snprintf(error, error_len, "Failed to start TLS Device Server: too many %s parts found", word);
                ok = false;
            } else if (!parse_udec(parts[0], 65535, &port) || port == 0) {
                M_snprintf(error, error_len, "Failed to start TLS Device Server: %s port parse failed: port = '%s'",
                           word, parts[0]);
                ok = false;
            } else if (np == 2 && *parts[1] == '\0') {
                M_snprintf(error, error_len, "Failed to start TLS Device Server: %s port path empty", word);
                ok = false;
            } else if (np == 2) {
                M_hash_u64str_insert(map, port, parts[1]);
            } else {
                char path[1024];
                // Puts back the colon that the split took out, so "C" and "\k.pem" become
                // "C:\k.pem" again.
                M_snprintf(path, sizeof(path), "%s:%s", parts[1], parts[2]);
                M_hash_u64str_insert(map, port, path);
            }
        } else {
            M_snprintf(error, error_len, "Failed to start TLS Device Server: too many %s parts found", word);
            ok = false;
        }
        M_str_explode_free(parts, np);
    }
    M_str_explode_free(entries, n);
    if (ok && used == 0) {
        M_snprintf(error, error_len, "Failed to start TLS Device Server: %s parse failed", word);
        ok = false;
    }
    return ok;
}

// Starts the servers listed in one setting. Keys that are not device server settings, and settings
// without a value, count as success, so a caller may pass any key. Entries are started in order
// until one fails, with the reason in error.
bool u_deviceserver_start_int(int32_t key, char *error, size_t error_len)
{
    if (key != K_DS_IPSERVER && key != K_DS_IPSERVER_STANDALONE && key != K_DS_SSLSERVER &&
        key != K_DS_SSLSERVER_STANDALONE)
        return true;
    char *value = setting(key);
    if (value == nullptr)
        return true;
    const bool tls = key == K_DS_SSLSERVER || key == K_DS_SSLSERVER_STANDALONE;
    tls_conf   conf;
    // Read once for the whole list and before the first server starts, so a bad key or certificate
    // setting stops all of its TLS servers.
    if (tls && !tls_gather(&conf, error, error_len)) {
        M_free(value);
        return false;
    }
    size_t n       = 0;
    char **entries = M_str_explode_str(';', value, &n);
    bool   ok      = true;
    for (size_t i = 0; ok && i < n; i++)
        ok = start_one(key, entries[i], tls ? &conf : nullptr, error, error_len);
    M_str_explode_free(entries, n);
    M_free(value);
    return ok;
}

void u_deviceserver_clear_standalone_ports()
{
    M_thread_mutex_lock(timers_mutex());
    M_hash_u64u64_destroy(g_standalone_ports);
    g_standalone_ports = nullptr;
    M_thread_mutex_unlock(timers_mutex());
}

// Passes null for the value, as only the presence of the port matters. No table at all means that
// no standalone port was configured or that the ports have been cleared.
bool u_is_standalone_port(uint16_t port)
{
    M_thread_mutex_lock(timers_mutex());
    bool r = g_standalone_ports != nullptr && M_hash_u64u64_get(g_standalone_ports, port, nullptr);
    M_thread_mutex_unlock(timers_mutex());
    return r;
}

// Starts a standalone transaction for a device that came in on a standalone port, as if a request
// had asked for it. No thread waits for an answer, so this returns once the transaction is queued.
// Other ports are ignored.
void u_deviceserver_start_standalone(uint16_t port, int32_t device_type, const char *device_name)
{
    if (!u_is_standalone_port(port))
        return;
    M_event_t *loop = u_core_loop();
    if (loop == nullptr)
        return;
    // Made like the state in run_trans, but func_caller is not set on the transaction, so
    // detach_caller frees this state on the loop.
    u_comm_state_t *state = comm_state_create();
    state->kind           = U_COMM_FUNC;
    state->mutex          = M_thread_mutex_create(0);
    state->cond           = M_thread_cond_create(0);

    // Holds 64 characters and the terminator; a longer name is cut. With the 9 characters of
    // "IPCLIENT:" the device string needs at most 74 bytes, so it fits into 80.
    char name[65];
    M_str_cpy(name, sizeof(name), device_name != nullptr ? device_name : "");
    char device[80];
    M_snprintf(device, sizeof(device), "IPCLIENT:%s", name);
    M_hash_dict_t *req  = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    const char    *type = QX_dev_type_to_str(device_type);
    M_hash_dict_insert(req, "u_action", "standalone");
    M_hash_dict_insert(req, "u_devicetype", type != nullptr ? type : "");
    M_hash_dict_insert(req, "u_device", device);
    u_txn_st *txn = u_txn_create(loop, req, state);
    M_hash_dict_destroy(req);
    u_logging_log(U_LOG_TRAN_LIFE, txn->logid, U_LOGID_TRAN, "%s CREATED internal stand alone transaction",
                  "u_deviceserver_start_standalone");
    // Held while the transaction is put together, and the runner takes the same lock first, so it
    // cannot see a half-filled one. After the unlock the transaction belongs to the loop and must
    // not be used here.
    M_thread_mutex_lock(txn->lock);
    // Keeps comm_write_io_result from writing an answer, as there is nobody to read it.
    txn->internal = 1;
    txn->sm       = comm_process_action(txn);
    txn->runner   = sm_trans_runner;
    comm_enable_trace(txn);
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

// The device is entered in the history whatever its port, and before the transaction that may use
// it is queued.
void u_deviceserver_device_opened(QX_ipclient_t *, const char *address, uint16_t port, int32_t device_type,
                                  const char *device_name)
{
    u_add_ipdevice_history(address, port, device_type, device_name, 1);
    u_deviceserver_start_standalone(port, device_type, device_name);
}

// Takes the same way as a newly opened device, so a heartbeat on a port that is not standalone
// does nothing. The result is true in either case and does not tell whether a transaction was
// started.
bool u_deviceserver_device_heartbeat(uint16_t port, int32_t device_type, const char *device_name)
{
    u_deviceserver_start_standalone(port, device_type, device_name);
    return true;
}
