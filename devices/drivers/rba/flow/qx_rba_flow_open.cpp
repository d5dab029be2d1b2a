// RBA and UPP open, reset, close, reboot and heartbeat machines, the swap
// check and the reset cleanup machines.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"
#include "devices/drivers/rba/flow/qx_rba_flow_int.hpp"

#include <quarnix/base.h>

namespace zorvane::rba::flow {

namespace {

using builder_t = M_state_machine_t *(*)(void);

// Builds the machines that open, reset, close, reboot and probe a terminal, plus the cleanup
// machines that reset it after an operation. An open begins with a status and reset handshake,
// then either reads the device information or, on a reopen, checks the stored serial number, and
// ends with settings and forms on a first open. The opened field and the firmware number in the
// driver's private data steer that path, and flags in driver_store tell later states whether a
// reset was sent or ACKed. Plain, checking and forced resets share their last two states, and the
// cleanups wrap those same machines. Builders are picked as pointers, so just the chosen variant
// is created.
builder_t pick(bool upp, builder_t rba, builder_t upp_b) { return upp ? upp_b : rba; }

// Copes with a device that has no timer yet. ro_send_reset uses this to avoid restarting a limit
// that is already counting.
bool timer_running(QX_dev_t *dev)
{
    return dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer);
}

// Adds a sub-machine state; the nested machine is copied.
void add_sub(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_t *sub, M_state_machine_pre_cb pre,
             M_state_machine_post_cb post, M_state_machine_cleanup_t *cleanup = nullptr)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, name, sub, pre, post, cleanup, nullptr);
    // The caller hands over both sub and cleanup: they are freed here once inserted and must not
    // be used again.
    M_state_machine_destroy(sub);
    M_state_machine_cleanup_destroy(cleanup);
}

void add(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_state_cb fn)
{
    M_state_machine_insert_state(m, id, 0, name, fn, nullptr, nullptr);
}

// ---- "Reset" (states 3 and 4, shared with the check and force variants) ----

status_t reset_send(void *data, uint64_t *)
{
    send(dev_of(data), "00.0000", 5000);
    zorvane::rba::card::stop_sent(dev_of(data));
    return NEXT;
}

// Reads one message per call. Ids 0 and 9 end the reset; anything else keeps it waiting.
status_t reset_wait(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    int64_t     id  = -1;
    M_parser_t *p   = get_message(dev, &id, nullptr);
    if (p == nullptr)
        return WAIT;
    // The length is saved because the parser is gone by the time the message is logged.
    size_t len = M_parser_len(p);
    M_parser_destroy(p);
    // Every message stops the timer, so each branch that goes on waiting has to start it again, or
    // the wait would have no limit.
    QX_dev_stop_timeout(dev);
    if (id == 0 || id == 9)
        return DONE;
    if (id == 33) {
        // EMV messages of an open contact transaction, or stray ones: either
        // way the wait for the reset's reply is bounded.
        QX_dev_start_timeout(dev, 90000);
        return WAIT;
    }
    log_unexpected(dev, id, len, false);
    QX_dev_start_timeout(dev, 90000);
    return WAIT;
}

// The fixed ids 3 and 4 leave 1 and 2 free for a state in front: the check variant uses 2 and the
// forced one uses 1. A machine starts at its lowest id, so the plain reset starts at 3.
void add_reset_states(M_state_machine_t *m)
{
    add(m, 3, "Sending request", reset_send);
    add(m, 4, "Processing response", reset_wait);
}

// Lets the line settle before a reset. One whole message ends the wait at once; otherwise 2000 ms
// must pass without input.
status_t check_outstanding(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    int64_t     id  = -1;
    M_parser_t *p   = get_message(dev, &id, nullptr);
    if (p != nullptr) {
        M_parser_destroy(p);
        QX_op_delay_reset(dev);
        return NEXT;
    }
    for (;;) {
        if (QX_op_delay(dev, 2000))
            return WAIT;
        if (dev->delay_interrupted && !dev->delay_expired)
            continue; // input came: a new quiet spell
        QX_op_delay_reset(dev);
        return NEXT;
    }
}

status_t clear_pending(void *data, uint64_t *)
{
    // Drops old input before the reset goes out, so that reset_wait cannot take an earlier message
    // with id 0 or 9 for the answer.
    QX_messaging_clear_pending_messages(dev_of(data));
    return NEXT;
}

// ---- "Reset - open" ----

status_t ro_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_messaging_clear_pending_messages(dev);
    QX_messaging_fan_write_ack_nak(dev, true);
    return NEXT;
}

status_t ro_status(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // RBA firmware below 210000 is not asked for its status and goes straight to the reset in
    // state 5. On a first open this runs before the state that reads the device information.
    if (!is_upp(dev) && priv(dev)->firmware < 210000) {
        *next = 5;
        return NEXT;
    }
    // No timer is started with this request; the 5000 ms delay in the next state limits the wait.
    send(dev, "11.", 0);
    return NEXT;
}

// Input leads on to state 4, which reads it. If the full 5000 ms pass without any, the status is
// given up and the reset is sent from state 5.
status_t ro_wait_status(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (QX_op_delay(dev, 5000))
        return WAIT;
    if (dev->delay_interrupted && !dev->delay_expired)
        return NEXT;
    QX_op_delay_reset(dev);
    QX_messaging_clear_pending_messages(dev);
    *next = 5;
    return NEXT;
}

status_t ro_status_reply(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    int64_t     id  = -1;
    M_parser_t *p   = get_message(dev, &id, nullptr);
    // The input was not a whole message, perhaps just an ACK, so the wait in state 3 goes on.
    if (p == nullptr) {
        *next = 3;
        return NEXT;
    }
    QX_op_delay_reset(dev);
    if (id != 11) {
        log_unexpected(dev, id, M_parser_len(p), false);
        M_parser_destroy(p);
        *next = 3;
        return NEXT;
    }
    // The third byte stays 0 and terminates the two status characters for the compares below.
    char st[3] = {0, 0, 0};
    bool two   = M_parser_len(p) >= 2 && M_parser_peek_bytes(p, 2, reinterpret_cast<unsigned char *>(st)) &&
               M_chr_isdigit(st[0]) && M_chr_isdigit(st[1]);
    M_parser_destroy(p);
    // These three statuses end the machine without a reset, so RESET_SENT is not set. Any other,
    // such as "01", or one that is not two digits, goes on to state 5.
    if (two && (M_str_eq(st, "00") || M_str_eq(st, "15") || M_str_eq(st, "99")))
        return DONE;
    return NEXT;
}

status_t ro_send_reset(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // pre_card_removal reads this flag later in the open to decide whether to wait for the card.
    put_flag(dev, QX_RBA_PARAM_RESET_SENT, true);
    // Taken before sending. State 9 can lead back here, and a repeated reset must share the 5000
    // ms limit of the first one instead of starting a new one.
    bool running = timer_running(dev);
    send(dev, "00.0000", 0);
    zorvane::rba::card::stop_sent(dev);
    if (!running)
        QX_dev_start_timeout(dev, 5000);
    return NEXT;
}

// The wait depends on what ro_reset_reply last saw: 5000 ms with nothing yet, but 500 ms once the
// reset was ACKed.
status_t ro_wait_reset(void *data, uint64_t *)
{
    QX_dev_t *dev   = dev_of(data);
    bool      acked = flag(dev, QX_RBA_PARAM_RESET_ACKED);
    if (QX_op_delay(dev, acked ? 500 : 5000))
        return WAIT;
    if (dev->delay_interrupted && !dev->delay_expired)
        return NEXT;
    QX_op_delay_reset(dev);
    QX_messaging_clear_pending_messages(dev);
    // An ACK followed by 500 ms of silence counts as a finished reset, even without a reply.
    // Silence without an ACK is a time-out.
    if (acked) {
        QX_dev_stop_timeout(dev);
        return DONE;
    }
    return fail(dev, QX_RESULT_TIMEOUT, "Device response timeout");
}

status_t ro_reset_reply(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Cleared on every entry, so the short wait in state 6 applies just when the latest read
    // brought an ACK and no message.
    put_flag(dev, QX_RBA_PARAM_RESET_ACKED, false);
    int64_t     id    = -1;
    bool        acked = false;
    M_parser_t *p     = get_message(dev, &id, &acked);
    if (p == nullptr) {
        if (acked)
            put_flag(dev, QX_RBA_PARAM_RESET_ACKED, true);
        *next = 6;
        return NEXT;
    }
    size_t len = M_parser_len(p);
    M_parser_destroy(p);
    // Id 0 is the answer to the reset. Any other message is logged and leads to state 8, which
    // ACKs it and discards what is pending.
    if (id == 0) {
        QX_dev_stop_timeout(dev);
        return DONE;
    }
    log_unexpected(dev, id, len, false);
    return NEXT;
}

status_t ro_send_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_messaging_clear_pending_messages(dev);
    QX_messaging_fan_write_ack_nak(dev, true);
    return NEXT;
}

// Looks for 200 ms of quiet. More input goes back to state 8 for another ACK; silence goes to
// state 5, where the reset is sent again.
status_t ro_outstanding(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (QX_op_delay(dev, 200))
        return WAIT;
    // Read before the delay is reset, since the choice below rests on how the delay ended.
    bool interrupted = dev->delay_interrupted && !dev->delay_expired;
    QX_op_delay_reset(dev);
    *next = interrupted ? 8 : 5;
    return NEXT;
}

// ---- "Device open" ----

bool pre_first_open(void *data, M_state_machine_status_t *, uint64_t *)
{
    // The opposite of pre_reopen: one open either reads the device information in this step or
    // runs the swap check, not both.
    return !priv(dev_of(data))->opened;
}

bool pre_reopen(void *data, M_state_machine_status_t *, uint64_t *) { return priv(dev_of(data))->opened != 0; }

// DONE from here ends the whole open, so firmware below 140000 gets no language, settings or forms
// step, and the open stops before open_forms_check marks the device as opened. Errors pass through
// unchanged.
M_state_machine_status_t post_info_rba(void *data, M_state_machine_status_t st, uint64_t *)
{
    if (st == DONE || st == NEXT)
        return priv(dev_of(data))->firmware < 140000 ? DONE : NEXT;
    return st;
}

// Firmware below 210000 waits for card removal on every open that gets this far; newer firmware
// does so just when a reset was sent.
bool pre_card_removal(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    return priv(dev)->firmware < 210000 || flag(dev, QX_RBA_PARAM_RESET_SENT);
}

// A reopen ends here with DONE, since settings and forms follow this state. A first open marks the
// device as opened and goes on to them.
status_t open_forms_check(void *data, uint64_t *)
{
    QX_dev_rba_t *p = priv(dev_of(data));
    if (p->opened)
        return DONE;
    p->opened = 1;
    return NEXT;
}

M_state_machine_t *build_open(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device open", k_flags);
    uint64_t           id = 1;
    // The cleanup hangs on the first state so that a later failure also resets the terminal;
    // cl_check skips that reset when the open ended well.
    add_sub(m, id++, "Issuing reset", pick(upp, QX_dev_rba_flow_reset_open, QX_dev_upp_flow_reset_open)(), nullptr,
            nullptr, upp ? QX_dev_upp_cleanup_reset_check() : QX_dev_rba_cleanup_reset_check());
    add_sub(m, id++, "Getting device information",
            pick(upp, QX_dev_rba_flow_deviceinfo, QX_dev_upp_flow_deviceinfo)(), pre_first_open,
            upp ? nullptr : post_info_rba);
    // RBA has one state more than UPP, so later ids differ: the swap check is 4 on RBA and 3 on
    // UPP. States are therefore reached by order here, not by fixed id.
    if (!upp)
        add_sub(m, id++, "Waiting for card removal", QX_dev_rba_flow_remove_card_check(), pre_card_removal, nullptr);
    add_sub(m, id++, "Checking if device was swapped",
            pick(upp, QX_dev_rba_flow_check_swapped, QX_dev_upp_flow_check_swapped)(), pre_reopen, nullptr);
    add_sub(m, id++, "Setting language", pick(upp, QX_dev_rba_flow_set_lang, QX_dev_upp_flow_set_lang)(), nullptr,
            nullptr);
    add_sub(m, id++, "Clearing pole display", pick(upp, QX_dev_rba_flow_clear_pole, QX_dev_upp_flow_clear_pole)(),
            nullptr, nullptr);
    add(m, id++, "Checking if the device needs forms uploaded", open_forms_check);
    id++; // one id left unused
    add_sub(m, id++, "Configuring device settings", pick(upp, QX_dev_rba_flow_configure_settings, QX_dev_upp_flow_configure_settings)(),
            nullptr, nullptr);
    add_sub(m, id++, "Uploading forms", pick(upp, QX_dev_rba_flow_upload_forms, QX_dev_upp_flow_upload_forms)(), nullptr, nullptr);
    return m;
}

// Copies the serial number into the result, where the caller can read it; when the device
// information holds none, the result gets no entry. Failures of the reading pass through.
M_state_machine_status_t post_info_ipclient(void *data, M_state_machine_status_t st, uint64_t *)
{
    if (st != DONE && st != NEXT)
        return st;
    QX_dev_t   *dev = dev_of(data);
    const char *sn  = M_hash_dict_get_direct(dev->info, "serialnum");
    if (sn != nullptr)
        M_hash_dict_insert(result_dict(dev), "serialnum", sn);
    return NEXT;
}

// A short open: reset and device information, with no states for the swap check, language,
// settings or forms.
M_state_machine_t *build_open_ipclient(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device open - IP Client", k_flags);
    add_sub(m, 1, "Issuing reset", pick(upp, QX_dev_rba_flow_reset_open, QX_dev_upp_flow_reset_open)(), nullptr,
            nullptr);
    add_sub(m, 2, "Getting device information", pick(upp, QX_dev_rba_flow_deviceinfo, QX_dev_upp_flow_deviceinfo)(),
            nullptr, post_info_ipclient);
    return m;
}

status_t or_status(void *data, uint64_t *)
{
    send(dev_of(data), "11.", 1000);
    return NEXT;
}

// Any message with id 11 is enough; its content is not looked at. The heartbeat uses this state
// too.
status_t or_status_reply(void *data, uint64_t *)
{
    M_parser_t *p = reply(dev_of(data), 11);
    if (p == nullptr)
        return WAIT;
    M_parser_destroy(p);
    return NEXT;
}

// The status exchange comes first, so a terminal that does not answer fails within about a second
// and before the longer steps start.
M_state_machine_t *build_open_reboot(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device open - reboot", k_flags);
    add(m, 1, "Sending status request", or_status);
    add(m, 2, "Waiting for status response", or_status_reply);
    add_sub(m, 3, "Getting device information", pick(upp, QX_dev_rba_flow_deviceinfo, QX_dev_upp_flow_deviceinfo)(),
            nullptr, nullptr);
    add_sub(m, 4, "Setting language", pick(upp, QX_dev_rba_flow_set_lang, QX_dev_upp_flow_set_lang)(), nullptr,
            nullptr);
    add_sub(m, 5, "reset", pick(upp, QX_dev_rba_flow_reset, QX_dev_upp_flow_reset)(), nullptr, nullptr);
    return m;
}

// ---- "Checking for device swapped" ----

status_t sw_send(void *data, uint64_t *)
{
    sendf(dev_of(data), 5000, "61.4%c10%c", 0x1D, 0x1C);
    return NEXT;
}

// Compares the serial number held by the terminal with the one read earlier. A match ends the
// check with DONE; the other outcomes record an error and go on to state 3, so sw_end is reached
// just after a failure.
status_t sw_reply(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 61);
    if (p == nullptr)
        return WAIT;
    const char *d   = reinterpret_cast<const char *>(M_parser_peek(p));
    size_t      len = M_parser_len(p);
    static constexpr char k_head[] = {'2', '4', 0x1D, '1', '0', 0x1D};
    if (len < sizeof(k_head) || !M_mem_eq(d, k_head, sizeof(k_head))) {
        // An answer we cannot read: re-read the unit and fail the open
        // rather than let it count as the same terminal.
        M_parser_destroy(p);
        // The return value is dropped on purpose: fail() records the result, while the machine
        // still has to read the unit again before sw_end returns the error.
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not read the stored serial number");
        *next = 3;
        return NEXT;
    }
    d += sizeof(k_head);
    len -= sizeof(k_head);
    size_t vlen = 0;
    // The value ends at the separator or after 15 characters, whichever comes first.
    while (vlen < len && vlen < 15 && d[vlen] != 0x1C)
        vlen++;
    // An empty value falls back to at most 8 of the bytes that remain.
    if (vlen == 0)
        vlen = len < 8 ? len : 8;
    char got[9];
    char have[9];
    // Both serials pass through serial8, so they are compared in the same form. This has to happen
    // before the parser is freed, because d points into it.
    serial8(d, vlen, got);
    const char *stored = M_hash_dict_get_direct(dev->info, "serialnum");
    serial8(stored, M_str_len(stored), have);
    M_parser_destroy(p);
    if (M_str_eq(got, have))
        return DONE;
    // Saved now because state 3 reads the device information again, after which dev->info is
    // expected to describe the new unit.
    M_hash_dict_insert(result_dict(dev), "serialnum_previous", M_str_safe(stored));
    fail(dev, QX_RESULT_DEVICE_SWAPPED, "Device swapped");
    *next = 3;
    return NEXT;
}

M_state_machine_status_t post_keep_error(void *data, M_state_machine_status_t st, uint64_t *)
{
    // The unit is read again; the result of the check stays unless the
    // reading failed on its own.
    (void)data;
    // A DONE handed on from here would end the check as a success and skip sw_end.
    if (st == DONE)
        return NEXT;
    return st;
}

// Adds the serial number just read, which after a swap stands beside serialnum_previous. ERROR
// ends the machine with the result that sw_reply recorded.
status_t sw_end(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    const char *sn  = M_hash_dict_get_direct(dev->info, "serialnum");
    M_hash_dict_insert(result_dict(dev), "serialnum", M_str_safe(sn));
    return ERROR;
}

M_state_machine_t *build_check_swapped(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Checking for device swapped", k_flags);
    add(m, 1, "Checking serial number", sw_send);
    add(m, 2, "Processing response", sw_reply);
    add_sub(m, 3, "Getting device info", pick(upp, QX_dev_rba_flow_deviceinfo, QX_dev_upp_flow_deviceinfo)(),
            nullptr, post_keep_error);
    add(m, 4, "Processing response", sw_end);
    return m;
}

// ---- "Closing", "Reboot", "Heartbeat" ----

M_state_machine_t *build_close(bool upp)
{
    // The reset comes last, once the card is out, and uses the forced variant so that messages
    // left from the earlier steps are dropped first.
    M_state_machine_t *m = M_state_machine_create(0, "Closing", k_flags);
    add_sub(m, 1, "Clearing pole display", pick(upp, QX_dev_rba_flow_clear_pole, QX_dev_upp_flow_clear_pole)(),
            nullptr, nullptr);
    add_sub(m, 2, "Waiting for card removal", pick(upp, QX_dev_rba_flow_remove_card, QX_dev_upp_flow_remove_card)(),
            nullptr, nullptr);
    add_sub(m, 3, "Issuing reset", pick(upp, QX_dev_rba_flow_reset_force, QX_dev_upp_flow_reset_force)(), nullptr,
            nullptr);
    return m;
}

bool pre_reboot_text(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_TEXT, M_str_safe(QX_msg_to_string_dev(dev, 66)));
    return true;
}

M_state_machine_status_t post_always_next(void *data, M_state_machine_status_t, uint64_t *)
{
    // A failed display does not stop the reboot.
    QX_dev_t *dev = dev_of(data);
    // The failed display may have set a result and an error text. Both are wiped, or a reboot that
    // worked would still report them.
    dev->result   = QX_RESULT_SUCCESS;
    if (dev->result_dict != nullptr)
        M_hash_dict_remove(dev->result_dict, "error");
    return NEXT;
}

status_t rb_delay(void *data, uint64_t *)
{
    // Leaves 2000 ms between the display message and the reboot command.
    return QX_op_delay(dev_of(data), 2000) ? WAIT : NEXT;
}

status_t rb_send(void *data, uint64_t *)
{
    send(dev_of(data), "97.", 1000);
    return NEXT;
}

// The machine ends with the ACK of the reboot command; it does not wait for the terminal to come
// back.
status_t rb_ack(void *data, uint64_t *) { return ack(dev_of(data)) ? NEXT : WAIT; }

M_state_machine_t *build_reboot(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Reboot", k_flags);
    add_sub(m, 1, "Display message", pick(upp, QX_dev_rba_flow_display_string, QX_dev_upp_flow_display_string)(),
            pre_reboot_text, post_always_next);
    add(m, 2, "Delay", rb_delay);
    add(m, 3, "Sending reboot", rb_send);
    add(m, 4, "Waiting for reset response", rb_ack);
    return m;
}

status_t hb_send(void *data, uint64_t *)
{
    // Same request as in the open after a reboot, but with 5000 ms for the answer instead of 1000.
    send(dev_of(data), "11.", 5000);
    return NEXT;
}

M_state_machine_t *build_heartbeat()
{
    M_state_machine_t *m = M_state_machine_create(0, "Heartbeat", k_flags);
    add(m, 1, "Sending status", hb_send);
    add(m, 2, "Waiting for status response", or_status_reply);
    return m;
}

// ---- reset machines ----

M_state_machine_t *build_reset()
{
    M_state_machine_t *m = M_state_machine_create(0, "Reset", k_flags);
    add_reset_states(m);
    return m;
}

M_state_machine_t *build_reset_check()
{
    M_state_machine_t *m = M_state_machine_create(0, "Reset - Check", k_flags);
    add(m, 2, "Checking for outstanding", check_outstanding);
    add_reset_states(m);
    return m;
}

M_state_machine_t *build_reset_force()
{
    M_state_machine_t *m = M_state_machine_create(0, "Reset - Force", k_flags);
    add(m, 1, "Clearing pending messages", clear_pending);
    add_reset_states(m);
    return m;
}

M_state_machine_t *build_reset_open()
{
    // States 1 and 2 ACK old input and ask for the status; 3 and 4 alternate until a status
    // arrives or the wait ends. State 5 sends the reset, and 6 and 7 alternate until it is
    // answered. An unexpected message leads through 8 and 9, then back to 8 on more input or to 5
    // on silence. The jumps name these ids directly, so renumbering means changing the ro_
    // functions too.
    M_state_machine_t *m = M_state_machine_create(0, "Reset - open", k_flags);
    add(m, 1, "Sending request", ro_ack);
    add(m, 2, "Sending request", ro_status);
    add(m, 3, "Waiting for reset response", ro_wait_status);
    add(m, 4, "Processing response", ro_status_reply);
    add(m, 5, "Sending request", ro_send_reset);
    add(m, 6, "Waiting for reset response", ro_wait_reset);
    add(m, 7, "Processing response", ro_reset_reply);
    add(m, 8, "Sending ACK", ro_send_ack);
    add(m, 9, "Waiting for outstanding response", ro_outstanding);
    return m;
}

// ---- cleanup machines ----

status_t cl_check(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    // The timer may still be running from the operation that ended, so it is stopped whether or
    // not a reset follows. With reason DONE the cleanup ends here; any other reason goes on to the
    // reset in state 2.
    QX_dev_stop_timeout(dev_of(data));
    return reason == M_STATE_MACHINE_CLEANUP_REASON_DONE ? DONE : NEXT;
}

// Frees sub after inserting it, so the caller gives it up. Without check there is no state 1, the
// cleanup starts at state 2, and the reset runs whatever the reason.
M_state_machine_cleanup_t *build_cleanup(const char *name, M_state_machine_t *sub, bool check, const char *sub_name)
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, name, k_flags);
    if (check)
        M_state_machine_cleanup_insert_state(c, 1, 0, "Checking if reset operation is necessary", cl_check, nullptr,
                                             nullptr);
    M_state_machine_cleanup_insert_sub_state_machine(c, 2, 0, sub_name, sub, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(sub);
    return c;
}

// Drops these five values so that a later transaction does not start with them. The reason is
// ignored, so they go after success as well as failure.
status_t cl_emv_state(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    static constexpr uint64_t keys[] = {QX_RBA_PARAM_CLESS, QX_RBA_PARAM_EMV_ACTIVE, QX_RBA_PARAM_TRANTYPE,
                                        QX_RBA_PARAM_AMOUNT, QX_RBA_PARAM_INTERFACES};
    for (uint64_t k : keys)
        M_hash_multi_u64_remove(dev->driver_store, k, true);
    return NEXT;
}

M_state_machine_cleanup_t *build_cleanup_emv_state()
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "EMV state", k_flags);
    M_state_machine_cleanup_insert_state(c, 1, 0, "Cleanup", cl_emv_state, nullptr, nullptr);
    return c;
}

} // namespace

} // namespace zorvane::rba::flow

using namespace zorvane::rba::flow;

extern "C" {

// Each call returns a new machine that belongs to the caller; the builders above free it through
// add_sub after nesting it.
M_state_machine_t *QX_dev_rba_flow_open(void) { return build_open(false); }
M_state_machine_t *QX_dev_upp_flow_open(void) { return build_open(true); }
M_state_machine_t *QX_dev_rba_flow_open_ipclient(void) { return build_open_ipclient(false); }
M_state_machine_t *QX_dev_upp_flow_open_ipclient(void) { return build_open_ipclient(true); }
M_state_machine_t *QX_dev_rba_flow_open_reboot(void) { return build_open_reboot(false); }
M_state_machine_t *QX_dev_upp_flow_open_reboot(void) { return build_open_reboot(true); }
M_state_machine_t *QX_dev_rba_flow_close(void) { return build_close(false); }
M_state_machine_t *QX_dev_upp_flow_close(void) { return build_close(true); }
M_state_machine_t *QX_dev_rba_flow_reboot(void) { return build_reboot(false); }
M_state_machine_t *QX_dev_upp_flow_reboot(void) { return build_reboot(true); }
M_state_machine_t *QX_dev_rba_flow_heartbeat(void) { return build_heartbeat(); }
M_state_machine_t *QX_dev_upp_flow_heartbeat(void) { return build_heartbeat(); }
M_state_machine_t *QX_dev_rba_flow_check_swapped(void) { return build_check_swapped(false); }
M_state_machine_t *QX_dev_upp_flow_check_swapped(void) { return build_check_swapped(true); }
M_state_machine_t *QX_dev_rba_flow_reset(void) { return build_reset(); }
M_state_machine_t *QX_dev_upp_flow_reset(void) { return build_reset(); }
M_state_machine_t *QX_dev_rba_flow_reset_check(void) { return build_reset_check(); }
M_state_machine_t *QX_dev_upp_flow_reset_check(void) { return build_reset_check(); }
M_state_machine_t *QX_dev_rba_flow_reset_force(void) { return build_reset_force(); }
M_state_machine_t *QX_dev_upp_flow_reset_force(void) { return build_reset_force(); }
M_state_machine_t *QX_dev_rba_flow_reset_open(void) { return build_reset_open(); }
M_state_machine_t *QX_dev_upp_flow_reset_open(void) { return build_reset_open(); }

M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset(void)
{
    return build_cleanup("Reset", build_reset(), true, "Reset Cleanup");
}
// The reset machines do not depend on the variant, so the UPP cleanups reuse the RBA ones.
M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset(void) { return QX_dev_rba_cleanup_reset(); }
M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset_check(void)
{
    // Used by the open: after a failure it first waits for the line to settle and then resets.
    return build_cleanup("Reset - Check", build_reset_check(), true, "Reset Cleanup");
}
M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset_check(void) { return QX_dev_rba_cleanup_reset_check(); }
M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset_force(void)
{
    return build_cleanup("Reset - Force", build_reset_force(), true, "Reset Cleanup");
}
M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset_force(void) { return QX_dev_rba_cleanup_reset_force(); }
M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset_always(void)
{
    // Passing false leaves out the check of the reason, so this cleanup also resets after success
    // when the machine runs its cleanups on DONE, as "Store loadid" does.
    return build_cleanup("Reset", build_reset(), false, "Issuing reset");
}
M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset_always(void) { return QX_dev_rba_cleanup_reset_always(); }
M_state_machine_cleanup_t *QX_dev_rba_cleanup_emv_state(void) { return build_cleanup_emv_state(); }
M_state_machine_cleanup_t *QX_dev_upp_cleanup_emv_state(void) { return build_cleanup_emv_state(); }

} // extern "C"
