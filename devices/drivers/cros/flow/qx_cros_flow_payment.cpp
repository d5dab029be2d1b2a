// Stand-in for the payment complete machine until the payment flows are
// built: a machine that ends DONE at once (the cancel flow nests it to hand
// a declining online result back to the reader). Replaced whole, with this
// file, by the payment flows.
#include "devices/drivers/cros/qx_cros_int.hpp"

namespace {

M_state_machine_status_t st_done(void *data, uint64_t *)
{
    QX_dev_log(static_cast<QX_dev_t *>(data), QX_LOG_DEBUG, "Online result not returned: payment flows not built");
    return M_STATE_MACHINE_STATUS_DONE;
}

} // namespace

extern "C" M_state_machine_t *QX_cros_flow_payment_complete(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "payment complete", zorvane::cros::k_flags);
    M_state_machine_insert_state(m, 1, 0, "return online result", st_done, nullptr, nullptr);
    return m;
}
