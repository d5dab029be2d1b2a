// Scripted outcomes of the simulated payment server: one table, shared by
// the program pay_server_cli (--outcome NAME) and the sale scenario tests.
// Every outcome answers the merchant's administrative requests (password,
// permissions, card and terminal parameters, BIN ranges, the standin key)
// as a merchant
// allowed everything, and the card deny-list lookup with an empty list (no
// card is on it); the outcome decides how the transactions themselves
// (every action other than chkpwd, admin and termload) are answered.
//
//   name             transaction answer
//   approve          code=AUTH, verbiage APPROVED, a new auth number and ttid each
//   decline          code=DENY, verbiage DECLINED
//   decline-amount   as decline for amounts of 100.00 and more ("DECLINED - OVER LIMIT"),
//                    else as approve
//   pin-required     code=DENY, verbiage "PIN REQUIRED"
//   wrong-pin        code=DENY, verbiage "INCORRECT PIN"
//   silent           no answer at all (the connection stays open)
//   down             every connection is closed at once (nothing listens in effect)
#ifndef ZORVANE_TESTS_SIM_PAY_OUTCOMES_HPP
#define ZORVANE_TESTS_SIM_PAY_OUTCOMES_HPP

#include "sim/pay_server.hpp"

#include <functional>
#include <string>
#include <vector>

namespace sim {

struct pay_outcome {
    std::string name;
    std::string what;
};
const std::vector<pay_outcome> &pay_outcomes();

// Scripts the server for the outcome; false for an unknown name. When
// given, before_answer runs on the server's thread before each transaction
// is answered (a test holds an answer there until it is ready for it).
bool apply_pay_outcome(pay_server &srv, const std::string &name,
                       std::function<void(const std::string &body)> before_answer = {});

// After apply_pay_outcome: the card deny-list lookup answers that the card
// is on the list, whichever card it is.
void pay_deny_every_card(pay_server &srv);

// True for the requests apply_pay_outcome answers as the merchant's
// administration (chkpwd, admin, termload).
bool pay_is_admin(const std::string &body);

// A value the library stored encrypted to the merchant's standin key (the
// one the outcomes hand out), read back with the private key: e_id is the
// record's "e_id", value an "e_" value. "" when it cannot be read.
std::string standin_decrypt(const std::string &e_id, const std::string &value);

} // namespace sim

#endif
