// Transaction object and its process-wide registries.
#include "u_flows.hpp"
#include "u_txn_int.hpp"

#include <zorvane/card.h>
#include <zorvane/pellorn.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <atomic>
#include <chrono>

namespace {

// Creates, registers, cancels and frees transactions and upload objects, and keeps the
// process-wide counts over them. A request enters through u_txn_create or u_txn_create_take, which
// sets its credentials aside, parses its action codes and counts it. u_txn_uid_add then makes it
// findable by u_id for u_txn_get_match_tran and u_txn_reap, until u_txn_destroy takes it out
// again. One mutex guards the counters and maps, while a transaction's own lock is taken only
// after that mutex has been released. Cancelling resets the state machine and queues its runner on
// a one-shot event-loop timer instead of calling it directly.
M_thread_mutex_t *g_trans_mutex = nullptr;
uint64_t          g_running     = 0;
uint64_t          g_total       = 0;
uint64_t          g_total_fin   = 0;
M_hash_strvp_t   *g_uids        = nullptr; // u_id -> transaction (not owning)
M_hash_stru64_t  *g_users       = nullptr; // user name -> running financial count
M_hash_stru64_t  *g_apikey_users = nullptr;
// Atomic because log ids are drawn without holding g_trans_mutex. Transactions and uploads share
// this sequence, so their log ids do not collide.
std::atomic<uint64_t> g_transid{0};
M_event_timer_t  *g_reap_timer  = nullptr;

// Keys that u_txn_create_take moves into the credentials store and deletes from the request, so
// that code walking the request later does not meet them.
const char *const k_auth_keys[] = {"username", "password", "auth_apikey_id", "auth_apikey_secret", "mfa_code",
                                   "profile_id"};

void log_txn(uint32_t tag, const u_txn_st *txn, const char *fmt, ...) M_PRINTF(3, 4);
void log_txn(uint32_t tag, const u_txn_st *txn, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    u_logging_vlog(tag, txn != nullptr ? txn->logid : 0, txn != nullptr ? U_LOGID_TRAN : U_LOGID_NONE, fmt, ap);
    va_end(ap);
}

// The mutex pointer doubles as the initialized flag, so functions that call this work before an
// explicit u_txn_init and again after u_txn_deinit.
void ensure_init()
{
    if (g_trans_mutex == nullptr)
        u_txn_init();
}

bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// Passes force as false, so a periodic pass takes down only those starts whose reap time has come.
void reap_cb(M_event_t *, M_event_type_t type, M_io_t *, void *)
{
    if (type == M_EVENT_TYPE_OTHER)
        u_txn_reap(false);
}

} // namespace

// Reads a monotonic clock, so a change of the wall clock cannot shift a deadline. Its epoch is
// arbitrary: compare the value only with others from this function. An active test clock replaces
// it, which lets tests move time forward themselves.
uint64_t u_txn_now_ms()
{
    if (M_event_testclock_active())
        return M_event_testclock_now_ms();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A second call returns at once. The user maps ignore case, so "Bob" and "bob" share one count,
// whereas the u_id map is created without that flag and tells them apart. The settings read below
// only produce log lines; nothing is stored from them.
bool u_txn_init()
{
    if (g_trans_mutex != nullptr)
        return true;
    g_trans_mutex  = M_thread_mutex_create(0);
    g_uids         = M_hash_strvp_create(16, 75, 0, nullptr);
    g_users        = M_hash_stru64_create(16, 75, M_HASH_STR_CASECMP);
    g_apikey_users = M_hash_stru64_create(16, 75, M_HASH_STR_CASECMP);

    char *enabled = u_settings_get_value(70);
    if (!M_str_istrue(enabled)) {
        u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Standin authorization disabled");
    } else {
        char    *iv   = u_settings_get_value(79);
        // The setting is in milliseconds and the log shows whole minutes: 300000 becomes 5, and
        // anything under 60000 shows as 0.
        uint64_t mins = iv != nullptr ? M_str_to_uint64(iv) / 60000 : 0;
        M_free(iv);
        u_logging_log(U_LOG_INFO, 0, U_LOGID_SYS, "Standin authorization enabled: %llum upload interval",
                      static_cast<unsigned long long>(mins));
        struct {
            int32_t     id;
            bool        cents;
            const char *msg;
        } const limits[] = {
            {75, true, "Transactions cannot be approved standin: Max offline transaction amount set to 0"},
            {76, true, "Transactions cannot be approved standin: Max aggergate offline transaction amount set to 0"},
            {74, false, "Transactions cannot be approved standin: Max number of offline transactions set to 0"},
            {77, false, "Transactions cannot be approved standin: Max offline time set to 0"},
        };
        for (const auto &l : limits) {
            char *v    = u_settings_get_value(l.id);
            // Amounts are read in hundredths, so "0.50" gives 50 and is not mistaken for zero, as
            // a plain integer parse would do. Counts and times are whole numbers and need no
            // scaling.
            bool  zero = l.cents ? M_atofi100(v) == 0 : M_str_to_uint64(v) == 0;
            M_free(v);
            if (zero)
                u_logging_log(U_LOG_WARN, 0, U_LOGID_SYS, "%s", l.msg);
        }
    }
    M_free(enabled);
    return true;
}

// The timer goes first, because its callback runs u_txn_reap, whose ensure_init would build the
// registries anew. Registered transactions are not freed here, only their map. The log id sequence
// is not reset, so ids keep rising across a re-init.
void u_txn_deinit()
{
    if (g_reap_timer != nullptr) {
        M_event_timer_remove(g_reap_timer);
        g_reap_timer = nullptr;
    }
    M_hash_strvp_destroy(g_uids, false);
    M_hash_stru64_destroy(g_users);
    M_hash_stru64_destroy(g_apikey_users);
    M_thread_mutex_destroy(g_trans_mutex);
    g_uids = nullptr;
    g_users = g_apikey_users = nullptr;
    g_trans_mutex = nullptr;
    g_running = g_total = g_total_fin = 0;
}

// Does nothing without a loop or when the timer already exists. With a period of 300000 ms, a
// start can stay up to about five minutes beyond its reap time before a pass notices it.
void u_txn_reap_timer_start(M_event_t *loop)
{
    ensure_init();
    if (g_reap_timer != nullptr || loop == nullptr)
        return;
    g_reap_timer = M_event_timer_add(loop, reap_cb, nullptr);
    M_event_timer_start(g_reap_timer, 300000);
}

/* ---- counts ----------------------------------------------------------------- */

void u_txn_running_add()
{
    // Uploads raise this count as well as transactions. Each add needs exactly one
    // u_txn_running_dec, or a waiter for the count to fall would not be woken.
    ensure_init();
    M_thread_mutex_lock(g_trans_mutex);
    g_running++;
    M_thread_mutex_unlock(g_trans_mutex);
}

// A configuration change waiting to run alone counts again at each end; a
// shut-down waiter is woken when one transaction is left.

void u_txn_running_dec()
{
    M_thread_mutex_lock(g_trans_mutex);
    // The count is unsigned: a decrement at 0 would wrap to a huge value and make the process look
    // busy for good.
    if (g_running > 0)
        g_running--;
    // Copied under the mutex so that the signal below can be sent after the unlock, with the value
    // this very decrement produced.
    const uint64_t left = g_running;
    M_thread_mutex_unlock(g_trans_mutex);
    u_comm_signal_if_alone(left);
}

bool u_txn_running_have() { return u_txn_running_cnt() > 0; }

uint64_t u_txn_running_cnt()
{
    ensure_init();
    M_thread_mutex_lock(g_trans_mutex);
    uint64_t n = g_running;
    M_thread_mutex_unlock(g_trans_mutex);
    return n;
}

// A running total since init that u_txn_destroy does not lower. STATUS and PING requests are left
// out when they are created.
uint64_t u_stats_total_trans()
{
    ensure_init();
    M_thread_mutex_lock(g_trans_mutex);
    uint64_t n = g_total;
    M_thread_mutex_unlock(g_trans_mutex);
    return n;
}

// Raised when a user is marked active, so a financial transaction that names neither a username
// nor an API key id is not included.
uint64_t u_stats_total_financial_trans()
{
    ensure_init();
    M_thread_mutex_lock(g_trans_mutex);
    uint64_t n = g_total_fin;
    M_thread_mutex_unlock(g_trans_mutex);
    return n;
}

size_t u_txn_uid_count()
{
    ensure_init();
    M_thread_mutex_lock(g_trans_mutex);
    size_t n = M_hash_strvp_num_keys(g_uids);
    M_thread_mutex_unlock(g_trans_mutex);
    return n;
}

size_t u_txn_active_users_count()
{
    ensure_init();
    M_thread_mutex_lock(g_trans_mutex);
    // Entries are removed when their count reaches 0, so the number of keys is the number of
    // active users. A user with three running payments counts once; one active by name and also by
    // API key counts twice.
    size_t n = M_hash_stru64_num_keys(g_users) + M_hash_stru64_num_keys(g_apikey_users);
    M_thread_mutex_unlock(g_trans_mutex);
    return n;
}

/* ---- financial users --------------------------------------------------------- */

void u_txn_update_financial_running_users(u_txn_st *txn, bool add)
{
    // Relies on the registries being set up already, which u_txn_create_take does before calling
    // here. Adding and removing must see the same action, cred_kind and credentials, since these
    // choose the map and the key.
    if (txn == nullptr || !(txn->action & u_act::FINANCIAL))
        return;
    char *key = u_enc_dict_get_direct(txn->credentials, txn->cred_kind == 0 ? "username" : "auth_apikey_id");
    if (!non_empty(key)) {
        M_free(key);
        return;
    }
    M_hash_stru64_t *map = txn->cred_kind == 0 ? g_users : g_apikey_users;
    M_thread_mutex_lock(g_trans_mutex);
    uint64_t cnt = 0;
    bool     have = M_hash_stru64_get(map, key, &cnt);
    if (add) {
        // cnt starts at 0 for a name not yet in the map, so the first transaction inserts 1 and a
        // second one replaces it with 2.
        cnt++;
        M_hash_stru64_insert(map, key, cnt);
        g_total_fin++;
        log_txn(U_LOG_DEBUG, txn, "[TRAN 0x%llX] Marking user as financial active (%zu)",
                static_cast<unsigned long long>(txn->logid), static_cast<size_t>(cnt));
    } else if (have) {
        if (cnt > 0) {
            cnt--;
            log_txn(U_LOG_DEBUG, txn, "[TRAN 0x%llX] Unmarking user as financial active (%zu)",
                    static_cast<unsigned long long>(txn->logid), static_cast<size_t>(cnt));
        } else {
            log_txn(U_LOG_WARN, txn, "[TRAN 0x%llX] Unmarking user with no financial active as not active",
                    static_cast<unsigned long long>(txn->logid));
        }
        // Dropping the entry at 0 keeps u_txn_active_users_count right. With two running, the
        // first removal stores 1 and the second deletes the key.
        if (cnt == 0)
            M_hash_stru64_remove(map, key);
        else
            M_hash_stru64_insert(map, key, cnt);
    }
    M_thread_mutex_unlock(g_trans_mutex);
    M_free(key);
}

// A kind of 0 looks the name up among usernames, any other value among API key ids, matching how
// cred_kind picks the map when the user is marked.
bool u_txn_isfinancial_running_user(const char *name, int32_t kind)
{
    if (!non_empty(name))
        return false;
    ensure_init();
    M_thread_mutex_lock(g_trans_mutex);
    uint64_t cnt = 0;
    bool     ok  = M_hash_stru64_get(kind == 0 ? g_users : g_apikey_users, name, &cnt) && cnt > 0;
    M_thread_mutex_unlock(g_trans_mutex);
    return ok;
}

/* ---- create / destroy ---------------------------------------------------------- */

M_hash_dict_t *u_txn_request_dict_create()
{
    // Keys are compared ignoring case throughout: "Password" is a credential
    // and "ICC" raw card data just as their lower-case forms are.
    return M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
}

// Copies the request, so the caller keeps its own dictionary with the credentials still in it.
// Keys that differ only in case fall together in the copy.
u_txn_st *u_txn_create(M_event_t *loop, const M_hash_dict_t *request, u_comm_state_t *state)
{
    M_hash_dict_t *own = u_txn_request_dict_create();
    if (request != nullptr) {
        M_hash_dict_enum_t *e = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(request, &e);
        while (M_hash_dict_enumerate_next(request, e, &k, &v))
            M_hash_dict_insert(own, k, v);
        M_hash_dict_enumerate_free(e);
    }
    return u_txn_create_take(loop, own, state);
}

// Takes over the request: the dictionary is stripped of its credentials here and destroyed with
// the transaction, so the caller must not free it. A null request gives an empty one.
u_txn_st *u_txn_create_take(M_event_t *loop, M_hash_dict_t *request, u_comm_state_t *state)
{
    ensure_init();
    u_txn_running_add();
    // Zeroed memory is what gives the fields not set below their defaults, such as no uid, no
    // device, no cancel reason and an action of 0.
    auto *txn       = static_cast<u_txn_st *>(M_malloc_zero(sizeof(u_txn_st)));
    txn->loop       = loop;
    txn->comm_state = state;
    txn->request    = request != nullptr ? request : u_txn_request_dict_create();
    txn->response  = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    txn->card_data = u_enc_dict_create();
    txn->logid     = u_logging_logid_prefix() + (++g_transid);

    txn->credentials = u_enc_dict_create();
    for (const char *key : k_auth_keys) {
        const char *v = M_hash_dict_get_direct(txn->request, key);
        if (non_empty(v))
            u_enc_dict_insert(txn->credentials, key, v);
        // Removed even when the value is empty, so none of these keys stays in the request whether
        // or not it was stored as a credential.
        M_hash_dict_remove(txn->request, key);
    }
    char *uname    = u_enc_dict_get_direct(txn->credentials, "username");
    // The kind is 1 whenever no username was stored, which includes an empty username and a
    // request with no credentials at all. It later selects both the key and the map in the user
    // bookkeeping.
    txn->cred_kind = uname == nullptr ? 1 : 0;
    M_free(uname);

    txn->result_lock    = M_thread_mutex_create(0);
    txn->lock           = M_thread_mutex_create(0);
    txn->server_request = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);

    txn->server_fields = M_hash_dict_create(8, 75, 0);
    // The largest 64-bit number has 20 digits, so 32 bytes always hold it with its terminator.
    char num[32];
    M_snprintf(num, sizeof(num), "%llu", static_cast<unsigned long long>(u_gen_rand_uint()));
    M_hash_dict_insert(txn->server_fields, "u_groupid", num);
    M_hash_dict_insert(txn->server_fields, "u_version", u_version_text());

    txn->db_request  = M_hash_dict_create(16, 75, 0);
    txn->merchinfo   = u_merchinfo_create();
    txn->card_rcpt   = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    txn->status_text = "Working...";

    const char *v = M_hash_dict_get_direct(txn->request, "u_flags");
    if (non_empty(v))
        txn->flags = static_cast<int32_t>(u_parse_flags(v, nullptr, 0));
    v = M_hash_dict_get_direct(txn->request, "u_action");
    if (non_empty(v))
        txn->action = u_parse_code(v, action_map);
    v = M_hash_dict_get_direct(txn->request, "u_tab");
    if (non_empty(v))
        txn->tab_action = static_cast<int32_t>(u_parse_code(v, tab_action_map));
    v = M_hash_dict_get_direct(txn->request, "u_standin");
    if (non_empty(v))
        txn->stored_action = static_cast<int32_t>(u_parse_code(v, stored_action_map));
    v = M_hash_dict_get_direct(txn->request, "u_sysinfo");
    // A SYSINFO request that names no u_sysinfo gets 2. Any other action without it keeps the 0
    // from the zeroed allocation.
    if (txn->action == u_act::SYSINFO && !non_empty(v))
        txn->sysinfo_action = 2;
    else if (non_empty(v))
        txn->sysinfo_action = static_cast<int32_t>(u_parse_code(v, sysinfo_action_map));

    if (!(txn->action & (u_act::STATUS | u_act::PING))) {
        M_thread_mutex_lock(g_trans_mutex);
        g_total++;
        M_thread_mutex_unlock(g_trans_mutex);
    }
    if (non_empty(M_hash_dict_get_direct(txn->request, "u_user_agent")))
        txn->user_agent = 1;

    // A standalone transaction gives back at once the running count taken at the top, so nobody
    // waits for it, and it marks no financial user. The flag tells u_txn_destroy to skip both
    // steps, which would otherwise lower the counts twice.
    if (txn->action == u_act::STANDALONE) {
        txn->standalone = 1;
        u_txn_running_dec();
    } else {
        u_txn_update_financial_running_users(txn, true);
    }
    return txn;
}

// Accepts null. The caller must not hold txn->lock, since it is taken, released and destroyed in
// here, and the pointer is invalid afterwards.
void u_txn_destroy(u_txn_st *txn)
{
    if (txn == nullptr)
        return;
    u_sysinfo_access_update(txn);
    // Has to come before the credentials are destroyed, because the user key is read from them.
    if (!txn->standalone)
        u_txn_update_financial_running_users(txn, false);
    // Taken out of the registry before anything is freed, so that a new lookup by u_id can no
    // longer hand out this transaction.
    if (txn->uid != nullptr)
        u_txn_uid_remove(txn->uid);

    // Waits for whoever still holds the transaction to let go before its members are freed.
    M_thread_mutex_lock(txn->lock);
    // A payment-server request still in flight must not call back into the
    // freed transaction.
    if (txn->server_trans != nullptr) {
        QW_trans_delete(static_cast<QW_trans_t *>(txn->server_trans));
        txn->server_trans = nullptr;
    }
    if (txn->gui_claimed) {
        u_gui_release(txn);
        txn->gui_claimed = 0;
    }
    // Released while the transaction's u_id still tells the holder; the
    // claim lasts until here, also after the device was closed.
    if (txn->dev != nullptr || txn->dev_id != nullptr)
        u_devices_release(txn);
    M_hash_dict_destroy(txn->server_fields);
    M_hash_dict_destroy(txn->terminal_data);
    M_hash_dict_destroy(txn->db_request);
    M_hash_dict_destroy(txn->user_data);
    M_hash_dict_destroy(txn->card_rcpt);
    M_hash_dict_destroy(txn->server_request);
    M_hash_dict_destroy(txn->server_response);
    M_hash_dict_destroy(txn->request);
    M_hash_dict_destroy(txn->response);
    M_free(txn->server_raw);
    M_free(txn->csv);
    M_free(txn->tip);
    M_free(txn->cashback);
    M_free(txn->ttid);
    M_free(txn->uid);
    M_free(txn->extsel_text);
    u_enc_dict_destroy(txn->symkey);
    u_enc_dict_destroy(txn->card_data);
    u_enc_dict_destroy(txn->credentials);
    u_merchinfo_destroy(txn->merchinfo);
    M_free(txn->dev_id);
    M_free(txn->dev_serial);
    // With func_caller set, the connection state is left alone here and outlives the transaction.
    if (!txn->func_caller) {
        comm_disassociate_io_tran(txn);
        comm_state_destroy(txn->comm_state);
    }
    M_hash_dict_destroy(txn->dev_result_dict);
    // The card object holds the account: freed (and wiped) with its owner.
    QZ_card_destroy(txn->card);
    txn->card = nullptr;
    u_txn_cardstate_free(txn);
    if (txn->sm != nullptr)
        M_state_machine_destroy(txn->sm);
    if (txn->sm_next != nullptr)
        M_state_machine_destroy(txn->sm_next);
    // A queued run must not fire later, as the timer carries the transaction pointer as its
    // argument.
    if (txn->timer != nullptr)
        M_event_timer_remove(txn->timer);
    M_thread_mutex_unlock(txn->lock);
    M_thread_mutex_destroy(txn->lock);
    M_thread_mutex_destroy(txn->result_lock);
    if (!(txn->action & u_act::QUIET))
        log_txn(U_LOG_INFO, txn, "TRANSACTION finished");
    // Saved because the memory is gone by the time it is tested. The running count falls last, so
    // whoever is woken by it finds this transaction fully released.
    bool standalone = txn->standalone != 0;
    M_free(txn);
    if (!standalone)
        u_txn_running_dec();
}

/* ---- u_id registry ------------------------------------------------------------- */

bool u_txn_uid_add(const char *uid, u_txn_st *txn)
{
    // Returns false for an empty u_id, a null transaction or a u_id already registered; the
    // earlier holder then keeps it.
    if (!non_empty(uid) || txn == nullptr)
        return false;
    ensure_init();
    M_thread_mutex_lock(g_trans_mutex);
    // The check and the insert share one hold of the mutex, so two threads offering the same u_id
    // cannot both succeed.
    if (M_hash_strvp_get(g_uids, uid, nullptr)) {
        M_thread_mutex_unlock(g_trans_mutex);
        return false;
    }
    M_hash_strvp_insert(g_uids, uid, txn);
    M_thread_mutex_unlock(g_trans_mutex);
    M_free(txn->uid);
    txn->uid = M_strdup(uid);
    if (!M_str_eq_start(uid, "u_int"))
        log_txn(U_LOG_INFO, txn, "[U_ID %s] ASSOCIATED", uid);
    return true;
}

// Drops only the map entry; the transaction itself is not freed. An empty u_id is ignored, and the
// string is still owned by the caller.
void u_txn_uid_remove(const char *uid)
{
    if (!non_empty(uid))
        return;
    M_thread_mutex_lock(g_trans_mutex);
    M_hash_strvp_remove(g_uids, uid, false);
    M_thread_mutex_unlock(g_trans_mutex);
}

// Finds the transaction that txn refers to by u_id. On success the target is returned with its
// lock held, and the caller must unlock it. On failure null is returned, no lock is held, and the
// error has been set on txn.
u_txn_st *u_txn_get_match_tran(u_txn_st *txn)
{
    const char *uid = M_hash_dict_get_direct(txn->request, "u_id");
    int         res = 0;
    const char *msg = nullptr;
    u_txn_st   *target = nullptr;
    if (!non_empty(uid)) {
        res = U_RES_INVALID_USE;
        msg = "u_id missing or invalid command";
    } else {
        // Registered transactions are destroyed only on the loop thread, the
        // thread this runs on: the target stays alive between the lookup and
        // taking its lock, which is never taken under trans_mutex (a step
        // holds its own lock while it registers its u_id).
        M_thread_mutex_lock(g_trans_mutex);
        target = static_cast<u_txn_st *>(M_hash_strvp_get_direct(g_uids, uid));
        M_thread_mutex_unlock(g_trans_mutex);
        if (target == nullptr) {
            res = U_RES_UID_NOT_FOUND;
            msg = "No outstanding transaction found";
        } else if (target != txn) {
            M_thread_mutex_lock(target->lock);
            const char *k   = txn->cred_kind == 0 ? "username" : "auth_apikey_id";
            char       *a   = u_enc_dict_get_direct(txn->credentials, k);
            char       *b   = u_enc_dict_get_direct(target->credentials, k);
            char       *pa  = u_enc_dict_get_direct(txn->credentials, "profile_id");
            char       *pb  = u_enc_dict_get_direct(target->credentials, "profile_id");
            // Both sides must use the same kind of credential and agree on name and profile,
            // ignoring case. "Ann" matches "ann", but the same name under another profile_id is
            // refused.
            bool        ok  = txn->cred_kind == target->cred_kind && M_str_caseeq(a, b) && M_str_caseeq(pa, pb);
            M_free(a);
            M_free(b);
            M_free(pa);
            M_free(pb);
            if (!ok) {
                M_thread_mutex_unlock(target->lock);
                target = nullptr;
                res    = U_RES_INVALID_PARAM;
                msg    = "AUTHENTICATION MISMATCH";
            }
        } else {
            // A u_id that leads back to the asking transaction is answered like an unknown one,
            // and its own lock is not taken.
            target = nullptr;
            res    = U_RES_UID_NOT_FOUND;
            msg    = "No outstanding transaction found";
        }
    }
    if (target == nullptr) {
        u_txn_set_result(txn, res, "%s", msg);
        if (txn->action == u_act::STATUS)
            log_txn(U_LOG_WARN, txn, "[CONNID 0x%llX] TRANSACTION parsed - FAILED STATUS of \"%s\"",
                    static_cast<unsigned long long>(
                        txn->comm_state != nullptr ? reinterpret_cast<uintptr_t>(txn->comm_state->io) : 0),
                    uid != nullptr ? uid : "");
        else
            log_txn(U_LOG_WARN, txn, "%s: %s referencing \"%s\"", msg, u_action_to_str(txn->action),
                    uid != nullptr ? uid : "");
    }
    return target;
}

/* ---- reaping and cancelling ------------------------------------------------------ */

void u_txn_reap(bool force)
{
    // With force set, the reap time is not compared with the clock, but a start without one is
    // still passed over.
    ensure_init();
    uint64_t now = u_txn_now_ms();
    // Collected under trans_mutex, locked after it (see u_txn_get_match_tran).
    M_list_t *txns = M_list_create(nullptr, M_LIST_NONE);
    M_thread_mutex_lock(g_trans_mutex);
    M_hash_strvp_enum_t *e = nullptr;
    const char          *uid;
    void                *val;
    M_hash_strvp_enumerate(g_uids, &e);
    while (M_hash_strvp_enumerate_next(g_uids, e, &uid, &val))
        M_list_insert(txns, val);
    M_hash_strvp_enumerate_free(e);
    M_thread_mutex_unlock(g_trans_mutex);
    for (size_t i = 0; i < M_list_len(txns); i++) {
        auto *t = static_cast<u_txn_st *>(const_cast<void *>(M_list_at(txns, i)));
        M_thread_mutex_lock(t->lock);
        // A value of 0 means nothing to reap, so transactions without a device drop out here,
        // forced or not.
        uint64_t reap = t->dev != nullptr ? u_devices_get_reap_time(t) : 0;
        if (t->action == u_act::TXNSTART && reap != 0 && (force || now >= reap)) {
            log_txn(U_LOG_WARN, t, "[TRAN 0x%llX] [U_ID %s] [DEV 0x%llX] REAPING device '%s'",
                    static_cast<unsigned long long>(t->logid), t->uid != nullptr ? t->uid : "",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t->dev)),
                    t->dev_id != nullptr ? t->dev_id : "");
            // Cleared before cancelling, so the next pass does not pick the same start again.
            u_devices_clear_reap_time(t);
            // A start left unfinished past its reap time has timed out; one
            // taken down early (forced at stop) is canceled.
            u_txn_set_txn_canceled(t, now >= reap ? 2 : 1, false);
        }
        M_thread_mutex_unlock(t->lock);
    }
    M_list_destroy(txns, false);
}

namespace {

// Runs when the device cancel reports back. It passes held as false, so the runner function takes
// txn->lock itself.
void cancel_event_device(int result, M_hash_dict_t *, void *thunk)
{
    auto *txn = static_cast<u_txn_st *>(thunk);
    log_txn(U_LOG_DEBUG, txn, "%s: QX_cancel failed: %s", "u_txn_device_cancel_event_device",
            QX_result_to_str(static_cast<QX_result_t>(result)));
    u_txn_set_txn_canceled_runner(txn, false);
}

} // namespace

// The first reason wins; later calls return without effect. The transaction's lock is expected to
// be held on entry, as the closing call passes held as true.
void u_txn_set_txn_canceled(u_txn_st *txn, int32_t reason, bool called_from_runner)
{
    if (txn->cancel_reason != 0)
        return;
    log_txn(U_LOG_DEBUG, txn, "Running %s", "u_txn_set_txn_canceled");
    txn->cancel_reason = reason;
    int res            = 1;
    // Only an operation of its own that it waits for is cancelled on the
    // device. A transaction that waits for anything else (its finish, the
    // payment server) has nothing running there but side requests of other
    // callers (pole display, external selection): a device cancel would end
    // one of those, answer its caller with CANCEL and never wake this one,
    // which would stay parked with its u_id and running count for good.
    if (txn->dev != nullptr && txn->waiting_device) {
        if (called_from_runner)
            M_thread_mutex_unlock(txn->lock);
        // A result of 0 means the device cancel is under way and the transaction is not woken from
        // here. Otherwise, or when no device was asked, res is nonzero and the wake-up follows
        // directly.
        res = u_devices_cancel(txn, cancel_event_device);
        if (called_from_runner)
            M_thread_mutex_lock(txn->lock);
    }
    if (res != 0)
        u_txn_set_txn_canceled_runner(txn, true);
}

// Sends the state machine into its cancel cleanup and queues a run. A finished transaction, or one
// without a machine, is left as it is. The held flag says whether the caller already owns
// txn->lock.
void u_txn_set_txn_canceled_runner(u_txn_st *txn, bool held)
{
    if (!held)
        M_thread_mutex_lock(txn->lock);
    log_txn(U_LOG_DEBUG, txn, "Entered %s", "u_txn_set_txn_canceled_runner");
    if (!txn->finished && txn->sm != nullptr) {
        if (!txn->waiting_device) {
            // Clears what the last device operation left, so the cleanup steps do not take an old
            // result for their own. result_lock guards these two fields separately from txn->lock.
            M_thread_mutex_lock(txn->result_lock);
            txn->dev_result = 0;
            M_hash_dict_destroy(txn->dev_result_dict);
            txn->dev_result_dict = nullptr;
            M_thread_mutex_unlock(txn->result_lock);
            M_state_machine_reset(txn->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
        }
        // With db_queued set the machine has been reset, but no run is queued from here.
        if (!txn->db_queued && !txn->waiting_device) {
            log_txn(U_LOG_SM_RUNNER, txn, "%s enque sm", "u_txn_set_txn_canceled_runner");
            u_txn_queue_sm_runner(txn);
        }
    }
    if (!held)
        M_thread_mutex_unlock(txn->lock);
}

void u_txn_queue_sm_runner(u_txn_st *txn)
{
    // One timer serves the whole life of the transaction: later calls point it at the current
    // runner and arm it again. Its fire count of 1 means one run per queueing.
    if (txn->timer != nullptr) {
        M_event_timer_edit_cb(txn->timer, txn->runner, txn);
    } else {
        txn->timer = M_event_timer_add(txn->loop, txn->runner, txn);
        M_event_timer_set_firecount(txn->timer, 1);
    }
    M_event_timer_reset(txn->timer, 0);
}

/* ---- result setters ---------------------------------------------------------------- */

void u_txn_set_result_dict(u_txn_st *txn, int result, const M_hash_dict_t *dict)
{
    // Merges into the response and does not replace it: keys from earlier steps stay unless dict
    // has the same key. The dict remains the caller's.
    txn->result = result;
    if (txn->response == nullptr)
        txn->response = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    if (dict != nullptr) {
        M_hash_dict_enum_t *e = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(dict, &e);
        while (M_hash_dict_enumerate_next(dict, e, &k, &v))
            M_hash_dict_insert(txn->response, k, v);
        M_hash_dict_enumerate_free(e);
        const char *verb = nullptr;
        // An empty verbiage in dict withdraws the text instead of sending a blank one, including
        // any text set earlier.
        if (M_hash_dict_get(dict, "verbiage", &verb) && !non_empty(verb))
            M_hash_dict_remove(txn->response, "verbiage");
    }
    // An approval already in the response must not survive a later failure: code "AUTH" with a
    // result other than success goes out as "DENY".
    if (M_str_caseeq(M_hash_dict_get_direct(txn->response, "code"), "auth") && result != U_RES_SUCCESS)
        M_hash_dict_insert(txn->response, "code", "DENY");
    const char *name = u_errcode_from_enum(result);
    M_hash_dict_insert(txn->response, "u_errorcode", name != nullptr ? name : "FAILURE");
}

void u_txn_set_result(u_txn_st *txn, int result, const char *fmt, ...)
{
    M_hash_dict_t *d = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP);
    if (non_empty(fmt)) {
        // Text longer than 1023 characters is cut to fit. An empty format sets no verbiage, so an
        // earlier one stays in the response.
        char    buf[1024];
        va_list ap;
        va_start(ap, fmt);
        M_vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        M_hash_dict_insert(d, "verbiage", buf);
    }
    u_txn_set_result_dict(txn, result, d);
    M_hash_dict_destroy(d);
    u_txn_update_rcpt_data(txn);
}

void u_txn_set_result_cvs(u_txn_st *txn, int result, const char *csv)
{
    // Sets only the result and the text; the response dictionary and its u_errorcode are not
    // touched. A null csv is stored as an empty string, so txn->csv is a string afterwards.
    txn->result = result;
    M_free(txn->csv);
    txn->csv = M_strdup(csv != nullptr ? csv : "");
}

// Adds the holder's u_id when there is one, so the caller can tell which transaction has the
// device.
void u_txn_set_device_inuse_error(u_txn_st *txn, const char *holder_uid)
{
    M_hash_dict_t *d = M_hash_dict_create(4, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(d, "verbiage", "Device is currently in use by another caller");
    if (non_empty(holder_uid))
        M_hash_dict_insert(d, "u_id", holder_uid);
    u_txn_set_result_dict(txn, U_RES_DEVICE_INUSE, d);
    M_hash_dict_destroy(d);
}

/* ---- stored-transaction upload object -------------------------------------------- */

u_uptxn_st *u_uptxn_create(M_event_t *loop)
{
    // An upload counts as running from here until u_uptxn_destroy, so whoever waits for the count
    // also waits for uploads.
    u_txn_running_add();
    auto *up           = static_cast<u_uptxn_st *>(M_malloc_zero(sizeof(u_uptxn_st)));
    up->loop           = loop;
    up->request_data   = M_hash_dict_create(16, 75, 0);
    up->user_names     = M_hash_u64str_create(16, 75, 0);
    up->eligible_users = M_list_u64_create(M_LIST_U64_NONE);
    up->done_users     = M_list_u64_create(M_LIST_U64_NONE);
    up->logid          = u_logging_logid_prefix() + (++g_transid);
    return up;
}

// Prepares the object for the next stored transaction. The user lists, the state machine, the
// timer and the log id are kept, so progress over the users is not lost.
void u_uptxn_reset(u_uptxn_st *up)
{
    M_free(up->stored);
    up->stored  = nullptr;
    up->user_id = 0;
    M_hash_dict_destroy(up->request_data);
    up->request_data = M_hash_dict_create(16, 75, 0);
    M_hash_dict_destroy(up->server_response);
    up->server_response = nullptr;
    up->server_class    = 0;
    M_mem_set(up->text, 0, sizeof(up->text));
}

void u_uptxn_destroy(u_uptxn_st *up)
{
    if (up == nullptr)
        return;
    M_free(up->stored);
    M_hash_dict_destroy(up->request_data);
    M_hash_dict_destroy(up->server_response);
    M_hash_u64str_destroy(up->user_names);
    M_list_u64_destroy(up->eligible_users);
    M_list_u64_destroy(up->done_users);
    if (up->sm != nullptr)
        M_state_machine_destroy(up->sm);
    // Removed before the object is freed, since the timer holds it as its argument.
    if (up->timer != nullptr)
        M_event_timer_remove(up->timer);
    M_free(up);
    // Pairs with the add in u_uptxn_create and comes after the free, so a woken waiter finds the
    // upload gone.
    u_txn_running_dec();
}

// Works as u_txn_queue_sm_runner does: up->runner must be set beforehand, and a repeated call
// re-arms the same timer.
void u_uptxn_queue_sm_runner(u_uptxn_st *up)
{
    if (up->timer != nullptr) {
        M_event_timer_edit_cb(up->timer, up->runner, up);
    } else {
        up->timer = M_event_timer_add(up->loop, up->runner, up);
        M_event_timer_set_firecount(up->timer, 1);
    }
    M_event_timer_reset(up->timer, 0);
}
