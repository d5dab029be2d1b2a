// A simulated payment server for tests, written on plain sockets and OpenSSL.
// It listens on 127.0.0.1 at a free port below the system's range of
// ports for outgoing connections (so that it can listen there again after
// restart), over TCP or TLS, and
// answers each framed request (STX id FS body ETX) by a script keyed on the
// request's "action" value; "PING" bodies get the ping script. It records
// every frame it receives.
#ifndef ZORVANE_TESTS_SIM_PAY_SERVER_HPP
#define ZORVANE_TESTS_SIM_PAY_SERVER_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class pay_server {
public:
    struct reply {
        std::string body;              // answer body
        int         delay_ms   = 0;    // answer after this delay
        bool        silent     = false; // never answer
        bool        close      = false; // close the connection instead of answering
        bool        close_after = false; // answer, then close at once (TLS: without close_notify)
        bool        reset      = false; // a close resets the connection (RST) instead of a FIN
        bool        bytewise   = false; // write the answer one byte per write
        std::string before;            // raw bytes written just before the frame
        std::string after;             // raw bytes written just after the frame
    };
    struct frame {
        uint64_t    id;
        std::string body;
    };

    // TLS when cert and key (PEM files) are given.
    explicit pay_server(const std::string &cert_file = "", const std::string &key_file = "");
    ~pay_server();
    pay_server(const pay_server &)            = delete;
    pay_server &operator=(const pay_server &) = delete;

    uint16_t port() const { return port_; }

    // Script by action (any case). The key may name sub-actions: "admin
    // getperms" answers action=admin with admin=getperms, "admin merchinfo
    // cardparams" also needs merchinfo=cardparams; the most specific key
    // that has a script answers.
    void on(const std::string &action, const reply &r);
    // Answers queued for a key, used (once each, in order) before its script.
    void push(const std::string &action, const reply &r);
    void on_ping(const reply &r);
    // Consulted first for every request that is not a PING (under the
    // server's lock: it must not call back into the server): true when it
    // set the answer. Lets a script answer by a request's values.
    using decider = std::function<bool(const std::string &body, reply *r)>;
    void set_decider(decider d);
    void set_default(const reply &r);                   // for actions without a script
    // Hold answers until n requests (not PINGs) wait, then write them all in
    // one write in reverse order.
    void hold(size_t n);
    void refuse(bool on);                               // close each accepted connection at once
    // Go down at the n-th request (PINGs not counted) from now, as a killed
    // server process does: that request is read and never answered, the
    // listener and every connection close at once (connections reset).
    // restart() brings the server back.
    void kill_at(size_t n);
    bool killed();

    std::vector<frame> received();                      // request frames (PINGs included)
    size_t             accepted();                      // connections accepted
    void               write_raw(const std::string &bytes); // to every open connection
    void               close_all();

    void stop();      // close the listener and every connection
    bool restart();   // listen again on the same port

private:
    struct pending_out {
        int64_t     due_ms;
        int         fd;
        std::string bytes;
        bool        bytewise;
        bool        close;
        bool        reset = false;
    };
    void        run();
    bool        listen_on(uint16_t port);
    void        listen_first();
    void        handle_frame(int fd, uint64_t id, const std::string &body);
    void        write_all(int fd, const std::string &bytes, bool bytewise);
    void        drop(int fd, bool reset = false);
    void        wake();

    std::mutex                    mu_;
    std::map<std::string, reply>  script_;
    std::map<std::string, std::vector<reply>> queue_;
    reply                         ping_;
    reply                         default_;
    decider                       decider_;
    size_t                        hold_n_ = 0;
    std::vector<std::pair<int, std::string>> held_;
    bool                          refuse_ = false;
    size_t                        kill_n_ = 0;
    bool                          killed_ = false;
    std::vector<frame>            received_;
    size_t                        accepted_ = 0;
    std::vector<pending_out>      out_;
    std::map<int, std::string>    inbuf_;
    std::map<int, void *>         ssl_;
    void                         *sslctx_ = nullptr;
    int                           lfd_    = -1;
    int                           wake_[2] = {-1, -1};
    uint16_t                      port_   = 0;
    bool                          quit_   = false;
    std::thread                   th_;
};

// A throw-away CA and a server certificate signed by it, made at run time
// into files below a temporary directory (removed by the destructor).
struct test_pki {
    explicit test_pki(const std::string &server_name);
    ~test_pki();
    std::string dir;
    std::string ca_file, ca_dir, cert_file, key_file;
};

} // namespace sim

#endif
