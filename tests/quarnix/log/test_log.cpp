// Logger core: line format, time stamps, tags, filters, prefixes and module
// bookkeeping, observed through memory-buffer outputs.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/log.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <time.h>

namespace {

// Each test gets one logger with one memory-buffer module that accepts every tag. Tests write
// through log and read the result with take(), which leaves a new module in mod, so a copy of mod
// kept across take() is stale.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The zone is pinned before the logger exists, and tzset() makes the C library reread TZ.
        // The expected texts come from gmtime_r and a zero offset, so a local zone would break the
        // comparisons.
        setenv("TZ", "UTC", 1);
        tzset();
        log = M_log_create(M_LOG_LINE_END_UNIX, false, nullptr);
        ASSERT_EQ(M_log_module_add_membuf(log, 1 << 20, 3600, nullptr, nullptr, &mod), M_LOG_SUCCESS);
        // A new module starts with an empty tag mask and would receive nothing, so every bit is
        // opened here and again in take().
        ASSERT_EQ(M_log_module_set_accepted_tags(log, mod, UINT64_MAX), M_LOG_SUCCESS);
    }
    void TearDown() override { M_log_destroy(log); }

    // Everything written so far; the buffer module is replaced by a new one.
    std::string take()
    {
        M_buf_t *buf = nullptr;
        // Taking the buffer also removes the module. EXPECT is used because gtest's ASSERT macros
        // return without a value, which does not compile in a function returning a string.
        EXPECT_EQ(M_log_module_take_membuf(log, mod, &buf), M_LOG_SUCCESS);
        // Building a std::string from a null pointer is undefined, so a buffer without data
        // becomes "". The length is passed so that the copy does not stop at an embedded zero
        // byte.
        std::string out = (M_buf_peek(buf) != nullptr) ? std::string(M_buf_peek(buf), M_buf_len(buf)) : "";
        M_buf_cancel(buf);
        // Logger-wide settings such as the time format and tag names survive this swap; a filter
        // set on the old module does not.
        EXPECT_EQ(M_log_module_add_membuf(log, 1 << 20, 3600, nullptr, nullptr, &mod), M_LOG_SUCCESS);
        EXPECT_EQ(M_log_module_set_accepted_tags(log, mod, UINT64_MAX), M_LOG_SUCCESS);
        return out;
    }

    M_log_t        *log = nullptr;
    M_log_module_t *mod = nullptr;
};

std::string strftime_utc(const char *fmt, time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    // The longest text asked for here has 13 characters, as in "2026-12-14 18". If a longer format
    // did not fit, strftime would return 0 and leave the array's contents unspecified.
    char b[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    strftime(b, sizeof(b), fmt, &tm);
#pragma GCC diagnostic pop
    return b;
}

// Letters that depend on the clock are compared with strftime's rendering of the same moment,
// constant ones with a fixed text, and sub-second and thread fields only by their shape.
TEST_F(LogTest, TimeFormatLetters)
{
    struct Case {
        const char *fmt;
        const char *strf; // the same rendered by strftime, or nullptr for a fixed text
        const char *fixed;
    };
    const Case cases[] = {
        { "%Y-%M-%D %H", "%Y-%m-%d %H", nullptr }, // %M month, %D day
        { "%m", "%M", nullptr },                   // %m minute
        { "%d", "%a", nullptr },                   // %d weekday name
        { "%a", "%b", nullptr },                   // %a month name
        { "%y", "%y", nullptr },
        { "%Z", nullptr, "-00:00" },               // a zero offset takes the minus sign
        { "%z", nullptr, "-0000" },
        { "%q", nullptr, "%q" },
        { "x%", nullptr, "x%" },
        { "%%", nullptr, "%" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fmt);
        ASSERT_EQ(M_log_set_time_format(log, c.fmt), M_LOG_SUCCESS);
        // The clock may tick during the write, so its time is bracketed. With "%m", a write
        // between 18:50:59 and 18:51:00 may give 50 or 51, and both are accepted.
        time_t before = time(nullptr);
        ASSERT_EQ(M_log_write(log, 1, nullptr, "m"), M_LOG_SUCCESS);
        time_t after = time(nullptr);
        std::string got = take();
        if (c.fixed != nullptr) {
            EXPECT_EQ(got, std::string(c.fixed) + ": m\n");
        } else {
            std::string a = strftime_utc(c.strf, before) + ": m\n";
            std::string b = strftime_utc(c.strf, after) + ": m\n";
            EXPECT_TRUE(got == a || got == b) << got;
        }
    }
    ASSERT_EQ(M_log_set_time_format(log, "%s.%l|%u|%t"), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "m");
    // These values cannot be predicted, so only digit counts are checked: two for %s, three for
    // %l, six for %u and one or more for %t.
    EXPECT_TRUE(std::regex_match(take(), std::regex("[0-9]{2}\\.[0-9]{3}\\|[0-9]{6}\\|[0-9]+: m\n")));
    // An empty or null format is refused, unlike an unknown letter such as %q, which is accepted
    // and copied as it stands.
    EXPECT_EQ(M_log_set_time_format(log, ""), M_LOG_INVALID_TIME_FORMAT);
    EXPECT_EQ(M_log_set_time_format(log, nullptr), M_LOG_INVALID_TIME_FORMAT);

    // The default: 2026-12-14T18:50:32.123-00:00
    M_log_t *fresh = M_log_create(M_LOG_LINE_END_WINDOWS, false, nullptr);
    M_log_module_t *m = nullptr;
    M_log_module_add_membuf(fresh, 1000, 60, nullptr, nullptr, &m);
    M_log_module_set_accepted_tags(fresh, m, 1);
    M_log_write(fresh, 1, nullptr, "hello");
    M_buf_t *buf = nullptr;
    ASSERT_EQ(M_log_module_take_membuf(fresh, m, &buf), M_LOG_SUCCESS);
    // The default format needs a logger whose format was never set, hence the second one. It uses
    // Windows line ends, and regex_match must cover the whole text, so the "\r\n" is checked too.
    EXPECT_TRUE(std::regex_match(std::string(M_buf_peek(buf)),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}-00:00: "
                                            "hello\r\n")))
        << M_buf_peek(buf);
    M_buf_cancel(buf);
    M_log_destroy(fresh);
}

TEST_F(LogTest, LineSplittingAndTrailingSpace)
{
    ASSERT_EQ(M_log_set_time_format(log, "T"), M_LOG_SUCCESS);
    struct Case {
        const char *msg;
        const char *out;
    };
    // A whole run of \r and \n counts as one break, and a break at the end starts no further line.
    // So "a\r\n\r\nb" gives two lines, "x\n" gives one, and an empty message gives none. Blanks at
    // the end of a line are cut after the time and separator are added, which turns "T:    " into
    // "T:".
    const Case cases[] = {
        { "a\r\n\r\nb", "T: a\nT: b\n" },
        { "\r\n\r\n", "T:\n" },       // one line, empty text: the separator's space is cut
        { "   ", "T:\n" },
        { "\nx", "T:\nT: x\n" },      // a leading break gives an empty first line
        { "x\n", "T: x\n" },
        { "tabs\t \t", "T: tabs\n" },
        { "", "" },
        { "a\rb\nc", "T: a\nT: b\nT: c\n" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(M_log_write(log, 1, nullptr, c.msg), M_LOG_SUCCESS);
        // take() starts a new buffer, so each case sees its own output only.
        EXPECT_EQ(take(), c.out);
    }
}

TEST_F(LogTest, TagNamesAndPadding)
{
    ASSERT_EQ(M_log_set_time_format(log, "T"), M_LOG_SUCCESS);
    EXPECT_EQ(M_log_set_tag_name(log, 1, "CRIT"), M_LOG_SUCCESS);
    EXPECT_EQ(M_log_set_tag_name(log, 2, "TRAN_DETAIL"), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "x");
    // Tag 4 has no name, so its line carries no brackets at all.
    M_log_write(log, 4, nullptr, "unnamed");
    EXPECT_EQ(take(), "T [CRIT]: x\nT: unnamed\n");

    EXPECT_EQ(M_log_set_tag_names_padded(log, true), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "x");
    M_log_write(log, 2, nullptr, "y");
    // The colon lines up behind the longest name: TRAN_DETAIL has 11 letters and CRIT has 4, so 7
    // spaces follow "[CRIT]".
    EXPECT_EQ(take(), "T [CRIT]       : x\nT [TRAN_DETAIL]: y\n");

    // Removing the longest name shortens the padding.
    EXPECT_EQ(M_log_set_tag_name(log, 2, nullptr), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "x");
    EXPECT_EQ(take(), "T [CRIT]: x\n");

    EXPECT_EQ(M_log_set_tag_name(log, 8, "INFO"), M_LOG_SUCCESS);
    // A tag may be renamed to its own name in another case. The duplicate check applies between
    // tags and ignores case, so tag 16 cannot take "INFO" while tag 8 is "info".
    EXPECT_EQ(M_log_set_tag_name(log, 8, "info"), M_LOG_SUCCESS);
    EXPECT_STREQ(M_log_get_tag_name(log, 8), "info");
    EXPECT_EQ(M_log_set_tag_name(log, 16, "INFO"), M_LOG_DUPLICATE_TAG_NAME);
    EXPECT_EQ(M_log_get_tag(log, "InFo"), 8u);
    // Zero can mean "not found" because it is never a valid tag.
    EXPECT_EQ(M_log_get_tag(log, "nope"), 0u);
    EXPECT_EQ(M_log_get_tag(log, ""), 0u);
    EXPECT_EQ(M_log_get_tag_name(log, 4), nullptr);
    // 3 has two bits set and is not a single tag. The getter answers null, as for an unnamed tag,
    // while the setter reports an invalid tag.
    EXPECT_EQ(M_log_get_tag_name(log, 3), nullptr);
    EXPECT_EQ(M_log_set_tag_name(log, 3, "X"), M_LOG_INVALID_TAG);
    EXPECT_EQ(M_log_set_tag_name(log, 0, "X"), M_LOG_INVALID_TAG);
    EXPECT_EQ(M_log_set_tag_name(nullptr, 1, "X"), M_LOG_INVALID_PARAMS);
    EXPECT_EQ(M_log_set_tag_name(log, 1ULL << 63, "TOP"), M_LOG_SUCCESS);
    EXPECT_EQ(M_log_get_tag(log, "top"), 1ULL << 63);
}

// The masks come in complementary pairs: gt is ~lte and gte is ~lt. For 12 (binary 1100) the
// highest bit is 8, so the row equals that of 8: lt is 7 and lte is 15. For 0 nothing lies below
// and every tag lies above.
TEST(LogTags, AllTagMasks)
{
    struct Case {
        uint64_t tag, lt, lte, gt, gte;
    };
    const Case cases[] = {
        { 8, 7, 15, ~15ULL, ~7ULL },
        { 0, 0, 0, UINT64_MAX, UINT64_MAX },
        { 1, 0, 1, ~1ULL, UINT64_MAX },
        { 1ULL << 63, (1ULL << 63) - 1, UINT64_MAX, 0, 1ULL << 63 },
        { 12, 7, 15, ~15ULL, ~7ULL }, // the highest bit counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(M_log_all_tags_lt(c.tag), c.lt);
        EXPECT_EQ(M_log_all_tags_lte(c.tag), c.lte);
        EXPECT_EQ(M_log_all_tags_gt(c.tag), c.gt);
        EXPECT_EQ(M_log_all_tags_gte(c.tag), c.gte);
    }
}

TEST(LogErrors, TextsAndArgumentChecks)
{
    EXPECT_STREQ(M_log_err_to_str(M_LOG_SUCCESS), "");
    EXPECT_STREQ(M_log_err_to_str(M_LOG_INVALID_TAG), "expected a single, non-zero, power-of-two value for the tag field");
    EXPECT_STREQ(M_log_err_to_str(M_LOG_MODULE_NOT_FOUND), "requested module has already been removed");
    EXPECT_STREQ(M_log_err_to_str(M_LOG_GENERIC_FAIL), "internal error");
    // Values outside the enumeration, above or below, must give a text and not a null pointer.
    EXPECT_STREQ(M_log_err_to_str(static_cast<M_log_error_t>(13)), "unknown");
    EXPECT_STREQ(M_log_err_to_str(static_cast<M_log_error_t>(-1)), "unknown");

    M_log_t *log = M_log_create(static_cast<M_log_line_end_mode_t>(9), false, nullptr);
    EXPECT_EQ(M_log_write(nullptr, 1, nullptr, "x"), M_LOG_INVALID_PARAMS);
    EXPECT_EQ(M_log_write(log, 1, nullptr, nullptr), M_LOG_INVALID_PARAMS);
    // 6 is 4 + 2, two tags at once. The tag is checked even though no module is attached yet; a
    // valid tag with no listener is a success.
    EXPECT_EQ(M_log_write(log, 6, nullptr, "x"), M_LOG_INVALID_TAG);
    EXPECT_EQ(M_log_printf(log, 6, nullptr, "%s", "x"), M_LOG_INVALID_TAG);
    EXPECT_EQ(M_log_printf(log, 2, nullptr, "%s", "nobody listens"), M_LOG_SUCCESS);
    EXPECT_EQ(M_log_module_add_membuf(nullptr, 1, 1, nullptr, nullptr, nullptr), M_LOG_INVALID_PARAMS);

    // A new module receives nothing until its tags are set; an unknown
    // line-end mode falls back to "\n".
    M_log_module_t *m = nullptr;
    ASSERT_EQ(M_log_module_add_membuf(log, 100, 60, nullptr, nullptr, &m), M_LOG_SUCCESS);
    // The value 99 is there to be overwritten: reading 0 afterwards shows that the call really
    // stored the mask.
    uint64_t tags = 99;
    EXPECT_EQ(M_log_module_get_accepted_tags(log, m, &tags), M_LOG_SUCCESS);
    EXPECT_EQ(tags, 0u);
    EXPECT_EQ(M_log_module_type(log, m), M_LOG_MODULE_MEMBUF);
    // The mask is still 0, so this line is dropped and must not appear in the buffer read below.
    M_log_printf(log, 1, nullptr, "%d", 1);
    M_log_module_set_accepted_tags(log, m, 2);
    M_log_set_time_format(log, "T");
    M_log_printf(log, 2, nullptr, "%d-%s", 2, "two");
    M_buf_t *buf = nullptr;
    ASSERT_EQ(M_log_module_take_membuf(log, m, &buf), M_LOG_SUCCESS);
    EXPECT_STREQ(M_buf_peek(buf), "T: 2-two\n");
    M_buf_cancel(buf);

    // The handle is gone: module operations answer 10, remove answers 0.
    EXPECT_FALSE(M_log_module_present(log, m));
    EXPECT_EQ(M_log_module_type(log, m), M_LOG_MODULE_NULL);
    EXPECT_EQ(M_log_module_set_accepted_tags(log, m, 1), M_LOG_MODULE_NOT_FOUND);
    EXPECT_EQ(M_log_module_get_accepted_tags(log, m, &tags), M_LOG_MODULE_NOT_FOUND);
    EXPECT_EQ(M_log_module_reopen(log, m), M_LOG_MODULE_NOT_FOUND);
    // buf still holds the address cancelled above. The failing call must reset it to null, so that
    // a caller cannot go on with a released buffer.
    EXPECT_EQ(M_log_module_take_membuf(log, m, &buf), M_LOG_MODULE_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(M_log_module_remove(log, m), M_LOG_SUCCESS);
    EXPECT_EQ(M_log_module_remove(log, nullptr), M_LOG_INVALID_PARAMS);
    EXPECT_EQ(M_log_module_file_rotate(log, m), M_LOG_MODULE_NOT_FOUND);

    ASSERT_EQ(M_log_module_add_membuf(log, 100, 60, nullptr, nullptr, &m), M_LOG_SUCCESS);
    // This module is alive but of another type, which is reported differently from a handle that
    // is gone.
    EXPECT_EQ(M_log_module_file_rotate(log, m), M_LOG_WRONG_MODULE);
    EXPECT_EQ(M_log_module_syslog_set_tag_priority(log, m, 1, M_LOG_SYSLOG_ERR), M_LOG_WRONG_MODULE);
    M_list_t *all = M_log_all_modules(log);
    EXPECT_EQ(M_list_len(all), 1u);
    M_list_destroy(all, false);
    M_log_destroy(log);
}

// Serves as the thunk of the callbacks below: pass switches the filter from outside, and destroyed
// counts how often the logger released the thunk.
struct Counter {
    int  destroyed = 0;
    bool pass      = true;
};

// The value 0x1 is only a marker compared by address and is never dereferenced. It shows that the
// pointer given to M_log_write reaches the callback unchanged.
bool filter_cb(uint64_t tag, void *thunk, void *msg_thunk)
{
    auto *c = static_cast<Counter *>(thunk);
    return c->pass && tag == 1 && msg_thunk == reinterpret_cast<void *>(0x1);
}

void counter_destroy(void *thunk)
{
    static_cast<Counter *>(thunk)->destroyed++;
}

// The callback's text takes the place of the usual ": ", so it supplies its own spaces: "T" and
// "prefixed" become "T <1,t> prefixed".
void prefix_cb(M_buf_t *buf, uint64_t tag, void *, void *msg_thunk)
{
    M_buf_add_str(buf, " <");
    M_buf_add_uint(buf, tag);
    M_buf_add_str(buf, msg_thunk != nullptr ? ",t" : "");
    M_buf_add_str(buf, "> ");
}

TEST_F(LogTest, FiltersAndPrefixes)
{
    ASSERT_EQ(M_log_set_time_format(log, "T"), M_LOG_SUCCESS);
    Counter a, b;
    ASSERT_EQ(M_log_module_set_filter(log, mod, filter_cb, &a, counter_destroy), M_LOG_SUCCESS);
    M_log_write(log, 1, reinterpret_cast<void *>(0x1), "kept");
    M_log_write(log, 1, nullptr, "no thunk");
    M_log_write(log, 2, reinterpret_cast<void *>(0x1), "other tag");
    // Replacing the filter releases the previous thunk.
    ASSERT_EQ(M_log_module_set_filter(log, mod, filter_cb, &b, counter_destroy), M_LOG_SUCCESS);
    EXPECT_EQ(a.destroyed, 1);
    // The filter reads pass on each call, so changing the field takes effect at the next write
    // without setting the filter again.
    b.pass = false;
    M_log_write(log, 1, reinterpret_cast<void *>(0x1), "refused");
    b.pass = true;
    ASSERT_EQ(M_log_set_prefix(log, prefix_cb, &a, counter_destroy), M_LOG_SUCCESS);
    M_log_write(log, 1, reinterpret_cast<void *>(0x1), "prefixed");
    // Of the five messages, three are missing: one lacked the marker, one had tag 2 and one came
    // while pass was false.
    EXPECT_EQ(take(), "T: kept\nT <1,t> prefixed\n");
    EXPECT_EQ(b.destroyed, 1); // the module went with take()
    EXPECT_EQ(M_log_module_set_prefix(log, nullptr, prefix_cb, &a, counter_destroy), M_LOG_INVALID_PARAMS);
    ASSERT_EQ(M_log_module_set_prefix(log, mod, nullptr, nullptr, nullptr), M_LOG_SUCCESS);
    EXPECT_EQ(a.destroyed, 2);
}

struct Expiry {
    int             calls = 0;
    M_log_module_t *mod   = nullptr;
};

void expire_cb(M_log_module_t *m, void *thunk)
{
    auto *e = static_cast<Expiry *>(thunk);
    e->calls++;
    e->mod = m;
}

TEST(LogMembuf, LifetimeZeroExpiresAndLimit)
{
    M_log_t        *log = M_log_create(M_LOG_LINE_END_UNIX, false, nullptr);
    M_log_module_t *m   = nullptr;
    Expiry          e;
    ASSERT_EQ(M_log_module_add_membuf(log, 100, 0, expire_cb, &e, &m), M_LOG_SUCCESS);
    M_log_module_set_accepted_tags(log, m, 1);
    // With a lifetime of 0 the module is due as soon as the clock moves on; the pause makes sure
    // that it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // The write itself finds the module expired, calls expire_cb and removes the module. The
    // writer still gets a success, as losing an output is no error of the message.
    EXPECT_EQ(M_log_write(log, 1, nullptr, "late"), M_LOG_SUCCESS);
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(e.mod, m);
    EXPECT_FALSE(M_log_module_present(log, m));
    // A non-null marker, so that the null found after the failed take proves the out-pointer was
    // written.
    M_buf_t *buf = reinterpret_cast<M_buf_t *>(0x1);
    EXPECT_EQ(M_log_module_take_membuf(log, m, &buf), M_LOG_MODULE_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);

    // The limit is checked before each line: the buffer may pass it by one
    // line, then refuses silently.
    ASSERT_EQ(M_log_module_add_membuf(log, 10, 60, nullptr, nullptr, &m), M_LOG_SUCCESS);
    M_log_module_set_accepted_tags(log, m, 1);
    M_log_set_time_format(log, "T");
    M_log_write(log, 1, nullptr, "12345");   // 9 bytes
    M_log_write(log, 1, nullptr, "67890");   // 18 bytes
    // The second line was let in at 9 bytes, below the limit of 10. Now 18 bytes are held, so this
    // one is dropped.
    M_log_write(log, 1, nullptr, "refused");
    ASSERT_EQ(M_log_module_take_membuf(log, m, &buf), M_LOG_SUCCESS);
    EXPECT_STREQ(M_buf_peek(buf), "T: 12345\nT: 67890\n");
    M_buf_cancel(buf);
    // Allowed while suspended; taking with no out-pointer frees the buffer.
    M_log_suspend(log);
    // The largest possible lifetime must not make the module count as already expired.
    ASSERT_EQ(M_log_module_add_membuf(log, 10, UINT64_MAX, nullptr, nullptr, &m), M_LOG_SUCCESS);
    EXPECT_EQ(M_log_module_take_membuf(log, m, nullptr), M_LOG_SUCCESS);
    M_log_resume(log, nullptr);
    M_log_destroy(log);
}

// Four threads write 100 lines each. The count of 400 shows that no line was lost, and the pattern
// over the whole text shows that none was cut or mixed with another.
TEST_F(LogTest, ConcurrentWritersKeepWholeLines)
{
    ASSERT_EQ(M_log_set_time_format(log, "T"), M_LOG_SUCCESS);
    std::vector<std::thread> ths;
    for (int t = 0; t < 4; t++)
        ths.emplace_back([this, t] {
            for (int i = 0; i < 100; i++)
                M_log_printf(log, 1, nullptr, "thread %d line %d", t, i);
        });
    // Tag naming takes the write lock while lines go out.
    for (int i = 0; i < 20; i++)
        M_log_set_tag_name(log, 2, (i % 2) ? "A" : "B");
    // The writers must be finished before take(), which swaps the module: a line written during
    // the swap could be missed.
    for (auto &t : ths)
        t.join();
    std::string all = take();
    size_t      n   = 0;
    // The p++ steps past the line end just found; without it find() would return the same position
    // forever.
    for (size_t p = 0; (p = all.find('\n', p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, 400u);
    EXPECT_TRUE(std::regex_match(all, std::regex("(T: thread [0-3] line [0-9]+\n)+")));
}

} // namespace
