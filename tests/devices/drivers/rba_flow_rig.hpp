// A device handle of the RBA or UPP type with its connection to the
// simulated terminal (tests/sim/rba_sim) over a socketpair on the framework
// loop, and operations started on it as the framework starts them.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_RBA_FLOW_RIG_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_RBA_FLOW_RIG_HPP

#include "support/dev_stub.hpp"

#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"
#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"
#include "sim/io_fdlayer.hpp"
#include "sim/rba_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace rbaflow {

namespace fl = zorvane::rba::card;
using sim::rba::FS;

inline const std::string F(1, FS);

struct rig {
    QX_dev_t                           *dev = nullptr;
    QX_dev_rba_t                        priv{};
    M_io_t                             *io = nullptr;
    std::unique_ptr<sim::rba_terminal>  term;

    explicit rig(sim::rba_profile prof, int32_t enc_type = 1, QX_load_t *load = nullptr)
    {
        M_event_t     *el = stub::loop();
        QX_dev_funcs_t f{};
        dev = zorvane::qx::dev_alloc(prof.upp ? 2 : 1, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
        priv.firmware    = prof.firmware;
        priv.model       = prof.upp ? QX_upp_model_from_str(prof.model.c_str()) : QX_rba_model_from_str(prof.model.c_str());
        priv.enc_type    = enc_type;
        dev->driver_data = &priv;
        dev->internal    = 1;
        dev->load        = load;
        QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 22, 3600);
        auto [link, fd] = sim::link_socketpair();
        term            = std::make_unique<sim::rba_terminal>(std::move(link), std::move(prof));
        term->start();
        io = sim::fd_io_create(fd);
        stub::on_loop([&] {
            M_thread_mutex_lock(dev->io_lock);
            dev->io     = io;
            dev->opened = 1;
            M_thread_mutex_unlock(dev->io_lock);
            M_event_add(el, io, QX_event_cb, dev);
        });
    }
    ~rig()
    {
        term->stop();
        stub::on_loop([&] {
            M_io_destroy(io);
            M_thread_mutex_lock(dev->io_lock);
            dev->io = nullptr;
            M_thread_mutex_unlock(dev->io_lock);
            dev->driver_data = nullptr;
            dev->load        = nullptr;
            zorvane::qx::dev_free(dev);
        });
    }

    // Starts an operation as the framework does; a refusal is answered at once.
    void start(stub::recorder &rec, const std::function<QX_result_t(QX_dev_t *)> &op)
    {
        stub::on_loop([&] {
            dev->result = QX_RESULT_SUCCESS;
            if (dev->result_dict == nullptr)
                dev->result_dict = M_hash_dict_create(8, 75, 0);
            QX_result_t r = op(dev);
            if (r != QX_RESULT_SUCCESS) {
                dev->result = r;
                M_hash_dict_destroy(dev->result_dict);
                dev->result_dict = nullptr;
                stub::recorder::cb(r, nullptr, &rec);
                return;
            }
            QX_op_run(dev, stub::recorder::cb, &rec);
        });
    }
    stub::answer run(const std::function<QX_result_t(QX_dev_t *)> &op, int wait_ms = 10000)
    {
        stub::recorder rec;
        start(rec, op);
        EXPECT_TRUE(rec.wait(1, wait_ms));
        auto got = rec.copy();
        return got.empty() ? stub::answer{QX_RESULT_NONE, false, {}} : got[0];
    }
    // Waits until the terminal has received n messages of an id.
    bool got(int id, size_t n = 1, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (term->messages(id).size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    std::string log()
    {
        std::string s;
        stub::on_loop([&] {
            char *t = QX_dev_logging_get_buffer(dev);
            s       = t != nullptr ? t : "";
            M_free(t);
        });
        return s;
    }
    bool key(uint64_t k)
    {
        bool b = false;
        stub::on_loop([&] { b = fl::key_bool(dev, k); });
        return b;
    }
};

inline std::string get(const stub::answer &a, const std::string &k)
{
    auto it = a.dict.find(k);
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

} // namespace rbaflow

#endif
