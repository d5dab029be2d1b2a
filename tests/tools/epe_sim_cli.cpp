// The simulated Equinox terminal started by hand beside a host:
//   epe_sim [--tls CERT KEY] [profile options] [--fault SPEC ...]
// The first line of output says where the terminal listens
// ("tcp 127.0.0.1 PORT" or "tls 127.0.0.1 PORT"); then one line per request
// received. It answers until interrupted.
#include "sim/epe_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Set from the SIGINT and SIGTERM handlers and polled by main. Its type makes the store valid
// inside a handler, where printing or stopping the terminal directly would not be.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: epe_sim [options]\n"
    "Simulated Equinox terminal running the Equinox Payment Engine (HTTP/1.1 below /cgi-bin/).\n"
    "\n"
    "Where it listens (the first output line tells the host where to connect):\n"
    "  (default)             loopback TCP on a port the system chooses\n"
    "  --tls CERT KEY        the same with TLS (PEM certificate chain and key)\n"
    "\n"
    "Terminal profile:\n"
    "  --family TEXT         terminal family name (default LUXE6000)\n"
    "  --mode TEXT           terminal mode (default production)\n"
    "  --platform VERSION    platform version (default 2.13.0)\n"
    "  --fw VERSION          firmware version (default 4.1.7)\n"
    "  --kernel TEXT         EMV kernel version (default L2-7.2)\n"
    "  --serial TEXT         serial number (default EQ1000001)\n"
    "  --serial-after-restart TEXT\n"
    "                        serial number reported after platform/restart (a swapped unit)\n"
    "  --platform-after-restart VERSION\n"
    "                        platform version reported after platform/restart\n"
    "  --app-after-restart NAME=VERSION\n"
    "                        an application installed after platform/restart (repeatable;\n"
    "                        the first one replaces the applications from before)\n"
    "  --restart-refusals N  while booting after platform/restart, close the first N\n"
    "                        connections at once (-1: every one; default 0)\n"
    "  --app NAME=VERSION    an installed application (repeatable; the first one replaces\n"
    "                        the default desktop, payment and pinpad)\n"
    "  --no-apps             no application installed\n"
    "  --key ID=DESCRIPTION  an injected key (repeatable; the first one replaces the default)\n"
    "  --file PATH=LOCAL     the terminal file PATH holds the bytes of the local file LOCAL\n"
    "                        (repeatable)\n"
    "  --clock TEXT          the clock the terminal reports (default \"2026-12-15 10:00:00\")\n"
    "  --print-fail CODE     prints fail with CODE (EPTR_COVER_OPEN, EPTR_REC_EMPTY, ...)\n"
    "\n"
    "Scripted faults, each taken by the next request whose path (below /cgi-bin/)\n"
    "begins with MATCH (no @MATCH: any request); repeatable, taken in order:\n"
    "  --fault KIND[@MATCH]  KIND is one of\n"
    "                          403, 404, 408, ...  that status with an empty body\n"
    "                          silent              no answer at all\n"
    "                          drop                the line drops instead of an answer\n"
    "                          close               answer with \"Connection: close\", then close\n"
    "                          junk                bytes that are no HTTP\n"
    "                          split=N,N,...       the answer in pieces of these sizes\n"
    "                          closeafter=HOW      answer (keep-alive), then close the connection:\n"
    "                                              notify (TLS close_notify, then FIN), fin (FIN\n"
    "                                              alone), rst, or together (the answer and the\n"
    "                                              close_notify in one segment, then FIN)\n"
    "                          closelate=HOW       answer, then close the same way once the next\n"
    "                                              request has come (it goes unanswered)\n"
    "  --gap MS              pause between split pieces (default 30)\n"
    "  --help                this text\n";

// Splits at the first '=', so a value may hold further ones: "A=B=C" gives the key A and the value
// "B=C". An empty value is accepted, an empty key is not. On failure neither output is touched.
bool split_kv(const std::string &arg, std::string *k, std::string *v)
{
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    *k = arg.substr(0, eq);
    *v = arg.substr(eq + 1);
    return true;
}

// Turns one --fault argument into a fault record and returns false for anything it does not
// recognise. It expects a freshly made record, because it sets only the fields the kind needs and
// appends to split. After a failure the record may be partly filled, so the caller has to discard
// it.
bool parse_fault(const std::string &spec, int gap_ms, sim::epe_fault *f)
{
    std::string kind = spec;
    size_t      at   = spec.find('@');
    // Everything after the first '@' is the path prefix: "404@platform/restart" becomes the kind
    // "404" with the match "platform/restart". Without an '@' the match keeps its default.
    if (at != std::string::npos) {
        kind     = spec.substr(0, at);
        f->match = spec.substr(at + 1);
    }
    f->gap_ms = gap_ms;
    if (kind == "silent") {
        f->silent = true;
    } else if (kind == "drop") {
        f->drop = true;
    } else if (kind == "close") {
        f->close = true;
    } else if (kind == "junk") {
        // rfind with position 0 can match only at the start, which makes it a prefix test. Both
        // spellings share the HOW words, and the text after '=' picks the way of closing.
        f->junk = true;
    } else if (kind.rfind("closeafter=", 0) == 0 || kind.rfind("closelate=", 0) == 0) {
        const std::string how = kind.substr(kind.find('=') + 1);
        if (how == "notify")
            f->close_after = sim::epe_close::notify_fin;
        else if (how == "fin")
            f->close_after = sim::epe_close::fin;
        else if (how == "rst")
            f->close_after = sim::epe_close::rst;
        else if (how == "together")
            f->close_after = sim::epe_close::notify_with_answer;
        else
            return false;
        // The one difference between the two spellings: "closelate=rst" and "closeafter=rst"
        // select the same close, but only the first sets this flag.
        f->close_late = kind.rfind("closelate=", 0) == 0;
    } else if (kind.rfind("split=", 0) == 0) {
        // Skips the six characters of "split=". For "split=5,10" the loop then reads the parts "5"
        // and "10" and stores the sizes 5 and 10 in that order.
        std::stringstream ss(kind.substr(6));
        std::string       part;
        while (std::getline(ss, part, ',')) {
            char         *end = nullptr;
            unsigned long n   = std::strtoul(part.c_str(), &end, 10);
            // The end pointer must have reached the end of the part, so "5x" is refused, as is the
            // empty part in "5,,3". A size of zero is refused too.
            if (part.empty() || *end != '\0' || n == 0)
                return false;
            f->split.push_back(n);
        }
        // Reached with nothing stored when the list is empty, as in a bare "split=", where getline
        // yields no part at all.
        if (f->split.empty())
            return false;
    } else {
        // The last resort for every word not matched above, so a misspelt kind also lands here and
        // fails because strtol stops before its end. "404" passes; "404x", "99" and "600" do not.
        char *end    = nullptr;
        long  status = std::strtol(kind.c_str(), &end, 10);
        if (kind.empty() || *end != '\0' || status < 100 || status > 599)
            return false;
        f->status = static_cast<int>(status);
    }
    return true;
}

// Loads a whole file into memory. It returns false when the file cannot be opened; an empty file
// is a success with an empty string.
bool read_file(const std::string &path, std::string *out)
{
    // Binary mode keeps the bytes as they are on platforms that would otherwise translate line
    // ends.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// Control bytes shown as '.'.
std::string printable(const std::string &s)
{
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up compare as 128 to 255 and not as
    // negative numbers. What remains is 0x20 to 0x7E, so a request holding line breaks or escape
    // sequences still prints as one harmless line.
    for (unsigned char c : s)
        out.push_back(c < 0x20 || c >= 0x7F ? '.' : static_cast<char>(c));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    std::string                 cert, key;
    sim::epe_profile            p;
    std::vector<sim::epe_fault> faults;
    std::vector<std::string>    fault_specs;
    int                         gap_ms      = 30;
    // Records that the default applications are gone. Only the first --app clears them; later ones
    // add to the list. --no-apps sets it as well, having already emptied the list.
    bool                        apps_given  = false;
    bool                        keys_given  = false;
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Returns the next argument and advances the loop index, which it holds by reference. It
        // ends the program with status 2 if there is none, so no branch below has to handle a
        // missing value.
        auto        need = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "epe_sim: %s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            return argv[++i];
        };
        std::string k, v;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--tls") {
            // Two separate statements fix the order in which the arguments are consumed:
            // certificate first, then key. Two calls inside one argument list could run in either
            // order.
            cert = need();
            key  = need();
        } else if (a == "--family") {
            p.family = need();
        } else if (a == "--mode") {
            p.mode = need();
        } else if (a == "--platform") {
            p.platform_version = need();
        } else if (a == "--fw") {
            p.fw_version = need();
        } else if (a == "--kernel") {
            p.kernel_version = need();
        } else if (a == "--serial") {
            p.serial = need();
        } else if (a == "--serial-after-restart") {
            p.serial_after_restart = need();
        } else if (a == "--platform-after-restart") {
            p.platform_after_restart = need();
        } else if (a == "--app-after-restart") {
            if (!split_kv(need(), &k, &v)) {
                std::fprintf(stderr, "epe_sim: --app-after-restart takes NAME=VERSION\n");
                return 2;
            }
            // The optional stays empty unless this option appears, which keeps "no change after
            // restart" distinct from a given list. It is created on first use, and a later entry
            // with the same name replaces the version.
            if (!p.apps_after_restart.has_value())
                p.apps_after_restart.emplace();
            (*p.apps_after_restart)[k] = v;
        } else if (a == "--restart-refusals") {
            p.restart_refusals = std::atoi(need().c_str());
        } else if (a == "--app") {
            if (!split_kv(need(), &k, &v)) {
                std::fprintf(stderr, "epe_sim: --app takes NAME=VERSION\n");
                return 2;
            }
            if (!apps_given)
                p.apps.clear();
            apps_given = true;
            p.apps[k]  = v;
        } else if (a == "--no-apps") {
            p.apps.clear();
            apps_given = true;
        } else if (a == "--key") {
            if (!split_kv(need(), &k, &v)) {
                std::fprintf(stderr, "epe_sim: --key takes ID=DESCRIPTION\n");
                return 2;
            }
            // The same scheme as for the applications: the first key drops the default, later ones
            // add. Keys are appended and not looked up by name, so repeating an ID gives a second
            // entry.
            if (!keys_given)
                p.keys.clear();
            keys_given = true;
            p.keys.emplace_back(k, v);
        } else if (a == "--file") {
            std::string bytes;
            // The order matters: split_kv fills v with the local path, and read_file runs only if
            // that succeeded. The contents are read once here, so changing the local file later
            // has no effect on a running simulator.
            if (!split_kv(need(), &k, &v) || !read_file(v, &bytes)) {
                std::fprintf(stderr, "epe_sim: --file takes PATH=LOCAL with a readable local file\n");
                return 2;
            }
            p.files[k] = bytes;
        } else if (a == "--clock") {
            p.clock = need();
        } else if (a == "--print-fail") {
            p.print_fail = need();
        } else if (a == "--fault") {
            fault_specs.push_back(need());
        } else if (a == "--gap") {
            char *end = nullptr;
            // The value needs a named string, because end points into its buffer and is read again
            // after strtol returns.
            std::string g = need();
            long ms = std::strtol(g.c_str(), &end, 10);
            // The whole text must be a number within range, so "30ms" and "-1" are refused, while
            // 0 is allowed.
            if (g.empty() || *end != '\0' || ms < 0 || ms > 60000) {
                std::fprintf(stderr, "epe_sim: --gap takes milliseconds (0 to 60000)\n");
                return 2;
            }
            gap_ms = static_cast<int>(ms);
        } else {
            std::fprintf(stderr, "epe_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    // Faults are read after every option, so --gap applies wherever it stands.
    for (const auto &spec : fault_specs) {
        // A new record for each spec, so that a match or split sizes from one fault cannot carry
        // over into the next.
        sim::epe_fault f;
        if (!parse_fault(spec, gap_ms, &f)) {
            std::fprintf(stderr, "epe_sim: bad fault %s\n%s", spec.c_str(), usage);
            return 2;
        }
        faults.push_back(f);
    }

    // Built before the address line is printed, since the port shown there is asked from this
    // object.
    sim::epe_terminal t(p, cert, key);
    // Scripted before start() and in command-line order, so even the first request can meet a
    // fault.
    for (auto &f : faults)
        t.script(f);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    // An empty certificate path means --tls was not given, and that alone decides which word the
    // host reads.
    std::printf("%s 127.0.0.1 %u\n", cert.empty() ? "tcp" : "tls", static_cast<unsigned>(t.port()));
    // Pushes the address out at once; a host reading through a pipe needs it before it can
    // connect.
    std::fflush(stdout);
    t.start();
    size_t shown = 0;
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Fetches the full list on every pass, with shown marking where the last pass ended. With
        // 2 requests printed and 3 in the list, only entry 2 is written.
        auto reqs = t.requests();
        for (; shown < reqs.size(); shown++) {
            const auto &r = reqs[shown];
            // Method and target come from the peer, so they go through printable first. For the
            // body only the size is given, and nothing when it is empty.
            std::printf("<- [%d] %s %s", r.conn, printable(r.method).c_str(), printable(r.target).c_str());
            if (!r.body.empty())
                std::printf(" (%zu bytes)", r.body.size());
            if (r.unanswered)
                std::printf(" (unanswered: the connection was closing)");
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    // Runs only once a handler has set g_stop, on the main thread, where stopping the terminal is
    // allowed, unlike inside the handler.
    t.stop();
    return 0;
}
