// Large blocks (4 MiB and more) grown, handed over and freed on several
// threads at once. Their mappings move when they grow and are kept for the
// next large block whichever thread asks: the bytes stay the caller's across
// every move, and the threaded builds see no race between threads that
// hand blocks to each other in order.
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t MIB = 1024 * 1024;

// Fills [from, to) of a block with the pattern of seed.
void fill(unsigned char *p, size_t from, size_t to, unsigned seed)
{
    for (size_t i = from; i < to; i += 4096)
        p[i] = static_cast<unsigned char>(seed + i / 4096);
    p[to - 1] = static_cast<unsigned char>(seed ^ 0x5A);
}

bool holds(const unsigned char *p, size_t from, size_t to, unsigned seed)
{
    for (size_t i = from; i < to; i += 4096) {
        if (p[i] != static_cast<unsigned char>(seed + i / 4096))
            return false;
    }
    return p[to - 1] == static_cast<unsigned char>(seed ^ 0x5A);
}

TEST(MemLargeBlockThreads, GrowAndFreeOnEightThreads)
{
    constexpr int    THREADS = 8;
    constexpr int    ROUNDS  = 6;
    const size_t     sizes[] = {4 * MIB, 6 * MIB, 9 * MIB, 13 * MIB};
    std::vector<int> bad(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; r++) {
                const unsigned seed = static_cast<unsigned>(t * 31 + r);
                auto          *p    = static_cast<unsigned char *>(M_malloc(sizes[0]));
                if (p == nullptr) {
                    bad[t]++;
                    return;
                }
                fill(p, 0, sizes[0], seed);
                size_t have = sizes[0];
                for (size_t s = 1; s < sizeof(sizes) / sizeof(sizes[0]); s++) {
                    auto *q = static_cast<unsigned char *>(s % 2 ? M_realloc(p, sizes[s]) : M_realloc_zero(p, sizes[s]));
                    if (q == nullptr) {
                        bad[t]++;
                        M_free(p);
                        return;
                    }
                    p = q;
                    if (!holds(p, 0, have, seed))
                        bad[t]++;
                    fill(p, have, sizes[s], seed);
                    have = sizes[s];
                }
                M_free(p);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < THREADS; t++)
        EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// A block made on one thread, grown on a second and freed on a third, the
// threads taking turns through a lock; meanwhile other threads take and give
// back large blocks of their own.
TEST(MemLargeBlockThreads, BlocksHandedBetweenThreads)
{
    constexpr int PASSES = 24;
    struct slot {
        std::mutex              lock;
        std::condition_variable turn;
        unsigned char          *block = nullptr;
        size_t         len   = 0;
        int            stage = 0; // 0: to make, 1: to grow, 2: to free
        int            done  = 0;
    } s;
    bool                     lost = false;
    std::vector<std::thread> threads;
    for (int stage = 0; stage < 3; stage++) {
        threads.emplace_back([&, stage] {
            std::unique_lock<std::mutex> g(s.lock);
            for (;;) {
                s.turn.wait(g, [&] { return s.done == PASSES || s.stage == stage; });
                if (s.done == PASSES)
                    return;
                const auto seed = static_cast<unsigned>(s.done);
                if (stage == 0) {
                    s.len   = 5 * MIB;
                    s.block = static_cast<unsigned char *>(M_malloc(s.len));
                    fill(s.block, 0, s.len, seed);
                } else if (stage == 1) {
                    auto *q = static_cast<unsigned char *>(M_realloc(s.block, 11 * MIB));
                    if (q == nullptr || !holds(q, 0, s.len, seed))
                        lost = true;
                    if (q != nullptr) {
                        s.block = q;
                        fill(s.block, s.len, 11 * MIB, seed);
                        s.len = 11 * MIB;
                    }
                } else {
                    if (!holds(s.block, 0, s.len, seed))
                        lost = true;
                    M_free(s.block);
                    s.block = nullptr;
                    s.done++;
                }
                s.stage = (s.stage + 1) % 3;
                s.turn.notify_all();
            }
        });
    }
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([t] {
            for (int r = 0; r < PASSES; r++) {
                auto *p = static_cast<unsigned char *>(M_malloc_zero(4 * MIB + static_cast<size_t>(t) * MIB));
                p[0]    = 1;
                auto *q = static_cast<unsigned char *>(M_realloc(p, 14 * MIB));
                q[14 * MIB - 1] = 2;
                M_free(q);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_FALSE(lost);
    EXPECT_EQ(s.done, PASSES);
}

} // namespace
