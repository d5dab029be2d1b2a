// The application's side of the payment-server link: the server's id in the
// database, the TLS settings and set-up of the live and upload connections,
// their tear-down, and the helpers that classify actions and server answers.
#include "src/comm_pellorn_int.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/tls/m_tls_ctx.h>

#include "src/misc/u_common_int.hpp"

#include <atomic>
#include <mutex>

// The live link. Teardown destroys this pointer and clears it while holding pellorn_conn_mutex();
// the stored link below has a mutex of its own.
QW_conn_t         *pellorn_conn         = nullptr;
QW_conn_t         *pellorn_stored_conn  = nullptr;
// Zero means that no id is known yet, and comm_pellorn_init refuses to finish while it stays zero.
int32_t            db_pellornid         = 0;
QZ_binranges      *global_binrange      = nullptr;
// Null until comm_pellorn_init makes it and again after comm_pellorn_deinit, so code that can run
// outside that span has to test it first.
M_thread_rwlock_t *global_binrange_lock = nullptr;

namespace {

using zorvane::misc::set_error;

// Result numbers used here (names from u_errcode_from_enum).
constexpr int RES_SUCCESS            = 1;
constexpr int RES_PELLORN_ERROR      = 10;
constexpr int RES_PELLORN_AUTH_ERROR = 11;
constexpr int RES_PELLORN_PROC_ERROR = 12;
constexpr int RES_DATA_MISMATCH      = 13;
constexpr int RES_PELLORN_CONNFAIL   = 14;
constexpr int RES_DBFAILURE          = 33;

constexpr M_state_machine_status_t SM_NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr M_state_machine_status_t SM_ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

// Settings ids of the link.
constexpr int32_t SET_HOST          = 1;
constexpr int32_t SET_PORT          = 2;
constexpr int32_t SET_AUTH_CERT     = 3;
constexpr int32_t SET_AUTH_KEY      = 4;
constexpr int32_t SET_CERT_VALIDATE = 6;
constexpr int32_t SET_PERSIST_CONN  = 7;
constexpr int32_t SET_STANDIN       = 70;

// The leading "~" is not a usable path by itself; comm_pellorn_init expands it before the
// directory is stored.
constexpr const char *k_caroots = "~/Library/Application Support/Zorvane/caroots";

// Runs from 0 (no verification) to 3 (full). It starts at the strictest level and is refreshed at
// init and again at each connection set-up.
std::atomic<int>      g_validate{3};
std::atomic<int32_t (*)(M_sql_connpool_t *)> g_id_source{M_sql_gen_32bit_timerand_id};
// Atomic because conn_iocreate_cb stores these pointers and pellorn_conn_io loads them, neither
// taking a connection mutex.
std::atomic<M_io_t *> g_conn_io{nullptr};
std::atomic<M_io_t *> g_stored_io{nullptr};
// Guards g_cadir, whose string is freed and replaced by pellorn_cert_cadir_set.
std::mutex            g_cadir_lock;
char                 *g_cadir      = nullptr;

// Flags handed to the client as the I/O-creation thunk.
int k_live_flag   = 0;
// Static storage keeps both addresses valid for as long as a connection can call back with them; a
// pointer to a local in the set-up function would dangle.
int k_stored_flag = 1;

// A copy of a setting freed on scope exit; "" when absent.
struct setting {
    // Owned by this object and null when the setting is absent. Use str() where a null must not
    // get through, such as in SQL binds and "%s" arguments.
    char *v;
    explicit setting(int32_t id) : v(u_settings_get_value(id)) {}
    ~setting() { M_free(v); }
    // A copied object would free the same string a second time.
    setting(const setting &)            = delete;
    setting &operator=(const setting &) = delete;
    const char *str() const { return v != nullptr ? v : ""; }
    bool        empty() const { return v == nullptr || *v == '\0'; }
};

bool setting_true(int32_t id)
{
    setting s(id);
    return M_str_istrue(s.v);
}

const char *level_name(int level)
{
    switch (level) {
        case 0:
            return "none";
        case 1:
            return "validate";
        case 2:
            return "fuzzy";
        default:
            return "full";
    }
}

// Copy of the CA directory (free with M_free), NULL for none.
char *cadir_copy()
{
    // The copy is made under the lock, so a concurrent pellorn_cert_cadir_set cannot free the
    // string while it is being duplicated or used by the caller.
    std::lock_guard<std::mutex> guard(g_cadir_lock);
    return g_cadir != nullptr ? M_strdup(g_cadir) : nullptr;
}

bool has_pem_files(const char *dir)
{
    // Subdirectories are searched too, so one certificate file anywhere below the directory is
    // enough for a true result.
    M_list_str_t *files = M_fs_dir_walk_strs(
        dir, "*.pem", M_FS_DIR_WALK_FILTER_FILE | M_FS_DIR_WALK_FILTER_RECURSE | M_FS_DIR_WALK_FILTER_CASECMP);
    const bool any = M_list_str_len(files) > 0;
    M_list_str_destroy(files);
    return any;
}

// The result belongs to the response dictionary and must not be freed. It is null when the server
// sent no key/value answer, so callers must cope with null.
const char *answer(const u_txn_st *txn, const char *key)
{
    return txn->server_response != nullptr ? M_hash_dict_get_direct(txn->server_response, key) : nullptr;
}

} // namespace

namespace zorvane::comm {

int pellorn_cert_validate() { return g_validate.load(); }

const char *pellorn_cert_cadir()
{
    std::lock_guard<std::mutex> guard(g_cadir_lock);
    return g_cadir;
}

void pellorn_cert_cadir_set(const char *dir)
{
    std::lock_guard<std::mutex> guard(g_cadir_lock);
    M_free(g_cadir);
    g_cadir = dir != nullptr ? M_strdup(dir) : nullptr;
}

void pellorn_id_source_set(int32_t (*source)(M_sql_connpool_t *pool))
{
    // Passing null puts the default generator back, so the stored function pointer can be called
    // without a test.
    g_id_source.store(source != nullptr ? source : M_sql_gen_32bit_timerand_id);
}

M_io_t *pellorn_conn_io(bool stored) { return stored ? g_stored_io.load() : g_conn_io.load(); }

} // namespace zorvane::comm

// Maps the setting to the level handed to the TLS context. Text that matches none of the known
// words, a misspelling for instance, gives 3, so a typing error tightens verification instead of
// switching it off.
int read_cert_verification_level()
{
    setting s(SET_CERT_VALIDATE);
    if (M_str_caseeq(s.v, "validate") || M_str_caseeq(s.v, "cert"))
        return 1;
    if (M_str_caseeq(s.v, "fuzzy"))
        return 2;
    if (M_str_caseeq(s.v, "none"))
        return 0;
    return 3;
}

// Prepares what the connections need but opens none: the verification level, the CA directory, the
// server id and the locks. Only a missing server id makes it fail.
bool comm_pellorn_init(char *err, size_t err_len)
{
    const int level = read_cert_verification_level();
    g_validate.store(level);

    char *dir = nullptr;
    // A path that cannot be resolved is not fatal: the directory is stored as null and connection
    // set-up then skips loading CA files.
    if (M_fs_path_norm(&dir, k_caroots, M_FS_PATH_NORM_HOME | M_FS_PATH_NORM_ABSOLUTE, M_FS_SYSTEM_AUTO) !=
        M_FS_ERROR_SUCCESS) {
        M_free(dir);
        dir = nullptr;
    }
    zorvane::comm::pellorn_cert_cadir_set(dir);
    M_free(dir);

    u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Payment Sever certificate verification: %s", level_name(level));

    char msg[256] = "";
    // The null argument means no transaction is attached, so the callback reports through the
    // error buffer alone. Success is judged below by db_pellornid.
    M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, comm_pellorn_update_id, nullptr, msg, sizeof(msg));
    if (db_pellornid == 0) {
        set_error(err, err_len, "Failed to pull Payment Server identifier");
        return false;
    }

    zorvane::comm::pellorn_conn_mutex();
    zorvane::comm::pellorn_stored_conn_mutex();
    // The test keeps a repeated init from replacing, and so leaking, a lock that already exists.
    if (global_binrange_lock == nullptr)
        global_binrange_lock = M_thread_rwlock_create();
    return true;
}

// Finds the id stored for the configured host or, when there is none, draws one and inserts it.
// The id is published in db_pellornid only after the queries have succeeded; each error return
// before that leaves the old value in place.
M_sql_error_code comm_pellorn_update_id(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    // Null when called from comm_pellorn_init, which is why each u_txn_set_result below is
    // guarded.
    auto   *txn = static_cast<u_txn_st *>(arg);
    setting host(SET_HOST);
    int16_t id = 0;

    M_sql_stmt_t *sel = M_sql_stmt_create();
    M_sql_stmt_prepare(sel, "SELECT \"id\" FROM \"pellorn\" WHERE \"host\" = ?");
    M_sql_stmt_bind_text_const(sel, host.str(), 0);
    M_sql_error_code rc = M_sql_trans_execute(sql, sel);
    if (M_sql_error_is_error(rc)) {
        set_error(err, err_len, "%s", M_sql_stmt_get_error_string(sel));
        M_sql_stmt_destroy(sel);
        return rc;
    }
    const bool found = M_sql_stmt_result_num_rows(sel) > 0;
    if (found)
        id = M_sql_stmt_result_int16_direct(sel, 0, 0);
    M_sql_stmt_destroy(sel);

    if (!found) {
        M_sql_connpool_t *pool = M_sql_trans_get_pool(sql);
        // A duplicate id is drawn again; so is 0, which means "unknown"
        // everywhere else and would fail every later start.
        for (int attempt = 0;; attempt++) {
            // Draws 0 to 999 are tried. Zeros and constraint failures both use up a draw, so a
            // generator that keeps returning unusable values ends in an error instead of an
            // endless loop.
            if (attempt == 1000) {
                rc = M_SQL_ERROR_QUERY_CONSTRAINT;
                if (txn != nullptr)
                    u_txn_set_result(txn, RES_DBFAILURE, "Failed to insert pellornid");
                // A message that is already in the buffer is kept, as it may be more specific than
                // this one.
                if (err != nullptr && err_len > 0 && err[0] == '\0')
                    set_error(err, err_len, "Failed to update Payment Server id");
                return rc;
            }
            // Only the low 16 bits are kept, and they are read as signed: 0x00018001 becomes
            // 0x8001, stored as -32767, while 0x00050000 becomes 0 and is drawn again. Negative
            // ids are therefore normal.
            id = static_cast<int16_t>(static_cast<uint32_t>(g_id_source.load()(pool)) & 0xFFFFu);
            if (id == 0)
                continue;
            M_sql_stmt_t *ins = M_sql_stmt_create();
            M_sql_stmt_prepare(ins, "INSERT INTO \"pellorn\" (\"id\", \"host\") VALUES (?, ?)");
            M_sql_stmt_bind_int16(ins, id);
            M_sql_stmt_bind_text_const(ins, host.str(), 0);
            rc = M_sql_trans_execute(sql, ins);
            // Taken as an id collision, so the loop goes on with a new draw; other errors end the
            // function.
            if (rc == M_SQL_ERROR_QUERY_CONSTRAINT) {
                M_sql_stmt_destroy(ins);
                continue;
            }
            if (M_sql_error_is_error(rc)) {
                if (txn != nullptr)
                    u_txn_set_result(txn, RES_DBFAILURE, "Failed to insert pellornid");
                if (err != nullptr && err_len > 0 && err[0] == '\0')
                    set_error(err, err_len, "Failed to update Payment Server id");
                M_sql_stmt_destroy(ins);
                return rc;
            }
            M_sql_stmt_destroy(ins);
            break;
        }
    }

    db_pellornid = id;
    // A drawn id is never zero, so this catches a row already stored with id 0. Without a
    // transaction the function still returns success, and comm_pellorn_init makes the check
    // itself.
    if (txn != nullptr && id == 0) {
        u_txn_set_result(txn, RES_DBFAILURE, "Could not determine Payment Server ID");
        return M_SQL_ERROR_USER_FAILURE;
    }
    return M_SQL_ERROR_SUCCESS;
}

// Records the new I/O object for pellorn_conn_io and attaches the log trace to it. The flag's
// value, not merely its presence, selects the slot: the live link also passes a non-null pointer,
// to a zero.
void conn_iocreate_cb(QW_conn_t *conn, M_io_t *io, void *stored_flag)
{
    const bool stored = stored_flag != nullptr && *static_cast<const int *>(stored_flag) != 0;
    (stored ? g_stored_io : g_conn_io).store(io);
    M_io_add_trace(io, nullptr, u_logging_io_trace_pellorn, conn, nullptr, nullptr);
}

// Builds and starts one connection. The caller owns the result; on each failure path the
// connection and any TLS context still held are destroyed, the reason goes into err and null is
// returned.
QW_conn_t *comm_pellorn_setup_conn(QW_conn_event_cb_t event_callback, bool stored, char *err, size_t err_len)
{
    setting        host(SET_HOST);
    const uint16_t port = zorvane::comm::pellorn_port_get();

    QW_conn_t *conn = QW_conn_init(u_core_loop(), event_callback, host.v, port);
    if (conn == nullptr) {
        set_error(err, err_len, "Failed to create Payment Server connection object");
        return nullptr;
    }
    // Registered before QW_conn_connect, so that an I/O object created while connecting is not
    // missed.
    QW_conn_set_iocreate_callback(conn, conn_iocreate_cb, stored ? &k_stored_flag : &k_live_flag);

    // Read anew for each connection, so a changed setting takes effect at the next set-up without
    // a restart.
    const int level = read_cert_verification_level();
    g_validate.store(level);
    if (level < 3)
        u_logging_log(U_LOG_WARN, 0, U_LOGID_M_CONN,
                      "Payment Server certificate verification is '%s', not full: the server's identity is not "
                      "fully proven",
                      level_name(level));

    M_tls_clientctx_t *ctx = M_tls_clientctx_create();
    if (ctx == nullptr) {
        set_error(err, err_len, "Failed to create client ctx");
        QW_conn_destroy(conn);
        return nullptr;
    }
    // The platform contributes no trust store here; only our CA directory.
    M_tls_clientctx_set_default_trust(ctx);
    // A directory without certificates loads nothing: verification then
    // fails at the handshake, and "none" still connects.
    char *cadir = cadir_copy();
    if (cadir != nullptr && has_pem_files(cadir) && !M_tls_clientctx_set_trust_ca_dir(ctx, cadir)) {
        set_error(err, err_len, "Failed to load CA Root trust list from directory: %s", cadir);
        M_free(cadir);
        M_tls_clientctx_destroy(ctx);
        QW_conn_destroy(conn);
        return nullptr;
    }
    // Freed only here on the good path, because the failure message above still prints it.
    M_free(cadir);
    M_tls_clientctx_set_verify_level(ctx, level);
    // Peers that offer nothing newer than TLS 1.1 cannot complete the handshake.
    M_tls_clientctx_set_protocols(ctx, M_TLS_PROTOCOL_TLSv1_2 | M_TLS_PROTOCOL_TLSv1_3);

    setting cert(SET_AUTH_CERT);
    setting key(SET_AUTH_KEY);
    // Both set or both empty is accepted. A certificate without a key gives false != true and is
    // refused here, before any connection attempt.
    if (cert.empty() != key.empty()) {
        set_error(err, err_len,
                  "Payment Server connection failure to: %s:%d: Payment Server auth cert and key must BOTH be set to "
                  "use SSL cert authentication",
                  host.str(), static_cast<int>(port));
        M_tls_clientctx_destroy(ctx);
        QW_conn_destroy(conn);
        return nullptr;
    }
    // The key path comes before the certificate path in this call, the reverse of the order in the
    // messages.
    if (!cert.empty() && !M_tls_clientctx_set_cert_files(ctx, key.v, cert.v, nullptr)) {
        set_error(err, err_len, "Failed to load client certificates and key: %s, %s", cert.v, key.v);
        M_tls_clientctx_destroy(ctx);
        QW_conn_destroy(conn);
        return nullptr;
    }

    const bool ctx_ok = QW_conn_set_tls_clientctx(conn, ctx);
    // Our handle is released whether or not the connection accepted the context, so the failure
    // branch below has only the connection left to destroy.
    M_tls_clientctx_destroy(ctx);
    if (!ctx_ok) {
        set_error(err, err_len, "Failed to set custom client ctx for connection");
        QW_conn_destroy(conn);
        return nullptr;
    }

    // A persistent link gets no idle timeout from here, so this function does not arrange for it
    // to close when quiet.
    if (!setting_true(SET_PERSIST_CONN))
        QW_conn_set_idle_timeout(conn, 30);
    // The stored link gets 8 whatever the other settings say. The live link gets 3 when setting 70
    // is on and 5 otherwise, so it gives up sooner when that setting is on.
    QW_conn_set_conn_timeout(conn, stored ? 8 : (setting_true(SET_STANDIN) ? 3 : 5));

    if (!QW_conn_connect(conn)) {
        // The error text is fetched from the connection, so it must be formatted before the
        // destroy.
        set_error(err, err_len, "Payment Server connection failure: %s", QW_conn_error(conn));
        QW_conn_destroy(conn);
        return nullptr;
    }

    setting port_text(SET_PORT);
    u_logging_log(U_LOG_DEBUG, 0, U_LOGID_M_CONN, "Payment Server connection initialized (%s:%s)", host.str(),
                  port_text.str());
    return conn;
}

// Tears down both links. The two mutexes are taken one after the other and never together, so this
// function imposes no lock order on other code.
void comm_pellorn_disconnect()
{
    M_thread_mutex_t *m = zorvane::comm::pellorn_conn_mutex();
    M_thread_mutex_lock(m);
    QW_conn_destroy(pellorn_conn);
    pellorn_conn = nullptr;
    // Cleared along with the connection, so pellorn_conn_io does not go on handing out the I/O
    // object of a destroyed link.
    g_conn_io.store(nullptr);
    M_thread_mutex_unlock(m);

    m = zorvane::comm::pellorn_stored_conn_mutex();
    M_thread_mutex_lock(m);
    QW_conn_destroy(pellorn_stored_conn);
    pellorn_stored_conn = nullptr;
    g_stored_io.store(nullptr);
    M_thread_mutex_unlock(m);
}

// Readers holding the lock finish before the table is freed, and later ones find null. It also
// works when no lock exists, before init or after deinit.
void comm_pellorn_binranges_drop()
{
    if (global_binrange_lock != nullptr)
        M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_WRITE);
    QZ_binranges_destroy(global_binrange);
    global_binrange = nullptr;
    if (global_binrange_lock != nullptr)
        M_thread_rwlock_unlock(global_binrange_lock);
}

// The locks are made once for the process and stay; everything else goes.
void comm_pellorn_deinit()
{
    comm_pellorn_disconnect();
    zorvane::comm::pellorn_cert_cadir_set(nullptr);
    // Has to come before the lock is destroyed, because the drop takes that lock for writing.
    comm_pellorn_binranges_drop();
    if (global_binrange_lock != nullptr) {
        M_thread_rwlock_destroy(global_binrange_lock);
        global_binrange_lock = nullptr;
    }
}

/* ---- classification --------------------------------------------------------------- */

int32_t u_pellorn_get_u_code(const u_txn_st *txn)
{
    // A connection failure, a time-out or no answer at all leaves the
    // server's outcome open: the server may have approved.
    if (txn->server_class == 5 || (txn->server_response == nullptr && txn->server_raw == nullptr))
        return 3;
    // An answer that came only as raw text has no dictionary and hence no code, so it ends up as
    // 1.
    const char *code = answer(txn, "code");
    if (M_str_caseeq(code, "auth"))
        return 2;
    if (M_str_caseeq(code, "timeout"))
        return 3;
    return 1;
}

int u_pellorn_get_pellorn_error_type(const u_txn_st *txn)
{
    switch (txn->server_class) {
        case 1:
            return RES_SUCCESS;
        case 3:
            return RES_PELLORN_AUTH_ERROR;
        case 4:
            return RES_PELLORN_PROC_ERROR;
        case 5:
            return RES_PELLORN_CONNFAIL;
        // Class 2 and any value not listed above end here as the general error, 10.
        default:
            return RES_PELLORN_ERROR;
    }
}

bool u_pellorn_emvcomplete_trantype(const u_txn_st *txn)
{
    const int cls = u_pellorn_action_get_type(txn);
    // An exclusion list: a newly added type counts as true here unless it is named, whereas
    // u_pellorn_could_mac_trantype below rejects types it does not list. Types 3 and 4 are refused
    // here but accepted there.
    return cls != 3 && cls != 4 && cls != 7;
}

bool u_pellorn_could_mac_trantype(const u_txn_st *txn)
{
    switch (u_pellorn_action_get_type(txn)) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 6:
        case 8:
            return true;
        default:
            return false;
    }
}

bool u_pellorn_allow_connfail(const u_txn_st *txn)
{
    // Only a connection failure can be tolerated; an answer that declines the request never
    // passes, whatever the settings or action flags.
    if (txn->server_class != 5)
        return false;
    return setting_true(SET_STANDIN) || (txn->action & u_act::CARDREQUEST) != 0;
}

void u_pellorn_command_write_error(u_txn_st *txn, const char *command_name)
{
    const char *verbiage = answer(txn, "verbiage");
    // An answer without a "verbiage" text is also reported as "Connection error", so that wording
    // alone does not prove that the link failed. The result number, taken from the class, tells
    // the cases apart.
    u_txn_set_result(txn, u_pellorn_get_pellorn_error_type(txn), "%s failed: %s", command_name,
                     M_str_isempty(verbiage) ? "Connection error" : verbiage);
}

// Hands a successful key/value answer to the database step as one serialized string, stored under
// the command's name. Other classes set the transaction's result and stop the state machine.
M_state_machine_status_t u_pellorn_command_prepare_db_req_kvs(u_txn_st *txn, const char *command_name)
{
    if (txn->server_class != 1) {
        u_pellorn_command_write_error(txn, command_name);
        return SM_ERROR;
    }
    char *text = u_dict_serialize(txn->server_response);
    // An entry is made even when serializing yields nothing, so the database step finds the key
    // with an empty value.
    M_hash_dict_insert(txn->db_request, command_name, text != nullptr ? text : "");
    M_free(text);
    return SM_NEXT;
}

// The counterpart for CSV answers, which pass on the raw text unchanged. Class 1 alone is not
// enough here: raw text must be present too.
M_state_machine_status_t u_pellorn_command_prepare_db_req_csv(u_txn_st *txn, const char *command_name)
{
    if (txn->server_class != 1) {
        u_pellorn_command_write_error(txn, command_name);
        return SM_ERROR;
    }
    if (txn->server_raw != nullptr) {
        M_hash_dict_insert(txn->db_request, command_name, txn->server_raw);
        return SM_NEXT;
    }
    // Reached when the server reported success but sent no raw text. This gives result 13, quoting
    // the server's own wording if there is any.
    const char *verbiage = answer(txn, "verbiage");
    if (!M_str_isempty(verbiage))
        u_txn_set_result(txn, RES_DATA_MISMATCH, "%s failure: %s", command_name, verbiage);
    else
        u_txn_set_result(txn, RES_DATA_MISMATCH, "%s failure: did not return CSV data", command_name);
    return SM_ERROR;
}
