// "Confirm amount", "Confirm food amount" and "Confirm retry": questions
// answered on the device with yes or no.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

// The device is tested first, so dev_caps is reached only when there is one.
bool can_confirm(const u_txn_st *txn) { return txn->dev != nullptr && (dev_caps(txn) & cap::CONFIRM); }

// Builds the question from a message and an amount in cents, then starts it on the device. The
// amount in the text may be a part of the payment, such as the food amount, while the device call
// also gets the amount of the whole transaction. With 1234 the text ends in "$12.34".
QX_result_t ask(u_txn_st *txn, const char *msg, int64_t amount, size_t max_len)
{
    char text[64];
    // max_len counts the terminating zero, so a limit of 24 leaves 23 characters. It is capped at
    // the buffer's size to keep M_snprintf inside text.
    if (max_len > sizeof(text))
        max_len = sizeof(text);
    // A negative amount is shown as $0.00; cast to unsigned as it stands, it would become a huge
    // number.
    const uint64_t a = amount < 0 ? 0 : static_cast<uint64_t>(amount);
    M_snprintf(text, max_len, "%s $%llu.%02llu", msg != nullptr ? msg : "", static_cast<unsigned long long>(a / 100),
               static_cast<unsigned long long>(a % 100));
    return QX_dev_confirm(txn->dev, text, nullptr, txn_trantype(txn),
                          static_cast<uint64_t>(u_txn_calc_amount_num(txn)), u_devices_event_done, txn);
}

/* "Confirm amount" */
status_t amount_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // There is nothing to confirm when the request named no amount or the calculated one is zero.
    if (!can_confirm(txn) || M_hash_dict_get_direct(txn->request, "amount") == nullptr ||
        u_txn_calc_amount_num(txn) == 0)
        return DONE;
    const QX_result_t r = ask(txn, u_get_display_message(txn, 70), u_txn_calc_amount_num(txn), 64);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    // Here a question that cannot be started stops the payment, unlike in food_enter and
    // retry_enter, which then end with DONE and set no result.
    u_txn_set_result(txn, res::DEVICE_ERROR, "Requet Failure - Amount Confirmation: %s", QX_result_to_str(r));
    return ERROR;
}

status_t amount_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = ERROR;
    // A successful answer is not yet a yes: "confirmed" must be true as well. Success without it
    // is treated like the cancel key.
    if (r == QX_RESULT_SUCCESS && dict_true(d, "confirmed")) {
        s = NEXT;
    } else if (r == QX_RESULT_SUCCESS || r == QX_RESULT_CANCEL) {
        u_txn_set_result(txn, res::CANCELED, "Canceled");
    } else if (r == QX_RESULT_TIMEOUT) {
        u_txn_set_result(txn, res::TIMEOUT, "Timeout waiting for amount confirmation");
    } else {
        const char *e = dev_error(r, d);
        u_txn_set_result(txn, res::DEVICE_ERROR, "Failure - Amount Confirmation: (%s) %s", e, e);
    }
    M_hash_dict_destroy(d);
    return s;
}

/* "Confirm food amount" */
status_t food_enter(void *data, uint64_t *)
{
    u_txn_st   *txn  = T(data);
    const char *food = M_hash_dict_get_direct(txn->request, "u_foodamount");
    if (!can_confirm(txn) || food == nullptr || M_atofi100(food) == 0)
        return DONE;
    // The food amount is limited to a text of 23 characters. If the device refuses the question,
    // the payment goes on without it.
    return ask(txn, u_get_display_message(txn, 55), M_atofi100(food), 24) == QX_RESULT_SUCCESS ? NEXT : DONE;
}

status_t food_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = ERROR;
    if (r == QX_RESULT_SUCCESS && dict_true(d, "confirmed")) {
        s = NEXT;
    } else if (r == QX_RESULT_SUCCESS || r == QX_RESULT_CANCEL) {
        u_txn_set_result(txn, res::CANCELED, "Canceled");
    } else if (r == QX_RESULT_CORRECTION) {
        // The correction key asks for a step back: the flag tells the caller, and DONE ends this
        // machine without setting an error result.
        txn->back_requested = 1;
        s                   = DONE;
    } else if (r == QX_RESULT_TIMEOUT) {
        u_txn_set_result(txn, res::TIMEOUT, "Timeout waiting for food amount confirmation");
    } else {
        const char *e = dev_error(r, d);
        u_txn_set_result(txn, res::DEVICE_ERROR, "Failure - Confirm Food: (%s) %s", e, e);
    }
    M_hash_dict_destroy(d);
    return s;
}

/* "Confirm retry" */
status_t retry_enter(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->dev == nullptr || (txn->flags & U_FLAG_GUIONLY) || !(dev_caps(txn) & cap::CONFIRM)) {
        // When no question can be asked, retry_kind falls back to 1, but kinds 3 and 6 are kept.
        if (txn->retry_kind != 3 && txn->retry_kind != 6)
            txn->retry_kind = 1;
        return DONE;
    }
    const int kind = txn->retry_kind;
    // These kinds need no question even though the device could ask one.
    if (kind == 0 || kind == 1 || kind == 3)
        return DONE;
    const char *text = M_hash_dict_get_direct(txn->response, "printdata");
    // The text is taken from the first source that is not empty: the response's printdata, then
    // its verbiage, then a message chosen by the kind of retry.
    if (text == nullptr || *text == '\0')
        text = M_hash_dict_get_direct(txn->response, "verbiage");
    if (text == nullptr || *text == '\0')
        text = u_get_display_message(txn, (kind == 2 || kind == 5) ? 56 : 58);
    char             *suffix = fmt(" -%s?", u_get_display_message(txn, 54));
    char             *prompt = retry_prompt(text, suffix, u_get_display_message(txn, 54));
    const QX_result_t r      = QX_dev_confirm(txn->dev, prompt, nullptr, txn_trantype(txn),
                                              static_cast<uint64_t>(u_txn_calc_amount_num(txn)), u_devices_event_done, txn);
    M_free(prompt);
    M_free(suffix);
    return r == QX_RESULT_SUCCESS ? NEXT : DONE;
}

status_t retry_process(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = ERROR;
    if (r == QX_RESULT_SUCCESS || r == QX_RESULT_CANCEL) {
        // Success and cancel are both judged by "confirmed". A no returns ERROR without setting a
        // result, so the one already recorded for the payment stays.
        s = dict_true(d, "confirmed") ? NEXT : ERROR;
    } else if (r == QX_RESULT_CORRECTION) {
        txn->back_requested = 1;
        s                   = DONE;
    } else if (r == QX_RESULT_TIMEOUT) {
        u_txn_set_result(txn, res::TIMEOUT, "Timeout waiting for retry confirmation");
    } else {
        const char *e = dev_error(r, d);
        u_txn_set_result(txn, res::DEVICE_ERROR, "Failure - Confirm Retry: (%s) %s", e, e);
    }
    M_hash_dict_destroy(d);
    return s;
}

// The three confirmations share this shape: enter starts the question or ends the machine, state 2
// waits for the device, and process reads the answer. An enter callback may return NEXT only after
// the device accepted the request, because state 2 waits for its event.
M_state_machine_t *make3(uint64_t status, const char *name, const char *d1, const char *d2, const char *d3,
                         M_state_machine_state_cb enter, M_state_machine_state_cb process)
{
    M_state_machine_t *m = M_state_machine_create(status, name, k_flow_flags);
    plain(m, 1, status, d1, enter);
    plain(m, 2, status, d2, u_flow_device_wait);
    plain(m, 3, 0, d3, process);
    return m;
}

// Bytes of text that fit in max bytes without splitting a UTF-8 character.
size_t utf8_fit(const char *text, size_t max)
{
    size_t len = M_str_len(text);
    if (len <= max)
        return len;
    size_t n = max;
    // text[n] is the first byte to be cut off. While it is a continuation byte the cut would fall
    // inside a character, so n moves back to that character's start. With the bytes 61 62 C3 A9
    // and max 3, text[3] is A9 and n becomes 2, which keeps "ab".
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    return n;
}

} // namespace

// Joins text and suffix into at most 23 bytes, shortening the text and never the suffix, so the
// question itself stays readable. With the suffix " -Retry?" of 8 bytes, 15 are left, and
// "Communication failure" becomes "Communication f -Retry?". The caller frees the result.
char *retry_prompt(const char *text, const char *suffix, const char *word)
{
    constexpr size_t k_max  = 23;
    const size_t     sl     = M_str_len(suffix);
    // A suffix of 24 bytes or more cannot fit, and k_max - sl would wrap around below zero. The
    // bare word with a question mark is used instead, itself cut to 23 bytes. A suffix of exactly
    // 23 passes and leaves no room for text.
    if (sl >= k_max + 1) {
        char *p = fmt("%s?", word != nullptr ? word : "");
        p[utf8_fit(p, k_max)] = '\0';
        return p;
    }
    const size_t keep = utf8_fit(text != nullptr ? text : "", k_max - sl);
    return fmt("%.*s%s", static_cast<int>(keep), text != nullptr ? text : "", suffix);
}

} // namespace flow

M_state_machine_t *u_create_state_machine_confirmamount()
{
    return flow::make3(18, "Confirm amount", "Requesting amount confirmation", "Waiting for amount confirmation",
                       "Processing amount confirmation", flow::amount_enter, flow::amount_process);
}

M_state_machine_t *u_create_state_machine_confirmfood()
{
    return flow::make3(19, "Confirm food amount", "Requesting food amount confirmation",
                       "Waiting for food amount confirmation", "Processing food amount confirmation", flow::food_enter,
                       flow::food_process);
}

M_state_machine_t *u_create_state_machine_confirmretry()
{
    return flow::make3(20, "Confirm retry", "Requesting retry confirmation", "Waiting for retry confirmation",
                       "Processing retry confirmation", flow::retry_enter, flow::retry_process);
}
