// Simulated DNS server: see dns_responder.hpp.
#include "sim/dns_responder.hpp"

#include <chrono>
#include <sys/socket.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

// Runs a small DNS server on loopback, with UDP and TCP on one port number, answering from a table
// of records that can change while it runs. The constructor opens the sockets and starts one
// thread, whose poll loop reads queries, has answer() build each reply, and queues it with a due
// time so that a delayed answer never blocks the others. The table and the query counts are shared
// with callers under mu_, while connections and queued replies belong to the loop alone. The
// destructor wakes the loop and joins it before the shared sockets are closed.
std::string lower(std::string s)
{
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void put16(std::string &o, uint16_t v)
{
    // High byte first, the byte order DNS uses: 28 becomes 00 1c.
    o += static_cast<char>(v >> 8);
    o += static_cast<char>(v & 0xff);
}

void put32(std::string &o, uint32_t v)
{
    put16(o, static_cast<uint16_t>(v >> 16));
    put16(o, static_cast<uint16_t>(v & 0xffff));
}

// Turns a dotted name into length-prefixed labels ended by a zero byte: "ab.test" becomes 2 ab 4
// test 0. Empty labels are skipped, so a trailing dot changes nothing and an empty name gives just
// the zero byte.
std::string encode_name(const std::string &name)
{
    std::string out;
    size_t      start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        if (dot > start) {
            out += static_cast<char>(dot - start);
            out += name.substr(start, dot - start);
        }
        start = dot + 1;
    }
    out += '\0';
    return out;
}

} // namespace

dns_responder::dns_responder()
{
    // UDP and TCP on one port number.
    for (int attempt = 0; attempt < 50 && tcp_ < 0; attempt++) {
        udp_                 = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family         = AF_INET;
        a.sin_addr.s_addr    = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose; getsockname then puts the chosen port into the same
        // address, which the TCP bind below reuses.
        bind(udp_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(udp_, reinterpret_cast<struct sockaddr *>(&a), &len);
        port_   = ntohs(a.sin_port);
        tcp_    = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // The port UDP got may be taken for TCP. Both sockets are then closed and tcp_ goes back
        // to -1, which makes the loop try again with another port.
        if (bind(tcp_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(tcp_, 8) != 0) {
            close(tcp_);
            close(udp_);
            tcp_ = udp_ = -1;
        }
    }
    if (pipe(wake_) != 0)
        wake_[0] = wake_[1] = -1;
    // Started last, because run() uses the sockets and the wake pipe without a lock.
    thread_ = std::thread([this] { run(); });
}

dns_responder::~dns_responder()
{
    // Set before the wake byte is written, so that the loop sees it when poll returns. Without a
    // pipe the loop still notices within its 50 ms poll limit.
    stop_ = true;
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    // The join comes before the closes, so the thread never polls a descriptor that is already
    // closed.
    thread_.join();
    for (int fd : { udp_, tcp_, wake_[0], wake_[1] })
        if (fd >= 0)
            close(fd);
}

void dns_responder::set(const std::string &name, const record &r)
{
    // A change counts for queries answered from now on; a reply already queued keeps its old
    // content.
    std::lock_guard<std::mutex> g(mu_);
    table_[lower(name)] = r;
}

void dns_responder::erase(const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    table_.erase(lower(name));
}

size_t dns_responder::queries(const std::string &name) const
{
    std::lock_guard<std::mutex> g(mu_);
    // Counts are kept under the name asked for, in lower case, even if a wildcard record answered
    // it.
    auto                        it = counts_.find(lower(name));
    return it == counts_.end() ? 0 : it->second;
}

size_t dns_responder::total() const
{
    std::lock_guard<std::mutex> g(mu_);
    return total_;
}

void dns_responder::reset_counts()
{
    std::lock_guard<std::mutex> g(mu_);
    counts_.clear();
    total_ = 0;
}

// The reply to one question; *send false for silence. Delays are handled by
// the caller through the record.
std::string dns_responder::answer(const std::string &q, bool *send)
{
    *send = false;
    // A DNS header is 12 bytes and the question starts right after it; anything shorter gets no
    // reply.
    if (q.size() < 12)
        return "";
    size_t      pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
        size_t len = static_cast<unsigned char>(q[pos]);
        // A label that would run past the end of the message makes the whole query go unanswered.
        if (pos + 1 + len > q.size())
            return "";
        if (!name.empty())
            name += '.';
        name += q.substr(pos + 1, len);
        pos += 1 + len;
    }
    // Steps over the zero byte that ends the name; the type and class, two bytes each, must
    // follow.
    pos++;
    if (pos + 4 > q.size())
        return "";
    uint16_t    qtype    = static_cast<uint16_t>((static_cast<unsigned char>(q[pos]) << 8) | static_cast<unsigned char>(q[pos + 1]));
    // Copied as received, so the reply echoes the name in the asker's own letter case; only the
    // lookup key is lowered. For "a.b" the name takes 5 bytes, so the question is 9 bytes long.
    std::string question = q.substr(12, pos + 4 - 12);
    name                 = lower(name);

    record r;
    bool   known = false;
    record target;
    bool   have_target = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Counted before the lookup, so unknown names and silent records show up in the counts
        // too.
        counts_[name]++;
        total_++;
        auto it = table_.find(name);
        if (it == table_.end()) {
            // A record under "*.domain" answers every name below domain
            // that has none of its own.
            size_t dot = name.find('.');
            if (dot != std::string::npos)
                it = table_.find("*" + name.substr(dot));
        }
        if (it != table_.end()) {
            known = true;
            // Records are copied under the lock, so the reply can be built after it is released
            // while set() or erase() changes the table.
            r     = it->second;
            if (!r.cname.empty()) {
                // Follows one step only: a cname on the target record itself is not looked at.
                auto t = table_.find(lower(r.cname));
                if (t != table_.end()) {
                    target      = t->second;
                    have_target = true;
                }
            }
        }
    }
    if (known && r.how == mode::silent)
        return "";
    *send          = true;
    uint16_t rcode = 0;
    // Response codes: 3 is NXDOMAIN, 2 is SERVFAIL. A known name without addresses of the asked
    // type keeps 0 and gets an empty answer section.
    if (!known || r.how == mode::nxdomain)
        rcode = 3;
    else if (r.how == mode::servfail)
        rcode = 2;

    std::string answers;
    uint16_t    ancount = 0;
    // Appends one record per address of the asked type, 1 being A and 28 AAAA; other types add
    // nothing. An address that does not parse is skipped before anything is written, which keeps
    // ancount equal to the records present.
    auto add_addrs = [&](const std::string &owner_enc, const record &src) {
        if (qtype == 1) {
            for (const auto &a : src.a) {
                unsigned char b[4];
                if (inet_pton(AF_INET, a.c_str(), b) != 1)
                    continue;
                answers += owner_enc;
                put16(answers, 1);
                put16(answers, 1);
                put32(answers, src.ttl);
                put16(answers, 4);
                answers.append(reinterpret_cast<char *>(b), 4);
                ancount++;
            }
        } else if (qtype == 28) {
            for (const auto &a : src.aaaa) {
                unsigned char b[16];
                if (inet_pton(AF_INET6, a.c_str(), b) != 1)
                    continue;
                answers += owner_enc;
                put16(answers, 28);
                put16(answers, 1);
                put32(answers, src.ttl);
                put16(answers, 16);
                answers.append(reinterpret_cast<char *>(b), 16);
                ancount++;
            }
        }
    };
    if (rcode == 0) {
        // A compression pointer to offset 12, where the question's name always begins in the
        // reply.
        std::string self("\xc0\x0c", 2);
        // The CNAME record goes out whatever type was asked, and the addresses after it are owned
        // by the target's name. The record's own addresses are not used in this case.
        if (!r.cname.empty()) {
            std::string target_enc = encode_name(lower(r.cname));
            answers += self;
            put16(answers, 5);
            put16(answers, 1);
            put32(answers, r.ttl);
            put16(answers, static_cast<uint16_t>(target_enc.size()));
            answers += target_enc;
            ancount++;
            if (have_target)
                add_addrs(target_enc, target);
        } else {
            add_addrs(self, r);
        }
    }
    std::string out;
    out += q.substr(0, 2);
    // Response, authoritative answer and recursion available, with the response code in the low
    // bits. With recursion desired copied from the query below, a SERVFAIL reply carries 0x8582.
    uint16_t flags = static_cast<uint16_t>(0x8000 | 0x0400 | 0x0080 | rcode);
    if ((static_cast<unsigned char>(q[2]) & 0x01) != 0)
        flags |= 0x0100;
    put16(out, flags);
    // One question, the answers, then no authority and no additional records.
    put16(out, 1);
    put16(out, ancount);
    put16(out, 0);
    put16(out, 0);
    out += question;
    out += answers;
    return out;
}

void dns_responder::run()
{
    // TCP may split or join messages, so each connection keeps the bytes not yet consumed.
    struct tcp_conn {
        int         fd;
        std::string in;
    };
    std::vector<tcp_conn> conns;
    // A reply waiting for its time. tcp_fd is -1 for UDP, where peer and plen say whom to send to;
    // for TCP those two are unused.
    struct pending {
        std::chrono::steady_clock::time_point due;
        std::string                           reply;
        struct sockaddr_storage               peer;
        socklen_t                             plen;
        int                                   tcp_fd;
    };
    std::vector<pending> later;

    // Takes mu_ itself, so it must run after answer() has released it. It relies on answer()
    // having accepted the query, which guarantees the 12-byte header.
    auto delay_of = [&](const std::string &q) {
        // The record's delay, looked up again by name.
        size_t      pos = 12;
        std::string name;
        while (pos < q.size() && q[pos] != 0) {
            size_t len = static_cast<unsigned char>(q[pos]);
            if (pos + 1 + len > q.size())
                break;
            if (!name.empty())
                name += '.';
            name += q.substr(pos + 1, len);
            pos += 1 + len;
        }
        std::lock_guard<std::mutex> g(mu_);
        auto                        it = table_.find(lower(name));
        return it == table_.end() ? 0 : it->second.delay_ms;
    };

    while (!stop_) {
        std::vector<struct pollfd> fds;
        // The order is fixed: slots 0 to 2 are UDP, the TCP listener and the wake pipe, and
        // connections start at 3. The code below indexes by it.
        fds.push_back({ udp_, POLLIN, 0 });
        fds.push_back({ tcp_, POLLIN, 0 });
        fds.push_back({ wake_[0], POLLIN, 0 });
        for (auto &c : conns)
            fds.push_back({ c.fd, POLLIN, 0 });
        int  timeout = 50;
        auto now     = std::chrono::steady_clock::now();
        for (auto &p : later) {
            // Sleeps no longer than the earliest due reply needs; an overdue one makes poll return
            // at once.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
            timeout = std::min<int>(timeout, ms < 0 ? 0 : static_cast<int>(ms));
        }
        poll(fds.data(), fds.size(), timeout);
        now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < later.size();) {
            if (later[i].due <= now) {
                if (later[i].tcp_fd >= 0) {
                    std::string framed;
                    // Over TCP each message is preceded by its length in two bytes.
                    put16(framed, static_cast<uint16_t>(later[i].reply.size()));
                    framed += later[i].reply;
                    // MSG_NOSIGNAL keeps a client that has already closed from killing the process
                    // with SIGPIPE.
                    send(later[i].tcp_fd, framed.data(), framed.size(), MSG_NOSIGNAL);
                } else {
                    sendto(udp_, later[i].reply.data(), later[i].reply.size(), 0,
                           reinterpret_cast<struct sockaddr *>(&later[i].peer), later[i].plen);
                }
                later.erase(later.begin() + static_cast<long>(i));
            } else {
                i++;
            }
        }
        if (fds[0].revents & POLLIN) {
            char                    buf[4096];
            struct sockaddr_storage peer;
            socklen_t               plen = sizeof(peer);
            ssize_t n = recvfrom(udp_, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&peer), &plen);
            if (n > 0) {
                std::string q(buf, static_cast<size_t>(n));
                bool        doit = false;
                std::string rep  = answer(q, &doit);
                // Even a reply without delay is queued; it is due at once and goes out on the next
                // round.
                if (doit)
                    later.push_back({ now + std::chrono::milliseconds(delay_of(q)), rep, peer, plen, -1 });
            }
        }
        if (fds[1].revents & POLLIN) {
            int c = accept(tcp_, nullptr, nullptr);
            // The new connection is not in this round's fds, so it is first read on the next
            // round.
            if (c >= 0)
                conns.push_back({ c, "" });
        }
        for (size_t i = 3; i < fds.size(); i++) {
            if (fds[i].revents == 0)
                continue;
            // Looked up by descriptor, because erasing a closed connection shifts the positions in
            // conns away from those in fds.
            auto it = std::find_if(conns.begin(), conns.end(), [&](const tcp_conn &c) { return c.fd == fds[i].fd; });
            if (it == conns.end())
                continue;
            char    buf[4096];
            ssize_t n = recv(it->fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                // Queued replies must go before the close: the system may give the same descriptor
                // number to a later connection, which would then receive them.
                later.erase(std::remove_if(later.begin(), later.end(), [&](const pending &p) { return p.tcp_fd == it->fd; }),
                            later.end());
                close(it->fd);
                conns.erase(it);
                continue;
            }
            it->in.append(buf, static_cast<size_t>(n));
            // One read may complete several queries or none. With a length prefix of 00 1d (29),
            // nothing is taken until 31 bytes are there.
            while (it->in.size() >= 2) {
                size_t len = (static_cast<unsigned char>(it->in[0]) << 8) | static_cast<unsigned char>(it->in[1]);
                if (it->in.size() < 2 + len)
                    break;
                std::string q = it->in.substr(2, len);
                it->in.erase(0, 2 + len);
                bool        doit = false;
                std::string rep  = answer(q, &doit);
                if (doit)
                    later.push_back({ now + std::chrono::milliseconds(delay_of(q)), rep, {}, 0, it->fd });
            }
        }
    }
    // Accepted connections are known only to this function, so they are closed here; the
    // destructor closes the rest.
    for (auto &c : conns)
        close(c.fd);
}

} // namespace sim
