// RBA/UPP message layer over the framing layer: a frame stream fed in pieces
// split at arbitrary points gives the same messages (id, data, ACK seen) as
// the stream fed in one read; ACK waits leave what follows the ACK.
//
// Input: byte 0 = number of split points, then that many split sizes (1-64
// bytes each), then the stream.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> run(const uint8_t *data, size_t len, const std::vector<size_t> &cuts, bool acks)
{
    QX_dev_funcs_t f{};
    QX_dev_rba_t   priv{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(1, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data   = &priv;
    size_t pos         = 0;
    auto   feed_to     = [&](size_t end) {
        M_parser_append(dev->read_parser, data + pos, end - pos);
        pos = end;
        for (;;) {
            size_t before = M_parser_len(dev->read_parser);
            size_t recv   = M_list_bin_len(static_cast<QX_messaging_fan_t *>(dev->messaging)->received);
            QX_messaging_record_message(dev);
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
    for (int guard = 0; guard < 100000 && QX_messaging_has_read_messages(dev); guard++) {
        if (acks && QX_dev_rba_get_ack(dev)) {
            out.emplace_back("ACK");
            continue;
        }
        int64_t     id    = -1;
        bool        acked = false;
        M_parser_t *p     = QX_dev_rba_get_message(dev, &id, &acked);
        std::string e     = std::to_string(id) + (acked ? "+" : "-");
        if (p != nullptr) {
            if (id < 0 || id > 99)
                abort();
            e.append(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
            M_parser_destroy(p);
        }
        out.push_back(e);
    }
    dev->driver_data = nullptr;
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
    for (bool acks : {false, true}) {
        if (run(stream, len, {}, acks) != run(stream, len, cuts, acks))
            abort();
    }
    return 0;
}
