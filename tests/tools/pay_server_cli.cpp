// Simulated payment server started by hand beside a host:
//   pay_server_cli [--tls CERT KEY] [--outcome NAME] [--deny-listed] [--answer ACTION BODY]... [--ping BODY]
// Prints the port it listens on (127.0.0.1, chosen by the system), answers
// until interrupted. In BODY, "\n" stands for a line feed.
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Ends the main loop. Like g_down it is only stored by a handler and acted on by main.
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_down = 0; // wanted state, set by SIGUSR1 / SIGUSR2

const char k_usage[] =
    "usage: pay_server_cli [options]\n"
    "Simulated payment server on 127.0.0.1 at a free port it chooses; the\n"
    "first output line is the port. Answers until SIGINT or SIGTERM.\n"
    "\n"
    "  --tls CERT KEY        TLS with this PEM certificate chain and key (else plain TCP)\n"
    "  --outcome NAME        answer the merchant's administrative requests (password,\n"
    "                        permissions, card and terminal parameters, BIN ranges) and\n"
    "                        every transaction by the named outcome (see --outcomes);\n"
    "                        the card deny-list lookup answers that no card is listed\n"
    "  --deny-listed         with --outcome: the deny-list lookup answers that the card\n"
    "                        is listed, whichever card it is\n"
    "  --answer ACTION BODY  answer requests of ACTION (\"admin getperms\" names a\n"
    "                        sub-action) with BODY (\"\\n\" is a line feed); an outcome\n"
    "                        answers transactions before these scripts\n"
    "  --ping BODY           the answer to PING\n"
    "  --outcomes            list the outcomes and exit\n"
    "  --help                this text\n"
    "\n"
    "Signals: SIGUSR1 takes the server down (the listener and every connection\n"
    "close), SIGUSR2 brings it back on the same port; each change prints a line.\n"
    "Each transaction request received prints a line \"<- action amount\".\n";

// Turns each backslash followed by n into a line feed and copies the rest as it stands, so
// "a=1\nb=2" typed in a shell becomes two lines. There is no escape for the backslash itself.
std::string unescape(const char *s)
{
    std::string r;
    for (; *s != '\0'; s++) {
        // s[1] can be read here because s[0] is not the terminator; after a last lone backslash it
        // is the terminator, and the backslash is copied.
        if (s[0] == '\\' && s[1] == 'n') {
            r += '\n';
            s++;
        } else {
            r += *s;
        }
    }
    return r;
}

// The value of a key of a key/value body (first match, exact case).
std::string value(const std::string &body, const std::string &key)
{
    // The added line feed lets the first line match like the others, and the one in k ties the key
    // to the start of a line, so "amount" does not match inside "tax_amount=".
    const std::string text = "\n" + body;
    const std::string k    = "\n" + key + "=";
    size_t            p    = text.find(k);
    if (p == std::string::npos)
        return "";
    p += k.size();
    // For "action=sale", line feed, "amount=1.00" and key "amount", the match is at 12 and the
    // value starts at 20. No line feed follows, so the length is huge and substr cuts it at the
    // end of the text, giving "1.00".
    return text.substr(p, text.find('\n', p) - p);
}

} // namespace

// The arguments are walked twice: first to check them all and collect the server's settings, then,
// once the server exists, to install the scripted answers. After that a loop follows the signals
// and prints requests.
int main(int argc, char **argv)
{
    std::string cert, key, outcome;
    bool        deny_listed = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(k_usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--outcomes") == 0) {
            std::printf("%-16s %s\n", "outcome", "how transactions are answered");
            for (const auto &o : sim::pay_outcomes())
                std::printf("%-16s %s\n", o.name.c_str(), o.what.c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            cert = argv[i + 1];
            key  = argv[i + 2];
            i += 2;
        } else if (std::strcmp(argv[i], "--outcome") == 0 && i + 1 < argc) {
            outcome = argv[++i];
        } else if (std::strcmp(argv[i], "--deny-listed") == 0) {
            deny_listed = true;
        } else if ((std::strcmp(argv[i], "--answer") == 0 && i + 2 < argc)) {
            // Just steps over ACTION and BODY; the second walk reads them.
            i += 2;
        } else if (std::strcmp(argv[i], "--ping") == 0 && i + 1 < argc) {
            i++;
        } else {
            std::fprintf(stderr, "pay_server_cli: bad option %s\n%s", argv[i], k_usage);
            return 2;
        }
    }
    sim::pay_server srv(cert, key);
    // Port 0 marks a failure to listen and gives status 1, apart from the 2 used for bad options.
    if (srv.port() == 0) {
        std::fprintf(stderr, "pay_server_cli: cannot listen\n");
        return 1;
    }
    // The outcome's name is checked by applying it, so this has to wait until the server is there.
    if (!outcome.empty() && !sim::apply_pay_outcome(srv, outcome)) {
        std::fprintf(stderr, "pay_server_cli: no outcome \"%s\" (see --outcomes)\n", outcome.c_str());
        return 2;
    }
    if (deny_listed && outcome.empty()) {
        std::fprintf(stderr, "pay_server_cli: --deny-listed needs --outcome\n");
        return 2;
    }
    // Comes after the outcome, whose own lookup answer, by the usage text, is that no card is
    // listed.
    if (deny_listed)
        sim::pay_deny_every_card(srv);
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--answer") == 0 && i + 2 < argc) {
            sim::pay_server::reply r;
            r.body = unescape(argv[i + 2]);
            srv.on(argv[i + 1], r);
            // Moves past both values so that a BODY such as "--ping" is not read as an option.
            i += 2;
        } else if (std::strcmp(argv[i], "--ping") == 0 && i + 1 < argc) {
            sim::pay_server::reply r;
            r.body = unescape(argv[++i]);
            srv.on_ping(r);
        }
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    // These two record the wanted state and nothing else; closing and reopening sockets is not
    // work for a signal handler, so the loop does it.
    std::signal(SIGUSR1, [](int) { g_down = 1; });
    std::signal(SIGUSR2, [](int) { g_down = 0; });
    std::printf("%u\n", (unsigned)srv.port());
    std::fflush(stdout);
    // The state the server is really in, while g_down is the one asked for.
    bool   down  = false;
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Acts on a difference, not on each signal. Two SIGUSR1 in a row stop the server once, and
        // SIGUSR1 then SIGUSR2 within one 50 ms pass cancel out and print nothing.
        if ((g_down != 0) != down) {
            down = g_down != 0;
            if (down) {
                srv.stop();
            } else if (!srv.restart()) {
                std::fprintf(stderr, "pay_server_cli: cannot listen again on %u\n", (unsigned)srv.port());
                return 1;
            }
            std::printf("server %s\n", down ? "down" : "up");
        }
        // shown is not reset when the server comes back, so this relies on received() keeping its
        // earlier entries across stop() and restart().
        auto got = srv.received();
        for (; shown < got.size(); shown++) {
            const std::string &b = got[shown].body;
            // Pings and administrative requests are passed over silently but still counted in
            // shown. A key missing from the body prints as nothing.
            if (b != "PING" && !sim::pay_is_admin(b))
                std::printf("<- %s %s\n", value(b, "action").c_str(), value(b, "amount").c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
