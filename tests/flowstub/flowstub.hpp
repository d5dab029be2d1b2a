// Scripted stand-ins for the flows and for the core services that come
// later (device registry, deny list, access records, receipts, reports).
// Linked only into tests; every definition is weak, so a real implementation
// that has landed in the library takes its place.
//
// Every flow constructor builds a one-state machine whose step follows the
// script set for its name:
//   done     sets the scripted result (if any) and ends the machine;
//   error    sets the result and fails the state;
//   wait     waits until woken (wake) or the transaction is cancelled;
//   started  the txnstart waiting state: two-phase state 2, SUCCESS
//            "Transaction started", device reap time 900 s ahead, then
//            waits like "wait" (for other actions: done).
// A cancelled transaction makes every waiting flow fail, except the cancel
// flow ("canceled") and the device clean-up ("device_done").
#ifndef ZORVANE_TESTS_FLOWSTUB_HPP
#define ZORVANE_TESTS_FLOWSTUB_HPP

#include "src/u_txn_int.hpp"

#include <zorvane/card.h>

#include <map>
#include <string>
#include <vector>

namespace flowstub {

enum class kind { done, error, wait, started };

struct script {
    kind        k        = kind::done;
    int         result   = -1; // -1 leaves the result as it is
    std::string verbiage;
    std::vector<std::string> echo; // request keys copied into the response when done
};

struct merchant {
    uint32_t                 industry    = 1;
    uint32_t                 cardclasses = 0x2 | 0x4;
    uint32_t                 proc_flags  = 0;
    std::vector<std::string> trantypes{"sale", "return", "refund", "preauth", "balanceinq", "ebtfssale", "avsonly"};
    uint32_t                 dev_capabilities = 1;
};

// Restores every default (processing flows answer SUCCESS, helper flows
// leave the result alone) and forgets counts and events.
void reset();
void set(const std::string &flow, const script &s);
merchant &merchant_template();

// Times the flow's step finished (not counting waits).
int runs(const std::string &flow);
// Transactions now waiting in the flow.
int waiting(const std::string &flow);
// Wakes the transaction with that u_id (from any thread; runs on its loop).
void wake(M_event_t *loop, const std::string &uid);
// Deny-list events recorded (7 restricted failure, 8 validation failure).
std::vector<int> bl_events();
// Device cancels requested.
int device_cancels();
// CSV answered by the device list reports ("" answers no report).
void set_report_csv(const std::string &csv);
// Order of notable moments ("device_done", ...), for ordering checks.
std::vector<std::string> journal();

// Uploads of stored transactions queued.
int uploads();

} // namespace flowstub

#endif
