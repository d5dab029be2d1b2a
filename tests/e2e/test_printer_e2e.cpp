// Receipt printers end to end through the exported calls (zorvane_initialize,
// zorvane_run_trans), as a host prints a receipt or opens the cash drawer:
// a fresh working directory per scenario, the simulated payment server over
// TLS for the merchant's credentials, and an Epson, Star or Seiko printer
// simulated over loopback TCP whose status answers come among bytes that
// do not answer the request asked: a stray byte in front of one of them, a
// stale status in front of every one (a byte at a time, or in a write of
// its own a moment ahead), every reply sent again later. The answer follows
// what the printer said for each request: "Receipt printed" only when the
// printer said so after the text, never with its paper out; the drawer
// "Open" when the printer said it opened.
#include "e2e/e2e_support.hpp"
#include "sim/dev_peer.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/printer_sim.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Distinctive, so that a search for it finds nothing by chance.
constexpr const char *k_password = "Zv-e2e-printer-5c07d2e9";

using paper = sim::printer_sim::paper;

struct scenario {
    const char                              *name;
    const char                              *model;
    std::function<void(sim::printer_sim &)> fault;
    bool                                     drawer; // opencashdrawer, else deviceprint
    const char                              *errorcode;
    const char                              *verbiage;
    bool                                     printed; // the receipt text came out
};

std::string star_status(unsigned char b2, unsigned char b5)
{
    std::string m(9, '\0');
    m[0] = 0x23;
    m[1] = 0x02;
    m[2] = static_cast<char>(b2);
    m[5] = static_cast<char>(b5);
    return m;
}

const char *k_printed = "Receipt printed";
const char *k_no_paper = "Could not print receipt - No paper";

const std::vector<scenario> k_scenarios = {
    {"epson, no fault", "tm-t20ii", [](sim::printer_sim &) {}, false, "SUCCESS", k_printed, true},
    {"epson, '_' in front of the first status", "tm-t20ii",
     [](sim::printer_sim &p) { p.junk_before_status(1, "_"); }, false, "SUCCESS", k_printed, true},
    {"epson out of paper, '_' in front of the paper status", "tm-t20ii",
     [](sim::printer_sim &p) {
         p.set_paper(paper::out);
         p.junk_before_status(2, "_");
     },
     false, "NO_PAPER", k_no_paper, false},
    {"epson drawer, '_' in front of the check after the kick", "tm-t20ii",
     [](sim::printer_sim &p) { p.junk_before_status(2, "_"); }, true, "SUCCESS", "Open", false},
    {"seiko, STX in front of the first status", "rp-f10",
     [](sim::printer_sim &p) { p.junk_before_status(1, "\x02"); }, false, "SUCCESS", k_printed, true},
    {"seiko drawer, STX in front of the check before the kick", "rp-f10",
     [](sim::printer_sim &p) { p.junk_before_status(1, "\x02"); }, true, "SUCCESS", "Open", false},
    {"seiko, a stale jam in front of every status, a byte every 50 ms", "rp-f10",
     [](sim::printer_sim &p) { p.stale_before_status("\xA8", 50); }, false, "SUCCESS", k_printed, true},
    {"epson out of paper mid-receipt, a stale all-clear 30 ms ahead", "tm-t20ii",
     [](sim::printer_sim &p) {
         p.set_paper_after_print(paper::out);
         p.stale_ahead_of_status("\x12", 30);
     },
     false, "NO_PAPER", k_no_paper, true},
    {"epson drawer, a stale shut drawer 30 ms ahead", "tm-t20ii",
     [](sim::printer_sim &p) { p.stale_ahead_of_status("\x16", 30); }, true, "SUCCESS", "Open", false},
    {"seiko drawer, a stale shut drawer 30 ms ahead", "rp-f10",
     [](sim::printer_sim &p) { p.stale_ahead_of_status("\xA8", 30); }, true, "SUCCESS", "Open", false},
    {"star drawer, a stale shut drawer 30 ms ahead", "tsp650ii",
     [](sim::printer_sim &p) { p.stale_ahead_of_status(star_status(0, 0), 30); }, true, "SUCCESS", "Open", false},
    {"star, a stale paper out 30 ms ahead", "tsp650ii",
     [](sim::printer_sim &p) { p.stale_ahead_of_status(star_status(0, 0x08), 30); }, false, "SUCCESS", k_printed,
     true},
    {"star out of paper mid-receipt, every reply again 0.2 s later a byte at a time", "tsp650ii",
     [](sim::printer_sim &p) {
         p.set_paper_after_print(paper::out);
         p.repeat_later(200, 50);
     },
     false, "NO_PAPER", k_no_paper, true},
};

const char *device_type(const sim::printer_model &m)
{
    return m.family == sim::printer_family::epson ? "epson_esc"
           : m.family == sim::printer_family::star ? "star_line"
                                                   : "seiko";
}

// One scenario in this (forked) process: the server, the printer with its
// fault, the working directory, start-up, the request.
void run_scenario(const scenario &sc, const std::string &report_path)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, "approve"));
    const sim::printer_model *m = sim::printer_model_by_name(sc.model);
    ASSERT_NE(m, nullptr);
    auto             link = sim::link_tcp();
    const uint16_t   port = link->port();
    sim::printer_sim prn(std::move(link), *m);
    sc.fault(prn);
    prn.start();
    // The clock moves only while nothing is on its way between the printer
    // and the host: every byte the printer sends before the driver's next
    // request reaches the driver before the driver's waits end.
    e2e::quiet_clock clock([&] { return prn.commands().size(); }, [&] { return prn.in_flight(); });

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());

    kv req = {{"username", "merchant"},
              {"password", k_password},
              {"u_id", "printer-1"},
              {"u_device", "IP:127.0.0.1:" + std::to_string(port)},
              {"u_devicetype", device_type(*m)}};
    if (sc.drawer) {
        req["u_action"] = "opencashdrawer";
    } else {
        req["u_action"] = "deviceprint";
        req["u_text"]   = "RECEIPT LINE 1\n";
    }
    e2e::report r;
    r.answer              = run(req);
    r.answer["x_printed"] = prn.rendered().find("RECEIPT LINE 1") != std::string::npos ? "yes" : "no";
    r.answer["x_drawer"]  = prn.drawer_open() ? "open" : "shut";
    prn.stop();
    server.stop();
    r.files = e2e::files_below(s.root).size();
    write_report(report_path, r);
    e2e::keep_workdir(s.root, sc.name);
}

class PrinterE2E : public e2e::scratch_test<> {};

TEST_F(PrinterE2E, EachAnswerTakenForItsOwnRequest)
{
    for (const auto &sc : k_scenarios) {
        SCOPED_TRACE(sc.name);
        const std::string path = dir_ + "/report";
        std::remove(path.c_str());
        in_child([&] { run_scenario(sc, path); });
        e2e::report r = e2e::read_report(path);
        ASSERT_GT(r.files, 0u) << "the scenario left no files";
        EXPECT_EQ(get(r.answer, "u_errorcode"), sc.errorcode) << ::testing::PrintToString(r.answer);
        EXPECT_EQ(get(r.answer, "verbiage"), sc.verbiage);
        EXPECT_EQ(get(r.answer, "x_printed"), sc.printed ? "yes" : "no");
        if (sc.drawer) {
            EXPECT_EQ(get(r.answer, "x_drawer"), "open");
        }
    }
}

} // namespace
