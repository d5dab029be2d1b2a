// Wall clock, time value conversions and month lengths.
#include <quarnix/base/m_time.h>

#include "quarnix/base/time/m_time_int.hpp"

#include <climits>
#include <sys/time.h>
#include <time.h>

using namespace quarnix::time_int;

extern "C" {

M_time_t M_time(void)
{
    return static_cast<M_time_t>(::time(nullptr));
}

bool M_time_gettimeofday(M_timeval_t *tv)
{
    if (tv == nullptr)
        return false;
    struct timeval stv = {};
    if (::gettimeofday(&stv, nullptr) != 0)
        return false;
    tv->tv_sec  = static_cast<M_time_t>(stv.tv_sec);
    tv->tv_usec = static_cast<int64_t>(stv.tv_usec);
    return true;
}

int64_t M_time_timeval_diff(const M_timeval_t *start_tv, const M_timeval_t *end_tv)
{
    if (start_tv == nullptr || end_tv == nullptr)
        return 0;
    // Each microsecond part is cut to whole milliseconds before subtracting, so 900 us to 1000 us
    // in the same second counts as 1 ms, not 0. The 128-bit arithmetic keeps distant seconds from
    // overflowing before the clamp. An end before the start gives a negative result.
    i128 ms = (static_cast<i128>(end_tv->tv_sec) - start_tv->tv_sec) * 1000 + end_tv->tv_usec / 1000 -
              start_tv->tv_usec / 1000;
    return clamp64(ms);
}

time_t M_time_M_time_t_to_time_t(M_time_t t)
{
    return static_cast<time_t>(t);
}

// Microseconds are clamped to the 32-bit range, not carried into seconds: 1500000 stays 1500000.
// Without allow_negative the two fields are cut at 0 independently, so -1 s and 500000 us become 0
// s and 500000 us.
void M_time_M_timeval_t_to_struct_timeval(const M_timeval_t *mtv, struct timeval *tv, bool allow_negative)
{
    if (mtv == nullptr || tv == nullptr)
        return;
    int64_t usec = mtv->tv_usec;
    if (allow_negative) {
        tv->tv_sec = static_cast<time_t>(mtv->tv_sec);
        usec       = M_CLAMP(usec, static_cast<int64_t>(INT32_MIN), static_cast<int64_t>(INT32_MAX));
    } else {
        tv->tv_sec = static_cast<time_t>(mtv->tv_sec < 0 ? 0 : mtv->tv_sec);
        usec       = M_CLAMP(usec, static_cast<int64_t>(0), static_cast<int64_t>(INT32_MAX));
    }
    tv->tv_usec = static_cast<suseconds_t>(usec);
}

// A month outside 1 to 12 gives 0 days, which makes M_time_is_valid_day reject every day of such a
// month without a check of its own. February follows the Gregorian rule: 29 days in 2000, 28 in
// 1900.
int32_t M_time_days_in_month(int64_t year, int64_t month)
{
    static constexpr int32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    if (month == 2 && is_leap(year))
        return 29;
    return days[month - 1];
}

bool M_time_is_valid_day(int64_t year, int64_t month, int64_t day)
{
    return day >= 1 && day <= M_time_days_in_month(year, month);
}

} // extern "C"
