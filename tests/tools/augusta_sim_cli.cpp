// The simulated ID TECH Augusta reader started by hand beside a host:
//   augusta_sim [--model NAME] [--txn-open] [--card-seated] [--swipe TRACKS]
//               [--block-size N] [--status-len N] [--footer-nak CODE]
// It speaks NGA frames on a pseudo-terminal (the first line of output says
// where: "pty PATH"); then one line per request received (payload in hex).
// It answers until interrupted.
#include "sim/augusta_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Written by the signal handlers and read by the loop in main. A volatile sig_atomic_t is what the
// language lets a handler store to, so the handlers do nothing beyond this store.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: augusta_sim [options]\n"
    "Simulated ID TECH Augusta reader (NGA frames on a pseudo-terminal) for rehearsing a host.\n"
    "\n"
    "  --model NAME        Augusta (default), \"Augusta S\" or \"MiniSmart II\"\n"
    "  --txn-open          start with an EMV transaction open (784602 is refused with 6A01)\n"
    "  --card-seated       start with a card in the chip slot\n"
    "  --swipe TRACKS      the first stripe poll after arming reads this clear track text\n"
    "  --block-size N      bootloader block size (default 1024)\n"
    "  --status-len N      length of the bootloader status answer (default 28)\n"
    "  --footer-nak CODE   refuse the firmware footer block with this 4-digit hex code\n"
    "  --help              this text\n";

} // namespace

int main(int argc, char **argv)
{
    std::string model = "Augusta";
    bool        txn = false, seated = false;
    std::string swipe;
    long        block = 1024, status_len = 28, footer = 0;
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Options that take a value test this flag, so one standing last without its value falls
        // through to the unknown-option branch and exits with status 2.
        bool        more = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--model" && more) {
            model = argv[++i];
        } else if (a == "--txn-open") {
            txn = true;
        } else if (a == "--card-seated") {
            seated = true;
        } else if (a == "--swipe" && more) {
            swipe = argv[++i];
        } else if (a == "--block-size" && more) {
            block = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--status-len" && more) {
            status_len = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--footer-nak" && more) {
            // Base 16, so the argument 6A01 becomes 0x6A01 without needing a prefix. The value
            // stays 0 when the option is absent.
            footer = std::strtol(argv[++i], nullptr, 16);
        } else {
            std::fprintf(stderr, "augusta_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    // Checked before the pseudo-terminal is opened, so a mistyped name ends with status 2 and no
    // "pty" line that a host could take for a running reader.
    if (model != "Augusta" && model != "Augusta S" && model != "MiniSmart II") {
        std::fprintf(stderr, "augusta_sim: unknown model %s\n%s", model.c_str(), usage);
        return 2;
    }
    auto                l     = sim::link_pty();
    // The path has to be read here, because the next statement moves the link into the reader.
    std::string         where = "pty " + l->slave_path();
    sim::augusta_reader r(std::move(l), sim::augusta_profile_of(model), false);
    r.set_txn_open(txn);
    r.set_card_seated(seated);
    if (!swipe.empty()) {
        sim::nga::card_record c;
        c.plain = swipe;
        // The queued swipe is one 0x80 byte followed by the encoded card record. It is queued
        // before start(), so it is in place for the first request.
        r.queue_swipe(std::string(1, '\x80') + sim::nga::card_data(c));
    }
    r.set_block_size(static_cast<uint16_t>(block));
    r.set_status_len(static_cast<size_t>(status_len));
    r.set_footer_nak(static_cast<uint16_t>(footer));
    // Installed before the path is printed, so a host that reads the line and signals at once
    // still gets the orderly stop below.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    // Output to a pipe is normally block-buffered, so without this flush a host waiting for the
    // path could hang.
    std::fflush(stdout);
    r.start();
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Each pass fetches the whole list and prints only what lies past shown. With 3 lines
        // printed and 5 in the list, it prints entries 3 and 4.
        auto q = r.requests_hex();
        for (; shown < q.size(); shown++)
            std::printf("<- %s\n", q[shown].c_str());
        std::fflush(stdout);
    }
    r.stop();
    return 0;
}
