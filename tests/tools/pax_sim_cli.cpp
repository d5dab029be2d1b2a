// The simulated PAX terminal started by hand beside a host:
//   pax_sim [--pty | --tcp | --tls CERT KEY] [profile options]
// The first line of output says where the terminal is ("pty PATH" or
// "tcp 127.0.0.1 PORT"); then one line per request received. It answers
// until interrupted.
#include "sim/pax_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Written in the signal handlers and polled about every 50 ms by main, which then stops the
// terminal outside the handler.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: pax_sim [options]\n"
    "Simulated PAX terminal (BroadPOS P2PE, protocol 1.44) for rehearsing a host without hardware.\n"
    "\n"
    "Where it listens (the first output line tells the host where to connect):\n"
    "  --pty                 a pseudo-terminal; open the printed path like a serial port\n"
    "  --tcp                 loopback TCP on a port the system chooses (default); the\n"
    "                        terminal closes the connection after each exchange\n"
    "  --tls CERT KEY        the same with TLS (PEM certificate chain and key)\n"
    "\n"
    "Terminal profile:\n"
    "  --serial TEXT         serial number (default 53900001)\n"
    "  --model TEXT          model (default A80; A80 models print)\n"
    "  --os TEXT             OS version (default PayDroid_7.1.2)\n"
    "  --display LINES WIDTH display size (default 2 16)\n"
    "  --app TEXT            APPNAME item (default \"BroadPOS P2PE\"; empty: none)\n"
    "  --appver TEXT         APPVERSION item (default V1.02.03)\n"
    "  --item KEY=VALUE      another identification item (repeatable)\n"
    "  --var NAME=VALUE      a terminal variable such as Trailer (repeatable)\n"
    "\n"
    "Answers:\n"
    "  --select DIGIT        the button pressed at confirmations and amount menus (default 1)\n"
    "  --input TEXT          what is keyed at input prompts (default 12345)\n"
    "  --packets N           every reply goes out in N packets\n"
    "  --card NAME           the test card read at payments: chip (default), tap,\n"
    "                        fallback, keyed, declined, chipfail, seephone, emptyacct\n"
    "  --sig-page N          signature point text sent in parts of N bytes (default 100)\n"
    "  --help                this text\n";

// Control characters shown by name.
std::string printable(const std::string &s)
{
    // Builds text that stays on one output line, since a line feed inside a request also turns
    // into a dot. The bytes 02 41 1C 31 come out as ".A<FS>1".
    std::string out;
    // Unsigned, so that bytes from 0x80 up compare as large values and meet the 0x7F test, not as
    // negative ones.
    for (unsigned char c : s) {
        if (c == 0x1C)
            out += "<FS>";
        else if (c == 0x1F)
            out += "<US>";
        else if (c < 0x20 || c >= 0x7F)
            out += ".";
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Cuts at the first '=': "Trailer=a=b" gives "Trailer" and "a=b". "Trailer=" is accepted with an
// empty value, while "=x" and "x" return false without touching k or v.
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

// Options fill a profile and a few locals, then the link is opened, the terminal is built on it
// and set up, and the loop prints requests until a signal. Bad options end the program with status
// 2, a failure to listen with 1.
int main(int argc, char **argv)
{
    // The last of --pty and --tcp wins. --tls stores its two files but leaves this alone, so with
    // --pty in force they go unused.
    bool             pty = false;
    std::string      cert, key, select = "1", input = "12345";
    int              packets = 1;
    std::string      card     = "chip";
    // Zero means the option was not given, and the terminal then keeps its own part size.
    size_t           sig_page = 0;
    sim::pax_profile p;
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Checks that n values follow but does not move i; the caller steps over them with ++i.
        // With argc 4 and --tls at index 2, two values would need index 4, so 2 + 2 >= 4 ends the
        // program.
        auto        need = [&](int n) {
            if (i + n >= argc) {
                std::fprintf(stderr, "pax_sim: %s needs %d value(s)\n%s", a.c_str(), n, usage);
                std::exit(2);
            }
        };
        std::string k, v;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--tcp") {
            pty = false;
        } else if (a == "--tls") {
            need(2);
            cert = argv[++i];
            key  = argv[++i];
        } else if (a == "--serial") {
            need(1);
            p.serial = argv[++i];
        } else if (a == "--model") {
            need(1);
            p.model = argv[++i];
        } else if (a == "--os") {
            need(1);
            p.os = argv[++i];
        } else if (a == "--display") {
            need(2);
            p.lines = std::atoi(argv[++i]);
            p.width = std::atoi(argv[++i]);
        } else if (a == "--app") {
            need(1);
            p.appname = argv[++i];
        } else if (a == "--appver") {
            need(1);
            p.appver = argv[++i];
        } else if (a == "--item" && i + 1 < argc && split_kv(argv[i + 1], &k, &v)) {
            // Appended, so a key given twice is kept twice, in order. A variable below is stored
            // under its name instead, where the later value replaces the earlier one.
            p.extra.emplace_back(k, v);
            i++;
        } else if (a == "--var" && i + 1 < argc && split_kv(argv[i + 1], &k, &v)) {
            p.variables[k] = v;
            i++;
        } else if (a == "--select") {
            need(1);
            select = argv[++i];
        } else if (a == "--input") {
            need(1);
            input = argv[++i];
        } else if (a == "--card") {
            need(1);
            card = argv[++i];
        } else if (a == "--sig-page") {
            need(1);
            sig_page = static_cast<size_t>(std::atoi(argv[++i]));
        } else if (a == "--packets") {
            need(1);
            packets = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "pax_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    // Held through the base type so that both kinds of link reach the terminal the same way. The
    // path or port must be read while l still has its own type and before it is moved.
    std::unique_ptr<sim::peer_link> link;
    std::string                     where;
    if (pty) {
        auto l = sim::link_pty();
        where  = "pty " + l->slave_path();
        link   = std::move(l);
    } else {
        auto l = sim::link_tcp(cert, key);
        // Port 0 is taken as the sign that listening failed, and it is checked before any address
        // is printed for a host to use.
        if (l->port() == 0) {
            std::fprintf(stderr, "pax_sim: cannot listen\n");
            return 1;
        }
        where = std::string(cert.empty() ? "tcp" : "tls") + " 127.0.0.1 " + std::to_string(l->port());
        link  = std::move(l);
        // Must be set before the terminal is built from p below.
        p.ip  = true;
    }
    sim::pax_terminal t(std::move(link), p);
    t.set_selection(select);
    t.set_input(input);
    t.set_card(sim::pax::test_card(card));
    // A fixed signature of two point lists, the first with three points and the second with two.
    t.set_signature(sim::pax::encode_points({{{10, 40}, {60, 10}, {110, 40}}, {{30, 30}, {90, 30}}}));
    if (sig_page != 0)
        t.set_sig_page(sig_page);
    if (packets > 1) {
        // Replies are set per command name, so the loop covers the odd numbers from A01, A03 and
        // so on to A99, fifty names in all. With one packet or fewer nothing is set and the
        // terminal's own behaviour stays.
        for (int n = 1; n < 100; n += 2) {
            char cmd[8];
            std::snprintf(cmd, sizeof(cmd), "A%02d", n);
            t.set_packets(cmd, packets);
        }
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    // A host script reading through a pipe would otherwise wait for an address still sitting in
    // the output buffer.
    std::fflush(stdout);
    t.start();
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto r = t.requests();
        // Starts at the first request not yet printed; shown keeps its value from pass to pass.
        for (; shown < r.size(); shown++)
            std::printf("<- %s\n", printable(r[shown].raw).c_str());
        std::fflush(stdout);
    }
    t.stop();
    return 0;
}
