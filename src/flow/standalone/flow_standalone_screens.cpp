// Screens of the standalone loop between transactions: the message screens
// (bad credentials, permission error, failure), the decline menu, the replay
// of the last result, the partial-approval confirmation with its reversal
// and the printing of the receipts the loop keeps.
#include "src/flow/standalone/flow_standalone.hpp"

#include "src/flow/process/flow_requests.hpp"
#include "src/flow/txn/flow_txn_int.hpp"

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace {

using namespace u_flow;
using zorvane::standalone::cap_confirm;
using zorvane::standalone::cap_display;
using zorvane::standalone::cap_list;
using zorvane::standalone::cap_print;

uint32_t caps_of(const u_txn_st *txn) { return static_cast<uint32_t>(txn->dev_capabilities); }

// A message id without text gives an empty string, so callers can pass the result straight to a
// format, a list or the device without a null check.
const char *msg(const u_txn_st *txn, uint64_t id)
{
    const char *t = u_get_display_message_merch(txn, id);
    return t != nullptr ? t : "";
}

// The order of ids becomes the order of the menu, and the device answers with the position counted
// from 0. Whoever changes the ids in a menu must change the index tests in its choice handler too.
// The new list belongs to the caller, which passes it on to select_list.
M_list_str_t *msg_list(const u_txn_st *txn, std::initializer_list<uint64_t> ids)
{
    M_list_str_t *l = M_list_str_create(M_LIST_STR_NONE);
    for (uint64_t id : ids)
        M_list_str_insert(l, msg(txn, id));
    return l;
}

// Queues a list selection; NEXT, or the "Request Failure" result and ERROR.
status_t select_list(u_txn_st *txn, const char *title, M_list_str_t *items)
{
    // The language goes to the device before the request is queued, so the prompt that follows
    // runs under the merchant's display language.
    zorvane::standalone::set_languages(txn);
    const QX_result_t r = QX_dev_select_from_list(txn->dev, title, items, u_devices_event_done, txn);
    // select_list takes over the list and frees it whether or not the request could be queued;
    // callers must not touch it after the call.
    M_list_str_destroy(items);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    return u_flow_device_start_failed(txn, "Select From List", r);
}

// Queues a message; NEXT, or DEVICE_ERROR "Request Failure - Display Message".
status_t display(u_txn_st *txn, uint64_t id)
{
    zorvane::standalone::set_languages(txn);
    if (QX_dev_display_string(txn->dev, msg(txn, id), u_devices_event_done, txn) == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Request Failure - Display Message");
    return ERROR;
}

// The index a list selection answered; -1 when none or not a number.
int64_t answered_idx(const M_hash_dict_t *d)
{
    // A missing dictionary, a missing "idx" and a malformed one all come back as -1. A handler
    // that must tell "no answer" from "bad answer" has to look at "idx" itself, as decline_choice
    // does.
    return zorvane::standalone::list_index(d != nullptr ? M_hash_dict_get_direct(d, "idx") : nullptr);
}

// A selection result that is not SUCCESS: TIMEOUT, CANCEL or a device failure.
status_t selection_failed(u_txn_st *txn, int r, const M_hash_dict_t *d, const char *timeout_text)
{
    // The error text may be read out of d, so callers destroy d after this returns and not before.
    // Every branch leaves a result on the transaction before ERROR is returned.
    if (r == QX_RESULT_TIMEOUT)
        u_txn_set_result(txn, U_RES_TIMEOUT, "%s", timeout_text);
    else if (r == QX_RESULT_CANCEL)
        u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
    else
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failure - Select From List: (%s) %s", QX_result_to_str(r),
                         u_devices_error(d, r));
    return ERROR;
}

// ---- message screens ------------------------------------------------------

template <uint64_t Id>
status_t screen_show(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Without a display no request is queued and no event would arrive, so the wait in state 2
    // must be skipped. The jump goes to state 4, which keeps the delay of the screen.
    if (!(caps_of(txn) & cap_display)) {
        *next = 4;
        return NEXT;
    }
    return display(txn, Id);
}

// Cancel and timeout count as a message that was shown, so the machine goes on to its delay. Other
// results than these and SUCCESS end it with DEVICE_ERROR. The dictionary is destroyed on both
// paths, after its error text was used.
status_t screen_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = NEXT;
    if (r != QX_RESULT_SUCCESS && r != QX_RESULT_CANCEL && r != QX_RESULT_TIMEOUT) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failure - Display Message: (%s) %s", QX_result_to_str(r),
                         u_devices_error(d, r));
        st = ERROR;
    }
    M_hash_dict_destroy(d);
    return st;
}

// The message id is a template argument because a state function receives just the transaction
// pointer and the next state; each id thereby gets its own function. State 4 must keep its number,
// since screen_show jumps there when the device has no display.
template <uint64_t Id>
M_state_machine_t *make_screen(const char *name)
{
    M_state_machine_t *m = u_flow_create(0, name);
    u_flow_state(m, 1, 0, name, screen_show<Id>);
    u_flow_state(m, 2, 0, name, u_flow_device_wait);
    u_flow_state(m, 3, 0, name, screen_result);
    u_flow_sub(m, 4, 0, "Showing message", u_create_state_machine_delay_2m());
    return m;
}

// ---- printing -------------------------------------------------------------

template <bool Merchant>
status_t printing_msg(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Without a display the three message states are passed over and printing starts at once in
    // state 4. The jump also avoids waiting for an event that was not requested.
    if (!(caps_of(txn) & cap_display)) {
        *next = 4;
        return NEXT;
    }
    return display(txn, 102);
}

// Picks up the event of a message and drops its result: a message that failed or was cancelled
// does not stop the receipt. The dictionary still has to be freed here.
status_t take_any(void *data, uint64_t *)
{
    M_hash_dict_t *d = nullptr;
    u_devices_get_res(T(data), &d);
    M_hash_dict_destroy(d);
    return NEXT;
}

// The receipt text is chosen at compile time, merchant or customer copy. A receipt that was not
// kept is null and becomes an empty string, because strlen must not be given null; the device then
// gets a print request of length 0.
template <bool Merchant>
status_t print_start(void *data, uint64_t *)
{
    u_txn_st   *txn  = T(data);
    const char *text = Merchant ? txn->rcpt_merch : txn->rcpt_cust;
    if (text == nullptr)
        text = "";
    const QX_result_t r = QX_dev_print(txn->dev, reinterpret_cast<const unsigned char *>(text), std::strlen(text),
                                       u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    return u_flow_device_start_failed(txn, "Print", r);
}

// Chooses between the two closing states by number: 7 shows the no-paper message and ends in
// error, 8 clears the screen and ends well. Other failures set DEVICE_ERROR and end the machine
// here, without either screen.
status_t print_result(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = NEXT;
    if (r == QX_RESULT_NOPAPER) {
        *next = 7;
    } else if (r == QX_RESULT_SUCCESS) {
        *next = 8;
    } else {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failure - Print: (%s) %s", QX_result_to_str(r),
                         u_devices_error(d, r));
        st = ERROR;
    }
    M_hash_dict_destroy(d);
    return st;
}

// These two run after a closing sub-machine and ignore its status. The outcome of the print
// decides how the machine ends, so a failed screen clearing does not turn a printed receipt into
// an error, and a well shown no-paper message does not turn a missing one into success.
status_t end_done(void *, status_t, uint64_t *) { return DONE; }
status_t end_error(void *, status_t, uint64_t *) { return ERROR; }

// States 1 to 3 show the message, 4 to 6 print, and 7 and 8 are alternatives. print_result picks
// one of the two and its post function ends the machine there, so the no-paper screen does not run
// on into the clearing. The numbers 4, 7 and 8 are written into the functions above and must move
// together with them.
template <bool Merchant>
M_state_machine_t *make_print_one()
{
    const char *name  = Merchant ? "Print Receipt - Merchant" : "Print Receipt - Customer";
    const char *descr = Merchant ? "Printing merchant receipt" : "Printing customer receipt";
    M_state_machine_t *m = u_flow_create(0, name);
    u_flow_state(m, 1, 0, "Showing printing message", printing_msg<Merchant>);
    u_flow_state(m, 2, 0, "Showing printing message", u_flow_device_wait);
    u_flow_state(m, 3, 0, "Showing printing message", take_any);
    u_flow_state(m, 4, 0, descr, print_start<Merchant>);
    u_flow_state(m, 5, 0, descr, u_flow_device_wait);
    u_flow_state(m, 6, 0, descr, print_result);
    u_flow_sub(m, 8, 0, "Clearing screen", u_create_state_machine_clearscreen(), nullptr, end_done);
    u_flow_sub(m, 7, 0, "Showing no paper message", u_create_state_machine_nopaper_msg(), nullptr, end_error);
    return m;
}

status_t tear_msg(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Without a display just the message states are skipped; the jump lands on the delay in state
    // 5, so there is still a pause between the two receipts.
    if (!(caps_of(txn) & cap_display)) {
        *next = 5;
        return NEXT;
    }
    return display(txn, 103);
}

// The merchant copy comes first, then the tear message and the pause, then the customer copy. Each
// copy is a complete make_print_one machine with its own printing message and its own paper check.
M_state_machine_t *make_print_both()
{
    M_state_machine_t *m = u_flow_create(0, "Print Receipt - Both");
    u_flow_sub(m, 1, 0, "Printing merchant and customer receipt", make_print_one<true>());
    u_flow_state(m, 2, 0, "Showing tear message", tear_msg);
    u_flow_state(m, 3, 0, "Showing tear message", u_flow_device_wait);
    u_flow_state(m, 4, 0, "Showing tear message", take_any);
    u_flow_sub(m, 5, 0, "Printing merchant and customer receipt", u_create_state_machine_delay_2s());
    u_flow_sub(m, 6, 0, "Printing customer receipt", make_print_one<false>());
    return m;
}

// Settles what can be decided without asking. No printer leads to state 7, which ends the machine
// as done. A printer without a list on the device leads to state 4, which prints both copies
// unasked.
status_t receipt_menu(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (!(caps_of(txn) & cap_print)) {
        *next = 7;
        return NEXT;
    }
    if (!(caps_of(txn) & cap_list)) {
        *next = 4;
        return NEXT;
    }
    // The four items answer as index 0 to 3, and receipt_choice maps them to states 4, 5, 6 and 7
    // in that order.
    return select_list(txn, msg(txn, 97), msg_list(txn, {98, 99, 100, 101}));
}

status_t receipt_choice(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = NEXT;
    if (r == QX_RESULT_SUCCESS) {
        // Index 0 prints both copies, 1 the merchant's and 2 the customer's. The rest goes to
        // state 7 and prints nothing: the fourth item with index 3, but also -1 for an answer that
        // is missing or no number.
        const int64_t idx = answered_idx(d);
        *next             = idx == 0 ? 4 : idx == 1 ? 5 : idx == 2 ? 6 : 7;
    } else {
        st = selection_failed(txn, r, d, "Timeout printing receipt");
    }
    M_hash_dict_destroy(d);
    return st;
}

// After a print: DONE ends the machine; anything else offers the menu again.
// A device without a list has no menu to offer: after its one attempt (the
// no-paper screen was shown) the loop goes on instead of printing again and
// again.
status_t printed_post(void *data, status_t sub, uint64_t *next)
{
    // With a list on the device, a failed print leads back to state 1, so another choice can be
    // made, for example after paper was put in.
    if (sub == DONE || !(caps_of(T(data)) & cap_list))
        return DONE;
    *next = 1;
    return NEXT;
}

// Ends with DONE and not with an error, so a parent machine sees "no receipt wanted" and "no
// printer" as a normal end.
status_t not_printing(void *, uint64_t *) { return DONE; }

// ---- decline menu ---------------------------------------------------------

status_t decline_menu(void *data, uint64_t *)
{
    u_txn_st *txn   = T(data);
    // The title is allocated for this call and freed below once the request has been queued, also
    // when queueing failed.
    char     *title = u_txn_gen_done_message(txn);
    // The print item is appended last, so indexes 0 and 1 mean the same with and without a
    // printer. decline_choice tests the same capability again before it accepts index 2.
    const bool print = (caps_of(txn) & cap_print) != 0;
    status_t   st    = select_list(txn, title != nullptr ? title : "",
                                   print ? msg_list(txn, {54, 4, 97}) : msg_list(txn, {54, 4}));
    M_free(title);
    return st;
}

// Starts from DONE, so a branch that leaves st alone ends the menu normally. Printing is the one
// choice that stays inside this machine, by going on to state 4.
status_t decline_choice(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = DONE;
    if (r == QX_RESULT_SUCCESS) {
        // Keeps "no index" apart from "bad index", which answered_idx both reports as -1. A
        // success without "idx" ends the menu as done, while a value such as "x" falls through to
        // ERROR.
        const bool    has = d != nullptr && non_empty(M_hash_dict_get_direct(d, "idx"));
        const int64_t idx = answered_idx(d);
        if (!has) {
            st = DONE;
        } else if (idx == 0) {
            // The machine ends with DONE here just as for index 1; the flag on the transaction is
            // the sole difference between the two choices.
            txn->retry_same = 1;
        } else if (idx == 1) {
            st = DONE;
        } else if (idx == 2 && (caps_of(txn) & cap_print)) {
            *next = 4;
            st    = NEXT;
        } else {
            // Reached by an index outside the offered menu, for example 3, or 2 on a device
            // without a printer, where the menu had two items.
            st = ERROR;
        }
    } else {
        st = selection_failed(txn, r, d, "Timeout");
    }
    M_hash_dict_destroy(d);
    return st;
}

// The status of the receipt machine is ignored on purpose of the flow: printed or not, the decline
// menu comes up again, so that the other two choices remain open.
status_t decline_printed_post(void *, status_t, uint64_t *next)
{
    *next = 1;
    return NEXT;
}

// ---- last result ----------------------------------------------------------

status_t last_restore(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // The response is emptied first, so that no field of another response mixes with the saved
    // one. With nothing saved it stays empty.
    u_flow_dict_reset(&txn->response);
    // A duplicate is merged, which leaves the saved response with the transaction, so the last
    // result can be shown again later.
    if (txn->sa_saved_response != nullptr)
        M_hash_dict_merge(&txn->response, M_hash_dict_duplicate(txn->sa_saved_response));
    // Code and result go back together with the response; the screen in the next state runs on the
    // transaction as it stood after the saved one.
    txn->u_code = txn->sa_saved_u_code;
    txn->result = txn->sa_saved_result;
    return NEXT;
}

// Undoes last_restore once the screen is done, so the restored values do not pass for the result
// of whatever runs next. The saved copies are not touched.
status_t last_clear(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    u_flow_dict_reset(&txn->response);
    txn->u_code = 0;
    txn->result = 0;
    return NEXT;
}

// ---- partial approval -----------------------------------------------------

status_t nsf_check(void *data, uint64_t *next)
{
    u_txn_st     *txn  = T(data);
    char        authamount[32];
    // An authamount that is missing, empty or zero means there is no partial approval. The machine
    // ends here with DONE and does not get near the reversal in state 4.
    if (!zorvane::standalone::partial_amount(M_hash_dict_get_direct(txn->response, "authamount"), authamount,
                                             sizeof(authamount)))
        return DONE;
    // Nobody can be asked on a device without a confirmation prompt, so the partial approval is
    // not kept: the jump goes straight to the reversal.
    if (!(caps_of(txn) & cap_confirm)) {
        *next = 4;
        return NEXT;
    }
    zorvane::standalone::set_languages(txn);
    char *prompt = nullptr;
    // The text names the approved amount, for example message 76 followed by "12.05", while the
    // amount argument of the confirm call below carries the amount the request asked for.
    M_asprintf(&prompt, "%s %s", msg(txn, 76), authamount);
    const int64_t amount = zorvane::standalone::amount_cents(M_hash_dict_get_direct(txn->request, "amount"));
    // A negative amount is turned into 0 before the cast, since -1 as an unsigned 64-bit number
    // would be an enormous amount on the device.
    const QX_result_t r  = QX_dev_confirm(txn->dev, prompt, nullptr, u_get_trantype(txn),
                                          static_cast<uint64_t>(amount > 0 ? amount : 0), u_devices_event_done, txn);
    M_free(prompt);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Request Failure - Partial Auth Prompt");
    return ERROR;
}

// Keeping the partial approval takes a success and a true "confirmed" value. A refusal, a cancel,
// a timeout, a device failure and a missing answer all return NEXT, and the next state is the
// reversal.
status_t nsf_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    const char    *c   = d != nullptr ? M_hash_dict_get_direct(d, "confirmed") : nullptr;
    const bool     yes = r == QX_RESULT_SUCCESS && c != nullptr && M_str_istrue(c);
    // c points into d, so the answer is evaluated into yes before the dictionary goes away.
    M_hash_dict_destroy(d);
    return yes ? DONE : NEXT;
}

} // namespace

namespace zorvane::standalone {

// Sets default and current language to the same merchant language, so a language left from an
// earlier prompt does not carry over. The results of both calls are not looked at.
void set_languages(u_txn_st *txn)
{
    const int lang = u_get_display_language_merch(txn);
    QX_dev_set_default_language(txn->dev, lang);
    QX_dev_set_current_language(txn->dev, lang);
}

// Turns a decimal amount into hundredths, so "12.05" gives 1205. Null and empty give 0, which
// partial_amount takes as "no amount".
int64_t amount_cents(const char *s)
{
    if (s == nullptr || *s == '\0')
        return 0;
    return M_atofi100(s);
}

// Accepts digits and nothing else, so a sign or a space gives -1 and a valid answer cannot be
// negative. The limit of nine digits keeps the value at 999999999 or below, far from any overflow:
// "2" gives 2, "-2" and "1234567890" give -1.
int64_t list_index(const char *v)
{
    if (v == nullptr || *v == '\0' || std::strlen(v) > 9)
        return -1;
    for (const char *p = v; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return -1;
    }
    return M_str_to_int64(v);
}

// Rewrites the amount in a fixed form with two decimals. 1205 splits into 12 and 5 and prints as
// "12.05"; 7 prints as "0.07". When it returns false, buf has not been written and must not be
// read.
bool partial_amount(const char *authamount, char *buf, size_t buf_len)
{
    const int64_t ac = amount_cents(authamount);
    if (ac < 1)
        return false;
    M_snprintf(buf, buf_len, "%lld.%02lld", static_cast<long long>(ac / 100), static_cast<long long>(ac % 100));
    return true;
}

} // namespace zorvane::standalone

// The three failure screens are one and the same machine and differ in message id and name.
M_state_machine_t *u_create_state_machine_bad_credentials() { return make_screen<77>("Display Bad Credentials"); }
M_state_machine_t *u_create_state_machine_perms_error() { return make_screen<78>("Display Failure Message"); }
M_state_machine_t *u_create_state_machine_standalone_failure() { return make_screen<58>("Display Failure Message"); }

M_state_machine_t *u_create_state_machine_standalone_print_receipt_merch() { return make_print_one<true>(); }
M_state_machine_t *u_create_state_machine_standalone_print_receipt_cust() { return make_print_one<false>(); }
M_state_machine_t *u_create_state_machine_standalone_print_receipt_both() { return make_print_both(); }

// The state numbers are a contract with receipt_menu and receipt_choice, which jump to 4, 5, 6 and
// 7 by number. printed_post follows each print, so the machine does not slide from one print state
// into the next.
M_state_machine_t *u_create_state_machine_standalone_print_receipt()
{
    M_state_machine_t *m = u_flow_create(0, "Print Receipt");
    u_flow_state(m, 1, 0, "Requesting selection", receipt_menu);
    u_flow_state(m, 2, 0, "Waiting for selection", u_flow_device_wait);
    u_flow_state(m, 3, 0, "Processing selection", receipt_choice);
    u_flow_sub(m, 4, 0, "Printing merchant and customer receipt", make_print_both(), nullptr, printed_post);
    u_flow_sub(m, 5, 0, "Printing merchant receipt", make_print_one<true>(), nullptr, printed_post);
    u_flow_sub(m, 6, 0, "Printing customer receipt", make_print_one<false>(), nullptr, printed_post);
    u_flow_state(m, 7, 0, "Not printing receipts", not_printing);
    return m;
}

// State 4 holds the whole receipt machine with its own menu, and decline_printed_post leads from
// there back to state 1. The loop ends through decline_choice, or through a menu request that
// cannot be queued.
M_state_machine_t *u_create_state_machine_standalone_decline()
{
    M_state_machine_t *m = u_flow_create(0, "Display Decline");
    u_flow_state(m, 1, 0, "Requesting selection", decline_menu);
    u_flow_state(m, 2, 0, "Waiting for selection", u_flow_device_wait);
    u_flow_state(m, 3, 0, "Processing selection", decline_choice);
    u_flow_sub(m, 4, 0, "Printing receipt", u_create_state_machine_standalone_print_receipt(), nullptr,
               decline_printed_post);
    return m;
}

// The order matters: the saved result must be in place before the result screen of state 2 runs,
// and it is cleared after it.
M_state_machine_t *u_create_state_machine_last_tran_result()
{
    const char        *d = "Showing Last Transaction Result";
    M_state_machine_t *m = u_flow_create(0, d);
    u_flow_state(m, 1, 0, d, last_restore);
    u_flow_sub(m, 2, 0, d, u_create_state_machine_txndone());
    u_flow_state(m, 3, 0, d, last_clear);
    return m;
}

// The reversal directly follows the answer, so it is what happens unless nsf_check or nsf_result
// ends the machine first. A state added between 3 and 4 would also need the jump in nsf_check
// checked.
M_state_machine_t *u_create_state_machine_nsf()
{
    M_state_machine_t *m = u_flow_create(0, "Confirm Partial Auth");
    u_flow_state(m, 1, 0, "Checking for Partial Auth", nsf_check);
    u_flow_state(m, 2, 0, "Waiting for partial auth confirmation", u_flow_device_wait);
    u_flow_state(m, 3, 0, "Processing partial auth confirmation", nsf_result);
    u_flow_sub(m, 4, u_status::REVERSAL, "Reversing authorization", u_create_state_machine_reversal());
    return m;
}
