// RBA/UPP loading, in the same run: a 1 MB file through the driver's
// "Upload file" machine to a terminal that acknowledges every chunk at once
// and accepts the file (escape, chunking, framing and the machine's steps)
// against a minimal hand-written escaper, chunker and framer of the same
// bytes; and the EMV configuration files for a full AID table (reported).
#include "devices/drivers/rba/flow/qx_rba_flow_load.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Returns 1,048,576 bytes from a linear congruential generator with a fixed seed. Both upload
// benchmarks call it, so they carry the same bytes on every run and their throughput can be
// compared.
std::string file_bytes()
{
    std::string s(1 << 20, '\0');
    uint32_t    x = 12345;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        // The top eight bits are taken because the low bits of such a generator repeat after very
        // few steps. About 33 byte values in 256 then need escaping.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Wraps a payload as STX, payload, ETX and a check byte. For "62.0" the XOR of 36 32 2E 30 is 1A,
// and with the ETX it becomes 19.
std::string frame(const std::string &payload)
{
    unsigned char lrc = 0;
    for (unsigned char c : payload)
        lrc ^= c;
    // The ETX is part of the check byte; the STX is not.
    lrc ^= 0x03;
    return std::string("\x02") + payload + '\x03' + static_cast<char>(lrc);
}

// Runs the driver's state machine with no connection: what it writes stays in write_buf and is
// thrown away, and the answers are put straight into read_parser. One iteration is one whole
// upload; the device is reused by all of them.
void BM_Upload1MB_Driver(benchmark::State &st)
{
    const std::string raw = file_bytes();
    const std::string ack = "\x06";
    const std::string ok  = frame("62.0");
    QX_dev_funcs_t    f{};
    QX_dev_rba_t      priv{};
    priv.firmware    = 230004;
    QX_dev_t *dev    = zorvane::qx::dev_alloc(1, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
    // The driver data lives on this function's stack, so the pointer has to be taken out again
    // before the device is freed.
    dev->driver_data = &priv;
    auto *fan        = static_cast<QX_messaging_fan_t *>(dev->messaging);
    // Hands bytes to the device as if they had been read, then records messages until the parser
    // is empty. One append may hold two messages, the acknowledgement and the reply, hence the
    // loop.
    auto  feed       = [&](const std::string &bytes) {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        while (M_parser_len(dev->read_parser) != 0) {
            size_t before = M_parser_len(dev->read_parser);
            QX_messaging_record_message(dev);
            // A call that consumed nothing would consume nothing the next time either, so without
            // this test an incomplete message would loop forever.
            if (M_parser_len(dev->read_parser) == before)
                break;
        }
    };
    for (auto _ : st) {
        // Prepared anew for each upload and inside the timed loop, so this work counts in the
        // result.
        QX_dev_rba_prepare_file_upload_data(dev, reinterpret_cast<const unsigned char *>(raw.data()), raw.size(),
                                            "IMAGE.BIN");
        M_state_machine_t       *sm = QX_dev_rba_flow_upload();
        M_state_machine_status_t s  = M_state_machine_run(sm, dev);
        while (s == M_STATE_MACHINE_STATUS_WAIT) {
            // The terminal takes the frame as written and answers at once.
            benchmark::DoNotOptimize(M_buf_peek(dev->write_buf));
            M_buf_truncate(dev->write_buf, 0);
            // Set by hand, since there is no connection here to report the frame as sent.
            fan->clear_to_send = 1;
            // While the store still has an entry for the data, the frame is only acknowledged.
            // Once the entry is gone, the final reply follows the acknowledgement in the same
            // feed.
            feed(M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_DATA, nullptr) ? ack : ack + ok);
            s = M_state_machine_run(sm, dev);
        }
        if (s != M_STATE_MACHINE_STATUS_DONE)
            st.SkipWithError("upload did not end done");
        // Reached after a failed upload too, so the machine is released and the timer stopped on
        // both paths.
        M_state_machine_destroy(sm);
        QX_dev_stop_timeout(dev);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * raw.size()));
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
}

// Does the work in two passes: the whole file is escaped into one string, which is then cut into
// messages that are framed one by one. No acknowledgements are simulated.
void BM_Upload1MB_Hand(benchmark::State &st)
{
    const std::string raw = file_bytes();
    for (auto _ : st) {
        std::string enc;
        // Escaping at worst doubles the size, so the string never has to grow inside the loop.
        enc.reserve(raw.size() * 2);
        for (unsigned char c : raw) {
            // Control bytes and FF become two bytes: 03 turns into FF 23, and FF into FF FF. No
            // STX, ETX or field separator is thus left in the data.
            if (c < 0x20 || c == 0xFF) {
                enc.push_back('\xFF');
                enc.push_back(static_cast<char>(c == 0xFF ? 0xFF : c + 0x20));
            } else {
                enc.push_back(static_cast<char>(c));
            }
        }
        size_t pos = 0;
        int    n   = 1;
        while (pos < enc.size()) {
            std::string m    = n == 1 ? "62.1801000001IMAGE.BIN\x1c" : "62.2801000001";
            // The first message also carries the file name, so it takes 3991 data bytes where
            // later ones take up to 4000.
            size_t      take = std::min<size_t>(n == 1 ? 4000 - 9 : 4000, enc.size() - pos);
            m.append(enc, pos, take);
            std::string fr = frame(m);
            benchmark::DoNotOptimize(fr);
            pos += take;
            n++;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * raw.size()));
}

// Every contactless table AID and ten contact AIDs, CA keys of five RIDs.
QX_load_t *full_load()
{
    QX_load_t  *ld     = QX_load_create();
    const char *aids[] = {"A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840",
                          "A0000000041010", "A0000000043060", "A0000000042203", "A0000001523010",
                          "A0000001524010", "A000000333010101", "A000000333010102", "A00000002501",
                          "A0000000651010", "A0000002771010"};
    // Six fields for each of 14 AIDs, 84 in all.
    for (const char *a : aids) {
        QX_load_set_emvfield(ld, a, 1, "CARD", 0);
        QX_load_set_emvfield(ld, a, 9, "E0F8C8", 0);
        QX_load_set_emvfield(ld, a, 16, "DC4000A800", 0);
        QX_load_set_emvfield(ld, a, 5, "25.00", 0);
        QX_load_set_emvfield(ld, a, 6, "100.00", 1);
        QX_load_set_emvfield(ld, a, 7, "50.00", 1);
    }
    const char *rids[] = {"A000000003", "A000000004", "A000000025", "A000000152", "A000000065"};
    // 496 hex digits make a modulus of 248 bytes. With five RIDs and six indexes, 30 keys of this
    // size go into the load.
    std::string mod(496, 'A');
    for (const char *r : rids)
        for (const char *x : {"01", "02", "03", "04", "05", "06"})
            QX_load_add_capk(ld, r, x, mod.c_str(), "03", "ABCDEF0123456789ABCDEF0123456789ABCDEF01");
    return ld;
}

// Builds three documents per iteration from one load that is filled before timing starts: the
// contact file, then the contactless file with its flag off and on. Each returned buffer is freed
// here.
void BM_EmvXml_FullTable(benchmark::State &st)
{
    QX_dev_funcs_t f{};
    QX_dev_rba_t   priv{};
    priv.firmware    = 80010;
    priv.model       = 8;
    QX_dev_t *dev    = zorvane::qx::dev_alloc(2, QX_CONN_IP, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data = &priv;
    dev->load        = full_load();
    size_t bytes     = 0;
    for (auto _ : st) {
        size_t len = 0;
        char  *a   = zorvane::rba::flow::load::gen_contact_xml(dev, &len);
        // Assigned here and added to below, so the counter holds the size of one set of files, not
        // the sum over the iterations.
        bytes      = len;
        M_free(a);
        a = zorvane::rba::flow::load::gen_cless_xml(dev, false, &len);
        bytes += len;
        M_free(a);
        a = zorvane::rba::flow::load::gen_cless_xml(dev, true, &len);
        bytes += len;
        M_free(a);
    }
    st.counters["bytes"] = static_cast<double>(bytes);
    dev->driver_data     = nullptr;
    zorvane::qx::dev_free(dev);
}

} // namespace

BENCHMARK(BM_Upload1MB_Driver)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload1MB_Hand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmvXml_FullTable)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
