// Merchant information of a transaction: the parsers of the three cached
// answers, the permission check and the machines that pull and load them.
#ifndef ZORVANE_SRC_FLOW_PROCESS_U_MERCHINFO_HPP
#define ZORVANE_SRC_FLOW_PROCESS_U_MERCHINFO_HPP

#include "src/u_flows.hpp"

// Set of the "|"-separated names of a text (case-insensitive keys).
M_hash_dict_t *u_merchinfo_explode_perms(const char *text);
// Industry letter of the merchant, NULL when none matches.
const char *u_merchinfo_to_code(const u_txn_st *txn);
// Whether the user holds the permissions the action needs with this
// merchant and device; false with "Missing <permission> permission".
bool u_merchinfo_verifyperms(const u_txn_st *txn, char *msg, size_t msg_len);
// Parsers of the getperms CSV, the cardparams CSV and the serialised
// termparams; false with the transaction's result set.
bool u_merchinfo_user_load(u_txn_st *txn, const char *text);
bool u_merchinfo_cardparam_load(u_txn_st *txn, const char *text);
bool u_merchinfo_termparams_load(u_txn_st *txn, const char *text);

M_state_machine_t *u_create_state_machine_merchinfo_pull();
M_state_machine_t *u_create_state_machine_merchinfo_load();

#endif
