// Simulated HID devices: a scripted device table (ids, strings, path, report
// descriptor) installed as the HID back end. Opening a device makes a
// SOCK_SEQPACKET socketpair; the test holds the device's end and exchanges
// whole reports over it, and unplugs the device by closing that end.
#ifndef ZORVANE_TESTS_SIM_HID_SIM_HPP
#define ZORVANE_TESTS_SIM_HID_SIM_HPP

#include "quarnix/io/m_io_hid_int.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Stands in for the HID back end with a fixed list of device records. While the device table
// object lives, enumeration and opening are routed to its static callbacks, which find it through
// a single static pointer, so only one such object may exist at a time. A successful open gives
// the host one end of a socketpair and keeps the other under the device path, where the test
// sends, receives and unplugs. A mutex guards the maps of peers and open counts, while the records
// stay unchanged after construction.
struct hid_device_rec {
    std::string                path;
    std::string                manufacturer;
    std::string                product;
    std::string                serial;
    uint16_t                   vendorid  = 0;
    uint16_t                   productid = 0;
    std::vector<unsigned char> descriptor;
    bool                       refuse_open = false; /* open answers "access denied" */
};

class hid_devices {
public:
    explicit hid_devices(std::vector<hid_device_rec> recs) : recs_(std::move(recs))
    {
        // Copies the packet back end's table and overrides two entries, so the remaining
        // operations work on the socket as they do there.
        table_           = *M_io_hid_packet_ops();
        table_.enumerate = enumerate;
        table_.open      = open;
        // Must be set before the table is installed, because both callbacks dereference it without
        // a check.
        current()        = this;
        prev_            = M_io_hid_backend_set(&table_);
    }
    ~hid_devices()
    {
        // The previous back end is put back before the pointer is cleared, so that new calls no
        // longer reach the callbacks here.
        M_io_hid_backend_set(prev_);
        current() = nullptr;
        for (auto &kv : peers_)
            if (kv.second != -1)
                close(kv.second);
    }
    // The installed table and the static pointer both refer to this very object, and a copy would
    // close the same peer descriptors again.
    hid_devices(const hid_devices &)            = delete;
    hid_devices &operator=(const hid_devices &) = delete;

    // The device end of the last session opened on path, or -1.
    int peer(const std::string &path)
    {
        // The descriptor stays owned by this object: unplug(), a new open of the path or the
        // destructor closes it, so callers must not.
        std::lock_guard<std::mutex> g(mu_);
        auto                        it = peers_.find(path);
        return it != peers_.end() ? it->second : -1;
    }
    size_t opens(const std::string &path)
    {
        std::lock_guard<std::mutex> g(mu_);
        return opens_[path];
    }

    // SOCK_SEQPACKET keeps message boundaries, so one send is one report. MSG_NOSIGNAL turns a
    // closed host end into a false result instead of a SIGPIPE.
    bool send_report(const std::string &path, const std::vector<unsigned char> &report)
    {
        int fd = peer(path);
        return fd != -1 && send(fd, report.data(), report.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(report.size());
    }
    // One report the host wrote, or nothing within ms.
    bool recv_report(const std::string &path, std::vector<unsigned char> *out, int ms = 3000)
    {
        int    fd = peer(path);
        pollfd p{fd, POLLIN, 0};
        if (fd == -1 || poll(&p, 1, ms) <= 0)
            return false;
        // Receiving on this socket type discards whatever part of a message does not fit, hence a
        // generous buffer that is cut to the real size afterwards.
        out->resize(70000);
        ssize_t n = recv(fd, out->data(), out->size(), 0);
        if (n < 0)
            return false;
        out->resize(static_cast<size_t>(n));
        return true;
    }
    void unplug(const std::string &path)
    {
        std::lock_guard<std::mutex> g(mu_);
        auto                        it = peers_.find(path);
        if (it != peers_.end() && it->second != -1) {
            close(it->second);
            // Marks the path as unplugged, so that peer() reports -1 and neither a second unplug
            // nor the destructor closes the number again.
            it->second = -1;
        }
    }

private:
    static hid_devices *&current()
    {
        static hid_devices *cur = nullptr;
        return cur;
    }

    static M_io_hid_enum_t *enumerate(uint16_t vid, const uint16_t *pids, size_t npids, const char *serial)
    {
        hid_devices     *self = current();
        M_io_hid_enum_t *e    = M_io_hid_enum_init();
        for (const auto &r : self->recs_)
            M_io_hid_enum_add(e, r.path.c_str(), r.manufacturer.c_str(), r.product.c_str(), r.serial.c_str(),
                              r.vendorid, r.productid, vid, pids, npids, serial);
        return e;
    }

    static M_io_handle_t *open(const char *path, M_io_error_t *ioerr)
    {
        hid_devices *self = current();
        // With duplicate paths the first record decides, even when it refuses the open.
        for (const auto &r : self->recs_) {
            if (r.path != path)
                continue;
            if (r.refuse_open) {
                *ioerr = M_IO_ERROR_NOTPERM;
                return nullptr;
            }
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
                *ioerr = M_IO_ERROR_ERROR;
                return nullptr;
            }
            // Only the host end becomes non-blocking; the test's end stays blocking, which is why
            // recv_report() polls first.
            fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
            M_io_hid_device_info info{r.path.c_str(),    r.manufacturer.c_str(), r.product.c_str(),
                                      r.serial.c_str(),  r.vendorid,             r.productid,
                                      r.descriptor.data(), r.descriptor.size()};
            M_io_handle_t       *h = M_io_hid_packet_handle_create(sv[0], &info, ioerr);
            if (h == nullptr) {
                close(sv[1]);
                return nullptr;
            }
            std::lock_guard<std::mutex> g(self->mu_);
            int                        &slot = self->peers_[r.path];
            // A path opened for the first time gets a map slot of 0, not -1. The open count tells
            // that apart from a real peer, so descriptor 0 is not closed by mistake. On a reopen
            // the previous peer is closed here.
            if (slot != -1 && self->opens_[r.path] > 0)
                close(slot);
            slot = sv[1];
            self->opens_[r.path]++;
            return h;
        }
        *ioerr = M_IO_ERROR_NOTFOUND;
        return nullptr;
    }

    std::vector<hid_device_rec> recs_;
    M_io_hid_backend            table_{};
    const M_io_hid_backend     *prev_ = nullptr;
    std::mutex                  mu_;
    std::map<std::string, int>  peers_;
    std::map<std::string, size_t> opens_;
};

} // namespace sim

#endif
