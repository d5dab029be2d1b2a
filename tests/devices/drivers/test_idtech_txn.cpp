// ID TECH EMV transaction messages: requests read back with the simulated
// reader's decoders, answers built with its encoders. The Augusta's model
// comes through its accessor, replaced here (the Augusta driver is not
// built yet).
#include "support/dev_stub.hpp"

#include "devices/drivers/idtech/qx_idtech.h"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/nga_sim.hpp"

#include <gtest/gtest.h>

#include <zorvane/qx_load.h>

#include <map>
#include <string>
#include <vector>

namespace {
// Shared by the tests in this file. A test that changes it has to set it back to 0, or later tests
// run with the wrong model.
uint32_t g_model = 0;
}

// Defined between the two unnamed namespaces and with C linkage, so that the driver's call links
// to it. It ignores the device: at any moment every device has the model in g_model.
extern "C" uint32_t QX_augusta_get_model(QX_dev_t *)
{
    return g_model;
}

namespace {

using sim::nga::result_aug;
using sim::nga::result_sp;
using sim::nga::tlv;
using sim::nga::tohex;
using sim::nga::unhex;

// Keys for the driver_store entries. The driver functions take them as arguments, so the values
// are free to choose but must differ from one another, and from the k_tie of the later tests.
constexpr uint64_t k_ifaces = 10, k_amount = 11, k_trantype = 12, k_enc = 13, k_fallback = 14, k_tlv = 15,
                   k_icc = 16, k_noonline = 17, k_active = 18;

// Test card data (test account numbers only).
const std::string k_pan   = "4761739001010010";
// 37 digits and a closing F that fills the last byte: 38 digits, or 19 bytes, which is the length
// 13 (hex) after tag 57 in the kept TLVs below.
const std::string k_track = "4761739001010010D25122011143804400000F";

// Owns one device and records the statuses it reports. The device keeps a pointer to this object
// as its callback argument, so an nga_dev must not be copied or moved. The methods start, cont and
// complete pass one answer each to the driver; get, store_str, has and log then show what it left
// behind.
struct nga_dev {
    QX_dev_t        *dev;
    std::vector<int> statuses;
    // Static because the device calls it through a plain function pointer; the object comes back
    // through thunk.
    static void      on_status(int s, void *thunk) { static_cast<nga_dev *>(thunk)->statuses.push_back(s); }
    explicit nga_dev(int type = QX_IDTECH_DEV_AUGUSTA)
    {
        stub::loop();
        QX_dev_funcs_t f   = stub::funcs();
        dev                = zorvane::qx::dev_alloc(type, QX_CONN_HID, &f, QX_MESSAGING_NONE);
        dev->load          = QX_load_create();
        // Made only when dev_alloc left none, so an existing table is neither lost nor leaked.
        if (dev->params == nullptr)
            dev->params = M_hash_multi_create(0); // the operation's arguments
        dev->status_cb     = on_status;
        dev->status_thunk  = this;
        // Starts as success, so a failure code seen later was set by the call under test. The row
        // "no AID, Spectrum Pro" relies on this: it expects the value to be left alone.
        dev->result        = QX_RESULT_SUCCESS;
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
    }
    ~nga_dev() { zorvane::qx::dev_free(dev); }
    std::string get(const char *key)
    {
        const char *v = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, key) : nullptr;
        return v != nullptr ? v : "<none>";
    }
    std::string error() { return get("error"); }
    std::string log()
    {
        // The text belongs to the caller, so it is copied into s before it is freed; a null
        // pointer counts as an empty log.
        char       *t = QX_dev_logging_get_buffer(dev);
        std::string s = t != nullptr ? t : "";
        M_free(t);
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600);
        return s;
    }
    std::string store_str(uint64_t key)
    {
        const char *v = nullptr;
        return M_hash_multi_u64_get_str(dev->driver_store, key, &v) ? v : "<none>";
    }
    // A missing key has the type UNKNOWN. This shows whether an entry exists whatever its value,
    // so a removed k_active differs from one set to false.
    bool has(uint64_t key) { return M_hash_multi_u64_type(dev->driver_store, key) != M_HASH_MULTI_TYPE_UNKNOWN; }
    // Returns the driver's code as it is. The tests expect 3 for a chip card, 1 for a swipe, 2
    // when no AID matches and 0 for a failure. With ifaces 3, the default, a swipe is accepted;
    // with 2 it is turned down.
    int start(const std::string &answer, uint32_t ifaces = 3)
    {
        M_parser_t *p  = M_parser_create_const(reinterpret_cast<const unsigned char *>(answer.data()), answer.size(), 0);
        int         rc = QX_idtech_process_start_payment_result(dev, p, k_enc, k_fallback, k_tlv, ifaces);
        M_parser_destroy(p);
        return rc;
    }
    // Passes k_tlv so that the driver can merge what the start kept, and k_active so that it can
    // drop the mark of a running transaction. Both entries have to be in the store before the call
    // if the test depends on them.
    bool cont(const std::string &answer)
    {
        M_parser_t *p  = M_parser_create_const(reinterpret_cast<const unsigned char *>(answer.data()), answer.size(), 0);
        bool        ok = QX_idtech_process_continue_payment_result(dev, p, k_tlv, k_active);
        M_parser_destroy(p);
        return ok;
    }
    bool complete(const std::string &answer)
    {
        M_parser_t *p  = M_parser_create_const(reinterpret_cast<const unsigned char *>(answer.data()), answer.size(), 0);
        bool        ok = QX_idtech_process_complete_payment_result(dev, p, k_active);
        M_parser_destroy(p);
        return ok;
    }
};

// Copies the text by length and then empties the buffer, so that the caller has only the buffer
// itself to dispose of.
std::string take(M_buf_t *b)
{
    std::string s(M_buf_peek(b), M_buf_len(b));
    M_buf_truncate(b, 0);
    return s;
}

// For looking up values by tag. The map sorts the tags and keeps the last of any duplicates, so
// checks on order have to use r.tags.
std::map<std::string, std::string> tags_of(const sim::nga::txn_request &r)
{
    std::map<std::string, std::string> m;
    for (const auto &t : r.tags)
        m[t.tag] = tohex(t.value);
    return m;
}

TEST(IdtechTxn, ResponseCodes)
{
    uint16_t    code = 0;
    bool        f0 = false, f1 = false;
    std::string aug  = "\x13\x07" "rest";
    M_parser_t *p    = M_parser_create_const(reinterpret_cast<const unsigned char *>(aug.data()), aug.size(), 0);
    ASSERT_TRUE(QX_nga_read_response_code(p, false, &code, &f0, &f1));
    // The bytes 13 07 read as 0x1307. The two flags are the bits 0x0300, which are taken out of
    // the code: 0x1307 becomes 0x1007 and both flags are true.
    EXPECT_EQ(code, 0x1007);
    EXPECT_TRUE(f0 && f1);
    // Only the two code bytes are consumed; "rest" is left for the caller to read on from.
    EXPECT_EQ(M_parser_len(p), 4u);
    M_parser_destroy(p);
    // The Spectrum Pro's code is found further on, the parser does not move.
    std::string sp = tlv("9F02", std::string(6, '\0')) + result_sp(0x0004);
    // The 9F02 item stands in front of the code, so a reader that looked only at the first bytes
    // would miss it.
    p              = M_parser_create_const(reinterpret_cast<const unsigned char *>(sp.data()), sp.size(), 0);
    ASSERT_TRUE(QX_nga_read_response_code(p, true, &code, &f0, &f1));
    EXPECT_EQ(code, 0x0004);
    EXPECT_EQ(M_parser_len(p), sp.size());
    M_parser_destroy(p);
    // One byte is too short for either form, so both calls must return false.
    p = M_parser_create_const(reinterpret_cast<const unsigned char *>("\x01"), 1, 0);
    EXPECT_FALSE(QX_nga_read_response_code(p, false, &code, &f0, &f1));
    EXPECT_FALSE(QX_nga_read_response_code(p, true, &code, &f0, &f1));
    M_parser_destroy(p);
    EXPECT_STREQ(QX_nga_response_code_to_string(0x0010), "SUCCESSFUL EMV START (GO TO AUTH)");
    EXPECT_STREQ(QX_nga_response_code_to_string(0x5036), "EMV CARD BLOCKED");
    EXPECT_STREQ(QX_nga_response_code_to_string(0x6008), "PIN BYPASSSED BEFORE");
    EXPECT_STREQ(QX_nga_response_code_to_string(0x4242), "<UNKNOWN>");
}

TEST(IdtechTxn, StartRequest)
{
    // Type 4 selects the request form with the longer prefix. The texts amount_hex, tt and langs
    // are the expected values of 9F02, 9C and DF10.
    struct row {
        int         type;
        uint32_t    trantype;
        uint64_t    amount;
        int         lang;
        const char *amount_hex;
        const char *tt;
        const char *langs;
    };
    // A zero amount goes out as 000000000123 for trantype 1 but as zeros for trantype 4. DF10 puts
    // the current language first and keeps the others in the order en, fr, es: language 1 gives
    // "frenes", 2 gives "esenfr", and 3 falls back to "enfres".
    for (const auto &r : std::vector<row>{{5, 1, 0, 0, "000000000123", "00", "656E66726573"},
                                          {4, 1, 1999, 1, "000000001999", "00", "6672656E6573"},
                                          {4, 4, 0, 2, "000000000000", "30", "6573656E6672"},
                                          {5, 2, 500, 3, "000000000500", "20", "656E66726573"}}) {
        SCOPED_TRACE(r.trantype);
        nga_dev d(r.type);
        // The transaction type is given both as an operation parameter and in the driver store.
        M_hash_multi_u64_insert_uint(d.dev->params, QX_PARAM_TRANTYPE, r.trantype);
        M_hash_multi_u64_insert_uint(d.dev->driver_store, k_trantype, r.trantype);
        M_hash_multi_u64_insert_uint(d.dev->driver_store, k_amount, r.amount);
        M_hash_multi_u64_insert_uint(d.dev->driver_store, k_ifaces, 3);
        QX_dev_set_current_language(d.dev, r.lang);
        M_buf_t *b = M_buf_create();
        ASSERT_TRUE(QX_idtech_write_start_payment(d.dev, b, r.type == 4, k_ifaces, k_amount, k_trantype));
        std::string hex = take(b);
        M_buf_cancel(b);
        bool sp = r.type == 4;
        // The buffer holds hex text, so two characters stand for one byte and the five prefix
        // bytes take ten characters.
        EXPECT_EQ(hex.substr(0, 10), sp ? "01FFFFFFFF" : "00FFFFFFFF");
        // 9F02 leads the block.
        EXPECT_EQ(hex.substr(sp ? 14 : 10, 18), std::string("9F0206") + r.amount_hex);
        // The third argument tells the decoder which of the two forms to expect; decoding also
        // proves that the block is well formed from end to end.
        sim::nga::txn_request req;
        ASSERT_TRUE(sim::nga::parse_txn_request(unhex(hex), true, sp, &req));
        auto t = tags_of(req);
        EXPECT_EQ(t["9F03"], "000000000000");
        EXPECT_EQ(t["9C"], r.tt);
        EXPECT_EQ(t["DF10"], r.langs);
        EXPECT_EQ(t["DFEE1A"],
                  "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F069F079F099F1A9F1E9F339F359F41");
        // Date and time come from the clock, so only their size is checked: three bytes each, six
        // hex digits.
        EXPECT_EQ(t["9A"].size(), 6u);
        EXPECT_EQ(t["9F21"].size(), 6u);
        // Looks at the list as sent, because the map in t no longer knows the order.
        EXPECT_EQ(req.tags.back().tag, "9C");
    }
    nga_dev d;
    // With ifaces 1 the request is refused, while 3 was accepted above. Nothing may be written to
    // the buffer in that case, so a caller cannot send half a request.
    M_hash_multi_u64_insert_uint(d.dev->driver_store, k_ifaces, 1);
    M_buf_t *b = M_buf_create();
    EXPECT_FALSE(QX_idtech_write_start_payment(d.dev, b, false, k_ifaces, k_amount, k_trantype));
    EXPECT_EQ(M_buf_len(b), 0u);
    EXPECT_EQ(d.dev->result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(d.error(), "emv start called when emv support is disabled");
    M_buf_cancel(b);
}

TEST(IdtechTxn, StartResultChipTransaction)
{
    // No TLVs: "icc" is "yes".
    nga_dev e;
    // In this form one byte stands between the response code and the TLVs; 0 is accepted here, and
    // 2 is refused further down.
    EXPECT_EQ(e.start(result_aug(0x0010) + std::string(1, '\0')), 3);
    EXPECT_EQ(e.get("icc"), "yes");
    EXPECT_EQ(e.get("needcontinue"), "yes");

    // A Mastercard AID without 9F53: 9F530152 is appended; masked and
    // encrypted items, DFEE25 and DFEE26 with values are not kept; the card
    // data never reach the log.
    nga_dev d;
    // Starts in French, so that the switch to English caused by the card's language list can be
    // seen.
    QX_dev_set_current_language(d.dev, 1);
    // The third argument of tlv marks an item as masked and the fourth as encrypted. Tags 57 and
    // DFEF4D each come in two variants, so the driver has to choose by these marks and not by the
    // tag alone.
    std::string answer = result_aug(0x0010) + std::string(1, '\0') + tlv("9F06", unhex("A0000000041010")) +
                         tlv("5A", unhex(k_pan)) + tlv("57", unhex(k_track)) + tlv("5F20", "TEST/CARD") +
                         tlv("57", unhex("476173CCCCCC0010D2512CCCCCCCCCCCCCCCCCCC"), true) +
                         tlv("DFEF4D", unhex("0102030405060708"), false, true) +
                         tlv("DFEF4D", unhex("AABBCCDDEEFF0011")) + tlv("DFEE25", unhex("0010")) +
                         tlv("DFEE26", "") + tlv("5F2D", "fren") + tlv("DFEE12", unhex("FFFF0123"));
    EXPECT_EQ(d.start(answer), 3);
    std::string kept = d.store_str(k_tlv);
    // What remains are the plain items in the order received. The second DFEF4D stays because it
    // is not marked encrypted, and DFEE26 stays because it is empty. Tag and length are written as
    // hex too: the nine characters of TEST/CARD give 5F2009.
    EXPECT_EQ(kept, "9F0607A0000000041010" "5A08" + k_pan + "5713" + k_track + "5F2009" + tohex("TEST/CARD") +
                        "DFEF4D08AABBCCDDEEFF0011" "DFEE2600" "5F2D04" + tohex("fren") + "DFEE1204FFFF0123"
                                                                                      "9F530152");
    // The masked track 2 (cut to 37), "|", the first DFEF4D.
    EXPECT_EQ(d.get("e_trackdata"), "476173******0010=2512****************|0102030405060708");
    // The value of DFEE12 takes the place that the KSN has in a plain card record.
    EXPECT_EQ(d.get("e_id"), "Lumifrayte|FFFF0123");
    // "fren" counts as English: the French handle switches.
    EXPECT_EQ(d.get("language"), "EN");
    // Both the result entry and the device's current language must change, or later prompts would
    // stay in French.
    EXPECT_EQ(QX_dev_get_current_language(d.dev), 0);
    std::string log = d.log();
    // The log keeps tag and length but stars out the value. The appended 9F53 is logged in clear.
    EXPECT_NE(log.find("emv start tag: 5A08****************"), std::string::npos);
    EXPECT_NE(log.find("emv start tag: 9F5301" "52"), std::string::npos);
    // These three searches guard the card number, the track and the name separately, as a leak of
    // one would not show in the others.
    EXPECT_EQ(log.find(k_pan), std::string::npos);
    EXPECT_EQ(log.find(k_track), std::string::npos);
    EXPECT_EQ(log.find(tohex("TEST/CARD")), std::string::npos);

    // Encrypted track data without a masked track 2: DFEF4D alone; without
    // DFEF4D the start fails.
    nga_dev f;
    EXPECT_EQ(f.start(result_aug(0x0010) + std::string(1, '\0') + tlv("57", unhex(k_track), false, true) +
                      tlv("DFEF4D", unhex("0A0B"))),
              3);
    EXPECT_EQ(f.get("e_trackdata"), "0A0B");
    nga_dev g;
    // Returns 0 here, whereas the case above returned 3 with the same encrypted 57, so the missing
    // DFEF4D alone makes the difference.
    EXPECT_EQ(g.start(result_aug(0x0010) + std::string(1, '\0') + tlv("57", unhex(k_track), false, true)), 0);
    EXPECT_EQ(g.dev->result, QX_RESULT_FAILURE_ICC);
    EXPECT_EQ(g.error(), "Encrypted track data (tag DFEF4D) was missing.");
    // AES mode: the Augusta's mode byte, the Spectrum Pro's DFEE26.
    nga_dev h;
    // The byte after the code is 2 instead of 0, and the start is refused before any TLV is
    // needed.
    EXPECT_EQ(h.start(result_aug(0x0010) + "\x02"), 0);
    EXPECT_EQ(h.dev->result, QX_RESULT_FUNCNOTSUPPORTED);
    nga_dev s(QX_IDTECH_DEV_SPECTRUM_PRO);
    EXPECT_EQ(s.start(result_sp(0x0010) + tlv("DFEE26", "\x02")), 0);
    EXPECT_EQ(s.error(), "emv start icc failed: AES mode not supported");
    // An item that does not read.
    nga_dev u;
    // The item announces nine bytes and two follow. The literal is split because a hex escape
    // takes in every hex digit after it: "\x09A0" would be one escape and not the byte 9 followed
    // by two characters.
    EXPECT_EQ(u.start(result_aug(0x0010) + std::string(1, '\0') + "\x9F\x06\x09" "A0"), 0);
    EXPECT_EQ(u.error(), "emv start icc failed: couldn't read TLV tag");
}

TEST(IdtechTxn, StartResultOtherCodes)
{
    // The field rc is the return value, res and error are what the device is left with, and status
    // is the one status expected from the callback, 0 meaning none.
    struct row {
        const char *what;
        int         type;
        uint32_t    model;
        uint16_t    code;
        int         rc;
        QX_result_t res;
        const char *error;
        int         status;
    };
    // Two codes are judged by more than their value. 0x3007 counts as a bad swipe or, for the
    // model in the third row, as a bad insert with another status. 0x5005 returns 2 for both
    // readers, but only type 5 also gets an error and a failure result.
    for (const auto &r : std::vector<row>{
             {"timeout", 5, 0, 0x0008, 0, QX_RESULT_TIMEOUT, "emv start - timeout", 0},
             {"bad swipe read", 5, 0, 0x3007, 0, QX_RESULT_BADREAD, "emv start - bad swipe read", 12},
             {"MiniSmart II bad insert", 5, QX_AUGUSTA_MODEL_MINISMART2, 0x3007, 0, QX_RESULT_FAILURE_ICC,
              "emv start - bad insert read", 11},
             {"no AID, Augusta", 5, 0, 0x5005, 2, QX_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)",
              11},
             {"no AID, Spectrum Pro", 4, 0, 0x5005, 2, QX_RESULT_SUCCESS, "<none>", 11},
             {"blocked", 5, 0, 0x5036, 0, QX_RESULT_CARDAPPBLOCKED, "emv start - card blocked", 11},
             {"removed", 4, 0, 0x5025, 0, QX_RESULT_CARDREMOVED, "emv start - card removed prematurely", 0},
             {"unexpected", 5, 0, 0x6001, 0, QX_RESULT_GENERICFAIL, "emv start - unexpected error code 0x6001: CVM TYPE UNKNOWN",
              0}}) {
        SCOPED_TRACE(r.what);
        // Set before the device is used and put back at the end of the round. The checks between
        // are EXPECT and not ASSERT, so a failing one cannot leave the function with the model
        // still changed.
        g_model = r.model;
        nga_dev d(r.type);
        EXPECT_EQ(d.start(r.type == 4 ? result_sp(r.code) : result_aug(r.code)), r.rc);
        EXPECT_EQ(d.dev->result, r.res);
        EXPECT_EQ(d.error(), r.error);
        // Compares the whole list, so a second report or an unexpected one fails the test too.
        EXPECT_EQ(d.statuses, r.status == 0 ? std::vector<int>{} : std::vector<int>{r.status});
        g_model = 0;
    }
    nga_dev d;
    // An answer with no bytes at all must fail cleanly as a device error and not be read past its
    // end.
    EXPECT_EQ(d.start(""), 0);
    EXPECT_EQ(d.dev->result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(d.error(), "emv start response is missing the response code");
}

// An encrypted swipe with track 2 alone. The track has 38 characters, which round up to the 40
// encrypted bytes given; there is no serial number, so the swap check has nothing to compare.
sim::nga::card_record swipe_record()
{
    sim::nga::card_record c;
    c.tracks[1]    = ";4761********0010=2512***************?";
    c.masked[1]    = true;
    c.encrypted[1] = true;
    c.enc[1]       = std::string(40, '\x33');
    c.fallback     = true;
    c.ksn          = std::string(10, '\x09');
    return c;
}

TEST(IdtechTxn, StartResultSwipe)
{
    // The format byte 0x80 goes in front of the record; the row "format" below sends 0x07 instead
    // and is refused.
    std::string card = std::string(1, '\x80') + sim::nga::card_data(swipe_record());
    // Augusta: ACK, one byte, the format byte and the record.
    nga_dev a;
    // The two bytes need an explicit length, since the second is zero and the literal alone would
    // end before it.
    EXPECT_EQ(a.start(result_aug(0x0007) + std::string("\x06\x00", 2) + card), 1);
    // The store gets the name of the encryption alone, while the result's e_id joins it to the
    // key's number.
    EXPECT_EQ(a.store_str(k_enc), "Lumifrayte");
    bool fb = false;
    EXPECT_TRUE(M_hash_multi_u64_get_bool(a.dev->driver_store, k_fallback, &fb) && fb);
    // Here the code is 0x0007. The same record sent with 0x0011 to the other reader leaves
    // emv_fallback unset, so the fallback flag in the record does not set it by itself.
    EXPECT_EQ(a.get("emv_fallback"), "chipmalfunction");
    EXPECT_EQ(a.get("e_id"), "Lumifrayte|09090909090909090909");
    // Spectrum Pro: the record comes as an NGA frame inside DFEE23.
    nga_dev s(QX_IDTECH_DEV_SPECTRUM_PRO);
    // An empty DFEE23 comes first and must be passed over; stopping at it would report the swipe
    // data as not found.
    EXPECT_EQ(s.start(result_sp(0x0011) + tlv("DFEE23", "") + tlv("DFEE23", sim::nga::frame(card))), 1);
    EXPECT_EQ(s.get("emv_fallback"), "<none>");
    EXPECT_EQ(s.get("e_trackdata").substr(0, 39), ";4761********0010=2512***************?|");

    struct row {
        const char *what;
        int         type;
        std::string answer;
        uint32_t    ifaces;
        QX_result_t res;
        const char *error;
    };
    // Framed once and used by the last row, which replaces the final byte of the frame with 0x04.
    // The card data inside stay intact, so only the check of the frame can find the damage.
    std::string frame_card = sim::nga::frame(card);
    // The failures follow the order of the answer: interface, acknowledging byte, length, format
    // byte, record. An error inside the record keeps the text of the card reader function, with a
    // prefix for the start.
    for (const auto &r : std::vector<row>{
             {"swipe not allowed", 5, result_aug(0x0011) + std::string("\x06\x00", 2) + card, 2, QX_RESULT_BADREAD,
              "Cancelling swipe because it exceeds the max number of allowed swipes"},
             {"no ACK", 5, result_aug(0x0011) + std::string("\x15\x00", 2) + card, 3, QX_RESULT_DEVICE_ERROR,
              "emv start magswipe response missing ACK"},
             {"too short", 5, result_aug(0x0011) + "\x06", 3, QX_RESULT_DEVICE_ERROR,
              "emv start magswipe response incorrectly formatted"},
             {"format", 5, result_aug(0x0011) + std::string("\x06\x00\x07", 3), 3, QX_RESULT_UNSUPPORTEDCARD,
              "emv start magswipe failed: card data type unsupported (0x07)"},
             {"record", 5, result_aug(0x0011) + std::string("\x06\x00\x80", 3), 3, QX_RESULT_DEVICE_ERROR,
              "emv start parse magswipe data failed: track status byte was missing"},
             {"no DFEE23", 4, result_sp(0x0011), 3, QX_RESULT_BADREAD, "emv start magstripe failed: swipe data not found"},
             {"corrupted", 4, result_sp(0x0011) + tlv("DFEE23", frame_card.substr(0, frame_card.size() - 1) + "\x04"), 3,
              QX_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted"}}) {
        SCOPED_TRACE(r.what);
        nga_dev d(r.type);
        EXPECT_EQ(d.start(r.answer, r.ifaces), 0);
        EXPECT_EQ(d.dev->result, r.res);
        EXPECT_EQ(d.error(), r.error);
    }
}

TEST(IdtechTxn, ContinueRequestAndResult)
{
    nga_dev d(QX_IDTECH_DEV_SPECTRUM_PRO);
    M_hash_multi_u64_insert_uint(d.dev->params, QX_PARAM_TRANTYPE, 1);
    // The amount comes from the driver store and is sent as twelve digits, so 2500 becomes
    // 000000002500.
    M_hash_multi_u64_insert_uint(d.dev->driver_store, k_amount, 2500);
    M_buf_t *b = M_buf_create();
    ASSERT_TRUE(QX_idtech_write_continue_payment(d.dev, b, k_amount));
    std::string hex = take(b);
    M_buf_cancel(b);
    sim::nga::txn_request req;
    // The second argument is false here and true for a start request, because the two begin with
    // different fields.
    ASSERT_TRUE(sim::nga::parse_txn_request(unhex(hex), false, true, &req));
    EXPECT_EQ(req.flag, 0);
    // The flag byte comes first and is 0, in agreement with req.flag above.
    EXPECT_EQ(hex.substr(0, 10), "00FFFF3100");
    auto t = tags_of(req);
    EXPECT_EQ(t["9F02"], "000000002500");
    EXPECT_EQ(t["DFEE1A"], "959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99");

    // Go online: chip data merged with what start kept; masked, encrypted,
    // DFEE25/26 and an empty 99 are left out.
    M_hash_multi_u64_insert_str(d.dev->driver_store, k_tlv, "9F0607A0000000041010");
    M_hash_multi_u64_insert_bool(d.dev->driver_store, k_active, true);
    std::string ans = result_sp(0x0004) + tlv("9F26", unhex("0102030405060708")) + tlv("99", "") +
                      tlv("5A", unhex(k_pan), true) + tlv("9F27", "\x80");
    EXPECT_TRUE(d.cont(ans));
    EXPECT_EQ(d.get("goonline"), "yes");
    EXPECT_EQ(d.get("needcomplete"), "yes");
    // Going online does not end the transaction: the complete step is still to come, so k_active
    // must survive.
    EXPECT_TRUE(d.has(k_active));
    std::string icc = d.get("icc");
    // The merged value is searched item by item, which leaves the order of the items open. The
    // kept AID and the new 9F26 and 9F27 must both be there.
    EXPECT_NE(icc.find("9F0607A0000000041010"), std::string::npos);
    EXPECT_NE(icc.find("9F26080102030405060708"), std::string::npos);
    EXPECT_NE(icc.find("9F270180"), std::string::npos);
    EXPECT_EQ(icc.find("DFEE25"), std::string::npos);
    // The card number came in marked as masked, so it must not reach the chip data for the host.
    EXPECT_EQ(icc.find(k_pan), std::string::npos);

    // The last field says whether k_active is still stored afterwards.
    struct row {
        uint16_t    code;
        bool        ok;
        QX_result_t res;
        const char *error;
        bool        active_after;
    };
    // Success and the PIN failure 0x1001 remove k_active; the decline, the timeout, the removed
    // card and the unexpected code leave it in place. Whoever changes this list has to keep the
    // two groups apart.
    for (const auto &r : std::vector<row>{{0x0000, true, QX_RESULT_SUCCESS, "<none>", false},
                                          {0x1001, false, QX_RESULT_BADPIN, "emv continue - bad or canceled PIN", false},
                                          {0x0003, false, QX_RESULT_CARDDECLINE, "emv continue - declined by card", true},
                                          {0x0008, false, QX_RESULT_TIMEOUT, "emv continue - timeout", true},
                                          {0x5025, false, QX_RESULT_CARDREMOVED, "emv continue - card removed prematurely", true},
                                          {0x7001, false, QX_RESULT_GENERICFAIL,
                                           "emv continue - unexpected error code 0x7001: PK BUFFER SIZE TOO BIG", true}}) {
        // A fresh device for each code, so neither k_active nor an earlier error carries over.
        SCOPED_TRACE(r.code);
        nga_dev e;
        M_hash_multi_u64_insert_bool(e.dev->driver_store, k_active, true);
        EXPECT_EQ(e.cont(result_aug(r.code) + std::string(1, '\0')), r.ok);
        EXPECT_EQ(e.dev->result, r.res);
        EXPECT_EQ(e.error(), r.error);
        EXPECT_EQ(e.has(k_active), r.active_after);
    }
}

TEST(IdtechTxn, CompleteRequestAndResult)
{
    // The field icc is the host's chip data as hex text, and out is the request expected, also as
    // hex text.
    struct row {
        const char *icc;
        bool        no_online;
        const char *out; // null: refused
    };
    // The first byte is 01, or 00 when no_online is set. A response code in 8A also yields DFEE1B
    // with three codes and two zero bytes: "00", "01", "05". The host's "02" takes the middle
    // place, giving 3030 3032 3035 0000, while "00" and "05" already stand in theirs. With
    // no_online, or without tag 8A, DFEE1B is left out. Lower-case hex is sent in upper case, and
    // a digit that is not hex refuses the request.
    for (const auto &r : std::vector<row>{
             {"8A023035", false, "018A023035" "DFEE1B08" "30303031" "3035" "0000" "DF1006656E66726573"},
             {"8A023030", false, "018A023030" "DFEE1B08" "3030" "3031" "3035" "0000" "DF1006656E66726573"},
             {"8A023032", false, "018A023032" "DFEE1B08" "3030" "3032" "3035" "0000" "DF1006656E66726573"},
             {"8a025a33", true, "008A025A33" "DF1006656E66726573"},
             {"", true, "00" "DF1006656E66726573"},
             {"91020102", false, "0191020102" "DF1006656E66726573"},
             {"8A02303Z", false, nullptr},
             {"8A0230", false, "018A0230" "DF1006656E66726573"}}) {
        SCOPED_TRACE(r.icc);
        nga_dev d;
        M_hash_multi_u64_insert_str(d.dev->driver_store, k_icc, r.icc);
        M_hash_multi_u64_insert_bool(d.dev->driver_store, k_noonline, r.no_online);
        M_buf_t *b = M_buf_create();
        EXPECT_EQ(QX_idtech_write_complete_payment(d.dev, b, k_icc, k_noonline), r.out != nullptr);
        if (r.out != nullptr) {
            EXPECT_EQ(take(b), r.out);
        } else {
            // A refused request leaves the buffer empty, so there is nothing that could be sent by
            // mistake.
            EXPECT_EQ(M_buf_len(b), 0u);
            EXPECT_EQ(d.dev->result, QX_RESULT_INVALIDUSE);
        }
        M_buf_cancel(b);
    }

    nga_dev d;
    M_hash_multi_u64_insert_bool(d.dev->driver_store, k_active, true);
    // The value of 8A is the two characters "00", so it appears as 3030. DFEE25 and the encrypted
    // track are dropped from the chip data handed back.
    EXPECT_TRUE(d.complete(result_aug(0x0002) + std::string(1, '\0') + tlv("8A", "00") + tlv("DFEE25", unhex("0002")) +
                           tlv("57", unhex(k_track), false, true)));
    EXPECT_EQ(d.get("icc"), "8A023030");
    // An approval ends the transaction, so the mark has to go.
    EXPECT_FALSE(d.has(k_active));
    EXPECT_NE(d.log().find("TXN RESULT: APPROVED"), std::string::npos);
    struct fail_row {
        uint16_t    code;
        QX_result_t res;
        const char *error;
    };
    // These four use the other reader's form, so the complete step is covered for both.
    for (const auto &r : std::vector<fail_row>{{0x0003, QX_RESULT_CARDDECLINE, "emv complete - transaction declined"},
                                               {0x0008, QX_RESULT_TIMEOUT, "emv complete - timeout"},
                                               {0x5025, QX_RESULT_CARDREMOVED, "emv complete - card removed prematurely"},
                                               {0x3002, QX_RESULT_GENERICFAIL,
                                                "emv complete - unexpected error code 0x3002: SMARTCARD FAIL"}}) {
        nga_dev e(QX_IDTECH_DEV_SPECTRUM_PRO);
        EXPECT_FALSE(e.complete(result_sp(r.code)));
        EXPECT_EQ(e.dev->result, r.res);
        EXPECT_EQ(e.error(), r.error);
    }
}

// A result is tied to its transaction by the amount sent and by the
// counter and unpredictable number of the transaction's first results; a
// value the result does not carry, or that the transaction does not know
// yet, decides nothing. Both readers' forms.
TEST(IdtechTxn, ResultTiedToItsTransaction)
{
    // Kept apart from the shared keys, since only the tests of tied results use it.
    constexpr uint64_t k_tie = 19;
    const std::string  own_amt = tlv("9F02", unhex("000000002500"));
    const std::string  atc     = tlv("9F36", unhex("0031"));
    const std::string  un      = tlv("9F37", unhex("5A6B7C8D"));
    // The values of first play the part of the start's result and may teach the transaction its
    // counter and number; final is the result then judged.
    struct row {
        const char *what;
        std::string first; // TLVs of the first result (start), "" for none
        std::string final; // TLVs of the result judged (complete)
        bool        ours;
    };
    for (int type : {QX_IDTECH_DEV_AUGUSTA, QX_IDTECH_DEV_SPECTRUM_PRO}) {
        // One contradicting value is enough to turn a result away: the fourth row has the right
        // 9F37 but counter 0032 instead of 0031. In the sixth row the first result carried no
        // counter, so 0032 has nothing to contradict and the result counts as its own.
        for (const row &r : std::vector<row>{
                 {"all three its own", own_amt + atc + un, own_amt + atc + un, true},
                 {"nothing to tie by", "", tlv("9F27", unhex("40")), true},
                 {"another amount", own_amt, tlv("9F02", unhex("000000001000")) + atc, false},
                 {"another counter", atc + un, tlv("9F36", unhex("0032")) + un, false},
                 {"another unpredictable number", atc + un, atc + tlv("9F37", unhex("01020304")), false},
                 {"counter unknown to the transaction", tlv("9F27", unhex("80")), tlv("9F36", unhex("0032")), true},
                 {"the counter alone, its own", atc, atc, true}}) {
            SCOPED_TRACE(std::string(r.what) + (type == QX_IDTECH_DEV_AUGUSTA ? " (Augusta)" : " (Spectrum Pro)"));
            nga_dev d(type);
            M_hash_multi_u64_insert_uint(d.dev->driver_store, k_amount, 2500);
            QX_idtech_tie_begin(d.dev, k_tie, k_amount);
            // The record is amount, counter and unpredictable number with "|" between. At the
            // beginning only the amount is known, and the other two places stay empty.
            EXPECT_EQ(d.store_str(k_tie), "000000002500||");
            // Builds the answer in the form of the reader under test and judges it. With final
            // false the result may still fill in the empty places of the record.
            auto judge = [&](uint16_t code, const std::string &tlvs, bool final) {
                std::string a = type == QX_IDTECH_DEV_AUGUSTA ? result_aug(code) + std::string(1, '\0') + tlvs
                                                              : result_sp(code) + tlvs;
                M_parser_t *p  = M_parser_create_const(reinterpret_cast<const unsigned char *>(a.data()), a.size(), 0);
                bool        ok = QX_idtech_tie_result(d.dev, p, final, "emv test", k_tie);
                // Judging only looks ahead: the function that processes the result afterwards has
                // to find it complete.
                EXPECT_EQ(M_parser_len(p), a.size()); // not moved
                M_parser_destroy(p);
                return ok;
            };
            // An empty first means that no earlier result came, so the record still holds the
            // amount alone.
            if (!r.first.empty()) {
                ASSERT_TRUE(judge(0x0010, r.first, false));
            }
            EXPECT_EQ(judge(0x0002, r.final, true), r.ours);
            // The log line must appear exactly when the result is turned away, as it is the only
            // trace of the skipped answer.
            EXPECT_EQ(d.log().find("of another transaction passed over") != std::string::npos, !r.ours);
        }
    }
}

// A result that carries nothing to tie it, while a result of an earlier
// transaction given up (sale 1, 10.00, counter 0031) may still come: what
// the wait of each exchange does with each kind of result, and whether the
// record of the result owed stands afterwards. The transaction waiting is
// 25.00 with counter 0032 (or 10.00 as well where the amounts are alike).
// Both readers' forms.
TEST(IdtechTxn, ResultStillOwedToAGivenUpTransaction)
{
    // Milliseconds, that is three minutes; after this time a result still owed is no longer
    // expected.
    constexpr uint64_t k_tie   = 19;
    constexpr uint64_t k_bound = 180000;
    using V                    = QX_idtech_verdict_t;
    // Short names keep the table below readable; S, C, F and N stand for the exchanges in the same
    // way.
    const V take = QX_IDTECH_RESULT_TAKE, pass = QX_IDTECH_RESULT_PASS, refuse = QX_IDTECH_RESULT_REFUSE;
    const auto S = QX_IDTECH_EXCH_START, C = QX_IDTECH_EXCH_CONTINUE, F = QX_IDTECH_EXCH_COMPLETE,
               N = QX_IDTECH_EXCH_NONE;
    // Carries neither amount, counter nor unpredictable number, so by itself it cannot be tied to
    // a transaction.
    const std::string tc = tlv("9F26", unhex("8877665544332211")) + tlv("9F27", unhex("40"));
    struct row {
        const char      *what;
        QX_idtech_exch_t owed;  // the exchange given up (NONE: nothing owed)
        QX_idtech_exch_t wait;  // the exchange whose result is awaited
        uint16_t         code;
        std::string      tlvs;
        const char      *own;   // the waiting transaction's tie values
        uint64_t         later; // ms between the give-up and the result
        V                want;
        bool             stands; // the record afterwards
        // A start given up while the reader only prompted (it showed no
        // card): nothing is owed.
        bool             prompting = false;
    };
    for (int type : {QX_IDTECH_DEV_AUGUSTA, QX_IDTECH_DEV_SPECTRUM_PRO}) {
        // The rows follow a few rules. An approval, a go-online or a card read that may be the one
        // owed is refused; a decline or failure is taken, as it approves nothing. A value that
        // fits only this transaction gets the result taken, and the record stands. One that fits
        // only the earlier transaction gets it passed over, and the record is settled. A result of
        // a kind that the owed exchange cannot give, such as go online while a complete is owed,
        // leaves the record standing.
        for (const row &r : std::vector<row>{
                 {"nothing owed: an approval is taken", N, F, 0x0002, tc, "000000002500|0032|", 0, take, false},
                 {"an approval that may be the one owed", F, F, 0x0002, tc, "000000002500|0032|", 0, refuse, false},
                 {"an offline approval that may be the one owed", C, C, 0x0000, tc, "000000002500||", 0, refuse,
                  false},
                 {"go online that may be the one owed", C, C, 0x0004, tc, "000000002500||", 0, refuse, false},
                 {"a card read that may be the one owed", S, S, 0x0010, tlv("4F", unhex("A0000000031010")),
                  "000000002500||", 0, refuse, false},
                 {"a card read after a start given up at the prompt", S, S, 0x0010,
                  tlv("4F", unhex("A0000000031010")), "000000002500||", 0, take, false, true},
                 {"a decline that may be the one owed", F, F, 0x0003, tlv("9F27", unhex("00")),
                  "000000002500|0032|", 0, take, false},
                 {"a failure that may be the one owed", F, F, 0x5025, "", "000000002500|0032|", 0, take, false},
                 {"an approval with this transaction's counter", F, F, 0x0002, tc + tlv("9F36", unhex("0032")),
                  "000000002500|0032|", 0, take, true},
                 {"an approval with this transaction's amount, not the other's", F, F, 0x0002,
                  tc + tlv("9F02", unhex("000000002500")), "000000002500|0032|", 0, take, true},
                 {"an approval with an amount both transactions have", F, F, 0x0002,
                  tc + tlv("9F02", unhex("000000001000")), "000000001000|0032|", 0, refuse, false},
                 {"an approval with the other transaction's counter", F, F, 0x0002, tc + tlv("9F36", unhex("0031")),
                  "000000002500|0032|", 0, pass, false},
                 {"an online approval in a start wait", F, S, 0x0002, tc, "000000002500||", 0, pass, false},
                 {"a decline in a start wait", F, S, 0x0003, "", "000000002500||", 0, pass, false},
                 {"a card read while a complete result is owed", F, S, 0x0010, tlv("4F", unhex("A0000000031010")),
                  "000000002500||", 0, take, true},
                 {"go online while a complete result is owed", F, C, 0x0004, tc, "000000002500||", 0, take, true},
                 {"an approval after the bound", F, F, 0x0002, tc, "000000002500|0032|", k_bound, take, false}}) {
            // The Spectrum Pro's reply header names the exchange: an
            // outcome in a start wait is a complete's reply there, passed
            // over before it is judged.
            if (type == QX_IDTECH_DEV_SPECTRUM_PRO && r.wait == S && r.code <= 0x0004)
                continue;
            SCOPED_TRACE(std::string(r.what) + (type == QX_IDTECH_DEV_AUGUSTA ? " (Augusta)" : " (Spectrum Pro)"));
            // Time is driven by the test, so the three-minute bound is reached by advancing the
            // clock and not by waiting. It is switched on before the device and the messaging
            // object exist.
            M_event_testclock_enable();
            nga_dev                d(type);
            QX_messaging_idtech_t *m = QX_messaging_idtech_create(d.dev);
            // Sale 1 gives up with its result pending.
            M_hash_multi_u64_insert_str(d.dev->driver_store, k_tie, "000000001000|0031|");
            if (r.owed != N) {
                // The order matters: first the exchange is sent, then the card is noted, then it
                // is given up. Without the middle step a start leaves nothing owed, as the row
                // with prompting shows.
                QX_idtech_owed_sent(m, r.owed);
                if (!r.prompting)
                    QX_idtech_owed_card(m);
                // Reads the tie values stored under k_tie at this moment. They have to be sale
                // 1's, because the same key is overwritten for the waiting transaction below.
                QX_idtech_owed_give_up(m, k_tie);
            }
            // Checked before the clock moves, so that a record missing from the outset is not
            // mistaken for one that ran out.
            EXPECT_EQ(QX_idtech_owed_stands(m, k_bound), r.owed != N && !r.prompting);
            if (r.later != 0)
                M_event_testclock_advance(r.later);
            // The transaction now waiting.
            M_hash_multi_u64_insert_str(d.dev->driver_store, k_tie, r.own);
            // Marks the new exchange as due; the check of m->owed.due below depends on it.
            QX_idtech_owed_sent(m, r.wait);
            std::string a = type == QX_IDTECH_DEV_AUGUSTA ? result_aug(r.code) + std::string(1, '\0') + r.tlvs
                                                          : result_sp(r.code) + r.tlvs;
            M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(a.data()), a.size(), 0);
            // Judges with the waiting transaction's values under k_tie and the earlier one's in
            // the owed record. Example: counter 0032 matches "000000002500|0032|" and differs from
            // the 0031 owed, so the result is taken.
            EXPECT_EQ(QX_idtech_judge_result(d.dev, m, p, r.wait, "emv test", k_tie, k_bound), r.want);
            EXPECT_EQ(M_parser_len(p), a.size()); // not moved
            M_parser_destroy(p);
            // After the advance by k_bound the record no longer stands, although no result was
            // matched to it.
            EXPECT_EQ(QX_idtech_owed_stands(m, k_bound), r.stands);
            // Taken or refused, the result awaited came; passed over, it is
            // still awaited.
            EXPECT_EQ(m->owed.due, r.want == pass ? static_cast<uint32_t>(r.wait) : 0u);
            // Only a refusal sets a failure on the device. The text names the cause, so the
            // operator's side can tell it from a decline.
            if (r.want == refuse) {
                EXPECT_EQ(d.dev->result, QX_RESULT_DEVICE_ERROR);
                EXPECT_EQ(d.error(), "emv test - result cannot be told from the one still owed to an earlier transaction");
            }
            // Nothing of the card in the log.
            EXPECT_EQ(d.log().find("8877665544332211"), std::string::npos);
            // Destroyed while its device still exists, since d goes only at the end of the round.
            // The clock is then released for the next one.
            QX_messaging_idtech_destroy(m);
            M_event_testclock_disable();
        }
    }
}

TEST(IdtechTxn, DisplayMessages)
{
    nga_dev d;
    QX_dev_set_current_language(d.dev, 1);
    M_list_u64_t *tags  = M_list_u64_create(0);
    M_list_str_t *texts = M_list_str_create(0);
    // Each entry is line, message code and text; the code -1 stands for free text. The four lines
    // cover a code without a message, free text and two codes with French texts.
    std::string   msg   = sim::nga::display_message({{1, 40, ""}, {2, -1, "HELLO"}, {3, 17, ""}, {4, 3, ""}}, "fr");
    M_parser_t   *p     = M_parser_create_const(reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), 0);
    ASSERT_TRUE(QX_nga_parse_output_message(p, d.dev, "emv start", tags, texts));
    M_parser_destroy(p);
    ASSERT_EQ(M_list_u64_len(tags), 4u);
    // A code without a message still adds an entry with tag 0, so tags and texts stay the same
    // length and can be read in step.
    EXPECT_EQ(M_list_u64_at(tags, 0), 0u);
    EXPECT_STREQ(M_list_str_at(texts, 0), "<NULL>");
    // Free text gets the tag 43 and keeps its own wording.
    EXPECT_EQ(M_list_u64_at(tags, 1), 43u);
    EXPECT_STREQ(M_list_str_at(texts, 1), "HELLO");
    EXPECT_STREQ(M_list_str_at(texts, 2), "ATTENDRE...");
    EXPECT_STREQ(M_list_str_at(texts, 3), "APPROUVE");
    // One status is reported for the whole message, not one per line.
    EXPECT_EQ(d.statuses, std::vector<int>{6});
    EXPECT_NE(d.log().find("[LCD line 2]: HELLO"), std::string::npos);

    struct row {
        std::string msg;
        const char *error;
    };
    // The messages carry explicit lengths because of their zero bytes. Length fields come low byte
    // first: 05 00 announces five bytes of language where only "ab" follows. The letters stand in
    // literals of their own, as a, b, A and B would otherwise be read as part of the hex escape
    // before them.
    for (const auto &r : std::vector<row>{
             {"\x01", "t: couldn't read length of language field from output message"},
             {std::string("\x05\x00" "ab", 4), "t: language field missing from output message"},
             {std::string("\x00\x00\x01", 3), "t: couldn't read length of display message field from output message"},
             {std::string("\x00\x00\x06\x00\x81\x03\x1C", 7), "t: output message ended before end of line"},
             {std::string("\x00\x00\x03\x00\x81\x03\x1D", 7), "t: display message code not terminated"},
             {std::string("\x00\x00\x05\x00\x01" "AB", 7), "t: display message string not terminated"},
             {std::string("\x00\x00\x03\x00\x01" "AB\x1C", 8), "t: display message string length invalid"},
             {std::string("\x00\x00\x04\x00\x81\x03\x1C\x00", 8), "t: length inconsistency detected in LCD output message"}}) {
        SCOPED_TRACE(r.error);
        nga_dev e;
        // Reuses p, which is destroyed at the end of each round. The two lists are shared as well,
        // so their contents mean nothing after this loop.
        p = M_parser_create_const(reinterpret_cast<const unsigned char *>(r.msg.data()), r.msg.size(), 0);
        EXPECT_FALSE(QX_nga_parse_output_message(p, e.dev, "t", tags, texts));
        EXPECT_EQ(e.dev->result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(e.error(), r.error);
        M_parser_destroy(p);
    }
    M_list_u64_destroy(tags);
    M_list_str_destroy(texts);

    // Checks the edges of the mapping: 39 still maps to itself and 40 to nothing, 64 and 67 map to
    // other tags, and 68 is again without one.
    EXPECT_EQ(QX_idtech_code_to_msgtag(39), 39);
    EXPECT_EQ(QX_idtech_code_to_msgtag(40), 0);
    EXPECT_EQ(QX_idtech_code_to_msgtag(64), 40);
    EXPECT_EQ(QX_idtech_code_to_msgtag(67), 39);
    EXPECT_EQ(QX_idtech_code_to_msgtag(68), 0);
    EXPECT_STREQ(QX_idtech_msgtag_to_str(40, 0), "TRY SWIPE AGAIN");
    // Tag 40 has no text in language 2 and gives "<NULL>", while an unknown language such as 3
    // falls back to English, as tag 9 shows.
    EXPECT_STREQ(QX_idtech_msgtag_to_str(40, 2), "<NULL>");
    EXPECT_STREQ(QX_idtech_msgtag_to_str(42, 1), "INSERER VOTRE CARTE");
    EXPECT_STREQ(QX_idtech_msgtag_to_str(9, 3), "ENTER PIN:");
    // Display modes have numbers of their own and need a separate mapping: 8 gives tag 3 and 4
    // gives tag 5.
    EXPECT_EQ(QX_idtech_display_mode_to_tag(d.dev, 8), 3);
    EXPECT_EQ(QX_idtech_display_mode_to_tag(d.dev, 4), 5);
    EXPECT_NE(d.log().find("[LCD command]: display language menu, get language selected by user"), std::string::npos);
}

} // namespace
