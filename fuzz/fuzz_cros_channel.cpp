// The "CROS_CHANNEL" layer's receive path in each handshake state and once
// connected (HID, Bluetooth stream, serial, BLE): bytes fed in pieces split
// at arbitrary points must give the same messages and the same bytes
// written as the bytes fed in one piece (streams; HID reads are whole
// reports, so there only the absence of faults is checked).
//
// The layer sits on a feeding layer of this harness on an I/O object that is
// on no event loop (so no timers); its callbacks are called directly.
//
// Input: byte 0 = transport (bits 0-1: 0 HID, 1 Bluetooth, 2 serial, 3 BLE)
// and bit 2 = complete the handshake first; byte 1 = number of split points
// (0-15), then that many split sizes (1-256), then the bytes.
#include "devices/drivers/cros/qx_cros_int.hpp"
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
    if (buf != nullptr)
        f->out.append(reinterpret_cast<const char *>(buf), *len);
    return M_IO_ERROR_SUCCESS;
}

bool f_reset(M_io_layer_t *) { return true; }

std::string crc_packet(const std::string &payload)
{
    std::string p;
    p.push_back('\0');
    p.push_back('\0');
    p.push_back(static_cast<char>(payload.size() >> 8));
    p.push_back(static_cast<char>(payload.size() & 0xFF));
    p += payload;
    p.push_back(static_cast<char>(QX_cros_crc8(reinterpret_cast<const unsigned char *>(p.data()), p.size())));
    return p;
}

struct result {
    std::string messages;
    std::string written;
};

result feed(uint32_t conn, bool handshake, const std::string &bytes, const std::vector<size_t> &splits)
{
    feeder            f;
    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_read(cbs, f_read);
    M_io_callbacks_reg_write(cbs, f_write);
    M_io_callbacks_reg_reset(cbs, f_reset);
    M_io_layer_add(io, "FEED", reinterpret_cast<M_io_handle_t *>(&f), cbs);
    M_io_callbacks_destroy(cbs);
    if (!QX_cros_add_channel_layer(io, conn))
        std::abort();
    M_io_layer_t *ch = M_io_layer_at(io, 1);
    result        r;
    auto          event = [&](M_event_type_t t) {
        ch->cb.cb_processevent(ch, &t);
        for (;;) {
            unsigned char buf[512];
            size_t        n = sizeof(buf);
            if (ch->cb.cb_read(ch, buf, &n, nullptr) != M_IO_ERROR_SUCCESS)
                break;
            r.messages.append(reinterpret_cast<const char *>(buf), n);
        }
    };
    event(M_EVENT_TYPE_CONNECTED);
    if (handshake) {
        std::string fin = crc_packet(std::string("\x50\x01\xDF\x3A\x02\x00\x16", 7));
        if (conn == QX_CONN_HID) {
            fin = "\x01" + fin;
            fin.append(129 - fin.size(), '\0');
        }
        if (conn == QX_CONN_BLUETOOTH)
            f.in += std::string("\x66\x07\x00\x3F\x00\x00\x03\xE8\x01\xBD", 10);
        event(M_EVENT_TYPE_READ);
        f.in += fin;
        event(M_EVENT_TYPE_READ);
        event(M_EVENT_TYPE_WRITE);
    }
    size_t off = 0;
    for (size_t i = 0; i <= splits.size() && off <= bytes.size(); i++) {
        size_t n = i < splits.size() ? splits[i] : bytes.size() - off;
        if (n > bytes.size() - off)
            n = bytes.size() - off;
        f.in.append(bytes, off, n);
        off += n;
        event(M_EVENT_TYPE_READ);
        event(M_EVENT_TYPE_WRITE);
    }
    r.written = f.out;
    M_io_destroy(io);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const uint32_t conns[] = {QX_CONN_HID, QX_CONN_BLUETOOTH, QX_CONN_SERIAL, QX_CONN_BLE};
    uint32_t              conn    = conns[data[0] & 3];
    bool                  hs      = (data[0] & 4) != 0;
    size_t                nsplit  = data[1] % 16;
    if (size < 2 + nsplit)
        return 0;
    std::vector<size_t> splits;
    for (size_t i = 0; i < nsplit; i++)
        splits.push_back(static_cast<size_t>(data[2 + i]) + 1);
    std::string bytes(reinterpret_cast<const char *>(data + 2 + nsplit), size - 2 - nsplit);
    result whole = feed(conn, hs, bytes, {});
    result parts = feed(conn, hs, bytes, splits);
    if (conn != QX_CONN_HID && (whole.messages != parts.messages || whole.written != parts.written))
        std::abort();
    return 0;
}
