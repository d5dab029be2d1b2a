// SmartPIN L100 building blocks of the Spectrum Pro: command passthrough on
// and off (and the wrapper that puts a flow inside it), the four display
// lines and the clear, beeps and the beeper, function-key listening with the
// dump of a full PIN-pad log, the pause before listening again, pairing, and
// the PIN-pad identity and reboot steps of the session and reboot flows.
#include "devices/drivers/idtech/sppro_flow/qx_sppro_pinpad_int.hpp"

#include <quarnix/base.h>

using namespace zorvane::spectrum;

namespace zorvane::spectrum {

// Drives the PIN pad as small state machines: a request state sends a hex command through
// send_with, and the state after it takes the reply through take_pinpad_reply. States run in the
// order they are added, not by their ids, unless a callback sets *next. Progress that must outlast
// one callback, such as the next display line, the beeps done or the listening flag, is kept as
// keys on the device. Two timers also live in the device data: one forces pauses between commands,
// the other holds the reboot message on screen. PIN-pad commands need passthrough on, so most
// flows come either wrapped in it or bare.
bool timer_on(M_event_timer_t *t) { return t != nullptr && M_event_timer_get_status(t); }

// Starts the pause that wait_force and beep_wait_ack sit out. Stopping the timer first makes a new
// pause replace a running one instead of adding to it: asking for 20 ms while 100 ms remain leaves
// 20 ms. Without device data or a timer there is no pause, and force_delay_running then answers
// false.
void force_delay(QX_dev_t *dev, uint64_t ms)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    if (d == nullptr || d->force_delay_timer == nullptr)
        return;
    M_event_timer_stop(d->force_delay_timer);
    M_event_timer_start(d->force_delay_timer, ms);
}

bool force_delay_running(QX_dev_t *dev)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    return d != nullptr && timer_on(d->force_delay_timer);
}

// Unlike force_delay, the overall timer helpers use the device data unchecked, so they may run
// only once that data exists.
void overall_start(QX_dev_t *dev, uint64_t ms)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    M_event_timer_stop(d->overall_timer);
    M_event_timer_start(d->overall_timer, ms);
}

void overall_stop(QX_dev_t *dev) { M_event_timer_stop(sp(dev)->overall_timer); }

bool overall_running(QX_dev_t *dev) { return timer_on(sp(dev)->overall_timer); }

// Reads queued messages until one settles the request. WAIT means the queue is empty and the state
// must be run again; ERROR means the reply was refused. On NEXT the caller owns *out and must
// destroy it; otherwise *out is null. A NAK code listed in naks can also come back as NEXT, with
// its value in *code, which is how stop_ack tells its outcomes apart. bare_ack is for commands
// that may be answered by an ACK with nothing behind it.
status_t take_pinpad_reply(QX_dev_t *dev, const char *name, const uint16_t *naks, size_t num_naks,
                           const uint16_t *noresend, size_t num_noresend, M_parser_t **out, uint16_t *code,
                           bool bare_ack)
{
    *out = nullptr;
    if (code != nullptr)
        *code = 0;
    for (;;) {
        M_parser_t *msg = QX_messaging_idtech_read_answer(sp(dev)->messenger,
                                                          bare_ack ? QX_NGA_AWAIT_EMPTY : QX_NGA_AWAIT_ANY, nullptr);
        if (msg == nullptr)
            return WAIT;
        // The PIN pad's late "listening" header is no reply to a request.
        if (skip_button_header(dev, msg))
            continue;
        uint16_t c  = 0;
        int      rc = QX_nga_handle_acknak_byte_ext(msg, dev, name, sp(dev)->messenger, naks, num_naks, noresend,
                                                    num_noresend, &c);
        // This message does not settle the request yet, so it is dropped and the next one is read.
        // The wait is left running, because stop_waiting is called only for a final reply.
        if (rc == QX_NGA_WAIT) {
            M_parser_destroy(msg);
            continue;
        }
        stop_waiting(dev);
        // Stored before the result is judged, so the caller gets the code on a refusal too.
        if (code != nullptr)
            *code = c;
        if (rc != QX_NGA_GO_ON) {
            M_parser_destroy(msg);
            return ERROR;
        }
        *out = msg;
        return NEXT;
    }
}

// For commands whose reply body is of no interest. msg stays null on WAIT and ERROR, so the one
// destroy call serves all three outcomes.
status_t take_ack(QX_dev_t *dev, const char *name)
{
    M_parser_t *msg = nullptr;
    status_t    st  = take_pinpad_reply(dev, name, nullptr, 0, nullptr, 0, &msg, nullptr, true);
    M_parser_destroy(msg);
    return st;
}

// Only writes to the log; it neither stores the press nor changes the listening flag. Codes other
// than the three special ones are taken as keys and logged by name.
void log_button(QX_dev_t *dev, int code)
{
    if (code == QX_SP_BTN_NONE)
        QX_dev_log(dev, QX_LOG_WARN, "Unexpected message received while waiting for button press");
    else if (code == QX_SP_BTN_HEADER)
        QX_dev_log(dev, QX_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
    else if (code == QX_SP_BTN_TIMEOUT)
        QX_dev_log(dev, QX_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
    else
        QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring button press (\"%s\")", QX_spectrum_pro_button_to_string(code));
}

// Adds the enabling flow as state id of m and hangs a cleanup on it that turns passthrough off
// again. Call it before adding the states that need passthrough, since states run in the order
// they are added. cleanup_id numbers the step inside the cleanup machine. The pre_pinpad hook
// guards that step, as pt_off_req itself does not check that a PIN pad is connected.
void add_passthrough(M_state_machine_t *m, uint64_t id, uint64_t cleanup_id)
{
    M_state_machine_cleanup_t *c   = M_state_machine_cleanup_create(0, "passthrough cleanup", k_flags);
    M_state_machine_t         *off = QX_spectrum_pro_flow_disable_passthrough();
    M_state_machine_cleanup_insert_sub_state_machine(c, cleanup_id, 0, "Cleanup passthrough", off, pre_pinpad, nullptr,
                                                     nullptr, nullptr);
    M_state_machine_destroy(off);
    add_sub(m, id, "Enable command passthrough", QX_spectrum_pro_flow_enable_passthrough(), nullptr, nullptr, c);
}

} // namespace zorvane::spectrum

namespace {

// NAK codes that stop_ack handles as outcomes instead of failures. Without this list they would
// not reach its tests on code.
constexpr uint16_t k_stop_ok[] = {0x1800, 0x0100};

// ---- passthrough ----

status_t pt_delay(void *data, uint64_t *) { return QX_op_delay(dev_of(data), 150) ? WAIT : NEXT; }

status_t pt_on_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // DONE ends this flow before its ack state, so no reply is awaited for a request that was
    // never sent.
    if (!pinpad_connected(dev))
        return DONE;
    return QX_spectrum_pro_send_standard_request_ex(dev, next, "724620", "01", 3, 1000, 4000);
}

status_t pt_off_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request_ex(dev_of(data), next, "724620", "00", 3, 1000, 4000);
}

// A wrong header is recorded; the flow goes on.
status_t pt_ack(QX_dev_t *dev, const char *name)
{
    M_parser_t *msg = nullptr;
    // A refused request still ends the flow with ERROR; only the header check below is lenient.
    status_t    st  = take_pinpad_reply(dev, name, nullptr, 0, nullptr, 0, &msg, nullptr);
    if (st != NEXT)
        return st;
    if (!QX_spectrum_pro_consume_header(msg, 0x27, 0x20))
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
    M_parser_destroy(msg);
    return NEXT;
}

status_t pt_on_ack(void *data, uint64_t *) { return pt_ack(dev_of(data), "enable_passthrough"); }
status_t pt_off_ack(void *data, uint64_t *) { return pt_ack(dev_of(data), "disable_passthrough"); }

// ---- display ----

status_t disp_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    del_key(dev, QX_SP_KEY_NEXT_LINE);
    QX_messaging_idtech_set_max_resends(sp(dev)->messenger, 3);
    QX_messaging_idtech_set_resend_interval_ms(sp(dev)->messenger, 1000);
    return NEXT;
}

// Sends one line per pass and loops with disp_ack: states 6 and 7 alternate for indexes 0 to 3,
// and at index 4 the flow jumps to state 8. The text keys must be numbered consecutively from
// QX_SP_KEY_LINE1, as the index is added to it.
status_t disp_line(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  idx = get_uint(dev, QX_SP_KEY_NEXT_LINE, 0);
    if (idx > 3) {
        *next = 8;
        return NEXT;
    }
    const char *text = get_str(dev, QX_SP_KEY_LINE1 + idx);
    // An unset or empty line is sent as a single space, so each of the four lines gets a command
    // with some text in it.
    if (M_str_isempty(text))
        text = " ";
    QX_dev_log(dev, QX_LOG_DEBUG, "displaying line %llu: '%s'", static_cast<unsigned long long>(idx), text);
    M_buf_t      *b   = M_buf_create();
    unsigned char num = static_cast<unsigned char>(idx);
    M_buf_add_str(b, "8A4626");
    M_buf_add_str_hex(b, &num, 1);
    M_buf_add_str_hex(b, text, M_str_len(text));
    char *hex = M_buf_finish_str(b, nullptr);
    QX_spectrum_pro_send_pinpad_request(dev, hex, 3, 0, 4000, 0);
    M_free(hex);
    // Advanced on sending, not on the ack, so the next pass through this state takes the following
    // line. Resends are left to the messenger and do not come back through here.
    put_uint(dev, QX_SP_KEY_NEXT_LINE, idx + 1);
    return NEXT;
}

status_t disp_ack(void *data, uint64_t *next)
{
    // Goes back to the request state after every ack, the last one included; disp_line alone
    // decides when the loop ends.
    status_t st = take_ack(dev_of(data), "receive display line ack");
    if (st == NEXT)
        *next = 6;
    return st;
}

status_t disp_end(void *data, uint64_t *)
{
    del_key(dev_of(data), QX_SP_KEY_NEXT_LINE);
    return NEXT;
}

void add_display(M_state_machine_t *m)
{
    add_state(m, 5, "Start display loop", disp_start);
    add_state(m, 6, "Request display line", disp_line);
    add_state(m, 7, "Receive display line ack", disp_ack);
    add_state(m, 8, "End line display", disp_end);
}

status_t clear_req(void *data, uint64_t *)
{
    return QX_spectrum_pro_send_pinpad_request(dev_of(data), "8A4601FF", 3, 1000, 4000, 0);
}
status_t clear_ack(void *data, uint64_t *) { return take_ack(dev_of(data), "receive screen clear ack"); }

void add_clear(M_state_machine_t *m)
{
    add_state(m, 3, "Clearing pinpad screen", clear_req);
    add_state(m, 4, "Receiving screen clear ack", clear_ack);
}

// ---- beeps and beeper ----

// "75 46 01 02" and the ASCII hex of 4000 and the duration, each 16 bits
// little endian.
char *beep_command(uint64_t ms)
{
    // Eight hex digits and the terminator. The digits are then hex encoded once more as
    // characters: 200 ms gives the bytes A0 0F C8 00, the text "A00FC800" and at last
    // "4130304643383030" behind the prefix. Only the low 16 bits of ms are used, so 65536 would
    // come out as 0. The caller frees the returned string with M_free.
    char          text[9];
    unsigned char v[4] = {0xA0, 0x0F, static_cast<unsigned char>(ms & 0xFF), static_cast<unsigned char>((ms >> 8) & 0xFF)};
    M_snprintf(text, sizeof(text), "%02X%02X%02X%02X", v[0], v[1], v[2], v[3]);
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "75460102");
    M_buf_add_str_hex(b, text, 8);
    return M_buf_finish_str(b, nullptr);
}

// Leaves the ack unread until the forced pause is over, so the flow cannot run on to its next
// command while the device is still busy, even if the ack came early.
status_t beep_wait_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (force_delay_running(dev))
        return WAIT;
    return take_ack(dev, "receiving ack");
}

status_t beeper_off_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!pinpad_connected(dev))
        return DONE;
    // The on and off commands differ only in the last byte, 00 here and 01 in beeper_on_req. Both
    // force a pause of 20 ms before the ack is taken.
    return QX_spectrum_pro_send_pinpad_request(dev, "7546010100", 3, 1000, 4000, 20);
}

status_t beeper_on_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!pinpad_connected(dev))
        return DONE;
    return QX_spectrum_pro_send_pinpad_request(dev, "7546010101", 3, 1000, 4000, 20);
}

status_t single_beep_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!pinpad_connected(dev))
        return DONE;
    // 200 ms is the length used when no beep duration was set on the device.
    char *cmd = beep_command(get_uint(dev, QX_SP_KEY_BEEP_MS, 200));
    QX_spectrum_pro_send_pinpad_request(dev, cmd, 3, 1000, 4000, 200);
    M_free(cmd);
    return NEXT;
}

status_t triple_beep_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!pinpad_connected(dev))
        return DONE;
    // The forced pause of 120 ms is 20 ms longer than the 100 ms tone, which leaves a gap so that
    // the three beeps are heard apart.
    char *cmd = beep_command(100);
    QX_spectrum_pro_send_pinpad_request(dev, cmd, 3, 1000, 4000, 120);
    M_free(cmd);
    return NEXT;
}

// Counts finished beeps on the device, since the callback keeps nothing between runs. The first
// ack stores 1 and the second stores 2, each going back to request state 6; the third makes 3,
// removes the key and lets the flow end.
status_t triple_beep_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = beep_wait_ack(data, next);
    if (st != NEXT)
        return st;
    uint64_t done = get_uint(dev, QX_SP_KEY_BEEPS_DONE, 0) + 1;
    if (done < 3) {
        put_uint(dev, QX_SP_KEY_BEEPS_DONE, done);
        *next = 6;
        return NEXT;
    }
    del_key(dev, QX_SP_KEY_BEEPS_DONE);
    return NEXT;
}

// Shared frame of the beep flows. The request is added before the wait and so runs first, although
// its id is often the higher one (3 then 1 for disabling the beeper). In wrapped form ids 8 and 9
// belong to passthrough and must not be given to req_id or wait_id. The caller owns the machine.
M_state_machine_t *beep_flow(const char *name, uint64_t req_id, const char *req_descr, M_state_machine_state_cb req,
                             uint64_t wait_id, const char *wait_descr, M_state_machine_state_cb wait, bool wrapped)
{
    M_state_machine_t *m = M_state_machine_create(0, name, wrapped ? k_flags_cleanup : k_flags);
    if (wrapped)
        add_passthrough(m, 8, 9);
    add_state(m, req_id, req_descr, req);
    add_state(m, wait_id, wait_descr, wait);
    return m;
}

M_state_machine_t *beeper_off(bool wrapped)
{
    return beep_flow("disable beeper", 3, "Requesting disable beeper", beeper_off_req, 1,
                     "Waiting for disable beeper command to be processed", beep_wait_ack, wrapped);
}
M_state_machine_t *beeper_on(bool wrapped)
{
    return beep_flow("enable beeper", 4, "Requesting enable beeper", beeper_on_req, 1,
                     "Waiting for enable beeper command to be processed", beep_wait_ack, wrapped);
}
M_state_machine_t *single_beep(bool wrapped)
{
    return beep_flow("request single beep", 5, "Requesting single beep", single_beep_req, 1,
                     "Waiting for single beep to finish", beep_wait_ack, wrapped);
}
// Request id 6 is tied to triple_beep_ack, which jumps back to it by number; change both together.
M_state_machine_t *triple_beep(bool wrapped)
{
    return beep_flow("request triple beep", 6, "Requesting one of the triple beeps", triple_beep_req, 7,
                     "Waiting for one of the triple beeps to finish", triple_beep_ack, wrapped);
}

// ---- function-key listening ----

status_t listen_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // No resends and no time-out, since a key press may come at any moment or not at all. The
    // reply is not read in this flow, which is why take_pinpad_reply has to skip a header that
    // turns up during a later request.
    QX_spectrum_pro_send_pinpad_request(dev, "75460B", 0, 0, 0, 20);
    // stop_req sends nothing unless this flag is set, so it must be recorded as soon as the
    // request has gone out.
    put_bool(dev, QX_SP_KEY_FKEY_LISTEN, true);
    return NEXT;
}

status_t wait_force(void *data, uint64_t *) { return force_delay_running(dev_of(data)) ? WAIT : NEXT; }

// Used for both the first and the second stop request. The second one is sent because a "log full"
// answer leaves the listening flag set. When nothing is listening, DONE ends the flow at once.
status_t stop_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!get_bool(dev, QX_SP_KEY_FKEY_LISTEN))
        return DONE;
    return QX_spectrum_pro_send_pinpad_request(dev, "754609", 3, 2500, 10000, 0);
}

// ACK (header 57 46 09) or NAK 0x1800 ends the listening: on to the wait;
// NAK 0x0100 (log memory full): on to `full_next`.
status_t stop_ack(QX_dev_t *dev, uint64_t *next, uint64_t full_next)
{
    static const char *const name = "receive stop listening ack";
    M_parser_t              *msg  = nullptr;
    uint16_t                 code = 0;
    status_t                 st   = take_pinpad_reply(dev, name, k_stop_ok, 2, nullptr, 0, &msg, &code);
    if (st != NEXT)
        return st;
    // The listening flag stays set on this path: the second stop_req needs it to send again, and
    // dump_check reads it to see that the dump did not help.
    if (code == 0x0100) {
        M_parser_destroy(msg);
        QX_dev_log(dev, QX_LOG_WARN, "Pinpad logs full, dumping logs to allow normal pinpad operation.");
        *next = full_next;
        return NEXT;
    }
    // An accepted NAK (code not 0) has no ACK header to check, so only a plain ACK must carry the
    // right one.
    bool ok = code != 0 || QX_spectrum_pro_consume_header(msg, 0x57, 0x09);
    M_parser_destroy(msg);
    if (!ok) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
        return ERROR;
    }
    del_key(dev, QX_SP_KEY_FKEY_LISTEN);
    // Jumps past the dump states to state 8, where wait_force sits out these 20 ms.
    force_delay(dev, 20);
    *next = 8;
    return NEXT;
}

// The two attempts differ only in where a full log leads: the first goes to the dump in state 3,
// the second to the failure check in state 7, so the log is dumped at most once per flow.
status_t stop_ack1(void *data, uint64_t *next) { return stop_ack(dev_of(data), next, 3); }
status_t stop_ack2(void *data, uint64_t *next) { return stop_ack(dev_of(data), next, 7); }

status_t dump_req(void *data, uint64_t *)
{
    return QX_spectrum_pro_send_pinpad_request(dev_of(data), "78520151", 3, 1000, 4000, 0);
}

status_t dump_resp(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *msg = nullptr;
    // The log may be empty: the ACK alone.
    status_t    st  = take_pinpad_reply(dev, "receive pinpad log dump", nullptr, 0, nullptr, 0, &msg, nullptr, true);
    if (st != NEXT)
        return st;
    // The log is written as hex because its bytes need not be printable. An empty log gives an
    // empty text and the flow still goes on to the second stop request.
    char *hex = M_bincodec_encode_alloc(M_parser_peek(msg), M_parser_len(msg), 0, M_BINCODEC_HEX);
    QX_dev_log(dev, QX_LOG_WARN, "Pinpad logs were dumped, contents follow (in hex):\n%s", hex != nullptr ? hex : "");
    M_free(hex);
    M_parser_destroy(msg);
    return NEXT;
}

// Reached when the second stop request was again answered with "log full". The flag is then still
// set, and the flow fails instead of dumping for ever.
status_t dump_check(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!get_bool(dev, QX_SP_KEY_FKEY_LISTEN))
        return NEXT;
    QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "Dump logs call succeeded, but pinpad still reports logs full");
    return ERROR;
}

// The usual path is states 1, 2 and 8. With a full log it is 1 to 6 and then 8, or 7 and an error
// if the log is still full. stop_ack1 and stop_ack2 jump to 3, 7 and 8 by number, so these ids
// must not change alone.
M_state_machine_t *stop_listening(bool wrapped)
{
    M_state_machine_t *m = M_state_machine_create(0, "stop listening", wrapped ? k_flags_cleanup : k_flags);
    if (wrapped)
        add_passthrough(m, 12, 13);
    add_state(m, 1, "Requesting to stop listening", stop_req);
    add_state(m, 2, "Receiving stop listening ack", stop_ack1);
    add_state(m, 3, "Requesting to dump pinpad logs", dump_req);
    add_state(m, 4, "Receiving pinpad log dump", dump_resp);
    add_state(m, 5, "Second request to stop listening", stop_req);
    add_state(m, 6, "Second receive to stop listening", stop_ack2);
    add_state(m, 7, "Checking for dump failure", dump_check);
    add_state(m, 8, "Wait for processing", wait_force);
    return m;
}

status_t press_delay_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The 150 ms pause is started only when listening is off. With listening on no new pause
    // begins, but wait_force in the next state still sits out one that is already running.
    if (!get_bool(dev, QX_SP_KEY_FKEY_LISTEN))
        force_delay(dev, 150);
    return NEXT;
}

// ---- pairing ----

status_t pair_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request_ex(dev_of(data), next, "764638", "", 3, 1600, 6400);
}

status_t pair_resp(void *data, uint64_t *)
{
    // Codes passed as the no-resend list, not as accepted NAKs, so a pairing refused with one of
    // them ends in the error branch below.
    static const uint16_t k_final[] = {0x9061, 0x9062};
    static const char    *name      = "receiving pinpad pair ack";
    QX_dev_t             *dev       = dev_of(data);
    M_parser_t           *msg       = nullptr;
    status_t              st        = take_pinpad_reply(dev, name, nullptr, 0, k_final, 2, &msg, nullptr);
    if (st == WAIT)
        return st;
    if (st != NEXT) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR,
                            "pinpad pairing failed - enable removal detection on pinpad + reader, and make sure that a "
                            "pairing key was injected into both devices by ID TECH");
        return ERROR;
    }
    static const unsigned char zero[2] = {0, 0};
    // The header is consumed first, so the lengths tested next are those of the body alone. A body
    // of no bytes or of exactly 00 00 counts as empty; a single 00, or 00 01, does not.
    bool hdr   = QX_spectrum_pro_consume_header(msg, 0x67, 0x38);
    bool empty = hdr && (M_parser_len(msg) == 0 || (M_parser_len(msg) == 2 && M_parser_compare(msg, zero, 2)));
    M_parser_destroy(msg);
    if (!hdr) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
        return ERROR;
    }
    if (!empty) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: expected empty message body, but it wasn't empty",
                            name);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_INFO, "pinpad pairing successful");
    // Set only after the reply, its header and its body have all passed, so a malformed answer
    // never marks the PIN pad as paired.
    sp(dev)->pinpad_paired = 1;
    put_info(dev, "pinpad_status", "connected and paired");
    return NEXT;
}

// ---- PIN-pad identity (session start) ----

bool pre_listening_on(void *data, M_state_machine_status_t *, uint64_t *)
{
    // At session start the driver cannot know whether the PIN pad still listens from earlier use.
    // Setting the flag makes stop_req send its command instead of ending with DONE.
    put_bool(dev_of(data), QX_SP_KEY_FKEY_LISTEN, true);
    return true;
}

status_t ident_req(QX_dev_t *dev, const char *cmd)
{
    // Passes the messenger's own resend limit back in, because send_with always overwrites it. The
    // interval of 0 keeps the present one as well.
    return QX_spectrum_pro_send_pinpad_request(dev, cmd, QX_messaging_idtech_get_max_resends(sp(dev)->messenger), 0,
                                               4000, 0);
}

// Stores one identity answer under info_key. With a marker only the text behind its first
// occurrence is kept: "X Firmware V1.2" and the marker " Firmware V" give "1.2". If the marker is
// missing the whole text is used. An empty value is logged but still returns NEXT, so one
// unreadable field does not stop the queries after it.
status_t ident_resp(QX_dev_t *dev, const char *name, const char *info_key, const char *marker)
{
    M_parser_t *msg = nullptr;
    status_t    st  = take_pinpad_reply(dev, name, nullptr, 0, nullptr, 0, &msg, nullptr);
    if (st != NEXT)
        return st;
    char *text = M_parser_read_strdup(msg, M_parser_len(msg));
    M_parser_destroy(msg);
    const char *p = text != nullptr ? text : "";
    if (marker != nullptr && M_str_str(p, marker) != nullptr)
        p = M_str_str(p, marker) + M_str_len(marker);
    // p may point into the middle of text, so the trimming is done on a copy and both strings are
    // freed on their own.
    char *val = M_strdup(p);
    M_str_trim(val);
    if (M_str_isempty(val))
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: couldn't parse response", name);
    else
        put_info(dev, info_key, val);
    M_free(val);
    M_free(text);
    return NEXT;
}

status_t fwver_req(void *data, uint64_t *) { return ident_req(dev_of(data), "784601"); }
status_t fwver_resp(void *data, uint64_t *)
{
    return ident_resp(dev_of(data), "receive_pinpad_fwver", "pinpad_fwver", " Firmware V");
}
status_t model_req(void *data, uint64_t *) { return ident_req(dev_of(data), "784620"); }
status_t model_resp(void *data, uint64_t *)
{
    return ident_resp(dev_of(data), "receive_pinpad_modelnum", "pinpad_modelnum", nullptr);
}
status_t serial_req(void *data, uint64_t *) { return ident_req(dev_of(data), "784602"); }
status_t serial_resp(void *data, uint64_t *)
{
    return ident_resp(dev_of(data), "receive_pinpad_serialnum", "pinpad_serialnum", nullptr);
}

// ---- PIN-pad reboot ----

bool pre_reboot_message(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = QX_msg_to_string_dev(dev, 66);
    size_t      used = 0;
    // A message that is empty or does not fit stops the reboot flow here: false keeps the display
    // machine from starting and *status carries the error.
    if (!QX_spectrum_pro_set_display_lines(dev, 0, text, &used)) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "MSG_REBOOTING (\"%s\") is empty or doesn't fit on screen",
                            M_str_safe(text));
        *status = ERROR;
        return false;
    }
    QX_spectrum_pro_clear_display_lines(dev, used);
    // Started before the message is displayed, so the time it stays up includes the time needed to
    // send the lines. pp_reboot_req waits for this timer.
    overall_start(dev, QX_SP_REBOOT_MSG_MS);
    return true;
}

status_t pp_reboot_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Holds the reboot back until the message has had its time on screen.
    if (overall_running(dev))
        return WAIT;
    return QX_spectrum_pro_send_pinpad_request(dev, "784649", 3, 750, 3000, 0);
}

status_t pp_reboot_ack(void *data, uint64_t *) { return take_ack(dev_of(data), "receive pinpad reboot ack"); }

// A request to the reader (or through it to the PIN pad): buttons drained,
// resends and their interval set, the message sent by send, then the
// operation's time-out and a forced pause when asked.
template <typename F>
void send_with(QX_dev_t *dev, uint64_t resends, uint64_t interval_ms, uint64_t timeout_ms, uint64_t force_delay_ms,
               F send)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    if (d == nullptr)
        return;
    // Key presses queued before the request are cleared first, so they are not met while its reply
    // is read. The resend settings must be in place before the send. They stay on the messenger
    // afterwards: an interval of 0 keeps the last one, while resends is set each time, 0 included.
    QX_spectrum_pro_drain_buttons(dev);
    QX_messaging_idtech_set_max_resends(d->messenger, resends);
    if (interval_ms != 0)
        QX_messaging_idtech_set_resend_interval_ms(d->messenger, interval_ms);
    send(d->messenger);
    if (timeout_ms != 0)
        QX_dev_start_timeout(dev, timeout_ms);
    if (force_delay_ms != 0)
        force_delay(dev, force_delay_ms);
}

} // namespace

extern "C" {

// Always returns NEXT, so a state can return the call directly; a failure shows up only when the
// reply is taken. Without device data nothing is sent and the result is still NEXT. Several
// callers free hex as soon as this returns.
M_state_machine_status_t QX_spectrum_pro_send_pinpad_request(QX_dev_t *dev, const char *hex, uint64_t resends,
                                                             uint64_t interval_ms, uint64_t timeout_ms,
                                                             uint64_t force_delay_ms)
{
    send_with(dev, resends, interval_ms, timeout_ms, force_delay_ms,
              [hex](QX_messaging_idtech_t *m) { QX_messaging_idtech_send_message_hex(m, hex); });
    return NEXT;
}

M_state_machine_status_t QX_spectrum_pro_send_request_bytes(QX_dev_t *dev, const unsigned char *payload, size_t len,
                                                            uint64_t resends, uint64_t interval_ms,
                                                            uint64_t timeout_ms, uint64_t force_delay_ms)
{
    send_with(dev, resends, interval_ms, timeout_ms, force_delay_ms,
              [payload, len](QX_messaging_idtech_t *m) { QX_messaging_idtech_send_message(m, payload, len); });
    return NEXT;
}

void QX_spectrum_pro_add_passthrough_subm(M_state_machine_t *m, uint64_t id, uint64_t cleanup_id)
{
    add_passthrough(m, id, cleanup_id);
}

M_state_machine_t *QX_spectrum_pro_flow_enable_passthrough(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "enable_passthrough", k_flags);
    add_state(m, 1, "Requesting enable passthrough", pt_on_req);
    add_state(m, 2, "Receiving enable passthrough ack", pt_on_ack);
    add_state(m, 5, "Delaying to allow for processing time", pt_delay);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_disable_passthrough(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "disable_passthrough", k_flags);
    add_state(m, 3, "Requesting disable passthrough", pt_off_req);
    add_state(m, 4, "Receiving disable passthrough ack", pt_off_ack);
    add_state(m, 5, "Delaying to allow for processing time", pt_delay);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_message_display(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "display_message", k_flags_cleanup);
    add_passthrough(m, 1, 2);
    add_display(m);
    return m;
}

// Adds no passthrough of its own, so it must run inside a flow that has already turned it on, as
// the reboot flow does. The same holds for the other _in_passthrough variants.
M_state_machine_t *QX_spectrum_pro_flow_message_display_in_passthrough(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "display_message", k_flags);
    add_display(m);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_display(void) { return QX_spectrum_pro_flow_message_display(); }

M_state_machine_t *QX_spectrum_pro_flow_message_clear(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "clear_display", k_flags_cleanup);
    add_passthrough(m, 1, 2);
    add_clear(m);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_message_clear_in_passthrough(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "clear_display", k_flags);
    add_clear(m);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_single_beep(void) { return single_beep(true); }
M_state_machine_t *QX_spectrum_pro_flow_single_beep_in_passthrough(void) { return single_beep(false); }
M_state_machine_t *QX_spectrum_pro_flow_triple_beep(void) { return triple_beep(true); }
M_state_machine_t *QX_spectrum_pro_flow_triple_beep_in_passthrough(void) { return triple_beep(false); }
M_state_machine_t *QX_spectrum_pro_flow_enable_beeper(void) { return beeper_on(true); }
M_state_machine_t *QX_spectrum_pro_flow_enable_beeper_in_passthrough(void) { return beeper_on(false); }
M_state_machine_t *QX_spectrum_pro_flow_disable_beeper(void) { return beeper_off(true); }
M_state_machine_t *QX_spectrum_pro_flow_disable_beeper_in_passthrough(void) { return beeper_off(false); }
M_state_machine_t *QX_spectrum_pro_flow_stop_listening(void) { return stop_listening(true); }
M_state_machine_t *QX_spectrum_pro_flow_stop_listening_in_passthrough(void) { return stop_listening(false); }

// Sends first and then waits out the 20 ms pause set by listen_req, whatever the ids 2 and 1
// suggest. It neither enables nor disables passthrough, so the caller must have it on.
M_state_machine_t *QX_spectrum_pro_flow_start_listening_fkey(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "start listening for fkey", k_flags);
    add_state(m, 2, "Requesting start listening for function key", listen_req);
    add_state(m, 1, "Waiting for last command to be processed", wait_force);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_fkey_press_delay(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Waiting for function key press to finish processing", k_flags);
    add_state(m, 10, "Starting fkey press delay", press_delay_start);
    add_state(m, 11, "Waiting in fkey press delay", wait_force);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_pinpad_pair(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Pinpad pair", k_flags);
    add_state(m, 1, "Pairing the connected pinpad to the Spectrum Pro", pair_req);
    add_state(m, 2, "Receving pinpad pairing response", pair_resp);
    return m;
}

// Listening is stopped before the three queries, so that key presses do not mix with their
// answers. The bare stop flow is used because passthrough is already on. The last state turns
// passthrough off on the normal path.
M_state_machine_t *QX_spectrum_pro_flow_pinpad_identity(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "pinpad identity", k_flags);
    add_passthrough(m, 16, 25);
    add_sub(m, 18, "Stopping any open request for user input", stop_listening(false), pre_listening_on);
    add_state(m, 19, "Requesting pinpad firmware version", fwver_req);
    add_state(m, 20, "Receiving pinpad firmware version", fwver_resp);
    add_state(m, 21, "Requesting pinpad model number", model_req);
    add_state(m, 22, "Receiving pinpad model number", model_resp);
    add_state(m, 23, "Requesting pinpad serial number", serial_req);
    add_state(m, 24, "Receiving pinpad serial number", serial_resp);
    add_sub(m, 17, "Disabling L100 passthrough", QX_spectrum_pro_flow_disable_passthrough());
    return m;
}

// Runs in the order 3, 2, 4, 5, 6: passthrough on, message shown, reboot requested once the
// message time is over, ack taken, passthrough off. Its cleanup is built by hand instead of by
// add_passthrough and has no pre_pinpad hook.
M_state_machine_t *QX_spectrum_pro_flow_pinpad_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "pinpad reboot", k_flags);
    M_state_machine_cleanup_t *c   = M_state_machine_cleanup_create(0, "pinpad reboot cleanup", k_flags);
    M_state_machine_t         *off = QX_spectrum_pro_flow_disable_passthrough();
    M_state_machine_cleanup_insert_sub_state_machine(c, 7, 0, "Cleanup passthrough", off, nullptr, nullptr, nullptr,
                                                     nullptr);
    M_state_machine_destroy(off);
    add_sub(m, 3, "Enabling pinpad command passthrough", QX_spectrum_pro_flow_enable_passthrough(), nullptr, nullptr, c);
    add_sub(m, 2, "Displaying reboot message", QX_spectrum_pro_flow_message_display_in_passthrough(),
            pre_reboot_message);
    add_state(m, 4, "Requesting pinpad reboot", pp_reboot_req);
    add_state(m, 5, "Receiving pinpad reboot ack", pp_reboot_ack);
    add_sub(m, 6, "Disabling pinpad command passthrough", QX_spectrum_pro_flow_disable_passthrough());
    return m;
}

} // extern "C"
