// A lane for the Augusta driver tests: the real driver registered for device
// type 5, a handle over the HID simulator to the simulated reader, the
// framework loop of the stub support, the shared test clock and a log
// buffer.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_AUGUSTA_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_AUGUSTA_LANE_HPP

#include "support/dev_stub.hpp"
#include "devices/drivers/support_nga_quiet.hpp"

#include "devices/drivers/idtech/qx_augusta.h"
#include "sim/augusta_sim.hpp"
#include "sim/hid_sim.hpp"

#include <zorvane/devices.h>
#include <zorvane/qx_load.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace auglane {

using stub::answer;
using stub::recorder;

inline std::string val(const answer &a, const std::string &key)
{
    auto it = a.dict.find(key);
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

constexpr const char *k_path = "/dev/sim-augusta";

inline std::vector<unsigned char> hid_descriptor()
{
    // Vendor page, 8-bit fields, one 64-byte input and one 64-byte output
    // report, no report ids.
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x96, 64, 0, 0x81, 0x02, 0x96, 64, 0, 0x91, 0x02, 0xC0};
}

// EMV statuses reported to the status callback.
struct statuses {
    std::mutex       mu;
    std::vector<int> got;
    static void      cb(int s, void *thunk)
    {
        auto                       *me = static_cast<statuses *>(thunk);
        std::lock_guard<std::mutex> g(me->mu);
        me->got.push_back(s);
    }
    std::vector<int> copy()
    {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
};

struct lane {
    std::unique_ptr<sim::hid_devices>    devs;
    std::unique_ptr<sim::augusta_reader> reader;
    QX_dev_t                            *dev = nullptr;
    std::string                          logs;

    explicit lane(const std::string &model = "Augusta", const QX_load_t *load = nullptr)
    {
        stub::loop();
        M_event_testclock_enable();
        if (QX_dev_type_desc(QX_IDTECH_DEV_AUGUSTA) == nullptr)
            QX_dev_augusta_register();
        // The bootloader enumerates under its own serial number on the same
        // port.
        devs = std::make_unique<sim::hid_devices>(std::vector<sim::hid_device_rec>{
            {k_path, "ID TECH", model, "SN00000001", 0x0ACD, 0x3820, hid_descriptor(), false},
            {k_path, "ID TECH", "Bootloader", QX_AUGUSTA_BOOTLOADER_LOCATION, 0x0ACD, 0x3820, hid_descriptor(), false}});
        reader = std::make_unique<sim::augusta_reader>(sim::link_hid(*devs, k_path), sim::augusta_profile_of(model));
        reader->start();
        dev = QX_create(QX_CONN_HID, QX_IDTECH_DEV_AUGUSTA, "", load, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    ~lane()
    {
        if (dev != nullptr) {
            close();
            QX_destroy(dev, nullptr, nullptr);
            stub::on_loop([] {});
            stub::on_loop([] {});
        }
        reader->stop();
        M_event_testclock_disable();
    }
    lane(const lane &)            = delete;
    lane &operator=(const lane &) = delete;

    bool poll_running() { return poll_remaining() != 0; }
    // with_resend: the messenger's resend timer counts as well (a reader
    // that answers only after the resend); with_timeout: the operation
    // time-out as well (a wait that runs out).
    uint64_t poll_remaining(bool with_resend = false, bool with_timeout = false)
    {
        uint64_t ms = 0;
        stub::on_loop([&] {
            // The driver's poll timer, or the framework's reconnect timer
            // after a reboot.
            QX_augusta_data_t *d      = QX_augusta_data(dev);
            M_event_timer_t   *resend = with_resend && d != nullptr ? d->messenger->timer : nullptr;
            M_event_timer_t   *op     = with_timeout ? dev->timeout_timer : nullptr;
            for (M_event_timer_t *t : {d != nullptr ? d->poll_timer : nullptr, dev->reconnect_timer, resend, op}) {
                if (t == nullptr || !M_event_timer_get_status(t))
                    continue;
                uint64_t r = M_event_timer_get_remaining_ms(t);
                r          = r == 0 ? 1 : r;
                ms         = ms == 0 ? r : std::min(ms, r);
            }
        });
        return ms;
    }

    bool quiet() { return ngaquiet::quiet(reader->wire()); }

    bool resend_running()
    {
        bool on = false;
        stub::on_loop([&] {
            QX_augusta_data_t *d = QX_augusta_data(dev);
            on = d != nullptr && d->messenger->timer != nullptr && M_event_timer_get_status(d->messenger->timer);
        });
        return on;
    }

    // Nothing moved for the whole stretch: no answer, no request, no byte.
    bool quiet_for(std::chrono::milliseconds how_long, recorder &r, size_t seen)
    {
        auto end = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!quiet() || r.wait(1, 0) || reader->requests_hex().size() != seen || !resend_running())
                return false;
        }
        return true;
    }

    // Waits for r's answer; whenever the driver waits on its poll timer (and
    // nothing is in flight) the test clock moves on to the timer's end, at
    // most step_ms. real_ms only ends a hung operation: far above what a
    // loaded machine under a sanitizer takes.
    answer drive(recorder &r, uint64_t step_ms = 5000, int real_ms = 120000, bool with_resend = false,
                 bool with_timeout = false)
    {
        auto   until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
        size_t seen  = reader->requests_hex().size();
        while (!r.wait(1, 3)) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "no answer";
                return answer{QX_RESULT_NONE, false, {}};
            }
            size_t now = reader->requests_hex().size();
            if (now != seen) {
                seen = now;
                continue;
            }
            if (!quiet() || r.wait(1, 0) || reader->requests_hex().size() != seen)
                continue;
            // A request not yet acknowledged: its ACK may still be on its
            // way on a loaded machine. The clock moves past the resend only
            // once nothing came for a while.
            if (!with_resend && resend_running() && !quiet_for(std::chrono::milliseconds(60), r, seen))
                continue;
            uint64_t rem = poll_remaining(with_resend, with_timeout);
            if (rem != 0)
                M_event_testclock_advance(std::min(rem, step_ms));
        }
        return r.copy().back();
    }

    // Moves the test clock on by ms in steps that end at the poll timer's
    // deadlines, letting the reader answer each poll first.
    void advance(uint64_t ms)
    {
        while (ms > 0) {
            size_t seen = reader->requests_hex().size();
            do {
                seen = reader->requests_hex().size();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            } while (reader->requests_hex().size() != seen || !quiet());
            uint64_t rem  = poll_remaining();
            uint64_t step = rem != 0 ? std::min(rem, ms) : ms;
            M_event_testclock_advance(step);
            ms -= step;
        }
    }

    answer open(bool with_resend = false)
    {
        recorder r;
        EXPECT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        return drive(r, 5000, 120000, with_resend);
    }
    // Runs a public operation; op gets the recorder's callback and thunk.
    answer run(const std::function<QX_result_t(QX_dev_done_cb, void *)> &op, uint64_t step_ms = 5000,
               bool with_resend = false)
    {
        recorder r;
        QX_result_t q = op(recorder::cb, &r);
        EXPECT_EQ(q, QX_RESULT_SUCCESS);
        if (q != QX_RESULT_SUCCESS)
            return answer{q, false, {}};
        return drive(r, step_ms, 120000, with_resend);
    }
    // Runs a driver slot directly the way the framework's loop half does.
    answer run_slot(size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn, uint64_t step_ms = 5000)
    {
        recorder r;
        stub::start_op(dev, slot, fn, r);
        return drive(r, step_ms);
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
        logs += got;
        return logs;
    }
    std::string info(const std::string &key)
    {
        std::string v = "<none>";
        stub::on_loop([&] {
            const char *s = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, key.c_str()) : nullptr;
            if (s != nullptr)
                v = s;
        });
        return v;
    }
    bool timeout_running()
    {
        bool on = false;
        stub::on_loop([&] { on = dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer); });
        return on;
    }
    bool key_set(uint64_t key)
    {
        bool b = false, on = false;
        stub::on_loop([&] { on = M_hash_multi_u64_get_bool(dev->driver_store, key, &b) && b; });
        return on;
    }
    int model()
    {
        int m = -1;
        stub::on_loop([&] { m = static_cast<int>(QX_augusta_get_model(dev)); });
        return m;
    }
    std::string location()
    {
        std::string l;
        stub::on_loop([&] { l = dev->location != nullptr ? dev->location : ""; });
        return l;
    }
    // The capabilities slot (also before open).
    uint32_t capabilities()
    {
        uint32_t c = 0;
        stub::on_loop([&] { c = dev->funcs.capabilities(dev); });
        return c;
    }
    void close()
    {
        recorder r;
        if (QX_close(dev, recorder::cb, &r))
            drive(r);
    }
    // Requests after the first n, as hex.
    std::vector<std::string> requests_from(size_t n)
    {
        auto all = reader->requests_hex();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(n, all.size())), all.end());
    }
};

// The request hex texts, each cut to its first len digits.
inline std::vector<std::string> heads(const std::vector<std::string> &reqs, size_t len = 12)
{
    std::vector<std::string> out;
    for (const auto &r : reqs)
        out.push_back(r.substr(0, std::min(len, r.size())));
    return out;
}

} // namespace auglane

#endif
