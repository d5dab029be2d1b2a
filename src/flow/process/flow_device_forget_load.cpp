// "Forget load": after a failed load the terminal counts as unloaded and its
// session keys are dropped, so that the next request loads it afresh.
#include "flow_dev.hpp"

#include <zorvane/enc_dict.h>

using namespace zorvane::flow;

namespace {

bool forget(u_txn_st *txn)
{
    stmt s("UPDATE \"terminal\" SET \"loadid\" = ?, \"next_loadid_ts\" = ?, \"next_e2e_ts\" = ? WHERE \"sid\" = ?");
    s.nulltext().null64().null64().text(txn->dev_serial);
    s.run(nullptr);
    return true;
}

bool pre_forget(void *data, status_t *, uint64_t *)
{
    u_txn_st *txn = T(data);
    ms_keystore_remove(txn->dev_serial);
    set_db_func(txn, forget);
    return true;
}

} // namespace

M_state_machine_t *u_create_state_machine_device_forget_load()
{
    M_state_machine_t *m = machine(ST_NONE, "Forget load");
    add_sub(m, 1, ST_NONE, "Forgetting device is loaded", u_create_state_machine_db_query(), pre_forget, nullptr);
    return m;
}
