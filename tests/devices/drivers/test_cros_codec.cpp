// CrOS messages: the checksum against an independent CRC library, message
// bytes, taking messages off the read parser, the reader's result and
// display tables, the acknowledgement wait, version comparison, the
// capability and level-of-assurance answers, and masked tag dumps.
#include "devices/drivers/support_cros.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using croslane::bare;
using sim::crosw::message;
using sim::crosw::tlv;
using sim::crosw::unhex;
namespace zc = zorvane::cros;

namespace {

// The script goes to the shell inside single quotes, so it must not contain one itself. Errors are
// sent to /dev/null and the exit status is not looked at, so a missing interpreter, a failed
// import and a failed popen all come back as an empty string.
std::string run_python(const std::string &script)
{
    std::string cmd = "/usr/bin/python3 -c '" + script + "' 2>/dev/null";
    FILE       *f   = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return "";
    std::string out;
    char        buf[4096];
    size_t      n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// The length is passed explicitly, so zero bytes inside a message do not cut the string short.
std::string bytes_of(const M_buf_t *b) { return std::string(M_buf_peek(b), M_buf_len(b)); }

} // namespace

// The checksum agrees with crcmod's "crc-8" on the check text and on random
// inputs of every length up to 300 bytes.
TEST(CrosCodec, Crc8AgainstCrcmod)
{
    // 0xF4 is the published check value of plain CRC-8 for this text. It is tested first, so it
    // still counts when the Python comparison below is skipped.
    EXPECT_EQ(QX_cros_crc8(reinterpret_cast<const unsigned char *>("123456789"), 9), 0xF4);
    // The fixed seed gives the same inputs on each run, so a failing length can be reproduced.
    std::mt19937             rng(71);
    std::vector<std::string> inputs;
    std::string              hexes;
    // Steps of 7 give the lengths 0, 7, 14 up to 294, which makes 43 inputs.
    for (size_t len = 0; len <= 300; len += 7) {
        std::string s(len, '\0');
        for (auto &c : s)
            c = static_cast<char>(rng() & 0xFF);
        inputs.push_back(s);
        // The x in front keeps the empty input visible as a word of its own. Without it split()
        // would drop that word and shift every later checksum by one place. The script strips it
        // again with h[1:].
        hexes += "x" + sim::crosw::hex(s) + " ";
    }
    // The script uses double quotes only, because run_python wraps it in single quotes. It prints
    // one two-digit checksum per input, in input order.
    std::string out = run_python("import crcmod.predefined as p\nf=p.mkCrcFun(\"crc-8\")\n"
                                 "print(\" \".join(\"%02X\"%f(bytes.fromhex(h[1:])) for h in \"" +
                                 hexes + "\".split()))");
    // Only completely empty output skips the test; output with too few checksums fails at the size
    // check below instead.
    if (out.empty())
        GTEST_SKIP() << "python3-crcmod is not installed";
    std::vector<std::string> want;
    // Each checksum takes three characters, two digits and a separator, so "F4 00" is read at
    // offsets 0 and 3. The newline from print stands where the next separator would be, and the
    // bound i + 1 stops the loop from reading it as a value.
    for (size_t i = 0; i + 1 < out.size(); i += 3)
        want.push_back(out.substr(i, 2));
    // Must stay fatal, since the loop below indexes want by the position in inputs.
    ASSERT_GE(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        // Two hex digits and the terminating zero.
        char got[3];
        snprintf(got, sizeof(got), "%02X",
                 QX_cros_crc8(reinterpret_cast<const unsigned char *>(inputs[i].data()), inputs[i].size()));
        EXPECT_EQ(want[i], got) << "length " << inputs[i].size();
    }
}

TEST(CrosCodec, MessageBytes)
{
    M_buf_t *b = M_buf_create();
    ASSERT_TRUE(QX_cros_build_message(b, 0x8007, nullptr, 0));
    // Smallest possible message: command 8007, status 00, length 0000, then the checksum F5 over
    // what precedes it. That makes six bytes, which is why five bytes count as malformed in the
    // receive table.
    EXPECT_EQ(bytes_of(b), unhex("8007000000F5"));
    // The buffer is reused, so it is emptied to let the next comparisons see the second message
    // alone.
    M_buf_truncate(b, 0);
    const std::string data = unhex("DE0100");
    ASSERT_TRUE(QX_cros_build_message(b, 0x8103, reinterpret_cast<const unsigned char *>(data.data()), data.size()));
    EXPECT_EQ(bytes_of(b), message(0x8103, 0, data));
    // Spelled out byte by byte so that the header layout does not rest on the message() helper:
    // command 8103, status 00, big-endian length 0003, then the three data bytes.
    EXPECT_EQ(bytes_of(b).substr(0, 8), unhex("8103000003DE0100"));
    M_buf_cancel(b);
    EXPECT_STREQ(QX_cros_command_name(0x0248), "Device Request Sending Data to Server");
    EXPECT_STREQ(QX_cros_command_name(0x8249), "Device Request Sending Data to Server ACK");
    // An unlisted command gives a printable placeholder, not a null pointer, so the name can go
    // straight into an error text.
    EXPECT_STREQ(QX_cros_command_name(0x1234), "<unknown>");
}

// What one receive makes of the bytes in the read parser.
TEST(CrosCodec, ReceiveTable)
{
    const std::string ok0   = message(0x0006, 0, "");
    const std::string okd   = message(0x0001, 0, tlv("D3", "CHB2"));
    std::string       badc  = okd;
    // The checksum is the last byte, and XOR with a nonzero value is certain to change it while
    // the length stays right.
    badc.back()             = static_cast<char>(badc.back() ^ 0x5A);
    struct row {
        const char *name;
        std::string in;
        int         status;
        uint16_t    cmd;
        // A framing failure and a reported failure differ here: a wrong checksum and the status
        // errors give QX_RESULT_DEVICE_ERROR, while a truncated message gives
        // QX_RESULT_GENERICFAIL.
        QX_result_t result;
        std::string error;
        // Bytes still in the read parser afterwards. Framing errors (too short, wrong length,
        // wrong checksum) empty it, because the start of the next message can no longer be
        // trusted. A well-framed message with a bad status removes only itself, so ok0 behind it
        // remains. Only the low nibble of the status counts: 0x3F is read as 0xF, and 0x50 as 0,
        // which is success. On command 0x0011, 0xA and 0xB are no error and leave the caller
        // waiting.
        size_t      left;
    } rows[] = {
        {"empty", "", zc::WAIT, 0, QX_RESULT_SUCCESS, "", 0},
        {"five bytes", unhex("0006000000"), zc::ERROR, 0, QX_RESULT_GENERICFAIL,
         "Failed to receive thing: malformed message in read buffer", 0},
        {"length 0, good CRC", ok0, zc::NEXT, 0x0006, QX_RESULT_SUCCESS, "", 0},
        {"two messages", ok0 + okd, zc::NEXT, 0x0006, QX_RESULT_SUCCESS, "", okd.size()},
        {"short data", okd.substr(0, okd.size() - 1), zc::ERROR, 0, QX_RESULT_GENERICFAIL,
         "Failed to receive thing: message length mismatch", 0},
        {"bad CRC drops all behind it", badc + ok0, zc::ERROR, 0, QX_RESULT_DEVICE_ERROR,
         "Failed to receive thing: checksum mismatch", 0},
        {"cancel result 0xA", message(0x0011, 0x0A, ""), zc::WAIT, 0, QX_RESULT_SUCCESS, "", 0},
        {"cancel result 0xB, more behind", message(0x0011, 0x0B, "") + ok0, zc::WAIT, 0, QX_RESULT_SUCCESS, "",
         ok0.size()},
        {"cancel result 0x9", message(0x0011, 0x09, ""), zc::ERROR, 0, QX_RESULT_DEVICE_ERROR,
         "Failed to receive thing: unsupported hardware", 0},
        {"status 0x3F on another", message(0x0001, 0x3F, "") + ok0, zc::ERROR, 0, QX_RESULT_DEVICE_ERROR,
         "Failed to receive thing: CRC checksum failure in previously sent command", ok0.size()},
        {"status 0x05", message(0x0001, 0x05, ""), zc::ERROR, 0, QX_RESULT_DEVICE_ERROR,
         "Failed to receive thing: unrecognized device error", 0},
        {"status high nibble only", message(0x0001, 0x50, ""), zc::NEXT, 0x0001, QX_RESULT_SUCCESS, "", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        bare b;
        stub::on_loop([&] {
            b.feed(r.in);
            // Starts at a value no row expects, so the rows with 0 prove that the call also writes
            // the command when it waits or fails.
            uint16_t    cmd = 0xFFFF;
            M_parser_t *p   = nullptr;
            auto        st  = zc::cros_receive_internal(b.dev, &cmd, &p, "thing");
            EXPECT_EQ(static_cast<int>(st), r.status);
            EXPECT_EQ(cmd, r.cmd);
            // A parser is handed out exactly when a message was accepted. It then belongs to the
            // caller, hence the destroy call below, which gets null in the other rows.
            EXPECT_EQ(p != nullptr, st == zc::NEXT);
            M_parser_destroy(p);
            EXPECT_EQ(b.dev->result, r.result);
            EXPECT_EQ(b.error(), r.error);
            EXPECT_EQ(M_parser_len(b.dev->read_parser), r.left);
        });
    }
}

// The expected-message modes: what may be skipped on the way.
TEST(CrosCodec, ReceiveExpected)
{
    const std::string want  = message(0x0271, 0, tlv("E3", ""));
    const std::string c11   = message(0x0011, 0, "");
    const std::string u30a  = message(0x030A, 0, "");
    const std::string other = message(0x0248, 0, "");
    struct row {
        // Mode 2 passes over 0x0011 and 0x030A but treats 0x0248 as an error. Mode 1 passes over
        // 0x0248 as well. Mode 3 passes over 0x0248 here because it is the registered repeat. If
        // the input runs out before 0x0271 arrives, the call waits and reports nothing.
        int         mode;
        std::string in;
        int         status;
        std::string error;
    } rows[] = {
        {2, c11 + u30a + want, zc::NEXT, ""},
        {2, other + want, zc::ERROR,
         "Failed to receive EMV: expected 0x0271 (Host Request EMV Setting Response), got 0x0248 (Device Request "
         "Sending Data to Server)"},
        {1, other + c11 + want, zc::NEXT, ""},
        {3, other + want, zc::NEXT, ""}, // 0x0248 is the repeat registered under key 18
        {2, c11, zc::WAIT, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        bare b;
        stub::on_loop([&] {
            // Registered for every row, so the failing mode 2 row also shows that the registration
            // alone does not let 0x0248 through.
            QX_cros_expect_ack_ignore(b.dev, 0x0249, "x", 0x0248);
            b.feed(r.in);
            M_parser_t *p  = nullptr;
            // The last argument only names the expected thing in the error text, as in "Failed to
            // receive EMV".
            auto        st = QX_cros_receive_expected_ex(b.dev, nullptr, 0x0271, r.mode, &p, "EMV");
            EXPECT_EQ(static_cast<int>(st), r.status);
            EXPECT_EQ(b.error(), r.error);
            M_parser_destroy(p);
        });
    }
}

// Waiting for an acknowledgement: reader requests are served first; a
// transaction result ends the wait with its outcome; no DF2A is an error.
// Before the reader showed it runs this transaction (not own), what only an
// earlier one can send is acknowledged and passed over: a result that
// approves, completion data, the acknowledgement of an online result; its
// online request ends the wait (the reader waits for that one's result).
TEST(CrosCodec, PaymentAckWait)
{
    struct row {
        bool        own;
        const char *name;
        uint16_t    ack;
        std::string in;
        int         status;
        // Stays 0 when the awaited acknowledgement arrives. It becomes 14, the state passed to the
        // call, only when a result of the reader's own transaction approves. Both cases return
        // NEXT, so a caller has to look at this value to tell them apart.
        uint64_t    next;
        QX_result_t result;
        std::string error;
        // Each reply is the request with the top bit set, plus one: 0x0226 gives 8227 and 0x0248
        // gives 8249. A result is acknowledged even when it ends the wait with an error, whereas
        // 0x0219 and the unexpected 0x0204 get no reply.
        std::string sent; // commands written, in hex
    } rows[] = {
        {true, "ack after requests", 0x0201, message(0x0006, 0, "") + message(0x030A, 0, "") + message(0x0201, 0, ""),
         zc::NEXT, 0, QX_RESULT_SUCCESS, "", "8007830B"},
        {true, "declined result", 0x0201, message(0x0226, 0, tlv("DF2A", "\x02")), zc::ERROR, 0, QX_RESULT_CARDDECLINE,
         "Declined", "8227"},
        {true, "approved result", 0x0201, message(0x0226, 0, tlv("9F27", "\x40") + tlv("DF2A", std::string(1, '\0'))),
         zc::NEXT, 14, QX_RESULT_SUCCESS, "", "8227"},
        {true, "no DF2A", 0x0201, message(0x0226, 0, tlv("9F27", "\x40")), zc::ERROR, 0, QX_RESULT_DEVICE_ERROR,
         "Results tag (DF2A) was missing or empty", "8227"},
        {true, "unknown code", 0x0201, message(0x0226, 0, tlv("DF2A", "\x63")), zc::ERROR, 0, QX_RESULT_DEVICE_ERROR,
         "Unknown Result Code", "8227"},
        {true, "repeat acknowledged again", 0x0115, message(0x0110, 0, "") + message(0x0115, 0, ""), zc::NEXT, 0,
         QX_RESULT_SUCCESS, "", "8111"},
        {true, "unexpected", 0x0115, message(0x0204, 0, ""), zc::ERROR, 0, QX_RESULT_DEVICE_ERROR,
         "Failed to receive Host Return Date Time ACK: expected 0x0115 (Host Return Date Time ACK), got 0x0204 "
         "(Device Return Input)",
         ""},
        {false, "approved result of an earlier transaction", 0x0201,
         message(0x0226, 0, tlv("9F27", "\x40") + tlv("DF2A", std::string(1, '\0'))), zc::WAIT, 0, QX_RESULT_SUCCESS,
         "", "8227"},
        {false, "its online result acknowledged, batch data, result, then ours", 0x0201,
         message(0x0219, 0, "") + message(0x0248, 0, tlv("DF3C", tlv("8A", "00"))) +
             message(0x0226, 0, tlv("DF2A", std::string(1, '\0'))) + message(0x0201, 0, ""),
         zc::NEXT, 0, QX_RESULT_SUCCESS, "", "82498227"},
        {false, "reversal data of an earlier transaction", 0x0201, message(0x0248, 0, tlv("DF3D", tlv("8A", "00"))),
         zc::WAIT, 0, QX_RESULT_SUCCESS, "", "8249"},
        {false, "declined result", 0x0201, message(0x0226, 0, tlv("DF2A", "\x02")), zc::ERROR, 0,
         QX_RESULT_CARDDECLINE, "Declined", "8227"},
        {false, "online request of an earlier transaction", 0x0201, message(0x0248, 0, tlv("DF3B", tlv("9F02", "1"))),
         zc::ERROR, 0, QX_RESULT_DEVICE_ERROR, "Received online request of an earlier transaction", "8249"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        bare b;
        stub::on_loop([&] {
            // The key is left out, not set to false, in the other rows, so a missing key has to
            // count as not own.
            if (r.own)
                M_hash_multi_u64_insert_bool(b.dev->driver_store, QX_CROS_KEY_OWN_TXN, true);
            // Only this case registers a repeat, 0x0110, which is then acknowledged again and
            // skipped. The other branch always waits for 0x0201, so a row with a different ack
            // value needs a branch of its own.
            if (r.ack == 0x0115)
                QX_cros_expect_ack_ignore(b.dev, 0x0115, "Host Return Date Time ACK", 0x0110);
            else
                QX_cros_expect_ack(b.dev, 0x0201, "Host Request Start EMV ACK");
            b.feed(r.in);
            // Zero at the start, so a 14 afterwards can only come from the call.
            uint64_t next = 0;
            auto     st   = QX_cros_receive_payment_ack(b.dev, &next, 14, true);
            EXPECT_EQ(static_cast<int>(st), r.status);
            EXPECT_EQ(next, r.next);
            EXPECT_EQ(b.dev->result, r.result);
            EXPECT_EQ(b.error(), r.error);
            // What went out, from the "Sent: 0x...." lines of the device log.
            std::string sent;
            std::string log = b.log();
            // "Sent: 0x" is eight characters long and the four digits after it are the command.
            // They are joined in the order written, so 0x8007 followed by 0x830B reads "8007830B",
            // and a row checks the order of replies as well as their number.
            for (size_t at = log.find("Sent: 0x"); at != std::string::npos; at = log.find("Sent: 0x", at + 1))
                sent += log.substr(at + 8, 4);
            EXPECT_EQ(sent, r.sent);
        });
    }
}

// Transaction results and display codes, and the tag dumps: card data never
// appears in the log.
TEST(CrosCodec, ResultTableAndMaskedDumps)
{
    struct row {
        unsigned    code;
        QX_result_t result;
        const char *text;
        // Whether the card-inserted flag survives the result. Timeouts (3 and 24), a swiped chip
        // card (15) and an early removal (20) clear it; the other codes leave it set. Code 16 has
        // no entry of its own and falls back to the unknown-code text.
        bool        card_kept;
    } rows[] = {
        {1, QX_RESULT_CANCEL, "Cancelled", true},          {3, QX_RESULT_TIMEOUT, "Timeout!", false},
        {4, QX_RESULT_DEVICE_ERROR, "CAPK Fail", true},    {5, QX_RESULT_FAILURE_ICC, "ICC Powerup Fail", true},
        {6, QX_RESULT_CARDAPPBLOCKED, "ICC Card Blocked", true},
        {8, QX_RESULT_UNSUPPORTEDCARD, "Card Not Supported", true},
        {15, QX_RESULT_CHIPCARDSWIPED, "Chip Card Swiped", false},
        {20, QX_RESULT_CARDREMOVED, "ICC Removed Prematurely", false},
        {24, QX_RESULT_TIMEOUT, "Timeout!", false},        {16, QX_RESULT_DEVICE_ERROR, "Unknown Result Code", true},
    };
    const std::string pan   = "4761739001010119";
    // The same card number appears packed two digits to a byte (5A, 57, 9F6B) and as plain text
    // (56), so masking has to work for both forms. The name is text in 56 and 5F20.
    const std::string card  = tlv("5A", unhex(pan)) + tlv("57", unhex("4761739001010119D22122011143804400")) +
                              tlv("56", "B4761739001010119^CARD/TEST^2212") + tlv("9F6B", unhex("4761739001010119D2212")) +
                              tlv("5F20", "CARD/TEST");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        bare b;
        stub::on_loop([&] {
            M_parser_t *p = M_parser_create(0);
            std::string d = card + tlv("DF2A", std::string(1, static_cast<char>(r.code)));
            M_parser_append(p, reinterpret_cast<const unsigned char *>(d.data()), d.size());
            // The store takes ownership of p through the destroy function, so the test must not
            // free it. The pointer is used again for the tag dump below.
            M_hash_multi_u64_insert_vp(b.dev->driver_store, QX_CROS_KEY_PARSER, p, QX_cros_parser_destroy);
            // Set beforehand, since otherwise a row that expects the flag to be cleared would pass
            // without anything happening.
            zc::key_set_bool(b.dev, QX_CROS_KEY_CARD_INSERTED, true);
            EXPECT_EQ(QX_cros_process_transaction_result(b.dev), zc::ERROR);
            EXPECT_EQ(b.dev->result, r.result);
            EXPECT_EQ(b.error(), r.text);
            EXPECT_EQ(zc::key_bool(b.dev, QX_CROS_KEY_CARD_INSERTED), r.card_kept);
            // A second dump, at debug level, so the log searched below holds both this one and the
            // one made while processing the result.
            QX_cros_log_tags(b.dev, QX_LOG_DEBUG, "Card data tags:", p);
            std::string log = b.log();
            // These two checks prove that a dump was really written and names its tags. Without
            // them the search for card data would also succeed on an empty log.
            EXPECT_NE(log.find("Final Tags:"), std::string::npos);
            EXPECT_NE(log.find("DF2A"), std::string::npos);
            // Besides the whole number, the list has its twelve digits from the second on, which
            // catches a mask that hides only the ends. 434152442F54455354 is "CARD/TEST" in hex,
            // for dumps that print bytes, and the last entry is the track data after the card
            // number.
            for (const char *secret : {"4761739001010119", "761739001010", "CARD/TEST", "434152442F54455354",
                                       "D22122011143804400"})
                EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        });
    }
    // Within a cancel, a failure sets no result of its own.
    bare b;
    // Code 2 outside a cancel gives QX_RESULT_CARDDECLINE and "Declined". Here the call still
    // returns ERROR, but the result and error text keep their initial values.
    stub::on_loop([&] {
        M_parser_t *p = M_parser_create(0);
        std::string d = tlv("DF2A", "\x02");
        M_parser_append(p, reinterpret_cast<const unsigned char *>(d.data()), d.size());
        M_hash_multi_u64_insert_vp(b.dev->driver_store, QX_CROS_KEY_PARSER, p, QX_cros_parser_destroy);
        zc::key_set_bool(b.dev, QX_CROS_KEY_IN_CANCEL, true);
        EXPECT_EQ(QX_cros_process_transaction_result(b.dev), zc::ERROR);
        EXPECT_EQ(b.dev->result, QX_RESULT_SUCCESS);
        EXPECT_EQ(b.error(), "");
    });
}

TEST(CrosCodec, DisplayCodes)
{
    // The code is stored as a plain number, 0x3A as 58. A code without a text, such as 0x1C, is
    // stored all the same and logged as unknown. An empty DF2C removes the stored code and logs
    // nothing.
    struct row {
        std::string data;
        int64_t     key39; // -1: removed
        const char *logged;
    } rows[] = {
        {tlv("DF2C", "\x09"), 9, "Device says: Enter PIN"},
        {tlv("DF2C", "\x3A"), 58, "Device says: Contactless AID Not Supported"},
        {tlv("DF2C", "\x1C"), 28, "Device says: <unknown msg code 28>"},
        {unhex("DF2C00"), -1, nullptr},
    };
    for (const auto &r : rows) {
        bare b;
        stub::on_loop([&] {
            M_parser_t *p = M_parser_create(0);
            M_parser_append(p, reinterpret_cast<const unsigned char *>(r.data.data()), r.data.size());
            M_hash_multi_u64_insert_vp(b.dev->driver_store, QX_CROS_KEY_PARSER, p, QX_cros_parser_destroy);
            // An old code is in place first, so the last row shows a real removal and not merely a
            // key that was never set.
            zc::key_set_uint(b.dev, QX_CROS_KEY_DISPLAY_CODE, 1);
            QX_cros_process_status(b.dev);
            // The default for a missing key is all ones, which turns into -1 when cast back to
            // signed and so matches the marker in the table.
            EXPECT_EQ(static_cast<int64_t>(zc::key_uint(b.dev, QX_CROS_KEY_DISPLAY_CODE, static_cast<uint64_t>(-1))),
                      r.key39);
            std::string log = b.log();
            if (r.logged != nullptr)
                EXPECT_NE(log.find(r.logged), std::string::npos) << log;
            else
                EXPECT_EQ(log.find("Device says"), std::string::npos);
        });
    }
}

TEST(CrosCodec, VersionLess)
{
    struct row {
        const char *a;
        const char *b;
        bool        less;
    } rows[] = {
        {"1.00.02.29", "1.00.02.30", true},  {"1.00.02.30", "1.00.02.30", false}, {"1.00.02.27", "1.00.02.28", true},
        {"4.01.00.08-b", "4.01.00.08", true}, {"4.01.00.08", "4.01.00.08-b", false}, {"1.2", "1.2.0", false},
        {"1.2.0", "1.2", false},             {"", "", false},                     {"", "0.1", true},
        {"1.10", "1.9", false},              {"1.2a", "1.2B", true},              {"1.2_A", "1.2a", false},
        {"2", "10", true},                   {"0.04.11.93", "0.04.11.93", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(zc::version_less(r.a, r.b), r.less) << r.a << " < " << r.b;
}

TEST(CrosCodec, CapabilitiesAndLoas)
{
    // Full firmware adds the low three bits, 0x7, for each model. Relative to model 0, model 1
    // adds 0x056100 and model 2 adds 0x100.
    struct cap_row {
        uint32_t model;
        uint32_t full;
        uint32_t caps;
    } caps[] = {{0, 0, 0x400000}, {0, 1, 0x400007}, {1, 0, 0x456100}, {1, 1, 0x456107}, {2, 0, 0x400100},
                {2, 1, 0x400107}};
    for (const auto &c : caps) {
        bare b;
        stub::on_loop([&] {
            // The private fields are set directly, so the answer is tested without any exchange
            // with a reader.
            b.priv()->model         = c.model;
            b.priv()->full_firmware = c.full;
            EXPECT_EQ(b.dev->funcs.capabilities(b.dev), c.caps);
        });
    }
    // The kernel version and the terminal capabilities together select the id and the PIN bypass
    // column: 1.1 with 6008c8 gives 4C and yes, while 1.1 with FFFFFF gives 0C and no. The
    // capabilities are repeated in the spelling they were given, lower case included.
    struct loa_row {
        const char *kern;
        const char *caps;
        QX_result_t result;
        // Holds the data line only; the column header is added in the comparison. Empty means that
        // no "loa" entry may exist.
        std::string loa;
    } loas[] = {
        {"1.1", "6008c8", QX_RESULT_SUCCESS, "4C,22,6008c8,6000F05001,yes\n"},
        {"1.2", "6008C8", QX_RESULT_SUCCESS, "7C,22,6008C8,6000F05001,no\n"},
        {"1.1", "FFFFFF", QX_RESULT_SUCCESS, "0C,22,FFFFFF,6000F05001,no\n"},
        {"1.2", "60F8C8", QX_RESULT_SUCCESS, "1C,22,60F8C8,6000F05001,yes\n"},
        {"1.3", "6008C8", QX_RESULT_DEVICE_UNSUPPORTED, ""},
    };
    for (const auto &l : loas) {
        SCOPED_TRACE(l.kern);
        bare b;
        stub::on_loop([&] {
            // Called for its effect on dev->info, which the next line writes into; its return
            // value is not needed.
            zc::info_dict(b.dev);
            M_hash_dict_insert(b.dev->info, "device_kernver", l.kern);
            // Each field gets its own heap copy, which the test leaves to the private data. A
            // string literal stored here could not be freed.
            b.priv()->term_caps      = M_strdup(l.caps);
            b.priv()->term_type      = M_strdup("22");
            b.priv()->addl_term_caps = M_strdup("6000F05001");
            // The call itself succeeds even for the unsupported kernel 1.3. The failure shows only
            // in dev->result, so checking the return value alone is not enough.
            EXPECT_EQ(b.dev->funcs.loas(b.dev), QX_RESULT_SUCCESS);
            EXPECT_EQ(b.dev->result, l.result);
            // The result dictionary may not exist when the kernel is refused, so it is tested
            // before the lookup.
            const char *got = b.dev->result_dict != nullptr ? M_hash_dict_get_direct(b.dev->result_dict, "loa") : nullptr;
            if (l.loa.empty()) {
                EXPECT_EQ(got, nullptr);
                EXPECT_EQ(b.error(), "Kernel version is not supported");
            } else {
                // Fatal, because building a std::string from a null pointer is undefined
                // behaviour. The assertion returns from the lambda only, and the next row still
                // runs.
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(std::string(got), "id,termtype,termcaps,addltermcaps,pinbypass\n" + l.loa);
            }
        });
    }
}

// Packets and the final handshake payload.
TEST(CrosCodec, PacketsAndBlockSize)
{
    M_buf_t                *b = M_buf_create();
    zc::channel_metadata_t md{false, false, 0, 2, 1};
    zc::channel_packet_build(b, md, reinterpret_cast<const unsigned char *>("AB"), 2);
    EXPECT_EQ(bytes_of(b), sim::crosw::packet(0, 2, 1, "AB"));
    // The second byte, 0x11, packs the packet count less one (2 - 1 = 1) and the zero-based index
    // 1 into a nibble each. The last two bytes are the big-endian payload length, 0002.
    EXPECT_EQ(bytes_of(b).substr(0, 4), unhex("00110002"));
    M_buf_cancel(b);

    struct unwrap_row {
        std::string pkt;
        // 0 means accepted, including the largest split, index 15 of 16, and an empty payload. 2
        // is a size that does not match the header: four bytes leave no room for a checksum, and
        // the extra z is one byte too many. 6 is an index outside the count, here 3 of 2.
        unsigned    code;
    } un[] = {
        {sim::crosw::packet(0x40, 16, 15, "x"), 0},
        {sim::crosw::packet(0, 1, 0, ""), 0},
        {unhex("00000000"), 2},
        {sim::crosw::packet(0, 1, 0, "xy") + "z", 2},
        {sim::crosw::packet(0, 2, 3, "x"), 6},
    };
    for (const auto &u : un) {
        zc::channel_metadata_t m{};
        const unsigned char   *pl = nullptr;
        size_t                 n  = 0;
        EXPECT_EQ(zc::channel_packet_unwrap(reinterpret_cast<const unsigned char *>(u.pkt.data()), u.pkt.size(), &m, &pl,
                                            &n),
                  u.code)
            << sim::crosw::hex(u.pkt);
    }
    std::string bad = sim::crosw::packet(0, 1, 0, "x");
    // The payload starts at offset 4, right after the header. Changing one byte there keeps the
    // length valid, so only the checksum can fail, which gives code 1.
    bad[4]          = 'y';
    zc::channel_metadata_t m{};
    const unsigned char   *pl = nullptr;
    size_t                 n  = 0;
    EXPECT_EQ(zc::channel_packet_unwrap(reinterpret_cast<const unsigned char *>(bad.data()), bad.size(), &m, &pl, &n), 1u);
    // The packet is still the damaged one, so 255 instead of 1 shows that the null argument is
    // caught before the checksum is compared.
    EXPECT_EQ(zc::channel_packet_unwrap(reinterpret_cast<const unsigned char *>(bad.data()), bad.size(), nullptr, &pl, &n),
              255u);

    // The payload must begin with 5001. The size is the two-byte DF3A value read as decimal
    // digits, so 01 28 means 128 and 99 99 means 9999. DF3A need not follow the prefix directly,
    // as the row with AABB shows. A value cut short or holding a non-decimal digit gives 0.
    struct bs_row {
        std::string payload;
        bool        prefix;
        unsigned    size;
    } bs[] = {
        {unhex("5001DF3A020128"), true, 128},
        {unhex("5001AABBDF3A029999"), true, 9999},
        {unhex("5001DF3A020000"), true, 0}, // no usable block size
        {unhex("5001DF3A0201A0"), true, 0}, // a digit above 9
        {unhex("5001DF3A0201"), true, 0},
        {unhex("5002DF3A020128"), false, 0},
    };
    for (const auto &r : bs) {
        bool ok = false;
        EXPECT_EQ(zc::handshake_block_size(reinterpret_cast<const unsigned char *>(r.payload.data()), r.payload.size(),
                                           &ok),
                  r.size)
            << sim::crosw::hex(r.payload);
        // The prefix flag and the size are separate answers: a payload can have the right prefix
        // and still yield size 0, so a caller has to check both.
        EXPECT_EQ(ok, r.prefix);
    }
}
