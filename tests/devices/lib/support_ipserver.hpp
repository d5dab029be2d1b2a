// Device-server test support: a small driver of the simulated connect-in
// devices (tests/sim/ipc_devices) registered as device types 3 (with
// heartbeats) and 4 (without), type 5 as a HID-only type, every server hook
// recorded, and a fixture that starts plain servers on system-chosen ports.
#ifndef ZORVANE_TESTS_DEVICES_LIB_SUPPORT_IPSERVER_HPP
#define ZORVANE_TESTS_DEVICES_LIB_SUPPORT_IPSERVER_HPP

#include "devices/lib/support_life.hpp"
#include "sim/dev_peer.hpp"
#include "sim/ipc_devices.hpp"

#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace ipsrv {

// OpenSSL is set up before the framework loop's thread starts.
inline const bool k_ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;

inline constexpr int k_type     = 3;  // heartbeats answered by the device
inline constexpr int k_type_nohb = 4; // driver without a heartbeat entry

/* ---- a small driver of the simulated devices ----------------------------------- */

struct drv_state {
    // Separates the first run of a state, which sends the question, from later runs, which only
    // read.
    bool sent = false;
};

// Common body of both states, run again each time the state machine is woken. The first run sends
// the question and starts the timeout; each run then reads the waiting messages, drops those with
// another prefix and waits if none fits. On a match, got receives the rest of the text: "SN=12"
// with prefix "SN=" gives "12".
inline M_state_machine_status_t ask(QX_dev_t *dev, const char *question, const char *answer_prefix,
                             const std::function<void(const std::string &)> &got)
{
    auto *st = static_cast<drv_state *>(dev->driver_data);
    if (!st->sent) {
        st->sent = true;
        QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(question), std::strlen(question));
        QX_dev_start_timeout(dev, 5000);
    }
    bool        ack = false;
    M_parser_t *p   = nullptr;
    while ((p = QX_messaging_fan_get_message(dev, &ack)) != nullptr) {
        // The bytes are copied out before the parser that holds them is destroyed.
        std::string m(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
        M_parser_destroy(p);
        // Searching backwards from position 0 can only match at the start, so this is a test for
        // the prefix.
        if (m.rfind(answer_prefix, 0) == 0) {
            st->sent = false;
            got(m.substr(std::strlen(answer_prefix)));
            return M_STATE_MACHINE_STATUS_DONE;
        }
    }
    return M_STATE_MACHINE_STATUS_WAIT;
}

inline M_state_machine_status_t open_state(void *data, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    return ask(dev, "SN?", "SN=", [dev](const std::string &sn) {
        M_hash_dict_insert(dev->result_dict, "serialnum", sn.c_str());
        M_hash_dict_insert(dev->info, "serialnum", sn.c_str());
        M_hash_dict_insert(dev->info, "model", "SIM;1");
    });
}

inline M_state_machine_status_t hb_state(void *data, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    // The text of the answer does not matter; its arrival ends the heartbeat.
    return ask(dev, "HB", "HB=", [](const std::string &) {});
}

inline QX_result_t machine(QX_dev_t *dev, M_state_machine_state_cb fn)
{
    // An operation that ended without its answer leaves the flag set. Without this reset the next
    // one would never send its question and would wait in vain.
    static_cast<drv_state *>(dev->driver_data)->sent = false;
    dev->sm = M_state_machine_create(0, "SIM", M_STATE_MACHINE_NONE);
    M_state_machine_insert_state(dev->sm, 1, 0, "ASK", fn, nullptr, nullptr);
    return QX_RESULT_SUCCESS;
}

// Fills in the driver's entry points. The state allocated here belongs to the device and is freed
// by the destroy entry, which also counts the call for the tests.
inline bool sim_create(QX_dev_t *dev, bool heartbeat)
{
    dev->driver_data         = new drv_state;
    dev->funcs.open_internal = [](QX_dev_t *d) { return machine(d, open_state); };
    if (heartbeat)
        dev->funcs.heartbeat = [](QX_dev_t *d) { return machine(d, hb_state); };
    dev->funcs.reboot  = [](QX_dev_t *) { return QX_RESULT_SUCCESS; };
    dev->funcs.info    = [](QX_dev_t *) { return QX_RESULT_SUCCESS; };
    dev->funcs.destroy = [](QX_dev_t *d) {
        delete static_cast<drv_state *>(d->driver_data);
        life::destroyed()++;
    };
    return true;
}

inline void register_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // One description serves all three types and is changed between the calls, which works
        // only if QX_dev_register_type takes a copy. Type 5 keeps the create function set for type
        // 4.
        QX_dev_type_desc_t d{};
        d.messaging_type = [] { return 3; };
        d.conns          = [] { return 0x1C0u; };
        d.create         = [](QX_dev_t *dev) { return sim_create(dev, true); };
        QX_dev_register_type(k_type, &d);
        d.create = [](QX_dev_t *dev) { return sim_create(dev, false); };
        QX_dev_register_type(k_type_nohb, &d);
        d.conns  = [] { return 0x1u; }; // HID only
        QX_dev_register_type(5, &d);
    });
}

/* ---- hook records ----------------------------------------------------------------- */

struct lines {
    // Guards every member below, as hooks may run on the loop's thread while a test reads from its
    // own. The methods take a vector by reference but touch its contents only under the lock.
    std::mutex               mu;
    std::vector<std::string> listen, stop, connected, disconnected, failure, error, warn, info, debug, opened;
    std::vector<std::string> failure_addr;
    // What the heartbeat hook returns; clear() sets it back to true, so a test's change does not
    // last into the next.
    bool                     hb_answer = true;

    void add(std::vector<std::string> &v, const std::string &s)
    {
        std::lock_guard<std::mutex> g(mu);
        v.push_back(s);
    }
    // Returns a copy, so the caller can walk through it without holding the lock.
    std::vector<std::string> get(std::vector<std::string> &v)
    {
        std::lock_guard<std::mutex> g(mu);
        return v;
    }
    bool has(std::vector<std::string> &v, const std::string &part)
    {
        std::lock_guard<std::mutex> g(mu);
        for (const auto &s : v)
            if (s.find(part) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto *v : {&listen, &stop, &connected, &disconnected, &failure, &error, &warn, &info, &debug, &opened,
                        &failure_addr})
            v->clear();
        hb_answer = true;
    }
};
// The hooks are lambdas without captures and cannot carry a pointer to a record, so they all reach
// this single one.
inline lines &L()
{
    static lines l;
    return l;
}

inline void register_hooks()
{
    QX_ipserver_register_log_conn([](M_io_t *, const char *m) { L().add(L().listen, m); },
                                  [](M_io_t *, const char *m) { L().add(L().stop, m); },
                                  [](QX_ipclient_t *, const char *m) { L().add(L().connected, m); },
                                  [](QX_ipclient_t *, const char *, uint16_t, int32_t, const char *, const char *m) {
                                      L().add(L().disconnected, m);
                                  });
    // Message and address are added under separate locks, the message first. A test that needs the
    // address has to wait for failure_addr itself.
    QX_ipserver_register_log_conn_failure([](void *, const char *addr, uint16_t, const char *, const char *m) {
        L().add(L().failure, m);
        L().add(L().failure_addr, M_str_safe(addr));
    });
    QX_ipserver_register_log_event([](M_io_t *, const char *m) { L().add(L().error, m); },
                                   [](QX_ipclient_t *, const char *m) { L().add(L().warn, m); },
                                   [](QX_ipclient_t *, const char *m) { L().add(L().info, m); },
                                   [](const char *m) { L().add(L().debug, m); });
    QX_ipserver_register_device_opened([](QX_ipclient_t *, const char *, uint16_t, int32_t, const char *serial) {
        L().add(L().opened, serial);
    });
    QX_ipserver_register_device_heartbeat([](uint16_t, int32_t, const char *) {
        std::lock_guard<std::mutex> g(L().mu);
        return L().hb_answer;
    });
}

// Polls f until it holds or ms / 2 rounds are over, 2500 for the default. Each round sleeps 2 ms
// and also waits for the loop, so the real limit can be longer than ms. One last call after the
// final round decides the result.
inline bool eventually(const std::function<bool()> &f, int ms = 5000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (f())
            return true;
        // An empty task, waited for, gives work already queued on the loop its turn before f is
        // asked again.
        stub::on_loop([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

// A fresh server set-up per test: servers stopped, hooks on, records empty.
struct fixture {
    fixture()
    {
        stub::loop();
        life::register_types();
        register_types();
        stub::on_loop([] { QX_ipserver_stop_all(); });
        register_hooks();
        // Cleared after the old servers were stopped, so lines from that stop do not count for the
        // new test.
        L().clear();
    }
    ~fixture()
    {
        // More than one pass over the loop follows, since a task run in one pass may queue
        // another.
        stub::on_loop([] { QX_ipserver_stop_all(); });
        // The handles of the clients are freed by tasks on the loop.
        for (int i = 0; i < 3; i++)
            stub::on_loop([] {});
        // The limit outlives the fixture, so a test that lowered it would otherwise affect the
        // next.
        QX_ipserver_set_max_conns(1000);
    }
    // Starts a plain server on a port the system chooses; the port.
    uint16_t start(int type = k_type)
    {
        char     err[256] = "";
        bool     ok       = false;
        // Port 0 leaves the choice to the system. ok and err are captured by reference, so on_loop
        // must have run the task before it returns.
        stub::on_loop([&] { ok = QX_ipserver_start(type, 0, 2, err, sizeof(err)); });
        // ASSERT_TRUE would not compile here, as it returns without a value from a function that
        // has to return a port.
        EXPECT_TRUE(ok) << err;
        return last_port();
    }
    // Reads the port from the newest listen line, which must end in a space and the number.
    // Without any line the answer is 0.
    uint16_t last_port()
    {
        auto l = L().get(L().listen);
        if (l.empty())
            return 0;
        unsigned p = 0;
        // Parsing starts after the last space. If there is none, npos + 1 wraps to 0 and the whole
        // line is tried; p stays 0 if no number is found.
        std::sscanf(l.back().c_str() + l.back().rfind(' ') + 1, "%u", &p);
        return static_cast<uint16_t>(p);
    }
};

// Frees the listing at the end of the scope, also when an ASSERT leaves the test early.
struct listing {
    QX_enumerate_ipclient_t *l = QX_enumerate_ipclient_create();
    ~listing() { QX_enumerate_ipclient_destroy(l); }
};

inline std::string close_line_want(uint16_t port, const char *serial, unsigned hb)
{
    return "(CLOSE) 127.0.0.1:" + std::to_string(port) + " CLEAN (0s): serial number '" + serial + "' " +
           std::to_string(hb) + " heartbeats";
}

} // namespace ipsrv

#endif
