// The library's printf engine: one format walker, five kinds of output sink.
//
// The walker is a template over the sink so that the common fixed-buffer path
// compiles down to plain copies. Every sink reports the full length of each
// piece it is given; a sink that cannot write returns false and the whole call
// fails with -1 (only the stream and descriptor sinks can fail).
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_mem.h>

#include "quarnix/base/data/m_printf_int.hpp"

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace quarnix::fmt_int {

// --- sinks -------------------------------------------------------------------

namespace {

// Fixed character buffer: copies what fits below size - 1, counts everything.
struct sink_fixed {
    char *cur; // next byte to write
    char *end; // buffer + size - 1 (where the terminator goes)

    bool put(const char *s, size_t n)
    {
        size_t room = static_cast<size_t>(end - cur);
        size_t k    = n < room ? n : room;
        if (k != 0) {
            std::memcpy(cur, s, k);
            cur += k;
        }
        return true;
    }
    bool put_byte(char c)
    {
        if (cur != end)
            *cur++ = c;
        return true;
    }
    bool fill(char c, size_t n)
    {
        size_t room = static_cast<size_t>(end - cur);
        size_t k    = n < room ? n : room;
        if (k != 0) {
            std::memset(cur, c, k);
            cur += k;
        }
        return true;
    }
};

// Growable private block (M_asprintf); grows through M_realloc, which wipes
// the old block.
struct sink_alloc {
    char  *buf;
    size_t len;
    size_t cap;

    void grow(size_t n)
    {
        size_t need = len + n + 1;
        if (need <= cap)
            return;
        size_t ncap = cap ? cap : 64;
        while (ncap < need)
            ncap *= 2;
        buf = static_cast<char *>(M_realloc(buf, ncap));
        cap = ncap;
    }
    bool put(const char *s, size_t n)
    {
        grow(n);
        std::memcpy(buf + len, s, n);
        len += n;
        return true;
    }
    bool put_byte(char c)
    {
        grow(1);
        buf[len++] = c;
        return true;
    }
    bool fill(char c, size_t n)
    {
        grow(n);
        std::memset(buf + len, c, n);
        len += n;
        return true;
    }
};

// System stream: every piece goes through fwrite; a short write fails.
struct sink_stream {
    FILE *fp;

    bool put(const char *s, size_t n) { return n == 0 || std::fwrite(s, 1, n, fp) == n; }
    bool put_byte(char c) { return std::fwrite(&c, 1, 1, fp) == 1; }
    bool fill(char c, size_t n)
    {
        char area[64];
        std::memset(area, c, sizeof(area));
        while (n != 0) {
            size_t k = M_MIN(n, sizeof(area));
            if (!put(area, k))
                return false;
            n -= k;
        }
        return true;
    }
};

// Writes all of s to fd (retrying after signals); false on a short write.
bool write_all(int fd, const char *s, size_t n)
{
    while (n != 0) {
        ssize_t w = ::write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        s += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// File descriptor with a 512-byte pending buffer.
struct sink_fd {
    static constexpr size_t block = 512;
    int    fd;
    size_t pending;
    char   area[block];

    bool put(const char *s, size_t n)
    {
        if (pending + n >= block) {
            if (pending != 0 && !write_all(fd, area, pending))
                return false;
            pending = 0;
            while (n > block) {
                if (!write_all(fd, s, block))
                    return false;
                s += block;
                n -= block;
            }
        }
        std::memcpy(area + pending, s, n);
        pending += n;
        return true;
    }
    bool put_byte(char c) { return put(&c, 1); }
    bool fill(char c, size_t n)
    {
        char tmp[64];
        std::memset(tmp, c, sizeof(tmp));
        while (n != 0) {
            size_t k = M_MIN(n, sizeof(tmp));
            if (!put(tmp, k))
                return false;
            n -= k;
        }
        return true;
    }
    bool finish()
    {
        bool ok = pending == 0 || write_all(fd, area, pending);
        pending = 0;
        return ok;
    }
};

} // namespace

static size_t vsnprintf_fixed(char *buf, size_t size, const char *fmt, va_list ap)
{
    bool       room = buf != nullptr && size > 0;
    sink_fixed sink{buf, room ? buf + size - 1 : buf};
    ssize_t r = print_va(sink, fmt, ap);
    if (room)
        *sink.cur = '\0';
    return r < 0 ? 0 : static_cast<size_t>(r);
}

} // namespace quarnix::fmt_int

using namespace quarnix::fmt_int;

size_t M_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    return vsnprintf_fixed(buf, size, fmt, ap);
}

size_t M_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t r = vsnprintf_fixed(buf, size, fmt, ap);
    va_end(ap);
    return r;
}

size_t M_vasprintf(char **out, const char *fmt, va_list ap)
{
    if (out != nullptr)
        *out = nullptr;
    if (out == nullptr) {
        sink_fixed sink{nullptr, nullptr};
        ssize_t r = print_va(sink, fmt, ap);
        return r < 0 ? 0 : static_cast<size_t>(r);
    }
    sink_alloc sink{nullptr, 0, 0};
    ssize_t r = print_va(sink, fmt, ap);
    if (r <= 0 || sink.len == 0) {
        M_free(sink.buf);
        return 0;
    }
    sink.buf[sink.len] = '\0';
    *out               = sink.buf;
    return sink.len;
}

size_t M_asprintf(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t r = M_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}

ssize_t M_vfprintf(FILE *stream, const char *fmt, va_list ap)
{
    if (stream == nullptr)
        return -1;
    sink_stream sink{stream};
    ssize_t r = print_va(sink, fmt, ap);
    return r;
}

ssize_t M_fprintf(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ssize_t r = M_vfprintf(stream, fmt, ap);
    va_end(ap);
    return r;
}

ssize_t M_vprintf(const char *fmt, va_list ap)
{
    return M_vfprintf(stdout, fmt, ap);
}

ssize_t M_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ssize_t r = M_vfprintf(stdout, fmt, ap);
    va_end(ap);
    return r;
}

ssize_t M_vdprintf(int fd, const char *fmt, va_list ap)
{
    if (fd <= 0)
        return -1;
    sink_fd sink;
    sink.fd      = fd;
    sink.pending = 0;
    ssize_t r = print_va(sink, fmt, ap);
    if (r >= 0 && !sink.finish())
        r = -1;
    M_mem_set(sink.area, 0, sizeof(sink.area));
    return r;
}

ssize_t M_dprintf(int fd, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ssize_t r = M_vdprintf(fd, fmt, ap);
    va_end(ap);
    return r;
}
