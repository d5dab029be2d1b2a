// XPI chip sale and encrypted card data: the driver's own work of one chip
// sale (payment begin with C30/C31, C32/C33 and C36, then payment complete
// with C34) fed the replies the simulated PIN pad sends, timed per
// transaction (p50 and p99 as counters); and the decoding of an E07 payload
// (Base64, then the DF90xx items) against a minimal hand-written decoder
// producing the same fields.
#include "devices/drivers/xpi/qx_xpi.h"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads two digits per byte, so "251231" becomes the three bytes 25 12 31. The loop condition i +
// 1 < size drops a last odd digit instead of reading past the end.
std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The tag is given as hex text, the value as raw bytes. A value under 128 bytes gets one length
// byte, a longer one 0x81 and one byte, so the value must stay below 256 bytes.
std::string tlv(const std::string &tag, const std::string &v)
{
    std::string len = v.size() < 0x80 ? std::string(1, static_cast<char>(v.size()))
                                      : std::string("\x81", 1) + std::string(1, static_cast<char>(v.size()));
    return unhex(tag) + len + v;
}

// Puts "00" and a two-byte length, high byte first, between command and data: 300 bytes of data
// give 01 2C.
std::string len_reply(const std::string &cmd, const std::string &data)
{
    return cmd + "00" + static_cast<char>(data.size() >> 8) + static_cast<char>(data.size() & 0xFF) + data;
}

// The replies of a chip sale, in the order the machines wait for them.
std::vector<std::string> begin_replies()
{
    // The last item's text is split after \x1c because a hex escape takes every hex digit that
    // follows; unsplit, it would swallow the "8C1D..." behind it. E2 is a nested item whose value
    // is two complete items of 5 bytes each.
    std::string c31 = tlv("4F", unhex("A0000000031010")) + tlv("5A", unhex("4761739001010010")) +
                      tlv("57", unhex("4761739001010010D25122011143804400000F")) + tlv("5F20", "VISA TEST/CARD") +
                      tlv("5F24", unhex("251231")) + tlv("82", unhex("3800")) + tlv("95", unhex("0000008000")) +
                      tlv("9F39", unhex("05")) + tlv("C2", "1") +
                      tlv("E2", tlv("9F1A", unhex("0840")) + tlv("5F2A", unhex("0840"))) +
                      tlv("9FA005", "FFFF9876543210E00001\x1c" "8C1D3A5F7E2B9046");
    // "X\0" is built with an explicit length, since the plain constructor would stop at the zero
    // byte and lose it. C2 occurs twice on purpose of the data: the items are a sequence, not a
    // map.
    std::string c33 = tlv("C2", std::string("X\0", 2)) + tlv("C2", "1") + tlv("9F26", unhex("1122334455667788")) +
                      tlv("9F27", unhex("80")) + tlv("9F36", unhex("0001")) + tlv("95", unhex("0000008000")) +
                      tlv("9B", unhex("E800")) + std::string(1, '\0');
    std::string tags = tlv("9F02", unhex("000000001000")) + tlv("9F03", unhex("000000000000")) +
                       tlv("9F1A", unhex("0840")) + tlv("5F2A", unhex("0840")) + tlv("9A", unhex("251215")) +
                       tlv("9C", unhex("00")) + tlv("9F37", unhex("A1B2C3D4")) + tlv("9F35", unhex("22")) +
                       tlv("9F33", unhex("E0F8C8")) + tlv("9F34", unhex("420300")) +
                       tlv("9F10", unhex("06010A03A00000")) + tlv("84", unhex("A0000000031010")) +
                       tlv("9F09", unhex("008C")) + tlv("9F1E", "12345678") + tlv("9F41", unhex("00000042")) +
                       tlv("9F06", unhex("A0000000031010")) + tlv("9F53", unhex("52")) +
                       tlv("9F6E", unhex("20700000")) + tlv("9F7C", unhex("00000000000000000000"));
    // The E2 header is written by hand in the 0x81 form, which is right only while the items total
    // 128 to 255 bytes. They come to 135 here, so the length byte is 0x87; recount when adding
    // items.
    std::string c36 = std::string("\xE2\x81", 2) + static_cast<char>(tags.size()) + tags;
    // Only the C31, C33 and C36 replies carry a length field; the first three go in as they stand.
    return {"\x06", "\x06", "D3000", len_reply("C31", c31), len_reply("C33", c33), len_reply("C36", c36)};
}

std::vector<std::string> complete_replies()
{
    std::string c34 = tlv("C2", unhex("00")) + tlv("9F27", unhex("40")) + tlv("95", unhex("0000008000"));
    return {len_reply("C34", c34), "\x06"};
}

// The machine runs once before any reply so that it can send its first request, then once per
// reply. Success means it ended in DONE: replies running out while it still waits give false.
bool run(QX_dev_t *dev, M_state_machine_t *m, const std::vector<std::string> &replies)
{
    M_state_machine_status_t rc = M_state_machine_run(m, dev);
    // No transport takes the requests here, so they are dropped after each step; otherwise they
    // would pile up in the buffer over the sale.
    M_buf_truncate(dev->write_buf, 0);
    for (const auto &r : replies) {
        // A machine that has finished or failed is not run again. If it is done early, the replies
        // left over are ignored and the result is still true.
        if (rc != M_STATE_MACHINE_STATUS_WAIT)
            break;
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(r.data()), r.size());
        rc = M_state_machine_run(m, dev);
        M_buf_truncate(dev->write_buf, 0);
    }
    return rc == M_STATE_MACHINE_STATUS_DONE;
}

void BM_XpiChipSaleCpu(benchmark::State &st)
{
    // Both reply lists are built once, outside the loop, so that composing them doesn't count in
    // the measured times.
    const auto          begin    = begin_replies();
    const auto          complete = complete_replies();
    std::vector<double> us;
    for (auto _ : st) {
        // The clock covers creating and freeing the device as well as both machines, so the
        // percentiles include that setup and teardown.
        auto           t0 = std::chrono::steady_clock::now();
        QX_dev_funcs_t f{};
        QX_dev_t      *dev = zorvane::qx::dev_alloc(15, QX_CONN_SERIAL, &f, QX_MESSAGING_PASSTHROUGH);
        QX_dev_create_xpi(dev);
        // The cast needs driver_data to be set, so this has to follow QX_dev_create_xpi.
        static_cast<QX_dev_xpi_t *>(dev->driver_data)->encryption = 1;
        dev->load = QX_load_create();
        QX_load_set_emvfield(dev->load, "A000000003", 14, "10.00", 0);
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_TRANTYPE, 1);
        // 1000 here, "10.00" in the load and 000000001000 under 9F02 in the C36 reply are one
        // amount in three notations; change them together.
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_AMOUNT, 1000);
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_IFACES, 7);
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_ENTRY_MS, 0);
        M_state_machine_t *m  = QX_dev_xpi_flow_payment_begin();
        bool               ok = run(dev, m, begin);
        M_state_machine_destroy(m);
        // Stored between the two machines, as an input of the second. The hex text holds two
        // items: 8A with the 2 bytes 30 30, and 91 with 10 bytes.
        M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_COMPLETE_TLV, "8A023030910A11223344556677883030");
        m  = QX_dev_xpi_flow_payment_complete();
        // run stands left of && so that the second machine runs even after the first failed, while
        // ok still keeps that failure.
        ok = run(dev, m, complete) && ok;
        M_state_machine_destroy(m);
        if (!ok)
            st.SkipWithError("sale did not complete");
        // Both members are set to null once freed, so the device holds no dangling pointers while
        // the driver and the device themselves are torn down.
        QX_load_destroy(dev->load);
        dev->load = nullptr;
        M_hash_dict_destroy(dev->result_dict);
        dev->result_dict = nullptr;
        dev->funcs.destroy(dev);
        zorvane::qx::dev_free(dev);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // The percentiles are picked by index from the sorted times: 1000 runs give us[500] and
    // us[990], a single run gives us[0] for both.
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        st.counters["p50_us"] = us[us.size() / 2];
        st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}
BENCHMARK(BM_XpiChipSaleCpu);

// ---- E07 payload ----

std::string b64(const std::string &in)
{
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string        out;
    size_t             i = 0;
    // Each 3 bytes become 4 characters of 6 bits: 02 00 00 gives the indexes 0, 32, 0, 0 and so
    // "AgAA". One or two bytes left over are handled below and padded with '='.
    for (; i + 2 < in.size(); i += 3) {
        // The casts to uint8_t come before the shifts because a plain char may be signed: a byte
        // such as 0xDF would be sign-extended and spoil the higher bits.
        uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                     static_cast<uint8_t>(in[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (in.size() - i == 1) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        out += std::string{a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
        out += std::string{a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

std::string e07_text()
{
    // Writes a 3-byte tag and its length; the 144-byte value needs the long form 81 90, so both
    // decoders have to handle the two kinds of length.
    auto item = [](uint32_t tag, const std::string &v) {
        std::string t{static_cast<char>(tag >> 16), static_cast<char>((tag >> 8) & 0xFF), static_cast<char>(tag & 0xFF)};
        if (v.size() < 0x80)
            return t + static_cast<char>(v.size()) + v;
        return t + "\x81" + static_cast<char>(v.size()) + v;
    };
    std::string items = item(0xDF9052, std::string(144, 'C')) + item(0xDF9003, "2512") +
                        item(0xDF9008, "VISA TEST/CARD") + item(0xDF9004, "123");
    // Four fixed bytes, then the size of the item list, high byte first. The items take 149 + 8 +
    // 18 + 7 = 182 bytes, so the size reads 00 B6 and the payload is 188 bytes.
    std::string p     = std::string("\x02\x00\x00\x00", 4) + static_cast<char>(items.size() >> 8) +
                    static_cast<char>(items.size() & 0xFF) + items;
    return b64(p);
}

void BM_XpiE07Decode_Zorvane(benchmark::State &st)
{
    const std::string text = e07_text();
    for (auto _ : st) {
        size_t         n   = 0;
        unsigned char *bin = M_bincodec_decode_alloc(text.data(), text.size(), &n, M_BINCODEC_BASE64);
        QX_xpi_enc_items_t it{};
        // track_ct is checked too, because a list that parses but yields no track would make the
        // timing meaningless; the hand-written side tests its track likewise.
        if (QX_xpi_enc_items_read(bin, n, &it, nullptr) != QX_XPI_ENC_OK || it.track_ct == nullptr)
            st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(it.expdate);
        QX_xpi_enc_items_clear(&it);
        // The decoded bytes are overwritten before they are freed, work that hand_decode matches
        // with its memset.
        M_mem_set(bin, 0, n);
        M_free(bin);
    }
}
BENCHMARK(BM_XpiE07Decode_Zorvane);

// By hand: Base64 to bytes, then the items by their 3-byte tags and BER
// lengths into the same fields (expiry swapped), wiping the bytes after.
struct hand_items {
    std::string track, account, expdate, cv, name;
};

int b64v(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Fields are filled as the items are met, so after a false return out may hold some of them. Bytes
// behind the declared list are ignored.
bool hand_decode(const std::string &text, hand_items *out)
{
    std::string bin;
    bin.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int      bits = 0;
    for (unsigned char c : text) {
        if (c == '=')
            break;
        int v = b64v(c);
        if (v < 0)
            return false;
        // acc collects 6 bits per character and gives a byte whenever 8 are there: "Ag" makes 12
        // bits of value 32, and 32 >> 4 is the byte 02. Older bits shift out of the top
        // harmlessly.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bin.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    const auto *p = reinterpret_cast<const unsigned char *>(bin.data());
    // The size is tested first, so the six header bytes exist before they are read.
    if (bin.size() < 6 || p[0] != 2 || p[1] || p[2] || p[3])
        return false;
    size_t list = (static_cast<size_t>(p[4]) << 8) | p[5];
    if (list == 0 || 6 + list > bin.size())
        return false;
    size_t pos = 6, end = 6 + list;
    while (pos < end) {
        // An item needs at least three tag bytes and one length byte.
        if (pos + 4 > end)
            return false;
        uint32_t tag = (static_cast<uint32_t>(p[pos]) << 16) | (static_cast<uint32_t>(p[pos + 1]) << 8) | p[pos + 2];
        pos += 3;
        size_t len = p[pos++];
        // With the top bit set, the low 7 bits count the length bytes that follow: 81 90 gives k =
        // 1 and a length of 144. More than 8 would not fit a 64-bit size_t.
        if (len & 0x80) {
            size_t k = len & 0x7F;
            len      = 0;
            if (k > 8 || pos + k > end)
                return false;
            while (k-- > 0)
                len = (len << 8) | p[pos++];
        }
        // Compared with the space left rather than as pos + len, which could wrap for a huge
        // 8-byte length.
        if (len > end - pos)
            return false;
        std::string v(reinterpret_cast<const char *>(p + pos), len);
        pos += len;
        switch (tag) {
            // DF9051 fills the track only while it is empty, but DF9052 and DF9020 overwrite it,
            // so these two win whatever the order of the items.
            case 0xDF9051:
                if (out->track.empty())
                    out->track = v;
                break;
            case 0xDF9052:
            case 0xDF9020: out->track = v; break;
            case 0xDF9053: out->account = v; break;
            // Swaps the two halves: "2512" becomes "1225". Any other length is kept unchanged.
            case 0xDF9003: out->expdate = v.size() == 4 ? v.substr(2) + v.substr(0, 2) : v; break;
            case 0xDF9004: out->cv = v; break;
            case 0xDF9008: out->name = v; break;
            default: break;
        }
    }
    std::memset(&bin[0], 0, bin.size());
    return true;
}

void BM_XpiE07Decode_Hand(benchmark::State &st)
{
    const std::string text = e07_text();
    for (auto _ : st) {
        hand_items it;
        if (!hand_decode(text, &it) || it.track.empty())
            st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(it.expdate.data());
    }
}
BENCHMARK(BM_XpiE07Decode_Hand);

} // namespace

BENCHMARK_MAIN();
