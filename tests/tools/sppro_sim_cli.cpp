// The simulated Spectrum Pro reader started by hand beside a host:
//   sppro_sim [--serial SN] [--pinpad] [--paired] [--card-in] [--approve|--decline]
// The first line of output says where the reader is ("pty PATH"); then one
// line per request received (payload in hex). Commands on standard input
// script the card: "insert", "pull", "swipe" (card data of an encrypted
// swipe, read once the card is pulled), "quit".
#include "sim/sppro_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Set from two sides: by the signal handlers and by the input thread on "quit". The print loop in
// main ends on either.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: sppro_sim [options]\n"
    "Simulated ID TECH Spectrum Pro reader (pty, 115200 8N1) for rehearsing a host.\n"
    "\n"
    "  --serial SN   serial number of the session reply (default SN00000001)\n"
    "  --pinpad      a PIN pad is attached; --paired: and paired\n"
    "  --card-in     a card sits in the reader from the start\n"
    "  --approve     chip transactions: start, go online, approve (default)\n"
    "  --decline     chip transactions: start, go online, decline at complete\n"
    "  --help        this text\n"
    "Standard input: insert | pull | swipe | quit.\n";

} // namespace

// Sets the reader up completely, prints its path and starts it. From then on a second thread takes
// card commands from standard input while this one prints requests.
int main(int argc, char **argv)
{
    sim::spectrum::identity id;
    bool pinpad = false, paired = false, card = false, decline = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--serial" && i + 1 < argc) {
            // A --serial without a value after it fails the condition above and is reported as an
            // unknown option.
            id.serial = argv[++i];
        } else if (a == "--pinpad") {
            pinpad = true;
        } else if (a == "--paired") {
            // A paired PIN pad is also an attached one, so this sets both flags.
            pinpad = paired = true;
        } else if (a == "--card-in") {
            card = true;
        } else if (a == "--approve") {
            decline = false;
        } else if (a == "--decline") {
            decline = true;
        } else {
            std::fprintf(stderr, "sppro_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    auto                   l     = sim::link_pty();
    std::string            where = "pty " + l->slave_path();
    sim::spectrum::reader  r(std::move(l), false);
    // The same id also supplies the serial number of the swipe record built in the input thread.
    r.set_identity(id);
    r.set_pinpad(pinpad, paired);
    if (card)
        r.insert();
    // 9F06 is the EMV tag for an application identifier; the TLV goes along with the start result.
    std::string aid = sim::nga::tlv("9F06", sim::nga::unhex("A0000000031010"));
    r.set_start_result(sim::spectrum::txn_result(0x0010, aid));
    r.set_continue_result(sim::spectrum::txn_result(0x0004));
    // Start and continue answer the same way in both modes; --decline changes only this last
    // result.
    r.set_complete_result(sim::spectrum::txn_result(decline ? 0x0003 : 0x0002));
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
    r.start();
    // getline blocks, so it has its own thread and the request log keeps flowing. The end of input
    // ends only this thread; the reader serves on until a signal.
    std::thread input([&] {
        std::string line;
        while (g_stop == 0 && std::getline(std::cin, line)) {
            if (line == "insert")
                r.insert();
            else if (line == "pull")
                r.pull();
            else if (line == "swipe")
                r.set_card_data(sim::nga::card_data(sim::spectrum::swipe_record(id.serial)));
            else if (line == "quit")
                g_stop = 1;
        }
    });
    // Detached because a join would hold the exit after a signal until another line or the end of
    // input arrived.
    input.detach();
    // Counts the requests already printed, so each pass over the list continues where the last one
    // ended.
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto q = r.requests();
        for (; shown < q.size(); shown++)
            std::printf("<- %s\n", q[shown].c_str());
        std::fflush(stdout);
    }
    r.stop();
    return 0;
}
