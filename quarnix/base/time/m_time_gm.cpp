// UTC calendar arithmetic: normalisation and conversion between seconds and
// broken-down time. Every step is closed-form, so far-away dates cost the
// same as near ones.
#include <quarnix/base/m_time.h>

#include "quarnix/base/time/m_time_int.hpp"

using namespace quarnix::time_int;

namespace {

template <typename T>
struct wide_tm {
    T year;
    T month; /* 1-12 */
    T day;   /* 1-31 */
    T hour;
    T min;
    T sec;
};

// Carries out-of-range fields and returns the days since 1970-01-01 of the
// resulting date, together with the in-range fields.
template <typename T>
T normalize_wide(wide_tm<T> &w) noexcept
{
    T day0 = w.day - 1;
    T mon0 = w.month - 1;

    w.min += floor_div<T>(w.sec, 60);
    w.sec = floor_mod<T>(w.sec, 60);
    w.hour += floor_div<T>(w.min, 60);
    w.min = floor_mod<T>(w.min, 60);
    day0 += floor_div<T>(w.hour, 24);
    w.hour = floor_mod<T>(w.hour, 24);

    w.year += floor_div<T>(mon0, 12);
    mon0 = floor_mod<T>(mon0, 12);

    /* The exact date lying day0 days after the first of the month. */
    const T        days = days_from_civil<T>(w.year, mon0 + 1, 1) + day0;
    const civil<T> c    = civil_from_days<T>(days);
    w.year              = c.y;
    w.month             = c.m;
    w.day               = c.d;
    return days;
}

// Fields small enough for 64-bit arithmetic all the way to seconds.
bool fits_narrow(const M_time_tm_t *tm) noexcept
{
    constexpr int64_t big = INT64_C(1) << 40;
    auto              in  = [](int64_t v, int64_t lim) { return v > -lim && v < lim; };
    return in(tm->year, INT64_C(1) << 31) && in(tm->month, INT64_C(1) << 31) && in(tm->day, big) &&
           in(tm->hour, big) && in(tm->min, big) && in(tm->sec, big);
}

template <typename T>
void store(M_time_tm_t *tm, const wide_tm<T> &w)
{
    tm->year  = clamp64(w.year);
    tm->month = static_cast<int64_t>(w.month);
    tm->day   = static_cast<int64_t>(w.day);
    tm->hour  = static_cast<int64_t>(w.hour);
    tm->min   = static_cast<int64_t>(w.min);
    tm->sec   = static_cast<int64_t>(w.sec);
}

} // namespace

extern "C" {

void M_time_normalize_tm(M_time_tm_t *tm)
{
    if (tm == nullptr)
        return;
    if (fits_narrow(tm)) {
        wide_tm<int64_t> w{tm->year, tm->month, tm->day, tm->hour, tm->min, tm->sec};
        normalize_wide(w);
        store(tm, w);
    } else {
        wide_tm<i128> w{tm->year, tm->month, tm->day, tm->hour, tm->min, tm->sec};
        normalize_wide(w);
        store(tm, w);
    }
    tm->year2 = tm->year % 100;
}

void M_time_togm(M_time_t t, M_time_tm_t *tm)
{
    if (tm == nullptr)
        return;
    M_mem_set(tm, 0, sizeof(*tm));
    /* Any 64-bit time stays far inside 64-bit day arithmetic. */
    const int64_t d = floor_div<int64_t>(t, 86400);
    tm->wday        = floor_mod<int64_t>(d + 4, 7);

    const civil<int64_t> c = civil_from_days<int64_t>(d);
    const int64_t        s = floor_mod<int64_t>(t, 86400);
    tm->year      = static_cast<int64_t>(c.y);
    tm->month     = static_cast<int64_t>(c.m);
    tm->day       = static_cast<int64_t>(c.d);
    tm->year2     = tm->year % 100;
    tm->hour      = static_cast<int64_t>(s / 3600);
    tm->min       = static_cast<int64_t>((s / 60) % 60);
    tm->sec       = static_cast<int64_t>(s % 60);
    tm->yday      = day_of_year<int64_t>(c.y, c.m, c.d);
}

} // extern "C"

namespace quarnix::time_int {

M_time_t seconds_from_gm(const M_time_tm_t *tm) noexcept
{
    /* Time of day and month in range: no carries needed. */
    if (tm->sec >= 0 && tm->sec < 60 && tm->min >= 0 && tm->min < 60 && tm->hour >= 0 && tm->hour < 24 &&
        tm->month >= 1 && tm->month <= 12 && tm->year > -(INT64_C(1) << 31) && tm->year < (INT64_C(1) << 31) &&
        tm->day > -(INT64_C(1) << 40) && tm->day < (INT64_C(1) << 40)) {
        const int64_t days = days_from_civil<int64_t>(tm->year, tm->month, 1) + tm->day - 1;
        return days * 86400 + tm->hour * 3600 + tm->min * 60 + tm->sec;
    }
    M_time_t t;
    if (fits_narrow(tm)) {
        wide_tm<int64_t> w{tm->year, tm->month, tm->day, tm->hour, tm->min, tm->sec};
        const int64_t    days = normalize_wide(w);
        t                     = days * 86400 + w.hour * 3600 + w.min * 60 + w.sec;
    } else {
        wide_tm<i128> w{tm->year, tm->month, tm->day, tm->hour, tm->min, tm->sec};
        const i128    days = normalize_wide(w);
        t                  = clamp64(days * 86400 + w.hour * 3600 + w.min * 60 + w.sec);
    }
    return t;
}

} // namespace quarnix::time_int

extern "C" {

M_time_t M_time_fromgm(M_time_tm_t *tm)
{
    if (tm == nullptr)
        return 0;
    const M_time_t t = seconds_from_gm(tm);
    M_time_togm(t, tm);
    return t;
}

} // extern "C"
