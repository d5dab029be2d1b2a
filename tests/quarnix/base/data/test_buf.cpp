/*
 * Exercises the growing byte buffer behind M_buf_t: lifecycle, growth, removal from both ends,
 * appends of its own contents, and the exact bytes that the append calls produce. The Buf wrapper
 * owns one buffer, so a test that hands the buffer to a finish or merge call itself must clear the
 * pointer before the destructor runs. The first tests drive a buffer step by step and compare it
 * with literal text or with a std::string model kept alongside. The table tests pass lambdas to
 * run_cases(), which gives each one a new buffer and checks both the returned value and the
 * resulting contents.
 */
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

/* Owns a buffer for one test; contents() reads it without finishing. */
struct Buf {
    M_buf_t *b = M_buf_create();
    // After finish() this runs with nullptr, so M_buf_cancel() has to accept that;
    // FinishOfNeverWrittenIsNull also calls it that way directly.
    ~Buf() { M_buf_cancel(b); }
    std::string contents() const
    {
        // A buffer that was never written peeks as NULL and becomes an empty string here. A test
        // that must tell "never written" from "emptied" has to look at M_buf_peek() itself.
        const char *p = M_buf_peek(b);
        // The explicit length keeps NUL bytes inside the contents; stopping at the first NUL would
        // hide everything after it.
        return p == nullptr ? std::string() : std::string(p, M_buf_len(b));
    }
    std::string finish()
    {
        size_t len = 0;
        // Finishing ends the buffer and hands its text to the caller. That is why b is cleared
        // next, which keeps the destructor away from it, and why the text is released with
        // M_free() once it is copied.
        char *p    = M_buf_finish_str(b, &len);
        b          = nullptr;
        // The marker keeps a NULL result apart from an allocated empty string, which comes back as
        // "".
        std::string r = p == nullptr ? std::string("<null>") : std::string(p, len);
        M_free(p);
        return r;
    }
};

// Builds expected values that may hold NUL bytes. A literal converted to std::string would end at
// the first NUL, while bytes({0x00, 0x99}) has size 2.
std::string bytes(std::initializer_list<int> l)
{
    std::string s;
    for (int c : l)
        s.push_back(static_cast<char>(c));
    return s;
}

/* ---- lifecycle ------------------------------------------------------------ */

TEST(Buf, FinishOfNeverWrittenIsNull)
{
    Buf a;
    // An empty string, a zero count and a NULL string add nothing and do not count as a write
    // either, so peek still gives NULL afterwards.
    M_buf_add_str(a.b, "");
    M_buf_add_bytes(a.b, "x", 0);
    M_buf_add_str(a.b, nullptr);
    EXPECT_EQ(M_buf_peek(a.b), nullptr);
    // Starts at a non-zero value so that the 0 stored by the finish call can be seen.
    size_t len = 9;
    EXPECT_EQ(M_buf_finish(a.b, &len), nullptr);
    // The finish call consumed the buffer even though it returned NULL.
    a.b = nullptr;
    EXPECT_EQ(len, 0u);

    Buf e;
    // One byte that is written and then cut away is enough to change the result of finishing from
    // NULL to an empty string.
    M_buf_add_str(e.b, "a");
    M_buf_truncate(e.b, 0);
    EXPECT_EQ(e.finish(), ""); /* allocated empty string, not NULL */

    len = 9;
    EXPECT_EQ(M_buf_finish(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
    M_buf_cancel(nullptr);
    EXPECT_EQ(M_buf_len(nullptr), 0u);
    EXPECT_EQ(M_buf_alloc_size(nullptr), 0u);
}

TEST(Buf, CapacityStartsAt1024AndDoubles)
{
    Buf a;
    EXPECT_EQ(M_buf_alloc_size(a.b), 1024u);
    // 2000 bytes do not fit in 1024, so the size doubles once to 2048.
    M_buf_add_fill(a.b, 'x', 2000);
    EXPECT_EQ(M_buf_alloc_size(a.b), 2048u);
    M_buf_add_fill(a.b, 'x', 48);
    EXPECT_EQ(M_buf_alloc_size(a.b), 2048u); /* exactly full: the NUL has its own byte */
    // 2048 + 5000 = 7048 bytes. Doubling goes past 4096, which is still too small, and ends at
    // 8192.
    M_buf_add_fill(a.b, 'y', 5000);
    EXPECT_EQ(M_buf_alloc_size(a.b), 8192u);
    EXPECT_EQ(M_buf_len(a.b), 7048u);
    // The terminator sits one past the contents and is not counted in the length.
    EXPECT_EQ(M_buf_peek(a.b)[7048], '\0');

    Buf s;
    // The first write of a single byte leaves the reported size at the starting value.
    M_buf_add_byte(s.b, 'a');
    EXPECT_EQ(M_buf_alloc_size(s.b), 1024u);
}

TEST(Buf, DropTruncateWipeRemovedBytes)
{
    Buf a;
    M_buf_add_str(a.b, "abcdef");
    // Keeps the old start of the contents, because after the drop a new peek would begin at "def"
    // and the removed bytes could not be reached. The pointer is read before the next append,
    // which may move the contents.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(M_buf_peek(a.b));
    M_buf_drop(a.b, 3);
    // Dropped bytes are overwritten with 0xFF; positions 0 to 2 held "abc".
    EXPECT_EQ(p[0], 0xFF);
    EXPECT_EQ(p[2], 0xFF);
    M_buf_add_str(a.b, "gh");
    EXPECT_EQ(a.contents(), "defgh");

    // Peeked again because the start has moved: q[0] is now 'd', and the truncation below removes
    // "fgh" at positions 2 to 4.
    const unsigned char *q = reinterpret_cast<const unsigned char *>(M_buf_peek(a.b));
    M_buf_truncate(a.b, 2);
    EXPECT_EQ(a.contents(), "de");
    // The first removed position holds the new terminator, so the 0xFF pattern starts one byte
    // later.
    EXPECT_EQ(q[2], '\0');
    EXPECT_EQ(q[3], 0xFF);
    EXPECT_EQ(q[4], 0xFF);
    M_buf_truncate(a.b, 10); /* longer: no change */
    EXPECT_EQ(a.contents(), "de");

    M_buf_drop(a.b, 100); /* more than held */
    EXPECT_EQ(M_buf_len(a.b), 0u);
    // An emptied buffer still peeks as an empty string, unlike one that was never written.
    EXPECT_STREQ(M_buf_peek(a.b), "");
}

TEST(Buf, DropThenGrowCompactsAndKeepsContents)
{
    Buf a;
    std::string want;
    // The numbers 0 to 2999 make 10890 digits and the drops take 2141 of them, so 8749 bytes
    // remain. The buffer therefore has to grow several times while its contents no longer start
    // where they were first written.
    for (int i = 0; i < 3000; i++) {
        M_buf_add_uint(a.b, static_cast<uint64_t>(i));
        want += std::to_string(i);
        if (i % 7 == 0) {
            M_buf_drop(a.b, 5);
            // At i = 0 a single byte is held, so the drop of 5 removes just that one and the model
            // has to clamp in the same way.
            want.erase(0, std::min<size_t>(5, want.size()));
        }
    }
    EXPECT_EQ(a.contents(), want);
    // The finished text must begin at the first byte still held, not at the bytes dropped before
    // it.
    EXPECT_EQ(a.finish(), want);
}

TEST(Buf, MergeTrimAndJoin)
{
    Buf a, d;
    M_buf_add_str(a.b, "abcdef");
    // Gives the source a dropped front, so the merge has to take "defgh" and leave the removed
    // "abc" behind.
    M_buf_drop(a.b, 3);
    M_buf_add_str(a.b, "gh");
    M_buf_add_str(d.b, "[");
    M_buf_merge(d.b, a.b);
    // The merge consumed its source, so the wrapper must not cancel it again.
    a.b = nullptr;
    EXPECT_EQ(d.contents(), "[defgh");

    Buf t;
    M_buf_add_str(t.b, " \t x y \r\n");
    // Whitespace goes from both ends, while the space between x and y stays.
    M_buf_trim(t.b);
    EXPECT_EQ(t.contents(), "x y");

    // A NULL element joins as an empty string and keeps its separators, which gives "a,,c".
    const char *strs[] = {"a", nullptr, "c"};
    Buf j;
    M_buf_bjoin_str(j.b, ',', strs, 3);
    M_buf_add_byte(j.b, '|');
    // With a count of 1 no separator is written, so just "a" follows the bar.
    M_buf_sjoin_str(j.b, "--", strs, 1);
    EXPECT_EQ(j.contents(), "a,,c|a");

    // The middle buffer is never written and joins as empty text between two separators.
    M_buf_t *parts[3] = {M_buf_create(), M_buf_create(), M_buf_create()};
    M_buf_add_str(parts[0], "x");
    M_buf_add_str(parts[2], "z");
    Buf jb;
    M_buf_sjoin_buf(jb.b, ", ", parts, 3);
    EXPECT_EQ(jb.contents(), "x, , z");
}

TEST(Buf, AppendOwnContentsAcrossGrowth)
{
    Buf a;
    M_buf_add_fill(a.b, 'q', 1000);
    M_buf_add_str(a.b, "tail");
    M_buf_drop(a.b, 10);
    /* 994 bytes held in a 1024 block: appending them all must grow it. */
    M_buf_add_bytes(a.b, M_buf_peek(a.b), M_buf_len(a.b));
    // 1000 fill bytes plus "tail" minus the 10 dropped leave 990 + 4 = 994 bytes. The doubled
    // result shows that the source was still read correctly although it lay in the block being
    // replaced.
    std::string half = std::string(990, 'q') + "tail";
    EXPECT_EQ(a.contents(), half + half);
    // The source is again inside the buffer: offset 986 is four bytes before the first "tail", so
    // the 8 bytes are "qqqqtail", padded on the left to 10.
    EXPECT_TRUE(M_buf_add_bytes_just(a.b, M_buf_peek(a.b) + 986, 8, M_STR_JUSTIFY_RIGHT, ' ', 10));
    EXPECT_EQ(a.contents().substr(half.size() * 2), "  qqqqtail");

    Buf s;
    M_buf_add_str(s.b, "abc");
    // The source's own terminator is overwritten by this append, so its length has to be settled
    // before copying starts. "abc" becomes "abcabc", and offset 4 of that then yields "bc".
    M_buf_add_str(s.b, M_buf_peek(s.b));
    M_buf_add_str(s.b, M_buf_peek(s.b) + 4);
    EXPECT_EQ(s.contents(), "abcabcbc");
    // Quote and escape are both 'c', so each c in "abcabcbc" is doubled and one more is put at
    // either end. The appended part is "cabccabccbccc".
    M_buf_add_str_quoted(s.b, 'c', 'c', nullptr, false, M_buf_peek(s.b));
    EXPECT_EQ(s.contents(), "abcabcbccabccabccbccc");

    Buf h;
    M_buf_add_str(h.b, "0a1B");
    // The hex digits are read from the buffer while the decoded bytes are appended behind them, so
    // the four digits stay in front of the two new bytes.
    EXPECT_TRUE(M_buf_add_bytes_hex(h.b, M_buf_peek(h.b)));
    EXPECT_EQ(h.contents(), "0a1B\x0a\x1b");
}

TEST(Buf, IntegerDigitsAtPowersOfTen)
{
    Buf a;
    std::string want;
    uint64_t p = 1;
    // p runs from 1 to 10^19, the largest power of ten that fits in 64 bits. The multiplication
    // after the last round wraps, which is defined for unsigned values, and its result is not
    // used.
    for (int i = 0; i < 20; i++, p *= 10) {
        // p - 1 and p sit on either side of a change in digit count, such as 99 and 100, where a
        // wrong count would lose or add a digit.
        M_buf_add_uint(a.b, p - 1);
        M_buf_add_byte(a.b, ' ');
        M_buf_add_uint(a.b, p);
        M_buf_add_byte(a.b, ' ');
        // The remainder keeps the cast within int64_t. Powers up to 10^18 pass unchanged, while
        // 10^19 becomes 776627963145224193.
        M_buf_add_int(a.b, -static_cast<int64_t>(p % 9223372036854775807ULL));
        M_buf_add_byte(a.b, ' ');
        want += std::to_string(p - 1) + " " + std::to_string(p) + " " +
                std::to_string(-static_cast<int64_t>(p % 9223372036854775807ULL)) + " ";
    }
    EXPECT_EQ(a.contents(), want);
}

TEST(Buf, StringsFillingTheBlockExactly)
{
    /* Strings that end at, just before and just past the block's end. */
    for (size_t pre : {990u, 991u, 992u, 993u, 1000u, 1023u}) {
        SCOPED_TRACE(pre);
        Buf a;
        M_buf_add_fill(a.b, '.', pre);
        // 33 bytes, so a prefix of 991 ends at exactly 1024, 990 ends one byte before that and 992
        // one byte after.
        std::string s(1024 - 991, 'w');
        M_buf_add_str(a.b, s.c_str());
        // A further append shows that the contents and the write position are still right after
        // the block was filled.
        M_buf_add_str(a.b, "end");
        EXPECT_EQ(a.contents(), std::string(pre, '.') + s + "end");
        EXPECT_EQ(M_buf_peek(a.b)[M_buf_len(a.b)], '\0');
    }
}

TEST(Buf, RandomOperationsMatchAStringModel)
{
    // The fixed seed makes a failure repeat with the same sequence of operations on the next run.
    std::mt19937 rng(1105);
    for (int round = 0; round < 20; round++) {
        Buf a;
        std::string model;
        for (int step = 0; step < 400; step++) {
            // Ranges from 0 to 699, so the operations include zero lengths, counts beyond what is
            // held and sizes that force growth.
            size_t n = rng() % 700;
            switch (rng() % 6) {
                case 0:
                    M_buf_add_fill(a.b, static_cast<unsigned char>('a' + step % 26), n);
                    model.append(n, static_cast<char>('a' + step % 26));
                    break;
                case 1:
                    M_buf_drop(a.b, n);
                    // The model clamps because M_buf_drop() accepts more than is held and then
                    // empties the buffer.
                    model.erase(0, std::min(n, model.size()));
                    break;
                case 2:
                    // Truncating to a longer length changes nothing in the buffer, but resize()
                    // would pad the model with NUL bytes, so the step is skipped then.
                    if (n < model.size()) {
                        M_buf_truncate(a.b, n);
                        model.resize(n);
                    }
                    break;
                case 3: {
                    std::string s(n % 40, 'k');
                    M_buf_add_str(a.b, s.c_str());
                    model += s;
                    break;
                }
                case 4: {
                    // rng() yields 32-bit values, so subtracting 2^31 covers -2147483648 to
                    // 2147483647 and both signs occur.
                    const int64_t v = static_cast<int64_t>(rng()) - 2147483648LL;
                    M_buf_add_int(a.b, v);
                    model += std::to_string(v);
                    break;
                }
                default: {
                    size_t len = 0;
                    // One more than n, because a request for 0 bytes returns NULL.
                    size_t want = n + 1;
                    unsigned char *w = M_buf_direct_write_start(a.b, &want);
                    ASSERT_NE(w, nullptr);
                    // On return want holds the room available, which may be more than was asked
                    // for. Only n bytes are written, so n = 0 also tests a direct write that ends
                    // with nothing added.
                    len = std::min(want, n);
                    std::memset(w, 'd', len);
                    // The bytes become part of the contents here; until this call the length does
                    // not include them.
                    M_buf_direct_write_end(a.b, len);
                    model.append(len, 'd');
                    break;
                }
            }
            // Checked after every step and fatal on mismatch, so the test stops at the operation
            // that broke the contents instead of reporting later effects.
            ASSERT_EQ(a.contents(), model);
            // Before the first real write there is no text and hence no terminator to look at.
            if (M_buf_peek(a.b) != nullptr) {
                ASSERT_EQ(M_buf_peek(a.b)[model.size()], '\0');
            }
            ASSERT_LE(model.size(), M_buf_alloc_size(a.b));
        }
        const std::string fin = a.finish();
        // An empty model does not tell whether the buffer was never written, which finishes as
        // NULL, or written and emptied, which finishes as "". Both results are accepted.
        if (model.empty()) {
            EXPECT_TRUE(fin.empty() || fin == "<null>");
        } else {
            EXPECT_EQ(fin, model);
        }
    }
}

TEST(Buf, DirectWrite)
{
    Buf a;
    M_buf_add_str(a.b, "ab");
    // In and out: the bytes wanted on entry, and at least that many available on return.
    size_t len = 3;
    unsigned char *w = M_buf_direct_write_start(a.b, &len);
    ASSERT_NE(w, nullptr);
    EXPECT_GE(len, 3u);
    std::memcpy(w, "cde", 3);
    // Reports the bytes really written, which may be fewer than the room offered. The contents
    // must end in a NUL again afterwards.
    M_buf_direct_write_end(a.b, 3);
    EXPECT_EQ(a.contents(), "abcde");
    EXPECT_EQ(M_buf_peek(a.b)[5], '\0');
    // A zero request and a missing length pointer are both refused with NULL.
    len = 0;
    EXPECT_EQ(M_buf_direct_write_start(a.b, &len), nullptr);
    EXPECT_EQ(M_buf_direct_write_start(a.b, nullptr), nullptr);
}

/* ---- appends with exact bytes ---------------------------------------------------- */

struct AppendCase {
    const char *name;
    std::function<bool(M_buf_t *)> op; /* returns the call's result (true for void calls) */
    // A failing call may still leave output, so want is checked in both cases. For instance,
    // writing 12345 with a width of 3 returns false yet adds "345".
    bool ok;
    // Held as std::string so that the expected bytes can contain NUL.
    std::string want;
};

void run_cases(const std::vector<AppendCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Buf a;
        // The buffer is not empty when the call runs, so one that overwrites or removes earlier
        // contents is caught even where it should add nothing.
        M_buf_add_str(a.b, "<");
        EXPECT_EQ(c.op(a.b), c.ok);
        EXPECT_EQ(a.contents(), "<" + c.want);
    }
}

TEST(BufAppend, PlainAndTransform)
{
    // The case changes touch ASCII letters alone, so the byte 0xE9 passes through unchanged. A
    // length limit applies before the transform: the first 4 bytes of "ab   cd" are "ab" and two
    // spaces, which trim to "ab".
    run_cases({
        {"str_max", [](M_buf_t *b) { M_buf_add_str_max(b, "abcdef", 3); return true; }, true, "abc"},
        {"str_max0", [](M_buf_t *b) { M_buf_add_str_max(b, "abcdef", 0); return true; }, true, ""},
        {"upper", [](M_buf_t *b) { M_buf_add_str_upper(b, "aBc1\xe9"); return true; }, true, "ABC1\xe9"},
        {"lower", [](M_buf_t *b) { M_buf_add_str_lower(b, "AbC"); return true; }, true, "abc"},
        {"ltrim+rtrim+upper",
         [](M_buf_t *b) {
             M_buf_add_str_transform(b, M_BUF_TRANSFORM_LTRIM | M_BUF_TRANSFORM_RTRIM | M_BUF_TRANSFORM_UPPER,
                                     "  a b \n");
             return true;
         },
         true, "A B"},
        {"all space trimmed",
         [](M_buf_t *b) { M_buf_add_str_transform(b, M_BUF_TRANSFORM_LTRIM, "   "); return true; }, true, ""},
        {"max_transform",
         [](M_buf_t *b) { M_buf_add_str_max_transform(b, M_BUF_TRANSFORM_RTRIM, "ab   cd", 4); return true; },
         true, "ab"},
        {"fill", [](M_buf_t *b) { M_buf_add_fill(b, '*', 3); return true; }, true, "***"},
        {"uint", [](M_buf_t *b) { M_buf_add_uint(b, UINT64_MAX); return true; }, true, "18446744073709551615"},
        {"int min", [](M_buf_t *b) { M_buf_add_int(b, INT64_MIN); return true; }, true, "-9223372036854775808"},
        {"ptr null", [](M_buf_t *b) { M_buf_add_ptr(b, nullptr); return true; }, true, "0x0"},
        {"ptr", [](M_buf_t *b) { M_buf_add_ptr(b, reinterpret_cast<void *>(0xABCD)); return true; }, true,
         "0xabcd"},
    });
}

TEST(BufAppend, JustifiedAndNumeric)
{
    // Plain right justification cuts on the left, so 12345 in 3 gives "345", while the TRUNC_RIGHT
    // form keeps "123". Centring "7" in 4 puts the odd pad character on the right, giving "0070".
    // A sign counts towards the width: -42 in 5 is "-0042". BCD packs two digits per byte, so 123
    // needs two bytes, 01 23, and does not fit in one.
    run_cases({
        {"str_just 0007", [](M_buf_t *b) { return M_buf_add_str_just(b, "7", M_STR_JUSTIFY_RIGHT, '0', 4); }, true,
         "0007"},
        {"str_just trunc left",
         [](M_buf_t *b) { return M_buf_add_str_just(b, "12345", M_STR_JUSTIFY_RIGHT, ' ', 3); }, true, "345"},
        {"str_just trunc right",
         [](M_buf_t *b) { return M_buf_add_str_just(b, "12345", M_STR_JUSTIFY_RIGHT_TRUNC_RIGHT, ' ', 3); }, true,
         "123"},
        {"str_just notrunc fails",
         [](M_buf_t *b) { return M_buf_add_str_just(b, "12345", M_STR_JUSTIFY_RIGHT_NOTRUNC, ' ', 3); }, false,
         ""},
        {"str_just centre", [](M_buf_t *b) { return M_buf_add_str_just(b, "7", M_STR_JUSTIFY_CENTER, '0', 4); },
         true, "0070"},
        {"str_just left", [](M_buf_t *b) { return M_buf_add_str_just(b, "ab", M_STR_JUSTIFY_LEFT, '.', 4); },
         true, "ab.."},
        {"str_just no fill short",
         [](M_buf_t *b) { return M_buf_add_str_just(b, "ab", M_STR_JUSTIFY_TRUNC_RIGHT, '.', 4); }, true, "ab"},
        {"str_just null", [](M_buf_t *b) { return M_buf_add_str_just(b, nullptr, M_STR_JUSTIFY_LEFT, '-', 3); },
         true, "---"},
        {"str_just width 0", [](M_buf_t *b) { return M_buf_add_str_just(b, "ab", M_STR_JUSTIFY_LEFT, '-', 0); },
         false, ""},
        {"str_just_transform",
         [](M_buf_t *b) {
             return M_buf_add_str_just_transform(b, M_BUF_TRANSFORM_UPPER | M_BUF_TRANSFORM_LTRIM, "  ab",
                                                 M_STR_JUSTIFY_RIGHT, ' ', 4);
         },
         true, "  AB"},
        {"bytes_just", [](M_buf_t *b) { return M_buf_add_bytes_just(b, "a\0b", 3, M_STR_JUSTIFY_LEFT, 'x', 5); },
         true, std::string("a\0bxx", 5)},
        {"uint_just fits", [](M_buf_t *b) { return M_buf_add_uint_just(b, 12345, 7); }, true, "0012345"},
        {"uint_just short", [](M_buf_t *b) { return M_buf_add_uint_just(b, 12345, 3); }, false, "345"},
        {"uint_just 0", [](M_buf_t *b) { return M_buf_add_uint_just(b, 1, 0); }, false, ""},
        {"int_just neg", [](M_buf_t *b) { return M_buf_add_int_just(b, -42, 5); }, true, "-0042"},
        {"int_just min", [](M_buf_t *b) { return M_buf_add_int_just(b, INT64_MIN, 20); }, true,
         "-9223372036854775808"},
        {"uinthex", [](M_buf_t *b) { return M_buf_add_uinthex(b, 0xBEEF, false, 6); }, true, "00beef"},
        {"uinthex upper nopad", [](M_buf_t *b) { return M_buf_add_uinthex(b, 0xBEEF, true, 0); }, true, "BEEF"},
        {"uinthex too wide", [](M_buf_t *b) { return M_buf_add_uinthex(b, 0xBEEF, true, 3); }, false, ""},
        {"bytehex", [](M_buf_t *b) { M_buf_add_bytehex(b, 0x0A, true); return true; }, true, "0A"},
        {"uintbin be", [](M_buf_t *b) { return M_buf_add_uintbin(b, 0x1234, 2, M_BUF_BIG_ENDIAN); }, true,
         bytes({0x12, 0x34})},
        {"uintbin le", [](M_buf_t *b) { return M_buf_add_uintbin(b, 0x1234, 2, M_BUF_LITTLE_ENDIAN); }, true,
         bytes({0x34, 0x12})},
        {"uintbin le 4", [](M_buf_t *b) { return M_buf_add_uintbin(b, 0x1234, 4, M_BUF_LITTLE_ENDIAN); }, true,
         bytes({0x34, 0x12, 0, 0})},
        {"uintbin too big", [](M_buf_t *b) { return M_buf_add_uintbin(b, 0x10000, 2, M_BUF_BIG_ENDIAN); }, false,
         ""},
        {"uintbin 9 bytes", [](M_buf_t *b) { return M_buf_add_uintbin(b, 1, 9, M_BUF_BIG_ENDIAN); }, false, ""},
        {"uintbin 8 bytes", [](M_buf_t *b) { return M_buf_add_uintbin(b, UINT64_MAX, 8, M_BUF_BIG_ENDIAN); },
         true, std::string(8, '\xff')},
        {"uintstrbin hex", [](M_buf_t *b) { return M_buf_add_uintstrbin(b, "0x0102", 16, 2, M_BUF_BIG_ENDIAN); },
         true, bytes({1, 2})},
        {"uintstrbin bad", [](M_buf_t *b) { return M_buf_add_uintstrbin(b, "zz", 10, 2, M_BUF_BIG_ENDIAN); },
         false, ""},
        {"uintstrbin empty", [](M_buf_t *b) { return M_buf_add_uintstrbin(b, "", 10, 2, M_BUF_BIG_ENDIAN); },
         false, ""},
        {"bcd 123 in 1", [](M_buf_t *b) { return M_buf_add_uintbcd(b, 123, 1); }, false, ""},
        {"bcd 123 in 2", [](M_buf_t *b) { return M_buf_add_uintbcd(b, 123, 2); }, true, bytes({0x01, 0x23})},
        {"bcd 1234 in 3", [](M_buf_t *b) { return M_buf_add_uintbcd(b, 1234, 3); }, true,
         bytes({0x00, 0x12, 0x34})},
        {"bcd 5", [](M_buf_t *b) { return M_buf_add_uintbcd(b, 5, 1); }, true, bytes({0x05})},
        {"bcd 0", [](M_buf_t *b) { return M_buf_add_uintbcd(b, 0, 1); }, true, bytes({0x00})},
        {"strbcd", [](M_buf_t *b) { return M_buf_add_uintstrbcd(b, "99", 10, 2); }, true, bytes({0x00, 0x99})},
        {"str_hex", [](M_buf_t *b) { M_buf_add_str_hex(b, "\x0a\xff", 2); return true; }, true, "0AFF"},
        {"bytes_hex", [](M_buf_t *b) { return M_buf_add_bytes_hex(b, "0a1B"); }, true, bytes({0x0A, 0x1B})},
        {"bytes_hex space", [](M_buf_t *b) { return M_buf_add_bytes_hex(b, "0a 1B 2 "); }, true,
         bytes({0x0A, 0x1B})},
        {"bytes_hex bad", [](M_buf_t *b) { return M_buf_add_bytes_hex(b, "0G"); }, false, ""},
        {"bytes_hex odd", [](M_buf_t *b) { return M_buf_add_bytes_hex(b, "0a1"); }, false, ""},
        {"bytes_hex empty", [](M_buf_t *b) { return M_buf_add_bytes_hex(b, ""); }, true, ""},
    });
    // Kept outside the table because run_cases() supplies a real buffer to its calls.
    EXPECT_FALSE(M_buf_add_bytes_hex(nullptr, "00"));
}

TEST(BufAppend, Money)
{
    // The forms without dot write whole cents, so "-0.05" becomes "-5". Limits count the sign and
    // the point: "-12.34" becomes the five characters "-1234", too long for 4. The justified dot
    // form writes its sign first, so -1234 in a width of 5 fails with "-" already added. One cent
    // above INT64_MAX fails and adds nothing.
    run_cases({
        {"money", [](M_buf_t *b) { return M_buf_add_money(b, "12.34", 10); }, true, "1234"},
        {"money neg", [](M_buf_t *b) { return M_buf_add_money(b, "-0.05", 10); }, true, "-5"},
        {"money too long", [](M_buf_t *b) { return M_buf_add_money(b, "-12.34", 4); }, false, ""},
        {"money overflow", [](M_buf_t *b) { return M_buf_add_money(b, "92233720368547758.08", 30); }, false, ""},
        {"int_money", [](M_buf_t *b) { return M_buf_add_int_money(b, 1234, 4); }, true, "1234"},
        {"money_dot", [](M_buf_t *b) { return M_buf_add_money_dot(b, "1,234.5", 10); }, true, "1234.50"},
        {"int_money_dot neg", [](M_buf_t *b) { return M_buf_add_int_money_dot(b, -5, 10); }, true, "-0.05"},
        {"int_money_dot", [](M_buf_t *b) { return M_buf_add_int_money_dot(b, 1234, 5); }, true, "12.34"},
        {"int_money_dot long", [](M_buf_t *b) { return M_buf_add_int_money_dot(b, 1234, 4); }, false, ""},
        {"int_money_dot min", [](M_buf_t *b) { return M_buf_add_int_money_dot(b, INT64_MIN, 30); }, true,
         "-92233720368547758.08"},
        {"money_just", [](M_buf_t *b) { return M_buf_add_money_just(b, "-1.5", 6); }, true, "-00150"},
        {"int_money_just", [](M_buf_t *b) { return M_buf_add_int_money_just(b, 1234, 8); }, true, "00001234"},
        {"int_money_dot_just", [](M_buf_t *b) { return M_buf_add_int_money_dot_just(b, 1234, 8); }, true,
         "00012.34"},
        {"int_money_dot_just neg", [](M_buf_t *b) { return M_buf_add_int_money_dot_just(b, -1234, 8); }, true,
         "-0012.34"},
        {"int_money_dot_just short", [](M_buf_t *b) { return M_buf_add_int_money_dot_just(b, -1234, 5); }, false,
         "-"},
        {"money_dot_just", [](M_buf_t *b) { return M_buf_add_money_dot_just(b, "7", 6); }, true, "007.00"},
    });
}

TEST(BufAppend, Decimal)
{
    M_decimal_t d;
    M_decimal_from_int(&d, -12345, 3); /* -12.345 */
    M_decimal_t z;
    M_decimal_from_int(&z, 5, 2); /* 0.05 */
    // A places value of -1 keeps the number's own scale, and a maximum of 0 sets no limit.
    // Rounding to 2 places turns -12.345 into -12.35, and the implied form then drops the point. A
    // maximum of 4 returns false but leaves the last four characters, ".345", whereas the
    // justified form adds nothing when the seven characters exceed its width. The lambdas hold d
    // and z by reference, so both must outlive this call.
    run_cases({
        {"text", [&](M_buf_t *b) { return M_buf_add_decimal(b, &d, false, -1, 0); }, true, "-12.345"},
        {"rounded", [&](M_buf_t *b) { return M_buf_add_decimal(b, &d, false, 2, 0); }, true, "-12.35"},
        {"implied", [&](M_buf_t *b) { return M_buf_add_decimal(b, &d, true, 2, 0); }, true, "-1235"},
        {"max cuts left", [&](M_buf_t *b) { return M_buf_add_decimal(b, &d, false, -1, 4); }, false, ".345"},
        {"max fits", [&](M_buf_t *b) { return M_buf_add_decimal(b, &d, false, -1, 7); }, true, "-12.345"},
        {"bad places", [&](M_buf_t *b) { return M_buf_add_decimal(b, &d, false, 300, 0); }, false, ""},
        {"null", [&](M_buf_t *b) { return M_buf_add_decimal(b, nullptr, false, -1, 0); }, false, ""},
        {"just implied", [&](M_buf_t *b) { return M_buf_add_decimal_just(b, &d, true, 2, 7); }, true, "-001235"},
        {"just text", [&](M_buf_t *b) { return M_buf_add_decimal_just(b, &d, false, -1, 9); }, true, "-0012.345"},
        {"just small", [&](M_buf_t *b) { return M_buf_add_decimal_just(b, &z, false, 4, 8); }, true, "000.0500"},
        {"just too long", [&](M_buf_t *b) { return M_buf_add_decimal_just(b, &d, false, -1, 6); }, false, ""},
    });
}

TEST(BufAppend, CodecsAndText)
{
    // BASE64ORHEX picks the format while decoding and names no single one to write, so encoding
    // with it fails. Quotes are added when the text holds a listed character, the quote or the
    // escape, or when quoting is forced. The line cases compare the returned count inside the
    // lambda because the table holds a bool; without truncation, text that needs more lines than
    // allowed returns 0 and adds nothing.
    run_cases({
        {"encode b64", [](M_buf_t *b) { return M_buf_add_encode(b, "abc", 3, 0, M_BINCODEC_BASE64); }, true,
         "YWJj"},
        {"encode hex", [](M_buf_t *b) { return M_buf_add_encode(b, "\x0a\xff", 2, 0, M_BINCODEC_HEX); }, true,
         "0AFF"},
        {"encode b32", [](M_buf_t *b) { return M_buf_add_encode(b, "a", 1, 0, M_BINCODEC_BASE32); }, true,
         "ME======"},
        {"encode 2 fails", [](M_buf_t *b) { return M_buf_add_encode(b, "a", 1, 0, M_BINCODEC_BASE64ORHEX); },
         false, ""},
        {"encode empty", [](M_buf_t *b) { return M_buf_add_encode(b, "a", 0, 0, M_BINCODEC_BASE64); }, true, ""},
        {"decode", [](M_buf_t *b) { return M_buf_add_decode(b, "YWJj", 4, M_BINCODEC_BASE64); }, true, "abc"},
        {"decode auto hex", [](M_buf_t *b) { return M_buf_add_decode(b, "0AFF", 4, M_BINCODEC_BASE64ORHEX); },
         true, "\x0a\xff"},
        {"decode bad", [](M_buf_t *b) { return M_buf_add_decode(b, "YWJ!", 4, M_BINCODEC_BASE64); }, false, ""},
        {"replace",
         [](M_buf_t *b) {
             // Matches are taken from left to right without overlap: the first two of "aaa" become
             // b, the third a stays, and the pair after the dash becomes b.
             return M_buf_add_str_replace(b, "aaa-aa", "aa", "b");
         },
         true, "ba-b"},
        {"replace none", [](M_buf_t *b) { return M_buf_add_str_replace(b, "xyz", "q", "b"); }, true, "xyz"},
        {"replace delete", [](M_buf_t *b) { return M_buf_add_str_replace(b, "a.b.c", ".", nullptr); }, true,
         "abc"},
        {"replace empty pattern", [](M_buf_t *b) { return M_buf_add_str_replace(b, "abc", "", "x"); }, false, ""},
        {"replace own contents",
         [](M_buf_t *b) {
             // The source is the "<" that run_cases() put in the buffer. Unlike M_buf_add_bytes(),
             // replacing refuses to read from its own destination and leaves it unchanged.
             return M_buf_add_bytes_replace(b, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), 1,
                                            reinterpret_cast<const unsigned char *>("<"), 1,
                                            reinterpret_cast<const unsigned char *>("x"), 1);
         },
         false, ""},
        {"quoted doubles",
         [](M_buf_t *b) { M_buf_add_str_quoted(b, '"', '"', ",", false, "a\"b"); return true; }, true,
         "\"a\"\"b\""},
        {"quoted escape",
         [](M_buf_t *b) { M_buf_add_str_quoted(b, '\'', '\\', nullptr, false, "a\\b"); return true; }, true,
         "'a\\\\b'"},
        {"quoted by char", [](M_buf_t *b) { M_buf_add_str_quoted(b, '"', '\\', ",;", false, "a;b"); return true; },
         true, "\"a;b\""},
        {"quoted plain", [](M_buf_t *b) { M_buf_add_str_quoted(b, '"', '\\', ",", false, "ab"); return true; },
         true, "ab"},
        {"quoted always empty",
         [](M_buf_t *b) { M_buf_add_str_quoted(b, '"', '\\', nullptr, true, ""); return true; }, true, "\"\""},
        {"lines",
         [](M_buf_t *b) { return M_buf_add_str_lines(b, "hello world again", 3, 5, false, "\r\n") == 3; }, true,
         "hello\r\nworld\r\nagain\r\n"},
        {"lines no fit",
         [](M_buf_t *b) { return M_buf_add_str_lines(b, "hello world again", 2, 5, false, "\n") == 0; }, true,
         ""},
        {"lines truncate",
         [](M_buf_t *b) { return M_buf_add_str_lines(b, "hello world again", 2, 5, true, "\n") == 2; }, true,
         "hello\nworld\n"},
        {"lines no newline", [](M_buf_t *b) { return M_buf_add_str_lines(b, "a b", 1, 1, false, "") == 1; }, true,
         "a b"},
    });
}

TEST(BufAppend, EncodeDecodeInPlace)
{
    Buf a;
    M_buf_add_str(a.b, "abc");
    // Replaces the contents with their encoded form instead of appending it.
    EXPECT_TRUE(M_buf_encode(a.b, 0, M_BINCODEC_BASE64));
    EXPECT_EQ(a.contents(), "YWJj");
    EXPECT_TRUE(M_buf_decode(a.b, M_BINCODEC_BASE64));
    EXPECT_EQ(a.contents(), "abc");
    EXPECT_FALSE(M_buf_decode(a.b, M_BINCODEC_BASE64)); /* "abc" is not base64 */
    EXPECT_EQ(a.contents(), "abc");
    // A missing buffer counts as success here, whereas M_buf_add_bytes_hex() returns false for
    // one.
    EXPECT_TRUE(M_buf_encode(nullptr, 0, M_BINCODEC_HEX));

    /* Encoding the own contents across a growth of the block. */
    Buf big;
    // 3000 bytes turn into 6000 hex digits, twice the space the input takes.
    std::string raw(3000, '\x5a');
    M_buf_add_bytes(big.b, raw.data(), raw.size());
    EXPECT_TRUE(M_buf_encode(big.b, 0, M_BINCODEC_HEX));
    std::string want;
    for (int i = 0; i < 3000; i++)
        want += "5A";
    EXPECT_EQ(big.contents(), want);
}

} // namespace
