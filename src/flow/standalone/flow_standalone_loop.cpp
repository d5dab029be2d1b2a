// "Standalone Transaction": the self-service loop of a payment device. The
// device is opened once, then every pass asks for an action and an amount,
// runs the card transaction, shows the outcome and offers receipts, until a
// device failure ends the loop.
#include "src/flow/standalone/flow_standalone.hpp"

#include "src/flow/process/flow_requests.hpp"
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/io/m_event.h>

#include <cstring>

namespace {

using namespace u_flow;
namespace sa = zorvane::standalone;

// Drives a payment device through one state machine whose steps are joined by hooks: a pre hook
// may skip its sub-machine, and a post hook reads the outcome and may name another step in *next.
// Steps 1, 2 and 15 open the device, 3 to 12 form a pass, and the rest are screens reached by a
// jump. The transaction carries the state between steps: retry_same keeps the request for another
// try, sa_fin_held and sa_run_held record what the pass holds, and the saved response and receipts
// serve later menu choices.
uint32_t caps_of(const u_txn_st *txn) { return static_cast<uint32_t>(txn->dev_capabilities); }

const char *kind(const u_txn_st *txn) { return txn->internal ? "internal" : ""; }

// The device's serial number: the session id without its ":<device type>".
struct serial_text {
    char text[256];
    // Meant to be used as a temporary: the buffer lives until the end of the full expression, so
    // text can be handed straight to a log call.
    explicit serial_text(const u_txn_st *txn) { zorvane::standalone::serial_of(txn->dev_serial, text, sizeof(text)); }
};

// Common way out for hooks that end the loop: it gives back what the pass holds, logs the
// response's "verbiage" (or "Failure" when there is none) and returns ERROR, which the hook passes
// on. Calling it after pass_release is fine, since the held marks make a second release do
// nothing.
status_t log_exit_error(u_txn_st *txn, const char *reason)
{
    sa::pass_release(txn);
    const char *v = txn->response != nullptr ? M_hash_dict_get_direct(txn->response, "verbiage") : nullptr;
    u_flow_log(txn, U_LOG_ERROR, "Stand alone processing failed (serial number '%s'): %s - %s",
               serial_text(txn).text, reason, non_empty(v) ? v : "Failure");
    return ERROR;
}

// ---- "Read user credentials" ----------------------------------------------

status_t creds_start(void *data, uint64_t *next)
{
    // Only an internal run reads credentials from the device; others go straight to the password
    // check in step 3.
    if (!T(data)->internal)
        *next = 3;
    return NEXT;
}

M_state_machine_t *make_read_credentials()
{
    const uint64_t     s = u_status::DEVICEOPEN;
    M_state_machine_t *m = u_flow_create(s, "Read user credentials");
    u_flow_state(m, 1, 0, "Read user credentials", creds_start);
    u_flow_sub(m, 2, s, "Reading credentials", u_create_state_machine_read_credentials_device());
    u_flow_sub(m, 3, s, "Checking password", u_create_state_machine_chkpwd());
    u_flow_sub(m, 4, s, "Readying merchant information", u_create_state_machine_merchinfo());
    return m;
}

// ---- "Ready Device" and "Open" ---------------------------------------------

M_state_machine_t *make_ready_device()
{
    // Used in two places: as the last part of "Open" and as step 4 of the loop, so the device is
    // readied again at the start of each pass.
    const uint64_t     s = u_status::DEVICEOPEN;
    M_state_machine_t *m = u_flow_create(0, "Ready Device");
    u_flow_sub(m, 1, 0, "Clearing Device State", u_create_state_machine_reset_device());
    u_flow_sub(m, 2, 0, "Recording device is opened", u_create_state_machine_record_device_open());
    u_flow_sub(m, 3, s, "Setting device date and time", u_create_state_machine_device_set_datetime());
    u_flow_sub(m, 4, s, "Readying merchant information", u_create_state_machine_merchinfo());
    u_flow_sub(m, 5, 0, "Checking merchant offline keys information", u_create_state_machine_stored_keys_pull());
    u_flow_sub(m, 6, 0, "Verifying bin ranges", u_create_state_machine_binranges());
    // The whole verification: the load decision and the loading data, so that
    // the device and the card type lookup know the merchant's AIDs.
    u_flow_sub(m, 7, s, "Verifying device load", u_create_state_machine_verify_device_load());
    // Must stay behind step 7, which decides whether loading is needed and prepares the data.
    u_flow_sub(m, 8, 0, "Checking device load data", u_create_state_machine_device_load());
    return m;
}

M_state_machine_t *make_open()
{
    // The device comes first because an internal run reads the user's credentials from it in step
    // 2.
    const uint64_t     s = u_status::DEVICEOPEN;
    M_state_machine_t *m = u_flow_create(s, "Open");
    u_flow_sub(m, 1, s, "Opening device", u_create_state_machine_verify_device());
    u_flow_sub(m, 2, s, "Reading user information", make_read_credentials());
    u_flow_sub(m, 3, s, "Readying device for use", make_ready_device());
    return m;
}

// ---- the loop --------------------------------------------------------------

status_t st_start(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    // The request is cut down to the two keys that name the device. They are copied before the old
    // dictionary is destroyed, because v points into it.
    M_hash_dict_t *keep = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    for (const char *k : {"u_device", "u_devicetype"}) {
        const char *v = M_hash_dict_get_direct(txn->request, k);
        if (v != nullptr)
            M_hash_dict_insert(keep, k, v);
    }
    M_hash_dict_destroy(txn->request);
    txn->request = keep;
    // Draws random ids until u_txn_uid_add accepts one. The id then stays for the whole loop, and
    // restart puts it back into each new request as "u_id".
    if (txn->uid == nullptr) {
        for (;;) {
            char *uid = nullptr;
            M_asprintf(&uid, txn->internal ? "u_int_standalone_internal_id:%llu" : "u_int_standalone_id:%llu",
                       static_cast<unsigned long long>(u_gen_rand_uint()));
            const bool added = u_txn_uid_add(uid, txn); // keeps its own copy in txn->uid
            M_free(uid);
            if (added)
                break;
        }
    }
    u_flow_log(txn, U_LOG_INFO, "[U_ID %s] Attempting to start stand alone processing for device", txn->uid);
    return NEXT;
}

status_t open_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Tested before sub, so an authentication failure leads to the credential screen whatever
    // status the sub-machine ended with.
    if (txn->server_class == 3) {
        u_flow_log(txn, U_LOG_ERROR, "Failed to start %s stand alone processing for device: Authentication failed",
                   kind(txn));
        comm_detach_standalone(txn);
        *next = 16;
        return NEXT;
    }
    if (sub == DONE) {
        u_flow_log(txn, U_LOG_INFO, "Using device serial number '%s' for %s stand alone processing",
                   serial_text(txn).text, kind(txn));
        // A successful open clears the count, so a later series of retries would start again at
        // the shortest wait.
        txn->sa_open_retries = 0;
        comm_detach_standalone(txn);
        return NEXT;
    }
    // Without a working device no error screen can be shown, so the loop ends here instead of
    // going to step 17.
    if (txn->result == U_RES_DEVICE_ERROR || txn->dev == nullptr) {
        u_flow_log(txn, U_LOG_ERROR, "Failed to start %s stand alone processing for device: Device error", kind(txn));
        return ERROR;
    }
    // Only an internal run waits for a busy device in step 15; for others a device in use is a
    // processing error and leads to step 17.
    if (txn->result == U_RES_DEVICE_INUSE && txn->internal) {
        *next = 15;
        return NEXT;
    }
    if (non_empty(txn->dev_serial))
        u_flow_log(txn, U_LOG_ERROR, "Failed to start %s stand alone processing for device '%s': Processing error",
                   kind(txn), serial_text(txn).text);
    else
        u_flow_log(txn, U_LOG_ERROR, "Failed to start %s stand alone processing for device: Processing error",
                   kind(txn));
    comm_detach_standalone(txn);
    *next = 17;
    return NEXT;
}

status_t st_restart(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Whatever way the last pass ended, what it held is given back.
    sa::pass_release(txn);
    sa::restart(txn);
    // Only screens shown since the latest pass began count towards k_screen_limit.
    txn->sa_screens = 0;
    return NEXT;
}

status_t ready_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->server_class == 3) {
        *next = 16;
        return NEXT;
    }
    // Of the failures left, a device error ends the loop, since nothing could be displayed; the
    // others go to the failure screen.
    if (sub == DONE)
        return NEXT;
    if (txn->result == U_RES_DEVICE_ERROR)
        return log_exit_error(txn, "Could not ready device");
    *next = 17;
    return NEXT;
}

bool action_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Done before the action list is built, so that a reprint is not offered for receipts that
    // have just run out.
    sa::expire_receipts(txn, static_cast<int64_t>(M_time()));
    // On a retry the request still holds the action and amount of the last try, so the menu is
    // skipped.
    if (!txn->retry_same)
        return true;
    *status = NEXT;
    return false;
}

void add_flags(u_txn_st *txn, uint64_t bits) { txn->flags |= bits; }

status_t action_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->retry_same)
        return NEXT;
    if (txn->result == U_RES_PERMISSION_ERROR) {
        *next = 14;
        return NEXT;
    }
    if (txn->result == U_RES_DEVICE_ERROR)
        return log_exit_error(txn, "Could not select action");
    // Any other unfinished selection starts a new pass instead of ending the loop.
    if (sub != DONE) {
        *next = 3;
        return NEXT;
    }
    const char *a = M_hash_dict_get_direct(txn->request, "action");
    // A balance inquiry needs no amount and jumps over step 6 to the transaction. A plain sale or
    // return matches no branch and goes on to the amount prompt.
    if (M_str_eq(a, "balanceinq")) {
        *next = 7;
    } else if (M_str_eq(a, "u_sale_keyed")) {
        // "u_sale_keyed" exists only in this menu. The transaction gets "sale", and the keyed
        // entry is carried by the flags, which restart clears for the next new pass.
        M_hash_dict_remove(txn->request, "action");
        M_hash_dict_insert(txn->request, "action", "sale");
        add_flags(txn, U_FLAG_KEY | U_FLAG_AVS | U_FLAG_CVV);
    } else if (M_str_eq(a, "u_last_result")) {
        *next = 13;
    } else if (M_str_eq(a, "u_reprint_rcpt")) {
        // Lets print_pre pass without a newly approved transaction; restart clears it again.
        txn->reprint = 1;
        *next        = 11;
    }
    return NEXT;
}

bool amount_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->retry_same) {
        *status = NEXT;
        return false;
    }
    M_hash_dict_remove(txn->request, "u_inputtype");
    // Selects the amount prompt of the general input machine. amount_post takes the key out again,
    // so it does not travel with the transaction request.
    M_hash_dict_insert(txn->request, "u_inputtype", "amount");
    return true;
}

status_t amount_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->retry_same)
        return NEXT;
    M_hash_dict_remove(txn->request, "u_inputtype");
    const bool dev_err = txn->result == U_RES_DEVICE_ERROR;
    char       amount[32];
    const char *in = M_hash_dict_get_direct(txn->response, "u_input");
    // in points into the response, so the amount is written to the local buffer before "u_input"
    // is removed on the next line.
    const bool ok  = !dev_err && sub == DONE && sa::amount_from_input(in, amount, sizeof(amount));
    M_hash_dict_remove(txn->response, "u_input");
    // A cancelled prompt, an unusable amount and a device error all start a new pass. A device
    // that is really gone is then caught by ready_post after step 4.
    if (!ok) {
        *next = 3;
        return NEXT;
    }
    M_hash_dict_remove(txn->request, "amount");
    M_hash_dict_insert(txn->request, "amount", amount);
    // Clears what the prompt left behind, so that it is not taken for the outcome of the
    // transaction.
    u_flow_dict_reset(&txn->response);
    txn->result = 0;
    txn->u_code = 0;
    return NEXT;
}

bool txn_pre(void *data, status_t *, uint64_t *)
{
    u_txn_st   *txn = T(data);
    M_time_tm_t lt{};
    M_time_tolocal(M_time(), &lt, nullptr);
    char laneid[64], ordernum[96];
    M_hash_dict_remove(txn->request, "nsf");
    M_hash_dict_insert(txn->request, "nsf", "yes");
    // Without a serial number neither key is written, and the transaction runs without them being
    // set here.
    if (sa::lane_and_order(serial_text(txn).text, &lt, laneid, sizeof(laneid), ordernum, sizeof(ordernum))) {
        M_hash_dict_remove(txn->request, "laneid");
        M_hash_dict_insert(txn->request, "laneid", laneid);
        M_hash_dict_remove(txn->request, "ordernum");
        M_hash_dict_insert(txn->request, "ordernum", ordernum);
    }
    // The last result and receipts are dropped before the new transaction runs, so those of an
    // earlier customer cannot be shown or printed for this one.
    M_hash_dict_destroy(txn->sa_saved_response);
    txn->sa_saved_response = nullptr;
    M_free(txn->rcpt_merch);
    M_free(txn->rcpt_cust);
    txn->rcpt_merch  = nullptr;
    txn->rcpt_cust   = nullptr;
    // Starts the 1800 seconds after which expire_receipts drops the receipts.
    txn->last_txn_ts = static_cast<int64_t>(M_time());
    // The financial mark is given back in nsf_post and the running count in finish_post;
    // log_exit_error and st_restart cover passes that end early.
    sa::pass_hold(txn);
    return true;
}

status_t txn_post(void *data, status_t, uint64_t *)
{
    u_txn_st *txn   = T(data);
    // The retry is used up once the transaction has run; a further one has to be asked for again.
    txn->retry_same = 0;
    if (txn->result == U_RES_DEVICE_ERROR)
        return log_exit_error(txn, "Transaction failure");
    return NEXT;
}

status_t nsf_post(void *data, status_t, uint64_t *)
{
    // The financial mark ends once a partial approval has been dealt with, while the running count
    // stays until finish_post.
    sa::pass_release_financial(T(data));
    return NEXT;
}

status_t finish_post(void *data, status_t, uint64_t *next)
{
    u_txn_st *txn = T(data);
    M_hash_dict_destroy(txn->sa_saved_response);
    // A copy is needed because restart empties the response at the start of the next pass, while
    // the last result must still be there to show.
    txn->sa_saved_response = txn->response != nullptr ? M_hash_dict_duplicate(txn->response) : nullptr;
    txn->sa_saved_u_code   = txn->u_code;
    txn->sa_saved_result   = txn->result;
    // Comes before the jump to step 16, because that screen does not lead back to st_restart,
    // where leftovers are otherwise given back.
    sa::pass_release(txn);
    if (txn->server_class == 3) {
        *next = 16;
        return NEXT;
    }
    if (txn->result == U_RES_DEVICE_ERROR)
        return log_exit_error(txn, "Could not complete transaction");
    if (caps_of(txn) & sa::cap_print) {
        u_txn_add_receipt_data(txn);
        M_free(txn->rcpt_merch);
        M_free(txn->rcpt_cust);
        txn->rcpt_merch = nullptr;
        txn->rcpt_cust  = nullptr;
        u_txn_standalone_gen_receipt_data(txn, &txn->rcpt_merch, &txn->rcpt_cust);
    }
    return NEXT;
}

bool decline_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn   = T(data);
    // Cleared just before the screen, so that decline_post sees only a retry asked for there.
    txn->retry_same = 0;
    // With u_code 0 or 1 the decline is shown, unless the customer cancelled. A cancelled
    // transaction with u_code 0 skips this screen and also the printing, which wants 2, and so
    // reaches step 12 and a new pass.
    if (txn->u_code <= 1 && txn->result != U_RES_CANCELED)
        return true;
    *status = NEXT;
    return false;
}

status_t decline_post(void *data, status_t, uint64_t *next)
{
    // With retry_same still set, restart keeps the request and both prompts are skipped, so step 7
    // runs again with the same action and amount.
    if (T(data)->retry_same)
        *next = 3;
    return NEXT;
}

bool print_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    // A receipt needs a printer and either u_code 2 or a reprint chosen from the menu.
    if ((caps_of(txn) & sa::cap_print) && (txn->u_code == 2 || txn->reprint))
        return true;
    *status = NEXT;
    return false;
}

status_t screen_post(void *data, status_t, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->result == U_RES_DEVICE_ERROR)
        return log_exit_error(txn, "Could not maintain operation");
    *next = 12;
    return NEXT;
}

status_t st_restart_flow(void *, uint64_t *next)
{
    *next = 3;
    return NEXT;
}

void open_timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *txn = static_cast<u_txn_st *>(arg);
    M_thread_mutex_lock(txn->lock);
    // The one-shot timer removes itself after firing, so the pointer is dropped under the lock
    // before anyone can use it again. Queueing the runner wakes the machine that st_open_retry
    // left in WAIT.
    txn->timer = nullptr;
    u_txn_queue_sm_runner(txn);
    M_thread_mutex_unlock(txn->lock);
}

status_t st_open_retry(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // The state is called twice for each wait. The first call finds the device in use, arms the
    // timer and returns WAIT; the wake-up calls it again, and as the result has been changed by
    // then, it goes on to step 2.
    if (txn->result != U_RES_DEVICE_INUSE) {
        *next = 2;
        return NEXT;
    }
    // The waits grow from 200 ms to 2000 ms, 11 seconds in total; an eleventh gets 0 and ends the
    // loop.
    const uint64_t wait = sa::open_retry_wait_ms(txn->sa_open_retries + 1);
    if (wait == 0) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Opening device failed for stand alone processing");
        u_flow_log(txn, U_LOG_ERROR, "Failed to start stand alone processing for device: Exceeded attempts");
        return ERROR;
    }
    txn->sa_open_retries++;
    // Only the result is reset: the next wake-up must open again.
    txn->result = U_RES_FAILURE;
    txn->action = u_act::STANDALONE;
    *next       = 2;
    txn->timer  = M_event_timer_oneshot(txn->loop, wait, true, open_timer_cb, txn);
    return WAIT;
}

// The error screens: shown again and again while the device answers, but
// not for ever: after k_screen_limit screens in a row the loop ends and the
// device is given back.
template <bool Credentials>
status_t error_screen_post(void *data, status_t, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->result == U_RES_DEVICE_ERROR)
        return log_exit_error(txn, Credentials ? "Could not display bad credential message"
                                               : "Could not display failure message");
    // Counts the screen just shown: after the 29th another follows, after the 30th the loop ends.
    // The result becomes a device error although the device still answers.
    if (++txn->sa_screens >= sa::k_screen_limit) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, Credentials ? "Bad credentials" : "Processing failure");
        return log_exit_error(txn, Credentials ? "Too many bad credential screens" : "Too many failure screens");
    }
    *next = Credentials ? 16 : 17;
    return NEXT;
}

} // namespace

namespace zorvane::standalone {

bool lane_and_order(const char *serial, const M_time_tm_t *lt, char *laneid, size_t laneid_len, char *ordernum,
                    size_t ordernum_len)
{
    // laneid needs room for four characters and the terminator.
    if (serial == nullptr || *serial == '\0' || laneid_len < 5)
        return false;
    const size_t n = M_str_len(serial);
    // Serial "12345678" on March 5 at 14:07 gives lane "5678" and order number "5678-03/05-14:07";
    // a serial of four characters or fewer is used whole.
    M_str_cpy(laneid, laneid_len, n > 4 ? serial + n - 4 : serial);
    M_snprintf(ordernum, ordernum_len, "%s-%02lld/%02lld-%02lld:%02lld", laneid, static_cast<long long>(lt->month),
               static_cast<long long>(lt->day), static_cast<long long>(lt->hour), static_cast<long long>(lt->min));
    return true;
}

void expire_receipts(u_txn_st *txn, int64_t now)
{
    // With a transaction at 1000, the receipts are still kept at 2800 and dropped at 2801. The
    // merchant receipt decides for both.
    if (!non_empty(txn->rcpt_merch) || txn->last_txn_ts + 1800 >= now)
        return;
    M_free(txn->rcpt_merch);
    M_free(txn->rcpt_cust);
    txn->rcpt_merch = nullptr;
    txn->rcpt_cust  = nullptr;
}

// Attempt 1 gives 200, attempt 10 gives 2000; 0 and 11 give 0, which the caller takes as the end
// of its tries.
uint64_t open_retry_wait_ms(uint64_t attempt) { return attempt >= 1 && attempt <= 10 ? 200 * attempt : 0; }

bool amount_from_input(const char *u_input, char *buf, size_t buf_len)
{
    // The amount prompt writes units and cents ("12.34"); digits with at
    // most two decimals, and no more units than an amount can hold.
    if (u_input == nullptr)
        return false;
    const char  *dot   = std::strchr(u_input, '.');
    const size_t units = dot != nullptr ? static_cast<size_t>(dot - u_input) : std::strlen(u_input);
    const size_t decs  = dot != nullptr ? std::strlen(dot + 1) : 0;
    // Refuses ".50", "12." and "1.234". Fifteen digits of units plus two of cents stay well within
    // an int64_t.
    if (units == 0 || units > 15 || (dot != nullptr && (decs == 0 || decs > 2)))
        return false;
    for (const char *p = u_input; *p != '\0'; p++) {
        // Only the first dot is let through, so "1.2." fails here although its length passed the
        // check above.
        if (p != dot && (*p < '0' || *p > '9'))
            return false;
    }
    const int64_t cents = amount_cents(u_input);
    if (cents <= 0)
        return false;
    // Writes the amount in one fixed form: 1234 cents become "12.34", and a single-digit remainder
    // is padded to two places.
    M_snprintf(buf, buf_len, "%lld.%02lld", static_cast<long long>(cents / 100), static_cast<long long>(cents % 100));
    return true;
}

void serial_of(const char *session_id, char *buf, size_t buf_len)
{
    M_str_cpy(buf, buf_len, session_id != nullptr ? session_id : "");
    // Cuts at the last colon, so a serial that itself contains one stays whole: "A:B:type" gives
    // "A:B". Without a colon the text is kept as it is, and NULL gives an empty serial, which
    // lane_and_order refuses.
    char *colon = std::strrchr(buf, ':');
    if (colon != nullptr)
        *colon = '\0';
}

void pass_hold(u_txn_st *txn)
{
    // The mark makes a second hold in the same pass harmless. The action is switched to TXNREQUEST
    // just for the call, so that taking and giving back are counted under the same action, and is
    // then restored.
    if (!txn->sa_fin_held) {
        const uint64_t action = txn->action;
        txn->action           = u_act::TXNREQUEST;
        u_txn_update_financial_running_users(txn, true);
        txn->action = action;
        txn->sa_fin_held = 1;
    }
    if (!txn->sa_run_held) {
        u_txn_running_add();
        txn->sa_run_held = 1;
    }
}

void pass_release_financial(u_txn_st *txn)
{
    if (txn->sa_fin_held) {
        // Given back under the action it was taken with, whatever the pass
        // changed since.
        const uint64_t action = txn->action;
        txn->action           = u_act::TXNREQUEST;
        u_txn_update_financial_running_users(txn, false);
        txn->action      = action;
        txn->sa_fin_held = 0;
    }
}

// May be called at any point and more than once, as each part checks its own mark; this is why
// finish_post, st_restart and log_exit_error can all call it.
void pass_release(u_txn_st *txn)
{
    pass_release_financial(txn);
    if (txn->sa_run_held) {
        u_txn_running_dec();
        txn->sa_run_held = 0;
    }
}

void restart(u_txn_st *txn)
{
    // A retry keeps the request, the action and the keyed-entry flags; a new pass must not inherit
    // them from the last customer. TXNREQUEST is also among the actions that "Verify loading data"
    // accepts in step 4.
    if (!txn->retry_same) {
        u_flow_dict_reset(&txn->request);
        txn->action = u_act::TXNREQUEST;
        txn->flags &= ~static_cast<decltype(txn->flags)>(U_FLAG_KEY | U_FLAG_AVS | U_FLAG_CVV);
    }
    txn->reprint = 0;
    u_flow_dict_reset(&txn->response);
    txn->result = 0;
    txn->u_code = 0;
    // Needed after the reset above, which removes "u_id" along with the rest of the request.
    if (txn->uid != nullptr) {
        M_hash_dict_remove(txn->request, "u_id");
        M_hash_dict_insert(txn->request, "u_id", txn->uid);
    }
    txn->dev_failed = 1;
}

} // namespace zorvane::standalone

M_state_machine_t *u_create_state_machine_standalone_open() { return make_open(); }
M_state_machine_t *u_create_state_machine_read_credentials() { return make_read_credentials(); }
M_state_machine_t *u_create_state_machine_ready_device() { return make_ready_device(); }

M_state_machine_t *u_create_state_machine_txn_standalone()
{
    // The self-call flag is needed because steps 16 and 17 name themselves as the next step to
    // show their screen again.
    M_state_machine_t *loop =
        M_state_machine_create(0, "Standalone Transaction", M_STATE_MACHINE_LINEAR_END | M_STATE_MACHINE_SELF_CALL);
    u_flow_state(loop, 1, 0, "Starting standalone processing", st_start);
    u_flow_sub(loop, 2, u_status::DEVICEOPEN, "Opening device", make_open(), nullptr, open_post);
    u_flow_state(loop, 3, 0, "Starting Transaction", st_restart);
    u_flow_sub(loop, 4, 0, "Readying device", make_ready_device(), nullptr, ready_post);
    u_flow_sub(loop, 5, 0, "Requesting Action", u_create_state_machine_select_action(), action_pre, action_post);
    u_flow_sub(loop, 6, 0, "Requesting Transaction Amount", u_create_state_machine_reqinput(), amount_pre,
               amount_post);
    u_flow_sub(loop, 7, 0, "Running Transaction", u_create_state_machine_txn(), txn_pre, txn_post);
    u_flow_sub(loop, 8, 0, "Checking for Partial Auth", u_create_state_machine_nsf(), nullptr, nsf_post);
    u_flow_sub(loop, 9, 0, "Finishing Transaction", u_create_state_machine_txndone(), nullptr, finish_post);
    u_flow_sub(loop, 10, 0, "Displaying Decline", u_create_state_machine_standalone_decline(), decline_pre,
               decline_post);
    u_flow_sub(loop, 11, 0, "Printing receipt", u_create_state_machine_standalone_print_receipt(), print_pre,
               screen_post);
    // Always jumps back to step 3, so the steps below are entered only when a hook names them.
    u_flow_state(loop, 12, 0, "Restarting flow", st_restart_flow);
    u_flow_sub(loop, 13, 0, "Displaying last transaction result", u_create_state_machine_last_tran_result(), nullptr,
               screen_post);
    u_flow_sub(loop, 14, 0, "Displaying perms error", u_create_state_machine_perms_error(), nullptr, screen_post);
    u_flow_state(loop, 15, 0, "Retrying opening device", st_open_retry);
    u_flow_sub(loop, 16, 0, "Displaying credential error", u_create_state_machine_bad_credentials(), nullptr,
               error_screen_post<true>);
    u_flow_sub(loop, 17, 0, "Displaying failure error", u_create_state_machine_standalone_failure(), nullptr,
               error_screen_post<false>);
    return loop;
}
