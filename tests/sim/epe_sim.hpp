// Simulated Equinox terminal running the Equinox Payment Engine: an HTTP/1.1
// server below "/cgi-bin/" on a loopback TCP or TLS link (link_tcp of
// dev_peer.hpp), with its own request reader and answer writer. No code is
// shared with the driver.
//
// Endpoints answered (paths below /cgi-bin/):
//   platform/sysinfo      JSON: platform.{terminalSn, scrL2Version,
//                         platformVersion, fwVersion, terminalFamilyName},
//                         mode, apps.{name: version}
//   platform/date/get     text: the clock
//   platform/key          XML <injected-keys><result>0</result><message>
//                         <key><key-id/><key-type-description/></key>...
//   platform/date/set     XML <response>0</response>
//   platform/restart      <response>0</response>, then the line drops (not
//                         when a scripted status of 400 or more refuses it); while
//                         it boots the terminal closes the first
//                         restart_refusals connections at once (-1: all);
//                         the next one meets the terminal after restart
//                         (the *_after_restart values apply)
//   file/get?path=P       the file as application/octet-stream, or 404
//   file/put?path=P       stores the body; <response>0</response>
//   page/event            <response><code>2</code></response> (no event)
//   payment/event         408 (no event yet); events by script (epe_sim_pay.hpp)
//   payment/start, payment/complete, payment/pin, payment/signature,
//   payment/remove, payment/expd, payment/cvv, package/clear, package/load,
//   package/install:      <response>0</response>
//   page/show, variable/set, variable/delete, payment/clear:
//                         <response>0</response>
//   epos/service.cgi      <response success="true"/> (or print_fail code)
//   anything else         404 Not Found
// Keep-alive by default; "Connection: close" and other faults by script,
// among them the terminal closing its keep-alive connection of its own
// accord right after an answer, in each of the ways a TLS or TCP peer
// closes (epe_close).
// Every request is recorded (method, target, headers, body).
#ifndef ZORVANE_TESTS_SIM_EPE_SIM_HPP
#define ZORVANE_TESTS_SIM_EPE_SIM_HPP

#include "sim/dev_peer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct epe_profile {
    std::string family           = "LUXE6000";
    std::string mode             = "production";
    std::string platform_version = "2.13.0";
    std::string fw_version       = "4.1.7";
    std::string kernel_version   = "L2-7.2";
    std::string serial           = "EQ1000001";
    std::string serial_after_restart; // empty: unchanged
    int         restart_refusals = 0;  // connections closed at once while booting (-1: never back)
    // The terminal as it comes back from a restart (a package installed):
    // empty or unset: unchanged.
    std::string platform_after_restart;
    std::optional<std::map<std::string, std::string>> apps_after_restart;
    std::map<std::string, std::string> apps = {{"desktop", "1.4.0"}, {"payment", "2.3.1"}, {"pinpad", "1.22.0"}};
    // key id -> description
    std::vector<std::pair<std::string, std::string>> keys = {{"1", "DUKPT data encryption"}};
    // path -> bytes (application/octet-stream)
    std::map<std::string, std::string> files;
    std::string clock = "2026-12-15 10:00:00";
    std::string print_fail; // a code such as "EPTR_COVER_OPEN": prints fail with it
    epe_profile();
};

struct epe_request {
    std::string                        method;
    std::string                        target; // path and query as sent
    std::map<std::string, std::string> headers; // names in lower case
    std::string                        body;
    std::string                        raw;    // every byte of the request
    int                                conn = 0; // which connection brought it (1, 2, ...)
    bool                               unanswered = false; // met a connection the terminal was closing
};

// How the terminal closes a keep-alive connection of its own accord
// (notify_with_answer: the answer and the close_notify in one segment).
using epe_close = link_close;

// One scripted answer, taken by the next request whose target starts with
// "/cgi-bin/" + match (empty: any request).
struct epe_fault {
    std::string match;
    int         status = 0;      // 403, 404, 408, ...: that status with an empty text body
    std::string reason;          // its reason phrase (default: the usual one)
    std::string content_type;    // with body: answer this instead
    std::string body;
    bool        replace  = false; // answer status/content_type/body instead of the endpoint's
    bool        silent   = false; // no answer at all
    bool        drop     = false; // the line drops instead of an answer
    bool        close    = false; // answer with "Connection: close" and close after it
    bool        junk     = false; // answer with bytes that are no HTTP
    std::vector<size_t> split;    // answer in pieces of these sizes (gap_ms apart)
    int         gap_ms   = 30;
    bool        hold     = false; // answer only when release() is called
    // After the answer (which says Keep-Alive) the terminal closes the
    // connection this way; with close_late only once the next request has
    // come, which then goes unanswered (the close crossed it on the line).
    epe_close   close_after = epe_close::none;
    bool        close_late  = false;
    // With close_after: the close comes after this many bytes of the answer
    // (0: after all of it), so that the rest of the answer never comes.
    size_t      close_at_byte = 0;
    // With close_after (not late): the close comes this long after the whole
    // answer, so that it may meet the driver between reading the answer and
    // sending its next request.
    int         close_delay_us = 0;
};

// The terminal as an IP client of the device server (EPEMUX, framed by
// epe_sim_mux.cpp): it dials 127.0.0.1:port, sends its hello and then
// answers requests as over TCP; after a drop it dials again.
struct epe_dial {
    uint16_t    port      = 0;    // the device server's
    uint32_t    peer_size = 4096; // largest chunk the terminal takes (hello)
    std::string hello;            // sent instead of the right hello (empty: the right one)
    bool        silent       = false; // connect and send nothing
    int         max_connects = 0;     // dial at most this often (0: no limit)
};

struct epe_mux_stats {
    std::atomic<int> connects{0};
    std::atomic<int> hello_answers{0};
    std::atomic<int> chunks{0};     // request chunks taken (each acknowledged)
    std::atomic<int> answers{0};    // data frames sent
    std::atomic<int> acks{0};       // acknowledgements of them received
    std::atomic<int> bad_frames{0}; // frames the terminal could not take
};

std::unique_ptr<tcp_link> link_epe_dial(const epe_dial &dial, epe_mux_stats *stats);

class epe_terminal {
public:
    // cert/key: TLS with that certificate (PEM files); empty: plain TCP.
    explicit epe_terminal(epe_profile prof = {}, const std::string &cert = "", const std::string &key = "");
    // Dials in to the device server (set_dial_port() when the port is known
    // only later).
    epe_terminal(epe_profile prof, const epe_dial &dial);
    void                 set_dial_port(uint16_t port);
    const epe_mux_stats &mux() const { return mux_; }
    ~epe_terminal();
    epe_terminal(const epe_terminal &)            = delete;
    epe_terminal &operator=(const epe_terminal &) = delete;

    uint16_t port() const;
    void     start();
    void     stop();
    // True while bytes are on their way between the host and the terminal
    // (see peer_link::in_flight) or a request is being answered.
    bool     in_flight();

    void script(epe_fault f);
    void release();          // sends the answers held back
    void drop();             // cuts the line now (the terminal closed an idle connection)
    void drop(epe_close how); // the same, closing this way
    void set_profile(const epe_profile &p);
    epe_profile profile();

    std::vector<epe_request> requests();
    std::vector<std::string> targets(); // request targets in order
    bool wait_requests(size_t n, int wait_ms = 10000);
    int  connections();                  // connections taken so far
    int  refused();                      // connections closed at once while booting

private:
    void run();
    void handle(const epe_request &req);
    void answer(int status, const std::string &reason, const std::string &ctype, const std::string &body,
                const epe_fault *f);
    std::string route(const epe_request &req, int *status, std::string *ctype);
    void        close_link(epe_close how);

    epe_mux_stats             mux_;
    std::atomic<uint16_t>     dial_port_{0};
    epe_dial                  dial_;
    bool                      dialing_ = false;
    std::unique_ptr<tcp_link> link_;
    std::mutex                link_mu_; // the link, as the terminal's thread uses it
    epe_profile               prof_;
    std::mutex                mu_;
    std::condition_variable   cv_;
    std::vector<epe_request>  reqs_;
    std::deque<epe_fault>     faults_;
    std::vector<std::string>  held_;
    std::atomic<bool>         release_{false};
    std::atomic<bool>         drop_{false};
    std::atomic<int>          drop_how_{static_cast<int>(epe_close::notify_fin)};
    std::atomic<bool>         running_{false};
    std::thread               th_;
    std::string               in_;
    int                       conns_      = 0;
    int                       refused_    = 0;
    int                       booting_    = 0; // refusals left in this restart
    bool                      restarting_ = false;
    bool                      close_after_ = false;
    epe_close                 close_next_  = epe_close::none; // closes when the next request comes
};

// Reason phrase of a status code as the terminal writes it.
std::string epe_reason(int status);

} // namespace sim

#endif
