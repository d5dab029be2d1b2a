// Simulated Verifone XPI PIN pad (see xpi_sim.hpp).
#include "sim/xpi_sim.hpp"

#include <quarnix/formats.h>
#include <quarnix/io.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace sim {

namespace xpi {

namespace {

// These commands carry a two-byte binary length right after their three characters, and those
// length bytes may hold any value, ETX included. A command missing here is framed by its ETX, so
// one with binary data would be cut short.
bool with_length(const std::string &cmd)
{
    return cmd == "C30" || cmd == "C32" || cmd == "C34" || cmd == "C36" || cmd == "D50";
}

std::string upper(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string hexs(const std::string &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string        o;
    for (unsigned char c : b) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

} // namespace

// Sizes a frame body from the bytes read so far: -1 while they can't decide, -2 for a body with no
// length field, which ends at its ETX, else the full body length. "D50" followed by 01 02 gives 5
// + 258 = 263, counting the command and the two length bytes.
long request_body_len(const std::string &a)
{
    // An ETX this early means the whole body is shorter than a command, so waiting for a third
    // character would stall.
    if (a.size() < 3)
        return a.find(static_cast<char>(wire::ETX)) != std::string::npos ? -2 : -1;
    if (!with_length(upper(a.substr(0, 3))))
        return -2;
    if (a.size() < 5)
        return -1;
    size_t l = (static_cast<size_t>(static_cast<unsigned char>(a[3])) << 8) | static_cast<unsigned char>(a[4]);
    return static_cast<long>(5 + l);
}

// The length is big-endian and counts the data alone, not cmd or code: 300 bytes of data give 01
// 2C. Only 16 bits are sent, so data must stay within 65535 bytes.
std::string len_reply(const std::string &cmd, const std::string &code, const std::string &data)
{
    std::string b = cmd + code;
    b += static_cast<char>((data.size() >> 8) & 0xFF);
    b += static_cast<char>(data.size() & 0xFF);
    return b + data;
}

// Splits BER-style TLV into pairs of upper-case hex tag and raw value, in order and with
// duplicates kept. Empty input is valid and adds nothing. On false, out still holds the elements
// read before the bad one, so a caller must not use it.
bool parse_tlv(const std::string &bytes, std::vector<std::pair<std::string, std::string>> *out)
{
    size_t i = 0;
    while (i < bytes.size()) {
        size_t t0 = i;
        auto   b  = static_cast<unsigned char>(bytes[i++]);
        // Low five bits all set mean the tag goes on, and each further byte with its top bit set
        // is followed by another. DF E0 01 is read as one tag, "DFE001".
        if ((b & 0x1F) == 0x1F) {
            while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0x80))
                i++;
            if (i >= bytes.size())
                return false;
            i++;
        }
        std::string tag = hexs(bytes.substr(t0, i - t0));
        if (i >= bytes.size())
            return false;
        size_t len = static_cast<unsigned char>(bytes[i++]);
        // Long form: the low seven bits tell how many length bytes follow, so 82 01 00 means 256.
        // A count of 0 (indefinite length) and more than three bytes are refused.
        if (len & 0x80) {
            size_t n = len & 0x7F;
            if (n == 0 || n > 3 || i + n > bytes.size())
                return false;
            len = 0;
            for (size_t k = 0; k < n; k++)
                len = (len << 8) | static_cast<unsigned char>(bytes[i++]);
        }
        if (i + len > bytes.size())
            return false;
        out->emplace_back(tag, bytes.substr(i, len));
        i += len;
    }
    return true;
}

// Gives the raw 20 digest bytes, not hex, so that upload() can compare them directly with a TLV
// value.
std::string sha1(const std::string &bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int  n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(md), n);
}

} // namespace xpi

xpi_terminal::xpi_terminal(std::unique_ptr<peer_link> link, xpi_profile profile)
    : peer_(std::move(link)), prof_(std::move(profile))
{
    // The filter decides on a frame before its ACK, while the frame handler acts on the request
    // and answers it. The sizer is needed for bodies whose binary data may contain an ETX.
    peer_.set_auto_accept(true);
    peer_.set_frame_sizer(xpi::request_body_len);
    peer_.on_frame([this](dev_peer &, const std::string &body) { on_body(body); });
    peer_.set_frame_filter([this](const std::string &body) { return judge(body); });
}

// The peer's callbacks use this object, so the peer must stop before the members go away.
xpi_terminal::~xpi_terminal() { peer_.stop(); }

void xpi_terminal::set_key(const std::string &v)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    key_ = v;
}
void xpi_terminal::set_selection(const std::string &v)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    selection_ = v;
}
void xpi_terminal::set_entry(const std::string &v)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    entry_ = v;
}
void xpi_terminal::set_amount(const std::string &v)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    amount_ = v;
}
void xpi_terminal::set_serial(const std::string &v)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    prof_.serial = v;
}
// Scripted bodies queue up per command, one used per request, and replace the terminal's own
// answer. They still pass through reply(), so holding and delay apply to them too.
void xpi_terminal::script_reply(const std::string &cmd, const std::string &body)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    scripted_[cmd].push_back(body);
}
void xpi_terminal::hold(const std::string &cmd)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    held_cmds_.push_back(cmd);
}
void xpi_terminal::split_next_reply(std::vector<size_t> sizes, int gap_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    split_     = std::move(sizes);
    split_gap_ = gap_ms;
}

// Ends the holding and sends the held answers in the order they were made. They are taken out
// under the lock and written after it is dropped, because put_reply() also reads the peer's
// record, which has its own lock.
void xpi_terminal::release()
{
    std::vector<std::string> out;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        held_cmds_.clear();
        out.swap(held_);
    }
    for (const auto &b : out)
        put_reply(b);
}
void xpi_terminal::release_on(const std::string &cmd)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    release_on_ = cmd;
}
void xpi_terminal::release_after(const std::string &cmd)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    release_after_ = cmd;
}
// The request whose answer is held must not release it. So until_next_ only becomes release_on_
// once reply() has held an answer, and the following request of cmd then lets it out ahead of its
// own answer.
void xpi_terminal::hold_until_next(const std::string &cmd)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    held_cmds_.push_back(cmd);
    until_next_ = cmd;
}
void xpi_terminal::forget_held()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    held_cmds_.clear();
    held_.clear();
}
// Unlike forget_held(), this keeps the answers already held, so a later release can still send
// them.
void xpi_terminal::stop_holding()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    held_cmds_.clear();
}
// Takes the answer of the next request of cmd and sends it when the after-th later request of cmd
// arrives. With 2, the first request's answer goes out at the third. With 0 or less it never comes
// due.
void xpi_terminal::late_answer(const std::string &cmd, int after)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    late_.push_back({cmd, after, false, std::string()});
}
void xpi_terminal::late_joined(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    late_joined_ = on;
}
void xpi_terminal::set_cancel_answered(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    cancel_answered_ = on;
}
void xpi_terminal::answer_after(int ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    delay_ms_ = ms;
}

// One fault is used up per frame received, so copies counts the host's resends as well: with 2,
// the first send and the first resend are refused and the next frame is judged normally.
void xpi_terminal::refuse_with_eot(const std::string &cmd, int copies)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (int i = 0; i < copies; i++)
        faults_[cmd].push_back(link_fault::eot_refuse);
}
void xpi_terminal::eot_before_ack(const std::string &cmd, bool with_answer)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_[cmd].push_back(with_answer ? link_fault::eot_then_ack_with_answer : link_fault::eot_then_ack);
}
void xpi_terminal::ack_with_answer(const std::string &cmd, bool before)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_[cmd].push_back(before ? link_fault::ack_before_answer : link_fault::ack_after_answer);
}
void xpi_terminal::ack_after_answer_read(const std::string &cmd)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    faults_[cmd].push_back(link_fault::ack_after_answer_read);
}
// Clearing reply_unacked_ on each call means that only replies sent after it can hold up a
// request.
void xpi_terminal::wait_for_host_ack(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    wait_host_ack_ = on;
    reply_unacked_ = false;
}
void xpi_terminal::release_with_next_request()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    release_on_next_ = true;
}
size_t xpi_terminal::passed_over()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return passed_over_;
}
// The result is 0 or 1, not a full count, since only the latest reply is tracked: reply_mark_ is
// the size of the peer's event record just before it went out, and a later ACK event settles it.
size_t xpi_terminal::unacked_replies()
{
    // The peer's record first: its lock is never taken under this one off
    // the peer's thread.
    auto ev = peer_.events();
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (!reply_unacked_)
        return 0;
    for (size_t i = reply_mark_; i < ev.size(); i++) {
        if (ev[i].kind == dev_peer::event::ack)
            return 0;
    }
    return 1;
}

// Asked by the peer for each good frame before its ACK, on the peer's thread.
dev_peer::verdict xpi_terminal::judge(const std::string &body)
{
    dev_peer::verdict        v;
    std::vector<std::string> crossing;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // Answers held for release_with_next_request() go out before this request gets its ACK, so
        // the two cross on the line. If host ACKs are awaited too, sending them marks a reply as
        // unacknowledged, and this same request is passed over just below.
        if (release_on_next_ && !held_.empty()) {
            crossing.swap(held_);
            held_cmds_.clear();
            release_on_next_ = false;
        }
    }
    for (const auto &b : crossing)
        put_reply(b);
    std::lock_guard<std::recursive_mutex> g(mu_);
    // While the host still owes an ACK for a reply, its new request is neither taken nor
    // acknowledged, only counted. A resend is judged afresh.
    if (wait_host_ack_ && reply_unacked_) {
        if (!reply_acked()) {
            passed_over_++;
            v.take = false;
            v.ack.clear();
            return v;
        }
        reply_unacked_ = false;
    }
    // The fault of the longest key the body starts with ("S00200" before
    // "S00").
    auto it = faults_.end();
    for (auto k = faults_.begin(); k != faults_.end(); ++k) {
        if (!k->second.empty() && body.compare(0, k->first.size(), k->first) == 0 &&
            (it == faults_.end() || k->first.size() > it->first.size()))
            it = k;
    }
    if (it == faults_.end())
        return v;
    // A fault is spent as soon as it is picked, so a resend of the same request meets the next
    // fault queued or none.
    link_fault f = it->second.front();
    it->second.pop_front();
    switch (f) {
        case link_fault::eot_refuse:
            v.take = false;
            v.ack  = std::string(1, static_cast<char>(wire::EOT));
            break;
        case link_fault::eot_then_ack: v.ack = std::string(1, static_cast<char>(wire::EOT)) + v.ack; break;
        case link_fault::eot_then_ack_with_answer:
            v.ack  = std::string(1, static_cast<char>(wire::EOT)) + v.ack;
            v.join = dev_peer::verdict::before_answer;
            break;
        case link_fault::ack_before_answer: v.join = dev_peer::verdict::before_answer; break;
        case link_fault::ack_after_answer: v.join = dev_peer::verdict::after_answer; break;
        // The request is still taken and answered, but its ACK is withheld. The mark is set before
        // the answer goes out, so the host's ACK of that answer is certain to lie behind it.
        case link_fault::ack_after_answer_read: {
            v.ack.clear();
            const size_t mark = peer_.events().size();
            peer_.after(2, [this, mark](dev_peer &) { ack_when_answer_read(mark); });
            break;
        }
    }
    return v;
}

// Looks through the peer's events from mark and rearms itself every 2 ms with the same mark until
// the host has acknowledged the answer. Only then is the request's own ACK written.
void xpi_terminal::ack_when_answer_read(size_t mark)
{
    // The host writes nothing but the ACK of a frame of ours while the
    // request waits for its ACK: an ACK after mark is that of the answer.
    auto ev    = peer_.events();
    bool acked = false;
    for (size_t i = mark; i < ev.size() && !acked; i++)
        acked = ev[i].kind == dev_peer::event::ack;
    if (!acked) {
        peer_.after(2, [this, mark](dev_peer &) { ack_when_answer_read(mark); });
        return;
    }
    peer_.write_raw(std::string(1, static_cast<char>(wire::ACK)));
}

// Whether an ACK came after the reply that waits for one (peer's thread,
// both locks held).
bool xpi_terminal::reply_acked()
{
    auto ev = peer_.events();
    for (size_t i = reply_mark_; i < ev.size(); i++) {
        if (ev[i].kind == dev_peer::event::ack)
            return true;
    }
    return false;
}

// Sends one reply frame, using up any split sizes and any late frames waiting in join_prefix_, so
// both affect a single reply only. With neither, the peer does the framing.
void xpi_terminal::put_reply(const std::string &body)
{
    std::vector<size_t> split;
    int                 gap = 0;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        split.swap(split_);
        gap = split_gap_;
    }
    std::string prefix;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        prefix.swap(join_prefix_);
    }
    // Late frames and this reply must reach the host in one read, so the frame is built here and
    // written together with them. The check byte is the XOR of the body and ETX, without STX: "Z8"
    // gives 03 ^ 5A ^ 38 = 61 hex.
    if (split.empty() && !prefix.empty()) {
        unsigned char l = wire::ETX;
        for (unsigned char c : body)
            l ^= c;
        put_reply_raw(prefix + std::string(1, static_cast<char>(wire::STX)) + body + static_cast<char>(wire::ETX) +
                          static_cast<char>(l),
                      true);
        return;
    }
    if (!prefix.empty())
        put_reply_raw(prefix, true);
    if (split.empty()) {
        // Writes nothing, but sets the mark for the awaited ACK. It has to come before the frame,
        // or a quick ACK could be recorded ahead of the mark and be missed.
        put_reply_raw("", true);
        peer_.write_frame(body);
        return;
    }
    // The frame by hand, in pieces a short gap apart (a slow line).
    unsigned char l = wire::ETX;
    for (unsigned char c : body)
        l ^= c;
    std::string f = std::string(1, static_cast<char>(wire::STX)) + body + static_cast<char>(wire::ETX) +
                    static_cast<char>(l);
    size_t off = 0;
    // Sizes past the end of the frame are cut or ignored, and bytes they don't cover follow as a
    // last piece. A 10-byte frame with sizes 3 and 4 goes out as 3, 4 and 3.
    for (size_t n : split) {
        if (off >= f.size())
            break;
        n = std::min(n, f.size() - off);
        put_reply_raw(f.substr(off, n), off == 0);
        off += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    }
    if (off < f.size())
        put_reply_raw(f.substr(off), off == 0);
}

// Notes a reply about to go out (first piece) and writes the bytes given.
void xpi_terminal::put_reply_raw(const std::string &bytes, bool first)
{
    if (first) {
        // The record is read before mu_ is taken, keeping the lock order described in
        // unacked_replies().
        size_t mark = peer_.events().size();
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (wait_host_ack_) {
            reply_unacked_ = true;
            reply_mark_    = mark;
        }
    }
    if (!bytes.empty())
        peer_.write_raw(bytes);
}

std::vector<xpi_terminal::request> xpi_terminal::requests()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return reqs_;
}

std::vector<xpi_terminal::request> xpi_terminal::requests(const std::string &cmd)
{
    std::vector<request> out;
    for (auto &r : requests()) {
        if (r.cmd == cmd)
            out.push_back(r);
    }
    return out;
}

std::map<std::string, xpi_terminal::file> xpi_terminal::files()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return files_;
}

std::string xpi_terminal::ini_value(const std::string &name, const std::string &key)
{
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        auto                                  it = files_.find(name);
        if (it == files_.end() || !it->second.complete)
            return "<none>";
        text = it->second.data;
    }
    M_ini_settings_t *s = M_ini_settings_create();
    M_ini_t          *i = M_ini_read(text.c_str(), s, false, nullptr);
    std::string       v = "<none>";
    if (i != nullptr) {
        // The pointer belongs to the parsed ini, so the value is copied before that is destroyed.
        const char *got = M_ini_kv_get_direct(i, key.c_str(), 0);
        if (got != nullptr)
            v = got;
        M_ini_destroy(i);
    }
    M_ini_settings_destroy(s);
    return v;
}

xpi_profile xpi_terminal::profile()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return prof_;
}

std::string xpi_terminal::clock()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return clock_;
}

// Runs one accepted request: late answers that are due go first, then the request is recorded and
// answered by script or by answer(), then answers released behind it follow. The order of these
// blocks is what puts the frames on the line in the intended order.
void xpi_terminal::on_body(const std::string &body)
{
    // "Z8" is the one two-character command, and everything else splits after three: "S00200"
    // becomes "S00" with data "200".
    std::string cmd = body.size() >= 2 && body.compare(0, 2, "Z8") == 0 ? "Z8" : body.substr(0, 3);
    std::string data = body.substr(cmd.size());
    std::vector<std::string> late;
    std::vector<std::string> after;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (!release_on_.empty() && release_on_ == cmd) {
            release_on_.clear();
            held_cmds_.clear();
            late.swap(held_);
        }
        if (!release_after_.empty() && release_after_ == cmd) {
            release_after_.clear();
            held_cmds_.clear();
            after.swap(held_);
        }
        // Late answers whose time has come with this request.
        for (auto it = late_.begin(); it != late_.end();) {
            // This count runs before the current request can claim an entry below, so a request
            // never counts towards its own delay. An entry whose request gave no answer has an
            // empty body and is dropped silently.
            if (it->taken && it->cmd == cmd && it->after > 0 && --it->after == 0) {
                if (!it->body.empty())
                    late.push_back(it->body);
                it = late_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Held answers of earlier requests land first, while this one waits
    // (in one write with its answer when joined).
    bool joined = false;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        joined = late_joined_ && !late.empty();
        for (const auto &b : late) {
            if (!joined)
                break;
            unsigned char l = wire::ETX;
            for (unsigned char ch : b)
                l ^= ch;
            join_prefix_ += std::string(1, static_cast<char>(wire::STX)) + b + static_cast<char>(wire::ETX) +
                            static_cast<char>(l);
        }
    }
    for (const auto &b : late) {
        if (!joined)
            put_reply(b);
    }
    bool answered = false;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        reqs_.push_back({cmd, data});
        auto it = scripted_.find(cmd);
        if (it != scripted_.end() && !it->second.empty()) {
            std::string r = it->second.front();
            it->second.pop_front();
            // A scripted answer ends a pending card entry, except for S00. Clearing it before
            // reply() also keeps this answer from being held as if it belonged to that entry.
            if (cmd != "S00")
                pending_.clear();
            reply(r);
            answered = true;
        }
    }
    if (!answered) {
        // The first late answer scripted for cmd and not yet taken is this
        // request's.
        {
            std::lock_guard<std::recursive_mutex> g(mu_);
            for (auto &l : late_) {
                if (!l.taken && l.cmd == cmd) {
                    l.taken    = true;
                    // This points into late_, so it is set, used and cleared under one hold of the
                    // lock. The clearing after answer() covers requests that gave no reply, which
                    // would otherwise leave it to catch a later one.
                    capturing_ = &l;
                    break;
                }
            }
            answer(cmd, data);
            capturing_ = nullptr;
        }
    }
    // Joined late answers whose request's own answer did not go out at once
    // go alone.
    std::string alone;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        alone.swap(join_prefix_);
    }
    // Still filled when this request had no answer, or one that was held, captured or delayed. The
    // late frames must not wait for some later reply.
    if (!alone.empty()) {
        put_reply_raw("", true);
        peer_.write_raw(alone);
    }
    // ... or right behind this one's own answer.
    for (const auto &b : after)
        put_reply(b);
}

// An answer passes three stages here: a late entry waiting for it takes it, else a hold keeps it,
// else it is sent, at once or after delay_ms_. Only the first answer of a request is captured.
void xpi_terminal::reply(const std::string &body)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (capturing_ != nullptr) {
        capturing_->body = body;
        capturing_       = nullptr;
        return;
    }
    std::string cmd = body.substr(0, 3);
    for (const auto &h : held_cmds_) {
        // A hold matches the start of the answer or the command of the pending card entry. That
        // second test lets hold("C30") catch a "C31" answer, which doesn't begin with the held
        // command.
        if (body.compare(0, h.size(), h) == 0 || (!pending_.empty() && pending_ == h)) {
            held_.push_back(body);
            if (!until_next_.empty()) {
                // Held until the next request of that command is taken.
                release_on_ = until_next_;
                until_next_.clear();
            }
            return;
        }
    }
    if (delay_ms_ <= 0) {
        put_reply(body);
        return;
    }
    if (!M_event_testclock_active()) {
        peer_.after(delay_ms_, [this, body](dev_peer &) { put_reply(body); });
        return;
    }
    uint64_t                         due  = M_event_testclock_now_ms() + static_cast<uint64_t>(delay_ms_);
    auto                             wait = std::make_shared<std::function<void(dev_peer &)>>();
    std::weak_ptr<std::function<void(dev_peer &)>> self = wait;
    *wait = [this, body, due, self](dev_peer &p) {
        if (M_event_testclock_now_ms() >= due) {
            put_reply(body);
            return;
        }
        auto again = self.lock();
        if (again)
            p.after(2, *again);
    };
    peer_.after(2, [wait](dev_peer &p) { (*wait)(p); });
}

// Makes the terminal's own answer from the profile and the values set by the test. A command not
// listed gets none.
void xpi_terminal::answer(const std::string &cmd, const std::string &data)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    const char FS = xpi::FS;
    if (cmd == "S00") {
        // A cancel ("200") or reset ("211") ends a card entry in progress;
        // clearing the screen ("2") does not.
        if (data != "200" && data != "211")
            return;
        // With cancel answers switched off, the entry ends without its C31 or C33, as the tests
        // below then find nothing pending.
        if (!cancel_answered_)
            pending_.clear();
        if (pending_ == "C30")
            reply(std::string("C31") + static_cast<char>(wire::EOT));
        else if (pending_ == "C32")
            reply(std::string("C33") + static_cast<char>(wire::EOT));
        // Cleared only after reply(), which compares pending_ with the held commands.
        pending_.clear();
        return;
    }
    // Any request other than S00 ends a pending card entry, so a cancel that comes later has
    // nothing to answer.
    pending_.clear();
    if (cmd == "S01" || cmd == "S14")
        return;
    if (cmd == "M42") {
        peer_.after(20, [](dev_peer &p) { p.link().drop(); });
        return;
    }
    if (cmd == "Z8")
        return reply("Z800");
    if (cmd == "S95") {
        std::string b = "S9500";
        b += FS;
        b += "11" + prof_.model + FS + "12" + prof_.version + FS + "14" + prof_.kernel + FS + "15" + prof_.serial;
        return reply(b);
    }
    if (cmd == "E00")
        return reply("E01" + prof_.encryption);
    if (cmd == "E14")
        return reply("E1400" + prof_.keyid);
    if (cmd == "S11")
        return reply("000" + key_);
    // Sent exactly as set, so set_selection() needs the complete body, unlike set_key(), whose
    // value gets "000" in front.
    if (cmd == "S13")
        return reply(selection_);
    if (cmd == "S18")
        return reply("S1800" + std::string(1, FS) + entry_);
    if (cmd == "Z56")
        return reply("Z5600" + amount_);
    if (cmd == "M40")
        return reply("M400MLOADID=" + prof_.loadid);
    // Data without the MLOADID= prefix leaves the stored load id as it was but is still answered
    // with success.
    if (cmd == "M44") {
        if (data.compare(0, 8, "MLOADID=") == 0)
            prof_.loadid = data.substr(8);
        return reply("M4400");
    }
    if (cmd == "M43") {
        clock_ = data;
        return reply("M4300");
    }
    if (cmd == "D50")
        return upload(data);
    static const char *const card_cmds[] = {"D30", "C30", "C32", "C36", "C25", "C34", "S20", "S16", "Z62", "S22", "I02", "E06"};
    for (const char *c : card_cmds) {
        if (cmd == c)
            return card_answer(cmd, data);
    }
}

void xpi_terminal::upload(const std::string &data)
{
    std::vector<std::pair<std::string, std::string>> tlv;
    // The first two bytes are the length field that request_body_len() has already used for
    // framing. Shorter data or broken TLV gets D5002 and changes no file.
    if (data.size() < 2 || !xpi::parse_tlv(data.substr(2), &tlv)) {
        reply("D5002");
        return;
    }
    // The map gives access by tag, where the last of any duplicates wins. The full list, in order,
    // is kept in chunk_tlvs.
    std::map<std::string, std::string> m;
    for (auto &e : tlv)
        m[e.first] = e.second;
    std::string name = m["DFE001"];
    // "flash/a.ini" is stored as "a.ini", the name that files() and ini_value() go by.
    if (name.compare(0, 6, "flash/") == 0)
        name = name.substr(6);
    file &f = files_[name];
    // A DFE002 value of 01 starts the file afresh, dropping an earlier upload of that name.
    // Without it the chunk is appended, so chunks must arrive in order.
    if (m["DFE002"] == std::string(1, '\x01')) {
        f = file{};
    }
    f.chunks++;
    f.chunk_tlvs.push_back(tlv);
    f.data += m["DFE006"];
    // DFE003 marks the last chunk and holds the SHA-1 of the whole file, not of this chunk. On a
    // mismatch the answer is D5004, yet the file still counts as complete and can be read.
    if (m.count("DFE003") != 0) {
        f.complete  = true;
        f.digest_ok = xpi::sha1(f.data) == m["DFE003"];
        reply(f.digest_ok ? "D5000" : "D5004");
        return;
    }
    reply("D5000");
}

} // namespace sim
