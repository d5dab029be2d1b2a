// What a caller or a device hands the cardholder and list requests: the
// choices of "u_inputlist", an amount typed in cents and the BLE scan's
// "timeout". The first byte picks which; the rest is the text.
//  - choices are never empty, never hold "|", and in order make up the list
//    without its empty pieces;
//  - an amount is written as digits, ".", two digits (never a sign), worth
//    exactly the cents typed; text that is not plain digits or too large is
//    refused;
//  - a scan lasts whole seconds, at least one and at most a day.
#include "src/flow/process/flow_requests.hpp"

#include <quarnix/base/m_list.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

void choices(const std::string &text)
{
    M_list_str_t *c = u_req::input_choices(text.c_str());
    std::string   joined;
    for (size_t i = 0; i < M_list_str_len(c); i++) {
        const std::string item = M_list_str_at(c, i);
        if (item.empty() || item.find('|') != std::string::npos)
            abort();
        joined += item;
    }
    M_list_str_destroy(c);
    std::string expect;
    for (char ch : text)
        if (ch != '|')
            expect += ch;
    if (joined != expect)
        abort();
}

void amount(const std::string &text)
{
    char       buf[32] = "";
    const bool ok      = u_req::input_amount_text(text.c_str(), buf, sizeof(buf));
    bool       digits  = !text.empty();
    for (char ch : text)
        digits = digits && ch >= '0' && ch <= '9';
    if (!ok) {
        // Refused: not digits, or more than a signed 64-bit number holds.
        std::string v = text.substr(std::min(text.find_first_not_of('0'), text.size()));
        if (digits && (v.size() < 19 || (v.size() == 19 && v <= "9223372036854775807")))
            abort();
        return;
    }
    if (!digits)
        abort();
    const std::string out(buf);
    const size_t      dot = out.find('.');
    if (dot == std::string::npos || dot == 0 || out.size() - dot != 3 || out.find('-') != std::string::npos)
        abort();
    // Same value: the typed digits without leading zeros against the text
    // without its dot and leading zeros.
    std::string typed = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    std::string shown = out.substr(0, dot) + out.substr(dot + 1);
    shown             = shown.substr(std::min(shown.find_first_not_of('0'), shown.size()));
    if (typed != shown)
        abort();
}

void timeout(const std::string &text)
{
    const uint64_t ms = u_req::ble_scan_timeout_ms(text.c_str());
    if (ms < 1000 || ms > 86400000ull || ms % 1000 != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    switch (data[0] % 3) {
        case 0:
            choices(text);
            break;
        case 1:
            amount(text);
            break;
        default:
            timeout(text);
            break;
    }
    return 0;
}
