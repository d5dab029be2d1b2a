// PAX payment flows, in one run:
//  - a chip sale (begin: clear screen, "A50"/"A51", PIN "A28"/"A29",
//    "A40"/"A41"; then complete "A42"/"A43") on a handle without a
//    connection, every reply handed over at once by this program (the
//    replies of the simulated terminal's chip card): driver CPU time per
//    transaction, p50 and p99 as counters;
//  - reading an "A51" (response code, the eighteen fields, the extra-data
//    sub-fields) with the driver's field reader against a minimal
//    hand-written splitter that copies the same fields into fixed arrays.
#include "devices/drivers/pax/qx_pax.h"
#include "devices/lib/qx_dev_int.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr char FS = 0x1C;
constexpr char US = 0x1F;

const std::string k_ok = std::string("000000") + FS + "OK" + FS;

std::string a51()
{
    const char *f[] = {"4", "", "ENCT2:6B1F0C44A91D2E3F4A5B6C7D8E9F", "", "", "476173******0010", "", "",
                       "FFFF9876543210E00001", "", "", "2", "", "1",
                       "4F07A00000000310105A0847617390010100105F240329123182021C009F360200A19F26081122334455667788"
                       "9F270180",
                       "", ""};
    std::string d = k_ok;
    for (const char *s : f)
        d += std::string(s) + FS;
    d += std::string("1229") + US + US + "201" + US + US + FS;
    return d;
}

void feed(QX_dev_t *dev, const char *command, const std::string &data)
{
    M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(command), 3);
    const unsigned char fs = FS;
    M_parser_append(dev->read_parser, &fs, 1);
    M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

double thread_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

bool run_until(QX_dev_t *dev, M_state_machine_status_t want)
{
    return M_state_machine_run(dev->sm, dev) == want;
}

// One chip sale; false when a step did not go as the replies say.
bool chip_sale(QX_dev_t *dev, const std::string &a51_reply)
{
    static const std::string a29 = k_ok + "8F1A2B3C4D5E6F70" + FS + "FFFF9876543210E00002";
    static const std::string a41 = k_ok + "2" + FS + FS + "0" + FS + FS + FS + "9F26088877665544332211" + FS;
    static const std::string a43 = k_ok + "0" + FS + "9F2608A1A2A3A4A5A6A7A8" + FS;
    dev->result = QX_RESULT_SUCCESS;
    if (dev->funcs.payment_begin(dev, 1, 1000, 6) != QX_RESULT_SUCCESS)
        return false;
    bool ok = run_until(dev, M_STATE_MACHINE_STATUS_WAIT);
    feed(dev, "A17", "");
    ok = ok && run_until(dev, M_STATE_MACHINE_STATUS_WAIT);
    feed(dev, "A51", a51_reply);
    ok = ok && run_until(dev, M_STATE_MACHINE_STATUS_WAIT);
    feed(dev, "A29", a29);
    ok = ok && run_until(dev, M_STATE_MACHINE_STATUS_WAIT);
    feed(dev, "A41", a41);
    ok = ok && run_until(dev, M_STATE_MACHINE_STATUS_DONE);
    M_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    dev->funcs.op_done(dev, QX_OPDONE_REASON_ENDED);
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = nullptr;
    if (dev->funcs.payment_complete(dev, "8A023030", false) != QX_RESULT_SUCCESS)
        return false;
    ok = ok && run_until(dev, M_STATE_MACHINE_STATUS_WAIT);
    feed(dev, "A43", a43);
    ok = ok && run_until(dev, M_STATE_MACHINE_STATUS_DONE);
    M_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    dev->funcs.op_done(dev, QX_OPDONE_REASON_ENDED);
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = nullptr;
    M_buf_truncate(dev->write_buf, 0);
    return ok;
}

void BM_ChipSale(benchmark::State &state)
{
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(14, QX_CONN_IP, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_pax(dev);
    const std::string   reply = a51();
    std::vector<double> us;
    for (auto _ : state) {
        double t0 = thread_cpu_us();
        if (!chip_sale(dev, reply)) {
            state.SkipWithError("chip sale did not complete");
            break;
        }
        us.push_back(thread_cpu_us() - t0);
    }
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["cpu_p50_us"] = us[us.size() / 2];
    state.counters["cpu_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_ChipSale);

// ---- reading an "A51" ----

struct fields_out {
    char   f[18][2048];
    size_t n[18];
    char   extra[5][256];
};

constexpr size_t k_max[18] = {15, 2047, 2047, 4095, 255, 127, 4095, 4095, 2047, 4095, 4095, 15, 4095, 15, 2047, 4095, 4095, 4095};

// Driver side: the response-code check, then the driver's reading of the
// fields and of the extra data's sub-fields.
void BM_A51_Driver(benchmark::State &state)
{
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(14, QX_CONN_IP, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_pax(dev);
    const std::string reply = a51();
    for (auto _ : state) {
        // The flow gets its reply parser from the link: only the reading is
        // measured here.
        M_parser_t  parser;
        M_parser_t *p = &parser;
        M_parser_init(p, reinterpret_cast<const unsigned char *>(reply.data()), reply.size(), 0);
        QX_dev_pax_process_generic_response(dev, p, "Payment start");
        QX_pax_a51_t a;
        QX_pax_a51_read(p, &a);
        benchmark::DoNotOptimize(a.extra[4]);
        QX_pax_a51_clear(&a);
    }
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_A51_Driver);

// The hand-written splitter: the code, the message, then each field up to
// its FS copied with the same length limits, the extra data cut at US.
void BM_A51_Hand(benchmark::State &state)
{
    const std::string reply = a51();
    auto             *out   = new fields_out;
    for (auto _ : state) {
        const char *s = reply.data();
        size_t      n = reply.size();
        size_t      i = 0;
        bool        code_ok = n >= 7 && std::memcmp(s, "000000", 6) == 0 && s[6] == FS;
        i                   = 7;
        while (i < n && s[i] != FS)
            i++;
        i++;
        for (size_t k = 0; k < 18 && code_ok; k++) {
            size_t start = i;
            while (i < n && s[i] != FS)
                i++;
            size_t len = i - start;
            if (i == n || len > std::min<size_t>(k_max[k], 2047)) {
                out->n[k] = 0;
            } else {
                std::memcpy(out->f[k], s + start, len);
                out->f[k][len] = '\0';
                out->n[k]      = len;
            }
            if (i < n)
                i++;
        }
        char  *e  = out->f[17];
        size_t np = 1;
        for (size_t k = 0; k < out->n[17] && np < 5; k++) {
            if (e[k] == US) {
                e[k] = '\0';
                np++;
            }
        }
        benchmark::DoNotOptimize(out);
    }
    delete out;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_A51_Hand);

} // namespace

BENCHMARK_MAIN();
