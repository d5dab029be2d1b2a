// The simulated Verifone XPI PIN pad started by hand beside a host:
//   xpi_sim [--pty | --tcp | --tls CERT KEY] [profile options]
// The first line of output says where the terminal is ("pty PATH" or
// "tcp 127.0.0.1 PORT"); then one line per request received (command and
// length; data only for the display and prompt commands). It answers until
// interrupted.
#include "sim/xpi_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Written by the signal handlers and polled by the loop in main. A handler may portably do little
// more than set a volatile sig_atomic_t, so the stopping itself stays in main.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: xpi_sim [options]\n"
    "Simulated Verifone XPI PIN pad for rehearsing a host without hardware.\n"
    "\n"
    "Where it listens (the first output line tells the host where to connect):\n"
    "  --pty                 a pseudo-terminal; open the printed path like a serial port\n"
    "  --tcp                 loopback TCP on a port the system chooses (default)\n"
    "  --tls CERT KEY        the same with TLS (PEM certificate chain and key)\n"
    "\n"
    "Terminal profile:\n"
    "  --model TEXT          model text (default \"M400 WIFI/BT PINPAD\")\n"
    "  --version TEXT        XPI application version (default 0019.05)\n"
    "  --kernel TEXT         EMV kernel version (default 0703)\n"
    "  --serial TEXT         serial number (default 12345678)\n"
    "  --encryption NOE|TRA  card-data encryption (default TRA)\n"
    "  --keyid TEXT          TRA key id\n"
    "  --loadid HEX          the MLOADID variable\n"
    "\n"
    "Cardholder:\n"
    "  --key NN              confirm key code (00 yes, 02 no)\n"
    "  --selection NN        list selection code (10 to 13)\n"
    "  --entry TEXT          prompted entry\n"
    "  --amount TEXT         keyed amount\n"
    "  --card KIND           card at the card entry: contact, contactless, msd or track\n"
    "                        (documented test cards; without it the entry waits for a cancel)\n"
    "  --online-pin          the chip cards report an online PIN\n"
    "  --delay MS            answer every request MS later\n"
    "\n"
    "Link faults:\n"
    "  --eot-first CMD       answer the first copy of CMD with EOT instead of ACK (not taken;\n"
    "                        the host's resend is)\n"
    "  --wait-for-ack        take no request while a reply waits for the host's ACK\n"
    "  --late-across CMD     the reply to the first request CMD goes out only when the next\n"
    "                        request CMD has been taken, ahead of its own (a late reply of one\n"
    "                        sale landing in the next sale's wait)\n"
    "  --final-cid-at N=HEX  9F27 of the card's answer to the N-th host decision (C34):\n"
    "                        40 approves, 00 declines (default 40 for every one)\n"
    "  --help                this text\n";

// Display and prompt texts are shown; other data only by its length (file
// and card data never reach the screen).
bool shown_data(const std::string &cmd)
{
    // A command missing from this list is still printed, but only with its byte count. Add one
    // here only if its data can hold no card or file content, because main prints the data of a
    // listed command whole.
    return cmd == "S14" || cmd == "S11" || cmd == "S13" || cmd == "S18" || cmd == "Z56" || cmd == "Z8" ||
           cmd == "S00" || cmd == "M43";
}

// Keeps request data on one output line. The separator 0x1C becomes <FS>; other control bytes and
// everything from 0x7F up become a dot, so the bytes 41 1C 0A 42 print as A<FS>.B.
std::string printable(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == 0x1C)
            out += "<FS>";
        else if (c < 0x20 || c >= 0x7F)
            out += ".";
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    enum { TCP, PTY } mode = TCP;
    std::string      cert, key, answer_key, selection, entry, amount;
    std::string      card;
    bool             online_pin = false;
    int              delay = 0;
    std::string      eot_first;
    bool             wait_for_ack = false;
    std::string      late_across;
    std::vector<std::pair<size_t, std::string>> cid_at;
    sim::xpi_profile p;
    // Options are read from left to right, and each branch moves i past the values it takes. A
    // repeated single-value option keeps its last value, while --final-cid-at adds a pair each
    // time. No link is opened until the whole line has been accepted.
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Must run before argv[++i] is read; it exits with status 2 when fewer than n arguments
        // follow. With argc 3 and i 1, one value is there (1 + 1 < 3) but two are not (1 + 2 >=
        // 3).
        auto        need = [&](int n) {
            if (i + n >= argc) {
                std::fprintf(stderr, "xpi_sim: %s needs %d value(s)\n%s", a.c_str(), n, usage);
                std::exit(2);
            }
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--pty") {
            mode = PTY;
        } else if (a == "--tcp") {
            mode = TCP;
        } else if (a == "--tls") {
            // The mode is left alone here: TCP is the default, and the certificate path, no longer
            // empty, is what makes the first output line say tls.
            need(2);
            cert = argv[++i];
            key  = argv[++i];
        } else if (a == "--model") {
            need(1);
            p.model = argv[++i];
        } else if (a == "--version") {
            need(1);
            p.version = argv[++i];
        } else if (a == "--kernel") {
            need(1);
            p.kernel = argv[++i];
        } else if (a == "--serial") {
            need(1);
            p.serial = argv[++i];
        } else if (a == "--encryption") {
            need(1);
            p.encryption = argv[++i];
        } else if (a == "--keyid") {
            need(1);
            p.keyid = argv[++i];
        } else if (a == "--loadid") {
            need(1);
            p.loadid = argv[++i];
        } else if (a == "--key") {
            need(1);
            answer_key = argv[++i];
        } else if (a == "--selection") {
            need(1);
            selection = argv[++i];
        } else if (a == "--entry") {
            need(1);
            entry = argv[++i];
        } else if (a == "--amount") {
            need(1);
            amount = argv[++i];
        } else if (a == "--card") {
            need(1);
            card = argv[++i];
            // Refused here because the chain that presents the card later has no final else: an
            // unknown kind would start a terminal with no card and look like a cardholder who is
            // still waiting.
            if (card != "contact" && card != "contactless" && card != "msd" && card != "track") {
                std::fprintf(stderr, "xpi_sim: unknown card %s\n%s", card.c_str(), usage);
                return 2;
            }
        } else if (a == "--online-pin") {
            online_pin = true;
        } else if (a == "--delay") {
            need(1);
            // atoi gives 0 for text that is not a number, and only a delay above 0 is passed on,
            // so such text or a negative value sets no delay.
            delay = std::atoi(argv[++i]);
        } else if (a == "--eot-first") {
            need(1);
            eot_first = argv[++i];
        } else if (a == "--wait-for-ack") {
            wait_for_ack = true;
        } else if (a == "--late-across") {
            need(1);
            late_across = argv[++i];
        } else if (a == "--final-cid-at") {
            need(1);
            std::string v  = argv[++i];
            size_t      eq = v.find('=');
            // atoi stops at the equals sign. For 2=00 it gives 2, eq is 1 and the size must be 4,
            // so the pair (2, "00") is stored; 0=40 is refused because counting starts at 1.
            if (eq == std::string::npos || eq == 0 || std::atoi(v.c_str()) <= 0 || v.size() != eq + 3) {
                std::fprintf(stderr, "xpi_sim: --final-cid-at takes N=HEX (two hex digits)\n%s", usage);
                return 2;
            }
            cid_at.emplace_back(static_cast<size_t>(std::atoi(v.c_str())), v.substr(eq + 1));
        } else {
            std::fprintf(stderr, "xpi_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }

    std::unique_ptr<sim::peer_link> link;
    std::string                     where;
    if (mode == PTY) {
        // The path is read before the move, since l is null once link owns the object. The TCP
        // branch reads its port first for the same reason.
        auto l = sim::link_pty();
        where  = "pty " + l->slave_path();
        link   = std::move(l);
    } else {
        auto l = sim::link_tcp(cert, key);
        // Port 0 is how a failed listen shows. The exit status is 1 here, against 2 for a wrong
        // command line, so a script can tell them apart.
        if (l->port() == 0) {
            std::fprintf(stderr, "xpi_sim: cannot listen\n");
            return 1;
        }
        where = std::string(cert.empty() ? "tcp" : "tls") + " 127.0.0.1 " + std::to_string(l->port());
        link  = std::move(l);
    }
    // The terminal takes over the link. The settings below are all made before t.start(), so the
    // first request already meets them, and a text option left empty is not passed on at all.
    sim::xpi_terminal t(std::move(link), p);
    if (!answer_key.empty())
        t.set_key(answer_key);
    if (!selection.empty())
        t.set_selection(selection);
    if (!entry.empty())
        t.set_entry(entry);
    if (!amount.empty())
        t.set_amount(amount);
    if (delay > 0)
        t.answer_after(delay);
    if (card == "contact")
        t.present_card(sim::xpi_card::contact);
    else if (card == "contactless")
        t.present_card(sim::xpi_card::contactless);
    else if (card == "msd")
        t.present_card(sim::xpi_card::msd);
    else if (card == "track")
        t.present_card(sim::xpi_card::track);
    t.set_online_pin(online_pin);
    if (!eot_first.empty())
        t.refuse_with_eot(eot_first);
    t.wait_for_host_ack(wait_for_ack);
    if (!late_across.empty())
        t.hold_until_next(late_across);
    for (const auto &c : cid_at)
        t.set_final_cid_at(c.first, c.second);
    // The handlers are in place before the address is printed. A script that reads that line and
    // sends SIGTERM at once therefore gets the ordered end through t.stop(), not the default
    // action that kills the process.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    // Output to a pipe is normally block buffered, so without this flush a host could wait for an
    // address that still sits in the buffer.
    std::fflush(stdout);
    t.start();
    // Number of requests already printed. Each round fetches the list again and goes on from this
    // index, which relies on new requests being added at the end.
    size_t shown = 0;
    while (g_stop == 0) {
        // This pause sets the pace of both jobs of the loop: a request or a stop signal may wait
        // about 50 ms before it is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto r = t.requests();
        for (; shown < r.size(); shown++) {
            if (shown_data(r[shown].cmd))
                std::printf("<- %s %s\n", r[shown].cmd.c_str(), printable(r[shown].data).c_str());
            else
                std::printf("<- %s (%zu bytes)\n", r[shown].cmd.c_str(), r[shown].data.size());
        }
        std::fflush(stdout);
    }
    t.stop();
    return 0;
}
