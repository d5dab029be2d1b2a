/*
 * Checks the M_parser_t reading interface with GoogleTest: consuming and wiping, marks, line
 * tracking, typed reads, copies into caller storage, splitting and STX/ETX/LRC framing. Small
 * helpers build a parser over a string, either writable or borrowed, and turn the unread bytes
 * back into a string for comparison. There is no shared fixture, so each test makes its own
 * parsers. Inside a test the order of statements matters, because a successful read moves the
 * position that the next expectation starts from. Larger groups of cases are tables run against a
 * fresh parser per row.
 */
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_parser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Lets unique_ptr release a parser through M_parser_destroy, so parsers built by the helpers are
// freed even when an ASSERT leaves the test early. Parsers handed back raw by the library are not
// covered and need an explicit destroy.
struct ParserDel {
    void operator()(M_parser_t *p) const { M_parser_destroy(p); }
};
using parser_ptr = std::unique_ptr<M_parser_t, ParserDel>;

// Builds a writable parser by appending to an empty one. Callers pass string literals, whose
// temporary std::string is gone after the call, so the parser must hold its own copy of the bytes.
parser_ptr owned(const std::string &s, uint32_t flags = 0)
{
    parser_ptr p(M_parser_create(flags));
    // EXPECT rather than ASSERT, because ASSERT expands to a plain return and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(M_parser_append(p.get(), reinterpret_cast<const unsigned char *>(s.data()), s.size()));
    return p;
}

// Builds a read-only parser over the caller's string. The string has to stay alive and unchanged
// for as long as bytes are read through the parser.
parser_ptr borrowed(const std::string &s, uint32_t flags = 0)
{
    return parser_ptr(M_parser_create_const(reinterpret_cast<const unsigned char *>(s.data()), s.size(), flags));
}

std::string rest(const M_parser_t *p)
{
    // Uses the explicit length, so embedded zero bytes survive and nothing needs a terminator.
    // Peeking does not consume, so the helper can be called between steps without changing the
    // result.
    return std::string(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
}

// ---- wiping, marks, growth -----------------------------------------------------

TEST(Parser, ConsumedBytesAreWipedUnlessMarked)
{
    auto p = owned("abcdef");
    // The raw pointer is kept so that the test can look at bytes the parser has already passed.
    // This works while nothing is appended, since an append may move the storage.
    const unsigned char *start = M_parser_peek(p.get());
    ASSERT_TRUE(M_parser_consume(p.get(), 3));
    // Consumed bytes of a writable parser are overwritten with 0xFF at once when no mark protects
    // them.
    EXPECT_EQ(bytes(start, start + 3), bytes(3, 0xFF));
    EXPECT_EQ(rest(p.get()), "def");
    EXPECT_EQ(M_parser_current_offset(p.get()), 3u);

    auto q = owned("abcdef");
    start = M_parser_peek(q.get());
    M_parser_mark(q.get());
    ASSERT_TRUE(M_parser_consume(q.get(), 3));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(start), 3), "abc");
    EXPECT_EQ(M_parser_mark_len(q.get()), 3u);
    // Rewind returns how many bytes became readable again, here the 3 held by the mark, and the
    // offset drops back to 0 with it.
    EXPECT_EQ(M_parser_mark_rewind(q.get()), 3u);
    EXPECT_EQ(rest(q.get()), "abcdef");
    EXPECT_EQ(M_parser_current_offset(q.get()), 0u);

    // Clearing the mark wipes what it was holding.
    ASSERT_TRUE(M_parser_consume(q.get(), 2));
    // Clearing leaves the read position alone. It only gives up the way back, which is why the
    // following rewind returns 0.
    M_parser_mark_clear(q.get());
    EXPECT_EQ(bytes(start, start + 2), bytes(2, 0xFF));
    EXPECT_EQ(M_parser_mark_len(q.get()), 0u);
    EXPECT_EQ(M_parser_mark_rewind(q.get()), 0u);

    // Moving the mark forward releases (wipes) what the old mark held.
    auto r = owned("abcdef");
    start  = M_parser_peek(r.get());
    M_parser_mark(r.get());
    M_parser_consume(r.get(), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(start), 2), "ab");
    M_parser_mark(r.get());
    EXPECT_EQ(bytes(start, start + 2), bytes(2, 0xFF));
    // The second mark sits at offset 2, so after one more byte the rewind covers only "c" and
    // cannot reach the wiped "ab".
    M_parser_consume(r.get(), 1);
    EXPECT_EQ(M_parser_mark_rewind(r.get()), 1u);
    EXPECT_EQ(rest(r.get()), "cdef");

    // A borrowed parser never writes.
    std::string src = "abcdef";
    auto        b   = borrowed(src);
    M_parser_consume(b.get(), 3);
    EXPECT_EQ(src, "abcdef");
    // Reset returns to the start of borrowed data without needing a mark, and reports the 3 bytes
    // it went back over. An owned parser has wiped those bytes, so it returns 0.
    EXPECT_EQ(M_parser_reset(b.get()), 3u);
    EXPECT_EQ(rest(b.get()), "abcdef");
    EXPECT_EQ(M_parser_reset(p.get()), 0u); // owned: no reset
}

// Appending must keep the marked bytes even if the storage is reallocated or earlier consumed
// bytes are dropped. Here "0123" is consumed before the mark, "456" is held by it and "789" is
// unread.
TEST(Parser, MarkSurvivesGrowthAndCompaction)
{
    auto p = owned("0123456789");
    M_parser_consume(p.get(), 4);
    M_parser_mark(p.get());
    M_parser_consume(p.get(), 3);
    std::string more(5000, 'x');
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(M_parser_append(p.get(), reinterpret_cast<const unsigned char *>(more.data()), more.size()));
    // The length counts unread bytes only: "789" plus 4 appends of 5000 gives 20003, without the 3
    // marked bytes.
    EXPECT_EQ(M_parser_len(p.get()), 3u + 4 * 5000);
    EXPECT_EQ(M_parser_mark_len(p.get()), 3u);
    size_t      ml = 0;
    // The marked region is fetched again through the parser, because a pointer taken before the
    // appends may no longer be valid.
    const auto *m  = M_parser_peek_mark(p.get(), &ml);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m), ml), "456");
    EXPECT_EQ(M_parser_mark_rewind(p.get()), 3u);
    EXPECT_EQ(rest(p.get()).substr(0, 6), "456789");
    // The offset counts bytes consumed since the start, not a position in the current storage, so
    // it is 4 after the rewind whatever happened to the first four bytes.
    EXPECT_EQ(M_parser_current_offset(p.get()), 4u);
}

TEST(Parser, DirectWriteAndAppendRules)
{
    auto   p   = owned("ab");
    // The length goes in as the minimum room wanted and comes back as the room available, which
    // may be larger.
    size_t len = 10;
    auto  *w   = M_parser_direct_write_start(p.get(), &len);
    ASSERT_NE(w, nullptr);
    EXPECT_GE(len, 10u);
    std::memcpy(w, "cd", 2);
    // Only the 2 bytes reported here become readable. The rest of the reserved room is not part of
    // the data.
    M_parser_direct_write_end(p.get(), 2);
    EXPECT_EQ(rest(p.get()), "abcd");

    auto b = borrowed("xy");
    // A parser over constant memory refuses both ways of adding data: append returns false and a
    // direct write yields a null pointer.
    EXPECT_FALSE(M_parser_append(b.get(), reinterpret_cast<const unsigned char *>("z"), 1));
    len = 4;
    EXPECT_EQ(M_parser_direct_write_start(b.get(), &len), nullptr);
    // A null pointer is rejected only when it comes with a non-zero length. Appending nothing
    // counts as success.
    EXPECT_FALSE(M_parser_append(p.get(), nullptr, 1));
    EXPECT_TRUE(M_parser_append(p.get(), nullptr, 0));
    EXPECT_EQ(M_parser_create_const(nullptr, 3, 0), nullptr);
    EXPECT_EQ(M_parser_len(nullptr), 0u);

    // A caller-provided object borrows memory as well.
    M_parser_t local;
    M_parser_init(&local, reinterpret_cast<const unsigned char *>("hello"), 5, 0);
    EXPECT_TRUE(M_parser_compare_str(&local, "hello", 0, false));
    // Destroy is also called for a parser living on the stack, so it has to clean up without
    // freeing the struct itself.
    M_parser_destroy(&local);
}

TEST(Parser, LineAndColumnTracking)
{
    // Lines and columns start at 1 and are reported only with the tracking flag. Without it the
    // line reads 0.
    auto p = owned("ab\ncd\nef", M_PARSER_FLAG_TRACKLINES);
    EXPECT_EQ(M_parser_current_line(p.get()), 1u);
    EXPECT_EQ(M_parser_current_column(p.get()), 1u);
    M_parser_mark(p.get());
    M_parser_consume(p.get(), 4); // "ab\nc"
    EXPECT_EQ(M_parser_current_line(p.get()), 2u);
    EXPECT_EQ(M_parser_current_column(p.get()), 2u);
    // Rewind 2 bytes (over "c" and the line feed) through the mark.
    M_parser_mark_rewind(p.get());
    M_parser_consume(p.get(), 2);
    EXPECT_EQ(M_parser_current_line(p.get()), 1u);
    EXPECT_EQ(M_parser_current_column(p.get()), 3u);
    M_parser_consume(p.get(), 5); // "\ncd\ne"
    EXPECT_EQ(M_parser_current_line(p.get()), 3u);
    EXPECT_EQ(M_parser_current_column(p.get()), 2u);
    // The earlier rewind left the mark in place, so this second one goes back over all 7 bytes
    // consumed since.
    M_parser_mark_rewind(p.get());
    EXPECT_EQ(M_parser_current_line(p.get()), 1u);
    EXPECT_EQ(M_parser_current_column(p.get()), 1u);

    // Rewinding to a mark after earlier lines were consumed (and wiped).
    auto w = owned("ab\ncd\nxy", M_PARSER_FLAG_TRACKLINES);
    M_parser_consume(w.get(), 5);
    M_parser_mark(w.get());
    M_parser_consume(w.get(), 3);
    EXPECT_EQ(M_parser_current_line(w.get()), 3u);
    M_parser_mark_rewind(w.get());
    EXPECT_EQ(M_parser_current_line(w.get()), 2u);
    EXPECT_EQ(M_parser_current_column(w.get()), 3u);

    auto q = owned("x\ny");
    EXPECT_EQ(M_parser_current_line(q.get()), 0u); // not tracked
}

// ---- consume / truncate tables ------------------------------------------------

TEST(Parser, ConsumeFamily)
{
    struct Case {
        const char *name;
        std::string in;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        size_t (*op)(M_parser_t *);
        size_t      want_n;
        std::string want_rest;
    };
    // Static so that the captureless lambdas can still take its address. The rows do not check its
    // value; the found result is tested separately after the loop.
    static bool found_flag;
    // Boundary reads stop before a tail that could begin the pattern: "xya" with "ab" gives 2 and
    // leaves "a". Until reads take nothing when the pattern is missing. Truncation works from the
    // end, so "a;b;c" loses ";c" when the pattern is included and only "c" when it is not, and a
    // missing pattern removes everything. Truncating whitespace to a newline takes the final line
    // feed and the blanks before it, then stops at an earlier line feed.
    const Case cases[] = {
        {"boundary found", "xaab", [](M_parser_t *p) { return M_parser_consume_str_boundary(p, "ab", false, &found_flag); }, 2, "ab"},
        {"boundary partial tail", "xya", [](M_parser_t *p) { return M_parser_consume_str_boundary(p, "ab", false, &found_flag); }, 2, "a"},
        {"boundary none", "xyz", [](M_parser_t *p) { return M_parser_consume_str_boundary(p, "ab", false, &found_flag); }, 3, ""},
        {"boundary include", "xaabq", [](M_parser_t *p) { return M_parser_consume_str_boundary(p, "ab", true, &found_flag); }, 4, "q"},
        {"boundary empty", "", [](M_parser_t *p) { return M_parser_consume_str_boundary(p, "ab", false, &found_flag); }, 0, ""},
        {"until", "key=val", [](M_parser_t *p) { return M_parser_consume_str_until(p, "=", false); }, 3, "=val"},
        {"until include", "key=val", [](M_parser_t *p) { return M_parser_consume_str_until(p, "=", true); }, 4, "val"},
        {"until missing", "keyval", [](M_parser_t *p) { return M_parser_consume_str_until(p, "=", true); }, 0, "keyval"},
        {"whitespace", " \t\r\n x", [](M_parser_t *p) { return M_parser_consume_whitespace(p, 0); }, 5, "x"},
        {"whitespace to newline", " \r\n x", [](M_parser_t *p) { return M_parser_consume_whitespace(p, M_PARSER_WHITESPACE_TO_NEWLINE); }, 3, " x"},
        {"whitespace spaces", "  \tx", [](M_parser_t *p) { return M_parser_consume_whitespace(p, M_PARSER_WHITESPACE_SPACEONLY); }, 2, "\tx"},
        {"eol", "ab\ncd", [](M_parser_t *p) { return M_parser_consume_eol(p); }, 3, "cd"},
        {"eol none", "abcd", [](M_parser_t *p) { return M_parser_consume_eol(p); }, 4, ""},
        {"charset", "aabbcx", [](M_parser_t *p) { return M_parser_consume_str_charset(p, "abc"); }, 5, "x"},
        {"not charset", "hello, world", [](M_parser_t *p) { return M_parser_consume_str_not_charset(p, ",;"); }, 5, ", world"},
        {"predicate max", "12345a", [](M_parser_t *p) { return M_parser_consume_predicate_max(p, [](unsigned char c) { return c >= '0' && c <= '9'; }, 3); }, 3, "45a"},
        {"chr predicate", "12345a", [](M_parser_t *p) { return M_parser_consume_chr_predicate(p, [](char c) { return c >= '0' && c <= '9'; }); }, 5, "a"},
        {"truncate until include", "a;b;c", [](M_parser_t *p) { return M_parser_truncate_str_until(p, ";", true); }, 2, "a;b"},
        {"truncate until", "a;b;c", [](M_parser_t *p) { return M_parser_truncate_str_until(p, ";", false); }, 1, "a;b;"},
        {"truncate until missing", "abc", [](M_parser_t *p) { return M_parser_truncate_str_until(p, ";", false); }, 3, ""},
        {"truncate until short", "", [](M_parser_t *p) { return M_parser_truncate_str_until(p, ";", false); }, 0, ""},
        {"truncate ws", "ab \t\n", [](M_parser_t *p) { return M_parser_truncate_whitespace(p, 0); }, 3, "ab"},
        {"truncate ws newline", "a\n b \n", [](M_parser_t *p) { return M_parser_truncate_whitespace(p, M_PARSER_WHITESPACE_TO_NEWLINE); }, 2, "a\n b"},
        {"truncate ws stop at lf", "a\n  \n", [](M_parser_t *p) { return M_parser_truncate_whitespace(p, M_PARSER_WHITESPACE_TO_NEWLINE); }, 3, "a\n"},
        {"truncate ws spaces", "a\t  ", [](M_parser_t *p) { return M_parser_truncate_whitespace(p, M_PARSER_WHITESPACE_SPACEONLY); }, 2, "a\t"},
        {"truncate ws empty", "", [](M_parser_t *p) { return M_parser_truncate_whitespace(p, 0); }, 0, ""},
        {"truncate charset", "abc;;", [](M_parser_t *p) { return M_parser_truncate_str_charset(p, ";"); }, 2, "abc"},
        {"truncate predicate max", "ab999", [](M_parser_t *p) { return M_parser_truncate_predicate_max(p, [](unsigned char c) { return c == '9'; }, 2); }, 2, "ab9"},
    };
    for (const auto &c : cases) {
        auto p = owned(c.in);
        EXPECT_EQ(c.op(p.get()), c.want_n) << c.name;
        EXPECT_EQ(rest(p.get()), c.want_rest) << c.name;
    }

    // Starts as true so that the expectation below proves the call writes false.
    bool found = true;
    auto p     = owned("xya");
    M_parser_consume_str_boundary(p.get(), "ab", false, &found);
    EXPECT_FALSE(found);
    // The pattern split across appends is found after the next append.
    M_parser_append(p.get(), reinterpret_cast<const unsigned char *>("bz"), 2);
    // The "a" held back earlier joins the new bytes to form "abz". The pattern now sits at the
    // current position, so 0 bytes are consumed although it was found.
    EXPECT_EQ(M_parser_consume_str_boundary(p.get(), "ab", false, &found), 0u);
    EXPECT_TRUE(found);

    auto t = owned("abcdef");
    const unsigned char *start = M_parser_peek(t.get());
    // The argument is the length to keep, not the amount to remove. Keeping 7 of 6 bytes fails,
    // while keeping 2 wipes the 4 bytes cut off the end.
    EXPECT_FALSE(M_parser_truncate(t.get(), 7));
    EXPECT_TRUE(M_parser_truncate(t.get(), 2));
    EXPECT_EQ(rest(t.get()), "ab");
    EXPECT_EQ(bytes(start + 2, start + 6), bytes(4, 0xFF));
}

TEST(Parser, CompareAndTests)
{
    auto ping  = owned("PING");
    auto pings = owned("PINGS");
    // A length of 0 compares all the remaining data, so "PINGS" does not equal "PING". A length of
    // 4 compares only the first 4 bytes, which makes both match.
    EXPECT_TRUE(M_parser_compare_str(ping.get(), "PING", 0, false));
    EXPECT_FALSE(M_parser_compare_str(pings.get(), "PING", 0, false));
    EXPECT_TRUE(M_parser_compare_str(ping.get(), "PING", 4, false));
    EXPECT_TRUE(M_parser_compare_str(pings.get(), "PING", 4, false));
    EXPECT_TRUE(M_parser_compare_str(pings.get(), "ping", 4, true));
    EXPECT_FALSE(M_parser_compare_str(pings.get(), "ping", 4, false));
    EXPECT_FALSE(M_parser_compare_str(ping.get(), "", 0, false));
    EXPECT_FALSE(M_parser_compare_str(ping.get(), "PINGPONG", 0, false));
    EXPECT_TRUE(M_parser_compare(pings.get(), reinterpret_cast<const unsigned char *>("PIN"), 3));
    EXPECT_FALSE(M_parser_compare(pings.get(), reinterpret_cast<const unsigned char *>("PIX"), 3));

    auto digits = owned("123a");
    auto isdig  = [](unsigned char c) { return c >= '0' && c <= '9'; };
    EXPECT_TRUE(M_parser_is_predicate(digits.get(), 3, isdig));
    EXPECT_FALSE(M_parser_is_predicate(digits.get(), 4, isdig));
    // The negated test means that not all of the bytes match, rather than that none do: "123a"
    // passes although three of its four bytes are digits.
    EXPECT_TRUE(M_parser_is_not_predicate(digits.get(), 4, isdig));
    EXPECT_TRUE(M_parser_is_str_charset(digits.get(), 2, "0123456789"));
    EXPECT_FALSE(M_parser_is_str_charset(digits.get(), 0, "0123456789"));
    EXPECT_TRUE(M_parser_is_not_str_charset(digits.get(), 3, nullptr));
    auto empty = owned("");
    // An empty parser passes even when 5 bytes are asked for, whereas a length of 0 on a parser
    // with data fails.
    EXPECT_TRUE(M_parser_is_str_charset(empty.get(), 5, "a"));

    unsigned char two[2];
    EXPECT_TRUE(M_parser_peek_bytes(digits.get(), 2, two));
    // Asking for more than the 4 available bytes must fail without copying, as the destination
    // holds only 2. None of these peeks moves the position.
    EXPECT_FALSE(M_parser_peek_bytes(digits.get(), 5, two));
    EXPECT_FALSE(M_parser_peek_bytes(digits.get(), 0, two));
    EXPECT_EQ(M_parser_len(digits.get()), 4u);
}

// ---- typed reads ----------------------------------------------------------------

TEST(Parser, TypedReads)
{
    int64_t  i = 0;
    uint64_t u = 0;

    auto p = owned("  -12x");
    // For ASCII a maximum length of 0 means no limit. Leading blanks are skipped and reading stops
    // at the first byte that is not a digit, leaving "x".
    ASSERT_TRUE(M_parser_read_int(p.get(), M_PARSER_INTEGER_ASCII, 0, 10, &i));
    EXPECT_EQ(i, -12);
    EXPECT_EQ(rest(p.get()), "x");

    auto bad = owned("abc");
    EXPECT_FALSE(M_parser_read_int(bad.get(), M_PARSER_INTEGER_ASCII, 0, 10, &i));
    EXPECT_EQ(rest(bad.get()), "abc");
    EXPECT_FALSE(M_parser_read_int(bad.get(), M_PARSER_INTEGER_ASCII, 5, 10, &i));
    EXPECT_FALSE(M_parser_read_int(bad.get(), static_cast<M_parser_integer_type_t>(7), 1, 10, &i));

    auto lim = owned("12345");
    // The limit of 2 ends the number after "12" even though more digits follow.
    ASSERT_TRUE(M_parser_read_uint(lim.get(), M_PARSER_INTEGER_ASCII, 2, 10, &u));
    EXPECT_EQ(u, 12u);
    EXPECT_EQ(rest(lim.get()), "345");

    const std::string fffe("\xFF\xFE", 2);
    auto be = owned(fffe);
    ASSERT_TRUE(M_parser_read_uint(be.get(), M_PARSER_INTEGER_BIGENDIAN, 2, 0, &u));
    // Big-endian FF FE is 255 * 256 + 254 = 65534. Little-endian order makes the same bytes 254 *
    // 256 + 255 = 65279, which stays positive in the signed read as well.
    EXPECT_EQ(u, 65534u);
    auto le = owned(fffe);
    ASSERT_TRUE(M_parser_read_int(le.get(), M_PARSER_INTEGER_LITTLEENDIAN, 2, 0, &i));
    EXPECT_EQ(i, 65279); // not sign-extended
    auto nine = owned(std::string(9, '\x01'));
    // Binary integers need an explicit width that fits in 64 bits. Nine bytes are too many, and
    // unlike the ASCII form 0 does not mean unlimited.
    EXPECT_FALSE(M_parser_read_uint(nine.get(), M_PARSER_INTEGER_BIGENDIAN, 9, 0, &u));
    EXPECT_FALSE(M_parser_read_uint(nine.get(), M_PARSER_INTEGER_BIGENDIAN, 0, 0, &u));

    auto bcd = owned("\x12\x34");
    // Each byte holds two decimal digits, high nibble first, so 0x12 0x34 reads as 1234. By the
    // same sum 0x1A gives 1 * 10 + 10 = 20.
    ASSERT_TRUE(M_parser_read_uint_bcd(bcd.get(), 2, &u));
    EXPECT_EQ(u, 1234u);
    auto face = owned("\x1A");
    ASSERT_TRUE(M_parser_read_uint_bcd(face.get(), 1, &u));
    EXPECT_EQ(u, 20u); // nibbles above 9 count at face value
    auto big = owned(std::string(10, '\x99'));
    // Ten bytes of 0x99 are twenty nines, above the 64-bit maximum of about 1.8e19, and the failed
    // read consumes nothing. Ten bytes as such are allowed: the next case has a leading 01 and
    // fits.
    EXPECT_FALSE(M_parser_read_uint_bcd(big.get(), 10, &u)); // would not fit in 64 bits
    EXPECT_EQ(M_parser_len(big.get()), 10u);
    auto ok10 = owned(std::string("\x01") + std::string(9, '\x99'));
    ASSERT_TRUE(M_parser_read_uint_bcd(ok10.get(), 10, &u));
    EXPECT_EQ(u, 1999999999999999999ULL);

    unsigned char b = 0;
    auto          one = owned("Z");
    EXPECT_TRUE(M_parser_read_byte(one.get(), &b));
    EXPECT_EQ(b, 'Z');
    EXPECT_FALSE(M_parser_read_byte(one.get(), &b));

    M_decimal_t d;
    auto        dec = owned("12.50;");
    EXPECT_EQ(M_parser_read_decimal(dec.get(), 0, false, &d), M_DECIMAL_SUCCESS);
    EXPECT_EQ(rest(dec.get()), ";");
    auto nodec = owned("x");
    EXPECT_EQ(M_parser_read_decimal(nodec.get(), 0, false, &d), M_DECIMAL_INVALID);
    EXPECT_EQ(M_parser_read_decimal(nodec.get(), 3, false, &d), M_DECIMAL_INVALID);
    EXPECT_EQ(rest(nodec.get()), "x");
}

// ---- reads into destinations -------------------------------------------------------

TEST(Parser, ReadDestinations)
{
    char buf[4];
    auto p = owned("hello;world");
    // A string read needs room for the text and its terminator. If that does not fit it returns 0
    // and leaves the parser where it was, so the caller can retry with a larger buffer.
    EXPECT_EQ(M_parser_read_str_until(p.get(), ";", false, buf, sizeof(buf)), 0u);
    EXPECT_EQ(rest(p.get()), "hello;world"); // 5 bytes do not fit in 4

    char big[16];
    EXPECT_EQ(M_parser_read_str_until(p.get(), ";", true, big, sizeof(big)), 6u);
    EXPECT_STREQ(big, "hello;");
    EXPECT_EQ(M_parser_read_str_max(p.get(), 3, big, sizeof(big)), 3u);
    EXPECT_STREQ(big, "wor");
    // Only "ld" is left, which would fit in 3 bytes with its terminator. The read is still
    // refused, because the size is checked against the maximum asked for and not against the bytes
    // present.
    EXPECT_EQ(M_parser_read_str_max(p.get(), 3, big, 3), 0u); // max must be below the size

    auto q = owned("abc123def");
    std::strcpy(big, "keep");
    EXPECT_EQ(M_parser_read_str_charset(q.get(), "0123456789", big, sizeof(big)), 0u);
    EXPECT_STREQ(big, "keep"); // untouched when nothing was read
    char *s = M_parser_read_strdup_not_charset(q.get(), "0123456789");
    EXPECT_STREQ(s, "abc");
    // Strings from the strdup readers belong to the caller and are released with M_free. A null
    // result means nothing was read and there is nothing to free.
    M_free(s);
    EXPECT_EQ(M_parser_read_strdup_charset(q.get(), "xyz"), nullptr);
    s = M_parser_read_strdup_predicate_max(q.get(), [](unsigned char c) { return c >= '0' && c <= '9'; }, 2);
    EXPECT_STREQ(s, "12");
    M_free(s);
    s = M_parser_read_strdup_hex(q.get(), 2);
    // The bytes left are "3def". The hex read takes two of them, 0x33 and 0x64, and writes two
    // digits for each.
    EXPECT_STREQ(s, "3364");
    M_free(s);
    EXPECT_EQ(M_parser_read_strdup(q.get(), 3), nullptr);
    s = M_parser_read_strdup(q.get(), 2);
    EXPECT_STREQ(s, "ef");
    M_free(s);

    unsigned char out[8];
    auto          r = owned("ABCDEFGH");
    EXPECT_FALSE(M_parser_read_bytes(r.get(), 9, out));
    EXPECT_TRUE(M_parser_read_bytes(r.get(), 2, out));
    // Refused because the maximum of 10 exceeds the 8-byte destination, although only 6 bytes
    // remain. Nothing is consumed, so the next read starts at "C".
    EXPECT_EQ(M_parser_read_bytes_max(r.get(), 10, out, 8), 0u);
    EXPECT_EQ(M_parser_read_bytes_max(r.get(), 4, out, 8), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "CDEF");

    // Mark-based reads take the bytes between the mark and current and clear it.
    auto m = owned("abcdef");
    M_parser_mark(m.get());
    M_parser_consume(m.get(), 4);
    // Four marked bytes plus a terminator need 5, so the read fails and the mark stays set for
    // another try.
    EXPECT_EQ(M_parser_read_str_mark(m.get(), buf, sizeof(buf)), 0u); // too small
    EXPECT_EQ(M_parser_mark_len(m.get()), 4u);
    s = M_parser_read_strdup_mark(m.get());
    EXPECT_STREQ(s, "abcd");
    M_free(s);
    EXPECT_EQ(M_parser_mark_len(m.get()), 0u);
    EXPECT_EQ(M_parser_read_strdup_mark(m.get()), nullptr);

    // Boundary reads report whether the pattern was seen.
    auto bnd   = owned("abc\r\nxy\r");
    bool found = false;
    s          = M_parser_read_strdup_boundary(bnd.get(), "\r\n", false, &found);
    EXPECT_STREQ(s, "abc");
    EXPECT_TRUE(found);
    M_free(s);
    EXPECT_EQ(M_parser_read_strdup_boundary(bnd.get(), "\r\n", false, &found), nullptr);
    EXPECT_TRUE(found); // at the pattern: nothing selected, but found
    M_parser_consume(bnd.get(), 2);
    // The last "\r" could be the first half of the pattern, so it is left unread. Asking to
    // include the pattern changes nothing here because it was not found.
    EXPECT_EQ(M_parser_read_str_boundary(bnd.get(), "\r\n", true, &found, big, sizeof(big)), 2u);
    EXPECT_FALSE(found);
    EXPECT_STREQ(big, "xy");
    EXPECT_EQ(rest(bnd.get()), "\r");

    // Byte buffers and new parsers.
    M_buf_t *mb = M_buf_create();
    auto     w  = owned("\x01\xAB;tail;rest");
    EXPECT_TRUE(M_parser_read_buf_hex(w.get(), mb, 2));
    // The buffer readers append, so "01AB" from the hex read stays in front and the 5 bytes
    // ";tail" follow it.
    EXPECT_EQ(M_parser_read_buf_until(w.get(), mb, reinterpret_cast<const unsigned char *>("l"), 1, true), 5u);
    EXPECT_EQ(std::string(M_buf_peek(mb)), "01AB;tail");
    EXPECT_FALSE(M_parser_read_buf(w.get(), mb, 99));
    EXPECT_EQ(M_parser_read_buf_max(w.get(), mb, 2), 2u);
    M_parser_mark(w.get());
    M_parser_consume(w.get(), 2);
    EXPECT_EQ(M_parser_read_buf_mark(w.get(), mb), 2u);
    EXPECT_EQ(std::string(M_buf_peek(mb)), "01AB;tail;res");
    M_buf_cancel(mb);

    auto        x  = owned("k1=v1&k2=v2", M_PARSER_FLAG_TRACKLINES);
    // A parser read out of another one belongs to the caller and must be destroyed separately. The
    // "&" is not included, so it stays at the front of the source.
    M_parser_t *np = M_parser_read_parser_until(x.get(), reinterpret_cast<const unsigned char *>("&"), 1, false);
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(rest(np), "k1=v1");
    EXPECT_EQ(M_parser_current_line(np), 1u); // same flags
    M_parser_destroy(np);
    EXPECT_EQ(M_parser_read_parser(x.get(), 99), nullptr);
    np = M_parser_read_parser(x.get(), 3);
    EXPECT_EQ(rest(np), "&k2");
    M_parser_destroy(np);
}

// ---- split ---------------------------------------------------------------------------

TEST(Parser, Split)
{
    struct Case {
        const char              *name;
        std::string              in;
        size_t                   max;
        uint32_t                 flags;
        std::vector<std::string> want;
    };
    // Only one trailing empty section is trimmed, and empty sections in the middle are kept. A
    // maximum makes the last section take the undivided remainder: "a,b,,c," with 2 gives "a" and
    // "b,,c,".
    const Case cases[] = {
        {"plain", "a,b,,c,", 0, 0, {"a", "b", "", "c"}},
        {"keep last", "a,b,,c,", 0, M_PARSER_SPLIT_FLAG_DONT_TRIM_LAST, {"a", "b", "", "c", ""}},
        {"max 2", "a,b,,c,", 2, 0, {"a", "b,,c,"}},
        {"no delimiter", "abc", 0, 0, {"abc"}},
        {"only delimiter", ",", 0, 0, {""}},
        {"max 1 with delimiter required", "a,b", 1, M_PARSER_SPLIT_FLAG_NODELIM_ERROR, {"a,b"}},
    };
    for (const auto &c : cases) {
        auto   p   = owned(c.in);
        size_t cnt = 99;
        auto **out = M_parser_split(p.get(), ',', c.max, c.flags, &cnt);
        // Fatal on mismatch, because the loop below indexes both the result and the expected list
        // by this count.
        ASSERT_EQ(cnt, c.want.size()) << c.name;
        ASSERT_NE(out, nullptr) << c.name;
        for (size_t i = 0; i < cnt; i++)
            EXPECT_EQ(rest(out[i]), c.want[i]) << c.name << " " << i;
        EXPECT_EQ(M_parser_len(p.get()), 0u) << c.name;
        // Frees the sections together with the array, so it needs the count that the split
        // reported.
        M_parser_split_free(out, cnt);
    }

    auto   p   = owned("abc");
    size_t cnt = 9;
    // With the flag set, missing delimiters are an error: the result is null, the count is written
    // as 0 and the data stays unread. Empty input also gives null, even without the flag.
    EXPECT_EQ(M_parser_split(p.get(), ',', 0, M_PARSER_SPLIT_FLAG_NODELIM_ERROR, &cnt), nullptr);
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(rest(p.get()), "abc");
    auto e = owned("");
    EXPECT_EQ(M_parser_split(e.get(), ',', 0, 0, &cnt), nullptr);
    EXPECT_EQ(cnt, 0u);

    // Sections keep their position in the split data.
    auto   t   = owned("ab\ncd||ef", M_PARSER_FLAG_TRACKLINES);
    auto **out = M_parser_split_str_pat(t.get(), "||", 0, 0, &cnt);
    ASSERT_EQ(cnt, 2u);
    EXPECT_EQ(rest(out[1]), "ef");
    EXPECT_EQ(M_parser_current_line(out[1]), 2u);
    EXPECT_EQ(M_parser_current_column(out[1]), 5u);
    M_parser_split_free(out, cnt);
}

// ---- frame reader ----------------------------------------------------------------------

std::string frame(const std::string &msg, unsigned char lrc)
{
    // Lays out one frame as STX, message, ETX and the check byte. The check byte is supplied by
    // the caller, so tests can build wrong ones as well.
    return "\x02" + msg + "\x03" + std::string(1, static_cast<char>(lrc));
}

TEST(Parser, StxEtxLrcFrames)
{
    // The check byte is the XOR of the covered bytes: 0x41 ^ 0x42 is 0x03, and including ETX
    // brings it to 0x00. It is a zero byte, so the frame must be handled by length and never as a
    // C string.
    const unsigned char good = 'A' ^ 'B' ^ 0x03;
    const std::string   full = frame("AB", good);
    struct Case {
        const char            *name;
        std::string            in;
        uint32_t               flags;
        M_parser_frame_error_t want;
        std::string            want_msg;  // message text when one is returned
        size_t                 want_left; // bytes left in the parser
    };
    // The flags choose whether STX and ETX count towards the XOR. Without ETX the check byte for
    // "AB" is 0x03, the same value as ETX, so the message has to end at the first one. Three bytes
    // or fewer are too short to be a frame, even with STX, ETX and a check byte present.
    const Case cases[] = {
        {"good", full + "rest", M_PARSER_FRAME_LRC_ETX, M_PARSER_FRAME_ERROR_SUCCESS, "AB", 4},
        {"no lrc", full.substr(0, 4), M_PARSER_FRAME_LRC_ETX, M_PARSER_FRAME_ERROR_NO_LRC, "", 4},
        {"no etx", "\x02" "AB" + std::string(1, static_cast<char>(good)), M_PARSER_FRAME_LRC_ETX, M_PARSER_FRAME_ERROR_NO_ETX, "", 4},
        {"bad lrc", frame("AB", good ^ 1), M_PARSER_FRAME_LRC_ETX, M_PARSER_FRAME_ERROR_LRC_CALC_FAILED, "AB", 0},
        {"no stx", "\x06" "AB\x03x", M_PARSER_FRAME_LRC_ETX, M_PARSER_FRAME_ERROR_NO_STX, "", 5},
        {"too short", "\x02" "A\x03", M_PARSER_FRAME_LRC_ETX, M_PARSER_FRAME_ERROR_INVALID, "", 3},
        {"lrc without etx", frame("AB", 'A' ^ 'B'), 0, M_PARSER_FRAME_ERROR_SUCCESS, "AB", 0},
        {"lrc with stx", frame("AB", 'A' ^ 'B' ^ 0x02 ^ 0x03), M_PARSER_FRAME_LRC_STX | M_PARSER_FRAME_LRC_ETX, M_PARSER_FRAME_ERROR_SUCCESS, "AB", 0},
        {"three bytes", frame("", 0x03), M_PARSER_FRAME_LRC_ETX, M_PARSER_FRAME_ERROR_INVALID, "", 3},
        {"lrc is etx byte", frame("", 0x00) + "\x03", 0, M_PARSER_FRAME_ERROR_SUCCESS, "", 1},
    };
    for (const auto &c : cases) {
        auto                 p     = owned(c.in);
        const unsigned char *start = M_parser_peek(p.get());
        // A non-null dummy value, so the null check in the failure branch proves that the call
        // itself resets the output.
        M_parser_t          *msg   = reinterpret_cast<M_parser_t *>(1);
        EXPECT_EQ(M_parser_read_stxetxlrc_message(p.get(), &msg, c.flags), c.want) << c.name;
        EXPECT_EQ(M_parser_len(p.get()), c.want_left) << c.name;
        // A wrong check byte still consumes the frame and returns the message, so the caller owns
        // and must destroy it in this error case too.
        if (c.want == M_PARSER_FRAME_ERROR_SUCCESS || c.want == M_PARSER_FRAME_ERROR_LRC_CALC_FAILED) {
            ASSERT_NE(msg, nullptr) << c.name;
            // The frame's bytes in the source have already been wiped by now, so the message must
            // hold its own copy.
            EXPECT_EQ(rest(msg), c.want_msg) << c.name;
            // The consumed frame is wiped.
            size_t used = c.in.size() - c.want_left;
            EXPECT_EQ(bytes(start, start + used), bytes(used, 0xFF)) << c.name;
            M_parser_destroy(msg);
        } else {
            EXPECT_EQ(msg, nullptr) << c.name;
            // The other errors leave the input whole, which lets a caller append more bytes and
            // try again.
            EXPECT_EQ(rest(p.get()), c.in) << c.name; // unchanged
        }
    }

    // With a mark set the frame stays readable and can be rewound.
    auto p = owned(full);
    M_parser_mark(p.get());
    M_parser_t *msg = nullptr;
    ASSERT_EQ(M_parser_read_stxetxlrc_message(p.get(), &msg, M_PARSER_FRAME_LRC_ETX), M_PARSER_FRAME_ERROR_SUCCESS);
    M_parser_destroy(msg);
    // Covers STX, two message bytes, ETX and the check byte. The mark delays the wipe, so all 5
    // come back unchanged.
    EXPECT_EQ(M_parser_mark_rewind(p.get()), 5u);
    EXPECT_EQ(rest(p.get()), full);

    EXPECT_EQ(M_parser_read_stxetxlrc_message(p.get(), nullptr, 0), M_PARSER_FRAME_ERROR_INVALID);
    EXPECT_EQ(M_parser_read_stxetxlrc_message(nullptr, &msg, 0), M_PARSER_FRAME_ERROR_INVALID);
}

// Feeds two frames one byte at a time and tries to read after each byte, as a caller would with a
// slow connection. Incomplete frames must report an error without losing what has arrived.
TEST(Parser, FramesArriveInPieces)
{
    // 'H' ^ 'I' ^ 0x03 is 0x02, the same value as STX. The byte after ETX must therefore be taken
    // as the check byte and not as the start of the next frame.
    const unsigned char lrc1 = 'H' ^ 'I' ^ 0x03;
    const unsigned char lrc2 = 'Y' ^ 'O' ^ 0x03;
    const std::string   wire = frame("HI", lrc1) + frame("YO", lrc2);
    auto                p    = owned("");
    std::vector<std::string> got;
    for (char ch : wire) {
        M_parser_append(p.get(), reinterpret_cast<const unsigned char *>(&ch), 1);
        M_parser_t *msg = nullptr;
        auto        rc  = M_parser_read_stxetxlrc_message(p.get(), &msg, M_PARSER_FRAME_LRC_ETX);
        if (rc == M_PARSER_FRAME_ERROR_SUCCESS) {
            got.push_back(rest(msg));
            M_parser_destroy(msg);
        } else {
            // Errors for a frame still in progress. After "\x02HI\x03" the check byte is what is
            // missing, and the fifth byte then completes the frame.
            EXPECT_TRUE(rc == M_PARSER_FRAME_ERROR_INVALID || rc == M_PARSER_FRAME_ERROR_NO_ETX ||
                        rc == M_PARSER_FRAME_ERROR_NO_LRC);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"HI", "YO"}));
    // Nothing is left over, so each frame was consumed exactly once and the second started at its
    // own STX.
    EXPECT_EQ(M_parser_len(p.get()), 0u);
}

} // namespace
