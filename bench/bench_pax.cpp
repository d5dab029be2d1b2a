// PAX link against a minimal hand-written codec of the same bytes, in one
// run: framing a request (STX text ETX LRC), taking a reply of three packets
// off the wire (frame check, ACK each, assemble one reply), and reading the
// reply's fields. The layer runs on a feeding layer of this program on an
// I/O object that is on no event loop; its callbacks are called directly.
// The hand-written codec writes into fixed arrays and checks nothing beyond
// what the bytes need, but does the same work: it writes each frame to a
// sink, ACKs every packet into the sink and assembles the reply in a buffer.
#include "devices/drivers/pax/qx_pax.h"
#include "quarnix/io/m_io_int.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char FS = 0x1C;

struct feeder {
    std::string in;
    size_t      off = 0;
    size_t      out = 0;
};

M_io_error_t f_read(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *)
{
    auto *f = reinterpret_cast<feeder *>(M_io_layer_get_handle(layer));
    if (f->off == f->in.size())
        return M_IO_ERROR_WOULDBLOCK;
    size_t n = f->in.size() - f->off < *len ? f->in.size() - f->off : *len;
    std::memcpy(buf, f->in.data() + f->off, n);
    f->off += n;
    *len = n;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t f_write(M_io_layer_t *layer, const unsigned char *, size_t *len, M_io_meta_t *)
{
    reinterpret_cast<feeder *>(M_io_layer_get_handle(layer))->out += *len;
    return M_IO_ERROR_SUCCESS;
}

bool f_reset(M_io_layer_t *) { return true; }

struct stack {
    feeder        f;
    M_io_t       *io  = nullptr;
    M_io_layer_t *pax = nullptr;
    stack()
    {
        io                    = M_io_init(M_IO_TYPE_STREAM);
        M_io_callbacks_t *cbs = M_io_callbacks_create();
        M_io_callbacks_reg_read(cbs, f_read);
        M_io_callbacks_reg_write(cbs, f_write);
        M_io_callbacks_reg_reset(cbs, f_reset);
        M_io_layer_add(io, "FEED", reinterpret_cast<M_io_handle_t *>(&f), cbs);
        M_io_callbacks_destroy(cbs);
        QX_pax_io_layer(io, nullptr, false);
        pax = M_io_layer_at(io, 1);
    }
    ~stack() { M_io_destroy(io); }
};

std::string frame(const std::string &t)
{
    unsigned char l = 0x03;
    for (char c : t)
        l ^= static_cast<unsigned char>(c);
    return std::string(1, 0x02) + t + '\x03' + static_cast<char>(l);
}

// A cancel ("A14") is never held back, so one request after another can be
// framed without an exchange in between; it carries the fields of a
// confirmation so that the text is of a usual size.
std::string request_text()
{
    std::string t = std::string("A14") + FS + "1.44" + FS + "Please confirm the amount" + FS;
    t += std::string(200, 'L') + FS + "YES" + FS + FS + "NO" + std::string(11, FS) + "0";
    return t;
}

std::string reply_fields()
{
    std::string d = std::string("000000") + FS + "OK" + FS;
    for (int i = 0; i < 20; i++)
        d += "field" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i * 3), 'v') + FS;
    return d;
}

// Three packets of one reply, an ACK before and an EOT after.
std::string reply_stream()
{
    std::string data = reply_fields();
    size_t      per  = data.size() / 3 + 1;
    std::string s    = "\x06";
    for (int i = 0; i < 3; i++) {
        std::string chunk = data.substr(static_cast<size_t>(i) * per, per);
        s += frame(std::string(i == 2 ? "0" : "1") + FS + "A57" + FS + "1.44" + FS + chunk);
    }
    return s + '\x04';
}

// ---- the hand-written codec ----

size_t hand_frame(const char *t, size_t n, unsigned char *out)
{
    unsigned char l = 0x03;
    out[0]          = 0x02;
    for (size_t i = 0; i < n; i++) {
        out[1 + i] = static_cast<unsigned char>(t[i]);
        l ^= static_cast<unsigned char>(t[i]);
    }
    out[n + 1] = 0x03;
    out[n + 2] = l;
    return n + 3;
}

// Frames of a stream: check the LRC, ACK, append the data after the third FS.
size_t hand_assemble(const unsigned char *s, size_t n, unsigned char *reply, std::string *acks)
{
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        if (s[i] != 0x02) {
            i++;
            continue;
        }
        size_t e = i + 1;
        while (e < n && s[e] != 0x03)
            e++;
        if (e + 1 >= n)
            break;
        unsigned char l = 0;
        for (size_t k = i + 1; k <= e; k++)
            l ^= s[k];
        if (l != s[e + 1])
            return 0;
        acks->push_back('\x06');
        size_t k = i + 1, fs = 0;
        if (o == 0) {
            // command and FS first
            size_t c = i + 3;
            while (s[c] != static_cast<unsigned char>(FS))
                reply[o++] = s[c++];
            reply[o++] = static_cast<unsigned char>(FS);
        }
        while (k < e && fs < 3) {
            if (s[k] == static_cast<unsigned char>(FS))
                fs++;
            k++;
        }
        std::memcpy(reply + o, s + k, e - k);
        o += e - k;
        i = e + 2;
    }
    return o;
}

size_t hand_fields(const char *d, size_t n, const char *fields[32], size_t lens[32])
{
    size_t f = 0, start = 0;
    for (size_t i = 0; i < n && f < 32; i++) {
        if (d[i] == FS) {
            fields[f] = d + start;
            lens[f++] = i - start;
            start     = i + 1;
        }
    }
    return f;
}

// ---- benchmarks ----

void BM_frame_pax(benchmark::State &st)
{
    stack       s;
    std::string t = request_text();
    {
        // The same bytes as the hand-written side writes.
        size_t len = t.size();
        s.pax->cb.cb_write(s.pax, reinterpret_cast<const unsigned char *>(t.data()), &len, nullptr);
        if (s.f.out != frame(t).size())
            st.SkipWithError("frame differs from the hand-written one");
        s.f.out = 0;
    }
    for (auto _ : st) {
        size_t len = t.size();
        if (s.pax->cb.cb_write(s.pax, reinterpret_cast<const unsigned char *>(t.data()), &len, nullptr) !=
            M_IO_ERROR_SUCCESS)
            st.SkipWithError("write refused");
        benchmark::DoNotOptimize(s.f.out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}

void BM_frame_hand(benchmark::State &st)
{
    std::string                t = request_text();
    std::vector<unsigned char> out(t.size() + 3);
    std::string                sink;
    for (auto _ : st) {
        size_t n = hand_frame(t.data(), t.size(), out.data());
        sink.assign(reinterpret_cast<const char *>(out.data()), n);
        benchmark::DoNotOptimize(sink);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}

void BM_assemble_pax(benchmark::State &st)
{
    stack         s;
    std::string   wire = reply_stream();
    unsigned char buf[4096];
    {
        // The same reply and as many ACKs as the hand-written side.
        s.f.in            = wire;
        M_event_type_t ty = M_EVENT_TYPE_READ;
        s.pax->cb.cb_processevent(s.pax, &ty);
        size_t n = sizeof(buf);
        if (s.pax->cb.cb_read(s.pax, buf, &n, nullptr) != M_IO_ERROR_SUCCESS)
            n = 0;
        unsigned char hand[4096];
        std::string   acks;
        size_t        hn = hand_assemble(reinterpret_cast<const unsigned char *>(wire.data()), wire.size(), hand, &acks);
        if (n != hn || std::memcmp(buf, hand, n) != 0 || s.f.out != acks.size())
            st.SkipWithError("reply differs from the hand-written one");
        n = sizeof(buf);
        s.pax->cb.cb_read(s.pax, buf, &n, nullptr);
        s.f.out = 0;
    }
    for (auto _ : st) {
        s.f.in  = wire;
        s.f.off = 0;
        M_event_type_t ty = M_EVENT_TYPE_READ;
        s.pax->cb.cb_processevent(s.pax, &ty);
        size_t total = 0;
        for (;;) {
            size_t n = sizeof(buf);
            if (s.pax->cb.cb_read(s.pax, buf, &n, nullptr) != M_IO_ERROR_SUCCESS)
                break;
            total += n;
        }
        // The barrier read after a whole reply.
        size_t n = sizeof(buf);
        s.pax->cb.cb_read(s.pax, buf, &n, nullptr);
        benchmark::DoNotOptimize(total);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * wire.size()));
}

void BM_assemble_hand(benchmark::State &st)
{
    std::string   wire = reply_stream();
    unsigned char reply[4096];
    std::string   acks;
    std::string   out;
    for (auto _ : st) {
        acks.clear();
        size_t n = hand_assemble(reinterpret_cast<const unsigned char *>(wire.data()), wire.size(), reply, &acks);
        out.assign(reinterpret_cast<const char *>(reply), n);
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(acks);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * wire.size()));
}

void BM_fields_pax(benchmark::State &st)
{
    std::string d = reply_fields();
    char        buf[64];
    for (auto _ : st) {
        M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(d.data()), d.size(), 0);
        size_t      t = 0;
        while (M_parser_len(p) != 0) {
            size_t before = M_parser_len(p);
            t += QX_pax_read_field(p, buf, sizeof(buf), 63);
            if (M_parser_len(p) == before)
                break;
        }
        M_parser_destroy(p);
        benchmark::DoNotOptimize(t);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

void BM_fields_hand(benchmark::State &st)
{
    std::string d = reply_fields();
    const char *f[32];
    size_t      l[32];
    char        buf[64];
    for (auto _ : st) {
        size_t n = hand_fields(d.data(), d.size(), f, l);
        size_t t = 0;
        for (size_t i = 0; i < n; i++) {
            if (l[i] < sizeof(buf)) {
                std::memcpy(buf, f[i], l[i]);
                buf[l[i]] = '\0';
                t += l[i];
            }
        }
        benchmark::DoNotOptimize(t);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

} // namespace

BENCHMARK(BM_frame_pax);
BENCHMARK(BM_frame_hand);
BENCHMARK(BM_assemble_pax);
BENCHMARK(BM_assemble_hand);
BENCHMARK(BM_fields_pax);
BENCHMARK(BM_fields_hand);

BENCHMARK_MAIN();
