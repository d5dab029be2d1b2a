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
#include <string>
#include <thread>

namespace {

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
    "  --cover-open          the cover is open\n"
    "  --jam                 paper jam\n"
    "  --offline             the printer is offline\n"
    "  --drawer-open         the cash drawer is open\n"
    "  --drawer opens|late|never   what a kick does (default opens)\n"
    "  --no-auto-status      Star: automatic status is off\n"
    "  --scan TEXT           mPOP: a barcode the reader holds after three empty polls\n"
    "  --silent              answer nothing\n"
    "  --models              list the models and exit\n"
    "  --help                this text\n";

void on_signal(int) { g_stop = 1; }

} // namespace

int main(int argc, char **argv)
{
    bool        pty = false;
    std::string model = "tm-t20ii", ident, paper = "ok", drawer = "opens", scan;
    bool        cover = false, jam = false, offline = false, drawer_open = false, no_auto = false, silent = false;
    for (int i = 1; i < argc; i++) {
        std::string a    = argv[i];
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
        } else if (a == "--no-auto-status") {
            no_auto = true;
        } else if (a == "--scan") {
            scan = next();
        } else if (a == "--silent") {
            silent = true;
        } else {
            std::fprintf(stderr, "printer_sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    const sim::printer_model *m = sim::printer_model_by_name(model);
    if (m == nullptr || (paper != "ok" && paper != "low" && paper != "out") ||
        (drawer != "opens" && drawer != "late" && drawer != "never")) {
        std::fprintf(stderr, "printer_sim: bad model, paper or drawer value\n%s", usage);
        return 2;
    }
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
    if (!scan.empty())
        p.queue_scan(scan, 3);
    p.silence(silent);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    p.start();
    std::printf("%s\n", where.c_str());
    std::fflush(stdout);
    size_t shown = 0;
    while (!g_stop) {
        for (int i = 0; i < 10 && !g_stop; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto cmds = p.commands();
        for (; shown < cmds.size(); shown++)
            std::printf("%s\n", cmds[shown].c_str());
        std::fflush(stdout);
    }
    p.stop();
    std::printf("---- printed ----\n%s", p.rendered().c_str());
    return 0;
}
