// CrOS message coding against a minimal hand-written codec of the same
// bytes, in one run: a 1000-byte message is built with its checksum, cut
// into channel packets of 128 bytes (header and checksum each), the packets
// are checked and unwrapped, and the payloads joined and the message
// checked again. The hand-written codec uses a byte table and std::string
// and checks what the bytes need.
//
// And the driver's CPU per open: the open machine run against replies that
// are there at once (the driver's timers on a loop that never runs; their
// expiry is stood in for by stopping them). Likewise the driver's CPU per
// chip sale (payment start up to the online request, then payment complete
// up to the card's removal), with p50 and p99 per transaction as counters.
#include "devices/drivers/cros/qx_cros_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/tlv.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>
#include <string>

namespace {

// Two kinds of measurement share this code. The coding pair sends the bytes of sample_data()
// through build, cut, unwrap and check, once with the driver's functions and once by hand. The
// other two drive the driver's state machines without a device: replies are encoded beforehand
// with wrap(), and a local step() puts them into the read parser and runs the machine once.
// Device, timers and event loop are made once per benchmark, so each round has to clear whatever
// the previous one left behind.
constexpr size_t k_block = 128;

std::string sample_data()
{
    // 994 data bytes plus two for the command, three for the length and one for the checksum make
    // the 1000-byte message. As 7 is odd, i * 7 passes through all 256 byte values.
    std::string d;
    for (size_t i = 0; i < 994; i++)
        d.push_back(static_cast<char>(i * 7));
    return d;
}

void BM_coding_cros(benchmark::State &st)
{
    const std::string d   = sample_data();
    const auto       *raw = reinterpret_cast<const unsigned char *>(d.data());
    for (auto _ : st) {
        M_buf_t *msg = M_buf_create();
        QX_cros_build_message(msg, 0x8272, raw, d.size());
        const auto *m      = reinterpret_cast<const unsigned char *>(M_buf_peek(msg));
        size_t      len    = M_buf_len(msg);
        // Rounds up: (1000 + 127) / 128 = 8 packets.
        size_t      blocks = (len + k_block - 1) / k_block;
        M_buf_t    *joined = M_buf_create();
        M_buf_t    *pkt    = M_buf_create();
        for (size_t i = 0; i < blocks; i++) {
            // Full blocks except for the last, which takes what is left: 1000 - 7 * 128 = 104
            // bytes.
            size_t                        piece = len - i * k_block < k_block ? len - i * k_block : k_block;
            zorvane::cros::channel_metadata_t md{false, false, 0, static_cast<uint8_t>(blocks), static_cast<uint8_t>(i)};
            // Empties the buffer for the next packet instead of creating a new one.
            M_buf_truncate(pkt, 0);
            zorvane::cros::channel_packet_build(pkt, md, m + i * k_block, piece);
            zorvane::cros::channel_metadata_t got{};
            const unsigned char             *pl = nullptr;
            size_t                           pn = 0;
            // Zero means the packet was accepted; only then is its payload joined.
            if (zorvane::cros::channel_packet_unwrap(reinterpret_cast<const unsigned char *>(M_buf_peek(pkt)),
                                                     M_buf_len(pkt), &got, &pl, &pn) == 0)
                M_buf_add_bytes(joined, pl, pn);
        }
        const auto *j  = reinterpret_cast<const unsigned char *>(M_buf_peek(joined));
        // The last byte holds the checksum of everything before it.
        bool        ok = QX_cros_crc8(j, M_buf_len(joined) - 1) == j[M_buf_len(joined) - 1];
        benchmark::DoNotOptimize(ok);
        M_buf_cancel(pkt);
        M_buf_cancel(joined);
        M_buf_cancel(msg);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (d.size() + 6)));
}

// Builds the CRC-8 table for polynomial 0x07, high bit first, at compile time. Entry 1 is shifted
// up to 0x80 in seven steps, and the eighth drops the top bit and leaves 0x07.
constexpr std::array<unsigned char, 256> table()
{
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned c = i;
        for (int b = 0; b < 8; b++)
            c = (c & 0x80) ? ((c << 1) ^ 0x07) & 0xFF : (c << 1) & 0xFF;
        t[i] = static_cast<unsigned char>(c);
    }
    return t;
}
constexpr auto k_tab = table();

// Starts from 0 and takes one table step per byte, so empty input gives 0 and the single byte 0x01
// gives 0x07.
unsigned char hand_crc(const char *p, size_t n)
{
    unsigned char c = 0;
    for (size_t i = 0; i < n; i++)
        c = k_tab[c ^ static_cast<unsigned char>(p[i])];
    return c;
}

void BM_coding_hand(benchmark::State &st)
{
    const std::string d = sample_data();
    for (auto _ : st) {
        std::string msg;
        msg.reserve(d.size() + 6);
        msg.push_back('\x82');
        msg.push_back('\x72');
        // The length is three bytes, high byte first, with the top one fixed at 0, so this form
        // holds up to 65535 data bytes. 994 is written as 00 03 E2.
        msg.push_back('\0');
        msg.push_back(static_cast<char>(d.size() >> 8));
        msg.push_back(static_cast<char>(d.size() & 0xFF));
        msg += d;
        msg.push_back(static_cast<char>(hand_crc(msg.data(), msg.size())));
        size_t      blocks = (msg.size() + k_block - 1) / k_block;
        std::string joined;
        std::string pkt;
        for (size_t i = 0; i < blocks; i++) {
            std::string piece = msg.substr(i * k_block, k_block);
            pkt.clear();
            pkt.push_back('\0');
            // The high nibble is the packet count less one and the low nibble the index: the third
            // of eight packets has 0x72. Two nibbles allow at most 16 packets.
            pkt.push_back(static_cast<char>(((blocks - 1) << 4) | i));
            pkt.push_back(static_cast<char>(piece.size() >> 8));
            pkt.push_back(static_cast<char>(piece.size() & 0xFF));
            pkt += piece;
            pkt.push_back(static_cast<char>(hand_crc(pkt.data(), pkt.size())));
            // The casts matter where char is signed: a full block's length byte 0x80 would
            // otherwise become negative and spoil the sum.
            size_t n = (static_cast<size_t>(static_cast<unsigned char>(pkt[2])) << 8) | static_cast<unsigned char>(pkt[3]);
            // Four header bytes, n payload bytes and one checksum: a full packet is 133 bytes
            // long. The checksum covers the header too.
            if (pkt.size() == n + 5 && hand_crc(pkt.data(), n + 4) == static_cast<unsigned char>(pkt[n + 4]))
                joined.append(pkt, 4, n);
        }
        bool ok = hand_crc(joined.data(), joined.size() - 1) == static_cast<unsigned char>(joined.back());
        benchmark::DoNotOptimize(ok);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (d.size() + 6)));
}

// Encodes one reply as a complete message. The length is passed along when copying, since messages
// contain zero bytes.
std::string wrap(uint16_t cmd, const std::string &data)
{
    M_buf_t *b = M_buf_create();
    QX_cros_build_message(b, cmd, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    return out;
}

void BM_open_cpu(benchmark::State &st)
{
    const std::string info = std::string("\xD3\x08" "CHB2-SIM\xD7\x0a" "1.00.02.30\xDA\x01\x00", 23) +
                             std::string("\xDF\x82\x6E\x03SN1\xDF\x82\x44\x15L2 Kernel Version 1.1");
    const std::string emv = std::string("\xE3\x14\x9F\x4E\x06LOAD-1\x9F\x33\x03\x60\x08\xC8\x9F\x35\x01\x22", 22);
    const std::string r_cancel = wrap(0x0011, ""), r_info = wrap(0x0001, info), r_emv = wrap(0x0271, emv);
    QX_dev_funcs_t    f{};
    QX_dev_t         *dev = zorvane::qx::dev_alloc(QX_CROS_DEV_TYPE, QX_CONN_BLUETOOTH, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_cros(dev);
    M_event_t *ev = M_event_create(M_EVENT_FLAG_NONE);
    zorvane::cros::timers_create(dev, ev);
    for (auto _ : st) {
        M_state_machine_t *m    = QX_cros_flow_open();
        // An empty string runs the machine again without a new reply. The delay timer is stopped
        // first, so that the run doesn't find it still pending.
        auto               step = [&](const std::string &in) {
            zorvane::cros::timer_stop(dev, zorvane::cros::timer::force_delay);
            M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(in.data()), in.size());
            return M_state_machine_run(m, dev);
        };
        step("");
        step("");
        // Replies must come in the order in which the open machine asks: cancel, device
        // information, then EMV data.
        step(r_cancel);
        step("");
        step(r_info);
        auto done = step(r_emv);
        benchmark::DoNotOptimize(done);
        M_state_machine_destroy(m);
        // Nothing sends the output in this benchmark, so it is dropped here; otherwise it would
        // pile up from round to round.
        QX_dev_clear_write_data(dev);
        QX_cros_clear_state(dev, true);
        // dev->info outlives the round, so the serial number is taken out and the next open
        // doesn't find the old one.
        M_hash_dict_remove(dev->info, "serialnum");
    }
    // Timers go first, while the device and the event loop they were created with still exist; the
    // loop goes last.
    zorvane::cros::timers_destroy(dev);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    M_event_destroy(ev);
}

// Unlike the hex text of a chip request, the value here is raw bytes and only the tag is hex.
// Results can be nested as the value of an outer tag, as in DF3B below.
std::string tlv(const std::string &tag_hex, const std::string &v)
{
    M_buf_t *b = M_buf_create();
    M_tlv_add(b, tag_hex.c_str(), reinterpret_cast<const unsigned char *>(v.data()), v.size());
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    return out;
}

// Turns hex text into raw bytes, so bytes("05") is the single byte 0x05. The decoded block is
// copied into the string and then freed.
std::string bytes(const char *hex)
{
    size_t   n = 0;
    uint8_t *b = M_bincodec_decode_alloc(hex, M_str_len(hex), &n, M_BINCODEC_HEX);
    std::string out(reinterpret_cast<const char *>(b), n);
    M_free(b);
    return out;
}

void BM_chip_sale_cpu(benchmark::State &st)
{
    const std::string online = tlv("DF3B", tlv("9F06", bytes("A0000000031010")) + tlv("9F39", bytes("05")) +
                                               tlv("5F24", bytes("251231")) + tlv("9F02", bytes("000000001234")) +
                                               tlv("C4", bytes("476173FFFFFF0119")) +
                                               tlv("C7", bytes("FFFF9876543210E00002")) +
                                               tlv("C8", bytes("0123456789ABCDEF")) + tlv("9F26", bytes("1122334455667788")));
    // One string may hold several messages back to back, so the machine finds more than one in the
    // parser during a single step.
    const std::string r1 = wrap(0x0201, "") + wrap(0x0110, "");
    const std::string r2 = wrap(0x0115, "") + wrap(0x023E, "") + wrap(0x0240, "");
    const std::string r3 = wrap(0x0207, "") + wrap(0x0228, "");
    const std::string r4 = wrap(0x022B, "") + wrap(0x0248, online);
    const std::string c1 = wrap(0x0219, "") + wrap(0x0248, tlv("DF3C", tlv("9F27", bytes("40")))) +
                           wrap(0x0226, tlv("DF2A", bytes("00"))) + wrap(0x0008, tlv("DF2C", bytes("33")));
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_CROS_DEV_TYPE, QX_CONN_BLUETOOTH, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_cros(dev);
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_event_t *ev    = M_event_create(M_EVENT_FLAG_NONE);
    zorvane::cros::timers_create(dev, ev);
    std::vector<double> us;
    bool                ok = true;
    for (auto _ : st) {
        // The clock also covers clearing the state, creating both machines and the cleanup, up to
        // the push at the end of the round.
        auto t0 = std::chrono::steady_clock::now();
        QX_cros_clear_state(dev, true);
        // The inputs of the sale are stored after the clear above, so it can't remove them. The
        // amount 1234 agrees with tag 9F02 in the online data.
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_CROS_KEY_IFACES, 7);
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_CROS_KEY_TRANTYPE, 1);
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_CROS_KEY_AMOUNT, 1234);
        M_state_machine_t *m    = QX_cros_flow_payment_start();
        // As in the open benchmark, but the payment flows also use the persistent timer, so both
        // are stopped before each run.
        auto               step = [&](M_state_machine_t *sm, const std::string &in) {
            zorvane::cros::timer_stop(dev, zorvane::cros::timer::force_delay);
            zorvane::cros::timer_stop(dev, zorvane::cros::timer::persistent);
            M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(in.data()), in.size());
            return M_state_machine_run(sm, dev);
        };
        step(m, "");
        step(m, "");
        step(m, r1);
        step(m, r2);
        step(m, r3);
        // The start flow must end exactly on this reply. One failure keeps ok false for the rest
        // of the run, and the benchmark then reports an error.
        ok = ok && step(m, r4) == M_STATE_MACHINE_STATUS_DONE;
        M_state_machine_destroy(m);
        QX_cros_clear_state(dev, false);
        // The host's answer has to be in the store before the completion flow runs. It is hex TLV:
        // tag 8A, length 2, value 3030.
        M_hash_multi_u64_insert_str(dev->driver_store, QX_CROS_KEY_ONLINE_ICC, "8A023030");
        m = QX_cros_flow_payment_complete();
        step(m, "");
        ok = ok && step(m, c1) == M_STATE_MACHINE_STATUS_DONE;
        M_state_machine_destroy(m);
        QX_dev_clear_write_data(dev);
        M_hash_dict_destroy(dev->result_dict);
        // A new dictionary for each sale, so results of one round don't carry over into the next.
        dev->result_dict = M_hash_dict_create(8, 75, 0);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!ok)
        st.SkipWithError("sale did not complete");
    // Percentiles are read by position, so the times must be in order.
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        st.counters["p50_us"] = us[us.size() / 2];
        // With 200 sales, p50 is element 100 and p99 element 198; with a single sale both are
        // element 0.
        st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    zorvane::cros::timers_destroy(dev);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    M_event_destroy(ev);
}

} // namespace

BENCHMARK(BM_coding_cros);
BENCHMARK(BM_coding_hand);
BENCHMARK(BM_open_cpu);
BENCHMARK(BM_chip_sale_cpu);

BENCHMARK_MAIN();
