// "Verify - GUI": requests served by the host's own screen claim it and
// are checked against what it can do.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

using namespace u_act;

// Decides whether the host's own screen takes part in a request, claims it and brings it up.
// state_start sorts out the requests that go on without the screen, state_verify takes the claim
// and records it in gui_claimed, and state_show reads that mark before it touches the screen. A
// refusal sets the transaction's result first and then returns ERROR.
constexpr uint64_t k_gui_set = TXNREQUEST | TXNQUICK | TXNSTART | CARDREQUEST | REQINPUT;

bool no_device(const u_txn_st *txn)
{
    return txn->dev == nullptr;
}

status_t state_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->flags & U_FLAG_DEVICEONLY)
        return DONE;
    if (u_gui_features() != 0)
        return NEXT;
    if (txn->flags & U_FLAG_GUIONLY) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "GUI only requested but GUI not supported");
        return ERROR;
    }
    // With no screen features, a request that has a device simply goes on without the GUI; one
    // without a device is refused if its action is in k_gui_set.
    if (no_device(txn) && (txn->action & k_gui_set)) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "GUI does not support this action");
        return ERROR;
    }
    return DONE;
}

status_t state_verify(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (!u_devices_inuse_mark_gui(txn)) {
        u_txn_set_result(txn, U_RES_DEVICE_INUSE, "GUI is currently in use by another caller");
        return ERROR;
    }
    // Set before the feature checks, so the claim is on record even when one of them ends in
    // ERROR.
    txn->gui_claimed = 1;
    *next            = 4;
    // The entry features matter only when the screen must take the card data itself, with no
    // device or with GUI only asked for.
    if (!no_device(txn) && !(txn->flags & U_FLAG_GUIONLY))
        return NEXT;
    const uint32_t features = u_gui_features();
    if (txn->flags & U_FLAG_KEY) {
        if (!(features & 0x2)) {
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "GUI does not support KEY entry");
            return ERROR;
        }
        if (M_hash_dict_get_direct(txn->request, "u_foodamount") != nullptr) {
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "GUI does not support EBT FS qualified KEYED entry");
            return ERROR;
        }
        return NEXT;
    }
    if (!(features & 0x1)) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "GUI does not support SWIPE entry");
        return ERROR;
    }
    return NEXT;
}

status_t state_show(void *data, uint64_t *)
{
    if (T(data)->gui_claimed) {
        u_gui_reset();
        u_gui_show();
        u_gui_show_status();
    }
    return NEXT;
}

} // namespace

M_state_machine_t *u_create_state_machine_verify_gui()
{
    M_state_machine_t *m = machine(ST_NONE, "Verify - GUI");
    add_state(m, 1, ST_NONE, "Starting", state_start);
    add_state(m, 2, ST_NONE, "Verifying", state_verify);
    add_state(m, 4, ST_NONE, "Showing GUI", state_show);
    return m;
}
