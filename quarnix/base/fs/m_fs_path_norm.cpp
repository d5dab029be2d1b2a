// Path normalisation: environment and home expansion, making absolute,
// collapsing "." and "..", and resolving symbolic links with loop detection.
#include <quarnix/base/m_fs.h>

#include "quarnix/base/fs/m_fs_int.hpp"

#include <cstdlib>
#include <unistd.h>

using namespace quarnix::fs_int;

namespace {

// The test in norm_int is strictly greater, so one call admits 25 strings: the first path and 24
// restarts after links. The next restart fails with M_FS_ERROR_LINK_LOOP.
constexpr size_t k_max_seen = 24;

// Windows has no root marker outside UNC paths, so an absolute component stands for the root there
// and ".." must not remove it.
bool is_drive(const char *c, M_fs_system_t type)
{
    return type == M_FS_SYSTEM_WINDOWS && M_fs_path_isabs(c, type);
}

// Environment expansion. A value is split into components so that "..",
// links and absolute values behave as the path they name.
M_fs_error_t expand_env(strvec &parts, M_fs_system_t type)
{
    bool any = false;
    for (size_t i = 0; i < parts.size(); i++) {
        if (parts.at(i)[0] == '$' || parts.at(i)[0] == '%')
            any = true;
    }
    // Without a component that starts with '$' or '%' the parts stay as they are, and the joining
    // and re-splitting below is skipped.
    if (!any)
        return M_FS_ERROR_SUCCESS;

    sbuf path;
    bool first = true;
    bool root  = !parts.empty() && parts.at(0)[0] == '\0';
    for (size_t i = 0; i < parts.size(); i++) {
        const char  *c   = parts.at(i);
        const size_t len = slen(c);
        const char  *name = nullptr;
        size_t       nlen = 0;
        if (c[0] == '$') {
            name = c + 1;
            nlen = len - 1;
        } else if (c[0] == '%' && len >= 2 && c[len - 1] == '%') {
            // Both signs are needed: "%TMP%" gives a name of 5 - 2 = 3 characters, while "%" or
            // "%a" stays literal text.
            name = c + 1;
            nlen = len - 2;
        }
        const char *piece = c;
        if (name != nullptr) {
            // A bare "$" or "%%" names no variable, so the component is dropped.
            if (nlen == 0)
                continue;
            char       *var = sdupn(name, nlen);
            const char *val = getenv(var);
            M_free(var);
            // An unset variable fails the whole path, whereas one set to an empty string merely
            // loses its component.
            if (val == nullptr)
                return M_FS_ERROR_GENERIC;
            if (val[0] == '\0')
                continue;
            piece = val;
        }
        if (i == 0 && root) {
            path.add_chr('/');
            first = false;
            continue;
        }
        if (!first)
            path.add_chr('/');
        path.add(piece);
        first = false;
    }

    /* Re-split: a value holding separators yields its own components. */
    const bool was_unc = type == M_FS_SYSTEM_WINDOWS && root;
    strvec     again;
    componentize(again, path.str(), M_FS_SYSTEM_UNIX);
    if (was_unc && (again.empty() || again.at(0)[0] != '\0'))
        again.insert_owned(0, sdupn("", 0));
    if (type == M_FS_SYSTEM_WINDOWS && !was_unc && !again.empty() && again.at(0)[0] == '\0') {
        /* No root marker outside of UNC paths for Windows. */
        strvec tmp;
        tmp.append_from(again, 1);
        parts.clear();
        parts.append_from(tmp, 0);
        return M_FS_ERROR_SUCCESS;
    }
    parts.clear();
    parts.append_from(again, 0);
    return M_FS_ERROR_SUCCESS;
}

// Expands variables, then "~", then the working directory, and last walks the components from left
// to right. At a link it splices in the target and calls itself on the whole new path, because the
// target may hold links or dots of its own. *out is written just on success.
M_fs_error_t norm_int(char **out, const char *path, uint32_t flags, M_fs_system_t type, strset &seen)
{
    if (out == nullptr || path == nullptr || path[0] == '\0')
        return M_FS_ERROR_INVALID;
    // Meeting the same string again means the links lead back to a path already tried; the size
    // limit also ends chains whose strings keep changing.
    if (seen.size() > k_max_seen || seen.contains(path))
        return M_FS_ERROR_LINK_LOOP;
    seen.insert(path);

    const size_t plen = slen(path);
    if (plen >= k_path_max)
        return M_FS_ERROR_NAMETOOLONG;

    char *work = sdupn(path, plen);
    if (type == M_FS_SYSTEM_WINDOWS) {
        for (char *p = work; *p != '\0'; p++) {
            if (*p == '/')
                *p = '\\';
        }
        // The cleared bit means a UNC path is never probed for links.
        if (M_fs_path_isunc(work))
            flags &= ~static_cast<uint32_t>(M_FS_PATH_NORM_RESOLVE_SYMLINK);
    }

    strvec parts;
    componentize(parts, work, type);
    M_free(work);
    if (parts.empty())
        return M_FS_ERROR_GENERIC;

    M_fs_error_t res = expand_env(parts, type);
    if (res != M_FS_ERROR_SUCCESS)
        return res;

    // Only a whole first component counts: "~/docs" becomes the home directory plus "docs", while
    // "~bob" is left alone.
    if ((flags & M_FS_PATH_NORM_HOME) && !parts.empty() && seq(parts.at(0), "~")) {
        char *home = M_fs_path_mac_home();
        if (home == nullptr)
            return M_FS_ERROR_GENERIC;
        strvec h;
        componentize(h, home, type);
        M_free(home);
        h.append_from(parts, 1);
        parts.clear();
        parts.append_from(h, 0);
    }

    if ((flags & M_FS_PATH_NORM_ABSOLUTE) && !parts.empty() && parts.at(0)[0] != '\0' &&
        !(type == M_FS_SYSTEM_WINDOWS && M_fs_path_isabs(parts.at(0), type))) {
        char buf[k_path_max];
        if (getcwd(buf, sizeof(buf)) == nullptr)
            return M_FS_ERROR_GENERIC;
        strvec c;
        componentize(c, buf, type);
        c.append_from(parts, 0);
        parts.clear();
        parts.append_from(c, 0);
    }

    strvec r;
    for (size_t i = 0; i < parts.size(); i++) {
        const char *c = parts.at(i);
        if (seq(c, "."))
            continue;
        if (seq(c, "..") && !(flags & M_FS_PATH_NORM_NOPARENT)) {
            // Leading ".." are kept in a relative path, as there is nothing to remove: "../../x"
            // stays, "a/../b" becomes "b" and "/../b" becomes "/b".
            if (r.empty()) {
                r.push("..");
            } else if (r.back()[0] == '\0' || is_drive(r.back(), type)) {
                /* Nothing above the root. */
            } else if (seq(r.back(), "..")) {
                r.push("..");
            } else {
                r.pop();
            }
            continue;
        }
        r.push(c);

        if (!(flags & M_FS_PATH_NORM_RESOLVE_SYMLINK))
            continue;
        char *sofar = join_parts(r, type);
        char *target = nullptr;
        res = readlink_int(&target, sofar, i + 1 == parts.size(), flags);
        M_free(sofar);
        if (res != M_FS_ERROR_SUCCESS)
            return res;
        if (target == nullptr)
            continue;

        strvec t;
        componentize(t, target, type);
        // An absolute target replaces all that was gathered; a relative one replaces just the
        // link's own name. For "/a/l/x" with l pointing to "../b" the next call gets "/a/../b/x"
        // and yields "/b/x".
        if (M_fs_path_isabs(target, type))
            r.clear();
        else
            r.pop();
        M_free(target);
        r.append_from(t, 0);
        r.append_from(parts, i + 1);
        char *next = join_parts(r, type);
        if (next == nullptr)
            next = sdup(".");
        res = norm_int(out, next, flags, type, seen);
        M_free(next);
        return res;
    }

    *out = r.empty() ? sdup(".") : join_parts(r, type);
    return M_FS_ERROR_SUCCESS;
}

} // namespace

extern "C" M_fs_error_t M_fs_path_norm(char **out, const char *path, uint32_t flags, M_fs_system_t sys_type)
{
    // Nulling *out first leaves the caller nothing to free after a failure. On success the string
    // belongs to the caller, who releases it with M_free.
    if (out == nullptr)
        return M_FS_ERROR_INVALID;
    *out = nullptr;
    strset seen;
    return norm_int(out, path, flags, sys_type, seen);
}
