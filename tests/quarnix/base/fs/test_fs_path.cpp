// Paths: the model, joining, splitting and normalisation.
#include <gtest/gtest.h>

#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>

#include "fs_scratch.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Holds one environment variable at a chosen value for the lifetime of the object, then restores
// the former state. Because the destructor does the restoring, a test that leaves early through a
// failed ASSERT still puts the variable back.
class env_pin {
public:
    env_pin(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_            = old != nullptr;
        // The old value must be copied here, before setenv or unsetenv runs, since either may
        // invalidate the string getenv returned.
        if (had_)
            old_ = old;
        // A null value removes the variable, which is not the same as pinning it to "":
        // NormaliseText expects an error for the first and a dropped component for the second.
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~env_pin()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    // Tells a variable that was absent from one that was set but empty; old_ is "" in both cases.
    bool        had_ = false;
};

std::vector<std::string> components(const char *path, M_fs_system_t t)
{
    // The list belongs to this helper. Its strings are copied into the vector before the list is
    // destroyed, so callers can compare by value and have nothing to free.
    M_list_str_t            *l = M_fs_path_componentize_path(path, t);
    std::vector<std::string> v;
    for (size_t i = 0; i < M_list_str_len(l); i++)
        v.emplace_back(M_list_str_at(l, i));
    M_list_str_destroy(l);
    return v;
}

std::string norm(const char *path, uint32_t flags, M_fs_system_t t = M_FS_SYSTEM_UNIX, M_fs_error_t want = M_FS_ERROR_SUCCESS)
{
    char        *out = nullptr;
    M_fs_error_t res = M_fs_path_norm(&out, path, flags, t);
    // This has to be EXPECT rather than ASSERT, because a fatal assertion needs a function
    // returning void. A wrong code is therefore reported and the text is still compared by the
    // caller; failing cases expect "<null>" there.
    EXPECT_EQ(res, want) << path;
    return take_str(out);
}

} // namespace

TEST(FsPath, ModelAndErrors)
{
    // The AUTO expectations in this test hold where the library resolves AUTO to the Unix model:
    // separator '/' and a path limit of 1024.
    EXPECT_EQ(M_fs_path_get_system_type(M_FS_SYSTEM_AUTO), M_FS_SYSTEM_UNIX);
    EXPECT_EQ(M_fs_path_get_system_type(M_FS_SYSTEM_WINDOWS), M_FS_SYSTEM_WINDOWS);
    EXPECT_EQ(M_fs_path_get_system_sep(M_FS_SYSTEM_WINDOWS), '\\');
    EXPECT_EQ(M_fs_path_get_system_sep(M_FS_SYSTEM_AUTO), '/');
    EXPECT_EQ(M_fs_path_get_path_max(M_FS_SYSTEM_AUTO), 1024u);

    struct {
        const char   *p;
        M_fs_system_t t;
        bool          abs;
    } abs_cases[] = {{"/a", M_FS_SYSTEM_AUTO, true},        {"a", M_FS_SYSTEM_UNIX, false},
                     {"", M_FS_SYSTEM_UNIX, false},         {nullptr, M_FS_SYSTEM_UNIX, false},
                     {"C:\\x", M_FS_SYSTEM_WINDOWS, true},  {"\\\\srv\\s", M_FS_SYSTEM_WINDOWS, true},
                     {"\\x", M_FS_SYSTEM_WINDOWS, false},   {"C:\\x", M_FS_SYSTEM_UNIX, false}};
    // The same text can change meaning with the model: "C:\x" is absolute for Windows and relative
    // for Unix. A lone leading backslash names no drive and counts as relative, as do the empty
    // and the null path.
    for (auto &c : abs_cases)
        EXPECT_EQ(M_fs_path_isabs(c.p, c.t), c.abs) << (c.p ? c.p : "NULL");
    EXPECT_TRUE(M_fs_path_isunc("\\\\x"));
    EXPECT_FALSE(M_fs_path_isunc("\\x"));

    struct {
        int          err;
        M_fs_error_t code;
    } errs[] = {{0, M_FS_ERROR_SUCCESS},       {E2BIG, M_FS_ERROR_INVALID},       {ENOSYS, M_FS_ERROR_INVALID},
                {EPERM, M_FS_ERROR_PERMISSION}, {EACCES, M_FS_ERROR_PERMISSION},   {ENOTSUP, M_FS_ERROR_NOT_SUPPORTED},
                {EIO, M_FS_ERROR_IO},           {ESPIPE, M_FS_ERROR_SEEK},         {EROFS, M_FS_ERROR_READONLY},
                {EDQUOT, M_FS_ERROR_QUOTA},     {ENOENT, M_FS_ERROR_DNE},          {ENAMETOOLONG, M_FS_ERROR_NAMETOOLONG},
                {EEXIST, M_FS_ERROR_FILE_EXISTS}, {EFBIG, M_FS_ERROR_FILE_2BIG},   {ENFILE, M_FS_ERROR_FILE_2MANY},
                {EMFILE, M_FS_ERROR_FILE_2MANY}, {EISDIR, M_FS_ERROR_ISDIR},       {ENOTDIR, M_FS_ERROR_NOTDIR},
                {ENOTEMPTY, M_FS_ERROR_DIR_NOTEMPTY}, {ELOOP, M_FS_ERROR_LINK_LOOP}, {EMLINK, M_FS_ERROR_LINK_2MANY},
                {EXDEV, M_FS_ERROR_NOT_SAMEDEV}, {EBADF, M_FS_ERROR_GENERIC}};
    // Several system errors share one code, such as EPERM and EACCES, so the mapping cannot be
    // turned back into an errno. EBADF is the row that expects the generic code.
    for (auto &e : errs)
        EXPECT_EQ(M_fs_error_from_syserr(e.err), e.code) << e.err;
}

TEST(FsPath, ComponentsAndJoining)
{
    using V = std::vector<std::string>;
    // A leading separator leaves an empty first component, which is what marks the path as
    // absolute; doubled and trailing separators add nothing. Hence "/a//b/" gives "", "a", "b".
    EXPECT_EQ(components("/a//b/", M_FS_SYSTEM_UNIX), (V{"", "a", "b"}));
    EXPECT_EQ(components("a\\b/c", M_FS_SYSTEM_UNIX), (V{"a", "b", "c"}));
    EXPECT_EQ(components("\\\\srv\\share", M_FS_SYSTEM_WINDOWS), (V{"", "srv", "share"}));
    EXPECT_EQ(components("C:\\x", M_FS_SYSTEM_WINDOWS), (V{"C:", "x"}));
    // With the Windows model a single leading slash leaves no empty component, unlike the double
    // backslash of a UNC path above.
    EXPECT_EQ(components("/x", M_FS_SYSTEM_WINDOWS), (V{"x"}));

    /* Components joined back. */
    struct {
        const char   *path;
        M_fs_system_t t;
        const char   *joined;
    } round[] = {
        {"/a//b/", M_FS_SYSTEM_UNIX, "/a/b"},           {"/", M_FS_SYSTEM_UNIX, "/"},
        {"a/b", M_FS_SYSTEM_AUTO, "a/b"},               {"\\\\srv\\share", M_FS_SYSTEM_WINDOWS, "\\\\srv\\share"},
        {"C:", M_FS_SYSTEM_WINDOWS, "C:\\"},            {"C:\\a\\b", M_FS_SYSTEM_WINDOWS, "C:\\a\\b"},
    };
    // Splitting and joining tidies the text as well: "/a//b/" comes back as "/a/b", and a bare
    // "C:" gains its root backslash.
    for (auto &c : round) {
        M_list_str_t *l = M_fs_path_componentize_path(c.path, c.t);
        EXPECT_EQ(take_str(M_fs_path_join_parts(l, c.t)), c.joined) << c.path;
        M_list_str_destroy(l);
    }
    M_list_str_t *empty = M_list_str_create(M_LIST_STR_NONE);
    // A list with no components joins to null, while one holding a single empty component is a
    // root, written as two backslashes under Windows.
    EXPECT_EQ(M_fs_path_join_parts(empty, M_FS_SYSTEM_UNIX), nullptr);
    M_list_str_insert(empty, "");
    EXPECT_EQ(take_str(M_fs_path_join_parts(empty, M_FS_SYSTEM_WINDOWS)), "\\\\");
    M_list_str_destroy(empty);
    // The number is the count of strings that follow. It must match them, since variadic arguments
    // carry no count of their own.
    EXPECT_EQ(take_str(M_fs_path_join_vparts(M_FS_SYSTEM_UNIX, 3, "", "usr", "lib")), "/usr/lib");
    EXPECT_EQ(take_str(M_fs_path_join_vparts(M_FS_SYSTEM_WINDOWS, 2, "a", "b")), "a\\b");

    struct {
        const char   *a;
        const char   *b;
        M_fs_system_t t;
        const char   *want;
    } joins[] = {
        {"/var", "log", M_FS_SYSTEM_AUTO, "/var/log"},  {"/var/", "log", M_FS_SYSTEM_UNIX, "/var/log"},
        {"/var", "/etc", M_FS_SYSTEM_UNIX, "/etc"},     {"x", "", M_FS_SYSTEM_UNIX, "x"},
        {nullptr, nullptr, M_FS_SYSTEM_UNIX, ""},       {"", "x", M_FS_SYSTEM_UNIX, "x"},
        {"C:\\a", "b", M_FS_SYSTEM_WINDOWS, "C:\\a\\b"}, {"a", "D:\\b", M_FS_SYSTEM_WINDOWS, "D:\\b"},
    };
    // An absolute second path replaces the first, so "/var" and "/etc" give "/etc". An empty part
    // adds no separator, and two null parts give an empty string rather than null.
    for (auto &j : joins)
        EXPECT_EQ(take_str(M_fs_path_join(j.a, j.b, j.t)), j.want);

    EXPECT_EQ(take_str(M_fs_path_join_resolved("/a/b", "lnk", "t", M_FS_SYSTEM_UNIX)), "/a/b/t");
    EXPECT_EQ(take_str(M_fs_path_join_resolved("/a/b", "lnk", "/abs", M_FS_SYSTEM_UNIX)), "/abs");
    // The target takes the place of the link's last component: "sub/lnk" becomes "sub/../t" below
    // "/a". The ".." is left for a later normalisation, and an absolute target drops everything
    // before it.
    EXPECT_EQ(take_str(M_fs_path_join_resolved("/a", "sub/lnk", "../t", M_FS_SYSTEM_UNIX)), "/a/sub/../t");
    EXPECT_EQ(M_fs_path_join_resolved("", nullptr, "", M_FS_SYSTEM_UNIX), nullptr);
}

TEST(FsPath, Split)
{
    struct {
        const char   *path;
        M_fs_system_t t;
        const char   *dir;
        const char   *base;
    } cases[] = {
        {"file", M_FS_SYSTEM_UNIX, "<null>", "file"}, {"/", M_FS_SYSTEM_UNIX, "/", "<null>"},
        {"", M_FS_SYSTEM_UNIX, ".", "<null>"},        {"/a", M_FS_SYSTEM_UNIX, "/", "a"},
        {"a/b/", M_FS_SYSTEM_UNIX, "a", "b"},         {"/x/y/z", M_FS_SYSTEM_UNIX, "/x/y", "z"},
        {"C:\\d\\f", M_FS_SYSTEM_WINDOWS, "C:\\d", "f"}, {"C:", M_FS_SYSTEM_WINDOWS, "C:\\", "<null>"},
    };
    // A trailing separator does not count as an empty name, so "a/b/" splits into "a" and "b". A
    // root has a directory part but no base, and a bare "file" has a base but no directory; the
    // empty path still gives ".".
    for (auto &c : cases) {
        EXPECT_EQ(take_str(M_fs_path_dirname(c.path, c.t)), c.dir) << c.path;
        EXPECT_EQ(take_str(M_fs_path_basename(c.path, c.t)), c.base) << c.path;
    }
    EXPECT_TRUE(M_fs_path_ishidden("/a/.hidden", nullptr));
    EXPECT_TRUE(M_fs_path_ishidden(".x/", nullptr));
    // The last component alone decides: a hidden parent directory does not make "b" hidden.
    EXPECT_FALSE(M_fs_path_ishidden("/.a/b", nullptr));
    EXPECT_FALSE(M_fs_path_ishidden("", nullptr));
}

TEST(FsPath, NormaliseText)
{
    // The pins are named objects so that they last until the test ends; an unnamed temporary would
    // restore the variable at the end of its own statement.
    env_pin home("HOME", "/Users/me");
    env_pin tmp("QFS_TMP", "/tmp/x");
    env_pin rel("QFS_REL", "b/c");
    env_pin blank("QFS_EMPTY", "");
    env_pin unset("QFS_UNSET", nullptr);

    // A ".." cancels the component before it, if there is one. In "a/../.." the first removes "a"
    // and the second has nothing left to remove, so ".." stays; at a root it vanishes, and a path
    // cancelled down to nothing becomes ".".
    struct {
        const char   *path;
        uint32_t      flags;
        M_fs_system_t t;
        M_fs_error_t  res;
        const char   *want;
    } cases[] = {
        {"a/./b/../c", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "a/c"},
        {"../x", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "../x"},
        {"/..", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "/"},
        {"a/../..", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, ".."},
        {"a/..", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "."},
        {"../../a/../b", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "../../b"},
        {"a/../b", M_FS_PATH_NORM_NOPARENT, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "a/../b"},
        {"$HOME/x", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "/Users/me/x"},
        {"%QFS_TMP%/y", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "/tmp/x/y"},
        {"a/$QFS_REL/..", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "a/b"},
        {"a/$QFS_EMPTY/b", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "a/b"},
        {"a/$/b/%%", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "a/b"},
        {"$QFS_UNSET/x", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_GENERIC, "<null>"},
        {"~/Library", M_FS_PATH_NORM_HOME, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "/Users/me/Library"},
        {"x/~", M_FS_PATH_NORM_HOME, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "x/~"},
        {"~/Library", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_SUCCESS, "~/Library"},
        {"", 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_INVALID, "<null>"},
        /* Windows mode. */
        {"C:/a/../b", 0, M_FS_SYSTEM_WINDOWS, M_FS_ERROR_SUCCESS, "C:\\b"},
        {"C:\\..\\x", 0, M_FS_SYSTEM_WINDOWS, M_FS_ERROR_SUCCESS, "C:\\x"},
        {"\\\\srv\\share\\.\\d", M_FS_PATH_NORM_RESOLVE_SYMLINK, M_FS_SYSTEM_WINDOWS, M_FS_ERROR_SUCCESS,
         "\\\\srv\\share\\d"},
        {"C:", 0, M_FS_SYSTEM_WINDOWS, M_FS_ERROR_SUCCESS, "C:\\"},
        {"a/./b", 0, M_FS_SYSTEM_WINDOWS, M_FS_ERROR_SUCCESS, "a\\b"},
    };
    // Variables are expanded before ".." is applied: "a/$QFS_REL/.." becomes "a/b/c/.." and then
    // "a/b", so a value of several components loses just its last one.
    for (auto &c : cases)
        EXPECT_EQ(norm(c.path, c.flags, c.t, c.res), c.want) << c.path;

    // 1023 characters pass and one more is refused, which fits a limit of 1024 that includes the
    // terminator.
    std::string long_path(1023, 'a');
    EXPECT_EQ(norm(long_path.c_str(), 0), long_path);
    long_path += "b";
    EXPECT_EQ(norm(long_path.c_str(), 0, M_FS_SYSTEM_UNIX, M_FS_ERROR_NAMETOOLONG), "<null>");

    EXPECT_EQ(take_str(M_fs_path_user_confdir(M_FS_SYSTEM_UNIX)), "/Users/me/Library/Application Support");
    EXPECT_EQ(M_fs_path_norm(nullptr, "a", 0, M_FS_SYSTEM_UNIX), M_FS_ERROR_INVALID);
}

TEST(FsPath, NormaliseOnDisk)
{
    fs_scratch s;
    s.mkdir("real/sub");
    s.write("real/sub/f", "x");
    s.link("l1", "real");        /* relative */
    s.link("l2", s.path("real/sub")); /* absolute */
    s.link("loopa", "loopb");
    s.link("loopb", "loopa");
    // Resolving this link makes the path longer each time: "grow/y" becomes "grow/x/y", then
    // "grow/x/x/y". No path ever repeats, yet the expected result is still a link loop.
    s.link("grow", "grow/x");
    s.link("dangling", "nowhere");

    const uint32_t R = M_FS_PATH_NORM_RESOLVE_SYMLINK;
    // The whole path is resolved, so these comparisons need a scratch directory whose own path
    // contains no links.
    EXPECT_EQ(norm(s.path("l1/sub/f").c_str(), R), s.path("real/sub/f"));
    // The link must be followed before ".." is applied: "l2" becomes "real/sub", ".." leads to
    // "real", and "sub" goes back down. Cancelling "l2/.." as text would give "sub" directly below
    // the scratch directory.
    EXPECT_EQ(norm(s.path("l2/../sub").c_str(), R), s.path("real/sub"));
    EXPECT_EQ(norm(s.path("l1/sub/f").c_str(), 0), s.path("l1/sub/f"));
    EXPECT_EQ(norm(s.path("loopa").c_str(), R, M_FS_SYSTEM_UNIX, M_FS_ERROR_LINK_LOOP), "<null>");
    EXPECT_EQ(norm(s.path("grow/y").c_str(), R, M_FS_SYSTEM_UNIX, M_FS_ERROR_LINK_LOOP), "<null>");
    // A link to a missing target still resolves with success; the final path need not exist.
    EXPECT_EQ(norm(s.path("dangling").c_str(), R), s.path("nowhere"));

    /* Relative paths are made absolute against the current directory. */
    char *cwd = nullptr;
    ASSERT_EQ(M_fs_path_get_cwd(&cwd), M_FS_ERROR_SUCCESS);
    // The current directory is shared by the whole process. Only EXPECT checks stand between this
    // change and the restoring call, so a failed check cannot leave later tests in the scratch
    // directory.
    ASSERT_EQ(M_fs_path_set_cwd(s.dir().c_str()), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(norm("l1/./sub", M_FS_PATH_NORM_ABSOLUTE | R), s.path("real/sub"));
    EXPECT_EQ(norm("x/..", M_FS_PATH_NORM_ABSOLUTE), s.dir());
    EXPECT_EQ(M_fs_path_set_cwd(cwd), M_FS_ERROR_SUCCESS);
    M_free(cwd);
    EXPECT_EQ(M_fs_path_set_cwd(""), M_FS_ERROR_INVALID);
    EXPECT_EQ(M_fs_path_set_cwd(s.path("missing").c_str()), M_FS_ERROR_DNE);

    // A non-null dummy start value shows that readlink itself stores null for a file that is not a
    // link, which it reports as success.
    char *target = reinterpret_cast<char *>(1);
    EXPECT_EQ(M_fs_path_readlink(&target, s.path("real/sub/f").c_str()), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(M_fs_path_readlink(&target, s.path("l1").c_str()), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(take_str(target), "real");
    EXPECT_EQ(M_fs_path_readlink(nullptr, "x"), M_FS_ERROR_INVALID);
}

TEST(FsPath, HomeAndTemporaryDirectories)
{
    {
        // Each block ends the life of its pin, so TMPDIR is restored before the next block changes
        // it. The first call returns the value with its slash, the second without.
        env_pin t("TMPDIR", "/var/tmp/");
        EXPECT_EQ(take_str(M_fs_path_mac_tmpdir()), "/var/tmp/");
        EXPECT_EQ(take_str(M_fs_path_tmpdir(M_FS_SYSTEM_AUTO)), "/var/tmp");
    }
    {
        env_pin t("TMPDIR", nullptr);
        EXPECT_EQ(take_str(M_fs_path_mac_tmpdir()), "/tmp/");
    }
    {
        env_pin h("HOME", nullptr);
        char   *home = M_fs_path_mac_home(); /* from the password database */
        // An account may have no entry to fall back on, so null is accepted and the check applies
        // just to a path that was found.
        if (home != nullptr) {
            EXPECT_EQ(home[0], '/');
        }
        M_free(home);
    }
    EXPECT_GE(M_fs_unx_getpw_r_size(), 16384u);
    EXPECT_GE(M_fs_unx_getgr_r_size(), 16384u);
}
