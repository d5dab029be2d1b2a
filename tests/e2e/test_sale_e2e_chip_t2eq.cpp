// Chip sales whose terminal hands over the card's track 2 equivalent data
// (tag 57) without its account (5A), one row per device family, end to end
// through the exported calls (zorvane_initialize, zorvane_run_trans): the
// family's simulated terminal, the simulated payment server over TLS with
// full verification, a fresh working directory in a forked child. Each sale
// is answered with the account masked, the plain receipt prints it on its
// CARD: line, and the EMV receipt fields of the card's data are in the
// answer. (PAX terminals and CrOS readers hand the account over apart from
// the chip tags, as a masked account and an encrypted track: no row.)
#include "e2e/e2e_support.hpp"
#include "sim/augusta_sim.hpp"
#include "sim/dev_peer.hpp"
#include "sim/epe_sim.hpp"
#include "sim/epe_sim_pay.hpp"
#include "sim/hid_sim.hpp"
#include "sim/neo_sim.hpp"
#include "sim/nga_sim.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/rba_sim.hpp"
#include "sim/sppro_sim.hpp"
#include "sim/tcpx_sim.hpp"
#include "sim/xpi_sim.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// run_row adds this to each row's secrets, so every file left in the working directory is searched
// for it; a distinctive value keeps a match from being chance.
constexpr const char *k_password = "Zv-e2e-t2eq-6b24d09e";
// Shared by the two HID lanes: the path in the device record and the one given to sim::link_hid
// must be the same for the link to find its device.
constexpr const char *k_hid_path = "/dev/sim-t2eq";

// The card's verification results, status and CVM (online PIN) where a
// test builds the card's data itself.
const std::string k_results_hex = "95050000008000" "9B02E800" "9F3403420300";

// One family's simulated terminal in the scenario's process, presenting a
// chip card that approves, and how the host names it.
class lane {
public:
    // run_row destroys the lane through a unique_ptr to this base, so the destructor has to be
    // virtual for the threads and terminals of the derived classes to be released.
    virtual ~lane() = default;
    // Goes into the request as u_device. The prefix tells how the host reaches the terminal: "IP:"
    // with address and port, "HID:" with a serial number, "SER:" with a device path.
    virtual std::string device() = 0;
    virtual std::string type()   = 0;
    // The reader configuration the merchant's terminal parameters name (ID
    // TECH readers); "" for none.
    virtual std::string loa() { return ""; }
    // run_row calls this once the answer is in, and tcpx_lane and sppro_lane call it again from
    // their destructors, so an implementation must bear a second call.
    virtual void        stop() = 0;
};

// ---- Ingenico RBA and UPP ----
class rba_lane : public lane {
public:
    explicit rba_lane(bool upp) : upp_(upp)
    {
        auto link = sim::link_tcp();
        // The port is read here because the next statement moves the link into the terminal, after
        // which it can no longer be asked.
        port_     = link->port();
        pad_      = std::make_unique<sim::rba_terminal>(std::move(link), upp ? sim::rba_profile::make_upp("L3000", 50500)
                                                                         : sim::rba_profile::make_rba("iSC250", 230004));
        pad_->set_step_delay(20);
        pad_->set_card("pin", true);
        // The chip data then carries no account of its own, so the masked account the row expects,
        // ending in 0011, has to be taken from tag 57.
        pad_->set_chip_without_pan(true);
        pad_->start();
    }
    std::string device() override { return "IP:127.0.0.1:" + std::to_string(port_); }
    std::string type() override { return upp_ ? "ingenico_upp" : "ingenico_rba"; }
    void        stop() override { pad_->stop(); }

private:
    bool                               upp_;
    uint16_t                           port_ = 0;
    std::unique_ptr<sim::rba_terminal> pad_;
};

// ---- Ingenico TCPX: the kernel's dialogue scripted ----
class tcpx_lane : public lane {
public:
    // Scripts the whole kernel dialogue before the terminal starts, then runs a thread that plays
    // the cardholder. The scripted steps form a chain: the first number of each answer is the
    // number the next script_kernel call is keyed by, 2 to 3 to 18 to 8 to 14, ending with 17.
    // Changing one number breaks the chain at that point.
    tcpx_lane()
    {
        using sim::tcpx::unhex;
        using sim::tcpx::vega_tlv;
        auto link = sim::link_tcp();
        port_     = link->port();
        term_     = std::make_unique<sim::tcpx_terminal>(std::move(link), sim::tcpx_profile{});
        auto &t   = *term_;
        t.set_card_pan("4761739001010010");
        // Sent behind a single length byte: 11 characters, a newline and 14 more make 26, so the
        // byte is 0x1A. A longer entry must stay within 255.
        const std::string entry = "VISA CREDIT\nA0000000031010";
        // At its callback the kernel hands over the track 2 equivalent
        // data and the application; the results come when it goes online.
        t.script_kernel(2, {{3, 255, std::string(1, static_cast<char>(entry.size())) + entry}});
        // In the value of 57 the digits before the D are the account, 4761739001010010; behind it
        // come the expiry 2512 and the service code 201. No 5A is sent, so this is the one place
        // the kernel's data holds the account.
        t.script_kernel(3, {{18, 3,
                             vega_tlv(0x57, unhex("4761739001010010D25122011234567890")) +
                                 vega_tlv(0x4F, unhex("A0000000031010")) + vega_tlv(0x5F24, unhex("251231")) +
                                 vega_tlv(0x82, unhex("3C00")) + vega_tlv(0x9F36, unhex("0012"))}});
        t.script_kernel(18, {{8, 255, ""}});
        // The card's first cryptogram, with 9F27 at 80 to ask for an online decision. The row
        // expects this one, 1122334455667788, in rcpt_emv_ac.
        t.script_kernel(8, {{14, 255,
                             vega_tlv(0x9F26, unhex("1122334455667788")) + vega_tlv(0x9F27, "\x80") +
                                 vega_tlv(0x95, unhex("0000008000")) + vega_tlv(0x9B, unhex("E800")) +
                                 vega_tlv(0x9F34, unhex("420300"))}});
        // The second cryptogram, with 9F27 at 40 for an approval. It differs from the first so
        // that the test can tell which of the two the answer reports.
        t.script_kernel(14, {{17, 2, vega_tlv(0x9F27, "\x40") + vega_tlv(0x9F26, unhex("8877665544332211"))}});
        t.set_insert_on_wait(true);
        t.start();
        // The cardholder takes the card out when asked (F0, reader 7,
        // command 12).
        holder_ = std::thread([this] {
            // Counts the removal requests already served. Each pass recounts all F0 messages and
            // takes the card out only when the total has grown, so one request is not served twice
            // while a later one still is.
            size_t seen = 0;
            while (!stop_) {
                size_t n = 0;
                // The size test comes first because the match reads up to data[5]; a shorter
                // message is skipped without being indexed.
                for (const auto &m : term_->messages("F0"))
                    n += m.data.size() >= 6 && m.data[2] == 7 && m.data[5] == 12 ? 1 : 0;
                if (n > seen) {
                    seen = n;
                    term_->remove_card();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // here also when run_row left early and never called stop().
    ~tcpx_lane() override { stop(); }
    std::string device() override { return "IP:127.0.0.1:" + std::to_string(port_); }
    std::string type() override { return "ingenico_tcpx"; }
    void        stop() override
    {
        // The flag is set first so that the join can finish, and the terminal is stopped last
        // because the thread uses term_ until it ends. On a second call the thread is no longer
        // joinable and the join is skipped.
        stop_ = true;
        if (holder_.joinable())
            holder_.join();
        term_->stop();
    }

private:
    uint16_t                            port_ = 0;
    std::unique_ptr<sim::tcpx_terminal> term_;
    std::thread                         holder_;
    // Initialised before the constructor's body runs, so the thread started there reads a set
    // value; atomic because stop() writes it from another thread.
    std::atomic<bool>                   stop_{false};
};

// ---- Equinox payment engine: the chip event without Emv.Tag.5A ----
class epe_lane : public lane {
public:
    epe_lane()
    {
        term_           = std::make_unique<sim::epe_terminal>(sim::epe_profile{}, "", "");
        sim::epe_values chip = sim::epe_chip("130", true, true);
        // Both forms of the account are taken out of the ready-made chip event, the plain and the
        // encrypted one; leaving either would give the host another source than tag 57.
        sim::epe_unset(chip, "Emv.Tag.5A");
        sim::epe_unset(chip, "Emv.Tag.Encrypted.5A");
        // These two give the row its expected TSI of E800 and CVM "pin". Tag 95 is not set here,
        // which is why the row names its own TVR, 0080008000, instead of using k_results.
        sim::epe_set(chip, "Emv.Tag.9B", "E800");
        sim::epe_set(chip, "Emv.Tag.9F34", "420300");
        for (const auto &ev : {sim::epe_waiting(), chip, sim::epe_waiting("CompleteEmv"), sim::epe_completion("129"),
                               sim::epe_removed()})
            term_->script(sim::epe_payment_event(ev));
        term_->start();
    }
    std::string device() override { return "IP:127.0.0.1:" + std::to_string(term_->port()); }
    std::string type() override { return "equinox_epe"; }
    void        stop() override { term_->stop(); }

private:
    std::unique_ptr<sim::epe_terminal> term_;
};

// ---- ID TECH NEO 2 over USB HID: a reader without a data key that
// reports the tags of the host's list (57, not 5A) ----
class neo_lane : public lane {
public:
    neo_lane()
    {
        // The serial number in this record is the one device() names after "HID:"; the two must be
        // changed together.
        devs_ = std::make_unique<sim::hid_devices>(std::vector<sim::hid_device_rec>{
            {k_hid_path, "ID TECH", "NEO", "5300000001", 0x0ACD, 0x4450, sim::neo::hid_descriptor(), false}});
        rd_ = std::make_unique<sim::neo_reader>(sim::link_hid(*devs_, k_hid_path), sim::neo_transport::hid,
                                                sim::neo_profile_of("VP5300"));
        sim::neo_card c = sim::neo_card_of("contact-clear");
        // Turns off the account tag on the ready-made card, leaving the host to find the account
        // in 57.
        c.pan_tag       = false;
        rd_->set_card(c);
        rd_->start();
    }
    std::string device() override { return "HID:5300000001"; }
    std::string type() override { return "idtech_neo"; }
    // A non-empty value makes run_row script the payment server's answer to the terminal parameter
    // download, with this as its loa_id.
    std::string loa() override { return "2C"; }
    void        stop() override { rd_->stop(); }

private:
    // Declared before the reader because the reader's link is made on these devices: members are
    // destroyed in reverse order, so the devices outlive it.
    std::unique_ptr<sim::hid_devices> devs_;
    std::unique_ptr<sim::neo_reader>  rd_;
};

// ---- Verifone XPI ----
class xpi_lane : public lane {
public:
    xpi_lane()
    {
        auto link = sim::link_tcp();
        port_     = link->port();
        pad_      = std::make_unique<sim::xpi_terminal>(std::move(link), sim::xpi_profile{});
        pad_->present_card(sim::xpi_card::contact);
        // The row's expected rcpt_emv_cvm of "pin" rests on this setting.
        pad_->set_online_pin(true);
        pad_->set_service_code("201");
        pad_->set_pan_tag(false);
        pad_->start();
    }
    std::string device() override { return "IP:127.0.0.1:" + std::to_string(port_); }
    std::string type() override { return "xpi"; }
    void        stop() override { pad_->stop(); }

private:
    uint16_t                           port_ = 0;
    std::unique_ptr<sim::xpi_terminal> pad_;
};

// ---- ID TECH NGA readers: the card's tags without 5A ----
std::string nga_chip_tags()
{
    using sim::nga::tlv;
    using sim::nga::unhex;
    // Shared by the Augusta and Spectrum Pro lanes, and tied to values elsewhere: 9F02 is
    // 000000001000, in cents the 10.00 that run_row asks for, and 5F2A and 9F1A are the 0840 of
    // the terminal parameters. The account in 57 ends in 2238, as those rows expect; its trailing
    // F only fills the last byte.
    return tlv("4F", unhex("A0000000031010")) + tlv("9F06", unhex("A0000000031010")) + tlv("50", "VISA CREDIT") +
           tlv("57", unhex("4017779900112238D28122010000000000000F")) + tlv("5F24", unhex("281231")) +
           tlv("5F34", unhex("01")) + tlv("82", unhex("1C00")) + tlv("9A", unhex("261215")) + tlv("9C", unhex("00")) +
           tlv("5F2A", unhex("0840")) + tlv("9F02", unhex("000000001000")) + tlv("9F03", unhex("000000000000")) +
           tlv("9F1A", unhex("0840")) + tlv("9F36", unhex("002A")) + tlv("9F37", unhex("1A2B3C4D")) +
           unhex(k_results_hex);
}

std::string nga_arqc_tags()
{
    using sim::nga::tlv;
    using sim::nga::unhex;
    // Kept apart from the card's tags because both lanes hand these over in the continue step,
    // after the start step has delivered nga_chip_tags().
    return tlv("9F26", unhex("1122334455667788")) + tlv("9F27", unhex("80")) + tlv("9F10", unhex("06010A03A00000"));
}

std::vector<unsigned char> nga_descriptor()
{
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x96, 64, 0, 0x81, 0x02, 0x96, 64, 0, 0x91, 0x02, 0xC0};
}

class augusta_lane : public lane {
public:
    augusta_lane()
    {
        using sim::nga::tlv;
        using sim::nga::unhex;
        devs_ = std::make_unique<sim::hid_devices>(std::vector<sim::hid_device_rec>{
            {k_hid_path, "ID TECH", "Augusta", "SN00000001", 0x0ACD, 0x3820, nga_descriptor(), false}});
        rd_ = std::make_unique<sim::augusta_reader>(sim::link_hid(*devs_, k_hid_path),
                                                    sim::augusta_profile_of("Augusta"));
        sim::augusta_reader::script s;
        s.start_final   = sim::augusta::chip_start_answer(nga_chip_tags());
        s.continue_tlvs = nga_arqc_tags();
        // The final cryptogram differs from the one in nga_arqc_tags(); the row expects the
        // earlier one, 1122334455667788, so reporting this one would fail it.
        s.complete_tlvs = tlv("9F26", unhex("8877665544332211")) + tlv("9F27", unhex("40"));
        rd_->set_card_seated(true);
        // The reader itself takes the card out, so this lane needs no watching thread as tcpx_lane
        // and sppro_lane do.
        rd_->remove_card_after(3);
        rd_->set_script(s);
        rd_->start();
    }
    std::string device() override { return "HID:SN00000001"; }
    std::string type() override { return "idtech_augusta"; }
    std::string loa() override { return "5C"; }
    void        stop() override { rd_->stop(); }

private:
    // Must stay ahead of the reader, whose link is made on these devices, so that it is destroyed
    // after it.
    std::unique_ptr<sim::hid_devices>    devs_;
    std::unique_ptr<sim::augusta_reader> rd_;
};

// The Spectrum Pro over a serial port (a pty at 115200 8N1); the card
// leaves once the transaction is over.
class sppro_lane : public lane {
public:
    sppro_lane()
    {
        using sim::nga::tlv;
        using sim::nga::unhex;
        using sim::spectrum::txn_result;
        auto l = sim::link_pty();
        // Read before the link is moved into the reader; device() needs the path for as long as
        // the lane lives.
        path_  = l->slave_path();
        rd_    = std::make_unique<sim::spectrum::reader>(std::move(l), false);
        rd_->insert();
        rd_->set_start_result(txn_result(0x0010, nga_chip_tags()));
        rd_->set_continue_result(txn_result(0x0004, nga_arqc_tags()));
        // Only 9F27 comes back here, without a 9F26, so the cryptogram of the continue step is the
        // only one this lane ever sends.
        rd_->set_complete_result(txn_result(0x0002, tlv("9F27", unhex("40"))));
        rd_->start();
        watch_ = std::thread([this] {
            // Each time the wait ends without the command, stop_ is looked at again, so stop() can
            // end the thread even if the command never comes. Once it has come, the card is pulled
            // a single time and the thread is done.
            while (!stop_) {
                if (rd_->wait_command("72460503", 1, 50)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    rd_->pull();
                    return;
                }
            }
        });
    }
    ~sppro_lane() override { stop(); }
    std::string device() override { return "SER:" + path_; }
    std::string type() override { return "idtech_spectrum_pro"; }
    std::string loa() override { return "5C"; }
    void        stop() override
    {
        // Same order as in tcpx_lane: flag, join, then the reader, because the thread calls rd_
        // until it returns.
        stop_ = true;
        if (watch_.joinable())
            watch_.join();
        rd_->stop();
    }

private:
    std::string                            path_;
    std::unique_ptr<sim::spectrum::reader> rd_;
    std::thread                            watch_;
    std::atomic<bool>                      stop_{false};
};

struct row {
    const char                            *name;
    // A factory and not a ready lane: k_rows is built when the test program starts, while the
    // terminal must come up inside the forked child, since a fork carries over only the thread
    // that calls it.
    std::function<std::unique_ptr<lane>()> make;
    kv                                     expect;  // answer fields; "<card line>": the receipt's CARD: line
    std::vector<std::string>               secrets; // the card's account and track data, found nowhere after
};

// Adds what every approved chip sale must answer to the row's own EMV fields. insert() leaves
// existing keys alone, so a field passed in emv wins over the common one. With last4 "0011" both
// the account and the receipt's line must read XXXXXXXXXXXX0011.
kv chip(const std::string &last4, kv emv)
{
    const std::string masked = "XXXXXXXXXXXX" + last4;
    emv.insert({{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"rcpt_entry_mode", "C"}, {"account", masked},
                {"<card line>", masked}});
    return emv;
}

// The values of k_results_hex as the answer shows them: 95 05 0000008000 without tag and length is
// the TVR, 9B 02 E800 the TSI, and 9F34's 420300 is named "pin".
const kv k_results = {{"rcpt_emv_tvr", "0000008000"}, {"rcpt_emv_tsi", "E800"}, {"rcpt_emv_cvm", "pin"}};

// On a key found in both, the value of a stays, as insert() does not overwrite.
kv with(kv a, const kv &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

const std::vector<std::string> k_visa      = {"4761739001010010"};
const std::vector<std::string> k_nga_card  = {"4017779900112238"};

// Where a row names rcpt_emv_ac, its value fixes which cryptogram is reported: 1122334455667788 is
// the first in the dialogues scripted above and 8877665544332211 the final one. The families
// differ in this, so a value can't be copied from one row to another.
const row k_rows[] = {
    {"rba", [] { return std::make_unique<rba_lane>(false); },
     chip("0011", {{"rcpt_emv_tvr", "0000008000"}, {"rcpt_emv_cvm", "pin"}, {"rcpt_emv_ac", "8877665544332211"}}),
     {"5413330089020011"}},
    {"upp", [] { return std::make_unique<rba_lane>(true); },
     chip("0011", {{"rcpt_emv_tvr", "0000008000"}, {"rcpt_emv_cvm", "pin"}, {"rcpt_emv_ac", "8877665544332211"}}),
     {"5413330089020011"}},
    {"tcpx", [] { return std::make_unique<tcpx_lane>(); },
     chip("0010", with(k_results, {{"rcpt_emv_ac", "1122334455667788"}})), k_visa},
    {"epe", [] { return std::make_unique<epe_lane>(); },
     chip("0010", {{"rcpt_emv_tvr", "0080008000"}, {"rcpt_emv_tsi", "E800"}, {"rcpt_emv_cvm", "pin"},
                   {"rcpt_emv_ac", "1122334455667788"}}),
     sim::epe_card_secrets()},
    {"neo", [] { return std::make_unique<neo_lane>(); }, chip("0010", {{"rcpt_emv_ac", "8877665544332211"}}),
     k_visa},
    {"xpi", [] { return std::make_unique<xpi_lane>(); },
     chip("0010", {{"rcpt_emv_tvr", "0000008000"}, {"rcpt_emv_cvm", "pin"}}), k_visa},
    {"augusta", [] { return std::make_unique<augusta_lane>(); },
     chip("2238", with(k_results, {{"rcpt_emv_ac", "1122334455667788"}})), k_nga_card},
    {"sppro", [] { return std::make_unique<sppro_lane>(); },
     chip("2238", with(k_results, {{"rcpt_emv_ac", "1122334455667788"}})), k_nga_card},
};

// Runs in the forked child and hands its findings to the parent through the report file. A failed
// ASSERT_TRUE returns before that file is written, which the parent then notices by its missing
// file count.
void run_row(const row &rw, const std::string &report_path)
{
    // Issued for the address the server is reached at. The matching CA file is copied into the
    // sandbox below, before zorvane_initialize, so that full verification can succeed.
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, "approve"));
    auto l = rw.make();
    // The answer must be in place before the host is initialised and asks for it. Lanes with an
    // empty loa() get no scripted parameters.
    if (!l->loa().empty()) {
        sim::pay_server::reply tp;
        tp.body = "code=SUCCESS\ncountrycode=0840\ncurrencycode=0840\ntermtype=21\ntermcaps=6028C8\n"
                  "addltermcaps=F000F0A001\nloa_id=" + l->loa();
        server.on("termload termparams", tp);
    }
    // Comes after the server because the settings need its port.
    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    ASSERT_TRUE(zorvane_initialize());
    e2e::report r;
    r.answer = run({{"u_action", "txnrequest"}, {"action", "sale"},       {"amount", "10.00"},
                    {"username", "merchant"},   {"password", k_password}, {"u_id", "lane-1"},
                    {"u_device", l->device()},  {"u_devicetype", l->type()}});
    // Stored among the answer's fields so that the parent's single loop over expect checks the
    // receipt as well.
    r.answer["<card line>"] = e2e::receipt_card_line(r.answer);
    // Only requests with action=sale count, so a parameter download doesn't disturb the expected
    // total of one.
    for (const auto &f : server.received())
        r.sales += f.body.find("action=sale") != std::string::npos ? 1 : 0;
    l->stop();
    server.stop();
    // A copy, because the row is const and the password has to join its card data for the search.
    std::vector<std::string> secrets = rw.secrets;
    secrets.push_back(k_password);
    r.leaks = e2e::leaks(s.root, secrets);
    // Proof that the leak search had something to look through: with no files at all an empty list
    // of leaks would mean nothing.
    r.files = e2e::files_below(s.root).size();
    e2e::write_report(report_path, r);
    e2e::keep_workdir(s.root, std::string("t2eq_") + rw.name);
}

class SaleE2EChipT2eq : public e2e::scratch_test<::testing::TestWithParam<size_t>> {};

TEST_P(SaleE2EChipT2eq, AccountFromTheTrack2EquivalentData)
{
    const row &rw = k_rows[GetParam()];
    const std::string path = dir_ + "/report";
    // Removes an earlier report, so that a child which dies before writing its own can't be judged
    // by old results.
    std::remove(path.c_str());
    in_child([&] { run_row(rw, path); });
    e2e::report r = e2e::read_report(path);
    ASSERT_GT(r.files, 0u) << "the row left no files";
    EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
    for (const auto &e : rw.expect)
        EXPECT_EQ(get(r.answer, e.first), e.second) << e.first << " in " << ::testing::PrintToString(r.answer);
    // Exactly one: none would mean an approval without a charge, two a sale sent twice.
    EXPECT_EQ(r.sales, 1u);
}

// Range leaves out its end, so the 8 rows give indexes 0 to 7 and a new row is picked up by
// itself. Its name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Families, SaleE2EChipT2eq, ::testing::Range<size_t>(0, std::size(k_rows)),
                         [](const ::testing::TestParamInfo<size_t> &p) { return std::string(k_rows[p.param].name); });

} // namespace
