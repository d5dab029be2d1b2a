// Built with -O2 and without sanitizers: the 0xFF wipe in M_free must survive
// optimisation, and large blocks take their own mappings (under
// AddressSanitizer every block stays with the system allocator).
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "quarnix/base/mem/m_mem_int.h"

namespace {

size_t wiped_len;
bool all_ff;

void check_release(const void *block, size_t total_len)
{
    const auto *b = static_cast<const unsigned char *>(block);
    wiped_len = total_len;
    all_ff = true;
    for (size_t i = 0; i < total_len; i++)
        all_ff = all_ff && b[i] == 0xFF;
}

TEST(MemWipeOptimised, FreeOverwritesBlock)
{
    M_mem_set_release_hook(check_release);
    char *secret = static_cast<char *>(M_malloc(32));
    memcpy(secret, "4111111111111111=2512101000000000", 32);
    M_free(secret);
    EXPECT_EQ(wiped_len, 40u);
    EXPECT_TRUE(all_ff);
    M_mem_set_release_hook(nullptr);
}

void keep_block(void *) {}

TEST(MemWipeOptimisedDeathTest, ExactStopMessages)
{
    EXPECT_DEATH({ void *p = M_malloc(SIZE_MAX / 2); M_free(p); }, "^\\*\\*\\*\\*\\*\\*\\*\\*OUT OF MEMORY\\*\\*\\*\\*\\*\\*\\*\\*\\*\n$");
    /* A second free of a block the system allocator has not reused yet is
     * known by the wiped header. */
    EXPECT_DEATH(
        {
            M_mem_set_system_release(keep_block);
            void *p = M_malloc(16);
            M_free(p);
            M_free(p);
        },
        "^M_free\\(\\): double-free or corrupt memory\n$");
    EXPECT_DEATH(M_free(reinterpret_cast<void *>(UINTPTR_MAX)), "^M_free\\(\\): invalid pointer address\n$");
    /* glibc's tcache takes the freed block's first word at once, so a second
     * free of a reused block may be caught by glibc before our header check:
     * either way the process must stop. */
    EXPECT_DEATH(
        {
            void *p = M_malloc(16);
            M_free(p);
            M_free(p);
        },
        "");
}

/* ---- large blocks ----------------------------------------------------------------------------------------
 * Mapped on their own only where AddressSanitizer does not take every block:
 * here. */

constexpr size_t MIB = 1024 * 1024;

size_t releases;
size_t resident_at_release;
bool   written_bytes_wiped;
size_t written_len;

// Bytes of the pages under [p, p + len) that are in memory.
size_t resident(const void *p, size_t len)
{
    const size_t page  = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto         start = reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(page - 1);
    size_t       span  = reinterpret_cast<uintptr_t>(p) + len - start;
    std::vector<unsigned char> vec((span + page - 1) / page);
    size_t n = 0;
    if (mincore(reinterpret_cast<void *>(start), span, vec.data()) == 0) {
        for (unsigned char v : vec)
            n += (v & 1) * page;
    }
    return n;
}

// Counts the block's pages in memory, and checks the first written_len bytes
// after the header hold nothing but the wipe.
void inspect_release(const void *block, size_t total_len)
{
    releases++;
    resident_at_release = resident(block, total_len);
    const auto *b       = static_cast<const unsigned char *>(block) + 8;
    written_bytes_wiped = true;
    for (size_t i = 0; i < written_len; i++)
        written_bytes_wiped = written_bytes_wiped && b[i] == 0xFF;
}

// A large block grows by moving its pages: its bytes are not copied and no
// old block is left to wipe and release.
TEST(MemLargeBlock, GrowsWithoutCopying)
{
    auto *p = static_cast<unsigned char *>(M_malloc(8 * MIB));
    for (size_t i = 0; i < 8 * MIB; i++)
        p[i] = static_cast<unsigned char>(i * 7);
    releases = 0;
    written_len = 0;
    M_mem_set_release_hook(inspect_release);
    auto *q = static_cast<unsigned char *>(M_realloc(p, 20 * MIB));
    auto *z = static_cast<unsigned char *>(M_realloc_zero(q, 41 * MIB));
    M_mem_set_release_hook(nullptr);
    EXPECT_EQ(releases, 0u);
    bool same = true;
    for (size_t i = 0; i < 8 * MIB; i++)
        same = same && z[i] == static_cast<unsigned char>(i * 7);
    EXPECT_TRUE(same);
    bool zero = true;
    for (size_t i = 20 * MIB; i < 41 * MIB; i++)
        zero = zero && z[i] == 0;
    EXPECT_TRUE(zero);
    M_free(z);
}

// Freeing a large block wipes what was written in it without first bringing
// in the pages that were never written.
TEST(MemLargeBlock, WipeLeavesUnwrittenPagesAlone)
{
    auto *p = static_cast<unsigned char *>(M_malloc(64 * MIB));
    memset(p, 'k', MIB);
    size_t before = resident(p - 8, 64 * MIB + 8);
    written_len   = MIB;
    M_mem_set_release_hook(inspect_release);
    M_free(p);
    M_mem_set_release_hook(nullptr);
    EXPECT_TRUE(written_bytes_wiped);
    // A wipe of every page brings in the 63 MiB never written.
    EXPECT_LE(resident_at_release, before + MIB) << before;
}

// Memory of a freed large block serves the next ones: it never shows what the
// block held, and a zeroed block is zero.
TEST(MemLargeBlock, ReusedMemoryHoldsNoOldBytes)
{
    for (int round = 0; round < 3; round++) {
        auto *p = static_cast<unsigned char *>(M_malloc(12 * MIB));
        memset(p, 's', 12 * MIB);
        M_free(p);
        auto *q = static_cast<unsigned char *>(M_malloc(10 * MIB));
        EXPECT_EQ(memchr(q, 's', 10 * MIB), nullptr);
        M_free(q);
        auto *z = static_cast<unsigned char *>(M_malloc_zero(16 * MIB));
        bool  zero = true;
        for (size_t i = 0; i < 16 * MIB; i++)
            zero = zero && z[i] == 0;
        EXPECT_TRUE(zero);
        memset(z, 's', 16 * MIB);
        auto *g = static_cast<unsigned char *>(M_realloc_zero(z, 30 * MIB));
        EXPECT_EQ(memchr(g + 16 * MIB, 's', 14 * MIB), nullptr);
        M_free(g);
    }
}

// The process's live memory in KiB: resident, less what was handed to the
// kernel as free to take back.
long live_kib()
{
    FILE *f = fopen("/proc/self/smaps_rollup", "r");
    if (f == nullptr)
        return -1;
    long rss = 0, lazy = 0;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        sscanf(line, "Rss: %ld", &rss);
        sscanf(line, "LazyFree: %ld", &lazy);
    }
    fclose(f);
    return rss - lazy;
}

// Blocks grown a quarter at a time to just under 2 MiB, many held at once
// with small blocks made between their steps (as a server's connections
// holding large requests do, after one such connection came and went):
// once they are all freed, their memory is no longer the process's,
// whatever became of the blocks they grew out of.
TEST(MemLargeBlock, GrownBlocksGiveTheirMemoryBackWhenFreed)
{
    if (live_kib() < 0)
        GTEST_SKIP() << "no /proc/self/smaps_rollup";
    constexpr int    n    = 40;
    constexpr size_t last = 2 * MIB - 1;
    // One such block came and went before (the C library, having freed a
    // block it mapped, serves blocks up to its size from its heap).
    M_free(M_malloc(last));
    const long       base = live_kib();
    std::vector<unsigned char *> large(n, nullptr);
    std::vector<void *>          small;
    for (size_t len = 4096;; len += len / 4) {
        len = len < last ? len : last;
        for (auto &b : large) {
            size_t had = b == nullptr ? 0 : len - len / 5;
            b          = static_cast<unsigned char *>(M_realloc(b, len));
            memset(b + std::min(had, len), 'r', len - std::min(had, len));
            small.push_back(M_malloc(64));
        }
        if (len == last)
            break;
    }
    const long held = live_kib() - base;
    for (auto *b : large)
        M_free(b);
    const long after = live_kib() - base;
    std::printf("[ grown blocks ] live memory: +%ld KiB held, +%ld KiB once freed\n", held, after);
    EXPECT_GT(held, static_cast<long>(n * last / 1024));
    EXPECT_LT(after, 4 * 1024);
    for (void *p : small)
        M_free(p);
}

} // namespace
