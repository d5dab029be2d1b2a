// The in-memory tar reader against archives written by GNU tar and by
// python's tarfile: the ustar records read as those tools list them, GNU
// and pax extension headers come back as records of their own type, and an
// archive cut anywhere before its end block asks for more data.
#include "devices/drivers/epe/m_tar.h"

#include <gtest/gtest.h>
#include <quarnix/base.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for one test. The destructor removes the whole tree, also when a failed
// ASSERT leaves the test early. Keep it as one local object: destroying a copy would delete the
// directory under the other.
struct tmpdir {
    fs::path p;
    tmpdir()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/epe_tar_XXXXXX";
        p           = mkdtemp(tmpl);
    }
    ~tmpdir() { fs::remove_all(p); }
};

// Reads the bytes unchanged. A file that cannot be opened comes back as an empty string, the same
// as an empty file.
std::string slurp(const fs::path &f)
{
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parent directories, so callers can write into a tree that does not exist yet. The
// temporary stream closes at the end of its statement, so the content is on disk before a later
// command reads it.
void spit(const fs::path &f, const std::string &s)
{
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << s;
}

int run(const std::string &cmd) { return std::system(cmd.c_str()); }

// One archive member as python's tarfile reports it; this is what the reader's records are
// compared with.
struct listed {
    std::string name;
    char        type;
    size_t      size;
    unsigned    mode;
    std::string uname, gname;
};

// python's listing of an archive: name, type, size, mode, user, group.
std::vector<listed> python_list(const fs::path &tarf, const fs::path &out)
{
    // The fields are separated by tabs and the mode is printed in octal, which the parsing below
    // relies on. A member name must therefore hold no tab or newline.
    std::string script = "import tarfile,sys\n"
                         "t=tarfile.open(sys.argv[1])\n"
                         "o=open(sys.argv[2],'w')\n"
                         "for m in t.getmembers():\n"
                         "  o.write('%s\\t%s\\t%d\\t%o\\t%s\\t%s\\n'%(m.name,m.type.decode(),m.size,m.mode,m.uname,m.gname))\n";
    spit(out.parent_path() / "list.py", script);
    EXPECT_EQ(0, run("python3 " + (out.parent_path() / "list.py").string() + " " + tarf.string() + " " + out.string()));
    std::vector<listed> v;
    std::istringstream  in(slurp(out));
    std::string         line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream        ls(line);
        std::string              x;
        while (std::getline(ls, x, '\t'))
            f.push_back(x);
        // getline yields no field after a final tab, so a line with an empty group gives only
        // five. The resize puts the empty sixth back and keeps f[5] valid.
        f.resize(6);
        v.push_back({f[0], f[1].empty() ? '\0' : f[1][0], std::stoul(f[2]), static_cast<unsigned>(std::stoul(f[3], nullptr, 8)), f[4], f[5]});
    }
    return v;
}

// Brings both spellings of a member to one form: "./dir/" and "dir" become "dir", while "./" and
// "." both become the empty string for the root.
std::string norm(std::string n)
{
    if (n.rfind("./", 0) == 0)
        n = n.substr(2);
    if (!n.empty() && n.back() == '/')
        n.pop_back();
    return n == "." ? "" : n;
}

// Rebuilds the nine permission bits from the per-class flags. For 0640 the user digit is 4 + 2 =
// 6, the group digit 4 and the other digit 0, joined as 6 << 6 | 4 << 3 | 0.
unsigned mode_of(const M_fs_perms_t *p)
{
    auto digit = [&](M_fs_perms_who_t who) {
        uint32_t m = M_fs_perms_get_mode(p, who);
        return ((m & M_FS_PERMS_MODE_READ) ? 4u : 0u) | ((m & M_FS_PERMS_MODE_WRITE) ? 2u : 0u) |
               ((m & M_FS_PERMS_MODE_EXEC) ? 1u : 0u);
    };
    return digit(M_FS_PERMS_WHO_USER) << 6 | digit(M_FS_PERMS_WHO_GROUP) << 3 | digit(M_FS_PERMS_WHO_OTHER);
}

// Offset just past the end block: what a reader must see to answer "end".
size_t end_of_archive(const std::string &a)
{
    // Each call takes the bytes available in len and returns the bytes used there, so off moves
    // from record to record. A single 3-byte file uses 512 for the header and 512 for padded data;
    // adding one zero block gives 1536.
    M_tar_t *t   = M_tar_create();
    size_t   off = 0;
    for (;;) {
        size_t len = a.size() - off;
        auto   r   = M_tar_load_record(t, reinterpret_cast<const unsigned char *>(a.data()) + off, &len);
        if (r != M_TAR_RECORD_ADDED)
            break;
        off += len;
    }
    M_tar_destroy(t);
    return off + 512;
}

// Parses every shorter prefix from the start with a new table, including the empty one. The check
// on end keeps each cut inside the buffer, and the table is destroyed before the ASSERT so that a
// failure does not leak it.
void expect_truncations_need_more(const std::string &a)
{
    size_t end = end_of_archive(a);
    ASSERT_LE(end, a.size());
    for (size_t cut = 0; cut < end; cut++) {
        M_tar_t *t = M_tar_create();
        auto     r = M_tar_load_all_records(t, reinterpret_cast<const unsigned char *>(a.data()), cut);
        M_tar_destroy(t);
        ASSERT_EQ(M_TAR_MORE_DATA, r) << "cut at " << cut;
    }
}

// A tree with the lengths ustar allows at their limits.
void make_tree(const fs::path &root)
{
    std::string name100(100, 'n');
    // 77 + 1 + 77 = 155. With "/leaf" the path has 160 characters, too long for the 100-byte name
    // field, so a ustar writer has to split it at a slash.
    std::string prefix155 = std::string(77, 'p') + "/" + std::string(77, 'q');
    spit(root / "a.bin", std::string("hello\n"));
    spit(root / "empty", "");
    // 512 bytes fill one data block with no padding, while the 513 below need a second block with
    // 511 bytes of padding. An error in rounding the size would misplace the header that follows.
    spit(root / "block", std::string(512, 'B'));
    spit(root / "block1", std::string(513, 'C'));
    spit(root / name100, "exactly one hundred");
    spit(root / prefix155 / "leaf", "deep");
    fs::create_directories(root / "dir");
    fs::permissions(root / "a.bin", fs::perms(0640));
    fs::permissions(root / "block", fs::perms(0755));
}

} // namespace

TEST(EpeTar, UstarReadsAsToolsListThem)
{
    tmpdir d;
    make_tree(d.p / "src");
    struct {
        const char *tool;
        std::string cmd;
    } makers[] = {
        {"gnu tar", "cd " + (d.p / "src").string() + " && tar --format=ustar --owner=alice --group=staff --sort=name -cf " +
                        (d.p / "g.tar").string() + " ."},
        {"python", "cd " + (d.p / "src").string() +
                       " && python3 -c \"import tarfile,os\nt=tarfile.open('" + (d.p / "p.tar").string() +
                       "','w',format=tarfile.USTAR_FORMAT)\n"
                       "for r,ds,fs in sorted(os.walk('.')):\n"
                       "  ds.sort()\n"
                       "  for n in sorted(ds+fs):\n"
                       "    t.add(os.path.join(r,n)[2:],recursive=False)\nt.close()\""},
    };
    for (auto &m : makers) {
        SCOPED_TRACE(m.tool);
        ASSERT_EQ(0, run(m.cmd));
        // The first letter of the tool picks the file, so it must agree with the archive names
        // written in the commands above.
        fs::path    tarf = d.p / (m.tool[0] == 'g' ? "g.tar" : "p.tar");
        std::string a    = slurp(tarf);
        auto        want = python_list(tarf, d.p / "list.txt");
        // make_tree leaves nine entries below the root, so a short listing means the archive or
        // the listing went wrong, and the comparison would prove little.
        ASSERT_GE(want.size(), 8u);

        M_tar_t *t = M_tar_create();
        ASSERT_EQ(M_TAR_END, M_tar_load_all_records(t, reinterpret_cast<const unsigned char *>(a.data()), a.size()));
        ASSERT_EQ(want.size(), M_tar_num_records(t));
        for (size_t i = 0; i < want.size(); i++) {
            std::string name = M_tar_get_record_name(t, i);
            // tarfile drops the trailing "/" of directories; GNU tar writes "./".
            std::string cmp = norm(name), w = norm(want[i].name);
            EXPECT_EQ(w, cmp) << i;
            EXPECT_EQ(want[i].type, M_tar_get_record_type(t, i)) << name;
            size_t               len  = 0;
            const unsigned char *data = M_tar_get_record_data(t, i, &len);
            EXPECT_EQ(want[i].size, len) << name;
            // Type '0' is a regular file. Its data is compared with the source file on disk, which
            // does not depend on any tar reader.
            if (want[i].type == '0' && len > 0) {
                fs::path on_disk = d.p / "src" / cmp;
                EXPECT_EQ(slurp(on_disk), std::string(reinterpret_cast<const char *>(data), len)) << name;
            }
            const M_fs_perms_t *p = M_tar_get_record_perms(t, i);
            ASSERT_NE(nullptr, p);
            // mode_of yields only nine bits, so any set-id or sticky bits in python's value are
            // masked off first.
            EXPECT_EQ(want[i].mode & 0777u, mode_of(p)) << name;
            // The reader gives null for a missing name where python gives an empty string; STREQ
            // treats those two as different.
            EXPECT_STREQ(want[i].uname.c_str(), M_fs_perms_get_user(p) ? M_fs_perms_get_user(p) : "") << name;
            EXPECT_STREQ(want[i].gname.c_str(), M_fs_perms_get_group(p) ? M_fs_perms_get_group(p) : "") << name;
        }
        // The 100-character name and the 155-character prefix come out whole.
        bool saw100 = false, saw_deep = false;
        // Substring search is needed because GNU tar's names start with "./". That makes the long
        // name 102 characters, so it is stored split and the reader must join it again.
        for (size_t i = 0; i < M_tar_num_records(t); i++) {
            std::string n = M_tar_get_record_name(t, i);
            saw100        = saw100 || n.find(std::string(100, 'n')) != std::string::npos;
            saw_deep      = saw_deep || n.find(std::string(77, 'q') + "/leaf") != std::string::npos;
        }
        EXPECT_TRUE(saw100);
        EXPECT_TRUE(saw_deep);
        // An index equal to the count is one past the last record; the getters must answer 0 and
        // null there.
        EXPECT_EQ(0, M_tar_get_record_type(t, M_tar_num_records(t)));
        EXPECT_EQ(nullptr, M_tar_get_record_name(t, M_tar_num_records(t)));
        M_tar_destroy(t);

        expect_truncations_need_more(a);
    }
}

TEST(EpeTar, ExtensionHeadersAreRecordsOfTheirType)
{
    tmpdir      d;
    // 124 characters without a slash fit neither the name field nor a split into prefix and name,
    // so both formats must write an extension header.
    std::string longname = std::string(120, 'L') + ".bin";
    spit(d.p / "src" / longname, "payload");
    struct {
        const char *format;
        char        ext_type;
        std::string marker;
    } cases[] = {
        {"gnu", 'L', longname},
        {"pax", 'x', "path=" + longname + "\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.format);
        fs::path tarf = d.p / (std::string(c.format) + ".tar");
        ASSERT_EQ(0, run("cd " + (d.p / "src").string() + " && tar --format=" + c.format + " -cf " + tarf.string() + " " +
                         longname));
        std::string a = slurp(tarf);
        M_tar_t    *t = M_tar_create();
        ASSERT_EQ(M_TAR_END, M_tar_load_all_records(t, reinterpret_cast<const unsigned char *>(a.data()), a.size()));
        // The reader does not apply the long name to the file that follows. The extension comes
        // first, then the file, and pairing them is left to the caller.
        ASSERT_EQ(2u, M_tar_num_records(t));
        EXPECT_EQ(c.ext_type, M_tar_get_record_type(t, 0));
        size_t      len = 0;
        const auto *ext = M_tar_get_record_data(t, 0, &len);
        EXPECT_NE(std::string::npos, std::string(reinterpret_cast<const char *>(ext), len).find(c.marker));
        EXPECT_EQ('0', M_tar_get_record_type(t, 1));
        const auto *body = M_tar_get_record_data(t, 1, &len);
        EXPECT_EQ("payload", std::string(reinterpret_cast<const char *>(body), len));
        M_tar_destroy(t);
        expect_truncations_need_more(a);
    }
}

TEST(EpeTar, HandBuiltHeaderEdges)
{
    // prefix "pkg", name "a.bin", mode ending in 644, three bytes of data.
    std::string a(512 * 4, '\0');
    // Replaces as many bytes as it writes, so the block layout keeps its size. The header gets no
    // magic and no checksum, and the test expects it to be accepted all the same.
    auto        put = [&](size_t off, const std::string &s) { a.replace(off, s.size(), s); };
    put(0, "a.bin");
    put(100, "0000644");
    put(124, "00000000003");
    put(156, "0");
    put(265, "  bob ");
    put(345, "pkg");
    put(512, "xyz");

    M_tar_t *t   = M_tar_create();
    size_t   len = a.size();
    EXPECT_EQ(M_TAR_RECORD_ADDED, M_tar_load_record(t, reinterpret_cast<const unsigned char *>(a.data()), &len));
    // One header block plus three bytes rounded up to a full block: 512 + 512.
    EXPECT_EQ(1024u, len);
    EXPECT_STREQ("pkg/a.bin", M_tar_get_record_name(t, 0));
    EXPECT_EQ(0644u, mode_of(M_tar_get_record_perms(t, 0)));
    EXPECT_STREQ("bob", M_fs_perms_get_user(M_tar_get_record_perms(t, 0)));
    // The group field was left zero, which reads as null and not as an empty string.
    EXPECT_EQ(nullptr, M_fs_perms_get_group(M_tar_get_record_perms(t, 0)));
    len = a.size() - 1024;
    EXPECT_EQ(M_TAR_END, M_tar_load_record(t, reinterpret_cast<const unsigned char *>(a.data()) + 1024, &len));
    EXPECT_EQ(0u, len);

    // Without the end block the reader asks for more.
    M_tar_t *t2 = M_tar_create();
    EXPECT_EQ(M_TAR_MORE_DATA, M_tar_load_all_records(t2, reinterpret_cast<const unsigned char *>(a.data()), 1024));
    // Running out of data does not discard the records already loaded.
    EXPECT_EQ(1u, M_tar_num_records(t2));

    // A size beyond what any buffer holds asks for more instead of reading past.
    std::string huge = a;
    // Eleven octal sevens are 8589934591 bytes, far more than the 2048 in the buffer. The call
    // must then report nothing used and leave len at 0.
    huge.replace(124, 11, "77777777777");
    len = huge.size();
    EXPECT_EQ(M_TAR_MORE_DATA, M_tar_load_record(t2, reinterpret_cast<const unsigned char *>(huge.data()), &len));
    EXPECT_EQ(0u, len);

    // Bad arguments.
    len = 10;
    EXPECT_EQ(M_TAR_INVALID_ARGS, M_tar_load_record(nullptr, reinterpret_cast<const unsigned char *>(a.data()), &len));
    EXPECT_EQ(M_TAR_INVALID_ARGS, M_tar_load_record(t, reinterpret_cast<const unsigned char *>(a.data()), nullptr));
    EXPECT_EQ(M_TAR_INVALID_ARGS, M_tar_load_record(t, nullptr, &len));
    M_tar_destroy(t);
    M_tar_destroy(t2);
}

// Only a block of 512 zero bytes may end the archive. The positions cover both ends of the block,
// the neighbours 63 and 64, and bytes behind the prefix field, so a check that skips part of the
// block would fail.
TEST(EpeTar, OneByteSetIsNoEndBlock)
{
    for (size_t pos : {0, 1, 63, 64, 100, 257, 300, 504, 511}) {
        SCOPED_TRACE(pos);
        std::string a(512 * 3, '\0');
        a[pos]      = 'x';
        M_tar_t *t   = M_tar_create();
        size_t   len = a.size();
        EXPECT_EQ(M_TAR_RECORD_ADDED, M_tar_load_record(t, reinterpret_cast<const unsigned char *>(a.data()), &len));
        EXPECT_EQ(512u, len);
        // The permissions asked before more records move the table stay right.
        EXPECT_EQ(0u, mode_of(M_tar_get_record_perms(t, 0)));
        for (int i = 0; i < 20; i++) {
            // len is both input and output; the previous call left 512 in it, so it is set again
            // before each load.
            len = 1024;
            EXPECT_EQ(M_TAR_RECORD_ADDED, M_tar_load_record(t, reinterpret_cast<const unsigned char *>(a.data()), &len));
        }
        EXPECT_EQ(0u, mode_of(M_tar_get_record_perms(t, 0)));
        len = 1024;
        // Starts at the second block, which is all zero, so the same table now reports the end.
        EXPECT_EQ(M_TAR_END, M_tar_load_record(t, reinterpret_cast<const unsigned char *>(a.data()) + 512, &len));
        M_tar_destroy(t);
    }
}
