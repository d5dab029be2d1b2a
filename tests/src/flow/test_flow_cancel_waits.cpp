// A host cancel from another thread at every place a sale waits: the card
// read, the PIN, the payment server's answer, the chip's completion, the
// result shown, and a txnstart parked for its txnfinish. The whole request
// road runs (the real flows, the simulated device and payment server).
// Each caller gets exactly one answer, and the sale leaves nothing behind:
// no running transaction, no u_id, the device free.
#include "flow_bench.hpp"

#include <quarnix/io/m_event.h>

#include <atomic>

using namespace flowtest;

namespace {

std::string get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? "<absent>" : it->second;
}

// Device operations that mark their start to the device's peer ("WAIT<n>")
// and then wait until cancelled.
std::vector<stub::step> waits(size_t slot) { return {stub::send("WAIT" + std::to_string(slot)), stub::wait()}; }

bool reached(size_t slot)
{
    return devworld::world::get().peer().raw().find("WAIT" + std::to_string(slot)) != std::string::npos;
}

// The stub driver of the newest device handle.
std::atomic<stub::driver *> &newest_driver()
{
    static std::atomic<stub::driver *> d{nullptr};
    return d;
}

// Whether the newest device was asked to show text.
bool shown(const std::string &text)
{
    stub::driver *d = newest_driver();
    if (d == nullptr)
        return false;
    for (const auto &t : d->trail_copy()) {
        if (t == "display_string:" + text)
            return true;
    }
    return false;
}

class CancelWaits : public FlowRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        server_->on("admin getperms",
                    answer(csv({{"obscure", "trantypes"}, {"1", "sale|admin|cardtype|reversal|void|emvcomplete"}})));
        // Credit and debit: a swiped card's class is asked (debit: a PIN).
        server_->on("admin merchinfo cardparams", answer(csv({{"cardtype"}, {"visa"}, {"visadebit"}})));
        server_->on("admin merchinfo termparams", answer(body({{"code", "SUCCESS"}})));
        server_->on("sale", answer(body({{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "77"}})));
        server_->on("reversal", answer(body({{"code", "AUTH"}})));
        server_->on("void", answer(body({{"code", "AUTH"}})));
        server_->on("emvcomplete", answer(body({{"code", "AUTH"}})));
    }

    // A display, chip and stripe reader with PIN pad; script fills the
    // operations of each new handle.
    void device(std::function<void(stub::driver *)> script)
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().capabilities = flow::cap::EMV | flow::cap::MSR | flow::cap::PIN | flow::cap::DISPLAY |
                                       flow::cap::CARDCLASS;
        devworld::cfg().on_create = [script](stub::driver *d, int) {
            newest_driver() = d;
            script(d);
        };
    }

    kv request(const std::string &action, const std::string &uid)
    {
        kv r{{"u_action", action}, {"action", "sale"}, {"u_id", uid}, {"username", "merchant"}, {"password", "p"}};
        if (action != "txnstart")
            r["amount"] = "20.00";
        for (const auto &p : devworld::device())
            r[p.first] = p.second;
        return r;
    }

    size_t sent(const std::string &action)
    {
        size_t n = 0;
        for (const auto &b : requests())
            n += b.find("action=" + action) != std::string::npos ? 1 : 0;
        return n;
    }
};

void chip_read(stub::driver *d)
{
    d->queued[13].push_back({stub::reply(QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}, {"needcontinue", "true"}})});
    d->queued[15].push_back({stub::reply(QX_RESULT_SUCCESS, {{"icc", fb::visa_icc()}, {"needcomplete", "true"}})});
}

TEST_F(CancelWaits, OneAnswerEachAndNothingLeft)
{
    M_event_testclock_enable();
    start();
    // A first sale pulls merchant data and BIN tables; then the tables also
    // name the chip applications, so that a chip card is typed.
    devworld::reset();
    device([](stub::driver *d) { d->queued[22].push_back({stub::reply(QX_RESULT_SUCCESS, {{"cardclass", "1"}})}); });
    kv warm = call(request("txnrequest", "warm"));
    ASSERT_EQ(get(warm, "u_errorcode"), "SUCCESS") << ::testing::PrintToString(warm);
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    fb::global_bins chip_tables;

    struct row {
        const char                          *what;
        const char                          *action;
        std::function<void(stub::driver *)> script;
        std::function<bool()>               at_wait; // the sale waits where the row cancels
        std::string                          errorcode;     // of the sale's answer
        size_t                               reversals;     // reversals and voids sent
        std::string                          cancel_errorcode = "SUCCESS";
    };
    std::atomic<size_t> sales_at_row{0};
    const row rows[] = {
        {"card wait", "txnrequest", [](stub::driver *d) { d->queued[13].push_back(waits(13)); },
         [] { return reached(13); }, "CANCELED", 0},
        {"PIN", "txnrequest",
         [](stub::driver *d) {
             d->queued[13].push_back({stub::reply(QX_RESULT_SUCCESS, {{"trackdata", devworld::k_visa_track}})});
             d->queued[22].push_back({stub::reply(QX_RESULT_SUCCESS, {{"cardclass", "2"}})});
             d->queued[19].push_back(waits(19));
         },
         [] { return reached(19); }, "CANCELED", 0},
        // The server approves only after the cancel: the sale waits for
        // that answer and reverses the approval by its ttid.
        {"server wait", "txnrequest", chip_read, [&] { return sent("sale") > sales_at_row; }, "CANCELED", 1},
        {"EMV complete", "txnrequest",
         [](stub::driver *d) {
             chip_read(d);
             d->queued[16].push_back(waits(16));
         },
         [] { return reached(16); }, "CANCELED", 1},
        // Once answered, a sale is no longer cancelled: its result stays
        // on the display for its 2 s (the clock moves once cancelled) and
        // the sale ends as it would have.
        {"result display", "txnrequest", chip_read, [] { return shown("DECLINED"); }, "PELLORN_ERROR", 0,
         "INVALID_USE"},
        {"txnstart parked", "txnstart", chip_read, nullptr, "Transaction started", 0},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string uid = "C" + std::to_string(++n);
        flowstub::devices_clear();
        for (int i = 0; i < 3; i++)
            stub::on_loop([] {});
        devworld::reset();
        newest_driver() = nullptr;
        device(r.script);
        const std::string what = r.what;
        server_->on("sale", what == "server wait"      ? silent()
                            : what == "result display" ? answer(body({{"code", "DENY"}, {"verbiage", "DECLINED"}}))
                                                       : answer(body({{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "77"}})));
        sales_at_row            = sent("sale");
        const size_t undo_before = sent("reversal") + sent("void");

        // The test clock moves once the sale and the cancel have answered
        // (the end-of-sale display pauses on it).
        std::atomic<int>  answers{0};
        std::atomic<bool> cancelled{false};
        std::atomic<bool> stop{false};
        std::thread       clock([&] {
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (answers > 0 && cancelled)
                    M_event_testclock_advance(500);
            }
        });
        kv          sale;
        std::thread caller([&] {
            sale = call(request(r.action, uid));
            answers++;
        });
        bool waiting = true;
        if (r.at_wait) {
            waiting = eventually(r.at_wait);
        } else {
            caller.join();
        }
        kv cancel = call({{"u_action", "cancel"}, {"u_id", uid}, {"username", "merchant"}, {"password", "p"}});
        if (what == "server wait") {
            // The approval of the sale request, written once cancelled.
            uint64_t id = 0;
            for (const auto &f : server_->received())
                id = f.body.find("action=sale") != std::string::npos ? f.id : id;
            server_->write_raw("\x02" + std::to_string(id) + "\x1c" +
                               body({{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"ttid", "78"}}) + "\x03");
        }
        cancelled = true;
        if (r.at_wait)
            caller.join();
        const bool freed = eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; });
        const bool ended = eventually([] { return u_txn_running_cnt() == 0; });
        stop = true;
        clock.join();
        EXPECT_TRUE(waiting);
        EXPECT_TRUE(freed);
        EXPECT_TRUE(ended) << u_txn_running_cnt();
        EXPECT_EQ(u_txn_uid_count(), 0u);
        EXPECT_EQ(u_txn_active_users_count(), 0u);
        EXPECT_EQ(answers.load(), 1);

        EXPECT_EQ(get(cancel, "u_errorcode"), r.cancel_errorcode) << ::testing::PrintToString(cancel);
        if (r.errorcode == "Transaction started") {
            EXPECT_EQ(get(sale, "verbiage"), r.errorcode) << ::testing::PrintToString(sale);
            // Nothing left to finish.
            kv fin = call({{"u_action", "txnfinish"}, {"u_id", uid}, {"amount", "20.00"}, {"username", "merchant"},
                           {"password", "p"}});
            EXPECT_EQ(get(fin, "u_errorcode"), "UID_NOT_FOUND") << ::testing::PrintToString(fin);
        } else {
            EXPECT_EQ(get(sale, "u_errorcode"), r.errorcode) << ::testing::PrintToString(sale);
        }
        EXPECT_EQ(sent("reversal") + sent("void") - undo_before, r.reversals);
        if (what == "server wait") {
            const auto q = requests();
            ASSERT_FALSE(q.empty());
            EXPECT_NE(q.back().find("ttid=78"), std::string::npos) << q.back();
        }
        EXPECT_LE(sent("sale") - sales_at_row, 1u);
    }
}

} // namespace
