// In-memory ZIP writer: exact layout, and the archive checked by unzip.
#include <quarnix/base/m_mem.h>
#include <zorvane/qx_zip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The top byte is widened before its shift because 0x80 or more shifted left by 24 as an int would
// reach the sign bit. Bytes 50 4B 03 04 read as 0x04034B50.
uint32_t le32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The finished archive comes back as a heap buffer that the caller must release with M_free.
// Copying it into a vector first lets the tests return early without leaking it.
std::vector<unsigned char> finish(QX_zip_t *z)
{
    size_t         len = 0;
    unsigned char *p   = QX_zip_finish(z, &len);
    std::vector<unsigned char> v(p, p + len);
    M_free(p);
    return v;
}

bool add(QX_zip_t *z, const char *name, const std::string &data)
{
    return QX_zip_add(z, name, reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

// Runs "unzip" on the archive; returns its exit status and output.
int unzip(const std::vector<unsigned char> &zip, const char *args, std::string *out)
{
    // mkstemp writes the real name over the X's, so this must be a writable array. The command and
    // the unlink use the changed name.
    char path[] = "/tmp/qx_zip_XXXXXX";
    int  fd     = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, zip.data(), zip.size()), static_cast<ssize_t>(zip.size()));
    close(fd);
    const std::string cmd = std::string("unzip ") + args + " " + path + " 2>&1";
    FILE             *p   = popen(cmd.c_str(), "r");
    char              buf[4096];
    size_t            n;
    // Reads to end of file before pclose, so that unzip cannot block on a full pipe or lose its
    // output.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    // pclose gives a wait status, not an exit code, hence WEXITSTATUS below.
    const int rc = pclose(p);
    unlink(path);
    return WEXITSTATUS(rc);
}

TEST(QxZip, EmptyArchiveIsTheEndRecord)
{
    const std::vector<unsigned char> z   = finish(QX_zip_create());
    // 22 bytes: the signature, then zeros for the counts, the directory's size and offset, and the
    // comment length.
    const std::vector<unsigned char> end = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0,
                                            0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(z, end);
}

TEST(QxZip, OneEntryLayout)
{
    QX_zip_t *zip = QX_zip_create();
    ASSERT_TRUE(add(zip, "a.txt", "abc"));
    const std::vector<unsigned char> z = finish(zip);
    // 30 + 5 + 3 for the local header, name and data, 46 + 5 for the central directory, 22 for the
    // end record: 111.
    ASSERT_EQ(z.size(), 111u);
    const unsigned char *p = z.data();
    // Local header.
    EXPECT_EQ(le32(p), 0x04034B50u);
    EXPECT_EQ(le16(p + 4), 10);
    EXPECT_EQ(le16(p + 6), 0);
    // Method 0 is "stored", so the compressed and uncompressed sizes below are both 3.
    EXPECT_EQ(le16(p + 8), 0);
    EXPECT_EQ(le32(p + 14), 0x352441C2u);
    EXPECT_EQ(le32(p + 18), 3u);
    EXPECT_EQ(le32(p + 22), 3u);
    EXPECT_EQ(le16(p + 26), 5);
    EXPECT_EQ(le16(p + 28), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p + 30), 8), "a.txtabc");
    // Central directory.
    const unsigned char *c = p + 38;
    EXPECT_EQ(le32(c), 0x02014B50u);
    EXPECT_EQ(le16(c + 4), 0);
    EXPECT_EQ(le16(c + 6), 10);
    EXPECT_EQ(le16(c + 12), le16(p + 10)); // same time
    EXPECT_EQ(le16(c + 14), le16(p + 12)); // same date
    EXPECT_EQ(le32(c + 16), 0x352441C2u);
    EXPECT_EQ(le16(c + 28), 5);
    EXPECT_EQ(le32(c + 38), 0u);
    EXPECT_EQ(le32(c + 42), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c + 46), 5), "a.txt");
    // End record.
    const unsigned char *e = c + 51;
    EXPECT_EQ(le32(e), 0x06054B50u);
    EXPECT_EQ(le16(e + 8), 1);
    EXPECT_EQ(le16(e + 10), 1);
    // The directory is 46 + 5 = 51 bytes long and starts at 30 + 5 + 3 = 38.
    EXPECT_EQ(le32(e + 12), 51u);
    EXPECT_EQ(le32(e + 16), 38u);
    EXPECT_EQ(le16(e + 20), 0);
}

TEST(QxZip, UnzipReadsEveryEntry)
{
    QX_zip_t *zip = QX_zip_create();
    // Entry names match without regard to case: the later "capk.xml" finds this entry.
    ASSERT_TRUE(add(zip, "CAPK.XML", "old"));
    ASSERT_TRUE(add(zip, "emv/contact.xml", "<contact/>"));
    ASSERT_TRUE(add(zip, "capk.xml", "<capk>new</capk>")); // replaces, keeps its place and first name
    // More than 65535 bytes, so a length cut to 16 bits would show.
    std::string big(70000, 'x');
    ASSERT_TRUE(add(zip, "big.bin", big));
    const std::vector<unsigned char> z = finish(zip);

    std::string out;
    EXPECT_EQ(unzip(z, "-t", &out), 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(unzip(z, "-p", &out), 0);
    // With -p unzip writes the bare contents in archive order, so this checks both order and
    // bytes.
    EXPECT_EQ(out, "<capk>new</capk><contact/>" + big);
    out.clear();
    EXPECT_EQ(unzip(z, "-Z1", &out), 0);
    EXPECT_EQ(out, "CAPK.XML\nemv/contact.xml\nbig.bin\n");

    // Every entry carries the same time and date.
    EXPECT_EQ(le32(z.data() + 10), le32(z.data() + 30 + 8 + 16 + 10));
}

TEST(QxZip, RefusesWhatTheFormatCannotRecord)
{
    QX_zip_t           *zip = QX_zip_create();
    const unsigned char b   = 'x';
    EXPECT_FALSE(QX_zip_add(nullptr, "a", &b, 1));
    EXPECT_FALSE(QX_zip_add(zip, "", &b, 1));
    EXPECT_FALSE(QX_zip_add(zip, nullptr, &b, 1));
    EXPECT_FALSE(QX_zip_add(zip, "a", nullptr, 1));
    EXPECT_FALSE(QX_zip_add(zip, "a", &b, 0));
    // Sizes are checked before any byte is read.
    EXPECT_FALSE(QX_zip_add(zip, "huge", &b, static_cast<size_t>(1) << 32));
    // Names up to 65535 bytes.
    QX_zip_t         *named     = QX_zip_create();
    const std::string long_name(65536, 'n');
    EXPECT_FALSE(QX_zip_add(named, long_name.c_str(), &b, 1));
    // Dropping one character leaves 65535, the largest value of the 16-bit name length.
    EXPECT_TRUE(QX_zip_add(named, long_name.substr(1).c_str(), &b, 1));
    const std::vector<unsigned char> nz = finish(named);
    ASSERT_EQ(nz.size(), 30 + 65535 + 1 + 46 + 65535 + 22u);
    EXPECT_EQ(le16(nz.data() + 26), 65535);

    // 65535 entries in all, no more.
    char name[16];
    // The end record counts entries in 16 bits. Replacing "1" afterwards adds no entry, so it
    // still succeeds at the limit.
    for (int i = 0; i < 65535; i++) {
        std::snprintf(name, sizeof(name), "%d", i);
        ASSERT_TRUE(QX_zip_add(zip, name, &b, 1)) << i;
    }
    EXPECT_FALSE(QX_zip_add(zip, "one-too-many", &b, 1));
    EXPECT_TRUE(QX_zip_add(zip, "1", &b, 1)); // replacing is still fine
    const std::vector<unsigned char> z = finish(zip);
    // The archive has no comment, so the end record is its last 22 bytes.
    const unsigned char             *e = z.data() + z.size() - 22;
    EXPECT_EQ(le32(e), 0x06054B50u);
    EXPECT_EQ(le16(e + 10), 65535);
    std::string out;
    EXPECT_EQ(unzip(z, "-t -qq", &out), 0) << out.substr(0, 500);

    // Starts at 5 so that the zero checked below must have been written by the call.
    size_t len = 5;
    EXPECT_EQ(QX_zip_finish(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(QX_zip_finish(QX_zip_create(), nullptr), nullptr);
    QX_zip_cancel(nullptr);
}

TEST(QxZip, DosDateTime)
{
    struct tcase {
        int64_t  t;
        uint16_t date;
        uint16_t time;
    };
    // The date is (year - 1980) * 512 + month * 32 + day, the time hour * 2048 + minute * 32 +
    // second / 2, so 34 seconds become 17. The first day of 1980 is expected as 0, not as the 33
    // this formula gives.
    const tcase cases[] = {
        {1738774354, 45 * 512 + 2 * 32 + 5, 16 * 2048 + 52 * 32 + 17}, // 2025-02-05 16:52:34
        {315532800, 0, 0},                                              // 1980-01-01 00:00:00
        {0, 0, 0},
        {347155200, 1 * 512 + 1 * 32 + 1, 0}, // 1981-01-01
    };
    for (const tcase &c : cases) {
        // Both start at 1, so an expected 0 proves that the call wrote it.
        uint16_t d = 1, t = 1;
        QX_zip_time_to_dos_dt(c.t, &d, &t);
        EXPECT_EQ(d, c.date) << c.t;
        EXPECT_EQ(t, c.time) << c.t;
    }
    QX_zip_time_to_dos_dt(0, nullptr, nullptr);
}

} // namespace
