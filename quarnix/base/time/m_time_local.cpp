// Local time: through a caller's time-zone object or the system's rules.
#include <quarnix/base/m_time.h>

#include "quarnix/base/time/m_time_int.hpp"

#include <climits>
#include <time.h>

using namespace quarnix::time_int;

namespace {

// Copies at most one character less than the field holds, so a long abbreviation is cut and still
// terminated. A null abbr leaves i at 0 and stores an empty string.
void copy_abbr(M_time_tm_t *tm, const char *abbr)
{
    size_t i = 0;
    if (abbr != nullptr) {
        for (; i < sizeof(tm->abbr) - 1 && abbr[i] != '\0'; i++)
            tm->abbr[i] = abbr[i];
    }
    tm->abbr[i] = '\0';
}

bool fits_int(int64_t v)
{
    return v >= INT_MIN && v <= INT_MAX;
}

} // namespace

extern "C" {

void M_time_tolocal(M_time_t t, M_time_tm_t *ltime, const M_time_tz_t *tz)
{
    if (ltime == nullptr)
        return;
    // Cleared up front so that a failing localtime_r leaves all fields zero instead of the
    // caller's old values.
    M_mem_set(ltime, 0, sizeof(*ltime));

    if (tz != nullptr) {
        int64_t     isdst  = 0;
        const char *abbr   = nullptr;
        M_time_t    offset = 0;
        if (tz->adjust_tolocal != nullptr)
            offset = tz->adjust_tolocal(tz->data, t, &isdst, &abbr);
        // The offset is added to UTC and the sum is split as if it were UTC: t = 0 with offset
        // -18000 gives 1969-12-31 19:00. M_time_togm clears the whole structure, so isdst, gmtoff
        // and abbr have to be filled in after it.
        M_time_togm(clamp64(static_cast<i128>(t) + offset), ltime);
        ltime->isdst  = isdst;
        ltime->gmtoff = offset;
        copy_abbr(ltime, abbr);
        return;
    }

    time_t    tt = static_cast<time_t>(t);
    struct tm stm = {};
    if (localtime_r(&tt, &stm) == nullptr)
        return;
    ltime->year   = static_cast<int64_t>(stm.tm_year) + 1900;
    ltime->year2  = ltime->year % 100;
    ltime->month  = stm.tm_mon + 1;
    ltime->day    = stm.tm_mday;
    ltime->hour   = stm.tm_hour;
    ltime->min    = stm.tm_min;
    ltime->sec    = stm.tm_sec;
    ltime->wday   = stm.tm_wday;
    ltime->yday   = stm.tm_yday;
    ltime->isdst  = stm.tm_isdst;
    ltime->gmtoff = stm.tm_gmtoff;
    copy_abbr(ltime, stm.tm_zone);
}

M_time_t M_time_fromlocal(M_time_tm_t *ltime, const M_time_tz_t *tz)
{
    if (ltime == nullptr)
        return 0;

    M_time_t t = 0;
    if (tz != nullptr) {
        // M_time_fromgm rewrites the fields and zeroes isdst, so the caller's flag is saved and
        // put back for adjust_fromlocal to see. At that point t is the local time read as if it
        // were UTC. The callback's result is added, so it needs the opposite sign of the
        // adjust_tolocal offset: +18000 where that one gives -18000.
        const int64_t isdst = ltime->isdst;
        t                   = M_time_fromgm(ltime);
        ltime->isdst        = isdst;
        if (tz->adjust_fromlocal != nullptr)
            t = clamp64(static_cast<i128>(t) + tz->adjust_fromlocal(tz->data, ltime));
    } else {
        /* The system call takes int fields: carry first when a field is out
         * of its range so that a large (but valid) offset is not cut. */
        M_time_tm_t tmp = *ltime;
        if (!fits_int(tmp.sec) || !fits_int(tmp.min) || !fits_int(tmp.hour) || !fits_int(tmp.day) ||
            !fits_int(tmp.month - 1) || !fits_int(tmp.year - 1900)) {
            M_time_normalize_tm(&tmp);
        }
        // A year that still does not fit after carrying cannot be passed to mktime. Only the copy
        // was normalized, so the caller's fields are unchanged on this return.
        if (!fits_int(tmp.year - 1900))
            return -1;
        struct tm stm = {};
        stm.tm_sec    = static_cast<int>(tmp.sec);
        stm.tm_min    = static_cast<int>(tmp.min);
        stm.tm_hour   = static_cast<int>(tmp.hour);
        stm.tm_mday   = static_cast<int>(tmp.day);
        stm.tm_mon    = static_cast<int>(tmp.month - 1);
        stm.tm_year   = static_cast<int>(tmp.year - 1900);
        // A negative tm_isdst asks mktime to work out daylight saving itself; clamping keeps the
        // sign when a wide value is narrowed to int.
        stm.tm_isdst  = static_cast<int>(M_CLAMP(tmp.isdst, -1, 1));
        t             = static_cast<M_time_t>(mktime(&stm));
    }
    // Rebuilds the caller's fields from the instant found, so January 32 comes back as February 1,
    // with weekday, offset and abbreviation filled in to match.
    M_time_tolocal(t, ltime, tz);
    return t;
}

} // extern "C"
