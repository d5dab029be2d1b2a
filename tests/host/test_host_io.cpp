// The command-line host's request reader and answer writers, and the
// program itself run as a user would.
#include "support/sanitizer_build.hpp"
#include "host/host_io.hpp"

#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kv     = std::map<std::string, std::string>;

namespace {

kv texts(const zv_dict_t *d)
{
    kv out;
    for (size_t i = 0; i < zv_dict_len(d); i++) {
        char *v                  = zv_dict_text_at(d, i);
        out[zv_dict_key_at(d, i)] = v != nullptr ? v : "<other>";
        M_free(v);
    }
    return out;
}

// Every request of the text, or the reader's error after the good ones.
std::vector<kv> read_all(const std::string &text, std::string *error)
{
    std::vector<kv> out;
    size_t          pos = 0;
    for (;;) {
        char       err[256];
        zv_dict_t *d = zorvane::host::read_request(text.data(), text.size(), &pos, err, sizeof(err));
        if (d == nullptr) {
            *error = err;
            return out;
        }
        out.push_back(texts(d));
        zv_dict_destroy(d);
    }
}

} // namespace

TEST(HostIo, ReadsRequests)
{
    struct row {
        std::string     text;
        std::vector<kv> want;
        std::string     error;
    };
    const row rows[] = {
        {"u_action=version\n", {{{"u_action", "version"}}}, ""},
        {"a=1\nb = two words \n\nc=3", {{{"a", "1"}, {"b", " two words "}}, {{"c", "3"}}}, ""},
        {"\n\n# comment\n  \na=1\r\n\n\n", {{{"a", "1"}}}, ""},
        {"a=\"he said \"\"hi\"\"\"\nb=\"\"\n", {{{"a", "he said \"hi\""}, {"b", ""}}}, ""},
        {"a=\"line 1\nline 2\n\nline 4\"\nb=x\n", {{{"a", "line 1\nline 2\n\nline 4"}, {"b", "x"}}}, ""},
        {"a==b\n", {{{"a", "=b"}}}, ""},
        {"a=1\na=2\n", {{{"a", "2"}}}, ""},
        {"{\"u_action\":\"version\",\"n\":5,\"r\":1.50,\"t\":true}\n{\"x\":\"y\"}",
         {{{"u_action", "version"}, {"n", "5"}, {"r", "1.5"}, {"t", "1"}}, {{"x", "y"}}},
         ""},
        {"{\"a\":[1],\"o\":{},\"z\":null}", {{{"a", "<other>"}, {"o", "<other>"}, {"z", "<other>"}}}, ""},
        {"{\"a\":1}\n\nb=2\n", {{{"a", "1"}}, {{"b", "2"}}}, ""},
        {"novalue\n", {}, "line 1: expected key=value"},
        {"a=1\n=2\n", {}, "line 2: empty key"},
        {"a=\"open\nb=1\n", {}, "line 1: unterminated quoted value"},
        {"a=\"x\" y\n", {}, "line 1: text after the closing quote"},
        {"a=1\n\nb\n", {{{"a", "1"}}}, "line 3: expected key=value"},
        {"{\"a\":", {}, "JSON request:"},
        {"[1,2]", {}, "JSON request: not an object"},
        {"", {}, ""},
    };
    for (const auto &r : rows) {
        std::string err;
        auto        got = read_all(r.text, &err);
        EXPECT_EQ(got, r.want) << r.text;
        EXPECT_EQ(err.rfind(r.error, 0), 0u) << r.text << " -> " << err;
        if (r.error.empty()) {
            EXPECT_EQ(err, "") << r.text;
        }
    }
}

TEST(HostIo, WritesAnswersThatReadBack)
{
    zv_dict_t *d = zv_dict_create();
    zv_dict_set_string(d, "verbiage", "APPROVED");
    zv_dict_set_string(d, "code", "AUTH");
    zv_dict_set_string(d, "empty", "");
    zv_dict_set_string(d, "quote", "a \"b\"");
    zv_dict_set_string(d, "receipt", "line 1\nline 2\n");
    zv_dict_set_string(d, "pad", " x ");
    char *kvtext = zorvane::host::write_kv(d);
    EXPECT_STREQ(kvtext, "code=AUTH\nempty=\"\"\npad=\" x \"\nquote=\"a \"\"b\"\"\"\nreceipt=\"line 1\nline 2\n\"\n"
                         "verbiage=APPROVED\n");
    std::string err;
    auto        back = read_all(kvtext, &err);
    ASSERT_EQ(back.size(), 1u) << err;
    EXPECT_EQ(back[0], texts(d));
    char *json = zorvane::host::write_json(d);
    back       = read_all(json, &err);
    ASSERT_EQ(back.size(), 1u) << err;
    EXPECT_EQ(back[0], texts(d));
    M_free(kvtext);
    M_free(json);
    zv_dict_destroy(d);

    const char *words[] = {"u_action=version", "x=a=b", "empty="};
    char        e[128];
    zv_dict_t  *w = zorvane::host::request_from_words(words, 3, e, sizeof(e));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(texts(w), (kv{{"u_action", "version"}, {"x", "a=b"}, {"empty", ""}}));
    zv_dict_destroy(w);
    const char *bad[] = {"=x"};
    EXPECT_EQ(zorvane::host::request_from_words(bad, 1, e, sizeof(e)), nullptr);
    EXPECT_STREQ(e, "'=x': expected key=value");
}

#ifdef ZORVANE_HOST_PROGRAM
// Runs a shell command: its standard output, and its wait status.
static std::string run(const std::string &cmd, int *status)
{
    FILE       *p = popen(cmd.c_str(), "r");
    std::string out;
    char        buf[4096];
    size_t      n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    *status = p != nullptr ? pclose(p) : -1;
    return out;
}

// The program as a user runs it: a sandbox home and bundle, a request on the
// command line, requests on standard input, and the exit codes.
TEST(HostProgram, RunsRequests)
{
    char       tmpl[] = "/tmp/zv_host_XXXXXX";
    const fs::path root = mkdtemp(tmpl);
    fs::create_directories(root / "bundle" / "Zorvane" / "caroots");
    std::ofstream(root / "bundle" / "Zorvane" / "zorvane.ini")
        << "[payment_server]\nhost=127.0.0.1\nport=8665\n[logging]\nsystem=console\nlevel=ERROR\n";
    std::ofstream(root / "bundle" / "Zorvane" / "caroots" / "ca.pem") << "ca\n";
    const std::string base = std::string(ZORVANE_HOST_PROGRAM) + " --home " + (root / "home").string() +
                             " --bundle " + (root / "bundle").string();
    int st = 0;
    EXPECT_EQ(run(base + " u_action=version", &st),
              "code=AUTH\nu_errorcode=SUCCESS\nverbiage=9.27.0 BUILD 250205001 (linux)\n\n");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run("printf '{\"u_action\":\"version\"}' | " + base + " --json", &st),
              "{\"code\":\"AUTH\",\"u_errorcode\":\"SUCCESS\",\"verbiage\":\"9.27.0 BUILD 250205001 (linux)\"}\n");
    EXPECT_EQ(st, 0);
    // A sale first asks the payment server for the merchant's information:
    // with no trust list installed under the home directory no connection is
    // made, and the answer says so.
    const std::string sale = run(base + " u_action=txnrequest action=sale amount=1.00 username=u password=p", &st);
    EXPECT_NE(sale.find("u_errorcode=PELLORN_CONNFAIL"), std::string::npos) << sale;
    EXPECT_EQ(sale.find("u_errorcode=SUCCESS"), std::string::npos) << sale;
    EXPECT_EQ(st, 0);
    // A list value gives no answer.
    run("echo '{\"u_action\":\"version\",\"a\":[1]}' | " + base + " 2>/dev/null", &st);
    EXPECT_EQ(WEXITSTATUS(st), 2);
    // No bundle: the library cannot start.
    run(std::string(ZORVANE_HOST_PROGRAM) + " --home " + (root / "h2").string() + " --bundle " +
            (root / "none").string() + " u_action=version 2>/dev/null",
        &st);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const std::string help = run(std::string(ZORVANE_HOST_PROGRAM) + " --help", &st);
    EXPECT_EQ(help.rfind("usage: zorvane-host", 0), 0u);
    // What a user must know: standard input is read whole before its
    // requests run, and how long an upload is waited for.
    for (const char *says : {"standard input too, is read to its\nend before its first request runs",
                             "for up to 120 s"})
        EXPECT_NE(help.find(says), std::string::npos) << says;
    EXPECT_EQ(st, 0);
    fs::remove_all(root);
}

// --modify runs each request as a configuration change and prints its
// answer like any other: applied and saved for the next start (exit 0), or
// refused (exit 3) with the reason, when changes are off or a step of the
// change fails (the file then stays as it was); --json holds too.
TEST(HostProgram, ModifiesTheConfiguration)
{
    char           tmpl[] = "/tmp/zv_host_XXXXXX";
    const fs::path root   = mkdtemp(tmpl);
    const std::string ini_head = "[payment_server]\nhost=127.0.0.1\nport=8665\n[logging]\nsystem=console\nlevel=ERROR\n";
    for (const char *b : {"bundle", "off"}) {
        fs::create_directories(root / b / "Zorvane" / "caroots");
        std::ofstream(root / b / "Zorvane" / "caroots" / "ca.pem") << "ca\n";
    }
    std::ofstream(root / "bundle" / "Zorvane" / "zorvane.ini") << ini_head;
    std::ofstream(root / "off" / "Zorvane" / "zorvane.ini") << ini_head << "[zorvane]\nenable_modifyconfig=no\n";
    auto ini = [&](const char *home) {
        std::ifstream      f(root / home / "Library" / "Application Support" / "Zorvane" / "zorvane.ini");
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    };
    auto has = [](const std::string &out, const std::string &line) {
        return out.find(line) != std::string::npos;
    };
    const std::string prog = std::string(ZORVANE_HOST_PROGRAM) + " --home ";
    const std::string h1   = prog + (root / "h1").string() + " --bundle " + (root / "bundle").string() + " --modify ";
    int               st   = 0;
    std::string       out  = run(h1 + "zorvane.password_iterations=5000", &st);
    EXPECT_TRUE(has(out, "u_errorcode=SUCCESS\n")) << out;
    EXPECT_TRUE(has(out, "verbiage=Configuration modified\n")) << out;
    EXPECT_EQ(st, 0);
    EXPECT_NE(ini("h1").find("password_iterations=5000"), std::string::npos) << ini("h1");

    // A step that fails: the reason, and the settings file as it was.
    const std::string before = ini("h1");
    out = run(h1 + "device_server.ipserver=1:47001 zorvane.password_iterations=6000", &st);
    EXPECT_TRUE(has(out, "u_errorcode=FAILURE\n")) << out;
    EXPECT_TRUE(has(out, "verbiage=Failed to start IP Device Server: UNKNOWN does not support IP Client connections\n")) << out;
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(ini("h1"), before);
    out = run(h1 + "--json device_server.ipserver=1:47001", &st);
    EXPECT_EQ(out.rfind("{", 0), 0u) << out;
    EXPECT_TRUE(has(out, "\"u_errorcode\":\"FAILURE\"")) << out;
    EXPECT_TRUE(has(out, "\"verbiage\":\"Failed to start IP Device Server: UNKNOWN does not support IP Client connections\"")) << out;
    EXPECT_EQ(WEXITSTATUS(st), 3);
    // The failed change left nothing behind: the next one is taken.
    out = run(h1 + "zorvane.password_iterations=7000", &st);
    EXPECT_TRUE(has(out, "u_errorcode=SUCCESS\n")) << out;
    EXPECT_NE(ini("h1").find("password_iterations=7000"), std::string::npos) << ini("h1");
    EXPECT_EQ(ini("h1").find("ipserver"), std::string::npos) << ini("h1");

    out = run(prog + (root / "h2").string() + " --bundle " + (root / "off").string() +
                  " --modify zorvane.password_iterations=5000",
              &st);
    EXPECT_TRUE(has(out, "u_errorcode=INTERNAL_ERROR\n")) << out;
    EXPECT_TRUE(has(out, "verbiage=Modify config operation is disabled\n")) << out;
    EXPECT_EQ(WEXITSTATUS(st), 3);
    EXPECT_EQ(ini("h2").find("password_iterations"), std::string::npos) << ini("h2");
    fs::remove_all(root);
}

// The sanitizer build of the program checks for leaks before it ends
// (_exit() skips the check at exit): a block leaked on purpose is reported
// and fails the run; a plain run reports nothing.
TEST(HostProgram, LeakCheckRunsBeforeTheEnd)
{
#if !defined(TESTS_ASAN_BUILD)
    GTEST_SKIP() << "not a sanitizer build";
#else
    char           tmpl[] = "/tmp/zv_host_XXXXXX";
    const fs::path root   = mkdtemp(tmpl);
    fs::create_directories(root / "bundle" / "Zorvane" / "caroots");
    std::ofstream(root / "bundle" / "Zorvane" / "zorvane.ini")
        << "[payment_server]\nhost=127.0.0.1\nport=8665\n[logging]\nsystem=console\nlevel=ERROR\n";
    std::ofstream(root / "bundle" / "Zorvane" / "caroots" / "ca.pem") << "ca\n";
    // Reports to the program's standard error, read here (not to the
    // suite's report folder: the leak is wanted).
    const std::string err = (root / "err").string();
    const std::string cmd = std::string(ZORVANE_HOST_PROGRAM) + " --home " + (root / "home").string() +
                            " --bundle " + (root / "bundle").string() + " u_action=version 2>" + err;
    // clang's runtime takes log_path from any of the three.
    const std::string env = "ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS= UBSAN_OPTIONS=halt_on_error=1 ";
    int               st  = 0;
    const std::string out = run(env + "ZORVANE_HOST_LEAK_PROBE=1 " + cmd, &st);
    std::ifstream      f(err);
    std::ostringstream report;
    report << f.rdbuf();
    EXPECT_NE(report.str().find("ERROR: LeakSanitizer"), std::string::npos) << report.str();
    EXPECT_NE(report.str().find("4242 byte(s)"), std::string::npos) << report.str();
    EXPECT_NE(WEXITSTATUS(st), 0);
    EXPECT_NE(out.find("u_errorcode=SUCCESS\n"), std::string::npos) << out;

    EXPECT_NE(run(env + cmd, &st).find("u_errorcode=SUCCESS\n"), std::string::npos);
    EXPECT_EQ(st, 0);
    std::ifstream      f2(err);
    std::ostringstream clean;
    clean << f2.rdbuf();
    EXPECT_EQ(clean.str(), "");
    fs::remove_all(root);
#endif
}
#endif
