// Scratch directory for the file-system tests: a fresh temporary directory
// per test, removed afterwards.
#ifndef TESTS_QUARNIX_BASE_FS_FS_SCRATCH_HPP
#define TESTS_QUARNIX_BASE_FS_FS_SCRATCH_HPP

#include <quarnix/base/m_mem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives each test its own directory under the system's temporary path and reaches files in it by
// relative name. The object owns the directory from construction to destruction, so paths taken
// from it are good only while it lives. Beside it stand a helper that copies and frees library
// strings, and as_unprivileged, which forks, runs a callback in the child and carries its text
// back through a pipe.
class fs_scratch {
public:
    fs_scratch()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qfs_XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        char       *p    = mkdtemp(tmpl.data());
        if (p == nullptr)
            std::abort();
        /* Resolved, so that results of normalisation compare equal. */
        dir_ = std::filesystem::canonical(p).string();
    }
    ~fs_scratch()
    {
        // Errors go into ec because a destructor must not throw. Owner rights are added first,
        // since a directory without them could not be emptied.
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    fs_scratch(const fs_scratch &) = delete;
    fs_scratch &operator=(const fs_scratch &) = delete;

    const std::string &dir() const { return dir_; }
    std::string        path(const std::string &rel) const { return dir_ + "/" + rel; }

    void write(const std::string &rel, const std::string &data) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::ofstream(path(rel), std::ios::binary) << data;
    }
    std::string read(const std::string &rel) const
    {
        std::ifstream      in(path(rel), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void mkdir(const std::string &rel) const { std::filesystem::create_directories(path(rel)); }
    void link(const std::string &rel, const std::string &target) const
    {
        std::filesystem::create_symlink(target, path(rel));
    }
    bool exists(const std::string &rel) const
    {
        // lstat looks at a link itself, so a dangling link counts as present.
        struct stat st;
        return lstat(path(rel).c_str(), &st) == 0;
    }
    unsigned mode(const std::string &rel) const
    {
        struct stat st;
        // 0xFFFF lies outside the 07777 mask, so a failed stat equals no real mode.
        if (stat(path(rel).c_str(), &st) != 0)
            return 0xFFFF;
        return st.st_mode & 07777;
    }

private:
    std::string dir_;
};

// Takes over a string from the library.
inline std::string take_str(char *s)
{
    std::string r = s != nullptr ? s : "<null>";
    M_free(s);
    return r;
}

// The user an unprivileged child runs as ("nobody").
constexpr uid_t UNPRIVILEGED_ID = 65534;

// Runs fn in a child process without privileges: as UNPRIVILEGED_ID when
// this process is root, as itself otherwise. Returns what fn returned (""
// for success) or how the child failed.
inline std::string as_unprivileged(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    pid_t pid = fork();
    if (pid < 0)
        return "no fork";
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        // Groups and group id go first: after setuid the process may no longer change them.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 ||
                               setuid(UNPRIVILEGED_ID) != 0 || geteuid() == 0))
            out = "cannot drop privileges";
        else
            out = fn();
        ssize_t rv = write(fds[1], out.data(), out.size());
        (void)rv;
        // _exit skips unwinding, so the child never runs the destructor that would remove the
        // parent's scratch directory.
        _exit(0);
    }
    // While the parent held the write end, its read loop would never see end of file.
    close(fds[1]);
    std::string out;
    char        buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // The wait comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "unprivileged child died: " + std::to_string(status) + " " + out;
    return out;
}

#endif
