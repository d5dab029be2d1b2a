// TCPX codecs: P1.6 bodies (exact characters and round trips), kernel
// message layouts, VEGA TLV to and from BER-TLV (expiry dates, long
// lengths), the display layout and the version compare.
#include "support/dev_stub.hpp"

#include "devices/drivers/tcpx/qx_tcpx.h"
#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Empties the buffer into a string and frees it, so the caller must not touch b afterwards; a test
// that goes on needs a fresh M_buf_create. Buffers that a test checks only by length are cancelled
// by hand instead.
std::string take(M_buf_t *b)
{
    // The explicit length keeps NUL bytes, which the binary layouts below are full of. The ""
    // stands in for a null peek, since a std::string can't be built from a null pointer.
    std::string s(M_buf_peek(b) != nullptr ? M_buf_peek(b) : "", M_buf_len(b));
    M_buf_cancel(b);
    return s;
}

std::string p16(const std::string &bytes)
{
    M_buf_t *b = M_buf_create();
    QX_tcpx_p16_encode(b, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return take(b);
}

std::string unp16(const std::string &text)
{
    M_buf_t *b = M_buf_create();
    QX_tcpx_p16_decode(b, text.data(), text.size());
    return take(b);
}

std::string hex(const std::string &bytes)
{
    static const char d[] = "0123456789ABCDEF";
    std::string       s;
    // The unsigned loop variable matters: where plain char is signed, a byte such as FF would be
    // negative and c >> 4 would index before the table.
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 0x0F];
    }
    return s;
}

TEST(TcpxP16, LengthsAndExactCharacters)
{
    // Each character carries six bits, high bits first, plus 0x40. FF splits into 111111 and 11
    // padded to 110000, giving 7F 70; 01 02 gives 00, 10, 08 and so 40 50 48. The exact three-byte
    // group expects one more "@" after its four characters, and the decoder must drop it again.
    struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {std::string("\xFF", 1), "\x7F\x70"},
        {std::string("\x01\x02", 2), "@P\x48"},
        {std::string("\x01\x02\x03", 3), "@P\x48\x43@"},
        {std::string("\xFF\xFF\xFF\x00", 4), "\x7F\x7F\x7F\x7F@@"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        std::string t = p16(c.bytes);
        EXPECT_EQ(hex(t), hex(c.text));
        EXPECT_EQ(hex(unp16(t)), hex(c.bytes));
    }
    // Every byte value survives, at every remainder.
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    for (size_t n : {255u, 256u, 257u})
        EXPECT_EQ(unp16(p16(all.substr(0, n))), all.substr(0, n));
    // Short or broken tails yield nothing more.
    EXPECT_EQ(unp16("@"), "");
    EXPECT_EQ(unp16(""), "");
}

TEST(TcpxVega, MessageLayouts)
{
    M_buf_t *b = M_buf_create();
    ASSERT_TRUE(QX_vega_build_emv(b, 7, 6, 1, reinterpret_cast<const unsigned char *>("\xAB"), 1));
    std::string msg = take(b);
    // The 35 bytes are 34 of fixed layout plus the one data byte. The leading length, 0021 or 33,
    // leaves out its own two bytes, as do 0002 in the four-byte ACK and 001B in the 29-byte
    // session message below.
    ASSERT_EQ(msg.size(), 35u);
    EXPECT_EQ(hex(msg.substr(0, 6)), "002104070001");
    // The names sit in 12-byte fields filled up with NULs. The explicit count is needed because a
    // string built from the bare literal would end at the first NUL.
    EXPECT_EQ(msg.substr(6, 12), std::string("ZORVANE\0\0\0\0\0", 12));
    EXPECT_EQ(msg.substr(18, 12), std::string("VEGA\0\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(hex(msg.substr(30)), "06010100AB");

    // One byte more than the limit, so the same string serves both sides of it: QX_VEGA_MAX_DATA
    // bytes are accepted, and the full size is refused.
    std::string data(QX_VEGA_MAX_DATA + 1, 'x');
    b = M_buf_create();
    EXPECT_TRUE(QX_vega_build_emv(b, 0, 2, 1, reinterpret_cast<const unsigned char *>(data.data()), QX_VEGA_MAX_DATA));
    EXPECT_EQ(M_buf_len(b), 34u + QX_VEGA_MAX_DATA);
    // Emptied first so that the zero length checked below proves the refused call wrote nothing,
    // not even a header.
    M_buf_truncate(b, 0);
    EXPECT_FALSE(QX_vega_build_emv(b, 0, 2, 1, reinterpret_cast<const unsigned char *>(data.data()), data.size()));
    EXPECT_EQ(M_buf_len(b), 0u);
    M_buf_cancel(b);

    b = M_buf_create();
    QX_vega_build_ack(b, 0xFF);
    EXPECT_EQ(hex(take(b)), "000205FF");
    b = M_buf_create();
    QX_vega_build_session(b, QX_VEGA_TYPE_AUTO_INIT);
    std::string s = take(b);
    EXPECT_EQ(s.size(), 29u);
    EXPECT_EQ(hex(s.substr(0, 5)), "001B100001");
}

TEST(TcpxVega, CodeNames)
{
    // For each of the three tables one known code and one gap are looked up; a gap yields a fixed
    // text, not a null pointer.
    EXPECT_STREQ(QX_vega_scode_to_str(17), "EMV_STOP_TRANSACTION");
    EXPECT_STREQ(QX_vega_scode_to_str(4), "<unknown scode>");
    EXPECT_STREQ(QX_vega_rcode_to_str(159), "CARD_REMOVED");
    EXPECT_STREQ(QX_vega_rcode_to_str(182), "<unknown rcode>");
    EXPECT_STREQ(QX_vega_nak_to_str(6), "incoming packet out of sequence");
    EXPECT_STREQ(QX_vega_nak_to_str(9), "unknown error");
}

std::string vega_to_ber(const std::string &vega)
{
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(vega.data()), vega.size(), 0);
    char       *s = QX_vega_read_tlv_strdup(p);
    std::string r = s != nullptr ? s : "<none>";
    M_free(s);
    M_parser_destroy(p);
    return r;
}

TEST(TcpxVegaTlv, ToBer)
{
    // A VEGA element is a two-byte tag, a two-byte length and the value; a one-byte tag has 00 in
    // front, so 0082 0002 1980 becomes 82 02 1980. Expiry 5F24 arrives as BCD year and month and
    // gains the last day of that month: 2902 becomes 290228 with length 03, and 2402 becomes
    // 240229 because 2024 is a leap year.
    struct {
        std::string vega, ber;
    } cases[] = {
        {std::string("\x5F\x24\x00\x02\x29\x02", 6), "5F2403290228"},
        {std::string("\x5F\x24\x00\x02\x24\x12", 6), "5F2403241231"},
        {std::string("\x5F\x24\x00\x02\x24\x02", 6), "5F2403240229"},
        // Not a month, or not BCD: passed on as received.
        {std::string("\x5F\x24\x00\x02\x24\x13", 6), "5F24022413"},
        {std::string("\x5F\x24\x00\x02\x24\x00", 6), "5F24022400"},
        {std::string("\x5F\x24\x00\x02\x2A\x0B", 6), "5F24022A0B"},
        {std::string("\x00\x82\x00\x02\x19\x80\x9F\x36\x00\x00", 10), "82021980" "9F3600"},
        // Short element: the walk stops before it.
        {std::string("\x00\x95\x00\x01\x00\x9F\x02\x00\x06\x00", 10), "950100"},
        {"", "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.vega));
        EXPECT_EQ(vega_to_ber(c.vega), c.ber);
    }
    // Long lengths take the 81 and 82 forms.
    std::string v200 = std::string("\xDF\x01\x00\xC8", 4) + std::string(200, '\x11');
    // 200 is above 127, the most a single BER length byte can hold, so 81 announces one length
    // byte, C8. 300 needs two bytes, hence 82 and 012C.
    EXPECT_EQ(vega_to_ber(v200).substr(0, 8), "DF0181C8");
    std::string v300 = std::string("\xDF\x01\x01\x2C", 4) + std::string(300, '\x11');
    EXPECT_EQ(vega_to_ber(v300).substr(0, 10), "DF0182012C");
}

TEST(TcpxVegaTlv, FromBerAndWriters)
{
    // One- and two-byte tags in order; the three-byte tag DF8F01 is skipped.
    M_buf_t *b = M_buf_create();
    // A three-byte tag has no room in the two-byte VEGA tag field, yet skipping it does not fail
    // the call. The one-byte tag 8A is widened to 008A, and both lengths grow to two bytes.
    ASSERT_TRUE(QX_vega_convert_tlv_from_std(nullptr, b, "9F0206000000001000" "DF8F0101AA" "8A023030", nullptr));
    EXPECT_EQ(hex(take(b)), "9F020006000000001000" "008A00023030");
    b = M_buf_create();
    // Empty input is a success that writes nothing. A length of 6 with no value behind it, and
    // text that is not hex, are refused; the buffer stays empty and is used again for the writers.
    EXPECT_TRUE(QX_vega_convert_tlv_from_std(nullptr, b, "", nullptr));
    EXPECT_FALSE(QX_vega_convert_tlv_from_std(nullptr, b, "9F0206", nullptr));
    EXPECT_FALSE(QX_vega_convert_tlv_from_std(nullptr, b, "zz", nullptr));
    EXPECT_EQ(M_buf_len(b), 0u);

    const unsigned char v[] = {0x12, 0x34};
    // The last argument is the wanted value length: 4 pads 1234 on the left to 00001234, 0 keeps
    // the value as it is, and 1 is refused because the value would have to be cut. Tag 0 reports
    // success but adds nothing, as the expected bytes show.
    EXPECT_TRUE(QX_vega_write_tlv(b, 0x9F1A, v, 2, 4));
    EXPECT_TRUE(QX_vega_write_tlv(b, 0, v, 2, 0));
    EXPECT_FALSE(QX_vega_write_tlv(b, 0x9F1A, v, 2, 1));
    EXPECT_TRUE(QX_tcpx_write_std_tlv(b, "9F1A", v, 2, 3));
    EXPECT_EQ(hex(take(b)), "9F1A000400001234" "9F1A03001234");

    // The hex and consuming forms write the same bytes.
    b = M_buf_create();
    EXPECT_TRUE(QX_vega_write_tlv_hex(b, 0x9F1A, "1234", 4));
    M_buf_t *val = M_buf_create();
    M_buf_add_bytes(val, v, 2);
    // The merge call takes over val, so the test never cancels it and creates a new buffer for the
    // next merge.
    EXPECT_TRUE(QX_vega_write_tlv_merge(b, 0x9F1A, val, 0));
    EXPECT_FALSE(QX_vega_write_tlv_hex(b, 0x9F1A, "12X4", 0));
    EXPECT_TRUE(QX_tcpx_write_std_tlv_hex(b, "9F1A", "1234", 3));
    val = M_buf_create();
    M_buf_add_bytes(val, v, 2);
    EXPECT_TRUE(QX_tcpx_write_std_tlv_merge(b, "9F1A", val, 0));
    // An odd number of digits is refused like the non-hex digit above, and neither leaves bytes in
    // b.
    EXPECT_FALSE(QX_tcpx_write_std_tlv_hex(b, "9F1A", "123", 0));
    EXPECT_EQ(hex(take(b)), "9F1A000400001234" "9F1A00021234" "9F1A03001234" "9F1A021234");

    // One element at a time, then none.
    const std::string two = std::string("\x5F\x24\x00\x02\x29\x02" "\x00\x8A\x00\x02\x30\x30", 12);
    // The parser keeps its position between calls, so each call returns the next element as its
    // own string to free. Null marks the end. The expiry date gets its day here too.
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(two.data()), two.size(), 0);
    char       *e = QX_vega_read_next_tlv_strdup(p);
    EXPECT_STREQ(e, "5F2403290228");
    M_free(e);
    e = QX_vega_read_next_tlv_strdup(p);
    EXPECT_STREQ(e, "8A023030");
    M_free(e);
    EXPECT_EQ(QX_vega_read_next_tlv_strdup(p), nullptr);
    M_parser_destroy(p);
}

// The host's tags as they go to the kernel: one DEBUG line per tag under
// the caller's label, a WARN for a tag the kernel cannot take, card data
// masked.
TEST(TcpxVegaTlv, FromBerLogsEveryTag)
{
    stub::on_loop([] {
        QX_dev_funcs_t f   = stub::funcs();
        QX_dev_t      *dev = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 16, 3600);
        M_buf_t *b = M_buf_create();
        // The literals join into one hex string, and the last break falls inside a tag: 5A 08 with
        // eight value bytes, then 9F02 01 AB. The eight card bytes appear in the log as 16
        // asterisks.
        ASSERT_TRUE(QX_vega_convert_tlv_from_std(dev, b, "8A023030" "DF8F0101AA" "5A0847617390010100109F" "0201AB",
                                                 "host"));
        M_buf_cancel(b);
        char       *t   = QX_dev_logging_get_buffer(dev);
        std::string log = t != nullptr ? t : "";
        M_free(t);
        EXPECT_NE(log.find("host - tag: 8A023030"), std::string::npos) << log;
        EXPECT_NE(log.find("ignoring host tag, can't convert to VEGA format: DF8F0101AA"), std::string::npos) << log;
        EXPECT_NE(log.find("host - tag: 5A08****************"), std::string::npos) << log;
        // Searches the whole log, so the number must not turn up in any other line either.
        EXPECT_EQ(log.find("4761739001010010"), std::string::npos) << log;
        EXPECT_NE(log.find("host - tag: 9F0201AB"), std::string::npos) << log;
        zorvane::qx::dev_free(dev);
    });
}

TEST(TcpxDisplay, Layout)
{
    const std::string blank(16, ' ');
    // Lines are 16 columns wide and centred, with the odd space on the right: HELLO leaves 11, 5
    // before and 6 after. 1C separates lines, an empty part gives a blank line, and a line count
    // of 0 lays out four. The literals are split after \x1C because a following B would be read as
    // another hex digit.
    struct {
        const char *text;
        size_t      lines;
        std::string want;
    } cases[] = {
        {"HELLO", 1, "     HELLO      "},
        {"A\x1C\x1C" "B", 3, "       A        " + blank + "       B        "},
        {"INSERT OR SWIPE CARD PLEASE", 2, "INSERT OR SWIPE " + std::string("  CARD PLEASE   ")},
        {"", 0, blank + blank + blank + blank},
        // Five parts on four lines: re-wrapped as one text.
        {"A\x1C" "B\x1C" "C\x1C" "D\x1C" "E", 4, "   A B C D E    " + blank + blank + blank},
        {"ABCDEFGHIJKLMNOPQRS", 1, "ABCDEFGHIJKLMNOP"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        M_buf_t *b = M_buf_create();
        ASSERT_TRUE(QX_tcpx_layout_display(b, c.text, c.lines, 0));
        EXPECT_EQ(take(b), c.want);
    }
    // With a separator given, each line is followed by it, the last one included.
    M_buf_t *b = M_buf_create();
    ASSERT_TRUE(QX_tcpx_layout_display(b, "OK", 2, 0x1C));
    EXPECT_EQ(take(b), "       OK       \x1C" + blank + "\x1C");
    // Frame bytes inside a text would break the frame: refused, nothing laid out.
    for (const char *bad : {"A\x02" "B", "A\x03"}) {
        b = M_buf_create();
        EXPECT_FALSE(QX_tcpx_layout_display(b, bad, 1, 0));
        EXPECT_EQ(M_buf_len(b), 0u);
        M_buf_cancel(b);
    }
}

TEST(TcpxVersion, Compare)
{
    // Number parts compare as numbers, so 26 is above 3. A letter suffix sorts before the plain
    // version, letters ignore case, and "-" and "_" do not decide the order. An extra ".1" makes a
    // version newer, and the empty version is below 0.1.
    struct {
        const char *a, *b;
        bool        less;
    } cases[] = {
        {"5.26", "5.3", false},  {"5.3", "5.26", true},    {"5.26a", "5.26", true},
        {"5.26", "5.26a", false}, {"5.26", "5.26.1", true}, {"5.26.0", "5.26", false},
        {"5.26-a", "5.26_B", true}, {"5.26B", "5.26a", false}, {"5.26A", "5.26a", false},
        {"", "0.1", true},       {"10", "9", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        // Only "less than" is asked, so a false row may mean equal, as with 5.26A and 5.26a, or
        // greater.
        EXPECT_EQ(QX_tcpx_version_less(c.a, c.b), c.less);
    }
}

} // namespace
