// RBA/UPP driver core: models, capability masks, firmware checks, the "loa"
// table, the amount message and the pole-display update (frames read back
// with the simulated terminal's framing).
#include "support/dev_stub.hpp"

#include "devices/drivers/rba/qx_rba.h"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every text goes through both lookups, so a row also shows that the other family answers 0 for
// it. Leading spaces, letter case and trailing text do not matter, as "  m3500" and "iMP627 v2"
// show. The longer name has to win over its prefix: " iSMP4x" gives 256, while "ISMP" gives 128.
TEST(RbaCore, Models)
{
    struct row {
        const char *text;
        int32_t     rba;
        int32_t     upp;
    } rows[] = {
        {"iPP320", 1, 0},      {" iSMP4x", 256, 0}, {"iSMPx", 128, 0},   {"ISMP", 128, 0},   {"iMP627 v2", 256, 0},
        {"iSC250", 4, 0},      {"iWL252", 2048, 0}, {"nothing", 0, 0},   {"", 0, 0},         {"Lane/8000", 0, 0},
        {"L3600", 0, 16},      {"lk2500", 0, 64},   {"S8000", 0, 1024},  {"  m3500", 0, 32},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(QX_rba_model_from_str(r.text), r.rba) << r.text;
        EXPECT_EQ(QX_upp_model_from_str(r.text), r.upp) << r.text;
    }
    // Null counts as an unknown model and must not be read as a string. It is asserted for the RBA
    // lookup only.
    EXPECT_EQ(QX_rba_model_from_str(nullptr), 0);
}

TEST(RbaCore, CapabilitiesAndFirmware)
{
    // Firmware can change an RBA mask: model 4 gains bit 0x800000 between 189999 and 190000. Model
    // 2048 has the same mask at 100000 and 230000, since 0x17ff74f & 0x17ff7cf is 0x17ff74f again.
    // Model 0 has no capabilities in either family.
    struct row {
        bool     upp;
        int32_t  model;
        uint32_t firmware;
        uint32_t mask;
    } rows[] = {
        {false, 4, 189999, 0x16ff7cf}, {false, 4, 190000, 0x1eff7cf}, {false, 2, 230000, 0x1eff74f},
        {false, 1, 230000, 0x16ff74f}, {false, 16, 230000, 0x16ff74f}, {false, 1024, 230000, 0x16d974f},
        {false, 2048, 230000, 0x17ff74f}, {false, 2048, 100000, 0x17ff74f & 0x17ff7cf},
        {false, 4096, 230000, 0x16c804f}, {false, 0, 230000, 0},
        {true, 2, 0, 0x1eff7ff},  {true, 16, 0, 0x1eff77f},   {true, 32, 0, 0x1fff7ff}, {true, 128, 0, 0x16ff77a},
        {true, 1024, 0, 0x16c007f}, {true, 4096, 0, 0x16ff77f}, {true, 0, 0, 0},
    };
    for (const auto &r : rows) {
        // The UPP lookup takes the model alone, so the firmware in those rows is 0 and shows up
        // only in the failure text.
        uint32_t got = r.upp ? QX_dev_upp_caps_for(r.model) : QX_dev_rba_caps_for(r.model, r.firmware);
        EXPECT_EQ(got, r.mask) << (r.upp ? "UPP " : "RBA ") << r.model << " " << r.firmware;
    }
    // Each version is judged by both families. For RBA this is no plain lower bound: 140000 and
    // 190003 pass, but 140004 and 190002 between them do not, nor does 1100000 above them. For UPP
    // the rows change once, between 50399 and 50400.
    struct fw {
        uint32_t n;
        bool     rba;
        bool     upp;
    } fws[] = {
        {139999, false, true}, {140000, true, true}, {140004, false, true}, {150102, false, true},
        {190002, false, true}, {190003, true, true}, {99999, false, true},  {50399, false, false},
        {50400, false, true},  {1100000, false, true},
    };
    for (const auto &f : fws) {
        EXPECT_EQ(QX_dev_rba_version_can_run_trans(f.n), f.rba) << f.n;
        EXPECT_EQ(QX_dev_upp_version_can_run_trans(f.n), f.upp) << f.n;
    }
    // Being supported is a weaker condition than being able to run transactions: RBA supports
    // 100000, yet 139999 above still cannot run one.
    EXPECT_TRUE(QX_dev_rba_version_is_supported(100000));
    EXPECT_FALSE(QX_dev_rba_version_is_supported(99999));
    EXPECT_FALSE(QX_dev_upp_version_is_supported(50399));
}

TEST(RbaCore, LoaTable)
{
    const std::string head = "id,termtype,termcaps,addltermcaps,pinbypass\n";
    // One table is compared in full to pin the column order and the row format. The loop below
    // checks only the header and the number of rows.
    char             *t    = QX_dev_rba_loa_table(467, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), head + "1C,22,E0F8C8,F000F0A001,yes\n2C,22,E0B8C8,F000F0A001,no\n"
                                     "6C,22,E008C8,F000F0A001,no\n11C,22,E028C8,F000F0A001,no\n");
    // The table is handed over to the caller, who releases it with M_free.
    M_free(t);
    // The row count depends on the kernel and, for RBA, on the model: kernel 538 gives 6 rows on
    // model 4 but 3 on model 4096. Kernel 838 is refused by RBA and accepted by UPP, and 467 the
    // other way round. UPP takes 838 and 83800 alike, but 9060 is refused although 906 passes.
    struct row {
        bool     upp;
        uint32_t kernel;
        int32_t  model;
        size_t   rows; // -1 as SIZE_MAX: unsupported
    } rows[] = {
        {false, 538, 4, 6}, {false, 538, 4096, 3}, {false, 526, 1, 5}, {false, 526, 4096, 3}, {false, 838, 1, SIZE_MAX},
        {true, 838, 2, 4},  {true, 83800, 2, 4},   {true, 90100, 2, 8}, {true, 904, 2, 6},    {true, 906, 2, 7},
        {true, 467, 2, SIZE_MAX}, {true, 9060, 2, SIZE_MAX},
    };
    for (const auto &r : rows) {
        char *s = r.upp ? QX_dev_upp_loa_table(r.kernel, r.model) : QX_dev_rba_loa_table(r.kernel, r.model);
        if (r.rows == SIZE_MAX) {
            EXPECT_EQ(s, nullptr) << r.kernel;
            // An unsupported kernel returns null, so the row has to end here, before a std::string
            // is built from the pointer.
            continue;
        }
        ASSERT_NE(s, nullptr) << r.kernel;
        std::string str(s);
        EXPECT_EQ(str.compare(0, head.size(), head), 0);
        // The header ends in a newline too, hence the one added: 4 data rows make 5 newlines. A
        // last row without its newline would fail here.
        EXPECT_EQ(static_cast<size_t>(std::count(str.begin(), str.end(), '\n')), r.rows + 1) << r.kernel;
        M_free(s);
    }
}

// The "13." message from the operation's keys: the placeholder for $0 where
// the type asks for it (123 cents without a load), "-" on old RBA firmware.
TEST(RbaCore, AmountMessage)
{
    // Amounts are padded to three digits, so 9 becomes "009" and 100 stays as it is. The minus
    // sign belongs to type 2 below firmware 220000; type 1 at 159999 goes without it. A zero
    // amount stays "000" for types 3, 4 and 11 but becomes 123 for types 1 and 2.
    struct row {
        bool        upp;
        uint32_t    type;
        uint64_t    amount;
        uint32_t    firmware;
        const char *out; // nullptr: refused
    } rows[] = {
        {false, 2, 0, 219999, "13.-123"}, {false, 2, 0, 220000, "13.123"}, {false, 2, 500, 219999, "13.-500"},
        {false, 1, 9, 230000, "13.009"},  {false, 1, 99, 230000, "13.099"}, {false, 1, 100, 230000, "13.100"},
        {false, 1, 0, 230000, "13.123"},  {false, 1, 0, 159999, "13.123"}, {false, 3, 0, 230000, "13.000"},
        {false, 4, 0, 230000, "13.000"},  {false, 11, 0, 230000, "13.000"}, {false, 0, 5, 230000, nullptr},
        {true, 2, 0, 0, "13.123"},        {true, 9, 0, 0, "13.123"},        {true, 7, 12, 0, "13.012"},
        {true, 3, 0, 0, "13.000"},        {true, 0, 0, 0, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + "/" + std::to_string(r.amount) + "/" + std::to_string(r.firmware));
        // The lambda holds the row by reference, so it has to finish before the loop moves on to
        // the next one.
        stub::on_loop([&] {
            QX_dev_funcs_t f   = stub::funcs();
            QX_dev_t      *dev = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
            // The driver state lives on the stack and the device only borrows it, which is why
            // driver_data is set back to null before dev_free.
            QX_dev_rba_t   priv{};
            priv.firmware    = r.firmware;
            dev->driver_data = &priv;
            // For type 0 the key is present with the value 0, so these rows show that a stored
            // zero is refused, not just a missing key.
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_TRANTYPE, r.type);
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_AMOUNT, r.amount);
            M_buf_t *b  = M_buf_create();
            bool     ok = r.upp ? QX_dev_upp_format_amount_message(dev, b) : QX_dev_rba_format_amount_message(dev, b);
            EXPECT_EQ(ok, r.out != nullptr);
            if (ok) {
                // The length is passed along, so the comparison does not depend on a terminator in
                // the buffer.
                EXPECT_EQ(std::string(M_buf_peek(b), M_buf_len(b)), r.out);
            } else {
                // A refusal returns false and also leaves the result code and the error text on
                // the device, where the caller finds the reason.
                EXPECT_EQ(dev->result, QX_RESULT_INVALIDUSE);
                EXPECT_STREQ(M_hash_dict_get_direct(dev->result_dict, "error"), "Failed to determine transaction type");
            }
            M_buf_cancel(b);
            dev->driver_data = nullptr;
            zorvane::qx::dev_free(dev);
        });
    }
}

// The pole line of a sale is stored for the set-pole-line machine only on a
// model with a pole display.
TEST(RbaCore, PoleMessage)
{
    // 1234 cents become "$12.34". Type 9 with no amount has an empty line, which still counts as
    // stored: the function returns true and both keys exist.
    struct row {
        bool        upp;
        int32_t     model;
        uint32_t    type;
        uint64_t    amount;
        bool        stored;
        const char *text;
    } rows[] = {
        {false, 2, 1, 1234, true, "PURCHASE $12.34"},
        {false, 2, 9, 0, true, ""},
        {false, 1, 1, 1234, false, nullptr},
        {true, 0, 1, 1234, false, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.model));
        stub::on_loop([&] {
            QX_dev_funcs_t f   = stub::funcs();
            QX_dev_t      *dev = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
            QX_dev_rba_t   priv{};
            priv.model       = r.model;
            dev->driver_data = &priv;
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_TRANTYPE, r.type);
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_AMOUNT, r.amount);
            // The return value has to agree with the store: both pole keys are there after true,
            // and neither after false.
            EXPECT_EQ(r.upp ? QX_dev_upp_gen_pole_message(dev) : QX_dev_rba_gen_pole_message(dev), r.stored);
            const char *text = nullptr;
            uint64_t    var  = 0;
            EXPECT_EQ(M_hash_multi_u64_get_str(dev->driver_store, QX_RBA_PARAM_POLE_TEXT, &text), r.stored);
            EXPECT_EQ(M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_POLE_VAR, &var), r.stored);
            if (r.stored) {
                EXPECT_STREQ(text, r.text);
                EXPECT_EQ(var, 120u);
            }
            dev->driver_data = nullptr;
            zorvane::qx::dev_free(dev);
        });
    }
}

// The pole text is checked before anything is stored or sent: a text with a
// frame or field character leaves the frames unchanged.
TEST(RbaCore, UpdatePole)
{
    // Some literals are split because a hex escape takes in all the hex digits that follow:
    // "\x03b" would be the single character 0x3b, not ETX and a "b".
    struct row {
        const char *what;
        int32_t     model;
        const char *text;
        QX_result_t code;
        const char *sent; // payload, nullptr: nothing
    } rows[] = {
        {"iPP350", 2, "Total $1.00", QX_RESULT_SUCCESS, "28.90000104Total $1.00"},
        {"empty clears", 2, "", QX_RESULT_SUCCESS, "15.8"},
        {"iPP320 has none", 1, "x", QX_RESULT_FUNCNOTSUPPORTED, nullptr},
        {"ETX in the text", 2, "a\x03" "b", QX_RESULT_INVALIDUSE, nullptr},
        {"STX in the text", 4, "\x02" "11.", QX_RESULT_INVALIDUSE, nullptr},
        {"FS in the text", 4, "a\x1c" "b", QX_RESULT_INVALIDUSE, nullptr},
        {"GS in the text", 4, "a\x1d", QX_RESULT_INVALIDUSE, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        stub::on_loop([&] {
            QX_dev_funcs_t f   = stub::funcs();
            QX_dev_t      *dev = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
            QX_dev_rba_t   priv{};
            priv.model       = r.model;
            dev->driver_data = &priv;
            // This call only checks and stores the text and arms the timer. The frame is written
            // by the callback, which the test runs by hand below.
            EXPECT_EQ(QX_dev_rba_update_pole(dev, r.text), r.code);
            const char *stored = nullptr;
            EXPECT_EQ(M_hash_multi_u64_get_str(dev->driver_store, QX_RBA_PARAM_POLE_TEXT, &stored),
                      r.code == QX_RESULT_SUCCESS);
            if (r.code == QX_RESULT_SUCCESS) {
                EXPECT_NE(priv.pole_timer, nullptr);
                QX_dev_rba_update_pole_cb(dev); // what the zero-delay timer runs
            }
            std::string w(M_buf_peek(dev->write_buf), M_buf_len(dev->write_buf));
            // Refused rows must leave the write buffer empty, not merely without a complete frame.
            EXPECT_EQ(w, r.sent != nullptr ? sim::wire::frame(r.sent) : "");
            // The callback takes the text out of the store once it is used; a refused text was
            // never put there. Either way nothing remains for a later update to send again.
            EXPECT_FALSE(M_hash_multi_u64_get_str(dev->driver_store, QX_RBA_PARAM_POLE_TEXT, &stored));
            // The timer is dropped while the driver state and the device still exist, as a pending
            // one could otherwise run against a freed device.
            zorvane::qx::timer_drop(&priv.pole_timer);
            dev->driver_data = nullptr;
            zorvane::qx::dev_free(dev);
        });
    }
}

} // namespace
