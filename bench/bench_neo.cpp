// NEO reader link against a minimal hand-written codec of the same bytes,
// in one run: building a request frame, taking a reply frame off the read
// parser (prefix, length and CRC checked), cutting a frame into HID reports
// and joining reports back into frames through the "NEO" layer, and reading
// a reader's TLV reply into tag sets. The layer runs on a feeding layer of
// this program on an I/O object that is on no event loop; its callbacks are
// called directly. The hand-written codec does the same work on fixed
// arrays and std containers, checking only what the bytes need.
//
// BM_NeoOpen: driver CPU per open against the simulated reader over the HID
// simulator, which answers at once (process CPU time, reader included, per
// open; wall time in the usual column).
// BM_NeoContactSale: a contact sale (begin with the continue, then the
// complete) against the same reader with a test card: process CPU per
// transaction, p50 and p99 over the run.
// BM_NeoTables20: every configuration record of a load with 20 contactless
// and contact AIDs (defaults, one group and one AID record per AID, the
// final group, the contact AID records), built on a handle without a
// connection.
#include "devices/drivers/neo/qx_neo.h"
#include "devices/lib/qx_dev_int.hpp"
#include "quarnix/io/m_io_int.hpp"
#include "sim/hid_sim.hpp"
#include "sim/neo_sim.hpp"
#include "support/dev_stub.hpp"

#include <benchmark/benchmark.h>

#include <zorvane/devices.h>
#include <zorvane/qx_load.h>

#include <algorithm>

#include <ctime>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// ---- the hand-written codec ----
// CRC-16/CCITT (polynomial 0x1021, start 0xFFFF) by a 256-entry table, as a
// careful hand-written codec would compute it.
constexpr auto k_crc_table = [] {
    struct {
        uint16_t v[256];
    } t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; b++)
            c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
        t.v[i] = c;
    }
    return t;
}();

uint16_t hw_crc(const unsigned char *d, size_t n)
{
    uint16_t c = 0xFFFF;
    for (size_t i = 0; i < n; i++)
        c = static_cast<uint16_t>((c << 8) ^ k_crc_table.v[((c >> 8) ^ d[i]) & 0xFF]);
    return c;
}

size_t hw_build(unsigned char *out, uint16_t cmd, const unsigned char *data, size_t len)
{
    std::memcpy(out, "ViVOtech2\0", 10);
    out[10] = static_cast<unsigned char>(cmd >> 8);
    out[11] = static_cast<unsigned char>(cmd);
    out[12] = static_cast<unsigned char>(len >> 8);
    out[13] = static_cast<unsigned char>(len);
    std::memcpy(out + 14, data, len);
    uint16_t c      = hw_crc(out, 14 + len);
    out[14 + len]   = static_cast<unsigned char>(c);
    out[15 + len]   = static_cast<unsigned char>(c >> 8);
    return len + 16;
}

bool hw_parse(const unsigned char *in, size_t n, uint8_t *cmd, uint8_t *st, std::string *data)
{
    if (n < 16 || std::memcmp(in, "ViVOtech2\0", 10) != 0)
        return false;
    size_t len = static_cast<size_t>(in[12]) << 8 | in[13];
    if (n < len + 16)
        return false;
    uint16_t c   = hw_crc(in, 14 + len);
    uint16_t got = static_cast<uint16_t>(in[14 + len] << 8 | in[15 + len]);
    if (got != c && got != static_cast<uint16_t>(c << 8 | c >> 8))
        return false;
    *cmd = in[10];
    *st  = in[11];
    data->assign(reinterpret_cast<const char *>(in + 14), len);
    return true;
}

void hw_reports(const std::string &f, std::vector<std::string> *out)
{
    out->clear();
    if (f.size() < 64) {
        std::string r(64, '\0');
        r[0] = 1;
        std::memcpy(&r[1], f.data(), f.size());
        out->push_back(r);
        return;
    }
    for (size_t at = 0; at < f.size(); at += 63) {
        std::string r(64, '\0');
        r[0] = static_cast<char>(at == 0 ? 2 : at + 63 >= f.size() ? 4 : 3);
        std::memcpy(&r[1], f.data() + at, std::min<size_t>(63, f.size() - at));
        out->push_back(r);
    }
}

void hw_join(const std::string &reports, std::string *frames)
{
    std::string join;
    for (size_t at = 0; at + 64 <= reports.size(); at += 64) {
        join.append(reports, at + 1, 63);
        uint8_t t = static_cast<uint8_t>(reports[at]);
        if (t == 1 || t == 4) {
            size_t p = join.find(std::string("ViVOtech2\0", 10));
            if (p != std::string::npos && join.size() >= p + 14) {
                size_t len = static_cast<uint8_t>(join[p + 12]) << 8 | static_cast<uint8_t>(join[p + 13]);
                if (join.size() >= p + len + 16)
                    frames->append(join, p, len + 16);
            }
            join.clear();
        }
    }
}

bool hw_tlv(const unsigned char *d, size_t n, std::map<std::string, std::string> *card,
            std::map<std::string, std::string> *rdr)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t            i     = 0;
    while (i < n) {
        size_t ts = i;
        if ((d[i++] & 0x1F) == 0x1F) {
            while (i < n && (d[i] & 0x80))
                i++;
            i++;
        }
        if (i >= n)
            return false;
        std::string tag;
        for (size_t k = ts; k < i; k++) {
            tag += hex[d[k] >> 4];
            tag += hex[d[k] & 0xF];
        }
        size_t len = d[i++];
        if (len & 0x80) {
            size_t c = len & 0x0F;
            len      = 0;
            while (c-- > 0 && i < n)
                len = len << 8 | d[i++];
        }
        if (i + len > n)
            return false;
        if (tag.size() == 6 && tag[0] == 'F' && tag[1] == 'F') {
            if (!hw_tlv(d + i, len, card, rdr))
                return false;
        } else {
            std::string v;
            for (size_t k = i; k < i + len; k++) {
                v += hex[d[k] >> 4];
                v += hex[d[k] & 0xF];
            }
            (tag.size() == 6 && tag[0] == 'D' && tag[1] == 'F' ? *rdr : *card)[tag] = v;
        }
        i += len;
    }
    return true;
}

// ---- the library ----
struct feeder {
    std::string in;
    size_t      off = 0;
};

M_io_error_t f_read(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *)
{
    auto *f = reinterpret_cast<feeder *>(M_io_layer_get_handle(layer));
    if (f->off == f->in.size())
        return M_IO_ERROR_WOULDBLOCK;
    size_t n = std::min(f->in.size() - f->off, *len);
    std::memcpy(buf, f->in.data() + f->off, n);
    f->off += n;
    *len = n;
    return M_IO_ERROR_SUCCESS;
}

size_t g_written = 0;
M_io_error_t f_write(M_io_layer_t *, const unsigned char *, size_t *len, M_io_meta_t *)
{
    g_written += *len;
    return M_IO_ERROR_SUCCESS;
}

struct stack {
    feeder        f;
    M_io_t       *io  = nullptr;
    M_io_layer_t *neo = nullptr;
    stack()
    {
        io                    = M_io_init(M_IO_TYPE_STREAM);
        M_io_callbacks_t *cbs = M_io_callbacks_create();
        M_io_callbacks_reg_read(cbs, f_read);
        M_io_callbacks_reg_write(cbs, f_write);
        M_io_layer_add(io, "FEED", reinterpret_cast<M_io_handle_t *>(&f), cbs);
        M_io_callbacks_destroy(cbs);
        neo_add_io_layer(io, QX_CONN_HID);
        neo = M_io_layer_at(io, 1);
    }
    ~stack() { M_io_destroy(io); }
};

struct bare {
    QX_dev_t *dev;
    bare()
    {
        QX_dev_funcs_t f{};
        dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
        QX_dev_create_neo(dev);
        neo_data(dev)->model    = NEO_MODEL_VP5300;
        neo_data(dev)->protocol = NEO_PROTOCOL_NEO2;
    }
    ~bare()
    {
        dev->funcs.destroy(dev);
        zorvane::qx::dev_free(dev);
    }
};

const std::string k_payload(200, 'p');
const std::string k_reply = sim::neo::frame(0x29, 0x00, std::string("FW v1.00.064.0338") + std::string(180, ' '));
const std::string k_tlv   = sim::neo::unhex("9F0206000000000100 5F2A020840 9F1A020840 9A03240101 9C0100 "
                                            "FFEE01 0F DFEE2602 0010 DFEE300101 DF5201 00 9F2701 80 "
                                            "9F3602 0001 9F2608 1122334455667788 9F10 07 06010A03A00000 "
                                            "82025C00 95050000000000 9F33 03 E0F8C8 9F34 03 1F0302");

// The reply's tags in the card set and in the reader set (DFxxxx).
constexpr size_t k_card_tags   = 14;
constexpr size_t k_reader_tags = 2;

void BM_FrameBuild_Lib(benchmark::State &s)
{
    M_buf_t *b = M_buf_create();
    for (auto _ : s) {
        M_buf_truncate(b, 0);
        neo_frame_build(b, 0x0400, reinterpret_cast<const unsigned char *>(k_payload.data()), k_payload.size(), 1484);
        benchmark::DoNotOptimize(M_buf_peek(b));
    }
    M_buf_cancel(b);
}
void BM_FrameBuild_Hand(benchmark::State &s)
{
    unsigned char out[2048];
    for (auto _ : s) {
        benchmark::DoNotOptimize(k_payload.data());
        size_t n = hw_build(out, 0x0400, reinterpret_cast<const unsigned char *>(k_payload.data()), k_payload.size());
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
    }
}

void BM_FrameParse_Lib(benchmark::State &s)
{
    bare b;
    for (auto _ : s) {
        M_parser_append(b.dev->read_parser, reinterpret_cast<const unsigned char *>(k_reply.data()), k_reply.size());
        uint8_t     cmd = 0, st = 0;
        M_parser_t *p   = nullptr;
        if (neo_receive(b.dev, 0x29, &cmd, &st, &p, "bench") != M_STATE_MACHINE_STATUS_NEXT || M_parser_len(p) != 197)
            s.SkipWithError("the frame was refused");
        benchmark::DoNotOptimize(M_parser_len(p));
        M_parser_destroy(p);
    }
}
void BM_FrameParse_Hand(benchmark::State &s)
{
    std::string data;
    std::string in = k_reply;
    for (auto _ : s) {
        uint8_t cmd = 0, st = 0;
        benchmark::DoNotOptimize(in.data());
        if (!hw_parse(reinterpret_cast<const unsigned char *>(in.data()), in.size(), &cmd, &st, &data))
            s.SkipWithError("hand-written parse refused the frame");
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
}

// A 216-byte frame out as reports, then back in as reports and out as the
// frame, through the layer.
void BM_HidSplitJoin_Lib(benchmark::State &s)
{
    stack       st;
    std::string reports;
    for (const auto &r : sim::neo::to_reports(k_reply))
        reports += r;
    unsigned char buf[2048];
    for (auto _ : s) {
        size_t n = k_reply.size();
        st.neo->cb.cb_write(st.neo, reinterpret_cast<const unsigned char *>(k_reply.data()), &n, nullptr);
        st.f.in  = reports;
        st.f.off = 0;
        M_event_type_t t = M_EVENT_TYPE_READ;
        st.neo->cb.cb_processevent(st.neo, &t);
        size_t got = sizeof(buf);
        st.neo->cb.cb_read(st.neo, buf, &got, nullptr);
        benchmark::DoNotOptimize(got);
    }
}
void BM_HidSplitJoin_Hand(benchmark::State &s)
{
    std::vector<std::string> reps;
    std::string              reports;
    for (const auto &r : sim::neo::to_reports(k_reply))
        reports += r;
    std::string frames;
    for (auto _ : s) {
        hw_reports(k_reply, &reps);
        benchmark::DoNotOptimize(reps.data());
        frames.clear();
        hw_join(reports, &frames);
        benchmark::DoNotOptimize(frames.data());
    }
}

void BM_TlvRead_Lib(benchmark::State &s)
{
    bare b;
    char err[128];
    for (auto _ : s) {
        M_hash_dict_t *c = nullptr, *r = nullptr;
        if (!neo_tlv_read_tlvs(b.dev, reinterpret_cast<const unsigned char *>(k_tlv.data()), k_tlv.size(), &c, &r,
                               err, sizeof(err)) ||
            M_hash_dict_num_keys(c) != k_card_tags || M_hash_dict_num_keys(r) != k_reader_tags)
            s.SkipWithError("the reply was not read whole");
        benchmark::DoNotOptimize(c);
        M_hash_dict_destroy(c);
        M_hash_dict_destroy(r);
    }
}
void BM_TlvRead_Hand(benchmark::State &s)
{
    for (auto _ : s) {
        std::map<std::string, std::string> c, r;
        if (!hw_tlv(reinterpret_cast<const unsigned char *>(k_tlv.data()), k_tlv.size(), &c, &r) ||
            c.size() != k_card_tags || r.size() != k_reader_tags)
            s.SkipWithError("hand-written reader refused the reply");
        benchmark::DoNotOptimize(c.size());
    }
}

double cpu_s()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_NeoOpen(benchmark::State &s)
{
    stub::loop();
    QX_dev_neo_register();
    sim::hid_devices devs({{"/dev/bench-neo", "ID TECH", "NEO", "S1", 0x0ACD, 0x4450, sim::neo::hid_descriptor(), false}});
    sim::neo_reader  reader(sim::link_hid(devs, "/dev/bench-neo"), sim::neo_transport::hid, sim::neo_profile_of("VP5300"));
    reader.start();
    double cpu = 0;
    for (auto _ : s) {
        QX_dev_t      *dev = QX_create(QX_CONN_HID, QX_NEO_DEV_TYPE, "", nullptr, 0);
        stub::recorder r;
        double         c0 = cpu_s();
        QX_open(dev, stub::recorder::cb, &r, nullptr, 0);
        r.wait(1, 10000);
        cpu += cpu_s() - c0;
        s.PauseTiming();
        stub::recorder d;
        if (QX_destroy(dev, stub::recorder::cb, &d))
            d.wait(1, 10000);
        stub::on_loop([] {});
        s.ResumeTiming();
    }
    reader.stop();
    s.counters["cpu_ms_per_open"] = cpu * 1000.0 / static_cast<double>(s.iterations());
}

void BM_NeoContactSale(benchmark::State &s)
{
    stub::loop();
    QX_dev_neo_register();
    sim::hid_devices devs({{"/dev/bench-neo2", "ID TECH", "NEO", "S1", 0x0ACD, 0x4450, sim::neo::hid_descriptor(), false}});
    sim::neo_reader  reader(sim::link_hid(devs, "/dev/bench-neo2"), sim::neo_transport::hid, sim::neo_profile_of("VP5300"));
    reader.start();
    reader.set_card(sim::neo_card_of("contact-online"));
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, 3, "840", 0);
    QX_load_set_emvfield(ld, nullptr, 8, "22", 0);
    QX_dev_t      *dev = QX_create(QX_CONN_HID, QX_NEO_DEV_TYPE, "", ld, 0);
    stub::recorder o;
    QX_open(dev, stub::recorder::cb, &o, nullptr, 0);
    o.wait(1, 10000);
    std::vector<double> per;
    for (auto _ : s) {
        double         c0 = cpu_s();
        stub::recorder b;
        QX_dev_payment_begin(dev, 1, 1000, 0x2, stub::recorder::cb, nullptr, nullptr, &b);
        b.wait(1, 10000);
        stub::recorder c;
        QX_dev_payment_complete(dev, "8A023030910A0102030405060708090A", stub::recorder::cb, nullptr, &c);
        c.wait(1, 10000);
        per.push_back(cpu_s() - c0);
        if (b.copy().empty() || b.copy()[0].result != QX_RESULT_SUCCESS || c.copy().empty() ||
            c.copy()[0].result != QX_RESULT_SUCCESS) {
            s.SkipWithError("sale failed");
            break;
        }
    }
    stub::recorder d;
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 10000);
    stub::on_loop([] {});
    reader.stop();
    QX_load_destroy(ld);
    std::sort(per.begin(), per.end());
    if (!per.empty()) {
        s.counters["cpu_ms_p50"] = per[per.size() / 2] * 1000.0;
        s.counters["cpu_ms_p99"] = per[std::min(per.size() - 1, per.size() * 99 / 100)] * 1000.0;
    }
}

void BM_NeoTables20(benchmark::State &s)
{
    QX_init_logging();
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_neo(dev);
    neo_data(dev)->model    = NEO_MODEL_VP5300;
    neo_data(dev)->protocol = NEO_PROTOCOL_NEO2;
    QX_load_destroy(dev->load);
    dev->load = QX_load_create();
    QX_load_set_emvfield(dev->load, nullptr, 30, "2C", 0);
    QX_load_set_emvfield(dev->load, nullptr, 9, "E028C8", 0);
    QX_load_set_emvfield(dev->load, nullptr, 3, "840", 0);
    static const char *const rids[] = {"A000000003", "A000000004", "A000000025", "A000000152", "A000000065"};
    std::vector<std::string> aids;
    neo_data(dev)->aid_list = M_list_str_create(M_LIST_STR_NONE);
    for (int i = 0; i < 20; i++) {
        char aid[32];
        std::snprintf(aid, sizeof(aid), "%s%04d", rids[i % 5], 1010 + i);
        aids.emplace_back(aid);
        M_list_str_insert(neo_data(dev)->aid_list, aid);
        QX_load_set_emvfield(dev->load, aid, 9, "E068C8", 1);
        QX_load_set_emvfield(dev->load, aid, 18, "0010000000", 1);
        QX_load_set_emvfield(dev->load, aid, 20, "008C", 0);
    }
    auto type_of = [](const std::string &a) {
        return a.compare(0, 10, "A000000004") == 0 ? 6 : a.compare(0, 10, "A000000152") == 0 ? 8
                                                     : a.compare(0, 10, "A000000025") == 0 ? 7 : 5;
    };
    size_t bytes = 0;
    for (auto _ : s) {
        char err[256];
        for (int type : {2, 1, 5, 3}) {
            size_t         n = 0;
            unsigned char *b = neo_load_table(dev, nullptr, 0, type, &n, nullptr, err, sizeof(err));
            bytes += n;
            M_free(b);
        }
        for (size_t i = 0; i < aids.size(); i++) {
            for (int type : {type_of(aids[i]), 9, 4}) {
                size_t         n = 0;
                unsigned char *b = neo_load_table(dev, aids[i].c_str(), static_cast<uint8_t>(0xE0 + i), type, &n, nullptr,
                                                  err, sizeof(err));
                if (b == nullptr)
                    s.SkipWithError(err);
                bytes += n;
                M_free(b);
            }
        }
        size_t         n = 0;
        unsigned char *b = neo_load_table(dev, aids[1].c_str(), 0xF4, 6, &n, nullptr, err, sizeof(err));
        bytes += n;
        M_free(b);
    }
    s.SetBytesProcessed(static_cast<int64_t>(bytes));
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
}

} // namespace

BENCHMARK(BM_FrameBuild_Lib);
BENCHMARK(BM_FrameBuild_Hand);
BENCHMARK(BM_FrameParse_Lib);
BENCHMARK(BM_FrameParse_Hand);
BENCHMARK(BM_HidSplitJoin_Lib);
BENCHMARK(BM_HidSplitJoin_Hand);
BENCHMARK(BM_TlvRead_Lib);
BENCHMARK(BM_TlvRead_Hand);
BENCHMARK(BM_NeoContactSale)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_NeoTables20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NeoOpen)->Iterations(50)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
