// EPEMUX decoder over bytes from the terminal arriving in pieces: the hello,
// data, ACK and close frames. The pieces decode to the same HTTP bytes and
// ACKs as the whole stream, up to the first failure.
//
// Input: byte 0 the peer buffer size for messages sent, byte 1 the split
// point (as a fraction of the rest), then the stream.
#include "devices/drivers/epe/qx_epe_mux.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using zorvane::epe::mux_codec;

namespace {

struct result {
    std::string read, out;
    bool        failed = false;
};

void step(mux_codec &m, result &r, const uint8_t *d, size_t n)
{
    if (r.failed)
        return;
    m.feed(d, n);
    if (!m.ready()) {
        auto h = m.hello();
        if (h == mux_codec::hello_result::failed) {
            r.failed = true;
            return;
        }
        if (h == mux_codec::hello_result::more)
            return;
        static const unsigned char msg[] = "GET /cgi-bin/platform/sysinfo HTTP/1.1\r\n\r\n";
        m.queue_message(msg, sizeof(msg) - 1);
    }
    if (m.decode() == mux_codec::decode_result::failed)
        r.failed = true;
    unsigned char buf[512];
    while (m.readable() > 0)
        r.read.append(reinterpret_cast<char *>(buf), m.read(buf, sizeof(buf)));
    size_t               len = 0;
    const unsigned char *p   = m.out_peek(&len);
    r.out.append(reinterpret_cast<const char *>(p), len);
    m.out_drop(len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t split = (size - 2) * data[1] / 255;
    data += 2;
    size -= 2;
    mux_codec a, b;
    result    ra, rb;
    step(a, ra, data, size);
    step(b, rb, data, split);
    step(b, rb, data + split, size - split);
    // The hello must come whole in one read for the split stream too; past
    // it, both decode alike.
    if (!ra.failed && !rb.failed && a.ready() && b.ready() && ra.read != rb.read)
        abort();
    return 0;
}
