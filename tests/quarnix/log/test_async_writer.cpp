// Asynchronous line writer: bound, drop reports, retries, commands and the
// ways a writer ends.
#include <quarnix/log.h>
#include <quarnix/thread/m_thread.h>
#include "quarnix/log/m_async_writer_int.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Collects what the writer thread delivers.
struct Sink {
    std::mutex               mu;
    std::condition_variable  cv;
    std::vector<std::string> lines;
    std::vector<uint64_t>    cmds;
    int                      refuse = 0;   // refuse this many attempts
    std::string              refuse_only;  // of this line only, when set
    bool                     gate_closed = false;
    bool                     destroyed = false;
    std::vector<pid_t>       threads; // the system's thread id of each delivery (never reused soon)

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
    if (s->refuse > 0 && line != nullptr && (s->refuse_only.empty() || s->refuse_only == line)) {
        s->refuse--;
        return false;
    }
    if (line != nullptr)
        s->lines.emplace_back(line);
    s->threads.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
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

// The lines of one hand-off (one log message) each count as a line: bound,
// evictions, drops and refusals work line by line, as if written one by one.
TEST(AsyncWriter, LinesOfOneHandOff)
{
    using namespace std::string_literals;
    using block = std::string; // lines ended by NULs; the last may end with the block
    struct Case {
        const char              *name;
        size_t                   max;
        std::vector<block>       in;
        std::vector<bool>        accepted;
        std::string              refuse_only; // refused twice, then written
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        { "lines apart, empty ones left out", 100, { "a\0\0b\0c"s }, { true }, "", { "a", "b", "c" } },
        { "the oldest lines give way, one of a hand-off too", 6, { "x1", "a1\0a2\0a3\0a4\0"s },
          { true, true }, "", { "2 messages were dropped (buffer full)\n", "a2", "a3", "a4" } },
        { "a line beyond the bound dropped, the others kept", 4, { "ab\0toolong\0cd"s }, { false }, "",
          { "1 messages were dropped (buffer full)\n", "ab", "cd" } },
        { "a refused line is retried before the rest of its hand-off", 100, { "p\0q\0r"s, "s" },
          { true, true }, "q", { "p", "q", "r", "s" } },
        { "nothing but empty lines", 100, { "\0\0"s, "z" }, { false, true }, "", { "z" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sink s;
        s.refuse_only = c.refuse_only;
        s.refuse      = c.refuse_only.empty() ? 0 : 2;
        M_async_writer_t *w = make(s, c.max);
        // Stopped: lines wait for the start, so eviction is deterministic.
        for (size_t i = 0; i < c.in.size(); i++)
            EXPECT_EQ(quarnix::log::async_writer_write_lines(w, c.in[i].data(), c.in[i].size()), c.accepted[i]) << i;
        ASSERT_TRUE(M_async_writer_start(w));
        EXPECT_EQ(s.wait_lines(c.out.size()), c.out);
        EXPECT_TRUE(M_async_writer_destroy_blocking(w, true, 0));
        EXPECT_EQ(s.lines, c.out);
    }

    // Lines of a hand-off still queued at a destroy without flush are
    // counted one by one.
    Sink s;
    M_async_writer_t *w = make(s, 100);
    ASSERT_TRUE(M_async_writer_start(w));
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.gate_closed = true;
    }
    M_async_writer_write(w, "first");
    const block three = "q1\0q2\0q3"s;
    ASSERT_TRUE(quarnix::log::async_writer_write_lines(w, three.data(), three.size()));
    M_async_writer_destroy(w, false);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.gate_closed = false;
        s.cv.notify_all();
    }
    std::unique_lock<std::mutex> lk(s.mu);
    s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.destroyed; });
    ASSERT_TRUE(s.destroyed);
    ASSERT_FALSE(s.lines.empty());
    EXPECT_TRUE(s.lines.back() == "3 messages were dropped (log shutdown)\n" ||
                s.lines.back() == "4 messages were dropped (log shutdown)\n")
        << s.lines.back();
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

// Hand-offs of several lines from several threads while the writer drains
// them (spent entries go back and forth): every line once, each thread's in
// order, a hand-off's lines together.
TEST(AsyncWriter, ManyThreadsHandOffsOfSeveralLines)
{
    Sink s;
    M_async_writer_t *w = make(s, 1 << 20);
    ASSERT_TRUE(M_async_writer_start(w));
    std::vector<std::thread> ths;
    for (int t = 0; t < 4; t++)
        ths.emplace_back([w, t] {
            for (int i = 0; i < 250; i++) {
                std::string b;
                for (int k = 0; k <= i % 5; k++) // sizes vary: entries of other sizes come back
                    b += "t" + std::to_string(t) + " " + std::to_string(i) + "." + std::to_string(k) + '\0';
                EXPECT_TRUE(quarnix::log::async_writer_write_lines(w, b.data(), b.size()));
            }
        });
    for (auto &t : ths)
        t.join();
    EXPECT_TRUE(M_async_writer_destroy_blocking(w, true, 0));
    ASSERT_EQ(s.lines.size(), 4u * 750u);
    std::vector<std::string> last(4);
    for (size_t n = 0; n < s.lines.size(); n++) {
        int t = 0, i = 0, k = 0;
        ASSERT_EQ(sscanf(s.lines[n].c_str(), "t%d %d.%d", &t, &i, &k), 3) << s.lines[n];
        ASSERT_TRUE(t >= 0 && t < 4);
        if (k > 0) { // the line before is the one before it in the same hand-off
            EXPECT_EQ(s.lines[n - 1], "t" + std::to_string(t) + " " + std::to_string(i) + "." + std::to_string(k - 1));
        } else if (i > 0) {
            EXPECT_EQ(last[t], "t" + std::to_string(t) + " " + std::to_string(i - 1) + "." + std::to_string((i - 1) % 5));
        }
        last[t] = s.lines[n];
    }
}

} // namespace

namespace {

bool wait_destroyed(Sink &s)
{
    std::unique_lock<std::mutex> lk(s.mu);
    return s.cv.wait_for(lk, std::chrono::seconds(5), [&] { return s.destroyed; });
}

} // namespace

// Writers started one after another (a log file per transaction): each
// ends as asked with every line written or reported, whichever thread runs
// it; threads left by ended writers run later ones; writers running at once
// never share a thread.
TEST(AsyncWriter, WritersStartedOneAfterAnother)
{
    enum class end_by { blocking_flush, blocking_noflush, destroy_flush, destroy_noflush, stop_then_destroy };
    const end_by ends[] = { end_by::blocking_flush, end_by::blocking_noflush, end_by::destroy_flush,
                            end_by::destroy_noflush, end_by::stop_then_destroy };
    std::set<pid_t>           used;
    size_t                    writers = 0;
    for (int round = 0; round < 10; round++) {
        for (end_by e : ends) {
            SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(static_cast<int>(e)));
            Sink s;
            M_async_writer_t *w = make(s, 1 << 20);
            ASSERT_TRUE(M_async_writer_start(w));
            std::vector<std::string> want;
            for (int i = 0; i < 20; i++) {
                want.push_back("w" + std::to_string(round) + " " + std::to_string(i));
                M_async_writer_write(w, want.back().c_str());
            }
            switch (e) {
                case end_by::blocking_flush:
                    EXPECT_TRUE(M_async_writer_destroy_blocking(w, true, 0));
                    break;
                case end_by::blocking_noflush:
                    EXPECT_TRUE(M_async_writer_destroy_blocking(w, false, 0));
                    break;
                case end_by::destroy_flush:
                    M_async_writer_destroy(w, true);
                    break;
                case end_by::destroy_noflush:
                    M_async_writer_destroy(w, false);
                    break;
                case end_by::stop_then_destroy:
                    M_async_writer_stop(w);
                    M_async_writer_destroy(w, true); // stopped: freed at once, queued lines with it
                    break;
            }
            ASSERT_TRUE(wait_destroyed(s));
            std::lock_guard<std::mutex> lk(s.mu);
            if (!s.threads.empty()) {
                used.insert(s.threads.front());
                writers++;
            }
            size_t                      written = 0;
            while (written < s.lines.size() && written < want.size() && s.lines[written] == want[written])
                written++;
            if (e == end_by::blocking_flush || e == end_by::destroy_flush) {
                EXPECT_EQ(s.lines, want);
            } else if (e == end_by::stop_then_destroy) {
                EXPECT_EQ(written, s.lines.size()); // what was written came in order, nothing else
            } else if (written < want.size()) {
                // The rest is reported, once, as the last line.
                ASSERT_EQ(s.lines.size(), written + 1);
                EXPECT_EQ(s.lines.back(),
                          std::to_string(want.size() - written) + " messages were dropped (log shutdown)\n");
            }
        }
    }

    // The writers ran one at a time: some thread ran more than one.
    EXPECT_LT(used.size(), writers);

    // Two writers running at once have a thread each.
    Sink b, c;
    M_async_writer_t *wb = make(b, 100);
    ASSERT_TRUE(M_async_writer_start(wb));
    M_async_writer_write(wb, "b");
    b.wait_lines(1);
    M_async_writer_t *wc = make(c, 100);
    ASSERT_TRUE(M_async_writer_start(wc));
    M_async_writer_write(wc, "c");
    c.wait_lines(1);
    {
        std::scoped_lock lk(b.mu, c.mu);
        ASSERT_FALSE(b.threads.empty());
        ASSERT_FALSE(c.threads.empty());
        EXPECT_NE(c.threads.front(), b.threads.front());
    }
    EXPECT_TRUE(M_async_writer_destroy_blocking(wb, true, 0));
    EXPECT_TRUE(M_async_writer_destroy_blocking(wc, true, 0));
}

// Several threads starting and ending writers at once: every line of every
// writer ended with flush is written, in order.
TEST(AsyncWriter, WritersStartedAndEndedFromManyThreads)
{
    std::vector<std::thread> ths;
    std::atomic<int>         bad{ 0 };
    for (int t = 0; t < 4; t++)
        ths.emplace_back([&bad, t] {
            for (int r = 0; r < 25; r++) {
                Sink              s;
                M_async_writer_t *w = make(s, 1 << 20);
                if (!M_async_writer_start(w)) {
                    bad++;
                    continue;
                }
                std::vector<std::string> want;
                for (int i = 0; i < 10; i++) {
                    want.push_back("t" + std::to_string(t) + " r" + std::to_string(r) + " " + std::to_string(i));
                    M_async_writer_write(w, want.back().c_str());
                }
                if (r % 2 == 0) {
                    if (!M_async_writer_destroy_blocking(w, true, 0))
                        bad++;
                } else {
                    M_async_writer_destroy(w, true);
                    if (!wait_destroyed(s))
                        bad++;
                }
                std::lock_guard<std::mutex> lk(s.mu);
                if (s.lines != want)
                    bad++;
            }
        });
    for (auto &th : ths)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}
