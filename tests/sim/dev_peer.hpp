// Scripted device peer: the far end of a device connection for tests and
// simulators. It speaks the STX payload ETX LRC frames with ACK/NAK of the
// PIN pads with its own framer, on a raw link (socketpair, pty, loopback TCP,
// TLS, or the HID, BLE and accessory simulators), runs a script of steps and
// records everything it receives.
//
// Wire format (both directions): STX 0x02, payload, ETX 0x03, LRC (XOR of
// every byte after the STX up to and including the ETX). Outside frames:
// ACK 0x06, NAK 0x15, CAN 0x18, EOT 0x04; any other byte outside a frame is
// junk. The peer by default answers each good frame with an ACK, each frame
// with a bad LRC with a NAK, and resends its last frame when it gets a NAK.
//
// Use: make a link, hand it to a dev_peer, queue steps, start() (own thread)
// or drive it with poll() from the test. Steps run in order; an expect step
// waits for what it expects (bounded by its own wait, real time: the peer
// only reacts to bytes, it never sleeps for long) and records a mismatch in
// errors(). A responder (on_frame) answers frames that no expect step takes.
//
//   auto [peer_link, host_fd] = sim::link_socketpair();
//   sim::dev_peer p(std::move(peer_link));
//   p.expect_frame("01.00000000").send("01.00000000").expect_ack();
//   p.start();
//   ... the host side talks on host_fd ...
//   EXPECT_TRUE(p.wait_done(2000));
//   EXPECT_TRUE(p.errors().empty());
#ifndef ZORVANE_TESTS_SIM_DEV_PEER_HPP
#define ZORVANE_TESTS_SIM_DEV_PEER_HPP

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

// ---- frames ----
namespace wire {
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char EOT = 0x04;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;
constexpr unsigned char CAN = 0x18;

unsigned char lrc(const std::string &payload);             // XOR of payload and ETX
std::string   frame(const std::string &payload);           // STX payload ETX LRC
std::string   bad_frame(const std::string &payload);       // the same with a wrong LRC
std::string   hex(const std::string &bytes);               // "02 31 32" for messages
} // namespace wire

// ---- links ----
// A byte channel to the device side. A link may need a connection first
// (TCP, TLS, HID, BLE, accessory): accept() waits for one. Links are used
// from the peer's thread only.
class peer_link {
public:
    virtual ~peer_link() = default;
    virtual bool accept(int wait_ms) = 0; // wait for the device side to (re)connect
    virtual bool connected() const = 0;
    virtual int  wait_fd() const = 0;     // fd to poll for input, -1: poll by ticks
    // >0: bytes read; 0: the device side went away; -1: nothing now.
    virtual long read(std::string *out) = 0;
    virtual bool write(const std::string &bytes) = 0;
    virtual void drop() = 0;              // cut the connection (the device sees it go)
    virtual std::string describe() const = 0;
    // True while bytes are on their way: sent by the device side and not yet
    // read here, or written here and not yet taken by the device side (as
    // far as the link can tell). A peer that steps the test clock only when
    // this is false never lets a time-out overtake an answer, however late
    // a thread is woken. By default from the descriptor's queues.
    virtual bool in_flight() const;
};

// The peer's end of a socketpair; the second member is the device side's fd
// (the caller owns it).
std::pair<std::unique_ptr<peer_link>, int> link_socketpair();
// A pseudo-terminal: the device side opens slave_path() like a serial port.
// drop() hangs the line up (the master closes); accept() opens a new pty,
// whose path the link then reports.
class pty_link;
std::unique_ptr<pty_link> link_pty();
// A loopback TCP listener on a port the system chooses; with cert and key
// (PEM files) every connection is TLS, served by OpenSSL. It closes a
// connection in each of the ways of link_close.
class tcp_link;
std::unique_ptr<tcp_link> link_tcp(const std::string &cert_file = "", const std::string &key_file = "");

class pty_link : public peer_link {
public:
    virtual std::string slave_path() const = 0;
};
// How a connection is closed: the ways a TLS or TCP peer closes.
enum class link_close {
    none,
    notify_fin,         // TLS close_notify, then FIN (plain TCP: FIN)
    fin,                // FIN alone: no close_notify over TLS
    rst,                // RST, no close_notify
    notify_with_answer, // the last bytes and the close_notify in one segment, then FIN
};
class tcp_link : public peer_link {
public:
    virtual uint16_t port() const = 0;
    // Closes the connection this way (drop(): notify_fin); a link that
    // knows no ways drops it.
    virtual void close_as(link_close) { drop(); }
    // The terminal gone from the network: the listener closes, so the device
    // side's connection attempts are refused until listen_again() opens it
    // on the same port (a connection in progress is not touched: drop() it).
    virtual void stop_listening() {}
    virtual bool listen_again() { return true; }
    // Writes the bytes, then closes this way.
    virtual bool write_and_close(const std::string &bytes, link_close how)
    {
        const bool ok = write(bytes);
        close_as(how);
        return ok;
    }
};

// Links over the simulated transports. The device side is whatever the
// framework opens through the simulator; these take the simulator's device
// end as it appears.
class hid_devices;
class ble_central;
class accessory_manager;
// HID: whole reports. to_reports cuts bytes to write into reports (default:
// one report per write), from_report gives a report's bytes (default: all).
struct hid_codec {
    std::function<std::vector<std::string>(const std::string &)> to_reports;
    std::function<std::string(const std::string &)>              from_report;
};
std::unique_ptr<peer_link> link_hid(hid_devices &sim, const std::string &path, hid_codec codec = {});
// BLE: the device side's writes to (service, write_char) are input; output
// goes out as notifications of (service, notify_char).
std::unique_ptr<peer_link> link_ble(ble_central &sim, const std::string &id, const std::string &service,
                                    const std::string &write_char, const std::string &notify_char);
// Accessory: the stream of the newest session on accessory acc_idx.
std::unique_ptr<peer_link> link_accessory(accessory_manager &sim, size_t acc_idx);

// ---- the peer ----
class dev_peer {
public:
    // What the peer received, in order.
    struct event {
        enum kind_t { frame, bad_lrc, ack, nak, can, eot, junk, connected, disconnected } kind;
        std::string bytes; // payload of a frame (also of a bad one), the junk bytes
    };
    using responder = std::function<void(dev_peer &, const std::string &payload)>;

    explicit dev_peer(std::unique_ptr<peer_link> link);
    ~dev_peer();
    dev_peer(const dev_peer &)            = delete;
    dev_peer &operator=(const dev_peer &) = delete;

    peer_link &link() { return *link_; }

    // Script steps (appended; each returns *this to chain). Waits in ms.
    dev_peer &expect_frame(const std::string &payload, int wait_ms = 5000); // exact payload
    dev_peer &expect_frame_prefix(const std::string &prefix, int wait_ms = 5000);
    dev_peer &expect_any_frame(int wait_ms = 5000);
    dev_peer &expect_ack(int wait_ms = 5000); // the next control byte or frame is an ACK
    dev_peer &expect_nak(int wait_ms = 5000);
    dev_peer &expect_bytes(const std::string &raw, int wait_ms = 5000); // next raw bytes, from the raw cursor
    dev_peer &send(const std::string &payload);     // one frame
    dev_peer &send_bad_lrc(const std::string &payload); // corrupted on the line: a NAK brings the good frame
    dev_peer &send_raw(const std::string &bytes);   // junk, stray control bytes, partial frames
    dev_peer &ack();
    dev_peer &nak();
    dev_peer &withhold_ack(int frames = 1);          // the next frames get no ACK
    // The next good frames are lost on the line: recorded in frames(), but
    // neither ACKed nor taken by any step or responder.
    void lose_frames(int frames = 1);
    // The next good frame whose payload pred picks gets a NAK instead of its
    // ACK (corrupted on the line): recorded, taken by no step or responder.
    void nak_frame_if(std::function<bool(const std::string &payload)> pred);
    // The next good frame whose payload begins with prefix gets no ACK (it is
    // taken all the same: the ACK is lost on the line).
    void lose_ack_of(const std::string &prefix);
    // The next good frames get a NAK instead: recorded, but taken by no step
    // and no responder (the device side is to send them again).
    dev_peer &nak_frames(int frames = 1);
    // The next write goes out in pieces of these sizes (the rest last),
    // gap_ms apart so that the device side reads them apart.
    dev_peer &split_next(std::vector<size_t> sizes, int gap_ms = 30);
    dev_peer &coalesce_next(int writes);             // the next writes go out as one write
    dev_peer &pause(int ms);                          // a short quiet spell (keep it well under 1 s)
    dev_peer &silence(bool on = true);               // write nothing at all (no ACK, no answer)
    dev_peer &disconnect();
    dev_peer &accept_reconnect(int wait_ms = 5000);
    // A TCP terminal that leaves the network: the connection is cut and no
    // new one is taken (refused) until come_back(), which takes the next one
    // by itself. Both act on the peer's thread and return once done (call
    // them from another thread).
    void go_away();
    void come_back();
    dev_peer &call(std::function<void(dev_peer &)> fn); // a test's own step, on the peer's thread
    dev_peer &bad_lrc_next(int frames = 1);           // the next frames written get a wrong LRC

    // Runs fn on the peer's thread about ms from now, beside the script (a
    // terminal's own pace; keep it short).
    void after(int ms, std::function<void(dev_peer &)> fn);

    // Frames that no expect step waits for go to the responder (after the
    // ACK). Without one they are only recorded.
    void on_frame(responder r);
    // Options: answer frames with ACK / bad ones with NAK, resend on NAK,
    // CAN counts as NAK. All on by default except can_is_nak.
    void set_auto_ack(bool on);
    void set_auto_nak(bool on);
    void set_resend_on_nak(bool on);
    void set_can_is_nak(bool on);
    // A terminal's wait for the ACK of each frame it writes: a frame that
    // gets none within ms (real time) is written again, as the terminal does,
    // and counted in resends(). 0 (the default) waits for nothing.
    void set_ack_wait(int ms);
    // Accept every reconnection by itself (default: only the first one;
    // later ones wait for an accept_reconnect step).
    void set_auto_accept(bool on);
    // A terminal's own say over each good frame, asked before its ACK (after
    // the NAK and loss settings above). A frame it does not take gets the
    // verdict's bytes instead of the ACK (none: nothing at all) and goes to
    // no step or responder. A frame it takes gets the verdict's bytes in
    // place of the plain ACK (an EOT before it, say), or has the ACK wait
    // for the responder's first write and go out in one write with it,
    // before or after the answer (the ACK alone when the responder writes
    // nothing).
    struct verdict {
        enum join_t { alone, before_answer, after_answer };
        bool        take = true;
        std::string ack  = std::string(1, static_cast<char>(wire::ACK));
        join_t      join = alone;
    };
    using frame_filter = std::function<verdict(const std::string &payload)>;
    void set_frame_filter(frame_filter f);
    // Frames whose body carries its own length (binary data that may hold
    // an ETX): given the bytes after the STX received so far, the sizer
    // answers the body length, -1 while it cannot tell yet, or -2 to end the
    // frame at its first ETX (the default without a sizer).
    using frame_sizer = std::function<long(const std::string &after_stx)>;
    void set_frame_sizer(frame_sizer f);

    // Write now, through the split/coalesce/silence/bad-LRC settings (from a
    // responder, a call step or any thread).
    void write_frame(const std::string &payload);
    void write_raw(const std::string &bytes);

    // Running: start() runs on an own thread until stop(); or the test
    // drives it with poll(ms) (one round: wait for input up to ms, handle
    // it, run ready steps).
    void start();
    void stop();
    void poll(int wait_ms);

    // Waits (real time, bounded); without start() they drive the rounds.
    bool wait_done(int wait_ms);          // the script ran out
    bool wait_for_frames(size_t n, int wait_ms); // n frames received in all

    // Records (copies; safe from any thread).
    std::vector<event>       events();
    std::vector<std::string> frames();    // payloads of the good frames
    std::string              raw();       // every byte received
    std::string              written();   // every byte written
    std::vector<std::string> errors();    // script mismatches and time-outs
    size_t                   connects();  // connections seen (the first counts)
    size_t                   resends();   // frames written again for want of an ACK (set_ack_wait)
    // Frames written that no ACK has answered (set_ack_wait), those of a
    // connection that ended without it included.
    size_t                   unacked();
    void                     clear_records();
    // True while bytes are on their way between the two sides (see
    // peer_link::in_flight) or an answer is being written; waits for the
    // peer's thread to finish what it is doing (safe from any thread).
    bool                     in_flight();

private:
    struct step;
    dev_peer   &add_step(int kind, std::string data, int n = 0, int wait_ms = 0, std::vector<size_t> sizes = {},
                         std::function<void(dev_peer &)> fn = {});
    void        run();
    void        round(int wait_ms);
    void        on_bytes(const std::string &b);
    void        parse();
    void        record(event::kind_t k, std::string bytes);
    void        handle_frame(const std::string &payload);
    bool        run_steps();   // true when it progressed
    bool        try_step(step &s);
    void        out(const std::string &bytes);
    void        flush_coalesced();
    void        emit(const std::string &bytes);
    void        lost_link();
    void        run_timers();
    void        on_peer_thread(std::function<void(dev_peer &)> fn);
    void        run_ack_waits();
    void        skip_used();
    int64_t     now_ms() const;

    std::unique_ptr<peer_link> link_;
    std::recursive_mutex         mu_;
    std::condition_variable_any  cv_;
    std::deque<std::unique_ptr<step>> steps_;
    std::vector<event>         events_;
    std::vector<bool>          used_;          // events taken by a step or the responder
    size_t                     first_unused_ = 0;
    size_t                     frames_       = 0; // good frames received in all
    std::string                raw_;
    size_t                     raw_cursor_ = 0;
    std::string                written_;
    std::vector<std::string>   errors_;
    std::string                inbuf_;
    std::string                last_frame_;
    responder                  responder_;
    frame_sizer                sizer_;
    frame_filter               filter_;
    std::string                joined_ack_;    // an ACK waiting for the responder's write
    bool                       joined_before_ = true;
    bool                       joining_       = false;
    size_t                     connects_   = 0;
    int                        withhold_   = 0;
    int                        nak_frames_ = 0;
    int                        bad_lrc_    = 0;
    std::vector<std::pair<int64_t, std::function<void(dev_peer &)>>> timers_;
    std::vector<size_t>        split_;
    int                        split_gap_  = 0;
    int                        coalesce_   = 0;
    std::string                coalesced_;
    bool                       silent_     = false;
    bool                       auto_ack_   = true;
    bool                       auto_nak_   = true;
    bool                       resend_     = true;
    bool                       can_nak_    = false;
    bool                       auto_accept_ = false;
    int                        ack_wait_    = 0;
    std::vector<std::string>   lose_ack_of_;
    int                        lose_frames_ = 0;
    std::vector<std::function<bool(const std::string &)>> nak_if_;
    std::deque<std::pair<int64_t, std::string>> awaiting_ack_; // deadline, frame
    size_t                     resends_     = 0;
    size_t                     unacked_gone_ = 0;
    bool                       running_    = false;
    bool                       stop_       = false;
    bool                       in_step_    = false;
    int                        wake_[2]    = {-1, -1};
    std::thread                thr_;
};

} // namespace sim

#endif
