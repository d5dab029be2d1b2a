// The "Reversal" clean-up of a transaction machine: a cancel reverses the
// transaction on its way out, an error or a normal end does not.
#include "flowstub/flowstub.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <quarnix/base/m_hash_dict.h>

#include <gtest/gtest.h>

namespace {

// WAIT leaves the machine standing in its current state, so run returns while the transaction is
// unfinished. That is the gap in which the canceled row resets it.
M_state_machine_status_t parked(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_WAIT; }
M_state_machine_status_t failing(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_ERROR_STATE; }
M_state_machine_status_t passing(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_NEXT; }

TEST(CleanupReversal, OnlyACancelReverses)
{
    struct tc {
        const char              *name;
        M_state_machine_state_cb step;
        bool                     cancel; // reset with the cancel reason while parked
        int                      reversals;
    };
    const tc cases[] = {
        {"canceled while waiting", parked, true, 1},
        {"failed", failing, false, 0},
        {"ended normally", passing, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        flowstub::reset();
        M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
        M_hash_dict_insert(d, "action", "sale");
        u_txn_st *txn = u_txn_create(nullptr, d, nullptr);
        M_hash_dict_destroy(d);

        M_state_machine_t *m = M_state_machine_create(0, "Transaction", M_STATE_MACHINE_LINEAR_END);
        M_state_machine_cleanup_t *cl = u_create_state_machine_cleanup_reversal();
        // The clean-up hangs on state 1, which has already passed when state 2 waits, fails or
        // ends, so the rows show whether it still acts for a later state.
        M_state_machine_insert_state(m, 1, 0, "Starting", passing, cl, nullptr);
        M_state_machine_cleanup_destroy(cl);
        M_state_machine_insert_state(m, 2, 0, "Working", c.step, nullptr, nullptr);
        M_state_machine_status_t st = M_state_machine_run(m, txn);
        if (c.cancel) {
            ASSERT_EQ(st, M_STATE_MACHINE_STATUS_WAIT);
            // A second run follows the reset and its status replaces WAIT in st, so the check
            // below proves that the canceled machine does not stay parked.
            M_state_machine_reset(m, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
            st = M_state_machine_run(m, txn);
        }
        EXPECT_NE(st, M_STATE_MACHINE_STATUS_WAIT);
        // The expected count is per row, which is why flowstub::reset() comes before each
        // transaction: the canceled row runs first and leaves one reversal behind.
        EXPECT_EQ(flowstub::runs("reversal"), c.reversals);
        M_state_machine_destroy(m);
        u_txn_destroy(txn);
    }
}

} // namespace
