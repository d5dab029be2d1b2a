// RBA/UPP PIN entry and signature capture against the simulated terminal.
#include "devices/drivers/rba_flow_rig.hpp"

#include <tiffio.h>

#include <cstdio>
#include <unistd.h>

namespace {

using namespace rbaflow;

// Each row scripts one terminal answer, runs the pin operation and compares the result code, the
// returned fields and whether a request went out. The rows share one rig, so a row also shows that
// the device still works after the one before it, be that a cancel, an error or a refused call.
// The request texts and the log are checked once, after the last row.
TEST(RbaPinFlow, EncryptedAndSecurityCode)
{
    // Types 1 and 2 are answered through message 31 and type 3 through message 21; type 0 is
    // refused before anything is sent. An answer starts with a status character, 0 for success and
    // 1 for cancel. The first row splits into status 0, the 16-character block ABCDEF0123456789,
    // then FFFF, which the driver drops, and the KSN 9876543210E00001.
    struct row {
        const char *what;
        const char *account;
        uint32_t    type;
        const char *answer;    // terminal answer data; nullptr: the simulator's own
        QX_result_t code;
        const char *pin;       // or the error text when failing
        const char *ksn;
        bool        sent;      // a request reached the terminal
    } rows[] = {
        {"dukpt", "5413330089020011", 1, "0ABCDEF0123456789FFFF9876543210E00001", QX_RESULT_SUCCESS, "ABCDEF0123456789",
         "9876543210E00001", true},
        {"dukpt ksn lower ffff", "5413330089020011", 1, "0ABCDEF0123456789ffff9876543210E00001", QX_RESULT_SUCCESS,
         "ABCDEF0123456789", "9876543210E00001", true},
        {"master/session", "5413330089020011", 2, "0ABCDEF0123456789", QX_RESULT_SUCCESS, "ABCDEF0123456789", nullptr,
         true},
        {"key not loaded", "5413330089020011", 1, "3", QX_RESULT_GENERICFAIL, "PIN key not loaded", nullptr, true},
        {"cancel", "5413330089020011", 2, "1", QX_RESULT_CANCEL, "Canceled", nullptr, true},
        {"mismatch", "5413330089020011", 2, "7", QX_RESULT_DEVICE_ERROR, "Account mismatch", nullptr, true},
        {"other", "5413330089020011", 2, "5", QX_RESULT_DEVICE_ERROR, "Bad response (5)", nullptr, true},
        {"unreadable", "5413330089020011", 2, "x", QX_RESULT_DEVICE_ERROR, "Could not parse response", nullptr, true},
        {"block too long", "5413330089020011", 2, "0" "0123456789ABCDEF0123456789ABCDEF", QX_RESULT_DEVICE_ERROR,
         "Could not parse pin", nullptr, true},
        {"no account", "", 2, nullptr, QX_RESULT_INVALIDUSE, "Account required for this pin type", nullptr, false},
        {"FS in account", "5413\x1c" "99", 1, nullptr, QX_RESULT_INVALIDUSE, "Account must be digits", nullptr, false},
        {"no type", "5413330089020011", 0, nullptr, QX_RESULT_INVALIDUSE, "Could not determine type of pin to request",
         nullptr, false},
        {"security code, leading zero", "", 3, "00123", QX_RESULT_SUCCESS, "0123", nullptr, true},
        {"security code, 20 digits", "", 3, "012345678901234567890", QX_RESULT_SUCCESS, "12345678901234567890",
         nullptr, true},
        {"security code, empty", "", 3, "0", QX_RESULT_DEVICE_ERROR, "Could not determine pin", nullptr, true},
        {"security code, cancel", "", 3, "1", QX_RESULT_CANCEL, "Canceled", nullptr, true},
        {"security code, other", "", 3, "4", QX_RESULT_DEVICE_ERROR, "Bad response (4)", nullptr, true},
    };
    rig r(sim::rba_profile::make_rba("iPP350", 230004));
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        size_t before = r.msgs(31).size() + r.msgs(21).size();
        // Rows the driver refuses set no answer: no request would use it up, and it could then
        // meet the request of a later row.
        if (w.answer != nullptr)
            r.term->set_answer(w.type == 3 ? 21 : 31, w.answer);
        std::string acct = w.account;
        uint32_t    type = w.type;
        auto        a    = r.run(SLOT_PIN, [&](QX_dev_t *d) { return d->funcs.pin(d, acct.c_str(), type); });
        EXPECT_EQ(a.result, w.code);
        if (w.code == QX_RESULT_SUCCESS) {
            EXPECT_EQ(get(a, "pin"), w.pin);
            EXPECT_EQ(get(a, "ksn"), w.ksn != nullptr ? w.ksn : "<none>");
        } else {
            EXPECT_EQ(get(a, "error"), w.pin);
        }
        EXPECT_EQ(r.msgs(31).size() + r.msgs(21).size() > before, w.sent);
    }
    auto req = r.msgs(31);
    ASSERT_FALSE(req.empty());
    // Index 0 is the first request of its kind: for message 31 the "dukpt" row, for message 21 the
    // "security code, leading zero" row.
    EXPECT_EQ(req[0].data, "D*14" + F + "5413330089020011" + F + "PIN.K3Z");
    EXPECT_EQ(r.msgs(21)[0].data, "00120233" + F + "%z%m1%M20");
    // No PIN block or account in the device log.
    std::string log = r.log_no_io();
    // These three values passed through the rows above: PIN block, account and the 20-digit
    // security code. A short code such as 0123 could turn up in the log by chance, so it would
    // prove nothing either way.
    EXPECT_EQ(log.find("ABCDEF0123456789"), std::string::npos);
    EXPECT_EQ(log.find("5413330089020011"), std::string::npos);
    EXPECT_EQ(log.find("12345678901234567890"), std::string::npos);
}

// Reads a Base64 TIFF with libtiff: width, height and the black pixels.
struct tiff_image {
    uint32_t                   w = 0, h = 0;
    // Stored row by row from the top, so pixel (x, y) is at y * w + x. 1 is black whatever the
    // file's photometric setting.
    std::vector<unsigned char> black; // one byte a pixel
    bool                       ok = false;
};

// The decoded bytes go through a temporary file because TIFFOpen works on a path. Each return
// after mkstemp has succeeded removes that file first. On failure ok is false, and callers must
// look at it before they use the pixels.
tiff_image read_tiff(const std::string &b64)
{
    tiff_image  out;
    std::string raw;
    if (!sim::rba::unbase64(b64, &raw))
        return out;
    // mkstemp writes the final name over the six X characters, so this has to be a writable array.
    char path[] = "/tmp/rbasigXXXXXX";
    int  fd     = mkstemp(path);
    if (fd < 0)
        return out;
    if (write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) {
        close(fd);
        unlink(path);
        return out;
    }
    close(fd);
    TIFF *t = TIFFOpen(path, "r");
    if (t != nullptr) {
        uint16_t comp = 0, bps = 0, photo = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.h);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
        // The tag may be missing, in which case the TIFF default of 1 applies. The plain getter
        // would leave bps at 0 and the image would be rejected below.
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
        std::vector<unsigned char> line(TIFFScanlineSize(t));
        out.black.assign(static_cast<size_t>(out.w) * out.h, 0);
        out.ok = comp == COMPRESSION_CCITTFAX4 && bps == 1;
        if (!out.ok)
            ADD_FAILURE() << "compression " << comp << " bits " << bps;
        for (uint32_t y = 0; out.ok && y < out.h; y++) {
            if (TIFFReadScanline(t, line.data(), y, 0) < 0) {
                out.ok = false;
                break;
            }
            for (uint32_t x = 0; x < out.w; x++) {
                // Eight pixels share a byte, with the leftmost in the highest bit: x = 10 reads
                // byte 1 shifted right by 5.
                bool bit = (line[x / 8] >> (7 - x % 8)) & 1;
                out.black[static_cast<size_t>(y) * out.w + x] = (photo == PHOTOMETRIC_MINISWHITE) ? bit : !bit;
            }
        }
        TIFFClose(t);
    }
    unlink(path);
    return out;
}

TEST(RbaSignatureFlow, ImageFromBlocks)
{
    rig r(sim::rba_profile::make_rba("iSC250", 230004));
    // A long stroke, enough for three 1000-byte blocks.
    std::vector<sim::rba::sig_stroke> strokes;
    // 40 strokes of 30 points. Odd points sit 20 to the right of even ones, which gives a zigzag:
    // stroke 0 swings between x 100 and 120, stroke 39 between 1660 and 1680, and y runs from 200
    // to 780.
    for (int s = 0; s < 40; s++) {
        sim::rba::sig_stroke st;
        for (int i = 0; i < 30; i++)
            st.push_back({100 + s * 40 + (i % 2) * 20, 200 + i * 20});
        strokes.push_back(st);
    }
    r.term->set_signature(strokes);
    auto a = r.run(SLOT_SIGNATURE, [](QX_dev_t *d) { return d->funcs.signature(d); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
    std::vector<std::string> asked;
    for (const auto &m : r.msgs(29))
        asked.push_back(m.data);
    ASSERT_GE(asked.size(), 4u);
    // A 1 is followed by the variable: 0000712 for the number of blocks, 0000700 and up for the
    // blocks themselves. The count has to be asked for first, since it decides how many blocks
    // follow.
    EXPECT_EQ(asked[0], "10000712");
    EXPECT_EQ(asked[1], "10000700");
    EXPECT_EQ(asked[2], "10000701");
    EXPECT_EQ(asked[3], "10000702");
    EXPECT_EQ(r.msgs(20)[0].data, "PLEASE SIGN");
    tiff_image img = read_tiff(get(a, "image"));
    ASSERT_TRUE(img.ok);
    ASSERT_GT(img.w, 0u);
    size_t black = 0;
    for (auto b : img.black)
        black += b;
    EXPECT_GT(black, 0u);
    // Entries are 0 or 1, so the sum is the number of black pixels. Thin strokes cover far less
    // than half the area, so an image with black and white swapped fails here.
    EXPECT_LT(black, img.black.size() / 2);
}

// Every way the terminal can fail to give an image ends with an error,
// never with a success without "image".
TEST(RbaSignatureFlow, FailuresWithoutImage)
{
    // The id says which message the scripted answer belongs to: 20 is the signature request, 29
    // the variable read that follows it. A good 29 answer is status 2, the variable 0000712 and
    // the count, so "2000071211" reports 11 blocks.
    struct row {
        const char *what;
        int         id;
        std::string answer;
        QX_result_t code;
        const char *error;
    } rows[] = {
        {"cancel key", 20, "1", QX_RESULT_CANCEL, "Canceled"},
        {"other key", 20, "5", QX_RESULT_DEVICE_ERROR, "Device error"},
        {"no status", 20, "", QX_RESULT_DEVICE_ERROR, "Status not returned"},
        {"count 0", 29, "200007120", QX_RESULT_DEVICE_ERROR,
         "signature capture failed: could not determine number of signature blocks"},
        {"count unreadable", 29, "20000712x", QX_RESULT_DEVICE_ERROR,
         "signature capture failed: could not determine number of signature blocks"},
        {"count variable missing", 29, "60000712", QX_RESULT_DEVICE_ERROR,
         "signature capture failed: could not determine number of signature blocks"},
        {"count 11", 29, "2000071211", QX_RESULT_DEVICE_ERROR, "Invalid number of blocks returned"},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.what);
        rig r(sim::rba_profile::make_rba("iSC250", 230004));
        r.term->set_answer(w.id, w.answer);
        auto a = r.run(SLOT_SIGNATURE, [](QX_dev_t *d) { return d->funcs.signature(d); });
        EXPECT_EQ(a.result, w.code);
        EXPECT_EQ(get(a, "error"), w.error);
        EXPECT_EQ(get(a, "image"), "<none>");
        if (w.id == 29 && w.code != QX_RESULT_SUCCESS) {
            EXPECT_EQ(r.msgs(29).size(), 1u); // no block asked
        }
    }
    // Block answers: missing variable, unreadable vector data, another block
    // (ignored, then the operation timer ends the wait).
    struct brow {
        const char *what;
        std::string count;
        std::string block;
        QX_result_t code;
        const char *error;
    } blocks[] = {
        {"missing block", "200007121", "60000700", QX_RESULT_DEVICE_ERROR, "signature capture failed: empty (no sig data)"},
        {"empty block", "200007121", "20000700", QX_RESULT_DEVICE_ERROR, "signature capture failed: empty (no sig data)"},
        {"a pen-up and a short point, no stroke", "200007121", "20000700pAB", QX_RESULT_DEVICE_ERROR,
         "signature capture failed: empty (no sig data)"},
        {"error status", "200007121", "9", QX_RESULT_DEVICE_ERROR, "Error getting signature data"},
    };
    for (const auto &w : blocks) {
        SCOPED_TRACE(w.what);
        rig r(sim::rba_profile::make_rba("iSC250", 230004));
        // Both answers are for message 29 and are used in the order they are set: the first meets
        // the count request, the second the request for block 0.
        r.term->set_answer(29, w.count);
        r.term->set_answer(29, w.block);
        auto a = r.run(SLOT_SIGNATURE, [](QX_dev_t *d) { return d->funcs.signature(d); });
        EXPECT_EQ(a.result, w.code);
        EXPECT_EQ(get(a, "error"), w.error);
        EXPECT_EQ(get(a, "image"), "<none>");
    }
    {
        rig r(sim::rba_profile::make_rba("iSC250", 230004));
        r.term->set_answer(29, "200007121");
        r.term->set_answer(29, "20000705abc");
        // Switched on before the operation starts, so that its timer runs on the test clock and
        // the timeout can be reached by advancing that clock instead of waiting.
        M_event_testclock_enable();
        stub::recorder rec;
        r.start(rec, SLOT_SIGNATURE, [](QX_dev_t *d) { return d->funcs.signature(d); });
        ASSERT_TRUE(r.got(29, 2));
        // The second message 29 has reached the terminal, but its answer may still be on the way.
        // The pause gives the driver time to handle it; the checks that follow then show that the
        // timer is still running and that the wrong block has not ended the operation.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(stub::armed(&r.dev->timeout_timer));
        EXPECT_TRUE(rec.copy().empty());
        M_event_testclock_advance(5000);
        EXPECT_TRUE(rec.wait(1));
        M_event_testclock_disable();
        auto got = rec.copy();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, QX_RESULT_TIMEOUT);
    }
}

// A host cancel while the cardholder signs: the signature machine holds the
// reset cleanup, so the terminal is reset ("00.0000") before the operation
// ends, and the next operation starts from the idle screen.
TEST(RbaSignatureFlow, CancelResetsTheTerminalFirst)
{
    rig r(sim::rba_profile::make_rba("iSC250", 230004));
    r.term->script_reply(20, {}); // the "20." is acknowledged, never answered
    stub::recorder rec;
    r.start(rec, SLOT_SIGNATURE, [](QX_dev_t *d) { return d->funcs.signature(d); });
    ASSERT_TRUE(r.got(20));
    // No reset has been sent so far, so the one counted after the cancel belongs to the cancel.
    EXPECT_TRUE(r.msgs(0).empty());
    stub::recorder c;
    ASSERT_EQ(QX_cancel(r.dev, stub::recorder::cb, &c), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1, 20000));
    // The reset went out, and was answered, before the operation ended.
    auto resets = r.msgs(0);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].data, "0000");
    EXPECT_EQ(rec.copy()[0].result, QX_RESULT_CANCEL) << get(rec.copy()[0], "error");
    EXPECT_EQ(get(rec.copy()[0], "image"), "<none>");
    // The empty script served the first "20." only. This one gets the simulator's normal answer,
    // so a success shows that the cancel and reset left both sides ready for work.
    auto a = r.run(SLOT_SIGNATURE, [](QX_dev_t *d) { return d->funcs.signature(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
}

} // namespace
