// EPEMUX framing without I/O (see qx_epe_mux.hpp).
#include "devices/drivers/epe/qx_epe_mux.hpp"

namespace zorvane::epe {

namespace {

uint32_t be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void put_be32(M_buf_t *b, uint32_t v)
{
    M_buf_add_byte(b, static_cast<unsigned char>(v >> 24));
    M_buf_add_byte(b, static_cast<unsigned char>(v >> 16));
    M_buf_add_byte(b, static_cast<unsigned char>(v >> 8));
    M_buf_add_byte(b, static_cast<unsigned char>(v));
}

} // namespace

mux_codec::mux_codec()
    : in_(M_parser_create(M_PARSER_FLAG_NONE)), rbuf_(M_buf_create()), out_(M_buf_create()), msg_(M_buf_create())
{
}

mux_codec::~mux_codec()
{
    M_parser_destroy(in_);
    M_buf_cancel(rbuf_);
    M_buf_cancel(out_);
    M_buf_cancel(msg_);
}

void mux_codec::feed(const unsigned char *data, size_t len)
{
    if (data != nullptr && len > 0)
        M_parser_append(in_, data, len);
}

size_t mux_codec::pending_input() const { return M_parser_len(in_); }

void mux_codec::fail(const char *text) { M_str_cpy(err_, sizeof(err_), text); }

mux_codec::hello_result mux_codec::hello()
{
    if (ready_)
        return hello_result::done;
    size_t len = M_parser_len(in_);
    if (len < 6)
        return hello_result::more;
    if (len > 6) {
        fail("MUX: OP_HELLO extraneous data");
        return hello_result::failed;
    }
    const unsigned char *p = M_parser_peek(in_);
    char                 msg[96];
    if (p[0] != 0x00) {
        M_snprintf(msg, sizeof(msg), "MUX: OP_HELLO unexpected OP_CODE (0x%2x)", p[0]);
        fail(msg);
        return hello_result::failed;
    }
    if (p[1] != 0x01) {
        M_snprintf(msg, sizeof(msg), "MUX: OP_HELLO unsupported protocol version (0x%2x)", p[1]);
        fail(msg);
        return hello_result::failed;
    }
    uint32_t size = be32(p + 2);
    if (size == 0) {
        fail("MUX: OP_HELLO message buffer length is 0");
        return hello_result::failed;
    }
    peer_size_ = size;
    M_parser_consume(in_, 6);
    static const unsigned char answer[] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    M_buf_add_bytes(out_, answer, sizeof(answer));
    ready_     = true;
    can_write_ = true;
    return hello_result::done;
}

mux_codec::decode_result mux_codec::decode()
{
    if (!ready_)
        return decode_result::ok;
    for (;;) {
        // The rest of a data frame still arriving.
        if (to_come_ > 0) {
            size_t n = M_parser_len(in_);
            if (n == 0)
                return decode_result::ok;
            if (n > to_come_)
                n = static_cast<size_t>(to_come_);
            M_buf_add_bytes(rbuf_, M_parser_peek(in_), n);
            M_parser_consume(in_, n);
            to_come_ -= n;
            if (to_come_ > 0)
                return decode_result::ok;
            M_buf_add_byte(out_, 0x04);
            M_buf_add_byte(out_, in_id_);
            continue;
        }
        size_t len = M_parser_len(in_);
        if (len == 0)
            return decode_result::ok;
        const unsigned char *p = M_parser_peek(in_);
        char                 msg[96];
        switch (p[0]) {
            case 0x04:
                if (len < 2)
                    return decode_result::ok;
                if (p[1] == out_id_ && !can_write_) {
                    if (msg_off_ < M_buf_len(msg_)) {
                        push_chunk();
                    } else {
                        M_buf_truncate(msg_, 0);
                        msg_off_   = 0;
                        can_write_ = true;
                        freed_     = true;
                    }
                }
                M_parser_consume(in_, 2);
                break;
            case 0x03:
                if (len < 3)
                    return decode_result::ok;
                if (p[2] == 2) {
                    fail("MUX: Connection closed due to write error");
                    return decode_result::failed;
                }
                if (p[2] == 3) {
                    fail("MUX: HTTP request forcibly aborted due to MUX protocol violation error");
                    return decode_result::failed;
                }
                M_parser_consume(in_, 3);
                break;
            case 0x02: {
                if (len < 6)
                    return decode_result::ok;
                in_id_   = p[1];
                to_come_ = be32(p + 2);
                M_parser_consume(in_, 6);
                if (to_come_ == 0) {
                    M_buf_add_byte(out_, 0x04);
                    M_buf_add_byte(out_, in_id_);
                }
                break;
            }
            default:
                M_snprintf(msg, sizeof(msg), "MUX: Unknown OP code (0x%2x)", p[0]);
                fail(msg);
                return decode_result::failed;
        }
    }
}

void mux_codec::push_chunk()
{
    size_t rest = M_buf_len(msg_) - msg_off_;
    size_t n    = rest;
    if (peer_size_ > 0 && n > peer_size_)
        n = static_cast<size_t>(peer_size_);
    M_buf_add_byte(out_, 0x01);
    M_buf_add_byte(out_, out_id_);
    put_be32(out_, static_cast<uint32_t>(n));
    M_buf_add_bytes(out_, reinterpret_cast<const unsigned char *>(M_buf_peek(msg_)) + msg_off_, n);
    msg_off_ += n;
}

bool mux_codec::queue_message(const unsigned char *data, size_t len)
{
    if (!can_write() || data == nullptr || len == 0 || len > UINT32_MAX)
        return false;
    out_id_++;
    M_buf_truncate(msg_, 0);
    M_buf_add_bytes(msg_, data, len);
    msg_off_   = 0;
    can_write_ = false;
    push_chunk();
    return true;
}

const unsigned char *mux_codec::out_peek(size_t *len) const
{
    *len = M_buf_len(out_);
    return reinterpret_cast<const unsigned char *>(M_buf_peek(out_));
}

void mux_codec::out_drop(size_t len) { M_buf_drop(out_, len); }

size_t mux_codec::read(unsigned char *buf, size_t len)
{
    size_t n = M_buf_len(rbuf_);
    if (n > len)
        n = len;
    M_mem_copy(buf, M_buf_peek(rbuf_), n);
    M_buf_drop(rbuf_, n);
    return n;
}

size_t mux_codec::readable() const { return M_buf_len(rbuf_); }

bool mux_codec::take_write_freed()
{
    bool f = freed_;
    freed_ = false;
    return f;
}

} // namespace zorvane::epe
