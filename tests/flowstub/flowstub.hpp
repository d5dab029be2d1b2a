// Scripted stand-ins for the flows and for the core services that come
// later (deny list, access records, receipts, system reports). The device
// stand-in claims its device in the real registry.
// Linked only into tests; every definition is weak, so a real implementation
// that has landed in the library takes its place. A few library calls are
// wrapped at link time instead (queued uploads counted, deny-list events
// and destroyed transactions seen first; see tests/CMakeLists.txt).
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
// The real machine of each stand-in runs end to end, with the library's own
// machines only, in the row of its action in e2e/test_actions_e2e.cpp.
#ifndef ZORVANE_TESTS_FLOWSTUB_HPP
#define ZORVANE_TESTS_FLOWSTUB_HPP

#include "src/u_txn_int.hpp"

#include <zorvane/card.h>

#include <cstdint>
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

// Restores every default (processing flows answer SUCCESS, helper flows
// leave the result alone) and forgets counts and events.
void reset();
void set(const std::string &flow, const script &s);

// Times the flow's step finished (not counting waits).
int runs(const std::string &flow);
// Transactions now waiting in the flow.
int waiting(const std::string &flow);
// Wakes the transaction with that u_id (from any thread; runs on its loop).
void wake(M_event_t *loop, const std::string &uid);
// Deny-list events recorded (7 restricted failure, 8 validation failure).
std::vector<int> bl_events();
// Order of notable moments ("device_done", ...), for ordering checks.
std::vector<std::string> journal();

// The transaction's load_needed and load_merge (dev_load_needs,
// dev_existed) when the flow last ran ({-1, -1}: never).
std::pair<int, int> load_seen(const std::string &flow);

// The device registry: the handle registered under a device id, the u_id
// holding it ("<free>"), and clearing it (handles destroyed; true when
// there were any: an open one is freed on the framework's loop).
QX_dev     *registered_device(const std::string &uid);
std::string device_owner(const std::string &uid);
bool        devices_clear();
// Build time stamp the application core answers.
void set_build_ts(int64_t ts);
// Uploads of stored transactions queued.
int uploads();
// Transactions destroyed since the program started (counted as their
// destruction begins).
uint64_t txn_destroyed();

} // namespace flowstub

#endif
