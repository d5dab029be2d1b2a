// NEO transaction results without a connection: DFEE25 codes and DFEE02 /
// FFEE1F error records turned into device results, "error" texts, EMV
// statuses and flags.
#include "devices/drivers/support_neo_bare.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace neobare;

namespace {

// Runs neo_check_result on a device without a connection and gathers what it leaves behind. One
// object serves many rows, because each run first clears the result, the error and the statuses of
// the one before.
struct checker {
    bare_dev         d;
    std::vector<int> statuses;

    explicit checker(int model = NEO_MODEL_VP5300) : d(model)
    {
        // A lambda without captures is needed for a plain function pointer, so the object travels
        // through the thunk. The device therefore holds this object's address, and a checker must
        // not be copied or moved.
        d.dev->status_cb    = [](int s, void *t) { static_cast<checker *>(t)->statuses.push_back(s); };
        d.dev->status_thunk = this;
    }

    // Everything one run produced, apart from the statuses, which stay in the checker until the
    // next run.
    struct outcome {
        bool        ok;
        QX_result_t result;
        std::string error;
        uint16_t    code;
    };

    // A null tag gives an empty record set, the case of a reader that sent no result. That differs
    // from a tag with an empty value, which is in the set but holds nothing.
    outcome run(uint32_t iface, const char *tag, const char *value, QX_result_t before = QX_RESULT_SUCCESS)
    {
        d.reset_result();
        // Set after the reset, which would otherwise wipe the starting result asked for by the
        // caller.
        d.dev->result = before;
        statuses.clear();
        // Tags are looked up without regard to case.
        M_hash_dict_t *rdr = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
        if (tag != nullptr)
            M_hash_dict_insert(rdr, tag, value);
        // A value none of the rows expects. Rows that expect 0 thereby prove that the function
        // writes the code itself, on its failure paths as well.
        uint16_t code = 0xBEEF;
        bool     ok   = neo_check_result(d.dev, iface, rdr, &code);
        M_hash_dict_destroy(rdr);
        // Read once the records are destroyed, so an error text that quotes a record, such as
        // "(001)", has to be held by the device.
        return outcome{ok, static_cast<QX_result_t>(d.dev->result), d.get("error"), code};
    }
};

} // namespace

// The code has to be four hex digits, and bits 8 and 9 are cleared before it is looked up or
// returned: 0x1234 & 0xFCFF = 0x1034, and 0110 and 0310 both become 0010. Bit 15 does count, since
// 8003 passes where 0003 is a decline.
TEST(NeoResult, EmvResultCodes)
{
    struct row {
        const char *value;
        bool        ok;
        QX_result_t result;
        // Compared in full, trailing blanks included. Codes that could be read give the bare text;
        // only a missing or malformed code puts "Transaction failed: " in front.
        const char *error;
        uint16_t    code;
        // The one EMV status expected during the run, with 0 for none.
        int         status;
    } rows[] = {
        {"0010", true, QX_RESULT_SUCCESS, "<none>", 0x0010, 0},
        {"0110", true, QX_RESULT_SUCCESS, "<none>", 0x0010, 0}, // bits 8 and 9 carry nothing
        {"0310", true, QX_RESULT_SUCCESS, "<none>", 0x0010, 0},
        {"0004", true, QX_RESULT_SUCCESS, "<none>", 0x0004, 0},
        {"8003", true, QX_RESULT_SUCCESS, "<none>", 0x8003, 0},
        {"0001", false, QX_RESULT_CARDDECLINE, "Declined offline by card", 0x0001, 0},
        {"0003", false, QX_RESULT_DECLINE, "Declined", 0x0003, 0},
        {"5023", false, QX_RESULT_CARDAPPBLOCKED, "Card blocked", 0x5023, 11},
        {"5025", false, QX_RESULT_CARDREMOVED, "Card removed early", 0x5025, 0},
        {"007E", false, QX_RESULT_FAILURE_CLESS, "Tap failure     ", 0x007E, 10},
        {"3007", false, QX_RESULT_BADREAD, "Bad swipe", 0x3007, 12},
        {"5006", false, QX_RESULT_FAILURE_ICC, "Missing manadatory object", 0x5006, 0},
        {"1234", false, QX_RESULT_GENERICFAIL, "Generic failure", 0x1034, 0},
        {"FFFF", false, QX_RESULT_GENERICFAIL, "Generic failure", 0xFCFF, 0},
        {"001", false, QX_RESULT_GENERICFAIL, "Transaction failed: Invalid EMV result code (001)", 0, 0},
        {"00100", false, QX_RESULT_GENERICFAIL, "Transaction failed: Invalid EMV result code (00100)", 0, 0},
        {"00G1", false, QX_RESULT_GENERICFAIL, "Transaction failed: Error decoding EMV result code", 0, 0},
        {"", false, QX_RESULT_GENERICFAIL, "Transaction failed: Missing EMV result code", 0, 0},
        {nullptr, false, QX_RESULT_GENERICFAIL, "Transaction failed: Missing EMV result code", 0, 0},
    };
    checker c;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(none)");
        // Swipe and contact read DFEE25 alike.
        for (uint32_t iface : {1u, 2u}) {
            // The null value of the last row also drops the tag, so that row tests a missing
            // record and the row above it an empty one. Both must end the same way.
            auto o = c.run(iface, r.value != nullptr ? "DFEE25" : nullptr, r.value);
            EXPECT_EQ(o.ok, r.ok);
            EXPECT_EQ(o.result, r.result);
            EXPECT_EQ(o.error, r.error);
            EXPECT_EQ(o.code, r.code);
            // Compares the whole list, so a status sent twice fails just like a wrong one.
            EXPECT_EQ(c.statuses, r.status != 0 ? std::vector<int>{r.status} : std::vector<int>{});
        }
    }
    // Kept out of the table because it leaves more than a result. The check passes, so a caller
    // learns that the card has to be swiped from emv_fallback and not from the return value.
    auto o = c.run(2, "DFEE25", "0007");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(c.d.get("emv_fallback"), "chipmalfunction");
    EXPECT_NE(c.d.log().find("Received DFEE25 response code 0007: MSR FALLBACK"), std::string::npos);
}

// A record is four bytes in hex: error code, two bytes of card status word, RF state. "206A8205"
// reads as code 20, word 6A82 (File not found) and state 05. Code 20 takes its text from the word
// and falls back to "Tap failure" when the word has none.
TEST(NeoResult, ContactlessErrorRecords)
{
    struct row {
        const char *what;
        const char *tag;
        // Having no record at all is what counts as success here; a record of zeros is still a
        // failure. "210000" is one byte short and is refused as a whole, so its leading 21 does
        // not bring up the "two cards" result or its status 10.
        const char *value;
        bool        ok;
        QX_result_t result;
        const char *error;
        int         status;
    } rows[] = {
        {"none", nullptr, nullptr, true, QX_RESULT_SUCCESS, "<none>", 0},
        {"two cards", "DFEE02", "21000000", false, QX_RESULT_FAILURE_CLESS_2PCARD,
         "Transaction failed: Multiple cards detected", 10},
        {"status word", "DFEE02", "206A8200", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: File not found", 0},
        {"9000 has no text", "DFEE02", "20900000", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Tap failure", 0},
        {"61xx has no text", "DFEE02", "20611000", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Tap failure", 0},
        {"920x has no text", "DFEE02", "20920900", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Tap failure", 0},
        {"9210 has", "DFEE02", "20921000", false, QX_RESULT_FAILURE_CLESS,
         "Transaction failed: Insufficient memory. No more storage available", 0},
        {"unlisted word", "DFEE02", "20123400", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Tap failure", 0},
        {"dash kept", "DFEE02", "2069F100", false, QX_RESULT_FAILURE_CLESS,
         "Transaction failed: Permission Denied \xE2\x80\x93 Missing Privilege", 0},
        {"insert", "DFEE02", "02000000", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Insert card", 17},
        {"expired", "DFEE02", "26000000", false, QX_RESULT_EXPIRED, "Transaction failed: Card expired", 8},
        {"over limit", "DFEE02", "22000000", false, QX_RESULT_CLESS_OVERLIMIT,
         "Transaction failed: Amount exceeds contactless limit", 0},
        // The reader's table: 42 ends as a cancel, 2C as the card's decline.
        {"declined by card", "DFEE02", "42000000", false, QX_RESULT_CANCEL,
         "Transaction failed: Transaction declined by card", 0},
        {"canceled 2C", "DFEE02", "2C000000", false, QX_RESULT_CARDDECLINE, "Transaction failed: Transaction canceled",
         0},
        {"canceled 2D", "DFEE02", "2D000000", false, QX_RESULT_CANCEL, "Transaction failed: Transaction canceled", 0},
        {"unlisted code", "DFEE02", "99000000", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Unknown error", 0},
        // Codes the table leaves out never pass for success.
        {"code 00", "DFEE02", "00000000", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Tap failure", 0},
        {"code 23", "DFEE02", "23000000", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Tap failure", 0},
        {"code 43", "DFEE02", "43000001", false, QX_RESULT_FAILURE_CLESS, "Transaction failed: Tap failure", 0},
        {"NEO1 record", "FFEE1F", "21000000", false, QX_RESULT_FAILURE_CLESS_2PCARD,
         "Transaction failed: Multiple cards detected", 10},
        {"short", "DFEE02", "210000", false, QX_RESULT_GENERICFAIL,
         "Transaction failed: Invalid error code data, unknown error", 0},
        {"not hex", "DFEE02", "21ZZ0000", false, QX_RESULT_GENERICFAIL,
         "Transaction failed: Invalid error code data, unknown error", 0},
    };
    checker c;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        auto o = c.run(4, r.tag, r.value);
        EXPECT_EQ(o.ok, r.ok);
        EXPECT_EQ(o.result, r.result);
        EXPECT_EQ(o.error, r.error);
        // Contactless records carry no DFEE25 code, so the result is 0 and not the starting value.
        EXPECT_EQ(o.code, 0u);
        EXPECT_EQ(c.statuses, r.status != 0 ? std::vector<int>{r.status} : std::vector<int>{});
    }
    // Run once more for the log, this time with a last byte other than 0 so that the RF state
    // lines have something to show.
    c.run(4, "DFEE02", "206A8205");
    std::string log = c.d.log();
    EXPECT_NE(log.find("RF State Code: 05"), std::string::npos);
    EXPECT_NE(log.find("RF State: GEN AC"), std::string::npos);
    EXPECT_NE(log.find("Device returned error code 20 (File not found)"), std::string::npos);
}

// The same declined record, code 42, is judged by card brand and transaction type. Only a
// Mastercard refund (type 2) turns it into a success; changing either of the two brings back the
// cancel.
TEST(NeoResult, MastercardRefundDecline)
{
    checker c;
    neo_data_t *d = neo_data(c.d.dev);
    struct row {
        const char *what;
        int         mastercard;
        uint64_t    trantype;
        bool        ok;
        QX_result_t result;
    } rows[] = {
        {"mastercard refund", 1, 2, true, QX_RESULT_SUCCESS},
        {"mastercard purchase", 1, 1, false, QX_RESULT_CANCEL},
        {"visa refund", 0, 2, false, QX_RESULT_CANCEL},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        d->mastercard     = r.mastercard;
        // Cleared for each row, so a 1 found afterwards was set by this run.
        d->refund_decline = 0;
        // The brand and the type are in place before run() resets the device's result, so that
        // reset must not touch the driver's own data.
        M_hash_multi_u64_insert_uint(c.d.dev->driver_store, NEO_KEY_TRANTYPE, r.trantype);
        auto o = c.run(4, "DFEE02", "42000000");
        EXPECT_EQ(o.ok, r.ok);
        EXPECT_EQ(o.result, r.result);
        // The flag keeps the decline visible although the result now says success.
        EXPECT_EQ(d->refund_decline, r.ok ? 1 : 0);
    }
}
