// EPEMUX framing without I/O (see qx_epe_mux.hpp).
#include "devices/drivers/epe/qx_epe_mux.hpp"

#include <cstring>

namespace zorvane::epe {

namespace {

// Turns raw bytes into multiplexed frames and back with no I/O of its own: the caller feeds what
// it read, and writes out what out_peek offers. The hello exchange comes first; until it succeeds,
// decode leaves its input untouched. After that, decode moves frame payloads to rbuf_ for read and
// owes an acknowledgement for each finished frame. In the other direction one message at a time is
// sent in chunks no larger than the peer's announced size, and each acknowledgement releases the
// next chunk.
uint32_t be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// A data frame header: 01 id len(4).
void put_header(unsigned char *p, unsigned char id, size_t len)
{
    p[0] = 0x01;
    p[1] = id;
    // High byte first, matching be32: a length of 300 becomes 00 00 01 2C.
    p[2] = static_cast<unsigned char>(len >> 24);
    p[3] = static_cast<unsigned char>(len >> 16);
    p[4] = static_cast<unsigned char>(len >> 8);
    p[5] = static_cast<unsigned char>(len);
}

} // namespace

mux_codec::mux_codec()
    : rbuf_(M_buf_create())
{
}

// frame_ points into the message block, so it is not freed on its own.
mux_codec::~mux_codec()
{
    M_free(in_.p); // M_free wipes the blocks
    M_buf_cancel(rbuf_);
    M_free(out_.p);
    M_free(msg_); // wipes the block
}

// Bytes owed below behind what is already owed: a frame pending in place
// goes to the queue first.
void mux_codec::owe(const unsigned char *bytes, size_t len)
{
    // A frame may be half written. Queuing its remainder first keeps an acknowledgement from
    // landing in the middle of its payload.
    spill_frame();
    qx::bytes_add(&out_, bytes, len);
}

// Decoded input dropped (wiped). The common case, the whole input, resets
// the block without arithmetic on the fields the feed just wrote.
void mux_codec::drop_input(size_t n)
{
    if (n >= in_.len) {
        qx::bytes_wipe(in_.p + in_.off, in_.len);
        in_.off = 0;
        in_.len = 0;
        return;
    }
    qx::bytes_drop(&in_, n);
}

void mux_codec::spill_frame()
{
    if (frame_left_ == 0)
        return;
    qx::bytes_add(&out_, frame_, frame_left_);
    frame_      = nullptr;
    frame_left_ = 0;
}

// The message is acknowledged: what of it is still owed below is queued,
// then the block is wiped.
void mux_codec::end_message()
{
    spill_frame();
    if (msg_ != nullptr)
        std::memset(msg_, 0xFF, lead_ + msg_len_);
    // The block and msg_cap_ stay, so a later message that fits reuses them without allocating.
    msg_len_ = 0;
    msg_off_ = 0;
}

void mux_codec::feed(const unsigned char *data, size_t len)
{
    if (data == nullptr || len == 0)
        return;
    unsigned char *d = qx::bytes_room(&in_, len);
    if (d == nullptr)
        return;
    if (len <= 8) {
        // ACKs and other short frames: no library call.
        for (size_t i = 0; i < len; i++)
            d[i] = data[i];
    } else {
        std::memcpy(d, data, len);
    }
    // Reserving room does not count the bytes as input; they become visible to hello and decode
    // here.
    in_.len += len;
}

size_t mux_codec::pending_input() const { return in_.len; }

void mux_codec::fail(const char *text) { M_str_cpy(err_, sizeof(err_), text); }

mux_codec::hello_result mux_codec::hello()
{
    if (ready_)
        return hello_result::done;
    size_t len = in_.len;
    if (len < 6)
        return hello_result::more;
    // The opening must stand alone in the input: a peer that sends a frame behind it before
    // getting the answer is refused.
    if (len > 6) {
        fail("MUX: OP_HELLO extraneous data");
        return hello_result::failed;
    }
    const unsigned char *p = qx::bytes_data(&in_);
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
    drop_input(6);
    static const unsigned char answer[] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    owe(answer, sizeof(answer));
    ready_     = true;
    can_write_ = true;
    return hello_result::done;
}

mux_codec::decode_result mux_codec::decode()
{
    if (!ready_)
        return decode_result::ok;
    // Frames may arrive in any split. For 02 05 00 00 00 03 41 42, the header sets in_id_ to 5 and
    // to_come_ to 3, two bytes go to rbuf_ and to_come_ drops to 1. The acknowledgement 04 05 is
    // owed once the third byte is fed and decoded.
    for (;;) {
        // The rest of a data frame still arriving.
        if (to_come_ > 0) {
            size_t n = in_.len;
            if (n == 0)
                return decode_result::ok;
            if (n > to_come_)
                n = static_cast<size_t>(to_come_);
            M_buf_add_bytes(rbuf_, qx::bytes_data(&in_), n);
            drop_input(n);
            to_come_ -= n;
            if (to_come_ > 0)
                return decode_result::ok;
            const unsigned char ack[2] = {0x04, in_id_};
            owe(ack, sizeof(ack));
            continue;
        }
        size_t len = in_.len;
        if (len == 0)
            return decode_result::ok;
        const unsigned char *p = qx::bytes_data(&in_);
        char                 msg[96];
        switch (p[0]) {
            case 0x04:
                if (len < 2)
                    return decode_result::ok;
                // All chunks of a message carry the same id, so a match means the latest chunk was
                // taken. An acknowledgement with another id, or with no message outstanding, is
                // dropped without effect.
                if (p[1] == out_id_ && !can_write_) {
                    if (msg_off_ < msg_len_) {
                        push_chunk();
                    } else {
                        end_message();
                        can_write_ = true;
                        freed_     = true;
                    }
                }
                drop_input(2);
                break;
            case 0x03:
                if (len < 3)
                    return decode_result::ok;
                // Codes 2 and 3 end decoding with an error; any other value is skipped.
                if (p[2] == 2) {
                    fail("MUX: Connection closed due to write error");
                    return decode_result::failed;
                }
                if (p[2] == 3) {
                    fail("MUX: HTTP request forcibly aborted due to MUX protocol violation error");
                    return decode_result::failed;
                }
                drop_input(3);
                break;
            case 0x02: {
                if (len < 6)
                    return decode_result::ok;
                in_id_   = p[1];
                to_come_ = be32(p + 2);
                drop_input(6);
                // An empty frame never reaches the payload branch above, so it is acknowledged
                // here.
                if (to_come_ == 0) {
                    const unsigned char ack[2] = {0x04, in_id_};
                    owe(ack, sizeof(ack));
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
    size_t rest = msg_len_ - msg_off_;
    size_t n    = rest;
    // With a peer size of 4, a 10-byte message goes out as 4, 4 and 2 bytes, each waiting for the
    // acknowledgement of the one before.
    if (peer_size_ > 0 && n > peer_size_)
        n = static_cast<size_t>(peer_size_);
    unsigned char *chunk = msg_ + lead_ + msg_off_;
    // out_peek offers the frame ahead of out_, so sending in place is allowed only when out_ is
    // empty. frame_left_ must be 0 too, because the header overwrites the tail of the previous
    // chunk, which has to be written or copied by then.
    if (frame_left_ == 0 && out_.len == 0) {
        // Nothing else owed: the header goes over the gap or over the end
        // of chunks already written out.
        frame_      = chunk - k_hdr;
        frame_left_ = k_hdr + n;
        put_header(chunk - k_hdr, out_id_, n);
    } else {
        spill_frame();
        unsigned char *h = qx::bytes_room(&out_, k_hdr);
        if (h != nullptr) {
            put_header(h, out_id_, n);
            out_.len += k_hdr;
        }
        qx::bytes_add(&out_, chunk, n);
    }
    msg_off_ += n;
}

bool mux_codec::queue_message(const unsigned char *data, size_t len)
{
    if (!can_write() || data == nullptr || len == 0 || len > UINT32_MAX)
        return false;
    // k_lead has to cover the largest lead_ the alignment below can give, k_hdr + k_align - 1, or
    // the copy would run past the block.
    if (k_lead + len > msg_cap_) {
        auto *block = static_cast<unsigned char *>(M_malloc(k_lead + len));
        if (block == nullptr)
            return false;
        M_free(msg_);
        msg_     = block;
        msg_cap_ = k_lead + len;
        // The message starts on a 64-byte line (fast copies) at least a
        // header's length into the block.
        lead_ = k_align - (reinterpret_cast<uintptr_t>(msg_ + k_hdr) % k_align) + k_hdr;
        // With a 6-byte header and 64-byte lines, a block 16 bytes past a line gets lead_ 64 - 22
        // + 6 = 48, and 16 + 48 = 64. If the address after the header is already aligned, the sum
        // is one full line too much and is taken back.
        if (lead_ >= k_hdr + k_align)
            lead_ -= k_align;
    }
    // A fresh id keeps a late acknowledgement of the previous message from advancing this one.
    out_id_++;
    std::memcpy(msg_ + lead_, data, len);
    msg_len_   = len;
    msg_off_   = 0;
    // Further messages are refused until decode sees the last chunk acknowledged.
    can_write_ = false;
    push_chunk();
    return true;
}

// Offers the bytes without consuming them; the caller reports through out_drop how many were
// really written, so a partial write resumes at the right byte.
const unsigned char *mux_codec::out_peek(size_t *len) const
{
    if (frame_left_ > 0) {
        *len = frame_left_;
        return frame_;
    }
    *len = out_.len;
    return qx::bytes_data(&out_);
}

void mux_codec::out_drop(size_t len)
{
    if (frame_left_ == 0) {
        qx::bytes_drop(&out_, len);
        return;
    }
    // Nothing else is owed while a frame is pending in place.
    size_t n = len < frame_left_ ? len : frame_left_;
    // If 7 bytes of a 10-byte frame were written, the next out_peek offers the last 3.
    frame_ += n;
    frame_left_ -= n;
    if (frame_left_ == 0)
        frame_ = nullptr;
}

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

// Reading the flag clears it, so each finished message leads to one write notification.
bool mux_codec::take_write_freed()
{
    bool f = freed_;
    freed_ = false;
    return f;
}

} // namespace zorvane::epe
