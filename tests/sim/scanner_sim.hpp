// Simulated barcode scanners. A scanner only sends: each scan is its text
// and a line end (CR, LF, CR LF or none), written in pieces of a chosen size
// with short gaps between them.
//
// scanner_sim: a scanner on a raw link of the device peer (socketpair, pty,
// loopback TCP, the HID simulator with one report per piece).
// ble_scanner_sim: an Inateck scanner on the BLE simulator: it advertises
// service FEE7 and sends its scans as notifications of characteristic 2AA1
// of service FEEA, at most 20 bytes each.
#ifndef ZORVANE_TESTS_SIM_SCANNER_SIM_HPP
#define ZORVANE_TESTS_SIM_SCANNER_SIM_HPP

#include "sim/ble_sim.hpp"
#include "sim/dev_peer.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

enum class line_end { cr, lf, crlf, none };

// The bytes of one scan.
std::string scan_bytes(const std::string &text, line_end e);

class scanner_sim {
public:
    explicit scanner_sim(std::unique_ptr<peer_link> link);
    ~scanner_sim();
    scanner_sim(const scanner_sim &)            = delete;
    scanner_sim &operator=(const scanner_sim &) = delete;

    // Waits (real time, bounded) until the host side is connected.
    bool wait_connected(int wait_ms = 5000);
    // One scan in pieces of piece bytes (0: one write), gap_ms apart (keep
    // gaps short: tests move the quiet gap on the test clock).
    bool scan(const std::string &text, line_end e = line_end::crlf, size_t piece = 0, int gap_ms = 0);
    bool send_raw(const std::string &bytes);
    void disconnect();
    size_t writes();
    peer_link &link() { return *link_; }

private:
    void run(); // takes what the host writes (nothing is expected) and notices hang-ups

    std::mutex                 mu_;
    std::unique_ptr<peer_link> link_;
    size_t                     writes_ = 0;
    std::atomic<bool>          stop_{false};
    std::thread                thr_;
};

class ble_scanner_sim {
public:
    static constexpr const char *k_service = "FEEA";
    static constexpr const char *k_char    = "2AA1";
    static constexpr const char *k_adv     = "FEE7";

    // Adds the scanner to the simulator (silent_notify: it never confirms the
    // notification switch).
    ble_scanner_sim(ble_central &central, const std::string &id, bool silent_notify = false);

    bool subscribed();
    // One scan as notifications of at most piece bytes (20 by default).
    void scan(const std::string &text, line_end e = line_end::crlf, size_t piece = 20, int gap_ms = 0);
    // Bytes notified from another characteristic of the same service.
    void notify_other(const std::string &characteristic, const std::string &bytes);
    void advertise();
    void drop();

private:
    ble_central &central_;
    std::string  id_;
};

} // namespace sim

#endif
