// The printf engine's format walker, shared by every output sink.
//
// A sink is any type with
//   bool put(const char *s, size_t n);  bool put_byte(char c);  bool fill(char c, size_t n);
// each returning false when the output could not be written. Private to the
// library.
#ifndef QUARNIX_BASE_DATA_M_PRINTF_INT_HPP
#define QUARNIX_BASE_DATA_M_PRINTF_INT_HPP

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_math.h>

#include <cmath>
#include <cstdarg>
#include <cstring>

namespace quarnix::fmt_int {

enum : int { SIGN_MINUS = 0, SIGN_PLUS = 1, SIGN_SPACE = 2 };

enum mod_t : int { MOD_NONE, MOD_H, MOD_HH, MOD_L, MOD_LL, MOD_Z, MOD_I64 };

// One specification as parsed. do_print starts a new one for each "%" that misses the fast paths,
// so the defaults here are what a missing flag, width or modifier means.
struct spec_t {
    char   fill      = ' ';
    bool   left      = false;
    int    sign_mode = SIGN_MINUS;
    // Read by the octal and hex conversions only, where it asks for the "0" or "0x" prefix.
    bool   alt       = false;
    size_t width     = 0;
    size_t prec      = 0;
    // Tells a missing precision from a zero one: "%f" prints six decimals, while "%.f" has prec 0
    // and prints none.
    bool   has_prec  = false;
    mod_t  mod       = MOD_NONE;
};

constexpr char digits_lower[] = "0123456789abcdef";
constexpr char digits_upper[] = "0123456789ABCDEF";

// Two decimal digits per step.
constexpr char pairs[] = "00010203040506070809"
                         "10111213141516171819"
                         "20212223242526272829"
                         "30313233343536373839"
                         "40414243444546474849"
                         "50515253545556575859"
                         "60616263646566676869"
                         "70717273747576777879"
                         "80818283848586878889"
                         "90919293949596979899";

// Writes the digits of v right-aligned ending at end; returns the start.
inline char *utoa_dec(uint64_t v, char *end)
{
    char *p = end;
    // For 12345 the loop writes "45", then "23", and leaves 1 for the code below. It stops under
    // 100, so one or two digits remain.
    while (v >= 100) {
        unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        p -= 2;
        std::memcpy(p, pairs + 2 * r, 2);
    }
    // The single-digit branch also handles zero, which comes out as "0" and not as an empty
    // string.
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, pairs + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

// Each digit takes shift bits: 3 gives octal, 4 gives hex. As with utoa_dec, the caller must leave
// enough space before end; a 64-bit value needs up to 22 octal digits.
inline char *utoa_base(uint64_t v, char *end, unsigned shift, const char *dig)
{
    char    *p    = end;
    uint64_t mask = (uint64_t{1} << shift) - 1;
    // The test comes after the first digit so that zero still yields "0".
    do {
        *--p = dig[v & mask];
        v >>= shift;
    } while (v != 0);
    return p;
}

// Emits sign/prefix, the body and the padding following the integer rules.
template <typename S>
bool emit_number(S &sink, const spec_t &sp, char sign, const char *prefix, size_t prefix_len, const char *body,
                 size_t body_len, ssize_t &total)
{
    size_t width = sp.width;
    // Zero padding has to sit between the sign or prefix and the digits, so those go out first and
    // are taken off the width. "%+06d" with 42 writes "+", leaves a width of 5, fills three zeros
    // and ends as "+00042".
    if (sp.fill == '0') {
        if (sign != 0) {
            if (!sink.put_byte(sign))
                return false;
            total++;
            width = width > 0 ? width - 1 : 0;
        }
        if (prefix_len != 0) {
            if (!sink.put(prefix, prefix_len))
                return false;
            total += static_cast<ssize_t>(prefix_len);
            width = width > prefix_len ? width - prefix_len : 0;
        }
        if (body_len < width) {
            if (!sink.fill('0', width - body_len))
                return false;
            total += static_cast<ssize_t>(width - body_len);
        }
        if (!sink.put(body, body_len))
            return false;
        total += static_cast<ssize_t>(body_len);
        return true;
    }

    // Space padding goes outside the sign and prefix, so they count as part of the text. "%6d"
    // with -42 has len 3 and pad 3, giving three spaces and then "-42".
    size_t len = body_len + prefix_len + (sign != 0 ? 1 : 0);
    size_t pad = len < width ? width - len : 0;
    if (pad != 0 && !sp.left) {
        if (!sink.fill(' ', pad))
            return false;
    }
    if (sign != 0 && !sink.put_byte(sign))
        return false;
    if (prefix_len != 0 && !sink.put(prefix, prefix_len))
        return false;
    if (!sink.put(body, body_len))
        return false;
    if (pad != 0 && sp.left) {
        if (!sink.fill(' ', pad))
            return false;
    }
    total += static_cast<ssize_t>(len + pad);
    return true;
}

// Returns 0 for "no sign", which emit_number tests before it writes or counts one. A minus wins
// over both flags.
inline char sign_char(const spec_t &sp, bool negative)
{
    if (negative)
        return '-';
    if (sp.sign_mode == SIGN_PLUS)
        return '+';
    if (sp.sign_mode == SIGN_SPACE)
        return ' ';
    return 0;
}

// Digits of a non-negative integral double by repeated division by ten.
inline char *dtoa_int(double v, char *end)
{
    char *p = end;
    if (v < 1.0) {
        *--p = '0';
        return p;
    }
    // The bound is 2 to the 64th. Below it the cast to uint64_t is defined and the faster integer
    // routine can be used; at or above it the digits must be taken from the double itself.
    if (v < 18446744073709551616.0)
        return utoa_dec(static_cast<uint64_t>(v), end);
    while (v >= 1.0) {
        double d = std::fmod(v, 10.0);
        *--p     = static_cast<char>('0' + static_cast<int>(d));
        v        = std::floor(v / 10.0);
    }
    return p;
}

template <typename S>
bool emit_double(S &sink, const spec_t &sp, double v, ssize_t &total)
{
    bool neg = v < 0;
    if (std::isnan(v))
        return emit_number(sink, sp, sign_char(sp, false), nullptr, 0, "nan", 3, total);
    if (std::isinf(v))
        return emit_number(sink, sp, sign_char(sp, neg), nullptr, 0, "inf", 3, total);

    // The cap of 100 decimals is what keeps the fraction within the fixed area below.
    size_t decimals = sp.has_prec ? M_MIN(sp.prec, size_t{100}) : 6;
    double mag      = std::fabs(v);
    double ipart    = 0;
    double frac     = std::modf(mag, &ipart);
    double scale    = std::pow(10.0, static_cast<double>(decimals));
    double rfrac    = M_math_round(frac * scale);
    // Rounding can push the fraction up to a whole unit. For 1.999 with two decimals, a rounded
    // fraction of 100 equals scale, so it becomes 0 and the integer part 2, printing "2.00".
    if (rfrac >= scale) {
        rfrac -= scale;
        ipart += 1.0;
    }

    // Integer part (at most 309 digits), "." and at most 100 decimals.
    char  area[512];
    char *end = area + sizeof(area);
    char *p   = end;
    // The text is built backwards from end. For 1.05 with two decimals rfrac is 5, which gives
    // "5"; the loop adds the lost leading zero to make "05", then the point goes in front. With no
    // decimals the point is left out as well.
    if (decimals != 0) {
        char *fstart = dtoa_int(rfrac, end);
        size_t flen  = static_cast<size_t>(end - fstart);
        p            = fstart;
        while (flen < decimals) {
            *--p = '0';
            flen++;
        }
        *--p = '.';
    }
    // Continues directly in front of the point, so the number is one unbroken run from p to end.
    p = dtoa_int(ipart, p);
    return emit_number(sink, sp, sign_char(sp, neg), nullptr, 0, p, static_cast<size_t>(end - p), total);
}

template <typename S>
bool emit_invalid(S &sink, size_t consumed, ssize_t &total)
{
    if (!sink.put_byte('%') || !sink.fill('?', consumed))
        return false;
    total += static_cast<ssize_t>(consumed + 1);
    return true;
}

// Accumulates a decimal width or precision, saturating well below overflow.
inline size_t add_digit(size_t v, char c)
{
    v = v * 10 + static_cast<size_t>(c - '0');
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : v;
}

// Each pass copies the literal text before a "%" and then handles one specification, leaving f
// just past it. Arguments are taken from *ap in format order, so every path must take exactly
// those its specification calls for. Returns the full output length, or -1 as soon as the sink
// fails; a null format returns 0 and takes no arguments.
template <typename S>
ssize_t do_print(S &sink, const char *fmt, va_list *ap)
{
    ssize_t total = 0;
    if (fmt == nullptr)
        return 0;
    const char *f = fmt;

    for (;;) {
        // Copy ordinary bytes up to the next "%".
        const char *pct = std::strchr(f, '%');
        if (pct == nullptr) {
            size_t n = std::strlen(f);
            if (n != 0) {
                if (!sink.put(f, n))
                    return -1;
                total += static_cast<ssize_t>(n);
            }
            return total;
        }
        if (pct != f) {
            size_t n = static_cast<size_t>(pct - f);
            if (!sink.put(f, n))
                return -1;
            total += static_cast<ssize_t>(n);
        }
        f = pct + 1;
        // A lone "%" at the end of the format is printed as it stands, so "50%" gives three
        // characters.
        if (*f == '\0') {
            if (!sink.put_byte('%'))
                return -1;
            return total + 1;
        }
        if (*f == '%') {
            if (!sink.put_byte('%'))
                return -1;
            total++;
            f++;
            continue;
        }

        // Fast paths for the plainest specifications.
        if (*f == 's') {
            const char *s = va_arg(*ap, const char *);
            // The length of the "<NULL>" text used below; the two must change together.
            size_t      n = 6;
            if (s == nullptr)
                s = "<NULL>";
            else
                n = std::strlen(s);
            if (!sink.put(s, n))
                return -1;
            total += static_cast<ssize_t>(n);
            f++;
            continue;
        }
        if (*f == 'd') {
            int      v   = va_arg(*ap, int);
            // Negating in unsigned 64-bit arithmetic avoids signed overflow for the smallest int:
            // -2147483648 gives a magnitude of 2147483648.
            uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
            char     area[32];
            char    *end = area + sizeof(area);
            char    *p   = utoa_dec(mag, end);
            if (v < 0)
                *--p = '-';
            size_t n = static_cast<size_t>(end - p);
            if (!sink.put(p, n))
                return -1;
            total += static_cast<ssize_t>(n);
            f++;
            continue;
        }

        // Specification: flags, width, precision, modifier, conversion.
        enum { PH_FLAGS, PH_WIDTH, PH_WIDTH_DONE, PH_DOT, PH_PREC, PH_PREC_DONE, PH_MOD } phase = PH_FLAGS;
        spec_t      sp;
        // Points just after the "%", so that a bad specification can be measured for emit_invalid.
        const char *start = f;
        bool        valid = false;
        char        conv  = 0;

        // In this loop "continue" accepts a character and "break" ends the specification. Since
        // valid is set only by a known conversion letter, any other way out, including the end of
        // the format, counts as invalid.
        while (*f != '\0') {
            char c = *f++;
            if (phase == PH_FLAGS) {
                bool flag = true;
                switch (c) {
                case '-': sp.left = true; break;
                case '+': sp.sign_mode = SIGN_PLUS; break;
                case ' ':
                    // "+" beats a space whichever comes first.
                    if (sp.sign_mode != SIGN_PLUS)
                        sp.sign_mode = SIGN_SPACE;
                    break;
                case '#': sp.alt = true; break;
                // A zero is a flag only before the width has begun. "%05d" sets the fill and then
                // width 5, while in "%10d" the 1 has already moved the phase on, so the 0 is a
                // digit.
                case '0': sp.fill = '0'; break;
                default: flag = false; break;
                }
                if (flag)
                    continue;
            }
            if (c >= '0' && c <= '9') {
                if (phase <= PH_WIDTH) {
                    phase    = PH_WIDTH;
                    sp.width = add_digit(sp.width, c);
                    continue;
                }
                if (phase == PH_DOT || phase == PH_PREC) {
                    phase   = PH_PREC;
                    sp.prec = add_digit(sp.prec, c);
                    continue;
                }
                // A digit after a "*" or after a modifier is not accepted, so "%*5d" is invalid.
                break;
            }
            if (c == '*') {
                // The argument is taken even if its value is not used, which keeps later
                // conversions in step with their arguments. Zero or less leaves the width at 0.
                if (phase == PH_FLAGS) {
                    phase = PH_WIDTH_DONE;
                    int v = va_arg(*ap, int);
                    if (v > 0)
                        sp.width = static_cast<size_t>(v);
                    continue;
                }
                if (phase == PH_DOT) {
                    phase = PH_PREC_DONE;
                    int v = va_arg(*ap, int);
                    if (v > 0)
                        sp.prec = static_cast<size_t>(v);
                    continue;
                }
                break;
            }
            if (c == '.') {
                // Refuses a second "." and one that follows a modifier. A "." straight after the
                // flags is fine, as the width may be left out.
                if (phase >= PH_DOT)
                    break;
                phase       = PH_DOT;
                sp.has_prec = true;
                continue;
            }
            if (c == 'h') {
                // A second "h" turns the first into MOD_HH; a third, or a mix such as "lh", makes
                // the specification invalid.
                if (sp.mod == MOD_NONE)
                    sp.mod = MOD_H;
                else if (sp.mod == MOD_H)
                    sp.mod = MOD_HH;
                else
                    break;
                phase = PH_MOD;
                continue;
            }
            if (c == 'l') {
                if (sp.mod == MOD_NONE)
                    sp.mod = MOD_L;
                else if (sp.mod == MOD_L)
                    sp.mod = MOD_LL;
                else
                    break;
                phase = PH_MOD;
                continue;
            }
            if (c == 'z') {
                if (sp.mod != MOD_NONE)
                    break;
                sp.mod = MOD_Z;
                phase  = PH_MOD;
                continue;
            }
            if (c == 'I') {
                if (sp.mod != MOD_NONE)
                    break;
                phase = PH_MOD;
                // f[1] is read only once f[0] has matched, so a format that ends right after "I"
                // is not read past its terminator.
                if (f[0] == '6' && f[1] == '4') {
                    sp.mod = MOD_I64;
                    f += 2;
                } else if (f[0] == '3' && f[1] == '2') {
                    f += 2; // the default width: nothing recorded
                } else {
                    sp.mod = MOD_Z; // a bare "I" is size-wide
                }
                continue;
            }
            switch (c) {
            case 'd': case 'i': case 'u': case 'o': case 'O': case 'x': case 'X':
            case 'p': case 'P': case 'c': case 's':
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
                valid = true;
                conv  = c;
                break;
            default: break;
            }
            break;
        }

        // No argument is taken for the bad conversion itself, though any taken by "*" stay taken.
        // Parsing goes on after the offending character.
        if (!valid) {
            if (!emit_invalid(sink, static_cast<size_t>(f - start), total))
                return -1;
            continue;
        }
        // "-" overrides "0". emit_number does not look at left in its zero-fill branch, so the
        // fill must be reset here: "%-05d" with 42 gives "42" and three spaces.
        if (sp.left)
            sp.fill = ' ';

        switch (conv) {
        case 'd':
        case 'i': {
            int64_t v;
            switch (sp.mod) {
            // Variadic calls promote char and short to int, so the value must be read as int and
            // then narrowed. "%hhd" with 300 prints 44.
            case MOD_HH: v = static_cast<int8_t>(va_arg(*ap, int)); break;
            case MOD_H: v = static_cast<int16_t>(va_arg(*ap, int)); break;
            // These four share one 64-bit read, which relies on long and size_t being as wide as
            // long long.
            case MOD_L:
            case MOD_LL:
            case MOD_Z:
            case MOD_I64: v = static_cast<int64_t>(va_arg(*ap, long long)); break;
            default: v = va_arg(*ap, int); break;
            }
            bool     neg = v < 0;
            // Same unsigned negation as in the "%d" fast path, here needed for the smallest
            // int64_t.
            uint64_t mag = neg ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            char     area[32];
            char    *end = area + sizeof(area);
            char    *p   = utoa_dec(mag, end);
            if (!emit_number(sink, sp, sign_char(sp, neg), nullptr, 0, p, static_cast<size_t>(end - p), total))
                return -1;
            break;
        }
        case 'u':
        case 'o':
        case 'O':
        case 'x':
        case 'X': {
            uint64_t v;
            switch (sp.mod) {
            case MOD_HH: v = static_cast<uint8_t>(va_arg(*ap, unsigned)); break;
            case MOD_H: v = static_cast<uint16_t>(va_arg(*ap, unsigned)); break;
            case MOD_L:
            case MOD_LL:
            case MOD_Z:
            case MOD_I64: v = static_cast<uint64_t>(va_arg(*ap, unsigned long long)); break;
            default: v = va_arg(*ap, unsigned); break;
            }
            // Enough for the longest case, the 22 octal digits of a full 64-bit value. Sign and
            // prefix are passed separately and take no room here.
            char        area[32];
            char       *end    = area + sizeof(area);
            char       *p      = nullptr;
            const char *prefix = nullptr;
            size_t      plen   = 0;
            if (conv == 'u') {
                p = utoa_dec(v, end);
            } else if (conv == 'o' || conv == 'O') {
                p = utoa_base(v, end, 3, digits_lower);
                // The prefix is there to make the number start with a zero, so it is left out when
                // it already does: 8 prints as "010" but 0 as "0".
                if (sp.alt && *p != '0') {
                    prefix = "0";
                    plen   = 1;
                }
            } else {
                p = utoa_base(v, end, 4, conv == 'x' ? digits_lower : digits_upper);
                // The prefix counts toward the width: "%#06x" with 255 writes "0x", leaves 4, and
                // ends as "0x00ff".
                if (sp.alt) {
                    prefix = conv == 'x' ? "0x" : "0X";
                    plen   = 2;
                }
            }
            // The sign is passed as 0, so the "+" and space flags have no effect on unsigned
            // conversions.
            if (!emit_number(sink, sp, 0, prefix, plen, p, static_cast<size_t>(end - p), total))
                return -1;
            break;
        }
        case 'p':
        case 'P': {
            auto  v    = reinterpret_cast<uintptr_t>(va_arg(*ap, void *));
            char  area[32];
            char *end = area + sizeof(area);
            char *p   = utoa_base(v, end, 4, conv == 'p' ? digits_lower : digits_upper);
            // Pointers get the prefix with or without "#", so a null pointer prints as "0x0".
            if (!emit_number(sink, sp, 0, conv == 'p' ? "0x" : "0X", 2, p, static_cast<size_t>(end - p), total))
                return -1;
            break;
        }
        case 'c': {
            char ch = static_cast<char>(va_arg(*ap, int));
            // The length is given as 1 and not measured, so a zero character is written and
            // counted like any other.
            if (!emit_number(sink, sp, 0, nullptr, 0, &ch, 1, total))
                return -1;
            break;
        }
        case 's': {
            const char *s = va_arg(*ap, const char *);
            size_t      n;
            if (s == nullptr) {
                s = "<NULL>";
                n = 6;
            } else if (sp.has_prec) {
                // The search stops after prec bytes, so a string with a precision need not be
                // terminated within them. "%.3s" takes 3 bytes of "abcdef" and 2 of "ab".
                const void *z = std::memchr(s, '\0', sp.prec);
                n             = z != nullptr ? static_cast<size_t>(static_cast<const char *>(z) - s) : sp.prec;
            } else {
                n = std::strlen(s);
            }
            // Strings are padded with spaces even when the "0" flag was given.
            sp.fill = ' ';
            if (!emit_number(sink, sp, 0, nullptr, 0, s, n, total))
                return -1;
            break;
        }
        default: { // floating conversions
            // A float argument arrives promoted to double, so one read serves both.
            double v = va_arg(*ap, double);
            if (!emit_double(sink, sp, v, total))
                return -1;
            break;
        }
        }
    }
}

// Prints into a sink from a copy of the caller's argument list.
template <typename S>
ssize_t print_va(S &sink, const char *fmt, va_list ap)
{
    va_list cp;
    // do_print uses up the copy, which leaves the caller's list where it was, so the caller can
    // walk the same arguments again. The caller still has to end its own list.
    va_copy(cp, ap);
    ssize_t r = do_print(sink, fmt, &cp);
    va_end(cp);
    return r;
}

} // namespace quarnix::fmt_int

#endif
