// A small DNS server for tests: UDP and TCP on 127.0.0.1 at a port the
// system chooses, answering A, AAAA and CNAME questions from a table the
// test fills, with chosen TTLs, NXDOMAIN, SERVFAIL, silence or a delay, and
// counting the questions it receives. A record set for "*.domain" answers
// every other name directly below or under domain. Unknown names get
// NXDOMAIN.
#ifndef ZORVANE_TESTS_SIM_DNS_RESPONDER_HPP
#define ZORVANE_TESTS_SIM_DNS_RESPONDER_HPP

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class dns_responder {
public:
    enum class mode { answer, nxdomain, servfail, silent };

    struct record {
        std::vector<std::string> a;        // IPv4 texts
        std::vector<std::string> aaaa;     // IPv6 texts
        uint32_t                 ttl = 60; // of every answer record
        std::string              cname;    // answer with this alias (its own record supplies addresses)
        mode                     how      = mode::answer;
        int                      delay_ms = 0;
    };

    dns_responder();
    ~dns_responder();
    dns_responder(const dns_responder &)            = delete;
    dns_responder &operator=(const dns_responder &) = delete;

    uint16_t    port() const { return port_; }
    std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

    void set(const std::string &name, const record &r);
    void erase(const std::string &name);
    // Questions received for a name (any type), and in total.
    size_t queries(const std::string &name) const;
    size_t total() const;
    void   reset_counts();

private:
    void        run();
    std::string answer(const std::string &query, bool *send);

    int                           udp_ = -1, tcp_ = -1, wake_[2] = { -1, -1 };
    uint16_t                      port_ = 0;
    std::atomic<bool>             stop_{ false };
    mutable std::mutex            mu_;
    std::map<std::string, record> table_;
    std::map<std::string, size_t> counts_;
    size_t                        total_ = 0;
    std::thread                   thread_;
};

} // namespace sim

#endif
