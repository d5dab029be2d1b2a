// Simulated TCPX PIN pad and VEGA kernel (see tcpx_sim.hpp).
#include "sim/tcpx_sim.hpp"

#include <quarnix/io.h>

#include <algorithm>
#include <cstdio>

namespace sim {

namespace tcpx {

namespace {

// Yields characters 0x40 to 0x7F. The mask drops higher bits, so callers can pass a shifted value
// without trimming it.
char c6(unsigned v) { return static_cast<char>(0x40 | (v & 0x3F)); }

// High byte first, as used for message lengths and tags; the data length inside a kernel message
// is low byte first instead.
std::string be16(size_t v)
{
    return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// Longer names are cut and shorter ones filled with zero bytes, which keeps the fields behind them
// at fixed offsets.
std::string name12(const std::string &n)
{
    std::string s = n.substr(0, 12);
    s.resize(12, '\0');
    return s;
}

// Without this step a byte from 0x80 up could turn negative and spoil shifts and table indexes.
unsigned u8(char c) { return static_cast<unsigned char>(c); }

} // namespace

std::string p16_encode(const std::string &b)
{
    std::string out;
    size_t      i = 0;
    // Three bytes become four characters of six bits each: 01 02 03 gives "@PHC".
    for (; i + 3 <= b.size(); i += 3) {
        unsigned x = (u8(b[i]) << 16) | (u8(b[i + 1]) << 8) | u8(b[i + 2]);
        out += c6(x >> 18);
        out += c6(x >> 12);
        out += c6(x >> 6);
        out += c6(x);
    }
    size_t left = b.size() - i;
    if (left == 0 && !b.empty()) {
        // A text without leftover bytes still gets a lone "@". The length modulo 4 thus tells the
        // decoder what the tail holds: 1 for nothing, 2 for one byte, 3 for two bytes.
        out += '@';
    } else if (left == 1) {
        // One leftover byte takes two characters, with four zero bits as padding: 04 gives "A@".
        out += c6(u8(b[i]) >> 2);
        out += c6((u8(b[i]) & 0x03) << 4);
    } else if (left == 2) {
        // Two leftover bytes take three characters, the last with two padding bits.
        out += c6(u8(b[i]) >> 2);
        out += c6(((u8(b[i]) & 0x03) << 4) | (u8(b[i + 1]) >> 4));
        out += c6((u8(b[i + 1]) & 0x0F) << 2);
    }
    return out;
}

std::string p16_decode(const std::string &t)
{
    std::string out;
    size_t      i = 0;
    // A lone closing "@" leaves one character and ends the loop. The index moves on only after a
    // full group of four, so the unsigned difference cannot wrap.
    while (t.size() - i >= 2) {
        unsigned a = u8(t[i]) & 0x3F, b = u8(t[i + 1]) & 0x3F;
        out += static_cast<char>(((a << 2) | (b >> 4)) & 0xFF);
        // A tail of two characters holds one byte; its last four bits are padding.
        if (t.size() - i < 3)
            break;
        unsigned c = u8(t[i + 2]) & 0x3F;
        out += static_cast<char>(((b << 4) | (c >> 2)) & 0xFF);
        if (t.size() - i < 4)
            break;
        unsigned d = u8(t[i + 3]) & 0x3F;
        out += static_cast<char>(((c << 6) | d) & 0xFF);
        i += 4;
    }
    // A tail group's padding bits yield no byte: drop what the length says
    // was never there (2 chars: 1 byte, 3 chars: 2 bytes, lone "@": none).
    size_t groups = t.size() / 4, rest = t.size() % 4;
    size_t want   = groups * 3 + (rest == 2 ? 1 : rest == 3 ? 2 : 0);
    if (out.size() > want)
        out.resize(want);
    return out;
}

// Builds the message that parse_vega reads. Counted with the two length bytes, type is at 2,
// sequence number at 3, status at 4, the names at 6 and 18, service and result code at 30 and 31,
// the data length at 32 and the data from 34.
std::string vega_emv(int seq, int status, int scode, int rcode, const std::string &data)
{
    std::string body;
    body += static_cast<char>(4);
    body += static_cast<char>(seq & 0xFF);
    body += static_cast<char>(status);
    body += static_cast<char>(1);
    body += name12("VEGA");
    body += name12("ZORVANE");
    body += static_cast<char>(scode);
    body += static_cast<char>(rcode);
    // Low byte first, unlike the length in front of the message.
    body += static_cast<char>(data.size() & 0xFF);
    body += static_cast<char>((data.size() >> 8) & 0xFF);
    body += data;
    return be16(body.size()) + body;
}

// Four bytes in all and without the name fields: number 7 gives 00 02 05 07.
std::string vega_ack(int seq) { return be16(2) + std::string{static_cast<char>(5), static_cast<char>(seq & 0xFF)}; }

std::string vega_nak(int seq, int reason)
{
    std::string body;
    body += static_cast<char>(6);
    body += static_cast<char>(seq & 0xFF);
    body += static_cast<char>(reason);
    body += static_cast<char>(1);
    body += name12("VEGA") + name12("ZORVANE");
    return be16(body.size()) + body;
}

// There is no sequence number here; the status stands in its place, which is why parse_vega treats
// these types apart.
std::string vega_session_reply(int type, int status)
{
    std::string body;
    body += static_cast<char>(type);
    body += static_cast<char>(status);
    body += static_cast<char>(1);
    body += name12("VEGA") + name12("ZORVANE");
    return be16(body.size()) + body;
}

std::string vega_tlv(unsigned tag, const std::string &value)
{
    // Tag and length take two bytes each: tag 0x9F02 with one byte 05 gives 9F 02 00 01 05.
    return be16(tag) + be16(value.size()) + value;
}

std::string card_reply(int reader, int status, const std::string &data)
{
    std::string body;
    body += static_cast<char>(reader);
    body += static_cast<char>(status);
    body += data;
    return be16(body.size()) + body;
}

// Sets type and the fields read so far even when it returns false, so the contents count only
// after true. An ACK is complete after its sequence number; the other types must at least reach
// the end of their names.
bool parse_vega(const std::string &b, vega_msg *m)
{
    *m     = vega_msg{};
    // Kept ahead of the checks, so the bytes of a refused message can still be looked at.
    m->raw = b;
    // The announced length must be exactly that of the rest; extra bytes are refused like missing
    // ones.
    if (b.size() < 4 || ((u8(b[0]) << 8) | u8(b[1])) != b.size() - 2)
        return false;
    m->type = u8(b[2]);
    m->seq  = u8(b[3]);
    if (m->type == 5)
        return true;
    if (m->type == 2 || m->type == 3 || m->type == 16) {
        // Session messages hold the status in the byte that is the sequence number elsewhere.
        m->status = u8(b[3]);
        return b.size() >= 29;
    }
    if (b.size() < 30)
        return false;
    m->status  = u8(b[4]);
    m->version = u8(b[5]);
    // Other types, such as a NAK, are accepted on their common fields alone.
    if (m->type != 4)
        return true;
    if (b.size() < 34)
        return false;
    m->scode  = u8(b[30]);
    m->rcode  = u8(b[31]);
    size_t n  = u8(b[32]) | (u8(b[33]) << 8);
    // The inner length must also use up the message exactly, so an empty data part means 34 bytes
    // in all.
    if (n != b.size() - 34)
        return false;
    m->data = b.substr(34);
    return true;
}

std::string hex(const std::string &bytes)
{
    static const char d[] = "0123456789ABCDEF";
    std::string       out;
    for (char c : bytes) {
        out += d[u8(c) >> 4];
        out += d[u8(c) & 0x0F];
    }
    return out;
}

std::string unhex(const std::string &t)
{
    std::string out;
    // Pairs of digits only: a single digit at the end is ignored. A pair that does not begin with
    // a hex digit makes std::stoi throw.
    for (size_t i = 0; i + 1 < t.size(); i += 2)
        out += static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace tcpx

namespace {
enum fault_kind { f_drop = 1, f_nak, f_offset, f_prev_first, f_dup_answer, f_pull, f_nak_late };
}

tcpx_terminal::tcpx_terminal(std::unique_ptr<peer_link> link, tcpx_profile profile)
    : peer_(std::move(link)), prof_(std::move(profile))
{
    peer_.set_auto_accept(true);
    // Incoming frames arrive here on the peer's side, while the test calls the setters; mu_ keeps
    // the two apart. It is recursive because handling a message can call methods that lock it
    // again.
    peer_.on_frame([this](dev_peer &, const std::string &payload) { on_message(payload); });
}

// Stopped before the members go, since the frame callback uses them.
tcpx_terminal::~tcpx_terminal() { peer_.stop(); }

void tcpx_terminal::script_reply(const std::string &id, std::vector<std::string> payloads)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // One call scripts the answer to one message of this id, and further calls queue up. An empty
    // list swallows the message.
    scripted_[id].push_back(std::move(payloads));
}

void tcpx_terminal::set_key(char key)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    key_ = key;
}

void tcpx_terminal::set_input(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    input_ = text;
}

void tcpx_terminal::set_menu_answer(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    menu_ = text;
}

void tcpx_terminal::set_session_status(std::deque<int> statuses)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    session_status_ = std::move(statuses);
}

void tcpx_terminal::set_session_open(bool open)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    open_ = open;
}

void tcpx_terminal::drop_requests(int scode, int count)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Faults are tried in the order they were added, and a negative service code matches any
    // request.
    faults_.push_back({f_drop, scode, count});
}

void tcpx_terminal::nak_request(int scode, int reason, int copies)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_.push_back({f_nak, scode, copies, reason});
}

void tcpx_terminal::nak_late(int scode, int delay_ms, int requests, int reason)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    fault f{f_nak_late, scode, requests, reason};
    // A negative delay means no timer: the NAK is then held until the refused request is sent
    // again.
    f.delay_ms = delay_ms;
    faults_.push_back(f);
}

size_t tcpx_terminal::late_naks() { return late_naks_; }

void tcpx_terminal::ack_with_offset(int scode, int offset)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // For this kind the count slot holds the offset itself, so an offset of 0 would look like a
    // used-up fault.
    faults_.push_back({f_offset, scode, offset});
}

void tcpx_terminal::ack_previous_first(int scode, int back)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // One use, with the distance kept in the slot that other kinds use for a NAK reason.
    faults_.push_back({f_prev_first, scode, 1, back});
}

void tcpx_terminal::duplicate_answer(int scode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_.push_back({f_dup_answer, scode, 1});
}

void tcpx_terminal::pull_card_before_ack(int scode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_.push_back({f_pull, scode, 1});
}

void tcpx_terminal::set_version_data(const std::string &data)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    version_extra_ = data;
}

void tcpx_terminal::set_close_tags(const std::string &tlv)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    close_tags_     = tlv;
    // A flag of its own lets empty data be sent too; the next close of an open session uses it up.
    close_tags_set_ = true;
}

void tcpx_terminal::send_kernel(int scode, int rcode, const std::string &data, bool twice)
{
    // Frames go out after the terminal's lock is released: the peer's
    // thread takes its own lock first and then the terminal's.
    std::string m;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // Number and message are made under the lock, so two senders cannot take the same number.
        // After 255 comes 0.
        m     = tcpx::vega_emv(kout_, 0, scode, rcode, data);
        kout_ = (kout_ + 1) & 0xFF;
    }
    send_vega(m);
    // The second copy has the same number and bytes, as a resend would.
    if (twice)
        send_vega(m);
}

std::vector<tcpx_terminal::message> tcpx_terminal::messages()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return msgs_;
}

std::vector<tcpx_terminal::message> tcpx_terminal::messages(const std::string &id)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::vector<message>                  out;
    for (const auto &m : msgs_)
        if (m.id == id)
            out.push_back(m);
    return out;
}

// Holds the messages that could be parsed, with ACKs, resent copies and refused requests among
// them.
std::vector<tcpx::vega_msg> tcpx_terminal::kernel_in()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return kin_;
}

// Counts requests that were taken in sequence and passed on to an answer. Copies, dropped and
// refused requests are not in it, nor is one that met a pulled card.
size_t tcpx_terminal::processed(int scode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return processed_[scode];
}

size_t tcpx_terminal::out_of_sequence()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return out_of_sequence_;
}

std::vector<int> tcpx_terminal::acks_from_host()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return acks_;
}

bool tcpx_terminal::session_open()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return open_;
}

std::string tcpx_terminal::loadid()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return prof_.loadid;
}

void tcpx_terminal::send(const std::string &id, const std::string &data)
{
    // These two ids carry binary data, which has to be packed into printable characters; the rest
    // are sent as text.
    if (id == "F0" || id == "F1")
        peer_.write_frame(id + "." + tcpx::p16_encode(data));
    else
        peer_.write_frame(id + "." + data);
}

void tcpx_terminal::send_vega(const std::string &bytes) { send("F1", bytes); }

void tcpx_terminal::join_kernel(int on_scode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Applies to the next scripted answer for this service code, whose messages then go out in a
    // single write.
    kjoin_.insert(on_scode);
}

void tcpx_terminal::send_vega_twice(const std::string &bytes)
{
    // Both frames leave in one write, so the host can find the second copy right behind the first.
    std::string f = wire::frame("F1." + tcpx::p16_encode(bytes));
    peer_.write_raw(f + f);
}

void tcpx_terminal::on_message(const std::string &payload)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Two id characters and a dot are needed; the data behind them may be empty, as in "51.".
    if (payload.size() < 3 || payload[2] != '.')
        return;
    std::string id   = payload.substr(0, 2);
    std::string data = payload.substr(3);
    if (id == "F0" || id == "F1")
        data = tcpx::p16_decode(data);
    // Logged after unpacking and before any answer, so scripted messages are recorded as well. The
    // time is 0 unless the test clock runs.
    msgs_.push_back({id, data, M_event_testclock_active() ? M_event_testclock_now_ms() : 0});
    auto it = scripted_.find(id);
    if (it != scripted_.end() && !it->second.empty()) {
        // Copied, because the next line destroys the queued entry.
        auto replies = it->second.front();
        it->second.pop_front();
        for (const auto &r : replies)
            if (!r.empty())
                peer_.write_frame(r);
        // A scripted answer replaces the normal handling altogether, so the terminal's state does
        // not change either.
        return;
    }
    handle(id, data);
}

void tcpx_terminal::handle(const std::string &id, const std::string &data)
{
    auto starts = [&](const char *p) { return data.rfind(p, 0) == 0; };
    if (id == "5D") {
        if (starts("0")) {
            std::string d = "TPX/" + prof_.appver + "/";
            // Filled or cut to 26 characters, so the key mode always sits at the same place behind
            // it.
            d.resize(26, 'X');
            send("5D", "0" + d + prof_.key_mode);
        } else if (starts("5")) {
            send("5D", std::string("05") + (prof_.contactless ? "C" : "N"));
        } else if (starts("3")) {
            send("5D", "03" + prof_.model);
        } else {
            send("5D", "1");
        }
    } else if (id == "51") {
        std::string s = prof_.serial;
        s.resize(16, ' ');
        send("51", "0S" + s);
    } else if (id == "60") {
        if (starts("0")) {
            // A stored record of exactly 300 bytes is returned as it came. Otherwise the text is
            // filled up to 300 with zero bytes, and with no text the answer is "1".
            if (loadid_rec_.size() == 300) {
                send("60", "0" + loadid_rec_);
            } else if (prof_.loadid.empty()) {
                send("60", "1");
            } else {
                std::string d = prof_.loadid;
                d.resize(300, '\0');
                send("60", "0" + d);
            }
        } else if (starts("1")) {
            std::string d = data.substr(1);
            loadid_rec_   = d;
            // The text ends at the first zero byte; a record without one is taken whole.
            d             = d.substr(0, d.find('\0'));
            prof_.loadid  = d;
            send("60", "0");
        } else {
            // Anything but a read or a write erases both the text and the stored record.
            prof_.loadid.clear();
            loadid_rec_.clear();
            send("60", "0");
        }
    } else if (id == "6T") {
        send("6T", data.size() == 15 && starts("1") ? "0" : "1");
    } else if (id == "6U") {
        // The number is two hex digits behind the first character: "10A" asks for image 10.
        // Shorter data gives -1.
        int n = data.size() >= 3 ? std::stoi(data.substr(1, 2), nullptr, 16) : -1;
        send("6U", prof_.images.count(n) != 0 ? "0" : "3");
    } else if (id == "58") {
        bool entry = false;
        // Entry 107 waits for a card to be removed and not for one to come, so it does not count
        // here.
        for (const auto &w : waiting_)
            entry = entry || (w.second && w.first != 107);
        // The order decides: a queued key wins over a scripted insertion, that over silent waiting
        // for a card, and the standing key comes last.
        if (starts("A") && !keys_pressed_.empty()) {
            char k = keys_pressed_.front();
            keys_pressed_.pop_front();
            send("58", std::string("0") + k);
        } else if (starts("A") && insert_on_wait_) {
            // The card prompt: the cardholder inserts the card.
            if (waiting_[7]) {
                // The reader is already waiting, so the answer comes from the card side and not as
                // a key.
                waiting_[7] = false;
                card_in_    = true;
                send("F0", tcpx::card_reply(7, '0', ""));
            } else {
                // The prompt came before the reader was told to wait. The insertion is remembered
                // and reported as soon as that command arrives.
                insert_due_ = true;
            }
        } else if (starts("A") && (entry || tap_armed_)) {
            // The card prompt: answered only when the cardholder presses a key.
        } else if (starts("A")) {
            send("58", std::string("0") + key_);
        } else {
            send("58", "0");
        }
    } else if (id == "56") {
        send("56", "0");
    } else if (id == "68") {
        send("68", "0" + input_);
    } else if (id == "6C") {
        send("6C", "0" + menu_);
    } else if (id == "50") {
        send("50", "0");
    } else if (id == "ER") {
        send("ER", "0");
        open_ = false;
        // The delay gives the answer time to leave before the link drops.
        peer_.after(50, [](dev_peer &p) { p.link().drop(); });
    } else if (id == "F0") {
        // Reader and command are read from positions 2 and 5; a shorter message gets no answer.
        if (data.size() < 6)
            return;
        int reader = static_cast<unsigned char>(data[2]);
        int cmd    = static_cast<unsigned char>(data[5]);
        if (cmd == 18) {
            waiting_[reader] = false;
            // Ending the work of reader 7 ends its wait for removal too, which is kept under a
            // number of its own.
            if (reader == 7)
                waiting_[107] = false;
            send("F0", tcpx::card_reply(reader, 0, ""));
        } else if (cmd == 7 && reader == 7 && insert_due_) {
            insert_due_ = false;
            card_in_    = true;
            send("F0", tcpx::card_reply(7, '0', ""));
        } else if (cmd == 3 || cmd == 7) {
            // No answer yet: it comes when the test presents a card.
            waiting_[reader] = true;
        } else if (cmd == 12) {
            // With a card in, the answer waits for remove_card; with none it is given at once.
            if (card_in_)
                waiting_[107] = true;
            else
                send("F0", tcpx::card_reply(7, 0, ""));
        } else {
            send("F0", tcpx::card_reply(reader, 0, ""));
        }
    } else if (id == "5B" || id == "5C") {
        send(id, "0");
    } else if (id == "6K") {
        std::string d = keyed_status_;
        // Account and expiry go out only with status "0"; any other status is the whole answer.
        if (keyed_status_ == "0") {
            char len[8];
            // At least two digits, so a 16-digit account is announced as "16".
            std::snprintf(len, sizeof(len), "%02zu", keyed_account_.size());
            d += std::string(13, 'X') + keyed_exp_ + std::string(5, 'X') + len + keyed_account_;
        }
        send("6K", d);
    } else if (id == "69") {
        // "040" "0000", the 12 account digits, "S", sixteen "0", "PIN=11FF"...
        pin_field_ = data.size() >= 19 ? data.substr(7, 12) : "";
        // The expected field is the last 12 digits of the card number without its final digit:
        // 1234567890123456 gives 456789012345. Shorter numbers get zeros in front.
        std::string pan = card_pan_.empty() ? "" : card_pan_.substr(0, card_pan_.size() - 1);
        if (pan.size() > 12)
            pan = pan.substr(pan.size() - 12);
        pan.insert(0, 12 - pan.size(), '0');
        pin_ok_ = !card_pan_.empty() && pin_field_ == pan;
        // Only status '0' is followed by further fields.
        if (pin_status_ == '0')
            send("69", std::string("0") + "00" + "0123456789ABCDEF");
        else
            send("69", std::string(1, pin_status_));
    } else if (id == "72") {
        // The frame's ACK is the whole answer.
    } else if (id == "40") {
        bool m = prof_.key_mode == 'M';
        // Each code belongs to one key mode and one slot, so a code of the other mode is refused.
        static const std::map<std::string, std::pair<std::string, std::string>> modes = {
            {"04", {"M", "pin"}}, {"14", {"M", "mac"}}, {"24", {"M", "data"}},
            {"00", {"S", "pin"}}, {"02", {"S", "mac"}}, {"01", {"S", "data"}}};
        auto        it  = modes.find(data.substr(0, 2));
        // The key lies between the two code characters and the 16 closing zeros: 34 characters
        // hold a 16-character key, 58 one of 40.
        std::string key = data.size() > 18 ? data.substr(2, data.size() - 18) : "";
        // The size test comes ahead of the look at the last 16 characters and so guarantees that
        // they exist.
        bool        ok  = it != modes.end() && it->second.first == (m ? "M" : "S") &&
                  (key.size() == 16 || key.size() == 40) && data.substr(data.size() - 16) == std::string(16, '0');
        // A refused key leaves the one stored before in place.
        if (ok)
            keys_[it->second.second] = key;
        send("40", ok ? "0" : "1");
    } else if (id == "6E" || id == "6G") {
        mac_message(id, data);
    } else if (id == "F1") {
        kernel(data);
    } else {
        send(id, "1");
    }
}

void tcpx_terminal::kernel(const std::string &bytes)
{
    tcpx::vega_msg m;
    // Bytes that do not parse are neither logged nor answered.
    if (!tcpx::parse_vega(bytes, &m))
        return;
    kin_.push_back(m);
    // ACKs and NAKs from the host are both noted by number and need no reply.
    if (m.type == 5 || m.type == 6) {
        acks_.push_back(m.seq);
        return;
    }
    if (m.type == 16) {
        autoinit_ = true;
        send_vega(tcpx::vega_session_reply(16, 0));
        return;
    }
    if (m.type == 2 || m.type == 3) {
        int st = 0;
        if (m.type == 2) {
            // Scripted statuses go first, one per open request. Without them a second open gets 7
            // and a first one 0.
            if (!session_status_.empty()) {
                st = session_status_.front();
                session_status_.pop_front();
            } else {
                st = open_ ? 7 : 0;
            }
            // Only a successful open restarts the numbering in both directions. The -1 matches no
            // request, so number 0 is not taken for a copy.
            if (st == 0) {
                open_          = true;
                kout_          = 0;
                last_host_seq_ = -1;
                next_host_seq_ = 0;
                for (auto &f : faults_)
                    f.naked_id = -1; // ids start again
            }
        } else if (m.type == 3) {
            st = open_ ? 0 : 3;
            // The tags go out ahead of the close reply and take a sequence number like other
            // messages.
            if (open_ && close_tags_set_) {
                send_vega(tcpx::vega_emv(kout_, 4, 255, 255, close_tags_));
                kout_           = (kout_ + 1) & 0xFF;
                close_tags_set_ = false;
            }
            open_      = false;
            tap_armed_ = false;
        }
        send_vega(tcpx::vega_session_reply(m.type, st));
        return;
    }
    if (m.type != 4)
        return;

    // The host numbers its requests from 0 after each session open, one up
    // per request the kernel has taken. A copy of the last one taken is
    // ACKed again only; any other id is out of sequence: NAK, reason 6.
    if (m.seq == last_host_seq_) {
        send_vega(tcpx::vega_ack(m.seq));
        return;
    }
    if (m.seq != next_host_seq_) {
        // The expected number stays as it was, so the host can still continue with it.
        out_of_sequence_++;
        send_vega(tcpx::vega_nak(m.seq, 6));
        return;
    }

    // A NAK held for the resend of the request it refused goes out now,
    // ahead of that copy's ACK.
    for (auto &x : faults_) {
        if (x.kind == f_nak_late && x.naked_id == m.seq && !x.held.empty()) {
            late_naks_++;
            send_vega(x.held);
            // Cleared after sending, so a further copy does not bring the NAK again.
            x.held.clear();
        }
    }
    // The first matching fault for this service code, used up as it goes.
    fault *f = nullptr;
    for (auto &x : faults_) {
        // A late NAK does not refuse the same number twice. With two requests scripted, number 5
        // is refused, its resend is taken, and number 6 is refused next.
        if (x.n != 0 && (x.scode < 0 || x.scode == m.scode) && !(x.kind == f_nak_late && x.naked_id == m.seq)) {
            f = &x;
            break;
        }
    }
    if (f != nullptr && f->kind == f_nak_late) {
        // Not taken; the NAK goes out later, on the peer's thread.
        f->n--;
        // Marks the number as refused once. The last number taken stays the same, so the resend is
        // handled as a new request and not as a copy.
        f->naked_id            = m.seq;
        const std::string nak  = tcpx::vega_nak(m.seq, f->reason);
        if (f->delay_ms < 0) {
            f->held = nak;
            return;
        }
        // The message is captured by value: the pointer to the fault could be stale by then, as
        // the list may have grown.
        peer_.after(f->delay_ms, [this, nak](dev_peer &) {
            late_naks_++;
            send_vega(nak);
        });
        return;
    }
    if (f != nullptr && f->kind == f_drop) {
        // Nothing is sent and the expected number stays, so the host's resend is still in
        // sequence.
        f->n--;
        return;
    }
    if (f != nullptr && f->kind == f_nak) {
        send_vega(tcpx::vega_nak(m.seq, f->reason));
        f->n--;
        return;
    }
    if (f != nullptr && f->kind == f_offset) {
        // The request is not taken although an ACK goes out. With offset 1, number 255 is
        // acknowledged as 0.
        send_vega(tcpx::vega_ack(m.seq + f->n));
        f->n = 0;
        return;
    }
    if (f != nullptr && f->kind == f_prev_first) {
        // A stray ACK first, wrapping from 0 back to 255; the request then goes on to its normal
        // handling.
        send_vega(tcpx::vega_ack((m.seq - f->reason) & 0xFF));
        f->n = 0;
    }
    if (f != nullptr && f->kind == f_pull) {
        f->n = 0;
        // The card message overtakes the ACK. The request counts as taken, so a resend only gets
        // its ACK again, but it has no answer of its own.
        send_vega(tcpx::vega_emv(kout_, 0, 17, 159, ""));
        kout_          = (kout_ + 1) & 0xFF;
        card_in_       = false;
        tap_armed_     = false;
        send_vega(tcpx::vega_ack(m.seq));
        last_host_seq_ = m.seq;
        next_host_seq_ = (m.seq + 1) & 0xFF;
        return;
    }
    // The ACK leaves ahead of any answer. From here on the same number is treated as a copy.
    send_vega(tcpx::vega_ack(m.seq));
    last_host_seq_ = m.seq;
    next_host_seq_ = (m.seq + 1) & 0xFF;
    processed_[m.scode]++;
    bool twice = false;
    if (f != nullptr && f->kind == f_dup_answer) {
        twice = true;
        f->n  = 0;
    }
    std::string answer;
    auto        ks = kscript_.find(m.scode);
    // Data chunks of a load (service code 0, result code 255) bypass the script, because
    // init_chunk has to collect them.
    if (ks != kscript_.end() && !ks->second.empty() && !(m.scode == 0 && m.rcode == 255)) {
        // Copied before the entry is removed. An empty list leaves the request with its ACK alone.
        auto msgs = ks->second.front();
        ks->second.pop_front();
        // Erasing also tells whether joining was asked for, and uses it up.
        const bool  join = kjoin_.erase(m.scode) != 0;
        std::string joined;
        for (const auto &k : msgs) {
            // The armed state follows the scripted codes, 25 on and 17 off, so that the key prompt
            // stays silent while a tap is awaited.
            if (k.scode == 25)
                tap_armed_ = true;
            if (k.scode == 17)
                tap_armed_ = false;
            std::string one = tcpx::vega_emv(kout_, 0, k.scode, k.rcode, k.data);
            kout_           = (kout_ + 1) & 0xFF;
            // Frames are collected here and written once after the loop. Joining goes before
            // doubling if both are asked for.
            if (join)
                joined += wire::frame("F1." + tcpx::p16_encode(one));
            else if (twice)
                send_vega_twice(one);
            else
                send_vega(one);
        }
        if (!joined.empty())
            peer_.write_raw(joined);
        return;
    }
    if (m.scode == 19) {
        std::string d = prof_.kernel + "0000000000" + version_extra_;
        answer        = tcpx::vega_emv(kout_, 0, 19, 1, d);
    } else if (m.scode == 17) {
        // The request ends the wait for a tap and gets no message beyond its ACK.
        tap_armed_ = false;
        return;
    } else if (m.scode == 0 && m.rcode == 255) {
        // The reply is sent in there with the current number, so the counter moves on only
        // afterwards.
        init_chunk(m.data, kout_);
        kout_ = (kout_ + 1) & 0xFF;
        return;
    } else if (m.scode == 0 && m.rcode == 8) {
        // A scripted code of 0 or more wins. Otherwise the answer depends on the last load: 1 if
        // it was parsed and accepted, 164 if not.
        int rc = init_from_file_ >= 0 ? init_from_file_ : init_.ok ? 1 : 164;
        answer = tcpx::vega_emv(kout_, 0, 0, rc, "");
    } else if (m.scode == 25) {
        std::pair<int, int> a{25, 1};
        if (!cless_answers_.empty()) {
            a = cless_answers_.front();
            cless_answers_.pop_front();
        }
        // Any other code ends the tap, so the next key prompt is answered again.
        tap_armed_ = a.first == 25;
        answer     = tcpx::vega_emv(kout_, 0, a.first, a.second, "");
    } else {
        // Service codes without a branch of their own are answered with result 171.
        answer = tcpx::vega_emv(kout_, 0, m.scode, 171, "");
    }
    kout_ = (kout_ + 1) & 0xFF;
    if (twice)
        send_vega_twice(answer);
    else
        send_vega(answer);
}

// ---- loading ----

namespace {

// A cursor over a string it only refers to, so the string must outlive it. Once a read goes past
// the end, bad stays set and later reads give nothing; callers can thus read on and test once.
struct reader {
    const std::string &b;
    size_t             at = 0;
    bool               bad = false;
    std::string take(size_t n)
    {
        // The position does not move on a failed read, and no partial piece is returned.
        if (bad || at + n > b.size()) {
            bad = true;
            return std::string();
        }
        std::string r = b.substr(at, n);
        at += n;
        return r;
    }
    unsigned byte()
    {
        std::string t = take(1);
        // A missing byte reads as 0, so a real zero can only be told from it by looking at bad.
        return t.empty() ? 0 : static_cast<unsigned char>(t[0]);
    }
    size_t le16()
    {
        std::string t = take(2);
        return t.size() < 2 ? 0 : static_cast<unsigned char>(t[0]) | (static_cast<unsigned char>(t[1]) << 8);
    }
    // Two length bytes, low byte first, and then that many bytes: 03 00 41 42 43 gives "ABC".
    std::string block() { return take(le16()); }
};

} // namespace

// Splits the data into terminal record, RID records, AID records and a 10-byte trailer, then
// checks each part in turn. The first mismatch ends the work with a text in error, and ok stays
// unset; parts read before it remain filled in.
tcpx_terminal::init_data tcpx_terminal::parse_init(const std::string &whole)
{
    init_data d;
    reader    top{whole};
    d.terminal       = top.block();
    std::string rids = top.block();
    std::string aids = top.block();
    std::string tail = top.take(10);
    // LE16 0, 0x00, LE16 0, 0x01, four zero bytes.
    if (top.bad || tail != std::string("\0\0\0\0\0\1\0\0\0\0", 10)) {
        // Short data leaves the trailer empty, so the flag is needed to tell it from wrong bytes.
        d.error = top.bad ? "short data" : "bad trailer";
        return d;
    }
    if (top.at != whole.size()) {
        d.error = "bytes after the trailer";
        return d;
    }
    // Terminal record.
    reader t{d.terminal};
    t.take(18 + 12);
    // The reads run from left to right and stop at the first mismatch. Missing bytes come back as
    // an empty string and fail in the same way.
    if (t.take(15) != std::string(15, ' ') || t.take(8) != "00000000" || t.take(8) != "12345678") {
        d.error = "terminal record fixed fields";
        return d;
    }
    d.serial8   = t.take(8);
    d.df16_text = t.take(20);
    t.take(3);
    t.block();
    if (t.take(20) != std::string(20, '\0')) {
        d.error = "terminal record zeros";
        return d;
    }
    std::string pin = t.block();
    // The fields add up to 1138 bytes.
    if (pin.size() != 1 + 500 + 500 + 36 + 16 + 60 + 5 + 4 + 8 + 8) {
        d.error = "PIN prompt block size";
        return d;
    }
    // The length is given explicitly, since the text would otherwise end at its first zero byte.
    if (t.take(8) != std::string("enfr\0\0\0\0", 8)) {
        d.error = "languages";
        return d;
    }
    t.take(8);
    d.rid_text = t.block();
    // The record must be used up exactly; leftover bytes mean that some field before was read at
    // the wrong place.
    if (t.bad || t.at != d.terminal.size()) {
        d.error = "terminal record length";
        return d;
    }
    // RID records.
    reader r{rids};
    while (!r.bad && r.at < rids.size()) {
        rid_rec rec;
        rec.rid          = tcpx::hex(r.take(5));
        std::string keys = r.block();
        // One key takes 276 bytes: index 1, skipped 2, modulus length 1, modulus 248, exponent
        // length 1, exponent 3 and checksum 20.
        if (keys.size() % 276 != 0) {
            d.error = "CA key block of " + rec.rid;
            return d;
        }
        for (size_t k = 0; k < keys.size(); k += 276) {
            reader kr{keys, k};
            capk   c;
            c.index = tcpx::hex(kr.take(1));
            kr.take(2);
            size_t ml  = kr.byte();
            std::string mod = kr.take(248);
            size_t el  = kr.byte();
            std::string ex  = kr.take(3);
            c.checksum = tcpx::hex(kr.take(20));
            // The lengths must fit their fixed fields, and what lies behind them must be zero:
            // length 1 with 03 00 00 passes, with 03 01 00 it does not. The tests run before the
            // cuts below, which rely on them.
            if (ml > 248 || el > 3 || mod.find_first_not_of('\0', ml) != std::string::npos ||
                ex.find_first_not_of('\0', el) != std::string::npos) {
                d.error = "CA key " + c.index + " of " + rec.rid;
                return d;
            }
            c.modulus  = tcpx::hex(mod.substr(0, ml));
            c.exponent = tcpx::hex(ex.substr(0, el));
            rec.keys.push_back(c);
        }
        std::string tl = r.block();
        r.block();
        if (r.take(7) != std::string(7, '\x08') || r.le16() != 0) {
            d.error = "RID fixed bytes of " + rec.rid;
            return d;
        }
        size_t n2 = r.le16();
        std::string g = r.block();
        // The first number also covers the two length bytes of the block: a block of 10 bytes
        // needs 12 here.
        if (g.size() + 2 != n2) {
            d.error = "RID groups of " + rec.rid;
            return d;
        }
        r.take(6);
        rec.cless = r.block();
        d.rids.push_back(rec);
    }
    // AID records.
    reader a{aids};
    while (!a.bad && a.at < aids.size()) {
        aid_rec rec;
        a.take(1);
        // The inner call reads the length byte first, and the outer one takes that many bytes.
        rec.cless   = a.take(a.byte());
        size_t n    = a.byte();
        // The field has 16 bytes whatever the length says; only its first n are the identifier.
        std::string id = a.take(16);
        if (n > 16) {
            d.error = "AID length";
            return d;
        }
        rec.aid = tcpx::hex(id.substr(0, n));
        // The next five bytes must repeat the beginning of the identifier.
        if (a.take(5) != id.substr(0, 5)) {
            d.error = "RID part of " + rec.aid;
            return d;
        }
        a.take(2);
        rec.tac_default = tcpx::hex(a.take(5));
        rec.tac_deny    = tcpx::hex(a.take(5));
        rec.tac_online  = tcpx::hex(a.take(5));
        a.take(1 + 1 + 4 + 4);
        rec.tdol = tcpx::hex(a.block());
        rec.ddol = tcpx::hex(a.block());
        d.aids.push_back(rec);
    }
    // Checked after the loops, because a record cut short ends a loop without an error of its own.
    if (r.bad || a.bad) {
        d.error = "records cut short";
        return d;
    }
    d.ok = d.error.empty();
    return d;
}

void tcpx_terminal::init_chunk(const std::string &data, int seq)
{
    // The number of chunks seen so far is the index of this one, counted from 0 in every load.
    int idx  = static_cast<int>(init_flags_.size());
    // The first byte is a flag and not part of the collected data; a chunk without any byte is
    // noted as -1.
    int flag = data.empty() ? -1 : static_cast<unsigned char>(data[0]);
    init_flags_.push_back(flag);
    init_sizes_.push_back(data.empty() ? 0 : data.size() - 1);
    if (data.size() > 1)
        init_buf_ += data.substr(1);
    // Flag 1 announces more data and gets 10, anything else ends the load with 1: flags 1, 1, 0
    // are answered 10, 10, 1.
    int  rc   = flag == 1 ? 10 : 1;
    auto it   = init_answers_.find(idx);
    bool done = flag != 1;
    if (it != init_answers_.end()) {
        rc = it->second;
        init_answers_.erase(it);
        // A scripted code other than 10, 1 or 9 breaks the load off at this chunk.
        if (rc != 10 && rc != 1 && rc != 9)
            done = true;
    }
    if (done) {
        init_raw_    = init_buf_;
        // Parsed even when the load was broken off, so the test can see what had arrived by then.
        // Parsing replaces the whole result, so flags and sizes must be filled in afterwards.
        init_        = parse_init(init_buf_);
        init_.flags  = init_flags_;
        init_.sizes  = init_sizes_;
        // A refusal overrides data that parsed well.
        if (rc != 1 && rc != 9)
            init_.ok = false;
        // Emptied for the next load, whose chunk index then starts at 0 again.
        init_buf_.clear();
        init_flags_.clear();
        init_sizes_.clear();
    }
    send_vega(tcpx::vega_emv(seq, 0, 0, rc, ""));
}

tcpx_terminal::init_data tcpx_terminal::init()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return init_;
}

std::string tcpx_terminal::init_raw()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return init_raw_;
}

void tcpx_terminal::set_init_answer(int chunk, int rcode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Used once, for the chunk with this index counted from 0.
    init_answers_[chunk] = rcode;
}

void tcpx_terminal::set_init_from_file(int rcode)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // A negative value lets the result of the last load decide again.
    init_from_file_ = rcode;
}

bool tcpx_terminal::autoinit()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return autoinit_;
}

std::string tcpx_terminal::loadid_record()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return loadid_rec_;
}

std::map<std::string, std::string> tcpx_terminal::keys()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return keys_;
}

std::string tcpx_terminal::mac_of(const std::string &data)
{
    // A 32-bit FNV-1a hash written as eight hex digits; empty data gives 811C9DC5. No key enters
    // into it, so keys loaded with message 40 do not change the result.
    uint32_t h = 2166136261u;
    for (char c : data) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    char t[16];
    std::snprintf(t, sizeof(t), "%08X", static_cast<unsigned>(h));
    return t;
}

void tcpx_terminal::mac_message(const std::string &id, const std::string &data)
{
    if (data.size() < 4) {
        send(id, "1");
        return;
    }
    // Both numbers are two hex digits, the packet's own and that of the last one. Data adds up
    // over the packets, and the answer comes when the two are equal.
    int n    = std::stoi(data.substr(0, 2), nullptr, 16);
    int last = std::stoi(data.substr(2, 2), nullptr, 16);
    if (n == 0) {
        // "00" last "01" sixteen "0" [MAC] length(4 hex) data
        mac_verify_ = id == "6G";
        size_t at   = 4 + 2 + 16;
        mac_given_  = mac_verify_ ? data.substr(at, 8) : "";
        at += mac_verify_ ? 8 : 0;
        // The four length digits are skipped. The data starts at 26 for 6E, and at 34 for 6G,
        // where eight MAC characters come first.
        mac_buf_ = data.size() > at + 4 ? data.substr(at + 4) : "";
    } else {
        mac_buf_ += data.substr(4);
    }
    if (n != last)
        return;
    std::string mac = mac_of(mac_buf_);
    // The first "0" says that the command was done and the second character whether the MAC
    // matched: "00" for equal, "01" for different.
    if (mac_verify_)
        send("6G", std::string("0") + (mac == mac_given_ ? "0" : "1"));
    else
        send("6E", "0" + mac);
}

// ---- card entry ----

void tcpx_terminal::present_swipe(const std::string &track2, const std::string &track1, int status, int t1status)
{
    std::string d;
    // Both tracks are sent as a length byte and shifted characters. Track 2 is lowered by 0x30, so
    // '=' becomes 0x0D; track 1 by 0x20, so 'A' becomes 0x21.
    d += static_cast<char>(track2.size());
    for (char c : track2)
        d += static_cast<char>(c - 0x30);
    d += static_cast<char>(t1status);
    d += static_cast<char>(track1.size());
    for (char c : track1)
        d += static_cast<char>(c - 0x20);
    std::string reply;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // If reader 5 is waiting, it reports the swipe: its reply status is 0 and the swipe's
        // status moves to the front of the data. Otherwise reader 4 carries it as the reply
        // status.
        if (waiting_[5]) {
            waiting_[5] = false;
            reply       = tcpx::card_reply(5, 0, std::string(1, static_cast<char>(status)) + d);
        } else {
            waiting_[4] = false;
            reply       = tcpx::card_reply(4, status, d);
        }
    }
    // Sent after the lock is released, for the same lock order as in send_kernel.
    send("F0", reply);
}

void tcpx_terminal::present_swipe_raw(int reader, int status, const std::string &data)
{
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // The wait is cleared first, so the next key prompt no longer takes this reader for busy.
        waiting_[reader] = false;
    }
    send("F0", tcpx::card_reply(reader, status, data));
}

void tcpx_terminal::present_insert(int status, bool hybrid)
{
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        card_in_ = true;
        waiting_[hybrid ? 5 : 7] = false;
    }
    // Reader 5 reports an insertion with status 1 whatever status was passed; only reader 7 uses
    // the argument.
    send("F0", hybrid ? tcpx::card_reply(5, 1, "") : tcpx::card_reply(7, status, ""));
}

void tcpx_terminal::set_insert_on_wait(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    insert_on_wait_ = on;
}

void tcpx_terminal::remove_card()
{
    bool waited = false;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        card_in_ = false;
        // Read before it is cleared, since a removal is reported only if the host asked to wait
        // for it.
        waited   = waiting_[107];
        waiting_[107] = false;
    }
    if (waited)
        send("F0", tcpx::card_reply(7, 0, ""));
}

void tcpx_terminal::set_card_in(bool in)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Changes the state silently; present_insert and remove_card are the ones that tell the host.
    card_in_ = in;
}

bool tcpx_terminal::card_in()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return card_in_;
}

void tcpx_terminal::press_key(char key)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Nothing is sent now: the key waits for the next prompt of message 58, one key per prompt.
    keys_pressed_.push_back(key);
}

void tcpx_terminal::set_keyed(const std::string &status, const std::string &exp, const std::string &account)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    keyed_status_  = status;
    keyed_exp_     = exp;
    keyed_account_ = account;
}

void tcpx_terminal::set_card_pan(const std::string &pan)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // The full number with its last digit, which the check in message 69 takes off itself.
    card_pan_ = pan;
}

void tcpx_terminal::set_pin_status(char status)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    pin_status_ = status;
}

bool tcpx_terminal::pin_account_ok()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Tells about the latest message 69 and stays false as long as no card number is set.
    return pin_ok_;
}

std::string tcpx_terminal::pin_account_field()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return pin_field_;
}

void tcpx_terminal::script_kernel(int on_scode, std::vector<kmsg> msgs)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // One list answers one request of this code, and further lists wait their turn.
    kscript_[on_scode].push_back(std::move(msgs));
}

void tcpx_terminal::set_cless_answers(std::deque<std::pair<int, int>> answers)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Pairs of service and result code, one per request of code 25; once they run out, 25 with 1
    // is the answer.
    cless_answers_ = std::move(answers);
}

} // namespace sim
