// The simulated CrOS reader's side of a card payment, prompts and faults,
// written from the reader's message tables apart from the driver.
//
// The reader leads a sale: once the host's "Host Request Start EMV" (8200)
// is in, it sends its requests one at a time, each after the host's answer
// to the previous one. A script is a list of steps: when the host message
// that a step waits for arrives, the reader sends the step's messages and
// the script moves on. Host messages that no step waits for get the
// reader's usual answers (cancel results, device information, ...).
// Stopping the script early (`silent_after`) leaves the reader silent at
// that step.
//
// Documented test cards (all data are test values):
//   chip Visa     PAN 4761739001010119, name "CROS/TEST CARD", expiry 2512,
//                 AID A0000000031010, 9F39 05; its online request carries
//                 5A, 57 and 5F20 in the clear (the driver must mask them).
//   chip debit    two candidates of IIN 476173: A0000000031010 (Visa
//                 credit) and A0000000980840 (US common debit).
//   chip two apps two candidates of different IINs: A0000000031010
//                 "VISA CREDIT" and A0000000041010 "MASTERCARD".
//   swipe         the same card as a DF41 block with its inner CRC-8:
//                 tracks 1 and 2, 20-digit KSN FFFF9876543210E00003.
//   tap qVSDC     9F39 07; tap MSD 9F39 91.
//   keyed         Amex 378282246310005: C4 378282FFFFF0005F (masked, padded),
//                 C9 encrypted data, DF07 KSN, DF8753 expiry 2512 (YYMM).
#ifndef ZORVANE_TESTS_SIM_CROS_SIM_PAY_HPP
#define ZORVANE_TESTS_SIM_CROS_SIM_PAY_HPP

#include "sim/cros_sim.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::crospay {

using msg = cros_reader::msg;

struct step {
    uint16_t         on; // host command that lets the reader go on
    std::vector<msg> send;
};

struct script {
    std::vector<step> steps;
    size_t            pos = 0;
    std::mutex        mu;
    // Steps from this one on are never played (the reader goes silent).
    size_t silent_after = static_cast<size_t>(-1);
    bool   finished();
};

// Installs the script on the reader (several may be installed; the first
// whose next step matches plays).
std::shared_ptr<script> play(cros_reader &rd, std::vector<step> steps);

// ---- test card data ----
extern const char *const k_pan;   // 4761739001010119
extern const char *const k_name;  // "CROS/TEST CARD"
extern const char *const k_track2; // 4761739001010119D25122010000000000

// A display request with the given code (0x0008).
msg display(uint8_t code);
// A transaction result (0x0226) with DF2A.
msg result(uint8_t df2a);
// DF41 swipe block: bitmap bits as given (default: both tracks, every
// field); with a valid inner CRC-8 unless bad_crc.
std::string swipe_block(uint16_t bitmap = 0x7F00, bool bad_crc = false);
// TLV value of the chip card's online data (inside DF3B), 9F39 as given.
std::string chip_online_data(const std::string &pos_entry_hex = "05", const std::string &aid_hex = "A0000000031010");
// Application list data (0x020A): BF0C with the given 61 templates.
std::string app_list(const std::vector<std::string> &templates);
std::string app_template(const std::string &aid_hex, const std::string &iin_hex, const std::string &name,
                         int prio = -1);

// ---- scripted sales (the reader leading) ----
// Chip sale up to the online request, with the given application list
// (empty: no selection step) and a final confirmation.
std::vector<step> chip_to_online(const std::string &applist_data = "", bool final_confirm = true);
// Completion after the host's online result: batch (DF3C) or reversal
// (DF3D) data, then the result, then "Card Removed" once it is acked.
std::vector<step> chip_complete(bool reversal = false, uint8_t df2a = 0, bool card_removed = true);
std::vector<step> swipe(const std::string &block);
std::vector<step> tap(const std::string &pos_entry_hex);
std::vector<step> bad_tap();
std::vector<step> keyed(uint8_t df50 = 4);

} // namespace sim::crospay

namespace sim::crosemv {

// A BER-TLV element (tag in upper-case hex).
struct element {
    std::string tag;
    std::string value;
};
// The simulator's own reader of BER-TLV bytes (top level only); stops at
// the first element that does not parse.
std::vector<element> parse(const std::string &bytes);
std::string          find(const std::vector<element> &els, const std::string &tag);
bool                 has(const std::vector<element> &els, const std::string &tag);

struct aid_slot {
    std::vector<element> tags; // 9F06 among them
};
struct capk_slot {
    std::string rid, index, exponent, modulus, checksum; // bytes
};

// The reader's EMV configuration stores: terminal tags, AID slots
// (numbered from 0) and CA key slots, answered for "Host Request EMV
// Setting", "EMV Report List", "Set EMV Setting", "CAPK List", "CAPK
// Detail" and "Update CAPK". Every write is recorded.
class store {
public:
    std::mutex                          mu;
    std::vector<element>                terminal;
    std::vector<aid_slot>               aids;
    std::map<int, capk_slot>            capks;
    size_t                              capk_page = 4;
    // The n-th write (0-based, AID, terminal and key writes counted
    // together) fails with DE 01 and a status list; -1: none.
    int                                 fail_write = -1;
    int                                 writes     = 0;
    std::vector<std::pair<uint16_t, std::string>> written; // command, data

    void install(cros_reader &rd);
    std::string value(int slot, const std::string &tag); // AID slot tag
    std::string term(const std::string &tag);
};

} // namespace sim::crosemv

#endif
