// The two list actions that need no open device: the devices connected in
// over the device servers, and a BLE scan followed by the list of what it
// found.
#include "flow_dev.hpp"
#include "flow_requests.hpp"
#include "src/u_devices_int.hpp"

#include <quarnix/io/m_io_ble.h>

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

// The scan's end, on the event loop.
void ble_scan_done_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    u_txn_st *txn = T(arg);
    M_thread_mutex_lock(txn->lock);
    txn->ble_scan_done = 1;
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

status_t ble_start(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    const uint64_t ms  = u_req::ble_scan_timeout_ms(M_hash_dict_get_direct(txn->request, "timeout"));
    txn->ble_scan_done = 0;
    if (!M_io_ble_scan(txn->loop, ble_scan_done_cb, txn, ms)) {
        // Nothing to wait for: no scan could start on this system.
        u_flow_log(txn, U_LOG_INFO, "BLE scan could not start");
        txn->ble_scan_done = 1;
    } else {
        u_flow_log(txn, U_LOG_DEBUG, "BLE scan started for %llu ms", static_cast<unsigned long long>(ms));
    }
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
    add_state(m, 1, ST_NONE, "Looking for BLE devices", ble_start);
    add_state(m, 2, ST_NONE, "Looking for BLE devices", ble_wait);
    add_state(m, 3, ST_NONE, "Generating BLE device list", ble_list);
    return m;
}
