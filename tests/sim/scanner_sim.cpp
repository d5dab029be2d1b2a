// Simulated barcode scanners (see scanner_sim.hpp).
#include "sim/scanner_sim.hpp"

#include <chrono>
#include <poll.h>
#include <thread>

namespace sim {

// Plays barcode scanners by cutting a text plus line end into pieces and sending them over a peer
// link or as BLE notifications. For the link, a background thread discards incoming bytes and
// drops the connection on a hang-up, while the caller's thread connects and sends. Both share the
// link under one mutex, held for each operation and not for a whole scan. The BLE variant has no
// thread and passes everything to the central.
std::string scan_bytes(const std::string &text, line_end e)
{
    switch (e) {
        case line_end::cr:
            return text + "\r";
        case line_end::lf:
            return text + "\n";
        case line_end::crlf:
            return text + "\r\n";
        case line_end::none:
            break;
    }
    return text;
}

scanner_sim::scanner_sim(std::unique_ptr<peer_link> link) : link_(std::move(link))
{
    // The thread uses link_ at once and without a null check, so the link must be set.
    thr_ = std::thread([this] { run(); });
}

scanner_sim::~scanner_sim()
{
    stop_ = true;
    // Joined before locking, since run() takes the same mutex and would otherwise deadlock with
    // the join.
    thr_.join();
    std::lock_guard<std::mutex> g(mu_);
    if (link_)
        link_->drop();
}

void scanner_sim::run()
{
    while (!stop_) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (link_->connected())
                fd = link_->wait_fd();
        }
        if (fd == -1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // Polling happens outside the lock so senders are not held up; the 20 ms limit lets the
        // loop notice stop_.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        std::lock_guard<std::mutex> g(mu_);
        for (;;) {
            std::string b;
            // Checked again because another thread may have dropped the link between the poll and
            // the lock.
            long        r = link_->connected() ? link_->read(&b) : -1;
            if (r > 0)
                continue;
            if (r == 0)
                link_->drop();
            break;
        }
    }
}

bool scanner_sim::wait_connected(int wait_ms)
{
    std::lock_guard<std::mutex> g(mu_);
    // Rounds of 10, so 5000 gives 500 tries and anything below 10 only the final check. The mutex
    // is held throughout, which blocks other senders.
    for (int i = 0; i < wait_ms / 10; i++) {
        if (link_->connected() || (link_->accept(10) && link_->connected()))
            return true;
    }
    return link_->connected();
}

bool scanner_sim::send_raw(const std::string &bytes)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!link_->connected() && !link_->accept(2000))
        return false;
    // Counted before writing, so a failed write counts too, but a failed accept does not.
    writes_++;
    return link_->write(bytes);
}

bool scanner_sim::scan(const std::string &text, line_end e, size_t piece, int gap_ms)
{
    std::string b = scan_bytes(text, e);
    if (piece == 0)
        return send_raw(b);
    // "12345" with CR LF and piece 3 goes out as "123", "45\r" and "\n", three writes.
    for (size_t at = 0; at < b.size(); at += piece) {
        if (at > 0 && gap_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        if (!send_raw(b.substr(at, piece)))
            return false;
    }
    return true;
}

void scanner_sim::disconnect()
{
    std::lock_guard<std::mutex> g(mu_);
    link_->drop();
}

size_t scanner_sim::writes()
{
    std::lock_guard<std::mutex> g(mu_);
    return writes_;
}

// Keeps a reference to the central, which must outlive this object.
ble_scanner_sim::ble_scanner_sim(ble_central &central, const std::string &id, bool silent_notify)
    : central_(central), id_(id)
{
    ble_device d;
    d.id            = id;
    d.name          = "Inateck BCST";
    d.adv_uuids     = {k_adv};
    d.services      = {{k_service, {{k_char, pb::PROP_NOTIFY | pb::PROP_READ, ""}, {"2AA2", pb::PROP_NOTIFY, ""}}}};
    d.known         = true;
    d.silent_notify = silent_notify;
    central_.add(d);
}

bool ble_scanner_sim::subscribed() { return central_.notifying(id_, k_service, k_char); }

void ble_scanner_sim::scan(const std::string &text, line_end e, size_t piece, int gap_ms)
{
    std::string b = scan_bytes(text, e);
    // Zero would never advance the loop below; unlike in scanner_sim, it does not mean one single
    // write.
    if (piece == 0)
        piece = 20;
    for (size_t at = 0; at < b.size(); at += piece) {
        if (at > 0 && gap_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        central_.notify(id_, k_service, k_char, b.substr(at, piece));
    }
}

void ble_scanner_sim::notify_other(const std::string &characteristic, const std::string &bytes)
{
    central_.notify(id_, k_service, characteristic, bytes);
}

void ble_scanner_sim::advertise() { central_.advertise(id_); }

void ble_scanner_sim::drop() { central_.drop(id_); }

} // namespace sim
