// Augusta EMV flows: the configuration load (CA keys, terminal data, AIDs),
// begin, start, continue, complete, cancel and card removal.
//
// The load writes the reader's terminal data without the load identifier
// (9F4E) first and adds it only once the last AID was taken, and only then
// does the device information take the new identifier: a load that breaks
// off half way never looks loaded, to the reader's next open nor to the
// caller, so it is done again.
#include "devices/drivers/idtech/augusta_flow/qx_augusta_flow_int.hpp"

using namespace zorvane::augusta;

namespace {

// ---- load ----

st_t clear_capks_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "72460404"); }
st_t clear_capks_recv(void *data, uint64_t *next)
{
    // F204 must not stop the load: with it listed here, the clearing counts as done and the keys
    // follow.
    static const uint16_t ok[] = {0xF204};
    return QX_augusta_receive_empty_response(dev_of(data), next, "clear capks response", ok, 1, 2);
}

st_t capk_clear_counters(void *data, uint64_t *)
{
    // Removing both indexes puts the loop back on the first key, even if an earlier load broke off
    // half way and left its position behind. The write and increment helpers find their place
    // through these two keys.
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_remove(dev->driver_store, QX_AUGUSTA_KEY_RID_IDX, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_AUGUSTA_KEY_CAPK_IDX, true);
    return k_next;
}

st_t capk_load(void *data, uint64_t *next)
{
    // One pass for each key. From QX_idtech_write_capk, 0 means that a record was written and can
    // be sent, 2 that this position is skipped and state 4 moves on, 3 that the loop ends here
    // without an error. Any other value is a failure.
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "72460403");
    int rc = QX_idtech_write_capk(b, dev, QX_AUGUSTA_KEY_RID_IDX, QX_AUGUSTA_KEY_CAPK_IDX);
    if (rc != 0) {
        // send_buf is not reached on this path, so the buffer has to be given up here.
        M_buf_cancel(b);
        if (rc == 2) {
            *next = 4;
            return k_next;
        }
        return rc == 3 ? k_done : k_error;
    }
    M_buf_add_str(b, "0000");
    return send_buf(dev, b, 3, 500, 2000);
}

st_t capk_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive EMV CAPK load response", nullptr, 0, 3);
}

// Closes the loop: with two keys to send, the states run 1, 2, 3, 4, 2, 3, 4, and the second visit
// here finds no further key and ends the nested machine.
st_t capk_next(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (!QX_idtech_increment_capk(dev, QX_AUGUSTA_KEY_RID_IDX, QX_AUGUSTA_KEY_CAPK_IDX))
        return k_done;
    *next = 2;
    return k_next;
}

st_t clear_term_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "72460202"); }
st_t clear_term_recv(void *data, uint64_t *next)
{
    // F201 is the code of a reader without terminal data, as in open: there is nothing to clear,
    // and the load goes on.
    static const uint16_t ok[] = {0xF201};
    return QX_augusta_receive_empty_response(dev_of(data), next, "clear terminal response", ok, 1, 4);
}

st_t term_config_req(void *data, uint64_t *next)
{
    // Both checks come before the send: without an id, or with a CVM configuration that does not
    // validate, the load ends here and the terminal record is not sent.
    QX_dev_t   *dev = dev_of(data);
    const char *loa = QX_idtech_get_loa_id_hex(dev);
    if (loa == nullptr || !QX_idtech_validate_cvm_config(dev))
        return k_error;
    char req[32];
    M_snprintf(req, sizeof(req), "7253012801%s", loa);
    return QX_augusta_send_standard_request(dev, next, req);
}

st_t term_config_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive set term config response", nullptr, 0, 2);
}

// The terminal record (count and items, hex) without its 9F4E item.
char *record_without_loadid(const char *hex)
{
    // Copies each item except 9F4E and writes a new count, since the old one would announce an
    // item that is no longer there: a count of 12 that includes one 9F4E becomes 11. The caller
    // frees the result. Null means bad hex, fewer than 2 bytes or an item that could not be read.
    size_t   blen  = 0;
    uint8_t *bytes = M_bincodec_decode_alloc(hex, M_str_len(hex), &blen, M_BINCODEC_HEX);
    if (bytes == nullptr || blen < 2) {
        M_free(bytes);
        return nullptr;
    }
    // Starts behind the 2-byte count. The parser reads straight from bytes and does not own them,
    // so below it is destroyed before they are freed.
    M_parser_t *p     = M_parser_create_const(bytes + 2, blen - 2, 0);
    M_buf_t    *items = M_buf_create();
    size_t      count = 0;
    bool        ok    = true;
    while (M_parser_len(p) > 0) {
        char *value = nullptr;
        char *item  = QX_idtech_read_next_tlv_strdup(p, &value, nullptr, nullptr);
        M_free(value);
        if (item == nullptr) {
            ok = false;
            break;
        }
        // item is hex text that begins with its tag, so comparing the start is enough; case is
        // ignored because hex digits may be written either way.
        if (!M_str_caseeq_start(item, "9F4E")) {
            M_buf_add_str(items, item);
            count++;
        }
        M_free(item);
    }
    M_parser_destroy(p);
    M_free(bytes);
    // A record that could be read only in part is dropped as a whole. Sending the items read so
    // far would leave the reader with incomplete terminal data and no sign of it.
    if (!ok) {
        M_buf_cancel(items);
        return nullptr;
    }
    // The count is known only after the loop, so the items were gathered in a buffer of their own
    // and are appended behind it.
    M_buf_t *out = M_buf_create();
    QX_nga_write_len_ex(out, count, 2);
    M_buf_add_bytes(out, M_buf_peek(items), M_buf_len(items));
    M_buf_cancel(items);
    return M_buf_finish_str(out, nullptr);
}

// Request "72460203" with the terminal record, with or without 9F4E.
st_t send_terminal(QX_dev_t *dev, bool with_loadid)
{
    // Builds the record anew on each call. The second sending is therefore the full record with
    // the identifier, not an addition to the first.
    QX_idtech_term_config_t cfg;
    M_mem_set(&cfg, 0, sizeof(cfg));
    if (!QX_idtech_get_term_config_contact(dev, &cfg, false)) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] Could not retrieve overall teriminal config id");
        return k_error;
    }
    M_buf_t *rec = M_buf_create();
    if (!QX_idtech_write_terminal(rec, dev, &cfg)) {
        M_buf_cancel(rec);
        return k_error;
    }
    // The record is written in full in both cases and stripped afterwards, so the two requests
    // hold the same items apart from 9F4E.
    char *full = M_buf_finish_str(rec, nullptr);
    char *body = with_loadid ? M_strdup(full) : record_without_loadid(full);
    M_free(full);
    if (body == nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] Could not build terminal record");
        return k_error;
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "72460203");
    M_buf_add_str(b, body);
    M_free(body);
    return send_buf(dev, b, 3, 500, 2000);
}

st_t term_load_req(void *data, uint64_t *) { return send_terminal(dev_of(data), false); }

st_t term_load_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive EMV terminal load response", nullptr, 0, 4);
}

st_t clear_aids_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "72460104"); }
st_t clear_aids_recv(void *data, uint64_t *next)
{
    static const uint16_t ok[] = {0xF200};
    return QX_augusta_receive_empty_response(dev_of(data), next, "clear aids response", ok, 1, 6);
}

st_t aid_clear_counters(void *data, uint64_t *)
{
    // QX_AUGUSTA_KEY_RID_IDX is shared with the key loop that ran before. Without the removal the
    // AID loop would start from wherever that one stopped.
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_remove(dev->driver_store, QX_AUGUSTA_KEY_RID_IDX, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_AUGUSTA_KEY_AID_IDX, true);
    return k_next;
}

st_t aid_load(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "72460103");
    // The return codes are handled as in capk_load: 0 sends the record, 2 skips to state 4, 3 ends
    // the loop without an error.
    int rc = QX_idtech_write_aid(b, dev, QX_AUGUSTA_KEY_RID_IDX, QX_AUGUSTA_KEY_AID_IDX);
    if (rc != 0) {
        M_buf_cancel(b);
        if (rc == 2) {
            *next = 4;
            return k_next;
        }
        return rc == 3 ? k_done : k_error;
    }
    return send_buf(dev, b, 3, 500, 2000);
}

st_t aid_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive EMV AID load response", nullptr, 0, 3);
}

st_t aid_next(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (!QX_idtech_increment_aid(dev, QX_AUGUSTA_KEY_RID_IDX, QX_AUGUSTA_KEY_AID_IDX))
        return k_done;
    *next = 2;
    return k_next;
}

bool has_loadid(QX_dev_t *dev) { return !M_str_isempty(QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_LOADID, 0)); }

st_t loadid_req(void *data, uint64_t *next)
{
    // Without an identifier in the load there is nothing to add on the reader, so the second
    // sending is left out. State 3 still runs, and the device information is brought up to date in
    // either case.
    QX_dev_t *dev = dev_of(data);
    if (!has_loadid(dev)) {
        *next = 3;
        return k_next;
    }
    return send_terminal(dev, true);
}

st_t loadid_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive EMV terminal load response", nullptr, 0, 2);
}

st_t loadid_save(void *data, uint64_t *)
{
    QX_idtech_save_loadid(dev_of(data));
    return k_next;
}

// The IDs come from the caller because each receive callback names its own as a constant: the
// terminal pair needs 3 and 4, the AID pair 5 and 6.
M_state_machine_t *two_states(const char *name, uint64_t id1, const char *d1, M_state_machine_state_cb f1, uint64_t id2,
                              const char *d2, M_state_machine_state_cb f2)
{
    M_state_machine_t *m = M_state_machine_create(0, name, k_flags);
    add_state(m, id1, d1, f1);
    add_state(m, id2, d2, f2);
    return m;
}

M_state_machine_t *load_capks()
{
    M_state_machine_t *m = M_state_machine_create(0, "load EMV CAPKs", k_flags);
    add_state(m, 1, "Clearing counters for CAPK loop", capk_clear_counters);
    add_state(m, 2, "Load current CAPK", capk_load);
    add_state(m, 3, "Receive load CAPK response", capk_recv);
    add_state(m, 4, "Goto next CAPK", capk_next);
    return m;
}

M_state_machine_t *load_terminal()
{
    M_state_machine_t *m = M_state_machine_create(0, "load EMV terminal", k_flags);
    add_state(m, 1, "Setting overall terminal config", term_config_req);
    add_state(m, 2, "Receiving set term config response", term_config_recv);
    add_state(m, 3, "Loading terminal EMV data", term_load_req);
    add_state(m, 4, "Receiving terminal load response", term_load_recv);
    return m;
}

M_state_machine_t *load_aids()
{
    M_state_machine_t *m = M_state_machine_create(0, "load EMV AIDs", k_flags);
    add_state(m, 1, "Clearing counters for AID loop", aid_clear_counters);
    add_state(m, 2, "Loading current AID", aid_load);
    add_state(m, 3, "Receiving load AID response", aid_recv);
    add_state(m, 4, "Goto next AID", aid_next);
    return m;
}

M_state_machine_t *load_loadid()
{
    M_state_machine_t *m = M_state_machine_create(0, "save load identifier", k_flags);
    add_state(m, 1, "Loading terminal EMV data with load identifier", loadid_req);
    add_state(m, 2, "Receiving terminal load response", loadid_recv);
    add_state(m, 3, "Saving load identifier", loadid_save);
    return m;
}

// ---- transaction: shared ----

bool is_minismart(QX_dev_t *dev) { return QX_augusta_get_model(dev) == QX_AUGUSTA_MODEL_MINISMART2; }

// Operation time-out while waiting for the card: key 14, 150000 ms when
// absent or negative, none for 0.
void card_wait_timeout(QX_dev_t *dev)
{
    // Each call starts the full time again. start_responses relies on this after a display
    // message, so the limit holds from one such message to the next and not for the payment as a
    // whole.
    int64_t wait = -1;
    if (!get_int(dev, QX_AUGUSTA_KEY_WAIT_MS, &wait) || wait < 0)
        wait = 150000;
    if (wait == 0)
        QX_dev_stop_timeout(dev);
    else
        QX_dev_start_timeout(dev, static_cast<uint64_t>(wait));
}

bool status2_pre(void *data, M_state_machine_status_t *, uint64_t *)
{
    // Reports the status and marks the removal as part of a clean-up. It returns true in every
    // case, so the nested machine runs.
    QX_dev_t *dev = dev_of(data);
    QX_emvstatus_update(dev, 2);
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_AUGUSTA_KEY_CLEANUP_REMOVAL, true);
    return true;
}

// The clean-up of start, continue and complete: the reader's transaction is
// cancelled (while it holds one) and an inserted card waited out.
M_state_machine_cleanup_t *txn_cleanup(uint64_t cancel_id)
{
    // cancel_id and the ID after it must lie beyond the states of the machine that gets this
    // clean-up: start has 1 to 7 and passes 8, continue has 1 to 3 and passes 4, complete has 1 to
    // 4 and passes 5. The cancel comes first and ends at once when no transaction is active.
    M_state_machine_cleanup_t *cl = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    M_state_machine_t         *c  = QX_augusta_flow_emv_cancel();
    M_state_machine_t         *r  = QX_augusta_flow_remove_card();
    M_state_machine_cleanup_insert_sub_state_machine(cl, cancel_id, 0, "Cleanup cancel EMV transaction", c, nullptr,
                                                     nullptr, nullptr, nullptr);
    M_state_machine_cleanup_insert_sub_state_machine(cl, cancel_id + 1, 0, "Cleanup remove inserted card", r,
                                                     status2_pre, nullptr, nullptr, nullptr);
    // Inserting copies the nested machines, so the originals are destroyed here.
    M_state_machine_destroy(c);
    M_state_machine_destroy(r);
    return cl;
}

// Card-status poll request ("724624") after the poll timer ran out.
st_t card_status_req(QX_dev_t *dev)
{
    // Until the timer of the last poll ran out nothing is sent, which keeps the polls 500 ms
    // apart.
    if (QX_augusta_poll_running(dev))
        return k_wait;
    QX_augusta_data_t *d = QX_augusta_data(dev);
    // The messenger must not resend a poll by itself; poll_lost decides when it is asked again.
    QX_messaging_idtech_set_max_resends(d->messenger, 0);
    QX_augusta_poll_start(dev, 500);
    // Records whether the timer really started. poll_lost needs this to tell a timer that ran out
    // from one that never ran.
    d->poll_armed = QX_augusta_poll_running(dev);
    if (!QX_messaging_idtech_send_message_hex(d->messenger, "724624")) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "could not send request");
        return k_error;
    }
    return k_next;
}

// A poll whose answer did not come while the poll timer ran (the poll or
// its answer was lost) is asked again. Only once that timer ran out: where
// it could not be started (a handle without an event loop) the answer is
// waited for, since asking again at once would never wait at all.
bool poll_lost(QX_dev_t *dev, st_t r, uint64_t *next, uint64_t request_id)
{
    // Only a k_wait can hide a lost poll; with any other status the receive has already settled
    // the matter. When this returns true, *next is set and the caller has to return k_next in
    // place of r.
    if (r != k_wait || !QX_augusta_data(dev)->poll_armed || QX_augusta_poll_running(dev))
        return false;
    QX_dev_log(dev, QX_LOG_WARN, "icc status check - no answer to the card-status poll, asking again");
    *next = request_id;
    return true;
}

// A display message during continue or complete: its lines are logged and
// reported; one that cannot be read is logged and left out of the result,
// which the reader's final answer decides.
void take_display(QX_dev_t *dev, M_parser_t *msg, const char *name)
{
    // Reading the message may set a result and an error text, so the present ones are saved first,
    // the text as a copy because its dictionary entry may be replaced.
    int32_t     result = dev->result;
    const char *e      = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
    char       *err    = e != nullptr ? M_strdup(e) : nullptr;
    if (QX_augusta_check_for_output_message(msg, dev, name, nullptr, nullptr) == 5) {
        // Read before the old state is put back; afterwards the log would show the earlier error
        // or none.
        const char *now = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        QX_dev_log(dev, QX_LOG_WARN, "%s: unreadable display message passed over: %s", name, M_str_safe(now));
        dev->result = result;
        // Where there was no error before, the entry is removed again. Otherwise a payment that
        // ends well would still carry the text of a display message.
        if (dev->result_dict != nullptr) {
            if (err != nullptr)
                M_hash_dict_insert(dev->result_dict, "error", err);
            else
                M_hash_dict_remove(dev->result_dict, "error");
        }
    }
    M_free(err);
}

// ---- start ----

st_t start_begin(void *data, uint64_t *next)
{
    // Only the MiniSmart II is polled for its card before the start. The other models go straight
    // to state 5 and wait for the card after the start's ACK. The 150000 ms set below are fixed
    // and cover the polling in states 3 and 4.
    QX_dev_t *dev = dev_of(data);
    if (!is_minismart(dev)) {
        *next = 5;
        return k_next;
    }
    QX_augusta_data(dev)->misses = 0;
    QX_dev_start_timeout(dev, 150000);
    return k_next;
}

st_t start_status_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (!is_minismart(dev)) {
        *next = 5;
        return k_next;
    }
    return card_status_req(dev);
}

// The MiniSmart II's wait for the card, polled: a poll left without an
// answer when the poll timer runs out is asked again.
st_t start_status_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev   = dev_of(data);
    bool      again = false;
    // The fourth argument names the card state that is wanted: true for seated here, false for
    // gone in the removal flow. again is set while that state is not reached, and state 3 then
    // sends the next poll. The 4 is this state's own ID.
    st_t      r     = QX_augusta_receive_card_status(dev, next, &again, true, 4);
    if (poll_lost(dev, r, next, 3))
        return k_next;
    if (r == k_next && again)
        *next = 3;
    return r;
}

st_t start_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "72460501");
    if (!QX_idtech_write_start_payment(dev, b, false, QX_AUGUSTA_KEY_IFACES, QX_AUGUSTA_KEY_AMOUNT,
                                       QX_AUGUSTA_KEY_TRANTYPE)) {
        M_buf_cancel(b);
        return k_error;
    }
    st_t r = send_buf(dev, b, 3, 500, 2000);
    // The marks are set as soon as the request is out and do not wait for the ACK: if the flow
    // breaks off in between, the clean-up still finds an active transaction and cancels it. A
    // request that could not be sent leaves no mark.
    if (r == k_next) {
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_AUGUSTA_KEY_EMV_ACTIVE, true);
        // The tie and the note on the messenger are what QX_idtech_judge_result later goes by to
        // tell this transaction's result from one owed to another.
        QX_idtech_tie_begin(dev, QX_AUGUSTA_KEY_TXN_TIE, QX_AUGUSTA_KEY_AMOUNT);
        QX_idtech_owed_sent(QX_augusta_data(dev)->messenger, QX_IDTECH_EXCH_START);
        // The MiniSmart II sends the start only once its poll found the card
        // seated.
        if (is_minismart(dev))
            QX_idtech_owed_card(QX_augusta_data(dev)->messenger);
    }
    return r;
}

// The request of an exchange was refused (its NAK taken): no result follows.
st_t refused(QX_dev_t *dev, st_t r)
{
    // r goes through unchanged, so the call can be wrapped around a receive. Without the note, the
    // messenger would go on counting a result as owed that will not come.
    if (r == k_error)
        QX_idtech_owed_answered(QX_augusta_data(dev)->messenger);
    return r;
}

st_t start_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    st_t      r   = refused(dev, QX_augusta_receive_empty_response(dev, next, "emv start - initial response", nullptr, 0, 6));
    // The start is acknowledged and must not be sent again while the customer takes time with the
    // card. The card wait then replaces the reply time-out of 2000 ms that came with the request.
    if (r == k_next && *next != 6) {
        QX_messaging_idtech_set_max_resends(QX_augusta_data(dev)->messenger, 0);
        card_wait_timeout(dev);
    }
    return r;
}

// The reader's answers after the start's ACK: display messages and the
// result, which carries its code after the ACK (an ACK without one is no
// result: the late ACK or card status of an earlier request, passed over
// where it is read).
st_t start_responses(void *data, uint64_t *next)
{
    QX_dev_t   *dev        = dev_of(data);
    bool        unreadable = false;
    M_parser_t *msg = QX_messaging_idtech_read_answer(QX_augusta_data(dev)->messenger, QX_NGA_AWAIT_RESULT, &unreadable);
    if (msg == nullptr && unreadable) {
        // The result came and could not be read: the start is not sent
        // again, and the card wait would run out for nothing. The clean-up
        // cancels the reader's transaction.
        QX_idtech_owed_answered(QX_augusta_data(dev)->messenger);
        QX_dev_stop_timeout(dev);
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "emv start response failed: response message could not be read");
        return k_error;
    }
    // Nothing has come yet. The time-out set by start_ack, or by the last display message, limits
    // this wait.
    if (msg == nullptr)
        return k_wait;
    if (QX_augusta_is_output_message(msg)) {
        // tags collects the numbers of the displayed messages and kind sorts the message as a
        // whole. They hold what the rest of this branch needs, so msg can be destroyed right after
        // the check.
        M_list_u64_t *tags = M_list_u64_create(M_LIST_U64_NONE);
        int           kind = QX_augusta_check_for_output_message(msg, dev, "emv start response", tags, nullptr);
        M_parser_destroy(msg);
        QX_idtech_owed_display(QX_augusta_data(dev)->messenger, tags);
        st_t   r      = k_next;
        size_t n      = M_list_u64_len(tags);
        bool   again  = false;
        // 14 counts only as the last number, 42 at any place: the list 30, 14 sets chip14, the
        // list 14, 30 does not. The list 42, 14 sets both, and the order of the checks below lets
        // 42 decide.
        bool   chip14 = n != 0 && M_list_u64_at(tags, n - 1) == 14;
        for (size_t i = 0; i < n; i++)
            if (M_list_u64_at(tags, i) == 42)
                again = true;
        M_list_u64_destroy(tags);
        // The order is a ranking: an unreadable message, then one that asks for input this flow
        // cannot give, then a bad insert, and last a swiped chip card, refused only while bit 0 of
        // the interface value is set. A message that matches none of these is mere progress: the
        // card wait starts anew and state 7 runs again.
        if (kind == 5) {
            r = k_error;
        } else if (kind == 0 || kind == 1 || kind == 3) {
            QX_idtech_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
            r = k_error;
        } else if (again) {
            QX_emvstatus_update(dev, 11);
            QX_idtech_log_error(dev, QX_RESULT_FAILURE_ICC, "Bad insert (generic)");
            r = k_error;
        } else if (chip14 && (get_uint(dev, QX_AUGUSTA_KEY_IFACES) & 0x1) != 0) {
            QX_emvstatus_update(dev, 12);
            QX_idtech_log_error(dev, QX_RESULT_CHIPCARDSWIPED,
                                "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode");
            r = k_error;
        } else {
            card_wait_timeout(dev);
            *next = 7;
            return k_next;
        }
        // Only failures get here, since the progress case has already returned. The card wait is
        // stopped so that it cannot run out on top of the error just set.
        QX_dev_stop_timeout(dev);
        return r;
    }
    QX_augusta_data_t *d   = QX_augusta_data(dev);
    // Length and checksum are taken over the whole message, before the calls below read on in msg.
    // QX_messaging_idtech_not_own_answer needs them to name a message that was passed over.
    const size_t       len = M_parser_len(msg);
    const uint32_t     crc = M_mem_calc_crc32(M_parser_peek(msg), len);
    int                rc  = QX_nga_handle_acknak_byte(msg, dev, "emv start response", d->messenger);
    // Another transaction's result (a reader that still sends one after its
    // cancel) is passed over; the card wait goes on. One that cannot be
    // told from a result still owed to a transaction given up is not used.
    QX_idtech_verdict_t v = rc == QX_NGA_GO_ON ? QX_idtech_judge_result(dev, d->messenger, msg, QX_IDTECH_EXCH_START,
                                                                         "emv start response", QX_AUGUSTA_KEY_TXN_TIE,
                                                                         QX_AUGUSTA_OWED_MS)
                                               : QX_IDTECH_RESULT_TAKE;
    // This was not the result of the start. State 7 runs again with the time-out left as it is, so
    // stray messages cannot stretch the card wait.
    if (rc == QX_NGA_WAIT || v == QX_IDTECH_RESULT_PASS) {
        if (v == QX_IDTECH_RESULT_PASS)
            QX_messaging_idtech_not_own_answer(d->messenger, len, crc);
        M_parser_destroy(msg);
        *next = 7;
        return k_next;
    }
    QX_dev_stop_timeout(dev);
    // An error answer settles the exchange, and nothing more is owed for it. A refused result does
    // not, because it is not certain which transaction it belongs to.
    if (rc != QX_NGA_GO_ON || v == QX_IDTECH_RESULT_REFUSE) {
        if (rc != QX_NGA_GO_ON)
            QX_idtech_owed_answered(d->messenger);
        M_parser_destroy(msg);
        return k_error;
    }
    int res = QX_idtech_process_start_payment_result(dev, msg, QX_AUGUSTA_KEY_ENC_TYPE, QX_AUGUSTA_KEY_FALLBACK,
                                                     QX_AUGUSTA_KEY_TLVS,
                                                     static_cast<uint32_t>(get_uint(dev, QX_AUGUSTA_KEY_IFACES)));
    M_parser_destroy(msg);
    // 1 ends well with no transaction left on the reader: the mark goes, and a later cancel sends
    // nothing. 3 ends well too but keeps the mark, so the transaction stays open for the steps
    // that follow. Everything else ends in k_error, where the mark still set makes the clean-up
    // cancel the transaction.
    if (res == 1) {
        M_hash_multi_u64_remove(dev->driver_store, QX_AUGUSTA_KEY_EMV_ACTIVE, true);
        return k_done;
    }
    if (res == 3)
        return k_done;
    // The general text is logged only if no earlier step has already set a more exact result.
    if (res == 2 && dev->result == QX_RESULT_SUCCESS)
        QX_idtech_log_error(dev, QX_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)");
    return k_error;
}

// ---- continue and complete ----

st_t continue_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "72460502");
    if (!QX_idtech_write_continue_payment(dev, b, QX_AUGUSTA_KEY_AMOUNT)) {
        M_buf_cancel(b);
        return k_error;
    }
    // The result is noted as owed only if the request really went out.
    st_t r = send_buf(dev, b, 3, 500, 2000);
    if (r == k_next)
        QX_idtech_owed_sent(QX_augusta_data(dev)->messenger, QX_IDTECH_EXCH_CONTINUE);
    return r;
}

st_t after_ack(QX_dev_t *dev, st_t r, uint64_t *next, uint64_t own)
{
    // Acts only when the ACK is in, which shows in *next no longer naming the calling state. The
    // request must not be repeated from then on, and 5000 ms for the final answer replace the
    // reply time-out.
    if (r == k_next && *next != own) {
        QX_augusta_data_t *d = QX_augusta_data(dev);
        QX_messaging_idtech_stop_resending(d->messenger);
        QX_messaging_idtech_set_max_resends(d->messenger, 0);
        QX_dev_start_timeout(dev, 5000);
    }
    return r;
}

st_t continue_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // From the inside out: the receive reads the ACK, refused settles a NAK, and after_ack
    // switches over to waiting for the result. next is passed as a pointer, so after_ack sees the
    // value that the receive left there.
    return after_ack(
        dev, refused(dev, QX_augusta_receive_empty_response(dev, next, "emv continue - initial response", nullptr, 0, 2)),
        next, 2);
}

// State 3 of continue and complete.
st_t final_responses(QX_dev_t *dev, uint64_t *next, bool complete)
{
    const char *name = complete ? "emv complete response" : "emv continue response";
    // With null as the last argument an unreadable message is not told apart from none, and the
    // wait goes on until the 5000 ms run out. The start handles this case by itself because its
    // card wait can be much longer.
    M_parser_t *msg  = QX_messaging_idtech_read_answer(QX_augusta_data(dev)->messenger, QX_NGA_AWAIT_RESULT, nullptr);
    if (msg == nullptr)
        return k_wait;
    if (QX_augusta_is_output_message(msg)) {
        take_display(dev, msg, name);
        M_parser_destroy(msg);
        // Each display message gives the reader another 5000 ms: with messages 4000 and 8000 ms
        // after the ACK, the limit moves from 5000 to 9000 and then to 13000.
        QX_dev_start_timeout(dev, 5000);
        *next = 3;
        return k_next;
    }
    QX_augusta_data_t *d   = QX_augusta_data(dev);
    const size_t       len = M_parser_len(msg);
    const uint32_t     crc = M_mem_calc_crc32(M_parser_peek(msg), len);
    int                rc  = QX_nga_handle_acknak_byte(msg, dev, name, d->messenger);
    // Another transaction's result (sent after its cancel) is passed over;
    // the wait goes on within its own time-out. One that cannot be told
    // from a result still owed to a transaction given up is not used.
    QX_idtech_verdict_t v =
        rc == QX_NGA_GO_ON
            ? QX_idtech_judge_result(dev, d->messenger, msg, complete ? QX_IDTECH_EXCH_COMPLETE : QX_IDTECH_EXCH_CONTINUE,
                                     name, QX_AUGUSTA_KEY_TXN_TIE, QX_AUGUSTA_OWED_MS)
            : QX_IDTECH_RESULT_TAKE;
    // State 3 runs again, but unlike after a display message the time-out is not started anew: a
    // foreign result is no sign that this exchange is moving on.
    if (rc == QX_NGA_WAIT || v == QX_IDTECH_RESULT_PASS) {
        if (v == QX_IDTECH_RESULT_PASS)
            QX_messaging_idtech_not_own_answer(d->messenger, len, crc);
        M_parser_destroy(msg);
        *next = 3;
        return k_next;
    }
    QX_dev_stop_timeout(dev);
    // As in the start, an error answer settles what is owed, while a refused result leaves the
    // record alone.
    if (rc != QX_NGA_GO_ON || v == QX_IDTECH_RESULT_REFUSE) {
        if (rc != QX_NGA_GO_ON)
            QX_idtech_owed_answered(d->messenger);
        M_parser_destroy(msg);
        return k_error;
    }
    bool ok = complete ? QX_idtech_process_complete_payment_result(dev, msg, QX_AUGUSTA_KEY_EMV_ACTIVE)
                       : QX_idtech_process_continue_payment_result(dev, msg, QX_AUGUSTA_KEY_TLVS,
                                                                   QX_AUGUSTA_KEY_EMV_ACTIVE);
    M_parser_destroy(msg);
    if (!ok)
        return k_error;
    // The next state of complete turns the LED off; continue ends here.
    return complete ? k_next : k_done;
}

st_t continue_responses(void *data, uint64_t *next) { return final_responses(dev_of(data), next, false); }

st_t complete_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "72460503");
    if (!QX_idtech_write_complete_payment(dev, b, QX_AUGUSTA_KEY_COMPLETE_ICC, QX_AUGUSTA_KEY_NO_ONLINE)) {
        M_buf_cancel(b);
        return k_error;
    }
    st_t r = send_buf(dev, b, 3, 500, 2000);
    // From here on the messenger expects the result of a complete, the exchange that
    // final_responses names when it has the answer judged.
    if (r == k_next)
        QX_idtech_owed_sent(QX_augusta_data(dev)->messenger, QX_IDTECH_EXCH_COMPLETE);
    return r;
}

st_t complete_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    return after_ack(
        dev, refused(dev, QX_augusta_receive_empty_response(dev, next, "emv complete - initial response", nullptr, 0, 2)),
        next, 2);
}

st_t complete_responses(void *data, uint64_t *next) { return final_responses(dev_of(data), next, true); }

// ---- begin ----

bool continue_pre(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // The entry is a note from the start to this step and not meant for the final result, so it is
    // removed whether or not the step runs. nc points into the dictionary and has to be evaluated
    // before that removal.
    const char *nc  = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "needcontinue") : nullptr;
    bool        run = M_str_istrue(nc);
    if (dev->result_dict != nullptr)
        M_hash_dict_remove(dev->result_dict, "needcontinue");
    // Where the entry is absent or false, the nested machine is skipped and k_next lets the begin
    // flow end normally.
    if (run)
        return true;
    *status = k_next;
    return false;
}

// ---- cancel ----

st_t cancel_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Without an active transaction the whole flow ends here, LED and waiting included. It can
    // therefore be nested in a clean-up without a check beforehand, and a second cancel after a
    // successful one sends nothing.
    if (!QX_augusta_emv_active(dev))
        return k_done;
    return QX_augusta_send_request(dev, "724606", 3, 2500, 6400);
}

st_t cancel_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    st_t      r   = QX_augusta_receive_empty_response(dev, next, "emv cancel response", nullptr, 0, 2);
    // The timer starts before the LED is turned off, so the LED exchange counts towards the 4000
    // ms. The mark goes only with the ACK: after a cancel that failed, the transaction still
    // counts as active and can be cancelled again.
    if (r == k_next && *next != 2) {
        QX_augusta_poll_start(dev, 4000);
        M_hash_multi_u64_remove(dev->driver_store, QX_AUGUSTA_KEY_EMV_ACTIVE, true);
        *next = 4;
    }
    return r;
}

st_t cancel_wait(void *data, uint64_t *)
{
    // Holds the flow until the 4000 ms begun in cancel_recv are over and reports status 6 each
    // time it has to go on waiting. If the timer is not running, the flow ends at once.
    QX_dev_t *dev = dev_of(data);
    if (!QX_augusta_poll_running(dev))
        return k_done;
    QX_emvstatus_update(dev, 6);
    return k_wait;
}

// ---- remove card ----

constexpr uint64_t k_removal_ms = 150000;

// The removal wait's limit, from its first poll on: the operation time-out
// is armed for what is left of it before every poll (the LED exchanges in
// between run under reply time-outs of their own, which stop it).
void removal_limit(QX_dev_t *dev)
{
    int64_t by  = 0;
    auto    now = static_cast<int64_t>(M_event_testclock_now_ms());
    // The first call fixes the end point and later ones only work out what is left: a first poll
    // at 10000 sets it to 160000, and a poll at 70000 then arms 90000 ms. Once the end point is
    // reached, 1 ms is armed, so that the wait ends almost at once.
    if (!M_hash_multi_u64_get_int(dev->driver_store, QX_AUGUSTA_KEY_REMOVE_BY, &by)) {
        by = now + static_cast<int64_t>(k_removal_ms);
        M_hash_multi_u64_insert_int(dev->driver_store, QX_AUGUSTA_KEY_REMOVE_BY, by);
    }
    QX_dev_start_timeout(dev, by > now ? static_cast<uint64_t>(by - now) : 1);
}

// A poll of the removal wait (the first one and every later one).
st_t remove_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The timer is checked here as well as in card_status_req, so that the limit is armed only
    // when a poll is really due and not on each wake-up in between.
    if (QX_augusta_poll_running(dev))
        return k_wait;
    removal_limit(dev);
    return card_status_req(dev);
}

st_t remove_first_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev   = dev_of(data);
    bool      again = false;
    // With false as the wanted state, again stands for a card that is still seated or for a failed
    // poll that was tolerated.
    st_t      r     = QX_augusta_receive_card_status(dev, next, &again, false, 2);
    if (poll_lost(dev, r, next, 1))
        return k_next;
    // Only a status that was really judged goes on from here; *next at 2 means that the answer is
    // still to come.
    if (r != k_next || *next == 2)
        return r;
    bool ran_out = false;
    // The card is already out, so the flow ends before the LED starts to blink. A mark left by an
    // earlier wait no longer applies and is dropped.
    if (!again) {
        M_hash_multi_u64_remove(dev->driver_store, QX_AUGUSTA_KEY_REMOVAL_RAN_OUT, true);
        return k_done;
    }
    // A tolerated failed poll asks again; a seated card goes on.
    if (QX_augusta_data(dev)->misses != 0) {
        *next = 1;
        return r;
    }
    // The transaction's clean-up already waited for this card to its limit:
    // the card stays in, and the answer is the same at once.
    if (M_hash_multi_u64_get_bool(dev->driver_store, QX_AUGUSTA_KEY_REMOVAL_RAN_OUT, &ran_out) && ran_out) {
        // The mark is used up by this one answer, and the next removal flow waits in full again.
        // Stopping the poll timer keeps the 500 ms of this last poll from holding up whatever uses
        // the timer next.
        M_hash_multi_u64_remove(dev->driver_store, QX_AUGUSTA_KEY_REMOVAL_RAN_OUT, true);
        QX_augusta_poll_stop(dev);
        QX_dev_log(dev, QX_LOG_INFO, "card still in after the card-removal wait ran out, not waiting again");
        QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "timeout");
        return k_error;
    }
    return r;
}

st_t remove_start_polling(void *data, uint64_t *)
{
    // The first poll found a card, so the real wait begins: failed polls are counted from zero,
    // while the limit keeps the end point set before the first poll. The status is reported ahead
    // of the blinking in state 4.
    QX_dev_t *dev                = dev_of(data);
    QX_augusta_data(dev)->misses = 0;
    removal_limit(dev);
    QX_emvstatus_update(dev, 2);
    return k_next;
}

st_t remove_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev   = dev_of(data);
    bool      again = false;
    st_t      r     = QX_augusta_receive_card_status(dev, next, &again, false, 6);
    if (poll_lost(dev, r, next, 5))
        return k_next;
    // While the card is still seated, state 5 sends the next poll. Otherwise k_next leads on to
    // turning the LED off.
    if (r == k_next && again)
        *next = 5;
    return r;
}

bool led_delay_pre(void *data, M_state_machine_status_t *status, uint64_t *next)
{
    // The shared precondition is asked first, so nothing is stored when the nested machine is to
    // be skipped. The 500 ms then replace the 50 ms that led_off_delay_req uses by default.
    if (!QX_augusta_run_augusta_pre(data, status, next))
        return false;
    M_hash_multi_u64_insert_uint(dev_of(data)->driver_store, QX_AUGUSTA_KEY_LED_DELAY_MS, 500);
    return true;
}

} // namespace

extern "C" {

// Keys, terminal data and AIDs are each cleared before they are loaded, so that no entry of an
// older configuration stays among the new ones. Step 7 sends the terminal record a second time and
// has to remain last, since the identifier it adds vouches for all the steps before it.
M_state_machine_t *QX_augusta_flow_emv_load(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "EMV load", k_flags);
    add_sub(m, 1, "Clearing EMV CAPK's",
            two_states("clear capks", 1, "Requesting clear capks", clear_capks_req, 2, "Receiving clear capks acknowledgement",
                       clear_capks_recv));
    add_sub(m, 2, "Loading EMV CAPK's", load_capks());
    add_sub(m, 3, "Clearing EMV terminal",
            two_states("clear EMV terminal", 3, "Requesting clear EMV terminal", clear_term_req, 4,
                       "Receiving clear EMV terminal acknowledgement", clear_term_recv));
    add_sub(m, 4, "Loading EMV terminal", load_terminal());
    add_sub(m, 5, "Clearing EMV AID's",
            two_states("clear EMV aids", 5, "Requesting clear EMV aids", clear_aids_req, 6,
                       "Receiving clear EMV aids acknowledgement", clear_aids_recv));
    add_sub(m, 6, "Loading EMV AID's", load_aids());
    add_sub(m, 7, "Saving load identifier", load_loadid());
    return m;
}

// The clean-up hangs on state 5, the request itself: while the MiniSmart II is still being polled
// in states 3 and 4, this flow has begun no transaction that would need a cancel. State 7 comes
// back to itself until a result, an error or the time-out ends the flow.
M_state_machine_t *QX_augusta_flow_emv_start(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "start emv transaction", k_flags);
    add_sub(m, 1, "Turning on ICC bezel LED", QX_augusta_flow_led_on(), QX_augusta_run_augusta_pre);
    add_state(m, 2, "Start EMV transaction", start_begin);
    add_state(m, 3, "Request card insert status", start_status_req);
    add_state(m, 4, "Receive card insert status", start_status_recv);
    add_state(m, 5, "Request start transaction", start_req, txn_cleanup(8));
    add_state(m, 6, "Receive start transaction ack", start_ack);
    add_state(m, 7, "Handle start transaction responses", start_responses);
    return m;
}

// The clean-up hangs on state 2, which is reached once the request has gone out. It uses the IDs 4
// and 5, behind the three states of the machine.
M_state_machine_t *QX_augusta_flow_emv_continue(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "continue emv transaction", k_flags);
    add_state(m, 1, "Request continue transaction", continue_req);
    add_state(m, 2, "Receive continue transaction ack", continue_ack, txn_cleanup(4));
    add_state(m, 3, "Handle continue transaction responses", continue_responses);
    return m;
}

// M_STATE_MACHINE_DONE_CLEANUP runs the clean-up after a success too, so an inserted card is also
// waited out when the payment went well. The cancel inside it sends nothing if the transaction is
// no longer active by then.
M_state_machine_t *QX_augusta_flow_emv_complete(void)
{
    M_state_machine_t *m =
        M_state_machine_create(0, "complete emv transaction", k_flags | M_STATE_MACHINE_DONE_CLEANUP);
    add_state(m, 1, "Request complete transaction", complete_req);
    add_state(m, 2, "Receive complete transaction ack", complete_ack, txn_cleanup(5));
    add_state(m, 3, "Handle complete transaction responses", complete_responses);
    add_sub(m, 4, "Turn off ICC bezel LED", QX_augusta_flow_led_off(true), QX_augusta_run_augusta_pre);
    return m;
}

// Joins start and continue into one flow. The second part runs only where continue_pre finds that
// the result asks for it; otherwise the flow ends with what the start delivered.
M_state_machine_t *QX_augusta_flow_emv_begin(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Begin emv transaction", k_flags);
    add_sub(m, 1, "Starting payment", QX_augusta_flow_emv_start());
    add_sub(m, 2, "Continuing payment", QX_augusta_flow_emv_continue(), continue_pre);
    return m;
}

// State 2 names 4 as its successor, so the LED goes off while the 4000 ms timer is already
// running, and state 3, inserted last, waits out the rest. The LED machine must be the one without
// a delay: the other would start the same timer anew and cut the wait to its own short pause.
M_state_machine_t *QX_augusta_flow_emv_cancel(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "cancel emv transaction", k_flags);
    add_state(m, 1, "Requesting EMV cancel", cancel_req);
    add_state(m, 2, "Receiving EMV cancel acknowledgement", cancel_recv);
    add_sub(m, 4, "Turning off ICC bezel LED", QX_augusta_flow_led_off(false), QX_augusta_run_augusta_pre);
    add_state(m, 3, "Waiting for cancel to process", cancel_wait);
    return m;
}

// A card that is already out ends the flow in state 2. Otherwise the LED blinks while states 5 and
// 6 alternate until the card is gone or the limit is reached. The clean-up hangs on state 4, so a
// wait that breaks off after the blinking began still turns the LED off; on the normal way state 7
// does it.
M_state_machine_t *QX_augusta_flow_remove_card(void)
{
    M_state_machine_t         *m  = M_state_machine_create(0, "remove card", k_flags);
    M_state_machine_cleanup_t *cl = M_state_machine_cleanup_create(0, "remove card cleanup", k_flags);
    M_state_machine_t         *off = QX_augusta_flow_led_off(true);
    M_state_machine_cleanup_insert_sub_state_machine(cl, 8, 0, "remove card cleanup", off, led_delay_pre, nullptr,
                                                     nullptr, nullptr);
    M_state_machine_destroy(off);
    add_state(m, 1, "Initial request card insert status", remove_req);
    add_state(m, 2, "Initial receive card insert status", remove_first_recv);
    add_state(m, 3, "Start polling for card insert status", remove_start_polling);
    add_sub(m, 4, "ICC bezel LED: BLINK", QX_augusta_flow_led_blink(), QX_augusta_run_augusta_pre, cl);
    add_state(m, 5, "Request card insert status", remove_req);
    add_state(m, 6, "Receive card insert status", remove_recv);
    add_sub(m, 7, "Turning off ICC bezel LED", QX_augusta_flow_led_off(true), led_delay_pre);
    return m;
}

} // extern "C"
