// Bundle, home, vendor identifier and atomic writes for hosts on Linux.
#include "platform/m_host.hpp"

#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/thread/m_thread.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnix::platform::host {
namespace {

// Supplies the bundle directory, a lasting vendor identifier and whole-file replacement on Linux.
// The bundle path set by the host lives in g_bundle behind a mutex made on first use, and callers
// get their own copies of it. The identifier lives only on disk: vendor_id() reads it, or else
// makes a random one, writes it through write_atomic() under a private name and then claims the
// real name with a hard link. Whatever the file holds afterwards is the answer, so competing
// processes end with the same text.
M_thread_once_t   g_once  = M_THREAD_ONCE_STATIC_INITIALIZER;
M_thread_mutex_t *g_mutex = nullptr;
char             *g_bundle = nullptr;

void make_mutex(uint64_t) { g_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE); }

M_thread_mutex_t *mutex()
{
    M_thread_once(&g_once, make_mutex, 0);
    return g_mutex;
}

char *program_dir()
{
    char *exe = nullptr;
    if (M_fs_path_readlink(&exe, "/proc/self/exe") != M_FS_ERROR_SUCCESS || exe == nullptr)
        return nullptr;
    char *dir = M_fs_path_dirname(exe, M_FS_SYSTEM_AUTO);
    M_free(exe);
    return dir;
}

constexpr size_t k_uuid_len = 36;

// Checks exactly len bytes, so the text needs no terminator. Hex digits of either case pass, and
// the dashes must stand at 8, 13, 18 and 23.
bool is_uuid(const char *s, size_t len)
{
    if (len != k_uuid_len)
        return false;
    for (size_t i = 0; i < len; i++) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !M_chr_ishex(s[i]))
            return false;
    }
    return true;
}

char *new_uuid()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof(b)) != 1)
        return nullptr;
    // Only the top four bits change: 0xA7 becomes 0x47, so the third group starts with the digit
    // 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    // The top two bits become binary 10: 0xE5 becomes 0xA5.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    char *out = nullptr;
    M_asprintf(&out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3],
               b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

char *id_path()
{
    char *out = nullptr;
    if (M_fs_path_norm(&out, "~/Library/Application Support/.zorvane-vendor-id", M_FS_PATH_NORM_HOME,
                       M_FS_SYSTEM_AUTO) != M_FS_ERROR_SUCCESS)
        return nullptr;
    return out;
}

// Folders made for the identifier (the user's "Library" folders) are their
// owner's alone whatever the umask, as the library's others are.
void make_private_dirs(const char *dir)
{
    M_fs_perms_t *perms = M_fs_perms_create();
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_READ | M_FS_PERMS_MODE_WRITE | M_FS_PERMS_MODE_EXEC,
                        M_FS_PERMS_WHO_USER, M_FS_PERMS_TYPE_EXACT);
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_NONE, M_FS_PERMS_WHO_GROUP, M_FS_PERMS_TYPE_EXACT);
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_NONE, M_FS_PERMS_WHO_OTHER, M_FS_PERMS_TYPE_EXACT);
    M_fs_dir_mkdir(dir, true, perms);
    M_fs_perms_destroy(perms);
}

// The identifier kept in the file, or NULL.
char *read_id(const char *path)
{
    unsigned char *buf = nullptr;
    size_t         len = 0;
    // The limit lies above the 36 characters of a UUID, so a longer file shows its excess and is
    // refused instead of being cut to fit. One trailing newline gives 37 bytes and fails too.
    if (M_fs_file_read_bytes(path, 64, &buf, &len) != M_FS_ERROR_SUCCESS)
        return nullptr;
    char *out = nullptr;
    if (buf != nullptr && is_uuid(reinterpret_cast<const char *>(buf), len))
        out = M_strdup_max(reinterpret_cast<const char *>(buf), len);
    M_free(buf);
    return out;
}

} // namespace

void set_bundle_dir(const char *dir)
{
    M_thread_mutex_lock(mutex());
    M_free(g_bundle);
    // A null or empty dir clears the setting, and bundle_dir() falls back to the environment
    // again.
    g_bundle = M_str_isempty(dir) ? nullptr : M_strdup(dir);
    M_thread_mutex_unlock(mutex());
}

char *bundle_dir()
{
    M_thread_mutex_lock(mutex());
    // Copied under the lock, because a later set_bundle_dir() frees the stored text.
    char *out = g_bundle != nullptr ? M_strdup(g_bundle) : nullptr;
    M_thread_mutex_unlock(mutex());
    if (out != nullptr)
        return out;
    const char *env = getenv("ZORVANE_BUNDLE");
    if (!M_str_isempty(env))
        return M_strdup(env);
    return program_dir();
}

char *vendor_id()
{
    char *path = id_path();
    if (path == nullptr)
        return nullptr;
    char *id = read_id(path);
    if (id == nullptr) {
        char *dir = M_fs_path_dirname(path, M_FS_SYSTEM_AUTO);
        if (dir != nullptr && !exists(dir))
            make_private_dirs(dir);
        M_free(dir);
        char *fresh = new_uuid();
        // Made once: a new identifier takes the name only where none is
        // readable, so that two first starts agree on one.
        if (fresh != nullptr) {
            char *tmp = nullptr;
            M_asprintf(&tmp, "%s.%d.tmp", path, static_cast<int>(getpid()));
            // The complete identifier is on disk before it is linked, so another process never
            // reads half of one under the real name.
            if (write_atomic(tmp, reinterpret_cast<const unsigned char *>(fresh), M_str_len(fresh), 0600)) {
                // Unlike rename, link fails when the name is already taken, so the first process
                // to get here keeps its identifier.
                if (link(tmp, path) != 0 && errno == EEXIST) {
                    // Another start won, or the old file was unusable: keep a
                    // readable one, else replace it.
                    char *other = read_id(path);
                    if (other == nullptr)
                        (void)rename(tmp, path);
                    M_free(other);
                }
                // After a successful link this drops the spare name; after the rename there is
                // nothing left to remove.
                unlink(tmp);
            }
            M_free(tmp);
        }
        M_free(fresh);
        // Read back instead of returning fresh, since another process may have won. If nothing
        // could be written this gives NULL.
        id = read_id(path);
    }
    M_free(path);
    return id;
}

bool write_atomic(const char *path, const unsigned char *data, size_t len, int want_mode)
{
    if (M_str_isempty(path) || (data == nullptr && len != 0))
        return false;
    mode_t      mode = 0644;
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return false;
        mode = st.st_mode & 07777;
    }
    if (want_mode >= 0)
        mode = static_cast<mode_t>(want_mode) & 07777;
    char *tmp = nullptr;
    int   fd  = -1;
    // Only a name collision leads to another attempt, with new random bytes; a different open
    // error ends the loop at once.
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        unsigned char r[8];
        if (RAND_bytes(r, sizeof(r)) != 1)
            break;
        M_free(tmp);
        tmp = nullptr;
        M_asprintf(&tmp, "%s.%02x%02x%02x%02x%02x%02x%02x%02x.tmp", path, r[0], r[1], r[2], r[3], r[4], r[5], r[6],
                   r[7]);
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        M_free(tmp);
        return false;
    }
    // The umask took bits off at creation: the exact mode asked for is set
    // before the file carries any data or takes the name.
    bool   ok  = want_mode < 0 || fchmod(fd, mode) == 0;
    size_t off = 0;
    // A write may take only part of the data, so off advances by what was accepted. An interrupted
    // call is repeated, and a zero-byte result counts as failure.
    while (ok && off < len) {
        const ssize_t w = write(fd, data + off, len - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            ok = false;
        else
            off += static_cast<size_t>(w);
    }
    // Data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(tmp, path) != 0)
        ok = false;
    // Reached with the temporary name still in place, since a successful rename leaves ok true.
    if (!ok)
        unlink(tmp);
    M_free(tmp);
    return ok;
}

bool exists(const char *path)
{
    // lstat does not follow links, so a symbolic link with a missing target still exists here.
    struct stat st;
    return !M_str_isempty(path) && lstat(path, &st) == 0;
}

} // namespace quarnix::platform::host
