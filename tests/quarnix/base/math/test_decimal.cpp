/*
 * Tests the decimal type, whose value is `number` divided by ten to the power `num_dec`, in
 * parsing, printing, arithmetic, rescaling and comparison. Fixed tables pin down edge cases and
 * return codes. The randomised test then recomputes results in 128-bit integers: scaled() brings
 * decimals to a common number of places, and expected_div() models division and its rounding. Many
 * results come back without trailing zeros, so values are compared at a common scale or as text
 * unless the stored fields are the point.
 */
#include <quarnix/base/m_math.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using i128 = __int128;

// Stores the fields as given, without reducing them: dec(150, 2) stays 150 with two places, so
// tests can feed in unreduced operands. dec(5, 2) is 0.05.
M_decimal_t dec(int64_t n, uint8_t places)
{
    M_decimal_t d;
    d.number  = n;
    d.num_dec = places;
    return d;
}

std::string str(const M_decimal_t &d)
{
    // Has room for the 255 places that dec() can ask for, plus sign, leading digit, point and
    // terminator.
    char buf[320];
    if (M_decimal_to_str(&d, buf, sizeof(buf)) != M_DECIMAL_SUCCESS)
        return "<invalid>";
    return buf;
}

// k may be at most 38, as 10^39 overflows a signed 128-bit integer.
i128 pow10(unsigned k)
{
    i128 v = 1;
    while (k-- > 0)
        v *= 10;
    return v;
}

/* The decimal's value scaled to `places` (which must not drop digits). */
i128 scaled(const M_decimal_t &d, unsigned places)
{
    // `places` below d.num_dec would wrap the unsigned subtraction to a huge count. For example,
    // 1.5 held as 15 with one place becomes 1500 at three places.
    return static_cast<i128>(d.number) * pow10(places - d.num_dec);
}

/* ---- text in ------------------------------------------------------------------ */

TEST(DecimalText, FromStrTable)
{
    struct Case {
        const char *s;
        size_t len; /* 0: strlen */
        M_decimal_retval_t rv;
        const char *value; /* expected text form, NULL when not checked */
        int end;           /* offset of the end position, -1 for none */
    };
    // An exponent is applied to the digit count before range is judged: 1.23456789E7 has eight
    // places, less seven leaves one, giving 12345678.9. Likewise 1000e-256 is 1e-253 and succeeds,
    // while 1e-256 is cut to 0. Excess fraction digits are cut, not rounded, with
    // M_DECIMAL_TRUNCATION and a usable value. A bare ".5" parses, but a sign must be followed by
    // a digit.
    const Case cases[] = {
        {"0.050", 0, M_DECIMAL_SUCCESS, "0.05", 5},
        {"12", 0, M_DECIMAL_SUCCESS, "12", 2},
        {".5", 0, M_DECIMAL_SUCCESS, "0.5", 2},
        {"-.5", 0, M_DECIMAL_INVALID, nullptr, -1},
        {"-0.5", 0, M_DECIMAL_SUCCESS, "-0.5", 4},
        {" -1.25", 0, M_DECIMAL_SUCCESS, "-1.25", 6},
        {"1.-5", 0, M_DECIMAL_INVALID, nullptr, -1},
        {"1.+5", 0, M_DECIMAL_INVALID, nullptr, -1},
        {"1. 5", 0, M_DECIMAL_INVALID, nullptr, -1},
        {"1.5e2", 0, M_DECIMAL_SUCCESS, "150", 5},
        {"1.5E-2", 0, M_DECIMAL_SUCCESS, "0.015", 6},
        {"1e19", 0, M_DECIMAL_OVERFLOW, nullptr, -1},
        {"1e256", 0, M_DECIMAL_OVERFLOW, nullptr, -1},
        {"1e-256", 0, M_DECIMAL_TRUNCATION, "0", 6},
        {"1000e-256", 0, M_DECIMAL_SUCCESS, nullptr, 9},
        {"1e", 0, M_DECIMAL_INVALID, nullptr, -1},
        {"1e-18", 0, M_DECIMAL_SUCCESS, "0.000000000000000001", 5},
        {"1.5e-18", 0, M_DECIMAL_SUCCESS, "0.0000000000000000015", 7},
        {"1e-19", 0, M_DECIMAL_SUCCESS, "0.0000000000000000001", 5},
        {"1e-37", 0, M_DECIMAL_SUCCESS, "0.0000000000000000000000000000000000001", 5},
        /* An exponent only moves the point: exact whenever the type holds the value. */
        {"1.23456789E7", 0, M_DECIMAL_SUCCESS, "12345678.9", 12},
        {"2.5e+17", 0, M_DECIMAL_SUCCESS, "250000000000000000", 7},
        {"0.12345678901e8", 0, M_DECIMAL_SUCCESS, "12345678.901", 15},
        {"123456789012345e-5", 0, M_DECIMAL_SUCCESS, "1234567890.12345", 18},
        {"-922337203685477580.7e1", 0, M_DECIMAL_SUCCESS, "-9223372036854775807", 23},
        {"-9223372036854775808e0", 0, M_DECIMAL_SUCCESS, "-9223372036854775808", 22},
        {"9223372036854775808e0", 0, M_DECIMAL_OVERFLOW, nullptr, -1},
        {"0.00000000000000000005e20", 0, M_DECIMAL_SUCCESS, "5", 25},
        {"123456789012345678901e-5", 0, M_DECIMAL_TRUNCATION, "1234567890123456.789", 24},
        {"0e99999999999999999999", 0, M_DECIMAL_SUCCESS, "0", 22},
        {"1e99999999999999999999", 0, M_DECIMAL_OVERFLOW, nullptr, -1},
        {"-1e-99999999999999999999", 0, M_DECIMAL_TRUNCATION, "0", 24},
        /* Dropping fraction digits never touches the integer part. */
        {"0.99999999999999999999999e0", 0, M_DECIMAL_TRUNCATION, "0.999999999999999999", 27},
        {"-9223372036854775808.9", 0, M_DECIMAL_TRUNCATION, "-9223372036854775808", 22},
        {"12e5", 2, M_DECIMAL_SUCCESS, "12", 2},
        {"1.5x", 0, M_DECIMAL_SUCCESS, "1.5", 3},
        {"12.", 0, M_DECIMAL_SUCCESS, "12", 3},
        {"0.1234567890123456789012345", 0, M_DECIMAL_TRUNCATION, "0.123456789012345678", 27},
        {"9223372036854775808", 0, M_DECIMAL_OVERFLOW, nullptr, -1},
        {"abc", 0, M_DECIMAL_INVALID, nullptr, -1},
        {".", 0, M_DECIMAL_INVALID, nullptr, -1},
        {"", 0, M_DECIMAL_INVALID, nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        // Both outputs start with values no row expects, so one left unwritten shows up as a
        // mismatch.
        M_decimal_t d   = dec(77, 7);
        const char *end = "sentinel";
        size_t len      = c.len != 0 ? c.len : strlen(c.s);
        EXPECT_EQ(M_decimal_from_str(c.s, len, &d, &end), c.rv);
        if (c.value != nullptr) {
            EXPECT_EQ(str(d), c.value);
        }
        // Invalid and overflowing input must set the end position to null. Truncated input still
        // reports where parsing stopped.
        if (c.end < 0) {
            EXPECT_EQ(end, nullptr);
        } else {
            EXPECT_EQ(end, c.s + c.end);
        }
    }
    M_decimal_t d;
    EXPECT_EQ(M_decimal_from_str("0.050", 5, &d, nullptr), M_DECIMAL_SUCCESS);
    // Parsing reduces: 50 with three places is stored as 5 with two.
    EXPECT_EQ(d.number, 5);
    EXPECT_EQ(d.num_dec, 2);
    EXPECT_EQ(M_decimal_from_str(nullptr, 3, &d, nullptr), M_DECIMAL_INVALID);
    EXPECT_EQ(M_decimal_from_str("1", 1, nullptr, nullptr), M_DECIMAL_INVALID);
}

TEST(DecimalText, ToStrSizes)
{
    char buf[8];
    M_decimal_t five = dec(5, 2);
    // "0.05" takes four characters and a terminator, so 4 bytes are refused and 5 are just enough.
    EXPECT_EQ(M_decimal_to_str(&five, buf, 4), M_DECIMAL_INVALID);
    EXPECT_EQ(M_decimal_to_str(&five, buf, 5), M_DECIMAL_SUCCESS);
    EXPECT_STREQ(buf, "0.05");
    // Printing keeps trailing zeros, as it shows the stored places without reducing.
    EXPECT_EQ(str(dec(-150, 2)), "-1.50");
    EXPECT_EQ(str(dec(7, 0)), "7");
    EXPECT_EQ(str(dec(INT64_MIN, 0)), "-9223372036854775808");
    // The magnitude of INT64_MIN does not fit in int64_t, so it can't simply be negated for
    // printing. It has 19 digits, so 20 places need one zero after the point.
    EXPECT_EQ(str(dec(INT64_MIN, 20)), "-0.09223372036854775808");
    EXPECT_EQ(M_decimal_to_str(nullptr, buf, sizeof(buf)), M_DECIMAL_INVALID);
    EXPECT_EQ(M_decimal_to_str(&five, buf, 1), M_DECIMAL_INVALID);
}

/* ---- fixed cases ----------------------------------------------------------------- */

TEST(DecimalMath, Table)
{
    M_decimal_t r;
    M_decimal_t a = dec(1, 1), b = dec(2, 1);
    EXPECT_EQ(M_decimal_add(&r, &a, &b), M_DECIMAL_SUCCESS);
    EXPECT_EQ(r.number, 3);
    EXPECT_EQ(r.num_dec, 1);

    a = dec(INT64_MAX, 0);
    b = dec(1, 0);
    EXPECT_EQ(M_decimal_add(&r, &a, &b), M_DECIMAL_OVERFLOW);

    struct Div {
        int64_t a, b;
        M_decimal_round_t mode;
        M_decimal_retval_t rv;
        const char *want;
    };
    // Rounding only takes effect when the divisor is at least ten in magnitude: 2/3 keeps its
    // final 6, while 2/30 leaves remainder 20, whose next digit 20 * 10 / 30 = 6 rounds up to
    // ...67. Any remainder yields M_DECIMAL_TRUNCATION, even after rounding. 1000000/3 keeps just
    // 13 places because a 14th would overflow 64 bits.
    const Div divs[] = {
        {1, 3, M_DECIMAL_ROUND_NONE, M_DECIMAL_TRUNCATION, "0.333333333333333333"},
        {2, 3, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_TRUNCATION, "0.666666666666666666"},
        {2, 30, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_TRUNCATION, "0.066666666666666667"},
        {-2, 30, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_TRUNCATION, "-0.066666666666666667"},
        {2, -30, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_TRUNCATION, "-0.066666666666666667"},
        {10, 4, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_SUCCESS, "2.5"},
        {1000000, 3, M_DECIMAL_ROUND_NONE, M_DECIMAL_TRUNCATION, "333333.3333333333333"},
    };
    for (const auto &d : divs) {
        SCOPED_TRACE(std::to_string(d.a) + "/" + std::to_string(d.b));
        a = dec(d.a, 0);
        b = dec(d.b, 0);
        EXPECT_EQ(M_decimal_divide(&r, &a, &b, d.mode), d.rv);
        EXPECT_EQ(str(r), d.want);
    }
    a = dec(1, 0);
    // A zero divisor is invalid whatever number of places it carries.
    b = dec(0, 3);
    EXPECT_EQ(M_decimal_divide(&r, &a, &b, M_DECIMAL_ROUND_NONE), M_DECIMAL_INVALID);
    // The quotient would be 2^63, one more than int64_t holds.
    a = dec(INT64_MIN, 0);
    b = dec(-1, 0);
    EXPECT_EQ(M_decimal_divide(&r, &a, &b, M_DECIMAL_ROUND_NONE), M_DECIMAL_OVERFLOW);

    /* The destination may be an operand. */
    a = dec(15, 1);
    // 15 * 15 = 225 with two places. Writing the result before both factors are read would spoil
    // them.
    EXPECT_EQ(M_decimal_multiply(&a, &a, &a), M_DECIMAL_SUCCESS);
    EXPECT_EQ(str(a), "2.25");
    EXPECT_EQ(M_decimal_add(nullptr, &a, &a), M_DECIMAL_INVALID);
    EXPECT_EQ(M_decimal_add(&r, nullptr, &a), M_DECIMAL_INVALID);
}

TEST(DecimalMath, TransformModes)
{
    struct Case {
        int64_t n;
        uint8_t from, to;
        M_decimal_round_t mode;
        M_decimal_retval_t rv;
        int64_t want;
    };
    // Only the first dropped digit decides. Bankers' rounding takes a 5 to the even neighbour, so
    // 125 gives 12 and 135 gives 14; 1251 also gives 12, since the 1 after the 5 is not looked at.
    // An overflow leaves the number as it was, while zero can take any scale tried here.
    const Case cases[] = {
        {125, 3, 2, M_DECIMAL_ROUND_NONE, M_DECIMAL_TRUNCATION, 12},
        {125, 3, 2, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_TRUNCATION, 13},
        {125, 3, 2, M_DECIMAL_ROUND_BANKERS, M_DECIMAL_TRUNCATION, 12},
        {135, 3, 2, M_DECIMAL_ROUND_BANKERS, M_DECIMAL_TRUNCATION, 14},
        {1251, 4, 2, M_DECIMAL_ROUND_BANKERS, M_DECIMAL_TRUNCATION, 12},
        {-125, 3, 2, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_TRUNCATION, -13},
        {120, 3, 2, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_SUCCESS, 12},
        {12, 2, 4, M_DECIMAL_ROUND_NONE, M_DECIMAL_SUCCESS, 1200},
        {1, 0, 19, M_DECIMAL_ROUND_NONE, M_DECIMAL_OVERFLOW, 1},
        {0, 0, 200, M_DECIMAL_ROUND_NONE, M_DECIMAL_SUCCESS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        M_decimal_t d = dec(c.n, c.from);
        EXPECT_EQ(M_decimal_transform(&d, c.to, c.mode), c.rv);
        EXPECT_EQ(d.number, c.want);
        if (c.rv != M_DECIMAL_OVERFLOW) {
            EXPECT_EQ(d.num_dec, c.to);
        }
    }
    M_decimal_t d = dec(12345, 3);
    // The result is the value times 10^2. 1234.5 becomes 1235, so a half goes away from zero;
    // bankers' rounding would have kept the even 1234.
    EXPECT_EQ(M_decimal_to_int(&d, 2), 1235);
    EXPECT_EQ(M_decimal_to_int(&d, 0), 12);
    EXPECT_EQ(M_decimal_to_int(nullptr, 0), 0);
    d = dec(1, 0);
    EXPECT_EQ(M_decimal_to_int(&d, 19), 0); /* scaling overflows */
}

TEST(DecimalMath, CompareAndHelpers)
{
    M_decimal_t a = dec(150, 2), b = dec(15, 1), c = dec(-1, 0);
    // 1.50 and 1.5 are stored differently but compare equal.
    EXPECT_EQ(M_decimal_cmp(&a, &b), 0);
    // Null sorts before any value here and equals another null.
    EXPECT_EQ(M_decimal_cmp(nullptr, &a), -1);
    EXPECT_EQ(M_decimal_cmp(&a, nullptr), 1);
    EXPECT_EQ(M_decimal_cmp(nullptr, nullptr), 0);
    EXPECT_EQ(M_decimal_cmp(&c, &a), -1);
    EXPECT_EQ(M_decimal_cmp(&a, &c), 1);
    // A common scale of 30 places would take INT64_MAX beyond even 128 bits, so the order has to
    // come out right without such scaling.
    M_decimal_t big = dec(INT64_MAX, 0), tiny = dec(5, 30);
    EXPECT_EQ(M_decimal_cmp(&big, &tiny), 1);
    EXPECT_EQ(M_decimal_cmp(&tiny, &big), -1);

    M_decimal_t d;
    M_decimal_from_int(&d, 1200, 3);
    // 1200 with three places is 1.200, reduced to 12 with one place. Zero loses all its places.
    EXPECT_EQ(d.number, 12);
    EXPECT_EQ(d.num_dec, 1);
    M_decimal_from_int(&d, 0, 5);
    EXPECT_EQ(d.num_dec, 0);
    M_decimal_duplicate(&d, nullptr);
    EXPECT_EQ(d.number, 0);
    M_decimal_duplicate(&d, &a);
    // Unlike the conversions, a duplicate keeps the fields as they are, trailing zero included.
    EXPECT_EQ(d.number, 150);
    EXPECT_EQ(M_decimal_num_decimals(&d), 2);
    EXPECT_EQ(M_decimal_num_decimals(nullptr), 0);
    M_decimal_create(&d);
    EXPECT_EQ(d.number, 0);
}

/* ---- randomised against exact integer arithmetic ----------------------------------- */

/* Expected quotient of x / y (common-scaled integers) at the places the
 * division keeps, rounded on the first dropped digit as the modes say. */
struct DivExpect {
    // The quotient times 10^places. `inexact` records a remainder before rounding and so predicts
    // M_DECIMAL_TRUNCATION.
    i128 value;
    unsigned places;
    bool inexact;
};

// y must not be zero, and x and y must already share one scale, so that their quotient is the
// quotient of the decimals.
DivExpect expected_div(int64_t x, int64_t y, M_decimal_round_t mode)
{
    const i128 q = x / y, r = x % y;
    unsigned p   = 18;
    // Finds the most places, from 18 down, at which the scaled quotient, the scaled remainder and
    // their sum all fit in 64 bits. If none from 18 to 1 fits, the loop ends with p = 0.
    for (; p >= 1; p--) {
        i128 rk = r * pow10(p), qk = q * pow10(p);
        // The margin of one at each end leaves room for the rounding step below.
        if (rk >= INT64_MIN && rk <= INT64_MAX && qk >= INT64_MIN && qk <= INT64_MAX &&
            qk + rk / y >= INT64_MIN + 1 && qk + rk / y <= INT64_MAX - 1)
            break;
    }
    const i128 num = static_cast<i128>(x) * pow10(p);
    i128 v         = num / y;
    const i128 rem = num % y;
    const i128 ay  = y < 0 ? -static_cast<i128>(y) : y;
    if (mode != M_DECIMAL_ROUND_NONE && ay >= 10) {
        i128 arem = rem < 0 ? -rem : rem;
        // The first digit that was dropped. It alone decides, so a 5 counts as a tie whatever
        // follows it.
        int digit = static_cast<int>(arem * 10 / ay);
        i128 av   = v < 0 ? -v : v;
        bool away = digit > 5 || (digit == 5 && (mode == M_DECIMAL_ROUND_TRADITIONAL || (av & 1) != 0));
        if (away)
            v += ((x < 0) != (y < 0)) ? -1 : 1;
    }
    return {v, p, rem != 0};
}

TEST(DecimalMath, RandomisedAgainstExactIntegers)
{
    // The fixed seed makes each run repeat the same cases. Adding or removing a draw changes all
    // the operands after it.
    std::mt19937_64 rng(20261214);
    auto operand = [&](int64_t range, unsigned max_places) {
        // The modulo covers 2 * range + 1 values, so the result runs from -range to range
        // inclusive.
        int64_t n = static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * range + 1)) - range;
        return dec(n, static_cast<uint8_t>(rng() % (max_places + 1)));
    };
    const M_decimal_round_t modes[] = {M_DECIMAL_ROUND_NONE, M_DECIMAL_ROUND_TRADITIONAL, M_DECIMAL_ROUND_BANKERS};

    for (int iter = 0; iter < 4000; iter++) {
        // Mixes short and long operands. At six places the largest is 10^12 * 10^6 = 10^18, so
        // sums and differences stay within 64 bits and must succeed.
        M_decimal_t a = operand(iter % 2 ? 1000000000000LL : 999, 6);
        M_decimal_t b = operand(iter % 3 ? 100000000LL : 99, 6);
        SCOPED_TRACE(str(a) + " , " + str(b));
        const unsigned s = M_MAX(a.num_dec, b.num_dec);
        M_decimal_t r;

        ASSERT_EQ(M_decimal_add(&r, &a, &b), M_DECIMAL_SUCCESS);
        EXPECT_EQ(scaled(r, s), scaled(a, s) + scaled(b, s));
        ASSERT_EQ(M_decimal_subtract(&r, &a, &b), M_DECIMAL_SUCCESS);
        EXPECT_EQ(scaled(r, s), scaled(a, s) - scaled(b, s));
        // This also rejects a zero that still carries places.
        EXPECT_FALSE(r.num_dec > 0 && r.number % 10 == 0) << "not reduced";

        /* Both factors are brought to the common scale first, so keep that product in range. */
        M_decimal_t ma = operand(99999999LL, 4), mb = operand(99999, 4);
        ASSERT_EQ(M_decimal_multiply(&r, &ma, &mb), M_DECIMAL_SUCCESS);
        EXPECT_EQ(scaled(r, ma.num_dec + mb.num_dec), static_cast<i128>(ma.number) * mb.number);

        const int want_cmp = scaled(a, s) < scaled(b, s) ? -1 : (scaled(a, s) > scaled(b, s) ? 1 : 0);
        EXPECT_EQ(M_decimal_cmp(&a, &b), want_cmp);

        // Division by zero has its own fixed case. The continue also skips the rescaling and text
        // checks for this round.
        if (b.number == 0)
            continue;
        const int64_t x = static_cast<int64_t>(scaled(a, s)), y = static_cast<int64_t>(scaled(b, s));
        for (auto mode : modes) {
            SCOPED_TRACE(mode);
            DivExpect e = expected_div(x, y, mode);
            M_decimal_retval_t rv = M_decimal_divide(&r, &a, &b, mode);
            EXPECT_EQ(rv, e.inexact ? M_DECIMAL_TRUNCATION : M_DECIMAL_SUCCESS);
            // The quotient may be reduced to fewer places than the model kept, but never more, or
            // scaled() would wrap.
            ASSERT_LE(r.num_dec, e.places);
            EXPECT_EQ(scaled(r, e.places), e.value);
        }

        /* Rescaling to fewer places, each mode on the first dropped digit. */
        M_decimal_t t = dec(a.number, static_cast<uint8_t>(a.num_dec + 3));
        for (auto mode : modes) {
            M_decimal_t c = t;
            M_decimal_retval_t rv = M_decimal_transform(&c, a.num_dec, mode);
            i128 q = t.number / 1000, rem = t.number % 1000;
            i128 arem = rem < 0 ? -rem : rem;
            // The remainder has up to three digits, and its hundreds digit is the first one
            // dropped: 1499 leaves 499, so 4.
            int digit = static_cast<int>(arem / 100);
            i128 aq   = q < 0 ? -q : q;
            if (mode != M_DECIMAL_ROUND_NONE &&
                (digit > 5 || (digit == 5 && (mode == M_DECIMAL_ROUND_TRADITIONAL || (aq & 1) != 0))))
                q += t.number < 0 ? -1 : 1;
            EXPECT_EQ(rv, rem != 0 ? M_DECIMAL_TRUNCATION : M_DECIMAL_SUCCESS);
            EXPECT_EQ(c.number, static_cast<int64_t>(q));
        }

        /* Text round trip. */
        M_decimal_t back;
        std::string text = str(a);
        ASSERT_EQ(M_decimal_from_str(text.c_str(), text.size(), &back, nullptr), M_DECIMAL_SUCCESS);
        // Compares by value, because parsing drops trailing zeros: "1.50" comes back as 15 with
        // one place.
        EXPECT_EQ(M_decimal_cmp(&back, &a), 0);
    }
}

} // namespace
