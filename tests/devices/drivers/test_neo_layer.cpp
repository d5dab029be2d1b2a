// The "NEO" I/O layer on the HID simulator (64-byte reports, the report
// type as report id) and the BLE central-manager simulator: frames cut into
// reports and writes, reports and notifications joined into frames, and
// the joining buffer bounded whatever the reader sends.
#include "devices/drivers/neo/qx_neo.h"
#include "sim/ble_sim.hpp"
#include "sim/hid_sim.hpp"
#include "sim/neo_sim.hpp"

#include "quarnix/io/m_io_ble_int.hpp"
#include "quarnix/io/m_io_int.hpp"

#include <gtest/gtest.h>

#include <quarnix/io.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace wire = sim::neo;

namespace {

const char *k_path = "/dev/sim-neo";

struct hid_rig {
    sim::hid_devices devs{{{k_path, "ID TECH", "VP5300", "S1", 0x0ACD, 0x4450, wire::hid_descriptor(), false}}};
    M_io_t          *io = nullptr;
    hid_rig()
    {
        EXPECT_EQ(M_io_hid_create(&io, 0x0ACD, 0x4450, nullptr), M_IO_ERROR_SUCCESS);
        EXPECT_TRUE(neo_add_io_layer(io, QX_CONN_HID));
        EXPECT_EQ(M_io_block_connect(io), M_IO_ERROR_SUCCESS);
    }
    ~hid_rig() { M_io_destroy(io); }
    void write(const std::string &f)
    {
        size_t n = f.size();
        ASSERT_EQ(M_io_block_write(io, reinterpret_cast<const unsigned char *>(f.data()), n, &n, 2000), M_IO_ERROR_SUCCESS);
        EXPECT_EQ(n, f.size());
    }
    std::string report()
    {
        std::vector<unsigned char> r;
        if (!devs.recv_report(k_path, &r, 2000))
            return "<none>";
        return std::string(r.begin(), r.end());
    }
    void send(const std::string &report)
    {
        EXPECT_TRUE(devs.send_report(k_path, std::vector<unsigned char>(report.begin(), report.end())));
    }
    // Reads whole frames until `want` bytes came or 2 s passed.
    std::string read(size_t want, int ms = 2000)
    {
        std::string in;
        auto        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (in.size() < want && std::chrono::steady_clock::now() < until) {
            unsigned char b[2048];
            size_t        n = 0;
            if (M_io_block_read(io, b, sizeof(b), &n, 50) == M_IO_ERROR_SUCCESS)
                in.append(reinterpret_cast<char *>(b), n);
        }
        return in;
    }
};

std::string report(uint8_t type, const std::string &bytes)
{
    std::string r(1, static_cast<char>(type));
    r += bytes;
    r.resize(wire::report_size, '\0');
    return r;
}

} // namespace

TEST(NeoLayer, HidWrites)
{
    hid_rig rig;
    // 63 bytes: one type-1 report, nothing padded beyond the report.
    std::string f63 = wire::frame(0x04, 0x00, std::string(47, 'a'));
    ASSERT_EQ(f63.size(), 63u);
    rig.write(f63);
    EXPECT_EQ(wire::hex(rig.report()), wire::hex("\x01" + f63));
    // 64 bytes: type 2 with 63 bytes, then type 4 with 1 byte and 62 zeros.
    std::string f64 = wire::frame(0x04, 0x00, std::string(48, 'b'));
    rig.write(f64);
    EXPECT_EQ(wire::hex(rig.report()), wire::hex("\x02" + f64.substr(0, 63)));
    EXPECT_EQ(wire::hex(rig.report()), wire::hex("\x04" + f64.substr(63) + std::string(62, '\0')));
    // A long one: 2, 3..., 4.
    std::string big = wire::frame(0x04, 0x00, std::string(200, 'c'));
    rig.write(big);
    std::string joined;
    std::string types;
    for (size_t i = 0; i < 4; i++) {
        std::string r = rig.report();
        ASSERT_EQ(r.size(), 64u);
        types += std::to_string(static_cast<int>(r[0]));
        joined += r.substr(1);
    }
    EXPECT_EQ(types, "2334");
    EXPECT_EQ(joined.substr(0, big.size()), big);
    EXPECT_EQ(joined.substr(big.size()), std::string(252 - big.size(), '\0'));
}

namespace {

// The layer below as a script: each write takes the whole report, a part of
// it, nothing ("would block") or fails; past the script everything is taken.
struct script_sink {
    enum kind { all, part, block, fail };
    struct step {
        kind   k;
        size_t n; // bytes taken by a part
    };
    std::vector<step> steps;
    size_t            at = 0;
    std::string       taken;
};

M_io_error_t script_write(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *)
{
    auto               *s  = reinterpret_cast<script_sink *>(M_io_layer_get_handle(layer));
    script_sink::step   st = s->at < s->steps.size() ? s->steps[s->at] : script_sink::step{script_sink::all, 0};
    s->at++;
    switch (st.k) {
        case script_sink::block:
            return M_IO_ERROR_WOULDBLOCK;
        case script_sink::fail:
            return M_IO_ERROR_DISCONNECT;
        case script_sink::part:
            *len = std::min(*len, st.n);
            break;
        case script_sink::all:
            break;
    }
    s->taken.append(reinterpret_cast<const char *>(buf), *len);
    return M_IO_ERROR_SUCCESS;
}

} // namespace

// Whatever the layer below takes at a time, the reports of a frame reach it
// whole and in order: what it does not take now goes on the next write
// events, and no second frame is taken meanwhile.
TEST(NeoLayer, HidWritesTheLayerBelowTakesInPieces)
{
    using sk = script_sink;
    std::string f = wire::frame(0x04, 0x00, std::string(200, 'c')); // four reports
    std::string reports;
    for (const auto &r : wire::to_reports(f))
        reports += r;
    ASSERT_EQ(reports.size(), 4 * wire::report_size);
    struct row {
        const char          *what;
        std::vector<sk::step> steps;
        bool                 failed; // the write is refused with the layer's error
    } rows[] = {
        {"every report taken", {}, false},
        {"the first report would block", {{sk::block, 0}}, false},
        {"the third report would block twice", {{sk::all, 0}, {sk::all, 0}, {sk::block, 0}, {sk::block, 0}}, false},
        {"the second report taken in parts", {{sk::all, 0}, {sk::part, 10}, {sk::part, 1}, {sk::block, 0}}, false},
        {"the last report in parts", {{sk::all, 0}, {sk::all, 0}, {sk::all, 0}, {sk::part, 63}}, false},
        {"the first report fails", {{sk::fail, 0}}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sk                s;
        s.steps           = r.steps;
        M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
        M_io_callbacks_t *cbs = M_io_callbacks_create();
        M_io_callbacks_reg_write(cbs, script_write);
        M_io_layer_add(io, "SCRIPT", reinterpret_cast<M_io_handle_t *>(&s), cbs);
        M_io_callbacks_destroy(cbs);
        ASSERT_TRUE(neo_add_io_layer(io, QX_CONN_HID));
        M_io_layer_t *neo = M_io_layer_at(io, 1);
        size_t        n   = f.size();
        M_io_error_t  err = neo->cb.cb_write(neo, reinterpret_cast<const unsigned char *>(f.data()), &n, nullptr);
        if (r.failed) {
            EXPECT_EQ(err, M_IO_ERROR_ERROR);
            char msg[256] = "";
            EXPECT_TRUE(neo->cb.cb_errormsg(neo, msg, sizeof(msg)));
            EXPECT_STREQ(msg, "Error writing packet to HID layer: Remote Disconnect");
            EXPECT_EQ(neo_io_layer_held(io), 0u);
            EXPECT_EQ(s.taken, "");
            M_io_destroy(io);
            continue;
        }
        EXPECT_EQ(err, M_IO_ERROR_SUCCESS);
        for (int i = 0; i < 10 && s.taken.size() < reports.size(); i++) {
            // Nothing new is taken while a frame is still going out.
            size_t       again = f.size();
            M_io_error_t busy = neo->cb.cb_write(neo, reinterpret_cast<const unsigned char *>(f.data()), &again, nullptr);
            EXPECT_EQ(busy, M_IO_ERROR_WOULDBLOCK);
            M_event_type_t t = M_EVENT_TYPE_WRITE;
            neo->cb.cb_processevent(neo, &t);
            EXPECT_EQ(t, M_EVENT_TYPE_WRITE);
        }
        EXPECT_EQ(wire::hex(s.taken), wire::hex(reports));
        EXPECT_EQ(neo_io_layer_held(io), 0u);
        M_io_destroy(io);
    }
}

TEST(NeoLayer, HidReads)
{
    hid_rig     rig;
    std::string a = wire::frame(0x18, 0x00, "");
    std::string b = wire::frame(0x12, 0x00, "5300000001");
    // Two frames in one report.
    rig.send(report(1, a + b));
    EXPECT_EQ(wire::hex(rig.read(a.size() + b.size())), wire::hex(a + b));
    // A frame over three reports.
    std::string big = wire::frame(0x29, 0x00, std::string(150, 'v'));
    rig.send(report(2, big.substr(0, 63)));
    rig.send(report(3, big.substr(63, 63)));
    rig.send(report(4, big.substr(126)));
    EXPECT_EQ(rig.read(big.size()), big);
    // Middle and last reports with no first one are dropped; a whole report
    // after an unfinished first one starts over.
    rig.send(report(3, big.substr(0, 63)));
    rig.send(report(4, big.substr(63)));
    rig.send(report(2, big.substr(0, 63)));
    rig.send(report(1, a));
    EXPECT_EQ(wire::hex(rig.read(a.size() + 1, 300)), wire::hex(a));
    // A length field over 1500 is skipped at its prefix; junk before a frame
    // is dropped.
    std::string fake = std::string("ViVOtech2\0\x18\x00\x05\xDD", 14);
    rig.send(report(1, "junk" + fake + a));
    EXPECT_EQ(wire::hex(rig.read(a.size() + 1, 300)), wire::hex(a));
}

TEST(NeoLayer, JoiningBufferStaysBounded)
{
    hid_rig     rig;
    std::string a    = wire::frame(0x18, 0x00, "");
    std::string junk(63, 'Z');
    struct row {
        const char *what;
        std::string first; // a report before the stream, or none
        uint8_t     type;  // of the endless reports
    } rows[] = {
        {"1 MB of junk in whole reports", "", 1},
        {"a first report, then endless middle ones",
         report(2, std::string("ViVOtech2\0\x18\x00\x05\xD0", 14) + std::string(49, 'M')), 3},
        {"endless reports of no known type", "", 9},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The reports go from a thread of their own (the socket holds only so
        // many); the loop reads them here meanwhile.
        std::atomic<bool> sent{false};
        std::thread       t([&] {
            if (!r.first.empty())
                rig.send(r.first);
            for (int i = 0; i < (1 << 20) / 63; i++)
                rig.send(report(r.type, junk));
            rig.send(report(1, a));
            sent = true;
        });
        size_t      most = 0;
        std::string in;
        auto        until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (in.size() < a.size() && std::chrono::steady_clock::now() < until) {
            unsigned char b[256];
            size_t        n = 0;
            if (M_io_block_read(rig.io, b, sizeof(b), &n, 20) == M_IO_ERROR_SUCCESS)
                in.append(reinterpret_cast<char *>(b), n);
            most = std::max(most, neo_io_layer_held(rig.io));
        }
        t.join();
        EXPECT_TRUE(sent);
        EXPECT_EQ(wire::hex(in), wire::hex(a));
        EXPECT_LT(most, 4096u);
    }
}

namespace {

sim::ble_central &central()
{
    static sim::ble_central *c = new sim::ble_central();
    return *c;
}

bool eventually(const std::function<bool()> &fn, int ms = 5000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (fn())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fn();
}

} // namespace

TEST(NeoLayer, Ble)
{
    sim::ble_central &c = central();
    sim::ble_device   d;
    d.id          = "NEO-L1";
    d.name        = "IDTECH-VP3350";
    d.adv_uuids   = {NEO_BLE_SERVICE};
    d.known       = true;
    d.max_without = 100;
    d.services    = {{NEO_BLE_SERVICE,
                      {{NEO_BLE_WRITE_CHAR, sim::pb::PROP_WRITE_NORESP, ""}, {NEO_BLE_NOTIFY_CHAR, sim::pb::PROP_NOTIFY, ""}}}};
    c.add(d);
    ASSERT_TRUE(M_io_ble_init_int());
    ASSERT_TRUE(eventually([] { return M_io_ble_initalized(); }));
    M_io_t *io = nullptr;
    ASSERT_EQ(M_io_ble_create(&io, "NEO-L1", 5000), M_IO_ERROR_SUCCESS);
    ASSERT_TRUE(neo_add_io_layer(io, QX_CONN_BLE));
    ASSERT_EQ(M_io_block_connect(io), M_IO_ERROR_SUCCESS);
    // Subscribed to the notifications at the first event: a blocking object
    // runs its events only inside its calls, so the wait pumps them.
    EXPECT_TRUE(eventually([&] {
        unsigned char pump[16];
        size_t        pn = 0;
        M_io_block_read(io, pump, sizeof(pump), &pn, 5);
        return c.notifying("NEO-L1", NEO_BLE_SERVICE, NEO_BLE_NOTIFY_CHAR);
    }));

    // A frame longer than the largest write without response goes out in
    // pieces that fit.
    std::string f = wire::frame(0x04, 0x00, std::string(230, 'w'));
    size_t      n = f.size();
    ASSERT_EQ(M_io_block_write(io, reinterpret_cast<const unsigned char *>(f.data()), n, &n, 2000), M_IO_ERROR_SUCCESS);
    std::string got;
    ASSERT_TRUE(eventually([&] {
        unsigned char pump[16];
        size_t        pn = 0;
        M_io_block_read(io, pump, sizeof(pump), &pn, 5); // runs the loop: the rest goes on write events
        got.clear();
        for (const auto &w : c.writes("NEO-L1"))
            if (w.characteristic == NEO_BLE_WRITE_CHAR) {
                EXPECT_LE(w.bytes.size(), 100u);
                EXPECT_TRUE(w.without_response);
                got += w.bytes;
            }
        return got.size() >= f.size();
    }));
    EXPECT_EQ(got, f);

    // One frame over three notifications, then two in one.
    std::string a = wire::frame(0x18, 0x00, "");
    std::string b = wire::frame(0x29, 0x00, "FW v1.00.591.2409");
    c.notify("NEO-L1", NEO_BLE_SERVICE, NEO_BLE_NOTIFY_CHAR, b.substr(0, 5));
    c.notify("NEO-L1", NEO_BLE_SERVICE, NEO_BLE_NOTIFY_CHAR, b.substr(5, 12));
    c.notify("NEO-L1", NEO_BLE_SERVICE, NEO_BLE_NOTIFY_CHAR, b.substr(17));
    c.notify("NEO-L1", NEO_BLE_SERVICE, NEO_BLE_NOTIFY_CHAR, a + b);
    std::string in;
    auto        until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (in.size() < 2 * b.size() + a.size() && std::chrono::steady_clock::now() < until) {
        unsigned char buf[512];
        size_t        r = 0;
        if (M_io_block_read(io, buf, sizeof(buf), &r, 50) == M_IO_ERROR_SUCCESS)
            in.append(reinterpret_cast<char *>(buf), r);
    }
    EXPECT_EQ(in, b + a + b);
    M_io_destroy(io);
}
