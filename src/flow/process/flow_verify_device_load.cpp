// "Verify loading data": decides what the device must be loaded with and
// builds its loading data, for the requests that take cards.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

using namespace u_act;

status_t state_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->action & (TXNREQUEST | TXNQUICK | TXNSTART | TAB | STANDALONE | DEVICELOAD))
        return NEXT;
    if (txn->action == REQINPUT && M_str_caseeq(M_hash_dict_get_direct(txn->request, "u_inputtype"), "tip"))
        return NEXT;
    return DONE;
}

} // namespace

M_state_machine_t *u_create_state_machine_verify_device_load()
{
    M_state_machine_t *m = machine(ST_DEVICEOPEN, "Verify loading data");
    add_state(m, 1, ST_NONE, "Verify loading data", state_start);
    add_sub(m, 2, ST_DEVICEOPEN, "Checking if device needs loading", u_create_state_machine_device_loadtype_needed(),
            nullptr, nullptr);
    add_sub(m, 3, ST_DEVICEOPEN, "Setting device loading data", u_create_state_machine_device_set_ld(), nullptr,
            nullptr);
    return m;
}
