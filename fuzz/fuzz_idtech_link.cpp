// NGA link over random streams: the frame reader of the handle, the
// "IDTECH_SERIAL" and "IDTECH_HID" byte handling fed the stream whole and
// split at random points, and the ACK/NAK and swipe handlers on every
// payload that was read. HID reports assemble the same however the bytes
// are cut; a serial stream of whole frames comes out unchanged however it is
// cut (junk empties the serial buffer as it stands, so on junk the cut
// decides what is lost), and whatever the serial layer hands up is whole
// frames.
//
// Input: byte 0 picks the device type and the HID length check, byte 1 the
// number of split points, then that many split sizes, then the stream.
#include "devices/drivers/idtech/qx_idtech_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::vector<std::pair<size_t, size_t>> pieces(const std::vector<size_t> &splits, size_t len)
{
    std::vector<std::pair<size_t, size_t>> out;
    size_t                                 off = 0;
    for (size_t s : splits) {
        if (off >= len)
            break;
        size_t n = s < len - off ? s : len - off;
        out.emplace_back(off, n);
        off += n;
    }
    if (off < len)
        out.emplace_back(off, len - off);
    return out;
}

std::string serial_run(const unsigned char *p, size_t len, const std::vector<size_t> &splits)
{
    M_buf_t *in = M_buf_create(), *done = M_buf_create();
    for (auto [off, n] : pieces(splits, len))
        zorvane::idtech::serial_feed(in, done, p + off, n);
    std::string out(M_buf_peek(done), M_buf_len(done));
    M_buf_cancel(in);
    M_buf_cancel(done);
    return out;
}

std::string hid_run(const unsigned char *p, size_t len, const std::vector<size_t> &splits, bool check_len)
{
    zorvane::idtech::hid_state h{};
    zorvane::idtech::hid_state_init(&h);
    h.size_check = check_len;
    for (auto [off, n] : pieces(splits, len))
        zorvane::idtech::hid_feed(&h, p + off, n);
    check(h.ready <= M_buf_len(h.completed));
    std::string out(M_buf_peek(h.completed), h.ready);
    zorvane::idtech::hid_state_free(&h);
    return out;
}

void judge(QX_dev_t *dev, M_parser_t *msg)
{
    static const uint16_t ok[] = {0xF201};
    static const uint16_t nr[] = {0x6A01};
    const unsigned char  *p    = M_parser_peek(msg);
    size_t                len  = M_parser_len(msg);
    uint16_t              code = 0;
    M_parser_t           *a    = M_parser_create_const(p, len, 0);
    int rc = QX_nga_handle_acknak_byte_ext(a, dev, "op", nullptr, ok, 1, nr, 1, &code);
    check(rc == QX_NGA_GO_ON || rc == QX_NGA_FAILED || rc == QX_NGA_WAIT);
    M_parser_destroy(a);
    a = M_parser_create_const(p, len, 0);
    rc = QX_nga_handle_swipe_response(a, dev, "op", nullptr);
    check(rc == QX_NGA_GO_ON || rc == QX_NGA_FAILED || rc == QX_NGA_WAIT);
    M_parser_destroy(a);
    a = M_parser_create_const(p, len, 0);
    rc = QX_nga_ignore_swipe_response(a, dev, "op", nullptr);
    M_parser_destroy(a);
    a               = M_parser_create_const(p, len, 0);
    uint32_t misses = 0;
    rc              = QX_nga_handle_acknak_byte_swipe(a, dev, "op", nullptr, &misses, 3);
    check(rc == QX_NGA_GO_ON || rc == QX_NGA_FAILED || rc == QX_NGA_CARDDATA);
    M_parser_destroy(a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int                 type   = (data[0] & 1) != 0 ? QX_IDTECH_DEV_SPECTRUM_PRO : QX_IDTECH_DEV_AUGUSTA;
    bool                chk    = (data[0] & 2) == 0;
    size_t              nsplit = data[1] % 16;
    size_t              pos    = 2;
    std::vector<size_t> splits;
    for (size_t i = 0; i < nsplit && pos < size; i++)
        splits.push_back(static_cast<size_t>(data[pos++]) + 1);
    const unsigned char *s   = data + pos;
    size_t               len = size - pos;

    // The layers: the same messages whole and in pieces.
    std::string serial = serial_run(s, len, {});
    for (const std::string &out : {serial, serial_run(s, len, splits)}) {
        size_t off = 0;
        while (off < out.size()) {
            check(out.size() - off >= 6 && static_cast<unsigned char>(out[off]) == QX_NGA_STX);
            size_t l = static_cast<unsigned char>(out[off + 1]) | (static_cast<size_t>(static_cast<unsigned char>(out[off + 2])) << 8);
            check(l <= QX_NGA_MAX_MESSAGE && out.size() - off >= l + 6 && out[off + l + 5] == QX_NGA_ETX);
            off += l + 6;
        }
    }
    // Whole frames made of the stream's bytes (a length byte, then that many
    // payload bytes) pass the serial layer unchanged in any pieces.
    {
        QX_dev_funcs_t f0{};
        QX_dev_t      *d0     = zorvane::qx::dev_alloc(QX_IDTECH_DEV_AUGUSTA, QX_CONN_SERIAL, &f0, QX_MESSAGING_NONE);
        M_buf_t       *frames = M_buf_create();
        for (size_t off = 0; off < len;) {
            size_t n = s[off] < len - off - 1 ? s[off] : len - off - 1;
            QX_nga_parser_wrap_message(d0, frames, s + off + 1, n);
            off += n + 1;
        }
        std::string clean(M_buf_peek(frames), M_buf_len(frames));
        M_buf_cancel(frames);
        zorvane::qx::dev_free(d0);
        check(serial_run(reinterpret_cast<const unsigned char *>(clean.data()), clean.size(), splits) == clean);
    }
    std::string hid = hid_run(s, len, {}, chk);
    check(hid == hid_run(s, len, splits, chk));
    check(hid.size() <= len);

    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(type, QX_CONN_SERIAL, &f, QX_MESSAGING_NONE);
    for (const std::string *stream : {&serial, &hid}) {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(stream->data()), stream->size());
        for (int i = 0; i < 64; i++) {
            M_parser_t *msg = QX_idtech_read_message(dev);
            if (msg == nullptr)
                break;
            check(M_parser_len(msg) <= QX_NGA_MAX_MESSAGE);
            judge(dev, msg);
            M_parser_destroy(msg);
        }
        M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
    }
    // The raw stream straight into the frame reader.
    M_parser_append(dev->read_parser, s, len);
    while (M_parser_t *msg = QX_idtech_read_message(dev)) {
        judge(dev, msg);
        M_parser_destroy(msg);
    }
    zorvane::qx::dev_free(dev);
    return 0;
}
