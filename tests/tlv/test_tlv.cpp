// TLV sets: hex TLV parsing and writing, typed inserts and getters, the tag
// dictionary, the dump and the binary builders and reader.
#include <zorvane/tlv.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release a set, so a failed ASSERT that leaves a test early still frees it.
// unique_ptr skips the deleter when it holds nullptr, so a parse that is expected to fail needs no
// special handling.
struct dict_deleter {
    void operator()(M_hash_dict_t *d) const { M_hash_dict_destroy(d); }
};
using set_ptr = std::unique_ptr<M_hash_dict_t, dict_deleter>;

// Turns a string the library hands over into a std::string and frees the original. Null becomes
// the text "<null>", which hex output cannot contain, so one EXPECT_EQ serves both the success and
// the failure rows of a table.
std::string take(char *s)
{
    std::string r = s != nullptr ? s : "<null>";
    // Must come after the copy into r, which reads the characters through s.
    M_free(s);
    return r;
}

// Copies a set into a std::map so that it can be compared with an expected literal whatever order
// it enumerates in. The map compares keys with case, so a key stored as "9f02" would not match an
// expected "9F02". A set that enumerates as 0 entries gives an empty map.
std::map<std::string, std::string> entries(const M_hash_dict_t *d)
{
    std::map<std::string, std::string> m;
    M_hash_dict_enum_t                *e = nullptr;
    if (M_hash_dict_enumerate(d, &e) == 0)
        return m;
    const char *k = nullptr;
    const char *v = nullptr;
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        m[k] = v;
    M_hash_dict_enumerate_free(e);
    return m;
}

// Keeps the enumeration order, and a key that came up twice, both of which entries() would hide
// behind the map's own sorting.
std::vector<std::string> keys_in_order(const M_hash_dict_t *d)
{
    std::vector<std::string> r;
    M_hash_dict_enum_t      *e = nullptr;
    if (M_hash_dict_enumerate(d, &e) == 0)
        return r;
    const char *k = nullptr;
    const char *v = nullptr;
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        r.emplace_back(k);
    M_hash_dict_enumerate_free(e);
    return r;
}

// With a two-digit s, n counts bytes, not characters: rep("AB", 200) is 400 hex digits, the value
// of a 200-byte tag. An n of 0 gives "".
std::string rep(const std::string &s, size_t n)
{
    std::string r;
    for (size_t i = 0; i < n; i++)
        r += s;
    return r;
}

// Peeks at the buffer without consuming it, so a test can check the same buffer after each step.
// Digits come out in upper case, which the expected literals must match.
std::string bytes_hex(M_buf_t *b)
{
    static const char h[] = "0123456789ABCDEF";
    std::string       r;
    // Read as unsigned: where char is signed, a byte such as 0x9C would be negative and index in
    // front of h.
    const auto       *p = reinterpret_cast<const unsigned char *>(M_buf_peek(b));
    for (size_t i = 0; i < M_buf_len(b); i++) {
        r += h[p[i] >> 4];
        r += h[p[i] & 0xF];
    }
    return r;
}

// 16 digits packed two to a byte are 8 bytes, hence the "5A08" put before it. The too long case
// adds 6 digits: 22 digits, 11 bytes, length 0B.
const std::string PAN = "4761739001010119";

// ---- parsing ---------------------------------------------------------------

struct parse_case {
    const char                        *what;
    std::string                        in;
    std::map<std::string, std::string> want; // empty with err set: failure
    // Compared as the exact message. An empty text selects the success branch, so a row that
    // expects failure has to name its message.
    std::string                        err;
};

TEST(TlvParse, Table)
{
    // The "insufficient length" messages count hex digits, not bytes. Length 0100000008 is
    // 4294967304 bytes, so 8589934608 digits are wanted and the 8 zero bytes give 16; cut to 32
    // bits that length would be 8 and the row would wrongly parse. Nine length bytes are accepted
    // when the leading ones are zero, so it is the value that is refused and not the number of
    // length bytes.
    const std::vector<parse_case> cases = {
        {"account number", "5A08" + PAN, {{"5A", PAN}}, ""},
        {"account number too long", "5A0B" + PAN + "123456", {}, "length for tag 5A too long.  Required 10 (have 11)"},
        {"too short", "9F02050000001000", {}, "length for tag 9F02 too short.  Required 6 (have 5)"},
        {"trailing padding", "5A08" + PAN + "000000", {{"5A", PAN}}, ""},
        {"padding first", "005A08" + PAN, {}, "error reading tag 0"},
        {"length 00 and 80 absent", "5F2A009F02809F0206000000001000", {{"9F02", "000000001000"}}, ""},
        {"9F66 of 2 bytes dropped", "9F660200009F0206000000001000", {{"9F02", "000000001000"}}, ""},
        {"9F66 of 4 bytes kept", "9F660436008000", {{"9F66", "36008000"}}, ""},
        {"lower case", "9f0206000000001000", {{"9F02", "000000001000"}}, ""},
        {"lower case value kept", "9f26080123456789abcdef", {{"9F26", "0123456789abcdef"}}, ""},
        {"template stored whole", "700A5A08" + PAN, {{"70", "5A08" + PAN}}, ""},
        {"indefinite template read flat", "70805A08" + PAN + "0000", {{"5A", PAN}}, ""},
        {"repeated tag keeps last", "5F2A0208405F2A020978", {{"5F2A", "0978"}}, ""},
        {"8A one byte", "8A0105", {{"8A", "30"}}, ""},
        {"8A one byte letter", "8A01A1", {{"8A", "41"}}, ""},
        {"8A two bytes", "8A023030", {{"8A", "3030"}}, ""},
        {"long form 81", "DF0181C8" + rep("AB", 200), {{"DF01", rep("AB", 200)}}, ""},
        {"long form 82", "DF0182012C" + rep("CD", 300), {{"DF01", rep("CD", 300)}}, ""},
        {"four byte tag", "9F81810101AA", {{"9F818101", "AA"}}, ""},
        {"empty", "", {}, "input must be hex-encoded"},
        {"odd length", "5A0", {}, "input must be hex-encoded"},
        {"not hex", "5A01ZZ", {}, "input must be hex-encoded"},
        {"tag cut off", "9F", {}, "error reading tag"},
        {"tag cut inside", "5A0112DF81", {}, "error reading tag"},
        {"no length", "9F02", {}, "error reading length for tag 9F02"},
        {"long length cut", "DF0182C8", {}, "error reading length for tag DF01"},
        {"data short", "9F0206000000", {}, "error reading data for tag 9F02, insufficient length (12 vs 6)"},
        // hostile input
        {"tag of five bytes", "9F8181818101AA", {}, "error reading tag"},
        {"length past 32 bits", "DF01850100000008" + rep("00", 8), {},
         "error reading data for tag DF01, insufficient length (8589934608 vs 16)"},
        {"length past 64 bits", "DF0189010000000000000008" + rep("00", 8), {}, "error reading length for tag DF01"},
        {"length with leading zero bytes", "DF0189000000000000000002ABCD", {{"DF01", "ABCD"}}, ""},
        {"length of all ones", "DF0188FFFFFFFFFFFFFFFF00", {}, "error reading length for tag DF01"},
        {"length past text", "DF01847FFFFFFF00", {},
         "error reading data for tag DF01, insufficient length (4294967294 vs 2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as junk so that a call which leaves err alone is noticed: success has to clear it
        // to "", and failure has to replace it.
        char    err[256] = "junk";
        set_ptr set(M_tlv_parse_tlv(c.in.c_str(), err, sizeof(err)));
        if (!c.err.empty()) {
            EXPECT_EQ(set, nullptr);
            EXPECT_STREQ(err, c.err.c_str());
        } else {
            // ASSERT rather than EXPECT, because entries() below needs a real set. It ends the
            // whole test, so later rows do not run; the trace names the row that stopped it.
            ASSERT_NE(set, nullptr) << err;
            EXPECT_STREQ(err, "");
            EXPECT_EQ(entries(set.get()), c.want);
        }
    }
}

TEST(TlvParse, KeysCompareIgnoringCaseAndEnumerateSorted)
{
    // The tags are given as 9F26, 5A, 9F02, so the sorted order checked below cannot come from the
    // order of insertion. This call also shows that a caller may pass no error buffer, as nullptr
    // with size 0.
    set_ptr set(M_tlv_parse_tlv("9F2608AABBCCDDEEFF00115A08" "4761739001010119" "9F0206000000001000", nullptr, 0));
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(M_tlv_tag_get_data_raw(set.get(), "9f26"), "AABBCCDDEEFF0011");
    ASSERT_TRUE(M_tlv_tag_insert_binary(set.get(), "5f2a", "0840", nullptr, 0));
    ASSERT_TRUE(M_tlv_tag_insert_binary(set.get(), "82", "5C00", nullptr, 0));
    // caller keys keep their case; order ignores case
    EXPECT_EQ(keys_in_order(set.get()), (std::vector<std::string>{"5A", "5f2a", "82", "9F02", "9F26"}));
    // Upper case removes the entry stored as "5f2a". The second removal returns false, which shows
    // that there was one entry and not one for each spelling.
    EXPECT_TRUE(M_tlv_tag_remove(set.get(), "5F2A"));
    EXPECT_FALSE(M_tlv_tag_remove(set.get(), "5F2A"));
    EXPECT_EQ(M_tlv_tag_get_data_raw(set.get(), "5F2A"), nullptr);
}

TEST(TlvParse, RemovedCardDataIsWiped)
{
    set_ptr set(M_tlv_parse_tlv(("5A08" + PAN).c_str(), nullptr, 0));
    ASSERT_NE(set, nullptr);
    const char *v = M_tlv_tag_get_data_raw(set.get(), "5A");
    ASSERT_NE(v, nullptr);
    // the value's slot stays inside the set's storage after removal
    std::vector<char> before(v, v + PAN.size());
    EXPECT_EQ(std::string(before.begin(), before.end()), PAN);
    ASSERT_TRUE(M_tlv_tag_remove(set.get(), "5A"));
    EXPECT_EQ(std::memcmp(v, PAN.data(), PAN.size()) == 0, false);
    EXPECT_EQ(std::string(v, 4).find("4761"), std::string::npos);
}

// ---- writing -----------------------------------------------------------------

TEST(TlvOutput, Table)
{
    // 9F03 is present with an all-zero value, which the list marks depend on: "9F03" writes it,
    // "9F03!" leaves it out, and a list that ends up with nothing to write is an error. "*" makes
    // a tag required. A null or empty list writes the whole set in key order (5F2A first), while a
    // given list sets its own order.
    set_ptr set(M_tlv_parse_tlv("9F02060000000010009F03060000000000005F2A020840", nullptr, 0));
    ASSERT_NE(set, nullptr);
    // Has the amount but no 5F2A, so the same list that succeeds on the full set fails here on its
    // "*" tag.
    set_ptr no_currency(M_tlv_parse_tlv("9F0206000000001000", nullptr, 0));
    struct output_case {
        const char          *list;
        // Borrowed from the two set_ptr objects above, which outlive the table.
        const M_hash_dict_t *set;
        // nullptr stands for a failed call and is compared as take()'s "<null>".
        const char          *want;
        const char          *err;
    };
    const output_case cases[] = {
        {nullptr, set.get(), "5F2A0208409F02060000000010009F0306000000000000", ""},
        {"", set.get(), "5F2A0208409F02060000000010009F0306000000000000", ""},
        {"9F02!|9F03!|5F2A*", set.get(), "9F020600000000100" "05F2A020840", ""},
        {"9F03", set.get(), "9F0306000000000000", ""},
        {"9f02||5F2A", set.get(), "9F020600000000100" "05F2A020840", ""},
        {"9F02!|9F03!|5F2A*", no_currency.get(), nullptr, "Required tag 5F2A not found"},
        {"5f2a*", no_currency.get(), nullptr, "Required tag 5F2A not found"},
        {"9F03!", set.get(), nullptr, "None of the specified tags were found"},
        {"DF01|DF02", set.get(), nullptr, "None of the specified tags were found"},
        {"|", set.get(), nullptr, "Invalid tag list"},
        {"||", set.get(), nullptr, "Invalid tag list"},
        {"9F02|ZZ", set.get(), nullptr, "Tag ZZ invalid"},
        {"9F02!*", set.get(), nullptr, "Tag 9F02!* invalid"},
        {"9F", set.get(), nullptr, "Tag 9F invalid"},
        {"*", set.get(), nullptr, "Tag * invalid"},
        {"5A5A", set.get(), nullptr, "Tag 5A5A invalid"},
        {"9F8181818101", set.get(), nullptr, "Tag 9F8181818101 invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list != nullptr ? c.list : "(null)");
        char        err[128] = "junk";
        std::string out      = take(M_tlv_output_tlv(c.list, c.set, err, sizeof(err)));
        EXPECT_EQ(out, c.want != nullptr ? c.want : "<null>");
        EXPECT_STREQ(err, c.err);
    }
}

TEST(TlvOutput, LongLengthsAndRoundTrip)
{
    struct len_case {
        size_t      bytes;
        const char *field;
    };
    // The lengths sit on both sides of each change of form. Up to 127 the length is its own byte
    // (7F); from 128 a first byte 81 says that one length byte follows (8180), and from 256 a
    // first byte 82 says two (820100).
    const len_case cases[] = {{0, "00"}, {1, "01"}, {127, "7F"}, {128, "8180"}, {200, "81C8"}, {255, "81FF"},
                              {256, "820100"}, {300, "82012C"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        set_ptr           set(M_tlv_create_empty());
        const std::string v = rep("A5", c.bytes);
        // DF01 has no dictionary entry, so no length rule stands in the way of 0 to 300 bytes. A
        // known tag would: 9F02 takes exactly 6.
        ASSERT_TRUE(M_tlv_tag_insert_binary(set.get(), "DF01", v.c_str(), nullptr, 0));
        EXPECT_EQ(take(M_tlv_tag_get_data_length(set.get(), "DF01")), c.field);
        const std::string out = take(M_tlv_output_tlv(nullptr, set.get(), nullptr, 0));
        EXPECT_EQ(out, std::string("DF01") + c.field + v);
        // The empty value is left out of the round trip because the parser treats a tag of length
        // 00 as absent, so "DF0100" would not come back as an entry.
        if (c.bytes > 0) {
            set_ptr back(M_tlv_parse_tlv(out.c_str(), nullptr, 0));
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(entries(back.get()), entries(set.get()));
        }
    }
    EXPECT_EQ(M_tlv_tag_get_data_length(nullptr, "DF01"), nullptr);
}

TEST(TlvOutput, Merge)
{
    char err[128];
    // The second text wins for a tag found in both (amount 2000, not 1000), and the result is in
    // key order, so 82 from the second text lands between 5F2A and 9F02.
    EXPECT_EQ(take(M_tlv_merge_tlv("9F02060000000010005F2A020840", "9F0206000000002000820219C0", err, sizeof(err))),
              "5F2A020840820219C09F0206000000002000");
    EXPECT_EQ(take(M_tlv_merge_tlv("9F02060000000010005F2A020840", "5A0B4761739001010119123456", err, sizeof(err))), "<null>");
    EXPECT_STREQ(err, "length for tag 5A too long.  Required 10 (have 11)");
    EXPECT_EQ(take(M_tlv_merge_tlv("ZZ", "5F2A020840", err, sizeof(err))), "<null>");
    EXPECT_STREQ(err, "input must be hex-encoded");
    // Both texts parse, but a 9F66 of 2 bytes is dropped, so the merged set is empty. The message
    // is therefore the one for writing nothing, not a parse error.
    EXPECT_EQ(take(M_tlv_merge_tlv("9F66020000", "9F66020000", err, sizeof(err))), "<null>");
    EXPECT_STREQ(err, "None of the specified tags were found");
}

// ---- inserting ---------------------------------------------------------------

enum class ins { binary, ascii, number, cnumber, money };

struct insert_case {
    ins         kind;
    const char *tag;
    const char *text; // value text (number as decimal for ins::number)
    const char *want; // stored value, or nullptr on failure
    const char *err;
};

TEST(TlvInsert, Table)
{
    // Each row pins one conversion. Number 1000 in the binary tag 81 is 0x3E8, stored as 000003E8,
    // while 9F02 holds it as decimal digits filled to 12. For tag 57 "=" becomes D, and 16 + 1 + 4
    // = 21 digits get a closing F to make whole bytes. Money is stored in hundredths: 12.34
    // becomes 1234, and 50000000.00 becomes 5000000000, which is past the 4294967295 that tag 81
    // can hold in 4 bytes.
    const insert_case cases[] = {
        {ins::number, "9F02", "1000", "000000001000", ""},
        {ins::number, "5F2A", "840", "0840", ""},
        {ins::number, "5A", "123", "123F", ""},
        {ins::number, "57", "1234", "1234", ""},
        {ins::number, "81", "1000", "000003E8", ""},
        {ins::number, "9F1C", "42", "3030303030303432", ""},
        {ins::number, "9F35", "22", "22", ""},
        {ins::number, "9F35", "123", nullptr, "hex length must be even"},
        {ins::number, "9F26", "1", nullptr, "cannot convert number into tag type"},
        {ins::number, "DF01", "1", nullptr, "cannot convert number into tag type"},
        {ins::cnumber, "57", "4761739001010119=2512101", "4761739001010119D2512101", ""},
        {ins::cnumber, "57", "4761739001010119=2512", "4761739001010119D2512F", ""},
        {ins::cnumber, "5A", "123", "123F", ""},
        {ins::cnumber, "5A", "12a", nullptr, "Invalid character set"},
        {ins::cnumber, "57", "12d3", nullptr, "Invalid character set"},
        {ins::cnumber, "9F02", "123456789012", "123456789012", ""},
        {ins::cnumber, "9F02", "00001000", "000000001000", ""},
        {ins::cnumber, "5F2A", "840", "0840", ""},
        {ins::cnumber, "9F02", "12.30", nullptr, "Cannot convert into numeric form"},
        {ins::cnumber, "9F02", "", nullptr, "Cannot convert into numeric form"},
        {ins::cnumber, "9F02", "12345678901234", nullptr, "binary form too long. Max 6, have 7"},
        {ins::cnumber, "9F02", "1234567890123", nullptr, "hex length must be even"},
        {ins::cnumber, "5F2D", "en", "656E", ""},
        {ins::cnumber, "9F26", "1", nullptr, "cannot convert number into binary"},
        {ins::cnumber, "81", "1", nullptr, "cannot convert number into tag type"},
        {ins::money, "9F02", "12.34", "000000001234", ""},
        {ins::money, "9F02", "123456789.00", "012345678900", ""},
        {ins::money, "81", "10.00", "000003E8", ""},
        {ins::money, "9F02", "abc", nullptr, "invalid amount"},
        {ins::money, "81", "50000000.00", nullptr, "number too large for tag type"},
        {ins::binary, "9F26", "0123456789ABCDEF", "0123456789ABCDEF", ""},
        {ins::binary, "DF8101", "", "", ""},
        {ins::binary, "9F", "00", nullptr, "Invalid tag format"},
        {ins::binary, "5A5A", "00", nullptr, "Invalid tag format"},
        {ins::binary, "00", "00", nullptr, "Invalid tag format"},
        {ins::binary, "9F26", "123", nullptr, "hex length must be even"},
        {ins::binary, "9F26", "ZZ", nullptr, "not a hex-encoded value"},
        {ins::binary, "9F02", "0000", nullptr, "binary form too short. Need 6, have 2"},
        {ins::binary, "5A", "4761739001010119123456", nullptr, "binary form too long. Max 10, have 11"},
        {ins::binary, "9F02", "00000000100A", nullptr, "binary form can not be decoded for tag type"},
        {ins::binary, "57", "4761d2512F", nullptr, "binary form can not be decoded for tag type"},
        {ins::binary, "50", "0156", nullptr, "binary form can not be decoded for tag type"},
        {ins::ascii, "50", "VISA CREDIT", "5649534120435245444954", ""},
        {ins::ascii, "DF01", "AB", "4142", ""},
        {ins::ascii, "9F26", "ABCDEFGH", "4142434445464748", ""},
        {ins::ascii, "9F02", "1", nullptr, "Not an ASCII field"},
        {ins::ascii, "50", "A\tB", nullptr, "string is not printable"},
        {ins::ascii, "5F2D", "e", nullptr, "minimum length is 2"},
        {ins::ascii, "5F2D", "abcdefghi", nullptr, "maximum length is 8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " <- " + c.text);
        // A new set for each row, so a refused insert can be checked as "still no keys" and no
        // earlier row's value can be mistaken for this one's.
        set_ptr set(M_tlv_create_empty());
        char    err[128] = "junk";
        bool    ok       = false;
        switch (c.kind) {
            case ins::binary:
                ok = M_tlv_tag_insert_binary(set.get(), c.tag, c.text, err, sizeof(err));
                break;
            case ins::ascii:
                ok = M_tlv_tag_insert_ascii(set.get(), c.tag, c.text, err, sizeof(err));
                break;
            case ins::number:
                // The text goes through stoul, so ins::number rows need a plain decimal that fits
                // 32 bits, and leading zeros in it have no effect.
                ok = M_tlv_tag_insert_number(set.get(), c.tag, static_cast<uint32_t>(std::stoul(c.text)), err,
                                             sizeof(err));
                break;
            case ins::cnumber:
                ok = M_tlv_tag_insert_cnumber(set.get(), c.tag, c.text, err, sizeof(err));
                break;
            case ins::money:
                ok = M_tlv_tag_insert_money(set.get(), c.tag, c.text, err, sizeof(err));
                break;
        }
        EXPECT_EQ(ok, c.want != nullptr);
        EXPECT_STREQ(err, c.err);
        if (c.want != nullptr) {
            // Read back raw rather than decoded, since the row pins the stored hex, including its
            // zero fill and F padding.
            const char *v = M_tlv_tag_get_data_raw(set.get(), c.tag);
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.want);
        } else {
            EXPECT_EQ(M_hash_dict_num_keys(set.get()), 0u); // unchanged
        }
    }
}

// Complements the table, whose failures start from an empty set: here a value is already present,
// and a refused insert must neither replace nor remove it. The two calls are refused for different
// reasons, a length of 1 byte instead of 6 and text that is not numeric.
TEST(TlvInsert, FailureLeavesOldValue)
{
    set_ptr set(M_tlv_parse_tlv("9F0206000000001000", nullptr, 0));
    EXPECT_FALSE(M_tlv_tag_insert_binary(set.get(), "9F02", "00", nullptr, 0));
    EXPECT_FALSE(M_tlv_tag_insert_cnumber(set.get(), "9F02", "x", nullptr, 0));
    EXPECT_STREQ(M_tlv_tag_get_data_raw(set.get(), "9F02"), "000000001000");
}

// ---- getters and decoding ----------------------------------------------------

TEST(TlvGet, DecodingByFormat)
{
    struct get_case {
        const char *tag;
        const char *value;
        const char *shown;
    };
    // A value that does not fit its tag's format is shown as the stored hex instead of being
    // refused. 00000000100A has a non-decimal digit, the lower case d in tag 57 is not taken as
    // the separator, and 56490A ends in a line feed, which is not printable. For well-formed
    // values the F padding goes, D becomes "=", and 000003E8 is 1000 hundredths, "10.00".
    const get_case cases[] = {
        {"9F02", "000000001234", "12.34"},
        {"9F02", "000000001000", "10.00"},
        {"9F02", "000000000005", "0.05"},
        {"9F02", "00000000100A", "00000000100A"},
        {"81", "000003E8", "10.00"},
        {"9F04", "00000001", "0.01"},
        {"5F2A", "0840", "0840"},
        {"5F2A", "08A0", "08A0"},
        {"57", "4761739001010119D25121010000000F", "4761739001010119=25121010000000"},
        {"57", "4761739001010119d2512101", "4761739001010119d2512101"},
        {"5A", "4761739001010119", "4761739001010119"},
        {"5A", "476173900101011F", "476173900101011"},
        {"50", "5649534120435245444954", "VISA CREDIT"},
        {"50", "56490A", "56490A"},
        {"9F26", "0123456789abcdef", "0123456789abcdef"},
        {"DF01", "FF", "FF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + "=" + c.value);
        set_ptr set(M_tlv_create_empty());
        // Put in through the plain dictionary call, because the typed inserts would refuse the
        // malformed values that this table needs, such as 00000000100A for 9F02.
        ASSERT_TRUE(M_hash_dict_insert(set.get(), c.tag, c.value));
        char out[256] = "junk";
        EXPECT_TRUE(M_tlv_tag_get_data(set.get(), c.tag, out, sizeof(out)));
        EXPECT_STREQ(out, c.shown);
    }
    // An absent tag returns false and must also empty the output, so a caller that ignores the
    // result does not show old text.
    set_ptr set(M_tlv_create_empty());
    char    out[16] = "junk";
    EXPECT_FALSE(M_tlv_tag_get_data(set.get(), "9F02", out, sizeof(out)));
    EXPECT_STREQ(out, "");
}

TEST(TlvGet, LowerCaseAmountFromText)
{
    set_ptr set(M_tlv_parse_tlv("9f0206000000001000", nullptr, 0));
    ASSERT_NE(set, nullptr);
    char out[32];
    // Two lookups have to ignore case here, the one for the value and the one for the tag's
    // format. If the second did not, "9f02" would be found but come out as 000000001000 instead of
    // 10.00.
    ASSERT_TRUE(M_tlv_tag_get_data(set.get(), "9f02", out, sizeof(out)));
    EXPECT_STREQ(out, "10.00");
    ASSERT_TRUE(M_tlv_tag_get_data(set.get(), "9F02", out, sizeof(out)));
    EXPECT_STREQ(out, "10.00");
}

TEST(TlvGet, Numeric)
{
    struct num_case {
        const char *tag;
        const char *value;
        bool        ok;
        uint32_t    want;
    };
    // The amounts crowd the 32-bit limit: 4294967295 is the last that fits and one more must fail.
    // 42949673 is the first number whose hundredfold (4294967300) is past that limit, yet it has
    // to decode. An F pad is dropped (123F is 123), and any other non-decimal digit fails the
    // call, as 2A does.
    const num_case cases[] = {
        {"9F02", "000000001000", true, 1000},
        {"9F02", "000042949672", true, 42949672},
        {"9F02", "000042949673", true, 42949673},
        {"9F02", "004294967295", true, 4294967295u},
        {"9F02", "004294967296", false, 0}, // past 32 bits: no cut-short number
        {"9F02", "123456789012", false, 0},
        {"81", "FFFFFFFF", true, 4294967295u},
        {"5F2A", "0840", true, 840},
        {"9F35", "2A", false, 0},
        {"5A", "123F", true, 123},
        {"5A", "4761739001010119", false, 0},  // 16 digits
        {"57", "4761739001010119D2512", false, 0},
        {"57", "1234567890123456789F", false, 0}, // 19 digits
        {"9F1C", "3030303030303432", true, 42},
        {"9F1C", "3030303030303441", false, 0},
        {"9F26", "0000000000000001", false, 0},
        {"DF01", "01", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + "=" + c.value);
        set_ptr set(M_tlv_create_empty());
        ASSERT_TRUE(M_hash_dict_insert(set.get(), c.tag, c.value));
        // 77 is no row's expected number, so finding it again after a failed call shows that the
        // output was left untouched.
        uint32_t n = 77;
        EXPECT_EQ(M_tlv_tag_get_data_numeric(set.get(), c.tag, &n), c.ok);
        EXPECT_EQ(n, c.ok ? c.want : 77u);
    }
    uint32_t n = 0;
    set_ptr  set(M_tlv_create_empty());
    EXPECT_FALSE(M_tlv_tag_get_data_numeric(set.get(), "9F02", &n));
}

// ---- the dictionary ------------------------------------------------------------

struct row {
    const char      *tag;
    M_tlv_tag_type_t type;
    uint64_t         min;
    uint64_t         max;
};

// The included text must consist of brace initialisers in the member order of row: tag, type, min,
// max.
const row k_rows[] = {
#include "tlv/tag_rows.inc"
};

TEST(TlvTags, EveryRow)
{
    // Pins the number of rows, so that a line lost from the included table fails here instead of
    // silently shrinking the test. Change the number together with the table.
    ASSERT_EQ(sizeof(k_rows) / sizeof(k_rows[0]), 130u);
    for (const auto &r : k_rows) {
        SCOPED_TRACE(r.tag);
        EXPECT_EQ(M_tlv_tag_type(r.tag), r.type);
        ASSERT_NE(M_tlv_tag_name(r.tag), nullptr);
        EXPECT_GT(std::strlen(M_tlv_tag_name(r.tag)), 3u);
        // Name and type are looked up by text, the limits by number: the tag's hex digits read as
        // one value, so "9F02" is 0x9F02.
        const M_tlv_tag_info *info = M_tlv_tag_lookup(static_cast<uint32_t>(std::stoul(r.tag, nullptr, 16)));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->min_len, r.min);
        EXPECT_EQ(info->max_len, r.max);
    }
}

TEST(TlvTags, NamesAndUnknownTags)
{
    EXPECT_STREQ(M_tlv_tag_name("5A"), "Application Primary Account Number (PAN)");
    EXPECT_STREQ(M_tlv_tag_name("9f02"), "Amount, Authorised (Numeric)");
    EXPECT_STREQ(M_tlv_tag_name("9F6B"), "Track 2 Equivalent Data (MC MSD)");
    EXPECT_STREQ(M_tlv_tag_name("9F66"), "Terminal Transaction Qualifiers (TTQ)");
    EXPECT_STREQ(M_tlv_tag_name("9F6C"), "Card Transaction Qualifiers (Visa)");
    EXPECT_STREQ(M_tlv_tag_name("9F6E"), "Form Factor Indicator");
    EXPECT_STREQ(M_tlv_tag_name("9F7C"), "Form Factor Indicator (Visa)");
    EXPECT_STREQ(M_tlv_tag_name("FF10"), "Form Factor Indicator (Amex)");
    EXPECT_STREQ(M_tlv_tag_name("9F70"), "Form Factor Indicator (Amex/Interac)");
    EXPECT_STREQ(M_tlv_tag_name("9F5D"), "Terminal Contactless Receipt Required Limit (Interac)");
    EXPECT_STREQ(M_tlv_tag_name("9F53"),
                 "Transaction Category Code (MC) / Terminal Interchange Profile (JCB) / Card Verification Results (DISC)");
    EXPECT_STREQ(M_tlv_tag_name("9F22"), M_tlv_tag_name("8F"));
    EXPECT_STREQ(M_tlv_tag_name("9F08"), "Application Version Number");
    EXPECT_STREQ(M_tlv_tag_name("9F09"), "Application Version Number");
    // Five ways to be unknown: a valid tag without an entry, empty text, text that is not hex, too
    // many digits, and 56. Each gives no name and falls back to the binary type.
    for (const char *t : {"DF01", "", "ZZ", "9F0200000", "56"}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(M_tlv_tag_name(t), nullptr);
        EXPECT_EQ(M_tlv_tag_type(t), M_TLV_TAG_TYPE_B);
    }
    EXPECT_EQ(M_tlv_tag_name(nullptr), nullptr);
    EXPECT_EQ(M_tlv_tag_lookup(0), nullptr);
}

// ---- the dump --------------------------------------------------------------------

std::string line(const char *tag, const char *name, const char *value)
{
    std::string l = "\n    ";
    l += tag;
    // Pads the tag to six columns, so "5A" gets four spaces. The subtraction is unsigned, so a tag
    // of more than six characters must not be passed.
    l += std::string(6 - std::strlen(tag), ' ');
    l += "- ";
    std::string n = name;
    // A long name loses its start, not its end. The 102 characters of the 9F53 name keep the last
    // 58. The cut has to come before the padding below, whose 58 - size would otherwise wrap.
    if (n.size() > 58)
        n = n.substr(n.size() - 58);
    l += n + std::string(58 - n.size(), ' ');
    l += " - ";
    l += value;
    return l;
}

TEST(TlvDump, FormatAndMasking)
{
    set_ptr set(M_tlv_parse_tlv(("5A08" + PAN + "9F0206000000001000DF0102ABCD").c_str(), nullptr, 0));
    ASSERT_NE(set, nullptr);
    // Each entry begins with its own line break, so the expected text has none at the end. The
    // account number is masked while the amount is decoded and the unknown tag is shown as hex.
    EXPECT_EQ(take(M_tlv_dump_tags(set.get())),
              "(3 TLV tags):" + line("5A", "Application Primary Account Number (PAN)", "476173******0119") +
                  line("9F02", "Amount, Authorised (Numeric)", "10.00") + line("DF01", "UNKNOWN TAG", "ABCD"));

    // Exactly one entry gives the singular "tag"; zero and three take the plural. This tag also
    // has a name longer than its column.
    set_ptr one(M_tlv_parse_tlv("9F5301AA", nullptr, 0));
    EXPECT_EQ(take(M_tlv_dump_tags(one.get())),
              "(1 TLV tag):" + line("9F53",
                                    "Transaction Category Code (MC) / Terminal Interchange Profile (JCB) / Card "
                                    "Verification Results (DISC)",
                                    "AA"));
    set_ptr empty(M_tlv_create_empty());
    EXPECT_EQ(take(M_tlv_dump_tags(empty.get())), "(0 TLV tags):");
}

TEST(TlvDump, SensitiveTagsMasked)
{
    struct mask_case {
        const char *tag;
        const char *value;
        const char *shown;
    };
    // An account number of more than ten digits keeps its first six and last four: 16 digits leave
    // 6 stars, 15 leave 5. Ten digits keep the last four, and six keep none. Track data keeps the
    // "=" and stars what follows. When the track does not decode, as with the lower case d, the
    // whole value is starred. Tag 56 has no dictionary entry but must be masked all the same.
    const mask_case cases[] = {
        {"5A", "4761739001010119", "476173******0119"},
        {"5A", "476173900101011F", "476173*****1011"}, // 15 digits
        {"5A", "4761739001", "******9001"},
        {"5A", "476173", "******"},
        {"57", "4761739001010119D25121010000000F", "476173******0119=**************"},
        {"57", "4761739001010119d2512101", "************************"},
        {"9F6B", "4761739001010119D2512101", "476173******0119=*******"},
        {"56", "42343736313733395E444F45", "************************"},
        {"5F20", "444F452F4A4F484E", "********"},
        {"9F0B", "444F452F4A4F484E", "********"},
        {"9F1F", "3132333435", "*****"},
        {"9F20", "0123456789", "**********"},
        {"99", "0123456789ABCDEF", "****************"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + "=" + c.value);
        set_ptr set(M_tlv_create_empty());
        ASSERT_TRUE(M_hash_dict_insert(set.get(), c.tag, c.value));
        const std::string dump = take(M_tlv_dump_tags(set.get()));
        // Takes what follows the last " - ", since the tag and name columns come earlier in the
        // line; 3 is the length of that separator.
        EXPECT_EQ(dump.substr(dump.rfind(" - ") + 3), c.shown);
        // These ten digits run across the masked middle of the test account number, so they turn
        // up if it is printed whole in any column. The next two checks look for the name in both
        // of its forms, 444F45 being the hex of "DOE".
        EXPECT_EQ(dump.find("7390010101"), std::string::npos);
        EXPECT_EQ(dump.find("444F45"), std::string::npos);
        EXPECT_EQ(dump.find("DOE"), std::string::npos);
    }
}

TEST(TlvDump, HexOfWholeSet)
{
    set_ptr set(M_tlv_parse_tlv("9F02060000000010005F2A020840", nullptr, 0));
    M_buf_t *buf = M_buf_create();
    // Text already in the buffer shows that the dump appends, and that a failed dump leaves what
    // was there before.
    M_buf_add_str(buf, "X");
    EXPECT_TRUE(M_tlv_dump_tags_hex(buf, set.get()));
    EXPECT_STREQ(M_buf_peek(buf), "X5F2A0208409F0206000000001000");
    // The plain insert does not check that the key is a tag, which makes it possible to have a set
    // that cannot be written. The valid entries must not be written either: the buffer stays as it
    // was.
    ASSERT_TRUE(M_hash_dict_insert(set.get(), "ZZ", "00"));
    EXPECT_FALSE(M_tlv_dump_tags_hex(buf, set.get()));
    EXPECT_STREQ(M_buf_peek(buf), "X5F2A0208409F0206000000001000");
    M_buf_cancel(buf);
}

// ---- binary builders and reader ---------------------------------------------------

TEST(TlvBinary, Builders)
{
    M_buf_t            *b   = M_buf_create();
    // The amount 1000 as 12 decimal digits packed into 6 bytes, 00 00 00 00 10 00.
    const unsigned char amt[] = {0, 0, 0, 0, 0x10, 0};
    EXPECT_TRUE(M_tlv_add(b, "9F02", amt, sizeof(amt)));
    // The tag is written as its byte, so lower case "9c" gives the same output as "9C". Below,
    // empty and null hex both give a tag with length 00.
    EXPECT_TRUE(M_tlv_add_byte(b, "9c", 0x20));
    EXPECT_TRUE(M_tlv_add_hex(b, "DF8101", "0102"));
    EXPECT_TRUE(M_tlv_add_hex(b, "DF01", ""));
    EXPECT_TRUE(M_tlv_add_hex(b, "DF02", nullptr));
    EXPECT_EQ(bytes_hex(b), "9F02060000000010009C0120DF8101020102DF0100DF0200");

    // refused: not exactly one tag, bad hex
    const size_t before = M_buf_len(b);
    EXPECT_FALSE(M_tlv_add(b, "9F", amt, 1));
    // 9F02 is already a complete tag, so the 01 after it is one byte too many. 9F alone is the
    // opposite fault: its low five bits are all set, which announces another tag byte.
    EXPECT_FALSE(M_tlv_add(b, "9F0201", amt, 1));
    EXPECT_FALSE(M_tlv_add(b, "00", amt, 1));
    EXPECT_FALSE(M_tlv_add(b, "9F8181818101", amt, 1));
    EXPECT_FALSE(M_tlv_add(b, "", amt, 1));
    EXPECT_FALSE(M_tlv_add(b, nullptr, amt, 1));
    EXPECT_FALSE(M_tlv_add(b, "5A", nullptr, 1));
    EXPECT_FALSE(M_tlv_add_hex(b, "5A", "123"));
    EXPECT_FALSE(M_tlv_add_hex(b, "5A", "ZZ"));
    // No refused call may leave a part behind, such as a tag without its length, or whatever is
    // added next would be misread.
    EXPECT_EQ(M_buf_len(b), before);
    M_buf_cancel(b);

    // long lengths
    for (size_t n : {127u, 128u, 200u, 300u, 70000u}) {
        SCOPED_TRACE(n);
        M_buf_t                  *l = M_buf_create();
        std::vector<unsigned char> v(n, 0xAB);
        EXPECT_TRUE(M_tlv_add(l, "DF01", v.data(), n));
        const std::string h      = bytes_hex(l);
        // The expected tag and length for each size: 300 is 0x012C, so 82 and two bytes; 70000 is
        // 0x011170, so 83 and three bytes.
        const char       *expect = n == 127 ? "DF017F" : n == 128 ? "DF018180" : n == 200 ? "DF0181C8"
                                                                  : n == 300 ? "DF0182012C" : "DF0183011170";
        EXPECT_EQ(h.substr(0, std::strlen(expect)), expect);
        // The header is hex text, so half its characters are its bytes. For 300 that is
        // DF0182012C, 5 bytes, and 305 in all.
        EXPECT_EQ(M_buf_len(l), std::strlen(expect) / 2 + n);
        M_buf_cancel(l);
    }
}

TEST(TlvBinary, WrapAndMerge)
{
    M_buf_t *b = M_buf_create();
    EXPECT_TRUE(M_tlv_add_byte(b, "9C", 0x00));
    // The old content becomes the value: the 3 bytes 9C0100 are given the prefix 70 03.
    EXPECT_TRUE(M_tlv_wrap_buf(b, "70"));
    EXPECT_EQ(bytes_hex(b), "70039C0100");
    EXPECT_FALSE(M_tlv_wrap_buf(b, "7"));
    EXPECT_EQ(bytes_hex(b), "70039C0100");

    M_buf_t *other = M_buf_create();
    M_buf_add_bytes(other, "\x01\x02", 2);
    // The call takes over other and destroys it, so the test does not cancel it and can point the
    // variable at a new buffer.
    EXPECT_TRUE(M_tlv_add_buf_merge(b, "E1", other));
    EXPECT_EQ(bytes_hex(b), "70039C0100E1020102");

    other = M_buf_create();
    M_buf_add_bytes(other, "\x01", 1);
    EXPECT_FALSE(M_tlv_add_buf_merge(b, "bad", other)); // other destroyed all the same (ASan checks)
    // Merging a buffer into itself must not destroy it, as b is still read and cancelled below.
    // The value is 5 + 4 = 9 bytes, hence length 09.
    EXPECT_TRUE(M_tlv_add_buf_merge(b, "FF10", b));     // same buffer: wrapped
    EXPECT_EQ(bytes_hex(b), "FF100970039C0100E1020102");
    M_buf_cancel(b);

    M_buf_t *e = M_buf_create();
    EXPECT_TRUE(M_tlv_wrap_buf(e, "70"));
    EXPECT_EQ(bytes_hex(e), "7000");
    M_buf_cancel(e);
}

struct read_case {
    const char *what;
    std::string bytes_hex_in; // parser content
    size_t      tag_len;
    bool        ok;
    // Expected text in the tag buffer, checked for failures as well: a tag that was read before
    // the length or value failed stays there, and otherwise the buffer is "".
    const char *tag;
    std::string value_hex;
    size_t      left; // bytes left in the parser afterwards
};

// Goes in whole pairs, so a last odd digit would be ignored. Writing i + 1 < size, not i < size -
// 1, keeps empty input from wrapping the unsigned size.
std::vector<unsigned char> unhex(const std::string &h)
{
    std::vector<unsigned char> r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return r;
}

TEST(TlvBinary, ParserReadTag)
{
    // How much is left shows how far a failed read got. If the tag cannot be read, nothing is
    // consumed (9F8181 leaves 3). If the value is short, tag and length are gone but the value
    // bytes remain (5A05010203 leaves 3). The buffer needs two characters for each tag byte and a
    // terminator: 9F02 fits in 5, not in 4. Unlike the hex text parser, this reader refuses nine
    // length bytes even with leading zeros.
    const std::vector<read_case> cases = {
        {"short form", "9F02060000000010005A0112", 16, true, "9F02", "000000001000", 3},
        {"one byte tag", "5A0112", 16, true, "5A", "12", 0},
        {"long form", "DF0181C8" + rep("AB", 200), 16, true, "DF01", rep("AB", 200), 0},
        {"two length bytes", "DF0182012C" + rep("CD", 300) + "00", 16, true, "DF01", rep("CD", 300), 1},
        {"length zero", "9F02005A00", 16, true, "9F02", "", 2},
        {"indefinite", "70805A00", 16, true, "70", "", 2},
        {"long form zero at end", "DF018100", 16, true, "DF01", "", 0},
        {"three byte tag", "DF81010101", 16, true, "DF8101", "01", 0},
        {"tag fits exactly", "9F020100", 5, true, "9F02", "00", 0},
        {"tag too long for buffer", "9F020100", 4, false, "", "", 4},
        {"buffer below 3", "5A0100", 2, false, "", "", 3},
        {"tag cut off", "9F", 16, false, "", "", 1},
        {"tag runs on", "9F8181", 16, false, "", "", 3},
        {"no length", "9F02", 16, false, "9F02", "", 0},
        {"value short", "5A05010203", 16, false, "5A", "", 3},
        {"length bytes missing", "5A82", 16, false, "5A", "", 0},
        {"nine length bytes", "5A89" + rep("00", 9) + "01", 16, false, "5A", "", 10},
        {"huge length", "5A88FFFFFFFFFFFFFFFF00", 16, false, "5A", "", 1},
        {"empty parser", "", 16, false, "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto  data = unhex(c.bytes_hex_in);
        M_parser_t *p    = M_parser_create_const(data.data(), data.size(), 0);
        char        tag[32];
        // Filled with x so that a call which does not write the tag fails the comparison with "".
        // The terminator in the last place keeps that comparison inside the array.
        std::memset(tag, 'x', sizeof(tag));
        tag[sizeof(tag) - 1] = '\0';
        M_parser_t *v        = M_tlv_parser_read_tag(p, tag, c.tag_len);
        EXPECT_EQ(v != nullptr, c.ok);
        if (c.tag_len > 0) {
            EXPECT_STREQ(tag, c.tag);
        }
        if (v != nullptr) {
            std::string got;
            static const char h[] = "0123456789ABCDEF";
            for (size_t i = 0; i < M_parser_len(v); i++) {
                got += h[M_parser_peek(v)[i] >> 4];
                got += h[M_parser_peek(v)[i] & 0xF];
            }
            EXPECT_EQ(got, c.value_hex);
            // The value comes back as a parser of its own, which the test has to destroy
            // separately from p.
            M_parser_destroy(v);
        }
        EXPECT_EQ(M_parser_len(p), c.left);
        M_parser_destroy(p);
    }
}

} // namespace
