// Files with optional user-space buffering, and whole-file helpers.
#include <quarnix/base/m_fs.h>

#include "quarnix/base/fs/m_fs_int.hpp"
#include "quarnix/base/internal/m_cxx.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace quarnix::fs_int;

namespace {

// Bytes asked for per read in M_fs_file_read_bytes, which doesn't need to know the file size
// beforehand.
constexpr size_t k_chunk = 1024;

// Writes the pending write buffer (once, or fully); what could not be
// written stays buffered.
M_fs_error_t flush_write(M_fs_file_t *fd, bool full)
{
    while (fd->write_buf.len() > 0) {
        size_t       n   = 0;
        M_fs_error_t res = file_write_sys(fd, fd->write_buf.data(), fd->write_buf.len(), &n);
        if (res != M_FS_ERROR_SUCCESS)
            return res;
        fd->write_buf.drop(n);
        // A write that takes nothing ends the loop even in full mode, or it would spin. Success
        // therefore doesn't prove the buffer is empty; M_fs_file_sync checks the length for that.
        if (!full || n == 0)
            break;
    }
    return M_FS_ERROR_SUCCESS;
}

// Puts the system position back where the caller is and forgets what was
// read ahead.
M_fs_error_t unread_ahead(M_fs_file_t *fd)
{
    if (fd->read_offset > 0) {
        // The system position runs ahead of the caller by read_offset bytes. After 100 bytes read
        // and 30 handed out it is 70 ahead, so it moves back by 70.
        M_fs_error_t res = file_seek_sys(fd, -static_cast<int64_t>(fd->read_offset), M_FS_FILE_SEEK_CUR);
        if (res != M_FS_ERROR_SUCCESS)
            return res;
    }
    fd->read_buf.clear();
    fd->read_offset = 0;
    return M_FS_ERROR_SUCCESS;
}

// Unbuffered read or write straight to the system (once, or until len bytes
// or the end); a failure after some bytes moved ends the loop quietly.
template <typename P>
M_fs_error_t rw_unbuffered(M_fs_file_t *fd, P *buf, size_t len, bool full, size_t *done_len,
                           M_fs_error_t (*op)(M_fs_file_t *, P *, size_t, size_t *))
{
    size_t total = 0;
    while (total < len) {
        size_t       n   = 0;
        M_fs_error_t res = op(fd, buf + total, len - total, &n);
        if (res != M_FS_ERROR_SUCCESS) {
            // An error is returned just when nothing was moved. Otherwise the caller gets success
            // with a short count and has to compare it with len.
            if (total == 0)
                return res;
            break;
        }
        total += n;
        // Zero bytes means the end of the file when reading; without this test a full read would
        // never finish there.
        if (!full || n == 0)
            break;
    }
    if (done_len != nullptr)
        *done_len = total;
    return M_FS_ERROR_SUCCESS;
}

} // namespace

namespace quarnix::fs_int {

M_fs_error_t file_open_sys(M_fs_file_t *fd, const char *path, uint32_t mode, const M_fs_perms_t *perms)
{
    if (fd == nullptr || path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;
    // At least one of read and write is required; the other mode bits just modify these.
    if (!(mode & (M_FS_FILE_MODE_READ | M_FS_FILE_MODE_WRITE)))
        return M_FS_ERROR_INVALID;

    char        *norm = nullptr;
    M_fs_error_t res  = M_fs_path_norm(
        &norm, path, M_FS_PATH_NORM_HOME | M_FS_PATH_NORM_RESOLVE_SYMLINK | M_FS_PATH_NORM_SYMLINKS_FAILDNE,
        M_FS_SYSTEM_AUTO);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    int flags = 0;
    if ((mode & M_FS_FILE_MODE_READ) && (mode & M_FS_FILE_MODE_WRITE))
        flags = O_RDWR;
    else if (mode & M_FS_FILE_MODE_WRITE)
        flags = O_WRONLY;
    else
        flags = O_RDONLY;
    // Default mode for a new file, from which the umask takes bits away: 022 leaves 0644. open
    // uses it just when it creates the file.
    mode_t cmode = 0666;
    if (!(mode & M_FS_FILE_MODE_NOCREATE)) {
        flags |= O_CREAT;
        if (perms != nullptr)
            cmode = M_fs_perms_to_mode(perms, false);
    }
    if (mode & M_FS_FILE_MODE_OVERWRITE)
        flags |= O_TRUNC;
    if (mode & M_FS_FILE_MODE_APPEND)
        flags |= O_APPEND;
    // The descriptor is closed on exec unless the caller opts out, so child programs don't inherit
    // it.
    if (!(mode & M_FS_FILE_MODE_NOCLOSEEXEC))
        flags |= O_CLOEXEC;

    int f;
    // A signal can interrupt open before it finishes, and the call is then simply repeated.
    do {
        f = open(norm, flags, cmode);
    } while (f < 0 && errno == EINTR);
    // errno is saved first, because M_free may change it.
    const int err = errno;
    M_free(norm);
    if (f < 0)
        return M_fs_error_from_syserr(err);
    fd->fd       = f;
    fd->close_fd = true;
    return M_FS_ERROR_SUCCESS;
}

// One system read, repeated when a signal interrupts it. Success with *read_len at 0 means the end
// of the file, and fewer bytes than asked for is normal.
M_fs_error_t file_read_sys(M_fs_file_t *fd, unsigned char *buf, size_t count, size_t *read_len)
{
    if (read_len != nullptr)
        *read_len = 0;
    if (fd == nullptr || fd->fd < 0 || buf == nullptr || count == 0)
        return M_FS_ERROR_INVALID;
    ssize_t n;
    do {
        n = read(fd->fd, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return M_fs_error_from_syserr(errno);
    if (read_len != nullptr)
        *read_len = static_cast<size_t>(n);
    return M_FS_ERROR_SUCCESS;
}

// One system write, which may take fewer bytes than given. Looping until everything is out is left
// to flush_write and rw_unbuffered.
M_fs_error_t file_write_sys(M_fs_file_t *fd, const unsigned char *buf, size_t count, size_t *wrote_len)
{
    if (wrote_len != nullptr)
        *wrote_len = 0;
    if (fd == nullptr || fd->fd < 0 || buf == nullptr || count == 0)
        return M_FS_ERROR_INVALID;
    ssize_t n;
    do {
        n = write(fd->fd, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return M_fs_error_from_syserr(errno);
    if (wrote_len != nullptr)
        *wrote_len = static_cast<size_t>(n);
    return M_FS_ERROR_SUCCESS;
}

M_fs_error_t file_seek_sys(M_fs_file_t *fd, int64_t offset, M_fs_file_seek_t from)
{
    if (fd == nullptr || fd->fd < 0)
        return M_FS_ERROR_INVALID;
    // Origins other than END and CUR fall back to the start of the file.
    int whence = SEEK_SET;
    if (from == M_FS_FILE_SEEK_END)
        whence = SEEK_END;
    else if (from == M_FS_FILE_SEEK_CUR)
        whence = SEEK_CUR;
    if (lseek(fd->fd, static_cast<off_t>(offset), whence) == static_cast<off_t>(-1))
        return M_fs_error_from_syserr(errno);
    return M_FS_ERROR_SUCCESS;
}

M_fs_error_t file_fsync_sys(M_fs_file_t *fd)
{
    if (fd == nullptr || fd->fd < 0)
        return M_FS_ERROR_INVALID;
    if (fsync(fd->fd) != 0)
        return M_fs_error_from_syserr(errno);
    return M_FS_ERROR_SUCCESS;
}

void file_close_sys(M_fs_file_t *fd)
{
    if (fd == nullptr || fd->fd < 0)
        return;
    /* Standard streams wrapped by M_fs_file_open_iostream stay open. */
    if (fd->close_fd)
        close(fd->fd);
    // Marks the handle closed, so a second call does nothing and can't close a descriptor number
    // that was reused meanwhile.
    fd->fd = -1;
}

} // namespace quarnix::fs_int

extern "C" {

M_fs_error_t M_fs_file_open(M_fs_file_t **fd, const char *path, size_t buf_size, uint32_t mode,
                            const M_fs_perms_t *perms)
{
    if (fd == nullptr)
        return M_FS_ERROR_INVALID;
    *fd            = nullptr;
    // The handle holds buffer objects, so it is made with m_new and must be freed with m_delete,
    // not with a plain M_free.
    M_fs_file_t *f = quarnix::m_new<M_fs_file_t>();
    f->fd          = -1;
    f->close_fd    = false;
    f->buf_size    = buf_size;
    f->read_offset = 0;
    // Path and mode are checked inside this call; on failure the handle is freed and *fd stays
    // null.
    M_fs_error_t res = file_open_sys(f, path, mode, perms);
    if (res != M_FS_ERROR_SUCCESS) {
        quarnix::m_delete(f);
        return res;
    }
    *fd = f;
    return M_FS_ERROR_SUCCESS;
}

M_fs_error_t M_fs_file_open_iostream(M_fs_file_t **fd, M_fs_iostream_t stream)
{
    if (fd == nullptr)
        return M_FS_ERROR_INVALID;
    *fd = nullptr;
    if (stream != M_FS_IOSTREAM_IN && stream != M_FS_IOSTREAM_OUT && stream != M_FS_IOSTREAM_ERR)
        return M_FS_ERROR_INVALID;
    M_fs_file_t *f = quarnix::m_new<M_fs_file_t>();
    // The enum value is used directly as the descriptor number, so the two must stay equal.
    f->fd          = static_cast<int>(stream);
    f->close_fd    = false;
    // No buffering here, so output reaches the system at once and isn't held until close.
    f->buf_size    = 0;
    f->read_offset = 0;
    *fd            = f;
    return M_FS_ERROR_SUCCESS;
}

void M_fs_file_close(M_fs_file_t *fd)
{
    if (fd == nullptr)
        return;
    // Pending bytes go out before the descriptor is closed. The result is dropped, so a caller who
    // must know whether they were written calls M_fs_file_sync first.
    if (fd->fd >= 0)
        (void)flush_write(fd, true);
    file_close_sys(fd);
    quarnix::m_delete(fd);
}

M_fs_error_t M_fs_file_read(M_fs_file_t *fd, unsigned char *buf, size_t buf_len, size_t *read_len, uint32_t flags)
{
    if (read_len != nullptr)
        *read_len = 0;
    if (fd == nullptr || fd->fd < 0 || buf == nullptr || buf_len == 0)
        return M_FS_ERROR_INVALID;
    const bool full = (flags & M_FS_FILE_RW_FULL) != 0;

    if (fd->buf_size == 0)
        return rw_unbuffered(fd, buf, buf_len, full, read_len, file_read_sys);

    // Pending writes go first, so that the read starts at the position the caller expects and sees
    // its own data.
    M_fs_error_t res = flush_write(fd, true);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    if (fd->read_buf.len() < buf_len) {
        // Asks for enough to serve the caller and leave a full buffer behind. With buf_len 10,
        // buf_size 4096 and 6 bytes held, want is 4100: 4 to complete the request and 4096 read
        // ahead.
        const size_t want  = buf_len + fd->buf_size - fd->read_buf.len();
        size_t       total = 0;
        while (total < want) {
            unsigned char *space = fd->read_buf.reserve(want - total);
            size_t         n     = 0;
            res                  = file_read_sys(fd, space, want - total, &n);
            if (res != M_FS_ERROR_SUCCESS)
                break;
            fd->read_buf.commit(n);
            total += n;
            // read_offset grows and shrinks together with read_buf, so it tells how far the system
            // position is ahead of the caller.
            fd->read_offset += n;
            if (!full || n == 0)
                break;
        }
        // An error is held back while there are bytes to deliver; the caller gets those first.
        if (res != M_FS_ERROR_SUCCESS && fd->read_buf.len() == 0)
            return res;
    }

    const size_t give = M_MIN(buf_len, fd->read_buf.len());
    if (give > 0)
        M_mem_copy(buf, fd->read_buf.data(), give);
    fd->read_buf.drop(give);
    fd->read_offset -= give;
    if (read_len != nullptr)
        *read_len = give;
    return M_FS_ERROR_SUCCESS;
}

M_fs_error_t M_fs_file_write(M_fs_file_t *fd, const unsigned char *buf, size_t count, size_t *wrote_len,
                             uint32_t flags)
{
    if (wrote_len != nullptr)
        *wrote_len = 0;
    if (fd == nullptr || fd->fd < 0 || buf == nullptr || count == 0)
        return M_FS_ERROR_INVALID;
    const bool full = (flags & M_FS_FILE_RW_FULL) != 0;

    if (fd->buf_size == 0)
        return rw_unbuffered(fd, buf, count, full, wrote_len, file_write_sys);

    // The system position must return to where the caller is, or the data would land after the
    // bytes read ahead.
    M_fs_error_t res = unread_ahead(fd);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    fd->write_buf.add(buf, count);
    // Counts bytes accepted into the buffer, not bytes written to the file; a write error may show
    // up in a later call.
    if (wrote_len != nullptr)
        *wrote_len = count;
    // With buf_size 4096, a first write of 3000 bytes stays in memory and a second brings 6000 and
    // triggers the flush. Without M_FS_FILE_RW_FULL that is a single system write, and what it
    // doesn't take stays buffered.
    if (fd->write_buf.len() < fd->buf_size)
        return M_FS_ERROR_SUCCESS;
    return flush_write(fd, full);
}

M_fs_error_t M_fs_file_seek(M_fs_file_t *fd, int64_t offset, M_fs_file_seek_t from)
{
    if (fd == nullptr || fd->fd < 0)
        return M_FS_ERROR_INVALID;
    // A move by nothing keeps both buffers as they are.
    if (offset == 0 && from == M_FS_FILE_SEEK_CUR)
        return M_FS_ERROR_SUCCESS;

    M_fs_error_t res = flush_write(fd, true);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    // A short step forward stays within the bytes read ahead and needs no system call: with 100
    // held, a step of 40 drops 40 and leaves 60.
    if (from == M_FS_FILE_SEEK_CUR && offset > 0 && static_cast<uint64_t>(offset) <= fd->read_buf.len()) {
        fd->read_buf.drop(static_cast<size_t>(offset));
        fd->read_offset -= static_cast<size_t>(offset);
        return M_FS_ERROR_SUCCESS;
    }

    int64_t sys_off = offset;
    // The caller's position lies read_offset bytes behind the system's, so that is subtracted:
    // with 100 ahead, going back 20 becomes -120 and going forward 150 becomes 50.
    if (from == M_FS_FILE_SEEK_CUR)
        sys_off = offset - static_cast<int64_t>(fd->read_offset);
    res = file_seek_sys(fd, sys_off, from);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    // Cleared only after the seek worked, so a failed seek leaves the read-ahead and the position
    // in step.
    fd->read_buf.clear();
    fd->read_offset = 0;
    return M_FS_ERROR_SUCCESS;
}

M_fs_error_t M_fs_file_sync(M_fs_file_t *fd, uint32_t type)
{
    if (fd == nullptr || fd->fd < 0)
        return M_FS_ERROR_INVALID;
    if ((type & M_FS_FILE_SYNC_BUFFER) && fd->write_buf.len() > 0) {
        (void)flush_write(fd, true);
        // Success is judged by what is left over, which also catches a write that took no bytes
        // without an error.
        if (fd->write_buf.len() > 0)
            return M_FS_ERROR_IO;
    }
    // Runs after the buffer flush, so with both flags the flushed bytes are covered by the fsync.
    if (type & M_FS_FILE_SYNC_OS)
        return file_fsync_sys(fd);
    return M_FS_ERROR_SUCCESS;
}

// Reads until a read gives 0 bytes, so it also works where the size isn't known in advance.
// max_read 0 means no limit. On success the caller owns *buf; on failure it stays null.
M_fs_error_t M_fs_file_read_bytes(const char *path, size_t max_read, unsigned char **buf, size_t *bytes_read)
{
    if (bytes_read != nullptr)
        *bytes_read = 0;
    if (buf == nullptr)
        return M_FS_ERROR_INVALID;
    *buf = nullptr;

    M_fs_file_t *fd  = nullptr;
    M_fs_error_t res = M_fs_file_open(&fd, path, 0, M_FS_FILE_MODE_READ | M_FS_FILE_MODE_NOCREATE, nullptr);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    bytebuf data;
    for (;;) {
        unsigned char *space = data.reserve(k_chunk + 1);
        size_t         n     = 0;
        res                  = M_fs_file_read(fd, space, k_chunk, &n, M_FS_FILE_RW_NORMAL);
        if (res != M_FS_ERROR_SUCCESS || n == 0)
            break;
        data.commit(n);
        // Tested after each chunk, and a file of exactly max_read bytes still passes. With a limit
        // of 1000, a first chunk of 1024 bytes already ends with M_FS_ERROR_FILE_2BIG, and no
        // partial data is returned.
        if (max_read > 0 && data.len() > max_read) {
            res = M_FS_ERROR_FILE_2BIG;
            break;
        }
    }
    M_fs_file_close(fd);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    const size_t   len = data.len();
    // The extra byte holds a terminator that bytes_read doesn't count, so text can be used as a
    // string; an empty file gives "" with length 0.
    unsigned char *out = static_cast<unsigned char *>(M_malloc(len + 1));
    if (len > 0)
        M_mem_copy(out, data.data(), len);
    out[len] = '\0';
    *buf     = out;
    if (bytes_read != nullptr)
        *bytes_read = len;
    return M_FS_ERROR_SUCCESS;
}

M_fs_error_t M_fs_file_write_bytes(const char *path, const unsigned char *buf, size_t write_len, uint32_t mode,
                                   size_t *bytes_written)
{
    if (bytes_written != nullptr)
        *bytes_written = 0;
    if (path == nullptr || path[0] == '\0' || buf == nullptr)
        return M_FS_ERROR_INVALID;
    // Of the caller's mode only APPEND counts; without it the old contents are replaced.
    const uint32_t open_mode =
        M_FS_FILE_MODE_WRITE | ((mode & M_FS_FILE_MODE_APPEND) ? M_FS_FILE_MODE_APPEND : M_FS_FILE_MODE_OVERWRITE);
    // Length 0 means that buf is a string, which must then be terminated. An empty string writes
    // nothing, but the open below still creates or truncates the file.
    if (write_len == 0)
        write_len = slen(reinterpret_cast<const char *>(buf));

    M_fs_file_t *fd  = nullptr;
    M_fs_error_t res = M_fs_file_open(&fd, path, 0, open_mode, nullptr);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    size_t wrote = 0;
    // The handle is unbuffered, so wrote counts bytes the system took. A failure partway still
    // returns success with a smaller count, so the caller should compare *bytes_written.
    if (write_len > 0)
        res = M_fs_file_write(fd, buf, write_len, &wrote, M_FS_FILE_RW_FULL);
    M_fs_file_close(fd);
    if (bytes_written != nullptr)
        *bytes_written = wrote;
    return res;
}

} // extern "C"
