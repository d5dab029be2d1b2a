// Built with -O2 and without sanitizers: the 0xFF wipe in M_free must survive
// optimisation.
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstring>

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

} // namespace
