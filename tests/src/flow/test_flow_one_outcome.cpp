// One outcome per sale when the payment server never gives an answer: the
// whole request road (request checks, the real flows, the simulated device
// and the simulated payment server), for the three ways a sale is asked
// (txnrequest, txnquick, txnstart then txnfinish), a chip and a swiped
// card. A sale the server never answered is answered and shown as not
// completed, never as declined: the clerk would run the card again and the
// customer pay twice.
#include "flow_bench.hpp"

#include "src/flow/txn/flow_txn_int.hpp"

#include <quarnix/io/m_event.h>

#include <openssl/crypto.h>

#include <atomic>
#include <functional>

using namespace flowtest;

namespace {

std::string get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? "<absent>" : it->second;
}

// Flows run here also on the device framework's loop thread, which lives
// until the program exits: its OpenSSL thread state (random generator of the
// card-data keys) is released before the leak check.
class LoopThreadCleanup : public ::testing::Environment {
public:
    void TearDown() override { stub::on_loop([] { OPENSSL_thread_stop(); }); }
};
const auto *k_cleanup = ::testing::AddGlobalTestEnvironment(new LoopThreadCleanup);

class OneOutcome : public FlowRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        server_->on("admin getperms",
                    answer(csv({{"obscure", "trantypes"}, {"1", "sale|admin|cardtype|reversal|void|emvcomplete|termload"}})));
        server_->on("admin merchinfo cardparams", answer(csv({{"cardtype"}, {"visa"}})));
        server_->on("admin merchinfo termparams", answer(body({{"code", "SUCCESS"}})));
        server_->on("reversal", answer(body({{"code", "AUTH"}})));
        server_->on("emvcomplete", answer(body({{"code", "AUTH"}})));
    }

    // The device of the next request: a display, chip and stripe reader
    // with PIN pad. The card read holds until the device's peer lets it go
    // (devworld::release); a chip card is then inserted and goes online,
    // a stripe card swiped.
    void device(bool chip)
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().capabilities = flow::cap::EMV | flow::cap::MSR | flow::cap::PIN | flow::cap::DISPLAY;
        devworld::cfg().on_create    = [this, chip](stub::driver *d, int) {
            drv_ = d;
            const kv read = chip ? kv{{"icc", fb::visa_icc()}, {"needcontinue", "true"}}
                                 : kv{{"trackdata", devworld::k_visa_track}};
            d->queued[13].push_back({stub::send("HOLD13"), stub::expect("GO"), stub::reply(QX_RESULT_SUCCESS, read)});
            d->queued[15].push_back({stub::reply(QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}, {"goonline", "true"}})});
        };
    }

    kv request(const std::string &action, const std::string &uid)
    {
        kv r{{"u_action", action}, {"action", "sale"}, {"amount", "20.00"}, {"u_id", uid},
             {"username", "merchant"}, {"password", "p"}};
        for (const auto &p : devworld::device())
            r[p.first] = p.second;
        return r;
    }

    // Sale requests the server received.
    size_t sales()
    {
        size_t n = 0;
        for (const auto &b : requests())
            n += b.find("action=sale") != std::string::npos ? 1 : 0;
        return n;
    }

    std::vector<std::string> trail()
    {
        stub::driver *d = drv_;
        return d != nullptr ? d->trail_copy() : std::vector<std::string>{};
    }

    std::atomic<stub::driver *> drv_{nullptr};
};

// How the server fails the sale: arm sets it up while the card is read (for
// txnstart, between the start and the finish); extra goes into the request
// that authorizes.
struct fault {
    const char                             *what;
    std::function<void(sim::pay_server &)> arm;
    kv                                      extra;
    std::vector<std::string>                errorcodes;
};

TEST_F(OneOutcome, UnansweredSaleIsNotCompletedNeverDeclined)
{
    M_event_testclock_enable();
    start();
    sim::pay_server::reply closed;
    closed.close = true;
    sim::pay_server::reply junk;
    junk.before = std::string("\x7f\x00\xffjunk", 7);
    const fault faults[] = {
        {"server refused",
         [](sim::pay_server &s) {
             s.refuse(true);
             s.close_all();
         },
         {}, {"PELLORN_CONNFAIL"}},
        {"closed after reading the request", [&](sim::pay_server &s) { s.on("sale", closed); }, {},
         {"PELLORN_CONNFAIL"}},
        {"silent to the time-out", [](sim::pay_server &s) { s.on("sale", silent()); }, {}, {"PELLORN_TIMEOUT"}},
        {"junk bytes as the answer", [&](sim::pay_server &s) { s.on("sale", junk); }, {}, {"PELLORN_CONNFAIL"}},
        // A field that cannot be framed: the request is refused before
        // anything is written.
        {"a send that fails", [](sim::pay_server &) {}, {{"ordernum", "A\x1c" "B"}}, {"PELLORN_CONNFAIL"}},
    };
    // A first sale approved: merchant data and BIN tables pulled and kept;
    // then the tables also name the chip applications (the server's BIN
    // table has none), so that a chip card is typed.
    devworld::reset();
    device(false);
    {
        std::thread go([] {
            if (eventually([] { return devworld::holds_reached(13) == 1; }))
                devworld::release();
        });
        server_->on("sale", answer(body({{"code", "AUTH"}, {"verbiage", "APPROVED"}})));
        kv first = call(request("txnrequest", "warm"));
        go.join();
        EXPECT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
        ASSERT_EQ(get(first, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(first);
    }
    fb::global_bins chip_tables;
    int             n = 0;
    for (const char *entry : {"chip", "swipe"}) {
        for (const char *how : {"txnrequest", "txnquick", "txnstart"}) {
            for (const auto &f : faults) {
                const std::string row = std::string(entry) + " " + how + ", " + f.what;
                SCOPED_TRACE(row);
                const bool        twophase = std::string(how) == "txnstart";
                const std::string uid      = "O" + std::to_string(++n);
                flowstub::devices_clear();
                for (int i = 0; i < 3; i++)
                    stub::on_loop([] {});
                devworld::reset();
                drv_ = nullptr;
                device(std::string(entry) == "chip");
                server_->refuse(false);
                server_->on("sale", answer(body({{"code", "AUTH"}, {"verbiage", "APPROVED"}})));
                comm_pellorn_disconnect();
                const size_t sales_before = sales();

                // Time passes once the request that authorizes has been
                // answered or is out (moving it earlier would time out the
                // set-up of a connection instead); the end-of-sale display
                // pauses on the same clock.
                std::atomic<bool> armed{false};
                std::atomic<bool> answered{false};
                std::atomic<bool> stop{false};
                std::thread       clock([&] {
                    while (!stop) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        if (answered || (armed && sales() > sales_before))
                            M_event_testclock_advance(1000);
                    }
                });
                kv req = request(how, uid);
                if (twophase)
                    req.erase("amount");
                if (!twophase) {
                    for (const auto &p : f.extra)
                        req[p.first] = p.second;
                }
                kv          first;
                std::thread caller([&] {
                    first = call(req);
                    answered = !twophase;
                });
                // The fault is set while the card is being read.
                const bool held = eventually([] { return devworld::holds_reached(13) == 1; });
                if (!twophase) {
                    f.arm(*server_);
                    armed = true;
                }
                devworld::release();
                caller.join();
                kv outcome = first;
                if (twophase && held) {
                    EXPECT_EQ(get(first, "verbiage"), "Transaction started") << ::testing::PrintToString(first);
                    kv fin{{"u_action", "txnfinish"}, {"u_id", uid}, {"amount", "20.00"},
                           {"username", "merchant"}, {"password", "p"}};
                    for (const auto &p : f.extra)
                        fin[p.first] = p.second;
                    f.arm(*server_);
                    armed    = true;
                    outcome  = call(fin);
                    answered = true;
                }
                const bool freed = eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; });
                const bool ended = eventually([] { return u_txn_running_cnt() == 0; });
                stop = true;
                clock.join();
                ASSERT_TRUE(held) << ::testing::PrintToString(first) << ::testing::PrintToString(trail());
                EXPECT_TRUE(freed);
                ASSERT_TRUE(ended);

                const std::string code = get(outcome, "u_errorcode");
                EXPECT_NE(std::find(f.errorcodes.begin(), f.errorcodes.end(), code), f.errorcodes.end())
                    << ::testing::PrintToString(outcome);
                // Answered as unknown, never as a decline.
                EXPECT_EQ(get(outcome, "code"), "timeout") << ::testing::PrintToString(outcome);
                EXPECT_EQ(get(outcome, "verbiage").find("DECLINE"), std::string::npos);
                EXPECT_LE(sales() - sales_before, 1u);
                const auto t     = trail();
                bool       shown = false;
                for (const auto &x : t) {
                    shown = shown || x == "display_string:TRANSACTION NOT COMPLETED";
                    EXPECT_EQ(x.find("DECLINED"), std::string::npos) << x;
                }
                EXPECT_TRUE(shown) << ::testing::PrintToString(t);
                EXPECT_EQ(get(outcome, "rcpt_entry_mode"), std::string(entry) == "chip" ? "C" : "S");
                EXPECT_EQ(u_txn_uid_count(), 0u);
                EXPECT_EQ(u_txn_active_users_count(), 0u);
                server_->refuse(false);
            }
        }
    }
}

// The same sale on the machine alone: a request that cannot be sent leaves
// the outcome unknown (u_code 3), as the server's time-out does, and the
// response says so.
class OneOutcomeMachine : public FlowRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        server_->on("sale", answer(body({{"code", "AUTH"}, {"verbiage", "APPROVED"}})));
        settings("");
        char err[512] = "";
        ASSERT_TRUE(db_init(err, sizeof(err))) << err;
        ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
        zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        u_core_set_loop(stub::loop());
        u_core_set_startup(true, 0, nullptr);
        bins_ = std::make_unique<fb::global_bins>();
    }

    void TearDown() override
    {
        bins_.reset();
        stub::on_loop([] { comm_pellorn_disconnect(); });
        u_core_set_startup(false, 0, nullptr);
        db_deinit();
        u_settings_destroy();
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        FlowRoad::TearDown();
    }

    std::unique_ptr<fb::global_bins> bins_;
};

TEST_F(OneOutcomeMachine, UnsentRequestIsNotCompleted)
{
    constexpr uint32_t caps = flow::cap::EMV | flow::cap::MSR | flow::cap::PIN | flow::cap::DISPLAY;
    for (const char *entry : {"chip", "swipe"}) {
        SCOPED_TRACE(entry);
        flowstub::reset();
        fb::sale s({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "20.00"}, {"u_id", "M1"},
                    {"ordernum", "A\x1c" "B"}},
                   caps);
        if (std::string(entry) == "chip")
            s.b.device_reply(13, QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}});
        else
            s.b.device_reply(13, QX_RESULT_SUCCESS, {{"trackdata", fb::k_visa_track}});
        ASSERT_TRUE(s.b.run(u_create_state_machine_txn()));
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
        EXPECT_STREQ(u_errcode_from_enum(s.b.txn()->result), "PELLORN_CONNFAIL");
        EXPECT_EQ(s.b.txn()->u_code, 3);
        EXPECT_EQ(get(s.b.response(), "code"), "timeout");
        EXPECT_EQ(get(s.b.response(), "verbiage"), "Failed to send transaction to the Payment Server");
        EXPECT_TRUE(requests().empty() || requests().back().find("action=sale") == std::string::npos);
    }
}

} // namespace
