// NEO configuration records without a connection: every table built from
// an EMV configuration, checked as TLV lists (tags in row order, exact
// values), the builders' choices by reader and configuration, and the
// refusals.
#include "devices/drivers/support_neo_bare.hpp"
#include "devices/drivers/neo/qx_neo_int.hpp"

#include <zorvane/qx_load.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace neobare;
namespace wire = sim::neo;

namespace {

using tlvs = std::vector<std::pair<std::string, std::string>>;

// wire::hex separates bytes with spaces. Dropping them lets an expected value stand as one string,
// so the bytes 08 40 compare as "0840".
std::string hx(const std::string &s)
{
    std::string h = wire::hex(s);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
}

// NEO1 readers' two-byte FFxx tags.
bool neo1_short(unsigned char s)
{
    // The gaps matter: E7, EB to EF, F6 and FC as second byte do not end the tag here, so parse
    // reads them by the ordinary rule, where a set high bit means another tag byte follows.
    return (s >= 0xE0 && s <= 0xE6) || (s >= 0xE8 && s <= 0xEA) || (s >= 0xF0 && s <= 0xF5) ||
           (s >= 0xF7 && s <= 0xFB) || s >= 0xFD;
}

// Walks tag, length and value until the bytes run out, keeping order and duplicates. The input
// must be whole TLVs, since lengths are taken as they stand. neo1 has to match the reader's
// protocol, because the same bytes split differently under the two tag rules.
tlvs parse(const std::string &b, bool neo1 = false)
{
    tlvs   out;
    size_t at = 0;
    while (at < b.size()) {
        size_t t = at++;
        // This test must come before the general one. FF also has its low five bits set, so the
        // general rule would read FF E9, see the high bit of E9 and take the length byte as part
        // of the tag.
        if (neo1 && static_cast<unsigned char>(b[t]) == 0xFF && at < b.size() &&
            neo1_short(static_cast<unsigned char>(b[at])))
            at++;
        else if ((static_cast<unsigned char>(b[t]) & 0x1F) == 0x1F)
            while (at < b.size() && (static_cast<unsigned char>(b[at++]) & 0x80) != 0) {
            }
        std::string tag = b.substr(t, at - t);
        size_t      len = static_cast<unsigned char>(b[at++]);
        if (len == 0x81) {
            len = static_cast<unsigned char>(b[at++]);
        } else if (len == 0x82) {
            // The two length bytes come high byte first: 82 01 20 gives 0x0120, or 288 bytes, the
            // size AmexTestMode expects of DFEF53.
            len = (static_cast<size_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
            at += 2;
        }
        out.emplace_back(hx(tag), hx(b.substr(at, len)));
        at += len;
    }
    return out;
}

std::string find(const tlvs &t, const std::string &tag)
{
    for (const auto &kv : t)
        if (kv.first == tag)
            return kv.second;
    return "<none>";
}

// Order and repeats are kept, so comparing the result with a literal list also checks the order in
// which the builder wrote its rows.
std::vector<std::string> tags_of(const tlvs &t)
{
    std::vector<std::string> v;
    for (const auto &kv : t)
        v.push_back(kv.first);
    return v;
}

// A device with a fresh load and a known serial number, so that a case states the fields it
// depends on. Fields and enabled AIDs go in first, then build reads them from the device; one cfg
// can build several tables, and its settings stay from one build to the next.
struct cfg {
    bare_dev d;
    explicit cfg(int model = NEO_MODEL_VP5300) : d(model)
    {
        QX_load_destroy(d.dev->load);
        d.dev->load = QX_load_create();
        // The device may have no info dictionary yet, so one is made on demand. The serial number
        // has ten digits, two more than 9F1E takes, which lets the tests see which end is cut.
        M_hash_dict_insert(d.dev->info != nullptr ? d.dev->info : (d.dev->info = M_hash_dict_create(8, 75, 0)),
                           "serialnum", "1234567890");
    }
    // A null aid sets the terminal-wide field, otherwise the value belongs to that AID. The
    // contactless group tests pass 1 as iface for their per-AID values.
    void set(const char *aid, uint64_t field, const char *v, int iface = 0)
    {
        QX_load_set_emvfield(d.dev->load, aid, field, v, iface);
    }
    // Replaces the whole list. The order given here counts: the expected group numbers follow an
    // AID's place in it, starting at E0.
    void enable(std::vector<std::string> aids)
    {
        neo_data_t *nd = neo_data(d.dev);
        M_list_str_destroy(nd->aid_list);
        nd->aid_list = M_list_str_create(M_LIST_STR_NONE);
        for (const auto &a : aids)
            M_list_str_insert(nd->aid_list, a.c_str());
    }
    struct built {
        bool        ok;
        std::string error;
        tlvs        t;
        size_t      count;
    };
    // Defaults need neither aid nor group. tac is the TAC Deny that is to replace the configured
    // one. A null table means refusal: the error text is kept and the TLV list stays empty.
    built build(int type, const char *aid = nullptr, uint8_t group = 0, const char *tac = nullptr)
    {
        size_t         len = 0, count = 0;
        char           err[256] = "";
        unsigned char *b        = neo_load_table_ex(d.dev, aid, group, type, tac, &len, &count, err, sizeof(err));
        built          r{b != nullptr, err, {}, count};
        // The tag rule follows the device's protocol, so a row needs no flag of its own to be read
        // correctly.
        if (b != nullptr)
            r.t = parse(std::string(reinterpret_cast<char *>(b), len), neo_protocol(d.dev) == NEO_PROTOCOL_NEO1);
        // The parsed list holds its own strings, so the table can be released before the result is
        // returned.
        M_free(b);
        return r;
    }
};

} // namespace

TEST(NeoConfig, ContactDefaults)
{
    struct row {
        const char              *what;
        int                      model;
        const char              *loa;
        std::vector<std::string> tags;
        const char              *df11, *dfee1e, *dfef52;
    } rows[] = {
        {"VP6300 2C", NEO_MODEL_VP6300, "2C",
         {"5F2A", "5F36", "9F1A", "9F1E", "9F33", "9F35", "9F40", "9F4E", "DF10", "DF11", "DF26", "DF27", "DFEE15",
          "DFEE16", "DFEE17", "DFEE18", "DFEE1B", "DFEE1E", "DFEE1F", "DFEE22", "DFEF4B", "DFEF7D"},
         "00", "50C420D0C41E1600", "<none>"},
        {"VP3300OEM 2C", NEO_MODEL_VP3300OEM, "2C",
         {"5F2A", "5F36", "9F1A", "9F1E", "9F33", "9F35", "9F40", "9F4E", "DF10", "DF11", "DF26", "DF27", "DFEE15",
          "DFEE16", "DFEE17", "DFEE18", "DFEE1B", "DFEE1E", "DFEE1F", "DFEE22", "DFEF52", "DFEF62", "DFEF7D"},
         "00", "50C420D0C41E1600", "00"},
        {"VP5300 1C", NEO_MODEL_VP5300, "1C", {}, "01", "70C43CF0C29ED600", "<none>"},
        {"VP5300 4C", NEO_MODEL_VP5300, "4C", {}, "01", "508420F0C20E4400", "<none>"},
        {"VP3600 3C", NEO_MODEL_VP3600, "3C", {}, "01", "F0C424F0C20E1600", "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cfg c(r.model);
        // The LOA decides DF11 and DFEE1E: 2C expects DF11 00, while 1C, 3C and 4C expect 01.
        c.set(nullptr, 30, r.loa);
        c.set(nullptr, 3, "840");
        c.set(nullptr, 2, "124");
        c.set(nullptr, 9, "E0F8C8");
        c.set(nullptr, 8, "22");
        c.set(nullptr, 10, "F000F0A001");
        c.set(nullptr, 31, "LOAD-2");
        auto b = c.build(3);
        ASSERT_TRUE(b.ok) << b.error;
        if (!r.tags.empty()) {
            EXPECT_EQ(tags_of(b.t), r.tags);
            EXPECT_EQ(b.count, r.tags.size());
        }
        EXPECT_EQ(find(b.t, "5F2A"), "0840");
        EXPECT_EQ(find(b.t, "5F36"), "02");
        EXPECT_EQ(find(b.t, "9F1A"), "0124");
        // The last eight characters of 1234567890 are sent, as ASCII.
        EXPECT_EQ(find(b.t, "9F1E"), hx("34567890"));
        EXPECT_EQ(find(b.t, "9F33"), "E0F8C8");
        EXPECT_EQ(find(b.t, "9F4E"), hx("LOAD-2"));
        EXPECT_EQ(find(b.t, "DF10"), hx("enfres"));
        EXPECT_EQ(find(b.t, "DF11"), r.df11);
        EXPECT_EQ(find(b.t, "DFEE17"), "05");
        EXPECT_EQ(find(b.t, "DFEE1B"), hx("0005Z300"));
        EXPECT_EQ(find(b.t, "DFEE1E"), r.dfee1e);
        EXPECT_EQ(find(b.t, "DFEF52"), r.dfef52);
    }
    // Refusals name the tag.
    struct bad {
        const char *loa;
        const char *error;
    } bads[] = {
        {"", "DF11: Missing LOA ID, cannot set Support Transaction Log (DF11)"},
        {"5C", "DF11: Invalid LOA ID: 5C"},
    };
    for (const auto &b : bads) {
        cfg c;
        c.set(nullptr, 30, b.loa);
        auto r = c.build(3);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, b.error);
    }
    cfg c;
    // The tables built in this file use types from 1 to 9, so 0 and 10 are the nearest values
    // outside, and -1 covers a negative type.
    for (int type : {0, 10, -1}) {
        auto r = c.build(type);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "Invalid/Unknown load type requested");
    }
    // A short serial number is padded, the load id left out while a load
    // is under way.
    M_hash_dict_insert(c.d.dev->info, "serialnum", "12AB");
    c.set(nullptr, 30, "2C");
    c.set(nullptr, 31, "LOAD-9");
    neo_data(c.d.dev)->omit_loadid = 1;
    auto r                         = c.build(1);
    ASSERT_TRUE(r.ok) << r.error;
    // Padding goes on the right: four characters gain four zeros, giving 12AB0000.
    EXPECT_EQ(find(r.t, "9F1E"), hx("12AB0000"));
    EXPECT_EQ(find(r.t, "9F4E"), "<none>");
}

TEST(NeoConfig, ContactAidAndContactlessDefaults)
{
    cfg c;
    c.set(nullptr, 3, "978");
    c.set(nullptr, 4, "2");
    c.set("A0000000031010", 20, "008C");
    // The amounts are converted differently: "25.00" loses its point and becomes 00002500 in 9F1B,
    // while "1500" below is merely zero-filled to 00001500 in DF17.
    c.set("A0000000031010", 5, "25.00");
    c.set("A0000000031010", 18, "0010000000");
    c.set("A0000000031010", 14, "1500");
    c.set("A0000000031010", 13, "20");
    auto a = c.build(4, "A0000000031010");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(tags_of(a.t), (std::vector<std::string>{"5F2A", "5F36", "9F09", "9F1B", "DF14", "DF17", "DF18", "DFEE15"}));
    EXPECT_EQ(find(a.t, "5F2A"), "0978");
    EXPECT_EQ(find(a.t, "9F1B"), "00002500");
    EXPECT_EQ(find(a.t, "DF17"), "00001500");
    EXPECT_EQ(find(a.t, "DF18"), "20");

    // The contactless defaults have no AID: per-AID fields take their
    // defaults or are skipped.
    c.set(nullptr, 9, "E0F8C8");
    auto d = c.build(5);
    ASSERT_TRUE(d.ok) << d.error;
    // The Visa AID's 008C and 25.00 are still configured in this load. Neither may leak into a
    // table built without an AID.
    EXPECT_EQ(find(d.t, "9F09"), "<none>");
    EXPECT_EQ(find(d.t, "9F1B"), "00000000");
    EXPECT_EQ(find(d.t, "DF8120"), "<none>");
    EXPECT_EQ(find(d.t, "DF8121"), "<none>");
    EXPECT_EQ(find(d.t, "DFEE36"), "000000005000");
    EXPECT_EQ(find(d.t, "DFEE34"), "000000999999");
    EXPECT_EQ(find(d.t, "DFEE2D"), "<none>");
    EXPECT_EQ(find(d.t, "DFEE1D"), "06032A0C31");
    // Both values come from E0F8C8 and differ in the second byte. Of F8, DFEE28 keeps just 08, the
    // bit for no CVM required, and DFEE29 keeps F0, the rest.
    EXPECT_EQ(find(d.t, "DFEE28"), "E008C8");
    EXPECT_EQ(find(d.t, "DFEE29"), "E0F0C8");
    EXPECT_EQ(find(d.t, "DFEE35"), "010701");
    EXPECT_EQ(find(d.t, "DFEF4B"), "100000");

    // Terminal capabilities the reader cannot take.
    c.set(nullptr, 9, "E0F8");
    // Two bytes instead of three. The whole build fails, and the error names the tag being built
    // at that point.
    auto bad = c.build(5);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "DFEE28: Failed to retrieve data");
}

TEST(NeoConfig, GroupsAndAids)
{
    // DFEE54 and FFE9 hold three-byte entries of brand code, transaction type and group.
    // 0200E00220E0 reads as brand 02, purchase 00 to group E0, then refund 20 to group E0.
    struct row {
        const char *what;
        int         model;
        const char *aid;
        uint8_t     group;
        int         type;
        const char *tag;
        const char *value;
    } rows[] = {
        {"mastercard first of two", NEO_MODEL_VP5300, "A0000000041010", 0xE0, 6, "DFEE54", "0200E00220E0"},
        {"mastercard DFEE2D", NEO_MODEL_VP5300, "A0000000041010", 0xE0, 6, "DFEE2D", "E0"},
        {"mastercard DFEE59", NEO_MODEL_VP5300, "A0000000041010", 0xE0, 6, "DFEE59", "02"},
        {"final group points at the first mastercard", NEO_MODEL_VP5300, "A0000000041010", 0xE2, 6, "DFEE54",
         "0200E00220E0"},
        {"visa", NEO_MODEL_VP5300, "A0000000031010", 0xE1, 5, "DFEE54", "0300E10320E1"},
        {"NEO1 names", NEO_MODEL_VP3300OEM, "A0000000031010", 0xE1, 5, "FFE9", "0300E10320E1"},
        {"NEO1 group", NEO_MODEL_VP3300OEM, "A0000000031010", 0xE1, 5, "FFE4", "E1"},
        {"VP3350BT aid form sends refunds to the final group", NEO_MODEL_VP3350BT, "A0000000041010", 0xE0, 9,
         "DFEE54", "0200E00201E00209E00220E2"},
        {"VP3350BT group form", NEO_MODEL_VP3350BT, "A0000000041010", 0xE0, 6, "DFEE54", "0200E00201E00209E00220E0"},
        {"VP3350BT final group byte", NEO_MODEL_VP3350BT, "A0000000041010", 0xE2, 6, "DF8118", "08"},
        {"VP3350BT other group byte", NEO_MODEL_VP3350BT, "A0000000041010", 0xE0, 6, "DF8118", "20"},
        {"aid", NEO_MODEL_VP5300, "A0000000031010", 0xE1, 9, "9F06", "A0000000031010"},
        {"aid contactless", NEO_MODEL_VP5300, "A0000000031010", 0xE1, 9, "DFEE53", "02"},
        {"no brand code", NEO_MODEL_VP5300, "A0000009991010", 0xE1, 5, "DFEE54", "<none>"},
        {"discover", NEO_MODEL_VP5300, "A0000001523010", 0xE1, 8, "DFEE59", "06"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cfg c(r.model);
        c.set(nullptr, 9, "E0F8C8");
        c.set(r.aid, 9, "E068C8", 1);
        // Mastercard stands first and gets E0, Visa second and gets E1, so E2, the number after
        // the last AID, is the final group in these rows.
        c.enable({"A0000000041010", "A0000000031010"});
        auto b = c.build(r.type, r.aid, r.group);
        ASSERT_TRUE(b.ok) << b.error;
        EXPECT_EQ(find(b.t, r.tag), r.value);
    }
}

TEST(NeoConfig, FinalGroupTacDenyReplacedInItsElement)
{
    cfg c;
    const char *mc = "A0000000041010";
    c.set(nullptr, 9, "E0F8C8");
    // A TAC Default whose text holds what a search for the TAC Deny's tag
    // would find first.
    c.set(mc, 16, "DF81210599", 1);
    c.set(mc, 18, "0000000000", 1);
    c.enable({mc});
    // With one AID enabled, the final group is E1 here, not E2.
    auto b = c.build(6, mc, 0xE1, "0000008000");
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(find(b.t, "DF8120"), "DF81210599");
    EXPECT_EQ(find(b.t, "DF8121"), "0000008000");
    // No TAC Deny configured: none is added.
    c.set(mc, 18, "", 1);
    b = c.build(6, mc, 0xE1, "0000008000");
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(find(b.t, "DF8121"), "<none>");
}

TEST(NeoConfig, AmexTestMode)
{
    cfg c;
    const char *amex = "A00000002501";
    c.set(nullptr, 32, "yes");
    c.set(nullptr, 9, "E0F8C8");
    auto b = c.build(7, amex, 0xE0);
    ASSERT_TRUE(b.ok) << b.error;
    // 36 hex digits are 18 bytes. Digit 32 is the upper half of byte 16, counted from 0, so that
    // byte is 10 and the others are zero.
    std::string d7f(36, '0');
    d7f[32] = '1';
    EXPECT_EQ(find(b.t, "DFED7F"), d7f);
    std::string f53 = find(b.t, "DFEF53");
    ASSERT_EQ(f53.size(), 576u);
    // Offsets count hex digits, two per byte: 236, 248, 416 and 428 are bytes 118, 124, 208 and
    // 214.
    EXPECT_EQ(f53.substr(236, 2), "07");
    EXPECT_EQ(f53.substr(248, 2), "02");
    EXPECT_EQ(f53.substr(416, 2), "03");
    EXPECT_EQ(f53.substr(428, 2), "02");
    // Test mode is still on. Discover keeps 010701, the value of the contactless defaults, while
    // Amex below has 27 in the middle byte.
    auto disc = c.build(8, "A0000001523010", 0xE0);
    ASSERT_TRUE(disc.ok);
    EXPECT_EQ(find(disc.t, "DFEE35"), "010701");
    auto a35 = c.build(5, amex, 0xE0);
    ASSERT_TRUE(a35.ok);
    EXPECT_EQ(find(a35.t, "DFEE35"), "012701");
    // With the mode off, both tags must be missing altogether, not sent with zeros.
    c.set(nullptr, 32, "no");
    b = c.build(7, amex, 0xE0);
    EXPECT_EQ(find(b.t, "DFED7F"), "<none>");
    EXPECT_EQ(find(b.t, "DFEF53"), "<none>");
}
