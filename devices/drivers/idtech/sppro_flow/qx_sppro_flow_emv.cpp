// Spectrum Pro EMV flows: the configuration load (CA keys, terminal record,
// AIDs, PIN-pad pairing, then the load identifier), the transaction
// exchanges start, continue and complete, the cancel with its clean-up, and
// the device close.
//
// The load identifier is the proof that a whole configuration is in the
// reader: the reader's terminal record gets its 9F4E and the device
// information its "loadid" only after every other record was taken (and
// the PIN pad paired). A load that fails on the way leaves no identifier.
#include "devices/drivers/idtech/qx_sppro_int.hpp"

#include <quarnix/base.h>

using namespace zorvane::spectrum;

namespace {

// Limit for complete, and for continue where encrypted PIN is not supported. It is also the new
// wait after an output message during either exchange.
constexpr uint64_t k_continue_timeout_ms = 2000;

bool timer_running(M_event_timer_t *t) { return t != nullptr && M_event_timer_get_status(t); }

// ---- load ----

status_t st_clear_capks_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // From here on the reader no longer holds the configuration the old
    // identifier named.
    put_info(dev, "loadid", "");
    return QX_spectrum_pro_send_standard_request(dev, next, "72460404", "");
}
// The sub-command 0x0404 repeats the last two bytes of the command 72460404. The last argument, 2,
// is the number of this state in its machine. The other receive states below follow both rules, so
// a state cannot be renumbered without its argument.
status_t st_clear_capks_resp(void *data, uint64_t *next)
{
    static const uint16_t k_ok[] = {0xF204};
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x27, 0x0404, "clear capks response", k_ok, 1, 2);
}

// The two keys are the position in the key list. Left over from a load that broke off, they would
// make this one begin in the middle.
status_t st_capk_reset(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    del_key(dev, QX_SP_KEY_LOAD_RID);
    del_key(dev, QX_SP_KEY_LOAD_KEY);
    return NEXT;
}

// Sends the record built by fn (0 built, 1 error, 2 nothing at this index,
// 3 all done).
status_t send_record(QX_dev_t *dev, uint64_t *next, const char *command, int rc, M_buf_t *buf, uint64_t skip_to)
{
    // buf is used up on each path, cancelled here or turned into the string below, so the caller
    // must not touch it after the call.
    if (rc == 1) {
        M_buf_cancel(buf);
        // A cause already recorded by the builder is kept; the general text is for a builder that
        // failed without one.
        if (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE)
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "EMV load: record could not be built");
        return ERROR;
    }
    // DONE ends the list's own machine, not the whole load: the next step of the EMV load follows.
    if (rc == 3) {
        M_buf_cancel(buf);
        return DONE;
    }
    // Nothing to send for this position, so the receive state is jumped over. For keys and AIDs
    // skip_to is 4, the state that moves on to the next entry.
    if (rc == 2) {
        M_buf_cancel(buf);
        *next = skip_to;
        return NEXT;
    }
    // Finishing the buffer gives a string owned here; it is freed once the request has been handed
    // over.
    char    *hex = M_buf_finish_str(buf, nullptr);
    status_t st  = QX_spectrum_pro_send_standard_request(dev, next, command, hex);
    M_free(hex);
    return st;
}

// State 2 of the key loop: build and send the record at the current position, take the reply at 3,
// step on at 4 and come back here.
status_t st_capk_load(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *buf = M_buf_create();
    int       rc  = QX_idtech_write_capk(buf, dev, QX_SP_KEY_LOAD_RID, QX_SP_KEY_LOAD_KEY);
    return send_record(dev, next, "72460403", rc, buf, 4);
}
status_t st_capk_resp(void *data, uint64_t *next)
{
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x27, 0x0403, "receive EMV CAPK load response",
                                                  nullptr, 0, 3);
}
// Moves the position on. No further key ends the machine with DONE; otherwise 2 loads the new one.
status_t st_capk_next(void *data, uint64_t *next)
{
    if (!QX_idtech_increment_capk(dev_of(data), QX_SP_KEY_LOAD_RID, QX_SP_KEY_LOAD_KEY))
        return DONE;
    *next = 2;
    return NEXT;
}

status_t st_clear_term_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "72460202", "");
}
// 0xF201 is passed as a code to accept, and the final 4 is this state's number: the clear machine
// counts its states 3 and 4.
status_t st_clear_term_resp(void *data, uint64_t *next)
{
    static const uint16_t k_ok[] = {0xF201};
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x27, 0x0202, "clear terminal response", k_ok, 1,
                                                  4);
}

status_t st_term_config(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    const char *loa = QX_idtech_get_loa_id_hex(dev);
    // The value becomes one byte of the command body, so it has to be two hex digits; null,
    // another length or other characters end the load before anything is sent.
    if (loa == nullptr || M_str_len(loa) != 2 || !M_str_ishex(loa))
        return ERROR;
    // Checked before the request, so that a configuration that does not fit is found while the
    // terminal setting in the reader is still unchanged by this step.
    if (!QX_idtech_validate_cvm_config(dev))
        return ERROR;
    // With "1C" the body is "01001C": six characters and the end mark, 7 of the 8 bytes.
    char body[8];
    M_snprintf(body, sizeof(body), "0100%s", loa);
    return QX_spectrum_pro_send_standard_request(dev, next, "72468803", body);
}
status_t st_term_config_resp(void *data, uint64_t *next)
{
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x27, 0x8803, "receive set term config response",
                                                  nullptr, 0, 2);
}

// The terminal record as hex; with_loadid false leaves out the 9F4E item.
char *terminal_record(QX_dev_t *dev, bool with_loadid)
{
    // The caller owns the returned string and frees it; nullptr means that no record could be made
    // and the load has to stop.
    QX_idtech_term_config_t cfg;
    M_mem_set(&cfg, 0, sizeof(cfg));
    if (!QX_idtech_get_term_config_contact(dev, &cfg, pinpad_connected(dev))) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] Could not retrieve overall teriminal config id");
        return nullptr;
    }
    M_buf_t *rec = M_buf_create();
    if (!QX_idtech_write_terminal(rec, dev, &cfg)) {
        M_buf_cancel(rec);
        return nullptr;
    }
    char *hex = M_buf_finish_str(rec, nullptr);
    // The record as written already holds the identifier item, so for the last write it is sent
    // unchanged.
    if (with_loadid)
        return hex;
    // Count (2 bytes little endian), then the items.
    size_t   blen  = 0;
    uint8_t *bytes = M_bincodec_decode_alloc(hex, M_str_len(hex), &blen, M_BINCODEC_HEX);
    M_free(hex);
    // Both count bytes must be there before they are read and before 2 is taken off the length,
    // which would otherwise wrap around.
    if (bytes == nullptr || blen < 2) {
        M_free(bytes);
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] Bad terminal record");
        return nullptr;
    }
    // The parser reads straight from bytes without a copy of its own, so bytes may be freed only
    // after the parser is destroyed.
    M_parser_t *p     = M_parser_create_const(bytes + 2, blen - 2, 0);
    M_buf_t    *items = M_buf_create();
    // Low byte first: 2C 01 gives 44 + 256 = 300 items.
    size_t      count = static_cast<size_t>(bytes[0]) | (static_cast<size_t>(bytes[1]) << 8);
    while (M_parser_len(p) > 0) {
        // Each item comes back as hex text with its tag in front, which is why the tag can be
        // compared as a string. A null item ends the loop, as no further progress can be expected.
        char *item = QX_idtech_read_next_tlv_strdup(p, nullptr, nullptr, nullptr);
        if (item == nullptr)
            break;
        // Leaving out the item has to lower the count too: a record of three items with 9F4E among
        // them goes out as count 2 and the two others, in their old order.
        if (M_str_caseeq_start(item, "9F4E"))
            count--;
        else
            M_buf_add_str(items, item);
        M_free(item);
    }
    M_parser_destroy(p);
    M_free(bytes);
    M_buf_t *out = M_buf_create();
    // The count can be written only now, after the loop has seen all items, so the items were
    // gathered in a buffer of their own and are added behind it.
    QX_nga_write_len_ex(out, count, 2);
    M_buf_add_bytes(out, M_buf_peek(items), M_buf_len(items));
    M_buf_cancel(items);
    return M_buf_finish_str(out, nullptr);
}

// The first write of the terminal record, without the identifier. st_loadid_write sends the same
// command with the full record once the later steps have passed.
status_t st_term_load(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    char     *rec = terminal_record(dev, false);
    if (rec == nullptr)
        return ERROR;
    status_t st = QX_spectrum_pro_send_standard_request(dev, next, "72460203", rec);
    M_free(rec);
    return st;
}
status_t st_term_resp(void *data, uint64_t *next)
{
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x27, 0x0203, "receive EMV terminal load response",
                                                  nullptr, 0, 4);
}

status_t st_clear_aids_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "72460104", "");
}
// State 6, after the request at 5; the final argument repeats that number. 0xF200 is passed as a
// code to accept.
status_t st_clear_aids_resp(void *data, uint64_t *next)
{
    static const uint16_t k_ok[] = {0xF200};
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x27, 0x0104, "clear aids response", k_ok, 1, 6);
}

// Same start for the AID list: without a stored position the loop begins with the first entry.
status_t st_aid_reset(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    del_key(dev, QX_SP_KEY_LOAD_RID);
    del_key(dev, QX_SP_KEY_LOAD_AID);
    return NEXT;
}
// Works like the key loop through send_record: a record is sent and answered at 3, an empty
// position goes to 4, and the end of the list ends the machine.
status_t st_aid_load(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *buf = M_buf_create();
    int       rc  = QX_idtech_write_aid(buf, dev, QX_SP_KEY_LOAD_RID, QX_SP_KEY_LOAD_AID);
    return send_record(dev, next, "72460103", rc, buf, 4);
}
status_t st_aid_resp(void *data, uint64_t *next)
{
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x27, 0x0103, "receive EMV AID load response",
                                                  nullptr, 0, 3);
}
// Back to 2 while there is another AID, DONE after the last one.
status_t st_aid_next(void *data, uint64_t *next)
{
    if (!QX_idtech_increment_aid(dev_of(data), QX_SP_KEY_LOAD_RID, QX_SP_KEY_LOAD_AID))
        return DONE;
    *next = 2;
    return NEXT;
}

// Decides whether the pairing step runs. *status is set to NEXT at the start, so each return of
// false skips the pairing and lets the load go on to the identifier.
bool pre_pair(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    *status       = NEXT;
    if (!pinpad_connected(dev))
        return false;
    const char *loa = QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_LOA_ID, 0);
    // A missing value equals neither string and is skipped as well; M_str_safe is needed for that
    // log line. Below this check loa is known to be set and is used directly.
    if (!M_str_caseeq(loa, "1C") && !M_str_caseeq(loa, "3C")) {
        QX_dev_log(dev, QX_LOG_INFO, "%s config selected, skipping pinpad pair", M_str_safe(loa));
        return false;
    }
    if (sp(dev)->pinpad_paired) {
        QX_dev_log(dev, QX_LOG_INFO, "%s config selected, pinpad already paired to reader", loa);
        return false;
    }
    QX_dev_log(dev, QX_LOG_INFO, "%s config selected, attempting to pair pinpad to reader", loa);
    return true;
}

// The identifier goes into the reader's terminal record last.
status_t st_loadid_write(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    const char *id  = QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_LOADID, 0);
    // Without an identifier there is nothing to write, so the flow goes past the request and its
    // reply to the save state at 3.
    if (M_str_isempty(id)) {
        *next = 3;
        return NEXT;
    }
    // The complete terminal record is sent again, not the single item: command 72460203 carries
    // the whole record.
    char *rec = terminal_record(dev, true);
    if (rec == nullptr)
        return ERROR;
    status_t st = QX_spectrum_pro_send_standard_request(dev, next, "72460203", rec);
    M_free(rec);
    return st;
}
status_t st_loadid_resp(void *data, uint64_t *next)
{
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x27, 0x0203, "receive EMV load id response",
                                                  nullptr, 0, 2);
}
// Reached after the reader has accepted the record, or straight from 1 when there was no
// identifier to write.
status_t st_loadid_save(void *data, uint64_t *)
{
    QX_idtech_save_loadid(dev_of(data));
    return NEXT;
}

// ---- transaction exchanges ----

bool has_tag(const M_list_u64_t *tags, uint64_t tag)
{
    for (size_t i = 0; i < M_list_u64_len(tags); i++)
        if (M_list_u64_at(tags, i) == tag)
            return true;
    return false;
}

// The values are used as indexes: k in desc_of and k_exch in take_exchange list start, continue
// and complete in this order and must be changed together with it.
enum class exchange { start, cont, complete };

struct exchange_desc {
    const char *name;    // "emv start"
    // The same number as in the request command; its low byte (1, 2 or 3) also tells the results
    // of the three exchanges apart.
    uint32_t    subcmd;  // 0x0501
    uint64_t    restart; // time-out after an output message
};

const exchange_desc &desc_of(exchange e)
{
    static const exchange_desc k[] = {
        {"emv start", 0x0501, QX_SP_START_TIMEOUT_MS},
        {"emv continue", 0x0502, k_continue_timeout_ms},
        {"emv complete", 0x0503, k_continue_timeout_ms},
    };
    return k[static_cast<int>(e)];
}

// Sends an exchange request once (no resends) and arms the time-out.
status_t send_exchange(QX_dev_t *dev, uint64_t *next, const char *command, M_buf_t *buf, uint64_t timeout_ms,
                       QX_idtech_exch_t exch)
{
    // The messenger is told of the exchange before the request goes out; take_exchange later
    // relies on this record to tell an owed result from its own.
    QX_idtech_owed_sent(sp(dev)->messenger, exch);
    char *hex = M_buf_finish_str(buf, nullptr);
    QX_spectrum_pro_send_standard_request(dev, next, command, hex);
    M_free(hex);
    // Has to follow the send, which sets up resending for an ordinary request. A start, continue
    // or complete that went out twice would ask the reader for a second exchange.
    QX_messaging_idtech_stop_resending(sp(dev)->messenger);
    QX_messaging_idtech_set_max_resends(sp(dev)->messenger, 0);
    // Also after the send, so that the exchange's own limit is the one that stays armed.
    QX_dev_start_timeout(dev, timeout_ms);
    // The mark for the clean-up: cl_check_sent cancels the reader's transaction only if it finds
    // it. A request that could not be built does not get this far.
    put_bool(dev, QX_SP_KEY_EXCHANGE_SENT, true);
    return NEXT;
}

// The next reply of an exchange: output messages are taken and answered
// with WAIT; *out gets the result (after ACK, header and the two skipped
// values), or ERROR with the failure recorded.
status_t take_exchange(QX_dev_t *dev, exchange e, M_parser_t **out)
{
    // Each message is sorted in turn: button press, output message, result of some other exchange,
    // and at last the own result. What is passed over goes back to the loop; WAIT is returned when
    // the input is used up.
    const exchange_desc &d = desc_of(e);
    *out                   = nullptr;
    for (;;) {
        bool        unreadable = false;
        M_parser_t *msg        = read_message(dev, &unreadable);
        if (msg == nullptr && unreadable && e == exchange::start) {
            // The reader's reply to the start came and could not be read:
            // its result is lost, and with no resend of the start the card
            // wait would run out for nothing. The clean-up cancels the
            // reader's transaction. Other unreadable input (a late reply of
            // an earlier request) is dropped and the wait goes on.
            QX_idtech_owed_answered(sp(dev)->messenger);
            QX_dev_stop_timeout(dev);
            QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: response message could not be read", d.name);
            return ERROR;
        }
        if (msg == nullptr)
            return WAIT;
        if (skip_button_message(dev, msg))
            continue;
        M_list_u64_t *tags = M_list_u64_create(M_LIST_U64_NONE);
        int           om   = QX_spectrum_pro_check_for_output_message(msg, dev, d.name, tags, nullptr);
        bool          wait_more = false;
        if (e == exchange::start)
            QX_idtech_owed_display(sp(dev)->messenger, tags);
        // These kinds want something from the user. A start is given up over them, while in
        // continue and complete they are treated like a plain output message and the wait goes on.
        if (om == 0 || om == 1 || om == 3) {
            if (e == exchange::start) {
                M_list_u64_destroy(tags);
                M_parser_destroy(msg);
                QX_idtech_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
                QX_dev_stop_timeout(dev);
                return ERROR;
            }
            wait_more = true;
        } else if (om == 2 || om == 4) {
            // For a start, either of these two tags also updates the EMV status; the other
            // messages of this kind just prolong the wait.
            if (e == exchange::start && (has_tag(tags, 19) || has_tag(tags, 39)))
                QX_emvstatus_update(dev, 2);
            wait_more = true;
        } else if (om == 5) {
            M_list_u64_destroy(tags);
            M_parser_destroy(msg);
            QX_dev_stop_timeout(dev);
            return ERROR;
        }
        M_list_u64_destroy(tags);
        if (wait_more) {
            M_parser_destroy(msg);
            // Each output message starts the limit again in full: for a complete, one that comes
            // after 1900 ms moves the end from 2000 to 3900 ms.
            QX_dev_start_timeout(dev, d.restart);
            continue;
        }
        static const uint16_t k_ok[] = {0x9032};
        uint16_t              code   = 0;
        // Length and checksum are taken while the message is whole. The steps below consume it,
        // and not_own_answer needs the values of the message as it came in.
        const size_t          len    = M_parser_len(msg);
        const uint32_t        crc    = M_mem_calc_crc32(M_parser_peek(msg), len);
        // Another exchange's result (an earlier transaction's, sent after
        // its cancel) is passed over.
        if (len >= 5 && M_parser_peek(msg)[4] != (d.subcmd & 0xFF) &&
            QX_idtech_owed_passed(sp(dev)->messenger, M_parser_peek(msg), len, d.name)) {
            M_parser_destroy(msg);
            continue;
        }
        // 0x9032 is in the accepted list so that it comes back as a code with QX_NGA_GO_ON; it can
        // then be reported as a removed card instead of a general failure.
        int rc = QX_nga_handle_acknak_byte_ext(msg, dev, d.name, sp(dev)->messenger, k_ok, 1, nullptr, 0, &code);
        if (rc == QX_NGA_WAIT) {
            M_parser_destroy(msg);
            continue;
        }
        // The order counts: the header is consumed only if the acknowledgement was good and the
        // code is not 0x9032. All three cases answer the exchange, so the owed record and the
        // time-out are closed before the error is chosen.
        if (rc != QX_NGA_GO_ON || code == 0x9032 || !QX_spectrum_pro_consume_header(msg, 0x27, d.subcmd)) {
            QX_idtech_owed_answered(sp(dev)->messenger);
            QX_dev_stop_timeout(dev);
            if (rc == QX_NGA_GO_ON && code == 0x9032)
                QX_idtech_log_error(dev, QX_RESULT_CARDREMOVED, "%s - card removed prematurely", d.name);
            else if (rc == QX_NGA_GO_ON)
                QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR,
                                    "%s failed: unexpected/malformed response message header", d.name);
            M_parser_destroy(msg);
            return ERROR;
        }
        // Two values of two bytes each. M_MIN keeps a shorter reply from being asked for more than
        // it holds.
        M_parser_consume(msg, M_MIN(M_parser_len(msg), 4));
        // Another transaction's result (a reader that still sends one after
        // its cancel) is passed over; the wait goes on within the exchange's
        // own time-out. One that cannot be told from a result still owed to
        // a transaction given up is not used.
        static const QX_idtech_exch_t k_exch[] = {QX_IDTECH_EXCH_START, QX_IDTECH_EXCH_CONTINUE,
                                                  QX_IDTECH_EXCH_COMPLETE};
        QX_idtech_verdict_t v = QX_idtech_judge_result(dev, sp(dev)->messenger, msg, k_exch[static_cast<int>(e)],
                                                       d.name, QX_SP_KEY_TXN_TIE, QX_SP_OWED_MS);
        // The time-out is left running, not started again, so foreign results cannot stretch the
        // wait.
        if (v == QX_IDTECH_RESULT_PASS) {
            M_parser_destroy(msg);
            QX_messaging_idtech_not_own_answer(sp(dev)->messenger, len, crc);
            continue;
        }
        // Reached for the own result or a refused one; either way the wait is over.
        QX_dev_stop_timeout(dev);
        if (v == QX_IDTECH_RESULT_REFUSE) {
            M_parser_destroy(msg);
            return ERROR;
        }
        *out = msg;
        // The message now belongs to the caller, who destroys it after reading the result. On WAIT
        // and ERROR *out stays null.
        return NEXT;
    }
}

// Without a PIN pad there is no screen for the prompt and no insert wait: the flow goes straight
// to the request at 4.
status_t st_start_check(void *data, uint64_t *next)
{
    if (!pinpad_connected(dev_of(data)))
        *next = 4;
    return NEXT;
}

bool pre_insert_prompt(void *data, M_state_machine_status_t *status, uint64_t *)
{
    if (QX_spectrum_pro_set_insert_prompt(dev_of(data)))
        return true;
    *status = ERROR;
    return false;
}

// Entered again until the 250 ms are over; QX_op_delay returns true for as long as the delay still
// runs.
status_t st_start_delay(void *data, uint64_t *)
{
    return QX_op_delay(dev_of(data), 250) ? WAIT : NEXT;
}

status_t st_start_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *buf = M_buf_create();
    if (!QX_idtech_write_start_payment(dev, buf, true, QX_SP_KEY_IFACES, QX_SP_KEY_AMOUNT, QX_SP_KEY_TRANTYPE)) {
        M_buf_cancel(buf);
        return ERROR;
    }
    // Set before the request goes out. From then on the reader may have a transaction open, and
    // st_cancel_req sends its cancel only while this key is set.
    put_bool(dev, QX_SP_KEY_EMV_ACTIVE, true);
    // Begun before the send as well, so that the tie exists when the result is judged against
    // QX_SP_KEY_TXN_TIE.
    QX_idtech_tie_begin(dev, QX_SP_KEY_TXN_TIE, QX_SP_KEY_AMOUNT);
    status_t st = send_exchange(dev, next, "72460501", buf, QX_SP_START_TIMEOUT_MS, QX_IDTECH_EXCH_START);
    // With the PIN pad the start goes out once the insert wait found the
    // card seated; without it the reader prompts for the card itself.
    if (pinpad_connected(dev))
        QX_idtech_owed_card(sp(dev)->messenger);
    return st;
}

status_t st_start_resp(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *msg = nullptr;
    status_t    st  = take_exchange(dev, exchange::start, &msg);
    // WAIT and ERROR go back as they are; msg is set only with NEXT.
    if (st != NEXT)
        return st;
    int rc = QX_idtech_process_start_payment_result(dev, msg, QX_SP_KEY_ENC_TYPE, QX_SP_KEY_FALLBACK,
                                                    QX_SP_KEY_START_TLV,
                                                    static_cast<uint32_t>(get_uint(dev, QX_SP_KEY_IFACES)));
    M_parser_destroy(msg);
    switch (rc) {
        // The transaction is over with this result, so the active key is removed and a later
        // cancel has nothing to send to the reader.
        case 1:
            del_key(dev, QX_SP_KEY_EMV_ACTIVE);
            return DONE;
        // DONE here too, but the active key stays: the transaction is still open for continue or
        // complete. Both DONE cases also keep the machine from running on into the swipe at 6.
        case 3:
            return DONE;
        case 2:
            QX_dev_log(dev, QX_LOG_INFO, "falling back to magswipe, due to no-aid-match or other error");
            // The chip transaction has ended in the reader, so it no longer counts as active. The
            // interface is changed to 1 and the card, still inserted, is read by the swipe flow at
            // 6.
            del_key(dev, QX_SP_KEY_EMV_ACTIVE);
            put_uint(dev, QX_SP_KEY_IFACES, 1);
            *next = 6;
            return NEXT;
        // The active key is left set, so the clean-up of the request state can cancel the
        // transaction.
        default:
            return ERROR;
    }
}

status_t st_continue_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *buf = M_buf_create();
    if (!QX_idtech_write_continue_payment(dev, buf, QX_SP_KEY_AMOUNT)) {
        M_buf_cancel(buf);
        // Keeps a more exact cause if the builder recorded one.
        if (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE)
            QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "emv continue data could not be built");
        return ERROR;
    }
    // Devices that support encrypted PIN get the long limit of the start; the others have to
    // answer within 2000 ms.
    return send_exchange(dev, next, "72460502", buf,
                         QX_spectrum_pro_supports_enc_pin(dev) ? QX_SP_START_TIMEOUT_MS : k_continue_timeout_ms,
                         QX_IDTECH_EXCH_CONTINUE);
}

status_t st_continue_resp(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *msg = nullptr;
    status_t    st  = take_exchange(dev, exchange::cont, &msg);
    if (st != NEXT)
        return st;
    // Gets the key of the active mark along with the result. The message is released on success
    // and failure alike, and false becomes ERROR so that the clean-up can act.
    bool ok = QX_idtech_process_continue_payment_result(dev, msg, QX_SP_KEY_START_TLV, QX_SP_KEY_EMV_ACTIVE);
    M_parser_destroy(msg);
    return ok ? NEXT : ERROR;
}

status_t st_complete_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *buf = M_buf_create();
    // The buffer is released here on failure; on success send_exchange finishes it.
    if (!QX_idtech_write_complete_payment(dev, buf, QX_SP_KEY_HOST_ICC, QX_SP_KEY_NO_ONLINE)) {
        M_buf_cancel(buf);
        return ERROR;
    }
    return send_exchange(dev, next, "72460503", buf, k_continue_timeout_ms, QX_IDTECH_EXCH_COMPLETE);
}

status_t st_complete_resp(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *msg = nullptr;
    status_t    st  = take_exchange(dev, exchange::complete, &msg);
    if (st != NEXT)
        return st;
    bool ok = QX_idtech_process_complete_payment_result(dev, msg, QX_SP_KEY_EMV_ACTIVE);
    M_parser_destroy(msg);
    return ok ? NEXT : ERROR;
}

// Starts a pause of 250 ms after the result. Stopping first gives the full time even if the timer
// was still running from an earlier use.
status_t st_complete_delay(void *data, uint64_t *)
{
    QX_spectrum_pro_data_t *d = sp(dev_of(data));
    M_event_timer_stop(d->force_delay_timer);
    M_event_timer_start(d->force_delay_timer, 250);
    return NEXT;
}

// Holds the machine until the pause is over. A timer that does not exist counts as finished, so
// the flow cannot hang here.
status_t st_complete_wait(void *data, uint64_t *)
{
    return timer_running(sp(dev_of(data))->force_delay_timer) ? WAIT : NEXT;
}

// ---- cancel ----

status_t st_cancel_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // With no transaction open the reader has nothing to cancel, but the card may still be in: the
    // flow goes on to the removal at 3.
    if (!get_bool(dev, QX_SP_KEY_EMV_ACTIVE)) {
        *next = 3;
        return NEXT;
    }
    return QX_spectrum_pro_send_standard_request(dev, next, "724606", "");
}

status_t st_cancel_resp(void *data, uint64_t *next)
{
    static const uint16_t k_ok[] = {0x9061, 0xF209};
    QX_dev_t             *dev    = dev_of(data);
    status_t st = QX_spectrum_pro_receive_empty_response(dev, next, 0x27, 0x06, "emv cancel response", k_ok, 2, 2);
    // The key goes only once the cancel was acknowledged. While waiting or after a failure it
    // stays, so a later cancel, such as the one in the close flow, sends the request again.
    if (st == NEXT)
        del_key(dev, QX_SP_KEY_EMV_ACTIVE);
    return st;
}

bool pre_removal_status(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_emvstatus_update(dev_of(data), 2);
    return true;
}

M_state_machine_status_t post_begin_start(void *data, M_state_machine_status_t sub, uint64_t *next)
{
    if (sub != DONE && sub != NEXT)
        return sub;
    QX_dev_t   *dev = dev_of(data);
    // The start leaves its decision in the result as "needcontinue". An absent entry reads as
    // false.
    const char *v   = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "needcontinue") : nullptr;
    bool        go  = M_str_istrue(v);
    // A note between two steps and no result for the caller, so it is removed in both cases, after
    // its value was turned into a bool.
    if (dev->result_dict != nullptr)
        M_hash_dict_remove(dev->result_dict, "needcontinue");
    // DONE ends the begin flow after the start; the continue at 2 runs only when it was asked for.
    if (!go)
        return DONE;
    (void)next;
    return NEXT;
}

} // namespace

extern "C" {

M_state_machine_t *QX_spectrum_pro_flow_load_clear_capks(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "clear capks", k_flags);
    add_state(m, 1, "Requesting clear capks", st_clear_capks_req);
    add_state(m, 2, "Receiving clear capks acknowledgement", st_clear_capks_resp);
    return m;
}

// State 1 runs once; 2, 3 and 4 form the loop. A position without a record goes from 2 directly to
// 4.
M_state_machine_t *QX_spectrum_pro_flow_load_capks(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "load EMV CAPKs", k_flags);
    add_state(m, 1, "Clearing counters for CAPK loop", st_capk_reset);
    add_state(m, 2, "Load current CAPK", st_capk_load);
    add_state(m, 3, "Receive load CAPK response", st_capk_resp);
    add_state(m, 4, "Goto next CAPK", st_capk_next);
    return m;
}

// Begins at 3 because the receive state passes its own number, 4, to the response helper; the gap
// below has no meaning for the flow.
M_state_machine_t *QX_spectrum_pro_flow_load_clear_terminal(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "clear EMV terminal", k_flags);
    add_state(m, 3, "Requesting clear EMV terminal", st_clear_term_req);
    add_state(m, 4, "Receiving clear EMV terminal acknowledgement", st_clear_term_resp);
    return m;
}

// The overall setting and its reply come first, then the record that is built for it.
M_state_machine_t *QX_spectrum_pro_flow_load_terminal(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "load EMV terminal", k_flags);
    add_state(m, 1, "Setting overall terminal config", st_term_config);
    add_state(m, 2, "Receiving set term config response", st_term_config_resp);
    add_state(m, 3, "Loading terminal EMV data", st_term_load);
    add_state(m, 4, "Receiving terminal load response", st_term_resp);
    return m;
}

// Numbered 5 and 6 to match the 6 that the receive state hands over.
M_state_machine_t *QX_spectrum_pro_flow_load_clear_aids(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "clear EMV aids", k_flags);
    add_state(m, 5, "Requesting clear EMV aids", st_clear_aids_req);
    add_state(m, 6, "Receiving clear EMV aids acknowledgement", st_clear_aids_resp);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_load_aids(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "load EMV AIDs", k_flags);
    add_state(m, 1, "Clearing counters for AID loop", st_aid_reset);
    add_state(m, 2, "Loading current AID", st_aid_load);
    add_state(m, 3, "Receiving load AID response", st_aid_resp);
    add_state(m, 4, "Goto next AID", st_aid_next);
    return m;
}

// State 3 is also the target for a load without an identifier, so it must not rely on 1 and 2
// having sent anything.
M_state_machine_t *QX_spectrum_pro_flow_load_set_loadid(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "set load identifier", k_flags);
    add_state(m, 1, "Writing load identifier", st_loadid_write);
    add_state(m, 2, "Receiving load identifier acknowledgement", st_loadid_resp);
    add_state(m, 3, "Saving load identifier", st_loadid_save);
    return m;
}

// Each list is cleared before it is filled, so entries of the old configuration do not remain
// beside the new ones. The identifier stays last: moved ahead, it would name a configuration that
// a later failure could leave incomplete.
M_state_machine_t *QX_spectrum_pro_flow_load(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "EMV load", k_flags);
    add_sub(m, 1, "Clearing EMV CAPK's", QX_spectrum_pro_flow_load_clear_capks());
    add_sub(m, 2, "Loading EMV CAPK's", QX_spectrum_pro_flow_load_capks());
    add_sub(m, 3, "Clearing EMV terminal", QX_spectrum_pro_flow_load_clear_terminal());
    add_sub(m, 4, "Loading EMV terminal", QX_spectrum_pro_flow_load_terminal());
    add_sub(m, 5, "Clearing EMV AID's", QX_spectrum_pro_flow_load_clear_aids());
    add_sub(m, 6, "Loading EMV AID's", QX_spectrum_pro_flow_load_aids());
    add_sub(m, 7, "Pairing pinpad", QX_spectrum_pro_flow_pinpad_pair(), pre_pair);
    add_sub(m, 8, "Setting load identifier", QX_spectrum_pro_flow_load_set_loadid());
    return m;
}

// The clean-up hangs on the request state of an exchange (the state the
// machine engine counts as passed while the reply is awaited) and acts only
// once that request went out: a failure, cancel or time-out from then on
// cancels the reader's transaction and waits for the card to be taken out.
static M_state_machine_status_t cl_check_sent(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    // The mark is taken away as it is read, so one sent request leads to one cancel at most. DONE
    // ends the clean-up before state 4 when nothing was sent.
    QX_dev_t *dev  = dev_of(data);
    bool      sent = get_bool(dev, QX_SP_KEY_EXCHANGE_SENT);
    del_key(dev, QX_SP_KEY_EXCHANGE_SENT);
    return sent ? NEXT : DONE;
}

// Made anew for each exchange and hung on its request state. The check at 3 stands ahead of the
// cancel, which includes the wait for card removal and would be out of place after a request that
// was never sent.
M_state_machine_cleanup_t *QX_spectrum_pro_flow_emv_cancel_cleanup(void)
{
    M_state_machine_cleanup_t *c   = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    M_state_machine_cleanup_insert_state(c, 3, 0, "Check for a request sent", cl_check_sent, nullptr, nullptr);
    M_state_machine_t         *sub = QX_spectrum_pro_flow_emv_cancel();
    M_state_machine_cleanup_insert_sub_state_machine(c, 4, 0, "Cleanup cancel EMV transaction", sub, nullptr, nullptr,
                                                     nullptr, nullptr);
    // The handle is released after the insert, as in the other clean-up.
    M_state_machine_destroy(sub);
    return c;
}

// With a PIN pad the path is 1, 2, 3, 4, 5; without one it jumps from 1 to 4. State 6 is reached
// only from the fallback case of st_start_resp, as its other results end the machine.
M_state_machine_t *QX_spectrum_pro_flow_emv_start(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "start emv transaction", k_flags);
    add_state(m, 1, "Checking pinpad connected state", st_start_check);
    add_sub(m, 2, "Prompting for card insert", QX_spectrum_pro_flow_insert_poll(), pre_insert_prompt);
    add_state(m, 3, "Extra delay before starting the transaction", st_start_delay);
    add_state(m, 4, "Request start transaction", st_start_req, QX_spectrum_pro_flow_emv_cancel_cleanup());
    add_state(m, 5, "Handle start transaction responses", st_start_resp);
    add_sub(m, 6, "do fallback swipe", QX_spectrum_pro_flow_swipe_inserted());
    return m;
}

// Works on the transaction the start left open: its request uses the amount, its result the stored
// start data.
M_state_machine_t *QX_spectrum_pro_flow_emv_continue(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "continue emv transaction", k_flags);
    add_state(m, 1, "Request continue transaction", st_continue_req, QX_spectrum_pro_flow_emv_cancel_cleanup());
    add_state(m, 2, "Handle continue transaction responses", st_continue_resp);
    return m;
}

// The clean-up hangs on the request; 3 and 4 add the pause after a result that was taken without
// error.
M_state_machine_t *QX_spectrum_pro_flow_emv_complete(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "complete emv transaction", k_flags);
    add_state(m, 1, "Request complete transaction", st_complete_req, QX_spectrum_pro_flow_emv_cancel_cleanup());
    add_state(m, 2, "Handle complete transaction responses", st_complete_resp);
    add_state(m, 3, "Start delay", st_complete_delay);
    add_state(m, 4, "Wait for delay to finish", st_complete_wait);
    return m;
}

// post_begin_start stands between the two steps: a failed start is handed on, a finished one ends
// here, and "needcontinue" leads to 2.
M_state_machine_t *QX_spectrum_pro_flow_emv_begin(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Begin emv transaction", k_flags);
    add_sub(m, 1, "Starting payment", QX_spectrum_pro_flow_emv_start(), nullptr, post_begin_start);
    add_sub(m, 2, "Continuing payment", QX_spectrum_pro_flow_emv_continue());
    return m;
}

// Serves both as clean-up of a broken exchange and as first step of the close. The full removal
// flow is used, so the text and the beep are repeated until the card is out or the limit is
// reached.
M_state_machine_t *QX_spectrum_pro_flow_emv_cancel(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "cancel emv transaction", k_flags);
    add_state(m, 1, "Requesting EMV cancel", st_cancel_req);
    add_state(m, 2, "Receiving EMV cancel acknowledgement", st_cancel_resp);
    add_sub(m, 3, "Remove inserted card", QX_spectrum_pro_flow_remove_card(true), pre_removal_status);
    return m;
}

// The cancel comes first, while the session is still there to carry it. With no transaction open
// it sends no cancel and just sees to a card left in the reader.
M_state_machine_t *QX_spectrum_pro_flow_close(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device close", k_flags);
    add_sub(m, 1, "Cleaning up session", QX_spectrum_pro_flow_emv_cancel());
    add_sub(m, 2, "Ending session", QX_spectrum_pro_flow_end_session());
    return m;
}

} // extern "C"
