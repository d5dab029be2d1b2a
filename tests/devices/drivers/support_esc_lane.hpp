// A lane for the receipt printer driver tests: the real driver registered
// for device types 9 to 11, a handle over loopback TCP or a pty to the
// simulated printer, the framework loop of the stub support and a log
// buffer per handle.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_ESC_LANE_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_ESC_LANE_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/esc/qx_esc.h"
#include "sim/dev_peer.hpp"
#include "sim/printer_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace esclane {

using stub::answer;
using stub::recorder;

struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
    testclock(const testclock &)            = delete;
    testclock &operator=(const testclock &) = delete;
};

inline std::string val(const answer &a, const std::string &key)
{
    auto it = a.dict.find(key);
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

inline std::string hexs(const std::string &b)
{
    std::string out;
    char        t[4];
    for (unsigned char c : b) {
        snprintf(t, sizeof(t), out.empty() ? "%02X" : " %02X", c);
        out += t;
    }
    return out;
}

enum class via { tcp, pty };

inline int dev_type_of(sim::printer_family f)
{
    return f == sim::printer_family::epson ? 9 : f == sim::printer_family::star ? 10 : 11;
}

struct lane {
    std::unique_ptr<sim::printer_sim> prn;
    QX_dev_t                         *dev = nullptr;
    std::string                       slave;
    std::unique_ptr<testclock>        clock_; // see use_clock()

    explicit lane(const std::string &model, via v = via::tcp)
    {
        stub::loop();
        QX_dev_esc_register();
        const sim::printer_model *m = sim::printer_model_by_name(model);
        EXPECT_NE(m, nullptr) << model;
        if (m == nullptr)
            return;
        std::string loc;
        uint32_t    conn = QX_CONN_IP;
        if (v == via::tcp) {
            auto link = sim::link_tcp();
            loc       = "127.0.0.1:" + std::to_string(link->port());
            prn       = std::make_unique<sim::printer_sim>(std::move(link), *m);
        } else {
            auto link = sim::link_pty();
            slave = loc = link->slave_path();
            conn        = QX_CONN_SERIAL;
            prn         = std::make_unique<sim::printer_sim>(std::move(link), *m);
        }
        prn->start();
        dev = QX_create(conn, dev_type_of(m->family), loc.c_str(), nullptr, 0);
        if (dev != nullptr)
            QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
    }
    ~lane()
    {
        clock_.reset();
        if (dev != nullptr) {
            recorder r;
            if (QX_destroy(dev, recorder::cb, &r))
                r.wait(1, 20000);
            stub::on_loop([] {});
            stub::on_loop([] {});
        }
        if (prn)
            prn->stop();
    }
    lane(const lane &)            = delete;
    lane &operator=(const lane &) = delete;

    static answer wait(recorder &r)
    {
        EXPECT_TRUE(r.wait(1, 20000));
        auto c = r.copy();
        return c.empty() ? answer{QX_RESULT_NONE, false, {}} : c.back();
    }
    // From now on the operations run on the test clock (until the lane
    // goes): see clocked().
    void use_clock() { clock_ = std::make_unique<testclock>(); }
    // Milliseconds left on the handle's delay timer (the driver letting a
    // reply settle, or pausing between checks or polls), 0 when it is not
    // armed.
    uint64_t delay_left()
    {
        uint64_t left = 0;
        stub::on_loop([&] {
            if (dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer))
                left = std::max<uint64_t>(M_event_timer_get_remaining_ms(dev->delay_timer), 1);
        });
        return left;
    }
    // Waits for the operation's answer on the test clock: whenever the
    // driver rests on its delay timer, or the printer has a write due on
    // the clock, the clock moves on to the nearer of the two, once the
    // handle holds nothing to write, nothing is on its way to the printer, the printer is not writing an answer
    // (its pieces however far apart), has nothing due now, and the handle
    // has taken in every byte the printer wrote. So every byte the printer
    // sends before the driver's next request reaches the driver before its
    // wait ends: what the driver reads never hangs on thread timing. The
    // reply time-out moves only with those steps: an operation that waits
    // for it with nothing due does not end (within 20 s of real time).
    answer clocked(recorder &r)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (r.copy().empty() && std::chrono::steady_clock::now() < end) {
            uint64_t left = delay_left();
            uint64_t due  = prn->next_due_ms();
            if ((left == 0 && due == UINT64_MAX) || due == 0 || writing() || prn->in_flight() ||
                taken_in() != prn->written()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (delay_left() != left || prn->next_due_ms() != due)
                continue;
            M_event_testclock_advance(left == 0 ? due : std::min(left, due));
        }
        return wait(r);
    }
    // The handle holds bytes not yet written to the printer.
    bool writing()
    {
        bool pending = false;
        stub::on_loop([&] { pending = QX_dev_has_write_data(dev); });
        return pending;
    }
    answer done(recorder &r) { return clock_ ? clocked(r) : wait(r); }
    answer open()
    {
        recorder r;
        EXPECT_EQ(QX_open(dev, recorder::cb, &r, nullptr, 0), QX_RESULT_SUCCESS);
        answer a = done(r);
        settle();
        return a;
    }
    bool close()
    {
        recorder r;
        if (!QX_close(dev, recorder::cb, &r))
            return false;
        return r.wait(1, 20000);
    }
    // Runs a public operation; the answer comes back.
    answer op(const std::function<QX_result_t(QX_dev_t *, recorder &)> &start)
    {
        recorder    r;
        QX_result_t s = start(dev, r);
        if (s != QX_RESULT_SUCCESS)
            return answer{s, false, {}};
        return done(r);
    }
    answer condition()
    {
        return op([](QX_dev_t *d, recorder &r) { return QX_dev_condition(d, recorder::cb, &r); });
    }
    answer print(const std::string &text)
    {
        return op([&](QX_dev_t *d, recorder &r) {
            return QX_dev_print(d, reinterpret_cast<const unsigned char *>(text.data()), text.size(), recorder::cb,
                                &r);
        });
    }
    answer drawer()
    {
        return op([](QX_dev_t *d, recorder &r) { return QX_dev_cashdrawer_open(d, recorder::cb, &r); });
    }
    answer barcode()
    {
        return op([](QX_dev_t *d, recorder &r) { return QX_dev_read_barcode(d, recorder::cb, &r); });
    }
    answer info()
    {
        return op([](QX_dev_t *d, recorder &r) { return QX_dev_info(d, recorder::cb, &r); });
    }
    std::string info(const std::string &key)
    {
        std::string v = "<none>";
        stub::on_loop([&] {
            const char *s = M_hash_dict_get_direct(dev->info, key.c_str());
            if (s != nullptr)
                v = s;
        });
        return v;
    }
    esc_data_t priv()
    {
        esc_data_t p{};
        stub::on_loop([&] { p = *static_cast<esc_data_t *>(dev->driver_data); });
        return p;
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
    // Bytes the printer received from offset from on, as hex.
    std::string sent_hex(size_t from = 0)
    {
        std::string r = prn->received();
        return from >= r.size() ? std::string() : hexs(r.substr(from));
    }
    // Waits until what the handle wrote has reached the printer (writes that
    // need no answer may still be on their way when an operation ends).
    void settle()
    {
        size_t last = SIZE_MAX;
        int    same = 0;
        for (int i = 0; i < 250; i++) {
            bool pending = true;
            stub::on_loop([&] { pending = QX_dev_has_write_data(dev); });
            size_t now = prn->received().size();
            same       = !pending && now == last ? same + 1 : 0;
            if (same == 3)
                return;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // What the printer received, as hex, once it is what is expected or 5 s
    // passed (on a loaded machine the last write may still be on its way
    // when an operation ends), and nothing more came after it.
    std::string sent_until(const std::string &want)
    {
        for (int i = 0; i < 2500 && sent_hex() != want; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        settle();
        return sent_hex();
    }
    // Waits (real time, bounded) until the printer received n bytes.
    bool wait_received(size_t n, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (prn->received().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Bytes the handle took in from the printer since it was made (the
    // driver has run on each read of them).
    size_t taken_in()
    {
        size_t n = 0;
        stub::on_loop([&] { n = M_parser_current_offset(dev->read_parser) + M_parser_len(dev->read_parser); });
        return n;
    }
    // Waits (real time, bounded) until the handle took in n bytes.
    bool wait_taken_in(size_t n, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (taken_in() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the loop armed the delay timer with at most ms left.
    bool delay_armed(uint64_t ms)
    {
        for (int i = 0; i < 2500; i++) {
            bool on = false;
            stub::on_loop([&] {
                on = dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer) &&
                     M_event_timer_get_remaining_ms(dev->delay_timer) <= ms;
            });
            if (on)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Waits until the loop armed the operation time-out with at most ms left.
    bool timeout_armed(uint64_t ms)
    {
        for (int i = 0; i < 2500; i++) {
            bool on = false;
            stub::on_loop([&] {
                on = dev->timeout_timer != nullptr && M_event_timer_get_status(dev->timeout_timer) &&
                     M_event_timer_get_remaining_ms(dev->timeout_timer) <= ms &&
                     M_event_timer_get_remaining_ms(dev->timeout_timer) > 0;
            });
            if (on)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

} // namespace esclane

#endif
