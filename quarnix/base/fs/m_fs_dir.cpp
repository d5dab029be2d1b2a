// Directory creation and symbolic links.
#include <quarnix/base/m_fs.h>

#include "quarnix/base/fs/m_fs_int.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarnix::fs_int;

namespace {

// 0 missing, 1 directory, 2 something else; follows links.
int dir_status(const char *path)
{
    struct stat st;
    // A failed stat of whatever kind counts as missing, so a dangling link or a parent that may
    // not be searched also gives 0.
    if (stat(path, &st) != 0)
        return 0;
    return S_ISDIR(st.st_mode) ? 1 : 2;
}

} // namespace

extern "C" {

// Parents are made by recursion: for /a/b/c with just /a present, the inner call makes /a/b, whose
// parent exists, and then mkdir makes c. A directory that is already there is answered with
// M_FS_ERROR_ISDIR, not with success.
M_fs_error_t M_fs_dir_mkdir(const char *path, bool create_parents, const M_fs_perms_t *perms)
{
    if (path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;
    char        *norm = nullptr;
    M_fs_error_t res  = M_fs_path_norm(&norm, path, M_FS_PATH_NORM_ABSOLUTE | M_FS_PATH_NORM_HOME, M_FS_SYSTEM_AUTO);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    strvec parts;
    componentize(parts, norm, M_FS_SYSTEM_AUTO);
    // With fewer than two components there is no parent to join, so nothing can be created.
    if (parts.size() < 2) {
        M_free(norm);
        return M_FS_ERROR_GENERIC;
    }
    char *parent = join_parts(parts, M_FS_SYSTEM_AUTO, parts.size() - 1);

    switch (dir_status(norm)) {
        case 1: res = M_FS_ERROR_ISDIR; break;
        case 2: res = M_FS_ERROR_FILE_EXISTS; break;
        default: {
            int pst = dir_status(parent);
            if (pst == 0) {
                if (create_parents) {
                    res = M_fs_dir_mkdir(parent, true, perms);
                    /* A parent made meanwhile by someone else will do. */
                    if (res == M_FS_ERROR_ISDIR)
                        res = M_FS_ERROR_SUCCESS;
                } else {
                    res = M_FS_ERROR_DNE;
                }
                // The recursion may have created the parent, so its status is read again before
                // the checks below rely on it.
                pst = dir_status(parent);
            }
            if (res == M_FS_ERROR_SUCCESS) {
                if (pst != 1) {
                    res = pst == 0 ? M_FS_ERROR_DNE : M_FS_ERROR_NOTDIR;
                } else {
                    // The recursive call passes perms on, so new parents get the same mode. The
                    // umask still applies: 0775 under 022 gives 0755.
                    const mode_t mode = perms != nullptr ? M_fs_perms_to_mode(perms, false) : 0775;
                    if (mkdir(norm, mode) != 0)
                        res = M_fs_error_from_syserr(errno);
                }
            }
            break;
        }
    }
    M_free(parent);
    M_free(norm);
    return res;
}

M_fs_error_t M_fs_symlink(const char *link_path, const char *target)
{
    if (link_path == nullptr || link_path[0] == '\0' || target == nullptr || target[0] == '\0')
        return M_FS_ERROR_INVALID;
    // The system call takes the target first, the reverse of this function's parameters. The
    // target is stored as text and need not exist.
    if (symlink(target, link_path) != 0)
        return M_fs_error_from_syserr(errno);
    return M_FS_ERROR_SUCCESS;
}

} // extern "C"
