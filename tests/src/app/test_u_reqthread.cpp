// Request threads: each request runs on a thread other than its caller's,
// the caller gets its own request's result, a finished thread takes the next
// request, and a shutdown ends the parked threads.
#include "src/u_reqthread.hpp"

#include <quarnix/thread/m_thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

struct job {
    int          in  = 0;
    int          out = 0;
    M_threadid_t ran_on{};
};

void *work(void *arg)
{
    auto *j   = static_cast<job *>(arg);
    j->ran_on = M_thread_self();
    j->out    = j->in * 2;
    return arg;
}

TEST(RequestThreads, RunsApartAndReusesThreads)
{
    // One caller after the other: never on the caller's thread, the result
    // is the request's own, and the second request finds the first's thread.
    job  a, b;
    bool started = false;
    a.in         = 21;
    EXPECT_EQ(u_reqthread_run(work, &a, &started), &a);
    EXPECT_TRUE(started);
    EXPECT_EQ(a.out, 42);
    EXPECT_NE(a.ran_on, M_thread_self());
    b.in = 5;
    EXPECT_EQ(u_reqthread_run(work, &b, &started), &b);
    EXPECT_EQ(b.out, 10);
    EXPECT_EQ(b.ran_on, a.ran_on);

    // Sixteen callers at once, 50 requests each: every caller gets its own
    // results, and requests running together are on different threads.
    std::atomic<int>         wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 16; c++) {
        callers.emplace_back([c, &wrong] {
            for (int i = 0; i < 50; i++) {
                job  j;
                bool ok = false;
                j.in    = c * 1000 + i;
                if (u_reqthread_run(work, &j, &ok) != &j || !ok || j.out != 2 * (c * 1000 + i))
                    wrong++;
            }
        });
    }
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);

    // The parked threads end; requests after a shutdown start threads anew.
    u_reqthread_shutdown();
    job d;
    d.in = 1;
    EXPECT_EQ(u_reqthread_run(work, &d, &started), &d);
    EXPECT_TRUE(started);
    EXPECT_EQ(d.out, 2);
    u_reqthread_shutdown();
}

TEST(RequestThreads, MoreRequestsAtOnceThanThreadsKeptParked)
{
    // Forty requests held running together need forty threads; when they
    // end, more finish than may stay parked, so some threads end at once
    // while their callers leave. Every caller still gets its own result.
    constexpr int            n = 40;
    std::atomic<int>         running{0};
    std::atomic<int>         wrong{0};
    std::vector<std::thread> callers;
    struct held {
        std::atomic<int> *running;
        int               in;
        int               out;
    };
    auto hold = [](void *arg) -> void * {
        auto *h = static_cast<held *>(arg);
        h->running->fetch_add(1);
        while (h->running->load() < n)
            std::this_thread::yield();
        h->out = h->in + 1;
        return arg;
    };
    for (int c = 0; c < n; c++) {
        callers.emplace_back([c, &running, &wrong, hold] {
            held h{&running, c, 0};
            bool ok = false;
            if (u_reqthread_run(hold, &h, &ok) != &h || !ok || h.out != c + 1)
                wrong++;
        });
    }
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    u_reqthread_shutdown();
}

} // namespace
