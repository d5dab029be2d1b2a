// The simulated receipt printer started by hand beside a host:
//   printer_sim [--pty | --tcp] [--model NAME] [state options]
// The first output line says where the printer is ("pty PATH" or "tcp
// 127.0.0.1 PORT"); then, once a second, the commands parsed since the last
// line; on interrupt the rendered printout.
#include "sim/printer_sim.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polled between the short sleeps in main, so an interrupt is noticed without waiting out the full
// second.
volatile std::sig_atomic_t g_stop = 0;

const char usage[] =
    "usage: printer_sim [options]\n"
    "Simulated Epson, Star or Seiko receipt printer for rehearsing a host without hardware.\n"
    "\n"
    "Where it listens (the first output line tells the host where to connect):\n"
    "  --pty                 a pseudo-terminal; open the printed path like a serial port\n"
    "  --tcp                 loopback TCP on a port the system chooses (default)\n"
    "\n"
    "Printer:\n"
    "  --model NAME          one of the models (--models lists them; default tm-t20ii)\n"
    "  --ident TEXT          model text (Epson, Seiko) or firmware text (Star) it reports\n"
    "  --paper ok|low|out    paper state (default ok)\n"
    "  --paper-after-print   the paper runs out with the first print\n"
    "  --cover-open          the cover is open\n"
    "  --jam                 paper jam\n"
    "  --offline             the printer is offline\n"
    "  --drawer-open         the cash drawer is open\n"
    "  --drawer opens|late|never   what a kick does (default opens)\n"
    "  --no-auto-status      Star: automatic status is off\n"
    "  --scan TEXT           mPOP: a barcode the reader holds after three empty polls\n"
    "  --silent              answer nothing\n"
    "\n"
    "Faults of the line (HEX: bytes as hex digits, \"16\" or \"230200000000000000\"):\n"
    "  --junk-status N:HEX   these bytes in front of the N-th status answer, in its write\n"
    "  --stale-ahead HEX[:MS]    a stale status in a write of its own MS (30) ahead of each status answer\n"
    "  --stale-trickle HEX[:MS]  a stale status in front of each status answer, all a byte every MS (50)\n"
    "  --repeat-status N     each status answer N times in one write\n"
    "  --repeat-later MS[:GAP]   each answer again MS later (a byte every GAP ms)\n"
    "  --repeat-with-next    each answer's copy in one write with the next answer\n"
    "  --copy-later MS[:busy]    each answer again MS later whatever the printer does (busy: it takes\n"
    "                        no command until the copy is out)\n"
    "  --stale-lead HEX[:MS] a stale status MS (150) ahead of each status answer, the printer busy meanwhile\n"
    "  --noise HEX[:MS,..]   a line never quiet: one of these bytes in turn after each gap in turn (50,70,90)\n"
    "  --models              list the models and exit\n"
    "  --help                this text\n";

void on_signal(int) { g_stop = 1; }

// "HEX[:N]" (or "N:HEX" with count_first): the bytes and the number, def when
// absent; false on bad hex.
bool hex_and_number(const std::string &arg, bool count_first, std::string *bytes, int *n, int def)
{
    // With no ':' the whole argument is the hex part and num stays empty, which selects def.
    // "1612:40" gives the bytes 16 12 and the number 40; with count_first, "2:16" gives the number
    // 2 and the byte 16.
    std::string hex = arg, num;
    size_t      at  = arg.find(':');
    if (at != std::string::npos) {
        hex = count_first ? arg.substr(at + 1) : arg.substr(0, at);
        num = count_first ? arg.substr(0, at) : arg.substr(at + 1);
    }
    *n = num.empty() ? def : std::atoi(num.c_str());
    // Two digits make a byte, so an odd count is refused, as is an empty hex part. The number has
    // already been stored by then, so a caller must not use it after false.
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        // strtol stops at the first character that is not a hex digit. For the pair "1G" end
        // points at the G, not at the terminator, and the argument is refused.
        long  v   = std::strtol(hex.substr(i, 2).c_str(), &end, 16);
        if (end == nullptr || *end != '\0')
            return false;
        bytes->push_back(static_cast<char>(v));
    }
    return true;
}

} // namespace

// Plain settings are collected in locals and faults as functions, because the printer can be built
// only when model and link are known. Then the settings are applied, the faults run, and the
// printer starts. Any bad value ends the program with status 2 before the address is printed.
int main(int argc, char **argv)
{
    bool        pty = false;
    std::string model = "tm-t20ii", ident, paper = "ok", drawer = "opens", scan;
    bool        cover = false, jam = false, offline = false, drawer_open = false, no_auto = false, silent = false;
    // Each entry sets one fault on the printer it is given and returns false when the option's
    // value is bad. They run in command-line order, after the plain settings.
    std::vector<std::function<bool(sim::printer_sim &)>> faults;
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
        // Returns the following argument and leaves i on it, so the loop's i++ moves to the next
        // option. At the end of the arguments it exits, because argv[argc] is null.
        auto        next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "printer_sim: %s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--models") {
            for (const auto &m : sim::printer_models())
                std::printf("%-10s %-6s %-20s%s%s\n", m.name,
                            m.family == sim::printer_family::epson  ? "epson"
                            : m.family == sim::printer_family::star ? "star"
                                                                    : "seiko",
                            m.ident, m.handheld ? " handheld" : "", m.barcode ? " barcode-reader" : "");
            return 0;
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--tcp") {
            pty = false;
        } else if (a == "--model") {
            model = next();
        } else if (a == "--ident") {
            ident = next();
        } else if (a == "--paper") {
            // Kept as text and checked after the loop together with the model and the drawer
            // value.
            paper = next();
        } else if (a == "--cover-open") {
            cover = true;
        } else if (a == "--jam") {
            jam = true;
        } else if (a == "--offline") {
            offline = true;
        } else if (a == "--drawer-open") {
            drawer_open = true;
        } else if (a == "--drawer") {
            drawer = next();
        } else if (a == "--paper-after-print") {
            faults.push_back([](sim::printer_sim &p) {
                p.set_paper_after_print(sim::printer_sim::paper::out);
                return true;
            });
        } else if (a == "--no-auto-status") {
            no_auto = true;
        } else if (a == "--scan") {
            scan = next();
        } else if (a == "--silent") {
            silent = true;
        } else if (a == "--junk-status" || a == "--stale-ahead" || a == "--stale-trickle") {
            std::string v = next();
            // a and v are captured by value: both are gone by the time the function runs, after
            // the option loop has ended.
            faults.push_back([a, v](sim::printer_sim &p) {
                std::string b;
                int         n = 0;
                // One function serves three options, and a tells them apart. --junk-status has its
                // number in front of the bytes; for the other two it is a time that follows them,
                // 30 when left out for --stale-ahead and 50 for --stale-trickle.
                if (!hex_and_number(v, a == "--junk-status", &b, &n, a == "--stale-ahead" ? 30 : 50))
                    return false;
                if (a == "--junk-status")
                    p.junk_before_status(n, b);
                else if (a == "--stale-ahead")
                    p.stale_ahead_of_status(b, n);
                else
                    p.stale_before_status(b, n);
                return true;
            });
        } else if (a == "--repeat-status") {
            // atoi gives 0 for text that is not a number, and the n >= 1 test below then refuses
            // it.
            int n = std::atoi(next().c_str());
            faults.push_back([n](sim::printer_sim &p) {
                p.repeat_status(n);
                return n >= 1;
            });
        } else if (a == "--repeat-later") {
            std::string v   = next();
            // atoi stops at the ':', so "200:5" gives 200 here and the 5 is read from behind the
            // colon as the gap. Without a colon the gap is 0.
            int         ms  = std::atoi(v.c_str());
            size_t      at  = v.find(':');
            int         gap = at == std::string::npos ? 0 : std::atoi(v.c_str() + at + 1);
            faults.push_back([ms, gap](sim::printer_sim &p) {
                p.repeat_later(ms, gap);
                return ms > 0;
            });
        } else if (a == "--copy-later") {
            std::string v    = next();
            int         ms   = std::atoi(v.c_str());
            // "300:busy" gives 300 and true; "300" alone gives 300 and false.
            bool        busy = v.find(":busy") != std::string::npos;
            faults.push_back([ms, busy](sim::printer_sim &p) {
                p.copy_later(ms, busy);
                return ms > 0;
            });
        } else if (a == "--stale-lead") {
            std::string v = next();
            faults.push_back([v](sim::printer_sim &p) {
                std::string b;
                int         n = 0;
                // The time defaults to 150 when the argument has no ':'.
                if (!hex_and_number(v, false, &b, &n, 150) || b.empty())
                    return false;
                p.stale_lead(b, n);
                return true;
            });
        } else if (a == "--noise") {
            std::string v  = next();
            size_t      at = v.find(':');
            faults.push_back([v, at](sim::printer_sim &p) {
                std::string b;
                int         unused = 0;
                // Only the part before the ':' goes to hex_and_number, which can read a single
                // number but not a list. Without a colon, at is npos and substr returns the whole
                // argument.
                if (!hex_and_number(v.substr(0, at), false, &b, &unused, 0) || b.empty())
                    return false;
                std::vector<int> gaps;
                if (at == std::string::npos) {
                    gaps = {50, 70, 90};
                } else {
                    // For "16:50,70" k starts at 3 and reads 50, jumps past the comma at 5 to 6
                    // and reads 70, then finds no comma and is set to the length, 8, which ends
                    // the loop.
                    for (size_t k = at + 1; k < v.size();) {
                        int g = std::atoi(v.c_str() + k);
                        // A zero, negative or non-numeric gap refuses the whole option.
                        if (g <= 0)
                            return false;
                        gaps.push_back(g);
                        size_t c = v.find(',', k);
                        k        = c == std::string::npos ? v.size() : c + 1;
                    }
                }
                p.noise(b, gaps);
                return true;
            });
        } else if (a == "--repeat-with-next") {
            faults.push_back([](sim::printer_sim &p) {
                p.repeat_with_next(true);
                return true;
            });
        } else {
            std::fprintf(stderr, "printer_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    const sim::printer_model *m = sim::printer_model_by_name(model);
    // m is dereferenced when the printer is built, so an unknown model has to stop here. The paper
    // and drawer texts are checked too, because the mappings below turn any other text into the
    // default.
    if (m == nullptr || (paper != "ok" && paper != "low" && paper != "out") ||
        (drawer != "opens" && drawer != "late" && drawer != "never")) {
        std::fprintf(stderr, "printer_sim: bad model, paper or drawer value\n%s", usage);
        return 2;
    }
    // The base type lets either kind of link go to the printer. Each branch reads its path or port
    // first, since l is empty after the move.
    std::unique_ptr<sim::peer_link> link;
    std::string                     where;
    if (pty) {
        auto l = sim::link_pty();
        where  = "pty " + l->slave_path();
        link   = std::move(l);
    } else {
        auto l = sim::link_tcp();
        where  = "tcp 127.0.0.1 " + std::to_string(l->port());
        link   = std::move(l);
    }
    sim::printer_sim p(std::move(link), *m);
    // Without --ident the model's own text stays in use.
    if (!ident.empty())
        p.set_ident(ident);
    p.set_paper(paper == "low" ? sim::printer_sim::paper::low : paper == "out" ? sim::printer_sim::paper::out
                                                                              : sim::printer_sim::paper::ok);
    p.set_cover_open(cover);
    p.set_jam(jam);
    p.set_offline(offline);
    p.set_drawer_open(drawer_open);
    p.set_drawer_kick(drawer == "late"    ? sim::printer_sim::drawer_kick::opens_late
                      : drawer == "never" ? sim::printer_sim::drawer_kick::never
                                          : sim::printer_sim::drawer_kick::opens);
    p.set_auto_status(!no_auto);
    // The 3 is the number of empty polls before the barcode appears.
    if (!scan.empty())
        p.queue_scan(scan, 3);
    p.silence(silent);
    // Runs before start(), so a bad fault value ends the program before the printer has begun to
    // answer.
    for (const auto &f : faults) {
        if (!f(p)) {
            std::fprintf(stderr, "printer_sim: bad fault value\n%s", usage);
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Started before the address is printed, so a host that connects on reading that line meets a
    // printer already told to run.
    p.start();
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
    size_t shown = 0;
    while (!g_stop) {
        // Ten steps of 100 ms make up the second between reports. A signal leaves this inner loop
        // early, and the commands parsed so far are still printed before the outer loop ends.
        for (int i = 0; i < 10 && !g_stop; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto cmds = p.commands();
        // Prints from the first command not yet shown, so earlier ones are not repeated.
        for (; shown < cmds.size(); shown++)
            std::printf("%s\n", cmds[shown].c_str());
        std::fflush(stdout);
    }
    // The printer is stopped before rendered() is called, so the printout is not read from a
    // running printer.
    p.stop();
    std::printf("---- printed ----\n%s", p.rendered().c_str());
    return 0;
}
