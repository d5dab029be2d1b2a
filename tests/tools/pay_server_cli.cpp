// Simulated payment server started by hand beside a host:
//   pay_server_cli [--tls CERT KEY] [--answer ACTION BODY]... [--ping BODY]
// Prints the port it listens on (127.0.0.1, chosen by the system), answers
// until interrupted. In BODY, "\n" stands for a line feed.
#include "sim/pay_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;

std::string unescape(const char *s)
{
    std::string r;
    for (; *s != '\0'; s++) {
        if (s[0] == '\\' && s[1] == 'n') {
            r += '\n';
            s++;
        } else {
            r += *s;
        }
    }
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    std::string cert, key;
    for (int i = 1; i + 2 < argc; i++) {
        if (std::strcmp(argv[i], "--tls") == 0) {
            cert = argv[i + 1];
            key  = argv[i + 2];
        }
    }
    sim::pay_server srv(cert, key);
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--answer") == 0 && i + 2 < argc) {
            sim::pay_server::reply r;
            r.body = unescape(argv[i + 2]);
            srv.on(argv[i + 1], r);
            i += 2;
        } else if (std::strcmp(argv[i], "--ping") == 0 && i + 1 < argc) {
            sim::pay_server::reply r;
            r.body = unescape(argv[++i]);
            srv.on_ping(r);
        }
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%u\n", (unsigned)srv.port());
    std::fflush(stdout);
    while (g_stop == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
