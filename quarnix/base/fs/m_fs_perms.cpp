// Portable permissions: per class and separately for files and directories,
// set exactly, add or remove read, write and execute; owner and group.
#include <quarnix/base/m_fs.h>

#include "quarnix/base/fs/m_fs_int.hpp"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarnix::fs_int;

namespace {

// The id of a user or group name through a reentrant lookup (getpwnam_r,
// getgrnam_r) with a scratch buffer of the given size.
template <typename Rec, typename Id>
bool id_by_name(const char *name, size_t size, int (*lookup)(const char *, Rec *, char *, size_t, Rec **),
                Id Rec::*id, uint32_t *out)
{
    // The strings in the record point into buf, so the id is copied out while buf is still alive.
    // A return code of 0 with a null result means that no such name exists, which counts as
    // failure just like an error code.
    char     *buf = static_cast<char *>(M_malloc(size));
    Rec       rec;
    Rec      *res = nullptr;
    const int rc  = lookup(name, &rec, buf, size, &res);
    const bool ok = rc == 0 && res != nullptr;
    if (ok)
        *out = static_cast<uint32_t>(rec.*id);
    M_free(buf);
    return ok;
}

// Replaces an owner name (copied) and its id.
void set_owner(char *&name_field, uint32_t &id_field, const char *name, uint32_t id)
{
    // The copy is made before the old name is freed, so a caller may pass the very string the
    // object holds, for instance one from M_fs_perms_get_user.
    char *copy = sdup(name);
    M_free(name_field);
    name_field = copy;
    id_field   = id;
}

// The class is used as an array index by the setters and getters, and a C caller can pass any
// integer as the enum, so each of them checks it here first.
bool valid_who(M_fs_perms_who_t who)
{
    return who == M_FS_PERMS_WHO_USER || who == M_FS_PERMS_WHO_GROUP || who == M_FS_PERMS_WHO_OTHER;
}

// The entry that applies to a class: the directory entry for a directory
// when set, else the file entry when set, else none.
const perm_entry *pick(const M_fs_perms_t *perms, int who, bool isdir)
{
    if (isdir && perms->dir[who].isset)
        return &perms->dir[who];
    if (perms->file[who].isset)
        return &perms->file[who];
    return nullptr;
}

// Translates the portable flags to POSIX bits and moves them to the class: 0 is the owner, 1 the
// group, 2 the others. Read and write for class 1 give 4 | 2 = 6, shifted by 3, which is 060.
mode_t class_bits(uint32_t mode, int who)
{
    static constexpr int shifts[3] = {6, 3, 0};
    mode_t               b         = 0;
    if (mode & M_FS_PERMS_MODE_READ)
        b |= 4;
    if (mode & M_FS_PERMS_MODE_WRITE)
        b |= 2;
    if (mode & M_FS_PERMS_MODE_EXEC)
        b |= 1;
    return static_cast<mode_t>(b << shifts[who]);
}

// Replaces whatever the entry held; two calls do not add up. Bits above the low three are cut off,
// so a stored mode stays within the range 0 to 7 that perms_update_mode masks with.
void set_entry(perm_entry &e, uint32_t mode, M_fs_perms_type_t type)
{
    e.isset = true;
    e.mode  = mode & 7;
    e.type  = type;
}

// Works on the descriptor when fd is 0 or higher, and path may then be null; otherwise it works on
// path. The status in st must be current, because add and remove entries build on the mode in it.
// The mode is changed first, so if the ownership change fails the new mode is already in place.
M_fs_error_t apply(const M_fs_perms_t *perms, const struct stat &st, const char *path, int fd)
{
    const bool   isdir = S_ISDIR(st.st_mode);
    // The mask drops the file type bits from st_mode but keeps setuid, setgid and sticky along
    // with the nine permission bits.
    const mode_t mode  = perms_update_mode(st.st_mode, perms, isdir) & 07777;
    int          rc    = fd >= 0 ? fchmod(fd, mode) : chmod(path, mode);
    if (rc != 0)
        return M_fs_error_from_syserr(errno);
    if (perms->user != nullptr || perms->group != nullptr) {
        // An id of -1 tells chown to leave that owner as it is, so user and group can be changed
        // independently.
        const uid_t uid = perms->user != nullptr ? static_cast<uid_t>(perms->uid) : static_cast<uid_t>(-1);
        const gid_t gid = perms->group != nullptr ? static_cast<gid_t>(perms->gid) : static_cast<gid_t>(-1);
        rc              = fd >= 0 ? fchown(fd, uid, gid) : chown(path, uid, gid);
        if (rc != 0)
            return M_fs_error_from_syserr(errno);
    }
    return M_FS_ERROR_SUCCESS;
}

} // namespace

namespace quarnix::fs_int {

// Applies the entry of each class to an existing mode and leaves classes without an entry, and
// bits outside the nine permission bits, untouched. From 0644, an exact read and execute for the
// group gives 0654, adding write for others gives 0646, and removing write for the owner gives
// 0444.
mode_t perms_update_mode(mode_t mode, const M_fs_perms_t *perms, bool isdir) noexcept
{
    if (perms == nullptr)
        return mode;
    for (int who = 0; who < 3; who++) {
        const perm_entry *e = pick(perms, who, isdir);
        if (e == nullptr)
            continue;
        // All three bits of the class, needed so that an exact entry also clears the permissions
        // it does not name.
        const mode_t all  = class_bits(7, who);
        const mode_t bits = class_bits(e->mode, who);
        switch (e->type) {
            case M_FS_PERMS_TYPE_EXACT: mode = static_cast<mode_t>((mode & ~all) | bits); break;
            case M_FS_PERMS_TYPE_ADD: mode |= bits; break;
            case M_FS_PERMS_TYPE_REMOVE: mode = static_cast<mode_t>(mode & ~bits); break;
        }
    }
    return mode;
}

} // namespace quarnix::fs_int

extern "C" {

// Zeroed memory is a valid empty object: no entry is set and both names are null, so applying it
// changes no permission and no owner.
M_fs_perms_t *M_fs_perms_create(void)
{
    return static_cast<M_fs_perms_t *>(M_malloc_zero(sizeof(M_fs_perms_t)));
}

void M_fs_perms_destroy(M_fs_perms_t *perms)
{
    if (perms == nullptr)
        return;
    M_free(perms->user);
    M_free(perms->group);
    M_free(perms);
}

M_fs_perms_t *M_fs_perms_dup(const M_fs_perms_t *perms)
{
    if (perms == nullptr)
        return nullptr;
    // The struct assignment copies the name pointers too. They must be replaced by copies at once,
    // or both objects would free the same strings.
    M_fs_perms_t *d = M_fs_perms_create();
    *d              = *perms;
    d->user         = sdup(perms->user);
    d->group        = sdup(perms->group);
    return d;
}

// Values set in src win over those in *dest, and whatever src leaves unset stays. A null *dest
// takes over src itself rather than a copy, so both pointers then name one object that may be
// destroyed just once.
void M_fs_perms_merge(M_fs_perms_t **dest, M_fs_perms_t *src)
{
    if (dest == nullptr || src == nullptr)
        return;
    if (*dest == nullptr) {
        *dest = src;
        return;
    }
    M_fs_perms_t *d = *dest;
    if (d == src)
        return;
    if (src->user != nullptr)
        M_fs_perms_set_user_int(d, src->user, src->uid);
    if (src->group != nullptr)
        M_fs_perms_set_group_int(d, src->group, src->gid);

    auto merge_entry = [](perm_entry &de, const perm_entry &se) {
        if (!se.isset)
            return;
        // An exact entry absorbs a change and stays exact: exact read merged with add write
        // becomes exact read and write, and removing write again leaves exact read. In the other
        // combinations the source entry replaces the old one.
        if (de.isset && de.type == M_FS_PERMS_TYPE_EXACT && se.type != M_FS_PERMS_TYPE_EXACT) {
            if (se.type == M_FS_PERMS_TYPE_ADD)
                de.mode |= se.mode;
            else
                de.mode &= ~se.mode;
        } else {
            de.mode = se.mode;
            de.type = se.type;
        }
        de.isset = true;
    };
    for (int who = 0; who < 3; who++) {
        merge_entry(d->file[who], src->file[who]);
        merge_entry(d->dir[who], src->dir[who]);
    }
}

// Sets the file entry, which also serves directories as long as the class has no directory entry
// of its own; see pick.
void M_fs_perms_set_mode(M_fs_perms_t *perms, uint32_t mode, M_fs_perms_who_t who, M_fs_perms_type_t type)
{
    if (perms == nullptr || !valid_who(who))
        return;
    set_entry(perms->file[who], mode, type);
}

void M_fs_perms_set_dir_mode(M_fs_perms_t *perms, uint32_t mode, M_fs_perms_who_t who, M_fs_perms_type_t type)
{
    if (perms == nullptr || !valid_who(who))
        return;
    set_entry(perms->dir[who], mode, type);
}

// Clears the directory entry as well, so the class no longer has any effect on either kind.
void M_fs_perms_unset_mode(M_fs_perms_t *perms, M_fs_perms_who_t who)
{
    if (perms == nullptr || !valid_who(who))
        return;
    perms->file[who] = perm_entry{false, 0, M_FS_PERMS_TYPE_EXACT};
    perms->dir[who]  = perm_entry{false, 0, M_FS_PERMS_TYPE_EXACT};
}

// Afterwards directories fall back to the file entry of the class, if one is set.
void M_fs_perms_unset_dir_mode(M_fs_perms_t *perms, M_fs_perms_who_t who)
{
    if (perms == nullptr || !valid_who(who))
        return;
    perms->dir[who] = perm_entry{false, 0, M_FS_PERMS_TYPE_EXACT};
}

// A result of 0 can mean no permissions, an unset entry or a bad argument; M_fs_perms_get_isset
// tells a set entry from the rest.
uint32_t M_fs_perms_get_mode(const M_fs_perms_t *perms, M_fs_perms_who_t who)
{
    return (perms != nullptr && valid_who(who)) ? perms->file[who].mode : 0;
}

M_fs_perms_type_t M_fs_perms_get_type(const M_fs_perms_t *perms, M_fs_perms_who_t who)
{
    return (perms != nullptr && valid_who(who)) ? perms->file[who].type : M_FS_PERMS_TYPE_EXACT;
}

bool M_fs_perms_get_isset(const M_fs_perms_t *perms, M_fs_perms_who_t who)
{
    return perms != nullptr && valid_who(who) && perms->file[who].isset;
}

// Reports the directory entry alone, without the fallback to the file entry that applies when
// permissions are put to use.
uint32_t M_fs_perms_get_dir_mode(const M_fs_perms_t *perms, M_fs_perms_who_t who)
{
    return (perms != nullptr && valid_who(who)) ? perms->dir[who].mode : 0;
}

M_fs_perms_type_t M_fs_perms_get_dir_type(const M_fs_perms_t *perms, M_fs_perms_who_t who)
{
    return (perms != nullptr && valid_who(who)) ? perms->dir[who].type : M_FS_PERMS_TYPE_EXACT;
}

bool M_fs_perms_get_dir_isset(const M_fs_perms_t *perms, M_fs_perms_who_t who)
{
    return perms != nullptr && valid_who(who) && perms->dir[who].isset;
}

// The string still belongs to perms and is gone once the user is set again or the object is
// destroyed.
const char *M_fs_perms_get_user(const M_fs_perms_t *perms)
{
    return perms != nullptr ? perms->user : nullptr;
}

const char *M_fs_perms_get_group(const M_fs_perms_t *perms)
{
    return perms != nullptr ? perms->group : nullptr;
}

M_fs_error_t M_fs_perms_set_user(M_fs_perms_t *perms, const char *user)
{
    if (perms == nullptr)
        return M_FS_ERROR_INVALID;
    if (user == nullptr || user[0] == '\0') {
        M_free(perms->user);
        perms->user = nullptr;
        // The name pointer, not the id, marks an owner as set, since 0 is itself a valid user id.
        perms->uid  = 0;
        return M_FS_ERROR_SUCCESS;
    }
    uint32_t uid = 0;
    // A name that cannot be resolved returns before anything is stored, so the previous user
    // remains.
    if (!id_by_name(user, M_fs_unx_getpw_r_size(), getpwnam_r, &passwd::pw_uid, &uid))
        return M_FS_ERROR_INVALID;
    return M_fs_perms_set_user_int(perms, user, uid);
}

M_fs_error_t M_fs_perms_set_group(M_fs_perms_t *perms, const char *group)
{
    if (perms == nullptr)
        return M_FS_ERROR_INVALID;
    if (group == nullptr) {
        M_free(perms->group);
        perms->group = nullptr;
        perms->gid   = 0;
        return M_FS_ERROR_SUCCESS;
    }
    uint32_t gid = 0;
    if (!id_by_name(group, M_fs_unx_getgr_r_size(), getgrnam_r, &group::gr_gid, &gid))
        return M_FS_ERROR_INVALID;
    return M_fs_perms_set_group_int(perms, group, gid);
}

// Stores name and id as given, with no lookup. The pair has to match, as apply passes just the id
// to chown. M_fs_perms_merge relies on this to carry over an id that was already resolved.
M_fs_error_t M_fs_perms_set_user_int(M_fs_perms_t *perms, const char *user, uint32_t uid)
{
    if (perms == nullptr)
        return M_FS_ERROR_INVALID;
    set_owner(perms->user, perms->uid, user, uid);
    return M_FS_ERROR_SUCCESS;
}

M_fs_error_t M_fs_perms_set_group_int(M_fs_perms_t *perms, const char *group, uint32_t gid)
{
    if (perms == nullptr)
        return M_FS_ERROR_INVALID;
    set_owner(perms->group, perms->gid, group, gid);
    return M_FS_ERROR_SUCCESS;
}

// Builds a mode from nothing, for when no existing mode is at hand. Remove entries therefore
// contribute no bits: owner exact read and write, group add read and others remove write give
// 0640.
uint16_t M_fs_perms_to_mode(const M_fs_perms_t *perms, bool isdir)
{
    if (perms == nullptr)
        return 0;
    mode_t mode = 0;
    for (int who = 0; who < 3; who++) {
        const perm_entry *e = pick(perms, who, isdir);
        if (e != nullptr && (e->type == M_FS_PERMS_TYPE_EXACT || e->type == M_FS_PERMS_TYPE_ADD))
            mode |= class_bits(e->mode, who);
    }
    return static_cast<uint16_t>(mode);
}

M_fs_error_t M_fs_perms_set_perms(const M_fs_perms_t *perms, const char *path)
{
    if (perms == nullptr || path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;
    char        *norm = nullptr;
    M_fs_error_t res  = M_fs_path_norm(&norm, path,
                                       M_FS_PATH_NORM_RESOLVE_SYMLINK | M_FS_PATH_NORM_SYMLINKS_FAILDNE |
                                           M_FS_PATH_NORM_SYMLINKS_FAILDNELAST | M_FS_PATH_NORM_HOME,
                                       M_FS_SYSTEM_AUTO);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    struct stat st;
    int64_t     btime = 0;
    // Links are followed, and the result serves two ends: the file type selects directory or file
    // entries, and the current mode is the base for add and remove.
    res               = stat_path(norm, true, &st, &btime);
    if (res == M_FS_ERROR_SUCCESS)
        res = apply(perms, st, norm, -1);
    M_free(norm);
    return res;
}

M_fs_error_t M_fs_perms_set_perms_file(const M_fs_perms_t *perms, M_fs_file_t *fd)
{
    if (perms == nullptr || fd == nullptr || fd->fd < 0)
        return M_FS_ERROR_INVALID;
    struct stat st;
    // The status comes from the descriptor, so check and change concern the same open file even if
    // its name has been moved.
    if (fstat(fd->fd, &st) != 0)
        return M_fs_error_from_syserr(errno);
    return apply(perms, st, nullptr, fd->fd);
}

// Succeeds just when all requested permissions are granted together. POSIX access judges by the
// real user and group ids, not the effective ones, so the answer can differ from what an open call
// does in a setuid process.
M_fs_error_t M_fs_perms_can_access(const char *path, uint32_t mode)
{
    if (path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;
    char        *norm = nullptr;
    M_fs_error_t res  = M_fs_path_norm(&norm, path,
                                       M_FS_PATH_NORM_RESOLVE_SYMLINK | M_FS_PATH_NORM_SYMLINKS_FAILDNE |
                                           M_FS_PATH_NORM_SYMLINKS_FAILDNELAST | M_FS_PATH_NORM_HOME,
                                       M_FS_SYSTEM_AUTO);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    int amode = 0;
    if (mode & M_FS_PERMS_MODE_READ)
        amode |= R_OK;
    if (mode & M_FS_PERMS_MODE_WRITE)
        amode |= W_OK;
    if (mode & M_FS_PERMS_MODE_EXEC)
        amode |= X_OK;
    // With no permission asked for, the call merely tests that the path exists.
    if (amode == 0)
        amode = F_OK;
    if (access(norm, amode) != 0)
        res = M_fs_error_from_syserr(errno);
    M_free(norm);
    return res;
}

} // extern "C"
