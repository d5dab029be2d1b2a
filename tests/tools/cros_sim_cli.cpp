// The simulated CrOS reader started by hand beside a host:
//   cros_sim [--serial | --stream] [profile options]
// The first output line says where the reader is ("pty PATH"); then one
// line per message received. It answers until interrupted.
#include "sim/cros_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// The only state shared between the handlers and main. The handlers just set it, and the loop
// notices it on its next check, after roughly 50 ms at most.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: cros_sim [options]\n"
    "Simulated BBPOS CrOS reader (Chipper 2X BT, WisePad 2, WisePad 3S) on a pseudo-terminal.\n"
    "\n"
    "Handshake on the line:\n"
    "  --serial              the serial-line handshake (default)\n"
    "  --stream              the Bluetooth / accessory stream handshake\n"
    "\n"
    "Reader profile:\n"
    "  --profile NAME        chb2 (default), wpc2 or wps3\n"
    "  --model TEXT          model text (D3)\n"
    "  --fw TEXT             firmware version (D7)\n"
    "  --sn TEXT             serial number (DF826E)\n"
    "  --kernel TEXT         kernel text (DF8244)\n"
    "  --block DIGITS        largest receive block, four decimal digits (default 0128)\n"
    "  --send-block N        largest payload per packet the reader sends (default 1024)\n"
    "  --no-loadid           the EMV settings answer carries no 9F4E\n"
    "  --help                this text\n";

} // namespace

int main(int argc, char **argv)
{
    sim::cros_transport t = sim::cros_transport::serial;
    sim::cros_profile   p;
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Captures i by reference, so taking a value also moves the option loop past it. When
        // nothing follows the option it prints the usage and exits with status 2, so callers can
        // use the result unchecked.
        auto        need = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "cros_sim: %s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--serial") {
            t = sim::cros_transport::serial;
        } else if (a == "--stream") {
            t = sim::cros_transport::stream;
        } else if (a == "--profile") {
            // A named profile replaces the whole of p, including fields set by options further
            // left. Single-field options therefore belong after it: "--profile wpc2 --fw X" keeps
            // X, while "--fw X --profile wpc2" ends with the firmware text of wpc2.
            std::string n = need();
            if (n == "chb2")
                p = sim::cros_profile::chb2();
            else if (n == "wpc2")
                p = sim::cros_profile::wpc2();
            else if (n == "wps3")
                p = sim::cros_profile::wps3();
            else {
                std::fprintf(stderr, "cros_sim: unknown profile %s\n", n.c_str());
                return 2;
            }
        } else if (a == "--model") {
            p.model = need();
        } else if (a == "--fw") {
            p.fwver = need();
        } else if (a == "--sn") {
            p.serial = need();
        } else if (a == "--kernel") {
            p.kernel = need();
        } else if (a == "--block") {
            std::string d = need();
            // The length is tested on the text before conversion. The digits go through unhex as
            // text and not through a number, so the leading zero of 0128 still counts.
            if (d.size() != 4) {
                std::fprintf(stderr, "cros_sim: --block takes four digits\n");
                return 2;
            }
            p.block_field = sim::crosw::unhex(d);
        } else if (a == "--send-block") {
            p.send_block = static_cast<size_t>(std::atoi(need().c_str()));
        } else if (a == "--no-loadid") {
            p.has_loadid = false;
        } else {
            std::fprintf(stderr, "cros_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    auto        l     = sim::link_pty();
    // Taken while l still holds the link, since the reader owns it from the next line on.
    std::string where = "pty " + l->slave_path();
    sim::cros_reader r(std::move(l), t, p);
    // In place before the path goes out, so a signal sent as soon as the host sees that line ends
    // in r.stop() and not in the default termination.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    // The host waits for this line before it connects, and a piped stdout would otherwise hold it
    // back in the buffer.
    std::fflush(stdout);
    r.start();
    // Counts the messages already printed. As every pass fetches the full list again, this index
    // is what keeps a message from appearing twice; it relies on the list only growing at its end.
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto m = r.messages();
        for (; shown < m.size(); shown++)
            std::printf("<- 0x%04X %s\n", m[shown].cmd, sim::crosw::hex(m[shown].data).c_str());
        // Flushed on each pass so that someone following the output through a pipe sees messages
        // as they come. The command is padded to four hex digits, so 0x12 shows as 0x0012.
        std::fflush(stdout);
    }
    r.stop();
    return 0;
}
