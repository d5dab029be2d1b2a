// XPI link and loading: one request framed and its length-prefixed reply
// received through the layer's write and receive paths, and a 10 KB INI
// file cut into D50 chunks with its SHA-1, each against minimal hand-written
// code producing the same bytes; and the driver's own work of one open
// (the open and device-information machines fed canned replies).
#include "devices/drivers/xpi/qx_xpi.h"
#include "devices/drivers/xpi/qx_xpi_rx.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- framing and receive ----

std::string reply_body()
{
    std::string data(400, 'A');
    for (size_t i = 0; i < data.size(); i += 7)
        data[i] = '\x03';
    std::string b = "C3100";
    b += static_cast<char>(data.size() >> 8);
    b += static_cast<char>(data.size() & 0xFF);
    return b + data;
}

std::string framed(const std::string &body)
{
    unsigned char l = 0x03;
    for (unsigned char c : body)
        l ^= c;
    return "\x02" + body + "\x03" + std::string(1, static_cast<char>(l));
}

const std::string k_request = std::string("C30\x00\x10", 5) + std::string(16, '\x9F');

// One exchange through the layer's write and receive paths: the reply read
// into a plain buffer as the framework's read takes it, the bytes written
// (request frame and ACK) left in the layer's sink and discarded, as the
// hand-written side clears its wire buffer.
void BM_XpiExchange_Zorvane(benchmark::State &st)
{
    std::string                in = "\x06" + framed(reply_body());
    std::vector<unsigned char> m(4096);
    zorvane::xpi::rx          *r = zorvane::xpi::rx_create(); // one layer per connection
    {
        // Both sides do the same work: the same body handed out, the same
        // bytes written.
        M_buf_t *w = M_buf_create();
        zorvane::xpi::rx_write(r, reinterpret_cast<const unsigned char *>(k_request.data()), k_request.size());
        zorvane::xpi::rx_feed(r, reinterpret_cast<const unsigned char *>(in.data()), in.size());
        size_t n = m.size();
        zorvane::xpi::rx_read_into(r, m.data(), &n);
        zorvane::xpi::rx_take_wire(r, w);
        if (std::string(reinterpret_cast<const char *>(m.data()), n) != reply_body() ||
            std::string(M_buf_peek(w), M_buf_len(w)) != framed(k_request) + "\x06")
            st.SkipWithError("exchange differs from the hand-written one");
        M_buf_cancel(w);
    }
    for (auto _ : st) {
        zorvane::xpi::rx_write(r, reinterpret_cast<const unsigned char *>(k_request.data()), k_request.size());
        zorvane::xpi::rx_feed(r, reinterpret_cast<const unsigned char *>(in.data()), in.size());
        size_t n = m.size();
        zorvane::xpi::rx_read_into(r, m.data(), &n);
        zorvane::xpi::rx_take_wire(r, nullptr);
        benchmark::DoNotOptimize(m.data());
        benchmark::DoNotOptimize(n);
    }
    if (zorvane::xpi::rx_state(r) != QX_XPI_MSG_STATE_NONE)
        st.SkipWithError("exchange did not complete");
    zorvane::xpi::rx_destroy(r);
}
BENCHMARK(BM_XpiExchange_Zorvane);

// The same job by hand: frame the request and keep it for a resend, take
// the received bytes into a buffer (they may come in pieces), skip the ACK,
// read the reply by its length field, check the LRC, hand the body out and
// write the ACK.
void BM_XpiExchange_Hand(benchmark::State &st)
{
    std::string in = "\x06" + framed(reply_body());
    std::string last, inbuf, wire, msg;
    for (auto _ : st) {
        wire.clear();
        wire.push_back('\x02');
        unsigned char l = 0;
        for (unsigned char c : k_request) {
            wire.push_back(static_cast<char>(c));
            l ^= c;
        }
        wire.push_back('\x03');
        wire.push_back(static_cast<char>(l ^ 0x03));
        last = wire;
        inbuf.append(in);
        const auto *p   = reinterpret_cast<const unsigned char *>(inbuf.data());
        size_t      s   = 2; // after the ACK and the STX
        size_t      len = (static_cast<size_t>(p[s + 5]) << 8 | p[s + 6]) + 7;
        unsigned char x = 0;
        for (size_t k = 0; k <= len; k++)
            x ^= p[s + k];
        bool ok = x == p[s + len + 1];
        msg.assign(inbuf, s, len);
        inbuf.erase(0, s + len + 2);
        wire.push_back('\x06');
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(msg.data());
        benchmark::DoNotOptimize(wire.data());
        msg.clear();
    }
}
BENCHMARK(BM_XpiExchange_Hand);

// ---- D50 chunks ----

std::string ini_file()
{
    std::string f;
    for (int i = 0; f.size() < 10000; i++)
        f += "Key" + std::to_string(i) + "=A0000000031010\r\n";
    return f;
}

void BM_XpiD50_Zorvane(benchmark::State &st)
{
    std::string f = ini_file();
    for (auto _ : st) {
        size_t   sent = 0;
        M_buf_t *b;
        while ((b = QX_xpi_d50_chunk("flash/EMVTABLES.INI", reinterpret_cast<const unsigned char *>(f.data()), f.size(),
                                     &sent)) != nullptr) {
            benchmark::DoNotOptimize(M_buf_peek(b));
            M_buf_cancel(b);
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.size()));
}
BENCHMARK(BM_XpiD50_Zorvane);

void put_tlv(std::string &o, const char *tag3, const unsigned char *v, size_t n)
{
    o.append(tag3, 3);
    if (n < 128) {
        o += static_cast<char>(n);
    } else if (n < 256) {
        o += '\x81';
        o += static_cast<char>(n);
    } else {
        o += '\x82';
        o += static_cast<char>(n >> 8);
        o += static_cast<char>(n & 0xFF);
    }
    o.append(reinterpret_cast<const char *>(v), n);
}

void BM_XpiD50_Hand(benchmark::State &st)
{
    std::string       f    = ini_file();
    const std::string path = "flash/EMVTABLES.INI";
    for (auto _ : st) {
        for (size_t sent = 0; sent < f.size();) {
            size_t        n = std::min<size_t>(3000, f.size() - sent);
            std::string   e;
            unsigned char b4[4];
            put_tlv(e, "\xDF\xE0\x01", reinterpret_cast<const unsigned char *>(path.data()), path.size());
            unsigned char first = sent == 0 ? 1 : 2;
            put_tlv(e, "\xDF\xE0\x02", &first, 1);
            b4[0] = 0, b4[1] = 0, b4[2] = static_cast<unsigned char>(n >> 8), b4[3] = static_cast<unsigned char>(n);
            put_tlv(e, "\xDF\xE0\x04", b4, 4);
            b4[2] = static_cast<unsigned char>(f.size() >> 8), b4[3] = static_cast<unsigned char>(f.size());
            put_tlv(e, "\xDF\xE0\x05", b4, 4);
            put_tlv(e, "\xDF\xE0\x06", reinterpret_cast<const unsigned char *>(f.data()) + sent, n);
            sent += n;
            if (sent == f.size()) {
                unsigned char md[EVP_MAX_MD_SIZE];
                unsigned int  ml = 0;
                EVP_Digest(f.data(), f.size(), md, &ml, EVP_sha1(), nullptr);
                put_tlv(e, "\xDF\xE0\x03", md, ml);
                unsigned char one = 1;
                put_tlv(e, "\xDF\xE0\x07", &one, 1);
            }
            std::string out;
            out += static_cast<char>(e.size() >> 8);
            out += static_cast<char>(e.size() & 0xFF);
            out += e;
            benchmark::DoNotOptimize(out.data());
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.size()));
}
BENCHMARK(BM_XpiD50_Hand);

// ---- the driver's work of one open ----

void BM_XpiOpenCpu(benchmark::State &st)
{
    const std::string FS = "\x1c";
    const std::vector<std::string> replies = {
        "\x06", "Z800", "\x06",
        "S9500" + FS + "11M400 WIFI/BT PINPAD" + FS + "120019.05" + FS + "140703" + FS + "1512345678",
        "E01TRA", "E1400FFFF9876543210E00001"};
    for (auto _ : st) {
        QX_dev_funcs_t f{};
        QX_dev_t      *dev = zorvane::qx::dev_alloc(15, QX_CONN_SERIAL, &f, QX_MESSAGING_PASSTHROUGH);
        QX_dev_create_xpi(dev);
        M_state_machine_t       *m  = QX_dev_xpi_flow_open();
        M_state_machine_status_t rc = M_STATE_MACHINE_STATUS_WAIT;
        for (const auto &r : replies) {
            M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(r.data()), r.size());
            rc = M_state_machine_run(m, dev);
            M_buf_truncate(dev->write_buf, 0);
        }
        if (rc != M_STATE_MACHINE_STATUS_DONE)
            st.SkipWithError("open did not finish");
        M_state_machine_destroy(m);
        dev->funcs.destroy(dev);
        zorvane::qx::dev_free(dev);
    }
}
BENCHMARK(BM_XpiOpenCpu);

} // namespace

BENCHMARK_MAIN();
