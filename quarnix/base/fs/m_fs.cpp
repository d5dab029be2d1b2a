// Tree operations: copy, move and delete with progress reports.
//
// Safety rules kept throughout: nothing that existed before an operation is
// removed by its clean-up, a file is never copied onto itself, and the
// permissions of a link's target are never changed through the link.
#include <quarnix/base/m_fs.h>

#include "quarnix/base/fs/m_fs_int.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarnix::fs_int;

namespace {

// Tied to the progress counts: copy_file() adds one per chunk, while copy_int() works out the
// total in blocks of 1024 bytes. Change both together.
constexpr size_t   k_copy_chunk  = 1024;
// Hidden entries and links are included because a copy would otherwise miss them, and in a delete
// they would keep their directory from being empty when rmdir() reaches it.
constexpr uint32_t k_walk_tree   = M_FS_DIR_WALK_FILTER_FILE | M_FS_DIR_WALK_FILTER_DIR |
                                 M_FS_DIR_WALK_FILTER_SYMLINK | M_FS_DIR_WALK_FILTER_HIDDEN |
                                 M_FS_DIR_WALK_FILTER_RECURSE;
constexpr uint32_t k_norm_dest   = M_FS_PATH_NORM_RESOLVE_SYMLINK | M_FS_PATH_NORM_SYMLINKS_FAILDNE |
                                 M_FS_PATH_NORM_HOME;
// Differs from k_norm_dest by M_FS_PATH_NORM_SYMLINKS_FAILDNELAST. The destination goes without it
// because its last part may not exist yet.
constexpr uint32_t k_norm_source = M_FS_PATH_NORM_RESOLVE_SYMLINK | M_FS_PATH_NORM_SYMLINKS_FAILDNE |
                                   M_FS_PATH_NORM_SYMLINKS_FAILDNELAST | M_FS_PATH_NORM_HOME;

// Bundles the callback, its flags and the report object for one operation. p is created only when
// there is a callback, so code must check cb before touching p. The object owns p and destroys it,
// which is why copying is disabled.
struct progress {
    M_fs_progress_cb_t cb;
    uint32_t           flags;
    M_fs_progress_t   *p;

    progress(M_fs_progress_cb_t c, uint32_t f) : cb(c), flags(f), p(c != nullptr ? M_fs_progress_create() : nullptr) {}
    ~progress() { M_fs_progress_destroy(p); }
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    bool wants_sizes() const { return cb != nullptr && (flags & (M_FS_PROGRESS_SIZE_TOTAL | M_FS_PROGRESS_SIZE_CUR)); }
};

// Uses lstat(), so a link whose target is gone still counts as existing and is protected from
// being overwritten.
bool exists_nofollow(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Uses stat(), so a link to a directory counts as a directory.
bool is_dir_follow(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares device and inode after following links, so two hard links, or a link and its target,
// count as the same file. If either path cannot be read the answer is false, which is the normal
// case for a destination not made yet.
bool same_file(const char *a, const char *b)
{
    struct stat sa;
    struct stat sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Normalises the destination and sends a non-directory source that is
// headed for an existing directory into that directory under its own name.
M_fs_error_t dest_path(char **out, const char *src_norm, const char *dest, bool src_is_dir)
{
    *out             = nullptr;
    char        *d   = nullptr;
    M_fs_error_t res = M_fs_path_norm(&d, dest, k_norm_dest, M_FS_SYSTEM_AUTO);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    // Copying /a/x.txt to an existing directory /b gives /b/x.txt. A directory source is not
    // redirected: /b itself stays the destination root and can be merged into.
    if (!src_is_dir && is_dir_follow(d)) {
        char *name = M_fs_path_basename(src_norm, M_FS_SYSTEM_AUTO);
        char *into = M_fs_path_join(d, name, M_FS_SYSTEM_AUTO);
        M_free(name);
        M_free(d);
        d = into;
    }
    *out = d;
    return M_FS_ERROR_SUCCESS;
}

// Normalises a path resolving links in its directory part only, so that a
// link named as the path stays that link.
M_fs_error_t norm_keep_last(char **out, const char *path)
{
    *out       = nullptr;
    char *dir  = M_fs_path_dirname(path, M_FS_SYSTEM_AUTO);
    char *name = M_fs_path_basename(path, M_FS_SYSTEM_AUTO);
    // These names do not name an entry of the directory part that could be joined back on, so the
    // whole path is normalised instead.
    if (name == nullptr || seq(name, ".") || seq(name, "..")) {
        M_free(dir);
        M_free(name);
        return M_fs_path_norm(out, path, k_norm_source, M_FS_SYSTEM_AUTO);
    }
    char        *ndir = nullptr;
    // A path without a directory part is taken relative to the current directory.
    M_fs_error_t res  = M_fs_path_norm(&ndir, dir != nullptr ? dir : ".", k_norm_source, M_FS_SYSTEM_AUTO);
    if (res == M_FS_ERROR_SUCCESS)
        *out = M_fs_path_join(ndir, name, M_FS_SYSTEM_AUTO);
    M_free(ndir);
    M_free(dir);
    M_free(name);
    return res;
}

uint64_t entry_size(const M_fs_dir_entry_t *e)
{
    return M_fs_info_get_size(M_fs_dir_entry_get_info(e));
}

// Copies one file in chunks, reporting to the callback after each chunk. On an error or a cancel
// the partly written destination is left in place; removing it is up to roll_back(). Permissions
// passed in perms win over those read from the source.
M_fs_error_t copy_file(const char *src, const char *dst, uint32_t mode, const M_fs_perms_t *perms, progress &pg)
{
    M_fs_file_t *in  = nullptr;
    M_fs_error_t res = M_fs_file_open(&in, src, k_copy_chunk, M_FS_FILE_MODE_READ | M_FS_FILE_MODE_NOCREATE, nullptr);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    /* Never truncate the source by copying it onto itself. */
    if (same_file(src, dst)) {
        M_fs_file_close(in);
        return M_FS_ERROR_INVALID;
    }

    M_fs_info_t        *src_info = nullptr;
    const M_fs_perms_t *use      = perms;
    if (use == nullptr && (mode & M_FS_FILE_MODE_PRESERVE_PERMS)) {
        struct stat st;
        // The permissions are read through the open descriptor, so they belong to the very file
        // being copied even if the path changes meanwhile. If they cannot be read, the copy goes
        // on without them.
        if (fstat(in->fd, &st) == 0 && info_from_stat(&src_info, &st, 0, k_info_tolerant) == M_FS_ERROR_SUCCESS)
            use = M_fs_info_get_perms(src_info);
    }
    M_fs_file_t *out = nullptr;
    res = M_fs_file_open(&out, dst, k_copy_chunk, M_FS_FILE_MODE_WRITE | M_FS_FILE_MODE_OVERWRITE, use);
    // use may point into src_info, so src_info has to live until the destination has been opened.
    M_fs_info_destroy(src_info);
    if (res != M_FS_ERROR_SUCCESS) {
        M_fs_file_close(in);
        return res;
    }

    unsigned char buf[k_copy_chunk];
    uint64_t      done = 0;
    for (;;) {
        size_t n = 0;
        res      = M_fs_file_read(in, buf, sizeof(buf), &n, M_FS_FILE_RW_FULL);
        // A successful read of 0 bytes is the end of the file. An empty source therefore makes no
        // callback, which fits its block count of 0 in copy_int().
        if (res != M_FS_ERROR_SUCCESS || n == 0)
            break;
        size_t w = 0;
        res      = M_fs_file_write(out, buf, n, &w, M_FS_FILE_RW_FULL);
        if (res == M_FS_ERROR_SUCCESS && w != n)
            res = M_FS_ERROR_IO;
        if (res != M_FS_ERROR_SUCCESS)
            break;
        // done restarts for each file and feeds the current size, while size_total_progress keeps
        // adding up over the whole tree.
        done += w;
        if (pg.cb != nullptr) {
            M_fs_progress_set_result(pg.p, res);
            if (pg.flags & M_FS_PROGRESS_SIZE_TOTAL)
                pg.p->size_total_progress += w;
            if (pg.flags & M_FS_PROGRESS_SIZE_CUR)
                pg.p->size_current_progress = done;
            if (pg.flags & M_FS_PROGRESS_COUNT)
                pg.p->count++;
            if (!pg.cb(pg.p)) {
                res = M_FS_ERROR_CANCELED;
                break;
            }
        }
    }
    M_fs_file_close(in);
    if (res == M_FS_ERROR_SUCCESS) {
        /* Report a failure to write out the last buffered bytes. */
        res = M_fs_file_sync(out, M_FS_FILE_SYNC_BUFFER);
    }
    M_fs_file_close(out);
    return res;
}

M_fs_error_t delete_int(const char *norm, bool remove_children, progress &pg);

// Copies from normalised paths; *created tells whether the destination
// root was made by this copy.
M_fs_error_t copy_int(const char *src, const char *dst, uint32_t mode, progress &pg, bool *created)
{
    *created = false;
    struct stat st;
    int64_t     btime = 0;
    M_fs_error_t res  = stat_path(src, false, &st, &btime);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    /* An owner unknown to this system must not drop anything from a copy. */
    const uint32_t info_flags = (mode & M_FS_FILE_MODE_PRESERVE_PERMS) ? k_info_tolerant : static_cast<uint32_t>(M_FS_PATH_INFO_FLAGS_BASIC);
    M_fs_info_t   *info       = nullptr;
    res                       = info_from_stat(&info, &st, btime, info_flags);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    // Without the overwrite flag even a dangling link at dst stops the copy, before anything is
    // written.
    if (!(mode & M_FS_FILE_MODE_OVERWRITE) && exists_nofollow(dst)) {
        M_fs_info_destroy(info);
        return M_FS_ERROR_FILE_EXISTS;
    }
    if (same_file(src, dst)) {
        M_fs_info_destroy(info);
        return M_FS_ERROR_INVALID;
    }
    // Read out now because info is handed to the root entry below and is not used or destroyed
    // here afterwards.
    const M_fs_type_t src_type = info->type;

    uint32_t walk_flags = k_walk_tree;
    /* Counts are in blocks of the file sizes, so they need sizes too. */
    if (pg.wants_sizes() || (pg.cb != nullptr && (pg.flags & M_FS_PROGRESS_COUNT)))
        walk_flags |= M_FS_DIR_WALK_FILTER_READ_INFO_BASIC;
    if (mode & M_FS_FILE_MODE_PRESERVE_PERMS)
        walk_flags |= M_FS_DIR_WALK_FILTER_READ_INFO_FULL | k_walk_tolerant_info;

    // The whole tree is listed before anything is created, so entries made by the copy itself
    // cannot join the list. The root has an empty name, and the names of the others are joined to
    // both src and dst.
    M_fs_dir_entries_t *entries = M_fs_dir_entries_create();
    M_fs_dir_entries_insert(entries, M_fs_dir_walk_fill_entry(src, "", src_type, info, walk_flags));
    if (src_type == M_FS_TYPE_DIR)
        M_fs_dir_entries_merge(&entries, M_fs_dir_walk_entries(src, "*", walk_flags));
    // The loop below makes directories one level at a time, so a parent has to come before its
    // contents: "a" sorts ahead of "a/b".
    M_fs_dir_entries_sort(entries, M_FS_DIR_SORT_ISDIR, true, M_FS_DIR_SORT_NAME_CASECMP, true);

    const size_t len = M_fs_dir_entries_len(entries);
    if (pg.cb != nullptr) {
        uint64_t count = 0;
        uint64_t size  = 0;
        for (size_t i = 0; i < len; i++) {
            const M_fs_dir_entry_t *e = M_fs_dir_entries_at(entries, i);
            const uint64_t          s = entry_size(e);
            // Directories and links count as one step each. Files count in started blocks of 1024
            // bytes: 2500 bytes give 3523 / 1024 = 3, the same as the three reads in copy_file().
            if (e->type == M_FS_TYPE_DIR || e->type == M_FS_TYPE_SYMLINK)
                count++;
            else
                count += (s + 1023) / 1024;
            size += s;
        }
        if (pg.flags & M_FS_PROGRESS_COUNT)
            pg.p->count_total = count;
        if (pg.flags & M_FS_PROGRESS_SIZE_TOTAL)
            pg.p->size_total = size;
    }

    res = M_FS_ERROR_SUCCESS;
    for (size_t i = 0; i < len && res == M_FS_ERROR_SUCCESS; i++) {
        const M_fs_dir_entry_t *e      = M_fs_dir_entries_at(entries, i);
        char                   *from   = M_fs_path_join(src, e->name, M_FS_SYSTEM_AUTO);
        char                   *target = M_fs_path_join(dst, e->name, M_FS_SYSTEM_AUTO);
        const M_fs_perms_t     *perms  = (mode & M_FS_FILE_MODE_PRESERVE_PERMS) ? M_fs_info_get_perms(e->info) : nullptr;
        if (pg.cb != nullptr) {
            M_fs_progress_set_path(pg.p, target);
            M_fs_progress_set_type(pg.p, e->type);
            if (pg.flags & M_FS_PROGRESS_SIZE_CUR) {
                pg.p->size_current          = entry_size(e);
                pg.p->size_current_progress = 0;
            }
        }

        // Only the root entry may set *created, since roll_back() removes the whole destination
        // tree on the strength of it.
        const bool root_entry = i == 0 || e->name == nullptr || e->name[0] == '\0';
        if (e->type == M_FS_TYPE_DIR || e->type == M_FS_TYPE_SYMLINK) {
            if (e->type == M_FS_TYPE_DIR) {
                res = M_fs_dir_mkdir(target, false, nullptr);
                /* Overwriting into an existing directory merges into it. */
                if (res == M_FS_ERROR_ISDIR && (mode & M_FS_FILE_MODE_OVERWRITE) && is_dir_follow(target))
                    res = M_FS_ERROR_SUCCESS;
                else if (res == M_FS_ERROR_SUCCESS && root_entry)
                    *created = true;
                if (res == M_FS_ERROR_SUCCESS && perms != nullptr)
                    res = M_fs_perms_set_perms(perms, target);
            } else {
                // A link inside the tree is made again as a link; the contents of its target are
                // not copied.
                res = M_fs_symlink(target, e->resolved_name);
                if (res == M_FS_ERROR_SUCCESS && root_entry)
                    *created = true;
            }
            // Files report from within copy_file(), so this covers only directories and links.
            if (pg.cb != nullptr) {
                M_fs_progress_set_result(pg.p, res);
                if (pg.flags & M_FS_PROGRESS_SIZE_TOTAL)
                    pg.p->size_total_progress += entry_size(e);
                if (pg.flags & M_FS_PROGRESS_SIZE_CUR)
                    pg.p->size_current_progress = entry_size(e);
                if (pg.flags & M_FS_PROGRESS_COUNT)
                    pg.p->count++;
                // The callback runs even when the step failed, so it gets to see the error. A
                // cancel replaces only a success, which keeps the first real error as the result.
                if (!pg.cb(pg.p) && res == M_FS_ERROR_SUCCESS)
                    res = M_FS_ERROR_CANCELED;
            }
        } else {
            // Has to be asked before copy_file(), which may create the target. The check
            // afterwards ignores res on purpose: a file left half written by a failure must still
            // count as created.
            const bool existed = exists_nofollow(target);
            res                = copy_file(from, target, mode, perms, pg);
            if (root_entry && !existed && exists_nofollow(target))
                *created = true;
        }
        M_free(from);
        M_free(target);
    }
    M_fs_dir_entries_destroy(entries);
    return res;
}

// Removes a failed copy's destination, but only when the copy made it.
void roll_back(const char *dst, uint32_t mode, bool created)
{
    // With the overwrite flag the destination may mix old and new content, so it is left as it
    // stands.
    if ((mode & M_FS_FILE_MODE_OVERWRITE) || !created)
        return;
    // Works without a callback, so the clean-up is neither reported nor cancelled, and its result
    // does not replace the error of the copy.
    progress none(nullptr, 0);
    (void)delete_int(dst, true, none);
}

// Deletes the entry at norm, with its contents if remove_children is set. A link is removed itself
// and not followed. A failed entry does not stop the loop: the rest is still tried and the result
// is M_FS_ERROR_GENERIC at the end, unless a cancel takes precedence.
M_fs_error_t delete_int(const char *norm, bool remove_children, progress &pg)
{
    struct stat  st;
    int64_t      btime = 0;
    M_fs_error_t res   = stat_path(norm, false, &st, &btime);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    M_fs_info_t *info = nullptr;
    res               = info_from_stat(&info, &st, btime, M_FS_PATH_INFO_FLAGS_BASIC);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    if (info->type == M_FS_TYPE_UNKNOWN) {
        M_fs_info_destroy(info);
        return M_FS_ERROR_GENERIC;
    }
    const M_fs_type_t type = info->type;

    M_fs_dir_entries_t *entries = nullptr;
    // Without remove_children the list holds only the root, so a directory that is not empty fails
    // at rmdir() and keeps its contents.
    if (remove_children && type == M_FS_TYPE_DIR) {
        uint32_t walk_flags = k_walk_tree;
        if (pg.wants_sizes())
            walk_flags |= M_FS_DIR_WALK_FILTER_READ_INFO_BASIC;
        entries = M_fs_dir_walk_entries(norm, "*", walk_flags);
    }
    if (entries == nullptr)
        entries = M_fs_dir_entries_create();
    // The root goes in after its contents because the loop removes entries in list order and
    // rmdir() accepts only an empty directory.
    M_fs_dir_entries_insert(entries, M_fs_dir_walk_fill_entry(norm, "", type, info,
                                                              M_FS_DIR_WALK_FILTER_READ_INFO_BASIC));

    const size_t len = M_fs_dir_entries_len(entries);
    if (pg.cb != nullptr) {
        uint64_t size = 0;
        for (size_t i = 0; i < len; i++)
            size += entry_size(M_fs_dir_entries_at(entries, i));
        if (pg.flags & M_FS_PROGRESS_SIZE_TOTAL)
            pg.p->size_total = size;
        // Here each entry counts as one step whatever its size, unlike the block counts of a copy.
        if (pg.flags & M_FS_PROGRESS_COUNT)
            pg.p->count_total = len;
    }

    bool failed    = false;
    bool cancelled = false;
    for (size_t i = 0; i < len && !cancelled; i++) {
        const M_fs_dir_entry_t *e    = M_fs_dir_entries_at(entries, i);
        char                   *path = M_fs_path_join(norm, e->name, M_FS_SYSTEM_AUTO);
        int                     rc   = e->type == M_FS_TYPE_DIR ? rmdir(path) : unlink(path);
        // errno is read directly after the failed call, before another call can change it.
        M_fs_error_t            r    = rc == 0 ? M_FS_ERROR_SUCCESS : M_fs_error_from_syserr(errno);
        if (r != M_FS_ERROR_SUCCESS)
            failed = true;
        if (pg.cb != nullptr) {
            M_fs_progress_set_path(pg.p, path);
            M_fs_progress_set_type(pg.p, e->type);
            M_fs_progress_set_result(pg.p, r);
            if (pg.flags & M_FS_PROGRESS_COUNT)
                pg.p->count = i + 1;
            if (pg.flags & M_FS_PROGRESS_SIZE_TOTAL)
                pg.p->size_total_progress += entry_size(e);
            if (pg.flags & M_FS_PROGRESS_SIZE_CUR) {
                pg.p->size_current          = entry_size(e);
                pg.p->size_current_progress = entry_size(e);
            }
            // The callback is asked after the entry was handled, so a cancel keeps the remaining
            // entries but does not bring this one back.
            if (!pg.cb(pg.p))
                cancelled = true;
        }
        M_free(path);
    }
    M_fs_dir_entries_destroy(entries);
    if (cancelled)
        return M_FS_ERROR_CANCELED;
    return failed ? M_FS_ERROR_GENERIC : M_FS_ERROR_SUCCESS;
}

} // namespace

extern "C" {

M_fs_error_t M_fs_copy(const char *path_old, const char *path_new, uint32_t mode, M_fs_progress_cb_t cb,
                       uint32_t progress_flags)
{
    if (path_old == nullptr || path_old[0] == '\0' || path_new == nullptr || path_new[0] == '\0')
        return M_FS_ERROR_INVALID;

    char        *src = nullptr;
    // Links are resolved in the whole source path, so copying a link copies what it points to.
    // M_fs_move() keeps the link instead.
    M_fs_error_t res = M_fs_path_norm(&src, path_old, k_norm_source, M_FS_SYSTEM_AUTO);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    char *dst = nullptr;
    res       = dest_path(&dst, src, path_new, is_dir_follow(src));
    if (res != M_FS_ERROR_SUCCESS) {
        M_free(src);
        return res;
    }

    progress pg(cb, progress_flags);
    // copy_int() reports through this flag whether dst is its own work, and roll_back() removes
    // dst only in that case.
    bool     created = false;
    res              = copy_int(src, dst, mode, pg, &created);
    if (res != M_FS_ERROR_SUCCESS)
        roll_back(dst, mode, created);
    M_free(src);
    M_free(dst);
    return res;
}

M_fs_error_t M_fs_move(const char *path_old, const char *path_new, uint32_t mode, M_fs_progress_cb_t cb,
                       uint32_t progress_flags)
{
    if (path_old == nullptr || path_old[0] == '\0' || path_new == nullptr || path_new[0] == '\0')
        return M_FS_ERROR_INVALID;

    char        *src = nullptr;
    // Keeps a link in the last part unresolved, so the link is moved and not the file behind it.
    M_fs_error_t res = norm_keep_last(&src, path_old);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    struct stat st;
    int64_t     btime = 0;
    res               = stat_path(src, false, &st, &btime);
    M_fs_info_t *info = nullptr;
    if (res == M_FS_ERROR_SUCCESS)
        res = info_from_stat(&info, &st, btime,
                             (mode & M_FS_FILE_MODE_PRESERVE_PERMS) ? k_info_tolerant : static_cast<uint32_t>(M_FS_PATH_INFO_FLAGS_BASIC));
    char *dst = nullptr;
    // info is set only if the steps before succeeded, hence the chained checks on res. A link to a
    // directory is not of type M_FS_TYPE_DIR, so it moves into an existing destination directory
    // like a file.
    if (res == M_FS_ERROR_SUCCESS)
        res = dest_path(&dst, src, path_new, info->type == M_FS_TYPE_DIR);
    if (res == M_FS_ERROR_SUCCESS && !(mode & M_FS_FILE_MODE_OVERWRITE) && exists_nofollow(dst))
        res = M_FS_ERROR_FILE_EXISTS;
    if (res != M_FS_ERROR_SUCCESS) {
        M_fs_info_destroy(info);
        M_free(src);
        M_free(dst);
        return res;
    }

    progress pg(cb, progress_flags);
    // A rename is a single step, so the report is filled in as complete up front and sent once,
    // after the outcome is known.
    if (pg.cb != nullptr) {
        M_fs_progress_set_path(pg.p, dst);
        M_fs_progress_set_type(pg.p, info->type);
        if (progress_flags & M_FS_PROGRESS_SIZE_TOTAL) {
            pg.p->size_total          = info->size;
            pg.p->size_total_progress = info->size;
        }
        if (progress_flags & M_FS_PROGRESS_SIZE_CUR) {
            pg.p->size_current          = info->size;
            pg.p->size_current_progress = info->size;
        }
        if (progress_flags & M_FS_PROGRESS_COUNT) {
            pg.p->count_total = 1;
            pg.p->count       = 1;
        }
    }

    // A link is made anew at dst from its stored target, and the old one is removed only once the
    // new one exists.
    if (info->type == M_FS_TYPE_SYMLINK) {
        char *target = nullptr;
        res          = M_fs_path_readlink(&target, src);
        if (res == M_FS_ERROR_SUCCESS && target == nullptr)
            res = M_FS_ERROR_GENERIC;
        if (res == M_FS_ERROR_SUCCESS)
            res = M_fs_symlink(dst, target);
        if (res == M_FS_ERROR_SUCCESS && unlink(src) != 0)
            res = M_fs_error_from_syserr(errno);
        M_free(target);
    } else if (rename(src, dst) != 0) {
        res = M_fs_error_from_syserr(errno);
    }

    if (res == M_FS_ERROR_NOT_SAMEDEV) {
        /* Across devices: copy, and remove the source only once the copy
         * is complete. The copy cleans up after itself on failure. */
        M_fs_info_destroy(info);
        // The callback goes to M_fs_copy(), which builds its own progress object; the report
        // prepared above is not sent on this path.
        res = M_fs_copy(src, dst, mode, cb, progress_flags);
        if (res != M_FS_ERROR_SUCCESS) {
            res = M_FS_ERROR_GENERIC;
        } else {
            // The removal is silent, so the callback sees only the copying. If it fails, its error
            // is the result of the move although the copy is complete.
            progress none(nullptr, 0);
            res = delete_int(src, true, none);
        }
        M_free(src);
        M_free(dst);
        return res;
    }

    // The rename is already done at this point, so a false return from the callback changes the
    // result but undoes nothing.
    if (pg.cb != nullptr) {
        M_fs_progress_set_result(pg.p, res);
        if (!pg.cb(pg.p) && res == M_FS_ERROR_SUCCESS)
            res = M_FS_ERROR_CANCELED;
    }
    M_fs_info_destroy(info);
    M_free(src);
    M_free(dst);
    return res;
}

M_fs_error_t M_fs_delete(const char *path, bool remove_children, M_fs_progress_cb_t cb, uint32_t progress_flags)
{
    if (path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;
    char        *norm = nullptr;
    // Links are not resolved here, unlike in a copy: deleting a link must remove the link and
    // leave its target alone.
    M_fs_error_t res  = M_fs_path_norm(&norm, path, M_FS_PATH_NORM_HOME, M_FS_SYSTEM_AUTO);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    progress pg(cb, progress_flags);
    res = delete_int(norm, remove_children, pg);
    M_free(norm);
    return res;
}

} // extern "C"
