// The simulated TCPX PIN pad and VEGA kernel started by hand beside a host:
//   tcpx_sim [--pty | --tcp] [profile options]
// The first line of output says where the terminal is ("pty PATH" or
// "tcp 127.0.0.1 PORT"); then one line per message received (kernel and
// card-reader bodies decoded, in hex). It answers until interrupted.
#include "sim/tcpx_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The handlers only set this flag; the loop at the end of main sees it within about 50 ms and
// stops the terminal from normal code.
volatile std::sig_atomic_t g_stop = 0;

// Printed to stdout for --help and to stderr after a bad option. The defaults for the key, input
// and menu are set again in main and have to match this text.
const char usage[] =
    "usage: tcpx_sim [options]\n"
    "Simulated Ingenico TCPX PIN pad with its VEGA EMV kernel, for rehearsing a host\n"
    "without hardware.\n"
    "\n"
    "Where it listens (the first output line tells the host where to connect):\n"
    "  --pty                 a pseudo-terminal; open the printed path like a serial port\n"
    "                        (the host side sets 9600 baud, 7 data bits, even parity)\n"
    "  --tcp                 loopback TCP on a port the system chooses (default)\n"
    "\n"
    "Terminal profile:\n"
    "  --model TEXT          model (default iPP320; iUP250 is the hybrid reader)\n"
    "  --key-mode C          injected key type: M master/session (default), S, U DUKPT,\n"
    "                        2 or 3 triple layer\n"
    "  --serial TEXT         the 16-character serial field (default 12345678)\n"
    "  --no-contactless      a terminal without contactless reader\n"
    "  --kernel DIGITS       kernel version, 2 major and 3 minor digits (default 05026)\n"
    "  --appver TEXT         application version (default 0123)\n"
    "  --loadid TEXT         load identifier already stored\n"
    "  --confirm-key C       the cardholder's key at confirmations (F yes, D no, E back)\n"
    "  --input TEXT          the cardholder's entry at input prompts (default 12345)\n"
    "  --menu TEXT           the answer to menus: 2-digit position [+ 4 hex tag] (default 01)\n"
    "  --help                this text\n";

// Makes one log line out of a message body. The id decides the form: F0 and F1 are shown as
// bracketed hex, since their bodies are binary; other ids are shown as text with the separators
// named.
std::string printable(const std::string &id, const std::string &data)
{
    if (id == "F0" || id == "F1")
        return "[" + sim::tcpx::hex(data) + "]";
    std::string out;
    for (char ch : data) {
        // As unsigned, bytes from 0x80 up compare as 128 to 255 and become dots like the control
        // bytes.
        auto c = static_cast<unsigned char>(ch);
        if (c == 0x1C)
            out += "<FS>";
        else if (c == 0x1E)
            out += "<RS>";
        else if (c < 0x20 || c >= 0x7F)
            out += ".";
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

} // namespace

// Collects the options, opens the link, then runs the terminal and prints its messages until a
// signal. Returns 0 after help or an interrupt, 1 when no port could be opened, 2 for bad
// arguments.
int main(int argc, char **argv)
{
    bool              pty = false;
    sim::tcpx_profile p;
    // The cardholder's answers are kept apart from the profile, because they are handed to the
    // terminal by setters after it has been built.
    char              key   = 'F';
    std::string       input = "12345", menu = "01";
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Returns the next argument and moves i on to it. When none follows it prints the usage
        // and ends the process, so callers need no check of their own.
        auto        need = [&]() {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tcpx_sim: %s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            return std::string(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--tcp") {
            pty = false;
        } else if (a == "--model") {
            p.model = need();
        } else if (a == "--key-mode") {
            std::string v = need();
            // An empty argument is refused too, so v[0] below is a real character.
            if (v.size() != 1) {
                std::fprintf(stderr, "tcpx_sim: --key-mode takes one character\n");
                return 2;
            }
            p.key_mode = v[0];
        } else if (a == "--serial") {
            p.serial = need();
        } else if (a == "--no-contactless") {
            p.contactless = false;
        } else if (a == "--kernel") {
            p.kernel = need();
            // The default 05026 shows the layout: 05 is the major part, 026 the minor. Both the
            // length and the digits are checked here, so the profile reaches the terminal with a
            // well-formed version.
            if (p.kernel.size() != 5 || p.kernel.find_first_not_of("0123456789") != std::string::npos) {
                std::fprintf(stderr, "tcpx_sim: --kernel takes 5 digits\n");
                return 2;
            }
        } else if (a == "--appver") {
            p.appver = need();
        } else if (a == "--loadid") {
            p.loadid = need();
        } else if (a == "--confirm-key") {
            std::string v = need();
            // Only the first character counts; an empty argument falls back to the default F.
            key           = v.empty() ? 'F' : v[0];
        } else if (a == "--input") {
            input = need();
        } else if (a == "--menu") {
            menu = need();
        } else {
            std::fprintf(stderr, "tcpx_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }

    std::unique_ptr<sim::peer_link> link;
    std::string                     where;
    if (pty) {
        // l is asked for its path first, as the move into link leaves it empty.
        auto l = sim::link_pty();
        where  = "pty " + l->slave_path();
        link   = std::move(l);
    } else {
        auto l = sim::link_tcp();
        // Port 0 means that no listening port was obtained, so there is no address to print.
        if (l->port() == 0) {
            std::fprintf(stderr, "tcpx_sim: cannot listen\n");
            return 1;
        }
        where = "tcp 127.0.0.1 " + std::to_string(l->port());
        link  = std::move(l);
    }
    // The terminal takes the link and the profile; the three answers follow before start(), so
    // that the first prompt already finds them.
    sim::tcpx_terminal t(std::move(link), p);
    t.set_key(key);
    t.set_input(input);
    t.set_menu_answer(menu);
    // Ready before the address goes out, since a script may send a signal as soon as it has read
    // that line.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    // stdout into a pipe is block buffered, and the host side waits for this line.
    std::fflush(stdout);
    t.start();
    // Index of the first message not yet printed. The list is fetched anew in each pass and only
    // its new tail is written.
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto m = t.messages();
        for (; shown < m.size(); shown++)
            std::printf("<- %s.%s\n", m[shown].id.c_str(), printable(m[shown].id, m[shown].data).c_str());
        std::fflush(stdout);
    }
    t.stop();
    return 0;
}
