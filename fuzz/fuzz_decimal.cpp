// Decimal text reader and arithmetic: no crash or undefined behaviour, and a
// decimal read back from its own text (at most 18 places) is the same value.
//
// Input: byte 0 picks the rounding mode, then two texts split at the first
// '|'.
#include <quarnix/base/m_math.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Accepts a text when the parser reports success or truncation, so a value with digits cut off
// still goes on to the arithmetic. The end pointer must be set exactly when the text is accepted,
// and must lie within the text or just past its last byte.
bool read(const std::string &t, M_decimal_t *d)
{
    const char *end       = nullptr;
    M_decimal_retval_t rv = M_decimal_from_str(t.data(), t.size(), d, &end);
    bool ok               = rv == M_DECIMAL_SUCCESS || rv == M_DECIMAL_TRUNCATION;
    if (ok != (end != nullptr))
        abort();
    if (end != nullptr && (end < t.data() || end > t.data() + t.size()))
        abort();
    return ok;
}

void round_trip(const M_decimal_t &d)
{
    char buf[320];
    if (M_decimal_to_str(&d, buf, sizeof(buf)) != M_DECIMAL_SUCCESS)
        abort();
    // Only values with at most 18 places are read back. From there plain success is required, so a
    // truncation that read() would accept aborts here.
    if (d.num_dec > 18)
        return;
    M_decimal_t back;
    if (M_decimal_from_str(buf, strlen(buf), &back, nullptr) != M_DECIMAL_SUCCESS)
        abort();
    if (M_decimal_cmp(&back, &d) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 512)
        return 0;
    const auto mode = static_cast<M_decimal_round_t>(data[0] % 3);
    std::string all(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t bar        = all.find('|');
    std::string left  = all.substr(0, bar);
    // Only the first bar splits: "1|2|3" gives "1" and "2|3". Without a bar the left text is the
    // whole input and the right operand is 3.
    std::string right = bar == std::string::npos ? std::string("3") : all.substr(bar + 1);

    M_decimal_t a, b, r;
    if (!read(left, &a))
        return 0;
    round_trip(a);
    if (!read(right, &b))
        return 0;
    round_trip(b);

    // r is looked at only after success, so a refused operation is simply skipped.
    if (M_decimal_add(&r, &a, &b) == M_DECIMAL_SUCCESS)
        round_trip(r);
    if (M_decimal_subtract(&r, &a, &b) == M_DECIMAL_SUCCESS)
        round_trip(r);
    if (M_decimal_multiply(&r, &a, &b) == M_DECIMAL_SUCCESS)
        round_trip(r);
    if (M_decimal_divide(&r, &a, &b, mode) == M_DECIMAL_SUCCESS)
        round_trip(r);
    (void)M_decimal_cmp(&a, &b);
    // The transform works on a copy, so the integer conversion still sees a as read.
    M_decimal_t t = a;
    (void)M_decimal_transform(&t, static_cast<uint8_t>(data[0]), mode);
    (void)M_decimal_to_int(&a, static_cast<uint8_t>(data[0] % 40));
    return 0;
}
