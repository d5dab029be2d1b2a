// RBA/UPP tag-list decoding: chip data, status tags, the encrypted-track
// tags and the contactless additions. Tag lists are built with the
// simulated terminal's own encoder.
#include "support/dev_stub.hpp"

#include "devices/drivers/rba/qx_rba.h"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/rba_sim.hpp"

#include <zorvane/tlv.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using sim::rba::tag_field;

// Drives the RBA and UPP tag decoders over built tag lists and checks the result code, TLV text,
// error text, CVM value and the keys left in the device's result dictionary. A pad supplies a stub
// device with its own driver state, L encodes fields into a list, and decode runs one of the two
// decoders on it. Flags and the encryption type must be set on the pad before decode, because they
// change the path taken. Tables cover the single rules; the last test compares random lists with
// the TLV set's public inserts.
struct pad {
    QX_dev_t    *dev;
    QX_dev_rba_t priv{};
    pad()
    {
        QX_dev_funcs_t f = stub::funcs();
        dev              = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_NONE);
        // The driver state is a member of pad, so the device borrows it and the pad must outlive
        // its use.
        dev->driver_data = &priv;
        if (dev->result_dict == nullptr)
            dev->result_dict = M_hash_dict_create(8, 75, M_HASH_DICT_NONE);
    }
    ~pad()
    {
        // Detached first, so that dev_free is not handed a pointer to storage inside the pad.
        dev->driver_data = nullptr;
        zorvane::qx::dev_free(dev);
    }
    // Switches on a driver parameter, such as quick chip or contactless, in the store the decoder
    // consults.
    void flag(uint64_t key) { M_hash_multi_u64_insert_bool(dev->driver_store, key, true); }
    std::string result(const char *k)
    {
        const char *v = M_hash_dict_get_direct(dev->result_dict, k);
        return v != nullptr ? v : "<none>";
    }
};

// One decoder run, with its outputs copied out so that nothing refers to the parser or the
// decoder's buffer afterwards.
struct decoded {
    QX_result_t code;
    std::string tlv;
    std::string err;
    uint32_t    cvm;
};

// Runs the UPP or RBA decoder once. The pad keeps its state between calls, so a second decode on
// the same pad sees the flags and result keys left by the first.
decoded decode(pad &p, bool upp, const std::string &list, bool cless_post = false)
{
    decoded     d{};
    // The parser reads the list's bytes in place, so list has to stay alive until the parser is
    // destroyed below.
    M_parser_t *in  = M_parser_create_const(reinterpret_cast<const unsigned char *>(list.data()), list.size(), 0);
    char       *tlv = nullptr;
    char        err[256];
    d.code = (upp ? QX_dev_upp_tags_to_tlv : QX_dev_rba_tags_to_tlv)(p.dev, in, &tlv, &d.cvm, cless_post, err,
                                                                      sizeof(err));
    // Keeps two outcomes apart: "<null>" when the decoder gave no text at all, as for a malformed
    // list, and an empty string when the list was read but held no tag to output.
    d.tlv  = tlv != nullptr ? tlv : "<null>";
    // err is not initialised above, so the decoder has to leave a terminated string on success
    // too; the success rows expect it empty.
    d.err  = err;
    M_free(tlv);
    M_parser_destroy(in);
    return d;
}

std::string L(const std::vector<tag_field> &f)
{
    return sim::rba::encode_tags(f);
}

TEST(RbaTags, DecodeTable)
{
    // A status can fail the transaction and still leave text: the decline row returns "9F270100"
    // beside its error. A list that cannot be split into fields returns no text. In a good row the
    // text is tag, length and value, so "JOHN" under 5F20 becomes 5F20, 04, 4A4F484E.
    struct row {
        const char *what;
        // Most lists come from the encoder; the malformed ones are written by hand, cut off after
        // the tag name, the length or the type.
        std::string list;
        QX_result_t code;
        const char *tlv;
        const char *err;
    } rows[] = {
        {"amount", L({{'T', "9F02", 'h', "000000001000"}}), QX_RESULT_SUCCESS, "9F0206000000001000", ""},
        {"AID after two characters", L({{'T', "9F06", 'h', "xxA0000000031010"}}), QX_RESULT_SUCCESS,
         "9F0607A0000000031010", ""},
        {"ASCII", L({{'T', "5F20", 'a', "JOHN"}}), QX_RESULT_SUCCESS, "5F20044A4F484E", ""},
        {"unknown EMV tag ignored", L({{'T', "DF7E", 'h', "00"}, {'T', "82", 'h', "1980"}}), QX_RESULT_SUCCESS,
         "82021980", ""},
        {"unknown data type skipped", L({{'T', "82", 'x', "1980"}}), QX_RESULT_SUCCESS, "", ""},
        {"declined by card", L({{'T', "9F27", 'h', "00"}, {'D', "1003", 'a', "D"}}), QX_RESULT_CARDDECLINE, "9F270100",
         "Declined by card"},
        {"approved", L({{'D', "1003", 'a', "A"}, {'T', "9F27", 'h', "40"}}), QX_RESULT_SUCCESS, "9F270140", ""},
        {"fatal", L({{'D', "1003", 'a', "F"}}), QX_RESULT_DEVICE_ERROR, "", "FATAL ERROR"},
        {"unknown D1003", L({{'D', "1003", 'a', "Z"}}), QX_RESULT_GENERICFAIL, "", "UNKNOWN: D1003 'Z'"},
        {"D1010 lower case", L({{'D', "1010", 'a', "cexp"}}), QX_RESULT_EXPIRED, "", "Card or application expired"},
        {"D1010 unknown", L({{'D', "1010", 'a', "XYZ"}}), QX_RESULT_GENERICFAIL, "", "UNKNOWN: D1010 'XYZ'"},
        {"CDIV on a chip read", L({{'D', "1010", 'a', "CDIV"}}), QX_RESULT_FAILURE_ICC, "", "Card data invalid"},
        {"no data", "", QX_RESULT_DEVICE_ERROR, "<null>", "TLV parse failure: No data"},
        {"only separators", "\x1c\x1c", QX_RESULT_DEVICE_ERROR, "<null>", "TLV parse failure: No data"},
        {"no tag name", "T9F02", QX_RESULT_DEVICE_ERROR, "<null>", "TLV parse failure: Could not read tag name"},
        {"no type", "T9F02:06:", QX_RESULT_DEVICE_ERROR, "<null>", "TLV parse failure: Could not read tag prefix"},
        {"no data in field", "T9F02:06:h", QX_RESULT_DEVICE_ERROR, "<null>",
         "TLV parse failure: Could not read tag data"},
        {"bad hex skipped", L({{'T', "82", 'h', "ZZ"}, {'T', "9F27", 'h', "80"}}), QX_RESULT_SUCCESS, "9F270180", ""},
    };
    // Both decoders must give the same answers for these rows; their differences are tested
    // further down.
    for (bool upp : {false, true}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.what) + (upp ? " (UPP)" : " (RBA)"));
            stub::on_loop([&] {
                // A new pad for each row, so that no result key or flag carries over.
                pad     p;
                decoded d = decode(p, upp, r.list);
                EXPECT_EQ(d.code, r.code);
                EXPECT_EQ(d.tlv, r.tlv);
                EXPECT_EQ(d.err, r.err);
            });
        }
    }
}

// The plain decode writes its text without the TLV dictionary; with quick
// chip on (no 8A, no status tag here) the same tags go through the
// dictionary. Both give one text: key order across tag sizes and letter
// case, the last of a repeated tag, D0F11 only when no 9F5B came before.
TEST(RbaTags, DirectAndDictionaryTextsAgree)
{
    // The first list repeats 82 and, in the other letter case, 9F1A and 9F02, and gives its tags
    // out of order. The other two place D0F11 before and after 9F5B.
    const std::vector<std::string> lists = {
        L({{'T', "9F1A", 'h', "0840"}, {'T', "82", 'h', "1980"}, {'T', "5F2A", 'h', "0978"}, {'T', "9f1a", 'h', "0124"},
          {'T', "5F20", 'a', "DOE/J"}, {'T', "84", 'h', "a0000000031010"}, {'T', "82", 'h', "3900"},
          {'T', "9A", 'h', "261215"}, {'T', "9F02", 'h', "000000000100"}, {'T', "9f02", 'h', "000000000200"}}),
        L({{'D', "0F11", 'a', "0102"}, {'T', "9F5B", 'h', "0304"}, {'T', "95", 'h', "0000008000"}}),
        L({{'T', "9F5B", 'h', "0506"}, {'D', "0F11", 'a', "0102"}, {'T', "95", 'h', "8000"}}),
    };
    for (bool upp : {false, true}) {
        for (const auto &list : lists) {
            SCOPED_TRACE(list + (upp ? " (UPP)" : " (RBA)"));
            stub::on_loop([&] {
                pad     direct;
                pad     dict;
                // Only this pad gets the flag, which is what sends the same list through the
                // dictionary.
                dict.flag(QX_RBA_PARAM_QUICK_CHIP);
                decoded a = decode(direct, upp, list);
                decoded b = decode(dict, upp, list);
                EXPECT_EQ(a.code, b.code);
                EXPECT_EQ(a.tlv, b.tlv);
                EXPECT_EQ(a.err, b.err);
            });
        }
    }
    // Agreement alone would also hold if both paths were wrong in the same way, so the first
    // list's text is pinned: 82 ends as 3900, 9F1A as 0124, and tag names are upper case while the
    // value of 84 keeps its lower-case a.
    stub::on_loop([&] {
        pad     p;
        decoded d = decode(p, false, lists[0]);
        EXPECT_EQ(d.tlv, "5F2005444F452F4A5F2A020978820239008407a00000000310109A032612159F020600000000020"
                         "09F1A020124");
    });
}

TEST(RbaTags, StatusAndResultKeys)
{
    stub::on_loop([] {
        // Quick chip: D1003 ignored, 8A removed.
        pad p;
        p.flag(QX_RBA_PARAM_QUICK_CHIP);
        // Without quick chip the D1003 value "D" would end in a decline. With it the code is
        // success, and the text is empty because 8A was the only T field.
        decoded d = decode(p, false, L({{'D', "1003", 'a', "D"}, {'T', "8A", 'h', "5A33"}, {'D', "1000", 'a', "1"}}));
        EXPECT_EQ(d.code, QX_RESULT_SUCCESS);
        EXPECT_EQ(d.tlv, "");
        EXPECT_EQ(p.result("accounttype"), "savings");
    });
    stub::on_loop([] {
        pad p;
        // Has to be set before decode: with rfid "yes" the CDIV status maps to the contactless
        // failure, where the same status in the decode table gives the chip one.
        M_hash_dict_insert(p.dev->result_dict, "rfid", "yes");
        decoded d = decode(p, false, L({{'D', "1010", 'a', "cdiv"}, {'D', "1000", 'a', "0"}}));
        EXPECT_EQ(d.code, QX_RESULT_FAILURE_CLESS);
        EXPECT_EQ(d.err, "Card data invalid");
        EXPECT_EQ(p.result("accounttype"), "checking");
    });
}

TEST(RbaTags, ContactlessAdditions)
{
    // D101B "1" alone gives CVM 4 with pinbypass set. Adding a PIN block in tag 99 turns that into
    // CVM 1 with no bypass, unless the third TVR byte has 08 set, as in 0000080000, which brings
    // back 4.
    struct row {
        const char            *what;
        std::vector<tag_field> fields;
        uint32_t               cvm;
        // Also holds the expected 9F53 in the category rows: 9F530152 is the tag, length 01 and
        // 52, the ASCII code of "R".
        const char            *cvr; // 9F34 in the output
        const char            *bypass;
    } rows[] = {
        {"1+8 without 99", {{'D', "101B", 'a', "1"}, {'D', "101D", 'a', "1"}}, 8, "9F3403040300", "yes"},
        {"1 alone", {{'D', "101B", 'a', "1"}}, 4, "9F34031F0302", "yes"},
        {"1 with a PIN block", {{'D', "101B", 'a', "1"}, {'T', "99", 'h', "1234"}}, 1, "9F3403020300", "<none>"},
        {"1, PIN block, TVR bypass bit", {{'D', "101B", 'a', "1"}, {'T', "99", 'h', "1234"}, {'T', "95", 'h', "0000080000"}},
         4, "9F34031F0302", "yes"},
        {"signature", {{'D', "1002", 'a', "1"}}, 2, "9F34031E0300", "<none>"},
        {"nothing", {{'D', "1002", 'a', "0"}}, 0, "9F34033F0000", "<none>"},
        {"terminal's own 9F34 kept", {{'T', "9F34", 'h', "420300"}}, 0, "9F3403420300", "<none>"},
        // A Mastercard tap gets the transaction category 9F53 "R" (from
        // 4F, else 84); the terminal's own is kept.
        {"Mastercard by 4F", {{'T', "4F", 'h', "A0000000041010"}}, 0, "9F530152", "<none>"},
        {"Mastercard by 84", {{'T', "84", 'h', "a0000000043060"}}, 0, "9F530152", "<none>"},
        {"terminal's own 9F53 kept", {{'T', "4F", 'h', "A0000000041010"}, {'T', "9F53", 'h', "46"}}, 0, "9F530146",
         "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        stub::on_loop([&] {
            pad p;
            p.flag(QX_RBA_PARAM_CLESS);
            decoded d = decode(p, false, L(r.fields), true);
            EXPECT_EQ(d.code, QX_RESULT_SUCCESS);
            EXPECT_EQ(d.cvm, r.cvm);
            // A search instead of equality, since the text also carries the other tags of the list
            // and the other additions.
            EXPECT_NE(d.tlv.find(r.cvr), std::string::npos) << d.tlv;
            EXPECT_EQ(p.result("pinbypass"), r.bypass);
        });
    }
    stub::on_loop([] {
        // No 9F53 for other brands, nor on a contact read.
        pad p;
        p.flag(QX_RBA_PARAM_CLESS);
        // This AID starts with A000000003; the rows that gain 9F53 start with A000000004, in
        // either letter case.
        decoded d = decode(p, false, L({{'T', "4F", 'h', "A0000000031010"}}), true);
        EXPECT_EQ(d.tlv.find("9F53"), std::string::npos) << d.tlv;
        pad c;
        // The cless_post argument is true here as well, so it is the missing contactless flag that
        // keeps the additions out.
        d = decode(c, true, L({{'T', "4F", 'h', "A0000000041010"}}), true);
        EXPECT_EQ(d.tlv, "4F07A0000000041010");
    });
    stub::on_loop([] {
        // A TVR that is not zero is cleared on bypass; no additions without the
        // contactless flag.
        pad     p;
        // Without the flag the TVR keeps its 80 and CVM is 1 even though no PIN block came. After
        // the flag is set, the same list on the same pad counts as a bypass and the five TVR bytes
        // become zero.
        decoded d = decode(p, false, L({{'D', "101B", 'a', "1"}, {'T', "95", 'h', "8000000000"}}), true);
        EXPECT_EQ(d.tlv, "95058000000000");
        EXPECT_EQ(d.cvm, 1u);
        p.flag(QX_RBA_PARAM_CLESS);
        d = decode(p, false, L({{'D', "101B", 'a', "1"}, {'T', "95", 'h', "8000000000"}}), true);
        EXPECT_NE(d.tlv.find("95050000000000"), std::string::npos) << d.tlv;
    });
}

TEST(RbaTags, LanguageUppDifferences)
{
    // Tag 5F2D sets the language on UPP only, and from its first two characters: "esen" gives
    // "es". The "en" row expects no key because a language equal to the current one is not
    // recorded as a change.
    struct row {
        const char            *what;
        bool                   upp;
        std::vector<tag_field> fields;
        const char            *language;
    } rows[] = {
        {"D100E", false, {{'D', "100E", 'a', "fr"}}, "fr"},
        {"UPP D100E 0 ignored", true, {{'D', "100E", 'a', "0"}}, "<none>"},
        {"UPP 5F2D", true, {{'T', "5F2D", 'a', "esen"}}, "es"},
        {"RBA 5F2D does not", false, {{'T', "5F2D", 'a', "esen"}}, "<none>"},
        {"same language", false, {{'D', "100E", 'a', "en"}}, "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        stub::on_loop([&] {
            pad     p;
            decoded d = decode(p, r.upp, L(r.fields));
            EXPECT_EQ(d.code, QX_RESULT_SUCCESS);
            EXPECT_EQ(p.result("language"), r.language);
            // Starts false so that a flag absent from the store counts as no change.
            bool changed = false;
            M_hash_multi_u64_get_bool(p.dev->driver_store, QX_RBA_PARAM_LANG_CHANGED, &changed);
            // The changed flag and the result key must go together: both set or neither.
            EXPECT_EQ(changed, std::string(r.language) != "<none>");
        });
    }
    stub::on_loop([] {
        // The routine itself: the first two characters count.
        pad p;
        QX_dev_upp_set_lang_from_str(p.dev, "frCA");
        EXPECT_EQ(p.result("language"), "fr");
        // The device's current language has to move too, not just the result key.
        EXPECT_EQ(QX_dev_get_current_language(p.dev), QX_lang_from_string("fr"));
    });
}

// A masked On-Guard swipe image: first six and last four digits, PAN
// length 16, expiry and service data 25121010, no name, encrypted flag 1,
// "B", the 24-character KSN, the encrypted block and two empty fields.
constexpr const char *k_onguard = "4761730010" "16" "x" "25121010" "00" "1" "B"
                                  "FFFF9876543210E000000001" "08" "ABCDEF12" "00" "00";

TEST(RbaTags, EncryptedTrackTags)
{
    // e_trackdata is the masked tracks, a bar, then the encrypted block; e_id is a scheme name, a
    // bar, then the key id. The layout of FF21 depends on the type: "ENC:KEY1" has the block first
    // for type 2, while "KSN1:0:a:CIPHER" has the id first and the block last for type 5. In the
    // card-image rows the PAN is rebuilt as 476173, six zeros and 0010, which fills the stated
    // length of 16.
    struct row {
        const char            *what;
        bool                   upp;
        // Goes into priv.enc_type, which selects how the FF1E, FF1F and FF21 tags are read. Type 6
        // is accepted by UPP and is a device error on RBA.
        int                    enc;
        std::vector<tag_field> fields;
        QX_result_t            code;
        const char            *e_trackdata;
        const char            *e_id;
    } rows[] = {
        {"Lumifrayte", false, 2,
         {{'T', "FF1E", 'a', "%B4111^X/Y^25?"}, {'D', "FF1F", 'a', ";4111=25?"}, {'T', "FF21", 'a', "ENC:KEY1"}},
         QX_RESULT_SUCCESS, "%B4111^X/Y^25?;4111=25?|ENC", "Lumifrayte|KEY1"},
        {"TransArmor drops track 2", false, 3,
         {{'D', "FF1E", 'a', "%B4111^X/Y^25?"}, {'D', "FF1F", 'a', ";4111=25?"}, {'D', "FF21", 'a', "ENC:1:KID"}},
         QX_RESULT_SUCCESS, "%B4111^X/Y^25?|ENC", "TransArmor|KID"},
        {"TDES DUKPT", false, 5,
         {{'D', "FF1F", 'a', ";4111=25?"}, {'D', "FF21", 'a', "KSN1:0:a:CIPHER"}}, QX_RESULT_SUCCESS,
         ";4111=25?|CIPHER", "Lumifrayte|KSN1"},
        {"UPP takes only D forms", true, 2, {{'T', "FF1F", 'a', ";4111=25?"}, {'T', "FF21", 'a', "ENC:KEY1"}},
         QX_RESULT_SUCCESS, "<none>", "<none>"},
        {"UPP On-Guard SDE reads like TDES DUKPT", true, 6,
         {{'D', "FF1F", 'a', ";4111=25?"}, {'D', "FF21", 'a', "KSN1:0:a:CIPHER"}}, QX_RESULT_SUCCESS,
         ";4111=25?|CIPHER", "Lumifrayte|KSN1"},
        {"RBA has no type 6", false, 6, {{'D', "FF1F", 'a', ";4111=25?"}, {'D', "FF21", 'a', "KSN1:0:a:CIPHER"}},
         QX_RESULT_DEVICE_ERROR, "<none>", "<none>"},
        // On-Guard: the card image in FF1F (masked, with its KSN and
        // encrypted block) is read by the On-Guard parser, with FF21 or
        // without.
        {"On-Guard with FF21", false, 4, {{'T', "FF1F", 'a', k_onguard}, {'T', "FF21", 'a', "1"}}, QX_RESULT_SUCCESS,
         ";4761730000000010=25121010?|ABCDEF12", "OnGuard|FFFF9876543210E000000001"},
        {"On-Guard FF1F alone", false, 4, {{'D', "FF1F", 'a', k_onguard}}, QX_RESULT_SUCCESS,
         ";4761730000000010=25121010?|ABCDEF12", "OnGuard|FFFF9876543210E000000001"},
        {"UPP On-Guard", true, 4, {{'D', "FF1F", 'a', k_onguard}, {'D', "FF21", 'a', "1"}}, QX_RESULT_SUCCESS,
         ";4761730000000010=25121010?|ABCDEF12", "OnGuard|FFFF9876543210E000000001"},
        {"On-Guard FF21 without a card image", false, 4, {{'T', "FF21", 'a', "1"}}, QX_RESULT_DEVICE_ERROR, "<none>",
         "<none>"},
        {"no tracks", false, 2, {{'D', "FF21", 'a', "ENC:KEY1"}}, QX_RESULT_DEVICE_ERROR, "<none>", "<none>"},
        {"clear terminal", false, 1, {{'D', "FF21", 'a', "ENC:KEY1"}}, QX_RESULT_SUCCESS, "<none>", "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        stub::on_loop([&] {
            pad p;
            p.priv.enc_type = r.enc;
            auto fields     = r.fields;
            // One ordinary tag is added so that a successful decode has known text; the check
            // below then shows that no encrypted-track tag leaks into the TLV.
            fields.push_back({'T', "9F27", 'h', "80"});
            decoded d = decode(p, r.upp, L(fields));
            EXPECT_EQ(d.code, r.code) << d.err;
            EXPECT_EQ(p.result("e_trackdata"), r.e_trackdata);
            EXPECT_EQ(p.result("e_id"), r.e_id);
            // Holds for all rows, the clear terminal included: this decoder path must not put card
            // data under the plain track key.
            EXPECT_EQ(p.result("trackdata"), "<none>");
            if (r.code == QX_RESULT_SUCCESS) {
                EXPECT_EQ(d.tlv, "9F270180");
            }
        });
    }
    // The join yields null when both tracks are empty, and also when there is a track but the
    // third argument is empty. There is then nothing to free.
    char *j = QX_dev_rba_join_masked("", "", "x");
    EXPECT_EQ(j, nullptr);
    j = QX_dev_rba_join_masked("a", "", "");
    EXPECT_EQ(j, nullptr);
}

// Random tag lists against the TLV set's own inserts: every known T field
// inserted in reading order (hex or ASCII, the set refusing what it
// refuses, 9F06 cut to its AID), D0F11 as 9F5B when none came before, the
// set written out. Both paths of the decoder (direct text and dictionary)
// give that text.
TEST(RbaTags, SameAsTlvSetInserts)
{
    // The fixed seed makes each run produce the same lists, as the standard defines this
    // generator's sequence. Taking remainders directly avoids the library distributions, whose
    // results may differ between implementations.
    std::mt19937 rng(1003);
    // Mixes known tags, lower-case spellings of some of them, and names such as "ZZ" that the
    // decoder must pass over.
    const char  *tags[] = {"9F02", "9f02", "9F03", "9F26", "9F27", "95",   "82",   "8A",   "9F66", "5F2A", "9F10",
                           "57",   "5A",   "5a",   "9F1A", "84",   "4F",   "9F06", "9F34", "5F20", "5F2D", "9F5B",
                           "9F12", "50",   "9F",   "9F8",  "DF01", "1F00", "00",   "9F0206", "ZZ", "12345678A",
                           "9F7C", "5F24", "9F21", "9C",   "9A",   "DF8129"};
    const char  *hex    = "0123456789abcdefABCDEF";
    size_t       taken  = 0;
    for (int iter = 0; iter < 1500; iter++) {
        std::vector<tag_field> fields;
        const int              n = 1 + static_cast<int>(rng() % 14);
        for (int k = 0; k < n; k++) {
            tag_field f;
            f.tag = tags[rng() % (sizeof(tags) / sizeof(tags[0]))];
            // About one field in twelve becomes D0F11, often enough to land before, after or
            // without a 9F5B.
            if (rng() % 12 == 0) {
                f.prefix = 'D';
                f.tag    = "0F11";
            }
            const unsigned kind = rng() % 10;
            // Mostly 0 to 15 bytes, with one in five drawn from 0 to 299 to reach long values.
            size_t         len  = rng() % 5 == 0 ? rng() % 300 : rng() % 16;
            const M_tlv_tag_info *info = M_tlv_tag_lookup(static_cast<uint32_t>(strtoul(f.tag.c_str(), nullptr, 16)));
            // Random lengths would mostly be refused for tags with limits, so three times in four
            // a length within the tag's own range is used. With limits 5 and 16, for example, the
            // result is 5 to 16.
            if (info != nullptr && info->min_len != 0 && rng() % 4 != 0)
                len = info->min_len + (info->max_len > info->min_len ? rng() % (info->max_len - info->min_len + 1) : 0);
            // Six fields in ten are hex, three ASCII and one of type 'b', which the decoder does
            // not know and skips.
            if (kind < 6) {
                f.type = 'h';
                for (size_t j = 0; j < 2 * len; j++)
                    f.data.push_back(rng() % 3 == 0 ? static_cast<char>('0' + rng() % 10) : hex[rng() % 22]);
                if (rng() % 15 == 0 && !f.data.empty())
                    f.data.pop_back(); // odd
                // A character that is not a hex digit; like the odd digit count above, it checks
                // that a bad value drops its own field and not the list.
                if (rng() % 15 == 0 && !f.data.empty())
                    f.data[rng() % f.data.size()] = 'x';
                // Puts two characters before the value, neither of them an A, so the cut to the
                // AID has something to remove.
                if (f.tag == "9F06" && rng() % 2 == 0)
                    f.data = "xy" + f.data;
            } else if (kind < 9) {
                f.type = 'a';
                // Gives 0x20 to 0x7E, the printable range, so the 0x1C field separator never
                // occurs inside a value.
                for (size_t j = 0; j < len; j++)
                    f.data.push_back(static_cast<char>(0x20 + rng() % 0x5F));
                if (rng() % 15 == 0)
                    f.data += "\t";
            } else {
                f.type = 'b';
                f.data = "00";
            }
            // An empty value would make the whole list fail with "Could not read tag data", as the
            // decode table shows, and this test expects success throughout.
            if (f.data.empty())
                f.data = "0";
            fields.push_back(f);
        }
        std::string list = L(fields);
        // The oracle: the TLV set's public inserts.
        M_hash_dict_t *set = M_tlv_create_empty();
        for (const auto &f : fields) {
            // The value is taken as hex whatever type letter the field has. A 9F5B already in the
            // set wins, while one that arrives later replaces what was stored here.
            if (f.prefix == 'D') {
                if (M_tlv_tag_get_data_raw(set, "9F5B") == nullptr)
                    M_tlv_tag_insert_binary(set, "9F5B", f.data.c_str(), nullptr, 0);
                continue;
            }
            if (M_tlv_tag_name(f.tag.c_str()) == nullptr)
                continue;
            bool ok = false;
            if (f.type == 'h') {
                std::string v = f.data;
                // Cuts at the first A of either case: "xyA000" becomes "A000". Without an A the
                // value stays whole, and the insert decides about it.
                if (f.tag == "9F06" || f.tag == "9f06") {
                    size_t a = v.find_first_of("Aa");
                    if (a != std::string::npos)
                        v = v.substr(a);
                }
                ok = M_tlv_tag_insert_binary(set, f.tag.c_str(), v.c_str(), nullptr, 0);
            } else if (f.type == 'a') {
                ok = M_tlv_tag_insert_ascii(set, f.tag.c_str(), f.data.c_str(), nullptr, 0);
            }
            // Counts accepted T fields only, since the D0F11 branch leaves the loop earlier.
            taken += ok;
        }
        // An empty set stands for empty text, matching a decoder that read the list but kept no
        // tag.
        char       *o    = M_hash_dict_num_keys(set) != 0 ? M_tlv_output_tlv(nullptr, set, nullptr, 0) : nullptr;
        std::string want = o != nullptr ? o : "";
        M_free(o);
        // Quick chip drops 8A.
        M_tlv_tag_remove(set, "8A");
        o                   = M_hash_dict_num_keys(set) != 0 ? M_tlv_output_tlv(nullptr, set, nullptr, 0) : nullptr;
        std::string want_qc = o != nullptr ? o : "";
        M_free(o);
        M_hash_dict_destroy(set);
        SCOPED_TRACE(list);
        for (bool upp : {false, true}) {
            stub::on_loop([&] {
                pad direct;
                pad dict;
                dict.flag(QX_RBA_PARAM_QUICK_CHIP);
                decoded a = decode(direct, upp, list);
                decoded b = decode(dict, upp, list);
                // Refused values and unknown tags are dropped quietly; they must not turn the
                // decode into an error.
                EXPECT_EQ(a.code, QX_RESULT_SUCCESS);
                EXPECT_EQ(a.tlv, want);
                EXPECT_EQ(b.code, QX_RESULT_SUCCESS);
                EXPECT_EQ(b.tlv, want_qc);
            });
            // Stops at the first failing list, whose text is in the trace, instead of repeating
            // failures through the remaining iterations.
            if (::testing::Test::HasFailure())
                return;
        }
    }
    // Guards against an empty comparison: if nearly all inserts were refused, both sides would
    // agree on empty text and the test would prove little.
    EXPECT_GT(taken, 2500u);
}

} // namespace

