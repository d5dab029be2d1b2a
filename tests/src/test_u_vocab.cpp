// Request vocabulary: name tables, flag parsing and name lookups.
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>
#include <zorvane/u_vocab.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Takes ownership of s: the text is copied before the buffer is freed. Null becomes "<null>", so a
// missing result can be compared like any other.
std::string take(char *s)
{
    std::string out = s == nullptr ? "<null>" : s;
    M_free(s);
    return out;
}

// The same null handling for text the caller does not own, so nothing is freed.
std::string str(const char *s) { return s == nullptr ? "<null>" : s; }

TEST(UVocab, Actions)
{
    struct tcase {
        const char *name;
        uint64_t    bits;
    };
    // Names match whole and in any case; an unknown, empty or null name gives 0.
    const tcase cases[] = {
        {"txnrequest", 1ull << 0},      {"TXNREQUEST", 1ull << 0},     {"txn request", 0},
        {"standin", 1ull << 39},        {"readbarcode", 1ull << 40},   {"opencashdrawer", 1ull << 41},
        {"expirecached", 1ull << 35},   {"devicepolemsg", 1ull << 15}, {"mfilist", 1ull << 32},
        {"", 0},                        {nullptr, 0},
    };
    for (const tcase &c : cases)
        EXPECT_EQ(u_parse_code(c.name, action_map), c.bits) << str(c.name);

    // Every action name round-trips, and every bit has one name.
    std::set<uint64_t> seen;
    size_t             rows = 0;
    for (const u_name_map_t *r = action_map; r->name != nullptr; r++, rows++) {
        EXPECT_STREQ(u_action_to_str(r->value), r->name);
        // insert reports false for a value already seen, which catches two names sharing a bit.
        EXPECT_TRUE(seen.insert(r->value).second) << r->name;
    }
    // A new action changes this count, and the next check too if it takes bit 42.
    EXPECT_EQ(rows, 42u);
    EXPECT_EQ(u_action_to_str(1ull << 42), nullptr);

    // An unknown name is skipped here and the known ones still count, unlike u_parse_flags below.
    EXPECT_EQ(u_parse_generic_flags("open|CLOSE|bogus", tab_action_map), 0x5u);
    EXPECT_EQ(u_parse_generic_flags("", tab_action_map), 0u);
    EXPECT_EQ(u_parse_code("getresp", stored_action_map), 0x20u);
    EXPECT_STREQ(u_parse_code_str(0x40, stored_action_map), "listresp");
    // blacklist_history is the same report as blacklisted.
    EXPECT_EQ(u_parse_code("blacklist_history", sysinfo_action_map), u_parse_code("blacklisted", sysinfo_action_map));
    // Two names share 0x8, and the reverse lookup has to give this one.
    EXPECT_STREQ(u_parse_code_str(0x8, sysinfo_action_map), "blacklisted");
}

TEST(UVocab, Flags)
{
    struct tcase {
        const char *text;
        uint32_t    bits;
        const char *error;
    };
    // One unknown name discards the flags already recognized: "key|bogus" gives 0, not U_FLAG_KEY.
    // The first unknown name is the one reported, and empty parts between bars are ignored.
    const tcase cases[] = {
        {"", U_FLAG_EMPTY, ""},
        {nullptr, U_FLAG_EMPTY, ""},
        {"|", U_FLAG_EMPTY, ""},
        {"key", U_FLAG_KEY, ""},
        {"KEY|cvv|DelayResponse", U_FLAG_KEY | U_FLAG_CVV | U_FLAG_DELAYRESPONSE, ""},
        {"key|bogus", 0, "unrecognized flag: bogus"},
        {"bogus|key|other", 0, "unrecognized flag: bogus"},
        {"denylistqueue", U_FLAG_DENYLISTQUEUE, ""},
    };
    for (const tcase &c : cases) {
        // The buffer starts non-empty, so the cases without an error prove that the parser clears
        // it.
        char err[64] = "x";
        EXPECT_EQ(u_parse_flags(c.text, err, sizeof(err)), c.bits) << str(c.text);
        EXPECT_STREQ(err, c.error) << str(c.text);
    }
    EXPECT_EQ(u_parse_flags("key|bogus", nullptr, 0), 0u);
    // Ten bytes hold nine characters and the terminator, so the message is cut after "unrecogni".
    char small[10];
    EXPECT_EQ(u_parse_flags("averylongbogusflag", small, sizeof(small)), 0u);
    EXPECT_STREQ(small, "unrecogni");
    EXPECT_EQ(u_flag_from_str("PersistDevice"), static_cast<uint32_t>(U_FLAG_PERSISTDEVICE));
    EXPECT_EQ(u_flag_from_str("nope"), 0u);

    // No flags gives null rather than an empty string.
    EXPECT_EQ(take(u_flowflags_to_str(0)), "<null>");
    EXPECT_EQ(take(u_flowflags_to_str(1)), "SIGCAPTURED");
    EXPECT_EQ(take(u_flowflags_to_str(3)), "SIGCAPTURED|REVERSED");
}

TEST(UVocab, Names)
{
    struct tcase {
        int         n;
        const char *err;
        const char *status;
    };
    // Both functions get the same number but have separate tables. Status falls back to "WORKING"
    // when out of range, while the error name is null, as it also is at the gap at 31.
    const tcase cases[] = {
        {0, "FAILURE", "WORKING"},          {1, "SUCCESS", "CARD"},           {26, "CANCELED", "DEVICELOAD"},
        {30, "ACTION_NOT_SUPPORTED", "DEVICEREBOOT"}, {31, nullptr, "CANCEL"}, {32, "FAILURE", "WORKING"},
        {38, "INI_INVALID_PARAM", "WORKING"}, {39, nullptr, "WORKING"},      {-1, nullptr, "WORKING"},
    };
    for (const tcase &c : cases) {
        EXPECT_EQ(str(u_errcode_from_enum(c.n)), str(c.err)) << c.n;
        EXPECT_EQ(str(u_status_from_enum(c.n)), str(c.status)) << c.n;
    }

    EXPECT_STREQ(u_cardclass_to_str(0), "UNKNOWN");
    EXPECT_EQ(u_cardclass_to_str(1), nullptr);
    EXPECT_STREQ(u_cardclass_to_str(0x6), "CREDIT");
    EXPECT_STREQ(u_cardclass_to_str(0x8), "DEBIT");
    EXPECT_STREQ(u_cardclass_to_str(0x80), "INTERAC");
    // The two directions use different numbers: "debit" parses to 4, yet 0x8 prints as "DEBIT". A
    // parsed value cannot be assumed to print as the same name.
    EXPECT_EQ(u_cardclass_from_str("debit"), 4u);
    EXPECT_EQ(u_cardclass_from_str("other"), 0u);

    EXPECT_EQ(u_language_from_str("DE"), 3);
    EXPECT_EQ(u_language_from_str(""), 0);
    EXPECT_EQ(u_language_from_str("xx"), 0);
    EXPECT_STREQ(u_lang_to_str(4), "it");
    // An unknown language falls back to "en", whereas an unknown reject reason below gives null.
    EXPECT_STREQ(u_lang_to_str(5), "en");
    EXPECT_STREQ(u_cardreject_reason_to_str(1), "BAD_SWIPE");
    EXPECT_STREQ(u_cardreject_reason_to_str(8), "UNSUPPORTED_CARD");
    EXPECT_EQ(u_cardreject_reason_to_str(9), nullptr);
    EXPECT_EQ(u_inputtype_from_str("Email"), 6);
    EXPECT_EQ(u_inputtype_from_str("none"), 0);

    // The index is a bit mask of card interfaces. All three bits, 7, give status 2 (insert, swipe
    // or tap), and 4 alone gives status 8 (tap). Both 0 and the out-of-range 8 give status 1.
    const int statuses[] = {1, 7, 6, 4, 8, 5, 3, 2, 1};
    for (uint32_t i = 0; i <= 8; i++)
        EXPECT_EQ(u_status_card_from_interfaces(i), statuses[i]) << i;
    EXPECT_STREQ(u_status_card_status_to_str(2), "Requesting insert swipe or tap");
    EXPECT_STREQ(u_status_card_status_to_str(8), "Requesting tap");
    EXPECT_STREQ(u_status_card_status_to_str(1), "Working...");
}

TEST(UVocab, DictTextAndRandom)
{
    // Quotes keep the semicolon inside "x;y", and the backslash keeps a quote as part of the
    // value. Looking up "b" finds "B", so keys ignore case.
    M_hash_dict_t *d = u_dict_deserialize("a=1;B=\"x;y\";c=q\\\"t");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(M_hash_dict_get_direct(d, "b"), "x;y");
    EXPECT_STREQ(M_hash_dict_get_direct(d, "c"), "q\"t");
    // The string from take lives until the end of this statement, long enough for the parser to
    // read it.
    M_hash_dict_t *back = u_dict_deserialize(take(u_dict_serialize(d)).c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(M_hash_dict_get_direct(back, "B"), "x;y");
    EXPECT_STREQ(M_hash_dict_get_direct(back, "c"), "q\"t");
    M_hash_dict_destroy(back);
    M_hash_dict_destroy(d);

    EXPECT_NE(u_gen_rand_uint(), u_gen_rand_uint());
    // Read before the draws, so a clock that moves on can only raise t above the lower bound.
    const int64_t now = M_time();
    for (int i = 0; i < 50; i++) {
        const int64_t t = u_gen_rand_time(10, 20);
        EXPECT_GE(t, now + 10);
        EXPECT_LT(t, now + 21);
    }
    // Equal limits are a valid range.
    EXPECT_GE(u_gen_rand_time(5, 5), now + 5);
}

} // namespace
