// Punycode (RFC 3492) without any IDNA prefix handling.
#include <quarnix/text/m_textcodec.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_utf8.h>

#include <cstring>

#include "quarnix/base/internal/m_cxx.hpp"
#include "quarnix/text/textcodec/m_textcodec_int.hpp"

namespace {

// Converts between UTF-8 and Punycode, using the parameter values of RFC 3492. Encoding writes the
// ASCII characters first and then describes each other character as a delta, a variable-length
// base-36 number that says how far to advance a state of code point and position. Decoding replays
// those deltas and inserts the characters one at a time. Both sides call threshold and adapt with
// matching arguments after each character, so a change to one side alone makes the digits
// unreadable to the other.
constexpr uint32_t BASE         = 36;
constexpr uint32_t TMIN         = 1;
constexpr uint32_t TMAX         = 26;
constexpr uint32_t SKEW         = 38;
constexpr uint32_t DAMP         = 700;
constexpr uint32_t INITIAL_BIAS = 72;
constexpr uint32_t INITIAL_N    = 128;
constexpr uint32_t MAXINT       = 0xFFFFFFFFu;
constexpr char     DELIMITER    = '-';

// Picks the bias for the next delta from the size of the last one. The first delta is damped much
// harder, as it usually has to jump from 128 to the script in use. With delta 745, numpoints 6 and
// firsttime set, 745 / 700 is 1, adding 1 / 6 changes nothing, and 36 * 1 / 39 gives bias 0.
uint32_t adapt(uint32_t delta, uint32_t numpoints, bool firsttime)
{
    delta = firsttime ? delta / DAMP : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    // The limit works out to 35 * 26 / 2 = 455. Each division by 35 stands for one more digit,
    // which moves the bias up by 36.
    while (delta > ((BASE - TMIN) * TMAX) / 2) {
        delta /= BASE - TMIN;
        k += BASE;
    }
    return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

// Gives the smallest digit value that does not end the number at position k, clamped to 1..26.
// With bias 60, k = 36 gives 1, k = 72 gives 12 and k = 108 gives 26. Testing k <= bias first
// keeps the unsigned subtraction from wrapping.
uint32_t threshold(uint32_t k, uint32_t bias)
{
    if (k <= bias)
        return TMIN;
    if (k >= bias + TMAX)
        return TMAX;
    return k - bias;
}

unsigned char encode_digit(uint32_t d)
{
    /* 0..25 are "a".."z", 26..35 are "0".."9". */
    return static_cast<unsigned char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Upper and lower case letters mean the same digit. Any other character yields BASE, one above the
// highest digit 35, which the caller must test for.
uint32_t decode_digit(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '0' && c <= '9')
        return c - '0' + 26;
    return BASE;
}

} // namespace

extern "C" {

M_textcodec_error_t M_textcodec_encode_punycode(M_textcodec_buffer_t *buf, const char *in,
                                                M_textcodec_ehandler_t ehandler)
{
    (void)ehandler;
    if (in == nullptr || *in == '\0')
        return M_TEXTCODEC_ERROR_SUCCESS;
    // Gives what the general path would give, without collecting code points: "abc" becomes
    // "abc-".
    if (M_str_isascii(in)) {
        M_textcodec_buffer_add_str(buf, in);
        M_textcodec_buffer_add_byte(buf, DELIMITER);
        return M_TEXTCODEC_ERROR_SUCCESS;
    }
    if (!M_utf8_is_valid(in, nullptr))
        return M_TEXTCODEC_ERROR_BADINPUT;

    /* The code points of the input. */
    size_t                      count = M_utf8_cnt(in);
    quarnix::m_owned<uint32_t> cps(static_cast<uint32_t *>(M_malloc(count * sizeof(uint32_t))));
    const char                 *p = in;
    // The result of each call is dropped because the whole string was validated above.
    for (size_t i = 0; i < count; i++)
        (void)M_utf8_get_cp(p, &cps.get()[i], &p);
    const uint32_t *cp = cps.get();

    /* Too many code points for the 32-bit arithmetic. */
    if (count >= MAXINT)
        return M_TEXTCODEC_ERROR_FAIL;

    uint32_t b = 0;
    for (size_t i = 0; i < count; i++) {
        if (cp[i] < 0x80) {
            M_textcodec_buffer_add_byte(buf, static_cast<unsigned char>(cp[i]));
            b++;
        }
    }
    // Without ASCII characters there is no delimiter either: "ü" alone encodes as "tda".
    if (b > 0)
        M_textcodec_buffer_add_byte(buf, DELIMITER);

    uint32_t n     = INITIAL_N;
    uint32_t delta = 0;
    uint32_t bias  = INITIAL_BIAS;
    uint32_t h     = b;
    while (h < count) {
        // Finds the smallest code point not yet written. One exists as long as h < count, because
        // everything below n has been handled.
        uint32_t m = MAXINT;
        for (size_t i = 0; i < count; i++) {
            if (cp[i] >= n && cp[i] < m)
                m = cp[i];
        }
        // Dividing instead of multiplying keeps the check itself from overflowing when delta would
        // exceed 32 bits.
        if (m - n > (MAXINT - delta) / (h + 1))
            return M_TEXTCODEC_ERROR_FAIL;
        delta += (m - n) * (h + 1);
        n = m;
        // Walks the text in order, counting one step for each character that is already placed.
        // For "bücher", delta is (252 - 128) * 6 = 744, the "b" makes it 745, and "ü" is then
        // written as "kva", giving "bcher-kva".
        for (size_t i = 0; i < count; i++) {
            if (cp[i] < n) {
                if (++delta == 0)
                    return M_TEXTCODEC_ERROR_FAIL;
            }
            if (cp[i] != n)
                continue;
            uint32_t q = delta;
            for (uint32_t k = BASE;; k += BASE) {
                uint32_t t = threshold(k, bias);
                // A digit below the threshold marks the end of the number, so the last digit is
                // written after the loop.
                if (q < t)
                    break;
                M_textcodec_buffer_add_byte(buf, encode_digit(t + (q - t) % (BASE - t)));
                q = (q - t) / (BASE - t);
            }
            M_textcodec_buffer_add_byte(buf, encode_digit(q));
            // h + 1 counts the characters placed, including this one. h equals b only for the
            // first delta.
            bias  = adapt(delta, h + 1, h == b);
            delta = 0;
            h++;
        }
        // Steps past the last position for this code point, so the next round starts at position 0
        // of n + 1.
        delta++;
        n++;
    }
    return M_TEXTCODEC_ERROR_SUCCESS;
}

M_textcodec_error_t M_textcodec_decode_punycode(M_textcodec_buffer_t *buf, const char *in,
                                                M_textcodec_ehandler_t ehandler)
{
    (void)ehandler;
    if (in == nullptr || *in == '\0')
        return M_TEXTCODEC_ERROR_SUCCESS;
    if (!M_str_isascii(in))
        return M_TEXTCODEC_ERROR_BADINPUT;

    const unsigned char *s   = reinterpret_cast<const unsigned char *>(in);
    size_t               len = std::strlen(in);
    if (len >= MAXINT)
        return M_TEXTCODEC_ERROR_FAIL;

    /* Basic code points: everything before the last delimiter. */
    size_t b = 0;
    // b stays 0 both without a delimiter and with the only one in front. In the second case the
    // "-" is then read as a digit and decoding fails.
    for (size_t j = 0; j < len; j++) {
        if (s[j] == DELIMITER)
            b = j;
    }

    quarnix::m_owned<uint32_t> outbuf(static_cast<uint32_t *>(M_malloc((len + 1) * sizeof(uint32_t))));
    uint32_t                  *out     = outbuf.get();
    uint32_t                   out_len = 0;
    for (size_t j = 0; j < b; j++)
        out[out_len++] = s[j];

    uint32_t n    = INITIAL_N;
    uint32_t i    = 0;
    uint32_t bias = INITIAL_BIAS;
    for (size_t pos = b > 0 ? b + 1 : 0; pos < len;) {
        // Kept so that the bias can be adapted from the size of this delta alone.
        uint32_t oldi = i;
        uint32_t w    = 1;
        for (uint32_t k = BASE;; k += BASE) {
            if (pos >= len)
                return M_TEXTCODEC_ERROR_FAIL;
            uint32_t digit = decode_digit(s[pos++]);
            if (digit >= BASE)
                return M_TEXTCODEC_ERROR_FAIL;
            // Ensures that i + digit * w fits in 32 bits before it is computed.
            if (digit > (MAXINT - i) / w)
                return M_TEXTCODEC_ERROR_FAIL;
            i += digit * w;
            uint32_t t = threshold(k, bias);
            if (digit < t)
                break;
            if (w > MAXINT / (BASE - t))
                return M_TEXTCODEC_ERROR_FAIL;
            w *= BASE - t;
        }
        // An insertion leaves i at 1 or more, so oldi is 0 only for the first delta.
        bias = adapt(i - oldi, out_len + 1, oldi == 0);
        if (i / (out_len + 1) > MAXINT - n)
            return M_TEXTCODEC_ERROR_FAIL;
        // There are out_len + 1 places to insert at, and each full pass over them raises the code
        // point by one. For "bcher-kva", i is 745 with 5 characters present: 745 / 6 = 124 raises
        // n to 252, "ü", and 745 % 6 = 1 puts it after the "b".
        n += i / (out_len + 1);
        i %= out_len + 1;
        if (!M_utf8_is_valid_cp(n))
            return M_TEXTCODEC_ERROR_FAIL;
        /* Every character of the encoded part takes at least one input
         * byte, so the output never outgrows len code points. */
        std::memmove(out + i + 1, out + i, (out_len - i) * sizeof(uint32_t));
        out[i++] = n;
        out_len++;
    }

    // The buffer is first written here, so input rejected during the delta loop adds nothing to
    // it.
    for (uint32_t j = 0; j < out_len; j++) {
        char   enc[4];
        size_t enc_len = 0;
        if (M_utf8_from_cp(enc, sizeof(enc), &enc_len, out[j]) != M_UTF8_ERROR_SUCCESS)
            return M_TEXTCODEC_ERROR_FAIL;
        M_textcodec_buffer_add_bytes(buf, reinterpret_cast<const unsigned char *>(enc), enc_len);
    }
    return M_TEXTCODEC_ERROR_SUCCESS;
}

} // extern "C"
