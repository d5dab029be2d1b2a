// Time: UTC and local conversion, normalisation, formatting and parsing.
#include <gtest/gtest.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>

#include "quarnix/base/time/held_clock.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <time.h>

namespace {

// Pins TZ for the life of a test and restores the previous value.
class tz_pin {
public:
    // Saves the current TZ before replacing it. The environment belongs to the whole process, so
    // while a pin lives it affects local time conversion in every thread.
    explicit tz_pin(const char *zone)
    {
        const char *old = getenv("TZ");
        had_            = old != nullptr;
        // The text is copied because the pointer from getenv may stop being valid once setenv
        // changes the variable.
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        // localtime_r isn't required to look at TZ again by itself, so the new zone is loaded
        // here, and the old one again in the destructor.
        tzset();
    }
    ~tz_pin()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to an empty string; old_ is empty in both cases, but the
    // destructor has to unset the first and restore the second.
    bool        had_ = false;
    std::string old_;
};

// Takes ownership of a string from the library: copies it, frees it and returns the copy. A null
// result becomes "<null>", so that tables can list a failed call as an expected text.
std::string take(char *s)
{
    std::string r = s != nullptr ? s : "<null>";
    M_free(s);
    return r;
}

// Month and day count from 1 and the year is written in full. Fields without a parameter, such as
// wday, gmtoff and abbr, stay zero, so a test that formats them has to set them itself.
M_time_tm_t mk(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0)
{
    M_time_tm_t tm;
    std::memset(&tm, 0, sizeof(tm));
    tm.year  = y;
    tm.month = mo;
    tm.day   = d;
    tm.hour  = h;
    tm.min   = mi;
    tm.sec   = s;
    return tm;
}

// The system's struct counts years from 1900 and months from 0, hence the + 1900 and + 1. The year
// is widened to 64 bits before the addition so that it can't overflow an int. The time t is
// printed with a mismatch to identify the failing input.
void expect_same_as_system(const M_time_tm_t &ours, const struct tm &sys, int64_t t)
{
    EXPECT_EQ(ours.year, static_cast<int64_t>(sys.tm_year) + 1900) << t;
    EXPECT_EQ(ours.month, sys.tm_mon + 1) << t;
    EXPECT_EQ(ours.day, sys.tm_mday) << t;
    EXPECT_EQ(ours.hour, sys.tm_hour) << t;
    EXPECT_EQ(ours.min, sys.tm_min) << t;
    EXPECT_EQ(ours.sec, sys.tm_sec) << t;
    EXPECT_EQ(ours.wday, sys.tm_wday) << t;
    EXPECT_EQ(ours.yday, sys.tm_yday) << t;
}

} // namespace

// Breaks each time down with both the library and gmtime_r, compares the fields, then converts
// back and expects the starting value.
TEST(Time, GmAgreesWithSystemOverRandomTimes)
{
    tz_pin                                 pin("UTC0");
    std::mt19937_64                        rng(20261214);
    // 62e15 seconds are about 1.96 billion years, which still fits the int tm_year of the system's
    // struct; far beyond that gmtime_r would have no way to store the year.
    std::uniform_int_distribution<int64_t> wide(-62000000000000000LL, 62000000000000000LL); /* +-2e9 years */
    std::uniform_int_distribution<int64_t> near(-20000000000LL, 40000000000LL);
    // Fixed times around turning points: the epoch and the day on either side of it, 29 February
    // 2000, 1 March 2100 (a century year without a leap day), the start of year 1, and the last
    // second of 9999 with the one after it.
    std::vector<int64_t>                   times = {0, -1, 1, 86399, 86400, -86400, -86401, 951782400, 4107542400LL,
                                                    -62135596800LL, 253402300799LL, 253402300800LL};
    // Odd rounds draw from the wide range and even ones from the near range, 1500 each, because
    // uniform draws over billions of years would hardly ever hit the centuries in common use.
    for (int i = 0; i < 3000; i++)
        times.push_back(i % 2 ? wide(rng) : near(rng));

    for (int64_t t : times) {
        time_t    tt = static_cast<time_t>(t);
        struct tm sys;
        ASSERT_NE(gmtime_r(&tt, &sys), nullptr) << t;
        M_time_tm_t ours;
        M_time_togm(t, &ours);
        expect_same_as_system(ours, sys, t);

        /* And back: fromgm of the breakdown, and of a shifted copy. */
        M_time_tm_t again = ours;
        // The conversion writes back into its argument, so it works on a copy and ours stays
        // intact for the shifted case.
        EXPECT_EQ(M_time_fromgm(&again), t);
        EXPECT_EQ(static_cast<int64_t>(timegm(&sys)), t);
        M_time_tm_t shifted = ours;
        // Leaves day above the month's length and sec negative on purpose. The conversion has to
        // carry both and end up 40 * 86400 - 7200 = 3448800 seconds after t.
        shifted.day += 40;
        shifted.sec -= 7200;
        EXPECT_EQ(M_time_fromgm(&shifted), t + 40 * 86400 - 7200);
    }
}

TEST(Time, GmEdgeCases)
{
    M_time_tm_t tm;
    M_time_togm(0, &tm);
    EXPECT_EQ(tm.year, 1970);
    EXPECT_EQ(tm.month, 1);
    EXPECT_EQ(tm.day, 1);
    // Weekdays count from Sunday as 0, so 4 is a Thursday; yday counts from 0 as well.
    EXPECT_EQ(tm.wday, 4);
    EXPECT_EQ(tm.yday, 0);
    // Negative times have to round down to the earlier day: -1 is second 86399 of the day before
    // the epoch, not a negative second of 1 January. Its yday is 364, the last of a 365-day year.
    M_time_togm(-1, &tm);
    EXPECT_EQ(tm.year, 1969);
    EXPECT_EQ(tm.month, 12);
    EXPECT_EQ(tm.day, 31);
    EXPECT_EQ(tm.hour, 23);
    EXPECT_EQ(tm.sec, 59);
    EXPECT_EQ(tm.wday, 3);
    EXPECT_EQ(tm.yday, 364);

    tm = mk(2024, 2, 29, 12);
    EXPECT_EQ(M_time_fromgm(&tm), 1709208000);
    // mk left wday and yday at zero, so these values were filled in by M_time_fromgm. January's 31
    // days and 28 of February come before the 29th, which makes yday 59.
    EXPECT_EQ(tm.wday, 4);
    EXPECT_EQ(tm.yday, 59);

    /* Extreme inputs finish at once and stay sane. */
    M_time_togm(INT64_MAX, &tm);
    // INT64_MAX seconds divided by about 31.56 million seconds a year is roughly 292 billion
    // years, more than a 32-bit year could hold.
    EXPECT_GT(tm.year, 292000000000LL);
    M_time_togm(INT64_MIN, &tm);
    EXPECT_LT(tm.year, -292000000000LL);
    // The fields can't be summed within 64 bits, so no particular time is expected; the call has
    // to return and leave a month from 1 to 12.
    tm      = mk(INT64_MAX / 2, INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX);
    (void)M_time_fromgm(&tm);
    EXPECT_GE(tm.month, 1);
    EXPECT_LE(tm.month, 12);
}

// Fields out of range carry into the next larger one, in both directions. For 25:61:61 on 1
// January 2024, 61 seconds leave 1 and carry a minute, 62 minutes leave 2 and carry an hour, and
// 26 hours leave 2 and carry a day: 2 January, 02:02:01. Month 0 is December of the year before,
// and month -23 lies 24 months before January, so 2024 becomes 2022.
TEST(Time, NormaliseCarries)
{
    struct {
        M_time_tm_t in;
        int64_t     y, mo, d, h, mi, s;
    } cases[] = {
        {mk(2023, 13, 1), 2024, 1, 1, 0, 0, 0},
        {mk(2024, 3, 0), 2024, 2, 29, 0, 0, 0},
        {mk(2023, 3, 367), 2024, 3, 1, 0, 0, 0},
        {mk(2024, 3, -365), 2023, 3, 1, 0, 0, 0},
        {mk(2024, 1, 1, 0, 0, -1), 2023, 12, 31, 23, 59, 59},
        {mk(2024, 1, 1, 25, 61, 61), 2024, 1, 2, 2, 2, 1},
        {mk(2024, 0, 1), 2023, 12, 1, 0, 0, 0},
        {mk(2024, -23, 1), 2022, 1, 1, 0, 0, 0},
        {mk(1900, 2, 29), 1900, 3, 1, 0, 0, 0},
        {mk(2000, 2, 29), 2000, 2, 29, 0, 0, 0},
        {mk(2024, 1, 1, 0, 0, 86400LL * 3650000), 12017, 5, 12, 0, 0, 0},
    };
    for (auto &c : cases) {
        M_time_tm_t tm = c.in;
        M_time_normalize_tm(&tm);
        EXPECT_EQ(tm.year, c.y);
        EXPECT_EQ(tm.month, c.mo);
        EXPECT_EQ(tm.day, c.d);
        EXPECT_EQ(tm.hour, c.h);
        EXPECT_EQ(tm.min, c.mi);
        EXPECT_EQ(tm.sec, c.s);
        // year2 holds the last two digits of the year after carrying, such as 17 for 12017.
        EXPECT_EQ(tm.year2, c.y % 100);
    }
    // 1900 divides by 100 but not by 400 and has no leap day; 2000 divides by 400 and has one.
    EXPECT_EQ(M_time_days_in_month(1900, 2), 28);
    EXPECT_EQ(M_time_days_in_month(2000, 2), 29);
    // A month outside 1 to 12 gives 0 days here and is not wrapped into the next year, unlike in
    // the normalisation above.
    EXPECT_EQ(M_time_days_in_month(2024, 13), 0);
    EXPECT_EQ(M_time_days_in_month(2024, 0), 0);
    EXPECT_TRUE(M_time_is_valid_day(2024, 2, 29));
    EXPECT_FALSE(M_time_is_valid_day(2023, 2, 29));
    // Day 0 is refused as a date, although normalising would accept it as the last day of the
    // month before.
    EXPECT_FALSE(M_time_is_valid_day(2023, 2, 0));
}

// Compares local conversion with localtime_r and mktime in two northern zones and a southern one,
// where daylight saving runs across the new year. The times reach from 1906 to 2096.
TEST(Time, LocalAgreesWithSystemInZonesWithDst)
{
    std::mt19937_64                        rng(7);
    std::uniform_int_distribution<int64_t> dist(-2000000000LL, 4000000000LL);
    for (const char *zone : {"America/New_York", "Europe/Berlin", "Australia/Sydney"}) {
        tz_pin pin(zone);
        for (int i = 0; i < 500; i++) {
            const int64_t t  = dist(rng);
            time_t        tt = static_cast<time_t>(t);
            struct tm     sys;
            ASSERT_NE(localtime_r(&tt, &sys), nullptr);
            M_time_tm_t ours;
            // A null zone object selects the system's zone, which is the one tz_pin has just set.
            M_time_tolocal(t, &ours, nullptr);
            expect_same_as_system(ours, sys, t);
            EXPECT_EQ(ours.isdst, sys.tm_isdst);
            EXPECT_EQ(ours.gmtoff, sys.tm_gmtoff);
            EXPECT_STREQ(ours.abbr, sys.tm_zone);

            M_time_tm_t back = ours;
            // With isdst at -1 the conversion has to work out for itself whether daylight saving
            // applies.
            back.isdst       = -1;
            struct tm sys2   = sys;
            sys2.tm_isdst    = -1;
            // The expected value is mktime's answer and not t: in the hour repeated when daylight
            // saving ends, one local time stands for two moments, and without isdst the original
            // can't be recovered for certain.
            EXPECT_EQ(M_time_fromlocal(&back, nullptr), static_cast<int64_t>(mktime(&sys2))) << zone << " " << t;
        }
    }
}

namespace {
// A fixed zone five hours west of UTC, daylight saving never.
M_time_t est_from(const void *, const M_time_tm_t *)
{
    // What to add to a local time to reach UTC, so it is positive for a zone west of it; est_to
    // returns the opposite sign, to be added to UTC.
    return 5 * 3600;
}
// Also fills in the daylight saving flag and the abbreviation, which end up in the broken-down
// time.
M_time_t est_to(const void *, M_time_t, int64_t *isdst, const char **abbr)
{
    *isdst = 0;
    *abbr  = "EST";
    return -5 * 3600;
}
} // namespace

// Converts through a zone given by two callbacks, which makes the result independent of TZ. Five
// hours before 04:59:59 on 1 January is 23:59:59 on 31 December, so the shift also changes the
// year.
TEST(Time, ZoneObject)
{
    M_time_tz_t tz = {0, nullptr, nullptr, est_from, est_to};
    M_time_tm_t tm;
    M_time_tolocal(1609477199, &tm, &tz); /* 2021-01-01 04:59:59 UTC */
    EXPECT_EQ(tm.year, 2020);
    EXPECT_EQ(tm.hour, 23);
    EXPECT_EQ(tm.gmtoff, -18000);
    EXPECT_STREQ(tm.abbr, "EST");
    tm.isdst = -1;
    EXPECT_EQ(M_time_fromlocal(&tm, &tz), 1609477199);
    // The text names no zone, so its time is read as local to the zone object.
    EXPECT_EQ(M_time_from_str("12/31/2020 23:59:59", &tz, false), 1609477199);
}

TEST(Time, Format)
{
    M_time_tm_t tm = mk(2024, 3, 5, 0, 7, 9);
    tm.gmtoff      = -18000;
    // 5 March 2024 is a Tuesday. It is set by hand because formatting takes the weekday from the
    // struct and mk leaves it at zero.
    tm.wday        = 2;
    std::strcpy(tm.abbr, "EST");
    M_time_tm_t pm = mk(2024, 3, 5, 13, 0, 0);
    struct {
        const char        *fmt;
        const M_time_tm_t *tm;
        const char        *want;
    } cases[] = {
        {"%Y-%m-%dT%H:%M:%S%z", &tm, "2024-03-05T00:07:09-0500"},
        {"%I %p", &tm, "00 am"},
        {"%I %p|%I %P", &pm, "01 pm|01 PM"},
        {"%T %y %a %b %Z 100%%", &tm, "00:07:09 24 Tue Mar EST 100%"},
        {"%q", &tm, "<null>"},
        {"abc%", &tm, "<null>"},
        {"", &tm, ""},
    };
    // Hour 0 prints as "00" with %I, not as 12, while hour 13 prints as "01". An unknown specifier
    // or a lone % at the end makes the call return null, which take shows as "<null>"; an empty
    // format is no failure and gives an empty string.
    for (auto &c : cases)
        EXPECT_EQ(take(M_time_to_str(c.fmt, c.tm)), c.want) << c.fmt;
    M_time_tm_t far = mk(12345, 1, 1);
    // %Y isn't limited to four digits.
    EXPECT_EQ(take(M_time_to_str("%Y", &far)), "12345");
    M_time_tm_t off = mk(2024, 1, 1);
    // 19800 seconds are 5 hours and 30 minutes.
    off.gmtoff      = 19800;
    EXPECT_EQ(take(M_time_to_str("%z", &off)), "+0530");
}

// Each case gives the outcome, the unread bytes and the fields expected. With "10:30 p.m." the 10
// becomes 22, "12 am" becomes 0 and "12 PM" stays 12. Running out of input is a success even if
// the format has more to read: "5" passes "%H%Q" because %Q is not reached, while "5x" does reach
// it and fails.
TEST(Time, ParseFormat)
{
    struct {
        const char *text;
        const char *fmt;
        bool        ok;
        int64_t     rest; /* bytes left unread */
        int64_t     hour;
        int64_t     gmtoff;
    } cases[] = {
        {"10:30 p.m.", "%H:%M %p", true, 0, 22, 0},
        {"13 am", "%H %p", false, 0, -1, 0},
        {"12 am", "%H %p", true, 0, 0, 0},
        {"12 PM", "%H %P", true, 0, 12, 0},
        {"7p", "%H%p", true, 0, 19, 0},
        {"7 x", "%H %p", false, 0, -1, 0},
        {"09", "%H:%M:%S", true, 0, 9, 0},        /* input used up: success */
        {"09x", "%H", true, 1, 9, 0},             /* format used up */
        {"24", "%H", false, 0, 0, 0},
        {"5 +0130", "%H %z", true, 0, 5, 5400},
        {"5 -01:30", "%H %z", true, 0, 5, -5400},
        {"5 EST", "%H %z", true, 0, 5, -18000},
        {"5 cDt", "%H %z", true, 0, 5, -18000},
        {"5 cst", "%H %z", false, 0, 5, 0},
        {"5 UT", "%H %z", true, 0, 5, 0},
        {"5 P", "%H %z", true, 0, 5, 10800},
        {"5 U", "%H %z", true, 0, 5, 28800},
        {"5 M", "%H %z", true, 0, 5, -43200},
        {"5 J", "%H %z", false, 0, 5, 0},
        {"5%", "%H%%", true, 0, 5, 0},
        {"5%", "%H%", true, 0, 5, 0},
        {"5", "%H%Q", true, 0, 5, 0},
        {"5x", "%H%Q", false, 0, 5, 0},
        {"5  \t 6", "%H %M", true, 0, 5, 0},
    };
    for (auto &c : cases) {
        M_time_tm_t tm;
        std::memset(&tm, 0, sizeof(tm));
        const char *r = M_time_parsefmt(c.text, c.fmt, &tm);
        EXPECT_EQ(r != nullptr, c.ok) << c.text << " / " << c.fmt;
        // The hour is checked after failures too. "24" is refused before it is stored and leaves
        // 0, whereas a failed am/pm word, as in "13 am" or "7 x", leaves -1.
        EXPECT_EQ(tm.hour, c.hour) << c.text;
        if (c.ok && r != nullptr) {
            // The return value points at the first byte not read, so its length is what remains: 1
            // for "09x" with "%H".
            EXPECT_EQ(static_cast<int64_t>(std::strlen(r)), c.rest) << c.text;
            EXPECT_EQ(tm.gmtoff, c.gmtoff) << c.text;
        }
    }

    M_time_tm_t tm;
    std::memset(&tm, 0, sizeof(tm));
    const char *date = "1999-12-31";
    // All ten characters are read, so the result points at the terminating zero.
    EXPECT_EQ(M_time_parsefmt(date, "%Y-%m-%d", &tm), date + 10);
    EXPECT_EQ(tm.year, 1999);
    EXPECT_EQ(tm.year2, 99);
    EXPECT_EQ(tm.month, 12);
    EXPECT_EQ(tm.day, 31);
    // %Y wants four digits, so the dash after 199 ends the parse with null.
    EXPECT_EQ(M_time_parsefmt("199-12-31", "%Y-%m-%d", &tm), nullptr);
    EXPECT_EQ(M_time_parsefmt("x", "%H", nullptr), nullptr);
    const char *s = "abc";
    // An empty format reads nothing and returns the start of the text, which is a success.
    EXPECT_EQ(M_time_parsefmt(s, "", &tm), s);

    /* Two-digit years fall within 80 years back and 20 ahead of now. */
    M_time_tm_t now;
    M_time_togm(M_time(), &now);
    char          buf[8];
    // In 2030, for example, ahead would be 50 and read as 2050, 20 years on, while back would be
    // 51 and read as 1951, 79 years ago. The two neighbouring values pin the place where the
    // window wraps.
    const int64_t ahead = (now.year + 20) % 100;
    const int64_t back  = (now.year + 21) % 100;
    snprintf(buf, sizeof(buf), "%02d", static_cast<int>(ahead));
    ASSERT_NE(M_time_parsefmt(buf, "%y", &tm), nullptr);
    EXPECT_EQ(tm.year, now.year + 20);
    snprintf(buf, sizeof(buf), "%02d", static_cast<int>(back));
    ASSERT_NE(M_time_parsefmt(buf, "%y", &tm), nullptr);
    EXPECT_EQ(tm.year, now.year - 79);
}

// The zone is pinned to UTC because the second format writes no offset, and M_time_from_str reads
// such a text as local time.
TEST(Time, FormatParseRoundTrip)
{
    tz_pin          pin("UTC0");
    std::mt19937_64 rng(3);
    // Ends with the last second of 9999, so that %Y writes the four digits the parser expects.
    std::uniform_int_distribution<int64_t> dist(0, 253402300799LL);
    for (int i = 0; i < 300; i++) {
        const int64_t t = dist(rng);
        M_time_tm_t   tm;
        M_time_togm(t, &tm);
        // The second format combines a 24-hour %H with %p. That still reads back, because the word
        // written always matches the hour: 23 comes with "pm", and 0 with "am" stays 0.
        for (const char *fmt : {"%Y-%m-%d %H:%M:%S %z", "%m/%d/%Y %H:%M:%S %p", "%Y/%m/%d T %H-%M-%S %z"}) {
            std::string text = take(M_time_to_str(fmt, &tm));
            M_time_tm_t back;
            std::memset(&back, 0, sizeof(back));
            const char *end = M_time_parsefmt(text.c_str(), fmt, &back);
            ASSERT_NE(end, nullptr) << text;
            EXPECT_EQ(*end, '\0');
            EXPECT_EQ(M_time_fromgm(&back), t) << text;
            EXPECT_EQ(M_time_from_str(text.c_str(), nullptr, false), t) << text;
        }
    }
}

// Without a zone in the text New York time applies: midnight on 31 December 2020 is 05:00 UTC, but
// noon on 4 July is 16:00 UTC because of daylight saving. With eod set, a bare date means its last
// second, 86399 later than midnight. Second 60 is accepted and carries into the next minute.
TEST(Time, FromString)
{
    tz_pin pin("America/New_York");
    struct {
        const char *text;
        bool        eod;
        int64_t     want;
    } cases[] = {
        {"12/31/2020 23:59:59 EST", false, 1609477199},
        {"2020-12-31 T 23:59:59 +01:00", false, 1609455599},
        {"12/31/2020", false, 1609390800},
        {"12/31/2020", true, 1609477199},
        {"12-31-2020 235959 +0000", false, 1609459199}, /* compact form with a zone applies it */
        {"2020/12/31 11:59 pm", false, 1609477140},
        {"2020-07-04 12", false, 1593878400},
        {"07042020", false, 1593835200},
        {"070420", false, 1593835200},
        {"epoch", false, 0},
        {"  EPOCH", false, 0},
        {"+3 fortnights", false, -1},
        {"+5", false, -1},
        {"", false, -1},
        {"12/31/2020 25:00", false, -1},
        {"garbage", false, -1},
        /* Common shapes read without the format table, next to near shapes
         * that go through it: both give what the table gives. */
        {"12/31/20 23:59:59 -0500", false, 1609477199},
        {"12/31/20 23:59:59", false, 1609477199},
        {"12/31/2020 11:59:59 PM", false, 1609477199},
        {"12/31/2020  23:59:59", false, 1609477199},
        {"12/31/2020 23:59:59 +01:30", false, 1609453799},
        {"2020/12/31 23:59:59 UTC", false, 1609459199},
        {"12/31/2020 23:59:60 Z", false, 1609459200},
        {"12/31/2020 23:59:59 -05:00 x", false, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(M_time_from_str(c.text, nullptr, c.eod), c.want) << c.text;
    // A null text gives the same -1 as unreadable text. That is also the value of one second
    // before the epoch, so a caller can't tell the two apart by the result.
    EXPECT_EQ(M_time_from_str(nullptr, nullptr, false), -1);

    /* Keywords against the clock: allow a second of drift. */
    const M_time_t now = M_time();
    EXPECT_NEAR(M_time_from_str("now", nullptr, false), now, 1);
    EXPECT_NEAR(M_time_from_str("  Today", nullptr, false), now, 1);
    // White space before a keyword is skipped, but after it the text is refused.
    EXPECT_EQ(M_time_from_str("now ", nullptr, false), -1);

    M_time_tm_t lt;
    M_time_tolocal(now, &lt, nullptr);
    // The offset is applied to the calendar day and not as 14 * 86400 seconds, so the clock time
    // stays the same when daylight saving starts or ends in between; isdst at -1 lets the
    // conversion decide that anew.
    lt.day += 14;
    lt.isdst = -1;
    EXPECT_NEAR(M_time_from_str("+2 weeks", nullptr, false), M_time_fromlocal(&lt, nullptr), 1);
    M_time_tolocal(now, &lt, nullptr);
    lt.day -= 1;
    lt.isdst = -1;
    EXPECT_NEAR(M_time_from_str("yesterday", nullptr, false), M_time_fromlocal(&lt, nullptr), 1);
    M_time_tolocal(now, &lt, nullptr);
    lt.min -= 90;
    lt.isdst = -1;
    // Unit names match in any case and in the plural, and a mix of spaces and tabs may stand
    // before them.
    EXPECT_NEAR(M_time_from_str("-90 \tMinutes", nullptr, false), M_time_fromlocal(&lt, nullptr), 1);

    M_time_tm_t bod;
    M_time_tolocal(M_time_from_str("BOD", nullptr, false), &bod, nullptr);
    // The result is broken down in local time again: the day starts at second 0 and ends at
    // 23:59:59, which is 86399.
    EXPECT_EQ(bod.hour * 3600 + bod.min * 60 + bod.sec, 0);
    M_time_tm_t eod;
    M_time_tolocal(M_time_from_str("eod", nullptr, false), &eod, nullptr);
    EXPECT_EQ(eod.hour * 3600 + eod.min * 60 + eod.sec, 86399);
}

TEST(Time, FromStringIsoShapesMatchTheTable)
{
    /* The short-cut for ISO texts must agree with the full table, which a
     * second space (skipped by the table's white space) forces. */
    tz_pin                                 pin("Europe/Berlin");
    std::mt19937_64                        rng(11);
    // Stays within four-digit years, which the "%04d" below and the parser both need.
    std::uniform_int_distribution<int64_t> dist(0, 253402300799LL);
    const char *zones[] = {"+01:00", "-0530", "EST", "cdt", "Z", "UT", "GMT", "M", "Y", "2"};
    for (int i = 0; i < 200; i++) {
        M_time_tm_t tm;
        M_time_togm(dist(rng), &tm);
        char date[16];
        char clock[16];
        snprintf(date, sizeof(date), "%04d-%02d-%02d", static_cast<int>(tm.year), static_cast<int>(tm.month),
                 static_cast<int>(tm.day));
        snprintf(clock, sizeof(clock), "%02d:%02d:%02d", static_cast<int>(tm.hour), static_cast<int>(tm.min),
                 static_cast<int>(tm.sec));
        const std::string d = date;
        const std::string c = clock;
        const std::string z = zones[i % 10];
        // Two failures would also compare equal, so these checks show that both paths agree, not
        // that the value is right.
        EXPECT_EQ(M_time_from_str((d + " " + c).c_str(), nullptr, false),
                  M_time_from_str((d + "  " + c).c_str(), nullptr, false)) << d << " " << c;
        EXPECT_EQ(M_time_from_str((d + " " + c + " " + z).c_str(), nullptr, false),
                  M_time_from_str((d + "  " + c + "  " + z).c_str(), nullptr, false)) << z;
        // A trailing space is enough to take a bare date off the short-cut. Odd rounds ask for the
        // end of the day, even ones for its start.
        EXPECT_EQ(M_time_from_str(d.c_str(), nullptr, i % 2), M_time_from_str((d + " ").c_str(), nullptr, i % 2));
    }
    /* Times with an am/pm word take the short-cut as well; hours the word
     * refuses ("13:00:00 AM") and words with more after them fall back to
     * the table, which the doubled spaces force here too. */
    const char *dates[] = {"2024-01-15", "01/15/2024", "01/15/24", "2024/01/15"};
    const char *words[] = {"AM", "pm", "a.m.", "P.M.", "p", "A", "pmx", "am 1", "p.m"};
    // The hours lie on both sides of the points where an am/pm word changes its effect or stops
    // being valid: 0, 12 and 13.
    for (int h : {0, 1, 11, 12, 13, 23}) {
        for (const char *d : dates) {
            for (const char *w : words) {
                char clock[16];
                snprintf(clock, sizeof(clock), "%02d:07:09", h);
                const std::string one = std::string(d) + " " + clock + " " + w;
                const std::string two = std::string(d) + "  " + clock + "  " + w;
                EXPECT_EQ(M_time_from_str(one.c_str(), nullptr, false), M_time_from_str(two.c_str(), nullptr, false))
                    << one;
            }
        }
    }
    // Compares with a 24-hour text of the same moment, which the pairs above can't do since both
    // of their sides use the word: 11 PM is hour 23, and 12 am is hour 0.
    EXPECT_EQ(M_time_from_str("12/31/20 11:59:59 PM", nullptr, false),
              M_time_from_str("2020-12-31 23:59:59", nullptr, false));
    EXPECT_EQ(M_time_from_str("12/31/20 12:00:00 am", nullptr, false),
              M_time_from_str("2020-12-31 00:00:00", nullptr, false));
    EXPECT_EQ(M_time_from_str("12/31/20 13:00:00 AM", nullptr, false), -1);
    /* A lone "P" after the time is read as "pm", not as a zone letter. */
    EXPECT_EQ(M_time_from_str("2024-01-15 05:00:00 P", nullptr, false),
              M_time_from_str("2024-01-15 17:00:00", nullptr, false));
    // Month 13 and hour 24 in a text are refused, not carried over as M_time_normalize_tm would do
    // with such fields.
    EXPECT_EQ(M_time_from_str("2024-13-15 05:00:00", nullptr, false), -1);
    EXPECT_EQ(M_time_from_str("2024-01-15 24:00:00", nullptr, false), -1);
}

TEST(Time, ElapsedAndTimevals)
{
    M_timeval_t start;
    {
        // Right after the start next to nothing has elapsed, whatever the
        // part of a second the clock stands at; then whole milliseconds
        // as the clock moves, across seconds too. The clock is held, so
        // that the machine's speed does not count.
        struct step {
            int64_t  start_ns; // within the second
            int64_t  step_us;
            uint64_t elapsed;
        };
        // From 999999500 ns, a step of 1000 us ends 999500 ns into the next second and must count
        // as 1 ms, although the part below the second hardly changed. A step of 1500 us is rounded
        // down to 1.
        const step steps[] = {
            {0, 0, 0},           {734500000, 0, 0},    {999999500, 0, 0},
            {734500000, 4000, 4}, {999999500, 1000, 1}, {999000000, 1500, 1}, {500000000, 2500000, 2500},
        };
        for (const step &st : steps) {
            // Lives for one round of the loop; its destructor lets go of the clock, so the check
            // after the block reads the system's time again.
            held_clock::scope clock(86400 + 17, st.start_ns);
            M_time_elapsed_start(&start);
            EXPECT_LE(M_time_elapsed(&start), 5u) << st.start_ns;
            held_clock::step_us(st.step_us);
            EXPECT_EQ(M_time_elapsed(&start), st.elapsed) << st.start_ns << " + " << st.step_us << " us";
        }
    }
    // The system's clock: next to nothing too, with room for a loaded
    // machine taking the CPU away between the two calls.
    M_time_elapsed_start(&start);
    EXPECT_LE(M_time_elapsed(&start), 1000u);
    M_timeval_t future = start;
    // A start in the future gives 0. The result is unsigned, so a negative difference would
    // otherwise show up as a huge number.
    future.tv_sec += 100;
    EXPECT_EQ(M_time_elapsed(&future), 0u);
    EXPECT_EQ(M_time_elapsed(nullptr), 0u);

    M_timeval_t a = {10, 999999};
    M_timeval_t b = {12, 1000};
    // Each microsecond part is cut to whole milliseconds before subtracting: 1000 becomes 1 and
    // 999999 becomes 999, so the result is 2000 + 1 - 999 = 1002, where the exact difference of
    // 1001001 us would give 1001. Swapping the arguments flips the sign.
    EXPECT_EQ(M_time_timeval_diff(&a, &b), 2000 + 1 - 999);
    EXPECT_EQ(M_time_timeval_diff(&b, &a), -(2000 + 1 - 999));

    struct timeval tv;
    M_timeval_t    neg = {-5, -7};
    // The last argument says whether negative values are kept; with false both fields become 0.
    M_time_M_timeval_t_to_struct_timeval(&neg, &tv, true);
    EXPECT_EQ(tv.tv_sec, -5);
    EXPECT_EQ(tv.tv_usec, -7);
    M_time_M_timeval_t_to_struct_timeval(&neg, &tv, false);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    M_timeval_t big = {1, INT64_MAX};
    M_time_M_timeval_t_to_struct_timeval(&big, &tv, false);
    // A microsecond count too large for the target is capped at INT32_MAX; it is neither carried
    // into the seconds nor cut to its low bits.
    EXPECT_EQ(tv.tv_usec, INT32_MAX);

    M_timeval_t now;
    ASSERT_TRUE(M_time_gettimeofday(&now));
    // The two clock readings may fall on either side of a full second, hence the tolerance of 1.
    EXPECT_NEAR(now.tv_sec, M_time(), 1);
    EXPECT_FALSE(M_time_gettimeofday(nullptr));
    EXPECT_EQ(M_time_M_time_t_to_time_t(42), static_cast<time_t>(42));
}
