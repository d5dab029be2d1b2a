// XPI driver core: display layout, byte appenders, version and model
// checks, PIN block and key serial number, template flattening, reply-code
// tables and the request primitive, on a handle that is not opened.
#include "support/dev_stub.hpp"

#include "devices/drivers/xpi/qx_xpi.h"

#include <zorvane/devices.h>
#include <zorvane/tlv.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Built as std::string so that the tables below can join it to literals with +; two bare literals
// could not be added.
const std::string FS = "\x1c";

std::string layout(const char *text, size_t lines, size_t width, bool hard = false)
{
    M_buf_t *b = M_buf_create();
    QX_dev_xpi_append_display_message(b, text, lines, width, hard);
    // The bytes are copied out before the buffer is cancelled, because the peeked pointer refers
    // to the buffer's own memory.
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    return out;
}

TEST(XpiCore, DisplayLayout)
{
    struct tc {
        const char *text;
        size_t      lines, width;
        bool        hard;
        std::string want;
    };
    // A result holds one FS per requested line, so unused lines still show up as bare separators
    // and text beyond the last line is dropped: FOUR does not appear in the two-line row. A soft
    // break falls between words, while a word longer than the width is cut, as in ABCDEFGHIJ and
    // KLMNOP at width 10. With hard set, the cut falls at the width whatever is there, giving
    // HELLO WO and RLD at width 8. Zero lines give no output at all.
    const std::vector<tc> cases = {
        {"PLEASE SEE PHONE", 3, 10, false, "PLEASE" + FS + "SEE PHONE" + FS + FS},
        {"PLEASE SEE PHONE", 4, 16, false, "PLEASE SEE PHONE" + FS + " " + FS + FS + FS},
        {"", 3, 16, false, FS + FS + FS},
        {"ABCDEFGHIJKLMNOP", 2, 10, false, "ABCDEFGHIJ" + FS + "KLMNOP" + FS},
        {"HELLO WORLD", 2, 8, true, "HELLO WO" + FS + "RLD" + FS},
        {"ONE TWO THREE FOUR", 2, 8, false, "ONE TWO" + FS + "THREE" + FS},
        {"X", 1, 5, false, "X" + FS},
        {"X", 0, 5, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(layout(c.text, c.lines, c.width, c.hard), c.want);
    }
}

TEST(XpiCore, ByteAppenders)
{
    struct tc {
        uint64_t    amount;
        std::string want;
    };
    // The encoding is one length byte followed by the amount in big-endian order without leading
    // zero bytes. 1000 is 0x3E8, so it becomes 02 03 E8, and zero is just the length byte 00. The
    // last row needs five bytes and would fail if the amount were narrowed to 32 bits. The wanted
    // strings carry explicit lengths because some contain NUL bytes.
    for (const auto &c : std::vector<tc>{{0, std::string(1, '\0')},
                                         {1, std::string("\x01\x01", 2)},
                                         {1000, std::string("\x02\x03\xE8", 3)},
                                         {0x100000000ULL, std::string("\x05\x01\x00\x00\x00\x00", 6)}}) {
        M_buf_t *b = M_buf_create();
        append_amount(b, c.amount);
        EXPECT_EQ(std::string(M_buf_peek(b), M_buf_len(b)), c.want) << c.amount;
        M_buf_cancel(b);
    }
    M_buf_t *b = M_buf_create();
    // An odd number of digits is filled with a zero nibble on the left, so ABC becomes 0A BC. The
    // minimum length of 0 adds no padding.
    append_hexstr_as_bin(b, "ABC", 0xFF, 0);
    // One byte against a minimum of three is filled on the right with the pad byte, giving 01 FF
    // FF.
    append_hexstr_as_bin(b, "01", 0xFF, 3);
    EXPECT_EQ(std::string(M_buf_peek(b), M_buf_len(b)), std::string("\x0A\xBC\x01\xFF\xFF", 5));
    M_buf_cancel(b);
}

TEST(XpiCore, VersionAndModel)
{
    struct tc {
        const char *text;
        bool        ok;
    };
    // The rows pin both ends of the accepted range: 19.01 and 20.04 pass, while their neighbours
    // 19.00 and 20.05 fail. Leading zeros make no difference, since the text is parsed to a
    // decimal before the check.
    for (const auto &c : std::vector<tc>{{"19.01", true},  {"19.05", true},  {"0019.05", true}, {"19.12", true},
                                         {"20.04", true},  {"18.10", false}, {"20.05", false}, {"19.00", false},
                                         {"8.00", false},  {"0", false}}) {
        M_decimal_t d;
        M_decimal_from_str(c.text, M_str_len(c.text), &d, nullptr);
        EXPECT_EQ(QX_dev_xpi_version_is_supported(d), c.ok) << c.text;
    }
    // The full model text matches although it is in lower case; the bare M400 below does not, and
    // null gives 0 like any other unmatched text.
    EXPECT_EQ(QX_xpi_model_from_str("m400 wifi/bt pinpad"), 1);
    EXPECT_EQ(QX_xpi_model_from_str("M400"), 0);
    EXPECT_EQ(QX_xpi_model_from_str(nullptr), 0);
}

TEST(XpiCore, CommandSets)
{
    for (const char *c : {"C20", "c31", "C33", "C34", "C36", "C53", "C54", "E02"})
        EXPECT_TRUE(QX_xpi_is_len_prefixed_cmd(reinterpret_cast<const unsigned char *>(c), 3)) << c;
    // C3 is passed with its real length of two: a prefix of a listed command must not count as a
    // match.
    for (const char *c : {"C30", "C32", "S11", "C3"})
        EXPECT_FALSE(QX_xpi_is_len_prefixed_cmd(reinterpret_cast<const unsigned char *>(c), M_str_len(c))) << c;
    for (const char *c : {"M42", "S00", "s01", "S14"})
        EXPECT_TRUE(QX_xpi_is_ack_only_cmd(c)) << c;
    for (const char *c : {"S11", "S13", "Z8", ""})
        EXPECT_FALSE(QX_xpi_is_ack_only_cmd(c)) << c;
    EXPECT_TRUE(QX_dev_xpi_text_is_safe("PLAIN TEXT"));
    // FS divides fields in a message, so display text that contains it has to be rejected.
    EXPECT_FALSE(QX_dev_xpi_text_is_safe("A\x1c"));
}

struct XpiHandle : ::testing::Test {
    QX_dev_t *dev = nullptr;
    void      SetUp() override
    {
        stub::loop();
        QX_dev_xpi_register();
        dev = QX_create(QX_CONN_IP, 15, "127.0.0.1:1", nullptr, 0);
        ASSERT_NE(dev, nullptr);
        // The parsers under test write their results here, and no operation has been started on
        // this handle, so the fixture supplies the dictionary.
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    }
    void TearDown() override
    {
        // Google Test runs TearDown even after a fatal failure in SetUp, so dev may still be null
        // here.
        if (dev != nullptr)
            QX_destroy(dev, nullptr, nullptr);
        stub::on_loop([] {});
    }
    std::string res(const char *key)
    {
        const char *v = M_hash_dict_get_direct(dev->result_dict, key);
        // A missing key gets a visible marker, which keeps it distinct from an empty value and
        // avoids building a string from null.
        return v != nullptr ? v : "<none>";
    }
    void feed(const std::string &body)
    {
        // Whatever the previous reply left unread is dropped first, or it would be parsed ahead of
        // the new body.
        M_parser_truncate(dev->read_parser, 0);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(body.data()), body.size());
    }
};

std::string tohex(const std::string &s)
{
    static const char *d = "0123456789ABCDEF";
    std::string        o;
    // The unsigned type matters: a negative char would give a negative index into the digit table.
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

TEST_F(XpiHandle, PinBlockAndKeySerialNumber)
{
    struct tc {
        std::string raw;
        bool        ok;
        std::string ksn, pin;
    };
    // The raw value is the key serial number, FS, then the PIN block. The serial number is filled
    // with F on the left: 14 digits become 16 and 16 digits become 20. If the separator or the PIN
    // block is missing, the call fails and stores neither value.
    const std::vector<tc> cases = {
        {"9876543210E000" + FS + "1234ABCD", true, "FF9876543210E000", "1234ABCD"},
        {"9876543210E00001" + FS + "1234ABCD", true, "FFFF9876543210E00001", "1234ABCD"},
        {"9876543210E000" + FS, false, "<none>", "<none>"},
        {"NOFSHERE", false, "<none>", "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        M_hash_dict_destroy(dev->result_dict);
        // A fresh dictionary for each row keeps the ksn and pin of a good row from showing up in a
        // failing one.
        dev->result_dict  = M_hash_dict_create(8, 75, 0);
        M_hash_dict_t *t  = M_tlv_create_empty();
        std::string    hx = tohex(c.raw);
        M_hash_dict_insert(t, "9FA005", hx.c_str());
        M_hash_dict_insert(t, "9F02", "000000001000");
        EXPECT_EQ(QX_xpi_parse_pin_ksn_tlv(dev, t), c.ok);
        // The tag must be gone from the set after a failed parse as well as after a good one.
        EXPECT_EQ(M_hash_dict_get_direct(t, "9FA005"), nullptr);
        EXPECT_EQ(res("ksn"), c.ksn);
        EXPECT_EQ(res("pin"), c.pin);
        M_hash_dict_destroy(t);
    }
    M_hash_dict_t *t = M_tlv_create_empty();
    // Without the tag there is nothing to parse, and that counts as success.
    EXPECT_TRUE(QX_xpi_parse_pin_ksn_tlv(dev, t));
    M_hash_dict_destroy(t);
}

TEST_F(XpiHandle, TemplateAndLanguage)
{
    M_hash_dict_t *t = M_tlv_create_empty();
    // The template holds 5F2D with length 2 and value 656E, then 50 with length 2 and value 4142.
    // Flattening lifts both to the top level and removes E2; the inner 50 replaces the 5858
    // inserted below.
    M_hash_dict_insert(t, "E2", "5F2D02656E50024142");
    M_hash_dict_insert(t, "50", "5858");
    QX_xpi_parse_e2(dev, t);
    EXPECT_EQ(M_hash_dict_get_direct(t, "E2"), nullptr);
    EXPECT_STREQ(M_hash_dict_get_direct(t, "5F2D"), "656E");
    EXPECT_STREQ(M_hash_dict_get_direct(t, "50"), "4142");
    M_hash_dict_destroy(t);

    QX_xpi_parse_language(dev, 2);
    EXPECT_EQ(res("language"), "FR");
    EXPECT_EQ(QX_dev_get_current_language(dev), 1);
    M_hash_dict_remove(dev->result_dict, "language");
    // The same language a second time writes no result: the key appears only when the language
    // changes.
    QX_xpi_parse_language(dev, 2);
    EXPECT_EQ(res("language"), "<none>");
    // An unknown code falls back to EN, which is reported because the current language was FR.
    QX_xpi_parse_language(dev, 9);
    EXPECT_EQ(res("language"), "EN");
}

TEST_F(XpiHandle, CardEntryReplyTable)
{
    struct tc {
        std::string body;
        M_state_machine_status_t st;
        QX_result_t              result;
        std::string              error;
    };
    // The two digits after the command select the result, and an EOT in their place means
    // cancelled. An unlisted code is a device error that names the number, while a non-numeric one
    // has its own message. An empty body or a reply to another command keeps the state waiting and
    // leaves result and error untouched.
    const std::vector<tc> cases = {
        {"C3100" + std::string("\x00\x00", 2), M_STATE_MACHINE_STATUS_NEXT, QX_RESULT_SUCCESS, "<none>"},
        {"C3121", M_STATE_MACHINE_STATUS_NEXT, QX_RESULT_SUCCESS, "<none>"},
        {std::string("C31\x04", 4), M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_CANCEL, "Canceled"},
        {"C3107", M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_TIMEOUT, "Timeout"},
        {"C3123", M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_CARDREMOVED, "Card removed"},
        {"C3142", M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
        {"C3191", M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_CARDDECLINE, "Declined by card"},
        {"C3199", M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_DEVICE_ERROR, "Unknown response code (99)"},
        {"C31X", M_STATE_MACHINE_STATUS_ERROR_STATE, QX_RESULT_DEVICE_ERROR, "Could not parse card entry response"},
        {"", M_STATE_MACHINE_STATUS_WAIT, QX_RESULT_SUCCESS, "<none>"},
        {"C3300", M_STATE_MACHINE_STATUS_WAIT, QX_RESULT_SUCCESS, "<none>"}, // another command: dropped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        // The handle is shared by the rows, so error and result are reset; otherwise the
        // empty-body row would still show the parse error of the row before it.
        M_hash_dict_remove(dev->result_dict, "error");
        dev->result = QX_RESULT_SUCCESS;
        feed(c.body);
        int64_t     code = -2;
        // Starts as null so that the destroy below has a defined argument when a row yields no
        // data parser.
        M_parser_t *p    = nullptr;
        EXPECT_EQ(QX_dev_xpi_response_emv(dev, &code, &p, "C31"), c.st);
        EXPECT_EQ(dev->result, c.result);
        EXPECT_EQ(res("error"), c.error);
        M_parser_destroy(p);
    }
    // The upload and file tables; an ACK in front of a reply is taken.
    struct up {
        std::string body;
        std::string error;
    };
    // The ACK byte is a literal of its own because a hex escape takes every hex digit that
    // follows, and D5000 would be swallowed by it. Code 09 is reported as 9, since the message
    // prints the parsed number.
    for (const auto &c : std::vector<up>{{"\x06" "D5000", "<none>"},
                                         {"D5004", "Checksum error"},
                                         {"D5009", "Unknown response code (9)"},
                                         {"D50", "Missing response code"}}) {
        M_hash_dict_remove(dev->result_dict, "error");
        feed(c.body);
        QX_dev_xpi_response_upload(dev, "D50");
        EXPECT_EQ(res("error"), c.error) << c.body;
    }
}

} // namespace
