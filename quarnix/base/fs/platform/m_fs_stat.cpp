/*
 * Reads file status through the Linux statx call, which unlike plain stat can also report a
 * creation time. Both entry points, one for a path and one for an open descriptor, go through
 * do_statx, which turns the answer into an ordinary struct stat. Errors come back as errno values,
 * and the outputs are then left unwritten.
 */
#include "quarnix/base/fs/platform/m_fs_stat.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quarnix::fs_platform {

namespace {

int do_statx(int dirfd, const char *path, int flags, struct stat *st, int64_t *btime) noexcept
{
    struct statx stx;
    std::memset(&stx, 0, sizeof(stx));
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return errno;
    // Clearing first gives members not assigned below a defined value.
    std::memset(st, 0, sizeof(*st));
    st->st_dev          = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    st->st_ino          = stx.stx_ino;
    st->st_mode         = stx.stx_mode;
    st->st_nlink        = stx.stx_nlink;
    st->st_uid          = stx.stx_uid;
    st->st_gid          = stx.stx_gid;
    st->st_rdev         = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    st->st_size         = static_cast<off_t>(stx.stx_size);
    st->st_blksize      = static_cast<blksize_t>(stx.stx_blksize);
    st->st_blocks       = static_cast<blkcnt_t>(stx.stx_blocks);
    st->st_atim.tv_sec  = stx.stx_atime.tv_sec;
    st->st_atim.tv_nsec = stx.stx_atime.tv_nsec;
    st->st_mtim.tv_sec  = stx.stx_mtime.tv_sec;
    st->st_mtim.tv_nsec = stx.stx_mtime.tv_nsec;
    st->st_ctim.tv_sec  = stx.stx_ctime.tv_sec;
    st->st_ctim.tv_nsec = stx.stx_ctime.tv_nsec;
    *btime              = (stx.stx_mask & STATX_BTIME) ? static_cast<int64_t>(stx.stx_btime.tv_sec) : 0;
    return 0;
}

} // namespace

int stat_path(const char *path, bool follow, struct stat *st, int64_t *btime) noexcept
{
    return do_statx(AT_FDCWD, path, follow ? 0 : AT_SYMLINK_NOFOLLOW, st, btime);
}

int stat_fd(int fd, struct stat *st, int64_t *btime) noexcept
{
    // AT_EMPTY_PATH makes statx describe fd itself instead of looking up a name beneath it.
    return do_statx(fd, "", AT_EMPTY_PATH, st, btime);
}

} // namespace quarnix::fs_platform
