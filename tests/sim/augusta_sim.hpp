// Simulated ID TECH Augusta readers (Augusta, Augusta S, MiniSmart II) on
// the NGA reader of nga_sim: a stateful profile answering the reader's
// commands as its message tables describe them.
//
//   identity      7831 firmware text, 784602 serial (NAK 6A01 while a
//                 transaction is open), 784620 model, 72460802 kernel text
//   stripe        7353.. settings, 7346500130 arm / ..32 disarm, 7346510130
//                 poll: NAK 904B until a swipe is queued, then the card record
//   LEDs          724620.. ICC LED off / on / blink, 785301110801../0001..
//   EMV store     72460404/03 CA keys, 72460202/03/01 terminal data (with
//                 9F4E), 72460104/03 AIDs, 7253012801 LOA; empty clears are
//                 NAKed F204 / F201 / F200
//   transactions  72460501 start, 72460502 continue, 72460503 complete in the
//                 Augusta form (ACK, then 49 72 01 display messages, then the
//                 final ACK with the two-byte result and TLVs), 724606 cancel,
//                 724624 card status
//   reboot        784649: ACK, drop, back on the next open
//   bootloader    78467A..: ACK, drop, back as the bootloader (784601 status
//                 with a scripted block size, "42" blocks, a footer NAK when
//                 scripted), then back with the new firmware text
//
// Anything can still be scripted per request on wire() (rules win over the
// profile). The reader never waits by itself.
#ifndef ZORVANE_TESTS_SIM_AUGUSTA_SIM_HPP
#define ZORVANE_TESTS_SIM_AUGUSTA_SIM_HPP

#include "sim/nga_sim.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct augusta_profile {
    std::string name;
    std::string fw_text;
    std::string serial;
    std::string model_number;
    std::string kernel_text;
    std::string new_fw_text; // firmware text after an update
};

// "Augusta", "Augusta S" or "MiniSmart II".
augusta_profile augusta_profile_of(const std::string &name);

namespace augusta {
std::string le16(size_t v);
// A 49 72 01 display message: mode (1 menu, 2 prompt, 3 message, 8
// language menu, 16 clear), keypad time-out field, lines.
std::string output_message(int mode, const std::vector<nga::lcd_line> &lines, const std::string &keypad = "\x00\x00");
// Chip data of a start answer (result 0010, mode byte 0, TLVs).
std::string chip_start_answer(const std::string &tlvs);
} // namespace augusta

class augusta_reader {
public:
    using action = nga::reader::action;

    // hid: the link carries 64-byte reports (else plain frames, as on a pty).
    augusta_reader(std::unique_ptr<peer_link> link, augusta_profile prof, bool hid = true);
    ~augusta_reader();
    augusta_reader(const augusta_reader &)            = delete;
    augusta_reader &operator=(const augusta_reader &) = delete;

    void start() { wire_.start(); }
    void stop() { wire_.stop(); }
    nga::reader &wire() { return wire_; }

    // Requests received, as hex.
    std::vector<std::string> requests_hex();
    size_t count(const std::string &prefix_hex);
    bool   wait_count(const std::string &prefix_hex, size_t n, int wait_ms = 5000);

    // ---- state ----
    void set_txn_open(bool on);
    bool txn_open();
    void set_card_seated(bool on);
    // The card is taken out after this many more card-status polls.
    void remove_card_after(int polls);
    bool card_seated();
    void queue_swipe(const std::string &format_and_record);
    bool armed();
    std::string icc_led(); // "off", "on", "blink"
    std::vector<std::string> led_log();
    void set_serial(const std::string &s);
    // A reader slower than the host's resend interval: the next request
    // that starts with prefix_hex gets no answer at once; the host's resend
    // of it gets the answers to the first copy and the answer to the second
    // (the first answer once more: the ACK of a transaction request, the
    // whole answer of any other), right behind that first answer, or with
    // until_hex just before the answers to the next request that starts
    // with it; with behind_first, just behind that request's first answer
    // (its ACK) instead.
    void answer_late(const std::string &prefix_hex, const std::string &until_hex = "", bool behind_first = false);
    // A reader that sends an answer twice: the next request that starts
    // with prefix_hex is answered as always, and its last answer (the
    // result of a transaction request, the only answer of others) goes out
    // once more: right behind it, or held until the next request that
    // starts with until_hex, in front of that request's answers, or with
    // behind_first just behind its first answer (its ACK).
    void answer_twice(const std::string &prefix_hex, const std::string &until_hex = "", bool behind_first = false);

    // EMV store: items as hex texts.
    struct store {
        std::vector<std::string> capks;  // record hex
        std::vector<nga::tlv_item> terminal;
        std::vector<std::string> aids;   // AID hex
        std::string loa;                 // LOA code hex ("31".."35")
    };
    store emv();
    void  set_emv(const store &s);
    std::string terminal_tag(const std::string &tag_hex); // value bytes, "" when absent

    // Transactions.
    struct script {
        std::vector<std::string> start_display;    // sent after the initial ACK
        std::string              start_final;      // after the final ACK byte
        // The start's answer after its ACK (0.. the display messages, then
        // the final answer) that comes with a wrong check byte; -1: none.
        int                      start_damaged = -1;
        std::vector<std::string> continue_display;
        uint16_t                 continue_code = 0x0004;
        std::string              continue_tlvs;
        std::vector<std::string> complete_display;
        uint16_t                 complete_code = 0x0000;
        std::string              complete_tlvs;
    };
    void set_script(const script &s);
    // Every transaction (each start) has its own application transaction
    // counter (9F36, counting up from 0x0031 in this reader) and
    // unpredictable number (9F37); its start, continue and complete
    // results carry both and the amount the start sent (9F02), in place of
    // any the script holds.
    uint16_t txn_counter();
    // A reader that still sends a result after its transaction was
    // cancelled: the next request that starts with prefix_hex (72460501,
    // 72460502 or 72460503) gets its ACK and display messages, and its
    // result is held back and sent just behind the ACK of the next request
    // that starts with until_hex (by default the same command again: the
    // next transaction's).
    // in_front: the held result goes out in front of until's answers
    // instead of behind its ACK.
    void hold_result(const std::string &prefix_hex, const std::string &until_hex = "", bool in_front = false);
    // A reader that honours the cancel: the next request that starts with
    // prefix_hex gets its ACK and display messages, and its result never
    // comes.
    void drop_result(const std::string &prefix_hex);
    // The ACK of the next request that starts with prefix_hex is lost on
    // the way (damaged: it goes out with a wrong check byte, and the host
    // drops it): the reader takes the request and sends the rest of its
    // answers (display messages, result) as always. Copies of that request
    // resent to the reader after its result went are refused as the reader
    // refuses a request of a transaction it no longer runs (NAK F20A).
    void lose_ack(const std::string &prefix_hex, bool damaged = false);
    // Results that carry nothing of their transaction (as readers whose
    // start and complete results carry only the card's tags): the start,
    // continue or complete results carry the scripted TLVs alone.
    void set_untied(bool start, bool cont, bool complete);

    // Bootloader.
    void set_block_size(uint16_t b);
    void set_status_len(size_t n);
    void set_footer_nak(uint16_t code);
    bool in_bootloader();
    std::vector<std::string> blocks_hex(); // "42" payloads received
    std::string fw_text();

private:
    bool handle(const std::string &payload, std::vector<action> *out);
    void answer(const std::string &payload, std::vector<action> *out); // with mu_ held

    struct late {
        std::string prefix, until;
        bool        behind = false;
        bool        twice  = false; // the last answer sent twice (else the answer to a resend, late)
        int         stage  = 0; // 0 nothing seen, 1 first copy unanswered, 2 done, 3 held for until
        action      held   = action{nga::reader::action_kind::ack, ""};
    };
    std::vector<late> lates_;
    // The transaction's own data in a result's TLVs.
    std::string own_tlvs(const std::string &tlvs) const;
    struct held_result {
        std::string prefix, until;
        bool        holding = false; // the result is held, waiting for until
        bool        never   = false; // the result is never sent
        bool        in_front = false; // sent in front of until's answers
        action      result  = action{nga::reader::action_kind::ack, ""};
    };
    std::vector<held_result> holds_;
    struct lost_ack {
        std::string prefix, request;
        bool        damaged = false;
        int         stage   = 0; // 0 armed, 1 its ACK lost (its resends refused), 2 done
    };
    std::vector<lost_ack>    lost_acks_;
    bool                     untied_[3] = {false, false, false};
    uint16_t                 atc_ = 0x0030;
    uint32_t                 un_  = 0;
    std::string              amount_; // 9F02 of the start, bytes

    nga::reader              wire_;
    std::mutex               mu_;
    augusta_profile          prof_;
    bool                     txn_open_  = false;
    bool                     seated_    = false;
    int                      remove_after_ = -1;
    bool                     armed_     = false;
    std::vector<std::string> swipes_;
    std::string              led_       = "off";
    std::vector<std::string> led_log_;
    store                    store_;
    script                   script_;
    bool                     boot_      = false;
    uint16_t                 block_     = 1024;
    size_t                   status_len_ = 28;
    uint16_t                 footer_nak_ = 0;
    std::vector<std::string> blocks_;
};

} // namespace sim

#endif
