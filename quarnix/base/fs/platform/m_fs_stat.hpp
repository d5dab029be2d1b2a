// File status with the creation time where the file system records one.
#ifndef QUARNIX_BASE_FS_PLATFORM_M_FS_STAT_HPP
#define QUARNIX_BASE_FS_PLATFORM_M_FS_STAT_HPP

#include <cstdint>
#include <sys/stat.h>

namespace quarnix::fs_platform {

// 0 or an errno value. *btime is 0 when the creation time is unknown.
int stat_path(const char *path, bool follow, struct stat *st, int64_t *btime) noexcept;
int stat_fd(int fd, struct stat *st, int64_t *btime) noexcept;

} // namespace quarnix::fs_platform

#endif
