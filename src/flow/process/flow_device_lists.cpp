// The two list actions that need no open device: the devices connected in
// over the device servers, and a BLE scan followed by the list of what it
// found.
#include "flow_dev.hpp"
#include "flow_requests.hpp"
#include "src/u_devices_int.hpp"

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/io/m_io_ble.h>
#include <quarnix/thread/m_thread.h>

#include <limits>

using namespace zorvane::flow;

namespace {

/* ---- "IP Client List" ---------------------------------------------------- */

status_t ipclient_state(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    char     *csv = u_ipclientlist();
    u_txn_set_result_cvs(txn, U_RES_SUCCESS, csv);
    M_free(csv);
    return NEXT;
}

/* ---- "Listing BLE devices" ------------------------------------------------ */

// A scan runs on for its full time even when its request ends first (a
// network caller that went away cancels it): its end must then find no
// transaction. Each scan gets a token; a running request's token names it,
// and the request's early end (the cleanup of the scan's state) clears it.
struct scan_token {
    u_txn_st *txn;
};

struct scan_registry {
    M_thread_mutex_t *mu    = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    M_hash_u64vp_t   *scans = M_hash_u64vp_create(8, 75, 0, nullptr); // transaction -> its token
};

scan_registry &scans()
{
    static scan_registry r;
    return r;
}

uint64_t key_of(const u_txn_st *txn) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(txn)); }

// The scan's end, on the event loop.
void ble_scan_done_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *token = static_cast<scan_token *>(arg);
    M_thread_mutex_lock(scans().mu);
    u_txn_st *txn = token->txn;
    if (txn != nullptr)
        M_hash_u64vp_remove(scans().scans, key_of(txn), false);
    M_thread_mutex_unlock(scans().mu);
    M_free(token);
    if (txn == nullptr)
        return;
    M_thread_mutex_lock(txn->lock);
    txn->ble_scan_done = 1;
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

status_t ble_start(void *data, uint64_t *)
{
    u_txn_st      *txn   = T(data);
    const uint64_t ms    = u_req::ble_scan_timeout_ms(M_hash_dict_get_direct(txn->request, "timeout"));
    auto          *token = static_cast<scan_token *>(M_malloc_zero(sizeof(scan_token)));
    token->txn           = txn;
    txn->ble_scan_done   = 0;
    M_thread_mutex_lock(scans().mu);
    M_hash_u64vp_insert(scans().scans, key_of(txn), token);
    M_thread_mutex_unlock(scans().mu);
    if (!M_io_ble_scan(txn->loop, ble_scan_done_cb, token, ms)) {
        // Nothing to wait for: no scan could start on this system.
        M_thread_mutex_lock(scans().mu);
        M_hash_u64vp_remove(scans().scans, key_of(txn), false);
        M_thread_mutex_unlock(scans().mu);
        M_free(token);
        u_flow_log(txn, U_LOG_INFO, "BLE scan could not start");
        txn->ble_scan_done = 1;
    } else {
        u_flow_log(txn, U_LOG_DEBUG, "BLE scan started for %llu ms", static_cast<unsigned long long>(ms));
    }
    return NEXT;
}

// The request ended before its scan did: the scan's end finds no
// transaction.
status_t ble_forget(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    M_thread_mutex_lock(scans().mu);
    auto *token = static_cast<scan_token *>(M_hash_u64vp_get_direct(scans().scans, key_of(T(data))));
    if (token != nullptr) {
        token->txn = nullptr;
        M_hash_u64vp_remove(scans().scans, key_of(T(data)), false);
    }
    M_thread_mutex_unlock(scans().mu);
    return NEXT;
}

status_t ble_wait(void *data, uint64_t *) { return T(data)->ble_scan_done != 0 ? NEXT : WAIT; }

status_t ble_list(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    char     *csv = u_blelist();
    u_txn_set_result_cvs(txn, U_RES_SUCCESS, csv);
    M_free(csv);
    return DONE;
}

} // namespace

uint64_t u_req::ble_scan_timeout_ms(const char *timeout)
{
    constexpr uint64_t k_default = 30000;
    constexpr uint64_t k_max_s   = 86400;
    if (timeout == nullptr || *timeout == '\0')
        return k_default;
    uint64_t s = 0;
    for (const char *c = timeout; *c != '\0'; c++) {
        if (!M_chr_isdigit(*c))
            return k_default;
        s = s * 10 + static_cast<uint64_t>(*c - '0');
        if (s > k_max_s)
            return k_max_s * 1000;
    }
    return s == 0 ? k_default : s * 1000;
}

M_state_machine_t *u_create_state_machine_ipclientlist()
{
    M_state_machine_t *m = machine(ST_NONE, "IP Client List");
    add_state(m, 1, ST_NONE, "Generating ip client list", ipclient_state);
    return m;
}

M_state_machine_t *u_create_state_machine_ble_scan()
{
    M_state_machine_t *m = machine(ST_NONE, "Listing BLE devices");
    M_state_machine_cleanup_t *forget = u_flow_cleanup_create(0, "Forgetting BLE scan");
    M_state_machine_cleanup_insert_state(forget, 1, 0, "Forgetting BLE scan", ble_forget, nullptr, nullptr);
    u_flow_state(m, 1, ST_NONE, "Looking for BLE devices", ble_start, forget);
    add_state(m, 2, ST_NONE, "Looking for BLE devices", ble_wait);
    add_state(m, 3, ST_NONE, "Generating BLE device list", ble_list);
    return m;
}
