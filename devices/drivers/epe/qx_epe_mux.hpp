// EPEMUX framing, without I/O: the terminal's hello, data frames in both
// directions with their acknowledgements, close frames. The "EPEMUX" layer
// drives one of these; tests and the fuzz target drive it directly.
//
// Frames (lengths big-endian):
//   00 ver(1) size(4)        hello from the terminal, exactly 6 bytes
//   00 01 FF FF FF FF        hello answer
//   01 id len(4) chunk       one chunk of our HTTP message
//   02 id len(4) data        HTTP bytes from the terminal (may come in pieces)
//   03 id reason             close: 2 write error, 3 protocol violation
//   04 id                    acknowledgement of the data frame with that id
#ifndef ZORVANE_DEVICES_DRIVERS_EPE_QX_EPE_MUX_HPP
#define ZORVANE_DEVICES_DRIVERS_EPE_QX_EPE_MUX_HPP

#include <quarnix/base.h>

#include "devices/lib/qx_bytes_int.hpp"

namespace zorvane::epe {

class mux_codec {
public:
    enum class hello_result { more, done, failed };
    enum class decode_result { ok, failed };

    mux_codec();
    ~mux_codec();
    mux_codec(const mux_codec &)            = delete;
    mux_codec &operator=(const mux_codec &) = delete;

    // Raw bytes from the terminal.
    void feed(const unsigned char *data, size_t len);
    size_t pending_input() const;

    // Hello: more while fewer than 6 bytes are in; the answer is queued for
    // sending once done.
    hello_result hello();
    bool         ready() const { return ready_; }
    uint64_t     peer_size() const { return peer_size_; }

    // Decodes what is there; HTTP bytes go to the read buffer, ACKs owed
    // to the output. A frame not complete waits for more bytes.
    decode_result decode();

    // Takes one HTTP message from above: false while the last one is not
    // acknowledged (or before the hello).
    bool can_write() const { return ready_ && can_write_; }
    bool queue_message(const unsigned char *data, size_t len);

    // Bytes to write below: acknowledgements first, then the next queued
    // chunk (one chunk in flight until its ACK frees the next).
    const unsigned char *out_peek(size_t *len) const;
    void                 out_drop(size_t len);

    // HTTP bytes for the layer above.
    size_t read(unsigned char *buf, size_t len);
    size_t readable() const;

    // True once an ACK of the current message freed the writer (cleared
    // when read).
    bool take_write_freed();

    const char *error() const { return err_; }

private:
    void push_chunk();
    void owe(const unsigned char *bytes, size_t len);
    void spill_frame();
    void drop_input(size_t n);
    void end_message();
    void fail(const char *text);

    // The message being sent sits in msg_ behind a gap of k_lead bytes
    // (k_lead keeps the copy aligned); a chunk's k_hdr-byte frame header is
    // written in place just before the chunk (over the gap or bytes already
    // written out), so that a chunk goes out from msg_ itself. The whole
    // block is wiped once, when the message is acknowledged.
    static constexpr size_t k_hdr   = 6;
    static constexpr size_t k_align = 64;
    static constexpr size_t k_lead  = k_hdr + k_align; // room kept for the gap

    qx::bytes      in_{};           // bytes from the terminal not decoded yet
    M_buf_t       *rbuf_;
    qx::bytes      out_{};          // bytes owed below, in order (when no frame_ is pending)
    unsigned char *msg_     = nullptr;
    size_t         msg_cap_ = 0;
    size_t         lead_    = k_hdr; // where the message starts in msg_
    size_t         msg_len_ = 0;    // message bytes after the gap
    size_t         msg_off_ = 0;    // message bytes framed so far
    const unsigned char *frame_      = nullptr; // unwritten part of the in-place frame
    size_t               frame_left_ = 0;
    uint64_t    to_come_   = 0;
    unsigned char in_id_   = 0;
    unsigned char out_id_  = 0;
    uint64_t    peer_size_ = 0;
    bool        ready_     = false;
    bool        can_write_ = false;
    bool        freed_     = false;
    char        err_[256]  = {0};
};

} // namespace zorvane::epe

#endif
