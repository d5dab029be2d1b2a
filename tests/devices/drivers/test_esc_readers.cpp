// Receipt printer reply readers over plain bytes: framed replies, status
// bytes, Star status messages and the Star barcode reply.
#include "devices/drivers/esc/qx_esc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The pointer borrows the string's buffer, so it holds only while that string lives and is
// unchanged; a temporary lasts to the end of its full expression. Lengths travel separately
// because the data holds NUL bytes.
const unsigned char *U(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

TEST(EscReaders, FramedReply)
{
    // The two-byte footer needs an explicit count, since building it from a plain literal would
    // stop at its NUL.
    const std::string us = "_", nul(1, '\0'), fwh = "\x1b\x23\x2a\x2c", fwf = std::string("\x0a\x00", 2);
    // min is the least payload length; it matters for the rows with an empty footer, where no
    // closing byte marks the end.
    struct row {
        std::string in, hdr, ftr;
        size_t      min;
        bool        done;
        std::string data;
    } rows[] = {
        {"_TM-T20II" + nul, us, nul, 0, true, "TM-T20II"},
        {"junk\x13_TM" + nul, us, nul, 0, true, "TM"},           // bytes before the header go with it
        {"_A" + nul + "B" + nul + "C", us, nul, 0, true, std::string("A\0B", 3)}, // ends at the last footer
        {"_TM-T20", us, nul, 0, false, ""},                         // no footer yet
        {"TM" + nul, us, nul, 0, false, ""},                        // no header
        {fwh + "TSP100III" + fwf, fwh, fwf, 0, true, "TSP100III"},
        {fwh + "TSP" + std::string("\x0a", 1), fwh, fwf, 0, false, ""},
        {"\x1b\x1d\x42\x31", "\x1b\x1d\x42\x31", "", 1, false, ""}, // minimum length not met
        {"zz\x1b\x1d\x42\x31\x02", "\x1b\x1d\x42\x31", "", 1, true, "\x02"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in);
        // 99 lies past the end of each input, so an offset left unset makes substr throw instead
        // of passing by chance.
        size_t     off = 99, len = 99;
        esc_read_t got = esc_frame_find(U(r.in), r.in.size(), U(r.hdr), r.hdr.size(), U(r.ftr), r.ftr.size(), r.min,
                                        &off, &len);
        EXPECT_EQ(got == ESC_READ_DONE, r.done);
        if (r.done) {
            // For "junk\x13_TM" NUL the header sits at index 5, so off is 6 and len 2.
            EXPECT_EQ(r.in.substr(off, len), r.data);
        }
    }
}

// The status byte finders against a plain byte-by-byte reference, on random
// buffers of every length around the 8-byte steps.
TEST(EscReaders, StatusBytesMatchReference)
{
    // A fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    struct fam {
        int32_t       family;
        // A byte counts as a status when its masked bits equal want: for Epson, 0x16 & 0x93 is
        // 0x12, a match.
        unsigned char mask, want;
    } fams[] = {{ESC_FAMILY_EPSON, 0x93, 0x12}, {ESC_FAMILY_SEIKO, 0xF0, 0xA0}};
    for (const auto &f : fams) {
        for (size_t len = 0; len < 40; len++) {
            for (int k = 0; k < 50; k++) {
                std::string b(len, '\0');
                // About one byte in four is forced to match, with its unmasked bits left random; a
                // purely random byte would match only once in 16.
                for (auto &c : b)
                    c = static_cast<char>(rng() % 4 == 0 ? (f.want | (rng() & ~f.mask)) : (rng() & 0xFF));
                // The reference stops at the first match and stays -1 when there is none, as for
                // length 0.
                long want = -1;
                for (size_t i = 0; i < len && want < 0; i++)
                    if ((static_cast<unsigned char>(b[i]) & f.mask) == f.want)
                        want = static_cast<long>(i);
                ASSERT_EQ(esc_status_byte_find(f.family, U(b), b.size()), want) << f.family << " " << len;
            }
        }
    }
    // 0x12 would match for Epson, but the Star family has no single status byte to find here.
    EXPECT_EQ(esc_status_byte_find(ESC_FAMILY_STAR, U(std::string("\x12")), 1), -1);
}

TEST(EscReaders, StarStatusMessage)
{
    // len must be at least 2 for the two writes. In the accepted rows the header carries the
    // length: bits 1 to 3, plus 8 when bit 5 is set, so 0x0F gives 7 and 0x25 gives 8 + 2 = 10.
    auto msg = [](unsigned char h, size_t len) {
        std::string s(len, '\0');
        s[0] = static_cast<char>(h);
        s[1] = 0x02;
        return s;
    };
    struct row {
        const char *what;
        std::string in;
        // A len of 0 means no message was found, and start is then not checked.
        size_t      len, start;
    } rows[] = {
        {"7 bytes", msg(0x0F, 7), 7, 0},
        {"8 bytes", msg(0x21, 8), 8, 0},
        {"9 bytes", msg(0x23, 9), 9, 0},
        {"15 bytes", msg(0x2F, 15), 15, 0},
        {"junk first", "\x80\x90\x10" + msg(0x25, 10), 10, 3},
        {"too short", msg(0x0F, 7).substr(0, 6), 0, 0},
        {"incomplete", msg(0x2F, 15).substr(0, 12), 0, 0},
        {"unknown header", msg(0x31, 9), 0, 0},
        {"bit 4 in a data byte", msg(0x23, 8) + "\x10", 0, 0},
        {"no header", std::string(9, '\x80'), 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        size_t start = 99;
        EXPECT_EQ(star_line_status_find(U(r.in), r.in.size(), &start), r.len);
        if (r.len != 0) {
            EXPECT_EQ(start, r.start);
        }
    }
}

TEST(EscReaders, StarBarcodeReply)
{
    const std::string h = "\x1b\x1d\x42\x32";
    // The header is followed by a low-byte-first count that includes any line end: 05 00 covers
    // "123\r\n", and 2C 01 is 44 + 256 = 300. Text stops at the first CR, so "\r1234" is read as
    // empty text.
    struct row {
        std::string   in;
        esc_barcode_t r;
        std::string   text;
    } rows[] = {
        {h + std::string("\x00\x00", 2), ESC_BARCODE_EMPTY, ""},
        {h + std::string("\x05\x00", 2) + "123\r\n", ESC_BARCODE_READ, "123"},
        {"xx" + h + std::string("\x05\x00", 2) + "\r1234", ESC_BARCODE_READ, ""},
        {h + std::string("\x05\x00", 2) + "123", ESC_BARCODE_WAIT, ""},
        {h + std::string("\x01", 1), ESC_BARCODE_WAIT, ""},
        {h + std::string("\x2c\x01", 2) + std::string(300, 'z'), ESC_BARCODE_READ, std::string(255, 'z')},
    };
    for (const auto &r : rows) {
        // Left unset on purpose of the comparison below, which needs a terminated string for each
        // result, WAIT and EMPTY too. 300 characters are cut to 255 plus the NUL.
        char out[256];
        EXPECT_EQ(esc_barcode_reply(U(r.in), r.in.size(), out, sizeof(out)), r.r);
        EXPECT_EQ(std::string(out), r.text);
    }
}

// A reply read at every split point gives the text it gives whole: the text
// ends at the reply's count even when the next reply (or noise) follows
// without a line end.
TEST(EscReaders, StarBarcodeReplyWhateverTheSplit)
{
    const std::string h = "\x1b\x1d\x42\x32";
    struct row {
        std::string in;
        std::string text;
    } rows[] = {
        {h + std::string("\x03\x00", 2) + "abc" + "de\r\n", "abc"},
        {h + std::string("\x03\x00", 2) + "abc" + h + std::string("\x02\x00", 2) + "xy", "abc"},
        {h + std::string("\x05\x00", 2) + "12\r\n9" + "77", "12"},
        {"\x00" + h + std::string("\x01\x00", 1 + 1) + "Q", "Q"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in);
        // Each cut passes only a prefix, from nothing up to the whole input. In the first row the
        // reply is complete at 4 + 2 + 3 = 9 bytes, and longer prefixes must not change "abc".
        for (size_t cut = 0; cut <= r.in.size(); cut++) {
            char          out[256];
            esc_barcode_t got = esc_barcode_reply(U(r.in), cut, out, sizeof(out));
            if (got == ESC_BARCODE_WAIT)
                continue;
            // Once the reader stops waiting, the result must already be final: EMPTY fails here,
            // since each row has a nonzero count.
            EXPECT_EQ(got, ESC_BARCODE_READ) << cut;
            EXPECT_EQ(std::string(out), r.text) << cut;
        }
    }
}

} // namespace
