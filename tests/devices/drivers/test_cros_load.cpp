// CrOS EMV configuration loading through the framework (QX_dev_set_ld,
// QX_dev_load, QX_dev_get_loadidentifier) against the simulated reader's
// terminal, AID and key slot stores over USB HID.
#include "devices/drivers/support_cros.hpp"
#include "sim/cros_sim_pay.hpp"

#include <gtest/gtest.h>

#include <zorvane/qx_load.h>

#include <cstdio>
#include <string>
#include <vector>

using croslane::hidlane;
using croslane::val;
using sim::cros_profile;
using sim::crosw::hex;
using sim::crosw::tlv;
using sim::crosw::unhex;
using stub::recorder;
namespace ce = sim::crosemv;

namespace {

const char *const k_visa = "A0000000031010";
const char *const k_mc   = "A0000000041010";

std::string modulus(size_t hex_digits, char fill = 'C')
{
    std::string m(hex_digits, fill);
    m[0] = 'B';
    return m;
}

// Load data: one Visa AID (contact and contactless), one Mastercard AID
// (contact only), global fields and the given keys.
QX_load_t *make_load(const std::string &loadid, const std::vector<std::string> &indexes,
                     const std::string &mod = modulus(256))
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_LOADID, loadid.c_str(), 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_CURRENCYCODE, "0840", 0);
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_COUNTRYCODE, "0840", 0);
    QX_load_set_emvfield(ld, k_visa, QX_LOAD_EMV_AID_VERSION, "0096", 0);
    QX_load_set_emvfield(ld, k_visa, QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, "10.00", 0);
    QX_load_set_emvfield(ld, k_visa, QX_LOAD_EMV_NOCVM_LIMIT, "25.00", 1);
    QX_load_set_emvfield(ld, k_mc, QX_LOAD_EMV_AID_VERSION, "0002", 0);
    for (const auto &ix : indexes)
        QX_load_add_capk(ld, "A000000003", ix.c_str(), mod.c_str(), "03", "0123456789ABCDEF0123456789ABCDEF01234567");
    return ld;
}

struct rig {
    hidlane   l;
    ce::store st;
    rig() : l(cros_profile::chb2())
    {
        EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
        st.install(*l.rd);
    }
    void set(QX_load_t *ld)
    {
        recorder r;
        EXPECT_EQ(QX_dev_set_ld(l.dev, ld, false, recorder::cb, &r), QX_RESULT_SUCCESS);
        l.drive(r);
        QX_load_destroy(ld);
    }
    stub::answer load()
    {
        {
            std::lock_guard<std::mutex> g(st.mu);
            st.written.clear();
        }
        recorder r;
        EXPECT_EQ(QX_dev_load(l.dev, false, recorder::cb, &r), QX_RESULT_SUCCESS);
        return l.drive(r);
    }
    std::vector<std::pair<uint16_t, std::string>> writes()
    {
        std::lock_guard<std::mutex> g(st.mu);
        return st.written;
    }
    std::string loadid()
    {
        recorder r;
        EXPECT_EQ(QX_dev_get_loadidentifier(l.dev, recorder::cb, &r), QX_RESULT_SUCCESS);
        return val(l.drive(r), "loadid");
    }
};

// A reader slot holding an AID (or blank: 20 F's).
ce::aid_slot slot(const std::string &aid_hex)
{
    return ce::aid_slot{{{"9F06", unhex(aid_hex)}}};
}

// The element of an AID or terminal write's E1.
std::string e1_value(const std::string &data, const std::string &tag)
{
    return ce::find(ce::parse(ce::find(ce::parse(data), "E1")), tag);
}

std::string slot_of(const std::string &data)
{
    return hex(ce::find(ce::parse(ce::find(ce::parse(data), "E1")), "DF837C"));
}

} // namespace

// A first load fills the reader; a second one finds everything equal:
// no writes at all and the terminal tags left alone. The load identifier
// is kept.
TEST(CrosLoad, LoadThenAllEqual)
{
    rig r;
    {
        std::lock_guard<std::mutex> g(r.st.mu);
        r.st.aids = {slot("FFFFFFFFFFFFFFFFFFFF"), slot("FFFFFFFFFFFFFFFFFFFF"), slot("FFFFFFFFFFFFFFFFFFFF")};
    }
    r.set(make_load("CFG-7", {"92", "94"}));
    auto a = r.load();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto w = r.writes();
    // Two AIDs, two keys, the terminal tags.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0].first, 0x8272);
    EXPECT_EQ(slot_of(w[0].second), "00000001");
    EXPECT_EQ(hex(e1_value(w[0].second, "9F06")), k_visa);
    EXPECT_EQ(hex(e1_value(w[0].second, "9F1B")), "000003E8"); // 10.00
    EXPECT_EQ(hex(e1_value(w[0].second, "DF26")), "000000002500");
    EXPECT_EQ(hex(e1_value(w[0].second, "9F2A")), "03000000");
    // Mastercard without contactless configuration.
    EXPECT_EQ(slot_of(w[1].second), "00000002");
    EXPECT_EQ(hex(e1_value(w[1].second, "DF1B")), "70");
    EXPECT_EQ(hex(e1_value(w[1].second, "DF24")), "000000000000");
    EXPECT_FALSE(ce::has(ce::parse(ce::find(ce::parse(w[1].second), "E1")), "DF25"));
    EXPECT_EQ(w[2].first, 0x8286);
    EXPECT_EQ(hex(ce::find(ce::parse(w[2].second), "DF824A")), "00");
    EXPECT_EQ(hex(ce::find(ce::parse(w[2].second), "9F22")), "92");
    EXPECT_EQ(hex(ce::find(ce::parse(w[2].second), "DF8250")), "0400");
    EXPECT_EQ(w[4].first, 0x8272);
    EXPECT_EQ(e1_value(w[4].second, "9F4E"), "CFG-7");
    EXPECT_EQ(r.loadid(), "CFG-7");
    EXPECT_EQ(hex(r.st.value(2, "9F06")), "FFFFFFFFFFFFFFFFFFFF");

    auto b = r.load();
    EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
    EXPECT_TRUE(r.writes().empty());
    EXPECT_NE(r.l.log().find("Term params on device are already correct, skipping term param load"),
              std::string::npos);
}

// Two reader slots with the same configured AID: the second is blanked,
// as is a slot with an AID the load data does not hold.
TEST(CrosLoad, DuplicateAndForeignSlots)
{
    rig r;
    {
        std::lock_guard<std::mutex> g(r.st.mu);
        r.st.aids = {slot(k_visa), slot(k_visa), slot("A0000000651010"), slot(k_mc)};
    }
    r.set(make_load("X", {}));
    auto a = r.load();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    std::vector<std::string> slots;
    for (const auto &w : r.writes())
        if (w.first == 0x8272 && !e1_value(w.second, "DF837C").empty())
            slots.push_back(slot_of(w.second) + ":" + hex(e1_value(w.second, "9F06")));
    // Both AIDs stay where they are (only their tags are written).
    EXPECT_EQ(slots, (std::vector<std::string>{"00000001:", "00000004:", "00000002:FFFFFFFFFFFFFFFFFFFF",
                                               "00000003:FFFFFFFFFFFFFFFFFFFF"}));
}

// More AIDs than slots: the load fails before writing the AID that has no
// slot; what was written stays.
TEST(CrosLoad, MoreAidsThanSlots)
{
    rig r;
    {
        std::lock_guard<std::mutex> g(r.st.mu);
        r.st.aids = {slot("FFFFFFFFFFFFFFFFFFFF")};
    }
    r.set(make_load("X", {}));
    auto a = r.load();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), std::string("Can't load AID ") + k_mc +
                                   ", out of room. Only 1 AID's can be stored on this device");
    auto w = r.writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(hex(e1_value(w[0].second, "9F06")), k_visa);
}

// Key slots 0, 1 and 5 listed: 2, 3 and 4 are free first, the new key goes
// into slot 2, the foreign key in slot 5 is blanked with the blank key's
// check value; a 1984-bit modulus gives DF8250 07 C0.
TEST(CrosLoad, KeySlots)
{
    rig r;
    std::string m = modulus(496);
    {
        std::lock_guard<std::mutex> g(r.st.mu);
        r.st.aids      = {slot(k_visa), slot(k_mc)};
        r.st.capk_page = 2;
        for (auto [s, ix] : std::vector<std::pair<int, std::string>>{{0, "\x92"}, {1, "\x94"}})
            r.st.capks[s] = ce::capk_slot{unhex("A000000003"), ix, unhex("03"), unhex(m),
                                          unhex("0123456789ABCDEF0123456789ABCDEF01234567")};
        r.st.capks[5] = ce::capk_slot{unhex("A000000025"), "\x0F", unhex("03"), unhex("AB"), unhex("00")};
    }
    r.set(make_load("K", {"92", "94", "95"}, m));
    auto a = r.load();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    std::vector<std::string> keys;
    for (const auto &w : r.writes())
        if (w.first == 0x8286) {
            auto e = ce::parse(w.second);
            keys.push_back(hex(ce::find(e, "DF824A")) + ":" + hex(ce::find(e, "DF824B")) + ":" +
                           hex(ce::find(e, "9F22")) + ":" + hex(ce::find(e, "DF8250")) + ":" +
                           hex(ce::find(e, "DF824F")));
        }
    // The blank key's check value, from openssl as the oracle.
    std::string blank;
    if (FILE *f = popen("printf '\\000\\000\\000\\000\\000\\001\\003\\003' | openssl dgst -sha1 -r", "r")) {
        char buf[128] = {0};
        if (fgets(buf, sizeof(buf), f) != nullptr)
            blank = std::string(buf).substr(0, 40);
        pclose(f);
    }
    ASSERT_EQ(blank.size(), 40u);
    for (auto &c : blank)
        c = static_cast<char>(toupper(c));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], "02:A000000003:95:07C0:0123456789ABCDEF0123456789ABCDEF01234567");
    EXPECT_EQ(keys[1], "05:0000000000:01:0008:" + blank);
}

// The load identifier is kept only once the reader took the terminal
// write: after DE 1 the next load writes again.
TEST(CrosLoad, LoadidOnlyAfterTerminalWrite)
{
    rig r;
    {
        std::lock_guard<std::mutex> g(r.st.mu);
        r.st.aids       = {slot(k_visa), slot(k_mc)};
        r.st.fail_write = 2; // the AIDs, then the terminal write fails
    }
    std::string before = r.loadid();
    r.set(make_load("NEW-ID", {}));
    auto a = r.load();
    EXPECT_EQ(a.result, QX_RESULT_GENERICFAIL);
    EXPECT_EQ(val(a, "error"), "load failed, bad terminal parameter");
    EXPECT_EQ(r.loadid(), before);
    EXPECT_NE(r.l.log().find("status: invalid value"), std::string::npos);
    auto b = r.load();
    EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
    auto w = r.writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(e1_value(w.back().second, "9F4E"), "NEW-ID");
    EXPECT_EQ(r.loadid(), "NEW-ID");
}

// Amounts and currency exponents that do not fit their tag fail the load
// naming the tag, before that AID is written.
TEST(CrosLoad, NoWrappedAmounts)
{
    struct row {
        uint64_t    field;
        int         iface;
        const char *value;
        const char *tag;
    } rows[] = {
        {QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, 0, "42949672.96", "9F1B"}, // 2^32 cents
        {QX_LOAD_EMV_CURRENCYEXP, 0, "0F", "DF24"},                  // 25.00 with 15 decimals
        {QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, 1, "99999999999.99", "DF23"}, // 13 digits
    };
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.value);
        rig r;
        {
            std::lock_guard<std::mutex> g(r.st.mu);
            r.st.aids = {slot(k_visa), slot(k_mc)};
        }
        QX_load_t *ld = make_load("W", {});
        QX_load_set_emvfield(ld, k_visa, rw.field, rw.value, rw.iface);
        r.set(ld);
        auto a = r.load();
        EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
        EXPECT_NE(val(a, "error").find(rw.tag), std::string::npos) << val(a, "error");
        for (const auto &w : r.writes())
            EXPECT_NE(hex(e1_value(w.second, "9F06")), k_visa);
    }
}
