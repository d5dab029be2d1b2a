// The simulated ID TECH NGA reader started by hand beside a host:
//   nga_sim [--pty] [--ack PREFIX=DATA] [--nak PREFIX=CODE] [--silent PREFIX]
// The first line of output says where the reader is ("pty PATH"); then one
// line per request received (payload in hex). It answers until interrupted.
#include "sim/nga_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Set in the handlers and polled in main, which does the stopping itself, since little more than
// writing such a flag is allowed inside a signal handler.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: nga_sim [options]\n"
    "Simulated ID TECH reader on the NGA protocol (serial framing) for rehearsing a host.\n"
    "\n"
    "  --pty                 a pseudo-terminal (default); open the printed path like a serial port\n"
    "  --ack PREFIX=DATA     answer requests starting with PREFIX (hex) with ACK and DATA (hex)\n"
    "  --nak PREFIX=CODE     answer them with NAK and the 4-digit hex error code\n"
    "  --silent PREFIX       do not answer them\n"
    "  --no-default-ack      leave requests that no rule matches unanswered\n"
    "  --help                this text\n"
    "Requests that no rule matches get a plain ACK.\n";

// Splits at the first '=', so the value may hold more of them: "A=B=C" gives "A" and "B=C". An
// empty value passes, but a missing '=' or an empty key returns false and leaves both outputs
// untouched.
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

// Options become rules, the rules go to the reader, and the reader then runs until a signal. --pty
// is accepted and changes nothing, as a pseudo-terminal is the one link made here.
int main(int argc, char **argv)
{
    using sim::nga::reader;
    struct rule {
        std::string                 prefix;
        std::vector<reader::action> acts;
    };
    // Rules wait here because the reader does not exist until the options have been read; they are
    // later registered in command-line order.
    std::vector<rule> rules;
    bool              default_ack = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string k, v;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--pty") {
        } else if (a == "--ack" && i + 1 < argc && split_kv(argv[i + 1], &k, &v)) {
            // i moves on here and not in the condition, where split_kv has only peeked at argv[i +
            // 1]. An argument that does not split falls through to the unknown-option branch.
            rules.push_back({k, {reader::ack(sim::nga::unhex(v))}});
            i++;
        } else if (a == "--nak" && i + 1 < argc && split_kv(argv[i + 1], &k, &v)) {
            // The code is read as hex whatever its digits: "0300" becomes 0x0300, not 300.
            rules.push_back({k, {reader::nak(static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 16)))}});
            i++;
        } else if (a == "--silent" && i + 1 < argc) {
            rules.push_back({argv[++i], {reader::silence()}});
        } else if (a == "--no-default-ack") {
            default_ack = false;
        } else {
            std::fprintf(stderr, "nga_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    auto        l     = sim::link_pty();
    std::string where = "pty " + l->slave_path();
    reader      r(std::move(l), false);
    // Rules and the default answer are set before start(), so the reader has them from its first
    // request.
    for (auto &ru : rules)
        r.on(ru.prefix, ru.acts);
    r.set_default_ack(default_ack);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
    r.start();
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto q = r.requests();
        // shown carries over between passes, so requests printed earlier are skipped.
        for (; shown < q.size(); shown++)
            std::printf("<- %s\n", sim::nga::tohex(q[shown]).c_str());
        std::fflush(stdout);
    }
    r.stop();
    return 0;
}
