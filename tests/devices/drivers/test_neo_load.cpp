// The NEO configuration load against the simulated reader and its
// configuration store: clearing, the magnetic-stripe-only load, the CVM
// check of the configuration level, CA keys, contact AIDs, contactless
// groups and AIDs, and the load identifier, which only a whole load moves.
#include "devices/drivers/support_neo_lane.hpp"

#include <zorvane/qx_load.h>

#include <algorithm>
#include <functional>

using namespace neolane;
namespace wire = sim::neo;

namespace {

const char *const k_visa = "A0000000031010";
const char *const k_mc   = "A0000000041010";

// Hands the driver a load filled in by the caller. The load is destroyed only once the callback
// has answered, so the driver never works on a freed one while the request is pending.
void set_load(lane &l, const std::function<void(QX_load_t *)> &fill)
{
    QX_load_t *ld = QX_load_create();
    fill(ld);
    recorder r;
    ASSERT_EQ(QX_dev_set_ld(l.dev, ld, false, recorder::cb, &r), QX_RESULT_SUCCESS);
    EXPECT_EQ(lane::wait(r).result, QX_RESULT_SUCCESS);
    QX_load_destroy(ld);
}

// Runs one load to its end and returns the answer. The recorder lives on this stack frame, so the
// wait must finish before the function returns.
answer load(lane &l)
{
    recorder r;
    EXPECT_EQ(QX_dev_load(l.dev, true, recorder::cb, &r), QX_RESULT_SUCCESS);
    return lane::wait(r);
}

// Commands the reader got from index `from` on. Callers take `from` from requests().size(), so
// commands() must hold one entry per request; an index past its end would make the range invalid.
std::vector<uint16_t> since(lane &l, size_t from)
{
    auto c = l.commands();
    return std::vector<uint16_t>(c.begin() + static_cast<long>(from), c.end());
}

// Requests with the given command, in sending order. `from` counts requests of every kind, not
// just those of this command.
std::vector<wire::request> sent(lane &l, uint16_t command, size_t from)
{
    std::vector<wire::request> out;
    auto                       all = l.reader->requests();
    for (size_t i = from; i < all.size(); i++)
        if (all[i].command == command)
            out.push_back(all[i]);
    return out;
}

// A 128-byte key.
const std::string k_mod = std::string(254, 'C') + "01";

// Fills in a whole configuration. A null AID marks terminal-wide fields. For AID fields the last
// argument picks the interface: 1 ends up in the contactless groups and AIDs, 0 in the contact
// AIDs. The default level 2C fits the default capabilities E028C8, which allow signature but no
// PIN.
void full(QX_load_t *ld, const char *loa = "2C", const char *termcaps = "E028C8")
{
    QX_load_set_emvfield(ld, nullptr, 30, loa, 0);
    QX_load_set_emvfield(ld, nullptr, 9, termcaps, 0);
    QX_load_set_emvfield(ld, nullptr, 3, "840", 0);
    QX_load_set_emvfield(ld, nullptr, 8, "22", 0);
    QX_load_set_emvfield(ld, nullptr, 31, "LOAD-NEW", 0);
    for (const char *aid : {k_visa, k_mc}) {
        QX_load_set_emvfield(ld, aid, 1, "CARD", 1);
        QX_load_set_emvfield(ld, aid, 9, "E028C8", 1);
        QX_load_set_emvfield(ld, aid, 18, "0010000000", 1);
    }
    // A TAC Default whose text holds the TAC Deny's tag and length.
    QX_load_set_emvfield(ld, k_mc, 16, "DF81210599", 1);
    // Only Visa gets contact fields, which is why FullLoad finds one contact AID but two
    // contactless ones.
    QX_load_set_emvfield(ld, k_visa, 1, "VISA", 0);
    QX_load_set_emvfield(ld, k_visa, 20, "008C", 0);
    QX_load_add_capk(ld, "A000000003", "92", k_mod.c_str(), "03", "0123456789012345678901234567890123456789");
}

} // namespace

TEST(NeoLoad, MagneticStripeOnlyWithoutConfigurationLevel)
{
    lane l(sim::neo_profile_of("VP3300OEM"));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    set_load(l, [](QX_load_t *ld) {
        QX_load_set_emvfield(ld, nullptr, 3, "840", 0);
        QX_load_set_emvfield(ld, nullptr, 31, "LOAD-MSR", 0);
    });
    // Counted after the open and the set, so that only the load's own traffic is compared.
    size_t from = l.reader->requests().size();
    answer a    = load(l);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error") << l.log();
    // Cleared (four known AIDs disabled; nothing to clear answers 0x60,
    // 0x4B and 0x0A), then the two magnetic-stripe parts, nothing else.
    EXPECT_EQ(since(l, from), (std::vector<uint16_t>{0x0101, 0x0409, 0x6005, 0xD005, 0x6009, 0x0305, 0x0404, 0x0404,
                                                     0x0404, 0x0404, 0x6002, 0x0400, 0x6006}));
    auto s = l.reader->store();
    // The identifier is stored as the hex of its ASCII text: 4C4F4144 is "LOAD", 2D the dash,
    // 4D5352 "MSR".
    EXPECT_EQ(wire::tlv_value(s.contact_config, "9F4E"), "4C4F41442D4D5352");
    EXPECT_EQ(wire::tlv_value(s.contact_config, "DFEF52"), "00"); // NEO1
    EXPECT_EQ(wire::tlv_value(s.cless_config, "FFEE1D"), "06032A0C31");
    EXPECT_EQ(l.info("loadid"), "LOAD-MSR");
    recorder r;
    ASSERT_EQ(QX_dev_get_loadidentifier(l.dev, recorder::cb, &r), QX_RESULT_SUCCESS);
    EXPECT_EQ(val(lane::wait(r), "loadid"), "LOAD-MSR");
}

// The second byte of the capabilities decides: 0x80, 0x40 and 0x10 are PIN methods, 0x20 is
// signature. Level 1C needs both kinds, 2C signature without PIN, 3C PIN without signature, 4C
// neither. For 1C, B8 (1011 1000) is refused although two PIN bits are set, because online PIN
// (0x40) is missing; F8 adds just that bit and passes.
TEST(NeoLoad, ConfigurationLevelAgainstCvmMethods)
{
    struct row {
        const char *loa;
        const char *caps;
        const char *error;
    } rows[] = {
        {"2C", "E0B8C8", "Device cannot support PIN CVM. Please disable Online/Offline PIN in merchant EMV settings"},
        {"2C", "E008C8", "Device requires signature CVM. Please enable Signature in merchant EMV settings"},
        {"1C", "E0B8C8", "Device requires PIN CVM. Please enable Online/Offline PIN in merchant EMV settings"},
        {"1C", "E0D8C8", "Device requires signature CVM. Please enable Signature in merchant EMV settings"},
        {"3C", "E0F8C8", "Device cannot support signature CVM. Please disable Signature in merchant EMV settings"},
        {"4C", "E028C8", "Device cannot support signature CVM. Please disable Signature in merchant EMV settings"},
        {"4C", "E048C8", "Device cannot support PIN CVM. Please disable Online/Offline PIN in merchant EMV settings"},
        {"5C", "E028C8", "Invalid terminal config (5C)"},
        // Malformed capabilities stop the contactless defaults already.
        {"2C", "E028", "Failed to set contactless config: DFEE28: Failed to retrieve data"},
        {"1C", "E0F8C8", ""},
        {"3C", "E0D8C8", ""},
        {"4C", "E008C8", ""},
    };
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.loa) + " " + r.caps);
        set_load(l, [&](QX_load_t *ld) {
            QX_load_set_emvfield(ld, nullptr, 30, r.loa, 0);
            QX_load_set_emvfield(ld, nullptr, 9, r.caps, 0);
        });
        // Taken anew for each row, since all rows share one reader and its request list keeps
        // growing.
        size_t from = l.reader->requests().size();
        answer a    = load(l);
        auto   loa  = sent(l, 0x6016, from);
        if (*r.error != '\0') {
            EXPECT_EQ(a.result, QX_RESULT_GENERICFAIL);
            EXPECT_EQ(val(a, "error"), r.error);
            // A refused configuration must stop before the level (0x6016) and the contact
            // configuration (0x6006) are sent. The latter also carries the load identifier.
            EXPECT_TRUE(loa.empty());
            EXPECT_TRUE(sent(l, 0x6006, from).empty());
        } else {
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            ASSERT_EQ(loa.size(), 1u);
            // The level goes out as one binary byte, not as text: "2C" gives '2' - '0' = 0x02.
            EXPECT_EQ(loa[0].data, std::string(1, static_cast<char>(r.loa[0] - '0')));
        }
    }
}

TEST(NeoLoad, FullLoad)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    set_load(l, [](QX_load_t *ld) { full(ld); });
    size_t from = l.reader->requests().size();
    answer a    = load(l);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error") << l.log();
    auto s = l.reader->store();
    EXPECT_EQ(s.loa, 2);
    // Contact key: modulus length low byte first; contactless: high first.
    ASSERT_EQ(s.contact_capks.size(), 1u);
    ASSERT_EQ(s.cless_capks.size(), 1u);
    std::string head = "A000000003920101012345678901234567890123456789012345678900000003";
    // The head is the RID, index 92, two 01 bytes, the 20-byte hash and the exponent 03 widened to
    // four bytes. The modulus has 256 hex digits, so 128 bytes or 0x80: 8000 here, 0080 for
    // contactless.
    EXPECT_EQ(s.contact_capks[0], head + "8000" + k_mod);
    EXPECT_EQ(s.cless_capks[0], head + "0080" + k_mod);
    // One contact AID: length, AID, count (5F2A, 5F36, 9F09, 9F1B, DFEE15),
    // TLVs.
    ASSERT_EQ(s.contact_aids.size(), 1u);
    // The literal is split inside the count: 0700 is the length 7 and 0500 the count 5, both low
    // byte first. Country 840 becomes 0840 in 5F2A, and the 008C of field 20 lands in 9F09.
    EXPECT_EQ(s.contact_aids[0], "0700A0000000031010050"
                                 "05F2A0208405F3601029F0902008C9F1B0400000000DFEE150101");
    // Groups E0 Visa, E1 Mastercard, E2 the final Mastercard group, then
    // the two AIDs.
    ASSERT_EQ(s.groups.size(), 3u);
    EXPECT_EQ(wire::tlv_value(s.groups[0], "DFEE2D"), "E0");
    EXPECT_EQ(wire::tlv_value(s.groups[0], "DFEE59"), "03");
    EXPECT_EQ(wire::tlv_value(s.groups[0], "DF8117"), ""); // the default table
    EXPECT_EQ(wire::tlv_value(s.groups[1], "DFEE2D"), "E1");
    // The first byte of the E028C8 set for this AID.
    EXPECT_EQ(wire::tlv_value(s.groups[1], "DF8117"), "E0");
    EXPECT_EQ(wire::tlv_value(s.groups[1], "DF8121"), "0010000000");
    EXPECT_EQ(wire::tlv_value(s.groups[2], "DFEE2D"), "E2");
    // The TAC Default in DF8120 contains the bytes DF8121 05. A plain text search for the tag
    // could stop there, so the two values are checked side by side.
    EXPECT_EQ(wire::tlv_value(s.groups[2], "DF8121"), "0000008000");
    EXPECT_EQ(wire::tlv_value(s.groups[2], "DF8120"), "DF81210599");
    EXPECT_EQ(wire::tlv_value(s.groups[2], "DFEE54"), "0200E10220E1");
    ASSERT_EQ(s.cless_aids.size(), 2u);
    EXPECT_EQ(wire::tlv_value(s.cless_aids[0], "9F06"), k_visa);
    EXPECT_EQ(wire::tlv_value(s.cless_aids[1], "DFEE2D"), "E1");
    // The load identifier went with the last record only.
    auto cfg = sent(l, 0x6006, from);
    // A full load writes the contact configuration twice. The first write must lack the
    // identifier, or a load cut short later would already look complete. substr(2) skips the two
    // bytes ahead of the TLVs.
    ASSERT_EQ(cfg.size(), 2u);
    EXPECT_EQ(wire::tlv_value(wire::read_tlvs(cfg[0].data.substr(2)), "9F4E"), "");
    EXPECT_EQ(wire::tlv_value(wire::read_tlvs(cfg[1].data.substr(2)), "9F4E"), "4C4F41442D4E4557");
    auto all = since(l, from);
    EXPECT_EQ(all.back(), 0x6006);
    EXPECT_EQ(l.info("loadid"), "LOAD-NEW");
}

TEST(NeoLoad, CutShortKeepsTheOldLoadIdentifier)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    ASSERT_EQ(l.info("loadid"), "LOAD-1");
    set_load(l, [](QX_load_t *ld) { full(ld); });
    // The second contactless AID is refused.
    l.reader->fail_at(0x0402, 2, 0x0A);
    answer a = load(l);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Failed to set contactless AID: Failed / NAK");
    EXPECT_EQ(l.info("loadid"), "LOAD-1");
    // The reader reports the old identifier too: the next open (and load)
    // sees a reader not loaded with the new configuration.
    l.close();
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.info("loadid"), "LOAD-1");
    // A whole load moves both.
    ASSERT_EQ(load(l).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.info("loadid"), "LOAD-NEW");
    l.close();
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.info("loadid"), "LOAD-NEW");
}

// Each row fails the first use of one command and checks how the driver reports it. The result
// depends on the step as well as the status: 0x0A is GENERICFAIL while clearing but DEVICE_ERROR
// at the first group.
TEST(NeoLoad, ReaderRefusals)
{
    struct row {
        const char *what;
        uint16_t    command;
        uint8_t     status;
        QX_result_t result;
        const char *error;
    } rows[] = {
        {"clear contact config", 0x6005, 0x0A, QX_RESULT_GENERICFAIL, "Failed to clear contact config: Failed / NAK"},
        {"clear contactless keys", 0xD005, 0x0A, QX_RESULT_GENERICFAIL,
         "Failed to clear contactless CAPKs: Failed / NAK"},
        {"clear contact AIDs", 0x6002, 0x05, QX_RESULT_GENERICFAIL,
         "Failed to clear contact AIDs: Incorrect parameter (invalid format)"},
        {"key slots full", 0x600A, 0x61, QX_RESULT_GENERICFAIL, "Slots are full for RID"},
        {"key hash", 0x600A, 0x17, QX_RESULT_DEVICE_ERROR, "Contact CAPK hash data error"},
        {"key other", 0x600A, 0x4A, QX_RESULT_GENERICFAIL, "Contact CAPK: No space for new RID"},
        {"first group", 0x0403, 0x0A, QX_RESULT_DEVICE_ERROR, "Failed to set contactless AID group: Failed / NAK"},
        {"contact AID", 0x6003, 0x0A, QX_RESULT_DEVICE_ERROR, "Failed to load contact AID: Failed / NAK"},
    };
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    set_load(l, [](QX_load_t *ld) { full(ld); });
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        l.reader->fail_at(r.command, 1, r.status);
        answer a = load(l);
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "error"), r.error);
        // Disarms the failure so that it cannot reach into the next row, which may use the same
        // command, as the three key rows do.
        l.reader->fail_at(r.command, 0, 0);
    }
    // Every row broke off before the last record, so the identifier must not have moved in any of
    // them.
    EXPECT_EQ(l.info("loadid"), "LOAD-1");
}
