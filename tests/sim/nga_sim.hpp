// Simulated ID TECH reader speaking the NGA protocol, on a raw link of the
// device peer (socketpair, pty, or the HID simulator), with its own framer:
//
//   frame:  02 LL LL payload LRC SUM 03   (L little endian, LRC = XOR and
//           SUM = 8-bit sum of the payload)
//   HID:    64-byte reports on the wire (the host adds the report number):
//           byte 0 = count of payload bytes (bit 7: more reports follow),
//           then up to 63 bytes of the frame, zero padding.
//
// Requests are answered by rules matched on a payload prefix (hex); a rule
// answers once or always with a list of actions: ACK with data, NAK with a
// code, a notification, junk, a frame with a bad checksum, a frame written
// in pieces, two answers coalesced into one write, silence, a disconnect,
// answers kept back until the next request (or a given one) is in (a late
// answer).
// Requests no rule matches get a plain ACK (or nothing, see set_default).
// Every request frame received and every answer written is recorded.
//
// The reader never waits by itself: whatever time must pass between
// requests and answers passes on the host (the shared test clock drives the
// host's timers).
//
// The encoders and decoders below are written from the message tables of
// the reader, not from the host's code.
#ifndef ZORVANE_TESTS_SIM_NGA_SIM_HPP
#define ZORVANE_TESTS_SIM_NGA_SIM_HPP

#include "sim/dev_peer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {
namespace nga {

std::string unhex(const std::string &hex);                // "0A0B" -> bytes
std::string tohex(const std::string &bytes);              // bytes -> "0A0B"
std::string frame(const std::string &payload);            // one NGA frame
std::string frame_bad_sum(const std::string &payload);    // checksum off by one
// Frame bytes cut into 64-byte HID reports (as they travel on the wire).
std::vector<std::string> hid_reports(const std::string &frame_bytes);

// Frames out of a byte stream: takes whole frames off the front of *buf;
// a byte that cannot start a frame is dropped with everything before the
// next STX. Returns the payloads of good frames, counts bad ones.
std::vector<std::string> deframe(std::string *buf, size_t *bad = nullptr);

// ---- encoders ----
// A TLV item of the reader's answers: BER tag, length (short form, or 0x81
// / 0x82 with bits 6 (encrypted) and 5 (masked) set on the first length
// byte when flagged), value.
std::string tlv(const std::string &tag_hex, const std::string &value, bool masked = false, bool encrypted = false);
// EMV result code as the Augusta returns it (two bytes) and as the Spectrum
// Pro does (item DF EE 25 02 with the two bytes).
std::string result_aug(uint16_t code, bool flag0 = false, bool flag1 = false);
std::string result_sp(uint16_t code);
// Display message body: language field, display length, lines; a line is
// either {line, code} (coded) or {line, text}.
struct lcd_line {
    int         line;
    int         code; // -1: text line
    std::string text;
};
std::string display_message(const std::vector<lcd_line> &lines, const std::string &lang = "");

// Magnetic-stripe card record after the format byte.
struct card_record {
    std::string tracks[3];           // masked (encrypted swipes) or clear text
    bool        masked[3]    = {false, false, false};
    bool        encrypted[3] = {false, false, false};
    bool        hashed[3]    = {false, false, false};
    std::string enc[3];              // encrypted bytes (length as the type says)
    int         e2e_bits     = 0;    // clear/masked bit 4: AES
    bool        fallback     = false;
    std::string serial;              // 10 bytes when set
    std::string ksn;                 // KSN or key id when set
    bool        additional   = false;
    unsigned    add1 = 0, add2 = 0;  // additional status bytes
    std::string mac;                 // MAC bytes when add2 bit 5
    std::string plain;               // clear-swipe body: the track text
    std::string trailing;            // bytes after the record
};
std::string card_data(const card_record &r);

// ---- decoders ----
struct tlv_item {
    std::string tag;   // hex
    std::string value; // bytes
};
// BER items (standard lengths); false on bad data.
bool parse_tlvs(const std::string &bytes, std::vector<tlv_item> *out);
// A result's TLVs with the transaction's own amount (9F02, bytes; none when
// empty), counter (9F36) and unpredictable number (9F37) in place of the
// scripted ones, those it lacks added at the end; the TLVs as given when
// they cannot be read.
std::string with_txn_tags(const std::string &tlvs, const std::string &amount, uint16_t atc, uint32_t un);
struct terminal_record {
    size_t                count = 0;
    std::vector<tlv_item> tags;
};
bool parse_terminal(const std::string &bytes, terminal_record *out);
struct aid_record {
    std::string           aid; // hex
    size_t                count = 0;
    std::vector<tlv_item> tags;
};
bool parse_aid(const std::string &bytes, aid_record *out);
struct capk_record {
    std::string rid, index, hash, exponent, modulus; // hex
    int         hash_alg = 0, key_alg = 0;
};
bool parse_capk(const std::string &bytes, capk_record *out);
// Start (and continue) request data after the command bytes; with_len for
// the Spectrum Pro form (TLV block length in front).
struct txn_request {
    int                   flag = 0;
    std::string           ffs; // the FF bytes
    std::vector<tlv_item> tags;
};
bool parse_txn_request(const std::string &bytes, bool start, bool with_len, txn_request *out);

// ---- the reader ----
class reader {
public:
    enum class action_kind {
        ack, nak, raw_payload, junk, bad_sum, split, coalesce, silence, disconnect, late, late_until
    };
    struct action {
        action_kind         kind;
        std::string         data;       // ACK data, payload, junk bytes
        uint16_t            code = 0;   // NAK code
        std::vector<size_t> sizes = {}; // split pieces
    };
    static action ack(const std::string &data = "") { return {action_kind::ack, data}; }
    static action nak(uint16_t code) { return {action_kind::nak, "", code}; }
    static action payload(const std::string &p) { return {action_kind::raw_payload, p}; }
    static action junk(const std::string &bytes) { return {action_kind::junk, bytes}; }
    static action bad_sum(const std::string &p) { return {action_kind::bad_sum, p}; }
    // The next answer of this list goes out in pieces of these sizes.
    static action split(std::vector<size_t> sizes) { return {action_kind::split, "", 0, std::move(sizes)}; }
    // The next n answers of this list go out as one write.
    static action coalesce(size_t n) { return {action_kind::coalesce, "", 0, {n}}; }
    static action silence() { return {action_kind::silence, ""}; }
    static action disconnect() { return {action_kind::disconnect, ""}; }
    // The actions after this one are kept back and performed when the next
    // request is in, before its own answer: an answer that comes after the
    // host has moved on to its next request.
    static action late() { return {action_kind::late, ""}; }
    // The same, held until a request whose payload starts with prefix_hex
    // is in: an answer that comes later still, in the middle of another
    // exchange.
    static action late_until(const std::string &prefix_hex) { return {action_kind::late_until, unhex(prefix_hex)}; }

    // hid: the link carries 64-byte reports.
    reader(std::unique_ptr<peer_link> link, bool hid);
    ~reader();
    reader(const reader &)            = delete;
    reader &operator=(const reader &) = delete;

    // Answers to requests whose payload starts with prefix_hex; once: the
    // rule is used up by one request (rules are tried newest first).
    void on(const std::string &prefix_hex, std::vector<action> actions, bool once = false);
    // Unmatched requests: ACK (default) or silence.
    void set_default_ack(bool on);
    // A stateful profile: asked for every request no rule matches (before
    // the default answer); true when it filled the answer. Runs on the
    // reader's thread with the reader's lock held.
    using handler_fn = std::function<bool(const std::string &payload, std::vector<action> *out)>;
    void set_handler(handler_fn fn);
    // Writes now (unsolicited messages).
    void send(const std::vector<action> &actions);

    void start();
    void stop();

    std::vector<std::string> requests();   // payloads received, in order
    size_t                   bad_frames(); // frames received with a bad LRC/SUM
    std::string              raw_in();     // bytes received (HID: report payloads)
    std::vector<std::string> raw_reports(); // HID reports received, as read
    bool wait_requests(size_t n, int wait_ms);
    // True when every byte the device side sent has been read and answered,
    // and the device side has taken in the answers (nothing waits on the
    // link).
    bool idle();
    // Bytes written to the host so far (HID: the message bytes, not the
    // reports).
    size_t written();
    peer_link &link() { return *link_; }

private:
    struct rule {
        std::string         prefix;
        std::vector<action> actions;
        bool                once;
        bool                used = false;
    };
    void run();
    void take(const std::string &bytes);
    void answer(const std::string &payload);
    void perform(const std::vector<action> &actions);
    void write_bytes(const std::string &bytes);

    std::unique_ptr<peer_link> link_;
    bool                       hid_;
    std::mutex                 mu_;
    std::condition_variable    cv_;
    std::vector<rule>          rules_;
    bool                       default_ack_ = true;
    handler_fn                 handler_;
    std::vector<action>        late_;
    std::string                late_prefix_; // held answers wait for this request ("" for any)
    std::vector<std::string>   requests_;
    std::vector<std::string>   reports_;
    size_t                     bad_ = 0;
    std::string                inbuf_;
    std::string                hid_msg_;
    std::string                raw_;
    std::atomic<size_t>        written_{0};
    std::thread                thr_;
    bool                       stop_    = false;
    bool                       running_ = false;
    int                        wake_[2] = {-1, -1};
};

} // namespace nga
} // namespace sim

#endif
