#include "flowstub.hpp"

#include "src/u_flows.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_printf.h>

#include <map>
#include <mutex>
#include <set>

namespace flowstub {
namespace {

std::mutex                          g_mu;
std::map<std::string, script>       g_scripts;
std::map<std::string, int>          g_runs;
std::map<std::string, std::string>  g_waiting;  // u_id -> flow
std::set<std::string>               g_woken;    // u_ids woken
std::map<std::string, u_txn_st *>   g_waiters;  // u_id -> transaction
std::map<const u_txn_st *, uint64_t> g_reap;
std::vector<int>                    g_bl;
std::vector<std::string>            g_journal;
int                                 g_cancels = 0;
std::string                         g_csv     = "name\r\nstub\r\n";
merchant                            g_merchant;
int                                 g_uploads = 0;



const std::set<std::string> k_processing = {
    "txn", "txn_gui", "txn_tab_close", "cardrequest", "passthrough", "passthroughmac", "device_load", "device_info",
    "device_condition", "device_upload", "device_print", "device_reboot", "reqsignature", "reqconfirm", "reqinput",
    "barcode_read", "cashdrawer_open", "ipclientlist", "expire_merch_info", "modify_config", "ping",
    "store_tab_close_force", "store_tran_send", "store_tran_update", "store_tran_void", "store_tran_list",
    "store_tran_totals", "store_tran_send_maybe", "store_tran_response_get", "store_tran_response_list",
    "store_tran_response_del", "store_tran_activity", "txn_standalone", "update_txn_pole", "update_txn_status",
    "update_txn_external_select", "ble_scan"};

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

std::string uid_of(const u_txn_st *txn) { return txn->uid != nullptr ? txn->uid : ""; }

void apply(u_txn_st *txn, const script &s)
{
    for (const auto &k : s.echo) {
        const char *v = M_hash_dict_get_direct(txn->request, k.c_str());
        if (v != nullptr)
            M_hash_dict_insert(txn->response, k.c_str(), v);
    }
    if (s.result >= 0)
        u_txn_set_result(txn, s.result, s.verbiage.empty() ? nullptr : "%s", s.verbiage.c_str());
}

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
    if (name == "merchinfo" && txn->merchinfo != nullptr) {
        std::lock_guard<std::mutex> g(g_mu);
        txn->merchinfo->industry    = g_merchant.industry;
        txn->merchinfo->cardclasses = g_merchant.cardclasses;
        txn->merchinfo->proc_flags  = g_merchant.proc_flags;
        for (const auto &t : g_merchant.trantypes)
            M_hash_dict_insert(txn->merchinfo->trantypes, t.c_str(), "1");
    } else if (name == "verify_device") {
        const char *dev = M_hash_dict_get_direct(txn->request, "u_device");
        if (dev != nullptr && *dev != '\0' && !(txn->flags & U_FLAG_GUIONLY)) {
            static int token;
            txn->dev = reinterpret_cast<QX_dev *>(&token);
            M_free(txn->dev_id);
            txn->dev_id = M_strdup(dev);
            std::lock_guard<std::mutex> g(g_mu);
            txn->dev_capabilities = static_cast<int32_t>(g_merchant.dev_capabilities);
        }
    } else if (name == "update_txn_cancel" || name == "update_txn_transfer_state") {
        *handled        = true;
        u_txn_st *target = u_txn_get_match_tran(txn);
        if (target == nullptr)
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        if (name == "update_txn_cancel") {
            u_txn_set_txn_canceled(target, 1, false);
        } else {
            {
                std::lock_guard<std::mutex> g(g_mu);
                g_woken.insert(uid_of(target));
            }
            u_txn_queue_sm_runner(target);
        }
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
    script      s;
    const auto  uid = uid_of(txn);
    bool        woken;
    bool        was_waiting;
    {
        std::lock_guard<std::mutex> g(g_mu);
        s           = script_for(name);
        woken       = g_woken.erase(uid) != 0;
        was_waiting = g_waiting.count(uid) != 0 && g_waiting[uid] == name;
    }
    // Only a txnstart waits after "Transaction started"; the same flow runs
    // straight through for the other actions.
    if (s.k == kind::started && txn->action != u_act::TXNSTART)
        s.k = kind::done;
    if (s.k == kind::done || s.k == kind::error) {
        apply(txn, s);
        finished(name);
        return s.k == kind::done ? M_STATE_MACHINE_STATUS_NEXT : M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    const bool cancel_ends = name != "canceled" && name != "device_done";
    if ((txn->cancel_reason != 0 && cancel_ends) || woken) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_waiting.erase(uid);
            g_waiters.erase(uid);
        }
        if (woken && !(txn->cancel_reason != 0 && cancel_ends)) {
            if (s.k == kind::wait)
                apply(txn, s);
            finished(name);
            return M_STATE_MACHINE_STATUS_NEXT;
        }
        finished(name);
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    if (!was_waiting) {
        if (s.k == kind::started) {
            txn->twophase = 2;
            u_txn_set_result(txn, U_RES_SUCCESS, "Transaction started");
            std::lock_guard<std::mutex> g(g_mu);
            if (txn->dev != nullptr)
                g_reap[txn] = u_txn_now_ms() + 900000;
        }
        std::lock_guard<std::mutex> g(g_mu);
        g_waiting[uid] = name;
        g_waiters[uid] = txn;
    }
    return M_STATE_MACHINE_STATUS_WAIT;
}

#define U_FLOW_NAME_STR(name) #name,
constexpr const char *k_names[] = {U_FLOW_CONSTRUCTORS(U_FLOW_NAME_STR) U_FLOW_NESTED(U_FLOW_NAME_STR)};
#undef U_FLOW_NAME_STR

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
    finished(std::string(k_names[I]) + ":" + std::to_string(reason));
    return M_STATE_MACHINE_STATUS_DONE;
}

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
        if (*a == *b)
            return i;
    }
    return 0;
}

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
    M_thread_mutex_lock(txn->lock);
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

} // namespace

void reset()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_scripts.clear();
    g_runs.clear();
    g_waiting.clear();
    g_woken.clear();
    g_waiters.clear();
    g_reap.clear();
    g_bl.clear();
    g_journal.clear();
    g_cancels  = 0;
    g_csv      = "name\r\nstub\r\n";
    g_merchant = merchant();
    g_uploads = 0;
}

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

merchant &merchant_template() { return g_merchant; }

int runs(const std::string &flow)
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_runs[flow];
}

int waiting(const std::string &flow)
{
    std::lock_guard<std::mutex> g(g_mu);
    int n = 0;
    for (const auto &w : g_waiting)
        n += w.second == flow ? 1 : 0;
    return n;
}

void wake(M_event_t *loop, const std::string &uid) { M_event_queue_task(loop, wake_task, M_strdup(uid.c_str())); }

std::vector<int> bl_events()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_bl;
}

int device_cancels()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_cancels;
}

void set_report_csv(const std::string &csv)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_csv = csv;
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
#define U_FLOW_DEFINE_NESTED(name)                                                                                \
    FLOWSTUB_WEAK M_state_machine_t *u_create_state_machine_##name() { return make_machine<index_of(#name)>(); }
U_FLOW_NESTED(U_FLOW_DEFINE_NESTED)
#undef U_FLOW_DEFINE_NESTED
#undef U_FLOW_DEFINE

/* ---- services of the device registry and the stored-transaction upload ---- */

FLOWSTUB_WEAK void u_devices_update_status(int, void *) {}
FLOWSTUB_WEAK void u_devices_external_select(const char *, void *) {}

FLOWSTUB_WEAK void u_devices_update_reap_time(u_txn_st *txn, uint64_t seconds)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reap[txn] = u_txn_now_ms() + seconds * 1000;
}

FLOWSTUB_WEAK void u_start_queued_upload_timer()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_uploads++;
}

// The card type's DB work: nothing stored for the merchant.
FLOWSTUB_WEAK bool load_bins(u_txn_st *) { return true; }

FLOWSTUB_WEAK u_merchinfo_t *u_merchinfo_create()
{
    auto *mi        = static_cast<u_merchinfo_t *>(M_malloc_zero(sizeof(u_merchinfo_t)));
    mi->trantypes   = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    mi->merch_ids   = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->merch_procs = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->rcpt_data   = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->term_flags  = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->currency    = 840;
    mi->country     = 840;
    M_str_cpy(mi->lang, sizeof(mi->lang), "en");
    return mi;
}

FLOWSTUB_WEAK void u_merchinfo_destroy(u_merchinfo_t *mi)
{
    if (mi == nullptr)
        return;
    M_hash_dict_destroy(mi->trantypes);
    M_hash_dict_destroy(mi->merch_ids);
    M_hash_dict_destroy(mi->merch_procs);
    M_hash_dict_destroy(mi->rcpt_data);
    M_hash_dict_destroy(mi->term_flags);
    M_free(mi);
}

FLOWSTUB_WEAK void u_devices_release(u_txn_st *txn)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reap.erase(txn);
}

FLOWSTUB_WEAK uint64_t u_devices_get_reap_time(const u_txn_st *txn)
{
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_reap.find(txn);
    return it != g_reap.end() ? it->second : 0;
}

FLOWSTUB_WEAK void u_devices_clear_reap_time(u_txn_st *txn)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reap.erase(txn);
}

FLOWSTUB_WEAK int u_devices_cancel(u_txn_st *, void (*)(int, M_hash_dict_t *, void *))
{
    std::lock_guard<std::mutex> g(g_mu);
    g_cancels++;
    return 1; // nothing running on the device: the cancel goes on at once
}

FLOWSTUB_WEAK bool u_devices_buffer_logging(const u_txn_st *) { return false; }
FLOWSTUB_WEAK void u_gui_release(u_txn_st *) {}

FLOWSTUB_WEAK void u_bl_record_event(const u_txn_st *, int event)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_bl.push_back(event);
}

FLOWSTUB_WEAK void u_bl_device_failure(const u_txn_st *, bool) {}

FLOWSTUB_WEAK void u_sysinfo_access_update(const u_txn_st *txn)
{
    // Called first thing when a transaction is destroyed: forget its waits.
    std::lock_guard<std::mutex> g(g_mu);
    for (auto it = g_waiters.begin(); it != g_waiters.end();) {
        if (it->second == txn) {
            g_waiting.erase(it->first);
            g_woken.erase(it->first);
            it = g_waiters.erase(it);
        } else {
            ++it;
        }
    }
    g_reap.erase(txn);
}

FLOWSTUB_WEAK void u_txn_update_rcpt_data(u_txn_st *) {}
FLOWSTUB_WEAK void u_txn_add_receipt_data(u_txn_st *) {}
FLOWSTUB_WEAK void u_txn_update_rcpt_output(u_txn_st *) {}

static char *report()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_csv.empty() ? nullptr : M_strdup(g_csv.c_str());
}

FLOWSTUB_WEAK char *u_hidlist() { return report(); }
FLOWSTUB_WEAK char *u_seriallist() { return report(); }
FLOWSTUB_WEAK char *u_btlist() { return report(); }
FLOWSTUB_WEAK char *u_blesrvlist() { return report(); }
FLOWSTUB_WEAK char *u_mfilist() { return report(); }
FLOWSTUB_WEAK char *u_devicetypes() { return report(); }
FLOWSTUB_WEAK char *u_sysinfo_access() { return report(); }
FLOWSTUB_WEAK char *u_bl_banned_report() { return report(); }
FLOWSTUB_WEAK char *u_bl_banned_history_report() { return report(); }
FLOWSTUB_WEAK char *u_sysinfo_connection_fails() { return report(); }
FLOWSTUB_WEAK char *u_sysinfo_ipdev_history() { return report(); }

FLOWSTUB_WEAK M_hash_dict_t *u_sysinfo_stats()
{
    M_hash_dict_t *d = M_hash_dict_create(4, 75, 0);
    M_hash_dict_insert(d, "transactions_total", "0");
    return d;
}

FLOWSTUB_WEAK const char *u_version_text() { return "Zorvane 0.1.0"; }
