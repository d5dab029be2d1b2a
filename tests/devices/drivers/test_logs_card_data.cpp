// Card data never reaches a device log, at any level. For each device
// family the real driver runs a sale (a print, a scan) on its simulated
// terminal with clear-data test cards while its log takes every level, I/O
// included, into a file; then every file left is searched for the cards'
// accounts, tracks, names and PIN blocks in every form
// (tests/support/secret_search.hpp). The I/O trace still names the
// messages it redacts. The NEO, PAX and XPI families run their sales
// through the exported calls with every device level on (tests/e2e),
// searched the same way.
// ZV_KEEP_CARDLOGS=1 keeps each family's directory.
#include "devices/drivers/rba_flow_rig.hpp"
#include "devices/drivers/support_augusta_lane.hpp"
#include "devices/drivers/support_cros.hpp"
#include "devices/drivers/support_epe_lane.hpp"
#include "devices/drivers/support_esc_lane.hpp"
#include "devices/drivers/support_sppro_lane.hpp"
#include "devices/drivers/support_tcpx_lane.hpp"
#include "support/dev_stub.hpp"
#include "support/secret_search.hpp"

#include "devices/drivers/barcode/qx_barcode.h"
#include "sim/cros_sim_pay.hpp"
#include "sim/epe_sim_pay.hpp"
#include "sim/scanner_sim.hpp"

#include <zorvane/devices.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every level of the device log into a file of dir, beside the lane's own
// buffer (written to dir as well when the family is done).
void log_to(QX_dev_t *dev, const fs::path &dir)
{
    const std::string path = (dir / "device.log").string();
    stub::on_loop([&] { EXPECT_TRUE(QX_dev_logging_enable_file(dev, path.c_str(), 0xFF)); });
}

// A device's file log is written by the log's own writer thread, which
// drains its queue after the device is gone: every device log below dir is
// complete once it holds the device's destroy and the end of that
// operation (the last lines a device logs).
bool wait_logs_complete(const fs::path &dir)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool complete = true;
        for (const auto &e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("device", 0) != 0)
                continue;
            std::ifstream     f(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            const std::string text = ss.str();
            const size_t      at   = text.rfind("OP START (1): destroy");
            complete = complete && at != std::string::npos && text.find("OP DONE RESULT (1): ", at) != std::string::npos &&
                       text.back() == '\n';
        }
        if (complete)
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void keep(const fs::path &dir, const std::string &name, const std::string &text)
{
    std::ofstream(dir / name, std::ios::binary) << text;
}

// ---- RBA and UPP ----

std::vector<std::string> ingenico(const fs::path &dir, bool upp)
{
    using namespace rbaflow;
    std::vector<std::string> secrets;
    for (const char *name : {"swipe", "pin", "tap", "keyed"}) {
        const sim::test_card *c = sim::find_test_card(name);
        secrets.push_back(c->account);
        if (!c->holder.empty())
            secrets.push_back(c->holder);
        if (c->pin)
            secrets.push_back(sim::rba_terminal::pin_block_of(*c));
    }
    rig r(upp ? sim::rba_profile::make_upp("L3000", 50500) : sim::rba_profile::make_rba("iPP350", 230004));
    log_to(r.dev, dir);
    for (const char *name : {"swipe", "tap", "pin"}) {
        SCOPED_TRACE(name);
        r.term->set_card(name, true);
        auto a = r.run(SLOT_START, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 7, -1); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << get(a, "error");
        if (get(a, "needcontinue") == "yes") {
            auto c = r.run(SLOT_CONTINUE, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1000, false); });
            EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << get(c, "error");
            if (get(c, "needcomplete") == "yes")
                r.run(SLOT_COMPLETE, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
        }
        r.run(SLOT_REMOVE_CARD, [](QX_dev_t *d) { return d->funcs.remove_card(d); });
    }
    // Online PIN for the swiped card, and a keyed sale.
    const std::string acct = sim::find_test_card("pin")->account;
    auto p = r.run(SLOT_PIN, [&](QX_dev_t *d) { return d->funcs.pin(d, acct.c_str(), 1); });
    EXPECT_EQ(p.result, QX_RESULT_SUCCESS) << get(p, "error");
    r.term->set_card("keyed", true);
    auto k = r.run(18, [](QX_dev_t *d) { return d->funcs.keyed(d, 1, 1000, 3); });
    EXPECT_EQ(k.result, QX_RESULT_SUCCESS) << get(k, "error");
    // A MAC under a given (encrypted) key.
    const std::string mac_key = "C1D2E3F4A5B6C7D8E9F0A1B2C3D4E5F6";
    auto m = r.run(28, [&](QX_dev_t *d) { return d->funcs.macgen(d, mac_key.c_str(), "HELLO", false); });
    EXPECT_EQ(m.result, QX_RESULT_SUCCESS) << get(m, "error");
    secrets.push_back(mac_key);
    keep(dir, "buffer.log", r.log());
    return secrets;
}

// ---- TCPX ----

// The P1.6 text of bytes as it reads inside a longer body, at each of the
// three places a group of three bytes may start: the characters that carry
// nothing but these bytes.
std::vector<std::string> p16_forms(const std::string &bytes)
{
    std::vector<std::string> out;
    for (size_t lead = 0; lead < 3; lead++) {
        const std::string enc   = sim::tcpx::p16_encode(std::string(lead, '\0') + bytes);
        const size_t      from  = lead == 0 ? 0 : 4;
        const size_t      until = (lead + bytes.size()) / 3 * 4;
        if (until > from)
            out.push_back(enc.substr(from, until - from));
    }
    return out;
}

std::vector<std::string> tcpx(const fs::path &dir)
{
    using sim::tcpx::unhex;
    using sim::tcpx::vega_tlv;
    const std::string pan   = "4761739001010010";
    const std::string track = "4761739001010010D25122011234567890";
    const std::string name  = "TCPX/CHIP CARD";
    const std::string swipe = "5413330089020011";
    const std::string keyed = "5499990123456781";
    tcpxlane::lane    l;
    EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
    log_to(l.dev, dir);
    auto run = [&](size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn) {
        auto a = l.run_op(slot, fn);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << tcpxlane::val(a, "error");
        return a;
    };
    // A swipe with both tracks.
    {
        tcpxlane::recorder r;
        l.run_op_async(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1234, false, 1, -1); }, r);
        EXPECT_TRUE(tcpxlane::until([&] { return l.term->messages("58").size() > 0; }));
        l.term->present_swipe(swipe + "=25122011234", "B" + swipe + "^SWIPE/TCPX^2512201");
        auto a = tcpxlane::lane::wait(r);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << tcpxlane::val(a, "error");
    }
    // A chip sale with online PIN.
    l.term->set_card_pan(pan);
    l.term->set_insert_on_wait(true);
    const std::string tags = vega_tlv(0x5A, unhex(pan)) + vega_tlv(0x57, unhex(track)) + vega_tlv(0x5F20, name) +
                             vega_tlv(0x4F, unhex("A0000000031010")) + vega_tlv(0x82, unhex("3C00"));
    const std::string app = "VISA CREDIT\nA0000000031010";
    l.term->script_kernel(2, {{3, 255, std::string(1, static_cast<char>(app.size())) + app}});
    l.term->script_kernel(3, {{18, 3, tags}});
    l.term->script_kernel(18, {{8, 255, ""}});
    l.term->script_kernel(8, {{14, 255, vega_tlv(0x9F26, unhex("1122334455667788")) + vega_tlv(0x9F27, "\x80")}});
    l.term->script_kernel(14, {{17, 2, vega_tlv(0x9F27, "\x40") + vega_tlv(0x8A, "00")}});
    run(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1234, false, 2, -1); });
    auto p = run(19, [&](QX_dev_t *d) { return d->funcs.pin(d, pan.c_str(), 2); });
    run(15, [](QX_dev_t *d) { return d->funcs.payment_continue(d, 1234, false); });
    run(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
    l.term->set_card_in(false);
    // Keyed entry.
    l.term->set_keyed("0", "1229", keyed);
    run(18, [](QX_dev_t *d) { return d->funcs.keyed(d, 1, 100, 0); });
    keep(dir, "buffer.log", l.log());
    std::vector<std::string> out = {pan, name, swipe, "SWIPE/TCPX", keyed};
    if (tcpxlane::val(p, "pin").size() >= 16)
        out.push_back(tcpxlane::val(p, "pin"));
    // Kernel and card-reader bodies travel P1.6-encoded: their card data in
    // that form too.
    for (const std::string &b : {unhex(pan), unhex(track), name, swipe + "=25122011234", std::string("SWIPE/TCPX")}) {
        for (auto &f : p16_forms(b))
            out.push_back(f);
    }
    return out;
}

// ---- the NGA readers: Augusta, Spectrum Pro with the SmartPIN L100 ----

const std::string k_nga_pan   = "4017779900112238";
const std::string k_nga_name  = "NGA/CHIP CARD";
const std::string k_nga_swipe = "4761739001010010";

std::string nga_chip_tags()
{
    using sim::nga::tlv;
    using sim::nga::unhex;
    return tlv("9F06", unhex("A0000000031010")) + tlv("4F", unhex("A0000000031010")) +
           tlv("5A", unhex(k_nga_pan)) + tlv("57", unhex(k_nga_pan + "D28122010000000000F")) +
           tlv("5F20", k_nga_name) + tlv("5F24", unhex("281231")) + tlv("5F2A", unhex("0840"));
}

sim::nga::card_record nga_clear_swipe()
{
    sim::nga::card_record c;
    c.plain = "%B" + k_nga_swipe + "^SWIPE/NGA^2512101000000?;" + k_nga_swipe + "=25121010000000000?";
    return c;
}

std::vector<std::string> augusta(const fs::path &dir)
{
    using sim::nga::tlv;
    using sim::nga::unhex;
    auglane::lane l;
    EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
    log_to(l.dev, dir);
    // A plain (unencrypted) swipe.
    l.reader->queue_swipe(std::string(1, '\x80') + sim::nga::card_data(nga_clear_swipe()));
    auto a = l.run([&](QX_dev_done_cb cb, void *t) {
        return QX_dev_payment_start(l.dev, 1, 1000, false, 0x1, -1, cb, nullptr, nullptr, t);
    });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << auglane::val(a, "error");
    // A chip sale.
    sim::augusta_reader::script s;
    s.start_final   = sim::augusta::chip_start_answer(nga_chip_tags());
    s.continue_code = 0x0000;
    s.continue_tlvs = tlv("9F26", unhex("1122334455667788")) + tlv("9F27", unhex("40"));
    l.reader->set_script(s);
    l.reader->set_card_seated(true);
    l.reader->remove_card_after(2);
    auto b = l.run([&](QX_dev_done_cb cb, void *t) {
        return QX_dev_payment_begin(l.dev, 1, 1000, 0x3, cb, nullptr, nullptr, t);
    });
    EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << auglane::val(b, "error");
    keep(dir, "buffer.log", l.log());
    return {k_nga_pan, k_nga_name, k_nga_swipe, "SWIPE/NGA"};
}

std::vector<std::string> spectrum(const fs::path &dir)
{
    using sim::nga::unhex;
    splane::lane l;
    l.rd->set_pinpad(true, true);
    EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
    log_to(l.dev, dir);
    // Online PIN on the L100, then a chip sale.
    const std::string block = "8C3D2E1F0A1B2C3D";
    l.rd->pinpad().set_pin({1, unhex("FFFF9876543210E00002"), unhex(block)});
    auto p = l.call([&](splane::recorder &r) { return QX_dev_pin(l.dev, "", 1, splane::recorder::cb, &r); }, 60000);
    EXPECT_EQ(p.result, QX_RESULT_SUCCESS) << splane::val(p, "error");
    l.rd->insert();
    l.rd->set_start_result(sim::spectrum::txn_result(0x0010, nga_chip_tags()));
    auto a = l.start(3, 1234);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << splane::val(a, "error");
    l.rd->set_continue_result(sim::spectrum::txn_result(0x0004));
    l.call([&](splane::recorder &r) {
        return QX_dev_payment_continue(l.dev, 1234, false, splane::recorder::cb, nullptr, nullptr, &r);
    });
    l.rd->set_complete_result(sim::spectrum::txn_result(0x0002));
    l.call([&](splane::recorder &r) {
        return QX_dev_payment_complete(l.dev, "8A023030", splane::recorder::cb, nullptr, &r);
    });
    l.rd->pull();
    keep(dir, "buffer.log", l.log());
    return {k_nga_pan, k_nga_name, block};
}

// ---- CrOS ----

// A chip sale up to the online request and its completion, over USB HID.
std::vector<std::string> cros(const fs::path &dir)
{
    namespace cp = sim::crospay;
    croslane::hidlane l(sim::cros_profile::chb2());
    log_to(l.dev, dir);
    EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto           s1 = cp::play(*l.rd, cp::chip_to_online());
    auto           s2 = cp::play(*l.rd, cp::chip_complete());
    stub::recorder r;
    EXPECT_EQ(QX_dev_payment_start(l.dev, 1, 1234, false, 7, 30000, stub::recorder::cb, nullptr, nullptr, &r),
              QX_RESULT_SUCCESS);
    auto a = l.drive(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << croslane::val(a, "error");
    stub::recorder c;
    EXPECT_EQ(QX_dev_payment_complete(l.dev, "8A023030910A0102030405060708090A", stub::recorder::cb, nullptr, &c),
              QX_RESULT_SUCCESS);
    auto b = l.drive(c);
    EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << croslane::val(b, "error");
    keep(dir, "buffer.log", l.log());
    return {cp::k_pan, cp::k_name, cp::k_track2, "CROS/TEST"};
}

// ---- EPE ----

// Swipe and chip sales, a keyed entry with its CVV and an online PIN, clear
// card data (no key loaded).
std::vector<std::string> epe(const fs::path &dir)
{
    sim::epe_profile prof;
    prof.keys.clear();
    epelane::lane l(std::move(prof));
    log_to(l.dev, dir);
    EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto run = [&](size_t slot, const std::function<QX_result_t(QX_dev_t *)> &fn) {
        auto a = l.run_op(slot, fn);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << epelane::val(a, "error");
    };
    l.term->script(sim::epe_payment_event(sim::epe_swipe(true, false)));
    run(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x1, -1); });
    l.term->script(sim::epe_payment_event(sim::epe_chip("130", false, true)));
    run(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x2, -1); });
    l.term->script(sim::epe_payment_event(sim::epe_completion("129")));
    l.term->script(sim::epe_payment_event(sim::epe_removed()));
    run(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
    l.term->script(sim::epe_payment_event(
        {{"response", "0"}, {"Payment.Step", "ManualEntry"}, {"Emv.Status", "0"}, {"cnum", sim::epe_card::pan}}));
    l.term->script(sim::epe_payment_event({{"response", "0"}, {"Payment.Step", "CVV"}, {"Emv.Status", "0"}, {"CVV", "737"}}));
    run(18, [](QX_dev_t *d) { return d->funcs.keyed(d, 1, 1000, 0x2); });
    l.term->script(sim::epe_payment_event({{"response", "0"},
                                           {"pinstatus", "1"},
                                           {"encryptedpin", sim::epe_card::pin_block},
                                           {"ksn", sim::epe_card::pin_ksn}}));
    run(19, [](QX_dev_t *d) { return d->funcs.pin(d, "", 1); });
    keep(dir, "buffer.log", l.log());
    auto out = sim::epe_card_secrets();
    out.push_back("CVV=737");
    return out;
}

// ---- printers and scanners ----

// A receipt as the library prints it, with the cardholder's name (and, as a
// host's own text may, a whole card number).
const std::string k_receipt_name = "DOE/JANE Q";
const std::string k_receipt_pan  = "5105105105105100";

std::vector<std::string> printers(const fs::path &dir)
{
    const std::string text = "        CUSTOMER COPY\nVISA    ************1111\n" + k_receipt_name +
                             "\nREF " + k_receipt_pan + "\nAMOUNT          $10.00\n\n";
    int n = 0;
    for (const char *model : {"tm-m10", "tsp650ii", "rp-f10"}) {
        SCOPED_TRACE(model);
        esclane::lane l(model);
        EXPECT_EQ(l.open().result, QX_RESULT_SUCCESS);
        const std::string path = (dir / ("device" + std::string(n++ == 0 ? "" : std::to_string(n)) + ".log")).string();
        stub::on_loop([&] { EXPECT_TRUE(QX_dev_logging_enable_file(l.dev, path.c_str(), 0xFF)); });
        auto a = l.print(text);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << esclane::val(a, "error");
        keep(dir, std::string("buffer_") + model + ".log", l.log());
    }
    return {k_receipt_name, k_receipt_pan};
}

std::vector<std::string> scanner(const fs::path &dir)
{
    stub::loop();
    QX_dev_barcode_register();
    auto              link = sim::link_tcp();
    const std::string loc  = "127.0.0.1:" + std::to_string(link->port());
    sim::scanner_sim  scn(std::move(link));
    QX_dev_t         *dev = QX_create(QX_CONN_IP, 12, loc.c_str(), nullptr, 0);
    EXPECT_NE(dev, nullptr);
    if (dev == nullptr)
        return {k_receipt_pan};
    log_to(dev, dir);
    stub::recorder o;
    EXPECT_EQ(QX_open(dev, stub::recorder::cb, &o, nullptr, 0), QX_RESULT_SUCCESS);
    EXPECT_TRUE(scn.wait_connected());
    EXPECT_TRUE(o.wait(1, 20000));
    // A gift card's code: its number is a card number.
    stub::recorder r;
    EXPECT_EQ(QX_dev_read_barcode(dev, stub::recorder::cb, &r), QX_RESULT_SUCCESS);
    scn.scan("GC" + k_receipt_pan);
    EXPECT_TRUE(r.wait(1, 20000));
    EXPECT_EQ(r.copy().empty() ? "" : r.copy()[0].dict["barcode"], "GC" + k_receipt_pan); // the caller gets it
    stub::recorder d;
    if (QX_destroy(dev, stub::recorder::cb, &d))
        d.wait(1, 20000);
    stub::on_loop([] {});
    return {k_receipt_pan};
}

struct family {
    const char                                                   *name;
    std::function<std::vector<std::string>(const fs::path &dir)> sale;
    // Message names the I/O trace headings in the device log must hold (a
    // read may bring several messages in one chunk).
    std::vector<std::string> named;
};

const family k_families[] = {
    {"RBA", [](const fs::path &d) { return ingenico(d, false); }, {}},
    {"UPP", [](const fs::path &d) { return ingenico(d, true); }, {}},
    {"TCPX", tcpx, {"F1 EMV_GO_ONLINE 01", "F1 EMV_SELECT_APPLICATION FF", "F0 rdr 4 st 0", "F0 rdr 7 cmd 18",
                    "WRITE: 69 (", "WRITE: 58 ("}},
    {"Augusta", augusta, {}},
    {"SpectrumProL100", spectrum, {}},
    {"CrOS", cros, {"WRITE: 8206 Host Set Amount (", "WRITE: 8218 Host Return Online Process Result (", " 0248",
                    " 0226"}},
    {"EPE", epe, {"WRITE: POST payment/start body ", "WRITE: GET payment/event (", "HTTP 200 body ",
                  "WRITE: GET payment/pin ("}},
    {"Printers", printers, {}},
    {"Barcode", scanner, {}},
};

void PrintTo(const family &f, std::ostream *os) { *os << f.name; }

class CardDataInLogs : public ::testing::TestWithParam<family> {};

TEST_P(CardDataInLogs, NoFileHoldsCardData)
{
    char tmpl[] = "/tmp/zv_cardlogs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const auto     secrets = GetParam().sale(dir);
    ASSERT_FALSE(secrets.empty());
    EXPECT_TRUE(wait_logs_complete(dir)) << "a device log never got to the device's destroy";
    // The run left a log with I/O lines in it: the search reads something.
    std::ifstream     f(dir / "device.log", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("[IO]"), std::string::npos) << "no I/O trace in the device log";
    for (const auto &n : GetParam().named)
        EXPECT_NE(ss.str().find(n), std::string::npos) << n;
    const auto found = secret_search::leaks_below(dir, secrets);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    std::error_code ec;
    if (getenv("ZV_KEEP_CARDLOGS") == nullptr && found.empty() && !HasFailure())
        fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Families, CardDataInLogs, ::testing::ValuesIn(k_families),
                         [](const ::testing::TestParamInfo<family> &i) { return std::string(i.param.name); });

} // namespace
