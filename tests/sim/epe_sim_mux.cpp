// The simulated Equinox terminal as an IP client: it dials the device
// server and speaks EPEMUX with a framer of its own (no code shared with
// the driver's layer).
//
// Terminal side of the wire (lengths big-endian):
//   sends    00 01 size(4)           hello, size = largest chunk it takes
//   expects  00 01 FF FF FF FF       the hello answer
//   takes    01 id len(4) chunk      a chunk of a request; each is answered
//                                    by 04 id
//   sends    02 id len(4) data       an answer (one frame per answer)
//   takes    04 id                   acknowledgement of an answer
#include "sim/epe_sim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace sim {

namespace {

// Plays the terminal end of a TCP link whose caller sees only plain HTTP bytes. Accepting means
// dialing out to loopback and sending the hello, after which reads pull raw bytes into one buffer,
// decode whole frames from it, acknowledge each chunk and hand on the collected payload. Writes
// wrap an answer in one frame, and are refused until the server's hello answer has been decoded,
// so at least one read has to come first. Counters go to a stats object owned by the caller, which
// must outlive the link.
std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>((v >> 16) & 0xFF);
    s[2] = static_cast<char>((v >> 8) & 0xFF);
    s[3] = static_cast<char>(v & 0xFF);
    return s;
}

// The caller must make sure that four bytes exist from `at` on; decode() checks for a full 6-byte
// header first. The inner cast to unsigned char keeps a byte such as 0xFF from being sign-extended
// over the higher bytes where char is signed.
uint32_t get32(const std::string &s, size_t at)
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

class mux_dial_link : public tcp_link {
public:
    mux_dial_link(epe_dial d, epe_mux_stats *stats) : dial_(std::move(d)), stats_(stats) {}
    ~mux_dial_link() override { drop(); }

    uint16_t port() const override { return dial_.port; }
    bool     connected() const override { return fd_ != -1; }
    int      wait_fd() const override { return fd_; }

    // Answers true at once while a connection is open, so it can be called in a loop. Each failure
    // path sleeps for wait_ms, which keeps such a loop from spinning.
    bool accept(int wait_ms) override
    {
        if (fd_ != -1)
            return true;
        // The limit is compared with the counter in the shared stats, so connections made by
        // another link on the same stats count too. A max_connects of 0 or less sets no limit.
        if (dial_.port == 0 || (dial_.max_connects > 0 && stats_->connects >= dial_.max_connects)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            return false;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port        = htons(dial_.port);
        if (fd == -1 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            if (fd != -1)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            return false;
        }
        // Frames can be tiny, an acknowledgement has 2 bytes, so Nagle's delay is switched off.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Set only after connect(), which can therefore block until it has a result. From here on
        // read() relies on EAGAIN to tell that the socket is drained.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fd_ = fd;
        // Half a frame left from the previous connection would shift the decoding of the new one,
        // so both buffers and the hello state start afresh. The answer id is not reset and runs
        // on.
        in_.clear();
        http_.clear();
        hello_done_ = false;
        stats_->connects++;
        if (!dial_.silent)
            send(dial_.hello.empty() ? std::string("\x00\x01", 2) + be32(dial_.peer_size) : dial_.hello);
        return true;
    }

    // Returns the number of bytes put in out, -1 when nothing is ready yet, or 0 when the link is
    // gone.
    long read(std::string *out) override
    {
        if (fd_ == -1)
            return 0;
        char buf[8192];
        for (;;) {
            ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
            if (r > 0) {
                in_.append(buf, static_cast<size_t>(r));
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // Bytes that came in just before the hang-up are still decoded and delivered; the
                // 0 follows on a later read, once http_ is empty.
                decode();
                return take(out, true);
            }
            break;
        }
        decode();
        return take(out, false);
    }

    bool write(const std::string &bytes) override
    {
        if (fd_ == -1 || !hello_done_)
            return false;
        // The id is one byte and wraps from 255 to 0. Acknowledgements are counted in decode() but
        // not matched against it.
        out_id_++;
        stats_->answers++;
        return send(std::string(1, '\x02') + static_cast<char>(out_id_) +
                    be32(static_cast<uint32_t>(bytes.size())) + bytes);
    }

    // Can be called repeatedly, since fd_ becomes -1 after the first close. Decoded bytes stay in
    // http_ until the next accept() clears them.
    void drop() override
    {
        if (fd_ != -1)
            ::close(fd_);
        fd_ = -1;
    }

    std::string describe() const override { return "epemux dial-in to 127.0.0.1:" + std::to_string(dial_.port); }

private:
    // HTTP bytes decoded so far; 0 (gone) once the server hung up and
    // nothing is left.
    long take(std::string *out, bool gone)
    {
        if (!http_.empty()) {
            out->swap(http_);
            http_.clear();
            return static_cast<long>(out->size());
        }
        return gone ? 0 : -1;
    }

    // Consumes only whole frames and leaves a partial one in in_ for the next read. For example,
    // 01 07 00 00 00 03 61 62 63 has length 3 and needs 6 + 3 = 9 bytes; "abc" goes to http_ and
    // 04 07 is sent back.
    void decode()
    {
        if (!hello_done_) {
            if (in_.size() < 6)
                return;
            if (in_.compare(0, 6, std::string("\x00\x01\xFF\xFF\xFF\xFF", 6)) != 0) {
                stats_->bad_frames++;
                in_.clear();
                return;
            }
            in_.erase(0, 6);
            hello_done_ = true;
            stats_->hello_answers++;
        }
        for (;;) {
            if (in_.empty())
                return;
            unsigned char op = static_cast<unsigned char>(in_[0]);
            if (op == 0x04) {
                if (in_.size() < 2)
                    return;
                stats_->acks++;
                in_.erase(0, 2);
            } else if (op == 0x01) {
                if (in_.size() < 6)
                    return;
                uint32_t len = get32(in_, 2);
                // Widening len before it is used in the sums keeps a huge length from wrapping in
                // 32 bits where size_t is larger.
                if (in_.size() < 6 + static_cast<size_t>(len))
                    return;
                // Saved now because the erase below removes the header that holds it.
                char id = in_[1];
                // An oversized chunk is only counted as bad; its payload is still delivered and
                // acknowledged.
                if (len > dial_.peer_size)
                    stats_->bad_frames++;
                http_.append(in_, 6, len);
                in_.erase(0, 6 + static_cast<size_t>(len));
                stats_->chunks++;
                send(std::string(1, '\x04') + id);
            } else {
                // An unknown opcode gives no length to skip by, so everything buffered is
                // discarded.
                stats_->bad_frames++;
                in_.clear();
                return;
            }
        }
    }

    // Sends the whole string or reports false. When the socket is full it waits up to 50 ms for
    // room and tries again, without a limit on the tries, so a peer that stays connected but stops
    // reading holds the caller here.
    bool send(const std::string &b)
    {
        size_t off = 0;
        while (off < b.size() && fd_ != -1) {
            ssize_t w = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (w > 0) {
                off += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            return false;
        }
        return off == b.size();
    }

    epe_dial       dial_;
    epe_mux_stats *stats_;
    int            fd_         = -1;
    bool           hello_done_ = false;
    unsigned char  out_id_     = 0;
    std::string    in_;
    std::string    http_;
};

} // namespace

std::unique_ptr<tcp_link> link_epe_dial(const epe_dial &dial, epe_mux_stats *stats)
{
    return std::make_unique<mux_dial_link>(dial, stats);
}

} // namespace sim
