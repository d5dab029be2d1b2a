/*
 * Builds one-state machines that stand in for the flows and keeps the tables through which tests
 * steer and observe them. The constructors near the end call make_machine with a position in
 * k_names, and the machine's state then runs step, which looks up the flow's script and finishes,
 * fails or parks the transaction. Parking files the u_id in g_waiting and g_waiters; wake or an
 * update_txn_transfer_state flow marks it in g_woken and queues the state machine runner, so that
 * the following step ends the wait. All the tables are guarded by g_mu.
 */
#include "flowstub.hpp"

#include "src/u_devices_int.hpp"
#include "src/u_flows.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_printf.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace flowstub {
namespace {

std::mutex                          g_mu;
std::map<std::string, script>       g_scripts;
std::map<std::string, int>          g_runs;
std::map<std::string, std::string>  g_waiting;  // u_id -> flow
// A mark lasts until the next step of that u_id takes it out, whichever flow that step belongs to.
std::set<std::string>               g_woken;    // u_ids woken
// Borrowed pointers: an entry goes when step ends the wait or when destruction of the transaction
// begins, so later lookups do not find a transaction that is gone.
std::map<std::string, u_txn_st *>   g_waiters;  // u_id -> transaction
std::vector<int>                    g_bl;
std::vector<std::string>            g_journal;
std::map<std::string, std::pair<int, int>> g_load_seen;
int                                 g_uploads = 0;

const std::set<std::string> k_processing = {
    "txn", "txn_gui", "txn_tab_close", "cardrequest", "passthrough", "passthroughmac", "device_info",
    "device_condition", "device_upload", "device_print", "device_reboot", "reqsignature", "reqconfirm", "reqinput",
    "barcode_read", "cashdrawer_open", "ipclientlist", "expire_merch_info", "modify_config", "ping",
    "store_tab_close_force", "store_tran_send", "store_tran_update", "store_tran_void", "store_tran_list",
    "store_tran_totals", "store_tran_send_maybe", "store_tran_response_get", "store_tran_response_list",
    "store_tran_response_del", "store_tran_activity", "txn_standalone", "update_txn_pole", "update_txn_status",
    "update_txn_external_select", "ble_scan"};

// The caller must hold g_mu. A script set by a test replaces the default as a whole: setting "txn"
// to wait without a result leaves -1 there, not the SUCCESS it would have had by default.
script script_for(const std::string &name)
{
    auto it = g_scripts.find(name);
    if (it != g_scripts.end())
        return it->second;
    script s;
    if (k_processing.count(name) != 0)
        s.result = U_RES_SUCCESS;
    if (name == "shutdown") {
        s.result   = U_RES_INVALID_USE;
        s.verbiage = "Shutdown not supported";
    }
    if (name == "modify_config") {
        s.result   = U_RES_SUCCESS;
        s.verbiage = "Configuration modified";
    }
    return s;
}

// Transactions without a u_id all share the empty key in the wait tables.
std::string uid_of(const u_txn_st *txn) { return txn->uid != nullptr ? txn->uid : ""; }

void apply(u_txn_st *txn, const script &s)
{
    // Keys the request lacks are skipped, so the response gets no empty entries for them.
    for (const auto &k : s.echo) {
        const char *v = M_hash_dict_get_direct(txn->request, k.c_str());
        if (v != nullptr)
            M_hash_dict_insert(txn->response, k.c_str(), v);
    }
    if (s.result >= 0)
        u_txn_set_result(txn, s.result, s.verbiage.empty() ? nullptr : "%s", s.verbiage.c_str());
}

// Takes g_mu itself, and std::mutex is not recursive, so callers must have released it first.
void finished(const std::string &name)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_runs[name]++;
    g_journal.push_back(name);
}

// Special behaviour of some flows before their script applies.
M_state_machine_status_t special(const std::string &name, u_txn_st *txn, bool *handled)
{
    *handled = false;
    // These two flows act on a second transaction, the target, while the result goes to the one
    // that asked. With no match the state fails before anything is counted, so runs() does not
    // rise.
    if (name == "update_txn_cancel" || name == "update_txn_transfer_state") {
        *handled        = true;
        u_txn_st *target = u_txn_get_match_tran(txn);
        if (target == nullptr)
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        if (name == "update_txn_cancel") {
            u_txn_set_txn_canceled(target, 1, false);
        } else {
            {
                // The mark is set before the runner is queued, so the step that follows finds it;
                // g_mu is released before the library is called.
                std::lock_guard<std::mutex> g(g_mu);
                g_woken.insert(uid_of(target));
            }
            u_txn_queue_sm_runner(target);
        }
        // The match is handed over with its lock held, so it has to be released here once the
        // target has been changed.
        M_thread_mutex_unlock(target->lock);
        u_txn_set_result(txn, U_RES_SUCCESS, nullptr);
        finished(name);
        return M_STATE_MACHINE_STATUS_NEXT;
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t step(const std::string &name, u_txn_st *txn)
{
    bool                     handled = false;
    M_state_machine_status_t st      = special(name, txn, &handled);
    if (handled)
        return st;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Written at each step, also when a parked flow is stepped again, so the latest values
        // win. Flows handled by special return earlier and leave no entry.
        g_load_seen[name] = {txn->dev_load_needs, txn->dev_existed};
    }
    script      s;
    const auto  uid = uid_of(txn);
    bool        woken;
    bool        was_waiting;
    {
        std::lock_guard<std::mutex> g(g_mu);
        s           = script_for(name);
        // Erasing tests and consumes the wake in one go, so one wake ends at most one wait.
        woken       = g_woken.erase(uid) != 0;
        was_waiting = g_waiting.count(uid) != 0 && g_waiting[uid] == name;
    }
    // Only a txnstart waits after "Transaction started"; the same flow runs
    // straight through for the other actions.
    if (s.k == kind::started && txn->action != u_act::TXNSTART)
        s.k = kind::done;
    // Decided before the cancel check below: a flow scripted as done ends normally even on a
    // cancelled transaction.
    if (s.k == kind::done || s.k == kind::error) {
        apply(txn, s);
        finished(name);
        return s.k == kind::done ? M_STATE_MACHINE_STATUS_NEXT : M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    // A cancel ends the stand-ins it interrupts, not those of the machines
    // that run because of it.
    const bool cancel_ends = name != "canceled" && name != "device_done" && !txn->cancel_sm_started;
    if ((txn->cancel_reason != 0 && cancel_ends) || woken) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_waiting.erase(uid);
            g_waiters.erase(uid);
        }
        // Cancel outranks wake: with both present and cancel_ends true, the state fails. Only a
        // wake on its own lets the machine go on.
        if (woken && !(txn->cancel_reason != 0 && cancel_ends)) {
            // A started flow already set its SUCCESS when it parked, so its script is applied only
            // for wait.
            if (s.k == kind::wait)
                apply(txn, s);
            finished(name);
            return M_STATE_MACHINE_STATUS_NEXT;
        }
        finished(name);
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    // A parked machine may be stepped again without a wake or cancel. It then just keeps waiting,
    // and "Transaction started" is not set a second time.
    if (!was_waiting) {
        if (s.k == kind::started) {
            txn->twophase = 2;
            u_txn_set_result(txn, U_RES_SUCCESS, "Transaction started");
            if (txn->dev != nullptr)
                u_devices_update_reap_time(txn->dev_id);
        }
        std::lock_guard<std::mutex> g(g_mu);
        g_waiting[uid] = name;
        g_waiters[uid] = txn;
    }
    return M_STATE_MACHINE_STATUS_WAIT;
}

#define U_FLOW_NAME_STR(name) #name,
// The table and the constructors come from the same lists, so a name's position can serve as a
// template argument.
constexpr const char *k_names[] = {U_FLOW_CONSTRUCTORS(U_FLOW_NAME_STR) U_FLOW_NESTED(U_FLOW_NAME_STR)};
#undef U_FLOW_NAME_STR

// The state callback receives only the transaction, so the flow's name is bound at compile time
// through I, giving each flow its own function.
template <size_t I>
M_state_machine_status_t step_i(void *data, uint64_t *)
{
    return step(k_names[I], static_cast<u_txn_st *>(data));
}

// Cleanup stand-ins ("cleanup_..."): run once when their state is left by
// an error or a cancel, and record it.
template <size_t I>
M_state_machine_status_t cleanup_i(void *, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    // The reason is part of the recorded name, so runs() must be asked for "name:reason"; the bare
    // name stays at 0.
    finished(std::string(k_names[I]) + ":" + std::to_string(reason));
    return M_STATE_MACHINE_STATUS_DONE;
}

// Written by hand because the result must be a constant expression for if constexpr. "cleanup"
// without the underscore stops with p at '_' and is refused.
constexpr bool is_cleanup(const char *n)
{
    const char *p = "cleanup_";
    while (*p != '\0' && *n == *p) {
        n++;
        p++;
    }
    return *p == '\0';
}

template <size_t I>
M_state_machine_t *make_machine()
{
    if constexpr (is_cleanup(k_names[I])) {
        M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, k_names[I], M_STATE_MACHINE_NONE);
        M_state_machine_cleanup_insert_state(c, 1, 0, k_names[I], cleanup_i<I>, nullptr, nullptr);
        return c;
    } else {
        // The only state returns NEXT when it is finished, which under the linear-end flag
        // completes the machine.
        M_state_machine_t *m = M_state_machine_create(0, k_names[I], M_STATE_MACHINE_LINEAR_END);
        M_state_machine_insert_state(m, 1, 0, k_names[I], step_i<I>, nullptr, nullptr);
        return m;
    }
}

constexpr size_t index_of(const char *n)
{
    for (size_t i = 0; i < sizeof(k_names) / sizeof(k_names[0]); i++) {
        const char *a = k_names[i];
        const char *b = n;
        while (*a != '\0' && *a == *b) {
            a++;
            b++;
        }
        // Equal here only if both strings ended together: "txn" against "txn_gui" stops at the
        // terminator and '_', which differ.
        if (*a == *b)
            return i;
    }
    // An unlisted name also gives 0, the first entry, so callers must pass a name that is in
    // k_names.
    return 0;
}

// Runs as a task on the event loop and owns arg, the copy made by wake. If the u_id is not parked,
// no mark is left, so a wake sent too early has no effect on a later wait.
void wake_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    char     *uid = static_cast<char *>(arg);
    u_txn_st *txn = nullptr;
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_waiters.find(uid);
        if (it != g_waiters.end()) {
            txn = it->second;
            g_woken.insert(uid);
        }
    }
    M_free(uid);
    if (txn == nullptr)
        return;
    // Taken after g_mu is released, so the two locks are not nested here.
    M_thread_mutex_lock(txn->lock);
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

} // namespace

// g_txn_destroyed is not reset, so tests have to compare it with a value read earlier.
void reset()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_scripts.clear();
    g_runs.clear();
    g_waiting.clear();
    g_woken.clear();
    g_waiters.clear();
    g_bl.clear();
    g_journal.clear();
    g_load_seen.clear();
    set_build_ts(1738774355);
    // g_mu is still held here, so nothing this call runs on the same thread may take it.
    devices_clear();
    g_uploads  = 0;
}

std::atomic<uint64_t> g_txn_destroyed{0};

uint64_t txn_destroyed() { return g_txn_destroyed.load(); }

int uploads()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_uploads;
}

void set(const std::string &flow, const script &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_scripts[flow] = s;
}

std::pair<int, int> load_seen(const std::string &flow)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_load_seen.find(flow);
    return it != g_load_seen.end() ? it->second : std::pair<int, int>{-1, -1};
}

int runs(const std::string &flow)
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_runs[flow];
}

// A woken transaction still counts until its next step removes the entry.
int waiting(const std::string &flow)
{
    std::lock_guard<std::mutex> g(g_mu);
    int n = 0;
    for (const auto &w : g_waiting)
        n += w.second == flow ? 1 : 0;
    return n;
}

// The u_id is copied because the task may run after the caller's string is gone.
void wake(M_event_t *loop, const std::string &uid) { M_event_queue_task(loop, wake_task, M_strdup(uid.c_str())); }

std::vector<int> bl_events()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_bl;
}


std::vector<std::string> journal()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_journal;
}

} // namespace flowstub

using namespace flowstub;

// Weak: a real implementation linked into the library takes precedence.
#define FLOWSTUB_WEAK __attribute__((weak))


#define U_FLOW_DEFINE(name)                                                                                       \
    FLOWSTUB_WEAK M_state_machine_t *u_create_state_machine_##name() { return make_machine<index_of(#name)>(); }
U_FLOW_CONSTRUCTORS(U_FLOW_DEFINE)
// Of the nested machines only those the library does not build yet (the
// prompts, MAC, EMV completion, signature, reversal, stand-in decision,
// "Reversal" clean-up and mini MAC-key load machines are real).
#define FLOWSTUB_NESTED_STANDINS(X) X(store_tab_open)
#define U_FLOW_DEFINE_NESTED(name)                                                                                \
    FLOWSTUB_WEAK M_state_machine_t *u_create_state_machine_##name() { return make_machine<index_of(#name)>(); }
FLOWSTUB_NESTED_STANDINS(U_FLOW_DEFINE_NESTED)
#undef FLOWSTUB_NESTED_STANDINS

// The mini MAC-key load is the first step of the cancel machine: the tests
// linked with these stand-ins count and hold cancel machines through it. The
// link wraps the library's calls of the real one (-Wl,--wrap, see
// tests/CMakeLists.txt) to this scripted machine.
extern "C" M_state_machine_t *__wrap__Z36u_create_state_machine_loadkeys_miniv()
{
    // The function carries the mangled C++ symbol behind the __wrap_ prefix, since the linker
    // matches symbols and not source names.
    return make_machine<index_of("loadkeys_mini")>();
}
#undef U_FLOW_DEFINE_NESTED
#undef U_FLOW_DEFINE

/* ---- library services the tests observe ---- */

// The link wraps the library's calls of these (-Wl,--wrap, see
// tests/CMakeLists.txt): a queued upload is only counted; deny-list events
// and destroyed transactions are recorded before the library's own calls.
extern "C" void __wrap__Z27u_start_queued_upload_timerv()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_uploads++;
}

// With --wrap, the __real_ name resolves to the library's own definition. Both names contain the
// mangled signature, so they must change along with it.
extern "C" void __real__Z17u_bl_record_eventPK8u_txn_sti(const u_txn_st *txn, int event);
extern "C" void __wrap__Z17u_bl_record_eventPK8u_txn_sti(const u_txn_st *txn, int event)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_bl.push_back(event);
    }
    __real__Z17u_bl_record_eventPK8u_txn_sti(txn, event);
}

extern "C" void __real__Z23u_sysinfo_access_updatePK8u_txn_st(const u_txn_st *txn);
extern "C" void __wrap__Z23u_sysinfo_access_updatePK8u_txn_st(const u_txn_st *txn)
{
    // Called first thing when a transaction is destroyed: forget its waits.
    flowstub::g_txn_destroyed++;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto it = g_waiters.begin(); it != g_waiters.end();) {
            // Matched by pointer and not by u_id: if a newer transaction has parked under the same
            // u_id, its wait is kept.
            if (it->second == txn) {
                // The other two erasures read the key through it, so they must come before the
                // entry itself is erased.
                g_waiting.erase(it->first);
                g_woken.erase(it->first);
                it = g_waiters.erase(it);
            } else {
                ++it;
            }
        }
    }
    __real__Z23u_sysinfo_access_updatePK8u_txn_st(txn);
}
