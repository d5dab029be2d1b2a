// RBA/UPP driver codecs against minimal hand-written codecs of the same
// bytes, in the same run: tag-list decode and encode, 8-bit escape with
// upload chunking, vector-signature decoding.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/lib/qx_dev_int.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string &tag_list()
{
    // Built on the first call and kept, so callers may hold the reference and no timed loop pays
    // for building it.
    static std::string s = [] {
        // Each field is an id, a byte count in hex, then a type letter and the value: h for hex
        // digits, a for plain characters. The fields starting with D are there to be skipped by
        // the hand decoder.
        const char *f[] = {"T9F02:06:h000000001000", "T9F03:06:h000000000000", "T9F26:08:h1122334455667788",
                           "T9F27:01:h80", "T9F10:12:h0110A00003220000000000000000000000FF", "T9F37:04:hA1B2C3D4",
                           "T9F36:02:h0001", "T95:05:h0000008000", "T9A:03:h261215", "T9C:01:h00",
                           "T5F2A:02:h0840", "T82:02:h1980", "T9F1A:02:h0840", "T9F34:03:h1F0302",
                           "T9F33:03:hE0F8C8", "T9F35:01:h22", "T84:07:hA0000000031010", "T5F34:01:h01",
                           "T5F20:0C:aCARDHOLDER/A", "D1003:01:aA", "D101B:01:a0", "D1000:01:a0"};
        std::string out;
        for (const char *x : f) {
            if (!out.empty())
                out.push_back('\x1c');
            out += x;
        }
        return out;
    }();
    return s;
}

// Value of one hex digit in either case: 'B' | 0x20 is 'b', which gives 11. Nothing is checked, so
// the caller must pass hex digits only.
int hexv(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Minimal decoder: fields to BER TLV bytes as hex (T fields, h and a types),
// written in ascending tag order as the driver's TLV text is: each field's
// TLV hex goes to one scratch text, then the pieces are joined in tag order.
std::string hand_decode(const std::string &in)
{
    static const char *hx = "0123456789ABCDEF";
    // Holds offsets into body, not pointers, so they stay valid if body grows.
    struct item {
        size_t tag, tag_len, at, len;
    };
    std::vector<item> items;
    items.reserve(32);
    std::string body;
    body.reserve(in.size());
    size_t pos = 0;
    // The <= lets the last field, which has no separator after it, go through the same path. It
    // sets pos to size + 1, which ends the loop.
    while (pos <= in.size()) {
        size_t end = in.find('\x1c', pos);
        if (end == std::string::npos)
            end = in.size();
        if (end > pos && in[pos] == 'T') {
            size_t c1 = in.find(':', pos);
            size_t c2 = in.find(':', c1 + 1);
            // A missing colon gives npos, which is never below end, so a malformed field is
            // dropped. The last test makes sure that the type letter exists.
            if (c1 < end && c2 < end && c2 + 1 < end) {
                const size_t at   = body.size();
                const char   type = in[c2 + 1];
                for (size_t i = pos + 1; i < c1; i++)
                    body.push_back(static_cast<char>(toupper(static_cast<unsigned char>(in[i]))));
                // The length comes from the value itself and not from the count in the field: 12
                // hex digits give 6, while the 12 characters of an a value give 12.
                const size_t n = type == 'h' ? (end - c2 - 2) / 2 : end - c2 - 2;
                // Only one length byte is written, which in BER holds up to 127, so longer values
                // do not fit this decoder.
                body.push_back(hx[n >> 4]);
                body.push_back(hx[n & 15]);
                if (type == 'h') {
                    for (size_t i = c2 + 2; i + 1 < end; i += 2) {
                        const int v = hexv(in[i]) * 16 + hexv(in[i + 1]);
                        body.push_back(hx[v >> 4]);
                        body.push_back(hx[v & 15]);
                    }
                } else {
                    // Plain characters are spelled out as hex, so 'A' becomes 41.
                    for (size_t i = c2 + 2; i < end; i++) {
                        const auto ch = static_cast<unsigned char>(in[i]);
                        body.push_back(hx[ch >> 4]);
                        body.push_back(hx[ch & 15]);
                    }
                }
                items.push_back(item{at, c1 - pos - 1, at, body.size() - at});
            }
        }
        pos = end + 1;
    }
    // Comparing the upper-case hex text gives ascending tag order, as digits sort before letters:
    // 5F20, 82, 95, 9A, 9F02. The stable sort keeps repeated tags in their input order.
    std::stable_sort(items.begin(), items.end(), [&body](const item &x, const item &y) {
        return body.compare(x.tag, x.tag_len, body, y.tag, y.tag_len) < 0;
    });
    std::string out;
    out.reserve(body.size());
    for (const auto &it : items)
        out.append(body, it.at, it.len);
    return out;
}

// Runs the driver's decoder once and hands back a std::string for the comparison. A null result
// becomes an empty string.
std::string driver_decode(QX_dev_t *dev, const std::string &in)
{
    M_parser_t *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(in.data()), in.size(), 0);
    char       *tlv = nullptr;
    char        err[128];
    QX_dev_rba_tags_to_tlv(dev, p, &tlv, nullptr, false, err, sizeof(err));
    std::string out = tlv != nullptr ? tlv : "";
    M_free(tlv);
    M_parser_destroy(p);
    return out;
}

void BM_TagDecode_Driver(benchmark::State &st)
{
    // A bare device with empty functions and a zeroed driver state; the decoder is called on it
    // directly and no connection is opened.
    QX_dev_funcs_t f{};
    QX_dev_rba_t   priv{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(1, QX_CONN_IP, &f, QX_MESSAGING_NONE);
    dev->driver_data   = &priv;
    const auto &in     = tag_list();
    // Both sides write the same text.
    if (driver_decode(dev, in) != hand_decode(in))
        st.SkipWithError("the hand decoder's text differs");
    // The calls are repeated here instead of using driver_decode, so that its copy into a
    // std::string is not timed.
    for (auto _ : st) {
        M_parser_t *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(in.data()), in.size(), 0);
        char       *tlv = nullptr;
        char        err[128];
        QX_dev_rba_tags_to_tlv(dev, p, &tlv, nullptr, false, err, sizeof(err));
        benchmark::DoNotOptimize(tlv);
        M_free(tlv);
        M_parser_destroy(p);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
    // priv lives on this stack, so the pointer is cleared before the device is freed.
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
}

void BM_TagDecode_Hand(benchmark::State &st)
{
    const auto &in = tag_list();
    for (auto _ : st)
        benchmark::DoNotOptimize(hand_decode(in));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

const char *k_tlv  = "9F02060000000010009F03060000000000009F260811223344556677889F2701809F37"
                     "04A1B2C3D49F360200019505000000800082021980";
// The list sets the output order, not the TLV: 9F37 comes before 9F36 here. 9F10 is not in k_tlv,
// which exercises the case of a tag that is not found.
const char *k_list = "9F02|9F03|*9F26|9F27|9F37|9F36|95|82|9F10";

void BM_TagEncode_Driver(benchmark::State &st)
{
    for (auto _ : st) {
        size_t n = 0;
        char   err[64];
        char  *o = QX_dev_rba_tlv_to_rba_tags(k_tlv, k_list, &n, err, sizeof(err));
        benchmark::DoNotOptimize(o);
        M_free(o);
    }
}

// Minimal encoder: the TLV's tags and values are found in place (one-byte
// lengths, at most 32 tags), then the list's tags are written into one
// output sized up front.
std::string hand_encode(const std::string &tlv, const std::string &list)
{
    // Offsets and lengths count hex digits, two for each byte.
    struct field {
        size_t tag, tag_len, val, val_len;
    };
    field  tags[32];
    size_t ntags = 0;
    size_t i     = 0;
    while (i + 4 <= tlv.size() && ntags < 32) {
        // If the low five bits of the first byte are all set, the tag has a second byte: 9F gives
        // 4 digits, while 95 and 82 give 2.
        const size_t tl = ((hexv(tlv[i]) * 16 + hexv(tlv[i + 1])) & 0x1F) == 0x1F ? 4 : 2;
        const size_t at = i;
        i += tl;
        const size_t len = static_cast<size_t>(hexv(tlv[i]) * 16 + hexv(tlv[i + 1])) * 2;
        i += 2;
        // The length is cut to what is left, so a value that is too short at the end of the text
        // is not read past.
        tags[ntags++] = field{at, tl, i, std::min(len, tlv.size() - i)};
        i += len;
    }
    static const char hx[] = "0123456789ABCDEF";
    std::string       out;
    // Each field adds five characters to its TLV text: T, two colons, h and the separator. Eight
    // for each tag is therefore enough while the list names a tag once.
    out.reserve(tlv.size() + 8 * ntags);
    const char *l   = list.data();
    const char *end = l + list.size();
    // The last entry has no '|' after it, so e becomes end and l then moves one past it, which
    // stops the loop.
    while (l <= end) {
        const char *e = static_cast<const char *>(std::memchr(l, '|', static_cast<size_t>(end - l)));
        if (e == nullptr)
            e = end;
        // A leading '*' is not part of the tag and is not copied to the output.
        const char *w  = *l == '*' && l < e ? l + 1 : l;
        const size_t wn = static_cast<size_t>(e - w);
        // Every field with this tag is written, not just the first. A tag absent from the TLV
        // writes nothing.
        for (size_t k = 0; k < ntags; k++) {
            const field &f = tags[k];
            if (f.tag_len != wn || std::memcmp(tlv.data() + f.tag, w, wn) != 0)
                continue;
            // Digits back to bytes: the 16 digits of 9F26 give 08, so the field reads T9F26:08:h
            // followed by the value.
            const size_t bytes = f.val_len / 2;
            out += 'T';
            out.append(tlv, f.tag, f.tag_len);
            out += ':';
            out += hx[(bytes >> 4) & 0xF];
            out += hx[bytes & 0xF];
            out += ":h";
            out.append(tlv, f.val, f.val_len);
            out += '\x1c';
        }
        l = e + 1;
    }
    // Each field was followed by a separator; the one after the last field is removed.
    if (!out.empty())
        out.pop_back();
    return out;
}

void BM_TagEncode_Hand(benchmark::State &st)
{
    // Converted once outside the loop, so the hand encoder is not charged for building its
    // arguments.
    std::string tlv = k_tlv, list = k_list;
    size_t      n   = 0;
    char        err[64];
    char       *o   = QX_dev_rba_tlv_to_rba_tags(k_tlv, k_list, &n, err, sizeof(err));
    // Both sides write the same text.
    if (o == nullptr || std::string(o, n) != hand_encode(tlv, list))
        st.SkipWithError("the hand encoder's text differs");
    M_free(o);
    for (auto _ : st)
        benchmark::DoNotOptimize(hand_encode(tlv, list));
}

std::string file_bytes()
{
    // 131 is odd, so each run of 256 bytes holds every byte value once. Of these, 33 need an
    // escape (0x00 to 0x1F and 0xFF), which makes the hand-encoded text 65536 + 256 * 33 = 73984
    // bytes long.
    std::string s;
    for (size_t i = 0; i < 64 * 1024; i++)
        s.push_back(static_cast<char>((i * 131) & 0xFF));
    return s;
}

void BM_UploadChunks_Driver(benchmark::State &st)
{
    std::string    raw = file_bytes();
    QX_dev_funcs_t f{};
    QX_dev_rba_t   priv{};
    priv.firmware    = 230004;
    // The ACK/NAK mode matters: the messaging data is cast to QX_messaging_fan_t below.
    QX_dev_t *dev    = zorvane::qx::dev_alloc(1, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data = &priv;
    auto *fan        = static_cast<QX_messaging_fan_t *>(dev->messaging);
    for (auto _ : st) {
        // Inside the timed loop, so each iteration covers the preparation of the whole file as
        // well as its messages.
        QX_dev_rba_prepare_file_upload_data(dev, reinterpret_cast<const unsigned char *>(raw.data()), raw.size(),
                                            "image.png");
        int done = 0;
        // One message is added at a time until the driver returns non-zero.
        while (done == 0) {
            done = QX_dev_rba_add_file_upload_message(dev);
            // Nothing is sent here, so the buffer is emptied by hand to keep it from growing with
            // every chunk.
            M_buf_truncate(dev->write_buf, 0);
            // No terminal acknowledges the message, so the flag is set here to let the next one go
            // out.
            fan->clear_to_send = 1;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * raw.size()));
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
}

void BM_UploadChunks_Hand(benchmark::State &st)
{
    std::string raw = file_bytes();
    std::string enc;
    std::string fr;
    // In the worst case every byte is escaped and takes two, so the text never outgrows this.
    enc.reserve(2 * raw.size());
    fr.reserve(4000 + 32);
    static const char prefix[] = "62.2801000001";
    for (auto _ : st) {
        enc.clear();
        for (unsigned char c : raw) {
            // An escaped byte is 0xFF followed by the byte plus 0x20, so 0x0A becomes FF 2A. 0xFF
            // itself is doubled.
            if (c < 0x20 || c == 0xFF) {
                enc.push_back('\xFF');
                enc.push_back(static_cast<char>(c == 0xFF ? 0xFF : c + 0x20));
            } else {
                enc.push_back(static_cast<char>(c));
            }
        }
        // Each chunk framed (STX, text, ETX, LRC) as the framing layer writes
        // it, built once into a buffer kept across chunks.
        size_t pos = 0;
        while (pos < enc.size()) {
            // The limit applies to the escaped text: 73984 bytes make 18 chunks of 4000 and a last
            // one of 1984.
            const size_t take = std::min<size_t>(4000, enc.size() - pos);
            fr.clear();
            fr.push_back('\x02');
            // sizeof counts the terminating zero, which must not go into the frame.
            fr.append(prefix, sizeof(prefix) - 1);
            fr.append(enc, pos, take);
            fr.push_back('\x03');
            // The XOR starts at index 1, so it leaves out STX but takes in ETX.
            unsigned char lrc = 0;
            for (size_t i = 1; i < fr.size(); i++)
                lrc ^= static_cast<unsigned char>(fr[i]);
            fr.push_back(static_cast<char>(lrc));
            benchmark::DoNotOptimize(fr.data());
            pos += take;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * raw.size()));
}

std::string sig_bytes()
{
    std::string s;
    // Each stroke is a pen-up byte, one absolute point and 50 relative moves. The first point
    // draws nothing, so there are 50 segments a stroke and 2000 in all.
    for (int stroke = 0; stroke < 40; stroke++) {
        // The low four bits carry the high coordinate bits of the stroke's start, so the strokes
        // begin in 16 different places.
        s.push_back(static_cast<char>(0x60 | (stroke & 0x0F)));
        s += "\x30\x30\x20";
        for (int i = 0; i < 50; i++) {
            s.push_back(static_cast<char>(0x20 + (i & 3)));
            s.push_back(static_cast<char>(0x20 + ((i >> 2) & 3)));
            s.push_back(static_cast<char>(0x20 + (i & 0x3F)));
        }
    }
    return s;
}

// The sum of every segment's coordinates: the two sides must agree. The
// segments are taken as the driver's signature machine hands them to the
// rasteriser, a batch at a time.
float driver_signature(const std::string &data)
{
    M_parser_t         *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(data.data()), data.size(), 0);
    QX_rba_sig         *s = QX_rba_sig_create(p);
    QX_sigcap_segment_t segs[64];
    size_t              n;
    float               sum = 0;
    // A return of 0 marks the end. The last batch may be shorter than 64, so only n entries are
    // read.
    while ((n = QX_rba_sig_segs(s, segs, 64)) > 0) {
        for (size_t i = 0; i < n; i++)
            sum += segs[i].x1 + segs[i].y1 + segs[i].x2 + segs[i].y2;
    }
    // The signature object was created from the parser, so it is destroyed first.
    QX_rba_sig_destroy(s);
    M_parser_destroy(p);
    return sum;
}

// The same through the one-segment callback that other rasteriser users take.
float driver_signature_cb(const std::string &data)
{
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(data.data()), data.size(), 0);
    QX_rba_sig *s = QX_rba_sig_create(p);
    float       a, b, c, d, sum = 0;
    while (QX_rba_sig_seg_cb(&a, &b, &c, &d, s))
        sum += a + b + c + d;
    QX_rba_sig_destroy(s);
    M_parser_destroy(p);
    return sum;
}

float hand_signature(const std::string &data)
{
    // Two passes as well: bounds, then normalised segments.
    float sum  = 0;
    // Start values beyond any real coordinate, so the first point replaces all four.
    int   minx = 1 << 30, maxx = -(1 << 30), miny = 1 << 30, maxy = -(1 << 30);
    for (int pass = 0; pass < 2; pass++) {
        int   x = 0, y = 0, hx = 0, hy = 0;
        bool  up = true;
        float lx = 0, ly = 0;
        // Scale and origin are set at the top of both passes but used only in the second, when the
        // bounds are known. In the first, maxx - minx is exactly -2^31, which still fits an int.
        float sx = 1.0f / (static_cast<float>(maxx - minx) + 12.0832f);
        float sy = 1.0f / (static_cast<float>(maxy - miny) + 12.0832f);
        // The origin lies 6 below the smallest coordinate, or at 0 when that is 5 or less: 128
        // gives 122, and 5 gives 0.
        int   ox = minx > 5 ? minx - 6 : 0;
        int   oy = miny > 5 ? miny - 6 : 0;
        for (size_t i = 0; i < data.size();) {
            unsigned char c0 = static_cast<unsigned char>(data[i]);
            if (c0 < 0x20)
                break;
            if ((c0 & 0xF0) == 0x70) {
                i++;
                continue;
            }
            // Lifts the pen and takes bits 9 and 10 of the next start point: 0x61 gives hx 0 and
            // hy 512, and 0x6F gives 1536 for both.
            if ((c0 & 0xF0) == 0x60) {
                up = true;
                hx = (c0 & 0x0C) << 7;
                hy = (c0 & 0x03) << 9;
                i++;
                continue;
            }
            // A point takes three bytes; an incomplete one at the end is dropped.
            if (i + 2 >= data.size())
                break;
            int a = c0 - 0x20, b = static_cast<unsigned char>(data[i + 1]) - 0x20,
                c = static_cast<unsigned char>(data[i + 2]) - 0x20;
            i += 3;
            // Nine bits for each axis: the upper six from a or b, the lower three from c, x using
            // its bits 3 to 5 and y its bits 0 to 2. The bytes 30 30 20 give a = 16, b = 16, c =
            // 0, and so 128 and 128.
            int dx = ((a & 0x3F) << 3) | ((c >> 3) & 7), dy = ((b & 0x3F) << 3) | (c & 7);
            // The first point after a pen-up is absolute. Later ones are signed nine-bit steps
            // from the last point, where 0x1FF means -1 and 0x100 means -256.
            if (up) {
                x = hx + dx;
                y = hy + dy;
            } else {
                x += dx & 0x100 ? dx - 0x200 : dx;
                y += dy & 0x100 ? dy - 0x200 : dy;
            }
            // Turns the y axis over: 0 becomes 2047. The bounds are taken from the turned value as
            // well.
            int ry = 2047 - y;
            if (pass == 0) {
                minx = std::min(minx, x);
                maxx = std::max(maxx, x);
                miny = std::min(miny, ry);
                maxy = std::max(maxy, ry);
            } else {
                float nx = sx * (static_cast<float>(x - ox) + 0.5f), ny = sy * (static_cast<float>(ry - oy) + 0.5f);
                // With the pen up there is no line to draw; the point is only kept as the start of
                // the next segment.
                if (!up)
                    sum += lx + ly + nx + ny;
                lx = nx;
                ly = ny;
            }
            up = false;
        }
    }
    return sum;
}

void BM_Signature_Driver(benchmark::State &st)
{
    std::string data = sig_bytes();
    for (auto _ : st)
        benchmark::DoNotOptimize(driver_signature(data));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}

void BM_Signature_DriverCallback(benchmark::State &st)
{
    std::string data = sig_bytes();
    for (auto _ : st)
        benchmark::DoNotOptimize(driver_signature_cb(data));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}

void BM_Signature_Hand(benchmark::State &st)
{
    // The sums are compared for exact equality, so the hand side must do its float operations in
    // an order that rounds the same way. Regrouping them may change the last bits and make this
    // benchmark skip.
    std::string data = sig_bytes();
    // Both sides give the same segments.
    if (driver_signature(data) != hand_signature(data) || driver_signature_cb(data) != hand_signature(data))
        st.SkipWithError("the hand decoder's segments differ");
    for (auto _ : st)
        benchmark::DoNotOptimize(hand_signature(data));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * data.size()));
}

} // namespace

// Each driver benchmark is registered next to its hand-written counterpart, so the rows to compare
// stand together in the report.
BENCHMARK(BM_TagDecode_Driver);
BENCHMARK(BM_TagDecode_Hand);
BENCHMARK(BM_TagEncode_Driver);
BENCHMARK(BM_TagEncode_Hand);
BENCHMARK(BM_UploadChunks_Driver);
BENCHMARK(BM_UploadChunks_Hand);
BENCHMARK(BM_Signature_Driver);
BENCHMARK(BM_Signature_DriverCallback);
BENCHMARK(BM_Signature_Hand);
BENCHMARK_MAIN();
