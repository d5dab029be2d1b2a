// The user's home and temporary directories: $HOME (else the password
// database) and $TMPDIR (else "/tmp/").
#include <quarnix/base/m_fs.h>

#include "quarnix/base/fs/m_fs_int.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

using namespace quarnix::fs_int;

extern "C" {

// Returns a copy the caller frees, or null when neither source gives a directory. An empty HOME
// counts as unset.
char *M_fs_path_mac_home(void)
{
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return sdup(home);

    const size_t   size = M_fs_unx_getpw_r_size();
    char          *buf  = static_cast<char *>(M_malloc(size));
    struct passwd  pw;
    struct passwd *res = nullptr;
    char          *out = nullptr;
    // pw_dir points into buf, so it is duplicated before buf is freed.
    if (getpwuid_r(getuid(), &pw, buf, size, &res) == 0 && res != nullptr && pw.pw_dir != nullptr &&
        pw.pw_dir[0] != '\0')
        out = sdup(pw.pw_dir);
    M_free(buf);
    return out;
}

// The fallback is duplicated too, so the caller can free either result alike.
char *M_fs_path_mac_tmpdir(void)
{
    const char *tmp = getenv("TMPDIR");
    if (tmp != nullptr && tmp[0] != '\0')
        return sdup(tmp);
    return sdup("/tmp/");
}

} // extern "C"
