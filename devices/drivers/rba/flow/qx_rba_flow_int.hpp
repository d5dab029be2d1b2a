// Helpers shared by the RBA and UPP driver machines: sending, waiting for
// replies and ACKs, failures, the parameter store.
#ifndef ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_INT_HPP

#include "devices/drivers/rba/flow/qx_rba_flow.h"
#include "devices/drivers/rba/qx_rba_int.hpp"

#include <quarnix/base.h>

namespace zorvane::rba::flow {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT     = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t CONTINUE = M_STATE_MACHINE_STATUS_CONTINUE;
constexpr status_t ERROR    = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT     = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE     = M_STATE_MACHINE_STATUS_DONE;

// Machine flags: a next from the last state ends the machine as done.
constexpr uint32_t k_flags = M_STATE_MACHINE_LINEAR_END;
constexpr uint32_t k_flags_self = M_STATE_MACHINE_LINEAR_END | M_STATE_MACHINE_SELF_CALL;

inline QX_dev_t     *dev_of(void *data) { return static_cast<QX_dev_t *>(data); }
inline bool          is_upp(const QX_dev_t *dev) { return dev->dev_type == 2; }
inline variant       var_of(const QX_dev_t *dev) { return is_upp(dev) ? variant::upp : variant::rba; }
inline QX_dev_rba_t *priv(QX_dev_t *dev) { return static_cast<QX_dev_rba_t *>(dev->driver_data); }

// Queues one message; with ms > 0 starts the operation timer.
void send_len(QX_dev_t *dev, const char *text, size_t len, uint64_t ms = 5000);
void send(QX_dev_t *dev, const char *text, uint64_t ms = 5000);
void sendf(QX_dev_t *dev, uint64_t ms, const char *fmt, ...) M_PRINTF(3, 4);

// Sets the result and "error" through the driver's failure routine; returns
// the error status.
status_t fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);

// The reply of id wanted (the data after "NN."), stopping the operation
// timer; NULL while it has not come.
M_parser_t *reply(QX_dev_t *dev, int64_t wanted);
// True (timer stopped) once an ACK came.
bool ack(QX_dev_t *dev);

bool        flag(QX_dev_t *dev, uint64_t key);
void        put_flag(QX_dev_t *dev, uint64_t key, bool v);
uint64_t    get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0);
const char *get_str(QX_dev_t *dev, uint64_t key);

// The result dictionary (made when missing).
M_hash_dict_t *result_dict(QX_dev_t *dev);

// A machine of one state that ends at once with success.
M_state_machine_t *immediate(const char *name);

// Serial number right-justified in 8 characters: the last 8 when longer,
// '0' filled on the left when shorter.
void serial8(const char *in, size_t len, char out[9]);

// Language digit of a language number ("1" English, "2" Spanish, "3"
// French; German and Italian "1"); 0 for none.
char lang_digit(int lang);

} // namespace zorvane::rba::flow

#endif
