// Fixed-point decimals: a signed 64-bit number with 0-255 implied places.

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_math.h>

#include "quarnix/base/math/m_decimal_int.hpp"

#include <cstring>

namespace quarnix::decimal_detail {

// Computes with decimals held as an integer and a count of decimal places, so 1.25 is 125 with 2
// places. Binary operations copy their operands, let prepmath bring the copies to one scale
// through rescale, do checked 64-bit arithmetic and strip trailing zeros with reduce. When a scale
// does not fit, fewer places are tried and the result is reported as truncated. Printing and
// parsing work on an unsigned magnitude, which also covers INT64_MIN. No state is kept between
// calls.
M_decimal_retval_t div_int64(int64_t *q, int64_t a, int64_t b, M_decimal_round_t round)
{
    if (b == 0)
        return M_DECIMAL_INVALID;
    if (a == INT64_MIN && b == -1) {
        *q = INT64_MAX;
        return M_DECIMAL_OVERFLOW;
    }
    int64_t res = a / b;
    // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, whose positive
    // counterpart does not fit in int64_t.
    const uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
    const uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
    if (round != M_DECIMAL_ROUND_NONE && ub >= 10) {
        /* The decision digit: the first digit of the quotient that is
         * dropped. (Dividing a by b / 10 only gives it for powers of ten.) */
        const unsigned __int128 rem = ua % ub;
        // For 1255 / 100 the remainder is 55, so d = 550 / 100 = 5. The 128-bit type is needed
        // because rem * 10 can exceed 64 bits.
        unsigned d = static_cast<unsigned>((rem * 10) / ub);
        // A 5 goes away from zero under traditional rounding, otherwise only when the last kept
        // digit is odd: 1255 / 10 has res 125 and becomes 126, while 1245 / 10 stays 124.
        bool away  = d > 5 || (d == 5 && (round == M_DECIMAL_ROUND_TRADITIONAL ||
                                          ((res < 0 ? 0 - static_cast<uint64_t>(res)
                                                    : static_cast<uint64_t>(res)) & 1) != 0));
        // The direction comes from the operands because res may be 0 and carry no sign: -7 / 10
        // truncates to 0, has d = 7 and becomes -1.
        if (away) {
            /* Away from zero in the direction of the true quotient. */
            if ((a < 0) != (b < 0))
                res--;
            else
                res++;
        }
    }
    *q = res;
    return (a % b != 0) ? M_DECIMAL_TRUNCATION : M_DECIMAL_SUCCESS;
}

M_decimal_retval_t exp_int64(int64_t *out, unsigned k)
{
    int64_t v = 1;
    for (unsigned i = 0; i < k; i++) {
        if (__builtin_mul_overflow(v, static_cast<int64_t>(10), &v))
            return M_DECIMAL_OVERFLOW;
    }
    *out = v;
    return M_DECIMAL_SUCCESS;
}

// On overflow the wrapped product is still stored in *out, so the target must not be used after a
// false return.
bool mult_int64(int64_t *out, int64_t a, int64_t b)
{
    return !__builtin_mul_overflow(a, b, out);
}

} // namespace quarnix::decimal_detail

using namespace quarnix::decimal_detail;

namespace {

// Gives the shortest form: 150 with 2 places becomes 15 with 1. Zeros left of the point stay, so
// 100 with 0 places is unchanged.
void reduce(M_decimal_t *d)
{
    if (d->number == 0) {
        d->num_dec = 0;
        return;
    }
    while (d->num_dec > 0 && d->number % 10 == 0) {
        d->number /= 10;
        d->num_dec--;
    }
}

// Multiplies or divides by a power of ten to reach the wanted places. On overflow d may already
// hold a wrapped number with its old count, so callers pass a copy and discard it on failure.
M_decimal_retval_t rescale(M_decimal_t *d, unsigned places, M_decimal_round_t round)
{
    if (d->num_dec == places)
        return M_DECIMAL_SUCCESS;
    M_decimal_retval_t rv = M_DECIMAL_SUCCESS;
    // Zero fits any scale, so only its count changes. This also avoids reporting an overflow when
    // the shift is more than 18 places.
    if (d->number != 0) {
        int64_t p;
        if (places > d->num_dec) {
            if (exp_int64(&p, places - d->num_dec) != M_DECIMAL_SUCCESS)
                return M_DECIMAL_OVERFLOW;
            if (!mult_int64(&d->number, d->number, p))
                return M_DECIMAL_OVERFLOW;
        } else {
            if (exp_int64(&p, d->num_dec - places) != M_DECIMAL_SUCCESS)
                return M_DECIMAL_OVERFLOW;
            rv = div_int64(&d->number, d->number, p, round);
            if (rv == M_DECIMAL_OVERFLOW || rv == M_DECIMAL_INVALID)
                return rv;
        }
    }
    d->num_dec = static_cast<uint8_t>(places);
    return rv;
}

/* Brings copies of both operands to one scale (the larger places when
 * possible). *places receives it; SUCCESS, TRUNCATION or INVALID. */
M_decimal_retval_t prepmath(M_decimal_t *ca, M_decimal_t *cb, const M_decimal_t *a, const M_decimal_t *b,
                            bool drop_zeros, unsigned *places)
{
    M_decimal_t ra = *a, rb = *b;
    if (drop_zeros) {
        reduce(&ra);
        reduce(&rb);
    }
    unsigned s = M_MAX(ra.num_dec, rb.num_dec);
    // Tries the scales from s down to 0, restarting from the unrounded copies so that no digit is
    // rounded twice. For 9000000000000000000 and 0.5 one place would overflow, so t = 0 is used,
    // 0.5 becomes 1 and the result is TRUNCATION.
    for (unsigned t = s + 1; t-- > 0;) {
        *ca = ra;
        *cb = rb;
        if (rescale(ca, t, M_DECIMAL_ROUND_TRADITIONAL) == M_DECIMAL_OVERFLOW)
            continue;
        if (rescale(cb, t, M_DECIMAL_ROUND_TRADITIONAL) == M_DECIMAL_OVERFLOW)
            continue;
        *places = t;
        return t == s ? M_DECIMAL_SUCCESS : M_DECIMAL_TRUNCATION;
    }
    return M_DECIMAL_INVALID;
}

} // namespace

void M_decimal_create(M_decimal_t *dec)
{
    if (dec == nullptr)
        return;
    dec->number  = 0;
    dec->num_dec = 0;
}

// implied_dec says how many trailing digits of integer are fraction digits: 1500 with 2 is stored
// as 15 with 0 places.
void M_decimal_from_int(M_decimal_t *dec, int64_t integer, uint8_t implied_dec)
{
    if (dec == nullptr)
        return;
    dec->number  = integer;
    dec->num_dec = implied_dec;
    reduce(dec);
}

void M_decimal_reduce(M_decimal_t *dec)
{
    if (dec != nullptr)
        reduce(dec);
}

// Returns the number scaled to implied_dec places, rounding half away from zero: 1.255 at 2 places
// gives 126. Null and overflow both give 0, which the caller cannot tell from a real zero.
int64_t M_decimal_to_int(const M_decimal_t *dec, uint8_t implied_dec)
{
    if (dec == nullptr)
        return 0;
    M_decimal_t c = *dec;
    M_decimal_retval_t rv = rescale(&c, implied_dec, M_DECIMAL_ROUND_TRADITIONAL);
    if (rv != M_DECIMAL_SUCCESS && rv != M_DECIMAL_TRUNCATION)
        return 0;
    return c.number;
}

void M_decimal_duplicate(M_decimal_t *dest, const M_decimal_t *src)
{
    if (dest == nullptr)
        return;
    if (src == nullptr) {
        M_decimal_create(dest);
        return;
    }
    *dest = *src;
}

// Sets an exact count of places and does not reduce afterwards, so 1.5 at 3 places is kept as
// 1500. Working on a copy leaves *dec unchanged on overflow.
M_decimal_retval_t M_decimal_transform(M_decimal_t *dec, uint8_t num_dec, M_decimal_round_t round)
{
    if (dec == nullptr)
        return M_DECIMAL_INVALID;
    M_decimal_t c = *dec;
    M_decimal_retval_t rv = rescale(&c, num_dec, round);
    if (rv == M_DECIMAL_SUCCESS || rv == M_DECIMAL_TRUNCATION)
        *dec = c;
    return rv;
}

uint8_t M_decimal_num_decimals(const M_decimal_t *dec)
{
    return dec == nullptr ? 0 : dec->num_dec;
}

// Copying the operands first lets dest be one of them. dest is cleared before the arithmetic, so a
// failure after the null check leaves it at zero.
static M_decimal_retval_t add_sub(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2, bool sub)
{
    if (dest == nullptr || dec1 == nullptr || dec2 == nullptr)
        return M_DECIMAL_INVALID;
    const M_decimal_t a = *dec1, b = *dec2;
    M_decimal_create(dest);
    M_decimal_t ca, cb;
    unsigned t = 0;
    M_decimal_retval_t rv = prepmath(&ca, &cb, &a, &b, true, &t);
    if (rv == M_DECIMAL_INVALID)
        return rv;
    int64_t r;
    bool ovf = sub ? __builtin_sub_overflow(ca.number, cb.number, &r)
                   : __builtin_add_overflow(ca.number, cb.number, &r);
    if (ovf)
        return M_DECIMAL_OVERFLOW;
    dest->number  = r;
    dest->num_dec = static_cast<uint8_t>(t);
    reduce(dest);
    return rv;
}

M_decimal_retval_t M_decimal_add(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2)
{
    return add_sub(dest, dec1, dec2, false);
}

M_decimal_retval_t M_decimal_subtract(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2)
{
    return add_sub(dest, dec1, dec2, true);
}

// Multiplies the scaled numbers and adds their places: 1.5 * 2.25 is 150 * 225 = 33750 with 4
// places, reduced to 3375 with 3.
M_decimal_retval_t M_decimal_multiply(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2)
{
    if (dest == nullptr || dec1 == nullptr || dec2 == nullptr)
        return M_DECIMAL_INVALID;
    const M_decimal_t a = *dec1, b = *dec2;
    M_decimal_create(dest);
    M_decimal_t ca, cb;
    unsigned t = 0;
    M_decimal_retval_t rv = prepmath(&ca, &cb, &a, &b, true, &t);
    if (rv == M_DECIMAL_INVALID)
        return rv;
    bool lowered = false;
    int64_t prod;
    /* The product carries 2t places, which must also fit the 8-bit count. */
    for (;;) {
        bool fits = 2 * t <= 255 && mult_int64(&prod, ca.number, cb.number);
        if (fits)
            break;
        if (t == 0)
            return M_DECIMAL_OVERFLOW;
        // Both operands give up one place and the product is tried again. Dividing by ten cannot
        // overflow, so the results of the two calls are ignored.
        t--;
        (void)rescale(&ca, t, M_DECIMAL_ROUND_TRADITIONAL);
        (void)rescale(&cb, t, M_DECIMAL_ROUND_TRADITIONAL);
        lowered = true;
    }
    dest->number  = prod;
    dest->num_dec = static_cast<uint8_t>(2 * t);
    reduce(dest);
    return (rv == M_DECIMAL_TRUNCATION || lowered) ? M_DECIMAL_TRUNCATION : M_DECIMAL_SUCCESS;
}

M_decimal_retval_t M_decimal_divide(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2,
                                    M_decimal_round_t round)
{
    if (dest == nullptr || dec1 == nullptr || dec2 == nullptr)
        return M_DECIMAL_INVALID;
    const M_decimal_t a = *dec1, b = *dec2;
    M_decimal_create(dest);
    M_decimal_t ca, cb;
    unsigned t = 0;
    M_decimal_retval_t rv = prepmath(&ca, &cb, &a, &b, false, &t);
    if (rv == M_DECIMAL_INVALID)
        return rv;
    if (cb.number == 0)
        return M_DECIMAL_INVALID;
    if (ca.number == INT64_MIN && cb.number == -1)
        return M_DECIMAL_OVERFLOW;

    // With both operands at one scale the places cancel, so the raw numbers divide directly. q is
    // the whole part and r feeds the fraction: 10 / 4 gives q = 2 and r = 2.
    const int64_t q = ca.number / cb.number;
    const int64_t r = ca.number % cb.number;
    const bool trunc_prep = rv == M_DECIMAL_TRUNCATION;

    /* The fraction is computed once, at the most places (up to 18) at which
     * both the scaled remainder and the scaled quotient fit, so that it is
     * rounded exactly once. */
    for (unsigned p = 18; p >= 1; p--) {
        int64_t scale, rk, qs, f, sum;
        if (exp_int64(&scale, p) != M_DECIMAL_SUCCESS || !mult_int64(&rk, r, scale) || !mult_int64(&qs, q, scale))
            continue;
        // At p = 18, 10 / 4 has rk = 2 * 10^18 and f = 5 * 10^17. Added to qs = 2 * 10^18 this is
        // 2.5, which reduce stores as 25 with 1 place.
        M_decimal_retval_t drv = div_int64(&f, rk, cb.number, round);
        if (drv == M_DECIMAL_OVERFLOW || drv == M_DECIMAL_INVALID)
            return M_DECIMAL_OVERFLOW;
        if (__builtin_add_overflow(qs, f, &sum))
            continue;
        dest->number  = sum;
        dest->num_dec = static_cast<uint8_t>(p);
        reduce(dest);
        return (trunc_prep || drv == M_DECIMAL_TRUNCATION) ? M_DECIMAL_TRUNCATION : M_DECIMAL_SUCCESS;
    }
    // Reached when not even one place fits. r is smaller in magnitude than the divisor, so f is 0
    // or, after rounding, 1 or -1.
    int64_t f = 0, sum;
    M_decimal_retval_t drv = div_int64(&f, r, cb.number, round);
    if (drv == M_DECIMAL_OVERFLOW || drv == M_DECIMAL_INVALID || __builtin_add_overflow(q, f, &sum))
        return M_DECIMAL_OVERFLOW;
    dest->number  = sum;
    dest->num_dec = 0;
    return (trunc_prep || drv == M_DECIMAL_TRUNCATION) ? M_DECIMAL_TRUNCATION : M_DECIMAL_SUCCESS;
}

namespace {

/* Rounds (half away from zero) to 0 places even when more than 18 places
 * must go, where a plain rescale cannot build the power of ten. */
int64_t round_to_integer(const M_decimal_t &d)
{
    M_decimal_t c = d;
    if (rescale(&c, 0, M_DECIMAL_ROUND_TRADITIONAL) != M_DECIMAL_OVERFLOW)
        return c.number;
    /* More than 18 places: |value| < 1. */
    if (d.num_dec > 19 || d.number == INT64_MIN)
        return d.number == INT64_MIN && d.num_dec == 19 ? -1 : 0;
    // Only values with 19 places get here, where one half is 5 * 10^18, so a magnitude from there
    // up rounds to 1 or -1.
    const uint64_t mag = d.number < 0 ? 0 - static_cast<uint64_t>(d.number) : static_cast<uint64_t>(d.number);
    if (mag >= 5000000000000000000ULL)
        return d.number < 0 ? -1 : 1;
    return 0;
}

} // namespace

int M_decimal_cmp(const M_decimal_t *dec1, const M_decimal_t *dec2)
{
    if (dec1 == nullptr && dec2 == nullptr)
        return 0;
    if (dec1 == nullptr)
        return -1;
    if (dec2 == nullptr)
        return 1;
    M_decimal_t a = *dec1, b = *dec2;
    reduce(&a);
    reduce(&b);
    unsigned s = M_MAX(a.num_dec, b.num_dec);
    int64_t na = a.number, nb = b.number;
    if (s > 0) {
        bool done = false;
        // Looks for the most places at which both values fit. Lower scales round, so values that
        // differ only below the chosen scale compare as equal.
        for (unsigned t = s; t >= 1 && !done; t--) {
            M_decimal_t ca = a, cb = b;
            if (rescale(&ca, t, M_DECIMAL_ROUND_TRADITIONAL) == M_DECIMAL_OVERFLOW ||
                rescale(&cb, t, M_DECIMAL_ROUND_TRADITIONAL) == M_DECIMAL_OVERFLOW)
                continue;
            na   = ca.number;
            nb   = cb.number;
            done = true;
        }
        // For 9 * 10^18 against 1 with 30 places no t works: the first overflows at one place, and
        // the second cannot lose more than 18. The whole numbers 9 * 10^18 and 0 then decide.
        if (!done) {
            na = round_to_integer(a);
            nb = round_to_integer(b);
        }
    }
    if (na > nb)
        return 1;
    if (na < nb)
        return -1;
    return 0;
}

M_decimal_retval_t M_decimal_to_str(const M_decimal_t *dec, char *buf, size_t buf_len)
{
    if (dec == nullptr || buf == nullptr || buf_len < 2)
        return M_DECIMAL_INVALID;
    const bool neg    = dec->number < 0;
    const uint64_t m  = neg ? 0 - static_cast<uint64_t>(dec->number) : static_cast<uint64_t>(dec->number);
    const size_t n    = M_uint64_count_digits(m);
    const size_t p    = dec->num_dec;
    // Counts digits, terminator, sign, point and, for values below 1, the zero before the point
    // and the padding after it. 5 with 3 places prints as 0.005 and needs 1 + 1 + 0 + 1 + 3 = 6
    // bytes.
    size_t required   = n + 1 + (neg ? 1 : 0) + (p > 0 ? 1 : 0) + (p >= n ? p - n + 1 : 0);
    if (buf_len < required)
        return M_DECIMAL_INVALID;

    char digits[24];
    uint64_t v = m;
    for (size_t i = n; i-- > 0;) {
        digits[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    size_t o = 0;
    if (neg)
        buf[o++] = '-';
    if (p < n) {
        std::memcpy(buf + o, digits, n - p);
        o += n - p;
    } else {
        buf[o++] = '0';
    }
    if (p > 0) {
        buf[o++] = '.';
        if (p >= n) {
            std::memset(buf + o, '0', p - n);
            o += p - n;
            std::memcpy(buf + o, digits, n);
            o += n;
        } else {
            std::memcpy(buf + o, digits + (n - p), p);
            o += p;
        }
    }
    buf[o] = '\0';
    return M_DECIMAL_SUCCESS;
}

namespace {

inline bool dec_is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool dec_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

/* The text is read as its significant digits and a power of ten, so that an
 * exponent only moves the point: the result is exact whenever a 64-bit number
 * with at most 255 places holds the value (18 places for text without an
 * exponent). Digits that do not fit are dropped toward zero (truncation);
 * they are always fraction digits, a value whose integer part does not fit
 * overflows. */
M_decimal_retval_t M_decimal_from_str(const char *str, size_t len, M_decimal_t *dec, const char **endptr)
{
    // Cleared first so that every failing return, overflow included, leaves it null. Success and
    // truncation set it to the first unread character.
    if (endptr != nullptr)
        *endptr = nullptr;
    if (str == nullptr || len == 0 || dec == nullptr)
        return M_DECIMAL_INVALID;
    M_decimal_create(dec);

    const char *p     = str;
    const char *limit = str + len;

    /* Integer part: leading white space and a sign, as the integer reader. */
    bool neg = false;
    const char *int_start;
    const char *int_end;
    // Only a point in the very first position may stand without integer digits. "-.5" finds none
    // after the sign and is refused.
    if (str[0] == '.') {
        int_start = int_end = p;
    } else {
        while (p < limit && *p != '\0' && dec_is_space(*p))
            p++;
        if (p < limit && (*p == '-' || *p == '+')) {
            neg = *p == '-';
            p++;
        }
        int_start = p;
        while (p < limit && dec_is_digit(*p))
            p++;
        int_end = p;
        if (int_start == int_end)
            return M_DECIMAL_INVALID;
    }

    const char *frac_start = p;
    const char *frac_end   = p;
    const char *end        = p;
    if (p < limit && *p == '.') {
        const char *fp = p + 1;
        if (fp >= limit || *fp == '\0') {
            /* Nothing after the point: the integer part alone. */
            if (str[0] == '.')
                return M_DECIMAL_INVALID;
            frac_start = frac_end = fp;
            end                   = fp;
        } else {
            if (!dec_is_digit(*fp))
                return M_DECIMAL_INVALID;
            frac_start = fp;
            while (fp < limit && dec_is_digit(*fp))
                fp++;
            frac_end = end = fp;
        }
    }

    /* Exponent, saturated far beyond anything a decimal can hold. */
    constexpr int64_t exp_cap = 1000000000;
    int64_t exp               = 0;
    bool has_exp              = false;
    if (end < limit && (*end == 'e' || *end == 'E')) {
        const char *ep = end + 1;
        while (ep < limit && *ep != '\0' && dec_is_space(*ep))
            ep++;
        bool eneg = false;
        if (ep < limit && (*ep == '-' || *ep == '+')) {
            eneg = *ep == '-';
            ep++;
        }
        const char *ed = ep;
        while (ep < limit && dec_is_digit(*ep)) {
            // Stops accumulating at the cap but keeps reading digits, so exp stays below 10^10 and
            // cannot overflow.
            if (exp < exp_cap)
                exp = exp * 10 + (*ep - '0');
            ep++;
        }
        if (ep == ed)
            return M_DECIMAL_INVALID;
        if (eneg)
            exp = -exp;
        has_exp = true;
        end     = ep;
    }

    /* Significant digits: as many as the magnitude holds, the rest counted. */
    const uint64_t max_mag  = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t       mag      = 0;
    int64_t        dropped  = 0;
    bool           lost     = false; /* a dropped digit was not 0 */
    bool           full     = false;
    auto           take     = [&](const char *a, const char *b) {
        for (; a < b; a++) {
            const unsigned d = static_cast<unsigned>(*a - '0');
            // Leading zeros are skipped without being counted as dropped. After the first digit
            // that does not fit, all later ones are counted, zeros too, to keep the power of ten
            // right.
            if (!full && (mag != 0 || d != 0)) {
                if (mag <= (max_mag - d) / 10) {
                    mag = mag * 10 + d;
                    continue;
                }
                full = true;
            }
            if (full) {
                dropped++;
                if (d != 0)
                    lost = true;
            }
        }
    };
    take(int_start, int_end);
    take(frac_start, frac_end);

    // Zero must return here, because the loop below that strips trailing zeros would not end with
    // mag = 0.
    if (mag == 0) {
        if (endptr != nullptr)
            *endptr = end;
        return M_DECIMAL_SUCCESS;
    }

    /* value = mag * 10^e10 plus the dropped digits below it. A dropped
     * digit at or above the units makes the value exceed the magnitude. */
    int64_t e10 = exp - static_cast<int64_t>(frac_end - frac_start) + dropped;
    // This test must come before the stripping below, which raises e10 although no further digit
    // was dropped.
    if (dropped > 0 && e10 >= 1)
        return M_DECIMAL_OVERFLOW;
    // For 12.50e1, mag is 1250 and e10 = 1 - 2 = -1. One zero is stripped, leaving 125 with e10 =
    // 0, a whole number.
    while (mag % 10 == 0) {
        mag /= 10;
        e10++;
    }

    M_decimal_retval_t rv = lost ? M_DECIMAL_TRUNCATION : M_DECIMAL_SUCCESS;
    if (e10 >= 0) {
        /* Whole number. */
        int64_t p10;
        uint64_t scaled;
        if (e10 > 18 || exp_int64(&p10, static_cast<unsigned>(e10)) != M_DECIMAL_SUCCESS ||
            __builtin_mul_overflow(mag, static_cast<uint64_t>(p10), &scaled) || scaled > max_mag)
            return M_DECIMAL_OVERFLOW;
        mag = scaled;
        e10 = 0;
    } else {
        const int64_t max_places = has_exp ? 255 : 18;
        // 0.1234567890123456789 has 19 places and no exponent, so cut = 1: the final 9 is dropped,
        // 18 places remain and the result is TRUNCATION.
        if (-e10 > max_places) {
            const int64_t cut = -e10 - max_places;
            if (cut >= 19) {
                /* 10^19 exceeds every magnitude. */
                mag = 0;
            } else {
                int64_t p10;
                (void)exp_int64(&p10, static_cast<unsigned>(cut));
                const uint64_t up = static_cast<uint64_t>(p10);
                if (mag % up != 0)
                    rv = M_DECIMAL_TRUNCATION;
                mag /= up;
            }
            e10 = -max_places;
            if (mag == 0)
                rv = M_DECIMAL_TRUNCATION;
        }
    }
    // Negating as unsigned also yields INT64_MIN, whose magnitude 2^63 is admitted by max_mag for
    // negative text.
    dec->number  = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    dec->num_dec = static_cast<uint8_t>(-e10);
    reduce(dec);

    if (endptr != nullptr)
        *endptr = end;
    return rv;
}
