// RBA/UPP codecs: vector signatures (against the simulated terminal's
// encoder), requested tags as a tag list (read back with the simulator's
// tag-list decoder), caller texts inside messages, the pole message and the
// zero-padded configuration values.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/support_rba_sig_ref.hpp"
#include "sim/rba_sim.hpp"

#include <zorvane/bilevel.h>
#include <zorvane/tlv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using seg   = ref::seg_t;
using seg_t = ref::seg_t;

// Back from normalised to terminal coordinates (the rounding of the +0.5).
int unnorm(float v, float scale, int32_t offset)
{
    // Undoes a normalised value of the form (coordinate - offset + 0.5) * scale. Rounding is
    // needed because the float division may land just under a whole number, where a plain cast
    // would give one less.
    return static_cast<int>(std::lround(v / scale - 0.5f)) + offset;
}

TEST(RbaSignature, AbsolutePointAfterMarker)
{
    // 0x64: x high bits 0x200; the point 0 1 2 is dx 0, dy 10: (512, 2037).
    std::string data = "\x64\x20\x21\x22\x21\x20\x20";
    M_parser_t *p    = M_parser_create_const(reinterpret_cast<const unsigned char *>(data.data()), data.size(), 0);
    QX_rba_sig *s    = QX_rba_sig_create(p);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(M_parser_len(p), data.size()); // position restored
    // With 0x20 taken off, the three bytes of the first point are 0, 1 and 2. The second counts in
    // eights and the third adds the low part, so dy is 1 * 8 + 2 = 10, and y is 2047 - 10 = 2037.
    seg g{};
    ASSERT_TRUE(QX_rba_sig_seg_cb(&g.x0, &g.y0, &g.x1, &g.y1, s));
    EXPECT_EQ(unnorm(g.x0, s->scale_x, s->offset_x), 512);
    EXPECT_EQ(unnorm(g.y0, s->scale_y, s->offset_y), 2037);
    // Second point: relative dx +8.
    EXPECT_EQ(unnorm(g.x1, s->scale_x, s->offset_x), 520);
    EXPECT_EQ(unnorm(g.y1, s->scale_y, s->offset_y), 2037);
    EXPECT_FLOAT_EQ(QX_rba_sig_norm_pen(s), 0.00295f);
    // A scale is normalised units per terminal unit, so dividing x by y gives height over width
    // when both axes fill their range.
    EXPECT_FLOAT_EQ(QX_rba_sig_aspect(s), s->scale_x / s->scale_y);
    QX_rba_sig_destroy(s);
    M_parser_destroy(p);
}

TEST(RbaSignature, RawMovesAndMarkers)
{
    struct row {
        const char *what;
        std::string data;
        // Number of segments the bytes must give. A stroke of one point gives none, nor does a
        // point with fewer than three bytes left. In the control byte row the three bytes after
        // 0x0A would be another move of +8, so a count of 1 shows that decoding stopped there.
        size_t      segs;
        int         last_dx; // x1 - x0 of the last segment, terminal units
    } rows[] = {
        // Raw 0x5F is 0x3F after the subtraction: dx bit 8 set, a move of -8.
        {"raw 0x5F is a negative move", std::string("\x60\x30\x30\x20\x5F\x20\x20", 7), 1, -8},
        // Raw 0x7F is ignored wherever it stands.
        {"raw 0x7F ignored", std::string("\x60\x30\x30\x20\x7F\x21\x20\x20", 8), 1, 8},
        {"markers only", "\x60\x61\x6F", 0, 0},
        {"one-point stroke then a stroke", std::string("\x60\x30\x30\x20\x60\x40\x40\x20\x21\x20\x20", 11), 1, 8},
        {"short point", std::string("\x60\x30\x30\x20\x21\x20", 6), 0, 0},
        {"control byte ends", std::string("\x60\x30\x30\x20\x21\x20\x20\x0A\x21\x20\x20", 11), 1, 8},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(r.data.data()), r.data.size(), 0);
        QX_rba_sig *s = QX_rba_sig_create(p);
        ASSERT_NE(s, nullptr);
        std::vector<seg> out;
        seg              g{};
        // The callback is drained until it returns false, so the count covers the whole input and
        // not just its first stroke.
        while (QX_rba_sig_seg_cb(&g.x0, &g.y0, &g.x1, &g.y1, s))
            out.push_back(g);
        ASSERT_EQ(out.size(), r.segs);
        if (!out.empty()) {
            const seg &l = out.back();
            // The offset is in both terms and cancels out, which leaves the bare move in terminal
            // units.
            EXPECT_EQ(unnorm(l.x1, s->scale_x, s->offset_x) - unnorm(l.x0, s->scale_x, s->offset_x), r.last_dx);
        }
        // This matters for the row of markers only and the one with a single point: they have no
        // extent to divide by, yet the scales and the aspect must stay usable numbers.
        EXPECT_TRUE(std::isfinite(s->scale_x) && std::isfinite(s->scale_y) && std::isfinite(QX_rba_sig_aspect(s)));
        EXPECT_GT(s->scale_x, 0.0f);
        QX_rba_sig_destroy(s);
        M_parser_destroy(p);
    }
    // An empty parser is refused like a null one, while bytes that hold no points still give a
    // decoder that simply has no segments.
    M_parser_t *empty = M_parser_create(0);
    EXPECT_EQ(QX_rba_sig_create(empty), nullptr);
    EXPECT_EQ(QX_rba_sig_create(nullptr), nullptr);
    M_parser_destroy(empty);
    float f = 0;
    EXPECT_FALSE(QX_rba_sig_seg_cb(&f, &f, &f, nullptr, nullptr));
    EXPECT_FALSE(QX_rba_sig_seg_cb(&f, &f, &f, &f, nullptr));
}

// Strokes through the simulator's encoder come back as the same polylines.
TEST(RbaSignature, SimulatorStrokesRoundTrip)
{
    std::vector<sim::rba::sig_stroke> strokes = {
        {{100, 200}, {150, 260}, {400, 100}, {390, 110}},
        {{1500, 1800}, {1200, 1000}},
        {{700, 700}},
        {{2000, 30}, {20, 2000}},
    };
    std::string data = sim::rba::encode_signature(strokes);
    // The expected lines come from the simulator's decoder and not from the strokes above. A
    // relative move has nine signed bits, -256 to 255, so the step from x 1500 to 1200 does not
    // fit in one point and the decoded stroke need not have the same points as the input.
    auto        back = sim::rba::decode_signature(data);
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(data.data()), data.size(), 0);
    QX_upp_sig *s = QX_upp_sig_create(p);
    ASSERT_NE(s, nullptr);
    std::vector<std::pair<int, int>> ends;
    seg                              g{};
    // Only the end of each segment is kept. That matches the loop below, which starts at the
    // second point of every stroke, so the one-point stroke at (700, 700) adds nothing on either
    // side.
    while (QX_upp_sig_seg_cb(&g.x0, &g.y0, &g.x1, &g.y1, s))
        ends.emplace_back(unnorm(g.x1, s->scale_x, s->offset_x), unnorm(g.y1, s->scale_y, s->offset_y));
    std::vector<std::pair<int, int>> want;
    for (const auto &st : back)
        for (size_t i = 1; i < st.size(); i++)
            want.emplace_back(st[i].x, st[i].y);
    EXPECT_EQ(ends, want);
    // The rasteriser takes the segments as they come.
    M_parser_mark_rewind(p);
    QX_upp_sig_destroy(s);
    // The loop above used up the parser, so it has been rewound and a new decoder is made to read
    // the strokes again for the image.
    s          = QX_upp_sig_create(p);
    M_buf_t *b = M_buf_create();
    ASSERT_TRUE(QX_sigcap_write_buf(b, 1, 0, QX_upp_sig_seg_cb, "sig", s, QX_upp_sig_aspect(s), QX_upp_sig_norm_pen(s)));
    // The first eight bytes of a PNG file are its fixed signature.
    EXPECT_EQ(std::string(M_buf_peek(b), 8), "\x89PNG\r\n\x1a\n");
    M_buf_cancel(b);
    QX_upp_sig_destroy(s);
    M_parser_destroy(p);
}

bool same_bits(float a, float b)
{
    // Stricter than ==, which takes 0.0 and -0.0 as equal, and also usable for a NaN, which ==
    // never matches even to itself.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Random signature bytes: strokes of points with markers, ignored 0x7F-range
// bytes, now and then a control byte, a stray byte or a short tail.
std::string random_signature(std::mt19937 &rng)
{
    std::string s;
    // Between 0 and 399 parts. Zero parts can leave the string empty, so callers have to handle
    // that case.
    const int   parts = static_cast<int>(rng() % 400);
    for (int k = 0; k < parts; k++) {
        const unsigned r = rng() % 100;
        if (r < 8) {
            s.push_back(static_cast<char>(0x60 | (rng() & 0x0F)));
        } else if (r < 10) {
            s.push_back(static_cast<char>(0x70 | (rng() & 0x0F)));
        } else if (r == 10 && rng() % 4 == 0) {
            // Kept to about one part in 400 because a control byte ends the decoding; if it were
            // frequent, little of the data behind it would ever be read. When the second draw
            // fails, the part becomes an ordinary point.
            s.push_back(static_cast<char>(rng() % 0x20));
        } else if (r == 11) {
            s.push_back(static_cast<char>(rng() & 0xFF));
        } else {
            // The bytes run from 0x20 to 0x7F, so a triple may hold a marker or an ignored byte in
            // its middle. This covers points that are broken up, not only whole ones.
            for (int j = 0; j < 3; j++)
                s.push_back(static_cast<char>(0x20 + rng() % 0x60));
        }
    }
    // In a third of the inputs one more byte from the point range follows, which can leave a point
    // unfinished at the very end.
    if (rng() % 3 == 0)
        s.push_back(static_cast<char>(0x20 + rng() % 0x40));
    return s;
}

// The batched decoder hands out bit for bit the segments of the one-point
// reader, with the same public state after every call and the parser used
// up at the end, over random data.
TEST(RbaSignature, SameAsPointAtATimeReader)
{
    // The seed is fixed and the engine's sequence is set by the C++ standard, so the iteration
    // number in the trace is enough to bring a failing input back.
    std::mt19937 rng(58);
    size_t       total = 0;
    for (int iter = 0; iter < 3000; iter++) {
        std::string data = iter == 0 ? std::string() : random_signature(rng);
        SCOPED_TRACE(iter);
        if (data.empty()) {
            M_parser_t *e = M_parser_create(0);
            EXPECT_EQ(QX_rba_sig_create(e), nullptr);
            M_parser_destroy(e);
            continue;
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
        // Each decoder consumes its own parser, so the two readers need separate ones over the
        // same bytes. Both parsers are destroyed before data goes out of scope.
        M_parser_t *p     = M_parser_create_const(bytes, data.size(), 0);
        M_parser_t *q     = M_parser_create_const(bytes, data.size(), 0);
        QX_rba_sig *s = QX_rba_sig_create(p);
        ASSERT_NE(s, nullptr);
        ref::dec r;
        r.parser = q;
        ref::create(&r);
        // Creating the decoder works out scale and offset before any segment is asked for, and
        // must leave the parser at the start. The following checks compare those values with the
        // reference before the first read.
        ASSERT_EQ(M_parser_len(p), data.size());
        ASSERT_TRUE(same_bits(s->scale_x, r.scale_x) && same_bits(s->scale_y, r.scale_y));
        ASSERT_EQ(s->offset_x, r.offset_x);
        ASSERT_EQ(s->offset_y, r.offset_y);
        for (;;) {
            seg_t a{}, b{};
            const bool ga = QX_rba_sig_seg_cb(&a.x0, &a.y0, &a.x1, &a.y1, s);
            const bool gb = ref::seg(&r, &b);
            // Both readers must run out on the same call, so the results are compared before the
            // segments, which are filled only on success.
            ASSERT_EQ(ga, gb);
            if (ga) {
                total++;
                ASSERT_TRUE(same_bits(a.x0, b.x0) && same_bits(a.y0, b.y0) && same_bits(a.x1, b.x1) &&
                            same_bits(a.y1, b.y1));
            }
            // The state is compared after the failing last call as well, since the break comes
            // only below. A reader that ended with a different position or pen state would be
            // caught here.
            ASSERT_EQ(s->x, r.x);
            ASSERT_EQ(s->y, r.y);
            ASSERT_EQ(s->pen_up, r.pen_up);
            ASSERT_TRUE(same_bits(s->last_x, r.last_x) && same_bits(s->last_y, r.last_y));
            if (!ga)
                break;
        }
        EXPECT_EQ(M_parser_len(p), 0u);
        EXPECT_EQ(M_parser_len(q), 0u);
        // One more call past the end must fail again and not start over.
        seg_t a{};
        EXPECT_FALSE(QX_rba_sig_seg_cb(&a.x0, &a.y0, &a.x1, &a.y1, s)); // stays at the end
        // The mark set by the decoder takes the parser back to the start.
        EXPECT_EQ(M_parser_mark_rewind(p), data.size());
        QX_rba_sig_destroy(s);
        M_parser_destroy(p);
        M_parser_destroy(q);
    }
    // Guards against a run that passes because the random data held hardly any segments to
    // compare.
    EXPECT_GT(total, 10000u);
}

// The batch call hands out the same segments as the one-point reader, with
// the public state after each call that of as many single reads: batches of
// every size, alone or mixed with the one-segment callback, which may leave
// segments decoded ahead for the next batch.
TEST(RbaSignature, BatchesSameAsPointAtATimeReader)
{
    std::mt19937 rng(104);
    size_t       total = 0;
    for (int iter = 0; iter < 3000; iter++) {
        std::string data = random_signature(rng);
        if (data.empty())
            continue;
        SCOPED_TRACE(iter);
        // Even iterations use only the batch call; odd ones mix in the one-segment callback, so
        // segments decoded ahead by one have to be picked up by the other in order.
        const bool  mixed = iter % 2 == 1;
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
        M_parser_t *p     = M_parser_create_const(bytes, data.size(), 0);
        M_parser_t *q     = M_parser_create_const(bytes, data.size(), 0);
        QX_rba_sig *s     = QX_rba_sig_create(p);
        ASSERT_NE(s, nullptr);
        ref::dec r;
        r.parser = q;
        ref::create(&r);
        // The largest batch asked for below is 130, so 200 entries leave room for all of them.
        std::vector<QX_sigcap_segment_t> got(200);
        for (;;) {
            size_t n;
            if (mixed && rng() % 3 == 0) {
                // The single segment goes into the first slot, so the comparison below treats it
                // as a batch of one.
                n = QX_rba_sig_seg_cb(&got[0].x1, &got[0].y1, &got[0].x2, &got[0].y2, s) ? 1 : 0;
            } else {
                // Half of the batches ask for 1 to 8 segments and the others for 1 to 130, which
                // places the batch limits at many different spots in the strokes.
                const size_t max = 1 + rng() % (rng() % 2 == 0 ? 8 : 130);
                n                = QX_rba_sig_segs(s, got.data(), max);
                ASSERT_LE(n, max);
            }
            // The reference is advanced by exactly n segments before the states are compared, so a
            // batch must leave the state of n single reads, even when more was decoded ahead.
            for (size_t j = 0; j < n; j++) {
                seg_t b{};
                ASSERT_TRUE(ref::seg(&r, &b)) << j;
                total++;
                // The two structures number their ends differently: x1, y1 of a batch entry is x0,
                // y0 of the reference, and x2, y2 is x1, y1.
                ASSERT_TRUE(same_bits(got[j].x1, b.x0) && same_bits(got[j].y1, b.y0) && same_bits(got[j].x2, b.x1) &&
                            same_bits(got[j].y2, b.y1))
                    << j;
            }
            // Only a count of 0 means the end; a batch smaller than asked for does not stop the
            // loop. The reference makes its own failing read here so that the final states can be
            // compared too.
            if (n == 0) {
                seg_t b{};
                ASSERT_FALSE(ref::seg(&r, &b));
            }
            ASSERT_EQ(s->x, r.x);
            ASSERT_EQ(s->y, r.y);
            ASSERT_EQ(s->pen_up, r.pen_up);
            ASSERT_TRUE(same_bits(s->last_x, r.last_x) && same_bits(s->last_y, r.last_y));
            if (n == 0)
                break;
        }
        EXPECT_EQ(M_parser_len(p), 0u);
        EXPECT_EQ(QX_rba_sig_segs(s, got.data(), got.size()), 0u); // stays at the end
        EXPECT_EQ(QX_rba_sig_segs(s, got.data(), 0), 0u);
        // A null array gives 0 segments even with a count above 0, and so does a null decoder
        // below.
        EXPECT_EQ(QX_rba_sig_segs(s, nullptr, 4), 0u);
        QX_rba_sig_destroy(s);
        M_parser_destroy(p);
        M_parser_destroy(q);
    }
    EXPECT_EQ(QX_rba_sig_segs(nullptr, nullptr, 4), 0u);
    EXPECT_GT(total, 10000u);
}

TEST(RbaCodec, TlvToTags)
{
    // 9F02 = 000000001000, 9F27 = 80, 5F2A = 0840
    const char *tlv = "9F02060000000010009F2701805F2A020840";
    struct row {
        const char *list;
        // Each tag found becomes "T", the tag, its length in bytes as hex, and "h" with the value.
        // The separator stands only between tags. An optional tag that is missing is left out, so
        // "9F26" alone succeeds with an empty text.
        const char *out; // nullptr: failure
        const char *err;
    } rows[] = {
        {"9F02", "T9F02:06:h000000001000", ""},
        {"9F02|9F27|5F2A", "T9F02:06:h000000001000\x1cT9F27:01:h80\x1cT5F2A:02:h0840", ""},
        {"*9F26|9F27", nullptr, "required tag (9F26) not found"},
        {"9F26|*9F27", "T9F27:01:h80", ""},
        {"9F26", "", ""},
        {"", nullptr, "no tags requested"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.list);
        char   err[128] = "x";
        // Preset to a wrong length, so the row with the empty result passes only if the call
        // really writes 0.
        size_t n        = 99;
        char  *out      = QX_dev_rba_tlv_to_rba_tags(tlv, r.list, &n, err, sizeof(err));
        if (r.out == nullptr) {
            EXPECT_EQ(out, nullptr);
            EXPECT_STREQ(err, r.err);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, n), r.out);
        std::vector<sim::rba::tag_field> fields;
        // An empty result has no tags to decode. For the others, decoding and encoding again must
        // give the same text, which shows that the simulator reads it as it was meant.
        if (n != 0) {
            EXPECT_TRUE(sim::rba::decode_tags(std::string(out, n), &fields));
            EXPECT_EQ(sim::rba::encode_tags(fields), std::string(out, n));
        }
        // The returned text belongs to the caller.
        M_free(out);
    }
    char err[64];
    // "9F" is only the start of a two-byte tag, so parsing fails. The length pointer may be null,
    // and the error text must still be filled in.
    EXPECT_EQ(QX_dev_upp_tlv_to_upp_tags("9F", "9F02", nullptr, err, sizeof(err)), nullptr);
    EXPECT_NE(err[0], '\0');
}

// The encoder as first written, over the TLV dictionary: the oracle of the
// in-place encoder.
std::string ref_tlv_to_tags(const char *tlv_hex, const char *tag_list, bool *ok_out, std::string *err_out)
{
    // Its text and errors decide what the comparison test expects, so a change here changes the
    // expected behaviour of the encoder itself.
    char           err[128] = "";
    M_hash_dict_t *tlv      = M_tlv_parse_tlv(tlv_hex, err, sizeof(err));
    *ok_out                 = false;
    if (tlv == nullptr) {
        *err_out = err;
        return "";
    }
    size_t      num    = 0;
    char      **pieces = M_str_explode_str('|', tag_list, &num);
    std::string out;
    bool        any = false, ok = true;
    // The loop stops through ok and not by returning, so the pieces and the dictionary are
    // released on the failing path as well.
    for (size_t i = 0; i < num && ok; i++) {
        const char *tag      = pieces[i];
        bool        required = tag[0] == '*';
        if (required)
            tag++;
        // Skips empty pieces and also a lone "*", whose tag is empty once the star is taken off.
        // Neither counts as a request, so a list made only of these ends in "no tags requested".
        if (tag[0] == '\0')
            continue;
        // Set before the lookup: asking for optional tags that are all missing is still a request,
        // and succeeds with an empty text.
        any             = true;
        const char *val = M_tlv_tag_get_data_raw(tlv, tag);
        if (val == nullptr) {
            if (required) {
                *err_out = std::string("required tag (") + tag + ") not found";
                ok       = false;
            }
            continue;
        }
        char n[24];
        // The value is hex text, two digits a byte, so 12 digits give 6 and print as "06". The
        // count is itself in hex: 16 bytes print as "10".
        snprintf(n, sizeof(n), "%02zX", strlen(val) / 2);
        out += std::string("T") + tag + ":" + n + ":h" + val + "\x1c";
    }
    M_str_explode_free(pieces, num);
    M_hash_dict_destroy(tlv);
    // Checked only while ok still holds, so the error for a missing required tag is not replaced.
    if (ok && !any) {
        *err_out = "no tags requested";
        ok       = false;
    }
    if (!ok)
        return "";
    // Each tag was added with a separator behind it; the last one has to go. The text may be empty
    // here, and pop_back on an empty string is undefined.
    if (!out.empty())
        out.pop_back();
    *ok_out = true;
    return out;
}

// Random TLV texts (mostly well formed, with repeats, empty values, long
// lengths, the one-byte 8A, 9F66, padding and damage) and random requests:
// the same text, length and error as the dictionary encoder.
TEST(RbaCodec, TlvToTagsSameAsDictionary)
{
    std::mt19937 rng(5858);
    const char  *tags[] = {"9F02", "9F03", "9F26", "9F27", "95",   "82",   "8A",   "9F66", "5F2A", "9F10",
                           "57",   "5A",   "9F1A", "84",   "DF8129", "1F00", "9F34", "71",  "91",   "9F5B"};
    const char  *hex    = "0123456789abcdefABCDEF";
    size_t       same_ok = 0;
    for (int iter = 0; iter < 20000; iter++) {
        std::string tlv;
        const int   n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; k++) {
            const char *t = tags[rng() % (sizeof(tags) / sizeof(tags[0]))];
            tlv += t;
            // One element in six gets a length of up to 139 bytes, enough to need the long length
            // form; the others stay at 8 or below.
            size_t len = rng() % 6 == 0 ? rng() % 140 : rng() % 9;
            // Mostly a length the tag dictionary takes.
            const M_tlv_tag_info *info = M_tlv_tag_lookup(static_cast<uint32_t>(strtoul(t, nullptr, 16)));
            // For known tags this replaces the random length in four cases of five with one inside
            // the dictionary's range, and with the minimum when the range has no width. The
            // remaining cases keep lengths that may be out of range.
            if (info != nullptr && info->min_len != 0 && rng() % 5 != 0)
                len = info->min_len + (info->max_len > info->min_len ? rng() % (info->max_len - info->min_len + 1) : 0);
            // BER lengths above 127 need the long form, here "81" and one length byte.
            if (len > 127 && rng() % 2 == 0) {
                char l[24];
                snprintf(l, sizeof(l), "81%02zX", len);
                tlv += l;
            } else if (rng() % 20 == 0) {
                char l[8];
                // The long form with two length bytes, the first zero. It is also used for short
                // values, so it covers a length written longer than it has to be.
                snprintf(l, sizeof(l), "8200%02zX", len & 0x7F);
                tlv += l;
                len &= 0x7F;
            } else {
                char l[4];
                // The high bit of a short length byte would turn it into the long form, so the
                // length is cut to seven bits and the value is cut with it: 130 becomes 2.
                snprintf(l, sizeof(l), "%02zX", len & 0x7F);
                tlv += l;
                len &= 0x7F;
            }
            // Two digits a byte, drawn from lower and upper case alike, so both encoders also have
            // to agree on the case of the value.
            for (size_t j = 0; j < 2 * len; j++)
                tlv.push_back(hex[rng() % 22]);
        }
        // Five of the 32 outcomes change the text after it is built; the rest leave it as it is.
        switch (rng() % 32) {
            case 0: tlv += "0000"; break;                                     // padding
            case 1: if (!tlv.empty()) tlv.pop_back(); break;                  // odd length
            case 2: if (!tlv.empty()) tlv[rng() % tlv.size()] = 'g'; break;   // not hex
            case 3: tlv = "00" + tlv; break;                                  // padding first
            case 4: if (tlv.size() > 4) tlv.resize(tlv.size() - 4); break;    // cut short
            default: break;
        }
        // Up to five pieces. Besides the known tags there are a lower case tag, one with leading
        // zeros, one with an odd number of digits and a bare star. A skipped piece leaves its "|"
        // behind, which makes an empty entry.
        std::string list;
        const int   m = static_cast<int>(rng() % 6);
        for (int k = 0; k < m; k++) {
            if (k != 0)
                list += "|";
            const unsigned r = rng() % 20;
            if (r == 0)
                continue; // empty piece
            if (rng() % 8 == 0)
                list += "*";
            if (r == 1)
                list += "9f02";
            else if (r == 2)
                list += "0057";
            else if (r == 3)
                list += "9F0";
            else if (r == 4)
                list += "*";
            else
                list += tags[rng() % (sizeof(tags) / sizeof(tags[0]))];
        }
        SCOPED_TRACE(tlv + " / " + list);
        bool        ok = false;
        std::string want_err;
        std::string want = ref_tlv_to_tags(tlv.c_str(), list.c_str(), &ok, &want_err);
        // The error text and the length start with values no correct result has, so the checks
        // below show that success empties the error and failure sets the length to 0.
        char        err[128] = "x";
        size_t      len      = 99;
        char       *got      = QX_dev_rba_tlv_to_rba_tags(tlv.c_str(), list.c_str(), &len, err, sizeof(err));
        ASSERT_EQ(got != nullptr, ok) << err;
        if (ok) {
            ASSERT_EQ(std::string(got, len), want);
            // The length must match the terminator, so the text ends where it says and has no zero
            // byte inside.
            ASSERT_EQ(strlen(got), len);
            ASSERT_STREQ(err, "");
            same_ok++;
        } else {
            ASSERT_EQ(len, 0u);
            ASSERT_EQ(std::string(err), want_err);
        }
        M_free(got);
    }
    // Makes sure that many of the 20000 rounds reach a successful encoding; agreement on errors
    // alone would prove little.
    EXPECT_GT(same_ok, 3000u);
}

TEST(RbaCodec, CallerTextAndPole)
{
    struct row {
        const char *text;
        // The bytes 0x02, 0x03, 0x1C and 0x1D make a text unfit for a message, while a tab and
        // UTF-8 bytes above 0x7F pass. The literal with 0x02 is split because the "b" would
        // otherwise be read as part of the hex escape.
        bool        safe;
    } rows[] = {
        {"Hello", true},   {"", true},          {"a\x02" "b", false}, {"a\x03", false},
        {"\x1c", false},   {"x\x1dy", false},   {"tab\tok", true},    {"\xC3\xA9t\xC3\xA9", true},
    };
    for (const auto &r : rows)
        EXPECT_EQ(QX_dev_rba_text_is_safe(r.text), r.safe) << r.text;
    char *m = QX_dev_rba_pole_message("Total $1.00");
    EXPECT_STREQ(m, "28.90000104Total $1.00");
    M_free(m);
    // An empty text gives a different message, not the same one with nothing after its prefix.
    m = QX_dev_rba_pole_message("");
    EXPECT_STREQ(m, "15.8");
    M_free(m);
}

TEST(RbaCodec, FormatZero)
{
    struct row {
        const char *value;
        const char *dflt;
        size_t      width;
        // A width keeps the right end, so "12345" at 4 becomes "2345", and shorter values get
        // zeros on the left. Width 0 neither pads nor cuts from the left, but a longer value is
        // limited to its first 31 characters. The default is used only for an empty value, and
        // with both empty the call fails.
        const char *out; // nullptr: false
    } rows[] = {
        {"12345", "", 4, "2345"},
        {"7", "", 4, "0007"},
        {"7", "", 0, "7"},
        {"", "0840", 4, "0840"},
        {"", "", 4, nullptr},
        {"7", "", 40, nullptr},
        {"7", "", 31, "0000000000000000000000000000007"},
        {"7", "", 32, nullptr},
        {"0123456789012345678901234567890123", "", 0, "0123456789012345678901234567890"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.value) + "/" + std::to_string(r.width));
        // The call is given no buffer size, so this size is part of its contract: width 31 fills
        // the buffer together with the terminator, and 32 is refused.
        char buf[32];
        bool ok = QX_dev_upp_format_zero(buf, r.value, r.dflt, r.width);
        EXPECT_EQ(ok, r.out != nullptr);
        if (ok) {
            EXPECT_STREQ(buf, r.out);
        }
    }
    EXPECT_FALSE(QX_dev_rba_format_zero(nullptr, "1", "", 4));
}

} // namespace

namespace {

std::string xmllint_xpath(const std::string &doc, const std::string &xpath)
{
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/rba_xml_XXXXXX";
    int  fd     = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    close(fd);
    // The query stands in single quotes for the shell and so must not contain one itself; the
    // queries below use double quotes. Error output is joined to the result, so a failure of
    // xmllint shows up in the failed comparison.
    std::string cmd = "xmllint --xpath '" + xpath + "' " + path + " 2>&1";
    std::string out;
    FILE       *p = popen(cmd.c_str(), "r");
    char        b[256];
    while (p != nullptr && fgets(b, sizeof(b), p) != nullptr)
        out += b;
    if (p != nullptr)
        pclose(p);
    // The file may go only now, after the output has been read to its end and pclose has waited
    // for the command.
    unlink(path);
    // The printed result ends in a newline that is not part of the value.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(RbaCodec, XmlNodesReadByXmllint)
{
    M_xml_node_t *doc  = M_xml_create_doc();
    M_xml_node_t *root = M_xml_create_element("tlvtree", doc);
    // With the last argument true the decimal point is dropped before padding, so "50.00" becomes
    // 000000005000. An empty value without a default then gives twelve zeros, whereas with false
    // the same combination fails, as for 0xDF03 below.
    EXPECT_TRUE(QX_dev_rba_add_xml_node(root, "50.00", "", 12, "0x9F02", true));
    EXPECT_TRUE(QX_dev_upp_add_xml_node(root, "", "", 12, "0x9F03", true));
    EXPECT_TRUE(QX_dev_rba_add_xml_node(root, "", "0840", 4, "0x9F1A", false));
    EXPECT_TRUE(QX_dev_rba_add_xml_node(root, "12345", "", 4, "0xDF01", false));
    // A width beyond the format buffer and a value with no default both fail. Neither may leave a
    // node behind, which the count of 4 at the end confirms.
    EXPECT_FALSE(QX_dev_rba_add_xml_node(root, "7", "", 40, "0xDF02", false));
    EXPECT_FALSE(QX_dev_rba_add_xml_node(root, "", "", 4, "0xDF03", false));
    size_t      n = 0;
    char       *x = M_xml_write(doc, 0, &n);
    // Copied with its length, because the written text is freed before the queries run.
    std::string text(x, n);
    M_free(x);
    M_xml_node_destroy(doc);
    struct row {
        const char *tag;
        const char *value;
    } rows[] = {{"0x9F02", "000000005000"}, {"0x9F03", "000000000000"}, {"0x9F1A", "0840"}, {"0xDF01", "2345"}};
    for (const auto &r : rows)
        EXPECT_EQ(xmllint_xpath(text, std::string("string(//node[@tag=\"") + r.tag + "\"])"), r.value) << text;
    EXPECT_EQ(xmllint_xpath(text, "count(/tlvtree/node)"), "4");
}

} // namespace
