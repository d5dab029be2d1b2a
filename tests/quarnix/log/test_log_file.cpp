// Rotating log file output against real files in a temporary directory.
#include <quarnix/base/m_buf.h>
#include <quarnix/log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdio.h>

#include <stdlib.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quarnix_logfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
        M_log_set_time_format(log, "T");
    }
    void TearDown() override
    {
        if (log != nullptr)
            M_log_destroy_blocking(log, 0);
        fs::remove_all(dir);
    }

    M_log_module_t *add(const std::string &name, size_t keep, uint64_t size_limit, const char *cmd = nullptr,
                        const char *ext = nullptr)
    {
        M_log_module_t *m = nullptr;
        EXPECT_EQ(M_log_module_add_file(log, (dir / name).c_str(), keep, size_limit, 0, 1 << 20, cmd, ext, &m),
                  M_LOG_SUCCESS);
        M_log_module_set_accepted_tags(log, m, 1);
        return m;
    }

    // Flushes by destroying the logger (with flush) and starting a new one.
    void flush()
    {
        M_log_destroy_blocking(log, 0);
        log = M_log_create(M_LOG_LINE_END_UNIX, true, nullptr);
        M_log_set_time_format(log, "T");
    }

    std::string read(const std::string &name)
    {
        std::ifstream     f(dir / name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void put(const std::string &name, const std::string &data) { std::ofstream(dir / name, std::ios::binary) << data; }

    std::set<std::string> names()
    {
        std::set<std::string> s;
        for (const auto &e : fs::directory_iterator(dir))
            s.insert(e.path().filename().string());
        return s;
    }

    fs::path        dir;
    M_log_t        *log = nullptr;
};

TEST_F(LogFileTest, LinesAppendToExistingFile)
{
    put("app.log", "old\n");
    add("app.log", 3, 0);
    M_log_write(log, 1, nullptr, "one\ntwo");
    M_log_write(log, 2, nullptr, "not accepted");
    flush();
    EXPECT_EQ(read("app.log"), "old\nT: one\nT: two\n");
}

void angle_prefix(M_buf_t *buf, uint64_t tag, void *, void *msg_thunk)
{
    M_buf_add_str(buf, " <");
    M_buf_add_uint(buf, tag);
    M_buf_add_str(buf, msg_thunk != nullptr ? ",t" : "");
    M_buf_add_str(buf, "> ");
}

// A file output takes a message's lines in one hand-off; a memory buffer
// (which checks its lifetime line by line) gets them one at a time. Both
// must hold the same text.
TEST_F(LogFileTest, MessageLinesAsALineByLineOutputGetsThem)
{
    M_log_module_t *f = add("app.log", 1, 0);
    M_log_module_set_accepted_tags(log, f, 7);
    M_log_module_t *mem = nullptr;
    ASSERT_EQ(M_log_module_add_membuf(log, 1 << 20, 3600, nullptr, nullptr, &mem), M_LOG_SUCCESS);
    M_log_module_set_accepted_tags(log, mem, 7);
    M_log_set_tag_name(log, 2, "LONGNAME");
    M_log_set_tag_name(log, 4, "S");
    M_log_set_tag_names_padded(log, true);
    const char *msgs[] = { "a\r\n\r\nb", "\r\n\r\n", "   ", "\nx", "x\n", "tabs\t \t", "", "a\rb\nc",
                           "one line", "REQ: k=\"v\",\n k2=\"v2\",\n k3=<HIDDEN...4>" };
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1)
            M_log_set_prefix(log, angle_prefix, nullptr, nullptr);
        for (const char *m : msgs)
            for (uint64_t tag : { 1u, 2u, 4u })
                M_log_write(log, tag, pass == 1 ? reinterpret_cast<void *>(0x1) : nullptr, m);
    }
    M_buf_t *buf = nullptr;
    ASSERT_EQ(M_log_module_take_membuf(log, mem, &buf), M_LOG_SUCCESS);
    const std::string want(M_buf_peek(buf), M_buf_len(buf));
    M_buf_cancel(buf);
    flush();
    EXPECT_EQ(read("app.log"), want);
    EXPECT_NE(want.find("\nT [S]        <4,t>  k3=<HIDDEN...4>\n"), std::string::npos) << want;
}

// A filtered file output gets the lines its filter passes, the filter asked
// once per line in order, the passed lines of a message together and in
// order, whatever the filter leaves out.
struct LineFilter {
    std::string pattern; // pattern[i] == '1': the i-th call passes
    size_t      calls = 0;
};

bool pattern_filter(uint64_t, void *thunk, void *)
{
    auto *f = static_cast<LineFilter *>(thunk);
    bool  ok = f->calls < f->pattern.size() && f->pattern[f->calls] == '1';
    f->calls++;
    return ok;
}

TEST_F(LogFileTest, FilteredOutputGetsThePassedLinesOfAMessage)
{
    struct Case {
        const char *pattern; // for the five lines a..e of one message
        const char *file;
    };
    const Case cases[] = {
        { "11111", "T: a\nT: b\nT: c\nT: d\nT: e\n" },
        { "00000", "" },
        { "10000", "T: a\n" },
        { "01111", "T: b\nT: c\nT: d\nT: e\n" },
        { "11011", "T: a\nT: b\nT: d\nT: e\n" },
        { "10101", "T: a\nT: c\nT: e\n" },
        { "00001", "T: e\n" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string name = std::string("f") + c.pattern + ".log";
        M_log_module_t   *m    = add(name, 1, 0);
        LineFilter        f{ c.pattern };
        ASSERT_EQ(M_log_module_set_filter(log, m, pattern_filter, &f, nullptr), M_LOG_SUCCESS);
        M_log_write(log, 1, nullptr, "a\nb\nc\nd\ne");
        // A line after the message, passed or not, comes after its lines.
        f.pattern += "1";
        M_log_write(log, 1, nullptr, "next");
        flush();
        EXPECT_EQ(f.calls, 6u);
        EXPECT_EQ(read(name), std::string(c.file) + "T: next\n");
    }
}

// Messages of several lines from several threads: every line in the file,
// each thread's in order, a message's lines together.
TEST_F(LogFileTest, ConcurrentMessagesOfSeveralLines)
{
    add("app.log", 1, 0);
    // The C library sets up its time-zone data at the first local time,
    // under a lock of its own that the thread checker cannot see: that
    // happens here, before the threads.
    M_log_write(log, 1, nullptr, "start");
    std::vector<std::thread> ths;
    for (int t = 0; t < 4; t++)
        ths.emplace_back([this, t] {
            for (int i = 0; i < 200; i++)
                M_log_printf(log, 1, nullptr, "t%d m%d a\nt%d m%d b\nt%d m%d c", t, i, t, i, t, i);
        });
    for (auto &t : ths)
        t.join();
    flush();
    std::istringstream       in(read("app.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u + 4u * 200u * 3u);
    EXPECT_EQ(lines[0], "T: start");
    lines.erase(lines.begin());
    int next[4] = { 0, 0, 0, 0 };
    for (size_t n = 0; n < lines.size(); n += 3) {
        int t = 0, i = 0;
        ASSERT_EQ(sscanf(lines[n].c_str(), "T: t%d m%d a", &t, &i), 2) << lines[n];
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(i, next[t]++);
        const std::string head = "T: t" + std::to_string(t) + " m" + std::to_string(i);
        EXPECT_EQ(lines[n + 1], head + " b");
        EXPECT_EQ(lines[n + 2], head + " c");
    }
}

TEST_F(LogFileTest, RotationShiftsArchives)
{
    struct Case {
        const char           *name;
        size_t                keep;
        std::set<std::string> after;
        std::string           dot1, dot2, dot3;
    };
    const Case cases[] = {
        { "keep 3 with three archives", 3, { "app.log", "app.log.1", "app.log.2", "app.log.3" }, "cur\n", "a1", "a2" },
        { "keep 0 deletes the file and every archive", 0, { "app.log" }, "", "", "" },
        { "keep 1", 1, { "app.log", "app.log.1" }, "cur\n", "", "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directory(dir);
        put("app.log", "cur\n");
        put("app.log.1", "a1");
        put("app.log.2", "a2");
        put("app.log.3", "a3");
        put("app.log.x", "not an archive");
        M_log_module_t *m = add("app.log", c.keep, 0);
        ASSERT_EQ(M_log_module_file_rotate(log, m), M_LOG_SUCCESS);
        M_log_write(log, 1, nullptr, "new");
        flush();
        std::set<std::string> want = c.after;
        want.insert("app.log.x");
        EXPECT_EQ(names(), want);
        EXPECT_EQ(read("app.log"), "T: new\n");
        EXPECT_EQ(read("app.log.1"), c.dot1);
        if (want.count("app.log.2") != 0) {
            EXPECT_EQ(read("app.log.2"), c.dot2);
            EXPECT_EQ(read("app.log.3"), c.dot3);
        }
    }
}

// A log file made by the output, first or after a rotation, is readable and
// writable by its owner only, whatever the umask.
TEST_F(LogFileTest, NewFilesArePrivate)
{
    const mode_t old = umask(0);
    M_log_module_t *m = add("app.log", 2, 0);
    M_log_write(log, 1, nullptr, "one");
    // The writer thread writes it first: an empty file is not rotated.
    for (int i = 0; i < 500 && read("app.log").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(M_log_module_file_rotate(log, m), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "two");
    flush();
    umask(old);
    for (const char *name : {"app.log", "app.log.1"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(read("app.log"), "T: two\n");
}

TEST_F(LogFileTest, RotateCommandOnEmptyFileDoesNothing)
{
    M_log_module_t *m = add("app.log", 3, 0);
    ASSERT_EQ(M_log_module_file_rotate(log, m), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "x");
    flush();
    EXPECT_EQ(names(), std::set<std::string>{ "app.log" });
}

TEST_F(LogFileTest, SizeLimitRotatesOnlyAboveIt)
{
    add("app.log", 5, 100);
    // 10-byte lines ("T: 123456\n"): the 10th brings the file to exactly 100
    // bytes, so no rotation yet; the 11th goes in at 110; the 12th finds it
    // above the limit and starts a new file.
    for (int i = 0; i < 12; i++)
        M_log_write(log, 1, nullptr, "123456");
    flush();
    EXPECT_EQ(read("app.log.1").size(), 110u);
    EXPECT_EQ(read("app.log"), "T: 123456\n");
}

TEST_F(LogFileTest, ArchiveExtensionSelectsArchives)
{
    put("app.log", "cur\n");
    put("app.log.2.gz", "z2");
    put("app.log.2", "plain two");
    put("app.log.x2.gz", "x2");
    put("app.log.2.gzz", "gzz");
    M_log_module_t *m = add("app.log", 5, 0, "gzip -n", ".gz");
    ASSERT_EQ(M_log_module_file_rotate(log, m), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "x");
    // gzip runs on its own (a destroy would kill it): wait for it to
    // replace app.log.1.
    for (int i = 0; i < 300 && (!fs::exists(dir / "app.log.1.gz") || fs::exists(dir / "app.log.1")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flush();
    EXPECT_EQ(names(), (std::set<std::string>{ "app.log", "app.log.1.gz", "app.log.3.gz", "app.log.2",
                                                "app.log.x2.gz", "app.log.2.gzz" }));
    EXPECT_EQ(read("app.log.3.gz"), "z2");
    EXPECT_EQ(read("app.log.2"), "plain two");
}

TEST_F(LogFileTest, ArchiveCommandGetsTheFileAsOneArgument)
{
    // A recorder script: writes its argument count and arguments, one per
    // line, next to itself.
    fs::path script = dir / "rec.sh";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\nout=\"$(dirname \"$0\")/args.txt\"\nprintf '%s\\n' \"$#\" \"$@\" > \"$out.tmp\"\n"
             "mv \"$out.tmp\" \"$out\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    // Shell metacharacters in the log file's name must reach the command as
    // plain text: nothing is expanded, nothing else runs.
    std::string name = "a$HOME`touch zz_canary`\";touch zz_canary;'x.log";
    put(name, "cur\n");
    M_log_module_t *m = nullptr;
    ASSERT_EQ(M_log_module_add_file(log, (dir / name).c_str(), 2, 0, 0, 4096, script.c_str(), ".z", &m),
              M_LOG_SUCCESS);
    M_log_module_set_accepted_tags(log, m, 1);
    ASSERT_EQ(M_log_module_file_rotate(log, m), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "x");
    for (int i = 0; i < 300 && !fs::exists(dir / "args.txt"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read("args.txt"), "1\n" + (dir / name).string() + ".1\n");
    EXPECT_FALSE(fs::exists("zz_canary"));
    EXPECT_FALSE(fs::exists(dir / "zz_canary"));
}

TEST_F(LogFileTest, ArgumentChecks)
{
    const std::string p = (dir / "a.log").string();
    struct Case {
        const char   *name;
        const char   *path;
        size_t        max;
        const char   *cmd;
        const char   *ext;
        M_log_error_t want;
    };
    const std::string missing_dir = (dir / "no" / "such" / "a.log").string();
    const Case cases[] = {
        { "empty path", "", 100, nullptr, nullptr, M_LOG_INVALID_PARAMS },
        { "zero queue", p.c_str(), 0, nullptr, nullptr, M_LOG_INVALID_PARAMS },
        { "command without extension", p.c_str(), 100, "gzip", nullptr, M_LOG_INVALID_PARAMS },
        { "extension without command", p.c_str(), 100, nullptr, ".gz", M_LOG_INVALID_PARAMS },
        { "directory missing", missing_dir.c_str(), 100, nullptr, nullptr, M_LOG_UNREACHABLE },
        { "both given", p.c_str(), 100, "gzip", ".gz", M_LOG_SUCCESS },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        M_log_module_t *m = reinterpret_cast<M_log_module_t *>(0x1);
        EXPECT_EQ(M_log_module_add_file(log, c.path, 1, 0, 0, c.max, c.cmd, c.ext, &m), c.want);
        EXPECT_EQ(m == nullptr, c.want != M_LOG_SUCCESS);
    }
    M_log_suspend(log);
    EXPECT_EQ(M_log_module_add_file(log, p.c_str(), 1, 0, 0, 100, nullptr, nullptr, nullptr), M_LOG_SUSPENDED);
    M_log_resume(log, nullptr);
}

TEST_F(LogFileTest, SuspendKeepsLinesUntilResume)
{
    add("app.log", 1, 0);
    M_log_write(log, 1, nullptr, "before");
    for (int i = 0; i < 300 && read("app.log").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    M_log_suspend(log);
    // The file is closed while suspended: it can be moved away.
    fs::rename(dir / "app.log", dir / "moved.log");
    M_log_write(log, 1, nullptr, "during");
    M_log_resume(log, nullptr);
    M_log_write(log, 1, nullptr, "after");
    flush();
    EXPECT_EQ(read("moved.log"), "T: before\n");
    EXPECT_EQ(read("app.log"), "T: during\nT: after\n");
}

TEST_F(LogFileTest, ReopenAndEmergency)
{
    M_log_module_t *m = add("app.log", 1, 0);
    M_log_write(log, 1, nullptr, "one");
    flush();
    m = add("app.log", 1, 0);
    fs::rename(dir / "app.log", dir / "old.log");
    EXPECT_EQ(M_log_module_reopen(log, m), M_LOG_SUCCESS);
    M_log_write(log, 1, nullptr, "two");
    flush();
    EXPECT_EQ(read("app.log"), "T: two\n");

    add("app.log", 1, 0);
    M_log_emergency(log, "dying");
    EXPECT_EQ(read("app.log"), "T: two\ndying\n");
}

TEST_F(LogFileTest, DestroyWithoutFlushReportsQueuedLines)
{
    M_log_destroy(log);
    log = M_log_create(M_LOG_LINE_END_UNIX, false, nullptr);
    M_log_set_time_format(log, "T");
    M_log_module_t *m = nullptr;
    ASSERT_EQ(M_log_module_add_file(log, (dir / "app.log").c_str(), 1, 0, 0, 1 << 20, nullptr, nullptr, &m),
              M_LOG_SUCCESS);
    M_log_module_set_accepted_tags(log, m, 1);
    for (int i = 0; i < 2000; i++)
        M_log_write(log, 1, nullptr, "line");
    M_log_destroy_blocking(log, 0);
    log = nullptr;
    // Every line is either in the file or counted in the shutdown report.
    std::string   all = read("app.log");
    size_t        written = 0, reported = 0;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) {
        if (l == "T: line")
            written++;
        else if (sscanf(l.c_str(), "%zu messages were dropped (log shutdown)", &reported) != 1)
            ADD_FAILURE() << l;
    }
    EXPECT_EQ(written + reported, 2000u);
}

} // namespace
