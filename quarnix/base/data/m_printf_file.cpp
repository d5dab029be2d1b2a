// printf into a library file (M_mdprintf, M_vmdprintf).
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_printf.h>

#include "quarnix/base/data/m_printf_int.hpp"

#include <cstring>

namespace {

using namespace quarnix::fmt_int;

// Every piece goes through the file's write-everything mode; a short or
// failed write fails the call.
struct sink_file {
    M_fs_file_t *fd;

    // A zero-length piece succeeds without touching the file. Otherwise both the status and the
    // reported count must agree, so a success code with fewer bytes still fails.
    bool put(const char *s, size_t n)
    {
        if (n == 0)
            return true;
        size_t wrote = 0;
        return M_fs_file_write(fd, reinterpret_cast<const unsigned char *>(s), n, &wrote, M_FS_FILE_RW_FULL) ==
                   M_FS_ERROR_SUCCESS &&
               wrote == n;
    }
    bool put_byte(char c) { return put(&c, 1); }
    // Sends the run in chunks of up to 64 bytes: a fill of 150 becomes writes of 64, 64 and 22.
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

} // namespace

// Nothing is batched, so each piece is its own write and pieces written before a failure are not
// taken back. A null handle returns -1 before the format is looked at.
ssize_t M_vmdprintf(M_fs_file_t *fd, const char *fmt, va_list ap)
{
    if (fd == nullptr)
        return -1;
    sink_file sink{fd};
    ssize_t r = print_va(sink, fmt, ap);
    return r;
}

ssize_t M_mdprintf(M_fs_file_t *fd, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ssize_t r = M_vmdprintf(fd, fmt, ap);
    va_end(ap);
    return r;
}
