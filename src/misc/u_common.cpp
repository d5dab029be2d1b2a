/*
 * Fills and clears caller-supplied error buffers, wipes memory and sets file permissions; the
 * functions share no state and need no order of calls.
 */
#include "src/misc/u_common_int.hpp"

#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_printf.h>

#include <cstdarg>
#include <cstring>
#include <sys/stat.h>

namespace zorvane::misc {

void set_error(char *error, size_t error_len, const char *fmt, ...)
{
    if (error == nullptr || error_len == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(error, error_len, fmt, ap);
    va_end(ap);
}

void clear_error(char *error, size_t error_len)
{
    if (error != nullptr && error_len > 0)
        error[0] = '\0';
}

void wipe(void *p, size_t len)
{
    if (p == nullptr || len == 0)
        return;
    std::memset(p, 0, len);
    // The empty asm tells the compiler that the memory behind p is read, so the memset stays even
    // if nothing uses the buffer afterwards.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

int make_private_dir(const char *path)
{
    M_fs_perms_t *perms = M_fs_perms_create();
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_READ | M_FS_PERMS_MODE_WRITE | M_FS_PERMS_MODE_EXEC,
                        M_FS_PERMS_WHO_USER, M_FS_PERMS_TYPE_EXACT);
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_NONE, M_FS_PERMS_WHO_GROUP, M_FS_PERMS_TYPE_EXACT);
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_NONE, M_FS_PERMS_WHO_OTHER, M_FS_PERMS_TYPE_EXACT);
    const M_fs_error_t res = M_fs_dir_mkdir(path, true, perms);
    M_fs_perms_destroy(perms);
    return static_cast<int>(res);
}

bool set_mode(const char *path, int mode)
{
    return !M_str_isempty(path) && chmod(path, static_cast<mode_t>(mode) & 07777) == 0;
}

void tighten(const char *path)
{
    struct stat st;
    // lstat examines the link itself, so a symbolic link is left alone and its target's mode is
    // not changed.
    if (M_str_isempty(path) || lstat(path, &st) != 0 || S_ISLNK(st.st_mode))
        return;
    // Mode 0644 has bits for group and others and becomes 0600; 0700 has none and needs no chmod.
    if ((st.st_mode & 077) != 0)
        (void)chmod(path, st.st_mode & 0700);
}

} // namespace zorvane::misc
