// Byte buffer: justified, numeric, binary, BCD, hexadecimal and money appends.

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>

#include "quarnix/base/data/m_buf_int.hpp"

#include <cstring>

using namespace quarnix::buf_detail;

namespace {

/* Justifies the piece that starts at start (up to the end of the contents)
 * in place to width. On failure the piece is removed and false returned. */
bool justify_piece(M_buf_t *buf, size_t start, M_str_justify_type_t type, unsigned char fill, size_t width)
{
    // The piece is measured from the current length, so this helper works on whatever a caller
    // appended after noting start. start counts from the beginning of the contents, not from data,
    // so it stays valid when the block is moved or compacted.
    const size_t plen = buf->length - start;
    const unsigned t  = static_cast<unsigned>(type);
    // The three NOTRUNC kinds refuse a piece longer than width; the other kinds shorten it further
    // down. A piece that exactly fills width passes.
    if (width == 0 || t > 10 ||
        (plen > width && (t == M_STR_JUSTIFY_RIGHT_NOTRUNC || t == M_STR_JUSTIFY_LEFT_NOTRUNC ||
                          t == M_STR_JUSTIFY_CENTER_NOTRUNC))) {
        M_buf_truncate(buf, start);
        return false;
    }
    // Room for width bytes beyond the present contents is more than enough, since the finished
    // piece begins at start and has at most width bytes.
    if (grow(buf, width) == nullptr) {
        M_buf_truncate(buf, start);
        return false;
    }
    unsigned char *p = buf->data + buf->offset + start; /* grow may have moved the block */

    const size_t copied = M_MIN(plen, width);
    // The two TRUNC kinds limit the length but add no fill: "ab" in width 5 stays two bytes long,
    // while the padding kinds produce five.
    size_t result       = width;
    if ((t == M_STR_JUSTIFY_TRUNC_RIGHT || t == M_STR_JUSTIFY_TRUNC_LEFT) && plen < width)
        result = plen;
    // These kinds drop excess bytes from the front. "abcdef" in width 4 gives src_off 2 and leaves
    // "cdef"; the other truncating kinds keep "abcd". A piece that fits has copied equal to plen,
    // so src_off is 0 either way.
    const bool keep_last = t == M_STR_JUSTIFY_RIGHT || t == M_STR_JUSTIFY_LEFT || t == M_STR_JUSTIFY_TRUNC_LEFT ||
                           t == M_STR_JUSTIFY_CENTER;
    const size_t src_off = keep_last ? plen - copied : 0;
    const size_t fill_n  = result - copied;
    size_t before        = 0;
    switch (t) {
        case M_STR_JUSTIFY_RIGHT:
        case M_STR_JUSTIFY_RIGHT_TRUNC_RIGHT:
        case M_STR_JUSTIFY_RIGHT_NOTRUNC:
            before = fill_n;
            break;
        case M_STR_JUSTIFY_CENTER:
        case M_STR_JUSTIFY_CENTER_TRUNC_RIGHT:
        case M_STR_JUSTIFY_CENTER_NOTRUNC:
            // With an odd fill count the extra byte goes in front: "ab" in width 5 has fill_n 3,
            // so two fill bytes come before the text and one after.
            before = fill_n - fill_n / 2;
            break;
        default:
            before = 0;
            break;
    }
    // The text has to move before the fill is written, because the leading fill covers bytes where
    // the piece still stands. Source and target may overlap, hence memmove.
    std::memmove(p + before, p + src_off, copied);
    std::memset(p, fill, before);
    std::memset(p + before + copied, fill, fill_n - before);
    /* Bytes of a longer piece that no longer belong to the contents. */
    if (plen > result)
        wipe(p + result, plen - result);
    buf->length = start + result;
    // The terminator is set after the wipe, which would otherwise overwrite it. It isn't counted
    // in length; the block has one byte beyond capacity for it.
    p[result]   = 0;
    return true;
}

/* Decimal digits of v right-justified with "0" to width; the last width
 * digits when they do not fit (returns false then). */
bool add_uint_just(M_buf_t *buf, uint64_t v, size_t width)
{
    if (buf == nullptr || width == 0)
        return false;
    // The largest 64-bit value has 20 digits, so this holds any result. u64_to_dec adds no
    // terminator, and n is the sole record of the length.
    char tmp[24];
    size_t n = u64_to_dec(v, tmp);
    // 12345 in width 3 has n 5, so copying starts at tmp + 2 and appends "345". The false result
    // therefore reports lost leading digits, not an unchanged buffer.
    if (n > width) {
        M_buf_add_bytes(buf, tmp + (n - width), width);
        return false;
    }
    // 42 in width 5 gets three zeros and then its two digits, "00042".
    M_buf_add_fill(buf, '0', width - n);
    M_buf_add_bytes(buf, tmp, n);
    return true;
}

inline uint64_t magnitude(int64_t v)
{
    // Subtracting in unsigned arithmetic also covers the smallest int64_t, whose magnitude 2^63
    // doesn't fit the signed type; negating it as a signed value would overflow.
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

/* "-"? digits "." two digits, for an amount in cents. */
size_t money_dot_text(int64_t cents, bool with_sign, char *out)
{
    // Splitting the magnitude keeps the sign out of the division and remainder. For -5 the whole
    // part is 0 and the two places are 0 and 5, giving "-0.05" with the sign or "0.05" without it.
    const uint64_t m = magnitude(cents);
    size_t n         = 0;
    if (with_sign && cents < 0)
        out[n++] = '-';
    n += u64_to_dec(m / 100, out + n);
    out[n++] = '.';
    out[n++] = static_cast<char>('0' + (m % 100) / 10);
    out[n++] = static_cast<char>('0' + m % 10);
    return n;
}

// Reads the amount as an integer scaled to two places. Callers use cents after a true result
// alone, as their variable has no initial value.
bool amount_cents(const char *amount, int64_t *cents)
{
    return M_atofi_prec_ex(amount, 2, cents) == M_STR_INT_SUCCESS;
}

} // namespace

/* ---- justified -------------------------------------------------------------- */

bool M_buf_add_bytes_just(M_buf_t *buf, const void *bytes, size_t bytes_len, M_str_justify_type_t justify_type,
                          unsigned char fill_char, size_t width)
{
    if (buf == nullptr || width == 0)
        return false;
    // Remembering the old length lets the bytes be appended first and justified in place, with
    // earlier contents left alone. If justification fails, truncating to this mark takes the new
    // piece out again.
    const size_t start = buf->length;
    M_buf_add_bytes(buf, bytes, bytes_len);
    return justify_piece(buf, start, justify_type, fill_char, width);
}

bool M_buf_add_str_just_transform(M_buf_t *buf, unsigned int transform_type, const char *str,
                                  M_str_justify_type_t justify_type, unsigned char fill_char, size_t width)
{
    if (buf == nullptr || width == 0)
        return false;
    const size_t start = buf->length;
    M_buf_add_str(buf, str);
    // The transform runs before justification, so width is measured on the transformed text and
    // the fill bytes are not transformed.
    transform_piece(buf, start, transform_type);
    return justify_piece(buf, start, justify_type, fill_char, width);
}

bool M_buf_add_str_just(M_buf_t *buf, const char *str, M_str_justify_type_t justify_type, unsigned char fill_char,
                        size_t width)
{
    return M_buf_add_str_just_transform(buf, M_BUF_TRANSFORM_NONE, str, justify_type, fill_char, width);
}

// Zero is not a request for natural width here: width 0 returns false with nothing appended.
bool M_buf_add_uint_just(M_buf_t *buf, uint64_t n, size_t width)
{
    return add_uint_just(buf, n, width);
}

bool M_buf_add_int_just(M_buf_t *buf, int64_t n, size_t width)
{
    if (buf == nullptr || width == 0)
        return false;
    // The minus uses up one place of the width and must come before the zeros: -42 in width 5
    // becomes "-" followed by 42 in width 4, "-0042".
    if (n < 0) {
        M_buf_add_byte(buf, '-');
        return add_uint_just(buf, magnitude(n), width - 1);
    }
    return add_uint_just(buf, static_cast<uint64_t>(n), width);
}

// Width 0 means no padding and no limit, unlike in the decimal variants. Otherwise 255 in width 4
// gives "00ff", and a number with more digits than width is refused before anything is appended.
bool M_buf_add_uinthex(M_buf_t *buf, uint64_t n, bool is_upper, size_t width)
{
    if (buf == nullptr)
        return false;
    char tmp[24];
    size_t len = u64_to_hex(n, is_upper, tmp);
    if (width > 0 && len > width)
        return false;
    if (width > len)
        M_buf_add_fill(buf, '0', width - len);
    M_buf_add_bytes(buf, tmp, len);
    return true;
}

void M_buf_add_bytehex(M_buf_t *buf, unsigned char byte, bool is_upper)
{
    // Both nibbles are written, high one first, so a small value keeps its leading zero: 10
    // becomes "0a" or "0A".
    const char *digits = is_upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[2]        = {digits[byte >> 4], digits[byte & 0xF]};
    M_buf_add_bytes(buf, tmp, 2);
}

bool M_buf_add_uintbin(M_buf_t *buf, uint64_t n, size_t num_bytes, M_buf_byte_order_t byte_order)
{
    if (buf == nullptr || num_bytes == 0 || num_bytes > 8)
        return false;
    // Refuses a value that needs more bytes than given: 256 in one byte leaves 1 after the shift.
    // Eight bytes hold any value and skip the test, since shifting a 64-bit number by 64 is
    // undefined.
    if (num_bytes < 8 && (n >> (8 * num_bytes)) != 0)
        return false;
    unsigned char tmp[8];
    for (size_t i = 0; i < num_bytes; i++) {
        // For 0x0102 in three bytes, big endian uses shifts 16, 8, 0 and stores 00 01 02. Any
        // other byte_order value uses 0, 8, 16 and stores 02 01 00.
        size_t shift = byte_order == M_BUF_BIG_ENDIAN ? 8 * (num_bytes - 1 - i) : 8 * i;
        tmp[i]       = static_cast<unsigned char>(n >> shift);
    }
    M_buf_add_bytes(buf, tmp, num_bytes);
    return true;
}

bool M_buf_add_uintstrbin(M_buf_t *buf, const char *s, unsigned char base, size_t num_bytes,
                          M_buf_byte_order_t byte_order)
{
    if (buf == nullptr || s == nullptr || s[0] == '\0')
        return false;
    uint64_t v = 0;
    // Conversion must succeed before the buffer is touched; whether the value fits num_bytes is
    // then checked by M_buf_add_uintbin.
    if (M_str_to_uint64_ex(s, std::strlen(s), base, &v, nullptr) != M_STR_INT_SUCCESS)
        return false;
    return M_buf_add_uintbin(buf, v, num_bytes, byte_order);
}

bool M_buf_add_uintbcd(M_buf_t *buf, uint64_t n, size_t num_bytes)
{
    if (buf == nullptr)
        return false;
    char digits[24];
    size_t nd     = u64_to_dec(n, digits);
    // Two digits share a byte, rounded up. 12345 has five digits and needs 3 bytes; with num_bytes
    // 4 the result is 00 01 23 45. Even 0 has one digit, so num_bytes 0 is refused.
    size_t needed = (nd + 1) / 2;
    if (num_bytes < needed)
        return false;
    M_buf_add_fill(buf, 0, num_bytes - needed);
    /* An odd digit count gets a leading zero nibble. */
    size_t i = 0;
    if (nd % 2 == 1) {
        M_buf_add_byte(buf, static_cast<unsigned char>(digits[0] - '0'));
        i = 1;
    }
    // The digits left at this point are even in number, because an odd first digit has already
    // been written. That keeps digits[i + 1] inside the converted text.
    for (; i < nd; i += 2)
        M_buf_add_byte(buf, static_cast<unsigned char>(((digits[i] - '0') << 4) | (digits[i + 1] - '0')));
    return true;
}

bool M_buf_add_uintstrbcd(M_buf_t *buf, const char *s, unsigned char base, size_t num_bytes)
{
    if (buf == nullptr || s == nullptr || s[0] == '\0')
        return false;
    uint64_t v = 0;
    // The text is converted to a number first, so leading zeros in s don't count towards
    // num_bytes; M_buf_add_uintbcd pads the value itself.
    if (M_str_to_uint64_ex(s, std::strlen(s), base, &v, nullptr) != M_STR_INT_SUCCESS)
        return false;
    return M_buf_add_uintbcd(buf, v, num_bytes);
}

void M_buf_add_str_hex(M_buf_t *buf, const void *bytes, size_t len)
{
    // The length limit keeps 2 * len plus the terminator from wrapping around size_t.
    if (buf == nullptr || bytes == nullptr || len == 0 || len > (SIZE_MAX - 1) / 2)
        return;
    // grow returns the write position without changing length. The digits go straight into the
    // block, and the contents are extended afterwards by the same 2 * len.
    unsigned char *p = grow(buf, 2 * len);
    if (p == nullptr)
        return;
    M_hex_encode(static_cast<const uint8_t *>(bytes), len, reinterpret_cast<char *>(p), 2 * len, 0);
    buf->length += 2 * len;
    p[2 * len] = 0;
}

bool M_buf_add_bytes_hex(M_buf_t *buf, const char *hex_str)
{
    if (buf == nullptr)
        return false;
    if (hex_str == nullptr || hex_str[0] == '\0')
        return true;
    const size_t len = std::strlen(hex_str);
    // The even count is taken over the whole text, whitespace included, before any character is
    // looked at.
    if (len % 2 != 0)
        return false;
    /* Validate everything before appending anything. */
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(hex_str[i]);
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ' ' ||
                  (c >= '\t' && c <= '\r');
        if (!ok)
            return false;
    }
    /* Decode into a scratch area first: the text may be the own contents. */
    unsigned char small[256] = {};
    // One output byte takes two digits, so len / 2 bounds the result. Texts of up to 512
    // characters decode on the stack, longer ones in an allocated block.
    unsigned char *out = len / 2 <= sizeof(small) ? small : static_cast<unsigned char *>(M_malloc(len / 2));
    size_t n           = 0;
    int hi             = -1;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(hex_str[i]);
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue; /* whitespace between digits */
        // hi holds the pending high nibble, with -1 for none. Whitespace leaves it alone, so the
        // digits of a pair may be apart: "4 1 " still decodes to 0x41.
        if (hi < 0) {
            hi = v;
        } else {
            out[n++] = static_cast<unsigned char>((hi << 4) | v);
            hi       = -1;
        }
    }
    /* A single digit followed only by whitespace is dropped. */
    M_buf_add_bytes(buf, out, n);
    if (out != small)
        M_free(out);
    else
        std::memset(small, 0, n);
    return true;
}

/* ---- money ------------------------------------------------------------------- */

bool M_buf_add_int_money(M_buf_t *buf, int64_t amount, size_t max_len)
{
    if (buf == nullptr)
        return false;
    char tmp[24];
    size_t n = 0;
    if (amount < 0)
        tmp[n++] = '-';
    n += u64_to_dec(magnitude(amount), tmp + n);
    // The minus counts towards max_len: -1234 needs 5. The test comes before the append, so a
    // refused amount leaves the buffer as it was; max_len 0 refuses every amount.
    if (n > max_len)
        return false;
    M_buf_add_bytes(buf, tmp, n);
    return true;
}

bool M_buf_add_money(M_buf_t *buf, const char *amount, size_t max_len)
{
    int64_t cents;
    if (buf == nullptr || !amount_cents(amount, &cents))
        return false;
    // The amount is appended as a plain count of cents without a point: a parsed value of 1234
    // gives "1234".
    return M_buf_add_int_money(buf, cents, max_len);
}

bool M_buf_add_int_money_dot(M_buf_t *buf, int64_t amount, size_t max_len)
{
    if (buf == nullptr)
        return false;
    char tmp[32];
    size_t n = money_dot_text(amount, true, tmp);
    // Sign, point and both places count: -5 becomes "-0.05" and needs max_len 5.
    if (n > max_len)
        return false;
    M_buf_add_bytes(buf, tmp, n);
    return true;
}

bool M_buf_add_money_dot(M_buf_t *buf, const char *amount, size_t max_len)
{
    int64_t cents;
    if (buf == nullptr || !amount_cents(amount, &cents))
        return false;
    return M_buf_add_int_money_dot(buf, cents, max_len);
}

bool M_buf_add_int_money_just(M_buf_t *buf, int64_t amount, size_t max_width)
{
    // Follows the rules of M_buf_add_int_just, so an amount with too many digits leaves its last
    // digits in the buffer and returns false.
    return M_buf_add_int_just(buf, amount, max_width);
}

bool M_buf_add_money_just(M_buf_t *buf, const char *amount, size_t max_width)
{
    int64_t cents;
    if (buf == nullptr || !amount_cents(amount, &cents))
        return false;
    return M_buf_add_int_money_just(buf, cents, max_width);
}

bool M_buf_add_int_money_dot_just(M_buf_t *buf, int64_t amount, size_t max_width)
{
    if (buf == nullptr)
        return false;
    // The minus goes out ahead of the zero fill and takes one place. -1234 in width 8 leaves 7 for
    // "12.34", so two zeros follow the sign: "-0012.34".
    if (amount < 0 && max_width > 0) {
        M_buf_add_byte(buf, '-');
        max_width--;
    }
    char tmp[32];
    // The text is built without a sign because the minus has already been appended above.
    size_t n = money_dot_text(amount, false, tmp);
    if (n > max_width)
        return false;
    M_buf_add_fill(buf, '0', max_width - n);
    M_buf_add_bytes(buf, tmp, n);
    return true;
}

bool M_buf_add_money_dot_just(M_buf_t *buf, const char *amount, size_t max_width)
{
    int64_t cents;
    if (buf == nullptr || !amount_cents(amount, &cents))
        return false;
    return M_buf_add_int_money_dot_just(buf, cents, max_width);
}

/* ---- decimals ---------------------------------------------------------------- */

namespace {

/* Copy of the decimal rescaled as asked (-1 keeps its places). */
bool decimal_rescaled(const M_decimal_t *decimal, int num_decimals, M_decimal_t *out)
{
    // Beyond -1, the range 0 to 255 is what the uint8_t cast below can carry without changing the
    // value.
    if (decimal == nullptr || num_decimals < -1 || num_decimals > 255)
        return false;
    // Rescaling changes its argument, so it is done on a copy and the caller's decimal stays as it
    // was.
    M_decimal_duplicate(out, decimal);
    if (num_decimals == -1)
        return true;
    M_decimal_retval_t rv =
        M_decimal_transform(out, static_cast<uint8_t>(num_decimals), M_DECIMAL_ROUND_TRADITIONAL);
    // Losing digits to the smaller scale is an accepted outcome of rounding; any other result code
    // makes the callers return false with nothing appended.
    return rv == M_DECIMAL_SUCCESS || rv == M_DECIMAL_TRUNCATION;
}

/* Longest decimal text: sign, "0.", 255 places, digits, NUL. */
constexpr size_t decimal_text_size = 300;

} // namespace

bool M_buf_add_decimal(M_buf_t *buf, const M_decimal_t *decimal, bool implied_decimal, int num_decimals,
                       size_t max_len)
{
    M_decimal_t dec;
    if (buf == nullptr || !decimal_rescaled(decimal, num_decimals, &dec))
        return false;
    char text[decimal_text_size];
    size_t n;
    // The implied form writes the stored integer after rescaling, with its sign and no point. The
    // other form takes its text from M_decimal_to_str.
    if (implied_decimal) {
        n = 0;
        if (dec.number < 0)
            text[n++] = '-';
        n += u64_to_dec(magnitude(dec.number), text + n);
    } else {
        if (M_decimal_to_str(&dec, text, sizeof(text)) != M_DECIMAL_SUCCESS)
            return false;
        n = std::strlen(text);
    }
    // max_len 0 means no limit. "123.45" with max_len 4 appends "3.45" and returns false, so the
    // sign and leading digits are what gets lost.
    if (max_len > 0 && n > max_len) {
        /* Only the last max_len characters fit. */
        M_buf_add_bytes(buf, text + (n - max_len), max_len);
        return false;
    }
    M_buf_add_bytes(buf, text, n);
    return true;
}

bool M_buf_add_decimal_just(M_buf_t *buf, const M_decimal_t *decimal, bool implied_decimal, int num_decimals,
                            size_t max_len)
{
    M_decimal_t dec;
    if (buf == nullptr || !decimal_rescaled(decimal, num_decimals, &dec))
        return false;
    // This path shares the overflow behaviour of M_buf_add_int_just, which keeps the last digits;
    // the path with a point refuses a long text before writing.
    if (implied_decimal)
        return M_buf_add_int_just(buf, dec.number, max_len);

    char text[decimal_text_size];
    if (M_decimal_to_str(&dec, text, sizeof(text)) != M_DECIMAL_SUCCESS)
        return false;
    // The sign is split off so that the zeros can go between it and the digits: "-1.5" in width 6
    // has n 3, gets two zeros and becomes "-001.5".
    const bool neg   = text[0] == '-';
    const char *digs = neg ? text + 1 : text;
    const size_t n   = std::strlen(digs);
    const size_t width = max_len;
    // Besides enforcing the width, this keeps the unsigned subtraction for the zero fill from
    // wrapping below zero.
    if (n + (neg ? 1 : 0) > width)
        return false;
    if (neg)
        M_buf_add_byte(buf, '-');
    /* Zero fill goes before the digits: fill after a point-less text would
     * change its value. */
    M_buf_add_fill(buf, '0', width - (neg ? 1 : 0) - n);
    M_buf_add_bytes(buf, digs, n);
    return true;
}
