// Child processes.
#include <quarnix/thread.h>

#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// Everything one finished command hands back. have_out tells an absent output buffer from an empty
// one, which out alone cannot, as both leave it "".
struct result {
    int           code;
    M_popen_err_t err;
    std::string   out;
    std::string   errout;
    bool          have_out;
};

// Starts cmd, waits for it through M_popen_close_ex for at most timeout_ms, and copies the outputs
// into strings. If the start fails, the test is marked failed and a zeroed result returned, so
// callers need no check of their own.
result run(const char *cmd, uint64_t timeout_ms = 10000)
{
    result           r{};
    M_popen_err_t    e  = M_POPEN_ERR_NONE;
    M_popen_handle_t *mp = M_popen(cmd, &e);
    EXPECT_NE(mp, nullptr) << cmd;
    if (mp == nullptr)
        return r;
    char  *out = nullptr, *err = nullptr;
    size_t out_len = 0, err_len = 0;
    r.code = M_popen_close_ex(mp, &out, &out_len, &err, &err_len, &r.err, timeout_ms);
    r.have_out = out != nullptr;
    if (out != nullptr) {
        // The buffer carries a terminator just past the counted length, so text output can also be
        // read as a C string.
        EXPECT_EQ(out[out_len], '\0');
        // Copies by length, because output may contain zero bytes.
        r.out.assign(out, out_len);
    }
    if (err != nullptr)
        r.errout.assign(err, err_len);
    // The buffers belong to the caller after the close. Those not handed out are still null here.
    M_free(out);
    M_free(err);
    return r;
}

} // namespace

TEST(Popen, ExitCodesAndErrors)
{
    // A null out means the text is not compared. The printf row needs this because its output
    // holds a zero byte, where a C string would end. An exit status of 7 comes back as it is, but
    // 124 and 125 are reported as -1 with M_POPEN_ERR_NOEXEC.
    struct {
        const char   *cmd;
        int           code;
        M_popen_err_t err;
        const char   *out;
    } cases[] = {
        { "echo hi", 0, M_POPEN_ERR_NONE, "hi\n" },
        { "printf 'a\\0b'", 0, M_POPEN_ERR_NONE, nullptr },
        { "false", 1, M_POPEN_ERR_NONE, "" },
        { "sh -c 'exit 7'", 7, M_POPEN_ERR_NONE, "" },
        { "quarnix_no_such_command_zz", -1, M_POPEN_ERR_CMDNOTFOUND, nullptr },
        { "/etc/passwd", -1, M_POPEN_ERR_PERM, nullptr },
        { "sh -c 'exit 124'", -1, M_POPEN_ERR_NOEXEC, nullptr },
        { "sh -c 'exit 125'", -1, M_POPEN_ERR_NOEXEC, nullptr },
        { "sh -c 'kill -9 $$'", -1, M_POPEN_ERR_KILLSIGNAL, nullptr },
    };
    for (const auto &c : cases) {
        result r = run(c.cmd);
        EXPECT_EQ(r.code, c.code) << c.cmd;
        EXPECT_EQ(r.err, c.err) << c.cmd;
        if (c.out != nullptr) {
            EXPECT_EQ(r.out, c.out) << c.cmd;
        }
        // Outputs are handed out only when the command ended normally.
        EXPECT_EQ(r.have_out, c.code >= 0) << c.cmd;
    }
    result bin = run("printf 'a\\0b'");
    // The explicit length 3 keeps the zero byte and the "b"; without it the expected string would
    // be just "a".
    EXPECT_EQ(bin.out, std::string("a\0b", 3));
    // The command replaces the shell ("exec"): compound commands need a shell.
    result both = run("sh -c 'echo out; echo err >&2'");
    EXPECT_EQ(both.out, "out\n");
    EXPECT_EQ(both.errout, "err\n");
    EXPECT_STREQ(M_popen_strerror(M_POPEN_ERR_CMDNOTFOUND), "Command Not Found");
}

TEST(Popen, StrerrorTexts)
{
    // Position equals the numeric error value, 0 to 9, so the order must follow the enum.
    const char *texts[] = { "No Error",
                            "Invalid Use",
                            "Command Not Found",
                            "Permission Denied",
                            "File Not Executable",
                            "Command Terminated by Signal",
                            "Error constructing pipe channel",
                            "Error waiting on process",
                            "Error spawning process",
                            "Unknown Error" };
    for (int i = 0; i < 10; i++)
        EXPECT_STREQ(M_popen_strerror(static_cast<M_popen_err_t>(i)), texts[i]) << i;
}

TEST(Popen, InvalidUse)
{
    // Null and empty commands are refused alike, and the error pointer is optional.
    for (const char *cmd : { static_cast<const char *>(nullptr), "" }) {
        M_popen_err_t e = M_POPEN_ERR_NONE;
        EXPECT_EQ(M_popen(cmd, &e), nullptr);
        EXPECT_EQ(e, M_POPEN_ERR_INVALIDUSE);
        EXPECT_EQ(M_popen(cmd, nullptr), nullptr);
    }
    char buf[4];
    EXPECT_EQ(M_popen_read(nullptr, M_POPEN_FD_READ, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(M_popen_write(nullptr, M_POPEN_FD_WRITE, "x", 1), -1);
    EXPECT_FALSE(M_popen_closefd(nullptr, M_POPEN_FD_READ));
    // For a null handle check gives 1, distinct from the 0 of a running child and the 2 of an
    // ended one.
    EXPECT_EQ(M_popen_check(nullptr), 1);
    M_popen_err_t e = M_POPEN_ERR_NONE;
    EXPECT_EQ(M_popen_close_ex(nullptr, nullptr, nullptr, nullptr, nullptr, &e, 0), -1);
    EXPECT_EQ(e, M_POPEN_ERR_INVALIDUSE);
}

TEST(Popen, ReadToEndThenClosed)
{
    M_popen_handle_t *mp = M_popen("echo hi", nullptr);
    ASSERT_NE(mp, nullptr);
    char buf[64];
    // The child's input cannot be read from, and the refused call must not disturb the reads that
    // follow.
    EXPECT_EQ(M_popen_read(mp, M_POPEN_FD_WRITE, buf, sizeof(buf), 0), -1);
    std::string got;
    ssize_t     n;
    // A positive result is a byte count, 0 a time-out and -2 the end of the stream, so the loop
    // stops on either of the last two.
    while ((n = M_popen_read(mp, M_POPEN_FD_READ, buf, sizeof(buf), 5000)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, -2);
    EXPECT_EQ(got, "hi\n");
    // Reaching the end also closed the stream on our side: another read is now an error, -1, and
    // closing it below returns false. The error stream is separate and still reports its own end.
    EXPECT_EQ(M_popen_read(mp, M_POPEN_FD_READ, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(M_popen_read(mp, M_POPEN_FD_ERR, buf, sizeof(buf), 5000), -2);
    EXPECT_FALSE(M_popen_closefd(mp, M_POPEN_FD_READ));
    M_popen_err_t e;
    EXPECT_EQ(M_popen_close(mp, &e), 0);
    EXPECT_EQ(e, M_POPEN_ERR_NONE);
}

TEST(Popen, WriteReadBackAndTimeouts)
{
    M_popen_handle_t *mp = M_popen("cat", nullptr);
    ASSERT_NE(mp, nullptr);
    char buf[64];
    // Nothing written yet: a short read times out.
    EXPECT_EQ(M_popen_read(mp, M_POPEN_FD_READ, buf, sizeof(buf), 1), 0);
    EXPECT_EQ(M_popen_check(mp), 0);
    // Writing zero bytes succeeds as a no-op.
    EXPECT_EQ(M_popen_write(mp, M_POPEN_FD_WRITE, "abc", 0), 0);
    EXPECT_EQ(M_popen_write(mp, M_POPEN_FD_READ, "abc", 3), -1);
    EXPECT_EQ(M_popen_write(mp, M_POPEN_FD_WRITE, "abc", 3), 3);
    // cat ends only when its input does. Without this close, the read loop below, which has
    // practically no time limit, would never finish.
    EXPECT_TRUE(M_popen_closefd(mp, M_POPEN_FD_WRITE));
    EXPECT_FALSE(M_popen_closefd(mp, M_POPEN_FD_WRITE));
    EXPECT_EQ(M_popen_write(mp, M_POPEN_FD_WRITE, "abc", 3), -1);
    std::string got;
    ssize_t     n;
    while ((n = M_popen_read(mp, M_POPEN_FD_READ, buf, sizeof(buf), SIZE_MAX)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "abc");
    int st = 0;
    // Polls once a millisecond for at least a minute, as the child may take a moment to exit after
    // its output has ended.
    for (int i = 0; i < 60000 && (st = M_popen_check(mp)) == 0; i++)
        usleep(1000);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(M_popen_check(mp), 2);
    M_popen_err_t e;
    // The exit code is still available after check has seen the end, even with a time limit of 0
    // and no output pointers.
    EXPECT_EQ(M_popen_close_ex(mp, nullptr, nullptr, nullptr, nullptr, &e, 0), 0);
    EXPECT_EQ(e, M_POPEN_ERR_NONE);
}

TEST(Popen, WriteToEndedChildFailsWithoutKillingUs)
{
    M_popen_handle_t *mp = M_popen("true", nullptr);
    ASSERT_NE(mp, nullptr);
    int st = 0;
    for (int i = 0; i < 60000 && (st = M_popen_check(mp)) == 0; i++)
        usleep(1000);
    // The child must be gone first: while it lives, the pipe still has a reader and would accept
    // the bytes.
    ASSERT_EQ(st, 2);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Getting -1 back, twice, shows that the test process survives it.
    EXPECT_EQ(M_popen_write(mp, M_POPEN_FD_WRITE, "abc", 3), -1);
    EXPECT_EQ(M_popen_write(mp, M_POPEN_FD_WRITE, "abc", 3), -1);
    EXPECT_EQ(M_popen_close(mp, nullptr), 0);
}

TEST(Popen, CloseTimeoutKillsRunningChild)
{
    // Children that would run two minutes: only the kill ends them sooner.
    auto             start = std::chrono::steady_clock::now();
    // A limit of 0 kills a child that is still running without waiting; the second run allows 30
    // ms first. Both give -2, unlike the -1 for a child that was killed by a signal of its own.
    result           r     = run("sleep 120", 0);
    EXPECT_EQ(r.code, -2);
    EXPECT_EQ(r.err, M_POPEN_ERR_KILLSIGNAL);
    EXPECT_FALSE(r.have_out);
    r = run("sleep 120", 30);
    EXPECT_EQ(r.code, -2);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Covers both runs together and is half of one child's 120 s, so neither can have run to its
    // natural end.
    EXPECT_LT(ms, 60000);
}

TEST(Popen, PlainCloseWaitsForTheChild)
{
    // A child just finishing its work is not killed by a plain close.
    M_popen_handle_t *mp = M_popen("sh -c 'sleep 0.05; exit 3'", nullptr);
    ASSERT_NE(mp, nullptr);
    M_popen_err_t e;
    // The child's own exit status, 3, shows that the close waited through the 0.05 s sleep.
    EXPECT_EQ(M_popen_close(mp, &e), 3);
    EXPECT_EQ(e, M_POPEN_ERR_NONE);
}

TEST(Popen, LargeOutputIsCollectedWhileWaiting)
{
    // More than a pipe holds: the child only ends once we read.
    result r = run("sh -c 'head -c 300000 /dev/zero; echo done >&2'", 10000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), 300000u);
    // This text is written only after all 300000 bytes have gone out, so both streams must have
    // been collected in the same wait.
    EXPECT_EQ(r.errout, "done\n");
    // The largest possible limit must act as a very long wait and not wrap round to a short one.
    r = run("head -c 300000 /dev/zero", UINT64_MAX);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), 300000u);
}
