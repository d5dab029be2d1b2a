// A process that runs out of descriptors while connections flood one of its
// listeners: the client sockets are made before the descriptor limit is
// lowered (so that only the server side runs short), then connected over
// loopback, held, closed, and a last one checks that the listener takes
// connections again. Meant to run in a child process (a death test), since
// the limit stays lowered.
#ifndef QUARNIX_TESTS_IO_FD_FLOOD_HPP
#define QUARNIX_TESTS_IO_FD_FLOOD_HPP

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace fdflood {

struct clients {
    std::vector<int> socks;      // the flood, held and queued
    int              fresh = -1; // the connection made after everything closed
};

// The client sockets, made while descriptors are plenty.
inline clients make(size_t count)
{
    /* Room for the clients first, within the hard limit. */
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < count + 256 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > count + 256 ? count + 256 : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    clients c;
    for (size_t i = 0; i < count; i++)
        c.socks.push_back(socket(AF_INET, SOCK_STREAM, 0));
    c.fresh = socket(AF_INET, SOCK_STREAM, 0);
    return c;
}

// Descriptors open in this process.
inline size_t open_fds()
{
    size_t n = 0;
    DIR   *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d))
        n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n > 0 ? n - 1 : 0; /* less the directory's own */
}

// Leaves room for `room` more descriptors in this process.
inline bool lower_limit(int room)
{
    int  top = -1;
    DIR *d   = opendir("/proc/self/fd");
    if (d == nullptr)
        return false;
    for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > top)
            top = fd;
    }
    closedir(d);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    /* Gaps below the highest descriptor would be extra room: fill them. */
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        if (fd > top) {
            close(fd);
            break;
        }
    }
    rl.rlim_cur = static_cast<rlim_t>(top + 1 + room);
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

inline void connect_one(int s, uint16_t port)
{
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    struct sockaddr_in a = {};
    a.sin_family         = AF_INET;
    a.sin_port           = htons(port);
    a.sin_addr.s_addr    = htonl(INADDR_LOOPBACK);
    (void)connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
}

inline void connect_all(const clients &c, uint16_t port)
{
    for (int s : c.socks)
        connect_one(s, port);
}

inline void close_all(clients &c)
{
    for (int &s : c.socks) {
        if (s >= 0)
            close(s);
        s = -1;
    }
}

// Runs pump until done() holds or ms pass.
inline bool until(const std::function<bool()> &done, const std::function<void()> &pump, int ms)
{
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(ms))
            return false;
        pump();
    }
    return true;
}

// True once the server has written something on s.
inline bool heard_from(int s)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        return false;
    char    b[64];
    ssize_t n = recv(s, b, sizeof(b), MSG_PEEK);
    return n > 0;
}

} // namespace fdflood

#endif
