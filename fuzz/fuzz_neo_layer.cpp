// The "NEO" layer's read path, over HID reports and BLE notifications: a
// byte stream fed in pieces split at arbitrary points must give the same
// frames as the stream fed in one piece; every frame handed up is whole
// (prefix, a length of at most 1500, all its bytes) and the layer never
// holds more than a few frames' worth of bytes.
//
// The layer sits on a feeding layer of this harness on an I/O object that
// is on no event loop; its callbacks are called directly, as the loop would.
//
// Input: byte 0 = bit 0 BLE (else HID), bits 1-4 number of split points;
// then that many split sizes (one byte each, 1-256), then the stream.
#include "devices/drivers/neo/qx_neo.h"
#include "quarnix/io/m_io_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct feeder {
    std::string in;
};

M_io_error_t f_read(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *)
{
    auto *f = reinterpret_cast<feeder *>(M_io_layer_get_handle(layer));
    if (f->in.empty())
        return M_IO_ERROR_WOULDBLOCK;
    size_t n = f->in.size() < *len ? f->in.size() : *len;
    std::memcpy(buf, f->in.data(), n);
    f->in.erase(0, n);
    *len = n;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t f_write(M_io_layer_t *, const unsigned char *, size_t *, M_io_meta_t *) { return M_IO_ERROR_SUCCESS; }

std::string feed(const std::string &stream, const std::vector<size_t> &splits, uint32_t conn)
{
    feeder            f;
    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_read(cbs, f_read);
    M_io_callbacks_reg_write(cbs, f_write);
    M_io_layer_add(io, "FEED", reinterpret_cast<M_io_handle_t *>(&f), cbs);
    M_io_callbacks_destroy(cbs);
    if (!neo_add_io_layer(io, conn))
        std::abort();
    M_io_layer_t *neo = M_io_layer_at(io, 1);
    std::string   out;
    size_t        off = 0;
    for (size_t i = 0; i <= splits.size() && off <= stream.size(); i++) {
        size_t n = i < splits.size() ? splits[i] : stream.size() - off;
        if (n > stream.size() - off)
            n = stream.size() - off;
        f.in.append(stream, off, n);
        off += n;
        M_event_type_t t = M_EVENT_TYPE_READ;
        neo->cb.cb_processevent(neo, &t);
        if (neo_io_layer_held(io) > 8 * (NEO_FRAME_MAX_LEN + 256))
            std::abort();
        for (;;) {
            unsigned char buf[700];
            size_t        got = sizeof(buf);
            if (neo->cb.cb_read(neo, buf, &got, nullptr) != M_IO_ERROR_SUCCESS)
                break;
            out.append(reinterpret_cast<const char *>(buf), got);
        }
    }
    M_io_destroy(io);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t conn   = (data[0] & 1) != 0 ? QX_CONN_BLE : QX_CONN_HID;
    size_t   nsplit = (data[0] >> 1) % 16;
    if (size < 1 + nsplit)
        return 0;
    std::vector<size_t> splits;
    for (size_t i = 0; i < nsplit; i++)
        splits.push_back(static_cast<size_t>(data[1 + i]) + 1);
    std::string stream(reinterpret_cast<const char *>(data + 1 + nsplit), size - 1 - nsplit);
    std::string whole = feed(stream, {}, conn);
    std::string parts = feed(stream, splits, conn);
    if (whole != parts)
        std::abort();
    // Only whole frames.
    size_t at = 0;
    while (at < whole.size()) {
        if (whole.size() - at < NEO_FRAME_OVERHEAD || std::memcmp(whole.data() + at, "ViVOtech2\0", 10) != 0)
            std::abort();
        size_t n = (static_cast<uint8_t>(whole[at + 12]) << 8) | static_cast<uint8_t>(whole[at + 13]);
        if (n > NEO_FRAME_MAX_DATA || whole.size() - at < n + NEO_FRAME_OVERHEAD)
            std::abort();
        at += n + NEO_FRAME_OVERHEAD;
    }
    return 0;
}
