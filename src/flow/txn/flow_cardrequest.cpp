// "Card request": the data of a swiped card that is no payment card.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

status_t start_state(void *data, uint64_t *)
{
    // Only the bit of value 2 counts: a type of 2 or 3 passes, while 0 or 1 ends the flow with
    // INVALID_PARAM before a swipe is asked for.
    if (!(unsupportedcard_req_type() & 2)) {
        u_txn_set_result(T(data), res::INVALID_PARAM, "request not enabled");
        return ERROR;
    }
    return NEXT;
}

status_t swipe_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return ERROR;
    // The swipe has to leave a plain "trackdata" entry. A card read that finished without one ends
    // here as not supported, so the later steps can count on the key.
    if (enc_has(txn, "trackdata"))
        return NEXT;
    u_txn_set_result(txn, res::CARD_NOT_SUPPORTED, "Missing unencrypted trackdata");
    return ERROR;
}

status_t finish_state(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Type 0 is what the offline lookup stores when no card object could be built from the track,
    // and only that is answered. A recognized type stops here, before the response is filled.
    if (txn->cardtype != 0) {
        u_txn_set_result(txn, res::CARD_NOT_SUPPORTED, "financial card");
        return ERROR;
    }
    cardclass_unsupportedcard_response(txn);
    return DONE;
}

} // namespace
} // namespace flow

using namespace flow;

M_state_machine_t *u_create_state_machine_cardrequest()
{
    M_state_machine_t *m = M_state_machine_create(st::CARD, "Card request", k_flow_flags);
    plain(m, 1, st::CARD, "Starting card request", start_state);
    nest(m, 2, st::CARD, "Requesting swipe", make_swipe(), nullptr, swipe_post);
    nest(m, 3, 0, "Determining cardtype", make_cardtype());
    plain(m, 4, 0, "Finishing card request", finish_state);
    return m;
}
