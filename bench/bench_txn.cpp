// Round trip of one host call (comm_func_run_txn_direct: thread per call,
// transaction, checks, runner on the event loop, answer hand-back) against a
// bare program doing the same hand-over without the library: a thread per
// call that passes a task to a loop thread through a condition variable and
// waits for it to come back. Reported per call: p50 and p99 in microseconds.
// Requests: "version" (answered by the checks) and "ping" (one-step flow,
// scripted stand-in).
#include "src/u_txn_int.hpp"

#include <zorvane/u_txn.h>
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/io/m_event.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

struct core {
    M_event_t  *loop = nullptr;
    std::thread th;
    core()
    {
        char err[256];
        ac_validate_init(err, sizeof(err));
        loop = M_event_create(0);
        u_core_set_loop(loop);
        u_core_set_startup(true, 0, nullptr);
        th = std::thread([this] { M_event_loop(loop, M_TIMEOUT_INF); });
    }
};

core &the_core()
{
    static core *c = new core();
    return *c;
}

// The bare program: one loop thread serving a queue.
struct bare_loop {
    std::mutex                        mu;
    std::condition_variable           cv;
    std::deque<std::function<void()>> q;
    std::thread                       th;
    bare_loop()
    {
        th = std::thread([this] {
            for (;;) {
                std::function<void()> f;
                {
                    std::unique_lock<std::mutex> l(mu);
                    cv.wait(l, [this] { return !q.empty(); });
                    f = std::move(q.front());
                    q.pop_front();
                }
                f();
            }
        });
        th.detach();
    }
    void post(std::function<void()> f)
    {
        {
            std::lock_guard<std::mutex> g(mu);
            q.push_back(std::move(f));
        }
        cv.notify_one();
    }
};

bare_loop &the_bare()
{
    static bare_loop *b = new bare_loop();
    return *b;
}

void bare_call()
{
    std::thread t([] {
        std::mutex              mu;
        std::condition_variable cv;
        bool                    done = false;
        the_bare().post([&] {
            std::lock_guard<std::mutex> g(mu);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return done; });
    });
    t.join();
}

void report(benchmark::State &state, std::vector<double> &lat)
{
    if (lat.empty())
        return;
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = benchmark::Counter(lat[lat.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)],
                                                  benchmark::Counter::kAvgThreads);
}

void run_library(benchmark::State &state, const char *action)
{
    the_core();
    M_hash_dict_t *req = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(req, "u_action", action);
    M_hash_dict_insert(req, "username", "bench");
    M_hash_dict_insert(req, "password", "bench");
    std::vector<double> lat;
    for (auto _ : state) {
        auto           t0 = clk::now();
        M_hash_dict_t *a  = comm_func_run_txn_direct(req);
        lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        comm_func_answer_free(a);
    }
    M_hash_dict_destroy(req);
    report(state, lat);
}

void BM_Txn_Version(benchmark::State &state) { run_library(state, "version"); }
void BM_Txn_PingFlow(benchmark::State &state) { run_library(state, "ping"); }

void BM_Bare_ThreadAndLoopHandover(benchmark::State &state)
{
    the_bare();
    std::vector<double> lat;
    for (auto _ : state) {
        auto t0 = clk::now();
        bare_call();
        lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    }
    report(state, lat);
}

} // namespace

BENCHMARK(BM_Txn_Version)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_Txn_PingFlow)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_Bare_ThreadAndLoopHandover)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

BENCHMARK_MAIN();
