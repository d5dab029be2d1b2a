// The simulated NEO 2 reader started by hand beside a host or a serial tool:
//   neo_sim [--profile NAME] [--serial TEXT] [--fw TEXT] [--loadid TEXT]
//           [--card NAME]
// It answers "ViVOtech2" frames over a pseudo-terminal as a plain byte
// stream (the framing a reader's BLE link carries). The first output line
// is "pty PATH"; then one line per request received. It answers until
// interrupted.
#include "sim/neo_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// The signal handlers write this and the main loop polls it. A handler may write an object of this
// type, and volatile makes the loop read it afresh on each pass.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: neo_sim [options]\n"
    "Simulated ID TECH NEO 2 reader (\"ViVOtech2\" frames) on a pseudo-terminal, for rehearsing a\n"
    "host or a serial tool without hardware. The first output line is \"pty PATH\".\n"
    "\n"
    "  --profile NAME   reader profile (default VP5300); --list shows them\n"
    "  --list           the profiles\n"
    "  --serial TEXT    serial number\n"
    "  --fw TEXT        firmware reply text (such as \"FW v1.00.064.0338\")\n"
    "  --loadid TEXT    load identifier kept on the reader\n"
    "  --seated         a card sits in the contact slot\n"
    "  --card NAME      the test card presented at transactions; --cards shows them\n"
    "  --cards          the test cards\n"
    "  --help           this text\n";

} // namespace

// Options are read in order, then the reader is built, set up and started, and a loop prints
// requests until a signal. --help, --list and --cards end the program with status 0 as soon as
// they are met; a bad option or value ends it with 2.
int main(int argc, char **argv)
{
    sim::neo_profile p      = sim::neo_profile_of("VP5300");
    bool             seated = false;
    sim::neo_card    card;
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Takes the value after the current option and moves i onto it, so the loop's own i++ goes
        // on to the next option. The bound is checked first because argv[argc] is null, from which
        // no string can be made.
        auto        need = [&]() {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "neo_sim: %s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            return std::string(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--list") {
            for (const auto &n : sim::neo_profile_names())
                std::printf("%s\n", n.c_str());
            return 0;
        } else if (a == "--profile") {
            std::string n     = need();
            bool        known = false;
            // The name must be in the list before neo_profile_of sees it; a misspelt one ends the
            // program with status 2.
            for (const auto &k : sim::neo_profile_names())
                known = known || k == n;
            if (!known) {
                std::fprintf(stderr, "neo_sim: unknown profile %s\n", n.c_str());
                return 2;
            }
            // This replaces the whole profile, so options that set one field, such as --serial,
            // belong after --profile on the command line.
            p = sim::neo_profile_of(n);
        } else if (a == "--serial") {
            p.serial = need();
        } else if (a == "--fw") {
            p.fw_text = need();
        } else if (a == "--loadid") {
            p.loadid = need();
        } else if (a == "--cards") {
            for (const auto &n : sim::neo_card_names())
                std::printf("%s\n", n.c_str());
            return 0;
        } else if (a == "--card") {
            std::string n     = need();
            bool        known = false;
            for (const auto &k : sim::neo_card_names())
                known = known || k == n;
            if (!known) {
                std::fprintf(stderr, "neo_sim: unknown card %s\n", n.c_str());
                return 2;
            }
            card = sim::neo_card_of(n);
        } else if (a == "--seated") {
            seated = true;
        } else {
            std::fprintf(stderr, "neo_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    auto        l     = sim::link_pty();
    // The path is read here because the next line moves the link out of l.
    std::string where = "pty " + l->slave_path();
    sim::neo_reader r(std::move(l), sim::neo_transport::stream, p);
    if (seated)
        r.set_card_seated({0x02});
    r.set_card(card);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    // Output to a pipe is buffered in full, so without the flush a program waiting for the path
    // would not get it.
    std::fflush(stdout);
    r.start();
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // shown counts the requests already printed, so a pass prints just the new tail of the
        // list. A signal during the sleep still lets this pass finish.
        auto reqs = r.requests();
        for (; shown < reqs.size(); shown++) {
            char head[16];
            // Pads to four hex digits: command 0x2C prints as 002C.
            std::snprintf(head, sizeof(head), "%04X", reqs[shown].command);
            std::printf("<- %s %s (%zu bytes)\n", head, sim::neo::hex(reqs[shown].data).c_str(), reqs[shown].data.size());
        }
        std::fflush(stdout);
    }
    r.stop();
    return 0;
}
