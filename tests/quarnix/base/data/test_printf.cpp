/*
 * Checks the library's printf engine by formatting known arguments and comparing the text and the
 * returned count with fixed results. A table of conversions goes through a small helper that
 * formats into a stack buffer. The later tests send output to a bounded buffer, an allocated
 * string, a byte buffer, a descriptor, a stdio stream and a library file, each with its own way of
 * signalling failure or an absent target. Long strings are used to force the output across
 * internal block and allocation boundaries.
 */
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// The engine accepts formats the compiler's printf checker rejects on purpose.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

// Formats into a fixed buffer and also checks that the returned count equals the text length. That
// check holds only while the output is under 1024 bytes, because the engine returns the full
// length even when it truncates.
std::string S(const char *fmt, ...)
{
    char    buf[1024];
    va_list ap;
    va_start(ap, fmt);
    size_t n = M_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    EXPECT_EQ(n, std::string(buf).size()) << fmt;
    return std::string(buf);
}

struct Case {
    // Only a label for failure messages. The real format string is the one given to S, so labels
    // such as "%d min" may carry extra words.
    const char *fmt;
    std::string got;
    std::string want;
};

TEST(Printf, Conversions)
{
    // A malformed specification prints the percent sign, then one question mark for each character
    // consumed up to the offending one, and the rest as plain text. So "%I64hd" gives four marks
    // for I, 6, 4 and h, followed by a literal d. Other departures from the C library are pinned
    // here too: %e prints in fixed notation, %.3d adds no zeros, negative zero loses its sign, a
    // negative starred width adds no padding, and halves round away from zero, so 2.5 becomes 3.
    const Case cases[] = {
        {"plain", S("abc"), "abc"},
        {"%%", S("100%%"), "100%"},
        {"%s", S("%s", "hi"), "hi"},
        {"%s NULL", S("%s", static_cast<char *>(nullptr)), "<NULL>"},
        {"%.2s NULL", S("%.2s", static_cast<char *>(nullptr)), "<NULL>"},
        {"%.2s", S("%.2s", "abcdef"), "ab"},
        {"%05s", S("%05s", "ab"), "   ab"},
        {"%-4s|", S("%-4s|", "ab"), "ab  |"},
        {"%05d", S("%05d", -42), "-0042"},
        {"%5d", S("%5d", -42), "  -42"},
        {"%-5d|", S("%-5d|", 42), "42   |"},
        {"%-05d|", S("%-05d|", 42), "42   |"},
        {"%+d", S("%+d", 5), "+5"},
        {"% d", S("% d", 5), " 5"},
        {"%+ d", S("%+ d", 5), "+5"},
        {"% +d", S("% +d", 5), "+5"},
        {"%+u", S("%+u", 5u), "5"},
        {"%+05d", S("%+05d", 7), "+0007"},
        {"%#x", S("%#x", 255u), "0xff"},
        {"%#x 0", S("%#x", 0u), "0x0"},
        {"%#06X", S("%#06X", 255u), "0X00FF"},
        {"%#6x", S("%#6x", 255u), "  0xff"},
        {"%#o", S("%#o", 8u), "010"},
        {"%#o 0", S("%#o", 0u), "0"},
        {"%O", S("%O", 8u), "10"},
        {"%p NULL", S("%p", static_cast<void *>(nullptr)), "0x0"},
        {"%P", S("%P", reinterpret_cast<void *>(0xabcU)), "0XABC"},
        {"%p", S("%p", reinterpret_cast<void *>(0xabcU)), "0xabc"},
        {"%.3d", S("%.3d", 7), "7"},
        {"%d min", S("%d", INT32_MIN), "-2147483648"},
        {"%lld min", S("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
        {"%llu max", S("%llu", static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615"},
        {"%zu", S("%zu", static_cast<size_t>(12345)), "12345"},
        {"%I64d", S("%I64d", static_cast<long long>(-5000000000LL)), "-5000000000"},
        {"%I32d", S("%I32d", -7), "-7"},
        {"%I32hd", S("%I32hd", 65535), "-1"},
        {"%hd", S("%hd", 65535), "-1"},
        {"%hhd", S("%hhd", 255), "-1"},
        {"%hhu", S("%hhu", 257), "1"},
        {"%hx", S("%hx", 0x12345u), "2345"},
        {"%lx", S("%lx", 0xdeadbeefcafeUL), "deadbeefcafe"},
        {"%c", S("%c", 'A'), "A"},
        {"%03c", S("%03c", 'A'), "00A"},
        {"%-3c|", S("%-3c|", 'A'), "A  |"},
        {"%*d", S("%*d", 4, 7), "   7"},
        {"%*d neg", S("%*d", -5, 3), "3"},
        {"%.*s", S("%.*s", 3, "abcdef"), "abc"},
        {"%.*f neg", S("%.*f", -1, 1.5), "2"},
        {"%f", S("%f", 1.5), "1.500000"},
        {"%.0f", S("%.0f", 2.5), "3"},
        {"%.0f -2.5", S("%.0f", -2.5), "-3"},
        {"%.2f", S("%.2f", 0.999), "1.00"},
        {"%.f", S("%.f", 7.4), "7"},
        {"%e", S("%e", 1234.5), "1234.500000"},
        {"%G", S("%G", 0.25), "0.250000"},
        {"%f -inf", S("%f", -INFINITY), "-inf"},
        {"%+f inf", S("%+f", INFINITY), "+inf"},
        {"%f nan", S("%f", NAN), "nan"},
        {"%E nan", S("%E", NAN), "nan"},
        {"%f -0", S("%f", -0.0), "0.000000"},
        {"%08.2f", S("%08.2f", -3.14159), "-0003.14"},
        {"%-8.1f|", S("%-8.1f|", 2.25), "2.3     |"},
        {"%.3f small", S("%.3f", 0.0005), "0.001"},
        {"%.2f big", S("%.2f", 123456789012.25), "123456789012.25"},
        {"%f 1e20", S("%.0f", 1e20), "100000000000000000000"},
        {"%y", S("%y"), "%?"},
        {"%5y", S("%5y"), "%??"},
        {"%5%", S("%5%"), "%??"},
        {"%hhhd", S("%hhhd", 1), "%???d"},
        {"%lhd", S("%lhd", 1), "%??d"},
        {"%hld", S("%hld", 1), "%??d"},
        {"%lld ok", S("%lld", 1LL), "1"},
        {"%llld", S("%llld", 1LL), "%???d"},
        {"%zhd", S("%zhd", 1), "%??d"},
        {"%lzd", S("%lzd", 1), "%??d"},
        {"%I64hd", S("%I64hd", 1), "%????d"},
        {"%1.2.3f", S("%1.2.3f", 1.0), "%????3f"},
        {"trailing %", S("ab%"), "ab%"},
        {"trailing %5", S("ab%5"), "ab%?"},
        {"trailing %-0", S("%-0"), "%??"},
        {"%*d after digits", S("%2*d", 1, 2), "%??d"},
        {"mixed", S("[%s|%5d|%-3x|%c]", "k", 12, 10u, 'z'), "[k|   12|a  |z]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.fmt;
}

TEST(Printf, PrecisionCapsAtHundredDecimals)
{
    // The 200 requested decimals are cut to 100, which with "0." in front makes 102 characters.
    std::string s = S("%.200f", 0.5);
    ASSERT_EQ(s.size(), 102u);
    // Digits beyond a double's precision are not meaningful; the count is.
    EXPECT_EQ(s.substr(0, 12), "0.5000000000");
    EXPECT_EQ(S("%.100f", 0.0).size(), 102u);
}

TEST(Printf, SnprintfTruncatesAndMeasures)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Four bytes hold three characters and the terminator, while the result still reports the six
    // that the full text needs.
    EXPECT_EQ(M_snprintf(buf, sizeof(buf), "%s", "abcdef"), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(M_snprintf(nullptr, 0, "%s", "abcdef"), 6u);
    // The buffer holds "abc" from the first call, so the check after this one would notice even a
    // lone terminator being written.
    EXPECT_EQ(M_snprintf(buf, 0, "%s", "abcdef"), 6u);
    EXPECT_EQ(buf[0], 'a'); // size 0 writes nothing
    // A size of one leaves room for the terminator alone.
    EXPECT_EQ(M_snprintf(buf, 1, "%d", 12345), 5u);
    EXPECT_STREQ(buf, "");
    // Padding larger than the buffer is still counted in full.
    EXPECT_EQ(M_snprintf(buf, sizeof(buf), "%20d", 1), 20u);
    EXPECT_STREQ(buf, "   ");
    // A null format counts as empty output, yet the buffer is still terminated.
    EXPECT_EQ(M_snprintf(buf, sizeof(buf), nullptr), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(Printf, Asprintf)
{
    // Starting from a non-null junk pointer proves that the call itself sets the output, which
    // matters most below, where an empty result must turn it into null.
    char  *out = reinterpret_cast<char *>(1);
    size_t n   = M_asprintf(&out, "%s-%d", "abc", 42);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, 6u);
    EXPECT_STREQ(out, "abc-42");
    M_free(out);

    out = reinterpret_cast<char *>(1);
    EXPECT_EQ(M_asprintf(&out, "%s", ""), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(M_asprintf(nullptr, "%05d", 1), 5u);

    std::string big(5000, 'q');
    EXPECT_EQ(M_asprintf(&out, "<%s>", big.c_str()), 5002u);
    EXPECT_EQ(std::string(out), "<" + big + ">");
    M_free(out);
}

TEST(Printf, ByteBufferSink)
{
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, "x:");
    // The count covers this call only: "id=0007" is 7 bytes, and the "x:" already in the buffer is
    // left out.
    EXPECT_EQ(M_bprintf(buf, "%s=%04d", "id", 7), 7u);
    std::string big(300, 'b');
    // 300 characters, a field of 400 and three punctuation marks add up to 703.
    EXPECT_EQ(M_bprintf(buf, "[%s|%-400s]", big.c_str(), "e"), 703u);
    std::string want = "x:id=0007[" + big + "|e" + std::string(399, ' ') + "]";
    EXPECT_EQ(std::string(M_buf_peek(buf), M_buf_len(buf)), want);
    M_buf_cancel(buf);
    EXPECT_EQ(M_bprintf(nullptr, "%5s", "a"), 5u); // counted only
}

// Reads until end of file, which a pipe reports only once its write end is closed. Callers must
// close that end first or the loop blocks.
std::string read_fd(int fd)
{
    std::string s;
    char        b[4096];
    ssize_t     r;
    while ((r = ::read(fd, b, sizeof(b))) > 0)
        s.append(b, static_cast<size_t>(r));
    return s;
}

TEST(Printf, DescriptorSink)
{
    // Descriptor 0 is refused in the same way as a negative one.
    EXPECT_EQ(M_dprintf(0, "x"), -1);
    EXPECT_EQ(M_dprintf(-3, "x"), -1);

    // Pieces of every size around the 512-byte pending block arrive whole and in order.
    for (size_t len : {0u, 1u, 511u, 512u, 513u, 1500u}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string big(len, 'z');
        // Nobody reads while this call writes, so the whole output has to fit in the pipe. It is
        // twice len plus 8 bytes, at most 3008 here.
        ssize_t     n = M_dprintf(fds[1], "a%sb%5dc%s", big.c_str(), 7, big.c_str());
        ::close(fds[1]);
        std::string want = "a" + big + "b    7c" + big;
        EXPECT_EQ(n, static_cast<ssize_t>(want.size()));
        EXPECT_EQ(read_fd(fds[0]), want);
        ::close(fds[0]);
    }

    // A write that cannot complete fails the call.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Without this, writing to a pipe that has no reader would kill the test process instead of
    // returning an error. The setting stays in force for the rest of the process.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(M_dprintf(fds[1], "hello"), -1);
    ::close(fds[1]);
}

TEST(Printf, StreamSink)
{
    EXPECT_EQ(M_fprintf(nullptr, "x"), -1);
    FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(M_fprintf(fp, "%s=%03d%%", "k", 5), 6);
    // A stream opened for both reading and writing needs a reposition between the two, and the
    // text has to be read from its start.
    std::rewind(fp);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), fp), nullptr);
    EXPECT_STREQ(line, "k=005%");
    std::fclose(fp);
}

TEST(Printf, LibraryFileSink)
{
    EXPECT_EQ(M_mdprintf(nullptr, "x"), -1);
    // This must be a writable array, since mkstemp replaces the X characters in place. Its
    // descriptor is closed because the library opens the file by path.
    char path[] = "/tmp/quarnix_printf_XXXXXX";
    int  tmp    = ::mkstemp(path);
    ASSERT_GE(tmp, 0);
    ::close(tmp);
    M_fs_file_t *fd = nullptr;
    ASSERT_EQ(M_fs_file_open(&fd, path, 0, M_FS_FILE_MODE_WRITE | M_FS_FILE_MODE_OVERWRITE, nullptr),
              M_FS_ERROR_SUCCESS);
    std::string big(2000, 'm');
    // The 9 is "head", two bars and "7" padded to three columns.
    EXPECT_EQ(M_mdprintf(fd, "%s|%-3d|%s", "head", 7, big.c_str()), static_cast<ssize_t>(9 + big.size()));
    M_fs_file_close(fd);
    std::ifstream     in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "head|7  |" + big);
    ::unlink(path);
}

} // namespace
