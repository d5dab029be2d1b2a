// Seedable pseudo-random generator (xoshiro256**). Reproducible and fast;
// never to be used where unpredictability matters (keys, IVs, nonces).

#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>

// Produces pseudo-random 64-bit numbers from four words of state that each draw advances in place.
// Seeding fills the words from one value, using the clock when it is 0, and then jumps ahead.
// Ranges and strings are built from single draws. Draws without a generator use one private to the
// calling thread, while a generator passed in is changed without a lock, so threads must not use
// the same one at once.
struct M_rand_state {
    uint64_t s[4];
};

namespace {

// k must be 1 to 63, as shifting a 64-bit value by 64 is undefined.
inline uint64_t rotl(uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

inline uint64_t splitmix64(uint64_t x)
{
    uint64_t z = x + 0x9E3779B97F4A7C15ULL;
    z          = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z          = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

inline uint64_t next(M_rand_t *r)
{
    uint64_t *s        = r->s;
    // The output and t both read s[1] before the lines below change it. Reordering these
    // statements would change the sequence for every seed.
    const uint64_t out = rotl(s[1] * 5, 7) * 9;
    const uint64_t t   = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return out;
}

/* Seed from the time of day, mixed with two addresses. */
uint64_t clock_seed(const M_rand_t *state)
{
    M_timeval_t tv = {};
    (void)M_time_gettimeofday(&tv);
    const auto sec  = static_cast<unsigned long long>(tv.tv_sec);
    const auto usec = static_cast<unsigned long long>(tv.tv_usec);
    char text[64];
    int n = std::snprintf(text, sizeof(text), "%llu%llu", sec, usec);
    uint16_t crc = M_mem_calc_crc16_ccitt(text, n > 0 ? static_cast<size_t>(n) : 0);
    // Microseconds stay below 2^20, so they do not overlap the shifted seconds.
    uint64_t seed = (static_cast<uint64_t>(crc) << 60) | (static_cast<uint64_t>(sec) << 20) | usec;
    int local     = 0;
    seed ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(state)) |
            (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)) << 32);
    return seed;
}

void seed_state(M_rand_t *r, uint64_t seed);

/* Callers that pass no generator share one per thread, seeded from the clock
 * on first use and again in a forked child, so that two draws in the same
 * microsecond still differ and no allocation is made per draw. */
std::atomic<unsigned> fork_generation{0};

void note_fork()
{
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// The fork handler runs only in the child, so the parent keeps its sequence while the child sees a
// changed generation and seeds afresh.
M_rand_t *thread_generator()
{
    static std::once_flag                   atfork_once;
    static thread_local M_rand_t            g;
    static thread_local bool                seeded = false;
    static thread_local unsigned            generation;
    unsigned                                now = fork_generation.load(std::memory_order_relaxed);
    if (!seeded || generation != now) {
        std::call_once(atfork_once, [] { pthread_atfork(nullptr, nullptr, note_fork); });
        seed_state(&g, 0);
        seeded     = true;
        generation = fork_generation.load(std::memory_order_relaxed);
    }
    return &g;
}

} // namespace

// Reaches in 256 steps the state that 2^128 single draws would give: for each set bit of the
// constants, the state at that step is added by XOR.
void M_rand_jump(M_rand_t *state)
{
    static const uint64_t jump[] = {0x180EC6D33CFD0ABAULL, 0xD5A61266F0C9392CULL, 0xA9582618E03FC9AAULL,
                                    0x39ABDC4529B1661CULL};
    if (state == nullptr)
        return;
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (uint64_t j : jump) {
        for (int b = 0; b < 64; b++) {
            if (j & (uint64_t{1} << b)) {
                s0 ^= state->s[0];
                s1 ^= state->s[1];
                s2 ^= state->s[2];
                s3 ^= state->s[3];
            }
            (void)next(state);
        }
    }
    state->s[0] = s0;
    state->s[1] = s1;
    state->s[2] = s2;
    state->s[3] = s3;
}

namespace {

// The same nonzero seed gives the same sequence. All four words must be set before the jump, which
// reads them.
void seed_state(M_rand_t *r, uint64_t seed)
{
    if (seed == 0)
        seed = clock_seed(r);
    r->s[0] = seed;
    for (int i = 1; i < 4; i++)
        r->s[i] = splitmix64(r->s[i - 1]);
    M_rand_jump(r);
}

} // namespace

M_rand_t *M_rand_create(uint64_t seed)
{
    auto *r = static_cast<M_rand_t *>(M_malloc_zero(sizeof(M_rand_t)));
    seed_state(r, seed);
    return r;
}

void M_rand_destroy(M_rand_t *state)
{
    M_free(state);
}

uint64_t M_rand(M_rand_t *state)
{
    return next(state != nullptr ? state : thread_generator());
}

// Needs max > min. For d = 10, bucket is 1844674407370955161 and bucket * d ends in 610, so the
// six highest draws are repeated; this keeps all ten results equally likely.
static uint64_t range_draw(M_rand_t *state, uint64_t min, uint64_t max)
{
    const uint64_t d      = max - min;
    const uint64_t bucket = UINT64_MAX / d;
    for (;;) {
        uint64_t r = next(state);
        if (r < bucket * d)
            return min + r / bucket;
    }
}

// The upper bound is exclusive, so max comes back only when it equals min. A reversed range gives
// 0 without a draw.
uint64_t M_rand_range(M_rand_t *state, uint64_t min, uint64_t max)
{
    if (min == max)
        return min;
    if (min > max)
        return 0;
    return range_draw(state != nullptr ? state : thread_generator(), min, max);
}

uint64_t M_rand_max(M_rand_t *state, uint64_t max)
{
    return M_rand_range(state, 0, max);
}

// out needs room for len + 1 bytes. The exclusive bound clen keeps the terminator of charset from
// being picked.
bool M_rand_str(M_rand_t *state, const char *charset, char *out, size_t len)
{
    if (len == 0 || out == nullptr || charset == nullptr || charset[0] == '\0')
        return false;
    const size_t clen = std::strlen(charset);
    M_rand_t    *g    = state != nullptr ? state : thread_generator();
    for (size_t i = 0; i < len; i++)
        out[i] = charset[M_rand_range(g, 0, clen)];
    out[len] = '\0';
    return true;
}

// The copy goes on with the same numbers as the original would from this point, and each then
// advances on its own.
M_rand_t *M_rand_duplicate(M_rand_t *state)
{
    if (state == nullptr)
        return M_rand_create(0);
    auto *r = static_cast<M_rand_t *>(M_malloc(sizeof(M_rand_t)));
    std::memcpy(r->s, state->s, sizeof(r->s));
    return r;
}
