// 10,000 pipelined transactions on one loopback TLS connection to the
// simulated payment server: the payment-server client against a minimal
// client written on raw OpenSSL speaking the same frames. Both stamp a
// transaction when it is handed over (ours before QW_trans_send, the raw
// client when its ready-made frames are handed to its writer), and both
// check every answer: each id once, each one approved.
#include <benchmark/benchmark.h>

#include <zorvane/pellorn.h>

#include "tests/sim/pay_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both clients number their transactions within this range. The steady clock keeps latencies free
// of adjustments to the system time.
constexpr int N = 10000;
using clk       = std::chrono::steady_clock;

// pki has to stay above srv, which is built from its files. No reply is registered here, so the
// approval check relies on the server's default answer to a sale.
struct fixture {
    sim::test_pki   pki{"127.0.0.1"};
    sim::pay_server srv{pki.cert_file, pki.key_file};
};
fixture &fx()
{
    static fixture f;
    return f;
}

// Sorts lat in place and needs at least one sample. For 10,000 samples the median is read at index
// 5,000 and the 99th percentile at index 9,900.
void report(benchmark::State &st, std::vector<double> &lat)
{
    std::sort(lat.begin(), lat.end());
    st.counters["p50_us"] = lat[lat.size() / 2];
    st.counters["p99_us"] = lat[lat.size() * 99 / 100];
    st.SetItemsProcessed(st.iterations() * N);
}

// Answers of one run: each id seen once and approved.
struct answer_check {
    // seen covers one iteration, because the same ids come back in the next; good and bad add up
    // over the whole run.
    std::vector<char> seen;
    int64_t           good = 0, bad = 0;
    void              start() { seen.assign(N, 0); }
    void              take(size_t i, bool approved)
    {
        // The range test has to come first, since it guards the access to seen[i]. A repeated id
        // counts as bad and leaves the earlier good one standing.
        if (i >= (size_t)N || seen[i] != 0 || !approved) {
            bad++;
            return;
        }
        seen[i] = 1;
        good++;
    }
};

// bad catches repeated or malformed answers even when the approved total happens to match; a total
// below iterations times N means answers are missing.
void check_answers(benchmark::State &st, const answer_check &c)
{
    st.counters["approved"] = (double)c.good;
    if (c.bad != 0 || c.good != (int64_t)st.iterations() * N)
        st.SkipWithError("an answer was missing, repeated or not approved");
}

// sent is indexed by the number each transaction carries as its user data, so answers may arrive
// in any order.
struct ours_state {
    int                          done = 0;
    std::vector<clk::time_point> sent;
    std::vector<double>          lat;
    M_event_t                   *ev = nullptr;
    answer_check                 answers;
};

void ours_cb(QW_conn_t *c, M_event_t *, QW_event_type_t k, QW_trans_t *t)
{
    auto *s = static_cast<ours_state *>(QW_conn_get_userdata(c));
    if (k == QW_EVENT_TRANS_DONE) {
        // The user data is the index itself stored in a pointer, so it must not be dereferenced;
        // transaction 0 carries a null pointer.
        auto i = (size_t)(uintptr_t)QW_trans_get_userdata(t);
        // The time is taken before the answer is examined, which keeps the check out of the
        // latency.
        s->lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - s->sent[i]).count());
        const char *code = QW_trans_response_param(t, "code");
        s->answers.take(i, code != nullptr && std::string(code) == "AUTH");
        QW_trans_delete(t);
        if (++s->done == N)
            M_event_return(s->ev);
    }
}

void BM_ours(benchmark::State &st)
{
    ours_state s;
    s.ev       = M_event_create(M_EVENT_FLAG_NONE);
    QW_conn_t *conn = QW_conn_init(s.ev, ours_cb, "127.0.0.1", fx().srv.port());
    QW_conn_set_userdata(conn, &s);
    M_tls_clientctx_t *ctx = M_tls_clientctx_create();
    M_tls_clientctx_set_trust_ca_file(ctx, fx().pki.ca_file.c_str());
    QW_conn_set_tls_clientctx(conn, ctx);
    M_tls_clientctx_destroy(ctx);
    for (auto _ : st) {
        s.done = 0;
        s.answers.start();
        // Gives sent its full size before the first send, so ours_cb can index it; each entry is
        // overwritten just before its own transaction goes out.
        s.sent.assign(N, clk::now());
        for (int i = 0; i < N; i++) {
            QW_trans_t *t = QW_trans_new(conn);
            QW_trans_set_userdata(t, (void *)(uintptr_t)i);
            QW_trans_set_param(t, "action", "sale");
            QW_trans_set_param(t, "amount", "1.00");
            // Stamped after the parameters are set, so building the transaction is left out of its
            // latency but waiting behind earlier ones is included.
            s.sent[(size_t)i] = clk::now();
            QW_trans_send(t);
        }
        while (s.done < N)
            M_event_loop(s.ev, 1000);
    }
    report(st, s.lat);
    check_answers(st, s.answers);
    // The connection goes before the event loop it was created on, and while s, its user data,
    // still exists.
    QW_conn_destroy(conn);
    M_event_destroy(s.ev);
}

void BM_raw_openssl(benchmark::State &st)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, fx().pki.ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int         fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family      = AF_INET;
    sa.sin_port        = htons(fx().srv.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    int one = 1;
    // Without this, small writes could be held back until earlier data is acknowledged, which
    // would distort the latencies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Peer verification alone checks the certificate chain; this also ties the certificate to the
    // host, and has to be set before the handshake.
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) {
        st.SkipWithError("TLS connect failed");
        return;
    }
    // SSL_write may now return after part of the data, so the loop below advances off by the count
    // it returns.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The frames are ready before the clock runs, as ours are built from
    // parameters the caller set.
    std::string out;
    // Ids on the wire start at 1, so i = 0 is sent as "1" and the reader subtracts one again. The
    // 0x1c literal stands apart because the "a" of "action" would otherwise be read as part of the
    // hex escape.
    for (int i = 0; i < N; i++)
        out += "\x02" + std::to_string(i + 1) + "\x1c" + "action=sale\namount=\"1.00\"\n\x03";
    std::vector<double> lat;
    answer_check        answers;
    for (auto _ : st) {
        answers.start();
        // Every frame is handed to the writer now.
        const clk::time_point handed = clk::now();
        size_t                off    = 0;
        int                   done   = 0;
        std::string           in;
        while (done < N) {
            // Writability is asked for only while bytes remain to be sent; a writable socket would
            // otherwise wake poll at once on every round.
            pollfd p{fd, (short)(POLLIN | (off < out.size() ? POLLOUT : 0)), 0};
            // Bytes OpenSSL has already decrypted are invisible to poll, which could then sleep
            // with data at hand. When poll is skipped, revents stays 0 and this round only reads.
            if (SSL_pending(ssl) == 0)
                poll(&p, 1, 1000);
            if (off < out.size() && (p.revents & POLLOUT)) {
                int w = SSL_write(ssl, out.data() + off, (int)std::min<size_t>(out.size() - off, 16384));
                if (w > 0)
                    off += (size_t)w;
            }
            if ((p.revents & POLLIN) || SSL_pending(ssl) > 0) {
                char buf[16384];
                int  r = SSL_read(ssl, buf, sizeof(buf));
                if (r > 0)
                    in.append(buf, (size_t)r);
                size_t start = 0, pos;
                // A read can end in the middle of a frame. With two whole frames and half a third,
                // start moves past the two and the erase below leaves the half for the next read.
                while ((pos = in.find('\x03', start)) != std::string::npos) {
                    size_t fs = in.find('\x1c', start);
                    if (fs == std::string::npos || fs > pos || in[start] != '\x02') {
                        // N is out of range for take, so a malformed frame counts as bad, while
                        // done still advances and the loop can end.
                        answers.take((size_t)N, false);
                    } else {
                        size_t id   = std::strtoul(in.c_str() + start + 1, nullptr, 10);
                        // The ten characters include the newline, so a longer code that merely
                        // begins with AUTH does not match.
                        bool   good = in.compare(fs + 1, 10, "code=AUTH\n") == 0;
                        lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - handed).count());
                        answers.take(id - 1, good);
                    }
                    start = pos + 1;
                    done++;
                }
                in.erase(0, start);
            }
        }
    }
    report(st, lat);
    check_answers(st, answers);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
}

} // namespace

BENCHMARK(BM_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_raw_openssl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
