// Sales end to end through the exported calls (zorvane_initialize,
// zorvane_run_trans) on the ID TECH readers: the Augusta over HID, the
// Spectrum Pro over a serial port (a pty at 115200 8N1) and over HID, and
// the NEO 2 over HID and over BLE, each simulated in tests/sim, against the
// simulated payment server over TLS with full verification. Every scenario
// runs in a forked child with a fresh working directory; afterwards nothing
// it left behind (logs, database, device logs, receipts) may hold a test
// card's account number, its track data or the merchant's password, and no
// device log a cardholder's name.
// ZV_E2E_ONLY=TEXT runs only the scenarios whose name holds TEXT;
// ZV_E2E_KEEP=DIR keeps each scenario's working directory under DIR.
#include "e2e/e2e_support.hpp"
#include "devices/drivers/neo/qx_neo.h"
#include "sim/augusta_sim.hpp"
#include "sim/ble_sim.hpp"
#include "sim/dev_peer.hpp"
#include "sim/hid_sim.hpp"
#include "sim/neo_sim.hpp"
#include "sim/pay_outcomes.hpp"
#include "sim/pay_server.hpp"
#include "sim/sppro_sim.hpp"
#include "src/app/app_sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *k_password = "Zv-e2e-idt-51c0d7";

using sim::nga::tlv;
using sim::nga::unhex;

// ---- the test cards ----
// The scripted readers (Augusta, Spectrum Pro) hand over these cards'
// data in the clear, as a reader without data encryption does; the NEO
// simulator has documented cards of its own.
struct card_data {
    std::string account;
    std::string expiry; // YYMM
    std::string holder;
    std::string track2() const { return account + "=" + expiry + "2010000000000"; }
};

const card_data k_chip  = {"4017779900112238", "2812", "E2E/CHIP CARD"};
const card_data k_swipe = {"5204730011223348", "2911", "E2E/SWIPE CARD"};

std::string bcd_pan(const std::string &digits)
{
    std::string d = digits.size() % 2 != 0 ? digits + "F" : digits;
    return unhex(d);
}

// The card's tags at the start of a chip transaction.
std::string chip_tags(const card_data &c)
{
    std::string t2 = c.account + "D" + c.expiry + "2010000000000F";
    return tlv("4F", unhex("A0000000031010")) + tlv("9F06", unhex("A0000000031010")) + tlv("50", "VISA CREDIT") +
           tlv("5A", bcd_pan(c.account)) + tlv("57", unhex(t2)) + tlv("5F20", c.holder) +
           tlv("5F24", unhex(c.expiry + "31")) + tlv("5F34", unhex("01")) + tlv("82", unhex("1C00")) +
           tlv("95", unhex("0000008000")) + tlv("9A", unhex("261215")) + tlv("9C", unhex("00")) +
           tlv("5F2A", unhex("0840")) + tlv("9F02", unhex("000000001000")) + tlv("9F03", unhex("000000000000")) +
           tlv("9F1A", unhex("0840")) + tlv("9F34", unhex("1F0302")) + tlv("9F36", unhex("002A")) +
           tlv("9F37", unhex("1A2B3C4D"));
}

std::string arqc_tags()
{
    return tlv("9F26", unhex("1122334455667788")) + tlv("9F27", unhex("80")) +
           tlv("9F10", unhex("06010A03A00000"));
}

// The card's swipe as an encrypting reader hands it over: track 2 masked
// (the first six and the last four digits left) and encrypted under a
// DUKPT key.
sim::nga::card_record swipe_of(const card_data &c)
{
    sim::nga::card_record r;
    std::string           masked = c.account.substr(0, 6) + std::string(c.account.size() - 10, '*') +
                         c.account.substr(c.account.size() - 4);
    r.tracks[1]    = ";" + masked + "=" + c.expiry + std::string(13, '*') + "?";
    r.masked[1]    = true;
    r.encrypted[1] = true;
    r.enc[1]       = std::string(40, '\xA5');
    r.ksn          = unhex("FFFF9876543210E00001");
    return r;
}

// ---- the readers ----
// One family's simulated reader in the scenario's process, and how the
// host names it.
class reader_lane {
public:
    virtual ~reader_lane() = default;
    virtual std::string device() = 0;
    virtual std::string type()   = 0;
    // The LOA id the merchant's terminal parameters name for this reader,
    // one of the configurations it offers, with its terminal type and
    // capabilities.
    virtual std::string loa() = 0;
    // Presents the named card for the sale.
    virtual bool        present(const std::string &card) = 0;
    // The reader's cable is pulled.
    virtual void        unplug() {}
    virtual void        stop() = 0;
    // With the event loop's test clock: the requests the reader has taken
    // (the clock moves only while none comes), and whether the clock may
    // move now.
    virtual size_t      seen() { return 0; }
    // Bytes on their way between the host and the reader.
    virtual bool        busy() { return false; }
    // Requests taken that start with cmd (hex).
    virtual size_t      count(const std::string &) { return 0; }
    virtual bool        clock_may_run() { return true; }
    // The reader answers the next request that starts with cmd (hex) only
    // after the host resent it, and then both copies: the answer to the
    // second comes at once, or held back until a request that starts with
    // until ("+" in front of it: until just behind that request's first
    // answer).
    virtual bool        answer_late(const std::string &, const std::string &) { return false; }
    // One answer of the reader lost or damaged: "silence:CMD" (the first
    // request that starts with CMD gets no answer), "badck:CMD" (its ACK
    // comes with a wrong check byte), "badlate:CMD" (answered after the
    // resend, both copies, the second one's answer with a wrong check byte
    // while the start waits); "badresult" (the start's result with a wrong
    // check byte); "pptimeout" / "pptimeout:CMD" (the PIN pad's time-out
    // message comes where the start's result is awaited, the result behind
    // it, or held back until a request that starts with CMD; with
    // "pptimeout+header" the PIN pad's button press header in front).
    virtual bool        fault(const std::string &) { return false; }
};

// A fault named "kind:CMD" as the NGA reader's scripted answer.
bool nga_fault(sim::nga::reader &wire, const std::string &f)
{
    size_t      colon = f.find(':');
    std::string kind  = f.substr(0, colon);
    std::string cmd   = colon == std::string::npos ? "" : f.substr(colon + 1);
    if (kind == "silence")
        wire.on(cmd, {sim::nga::reader::silence()}, true);
    else if (kind == "badck")
        wire.on(cmd, {sim::nga::reader::bad_sum("\x06")}, true);
    else
        return false;
    return true;
}

constexpr const char *k_hid_path = "/dev/sim-idtech";

// Vendor page, 64-byte input and output reports without report ids: the
// NGA readers' USB HID interface.
std::vector<unsigned char> nga_descriptor()
{
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x96, 64, 0, 0x81, 0x02, 0x96, 64, 0, 0x91, 0x02, 0xC0};
}

// An Augusta (or a MiniSmart II, which polls for the card before the
// start) over USB HID.
class augusta_lane : public reader_lane {
public:
    explicit augusta_lane(const std::string &model = "Augusta")
    {
        devs_ = std::make_unique<sim::hid_devices>(std::vector<sim::hid_device_rec>{
            {k_hid_path, "ID TECH", model, "SN00000001", 0x0ACD, 0x3820, nga_descriptor(), false}});
        rd_ = std::make_unique<sim::augusta_reader>(sim::link_hid(*devs_, k_hid_path), sim::augusta_profile_of(model));
        rd_->start();
    }
    std::string device() override { return "HID:SN00000001"; }
    std::string type() override { return "idtech_augusta"; }
    std::string loa() override { return "5C"; }
    bool        present(const std::string &card) override
    {
        sim::augusta_reader::script s;
        s.start_final   = sim::augusta::chip_start_answer(chip_tags(k_chip));
        s.continue_tlvs = arqc_tags();
        s.complete_tlvs = tlv("9F26", unhex("8877665544332211")) + tlv("9F27", unhex("40"));
        rd_->set_card_seated(true);
        // The card stays in for a few card-status polls after the outcome.
        rd_->remove_card_after(3);
        if (card == "chip") {
        } else if (card == "chip-left-in") {
            rd_->set_card_seated(true); // never taken out
        } else if (card == "chip-declined") {
            s.complete_code = 0x0001;
            s.complete_tlvs = tlv("9F27", unhex("00"));
        } else if (card == "swipe") {
            rd_->set_card_seated(false);
            s.start_final = sim::nga::result_aug(0x0011) + std::string("\x06\x00\x80", 3) +
                            sim::nga::card_data(swipe_of(k_swipe));
        } else if (card == "removed") {
            s.continue_code = 0x5025;
            s.continue_tlvs.clear();
            rd_->set_card_seated(false);
        } else {
            return false;
        }
        rd_->set_script(s);
        script_ = s;
        return true;
    }
    void   stop() override { rd_->stop(); }
    size_t seen() override { return rd_->requests_hex().size(); }
    bool   busy() override { return !rd_->wire().idle(); }
    size_t count(const std::string &cmd) override { return rd_->count(cmd); }
    bool   answer_late(const std::string &cmd, const std::string &until) override
    {
        // A reader that holds AIDs answers their clear with a bare ACK (an
        // empty one with a NAK of its own).
        if (cmd.rfind("72460104", 0) == 0) {
            sim::augusta_reader::store st = rd_->emv();
            st.aids.push_back("A0000000031010");
            rd_->set_emv(st);
        }
        bool behind = !until.empty() && until[0] == '+';
        rd_->answer_late(cmd, behind ? until.substr(1) : until, behind);
        return true;
    }
    bool fault(const std::string &f) override
    {
        if (f == "badresult") {
            script_.start_damaged = static_cast<int>(script_.start_display.size());
            rd_->set_script(script_);
            return true;
        }
        return nga_fault(rd_->wire(), f);
    }

    // The card's answer to the next complete (0x0002 approved, 0x0003
    // declined); with held, the reader sends it only in the next sale's
    // complete, after cancelling this one; with never, not at all (it
    // honours the cancel).
    void complete_with(uint16_t code, bool held, bool never = false)
    {
        script_.complete_code = code;
        script_.complete_tlvs = tlv("9F26", unhex(code == 0x0002 ? "8877665544332211" : "1122112211221122")) +
                                tlv("9F27", unhex(code == 0x0002 ? "40" : "00"));
        rd_->set_script(script_);
        if (never)
            rd_->drop_result("72460503");
        else if (held)
            rd_->hold_result("72460503");
    }
    // Complete results carry the card's tags alone (as the shipped readers').
    void untied_complete() { rd_->set_untied(false, false, true); }

private:
    std::unique_ptr<sim::hid_devices>    devs_;
    std::unique_ptr<sim::augusta_reader> rd_;
    sim::augusta_reader::script          script_;
};

// The Spectrum Pro over a serial port (a pty at 115200 8N1), or over USB
// HID (64-byte reports); with its SmartPIN L100 (paired) behind it when
// asked.
class sppro_lane : public reader_lane {
public:
    explicit sppro_lane(bool hid, bool pinpad = false) : hid_(hid)
    {
        if (hid) {
            devs_ = std::make_unique<sim::hid_devices>(std::vector<sim::hid_device_rec>{
                {k_hid_path, "ID TECH", "Spectrum Pro", "SN00000001", 0x0ACD, 0x4010, nga_descriptor(), false}});
            rd_ = std::make_unique<sim::spectrum::reader>(sim::link_hid(*devs_, k_hid_path), true);
        } else {
            auto l = sim::link_pty();
            path_  = l->slave_path();
            rd_    = std::make_unique<sim::spectrum::reader>(std::move(l), false);
        }
        rd_->set_pinpad(pinpad, pinpad);
        rd_->start();
    }
    ~sppro_lane() override { stop(); }
    std::string device() override { return hid_ ? "HID:SN00000001" : "SER:" + path_; }
    std::string type() override { return "idtech_spectrum_pro"; }
    std::string loa() override { return "5C"; }
    bool        present(const std::string &card) override
    {
        using sim::spectrum::txn_result;
        // The card leaves the reader once the transaction is over (or the
        // reader cancelled it).
        std::string pull_at = "72460503";
        if (card == "chip-line-lost") {
            // The reader answers the complete with its approval (0x0002,
            // the card's TC); the line goes in the pause after it, before
            // the reader is done with the card.
            hold_after_complete_ = true;
            rd_->insert();
            rd_->set_start_result(txn_result(0x0010, chip_tags(k_chip)));
            rd_->set_continue_result(txn_result(0x0004, arqc_tags()));
            rd_->set_complete_result(txn_result(0x0002, tlv("9F26", unhex("8877665544332211")) + tlv("9F27", unhex("40"))));
            watch_ = std::thread([this] {
                while (!stop_) {
                    if (rd_->wait_command("72460503", 1, 50)) {
                        // The clock stands still meanwhile: the pause
                        // cannot end before the line goes.
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        rd_->raw().link().drop();
                        dropped_ = true;
                        return;
                    }
                }
            });
            return true;
        }
        if (card == "none") {
            // Nobody inserts a card; a PIN pad stays silent while it listens.
            return true;
        }
        if (card == "chip" || card == "chip-declined" || card == "removed") {
            rd_->insert();
            rd_->set_start_result(txn_result(0x0010, chip_tags(k_chip)));
            rd_->set_continue_result(txn_result(card == "removed" ? 0x5025 : 0x0004, arqc_tags()));
            rd_->set_complete_result(
                txn_result(card == "chip-declined" ? 0x0003 : 0x0002, tlv("9F27", unhex(card == "chip-declined" ? "00" : "40"))));
            if (card == "removed")
                pull_at = "72460502";
        } else if (card == "swipe") {
            // Swiped without inserting: the start answers with the
            // encrypted (Lumifrayte) record as an NGA frame in DFEE23.
            std::string rec = std::string(1, '\x80') + sim::nga::card_data(swipe_of(k_swipe));
            rd_->set_start_result(txn_result(0x0011, tlv("DFEE23", sim::nga::frame(rec))));
            pull_at.clear();
        } else if (card == "no-aid") {
            // No AID of the reader matches the card: it falls back to the
            // stripe read on the way out.
            rd_->insert();
            rd_->set_start_result(txn_result(0x5005));
            rd_->set_card_data(sim::nga::card_data(swipe_of(k_swipe)));
            pull_at = "72460501";
        } else {
            return false;
        }
        if (pull_at.empty())
            return true;
        if (watch_.joinable())
            watch_.join(); // a sale before this one: its card is out
        pulled_  = false;
        pull_at_ = pull_at;
        pulls_   = rd_->count(pull_at);
        cancels_ = rd_->count("724606");
        watch_   = std::thread([this, pull_at] {
            while (!stop_) {
                if (rd_->wait_command(pull_at, pulls_ + 1, 50) || rd_->count("724606") > cancels_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    rd_->pull();
                    pulled_ = true;
                    return;
                }
            }
        });
        return true;
    }
    void stop() override
    {
        stop_ = true;
        if (watch_.joinable())
            watch_.join();
        rd_->stop();
    }
    size_t seen() override { return rd_->requests().size(); }
    bool   busy() override { return !rd_->raw().idle(); }
    size_t count(const std::string &cmd) override { return rd_->count(cmd); }
    // The cardholder takes the card out a moment after the reader took the
    // request: the clock stands meanwhile, so that the removal wait sees the
    // card in for no time of its own however late this thread runs.
    bool clock_may_run() override
    {
        if (!pull_at_.empty() && !pulled_ && (rd_->count(pull_at_) > pulls_ || rd_->count("724606") > cancels_))
            return false;
        return !hold_after_complete_ || dropped_ || rd_->count("72460503") == 0;
    }
    bool   answer_late(const std::string &cmd, const std::string &until) override
    {
        rd_->answer_late(cmd, until);
        return true;
    }
    bool fault(const std::string &f) override
    {
        if (f.rfind("badlate:", 0) == 0) {
            rd_->answer_late(f.substr(8), "72460501", sim::spectrum::reader::late_form::bad_check);
            return true;
        }
        if (f.rfind("pptimeout", 0) == 0) {
            // The PIN pad's "timeout while waiting for button press" (with
            // its button press header in front of it: "pptimeout+header")
            // where the start's result is awaited; the result (the reader's
            // chip transaction started) behind it, or held back until CMD
            // ("pptimeout:CMD").
            using R             = sim::nga::reader;
            size_t      colon   = f.find(':');
            std::string kind    = f.substr(0, colon);
            std::vector<R::action> acts;
            if (kind == "pptimeout+header")
                acts.push_back(R::payload(unhex("06574650")));
            acts.push_back(R::payload(sim::l100::key_message("TO")));
            if (colon != std::string::npos)
                acts.push_back(R::late_until(f.substr(colon + 1)));
            acts.push_back(R::ack(unhex("27460501") + sim::spectrum::txn_result(0x0010, chip_tags(k_chip))));
            rd_->raw().on("72460501", acts, true);
            return true;
        }
        return nga_fault(rd_->raw(), f);
    }

    // The card's answer to the next complete (0x0002 approved, 0x0003
    // declined); with held, the reader sends it only in the next sale's
    // complete, after cancelling this one; with never, not at all (it
    // honours the cancel).
    void complete_with(uint16_t code, bool held, bool never = false)
    {
        rd_->set_complete_result(sim::spectrum::txn_result(
            code, tlv("9F26", unhex(code == 0x0002 ? "8877665544332211" : "1122112211221122")) +
                      tlv("9F27", unhex(code == 0x0002 ? "40" : "00")) + tlv("95", unhex("0000008000")) +
                      tlv("9B", unhex("E800"))));
        if (never)
            rd_->drop_result("72460503");
        else if (held)
            rd_->hold_result("72460503");
    }
    // Complete results carry the card's tags alone (as the shipped readers').
    void untied_complete() { rd_->set_untied(false, false, true); }

private:
    bool                                   hold_after_complete_ = false;
    std::atomic<bool>                      dropped_{false};
    std::atomic<bool>                      pulled_{false};
    std::string                            pull_at_; // set before the watch thread starts, then only read
    // Requests that pull the card and cancels of the sales before this one.
    std::atomic<size_t>                    pulls_{0}, cancels_{0};
    bool                                   hid_;
    std::unique_ptr<sim::hid_devices>      devs_;
    std::string                            path_;
    std::unique_ptr<sim::spectrum::reader> rd_;
    std::thread                            watch_;
    std::atomic<bool>                      stop_{false};
};

constexpr const char *k_ble_id = "NEO-B1";

// The NEO over USB HID (a VP5300), or over BLE (a VP3350BT behind the
// simulated central manager, advertising while the lane lives).
class neo_lane : public reader_lane {
public:
    explicit neo_lane(bool ble) : ble_(ble)
    {
        if (!ble) {
            devs_ = std::make_unique<sim::hid_devices>(std::vector<sim::hid_device_rec>{
                {k_hid_path, "ID TECH", "NEO", "5300000001", 0x0ACD, 0x4450, sim::neo::hid_descriptor(), false}});
            rd_ = std::make_unique<sim::neo_reader>(sim::link_hid(*devs_, k_hid_path), sim::neo_transport::hid,
                                                    sim::neo_profile_of("VP5300"));
        } else {
            // The platform keeps the first central manager until the
            // library's clean-up: it lives as long as this process.
            auto *central = new sim::ble_central();
            sim::ble_device d;
            d.id          = k_ble_id;
            d.name        = "IDTECH-VP3350";
            d.adv_uuids   = {NEO_BLE_SERVICE};
            d.known       = true;
            d.max_without = 20;
            d.services    = {{NEO_BLE_SERVICE,
                              {{NEO_BLE_WRITE_CHAR, sim::pb::PROP_WRITE_NORESP, ""},
                               {NEO_BLE_NOTIFY_CHAR, sim::pb::PROP_NOTIFY, ""}}}};
            central->add(d);
            rd_ = std::make_unique<sim::neo_reader>(
                sim::link_ble(*central, k_ble_id, NEO_BLE_SERVICE, NEO_BLE_WRITE_CHAR, NEO_BLE_NOTIFY_CHAR),
                sim::neo_transport::ble, sim::neo_profile_of("VP3350BT"));
            adv_ = std::thread([this, central] {
                while (!stop_) {
                    central->advertise(k_ble_id);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        }
        rd_->start();
    }
    ~neo_lane() override { stop(); }
    std::string device() override { return ble_ ? std::string("BLE:") + k_ble_id : "HID:5300000001"; }
    std::string type() override { return "idtech_neo"; }
    std::string loa() override { return "2C"; }
    bool        present(const std::string &card) override
    {
        std::string name = card;
        if (card == "chip")
            name = "contact-online";
        else if (card == "chip-clear")
            name = "contact-clear";
        else if (card == "swipe")
            name = "swipe-encrypted";
        sim::neo_card c = sim::neo_card_of(name);
        if (card == "chip-declined") {
            c               = sim::neo_card_of("contact-online");
            c.complete_code = "0001";
        } else if (card == "removed") {
            c               = sim::neo_card_of("contact-online");
            c.continue_code = "5025";
        } else if (card == "chip-line-lost") {
            // The card approves the completion and stays seated; the line
            // goes at the reader's first "card still in" answer after it.
            c = sim::neo_card_of("contact-online");
            rd_->set_card_seated({0x02});
            watch_ = std::thread([this] {
                while (!stop_) {
                    const auto cmds = rd_->commands();
                    auto       done = std::find(cmds.begin(), cmds.end(), 0x6012);
                    if (done != cmds.end() && std::find(done, cmds.end(), 0x6014) != cmds.end()) {
                        rd_->unplug();
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        } else if (card == "none") {
            // Nobody presents a card: the reader waits on.
            rd_->always(0x0240, {0, "", true});
            rd_->always(0x6010, {0, "", true});
            return true;
        }
        if (c.kind == sim::neo_card::none)
            return false;
        rd_->set_card(c);
        return true;
    }
    size_t seen() override { return rd_->commands().size(); }
    bool   busy() override { return rd_->in_flight(); }
    void   unplug() override { rd_->unplug(); }
    void stop() override
    {
        stop_ = true;
        if (adv_.joinable())
            adv_.join();
        if (watch_.joinable())
            watch_.join();
        rd_->stop();
    }

private:
    bool                              ble_;
    std::unique_ptr<sim::hid_devices> devs_;
    std::unique_ptr<sim::neo_reader>  rd_;
    std::thread                       adv_;
    std::thread                       watch_;
    std::atomic<bool>                 stop_{false};
};

std::unique_ptr<reader_lane> make_lane(const std::string &family)
{
    if (family == "augusta")
        return std::make_unique<augusta_lane>();
    if (family == "minismart")
        return std::make_unique<augusta_lane>("MiniSmart II");
    if (family == "sppro")
        return std::make_unique<sppro_lane>(false);
    if (family == "sppro-hid")
        return std::make_unique<sppro_lane>(true);
    if (family == "sppro-l100")
        return std::make_unique<sppro_lane>(false, true);
    if (family == "neo")
        return std::make_unique<neo_lane>(false);
    if (family == "neo-ble")
        return std::make_unique<neo_lane>(true);
    return nullptr;
}

// ---- the scenarios ----
struct scenario {
    const char *name;
    const char *card;
    const char *outcome; // pay_server outcome
    // While the sale waits for a card: "cancel" (the host cancels it) or
    // "unplug" (the reader's cable is pulled); "" for nothing.
    const char *during;
    kv          expect;  // answer fields ("<absent>" for none, "<present>" for any)
    size_t      charged; // sale requests the server received
    bool        test_clock = false; // the event loop's test clock, moved while the reader is quiet
    // The reader answers this request (hex prefix; several: separated by
    // commas) only after the resend, and both copies; the second answer
    // held back until the request late_until when set
    // (reader_lane::answer_late).
    const char *late       = "";
    const char *late_until = "";
    // With the test clock: the sale is answered within [min, max] seconds.
    uint64_t    clock_min_s = 0;
    uint64_t    clock_max_s = 0;
    // One answer lost or damaged (reader_lane::fault), "" for none.
    const char *fault = "";
    // "CMD=N": the reader took N requests that start with CMD (hex).
    const char *sent = "";
    // The seconds of [clock_min_s, clock_max_s] count from the reader's
    // first request: what the host does before it (its set-up, the
    // merchant's parameters from the server) passes on the test clock at the
    // machine's speed, the lane's own waits do not.
    bool        from_reader = false;
};

kv approved(const char *entry, const char *last4)
{
    return {{"code", "AUTH"},          {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"},
            {"ttid", "1001"},          {"rcpt_entry_mode", entry}, {"account", std::string("XXXXXXXXXXXX") + last4}};
}

kv declined(const char *last4)
{
    return {{"code", "DENY"}, {"verbiage", "DECLINED"}, {"rcpt_entry_mode", "C"},
            {"account", std::string("XXXXXXXXXXXX") + last4}};
}

const kv k_removed = {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_REMOVED"}, {"verbiage", "Card removed"},
                      {"auth", "<absent>"}};

const std::vector<scenario> k_augusta = {
    {"chip approved", "chip", "approve", "", approved("C", "2238"), 1},
    {"swipe approved", "swipe", "approve", "", approved("S", "3348"), 1},
    {"declined by the server", "chip-declined", "decline", "", declined("2238"), 1},
    {"card removed early", "removed", "approve", "", k_removed, 0},
    // The card approved the completion and is never taken out: the removal
    // wait ends at its limit (once: the sale's own removal step does not
    // wait again) and the sale stands approved, not reversed.
    {"card left in after an approved complete", "chip-left-in", "approve", "",
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"},
      {"u_flowflags", "<absent>"}, {"u_removal_error", "timeout"}},
     1, true, "", "", 150, 200},
    // The reader answers one request only after the 500 ms resend, both
    // copies: the answer to the second comes while the driver waits for
    // another answer, and is passed over.
    {"late start ACK", "chip", "approve", "", approved("C", "2238"), 1, true, "72460501", "", 0, 60},
    {"late continue ACK", "chip", "approve", "", approved("C", "2238"), 1, true, "72460502", "", 0, 60},
    {"late complete ACK", "chip", "approve", "", approved("C", "2238"), 1, true, "72460503", "", 0, 60},
    {"late kernel answer during the start", "chip", "approve", "", approved("C", "2238"), 1, true, "72460802",
     "72460501", 0, 60},
    // An ACK late, after its resend's ACK was taken, as far as the start:
    // whichever of two bare ACKs the start's ACK step takes, the other one
    // is no start result. Alone or two in a row, in front of the start's
    // ACK or behind it.
    {"late LED ACK in front of the start's ACK", "chip", "approve", "", approved("C", "2238"), 1, true, "72462001",
     "72460501", 0, 60},
    {"late LED ACK behind the start's ACK", "chip", "approve", "", approved("C", "2238"), 1, true, "72462001",
     "+72460501", 0, 60},
    {"late terminal configuration ACK into the start", "chip", "approve", "", approved("C", "2238"), 1, true,
     "7253012801", "72460501", 0, 60},
    {"late clear-AIDs ACK behind the start's ACK", "chip", "approve", "", approved("C", "2238"), 1, true, "72460104",
     "+72460501", 0, 60},
    {"two late ACKs in a row into the start", "chip", "approve", "", approved("C", "2238"), 1, true,
     "72460104,72460103", "72460501", 0, 60},
    {"two late ACKs in a row behind the start's ACK", "chip", "approve", "", approved("C", "2238"), 1, true,
     "72460104,72460103", "+72460501", 0, 60},
    // The start's result unreadable (a wrong check byte), the card left in:
    // the start ends at once with a clear error, the reader's transaction
    // is cancelled and the card waited for up to the removal wait's limit.
    // Nothing charged, answered within the 150 s of a lane and the cancel.
    {"start result damaged, card left in", "chip-left-in", "approve", "",
     {{"code", "DENY"}, {"u_errorcode", "DEVICE_ERROR"}, {"auth", "<absent>"}}, 0, true, "", "", 150, 200,
     "badresult"},
    // One answer lost or damaged on its way: its request is resent, and
    // nothing after it; the first card-status poll after the completion
    // unanswered is asked again.
    {"start ACK damaged", "chip", "approve", "", approved("C", "2238"), 1, true, "", "", 0, 60, "badck:72460501"},
    {"LED ACK damaged", "chip", "approve", "", approved("C", "2238"), 1, true, "", "", 0, 60, "badck:72462001"},
    {"continue copy lost", "chip", "approve", "", approved("C", "2238"), 1, true, "", "", 0, 60, "silence:72460502"},
    {"first removal poll unanswered", "chip", "approve", "", approved("C", "2238"), 1, true, "", "", 0, 60,
     "silence:724624"},
};

// The MiniSmart II polls for the card before the start: a poll left
// without an answer is asked again at the next poll time.
const std::vector<scenario> k_minismart = {
    {"chip approved", "chip", "approve", "", approved("C", "2238"), 1, true, "", "", 0, 60},
    {"first insertion poll unanswered", "chip", "approve", "", approved("C", "2238"), 1, true, "", "", 0, 60,
     "silence:724624"},
    // Its answer only late, after the poll asked again: it comes behind the
    // start's ACK, and a card status is no start result.
    {"first insertion poll answered late", "chip", "approve", "", approved("C", "2238"), 1, true, "724624",
     "+72460501", 0, 60},
};

const std::vector<scenario> k_sppro = {
    {"chip approved", "chip", "approve", "", approved("C", "2238"), 1},
    {"swipe approved", "swipe", "approve", "", approved("S", "3348"), 1},
    {"no AID match falls back to the swipe", "no-aid", "approve", "", approved("S", "3348"), 1},
    {"declined by the server", "chip-declined", "decline", "", declined("2238"), 1},
    {"card removed early", "removed", "approve", "", k_removed, 0},
    // The reader approved the completion; the line goes in the pause after
    // it: the sale is complete, answered approved and not reversed. The
    // line's hang-up is a disconnect of the reader.
    {"line lost after an approved complete", "chip-line-lost", "approve", "",
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"},
      {"u_flowflags", "<absent>"}, {"u_removal_error", "Device unexpectedly disconnected"}},
     1, true},
    // The reader answers one request of the open 1 s late, after the
    // resend, and both copies; the answer to the second comes only while
    // the start waits for its result, many requests later. Passed over
    // there, whichever request it answers.
    {"late session reply during the start", "chip", "approve", "", approved("C", "2238"), 1, true, "764621",
     "72460501"},
    {"late expiry display reply during the start", "chip", "approve", "", approved("C", "2238"), 1, true,
     "73464404005350", "72460501"},
    {"late first digits display reply during the start", "chip", "approve", "", approved("C", "2238"), 1, true,
     "73464404005349", "72460501"},
    {"late kernel reply during the start", "chip", "approve", "", approved("C", "2238"), 1, true, "72460802",
     "72460501"},
    {"late extended version reply during the start", "chip", "approve", "", approved("C", "2238"), 1, true,
     "764623", "72460501"},
    {"late load identifier reply during the start", "chip", "approve", "", approved("C", "2238"), 1, true,
     "72460201", "72460501"},
    {"late status reply during the start", "chip", "approve", "", approved("C", "2238"), 1, true, "7646250000",
     "72460501"},
    // The same reply unreadable (wrong check byte) where the start waits:
    // dropped, and the start takes its own result.
    {"unreadable late status reply during the start", "chip", "approve", "", approved("C", "2238"), 1, true, "", "",
     0, 0, "badlate:7646250000"},
};

// A Spectrum Pro with its SmartPIN L100: nobody inserts a card and the
// request names no wait; the PIN pad stays silent while it listens. The
// card wait ends at its 150 s limit.
const std::vector<scenario> k_sppro_l100 = {
    {"no card, the PIN pad silent", "none", "approve", "", {{"code", "TIMEOUT"}, {"auth", "<absent>"}}, 0, true, "",
     "", 150, 170},
    // The lane's own waits take about 3.5 s on the test clock, the host's
    // exchanges with the server up to two or three seconds more on a loaded
    // machine: a lane that waits out a time-out, or a resend on the way
    // (2.5 s), is slower.
    {"chip approved", "chip", "approve", "", approved("C", "2238"), 1, true, "", "", 3, 6, "", "", true},
    // The PIN pad's reply to the open's stop-listening lost: that request is
    // resent (2.5 s later), and the insert wait's stop-listening takes its
    // own reply, the same one, at once: not resent.
    {"stop-listening reply lost at the open", "chip", "approve", "", approved("C", "2238"), 1, true, "", "", 0, 60,
     "silence:754609", "754609=3"},
    // The PIN pad's time-out message where the start's result is awaited:
    // the start times out, whether the reader's result comes right behind
    // it or only once the clean-up's cancel is sent. Never another request's
    // answer, nothing charged.
    {"PIN pad time-out in front of the start's result", "chip", "approve", "",
     {{"code", "TIMEOUT"}, {"auth", "<absent>"}}, 0, true, "", "", 0, 60, "pptimeout"},
    {"PIN pad time-out, the start's result behind the cancel", "chip", "approve", "",
     {{"code", "TIMEOUT"}, {"auth", "<absent>"}}, 0, true, "", "", 0, 60, "pptimeout:724606"},
    {"PIN pad time-out with its button header in front of the start's result", "chip", "approve", "",
     {{"code", "TIMEOUT"}, {"auth", "<absent>"}}, 0, true, "", "", 0, 60, "pptimeout+header"},
    {"PIN pad time-out with its button header, the start's result behind the cancel", "chip", "approve", "",
     {{"code", "TIMEOUT"}, {"auth", "<absent>"}}, 0, true, "", "", 0, 60, "pptimeout+header:724606"},
};

const std::vector<scenario> k_neo = {
    {"chip approved", "chip", "approve", "", approved("C", "0010"), 1},
    {"swipe approved", "swipe", "approve", "", approved("S", "0010"), 1},
    {"tap approved", "tap", "approve", "", approved("T", "0010"), 1},
    // A reader without a data key sends the track 2 equivalent data in the
    // clear (tag 57 beside the chip data).
    {"chip approved, clear card data", "chip-clear", "approve", "", approved("C", "0010"), 1},
    {"tap approved, clear card data", "tap-clear", "approve", "", approved("T", "0010"), 1},
    {"declined by the server", "chip-declined", "decline", "", declined("0010"), 1},
    {"card removed early", "removed", "approve", "", k_removed, 0},
    // The card approved the completion; the line drops while the card is
    // being taken out: the sale is complete, answered approved and not
    // reversed, with the removal's failure beside it.
    {"line lost at card removal after an approved complete", "chip-line-lost", "approve", "",
     {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"}, {"auth", "T00001"},
      {"u_flowflags", "<absent>"}, {"u_removal_error", "<present>"}},
     1},
    {"host cancel during the card wait", "none", "approve", "cancel",
     {{"code", "CANCEL"}, {"u_errorcode", "CANCELED"}, {"verbiage", "Transaction canceled"}}, 0},
    {"reader unplugged during the card wait", "none", "approve", "unplug", {{"code", "DENY"}, {"auth", "<absent>"}}, 0},
};

// A Spectrum Pro over USB HID.
const std::vector<scenario> k_sppro_hid = {
    {"chip approved", "chip", "approve", "", approved("C", "2238"), 1},
    {"swipe approved", "swipe", "approve", "", approved("S", "3348"), 1},
    {"declined by the server", "chip-declined", "decline", "", declined("2238"), 1},
};

// A NEO reached over BLE: chip and tap, and a server decline.
const std::vector<scenario> k_neo_ble = {
    {"chip approved", "chip", "approve", "", approved("C", "0010"), 1},
    {"tap approved", "tap", "approve", "", approved("T", "0010"), 1},
    {"declined by the server", "chip-declined", "decline", "", declined("0010"), 1},
};

// The secrets a run may have handled: the test cards' account numbers and
// track data, and the password.
std::vector<std::string> secrets()
{
    std::vector<std::string> s = {k_password};
    for (const card_data *c : {&k_chip, &k_swipe}) {
        s.push_back(c->account);
        s.push_back(c->track2());
    }
    for (const auto &n : sim::neo_card_names()) {
        const std::string pan = sim::neo_card_of(n).pan;
        if (std::find(s.begin(), s.end(), pan) == s.end())
            s.push_back(pan);
    }
    return s;
}

// The cardholder names, which the drivers never log (the receipt prints the
// name under the signature line, so the application's answer dumps may hold
// it).
std::vector<std::string> holder_names()
{
    std::vector<std::string> s = {k_chip.holder, k_swipe.holder};
    for (const auto &n : sim::neo_card_names()) {
        const std::string name = sim::neo_card_of(n).name;
        if (std::find(s.begin(), s.end(), name) == s.end())
            s.push_back(name);
    }
    return s;
}

void run_scenario(const std::string &family, const scenario &sc, const std::string &report_path)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, sc.outcome));
    auto lane = make_lane(family);
    ASSERT_NE(lane, nullptr);
    // A merchant with ID TECH readers has its terminal parameters name the
    // reader's configuration (an RBA PIN pad needs none).
    sim::pay_server::reply tp;
    tp.body = "code=SUCCESS\ncountrycode=0840\ncurrencycode=0840\ntermtype=21\ntermcaps=6028C8\n"
              "addltermcaps=F000F0A001\nloa_id=" + lane->loa();
    server.on("termload termparams", tp);
    ASSERT_TRUE(lane->present(sc.card)) << sc.card;
    for (std::stringstream lates(sc.late); lates.good();) {
        std::string one;
        std::getline(lates, one, ',');
        if (!one.empty()) {
            ASSERT_TRUE(lane->answer_late(one, sc.late_until));
        }
    }
    if (*sc.fault != '\0') {
        ASSERT_TRUE(lane->fault(sc.fault)) << sc.fault;
    }

    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    std::unique_ptr<e2e::quiet_clock> clock;
    // The clock's time when the reader took its first request (the clock
    // moves only in the clock's thread, which asks for the count).
    std::atomic<uint64_t> first_request_ms{0};
    if (sc.test_clock)
        clock = std::make_unique<e2e::quiet_clock>(
            [&] {
                const size_t n = lane->seen();
                if (n != 0 && first_request_ms == 0)
                    first_request_ms = M_event_testclock_now_ms();
                return n;
            },
            [&] { return lane->busy(); }, [&] { return !lane->clock_may_run(); });
    ASSERT_TRUE(zorvane_initialize());
    uint64_t t0 = M_event_testclock_now_ms();

    kv req = {{"u_action", "txnrequest"}, {"action", "sale"},       {"amount", "10.00"},
              {"username", "merchant"},   {"password", k_password}, {"u_id", "lane-1"},
              {"u_device", lane->device()}, {"u_devicetype", lane->type()}};
    e2e::report r;
    if (*sc.during == '\0') {
        r.answer = run(req);
    } else {
        std::thread sale([&] { r.answer = run(req); });
        // Waits until the sale waits for the card.
        const kv ask = {{"u_action", "status"}, {"u_id", "lane-1"}, {"username", "merchant"}, {"password", k_password}};
        bool     waiting = false;
        for (int i = 0; i < 600 && !waiting; i++) {
            waiting = get(run(ask), "u_status").rfind("CARD", 0) == 0;
            if (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(waiting) << "the sale never waited for a card";
        if (std::string(sc.during) == "cancel") {
            kv c = ask;
            c["u_action"] = "cancel";
            kv got        = run(c);
            EXPECT_EQ(get(got, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(got);
        } else {
            lane->unplug();
        }
        sale.join();
    }
    if (sc.from_reader && first_request_ms != 0)
        t0 = first_request_ms;
    const uint64_t took_s = (M_event_testclock_now_ms() - t0) / 1000;
    if (*sc.sent != '\0') {
        const std::string sent = sc.sent;
        const size_t      eq   = sent.find('=');
        EXPECT_EQ(lane->count(sent.substr(0, eq)), std::stoul(sent.substr(eq + 1))) << sent;
    }
    if (sc.clock_max_s != 0) {
        EXPECT_GE(took_s, sc.clock_min_s) << "seconds on the loop's clock";
        EXPECT_LE(took_s, sc.clock_max_s) << "seconds on the loop's clock";
    }
    clock.reset();
    bool account_sent = false;
    for (const auto &f : server.received()) {
        if (f.body.find("action=sale") != std::string::npos)
            r.sales++;
        for (const std::string &acct : {k_chip.account, sim::neo_card_of("contact").pan})
            account_sent = account_sent || f.body.find(acct) != std::string::npos;
    }
    // A card read by chip or tap hands its account number over in the
    // clear and the server gets it: the search below has something to
    // find.
    const std::string card = sc.card;
    if (r.sales > 0 && (card.rfind("chip", 0) == 0 || card.rfind("tap", 0) == 0)) {
        EXPECT_TRUE(account_sent) << "the server never saw the card's account number";
    }
    lane->stop();
    server.stop();
    r.leaks = e2e::leaks(s.root, secrets());
    for (const auto &l : e2e::leaks(s.work() / "device", holder_names()))
        r.leaks.push_back(l);
    r.files = e2e::files_below(s.root).size();
    e2e::write_report(report_path, r);
    e2e::keep_workdir(s.root, family + "_" + sc.name);
}

// Two sales in one process on a reader that still sends a sale's complete
// result after its cancel: sale 1 (10.00) times out at the
// complete and is reversed; its result (late_code) comes in sale 2's
// (11.00) wait for its own (own_code), ahead of it, or never (never).
// Sale 2 is answered by its own card where the results tell the two
// apart; where they carry nothing to tie them (untied), sale 2 is never
// approved on a result that may be sale 1's, and sale 3 (12.00) is
// approved.
template <class Lane>
void run_late_result(Lane &lane, uint16_t late_code, uint16_t own_code, const kv &want2, size_t reversals,
                     bool untied = false, bool never = false)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server server(pki.cert_file, pki.key_file);
    ASSERT_TRUE(sim::apply_pay_outcome(server, "approve"));
    sim::pay_server::reply tp;
    tp.body = "code=SUCCESS\ncountrycode=0840\ncurrencycode=0840\ntermtype=21\ntermcaps=6028C8\n"
              "addltermcaps=F000F0A001\nloa_id=" + lane.loa();
    server.on("termload termparams", tp);
    sandbox s(e2e::every_level_ini(server.port()), false);
    write_file(s.bundle / "Zorvane" / "caroots" / "ca.pem", read_file(pki.ca_file));
    e2e::quiet_clock clock([&] { return lane.seen(); }, [&] { return lane.busy(); },
                           [&] { return !lane.clock_may_run(); });
    ASSERT_TRUE(zorvane_initialize());
    // The library finishes with the reader after answering (the card
    // removal): a sale asked meanwhile is answered that the device is in
    // use, and asked again, as a host does.
    auto sale = [&](const char *amount, const char *id) {
        kv a;
        for (int i = 0; i < 600; i++) {
            a = run({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", amount}, {"username", "merchant"},
                     {"password", k_password}, {"u_id", id}, {"u_device", lane.device()},
                     {"u_devicetype", lane.type()}});
            if (get(a, "u_errorcode") != "DEVICE_INUSE")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return a;
    };
    if (untied)
        lane.untied_complete();
    ASSERT_TRUE(lane.present("chip"));
    lane.complete_with(late_code, true, never);
    kv a = sale("10.00", "lane-1");
    EXPECT_EQ(get(a, "code"), "DENY") << ::testing::PrintToString(a);
    EXPECT_EQ(get(a, "u_errorcode"), "TIMEOUT") << ::testing::PrintToString(a);
    // The cardholder comes with the card for the next sale once the reader
    // is left alone (the last sale's clean-up is over).
    auto settle = [&] {
        for (int still = 0, i = 0; still < 100 && i < 10000; i++) {
            const size_t n = lane.seen();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            still = lane.seen() == n && !lane.busy() ? still + 1 : 0;
        }
    };
    settle();
    ASSERT_TRUE(lane.present("chip"));
    lane.complete_with(own_code, false);
    kv b = sale("11.00", "lane-2");
    for (const auto &e : want2)
        EXPECT_EQ(get(b, e.first), e.second) << e.first << " in " << ::testing::PrintToString(b);
    size_t reversed = 0;
    for (const auto &f : server.received())
        reversed += f.body.find("action=reversal") != std::string::npos ? 1 : 0;
    EXPECT_EQ(reversed, reversals);
    if (untied) {
        settle();
        ASSERT_TRUE(lane.present("chip"));
        lane.complete_with(0x0002, false);
        kv c = sale("12.00", "lane-3");
        EXPECT_EQ(get(c, "code"), "AUTH") << ::testing::PrintToString(c);
        EXPECT_EQ(get(c, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(c);
        size_t now = 0;
        for (const auto &f : server.received())
            now += f.body.find("action=reversal") != std::string::npos ? 1 : 0;
        EXPECT_EQ(now, reversals);
    }
    lane.stop();
    server.stop();
}

class SaleE2EIdtech : public e2e::scratch_test<> {
protected:
    void run_family(const std::string &family, const std::vector<scenario> &scs)
    {
        // ZV_E2E_ONLY=TEXT runs only the scenarios whose name holds TEXT.
        const char *only = std::getenv("ZV_E2E_ONLY");
        for (const auto &sc : scs) {
            if (only != nullptr && std::string(sc.name).find(only) == std::string::npos)
                continue;
            SCOPED_TRACE(family + ": " + sc.name);
            const std::string path = dir_ + "/report";
            std::remove(path.c_str());
            in_child([&] { run_scenario(family, sc, path); });
            e2e::report r = e2e::read_report(path);
            ASSERT_GT(r.files, 0u) << "the scenario left no files to search";
            EXPECT_TRUE(r.leaks.empty()) << ::testing::PrintToString(r.leaks);
            for (const auto &e : sc.expect) {
                if (e.second == "<present>")
                    EXPECT_NE(get(r.answer, e.first), "<absent>") << e.first << " in " << ::testing::PrintToString(r.answer);
                else
                    EXPECT_EQ(get(r.answer, e.first), e.second) << e.first << " in " << ::testing::PrintToString(r.answer);
            }
            EXPECT_EQ(r.sales, sc.charged);
        }
    }
};

TEST_F(SaleE2EIdtech, Augusta) { run_family("augusta", k_augusta); }

TEST_F(SaleE2EIdtech, LateResultOfACancelledSale)
{
    const kv denied   = {{"code", "DENY"}, {"u_errorcode", "EMV_CARD_DENY"}, {"auth", "<absent>"}};
    const kv approves = {{"code", "AUTH"}, {"u_errorcode", "SUCCESS"}, {"verbiage", "APPROVED"},
                         {"rcpt_entry_mode", "C"}, {"account", "XXXXXXXXXXXX2238"}};
    for (const char *family : {"augusta", "sppro"}) {
        SCOPED_TRACE(family);
        {
            SCOPED_TRACE("sale 1's approval in a declining sale 2");
            in_child([&] {
                if (std::string(family) == "augusta") {
                    augusta_lane lane;
                    run_late_result(lane, 0x0002, 0x0003, denied, 2);
                } else {
                    sppro_lane lane(false);
                    run_late_result(lane, 0x0002, 0x0003, denied, 2);
                }
            });
        }
        {
            SCOPED_TRACE("sale 1's decline in an approving sale 2");
            in_child([&] {
                if (std::string(family) == "augusta") {
                    augusta_lane lane;
                    run_late_result(lane, 0x0003, 0x0002, approves, 1);
                } else {
                    sppro_lane lane(false);
                    run_late_result(lane, 0x0003, 0x0002, approves, 1);
                }
            });
        }
    }
}

// The same on readers whose complete results carry nothing to tie them
// (the card's cryptogram and information alone): sale 2 is never approved
// on a result that may be sale 1's; where sale 1's result comes, or never
// comes, sale 2 is failed safe (its approval at the server reversed) or
// declined by a decline, and sale 3 is approved.
TEST_F(SaleE2EIdtech, UntiedResultOfAGivenUpSale)
{
    struct row {
        const char *what;
        uint16_t    late_code, own_code;
        bool        never;
        const char *errorcode; // sale 2's
    };
    for (const char *family : {"augusta", "sppro"}) {
        SCOPED_TRACE(family);
        for (const row &r :
             std::vector<row>{{"sale 1's approval in a declining sale 2", 0x0002, 0x0003, false, "DEVICE_ERROR"},
                              {"sale 1's decline in an approving sale 2", 0x0003, 0x0002, false, "EMV_CARD_DENY"},
                              {"sale 1's result never comes", 0x0002, 0x0002, true, "DEVICE_ERROR"}}) {
            SCOPED_TRACE(r.what);
            const kv failed_safe = {
                {"code", "DENY"}, {"u_errorcode", r.errorcode}, {"u_flowflags", "REVERSED"}, {"auth", "<absent>"}};
            in_child([&] {
                if (std::string(family) == "augusta") {
                    augusta_lane lane;
                    run_late_result(lane, r.late_code, r.own_code, failed_safe, 2, true, r.never);
                } else {
                    sppro_lane lane(false);
                    run_late_result(lane, r.late_code, r.own_code, failed_safe, 2, true, r.never);
                }
            });
        }
    }
}

TEST_F(SaleE2EIdtech, MiniSmart) { run_family("minismart", k_minismart); }

TEST_F(SaleE2EIdtech, SpectrumPro) { run_family("sppro", k_sppro); }

TEST_F(SaleE2EIdtech, SpectrumProOverHid) { run_family("sppro-hid", k_sppro_hid); }

TEST_F(SaleE2EIdtech, SpectrumProWithPinpad) { run_family("sppro-l100", k_sppro_l100); }

TEST_F(SaleE2EIdtech, Neo) { run_family("neo", k_neo); }

TEST_F(SaleE2EIdtech, NeoOverBle) { run_family("neo-ble", k_neo_ble); }

} // namespace
