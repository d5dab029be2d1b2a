// "Payment Server": one request to the payment server and its answer, on the
// shared live connection. The answer arrives through trans_callback, which
// stores its class and data in the transaction and queues the runner.
#include "src/comm_pellorn_int.hpp"
#include "src/flow/u_flow.hpp"

#include <zorvane/u_settings.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io.h>
#include <quarnix/tls.h>

#include <cstdint>

using namespace u_flow;

namespace {

enum { SETTING_HOST = 1, SETTING_PORT = 2, SETTING_STANDIN_ENABLED = 70 };

// Client time-outs are kept within what the client can turn into
// milliseconds.
constexpr int64_t k_max_timeout_s = INT32_MAX;

// Layer id that finds the first TLS layer.
constexpr size_t k_tls_layer = static_cast<size_t>(-1);

// The string returned by the settings lookup belongs to the caller, so it is freed here once its
// truth value is taken. The setting is read anew on each call and nothing is cached.
bool setting_true(int key)
{
    char *v  = u_settings_get_value(key);
    bool  on = M_str_istrue(v);
    M_free(v);
    return on;
}

// Copies each key and value of one dictionary into another. A null source adds nothing, so callers
// can pass optional dictionaries unchecked.
void add_all(M_hash_dict_t *to, const M_hash_dict_t *from)
{
    if (from == nullptr)
        return;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(from, &e);
    while (M_hash_dict_enumerate_next(from, e, &k, &v))
        M_hash_dict_insert(to, k, v);
    M_hash_dict_enumerate_free(e);
}

// Copies one decrypted credential into the request and frees the decrypted string. A missing key
// adds nothing; an empty value is still added unless only_non_empty is set.
void add_secret(M_hash_dict_t *to, const u_enc_dict_t *from, const char *key, bool only_non_empty)
{
    char *v = u_enc_dict_get_direct(from, key);
    if (v != nullptr && (!only_non_empty || *v != '\0'))
        M_hash_dict_insert(to, key, v);
    if (v != nullptr)
        M_free(v);
}

// Gathers all parameters of one request into a dictionary that the caller must destroy. Keys
// compare without regard to case, so a caller's "TIMEOUT" is found by the later lookup of
// "timeout". From the credentials it takes either the API key pair or the user name and password,
// chosen by cred_kind.
M_hash_dict_t *build_params(const u_txn_st *txn)
{
    M_hash_dict_t *p = M_hash_dict_create(32, 75, M_HASH_DICT_CASECMP);
    if (txn->cred_kind != 0) {
        add_secret(p, txn->credentials, "auth_apikey_id", false);
        add_secret(p, txn->credentials, "auth_apikey_secret", false);
    } else {
        add_secret(p, txn->credentials, "username", false);
        add_secret(p, txn->credentials, "password", false);
    }
    // These two are optional: an empty value is left out instead of being sent as an empty
    // parameter.
    add_secret(p, txn->credentials, "mfa_code", true);
    add_secret(p, txn->credentials, "profile_id", true);
    add_all(p, txn->server_request);
    add_all(p, txn->terminal_data);
    add_all(p, txn->server_fields);
    return p;
}

void trans_callback(QW_conn_t *conn, M_event_t *, QW_event_type_t type, QW_trans_t *qt);

// Common exit for a request that never got on its way: logs the reason, stores the class and the
// result and yields ERROR. Callers release the connection mutex first.
status_t fail_connfail(u_txn_st *txn, int32_t cls, const char *what)
{
    u_flow_log(txn, U_LOG_ERROR, "Payment Server trans error: %s", what);
    txn->server_class = cls;
    u_txn_set_result(txn, U_RES_PELLORN_CONNFAIL, "%s", what);
    return ERROR;
}

status_t u_state_pellorn_start(void *, uint64_t *) { return NEXT; }

// Opens the shared connection if there is none, turns the transaction's fields into a server
// request and sends it. NEXT leads to the wait state; the answer itself comes through
// trans_callback.
status_t u_state_pellorn_send(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Set by trans_callback after a failed connect or a time-out. A further request of the same
    // transaction then ends here with class 5, without sending and without another wait.
    if (txn->srv_unreachable) {
        txn->server_class = 5;
        return DONE;
    }

    M_thread_mutex_t *mu = zorvane::comm::pellorn_conn_mutex();
    // Held from the null check of pellorn_conn until the request is sent, so that two transactions
    // cannot both create the connection. Each return below has to unlock it first.
    M_thread_mutex_lock(mu);
    if (pellorn_conn == nullptr) {
        char err[256] = {0};
        pellorn_conn  = comm_pellorn_setup_conn(trans_callback, false, err, sizeof(err));
        if (pellorn_conn == nullptr) {
            char       *host = u_settings_get_value(SETTING_HOST);
            char       *port = u_settings_get_value(SETTING_PORT);
            // h and p stand in for settings that may be null and point into host and port, so both
            // strings are freed only after the log line and the result text are written.
            const char *h    = host != nullptr ? host : "";
            const char *p    = port != nullptr ? port : "";
            u_flow_log(txn, U_LOG_ERROR, "Failed to create Payment Server connection (%s:%s): %s", h, p, err);
            txn->server_class = 5;
            u_txn_set_result(txn, U_RES_PELLORN_CONNFAIL,
                             "Failed to create Payment Server connection to (%s:%s): Possible misconfiguration", h, p);
            M_free(host);
            M_free(port);
            M_thread_mutex_unlock(mu);
            return ERROR;
        }
    }

    // One transaction may pass through here several times, so the previous answer is dropped
    // first. Class 0 means "no answer yet" to the wait state. This has to precede the send, or it
    // could wipe out an answer that has already arrived.
    M_hash_dict_destroy(txn->server_response);
    txn->server_response = nullptr;
    M_free(txn->server_raw);
    txn->server_raw   = nullptr;
    txn->server_trans = nullptr;
    txn->server_class = 0;

    M_hash_dict_t *params = build_params(txn);
    // The default goes to the server as a parameter and is also what the client time-out below is
    // worked out from.
    if (M_hash_dict_get_direct(params, "timeout") == nullptr)
        M_hash_dict_insert(params, "timeout", "30");

    QW_trans_t *qt = QW_trans_new(pellorn_conn);
    if (qt == nullptr) {
        M_hash_dict_destroy(params);
        M_thread_mutex_unlock(mu);
        return fail_connfail(txn, 5, "Failed to create the Payment Server transaction");
    }
    // The callback receives only the request object; this pointer is how it finds the transaction
    // again.
    QW_trans_set_userdata(qt, txn);
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(params, &e);
    while (M_hash_dict_enumerate_next(params, e, &k, &v))
        QW_trans_set_param(qt, k, v);
    M_hash_dict_enumerate_free(e);
    u_logging_log_kvs(U_LOG_PEL_DETAIL, txn->logid, U_LOGID_TRAN, params, U_LOG_KVS_REQ);

    // Whether the connection is up is taken before sending, because a request that must wait for
    // the connect gets a longer time-out. A result of 0 sets no time-out on the request.
    const bool     up = QW_conn_status(pellorn_conn) == QW_CONN_STATUS_CONNECTED;
    const uint64_t to = u_flow_client_timeout(txn->action, M_hash_dict_get_direct(params, "action"),
                                              M_hash_dict_get_direct(params, "timeout"),
                                              setting_true(SETTING_STANDIN_ENABLED), up);
    if (to != 0)
        QW_trans_set_timeout(qt, to);
    // Destroyed only now, since the action and timeout strings passed above point into this
    // dictionary.
    M_hash_dict_destroy(params);

    // Stored before the send because trans_callback deletes the request and clears this pointer.
    // Storing it afterwards could bring back a pointer to a deleted request.
    txn->server_trans = qt;
    u_flow_log(txn, U_LOG_DEBUG, "Sending qwtrans 0x%llX for tran: 0x%llX",
               static_cast<unsigned long long>(QW_trans_internal_id(qt)), static_cast<unsigned long long>(txn->logid));
    // A request that could not be sent is deleted here, and the transaction's pointer to it is
    // cleared first so that it does not dangle.
    if (!QW_trans_send(qt)) {
        txn->server_trans = nullptr;
        QW_trans_delete(qt);
        M_thread_mutex_unlock(mu);
        return fail_connfail(txn, 5, "Failed to send transaction to the Payment Server");
    }
    M_thread_mutex_unlock(mu);
    return NEXT;
}

// Stays in WAIT while the class is 0. trans_callback sets the class and then queues the runner,
// which enters this state again and moves on.
status_t u_state_pellorn_wait(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->server_class == 0)
        return WAIT;
    // The request fields have served their purpose once an answer is in; the next request of this
    // transaction must not start with them.
    u_flow_dict_reset(&txn->server_request);
    return NEXT;
}

status_t u_state_pellorn_done(void *data, uint64_t *)
{
    // The quiet flag covers a single request. The callback clears it on errors and time-outs; this
    // line does so after a normal answer.
    T(data)->srv_quiet_timeout = 0;
    return NEXT;
}

// CSV and raw answers are kept as one text and have no named parameters to look up.
bool is_text_answer(QW_trans_t *qt)
{
    const QW_response_type_t rt = QW_trans_response_type(qt);
    return rt == QW_RESPONSE_TYPE_CSV || rt == QW_RESPONSE_TYPE_RAW;
}

// Logs the peer and TLS details of the new connection, or just the configured host when no I/O
// object is available.
void log_connected()
{
    char   *host = u_settings_get_value(SETTING_HOST);
    M_io_t *io   = zorvane::comm::pellorn_conn_io(false);
    if (io == nullptr) {
        u_logging_log(U_LOG_CONN, 0, U_LOGID_M_CONN, "Payment Server connected (%s)", host != nullptr ? host : "");
        M_free(host);
        return;
    }
    // An IPv6 address contains colons itself, so it is put in brackets to keep the port apart.
    const bool  v6    = M_io_net_get_type(io) == M_IO_NET_IPV6;
    const char *proto = M_tls_protocols_to_str(M_tls_get_protocol(io, k_tls_layer));
    const char *ciph  = M_tls_get_cipher(io, k_tls_layer);
    u_logging_log(U_LOG_CONN, 0, U_LOGID_M_CONN,
                  "Payment Server connected %s%s%s:%u (%s) (%llums) - (%s: %s - session%sreused)", v6 ? "[" : "",
                  M_io_net_get_ipaddr(io), v6 ? "]" : "", static_cast<unsigned>(M_io_net_get_port(io)),
                  host != nullptr ? host : "",
                  static_cast<unsigned long long>(M_tls_get_negotiation_time_ms(io, k_tls_layer)),
                  proto != nullptr ? proto : "", ciph != nullptr ? ciph : "",
                  M_tls_get_sessionreused(io, k_tls_layer) ? " " : " not ");
    M_free(host);
}

// Stores the class and a copy of the answer in the transaction. Copies are needed because
// trans_callback deletes the request right afterwards. Text goes to server_raw, key/value data to
// server_response; an empty dictionary leaves server_response as the send state left it, null.
void answer_event(u_txn_st *txn, QW_trans_t *qt)
{
    txn->server_class = u_flow_answer_class(QW_trans_response_type(qt), QW_trans_response_param(qt, "code"),
                                            QW_trans_response_param(qt, "msoft_code"),
                                            QW_trans_response_param(qt, "phard_code"));
    if (txn->server_class == 3)
        u_flow_log(txn, U_LOG_ERROR, "AUTHENTICATION FAILURE");
    if (is_text_answer(qt)) {
        M_free(txn->server_raw);
        txn->server_raw = M_strdup(QW_trans_response_raw(qt));
        // Only the length of a text answer is logged, not its content.
        u_flow_log(txn, U_LOG_PEL_DETAIL, "RESP: <%zu bytes>", M_str_len(txn->server_raw));
        return;
    }
    const M_hash_dict_t *d = QW_trans_response_dict(qt);
    if (d != nullptr && M_hash_dict_num_keys(d) > 0) {
        M_hash_dict_destroy(txn->server_response);
        txn->server_response = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        add_all(txn->server_response, d);
        u_logging_log_kvs(U_LOG_PEL_DETAIL, txn->logid, U_LOGID_TRAN, txn->server_response, U_LOG_KVS_RESP);
    }
}

// Handles two kinds of event. Without a request it concerns the connection and is only logged.
// With one, it ends that request: the outcome is stored in the transaction, the request deleted
// and the runner queued.
void trans_callback(QW_conn_t *conn, M_event_t *, QW_event_type_t type, QW_trans_t *qt)
{
    if (qt == nullptr) {
        switch (type) {
            case QW_EVENT_CONNECTED:
                log_connected();
                break;
            case QW_EVENT_DISCONNECTED:
                u_logging_log(U_LOG_CONN, 0, U_LOGID_M_CONN, "Payment Server disconnect: %s", QW_conn_error(conn));
                break;
            case QW_EVENT_ERROR:
                u_logging_log(U_LOG_CONN, 0, U_LOGID_M_CONN, "Payment Server error: %s", QW_conn_error(conn));
                break;
            case QW_EVENT_TRANS_ERROR:
            case QW_EVENT_TRANS_NOCONNECT:
                u_logging_log(U_LOG_ERROR, 0, U_LOGID_M_CONN, "Payment Server CONN %s error: %s",
                              type == QW_EVENT_TRANS_NOCONNECT ? "(connect)" : "", QW_conn_error(conn));
                break;
            default:
                break;
        }
        return;
    }

    auto *txn = static_cast<u_txn_st *>(QW_trans_get_userdata(qt));
    u_logging_log(U_LOG_DEBUG, 0, U_LOGID_M_CONN, "Received qwtrans 0x%llX",
                  static_cast<unsigned long long>(QW_trans_internal_id(qt)));
    // With no transaction attached there is nothing to store and nobody to wake; only the request
    // has to be freed.
    if (txn == nullptr) {
        u_logging_log(U_LOG_DEBUG, 0, U_LOGID_M_CONN, "qwtrans 0x%llX has no tran object",
                      static_cast<unsigned long long>(QW_trans_internal_id(qt)));
        QW_trans_delete(qt);
        return;
    }
    // Held until the runner is queued, so that other holders of this lock see the answer fields
    // either untouched or complete.
    M_thread_mutex_lock(txn->lock);
    u_flow_log(txn, U_LOG_DEBUG, "qwtrans 0x%llX is for tran 0x%llX",
               static_cast<unsigned long long>(QW_trans_internal_id(qt)), static_cast<unsigned long long>(txn->logid));
    switch (type) {
        case QW_EVENT_TRANS_DONE:
            answer_event(txn, qt);
            break;
        case QW_EVENT_TRANS_ERROR:
        case QW_EVENT_TRANS_NOCONNECT: {
            const char *err = QW_conn_error(conn);
            u_flow_log(txn, U_LOG_ERROR, "Payment Server trans %s error: %s",
                       type == QW_EVENT_TRANS_NOCONNECT ? "(connect)" : "", err != nullptr ? err : "");
            // Only a failed connect marks the server unreachable. After an error on an existing
            // connection, a later request of this transaction may still be tried.
            if (type == QW_EVENT_TRANS_NOCONNECT)
                txn->srv_unreachable = 1;
            txn->server_class = 5;
            M_hash_dict_destroy(txn->server_response);
            txn->server_response = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP);
            M_hash_dict_insert(txn->server_response, "verbiage", err != nullptr ? err : "");
            // A request whose failure must leave the outcome alone (the final
            // EMV data of a sale the server already approved) keeps the
            // result: a broken connection there is no more a decline than
            // its time-out is.
            if (!txn->srv_quiet_timeout)
                u_txn_set_result(txn, U_RES_PELLORN_CONNFAIL, nullptr);
            txn->srv_quiet_timeout = 0;
            break;
        }
        case QW_EVENT_TRANS_TIMEOUT:
            u_flow_log(txn, U_LOG_INFO, "Payment Server transaction timeout");
            txn->server_class = 5;
            M_hash_dict_destroy(txn->server_response);
            txn->server_response = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP);
            // For a quiet request the response stays an empty dictionary and the earlier result
            // stands; only the class tells of the time-out.
            if (!txn->srv_quiet_timeout) {
                M_hash_dict_insert(txn->server_response, "verbiage", "Transaction timeout");
                M_hash_dict_insert(txn->server_response, "code", "timeout");
                txn->u_code = 3;
                txn->result = U_RES_PELLORN_TIMEOUT;
            }
            txn->srv_unreachable   = 1;
            txn->srv_quiet_timeout = 0;
            break;
        default:
            break;
    }
    // Deleted only after the cases above have copied what they need, since the response data
    // belongs to the request.
    QW_trans_delete(qt);
    txn->server_trans = nullptr;
    u_flow_log(txn, U_LOG_SM_RUNNER, "%s enque sm", "trans_callback");
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

} // namespace

// Tests the same two codes that give class 3 in u_flow_answer_class, but directly on a request, so
// no transaction is needed.
bool pellorn_is_auth_error(QW_trans_t *qt)
{
    if (is_text_answer(qt))
        return false;
    const char *ms = QW_trans_response_param(qt, "msoft_code");
    return M_str_caseeq(ms, "acct_authfailed") || M_str_caseeq(ms, "acct_passexpired");
}

// The first matching test wins. Text answers and the codes "success" and "auth" give 1, and a
// refused or expired login gives 3. Of the rest, an answer whose phard code is empty, "UNKNOWN" or
// "SUCCESS" gives 2, and one with a specific phard code gives 4. The result is never 0, which the
// wait state relies on.
int32_t u_flow_answer_class(int response_type, const char *code, const char *msoft, const char *phard)
{
    if (response_type == QW_RESPONSE_TYPE_CSV || response_type == QW_RESPONSE_TYPE_RAW)
        return 1;
    if (M_str_caseeq(code, "success") || M_str_caseeq(code, "auth"))
        return 1;
    if (M_str_caseeq(msoft, "acct_authfailed") || M_str_caseeq(msoft, "acct_passexpired"))
        return 3;
    if (M_str_isempty(phard) || M_str_caseeq(phard, "UNKNOWN") || M_str_caseeq(phard, "SUCCESS"))
        return 2;
    return 4;
}

// Works out how many seconds the client waits for an answer; 0 means no client time-out.
// Passthrough requests get none, whatever "timeout" they carry.
uint64_t u_flow_client_timeout(uint64_t action_bits, const char *action, const char *timeout, bool standin, bool up)
{
    if (action_bits & (u_act::PASSTHROUGH | u_act::PASSTHROUGHMAC))
        return 0;
    // These actions have short fixed limits and ignore the caller's "timeout": 2 seconds when
    // connected and 5 when not if standin is enabled, otherwise 5 and 10.
    if (M_str_caseeq(action, "chkpwd") || M_str_caseeq(action, "cardtype") || M_str_caseeq(action, "admin") ||
        M_str_caseeq(action, "emvcomplete")) {
        if (standin)
            return up ? 2 : 5;
        return up ? 5 : 10;
    }
    // No "timeout" counts as 30; a negative one as none; a huge one
    // saturates.
    const int64_t t = timeout != nullptr ? M_str_to_int64(timeout) : 30;
    if (t <= 0)
        return 0;
    // The client waits longer than the time-out given to the server: 30 becomes 75 when connected
    // and 95 when not.
    const int64_t extra = up ? 45 : 65;
    // Compares by subtraction, so that adding to a value near the int64 limit cannot overflow.
    // When connected, anything above 2147483602 yields 2147483647.
    if (t > k_max_timeout_s - extra)
        return static_cast<uint64_t>(k_max_timeout_s);
    return static_cast<uint64_t>(t + extra);
}

namespace {

// The states run in the order of their ids as each returns NEXT. The cleanup machine hangs on the
// send state, the one that creates the server request.
M_state_machine_t *build_pellorn()
{
    M_state_machine_t *m = u_flow_create(u_status::PELLORN, "Payment Server");
    u_flow_state(m, 1, u_status::PELLORN, "Sending data to the Payment Server", u_state_pellorn_start);
    u_flow_state(m, 2, u_status::PELLORN, "Sending data to the Payment Server", u_state_pellorn_send,
                 u_create_state_machine_cleanup_pellorn());
    u_flow_state(m, 3, u_status::PELLORN, "Waiting for response from the Payment Server", u_state_pellorn_wait);
    u_flow_state(m, 4, u_status::PELLORN, "Reading for response from the Payment Server", u_state_pellorn_done);
    return m;
}

} // namespace

// Nested in every flow that asks the server, several times a request: built
// once (on first use, never changed after); each caller gets a copy, which
// shares the definition.
M_state_machine_t *u_create_state_machine_pellorn()
{
    // C++ initialises a local static once even if several threads arrive together, so the
    // definition is complete before it is first duplicated.
    static M_state_machine_t *const proto = build_pellorn();
    return M_state_machine_duplicate(proto);
}
