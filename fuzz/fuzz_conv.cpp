// Number readers and the amount reader: no crash, ends inside the input, and
// amounts that do not fit are reported instead of wrapped.
//
// Input: byte 0 picks the base (mod 38), byte 1 the decimals (mod 24), the
// rest is the text.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

/* Independent amount reader with 128-bit headroom: the exact scaled value,
 * or "too big" once it leaves the 64-bit range. */
bool reference_amount(const char *s, int decimals, __int128 *out)
{
    // The cap is 2^64. One more digit on a value up to the cap stays below 2^68, so the 128-bit
    // arithmetic can't overflow.
    const __int128 cap = (static_cast<__int128>(1) << 64);
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool neg = false;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    __int128 v   = 0;
    bool in_dec  = false;
    int have     = 0;
    bool big     = false;
    for (; *s != '\0'; s++) {
        // Commas are skipped wherever they stand, also among the decimals.
        if (*s == ',')
            continue;
        if (*s == '.') {
            if (in_dec)
                break;
            in_dec = true;
            continue;
        }
        if (*s < '0' || *s > '9')
            break;
        // The first digit beyond the wanted decimals only rounds, and later ones are ignored. As
        // the sign is applied last, halves go away from zero: with 2 decimals 1.005 gives 101 and
        // -1.005 gives -101.
        if (in_dec && have == decimals) {
            if (*s >= '5')
                v++;
            break;
        }
        v = v * 10 + (*s - '0');
        if (v > cap)
            big = true, v = cap;
        if (in_dec)
            have++;
    }
    // Scales up when the text has too few decimals: 1.5 with 3 decimals is 15 after the loop and
    // becomes 1500. It stops at the first value above the cap.
    for (; have < decimals && v != 0 && !big; have++) {
        v *= 10;
        if (v > cap)
            big = true;
    }
    *out = neg ? -v : v;
    return !big;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const unsigned char base = static_cast<unsigned char>(data[0] % 38);
    const int decimals       = data[1] % 24;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    const char *s  = text.c_str();
    const size_t n = text.size();

    const char *end = nullptr;
    uint64_t u64;
    int64_t i64;
    uint32_t u32;
    int32_t i32;
    M_str_int_retval_t rv = M_str_to_uint64_ex(s, n, base, &u64, &end);
    // The end pointer may equal s + n, when the whole text was read, but must not lie beyond it.
    if (rv != M_STR_INT_INVALID || n != 0) {
        if (end != nullptr && (end < s || end > s + n))
            abort();
    }
    // On overflow the result must be one of the type's limits, not a wrapped number.
    rv = M_str_to_int64_ex(s, n, base, &i64, &end);
    if (rv == M_STR_INT_OVERFLOW && i64 != INT64_MAX && i64 != INT64_MIN)
        abort();
    if (base == 10) {
        /* Decimal readers agree with the C library's. */
        char *cend = nullptr;
        // strtoll sets errno on overflow but doesn't reset it on success, so an old ERANGE would
        // be mistaken for a new one.
        errno      = 0;
        long long ll = std::strtoll(s, &cend, 10);
        // strtoll leaves its end pointer at the start if it found no number, which must match
        // M_STR_INT_INVALID.
        const bool none = cend == s;
        if ((rv == M_STR_INT_INVALID) != none)
            abort();
        if (!none && (ll != i64 || cend != end || (rv == M_STR_INT_OVERFLOW) != (errno == ERANGE)))
            abort();
        errno                 = 0;
        unsigned long long ul = std::strtoull(s, &cend, 10);
        M_str_int_retval_t urv = M_str_to_uint64_ex(s, n, 10, &u64, &end);
        if (cend != s && (ul != u64 || cend != end || (urv == M_STR_INT_OVERFLOW) != (errno == ERANGE)))
            abort();
    }
    rv = M_str_to_uint32_ex(s, n, base, &u32, nullptr);
    if (rv == M_STR_INT_OVERFLOW && u32 != UINT32_MAX)
        abort();
    rv = M_str_to_int32_ex(s, n, base, &i32, nullptr);
    if (rv == M_STR_INT_OVERFLOW && i32 != INT32_MAX && i32 != INT32_MIN)
        abort();
    (void)M_str_to_uint64(s);
    (void)M_str_to_int32(s);

    int64_t amount = 0;
    rv             = M_atofi_prec_ex(s, decimals, &amount);
    __int128 ref   = 0;
    // The reference only reports values above its cap, so the signed 64-bit range is tested
    // separately. Text without digits counts as a fitting 0, and the reader must report success
    // for it as well.
    bool fits      = reference_amount(s, decimals, &ref) && ref >= INT64_MIN && ref <= INT64_MAX;
    if (fits != (rv == M_STR_INT_SUCCESS))
        abort();
    if (fits && ref != amount)
        abort();
    // amount starts at 0, so a failing reader must really store one of the limits.
    if (!fits && amount != INT64_MAX && amount != INT64_MIN)
        abort();

    /* The money appends read the same text. */
    M_buf_t *buf = M_buf_create();
    const size_t width = data[1] % 32;
    (void)M_buf_add_money(buf, s, width);
    (void)M_buf_add_money_dot(buf, s, width);
    (void)M_buf_add_money_just(buf, s, width);
    (void)M_buf_add_money_dot_just(buf, s, width);
    (void)M_buf_add_uintstrbcd(buf, s, base, width);
    (void)M_buf_add_uintstrbin(buf, s, base, width % 10, M_BUF_LITTLE_ENDIAN);
    (void)M_buf_add_bytes_hex(buf, s);
    // The appended text is discarded; these calls are only run to show that they cope with the
    // input.
    M_free(M_buf_finish_str(buf, nullptr));

    M_free(M_str_dot_money_out(s));
    M_free(M_str_hexdump(data[0] & 0x7F, data[1] % 40, "> ", data + 2, size - 2));
    return 0;
}
