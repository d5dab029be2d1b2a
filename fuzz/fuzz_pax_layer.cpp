// The "PAX" layer's receive path: a byte stream fed in pieces split at
// arbitrary points must give the same replies (each handed up whole, one at
// a time) and the same ACK/NAK bytes as the stream fed in one piece.
//
// The layer sits on a feeding layer of this harness on an I/O object that is
// on no event loop; its callbacks are called directly, as the loop would.
//
// Input: byte 0 = number of split points (0-15), then that many split sizes
// (one byte each, 1-256), then the stream.
#include "devices/drivers/pax/qx_pax.h"
#include "quarnix/io/m_io_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct feeder {
    std::string in;
    std::string out;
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

M_io_error_t f_write(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *)
{
    auto *f = reinterpret_cast<feeder *>(M_io_layer_get_handle(layer));
    f->out.append(reinterpret_cast<const char *>(buf), *len);
    return M_IO_ERROR_SUCCESS;
}

bool f_reset(M_io_layer_t *) { return true; }

struct run {
    std::vector<std::string> replies;
    std::string              written;
};

run feed(const std::string &stream, const std::vector<size_t> &splits)
{
    feeder            f;
    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_read(cbs, f_read);
    M_io_callbacks_reg_write(cbs, f_write);
    M_io_callbacks_reg_reset(cbs, f_reset);
    M_io_layer_add(io, "FEED", reinterpret_cast<M_io_handle_t *>(&f), cbs);
    M_io_callbacks_destroy(cbs);
    if (!QX_pax_io_layer(io, nullptr, false))
        std::abort();
    M_io_layer_t *pax = M_io_layer_at(io, 1);
    run           r;
    std::string   cur;
    auto          take = [&] {
        for (;;) {
            unsigned char buf[1024];
            size_t        n  = sizeof(buf);
            M_io_error_t  rc = pax->cb.cb_read(pax, buf, &n, nullptr);
            if (rc == M_IO_ERROR_SUCCESS) {
                cur.append(reinterpret_cast<const char *>(buf), n);
                continue;
            }
            if (cur.empty())
                return;
            r.replies.push_back(cur);
            cur.clear();
        }
    };
    size_t off = 0;
    for (size_t i = 0; i <= splits.size() && off <= stream.size(); i++) {
        size_t n = i < splits.size() ? splits[i] : stream.size() - off;
        if (n > stream.size() - off)
            n = stream.size() - off;
        f.in.append(stream, off, n);
        off += n;
        M_event_type_t t = M_EVENT_TYPE_READ;
        pax->cb.cb_processevent(pax, &t);
        take();
    }
    r.written = f.out;
    M_io_destroy(io);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t nsplit = data[0] % 16;
    if (size < 1 + nsplit)
        return 0;
    std::vector<size_t> splits;
    for (size_t i = 0; i < nsplit; i++)
        splits.push_back(static_cast<size_t>(data[1 + i]) + 1);
    std::string stream(reinterpret_cast<const char *>(data + 1 + nsplit), size - 1 - nsplit);
    run whole = feed(stream, {});
    run parts = feed(stream, splits);
    if (whole.replies != parts.replies || whole.written != parts.written)
        std::abort();
    // Every reply handed up starts with its command and FS.
    for (const auto &rep : whole.replies) {
        size_t fs = rep.find('\x1C');
        if (fs == std::string::npos || fs > 3)
            std::abort();
    }
    return 0;
}
