// printf into a byte buffer (M_bprintf, M_vbprintf).
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>

#include "quarnix/base/data/m_printf_int.hpp"

#include <cstring>

namespace {

using namespace quarnix::fmt_int;

// Batches small pieces in a stack area and appends them in one go; a NULL
// buffer only counts.
struct sink_buf {
    M_buf_t      *mbuf;
    size_t        n;
    unsigned char area[256];

    // Appends what is batched and resets n so the area can be refilled. In count-only mode n stays
    // 0, because the three output methods return before they touch the area.
    void flush()
    {
        if (n != 0)
            M_buf_add_bytes(mbuf, area, n);
        n = 0;
    }
    bool put(const char *s, size_t len)
    {
        if (mbuf == nullptr)
            return true;
        // With n at 200 and len at 100 the sum is 300, so the area is flushed and the piece starts
        // again at offset 0. Flushing before a direct append of an oversized piece keeps the bytes
        // in order.
        if (n + len > sizeof(area)) {
            flush();
            if (len > sizeof(area)) {
                M_buf_add_bytes(mbuf, s, len);
                return true;
            }
        }
        std::memcpy(area + n, s, len);
        n += len;
        return true;
    }
    bool put_byte(char c)
    {
        if (mbuf == nullptr)
            return true;
        if (n == sizeof(area))
            flush();
        area[n++] = static_cast<unsigned char>(c);
        return true;
    }
    bool fill(char c, size_t len)
    {
        if (mbuf == nullptr)
            return true;
        // A run longer than the area skips it, but the batched bytes must go out first or the
        // padding would land ahead of them.
        if (len > sizeof(area)) {
            flush();
            M_buf_add_fill(mbuf, static_cast<unsigned char>(c), len);
            return true;
        }
        if (n + len > sizeof(area))
            flush();
        std::memset(area + n, c, len);
        n += len;
        return true;
    }
};

} // namespace

size_t M_vbprintf(M_buf_t *buf, const char *fmt, va_list ap)
{
    sink_buf sink;
    sink.mbuf = buf;
    sink.n    = 0;
    ssize_t r = print_va(sink, fmt, ap);
    if (buf != nullptr) {
        // The last pieces are still in the area here, so this must come before the wipe, which
        // clears the copy of the formatted text from the stack.
        sink.flush();
        M_mem_set(sink.area, 0, sizeof(sink.area));
    }
    return r < 0 ? 0 : static_cast<size_t>(r);
}

size_t M_bprintf(M_buf_t *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t r = M_vbprintf(buf, fmt, ap);
    va_end(ap);
    return r;
}
