// Helpers shared by the PAX flow machines: sending a request with its
// time-out, taking its reply, failures and the parameter store.
#ifndef ZORVANE_DEVICES_DRIVERS_PAX_FLOW_QX_PAX_FLOW_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_PAX_FLOW_QX_PAX_FLOW_INT_HPP

#include "devices/drivers/pax/qx_pax.h"

#include <quarnix/base.h>

namespace zorvane::pax::flow {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT  = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;

constexpr uint32_t k_flags = M_STATE_MACHINE_LINEAR_END;
constexpr char     FS      = 0x1C;
constexpr char     US      = 0x1F;

inline QX_dev_t     *dev_of(void *data) { return static_cast<QX_dev_t *>(data); }
inline QX_dev_pax_t *priv(QX_dev_t *dev) { return static_cast<QX_dev_pax_t *>(dev->driver_data); }

// Sends command with the fields of b (taken over; NULL for none) and starts
// the operation time-out when ms is not 0.
void send(QX_dev_t *dev, const char *command, M_buf_t *b, uint64_t ms);
// The reply of command, stopping the time-out; NULL while none is there.
M_parser_t *reply(QX_dev_t *dev, const char *command);
// The failure routine; returns the error status.
status_t fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);
// The reply's generic check; false (result set) on a failure code.
bool generic(QX_dev_t *dev, M_parser_t *p, const char *request_name);
// A decimal number at the front of the reply; false when there is none.
bool read_number(M_parser_t *p, uint64_t *out);
// The next field up to FS or the end of the reply (at most max characters,
// else false).
bool read_last_field(M_parser_t *p, char *buf, size_t size, size_t max);

uint64_t    get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0);
bool        get_bool(QX_dev_t *dev, uint64_t key);
const char *get_str(QX_dev_t *dev, uint64_t key);
M_hash_dict_t *result_dict(QX_dev_t *dev);
M_hash_dict_t *info_dict(QX_dev_t *dev);

// One machine of a sending and a receiving state.
M_state_machine_t *request_machine(const char *name, M_state_machine_state_cb send_fn,
                                   M_state_machine_state_cb recv_fn, uint64_t first_id = 1);

} // namespace zorvane::pax::flow

#endif
