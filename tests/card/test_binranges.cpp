// BIN range tables: card-type names, range text, range and RID/AID look-ups,
// global CSV, parents, dumps and the construction results.
#include <zorvane/card.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Table-driven tests for the BIN range library: each builds a table from range text or CSV, looks
// up accounts and chip identifiers, and compares types, errors and dumps. Tables sit in table_ptr,
// which destroys them at the end of the scope, except in the construction test, which handles raw
// pointers. Text returned by the library goes through take, and CSV for the global table is handed
// over as an M_malloc copy. Several tests share one RID/AID CSV, so a change to its rows affects
// the counts, look-ups and dumps expected in them.
struct table_deleter {
    void operator()(QZ_binranges *t) const { QZ_binranges_destroy(t); }
};
using table_ptr = std::unique_ptr<QZ_binranges, table_deleter>;

// Copies a string the library allocated and frees it. A null result turns into visible text, so a
// failed dump shows up as a mismatch instead of a crash.
std::string take(char *s)
{
    std::string r = s != nullptr ? s : "<null>";
    M_free(s);
    return r;
}

// The copy includes the terminating NUL. Tests hand it to the global-CSV calls and do not free it
// afterwards, not even when the call is expected to fail.
char *mdup(const std::string &s)
{
    char *p = static_cast<char *>(M_malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

TEST(CardType, Names)
{
    struct name_case {
        uint32_t    type;
        const char *written;
    };
    // Single bits have their own names, and some sets have one too: 384 is SWITCH with BML, and
    // 0x3800 is the three bits VISADEBIT, MCDEBIT and OTHERDEBIT. A set without a name, such as
    // 0x3 for VISA with MC, is written as UNKNOWN.
    const name_case cases[] = {
        {0x1, "VISA"},        {0x2, "MC"},          {0x4, "AMEX"},         {0x8, "DISC"},      {0x10, "DINERS"},
        {0x20, "CB"},         {0x40, "JCB"},        {0x80, "SWITCH"},      {0x100, "BML"},     {0x200, "GIFT"},
        {0x400, "OTHER"},     {0x800, "VISADEBIT"}, {0x1000, "MCDEBIT"},   {0x2000, "OTHERDEBIT"},
        {0x4000, "VISADS"},   {0x8000, "EBT"},      {0x10000, "CHECK"},    {0x20000, "INTERAC"},
        {0x40000, "CUP"},     {0x80000, "PAYPALEC"}, {0x100000, "ACH"},    {384, "ALLOTHER"},
        {1536, "ALLGIFT"},    {0x3800, "USDEBIT"},  {0x27800, "ALLDEBIT"}, {0x401FF, "ALLCREDIT"},
        {0x1FFFFF, "ALL"},    {0, "UNKNOWN"},       {0x3, "UNKNOWN"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_STREQ(QZ_cardtype_to_str(c.type), c.written);
        // 0 and 0x3 are both written UNKNOWN, which reads back as 0, so they are left out of the
        // round trip.
        if (c.type != 0 && c.type != 0x3) {
            EXPECT_EQ(QZ_cardtype_from_str(c.written), c.type);
        }
    }
    // USDEBT is the spelling read; the written USDEBIT reads back too
    EXPECT_EQ(QZ_cardtype_from_str("usdebt"), 0x3800u);
    EXPECT_EQ(QZ_cardtype_from_str("USDEBIT"), 0x3800u);
    EXPECT_EQ(QZ_cardtype_from_str("ALLEBT"), 0x8000u);
    EXPECT_EQ(QZ_cardtype_from_str("visa"), 0x1u);
    // Names must match in full: VISAX is not taken as VISA.
    for (const char *s : {"DEBIT", "", "UNKNOWN", "VISAX"})
        EXPECT_EQ(QZ_cardtype_from_str(s), 0u) << s;
    EXPECT_EQ(QZ_cardtype_from_str(nullptr), 0u);
    // the range-text table
    EXPECT_EQ(QZ_cardtype_fromstr("debit"), 0x2000u);
    // QZ_cardtype_fromstr differs from QZ_cardtype_from_str by more than an underscore. It takes
    // DEBIT as OTHERDEBIT, which the other refuses, and refuses CHECK and OTHER, which the other
    // reads.
    EXPECT_EQ(QZ_cardtype_fromstr("OtherDebit"), 0x2000u);
    EXPECT_EQ(QZ_cardtype_fromstr("CUP"), 0x40000u);
    EXPECT_EQ(QZ_cardtype_fromstr("CHECK"), 0u);
    EXPECT_EQ(QZ_cardtype_fromstr("OTHER"), 0u);
    EXPECT_STREQ(QZ_pclevel_to_str(2), "2");
    // Levels outside the known ones fall back to 0 in both directions.
    EXPECT_STREQ(QZ_pclevel_to_str(7), "0");
    EXPECT_EQ(QZ_pclevel_from_str("1"), 1u);
    EXPECT_EQ(QZ_pclevel_from_str("3"), 0u);
}

TEST(RangeText, Errors)
{
    struct err_case {
        const char *text;
        uint32_t    def;
        const char *err;
    };
    // A range reads card[-card]:length[-length][:type[:pclevel]]. The length field may be empty
    // but not missing: 4:VISA fails because VISA is read as a length, while 4::VISA is accepted in
    // other tests. The messages quote the offending piece, so they also show which field was being
    // parsed.
    const err_case cases[] = {
        {"4:VISA", 0, "invalid len_min: 'VISA'"},
        {"x:VISA", 0, "invalid card_min: 'x'"},
        {":16:VISA", 0, "invalid card_min: ''"},
        {"4-5x:16:VISA", 0, "invalid card_max: '5x'"},
        {"4-:16:VISA", 0, "invalid card_max: ''"},
        {"51-5:16:MC", 0, "card_min and card_max must be the same number of digits: 51 vs 5"},
        {"4:-16:VISA", 0, "invalid len_min: ''"},
        {"4:16-1x:VISA", 0, "invalid len_max: '1x'"},
        {"4:16:VI5A", 0, "invalid card type: 'VI5A'"},
        {"4:16:VISA:x", 0, "invalid pclevel: 'x'"},
        {"4:16:FOO", 0, "unrecognized cardtype: FOO"},
        {"4:16:CHECK", 0, "unrecognized cardtype: CHECK"},
        {"4:16", 0, "unrecognized cardtype: "},
        {"4:16:VISA:3", 0, "pclevel unrecognized: '3"},
        {"4:5:VISA", 0, "len_min out of range: '5'"},
        {"4:16-31:VISA", 0, "len_max out of range: '31'"},
        {"4:99999999999999999999999:VISA", 0, "len_min out of range: '99999999999999999999999'"},
        {"4:19-16:VISA", 0, "len_min must be <= len_max: 19 vs 16"},
        {"5-4:16:VISA", 0, "card_min must be <= card_max: 5 vs 4"},
        {"# comments only\n\n  # more\n", 0, "no ranges specified"},
        {";;\n;", 0, "no ranges specified"},
        {"4:16:VISA;bad", 0, "invalid card_min: 'bad'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        table_ptr t(QZ_binranges_create_child(nullptr));
        // The junk text makes sure the message is really written and not left over.
        char      err[128] = "junk";
        EXPECT_FALSE(QZ_binranges_add_range(t.get(), c.text, c.def, err, sizeof(err)));
        EXPECT_STREQ(err, c.err);
        // This matters most for the last case, where the valid 4:16:VISA comes before the bad
        // entry and still must not be added.
        EXPECT_EQ(QZ_binranges_num_ranges(t.get()), 0u); // all or nothing
    }
    char err[64];
    EXPECT_FALSE(QZ_binranges_add_range(nullptr, "4:16:VISA", 0, err, sizeof(err)));
    EXPECT_STREQ(err, "Invalid use");
    table_ptr t(QZ_binranges_create_child(nullptr));
    EXPECT_FALSE(QZ_binranges_add_range(t.get(), "", 0, err, sizeof(err)));
    EXPECT_STREQ(err, "Range data is empty");
    // a missing card type takes the default
    EXPECT_TRUE(QZ_binranges_add_range(t.get(), "6035:16:GIFT;7777:16", QZ_CARDTYPE_GIFT, nullptr, 0));
    // 7777:16 names no type and becomes GIFT through the default. With a default of 0, the same
    // form is an error, as in the 4:16 case above.
    EXPECT_EQ(QZ_binranges_cardtype_from_account(t.get(), "7777000000000000", false, nullptr), 0x200u);
    // Validation is more lenient than adding: empty text passes here, although
    // QZ_binranges_add_range has just refused it, and a range without a type passes too.
    EXPECT_TRUE(QZ_binranges_validate_range("", err, sizeof(err)));
    EXPECT_TRUE(QZ_binranges_validate_range("7777:16", err, sizeof(err)));
    EXPECT_FALSE(QZ_binranges_validate_range("4:VISA", err, sizeof(err)));
    EXPECT_STREQ(err, "invalid len_min: 'VISA'");
}

TEST(RangeText, LookupsAndDump)
{
    table_ptr t(QZ_binranges_create_child(nullptr));
    char      err[128];
    // The text mixes the accepted forms: entries end at a newline, CRLF or semicolon, a # starts a
    // comment, blanks within fields are dropped and type names may be lower case. The line with 3
    // 4 thus reads as 34:15:AMEX.
    ASSERT_TRUE(QZ_binranges_add_range(t.get(),
                                       "6011:16-19:DISC:1 # discover\n"
                                       "51-55:16:MC;2221-2720:16:MC\r\n"
                                       " 3 4 :\t15 : amex\n"
                                       "4::VISA\n"
                                       "36000000000:14:DINERS;",
                                       0, err, sizeof(err)))
        << err;
    EXPECT_EQ(QZ_binranges_num_ranges(t.get()), 6u);
    struct look {
        const char *account;
        bool        six;
        uint32_t    want;
    };
    // An empty length means 12 to 20 digits, so 11 digits under prefix 4 find nothing. Bounds
    // cover whole prefixes: 2720999999999999 is still inside 2221-2720 and 2721000000000000 is
    // outside. With the six-digit flag, a masked account is matched on its first six digits, and
    // 41111 is too short for that.
    const look cases[] = {
        {"4111111111111111", false, 0x1},   {"4111111111111", false, 0x1},  {"41111111111", false, 0},
        {"4111111111111111111111", false, 0}, {"5500000000000004", false, 0x2}, {"5099999999999999", false, 0},
        {"2221000000000009", false, 0x2},   {"2720999999999999", false, 0x2}, {"2721000000000000", false, 0},
        {"6011000000000004", false, 0x8},   {"6011000000000000004", false, 0x8}, {"341111111111111", false, 0x4},
        {"3411111111111111", false, 0},     {"36000000000000", false, 0x10}, {"", false, 0},
        {"4x11111111111111", false, 0},     {"411111XXXXXX1111", true, 0x1}, {"272099XXXXXX0000", true, 0x2},
        {"272100XXXXXX0000", true, 0},      {"41111", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.account);
        EXPECT_EQ(QZ_binranges_cardtype(t.get(), c.account, c.six, nullptr, nullptr), c.want);
    }
    // The dump is ordered by lower bound as a prefix, not by input order or numeric value, so
    // 3600000000 comes before 4. It writes the default length out as 12-20, and the eleven-digit
    // 36000000000 appears cut to ten digits.
    EXPECT_EQ(take(QZ_binranges_dump_ranges(t.get())),
              "2221-2720:16:MC\n34:15:AMEX\n3600000000:14:DINERS\n4:12-20:VISA\n51-55:16:MC\n6011:16-19:DISC:1\n");
    uint64_t lo = 0, hi = 0;
    uint32_t lmin = 0, lmax = 0, type = 0;
    // Indexes start at 0 and follow the order of the dump, so 3 is the VISA range. Its one-digit
    // prefix is widened to ten digits, with zeros for the lower bound and nines for the upper.
    // 4999999999 does not fit in 32 bits, hence uint64_t.
    ASSERT_TRUE(QZ_binranges_range_data_at(t.get(), 3, &lo, &hi, &lmin, &lmax, &type));
    EXPECT_EQ(lo, 4000000000u);
    EXPECT_EQ(hi, 4999999999u);
    EXPECT_EQ(lmin, 12u);
    EXPECT_EQ(lmax, 20u);
    EXPECT_EQ(type, 1u);
    EXPECT_FALSE(QZ_binranges_range_data_at(t.get(), 6, &lo, &hi, &lmin, &lmax, &type));
    ASSERT_TRUE(QZ_binranges_range_data("4::VISA", 0, &lo, &hi, &lmin, &lmax, &type));
    EXPECT_EQ(lmin, 12u);
    EXPECT_FALSE(QZ_binranges_range_data("4:VISA", 0, &lo, &hi, &lmin, &lmax, &type));
    // an exact 16-digit range does not take a 13-digit account
    EXPECT_EQ(QZ_binranges_cardtype_from_range("4:16:VISA", "4111111111111111", 0, false), 1u);
    EXPECT_EQ(QZ_binranges_cardtype_from_range("4:16:VISA", "4111111111111", 0, false), 0u);
    // six-digit: bounds cut to six digits, full length still checked
    EXPECT_EQ(QZ_binranges_cardtype_from_range("4111115:16:VISA", "411111XXXXXX1111", 0, true), 1u);
    EXPECT_EQ(QZ_binranges_cardtype_from_range("4111115:16:VISA", "411111XXXXXX111", 0, true), 0u);
    // With the full account, the seventh digit counts: 4111111 lies below 4111115, so the range
    // that matched the masked account does not match this one.
    EXPECT_EQ(QZ_binranges_cardtype_from_range("4111115:16:VISA", "4111111111111111", 0, false), 0u);
    // long bounds keep their first ten digits
    EXPECT_EQ(QZ_binranges_cardtype_from_range("411111111199:16:VISA", "4111111111000000", 0, false), 1u);

    QZ_binranges_clear_range(t.get());
    EXPECT_EQ(QZ_binranges_num_ranges(t.get()), 0u);
    // An empty table dumps as null, not as an empty string.
    EXPECT_EQ(QZ_binranges_dump_ranges(t.get()), nullptr);
}

// A ten-character id is a RID and a longer one an AID. The rows cover one RID listed twice, with
// and without contactless, an AID without a type, DEBIT rows that depend on the account, and a
// lower-case id.
const char *k_raids = "id,cardtype,display_name,is_contactless,fallback_allowed,commondebit_always_debit\n"
                      "A000000003,VISA,Visa,,yes,\n"
                      "A000000003,VISA,Visa Contactless,yes,,\n"
                      "A000000004,MC,,,,\n"
                      "A0000000031010,,Visa Credit,,,\n"
                      "A0000000041010,MC,Mastercard,,no,\n"
                      "A0000000980840,DEBIT,US Debit,,,\n"
                      "a0000000042203,DEBIT,Debit Mastercard,,,yes\n"
                      "A0000001234567,DEBIT,Some Debit,,yes,\n";

TEST(RaidTable, CardTypes)
{
    QZ_binranges *raw = nullptr;
    char          err[160];
    ASSERT_EQ(QZ_binranges_create(&raw, "4::VISA;51-55:16:MC", nullptr, k_raids, err, sizeof(err)),
              QZ_BINRANGES_SUCCESS)
        << err;
    table_ptr t(raw);
    // There are eight data rows, but the two for A000000003 count as one entry.
    EXPECT_EQ(QZ_binranges_num_raids(t.get()), 7u);
    struct chip_case {
        const char *what;
        const char *account;
        const char *aid;
        uint32_t    want;
    };
    // A DEBIT AID takes its brand from the account: VISA becomes VISADEBIT, MC becomes MCDEBIT,
    // and an account in no range gives OTHERDEBIT. The common debit AID keeps plain MC for an MC
    // account. An AID that is unknown or not hex gives 0 even though the account alone would match
    // VISA.
    const chip_case cases[] = {
        {"AID under a VISA RID, no AID row", "4111111111111111", "A0000000032010", 0x1},
        {"AID row without type falls back to its RID", "4111111111111111", "A0000000031010", 0x1},
        {"AID row typed MC", "", "A0000000041010", 0x2},
        {"debit AID, VISA account", "4111111111111111", "A0000001234567", 0x800},
        {"debit AID, MC account", "5500000000000004", "A0000001234567", 0x1000},
        {"debit AID, no account range", "6011000000000004", "A0000001234567", 0x2000},
        {"debit AID, no account", "", "A0000001234567", 0x2000},
        {"common debit AID, MC account", "5500000000000004", "A0000000980840", 0x2},
        {"common debit AID, unknown account", "6011000000000004", "A0000000980840", 0x2000},
        {"AID in no table", "4111111111111111", "B0000000001234", 0},
        {"AID not hex", "4111111111111111", "A00000000Z1010", 0},
        {"lower case AID", "", "a0000000041010", 0x2},
        {"RID alone", "", "A000000004", 0x2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QZ_binranges_cardtype(t.get(), c.account, false, c.aid, nullptr), c.want);
    }
    EXPECT_EQ(QZ_binranges_cardtype_from_raid(t.get(), "A0000000031010", false), 0x1u);
    EXPECT_EQ(QZ_binranges_cardtype_from_raid(t.get(), "A000000003", true), 0x1u);

    EXPECT_STREQ(QZ_binranges_raid_display_name(t.get(), "A0000000031010", false), "Visa Credit");
    // With the contactless flag, the name comes from the RID's contactless row, even though this
    // AID has a name of its own.
    EXPECT_STREQ(QZ_binranges_raid_display_name(t.get(), "A0000000031010", true), "Visa Contactless");
    EXPECT_STREQ(QZ_binranges_raid_display_name(t.get(), "A0000000032010", false), "Visa");
    // The AID is not listed, and the row of its RID, A000000004, has no display name to fall back
    // on.
    EXPECT_EQ(QZ_binranges_raid_display_name(t.get(), "A0000000043060", false), nullptr);

    // The answer comes from AID rows with that card type: the MC one says no, and one DEBIT row
    // says yes.
    EXPECT_FALSE(QZ_binranges_cardtype_fallback_allowed(t.get(), QZ_CARDTYPE_MC));
    EXPECT_TRUE(QZ_binranges_cardtype_fallback_allowed(t.get(), QZ_CARDTYPE_DEBIT));
    EXPECT_FALSE(QZ_binranges_cardtype_fallback_allowed(t.get(), QZ_CARDTYPE_VISA)); // only its RID has one
    QZ_binranges_set_supports_debit(t.get(), true);
    EXPECT_TRUE(QZ_binranges_cardtype_fallback_allowed(t.get(), QZ_CARDTYPE_VISA)); // DEBIT's answer
    // MC has an explicit no in its own AID row, so turning on debit support does not change its
    // answer.
    EXPECT_FALSE(QZ_binranges_cardtype_fallback_allowed(t.get(), QZ_CARDTYPE_MC));

    // The row is written with a lower-case a and found with an upper-case one.
    EXPECT_TRUE(QZ_binranges_commondebit_always_debit(t.get(), "A0000000042203"));
    EXPECT_FALSE(QZ_binranges_commondebit_always_debit(t.get(), "A0000000980840"));
    EXPECT_FALSE(QZ_binranges_commondebit_always_debit(t.get(), "A0000001234567"));

    // The dump lists each RID before its AIDs and ignores case when ordering, though ids keep the
    // case they were read in. A missing type is written as UNKNOWN and DEBIT as OTHERDEBIT. The
    // fallback value no of A0000000041010 comes out blank, just like a value that was not given.
    EXPECT_EQ(take(QZ_binranges_dump_raids(t.get())),
              "id,type,cardtype,is_contactless,fallback_allowed,display_name,commondebit_always_debit\r\n"
              "A000000003,RID,VISA,,yes,Visa,\r\n"
              "A000000003,RID,VISA,yes,,Visa Contactless,\r\n"
              "A0000000031010,AID,UNKNOWN,,,Visa Credit,\r\n"
              "A000000004,RID,MC,,,,\r\n"
              "A0000000041010,AID,MC,,,Mastercard,\r\n"
              "a0000000042203,AID,OTHERDEBIT,,,Debit Mastercard,yes\r\n"
              "A0000000980840,AID,OTHERDEBIT,,,US Debit,\r\n"
              "A0000001234567,AID,OTHERDEBIT,,yes,Some Debit,\r\n");
}

TEST(RaidTable, ParentTables)
{
    QZ_binranges *raw = nullptr;
    ASSERT_EQ(QZ_binranges_create(&raw, "4::VISA", "4:16:VISA:2", k_raids, nullptr, 0), QZ_BINRANGES_SUCCESS);
    table_ptr global(raw);
    // The child keeps looking into its parent, as later changes to global show, so the parent must
    // outlive it. Locals are destroyed in reverse order, so merchant goes first.
    table_ptr merchant(QZ_binranges_create_child(global.get()));
    char      err[160];
    ASSERT_TRUE(QZ_binranges_add_range(merchant.get(), "6035:16", QZ_CARDTYPE_GIFT, err, sizeof(err))) << err;
    ASSERT_TRUE(QZ_binranges_add_raid(merchant.get(), "rid_or_aid,cardtype\nA0000000650000,DISC\n", err,
                                      sizeof(err)))
        << err;
    EXPECT_EQ(QZ_binranges_cardtype(merchant.get(), "6035000000000000", false, nullptr, nullptr), 0x200u);
    EXPECT_EQ(QZ_binranges_cardtype(merchant.get(), "4111111111111111", false, nullptr, nullptr), 0x1u);
    // AID only in the parent: the account is looked up from the parent too
    EXPECT_EQ(QZ_binranges_cardtype(merchant.get(), "4111111111111111", false, "A0000001234567", nullptr), 0x800u);
    EXPECT_EQ(QZ_binranges_cardtype(merchant.get(), "4111111111111111", false, "A0000000650000", nullptr), 0x8u);
    // The level comes from a separate table, given as 4:16:VISA:2. The 13-digit account is VISA by
    // range but outside that table's length, so its level is 0.
    EXPECT_EQ(QZ_binranges_pclevel(merchant.get(), "4111111111111111", false), 2u);
    EXPECT_EQ(QZ_binranges_pclevel(merchant.get(), "4111111111111", false), 0u);
    // Counts include the parent: one range each, and one chip entry of its own beside the parent's
    // seven.
    EXPECT_EQ(QZ_binranges_num_ranges(merchant.get()), 2u);
    EXPECT_EQ(QZ_binranges_num_raids(merchant.get()), 8u);
    // The child's rows come before the parent's and the two lists are not sorted together,
    // otherwise 4 would precede 6035.
    EXPECT_EQ(take(QZ_binranges_dump_ranges(merchant.get())), "6035:16:GIFT\n4:12-20:VISA\n");
    EXPECT_EQ(take(QZ_binranges_dump_pclevel(merchant.get())), "4:16:VISA:2\n");
    EXPECT_FALSE(QZ_binranges_supports_interac(merchant.get()));
    // Switches are inherited downwards only: one set on the parent is seen through the child,
    // while one set on the child leaves the parent unchanged.
    QZ_binranges_set_supports_interac(global.get(), true);
    EXPECT_TRUE(QZ_binranges_supports_interac(merchant.get()));
    QZ_binranges_set_supports_ebt(merchant.get(), true);
    EXPECT_TRUE(QZ_binranges_supports_ebt(merchant.get()));
    EXPECT_FALSE(QZ_binranges_supports_ebt(global.get()));
    QZ_binranges_clear_range(global.get()); // clears the switches as well
    EXPECT_FALSE(QZ_binranges_supports_interac(merchant.get()));
}

TEST(RaidTable, Errors)
{
    struct raid_err {
        const char *csv;
        const char *err;
    };
    // Row numbers count data rows from 0, without the header. In the last case row 0 is good and
    // row 1 has no id.
    const raid_err cases[] = {
        {"", "RID/AID data is empty"},
        {"id,cardtype\nZZZ,VISA\n", "RID/AIDs: Failed parsing AID data, row 0 missing or invalid rid_or_aid: ZZZ"},
        {"id,cardtype\nA000000003,VISA\n,MC\n", "RID/AIDs: Failed parsing AID data, row 1 missing or invalid rid_or_aid: <EMPTY>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.csv);
        table_ptr t(QZ_binranges_create_child(nullptr));
        char      err[160] = "junk";
        EXPECT_FALSE(QZ_binranges_add_raid(t.get(), c.csv, err, sizeof(err)));
        EXPECT_STREQ(err, c.err);
        // Adding is all or nothing: the good row before the bad one must not stay in the table.
        EXPECT_EQ(QZ_binranges_num_raids(t.get()), 0u);
    }
}

TEST(GlobalCsv, ExtraColumnsAndLevels)
{
    table_ptr t(QZ_binranges_create_child(nullptr));
    char      err[160];
    // The header product is stored as card_product, Card_Issuer keeps its name, and the column
    // without values disappears from the results. The last row has no range and is skipped,
    // leaving two entries.
    const std::string csv = "binrange,product,Card_Issuer,empty\n"
                            "4:16:VISA:1,Visa Classic,Bank A,\n"
                            "\"51-55:16:MC\",,\"Bank, B\",\n"
                            ",,skipped,\n";
    ASSERT_TRUE(QZ_binranges_add_global(t.get(), mdup(csv), csv.size(), 0, err, sizeof(err))) << err;
    // This range shares prefix 4 with the global VISA entry but has another type, so the result of
    // a look-up tells which table answered.
    ASSERT_TRUE(QZ_binranges_add_range(t.get(), "4:12-20:DISC", 0, err, sizeof(err)));
    EXPECT_EQ(QZ_binranges_num_global(t.get()), 2u);
    // The look-up creates this dictionary and the caller destroys it. It holds the matched row's
    // extra columns, not the range itself.
    M_hash_dict_t *extra = nullptr;
    EXPECT_EQ(QZ_binranges_cardtype(t.get(), "4111111111111111", false, nullptr, &extra), 0x1u);
    ASSERT_NE(extra, nullptr);
    EXPECT_STREQ(M_hash_dict_get_direct(extra, "card_product"), "Visa Classic");
    EXPECT_STREQ(M_hash_dict_get_direct(extra, "Card_Issuer"), "Bank A");
    EXPECT_EQ(M_hash_dict_num_keys(extra), 2u);
    M_hash_dict_destroy(extra);
    // global first, ranges when nothing is found there or six-digit
    EXPECT_EQ(QZ_binranges_cardtype(t.get(), "4111111111111", false, nullptr, nullptr), 0x8u);
    // The masked account fits the global VISA entry in prefix and length, yet DISC is expected,
    // because six-digit look-ups skip the global table.
    EXPECT_EQ(QZ_binranges_cardtype(t.get(), "411111XXXXXX1111", true, nullptr, nullptr), 0x8u);
    EXPECT_EQ(QZ_binranges_pclevel(t.get(), "4111111111111111", false), 1u);
    EXPECT_EQ(take(QZ_binranges_dump_global(t.get())),
              "binrange,card_product,Card_Issuer\r\n4:16:VISA:1,Visa Classic,Bank A\r\n51-55:16:MC,,\"Bank, B\"\r\n");

    struct global_err {
        std::string csv;
        const char *err;
    };
    // A CSV without a binrange column and one whose rows leave it empty end in the same error. A
    // malformed range passes on the message of the range parser.
    const global_err errs[] = {
        {"range,x\n4:16:VISA,1\n", "no ranges specified"},
        {"binrange,x\n,1\n", "no ranges specified"},
        {"binrange\n4:VISA\n", "invalid len_min: 'VISA'"},
    };
    for (const auto &e : errs) {
        SCOPED_TRACE(e.csv);
        table_ptr g(QZ_binranges_create_child(nullptr));
        EXPECT_FALSE(QZ_binranges_add_global(g.get(), mdup(e.csv), e.csv.size(), 0, err, sizeof(err)));
        EXPECT_STREQ(err, e.err);
        EXPECT_EQ(QZ_binranges_num_global(g.get()), 0u);
    }
    EXPECT_FALSE(QZ_binranges_add_global(t.get(), nullptr, 0, 0, err, sizeof(err)));
    EXPECT_STREQ(err, "Global bin data is empty");
}

TEST(Construction, ResultCodesAndFiles)
{
    // The pointer starts with a junk value that is never dereferenced, so the check below proves
    // that a failed create sets it to null.
    QZ_binranges *t = reinterpret_cast<QZ_binranges *>(1);
    char          err[160];
    EXPECT_EQ(QZ_binranges_create(&t, "4:VISA", nullptr, nullptr, err, sizeof(err)), QZ_BINRANGES_BAD_RANGE);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(QZ_binranges_create(&t, "4::VISA", "x", nullptr, err, sizeof(err)), QZ_BINRANGES_BAD_PCLEVEL);
    EXPECT_EQ(QZ_binranges_create(&t, nullptr, nullptr, "id\nZZ\n", err, sizeof(err)), QZ_BINRANGES_BAD_RAID);
    // With nowhere to store the table, the call is refused even though its range text is valid.
    EXPECT_EQ(QZ_binranges_create(nullptr, "4::VISA", nullptr, nullptr, err, sizeof(err)), QZ_BINRANGES_INVALID_USE);
    const std::string bad = "binrange\n4:VISA\n";
    EXPECT_EQ(QZ_binranges_create_global(&t, mdup(bad), bad.size(), nullptr, err, sizeof(err)),
              QZ_BINRANGES_BAD_GLOBAL);
    EXPECT_EQ(QZ_binranges_create_global(nullptr, mdup(bad), bad.size(), nullptr, err, sizeof(err)),
              QZ_BINRANGES_INVALID_USE);

    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/binrangesXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string ranges = std::string(dir) + "/ranges.txt";
    const std::string raids  = std::string(dir) + "/raids.csv";
    FILE             *f      = std::fopen(ranges.c_str(), "w");
    std::fputs("4::VISA\n", f);
    std::fclose(f);
    f = std::fopen(raids.c_str(), "w");
    std::fputs(k_raids, f);
    std::fclose(f);
    ASSERT_EQ(QZ_binranges_create_from_files(&t, ranges.c_str(), nullptr, raids.c_str(), err, sizeof(err)),
              QZ_BINRANGES_SUCCESS)
        << err;
    // The same look-up as in the tables built from strings: the VISA range and the debit AID, read
    // from two files, combine to VISADEBIT.
    EXPECT_EQ(QZ_binranges_cardtype(t, "4111111111111111", false, "A0000001234567", nullptr), 0x800u);
    QZ_binranges_destroy(t);
    const std::string global = std::string(dir) + "/global.csv";
    f                        = std::fopen(global.c_str(), "w");
    std::fputs("binrange,product\n51-55:16:MC:1,World\n", f);
    std::fclose(f);
    ASSERT_EQ(QZ_binranges_create_global_from_files(&t, global.c_str(), raids.c_str(), err, sizeof(err)),
              QZ_BINRANGES_SUCCESS)
        << err;
    EXPECT_EQ(QZ_binranges_pclevel(t, "5500000000000004", false), 1u);
    // The MC range exists only in the global CSV, so MCDEBIT shows that the brand of a debit AID
    // can also come from that table.
    EXPECT_EQ(QZ_binranges_cardtype(t, "5500000000000004", false, "A0000001234567", nullptr), 0x1000u);
    QZ_binranges_destroy(t);
    std::remove(global.c_str());
    const std::string missing = std::string(dir) + "/none";
    // A file that does not exist is reported in the same way as empty range data, with the same
    // message.
    EXPECT_EQ(QZ_binranges_create_from_files(&t, missing.c_str(), nullptr, nullptr, err, sizeof(err)),
              QZ_BINRANGES_BAD_RANGE);
    EXPECT_STREQ(err, "Range data is empty");
    EXPECT_EQ(QZ_binranges_create_global_from_files(&t, missing.c_str(), nullptr, err, sizeof(err)),
              QZ_BINRANGES_BAD_GLOBAL);
    EXPECT_STREQ(err, "Global bin data is empty");
    // rmdir removes only an empty directory, so the files have to go first. The global CSV was
    // already removed above.
    std::remove(ranges.c_str());
    std::remove(raids.c_str());
    rmdir(dir);
}

} // namespace
