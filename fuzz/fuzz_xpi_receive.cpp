// XPI receive path: a reply stream fed in pieces split at arbitrary points
// must give the same messages in the same order, as many out-of-band ACKs
// (each read ahead of a message that became ready with it) and the same
// bytes written back (ACKs, NAKs, resends) as the stream fed whole; the
// layer never holds more than its cap.
//
// Input: byte 0 = the request (low 2 bits: C30 with length, S11, S14, M40;
// bit 7: an S00 goes out of band after it), byte 1 = number of split points
// (up to 32), then that many split sizes (1-64 bytes each), then the stream.
#include "devices/drivers/xpi/qx_xpi.h"
#include "devices/drivers/xpi/qx_xpi_rx.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using zorvane::xpi::rx;

std::vector<std::string> run(int req, bool oob, const uint8_t *data, size_t len, const std::vector<size_t> &cuts)
{
    static const std::string bodies[] = {std::string("C30\x00\x02\x9F\x02", 7), "S11OK?", "S14HI", "M40\x1cMLOADID"};
    rx                      *r        = zorvane::xpi::rx_create();
    const std::string       &b        = bodies[req];
    std::vector<std::string> out;
    M_buf_t                 *wire = M_buf_create();
    M_buf_t                 *msg  = M_buf_create();
    zorvane::xpi::rx_write(r, reinterpret_cast<const unsigned char *>(b.data()), b.size());
    if (oob)
        zorvane::xpi::rx_write(r, reinterpret_cast<const unsigned char *>("S00200"), 6);
    size_t oobs  = 0;
    auto   drain = [&] {
        bool first = true;
        for (;;) {
            M_buf_truncate(msg, 0);
            bool was_oob = false;
            if (!zorvane::xpi::rx_read(r, msg, &was_oob))
                break;
            if (was_oob) {
                if (!first)
                    abort(); // the out-of-band ACK is read first
                oobs++;
            } else {
                out.emplace_back("M" + std::string(M_buf_peek(msg), M_buf_len(msg)));
            }
            first = false;
        }
    };
    size_t pos  = 0;
    auto   feed = [&](size_t end) {
        zorvane::xpi::rx_feed(r, data + pos, end - pos);
        pos = end;
        if (zorvane::xpi::rx_held(r) > QX_XPI_MSG_MAX + 64 * 1024)
            abort();
        drain();
    };
    for (size_t c : cuts) {
        if (pos + c >= len)
            break;
        feed(pos + c);
    }
    feed(len);
    zorvane::xpi::rx_take_wire(r, wire);
    out.emplace_back("W" + std::string(M_buf_peek(wire), M_buf_len(wire)));
    out.emplace_back("S" + std::to_string(zorvane::xpi::rx_state(r)));
    out.emplace_back("O" + std::to_string(oobs));
    M_buf_cancel(wire);
    M_buf_cancel(msg);
    zorvane::xpi::rx_destroy(r);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int    req  = data[0] & 3;
    bool   oob  = (data[0] & 0x80) != 0;
    size_t n    = data[1] % 33;
    size_t head = 2 + n;
    if (size < head)
        return 0;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < n; i++)
        cuts.push_back(1 + data[2 + i] % 64);
    const uint8_t *stream = data + head;
    size_t         len    = size - head;
    auto           whole  = run(req, oob, stream, len, {});
    auto           split  = run(req, oob, stream, len, cuts);
    if (whole != split)
        abort();
    return 0;
}
