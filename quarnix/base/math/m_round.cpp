// Integer rounding and digit helpers, and the floating helpers of printing.

#include <quarnix/base/m_math.h>

#include <cmath>

// Integer power, digit count and rounding on unsigned 64-bit values, plus thin wrappers over the
// C++ floating functions. The decimal rounding takes its divisor from the power loop, which wraps
// silently past 64 bits.
uint64_t M_uint64_exp(uint64_t base, int exp)
{
    uint64_t r = 1;
    for (int i = 0; i < exp; i++)
        r *= base;
    return r;
}

size_t M_uint64_count_digits(uint64_t num)
{
    size_t n = 1;
    while (num >= 10) {
        num /= 10;
        n++;
    }
    return n;
}

uint64_t M_uint64_prec_round(uint64_t num, int currentDecimals, int wantedDecimals)
{
    if (wantedDecimals >= currentDecimals)
        return num;
    const int drop = currentDecimals - wantedDecimals;
    // 10^20 no longer fits in 64 bits, so the divisor would wrap from drop 21 on.
    if (drop > 20)
        return 0;
    /* Bring the first dropped digit to the units place. */
    uint64_t v = num / M_uint64_exp(10, drop - 1);
    // Half rounds up: 1250 with two digits dropped gives v = 125, d = 5, then 12 + 1 = 13.
    unsigned d = static_cast<unsigned>(v % 10);
    v /= 10;
    if (d >= 5)
        v++;
    return v;
}

uint64_t M_uint64_round_up_to_nearest_multiple(uint64_t n, uint64_t mult)
{
    if (mult == 0)
        return 0;
    // Zero also lands here and gives mult, not 0.
    if (n < mult)
        return mult;
    uint64_t rem = n % mult;
    return rem == 0 ? n : n + (mult - rem);
}

double M_math_modf(double x, double *iptr)
{
    double ip;
    double frac = std::modf(x, &ip);
    if (iptr != nullptr)
        *iptr = ip;
    return frac;
}

double M_math_round(double x)
{
    return std::round(x);
}
