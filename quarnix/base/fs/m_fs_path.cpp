// Result codes, the path model, joining and splitting.
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>

#include "quarnix/base/fs/m_fs_int.hpp"

#include <cerrno>
#include <cstdarg>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarnix::fs_int;

namespace quarnix::fs_int {

// Resolves the automatic choice to Unix; other values pass through unchanged.
M_fs_system_t sys_type(M_fs_system_t t) noexcept
{
    return t == M_FS_SYSTEM_AUTO ? M_FS_SYSTEM_UNIX : t;
}

bool is_unix(M_fs_system_t t) noexcept
{
    return t == M_FS_SYSTEM_AUTO || t == M_FS_SYSTEM_UNIX;
}

// Splits at both kinds of slash whatever the type, and drops empty pieces, so repeated and
// trailing separators vanish. A leading empty component marks the root: on Unix "/usr//lib/" gives
// "", "usr" and "lib", while "usr/lib" gives just the two names. join_parts relies on this marker.
void componentize(strvec &out, const char *path, M_fs_system_t type)
{
    out.clear();
    if (path == nullptr)
        return;
    const char *start = path;
    for (const char *p = path;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p > start)
                out.push_n(start, static_cast<size_t>(p - start));
            start = p + 1;
            if (*p == '\0')
                break;
        }
    }
    // The loop has dropped every empty piece, so the root marker has to be put in front
    // afterwards. For Windows only a UNC path gets it; a drive such as "C:" remains an ordinary
    // first component.
    if ((is_unix(type) && path[0] == '/') || (type == M_FS_SYSTEM_WINDOWS && M_fs_path_isunc(path)))
        out.insert_owned(0, sdupn("", 0));
}

// Reverses componentize. The result is a new string owned by the caller, or null when there are no
// parts to join.
char *join_parts(const strvec &parts, M_fs_system_t type, size_t n)
{
    if (n > parts.size())
        n = parts.size();
    if (n == 0)
        return nullptr;

    const bool windows = type == M_FS_SYSTEM_WINDOWS;
    const char sep     = M_fs_path_get_system_sep(type);

    /* Empty components other than the first are dropped. */
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        if (i == 0 || parts.at(i)[0] != '\0')
            kept++;
    }
    const bool first_empty = parts.at(0)[0] == '\0';
    // A lone root marker has no following part to bring a separator, so the loop below would
    // produce an empty string.
    if (kept == 1 && first_empty)
        return sdup(windows ? "\\\\" : "/");

    sbuf out;
    // For "", "srv" and "share" this writes the first backslash and the loop writes the second
    // before "srv", giving \\srv\share.
    if (windows && first_empty)
        out.add_chr(sep); /* UNC: a second empty component in front */
    bool first = true;
    for (size_t i = 0; i < n; i++) {
        const char *c = parts.at(i);
        if (i != 0 && c[0] == '\0')
            continue;
        if (!first)
            out.add_chr(sep);
        out.add(c);
        first = false;
    }
    // A drive on its own needs its trailing separator: "C:" becomes "C:\".
    if (windows && kept == 1 && M_fs_path_isabs(parts.at(0), type))
        out.add_chr(sep);
    return out.finish();
}

// Anything that is not a pipe, directory or link counts as a file, sockets and devices included.
M_fs_type_t type_from_mode(mode_t mode) noexcept
{
    if (S_ISFIFO(mode))
        return M_FS_TYPE_PIPE;
    if (S_ISDIR(mode))
        return M_FS_TYPE_DIR;
    if (S_ISLNK(mode))
        return M_FS_TYPE_SYMLINK;
    return M_FS_TYPE_FILE;
}

// Success with out left null means that no link target was read, so callers must look at out as
// well as at the result.
M_fs_error_t readlink_int(char **out, const char *path, bool last, uint32_t flags)
{
    if (out == nullptr || path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;
    *out = nullptr;

    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return M_FS_ERROR_SUCCESS;

    char    buf[k_path_max];
    // readlink writes no terminator and returns the length instead; sdupn adds the NUL.
    ssize_t n = readlink(path, buf, sizeof(buf) - 1);
    if (n >= 0) {
        *out = sdupn(buf, static_cast<size_t>(n));
        return M_FS_ERROR_SUCCESS;
    }
    // Keeps errno before any later call can change it.
    const int err = errno;
    // EINVAL means the path is not a link, which is the same outcome as the early return above.
    if (err == EINVAL)
        return M_FS_ERROR_SUCCESS;
    if (err == ENOENT) {
        // The last argument selects the flag that decides whether a missing path is an error: one
        // covers the final component, the other those before it.
        if ((!last && (flags & M_FS_PATH_NORM_SYMLINKS_FAILDNE)) ||
            (last && (flags & M_FS_PATH_NORM_SYMLINKS_FAILDNELAST)))
            return M_FS_ERROR_DNE;
        return M_FS_ERROR_SUCCESS;
    }
    return M_fs_error_from_syserr(err);
}

} // namespace quarnix::fs_int

namespace {

// Splits into directory and name (either output may be NULL).
void path_split(const char *path, char **dir, char **name, M_fs_system_t type)
{
    char *d = nullptr;
    char *n = nullptr;
    // An empty path has the directory "." and no name.
    if (path == nullptr || path[0] == '\0') {
        d = sdup(".");
    } else {
        strvec parts;
        componentize(parts, path, type);
        if (!parts.empty()) {
            n = sdup(parts.back());
            parts.pop();
            // Popping the only component of an absolute path would lose the root, so it goes back:
            // "/" yields directory "/" and no name. push_owned takes over n, which must then be
            // cleared or it would be freed twice.
            if (parts.empty() && M_fs_path_isabs(path, type)) {
                parts.push_owned(n);
                n = nullptr;
            }
        }
        if (n != nullptr && n[0] == '\0') {
            M_free(n);
            n = nullptr;
        }
        // "/usr/lib" leaves "" and "usr", joined to "/usr"; "/usr" leaves only the marker and
        // gives "/". A bare name leaves nothing, so the directory is null.
        d = join_parts(parts, type);
    }
    // A half the caller did not ask for is released here, which lets dirname and basename share
    // this function.
    if (dir != nullptr)
        *dir = d;
    else
        M_free(d);
    if (name != nullptr)
        *name = n;
    else
        M_free(n);
}

void list_to_vec(strvec &v, const M_list_str_t *l)
{
    const size_t n = M_list_str_len(l);
    for (size_t i = 0; i < n; i++)
        v.push(M_list_str_at(l, i));
}

} // namespace

extern "C" {

// Expects a positive errno value, which callers read right after the failing call. Numbers without
// a case of their own become M_FS_ERROR_GENERIC.
M_fs_error_t M_fs_error_from_syserr(int err)
{
    switch (err) {
        case 0: return M_FS_ERROR_SUCCESS;
        case E2BIG:
        case ENOSYS: return M_FS_ERROR_INVALID;
        case EPERM:
        case EACCES: return M_FS_ERROR_PERMISSION;
        case ENOTSUP: return M_FS_ERROR_NOT_SUPPORTED;
        case EIO: return M_FS_ERROR_IO;
        case ESPIPE: return M_FS_ERROR_SEEK;
        case EROFS: return M_FS_ERROR_READONLY;
        case EDQUOT: return M_FS_ERROR_QUOTA;
        case ENOENT: return M_FS_ERROR_DNE;
        case ENAMETOOLONG: return M_FS_ERROR_NAMETOOLONG;
        case EEXIST: return M_FS_ERROR_FILE_EXISTS;
        case EFBIG: return M_FS_ERROR_FILE_2BIG;
        case ENFILE:
        case EMFILE: return M_FS_ERROR_FILE_2MANY;
        case EISDIR: return M_FS_ERROR_ISDIR;
        case ENOTDIR: return M_FS_ERROR_NOTDIR;
        case ENOTEMPTY: return M_FS_ERROR_DIR_NOTEMPTY;
        case ELOOP: return M_FS_ERROR_LINK_LOOP;
        case EMLINK: return M_FS_ERROR_LINK_2MANY;
        case EXDEV: return M_FS_ERROR_NOT_SAMEDEV;
        default: return M_FS_ERROR_GENERIC;
    }
}

M_fs_system_t M_fs_path_get_system_type(M_fs_system_t t)
{
    return sys_type(t);
}

char M_fs_path_get_system_sep(M_fs_system_t t)
{
    return t == M_FS_SYSTEM_WINDOWS ? '\\' : '/';
}

size_t M_fs_path_get_path_max(M_fs_system_t t)
{
    (void)t;
    return k_path_max;
}

// For Windows a colon in second place is enough, so "C:dir" counts as absolute too. Reading p[1]
// stays inside the string because p[0] is known not to be NUL.
bool M_fs_path_isabs(const char *p, M_fs_system_t t)
{
    if (p == nullptr || p[0] == '\0')
        return false;
    if (is_unix(t))
        return p[0] == '/';
    if (t == M_FS_SYSTEM_WINDOWS)
        return M_fs_path_isunc(p) || p[1] == ':';
    return false;
}

bool M_fs_path_isunc(const char *p)
{
    return p != nullptr && p[0] == '\\' && p[1] == '\\';
}

// Returns a list the caller owns; a null path gives an empty list, not null.
M_list_str_t *M_fs_path_componentize_path(const char *path, M_fs_system_t t)
{
    strvec parts;
    componentize(parts, path, t);
    M_list_str_t *l = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < parts.size(); i++)
        M_list_str_insert(l, parts.at(i));
    return l;
}

char *M_fs_path_join_parts(const M_list_str_t *path, M_fs_system_t t)
{
    if (path == nullptr || M_list_str_len(path) == 0)
        return nullptr;
    strvec parts;
    list_to_vec(parts, path);
    return join_parts(parts, t);
}

// Needs exactly num arguments of type const char *. A null argument is stored as an empty part: in
// first place it acts as the root marker, elsewhere it is dropped.
char *M_fs_path_join_vparts(M_fs_system_t t, size_t num, ...)
{
    strvec  parts;
    va_list ap;
    va_start(ap, num);
    for (size_t i = 0; i < num; i++)
        parts.push(va_arg(ap, const char *));
    va_end(ap);
    return join_parts(parts, t);
}

// An absolute p2 replaces p1 altogether. The texts are not split into components, so existing
// repeated separators stay as they are.
char *M_fs_path_join(const char *p1, const char *p2, M_fs_system_t t)
{
    if (t == M_FS_SYSTEM_AUTO)
        t = M_FS_SYSTEM_UNIX;
    if (M_fs_path_isabs(p2, t))
        return sdup(p2);
    const size_t l1 = slen(p1);
    const size_t l2 = slen(p2);
    const char   sep = M_fs_path_get_system_sep(t);
    sbuf         out;
    out.add(p1, l1);
    // A separator goes in only between two non-empty texts and only if p1 does not end with one:
    // "/a" and "/a/" joined with "b" both give "/a/b".
    if (l1 > 0 && l2 > 0 && p1[l1 - 1] != sep)
        out.add_chr(sep);
    out.add(p2, l2);
    return out.finish();
}

// A relative link target counts from the directory holding the link: "/a", "l" and "../b" give
// "/a/../b". The ".." is kept, as nothing is normalised here.
char *M_fs_path_join_resolved(const char *path, const char *part, const char *resolved_name, M_fs_system_t t)
{
    if (slen(path) == 0 && slen(part) == 0 && slen(resolved_name) == 0)
        return nullptr;
    if (M_fs_path_isabs(resolved_name, t))
        return sdup(resolved_name);
    char *full = M_fs_path_join(path, part, t);
    char *dir  = M_fs_path_dirname(full, t);
    char *r    = M_fs_path_join(dir, resolved_name, t);
    M_free(dir);
    M_free(full);
    return r;
}

char *M_fs_path_dirname(const char *path, M_fs_system_t t)
{
    char *dir = nullptr;
    path_split(path, &dir, nullptr, t);
    return dir;
}

char *M_fs_path_basename(const char *path, M_fs_system_t t)
{
    char *name = nullptr;
    path_split(path, nullptr, &name, t);
    return name;
}

// Judges the last component alone: "/home/.cfg/" is hidden, "/.cfg/a" is not. For "/" that
// component is the empty root marker, which gives false.
bool M_fs_path_ishidden(const char *path, const M_fs_info_t *info)
{
    (void)info;
    if (path == nullptr || path[0] == '\0')
        return false;
    strvec parts;
    componentize(parts, path, M_FS_SYSTEM_AUTO);
    return !parts.empty() && parts.back()[0] == '.';
}

M_fs_error_t M_fs_path_readlink(char **out, const char *path)
{
    return readlink_int(out, path, true, M_FS_PATH_NORM_SYMLINKS_FAILDNELAST);
}

M_fs_error_t M_fs_path_get_cwd(char **cwd)
{
    if (cwd == nullptr)
        return M_FS_ERROR_INVALID;
    *cwd = nullptr;
    char buf[k_path_max + 1];
    // A directory too long for the buffer fails with ERANGE, which M_fs_error_from_syserr reports
    // as M_FS_ERROR_GENERIC.
    if (getcwd(buf, sizeof(buf)) == nullptr)
        return M_fs_error_from_syserr(errno);
    *cwd = sdup(buf);
    return M_FS_ERROR_SUCCESS;
}

// The working directory belongs to the whole process, so this changes how relative paths resolve
// in every thread.
M_fs_error_t M_fs_path_set_cwd(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;
    if (chdir(path) != 0)
        return M_fs_error_from_syserr(errno);
    return M_FS_ERROR_SUCCESS;
}

// Normalising with the home flag deals with the leading tilde. The caller frees the result, and a
// failure gives null.
char *M_fs_path_user_confdir(M_fs_system_t t)
{
    char *out = nullptr;
    if (M_fs_path_norm(&out, "~/Library/Application Support/", M_FS_PATH_NORM_HOME, t) != M_FS_ERROR_SUCCESS)
        return nullptr;
    return out;
}

char *M_fs_path_tmpdir(M_fs_system_t t)
{
    char *tmp = M_fs_path_mac_tmpdir();
    if (tmp == nullptr)
        return nullptr;
    char *out = nullptr;
    M_fs_error_t res = M_fs_path_norm(&out, tmp, M_FS_PATH_NORM_ABSOLUTE, t);
    // Freed before the result is tested, so both exits below release it.
    M_free(tmp);
    if (res != M_FS_ERROR_SUCCESS)
        return nullptr;
    return out;
}

size_t M_fs_unx_getpw_r_size(void)
{
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to report. The comparison is signed, so -1 also
    // yields 16384, and the cast sees only values from 16384 upwards.
    return n < 16384 ? 16384 : static_cast<size_t>(n);
}

// Uses the same lower bound as the user variant; info_from_stat takes the larger of the two for
// its shared buffer.
size_t M_fs_unx_getgr_r_size(void)
{
    long n = sysconf(_SC_GETGR_R_SIZE_MAX);
    return n < 16384 ? 16384 : static_cast<size_t>(n);
}

} // extern "C"
