// The readers of a load identifier's EMV configuration as the payment
// server sends it ("capks" and "cardparams" CSV, serialised "termparams")
// into a device's loading data. Each returns false with the transaction's
// result set when the text cannot be used; "termparams" also sets the
// transaction's cashback flag from "addltermcaps".
#ifndef ZORVANE_SRC_FLOW_PROCESS_FLOW_LD_PARSE_HPP
#define ZORVANE_SRC_FLOW_PROCESS_FLOW_LD_PARSE_HPP

#include "src/u_txn_int.hpp"

#include <zorvane/qx_load.h>

namespace zorvane::ld {

bool parse_capks(u_txn_st *txn, QX_load_t *load, const char *text);
bool parse_cardparams(u_txn_st *txn, QX_load_t *load, const char *text);
bool parse_termparams(u_txn_st *txn, QX_load_t *load, const char *text);

} // namespace zorvane::ld

#endif
