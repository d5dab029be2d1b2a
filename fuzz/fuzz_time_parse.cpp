// Time parsing and formatting on arbitrary input.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The two callbacks return opposite offsets whatever they are passed, so the zone is a constant
// hour from UTC with no daylight saving and converting there and back cancels out.
M_time_t from_local(const void *, const M_time_tm_t *)
{
    return -3600;
}

M_time_t to_local(const void *, M_time_t, int64_t *isdst, const char **abbr)
{
    *isdst = 0;
    *abbr  = "CET";
    return 3600;
}

// The date-text table written out plainly and tried form by form with the
// public format reader: the reference for M_time_from_str.
struct reference_table {
    // 388 is 5 dates times 76 time forms, plus 8 bare dates. The index is also the priority,
    // because from_str takes the first form that fits.
    std::string fmts[388];
    bool        utc[388] = {};

    // Each of the 2 leads gives 5 hour forms and 3 separators times 5 + 6 longer ones, so 2 * (5 +
    // 33) = 76 times. Changing a list means changing the array sizes and the loop bound in
    // from_str too.
    reference_table()
    {
        const char *first5[] = {"%H", "%H %P", "%H %p", "%I %P", "%I %p"};
        const char *hm[]     = {"%H%M", "%H%M %P", "%H%M %p", "%I%M %P", "%I%M %p"};
        const char *hms[]    = {"%H%M%S", "%H%M%S %P", "%H%M%S %p", "%I%M%S %P", "%I%M%S %p", "%H%M%S %z"};
        std::string times[76];
        size_t      n = 0;
        for (const char *lead : {" ", " T "}) {
            for (const char *f : first5)
                times[n++] = std::string(lead) + f;
            for (const char *sep : {"", ":", "-"}) {
                for (const char *f : hm) {
                    std::string t = f;
                    // The separator goes in front of the minutes: with ":" the form "%H%M %P"
                    // becomes "%H:%M %P", and with "" it stays as it is.
                    t.replace(t.find("%M"), 2, std::string(sep) + "%M");
                    times[n++] = lead + t;
                }
                for (const char *f : hms) {
                    std::string t = f;
                    t.replace(t.find("%M"), 2, std::string(sep) + "%M");
                    t.replace(t.find("%S"), 2, std::string(sep) + "%S");
                    times[n++] = lead + t;
                }
            }
        }
        size_t k = 0;
        for (const char *date : {"%m/%d/%Y", "%m-%d-%Y", "%m/%d/%y", "%Y/%m/%d", "%Y-%m-%d"}) {
            for (const std::string &t : times) {
                fmts[k] = date + t;
                // Only forms ending in "%z" carry their own offset; from_str must not send those
                // through the local zone.
                utc[k]  = t.size() >= 2 && t.compare(t.size() - 2, 2, "%z") == 0;
                k++;
            }
        }
        // Bare dates fill slots 380 to 387 and keep utc false, so they are read as local time.
        for (const char *bare : {"%m/%d/%Y", "%m-%d-%Y", "%m-%d-%y", "%m/%d/%y", "%m%d%Y", "%m%d%y", "%Y/%m/%d",
                                 "%Y-%m-%d"})
            fmts[k++] = bare;
    }

    // Returns the time for the first form that uses up the whole text, or -1 when none does.
    M_time_t from_str(const char *text, const M_time_tz_t *tz, bool eod) const
    {
        for (size_t i = 0; i < 388; i++) {
            M_time_tm_t tm;
            // Cleared on every pass, so fields half filled by a form that failed cannot leak into
            // the next try.
            std::memset(&tm, 0, sizeof(tm));
            // The end of day is set before parsing so that a time in the text can overwrite it;
            // set afterwards, it would wipe out the parsed time.
            if (eod) {
                tm.hour = 23;
                tm.min  = 59;
                tm.sec  = 59;
            }
            tm.isdst        = -1;
            const char *end = M_time_parsefmt(text, fmts[i].c_str(), &tm);
            // A form that stops early does not count: "%m/%d/%Y" must not claim a text that still
            // has a time after the date.
            if (end == nullptr || *end != '\0')
                continue;
            if (utc[i]) {
                // The offset is saved first because M_time_fromgm gets a writable tm. For 10:00 at
                // +0200, 36000 - 7200 gives 28800, which is 08:00 UTC.
                const int64_t off = tm.gmtoff;
                return M_time_fromgm(&tm) - off;
            }
            return M_time_fromlocal(&tm, tz);
        }
        return -1;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const M_time_tz_t zone = {0, nullptr, nullptr, from_local, to_local};
    std::string              in(reinterpret_cast<const char *>(data), size);

    /* Whole input as a date text, through a fixed zone. */
    std::string text = in.substr(0, in.find('\0'));
    const M_time_t got     = M_time_from_str(text.c_str(), &zone, false);
    const M_time_t got_eod = M_time_from_str(text.c_str(), &zone, true);

    /* Texts that are no keyword or relative offset must give exactly what
     * trying the table form by form gives. */
    static const reference_table ref;
    size_t                       lead = 0;
    // Leading blanks are skipped only to find the deciding character; both parsers still get the
    // whole text. An all-blank text leaves c0 as NUL and is compared as well.
    while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t'))
        lead++;
    const char c0 = lead < text.size() ? text[lead] : '\0';
    if (!text.empty() && c0 != '+' && c0 != '-' && !((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) {
        if (got != ref.from_str(text.c_str(), &zone, false) || got_eod != ref.from_str(text.c_str(), &zone, true))
            std::abort();
    }

    /* "text NUL format": parse, then format the result with the same format. */
    const size_t nul = in.find('\0');
    if (nul != std::string::npos) {
        std::string fmt = in.substr(nul + 1);
        fmt             = fmt.substr(0, fmt.find('\0'));
        M_time_tm_t tm;
        std::memset(&tm, 0, sizeof(tm));
        const char *end = M_time_parsefmt(text.c_str(), fmt.c_str(), &tm);
        // A pointer to the terminating NUL is allowed, as it means the whole text was used.
        if (end != nullptr && (end < text.c_str() || end > text.c_str() + text.size()))
            std::abort();
        // Formatting runs even when parsing failed, so the formatter also meets partly filled
        // times.
        char *out = M_time_to_str(fmt.c_str(), &tm);
        M_free(out);
    }

    /* Raw bytes as a broken-down time: UTC conversion must be consistent. */
    if (size >= 6 * sizeof(int64_t)) {
        M_time_tm_t tm;
        std::memset(&tm, 0, sizeof(tm));
        std::memcpy(&tm.month, data, sizeof(int64_t));
        std::memcpy(&tm.day, data + 8, sizeof(int64_t));
        std::memcpy(&tm.year, data + 16, sizeof(int64_t));
        std::memcpy(&tm.hour, data + 24, sizeof(int64_t));
        std::memcpy(&tm.min, data + 32, sizeof(int64_t));
        std::memcpy(&tm.sec, data + 40, sizeof(int64_t));
        /* Keep the instant inside the 64-bit range. */
        tm.year %= 100000000000LL;
        // M_time_fromgm also normalizes tm in place: month 13 of 2023 becomes month 1 of 2024.
        // That is why tm, and not the raw input, is compared with back.
        const M_time_t t = M_time_fromgm(&tm);
        M_time_tm_t    back;
        M_time_togm(t, &back);
        if (back.year != tm.year || back.month != tm.month || back.day != tm.day || back.hour != tm.hour ||
            back.min != tm.min || back.sec != tm.sec || back.wday != tm.wday || back.yday != tm.yday)
            std::abort();
        // Agreement alone would let both conversions share the same out-of-range date, so the
        // ranges are checked separately.
        if (tm.month < 1 || tm.month > 12 || tm.day < 1 || tm.day > M_time_days_in_month(tm.year, tm.month))
            std::abort();
        char *out = M_time_to_str("%a %b %d %Y %T %z %I%p", &tm);
        M_free(out);
        M_time_tolocal(t, &back, &zone);
    }
    return 0;
}
