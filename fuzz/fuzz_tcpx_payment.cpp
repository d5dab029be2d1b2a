// TCPX payment and load machines fed terminal replies of any content, split
// at random points (card entry with its readers, keyed entry, PIN, card
// removal, every kernel dispatch of the contact start, continue and
// completion, tap arming, key load, MAC and the kernel's re-initialisation),
// and the pure pieces: swipe data, the PIN account field, the response-code
// element over random host answers, host chip data converted for the kernel
// and the initialisation data built from random load stores.
//
// Input: byte 0 picks the target. Machines: byte 1 the number of cuts, the
// cuts, then payloads separated by 0xFF in the forms of fuzz_tcpx_replies
// (0 as it is, 1 "F1." + P1.6, 2 "F0." + P1.6, 3 a kernel EMV message).
// Pure targets take the rest of the input.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using builder_t = M_state_machine_t *(*)(void);

// Byte 0 selects either a TCPX state machine or one of the parsing and building helpers. For a
// machine, setup fills the driver store with fixed values, the entry point wraps the input's
// payloads into framed replies, and run feeds that stream in chunks through the messaging layer to
// the waiting machine. The helpers are called by pure on a device without those stored values.
// Both paths create a device for each input and free it at the end, so no device state carries
// over. This wrapper exists because the machine table holds builders without arguments.
M_state_machine_t *emv_cancel_removal() { return QX_tcpx_flow_emv_cancel(true); }

// The position in this table is what byte 0 selects, and setup derives values from it too, so
// moving or inserting an entry changes what existing corpus inputs exercise.
const builder_t k_machines[] = {
    QX_tcpx_flow_payment_start,     QX_tcpx_flow_payment_begin,    QX_tcpx_flow_keyed,
    QX_tcpx_flow_pin,               QX_tcpx_flow_remove_card,      QX_tcpx_flow_emv_contact_start,
    QX_tcpx_flow_emv_continue,      QX_tcpx_flow_emv_complete,     QX_tcpx_flow_emv_cless_start,
    QX_tcpx_flow_load_keys,         QX_tcpx_flow_mac_process,      QX_tcpx_flow_emv_init,
    QX_tcpx_flow_save_loadid,       emv_cancel_removal,            QX_tcpx_flow_payment_start_swipe_inserted,
};
constexpr size_t k_nmachines = sizeof(k_machines) / sizeof(k_machines[0]);

void setup(QX_dev_t *dev, size_t which)
{
    auto *s = dev->driver_store;
    // The table index varies the stored values: index 3 gives type 2 and card interface 4, index 4
    // gives type 1 and card interface 2.
    M_hash_multi_u64_insert_uint(s, QX_TCPX_KEY_TRANTYPE, which & 1 ? 2 : 1);
    M_hash_multi_u64_insert_uint(s, QX_TCPX_KEY_AMOUNT, 1234);
    M_hash_multi_u64_insert_uint(s, QX_TCPX_KEY_IFACES, 7);
    M_hash_multi_u64_insert_uint(s, QX_TCPX_KEY_CARD_IFACE, which % 3 == 0 ? 4 : 2);
    M_hash_multi_u64_insert_uint(s, QX_TCPX_KEY_KEYED_FLAGS, 2);
    M_hash_multi_u64_insert_str(s, QX_TCPX_KEY_PIN_ACCOUNT, "4761739001010010");
    M_hash_multi_u64_insert_str(s, QX_TCPX_KEY_HOST_ICC, "8A023030910A1122334455667788990000");
    M_hash_multi_u64_insert_str(s, QX_TCPX_KEY_PIN_KEY, "0123456789ABCDEF");
    M_hash_multi_u64_insert_str(s, QX_TCPX_KEY_MAC_KEY, "0123456789ABCDEF0123456789ABCDEF01234567");
    M_hash_multi_u64_insert_str(s, QX_TCPX_KEY_MAC_DATA, std::string(450, 'A').c_str());
    M_hash_multi_u64_insert_str(s, QX_TCPX_KEY_AID, "A0000002771010");
    M_hash_multi_u64_insert_bool(s, QX_TCPX_KEY_EMV_ACTIVE, true);
}

std::string frame(const std::string &payload)
{
    // The check byte is the XOR of the payload and the closing 0x03, without the two leading
    // bytes: payload "A" gives 0x41 ^ 0x03 = 0x42. The leading 0x06 is an ASCII ACK, placed ahead
    // of the 0x02 that opens the message.
    unsigned char lrc = 0;
    for (unsigned char c : payload)
        lrc ^= c;
    lrc ^= 0x03;
    return std::string("\x06\x02") + payload + '\x03' + static_cast<char>(lrc);
}

std::string p16(const std::string &b)
{
    M_buf_t *o = M_buf_create();
    QX_tcpx_p16_encode(o, reinterpret_cast<const unsigned char *>(b.data()), b.size());
    std::string s(M_buf_peek(o), M_buf_len(o));
    M_buf_cancel(o);
    return s;
}

struct outcome {
    M_state_machine_status_t status;
    int32_t                  result;
    std::string              error;
    bool operator!=(const outcome &o) const { return status != o.status || result != o.result || error != o.error; }
};

outcome run(size_t which, const std::string &stream, const std::vector<size_t> &cuts)
{
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(3, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data   = QX_tcpx_data_create();
    dev->result        = QX_RESULT_SUCCESS;
    setup(dev, which);
    M_state_machine_t       *sm  = k_machines[which]();
    // This run comes before any reply is fed, so the machine can advance to its first wait; later
    // runs happen only while it still waits.
    M_state_machine_status_t st  = M_state_machine_run(sm, dev);
    size_t                   pos = 0;
    // end is an absolute offset into the stream, not a length; pos remembers how far earlier
    // chunks got.
    auto feed = [&](size_t end) {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(stream.data()) + pos, end - pos);
        pos       = end;
        auto *fan = static_cast<QX_messaging_fan_t *>(dev->messaging);
        // Recording is repeated until a pass neither consumes bytes nor adds a message. An
        // incomplete frame can then stay in the parser until the next chunk.
        for (;;) {
            size_t before = M_parser_len(dev->read_parser);
            size_t recv   = M_list_bin_len(fan->received);
            QX_messaging_record_message(dev);
            if (M_parser_len(dev->read_parser) == before && M_list_bin_len(fan->received) == recv)
                break;
        }
        while (st == M_STATE_MACHINE_STATUS_WAIT && QX_messaging_has_read_messages(dev)) {
            size_t before = M_list_bin_len(fan->received);
            st            = M_state_machine_run(sm, dev);
            // A run that leaves the number of received messages unchanged ends the loop; otherwise
            // a machine that keeps waiting without taking a message would spin here forever.
            if (M_list_bin_len(fan->received) == before)
                break;
        }
        // No transport drains the write buffer here, so it is emptied after each chunk to keep
        // commands from piling up.
        M_buf_truncate(dev->write_buf, 0);
    };
    for (size_t c : cuts) {
        // Cuts are chunk lengths: with 5 and 10 on a 12-byte stream, bytes 0 to 4 go first, then
        // 15 would pass the end and the final feed delivers the other seven.
        if (pos + c >= stream.size())
            break;
        feed(pos + c);
    }
    feed(stream.size());
    outcome     o{st, dev->result, ""};
    const char *e = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
    if (e != nullptr)
        o.error = e;
    M_state_machine_destroy(sm);
    QX_tcpx_data_destroy(QX_tcpx_data(dev));
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
    return o;
}


// ---- pure targets ----

QX_dev_t *plain_dev()
{
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(3, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data   = QX_tcpx_data_create();
    dev->result        = QX_RESULT_SUCCESS;
    return dev;
}

void free_dev(QX_dev_t *dev)
{
    // Releases the load store that pure attaches for the initialisation target. Pointers are
    // cleared before dev_free so that the device no longer refers to released blocks.
    QX_load_destroy(dev->load);
    dev->load = nullptr;
    QX_tcpx_data_destroy(QX_tcpx_data(dev));
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
}

std::string hexof(const uint8_t *d, size_t n)
{
    static const char k[] = "0123456789ABCDEF";
    std::string       s;
    for (size_t i = 0; i < n; i++) {
        s += k[d[i] >> 4];
        s += k[d[i] & 0xF];
    }
    return s;
}

// A load store from the bytes: each record picks a level, a field and a
// value (hex or text), or adds a CA key.
QX_load_t *random_load(const uint8_t *d, size_t n)
{
    static const char *k_ids[] = {nullptr, "A000000003", "A0000000031010", "A000000004", "A0000000041010",
                                  "A00000002501", "A0000002771010", "A000000152", "A0000001523010"};
    QX_load_t *ld = QX_load_create();
    // A record needs three header bytes, and its value is shortened to what is left. at grows by
    // at least 3 each time, so the loop ends even when values are empty.
    for (size_t at = 0; at + 3 <= n;) {
        const char *id   = k_ids[d[at] % 9];
        unsigned    fld  = 1 + d[at + 1] % 32;
        size_t      len  = d[at + 2] % 48;
        at += 3;
        if (len > n - at)
            len = n - at;
        // at has already moved past the header, so at - 3 and at - 2 are the id and field bytes,
        // whose top bits serve as extra switches. An id byte of 0x83 picks entry 131 % 9 = 5 and
        // keeps the value as raw text.
        std::string v = (d[at - 3] & 0x80) ? std::string(reinterpret_cast<const char *>(d + at), len) : hexof(d + at, len);
        // Ten hex digits are five bytes, the length of an RID, to which EMV ties CA keys. Field 32
        // with another id goes to the ordinary setter.
        if (fld == 32 && id != nullptr && std::string(id).size() == 10)
            QX_load_add_capk(ld, id, hexof(d + at, len > 0 ? 1 : 0).c_str(), v.c_str(), "03",
                             std::string(40, '1').c_str());
        else
            QX_load_set_emvfield(ld, id, fld, v.c_str(), (d[at - 2] & 0x80) ? 1 : 0);
        at += len;
    }
    return ld;
}

void pure(unsigned which, const uint8_t *d, size_t n)
{
    QX_dev_t   *dev = plain_dev();
    std::string s(reinterpret_cast<const char *>(d), n);
    switch (which) {
        case 0:
            // The test of n comes first because d[0] must not be read from an empty input.
            QX_tcpx_parse_msr(dev, d, n, n != 0 && (d[0] & 0x80) ? d[0] & 0x7F : 0);
            break;
        case 1: {
            char out[13];
            QX_tcpx_pin_account_field(s.c_str(), out);
            break;
        }
        case 2: {
            char out[64];
            // The first call puts up to two input bytes behind a tag 8A header that declares two,
            // so a shorter input gives a truncated value; the second passes the raw text.
            QX_tcpx_df16(("8A02" + hexof(d, n < 2 ? n : 2)).c_str(), out, sizeof(out));
            QX_tcpx_df16(s.c_str(), out, sizeof(out));
            break;
        }
        case 3: {
            M_buf_t *b = M_buf_create();
            // The converter runs once without a device on raw text and once with a device on
            // well-formed hex.
            QX_vega_convert_tlv_from_std(nullptr, b, s.c_str(), nullptr);
            QX_vega_convert_tlv_from_std(dev, b, hexof(d, n).c_str(), "fuzz");
            M_buf_cancel(b);
            break;
        }
        default: {
            dev->load  = random_load(d, n);
            M_buf_t *b = M_buf_create();
            QX_tcpx_build_init_data(dev, b);
            M_buf_cancel(b);
            break;
        }
    }
    free_dev(dev);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // With 15 machines and 5 pure targets the range is 20: byte 17 reaches pure target 2, and byte
    // 35 wraps to 15, pure target 0.
    size_t pick = data[0] % (k_nmachines + 5);
    if (pick >= k_nmachines) {
        pure(static_cast<unsigned>(pick - k_nmachines), data + 1, size - 1);
        return 0;
    }
    size_t              which = pick;
    size_t              ncuts = data[1] % 32;
    size_t              off   = 2;
    std::vector<size_t> cuts;
    // Cut lengths are 1 to 64, never 0, so each chunk carries at least one byte.
    for (size_t i = 0; i < ncuts && off < size; i++, off++)
        cuts.push_back(1 + data[off] % 64);
    std::string stream;
    std::string payload;
    auto        emit = [&]() {
        // Two 0xFF in a row, or one at the end, give an empty payload; it is framed as it is,
        // since there is no form byte to read.
        if (payload.empty()) {
            stream += frame(payload);
            return;
        }
        unsigned char form = static_cast<unsigned char>(payload[0]) % 4;
        std::string   rest = payload.substr(1);
        if (form == 0) {
            stream += frame(rest);
        } else if (form == 1) {
            stream += frame("F1." + p16(rest));
        } else if (form == 2) {
            stream += frame("F0." + p16(rest));
        } else {
            // Header bytes the payload is too short to supply stay zero.
            std::string h(4, '\0');
            for (size_t i = 0; i < 4 && i < rest.size(); i++)
                h[i] = rest[i];
            std::string d = rest.size() > 4 ? rest.substr(4) : "";
            // The fields ahead of the data add up to 32 bytes. The data length is stored low byte
            // first.
            std::string body;
            body += '\x04';
            body += h[0];
            body += h[1];
            body += '\x01';
            body += std::string(24, '\0');
            body += h[2];
            body += h[3];
            body += static_cast<char>(d.size() & 0xFF);
            body += static_cast<char>((d.size() >> 8) & 0xFF);
            body += d;
            // The outer length goes high byte first, unlike the inner one: 5 data bytes make a
            // body of 37, so this is 00 25 while the inner field is 05 00.
            std::string len{static_cast<char>((body.size() >> 8) & 0xFF), static_cast<char>(body.size() & 0xFF)};
            stream += frame("F1." + p16(len + body));
        }
    };
    // The loop takes one step past the last byte so that the final payload is emitted without a
    // closing 0xFF; testing i == size first keeps data[size] from being read.
    for (size_t i = off; i <= size; i++) {
        if (i == size || data[i] == 0xFF) {
            emit();
            payload.clear();
        } else {
            payload.push_back(static_cast<char>(data[i]));
        }
    }
    run(which, stream, cuts);
    return 0;
}
