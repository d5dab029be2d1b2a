// A CrOS reader opened over USB HID through the framework (QX_create,
// QX_open) against the simulated reader: the HID handshake and packets
// byte for byte, leftovers cleared, the cancel, identification with the
// model and firmware checks, the swap check, the EMV configuration
// identity, capabilities, device information and close. Waits of the open
// (100 ms of leftovers, 2 s of read flush) run on the shared test clock.
#include "devices/drivers/support_cros.hpp"
#include "sim/ble_sim.hpp"
#include "sim/hid_sim.hpp"
#include "quarnix/io/m_io_ble_int.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using sim::cros_profile;
using sim::cros_reader;
using sim::cros_transport;
using sim::crosw::message;
using sim::crosw::packet;
using sim::crosw::tlv;
using sim::crosw::unhex;
using stub::recorder;

namespace {

bool eventually(const std::function<bool()> &pred, int ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

const std::vector<unsigned char> k_desc{0x85, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x91, 0x02};
const char                      *k_path = "/dev/sim-cros";

std::string val(const stub::answer &a, const std::string &k)
{
    auto it = a.dict.find(k);
    return it == a.dict.end() ? "<none>" : it->second;
}

struct lane {
    sim::hid_devices             devs{{{k_path, "BBPOS", "WisePad", "S1", 0x2C69, 0x5750, k_desc, false}}};
    std::unique_ptr<cros_reader> rd;
    QX_dev_t                    *dev = nullptr;

    explicit lane(cros_profile p)
    {
        stub::loop();
        QX_dev_cros_register();
        rd = std::make_unique<cros_reader>(sim::link_hid(devs, k_path), cros_transport::hid, std::move(p), 64);
        rd->start();
        M_event_testclock_enable();
        dev = QX_create(QX_CONN_HID, QX_CROS_DEV_TYPE, "", nullptr, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    // Over BLE: the central manager must be up before the test clock runs.
    lane(cros_profile p, sim::ble_central &central, const std::string &id)
    {
        stub::loop();
        QX_dev_cros_register();
        rd = std::make_unique<cros_reader>(sim::link_ble(central, id, "FFA0", "FFA3", "FFA1"), cros_transport::ble,
                                           std::move(p));
        rd->start();
        M_event_testclock_enable();
        dev = QX_create(QX_CONN_BLE, QX_CROS_DEV_TYPE, id.c_str(), nullptr, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    ~lane()
    {
        if (dev != nullptr) {
            recorder r;
            if (QX_close(dev, recorder::cb, &r))
                drive(r);
            recorder d;
            if (QX_destroy(dev, recorder::cb, &d))
                drive(d);
            stub::on_loop([] {});
        }
        M_event_testclock_disable();
        rd->stop();
    }
    lane(const lane &)            = delete;
    lane &operator=(const lane &) = delete;

    // Moves the test clock on in steps of 100 ms, each once the reader has
    // answered everything and the loop has taken it, until the operation
    // ends.
    stub::answer drive(recorder &r, int max_steps = 400)
    {
        for (int i = 0; i < max_steps && !r.wait(1, 0); i++) {
            // Settled: the reader has nothing to send and no new bytes came
            // in for a few milliseconds (a loaded machine).
            size_t seen = static_cast<size_t>(-1);
            for (int k = 0; k < 300; k++) {
                eventually([&] { return rd->idle(); }, 3000);
                stub::on_loop([] {});
                stub::on_loop([] {});
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
                size_t now = rd->raw().size();
                if (now == seen && rd->idle())
                    break;
                seen = now;
            }
            if (r.wait(1, 0))
                break;
            M_event_testclock_advance(100);
        }
        EXPECT_TRUE(r.wait(1, 5000));
        auto got = r.copy();
        return got.empty() ? stub::answer{QX_RESULT_NONE, false, {}} : got.back();
    }
    stub::answer open()
    {
        recorder r;
        EXPECT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        return drive(r);
    }
    std::vector<uint16_t> commands()
    {
        std::vector<uint16_t> out;
        for (const auto &m : rd->messages())
            out.push_back(m.cmd);
        return out;
    }
    std::string info(const std::string &k)
    {
        std::string v = "<none>";
        stub::on_loop([&] {
            const char *s = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, k.c_str()) : nullptr;
            if (s != nullptr)
                v = s;
        });
        return v;
    }
    uint32_t caps()
    {
        uint32_t c = 0;
        stub::on_loop([&] { c = dev->funcs.capabilities(dev); });
        return c;
    }
    std::string log()
    {
        std::string got;
        stub::on_loop([&] {
            char *t = QX_dev_logging_get_buffer(dev);
            got     = t != nullptr ? t : "";
            M_free(t);
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
        });
        return got;
    }
};

} // namespace

// A Chipper with full firmware: the HID handshake report, the exchange in
// order, every device information key.
TEST(CrosOpen, HidOpenChipper)
{
    lane l(cros_profile::chb2());
    ASSERT_NE(l.dev, nullptr);
    auto a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto reps = l.rd->reports();
    ASSERT_FALSE(reps.empty());
    std::string first = "\x01" + unhex("00000006D0000000006DCC");
    first.append(65 - first.size(), '\0');
    EXPECT_EQ(reps[0], first);
    ASSERT_GE(reps.size(), 2u);
    std::string second = "\x01" + packet(0, 1, 0, message(0x8103, 0, unhex("DE0100")));
    second.append(65 - second.size(), '\0');
    EXPECT_EQ(reps[1], second);
    EXPECT_EQ(l.commands(), (std::vector<uint16_t>{0x8103, 0x8010, 0x8000, 0x8270}));
    auto msgs = l.rd->messages();
    EXPECT_EQ(msgs[1].data, unhex("DF59028100"));
    EXPECT_EQ(msgs[2].data, unhex("DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E"));
    EXPECT_EQ(msgs[3].data, unhex("DF0A089F4E9F339F359F40"));
    struct kv {
        const char *k;
        const char *v;
    } want[] = {
        {"device_manuf", "BBPos"},        {"device_app", "CrOS"},          {"device_encryption", "Lumifrayte"},
        {"device_model", "CHB2-SIM"},     {"device_fwver", "1.00.02.30"},  {"battery_status", "not charging"},
        {"ksn_pin", "FFFF9876543210E00001"}, {"ksn_emv", "FFFF9876543210E00002"}, {"ksn_msr", "FFFF9876543210E00003"},
        {"device_hwver", "HW1"},          {"device_fwconf", "CONF1"},      {"battery_level", "100"},
        {"device_kernver", "1.1"},        {"serialnum", "CHB20000001"},    {"loadid", "LOAD-1"},
        {"termparams_9F33", "6008C8"},    {"termparams_9F35", "22"},       {"termparams_9F40", "6000F05001"},
    };
    for (const auto &w : want)
        EXPECT_EQ(l.info(w.k), w.v) << w.k;
    EXPECT_EQ(l.caps(), 0x400007u);

    recorder loa;
    ASSERT_EQ(QX_dev_loas(l.dev, recorder::cb, &loa), QX_RESULT_SUCCESS);
    auto la = l.drive(loa);
    EXPECT_EQ(val(la, "loa"), "id,termtype,termcaps,addltermcaps,pinbypass\n4C,22,6008C8,6000F05001,yes\n");
    recorder lid;
    ASSERT_EQ(QX_dev_get_loadidentifier(l.dev, recorder::cb, &lid), QX_RESULT_SUCCESS);
    EXPECT_EQ(val(l.drive(lid), "loadid"), "LOAD-1");
}

// Model and firmware rules.
TEST(CrosOpen, ModelsAndFirmware)
{
    struct row {
        const char *model;
        const char *fw;
        QX_result_t result;
        std::string error;
        uint32_t    caps;
    } rows[] = {
        {"CHB2-X", "1.00.02.29", QX_RESULT_SUCCESS, "", 0x400000},
        {"CHB2-X", "1.00.02.27", QX_RESULT_DEVICE_UNSUPPORTED,
         "Device firmware version (1.00.02.27) is older than minimum supported (1.00.02.28)", 0x400000},
        {"WPC2-X", "0.04.11.93", QX_RESULT_SUCCESS, "", 0x456107},
        {"WPS3-X", "4.01.00.08-b", QX_RESULT_DEVICE_UNSUPPORTED,
         "Device firmware version (4.01.00.08-b) is older than minimum supported (4.01.00.08)", 0x400100},
        {"WPS3-X", "", QX_RESULT_SUCCESS, "", 0x400100},
        {"XYZ1", "1.0", QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported model (XYZ1)", 0x400000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.model) + " " + r.fw);
        cros_profile p;
        p.model = r.model;
        p.fwver = r.fw;
        lane l(p);
        auto a = l.open();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (!r.error.empty()) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        EXPECT_EQ(l.caps(), r.caps);
    }
}

// Another reader on the same handle: DEVICE_SWAPPED with both serial
// numbers; an EMV answer without 9F4E removes the load identifier;
// QX_dev_info answers with what was known when it started.
TEST(CrosOpen, SwapLoadidAndInfo)
{
    lane l(cros_profile::chb2());
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.info("loadid"), "LOAD-1");
    recorder c;
    ASSERT_TRUE(QX_close(l.dev, recorder::cb, &c));
    l.drive(c);

    cros_profile p = cros_profile::chb2();
    p.serial       = "CHB29999999";
    p.has_loadid   = false;
    p.battery      = "55";
    l.rd->profile_set(p);
    auto a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(val(a, "error"), "Device swapped!");
    EXPECT_EQ(val(a, "serialnum_previous"), "CHB20000001");
    EXPECT_EQ(val(a, "serialnum"), "CHB29999999");
    EXPECT_EQ(l.info("serialnum"), "CHB29999999");

    p.serial = "CHB29999999";
    l.rd->profile_set(p);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.info("loadid"), "<none>");
    EXPECT_NE(l.log().find("loadid not found on device"), std::string::npos);

    p.battery = "40";
    l.rd->profile_set(p);
    recorder i;
    ASSERT_EQ(QX_dev_info(l.dev, recorder::cb, &i), QX_RESULT_SUCCESS);
    auto ia = l.drive(i);
    EXPECT_EQ(ia.result, QX_RESULT_SUCCESS) << val(ia, "error");
    EXPECT_EQ(val(ia, "battery_level"), "55");
    EXPECT_EQ(l.info("battery_level"), "40");
}

// What the reader still holds from an earlier connection is acknowledged
// while the open clears leftovers; its online request is answered by the
// cancel, and identification still runs.
TEST(CrosOpen, Leftovers)
{
    lane l(cros_profile::chb2());
    l.rd->leftover(0x0008, 0, tlv("DF2C", "\x10"));
    l.rd->leftover(0x0226, 0, tlv("DF2A", "\x01"));
    l.rd->leftover(0x030A, 0, "");
    l.rd->leftover(0x0248, 0, tlv("DF3B", tlv("9F02", unhex("000000000100"))));
    recorder r;
    ASSERT_EQ(QX_open(l.dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
    // The leftovers come within the 100 ms the open gives them: the clock
    // stands until the reader has sent all four (the open's settling then
    // lets the loop take them in). Their acknowledgements go out one by
    // one as the clock moves: each single-block message may be NAKed for
    // a while before the next one goes.
    ASSERT_TRUE(eventually([&] { return !l.rd->messages().empty() && l.rd->idle(); }));
    auto a = l.drive(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto        cmds = l.commands();
    std::string seen;
    for (auto c : cmds)
        seen += std::to_string(c) + " ";
    ASSERT_GE(cmds.size(), 6u) << seen << l.log();
    EXPECT_EQ(std::vector<uint16_t>(cmds.begin(), cmds.begin() + 5),
              (std::vector<uint16_t>{0x8103, 0x8009, 0x8227, 0x830B, 0x8249}));
    EXPECT_EQ(std::vector<uint16_t>(cmds.end() - 2, cmds.end()), (std::vector<uint16_t>{0x8000, 0x8270}));
    // The reader's online request is answered with the declining result,
    // and the open goes on to identify the reader.
    bool z3 = false;
    for (const auto &m : l.rd->messages())
        z3 = z3 || (m.cmd == 0x8218 && m.data == unhex("DF3B048A025A33"));
    EXPECT_TRUE(z3);
}

// Over BLE: notifications on FFA1, the handshake on FFA3, then the open.
TEST(CrosOpen, BleOpen)
{
    namespace pb = quarnix::platform::ble;
    static sim::ble_central *central = new sim::ble_central();
    sim::ble_device          d;
    d.id        = "CROS-BLE";
    d.name      = "WisePad";
    d.adv_uuids = {"FFA0"};
    d.services  = {{"FFA0",
                    {{"FFA1", pb::PROP_WRITE | pb::PROP_NOTIFY, ""}, {"FFA3", pb::PROP_WRITE | pb::PROP_WRITE_NORESP, ""}}}};
    central->add(d);
    stub::loop();
    ASSERT_TRUE(M_io_ble_init_int());
    ASSERT_TRUE(eventually([] { return M_io_ble_initalized(); }));
    lane     l(cros_profile::wps3(), *central, "CROS-BLE");
    recorder r;
    ASSERT_EQ(QX_open(l.dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
    // The connect starts 250 ms after the open; the reader is found by a
    // scan.
    M_event_testclock_advance(250);
    ASSERT_TRUE(eventually([&] {
        central->advertise("CROS-BLE");
        return l.rd->handshake_done();
    })) << sim::crosw::hex(l.rd->raw()) << " link " << central->link("CROS-BLE") << " notifying "
        << central->notifying("CROS-BLE", "FFA0", "FFA1") << " writes " << central->writes("CROS-BLE").size() << "\n"
        << l.log();
    auto a = l.drive(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_TRUE(central->notifying("CROS-BLE", "FFA0", "FFA1"));
    EXPECT_EQ(l.rd->raw().substr(0, 20), unhex("5507003F000003E801CEAA508000031003E84BBB"));
    EXPECT_EQ(l.commands(), (std::vector<uint16_t>{0x8103, 0x8010, 0x8000, 0x8270}));
    EXPECT_EQ(l.caps(), 0x400107u);
}
