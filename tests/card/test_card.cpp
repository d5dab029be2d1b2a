// The card object: track data, keyed entry, chip data, card type, expiry,
// flags, receipt fields and the handling of card data.
#include <zorvane/card.h>
#include <zorvane/tlv.h>

#include <gtest/gtest.h>

#include "card/qz_card_int.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the card object from the outside: a request dictionary or raw track text goes in, and the
// getters, receipt fields, feature bits and storage reasons that come out are compared with fixed
// values. The tests are mostly tables walked by one loop. tables() builds the range and AID
// tables, request() or a local dictionary holds the input, make() creates the card, and rcpt()
// reads back one receipt field. Chip cases first assemble their hex with tlv(). The smart pointers
// own the library objects, so a fatal assertion that leaves a test early still releases them.
struct table_deleter {
    void operator()(QZ_binranges *t) const { QZ_binranges_destroy(t); }
};
struct card_deleter {
    void operator()(QZ_card *c) const { QZ_card_destroy(c); }
};
struct dict_deleter {
    void operator()(M_hash_dict_t *d) const { M_hash_dict_destroy(d); }
};
using table_ptr = std::unique_ptr<QZ_binranges, table_deleter>;
using card_ptr  = std::unique_ptr<QZ_card, card_deleter>;
using dict_ptr  = std::unique_ptr<M_hash_dict_t, dict_deleter>;

// Building a std::string from a null pointer is undefined, so null becomes the text "<null>". This
// also keeps a null result apart from an empty string when a table compares the two.
std::string str(const char *s) { return s != nullptr ? s : "<null>"; }

// Takes ownership of a string the library allocated: it is copied first and freed second, so the
// result stays valid and the caller must not use the pointer again.
std::string take(char *s)
{
    std::string r = str(s);
    M_free(s);
    return r;
}

// AID table in CSV form, where the header row names the columns and blank cells leave a setting
// out. The tests depend on single cells here: "US Debit" and "US Maestro" are the receipt names
// checked in CommonDebitAndDisplayName, and the last column separates the two common debit AIDs
// there.
const char *k_raids = "id,cardtype,display_name,is_contactless,fallback_allowed,commondebit_always_debit\n"
                      "A000000003,VISA,Visa,,,\n"
                      "A000000003,VISA,Visa Contactless,yes,,\n"
                      "A000000004,MC,Mastercard,,,\n"
                      "A000000025,AMEX,,,,\n"
                      "A0000000031010,VISA,,,yes,\n"
                      "A0000000980840,DEBIT,US Debit,,,\n"
                      "A0000000042203,DEBIT,US Maestro,,,yes\n";

// Builds the tables shared by most tests. The accounts in the cases are picked to fit these
// ranges: 4 for VISA, 51 to 55 for MC, 34 to 37 with 15 digits for AMEX and 6035 for GIFT. An
// account starting with 99 matches none of them, which some cases need, so adding a range can
// change their results.
table_ptr tables(bool interac = false)
{
    QZ_binranges *raw = nullptr;
    char          err[128];
    // A fatal ASSERT needs a function that returns void, so this one can only record the failure
    // and print the reason from err.
    EXPECT_EQ(QZ_binranges_create(&raw, "4::VISA;51-55:16:MC;34-37:15:AMEX;6035:16:GIFT", "4:16:VISA:2", k_raids, err,
                                  sizeof(err)),
              QZ_BINRANGES_SUCCESS)
        << err;
    QZ_binranges_set_supports_interac(raw, interac);
    return table_ptr(raw);
}

// The dictionary compares keys without regard to case. Callers often pass request(...).get()
// straight into make(); that temporary lives until the end of the full expression, so it outlasts
// the creation call but is gone when the getters run. What they check has to be held by the card
// itself.
dict_ptr request(std::initializer_list<std::pair<const char *, std::string>> kv)
{
    dict_ptr d(M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP));
    for (const auto &p : kv)
        M_hash_dict_insert(d.get(), p.first, p.second.c_str());
    return d;
}

// Result of one creation call. The member order matters because make() fills the struct with a
// braced list.
struct made {
    QZ_card_result_t code;
    std::string      err;
    card_ptr         card;
};

made make(const QZ_binranges *bins, const M_hash_dict_t *req, const M_time_tz_t *tz = nullptr)
{
    QZ_card *c        = nullptr;
    // The buffer starts with text in it so that a success which leaves it untouched shows up: the
    // chip table expects an empty string after a good call.
    char     err[256] = "junk";
    // Braced initialisers run from left to right, so the call sets c and err before err is copied
    // and c is handed to its owner. Moving code behind the other two members would capture the
    // null pointer and "junk" instead.
    made     m{QZ_card_create(&c, bins, req, tz, err, sizeof(err)), err, card_ptr(c)};
    return m;
}

// Gives "<null>" both when the card has no receipt dictionary and when the key is absent, so a
// case expecting "<null>" does not tell these apart.
std::string rcpt(const QZ_card *c, const char *key)
{
    const M_hash_dict_t *r = QZ_card_rcpt(c);
    return r != nullptr ? str(M_hash_dict_get_direct(r, key)) : "<null>";
}

// Shared 16-digit account. It passes the Luhn check and starts with 4, so it falls in the VISA
// range of tables().
const std::string PAN = "4761739001010119";

// ---- track data ------------------------------------------------------------

struct track_case {
    // Shown through SCOPED_TRACE, which is how a failing row is identified.
    const char *what;
    std::string text;
    uint32_t    flags;
    int         code; // 0: success
    // In failing rows this and the next three fields are nullptr and are not read. In passing rows
    // the text "<null>" means that the getter must return null.
    const char *account;
    const char *expdate;
    const char *svccode;
    const char *name;
    // Has two meanings: the exact error text when code is not 0, otherwise the parse warning,
    // where an empty string stands for no warning at all.
    const char *warning_or_err;
    uint32_t    features;
};

TEST(Track, Table)
{
    // After the second caret come the expiry as YYMM and the service code, so 2512101 is read as
    // expiry 2512 and code 101. The getters return the expiry as MMYY, hence "1225" in the table.
    const std::string t1   = "%B" + PAN + "^DOE/JOHN^25121010000000000000?";
    const std::string t2   = ";" + PAN + "=25121010000000000000?";
    // Sixteen digits, the equals sign and 22 more give 39, one above the normal limit of 38.
    // Without the long flag track 2 is dropped with a warning and the values come from track 1.
    // With it track 2 wins: expiry 1111 and code 111 replace 1225 and 101, while the name still
    // comes from track 1.
    const std::string long2 = PAN + "=" + std::string(22, '1'); // 39 characters
    // In the flags column 1 admits a masked account, 2 expects masked track text followed by a bar
    // and encrypted hex, and 4 admits the longer track 2. In the features column 0x20 and 0x40
    // mark track 1 and track 2, 0x400 differing expiries, 0x800 encrypted and 0x1000 masked data.
    // The long mode row has 0x400 because its tracks carry 1225 and 1111 for the same account.
    const std::vector<track_case> cases = {
        {"both tracks", t1 + t2, 0, 0, "4761739001010119", "1225", "101", "DOE/JOHN", "", 0x10060},
        {"track 2 without sentinels", PAN + "=2512101", 0, 0, "4761739001010119", "1225", "101", "<null>", "", 0x40},
        {"empty track 1 marker", "%E?" + t2, 0, 0, "4761739001010119", "1225", "101", "<null>", "", 0x10040},
        {"track 1 alone", t1, 0, 0, "4761739001010119", "1225", "101", "DOE/JOHN", "", 0x10020},
        {"track 2 too long", t1 + ";" + long2 + "?", 0, 0, "4761739001010119", "1225", "101", "DOE/JOHN",
         "track2 length max 38 but 39 provided", 0x10020},
        {"track 2 long mode", t1 + ";" + long2 + "?", 4, 0, "4761739001010119", "1111", "111", "DOE/JOHN", "",
         0x10460},
        {"track 2 short expiry", PAN + "=25", 0, 0, "4761739001010119", "<null>", "<null>", "<null>", "", 0x40},
        {"two spaces in a row", "4761  739001010119=2512101", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track2 account number must not contain more than one space in a row", 0},
        {"four spaces", "4761 7390 0101 01 19=2512101", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track2 card can contain at most 3 spaces", 0},
        {"three spaces", "4761 7390 0101 0119=2512101", 0, 0, "4761739001010119", "1225", "101", "<null>", "", 0x40},
        {"masked", "476173XXXXXX0119=2512101", 1, 0, "476173XXXXXX0119", "1225", "101", "<null>", "", 0x1040},
        {"mixed mask", "476173XX**XX0119=2512101", 1, 5, nullptr, nullptr, nullptr, nullptr,
         "track2 account masking character is not consistent", 0},
        {"masked expiry", "476173XXXXXX0119=XXXX101", 1, 5, nullptr, nullptr, nullptr, nullptr,
         "track2 expiration date must not be masked", 0},
        {"clear letters", "476173XXXXXX0119=2512101", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track2 account number is not all numerics or spaces", 0},
        {"two equals", PAN + "=2512=101", 0, 5, nullptr, nullptr, nullptr, nullptr, "track2 may only have one '='", 0},
        {"letters after equals", PAN + "=2512A01", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track2 may only contain numerics", 0},
        {"short account", "4761739=2512101", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track2 account length min 8 but 7 provided", 0},
        {"encrypted", "476173XXXXXX0119=2512101|0A1B2C", 2, 0, "476173XXXXXX0119", "1225", "101", "<null>", "", 0x1840},
        {"encrypted without bar", "476173XXXXXX0119=2512101", 2, 5, nullptr, nullptr, nullptr, nullptr,
         "Missing masked trackdata", 0},
        {"empty", "", 0, 5, nullptr, nullptr, nullptr, nullptr, "provided trackdata is empty", 0},
        {"nothing", "hello", 0, 5, nullptr, nullptr, nullptr, nullptr, "track1 length min 12 but 5 provided", 0},
        {"no track", "12", 0, 5, nullptr, nullptr, nullptr, nullptr, "neither track1 nor track2 found in data", 0},
        {"track 1 second caret", "%B" + PAN + "^DOE/JOHN2512101?", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track1 missing second '^'", 0},
        {"track 1 third caret", "%B" + PAN + "^DOE^JOHN^2512101?", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track1 cannot have more than 2 '^'", 0},
        {"track 1 no service code", "%B" + PAN + "^DOE/JOHN^2512?", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track1 missing service code", 0},
        {"track 1 expiry letters", "%B" + PAN + "^DOE/JOHN^25A2101?", 0, 5, nullptr, nullptr, nullptr, nullptr,
         "track1 expiration date is not numeric", 0},
        {"non-financial", "%C1234567890^NAME^2512101?", 0, 0, "<null>", "<null>", "<null>", "<null>",
         "non-financial card", 0x20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QZ_card *raw      = nullptr;
        char     err[256] = "junk";
        const QZ_card_result_t r =
            QZ_card_create_trackdata_flags(&raw, nullptr, c.text.c_str(), c.flags, err, sizeof(err));
        // Taken over before any check, so the card is freed whichever way the case ends.
        card_ptr card(raw);
        EXPECT_EQ(static_cast<int>(r), c.code);
        // Failing rows stop here because their expected getter values are null pointers, which
        // must not reach a string comparison.
        if (c.code != 0) {
            EXPECT_EQ(card, nullptr);
            EXPECT_STREQ(err, c.warning_or_err);
            continue;
        }
        // Fatal, since the getters below need a card; it ends the whole test, so later rows do not
        // run after it fires.
        ASSERT_NE(card, nullptr) << err;
        EXPECT_STREQ(err, "");
        EXPECT_EQ(str(QZ_card_account(card.get())), c.account);
        EXPECT_EQ(str(QZ_card_expdate(card.get())), c.expdate);
        EXPECT_EQ(str(QZ_card_svccode(card.get())), c.svccode);
        EXPECT_EQ(str(QZ_card_cardholdername(card.get())), c.name);
        // With nothing to warn about the getter returns null and not an empty string, so the empty
        // table entry is mapped to "<null>".
        EXPECT_EQ(str(QZ_card_parse_warnings(card.get())), *c.warning_or_err ? c.warning_or_err : "<null>");
        // Bit 0x100 reports a failed Luhn check. It is masked out so that the table need not care
        // about check digits; the next test looks at that bit.
        EXPECT_EQ(QZ_card_features(card.get()) & ~0x100u, c.features);
    }
}

// The tracks disagree on purpose: account ending 0127 with expiry 2611 on track 1, account ending
// 0119 with expiry 2512 on track 2. The card is still created, the plain getters follow track 2,
// and the track 1 getters keep the other values.
TEST(Track, MismatchAndLuhn)
{
    QZ_card *raw = nullptr;
    ASSERT_EQ(QZ_card_create_trackdata(&raw, nullptr,
                                       ("%B4761739001010127^DOE/JOHN^2611101?;" + PAN + "=2512101?").c_str(), false,
                                       nullptr, 0),
              QZ_CARD_SUCCESS);
    card_ptr card(raw);
    EXPECT_EQ(QZ_card_features(card.get()) & 0x700u, 0x600u); // accounts and expiries differ, Luhn passes
    EXPECT_EQ(str(QZ_card_account(card.get())), PAN);
    EXPECT_EQ(str(QZ_card_account_track1(card.get())), "4761739001010127");
    EXPECT_EQ(str(QZ_card_expdate_track1(card.get())), "1126");

    struct luhn {
        const char *acct;
        bool        ok;
    };
    // For the first number the digits sum to 50 after doubling, so it passes, and ending it in 8
    // gives 49. All zeros sum to 0, a multiple of 10, and must still be refused. The 11-digit
    // number sums to 70 and passes only if doubling is counted from the right, because its length
    // is odd. Empty input and non-digits fail.
    const luhn cases[] = {{"4761739001010119", true}, {"4761739001010118", false}, {"0000000000", false},
                          {"79927398713", true},      {"", false},                 {"4761X39001010119", false}};
    for (const auto &l : cases)
        EXPECT_EQ(QZ_card_validate_mod10(l.acct), l.ok) << l.acct;
}

// ---- keyed entry and expiry --------------------------------------------------

TEST(Keyed, Table)
{
    struct keyed_case {
        const char *what;
        std::string account;
        // nullptr leaves the key out of the request, while an empty string sends the key with no
        // value. Both must give a card without an expiry.
        const char *expdate;
        int         code;
        const char *stored; // expiry, or the error
    };
    // The length rows sit on the limits: 7 digits fail, 40 pass and 41 fail. The 40-digit number
    // has a Luhn sum of 238, so it also shows that a bad check digit does not stop creation. For
    // the expiry, spaces and a slash or dash are dropped and four digits must remain: " 12-25 "
    // gives 1225, but "1/25" leaves just 125.
    const std::vector<keyed_case> cases = {
        {"seven digits", "4111111", nullptr, 2, "Account length invalid"},
        {"forty digits", std::string(39, '4') + "2", nullptr, 0, "<null>"},
        {"forty-one digits", std::string(41, '4'), nullptr, 2, "Account length invalid"},
        {"slash expiry", PAN, "12/25", 0, "1225"},
        {"dash expiry", PAN, " 12-25 ", 0, "1225"},
        {"short expiry", PAN, "1/25", 8, "Invalid expiration date (use MMYY)"},
        {"letters", PAN, "12AB", 8, "Invalid expiration date (use MMYY)"},
        {"empty expiry", PAN, "", 0, "<null>"},
        {"no account", "", nullptr, 7, "Missing account"},
        {"spaces only", "   ", nullptr, 7, "Missing account"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto req = request({{"account", c.account}});
        if (c.expdate != nullptr)
            M_hash_dict_insert(req.get(), "expdate", c.expdate);
        made m = make(nullptr, req.get());
        EXPECT_EQ(static_cast<int>(m.code), c.code);
        if (c.code != 0) {
            EXPECT_EQ(m.card, nullptr);
            EXPECT_EQ(m.err, c.stored);
        } else {
            ASSERT_NE(m.card, nullptr);
            EXPECT_EQ(str(QZ_card_expdate(m.card.get())), c.stored);
            EXPECT_TRUE(QZ_card_features(m.card.get()) & QZ_CARD_FEATURE_KEYED);
            EXPECT_EQ(rcpt(m.card.get(), "rcpt_entry_mode"), "M");
        }
    }
    // A request with neither account nor track data gets its own message, unlike an account that
    // is present but blank, which gives "Missing account" in the table above.
    made none = make(nullptr, request({{"amount", "1.00"}}).get());
    EXPECT_EQ(none.code, QZ_CARD_NO_ACCOUNT);
    EXPECT_EQ(none.err, "No account data");
    // Encrypted input has to carry the masked account, a bar and the hex; without the bar there is
    // nothing to split.
    made bad = make(nullptr, request({{"e_account", "476173XXXXXX0119"}}).get());
    EXPECT_EQ(bad.code, QZ_CARD_BAD_TRACK);
    EXPECT_EQ(bad.err, "Missing masked account data");
    // The fallback flag changes the entry mode of a keyed card from "M" to "G", just as it changes
    // "S" to "F" for a swipe in the flags test.
    made enc = make(nullptr, request({{"e_account", "476173XXXXXX0119|0A0B"}, {"emv_fallback", "1"}}).get());
    ASSERT_EQ(enc.code, QZ_CARD_SUCCESS);
    EXPECT_EQ(QZ_card_features(enc.card.get()) & 0x1900u, 0x1800u); // encrypted, masked, no Luhn failure
    EXPECT_EQ(rcpt(enc.card.get(), "rcpt_entry_mode"), "G");
    QZ_card *raw = nullptr;
    // A missing output pointer and a missing request are both refused as misuse. Neither call
    // gives an error buffer, so the library must not write a message there.
    EXPECT_EQ(QZ_card_create(nullptr, nullptr, nullptr, nullptr, nullptr, 0), QZ_CARD_INVALID_USE);
    EXPECT_EQ(QZ_card_create(&raw, nullptr, nullptr, nullptr, nullptr, 0), QZ_CARD_INVALID_USE);
}

// Seconds east of UTC of a zone 40 days ahead: its month is never UTC's.
M_time_t far_east(const void *, M_time_t, int64_t *isdst, const char **abbr)
{
    *isdst = 0;
    // The abbreviation is an optional output, so it is written only when the caller asked for it.
    if (abbr != nullptr)
        *abbr = "FAR";
    // 40 days are 3456000 seconds. No month has more than 31 days, so the shift always crosses at
    // least one month boundary, whatever day the test runs on.
    return 40 * 86400;
}

// The sign is the opposite of far_east's, so converting to local time and back cancels out.
M_time_t far_east_from(const void *, const M_time_tm_t *) { return -40 * 86400; }

// Shows that expiry is judged in the zone passed to make(). In a zone 40 days ahead the previous
// month is still the current or a coming month in UTC: on 10 March UTC the zone is at 19 April, so
// a card ending in March is expired there and still good in UTC. A check made in UTC would
// therefore fail the last_month row.
TEST(Expiry, InTheGivenZone)
{
    // Value-initialised so that the members not set below are zero and not random.
    M_time_tz_t tz{};
    tz.adjust_tolocal   = far_east;
    tz.adjust_fromlocal = far_east_from;
    M_time_tm_t now;
    M_time_tolocal(M_time(), &now, &tz);
    char this_month[8];
    char last_month[8];
    // The year is cut to two digits, so April 2031 becomes "0431", the MMYY form that the getter
    // returns.
    M_snprintf(this_month, sizeof(this_month), "%02d%02d", static_cast<int>(now.month),
               static_cast<int>(now.year % 100));
    // January has to wrap to December of the year before: from 01 of 2031 the previous month is
    // "1230". Month and year are worked out separately from the unchanged now.month.
    const int64_t lm = now.month == 1 ? 12 : now.month - 1;
    const int64_t ly = now.month == 1 ? now.year - 1 : now.year;
    M_snprintf(last_month, sizeof(last_month), "%02d%02d", static_cast<int>(lm), static_cast<int>(ly % 100));
    auto tbl = tables();
    struct exp_case {
        const char *account;
        const char *exp;
        int         code;
        bool        expired;
        // Expected getter value after creation. It is nullptr for the failing row, which leaves
        // the loop before it is read.
        const char *kept;
    };
    // An impossible month is handled by card type: fatal for VISA, otherwise the expiry is dropped
    // and the card counts as not expired. "0100" is a valid month in a year long past, so it is
    // kept and reported as expired.
    const exp_case cases[] = {
        {"4111111111111111", this_month, 0, false, this_month},
        {"4111111111111111", last_month, 0, true, last_month},
        {"4111111111111111", "1399", 8, false, nullptr}, // VISA: invalid month fails
        {"6035000000000004", "1399", 0, false, "<null>"}, // GIFT: dropped
        {"9999999999999995", "1399", 0, false, "<null>"}, // type 0: dropped
        {"4111111111111111", "0100", 0, true, "0100"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + c.exp);
        // Tracks hold the expiry as YYMM, so the MMYY text is put together in swapped order:
        // "1399" goes in as 9913, followed by service code 101.
        made m = make(tbl.get(), request({{"trackdata", std::string(c.account) + "=" + c.exp[2] + c.exp[3] + c.exp[0] +
                                                          c.exp[1] + "101"}})
                                     .get(),
                      &tz);
        EXPECT_EQ(static_cast<int>(m.code), c.code);
        if (c.code != 0) {
            EXPECT_EQ(m.err, "Expdate invalid format");
            continue;
        }
        ASSERT_NE(m.card, nullptr);
        EXPECT_EQ((QZ_card_features(m.card.get()) & QZ_CARD_FEATURE_EXPIRED) != 0, c.expired);
        // The feature bit and the storage reason have to agree, so both are compared with the same
        // flag.
        EXPECT_EQ((QZ_card_can_standin(m.card.get()) & QZ_STORE_RESULT_EXPIRED) != 0, c.expired);
        EXPECT_EQ(str(QZ_card_expdate(m.card.get())), c.kept);
    }
}

// ---- card type and flags -------------------------------------------------------

TEST(CardType, FromRequest)
{
    // The two tables differ in Interac support alone, so the two rows with service code 220
    // isolate that switch: 0x20000 with it, plain VISA 0x1 without.
    auto tbl     = tables();
    auto interac = tables(true);
    struct type_case {
        const char                                         *what;
        const QZ_binranges                                 *bins;
        std::vector<std::pair<const char *, std::string>> kv;
        uint32_t                                            type;
        uint32_t                                            pclevel;
    };
    // A PIN with a KSN on a swipe turns the card into a debit type: VISA 0x1 becomes 0x800, and an
    // account in no range becomes 0x2000. PINLESS needs no KSN. A keyed card stays 0x1 with the
    // same fields. Debit, Interac, EBT and check results have pclevel 0. The masked row shows that
    // the six clear leading digits are enough to find the range.
    const std::vector<type_case> cases = {
        {"swiped VISA", tbl.get(), {{"trackdata", "4111111111111111=2512101"}}, 0x1, 2},
        {"swiped VISA with PIN and KSN", tbl.get(),
         {{"trackdata", "4111111111111111=2512101"}, {"pin", "ABCD"}, {"ksn", "FFFF"}}, 0x800, 0},
        {"swiped MC pinless", tbl.get(), {{"trackdata", "5500000000000004=2512101"}, {"pin", "PINLESS"}}, 0x1000, 0},
        {"no range with PIN and KSN", tbl.get(),
         {{"trackdata", "9999999999999995=2512101"}, {"pin", "ABCD"}, {"ksn", "FFFF"}}, 0x2000, 0},
        {"keyed with PIN: not swiped", tbl.get(), {{"account", "4111111111111111"}, {"pin", "AB"}, {"ksn", "F"}}, 0x1,
         2},
        {"Interac service code 220", interac.get(), {{"trackdata", "4111111111111111=2512220"}}, 0x20000, 0},
        {"Interac not supported", tbl.get(), {{"trackdata", "4111111111111111=2512220"}}, 0x1, 2},
        {"EBT action", tbl.get(), {{"trackdata", "4111111111111111=2512101"}, {"action", "EBTSALE"}}, 0x8000, 0},
        {"check by route", tbl.get(), {{"account", "4111111111111111"}, {"abaroute", "123456789"}}, 0x10000, 0},
        {"switch by issue number", tbl.get(), {{"account", "4111111111111111"}, {"issuenum", "1"}}, 0x80, 2},
        {"masked six-digit", tbl.get(), {{"e_trackdata", "411111XXXXXX1111=2512101|00"}}, 0x1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // request() takes an initializer list, which cannot be built from a vector at run time, so
        // table rows fill their dictionary here. The same pattern returns in the chip tests.
        dict_ptr req(M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP));
        for (const auto &p : c.kv)
            M_hash_dict_insert(req.get(), p.first, p.second.c_str());
        made m = make(c.bins, req.get());
        ASSERT_EQ(m.code, QZ_CARD_SUCCESS) << m.err;
        EXPECT_EQ(QZ_card_cardtype(m.card.get()), c.type);
        EXPECT_EQ(QZ_card_pclevel(m.card.get()), c.pclevel);
    }
}

TEST(CardType, InteracLanguageAccountAndFlags)
{
    auto tbl = tables(true);
    // After the equals sign come expiry 3012, service code 220 and the further digits 1232. No
    // language key is sent, so the "fr" expected below is not taken from the request. The account
    // type is matched without regard to case and appears on the receipt in lower case.
    made m   = make(tbl.get(), request({{"trackdata", "4111111111111111=30122201232"}, {"accounttype", "Savings"}}).get());
    ASSERT_EQ(m.code, QZ_CARD_SUCCESS) << m.err;
    EXPECT_EQ(QZ_card_cardtype(m.card.get()), 0x20000u);
    EXPECT_EQ(str(QZ_card_language(m.card.get())), "fr");
    EXPECT_EQ(QZ_card_account_type(m.card.get()), 2u);
    EXPECT_EQ(rcpt(m.card.get(), "rcpt_acct_type"), "savings");
    // chip-card service code on a swipe; standin reasons; entry mode
    made chip = make(tbl.get(), request({{"trackdata", "4111111111111111=3012221"}, {"pin", "AB"}, {"rfid", "yes"},
                                         {"language", "ES-mx"}})
                                    .get());
    ASSERT_EQ(chip.code, QZ_CARD_SUCCESS);
    EXPECT_EQ(QZ_card_features(chip.card.get()) & 0x5u, 0x4u); // contactless: no chip-card decision
    // The entered PIN gives 0x4 and the tap 0x100. Bit 0x400 appears here and on the fallback
    // swipe below, both with service code 221, but not on the card with 101.
    EXPECT_EQ(QZ_card_can_standin(chip.card.get()), 0x4u | 0x100u | 0x400u);
    EXPECT_EQ(rcpt(chip.card.get(), "rcpt_entry_mode"), "R");
    // The request said "ES-mx": the region is cut off and the rest put in lower case.
    EXPECT_EQ(str(QZ_card_language(chip.card.get())), "es");
    made plain = make(tbl.get(), request({{"trackdata", "4111111111111111=3012101"}}).get());
    ASSERT_EQ(plain.code, QZ_CARD_SUCCESS);
    EXPECT_EQ(rcpt(plain.card.get(), "rcpt_entry_mode"), "S");
    EXPECT_EQ(QZ_card_can_standin(plain.card.get()), 0u);
    made swiped = make(tbl.get(), request({{"trackdata", "4111111111111111=3012221"}, {"emv_fallback", "y"}}).get());
    ASSERT_EQ(swiped.code, QZ_CARD_SUCCESS);
    EXPECT_EQ(QZ_card_features(swiped.card.get()) & 0x6001u, 0x6001u); // fallback allowed for VISA
    EXPECT_EQ(rcpt(swiped.card.get(), "rcpt_entry_mode"), "F");
    EXPECT_EQ(QZ_card_can_standin(swiped.card.get()), 0x200u | 0x400u);
}

// The value is a set of reason bits, and their texts are joined with "; " from the lowest bit up:
// 0x800100 lists the tap (0x100) before the expiry (0x800000). Zero has a text of its own, and an
// unknown bit still reads as a refusal.
TEST(Store, ResultTexts)
{
    EXPECT_EQ(take(QZ_store_result_to_str(0x800100)), "Contactless tap; Card expired");
    EXPECT_EQ(take(QZ_store_result_to_str(0)), "Card is allowed to be stored");
    EXPECT_EQ(take(QZ_store_result_to_str(0x1000000)), "Not allowed: Unknown");
    EXPECT_EQ(take(QZ_store_result_to_str(0x6)), "Offline data authentication flag: Not performed; Online PIN: entered");
    EXPECT_EQ(take(QZ_store_result_to_str(0x1 | 0x800)), "Card is not allowed to be stored; Not a credit card");
}

// ---- card data ---------------------------------------------------------------------

TEST(CardData, MaskingAndWiping)
{
    struct mask_case {
        std::string account;
        size_t      front;
        size_t      end;
        const char *want;
    };
    // The mask keeps the length of the account, and the requested counts are limits and not
    // promises. Six plus four would reveal all of a 10-digit account, so two and two remain. A
    // front count of 20 on 16 digits falls back to four. Zero in front and four at the end of 8
    // digits hides half and is honoured.
    const mask_case cases[] = {
        {PAN, 4, 4, "4761XXXXXXXX0119"},
        {PAN, 6, 4, "476173XXXXXX0119"},
        {"47617390", 4, 4, "47XXXX90"},     // would show it whole: fewer kept
        {"4761739001", 6, 4, "47XXXXXX01"},
        {"47617390", 0, 4, "XXXX7390"},
        {PAN, 0, 0, "XXXXXXXXXXXXXXXX"},
        {PAN, 20, 0, "4761XXXXXXXXXXXX"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.account);
        QZ_card *raw = nullptr;
        ASSERT_EQ(QZ_card_create_account(&raw, nullptr, c.account.c_str(), false, nullptr, 0), QZ_CARD_SUCCESS);
        card_ptr card(raw);
        EXPECT_EQ(take(QZ_card_account_masked(card.get(), 'X', c.front, c.end)), c.want);
    }
    // Both tracks are given so that the track 1 copies of account and service code are filled as
    // well; otherwise the wiping checks on them would prove nothing.
    made m = make(nullptr, request({{"trackdata", "%B" + PAN + "^DOE/JOHN^2512101?;" + PAN + "=2512101?"}}).get());
    ASSERT_EQ(m.code, QZ_CARD_SUCCESS);
    EXPECT_EQ(take(QZ_card_account_last4(m.card.get())), "0119");
    // The object's own memory: before the clear it holds the account, after
    // it no piece of the account or track data is left, and every byte of
    // the cleared fields is zero (not just the first).
    const QZ_card *obj   = m.card.get();
    // Copies the raw bytes of the struct afresh on each call, so it shows the state at that
    // moment. It needs the full definition from the internal header, and it covers just the object
    // itself, not memory that its pointers lead to.
    auto           bytes = [&] { return std::string(reinterpret_cast<const char *>(obj), sizeof(QZ_card)); };
    // Counts which of the 11 six-digit windows of the account, from "476173" to "010119", are
    // found in the object, plus one for the expiry and service code text. Searching for pieces
    // also catches a wipe that stops halfway.
    auto           pieces_left = [&] {
        size_t n = 0;
        for (size_t off = 0; off + 6 <= PAN.size(); off++)
            n += bytes().find(PAN.substr(off, 6)) != std::string::npos ? 1 : 0;
        return n + (bytes().find("=2512101") != std::string::npos ? 1 : 0);
    };
    // Proves that the search can find something; without it the zero expected after the clear
    // could pass for the wrong reason.
    EXPECT_GT(pieces_left(), 0u);
    QZ_card_clear_sensitive(m.card.get());
    EXPECT_EQ(pieces_left(), 0u);
    // Each copy is made with an explicit size, so bytes behind the first zero are compared too.
    // This relies on the fields being arrays: sizeof a pointer would cover a few bytes only.
    for (const std::string &field : {std::string(obj->account, sizeof(obj->account)),
                                     std::string(obj->account_track1, sizeof(obj->account_track1)),
                                     std::string(obj->track1, sizeof(obj->track1)),
                                     std::string(obj->track2, sizeof(obj->track2)),
                                     std::string(obj->svccode, sizeof(obj->svccode)),
                                     std::string(obj->svccode_track1, sizeof(obj->svccode_track1))})
        EXPECT_EQ(field, std::string(field.size(), '\0'));
    EXPECT_EQ(QZ_card_account(m.card.get()), nullptr);
    EXPECT_EQ(QZ_card_account_track1(m.card.get()), nullptr);
    EXPECT_EQ(QZ_card_track1(m.card.get()), nullptr);
    EXPECT_EQ(QZ_card_track2(m.card.get()), nullptr);
    EXPECT_EQ(QZ_card_svccode(m.card.get()), nullptr);
    // Expiry and cardholder name outlive the clear on purpose of this contract, while the masked
    // and last-four forms are gone because they are derived from the account.
    EXPECT_EQ(str(QZ_card_expdate(m.card.get())), "1225");
    EXPECT_EQ(str(QZ_card_cardholdername(m.card.get())), "DOE/JOHN");
    EXPECT_EQ(QZ_card_account_masked(m.card.get(), 'X', 4, 4), nullptr);
    EXPECT_EQ(QZ_card_account_last4(m.card.get()), nullptr);
    // no card
    EXPECT_EQ(QZ_card_can_standin(nullptr), 1u);
    EXPECT_EQ(QZ_card_features(nullptr), 0u);
}

// ---- chip data -----------------------------------------------------------------------

std::string tlv(const char *tag, const std::string &hex)
{
    char len[8];
    M_snprintf(len, sizeof(len), "%02X", static_cast<unsigned>(hex.size() / 2));
    return std::string(tag) + len + hex;
}

std::string hex_of(const std::string &s)
{
    static const char h[] = "0123456789ABCDEF";
    std::string       r;
    // The unsigned type matters: a negative char would shift to a negative index into the digit
    // table.
    for (unsigned char c : s) {
        r += h[c >> 4];
        r += h[c & 0xF];
    }
    return r;
}

// A full contact read of a VISA card; extra tags go at the end. In tag 57 the letter D takes the
// place of the equals sign and a closing F fills the last byte. The name and the label carry
// trailing spaces on purpose, since the test expects them trimmed.
std::string visa_icc(const std::string &extra = "")
{
    return tlv("4F", "A0000000031010") + tlv("57", PAN + "D30122010000000000000F") + tlv("5F20", hex_of("DOE/JOHN  ")) +
           tlv("5F2D", hex_of("enfr")) + tlv("9F12", hex_of("VISA CREDIT ")) + tlv("95", "0000002000") +
           tlv("9B", "E800") + tlv("9F26", "0123456789ABCDEF") + tlv("9F10", "06010A03A00000") +
           tlv("9F34", "1E0300") + tlv("9F39", "05") + extra;
}

TEST(Chip, ContactCard)
{
    auto tbl = tables();
    made m   = make(tbl.get(), request({{"icc", visa_icc(tlv("9F27", "40"))}}).get());
    ASSERT_EQ(m.code, QZ_CARD_SUCCESS) << m.err;
    const QZ_card *c = m.card.get();
    EXPECT_EQ(str(QZ_card_account(c)), PAN);
    EXPECT_EQ(str(QZ_card_expdate(c)), "1230");
    EXPECT_EQ(str(QZ_card_svccode(c)), "201");
    EXPECT_EQ(str(QZ_card_emv_aid(c)), "A0000000031010");
    EXPECT_EQ(str(QZ_card_cardholdername(c)), "DOE/JOHN");
    // The card lists "enfr" in order of preference, and the first pair is the one used.
    EXPECT_EQ(str(QZ_card_language(c)), "en");
    EXPECT_EQ(QZ_card_cardtype(c), 0x1u);
    EXPECT_EQ(QZ_card_features(c) & 0x804Fu, 0x8043u); // chip, ICC, track 2, offline approved
    EXPECT_EQ(QZ_card_emv_cryptogram_type(c), 2u);
    EXPECT_EQ(QZ_card_emv_cvm(c), 1u);
    // One TVR bit is set, 20 in the fourth byte. It alone gives 0x400000, and it counts against
    // storing and against a tab alike.
    EXPECT_EQ(QZ_card_can_standin(c), 0x400000u);
    EXPECT_EQ(QZ_card_can_tab(c), 0x400000u);
    const std::map<std::string, std::string> want = {
        {"rcpt_emv_name", "VISA CREDIT"}, {"rcpt_emv_aid", "A0000000031010"}, {"rcpt_emv_tvr", "0000002000"},
        {"rcpt_emv_tsi", "E800"},        {"rcpt_emv_cvm", "sig"},            {"rcpt_emv_actype", "TC"},
        {"rcpt_emv_ac", "0123456789ABCDEF"}, {"rcpt_emv_iad", "06010A03A00000"}, {"rcpt_entry_mode", "C"},
    };
    for (const auto &[k, v] : want)
        EXPECT_EQ(rcpt(c, k.c_str()), v) << k;
    EXPECT_EQ(rcpt(c, "rcpt_emv_pinbypass"), "<null>");
}

TEST(Chip, Table)
{
    auto tbl = tables();
    struct chip_case {
        const char *what;
        std::string icc;
        // Further request keys sent beside the chip data. The check after the loop's creation call
        // looks at the first entry, so trackdata has to stay first in its row.
        std::vector<std::pair<const char *, std::string>> more;
        int         code;
        const char *err;
    };
    // Each fragment lacks exactly what the other one has, so the rows can leave out the AID or the
    // track data one at a time.
    const std::string no_aid   = tlv("57", PAN + "D3012201");
    const std::string no_track = tlv("4F", "A0000000031010");
    // A partial read lifts the demand for an AID, and without track data it ends as a request with
    // no account (7) and not as a bad track (5). Chip data of "1" is treated as if none had been
    // sent. The last row pairs a good tag 57 with broken trackdata: it succeeds because the tag
    // inside the chip data is preferred.
    const std::vector<chip_case> cases = {
        {"not hex", "ZZ", {}, 6, "Failed to parse ICC data: input must be hex-encoded"},
        {"TVR of four bytes", tlv("95", "00000080") + no_aid, {}, 6,
         "Failed to parse ICC data: length for tag 95 too short.  Required 5 (have 4)"},
        {"AID missing", no_aid, {}, 3, "ICC parse failed: AID missing"},
        {"track 2 missing", no_track, {}, 5, "ICC parse failed: Track 2 equivalent data missing"},
        {"partial read, no track", no_track, {{"partial_read", "yes"}}, 7, "No account data"},
        {"partial read, no AID", no_aid, {{"partial_read", "yes"}}, 0, ""},
        {"chip data of true", "1", {}, 7, "No account data"},
        {"bad track", no_track + tlv("57", "4761D2512F"), {}, 5, "track2 account length min 8 but 4 provided"},
        {"encrypted track", no_track, {{"e_trackdata", "476173XXXXXX0119=3012201|00"}}, 0, ""},
        // A reader without a data key hands its 57 over beside the chip
        // data, as hex or as track text.
        {"clear 57 beside the chip data", no_track, {{"trackdata", PAN + "D30122010000000000000F"}}, 0, ""},
        {"track text beside the chip data", no_track, {{"trackdata", ";" + PAN + "=3012201?"}}, 0, ""},
        {"bad clear 57", no_track, {{"trackdata", "4761D2512F"}}, 5, "track2 account length min 8 but 4 provided"},
        {"57 in the chip data first", no_track + tlv("57", PAN + "D3012201"), {{"trackdata", "4761D2512F"}}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dict_ptr req(M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP));
        M_hash_dict_insert(req.get(), "icc", c.icc.c_str());
        for (const auto &p : c.more)
            M_hash_dict_insert(req.get(), p.first, p.second.c_str());
        made m = make(tbl.get(), req.get());
        EXPECT_EQ(static_cast<int>(m.code), c.code);
        EXPECT_EQ(m.err, c.err);
        // Ties the pointer to the code in both directions: no card after a failure, and a card
        // after each success.
        EXPECT_EQ(m.card == nullptr, c.code != 0);
        // The emptiness test must come before more[0] is touched. These rows confirm which source
        // was used, since the account and expiry have to match the good track data.
        if (m.card != nullptr && !c.more.empty() && std::string(c.more[0].first) == "trackdata") {
            EXPECT_EQ(str(QZ_card_account(m.card.get())), PAN);
            EXPECT_EQ(str(QZ_card_expdate(m.card.get())), "1230");
        }
    }
}

TEST(Chip, CvmCryptogramAndReasons)
{
    struct cvm_case {
        const char *cvm;
        bool        bypass;
        bool        contactless;
        uint32_t    want;
        const char *name;
    };
    // A bypassed PIN takes away just the PIN part of the method: online PIN drops from 5 to 4
    // ("none"), and PIN with signature drops from 3 to 1 ("sig"). Codes 5 and 2 share the receipt
    // word "pin", so the receipt text alone cannot tell them apart.
    const cvm_case cases[] = {
        {"420300", false, false, 5, "pin"},   {"420300", true, false, 4, "none"},  {"410302", false, false, 2, "pin"},
        {"440302", false, true, 7, "cdcvm"},  {"030000", false, false, 3, "pinsig"}, {"030000", true, false, 1, "sig"},
        {"1E0300", false, false, 1, "sig"},   {"1F0302", false, false, 4, "none"}, {"000000", false, false, 6, "skipped"},
        {"3F0000", false, false, 6, "skipped"}, {"200000", false, false, 0, "unknown"},
    };
    auto tbl = tables();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cvm);
        std::string icc = tlv("4F", "A0000000031010") + tlv("57", PAN + "D3012201") + tlv("9F34", c.cvm) +
                          tlv("9F39", c.contactless ? "07" : "05");
        dict_ptr req(M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP));
        M_hash_dict_insert(req.get(), "icc", icc.c_str());
        if (c.bypass)
            M_hash_dict_insert(req.get(), "pinbypass", "true");
        made m = make(tbl.get(), req.get());
        ASSERT_EQ(m.code, QZ_CARD_SUCCESS) << m.err;
        EXPECT_EQ(QZ_card_emv_cvm(m.card.get()), c.want);
        EXPECT_EQ(rcpt(m.card.get(), "rcpt_emv_cvm"), c.name);
        EXPECT_EQ(rcpt(m.card.get(), "rcpt_emv_pinbypass"), c.bypass ? "true" : "<null>");
        EXPECT_EQ(rcpt(m.card.get(), "rcpt_entry_mode"), c.contactless ? "T" : "C");
    }
    struct ac_case {
        const char *cid;
        uint32_t    type;
    };
    // The top two bits of the byte decide, so 4F gives the same 2 as 40. The unassigned C0 and an
    // empty string both give 0.
    for (const ac_case &a : {ac_case{"80", 3}, ac_case{"40", 2}, ac_case{"00", 1}, ac_case{"C0", 0},
                             ac_case{"4F", 2}, ac_case{"", 0}})
        EXPECT_EQ(QZ_card_parse_icc_cryptogram_type(a.cid), a.type) << a.cid;

    struct tvr_case {
        const char *tvr;
        uint32_t    standin;
        uint32_t    tab;
    };
    // Each TVR bit set in these rows adds one reason bit: 7E has six bits and so has 0x9F000. A
    // tab overlooks two of the reasons, 0x2 from the first row and 0x4 in the FC row, where 0x7C
    // becomes 0x78.
    const tvr_case tvrs[] = {
        {"8000000000", 0x2, 0},          {"7E00000000", 0x9F000, 0x9F000}, {"0070000000", 0x160000, 0x160000},
        {"0000FC0000", 0x20007C, 0x200078}, {"0000002000", 0x400000, 0x400000}, {"0000000000", 0, 0},
    };
    for (const auto &t : tvrs) {
        SCOPED_TRACE(t.tvr);
        std::string icc = tlv("4F", "A0000000031010") + tlv("57", PAN + "D3012201") + tlv("95", t.tvr) + tlv("9B", "E800");
        made m = make(tbl.get(), request({{"icc", icc}}).get());
        ASSERT_EQ(m.code, QZ_CARD_SUCCESS) << m.err;
        EXPECT_EQ(QZ_card_can_standin(m.card.get()), t.standin);
        EXPECT_EQ(QZ_card_can_tab(m.card.get()), t.tab);
        // An all-zero TVR keeps both fields off the receipt, even though the TSI sent with it is
        // E800.
        const bool zero = std::string(t.tvr) == "0000000000";
        EXPECT_EQ(rcpt(m.card.get(), "rcpt_emv_tvr"), zero ? "<null>" : t.tvr);
        EXPECT_EQ(rcpt(m.card.get(), "rcpt_emv_tsi"), zero ? "<null>" : "E800");
    }
    // Visa Electron
    made e = make(tbl.get(), request({{"icc", tlv("4F", "A0000000032010") + tlv("57", PAN + "D3012201")}}).get());
    ASSERT_EQ(e.code, QZ_CARD_SUCCESS);
    EXPECT_EQ(QZ_card_can_standin(e.card.get()), 0x80u);
}

TEST(Chip, CommonDebitAndDisplayName)
{
    auto              tbl = tables();
    const std::string mc  = "5500000000000004";
    struct cd_case {
        const char *aid;
        const char *cvm;
        uint32_t    type;
    };
    // The account is in the MC range in all three rows, so the AID and the CVM decide between MC
    // (0x2) and debit (0x1000). The common debit flag is true in each row, including the one that
    // stays MC.
    const cd_case cases[] = {
        {"A0000000980840", "1E0300", 0x2},    // common debit AID with an MC account: MC
        {"A0000000980840", "420300", 0x1000}, // online PIN forces debit
        {"A0000000042203", "1E0300", 0x1000}, // always debit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.aid) + " " + c.cvm);
        // The AID comes in tag 9F06 here and in 4F elsewhere; the card accepts either.
        std::string icc = tlv("9F06", c.aid) + tlv("57", mc + "D3012201") + tlv("9F34", c.cvm);
        made        m   = make(tbl.get(), request({{"icc", icc}}).get());
        ASSERT_EQ(m.code, QZ_CARD_SUCCESS) << m.err;
        EXPECT_EQ(QZ_card_cardtype(m.card.get()), c.type);
        EXPECT_TRUE(QZ_card_is_common_debit(m.card.get()));
        EXPECT_EQ(rcpt(m.card.get(), "rcpt_emv_name"), std::string(c.aid) == "A0000000980840" ? "US Debit" : "US Maestro");
    }
    // This check takes no table, ignores case and knows an AID that k_raids does not list.
    EXPECT_TRUE(QZ_card_is_uscommondebit("a00000002504ff"));
    EXPECT_FALSE(QZ_card_is_uscommondebit("A0000000031010"));
    // no name anywhere: the AID
    made n = make(tbl.get(), request({{"icc", tlv("4F", "A0000000651010") + tlv("57", PAN + "D3012201")}}).get());
    ASSERT_EQ(n.code, QZ_CARD_SUCCESS);
    EXPECT_EQ(rcpt(n.card.get(), "rcpt_emv_name"), "A0000000651010");
    EXPECT_EQ(QZ_card_cardtype(n.card.get()), 0u); // AID in no table
}

TEST(Chip, FormFactor)
{
    auto tbl = tables();
    struct ff_case {
        const char *what;
        std::string account;
        std::string aid;
        std::string extra;
        const char *want;
    };
    // VISA reports the first byte of 9F6E. MC reports the fifth and sixth: 30 31 are printable and
    // give "01", while 0A 0D are not and stay as hex. Five bytes are too short for that, so the
    // field is absent. AMEX uses 9F70 or the AIP in tag 82, and with neither there is no field.
    const std::vector<ff_case> cases = {
        {"VISA", PAN, "A0000000031010", tlv("9F6E", "20700000"), "20"},
        {"MC printable", "5500000000000004", "A0000000041010", tlv("9F6E", "0000000030310000"), "01"},
        {"MC control bytes", "5500000000000004", "A0000000041010", tlv("9F6E", "000000000A0D0000"), "0A0D"},
        {"MC short", "5500000000000004", "A0000000041010", tlv("9F6E", "0000000030"), "<null>"},
        {"AMEX 9F70", "341111111111111", "A000000025010801", tlv("9F70", "08"), "03"},
        {"AMEX 9F70 off", "341111111111111", "A000000025010801", tlv("9F70", "01"), "00"},
        {"AMEX AIP", "341111111111111", "A000000025010801", tlv("82", "1940"), "03"},
        {"AMEX nothing", "341111111111111", "A000000025010801", "", "<null>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // AMEX accounts have 15 digits, and with the 8 characters after them that makes 23, so an
        // F is added to reach whole bytes. Accounts of 16 digits already give 24.
        std::string icc = tlv("4F", c.aid) + tlv("57", c.account + "D3012201" + (c.account.size() % 2 ? "F" : "")) +
                          tlv("9F39", "07") + c.extra;
        made m = make(tbl.get(), request({{"icc", icc}}).get());
        ASSERT_EQ(m.code, QZ_CARD_SUCCESS) << m.err;
        EXPECT_EQ(rcpt(m.card.get(), "rcpt_emv_form_factor"), c.want);
    }
}

TEST(Chip, HostCompletion)
{
    auto tbl = tables();
    made m   = make(tbl.get(), request({{"icc", visa_icc()}}).get());
    ASSERT_EQ(m.code, QZ_CARD_SUCCESS) << m.err;
    QZ_card *c = m.card.get();
    // The second set of tags replaces the values of the first read and does not repeat the AID or
    // track data. Bit 08 in the third TVR byte reports the PIN bypass, so the receipt says so
    // although no pinbypass key was ever sent, and the online PIN method counts as "none".
    EXPECT_EQ(QZ_card_emv_update_icc(c, tbl.get(), (tlv("95", "0000080000") + tlv("9B", "F800") + tlv("9F27", "00") +
                                                    tlv("9F26", "1111111111111111") + tlv("9F34", "420300"))
                                                       .c_str()),
              QZ_CARD_SUCCESS);
    EXPECT_EQ(rcpt(c, "rcpt_emv_tvr"), "0000080000");
    EXPECT_EQ(rcpt(c, "rcpt_emv_tsi"), "F800");
    EXPECT_EQ(rcpt(c, "rcpt_emv_pinbypass"), "true");
    EXPECT_EQ(rcpt(c, "rcpt_emv_actype"), "AAC");
    EXPECT_EQ(rcpt(c, "rcpt_emv_ac"), "1111111111111111");
    EXPECT_EQ(QZ_card_emv_cvm(c), 4u); // online PIN, bypassed
    // The reasons are worked out anew: 0x400000 from the first TVR is gone and just the bypass
    // remains.
    EXPECT_EQ(QZ_card_can_standin(c), 0x10u);
    // Broken hex is a data error, while a missing string or a missing card is misuse, so the two
    // get different codes.
    EXPECT_EQ(QZ_card_emv_update_icc(c, tbl.get(), "ZZ"), QZ_CARD_BAD_ICC);
    EXPECT_EQ(QZ_card_emv_update_icc(c, tbl.get(), nullptr), QZ_CARD_INVALID_USE);
    EXPECT_EQ(QZ_card_emv_update_icc(nullptr, tbl.get(), "9F270100"), QZ_CARD_INVALID_USE);
}

TEST(Contactless, MagstripeData)
{
    auto tbl = tables();
    // tables() has no DISC range, so it is added to this test's own copy before the card is
    // created.
    QZ_binranges_add_range(tbl.get(), "6011:16:DISC", 0, nullptr, 0);
    // Contactless magstripe data arrives as track data, with its few chip tags in icc_nonemv. The
    // AID from there must reach both the getter and the receipt.
    made d = make(tbl.get(), request({{"trackdata", "6011000000000004=3012101"}, {"rfid", "1"},
                                      {"icc_nonemv", tlv("4F", "A0000001523010")}})
                                 .get());
    ASSERT_EQ(d.code, QZ_CARD_SUCCESS) << d.err;
    EXPECT_EQ(str(QZ_card_emv_aid(d.card.get())), "A0000001523010");
    EXPECT_EQ(rcpt(d.card.get(), "rcpt_emv_aid"), "A0000001523010");
    // Same 9F70 value and same "03" as in the form factor table, here without any icc key in the
    // request.
    made a = make(tbl.get(), request({{"trackdata", "341111111111111=3012101"}, {"rfid", "1"},
                                      {"icc_nonemv", tlv("9F70", "08")}})
                                 .get());
    ASSERT_EQ(a.code, QZ_CARD_SUCCESS) << a.err;
    EXPECT_EQ(rcpt(a.card.get(), "rcpt_emv_form_factor"), "03");
}

} // namespace
