// Simulated RBA / UPP PIN pad: codecs, profiles, test cards and handlers.
#include "sim/rba_sim.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace sim {

namespace rba {

// Puts the two-digit id and a dot in front of the data, so msg(7, "x") gives "07.x". The remainder
// by 100 keeps an id from taking a third digit, which parse_msg would not find its dot behind.
std::string msg(int id, const std::string &data)
{
    char b[8];
    snprintf(b, sizeof(b), "%02d.", id % 100);
    return b + data;
}

// Wants two digits and a dot at the front and takes the rest as data, so "07." is a valid message
// with empty data. On false neither output is touched, and callers must not read them.
bool parse_msg(const std::string &payload, int *id, std::string *data)
{
    if (payload.size() < 3 || !isdigit(static_cast<unsigned char>(payload[0])) ||
        !isdigit(static_cast<unsigned char>(payload[1])) || payload[2] != '.')
        return false;
    *id   = (payload[0] - '0') * 10 + (payload[1] - '0');
    *data = payload.substr(3);
    return true;
}

// Keeps empty pieces: "a,,b" at ',' gives three and a trailing separator gives an empty last one.
// The result has at least one element even for empty input, so front access is fine, but callers
// that want no blanks must skip them.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t                   start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// A byte below 0x20 becomes 0xFF and the byte plus 0x20, and 0xFF is doubled: 1C turns into FF 3C.
// The output therefore holds no control byte, and a separator such as FS cannot turn up inside
// escaped data.
std::string escape_8bit(const std::string &raw)
{
    std::string out;
    out.reserve(raw.size() + raw.size() / 8);
    for (char ch : raw) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
            out.push_back(static_cast<char>(0xFF));
            out.push_back(static_cast<char>(c + 0x20));
        } else if (c == 0xFF) {
            out.push_back(static_cast<char>(0xFF));
            out.push_back(static_cast<char>(0xFF));
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Undoes escape_8bit and accepts only what it can produce. On false, raw holds what was decoded up
// to the bad byte, so the caller has to drop it.
bool unescape_8bit(const std::string &enc, std::string *raw)
{
    raw->clear();
    for (size_t i = 0; i < enc.size(); i++) {
        unsigned char c = static_cast<unsigned char>(enc[i]);
        if (c < 0x20)
            return false; /* a control byte never appears escaped data */
        if (c != 0xFF) {
            raw->push_back(static_cast<char>(c));
            continue;
        }
        // The second byte of the pair is taken here. Text that ends right after a 0xFF is cut
        // short and refused, which is why an upload has to be joined whole before it is decoded.
        if (++i == enc.size())
            return false;
        unsigned char n = static_cast<unsigned char>(enc[i]);
        if (n == 0xFF)
            raw->push_back(static_cast<char>(0xFF));
        else if (n >= 0x20 && n < 0x40)
            raw->push_back(static_cast<char>(n - 0x20));
        else
            return false;
    }
    return true;
}

// Writes a field as prefix, tag, length, type and data, with FS between fields: a 9F02 amount
// comes out as "T9F02:06:h000000000100". chip_tags relies on this fixed shape when it reads the
// amount back out of a message.
std::string encode_tags(const std::vector<tag_field> &fields)
{
    std::string out;
    for (const auto &f : fields) {
        if (!out.empty())
            out.push_back(FS);
        // The length counts bytes, not characters: type 'h' has two digits for a byte, so "0840"
        // has length 02. An odd digit would be lost from the count, hence pad_f on account and
        // track values.
        size_t len = f.type == 'h' ? f.data.size() / 2 : f.data.size();
        char   l[16];
        snprintf(l, sizeof(l), "%02zX", len);
        out += std::string(1, f.prefix) + f.tag + ":" + l + ":" + std::string(1, f.type) + f.data;
    }
    return out;
}

// Splits at FS and skips empty pieces. The length between the two colons is not compared with the
// data, so a caller that cares has to check it. On false, out keeps the fields read before the bad
// one.
bool decode_tags(const std::string &text, std::vector<tag_field> *out)
{
    out->clear();
    for (const auto &piece : split(text, FS)) {
        if (piece.empty())
            continue;
        // The search starts behind the prefix character, and a colon found at 1 would mean an
        // empty tag. There must be a type character after the second colon, but the data may be
        // empty: "D1003:01:aA" gives prefix D, tag 1003, type a, data A.
        size_t c1 = piece.find(':', 1);
        size_t c2 = c1 == std::string::npos ? c1 : piece.find(':', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos || c1 == 1 || c2 + 1 >= piece.size())
            return false;
        tag_field f;
        f.prefix = piece[0];
        f.tag    = piece.substr(1, c1 - 1);
        f.type   = piece[c2 + 1];
        f.data   = piece.substr(c2 + 2);
        out->push_back(f);
    }
    return true;
}

namespace {
// Four hex digits, upper case.
std::string hex4(unsigned v)
{
    static const char k[] = "0123456789ABCDEF";
    return {k[(v >> 12) & 15], k[(v >> 8) & 15], k[(v >> 4) & 15], k[v & 15]};
}
} // namespace

namespace {
const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64(const std::string &raw)
{
    std::string out;
    size_t      i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for input shorter than two bytes.
    // One or two bytes left over are padded below: "A" gives "QQ==", "AB" gives "QUI=".
    for (; i + 2 < raw.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                     static_cast<unsigned char>(raw[i + 2]);
        out += {b64[v >> 18], b64[(v >> 12) & 63], b64[(v >> 6) & 63], b64[v & 63]};
    }
    if (raw.size() - i == 1) {
        uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
        out += {b64[v >> 18], b64[(v >> 12) & 63], '=', '='};
    } else if (raw.size() - i == 2) {
        uint32_t v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
        out += {b64[v >> 18], b64[(v >> 12) & 63], b64[(v >> 6) & 63], '='};
    }
    return out;
}

// Strict about length and padding, and takes no line breaks or blanks. Empty text is valid and
// gives empty data. On false, raw may hold the groups decoded so far.
bool unbase64(const std::string &text, std::string *raw)
{
    raw->clear();
    if (text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t v   = 0;
        int      pad = 0;
        for (size_t j = 0; j < 4; j++) {
            char        c = text[i + j];
            // strchr also matches the terminating NUL of the table, so a NUL in the text would
            // come back as a valid pointer. That is why the refusal below tests for '\0' by
            // itself.
            const char *p = c == '=' ? nullptr : strchr(b64, c);
            if (c == '=') {
                // Padding is allowed only in the last group and only in its third and fourth
                // place. A letter after it, as in "QQ=Q", is refused by the pad test below.
                if (i + 4 != text.size() || j < 2)
                    return false;
                pad++;
            } else if (p == nullptr || c == '\0' || pad > 0) {
                return false;
            }
            v = (v << 6) | (p != nullptr ? static_cast<uint32_t>(p - b64) : 0);
        }
        // The group always holds at least one byte, and each '=' takes one away from the end. The
        // bits under the padding are not looked at, so "QR==" decodes to the same "A" as "QQ==".
        raw->push_back(static_cast<char>(v >> 16));
        if (pad < 2)
            raw->push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1)
            raw->push_back(static_cast<char>(v & 0xFF));
    }
    return true;
}

std::string to_hex(const std::string &raw)
{
    static const char h[] = "0123456789ABCDEF";
    std::string       out;
    for (char c : raw) {
        out.push_back(h[static_cast<unsigned char>(c) >> 4]);
        out.push_back(h[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

// Reads one piece of a file upload, the reverse of format_upload_chunk. The counter is parsed but
// not checked for order here or in upload(). When the name is missing, c has already been partly
// filled, so it is usable only on true.
bool parse_upload_chunk(const std::string &d, upload_chunk *c)
{
    /* flag, "8", counter (2), "0000", package flag, "1", [name FS], data */
    if (d.size() < 10 || d[1] != '8' || !isdigit(static_cast<unsigned char>(d[2])) ||
        !isdigit(static_cast<unsigned char>(d[3])) || d.compare(4, 4, "0000") != 0 || d[9] != '1' ||
        (d[8] != '0' && d[8] != '1') || std::string("0123").find(d[0]) == std::string::npos)
        return false;
    c->flag    = d[0];
    c->counter = (d[2] - '0') * 10 + (d[3] - '0');
    c->package = d[8] == '0';
    c->name.clear();
    size_t at = 10;
    // Flags '0' and '1' open a file and so carry its name; '2' and '3' go on with the open one and
    // their data starts right at offset 10. An empty name is refused.
    if (c->flag == '0' || c->flag == '1') {
        size_t fs = d.find(FS, at);
        if (fs == std::string::npos || fs == at)
            return false;
        c->name = d.substr(at, fs - at);
        at      = fs + 1;
    }
    c->data = d.substr(at);
    return true;
}

// For flag '1', counter 1 and a package the header is "1801000001", then the name and FS. The
// counter has two digits and goes from 99 back to 00. The package flag is inverted on the wire:
// '0' means true.
std::string format_upload_chunk(const upload_chunk &c)
{
    char h[16];
    snprintf(h, sizeof(h), "%c8%02d0000%c1", c.flag, c.counter % 100, c.package ? '0' : '1');
    std::string out = h;
    if (c.flag == '0' || c.flag == '1')
        out += c.name + std::string(1, FS);
    return out + c.data;
}

// Writes each stroke as a marker byte, its first point as an absolute position and the other
// points as moves from the one before. Coordinates are clamped to 0..2047 and y is turned upside
// down. Empty strokes leave nothing behind, so they do not come back from decode_signature.
std::string encode_signature(const std::vector<sig_stroke> &strokes)
{
    std::string out;
    // Packs two 9-bit values into three bytes: the upper six bits of each, then the lower three of
    // both together. A move of -1 is masked to 511. Each byte lies in 0x20..0x5F, so a point can
    // be mistaken neither for a marker nor for a control byte.
    auto        point = [&](int dx, int dy) {
        dx &= 0x1FF;
        dy &= 0x1FF;
        out.push_back(static_cast<char>(0x20 + ((dx >> 3) & 0x3F)));
        out.push_back(static_cast<char>(0x20 + ((dy >> 3) & 0x3F)));
        out.push_back(static_cast<char>(0x20 + (((dx & 7) << 3) | (dy & 7))));
    };
    for (const auto &s : strokes) {
        if (s.empty())
            continue;
        int x = std::clamp(s[0].x, 0, 2047), y = 2047 - std::clamp(s[0].y, 0, 2047);
        /* The marker carries bits 9 and 10 of each coordinate; the point the rest. */
        int xh = x & 0x600, yh = y & 0x600;
        // Worked example for the point (1500, 100): y becomes 1947, the high parts are 1024 and
        // 1536, the marker is 0x60 | 8 | 3 = 0x6B, and the point that follows carries the
        // remainders 476 and 411.
        out.push_back(static_cast<char>(0x60 | (xh >> 7) | (yh >> 9)));
        point(x - xh, y - yh);
        for (size_t i = 1; i < s.size(); i++) {
            int nx = std::clamp(s[i].x, 0, 2047), ny = 2047 - std::clamp(s[i].y, 0, 2047);
            /* Moves beyond 9 signed bits go in even steps along the line. */
            int dx = nx - x, dy = ny - y;
            // Rounds the longer axis up to steps of at most 255, with at least one step so that a
            // repeated point is still written. A move of 600 takes 854 / 255 = 3 steps of 200.
            int n  = std::max((std::max(std::abs(dx), std::abs(dy)) + 254) / 255, 1);
            for (int k = 1; k <= n; k++) {
                // Each step is the difference of two rounded positions on the line, so rounding
                // never adds up and the last step ends exactly on the target: 700 in three steps
                // goes 233, 233, 234.
                int px = x + dx * k / n - (x + dx * (k - 1) / n), py = y + dy * k / n - (y + dy * (k - 1) / n);
                point(px, py);
            }
            x = nx;
            y = ny;
        }
    }
    return out;
}

// Reverses encode_signature. Long moves come back with the in-between points the encoder put in,
// so a round trip keeps the line but not always the number of points. A control byte or a point
// cut short ends the reading, and what was read so far is returned.
std::vector<sig_stroke> decode_signature(const std::string &d)
{
    std::vector<sig_stroke> out;
    int                     x = 0, y = 0, xh = 0, yh = 0;
    // Starts as if a marker had been seen, so data that begins with a point still opens a stroke,
    // with high bits of zero.
    bool                    up = true;
    for (size_t i = 0; i < d.size();) {
        unsigned char c = static_cast<unsigned char>(d[i]);
        if (c < 0x20)
            break;
        if ((c & 0xF0) == 0x70) {
            i++;
            continue;
        }
        if ((c & 0xF0) == 0x60) {
            // Puts the marker's bits back in their places: 0x6B gives 8 << 7 = 1024 and 3 << 9 =
            // 1536. They count only for the first point of the stroke, since later points are
            // relative.
            xh = (c & 0x0C) << 7;
            yh = (c & 0x03) << 9;
            up = true;
            i++;
            continue;
        }
        if (i + 3 > d.size())
            break;
        int c0 = static_cast<unsigned char>(d[i]) - 0x20, c1 = static_cast<unsigned char>(d[i + 1]) - 0x20,
            c2 = static_cast<unsigned char>(d[i + 2]) - 0x20;
        i += 3;
        int dx = ((c0 & 0x3F) << 3) | ((c2 >> 3) & 7), dy = ((c1 & 0x3F) << 3) | (c2 & 7);
        // The first point after a marker is absolute, its nine bits unsigned. Reading it as signed
        // would move strokes that start at a remainder of 256 or more.
        if (up || out.empty()) {
            x = xh + dx;
            y = yh + dy;
            out.emplace_back();
            up = false;
        } else {
            // Later points are signed: values from 256 up stand for negative moves, so 511 becomes
            // -1.
            x += dx >= 256 ? dx - 512 : dx;
            y += dy >= 256 ? dy - 512 : dy;
        }
        out.back().push_back({x, 2047 - y});
    }
    return out;
}

// Returns two closures that carry the report size by value, so they may outlive this call.
hid_codec hid_report_codec(size_t report_size)
{
    // Two bytes of a report are taken by the id and the count. A size of 2 or less would leave no
    // room for data and the loop below would not advance, so 32 is used instead.
    size_t    size = report_size <= 2 ? 32 : report_size;
    hid_codec c;
    c.to_reports = [size](const std::string &b) {
        std::vector<std::string> reps;
        // With 32-byte reports 40 bytes go out as 30 and 10. The last report is filled up with
        // zeros, which the receiver can tell from data only by the count byte. Empty input gives
        // no report at all.
        for (size_t off = 0; off < b.size(); off += size - 2) {
            size_t      n = std::min(size - 2, b.size() - off);
            std::string r(size, '\0');
            r[0] = 0x02;
            r[1] = static_cast<char>(n);
            memcpy(&r[2], b.data() + off, n);
            reps.push_back(r);
        }
        return reps;
    };
    c.from_report = [size](const std::string &r) {
        if (r.size() < 2)
            return std::string();
        size_t n = static_cast<unsigned char>(r[1]);
        // The count must fit both the agreed size and the bytes that really came. An empty string
        // means there is nothing to take from this report; its id byte is not looked at.
        if (n == 0 || n > size - 2 || n + 2 > r.size())
            return std::string(); /* malformed: dropped */
        return r.substr(2, n);
    };
    return c;
}

std::vector<unsigned char> hid_descriptor(size_t report_size)
{
    /* 8-bit fields, report id 2, one input and one output report of the
     * size (the count as a 16-bit item). */
    unsigned char lo = static_cast<unsigned char>(report_size & 0xFF), hi = static_cast<unsigned char>(report_size >> 8);
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x96, lo,   hi,
            0x81, 0x02, 0x96, lo,   hi,   0x91, 0x02, 0xC0};
}

} // namespace rba

// ---- cards ----
const std::vector<test_card> &test_cards()
{
    // Built once and never changed, so pointers into it stay valid; the terminal keeps one in
    // card_. The entry letter steers the flow: S chip, E contactless, M stripe, H keyed. The names
    // "pin" and "keyed" are looked up and used without a null test in handle(), so they must stay.
    // Accounts need at least 12 digits for the masking and PIN block code.
    static const std::vector<test_card> cards = {
        {"approve", 'S', "4761739001010010", "3012", "APPROVE/TEST", "201", false, test_card::online},
        {"pin", 'S', "5413330089020011", "3012", "PIN/TEST", "201", true, test_card::online},
        {"decline", 'S', "4000020000000000", "3012", "DECLINE/TEST", "201", false, test_card::offline_decline},
        {"removed", 'S', "4111111111111111", "3012", "REMOVED/TEST", "201", false, test_card::removed_early},
        {"tap", 'E', "4761739001010119", "3012", "TAP/TEST", "201", false, test_card::online},
        {"swipe", 'M', "4012888888881881", "3012", "SWIPE/TEST", "101", false, test_card::online},
        {"keyed", 'H', "5499990123456781", "3012", "", "", false, test_card::online},
        {"loyalty", 'M', "7001234567890123", "3012", "LOYALTY/MEMBER", "101", false, test_card::online},
    };
    return cards;
}

// Exact match by name. An empty or unknown name gives nullptr, which the terminal treats as no
// card being presented.
const test_card *find_test_card(const std::string &name)
{
    for (const auto &c : test_cards())
        if (c.name == name)
            return &c;
    return nullptr;
}

// ---- profiles ----
rba_profile rba_profile::make_rba(const std::string &model, uint32_t firmware)
{
    rba_profile p;
    p.model    = model;
    p.firmware = firmware;
    p.variables = rba::settled_variables(false, firmware);
    // The serial is readable in two ways, from the unit data and as variable 4.10. Both have to
    // agree; swap_unit changes the two together for the same reason.
    p.variables["4.10"] = p.serial;
    return p;
}

rba_profile rba_profile::make_upp(const std::string &model, uint32_t firmware)
{
    rba_profile p = make_rba(model, firmware);
    p.upp         = true;
    p.kernel      = "838";
    // Replaces the whole map made by make_rba, and the serial with it, so 4.10 has to be filled in
    // again afterwards.
    p.variables   = rba::settled_variables(true, firmware);
    p.variables["4.10"] = p.serial;
    return p;
}

std::string rba_profile::version_text() const
{
    if (!firmware_text.empty())
        return firmware_text;
    // The firmware number holds two decimal digits each for minor and patch. 231205 splits into
    // 23, 12 and 5, which reads "23.12.05-0001" for UPP and "23C5" otherwise.
    unsigned maj = firmware / 10000, min = (firmware / 100) % 100, pat = firmware % 100;
    char     b[32];
    if (upp) {
        snprintf(b, sizeof(b), "%02u.%02u.%02u-0001", maj, min, pat);
        return b;
    }
    /* Minor and patch are one character each: 0-9, then A for 10 on. */
    auto one = [](unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10)); };
    snprintf(b, sizeof(b), "%02u%c%c", maj, one(min), one(pat));
    return b;
}

std::vector<std::string> rba_profile::unit_data() const
{
    // Fields not set below stay "0". Index 14 is the last one written, so the shorter list of 15
    // just holds it; a further field needs a longer list for both kinds.
    std::vector<std::string> f(upp ? 18 : 15, "0");
    f[0]  = "INGENICO";
    f[1]  = model;
    f[2]  = serial;
    f[8]  = version_text();
    f[13] = manuf_serial;
    f[14] = kernel;
    return f;
}

// ---- the terminal ----
namespace {

// Fills an odd number of digits with 'F' so that they make whole bytes for encode_tags. 19 digits
// become 20; 16 stay as they are.
std::string pad_f(std::string s)
{
    if (s.size() % 2 != 0)
        s.push_back('F');
    return s;
}

// Keeps the first six and the last four digits: 16 digits get six stars between them. The input
// needs at least ten digits, because the star count is unsigned and would wrap below that.
std::string masked_pan(const std::string &pan)
{
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

// A stand-in for the terminal's encryption: reversible, not secret.
std::string scramble(const std::string &clear)
{
    std::string s = clear;
    // The value mixed in starts at 0x5A and goes up by one for each position, so equal characters
    // differ in the output but equal texts do not: tests can compare results between runs. A
    // leading '1' (0x31) becomes "6B".
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<char>(s[i] ^ static_cast<char>(0x5A + i));
    return rba::to_hex(s);
}

// One fixed value that does not advance between transactions, so answers can be predicted. The
// On-Guard layouts do not use it; they carry their own 24-character text.
const char *const KSN = "FFFF9876543210E00001";

} // namespace

// Track data of a swiped (or contactless stripe) card as the terminal
// reports it for its encryption (the value of variable 91.1).
static std::string track_answer(const test_card &c, int enc)
{
    // The clear tracks t1 and t2 go out as they are only without encryption. The listed
    // encryptions send masked data beside the scrambled block, so a test can tell whether the host
    // picked the right part.
    std::string t1  = "B" + c.account + "^" + c.holder + "^" + c.expiry + c.service + "0000000000";
    std::string t2  = c.account + "=" + c.expiry + c.service + "00000000";
    std::string m1  = "B" + masked_pan(c.account) + "^" + c.holder + "^" + c.expiry + c.service + "0000000000";
    std::string m2  = masked_pan(c.account) + "=" + c.expiry + c.service + "00000000";
    std::string enc_block = scramble(t1 + "|" + t2);
    switch (enc) {
        case 7: /* Lumifrayte: data ":" key data */
            return m1 + rba::FS + m2 + rba::FS + enc_block + ":" + KSN;
        case 10: /* TransArmor: data ":" track choice, separator, key id */
            return m1 + rba::FS + m2 + rba::FS + enc_block + ":0:TAKEY001";
        case 11: /* TDES DUKPT: KSN ":" track choice ":" x ":" data */
        case 19:
            return m1 + rba::FS + m2 + rba::FS + std::string(KSN) + ":0:0:" + enc_block;
        case 2: {
            /* On-Guard: a header field, then the masked block: first six,
             * last four, PAN length, one filler, expiry and service data (8),
             * name length and name, the encrypted flag 1, "B", a 24-character
             * KSN, length-prefixed encrypted data and two more fields. */
            char len[8];
            snprintf(len, sizeof(len), "%02zu", c.account.size());
            char nl[8];
            snprintf(nl, sizeof(nl), "%02zu", c.holder.size());
            std::string block = scramble(t2);
            char        bl[8];
            // The length field has two digits, so both the number and the data are held to 99
            // characters and must be cut alike. For a 16-digit account the 32 characters of t2
            // give 64, well below the limit.
            snprintf(bl, sizeof(bl), "%02zu", std::min<size_t>(block.size(), 99));
            return std::string("OG") + rba::FS + c.account.substr(0, 6) + c.account.substr(c.account.size() - 4) + len +
                   "0" + c.expiry + c.service + "0" + nl + c.holder + "1" + "B" + "FFFF98765432100000000001" + bl +
                   block.substr(0, 99) + "00" + "00";
        }
        default: /* none */
            return t1 + rba::FS + t2;
    }
}

// Keyed card data as the terminal reports it for its encryption.
static std::string keyed_answer(const test_card &c, int enc)
{
    std::string m   = masked_pan(c.account);
    // Only account and expiry are covered, as a keyed card has neither holder nor service code.
    // For 16 digits that is 21 characters, 42 once in hex.
    std::string blk = scramble(c.account + "=" + c.expiry);
    switch (enc) {
        case 7: /* Lumifrayte: masked "^", two FS, data ":" key data */
            return "%B" + m + "^" + rba::FS + rba::FS + blk + ":" + KSN;
        case 10: /* TransArmor: masked "^=" expiry, FS, data ":" choice ":" key id */
            return "%B" + m + "^=" + c.expiry + rba::FS + blk + ":0:TAKEY001";
        case 11: /* TDES DUKPT: masked "^/^" expiry, FS, FS, KSN ":" x ":" x ":" data */
        case 19:
            return "%B" + m + "^/^" + c.expiry + rba::FS + rba::FS + KSN + ":0:0:" + blk;
        case 2: { /* On-Guard: 21 masked characters, the flag, "B", KSN, fields */
            char len[8];
            snprintf(len, sizeof(len), "%02zu", c.account.size());
            char bl[8];
            snprintf(bl, sizeof(bl), "%02zu", std::min<size_t>(blk.size(), 99));
            // The "0000" takes the four places that service code and filler have in the swiped
            // layout, so the part before the encrypted flag stays 21 characters long.
            return std::string("OG") + rba::FS + c.account.substr(0, 6) + c.account.substr(c.account.size() - 4) + len +
                   "0" + c.expiry + "0000" + "1" + "B" + "FFFF98765432100000000001" + bl + blk.substr(0, 99) + "00" +
                   "00";
        }
        default: /* none: account "^", "=" expiry */
            return c.account + "^=" + c.expiry;
    }
}

rba_terminal::rba_terminal(std::unique_ptr<peer_link> link, rba_profile profile)
    : peer_(std::move(link)), prof_(std::move(profile))
{
    // Variable 91.1 tells the host which encryption is on. A value the profile brought along wins;
    // otherwise it follows prof_.encryption, which is what the card answers are built from.
    if (prof_.variables.count("91.1") == 0)
        prof_.variables["91.1"] = std::to_string(prof_.encryption);
    peer_.set_auto_accept(true);
    peer_.on_frame([this](dev_peer &, const std::string &payload) { on_message(payload); });
}

rba_terminal::~rba_terminal()
{
    // The frame handler captures this and uses the mutex and the state, so the peer has to be
    // stopped before any member goes away.
    peer_.stop();
}

// A name set with every stands for all later card requests, the other kind goes ahead of it for
// the next request. An empty name means no card, and the terminal then keeps waiting.
void rba_terminal::set_card(const std::string &name, bool every)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    (every ? card_every_ : card_next_) = name;
}

void rba_terminal::present_card(const std::string &name)
{
    // Runs as a task of the peer and decides there whether a request is open: if so the card
    // answers at once, else it is kept for the next request. An unknown name is kept too and
    // leaves that request unanswered.
    peer_.after(0, [this, name](dev_peer &) {
        std::lock_guard<std::recursive_mutex> g(mu_);
        const test_card                      *c = find_test_card(name);
        if (c != nullptr && card_wait_)
            card_answer(*c);
        else
            card_next_ = name;
    });
}

void rba_terminal::set_status(const std::string &two_digits)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    status_ = two_digits;
}

void rba_terminal::set_step_delay(int ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    step_delay_ = ms;
}

void rba_terminal::set_remove_at_pin(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    remove_at_pin_ = on;
}

void rba_terminal::set_pin_wait(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    pin_wait_ = on;
}

bool rba_terminal::in_pin_entry()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Stage 4 begins when the 'N' step goes out and ends when the host continues, cancels or
    // resets, or the card is gone.
    return card_ != nullptr && emv_stage_ == 4;
}

void rba_terminal::set_answer(int id, const std::string &data)
{
    set_replies(id, {{id, data}});
}

// The lists for one id are used in the order they were added, one for each message, and replace
// the normal handling altogether: a prepared answer to "60." means no variable is written. An
// empty list makes the terminal ignore one message.
void rba_terminal::set_replies(int id, const std::vector<std::pair<int, std::string>> &msgs)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    answers_[id].push_back(msgs);
}

void rba_terminal::set_card_stuck(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    card_stuck_ = on;
}

void rba_terminal::set_chip_without_pan(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    chip_no_pan_ = on;
}

void rba_terminal::set_hold_card_status(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    hold_status_ = on;
}

void rba_terminal::set_signature(std::vector<rba::sig_stroke> strokes, bool cancel)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    sig_        = std::move(strokes);
    sig_cancel_ = cancel;
}

void rba_terminal::set_confirm(char key)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    confirm_key_ = key;
}

void rba_terminal::reboot()
{
    // Clears the session ahead of the disconnect, so that a host that connects again meets an idle
    // terminal. Files, variables, parameters and prepared answers survive.
    peer_.call([this](dev_peer &) {
        std::lock_guard<std::recursive_mutex> g(mu_);
        card_wait_ = false;
        card_      = nullptr;
        emv_stage_ = 0;
        up_active_ = false;
    });
    peer_.disconnect();
}

void rba_terminal::disconnect_at(size_t n)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Counts messages that parse, with 1 meaning the very next one; 0 turns the count off. The
    // message that triggers the drop is recorded but gets no answer.
    drop_n_  = n;
    dropped_ = false;
}

bool rba_terminal::dropped()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return dropped_;
}

std::vector<rba_terminal::message> rba_terminal::messages()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return msgs_;
}

std::vector<rba_terminal::message> rba_terminal::messages(int id)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::vector<message>                  out;
    for (const auto &m : msgs_)
        if (m.id == id)
            out.push_back(m);
    return out;
}

rba_profile rba_terminal::profile()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return prof_;
}

std::string rba_terminal::file(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto                                  it = prof_.files.find(name);
    // A file that was never uploaded and an empty one look alike here; use uploads() to tell them
    // apart.
    return it == prof_.files.end() ? std::string() : it->second;
}

size_t rba_terminal::unparsed()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return unparsed_;
}

void rba_terminal::set_reset_reply(reset_reply r)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    reset_ = r;
}

void rba_terminal::set_paper(char status)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    paper_ = status;
}

void rba_terminal::swap_unit(const std::string &serial)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    prof_.serial            = serial;
    prof_.variables["4.10"] = serial;
}

// The payloads are written as they are, without rba::msg, so a test can send another id or a
// malformed message. An empty list swallows one message without an answer.
void rba_terminal::script_reply(int on_id, std::vector<std::string> payloads)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    scripted_[on_id].push_back(std::move(payloads));
}

// Waits for a message whose data begins with the prefix, for as long as it takes, and is then used
// up. These go before script_reply and before set_replies. An empty prefix fits any data.
void rba_terminal::script_reply_on(int on_id, const std::string &prefix, std::vector<std::string> payloads)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    scripted_on_[on_id].push_back({prefix, std::move(payloads)});
}

void rba_terminal::set_upload_verdict(const std::string &v, int delay_ms)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // Only "0" makes the terminal keep the file. An empty verdict means the last chunk gets no
    // answer.
    verdict_       = v;
    verdict_delay_ = delay_ms;
}

std::vector<std::string> rba_terminal::uploads()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return uploads_;
}

bool rba_terminal::tlvtree(const std::string &name, rba::tlv_node *top, std::string *err)
{
    return rba::read_tlvtree(file(name), top, err);
}

void rba_terminal::send(int id, const std::string &data)
{
    peer_.write_frame(rba::msg(id, data));
}

void rba_terminal::set_late_result(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    late_on_ = on;
}

void rba_terminal::give_up_txn()
{
    // Has to run before the caller clears card_ or the stage, since it reads both. It keeps the
    // authorisation message of the transaction being given up, and does so once for each time it
    // is switched on.
    if (late_on_ && card_ != nullptr && emv_stage_ > 0) {
        late_    = "03.0000" + std::string(1, rba::FS) + chip_tags(*card_, 3);
        late_on_ = false;
    }
}

void rba_terminal::send_late()
{
    // Called right after the application data of the next transaction, so the host gets the old
    // result in the middle of the new exchange. Without a kept message it does nothing.
    if (late_.empty())
        return;
    send(33, late_);
    late_.clear();
}

void rba_terminal::later(int ms, int id, const std::string &data)
{
    // The message is built now and copied into the task, so state that changes before the time is
    // up does not alter what goes out.
    std::string m = rba::msg(id, data);
    peer_.after(ms, [m](dev_peer &p) { p.write_frame(m); });
}

void rba_terminal::on_message(const std::string &payload)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    int                                   id;
    std::string                           data;
    if (!rba::parse_msg(payload, &id, &data)) {
        unparsed_++;
        return;
    }
    // Recorded before any answer is made, because chip_tags looks up the amount in this list, and
    // that may be in the very message being handled.
    msgs_.push_back({id, data});
    if (drop_n_ != 0 && --drop_n_ == 0) {
        dropped_   = true;
        card_wait_ = false;
        card_      = nullptr;
        emv_stage_ = 0;
        up_active_ = false;
        peer_.disconnect();
        return;
    }
    auto on = scripted_on_.find(id);
    if (on != scripted_on_.end()) {
        for (auto it = on->second.begin(); it != on->second.end(); ++it) {
            // rfind with position 0 tests only the beginning of the data.
            if (data.rfind(it->first, 0) != 0)
                continue;
            std::vector<std::string> out;
            // The payloads are moved out first, as erasing the entry destroys them. The loop has
            // to be left afterwards because the iterator is no longer valid.
            out.swap(it->second);
            on->second.erase(it);
            for (const auto &p : out)
                peer_.write_frame(p);
            return;
        }
    }
    auto sc = scripted_.find(id);
    if (sc != scripted_.end() && !sc->second.empty()) {
        std::vector<std::string> out;
        out.swap(sc->second.front());
        sc->second.pop_front();
        for (const auto &p : out)
            peer_.write_frame(p);
        return;
    }
    handle(id, data);
}

std::string rba_terminal::read_vars(const std::string &data)
{
    std::string out = "2";
    bool        first = true;
    for (const auto &part : rba::split(data, rba::FS)) {
        if (part.empty())
            continue;
        auto gi = rba::split(part, rba::GS);
        if (gi.size() < 2)
            continue;
        // Going through a number drops leading zeros, so "0091" and "1" find the key "91.1". The
        // answer repeats the names as the host wrote them, and an unknown variable gets an empty
        // value rather than an error.
        std::string key = std::to_string(atol(gi[0].c_str())) + "." + std::to_string(atol(gi[1].c_str()));
        auto        it  = prof_.variables.find(key);
        std::string val = it != prof_.variables.end() ? it->second : "";
        if (!first)
            out.push_back(rba::FS);
        first = false;
        out += gi[0] + rba::GS + gi[1] + rba::GS + val;
    }
    return out;
}

void rba_terminal::write_vars(const std::string &data)
{
    for (const auto &part : rba::split(data, rba::FS)) {
        auto gi = rba::split(part, rba::GS);
        // Exactly group, index and value. Other entries are skipped without notice, and the host
        // still gets "2" for the message as a whole.
        if (gi.size() != 3)
            continue;
        prof_.variables[std::to_string(atol(gi[0].c_str())) + "." + std::to_string(atol(gi[1].c_str()))] = gi[2];
    }
}

void rba_terminal::upload(const std::string &data)
{
    rba::upload_chunk c;
    if (!rba::parse_upload_chunk(data, &c)) {
        send(62, "9");
        up_active_ = false;
        return;
    }
    if (c.flag == '0' || c.flag == '1') {
        up_name_ = c.name;
        up_data_.clear();
        up_active_ = true;
    }
    // A continuing chunk without an open file, for example after a reset or a refused chunk, is
    // answered with "9".
    if (!up_active_) {
        send(62, "9");
        return;
    }
    // Still escaped: a pair may be split between two chunks, so decoding waits for the last one.
    // Chunks before that get no "62." message.
    up_data_ += c.data;
    if (c.flag == '0' || c.flag == '3') {
        up_active_ = false;
        std::string raw;
        std::string v;
        // The order decides what the host hears: a chip transaction in progress gives "7" whatever
        // the data, bad escapes give "9", and only then does the test's verdict count.
        if (emv_stage_ > 0) {
            v = "7";
        } else if (!rba::unescape_8bit(up_data_, &raw)) {
            v = "9";
        } else {
            if (verdict_ == "0") {
                prof_.files[up_name_] = raw;
                uploads_.push_back(up_name_);
                /* A software package or a new communication set-up takes
                 * effect with a restart of the terminal. */
                bool ogz = up_name_.size() > 4 && up_name_.compare(up_name_.size() - 4, 4, ".OGZ") == 0;
                if (ogz || up_name_ == "COMM.INI") {
                    card_wait_ = false;
                    card_      = nullptr;
                    emv_stage_ = 0;
                    // The extra 20 ms let the verdict go out before the connection drops;
                    // otherwise the host could not tell a finished upload from a lost one.
                    peer_.after(verdict_delay_ + 20, [](dev_peer &p) { p.disconnect(); });
                }
            }
            v = verdict_;
        }
        up_data_.clear();
        if (v.empty())
            return;
        if (verdict_delay_ > 0)
            later(verdict_delay_, 62, v);
        else
            send(62, v);
    }
}

void rba_terminal::handle(int id, const std::string &data)
{
    // Prepared answers come before the simulation. The front entry is copied because it is erased
    // before it is sent.
    if (auto it = answers_.find(id); it != answers_.end() && !it->second.empty()) {
        auto a = it->second.front();
        it->second.erase(it->second.begin());
        for (const auto &[mid, d] : a)
            send(mid, d);
        return;
    }
    switch (id) {
        case 0: /* reset */
            // Must come before the stage is cleared, or there would be no open transaction left to
            // keep a late result from.
            give_up_txn();
            card_wait_ = false;
            // card_ is left alone: a reset does not take the card out of the reader, so the
            // removal poll still reports it.
            emv_stage_ = 0;
            up_active_ = false;
            if (reset_ == reset_reply::answered)
                send(0, "0000");
            return;
        case 11:
            if (card_wait_) {
                later(50, 11, "01"); /* a terminal being polled keeps its own pace */
                return;
            }
            send(11, emv_stage_ > 0 ? "01" : status_);
            return;
        case 7: {
            std::string out;
            auto        f = prof_.unit_data();
            for (size_t i = 0; i < f.size(); i++)
                out += (i > 0 ? std::string(1, rba::FS) : std::string()) + f[i];
            send(7, out);
            return;
        }
        case 61:
            send(61, read_vars(data));
            return;
        case 60:
            write_vars(data);
            send(60, "2");
            return;
        case 29: {
            // Two characters, then the six-character parameter number. The answer starts with "20"
            // and carries the value, or with "60" when the parameter is not set.
            std::string var = data.size() >= 8 ? data.substr(2, 6) : "";
            auto        it  = prof_.parameters.find(var);
            if (it == prof_.parameters.end())
                send(29, "60" + var);
            else
                send(29, "20" + var + it->second);
            return;
        }
        case 28:
            // Gets no answer. Data of exactly eight characters sets an empty value, which "29."
            // then reports as found.
            if (data.size() >= 8)
                prof_.parameters[data.substr(2, 6)] = data.substr(8);
            return;
        case 24:
            // A request without FS is answered at once. One with fields waits for the cardholder:
            // only this form is answered, and only when a key was set with set_confirm.
            if (data.find(rba::FS) == std::string::npos)
                send(24, "0");
            else if (data.rfind("QFAMTV.K3Z", 0) == 0 && confirm_key_ != 0)
                send(24, std::string("0") + confirm_key_);
            return;
        case 4:
            send(4, "0");
            return;
        case 91: /* print: the last chunk (flag 0 or 3) gets the printer's status */
            if (!data.empty() && (data[0] == '0' || data[0] == '3'))
                send(91, std::string(1, paper_));
            return;
        case 62:
            upload(data);
            return;
        case 63: {
            std::string path = data, base = data.substr(data.find_last_of('/') == std::string::npos
                                                            ? 0
                                                            : data.find_last_of('/') + 1);
            // The file may have been stored under its full path or its bare name: for
            // "/HOST/A.K3Z" both that and "A.K3Z" are tried.
            bool        have = prof_.forms_present || prof_.files.count(path) != 0 || prof_.files.count(base) != 0;
            send(63, have ? "0" : "1");
            return;
        }
        case 97:
            /* The ACK went out; the terminal restarts. */
            card_wait_ = false;
            card_      = nullptr;
            emv_stage_ = 0;
            peer_.after(20, [](dev_peer &p) { p.disconnect(); });
            return;
        case 23:
        case 87: {
            give_up_txn();
            card_wait_ = true;
            std::string name = card_every_;
            // The one-shot name goes ahead of the standing one. With no standing name the swap
            // leaves card_next_ empty, so the request after this one finds no card.
            if (!card_next_.empty())
                name.swap(card_next_);
            auto f = rba::split(data, rba::FS);
            if (f.size() >= 4 && f[3] == "H") {
                /* Keyed entry: the cardholder types the keyed card whatever
                 * card is presented. */
                card_wait_ = false;
                send(id, "0H" + keyed_answer(*find_test_card("keyed"), prof_.encryption));
                return;
            }
            const test_card *c = find_test_card(name);
            // Without a card, or with the keyed one, the request stays open until present_card, a
            // cancel or a reset ends it.
            if (c != nullptr && c->entry != 'H')
                card_answer(*c);
            return;
        }
        case 15:
            // A cancel during a chip transaction ends it with the card-removed message; while
            // waiting for a card it is answered with "23.2"; otherwise it is ignored. The late
            // result is kept first, since card_ is cleared below.
            if (data == "6" && emv_stage_ > 0) {
                give_up_txn();
                emv_stage_ = 0;
                card_      = nullptr;
                send(9, "0000000");
            } else if (data == "6" && card_wait_) {
                card_wait_ = false;
                send(23, "2");
            }
            return;
        case 13:
            // The same message means two things. At stage 1 it brings the amount and is passed on
            // with its data; at stage 3 it only tells the card to go on, so the data is left out.
            if (card_ != nullptr && emv_stage_ == 1)
                emv("13" + data);
            else if (card_ != nullptr && emv_stage_ == 3)
                emv("13");
            return;
        case 20: {
            if (sig_cancel_) {
                send(20, "1");
                return;
            }
            std::string enc = rba::encode_signature(sig_);
            // Old blocks go first, or a shorter signature would leave the tail of a longer one
            // behind it.
            for (int i = 0; i < 10; i++)
                prof_.parameters.erase("00070" + std::to_string(i));
            size_t blocks = 0;
            // The host fetches the signature with "29.": 2500 bytes become 000700 to 000702 with
            // 1000, 1000 and 500 bytes, and 000712 says "3". There is room for ten blocks.
            for (size_t off = 0; off < enc.size() && blocks < 10; off += 1000, blocks++)
                prof_.parameters["00070" + std::to_string(blocks)] = enc.substr(off, 1000);
            prof_.parameters["000712"] = std::to_string(blocks);
            send(20, "0");
            return;
        }
        case 21: {
            /* "0", min, max, prompt number, FS, format */
            std::string prompt = data.size() >= 8 ? data.substr(5, 3) : "";
            send(21, std::string("0") + (prompt == "155" ? "123" : prompt == "249" ? "30301" : "1234"));
            return;
        }
        case 31: {
            // A PIN can be asked for with no chip card in the reader, as after a swipe; the
            // table's "pin" card then supplies the account.
            const test_card *c   = card_ != nullptr ? card_ : find_test_card("pin");
            bool             dk  = data.size() > 0 && data[0] == 'D';
            std::string      blk = pin_block_of(*c);
            send(31, "0" + blk + (dk ? KSN : ""));
            return;
        }
        case 33:
            // Handled before emv(), which ignores messages other than the removal poll while no
            // card is in.
            if (data.rfind("08.", 0) == 0) { /* contactless configuration file */
                send(33, "08.0000");
                return;
            }
            emv(data);
            return;
        case 80:
        case 81: {
            /* "0", key indicator, key (or zeros), data (MAC verify: base64) */
            if (data.size() < 2 || data[0] != '0') {
                send(id, "9");
                return;
            }
            // With key indicator '2' the key field is only skipped, and its width depends on the
            // protocol. Taking the wrong width would shift the data and change the MAC.
            size_t      zeros = prof_.upp ? 40 : 24;
            std::string key, rest;
            if (data[1] == '2') {
                key  = "DUKPT";
                rest = data.size() >= 2 + zeros ? data.substr(2 + zeros) : "";
            } else {
                /* the key text runs to the data: keys are 16 characters */
                key  = data.substr(2, 16);
                rest = data.size() > 18 ? data.substr(18) : "";
            }
            std::string raw;
            // The data to verify comes in base64 and is decoded first, so that both messages
            // compute the MAC over the same bytes and give equal results for the same key.
            if (id == 81 && !rba::unbase64(rest, &raw)) {
                send(81, "1");
                return;
            }
            if (id == 81)
                rest = raw;
            std::string mac = mac_of(key, rest);
            send(id, "0" + mac + (id == 80 && data[1] == '2' ? std::string(":") + KSN : ""));
            return;
        }
        default:
            return;
    }
}

void rba_terminal::card_answer(const test_card &c)
{
    card_wait_       = false;
    int         mid  = (!prof_.upp && prof_.encryption == 2) ? 87 : 23;
    std::string data = std::string("0") + c.entry;
    // Track data goes along for a swipe, and for a tap only with encryption on. A chip card
    // answers just "0S", and its data follows in the "33." exchange.
    if (c.entry == 'M' || (c.entry == 'E' && prof_.encryption != 0))
        data += track_answer(c, prof_.encryption);
    // A swiped card is not in the reader, so card_ stays untouched. For the others the exchange
    // starts from stage 0, and the counter goes up so that tags 9F36 and 9F37 change with each
    // transaction.
    if (c.entry != 'M') {
        card_      = &c;
        emv_stage_ = 0;
        atc_++;
    }
    send(mid, data);
    if (c.entry == 'E') {
        /* The tap has read the card: the terminal sends the authorisation
         * request data by itself. */
        emv_stage_ = 6;
        later(20, 33, "03.0000" + std::string(1, rba::FS) + chip_tags(c, 3));
    }
}

std::string rba_terminal::chip_tags(const test_card &c, int stage, bool declined)
{
    using rba::tag_field;
    // The first digit of the account picks the application: 4 gives the Visa identifier and label,
    // anything else those of Mastercard.
    bool        visa = c.account[0] == '4';
    std::string aid  = visa ? "A0000000031010" : "A0000000041010";
    std::string pan  = pad_f(c.account);
    std::string t2   = pad_f(c.account + "D" + c.expiry + c.service + "0000000000");
    std::string amt  = "000000000000";
    /* The card takes the amount the host gave last: the 9F02 of a "33.09",
     * or a "13." amount (a '-' before it for some returns). */
    for (const auto &m : msgs_) {
        // The value starts ten characters in: six for "T9F02:", three for "06:" and one for the
        // type. The 22 characters asked for make sure that all twelve digits are there.
        size_t p = m.data.find("T9F02:");
        if (m.id == 33 && p != std::string::npos && m.data.size() >= p + 22)
            amt = m.data.substr(p + 10, 12);
        // A sign is dropped and the digits filled up to twelve: "-1250" becomes "000000001250".
        // Anything else is passed over and the amount found before stays. As the loop runs to the
        // end, the last message wins.
        std::string a = m.id == 13 && !m.data.empty() && m.data[0] == '-' ? m.data.substr(1) : m.data;
        if (m.id == 13 && !a.empty() && a.size() <= 12 &&
            a.find_first_not_of("0123456789") == std::string::npos)
            amt = std::string(12 - a.size(), '0') + a;
    }
    std::vector<tag_field> f;
    // Stage 2 is the application data, sent before any cryptogram exists; stage 3 is the request
    // to the host and stage 5 the outcome.
    if (stage == 2) {
        f = {{'T', "4F", 'h', aid},           {'T', "50", 'a', visa ? "VISA CREDIT" : "MASTERCARD"},
             {'T', "57", 'h', t2},            {'T', "5A", 'h', pan},
             {'T', "5F24", 'h', c.expiry + "31"}, {'T', "5F20", 'a', c.holder},
             {'T', "5F30", 'h', "0" + c.service}, {'T', "5F34", 'h', "01"},
             {'D', "1000", 'a', "0"}};
        if (chip_no_pan_)
            f.erase(std::remove_if(f.begin(), f.end(), [](const tag_field &t) { return t.tag == "5A"; }), f.end());
        return rba::encode_tags(f);
    }
    // Tag 9F27 tells the host where the transaction stands: 80 asks for online authorisation, 40
    // is approved and 00 declined. 9F26 differs between request and outcome, so a host that mixes
    // them up is noticed.
    f = {{'T', "4F", 'h', aid},
         {'T', "82", 'h', "1800"},
         {'T', "84", 'h', aid},
         {'T', "95", 'h', c.pin ? "0000008000" : "0000000000"},
         {'T', "9A", 'h', "261215"},
         {'T', "9C", 'h', "00"},
         {'T', "9F02", 'h', amt},
         {'T', "9F03", 'h', "000000000000"},
         {'T', "5F2A", 'h', "0840"},
         {'T', "9F1A", 'h', "0840"},
         {'T', "9F10", 'h', "06010A03A00000"},
         {'T', "9F26", 'h', stage == 5 ? "1122334455667788" : "8877665544332211"},
         {'T', "9F27", 'h', stage == 3 ? "80" : declined ? "00" : "40"},
         {'T', "9F36", 'h', rba::hex4(atc_)},
         {'T', "9F37", 'h', "A5" + rba::hex4(atc_) + "5A"},
         {'T', "9F33", 'h', "E0F8C8"},
         {'T', "5A", 'h', pan},
         {'T', "57", 'h', t2}};
    if (c.entry == 'E') {
        /* Contactless: the CVM the card settled on, in the terminal's flags. */
        f.push_back({'D', "101B", 'a', c.pin ? "1" : "0"});
        f.push_back({'D', "1002", 'a', "0"});
        f.push_back({'D', "101C", 'a', c.pin ? "0" : "1"});
        f.push_back({'D', "101D", 'a', "0"});
    } else {
        f.push_back({'T', "9F34", 'h', c.pin ? "410302" : "1F0302"});
    }
    // Only tag 5A goes; the account can still be read from the track 2 data in tag 57, which is
    // where a host has to look then.
    if (chip_no_pan_)
        f.erase(std::remove_if(f.begin(), f.end(), [](const tag_field &t) { return t.tag == "5A"; }), f.end());
    return rba::encode_tags(f);
}

// The chip card's side of the EMV exchange ("33." messages, and the "13."
// amount that lets the card go on in continue).
void rba_terminal::emv(const std::string &data)
{
    if (data.compare(0, 2, "01") == 0) {
        /* Removal poll: "I" at the 11th character while a card is in; the
         * cardholder takes it out after the first ask. */
        send(33, "01.00" + std::string(5, '0') + (card_ != nullptr || card_stuck_ ? "I" : "0") + std::string(26, '0') +
                     "R");
        card_      = nullptr;
        emv_stage_ = 0;
        return;
    }
    // Stages: 0 idle, 1 ready for the amount, 3 application data sent, 4 PIN entry, 5 PIN done, 6
    // authorisation data sent. The local pointer goes into the static card table, so it stays good
    // after card_ is cleared below.
    const test_card *c = card_;
    if (c == nullptr)
        return;
    const std::string zeros(32, '0');
    // The step letter is the 38th character, behind "01.00" and 32 zeros. The removal poll's 'R'
    // lands in the same place.
    auto step = [&](char s, int delay) {
        if (delay > 0)
            later(delay, 33, "01.00" + zeros + s);
        else
            send(33, "01.00" + zeros + s);
    };
    auto final_out = [&]() {
        // A card that declines by itself never asks the host: the outcome goes out at once, then
        // the card-removed message. The others stop at stage 6 until the host's "33.04" comes.
        if (c->outcome == test_card::offline_decline) {
            emv_stage_ = 0;
            send(33, "05.0000" + std::string(1, rba::FS) + chip_tags(*c, 5, true) + rba::FS + "D1003:01:aD");
            card_ = nullptr;
            send(9, "0000000");
            return;
        }
        emv_stage_ = 6;
        send(33, "03.0000" + std::string(1, rba::FS) + chip_tags(*c, 3));
    };
    if (data.compare(0, 2, "13") == 0 && emv_stage_ == 1) {
        /* Old firmware gives the amount with "13." instead of the 9F02 tag. */
        emv_stage_ = 3;
        send(33, "02.0000" + std::string(1, rba::FS) + chip_tags(*c, 2));
        send_late();
        step('H', step_delay_);
        return;
    }
    if (data == "13") {
        // With a PIN the card stops at 'N' and needs two more continues from the host, one to
        // reach 'P' and one for the authorisation data. Without one that data follows directly.
        if (c->pin) {
            emv_stage_ = 4;
            step('N', 0);
            if (remove_at_pin_) {
                card_      = nullptr;
                emv_stage_ = 0;
                send(9, "0000000");
            }
        } else {
            final_out();
        }
        return;
    }
    std::string sub = data.substr(0, 2);
    if (sub == "00") { /* initialisation */
        send(33, "00.00");
        // The card leaves right after the initialisation is confirmed, so the host sees a good
        // answer first and the removal next, without the 'F' step.
        if (c->outcome == test_card::removed_early) {
            card_      = nullptr;
            emv_stage_ = 0;
            send(9, "0000000");
            return;
        }
        emv_stage_ = 1;
        step('F', 0);
        return;
    }
    if (sub == "09") {
        auto        f   = rba::split(data, rba::FS);
        std::string cmd = f.size() > 1 ? f[1] : "";
        send(33, "09.00");
        // The amount is accepted only at stage 1. Later on, the same message is read for its
        // command letter instead.
        if (emv_stage_ == 1 && data.find("T9F02:") != std::string::npos) {
            if (c->entry == 'E') {
                final_out();
                return;
            }
            emv_stage_ = 2;
            send(33, "02.0000" + std::string(1, rba::FS) + chip_tags(*c, 2));
            send_late();
            /* The card goes on to cardholder verification once the host
             * asks it to continue. */
            emv_stage_ = 3;
            step('H', step_delay_);
            return;
        }
        if (cmd == "A") {
            emv_stage_ = 0;
            card_      = nullptr;
            send(33, "05.0000" + std::string(1, rba::FS) + chip_tags(*c, 5, true) + rba::FS + "D1003:01:aD");
            send(9, "0000000");
            return;
        }
        if (cmd == "R" && emv_stage_ == 4) {
            // The continue was confirmed with "09.00" above but no step follows, so the stage
            // stays at PIN entry and in_pin_entry() remains true.
            if (pin_wait_)
                return;
            emv_stage_ = 5;
            step('P', 0);
            return;
        }
        if (cmd == "R" && emv_stage_ == 5) {
            final_out();
            return;
        }
        return;
    }
    if (sub == "04") { /* host answer */
        std::string              tags = data.find(rba::FS) != std::string::npos ? data.substr(data.find(rba::FS) + 1) : "";
        std::vector<rba::tag_field> f;
        // Approved only if a tag 8A holds 3030, the characters "00" in hex. A missing tag, another
        // code or tags that do not decode all end in a decline.
        bool                     ok = false;
        if (rba::decode_tags(tags, &f)) {
            for (const auto &t : f)
                ok = ok || (t.tag == "8A" && t.data == "3030");
        }
        send(33, "05.0000" + std::string(1, rba::FS) + chip_tags(*c, 5, !ok) + rba::FS + "D1003:01:a" + (ok ? "A" : "D"));
        emv_stage_ = 0;
        card_      = nullptr;
        if (!hold_status_)
            send(9, "0000000");
        return;
    }
}

} // namespace sim

namespace sim {

std::string rba_terminal::pin_block_of(const test_card &c)
{
    // The last twelve account digits and a fixed PIN make 16 characters, 32 in hex, of which the
    // first 16 are kept. The block depends on the card alone, so a test can work out what to
    // expect.
    return scramble(c.account.substr(c.account.size() - 12) + "1234").substr(0, 16);
}

} // namespace sim
