/*
 * Checks the integer bit, rounding and digit helpers on tables of edge values, and the random
 * generator against RefRand, a second implementation of the same algorithm kept here. The
 * generator tests work in lockstep: M_rand and the reference start from one seed, and each side
 * draws once per comparison. An extra or missing draw on either side would shift all later
 * comparisons, so the order of calls matters. RefRand is itself held to known outputs before it
 * serves as the yardstick.
 */
#include <quarnix/base/m_math.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

namespace {

/* ---- bit helpers ----------------------------------------------------------------- */

TEST(Bits, PowersAndLogs)
{
    // Zero has no power of two below or above it, so both roundings give 0, yet its 64-bit log is
    // 63. `up` is also 0 when the next power would be 2^64, which does not fit.
    struct Case {
        uint64_t v;
        bool pow2;
        uint64_t down, up;
        uint8_t log2;
    };
    const Case cases[] = {
        {0, false, 0, 0, 63},
        {1, true, 1, 1, 0},
        {5, false, 4, 8, 2},
        {64, true, 64, 64, 6},
        {0x8000000000000000ULL, true, 0x8000000000000000ULL, 0x8000000000000000ULL, 63},
        {0x8000000000000001ULL, false, 0x8000000000000000ULL, 0, 63},
        {UINT64_MAX, false, 0x8000000000000000ULL, 0, 63},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(M_uint64_is_power_of_two(c.v), c.pow2);
        // The size_t variants get the same 64-bit inputs, so the table needs a 64-bit size_t; a
        // narrower one would cut the large values.
        EXPECT_EQ(M_size_t_is_power_of_two(c.v), c.pow2);
        EXPECT_EQ(M_uint64_round_down_to_power_of_two(c.v), c.down);
        EXPECT_EQ(M_size_t_round_down_to_power_of_two(c.v), c.down);
        EXPECT_EQ(M_uint64_round_up_to_power_of_two(c.v), c.up);
        EXPECT_EQ(M_size_t_round_up_to_power_of_two(c.v), c.up);
        EXPECT_EQ(M_uint64_log2(c.v), c.log2);
    }
    for (unsigned i = 0; i < 64; i++) {
        EXPECT_EQ(M_uint64_log2(uint64_t{1} << i), i);
        // The log rounds down, so setting bit 0 as well must not change it: 8 and 9 both give 3.
        EXPECT_EQ(M_uint64_log2((uint64_t{1} << i) | 1), i);
    }
    for (unsigned i = 0; i < 32; i++)
        EXPECT_EQ(M_uint32_log2((uint32_t{1} << i) | 1), i);
    // Unlike the 64-bit version, the 32-bit log of zero is 0.
    EXPECT_EQ(M_uint32_log2(0), 0);
    EXPECT_EQ(M_uint32_round_up_to_power_of_two(5), 8u);
    EXPECT_EQ(M_uint32_round_up_to_power_of_two(0), 0u);
    EXPECT_EQ(M_uint32_round_up_to_power_of_two(0x80000001u), 0u);
    EXPECT_EQ(M_uint32_round_down_to_power_of_two(0x7FFFFFFFu), 0x40000000u);
    EXPECT_TRUE(M_uint32_is_power_of_two(0x80000000u));
    EXPECT_FALSE(M_uint32_is_power_of_two(0));
}

TEST(Bits, SignExtendAndPopcount)
{
    EXPECT_EQ(M_sign_extend(0xFF, 8), -1);
    EXPECT_EQ(M_sign_extend(0x7F, 8), 127);
    // Bit 11 is the sign bit of a 12-bit value, so 0x800 means 2048 - 4096 = -2048.
    EXPECT_EQ(M_sign_extend(0x800, 12), -2048);
    EXPECT_EQ(M_sign_extend(1, 1), -1);
    EXPECT_EQ(M_sign_extend(UINT64_MAX, 64), -1);
    for (unsigned v = 0; v < 256; v++)
        EXPECT_EQ(M_uint8_popcount(static_cast<uint8_t>(v)), __builtin_popcount(v));
    EXPECT_EQ(M_uint64_popcount(UINT64_MAX), 64);
    EXPECT_EQ(M_uint64_popcount(0x8000000000000001ULL), 2);
}

TEST(Bits, RoundingAndDigits)
{
    // Zero rounds up to one whole multiple and does not stay 0, while a multiple of zero gives 0.
    EXPECT_EQ(M_uint64_round_up_to_nearest_multiple(0, 8), 8u);
    EXPECT_EQ(M_uint64_round_up_to_nearest_multiple(16, 8), 16u);
    EXPECT_EQ(M_uint64_round_up_to_nearest_multiple(17, 8), 24u);
    EXPECT_EQ(M_uint64_round_up_to_nearest_multiple(5, 0), 0u);
    // Going from 3 digits of precision to 1 drops two digits, rounding half up: 123.45 gives 123
    // and 123.55 gives 124. Asking for more precision than there is returns the value unchanged.
    EXPECT_EQ(M_uint64_prec_round(12345, 3, 1), 123u);
    EXPECT_EQ(M_uint64_prec_round(12355, 3, 1), 124u);
    EXPECT_EQ(M_uint64_prec_round(12355, 1, 3), 12355u);
    EXPECT_EQ(M_uint64_prec_round(UINT64_MAX, 19, 0), 2u);
    // 10^30 is beyond 64 bits, so the whole value is rounded away.
    EXPECT_EQ(M_uint64_prec_round(UINT64_MAX, 30, 0), 0u);
    EXPECT_EQ(M_uint64_exp(10, 3), 1000u);
    EXPECT_EQ(M_uint64_exp(7, 0), 1u);
    EXPECT_EQ(M_uint64_exp(7, -2), 1u);
    EXPECT_EQ(M_uint64_exp(2, 64), 0u); /* wraps */
    EXPECT_EQ(M_uint64_count_digits(0), 1u);
    EXPECT_EQ(M_uint64_count_digits(9), 1u);
    EXPECT_EQ(M_uint64_count_digits(10), 2u);
    EXPECT_EQ(M_uint64_count_digits(UINT64_MAX), 20u);

    double ip = 0;
    EXPECT_DOUBLE_EQ(M_math_modf(-2.5, &ip), -0.5);
    EXPECT_DOUBLE_EQ(ip, -2.0);
    EXPECT_EQ(M_math_modf(INFINITY, &ip), 0.0);
    EXPECT_TRUE(std::isnan(M_math_modf(NAN, &ip)));
    EXPECT_EQ(M_math_round(2.5), 3.0);
    EXPECT_EQ(M_math_round(-2.5), -3.0);
    // This is the largest double below 0.5. Adding 0.5 and taking the floor would give 1, because
    // the sum itself rounds up to 1.0.
    EXPECT_EQ(M_math_round(0.49999999999999994), 0.0);
}

/* ---- random numbers --------------------------------------------------------------- */

/* Reference xoshiro256** seeded through the SplitMix64 chain, then jumped. */
struct RefRand {
    uint64_t s[4];

    // k must lie in 1 to 63, since a shift by 64 is undefined.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static uint64_t splitmix(uint64_t x)
    {
        uint64_t z = x + 0x9e3779b97f4a7c15ULL;
        z          = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z          = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint64_t next()
    {
        // The output comes from the state before it is advanced. With s[1] = 2: 2 * 5 = 10,
        // rotated by 7 is 1280, times 9 is 11520.
        const uint64_t result = rotl(s[1] * 5, 7) * 9;
        // Saved now because s[1] is overwritten before t is mixed in.
        const uint64_t t      = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    // Each step is linear under XOR, so the XOR of the states picked by the set bits of J equals
    // the state 2^128 steps ahead.
    void jump()
    {
        static const uint64_t J[] = {0x180ec6d33cfd0aba, 0xd5a61266f0c9392c, 0xa9582618e03fc9aa,
                                     0x39abdc4529b1661c};
        uint64_t t[4] = {};
        for (uint64_t j : J)
            for (int b = 0; b < 64; b++) {
                if (j & (uint64_t{1} << b))
                    for (int i = 0; i < 4; i++)
                        t[i] ^= s[i];
                // Steps on clear bits too, as the bit position counts steps taken.
                next();
            }
        std::memcpy(s, t, sizeof(s));
    }
    explicit RefRand(uint64_t seed)
    {
        s[0] = seed;
        // Each word is the mix of the one before it, so the chain feeds on its own output.
        for (int i = 1; i < 4; i++)
            s[i] = splitmix(s[i - 1]);
        jump();
    }
};

TEST(Rand, ReferenceVectors)
{
    /* Published values of the two building blocks. */
    EXPECT_EQ(RefRand::splitmix(0), 0xe220a8397b1dcdafULL);
    RefRand core(1);
    // Replaces the seeded and jumped state, so that next() is tested alone.
    core.s[0] = 1, core.s[1] = 2, core.s[2] = 3, core.s[3] = 4;
    EXPECT_EQ(core.next(), 11520u);
    EXPECT_EQ(core.next(), 0u);
    EXPECT_EQ(core.next(), 1509978240u);
    EXPECT_EQ(core.next(), 1215971899390074240ULL);
}

TEST(Rand, FixedSeedGivesFixedSequence)
{
    M_rand_t *g = M_rand_create(12345);
    RefRand ref(12345);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(M_rand(g), ref.next()) << i;

    /* Same seed, same sequence; a duplicate continues identically. */
    M_rand_t *h = M_rand_create(12345);
    // Discards 1000 draws to bring h level with g, which has already been compared that far.
    for (int i = 0; i < 1000; i++)
        (void)M_rand(h);
    M_rand_t *d = M_rand_duplicate(h);
    for (int i = 0; i < 100; i++) {
        uint64_t v = M_rand(g);
        EXPECT_EQ(M_rand(h), v);
        EXPECT_EQ(M_rand(d), v);
    }
    /* A jump equals 2^128 steps: the jumped copy must leave the sequence. */
    M_rand_jump(d);
    EXPECT_NE(M_rand(d), M_rand(h));
    M_rand_jump(nullptr);
    M_rand_destroy(d);
    M_rand_destroy(h);
    M_rand_destroy(g);
    M_rand_destroy(nullptr);
}

TEST(Rand, RangeStaysInBounds)
{
    M_rand_t *g = M_rand_create(7);
    EXPECT_EQ(M_rand_range(g, 5, 5), 5u);
    EXPECT_EQ(M_rand_range(g, 6, 5), 0u);
    /* 5,5 and 6,5 draw nothing. */
    RefRand ref(7);
    // Equality with the reference's very first draw proves that the two calls above left the state
    // untouched.
    EXPECT_EQ(M_rand(g), ref.next());

    std::set<uint64_t> seen;
    for (int i = 0; i < 20000; i++) {
        uint64_t v = M_rand_range(g, 10, 17);
        ASSERT_GE(v, 10u);
        ASSERT_LT(v, 17u);
        seen.insert(v);
    }
    // The upper bound is exclusive, so 10 to 16 leaves seven values, and 20000 draws should hit
    // them all.
    EXPECT_EQ(seen.size(), 7u);
    for (int i = 0; i < 2000; i++) {
        uint64_t v = M_rand_range(g, UINT64_MAX - 3, UINT64_MAX);
        ASSERT_GE(v, UINT64_MAX - 3);
        ASSERT_LT(v, UINT64_MAX);
        ASSERT_LT(M_rand_max(g, 3), 3u);
        ASSERT_LT(M_rand_range(nullptr, 0, 1000), 1000u);
    }
    char out[33];
    // The length excludes the terminator, hence 33 bytes for 32 characters. An empty alphabet,
    // zero length or null buffer is refused.
    ASSERT_TRUE(M_rand_str(g, "ab", out, 32));
    EXPECT_EQ(strlen(out), 32u);
    EXPECT_EQ(strspn(out, "ab"), 32u);
    EXPECT_FALSE(M_rand_str(g, "", out, 4));
    EXPECT_FALSE(M_rand_str(g, "ab", out, 0));
    EXPECT_FALSE(M_rand_str(g, "ab", nullptr, 4));
    M_rand_destroy(g);

    /* Clock-seeded generators differ between instances. */
    M_rand_t *a = M_rand_create(0), *b = M_rand_create(0);
    EXPECT_NE(M_rand(a), M_rand(b));
    M_rand_destroy(a);
    M_rand_destroy(b);
    (void)M_rand(nullptr);
}

} // namespace

// Draws without a generator come from one per thread: back-to-back draws in
// the same microsecond must not repeat.
TEST(RandShared, DrawsWithoutGeneratorDoNotRepeat)
{
    std::set<uint64_t> seen;
    // The insert reports false on a repeat. Among 2000 draws of 64 bits a chance collision is
    // negligible.
    for (int i = 0; i < 2000; i++)
        EXPECT_TRUE(seen.insert(M_rand(nullptr)).second) << i;
    for (int i = 0; i < 2000; i++) {
        uint64_t v = M_rand_range(nullptr, 10, 20);
        EXPECT_GE(v, 10u);
        EXPECT_LT(v, 20u);
    }
}
