// Devices that connect in: a crowd of simulated PIN pads that dial the
// device server over loopback TCP or TLS (OpenSSL on raw sockets, client
// certificate optional), all on one poll loop on its own thread.
//
// Wire: STX payload ETX LRC frames (LRC: XOR of payload and ETX) with ACK
// bytes. A device
// answers the frame "SN?" with "SN=<serial>" and "HB" with "HB=OK", each
// after an ACK; other frames get an ACK only; control bytes are ignored.
// Per device: answer heartbeats or not, stay silent, send junk now, drop,
// reconnect (same serial) now or after a delay (a reboot), count what it
// answered.
#ifndef ZORVANE_TESTS_SIM_IPC_DEVICES_HPP
#define ZORVANE_TESTS_SIM_IPC_DEVICES_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct ipc_tls {
    bool        on = false;
    std::string ca_file;   // trusted server CA (empty: no server check)
    std::string cert_file; // client certificate (empty: none)
    std::string key_file;
};

class ipc_devices {
public:
    // hello: bytes each device sends as soon as it is connected.
    explicit ipc_devices(uint16_t port, ipc_tls tls = {}, std::string hello = "");
    ~ipc_devices();
    ipc_devices(const ipc_devices &)            = delete;
    ipc_devices &operator=(const ipc_devices &) = delete;

    // Devices added from now on dial ::1 instead of 127.0.0.1.
    void   use_ipv6(bool on);
    // Adds a device that dials at once; its index.
    size_t add(const std::string &serial);
    void   set_heartbeats(size_t idx, bool answer); // default: answer
    void   set_silent(size_t idx, bool on);         // answer nothing at all
    void   send_junk(size_t idx, const std::string &bytes);
    void   drop(size_t idx); // a clean hang-up (half-close, then read to the end)
    // Hangs up and dials again after ms of real time (0: at once).
    void   reboot(size_t idx, int ms);

    bool        connected(size_t idx);
    bool        tls_failed(size_t idx);
    size_t      heartbeats(size_t idx);   // "HB" frames answered
    size_t      serial_asks(size_t idx);  // "SN?" frames answered
    size_t      connects(size_t idx);     // TCP connections made
    uint16_t    local_port(size_t idx);   // of the current connection
    size_t      size();
    std::vector<std::string> frames(size_t idx); // every frame received

private:
    struct dev;
    void run();
    void dial(dev &d);
    void close_dev(dev &d);
    void hang_up(dev &d);
    void on_readable(dev &d);
    void flush(dev &d);
    void handle(dev &d, const std::string &payload);

    uint16_t                          port_;
    ipc_tls                           tls_;
    std::string                       hello_;
    bool                              v6_ = false;
    void                             *ctx_ = nullptr; // SSL_CTX
    std::mutex                        mu_;
    std::vector<std::unique_ptr<dev>> devs_;
    int                               wake_[2] = {-1, -1};
    std::atomic<bool>                 stop_{false};
    std::thread                       thr_;
};

} // namespace sim

#endif
