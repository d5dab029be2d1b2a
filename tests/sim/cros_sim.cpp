// Simulated CrOS reader: see cros_sim.hpp.
#include "sim/cros_sim.hpp"

#include <quarnix/io/m_event.h>

#include <poll.h>

#include <chrono>
#include <cstdio>

namespace sim {

namespace crosw {

// The checksum of both the messages and the packets. The single byte 01 shifts up to 80 in seven
// steps, and the eighth folds in the polynomial and gives 07; an empty string gives 0.
unsigned char crc8(const std::string &bytes)
{
    // Bit by bit: x^8 + x^2 + x + 1, initial 0, MSB first.
    unsigned crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
    }
    return static_cast<unsigned char>(crc);
}

// Characters that are not hex digits are skipped, so spaces are allowed, and a last digit without
// a partner is dropped: "12 3" gives the single byte 12.
std::string unhex(const std::string &hex)
{
    std::string out;
    auto        nib = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int hi = -1;
    for (char c : hex) {
        int v = nib(c);
        if (v < 0)
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>((hi << 4) | v));
            hi = -1;
        }
    }
    return out;
}

std::string hex(const std::string &bytes)
{
    static const char *d = "0123456789ABCDEF";
    std::string        out;
    // The unsigned loop variable keeps both table indexes within 0 to 15 for bytes from 80 up.
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 0xF]);
    }
    return out;
}

std::string tlv(const std::string &tag_hex, const std::string &value)
{
    std::string out = unhex(tag_hex);
    size_t      n   = value.size();
    // The length takes one byte below 128 and otherwise a prefix that tells how many bytes follow:
    // 200 becomes 81 C8 and 300 becomes 82 01 2C. The value must not exceed 65535 bytes.
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else if (n < 0x100) {
        out.push_back(static_cast<char>(0x81));
        out.push_back(static_cast<char>(n));
    } else {
        out.push_back(static_cast<char>(0x82));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    }
    return out + value;
}

// Command, status and length take five bytes and the checksum over everything before it one more,
// so a message is its data plus six bytes. on_packet() relies on that sum.
std::string message(uint16_t cmd, uint8_t status, const std::string &data)
{
    std::string m;
    m.push_back(static_cast<char>(cmd >> 8));
    m.push_back(static_cast<char>(cmd & 0xFF));
    m.push_back(static_cast<char>(status));
    m.push_back(static_cast<char>(data.size() >> 8));
    m.push_back(static_cast<char>(data.size() & 0xFF));
    m += data;
    m.push_back(static_cast<char>(crc8(m)));
    return m;
}

// A packet is its payload plus five bytes. An empty payload makes it an ACK or a NAK, depending on
// the flags.
std::string packet(uint8_t flags, uint8_t count, uint8_t index, const std::string &payload)
{
    std::string p;
    p.push_back(static_cast<char>(flags));
    // The high half holds the count less one and the low half the index, so block 1 of 3 gives 21.
    // The count must lie between 1 and 16.
    p.push_back(static_cast<char>(((count - 1) << 4) | (index & 0x0F)));
    p.push_back(static_cast<char>(payload.size() >> 8));
    p.push_back(static_cast<char>(payload.size() & 0xFF));
    p += payload;
    p.push_back(static_cast<char>(crc8(p)));
    return p;
}

} // namespace crosw

cros_profile cros_profile::chb2() { return cros_profile{}; }

cros_profile cros_profile::wpc2()
{
    cros_profile p;
    p.model  = "WPC2-SIM";
    p.fwver  = "0.04.11.93";
    p.serial = "WPC20000001";
    return p;
}

cros_profile cros_profile::wps3()
{
    cros_profile p;
    p.model  = "WPS3-SIM";
    p.fwver  = "4.01.00.08";
    p.kernel = "L2 Kernel Version 1.2";
    p.serial = "WPS30000001";
    return p;
}

namespace {

const std::string k_hid_init    = crosw::unhex("00000006D0000000006DCC");
const std::string k_serial_init = crosw::unhex("00000008D0000000020100DFC1");
const std::string k_bt_first    = crosw::unhex("5507003F000003E801CE");
const std::string k_bt_second   = crosw::unhex("AA508000031003E84BBB");
const std::string k_bt_reply    = crosw::unhex("6607003F000003E801BD");

// The host message a single block carries (command, status, data).
cros_reader::msg carried(const std::string &payload)
{
    // The caller must have checked that the payload has at least two bytes.
    auto cmd = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                     static_cast<unsigned char>(payload[1]));
    if (payload.size() < 6)
        return cros_reader::msg{cmd, 0, ""};
    // Skips the five header bytes and leaves out the checksum: a payload of 8 bytes carries 2
    // bytes of data. This holds for a whole message only; for the first block of a longer one just
    // the command is usable.
    return cros_reader::msg{cmd, static_cast<uint8_t>(payload[2]), payload.substr(5, payload.size() - 6)};
}

// The block came again: the resend flag of its first byte.
bool resend_flag(const std::string &pkt) { return (static_cast<unsigned char>(pkt[0]) & 0x40) != 0; }

// A complaint of a host message the reader does not take while it waits for
// the one it NAKed: "<what> host message 0x.... while waiting for 0x....".
std::string waiting_complaint(const char *what, unsigned cmd, unsigned waiting)
{
    char t[96];
    snprintf(t, sizeof(t), "%s host message 0x%04X while waiting for 0x%04X", what, cmd, waiting);
    return t;
}

// The clock a late NAK is timed on: the event loops' test clock while it
// is on, so that a test moves the reader's time with the host's.
uint64_t clock_ms()
{
    if (M_event_testclock_active())
        return M_event_testclock_now_ms();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

cros_reader::cros_reader(std::unique_ptr<peer_link> link, cros_transport t, cros_profile p, size_t hid_report)
    : link_(std::move(link)), t_(t), p_(std::move(p)), hid_report_(hid_report)
{
}

// The thread uses the members, so it has to be joined before they are destroyed.
cros_reader::~cros_reader() { stop(); }

void cros_reader::start()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (started_)
        return;
    started_ = true;
    stop_    = false;
    thr_     = std::thread([this] { run(); });
}

void cros_reader::stop()
{
    // Done without mu_: the reader thread takes that lock on each pass, and joining it while
    // holding the lock would hang.
    stop_ = true;
    if (thr_.joinable())
        thr_.join();
    started_ = false;
}

void cros_reader::on_message(handler h)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    handlers_.push_back(std::move(h));
}

void cros_reader::send_message(uint16_t cmd, uint8_t status, const std::string &data)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Only queued; pump_send() frames it on the reader thread once the handshake is done and no
    // earlier block waits for its ACK.
    send_q_.push_back(msg{cmd, status, data});
}

void cros_reader::leftover(uint16_t cmd, uint8_t status, const std::string &data)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    leftovers_.push_back(msg{cmd, status, data});
}

void cros_reader::send_packet_raw(const std::string &pkt)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Goes past the send queue and the wait for an ACK, so a test can place a packet at any point
    // of an exchange.
    out_packet(pkt);
}

void cros_reader::send_raw(const std::string &bytes)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Sent as it stands, without framing and, on HID, without report number or padding.
    pending_raw_ += bytes;
}

void cros_reader::withhold_acks(int blocks)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Counts only blocks that would have been acknowledged, that is, blocks of messages of two or
    // more.
    withhold_ = blocks;
}

void cros_reader::nak_next(int blocks, uint8_t code)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    nak_n_    = blocks;
    nak_code_ = code;
}

void cros_reader::nak_command(uint16_t cmd, uint8_t code)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Works once, and only on a message that fits in a single block. After the NAK the reader
    // holds out for this same command.
    nak_cmd_      = cmd;
    nak_cmd_code_ = code;
}

void cros_reader::nak_command_late(uint16_t cmd, uint64_t late_ms, uint8_t code)
{
    script_late_nak(cmd, code, late_ms, false);
}

void cros_reader::nak_command_on_next(uint16_t cmd, uint8_t code) { script_late_nak(cmd, code, 0, true); }

void cros_reader::stray_nak(uint16_t cmd, stray_when when, uint8_t code)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    stray_cmd_   = cmd;
    stray_when_  = when;
    stray_code_  = code;
    stray_armed_ = false;
    // Index of the answer block the NAK follows; -1 means none and -2 means it is worked out when
    // the answer is cut into blocks.
    stray_at_    = -1;
    stray_lead_  = false;
    stray_hold_until_ = 0;
    stray_taken_.clear();
}

void cros_reader::script_late_nak(uint16_t cmd, uint8_t code, uint64_t late_ms, bool on_next)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Only arms the script. A message already being waited for in late_awaiting_ stays awaited.
    late_cmd_     = cmd;
    late_code_    = code;
    late_ms_      = late_ms;
    late_on_next_ = on_next;
}

std::vector<cros_reader::msg> cros_reader::dropped()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return dropped_;
}

std::vector<std::string> cros_reader::complaints()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return complaints_;
}

void cros_reader::repeat_next(uint16_t cmd)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // The next single-block message with this command goes out twice, the second time with the
    // resend flag.
    repeat_cmd_ = cmd;
}

void cros_reader::silence(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // The reader still records what arrives and completes blocks waiting for an ACK, but it takes
    // no new messages. Messages already in the send queue still go out.
    silent_ = on;
}

void cros_reader::handshake_noise(const std::string &bytes)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Put in front of the reply to the first opening, so it has an effect on stream and BLE links
    // only.
    noise_ = bytes;
}

void cros_reader::split_writes(size_t piece)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Zero writes everything in one piece. HID reports are written directly by out_packet() and
    // are not split.
    split_ = piece;
}

void cros_reader::profile_set(const cros_profile &p)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    p_ = p;
}

void cros_reader::disconnect()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Unsent bytes are dropped so that they do not show up on the next connection. The rest of the
    // protocol state is reset when run() reads the end of the link.
    pending_raw_.clear();
    link_->drop();
}

std::vector<cros_reader::msg> cros_reader::messages()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return msgs_;
}

std::vector<std::string> cros_reader::packets()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return pkts_;
}

std::vector<std::string> cros_reader::reports()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return reports_;
}

std::string cros_reader::raw()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return raw_;
}

bool cros_reader::handshake_done()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // 0 is before the handshake, 1 after the reply to the first of two openings, 2 when packets
    // may flow.
    return hs_ == 2;
}

bool cros_reader::idle()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // A held answer does not count as work: under the test clock the hold ends only when the test
    // moves that clock, and a test that first waits for idle() would wait for good. A late NAK
    // counts only once it is due.
    if (!pending_raw_.empty() || (!send_q_.empty() && !answer_held()) || !out_blocks_.empty() || wait_ack_ ||
        late_nak_due())
        return false;
    // Nothing the host sent lies unread (however late this thread is woken
    // on a loaded machine), and the host has taken in all we sent.
    return !link_->in_flight();
}

bool cros_reader::wait_messages(size_t n, int wait_ms)
{
    std::unique_lock<std::recursive_mutex> g(mu_);
    // Counts all messages since the reader was made, not new ones, and gives false on timeout. Do
    // not call it from a handler: that runs on the reader thread itself, which would then wait for
    // its own progress.
    return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return msgs_.size() >= n; });
}

bool cros_reader::wait_packets(size_t n, int wait_ms)
{
    std::unique_lock<std::recursive_mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return pkts_.size() >= n; });
}

bool cros_reader::wait_handshake(int wait_ms)
{
    std::unique_lock<std::recursive_mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return hs_ == 2; });
}

// ---- the reader's side ----

void cros_reader::write(const std::string &bytes) { pending_raw_ += bytes; }

void cros_reader::out_packet(const std::string &pkt)
{
    if (t_ == cros_transport::hid) {
        // Report number first, then zeros up to the report size: with 64-byte reports a 5-byte ACK
        // becomes 1 + 5 + 59 = 65 bytes.
        std::string rep = "\x01" + pkt;
        if (rep.size() < hid_report_ + 1)
            rep.append(hid_report_ + 1 - rep.size(), '\0');
        // Every report is a write of its own.
        if (!pending_raw_.empty()) {
            // Raw bytes queued earlier leave first, otherwise this direct write would overtake
            // them.
            link_->write(pending_raw_);
            pending_raw_.clear();
        }
        link_->write(rep);
        return;
    }
    write(pkt);
}

std::string cros_reader::final_packet()
{
    // A scripted payload replaces the whole default, including the block field.
    std::string payload = p_.final_payload.empty() ? crosw::unhex("5001DF3A02") + p_.block_field : p_.final_payload;
    return crosw::packet(0, 1, 0, payload);
}

bool cros_reader::answer_held() { return stray_hold_until_ != 0 && clock_ms() < stray_hold_until_; }

// Sends at most one block of the queue per call. The next message is cut up only when the blocks
// of the last are gone, and a block of a longer message stops the flow until on_packet() sees its
// ACK.
void cros_reader::pump_send()
{
    if (hs_ != 2 || wait_ack_ || answer_held())
        return;
    stray_hold_until_ = 0;
    if (out_blocks_.empty()) {
        if (send_q_.empty())
            return;
        msg         m     = send_q_.front();
        std::string bytes = crosw::message(m.cmd, m.status, m.data);
        send_q_.pop_front();
        if (stray_lead_) {
            // In front of the answer, in the same write (HID: the report
            // right before the answer's).
            stray_lead_ = false;
            // On HID the NAK needs a report of its own; elsewhere both land in pending_raw_ and
            // leave in one write.
            if (t_ == cros_transport::hid)
                out_packet(crosw::packet(stray_code_, 1, 0, ""));
            else
                write(crosw::packet(stray_code_, 1, 0, ""));
        }
        // Zero means no splitting. The message has at least six bytes, so the block size used as
        // divisor below is not zero.
        size_t bs    = p_.send_block != 0 ? p_.send_block : bytes.size();
        if (stray_armed_) {
            // The answer to the message taken: the stray NAK goes after
            // its first block (of two) or after the whole of it.
            stray_armed_ = false;
            // Half, rounded up, gives exactly two blocks whatever the profile says: 11 bytes
            // become 6 and 5.
            if (stray_when_ == stray_when::after_answer_begins)
                bs = (bytes.size() + 1) / 2;
        }
        // Rounded up so that the rest gets a block too: 50 bytes in blocks of 20 give 3.
        size_t count = (bytes.size() + bs - 1) / bs;
        // Now the count is known, the NAK is tied to block 0 or to the last block.
        if (stray_at_ == -2)
            stray_at_ = stray_when_ == stray_when::after_answer_begins ? 0 : static_cast<int>(count) - 1;
        for (size_t i = 0; i < count; i++)
            out_blocks_.push_back(crosw::packet(0, static_cast<uint8_t>(count), static_cast<uint8_t>(i),
                                                bytes.substr(i * bs, bs)));
    }
    std::string pkt = out_blocks_.front();
    bool        multi = (static_cast<unsigned char>(pkt[1]) >> 4) != 0;
    out_packet(pkt);
    if (stray_at_ >= 0 && (static_cast<unsigned char>(pkt[1]) & 0x0F) == static_cast<unsigned>(stray_at_) &&
        (pkt[0] & 0x40) == 0) {
        // Cleared before sending, so that one script gives one stray NAK.
        stray_at_ = -1;
        out_packet(crosw::packet(stray_code_, 1, 0, ""));
    }
    if (multi) {
        wait_ack_ = true; // the front stays until its ACK
    } else {
        out_blocks_.pop_front();
        // The command sits right behind the four header bytes of the packet.
        int cmd = pkt.size() >= 6 ? (static_cast<unsigned char>(pkt[4]) << 8) | static_cast<unsigned char>(pkt[5]) : -1;
        if (cmd == repeat_cmd_) {
            repeat_cmd_  = -1;
            pkt[0]       = static_cast<char>(pkt[0] | 0x40);
            // The flag changed a byte the checksum covers, so it has to be computed again.
            pkt.back()   = static_cast<char>(crosw::crc8(pkt.substr(0, pkt.size() - 1)));
            out_packet(pkt);
        }
    }
}

bool cros_reader::late_nak_due()
{
    // A NAK tied to the next message has no due time; late_gate() or the block check in
    // on_packet() sends it.
    return late_awaiting_ >= 0 && !late_nak_sent_ && !late_on_next_ && clock_ms() >= late_due_;
}

void cros_reader::late_nak_send()
{
    // Marked as sent even when the reader is silent, so it does not come later when the silence
    // ends.
    late_nak_sent_ = true;
    if (!silent_)
        out_packet(crosw::packet(late_code_, 1, 0, ""));
}

// A host single-block message while a late NAK is scripted or awaited;
// true when the reader does not take it.
bool cros_reader::late_gate(const std::string &pkt, const std::string &payload)
{
    const uint16_t cmd = carried(payload).cmd;
    if (late_awaiting_ < 0) {
        if (cmd != late_cmd_)
            return false;
        // Damaged: not taken; the NAK leaves later.
        late_cmd_       = -1;
        // From here on the reader waits for this command to be resent. With the clock at 1000 and
        // a delay of 300, run() sends the NAK at 1300.
        late_awaiting_  = cmd;
        late_nak_sent_  = false;
        late_due_       = clock_ms() + late_ms_;
        cv_.notify_all();
        return true;
    }
    if (late_on_next_ && !late_nak_sent_) {
        // The message that sets off the NAK is lost as well, so the host has to send both again.
        late_nak_send();
        dropped_.push_back(carried(payload));
        cv_.notify_all();
        return true;
    }
    // Fresh messages and repeats of the one taken last are dropped without a complaint; the host
    // may have sent them before it saw the NAK.
    if (!resend_flag(pkt) || payload == last_taken_) {
        dropped_.push_back(carried(payload));
        cv_.notify_all();
        return true;
    }
    if (cmd != late_awaiting_) {
        // A resend of yet another message means the host took the NAK for the wrong one.
        complaints_.push_back(waiting_complaint("resent", cmd, static_cast<unsigned>(late_awaiting_)));
        cv_.notify_all();
        return true;
    }
    // The awaited message came again and on_packet() goes on to take it. If that happens before
    // the NAK was due, the NAK is no longer sent.
    late_awaiting_ = -1;
    return false;
}

void cros_reader::answer(const msg &m)
{
    if (silent_)
        return;
    // Handlers are asked in the order they were added, and the first to return true replaces the
    // built-in answer. They run with mu_ held, which is recursive, so they may call
    // send_message().
    for (auto &h : handlers_)
        if (h(*this, m))
            return;
    switch (m.cmd) {
        case 0x8010:
            send_q_.push_back(msg{0x0011, p_.cancel_status, ""});
            break;
        case 0x8218:
            // An online result nobody scripted: the reader takes it and ends
            // its transaction as declined.
            send_q_.push_back(msg{0x0219, 0, ""});
            send_q_.push_back(msg{0x0226, 0, crosw::tlv("DF2A", std::string(1, '\x02'))});
            break;
        case 0x8000: {
            std::string d = crosw::tlv("D3", p_.model) + crosw::tlv("D7", p_.fwver) +
                            crosw::tlv("DA", std::string(1, p_.charging ? '\x01' : '\x00')) +
                            crosw::tlv("DF05", p_.ksn_pin) + crosw::tlv("DF06", p_.ksn_emv) +
                            crosw::tlv("DF07", p_.ksn_msr) + crosw::tlv("DF12", p_.hwver) +
                            crosw::tlv("DF5E", p_.fwconf) + crosw::tlv("DF8239", p_.battery) +
                            crosw::tlv("DF8244", p_.kernel) + crosw::tlv("DF826E", p_.serial);
            send_q_.push_back(msg{0x0001, 0, d});
            break;
        }
        case 0x8270: {
            // Collected first, because the E3 element around it needs the total length of its
            // contents.
            std::string e3;
            if (p_.has_loadid)
                e3 += crosw::tlv("9F4E", p_.loadid);
            e3 += crosw::tlv("9F33", p_.caps_9f33) + crosw::tlv("9F35", p_.type_9f35) + crosw::tlv("9F40", p_.addl_9f40);
            send_q_.push_back(msg{0x0271, 0, crosw::tlv("E3", e3)});
            break;
        }
        default:
            break;
    }
}

void cros_reader::on_message_in(const msg &m)
{
    msgs_.push_back(m);
    cv_.notify_all();
    // What an earlier connection left comes as soon as the host talks.
    for (const auto &l : leftovers_)
        send_q_.push_back(l);
    leftovers_.clear();
    answer(m);
}

void cros_reader::on_packet(const std::string &pkt)
{
    pkts_.push_back(pkt);
    cv_.notify_all();
    // Five bytes are the least a packet can have: four of header and the checksum. A damaged one
    // is answered with flag 1 and has no effect on the blocks collected so far.
    if (pkt.size() < 5 || crosw::crc8(pkt.substr(0, pkt.size() - 1)) != static_cast<unsigned char>(pkt.back())) {
        if (!silent_)
            out_packet(crosw::packet(1, 1, 0, ""));
        return;
    }
    unsigned    count = (static_cast<unsigned char>(pkt[1]) >> 4) + 1;
    unsigned    idx   = static_cast<unsigned char>(pkt[1]) & 0x0F;
    std::string payload = pkt.substr(4, pkt.size() - 5);
    // An empty payload is the host's ACK or NAK for our front block. With no block waiting it has
    // nothing to refer to and is ignored.
    if (payload.empty()) {
        if (!wait_ack_ || out_blocks_.empty())
            return;
        // Any of the low three bits makes it a NAK. The block goes again as a flagged copy, while
        // the original stays in front and the wait for its ACK goes on.
        if ((static_cast<unsigned char>(pkt[0]) & 0x07) != 0) {
            std::string again = out_blocks_.front();
            again[0]          = static_cast<char>(again[0] | 0x40);
            again.back()      = static_cast<char>(crosw::crc8(again.substr(0, again.size() - 1)));
            out_packet(again);
            return;
        }
        out_blocks_.pop_front();
        wait_ack_ = false;
        return;
    }
    // Placed after the ACK handling, so that a silent reader can still finish a message it is
    // sending.
    if (silent_)
        return;
    // The first block of a longer message while a late NAK is awaited:
    // dropped, no ACK (the damaged one comes first); a resent one is a
    // complaint as well.
    if (count >= 2 && idx == 0 && late_awaiting_ >= 0 && payload.size() >= 2) {
        if (late_on_next_ && !late_nak_sent_)
            late_nak_send();
        msg m = carried(payload);
        if (resend_flag(pkt))
            complaints_.push_back(waiting_complaint("resent", m.cmd, static_cast<unsigned>(late_awaiting_)));
        dropped_.push_back(msg{m.cmd, 0, ""});
        cv_.notify_all();
        return;
    }
    if (count == 1 && payload.size() >= 2) {
        // Runs before the other scripts: while a late NAK is pending, a refused message must not
        // use up nak_cmd_ or nak_n_.
        if ((late_cmd_ >= 0 || late_awaiting_ >= 0) && late_gate(pkt, payload))
            return;
        int cmd = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        if (cmd == nak_cmd_) {
            nak_cmd_  = -1;
            // Kept apart from late_awaiting_: after this immediate NAK any other command counts as
            // unexpected, unless it is a flagged copy of the message taken last.
            awaiting_ = cmd;
            out_packet(crosw::packet(nak_cmd_code_, 1, 0, ""));
            return;
        }
        if (awaiting_ >= 0 && cmd != awaiting_) {
            // A copy of the one it took last: it has it already.
            if (resend_flag(pkt) && payload == last_taken_) {
                dropped_.push_back(carried(payload));
                return;
            }
            complaints_.push_back(
                waiting_complaint("unexpected", static_cast<unsigned>(cmd), static_cast<unsigned>(awaiting_)));
            cv_.notify_all();
            return;
        }
        awaiting_ = -1;
        // The host answered a stray NAK by repeating a message the reader had taken. That is
        // noted, but the message still goes through and is answered again.
        if (resend_flag(pkt) && !stray_taken_.empty() && payload == stray_taken_) {
            char t[64];
            snprintf(t, sizeof(t), "host message 0x%04X taken again", static_cast<unsigned>(cmd));
            complaints_.push_back(t);
            cv_.notify_all();
        }
    }
    if (nak_n_ > 0) {
        nak_n_--;
        // The NAK carries the count and index of the refused block, which is neither collected nor
        // counted as received.
        out_packet(crosw::packet(nak_code_, static_cast<uint8_t>(count), static_cast<uint8_t>(idx), ""));
        return;
    }
    // A resent block already taken is only acknowledged again; a block
    // out of order is dropped.
    bool take = idx == expect_idx_;
    if (take) {
        collect_ += payload;
        // For three blocks the expected index runs 1, 2 and back to 0; a single block leaves it at
        // 0.
        expect_idx_ = idx + 1 == count ? 0 : idx + 1;
    }
    // Single-block messages get no ACK; their answer serves as one. With block 2 expected, a
    // repeated block 1 is acknowledged but not collected twice.
    bool ack = count >= 2 && (take || idx < expect_idx_);
    if (ack && withhold_ > 0) {
        // The block itself was taken, so when the host repeats it for want of an ACK it is seen as
        // a known one.
        withhold_--;
        ack = false;
    }
    if (ack)
        out_packet(crosw::packet(0, static_cast<uint8_t>(count), static_cast<uint8_t>(idx), ""));
    if (!take)
        return;
    if (idx + 1 == count) {
        // Copied and cleared first, so that the next message starts from an empty buffer whatever
        // becomes of this one.
        std::string m = collect_;
        collect_.clear();
        if (count == 1)
            last_taken_ = m;
        if (count == 1 && m.size() >= 2 && carried(m).cmd == stray_cmd_) {
            stray_cmd_   = -1;
            stray_taken_ = m;
            if (stray_when_ == stray_when::after_ack) {
                // Here the single-block message does get an ACK, followed directly by the NAK that
                // contradicts it.
                out_packet(crosw::packet(0, 1, 0, ""));
                out_packet(crosw::packet(stray_code_, 1, 0, ""));
            } else if (stray_when_ == stray_when::before_answer || stray_when_ == stray_when::ahead_of_answer) {
                // A write of its own, before anything else goes.
                out_packet(crosw::packet(stray_code_, 1, 0, ""));
                if (!pending_raw_.empty()) {
                    // On stream links out_packet() only queues, so the NAK is flushed here;
                    // otherwise it would share a write with the answer. On HID it has already
                    // left.
                    link_->write(pending_raw_);
                    pending_raw_.clear();
                }
                // Holds the answer back for 20 ms of clock_ms(), so that the host can act on the
                // NAK before the answer comes.
                if (stray_when_ == stray_when::ahead_of_answer)
                    stray_hold_until_ = clock_ms() + 20;
            } else if (stray_when_ == stray_when::with_answer) {
                stray_lead_ = true;
            } else {
                stray_armed_ = true;
                stray_at_    = -2; // set once the answer is cut into blocks
            }
        }
        if (m.size() >= 6) {
            size_t n = (static_cast<size_t>(static_cast<unsigned char>(m[3])) << 8) | static_cast<unsigned char>(m[4]);
            // The length field has to match the collected size and the message's own checksum has
            // to agree; otherwise the message is dropped without a reply.
            if (m.size() == n + 6 && crosw::crc8(m.substr(0, m.size() - 1)) == static_cast<unsigned char>(m.back()))
                on_message_in(msg{static_cast<uint16_t>((static_cast<unsigned char>(m[0]) << 8) |
                                                        static_cast<unsigned char>(m[1])),
                                  static_cast<uint8_t>(m[2]), m.substr(5, n)});
        }
    }
}

void cros_reader::handshake(const std::string &)
{
    auto finish = [&] {
        hs_ = 2;
        out_packet(final_packet());
        cv_.notify_all();
    };
    switch (t_) {
        case cros_transport::hid:
            break; // per report, in on_bytes
        case cros_transport::serial:
            if (inbuf_.size() >= k_serial_init.size()) {
                bool ok = inbuf_.compare(0, k_serial_init.size(), k_serial_init) == 0;
                // Bytes behind a matching opening are kept for the packet loop in on_bytes(). On a
                // mismatch the whole buffer goes, so that the host can start over.
                inbuf_.erase(0, ok ? k_serial_init.size() : inbuf_.size());
                if (ok && !silent_)
                    finish();
            }
            break;
        case cros_transport::stream:
        case cros_transport::ble:
            if (hs_ == 0 && inbuf_.size() >= k_bt_first.size()) {
                bool ok = inbuf_.compare(0, k_bt_first.size(), k_bt_first) == 0;
                inbuf_.erase(0, ok ? k_bt_first.size() : inbuf_.size());
                if (ok && !silent_) {
                    // The second opening is checked right below in the same call, so both may
                    // arrive in one read.
                    write(noise_ + k_bt_reply);
                    hs_ = 1;
                }
            }
            if (hs_ == 1 && inbuf_.size() >= k_bt_second.size()) {
                bool ok = inbuf_.compare(0, k_bt_second.size(), k_bt_second) == 0;
                inbuf_.erase(0, ok ? k_bt_second.size() : inbuf_.size());
                if (ok && !silent_)
                    finish();
            }
            break;
    }
}

void cros_reader::on_bytes(const std::string &b)
{
    raw_ += b;
    if (t_ == cros_transport::hid) {
        reports_.push_back(b);
        cv_.notify_all();
        if (b.empty())
            return;
        // One read is one report, and its first byte is the report number, which is not part of
        // the packet.
        std::string body = b.substr(1);
        if (hs_ != 2) {
            if (body.compare(0, k_hid_init.size(), k_hid_init) == 0 && !silent_) {
                hs_ = 2;
                out_packet(final_packet());
                cv_.notify_all();
            }
            return;
        }
        if (body.size() < 4)
            return;
        size_t n = (static_cast<size_t>(static_cast<unsigned char>(body[2])) << 8) | static_cast<unsigned char>(body[3]);
        // Cuts off the padding: a payload length of 0 leaves 5 bytes. If the length claims more
        // than the report holds, all of it is passed on and the checksum decides.
        on_packet(body.substr(0, n + 5 <= body.size() ? n + 5 : body.size()));
        return;
    }
    inbuf_ += b;
    if (hs_ != 2) {
        handshake(b);
        if (hs_ != 2)
            return;
    }
    // A read may bring half a packet or several. Four bytes are needed to know the length; an
    // incomplete packet stays in the buffer for the next read.
    while (inbuf_.size() >= 4) {
        size_t n = (static_cast<size_t>(static_cast<unsigned char>(inbuf_[2])) << 8) | static_cast<unsigned char>(inbuf_[3]);
        if (inbuf_.size() < n + 5)
            break;
        std::string pkt = inbuf_.substr(0, n + 5);
        inbuf_.erase(0, n + 5);
        on_packet(pkt);
    }
}

void cros_reader::run()
{
    // Waits in short turns so that stop() is noticed while no host connects.
    while (!stop_ && !link_->accept(50)) {
    }
    while (!stop_) {
        // Both ways of waiting are short, because late NAKs and queued messages have to move on
        // without input. They come before the lock, which leaves the other threads a gap to get
        // in.
        int fd = link_->wait_fd();
        if (fd != -1) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Read under the lock: idle() never sees bytes taken off the link
        // and not yet handled.
        std::lock_guard<std::recursive_mutex> g(mu_);
        std::string                           in;
        long                                  r = link_->read(&in);
        if (r > 0)
            on_bytes(in);
        if (r == 0) {
            // The connection ended, and half-received and half-sent data would confuse the next
            // one. Queued messages, records and scripted faults are kept.
            hs_ = 0;
            inbuf_.clear();
            collect_.clear();
            expect_idx_ = 0;
            out_blocks_.clear();
            wait_ack_ = false;
            link_->accept(20);
            continue;
        }
        // Checked before pump_send(), so that a NAK which is due goes out ahead of the next
        // answer.
        if (late_nak_due())
            late_nak_send();
        pump_send();
        if (!pending_raw_.empty()) {
            std::string out = pending_raw_;
            pending_raw_.clear();
            if (split_ == 0) {
                link_->write(out);
            } else {
                // With pieces of 4, 10 bytes leave as 4, 4 and 2. The pause between them lets the
                // host read each one separately; mu_ stays held meanwhile.
                for (size_t i = 0; i < out.size(); i += split_) {
                    link_->write(out.substr(i, split_));
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }
    }
}

} // namespace sim
