// Thread pool dispatch against a plain std::thread + condition_variable
// queue, and mutex lock/unlock under contention against std::mutex.
#include <quarnix/thread.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kTasks   = 1000000;
constexpr size_t kWorkers = 4;

// Handing arg to DoNotOptimize keeps the body from being empty to the compiler, while the task
// stays cheap enough that queue cost dominates the measurement.
void empty_task(void *arg)
{
    benchmark::DoNotOptimize(arg);
}

// The peer: workers take {function, argument} records from a deque under a
// mutex; the caller waits for a completion count.
class std_pool {
public:
    explicit std_pool(size_t n)
    {
        for (size_t i = 0; i < n; i++)
            workers_.emplace_back([this] { run(); });
    }

    // Lets the workers finish whatever is still queued, then joins them. Destroying a thread that
    // is still joinable would call std::terminate.
    ~std_pool()
    {
        {
            // Setting the flag under mu_ means no worker can test the wait condition, miss the
            // change and then sleep through the notify.
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto &t : workers_)
            t.join();
    }

    void dispatch(void (*fn)(void *), void *arg)
    {
        {
            std::lock_guard<std::mutex> l(mu_);
            queue_.push_back({ fn, arg });
            // Raised in the same locked section as the push. A worker needs mu_ to take the
            // record, so it can't decrement before this increment and wrap the unsigned count.
            pending_++;
        }
        // Notified after mu_ is released, so the woken worker doesn't run straight into a lock the
        // caller still holds.
        work_cv_.notify_one();
    }

    // n records under one lock, then every worker woken.
    void dispatch_n(void (*fn)(void *), void *arg, size_t n)
    {
        {
            std::lock_guard<std::mutex> l(mu_);
            for (size_t i = 0; i < n; i++)
                queue_.push_back({ fn, arg });
            pending_ += n;
        }
        work_cv_.notify_all();
    }

    // Blocks until each record dispatched so far has run, and returns at once if none is pending.
    // The pool can be used again afterwards.
    void wait()
    {
        std::unique_lock<std::mutex> l(done_mu_);
        done_cv_.wait(l, [this] { return pending_.load() == 0; });
    }

private:
    struct task {
        void (*fn)(void *);
        void *arg;
    };

    void run()
    {
        for (;;) {
            task t;
            {
                std::unique_lock<std::mutex> l(mu_);
                work_cv_.wait(l, [this] { return stop_ || !queue_.empty(); });
                // Stopping alone isn't enough to leave: with stop_ set and 5 records queued, those
                // 5 are still taken before the workers return.
                if (stop_ && queue_.empty())
                    return;
                t = queue_.front();
                queue_.pop_front();
            }
            // Runs with mu_ released, so other workers and the caller can use the queue meanwhile.
            t.fn(t.arg);
            // fetch_sub returns the old value, so with 3 pending the workers see 3, 2 and 1, and
            // just the one that sees 1 signals completion.
            if (pending_.fetch_sub(1) == 1) {
                // pending_ changes outside done_mu_, so this lock is what stops the notify from
                // landing between the waiter's check and its sleep.
                std::lock_guard<std::mutex> l(done_mu_);
                done_cv_.notify_all();
            }
        }
    }

    std::mutex               mu_;
    std::condition_variable  work_cv_;
    std::deque<task>         queue_;
    bool                     stop_ = false;
    // Atomic because workers decrement it without mu_ and wait() reads it under a different mutex.
    std::atomic<size_t>      pending_{0};
    std::mutex               done_mu_;
    std::condition_variable  done_cv_;
    std::vector<std::thread> workers_;
};

// Headline pair: one dispatch call per task on both sides.
void BM_Pool_Dispatch1M_OneByOne(benchmark::State &state)
{
    M_threadpool_t        *pool   = M_threadpool_create(kWorkers, kWorkers, UINT64_MAX, SIZE_MAX);
    M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
    for (auto _ : state) {
        for (size_t i = 0; i < kTasks; i++)
            M_threadpool_dispatch(parent, empty_task, nullptr, 1);
        // Waiting inside the iteration makes the timing cover execution as well as dispatch, and
        // starts the next round with no tasks outstanding.
        M_threadpool_parent_wait(parent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
    M_threadpool_parent_destroy(parent);
    M_threadpool_destroy(pool);
}
// Real time is used because the tasks run on pool threads, which the calling thread's CPU time
// would leave out.
BENCHMARK(BM_Pool_Dispatch1M_OneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_StdQueue_Dispatch1M_OneByOne(benchmark::State &state)
{
    std_pool pool(kWorkers);
    for (auto _ : state) {
        for (size_t i = 0; i < kTasks; i++)
            pool.dispatch(empty_task, nullptr);
        pool.wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
}
BENCHMARK(BM_StdQueue_Dispatch1M_OneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Batched pair: all tasks handed over in one call on both sides. Several
// rounds: the first one also pays for growing the queue's memory.
void BM_Pool_Dispatch1M_Batch(benchmark::State &state)
{
    M_threadpool_t        *pool   = M_threadpool_create(kWorkers, kWorkers, UINT64_MAX, SIZE_MAX);
    M_threadpool_parent_t *parent = M_threadpool_parent_create(pool);
    for (auto _ : state) {
        // The count goes in the last argument, where the one-by-one run passes 1.
        M_threadpool_dispatch(parent, empty_task, nullptr, kTasks);
        M_threadpool_parent_wait(parent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
    M_threadpool_parent_destroy(parent);
    M_threadpool_destroy(pool);
}
BENCHMARK(BM_Pool_Dispatch1M_Batch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_StdQueue_Dispatch1M_Batch(benchmark::State &state)
{
    std_pool pool(kWorkers);
    for (auto _ : state) {
        pool.dispatch_n(empty_task, nullptr, kTasks);
        pool.wait();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
}
BENCHMARK(BM_StdQueue_Dispatch1M_Batch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Both locks and the counters each sit on a cache line of their own, so
// neither side gets its counter for free on the lock's line.
alignas(64) M_thread_mutex_t *g_mmutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
alignas(64) std::mutex  g_smutex;
// Shared by the M_thread_mutex and spinlock runs, which execute one after the other. It is a plain
// integer, so the increments rely on the lock being held.
alignas(64) uint64_t    g_counter = 0;
alignas(64) uint64_t    g_counter2 = 0;

void BM_Mutex_Contended(benchmark::State &state)
{
    for (auto _ : state) {
        M_thread_mutex_lock(g_mmutex);
        g_counter++;
        M_thread_mutex_unlock(g_mmutex);
    }
    // Each thread reports its own iterations, and the library sums them over the threads.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mutex_Contended)->Threads(8)->UseRealTime();

void BM_StdMutex_Contended(benchmark::State &state)
{
    for (auto _ : state) {
        g_smutex.lock();
        g_counter2++;
        g_smutex.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMutex_Contended)->Threads(8)->UseRealTime();

void BM_Spinlock_Contended(benchmark::State &state)
{
    // Static so that all benchmark threads contend for one lock; an automatic variable would give
    // each thread its own.
    static M_thread_spinlock_t lock = M_THREAD_SPINLOCK_STATIC_INITIALIZER;
    for (auto _ : state) {
        M_thread_spinlock_lock(&lock);
        g_counter++;
        M_thread_spinlock_unlock(&lock);
    }
    state.SetItemsProcessed(state.iterations());
}
// Four threads here against eight in the mutex runs, so the figures are not directly comparable.
BENCHMARK(BM_Spinlock_Contended)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
