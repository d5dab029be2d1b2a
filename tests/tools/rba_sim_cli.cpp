// The simulated RBA / UPP PIN pad started by hand beside a host:
//   rba_sim [--pty | --tcp | --tls CERT KEY] [profile options] [--card NAME]
// The first line of output says where the terminal is ("pty PATH" or
// "tcp 127.0.0.1 PORT"); then one line per message received. It answers
// until interrupted.
#include "sim/rba_sim.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// Written by the signal handlers that main installs and polled by its print loop. A handler may
// portably set a volatile sig_atomic_t and do little else, so stopping the terminal is left to the
// loop's end.
volatile std::sig_atomic_t g_stop = 0;

// Goes to stdout for --help with exit code 0, and to stderr after a bad option with exit code 2.
// The defaults named here are set separately in main, so the two have to be changed together.
const char usage[] =
    "usage: rba_sim [options]\n"
    "Simulated Ingenico RBA/UPP PIN pad for rehearsing a host without hardware.\n"
    "\n"
    "Where it listens (the first output line tells the host where to connect):\n"
    "  --pty                 a pseudo-terminal; open the printed path like a serial port\n"
    "  --tcp                 loopback TCP on a port the system chooses (default)\n"
    "  --tls CERT KEY        the same with TLS (PEM certificate chain and key)\n"
    "  (USB HID is simulated inside a test process only: tests use sim::hid_devices)\n"
    "\n"
    "Terminal profile:\n"
    "  --upp                 the UPP application (default RBA)\n"
    "  --model TEXT          model text (default iSC250)\n"
    "  --firmware N          application version as six digits (default 230004)\n"
    "  --serial TEXT         serial number (default 12345678)\n"
    "  --kernel TEXT         EMV kernel version (default 467, UPP 838)\n"
    "  --encryption N        card-data encryption, variable 91.1: 0 none, 2 On-Guard,\n"
    "                        7 Lumifrayte, 10 TransArmor, 11 TDES DUKPT, 19 On-Guard SDE\n"
    "  --var G.I=VALUE       a configuration variable (repeatable)\n"
    "  --param ID=VALUE      a six-digit parameter such as 000409 (repeatable)\n"
    "  --file NAME=PATH      a file already on the terminal (repeatable)\n"
    "\n"
    "Cards:\n"
    "  --card NAME           every card request gets this test card at once\n"
    "  --step-delay MS       pause before the card's own next step (default 100)\n"
    "  --confirm KEY         the cardholder's key on the amount question (AMOUNT OK?):\n"
    "                        yes (default), no, cancel, or none (never answered)\n"
    "  --cards               list the test cards and exit\n"
    "  --help                this text\n";

// Account numbers never reach the log: runs of 12 or more digits keep their
// first six and last four.
std::string printable(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // j runs to the end of the digits that start at i. On a byte that is no digit j stays
        // equal to i, and the code falls through to the single-byte case below.
        size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            j++;
        // A run of 16 digits becomes six digits, 16 - 10 = 6 stars and four digits. At the minimum
        // of 12 two stars remain, so the unsigned subtraction cannot wrap.
        if (j - i >= 12) {
            out += s.substr(i, 6) + std::string(j - i - 10, '*') + s.substr(j - 4, 4);
            i = j;
            continue;
        }
        // A shorter run is copied whole and skipped in one step, so the next pass starts behind it
        // and not in its middle.
        if (j > i) {
            out += s.substr(i, j - i);
            i = j;
            continue;
        }
        // The unsigned value puts bytes from 0x80 up in the range 128 to 255, where the c >= 0x7F
        // test turns them into dots.
        unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c == 0x1C)
            out += "<FS>";
        else if (c == 0x1D)
            out += "<GS>";
        else if (c < 0x20 || c >= 0x7F)
            out += "."; /* file data and the like */
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Cuts at the first '=', so the value may be empty or hold further signs: "4.10=a=b" gives "4.10"
// and "a=b". With no '=' or an empty key it returns false and leaves both outputs untouched.
bool split_kv(const char *arg, std::string *k, std::string *v)
{
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr || eq == arg)
        return false;
    k->assign(arg, static_cast<size_t>(eq - arg));
    v->assign(eq + 1);
    return true;
}

} // namespace

// Options first fill the profile and a few locals, then the link is opened, then the terminal runs
// while this thread prints what it received. Exit codes: 0 after help, the card list or an
// interrupt, 1 when listening fails, 2 for bad arguments.
int main(int argc, char **argv)
{
    enum { TCP, PTY } mode = TCP;
    std::string      cert, key, card, kernel;
    sim::rba_profile p = sim::rba_profile::make_rba("iSC250", 230004);
    int              step_delay = 100;
    bool             upp        = false;
    // The key as a character; 0 stands for a question that is never answered.
    char             confirm    = 'Y';
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Checks that n values follow the option before argv[++i] reads them, and ends the process
        // if not. It captures i by reference: with "--tls CERT" alone, argc is 3 and i is 1, so 1
        // + 2 >= 3 exits.
        auto        need = [&](int n) {
            if (i + n >= argc) {
                std::fprintf(stderr, "rba_sim: %s needs %d value(s)\n%s", a.c_str(), n, usage);
                std::exit(2);
            }
        };
        std::string k, v;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--cards") {
            std::printf("%-8s %-6s %-18s %-4s %s\n", "name", "entry", "account", "PIN", "outcome");
            // Indexed by the card's outcome value, so the order of these texts has to follow the
            // order of those values.
            static const char *const outcomes[] = {"online authorisation", "declined offline by the card",
                                                   "removed during EMV start"};
            for (const auto &c : sim::test_cards())
                std::printf("%-8s %-6c %-18s %-4s %s\n", c.name.c_str(), c.entry, c.account.c_str(),
                            c.pin ? "yes" : "no", outcomes[c.outcome]);
            return 0;
        } else if (a == "--pty") {
            mode = PTY;
        } else if (a == "--tcp") {
            mode = TCP;
        } else if (a == "--tls") {
            need(2);
            cert = argv[++i];
            key  = argv[++i];
        } else if (a == "--upp") {
            // Only noted here and applied after the loop, so the position of --upp among the
            // options does not matter.
            upp = true;
        } else if (a == "--model") {
            need(1);
            p.model = argv[++i];
        } else if (a == "--firmware") {
            need(1);
            p.firmware = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--serial") {
            need(1);
            p.serial            = argv[++i];
            // The serial number is held twice, in the profile and as variable 4.10. A later --var
            // 4.10=... changes the variable alone.
            p.variables["4.10"] = p.serial;
        } else if (a == "--kernel") {
            need(1);
            kernel = argv[++i];
        } else if (a == "--encryption") {
            need(1);
            p.encryption = std::atoi(argv[++i]);
        } else if (a == "--var" && i + 1 < argc && split_kv(argv[i + 1], &k, &v)) {
            // The condition has already checked that a value follows and split it. An argument
            // without a usable KEY=VALUE fails that condition and ends up in the unknown-option
            // branch.
            p.variables[k] = v;
            i++;
        } else if (a == "--param" && i + 1 < argc && split_kv(argv[i + 1], &k, &v)) {
            p.parameters[k] = v;
            i++;
        } else if (a == "--file" && i + 1 < argc && split_kv(argv[i + 1], &k, &v)) {
            // k is the name on the terminal, v the local path. The content is read once, here;
            // binary mode keeps the bytes unchanged.
            std::ifstream f(v, std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "rba_sim: cannot read %s\n", v.c_str());
                return 2;
            }
            p.files[k] = std::string(std::istreambuf_iterator<char>(f), {});
            i++;
        } else if (a == "--card") {
            need(1);
            card = argv[++i];
            // Looking the name up now ends the program on a mistyped card before any link is
            // opened.
            if (sim::find_test_card(card) == nullptr) {
                std::fprintf(stderr, "rba_sim: no test card \"%s\" (see --cards)\n", card.c_str());
                return 2;
            }
        } else if (a == "--step-delay") {
            need(1);
            step_delay = std::atoi(argv[++i]);
        } else if (a == "--confirm") {
            need(1);
            const std::string c = argv[++i];
            if (c == "yes")
                confirm = 'Y';
            else if (c == "no")
                confirm = 'N';
            else if (c == "cancel")
                confirm = 0x1B;
            else if (c == "none")
                confirm = 0;
            else {
                std::fprintf(stderr, "rba_sim: --confirm takes yes, no, cancel or none\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "rba_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    // Runs after all options are read: UPP brings its own default kernel, and an explicit --kernel
    // then replaces it. So "--kernel 900 --upp" and "--upp --kernel 900" both give 900.
    if (upp) {
        p.upp    = true;
        p.kernel = "838";
    }
    if (!kernel.empty())
        p.kernel = kernel;

    std::unique_ptr<sim::peer_link> link;
    std::string                     where;
    if (mode == PTY) {
        // The path has to be read before the move, which leaves l empty.
        auto l = sim::link_pty();
        where  = "pty " + l->slave_path();
        link   = std::move(l);
    } else {
        // Without --tls both strings are empty and the same call gives plain TCP. The prefix of
        // the address line is chosen by the same test on cert.
        auto l = sim::link_tcp(cert, key);
        if (l->port() == 0) {
            std::fprintf(stderr, "rba_sim: cannot listen\n");
            return 1;
        }
        where = std::string(cert.empty() ? "tcp" : "tls") + " 127.0.0.1 " + std::to_string(l->port());
        link  = std::move(l);
    }
    // The terminal takes over the link. Delay, key and card are set before start(), so they
    // already hold for the first message.
    sim::rba_terminal t(std::move(link), p);
    t.set_step_delay(step_delay);
    t.set_confirm(confirm);
    if (!card.empty())
        t.set_card(card, true);
    // Installed before the address is printed, so a script that reads the address and signals at
    // once still gets an orderly stop.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    // Into a pipe stdout is block buffered; without the flush a script waiting for the address
    // would not see it.
    std::fflush(stdout);
    t.start();
    // Number of messages already printed. messages() is read as a growing list, so each pass
    // prints only the entries from this index on.
    size_t shown = 0;
    // The flag is looked at once per 50 ms pause, which bounds both the delay of the log and the
    // time a stop takes to be noticed.
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto m = t.messages();
        for (; shown < m.size(); shown++)
            std::printf("<- %02d.%s\n", m[shown].id, printable(m[shown].data).c_str());
        std::fflush(stdout);
    }
    t.stop();
    return 0;
}
