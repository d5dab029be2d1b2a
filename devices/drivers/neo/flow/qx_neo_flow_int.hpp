// Helpers of the NEO flow machines.
#ifndef ZORVANE_DEVICES_DRIVERS_NEO_FLOW_QX_NEO_FLOW_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_NEO_FLOW_QX_NEO_FLOW_INT_HPP

#include "devices/drivers/neo/qx_neo_int.hpp"

namespace zorvane::neo::flow {

constexpr uint32_t k_flags = M_STATE_MACHINE_LINEAR_END | M_STATE_MACHINE_SELF_CALL;

// Starts the request time-out and sends; the send primitive's status.
status_t request(QX_dev_t *dev, uint16_t command, const unsigned char *data, size_t len, const char *description);
// The reply's data as text (caller frees), trimmed.
char *reply_text(M_parser_t *p);
void  add_state(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb fn);
void  add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub, M_state_machine_pre_cb pre);

// Whether a reply (command and status) is a transaction result: the
// answer of a start, continue or complete, not an ACK.
bool is_txn_result(uint8_t command, uint8_t status);
// A transaction result came where it cannot be the awaited reply and is
// passed over: whatever an earlier transaction was owed has come.
void result_passed_over(QX_dev_t *dev, const char *where);

} // namespace zorvane::neo::flow

#endif
