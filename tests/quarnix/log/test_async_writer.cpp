// Asynchronous line writer: bound, drop reports, retries, commands and the
// ways a writer ends.
#include <quarnix/log.h>
#include <quarnix/thread/m_thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects what the writer thread delivers.
struct Sink {
    std::mutex               mu;
    std::condition_variable  cv;
    std::vector<std::string> lines;
    std::vector<uint64_t>    cmds;
    int                      refuse = 0;   // refuse this many attempts
    bool                     gate_closed = false;
    bool                     destroyed = false;

    std::vector<std::string> wait_lines(size_t n)
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::seconds(5), [&] { return lines.size() >= n; });
        return lines;
    }
};

bool sink_write(char *line, uint64_t cmd, void *thunk)
{
    auto *s = static_cast<Sink *>(thunk);
    std::unique_lock<std::mutex> lk(s->mu);
    s->cv.wait(lk, [&] { return !s->gate_closed; });
    if (s->refuse > 0 && line != nullptr) {
        s->refuse--;
        return false;
    }
    if (line != nullptr)
        s->lines.emplace_back(line);
    if (cmd != 0)
        s->cmds.push_back(cmd);
    s->cv.notify_all();
    return true;
}

void sink_destroy(void *thunk)
{
    auto *s = static_cast<Sink *>(thunk);
    std::lock_guard<std::mutex> lk(s->mu);
    s->destroyed = true;
    s->cv.notify_all();
}

M_async_writer_t *make(Sink &s, size_t max)
{
    return M_async_writer_create(max, sink_write, &s, nullptr, sink_destroy, M_ASYNC_WRITER_LINE_END_UNIX);
}

TEST(AsyncWriter, BoundAndDropReports)
{
    struct Case {
        const char              *name;
        size_t                   max;
        std::vector<std::string> in;
        std::vector<bool>        accepted;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        { "line at the bound queued, one byte more dropped", 10, { "0123456789", "0123456789A" }, { true, false },
          { "1 messages were dropped (buffer full)\n", "0123456789" } },
        { "three oldest evicted", 6, { "a1", "a2", "a3", "a4", "a5", "a6" }, { true, true, true, true, true, true },
          { "3 messages were dropped (buffer full)\n", "a4", "a5", "a6" } },
        { "empty line refused, nothing counted", 6, { "", "b1" }, { false, true }, { "b1" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sink s;
        M_async_writer_t *w = make(s, c.max);
        // Stopped: lines wait for the start, so eviction is deterministic.
        for (size_t i = 0; i < c.in.size(); i++)
            EXPECT_EQ(M_async_writer_write(w, c.in[i].c_str()), c.accepted[i]) << i;
        ASSERT_TRUE(M_async_writer_start(w));
        EXPECT_EQ(s.wait_lines(c.out.size()), c.out);
        EXPECT_TRUE(M_async_writer_destroy_blocking(w, true, 0));
        EXPECT_TRUE(s.destroyed);
    }
}

TEST(AsyncWriter, RefusedLineIsRetriedInOrder)
{
    Sink s;
    s.refuse = 2;
    M_async_writer_t *w = make(s, 100);
    M_async_writer_write(w, "x");
    M_async_writer_write(w, "y");
    ASSERT_TRUE(M_async_writer_start(w));
    EXPECT_EQ(s.wait_lines(2), (std::vector<std::string>{ "x", "y" }));
    EXPECT_TRUE(M_async_writer_destroy_blocking(w, true, 0));
}

TEST(AsyncWriter, DestroyWithoutFlushReportsShutdown)
{
    Sink s;
    M_async_writer_t *w = make(s, 100);
    ASSERT_TRUE(M_async_writer_start(w));
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.gate_closed = true;
    }
    M_async_writer_write(w, "first");
    // The thread holds "first" at the gate; three more stay queued.
    ASSERT_TRUE(M_async_writer_is_running(w));
    for (int i = 0; i < 3; i++)
        M_async_writer_write(w, "queued");
    M_async_writer_destroy(w, false);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.gate_closed = false;
        s.cv.notify_all();
    }
    std::unique_lock<std::mutex> lk(s.mu);
    s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.destroyed; });
    ASSERT_TRUE(s.destroyed);
    // Either the thread took "first" before the destroy (then three are
    // reported) or not (four are).
    ASSERT_FALSE(s.lines.empty());
    const std::string &last = s.lines.back();
    EXPECT_TRUE(last == "3 messages were dropped (log shutdown)\n" ||
                last == "4 messages were dropped (log shutdown)\n")
        << last;
}

TEST(AsyncWriter, DestroyWithFlushWritesEverything)
{
    Sink s;
    M_async_writer_t *w = make(s, 1 << 20);
    ASSERT_TRUE(M_async_writer_start(w));
    std::vector<std::string> want;
    for (int i = 0; i < 200; i++) {
        want.push_back("line " + std::to_string(i));
        M_async_writer_write(w, want.back().c_str());
    }
    M_async_writer_destroy(w, true);
    std::unique_lock<std::mutex> lk(s.mu);
    s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.destroyed; });
    EXPECT_EQ(s.lines, want);
}

TEST(AsyncWriter, CommandsAndLiveness)
{
    Sink s;
    M_async_writer_t *w = make(s, 100);
    EXPECT_FALSE(M_async_writer_is_alive(w, 10));
    EXPECT_FALSE(M_async_writer_set_command_block(w, 1)); // not running
    ASSERT_TRUE(M_async_writer_start(w));
    EXPECT_TRUE(M_async_writer_is_alive(w, 1000));

    // A blocking command reaches the callback before the call returns.
    EXPECT_TRUE(M_async_writer_set_command_block(w, 4));
    {
        std::lock_guard<std::mutex> lk(s.mu);
        EXPECT_EQ(s.cmds, std::vector<uint64_t>{ 4 });
    }
    // Once a command was given with wake, later commands are delivered too.
    EXPECT_TRUE(M_async_writer_set_command(w, 8, false));
    M_async_writer_write(w, "z");
    s.wait_lines(1);
    M_async_writer_stop(w);
    EXPECT_FALSE(M_async_writer_is_running(w));
    {
        std::lock_guard<std::mutex> lk(s.mu);
        EXPECT_EQ(s.cmds.size(), 2u);
        EXPECT_EQ(s.cmds.back(), 8u);
    }
    // Lines written while stopped wait for the next start.
    M_async_writer_write(w, "after");
    EXPECT_TRUE(M_async_writer_start(w));
    EXPECT_EQ(s.wait_lines(2).back(), "after");
    EXPECT_TRUE(M_async_writer_destroy_blocking(w, true, 0));

    EXPECT_EQ(M_async_writer_create(10, nullptr, nullptr, nullptr, nullptr, M_ASYNC_WRITER_LINE_END_UNIX), nullptr);
    EXPECT_STREQ(M_async_writer_get_line_end(nullptr), "\n");
    EXPECT_TRUE(M_async_writer_destroy_blocking(nullptr, true, 0));
}

TEST(AsyncWriter, BlockingDestroyTimesOutAndThreadFreesLater)
{
    Sink s;
    M_async_writer_t *w = make(s, 100);
    ASSERT_TRUE(M_async_writer_start(w));
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.gate_closed = true;
    }
    M_async_writer_write(w, "held");
    EXPECT_FALSE(M_async_writer_destroy_blocking(w, true, 20));
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.gate_closed = false;
        s.cv.notify_all();
    }
    std::unique_lock<std::mutex> lk(s.mu);
    EXPECT_TRUE(s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.destroyed; }));
}

TEST(AsyncWriter, ManyThreadsNoLineLost)
{
    Sink s;
    M_async_writer_t *w = make(s, 1 << 20);
    ASSERT_TRUE(M_async_writer_start(w));
    std::vector<std::thread> ths;
    for (int t = 0; t < 4; t++)
        ths.emplace_back([w, t] {
            for (int i = 0; i < 250; i++)
                M_async_writer_write(w, ("t" + std::to_string(t) + " " + std::to_string(i)).c_str());
        });
    for (auto &t : ths)
        t.join();
    EXPECT_TRUE(M_async_writer_destroy_blocking(w, true, 0));
    EXPECT_EQ(s.lines.size(), 1000u);
}

} // namespace
