// Pieces of the device and cardholder request machines that their tests
// and fuzz targets reach directly.
#ifndef ZORVANE_SRC_FLOW_PROCESS_FLOW_REQUESTS_HPP
#define ZORVANE_SRC_FLOW_PROCESS_FLOW_REQUESTS_HPP

#include "src/u_flows.hpp"

#include <quarnix/base/m_list.h>

#include <cstddef>
#include <cstdint>

namespace u_req {

// Result number of a print without paper ("NO_PAPER").
constexpr int RES_NO_PAPER = 29;

// Length of a BLE scan in ms from the request's "timeout" in seconds:
// 30000 when absent, empty, 0 or not a number; never above a day.
uint64_t ble_scan_timeout_ms(const char *timeout);

// The choices of "u_inputlist" ("|" separated, empty ones dropped) in
// request order; NULL for a NULL text.
M_list_str_t *input_choices(const char *list);

// An amount typed on the device as whole cents ("12345") written as
// "123.45" into buf; false when the text is not plain digits or does not
// fit in a signed 64-bit number.
bool input_amount_text(const char *digits, char *buf, size_t buf_len);

} // namespace u_req

// The no-paper notice of printing, nested by the receipt printing too.
M_state_machine_t *u_create_state_machine_nopaper_msg();
// The machines "Request input" chooses from (besides the tip prompt).
M_state_machine_t *u_create_state_machine_reqinput_device();
M_state_machine_t *u_create_state_machine_reqinput_list_device();
M_state_machine_t *u_create_state_machine_reqphonenum_gui();

#endif
