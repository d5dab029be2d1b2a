// The NEO frame without a connection: the CRC (Python's binascii as the
// oracle), the request bytes, the receive primitive's checks, the payload
// limits and the reader's display requests (language menu, messages).
#include "devices/drivers/support_neo_bare.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

using namespace neobare;
namespace wire = sim::neo;

namespace {

// A ping frame with no data: a ten-byte prefix ending in NUL, command 18 01, a zero length, then
// the CRC. The CRC covers the first 14 bytes and is 0xCDB3, stored low byte first as B3 CD. The
// receive tests feed the same 16 bytes back as a reply, where the second command byte reads as
// status 0x01.
const std::string k_ping = wire::unhex("56 69 56 4F 74 65 63 68 32 00 18 01 00 00 B3 CD");

// Everything one receive call yields. The payload is held as a copied string, so a test can
// inspect it after the parser is destroyed.
struct rx {
    M_state_machine_status_t st;
    uint8_t                  cmd = 0, status = 0;
    std::string              data;
};

// Runs neo_receive once on whatever has been fed to the device. Leaving expected at 0 lets frames
// of different commands through, such as 0x18 and 0x61; another value makes the command part of
// the check.
rx receive(bare_dev &d, uint8_t expected = 0)
{
    rx          r{};
    // Stays null when the call hands back no payload, in which case data is left empty.
    M_parser_t *p = nullptr;
    r.st          = neo_receive(d.dev, expected, &r.cmd, &r.status, &p, "test");
    if (p != nullptr)
        r.data.assign(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
    // The caller owns the returned parser, so it is freed here, after the copy above has been
    // taken.
    M_parser_destroy(p);
    return r;
}

} // namespace

TEST(NeoFrame, CrcAgainstPython)
{
    // The fixed seed produces the same inputs on every run, so a mismatch can be reproduced.
    std::mt19937             rng(69);
    // Two known inputs come first: the usual CRC check string and the 14 bytes of the ping frame
    // that its CRC covers.
    std::vector<std::string> inputs = {"123456789", k_ping.substr(0, 14)};
    for (int i = 0; i < 20; i++) {
        // Lengths run from 0 to 299, so an empty input is possible and is handled separately
        // below.
        std::string s(rng() % 300, '\0');
        for (auto &c : s)
            c = static_cast<char>(rng());
        inputs.push_back(s);
    }
    // The script ends up inside double quotes on the shell command line, so it may use only single
    // quotes itself. The start value 0xFFFF has to match the one neo_crc uses.
    std::string script = "import binascii,sys\nfor l in sys.stdin.read().split():\n"
                         "    print('%04X' % binascii.crc_hqx(bytes.fromhex(l), 0xFFFF))\n";
    std::string in;
    for (const auto &s : inputs) {
        std::string h = wire::hex(s);
        // Python's split() breaks on spaces, so each input must be one unbroken run of hex digits.
        // An empty input would vanish in split() and shift all later answers by one line, so it is
        // sent as the single byte 00.
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        in += (h.empty() ? "00" : h) + "\n";
    }
    // A writable array is needed because mkstemp replaces the X characters in place; the resulting
    // name is then used for the redirect and for unlink.
    char tmpl[] = "/tmp/neo_crc_XXXXXX";
    int  fd     = mkstemp(tmpl);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    close(fd);
    // popen in "r" mode gives only the output side of the pipe, so the input reaches Python
    // through a file.
    std::string cmd = "python3 -c \"" + script + "\" < " + tmpl;
    FILE       *pp  = popen(cmd.c_str(), "r");
    ASSERT_NE(pp, nullptr);
    char line[32];
    for (const auto &s : inputs) {
        ASSERT_NE(fgets(line, sizeof(line), pp), nullptr);
        // Mirrors the substitution made when the file was written: an empty input is checked as
        // one zero byte.
        std::string bytes = s.empty() ? std::string(1, '\0') : s;
        char        mine[8];
        snprintf(mine, sizeof(mine), "%04X",
                 neo_crc(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
        // Only the four hex digits are compared, which leaves out the newline that fgets keeps.
        EXPECT_EQ(std::string(line, 4), mine);
    }
    pclose(pp);
    unlink(tmpl);
    // A fixed value for the standard check string, which does not depend on the Python result.
    EXPECT_EQ(neo_crc(reinterpret_cast<const unsigned char *>("123456789"), 9), 0x29B1);
}

TEST(NeoFrame, PingRequestBytes)
{
    bare_dev d;
    // The 16-bit command is split into two frame bytes, high byte first: 0x1801 becomes 18 01.
    EXPECT_EQ(neo_send_request(d.dev, 0x1801, "ping device"), M_STATE_MACHINE_STATUS_NEXT);
    EXPECT_EQ(wire::hex(d.sent()), wire::hex(k_ping));
    // Data, hex input and the empty description.
    EXPECT_EQ(neo_send_hex(d.dev, 0x6014, "20", ""), M_STATE_MACHINE_STATUS_NEXT);
    // The hex text "20" becomes one payload byte, 0x20, which is the space given here. The match
    // also requires that the ping bytes are no longer in sent().
    EXPECT_EQ(d.sent(), wire::frame(0x60, 0x14, " "));
    // With an empty description, the log still names the command from its code.
    EXPECT_NE(d.log().find("Sent: 0x6014 (Contact Get Reader Status)"), std::string::npos);
    // G is not a hex digit, so the call fails as invalid use, and the description given here
    // becomes part of the error text.
    EXPECT_EQ(neo_send_hex(d.dev, 0x6014, "2G", "get reader status"), M_STATE_MACHINE_STATUS_ERROR_STATE);
    EXPECT_EQ(d.dev->result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(d.get("error"), "Failed to get reader status: malformed HEX input");
}

TEST(NeoFrame, PayloadLimits)
{
    // Each limit is tested at the last accepted size and, for two models, one byte beyond it. With
    // 16 bytes of framing, 1484 makes a 1500-byte frame and 1008 makes a 1024-byte frame.
    struct row {
        int         model;
        size_t      len;
        bool        ok;
        const char *error;
    } rows[] = {
        {NEO_MODEL_VP5300, 1484, true, ""},
        {NEO_MODEL_VP5300, 1485, false, "Failed to load: payload size (1485 bytes) exceeds max (1484 bytes)"},
        {NEO_MODEL_VP3300OEM, 1484, true, ""},
        {NEO_MODEL_VP8800, 1008, true, ""},
        {NEO_MODEL_VP8800, 1009, false, "Failed to load: payload size (1009 bytes) exceeds max (1008 bytes)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        bare_dev    d(r.model);
        std::string data(r.len, 'x');
        auto st = neo_send(d.dev, 0x0400, reinterpret_cast<const unsigned char *>(data.data()), data.size(), "load");
        EXPECT_EQ(st, r.ok ? M_STATE_MACHINE_STATUS_NEXT : M_STATE_MACHINE_STATUS_ERROR_STATE);
        if (r.ok) {
            // The 16 extra bytes are 10 of prefix, 2 of command, 2 of length and 2 of CRC.
            EXPECT_EQ(d.sent().size(), r.len + 16);
        } else {
            EXPECT_EQ(d.dev->result, QX_RESULT_INVALIDUSE);
            EXPECT_EQ(d.get("error"), r.error);
            // The size check comes before any output, so a refused payload leaves no partial frame
            // behind.
            EXPECT_TRUE(d.sent().empty());
        }
    }
}

TEST(NeoFrame, ReceiveChecks)
{
    // The same CRC with its bytes exchanged. The receiver accepts either order, unlike the sender,
    // which writes low byte first.
    std::string swapped = k_ping.substr(0, 14) + "\xCD\xB3";
    // Matches in neither order: it reads as 0xCDB4 or 0xB4CD, while 0xCDB3 is wanted. The error
    // text reports the high-first reading.
    std::string bad     = k_ping.substr(0, 14) + "\xCD\xB4";
    // A wrong CRC is a device error, while bad framing is a generic failure. Junk before a good
    // frame also fails, as the receiver does not search ahead for the prefix. The "long length"
    // row cuts a 19-byte frame to 18, so the length field promises more than is there. No bytes at
    // all means wait, not an error.
    struct row {
        const char              *what;
        std::string              bytes;
        M_state_machine_status_t st;
        QX_result_t              result;
        const char              *error;
    } rows[] = {
        {"crc low first", k_ping, M_STATE_MACHINE_STATUS_NEXT, QX_RESULT_SUCCESS, ""},
        {"crc high first", swapped, M_STATE_MACHINE_STATUS_NEXT, QX_RESULT_SUCCESS, ""},
        {"crc wrong", bad, M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_DEVICE_ERROR,
         "Failed to test: checksum mismatch (want 0xCDB3, got 0xCDB4)"},
        {"junk first", "xx" + k_ping, M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_GENERICFAIL,
         "Failed to test: malformed message in read buffer"},
        {"no prefix", "hello world, no frame", M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_GENERICFAIL,
         "Failed to test: malformed message in read buffer"},
        {"too short", k_ping.substr(0, 15), M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_GENERICFAIL,
         "Failed to test: message length mismatch"},
        {"long length", wire::frame(0x18, 0, "abc").substr(0, 18), M_STATE_MACHINE_STATUS_ERROR_STATE,
         QX_RESULT_GENERICFAIL, "Failed to test: message length mismatch"},
        {"nothing", "", M_STATE_MACHINE_STATUS_WAIT, QX_RESULT_SUCCESS, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_dev d;
        d.reset_result();
        d.feed(r.bytes);
        rx got = receive(d);
        EXPECT_EQ(got.st, r.st);
        EXPECT_EQ(d.dev->result, r.result);
        if (*r.error != '\0') {
            EXPECT_EQ(d.get("error"), r.error);
        }
        if (r.st == M_STATE_MACHINE_STATUS_NEXT) {
            EXPECT_EQ(got.cmd, 0x18);
            // The ping's second command byte, read as the status of a reply.
            EXPECT_EQ(got.status, 0x01);
        }
        // A framing error drops everything pending.
        EXPECT_TRUE(r.st != M_STATE_MACHINE_STATUS_ERROR_STATE || M_parser_len(d.dev->read_parser) == 0);
    }
}

TEST(NeoFrame, ReceiveOneFrameAtATimeAndStrictStatus)
{
    bare_dev d;
    d.reset_result();
    // Both frames arrive in one piece, so the receiver has to find the boundary between them from
    // the length field.
    d.feed(wire::frame(0x12, 0x00, "SN1") + wire::frame(0x29, 0x00, "FW v1"));
    // Another command than expected is dropped; the next frame waits.
    EXPECT_EQ(receive(d, 0x29).st, M_STATE_MACHINE_STATUS_WAIT);
    // Nothing is fed between the two calls, so this frame can only come from what the first call
    // left in the buffer.
    rx got = receive(d, 0x29);
    EXPECT_EQ(got.st, M_STATE_MACHINE_STATUS_NEXT);
    EXPECT_EQ(got.data, "FW v1");
    EXPECT_NE(d.log().find("incorrect command: expected 0x29, received 0x12"), std::string::npos);

    // The strict receive turns the status byte into both a result and an error text. Status 0x63
    // counts as success just like 0x00, and 0x0F gets the text for an unrecognized code.
    struct row {
        uint8_t     status;
        QX_result_t result;
        const char *error;
    } rows[] = {
        {0x00, QX_RESULT_SUCCESS, ""},
        {0x63, QX_RESULT_SUCCESS, ""},
        {0x08, QX_RESULT_TIMEOUT, "Failed to get serial number: Timeout"},
        {0x91, QX_RESULT_DEVICE_ERROR, "Failed to get serial number: Data encryption key KSN exhausted"},
        {0x80, QX_RESULT_UNSUPPORTEDCARD, "Failed to get serial number: Use another card"},
        {0x81, QX_RESULT_FAILURE_CLESS, "Failed to get serial number: Insert or swipe card"},
        {0x16, QX_RESULT_DEVICE_ERROR, "Failed to get serial number: Could not retreive key from the SAM (InitSecureComm)"},
        {0x0F, QX_RESULT_GENERICFAIL, "Failed to get serial number: Unrecognized error code"},
    };
    for (const auto &r : rows) {
        // Without the cast the status would be printed as a character.
        SCOPED_TRACE(static_cast<int>(r.status));
        // One device serves all rows, so the previous row's outcome is cleared first.
        d.reset_result();
        d.feed(wire::frame(0x12, r.status, "S"));
        // The null argument declines the payload; only the status matters here.
        auto st = neo_receive_strict(d.dev, 0x12, nullptr, "get serial number");
        EXPECT_EQ(d.dev->result, r.result);
        EXPECT_EQ(st, r.result == QX_RESULT_SUCCESS ? M_STATE_MACHINE_STATUS_NEXT : M_STATE_MACHINE_STATUS_ERROR_STATE);
        if (*r.error != '\0') {
            EXPECT_EQ(d.get("error"), r.error);
        }
    }
    // AR3-only rows count on AR3 readers only.
    d.set_model(NEO_MODEL_VP8800);
    // Status 0x16 gave the SAM key text on the default model above; after the model change the
    // same command and status read as busy.
    EXPECT_STREQ(neo_stat_to_string(d.dev, 0x12, 0x16), "Busy \xE2\x80\x93 device, resource or system is busy");
    // The command matters too: under 0x61 the same status byte has another meaning.
    EXPECT_STREQ(neo_stat_to_string(d.dev, 0x61, 0x16), "Reader -> Host display control");
    EXPECT_EQ(neo_stat_to_result(0xD0, 0x20), QX_RESULT_DEVICE_ERROR);
    // Under command 0x61 this status is not treated as a failure.
    EXPECT_EQ(neo_stat_to_result(0x61, 0x99), QX_RESULT_SUCCESS);
    EXPECT_STREQ(neo_cmd_to_string(0x12), "Get Serial Number");
    EXPECT_STREQ(neo_cmd_to_string(0x4242), "<unknown>");
}

TEST(NeoFrame, LanguageMenu)
{
    struct row {
        int         current, dflt;
        unsigned    line;
        const char *language; // result "language", "<none>" when unchanged
        int         now;
    } rows[] = {
        {QX_LANG_FRENCH, QX_LANG_SPANISH, 2, "<none>", QX_LANG_FRENCH},
        {QX_LANG_FRENCH, QX_LANG_ENGLISH, 1, "EN", QX_LANG_ENGLISH},
        {QX_LANG_GERMAN, QX_LANG_ITALIAN, 1, "EN", QX_LANG_ENGLISH},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        bare_dev d;
        d.reset_result();
        QX_dev_set_default_language(d.dev, r.dflt);
        QX_dev_set_current_language(d.dev, r.current);
        // The literals are split because "\x01en" would take the e as another hex digit.
        d.feed(wire::frame(0x61, 0x01, wire::display_data(0x08, "en", {"\x01" "en", "\x02" "fr"})));
        // The menu is answered inside the receive call, so the caller gets no frame and keeps
        // waiting.
        EXPECT_EQ(receive(d).st, M_STATE_MACHINE_STATUS_WAIT) << d.get("error");
        std::string want(1, static_cast<char>(r.line));
        EXPECT_EQ(wire::hex(d.sent()), wire::hex(wire::frame(0x61, 0x01, std::string("\x08\x01\x00", 3) + want)));
        EXPECT_EQ(d.get("language"), r.language);
        EXPECT_EQ(QX_dev_get_current_language(d.dev), r.now);
    }
}

TEST(NeoFrame, DisplayMessages)
{
    // Data starts with a mode byte, followed by fields with a two-byte length, low byte first. In
    // "lines length past data" the first field is empty, the language is 02 00 "en", and 09 00
    // then promises nine bytes where one is left. In "insert card" the plain text lines are logged
    // as unhandled, and the coded line after them still takes effect.
    struct row {
        const char              *what;
        std::string              data;
        int                      model;
        M_state_machine_status_t st;
        QX_result_t              result;
        const char              *error;
        const char              *log;
    } rows[] = {
        {"two cards", wire::display_data(0x03, "en", {std::string("\x80\x4E", 2)}), NEO_MODEL_VP5300,
         M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_FAILURE_CLESS_2PCARD, "Tap one card", "Message to host: TOO MANY TAPS"},
        {"insert card", wire::display_data(0x03, "en", {"A", "hello", std::string("\x80\x0D", 2)}), NEO_MODEL_VP5300,
         M_STATE_MACHINE_STATUS_WAIT, QX_RESULT_SUCCESS, "", "Unable to handle message string"},
        {"code zero", wire::display_data(0x03, "en", {std::string("\x80\x00", 2)}), NEO_MODEL_VP5300,
         M_STATE_MACHINE_STATUS_WAIT, QX_RESULT_SUCCESS, "", ""},
        {"unknown code", wire::display_data(0x03, "en", {std::string("\x80\x30", 2)}), NEO_MODEL_VP5300,
         M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_GENERICFAIL, "Unknown status code received: 30", ""},
        {"magstripe on VP5300", wire::display_data(0x03, "en", {std::string("\x80\x13", 2)}), NEO_MODEL_VP5300,
         M_STATE_MACHINE_STATUS_WAIT, QX_RESULT_SUCCESS, "", "Message to host: USE MAGSTRIPE"},
        {"ignored mode", std::string("\x10", 1), NEO_MODEL_VP5300, M_STATE_MACHINE_STATUS_WAIT, QX_RESULT_SUCCESS, "", ""},
        {"other mode", std::string("\x05", 1), NEO_MODEL_VP5300, M_STATE_MACHINE_STATUS_WAIT, QX_RESULT_SUCCESS, "",
         "Unable to handle display mode 05 in 61-01 message"},
        {"empty", "", NEO_MODEL_VP5300, M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_GENERICFAIL,
         "Failed to read message: Missing message data", ""},
        // Lengths past the data and over-long language codes end cleanly.
        {"first length past data", std::string("\x03\xFF\x00", 3), NEO_MODEL_VP5300,
         M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_GENERICFAIL, "Failed to read message: Bad message data", ""},
        {"lines length past data", std::string("\x03\x00\x00\x02\x00" "en\x09\x00\x80", 10), NEO_MODEL_VP5300,
         M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_GENERICFAIL, "Failed to read message: Bad message data", ""},
        {"language code too long", wire::display_data(0x03, std::string(16, 'e'), {std::string("\x80\x0D", 2)}),
         NEO_MODEL_VP5300, M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_GENERICFAIL,
         "Failed to read message: Language code too long", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_dev d(r.model);
        d.reset_result();
        int statuses = 0;
        // The callback keeps just the last status reported. The lambda captures nothing, so it
        // converts to a plain function pointer and reaches the local variable through the thunk.
        d.dev->status_cb = [](int status, void *thunk) { *static_cast<int *>(thunk) = status; };
        d.dev->status_thunk = &statuses;
        // The callback must be in place before the receive call below, which is where the message
        // is processed.
        d.feed(wire::frame(0x61, 0x01, r.data));
        EXPECT_EQ(receive(d).st, r.st);
        EXPECT_EQ(d.dev->result, r.result);
        if (*r.error != '\0') {
            EXPECT_EQ(d.get("error"), r.error);
        }
        if (*r.log != '\0') {
            EXPECT_NE(d.log().find(r.log), std::string::npos);
        }
        // The status is reported to the callback even though this message ends in an error.
        if (std::string(r.what) == "two cards") {
            EXPECT_EQ(statuses, 10);
        }
        // Here the status is the only visible effect, since the call just returns wait with a
        // success result.
        if (std::string(r.what) == "insert card") {
            EXPECT_EQ(statuses, 17);
        }
    }
}
