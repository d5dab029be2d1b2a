// Private helpers of the time module: calendar arithmetic and a small text
// builder whose memory comes from the guarded allocator.
#ifndef QUARNIX_BASE_TIME_M_TIME_INT_HPP
#define QUARNIX_BASE_TIME_M_TIME_INT_HPP

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>

#include <cstddef>
#include <cstdint>

namespace quarnix::time_int {

using i128 = __int128;

// Floor division and the matching non-negative remainder.
template <typename T>
constexpr T floor_div(T a, T b) noexcept
{
    T q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}
template <typename T>
constexpr T floor_mod(T a, T b) noexcept
{
    T r = a % b;
    if (r != 0 && ((r < 0) != (b < 0)))
        r += b;
    return r;
}

template <typename T>
constexpr bool is_leap(T y) noexcept
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1970-01-01 to year-month-01 plus (day - 1); month 1 to 12.
// Constant time for any year. T is int64_t when the year is within about
// +-2^50, i128 otherwise.
template <typename T>
constexpr T days_from_civil(T y, T m, T d) noexcept
{
    y -= (m <= 2) ? 1 : 0;
    const T era = floor_div<T>(y, 400);
    const T yoe = y - era * 400;
    const T mp  = (m + 9) % 12;
    const T doy = (153 * mp + 2) / 5 + d - 1;
    const T doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

template <typename T>
struct civil {
    T y;
    T m;
    T d;
};

template <typename T>
constexpr civil<T> civil_from_days(T z) noexcept
{
    z += 719468;
    const T era = floor_div<T>(z, 146097);
    const T doe = z - era * 146097;
    const T yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const T y   = yoe + era * 400;
    const T doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const T mp  = (5 * doy + 2) / 153;
    const T d   = doy - (153 * mp + 2) / 5 + 1;
    const T m   = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr int64_t clamp64(i128 v) noexcept
{
    if (v > static_cast<i128>(INT64_MAX))
        return INT64_MAX;
    if (v < static_cast<i128>(INT64_MIN))
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Days of a common year before each month.
inline constexpr int16_t k_days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// 0-based day of the year of a valid date.
template <typename T>
constexpr T day_of_year(T y, T m, T d) noexcept
{
    return k_days_before_month[m - 1] + d - 1 + ((m > 2 && is_leap(y)) ? 1 : 0);
}

// The instant a broken-down UTC time names, without rewriting it.
M_time_t seconds_from_gm(const M_time_tm_t *tm) noexcept;

} // namespace quarnix::time_int

#endif
