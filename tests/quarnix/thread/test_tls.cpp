// Thread-local slots.
#include <quarnix/thread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Guards the list below, because the free callback also runs on threads that are ending.
std::mutex         g_freed_mu;
std::vector<void *> g_freed;

void record_free(void *v)
{
    std::lock_guard<std::mutex> l(g_freed_mu);
    g_freed.push_back(v);
}

// Swaps the list out under the lock, so each check sees only the values freed since the previous
// call.
std::vector<void *> take_freed()
{
    std::lock_guard<std::mutex> l(g_freed_mu);
    std::vector<void *>         out;
    out.swap(g_freed);
    return out;
}

// Runs a function on a joinable thread and returns its result. Because it joins, the slots of that
// thread have been purged by the time it returns.
void *join_result(M_thread_func_t f, void *arg)
{
    M_thread_attr_t *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, true);
    M_threadid_t id = M_thread_create(attr, f, arg);
    M_thread_attr_destroy(attr);
    void *res = nullptr;
    EXPECT_TRUE(M_thread_join(id, &res));
    return res;
}

// Only the addresses are used, as distinct non-null slot values; nothing is ever really freed.
int a, b, c;

} // namespace

// Keep first: no key exists yet in this process.
TEST(Tls, FirstKeyIsOneAndUnknownKeysFail)
{
    EXPECT_FALSE(M_thread_tls_setspecific(1, &a));
    EXPECT_EQ(M_thread_tls_getspecific(1), nullptr);
    M_thread_tls_key_t k1 = M_thread_tls_key_create(nullptr);
    M_thread_tls_key_t k2 = M_thread_tls_key_create(nullptr);
    EXPECT_EQ(k1, 1u);
    EXPECT_EQ(k2, 2u);
    // Keys are handed out in sequence, so one this far ahead has not been created and must be
    // refused.
    EXPECT_FALSE(M_thread_tls_setspecific(k2 + 100, &a));
    EXPECT_TRUE(M_thread_tls_setspecific(k1, &a));
    EXPECT_EQ(M_thread_tls_getspecific(k1), &a);
    // A key that exists but has no value in this thread reads as null, just like an unknown key.
    EXPECT_EQ(M_thread_tls_getspecific(k2), nullptr);
}

TEST(Tls, ReplaceSameAndNullValues)
{
    M_thread_tls_key_t k = M_thread_tls_key_create(record_free);
    take_freed();
    struct {
        void               *set;
        std::vector<void *> freed;
    } steps[] = {
        { &a, {} },
        { &a, {} },            // same pointer again: kept, not freed
        { &b, { &a } },        // replaced: old value freed
        { nullptr, { &b } },   // NULL: old value freed, slot reads NULL
        { nullptr, {} },       // NULL again: nothing
        { &c, { nullptr } },   // the NULL record is replaced too
    };
    // The steps build on each other, since each one replaces what the previous one stored. The
    // frees are checked straight after each call, so they must happen inside it.
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        EXPECT_TRUE(M_thread_tls_setspecific(k, steps[i].set)) << i;
        EXPECT_EQ(M_thread_tls_getspecific(k), steps[i].set) << i;
        EXPECT_EQ(take_freed(), steps[i].freed) << i;
    }
}

TEST(Tls, PerThreadValuesAndPurgeAtThreadEnd)
{
    M_thread_tls_key_t k1 = M_thread_tls_key_create(record_free);
    M_thread_tls_key_t k2 = M_thread_tls_key_create(record_free);
    ASSERT_TRUE(M_thread_tls_setspecific(k1, &a));
    take_freed();

    // Packs both keys together because a thread function takes a single pointer.
    struct keys {
        M_thread_tls_key_t k1, k2;
    } ks = { k1, k2 };
    void *res = join_result(
        [](void *arg) -> void * {
            auto *k = static_cast<keys *>(arg);
            // Another thread's value is not visible here.
            if (M_thread_tls_getspecific(k->k1) != nullptr)
                return nullptr;
            M_thread_tls_setspecific(k->k1, &b);
            M_thread_tls_setspecific(k->k2, &c);
            return M_thread_tls_getspecific(k->k2);
        },
        &ks);
    // The thread returns null if it could see the other thread's value, so this checks isolation
    // as well as its own slot.
    EXPECT_EQ(res, &c);
    // The thread's slots were freed when it ended, in key order.
    EXPECT_EQ(take_freed(), (std::vector<void *>{ &b, &c }));
    // The purge must touch only the ended thread's slots and leave this thread's value alone.
    EXPECT_EQ(M_thread_tls_getspecific(k1), &a);
}

TEST(Tls, NewThreadNeverSeesAnEndedThreadsValues)
{
    M_thread_tls_key_t k = M_thread_tls_key_create(nullptr);
    // Threads not started here are never purged; their native thread objects
    // are reused right away, the slot ids must not be.
    for (int i = 0; i < 20; i++) {
        // Starts as non-null, so the null checked below must come from the slot lookup.
        void *seen = &a;
        std::thread([&] {
            seen = M_thread_tls_getspecific(k);
            M_thread_tls_setspecific(k, &b);
        }).join();
        EXPECT_EQ(seen, nullptr) << i;
    }
    for (int i = 0; i < 5; i++) {
        void *seen = join_result(
            [](void *arg) -> void * {
                auto  key = *static_cast<M_thread_tls_key_t *>(arg);
                void *v   = M_thread_tls_getspecific(key);
                M_thread_tls_setspecific(key, &c);
                return v;
            },
            &k);
        EXPECT_EQ(seen, nullptr) << i;
    }
}

namespace {
// A separate recorder, because slots set by earlier tests may be freed in the same teardown and
// would mix with the ones checked here.
std::mutex          g_td_mu;
std::vector<void *> g_td_freed;
void                record_teardown_free(void *v)
{
    std::lock_guard<std::mutex> l(g_td_mu);
    g_td_freed.push_back(v);
}
} // namespace

// A thread not started here frees nothing when it ends, so its value waits for the library
// clean-up, which must free it along with the calling thread's own.
TEST(Tls, TeardownFreesSlotsOfThreadsNotStartedHere)
{
    // The model survives a clean-up while started threads are running, so they have to finish
    // first.
    for (int i = 0; i < 2000 && M_thread_count() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    M_thread_tls_key_t k = M_thread_tls_key_create(record_teardown_free);
    std::thread([&] { M_thread_tls_setspecific(k, &a); }).join();
    ASSERT_TRUE(M_thread_tls_setspecific(k, &b));
    EXPECT_TRUE(g_td_freed.empty());
    M_library_cleanup();
    ASSERT_FALSE(M_thread_active_model(nullptr, nullptr));
    std::vector<void *> freed = g_td_freed;
    // The order in which teardown visits the threads is not part of the check, so both lists are
    // sorted.
    std::sort(freed.begin(), freed.end());
    std::vector<void *> want = { &a, &b };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(freed, want);
    // Keys of the old store are gone; new keys keep counting.
    EXPECT_FALSE(M_thread_tls_setspecific(k, &a));
    // Numbers are not reused across a teardown, so an old key kept by a caller cannot come to mean
    // a new slot.
    EXPECT_GT(M_thread_tls_key_create(nullptr), k);
}
