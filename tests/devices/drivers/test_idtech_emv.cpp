// ID TECH EMV configuration records: the records built from a load are read
// back with the simulated reader's own decoders and compared byte for byte.
#include "support/dev_stub.hpp"

#include "devices/drivers/idtech/qx_idtech.h"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/nga_sim.hpp"

#include <gtest/gtest.h>

#include <zorvane/qx_load.h>

#include <string>
#include <vector>

namespace {

using sim::nga::unhex;

// Keys for the place reached in a walk over the load. The writer and increment calls get no
// iterator, only the handle and these ids, so both must be given the same pair or the walk would
// not move on to the next record.
constexpr uint64_t k_rid = 100, k_aid = 101, k_key = 102;

// A device handle with an empty load and no connection, enough for the builders, which only read
// the load and the info dictionary. Each instance starts without settings or error text, so the
// tests make a new one per row to keep rows independent.
struct nga_dev {
    QX_dev_t *dev;
    explicit nga_dev(int type = QX_IDTECH_DEV_AUGUSTA)
    {
        // The framework has to be running before a handle is allocated.
        stub::loop();
        QX_dev_funcs_t f = stub::funcs();
        dev              = zorvane::qx::dev_alloc(type, QX_CONN_HID, &f, QX_MESSAGING_NONE);
        dev->load        = QX_load_create();
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
    }
    ~nga_dev() { zorvane::qx::dev_free(dev); }
    // A null AID stores the field for the whole terminal instead of one application. The last
    // argument is 0 for contact and 1 for contactless.
    void global(uint64_t field, const char *v) { QX_load_set_emvfield(dev->load, nullptr, field, v, 0); }
    // Gives an empty string both when there is no result dictionary and when it holds no error, so
    // a table row with "" demands that nothing was reported.
    std::string error()
    {
        const char *e = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        return e != nullptr ? e : "";
    }
    // Copies the log text and frees it, then enables the buffer again so that a later call has one
    // to read.
    std::string log()
    {
        char       *t = QX_dev_logging_get_buffer(dev);
        std::string s = t != nullptr ? t : "";
        M_free(t);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        return s;
    }
};

// Copies the buffer out and empties it. One buffer can thus serve a whole walk, and whatever a
// refused write left behind would show up in the next take.
std::string take(M_buf_t *b)
{
    std::string s(M_buf_peek(b), M_buf_len(b));
    M_buf_truncate(b, 0);
    return s;
}

std::string tag_value(const std::vector<sim::nga::tlv_item> &tags, const std::string &tag)
{
    for (const auto &t : tags)
        if (t.tag == tag)
            return sim::nga::tohex(t.value);
    return "<none>";
}

// Checks how flags are packed into the eight configuration bytes, then which flags and which LOA
// byte follow from the load's LOA id, the reader type and the PIN pad argument.
TEST(IdtechEmv, TerminalConfigurationFlags)
{
    QX_idtech_term_config_t cfg{};
    for (auto &f : cfg.flags)
        f = 1;
    char *hex = QX_idtech_term_config_to_hex(&cfg);
    // With all flags set, the result shows which bits are in use: four in the first byte (F0), six
    // in the second (FC), five in the third (7C), and none in the last.
    EXPECT_STREQ(hex, "F0FC7CF0FEFEFE00");
    M_free(hex);
    QX_idtech_term_config_t two{};
    two.flags[0]  = 1;
    // Flags fill the used bits from the high end. Bytes one and two take flags 0 to 3 and 4 to 9,
    // so flag 10 is the first of byte three, whose highest used bit is 40.
    two.flags[10] = 1;
    hex           = QX_idtech_term_config_to_hex(&two);
    EXPECT_STREQ(hex, "8000400000000000");
    M_free(hex);
    EXPECT_EQ(QX_idtech_term_config_to_hex(nullptr), nullptr);

    // The major configuration by LOA id and reader, read into flags and back.
    struct row {
        int         type;
        const char *loa;
        // Changes the result for the same LOA id: "4" on type 4 gives 9C and 54 in bytes two and
        // seven with a PIN pad, 8C and 44 without, a difference of bit 10 in each.
        bool        pinpad;
        const char *cfg;
        // The ASCII code of the id's leading digit, in hex: both "4" and "4C" give 34.
        const char *sent;
    };
    for (const auto &r : std::vector<row>{{5, "4C", false, "D08C20F0C20E1400", "34"},
                                          {4, "4", true, "D09C20F0C20E5400", "34"},
                                          {4, "4", false, "D08C20F0C20E4400", "34"},
                                          {5, "1", false, "F0DC3CF0C29E9400", "31"},
                                          {5, "2", false, "D0DC20D0C41E1400", "32"},
                                          {4, "3", false, "B0DC24F0C20E1400", "33"},
                                          {5, "5", false, "D08C20D0C41E1400", "35"}}) {
        SCOPED_TRACE(r.loa);
        nga_dev d(r.type);
        d.global(QX_LOAD_EMV_LOA_ID, r.loa);
        QX_idtech_term_config_t c{};
        ASSERT_TRUE(QX_idtech_get_term_config_contact(d.dev, &c, r.pinpad));
        hex = QX_idtech_term_config_to_hex(&c);
        EXPECT_STREQ(hex, r.cfg);
        M_free(hex);
        EXPECT_STREQ(QX_idtech_get_loa_id_hex(d.dev), r.sent);
    }
    // A handle whose load has no LOA id: both lookups must refuse instead of falling back to a
    // default configuration.
    nga_dev d;
    QX_idtech_term_config_t c{};
    EXPECT_FALSE(QX_idtech_get_term_config_contact(d.dev, &c, false));
    EXPECT_EQ(QX_idtech_get_loa_id_hex(d.dev), nullptr);
    EXPECT_EQ(d.error(), "[Terminal] Couldn't retrieve LOA ID for major terminal config");
    // An id that is present but begins with an unmapped digit is refused too, and its error text
    // replaces the one left by the missing id.
    d.global(QX_LOAD_EMV_LOA_ID, "6C");
    EXPECT_FALSE(QX_idtech_get_term_config_contact(d.dev, &c, false));
    EXPECT_EQ(QX_idtech_get_loa_id_hex(d.dev), nullptr);
    EXPECT_EQ(d.dev->result, QX_RESULT_GENERICFAIL);
    EXPECT_EQ(d.error(), "[Terminal] couldn't validate term caps, unrecognized config type");
}

// The rules work on the second byte of the terminal capabilities, where 20 is signature, 40 online
// PIN, and 80 and 10 offline PIN. LOA 4 thus refuses 6028C8 (28 contains 20) and accepts 6008C8.
// For LOA 2, 48 both has PIN and lacks signature, and the PIN error is the one reported.
TEST(IdtechEmv, CardholderVerificationRules)
{
    struct row {
        const char *loa;
        const char *caps;
        const char *error; // empty: passes
    };
    for (const auto &r : std::vector<row>{
             {"5", "6028C8", ""},
             {"4", "6028C8", "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings"},
             {"4", "6008C8", ""},
             {"1", "60F0C8", ""},
             {"1", "6090C8", "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings"},
             {"3", "60F0C8", "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings"},
             {"2", "6048C8", "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in merchant EMV settings"},
             {"2", "6008C8", "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings"},
             {"2", "60280", "[Terminal] couldn't validate term caps, formatting error"},
             {"9", "6028C8", "[Terminal] couldn't validate term caps, unrecognized config type"}}) {
        SCOPED_TRACE(std::string(r.loa) + " " + r.caps);
        nga_dev d;
        d.global(QX_LOAD_EMV_LOA_ID, r.loa);
        d.global(QX_LOAD_EMV_TERMCAPS, r.caps);
        // An empty expected error means the check must return true, and the next line then also
        // requires that no error text was set.
        EXPECT_EQ(QX_idtech_validate_cvm_config(d.dev), *r.error == '\0');
        EXPECT_EQ(d.error(), r.error);
    }
}

// The writer takes hex digits and must choose the shortest length form; the reader takes raw bytes
// from the device and gives back tag, length and value as hex.
TEST(IdtechEmv, TlvWriterAndReader)
{
    M_buf_t *b = M_buf_create();
    ASSERT_TRUE(QX_idtech_write_tlv_hex(b, "9F02", "000000000123"));
    EXPECT_EQ(take(b), "9F0206000000000123");
    // 256 digits are 128 bytes, the first size that no longer fits the one-byte length form, so
    // the length becomes 81 80.
    ASSERT_TRUE(QX_idtech_write_tlv_hex(b, "DF25", std::string(256, 'A').c_str()));
    EXPECT_EQ(take(b), "DF258180" + std::string(256, 'A'));
    // 300 bytes is 012C, which needs two length bytes after 82.
    ASSERT_TRUE(QX_idtech_write_tlv_hex(b, "DF25", std::string(600, '0').c_str()));
    EXPECT_EQ(take(b), "DF2582012C" + std::string(600, '0'));
    for (const char *bad : {"", "ABC", "ZZ"})
        EXPECT_FALSE(QX_idtech_write_tlv_hex(b, "9F02", bad)) << bad;
    EXPECT_FALSE(QX_idtech_write_tlv_hex(b, "", "00"));
    // 131072 digits are 65536 bytes, one more than two length bytes can express.
    EXPECT_FALSE(QX_idtech_write_tlv_hex(b, "9F02", std::string(131072, '0').c_str()));
    // The last argument is a width in digits: 840 is padded to 0840. A width of 0 only evens out
    // the digit count (ABC becomes 0ABC), and a value wider than asked, such as 123 for 2, is
    // refused, not cut.
    EXPECT_TRUE(QX_idtech_write_tlv_hex_leftpad(b, "5F2A", "840", 4));
    EXPECT_TRUE(QX_idtech_write_tlv_hex_leftpad(b, "9F4E", "ABC", 0));
    EXPECT_FALSE(QX_idtech_write_tlv_hex_leftpad(b, "9F35", "123", 2));
    // Nothing has emptied the buffer since before the refused writes, so finding just these two
    // items also proves that every refusal left no partial tag or length behind.
    EXPECT_EQ(take(b), "5F2A020840" "9F4E020ABC");
    M_buf_cancel(b);

    struct row {
        std::string in;
        const char *text; // null: refused
        const char *value;
        // The reader marks these in the length byte: A1 is 81 with bit 20 for masked, C1 is 81
        // with bit 40 for encrypted. The text returned shows the plain 81 again.
        bool        masked, encrypted;
    };
    std::string v8(8, '\x41'), v16(16, '\x42');
    std::vector<row> rows = {
        {"\x5A\xA1\x08" + v8, "5A8108" "4141414141414141", "4141414141414141", true, false},
        {"\x5A\xC1\x10" + v16, "5A8110" "42424242424242424242424242424242", "42424242424242424242424242424242", false, true},
        {"\x5A\x08" + v8, "5A08" "4141414141414141", "4141414141414141", false, false},
        {std::string("\xDF\xEE\x25\x02\x00\x10", 6), "DFEE25020010", "0010", false, false},
        {std::string("\x9F\x4E\x82\x00\x02" "AB", 7), "9F4E820002" "4142", "4142", false, false},
        {std::string("\x9F\x02\x00", 3), "9F0200", "", false, false},
        {std::string("\x5A\x89\x00\x00\x00\x00\x00\x00\x00\x00\x01" "A", 12), nullptr, nullptr, false, false}, // 9 length bytes
        {"\x5A\x09" + v8, nullptr, nullptr, false, false},                                   // past the data
        {std::string("\x5A\x88\x00\x00\x00\x00\x00\x00\x00\x01" "A", 11), "5A880000000000000001" "41", "41", false,
         false}, // 8 length bytes are read
        {"\x5A\x82\x01", nullptr, nullptr, false, false},
        {"\x9F", nullptr, nullptr, false, false},
        {"\xDF\xEE", nullptr, nullptr, false, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(sim::nga::tohex(r.in));
        M_parser_t *p      = M_parser_create_const(reinterpret_cast<const unsigned char *>(r.in.data()), r.in.size(), 0);
        // Starts the outputs at values no refusal may leave, so the null and false checks below
        // prove that the function resets them itself when it fails.
        char       *value  = reinterpret_cast<char *>(1);
        bool        masked = true, enc = true;
        char       *text   = QX_idtech_read_next_tlv_strdup(p, &value, &masked, &enc);
        if (r.text == nullptr) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(value, nullptr);
            EXPECT_FALSE(masked || enc);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, r.text);
            EXPECT_STREQ(value, r.value);
            EXPECT_EQ(masked, r.masked);
            EXPECT_EQ(enc, r.encrypted);
            // A successful read consumes exactly one item, and each row holds just one, so nothing
            // may remain for the next read.
            EXPECT_EQ(M_parser_len(p), 0u);
        }
        M_free(text);
        M_free(value);
        M_parser_destroy(p);
    }
}

TEST(IdtechEmv, TerminalRecordExactAndNoLoadIdSaved)
{
    nga_dev d;
    // A short serial number is filled up with ASCII zeros on the right to eight characters: 123
    // becomes 31 32 33 followed by five times 30.
    M_hash_dict_insert(d.dev->info, "serialnum", "123");
    d.global(QX_LOAD_EMV_TERMTYPE, "22");
    d.global(QX_LOAD_EMV_TERMCAPS, "6028C8");
    d.global(QX_LOAD_EMV_CURRENCYCODE, "840");
    d.global(QX_LOAD_EMV_LOADID, "LOAD-7");
    QX_idtech_term_config_t cfg{};
    // Shows up as the leading 80 in the value of DFEE1E.
    cfg.flags[0] = 1;
    M_buf_t *b   = M_buf_create();
    ASSERT_TRUE(QX_idtech_write_terminal(b, d.dev, &cfg));
    std::string rec = take(b);
    // Count 13, static tags in order, then the dynamic ones present.
    EXPECT_EQ(rec, "0D00"
                   "DFEE1E088000000000000000" "DFEF4B03100000" "DFEE150101" "DFEE160100" "DFEE170107" "DFEE180180"
                   "9F1E083132333030303030"
                   "9F350122" "9F33036028C8" "9F1A020840" "5F2A020840" "5F360102" "9F4E064C4F41442D37");
    sim::nga::terminal_record t;
    // Decoding with the simulator's parser checks the stored count, low byte first (0D00 is 13),
    // independently of the literal above.
    ASSERT_TRUE(sim::nga::parse_terminal(unhex(rec), &t));
    EXPECT_EQ(t.count, 13u);
    // The builder keeps no load identifier: a load is not loaded before its
    // last record is acknowledged.
    EXPECT_EQ(M_hash_dict_get_direct(d.dev->info, "loadid"), nullptr);
    QX_idtech_save_loadid(d.dev);
    EXPECT_STREQ(M_hash_dict_get_direct(d.dev->info, "loadid"), "LOAD-7");
    EXPECT_NE(d.log().find("Saving loadid from new load: LOAD-7"), std::string::npos);

    // A longer serial number keeps its last eight characters.
    M_hash_dict_insert(d.dev->info, "serialnum", "ABCDEFGHIJ");
    ASSERT_TRUE(QX_idtech_write_terminal(b, d.dev, &cfg));
    ASSERT_TRUE(sim::nga::parse_terminal(unhex(take(b)), &t));
    EXPECT_EQ(tag_value(t.tags, "9F1E"), "434445464748494A");

    // Values that cannot go into the record fail it before anything is
    // sent: too long, or not hex.
    struct row {
        uint64_t    field;
        const char *value;
        const char *error;
    };
    // The first value has a byte too many for 9F33. The other two have the right number of digits,
    // so they pass the length check and fail on the character that is not hex.
    for (const auto &r : std::vector<row>{
             {QX_LOAD_EMV_TERMCAPS, "6028C800", "[Terminal] Invalid value (too long) for tag <9F33>: 6028C800"},
             {QX_LOAD_EMV_TERMCAPS, "60Z8C8", "[Terminal] Bad write for tag <9F33>: 60Z8C8"},
             {QX_LOAD_EMV_COUNTRYCODE, "08-0", "[Terminal] Bad write for tag <9F1A>: 08-0"}}) {
        nga_dev e;
        e.global(r.field, r.value);
        // Stands for bytes the caller has already written. A failed build must take back its own
        // part of the record and leave these untouched.
        M_buf_add_str(b, "7246");
        EXPECT_FALSE(QX_idtech_write_terminal(b, e.dev, &cfg));
        EXPECT_EQ(take(b), "7246");
        EXPECT_EQ(e.dev->result, QX_RESULT_GENERICFAIL);
        EXPECT_EQ(e.error(), r.error);
    }
    M_buf_cancel(b);
}

// A load with two RIDs: the first has only a contactless AID, the second two
// contact AIDs.
void two_rids(nga_dev &d)
{
    // A final argument of 1 files the entry under contactless. The contact walk must therefore
    // pass over this RID and go on to the next, not end at it.
    QX_load_set_emvfield(d.dev->load, "A000000003", QX_LOAD_EMV_DESCRIPTION, "visa", 1);
    QX_load_set_emvfield(d.dev->load, "A0000000031010", QX_LOAD_EMV_DESCRIPTION, "visa cl", 1);
    QX_load_set_emvfield(d.dev->load, "A000000004", QX_LOAD_EMV_DESCRIPTION, "mc", 0);
    QX_load_set_emvfield(d.dev->load, "A0000000041010", QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, "10.00", 0);
    QX_load_set_emvfield(d.dev->load, "A0000000043060", QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, "abc", 0);
    QX_load_set_emvfield(d.dev->load, "A0000000043060", QX_LOAD_EMV_PARTIAL_MATCHING, "false", 0);
    QX_load_set_emvfield(d.dev->load, "A0000000043060", QX_LOAD_EMV_THRESHOLD_VALUE_BIASED, "0.125", 0);
}

TEST(IdtechEmv, AidRecordsWalkTheLoad)
{
    nga_dev d;
    two_rids(d);
    M_buf_t                *b = M_buf_create();
    std::vector<std::string> recs;
    // The bound keeps a walk that never reports its end from hanging the test.
    for (int guard = 0; guard < 10; guard++) {
        int rc = QX_idtech_write_aid(b, d.dev, k_rid, k_aid);
        if (rc == 3)
            break;
        // Result 1 is an error and 3 the end of the load; 0 means a record was written. Any other
        // result means nothing to send at this position, and the walk simply advances.
        ASSERT_NE(rc, 1) << d.error();
        if (rc == 0)
            recs.push_back(take(b));
        if (!QX_idtech_increment_aid(d.dev, k_rid, k_aid))
            break;
    }
    ASSERT_EQ(recs.size(), 2u);
    // 0600 is the tag count, six, low byte first. The floor limit is sent in cents as four bytes:
    // 10.00 is 1000, or 000003E8.
    EXPECT_EQ(recs[0], "0700A0000000041010" "0600"
                       "9F09020002" "DFEE150101" "9F1A020840" "5F2A020840" "5F360102" "9F1B04000003E8");
    sim::nga::aid_record a;
    ASSERT_TRUE(sim::nga::parse_aid(unhex(recs[1]), &a));
    EXPECT_EQ(a.aid, "A0000000043060");
    // The text "abc" is sent as a zero limit without an error, whereas a negative or too large
    // amount further down fails the record.
    EXPECT_EQ(tag_value(a.tags, "9F1B"), "00000000");
    EXPECT_EQ(tag_value(a.tags, "DFEE15"), "00");
    EXPECT_EQ(tag_value(a.tags, "DF17"), "0000000D"); // 0.125 rounds half up to 13 cents
    EXPECT_EQ(a.count, a.tags.size());

    struct row {
        const char *value;
        const char *error;
    };
    // Amounts must fit four bytes of cents: 42949672.96 is 4294967296 cents, one past FFFFFFFF.
    for (const auto &r : std::vector<row>{
             {"-1.00", "[AID A0000000041010] Value for tag <9F1B> was not a valid monetary amount: -1.00"},
             {"42949672.96", "[AID A0000000041010] Value for tag <9F1B> was not a valid monetary amount: 42949672.96"}}) {
        nga_dev e;
        QX_load_set_emvfield(e.dev->load, "A0000000041010", QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, r.value, 0);
        EXPECT_EQ(QX_idtech_write_aid(b, e.dev, k_rid, k_aid), 1);
        EXPECT_EQ(M_buf_len(b), 0u);
        EXPECT_EQ(e.error(), r.error);
    }
    nga_dev e;
    // The largest limit that fits, so the failure must come from the G in the other field.
    QX_load_set_emvfield(e.dev->load, "A0000000041010", QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, "42949672.95", 0);
    QX_load_set_emvfield(e.dev->load, "A0000000041010", QX_LOAD_EMV_TAC_DEFAULT, "DC4000A80G", 0);
    EXPECT_EQ(QX_idtech_write_aid(b, e.dev, k_rid, k_aid), 1);
    EXPECT_EQ(M_buf_len(b), 0u);
    EXPECT_EQ(e.error(), "[AID A0000000041010] Bad write for tag <DF13>: DC4000A80G");
    M_buf_cancel(b);
}

TEST(IdtechEmv, CaKeyRecords)
{
    nga_dev     d;
    // 40 digits are the 20 bytes a checksum must have.
    std::string hash(40, 'C');
    QX_load_add_capk(d.dev->load, "A000000003", "9", "ABC", "3", hash.c_str());
    QX_load_add_capk(d.dev->load, "A000000004", "F1", std::string(496, 'D').c_str(), "010001", hash.c_str());
    M_buf_t                 *b = M_buf_create();
    std::vector<std::string> recs;
    for (int guard = 0; guard < 10; guard++) {
        int rc = QX_idtech_write_capk(b, d.dev, k_rid, k_key);
        if (rc == 3)
            break;
        // Stricter than the AID walk: here every position must yield a record, none may be passed
        // over.
        ASSERT_EQ(rc, 0) << d.error();
        recs.push_back(take(b));
        if (!QX_idtech_increment_capk(d.dev, k_rid, k_key))
            break;
    }
    ASSERT_EQ(recs.size(), 2u);
    // Odd or short hex is padded on the left: index 9 becomes 09, exponent 3 fills four bytes,
    // modulus ABC becomes 0ABC. The modulus length, 2 bytes, goes low byte first as 0200.
    EXPECT_EQ(recs[0], "A000000003" "09" "01" "01" + hash + "00000003" "0200" "0ABC");
    sim::nga::capk_record k;
    ASSERT_TRUE(sim::nga::parse_capk(unhex(recs[1]), &k));
    EXPECT_EQ(k.rid, "A000000004");
    EXPECT_EQ(k.index, "F1");
    EXPECT_EQ(k.exponent, "00010001");
    EXPECT_EQ(k.modulus, std::string(496, 'D'));

    struct row {
        const char *index, *mod, *exp;
        std::string hash;
        const char *error;
    };
    // Each row breaks one field. The exponent 0000000003 is refused although its value is 3,
    // because its five bytes are counted as written. The modulus XY has an acceptable size but is
    // not hex, and is still reported as a length error.
    for (const auto &r : std::vector<row>{{"123", "AB", "3", hash, "[CAPK] Invalid key length: 1 bytes"},
                                          {"01", "AB", "3", hash.substr(2), "[CAPK] Invalid checksum length: 19 bytes"},
                                          {"01", "AB", "0000000003", hash, "[CAPK] Invalid exponent length: 5 bytes"},
                                          {"01", "XY", "3", hash, "[CAPK] Invalid modulus length: 1 bytes"}}) {
        nga_dev e;
        QX_load_add_capk(e.dev->load, "A000000003", r.index, r.mod, r.exp, r.hash.c_str());
        EXPECT_EQ(QX_idtech_write_capk(b, e.dev, k_rid, k_key), 1);
        EXPECT_EQ(e.error(), r.error);
        EXPECT_EQ(M_buf_len(b), 0u);
    }
    // A null buffer is still reported through the device handle, which is valid here.
    EXPECT_EQ(QX_idtech_write_capk(nullptr, d.dev, k_rid, k_key), 1);
    EXPECT_EQ(d.dev->result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(d.error(), "Called write_capk() with null buffer or device");
    M_buf_cancel(b);
}

TEST(IdtechEmv, LoadIdReadBack)
{
    struct row {
        std::string data;
        bool        ok;
        // Empty when the read succeeds without finding an id: tag 9F4E absent, empty, or holding
        // unprintable bytes. Only a malformed item, such as a length of 9 with two bytes left,
        // makes the call itself fail.
        const char *loadid;
    };
    using sim::nga::tlv;
    for (const auto &r : std::vector<row>{
             {tlv("9F35", "\x22") + tlv("9F4E", "LOAD-7") + tlv("5F36", "\x02"), true, "LOAD-7"},
             {tlv("9F35", "\x22"), true, ""},
             {tlv("9F4E", std::string("\x01\x02", 2)), true, ""},
             {tlv("9F4E", ""), true, ""},
             {tlv("9F35", "\x22") + "\x9F\x4E\x09" "AB", false, ""}}) {
        nga_dev     d;
        M_parser_t *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(r.data.data()), r.data.size(), 0);
        char       *out = nullptr;
        EXPECT_EQ(QX_idtech_get_loadid_from_terminal_tags(d.dev, p, &out), r.ok);
        // The output may stay null when there is no id; it is compared as an empty string.
        EXPECT_STREQ(out != nullptr ? out : "", r.loadid);
        if (!r.ok) {
            EXPECT_EQ(d.error(), "get loadid failed: couldn't read TLV tag");
        }
        M_free(out);
        M_parser_destroy(p);
    }
    nga_dev d;
    EXPECT_FALSE(QX_idtech_get_loadid_from_terminal_tags(d.dev, nullptr, nullptr));
    EXPECT_EQ(d.dev->result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(d.error(), "NULL params passed to get_loadid_from_terminal_tags()");
}

} // namespace
