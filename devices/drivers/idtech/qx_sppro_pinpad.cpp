// SmartPIN L100 flows of the Spectrum Pro (passthrough, display, beeps,
// function keys, pairing, PIN-pad identity and reboot, prompts, firmware
// update) as the driver sees them before the PIN-pad flows exist: each
// builder gives a machine that ends at once with success. The PIN-pad flows
// replace this whole object file.
#include "devices/drivers/idtech/qx_sppro_int.hpp"

using namespace zorvane::spectrum;

namespace {

constexpr const char *k_prompts[] = {"INVOICE NUMBER", "PHONE NUMBER", "AMOUNT",   "TIP AMOUNT",
                                     "TIP PERCENT",    "CASHBACK AMOUNT", "ZIP CODE"};

} // namespace

extern "C" {

M_state_machine_t *QX_spectrum_pro_flow_enable_passthrough(void) { return noop_flow("enable_passthrough"); }
M_state_machine_t *QX_spectrum_pro_flow_disable_passthrough(void) { return noop_flow("disable_passthrough"); }
M_state_machine_t *QX_spectrum_pro_flow_message_display(void) { return noop_flow("display_message"); }
M_state_machine_t *QX_spectrum_pro_flow_message_display_in_passthrough(void) { return noop_flow("display_message"); }
M_state_machine_t *QX_spectrum_pro_flow_message_clear(void) { return noop_flow("clear_display"); }
M_state_machine_t *QX_spectrum_pro_flow_message_clear_in_passthrough(void) { return noop_flow("clear_display"); }
M_state_machine_t *QX_spectrum_pro_flow_single_beep(void) { return noop_flow("request single beep"); }
M_state_machine_t *QX_spectrum_pro_flow_triple_beep(void) { return noop_flow("request triple beep"); }
M_state_machine_t *QX_spectrum_pro_flow_enable_beeper(void) { return noop_flow("enable beeper"); }
M_state_machine_t *QX_spectrum_pro_flow_disable_beeper(void) { return noop_flow("disable beeper"); }
M_state_machine_t *QX_spectrum_pro_flow_fkey_press_delay(void) { return noop_flow("fkey press delay"); }
M_state_machine_t *QX_spectrum_pro_flow_start_listening_fkey(void) { return noop_flow("start listening"); }
M_state_machine_t *QX_spectrum_pro_flow_stop_listening(void) { return noop_flow("stop listening"); }
M_state_machine_t *QX_spectrum_pro_flow_pinpad_pair(void) { return noop_flow("pair pinpad"); }
M_state_machine_t *QX_spectrum_pro_flow_pinpad_identity(void) { return noop_flow("pinpad identity"); }
M_state_machine_t *QX_spectrum_pro_flow_pinpad_reboot(void) { return noop_flow("pinpad reboot"); }
M_state_machine_t *QX_spectrum_pro_flow_pin(void) { return noop_flow("pin"); }
M_state_machine_t *QX_spectrum_pro_flow_input(void) { return noop_flow("input"); }
M_state_machine_t *QX_spectrum_pro_flow_cardclass(void) { return noop_flow("cardclass"); }
M_state_machine_t *QX_spectrum_pro_flow_select_amount(void) { return noop_flow("select amount"); }
M_state_machine_t *QX_spectrum_pro_flow_confirm(void) { return noop_flow("confirm"); }
M_state_machine_t *QX_spectrum_pro_flow_display(void) { return noop_flow("display_message"); }
M_state_machine_t *QX_spectrum_pro_flow_fwupdate_reader(void) { return noop_flow("firmware update"); }
M_state_machine_t *QX_spectrum_pro_flow_fwupdate_pinpad(void) { return noop_flow("pinpad firmware update"); }

const char *QX_spectrum_pro_prompt_to_string(size_t index)
{
    return index < sizeof(k_prompts) / sizeof(k_prompts[0]) ? k_prompts[index] : nullptr;
}

// The enciphered prompt forms come with the PIN pad's prompt material.
const char *QX_spectrum_pro_prompt_to_enchex(size_t, int) { return nullptr; }

} // extern "C"
