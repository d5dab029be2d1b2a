// RBA and UPP display, pole display, transaction type and amount, approval
// screen and printing machines.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"
#include "devices/drivers/rba/flow/qx_rba_flow_int.hpp"

#include <zorvane/qx_icc.h>

#include <quarnix/base.h>

namespace zorvane::rba::flow {

namespace {

// Builds the machines that write to the terminal's screen, pole display and printer and that
// announce the transaction type and amount. The usual shape is a send state that queues one
// request, followed by a state that polls for the answer. Arguments travel through the driver
// store, so they must be there before a machine starts. Small machines are nested in larger ones:
// clearing the screen is clearing the pole and then a forced reset, and the delayed text and the
// approval screen both end with it.
constexpr char FS = 0x1C;

void add(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_state_cb fn)
{
    M_state_machine_insert_state(m, id, 0, name, fn, nullptr, nullptr);
}

void add_sub(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_t *sub,
             M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, name, sub, pre, post, nullptr, nullptr);
    // The machine passed in is used up here, so each call needs a newly built one.
    M_state_machine_destroy(sub);
}

bool dev_can_pole(QX_dev_t *dev) { return can_pole(var_of(dev), priv(dev)->model); }

// Polled until the acknowledgement arrives; ack stops the timer that the send state started.
status_t wait_ack(void *data, uint64_t *) { return ack(dev_of(data)) ? NEXT : WAIT; }

// ---- "Display string" ----

status_t ds_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = get_str(dev, QX_RBA_PARAM_TEXT);
    sendf(dev, 5000, "24.MSG.K3Z%cTPROMPTLINE1,%s", FS, M_str_safe(text));
    // Removed only after the message is built, since text comes from this entry. The removal keeps
    // a later display from showing old text.
    M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_TEXT, true);
    return NEXT;
}

M_state_machine_t *build_display_string()
{
    M_state_machine_t *m = M_state_machine_create(0, "Display string", k_flags);
    add(m, 1, "Sending request", ds_send);
    add(m, 2, "Waiting for response", wait_ack);
    return m;
}

// ---- "Clear pole display", "Clearing screen" ----

status_t cp_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Ends the machine before anything is sent, so that no state waits for an acknowledgement that
    // would never come.
    if (!dev_can_pole(dev))
        return DONE;
    send(dev, "15.8");
    return NEXT;
}

M_state_machine_t *build_clear_pole()
{
    M_state_machine_t *m = M_state_machine_create(0, "Clear pole display", k_flags);
    add(m, 1, "Sending request", cp_send);
    add(m, 2, "Processing response", wait_ack);
    return m;
}

M_state_machine_t *build_clear_screen(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Clearing screen", k_flags);
    add_sub(m, 1, "Clearing pole display", build_clear_pole());
    add_sub(m, 2, "Issuing reset", upp ? QX_dev_upp_flow_reset_force() : QX_dev_rba_flow_reset_force());
    return m;
}

// ---- "Set pole line" ----

status_t pl_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    uint64_t    var  = get_uint(dev, QX_RBA_PARAM_POLE_VAR);
    const char *text = get_str(dev, QX_RBA_PARAM_POLE_TEXT);
    // A missing variable number reads as 0, so it ends the machine just as a missing text or a
    // model without pole display does.
    if (!dev_can_pole(dev) || var == 0 || M_str_isempty(text))
        return DONE;
    // The number is padded to six digits: 12 with the text "Total" gives "28.90000012Total".
    sendf(dev, 5000, "28.90%06llu%s", static_cast<unsigned long long>(var), text);
    return NEXT;
}

M_state_machine_t *build_set_pole_line()
{
    M_state_machine_t *m = M_state_machine_create(0, "Set pole line", k_flags);
    add(m, 1, "Sending request", pl_send);
    add(m, 2, "Processing response", wait_ack);
    return m;
}

// ---- "Set transaction type", "Set amount" ----

status_t tt_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    uint64_t    tt   = get_uint(dev, QX_RBA_PARAM_TRANTYPE);
    const char *code = "";
    switch (tt) {
        // Type 0 also stands for a parameter that was never set, because that is what get_uint
        // returns then.
        case 0: return fail(dev, QX_RESULT_INVALIDUSE, "Failed to determine transaction type");
        case 1:
        case 5:
        case 10: code = "01"; break;
        case 2:
        case 6:
        case 7:
        case 8:
        case 9: code = "03"; break;
        case 3:
        // These two types depend on the terminal: UPP, and RBA from firmware 170000 on, get "05";
        // older RBA firmware gets "01".
        case 4: code = (is_upp(dev) || priv(dev)->firmware >= 170000) ? "05" : "01"; break;
        default: break;
    }
    sendf(dev, 5000, "14.%s", code);
    return NEXT;
}

M_state_machine_t *build_set_trantype()
{
    M_state_machine_t *m = M_state_machine_create(0, "Set transaction type", k_flags);
    add(m, 1, "Sending request", tt_send);
    add(m, 2, "Processing response", wait_ack);
    return m;
}

status_t am_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    bool ok = is_upp(dev) ? QX_dev_upp_format_amount_message(dev, b) : QX_dev_rba_format_amount_message(dev, b);
    if (!ok) {
        // INVALIDUSE and its text are set.
        M_buf_cancel(b);
        // The formatter has already set the result, so ERROR is returned directly; calling fail
        // would replace its text.
        return ERROR;
    }
    size_t len = 0;
    char  *t   = M_buf_finish_str(b, &len);
    // Noted before the message is queued, so a chip result carrying this amount can be tied to the
    // sale as soon as it arrives. The view is valid only until t is freed below.
    zorvane::rba::card::note_amount_message(dev, std::string_view(t, len));
    send_len(dev, t, len);
    M_free(t);
    return NEXT;
}

M_state_machine_t *build_set_amount()
{
    M_state_machine_t *m = M_state_machine_create(0, "Set amount", k_flags);
    add(m, 1, "Sending request", am_send);
    add(m, 2, "Processing response", wait_ack);
    return m;
}

// ---- "Print" ----

status_t pr_start(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    void       *vp  = nullptr;
    M_parser_t *p   = M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_DATA, &vp)
                          ? static_cast<M_parser_t *>(vp)
                          : nullptr;
    // With nothing to print, the entry is dropped and the machine ends without sending or waiting.
    if (p == nullptr || M_parser_len(p) == 0) {
        M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_DATA, true);
        return DONE;
    }
    return NEXT;
}

status_t pr_send(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    add_print_message(dev);
    // An entry still present after add_print_message means data is left. More data leads to state
    // 3, whose acknowledgement returns here; the last piece leads to state 4 and the printer's
    // final answer.
    bool more = M_hash_multi_u64_type(dev->driver_store, QX_RBA_PARAM_DATA) != M_HASH_MULTI_TYPE_UNKNOWN;
    QX_dev_start_timeout(dev, 5000);
    *next = more ? 3 : 4;
    return NEXT;
}

status_t pr_fast(void *data, uint64_t *next)
{
    // Intermediate pieces get only an acknowledgement, so paper and printer faults show up in
    // pr_final, not here.
    if (!ack(dev_of(data)))
        return WAIT;
    *next = 2;
    return NEXT;
}

status_t pr_final(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 91);
    if (p == nullptr)
        return WAIT;
    unsigned char c = 0;
    bool          got = M_parser_peek_byte(p, &c);
    // Only the first byte is needed, so the parser is freed before the branches below, each of
    // which returns.
    M_parser_destroy(p);
    // '0' and '1' are success and '3' is reported as no paper. An empty answer leaves got false
    // and ends as a device error.
    if (got && (c == '0' || c == '1'))
        return NEXT;
    if (got && c == '3')
        return fail(dev, QX_RESULT_NOPAPER, "No paper");
    return fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to print");
}

M_state_machine_t *build_print()
{
    M_state_machine_t *m = M_state_machine_create(0, "Print", k_flags);
    add(m, 1, "Starting print", pr_start);
    add(m, 2, "Sending data", pr_send);
    add(m, 3, "Parsing fast response", pr_fast);
    add(m, 4, "Parsing final response", pr_final);
    return m;
}

// ---- UPP approval screen ----

status_t dd_delay(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint64_t  ms  = get_uint(dev, QX_UPP_PARAM_APPROVAL_DELAY);
    // The state is entered again until QX_op_delay returns false; only then is the screen cleared.
    return QX_op_delay(dev, ms) ? WAIT : NEXT;
}

M_state_machine_t *build_display_string_delay()
{
    M_state_machine_t *m = M_state_machine_create(0, "Display string", k_flags);
    add(m, 1, "Sending request", ds_send);
    add(m, 2, "Waiting for response", wait_ack);
    add(m, 3, "Delay", dd_delay);
    // The UPP reset is fixed here, so this machine suits UPP devices only.
    add_sub(m, 4, "Clearing screen", build_clear_screen(true));
    return m;
}

// Exact values are matched, not bits: a combination such as 3 has no form, and ap_video then falls
// back to the text.
const char *approval_form(uint64_t cardtype)
{
    switch (cardtype) {
        case 1:
        case 64: return "QFAPPRVI.K3Z";
        case 2:
        case 128: return "QFAPPRMC.K3Z";
        case 8: return "QFAPPRDI.K3Z";
        default: return nullptr;
    }
}

bool video_firmware(uint32_t fw)
{
    if (fw >= 80000)
        return true;
    if (fw < 70000 || fw > 79999)
        return false;
    // The thousands digit picks the release: 79000 gives 9 and passes; 78010 gives 8 with a
    // remainder of 10 and passes; 78009 and 75000 do not.
    uint32_t d = (fw / 1000) % 10;
    return d == 9 || (d == 8 && fw % 100 >= 10);
}

status_t ap_choose(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  card = get_uint(dev, QX_UPP_PARAM_CARDTYPE);
    // 0xCB is 128 + 64 + 8 + 2 + 1, the card types that have a form. The mask also lets
    // combinations through, which ap_video sorts out.
    if (QX_dev_upp_can_video(dev) && video_firmware(priv(dev)->firmware) && (card & 0xCB) != 0)
        *next = 3;
    else
        *next = 2;
    return NEXT;
}

// Runs before the nested machine, whose first state reads this text and then removes it.
bool pre_approved(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_TEXT, M_str_safe(QX_msg_to_string_dev(dev, 12)));
    return true;
}

// The nested machine's final status becomes the step's own, unchanged.
M_state_machine_status_t post_as_is(void *, M_state_machine_status_t st, uint64_t *) { return st; }

status_t ap_video(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *form = approval_form(get_uint(dev, QX_UPP_PARAM_CARDTYPE));
    if (form == nullptr) {
        *next = 2;
        return NEXT;
    }
    sendf(dev, 10000, "24.%s", form);
    return NEXT;
}

// Any "24." answer will do: its content is not examined, and the machine goes on to clear the
// screen.
status_t ap_video_reply(void *data, uint64_t *next)
{
    M_parser_t *p = reply(dev_of(data), 24);
    if (p == nullptr)
        return WAIT;
    M_parser_destroy(p);
    *next = 6;
    return NEXT;
}

M_state_machine_t *build_display_approval()
{
    // State 1 picks the text (2) or the video form (3). The video path runs 3, 4, 6 and clears the
    // screen itself; without a form, 3 goes back to 2, whose nested machine does its own clearing.
    M_state_machine_t *m = M_state_machine_create(0, "Display string", k_flags);
    add(m, 1, "Sending request", ap_choose);
    add_sub(m, 2, "approval string", build_display_string_delay(), pre_approved, post_as_is);
    add(m, 3, "Sending request", ap_video);
    add(m, 4, "Waiting for response", ap_video_reply);
    add_sub(m, 6, "Clearing screen", build_clear_screen(true));
    return m;
}

} // namespace

} // namespace zorvane::rba::flow

using namespace zorvane::rba::flow;

extern "C" {

// Most RBA and UPP pairs share one builder, because their states look at the device handle when
// they run.
M_state_machine_t *QX_dev_rba_flow_display_string(void) { return build_display_string(); }
M_state_machine_t *QX_dev_upp_flow_display_string(void) { return build_display_string(); }
// Here the variant is fixed when the machine is built, since it decides which reset is nested.
M_state_machine_t *QX_dev_rba_flow_clear_screen(void) { return build_clear_screen(false); }
M_state_machine_t *QX_dev_upp_flow_clear_screen(void) { return build_clear_screen(true); }
M_state_machine_t *QX_dev_rba_flow_clear_pole(void) { return build_clear_pole(); }
M_state_machine_t *QX_dev_upp_flow_clear_pole(void) { return build_clear_pole(); }
M_state_machine_t *QX_dev_rba_flow_set_pole_line(void) { return build_set_pole_line(); }
M_state_machine_t *QX_dev_upp_flow_set_pole_line(void) { return build_set_pole_line(); }
M_state_machine_t *QX_dev_rba_flow_set_trantype(void) { return build_set_trantype(); }
M_state_machine_t *QX_dev_upp_flow_set_trantype(void) { return build_set_trantype(); }
M_state_machine_t *QX_dev_rba_flow_set_amount(void) { return build_set_amount(); }
M_state_machine_t *QX_dev_upp_flow_set_amount(void) { return build_set_amount(); }
M_state_machine_t *QX_dev_rba_flow_print(void) { return build_print(); }
M_state_machine_t *QX_dev_upp_flow_print(void) { return build_print(); }
M_state_machine_t *QX_dev_upp_flow_display_string_delay(void) { return build_display_string_delay(); }
M_state_machine_t *QX_dev_upp_flow_display_approval(void) { return build_display_approval(); }

} // extern "C"
