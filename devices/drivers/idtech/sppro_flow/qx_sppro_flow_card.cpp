// Spectrum Pro card flows: the insert prompt and the insert poll, the swipe
// (card data read while the inserted card is pulled out) and the wait for
// card removal.
#include "devices/drivers/idtech/qx_sppro_int.hpp"

#include <quarnix/base.h>

using namespace zorvane::spectrum;

namespace {

// poll_miss raises the counter first and then compares with >, so misses 1 and 2 lead to another
// poll and the third in a row ends the flow. An answer that gets through the ACK/NAK check sets
// the count back to 0.
constexpr uint64_t k_status_max_misses = 2;

// The result code and "error" before a poll answer is judged: a miss that
// lets polling go on must leave no failure behind.
struct saved_result {
    int32_t result = QX_RESULT_SUCCESS;
    char   *error  = nullptr;
    explicit saved_result(QX_dev_t *dev)
    {
        // The text is duplicated because the direct pointer belongs to the dictionary: once a
        // later failure replaces "error", the old string is gone. A missing dictionary or entry is
        // kept as nullptr, which restore() reads as "there was no error".
        result          = dev->result;
        const char *err = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        error           = err != nullptr ? M_strdup(err) : nullptr;
    }
    ~saved_result() { M_free(error); }
    // The object owns its error string and frees it in the destructor; a copy would free the same
    // string twice.
    saved_result(const saved_result &)            = delete;
    saved_result &operator=(const saved_result &) = delete;
    // Puts back both halves of the outcome. With no earlier error the entry is removed, not left
    // alone, since the miss may have written one in the meantime.
    void restore(QX_dev_t *dev) const
    {
        dev->result = result;
        if (dev->result_dict == nullptr)
            return;
        if (error != nullptr)
            M_hash_dict_insert(dev->result_dict, "error", error);
        else
            M_hash_dict_remove(dev->result_dict, "error");
    }
};

// A timer that was not created counts as not running, so callers go on instead of waiting for an
// event that would not come.
bool timer_running(M_event_timer_t *t) { return t != nullptr && M_event_timer_get_status(t); }

// Empties the input but keeps the parser object, which later reads go on using.
void drop_pending(QX_dev_t *dev)
{
    if (dev->read_parser != nullptr)
        M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
}

// Takes every pending message as a button press while waiting for the card.
// false: Cancel was pressed (CANCEL recorded, pending messages dropped).
bool handle_buttons(QX_dev_t *dev, const char *unexpected, bool *final_seen)
{
    // Runs until read_message has nothing more to give, so one call may take several presses.
    // final_seen is set to true here but not reset, so the caller has to start it as false.
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr)
            return true;
        // The code is a plain number taken before the message is released, so it stays valid for
        // the whole chain below.
        int code = QX_spectrum_pro_button_from_peek(msg);
        M_parser_destroy(msg);
        if (code == QX_SP_BTN_NONE) {
            QX_dev_log(dev, QX_LOG_WARN, "%s", unexpected);
        } else if (code == QX_SP_BTN_HEADER) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
        } else if (code == QX_SP_BTN_TIMEOUT) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
        } else if (code == QX_SP_BTN_CANCEL) {
            // The listen mark goes first, as the PIN pad is no longer listening after Cancel. The
            // rest of the input is dropped so that the clean-up exchanges do not take old bytes
            // for their answers.
            del_key(dev, QX_SP_KEY_FKEY_LISTEN);
            drop_pending(dev);
            QX_idtech_log_error(dev, QX_RESULT_CANCEL, "Canceled");
            return false;
        } else {
            QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring button press (\"%s\")", QX_spectrum_pro_button_to_string(code));
        }
        // After a final code the PIN pad has stopped listening. The mark is removed here as well
        // as reported through final_seen, because post_listen looks at the mark and not at the
        // flag.
        if (QX_spectrum_pro_button_is_final(code)) {
            del_key(dev, QX_SP_KEY_FKEY_LISTEN);
            *final_seen = true;
        }
    }
}

// ---- insert poll ----

// The card wait: key 18, 150000 ms when absent (or negative), none for 0.
// It keeps its end time: the PIN-pad exchanges between two polls (listening
// for a key again after each key or time-out of the PIN pad) run under
// reply time-outs of their own, which stop the operation time-out, so every
// round arms it again for what is left of the wait.
status_t st_ip_setup(void *data, uint64_t *next)
{
    // The miss count belongs to one insert wait, so it is cleared here before the first poll.
    QX_dev_t *dev          = dev_of(data);
    sp(dev)->status_misses = 0;
    int64_t timeout        = get_int(dev, QX_SP_KEY_TIMEOUT_MS, QX_SP_START_TIMEOUT_MS);
    if (timeout < 0)
        timeout = QX_SP_START_TIMEOUT_MS;
    if (timeout > 0) {
        // The end is kept as a point in time, not as a duration: at clock 1000000 a wait of 150000
        // gives 1150000, and rearm_insert_wait can work out the rest at any later moment.
        put_int(dev, QX_SP_KEY_INSERT_BY, static_cast<int64_t>(M_event_testclock_now_ms()) + timeout);
        QX_dev_start_timeout(dev, static_cast<uint64_t>(timeout));
    } else {
        // A key left from an earlier wait would make rearm_insert_wait put a limit on a wait that
        // is meant to have none.
        del_key(dev, QX_SP_KEY_INSERT_BY);
        QX_dev_stop_timeout(dev);
    }
    *next = 7;
    // Goes to 7, past the delay at 6: that delay is for a PIN pad that has just ended a listen,
    // which is not the case on the way in.
    return NEXT;
}

// Arms the operation time-out again from the stored end time. A missing key means a wait without
// limit, and then nothing is armed.
void rearm_insert_wait(QX_dev_t *dev)
{
    if (!has_key(dev, QX_SP_KEY_INSERT_BY))
        return;
    int64_t by  = get_int(dev, QX_SP_KEY_INSERT_BY);
    auto    now = static_cast<int64_t>(M_event_testclock_now_ms());
    // With the end at 1150000 and the clock at 1030000, 120000 ms are armed. At 1150007 the
    // difference is negative and would turn into a huge unsigned value, so 1 ms is used and the
    // wait runs out at once.
    QX_dev_start_timeout(dev, by > now ? static_cast<uint64_t>(by - now) : 1);
}

// State 8, entered before each poll and again on events while it waits. A final key leads to 6 and
// from there to a new listen; otherwise the running poll timer holds the next request back.
status_t st_ip_wait(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    rearm_insert_wait(dev);
    bool final = false;
    if (!handle_buttons(dev, "Unexpected message received while waiting for repoll.", &final))
        return ERROR;
    if (final) {
        *next = 6;
        return NEXT;
    }
    QX_spectrum_pro_data_t *d = sp(dev);
    if (timer_running(d->poll_timer))
        return WAIT;
    // Started just before the request goes out at 9, this timer has two uses: it is the reply
    // limit in st_ip_status, and what is left of it after a quick answer spaces the next poll.
    M_event_timer_start(d->poll_timer, QX_SP_POLL_MS);
    return NEXT;
}

// State 9. Presses that came in since state 8 are judged first, so a Cancel stops the flow before
// another request is sent. After a final key the request is left out for this round and the PIN
// pad is told to listen again first.
status_t st_ip_request(void *data, uint64_t *next)
{
    QX_dev_t *dev   = dev_of(data);
    bool      final = false;
    if (!handle_buttons(dev, "Unexpected message received while requesting card data.", &final))
        return ERROR;
    if (final) {
        *next = 6;
        return NEXT;
    }
    return QX_spectrum_pro_send_standard_request_ex(dev, next, "764625", "", 0, 0, 0);
}

// A poll without a usable answer: the flow fails above the allowed misses.
status_t poll_miss(QX_dev_t *dev, const saved_result &before, uint64_t *next)
{
    // Used for a missing answer as well as for a refused one. before has to be taken ahead of the
    // step that logs the failure, otherwise there is nothing clean to go back to.
    QX_spectrum_pro_data_t *d = sp(dev);
    d->status_misses++;
    if (d->status_misses > k_status_max_misses) {
        // A failure recorded during this miss is more exact than a time-out and is kept. The
        // time-out is recorded when no failure stands or when the result is still the one from
        // before the miss.
        if (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE ||
            dev->result == before.result) {
            QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "No response from device");
        }
        return ERROR;
    }
    // The poll is repeated, so the failure logged for this miss must not show up in the result of
    // a wait that may still succeed.
    before.restore(dev);
    *next = 8;
    return NEXT;
}

// State 10. Takes messages until one answers the status request: button presses are handled on the
// side, and a missing answer is judged by the poll timer that state 8 started.
status_t st_ip_status(void *data, uint64_t *next)
{
    QX_dev_t               *dev   = dev_of(data);
    QX_spectrum_pro_data_t *d     = sp(dev);
    // Remembers a final key that came while the answer was awaited. When an answer is then taken,
    // the flow goes to 6 to listen again instead of to 8.
    bool                    final = false;
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr) {
            // No message yet is normal while the poll timer runs. Once it has run out, the request
            // counts as unanswered.
            if (timer_running(d->poll_timer))
                return WAIT;
            saved_result before(dev);
            QX_dev_log(dev, QX_LOG_WARN, "No reply to card insert status request");
            return poll_miss(dev, before, next);
        }
        int code = QX_spectrum_pro_button_from_peek(msg);
        if (code != QX_SP_BTN_NONE) {
            // Put it back in front and let the button handler judge it.
            M_parser_t *rest = M_parser_create(0);
            M_buf_t    *b    = M_buf_create();
            // handle_buttons reads from read_parser, so the message is wrapped again and written
            // there. It must stand ahead of the bytes still pending, which is why both are
            // collected in rest before read_parser is emptied and filled anew.
            QX_nga_parser_wrap_message(dev, b, M_parser_peek(msg), M_parser_len(msg));
            M_parser_append(rest, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
            M_buf_cancel(b);
            M_parser_append(rest, M_parser_peek(dev->read_parser), M_parser_len(dev->read_parser));
            M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
            M_parser_append(dev->read_parser, M_parser_peek(rest), M_parser_len(rest));
            M_parser_destroy(rest);
            M_parser_destroy(msg);
            if (!handle_buttons(dev, "Unexpected message received while requesting card data.", &final))
                return ERROR;
            continue;
        }
        // Taken before the acknowledgement check, which may record a failure for an answer that
        // polling can get over.
        saved_result before(dev);
        uint16_t     c  = 0;
        int          rc = QX_nga_handle_acknak_byte_ext(msg, dev, "reader_status", d->messenger, nullptr, 0, nullptr, 0, &c);
        // The message was not yet the full answer; the loop looks for the next one, still under
        // the same poll timer.
        if (rc == QX_NGA_WAIT) {
            M_parser_destroy(msg);
            continue;
        }
        if (rc != QX_NGA_GO_ON) {
            M_parser_destroy(msg);
            // A refused answer need not wait for the rest of the interval: with the timer stopped,
            // state 8 starts the next poll at once.
            M_event_timer_stop(d->poll_timer);
            return poll_miss(dev, before, next);
        }
        // The device did answer, so the row of misses is broken even if the status in the answer
        // turns out to be unreadable.
        d->status_misses = 0;
        bool ok          = read_status_reply(dev, msg);
        M_parser_destroy(msg);
        if (ok && get_bool(dev, QX_SP_KEY_CARD_SEATED)) {
            // Both timers and the stored end are removed before leaving, or a later flow could be
            // ended by the limit of this wait. DONE is also what tells the clean-up to leave out
            // the fail/cancel beep.
            M_event_timer_stop(d->poll_timer);
            QX_dev_stop_timeout(dev);
            del_key(dev, QX_SP_KEY_INSERT_BY);
            return DONE;
        }
        // An unreadable status is logged; polling goes on without it.
        before.restore(dev);
        *next = final ? 6 : 8;
        return NEXT;
    }
}

// Fills the display lines before the insert poll starts. Returning false keeps the sub-flow from
// running, and *status decides how the step ends: ERROR, with the cause already logged by the
// prompt function.
bool pre_insert_prompt(void *data, M_state_machine_status_t *status, uint64_t *)
{
    if (QX_spectrum_pro_set_insert_prompt(dev_of(data)))
        return true;
    *status = ERROR;
    return false;
}

// A card found ends the insert wait with success: no fail/cancel beep then.
M_state_machine_status_t st_ip_check_end(void *, M_state_machine_cleanup_reason_t reason, uint64_t *next)
{
    // 17 passes over the beep at 16 but still turns passthrough off. For other reasons the order
    // is kept and the beep at 16 comes next.
    if (reason == M_STATE_MACHINE_CLEANUP_REASON_DONE)
        *next = 17;
    return NEXT;
}

// Undoes what the insert poll set up on the PIN pad: it ends the listen, turns the beeper back on
// and closes passthrough. Stop listening, beeper and beep lie between 12 and 17 because they are
// PIN-pad commands.
M_state_machine_cleanup_t *insert_poll_cleanup(void)
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "insert poll cleanup", k_flags);
    M_state_machine_t *subs[] = {QX_spectrum_pro_flow_fkey_press_delay(), QX_spectrum_pro_flow_enable_passthrough(),
                                 QX_spectrum_pro_flow_stop_listening(),   QX_spectrum_pro_flow_enable_beeper(),
                                 QX_spectrum_pro_flow_triple_beep(),      QX_spectrum_pro_flow_disable_passthrough()};
    static const char *const names[] = {"Cleanup button press delay", "Enable pinpad passthrough",
                                        "Cleanup stop listening",     "Cleanup enable beeper",
                                        "Play fail/cancel beep",      "Disable pinpad passthrough"};
    // subs, names and ids are read with the same index, so an entry added to one needs its partner
    // in the other two and a new loop bound. State 15 is not in the lists; it is inserted just
    // ahead of 16.
    static const uint64_t    ids[]   = {11, 12, 13, 14, 16, 17};
    for (size_t i = 0; i < 6; i++) {
        if (ids[i] == 16)
            M_state_machine_cleanup_insert_state(c, 15, 0, "Check for error or cancel", st_ip_check_end, nullptr,
                                                 nullptr);
        M_state_machine_cleanup_insert_sub_state_machine(c, ids[i], 0, names[i], subs[i], nullptr, nullptr, nullptr,
                                                         nullptr);
        // The handle was needed for the insert alone and is released here.
        M_state_machine_destroy(subs[i]);
    }
    return c;
}

// What the PIN pad sent right after it was told to listen, taken before
// passthrough goes off: Cancel ends the wait, a final code means it listens
// no more.
status_t st_listen_buttons(void *data, uint64_t *)
{
    // The flag is not passed on. handle_buttons has then removed the listen mark, and post_listen
    // finds that out after passthrough is off.
    bool final = false;
    return handle_buttons(dev_of(data), "Unexpected message received while waiting for repoll.", &final) ? NEXT
                                                                                                           : ERROR;
}

// The listen command is the PIN pad's: it goes while passthrough is on.
M_state_machine_t *listen_in_passthrough(void)
{
    // Numbers 1 and 2 are given to the passthrough helper, so the states of this machine begin at
    // 3.
    M_state_machine_t *m = M_state_machine_create(0, "start listening for fkey", k_flags_cleanup);
    QX_spectrum_pro_add_passthrough_subm(m, 1, 2);
    add_sub(m, 3, "Start listening for function key", QX_spectrum_pro_flow_start_listening_fkey());
    add_state(m, 4, "Taking button presses", st_listen_buttons);
    return m;
}

// A PIN pad that stopped listening at once is told again after the delay.
// The passthrough exchanges of the listen stopped the operation time-out:
// the card wait's limit is armed again either way.
M_state_machine_status_t post_listen(void *data, M_state_machine_status_t sub, uint64_t *next)
{
    // An error or a Cancel from the listen is handed on unchanged; the limit is armed again only
    // for a wait that goes on.
    if (sub != DONE && sub != NEXT)
        return sub;
    rearm_insert_wait(dev_of(data));
    if (!get_bool(dev_of(data), QX_SP_KEY_FKEY_LISTEN))
        *next = 6;
    return NEXT;
}

// ---- swipe ----

status_t st_clear_req(void *data, uint64_t *next)
{
    // The clear uses the same command as the real read in st_data_req; here the record it brings
    // is ignored, so that an older swipe is not taken for the coming one.
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "764630", "");
}

status_t st_clear_resp(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr)
            return WAIT;
        int rc = QX_nga_ignore_swipe_response(msg, dev, "card data clear", sp(dev)->messenger);
        M_parser_destroy(msg);
        if (rc == QX_NGA_WAIT)
            continue;
        // The verdict is in rc, so the message can be released first. Waiting ends on success and
        // on failure alike; QX_NGA_WAIT has already gone back to the loop.
        stop_waiting(dev);
        return rc == QX_NGA_GO_ON ? NEXT : ERROR;
    }
}

// Placed after the removal step, as the card is read on its way out. The request may be repeated
// until st_data_resp calls stop_waiting.
status_t st_data_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request_ex(dev_of(data), next, "764630", "", 4, 500, 2500);
}

// Card data keys a refused or unreadable swipe must not leave behind.
void drop_card_keys(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        return;
    // Removing a key that is not there changes nothing, so this can be called however far the read
    // got.
    static const char *const keys[] = {"trackdata", "e_trackdata", "e_id"};
    for (const char *k : keys)
        M_hash_dict_remove(dev->result_dict, k);
}

status_t st_data_resp(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr)
            return WAIT;
        int rc = QX_nga_handle_swipe_response(msg, dev, "get card data", sp(dev)->messenger);
        if (rc == QX_NGA_WAIT) {
            M_parser_destroy(msg);
            continue;
        }
        // The record is in (or the read failed): no more resends.
        stop_waiting(dev);
        if (rc != QX_NGA_GO_ON) {
            M_parser_destroy(msg);
            return ERROR;
        }
        const char               *err = nullptr;
        QX_idtech_carddata_info_t info;
        // Zeroed so that the fields looked at below have a defined value even if the read does not
        // fill them.
        M_mem_set(&info, 0, sizeof(info));
        QX_result_t r = QX_idtech_read_msr(dev, msg, &err, &info);
        M_parser_destroy(msg);
        if (r != QX_RESULT_SUCCESS) {
            // Part of the card data may already be in the result when the read fails, so it is
            // taken out before the error is recorded.
            drop_card_keys(dev);
            QX_idtech_log_error(dev, r, "get card data failed: %s", err != nullptr ? err : QX_result_to_str(r));
            return ERROR;
        }
        // Stored before the type is checked: encryption type and fallback mark stay available for
        // a refused card, while its track data is dropped.
        put_str(dev, QX_SP_KEY_ENC_TYPE, QX_idtech_e2e_to_string(static_cast<int>(info.e2e)));
        put_bool(dev, QX_SP_KEY_FALLBACK, info.fallback != 0);
        if (info.e2e != QX_IDTECH_E2E_LUMIFRAYTE) {
            drop_card_keys(dev);
            QX_idtech_log_error(dev, QX_RESULT_UNSUPPORTEDCARD, "get card data failed: unsupported encryption type '%s'",
                                QX_idtech_e2e_to_string(static_cast<int>(info.e2e)));
            return ERROR;
        }
        return NEXT;
    }
}

// Declared ahead because add_swipe_read names it before its definition.
bool pre_remove_status(void *data, M_state_machine_status_t *, uint64_t *);

// States 2 to 6, shared by both swipe flows. Number 1 is left free for the insert prompt. The
// clear has to come before the removal step, since pulling the card out produces the very record
// that state 5 asks for.
void add_swipe_read(M_state_machine_t *m)
{
    add_state(m, 2, "Requesting card data clear", st_clear_req);
    add_state(m, 3, "Receiving card data clear ack", st_clear_resp);
    add_sub(m, 4, "Prompting for card remove", QX_spectrum_pro_flow_remove_card(false), pre_remove_status);
    add_state(m, 5, "Requesting card data", st_data_req);
    add_state(m, 6, "Receiving card data", st_data_resp);
}

bool pre_remove_status(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_emvstatus_update(dev_of(data), 2);
    return true;
}

// ---- remove card ----

status_t st_rm_start(void *data, uint64_t *next)
{
    QX_dev_t               *dev = dev_of(data);
    QX_spectrum_pro_data_t *d   = sp(dev);
    // A poll timer still running from the insert wait would delay the first removal poll; stopped,
    // it lets st_rm_poll go ahead at once. The overall timer is started afresh for the whole
    // removal wait.
    M_event_timer_stop(d->poll_timer);
    M_event_timer_stop(d->overall_timer);
    M_event_timer_start(d->overall_timer, QX_SP_REMOVE_MS);
    *next = 4;
    return NEXT;
}

// Same start for the short flow, but on to 5: its text was shown at 1, and the beep at 3 is first
// reached when a poll has found the card still in.
status_t st_rm_start_short(void *data, uint64_t *next)
{
    status_t st = st_rm_start(data, next);
    *next       = 5;
    return st;
}

status_t st_rm_poll(void *data, uint64_t *)
{
    QX_dev_t               *dev = dev_of(data);
    QX_spectrum_pro_data_t *d   = sp(dev);
    // Looked at before the poll timer, so that the limit of the whole wait wins over the next
    // poll.
    if (!timer_running(d->overall_timer)) {
        QX_dev_log(dev, QX_LOG_WARN, "TIME OUT while waiting for card removal. Card still in device.");
        M_event_timer_stop(d->poll_timer);
        // The card is still in: that is the outcome unless the operation
        // already failed for another reason.
        if (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE)
            QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "TIME OUT while waiting for card removal. Card still in device.");
        // Ends with DONE and not ERROR: the time-out is told through dev->result, and the flow
        // that asked for the removal is not broken off here.
        return DONE;
    }
    if (timer_running(d->poll_timer))
        return WAIT;
    // Messages that come between two polls (button presses, late answers)
    // are not the status answer.
    QX_spectrum_pro_drain_buttons(dev);
    // Started ahead of the status request at 6, so the interval runs from request to request and
    // includes the time of the answer.
    M_event_timer_start(d->poll_timer, QX_SP_POLL_MS);
    return NEXT;
}

// Card still seated or inserted: back to the given state.
status_t rm_result(void *data, uint64_t *next, uint64_t again)
{
    QX_dev_t               *dev = dev_of(data);
    QX_spectrum_pro_data_t *d   = sp(dev);
    // Both marks must be gone before the card counts as removed; a card that is pulled halfway can
    // still have one of them set.
    if (get_bool(dev, QX_SP_KEY_CARD_SEATED) || get_bool(dev, QX_SP_KEY_CARD_INSERTED)) {
        QX_emvstatus_update(dev, 2);
        *next = again;
        return NEXT;
    }
    // The card is out. *next is left as it is, so the flow goes on to 8 and clears the display.
    M_event_timer_stop(d->poll_timer);
    M_event_timer_stop(d->overall_timer);
    return NEXT;
}

// The full flow returns to 4 and sends text and beep again in each round; the short one returns to
// 3 and repeats the beep alone.
status_t st_rm_result(void *data, uint64_t *next) { return rm_result(data, next, 4); }
status_t st_rm_result_short(void *data, uint64_t *next) { return rm_result(data, next, 3); }

// The remove-card text on the PIN pad (skipped without one).
bool pre_remove_text(void *data, M_state_machine_status_t *status, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (!pre_pinpad(data, status, next))
        return false;
    const char *text = QX_msg_to_string_dev(dev, 44);
    size_t      used = 0;
    // used receives the number of lines the text took, and the lines from there on are cleared,
    // otherwise the end of a longer earlier prompt would stay under this one.
    if (!QX_spectrum_pro_set_display_lines(dev, 0, text, &used)) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "MSG_REMOVEICC (\"%s\") is empty or doesn't fit on screen",
                            M_str_safe(text));
        *status = ERROR;
        return false;
    }
    QX_spectrum_pro_clear_display_lines(dev, used);
    return true;
}

// A 500 ms beep, not during the first 3 seconds of the removal wait.
bool pre_removal_beep(void *data, M_state_machine_status_t *status, uint64_t *next)
{
    QX_dev_t               *dev = dev_of(data);
    QX_spectrum_pro_data_t *d   = sp(dev);
    if (!pre_pinpad(data, status, next))
        return false;
    // 2999 ms after the start exactly QX_SP_REMOVE_MS - 2999 are left and the beep is skipped; at
    // 3000 ms it sounds. NEXT with false leaves out the beep but lets the flow go on polling.
    if (timer_running(d->overall_timer) && M_event_timer_get_remaining_ms(d->overall_timer) >= QX_SP_REMOVE_MS - 2999) {
        *status = NEXT;
        return false;
    }
    put_uint(dev, QX_SP_KEY_BEEP_MS, 500);
    return true;
}

// Text and beep share one passthrough session, which is why both use the in_passthrough variants.
M_state_machine_t *remove_message_and_beep(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Display message and beep", k_flags_cleanup);
    QX_spectrum_pro_add_passthrough_subm(m, 1, 2);
    add_sub(m, 10, "Displaying remove card message", QX_spectrum_pro_flow_message_display_in_passthrough(),
            pre_remove_text);
    add_sub(m, 11, "Pinpad beep", QX_spectrum_pro_flow_single_beep_in_passthrough(), pre_removal_beep);
    return m;
}

// The status poll of the removal wait ends the way its flow ended.
M_state_machine_status_t post_rm_status(void *, M_state_machine_status_t sub, uint64_t *)
{
    // DONE from the status flow becomes NEXT; handed on as it is, it would end the removal flow
    // before state 7 has looked at the answer.
    return sub == DONE || sub == NEXT ? NEXT : sub;
}

} // namespace

extern "C" {

// Builds the screen from the transaction lines, a blank line if there is room, and the insert
// text. It only fills the line keys; the display sub-flow sends them.
bool QX_spectrum_pro_set_insert_prompt(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    size_t used = QX_spectrum_pro_display_trantype_amount(dev);
    if (used == 0) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "Transaction info is empty or doesn't fit on screen");
        return false;
    }
    const char *insert = QX_msg_to_string_dev(dev, 113);
    size_t      first  = used <= 2 ? used + 1 : used;
    size_t      n      = 0;
    if (used <= 2)
        put_str(dev, QX_SP_KEY_LINE1 + used, "");
    if (!QX_spectrum_pro_set_display_lines(dev, first, insert, &n)) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "MSG_CARD_I (\"%s\") is empty or doesn't fit on screen",
                            M_str_safe(insert));
        return false;
    }
    // Without room for the blank line the prompt follows at once.
    if (used + 1 + n > 4 && used <= 2) {
        QX_spectrum_pro_clear_display_lines(dev, used);
        QX_spectrum_pro_set_display_lines(dev, used, insert, &n);
        first = used;
    }
    // With first 3 and a text of one line this clears from 4 on, so no line of the four is
    // touched; shorter screens lose what an earlier prompt left below.
    QX_spectrum_pro_clear_display_lines(dev, first + n);
    return true;
}

// States 1 to 5 run once. The loop is 8, 9, 10 and back to 8, with the detour 6, 7 when the PIN
// pad has to listen again. It has no exit by count of polls: a seated card, a Cancel, too many
// misses or the time-out end it.
M_state_machine_t *QX_spectrum_pro_flow_insert_poll(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "display message and wait for card insert", k_flags_cleanup);
    add_sub(m, 1, "Enable pinpad passthrough", QX_spectrum_pro_flow_enable_passthrough(), pre_pinpad);
    // The clean-up hangs on this state, right after passthrough was turned on, so that it covers
    // the beeper and the listen that follow.
    add_sub(m, 2, "Displaying insert prompt message", QX_spectrum_pro_flow_message_display_in_passthrough(), pre_pinpad,
            nullptr, insert_poll_cleanup());
    add_sub(m, 3, "Disable beeper", QX_spectrum_pro_flow_disable_beeper(), pre_pinpad);
    // Passthrough is kept on for PIN-pad exchanges alone; listen_in_passthrough turns it on again
    // for its own command.
    add_sub(m, 4, "Disable pinpad passthrough", QX_spectrum_pro_flow_disable_passthrough(), pre_pinpad);
    add_state(m, 5, "Setting up for insert card status polling", st_ip_setup);
    add_sub(m, 6, "Delaying until device ready to start listening", QX_spectrum_pro_flow_fkey_press_delay(), pre_pinpad);
    add_sub(m, 7, "Start listening for function key", listen_in_passthrough(), pre_pinpad, post_listen);
    add_state(m, 8, "Waiting for repoll / cancel", st_ip_wait);
    add_state(m, 9, "Requesting card insert status", st_ip_request);
    add_state(m, 10, "Receiving card insert status", st_ip_status);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_swipe(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "msr_swipe", k_flags);
    add_sub(m, 1, "Prompting for card insert", QX_spectrum_pro_flow_insert_poll(), pre_insert_prompt);
    add_swipe_read(m);
    return m;
}

// For a card that is already in the reader, such as the fallback after a chip start: no prompt and
// no insert wait, so it begins with the clear at 2.
M_state_machine_t *QX_spectrum_pro_flow_swipe_inserted(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "msr swipe after insert", k_flags);
    add_swipe_read(m);
    return m;
}

// The numbers are jump targets used by st_rm_start, st_rm_start_short and the two result states,
// so they cannot be changed here alone. full repeats the text with each beep; the short form shows
// it once at the start.
M_state_machine_t *QX_spectrum_pro_flow_remove_card(bool full)
{
    M_state_machine_t *m = M_state_machine_create(0, "remove card", k_flags);
    if (full) {
        add_state(m, 2, "Start overall timer for removal", st_rm_start);
        add_sub(m, 4, "Display message and beep", remove_message_and_beep(), pre_pinpad);
        add_state(m, 5, "Start next card insert status poll", st_rm_poll);
        add_sub(m, 6, "Check card insert status", QX_spectrum_pro_flow_reader_status(), nullptr, post_rm_status);
        add_state(m, 7, "Processing status result", st_rm_result);
        add_sub(m, 8, "Clearing pinpad display", QX_spectrum_pro_flow_message_clear(), pre_pinpad);
    } else {
        add_sub(m, 1, "Displaying remove card message", QX_spectrum_pro_flow_message_display(), pre_remove_text);
        add_state(m, 2, "Start overall timer for removal", st_rm_start_short);
        add_sub(m, 3, "Pinpad beep", QX_spectrum_pro_flow_single_beep(), pre_removal_beep);
        add_state(m, 5, "Start next card insert status poll", st_rm_poll);
        add_sub(m, 6, "Check card insert status", QX_spectrum_pro_flow_reader_status(), nullptr, post_rm_status);
        add_state(m, 7, "Processing status result", st_rm_result_short);
        add_sub(m, 8, "Clearing pinpad display", QX_spectrum_pro_flow_message_clear(), pre_pinpad);
    }
    return m;
}

} // extern "C"
