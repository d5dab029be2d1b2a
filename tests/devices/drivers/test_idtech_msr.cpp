// ID TECH magnetic-stripe card records, built with the simulated reader's
// own encoder, read into the result dictionary.
#include "support/dev_stub.hpp"

#include "devices/drivers/idtech/qx_idtech.h"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/nga_sim.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using sim::nga::card_record;

// Test cards (test account numbers only).
const std::string k_t1 = "%B4761739001010010^TEST/CARD^25121010000000000000?";
const std::string k_t2 = ";4761739001010010=25121010000000000000?";
// The length 10 is given because the ninth byte is zero; built from the bare literal, the string
// would end after eight bytes.
const std::string k_ksn = std::string("\xFF\xFF\x98\x76\x54\x32\x10\xE0\x00\x01", 10);

// Holds copies only, since read() frees the parser and the device before it returns. An empty
// error means that the driver set no text.
struct result {
    QX_result_t                        res;
    std::string                        error;
    std::map<std::string, std::string> dict;
    QX_idtech_carddata_info_t          info;
};

// Runs one record through QX_idtech_read_msr on a device made for this call, so nothing carries
// over from one read to the next. Tests hand in the bytes from card_data, or raw bytes where the
// record has to break off early.
result read(const std::string &bytes, const char *stored_serial = nullptr)
{
    stub::loop();
    QX_dev_funcs_t f   = stub::funcs();
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_IDTECH_DEV_AUGUSTA, QX_CONN_HID, &f, QX_MESSAGING_NONE);
    // The swap check compares this entry with the serial number in the record. A null
    // stored_serial leaves the entry out, and a record with a serial number is then accepted.
    if (stored_serial != nullptr)
        M_hash_dict_insert(dev->info, "serialnum", stored_serial);
    // The parser refers to the caller's bytes without copying them, so bytes has to outlive it; it
    // is destroyed before read() returns.
    M_parser_t *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), 0);
    const char *err = nullptr;
    // The braces zero info as well, so fields that the driver leaves alone compare as 0.
    result      r{};
    r.res   = QX_idtech_read_msr(dev, p, &err, &r.info);
    r.error = err != nullptr ? err : "";
    // Without a result dictionary r.dict stays empty, which the tests see as a count of 0 or an
    // empty string.
    if (dev->result_dict != nullptr) {
        M_hash_dict_enum_t *en = nullptr;
        const char         *k = nullptr, *v = nullptr;
        M_hash_dict_enumerate(dev->result_dict, &en);
        while (M_hash_dict_enumerate_next(dev->result_dict, en, &k, &v))
            r.dict[k] = v;
        M_hash_dict_enumerate_free(en);
    }
    M_parser_destroy(p);
    zorvane::qx::dev_free(dev);
    return r;
}

// An encrypted swipe of track 2 (type 2: DUKPT) with the reader's serial
// number and KSN.
card_record track2_record(size_t len = 37)
{
    // The arrays count from 0, so index 1 is track 2.
    card_record r;
    r.tracks[1]    = ";4761********0010=2512";
    // Pads to one short of len, and the closing "?" makes up the rest: the 22 characters above
    // grow to 36 and end at 37. A len below 23 still gives 23.
    while (r.tracks[1].size() + 1 < len)
        r.tracks[1] += "*";
    r.tracks[1] += "?";
    r.masked[1]    = true;
    r.encrypted[1] = true;
    // Rounds the track length up to whole blocks of 8 bytes: 37 gives 44 / 8 = 5 blocks, so 40
    // bytes; 41 gives 6 blocks, so 48.
    r.enc[1]       = std::string((len + 7) / 8 * 8, '\xA5');
    r.serial       = "SN00000001";
    r.ksn          = k_ksn;
    return r;
}

TEST(IdtechMsr, PlainSwipe)
{
    card_record c;
    // The second "%" is the track's own start, so the search has to begin again at it and not keep
    // "%%B". The noise before, between and after the tracks is dropped.
    c.plain = "junk%%" + k_t1.substr(1) + "x" + k_t2 + "tail";
    result r = read(sim::nga::card_data(c));
    EXPECT_EQ(r.res, QX_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(r.dict["trackdata"], k_t1 + k_t2);
    EXPECT_EQ(r.info.e2e, static_cast<uint32_t>(QX_IDTECH_E2E_NONE));
    c.plain = k_t2;
    EXPECT_EQ(read(sim::nga::card_data(c)).dict["trackdata"], k_t2);
    // Readable data without a track is reported as an unsupported card, not as a device error.
    c.plain = "no tracks here";
    r       = read(sim::nga::card_data(c));
    EXPECT_EQ(r.res, QX_RESULT_UNSUPPORTEDCARD);
    EXPECT_EQ(r.error, "unencrypted or masked+encrypted track data missing (need at least one track with both)");
}

TEST(IdtechMsr, EncryptedSwipes)
{
    // Track 2 of 37, type 2: 40 encrypted bytes, the masked track, "|" and 80
    // hex digits; the KSN names the key.
    card_record c = track2_record();
    // The stored serial number equals the one in the record, so the swap check lets the swipe
    // through.
    result      r = read(sim::nga::card_data(c), "SN00000001");
    ASSERT_EQ(r.res, QX_RESULT_SUCCESS) << r.error;
    std::string hex80;
    for (int i = 0; i < 40; i++)
        hex80 += "A5";
    EXPECT_EQ(c.tracks[1].size(), 37u);
    EXPECT_EQ(r.dict["e_trackdata"], c.tracks[1] + "|" + hex80);
    EXPECT_EQ(r.dict["e_id"], "Lumifrayte|FFFF9876543210E00001");
    EXPECT_EQ(r.dict.count("trackdata"), 0u);
    // Counted in bytes, while the dictionary carries the same data as 80 hex digits.
    EXPECT_EQ(r.info.enc_len[1], 40u);

    // Track 1 beginning "%*" is stored beginning "%B"; a final "?*" loses
    // its "*". Track 1 without its encrypted form is passed over.
    card_record t1;
    t1.tracks[0]    = "%*4761********0010^TEST/CARD^2512*****?*";
    t1.masked[0]    = true;
    t1.encrypted[0] = true;
    t1.enc[0]       = std::string(40, '\x11');
    // Track 2 is masked but has no encrypted form. The swipe still succeeds, because one track
    // with both forms is enough.
    t1.tracks[1]    = ";4761********0010=2512****?";
    t1.masked[1]    = true;
    t1.ksn          = k_ksn;
    r               = read(sim::nga::card_data(t1));
    ASSERT_EQ(r.res, QX_RESULT_SUCCESS) << r.error;
    // The 40 characters sent lose the final "*" and become 39, so the separator is the 40th
    // character of the stored value.
    EXPECT_EQ(r.dict["e_trackdata"].substr(0, 40), "%B4761********0010^TEST/CARD^2512*****?|");

    // TransArmor through the additional status: 344 bytes per track, an
    // 11-byte key id, a MAC passed over.
    card_record ta = track2_record();
    ta.additional  = true;
    ta.add1        = 1;
    // The value of add2 decides the type: 0x02 alone, used for ta_nokey below, leads to the same
    // type, while 0x02 | 0x10 is refused.
    ta.add2        = 0x02 | 0x20;
    ta.enc[1]      = std::string(344, '\x5A');
    ta.ksn         = std::string(11, '\x01');
    ta.mac         = "MACMAC";
    r              = read(sim::nga::card_data(ta));
    ASSERT_EQ(r.res, QX_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(r.dict["e_id"], "TransArmor|0101010101010101010101");
    // 37 characters of masked track, one separator and 344 * 2 = 688 hex digits.
    EXPECT_EQ(r.dict["e_trackdata"].size(), ta.tracks[1].size() + 1 + 688);

    // An encrypted flag on a track of length 0 counts as no track.
    card_record z = track2_record();
    // Only the flag is set; tracks[0] stays empty. The driver has to clear the flag in info too,
    // or a caller would look for data that is not there.
    z.encrypted[0] = true;
    r              = read(sim::nga::card_data(z));
    EXPECT_EQ(r.res, QX_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(r.info.encrypted[0], 0u);
}

// Failures, among them failures after the tracks were read: none of the
// card data may stay in the result.
TEST(IdtechMsr, FailuresLeaveNoCardData)
{
    struct row {
        const char *what;
        std::string bytes;
        const char *stored_serial;
        QX_result_t res;
        const char *error;
    };
    card_record swap = track2_record();
    card_record aes  = track2_record();
    aes.e2e_bits     = 0x10;
    // 48 bytes are whole blocks of 8 and of 16 and cover the 37 characters, so the length gives no
    // cause for failure and the type alone is tested.
    aes.enc[1]       = std::string(48, '\x01');
    card_record noksn = track2_record();
    noksn.ksn.clear();
    card_record trailing = track2_record();
    trailing.trailing    = "\x00";
    // Assigning "\x00" gives an empty string, as the literal ends at its first zero; resize adds
    // the one zero byte wanted.
    trailing.trailing.resize(1);
    card_record badtype = track2_record();
    badtype.additional  = true;
    badtype.add1        = 1;
    badtype.add2        = 0x02 | 0x10;
    // One character over the limit of 40; its encrypted form is 48 bytes and so fits the longer
    // track.
    card_record longt2  = track2_record(41);
    card_record nomasked = track2_record();
    nomasked.masked[1]   = false;
    card_record shortenc = track2_record();
    // 37 characters need 40 bytes, and one is missing. Serial number and KSN are cleared so that
    // neither follows the track, where its first byte could pass for the missing one.
    shortenc.enc[1].resize(39);
    shortenc.serial.clear();
    shortenc.ksn.clear();
    card_record ta_nokey = track2_record();
    ta_nokey.additional  = true;
    ta_nokey.add1        = 1;
    ta_nokey.add2        = 0x02;
    ta_nokey.enc[1]      = std::string(344, '\x5A');
    ta_nokey.ksn.clear();
    // The first four rows break off at successive header fields: 0 bytes lack the track status, 1
    // byte the three lengths, 4 bytes the masked status and 5 bytes the encrypted status.
    std::vector<row> rows = {
        {"empty", "", nullptr, QX_RESULT_DEVICE_ERROR, "track status byte was missing"},
        {"no lengths", std::string(1, '\0'), nullptr, QX_RESULT_DEVICE_ERROR, "track lengths were missing"},
        {"no masked status", std::string(4, '\0'), nullptr, QX_RESULT_DEVICE_ERROR, "cleared/masked status byte was missing"},
        {"no encrypted status", std::string(5, '\0'), nullptr, QX_RESULT_DEVICE_ERROR,
         "encrypted/hashed status byte was missing"},
        {"swapped reader", sim::nga::card_data(swap), "SN00000002", QX_RESULT_DEVICE_SWAPPED,
         "Unexpected device swap! Device serial number in MSR card data doesn't match stored value."},
        {"AES with a KSN", sim::nga::card_data(aes), nullptr, QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type"},
        {"no KSN", sim::nga::card_data(noksn), nullptr, QX_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data"},
        {"TransArmor without key id", sim::nga::card_data(ta_nokey), nullptr, QX_RESULT_DEVICE_ERROR,
         "TransArmor KeyID missing from card data"},
        {"byte after the KSN", sim::nga::card_data(trailing), nullptr, QX_RESULT_DEVICE_ERROR,
         "Unrecognized additional card data at end of message."},
        {"encryption type refused", sim::nga::card_data(badtype), nullptr, QX_RESULT_DEVICE_UNSUPPORTED,
         "unrecognized card data encryption type"},
        {"track 2 over 40", sim::nga::card_data(longt2), nullptr, QX_RESULT_DEVICE_ERROR,
         "card data corrupted, track length 2 exceeds max (40 chars)"},
        {"encrypted without masked", sim::nga::card_data(nomasked), nullptr, QX_RESULT_UNSUPPORTEDCARD,
         "unencrypted or masked+encrypted track data missing (need at least one track with both)"},
        {"short encrypted track", sim::nga::card_data(shortenc), nullptr, QX_RESULT_DEVICE_ERROR,
         "encrypted track data was incorrectly formatted"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        result got = read(r.bytes, r.stored_serial);
        EXPECT_EQ(got.res, r.res);
        EXPECT_EQ(got.error, r.error);
        // Uses count, since operator[] would insert the key it looks for. The three keys must be
        // absent even where the failure comes after the tracks, as with the byte after the KSN.
        EXPECT_EQ(got.dict.count("trackdata"), 0u);
        EXPECT_EQ(got.dict.count("e_trackdata"), 0u);
        EXPECT_EQ(got.dict.count("e_id"), 0u);
    }
}

TEST(IdtechMsr, EncryptionTypeNames)
{
    struct row {
        int         type;
        const char *name;
    };
    for (const auto &r : std::vector<row>{{1, "NONE"}, {2, "Lumifrayte"}, {3, "AES"}, {4, "TransArmor"}, {5, "Voltage"},
                                          {6, "VISA FPE"}, {7, "Verifone FPE"}}) {
        EXPECT_STREQ(QX_idtech_e2e_to_string(r.type), r.name);
        EXPECT_EQ(QX_idtech_string_to_e2e(r.name), r.type == 1 ? 1 : r.type);
    }
    // 0 and 8 lie just outside the types 1 to 7.
    EXPECT_STREQ(QX_idtech_e2e_to_string(0), "ERROR");
    EXPECT_STREQ(QX_idtech_e2e_to_string(8), "ERROR");
    // Names match without regard to case. An unknown name gives 0, which is not a type, so callers
    // can test for it.
    EXPECT_EQ(QX_idtech_string_to_e2e("None"), 1);
    EXPECT_EQ(QX_idtech_string_to_e2e("transarmor"), 4);
    EXPECT_EQ(QX_idtech_string_to_e2e("DES"), 0);
}

} // namespace
