// Integer bit helpers: powers of two, logarithms, sign extension, popcount.

#include <quarnix/base/m_math.h>

#include <array>

namespace {

// Answers bit questions about unsigned integers, partly through three lookup tables built at
// compile time. The rounding functions smear the highest set bit downwards into a run of ones. The
// logarithms round down first, then turn the single remaining bit into a table index with a de
// Bruijn multiply. Nothing changes at run time, so the functions may be called in any order.
constexpr uint32_t debruijn32 = 0x077CB531U;
constexpr uint64_t debruijn64 = 0x07EDD5E59A4E28C2ULL;

// Multiplying by 1 << i shifts the constant left by i, and each of the 32 shifts leaves different
// top five bits, so every slot is written exactly once.
constexpr std::array<uint8_t, 32> make_log2_table32()
{
    std::array<uint8_t, 32> t{};
    for (unsigned i = 0; i < 32; i++)
        t[static_cast<uint32_t>((uint32_t{1} << i) * debruijn32) >> 27] = static_cast<uint8_t>(i);
    return t;
}

constexpr std::array<uint8_t, 64> make_log2_table64()
{
    std::array<uint8_t, 64> t{};
    for (unsigned i = 0; i < 64; i++)
        t[((uint64_t{1} << i) * debruijn64) >> 58] = static_cast<uint8_t>(i);
    return t;
}

constexpr std::array<uint8_t, 256> make_popcount_table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint8_t c = 0;
        for (unsigned v = i; v != 0; v >>= 1)
            c = static_cast<uint8_t>(c + (v & 1));
        t[i] = c;
    }
    return t;
}

constexpr auto log2_table32  = make_log2_table32();
constexpr auto log2_table64  = make_log2_table64();
constexpr auto popcount_tbl  = make_popcount_table();

} // namespace

bool M_uint32_is_power_of_two(uint32_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

bool M_uint64_is_power_of_two(uint64_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

bool M_size_t_is_power_of_two(size_t n)
{
    return M_uint64_is_power_of_two(n);
}

// Smearing turns 20 (10100) into 31 (11111), and subtracting 31 >> 1 = 15 leaves 16. Zero stays
// zero.
uint32_t M_uint32_round_down_to_power_of_two(uint32_t n)
{
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n - (n >> 1);
}

uint64_t M_uint64_round_down_to_power_of_two(uint64_t n)
{
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    n |= n >> 32;
    return n - (n >> 1);
}

size_t M_size_t_round_down_to_power_of_two(size_t n)
{
    return M_uint64_round_down_to_power_of_two(n);
}

// The decrement keeps exact powers unchanged: 8 becomes 7 and returns to 8, while 5 becomes 4,
// smears to 7 and gives 8. Zero and inputs above 2^31 wrap to 0.
uint32_t M_uint32_round_up_to_power_of_two(uint32_t n)
{
    n--;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n + 1;
}

uint64_t M_uint64_round_up_to_power_of_two(uint64_t n)
{
    n--;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    n |= n >> 32;
    return n + 1;
}

size_t M_size_t_round_up_to_power_of_two(size_t n)
{
    return M_uint64_round_up_to_power_of_two(n);
}

uint8_t M_uint32_log2(uint32_t n)
{
    uint32_t p = M_uint32_round_down_to_power_of_two(n);
    return log2_table32[static_cast<uint32_t>(p * debruijn32) >> 27];
}

uint8_t M_uint64_log2(uint64_t n)
{
    uint64_t p = M_uint64_round_down_to_power_of_two(n);
    return log2_table64[(p * debruijn64) >> 58];
}

int64_t M_sign_extend(uint64_t x, size_t num_bits)
{
    if (num_bits == 0)
        return 0;
    if (num_bits >= 64)
        return static_cast<int64_t>(x);
    // m is the sign bit of the field. For x = 15 and 4 bits, m = 8, 15 ^ 8 = 7 and 7 - 8 = -1.
    // Bits of x above the field must already be clear, as nothing masks them.
    const uint64_t m = uint64_t{1} << (num_bits - 1);
    return static_cast<int64_t>((x ^ m) - m);
}

uint8_t M_uint8_popcount(uint8_t x)
{
    return popcount_tbl[x];
}

uint8_t M_uint64_popcount(uint64_t x)
{
    return static_cast<uint8_t>(__builtin_popcountll(x));
}
