// Simulated ID TECH Spectrum Pro reader on the NGA simulator (pty at
// 115200 8N1, or HID reports), written from the reader's command tables:
//
//   request:  command bytes (cmd, 0x46, sub-command), body length (16 bits
//             little endian), body
//   reply:    06, reply header (cmd with its hex digits exchanged, 0x46,
//             sub-command), reply data; or 15 and a 16-bit big-endian code
//
// It keeps the session identity, reader status (card seated/inserted, PIN
// pad bits), the EMV configuration records as loaded (the terminal record's
// 9F4E is what the load-identifier request reads back), an EMV transaction
// with scripted results (DFEE25 result codes), display output messages
// (27 46 B0) sent before a result, card data (NAK 904B until the card is
// pulled) and warm reset. Cards are inserted, held and pulled by script.
// With a PIN pad attached, command passthrough (72 46 20) hands every other
// request to the simulated SmartPIN L100 (sim/l100_sim.hpp) until it is
// switched off; outside passthrough the PIN pad's commands (the listen
// command 75 46 0B among them) are refused with NAK 6000. Firmware
// start, block and finish (72/76 46 80, 81, 82) are recorded.
// Rules of the underlying reader (reader().on(...)) take precedence, so a
// test can still make any single answer a NAK, silence or a disconnect.
#ifndef ZORVANE_TESTS_SIM_SPECTRUM_SIM_HPP
#define ZORVANE_TESTS_SIM_SPECTRUM_SIM_HPP

#include "sim/l100_sim.hpp"
#include "sim/nga_sim.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {
namespace spectrum {

// Reply data of one transaction exchange: the two 16-bit values the reader
// puts after the header, then the result items.
std::string txn_result(uint16_t code, const std::string &items = "");
// A display output message (27 46 B0 ...) of the given mode and lines.
std::string output_message(int mode, const std::vector<nga::lcd_line> &lines);
// An encrypted track 2 swipe (Lumifrayte/DUKPT) with the reader's serial;
// transarmor: the TransArmor form.
nga::card_record swipe_record(const std::string &serial, bool transarmor = false);

struct identity {
    std::string serial   = "SN00000001";
    std::string firmware = "ID TECH Spectrum Pro Firmware V1.00.050";
    std::string app      = "ID TECH NGA Application V2.01.004";
    std::string model    = "ID TECH Spectrum Pro";
    std::string kernel   = "ID TECH EMV Common L2 V1.10.037";
};

class reader {
public:
    reader(std::unique_ptr<peer_link> link, bool hid);
    ~reader();
    reader(const reader &)            = delete;
    reader &operator=(const reader &) = delete;

    void start() { r_.start(); }
    void stop() { r_.stop(); }
    nga::reader &raw() { return r_; }

    // ---- script ----
    void set_identity(const identity &id);
    void set_pinpad(bool connected, bool paired);
    void insert();             // card seated and inserted
    void pull();               // card out; its stripe was read on the way
    bool card_in();
    // Card data handed over once the card is pulled (after the format
    // byte 0x80); empty: none.
    void set_card_data(const std::string &record, unsigned char format = 0x80);
    // Results of the next exchanges (data after the header).
    void set_start_result(const std::string &data);
    void set_continue_result(const std::string &data);
    void set_complete_result(const std::string &data);
    // Every transaction (each start) has its own application transaction
    // counter (9F36, counting up from 0x0031 in this reader) and
    // unpredictable number (9F37); its start, continue and complete results
    // carry both and the amount the start sent (9F02), in place of any the
    // scripted result holds.
    uint16_t txn_counter();
    // A reader that still sends a result after its transaction was
    // cancelled: the next request of cmd_hex (72460501, 72460502 or
    // 72460503) gets its output messages but its result is held back and
    // sent when the next request of until_hex (by default the same command:
    // the next transaction's) is in, before that request's own answers.
    // until_hex may name any command: the held result then comes just
    // behind that request's first answer.
    void hold_result(const std::string &cmd_hex, const std::string &until_hex = "");
    // A reader that honours the cancel: the next request of cmd_hex gets
    // its output messages, and its result never comes.
    void drop_result(const std::string &cmd_hex);
    // Results that carry nothing of their transaction: the start, continue
    // or complete results carry the scripted items alone.
    void set_untied(bool start, bool cont, bool complete);
    // Output messages sent before the next start, continue or complete
    // result (each a whole payload).
    void set_outputs(const std::vector<std::string> &payloads);
    // Start, continue or complete get no result (only outputs).
    void set_txn_silent(bool on);
    // A start with no card in the slot: the reader prompts (its outputs)
    // and waits for the card, answering nothing until it is cancelled
    // (else the start is NAKed 9032 at once).
    void set_waits_for_card(bool on);
    // The cancel NAK (nothing open) comes with the reply header after it.
    void set_nak_with_header(bool on);
    // From the nth request (1-based, counted from now) of a command on,
    // `times` requests get this answer instead of their own.
    void fail_at(const std::string &cmd_hex, size_t nth, const nga::reader::action &answer, size_t times = 1);
    // Warm reset drops the link after its ACK.
    void set_reset_drops(bool on);
    // A reader slower than the host's resend interval: the next request of
    // this command (hex prefix of the payload) gets no answer at once; the
    // one after it (the host's resend, or its next poll) is answered at once
    // (the first copy's answer, late) and once more just before the answer
    // to whatever request comes next (the second copy's answer), or, with
    // until_hex, to the next request that starts with it.
    // form: how the second copy's answer comes: whole, with a wrong LRC, or
    // cut in half (the line lost its end).
    enum class late_form { whole, bad_check, cut };
    void answer_late(const std::string &cmd_hex, const std::string &until_hex = "", late_form form = late_form::whole);

    // The PIN pad behind the reader (answers only when attached).
    l100::pinpad &pinpad() { return pp_; }
    // The cardholder presses a key now (sent at once while the driver
    // listens, else kept for the next listen).
    void press(const std::string &key);
    // The cardholder presses a key while the reader works on the next
    // request of this command (hex prefix of the payload): the PIN pad's
    // button press header and the key's message (sim::l100::key_message)
    // go out in front of the request's own answers.
    void press_during(const std::string &cmd_hex, const std::string &key);

    // ---- what happened ----
    bool passthrough();
    // Firmware commands: "start <stem> <size>", "block <n> <len>", "finish",
    // with the target prefix in front ("72 " or "76 ").
    std::vector<std::string> fw_log();
    std::vector<std::string> requests(); // request payloads, hex
    // Command prefixes (hex, up to the sub-command) of the requests.
    std::vector<std::string> commands();
    size_t count(const std::string &cmd_hex);
    bool wait_requests(size_t n, int wait_ms) { return r_.wait_requests(n, wait_ms); }
    bool wait_command(const std::string &cmd_hex, size_t n, int wait_ms);
    std::string terminal_record();  // last terminal record loaded (bytes)
    size_t aids_loaded();
    size_t capks_loaded();
    bool txn_open();

private:
    bool handle(const std::string &payload, std::vector<nga::reader::action> *out);
    bool answer_cmd(const std::string &payload, std::vector<nga::reader::action> *out);
    bool handle_late(const std::string &payload, std::vector<nga::reader::action> *out);
    bool handle_pressed(const std::string &payload, std::vector<nga::reader::action> *out);

    nga::reader       r_;
    std::mutex        mu_;
    identity          id_;
    bool              pp_connected_ = false;
    bool              pp_paired_    = false;
    bool              seated_       = false;
    bool              inserted_     = false;
    bool              pulled_       = false;
    std::string       card_;
    std::string       start_, continue_, complete_;
    std::vector<std::string> outputs_;
    bool              silent_       = false;
    bool              waits_card_   = false;
    bool              nak_header_   = false;
    bool              reset_drops_  = false;
    bool              txn_          = false;
    bool              term_loaded_  = false;
    std::string       terminal_;
    size_t            aids_  = 0;
    struct fault {
        std::string         cmd;
        size_t              nth;
        size_t              seen;
        nga::reader::action answer;
        size_t              times;
    };
    std::vector<fault> faults_;
    struct late {
        std::string cmd;
        std::string until;
        int         stage; // 0 nothing seen, 1 first copy unanswered, 2 done
        late_form   form;
    };
    std::vector<late> lates_;
    std::vector<std::pair<std::string, std::string>> presses_; // command, key
    // The transaction's own data in a result (after its two 16-bit values).
    std::string own_result(const std::string &data) const;
    struct held_result {
        std::string         cmd, until;
        bool                holding = false;
        bool                never   = false;
        nga::reader::action result  = nga::reader::action{nga::reader::action_kind::ack, ""};
    };
    std::vector<held_result> holds_;
    bool                     untied_[3] = {false, false, false};
    uint16_t                 atc_ = 0x0030;
    uint32_t                 un_  = 0;
    std::string              amount_; // 9F02 of the start, bytes
    size_t            capks_ = 0;
    l100::pinpad      pp_;
    bool              passthrough_ = false;
    std::vector<std::string> fw_;
};

} // namespace spectrum
} // namespace sim

#endif
