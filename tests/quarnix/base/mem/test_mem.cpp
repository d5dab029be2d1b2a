/*
 * Tests the allocator with its size header and wiping on release, its handling of exhausted
 * memory, and the byte-range, checksum and byte-order helpers. Hooks and error callbacks are
 * shared state in the process, so tests that install them either put them back or do so inside a
 * death test, whose statement runs in a child process. Failures that end the program are
 * recognised by the exact text on stderr.
 */
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quarnix/base/mem/m_mem_int.h"

// Huge allocations must fail quietly so the out-of-memory path can be reached.
extern "C" const char *__asan_default_options()
{
    // The sanitizer runtime looks this function up by name, hence the C linkage. In other builds
    // it has no effect.
    return "allocator_may_return_null=1";
}

namespace {

// Far more than can be allocated, yet small enough that adding the header does not overflow, so
// the request gets as far as the out-of-memory path.
constexpr size_t HUGE_SIZE = SIZE_MAX / 2;
/* AddressSanitizer may print a warning line of its own before ours. */
constexpr const char *OOM_LINE = "(^|\n)\\*{8}OUT OF MEMORY\\*{9}\n$";

TEST(MemAlloc, ZeroSizesGiveNull)
{
    EXPECT_EQ(M_malloc(0), nullptr);
    EXPECT_EQ(M_malloc_zero(0), nullptr);
    EXPECT_EQ(M_memdup("abc", 0), nullptr);
    EXPECT_EQ(M_malloc(SIZE_MAX - 3), nullptr); /* header would overflow */
    // A null source is refused if bytes are to be copied from it. With length zero it is accepted,
    // and the maximum size decides whether a block is returned.
    EXPECT_EQ(M_memdup_max(nullptr, 1, 10), nullptr);
    EXPECT_EQ(M_memdup_max(nullptr, 0, 0), nullptr);
    void *p = M_memdup_max(nullptr, 0, 10);
    ASSERT_NE(p, nullptr);
    M_free(p);
    M_free(nullptr);
}

TEST(MemAlloc, ReallocMovesAndNeverShrinks)
{
    auto *p = static_cast<unsigned char *>(M_malloc(8));
    memcpy(p, "abcdefgh", 8);
    // Asking for 3 bytes still yields a new block with all 8 old bytes, so the recorded size stays
    // 8.
    auto *q = static_cast<unsigned char *>(M_realloc(p, 3));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(memcmp(q, "abcdefgh", 8), 0);

    // Zeroing has to start at the kept size of 8, not at the 3 last asked for, or bytes 3 to 7
    // would be lost.
    auto *z = static_cast<unsigned char *>(M_realloc_zero(q, 16));
    EXPECT_EQ(memcmp(z, "abcdefgh", 8), 0);
    for (size_t i = 8; i < 16; i++)
        EXPECT_EQ(z[i], 0) << i;
    EXPECT_EQ(M_realloc(z, 0), nullptr);

    auto *n = static_cast<unsigned char *>(M_realloc_zero(nullptr, 4));
    EXPECT_EQ(memcmp(n, "\0\0\0\0", 4), 0);
    M_free(n);

    auto *d = static_cast<char *>(M_memdup_max("xy", 2, 5));
    EXPECT_EQ(memcmp(d, "xy", 2), 0);
    M_free(d);
}

// Holds the bytes of the latest release only. The hook receives just a block and its length, so
// the result has to be passed through a variable outside it.
std::vector<unsigned char> last_release;

void capture_release(const void *block, size_t total_len)
{
    const auto *b = static_cast<const unsigned char *>(block);
    // Copies the bytes, because the block is about to be given up.
    last_release.assign(b, b + total_len);
}

TEST(MemAlloc, FreeWipesHeaderAndData)
{
    M_mem_set_release_hook(capture_release);
    auto *p = static_cast<char *>(M_malloc(5));
    memcpy(p, "12345", 5);
    auto *q = static_cast<char *>(M_realloc(p, 2)); /* wipes p: 5 + 8 bytes */
    // Five data bytes and the 8-byte header make 13, all overwritten with 0xFF.
    EXPECT_EQ(last_release, std::vector<unsigned char>(13, 0xFF));
    M_free(q); /* the new block kept the larger size */
    EXPECT_EQ(last_release, std::vector<unsigned char>(13, 0xFF));
    // The hook stays installed for the whole process, so later tests would otherwise still call
    // it.
    M_mem_set_release_hook(nullptr);
}

// Stands in for the system release and keeps the memory, so the second M_free can still read the
// wiped header.
void keep_block(void *) {}

// googletest runs suites whose names end in DeathTest before the others.
TEST(MemAllocDeathTest, DoubleFreeStops)
{
    /* Under AddressSanitizer the freed block is poisoned at once. */
    EXPECT_DEATH(
        {
            void *p = M_malloc(16);
            M_free(p);
            M_free(p);
        },
        "^M_free\\(\\): double-free or corrupt memory\n$");
    /* A block the system allocator has not reused yet is known by its wiped
     * header. */
    EXPECT_DEATH(
        {
            M_mem_set_system_release(keep_block);
            void *p = M_malloc(16);
            M_free(p);
            M_free(p);
        },
        "^M_free\\(\\): double-free or corrupt memory\n$");
    EXPECT_DEATH(M_free(reinterpret_cast<void *>(UINTPTR_MAX)), "^M_free\\(\\): invalid pointer address\n$");
}

TEST(MemAllocDeathTest, OutOfMemoryStops)
{
    EXPECT_DEATH({ void *p = M_malloc(HUGE_SIZE); M_free(p); }, OOM_LINE);
}

bool cb_freed_something()
{
    // An array, so that sizeof gives the length; the terminator is left out of the write.
    static const char msg[] = "callback\n";
    fwrite(msg, 1, sizeof(msg) - 1, stderr);
    return true;
}

bool cb_nothing() { return false; }

// The callback claims to have freed memory, yet the request still can't be met, so the built-in
// message must follow directly. The optional "==" line allows for the sanitizer's own warning.
TEST(MemAllocDeathTest, CallbackRunsOnceThenBuiltIn)
{
    EXPECT_DEATH(
        {
            M_malloc_register_errorcb(cb_freed_something);
            void *p = M_malloc(HUGE_SIZE);
            M_free(p);
        },
        "callback\n(==.*\n)?\\*{8}OUT OF MEMORY\\*{9}\n$");
}

TEST(MemAlloc, CallbackRegistry)
{
    // Starts from an empty registry, whatever ran before.
    M_malloc_clear_errorcb();
    EXPECT_FALSE(M_malloc_register_errorcb(nullptr));
    EXPECT_FALSE(M_malloc_deregister_errorcb(cb_nothing)); /* nothing registered */
    // The registry takes 12 entries, and the same function may be entered repeatedly.
    for (int i = 0; i < 12; i++)
        EXPECT_TRUE(M_malloc_register_errorcb(i % 2 ? cb_nothing : cb_freed_something)) << i;
    EXPECT_FALSE(M_malloc_register_errorcb(cb_nothing)); /* 13th registration */
    EXPECT_FALSE(M_malloc_deregister_errorcb(M_malloc_error));
    // Removing a callback frees room, so the next registration succeeds again.
    EXPECT_TRUE(M_malloc_deregister_errorcb(cb_nothing));
    EXPECT_TRUE(M_malloc_register_errorcb(cb_nothing));
    M_malloc_clear_errorcb();
    EXPECT_FALSE(M_malloc_deregister_errorcb(cb_nothing));
    EXPECT_TRUE(M_malloc_register_errorcb(cb_nothing));
    EXPECT_TRUE(M_malloc_deregister_errorcb(cb_nothing));
}

TEST(MemRange, NullAndLengthRules)
{
    const char *a = "abcde";
    const char *b = "abcdf";
    // Two nulls are equal at any length, but null never equals a real pointer here, even at length
    // 0, where two real pointers do match.
    EXPECT_TRUE(M_mem_eq(nullptr, nullptr, 5));
    EXPECT_FALSE(M_mem_eq(a, nullptr, 0));
    EXPECT_TRUE(M_mem_eq(a, b, 0));
    EXPECT_TRUE(M_mem_eq(a, b, 4));
    EXPECT_FALSE(M_mem_eq(a, b, 5));

    // The shorter range sorts first whatever its bytes: "b" comes before "aa". Contents only count
    // at equal length.
    EXPECT_EQ(M_mem_cmpsort("b", 1, "aa", 2), -1);
    EXPECT_EQ(M_mem_cmpsort("aa", 2, "b", 1), 1);
    EXPECT_EQ(M_mem_cmpsort("ab", 2, "aa", 2), 1);
    EXPECT_EQ(M_mem_cmpsort(nullptr, 1, "a", 1), -1);
    EXPECT_EQ(M_mem_cmpsort("a", 1, nullptr, 1), 1);
    EXPECT_EQ(M_mem_cmpsort("a", 0, "b", 0), 0);

    // An empty needle is found at the start, except in an empty haystack.
    EXPECT_EQ(M_mem_mem(a, 5, "", 0), a);
    EXPECT_EQ(M_mem_mem(a, 0, "", 0), nullptr);
    EXPECT_EQ(M_mem_mem(a, 5, "cd", 2), a + 2);
    EXPECT_EQ(M_mem_mem(a, 5, "abcdef", 6), nullptr);
    EXPECT_EQ(M_mem_mem(a, 5, "ce", 2), nullptr);
    EXPECT_EQ(M_mem_mem(a, 5, a + 3, 2), a + 3); /* needle inside the haystack */
    const char *abab = "abab";
    EXPECT_EQ(M_mem_rmem(abab, 4, "ab", 2), abab + 2);
    EXPECT_EQ(M_mem_rmem(abab, 4, "ba", 2), abab + 1);
    EXPECT_EQ(M_mem_rmem(abab, 4, "x", 1), nullptr);

    size_t pos = 99;
    EXPECT_FALSE(M_mem_mempos(abab, 4, "x", 1, &pos));
    // A failed search must leave the position untouched.
    EXPECT_EQ(pos, 99u);
    EXPECT_TRUE(M_mem_mempos(abab, 4, "ba", 2, &pos));
    EXPECT_EQ(pos, 1u);
    EXPECT_TRUE(M_mem_contains(abab, 4, "bab", 3));

    EXPECT_EQ(M_mem_count(abab, 4, 'a'), 2u);
    EXPECT_EQ(M_mem_count(nullptr, 4, 'a'), 0u);
    EXPECT_EQ(M_mem_chr(abab, 'b', 4), abab + 1);
    EXPECT_EQ(M_mem_chr(nullptr, 'b', 4), nullptr);

    unsigned char s[] = { 1, 2, 3 };
    EXPECT_TRUE(M_mem_swap_bytes(s, 3, 0, 2));
    EXPECT_EQ(s[0], 3);
    EXPECT_EQ(s[2], 1);
    // Index 3 is one past the end of three bytes. Swapping a byte with itself is allowed.
    EXPECT_FALSE(M_mem_swap_bytes(s, 3, 0, 3));
    EXPECT_TRUE(M_mem_swap_bytes(s, 3, 1, 1));

    char d[4] = "xyz";
    EXPECT_EQ(M_mem_set(d, 'a', 0), nullptr);
    EXPECT_EQ(M_mem_set(nullptr, 'a', 3), nullptr);
    EXPECT_EQ(M_mem_set(d, 'a', 2), d);
    EXPECT_STREQ(d, "aaz");
    EXPECT_EQ(M_mem_move(d + 1, d, 2), d + 1); /* overlapping */
    EXPECT_STREQ(d, "aaa");
    EXPECT_EQ(M_mem_copy(nullptr, d, 2), nullptr);
}

TEST(MemChecksum, KnownValues)
{
    const char *digits = "123456789";
    // "123456789" is the customary check input for published CRC values.
    EXPECT_EQ(M_mem_calc_crc8_ccitt(digits, 9), 0xF4);
    EXPECT_EQ(M_mem_calc_crc16_ccitt(digits, 9), 0x29B1);
    EXPECT_EQ(M_mem_calc_crc32(digits, 9), 0xCBF43926u);
    // XOR of the nine digits: the 0x30 parts leave 0x30 and 1 to 9 leave 1, giving 0x31.
    EXPECT_EQ(M_mem_calc_lrc(digits, 9), 0x31);
    EXPECT_EQ(M_mem_calc_crc8_ccitt(digits, 0), 0);
    // This CRC starts from 0xFFFF, so an empty input has to be handled separately to give 0.
    EXPECT_EQ(M_mem_calc_crc16_ccitt(digits, 0), 0);
    EXPECT_EQ(M_mem_calc_crc32(digits, 0), 0u);
    EXPECT_EQ(M_mem_calc_lrc(digits, 0), 0);
    EXPECT_EQ(M_mem_calc_crc32(nullptr, 9), 0u);
    /* Longer input crosses the eight-byte steps: compare with a bitwise CRC-32. */
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 31 + 7);
    // Lengths on either side of 8 and 16 exercise the leftover bytes after whole eight-byte steps.
    for (size_t len : { 1u, 7u, 8u, 9u, 15u, 16u, 17u, 999u, 1000u }) {
        // The register starts as all ones, takes each byte lowest bit first and is inverted at the
        // end.
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = 0; i < len; i++) {
            crc ^= data[i];
            for (int b = 0; b < 8; b++)
                crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        EXPECT_EQ(M_mem_calc_crc32(data.data(), len), ~crc) << len;
    }
}

TEST(MemEndian, LittleEndianHost)
{
    // These values hold on little-endian hosts only: network order reverses the bytes, while
    // little-endian order leaves them alone.
    EXPECT_EQ(M_Current_Endian(), M_ENDIAN_LITTLE);
    EXPECT_EQ(M_hton32(0x11223344u), 0x44332211u);
    EXPECT_EQ(M_ntoh16(0x1122), 0x2211);
    EXPECT_EQ(M_hton64(0x1122334455667788ull), 0x8877665544332211ull);
    EXPECT_EQ(M_htol32(0x11223344u), 0x11223344u);
    EXPECT_EQ(M_ltoh64(5), 5u);
    EXPECT_EQ(M_swap16(0xABCD), 0xCDAB);
}

} // namespace
