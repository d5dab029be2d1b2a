// "Send transaction data": the authorization, or with the deny-list queue
// flag the card deny-list check ("Check card status") and the queued
// payment.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_csv.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

// With the queue flag set and an action type other than 7, the run goes to state 2, the deny-list
// check that ends by storing the payment. Everything else goes to state 3 and is sent at once;
// type 7 takes that route even with the flag set.
status_t start_state(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    *next = ((txn->flags & U_FLAG_DENYLISTQUEUE) && u_pellorn_action_get_type(txn) != 7) ? 2 : 3;
    return NEXT;
}

// The nested status is handed on as it is. DONE from state 2 has to stay DONE: turned into NEXT it
// would run on into state 3 and send a payment that was just queued.
status_t pass_post(void *, status_t sub, uint64_t *) { return sub == DONE ? DONE : sub; }

status_t check_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    u_txn_load_card_data_into_pellorn_req(txn);
    M_hash_dict_insert(txn->server_request, "action", "admin");
    M_hash_dict_insert(txn->server_request, "admin", "carddenylist");
    M_hash_dict_insert(txn->server_request, "carddenylist", "list");
    M_hash_dict_insert(txn->server_request, "timeout", "2");
    return NEXT;
}

// ERROR from the exchange ends the check machine as DONE, so neither the answer nor the queue
// state runs. Any other status goes on to check_end.
status_t send_post(void *, status_t sub, uint64_t *) { return sub == ERROR ? DONE : NEXT; }

// Only a readable list without rows lets the payment reach the queue state; every other path
// returns ERROR with state 4 not entered.
status_t check_end(void *data, uint64_t *)
{
    u_txn_st   *txn = T(data);
    txn->retry_kind = 1;
    if (txn->server_class == 5)
        return ERROR;
    // The list is accepted only as raw text. An answer that was parsed into keys is handled below
    // as a failure, with its "verbiage" as the text.
    const bool kv = txn->server_response != nullptr && M_hash_dict_num_keys(txn->server_response) != 0;
    if (txn->server_class == 1 && !kv && txn->server_raw != nullptr && *txn->server_raw != '\0') {
        switch (denylist_rows(txn->server_raw)) {
            case 0:
                txn->u_code = 2;
                u_txn_set_result(txn, res::SUCCESS, "Transaction queued");
                M_hash_dict_insert(txn->response, "u_queued", "yes");
                return NEXT;
            case 1:
                u_txn_set_result(txn, res::PELLORN_AUTH_ERROR, "Card is on deny list");
                return ERROR;
            default:
                // An answer that cannot be read says nothing about the card:
                // the payment is not queued.
                break;
        }
    }
    const char *verb = kv ? M_hash_dict_get_direct(txn->server_response, "verbiage") : nullptr;
    int         code = u_pellorn_get_pellorn_error_type(txn);
    // The lookup has failed at this point, so a success number from the error type is replaced;
    // otherwise the caller would get SUCCESS together with a failure text.
    if (code == res::SUCCESS)
        code = res::PELLORN_ERROR;
    u_txn_set_result(txn, code, "Card deny list lookup failure: %s", (verb != nullptr && *verb != '\0') ? verb : "Failed");
    return ERROR;
}

// The upload timer is started only once the payment is stored. On failure the result becomes
// DBFAILURE only when user_data marks a stored decline; otherwise the result already set stays.
status_t store_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub == DONE) {
        u_start_queued_upload_timer();
        return NEXT;
    }
    const M_hash_dict_t *r = txn->user_data;
    if (r != nullptr && M_str_istrue(M_hash_dict_get_direct(r, "stored_decline"))) {
        const char *v = M_hash_dict_get_direct(r, "stored_decline_verbiage");
        u_txn_set_result(txn, res::DBFAILURE, "%s", v != nullptr ? v : "");
    }
    return sub;
}

} // namespace

// Rows of a deny-list answer: 0 header only, 1 data rows, -1 unreadable
// (no header, control bytes other than line ends and tabs, an unclosed
// quote).
int denylist_rows(const char *text)
{
    size_t quotes = 0;
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, fall
        // below 0x20 and make the whole answer unreadable.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 && c != '\r' && c != '\n' && c != '\t')
            return -1;
        if (c == 0x7f)
            return -1;
        if (c == '"')
            quotes++;
    }
    // A quote inside a quoted cell is written twice, so well-formed text has an even count: "a""b"
    // has four and passes, while "a,b without its closing quote has one and gives -1.
    if (quotes % 2 != 0)
        return -1;
    M_csv_t *csv = M_csv_parse(text, M_str_len(text), ',', '"', 0);
    if (csv == nullptr)
        return -1;
    const size_t cols   = M_csv_get_numcols(csv);
    bool         header = false;
    for (size_t c = 0; c < cols; c++) {
        const char *h = M_csv_get_header(csv, c);
        if (h != nullptr && *h != '\0')
            header = true;
    }
    // A row counts once it has one non-empty cell, so blank lines or rows of bare commas do not
    // put a card on the list. A header followed by an empty line gives 0; a header followed by a
    // row with one filled cell gives 1.
    size_t rows = 0;
    for (size_t r = 0; r < M_csv_get_numrows(csv); r++) {
        for (size_t c = 0; c < cols; c++) {
            const char *v = M_csv_get_cellbynum(csv, r, c);
            if (v != nullptr && *v != '\0') {
                rows++;
                break;
            }
        }
    }
    // The header and cell pointers belong to csv, so it is destroyed only after both loops are
    // through with them.
    M_csv_destroy(csv);
    if (!header)
        return -1;
    return rows == 0 ? 0 : 1;
}

M_state_machine_t *make_check_card_deny_list()
{
    M_state_machine_t *m = M_state_machine_create(st::PELLORN, "Check card status", k_flow_flags);
    plain(m, 1, st::PELLORN, "Checking card status", check_start);
    nest(m, 2, st::PELLORN, "Checking card status", u_create_state_machine_pellorn(), nullptr, send_post);
    plain(m, 3, 0, "Processing card status response", check_end);
    nest(m, 4, 0, "Queuing transaction data", u_create_state_machine_store_tran(), nullptr, store_post);
    return m;
}

// States 2 and 3 are alternatives picked by start_state, not successive steps; pass_post keeps the
// first from running into the second.
M_state_machine_t *make_txndatasend()
{
    M_state_machine_t *m = M_state_machine_create(1, "Send transaction data", k_flow_flags);
    plain(m, 1, 1, "Sending transaction data", start_state);
    nest(m, 2, 1, "Checking card status", make_check_card_deny_list(), nullptr, pass_post);
    nest(m, 3, 1, "Card send", make_cardsend(), nullptr, pass_post);
    return m;
}

} // namespace flow

M_state_machine_t *u_create_state_machine_txndatasend() { return flow::make_txndatasend(); }
M_state_machine_t *u_create_state_machine_check_card_deny_list() { return flow::make_check_card_deny_list(); }
