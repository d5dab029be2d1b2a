// Sales end to end through the exported calls on a NEO 2 reader (simulated
// over HID) that reports only the cryptogram and the result code in its
// continue and complete answers: nothing in them ties an answer to its
// sale. Sale 1 is given up at its continue or its complete (the reader's
// answer is late, or never comes); sale 2, on the same reader, must not be
// decided by sale 1's answer: it fails with DEVICE_ERROR, nothing goes to
// the server for it, and sale 1's approval at the server, if any, is
// reversed. Sale 3 is answered as usual.
#include "e2e/e2e_support.hpp"
#include "devices/drivers/neo/qx_neo.h"
#include "sim/dev_peer.hpp"
#include "sim/hid_sim.hpp"
#include "sim/neo_sim.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *k_password = "Zv-e2e-neo-4b7e09d2";
constexpr const char *k_path     = "/dev/sim-neo-owed";

struct row {
    const char *name;
    uint16_t    given_up; // the step whose answer sale 1 gives up on (0x6011 or 0x6012)
    bool        late;     // its answer comes in sale 2's continue wait (else never)
    const char *code1;    // sale 1's answer
    const char *error1;
    size_t      sales1;    // sale requests the server got for sale 1
    size_t      reversals; // and its reversals
};

// Counts of what the server received.
struct seen_by_server {
    size_t sales     = 0;
    size_t reversals = 0;
};

seen_by_server count(sim::pay_server &server)
{
    seen_by_server s;
    for (const auto &f : server.received()) {
        s.sales += f.body.find("action=sale") != std::string::npos ? 1 : 0;
        s.reversals += f.body.find("action=reversal") != std::string::npos ? 1 : 0;
    }
    return s;
}

void run_row(const row &r)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, "approve"));
    sim::pay_server::reply tp;
    tp.body = "code=SUCCESS\ncountrycode=0840\ncurrencycode=0840\ntermtype=21\ntermcaps=6028C8\n"
              "addltermcaps=F000F0A001\nloa_id=2C";
    server.on("termload termparams", tp);

    sim::hid_devices devs({{k_path, "ID TECH", "NEO", "5300000001", 0x0ACD, 0x4450, sim::neo::hid_descriptor(),
                            false}});
    sim::neo_reader  rd(sim::link_hid(devs, k_path), sim::neo_transport::hid, sim::neo_profile_of("VP5300"));
    rd.start();
    sim::neo_card card = sim::neo_card_of("contact-online");
    card.txn_tags      = false;
    rd.set_card(card);

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    // The test clock moves while the reader is quiet: the step's 4 s pass
    // without waiting them out.
    e2e::quiet_clock clock([&] { return rd.commands().size(); }, [&] { return rd.in_flight(); });
    ASSERT_TRUE(zorvane_initialize());
    // The library finishes with the reader after answering: a sale asked
    // meanwhile is answered that the device is in use, and asked again.
    auto sale = [&](const char *id) {
        kv a;
        for (int i = 0; i < 600; i++) {
            a = run({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}, {"username", "merchant"},
                     {"password", k_password}, {"u_id", id}, {"u_device", "HID:5300000001"},
                     {"u_devicetype", "idtech_neo"}, {"u_flags", "persistdevice"}});
            if (get(a, "u_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return a;
    };

    // Sale 1: the step's answer is held back past the step's 4 s (to come
    // 6 s after its request, in sale 2's wait for its continue), or never
    // comes.
    if (r.late)
        rd.hold_for(r.given_up, 6000);
    else
        rd.script(r.given_up, {0, "", true});
    kv a1 = sale("owed-1");
    EXPECT_EQ(get(a1, "code"), r.code1) << ::testing::PrintToString(a1);
    EXPECT_EQ(get(a1, "u_errorcode"), r.error1) << ::testing::PrintToString(a1);
    const seen_by_server after1 = count(server);
    EXPECT_EQ(after1.sales, r.sales1);
    EXPECT_EQ(after1.reversals, r.reversals);

    // Sale 2: its own continue answer lost when the late one comes in its
    // place; otherwise its own answer is the first it gets.
    if (r.late)
        rd.script(0x6011, {0, "", true});
    kv a2 = sale("owed-2");
    EXPECT_EQ(get(a2, "code"), "DENY") << ::testing::PrintToString(a2);
    EXPECT_EQ(get(a2, "u_errorcode"), "DEVICE_ERROR") << ::testing::PrintToString(a2);
    EXPECT_NE(get(a2, "verbiage").find("cannot be told from the one still owed"), std::string::npos)
        << ::testing::PrintToString(a2);
    // Nothing went online for it.
    const seen_by_server after2 = count(server);
    EXPECT_EQ(after2.sales, r.sales1);
    EXPECT_EQ(after2.reversals, r.reversals);

    // Sale 3 is decided by its own answers.
    kv a3 = sale("owed-3");
    EXPECT_EQ(get(a3, "code"), "AUTH") << ::testing::PrintToString(a3);
    EXPECT_EQ(get(a3, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(a3);
    EXPECT_EQ(count(server).sales, r.sales1 + 1);

    rd.stop();
    server.stop();
    EXPECT_TRUE(e2e::leaks(s.root, {k_password, card.pan}).empty());
    e2e::keep_workdir(s.root, std::string("neo_owed_") + r.name);
}

class SaleE2ENeoOwed : public e2e::scratch_test<> {};

} // namespace

TEST_F(SaleE2ENeoOwed, AnswerOfASaleGivenUpNeverDecidesTheNext)
{
    const row rows[] = {
        {"late go-online", 0x6011, true, "TIMEOUT", "TIMEOUT", 0, 0},
        {"late final approval", 0x6012, true, "DENY", "TIMEOUT", 1, 1},
        {"continue never answered", 0x6011, false, "TIMEOUT", "TIMEOUT", 0, 0},
        {"complete never answered", 0x6012, false, "DENY", "TIMEOUT", 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        in_child([&] { run_row(r); });
    }
}
