// PAX link routines without a connection: the response-code mapping, reply
// field reading, the load identifier formatters, the display wrap and the
// check of caller texts.
#include "devices/drivers/pax/qx_pax.h"
#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks PAX reply parsing and text formatting directly on buffers in memory, with no terminal,
// lane or event loop. A bare device handle stands where the parser leaves its outcome: reply_of
// runs one reply through the generic response check, and the tests then read the result code and
// the result dictionary from that handle. Since these stay on the handle between calls, the
// response table takes a fresh one for each row. The remaining tests call the field, load
// identifier and display helpers, whose allocated results the tests must release themselves.
struct bare_dev {
    QX_dev_t *dev;
    bare_dev()
    {
        QX_dev_funcs_t f{};
        dev = zorvane::qx::dev_alloc(14, QX_CONN_IP, &f, QX_MESSAGING_PASSTHROUGH);
    }
    ~bare_dev() { zorvane::qx::dev_free(dev); }
    std::string get(const char *k)
    {
        const char *v = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, k) : nullptr;
        return v != nullptr ? v : "<none>";
    }
};

// Returns the bytes the response check left unread, so a caller can see where the parser stopped.
// The parser reads the bytes of data in place, so data must outlive it.
std::string reply_of(const std::string &data, const char *name, bool *ok, bare_dev &d)
{
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(data.data()), data.size(), 0);
    *ok           = QX_dev_pax_process_generic_response(d.dev, p, name);
    // The rest is copied out before the parser is destroyed, because the peeked pointer belongs to
    // the parser.
    std::string rest(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
    M_parser_destroy(p);
    return rest;
}

} // namespace

TEST(PaxLink, ResponseCodes)
{
    // The literals are split after \x1C because a hex escape takes in all hex digits that follow:
    // "\x1CDECLINED" would read \x1CDEC as one escape. Code 100003 is decided by its message:
    // "2-x" gives a chip failure, "8-late" a time-out, and an unknown text such as "odd" passes
    // through as the error.
    struct row {
        // Rows with a NUL byte give their length, as a string built from a plain literal would end
        // at the first NUL.
        std::string data;
        QX_result_t result;
        const char *error;
        // Null means the key must be absent. In this table "icc" is expected in just the 100003
        // rows, and "rfid" in those of them that end as a contactless failure; 101102 and 101107
        // are contactless failures with neither key.
        const char *icc;
        const char *rfid;
        const char *disabled;
    } rows[] = {
        {"000100\x1C" "DECLINED\x1C", QX_RESULT_CARDDECLINE, "DECLINED", nullptr, nullptr, nullptr},
        {"100001\x1C" "x\x1C", QX_RESULT_TIMEOUT, "Timeout", nullptr, nullptr, nullptr},
        {"100002\x1C" "x\x1C", QX_RESULT_CANCEL, "Canceled", nullptr, nullptr, nullptr},
        {"100023\x1C" "user aborted\x1C", QX_RESULT_CANCEL, "user aborted", nullptr, nullptr, nullptr},
        {"100023\x1C" "ABORTED\x1C", QX_RESULT_DEVICE_ERROR, "ABORTED", nullptr, nullptr, nullptr},
        {"100003\x1C" "2-x\x1C", QX_RESULT_FAILURE_ICC, "Chip Read Error", "yes", nullptr, nullptr},
        {"100003\x1C" "8-late\x1C", QX_RESULT_TIMEOUT, "User\u2019s operation timed out", "yes", nullptr, nullptr},
        {"100003\x1C" "23-x\x1C", QX_RESULT_FAILURE_CLESS, "Prompt for card entry method other than contactless", "yes",
         "yes", "4"},
        {"100003\x1C" "34-x\x1C", QX_RESULT_FAILURE_CLESS, "Need to use IC card for the transaction", "yes", "yes", "5"},
        {"100003\x1C" "please see phone\x1C", QX_RESULT_FAILURE_CLESS, "Command response with 6986", "yes", "yes",
         nullptr},
        {"100003\x1C" "PIN Pad Timeout\x1C", QX_RESULT_TIMEOUT, "PED Timeout", "yes", nullptr, nullptr},
        {"100003\x1C" "108-x\x1C", QX_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present", "yes", "yes", nullptr},
        {"100003\x1C" "CLSS ERROR\x1C", QX_RESULT_FAILURE_CLESS, "General contactless error", "yes", "yes", nullptr},
        {"100003\x1C" "odd\x1C", QX_RESULT_DEVICE_ERROR, "odd", "yes", nullptr, nullptr},
        {"100019\x1C" "bad\x1C", QX_RESULT_BADREAD, "bad", nullptr, nullptr, nullptr},
        {"100033\x1C" "swipe\x1C", QX_RESULT_BADREAD, "swipe", nullptr, nullptr, "1"},
        {"100030\x1C" "no\x1C", QX_RESULT_FUNCNOTSUPPORTED, "no", nullptr, nullptr, nullptr},
        {"100032\x1C" "paper\x1C", QX_RESULT_NOPAPER, "paper", nullptr, nullptr, nullptr},
        {"101102\x1C" "c\x1C", QX_RESULT_FAILURE_CLESS, "c", nullptr, nullptr, "4"},
        {"101107\x1C" "two\x1C", QX_RESULT_FAILURE_CLESS_2PCARD, "two", nullptr, nullptr, nullptr},
        {"123456\x1C" "Oops\x1C", QX_RESULT_DEVICE_ERROR, "Confirm error (123456): Oops", nullptr, nullptr, nullptr},
        // The message when the field gives nothing: what follows, or "Failure".
        {"123456\x1C\x1C" "after", QX_RESULT_DEVICE_ERROR, "Confirm error (123456): \x1C" "after", nullptr, nullptr,
         nullptr},
        {"123456\x1C" "no fs", QX_RESULT_DEVICE_ERROR, "Confirm error (123456): no fs", nullptr, nullptr, nullptr},
        {"123456", QX_RESULT_DEVICE_ERROR, "Confirm error (123456): Failure", nullptr, nullptr, nullptr},
        // A message beginning with a NUL byte is no text: "Failure", never an
        // empty error (the field, or what follows when the field is not one).
        {std::string("100003\x1C\x00" "55\x1C", 10), QX_RESULT_DEVICE_ERROR, "Failure", "yes", nullptr, nullptr},
        {std::string("100003\x00" "55\x00" "f\x1F\xE3\x1Fi\x1Fp", 17), QX_RESULT_DEVICE_ERROR, "Failure", "yes",
         nullptr, nullptr},
        {std::string("000100\x1C\x00\x1C", 9), QX_RESULT_CARDDECLINE, "Failure", nullptr, nullptr, nullptr},
        {"12345\x1C", QX_RESULT_DEVICE_ERROR, "Confirm request missing response code", nullptr, nullptr, nullptr},
        {"+12345\x1C", QX_RESULT_DEVICE_ERROR, "Confirm request missing response code", nullptr, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.data);
        // With a shared handle, an "icc" left by an earlier row would still be found where a later
        // row expects none.
        bare_dev d;
        bool     ok = true;
        reply_of(r.data, "Confirm", &ok, d);
        EXPECT_FALSE(ok);
        EXPECT_EQ(d.dev->result, r.result);
        EXPECT_EQ(d.get("error"), r.error);
        EXPECT_EQ(d.get("icc"), r.icc != nullptr ? r.icc : "<none>");
        EXPECT_EQ(d.get("rfid"), r.rfid != nullptr ? r.rfid : "<none>");
        EXPECT_EQ(d.get("interface_disabled"), r.disabled != nullptr ? r.disabled : "<none>");
    }
    // Success leaves the reply at its first field.
    bare_dev d;
    bool     ok = false;
    // The check consumes the code "000000", the message "OK" and both their separators, which
    // leaves "1" and its separator, the last 2 of the 12 bytes, for the command's own parsing.
    EXPECT_EQ(reply_of(std::string("000000\x1C" "OK\x1C" "1\x1C", 12), "Confirm", &ok, d), "1\x1C");
    EXPECT_TRUE(ok);
}

// A return of 0 stands for three cases here: an empty field, a field over the limit and a field
// with no separator. The first two move the parser past the separator, while the last consumes
// nothing, so the remaining length is what tells them apart.
TEST(PaxLink, ReplyFields)
{
    std::string text = std::string("abc\x1C\x1C") + "toolongfield\x1C" + "end";
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(text.data()), text.size(), 0);
    // Seven characters is the limit passed below, which leaves the eighth byte for the terminating
    // NUL. The 12 characters of "toolongfield" exceed it.
    char        b[8];
    EXPECT_EQ(QX_pax_read_field(p, b, sizeof(b), 7), 3u);
    EXPECT_STREQ(b, "abc");
    EXPECT_EQ(QX_pax_read_field(p, b, sizeof(b), 7), 0u); // empty field
    EXPECT_EQ(QX_pax_read_field(p, b, sizeof(b), 7), 0u); // over the size: skipped whole
    EXPECT_EQ(QX_pax_read_field(p, b, sizeof(b), 7), 0u); // no FS after it: stays
    EXPECT_EQ(M_parser_len(p), 3u);
    M_parser_destroy(p);
}

// An identifier is stored as five pieces of at most 32 characters joined by four 0x1F bytes. 70
// characters become 32, 32 and 6 plus two empty pieces; 160 fill all five, and 161 are refused
// with null.
TEST(PaxLink, LoadIdentifier)
{
    const std::string us(1, 0x1F);
    std::string       seventy(70, 'x');
    // A running alphabet makes a cut at the wrong place visible; 70 equal characters would hide
    // swapped or shifted pieces.
    for (size_t i = 0; i < seventy.size(); i++)
        seventy[i] = static_cast<char>('a' + i % 26);
    struct row {
        std::string id;
        std::string stored; // empty: refused
    } rows[] = {
        {seventy, seventy.substr(0, 32) + us + seventy.substr(32, 32) + us + seventy.substr(64) + us + us},
        {"", us + us + us + us},
        // Spaces stay where they are: the pieces are cut, not word-wrapped.
        {"EMV LOAD 2026 12 15 r1 with spaces and more words here",
         "EMV LOAD 2026 12 15 r1 with spac" + us + "es and more words here" + us + us + us},
        {std::string(160, '9'), std::string(32, '9') + us + std::string(32, '9') + us + std::string(32, '9') + us +
                                    std::string(32, '9') + us + std::string(32, '9')},
        {std::string(161, '9'), ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        char *s = QX_pax_format_loadid_for_save(r.id.c_str());
        if (r.stored.empty() && !r.id.empty()) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), r.stored);
        // Reading back must drop the separators, including those of empty trailing pieces, and
        // return the identifier unchanged.
        char *back = QX_pax_format_loadid_from_read(s);
        EXPECT_EQ(std::string(back), r.id);
        M_free(back);
        M_free(s);
    }
}

TEST(PaxLink, DisplayWrapAndUnsafeTexts)
{
    size_t n     = 0;
    char **lines = QX_pax_wrap_display("HELLO WORLD", 2, 16, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(lines[0], "HELLO WORLD");
    // The array is released with the count that came with it, so this must happen before the next
    // call overwrites n.
    M_str_explode_free(lines, n);
    // Leading spaces go, and "THE QUICK" closes the first line because adding " BROWN" makes 15
    // characters against a width of 10. The second line ends after "FOX" in the same way, and the
    // words beyond two lines are dropped.
    lines = QX_pax_wrap_display("  THE QUICK BROWN FOX JUMPS OVER THE DOG", 2, 10, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(lines[0], "THE QUICK");
    EXPECT_STREQ(lines[1], "BROWN FOX");
    M_str_explode_free(lines, n);
    // With no lines to fill the result is null, and the count is reset from the 2 left by the call
    // before.
    EXPECT_EQ(QX_pax_wrap_display("HELLO", 0, 16, &n), nullptr);
    EXPECT_EQ(n, 0u);

    // Bytes 0x02 and 0x03 are refused even with fs_too false, 0x1C just when fs_too is set, and
    // 0x1F passes.
    struct row {
        std::string text;
        bool        fs_too;
        bool        unsafe;
    } rows[] = {
        {"plain", true, false},     {std::string("a\x02" "b", 3), false, true},
        {"a\x03" "b", false, true}, {"a\x1C" "b", true, true},
        {"a\x1C" "b", false, false}, {"a\x1F" "b", true, false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(QX_pax_text_unsafe(r.text.data(), r.text.size(), r.fs_too), r.unsafe);
}
