// ACK/NAK receive path of the device framing layer: a stream fed in pieces
// split at arbitrary points must leave the same payloads and ACK markers in
// the received list as the stream fed in one read, and the read parser never
// holds more than the cap.
//
// Input: byte 0 = number of split points, then that many split sizes (1-64
// bytes each, from one byte each), then the stream.
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> run(const uint8_t *data, size_t len, const std::vector<size_t> &cuts)
{
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(1, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    size_t         pos = 0;
    auto           feed_to = [&](size_t end) {
        M_parser_append(dev->read_parser, data + pos, end - pos);
        pos = end;
        // The engine records after every read; a NAK or an empty frame leaves
        // the rest for the next one, so records repeat until nothing moves.
        for (;;) {
            size_t before = M_parser_len(dev->read_parser);
            size_t recv   = M_list_bin_len(static_cast<QX_messaging_fan_t *>(dev->messaging)->received);
            QX_messaging_record_message(dev);
            if (M_parser_len(dev->read_parser) > QX_MESSAGING_FAN_MAX_FRAME)
                abort();
            if (M_parser_len(dev->read_parser) == before &&
                M_list_bin_len(static_cast<QX_messaging_fan_t *>(dev->messaging)->received) == recv)
                break;
        }
    };
    for (size_t c : cuts) {
        if (pos + c >= len)
            break;
        feed_to(pos + c);
    }
    feed_to(len);
    std::vector<std::string> out;
    auto                    *fan = static_cast<QX_messaging_fan_t *>(dev->messaging);
    for (size_t i = 0; i < M_list_bin_len(fan->received); i++) {
        size_t               n = 0;
        const unsigned char *e = M_list_bin_at(fan->received, i, &n);
        out.emplace_back(reinterpret_cast<const char *>(e), n);
    }
    // What is left unparsed must be the same as well.
    out.emplace_back(reinterpret_cast<const char *>(M_parser_peek(dev->read_parser)), M_parser_len(dev->read_parser));
    zorvane::qx::dev_free(dev);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t              ncuts = data[0] % 32;
    size_t              off   = 1;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts && off < size; i++, off++)
        cuts.push_back(1 + data[off] % 64);
    const uint8_t *stream = data + off;
    size_t         len    = size - off;
    if (run(stream, len, {}) != run(stream, len, cuts))
        abort();
    return 0;
}
