// Simulated BBPOS CrOS reader (Chipper 2X BT, WisePad 2, WisePad 3S) for
// tests and by hand (tests/tools/cros_sim_cli.cpp), written from the
// reader's message and channel tables with its own checksum and packet code.
//
// It runs on a peer_link of the device-peer engine (a socketpair for the
// Bluetooth and accessory streams, a pty for serial, the HID and BLE
// simulators), answers the transport handshake of its transport, cuts its
// messages into channel packets, ACKs the host's blocks of multi-block
// messages, waits for the host's ACKs of its own, and answers the host's
// requests from a profile. Faults are scriptable. Everything is recorded.
#ifndef ZORVANE_TESTS_SIM_CROS_SIM_HPP
#define ZORVANE_TESTS_SIM_CROS_SIM_HPP

#include "sim/dev_peer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

namespace crosw {
unsigned char crc8(const std::string &bytes);
std::string   unhex(const std::string &hex);
std::string   hex(const std::string &bytes); // upper case, no spaces
std::string   tlv(const std::string &tag_hex, const std::string &value);
// cmd status len data crc
std::string message(uint16_t cmd, uint8_t status, const std::string &data);
// flags blockinfo len payload crc
std::string packet(uint8_t flags, uint8_t count, uint8_t index, const std::string &payload);
} // namespace crosw

enum class cros_transport { hid, serial, stream, ble };

// When a stray NAK follows a host message the reader took (see
// cros_reader::stray_nak).
enum class stray_when {
    after_ack,           // the reader ACKs the single block, then NAKs
    after_answer_begins, // its answer goes in two blocks, the NAK right after the first
    after_answer,        // right after its whole (single-block) answer
    // No ACK (the reader does not ACK a single block), the NAK before its
    // answer:
    before_answer,       // the NAK at once, in a write of its own; the answer follows
    with_answer,         // the NAK in the same write as the answer, in front of it
    ahead_of_answer,     // the NAK at once; the answer 20 ms later on the reader's clock
};

struct cros_profile {
    std::string model    = "CHB2-SIM";
    std::string fwver    = "1.00.02.30";
    std::string kernel   = "L2 Kernel Version 1.1";
    std::string serial   = "CHB20000001";
    std::string hwver    = "HW1";
    std::string fwconf   = "CONF1";
    std::string battery  = "100";
    bool        charging = false;
    std::string ksn_pin  = std::string("\xFF\xFF\x98\x76\x54\x32\x10\xE0\x00\x01", 10);
    std::string ksn_emv  = std::string("\xFF\xFF\x98\x76\x54\x32\x10\xE0\x00\x02", 10);
    std::string ksn_msr  = std::string("\xFF\xFF\x98\x76\x54\x32\x10\xE0\x00\x03", 10);
    bool        has_loadid = true;
    std::string loadid     = "LOAD-1";
    std::string caps_9f33  = "\x60\x08\xC8";
    std::string type_9f35  = "\x22";
    std::string addl_9f40  = std::string("\x60\x00\xF0\x50\x01", 5);
    // Two BCD bytes of the largest block the reader takes.
    std::string block_field = std::string("\x01\x28", 2);
    // Payload of the final handshake packet; empty: 50 01 DF 3A 02 block.
    std::string final_payload;
    // Largest payload per packet the reader sends.
    size_t      send_block = 1024;
    uint8_t     cancel_status = 0; // status of the 0x0011 answer

    static cros_profile chb2();
    static cros_profile wpc2();
    static cros_profile wps3();
};

class cros_reader {
public:
    struct msg {
        uint16_t    cmd;
        uint8_t     status;
        std::string data;
    };
    // A host message the script answers itself: true when handled.
    using handler = std::function<bool(cros_reader &, const msg &)>;

    cros_reader(std::unique_ptr<peer_link> link, cros_transport t, cros_profile p = {}, size_t hid_report = 64);
    ~cros_reader();
    cros_reader(const cros_reader &)            = delete;
    cros_reader &operator=(const cros_reader &) = delete;

    void start();
    void stop();

    // ---- script ----
    void on_message(handler h);
    // The reader sends a message (cut into blocks; each block after the
    // first waits for the host's ACK).
    void send_message(uint16_t cmd, uint8_t status, const std::string &data);
    // Sent once the host's first message after the handshake is in (what
    // an earlier connection left pending).
    void leftover(uint16_t cmd, uint8_t status, const std::string &data);
    void send_packet_raw(const std::string &packet); // one packet as it stands (HID: report id and fill added)
    void send_raw(const std::string &bytes);         // bytes as they stand
    void withhold_acks(int blocks);                  // the next host blocks get no ACK
    void nak_next(int blocks, uint8_t code);         // the next host blocks get a NAK
    // The host's next single-block message of this command reaches the
    // reader damaged: it gets a NAK with this code, and the reader then
    // takes no other host message until that one comes again. A resent
    // copy (resend flag) of the message it took last is dropped as one it
    // has (noted in dropped()); each other one is dropped and noted in
    // complaints() as "unexpected host message 0x%04X while waiting for
    // 0x%04X".
    void nak_command(uint16_t cmd, uint8_t code = 1);
    // A reader slow to say that the host's next single-block message of
    // this command reached it damaged: its NAK leaves late_ms after the
    // message came, on the event loops' clock (the test clock while it is
    // on), or with on_next once the host's next message has come too. Until
    // the damaged message comes again (resend flag) the reader takes nothing
    // else: a host message without the resend flag is dropped (the host,
    // having heard of no fault, went on), and so is a resent copy of the
    // message it took last (one it already has) and the first block of a
    // longer message (no ACK); all are noted in dropped(). A resent message
    // other than the damaged one is dropped and a complaint: "resent host
    // message 0x%04X while waiting for 0x%04X".
    void nak_command_late(uint16_t cmd, uint64_t late_ms, uint8_t code = 1);
    void nak_command_on_next(uint16_t cmd, uint8_t code = 1);
    // The reader takes the host's next single-block message of this command
    // whole and then sends a NAK all the same (a stray: nothing was
    // damaged), at the moment given. A copy of that message the host then
    // sends (resend flag) is taken as one more message, as a reader acting
    // on every message it takes would, and noted in complaints() as "host
    // message 0x%04X taken again". The clock of ahead_of_answer is the
    // event loops' (the test clock while it is on).
    void stray_nak(uint16_t cmd, stray_when when, uint8_t code = 1);
    // The reader's next single-block message of this command goes out twice,
    // the second copy with the resend flag (a reader that sends a block
    // again although the host took it).
    void repeat_next(uint16_t cmd);
    void silence(bool on);                           // answer nothing at all
    void handshake_noise(const std::string &bytes);  // sent before the first Bluetooth reply
    void split_writes(size_t piece);                 // every write goes out in pieces (0: whole)
    void profile_set(const cros_profile &p);
    void disconnect();

    // ---- records ----
    std::vector<msg>         messages();   // whole host messages
    std::vector<std::string> packets();    // host packets (HID: without report id and fill)
    std::vector<std::string> reports();    // HID: whole reports as written
    std::string              raw();        // every byte received
    bool                     handshake_done();
    std::vector<std::string> complaints();
    std::vector<msg>         dropped(); // host messages a late NAK made the reader drop
    bool wait_messages(size_t n, int wait_ms = 10000);
    bool wait_packets(size_t n, int wait_ms = 10000);
    bool wait_handshake(int wait_ms = 10000);
    // True when everything received was handled and nothing waits to go out.
    bool idle();

private:
    void run();
    void on_bytes(const std::string &b);
    void handshake(const std::string &b);
    void on_packet(const std::string &pkt);
    void on_message_in(const msg &m);
    void answer(const msg &m);
    void out_packet(const std::string &pkt);
    void write(const std::string &bytes);
    void pump_send();
    void script_late_nak(uint16_t cmd, uint8_t code, uint64_t late_ms, bool on_next);
    bool late_nak_due();
    bool answer_held();
    void late_nak_send();
    bool late_gate(const std::string &pkt, const std::string &payload);
    std::string final_packet();

    std::unique_ptr<peer_link> link_;
    cros_transport             t_;
    cros_profile               p_;
    size_t                     hid_report_;
    std::recursive_mutex       mu_;
    std::condition_variable_any cv_;
    std::thread                thr_;
    std::atomic<bool>          stop_{false};
    bool                       started_ = false;
    int                        repeat_cmd_ = -1;
    int                        hs_      = 0; // 0 waiting, 1 first reply sent (stream/ble), 2 done
    std::string                inbuf_;
    std::string                raw_;
    std::vector<msg>           msgs_;
    std::vector<std::string>   pkts_;
    std::vector<std::string>   reports_;
    std::string                collect_;
    unsigned                   expect_idx_ = 0;
    std::deque<std::string>    out_blocks_; // packets of the message being sent
    bool                       wait_ack_ = false;
    std::deque<msg>            send_q_;
    std::vector<msg>           leftovers_;
    std::vector<handler>       handlers_;
    int                        withhold_ = 0;
    int                        nak_n_    = 0;
    int                        nak_cmd_  = -1;  // damaged on its next arrival
    uint8_t                    nak_cmd_code_ = 1;
    int                        awaiting_ = -1;  // NAKed: nothing else until it comes again
    int                        late_cmd_ = -1;  // damaged on its next arrival, NAKed late
    uint8_t                    late_code_ = 1;
    uint64_t                   late_ms_  = 0;
    bool                       late_on_next_ = false;
    int                        late_awaiting_ = -1; // damaged, NAKed late: nothing else until it comes again
    bool                       late_nak_sent_ = false;
    int                        stray_cmd_     = -1; // taken next, then a stray NAK
    stray_when                 stray_when_    = stray_when::after_ack;
    uint8_t                    stray_code_    = 1;
    bool                       stray_armed_   = false; // taken: the NAK goes with the next message out
    int                        stray_at_      = -1;    // index of the block of the message going out the NAK follows
    bool                       stray_lead_    = false; // the NAK goes in front of the next message out, in its write
    uint64_t                   stray_hold_until_ = 0;  // nothing goes out before then (the reader's clock)
    std::string                stray_taken_;           // the message taken before the stray NAK
    uint64_t                   late_due_ = 0;
    std::string                last_taken_;     // payload of the host's last single-block message taken
    std::vector<msg>           dropped_;
    std::vector<std::string>   complaints_;
    uint8_t                    nak_code_ = 0;
    bool                       silent_   = false;
    std::string                noise_;
    size_t                     split_    = 0;
    std::string                pending_raw_;
};

} // namespace sim

#endif
