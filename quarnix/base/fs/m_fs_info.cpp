// File information.
#include <quarnix/base/m_fs.h>

#include "quarnix/base/fs/m_fs_int.hpp"
#include "quarnix/base/fs/platform/m_fs_stat.hpp"
#include "quarnix/base/internal/m_cxx.hpp"

#include <cerrno>
#include <grp.h>
#include <pwd.h>

using namespace quarnix::fs_int;

namespace quarnix::fs_int {

// Converts the errno-style result of the platform call into a module result code. Use st and btime
// only after M_FS_ERROR_SUCCESS, as M_fs_info does.
M_fs_error_t stat_path(const char *path, bool follow, struct stat *st, int64_t *btime)
{
    int err = fs_platform::stat_path(path, follow, st, btime);
    return err == 0 ? M_FS_ERROR_SUCCESS : M_fs_error_from_syserr(err);
}

// Builds the object in a local pointer and hands it over only at the very end, so after a failure
// out is null and the caller has nothing to release. On success the caller owns the object and
// gives it back through M_fs_info_destroy. A stat result carries no name, so hidden stays false
// here and M_fs_info fills it in afterwards.
M_fs_error_t info_from_stat(M_fs_info_t **out, const struct stat *st, int64_t btime, uint32_t flags)
{
    *out             = nullptr;
    M_fs_info_t *info = M_fs_info_create();
    info->type       = type_from_mode(st->st_mode);
    // The size field is unsigned; without this check a negative st_size such as -1 would turn into
    // 18446744073709551615.
    info->size       = st->st_size < 0 ? 0 : static_cast<uint64_t>(st->st_size);
    info->atime      = static_cast<M_time_t>(st->st_atim.tv_sec);
    info->mtime      = static_cast<M_time_t>(st->st_mtim.tv_sec);
    info->ctime      = static_cast<M_time_t>(st->st_ctim.tv_sec);
    info->btime      = btime;

    // With the basic flag the user and group databases are not consulted, and user, group and
    // perms all stay null.
    if (!(flags & M_FS_PATH_INFO_FLAGS_BASIC)) {
        const bool     tolerant = (flags & k_info_tolerant) != 0;
        size_t         size     = M_fs_unx_getpw_r_size();
        size_t         gsize    = M_fs_unx_getgr_r_size();
        // One buffer serves both lookups, so it takes the larger of the two sizes.
        if (gsize > size)
            size = gsize;
        char          *buf = static_cast<char *>(M_malloc(size));
        struct passwd  pw;
        struct passwd *pwres = nullptr;
        int            rc    = getpwuid_r(st->st_uid, &pw, buf, size, &pwres);
        // getpwuid_r returns 0 with a null result when the id simply has no entry, so both values
        // have to be checked.
        if (rc == 0 && pwres != nullptr) {
            // pw_name points into buf, which the group lookup below overwrites; the name must be
            // copied before that.
            info->user = sdup(pw.pw_name);
        } else if (!tolerant) {
            M_free(buf);
            M_fs_info_destroy(info);
            // A failed lookup reports its mapped system error; a missing entry has no error number
            // and becomes M_FS_ERROR_GENERIC.
            return rc != 0 ? M_fs_error_from_syserr(rc) : M_FS_ERROR_GENERIC;
        }
        struct group  gr;
        struct group *grres = nullptr;
        rc                  = getgrgid_r(st->st_gid, &gr, buf, size, &grres);
        if (rc == 0 && grres != nullptr) {
            info->group = sdup(gr.gr_name);
        } else if (!tolerant) {
            M_free(buf);
            // The user name may already be set by now; destroying the whole object releases it
            // too.
            M_fs_info_destroy(info);
            return rc != 0 ? M_fs_error_from_syserr(rc) : M_FS_ERROR_GENERIC;
        }
        M_free(buf);

        M_fs_perms_t *perms = M_fs_perms_create();
        // An id goes into the permissions only together with its name, so in tolerant mode an
        // unnamed owner leaves neither there.
        if (info->user != nullptr)
            M_fs_perms_set_user_int(perms, info->user, static_cast<uint32_t>(st->st_uid));
        if (info->group != nullptr)
            M_fs_perms_set_group_int(perms, info->group, static_cast<uint32_t>(st->st_gid));
        const mode_t m = st->st_mode;
        // Shifts that bring the owner, group and other bits to the bottom in turn: mode 0754 gives
        // 7, 5 and 4. The loop index is cast to M_fs_perms_who_t, so the enum values 0, 1 and 2
        // must keep this order.
        const int    shifts[3] = {6, 3, 0};
        for (int who = 0; who < 3; who++) {
            const uint32_t bits = (m >> shifts[who]) & 7;
            uint32_t       mode = 0;
            if (bits & 4)
                mode |= M_FS_PERMS_MODE_READ;
            if (bits & 2)
                mode |= M_FS_PERMS_MODE_WRITE;
            if (bits & 1)
                mode |= M_FS_PERMS_MODE_EXEC;
            // This also runs when no bit is set, so a class without access is passed on as mode 0
            // instead of being skipped.
            M_fs_perms_set_mode(perms, mode, static_cast<M_fs_perms_who_t>(who), M_FS_PERMS_TYPE_EXACT);
        }
        info->perms = perms;
    }
    *out = info;
    return M_FS_ERROR_SUCCESS;
}

} // namespace quarnix::fs_int

extern "C" {

// The path is normalised first, and both the stat call and the hidden test use that form. The
// output is cleared before the path is checked, so a rejected path leaves it null.
M_fs_error_t M_fs_info(M_fs_info_t **info, const char *path, uint32_t flags)
{
    if (info == nullptr)
        return M_FS_ERROR_INVALID;
    *info = nullptr;
    if (path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;

    char        *norm = nullptr;
    M_fs_error_t res  = M_fs_path_norm(&norm, path, M_FS_PATH_NORM_HOME, M_FS_SYSTEM_AUTO);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    struct stat st;
    int64_t     btime = 0;
    res = stat_path(norm, (flags & M_FS_PATH_INFO_FLAGS_FOLLOW_SYMLINKS) != 0, &st, &btime);
    if (res == M_FS_ERROR_SUCCESS)
        res = info_from_stat(info, &st, btime, flags);
    // Only a successful result has an object behind it, so this test must come before the
    // dereference.
    if (res == M_FS_ERROR_SUCCESS)
        (*info)->hidden = M_fs_path_ishidden(norm, nullptr);
    M_free(norm);
    return res;
}

// Describes an open descriptor. No path is known here, so hidden stays false whatever the file is
// called.
M_fs_error_t M_fs_info_file(M_fs_info_t **info, M_fs_file_t *fd, uint32_t flags)
{
    if (info == nullptr)
        return M_FS_ERROR_INVALID;
    *info = nullptr;
    if (fd == nullptr || fd->fd < 0)
        return M_FS_ERROR_INVALID;
    struct stat st;
    int64_t     btime = 0;
    int         err   = quarnix::fs_platform::stat_fd(fd->fd, &st, &btime);
    if (err != 0)
        return M_fs_error_from_syserr(err);
    return info_from_stat(info, &st, btime, flags);
}

// Zeroed memory matters: info_from_stat and M_fs_info_destroy rely on unset strings and perms
// being null.
M_fs_info_t *M_fs_info_create(void)
{
    return static_cast<M_fs_info_t *>(M_malloc_zero(sizeof(M_fs_info_t)));
}

// Releases the strings and the permissions with the object, so pointers obtained from the getters
// end here as well.
void M_fs_info_destroy(M_fs_info_t *info)
{
    if (info == nullptr)
        return;
    M_free(info->user);
    M_free(info->group);
    M_fs_perms_destroy(info->perms);
    M_free(info);
}

// The pointer getters lend out the object's own data; callers must not free it. The result is also
// null when the object was read with the basic flag.
const char *M_fs_info_get_user(const M_fs_info_t *info) { return info != nullptr ? info->user : nullptr; }
const char *M_fs_info_get_group(const M_fs_info_t *info) { return info != nullptr ? info->group : nullptr; }
M_fs_type_t M_fs_info_get_type(const M_fs_info_t *info) { return info != nullptr ? info->type : M_FS_TYPE_UNKNOWN; }
bool M_fs_info_get_ishidden(const M_fs_info_t *info) { return info != nullptr && info->hidden; }
uint64_t M_fs_info_get_size(const M_fs_info_t *info) { return info != nullptr ? info->size : 0; }
M_time_t M_fs_info_get_atime(const M_fs_info_t *info) { return info != nullptr ? info->atime : 0; }
M_time_t M_fs_info_get_mtime(const M_fs_info_t *info) { return info != nullptr ? info->mtime : 0; }
M_time_t M_fs_info_get_ctime(const M_fs_info_t *info) { return info != nullptr ? info->ctime : 0; }
M_time_t M_fs_info_get_btime(const M_fs_info_t *info) { return info != nullptr ? info->btime : 0; }
const M_fs_perms_t *M_fs_info_get_perms(const M_fs_info_t *info) { return info != nullptr ? info->perms : nullptr; }

// Stores a copy, so the caller keeps its own string; null clears the name. The user recorded
// inside perms is not changed.
void M_fs_info_set_user(M_fs_info_t *info, const char *user)
{
    if (info == nullptr)
        return;
    M_free(info->user);
    info->user = sdup(user);
}

void M_fs_info_set_group(M_fs_info_t *info, const char *group)
{
    if (info == nullptr)
        return;
    M_free(info->group);
    info->group = sdup(group);
}

void M_fs_info_set_type(M_fs_info_t *info, M_fs_type_t type) { if (info != nullptr) info->type = type; }
void M_fs_info_set_hidden(M_fs_info_t *info, bool hidden) { if (info != nullptr) info->hidden = hidden; }
void M_fs_info_set_size(M_fs_info_t *info, uint64_t size) { if (info != nullptr) info->size = size; }
void M_fs_info_set_atime(M_fs_info_t *info, M_time_t t) { if (info != nullptr) info->atime = t; }
void M_fs_info_set_mtime(M_fs_info_t *info, M_time_t t) { if (info != nullptr) info->mtime = t; }
void M_fs_info_set_ctime(M_fs_info_t *info, M_time_t t) { if (info != nullptr) info->ctime = t; }
void M_fs_info_set_btime(M_fs_info_t *info, M_time_t t) { if (info != nullptr) info->btime = t; }

// Takes over perms, which M_fs_info_destroy later releases; the caller must not destroy it
// afterwards.
void M_fs_info_set_perms(M_fs_info_t *info, M_fs_perms_t *perms)
{
    if (info == nullptr)
        return;
    // Setting the same pointer again must not destroy it, or the field would keep a dead object.
    if (info->perms != perms)
        M_fs_perms_destroy(info->perms);
    info->perms = perms;
}

} // extern "C"
