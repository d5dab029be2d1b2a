// Simulated devices that call in to a device server, started by hand:
//   ipc_devices PORT [--count N] [--prefix TEXT] [--tls CA] [--cert CERT KEY]
//               [--no-heartbeat]
// Each device dials 127.0.0.1:PORT, answers "SN?" with its serial number
// (PREFIX followed by its number) and "HB" with "HB=OK". One status line per
// second: devices connected, serial questions and heartbeats answered.
#include "sim/ipc_devices.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: ipc_devices PORT [options]\n"
    "Simulated PIN pads that connect in to a device server on 127.0.0.1:PORT.\n"
    "  --count N          number of devices (default 1)\n"
    "  --prefix TEXT      serial numbers are TEXT1, TEXT2, ... (default SIM)\n"
    "  --tls CA           connect over TLS, checking the server against the CA file\n"
    "  --cert CERT KEY    client certificate and key for TLS\n"
    "  --no-heartbeat     leave heartbeats unanswered\n"
    "  --help             this text\n";

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    long port = std::strtol(argv[1], nullptr, 10);
    if (port < 1 || port > 65535) {
        std::fputs(usage, stderr);
        return 2;
    }
    size_t       count = 1;
    std::string  prefix = "SIM";
    sim::ipc_tls tls;
    bool         hb = true;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--count" && i + 1 < argc) {
            count = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--prefix" && i + 1 < argc) {
            prefix = argv[++i];
        } else if (a == "--tls" && i + 1 < argc) {
            tls.on      = true;
            tls.ca_file = argv[++i];
        } else if (a == "--cert" && i + 2 < argc) {
            tls.cert_file = argv[++i];
            tls.key_file  = argv[++i];
        } else if (a == "--no-heartbeat") {
            hb = false;
        } else {
            std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    sim::ipc_devices devs(static_cast<uint16_t>(port), tls);
    for (size_t i = 0; i < count; i++) {
        size_t idx = devs.add(prefix + std::to_string(i + 1));
        devs.set_heartbeats(idx, hb);
    }
    for (unsigned tick = 1; !g_stop; tick++) {
        // Short steps so an interrupt ends the program at once; a status line a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (tick % 10 != 0)
            continue;
        size_t up = 0, sn = 0, beats = 0;
        for (size_t i = 0; i < count; i++) {
            up += devs.connected(i) ? 1 : 0;
            sn += devs.serial_asks(i);
            beats += devs.heartbeats(i);
        }
        std::printf("connected %zu/%zu, serial questions %zu, heartbeats %zu\n", up, count, sn, beats);
        std::fflush(stdout);
    }
    return 0;
}
