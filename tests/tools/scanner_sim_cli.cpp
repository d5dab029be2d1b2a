// The simulated barcode scanner started by hand beside a host:
//   scanner_sim [--pty | --tcp] [--end cr|lf|crlf|none] [--piece N] [--gap MS]
// The first output line says where the scanner is ("pty PATH" or "tcp
// 127.0.0.1 PORT"); then every line read from standard input is sent as one
// scan once the host is connected.
#include "sim/scanner_sim.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Goes to stdout for --help and to stderr after a bad option. The defaults in the text are set
// separately at the top of main and have to be kept equal by hand.
const char usage[] =
    "usage: scanner_sim [options]\n"
    "Simulated barcode scanner: each line typed on standard input is sent as one scan.\n"
    "\n"
    "  --pty                 a pseudo-terminal; open the printed path like a serial port\n"
    "  --tcp                 loopback TCP on a port the system chooses (default)\n"
    "  --end cr|lf|crlf|none line end sent after each scan (default crlf)\n"
    "  --piece N             send each scan in pieces of N bytes (default: whole)\n"
    "  --gap MS              pause between pieces (default 10)\n"
    "  (the Inateck BLE scanner is simulated inside a test process only: sim::ble_scanner_sim)\n"
    "  --help                this text\n";

} // namespace

// Works in one thread: options, link, address line, then a loop that turns input lines into scans.
// The end of standard input is the normal way out, with exit code 0; bad arguments give 2.
int main(int argc, char **argv)
{
    bool          pty   = false;
    sim::line_end end   = sim::line_end::crlf;
    // 0 means that a scan is sent whole.
    size_t        piece = 0;
    int           gap   = 10;
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Returns the argument after the option and moves i past it, which works because i is
        // captured by reference. A missing value ends the process with code 2.
        auto        next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "scanner_sim: %s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--tcp") {
            pty = false;
        } else if (a == "--end") {
            std::string e = next();
            if (e == "cr")
                end = sim::line_end::cr;
            else if (e == "lf")
                end = sim::line_end::lf;
            else if (e == "crlf")
                end = sim::line_end::crlf;
            else if (e == "none")
                end = sim::line_end::none;
            else {
                std::fprintf(stderr, "scanner_sim: bad line end %s\n%s", e.c_str(), usage);
                return 2;
            }
        } else if (a == "--piece") {
            // strtoul gives 0 for text without leading digits, which is the same as the default,
            // whole scans.
            piece = static_cast<size_t>(std::strtoul(next().c_str(), nullptr, 10));
        } else if (a == "--gap") {
            gap = std::atoi(next().c_str());
        } else {
            std::fprintf(stderr, "scanner_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    std::unique_ptr<sim::peer_link> link;
    std::string                     where;
    if (pty) {
        // The address is taken from l before the move empties it.
        auto l = sim::link_pty();
        where  = "pty " + l->slave_path();
        link   = std::move(l);
    } else {
        auto l = sim::link_tcp();
        where  = "tcp 127.0.0.1 " + std::to_string(l->port());
        link   = std::move(l);
    }
    sim::scanner_sim s(std::move(link));
    std::printf("%s\n", where.c_str());
    // Needed when stdout is a pipe: a script has to see the address before it can connect, and
    // this program then blocks on its input.
    std::fflush(stdout);
    std::string line;
    // getline drops the newline, and scan gets the chosen line end as its own argument, so what
    // ends a typed line does not decide what the host receives. An empty line is passed on as an
    // empty scan.
    while (std::getline(std::cin, line)) {
        // A failed scan is reported and dropped, not kept for later; the loop goes on with the
        // next line.
        if (!s.scan(line, end, piece, gap))
            std::fprintf(stderr, "scanner_sim: no host connected\n");
    }
    return 0;
}
