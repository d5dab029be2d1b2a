// Text to integer conversion and amount readers.

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>

#include <cstring>

namespace {

inline bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// 99 lies above the highest supported base, 36, so a non-digit fails the caller's d >= base test
// without a separate check.
inline unsigned digit_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

/* Shared scanner: magnitude, sign, overflow and end of the digits. */
M_str_int_retval_t scan_uint(const char *s, size_t len, unsigned char base, uint64_t *mag, bool *neg,
                             const char **endptr)
{
    *mag = 0;
    *neg = false;
    // endptr is left unwritten here, so callers that pass one must initialise it.
    if (s == nullptr || len == 0)
        return M_STR_INT_INVALID;

    size_t i = 0;
    while (i < len && s[i] != '\0' && is_space(static_cast<unsigned char>(s[i])))
        i++;
    if (i < len && (s[i] == '-' || s[i] == '+')) {
        *neg = s[i] == '-';
        i++;
    }
    // Base 0 picks the base from the prefix: "0x1f" is hex, "017" octal, "17" decimal. A lone "0"
    // counts as octal and still gives one digit. s[i] is tested before s[i + 1] is read, so a
    // NUL-terminated string passed with a huge length is not read past its end.
    if (base == 0) {
        if (i + 1 < len && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X'))
            base = 16;
        else if (i < len && s[i] == '0')
            base = 8;
        else
            base = 10;
    }
    if (base == 16 && i + 1 < len && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X'))
        i += 2;
    if (base < 2 || base > 36) {
        if (endptr != nullptr)
            *endptr = s;
        *neg = false;
        return M_STR_INT_INVALID;
    }

    size_t start    = i;
    bool overflow   = false;
    uint64_t value  = 0;
    if (base == 10) {
        /* Decimal: a NUL or any other non-digit fails the digit test. */
        /* Up to 19 digits cannot overflow 64 bits: check only beyond that. */
        const size_t quick_end = len - i > 19 ? i + 19 : len;
        while (i < quick_end) {
            const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
            if (d > 9)
                break;
            value = value * 10 + d;
            i++;
        }
        // From the twentieth digit on, the arithmetic is checked. After an overflow the loop still
        // walks the remaining digits, so endptr lands behind the whole number. value may hold a
        // wrapped result by then, which is why UINT64_MAX replaces it.
        while (i < len) {
            const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
            if (d > 9)
                break;
            if (!overflow &&
                (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, d, &value)))
                overflow = true;
            i++;
        }
        if (endptr != nullptr)
            *endptr = s + i;
        *mag = overflow ? UINT64_MAX : value;
        if (overflow)
            return M_STR_INT_OVERFLOW;
        return i == start ? M_STR_INT_INVALID : M_STR_INT_SUCCESS;
    }
    // cut and rem describe the largest value that can still take another digit. For base 16, cut
    // is 2^60 - 1 and rem is 15: sixteen F digits fit, and a further digit is refused because
    // value is then above cut.
    const uint64_t cut = UINT64_MAX / base;
    const unsigned rem = static_cast<unsigned>(UINT64_MAX % base);
    while (i < len && s[i] != '\0') {
        unsigned d = digit_value(static_cast<unsigned char>(s[i]));
        if (d >= base)
            break;
        if (!overflow) {
            if (value > cut || (value == cut && d > rem))
                overflow = true;
            else
                value = value * base + d;
        }
        i++;
    }
    if (endptr != nullptr)
        *endptr = s + i;
    *mag = value;
    if (overflow)
        return M_STR_INT_OVERFLOW;
    if (i == start)
        return M_STR_INT_INVALID;
    return M_STR_INT_SUCCESS;
}

} // namespace

// A minus sign is accepted and wraps modulo 2^64, so "-1" succeeds with UINT64_MAX. Null or empty
// input returns before val and endptr are touched; other invalid text stores 0, and overflow
// stores UINT64_MAX.
M_str_int_retval_t M_str_to_uint64_ex(const char *s, size_t len, unsigned char base, uint64_t *val,
                                      const char **endptr)
{
    if (s == nullptr || len == 0)
        return M_STR_INT_INVALID;
    uint64_t mag;
    bool neg;
    M_str_int_retval_t rv = scan_uint(s, len, base, &mag, &neg, endptr);
    uint64_t out;
    if (rv == M_STR_INT_OVERFLOW)
        out = UINT64_MAX;
    else if (rv == M_STR_INT_INVALID)
        out = 0;
    else
        out = neg ? 0 - mag : mag;
    if (val != nullptr)
        *val = out;
    return rv;
}

// Scans an unsigned magnitude first and applies the sign afterwards, clamping to the 64-bit limits
// on overflow. Null or empty input leaves val and endptr alone.
M_str_int_retval_t M_str_to_int64_ex(const char *s, size_t len, unsigned char base, int64_t *val,
                                     const char **endptr)
{
    if (s == nullptr || len == 0)
        return M_STR_INT_INVALID;
    uint64_t mag;
    bool neg;
    M_str_int_retval_t rv = scan_uint(s, len, base, &mag, &neg, endptr);
    int64_t out = 0;
    if (rv == M_STR_INT_OVERFLOW) {
        out = neg ? INT64_MIN : INT64_MAX;
    } else if (rv == M_STR_INT_SUCCESS) {
        if (neg) {
            // The negative side reaches one further: a magnitude of exactly 2^63 is valid, and 0 -
            // mag turns into INT64_MIN.
            if (mag > static_cast<uint64_t>(INT64_MAX) + 1) {
                out = INT64_MIN;
                rv  = M_STR_INT_OVERFLOW;
            } else {
                out = static_cast<int64_t>(0 - mag);
            }
        } else if (mag > static_cast<uint64_t>(INT64_MAX)) {
            out = INT64_MAX;
            rv  = M_STR_INT_OVERFLOW;
        } else {
            out = static_cast<int64_t>(mag);
        }
    }
    if (val != nullptr)
        *val = out;
    return rv;
}

// Narrows the 64-bit result. Because a minus sign wraps there, "-1" arrives as 2^64 - 1 and is
// reported as overflow with UINT32_MAX.
M_str_int_retval_t M_str_to_uint32_ex(const char *s, size_t len, unsigned char base, uint32_t *val,
                                      const char **endptr)
{
    uint64_t v = 0;
    M_str_int_retval_t rv = M_str_to_uint64_ex(s, len, base, &v, endptr);
    if (rv == M_STR_INT_INVALID && (s == nullptr || len == 0))
        return rv;
    if (rv == M_STR_INT_OVERFLOW || v > UINT32_MAX) {
        v  = UINT32_MAX;
        rv = M_STR_INT_OVERFLOW;
    }
    if (val != nullptr)
        *val = static_cast<uint32_t>(v);
    return rv;
}

M_str_int_retval_t M_str_to_int32_ex(const char *s, size_t len, unsigned char base, int32_t *val,
                                     const char **endptr)
{
    int64_t v = 0;
    M_str_int_retval_t rv = M_str_to_int64_ex(s, len, base, &v, endptr);
    if (rv == M_STR_INT_INVALID && (s == nullptr || len == 0))
        return rv;
    // A 64-bit overflow arrives already clamped to INT64_MAX or INT64_MIN, so these range tests
    // catch it too.
    if (v > INT32_MAX) {
        v  = INT32_MAX;
        rv = M_STR_INT_OVERFLOW;
    } else if (v < INT32_MIN) {
        v  = INT32_MIN;
        rv = M_STR_INT_OVERFLOW;
    }
    if (val != nullptr)
        *val = static_cast<int32_t>(v);
    return rv;
}

// SIZE_MAX stands for an unknown length; the scan stops at the NUL or at another non-digit.
// "12abc" gives 12, text without digits gives 0, and too large a number gives UINT64_MAX.
uint64_t M_str_to_uint64(const char *s)
{
    uint64_t v = 0;
    if (M_str_to_uint64_ex(s, SIZE_MAX, 10, &v, nullptr) == M_STR_INT_INVALID)
        return 0;
    return v;
}

int64_t M_str_to_int64(const char *s)
{
    int64_t v = 0;
    if (M_str_to_int64_ex(s, SIZE_MAX, 10, &v, nullptr) == M_STR_INT_INVALID)
        return 0;
    return v;
}

uint32_t M_str_to_uint32(const char *s)
{
    uint32_t v = 0;
    if (M_str_to_uint32_ex(s, SIZE_MAX, 10, &v, nullptr) == M_STR_INT_INVALID)
        return 0;
    return v;
}

int32_t M_str_to_int32(const char *s)
{
    int32_t v = 0;
    if (M_str_to_int32_ex(s, SIZE_MAX, 10, &v, nullptr) == M_STR_INT_INVALID)
        return 0;
    return v;
}

/* ---- amounts ----------------------------------------------------------------- */

namespace {

/* magnitude = magnitude * 10 + add, failing past limit. */
inline bool mul10_add(uint64_t *mag, unsigned add, uint64_t limit)
{
    // Rearranged so that the test itself cannot overflow. With limit 9223372036854775807 and mag
    // 922337203685477580, adding 7 passes because (limit - 7) / 10 equals mag, while adding 8
    // fails.
    if (*mag > (limit - add) / 10)
        return false;
    *mag = *mag * 10 + add;
    return true;
}

} // namespace

// Reads an amount as an integer count of its smallest unit. With two decimals, "1,234.565"
// collects 123456 and the next 5 rounds it to 123457; "12.3" collects 123 and is scaled to 1230.
// Commas are skipped wherever they stand, other characters end the reading, and null or digit-free
// text succeeds with 0.
M_str_int_retval_t M_atofi_prec_ex(const char *s, int decimals, int64_t *val)
{
    int64_t dummy;
    if (val == nullptr)
        val = &dummy;
    *val = 0;
    if (s == nullptr)
        return M_STR_INT_SUCCESS;
    if (decimals < 0)
        decimals = 0;

    while (*s != '\0' && is_space(static_cast<unsigned char>(*s)))
        s++;
    bool neg = false;
    if (*s == '-' || *s == '+') {
        neg = *s == '-';
        s++;
    }
    /* The magnitude may reach 2^63 for a negative amount. */
    const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t mag        = 0;
    bool in_decimals    = false;
    int have_decimals   = 0;
    bool overflow       = false;

    for (; *s != '\0'; s++) {
        char c = *s;
        if (c == ',')
            continue;
        if (c == '.') {
            if (in_decimals)
                break;
            in_decimals = true;
            continue;
        }
        if (c < '0' || c > '9')
            break;
        unsigned d = static_cast<unsigned>(c - '0');
        // Rounding acts on the magnitude, so halves move away from zero: "-1.5" with no decimals
        // gives -2. Later digits are not looked at.
        if (in_decimals && have_decimals == decimals) {
            /* The first digit past the wanted precision decides the rounding. */
            if (d >= 5 && mag == limit)
                overflow = true;
            else if (d >= 5)
                mag++;
            break;
        }
        if (!mul10_add(&mag, d, limit)) {
            overflow = true;
            break;
        }
        if (in_decimals)
            have_decimals++;
    }
    /* Scale up to the wanted precision (a zero needs no scaling). */
    while (!overflow && mag != 0 && have_decimals < decimals) {
        if (!mul10_add(&mag, 0, limit))
            overflow = true;
        have_decimals++;
    }

    if (overflow) {
        *val = neg ? INT64_MIN : INT64_MAX;
        return M_STR_INT_OVERFLOW;
    }
    *val = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return M_STR_INT_SUCCESS;
}

// The status is dropped, so an overflow shows up just as INT64_MAX or INT64_MIN.
int64_t M_atofi_prec(const char *s, int decimals)
{
    int64_t v = 0;
    (void)M_atofi_prec_ex(s, decimals, &v);
    return v;
}

int64_t M_atofi100(const char *s)
{
    return M_atofi_prec(s, 2);
}

// Parses the text, rounds it to two decimal places and formats it in a local buffer, so the result
// has to be a copy. Null comes back for null input or when one of the three steps fails;
// truncation while parsing or rounding is accepted.
char *M_str_dot_money_out(const char *s)
{
    if (s == nullptr)
        return nullptr;
    M_decimal_t dec;
    M_decimal_retval_t rv = M_decimal_from_str(s, std::strlen(s), &dec, nullptr);
    if (rv != M_DECIMAL_SUCCESS && rv != M_DECIMAL_TRUNCATION)
        return nullptr;
    rv = M_decimal_transform(&dec, 2, M_DECIMAL_ROUND_TRADITIONAL);
    if (rv != M_DECIMAL_SUCCESS && rv != M_DECIMAL_TRUNCATION)
        return nullptr;
    char tmp[64];
    if (M_decimal_to_str(&dec, tmp, sizeof(tmp)) != M_DECIMAL_SUCCESS)
        return nullptr;
    return static_cast<char *>(M_memdup(tmp, std::strlen(tmp) + 1));
}
