// Directories: creation, walking, entry lists, copy, move and delete.
#include <gtest/gtest.h>

#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>

#include "fs_scratch.hpp"

#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <utility>
#include <vector>

namespace {

// Exercises the directory side of the library on real trees: making directories, walking with
// filters, sorting entry lists, and copying, moving and deleting with progress reports. Walk tests
// pass a walked object through the callback's thunk and then compare the recorded name and result
// pairs. Progress tests set g_log to a local progress_log before the call, and on_progress fills
// it and decides whether the operation goes on. Each test builds its tree in an fs_scratch and
// checks the disk afterwards as well as the returned code.
struct walked {
    std::vector<std::pair<std::string, int>> items; /* name, result */
    size_t                                   stop_after = SIZE_MAX;
};

// Records one entry and frees it: the callback owns the entry it is given, so the name is copied
// into the vector before the destroy. It returns false once stop_after items are held; with
// stop_after 2 the second call evaluates 2 < 2 and ends the walk.
bool collect(const char *, M_fs_dir_entry_t *e, M_fs_error_t res, void *thunk)
{
    auto *w = static_cast<walked *>(thunk);
    w->items.emplace_back(M_fs_dir_entry_get_name(e), static_cast<int>(res));
    M_fs_dir_entry_destroy(e);
    return w->items.size() < w->stop_after;
}

// Runs a walk with no stop limit and returns the entries in the order they were reported, which
// the order checks rely on.
std::vector<std::pair<std::string, int>> walk(const std::string &path, const char *pattern, uint32_t flags)
{
    walked w;
    M_fs_dir_walk(path.c_str(), pattern, flags, collect, &w);
    return w.items;
}

// Copies the library's string list and frees it. The result is sorted because the order in which a
// file system lists names is not fixed.
std::vector<std::string> strs(const std::string &path, const char *pattern, uint32_t flags)
{
    std::vector<std::string> v;
    M_list_str_t            *l = M_fs_dir_walk_strs(path.c_str(), pattern, flags);
    for (size_t i = 0; i < M_list_str_len(l); i++)
        v.emplace_back(M_list_str_at(l, i));
    M_list_str_destroy(l);
    std::sort(v.begin(), v.end());
    return v;
}

// Returns the first position of name. SIZE_MAX means absent and is larger than any real position.
size_t index_of(const std::vector<std::pair<std::string, int>> &v, const std::string &name)
{
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i].first == name)
            return i;
    }
    return SIZE_MAX;
}

// What on_progress has seen. paths grows by one for each report, while the numbers are overwritten
// and so end up holding the values of the last report. cancel_at is the number of the report that
// gets a refusal; its default never cancels.
struct progress_log {
    std::vector<std::string> paths;
    uint64_t                 last_count = 0;
    uint64_t                 count_total = 0;
    uint64_t                 size_total  = 0;
    uint64_t                 size_total_progress = 0;
    size_t                   cancel_at           = SIZE_MAX;
};
// The progress callback takes no user pointer, so the current log is reached through this global.
// It points at a local of the running test and must be set before on_progress is passed to a call;
// the tests clear it when they are done.
progress_log *g_log = nullptr;

// Appends the path first and compares afterwards, so cancel_at 1 refuses the very first report (1
// < 1 is false) and cancel_at 4 lets three pass.
bool on_progress(const M_fs_progress_t *p)
{
    g_log->paths.emplace_back(M_fs_progress_get_path(p));
    g_log->last_count          = M_fs_progress_get_count(p);
    g_log->count_total         = M_fs_progress_get_count_total(p);
    g_log->size_total          = M_fs_progress_get_size_total(p);
    g_log->size_total_progress = M_fs_progress_get_size_total_progess(p);
    return g_log->paths.size() < g_log->cancel_at;
}

// Short names for the walk filters, so that the combinations in the tests stay readable. A kind of
// entry is reported only when its bit is set.
constexpr uint32_t F   = M_FS_DIR_WALK_FILTER_FILE;
constexpr uint32_t D   = M_FS_DIR_WALK_FILTER_DIR;
constexpr uint32_t L   = M_FS_DIR_WALK_FILTER_SYMLINK;
constexpr uint32_t HID = M_FS_DIR_WALK_FILTER_HIDDEN;
constexpr uint32_t REC = M_FS_DIR_WALK_FILTER_RECURSE;
constexpr uint32_t FOL = M_FS_DIR_WALK_FILTER_FOLLOWSYMLINK;
constexpr uint32_t SET = M_FS_DIR_WALK_FILTER_AS_SET;

} // namespace

TEST(FsDir, Mkdir)
{
    fs_scratch s;
    // The umask is fixed so that the default modes are known: 0777 without 022 gives the 0755
    // expected below.
    const mode_t old = umask(022);
    EXPECT_EQ(M_fs_dir_mkdir(s.dir().c_str(), false, nullptr), M_FS_ERROR_ISDIR);
    // Without the parents flag a missing parent is an error, and the first missing level must not
    // be created either.
    EXPECT_EQ(M_fs_dir_mkdir(s.path("a/b/c").c_str(), false, nullptr), M_FS_ERROR_DNE);
    EXPECT_FALSE(s.exists("a"));
    EXPECT_EQ(M_fs_dir_mkdir(s.path("a/b/c").c_str(), true, nullptr), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.mode("a"), 0755u);
    EXPECT_EQ(s.mode("a/b/c"), 0755u);
    s.write("file", "x");
    // The error tells what is in the way: a file at the final name gives FILE_EXISTS, while a file
    // used as a parent gives NOTDIR. An existing directory gave ISDIR above.
    EXPECT_EQ(M_fs_dir_mkdir(s.path("file").c_str(), false, nullptr), M_FS_ERROR_FILE_EXISTS);
    EXPECT_EQ(M_fs_dir_mkdir(s.path("file/sub").c_str(), true, nullptr), M_FS_ERROR_NOTDIR);
    EXPECT_EQ(M_fs_dir_mkdir("/", false, nullptr), M_FS_ERROR_GENERIC);
    // With the umask cleared, the mode on disk shows exactly what the permissions object asked
    // for: read, write and execute for the user, hence 0700.
    umask(0);
    M_fs_perms_t *p = M_fs_perms_create();
    M_fs_perms_set_mode(p, M_FS_PERMS_MODE_READ | M_FS_PERMS_MODE_WRITE | M_FS_PERMS_MODE_EXEC, M_FS_PERMS_WHO_USER,
                        M_FS_PERMS_TYPE_EXACT);
    EXPECT_EQ(M_fs_dir_mkdir(s.path("p").c_str(), false, p), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.mode("p"), 0700u);
    M_fs_perms_destroy(p);
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    umask(old);

    // The link's own name comes first and its target second. The second call finds the name taken.
    EXPECT_EQ(M_fs_symlink(s.path("ln").c_str(), "a"), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(M_fs_symlink(s.path("ln").c_str(), "a"), M_FS_ERROR_FILE_EXISTS);
    EXPECT_EQ(M_fs_symlink("", "a"), M_FS_ERROR_INVALID);
}

TEST(FsDir, WalkOrderAndFilters)
{
    fs_scratch s;
    s.write("x", "1");
    s.write("b/y", "22");
    s.write("b/.h", "");
    s.write("c/CERT.PEM", "");
    s.write("c/key.pem", "");
    s.write("c/d/z.pem", "");
    s.link("lnk", "x");

    using W = std::vector<std::pair<std::string, int>>;
    // Neither b/.h nor lnk appears, since hidden entries and links have filter bits of their own
    // that are not given here. Names are relative to the walked directory.
    W only_files = walk(s.dir(), "*", F | REC);
    std::sort(only_files.begin(), only_files.end());
    EXPECT_EQ(only_files, (W{{"b/y", 0}, {"c/CERT.PEM", 0}, {"c/d/z.pem", 0}, {"c/key.pem", 0}, {"x", 0}}));

    W with_dirs = walk(s.dir(), "", F | D | REC);
    // Five visible files plus the directories b, c and c/d make eight.
    EXPECT_EQ(with_dirs.size(), 8u);
    // A directory is reported after everything inside it, so a consumer that deletes while walking
    // finds each directory already handled below.
    EXPECT_LT(index_of(with_dirs, "b/y"), index_of(with_dirs, "b"));
    EXPECT_LT(index_of(with_dirs, "c/d/z.pem"), index_of(with_dirs, "c/d"));
    EXPECT_LT(index_of(with_dirs, "c/d"), index_of(with_dirs, "c"));

    W top = walk(s.dir(), nullptr, F | D | L);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (W{{"b", 0}, {"c", 0}, {"lnk", 0}, {"x", 0}}));

    // The reported name starts with b/, yet the pattern .* matches, so it is held against the last
    // part of the path and not against the whole relative name.
    W hidden = walk(s.dir(), ".*", F | REC | HID);
    EXPECT_EQ(hidden, (W{{"b/.h", 0}}));

    // With this mask CERT.PEM matches the lower-case pattern and the directory d is entered. With
    // F alone, on the next line, the comparison is case-sensitive and stays at the top level.
    EXPECT_EQ(strs(s.path("c"), "*.pem", 0x1321), (std::vector<std::string>{"CERT.PEM", "d/z.pem", "key.pem"}));
    EXPECT_EQ(strs(s.path("c"), "*.pem", F), (std::vector<std::string>{"key.pem"}));
    // The string form marks directories with a trailing slash, unlike the entry names seen through
    // collect.
    EXPECT_EQ(strs(s.dir(), "?", D), (std::vector<std::string>{"b/", "c/"}));
    EXPECT_TRUE(strs(s.dir(), "nothing*", F | REC).empty());

    /* Stopping from the callback ends the walk. */
    walked w;
    w.stop_after = 2;
    M_fs_dir_walk(s.dir().c_str(), "*", F | D | REC, collect, &w);
    EXPECT_EQ(w.items.size(), 2u);

    /* Entries carry type, link target and, when asked, information. */
    M_fs_dir_entries_t *e = M_fs_dir_walk_entries(s.dir().c_str(), "*", F | L | M_FS_DIR_WALK_FILTER_READ_INFO_BASIC);
    ASSERT_NE(e, nullptr);
    // Sorting by name puts lnk before x, which is why index 0 is the link and index 1 the file
    // below.
    M_fs_dir_entries_sort(e, M_FS_DIR_SORT_NAME_CMP, true, M_FS_DIR_SORT_NONE, true);
    ASSERT_EQ(M_fs_dir_entries_len(e), 2u);
    EXPECT_STREQ(M_fs_dir_entry_get_name(M_fs_dir_entries_at(e, 0)), "lnk");
    EXPECT_EQ(M_fs_dir_entry_get_type(M_fs_dir_entries_at(e, 0)), M_FS_TYPE_SYMLINK);
    EXPECT_STREQ(M_fs_dir_entry_get_resolved_name(M_fs_dir_entries_at(e, 0)), "x");
    // The file x holds the single character 1, hence size 1. The info is there because
    // READ_INFO_BASIC was asked for.
    EXPECT_EQ(M_fs_info_get_size(M_fs_dir_entry_get_info(M_fs_dir_entries_at(e, 1))), 1u);
    M_fs_dir_entries_destroy(e);
    // A directory that cannot be walked yields null, not an empty list.
    EXPECT_EQ(M_fs_dir_walk_entries(s.path("missing").c_str(), "*", F), nullptr);
}

TEST(FsDir, WalkLinksAndLoops)
{
    fs_scratch s;
    s.write("w/f", "");
    // Two links leave w: self leads back to w, and away leads to a directory outside it. Together
    // they cover loop detection and the jail flags.
    s.link("w/self", s.path("w"));
    s.write("out/o", "");
    s.link("w/away", s.path("out"));

    using W = std::vector<std::pair<std::string, int>>;
    /* A link back to the walked directory: one loop report, no second descent. */
    W loop = walk(s.path("w"), "*", F | D | REC | FOL | M_FS_DIR_WALK_FILTER_JAIL_SKIP);
    // Counts the entries that carry LINK_LOOP as their result; the walk goes on after such an
    // entry.
    size_t loops = 0;
    for (auto &i : loop)
        loops += i.second == M_FS_ERROR_LINK_LOOP ? 1 : 0;
    EXPECT_EQ(loops, 1u);
    EXPECT_EQ(index_of(loop, "out/o"), SIZE_MAX); /* outside: skipped */

    // With SET the link back to w produces no error entry, and f is reported once although self
    // leads to it again.
    W set = walk(s.path("w"), "*", F | D | REC | FOL | SET | M_FS_DIR_WALK_FILTER_JAIL_SKIP);
    for (auto &i : set)
        EXPECT_EQ(i.second, 0) << i.first;
    EXPECT_EQ(std::count(set.begin(), set.end(), std::make_pair(std::string("f"), 0)), 1);

    /* Following the outward link reports its target under the name of its
     * parent directory. */
    W    follow = walk(s.path("w"), "*", F | REC | FOL);
    // The outside target is named from the parent of the walked directory, so its name begins with
    // the scratch directory's own last component, as in qfs_abc/out/o.
    const std::string parent = std::filesystem::path(s.dir()).filename().string();
    EXPECT_NE(index_of(follow, parent + "/out/o"), SIZE_MAX);

    /* Jail with "fail" stops at the first entry outside. */
    walked w;
    // No entry from the outside directory may have reached the callback by the time the walk
    // stops. The link is called away so that its own name does not contain the searched text.
    M_fs_dir_walk(s.path("w").c_str(), "*", F | D | REC | FOL | M_FS_DIR_WALK_FILTER_JAIL_FAIL, collect, &w);
    for (auto &i : w.items)
        EXPECT_EQ(i.first.find("out"), std::string::npos) << i.first;
}

TEST(FsDir, EntryListsAndSorting)
{
    fs_scratch s;
    s.write("old", "aaaa");
    s.write("new", "a");
    s.write("mid", "aa");
    s.write(".hid", "aaa");
    s.mkdir("Zdir");
    // Both access and modification time are set. 1000 for old and 2000 for mid and .hid put them
    // in a known order ahead of new and Zdir, which keep the current time.
    struct timeval tv[2] = {{1000, 0}, {1000, 0}};
    utimes(s.path("old").c_str(), tv);
    tv[0].tv_sec = tv[1].tv_sec = 2000;
    utimes(s.path("mid").c_str(), tv);
    utimes(s.path(".hid").c_str(), tv);

    // Reads the names in the list's present order, so the effect of a sort can be compared with a
    // plain vector.
    auto names = [](M_fs_dir_entries_t *e) {
        std::vector<std::string> v;
        for (size_t i = 0; i < M_fs_dir_entries_len(e); i++)
            v.emplace_back(M_fs_dir_entry_get_name(M_fs_dir_entries_at(e, i)));
        return v;
    };
    using V = std::vector<std::string>;
    M_fs_dir_entries_t *e = M_fs_dir_walk_entries(s.dir().c_str(), "*", F | D | HID | M_FS_DIR_WALK_FILTER_READ_INFO_BASIC);
    // Four files and one directory; .hid is counted only because HID is set.
    ASSERT_EQ(M_fs_dir_entries_len(e), 5u);

    // Each row gives a primary key with its direction, a secondary key with its direction, and the
    // expected names. In bytewise order Zdir comes before mid because upper-case letters have
    // lower codes, while without case it comes last. In the ISHIDDEN row .hid leads alone, and the
    // rest follow by name in descending order: old, new, mid, Zdir.
    struct {
        M_fs_dir_sort_t p;
        bool            pa;
        M_fs_dir_sort_t s;
        bool            sa;
        V               want;
    } cases[] = {
        {M_FS_DIR_SORT_NAME_CASECMP, true, M_FS_DIR_SORT_NONE, true, {".hid", "mid", "new", "old", "Zdir"}},
        {M_FS_DIR_SORT_NAME_CMP, true, M_FS_DIR_SORT_NONE, true, {".hid", "Zdir", "mid", "new", "old"}},
        {M_FS_DIR_SORT_NAME_CMP, false, M_FS_DIR_SORT_NONE, true, {"old", "new", "mid", "Zdir", ".hid"}},
        {M_FS_DIR_SORT_ISDIR, true, M_FS_DIR_SORT_NAME_CMP, true, {"Zdir", ".hid", "mid", "new", "old"}},
        {M_FS_DIR_SORT_ISHIDDEN, true, M_FS_DIR_SORT_NAME_CMP, false, {".hid", "old", "new", "mid", "Zdir"}},
        {M_FS_DIR_SORT_MTIME, true, M_FS_DIR_SORT_NAME_CMP, true, {"old", ".hid", "mid", "Zdir", "new"}},
        {M_FS_DIR_SORT_MTIME, true, M_FS_DIR_SORT_NAME_CMP, false, {"old", "mid", ".hid", "new", "Zdir"}},
    };
    // The same list is sorted again for each row, so every row starts from the order left by the
    // one before and must not depend on it.
    for (auto &c : cases) {
        M_fs_dir_entries_sort(e, c.p, c.pa, c.s, c.sa);
        V got = names(e);
        if (c.p == M_FS_DIR_SORT_MTIME) {
            /* "new" and "Zdir" share "now"; compare the settled prefix only. */
            EXPECT_EQ(V(got.begin(), got.begin() + 3), V(c.want.begin(), c.want.begin() + 3));
        } else {
            EXPECT_EQ(got, c.want) << c.p;
        }
    }
    M_fs_dir_entries_sort(e, M_FS_DIR_SORT_SIZE, true, M_FS_DIR_SORT_NONE, true);
    // The sizes are 1 for new, 2 for mid, 3 for .hid and 4 for old. Positions 0 and 3 follow as
    // long as the directory's own size sorts behind the files.
    EXPECT_EQ(names(e)[0], "new");
    EXPECT_EQ(names(e)[3], "old");

    /* take, remove, merge */
    M_fs_dir_entry_t *taken = M_fs_dir_entries_take_at(e, 0);
    // The taken entry has left the list and now belongs to the caller, until the insert below
    // hands it to the other list.
    EXPECT_EQ(M_fs_dir_entries_len(e), 4u);
    M_fs_dir_entries_t *other = M_fs_dir_entries_create();
    M_fs_dir_entries_insert(other, taken);
    // The merge consumes other: its entry moves over, 4 + 1 = 5, and other is not destroyed here
    // or used again.
    M_fs_dir_entries_merge(&e, other);
    EXPECT_EQ(M_fs_dir_entries_len(e), 5u);
    // Both ends of the range are included, so 1 to 2 removes two entries and leaves three.
    EXPECT_TRUE(M_fs_dir_entries_remove_range(e, 1, 2));
    EXPECT_EQ(M_fs_dir_entries_len(e), 3u);
    EXPECT_TRUE(M_fs_dir_entries_remove_at(e, 0));
    // An index past the end returns false and changes nothing; two entries remain, as the final
    // length shows.
    EXPECT_FALSE(M_fs_dir_entries_remove_at(e, 9));
    M_fs_dir_entries_t *none = nullptr;
    // Merging into a null list hands over e as a whole, so only none is destroyed at the end.
    M_fs_dir_entries_merge(&none, e);
    EXPECT_EQ(M_fs_dir_entries_len(none), 2u);
    M_fs_dir_entries_destroy(none);
}

TEST(FsDir, CopyTreesWithProgress)
{
    fs_scratch s;
    s.write("src/a.txt", std::string(3000, 'a'));
    s.write("src/sub/.b", "bb");
    s.mkdir("src/empty");
    s.link("src/ln", "a.txt");
    // 0604 is a mode that a usual umask would not produce, so finding it on the copy shows that
    // permissions were carried over.
    ASSERT_EQ(chmod(s.path("src/a.txt").c_str(), 0604), 0);

    progress_log log;
    g_log = &log;
    ASSERT_EQ(M_fs_copy(s.path("src").c_str(), s.path("dst").c_str(), M_FS_FILE_MODE_PRESERVE_PERMS, on_progress,
                        M_FS_PROGRESS_COUNT | M_FS_PROGRESS_SIZE_TOTAL | M_FS_PROGRESS_SIZE_CUR),
              M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("dst/a.txt"), std::string(3000, 'a'));
    EXPECT_EQ(s.read("dst/sub/.b"), "bb");
    EXPECT_TRUE(s.exists("dst/empty"));
    // The link is copied as a link with its text unchanged. Being relative, it now points at the
    // copy of a.txt inside dst.
    EXPECT_EQ(std::filesystem::read_symlink(s.path("dst/ln")).string(), "a.txt");
    EXPECT_EQ(s.mode("dst/a.txt"), 0604u);
    // Reports name the destination, beginning with the top directory.
    EXPECT_EQ(log.paths.front(), s.path("dst"));
    // The four single steps are src itself, sub, empty and the link ln. The 3000 bytes of a.txt
    // take three steps and the two bytes of .b take one, 8 in all.
    EXPECT_EQ(log.count_total, 4u + 3u + 1u); /* dirs and link, 3 + 1 blocks */
    // The last report must bring both the count and the bytes exactly to their announced totals.
    EXPECT_EQ(log.last_count, log.count_total);
    EXPECT_EQ(log.size_total_progress, log.size_total);

    /* Counting alone still counts file blocks. */
    log = progress_log{};
    // g_log still points at log, because the log was reset by assignment and not replaced.
    ASSERT_EQ(M_fs_copy(s.path("src").c_str(), s.path("dst2").c_str(), 0, on_progress, M_FS_PROGRESS_COUNT),
              M_FS_ERROR_SUCCESS);
    EXPECT_EQ(log.count_total, 8u);
    EXPECT_EQ(log.last_count, 8u);

    /* Onto an existing file without overwrite: 11 and both untouched. */
    s.write("other", "keep");
    EXPECT_EQ(M_fs_copy(s.path("src/a.txt").c_str(), s.path("other").c_str(), 0, nullptr, 0), M_FS_ERROR_FILE_EXISTS);
    EXPECT_EQ(s.read("other"), "keep");
    EXPECT_EQ(M_fs_copy(s.path("src/a.txt").c_str(), s.path("other").c_str(), M_FS_FILE_MODE_OVERWRITE, nullptr, 0),
              M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("other").size(), 3000u);

    /* A file onto an existing directory lands inside it. */
    s.mkdir("into");
    // The destination stands for into/a.txt, with the last part of the source name added.
    EXPECT_EQ(M_fs_copy(s.path("src/a.txt").c_str(), s.path("into").c_str(), 0, nullptr, 0), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("into/a.txt").size(), 3000u);

    /* Never onto itself, even with overwrite. */
    EXPECT_EQ(M_fs_copy(s.path("other").c_str(), s.path("other").c_str(), M_FS_FILE_MODE_OVERWRITE, nullptr, 0),
              M_FS_ERROR_INVALID);
    // Opening the destination for overwriting would empty the source before it is read, so the
    // size is checked as well as the error.
    EXPECT_EQ(s.read("other").size(), 3000u);
    EXPECT_EQ(M_fs_copy(s.path("src").c_str(), s.path("src").c_str(), M_FS_FILE_MODE_OVERWRITE, nullptr, 0),
              M_FS_ERROR_INVALID);
    EXPECT_EQ(s.read("src/a.txt").size(), 3000u);
    EXPECT_EQ(M_fs_copy("", s.path("x").c_str(), 0, nullptr, 0), M_FS_ERROR_INVALID);
    EXPECT_EQ(M_fs_copy(s.path("missing").c_str(), s.path("x").c_str(), 0, nullptr, 0), M_FS_ERROR_DNE);
    g_log = nullptr;
}

// Copying with permissions kept takes files whose owner this system does
// not know, both for root (who could hand the copy to that owner) and for an
// unprivileged user (who cannot).
TEST(FsDir, CopyKeepsEntriesOfUnknownOwners)
{
    // Only root may give files away with chown, and the whole setup depends on that.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can hand a file to an unknown owner";
    fs_scratch s;
    s.write("src/orphan", "data");
    s.write("src/sub/orphan2", "more");
    // The test needs an id without an account; if 54321 had one, the M_fs_info check below would
    // find the owner and succeed.
    ASSERT_EQ(chown(s.path("src/orphan").c_str(), 54321, 54321), 0);
    ASSERT_EQ(chown(s.path("src/sub").c_str(), 54321, 54321), 0);
    // The unprivileged child owns neither orphan nor sub, so it depends on the bits for others: 4
    // to read the file and 5 to list and enter the directory.
    ASSERT_EQ(chmod(s.path("src/orphan").c_str(), 0604), 0);
    ASSERT_EQ(chmod(s.path("src/sub").c_str(), 0755), 0);
    // mkdtemp creates the directory with mode 0700, which would keep the child out of everything
    // below it.
    ASSERT_EQ(chmod(s.dir().c_str(), 0755), 0);
    /* The rest belongs to the unprivileged user, who may keep that owner. */
    for (const char *mine : {"src", "src/sub/orphan2"})
        ASSERT_EQ(chown(s.path(mine).c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0) << mine;
    s.mkdir("out");
    ASSERT_EQ(chown(s.path("out").c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);

    /* Full information of such a file fails, as documented ... */
    M_fs_info_t *info = nullptr;
    EXPECT_NE(M_fs_info(&info, s.path("src/orphan").c_str(), 0), M_FS_ERROR_SUCCESS);

    /* ... but a copy that keeps permissions must still take everything. */
    const std::string src = s.path("src");
    // Copies the tree and returns a reason on failure instead of using EXPECT, because a failure
    // recorded inside the forked child would not reach the parent. That way the same check serves
    // both users.
    auto copy = [&](const std::string &dst) -> std::string {
        if (M_fs_copy(src.c_str(), dst.c_str(), M_FS_FILE_MODE_PRESERVE_PERMS, nullptr, 0) != M_FS_ERROR_SUCCESS)
            return "copy failed";
        struct stat st;
        // read takes names relative to the scratch directory, so the directory and the slash after
        // it are cut off: /tmp/qfs_abc/dst becomes dst. A missing file reads as no text and so
        // fails the comparison too.
        if (s.read(dst.substr(s.dir().size() + 1) + "/orphan") != "data" ||
            s.read(dst.substr(s.dir().size() + 1) + "/sub/orphan2") != "more")
            return "contents lost";
        if (stat((dst + "/orphan").c_str(), &st) != 0 || (st.st_mode & 0777) != 0604)
            return "mode not kept";
        return "";
    };
    EXPECT_EQ(copy(s.path("dst")), "");
    // The second run writes below out, the only place here that was handed to the unprivileged
    // user as a destination. It also makes sure that root rights were really dropped.
    EXPECT_EQ(as_unprivileged([&] { return geteuid() == 0 ? std::string("still root") : copy(s.path("out/dst")); }),
              "");
    EXPECT_TRUE(s.exists("out/dst/sub/orphan2"));
}

TEST(FsDir, CopyCancelRemovesOnlyWhatItMade)
{
    fs_scratch s;
    // 5000 bytes are enough for several reports on one file, so a cancel can fall in the middle of
    // it.
    s.write("src/a", std::string(5000, 'a'));
    s.write("src/b", "b");

    // Each row copies to a name that does not exist yet, and dst_left tells whether the
    // destination may remain after the cancel.
    struct {
        const char *dst;
        uint32_t    mode;
        size_t      cancel_at;
        bool        dst_left;
    } cases[] = {
        {"fresh", 0, 1, false},                         /* cancelled on the first report */
        {"fresh2", 0, 4, false},                        /* cancelled part-way through a file */
        {"fresh3", M_FS_FILE_MODE_OVERWRITE, 4, true},  /* overwrite keeps partial results */
    };
    for (auto &c : cases) {
        // A new log for each row starts the report count at zero, which cancel_at depends on.
        progress_log log;
        log.cancel_at = c.cancel_at;
        g_log         = &log;
        EXPECT_EQ(M_fs_copy(s.path("src").c_str(), s.path(c.dst).c_str(), c.mode, on_progress, M_FS_PROGRESS_COUNT),
                  M_FS_ERROR_CANCELED);
        EXPECT_EQ(s.exists(c.dst), c.dst_left) << c.dst;
    }

    /* A file copied into an existing directory: a cancel removes the new
     * file only, never the directory the caller named. */
    s.mkdir("keep");
    s.write("keep/mine", "precious");
    progress_log log;
    log.cancel_at = 1;
    g_log         = &log;
    // keep is an existing directory, so the copy's target is keep/a. Cleaning up must stop at that
    // file.
    EXPECT_EQ(M_fs_copy(s.path("src/a").c_str(), s.path("keep").c_str(), 0, on_progress, 0), M_FS_ERROR_CANCELED);
    EXPECT_EQ(s.read("keep/mine"), "precious");
    EXPECT_FALSE(s.exists("keep/a"));

    /* Overwriting into an existing directory merges and keeps other files. */
    log = progress_log{};
    // The reset log no longer cancels. The contents of src go straight into keep, so b ends up at
    // keep/b and not below another src directory.
    EXPECT_EQ(M_fs_copy(s.path("src").c_str(), s.path("keep").c_str(), M_FS_FILE_MODE_OVERWRITE, on_progress, 0),
              M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("keep/mine"), "precious");
    EXPECT_EQ(s.read("keep/b"), "b");
    g_log = nullptr;
}

TEST(FsDir, MoveAndDelete)
{
    fs_scratch s;
    s.write("t/f", "data");
    s.link("l", "t/f");

    // The link itself is moved and its target stays where it was; the link text t/f is unchanged.
    EXPECT_EQ(M_fs_move(s.path("l").c_str(), s.path("l2").c_str(), 0, nullptr, 0), M_FS_ERROR_SUCCESS);
    EXPECT_FALSE(s.exists("l"));
    EXPECT_EQ(std::filesystem::read_symlink(s.path("l2")).string(), "t/f");
    EXPECT_EQ(s.read("t/f"), "data");

    progress_log log;
    g_log = &log;
    // Within one file system a directory moves in a single step, so there is one report whatever
    // the tree contains.
    EXPECT_EQ(M_fs_move(s.path("t").c_str(), s.path("u").c_str(), 0, on_progress, M_FS_PROGRESS_COUNT),
              M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("u/f"), "data");
    EXPECT_EQ(log.paths.size(), 1u);
    EXPECT_EQ(log.last_count, 1u);

    s.write("other", "x");
    EXPECT_EQ(M_fs_move(s.path("u/f").c_str(), s.path("other").c_str(), 0, nullptr, 0), M_FS_ERROR_FILE_EXISTS);
    EXPECT_EQ(s.read("other"), "x");
    EXPECT_EQ(M_fs_move(s.path("u/f").c_str(), s.path("other").c_str(), M_FS_FILE_MODE_OVERWRITE, nullptr, 0),
              M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("other"), "data");
    s.mkdir("d");
    // An existing directory as destination takes the file in under its own name, as with a copy.
    EXPECT_EQ(M_fs_move(s.path("other").c_str(), s.path("d").c_str(), 0, nullptr, 0), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("d/other"), "data");

    /* Delete: non-empty without children removes nothing. */
    s.write("del/.hidden", "h");
    s.write("del/sub/f", "ff");
    s.link("del/ln", "/etc");
    // The refusal comes before anything is removed, hidden files included.
    EXPECT_EQ(M_fs_delete(s.path("del").c_str(), false, nullptr, 0), M_FS_ERROR_GENERIC);
    EXPECT_TRUE(s.exists("del/.hidden"));

    log = progress_log{};
    // The second report cancels while the top directory, which goes last, is still there. What was
    // already deleted is not checked.
    log.cancel_at = 2;
    EXPECT_EQ(M_fs_delete(s.path("del").c_str(), true, on_progress, M_FS_PROGRESS_COUNT), M_FS_ERROR_CANCELED);
    EXPECT_TRUE(s.exists("del"));

    log = progress_log{};
    EXPECT_EQ(M_fs_delete(s.path("del").c_str(), true, on_progress, M_FS_PROGRESS_COUNT | M_FS_PROGRESS_SIZE_TOTAL),
              M_FS_ERROR_SUCCESS);
    EXPECT_FALSE(s.exists("del"));
    // Children go before their directory, so the last path reported is the tree's root.
    EXPECT_EQ(log.paths.back(), s.path("del"));
    EXPECT_EQ(log.last_count, log.count_total);
    EXPECT_EQ(log.size_total_progress, log.size_total);
    EXPECT_TRUE(std::filesystem::exists("/etc")); /* links are removed, never followed */

    /* A link to a directory: only the link goes. */
    s.write("kept/x", "x");
    s.link("tokept", "kept");
    EXPECT_EQ(M_fs_delete(s.path("tokept").c_str(), true, nullptr, 0), M_FS_ERROR_SUCCESS);
    // The contents behind the link are still there, even though deleting children was allowed.
    EXPECT_EQ(s.read("kept/x"), "x");
    EXPECT_EQ(M_fs_delete(s.path("missing").c_str(), true, nullptr, 0), M_FS_ERROR_DNE);

    /* A pipe inside the tree stays, and so does its directory. */
    s.mkdir("withpipe");
    // A fifo is not a kind of entry that the delete removes. The plain file beside it still goes,
    // and the call reports GENERIC because the directory could not be emptied.
    ASSERT_EQ(mkfifo(s.path("withpipe/p").c_str(), 0600), 0);
    s.write("withpipe/f", "f");
    EXPECT_EQ(M_fs_delete(s.path("withpipe").c_str(), true, nullptr, 0), M_FS_ERROR_GENERIC);
    EXPECT_TRUE(s.exists("withpipe/p"));
    EXPECT_FALSE(s.exists("withpipe/f"));
    g_log = nullptr;
}

TEST(FsDir, MoveAcrossDevices)
{
    fs_scratch  s;
    struct stat a;
    struct stat b;
    // A rename works only within one file system. The test therefore needs a writable directory
    // whose device number differs from that of the scratch directory.
    if (stat(s.dir().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to move to";
    // A writable array, since mkdtemp fills in the name in place. This directory lies outside the
    // fs_scratch and is removed by hand at the end.
    char other_tmpl[] = "/dev/shm/qfs_XXXXXX";
    ASSERT_NE(mkdtemp(other_tmpl), nullptr);
    const std::string other = other_tmpl;

    s.write("tree/a", std::string(4000, 'a'));
    s.write("tree/sub/b", "b");
    s.link("tree/ln", "a");

    /* Cancelled part-way: the source stays whole, nothing is left behind. */
    progress_log log;
    log.cancel_at = 2;
    g_log         = &log;
    // A cancelled move across devices returns GENERIC, where a cancelled copy returns CANCELED.
    // The source may only be deleted once the copy is complete, so it has to be whole here.
    EXPECT_EQ(M_fs_move(s.path("tree").c_str(), (other + "/t").c_str(), 0, on_progress, M_FS_PROGRESS_COUNT),
              M_FS_ERROR_GENERIC);
    EXPECT_EQ(s.read("tree/a").size(), 4000u);
    EXPECT_TRUE(s.exists("tree/sub/b"));
    EXPECT_FALSE(std::filesystem::exists(other + "/t"));

    // On success the source tree is gone, and the file, its size and the link text have all
    // arrived.
    EXPECT_EQ(M_fs_move(s.path("tree").c_str(), (other + "/t").c_str(), 0, nullptr, 0), M_FS_ERROR_SUCCESS);
    EXPECT_FALSE(s.exists("tree"));
    EXPECT_EQ(std::filesystem::file_size(other + "/t/a"), 4000u);
    EXPECT_EQ(std::filesystem::read_symlink(other + "/t/ln").string(), "a");
    std::filesystem::remove_all(other);
    g_log = nullptr;
}

TEST(FsDir, ProgressObject)
{
    M_fs_progress_t *p = M_fs_progress_create();
    M_fs_progress_set_path(p, "/x");
    M_fs_progress_set_type(p, M_FS_TYPE_DIR);
    M_fs_progress_set_result(p, M_FS_ERROR_IO);
    // The six numbers are 5, 4, 3, 2, 1 and 6, so the getters below must add up to 21.
    M_fs_progress_set_count_total(p, 5);
    M_fs_progress_set_count(p, 4);
    M_fs_progress_set_size_total(p, 3);
    M_fs_progress_set_size_total_progess(p, 2);
    M_fs_progress_set_size_current(p, 1);
    M_fs_progress_set_size_current_progress(p, 6);
    EXPECT_STREQ(M_fs_progress_get_path(p), "/x");
    EXPECT_EQ(M_fs_progress_get_type(p), M_FS_TYPE_DIR);
    EXPECT_EQ(M_fs_progress_get_result(p), M_FS_ERROR_IO);
    EXPECT_EQ(M_fs_progress_get_count_total(p) + M_fs_progress_get_count(p) + M_fs_progress_get_size_total(p) +
                  M_fs_progress_get_size_total_progess(p) + M_fs_progress_get_size_current(p) +
                  M_fs_progress_get_size_current_progress(p),
              21u);
    // Clearing resets the fields but keeps the object, which still has to be destroyed.
    M_fs_progress_clear(p);
    EXPECT_EQ(M_fs_progress_get_path(p), nullptr);
    EXPECT_EQ(M_fs_progress_get_count(p), 0u);
    M_fs_progress_destroy(p);
    // Asked without an object, the result getter answers INVALID, which cannot be mistaken for
    // success.
    EXPECT_EQ(M_fs_progress_get_result(nullptr), M_FS_ERROR_INVALID);
}
