// Simulated CrOS reader, payment side: see cros_sim_pay.hpp.
#include "sim/cros_sim_pay.hpp"

namespace sim::crospay {

using crosw::tlv;
using crosw::unhex;

const char *const k_pan    = "4761739001010119";
const char *const k_name   = "CROS/TEST CARD";
// Held as hex digits, which unhex() packs two to a byte before they go into tag 57: 16 digits of
// PAN, the separator D, then expiry 2512. The digit count must stay even.
const char *const k_track2 = "4761739001010119D25122010000000000";

// Takes the lock the handler of play() holds while it sends and moves pos, so it can't answer true
// before the last step's messages were handed over. With silent_after below the number of steps,
// pos stops there and this stays false; an empty script is finished at once.
bool script::finished()
{
    std::lock_guard<std::mutex> g(mu);
    return pos >= steps.size();
}

// The handler holds its own shared_ptr, so the script lives as long as the handler even if the
// caller drops the result. Callers keep it to set silent_after or ask finished().
std::shared_ptr<script> play(cros_reader &rd, std::vector<step> steps)
{
    auto s   = std::make_shared<script>();
    s->steps = std::move(steps);
    rd.on_message([s](cros_reader &r, const msg &m) {
        std::lock_guard<std::mutex> g(s->mu);
        // A message the current step does not wait for leaves pos alone and is passed on by
        // returning false, which is what lets several scripts share a reader.
        if (s->pos >= s->steps.size() || s->steps[s->pos].on != m.cmd)
            return false;
        // Claims the message without sending anything. With silent_after 2, steps 0 and 1 play;
        // the message for step 2 is swallowed, and so are its repeats, since pos stays 2.
        if (s->pos >= s->silent_after)
            return true;
        // Sent with mu held. The mutex is not recursive, so nothing called from here may ask
        // finished() of this script.
        for (const auto &out : s->steps[s->pos].send)
            r.send_message(out.cmd, out.status, out.data);
        s->pos++;
        return true;
    });
    return s;
}

// The code travels as one raw byte, not as digits: display(50) puts 0x32 in DF2C.
msg display(uint8_t code) { return msg{0x0008, 0, tlv("DF2C", std::string(1, static_cast<char>(code)))}; }

// The length of one is explicit, so result(0) carries a single zero byte and not an empty value.
msg result(uint8_t df2a) { return msg{0x0226, 0, tlv("DF2A", std::string(1, static_cast<char>(df2a)))}; }

// Builds five zero bytes, the bitmap, the fields from the highest bit down, and a CRC byte. The
// default 0x7F00 gives 7 + 6 + 2 + 26 + 2 + 11 + 81 + 41 + 1 = 177 bytes.
std::string swipe_block(uint16_t bm, bool bad_crc)
{
    std::string b(5, '\0');
    // The bitmap goes high byte first: 0x7F00 becomes 7F 00.
    b.push_back(static_cast<char>(bm >> 8));
    b.push_back(static_cast<char>(bm & 0xFF));
    if (bm & 0x8000)
        b += unhex("0000");
    // The length byte 0x10 counts the 16 digits of the full PAN, though just the first six and
    // last four follow, in five bytes.
    if (bm & 0x4000)
        b += std::string(1, '\x10') + unhex("476173") + unhex("0119");
    if (bm & 0x2000)
        b += unhex("2512");
    // The name needs the bit of the 80-byte field below as well. Without 0x0200 the bitmap still
    // shows 0x1000, but no name bytes follow.
    if ((bm & 0x1000) && (bm & 0x0200)) {
        std::string n = k_name;
        // The field has a fixed width: the 14 characters of the name get 12 spaces after them.
        n.resize(26, ' ');
        b += n;
    }
    if (bm & 0x0800)
        b += unhex("2010");
    // Here too the length counts digits: 0x14 is 20, for ten bytes.
    if (bm & 0x0400)
        b += std::string(1, '\x14') + unhex("FFFF9876543210E00003");
    // From here the length counts bytes: 0x50 is 80 and 0x28 below is 40. The data itself is plain
    // filler.
    if (bm & 0x0200)
        b += std::string(1, '\x50') + std::string(80, '\xA1');
    if (bm & 0x0100)
        b += std::string(1, '\x28') + std::string(40, '\xB2');
    // Covers everything before it, the zero bytes and the bitmap included, so a new field must be
    // added above this line.
    unsigned char c = crosw::crc8(b);
    // XOR with a non-zero constant changes the byte whatever the CRC is, so bad_crc can't come out
    // right by chance.
    b.push_back(static_cast<char>(bad_crc ? c ^ 0x5A : c));
    return b;
}

// The bare concatenation; callers wrap it in DF3B. The values are fixed except for 9F39 and the
// AID: 9F02 says 1234 minor units whatever amount the host sent. C4 is the masked PAN, with F for
// each hidden digit.
std::string chip_online_data(const std::string &pos_entry_hex, const std::string &aid_hex)
{
    return tlv("9F06", unhex(aid_hex)) + tlv("5A", unhex(k_pan)) + tlv("57", unhex(k_track2)) +
           tlv("5F20", k_name) + tlv("5F24", unhex("251231")) + tlv("9F02", unhex("000000001234")) +
           tlv("9F39", unhex(pos_entry_hex)) + tlv("9F33", unhex("6028C8")) + tlv("C4", unhex("476173FFFFFF0119")) +
           tlv("C7", unhex("FFFF9876543210E00002")) + tlv("C8", unhex("0123456789ABCDEF")) +
           tlv("C0", unhex("AA")) + tlv("C2", unhex("BB"));
}

// 4F is present in each template and the other tags just when given, so a test can show the driver
// a candidate without an IIN, name or priority.
std::string app_template(const std::string &aid_hex, const std::string &iin_hex, const std::string &name, int prio)
{
    std::string t = tlv("4F", unhex(aid_hex));
    if (!iin_hex.empty())
        t += tlv("42", unhex(iin_hex));
    // Zero is a value to send (87 01 00); a negative number leaves the tag out.
    if (prio >= 0)
        t += tlv("87", std::string(1, static_cast<char>(prio)));
    if (!name.empty())
        t += tlv("50", name);
    return tlv("61", t);
}

// Expects templates already encoded by app_template() and keeps their order. An empty vector still
// gives a BF0C with no content, which chip_to_online() takes as a list and so plays the selection
// step.
std::string app_list(const std::vector<std::string> &templates)
{
    std::string all;
    for (const auto &t : templates)
        all += t;
    return tlv("BF0C", all);
}

// The online request leaves with the last step, wherever that is. By default there are five steps,
// ending 8206 to 0228 and 822A to 0248; a list without confirmation also makes five, ending 820C
// to 0248; with both there are six.
std::vector<step> chip_to_online(const std::string &applist_data, bool final_confirm)
{
    std::vector<step> s;
    s.push_back({0x8200, {{0x0201, 0, ""}, {0x0110, 0, ""}}});
    s.push_back({0x8114, {{0x0115, 0, ""}, {0x023E, 0, ""}}});
    s.push_back({0x823F, {display(50), {0x0240, 0, ""}}});
    msg online{0x0248, 0, tlv("DF3B", chip_online_data())};
    // Picks what the reader asks for once it has the amount: a selection if there is a list, else
    // the confirmation, else the online request itself.
    msg after_amount = !applist_data.empty() ? msg{0x020A, 0, applist_data}
                       : final_confirm       ? msg{0x0228, 0, ""}
                                             : online;
    s.push_back({0x8206, {{0x0207, 0, ""}, after_amount}});
    // 820C answers the list of 020A, so this step exists just when the list was sent; otherwise
    // the script would wait for a message with no cause.
    if (!applist_data.empty())
        s.push_back({0x820C, {{0x020D, 0, ""}, final_confirm ? msg{0x0228, 0, ""} : online}});
    if (final_confirm)
        s.push_back({0x822A, {{0x022B, 0, ""}, online}});
    return s;
}

// Begins at 8218, where chip_to_online() ends, and can be installed beside it or appended to its
// steps.
std::vector<step> chip_complete(bool reversal, uint8_t df2a, bool card_removed)
{
    std::vector<step> s;
    // 8A holds the two characters "00", not a packed byte, so it is not passed through unhex() as
    // its neighbours are.
    std::string       data = tlv("8A", "00") + tlv("9F27", unhex("40")) + tlv("9F26", unhex("1122334455667788")) +
                       tlv("C4", unhex("476173FFFFFF0119")) + tlv("5A", unhex(k_pan));
    s.push_back({0x8218, {{0x0219, 0, ""}, {0x0248, 0, tlv(reversal ? "DF3D" : "DF3C", data)}}});
    s.push_back({0x8249, {result(df2a)}});
    // Without this step the script is finished at the result, and an 8227 from the host goes to
    // the other handlers.
    if (card_removed)
        s.push_back({0x8227, {display(16), display(51)}});
    return s;
}

// The reader asks 023E right after the start, without the 0110 exchange of a chip sale, and sends
// the card in 0102. The block goes out as given, so one built with bad_crc reaches the driver
// unchanged.
std::vector<step> swipe(const std::string &block)
{
    return {{0x8200, {{0x0201, 0, ""}, {0x023E, 0, ""}}},
            {0x823F, {{0x0102, 0, tlv("DF41", block) + tlv("5F24", unhex("251231"))}}}};
}

// Runs like chip_to_online() but without the display, selection and confirmation: the online
// request directly follows the amount. Just the 9F39 value tells one kind of tap from another.
std::vector<step> tap(const std::string &pos_entry_hex)
{
    return {{0x8200, {{0x0201, 0, ""}, {0x0110, 0, ""}}},
            {0x8114, {{0x0115, 0, ""}, {0x023E, 0, ""}}},
            {0x823F, {{0x0240, 0, ""}}},
            {0x8206, {{0x0207, 0, ""}, {0x0248, 0, tlv("DF3B", chip_online_data(pos_entry_hex))}}}};
}

// After the display the reader asks 023E again, as it did at the start. The script ends there, so
// the host's second 823F needs another script to answer it.
std::vector<step> bad_tap()
{
    return {{0x8200, {{0x0201, 0, ""}, {0x023E, 0, ""}}}, {0x823F, {display(57), {0x023E, 0, ""}}}};
}

std::vector<step> keyed(uint8_t df50)
{
    // C4 holds a 15-digit PAN: six digits, five F as mask, four digits, and one F to fill the last
    // byte.
    std::string card = tlv("C4", unhex("378282FFFFF0005F")) + tlv("C9", unhex("00112233445566778899AABBCCDDEEFF")) +
                       tlv("DF07", unhex("FFFF9876543210E00003")) + tlv("DF8753", unhex("2512")) +
                       tlv("DF50", std::string(1, static_cast<char>(df50)));
    // No 023E step, since no card is presented. The amount is answered with 0102, as for a swipe,
    // and not with an online request.
    return {{0x8200, {{0x0201, 0, ""}, {0x0110, 0, ""}}},
            {0x8114, {{0x0115, 0, ""}, {0x0240, 0, ""}}},
            {0x8206, {{0x0207, 0, ""}, {0x0102, 0, card}}}};
}

} // namespace sim::crospay

namespace sim::crosemv {

using crosw::tlv;

namespace {

std::string hexs(const std::string &b) { return crosw::hex(b); }

} // namespace

// Constructed values are not opened: callers parse the value of E1 or FF8242 again. On cut or
// malformed input the elements before it are returned, with nothing to tell the caller.
std::vector<element> parse(const std::string &b)
{
    std::vector<element> out;
    size_t               i = 0;
    while (i < b.size()) {
        size_t start = i;
        auto   first = static_cast<unsigned char>(b[i++]);
        // Low five bits all set mean that the tag goes on, up to a byte without the high bit: DF
        // 83 7C is one tag, because 83 has that bit and 7C has not.
        if ((first & 0x1F) == 0x1F) {
            while (i < b.size() && (static_cast<unsigned char>(b[i]) & 0x80) != 0)
                i++;
            if (i >= b.size())
                return out;
            i++;
        }
        std::string tag = hexs(b.substr(start, i - start));
        if (i >= b.size())
            return out;
        size_t len = static_cast<unsigned char>(b[i++]);
        // Long form: the low bits say how many length bytes follow, so 81 80 is 128 and 82 01 00
        // is 256. Zero length bytes (the indefinite form) or more than two end the parse.
        if (len & 0x80) {
            size_t n = len & 0x7F;
            if (n == 0 || n > 2 || i + n > b.size())
                return out;
            len = 0;
            for (size_t k = 0; k < n; k++)
                len = (len << 8) | static_cast<unsigned char>(b[i++]);
        }
        if (i + len > b.size())
            return out;
        out.push_back({tag, b.substr(i, len)});
        i += len;
    }
    return out;
}

// Returns the first match. A missing tag and one with an empty value both give ""; has() tells
// them apart.
std::string find(const std::vector<element> &els, const std::string &tag)
{
    for (const auto &e : els)
        if (e.tag == tag)
            return e.value;
    return "";
}

bool has(const std::vector<element> &els, const std::string &tag)
{
    for (const auto &e : els)
        if (e.tag == tag)
            return true;
    return false;
}

namespace {

// Keeps one entry per tag: a rewrite changes the value in place, so the order of the list stays.
void put(std::vector<element> &els, const element &e)
{
    for (auto &x : els)
        if (x.tag == e.tag) {
            x.value = e.value;
            return;
        }
    els.push_back(e);
}

// The tags named in a DF0A list (concatenated tag bytes).
std::vector<std::string> tag_list(const std::string &b)
{
    std::vector<std::string> out;
    size_t                   i = 0;
    while (i < b.size()) {
        size_t start = i;
        auto   first = static_cast<unsigned char>(b[i++]);
        // The same tag rule as in parse(), but with no lengths between: DF837C9F06 gives DF837C
        // and 9F06. A tag cut short at the end is kept as it is.
        if ((first & 0x1F) == 0x1F)
            while (i < b.size() && (static_cast<unsigned char>(b[i++]) & 0x80) != 0) {
            }
        out.push_back(hexs(b.substr(start, i - start)));
    }
    return out;
}

std::string de(uint8_t v) { return tlv("DE", std::string(1, static_cast<char>(v))); }

// A failed write: DE 01 and a status list naming the first tag.
std::string failed(const std::string &tag_hex)
{
    return de(1) + tlv("E1", tlv(tag_hex, std::string(1, '\x08')));
}

} // namespace

// Slots count from 0 here, while DF837C in the messages counts from 1. A slot out of range reads
// as "".
std::string store::value(int slot, const std::string &tag)
{
    std::lock_guard<std::mutex> g(mu);
    return slot >= 0 && static_cast<size_t>(slot) < aids.size() ? find(aids[static_cast<size_t>(slot)].tags, tag) : "";
}

std::string store::term(const std::string &tag)
{
    std::lock_guard<std::mutex> g(mu);
    return find(terminal, tag);
}

// The handler keeps a bare this, so the store must outlive its use by the reader. It runs with mu
// held and therefore calls find() directly, as value() and term() would lock again.
void store::install(cros_reader &rd)
{
    rd.on_message([this](cros_reader &r, const cros_reader::msg &m) {
        std::lock_guard<std::mutex> g(mu);
        auto                        in = parse(m.data);
        switch (m.cmd) {
            case 0x8270: { // read terminal tags or one AID slot
                std::string slot = find(in, "DF837C");
                auto        want = tag_list(find(in, "DF0A"));
                // Without DF837C the request is about the terminal tags.
                std::vector<element> *src = &terminal;
                if (!slot.empty()) {
                    size_t n = 0;
                    for (unsigned char c : slot)
                        n = (n << 8) | c;
                    // The slot number is big-endian and counts from 1: 00 01 is aids[0]. Zero or a
                    // number past the last slot gets an empty E3 with an error list.
                    if (n == 0 || n > aids.size()) {
                        r.send_message(0x0271, 0, tlv("E3", "") + tlv("E4", tlv("9F06", std::string(1, '\x01'))));
                        return true;
                    }
                    src = &aids[n - 1].tags;
                }
                std::string e3;
                // Tags not held are left out of the answer, while a tag stored with an empty value
                // is still reported.
                for (const auto &t : want)
                    if (has(*src, t))
                        e3 += tlv(t, find(*src, t));
                r.send_message(0x0271, 0, tlv("E3", e3));
                return true;
            }
            case 0x8288: {
                std::string d = de(0);
                // DF24 numbers the slots from 0 in this listing, unlike DF837C.
                for (size_t i = 0; i < aids.size(); i++)
                    d += tlv("FF8240", tlv("DF24", std::string(1, static_cast<char>(i))) +
                                           tlv("9F06", find(aids[i].tags, "9F06")));
                r.send_message(0x0289, 0, d);
                return true;
            }
            case 0x8272: {
                // Recorded before the failure check, so refused writes appear in the record too.
                written.emplace_back(m.cmd, m.data);
                auto e1 = parse(find(in, "E1"));
                // The count moves on whether or not the write fails: with fail_write 1, the second
                // write is refused and the third goes through. Key writes below use the same
                // counter.
                if (writes++ == fail_write) {
                    // Nothing was stored at this point. The status names the last tag of the
                    // written list, or 9F06 if the list is empty.
                    r.send_message(0x0273, 0, failed(e1.empty() ? "9F06" : e1.back().tag));
                    return true;
                }
                std::string slot = find(e1, "DF837C");
                if (slot.empty()) {
                    for (const auto &e : e1)
                        put(terminal, e);
                } else {
                    size_t n = 0;
                    for (unsigned char c : slot)
                        n = (n << 8) | c;
                    if (n == 0 || n > aids.size()) {
                        r.send_message(0x0273, 0, failed("DF837C"));
                        return true;
                    }
                    auto &tags = aids[n - 1].tags;
                    for (const auto &e : e1)
                        if (e.tag != "DF837C") {
                            // A 9F06 of ten FF bytes empties the slot first; the slot stays in
                            // place, so the numbers of the others do not shift.
                            if (e.tag == "9F06" && e.value == std::string(10, '\xFF'))
                                tags.clear();
                            put(tags, e);
                        }
                }
                r.send_message(0x0273, 0, de(0));
                return true;
            }
            case 0x8280: {
                size_t from = static_cast<unsigned char>(find(in, "DF824A").empty() ? 0 : find(in, "DF824A")[0]);
                // Past the end the reader starts the listing over.
                if (from >= capks.size())
                    from = 0;
                std::string list;
                size_t      i = 0;
                // Pages by position in slot order. With six keys and pages of four, from 0 gives
                // the first four, 4 gives the last two, and 6 starts again.
                for (const auto &kv : capks) {
                    if (i >= from && i < from + capk_page)
                        list += tlv("FF8242", tlv("DF824B", kv.second.rid) + tlv("9F22", kv.second.index) +
                                                  tlv("DF824A", std::string(1, static_cast<char>(kv.first))));
                    i++;
                }
                r.send_message(0x0281, 0, de(0) + tlv("FF8241", list));
                return true;
            }
            case 0x8282: {
                std::string s = find(in, "DF824A");
                int         n = s.empty() ? -1 : static_cast<unsigned char>(s[0]);
                auto        it = capks.find(n);
                if (it == capks.end()) {
                    r.send_message(0x0283, 0, de(1));
                    return true;
                }
                r.send_message(0x0283, 0,
                               de(0) + tlv("FF8242", tlv("DF824D", it->second.exponent) +
                                                         tlv("DF824E", it->second.modulus) +
                                                         tlv("DF824F", it->second.checksum)));
                return true;
            }
            case 0x8286: {
                written.emplace_back(m.cmd, m.data);
                if (writes++ == fail_write) {
                    r.send_message(0x0287, 0, failed("DF824E"));
                    return true;
                }
                std::string s = find(in, "DF824A");
                int         n = s.empty() ? -1 : static_cast<unsigned char>(s[0]);
                // Replaces the whole slot: a field missing from the message becomes empty and does
                // not keep its old value.
                capks[n]      = capk_slot{find(in, "DF824B"), find(in, "9F22"), find(in, "DF824D"), find(in, "DF824E"),
                                     find(in, "DF824F")};
                r.send_message(0x0287, 0, de(0));
                return true;
            }
            // Other commands are left to the handlers of the payment scripts or to the reader.
            default:
                return false;
        }
    });
}

} // namespace sim::crosemv
