// EMV load store: levels, interfaces, fallback order, CAPKs and merge.
#include <quarnix/base/m_list.h>
#include <zorvane/qx_load.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// These are the first ten characters of k_aid, which is how an AID leads to its RID. The store
// tells the levels apart by length: ten characters are a RID, longer ones an AID, and null or
// empty means global.
const char k_rid[] = "A000000004";
const char k_aid[] = "A0000000041010";

// Owns one store for the length of a test. The pointer is a plain member so that QX_load_merge can
// take its address. Do not copy the struct, as both copies would destroy the same store.
struct load_ptr {
    QX_load_t *l;
    load_ptr() : l(QX_load_create()) {}
    ~load_ptr() { QX_load_destroy(l); }
};

// Takes over the list and destroys it, so the result of a getter can be passed straight in. A null
// list reads "<null>" and an empty one "", which keeps the two cases apart in the checks.
std::string join(M_list_str_t *list)
{
    std::string out;
    for (size_t i = 0; i < M_list_str_len(list); i++)
        out += (i ? "," : "") + std::string(M_list_str_at(list, i));
    M_list_str_destroy(list);
    return list == nullptr ? "<null>" : out;
}

// The same for lists of numbers; the list type picks the overload.
std::string join(M_list_u64_t *list)
{
    std::string out;
    for (size_t i = 0; i < M_list_u64_len(list); i++)
        out += (i ? "," : "") + std::to_string(M_list_u64_at(list, i));
    M_list_u64_destroy(list);
    return list == nullptr ? "<null>" : out;
}

// Makes results comparable by content: EXPECT_EQ on two char pointers compares addresses, and a
// std::string must not be built from null. A missing value stays distinct from an empty one.
std::string s(const char *v) { return v == nullptr ? "<null>" : v; }

TEST(QxLoad, LookupFallbackOrder)
{
    // Each value names the level and interface it was stored under, so a wrong result shows where
    // the lookup stopped.
    load_ptr d;
    QX_load_set_emvfield(d.l, "", QX_LOAD_EMV_TERMCAPS, "E0F8C8", 0);               // global
    QX_load_set_emvfield(d.l, k_rid, QX_LOAD_EMV_TAC_DENY, "rid-contact", 0);        // RID contact
    QX_load_set_emvfield(d.l, k_rid, QX_LOAD_EMV_TAC_ONLINE, "rid-cless", 1);        // RID contactless
    QX_load_set_emvfield(d.l, k_aid, QX_LOAD_EMV_NOCVM_LIMIT, "aid-contact", 0);     // AID contact
    QX_load_set_emvfield(d.l, k_aid, QX_LOAD_EMV_CTLS_FLOOR_LIMIT, "aid-cless", 1);  // AID contactless
    QX_load_set_emvfield(d.l, k_aid, QX_LOAD_EMV_TAC_ONLINE, "aid-contact-17", 0);   // AID contact, shadowed

    struct tcase {
        const char *id;
        uint64_t    field;
        int         iface;
        const char *any;   // QX_load_get_emvfield
        const char *exact; // QX_load_get_emvfield_exact_iface
    };
    // A contactless get tries both interfaces of the AID before it goes down to the RID. For
    // QX_LOAD_EMV_TAC_ONLINE it therefore stops at "aid-contact-17", while the exact get passes
    // over that contact value and reaches "rid-cless". A contact get does not look at contactless
    // values. An id of nine characters gets nothing, not even the global value that an unknown RID
    // falls back to.
    const tcase cases[] = {
        // A contactless get finds a contact-only value; the exact one does not.
        {k_aid, QX_LOAD_EMV_NOCVM_LIMIT, 1, "aid-contact", nullptr},
        {k_aid, QX_LOAD_EMV_NOCVM_LIMIT, 0, "aid-contact", "aid-contact"},
        {k_aid, QX_LOAD_EMV_CTLS_FLOOR_LIMIT, 1, "aid-cless", "aid-cless"},
        {k_aid, QX_LOAD_EMV_CTLS_FLOOR_LIMIT, 0, nullptr, nullptr},
        // AID contact beats RID contactless for a contactless get.
        {k_aid, QX_LOAD_EMV_TAC_ONLINE, 1, "aid-contact-17", "rid-cless"},
        {k_aid, QX_LOAD_EMV_TAC_DENY, 1, "rid-contact", nullptr},
        {k_aid, QX_LOAD_EMV_TERMCAPS, 1, "E0F8C8", nullptr},
        {k_aid, QX_LOAD_EMV_TERMCAPS, 0, "E0F8C8", "E0F8C8"},
        // A RID never reaches AID maps.
        {k_rid, QX_LOAD_EMV_NOCVM_LIMIT, 1, nullptr, nullptr},
        {k_rid, QX_LOAD_EMV_TAC_ONLINE, 1, "rid-cless", "rid-cless"},
        {k_rid, QX_LOAD_EMV_TAC_ONLINE, 0, nullptr, nullptr},
        {"", QX_LOAD_EMV_TERMCAPS, 0, "E0F8C8", "E0F8C8"},
        {nullptr, QX_LOAD_EMV_TERMCAPS, 1, "E0F8C8", nullptr},
        {"A00000000", QX_LOAD_EMV_TERMCAPS, 0, nullptr, nullptr}, // 9 characters
        {"a0000000041010", QX_LOAD_EMV_NOCVM_LIMIT, 0, "aid-contact", "aid-contact"},
        {"A0000000031010", QX_LOAD_EMV_TERMCAPS, 0, "E0F8C8", "E0F8C8"}, // unknown RID: global
    };
    for (const tcase &c : cases) {
        EXPECT_EQ(s(QX_load_get_emvfield(d.l, c.id, c.field, c.iface)), s(c.any)) << s(c.id) << " " << c.field;
        EXPECT_EQ(s(QX_load_get_emvfield_exact_iface(d.l, c.id, c.field, c.iface)), s(c.exact))
            << s(c.id) << " " << c.field;
    }

    // Nine characters write nothing.
    QX_load_set_emvfield(d.l, "A00000000", 1, "x", 0);
    // Neither the refused write nor the earlier lookups of an unknown RID left an entry behind,
    // and the global level is not listed as a RID.
    EXPECT_EQ(join(QX_load_get_rids(d.l)), "A000000004");
}

TEST(QxLoad, ListsAndRemoval)
{
    load_ptr d;
    // A new store answers with null, not with an empty list.
    EXPECT_EQ(join(QX_load_get_rids(d.l)), "<null>");
    QX_load_set_emvfield(d.l, "A0000000041010", 5, "10.00", 0);
    QX_load_set_emvfield(d.l, "a0000000041010", 9, "E0F8C8", 0); // same AID, any case
    QX_load_set_emvfield(d.l, "A0000000043060", 5, "0.00", 0);
    QX_load_set_emvfield(d.l, "A0000000041010", 6, "0.00", 1);
    QX_load_set_emvfield(d.l, "A0000000031010", 6, "0.00", 1);
    // RIDs come in the order they were first written, not sorted: the one ending in 4 was stored
    // before the one ending in 3.
    EXPECT_EQ(join(QX_load_get_rids(d.l)), "A000000004,A000000003");
    // The interfaces are a mask of flags here, whereas the field calls take 0 for contact and 1
    // for contactless. The first AID has values on both interfaces and is still listed once.
    EXPECT_EQ(join(QX_load_get_aids(d.l, "A000000004", QX_LOAD_IFACE_CONTACT | QX_LOAD_IFACE_CONTACTLESS)),
              "A0000000041010,A0000000043060");
    // This RID is known, but its only AID has just a contactless value, so the contact list is
    // null.
    EXPECT_EQ(join(QX_load_get_aids(d.l, "A000000003", QX_LOAD_IFACE_CONTACT)), "<null>");
    // A RID is required; a full AID is not cut down to its first ten characters.
    EXPECT_EQ(join(QX_load_get_aids(d.l, "A0000000031010", 3)), "<null>");
    EXPECT_EQ(join(QX_load_get_emvfields(d.l, "A0000000041010", 0)), "5,9");
    // Writing an empty or null value removes the field. With 5 and 9 gone, the AID has no contact
    // fields left and the list turns null.
    QX_load_set_emvfield(d.l, "A0000000041010", 5, "", 0);
    QX_load_set_emvfield(d.l, "A0000000041010", 9, nullptr, 0);
    EXPECT_EQ(join(QX_load_get_emvfields(d.l, "A0000000041010", 0)), "<null>");
    EXPECT_EQ(join(QX_load_get_emvfields(d.l, "A000000004", 0)), "<null>");
    EXPECT_EQ(join(QX_load_get_emvfields(d.l, "short", 0)), "<null>");

    // Still true after the removals: A0000000043060, under the same RID, keeps its contact value.
    EXPECT_TRUE(QX_load_has_raid(d.l, "A000000004", QX_LOAD_IFACE_CONTACT));
    EXPECT_TRUE(QX_load_has_raid(d.l, "A0000000041010", QX_LOAD_IFACE_CONTACTLESS));
    EXPECT_FALSE(QX_load_has_raid(d.l, "A0000000043060", QX_LOAD_IFACE_CONTACTLESS));
    // An empty mask names no interface, so nothing can match.
    EXPECT_FALSE(QX_load_has_raid(d.l, "A000000004", 0));
    EXPECT_FALSE(QX_load_has_raid(d.l, "A000000009", 1));
}

TEST(QxLoad, PresenceTests)
{
    {
        load_ptr d;
        QX_load_set_emvfield(d.l, nullptr, QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, "0.00", 0);
        EXPECT_TRUE(QX_load_has_contact(d.l, nullptr));
        EXPECT_FALSE(QX_load_has_cless(d.l, nullptr));
    }
    {
        load_ptr d;
        // Both global values are written with interface 0, yet this one counts as contactless. At
        // the global level the field decides, not the interface argument. Each block uses a new
        // store because a null id asks about all of it.
        QX_load_set_emvfield(d.l, nullptr, QX_LOAD_EMV_CTLS_FLOOR_LIMIT, "0.00", 0);
        EXPECT_FALSE(QX_load_has_contact(d.l, nullptr));
        EXPECT_TRUE(QX_load_has_cless(d.l, nullptr));
    }
    {
        load_ptr d;
        QX_load_set_emvfield(d.l, "A000000004", 9, "x", 1);
        EXPECT_TRUE(QX_load_has_cless(d.l, nullptr));
        EXPECT_TRUE(QX_load_has_cless(d.l, "A0000000041010")); // via its RID
        EXPECT_FALSE(QX_load_has_contact(d.l, "A0000000041010"));
        EXPECT_TRUE(QX_load_has_cless(d.l, "A000000004"));
        // A contact value at an AID is enough for the question about the whole store, but the
        // question about its RID looks at the RID level alone and stays false.
        QX_load_set_emvfield(d.l, "A0000000031010", 9, "x", 0);
        EXPECT_TRUE(QX_load_has_contact(d.l, ""));
        EXPECT_FALSE(QX_load_has_contact(d.l, "A000000003")); // RID level only
    }
    EXPECT_FALSE(QX_load_has_contact(nullptr, nullptr));
}

TEST(QxLoad, Capks)
{
    load_ptr d;
    EXPECT_EQ(QX_load_add_capk(d.l, "A000000004", "F1", "AABB", "03", "CC11"), 1);
    EXPECT_EQ(QX_load_add_capk(d.l, "A000000004", "EF", "DDEE", "03", "CC22"), 1);
    // An empty checksum fails and leaves the key of that index alone.
    EXPECT_EQ(QX_load_add_capk(d.l, "A000000004", "F1", "9999", "03", ""), 0);
    EXPECT_EQ(s(QX_load_capk_modulus(d.l, "A000000004", "F1")), "AABB");
    // Index case is ignored when a key is replaced or looked up, so "f1" overwrites F1. The list
    // of indexes further down shows the spelling of the last write, "f1".
    EXPECT_EQ(QX_load_add_capk(d.l, "A000000004", "f1", "1234", "010001", "CC33"), 1);
    EXPECT_EQ(s(QX_load_capk_modulus(d.l, "a000000004", "F1")), "1234");
    EXPECT_EQ(s(QX_load_capk_exponent(d.l, "A000000004", "F1")), "010001");
    EXPECT_EQ(s(QX_load_capk_checksum(d.l, "A000000004", "F1")), "CC33");
    // A RID must have exactly ten characters, so nine and eleven both fail. The other rows each
    // leave out one part, as null or as an empty string.
    const struct {
        const char *rid, *idx, *mod, *exp, *chk;
    } bad[] = {
        {"A00000000", "01", "AA", "03", "CC"}, {"A0000000041", "01", "AA", "03", "CC"},
        {"A000000004", "", "AA", "03", "CC"},  {"A000000004", "01", nullptr, "03", "CC"},
        {"A000000004", "01", "AA", "", "CC"},  {nullptr, "01", "AA", "03", "CC"},
    };
    for (const auto &b : bad)
        EXPECT_EQ(QX_load_add_capk(d.l, b.rid, b.idx, b.mod, b.exp, b.chk), 0);
    // The refused keys added no RID.
    EXPECT_EQ(join(QX_load_capks_rids(d.l)), "A000000004");
    EXPECT_EQ(join(QX_loaddata_capk_key_indexes(d.l, "A000000004")), "EF,f1");
    EXPECT_EQ(join(QX_loaddata_capk_key_indexes(d.l, "A000000003")), "<null>");
    EXPECT_EQ(QX_load_capk_modulus(d.l, "A000000004", "02"), nullptr);
    EXPECT_EQ(QX_load_capk_modulus(d.l, "A000000004", ""), nullptr);
}

TEST(QxLoad, NoCvmAmount)
{
    load_ptr d;
    // Half a cent is rounded up: 50.005 is 5000.5 cents and gives 5001.
    QX_load_set_emvfield(d.l, "A0000000031010", QX_LOAD_EMV_NOCVM_LIMIT, "50.005", 0);
    QX_load_set_emvfield(d.l, "A0000000032010", QX_LOAD_EMV_NOCVM_LIMIT, "25.00", 1); // contactless: not used
    QX_load_set_emvfield(d.l, "A000000003", QX_LOAD_EMV_NOCVM_LIMIT, "99.00", 0);     // RID level: not used
    struct tcase {
        const char *aid;
        bool        partial;
        int64_t     cents;
    };
    // A partial match works one way: the stored AID must be the beginning of the one asked for.
    // A000000003101001 starts with the stored A0000000031010 and gets 5001, but only with partial
    // set. The shorter A00000000310 gets 0 even so. Zero is also the answer when no limit applies.
    const tcase cases[] = {
        {"A0000000031010", false, 5001}, {"a0000000031010", false, 5001}, {"A000000003101001", false, 0},
        {"A000000003101001", true, 5001}, {"A000000003", true, 0},          {"A0000000032010", false, 0},
        {"A00000000310", true, 0},
    };
    for (const tcase &c : cases)
        EXPECT_EQ(QX_load_get_nocvm_amount(d.l, c.aid, c.partial), c.cents) << c.aid << " " << c.partial;
}

TEST(QxLoad, MergeAndDuplicate)
{
    // Holds a value at every level, on both interfaces, plus a key and a config field, so a part
    // that the merge leaves out shows up below.
    load_ptr src;
    QX_load_set_emvfield(src.l, "A0000000041010", 5, "src-aid", 0);
    QX_load_set_emvfield(src.l, "A0000000041010", 6, "src-cless", 1);
    QX_load_set_emvfield(src.l, "A000000004", 16, "src-rid", 0);
    QX_load_set_emvfield(src.l, "", 2, "0840", 0);
    QX_load_add_capk(src.l, "A000000004", "F1", "AA", "03", "C1");
    QX_load_set_configfield(src.l, QX_LOAD_CONFIG_TIPPERCENT, "15|18|20");

    // Starts from null to check that the merge creates the destination itself. The test then owns
    // that store and has to destroy it.
    QX_load_t *empty = nullptr;
    QX_load_merge(&empty, src.l);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(s(QX_load_get_emvfield_exact_iface(empty, "A0000000041010", 6, 1)), "src-cless");
    EXPECT_EQ(s(QX_load_get_configfield(empty, QX_LOAD_CONFIG_TIPPERCENT)), "15|18|20");
    QX_load_destroy(empty);

    // Field 5 and key F1 clash with the source, the rest exists only here. The source wins a
    // clash, and the merge goes field by field: field 7 survives although its AID also gets a new
    // field 5.
    load_ptr dest;
    QX_load_set_emvfield(dest.l, "A0000000041010", 5, "dest-aid", 0);
    QX_load_set_emvfield(dest.l, "A0000000041010", 7, "dest-only", 0);
    QX_load_set_emvfield(dest.l, "", 3, "0978", 0);
    QX_load_add_capk(dest.l, "A000000004", "F1", "OLD", "03", "C0");
    QX_load_add_capk(dest.l, "A000000003", "01", "KEEP", "03", "C0");
    QX_load_set_configfield(dest.l, QX_LOAD_CONFIG_CASHBACKMAX, "40.00");
    QX_load_merge(&dest.l, src.l);

    EXPECT_EQ(s(QX_load_get_emvfield(dest.l, "A0000000041010", 5, 0)), "src-aid");
    EXPECT_EQ(s(QX_load_get_emvfield(dest.l, "A0000000041010", 7, 0)), "dest-only");
    EXPECT_EQ(s(QX_load_get_emvfield_exact_iface(dest.l, "A0000000041010", 6, 1)), "src-cless");
    EXPECT_EQ(s(QX_load_get_emvfield(dest.l, "A000000004", 16, 0)), "src-rid");
    EXPECT_EQ(s(QX_load_get_emvfield(dest.l, "", 2, 0)), "0840");
    EXPECT_EQ(s(QX_load_get_emvfield(dest.l, "", 3, 0)), "0978");
    EXPECT_EQ(s(QX_load_capk_modulus(dest.l, "A000000004", "F1")), "AA");
    EXPECT_EQ(s(QX_load_capk_modulus(dest.l, "A000000003", "01")), "KEEP");
    EXPECT_EQ(s(QX_load_get_configfield(dest.l, QX_LOAD_CONFIG_CASHBACKMAX)), "40.00");
    EXPECT_EQ(s(QX_load_get_configfield(dest.l, QX_LOAD_CONFIG_TIPPERCENT)), "15|18|20");

    // The copy is destroyed before dest is, so the two must not share memory, or it would be freed
    // twice.
    QX_load_t *dup = QX_load_duplicate(dest.l);
    EXPECT_EQ(join(QX_load_get_aids(dup, "A000000004", 3)), "A0000000041010");
    EXPECT_EQ(join(QX_load_capks_rids(dup)), "A000000004,A000000003");
    QX_load_destroy(dup);
    EXPECT_EQ(QX_load_duplicate(nullptr), nullptr);
    // A null source has nothing to add; the call just has to return.
    QX_load_merge(&dest.l, nullptr);
}

} // namespace
