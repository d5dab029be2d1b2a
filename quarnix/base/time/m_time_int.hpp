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

// Growable text whose storage is M_malloc'd; finish() hands it out.
class text_builder {
public:
    text_builder() = default;
    text_builder(const text_builder &) = delete;
    text_builder &operator=(const text_builder &) = delete;
    ~text_builder() { M_free(buf_); }

    void add(const char *s, size_t n)
    {
        reserve(n);
        M_mem_copy(buf_ + len_, s, n);
        len_ += n;
        buf_[len_] = '\0';
    }
    void add_chr(char c) { add(&c, 1); }
    void add_str(const char *s)
    {
        size_t n = 0;
        while (s != nullptr && s[n] != '\0')
            n++;
        add(s, n);
    }
    // Decimal with at least `width` digits (zero-filled); a negative value
    // puts "-" first and uses width - 1 for the digits.
    void add_int(int64_t v, size_t width)
    {
        char     tmp[32];
        size_t   n   = 0;
        bool     neg = v < 0;
        uint64_t u   = neg ? (0 - static_cast<uint64_t>(v)) : static_cast<uint64_t>(v);
        do {
            tmp[n++] = static_cast<char>('0' + (u % 10));
            u /= 10;
        } while (u != 0);
        if (neg) {
            add_chr('-');
            if (width > 0)
                width--;
        }
        while (n < width) {
            add_chr('0');
            width--;
        }
        while (n > 0)
            add_chr(tmp[--n]);
    }
    size_t len() const noexcept { return len_; }
    char  *finish() noexcept
    {
        char *r = buf_;
        buf_    = nullptr;
        len_ = cap_ = 0;
        if (r == nullptr) {
            r = static_cast<char *>(M_malloc(1));
            r[0] = '\0';
        }
        return r;
    }

private:
    void reserve(size_t n)
    {
        if (len_ + n + 1 <= cap_)
            return;
        size_t ncap = cap_ == 0 ? 32 : cap_;
        while (ncap < len_ + n + 1)
            ncap *= 2;
        buf_ = static_cast<char *>(M_realloc(buf_, ncap));
        cap_ = ncap;
    }

    char  *buf_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

} // namespace quarnix::time_int

#endif
