// Directory walker: filters, patterns, recursion, link following and loop
// protection.
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>

#include "quarnix/base/fs/m_fs_int.hpp"

#include <dirent.h>

using namespace quarnix::fs_int;

namespace {

// Used for the starting path and for each directory entered. Links are resolved so that two routes
// to one directory give the same string in walk_ctx::dirs.
constexpr uint32_t k_norm_walk = M_FS_PATH_NORM_ABSOLUTE | M_FS_PATH_NORM_RESOLVE_SYMLINK |
                                 M_FS_PATH_NORM_SYMLINKS_FAILDNE | M_FS_PATH_NORM_SYMLINKS_FAILDNELAST |
                                 M_FS_PATH_NORM_HOME;

// skipped comes from walk_dir under M_FS_DIR_WALK_FILTER_AS_SET for a directory already seen;
// create_entry then goes on without reporting it. stop travels up through every level and ends the
// walk.
enum class step { go_on, stop, skipped };

// One object is shared by all levels of the recursion between walk_dir and create_entry.
struct walk_ctx {
    const char        *walked; /* the normalised walked path */
    const char        *pattern;
    uint32_t           filter;
    M_fs_dir_walk_cb_t cb;
    void              *thunk;
    // Resolved paths of directories. Normally these are the ones being walked right now, so a
    // repeat means a loop; under AS_SET they stay for the whole walk, so a repeat means already
    // seen.
    strset             dirs;
    // Normalised link targets already followed. They are never removed, so each target is followed
    // once per walk.
    strset             links;
    // Full paths of non-directories already reported, filled just under AS_SET.
    strset             files;
};

uint32_t type_bit(M_fs_type_t t)
{
    switch (t) {
        case M_FS_TYPE_FILE: return M_FS_DIR_WALK_FILTER_FILE;
        case M_FS_TYPE_DIR: return M_FS_DIR_WALK_FILTER_DIR;
        case M_FS_TYPE_PIPE: return M_FS_DIR_WALK_FILTER_PIPE;
        case M_FS_TYPE_SYMLINK: return M_FS_DIR_WALK_FILTER_SYMLINK;
        // A type without a bit matches no filter, so such an entry is never reported.
        default: return 0;
    }
}

// a + "/" + b, leaving out empty parts.
char *join2(const char *a, const char *b)
{
    const size_t la = slen(a);
    const size_t lb = slen(b);
    if (la == 0)
        return sdupn(b != nullptr ? b : "", lb);
    if (lb == 0)
        return sdupn(a, la);
    const bool sep = a[la - 1] != '/';
    // Two extra bytes: one for the slash and one for the terminator.
    char      *r   = static_cast<char *>(M_malloc(la + lb + 2));
    M_mem_copy(r, a, la);
    size_t o = la;
    if (sep)
        r[o++] = '/';
    M_mem_copy(r + o, b, lb);
    r[o + lb] = '\0';
    return r;
}

bool inside(const char *path, const char *root)
{
    const size_t lr = slen(root);
    if (!starts_with(path, root))
        return false;
    // A matching prefix must end at a component boundary: for root /a/b, /a/b/c is inside but
    // /a/bc is not. The last test covers a root that itself ends in a slash, such as "/".
    return path[lr] == '\0' || path[lr] == '/' || (lr > 0 && root[lr - 1] == '/');
}

M_fs_error_t read_info(M_fs_info_t **info, const char *full, M_fs_type_t type, uint32_t filter)
{
    // Links and unknown types are read without following, so that a link is seen as a link and not
    // as what it points to.
    const uint32_t flags = ((filter & M_FS_DIR_WALK_FILTER_READ_INFO_FULL) ? 0 : M_FS_PATH_INFO_FLAGS_BASIC) |
                           ((filter & k_walk_tolerant_info) ? k_info_tolerant : 0) |
                           ((type == M_FS_TYPE_SYMLINK || type == M_FS_TYPE_UNKNOWN)
                                ? 0
                                : M_FS_PATH_INFO_FLAGS_FOLLOW_SYMLINKS);
    struct stat  st;
    int64_t      btime = 0;
    M_fs_error_t res   = stat_path(full, (flags & M_FS_PATH_INFO_FLAGS_FOLLOW_SYMLINKS) != 0, &st, &btime);
    if (res != M_FS_ERROR_SUCCESS)
        return res;
    return info_from_stat(info, &st, btime, flags);
}

// Fills an entry; takes info over.
M_fs_dir_entry_t *fill_entry(const char *full, const char *rel, const char *name, M_fs_type_t type,
                             M_fs_info_t *info, uint32_t filter)
{
    const bool keep = (filter & (M_FS_DIR_WALK_FILTER_READ_INFO_BASIC | M_FS_DIR_WALK_FILTER_READ_INFO_FULL)) != 0;
    // Info is also read when it is not wanted in the entry but the type is unknown, as the type is
    // taken from it.
    if (info == nullptr && (keep || type == M_FS_TYPE_UNKNOWN)) {
        if (read_info(&info, full, type, filter) != M_FS_ERROR_SUCCESS)
            info = nullptr;
    }
    if (type == M_FS_TYPE_UNKNOWN && info != nullptr)
        type = info->type;

    M_fs_dir_entry_t *e = M_fs_dir_entry_create();
    e->type             = type;
    e->hidden           = name != nullptr && name[0] == '.';
    e->name             = sdup(rel != nullptr ? rel : "");
    // A failed readlink is ignored; the entry is still delivered.
    if (type == M_FS_TYPE_SYMLINK)
        (void)M_fs_path_readlink(&e->resolved_name, full);
    // Info read just to learn the type is freed, so callers see info only when a READ_INFO flag
    // asked for it.
    if (keep)
        e->info = info;
    else
        M_fs_info_destroy(info);
    return e;
}

// Last component of a path.
const char *last_name(const char *path)
{
    const char *n = path;
    for (const char *p = path; *p != '\0'; p++) {
        // A slash at the very end does not start a component, so "/a/b/" gives "b/" and not an
        // empty string.
        if (*p == '/' && p[1] != '\0')
            n = p + 1;
    }
    return n;
}

step walk_dir(walk_ctx &c, const char *root, const char *rel_dir);

// Decides what happens to one name: skip it, follow it, descend into it, report it. root stays
// fixed while rel_dir grows, and the reported name is relative to root. Contents are visited
// before the directory itself is reported.
step create_entry(walk_ctx &c, const char *root, const char *rel_dir, const char *name, M_fs_type_t type)
{
    if (seq(name, ".") || seq(name, ".."))
        return step::go_on;
    // A hidden directory left out here is not descended into either.
    if (name[0] == '.' && !(c.filter & M_FS_DIR_WALK_FILTER_HIDDEN))
        return step::go_on;

    char *rel  = join2(rel_dir, name);
    char *full = join2(root, rel);
    auto  done = [&](step s) {
        M_free(rel);
        M_free(full);
        return s;
    };

    // The path must lie within the walked one. M_FS_DIR_WALK_FILTER_JAIL_FAIL ends the whole walk
    // on the first path outside, while JAIL_SKIP just passes over it; FAIL wins if both are set.
    if (c.filter & (M_FS_DIR_WALK_FILTER_JAIL_FAIL | M_FS_DIR_WALK_FILTER_JAIL_SKIP)) {
        char *abs = nullptr;
        if (M_fs_path_norm(&abs, full, M_FS_PATH_NORM_ABSOLUTE, M_FS_SYSTEM_AUTO) != M_FS_ERROR_SUCCESS ||
            !inside(abs, c.walked)) {
            M_free(abs);
            return done((c.filter & M_FS_DIR_WALK_FILTER_JAIL_FAIL) ? step::stop : step::go_on);
        }
        M_free(abs);
    }

    M_fs_info_t *info = nullptr;
    if ((c.filter & (M_FS_DIR_WALK_FILTER_READ_INFO_BASIC | M_FS_DIR_WALK_FILTER_READ_INFO_FULL)) ||
        type == M_FS_TYPE_UNKNOWN) {
        // An entry whose info can't be read, for instance because it vanished meanwhile, is left
        // out and the walk goes on.
        if (read_info(&info, full, type, c.filter) != M_FS_ERROR_SUCCESS)
            return done(step::go_on);
        if (type == M_FS_TYPE_UNKNOWN)
            type = info->type;
    }
    // Captures info by reference, so it frees whatever info points to at the time of the call.
    auto drop = [&](step s) {
        M_fs_info_destroy(info);
        return done(s);
    };
    if (type == M_FS_TYPE_UNKNOWN)
        return drop(step::go_on);

    const bool reported = (type_bit(type) & c.filter) != 0;
    // The pattern is tested just for types the caller asked for. With "*.txt" and directories not
    // requested, "docs" is still descended into; with directories requested, it fails the pattern
    // and is passed over with its contents.
    if (reported) {
        const bool match = (c.filter & M_FS_DIR_WALK_FILTER_CASECMP) ? M_str_case_pattern_match(c.pattern, name)
                                                                      : M_str_pattern_match(c.pattern, name);
        if (!match)
            return drop(step::go_on);
    }

    if ((c.filter & M_FS_DIR_WALK_FILTER_FOLLOWSYMLINK) && type == M_FS_TYPE_SYMLINK) {
        char *target = nullptr;
        if (M_fs_path_readlink(&target, full) == M_FS_ERROR_SUCCESS && target != nullptr) {
            char *abs_target = M_fs_path_join_resolved(root, rel, target, M_FS_SYSTEM_AUTO);
            char *norm       = nullptr;
            // The insert comes last in the condition, so a target is recorded once it is fully
            // normalised, and a target recorded before is not followed again.
            if (abs_target != nullptr &&
                M_fs_path_norm(&norm, abs_target, M_FS_PATH_NORM_ABSOLUTE | M_FS_PATH_NORM_HOME, M_FS_SYSTEM_AUTO) ==
                    M_FS_ERROR_SUCCESS &&
                c.links.insert(norm)) {
                char *parent = M_fs_path_dirname(norm, M_FS_SYSTEM_AUTO);
                char *tname  = M_fs_path_basename(norm, M_FS_SYSTEM_AUTO);
                step  s      = step::go_on;
                if (parent != nullptr && tname != nullptr) {
                    // A target directly in the walked directory is named as if found there, so it
                    // gets no directory prefix.
                    if (seq(parent, c.walked)) {
                        s = create_entry(c, c.walked, "", tname, M_FS_TYPE_UNKNOWN);
                    } else {
                        // Elsewhere the target's own parent becomes the prefix: for /x/y/z the
                        // root is /x, the relative directory y and the reported name y/z. The
                        // unknown type makes create_entry read the real one, so a chain of links
                        // is followed step by step.
                        char *above = M_fs_path_dirname(parent, M_FS_SYSTEM_AUTO);
                        char *pname = M_fs_path_basename(parent, M_FS_SYSTEM_AUTO);
                        s           = create_entry(c, above != nullptr ? above : "/", pname != nullptr ? pname : "",
                                                   tname, M_FS_TYPE_UNKNOWN);
                        M_free(above);
                        M_free(pname);
                    }
                }
                M_free(parent);
                M_free(tname);
                // The strings of this branch are freed by hand, because drop knows just info, rel
                // and full.
                if (s == step::stop) {
                    M_free(norm);
                    M_free(abs_target);
                    M_free(target);
                    return drop(step::stop);
                }
            }
            M_free(norm);
            M_free(abs_target);
        }
        M_free(target);
    }

    if ((c.filter & M_FS_DIR_WALK_FILTER_RECURSE) && type == M_FS_TYPE_DIR) {
        // Runs before the callback below, so a caller that deletes what it is given meets a
        // directory after its contents.
        const step s = walk_dir(c, root, rel);
        if (s == step::stop)
            return drop(step::stop);
        if (s == step::skipped)
            return drop(step::go_on);
    }

    if (!reported)
        return drop(step::go_on);
    // Directories are left out of this test because walk_dir already keeps track of them through
    // c.dirs.
    if ((c.filter & M_FS_DIR_WALK_FILTER_AS_SET) && type != M_FS_TYPE_DIR && !c.files.insert(full))
        return drop(step::go_on);

    M_fs_dir_entry_t *e = fill_entry(full, rel, name, type, info, c.filter);
    // The entry owns the info now, so the pointer is cleared and the exit goes through done
    // instead of drop.
    info                = nullptr;
    // The callback receives ownership of the entry; returning false ends the walk.
    const bool more     = c.cb(c.walked, e, M_FS_ERROR_SUCCESS, c.thunk);
    return done(more ? step::go_on : step::stop);
}

step walk_dir(walk_ctx &c, const char *root, const char *rel_dir)
{
    char *joined = join2(root, rel_dir);
    char *full   = nullptr;
    // A directory that can't be resolved is passed over without ending the walk.
    if (M_fs_path_norm(&full, joined, k_norm_walk, M_FS_SYSTEM_AUTO) != M_FS_ERROR_SUCCESS) {
        M_free(joined);
        return step::go_on;
    }

    // The resolved path is already present. Under AS_SET the directory was handled before;
    // otherwise it is an ancestor of itself, as with a link pointing back up, and the callback is
    // told with M_FS_ERROR_LINK_LOOP instead of descending forever.
    if (!c.dirs.insert(full)) {
        step s = step::go_on;
        if (c.filter & M_FS_DIR_WALK_FILTER_AS_SET) {
            s = step::skipped;
        } else {
            M_fs_dir_entry_t *e = fill_entry(joined, rel_dir, last_name(joined), M_FS_TYPE_DIR, nullptr, c.filter);
            if (!c.cb(c.walked, e, M_FS_ERROR_LINK_LOOP, c.thunk))
                s = step::stop;
        }
        M_free(joined);
        M_free(full);
        return s;
    }
    M_free(joined);

    step s = step::go_on;
    // A directory that can't be opened yields no contents and no error; create_entry may still
    // report the directory itself.
    DIR *d = opendir(full);
    if (d != nullptr) {
        for (;;) {
            struct dirent *de = readdir(d);
            if (de == nullptr)
                break;
            M_fs_type_t type;
            // The type comes from the directory record, which saves a stat per entry. File systems
            // that don't supply it give DT_UNKNOWN, and create_entry then reads the info. Sockets
            // and devices land in the default and count as files.
            switch (de->d_type) {
                case DT_FIFO: type = M_FS_TYPE_PIPE; break;
                case DT_DIR: type = M_FS_TYPE_DIR; break;
                case DT_LNK: type = M_FS_TYPE_SYMLINK; break;
                case DT_UNKNOWN: type = M_FS_TYPE_UNKNOWN; break;
                default: type = M_FS_TYPE_FILE; break;
            }
            if (create_entry(c, root, rel_dir, de->d_name, type) == step::stop) {
                s = step::stop;
                break;
            }
        }
        closedir(d);
    }
    // Leaving the directory takes it out of the set, so it can be reached again by another route
    // that is not a loop.
    if (!(c.filter & M_FS_DIR_WALK_FILTER_AS_SET))
        c.dirs.remove(full);
    M_free(full);
    return s;
}

// Loop reports are freed and dropped, so the resulting list holds just normal entries. It returns
// true in both cases and so never stops the walk.
bool entries_appender(const char *path, M_fs_dir_entry_t *entry, M_fs_error_t res, void *thunk)
{
    (void)path;
    if (res != M_FS_ERROR_SUCCESS) {
        M_fs_dir_entry_destroy(entry);
        return true;
    }
    M_fs_dir_entries_insert(static_cast<M_fs_dir_entries_t *>(thunk), entry);
    return true;
}

bool strs_appender(const char *path, M_fs_dir_entry_t *entry, M_fs_error_t res, void *thunk)
{
    (void)path;
    const char *name = M_fs_dir_entry_get_name(entry);
    if (res == M_FS_ERROR_SUCCESS && name != nullptr && name[0] != '\0') {
        auto *list = static_cast<M_list_str_t *>(thunk);
        // Directories get a trailing separator, as the plain string list has no other way to show
        // the type.
        if (M_fs_dir_entry_get_type(entry) == M_FS_TYPE_DIR) {
            sbuf b;
            b.add(name);
            b.add_chr(M_fs_path_get_system_sep(M_FS_SYSTEM_AUTO));
            M_list_str_insert(list, b.str());
        } else {
            M_list_str_insert(list, name);
        }
    }
    // Only the name is needed, and the callback owns the entry, so it is freed on every path.
    M_fs_dir_entry_destroy(entry);
    return true;
}

} // namespace

extern "C" {

void M_fs_dir_walk(const char *path, const char *pattern, uint32_t filter, M_fs_dir_walk_cb_t cb, void *thunk)
{
    if (path == nullptr || path[0] == '\0' || cb == nullptr)
        return;
    char *norm = nullptr;
    if (M_fs_path_norm(&norm, path, k_norm_walk, M_FS_SYSTEM_AUTO) != M_FS_ERROR_SUCCESS)
        return;
    // A missing or empty pattern matches everything. The walked path enters c.dirs through the
    // first walk_dir call, so a link back to it is caught as a loop.
    walk_ctx c{norm, (pattern == nullptr || pattern[0] == '\0') ? "*" : pattern, filter, cb, thunk, {}, {}, {}};
    (void)walk_dir(c, norm, "");
    M_free(norm);
}

M_fs_dir_entries_t *M_fs_dir_walk_entries(const char *path, const char *pattern, uint32_t filter)
{
    M_fs_dir_entries_t *d = M_fs_dir_entries_create();
    M_fs_dir_walk(path, pattern, filter, entries_appender, d);
    // A bad path and a walk without matches both give null, so the caller can't tell them apart
    // here.
    if (M_fs_dir_entries_len(d) == 0) {
        M_fs_dir_entries_destroy(d);
        return nullptr;
    }
    return d;
}

M_list_str_t *M_fs_dir_walk_strs(const char *path, const char *pattern, uint32_t filter)
{
    M_list_str_t *l = M_list_str_create(M_LIST_STR_NONE);
    M_fs_dir_walk(path, pattern, filter, strs_appender, l);
    if (M_list_str_len(l) == 0) {
        M_list_str_destroy(l);
        return nullptr;
    }
    return l;
}

M_fs_dir_entry_t *M_fs_dir_walk_fill_entry(const char *full_path, const char *rel_path, M_fs_type_t type,
                                           M_fs_info_t *info, uint32_t filter)
{
    // info is taken over even on this failure, so the caller never frees it.
    if (full_path == nullptr || full_path[0] == '\0') {
        M_fs_info_destroy(info);
        return nullptr;
    }
    return fill_entry(full_path, rel_path, last_name(full_path), type, info, filter);
}

} // extern "C"
