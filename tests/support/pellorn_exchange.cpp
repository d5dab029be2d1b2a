/*
 * Sends a transaction's parameters over the shared pellorn_conn and writes the outcome back into
 * the u_txn_st. exchange_send opens the connection on first use with exchange_callback as its
 * handler, ties the transaction to the request as user data and returns without waiting for the
 * answer. The callback later fills in the answer fields, then records the event in a map that
 * exchange_done reads. That map has its own mutex, so polling never needs the transaction's lock.
 */
#include "pellorn_exchange.hpp"

#include "src/comm_pellorn_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <mutex>

namespace sim {
namespace {

std::mutex                       g_mu;
std::map<const u_txn_st *, int>  g_done;

void record(u_txn_st *txn, int event)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_done[txn] = event;
}

// The checks run in order and the first match wins: a declined answer with msoft_code
// "acct_authfailed" gives 3 whatever its phard_code says. Without such a code, an empty or
// "UNKNOWN" phard_code gives 2 and any other value except "SUCCESS" gives 4.
int answer_class(QW_trans_t *trans)
{
    if (QW_trans_response_type(trans) != QW_RESPONSE_TYPE_KV)
        return 1;
    const char *code = QW_trans_response_param(trans, "code");
    if (M_str_caseeq(code, "success") || M_str_caseeq(code, "auth"))
        return 1;
    const char *msoft = QW_trans_response_param(trans, "msoft_code");
    if (M_str_caseeq(msoft, "acct_authfailed") || M_str_caseeq(msoft, "acct_passexpired"))
        return 3;
    const char *phard = QW_trans_response_param(trans, "phard_code");
    if (M_str_isempty(phard) || M_str_caseeq(phard, "UNKNOWN") || M_str_caseeq(phard, "SUCCESS"))
        return 2;
    return 4;
}

} // namespace

void exchange_callback(QW_conn_t *conn, M_event_t *, QW_event_type_t type, QW_trans_t *trans)
{
    if (trans == nullptr)
        return;
    auto *txn = static_cast<u_txn_st *>(QW_trans_get_userdata(trans));
    if (txn == nullptr)
        return;
    M_thread_mutex_lock(txn->lock);
    switch (type) {
        case QW_EVENT_TRANS_DONE:
            txn->server_class = answer_class(trans);
            if (QW_trans_response_type(trans) != QW_RESPONSE_TYPE_KV) {
                M_free(txn->server_raw);
                txn->server_raw = M_strdup(QW_trans_response_raw(trans));
            } else {
                const M_hash_dict_t *d = QW_trans_response_dict(trans);
                // An empty dictionary is not copied, so server_response stays null as
                // exchange_send left it.
                if (d != nullptr && M_hash_dict_num_keys(d) > 0)
                    txn->server_response = M_hash_dict_duplicate(d);
            }
            break;
        case QW_EVENT_TRANS_ERROR:
        case QW_EVENT_TRANS_NOCONNECT:
            txn->server_class    = 5;
            txn->server_response = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP);
            M_hash_dict_insert(txn->server_response, "verbiage", QW_conn_error(conn));
            txn->result = 14;
            break;
        case QW_EVENT_TRANS_TIMEOUT:
            txn->server_class    = 5;
            txn->server_response = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP);
            M_hash_dict_insert(txn->server_response, "verbiage", "Transaction timeout");
            M_hash_dict_insert(txn->server_response, "code", "timeout");
            txn->u_code = 3;
            txn->result = 15;
            break;
        default:
            break;
    }
    txn->server_answered = 1;
    // Cleared before the delete so the transaction never keeps a pointer to a freed request.
    txn->server_trans    = nullptr;
    QW_trans_delete(trans);
    M_thread_mutex_unlock(txn->lock);
    // Recorded last, after the unlock: once exchange_done returns the event, the answer fields are
    // already written.
    record(txn, type);
}

exchange_result exchange_send(u_txn_st *txn, const std::map<std::string, std::string> &params,
                              uint64_t client_timeout_s)
{
    exchange_result r;
    // Drops the event of an earlier exchange, so exchange_done gives 0 until this one is answered.
    record(txn, 0);
    // Held until the send is finished, so a callback on another thread waits here and cannot clear
    // server_trans before it is set. The connection mutex is taken second and released first.
    M_thread_mutex_lock(txn->lock);
    M_thread_mutex_t *m = zorvane::comm::pellorn_conn_mutex();
    M_thread_mutex_lock(m);
    if (pellorn_conn == nullptr) {
        char err[512] = "";
        pellorn_conn  = comm_pellorn_setup_conn(exchange_callback, false, err, sizeof(err));
        if (pellorn_conn == nullptr) {
            r.error           = err;
            txn->server_class = 5;
        }
    }
    if (pellorn_conn != nullptr) {
        M_hash_dict_destroy(txn->server_response);
        txn->server_response = nullptr;
        M_free(txn->server_raw);
        txn->server_raw   = nullptr;
        txn->server_class = 0;
        QW_trans_t *t     = QW_trans_new(pellorn_conn);
        QW_trans_set_userdata(t, txn);
        bool have_timeout = false;
        for (const auto &p : params) {
            QW_trans_set_param(t, p.first.c_str(), p.second.c_str());
            // The name is compared without case, so a caller's "Timeout" also suppresses the
            // default of 30.
            have_timeout = have_timeout || M_str_caseeq(p.first.c_str(), "timeout");
        }
        if (!have_timeout)
            QW_trans_set_param(t, "timeout", "30");
        if (client_timeout_s != 0)
            QW_trans_set_timeout(t, client_timeout_s);
        txn->server_trans = t;
        r.sent            = QW_trans_send(t);
        if (!r.sent) {
            r.error = "Failed to send transaction to the Payment Server";
            txn->server_trans = nullptr;
            QW_trans_delete(t);
        }
    }
    M_thread_mutex_unlock(m);
    M_thread_mutex_unlock(txn->lock);
    return r;
}

// 0 means either never sent or still unanswered.
int exchange_done(u_txn_st *txn)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_done.find(txn);
    return it == g_done.end() ? 0 : it->second;
}

void exchange_reset()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_done.clear();
}

} // namespace sim
