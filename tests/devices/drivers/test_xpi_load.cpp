// XPI loading: the INI files built from an EMV load (read back with
// quarnix's INI reader), the D50 chunks to the byte, and a whole load into
// the simulated PIN pad (files reassembled, digests checked).
#include "devices/drivers/support_xpi_lane.hpp"

#include <quarnix/formats.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using xpilane::lane;
using xpilane::val;

// The first ten hex digits of an AID are its RID, which ties a brand to its keys: the keys added
// under A000000003 belong to VISA and those under A000000004 to MC.
const char *VISA = "A0000000031010";
const char *MC   = "A0000000041010";
const char *JCB  = "A0000000651010";
const char *ODD  = "A0000009991010"; // a brand the files have no name for

// Builds the load that most tests here start from; the caller destroys it. A null AID sets a
// terminal-wide value, and the last argument picks the interface: 0 for contact, 1 for
// contactless. Which AIDs have fields on which interface matters: VISA has both, ODD contact only,
// MC and JCB contactless only, and the tests check that each file holds just its own side.
QX_load_t *make_load()
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, 8, "22", 0);
    QX_load_set_emvfield(ld, nullptr, 9, "E0F8C8", 0);
    QX_load_set_emvfield(ld, nullptr, 2, "840", 0);
    QX_load_set_emvfield(ld, nullptr, 3, "840", 0);
    QX_load_set_emvfield(ld, nullptr, 4, "2", 0);
    QX_load_set_emvfield(ld, nullptr, 31, "LOAD42", 0);
    for (int iface : {0, 1}) {
        QX_load_set_emvfield(ld, VISA, 14, "10.00", iface);
        QX_load_set_emvfield(ld, VISA, 15, "99", iface);
        QX_load_set_emvfield(ld, VISA, 13, "25", iface);
        QX_load_set_emvfield(ld, VISA, 20, "008C", iface);
    }
    QX_load_set_emvfield(ld, VISA, 5, "0.00", 1);
    QX_load_set_emvfield(ld, VISA, 6, "100.00", 1);
    QX_load_set_emvfield(ld, ODD, 20, "0001", 0);
    QX_load_set_emvfield(ld, MC, 9, "E068C8", 1);
    QX_load_set_emvfield(ld, MC, 7, "50.00", 1);
    QX_load_set_emvfield(ld, JCB, 8, "22", 1);
    // 16 hex digits are 8 bytes, so this modulus can be cut into eight equal parts. The next key
    // has 12 digits, or 6 bytes, and cannot; it is there to be left out.
    QX_load_add_capk(ld, "A000000003", "92", "0011223344556677", "03", "1111111111111111111111111111111111111111");
    QX_load_add_capk(ld, "A000000003", "94", "001122334455", "03", "2222222222222222222222222222222222222222");
    QX_load_add_capk(ld, "A000000004", "05", "AABBCCDDEEFF0011", "03", "3333333333333333333333333333333333333333");
    return ld;
}

// Owns the parsed form of a built file, so that tests look values up by section and key instead of
// searching text. Copying is deleted because two copies would destroy the same M_ini_t.
struct ini_doc {
    M_ini_t *ini = nullptr;
    explicit ini_doc(const char *text)
    {
        M_ini_settings_t *s = M_ini_settings_create();
        ini                 = M_ini_read(text, s, false, nullptr);
        M_ini_settings_destroy(s);
    }
    ~ini_doc() { M_ini_destroy(ini); }
    ini_doc(const ini_doc &)            = delete;
    ini_doc &operator=(const ini_doc &) = delete;
    std::string get(const std::string &k) const
    {
        const char *v = ini != nullptr ? M_ini_kv_get_direct(ini, k.c_str(), 0) : nullptr;
        return v != nullptr ? v : "<none>";
    }
};

// Calls the file builders directly on a device that carries the load. No operation is run on it,
// so the address is only there to create it.
struct XpiIni : ::testing::Test {
    QX_load_t *ld  = nullptr;
    QX_dev_t  *dev = nullptr;
    void       SetUp() override
    {
        stub::loop();
        QX_dev_xpi_register();
        ld  = make_load();
        dev = QX_create(QX_CONN_IP, 15, "127.0.0.1:1", ld, 0);
        // A fatal failure here skips the test body but not TearDown, which is why TearDown tests
        // dev for null.
        ASSERT_NE(dev, nullptr);
        // The buffer must be on before anything is built, since the tests read the notes about
        // skipped AIDs and keys back through log().
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
    }
    void TearDown() override
    {
        if (dev != nullptr)
            QX_destroy(dev, nullptr, nullptr);
        // The empty call waits for a turn of the loop between destroying the device and freeing
        // the load.
        stub::on_loop([] {});
        QX_load_destroy(ld);
    }
    // The interface is numbered differently here than in make_load: 1 builds the contact file and
    // 2 the contactless one. A refused build comes back as "<null>", which keeps it apart from the
    // empty text that a load without keys gives.
    std::string build(bool capk, int iface, std::string *err = nullptr)
    {
        char  e[256] = {0};
        char *t = capk ? QX_xpi_build_capk_ini(dev, iface, e, sizeof(e)) : QX_xpi_build_emvconfig_ini(dev, iface, e, sizeof(e));
        if (err != nullptr)
            *err = e;
        std::string out = t != nullptr ? t : "<null>";
        M_free(t);
        return out;
    }
    std::string log()
    {
        char       *t = QX_dev_logging_get_buffer(dev);
        std::string s = t != nullptr ? t : "";
        M_free(t);
        return s;
    }
};

TEST_F(XpiIni, SchemeFiles)
{
    std::string contact = build(false, 1);
    ini_doc     c(contact.c_str());
    EXPECT_EQ(c.get("TERMINAL/TerminalType"), "22");
    EXPECT_EQ(c.get("TERMINAL/TerminalID"), "00000000");
    // Short numbers are padded to the width of the key: "840" becomes 0840 and the exponent "2"
    // becomes 02.
    EXPECT_EQ(c.get("TERMINAL/CountryCode"), "0840");
    EXPECT_EQ(c.get("TERMINAL/CurrencyExponent"), "02");
    EXPECT_NE(contact.find("\r\n"), std::string::npos);
    std::string v = std::string("Visa") + VISA + ".AID/";
    // The threshold is written in hex, in minor units: 10.00 is 1000, or 0x3E8, padded to eight
    // digits. The percentages below are hex as well: 99 is 0x63 and 25 is 0x19.
    EXPECT_EQ(c.get(v + "RSThreshold"), "000003E8");
    EXPECT_EQ(c.get(v + "MaxTargetRS%"), "63");
    EXPECT_EQ(c.get(v + "TargetRS%"), "19");
    EXPECT_EQ(c.get(v + "QuickChip"), "1");
    EXPECT_EQ(c.get(v + "AppVersionNumbers1"), "008C");
    // The unknown brand is left out and takes no number.
    EXPECT_EQ(c.get("SUPPORTEDSCHEMES/Scheme1"), std::string("Visa") + VISA);
    // VISA and ODD both have contact fields, so a number used up by ODD would show as a gap or as
    // a second scheme.
    EXPECT_EQ(c.get("SUPPORTEDSCHEMES/Scheme2"), "<none>");
    EXPECT_EQ(contact.find(ODD), std::string::npos);
    EXPECT_NE(log().find(std::string("XPI Load Error: blank scheme name for A000000999 AID ") + ODD),
              std::string::npos);

    std::string cless = build(false, 2);
    ini_doc     l(cless.c_str());
    EXPECT_EQ(l.get("TERMINAL/TerminalID"), "<none>");
    EXPECT_EQ(l.get(v + "FloorLimit1"), "000000000000");
    // Unlike the contact threshold, contactless limits are twelve decimal digits: 100.00 becomes
    // 10000 and then 000000010000.
    EXPECT_EQ(l.get(v + "TranLimit1"), "000000010000");
    EXPECT_EQ(l.get(v + "QuickChip"), "<none>");
    EXPECT_EQ(l.get(v + "TTQ1").size(), 8u);
    std::string m = std::string("MasterCard") + MC + ".AID/";
    EXPECT_NE(l.get(m + "KernelConfig1"), "<none>");
    // The three bytes of the capabilities value go to separate keys: the first byte of E068C8 is
    // E0, the third C8.
    EXPECT_EQ(l.get(m + "CardInputCap1"), "E0");
    EXPECT_EQ(l.get(m + "SecurityCapability1"), "C8");
    // No field in make_load holds this limit; the builder supplies it.
    EXPECT_EQ(l.get(m + "TransLimitOnDeviceCVM1"), "000009999999");
    EXPECT_EQ(l.get(m + "CombinationOptions1"), "<none>");
    std::string j = std::string("JCB") + JCB + ".AID/";
    EXPECT_EQ(l.get(j + "CombinationOptions1"), "7B00");
    // JCB has field 8 set to "22" in make_load, yet its section carries no terminal type.
    EXPECT_EQ(l.get(j + "TerminalType"), "<none>");
    EXPECT_EQ(l.get(j + "SupportedAID1"), JCB);
}

TEST_F(XpiIni, KeyFiles)
{
    std::string contact = build(true, 1);
    ini_doc     c(contact.c_str());
    EXPECT_EQ(c.get("CAPUBLICKEYS/CAPK1"), "A000000003.92");
    // The length counts bytes, not hex digits. With 8 bytes in eight parts, each part is one byte,
    // from 00 in Mod1 to 77 in Mod8.
    EXPECT_EQ(c.get("A000000003.92.Data/ModulusLen"), "8");
    EXPECT_EQ(c.get("A000000003.92.Data/Exponent"), "03");
    EXPECT_EQ(c.get("A000000003.92.Modulus/Mod1"), "00");
    EXPECT_EQ(c.get("A000000003.92.Modulus/Mod8"), "77");
    // A modulus that cannot be cut in eight is left out whole; the RID with
    // only contactless AIDs is not in the contact file.
    EXPECT_EQ(c.get("CAPUBLICKEYS/CAPK2"), "<none>");
    EXPECT_EQ(contact.find("A000000003.94"), std::string::npos);
    EXPECT_EQ(contact.find("A000000004"), std::string::npos);
    EXPECT_NE(log().find("modulus of A000000003.94 is 12 hex digits"), std::string::npos);
    ini_doc l(build(true, 2).c_str());
    // Key 94 is dropped from this file too and takes no number, so the MC key follows 92 directly
    // as CAPK2.
    EXPECT_EQ(l.get("CAPUBLICKEYS/CAPK2"), "A000000004.05");

    QX_load_t *none = QX_load_create();
    QX_load_set_emvfield(none, VISA, 20, "008C", 0);
    QX_dev_t *d2 = QX_create(QX_CONN_IP, 15, "127.0.0.1:1", none, 0);
    char     *t  = QX_xpi_build_capk_ini(d2, 1, nullptr, 0);
    // Having no keys is not an error: the result is an empty text, where null would mean a refused
    // value. The builder also accepts having no error buffer.
    EXPECT_STREQ(t, "");
    M_free(t);
    QX_destroy(d2, nullptr, nullptr);
    QX_load_destroy(none);
}

// Each case spoils one value of an otherwise good load. A line break, bracket or equals sign could
// start a section or key of its own: "E0F8C8\r\n[X]" would open a section X. The whole build must
// then give null and an error naming the field. This is stricter than for a modulus of the wrong
// length, which is only logged and left out.
TEST_F(XpiIni, ValuesThatWouldChangeTheFileAreRefused)
{
    struct tc {
        const char *aid;
        uint64_t    field;
        const char *value;
        bool        capk;
        // Text that the error must contain; it also labels the case in the trace.
        std::string named;
    };
    const std::vector<tc> cases = {
        {VISA, 9, "E0F8C8\r\n[X]", false, "termcaps"},
        {VISA, 16, "00=11", false, "tac_default"},
        {VISA, 14, "10.00]", false, "threshold_value_biased"},
        {VISA, 15, "1A", false, "max_percent_biased"},
        {VISA, 19, "y\nQuickChip=0", false, "partial_matching"},
        {nullptr, 2, "84[0", false, "countrycode"},
        {nullptr, 0, "ZZ", true, "capk modulus"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        QX_load_t *bad = make_load();
        // A key case uses only the value, as the modulus. Its RID is VISA's because VISA has
        // contact fields; under a contactless-only RID the key would not reach the contact file
        // built below.
        if (c.capk)
            QX_load_add_capk(bad, "A000000003", "99", c.value, "03", "11");
        else
            QX_load_set_emvfield(bad, c.aid, c.field, c.value, c.aid == nullptr ? 0 : 0);
        QX_dev_t   *d = QX_create(QX_CONN_IP, 15, "127.0.0.1:1", bad, 0);
        char        e[256] = {0};
        char       *t = c.capk ? QX_xpi_build_capk_ini(d, 1, e, sizeof(e)) : QX_xpi_build_emvconfig_ini(d, 1, e, sizeof(e));
        EXPECT_EQ(t, nullptr);
        EXPECT_NE(std::string(e).find(c.named), std::string::npos) << e;
        M_free(t);
        QX_destroy(d, nullptr, nullptr);
        QX_load_destroy(bad);
    }
}

// Returns the next chunk of a file of len 'x' bytes, or "" once nothing is left. sent is both
// input and output: it holds the offset to start from and is moved past the bytes taken, so a
// caller repeats the call with the same variable.
std::string d50(size_t len, size_t *sent)
{
    std::string file(len, 'x');
    M_buf_t    *b = QX_xpi_d50_chunk("flash/EMVTABLES.INI", reinterpret_cast<const unsigned char *>(file.data()),
                                     file.size(), sent);
    if (b == nullptr)
        return "";
    // Copied by length, because a chunk contains zero bytes.
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    return out;
}

// Pins the chunk limit from both sides: 3000 bytes fit in one chunk, 3001 need two.
TEST(XpiD50, ChunksToTheByte)
{
    const std::string name  = "flash/EMVTABLES.INI";
    const std::string head  = std::string("\xDF\xE0\x01", 3) + static_cast<char>(name.size()) + name;
    std::string       digest3000 = sim::xpi::sha1(std::string(3000, 'x'));
    size_t            sent  = 0;
    std::string       one   = d50(3000, &sent);
    // After the name come the chunk number, this chunk's size, the size of the whole file, the
    // data and, in the last chunk only, the digest. 3000 is 0x0BB8, and as a data length it takes
    // the long form 82 0B B8. The digest length 0x14 is 20 bytes, a SHA-1.
    std::string       elems = head + std::string("\xDF\xE0\x02\x01\x01", 5) +
                        std::string("\xDF\xE0\x04\x04\x00\x00\x0B\xB8", 8) +
                        std::string("\xDF\xE0\x05\x04\x00\x00\x0B\xB8", 8) + std::string("\xDF\xE0\x06\x82\x0B\xB8", 6) +
                        std::string(3000, 'x') + std::string("\xDF\xE0\x03\x14", 4) + digest3000 +
                        std::string("\xDF\xE0\x07\x01\x01", 5);
    // A two-byte length, high byte first, precedes the elements and does not count itself: here
    // 3079 bytes, so 0C 07.
    std::string want = std::string(1, static_cast<char>(elems.size() >> 8)) + static_cast<char>(elems.size() & 0xFF) + elems;
    EXPECT_EQ(one, want);
    EXPECT_EQ(sent, 3000u);
    EXPECT_EQ(d50(3000, &sent), "");

    sent               = 0;
    std::string first  = d50(3001, &sent);
    EXPECT_EQ(first.find(std::string("\xDF\xE0\x03", 3)), std::string::npos);
    // Continues from the 3000 that the first call left in sent, so just one byte remains.
    std::string second = d50(3001, &sent);
    std::string digest = sim::xpi::sha1(std::string(3001, 'x'));
    // The chunk size is now 1 while the file size stays 3001, or 0x0BB9, and the digest covers the
    // whole file, not this chunk. In the data element, "\x01x" is the length 1 followed by the
    // letter x, since x ends the hex escape.
    std::string e2     = head + std::string("\xDF\xE0\x02\x01\x02", 5) + std::string("\xDF\xE0\x04\x04\x00\x00\x00\x01", 8) +
                     std::string("\xDF\xE0\x05\x04\x00\x00\x0B\xB9", 8) + std::string("\xDF\xE0\x06\x01x", 5) +
                     std::string("\xDF\xE0\x03\x14", 4) + digest + std::string("\xDF\xE0\x07\x01\x01", 5);
    EXPECT_EQ(second, std::string(1, static_cast<char>(e2.size() >> 8)) + static_cast<char>(e2.size() & 0xFF) + e2);
}

TEST(XpiLoad, WholeLoadIntoTheTerminal)
{
    QX_load_t *ld = make_load();
    lane       l({}, ld);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // Requests sent while opening are counted here, so that index before is the first request of
    // the load itself.
    size_t before = l.term->requests().size();
    auto   a      = l.run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, true); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto files = l.term->files();
    for (const char *f : {"CAPKDATA.INI", "CTLSCAPKDATA.INI", "EMVTABLES.INI", "CTLSCONFIG.INI", "PREFERREDAIDS.INI"}) {
        SCOPED_TRACE(f);
        ASSERT_EQ(files.count(f), 1u);
        EXPECT_TRUE(files[f].complete);
        EXPECT_TRUE(files[f].digest_ok);
    }
    // This AID is not in make_load; the preferred list does not come from the load's fields.
    EXPECT_EQ(l.term->ini_value("PREFERREDAIDS.INI", "PreferredAIDs/PAID3"), "A0000001524010");
    EXPECT_EQ(l.term->ini_value("EMVTABLES.INI", std::string("Visa") + VISA + ".AID/RSThreshold"), "000003E8");
    EXPECT_EQ(l.term->profile().loadid, "4C4F41443432"); // "LOAD42" in hex
    ASSERT_TRUE(l.last_is("S01"));
    auto reqs = l.term->requests();
    // At least three requests must be new, or the indexes counted back from the end would reach
    // into those made before the load.
    ASSERT_GT(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].cmd, "S14");
    EXPECT_EQ(reqs[reqs.size() - 3].cmd, "M44");
    EXPECT_EQ(reqs[reqs.size() - 2].cmd + reqs[reqs.size() - 2].data, "S00211");
    EXPECT_EQ(reqs.back().cmd, "S01");

    // A checksum refused by the terminal ends the load with its text.
    l.term->script_reply("D50", "D5004");
    a = l.run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, true); });
    // The same load has just succeeded, so the scripted status 04 alone causes this failure.
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Checksum error");
    QX_load_destroy(ld);
}

TEST(XpiLoad, NoKeysSendsNoKeyFile)
{
    QX_load_t *ld = QX_load_create();
    // Only a contact field is set, yet the contactless scheme file is still sent, as the count of
    // three uploads shows.
    QX_load_set_emvfield(ld, VISA, 20, "008C", 0);
    lane l({}, ld);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto a = l.run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, true); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto files = l.term->files();
    EXPECT_EQ(files.count("CAPKDATA.INI"), 0u);
    EXPECT_EQ(files.count("CTLSCAPKDATA.INI"), 0u);
    EXPECT_EQ(files.count("EMVTABLES.INI"), 1u);
    EXPECT_EQ(l.term->requests("D50").size(), 3u); // one chunk each: scheme files and preferred AIDs
    QX_load_destroy(ld);
}

TEST(XpiLoad, BadValueFailsBeforeAnyUpload)
{
    QX_load_t *ld = make_load();
    // The bad value sits in a contactless-only AID, so the contact files build without trouble.
    // That no D50 goes out at all shows that every file is built before the first upload, and the
    // terminal is not left with part of a load.
    QX_load_set_emvfield(ld, JCB, 17, "FC50\r\n[EVIL]", 1);
    lane l({}, ld);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto a = l.run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, true); });
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    EXPECT_NE(val(a, "error").find("tac_online"), std::string::npos) << val(a, "error");
    EXPECT_TRUE(l.term->requests("D50").empty());
    QX_load_destroy(ld);
}

} // namespace
