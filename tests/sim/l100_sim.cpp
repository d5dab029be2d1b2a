/*
 * Answers PIN pad commands from scripted state. A reader hands each request to handle(),
 * pin_entry() or paired_by_request(), which append the reply actions to a caller's list; the test
 * side sets the script and inspects the record through the other methods. Both sides share the
 * state under mu_, which each method takes for itself, so they must not call one another. A key
 * reaches the driver from the queue when a listen command comes in, or through press() while a
 * listen is open.
 */
#include "sim/l100_sim.hpp"

namespace sim {
namespace l100 {

namespace {

using R = nga::reader;

std::string u(const std::string &hex) { return nga::unhex(hex); }
// Low byte first: 1024 is 0x0400 and becomes 00 04.
std::string le16(size_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// The prefix is given in hex, so its length in bytes is half the text: "75460101" tests four
// bytes.
bool starts(const std::string &p, const std::string &hex) { return p.compare(0, hex.size() / 2, u(hex)) == 0 && p.size() >= hex.size() / 2; }

constexpr uint16_t k_not_understood = 0x6000;

} // namespace

std::string key_message(const std::string &key)
{
    if (key == "TO")
        return u("158100");
    // "F1" becomes 06 46 31.
    return "\x06" + key;
}

std::string bootloader_status(uint16_t block_size, const std::string &head)
{
    // The parts add up to 28 bytes: 14 of text, a space, 7 of version, 2 of block size and 4
    // zeros. Longer text is cut and shorter text padded, so the block size stays at offset 22.
    std::string s = head.substr(0, 14);
    s.resize(14, ' ');
    s += ' ';
    s += "V1.0.07";
    s += le16(block_size);
    s += std::string(4, '\0');
    return s;
}

void pinpad::queue_keys(const std::vector<std::string> &keys)
{
    std::lock_guard<std::mutex> g(mu_);
    keys_.insert(keys_.end(), keys.begin(), keys.end());
}

void pinpad::set_log_full(bool full, bool dump_clears)
{
    std::lock_guard<std::mutex> g(mu_);
    log_full_    = full;
    dump_clears_ = dump_clears;
}

void pinpad::set_digits(const std::string &digits)
{
    std::lock_guard<std::mutex> g(mu_);
    digits_ = digits;
}

void pinpad::set_pin(const pin_answer &a)
{
    std::lock_guard<std::mutex> g(mu_);
    pin_ = a;
}

void pinpad::set_pair_nak(uint16_t code)
{
    std::lock_guard<std::mutex> g(mu_);
    pair_nak_ = code;
}

void pinpad::set_status(const std::string &status28)
{
    // An empty status makes the bootloader answer with a built one and a block size of 1024.
    std::lock_guard<std::mutex> g(mu_);
    status_ = status28;
}

void pinpad::set_identity(const std::string &fw, const std::string &model, const std::string &serial)
{
    std::lock_guard<std::mutex> g(mu_);
    fw_     = fw;
    model_  = model;
    serial_ = serial;
}

std::vector<std::string> pinpad::screen()
{
    std::lock_guard<std::mutex> g(mu_);
    return screen_;
}

std::vector<std::string> pinpad::beeps()
{
    std::lock_guard<std::mutex> g(mu_);
    return beeps_;
}

std::vector<std::string> pinpad::digit_entries()
{
    std::lock_guard<std::mutex> g(mu_);
    return digit_entries_;
}

std::vector<std::string> pinpad::blocks()
{
    std::lock_guard<std::mutex> g(mu_);
    return blocks_;
}

size_t pinpad::dumps()
{
    std::lock_guard<std::mutex> g(mu_);
    return dumps_;
}

bool pinpad::listening()
{
    std::lock_guard<std::mutex> g(mu_);
    return listening_;
}

bool pinpad::beeper_on()
{
    std::lock_guard<std::mutex> g(mu_);
    return beeper_;
}

bool pinpad::in_bootloader()
{
    std::lock_guard<std::mutex> g(mu_);
    return boot_;
}

std::string pinpad::press(const std::string &key)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!listening_) {
        // Without an open listen the key joins the end of the queue, behind keys scripted earlier.
        keys_.push_back(key);
        return "";
    }
    // One key ends the listen, so the driver has to listen again for the next.
    if (key != "")
        listening_ = false;
    return key_message(key);
}

bool pinpad::paired_by_request(std::vector<action> *out, const std::string &header)
{
    std::lock_guard<std::mutex> g(mu_);
    if (pair_nak_ != 0) {
        out->push_back(R::nak(pair_nak_));
        return false;
    }
    out->push_back(R::ack(header));
    return true;
}

void pinpad::pin_entry(const std::string &body, const std::string &header, std::vector<action> *out)
{
    std::lock_guard<std::mutex> g(mu_);
    if (body == std::string(1, '\0')) { // cancel
        out->push_back(R::ack(header));
        return;
    }
    // Silence: no action is added, not even an acknowledgement.
    if (pin_.mode < 0)
        return;
    // After the header come two zero bytes and the mode. Mode 1 adds the KSN and the PIN block,
    // each behind a 16-bit length; a 10-byte KSN is preceded by 0A 00.
    std::string d = header + le16(0) + std::string(1, static_cast<char>(pin_.mode));
    if (pin_.mode == 1)
        d += le16(pin_.ksn.size()) + pin_.ksn + le16(pin_.block.size()) + pin_.block;
    out->push_back(R::ack(d));
}

bool pinpad::handle(const std::string &p, std::vector<action> *out)
{
    std::lock_guard<std::mutex> g(mu_);
    auto ack = [&](const std::string &d = "") { out->push_back(R::ack(d)); };
    // In bootloader mode the ordinary commands are not reached; apart from status and firmware
    // blocks, requests get a NAK.
    if (boot_) {
        if (p == u("784601")) {
            ack(status_.empty() ? bootloader_status(1024) : status_);
        } else if (!p.empty() && p[0] == 0x42 && p.size() >= 5) {
            // The request is one command byte, four bytes of marker or address, then data; a
            // request of 1029 bytes is noted with length 1024.
            blocks_.push_back(nga::tohex(p.substr(1, 4)) + ":" + std::to_string(p.size() - 5));
            ack();
            // This marker is acknowledged like any block and then returns the pad to its normal
            // commands.
            if (p.substr(1, 4) == u("FFFFFFFF"))
                boot_ = false;
        } else {
            out->push_back(R::nak(k_not_understood));
        }
        return true;
    }
    if (p == u("75460B")) {
        listening_ = true;
        out->push_back(R::payload(u("06574650")));
        if (!keys_.empty()) {
            std::string k = keys_.front();
            keys_.pop_front();
            // An empty entry is used up by this listen but sends nothing, and the listen stays
            // open for press().
            if (!k.empty()) {
                listening_ = false;
                out->push_back(R::payload(key_message(k)));
            }
        }
    } else if (p == u("754609")) {
        // The refusal leaves listening_ as it was, so a key can still arrive.
        if (log_full_) {
            out->push_back(R::nak(0x0100));
        } else {
            listening_ = false;
            ack(u("574609"));
        }
    } else if (p == u("78520151")) {
        dumps_++;
        ack("LOG:" + std::string(12, '\x5A'));
        if (dump_clears_)
            log_full_ = false;
    } else if (starts(p, "75460101") && p.size() == 5) {
        beeper_ = p[4] != 0;
        ack();
    } else if (starts(p, "75460102") && p.size() == 12) {
        beeps_.push_back(p.substr(4));
        ack();
    } else if (p == u("8A4601FF")) {
        screen_.assign(4, "");
        ack();
    } else if (starts(p, "8A4626") && p.size() >= 4 && static_cast<unsigned char>(p[3]) < 4) {
        screen_[static_cast<unsigned char>(p[3])] = p.substr(4);
        ack();
    } else if (p == u("784649")) {
        // A reboot resets the screen and the listen; queued keys and scripted settings remain.
        screen_.assign(4, "");
        listening_ = false;
        ack();
    } else if (p == u("784601")) {
        ack(fw_);
    } else if (p == u("784620")) {
        ack(model_);
    } else if (p == u("784602")) {
        ack(serial_);
    } else if (starts(p, "75462200") && p.size() == 4 + 2 + 256) {
        digit_entries_.push_back(nga::tohex(p.substr(4)));
        ack();
        if (!digits_.empty()) {
            // Two digits go into a byte, high half first, and an odd count is filled with F:
            // "12345" is sent as 06 05 12 34 5F.
            std::string packed;
            for (size_t i = 0; i < digits_.size(); i += 2) {
                unsigned hi = static_cast<unsigned>(digits_[i] - '0');
                unsigned lo = i + 1 < digits_.size() ? static_cast<unsigned>(digits_[i + 1] - '0') : 0xF;
                packed += static_cast<char>((hi << 4) | lo);
            }
            out->push_back(R::payload("\x06" + std::string(1, static_cast<char>(digits_.size())) + packed));
        }
    } else if (p == u("78467A495246570000000000000000")) {
        boot_ = true;
        ack();
    } else {
        out->push_back(R::nak(k_not_understood));
    }
    return true;
}

} // namespace l100
} // namespace sim
