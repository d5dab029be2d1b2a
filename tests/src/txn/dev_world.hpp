// A simulated payment device for the request road: device type 15 runs the
// stub driver, reached over loopback TCP at a scripted peer that accepts
// every connection. What the device reports (serial number, capabilities,
// answers of single operations) is set per test; a payment reads a swiped
// Visa test card unless a test scripts otherwise.
#ifndef ZORVANE_TESTS_SRC_TXN_DEV_WORLD_HPP
#define ZORVANE_TESTS_SRC_TXN_DEV_WORLD_HPP

#include "sim/dev_peer.hpp"
#include "support/dev_stub.hpp"

#include <zorvane/devices.h>

#include <quarnix/base/m_hash_dict.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace devworld {

constexpr int k_type = 15; // "xpi": no driver of its own in this build

// What the device reads when a payment starts: a Visa test card (published
// test number, magnetic stripe, service code 101), swiped.
constexpr const char *k_visa_track =
    "%B4761739001010119^DOE/JOHN^3012101000000000000?;4761739001010119=30121010000000000000?";

struct settings {
    std::mutex  mu;
    std::string serial       = "SN-0001";
    uint32_t    capabilities = 0x1 | 0x4 | 0x100; // EMV, MSR, KEY
    std::map<size_t, QX_result_t> codes;          // slot -> answer without a machine
    std::map<std::string, std::string> extra;     // more device-information keys
    std::string loa          = "LOA1,LOA2";
    std::string loadid;                           // what the device holds (slot 39)
    bool        needs_reboot = false;
    QX_result_t datetime     = QX_RESULT_SUCCESS; // answer of set date and time
    std::atomic<int> datetime_calls{0};
    std::atomic<int> creates{0};
    std::atomic<int> destroys{0};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    // Every handle made, in order (they stay valid until destroyed).
    std::vector<QX_dev_t *> handles;
    // Runs on every new handle's driver record (index: creates before it).
    std::function<void(stub::driver *, int)> on_create;
    // Operations that hold: (slot, times). The next `times` operations of
    // the slot first send "HOLD<slot>" to the device's peer and wait for its
    // "GO" (see hold_next and release) before they answer as usual.
    std::vector<std::pair<size_t, int>> holds;
    // Pole display: the answer of an update (no pole display: not
    // supported) and the texts shown, in order.
    QX_result_t              pole = QX_RESULT_FUNCNOTSUPPORTED;
    std::vector<std::string> poles;
};

inline settings &cfg()
{
    static settings s;
    return s;
}

// One stub driver record per handle, kept for the life of the program.
inline stub::driver *new_driver()
{
    static std::mutex                              mu;
    static std::vector<std::unique_ptr<stub::driver>> all;
    std::lock_guard<std::mutex>                    g(mu);
    all.push_back(std::make_unique<stub::driver>());
    return all.back().get();
}

inline void insert(QX_dev_t *dev, const char *k, const std::string &v)
{
    M_hash_dict_insert(dev->result_dict, k, v.c_str());
}

inline bool create(QX_dev_t *dev)
{
    settings &s = cfg();
    const int index = s.creates++;
    stub::driver *d = new_driver();
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.handles.push_back(dev);
        for (const auto &c : s.codes)
            d->codes[c.first] = c.second;
        d->machines[35] = {stub::call([](QX_dev_t *dv) {
            settings &c = cfg();
            std::lock_guard<std::mutex> g2(c.mu);
            insert(dv, "serialnum", c.serial);
            for (const auto &e : c.extra)
                insert(dv, e.first.c_str(), e.second);
        })};
        d->machines[37] = {stub::call([](QX_dev_t *dv) {
            settings &c = cfg();
            std::lock_guard<std::mutex> g2(c.mu);
            insert(dv, "loa", c.loa);
        })};
        d->machines[39] = {stub::call([](QX_dev_t *dv) {
            settings &c = cfg();
            std::lock_guard<std::mutex> g2(c.mu);
            insert(dv, "loadid", c.loadid);
        })};
        d->machines[3] = {stub::call([](QX_dev_t *dv) {
            cfg().opens++;
            settings &c = cfg();
            std::lock_guard<std::mutex> g2(c.mu);
            dv->needs_reboot = c.needs_reboot ? 1 : 0;
        })};
        d->machines[9] = {stub::call([](QX_dev_t *) { cfg().closes++; })};
        d->machines[13] = {stub::reply(QX_RESULT_SUCCESS, {{"trackdata", k_visa_track}})};
        for (const auto &h : s.holds) {
            std::vector<stub::step> steps = {stub::send("HOLD" + std::to_string(h.first)), stub::expect("GO")};
            auto base = d->machines.find(h.first);
            if (base != d->machines.end())
                steps.insert(steps.end(), base->second.begin(), base->second.end());
            else
                steps.push_back(stub::result(QX_RESULT_SUCCESS));
            for (int i = 0; i < h.second; i++)
                d->queued[h.first].push_back(steps);
        }
        if (s.on_create)
            s.on_create(d, index);
    }
    dev->funcs              = stub::funcs();
    dev->funcs.capabilities = [](QX_dev_t *) {
        std::lock_guard<std::mutex> g(cfg().mu);
        return cfg().capabilities;
    };
    dev->funcs.set_datetime = [](QX_dev_t *, int64_t) {
        cfg().datetime_calls++;
        std::lock_guard<std::mutex> g(cfg().mu);
        return cfg().datetime;
    };
    dev->funcs.destroy = [](QX_dev_t *) { cfg().destroys++; };
    dev->funcs.update_pole = [](QX_dev_t *, const char *text) {
        std::lock_guard<std::mutex> g(cfg().mu);
        cfg().poles.push_back(text != nullptr ? text : "");
        return cfg().pole;
    };
    dev->driver_data   = d;
    if (getenv("DEVFLOWS_LOG") != nullptr)
        QX_dev_logging_enable_console(dev, 0xFFFF);
    return true;
}

// Device peers (one per device path), started on first use, accepting every
// connection.
class world {
public:
    world()
    {
        stub::loop();
        QX_dev_type_desc_t desc{};
        desc.create         = create;
        desc.messaging_type = [] { return 1; };
        desc.conns          = [] { return 0x40u | 0x100u; };
        desc.model          = [] { return "SIM"; };
        desc.manuf          = [] { return "Zorvane tests"; };
        QX_dev_register_type(k_type, &desc);
    }
    ~world()
    {
        for (auto &p : peers_)
            p.second->stop();
    }

    // "IP:127.0.0.1:<port>" of device n.
    std::string location(size_t n = 0)
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = peers_.find(n);
        if (it == peers_.end()) {
            auto link = sim::link_tcp();
            ports_[n] = link->port();
            auto peer = std::make_unique<sim::dev_peer>(std::move(link));
            peer->set_auto_accept(true);
            peer->start();
            it = peers_.emplace(n, std::move(peer)).first;
        }
        return "IP:127.0.0.1:" + std::to_string(ports_[n]);
    }

    // The peer of device n (started by location(n)).
    sim::dev_peer &peer(size_t n = 0)
    {
        location(n);
        std::lock_guard<std::mutex> g(mu_);
        return *peers_.at(n);
    }

    // Forgets what the peers received so far.
    void clear_records()
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &p : peers_)
            p.second->clear_records();
    }

    static world &get()
    {
        static world w;
        return w;
    }

private:
    std::mutex                                          mu_;
    std::map<size_t, std::unique_ptr<sim::dev_peer>>    peers_;
    std::map<size_t, uint16_t>                          ports_;
};

// Request keys naming simulated device n, and its registry id.
inline std::map<std::string, std::string> device(size_t n = 0)
{
    return {{"u_device", world::get().location(n)}, {"u_devicetype", "xpi"}};
}
inline std::string device_uid(size_t n = 0)
{
    return world::get().location(n) + ":xpi";
}

// The next `times` operations of slot (13 payment start, 32 approval screen,
// ...) on devices created from now on wait for the peer's "GO".
inline void hold_next(size_t slot, int times = 1)
{
    std::lock_guard<std::mutex> g(cfg().mu);
    cfg().holds.emplace_back(slot, times);
}

// Operations of slot that have reached their hold on device n so far.
inline size_t holds_reached(size_t slot, size_t n = 0)
{
    // The stub driver's messages are raw bytes on the line.
    const std::string raw  = world::get().peer(n).raw();
    const std::string mark = "HOLD" + std::to_string(slot);
    size_t            c    = 0;
    for (size_t p = raw.find(mark); p != std::string::npos; p = raw.find(mark, p + mark.size()))
        c++;
    return c;
}

// Lets the operation waiting at its hold on device n go on.
inline void release(size_t n = 0)
{
    world::get().peer(n).write_raw("GO");
}

// Back to the defaults.
inline void reset()
{
    settings &s = cfg();
    std::lock_guard<std::mutex> g(s.mu);
    s.serial       = "SN-0001";
    s.capabilities = 0x1 | 0x4 | 0x100;
    s.codes.clear();
    s.extra.clear();
    s.loa          = "LOA1,LOA2";
    s.loadid.clear();
    s.needs_reboot = false;
    s.datetime     = QX_RESULT_SUCCESS;
    s.datetime_calls = 0;
    s.creates = s.destroys = s.opens = s.closes = 0;
    s.on_create = nullptr;
    s.holds.clear();
    s.handles.clear();
    s.pole = QX_RESULT_FUNCNOTSUPPORTED;
    s.poles.clear();
    world::get().clear_records();
}

// Defaults for one test: reset now and again at its end.
struct scoped {
    scoped() { reset(); }
    ~scoped() { reset(); }
    scoped(const scoped &)            = delete;
    scoped &operator=(const scoped &) = delete;
};

} // namespace devworld

#endif
