// Simulated ID TECH SmartPIN L100 PIN pad, reached only through the
// simulated Spectrum Pro's command passthrough (sim/sppro_sim.hpp), written
// from the PIN pad's command table:
//
//   request:  command bytes and data, no length field
//   reply:    06 and data, or 15 and a 16-bit big-endian code
//
//   75 46 0B              listen for a function key: 06 57 46 50 at once,
//                         then the next scripted key (one per listen)
//   75 46 09              stop listening: 06 57 46 09, or NAK 0100 while
//                         the log is full
//   78 52 01 51           dump the log: 06 and the log bytes
//   75 46 01 01 0x        beeper off/on;  75 46 01 02 + 8 ASCII: one beep
//   8A 46 01 FF           clear the 4x20 screen;  8A 46 26 n text: line n
//   78 46 49              reboot
//   78 46 01 / 20 / 02    firmware version / model / serial (bootloader
//                         mode: 78 46 01 is the 28-byte bootloader status)
//   75 46 22 00 LL SS P   digit entry (P: 256-byte enciphered prompt): 06,
//                         then 06, a count and packed digits
//   78 46 7A "IRFW" 0*8   into the bootloader
//   42 MMMMMMMM data      one firmware block (marker or load address)
//
// Reader commands that belong to the PIN pad (the PIN entry 76 46 AE and the
// pairing 76 46 38) are answered by the reader with the PIN pad's state.
// The PIN pad never waits by itself; a key is handed over when the driver
// listens, or when the test presses it while the driver listens.
#ifndef ZORVANE_TESTS_SIM_L100_SIM_HPP
#define ZORVANE_TESTS_SIM_L100_SIM_HPP

#include "sim/nga_sim.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace sim {
namespace l100 {

// The message a key sends: "F1", "F2", "F3", "C" (Cancel), "B" (Clear),
// "E" (Enter), "*", "#", "?", "TO" (the PIN pad's own wait ran out).
std::string key_message(const std::string &key);
// 28-byte bootloader status with the given block size (and leading text).
std::string bootloader_status(uint16_t block_size, const std::string &head = "Bootloader FW ");

struct pin_answer {
    int         mode = 1; // 0 cancelled, 1 entered, 2+ invalid; -1 silence
    std::string ksn;      // bytes
    std::string block;    // bytes
};

class pinpad {
public:
    using action = nga::reader::action;

    // ---- script ----
    // Keys handed over one per listen, in order; "" = no key for that
    // listen (the cardholder stays silent).
    void queue_keys(const std::vector<std::string> &keys);
    // The log is full: stop listening answers NAK 0100 until a dump;
    // dump_clears false: the dump does not help.
    void set_log_full(bool full, bool dump_clears = true);
    void set_digits(const std::string &digits); // "" = silence
    void set_pin(const pin_answer &a);
    void set_pair_nak(uint16_t code); // 0: pairing succeeds
    void set_status(const std::string &status28);
    void set_identity(const std::string &fw, const std::string &model, const std::string &serial);

    // ---- what happened ----
    std::vector<std::string> screen();       // 4 lines
    std::vector<std::string> beeps();        // the 8 ASCII characters of each beep
    std::vector<std::string> digit_entries(); // the data after 75 46 22 00 (hex)
    std::vector<std::string> blocks();       // each 42 request: marker/address hex + ":" + data length
    size_t dumps();
    bool listening();
    bool beeper_on();
    bool in_bootloader();

    // Reader side (called by the simulated reader with its lock held).
    // True when the PIN pad answered (passthrough on).
    bool handle(const std::string &payload, std::vector<action> *out);
    bool paired_by_request(std::vector<action> *out, const std::string &header);
    void pin_entry(const std::string &body, const std::string &header, std::vector<action> *out);
    // A key pressed now: the message to send when the driver listens
    // (empty otherwise; then the key waits for the next listen).
    std::string press(const std::string &key);

private:
    std::mutex               mu_;
    std::deque<std::string>  keys_;
    bool                     log_full_     = false;
    bool                     dump_clears_  = true;
    std::string              digits_;
    pin_answer               pin_{-1, "", ""};
    uint16_t                 pair_nak_     = 0;
    std::string              status_;
    std::string              fw_     = "ID TECH SmartPIN L100 Firmware V1.00.021";
    std::string              model_  = "SmartPIN L100";
    std::string              serial_ = "L100SN0042";
    std::vector<std::string> screen_ = std::vector<std::string>(4);
    std::vector<std::string> beeps_;
    std::vector<std::string> digit_entries_;
    std::vector<std::string> blocks_;
    size_t                   dumps_     = 0;
    bool                     listening_ = false;
    bool                     beeper_    = true;
    bool                     boot_      = false;
};

} // namespace l100
} // namespace sim

#endif
