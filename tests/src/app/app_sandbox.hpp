// A throw-away home directory and application bundle for the exported
// calls, and a way to run a check in a fresh process (start-up runs once per
// process).
#ifndef ZORVANE_TESTS_SRC_APP_SANDBOX_HPP
#define ZORVANE_TESTS_SRC_APP_SANDBOX_HPP

#include <zorvane/zorvane.h>

#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Default text for the bundle's zorvane.ini; passing an empty string to sandbox leaves that file
// out of the bundle altogether.
inline const char *k_shipped_ini = "# shipped\n[payment_server]\nhost=127.0.0.1\nport=8665\n\n[logging]\n"
                                   "system=console\nlevel=ERROR\n";

inline std::string read_file(const fs::path &p)
{
    // A missing file and an empty one both come back as "", so a caller that needs to tell them
    // apart must check that the path exists.
    std::ifstream      f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const fs::path &p, const std::string &text)
{
    // An ofstream does not create directories, so the parents have to exist before the open below.
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

struct sandbox {
    fs::path root;
    fs::path home;
    fs::path bundle;

    explicit sandbox(const std::string &shipped_ini = k_shipped_ini, bool with_caroots = true)
    {
        // mkdtemp overwrites the X characters in place, which is why this is a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/zv_app_XXXXXX";
        root        = mkdtemp(tmpl);
        home        = root / "home";
        bundle      = root / "bundle";
        fs::create_directories(home);
        if (!shipped_ini.empty())
            write_file(bundle / "Zorvane" / "zorvane.ini", shipped_ini);
        if (with_caroots)
            write_file(bundle / "Zorvane" / "caroots" / "ca1.pem", "shipped ca 1\n");
        use();
    }
    ~sandbox()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A copy's destructor would remove the directory tree while the original still uses it.
    sandbox(const sandbox &)            = delete;
    sandbox &operator=(const sandbox &) = delete;

    // HOME is process-wide, so with several sandboxes alive the last one to call this is in
    // effect; call it again to switch back.
    void use() const
    {
        setenv("HOME", home.c_str(), 1);
        zorvane_set_bundle_dir(bundle.c_str());
    }
    fs::path work() const { return home / "Library" / "Application Support" / "Zorvane"; }
    fs::path ini() const { return work() / "zorvane.ini"; }
    fs::path orig() const { return work() / "zorvane-orig.ini"; }
    fs::path versioncode() const { return work() / "versioncode.txt"; }
};

using kv = std::map<std::string, std::string>;

inline zv_dict_t *to_zv(const kv &m)
{
    zv_dict_t *d = zv_dict_create();
    for (const auto &p : m)
        zv_dict_set_string(d, p.first.c_str(), p.second.c_str());
    return d;
}

inline kv from_zv(const zv_dict_t *d)
{
    kv out;
    for (size_t i = 0; i < zv_dict_len(d); i++) {
        char *v = zv_dict_text_at(d, i);
        out[zv_dict_key_at(d, i)] = v != nullptr ? v : "";
        // The text was copied into the map above, so the string obtained for this entry can go; a
        // null text is recorded as "".
        M_free(v);
    }
    return out;
}

// Runs a request through the exported call; "<nil>" marks a nil answer.
inline kv run(const kv &request)
{
    zv_dict_t *req = to_zv(request);
    zv_dict_t *ans = zorvane_run_trans(req);
    zv_dict_destroy(req);
    if (ans == nullptr)
        return {{"<nil>", ""}};
    kv out = from_zv(ans);
    zv_dict_destroy(ans);
    return out;
}

// Keeps a missing key ("<absent>") distinct from a key whose value is empty.
inline std::string get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it != m.end() ? it->second : "<absent>";
}

// Runs f in a forked child; its failures fail the test. The parent stays
// single-threaded so that the fork is clean.
template <typename F>
void in_child(F f)
{
    // Output still buffered at the fork would otherwise be written by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        f();
        std::fflush(nullptr);
        // _exit skips the destructors of objects inherited from the parent, so the child does not
        // delete a sandbox the parent still uses. HasFailure also sees failures recorded before
        // the fork.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so WIFEXITED is tested first and a crash
    // counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

#endif
