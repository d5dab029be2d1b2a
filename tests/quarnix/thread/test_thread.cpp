// Thread model, thread start/join, attributes, destructors and clean-up.
#include <quarnix/thread.h>

#include "support/sanitizer_build.hpp"
#include "quarnix/thread/m_thread_int.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits for every started thread to finish, then tears the model down.
void fresh_model()
{
    // Polls in one-millisecond steps, so a thread that never ends costs about two seconds and then
    // a failed check, not a hang.
    for (int i = 0; i < 2000 && M_thread_count() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A fatal gtest assertion returns from this helper only; the test that called it carries on
    // with its next statement.
    ASSERT_EQ(M_thread_count(), 0u);
    M_library_cleanup();
    // The count can be zero while a finished joinable thread still awaits its join, and clean-up
    // then keeps the model. This check catches a test that left such a thread behind.
    ASSERT_FALSE(M_thread_active_model(nullptr, nullptr));
}

// Tells whether an id is still in the registry, going by whether a harmless request on it
// succeeds. The call writes a line to stderr for an unknown id, so stderr is captured and dropped
// to keep the test output readable.
bool registered(M_threadid_t id)
{
    // Pinning does nothing natively but needs the id to be registered.
    testing::internal::CaptureStderr();
    // Processor -1 is an accepted value on any machine, so the result depends on the id alone.
    bool ok = M_thread_set_processor(id, -1);
    testing::internal::GetCapturedStderr();
    return ok;
}

// Holds a thread inside its function until the test sets open. The thread keeps reading the flag,
// so the gate must outlive every thread that waits on it.
struct gate {
    std::atomic<bool> open{false};
    void              wait()
    {
        // Sleeps between looks so that a waiting thread does not keep a core busy.
        while (!open.load())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

// Hands its argument back as the thread result, which is what a join would deliver.
void *wait_gate(void *arg)
{
    static_cast<gate *>(arg)->wait();
    return arg;
}

void *return_arg(void *arg)
{
    return arg;
}

} // namespace

// The cases run in order against one process-wide state. The two refused values must leave nothing
// installed, or the first native case would fail; once that one succeeds, a repeat of it and a
// switch to another model are both refused.
TEST(ThreadModel, InstallRules)
{
    fresh_model();
    struct {
        int  model;
        bool ok;
    } cases[] = {
        { 2, false },
        { M_THREAD_MODEL_INVALID, false },
        { M_THREAD_MODEL_NATIVE, true },
        { M_THREAD_MODEL_NATIVE, false },
        { M_THREAD_MODEL_ALT, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(M_thread_init(static_cast<M_thread_model_t>(c.model)), c.ok) << c.model;

    // Both outputs start with values the native model does not report, so a call that wrote
    // nothing would be noticed.
    M_thread_model_t model = M_THREAD_MODEL_INVALID;
    const char      *desc  = nullptr;
    ASSERT_TRUE(M_thread_active_model(&model, &desc));
    EXPECT_EQ(model, M_THREAD_MODEL_NATIVE);
    EXPECT_STREQ(desc, "native - pthread");
    // Both output pointers are optional; the return value alone says whether a model is installed.
    EXPECT_TRUE(M_thread_active_model(nullptr, nullptr));
}

TEST(ThreadModel, InstallsOnFirstUseAndAgainAfterTeardown)
{
    fresh_model();
    // No M_thread_init() comes before this, so creating the mutex has to install the model by
    // itself.
    M_thread_mutex_t *m = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    EXPECT_NE(m, nullptr);
    EXPECT_TRUE(M_thread_active_model(nullptr, nullptr));
    M_thread_mutex_destroy(m);
    M_library_cleanup();
    EXPECT_FALSE(M_thread_active_model(nullptr, nullptr));
    // Asking for the own id is also a first use: after the teardown it brings the model back and
    // yields a non-zero id.
    EXPECT_NE(M_thread_self(), 0u);
    EXPECT_TRUE(M_thread_active_model(nullptr, nullptr));
}

// The alternative model can be installed but offers no operations. Each call must then report its
// own failure value, such as a null pointer, id 0 or -1, rather than crash or fall back to the
// native model.
TEST(ThreadModel, UnimplementedModelFailsEverything)
{
    fresh_model();
    ASSERT_TRUE(M_thread_init(M_THREAD_MODEL_ALT));
    M_thread_model_t model = M_THREAD_MODEL_INVALID;
    // Starts as non-null so that the null found below must have been written by the call.
    const char      *desc  = "x";
    ASSERT_TRUE(M_thread_active_model(&model, &desc));
    EXPECT_EQ(model, M_THREAD_MODEL_ALT);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(M_thread_mutex_create(0), nullptr);
    EXPECT_EQ(M_thread_cond_create(0), nullptr);
    EXPECT_EQ(M_thread_rwlock_create(), nullptr);
    EXPECT_EQ(M_thread_create(nullptr, return_arg, nullptr), 0u);
    EXPECT_EQ(M_thread_poll(nullptr, 0, 0), -1);
    EXPECT_FALSE(M_thread_sigmask(SIG_BLOCK, nullptr, nullptr));
    // The core count does not drop to 0 here; callers get 1 as the smallest usable answer.
    EXPECT_EQ(M_thread_num_cpu_cores(), 1u);
    EXPECT_EQ(M_thread_self(), 0u);
    // An installed model cannot be replaced, so the alternative one has to be torn down before
    // native can go in. Without this the following tests would run on a model where everything
    // fails.
    M_library_cleanup();
    EXPECT_FALSE(M_thread_active_model(nullptr, nullptr));
    EXPECT_TRUE(M_thread_init(M_THREAD_MODEL_NATIVE));
}

// Eight threads race to install the model and then use it immediately. A caller that loses the
// race must still find a working model, which the mutex calls check.
TEST(ThreadModel, ConcurrentFirstUseInstallsOnce)
{
    fresh_model();
    std::atomic<int>         wins{0};
    std::atomic<bool>        go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++) {
        ts.emplace_back([&] {
            // Spins without sleeping so that the threads leave the loop as close together as
            // possible.
            while (!go.load()) {
            }
            if (M_thread_init(M_THREAD_MODEL_NATIVE))
                wins++;
            // Every caller may use the model at once.
            M_thread_mutex_t *m = M_thread_mutex_create(0);
            EXPECT_TRUE(M_thread_mutex_lock(m));
            EXPECT_TRUE(M_thread_mutex_unlock(m));
            M_thread_mutex_destroy(m);
        });
    }
    // Set only after all eight threads have been created, which makes their calls overlap.
    go = true;
    for (auto &t : ts)
        t.join();
    // Rules out a second successful install; it does not demand that one of the calls reports
    // success.
    EXPECT_LE(wins.load(), 1);
    EXPECT_TRUE(M_thread_active_model(nullptr, nullptr));
    // Later tests expect this thread to be the installer.
    fresh_model();
    // Succeeds only because the teardown just before removed the model the racing threads had
    // installed.
    EXPECT_TRUE(M_thread_init(M_THREAD_MODEL_NATIVE));
}

TEST(Thread, DetachedThreadCannotBeJoinedAndLeavesRegistry)
{
    gate         g;
    // Null attributes give the defaults, and by default a thread is not joinable.
    M_threadid_t id = M_thread_create(nullptr, wait_gate, &g);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(registered(id));
    EXPECT_EQ(M_thread_count(), 1u);
    // The thread is still held at the gate, so the refusal comes from its being detached and not
    // from its having ended.
    EXPECT_FALSE(M_thread_join(id, nullptr));
    g.open = true;
    // A detached thread gives no join to wait on, so its end is seen through the count. The gate
    // lives on this stack frame and has to stay until the thread has left it.
    for (int i = 0; i < 2000 && M_thread_count() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(M_thread_count(), 0u);
    EXPECT_FALSE(registered(id));
}

TEST(Thread, JoinableJoinsOnceAndReturnsResult)
{
    M_thread_attr_t *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, true);
    int          token = 7;
    M_threadid_t id    = M_thread_create(attr, return_arg, &token);
    // The attributes are needed only while the thread is being created; destroying them before the
    // join is fine.
    M_thread_attr_destroy(attr);
    ASSERT_NE(id, 0u);
    void *res = nullptr;
    EXPECT_TRUE(M_thread_join(id, &res));
    // The result is the very pointer given to the thread, so the address is compared and not the
    // value 7.
    EXPECT_EQ(res, &token);
    // A successful join uses the id up, so a second one fails instead of blocking.
    EXPECT_FALSE(M_thread_join(id, &res));
    // 0 is what a failed create returns, so joining it must be refused too.
    EXPECT_FALSE(M_thread_join(0, nullptr));
}

// Four threads try to join the same id. Whether a joiner arrives while the thread runs or after
// another has taken it, exactly one may succeed.
TEST(Thread, RacingJoinersOnlyOneSucceeds)
{
    M_thread_attr_t *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, true);
    gate         g;
    M_threadid_t id = M_thread_create(attr, wait_gate, &g);
    M_thread_attr_destroy(attr);
    ASSERT_NE(id, 0u);
    std::atomic<int>         ok{0};
    std::vector<std::thread> js;
    for (int i = 0; i < 4; i++)
        js.emplace_back([&] { ok += M_thread_join(id, nullptr) ? 1 : 0; });
    // Gives the joiners time to arrive while the thread is still held. The expected count does not
    // depend on this, but without the pause they would seldom meet.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g.open = true;
    for (auto &j : js)
        j.join();
    EXPECT_EQ(ok.load(), 1);
}

TEST(Thread, IdsAreUniqueAndMatchSelf)
{
    // Native thread objects are reused after a join; ids are not.
    std::set<M_threadid_t> seen;
    M_thread_attr_t       *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, true);
    for (int i = 0; i < 20; i++) {
        // The thread returns its own id as the result pointer, so the id it sees can be compared
        // with the one the creator received.
        M_threadid_t id = M_thread_create(
            attr, [](void *) -> void * { return reinterpret_cast<void *>(static_cast<uintptr_t>(M_thread_self())); }, nullptr);
        ASSERT_NE(id, 0u);
        void *res = nullptr;
        ASSERT_TRUE(M_thread_join(id, &res));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(res), id);
        // The insert reports false when the id is already in the set, so a reused id fails here.
        EXPECT_TRUE(seen.insert(id).second);
    }
    M_thread_attr_destroy(attr);
    // The calling thread has an id from the same numbering, and it must not match one given to a
    // started thread.
    EXPECT_EQ(seen.count(M_thread_self()), 0u);
}

TEST(Thread, StackSizes)
{
    // A request of 0 means the default of 262144 bytes, which is 256 KiB; a request of 1 MiB is
    // taken as it is.
    struct {
        size_t requested;
        size_t expected;
    } cases[] = {
        { 0, 262144 },
        { 1024 * 1024, 1024 * 1024 },
    };
    for (const auto &c : cases) {
        M_thread_attr_t *attr = M_thread_attr_create();
        M_thread_attr_set_create_joinable(attr, true);
        M_thread_attr_set_stack_size(attr, c.requested);
        M_threadid_t id = M_thread_create(
            attr,
            [](void *) -> void * {
                pthread_attr_t a;
                size_t         sz = 0;
                // Reads the attributes of the running thread, so the check sees the stack it
                // really got and not the size that was asked for. The filled object must be
                // destroyed afterwards.
                pthread_getattr_np(pthread_self(), &a);
                pthread_attr_getstacksize(&a, &sz);
                pthread_attr_destroy(&a);
                // The size travels back as the pointer value itself; nothing may dereference it.
                return reinterpret_cast<void *>(sz);
            },
            nullptr);
        M_thread_attr_destroy(attr);
        void *res = nullptr;
        ASSERT_TRUE(M_thread_join(id, &res));
#if defined(TESTS_TSAN_BUILD)
        // ThreadSanitizer enlarges small stacks.
        EXPECT_GE(reinterpret_cast<size_t>(res), c.expected) << c.requested;
#else
        EXPECT_EQ(reinterpret_cast<size_t>(res), c.expected) << c.requested;
#endif
    }
}

TEST(ThreadAttr, SettersAndNullHandling)
{
    M_thread_attr_t *attr = M_thread_attr_create();
    // These are the defaults of a new object: detached, stack size 0, priority 5 and no fixed
    // processor, shown as -1.
    EXPECT_FALSE(M_thread_attr_get_create_joinable(attr));
    EXPECT_EQ(M_thread_attr_get_stack_size(attr), 0u);
    EXPECT_EQ(M_thread_attr_get_priority(attr), 5);
    EXPECT_EQ(M_thread_attr_get_processor(attr), -1);

    int cores = static_cast<int>(M_thread_num_cpu_cores());
    ASSERT_GT(cores, 0);
    struct {
        int  prio;
        bool ok;
    } prios[] = { { 0, false }, { 1, true }, { 9, true }, { 10, false } };
    // Valid priorities run from 1 to 9. The order of the cases matters for the check after the
    // loop: 9 is stored, then 10 is refused and must leave the 9 in place.
    for (const auto &p : prios)
        EXPECT_EQ(M_thread_attr_set_priority(attr, static_cast<M_thread_priority_t>(p.prio)), p.ok) << p.prio;
    EXPECT_EQ(M_thread_attr_get_priority(attr), 9);
    // Valid processors run from -1 to one below the core count. On a machine with 4 cores, 3 is
    // accepted and 4 is refused.
    struct {
        int  proc;
        bool ok;
    } procs[] = { { -2, false }, { -1, true }, { 0, true }, { cores - 1, true }, { cores, false } };
    for (const auto &p : procs)
        EXPECT_EQ(M_thread_attr_set_processor(attr, p.proc), p.ok) << p.proc;
    M_thread_attr_destroy(attr);

    // A null object must be tolerated by all setters, getters and the destroy call. The setters
    // without a result just have to return.
    M_thread_attr_set_create_joinable(nullptr, true);
    M_thread_attr_set_stack_size(nullptr, 5);
    // 5 is a valid priority, so only the null object can be the cause of the refusal.
    EXPECT_FALSE(M_thread_attr_set_priority(nullptr, 5));
    EXPECT_FALSE(M_thread_attr_set_processor(nullptr, 0));
    EXPECT_FALSE(M_thread_attr_get_create_joinable(nullptr));
    EXPECT_EQ(M_thread_attr_get_stack_size(nullptr), 0u);
    // Differs from the default of 5: 0 lies outside the valid range and so cannot be mistaken for
    // a stored priority.
    EXPECT_EQ(M_thread_attr_get_priority(nullptr), 0);
    EXPECT_EQ(M_thread_attr_get_processor(nullptr), -1);
    M_thread_attr_destroy(nullptr);
}

TEST(Thread, PriorityRangeAndUnknownIds)
{
    // This thread counts as known because it installed the model, though M_thread_create() did not
    // start it. Range errors can therefore be told apart from an unknown id.
    M_threadid_t self = M_thread_self();
    EXPECT_FALSE(M_thread_set_priority(self, 0));
    EXPECT_FALSE(M_thread_set_priority(self, 10));
    EXPECT_TRUE(M_thread_set_processor(self, -1));
    EXPECT_FALSE(M_thread_set_processor(self, static_cast<int>(M_thread_num_cpu_cores())));

    // A thread neither started here nor the installer is not known.
    M_threadid_t foreign = 0;
    // Joined at once, so the id has been stored before it is used to build the expected messages.
    std::thread([&] { foreign = M_thread_self(); }).join();
    struct {
        bool        priority;
        std::string line;
    } cases[] = {
        { true, "M_thread_set_priority(): ThreadID " + std::to_string(foreign) + " could not find Thread pointer\n" },
        { false, "M_thread_set_processor(): ThreadID " + std::to_string(foreign) + " could not find Thread pointer\n" },
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        // 5 and 0 are both in range, so the calls can fail only because the id is not registered.
        bool ok = c.priority ? M_thread_set_priority(foreign, 5) : M_thread_set_processor(foreign, 0);
        EXPECT_FALSE(ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

// Checks how priorities 1 to 9 spread over a native range. The values fit min + (prio - 1) * (max
// - min + 1) / 9 rounded down, so 5 in 1..99 gives 1 + 4 * 99 / 9 = 45. Priority 9 gives the
// maximum itself, 99, where that sum would stop at 89. A range with a single value, or with max
// below min, is refused.
TEST(Thread, NativePriorityMapping)
{
    struct {
        int  min, max, prio;
        bool ok;
        int  value;
    } cases[] = {
        { 1, 99, 1, true, 1 },   { 1, 99, 9, true, 99 }, { 1, 99, 5, true, 45 },
        { 1, 99, 2, true, 12 },  { 0, 1, 8, true, 1 },   { 0, 1, 2, true, 0 },
        { 0, 0, 5, false, 0 },   { 5, 4, 5, false, 0 },
    };
    for (const auto &c : cases) {
        // Lies outside every range in the table, so a success that stores nothing is noticed.
        int  v  = -100;
        bool ok = quarnix::thread::pthread_priority_value(c.min, c.max, static_cast<M_thread_priority_t>(c.prio), &v);
        EXPECT_EQ(ok, c.ok) << c.min << "," << c.max << "," << c.prio;
        if (ok) {
            EXPECT_EQ(v, c.value) << c.min << "," << c.max << "," << c.prio;
        }
    }
}

TEST(Thread, SleepWholeMilliseconds)
{
    // Less than 1000 us does not wait. Each of 100 such sleeps is timed on
    // its own: were they real sleeps, every one would last a millisecond or
    // more; on a loaded machine a few may be stretched by preemption.
    int waited = 0;
    for (int i = 0; i < 100; i++) {
        auto t0 = std::chrono::steady_clock::now();
        M_thread_sleep(999);
        if (std::chrono::steady_clock::now() - t0 >= std::chrono::microseconds(999))
            waited++;
    }
    // Half the calls may be slow through preemption before this fails; real sleeps would make all
    // 100 count.
    EXPECT_LT(waited, 50);

    auto start = std::chrono::steady_clock::now();
    M_thread_sleep(3000);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    // Only the lower bound is checked, because a scheduler may always wake a thread later than
    // asked.
    EXPECT_GE(us, 3000);
    M_thread_yield(false);
    M_thread_yield(true);
}

namespace {
// Kept at file level because a destructor callback takes no argument through which a counter could
// reach it.
std::atomic<int> g_dtor_runs{0};
void             count_dtor()
{
    g_dtor_runs++;
}
// Does nothing; it shows that a second, different function can be registered beside the first.
void other_dtor() {}
} // namespace

TEST(Thread, DestructorsRunWhenStartedThreadsEnd)
{
    EXPECT_FALSE(M_thread_destructor_insert(nullptr));
    EXPECT_TRUE(M_thread_destructor_insert(count_dtor));
    // The same function can be registered only once, which is why the thread below adds 1 to the
    // counter and not 2.
    EXPECT_FALSE(M_thread_destructor_insert(count_dtor));
    EXPECT_TRUE(M_thread_destructor_insert(other_dtor));

    M_thread_attr_t *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, true);
    M_threadid_t id = M_thread_create(attr, return_arg, nullptr);
    ASSERT_TRUE(M_thread_join(id, nullptr));
    // The run must already be visible when the join returns, so no waiting is needed before this
    // check.
    EXPECT_EQ(g_dtor_runs.load(), 1);

    // Foreign threads do not run them.
    std::thread([] {}).join();
    EXPECT_EQ(g_dtor_runs.load(), 1);

    // Registration is process-wide, so both functions are taken out again; the next thread shows
    // that a removed one no longer runs.
    M_thread_destructor_remove(count_dtor);
    M_thread_destructor_remove(other_dtor);
    id = M_thread_create(attr, return_arg, nullptr);
    ASSERT_TRUE(M_thread_join(id, nullptr));
    EXPECT_EQ(g_dtor_runs.load(), 1);
    // Removal clears the entry fully, so the same function is accepted again.
    EXPECT_TRUE(M_thread_destructor_insert(count_dtor));
    M_thread_destructor_remove(count_dtor);
    M_thread_attr_destroy(attr);
}

namespace {
std::vector<std::string> g_cleanup_order;
// Appends the name passed at registration, so the list shows the order in which the callbacks ran.
void                     note_cleanup(void *arg)
{
    g_cleanup_order.emplace_back(static_cast<const char *>(arg));
}
} // namespace

TEST(LibraryCleanup, NewestFirstOnceAndModelLast)
{
    fresh_model();
    g_cleanup_order.clear();
    M_library_cleanup_register(note_cleanup, const_cast<char *>("A"));
    M_library_cleanup_register(note_cleanup, const_cast<char *>("B"));
    // A null callback is ignored: the order checked below holds just the two real entries.
    M_library_cleanup_register(nullptr, nullptr);
    // The teardown at the start left no model, so registering a callback has installed one.
    EXPECT_TRUE(M_thread_active_model(nullptr, nullptr));
    M_library_cleanup();
    EXPECT_EQ(g_cleanup_order, (std::vector<std::string>{ "B", "A" }));
    EXPECT_FALSE(M_thread_active_model(nullptr, nullptr));
    // Each registration is good for one clean-up; a second call finds nothing to run and the list
    // stays at two entries.
    M_library_cleanup();
    EXPECT_EQ(g_cleanup_order.size(), 2u);
}

TEST(LibraryCleanup, ModelStaysWhileThreadsRunOrAwaitJoin)
{
    fresh_model();
    gate         g;
    M_threadid_t running = M_thread_create(nullptr, wait_gate, &g);
    ASSERT_NE(running, 0u);
    // The thread is held at the gate, so this clean-up must leave the model alone for it to use.
    M_library_cleanup();
    EXPECT_TRUE(M_thread_active_model(nullptr, nullptr));
    g.open = true;
    // Waits until the thread has left the gate and then shows that the same clean-up now succeeds.
    fresh_model();

    // A joinable thread not yet joined keeps the model too.
    M_thread_attr_t *attr = M_thread_attr_create();
    M_thread_attr_set_create_joinable(attr, true);
    M_threadid_t id = M_thread_create(attr, return_arg, nullptr);
    M_thread_attr_destroy(attr);
    // Once the function has returned, the count reaches 0 although the join is outstanding. The
    // clean-up below therefore has to look at more than this count.
    for (int i = 0; i < 2000 && M_thread_count() != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    M_library_cleanup();
    EXPECT_TRUE(M_thread_active_model(nullptr, nullptr));
    // The kept model must still be able to finish the join. It also releases the thread, so that
    // later teardowns can succeed.
    EXPECT_TRUE(M_thread_join(id, nullptr));
}

TEST(Thread, PollAndSigmask)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct pollfd p = { fds[0], POLLIN, 0 };
    // With a time-out of 0 the call returns at once; nothing is in the pipe yet, so no descriptor
    // is ready.
    EXPECT_EQ(M_thread_poll(&p, 1, 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(M_thread_poll(&p, 1, 0), 1);
    close(fds[0]);
    close(fds[1]);

    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    EXPECT_TRUE(M_thread_sigmask(SIG_BLOCK, &set, &old));
    // Puts the saved mask back, so the signal does not stay blocked for the tests that follow.
    EXPECT_TRUE(M_thread_sigmask(SIG_SETMASK, &old, nullptr));
    // The first argument is not one of the defined mask operations, so the call must fail.
    EXPECT_FALSE(M_thread_sigmask(12345, &set, nullptr));
}

// A mutex made before a library clean-up still locks afterwards: the thread
// model comes back on first use instead of the lock silently not being taken.
TEST(Thread, MutexMadeBeforeCleanupStillLocks)
{
    M_thread_mutex_t *m = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    ASSERT_NE(m, nullptr);
    M_library_cleanup();
    EXPECT_TRUE(M_thread_mutex_lock(m));
    // Fails although the same thread holds the lock, since this mutex is not recursive. That
    // proves the lock above was really taken.
    EXPECT_FALSE(M_thread_mutex_trylock(m));
    EXPECT_TRUE(M_thread_mutex_unlock(m));
    // Succeeds only if the unlock really released the mutex.
    EXPECT_TRUE(M_thread_mutex_trylock(m));
    EXPECT_TRUE(M_thread_mutex_unlock(m));
    M_thread_mutex_destroy(m);
}
