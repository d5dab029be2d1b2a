// Standard stream, platform system log and local syslog outputs. The
// streams are captured by the test; syslog and the system log go through
// their capture seams.
#include <quarnix/log.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <syslog.h>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

namespace {

// Checks the exact text that the stream, system log and syslog outputs produce, and the order in
// which syslog is opened and closed. The callbacks below stand in for the real back ends and
// append to one global record. Its mutex is needed because callbacks may run on a different thread
// from the test. A capture test installs its callbacks, calls reset, logs, destroys the logger
// with the blocking call so queued work is finished, and puts the null back end back. The stream
// test uses gtest's capture instead.
struct Captured {
    std::mutex               mu;
    std::vector<std::string> lines;
    std::vector<int>         prios;
    std::vector<std::string> events;
};
Captured cap;

// Flattens the call into one string, so a whole open and close history can be compared as a
// vector. A null ident is spelled out because a std::string cannot be built from a null pointer.
void cap_open(const char *ident, int option, int facility)
{
    std::lock_guard<std::mutex> lk(cap.mu);
    cap.events.push_back("open " + std::string(ident != nullptr ? ident : "(null)") + " " + std::to_string(option) +
                         " " + std::to_string(facility));
}
// Text and priority are stored under one lock, so the same index in lines and prios belongs to the
// same message even when an emergency write races with the queue.
void cap_write(int prio, const char *msg)
{
    std::lock_guard<std::mutex> lk(cap.mu);
    cap.lines.emplace_back(msg);
    cap.prios.push_back(prio);
}
void cap_close()
{
    std::lock_guard<std::mutex> lk(cap.mu);
    cap.events.push_back("close");
}
// Adds no priority, so prios stays empty in the system log test and must not be indexed alongside
// lines there.
void cap_nslog(const char *msg)
{
    std::lock_guard<std::mutex> lk(cap.mu);
    cap.lines.emplace_back(msg);
}

// The record outlives each test, so a test that counts lines or events must clear it before
// creating its logger.
void reset()
{
    std::lock_guard<std::mutex> lk(cap.mu);
    cap.lines.clear();
    cap.prios.clear();
    cap.events.clear();
}

TEST(LogStream, StdoutAndStderrCaptured)
{
    struct Case {
        M_stream_type_t type;
        bool            out;
    };
    for (const Case c : { Case{ M_STREAM_STDOUT, true }, Case{ M_STREAM_STDERR, false } }) {
        if (c.out)
            testing::internal::CaptureStdout();
        else
            testing::internal::CaptureStderr();
        M_log_t        *log = M_log_create(M_LOG_LINE_END_WINDOWS, true, nullptr);
        M_log_module_t *m   = nullptr;
        // A format of plain "T" makes the time prefix constant, which allows exact string
        // comparison.
        M_log_set_time_format(log, "T");
        ASSERT_EQ(M_log_module_add_stream(log, c.type, 4096, &m), M_LOG_SUCCESS);
        EXPECT_EQ(M_log_module_type(log, m), M_LOG_MODULE_STREAM);
        M_log_module_set_accepted_tags(log, m, 1);
        M_log_write(log, 1, nullptr, "one\ntwo");
        // The logger is destroyed before the capture is read, because the expected text needs both
        // lines to have been written.
        M_log_destroy_blocking(log, 0);
        std::string got = c.out ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
        // One write with an embedded newline becomes two lines, each with its own prefix and the
        // Windows ending.
        EXPECT_EQ(got, "T: one\r\nT: two\r\n");
    }
    M_log_t *log = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
    EXPECT_EQ(M_log_module_add_stream(log, static_cast<M_stream_type_t>(2), 10, nullptr), M_LOG_INVALID_PARAMS);
    EXPECT_EQ(M_log_module_add_stream(log, M_STREAM_STDOUT, 0, nullptr), M_LOG_INVALID_PARAMS);
    M_log_suspend(log);
    // The size is 10 here, not 0, so suspension is what the three add calls report rather than a
    // bad parameter.
    EXPECT_EQ(M_log_module_add_stream(log, M_STREAM_STDOUT, 10, nullptr), M_LOG_SUSPENDED);
    EXPECT_EQ(M_log_module_add_nslog(log, 10, nullptr), M_LOG_SUSPENDED);
    EXPECT_EQ(M_log_module_add_syslog(log, "x", M_LOG_SYSLOG_USER, 10, nullptr), M_LOG_SUSPENDED);
    M_log_destroy(log);
}

TEST(LogStream, SuspendedLinesWaitForResume)
{
    M_log_nslog_set_backend(cap_nslog);
    reset();
    M_log_t        *log = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
    M_log_module_t *m   = nullptr;
    M_log_set_time_format(log, "T");
    ASSERT_EQ(M_log_module_add_nslog(log, 4096, &m), M_LOG_SUCCESS);
    M_log_module_set_accepted_tags(log, m, 1);
    M_log_suspend(log);
    M_log_write(log, 1, nullptr, "held");
    {
        // The lock is confined to this block. The callback takes the same mutex, so holding it
        // across the blocking destroy could hang the test.
        std::lock_guard<std::mutex> lk(cap.mu);
        EXPECT_TRUE(cap.lines.empty());
    }
    M_log_resume(log, nullptr);
    M_log_emergency(log, "emergency");
    M_log_destroy_blocking(log, 0);
    {
        std::lock_guard<std::mutex> lk(cap.mu);
        // The emergency text goes straight out, possibly before the queue.
        EXPECT_EQ(cap.lines.size(), 2u);
        // The queued line has the time prefix and a line ending, while the emergency text arrives
        // bare.
        EXPECT_NE(std::find(cap.lines.begin(), cap.lines.end(), "T: held\n"), cap.lines.end());
        EXPECT_NE(std::find(cap.lines.begin(), cap.lines.end(), "emergency"), cap.lines.end());
    }
    M_log_nslog_set_backend(nullptr);

    // The default back end is standard error.
    testing::internal::CaptureStderr();
    M_log_nslog_sys("to stderr");
    // Empty text must print nothing, not even a newline: the expected output has just the one that
    // follows "to stderr".
    M_log_nslog_sys("");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

TEST(LogSyslog, TabsPrioritiesAndLength)
{
    M_log_syslog_backend_t be = { cap_open, cap_write, cap_close };
    M_log_syslog_set_backend(&be);
    reset();
    M_log_t        *log = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
    M_log_module_t *m   = nullptr;
    M_log_set_time_format(log, "T");
    ASSERT_EQ(M_log_module_add_syslog(log, "app", M_LOG_SYSLOG_LOCAL3, 1 << 16, &m), M_LOG_SUCCESS);
    // Mask 3 is binary 11, so tags 1 and 2 are both accepted.
    M_log_module_set_accepted_tags(log, m, 3);
    // Of these three calls just the first takes effect. Tag 2 moves to ERR and tag 1 stays at
    // INFO, as the priorities checked below show.
    EXPECT_EQ(M_log_module_syslog_set_tag_priority(log, m, 2, M_LOG_SYSLOG_ERR), M_LOG_SUCCESS);
    EXPECT_EQ(M_log_module_syslog_set_tag_priority(log, m, 0, M_LOG_SYSLOG_ERR), M_LOG_INVALID_PARAMS);
    EXPECT_EQ(M_log_module_tcp_syslog_set_tag_priority(log, m, 1, M_LOG_SYSLOG_ERR), M_LOG_WRONG_MODULE);
    M_log_write(log, 1, nullptr, "a\tb");
    M_log_write(log, 2, nullptr, "err");
    M_log_write(log, 1, nullptr, std::string(2000, 'x').c_str());
    M_log_emergency(log, "down");
    M_log_destroy_blocking(log, 0);
    M_log_syslog_set_backend(nullptr);

    std::lock_guard<std::mutex> lk(cap.mu);
    ASSERT_GE(cap.events.size(), 2u);
    EXPECT_EQ(cap.events.front(), "open app " + std::to_string(LOG_CONS | LOG_NOWAIT) + " " +
                                      std::to_string(M_LOG_SYSLOG_LOCAL3));
    EXPECT_EQ(cap.events.back(), "close");
    ASSERT_EQ(cap.lines.size(), 4u);
    // The emergency write goes straight out, beside the queue.
    auto e = std::find(cap.lines.begin(), cap.lines.end(), "down");
    ASSERT_NE(e, cap.lines.end());
    // The index is worked out before the erase, which invalidates e, and is then used to remove
    // the matching priority. What remains is the three queued lines in the order written.
    size_t ei = static_cast<size_t>(e - cap.lines.begin());
    EXPECT_EQ(cap.prios[ei], int(M_LOG_SYSLOG_LOCAL3) | int(M_LOG_SYSLOG_EMERG));
    cap.lines.erase(e);
    cap.prios.erase(cap.prios.begin() + static_cast<long>(ei));
    EXPECT_EQ(cap.lines[0], "T: a    b\n");
    EXPECT_EQ(cap.prios[0], int(M_LOG_SYSLOG_LOCAL3) | int(M_LOG_SYSLOG_INFO));
    EXPECT_EQ(cap.lines[1], "T: err\n");
    EXPECT_EQ(cap.prios[1], int(M_LOG_SYSLOG_LOCAL3) | int(M_LOG_SYSLOG_ERR));
    // Capped at 1024 bytes, line ending kept.
    EXPECT_EQ(cap.lines[2], "T: " + std::string(1020, 'x') + "\n");
}

// Polls up to 500 times, 2 ms apart, so it gives up after roughly one second. The lock is released
// before each sleep so that the callbacks can add events.
bool wait_events(size_t n)
{
    for (int i = 0; i < 500; i++) {
        {
            std::lock_guard<std::mutex> lk(cap.mu);
            if (cap.events.size() >= n)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(LogSyslog, SuspendClosesAndResumeOpens)
{
    M_log_syslog_backend_t be = { cap_open, cap_write, cap_close };
    M_log_syslog_set_backend(&be);
    reset();
    M_log_t        *log = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
    M_log_module_t *m   = nullptr;
    ASSERT_EQ(M_log_module_add_syslog(log, nullptr, M_LOG_SYSLOG_USER, 1 << 16, &m), M_LOG_SUCCESS);
    M_log_suspend(log);
    // The counts are running totals: open makes 1, suspend adds a close for 2, resume an open for
    // 3, and reopen a close and an open for 5. Waiting at each step keeps one from overtaking the
    // last. The destroy adds the sixth event.
    EXPECT_TRUE(wait_events(2));
    M_log_resume(log, nullptr);
    EXPECT_TRUE(wait_events(3));
    EXPECT_EQ(M_log_module_reopen(log, m), M_LOG_SUCCESS);
    EXPECT_TRUE(wait_events(5));
    M_log_destroy_blocking(log, 0);
    M_log_syslog_set_backend(nullptr);
    std::lock_guard<std::mutex> lk(cap.mu);
    const std::string open = "open (null) " + std::to_string(LOG_CONS | LOG_NOWAIT) + " " +
                             std::to_string(M_LOG_SYSLOG_USER);
    EXPECT_EQ(cap.events, (std::vector<std::string>{ open, "close", open, "close", open, "close" }));
}

} // namespace
