// Simulated NEO 2 reader (see neo_sim.hpp).
#include "sim/neo_sim.hpp"

#include <quarnix/io.h>

#include <poll.h>

#include <algorithm>
#include <chrono>

namespace sim {

namespace neo {

namespace {
// Made on first use: frames may be built while other programs' statics are
// made.
const std::string &prefix()
{
    // The explicit length keeps the closing zero byte as part of the 10-byte prefix; built from
    // the literal alone, the string would stop before it.
    static const std::string p("ViVOtech2\0", 10);
    return p;
}
} // namespace

// CRC-16 with polynomial 0x1021, start value 0xFFFF, highest bit first and no final inversion. The
// text "123456789" gives 0x29B1.
uint16_t crc(const std::string &bytes)
{
    uint16_t c = 0xFFFF;
    for (unsigned char b : bytes) {
        c ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; i++)
            c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    }
    return c;
}

// Lays out the prefix (10 bytes), command, sub-command, data length high byte first, data and CRC,
// so n data bytes make a frame of n + 16. In a reply the second byte carries the status.
std::string frame(uint8_t cmd, uint8_t sub, const std::string &data, bool crc_high_first)
{
    std::string f = prefix();
    f.push_back(static_cast<char>(cmd));
    f.push_back(static_cast<char>(sub));
    f.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
    f.push_back(static_cast<char>(data.size() & 0xFF));
    f += data;
    // Taken over everything written so far, prefix and length included; on_stream() checks
    // requests over the same range.
    uint16_t c = crc(f);
    char     lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    f.push_back(crc_high_first ? hi : lo);
    f.push_back(crc_high_first ? lo : hi);
    return f;
}

// Wraps one frame into fixed-size reports, each a type byte and up to report_size - 1 frame bytes,
// filled with zeros. The receiver has to find the end from the frame's own length.
std::vector<std::string> to_reports(const std::string &bytes)
{
    std::vector<std::string> out;
    const size_t             room = report_size - 1;
    if (bytes.size() <= room) {
        std::string r(1, '\x01');
        r += bytes;
        r.resize(report_size, '\0');
        out.push_back(r);
        return out;
    }
    for (size_t at = 0; at < bytes.size(); at += room) {
        bool        first = at == 0;
        bool        last  = at + room >= bytes.size();
        // Data filling two and a half reports goes out with types 2, 3 and 4. The first piece is
        // not also the last here, because data that fits one report was sent above as type 1.
        std::string r(1, static_cast<char>(first ? 2 : last ? 4 : 3));
        r += bytes.substr(at, room);
        r.resize(report_size, '\0');
        out.push_back(r);
    }
    return out;
}

// Picks the shortest length form: 24 is written 18, 200 is 81 C8 and 300 is 82 01 2C. The value
// must be shorter than 65536 bytes, as there is no longer form.
std::string tlv(const std::string &tag, const std::string &value)
{
    std::string t = tag;
    size_t      n = value.size();
    if (n < 0x80) {
        t.push_back(static_cast<char>(n));
    } else if (n < 0x100) {
        t += "\x81";
        t.push_back(static_cast<char>(n));
    } else {
        t += "\x82";
        t.push_back(static_cast<char>(n >> 8));
        t.push_back(static_cast<char>(n & 0xFF));
    }
    return t + value;
}

namespace {
std::string le16(size_t n)
{
    std::string s;
    s.push_back(static_cast<char>(n & 0xFF));
    s.push_back(static_cast<char>((n >> 8) & 0xFF));
    return s;
}
} // namespace

// Language "EN" and lines "A" and "B" give the mode, 00 00, 02 00 45 4E, then 03 00 41 1C 42: each
// text has a 16-bit length, low byte first, and 1C separates the lines.
std::string display_data(uint8_t mode, const std::string &lang, const std::vector<std::string> &lines)
{
    std::string d(1, static_cast<char>(mode));
    d += le16(0);
    d += le16(lang.size()) + lang;
    std::string body;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i != 0)
            body.push_back('\x1C');
        body += lines[i];
    }
    d += le16(body.size()) + body;
    return d;
}

std::string msr(const msr_record &r)
{
    std::string body;
    body.push_back('\x80'); // card encode type
    bool opt = false;
    body.push_back(static_cast<char>(opt ? 0x40 : 0x00) | 0x3F);
    // Track lengths are single bytes, so a track must stay below 256 characters.
    body.push_back(static_cast<char>(r.track1.size()));
    body.push_back(static_cast<char>(r.track2.size()));
    body.push_back('\0');
    // One bit for each part present. Two clear tracks with neither chip nor serial give 0x03; an
    // encrypted track 2 with a KSN gives 0x82 in the second byte.
    uint8_t clear = (r.track1.empty() ? 0 : 0x01) | (r.track2.empty() ? 0 : 0x02) | (r.from_chip ? 0x20 : 0) |
                    (r.serial.empty() ? 0 : 0x80);
    uint8_t enc = (r.enc1.empty() ? 0 : 0x01) | (r.enc2.empty() ? 0 : 0x02) | (r.ksn.empty() ? 0 : 0x80);
    body.push_back(static_cast<char>(clear));
    body.push_back(static_cast<char>(enc));
    // The order matters, because a reader of the record finds each part from the flags and lengths
    // before it.
    body += r.track1 + r.track2 + r.enc1 + r.enc2 + r.serial + r.ksn;
    // Both check bytes cover the body alone, not the leading 02 or the length.
    uint8_t lrc = 0, sum = 0;
    for (unsigned char c : body) {
        lrc ^= c;
        sum = static_cast<uint8_t>(sum + c);
    }
    std::string out(1, '\x02');
    out += le16(body.size());
    out += body;
    out.push_back(static_cast<char>(lrc));
    // A delta that is not a multiple of 256 makes the sum wrong on purpose while the LRC stays
    // right.
    out.push_back(static_cast<char>(static_cast<uint8_t>(sum + r.checksum_delta)));
    out.push_back('\x03');
    return out;
}

std::string hex(const std::string &bytes)
{
    static const char d[] = "0123456789ABCDEF";
    std::string       out;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i != 0)
            out.push_back(' ');
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 0xF]);
    }
    return out;
}

std::vector<unsigned char> hid_descriptor()
{
    std::vector<unsigned char> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
    // The four ids are the report types that to_reports() writes and on_bytes() tells apart, each
    // declared with the same item group.
    for (unsigned char id = 1; id <= 4; id++) {
        std::vector<unsigned char> r = {0x85, id, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02, 0x95, 0x3F, 0x91, 0x02};
        d.insert(d.end(), r.begin(), r.end());
    }
    d.push_back(0xC0);
    return d;
}

// Characters that are not hex digits are passed over, so the spaced text from hex() can be read
// back. An odd digit at the end is dropped: "1A 2" gives the single byte 1A.
std::string unhex(const std::string &text)
{
    std::string out;
    int         hi = -1;
    for (char ch : text) {
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0)
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

} // namespace neo

// A name that matches none of the branches gets the default profile with the VP5300 key data, not
// an error.
neo_profile neo_profile_of(const std::string &name)
{
    neo_profile p;
    const std::string ksn10 = neo::unhex("FFFF9876543210E00001");
    if (name == "VP3300OEM" || name == "VP3300BT") {
        bool bt     = name == "VP3300BT";
        p.name      = name;
        // The codes and slot lists carry explicit lengths because several contain zero bytes,
        // which would otherwise end the string early.
        p.code      = bt ? std::string("\x55\x33\x34", 3) : std::string("\x55\x33\x31", 3);
        p.fw_text   = "VP3300 NEO v1.01.184";
        p.serial    = bt ? "3300BT0001" : "3300OE0001";
        p.kernel    = "EMV L2 V4.3.0";
        p.key_slots = std::string("\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
        // These models return their KSNs as hex text; the other profiles with KSNs hold raw bytes
        // behind a two-byte prefix.
        p.ksns      = {"FFFF9876543210E00001", "FFFF9876543210E00002"};
        p.key_info  = "01K0T-01";
        // A negative level makes the battery command answer without data.
        p.battery   = bt ? 200 : -1;
        return p;
    }
    if (name == "VP3350BT") {
        p.name      = name;
        p.code      = std::string("\x56\x53\x00", 3);
        p.fw_text   = "VP3350 FW v1.00.591.2409";
        p.serial    = "3350000001";
        p.key_slots = std::string("\x02\x00\x01", 3);
        p.ksns      = {std::string("\x01\x0A", 2) + ksn10};
        return p;
    }
    if (name == "VP6300") {
        p.name      = name;
        p.code      = std::string("\x56\x34\x00", 3);
        p.fw_text   = "FW v1.00.010";
        p.serial    = "6300000001";
        p.key_slots = std::string("\x01\x00\x01", 3);
        p.ksns      = {std::string("\x01\x0A", 2) + ksn10};
        return p;
    }
    if (name == "VP8800") {
        p.name    = name;
        p.code    = std::string("\x56\x38\x00", 3);
        p.fw_text = "AR 1.2.3";
        p.serial  = "8800000001";
        return p;
    }
    // VP5300
    p.key_slots = std::string("\x01\x00\x01\x02\x00\x02", 6);
    p.ksns      = {std::string("\x01\x0A", 2) + ksn10, std::string("\x01\x0C", 2) + neo::unhex("FFFF9876543210E00002")};
    return p;
}

std::vector<std::string> neo_profile_names() { return {"VP3300OEM", "VP3300BT", "VP5300", "VP3350BT", "VP6300", "VP8800"}; }

neo_reader::neo_reader(std::unique_ptr<peer_link> link, neo_transport t, neo_profile p)
    : link_(std::move(link)), transport_(t), prof_(std::move(p))
{
}

// The thread uses the link and the other members, so it must have ended before they are destroyed.
neo_reader::~neo_reader() { stop(); }

void neo_reader::start()
{
    // A second start is ignored while a thread exists; after stop() the reader can be started
    // again.
    if (thr_.joinable())
        return;
    stop_ = false;
    thr_  = std::thread([this] { run(); });
}

void neo_reader::stop()
{
    stop_ = true;
    if (thr_.joinable())
        thr_.join();
}

bool neo_reader::in_flight()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return link_->in_flight();
}

// Takes the lock afresh for each step and waits outside it, so test calls get in between. A round
// accepts a link, or reads and answers, or releases held replies when there was nothing to read.
void neo_reader::run()
{
    while (!stop_) {
        int fd = -1;
        {
            // The link is used under the lock, so that in_flight() sees
            // bytes either on the line or answered.
            std::lock_guard<std::recursive_mutex> g(mu_);
            if (!link_->connected() && !link_->accept(0))
                fd = -2;
        }
        if (fd == -2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        {
            std::lock_guard<std::recursive_mutex> g(mu_);
            // unplug() may have run between the two locked sections.
            if (!link_->connected())
                continue;
            std::string got;
            long        n = link_->read(&got);
            if (n > 0) {
                on_bytes(got);
                continue;
            }
            poll_held();
            fd = link_->wait_fd();
        }
        // The wait is kept to a few milliseconds because stop_ and the due times of held replies
        // are looked at only between waits.
        if (fd != -1) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 5);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

void neo_reader::on_bytes(const std::string &b)
{
    // Kept as received, so on HID the log includes the type bytes and the padding.
    raw_ += b;
    if (transport_ != neo_transport::hid) {
        on_stream(b);
        return;
    }
    // One report: the type byte (its report id) and the frame bytes.
    if (b.empty())
        return;
    uint8_t     type = static_cast<uint8_t>(b[0]);
    std::string rest = b.substr(1);
    // Rebuilds a frame from its reports. Type 1 stands alone and abandons a frame in progress,
    // type 2 starts over, and types 3 and 4 are ignored without a start. Padding passed on with
    // the frame is discarded later, when on_stream() looks for the next prefix.
    switch (type) {
        case 1:
            joining_ = false;
            on_stream(rest);
            break;
        case 2:
            join_    = rest;
            joining_ = true;
            break;
        case 3:
            if (joining_)
                join_ += rest;
            break;
        case 4:
            if (joining_)
                on_stream(join_ + rest);
            joining_ = false;
            join_.clear();
            break;
        default:
            break;
    }
}

// Input may hold part of a frame or several frames, so bytes are gathered in inbuf_ and the loop
// takes out each complete frame, answering before it looks for the next.
void neo_reader::on_stream(const std::string &b)
{
    inbuf_ += b;
    for (;;) {
        size_t at = inbuf_.find(neo::prefix());
        if (at == std::string::npos) {
            // At most 9 bytes of the 10-byte prefix can have arrived without being found, so
            // keeping the last 9 preserves a prefix split between two reads.
            if (inbuf_.size() > 9)
                inbuf_.erase(0, inbuf_.size() - 9);
            return;
        }
        inbuf_.erase(0, at);
        // The length field ends at byte 14; before that the frame size cannot be known.
        if (inbuf_.size() < 14)
            return;
        size_t n = (static_cast<uint8_t>(inbuf_[12]) << 8) | static_cast<uint8_t>(inbuf_[13]);
        if (inbuf_.size() < n + 16)
            return;
        std::string   f    = inbuf_.substr(0, n + 16);
        inbuf_.erase(0, n + 16);
        uint16_t      want = neo::crc(f.substr(0, n + 14));
        uint16_t      got  = static_cast<uint16_t>(static_cast<uint8_t>(f[n + 14]) << 8 | static_cast<uint8_t>(f[n + 15]));
        neo::request  r;
        r.command = static_cast<uint16_t>(static_cast<uint8_t>(f[10]) << 8 | static_cast<uint8_t>(f[11]));
        r.data    = f.substr(14, n);
        // got is read high byte first, so a CRC sent low byte first shows up swapped: 0x29B1
        // arrives as B1 29 and reads as 0xB129. Either order is accepted.
        uint16_t swapped = static_cast<uint16_t>((want << 8) | (want >> 8));
        // A frame with a wrong CRC is counted and answered with status 0x04, but it is not
        // recorded in reqs_ and does not reach handle().
        if (got != swapped && got != want) {
            bad_++;
            reply(r.command, static_cast<uint8_t>(f[10]), 0x04, "");
            continue;
        }
        // Set when the request used the high-first order. A CRC with two equal bytes fits both
        // orders and is not flagged.
        r.crc_swapped = got == want && got != swapped;
        reqs_.push_back(r);
        handle(r);
    }
}

// The built-in answers from the profile, used when nothing earlier in handle() claimed the
// command.
neo_reader::scripted neo_reader::answer(const neo::request &r)
{
    scripted s;
    switch (r.command) {
        case 0x0901:
            s.data = neo::tlv("\xDF\xEE\x60", prof_.code);
            break;
        case 0x2900:
            s.data = prof_.fw_text;
            break;
        case 0x1201:
            s.data = prof_.serial;
            break;
        case 0x6017:
            s.data = std::string(1, static_cast<char>(prof_.kernel_type));
            break;
        case 0x6018:
            prof_.kernel_type = r.data.empty() ? prof_.kernel_type : static_cast<uint8_t>(r.data[0]);
            break;
        case 0x2906:
        case 0x2907:
            s.data = prof_.kernel;
            break;
        case 0x6004:
            // The load id is added only once the profile has one; a 0x6006 request with tag 9F4E
            // sets it in store_answer().
            s.data = std::string("\x00\x01", 2) + neo::tlv("\x9F\x1A", std::string("\x08\x40", 2)) +
                     (prof_.loadid.empty() ? std::string() : neo::tlv("\x9F\x4E", prof_.loadid));
            break;
        case 0x8102:
        case 0x810C:
            s.data = prof_.key_slots;
            break;
        case 0x810A:
        case 0x810B:
            // Each request takes the next KSN, and past the end the reply has no data. handle()
            // goes back to the first when command 0x0901 arrives.
            s.data = ksn_at_ < prof_.ksns.size() ? prof_.ksns[ksn_at_] : std::string();
            ksn_at_++;
            break;
        case 0x8104:
            s.data = prof_.key_info;
            break;
        case 0xF002:
            if (prof_.battery >= 0)
                s.data = std::string(1, static_cast<char>(prof_.battery));
            break;
        case 0x1801:
        case 0x0501:
        case 0x7705:
            break;
        case 0x6014:
            // Walks through the scripted bytes one per request and then repeats the last: {1, 0}
            // answers 1, 0, 0 and so on.
            s.data = std::string(1, static_cast<char>(seated_[seated_at_]));
            if (seated_at_ + 1 < seated_.size())
                seated_at_++;
            break;
        default:
            s.status = 0x02;
            break;
    }
    return s;
}

// The first source that has an answer wins: one-time script, standing script, card, configuration
// store, built-in answers. A scripted command therefore leaves the card and the store untouched.
void neo_reader::handle(const neo::request &r)
{
    if (r.command == 0x0901)
        ksn_at_ = 0;
    scripted s;
    auto     it = scripted_.find(r.command);
    if (it != scripted_.end() && !it->second.empty()) {
        s = it->second.front();
        it->second.pop_front();
    } else if (always_.count(r.command) != 0) {
        s = always_[r.command];
    } else if (!card_answer(r, s) && !store_answer(r, s)) {
        s = answer(r);
    }
    // Checked after the answer was worked out, so a silent reader still uses up script entries and
    // changes its stored state.
    if (s.silent || silent_)
        return;
    reply(r.command, static_cast<uint8_t>(r.command >> 8), s.status, s.data);
}

void neo_reader::reply(uint16_t command, uint8_t cmd, uint8_t status, const std::string &data)
{
    std::string f = neo::frame(cmd, status, data, crc_high_);
    if (bad_crc_ > 0) {
        bad_crc_--;
        // XOR with a non-zero value changes the last CRC byte whatever it was, while the length
        // stays right.
        f.back() = static_cast<char>(f.back() ^ 0x5A);
    }
    // The hold applies to the first reply for the command and then disarms. For a card with
    // ack_first, that is the early 0x63 reply, and the final answer goes out ahead of it.
    if (hold_armed_ && command == hold_cmd_) {
        hold_armed_ = false;
        held h{};
        // Remembers which clock the due time belongs to, so poll_held() compares with the same one
        // even if the test clock is switched later.
        h.real  = !M_event_testclock_active();
        h.due   = h.real ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now().time_since_epoch())
                                                     .count()) +
                               hold_ms_
                         : M_event_testclock_now_ms() + hold_ms_;
        h.bytes = f;
        held_.push_back(h);
        return;
    }
    emit(f);
}

void neo_reader::poll_held()
{
    while (!held_.empty()) {
        held    &h   = held_.front();
        uint64_t now = h.real ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now().time_since_epoch())
                                                         .count())
                              : M_event_testclock_now_ms();
        // Replies leave in the order they were held; one that is not due yet keeps back those
        // behind it.
        if (now < h.due)
            return;
        // Copied first, because h refers to the queue's front element and is gone after the pop.
        std::string b = h.bytes;
        held_.pop_front();
        emit(b);
    }
}

void neo_reader::emit(const std::string &bytes)
{
    if (coalesce_ > 0) {
        coalesced_ += bytes;
        // With a count of 2 the first frame is stored and the second completes the batch, so both
        // reach the link in one write. A batch that is not completed stays unsent.
        if (--coalesce_ > 0)
            return;
        std::string all;
        all.swap(coalesced_);
        write_out(all);
        return;
    }
    write_out(bytes);
}

void neo_reader::write_out(const std::string &bytes)
{
    // Logged before the split into reports, so written() shows plain frames on HID as well.
    written_ += bytes;
    if (transport_ == neo_transport::hid) {
        for (const auto &r : neo::to_reports(bytes))
            link_->write(r);
        return;
    }
    std::vector<size_t> sizes;
    // Taking the sizes out makes the split apply to one write. With sizes 3 and 5, a 20-byte frame
    // is written as 3, 5 and 12 bytes.
    sizes.swap(split_);
    size_t at = 0;
    for (size_t s : sizes) {
        if (at >= bytes.size())
            break;
        link_->write(bytes.substr(at, s));
        at += s;
        // The pause gives the other side time to read the pieces separately. The caller holds mu_
        // meanwhile, so test calls wait too.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (at < bytes.size())
        link_->write(bytes.substr(at));
}

namespace {

std::string bytes_of(const std::string &hex_text) { return neo::unhex(hex_text); }

// The card's tags (and for a contact card the terminal-side ones the
// reader reports with them).
std::string card_tags(const neo_card &c, bool contact, const std::string &txn)
{
    std::string t = neo::tlv(contact ? "\x4F" : "\x9F\x06", bytes_of(c.aid));
    if (c.pan_tag)
        t += neo::tlv("\x5A", bytes_of(c.pan));
    if (c.clear) {
        // A reader without a data key: the track 2 equivalent data in the
        // clear, no encrypted track.
        t += neo::tlv("\x57", bytes_of(c.pan + "D2512101" + (c.pan.size() % 2 != 0 ? "F" : "")));
    } else {
        // Track 2 equivalent data as an encrypting reader hands it over:
        // masked (first six and last four digits shown; length byte 0xA1
        // flags it), the encrypted track in DFEF4D.
        std::string t2 = c.pan.substr(0, 6) + std::string(c.pan.size() - 10, 'C') + c.pan.substr(c.pan.size() - 4) +
                         "D2512101" + (c.pan.size() % 2 != 0 ? "F" : "");
        // The mask character C is itself a hex digit, so the masked text packs into bytes like the
        // rest. For 16 digits the tag is followed by A1 0C. The account needs at least 10 digits
        // for the mask length to be valid.
        t += std::string("\x57\xA1", 2) + static_cast<char>(t2.size() / 2) + bytes_of(t2);
        t += neo::tlv("\xDF\xEF\x4D", std::string(24, '\xE7'));
    }
    t += neo::tlv("\x5F\x24", bytes_of("251231"));
    t += neo::tlv("\x5F\x20", c.name);
    t += neo::tlv("\x9F\x26", bytes_of("1122334455667788"));
    t += neo::tlv("\x9F\x27", "\x80");
    t += txn;
    if (contact) {
        t += neo::tlv("\x82", std::string("\x1C\x00", 2));
        t += neo::tlv("\x95", std::string(5, '\0'));
        t += neo::tlv("\x9B", std::string("\xE8\x00", 2));
    }
    return c.e1 ? neo::tlv("\xE1", t) : t;
}

std::string dfee25(const std::string &code) { return neo::tlv("\xDF\xEE\x25", bytes_of(code)); }

} // namespace

// The start of the name chooses the kind of card and the full name adjusts it. An unknown ending,
// such as in "tap-other", leaves that kind with its default values.
neo_card neo_card_of(const std::string &name)
{
    neo_card c;
    if (name.rfind("contact", 0) == 0) {
        c.kind = neo_card::contact;
        if (name == "contact-online") {
            c.start_code    = "0010";
            c.continue_code = "0004";
        } else if (name == "contact-offline") {
            c.start_code = "0000";
        } else if (name == "contact-declined") {
            c.start_code = "0001";
        }
    } else if (name.rfind("tap", 0) == 0) {
        c.kind = neo_card::tap;
        if (name == "tap-offline")
            c.tap_status = 0x00;
        if (name == "tap-msd")
            c.msd = true;
        if (name == "tap-two-cards") {
            c.tap_status = 0x0A;
            c.dfee02     = "21000000";
        }
        if (name == "tap-mc-refund") {
            c.aid        = "A0000000041010";
            c.pan        = "5413330089010434";
            c.name       = "MASTERCARD TEST/CARD 02";
            c.tap_status = 0x0A;
            c.dfee02     = "42000000";
        }
    } else if (name.rfind("swipe", 0) == 0) {
        c.kind      = neo_card::swipe;
        c.encrypted = name == "swipe-encrypted";
    }
    c.clear = name == "contact-clear" || name == "tap-clear";
    return c;
}

std::vector<std::string> neo_card_names()
{
    return {"contact",       "contact-online", "contact-offline", "contact-declined", "contact-clear",
            "tap",           "tap-offline",    "tap-msd",         "tap-two-cards",    "tap-mc-refund",
            "tap-clear",     "swipe",          "swipe-encrypted"};
}

// Returns false to let the store or the built-in answers deal with the command. A card takes part
// in four commands: 0x6010 and 0x0240 start a transaction, 0x6011 and 0x6012 carry it on.
bool neo_reader::card_answer(const neo::request &r, scripted &s)
{
    const neo_card &c = card_;
    if (c.kind == neo_card::none)
        return false;
    if (r.command != 0x6010 && r.command != 0x0240 && r.command != 0x6011 && r.command != 0x6012)
        return false;
    s = scripted{};
    // The early frame is sent straight from here, so silence is tested here as well; handle()
    // tests it just for the final answer.
    if (c.ack_first && !silent_)
        reply(r.command, static_cast<uint8_t>(r.command >> 8), 0x63, "");
    bool start = r.command == 0x6010 || r.command == 0x0240;
    if (start) {
        // A transaction of its own: the next counter, a new unpredictable
        // number, the amount asked for.
        atc_++;
        // Derived from the counter, so it differs between neighbouring transactions and can be
        // predicted by a test: counter 1 gives A5 00 01 5B.
        un_ = std::string{static_cast<char>(0xA5), static_cast<char>(atc_ >> 8), static_cast<char>(atc_ & 0xFF),
                          static_cast<char>(0x5A ^ (atc_ & 0xFF))};
        amount_ = std::string(6, '\0');
        // The tags begin after 1 leading byte for 0x0240 and after 5 for 0x6010. Without tag 9F02
        // the amount stays six zero bytes.
        size_t skip = r.command == 0x0240 ? 1 : 5;
        if (r.data.size() > skip)
            for (const auto &kv : neo::read_tlvs(r.data.substr(skip)))
                if (kv.first == "9F02")
                    amount_ = bytes_of(kv.second);
    }
    // The counter, number and amount are members, so the later steps of a transaction repeat the
    // values set at its start.
    const std::string txn = neo::tlv("\x9F\x02", amount_) +
                            neo::tlv("\x9F\x36", std::string{static_cast<char>(atc_ >> 8), static_cast<char>(atc_ & 0xFF)}) +
                            neo::tlv("\x9F\x37", un_);
    const std::string step_txn = c.txn_tags ? txn : std::string();
    switch (c.kind) {
        case neo_card::contact:
            if (r.command == 0x0240) {
                // Inserted while the reader waits for a tap.
                s.status = 0xA3;
                break;
            }
            if (start) {
                s.data = std::string(1, '\x00') + card_tags(c, true, txn) + dfee25(c.start_code) +
                         (c.df52.empty() ? std::string() : neo::tlv("\xDF\x52", bytes_of(c.df52)));
            } else if (r.command == 0x6011) {
                s.data = std::string(1, '\x00') + neo::tlv("\x9F\x27", "\x80") +
                         neo::tlv("\x9F\x26", bytes_of("8877665544332211")) + step_txn + dfee25(c.continue_code);
            } else {
                // The host's answer: 00 alone, or 01 then its tags.
                bool good = r.data == std::string(1, '\0') || (!r.data.empty() && r.data[0] == '\x01');
                // A host answer in neither form is rejected with status 0x05 and no tags.
                if (!good) {
                    s.status = 0x05;
                    break;
                }
                s.data = std::string(1, '\x00') + neo::tlv("\x9F\x27", "\x40") +
                         (c.complete_tags ? step_txn : std::string()) + dfee25(c.complete_code);
            }
            break;
        case neo_card::tap: {
            // The request stays unanswered; silent makes handle() return without a final reply.
            if (r.command == 0x6010) {
                // Nothing to read in the slot: the reader waits on.
                s.silent = true;
                break;
            }
            if (!start)
                return false;
            s.status = c.tap_status;
            // two_cards takes precedence over a record set in dfee02; an empty record leaves the
            // tag out.
            std::string rec = c.two_cards ? bytes_of("21000000") : bytes_of(c.dfee02);
            s.data          = std::string(1, static_cast<char>(c.msd ? 0x11 : 0x01)) + card_tags(c, false, txn);
            if (!rec.empty())
                s.data += neo::tlv(c.ffee1f ? "\xFF\xEE\x1F" : "\xDF\xEE\x02", rec);
            if (!c.df52.empty())
                s.data += neo::tlv("\xDF\x52", bytes_of(c.df52));
            break;
        }
        case neo_card::swipe: {
            if (r.command != 0x0240)
                return false;
            neo::msr_record m;
            // Masked as the reader masks the account: first six and last
            // four digits shown.
            m.track1 = "%B476173******0010^VISA ACQUIRER TEST/CARD 01^2512101?";
            m.track2 = ";476173******0010=2512101?";
            // These two parts set the flags for an encrypted track and a KSN in the record;
            // without them that byte is 0.
            if (c.encrypted) {
                m.enc2 = std::string(32, '\xEE');
                m.ksn  = bytes_of("FFFF9876543210E00001");
            }
            s.data = std::string(1, '\x08') + dfee25("0011") + neo::tlv("\xDF\xEE\x23", neo::msr(m));
            break;
        }
        default:
            return false;
    }
    return true;
}

namespace neo {

namespace {
// The second bytes that complete a two-byte tag after FF in the older tag form that read_tlvs()
// accepts with neo1.
bool neo1_short(unsigned char s)
{
    return (s >= 0xE0 && s <= 0xE6) || (s >= 0xE8 && s <= 0xEA) || (s >= 0xF0 && s <= 0xF5) ||
           (s >= 0xF7 && s <= 0xFB) || s >= 0xFD;
}
std::string up_hex(const std::string &b)
{
    static const char k[] = "0123456789ABCDEF";
    std::string       h;
    for (unsigned char c : b) {
        h.push_back(k[c >> 4]);
        h.push_back(k[c & 0x0F]);
    }
    return h;
}
} // namespace

// Splits a string into tag and value pairs in uppercase hex, in order and with duplicates kept.
// Truncated input is no error: reading stops and the pairs found so far are returned, so a caller
// that cares has to check the count.
tlv_list read_tlvs(const std::string &b, bool neo1)
{
    tlv_list out;
    size_t   at = 0;
    while (at < b.size()) {
        size_t t = at++;
        auto   u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
        // FF E4 01 02 reads as tag FFE4 with the value 02 in this form. By the general rule the
        // high bit of E4 would make 01 part of the tag.
        if (neo1 && u(t) == 0xFF && at < b.size() && neo1_short(u(at))) {
            at++;
        } else if ((u(t) & 0x1F) == 0x1F) {
            // Further tag bytes follow while the high bit is set: 9F 02 ends at 02, while DF EE 25
            // goes on through EE to 25.
            while (at < b.size() && (u(at++) & 0x80) != 0) {
            }
        }
        size_t tag_end = at;
        if (at >= b.size())
            break;
        size_t len = u(at++);
        // In the long form the low bits count the length bytes, so 82 01 2C means 300.
        if (len & 0x80) {
            size_t n = len & 0x7F;
            len      = 0;
            for (size_t i = 0; i < n && at < b.size(); i++)
                len = (len << 8) | u(at++);
        }
        // Compared with what is left rather than by adding to at, so a huge length cannot wrap
        // around.
        if (len > b.size() - at)
            break;
        out.emplace_back(up_hex(b.substr(t, tag_end - t)), up_hex(b.substr(at, len)));
        at += len;
    }
    return out;
}

// The first match wins. An absent tag and an empty value both return an empty string.
std::string tlv_value(const tlv_list &l, const std::string &tag)
{
    for (const auto &kv : l)
        if (kv.first == tag)
            return kv.second;
    return "";
}

} // namespace neo

// Keeps the configuration that the driver loads, deletes or lists, and returns false for commands
// that are not about it. Status codes for empty or full lists are set here as well.
bool neo_reader::store_answer(const neo::request &r, scripted &s)
{
    // Counts only requests that get this far; those answered by a script or by the card are not
    // included.
    size_t n    = ++seen_[r.command];
    auto   fail = fail_at_.find(r.command);
    if (fail != fail_at_.end() && fail->second.first == n) {
        s        = scripted{};
        s.status = fail->second.second;
        // Returns before the store is touched, so a request made to fail leaves the configuration
        // as it was.
        return true;
    }
    bool        neo1 = prof_.name.rfind("VP3300", 0) == 0 || prof_.name == "Kiosk IV";
    neo_store  &st   = store_;
    s                = scripted{};
    // A tag already present gets the new value in place and a new tag is appended, so repeated
    // loads do not pile up duplicates.
    auto merge = [](neo::tlv_list &into, const neo::tlv_list &from) {
        for (const auto &kv : from) {
            bool found = false;
            for (auto &old : into)
                if (old.first == kv.first) {
                    old.second = kv.second;
                    found      = true;
                }
            if (!found)
                into.push_back(kv);
        }
    };
    switch (r.command) {
        case 0x0101:
        case 0x0404:
        case 0x6016:
            if (r.command == 0x6016 && !r.data.empty())
                st.loa = static_cast<unsigned char>(r.data[0]);
            if (r.command == 0x0404)
                st.disabled.push_back(neo::tlv_value(neo::read_tlvs(r.data), "9F06"));
            break;
        case 0x0409:
            st.cless_config.clear();
            st.groups.clear();
            break;
        case 0x6005:
            // Deleting from an empty store gives an error status; the delete commands for keys and
            // contact AIDs follow the same pattern with codes of their own.
            if (st.contact_config.empty())
                s.status = 0x60;
            st.contact_config.clear();
            break;
        case 0xD005:
        case 0xD025:
            if (st.cless_capks.empty())
                s.status = 0x4B;
            st.cless_capks.clear();
            break;
        case 0x6009:
            if (st.contact_capks.empty())
                s.status = 0x4B;
            st.contact_capks.clear();
            break;
        case 0x0305:
            for (const auto &a : st.known_aids)
                s.data += neo::tlv("\x9F\x06", neo::unhex(a));
            break;
        case 0x6002:
            if (st.contact_aids.empty())
                s.status = 0x0A;
            st.contact_aids.clear();
            break;
        case 0x0400:
            // Replaces the whole contactless configuration, whereas 0x6006 merges into the contact
            // one.
            st.cless_config = neo::read_tlvs(r.data, neo1);
            break;
        case 0x6006: {
            if (r.data.size() < 2) {
                s.status = 0x05;
                break;
            }
            neo::tlv_list l = neo::read_tlvs(r.data.substr(2), neo1);
            // The count comes first, low byte first, so two tags begin with 02 00. Since
            // read_tlvs() stops at damaged data, a cut-off list also shows up as a mismatch.
            size_t count    = static_cast<unsigned char>(r.data[0]) | (static_cast<size_t>(static_cast<unsigned char>(r.data[1])) << 8);
            if (count != l.size()) {
                s.status = 0x05;
                break;
            }
            merge(st.contact_config, l);
            std::string id = neo::tlv_value(l, "9F4E");
            // Copied to the profile as well, because the 0x6004 answer takes the load id from
            // there.
            if (!id.empty())
                prof_.loadid = neo::unhex(id);
            break;
        }
        case 0x600A:
        case 0xD003:
        case 0xD023: {
            std::string rec = neo::hex(r.data);
            rec.erase(std::remove(rec.begin(), rec.end(), ' '), rec.end());
            auto &list = r.command == 0x600A ? st.contact_capks : st.cless_capks;
            // RID, index, two algorithm bytes, a 20-byte hash, exponent, length.
            if (r.data.size() < 5 + 1 + 2 + 20 + 4 + 2) {
                s.status = 0x17;
                break;
            }
            size_t same = 0;
            // The first 10 hex digits are the 5-byte RID. A RID may hold four keys; a fifth gets
            // status 0x61, even if it repeats an index already stored.
            for (const auto &k : list)
                same += k.substr(0, 10) == rec.substr(0, 10) ? 1 : 0;
            if (same >= 4) {
                s.status = 0x61;
                break;
            }
            list.push_back(rec);
            break;
        }
        case 0x6003: {
            std::string rec = neo::hex(r.data);
            rec.erase(std::remove(rec.begin(), rec.end(), ' '), rec.end());
            st.contact_aids.push_back(rec);
            break;
        }
        case 0x0403:
            st.groups.push_back(neo::read_tlvs(r.data, neo1));
            break;
        case 0x0402:
            st.cless_aids.push_back(neo::read_tlvs(r.data, neo1));
            break;
        default:
            return false;
    }
    return true;
}

neo_store neo_reader::store()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return store_;
}

void neo_reader::set_known_aids(std::vector<std::string> aids)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    store_.known_aids = std::move(aids);
}

void neo_reader::fail_at(uint16_t command, size_t nth, uint8_t status)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Starting the count again makes nth relative to this call: 1 means the next such request. The
    // failure happens once, and a later call for the same command replaces it.
    seen_[command]    = 0;
    fail_at_[command] = {nth, status};
}

void neo_reader::set_card(neo_card c)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    card_ = std::move(c);
}

// Each call adds one answer, used once and in order; when they run out, a standing answer from
// always() applies again.
void neo_reader::script(uint16_t command, scripted r)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    scripted_[command].push_back(std::move(r));
}
void neo_reader::always(uint16_t command, scripted r)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    always_[command] = std::move(r);
}
void neo_reader::set_card_seated(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // An empty list becomes a single 0, since answer() indexes the list without checking.
    seated_    = bytes.empty() ? std::vector<uint8_t>{0} : std::move(bytes);
    seated_at_ = 0;
}
void neo_reader::bad_crc_next(int n)
{
    // Applies to answers to requests; frames from send_frame() keep their correct CRC.
    std::lock_guard<std::recursive_mutex> g(mu_);
    bad_crc_ = n;
}
void neo_reader::set_crc_high_first(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    crc_high_ = on;
}
void neo_reader::coalesce_next(int n)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    coalesce_ = n;
}
void neo_reader::split_next(std::vector<size_t> sizes)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    split_ = std::move(sizes);
}
// Requests are still read and recorded while the reader is silent, so a test can see what the
// driver sent.
void neo_reader::silence(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    silent_ = on;
}
void neo_reader::hold_for(uint16_t command, uint64_t ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    hold_cmd_   = command;
    hold_ms_    = ms;
    hold_armed_ = true;
}
// Bypasses holding, batching and splitting. On HID each piece goes out as a type 1 report, so
// longer data is not marked as belonging together.
void neo_reader::send_raw(const std::string &bytes)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    written_ += bytes;
    if (transport_ == neo_transport::hid) {
        for (size_t at = 0; at < bytes.size(); at += neo::report_size - 1) {
            std::string r(1, '\x01');
            r += bytes.substr(at, neo::report_size - 1);
            r.resize(neo::report_size, '\0');
            link_->write(r);
        }
        return;
    }
    link_->write(bytes);
}
// The bytes must already have the form of a report, and they are not added to written().
void neo_reader::send_report(const std::string &report)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    link_->write(report);
}
// Sends a frame that no request asked for. It can be batched or split like a reply, but it is
// neither held nor damaged.
void neo_reader::send_frame(uint8_t cmd, uint8_t status, const std::string &data)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    emit(neo::frame(cmd, status, data, crc_high_));
}
void neo_reader::unplug()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // The thread keeps running and goes back to accepting, so the same reader can be connected
    // again.
    link_->drop();
}
void neo_reader::set_serial(const std::string &serial)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    prof_.serial = serial;
}
void neo_reader::set_profile(neo_profile p)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    prof_ = std::move(p);
}

std::vector<neo::request> neo_reader::requests()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return reqs_;
}
std::vector<uint16_t> neo_reader::commands()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::vector<uint16_t> out;
    for (const auto &r : reqs_)
        out.push_back(r.command);
    return out;
}
// Looks every 2 ms of real time, whatever the test clock says, and holds no lock while sleeping. A
// wait below 2 ms returns false without looking.
bool neo_reader::wait_requests(size_t n, int wait_ms)
{
    for (int i = 0; i < wait_ms / 2; i++) {
        if (requests().size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}
std::string neo_reader::raw()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return raw_;
}
std::string neo_reader::written()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return written_;
}
size_t neo_reader::bad_frames()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return bad_;
}

} // namespace sim
