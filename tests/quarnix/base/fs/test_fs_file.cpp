// Files, file information and permissions on a scratch directory.
#include <gtest/gtest.h>

#include <quarnix/base/m_fs.h>

#include "fs_scratch.hpp"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises files, file information and permissions of the library against real files in an
// fs_scratch. The file tests write through the library and read back through the scratch helper,
// or the other way round, so that what is still in a buffer can be told from what has reached the
// disk. The permission tests build rule objects with perms_of, turn them into modes, apply them to
// files and merge them. Objects returned by the library are destroyed by the tests, except where a
// call takes them over.
const unsigned char *bytes(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// Builds a permissions object from two lists of who, mode bits and type. The first sets the
// general modes, the second the modes that apply to directories only. The setter takes the mode
// before who, so the order differs from that in the tuples. The caller owns the result.
M_fs_perms_t *perms_of(std::initializer_list<std::tuple<M_fs_perms_who_t, uint32_t, M_fs_perms_type_t>> file,
                       std::initializer_list<std::tuple<M_fs_perms_who_t, uint32_t, M_fs_perms_type_t>> dir = {})
{
    M_fs_perms_t *p = M_fs_perms_create();
    for (auto &[who, mode, type] : file)
        M_fs_perms_set_mode(p, mode, who, type);
    for (auto &[who, mode, type] : dir)
        M_fs_perms_set_dir_mode(p, mode, who, type);
    return p;
}

// Short names for the tables below. EXACT sets the bits of one class of users to just the given
// ones, ADD switches bits on and REM switches them off, leaving the others as they are.
constexpr uint32_t R = M_FS_PERMS_MODE_READ;
constexpr uint32_t W = M_FS_PERMS_MODE_WRITE;
constexpr uint32_t X = M_FS_PERMS_MODE_EXEC;
constexpr auto     U = M_FS_PERMS_WHO_USER;
constexpr auto     G = M_FS_PERMS_WHO_GROUP;
constexpr auto     O = M_FS_PERMS_WHO_OTHER;
constexpr auto     EXACT = M_FS_PERMS_TYPE_EXACT;
constexpr auto     ADD   = M_FS_PERMS_TYPE_ADD;
constexpr auto     REM   = M_FS_PERMS_TYPE_REMOVE;

} // namespace

TEST(FsFile, BufferedWriteVisibleAfterSyncOrClose)
{
    fs_scratch   s;
    M_fs_file_t *f = nullptr;
    // Ten bytes are far below the 1024-byte buffer, so nothing goes out by itself.
    ASSERT_EQ(M_fs_file_open(&f, s.path("w").c_str(), 1024, M_FS_FILE_MODE_WRITE, nullptr), M_FS_ERROR_SUCCESS);
    size_t n = 0;
    EXPECT_EQ(M_fs_file_write(f, bytes("0123456789"), 10, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(n, 10u);
    // The helper opens the file anew and sees only what the library has handed to the system. The
    // write reported ten bytes, yet they are still in the buffer.
    EXPECT_EQ(s.read("w"), "");
    EXPECT_EQ(M_fs_file_sync(f, M_FS_FILE_SYNC_BUFFER | M_FS_FILE_SYNC_OS), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("w"), "0123456789");
    EXPECT_EQ(M_fs_file_write(f, bytes("abc"), 3, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    // After a sync the buffer is in use again, so abc stays invisible until the close writes it
    // out.
    EXPECT_EQ(s.read("w"), "0123456789");
    M_fs_file_close(f);
    EXPECT_EQ(s.read("w"), "0123456789abc");

    /* A write reaching the buffer size goes out at once. */
    ASSERT_EQ(M_fs_file_open(&f, s.path("big").c_str(), 8, M_FS_FILE_MODE_WRITE, nullptr), M_FS_ERROR_SUCCESS);
    // Ten bytes exceed the buffer of eight, so they can be read before the file is closed.
    EXPECT_EQ(M_fs_file_write(f, bytes("0123456789"), 10, &n, M_FS_FILE_RW_FULL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("big"), "0123456789");
    M_fs_file_close(f);
}

TEST(FsFile, BufferedReadWriteAndSeekPositions)
{
    fs_scratch  s;
    std::string content;
    // The letters repeat every 26 bytes, so the byte at offset i is A plus i % 26, and a wrong
    // position shows as a wrong letter.
    for (int i = 0; i < 100; i++)
        content += static_cast<char>('A' + i % 26);
    s.write("f", content);

    M_fs_file_t *f = nullptr;
    ASSERT_EQ(M_fs_file_open(&f, s.path("f").c_str(), 1024, M_FS_FILE_MODE_READ | M_FS_FILE_MODE_WRITE, nullptr),
              M_FS_ERROR_SUCCESS);
    unsigned char buf[200];
    size_t        n = 0;
    ASSERT_EQ(M_fs_file_read(f, buf, 5, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), "ABCDE");
    // The write must land at offset 5, where the caller has read to, even if the buffer has
    // already fetched more of the file. It replaces FGH.
    ASSERT_EQ(M_fs_file_write(f, bytes("xyz"), 3, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    ASSERT_EQ(M_fs_file_read(f, buf, 2, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), "IJ");
    M_fs_file_close(f);
    std::string want = content;
    want.replace(5, 3, "xyz");
    EXPECT_EQ(s.read("f"), want);

    // A 16-byte buffer is small enough for the seeks below to fall both inside and outside it.
    ASSERT_EQ(M_fs_file_open(&f, s.path("f").c_str(), 16, M_FS_FILE_MODE_READ, nullptr), M_FS_ERROR_SUCCESS);
    ASSERT_EQ(M_fs_file_read(f, buf, 10, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    // A seek by nothing must keep the caller's position at 10, not jump to the end of what was
    // buffered. Offset 10 holds K.
    EXPECT_EQ(M_fs_file_seek(f, 0, M_FS_FILE_SEEK_CUR), M_FS_ERROR_SUCCESS);
    ASSERT_EQ(M_fs_file_read(f, buf, 1, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(buf[0], 'K');
    // The position was 11 after the last read; 11 + 3 = 14 gives O, still within the first 16
    // bytes.
    EXPECT_EQ(M_fs_file_seek(f, 3, M_FS_FILE_SEEK_CUR), M_FS_ERROR_SUCCESS); /* inside the buffer */
    ASSERT_EQ(M_fs_file_read(f, buf, 1, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(buf[0], 'O');
    // 15 + 40 = 55, so the buffered bytes are of no use and the file has to be read again.
    EXPECT_EQ(M_fs_file_seek(f, 40, M_FS_FILE_SEEK_CUR), M_FS_ERROR_SUCCESS); /* beyond it */
    ASSERT_EQ(M_fs_file_read(f, buf, 1, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(buf[0], content[55]);
    // After reading offset 55 the position is 56, and two back is 54.
    EXPECT_EQ(M_fs_file_seek(f, -2, M_FS_FILE_SEEK_CUR), M_FS_ERROR_SUCCESS);
    ASSERT_EQ(M_fs_file_read(f, buf, 1, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(buf[0], content[54]);
    EXPECT_EQ(M_fs_file_seek(f, 0, M_FS_FILE_SEEK_BEGIN), M_FS_ERROR_SUCCESS);
    // RW_FULL asks for 200 bytes and the file has 100. Reaching the end early still counts as
    // success, and n tells how much came.
    ASSERT_EQ(M_fs_file_read(f, buf, sizeof(buf), &n, M_FS_FILE_RW_FULL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), want);
    // Three before the end leaves three bytes to read. The read after that returns success with n
    // at 0, which is how end of file is told from an error.
    EXPECT_EQ(M_fs_file_seek(f, -3, M_FS_FILE_SEEK_END), M_FS_ERROR_SUCCESS);
    ASSERT_EQ(M_fs_file_read(f, buf, sizeof(buf), &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(M_fs_file_read(f, buf, sizeof(buf), &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(n, 0u);
    M_fs_file_close(f);

    /* Unbuffered. */
    ASSERT_EQ(M_fs_file_open(&f, s.path("f").c_str(), 0, M_FS_FILE_MODE_READ | M_FS_FILE_MODE_WRITE, nullptr),
              M_FS_ERROR_SUCCESS);
    // Without a buffer, reading and writing share the descriptor's position: AB is read, then !!
    // goes over CD, giving AB!!E.
    ASSERT_EQ(M_fs_file_read(f, buf, 2, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    ASSERT_EQ(M_fs_file_write(f, bytes("!!"), 2, &n, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    M_fs_file_close(f);
    EXPECT_EQ(s.read("f").substr(0, 5), "AB!!E");
    // Closing null is allowed, so cleanup code needs no check of its own.
    M_fs_file_close(nullptr);
}

TEST(FsFile, OpenModesAndErrors)
{
    fs_scratch   s;
    M_fs_file_t *f = nullptr;
    // Expected errors per mode. A mode with neither read nor write is refused, also when NOCREATE
    // is set. A missing parent directory gives DNE even though the file itself could be created.
    struct {
        const char  *rel;
        uint32_t     mode;
        M_fs_error_t res;
    } cases[] = {
        {"x", 0, M_FS_ERROR_INVALID},
        {"x", M_FS_FILE_MODE_NOCREATE, M_FS_ERROR_INVALID},
        {"missing", M_FS_FILE_MODE_READ | M_FS_FILE_MODE_NOCREATE, M_FS_ERROR_DNE},
        {"nodir/x", M_FS_FILE_MODE_WRITE, M_FS_ERROR_DNE},
        {"", M_FS_FILE_MODE_READ, M_FS_ERROR_ISDIR},
    };
    for (auto &c : cases) {
        // The row that expects ISDIR gets write access added, because the system lets a directory
        // be opened for reading alone and refuses only writing.
        EXPECT_EQ(M_fs_file_open(&f, s.path(c.rel).c_str(), 0, c.mode | (c.res == M_FS_ERROR_ISDIR ? M_FS_FILE_MODE_WRITE : 0), nullptr), c.res) << c.rel;
        // A failed open must leave no handle behind that could be closed by mistake.
        EXPECT_EQ(f, nullptr);
    }
    // NOCREATE must not have left a file as a side effect of the failed open.
    EXPECT_FALSE(s.exists("missing"));
    EXPECT_EQ(M_fs_file_open(&f, "", 0, M_FS_FILE_MODE_READ, nullptr), M_FS_ERROR_INVALID);

    s.write("t", "old content");
    // OVERWRITE empties the file at opening, so the old content goes even though nothing is
    // written.
    ASSERT_EQ(M_fs_file_open(&f, s.path("t").c_str(), 0, M_FS_FILE_MODE_WRITE | M_FS_FILE_MODE_OVERWRITE, nullptr),
              M_FS_ERROR_SUCCESS);
    M_fs_file_close(f);
    EXPECT_EQ(s.read("t"), "");
    s.write("t", "abc");
    ASSERT_EQ(M_fs_file_open(&f, s.path("t").c_str(), 0, M_FS_FILE_MODE_WRITE | M_FS_FILE_MODE_APPEND, nullptr),
              M_FS_ERROR_SUCCESS);
    // The count pointer may be null when the caller does not need the number.
    ASSERT_EQ(M_fs_file_write(f, bytes("d"), 1, nullptr, M_FS_FILE_RW_NORMAL), M_FS_ERROR_SUCCESS);
    M_fs_file_close(f);
    EXPECT_EQ(s.read("t"), "abcd");

    /* Created with the given permissions (less nothing: umask cleared). */
    const mode_t old = umask(0);
    // Read and write for the user and read for the group give 0640. The umask is cleared around
    // the open, as it would otherwise take bits away.
    M_fs_perms_t *p  = perms_of({{U, R | W, EXACT}, {G, R, EXACT}});
    ASSERT_EQ(M_fs_file_open(&f, s.path("p").c_str(), 0, M_FS_FILE_MODE_WRITE, p), M_FS_ERROR_SUCCESS);
    M_fs_file_close(f);
    umask(old);
    M_fs_perms_destroy(p);
    EXPECT_EQ(s.mode("p"), 0640u);

    EXPECT_EQ(M_fs_file_open_iostream(&f, M_FS_IOSTREAM_ERR), M_FS_ERROR_SUCCESS);
    M_fs_file_close(f); /* leaves standard error open */
    // fcntl with F_GETFD fails on a closed descriptor, so any other answer shows that descriptor 2
    // is still open.
    EXPECT_NE(fcntl(2, F_GETFD), -1);
    EXPECT_EQ(M_fs_file_open_iostream(&f, static_cast<M_fs_iostream_t>(3)), M_FS_ERROR_INVALID);
}

TEST(FsFile, WholeFileHelpers)
{
    fs_scratch     s;
    unsigned char *data = nullptr;
    // Starts at a wrong value, so that the 0 below can only come from the call.
    size_t         len  = 99;
    s.write("empty", "");
    ASSERT_EQ(M_fs_file_read_bytes(s.path("empty").c_str(), 0, &data, &len), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(len, 0u);
    // Freed although the length is 0, since the call may still have allocated a buffer.
    M_free(data);

    s.write("big", std::string(2000, 'q'));
    // A pointer that is neither null nor valid shows that a failing call sets the output to null
    // itself; it is never followed.
    data = reinterpret_cast<unsigned char *>(1);
    // 2000 bytes exceed the given limit of 1024. The call below passes 0, which means no limit.
    EXPECT_EQ(M_fs_file_read_bytes(s.path("big").c_str(), 1024, &data, &len), M_FS_ERROR_FILE_2BIG);
    EXPECT_EQ(data, nullptr);
    ASSERT_EQ(M_fs_file_read_bytes(s.path("big").c_str(), 0, &data, &len), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(len, 2000u);
    // One byte beyond the reported length holds a terminator, so text can be used as a C string.
    EXPECT_EQ(data[2000], '\0');
    M_free(data);

    EXPECT_EQ(M_fs_file_read_bytes(s.path("missing").c_str(), 0, &data, &len), M_FS_ERROR_DNE);
    EXPECT_FALSE(s.exists("missing"));

    size_t wrote = 0;
    // A length of 0 means that the data is a C string. It is measured up to the first zero byte,
    // so five bytes are written and the rest is ignored.
    EXPECT_EQ(M_fs_file_write_bytes(s.path("w").c_str(), bytes("hello\0ignored"), 0, 0, &wrote), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(wrote, 5u);
    EXPECT_EQ(M_fs_file_write_bytes(s.path("w").c_str(), bytes("!!"), 2, M_FS_FILE_MODE_APPEND, &wrote),
              M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("w"), "hello!!");
    // Without APPEND the old content is replaced: seven bytes become one.
    EXPECT_EQ(M_fs_file_write_bytes(s.path("w").c_str(), bytes("x"), 1, 0, nullptr), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.read("w"), "x");
    EXPECT_EQ(M_fs_file_write_bytes(nullptr, bytes("x"), 1, 0, nullptr), M_FS_ERROR_INVALID);
    EXPECT_EQ(M_fs_file_write_bytes(s.path("w").c_str(), nullptr, 1, 0, nullptr), M_FS_ERROR_INVALID);
}

TEST(FsPerms, ModeModel)
{
    // The octal mode expected for each set of rules when there is no file to start from. In the
    // first row the user gets 6, adding read gives the group 4, and removing execute from nothing
    // leaves others 0. The second and third rows show that the directory rules replace the general
    // ones only when isdir is true, and the fourth that they are ignored for a file.
    struct {
        M_fs_perms_t *p;
        bool          isdir;
        unsigned      want;
    } cases[] = {
        {perms_of({{U, R | W, EXACT}, {G, R, ADD}, {O, X, REM}}), false, 0640},
        {perms_of({{U, R, EXACT}}, {{U, R | W | X, EXACT}}), false, 0400},
        {perms_of({{U, R, EXACT}}, {{U, R | W | X, EXACT}}), true, 0700},
        {perms_of({}, {{G, X, ADD}}), false, 0},
        {perms_of({}), true, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(M_fs_perms_to_mode(c.p, c.isdir), c.want);
        // The table owns its objects, and each is destroyed as soon as its row is done.
        M_fs_perms_destroy(c.p);
    }
    EXPECT_EQ(M_fs_perms_to_mode(nullptr, false), 0u);
}

TEST(FsPerms, AppliedToFilesAndDirectories)
{
    fs_scratch s;
    s.write("f", "x");
    s.mkdir("d");
    // Here the rules meet an existing mode. Removing write and execute from others turns 5 into 4,
    // so 0755 becomes 0754, and an exact read for the group gives 0745. Classes without a rule
    // keep their bits, and so does the set-user-ID bit in 04644. The same pair of rules gives 0705
    // on a directory and 0704 on a file.
    struct {
        const char   *rel;
        unsigned      start;
        M_fs_perms_t *p;
        unsigned      want;
    } cases[] = {
        {"f", 0755, perms_of({{O, W | X, REM}}), 0754},
        {"f", 0755, perms_of({{G, R, EXACT}}), 0745},
        {"f", 0755, perms_of({{U, W, ADD}}), 0755},
        {"f", 04644, perms_of({{O, X, ADD}}), 04645},
        {"d", 0700, perms_of({{O, R, EXACT}}, {{O, R | X, EXACT}}), 0705},
        {"f", 0700, perms_of({{O, R, EXACT}}, {{O, R | X, EXACT}}), 0704},
    };
    for (auto &c : cases) {
        // The rows share the same two names, so each begins by setting its own starting mode.
        ASSERT_EQ(chmod(s.path(c.rel).c_str(), c.start), 0);
        EXPECT_EQ(M_fs_perms_set_perms(c.p, s.path(c.rel).c_str()), M_FS_ERROR_SUCCESS);
        EXPECT_EQ(s.mode(c.rel), c.want) << c.rel << " " << std::oct << c.start;
        M_fs_perms_destroy(c.p);
    }

    M_fs_file_t *f = nullptr;
    ASSERT_EQ(M_fs_file_open(&f, s.path("f").c_str(), 0, M_FS_FILE_MODE_READ, nullptr), M_FS_ERROR_SUCCESS);
    // An exact mode of 0 is a rule, not a missing one: it clears all bits of the group and of
    // others. The change is made through a handle opened for reading only.
    M_fs_perms_t *p = perms_of({{U, R | W, EXACT}, {G, 0, EXACT}, {O, 0, EXACT}});
    EXPECT_EQ(M_fs_perms_set_perms_file(p, f), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(s.mode("f"), 0600u);
    M_fs_file_close(f);
    EXPECT_EQ(M_fs_perms_set_perms(p, s.path("missing").c_str()), M_FS_ERROR_DNE);
    EXPECT_EQ(M_fs_perms_set_perms(nullptr, s.path("f").c_str()), M_FS_ERROR_INVALID);
    M_fs_perms_destroy(p);

    // Mode 0 asks only whether the file exists.
    EXPECT_EQ(M_fs_perms_can_access(s.path("f").c_str(), 0), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(M_fs_perms_can_access(s.path("f").c_str(), M_FS_PERMS_MODE_READ | M_FS_PERMS_MODE_WRITE),
              M_FS_ERROR_SUCCESS);
    EXPECT_EQ(M_fs_perms_can_access(s.path("missing").c_str(), 0), M_FS_ERROR_DNE);
    /* A file with no execute bit at all refuses execution to root too. */
    EXPECT_EQ(M_fs_perms_can_access(s.path("f").c_str(), M_FS_PERMS_MODE_EXEC), M_FS_ERROR_PERMISSION);

    /* Without privileges: a file of mode 0 refuses reading, and the answers
     * above hold there as well. */
    s.write("none", "x");
    // The child may be another user, so the scratch directory, created with 0700, has to be opened
    // to it. The file f gets 0604 so that others may read it, while none refuses even its owner.
    ASSERT_EQ(chmod(s.path("none").c_str(), 0), 0);
    ASSERT_EQ(chmod(s.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(s.path("f").c_str(), 0604), 0);
    const std::string fpath = s.path("f"), none = s.path("none");
    // The callback returns a reason as text, since test failures recorded in the child process
    // would be lost. Each return names the check that went wrong.
    EXPECT_EQ(as_unprivileged([&]() -> std::string {
                  if (geteuid() == 0)
                      return "still root";
                  if (M_fs_perms_can_access(fpath.c_str(), M_FS_PERMS_MODE_READ) != M_FS_ERROR_SUCCESS)
                      return "readable file refused";
                  if (M_fs_perms_can_access(fpath.c_str(), M_FS_PERMS_MODE_EXEC) != M_FS_ERROR_PERMISSION)
                      return "execution not refused";
                  if (M_fs_perms_can_access(none.c_str(), M_FS_PERMS_MODE_READ) != M_FS_ERROR_PERMISSION)
                      return "mode 0 readable";
                  // Asking for existence needs search rights on the directories above but none on
                  // the file itself, so mode 0 does not matter.
                  if (M_fs_perms_can_access(none.c_str(), 0) != M_FS_ERROR_SUCCESS)
                      return "existence refused";
                  return "";
              }),
              "");
}

TEST(FsPerms, MergeDupAndOwners)
{
    /* exact read + add write stays exact with both. */
    M_fs_perms_t *dest = perms_of({{G, R, EXACT}});
    // Holds three kinds of rule at once: an addition for a class that dest already has, a removal
    // for a class it lacks, and a directory rule.
    M_fs_perms_t *src  = perms_of({{G, W, ADD}, {O, X, REM}}, {{U, X, EXACT}});
    M_fs_perms_merge(&dest, src);
    EXPECT_EQ(M_fs_perms_get_mode(dest, G), R | W);
    EXPECT_EQ(M_fs_perms_get_type(dest, G), EXACT);
    // dest had no rule for others, so the one from src is taken over with its type. The directory
    // rule for the user arrives the same way.
    EXPECT_TRUE(M_fs_perms_get_isset(dest, O));
    EXPECT_EQ(M_fs_perms_get_type(dest, O), REM);
    EXPECT_TRUE(M_fs_perms_get_dir_isset(dest, U));
    EXPECT_EQ(M_fs_perms_get_dir_mode(dest, U), X);
    // src must stay as it was, because it is merged again below.
    EXPECT_EQ(M_fs_perms_get_mode(src, G), W); /* source unchanged */
    M_fs_perms_destroy(dest);

    dest = perms_of({{G, R, ADD}});
    // Two additions do not combine: the later one replaces the earlier, so only write is left and
    // not read with write.
    M_fs_perms_merge(&dest, src);
    EXPECT_EQ(M_fs_perms_get_mode(dest, G), W);
    EXPECT_EQ(M_fs_perms_get_type(dest, G), ADD);
    M_fs_perms_destroy(dest);

    dest = perms_of({{G, R, EXACT}});
    M_fs_perms_t *rm = perms_of({{G, R, REM}});
    M_fs_perms_merge(&dest, rm);
    // Taking read away from exactly read leaves an exact 0. The rule is still set, and applying it
    // would clear the group's bits.
    EXPECT_EQ(M_fs_perms_get_mode(dest, G), 0u);
    EXPECT_EQ(M_fs_perms_get_type(dest, G), EXACT);
    M_fs_perms_destroy(rm);
    M_fs_perms_destroy(dest);

    dest = nullptr;
    M_fs_perms_merge(&dest, src); /* takes src itself */
    // From here on both names mean one object, so only dest is destroyed at the end.
    EXPECT_EQ(dest, src);

    M_fs_perms_t *dup = M_fs_perms_dup(dest);
    ASSERT_EQ(M_fs_perms_set_user_int(dup, "someone", 4242), M_FS_ERROR_SUCCESS);
    EXPECT_STREQ(M_fs_perms_get_user(dup), "someone");
    // The copy is independent: naming an owner on dup leaves dest without one, while the directory
    // rule was copied along.
    EXPECT_EQ(M_fs_perms_get_user(dest), nullptr);
    EXPECT_EQ(M_fs_perms_get_dir_mode(dup, U), X);
    EXPECT_EQ(M_fs_perms_set_user(dup, "no-such-user-qfs"), M_FS_ERROR_INVALID);
    // The failed lookup must not have cleared or changed the owner set before.
    EXPECT_STREQ(M_fs_perms_get_user(dup), "someone");
    EXPECT_EQ(M_fs_perms_set_user(dup, "root"), M_FS_ERROR_SUCCESS);
    EXPECT_STREQ(M_fs_perms_get_user(dup), "root");
    EXPECT_EQ(M_fs_perms_set_user(dup, ""), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(M_fs_perms_get_user(dup), nullptr);
    EXPECT_EQ(M_fs_perms_set_group(dup, ""), M_FS_ERROR_INVALID);
    EXPECT_EQ(M_fs_perms_set_group(dup, "root"), M_FS_ERROR_SUCCESS);
    EXPECT_STREQ(M_fs_perms_get_group(dup), "root");
    // Null removes the group again, and the getter then returns null.
    EXPECT_EQ(M_fs_perms_set_group(dup, nullptr), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(M_fs_perms_get_group(dup), nullptr);
    // Unsetting a class drops its directory rule together with the general one; the user had only
    // a directory rule here.
    M_fs_perms_unset_mode(dup, U);
    EXPECT_FALSE(M_fs_perms_get_dir_isset(dup, U));
    // A value outside the known classes gives 0 instead of reading past the stored modes.
    EXPECT_EQ(M_fs_perms_get_mode(dup, static_cast<M_fs_perms_who_t>(7)), 0u);
    M_fs_perms_destroy(dup);
    M_fs_perms_destroy(dest);
    EXPECT_EQ(M_fs_perms_set_user(nullptr, "root"), M_FS_ERROR_INVALID);
}

TEST(FsInfo, FromPathsAndFiles)
{
    fs_scratch s;
    s.write(".hid", "12345");
    s.link("lnk", ".hid");
    ASSERT_EQ(chmod(s.path(".hid").c_str(), 0640), 0);

    M_fs_info_t *info = nullptr;
    // Without the BASIC flag the owner, the group and the permissions are filled in too, as the
    // checks below require.
    ASSERT_EQ(M_fs_info(&info, s.path(".hid").c_str(), M_FS_PATH_INFO_FLAGS_NONE), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(M_fs_info_get_type(info), M_FS_TYPE_FILE);
    EXPECT_EQ(M_fs_info_get_size(info), 5u);
    EXPECT_TRUE(M_fs_info_get_ishidden(info));
    // A minute of tolerance allows for a slow run between writing the file and asking for the
    // time.
    EXPECT_NEAR(M_fs_info_get_mtime(info), M_time(), 60);
    EXPECT_NE(M_fs_info_get_user(info), nullptr);
    EXPECT_NE(M_fs_info_get_group(info), nullptr);
    // The permissions belong to info: they are not destroyed here and must not be used after info
    // is gone.
    const M_fs_perms_t *p = M_fs_info_get_perms(info);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(M_fs_perms_to_mode(p, false), 0640u);
    EXPECT_STREQ(M_fs_perms_get_user(p), M_fs_info_get_user(info));
    M_fs_info_destroy(info);

    // Whether the link or its target is described depends on FOLLOW_SYMLINKS alone, and BASIC
    // leaves the permissions out in either case.
    struct {
        uint32_t    flags;
        M_fs_type_t type;
        bool        perms;
    } link_cases[] = {
        {M_FS_PATH_INFO_FLAGS_BASIC, M_FS_TYPE_SYMLINK, false},
        {M_FS_PATH_INFO_FLAGS_BASIC | M_FS_PATH_INFO_FLAGS_FOLLOW_SYMLINKS, M_FS_TYPE_FILE, false},
        {M_FS_PATH_INFO_FLAGS_FOLLOW_SYMLINKS, M_FS_TYPE_FILE, true},
    };
    for (auto &c : link_cases) {
        ASSERT_EQ(M_fs_info(&info, s.path("lnk").c_str(), c.flags), M_FS_ERROR_SUCCESS);
        EXPECT_EQ(M_fs_info_get_type(info), c.type);
        EXPECT_EQ(M_fs_info_get_perms(info) != nullptr, c.perms);
        // Being hidden goes by the name that was asked for. lnk is not hidden even when the
        // information comes from .hid.
        EXPECT_FALSE(M_fs_info_get_ishidden(info));
        M_fs_info_destroy(info);
    }
    EXPECT_EQ(M_fs_info(&info, s.path("missing").c_str(), 0), M_FS_ERROR_DNE);
    // info still held the address freed in the loop, so the call itself must have set it to null.
    EXPECT_EQ(info, nullptr);

    M_fs_file_t *f = nullptr;
    ASSERT_EQ(M_fs_file_open(&f, s.path(".hid").c_str(), 0, M_FS_FILE_MODE_READ, nullptr), M_FS_ERROR_SUCCESS);
    ASSERT_EQ(M_fs_info_file(&info, f, M_FS_PATH_INFO_FLAGS_BASIC), M_FS_ERROR_SUCCESS);
    EXPECT_EQ(M_fs_info_get_size(info), 5u);
    // An open handle gives the size but does not count as hidden, although the file was opened
    // under the name .hid.
    EXPECT_FALSE(M_fs_info_get_ishidden(info));
    M_fs_info_destroy(info);
    M_fs_file_close(f);

    /* Accessors of a hand-made object. */
    info = M_fs_info_create();
    M_fs_info_set_user(info, "u");
    M_fs_info_set_size(info, 7);
    M_fs_info_set_btime(info, 11);
    M_fs_info_set_perms(info, M_fs_perms_create());
    // The object takes over the permissions it is given. The second call replaces the first set,
    // and destroying info is the only cleanup done here.
    M_fs_info_set_perms(info, M_fs_perms_create());
    EXPECT_STREQ(M_fs_info_get_user(info), "u");
    EXPECT_EQ(M_fs_info_get_size(info), 7u);
    EXPECT_EQ(M_fs_info_get_btime(info), 11);
    M_fs_info_destroy(info);
    // Without an object the size reads as 0.
    EXPECT_EQ(M_fs_info_get_size(nullptr), 0u);
}
