// Simulated ID TECH NGA reader (see nga_sim.hpp).
#include "sim/nga_sim.hpp"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sim {
namespace nga {

namespace {

// Takes both letter cases; -1 marks a character that is no hex digit, which unhex uses as its stop
// sign.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Low byte first, so 300 (0x012C) gives 2C 01. Only the low 16 bits are kept.
std::string le16(size_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// Picks the shortest form: 5 gives 05, 200 gives 81 C8, 300 gives 82 01 2C. Unlike the frame
// length, the two-byte form is high byte first, and it holds at most 65535.
std::string ber_len(size_t n)
{
    if (n < 0x80)
        return std::string(1, static_cast<char>(n));
    if (n < 0x100)
        return std::string{'\x81', static_cast<char>(n)};
    return std::string{'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

// One BER item off the front of s (standard length forms only).
bool next_item(const std::string &s, size_t *pos, tlv_item *it)
{
    size_t p = *pos;
    if (p >= s.size())
        return false;
    size_t t0 = p;
    unsigned char b = static_cast<unsigned char>(s[p++]);
    // Low five bits all set mean that the tag goes on, and each further byte with bit 7 set is
    // followed by another: DF EE 25 is read as one tag because EE has bit 7 set and 25 does not.
    if ((b & 0x1F) == 0x1F) {
        do {
            if (p >= s.size())
                return false;
            b = static_cast<unsigned char>(s[p++]);
        } while (b & 0x80);
    }
    std::string tag = tohex(s.substr(t0, p - t0));
    if (p >= s.size())
        return false;
    size_t len = static_cast<unsigned char>(s[p++]);
    // The low seven bits count the length bytes; only one or two are taken, so 82 01 00 means 256.
    // The flagged lengths that tlv() makes (A1, C1, E1) give a count over two and are refused
    // here.
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0 || n > 2 || p + n > s.size())
            return false;
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = (len << 8) | static_cast<unsigned char>(s[p++]);
    }
    if (p + len > s.size())
        return false;
    // *it and *pos change only once the whole item is known to fit, so a failed read leaves the
    // caller's position where it was.
    it->tag   = tag;
    it->value = s.substr(p, len);
    *pos      = p + len;
    return true;
}

// No bounds check here: the caller must know that s holds p + 1.
size_t rd16(const std::string &s, size_t p)
{
    return static_cast<unsigned char>(s[p]) | (static_cast<size_t>(static_cast<unsigned char>(s[p + 1])) << 8);
}

} // namespace

// Stops at the first pair with a bad digit and returns the bytes read so far; an odd last digit is
// ignored, so "0A0" gives the single byte 0A.
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string tohex(const std::string &bytes)
{
    static const char d[] = "0123456789ABCDEF";
    std::string       out;
    // The unsigned loop variable matters: a signed char of 0x80 or more would give a negative
    // index into d.
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// A payload of the single byte 06 becomes 02 01 00 06 06 06 03: length 1, the payload, then XOR
// and sum, which are equal for one byte.
std::string frame(const std::string &payload)
{
    unsigned char x = 0, s = 0;
    for (unsigned char c : payload) {
        x ^= c;
        s = static_cast<unsigned char>(s + c);
    }
    return "\x02" + le16(payload.size()) + payload + std::string{static_cast<char>(x), static_cast<char>(s), '\x03'};
}

std::string frame_bad_sum(const std::string &payload)
{
    std::string f = frame(payload);
    // The second byte from the end is SUM; LRC and the closing 03 stay right, so the sum is the
    // only thing wrong with the frame.
    f[f.size() - 2] = static_cast<char>(f[f.size() - 2] + 1);
    return f;
}

// A 70-byte input gives two reports: BF (63 with bit 7 set) and 63 bytes, then 07, 7 bytes and 56
// zeros. Exactly 63 bytes fit one report, with first byte 3F and no continuation bit.
std::vector<std::string> hid_reports(const std::string &f)
{
    std::vector<std::string> reps;
    for (size_t off = 0; off < f.size(); off += 63) {
        size_t      n = std::min<size_t>(63, f.size() - off);
        std::string r(64, '\0');
        r[0] = static_cast<char>(n | (off + n < f.size() ? 0x80 : 0));
        r.replace(1, n, f.substr(off, n));
        reps.push_back(r);
    }
    return reps;
}

std::vector<std::string> deframe(std::string *buf, size_t *bad)
{
    std::vector<std::string> out;
    for (;;) {
        size_t stx = buf->find('\x02');
        if (stx == std::string::npos) {
            buf->clear();
            break;
        }
        buf->erase(0, stx);
        // Six bytes is a frame with an empty payload: STX, two length bytes, LRC, SUM and the
        // closing 03. A shorter or incomplete frame stays in *buf, so the next call can finish it
        // once more bytes are appended.
        if (buf->size() < 6)
            break;
        size_t l = rd16(*buf, 1);
        if (buf->size() < l + 6)
            break;
        std::string p = buf->substr(3, l);
        // Building the frame again from its payload and comparing the two checks LRC, SUM and the
        // closing 03 in one go.
        std::string f = frame(p);
        if (buf->compare(0, l + 6, f) == 0) {
            out.push_back(p);
        } else if (bad != nullptr) {
            (*bad)++;
        }
        // Good or bad, the frame is taken off by its stated length, and the search for the next
        // STX starts after it.
        buf->erase(0, l + 6);
    }
    return out;
}

std::string tlv(const std::string &tag_hex, const std::string &value, bool masked, bool encrypted)
{
    std::string l = ber_len(value.size());
    if (masked || encrypted) {
        // The flags need a first byte of the long form; in a short length they would change the
        // length itself. Five bytes, masked and encrypted, go from 05 to 81 05 and then to E1 05.
        if (l.size() == 1)
            l = std::string{'\x81', l[0]};
        unsigned char b0 = static_cast<unsigned char>(l[0]);
        if (masked)
            b0 |= 0x20;
        if (encrypted)
            b0 |= 0x40;
        l[0] = static_cast<char>(b0);
    }
    return unhex(tag_hex) + l + value;
}

// The two low bits of the high byte carry the flags, so bits 8 and 9 of the code are lost: 0x0002
// with flag0 gives 01 02.
std::string result_aug(uint16_t code, bool flag0, bool flag1)
{
    unsigned char b0 = static_cast<unsigned char>(((code >> 8) & 0xFC) | (flag0 ? 1 : 0) | (flag1 ? 2 : 0));
    return std::string{static_cast<char>(b0), static_cast<char>(code & 0xFF)};
}

std::string result_sp(uint16_t code) { return tlv("DFEE25", result_aug(code)); }

std::string display_message(const std::vector<lcd_line> &lines, const std::string &lang)
{
    std::string body;
    for (const auto &l : lines) {
        if (l.code >= 0) {
            body.push_back(static_cast<char>(0x80 | l.line));
            body.push_back(static_cast<char>(l.code));
        } else {
            body.push_back(static_cast<char>(l.line));
            body += l.text;
        }
        body.push_back('\x1C');
    }
    return le16(lang.size()) + lang + le16(body.size()) + body;
}

// The order of the parts is fixed: status, three lengths, two flag bytes, optional additional
// bytes, masked tracks, encrypted tracks, hashes, serial, KSN, MAC, trailing bytes.
std::string card_data(const card_record &r)
{
    std::string out;
    unsigned    status = r.additional ? 0x40 : 0x00;
    out.push_back(static_cast<char>(status));
    // A clear swipe puts the length of its whole text in the first byte and zero in the other two.
    // Each length is a single byte, so it holds at most 255.
    for (int i = 0; i < 3; i++)
        out.push_back(static_cast<char>(r.plain.empty() ? r.tracks[i].size() : (i == 0 ? r.plain.size() : 0)));
    unsigned cm = static_cast<unsigned>(r.e2e_bits) | (r.fallback ? 0x20 : 0) | (r.serial.empty() ? 0 : 0x80);
    unsigned eh = r.ksn.empty() ? 0 : 0x80;
    // In eh, bits 0 to 2 mark encrypted tracks and bits 3 to 5 hashed ones: tracks 1 and 2 both
    // encrypted and hashed, with a KSN, give 0x80 + 0x03 + 0x18 = 0x9B.
    for (int i = 0; i < 3; i++) {
        cm |= r.masked[i] ? (1u << i) : 0;
        eh |= r.encrypted[i] ? (1u << i) : 0;
        eh |= r.hashed[i] ? (1u << (3 + i)) : 0;
    }
    out.push_back(static_cast<char>(cm));
    out.push_back(static_cast<char>(eh));
    if (r.additional) {
        out.push_back(static_cast<char>(r.add1));
        // The second additional byte is sent only when the first is not zero.
        if (r.add1 != 0)
            out.push_back(static_cast<char>(r.add2));
    }
    // A clear swipe ends here: tracks, hashes, serial, KSN and MAC are not written, though the
    // flag bytes above still follow their fields.
    if (!r.plain.empty())
        return out + r.plain + r.trailing;
    for (int i = 0; i < 3; i++)
        if (r.masked[i])
            out += r.tracks[i];
    for (int i = 0; i < 3; i++)
        if (r.encrypted[i])
            out += r.enc[i];
    // Bit 0 of add2 picks the hash length. The hashes are filler, 11, 22 or 33 repeated, so the
    // track each belongs to shows in the output.
    size_t hlen = (r.add2 & 1) ? 32 : 20;
    for (int i = 0; i < 3; i++)
        if (r.hashed[i])
            out += std::string(hlen, static_cast<char>(0x11 * (i + 1)));
    out += r.serial;
    out += r.ksn;
    if (r.add2 & 0x20)
        out += le16(r.mac.size()) + r.mac + std::string(10, '\x77');
    return out + r.trailing;
}

// On failure *out keeps the items read before the bad one. Empty input is a success with no items.
bool parse_tlvs(const std::string &bytes, std::vector<tlv_item> *out)
{
    size_t pos = 0;
    out->clear();
    while (pos < bytes.size()) {
        tlv_item it;
        if (!next_item(bytes, &pos, &it))
            return false;
        out->push_back(it);
    }
    return true;
}

std::string with_txn_tags(const std::string &tlvs, const std::string &amount, uint16_t atc, uint32_t un)
{
    std::vector<tlv_item> items;
    if (!parse_tlvs(tlvs, &items))
        return tlvs;
    // These values go high byte first, unlike the little endian lengths of the frames.
    const std::string un_b{static_cast<char>(un >> 24), static_cast<char>(un >> 16), static_cast<char>(un >> 8),
                           static_cast<char>(un)};
    const std::string atc_b{static_cast<char>(atc >> 8), static_cast<char>(atc)};
    // An empty value means "nothing to put in". An empty amount therefore leaves a scripted 9F02
    // alone, and clearing a value once used keeps it from being added again at the end; a second
    // item with the same tag is copied as it came.
    std::vector<tlv_item> own = {{"9F02", amount}, {"9F36", atc_b}, {"9F37", un_b}};
    std::string out;
    for (const auto &it : items) {
        bool replaced = false;
        for (auto &o : own) {
            if (it.tag == o.tag && !o.value.empty()) {
                out += tlv(o.tag, o.value);
                o.value.clear();
                replaced = true;
            }
        }
        if (!replaced)
            out += tlv(it.tag, it.value);
    }
    for (const auto &o : own)
        if (!o.value.empty())
            out += tlv(o.tag, o.value);
    return out;
}

bool parse_terminal(const std::string &b, terminal_record *out)
{
    if (b.size() < 2)
        return false;
    out->count = rd16(b, 0);
    // The stated count must equal the number of items found, so a record with a wrong count is
    // refused even if its TLVs read well.
    return parse_tlvs(b.substr(2), &out->tags) && out->tags.size() == out->count;
}

// Layout: AID length (two bytes), AID, item count (two bytes), TLVs. With a 7-byte AID the count
// is at offset 9 and the TLVs start at 11.
bool parse_aid(const std::string &b, aid_record *out)
{
    if (b.size() < 2)
        return false;
    size_t al = rd16(b, 0);
    if (b.size() < 2 + al + 2)
        return false;
    out->aid   = tohex(b.substr(2, al));
    out->count = rd16(b, 2 + al);
    return parse_tlvs(b.substr(4 + al), &out->tags) && out->tags.size() == out->count;
}

bool parse_capk(const std::string &b, capk_record *out)
{
    // The fixed part is 34 bytes, ending with the modulus length at offset 32. The size must then
    // match exactly: a 128-byte modulus makes a record of 162 bytes.
    if (b.size() < 5 + 1 + 2 + 20 + 4 + 2)
        return false;
    out->rid      = tohex(b.substr(0, 5));
    out->index    = tohex(b.substr(5, 1));
    out->hash_alg = static_cast<unsigned char>(b[6]);
    out->key_alg  = static_cast<unsigned char>(b[7]);
    out->hash     = tohex(b.substr(8, 20));
    out->exponent = tohex(b.substr(28, 4));
    size_t ml     = rd16(b, 32);
    if (b.size() != 34 + ml)
        return false;
    out->modulus = tohex(b.substr(34, ml));
    return true;
}

bool parse_txn_request(const std::string &b, bool start, bool with_len, txn_request *out)
{
    size_t nff = start ? 4 : 2;
    if (b.size() < 1 + nff)
        return false;
    out->flag  = static_cast<unsigned char>(b[0]);
    out->ffs   = b.substr(1, nff);
    size_t pos = 1 + nff;
    if (with_len) {
        // The block length must cover exactly what follows it; both missing and extra bytes fail.
        if (b.size() < pos + 2 || rd16(b, pos) != b.size() - pos - 2)
            return false;
        pos += 2;
    }
    return parse_tlvs(b.substr(pos), &out->tags);
}

// ---- the reader ----

reader::reader(std::unique_ptr<peer_link> link, bool hid) : link_(std::move(link)), hid_(hid)
{
    // Non-blocking, because run() reads the pipe until it is empty and would otherwise hang there.
    // Without a pipe both ends are -1, and the thread notices a stop when its poll times out.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
}

reader::~reader()
{
    // The thread must be joined before the pipe it polls is closed.
    stop();
    if (wake_[0] != -1)
        ::close(wake_[0]);
    if (wake_[1] != -1)
        ::close(wake_[1]);
}

void reader::on(const std::string &prefix_hex, std::vector<action> actions, bool once)
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back({unhex(prefix_hex), std::move(actions), once});
}

void reader::set_default_ack(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    default_ack_ = on;
}

void reader::set_handler(handler_fn fn)
{
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(fn);
}

void reader::send(const std::vector<action> &actions)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!link_->connected())
        link_->accept(3000); // the host may have opened it a moment ago
    // The lock is held for the whole list, so these writes cannot mix with an answer from the
    // reader's thread.
    perform(actions);
}

void reader::start()
{
    std::lock_guard<std::mutex> g(mu_);
    if (running_)
        return;
    running_ = true;
    stop_    = false;
    thr_     = std::thread([this] { run(); });
}

void reader::stop()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_)
            return;
        stop_ = true;
    }
    // The lock is released by now: run() needs it to see stop_, so joining with it held would
    // deadlock. The byte in the pipe cuts the poll short.
    if (wake_[1] != -1) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    thr_.join();
    running_ = false;
}

std::vector<std::string> reader::requests()
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

size_t reader::bad_frames()
{
    std::lock_guard<std::mutex> g(mu_);
    return bad_;
}

std::string reader::raw_in()
{
    std::lock_guard<std::mutex> g(mu_);
    return raw_;
}

std::vector<std::string> reader::raw_reports()
{
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
}

// n counts from the reader's creation, as requests_ is never cleared. The thread holds the lock
// while it answers, so when this returns true those requests have had their answers performed too.
bool reader::wait_requests(size_t n, int wait_ms)
{
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(wait_ms), [&] { return requests_.size() >= n; });
}

size_t reader::written() { return written_; }

// Taking the lock first waits until the thread has finished the batch it is working on.
bool reader::idle()
{
    std::lock_guard<std::mutex> g(mu_);
    return !link_->in_flight();
}

void reader::run()
{
    for (;;) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_)
                return;
            if (!link_->connected())
                link_->accept(0);
            fd = link_->wait_fd();
        }
        // The poll runs without the lock, so tests can add rules or send meanwhile. With no
        // descriptor to watch, only the pipe is polled, and the short 5 ms timeout makes the loop
        // try accept again soon.
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        ::poll(p, fd == -1 ? 1 : 2, fd == -1 ? 5 : 50);
        char drain[64];
        while (::read(wake_[0], drain, sizeof(drain)) > 0) {
        }
        std::lock_guard<std::mutex> g(mu_);
        if (stop_)
            return;
        if (!link_->connected())
            continue;
        // Reads until the link has no more to give: zero drops the link, and a negative result
        // just ends this round.
        for (;;) {
            std::string b;
            long        r = link_->read(&b);
            if (r > 0) {
                take(b);
                continue;
            }
            if (r == 0)
                link_->drop();
            break;
        }
    }
}

void reader::take(const std::string &bytes)
{
    if (hid_) {
        reports_.push_back(bytes);
        if (bytes.empty())
            return;
        size_t n    = static_cast<unsigned char>(bytes[0]) & 0x7F;
        bool   more = (static_cast<unsigned char>(bytes[0]) & 0x80) != 0;
        // The count byte says how much is payload and how much padding; it is also capped by the
        // bytes really there. Pieces gather in hid_msg_ and reach inbuf_ only with the last report
        // of a message.
        hid_msg_ += bytes.substr(1, std::min(n, bytes.size() - 1));
        if (more)
            return;
        raw_ += hid_msg_;
        inbuf_ += hid_msg_;
        hid_msg_.clear();
    } else {
        raw_ += bytes;
        inbuf_ += bytes;
    }
    for (const auto &p : deframe(&inbuf_, &bad_)) {
        requests_.push_back(p);
        cv_.notify_all();
        answer(p);
    }
}

void reader::answer(const std::string &payload)
{
    if (!late_.empty() && payload.compare(0, late_prefix_.size(), late_prefix_) == 0) {
        // The held list is moved out first, because performing it may meet another late action,
        // which stores new answers in late_.
        std::vector<action> held;
        held.swap(late_);
        late_prefix_.clear();
        perform(held);
    }
    // From the back, so that a newer rule overrides an older one with the same prefix. An empty
    // prefix matches every request.
    for (size_t i = rules_.size(); i-- > 0;) {
        rule &r = rules_[i];
        if (r.used || payload.compare(0, r.prefix.size(), r.prefix) != 0)
            continue;
        if (r.once)
            r.used = true;
        std::vector<action> acts = r.actions;
        perform(acts);
        return;
    }
    // The lock is held here, so a handler that calls a reader method taking it, such as on() or
    // send(), would deadlock.
    if (handler_) {
        std::vector<action> acts;
        if (handler_(payload, &acts)) {
            perform(acts);
            return;
        }
    }
    if (default_ack_)
        perform({ack()});
}

void reader::perform(const std::vector<action> &actions)
{
    std::vector<size_t> split;
    size_t              coalesce = 0;
    std::string         pending;
    for (size_t i = 0; i < actions.size(); i++) {
        const action &a = actions[i];
        std::string   bytes;
        switch (a.kind) {
            case action_kind::ack:
                bytes = frame("\x06" + a.data);
                break;
            case action_kind::nak:
                bytes = frame(std::string{'\x15', static_cast<char>(a.code >> 8), static_cast<char>(a.code & 0xFF)});
                break;
            case action_kind::raw_payload:
                bytes = frame(a.data);
                break;
            case action_kind::junk:
                bytes = a.data;
                break;
            case action_kind::bad_sum:
                bytes = frame_bad_sum(a.data);
                break;
            // Split and coalesce write nothing themselves; they set how the following answers go
            // out. Coalesce comes first: a split set as well waits until the joined answers are
            // written.
            case action_kind::split:
                split = a.sizes;
                continue;
            case action_kind::coalesce:
                coalesce = a.sizes.empty() ? 0 : a.sizes[0];
                continue;
            case action_kind::silence:
                continue;
            case action_kind::disconnect:
                // Ends the list at once; answers gathered for a joined write are dropped with it.
                link_->drop();
                return;
            case action_kind::late:
            case action_kind::late_until:
                // Held answers add up across lists, but the latest prefix applies to all of them.
                // Setting i to the end stops the loop while still letting the pending bytes below
                // go out.
                late_.insert(late_.end(), actions.begin() + static_cast<long>(i) + 1, actions.end());
                late_prefix_ = a.kind == action_kind::late_until ? a.data : std::string();
                i            = actions.size();
                continue;
        }
        if (coalesce > 0) {
            pending += bytes;
            if (--coalesce == 0) {
                write_bytes(pending);
                pending.clear();
            }
            continue;
        }
        if (!split.empty()) {
            size_t off = 0;
            // Sizes {1, 3} on a 7-byte frame write 1, 3 and then the remaining 3 bytes. The pause
            // gives the host a chance to read each piece on its own.
            for (size_t s : split) {
                if (off >= bytes.size())
                    break;
                write_bytes(bytes.substr(off, s));
                off += s;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (off < bytes.size())
                write_bytes(bytes.substr(off));
            split.clear();
            continue;
        }
        write_bytes(bytes);
    }
    // Reached with bytes left when the list held fewer answers than coalesce asked for.
    if (!pending.empty())
        write_bytes(pending);
}

void reader::write_bytes(const std::string &bytes)
{
    if (!link_->connected())
        return;
    // Counted only while connected, and before the cut into reports, so HID count bytes and
    // padding are not included.
    written_ += bytes.size();
    if (!hid_) {
        link_->write(bytes);
        return;
    }
    // Over HID the bytes are cut into reports: whole frames by their own
    // continuation bits, anything else (junk, pieces) as single reports.
    for (const auto &r : hid_reports(bytes))
        link_->write(r);
}

} // namespace nga
} // namespace sim
