// NEO card data without a connection: the TLV reader (masked, encrypted,
// constructed and NEO1 tags, result keys, failures), the DFEE23 swipe
// record, the TLV writers and builders, and what reaches the log.
#include "devices/drivers/support_neo_bare.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace neobare;
namespace wire = sim::neo;

namespace {

// Holds copies of both dictionaries, so they can be freed before the checks run. Looking up a
// missing tag with [] gives an empty string, which then fails the comparison.
struct read_result {
    bool                               ok;
    std::string                        error;
    std::map<std::string, std::string> card, rdr;
};

// Copies a dictionary into a map that tests can compare. A null dictionary gives an empty map, so
// a read that produced nothing needs no special case.
std::map<std::string, std::string> to_map(M_hash_dict_t *d)
{
    std::map<std::string, std::string> m;
    if (d == nullptr)
        return m;
    M_hash_dict_enum_t *en = nullptr;
    const char         *k = nullptr, *v = nullptr;
    M_hash_dict_enumerate(d, &en);
    // A key met more than once has its values joined by commas: "a" then "b" gives "a,b". If the
    // value so far is empty, no comma is added.
    while (M_hash_dict_enumerate_next(d, en, &k, &v))
        m[k] += m.count(k) != 0 && !m[k].empty() ? "," + std::string(v) : std::string(v);
    M_hash_dict_enumerate_free(en);
    return m;
}

// Runs the TLV reader once and gathers what it hands back. Track data, the KSN and similar results
// do not come through here: they land on the device, and tests fetch them with d.get or d.info.
read_result read(bare_dev &d, const std::string &bytes)
{
    read_result    r{};
    M_hash_dict_t *c = nullptr, *x = nullptr;
    char           err[256] = "";
    r.ok    = neo_tlv_read_tlvs(d.dev, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &c, &x, err,
                                sizeof(err));
    r.error = err;
    r.card  = to_map(c);
    r.rdr   = to_map(x);
    // Both dictionaries belong to the caller and are released here whether the read succeeded or
    // failed.
    M_hash_dict_destroy(c);
    M_hash_dict_destroy(x);
    return r;
}

// wire::hex puts spaces between bytes; they are stripped so that the record reaches neo_msr_read
// as one unbroken run of digits.
std::string msr_hex(const wire::msr_record &m)
{
    std::string h = wire::hex(wire::msr(m));
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
}

std::string msr_read(bare_dev &d, const std::string &hex, std::string *error)
{
    char  err[256] = "";
    char *t        = neo_msr_read(d.dev, hex.c_str(), err, sizeof(err));
    *error         = err;
    std::string s  = t != nullptr ? t : "<none>";
    M_free(t);
    return s;
}

} // namespace

TEST(NeoCard, MaskedTrackAndResultKeys)
{
    // In these inputs A1 between the tag and its length marks a masked value and C1 an encrypted
    // one. A plain value has the length straight after the tag.
    bare_dev d;
    d.reset_result();
    // Masked 57: C digits become "*", D becomes "=".
    read_result r = read(d, wire::unhex("57 A1 09 41 11 CC CC 11 11 D2 51 2F"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(d.get("e_trackdata"), "4111****1111=2512F");
    // Masked track data goes to the device's results and not into the card dictionary.
    EXPECT_TRUE(r.card.empty());

    // DFEF4D before a masked 57 on a contact read: masked "|" DFEF4D.
    d.reset_result();
    // Sets the interface that the next read consults, so it has to come before the read. The
    // output pointers may be null when the caller wants just that effect.
    neo_read_attribution(d.dev, 0x00, nullptr, nullptr);
    r = read(d, wire::unhex("DF EF 4D 02 AB CD 57 A1 02 41 CC"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(d.get("e_trackdata"), "41**|ABCD");
    // On a swipe DFEF4D is not taken.
    d.reset_result();
    neo_read_attribution(d.dev, 0x08, nullptr, nullptr);
    r = read(d, wire::unhex("DF EF 4D 02 AB CD 57 A1 02 41 CC"));
    EXPECT_EQ(d.get("e_trackdata"), "41**");

    // Plain 57, the KSN, the load id, long-form lengths, the reader's tags.
    d.reset_result();
    // In 5A 81 10 the 81 says one length byte follows, and 10 is 16 bytes, hence 32 digits below.
    // FFEE01 is constructed: its six bytes hold a complete 9F02.
    r = read(d, wire::unhex("57 02 12 34 DF EE 12 02 FF FF 9F 4E 03 41 42 43 5A 81 10") + std::string(16, '\x11') +
                    wire::unhex("DF EE 26 02 00 10 FF EE 01 06 9F 02 03 00 01 00"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(d.get("trackdata"), "1234");
    EXPECT_EQ(d.get("e_id"), "FFFF");
    // The load id is decoded to text: 41 42 43 becomes "ABC", while the other values stay hex.
    EXPECT_EQ(d.info("loadid"), "ABC");
    EXPECT_EQ(r.card["5A"], std::string(32, '1'));
    EXPECT_EQ(r.card["9F02"], "000100");
    EXPECT_EQ(r.rdr["DFEE26"], "0010");
    // A constructed tag passes on its inner tags and leaves no entry of its own.
    EXPECT_EQ(r.card.count("FFEE01"), 0u);

    // Encrypted 57: only the VP3350BT keeps it.
    for (int model : {NEO_MODEL_VP3350BT, NEO_MODEL_VP5300}) {
        bare_dev e(model);
        e.reset_result();
        read(e, wire::unhex("57 C1 02 AB CD"));
        EXPECT_EQ(e.get("e_trackdata"), model == NEO_MODEL_VP3350BT ? "ABCD" : "<none>");
    }
}

TEST(NeoCard, Neo1TagsAndLanguage)
{
    // On this model FFE4 is a two-byte tag and FFEE12 fills e_id, the result that DFEE12 fills in
    // the test above.
    bare_dev d(NEO_MODEL_VP3300OEM);
    d.reset_result();
    read_result r = read(d, wire::unhex("FF E4 01 07 FF EE 12 02 AB CD FF EE 1F 01 01 DF EE 30 01 02"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.card["FFE4"], "07");
    EXPECT_EQ(d.get("e_id"), "ABCD");
    EXPECT_EQ(r.rdr["FFEE1F"], "01");
    EXPECT_EQ(r.rdr["DFEE30"], "02");
    // On NEO2 FFE4 is no two-byte tag: FF E4 01 is read as a three-byte
    // constructed tag.
    bare_dev n2;
    n2.reset_result();
    // The second 01 is then the length, and the single inner byte 07 is a tag with no length after
    // it, so the read fails.
    r = read(n2, wire::unhex("FF E4 01 01 07"));
    EXPECT_FALSE(r.ok);

    // 5F2D: the card's language becomes the device's.
    d.reset_result();
    // Starts from English so that the switch to French is visible. The bytes 66 72 are "fr": the
    // result holds it in upper case, while the card dictionary keeps the raw hex.
    QX_dev_set_current_language(d.dev, QX_LANG_ENGLISH);
    r = read(d, wire::unhex("5F 2D 02 66 72"));
    EXPECT_EQ(d.get("language"), "FR");
    EXPECT_EQ(QX_dev_get_current_language(d.dev), QX_LANG_FRENCH);
    EXPECT_EQ(r.card["5F2D"], "6672");
}

TEST(NeoCard, FailuresLeaveNoCardData)
{
    // The row with nine length bytes is complete, spelling length 1 with one value byte, so it is
    // the count of nine that is refused. The huge length is the largest 64-bit number, where
    // adding it to an offset would wrap round; it must still be reported as a short value. The
    // inner failure shows the outer tag's message placed before the inner one.
    struct row {
        const char *what;
        std::string bytes;
        const char *error;
    } rows[] = {
        {"no length", wire::unhex("9F"), "Error reading tag name"},
        {"missing length", wire::unhex("9F 02"), "Error reading length of tag 9f02"},
        {"short value", wire::unhex("9F 02 06 00 01"), "Error reading value of tag 9f02"},
        {"nine length bytes", wire::unhex("5A 89 00 00 00 00 00 00 00 00 01 00"), "Error reading length of tag 5a"},
        {"huge length", wire::unhex("5A 88 FF FF FF FF FF FF FF FF 00"), "Error reading value of tag 5a"},
        {"inner failure", wire::unhex("FF EE 01 03 9F 02 05"),
         "Error reading constructed tag ffee01: Error reading value of tag 9f02"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_dev d;
        d.reset_result();
        // Card data read before the failure is not left behind.
        read_result got = read(d, wire::unhex("57 02 12 34 DF EE 12 01 01 57 A1 01 4C") + r.bytes);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, r.error);
        // The bytes ahead of the bad tag are valid and would give trackdata 1234, e_id 01 and
        // e_trackdata 4*. Finding none of them means the failure removed them.
        EXPECT_EQ(d.get("trackdata"), "<none>");
        EXPECT_EQ(d.get("e_trackdata"), "<none>");
        EXPECT_EQ(d.get("e_id"), "<none>");
    }
    // Deep nesting is refused, not followed.
    std::string deep;
    // Each pass wraps the bytes so far in another FFEE01 with a correct length, giving forty
    // levels.
    for (int i = 0; i < 40; i++)
        deep = wire::tlv("\xFF\xEE\x01", deep);
    bare_dev d;
    EXPECT_FALSE(read(d, deep).ok);
}

TEST(NeoCard, LogsHideCardData)
{
    bare_dev d;
    d.reset_result();
    std::string pan = "\x41\x11\x11\x11\x11\x11\x11\x11";
    read(d, wire::tlv("\x5A", pan) + wire::tlv("\x57", "\x41\x11\x11\x11\x11\x11\x11\x11\xD2\x51") +
                wire::tlv("\x56", "B4111") + wire::tlv("\x9F\x6B", "\x41\x11\x11\x11") +
                wire::tlv("\x5F\x20", "CARDHOLDER/NAME") + wire::tlv("\x9F\x02", std::string("\x00\x00\x00\x00\x01\x00", 6)));
    std::string log = d.log();
    // These two checks come first because an empty log would pass the search for secrets. They
    // also show that a tag without card data, 9F02, is still logged in full.
    EXPECT_NE(log.find("Tags read:"), std::string::npos);
    EXPECT_NE(log.find("9f02: 000000000100"), std::string::npos);
    // Values are logged as hex, so text has to be searched for in both forms: 4341524448 is
    // "CARDH" in hex. D251 is the separator and the start of the expiry in tag 57.
    for (const char *secret : {"4111111111111111", "41111111111111", "D251", "CARDHOLDER", "4341524448"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;

    // Swipe record lines hide the tracks.
    wire::msr_record m;
    m.track1 = "%B4111111111111111^CARD/HOLDER^2512101?";
    m.track2 = ";4111111111111111=2512101?";
    std::string err;
    msr_read(d, msr_hex(m), &err);
    log = d.log();
    // The field's line must be present, so the checks below test hiding and not a missing log
    // line.
    EXPECT_NE(log.find("Field 12: Track1 clear/masked data"), std::string::npos);
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos) << log;
    EXPECT_EQ(log.find("CARD/HOLDER"), std::string::npos) << log;
}

TEST(NeoCard, SwipeRecord)
{
    wire::msr_record chip;
    chip.track1    = "%*4111********1111^CARD/HOLDER^2512101?*";
    chip.track2    = ";4111********1111=2512101?*";
    // With this flag the service code after the expiry is expected as 201 instead of the 101 in
    // the track. In both tracks the star after the percent sign becomes B and the star after the
    // question mark is dropped.
    chip.from_chip = true;
    wire::msr_record enc = chip;
    // Copied from the chip record with the flag off, so 101 stays. The 32 encrypted bytes follow
    // the tracks as 64 digits after "|".
    enc.from_chip        = false;
    enc.enc2             = std::string(32, '\xEE');
    enc.ksn              = wire::unhex("FFFF9876543210E00001");
    wire::msr_record amex;
    // The first masked digit is filled in: after 37395 it becomes 3, and after 37424 in the next
    // record it becomes 5. The other stars stay.
    amex.track2 = ";37395*****1004=2512?";
    wire::msr_record amex5;
    amex5.track2 = ";37424*****1004=2512?";
    wire::msr_record bad_sum = amex;
    bad_sum.checksum_delta   = 1;
    wire::msr_record serial  = amex;
    serial.serial            = "OTHER00001";
    wire::msr_record same    = amex;
    same.serial              = "5300000001";

    // The bad length row is six bytes, and framing takes all six: STX, two length bytes, LRC, sum
    // and ETX. That leaves 0 for the body where the header, low byte first, says 5.
    struct row {
        const char *what;
        std::string hex;
        std::string text;
        const char *error;
    } rows[] = {
        {"chip card swiped", msr_hex(chip),
         "%B4111********1111^CARD/HOLDER^2512201?;4111********1111=2512201?", ""},
        {"encrypted track 2", msr_hex(enc),
         "%B4111********1111^CARD/HOLDER^2512101?;4111********1111=2512101?|" + std::string(64, 'E'), ""},
        {"amex 3", msr_hex(amex), ";373953****1004=2512?", ""},
        {"amex 5", msr_hex(amex5), ";374245****1004=2512?", ""},
        {"checksum off by one", msr_hex(bad_sum), "<none>", "Invalid Checksum"},
        {"another reader", msr_hex(serial), "<none>", "Mismatched serial numbers"},
        {"this reader", msr_hex(same), ";373953****1004=2512?", ""},
        {"short", "0201", "<none>", "Missing MSR data"},
        {"bad stx", "03000003", "<none>", "Bad STX (expected 0x02, received 0x03)"},
        {"bad length", "020500000000", "<none>", "Bad length (expected 5, received 0)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_dev d;
        d.reset_result();
        // Longer than the ten characters a record carries. "5300000001" still matches, so the
        // comparison must not demand equal lengths.
        M_hash_dict_insert(d.dev->info, "serialnum", "5300000001XYZ");
        std::string err;
        EXPECT_EQ(msr_read(d, r.hex, &err), r.text);
        EXPECT_EQ(err, r.error);
        if (std::string(r.what) == "encrypted track 2") {
            EXPECT_EQ(d.get("e_id"), "FFFF9876543210E00001");
        }
    }
}

TEST(NeoCard, SwipeRecordBounds)
{
    // Track lengths past the record's room, lengths past the data: refused
    // before anything is read past the end.
    auto with = [](uint8_t t1len, uint8_t clear, uint8_t encst, const std::string &tail) {
        // The framing, length and both checksums are made correct, so a record gets past those
        // checks and is refused for the track or KSN lengths under test.
        std::string body;
        body += '\x80';
        body += '\x3F';
        body += static_cast<char>(t1len);
        body += '\0';
        body += '\0';
        body += static_cast<char>(clear);
        body += static_cast<char>(encst);
        body += tail;
        // Both run over the body alone: lrc is the XOR of its bytes, sum their total modulo 256.
        uint8_t lrc = 0, sum = 0;
        for (unsigned char c : body) {
            lrc ^= c;
            sum = static_cast<uint8_t>(sum + c);
        }
        std::string rec("\x02", 1);
        // The length goes low byte first: 200 track characters plus the seven bytes before them
        // are 207, written CF 00.
        rec += static_cast<char>(body.size() & 0xFF);
        rec += static_cast<char>(body.size() >> 8);
        rec += body;
        rec += static_cast<char>(lrc);
        rec += static_cast<char>(sum);
        rec += '\x03';
        std::string h = wire::hex(rec);
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        return h;
    };
    // Encrypted data is counted in blocks of eight, so 129 characters need 136 bytes. As hex that
    // is 272 digits, over the limit of 256, even though the bytes are present. In the "past data"
    // rows the declared size fits the limit but the tail is too short.
    struct row {
        const char *what;
        std::string hex;
        const char *error;
    } rows[] = {
        {"track 1 over 128", with(200, 0x01, 0x00, std::string(200, 'A')), "Track 1 data too long (200 characters)"},
        {"track 1 past data", with(50, 0x01, 0x00, std::string(10, 'A')), "Error parsing Track 1 clear/masked data"},
        {"encrypted over 256 digits", with(129, 0x00, 0x01, std::string(136, 'A')),
         "Track 1 encrypted data too long (136 bytes)"},
        {"encrypted past data", with(16, 0x00, 0x01, std::string(8, 'A')), "Error parsing Track 1 encrypted data"},
        {"ksn past data", with(0, 0x00, 0x80, std::string(4, 'A')), "Failed to hex-encode KSN"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bare_dev    d;
        std::string err;
        EXPECT_EQ(msr_read(d, r.hex, &err), "<none>");
        EXPECT_EQ(err, r.error);
    }
}

TEST(NeoCard, WritersAndBuilders)
{
    // Upper-case keys let "9f02" be found and written as 9F02. Ordered keys make the position
    // check on the second tag below dependable.
    M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_UPPER | M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(d, "9f02", "000000000100");
    M_hash_dict_insert(d, "DF8129", std::string(260, 'A').c_str());
    char  err[128] = "";
    char *hex      = neo_tlv_write_tlvs_hex(d, "9F02", err, sizeof(err));
    EXPECT_STREQ(hex, "9F0206000000000100");
    M_free(hex);
    hex = neo_tlv_write_tlvs_hex(d, nullptr, err, sizeof(err));
    // A null tag list writes the whole dictionary. The first tag takes 18 digits, so DF8129 starts
    // there; its 260 digits are 130 bytes, which needs the long form 81 82.
    EXPECT_EQ(std::string(hex).substr(18, 12), "DF81298182AA");
    M_free(hex);
    EXPECT_EQ(neo_tlv_write_tlvs_hex(d, "||", err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, "Error parsing tag list");
    M_hash_dict_destroy(d);
    EXPECT_EQ(neo_tlv_write_tlvs_hex(nullptr, nullptr, err, sizeof(err)), nullptr);
    EXPECT_STREQ(err, "Missing data");

    struct row {
        const char    *what;
        unsigned char *out;
        size_t         len;
        const char    *want; // hex, or the error
    };
    size_t n1 = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, n6 = 0;
    char   e1[64] = "", e2[64] = "", e3[64] = "", e4[64] = "", e5[64] = "", e6[64] = "";
    // Numbers are packed two decimal digits to a byte and padded with zeros on the left. The
    // amount "12.34" is counted in cents, so it gives the same six bytes as 1234.
    unsigned char *b1 = neo_tlv_build_tlv_num("9F02", 1234, 6, &n1, e1, sizeof(e1));
    unsigned char *b2 = neo_tlv_build_tlv_money("9F03", "12.34", 6, &n2, e2, sizeof(e2));
    // Three bytes hold six digits and 1234567 has seven, so it is refused rather than cut short.
    unsigned char *b3 = neo_tlv_build_tlv_num("9F02", 1234567, 3, &n3, e3, sizeof(e3));
    unsigned char *b4 = neo_tlv_build_tlv_money("9F02", "-1.00", 6, &n4, e4, sizeof(e4));
    // Three hex digits do not make whole bytes, so the tag is refused; in the next call G is not a
    // hex digit, so the value is.
    unsigned char *b5 = neo_tlv_build_tlv_hex("9F1", "00", &n5, e5, sizeof(e5));
    unsigned char *b6 = neo_tlv_build_tlv_hex("DFEF37", "0G", &n6, e6, sizeof(e6));
    EXPECT_EQ(wire::hex(std::string(reinterpret_cast<char *>(b1), n1)), "9F 02 06 00 00 00 00 12 34");
    EXPECT_EQ(wire::hex(std::string(reinterpret_cast<char *>(b2), n2)), "9F 03 06 00 00 00 00 12 34");
    EXPECT_EQ(b3, nullptr);
    EXPECT_STREQ(e3, "Number cannot be packed into width specified");
    EXPECT_EQ(b4, nullptr);
    EXPECT_STREQ(e4, "Monetary amounts must be >= $0.00");
    EXPECT_EQ(b5, nullptr);
    EXPECT_STREQ(e5, "Invalid tag");
    EXPECT_EQ(b6, nullptr);
    EXPECT_STREQ(e6, "Invalid value");
    M_free(b1);
    M_free(b2);

    M_buf_t *b = M_buf_create();
    // Lengths up to 127 take one byte. Above that a first byte 81, 82 or 83 gives the number of
    // length bytes: 128 is 81 80, 256 is 82 01 00 and 70000 is 83 01 11 70.
    for (size_t len : {0u, 127u, 128u, 255u, 256u, 70000u})
        neo_tlv_add_len_buf(b, len, true, e1, sizeof(e1));
    // Finishing consumes the buffer, so the returned string is what has to be freed.
    char *lens = M_buf_finish_str(b, nullptr);
    EXPECT_STREQ(lens, "007F818081FF820100830111" "70");
    M_free(lens);
}

TEST(NeoCard, Attribution)
{
    // Adding 0x10 to 0x01 turns msd on and leaves the interface at 4. The row for 0x02 still
    // reports interface 2 along with its log message.
    struct row {
        uint8_t     byte;
        uint32_t    iface;
        bool        msd;
        const char *log;
    } rows[] = {
        {0x08, 1, false, "Swipe MSR Transaction"},
        {0x11, 4, true, "Contactless MSD Transaction"},
        {0x01, 4, false, "Contactless EMV Transaction"},
        {0x02, 2, false, "Only TDES encryption mode is supported"},
    };
    for (const auto &r : rows) {
        bare_dev d;
        // Both start at values that a row would catch if left alone: no row expects interface 0,
        // and three expect msd to be false.
        uint32_t iface = 0;
        bool     msd   = true;
        neo_read_attribution(d.dev, r.byte, &iface, &msd);
        EXPECT_EQ(iface, r.iface);
        EXPECT_EQ(msd, r.msd);
        EXPECT_NE(d.log().find(r.log), std::string::npos);
        // The interface is also kept in the driver's store, which is how a later read can depend
        // on it without being passed it.
        uint64_t stored = 0;
        EXPECT_TRUE(M_hash_multi_u64_get_uint(d.dev->driver_store, NEO_KEY_CARD_IFACE, &stored));
        EXPECT_EQ(stored, r.iface);
    }
}
