// Requests that steer a running transaction from other callers: status,
// cancel, external selection, pole display and the finish of a two-phase
// start, through the request road against the simulated device and the
// simulated payment server.
#include "devflow_fixture.hpp"

#include "devices/lib/qx_dev_int.hpp"

#include "src/u_flows.hpp"

#include <zorvane/u_vocab.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <random>
#include <vector>

using flowstub::kind;
using flowstub::script;

namespace {

class TxnControl : public DevFlows {
protected:
    // A second merchant user with a stored password hash: a sale of its own
    // proves its credentials to the payment server once.
    void other_user_known()
    {
        kv a = call({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_device",
                      devworld::world::get().location(7)}, {"u_devicetype", "xpi"}, {"username", "other"},
                     {"password", "pw2"}});
        ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
        ASSERT_TRUE(device_free(7));
    }

    static kv other(kv m)
    {
        m["username"] = "other";
        m["password"] = "pw2";
        return m;
    }

    static bool device_free(size_t n)
    {
        return eventually([n] { return flowstub::device_owner(devworld::device_uid(n)) == "<free>"; });
    }

    static kv start(const std::string &uid, size_t n = 0)
    {
        return call(on_device({{"u_action", "txnstart"}, {"action", "sale"}, {"u_id", uid}}, n));
    }

    static void set_caps(uint32_t caps)
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().capabilities = caps;
    }

    static constexpr uint32_t k_caps = 0x1 | 0x4 | 0x100;
};

// Keeps the device framework's loop thread busy until let go, so that what
// callers hand to a device waits there.
class device_loop_hold {
public:
    device_loop_hold() : st_(std::make_shared<state>())
    {
        auto *task = new std::function<void()>([st = st_] {
            std::unique_lock<std::mutex> g(st->mu);
            st->held = true;
            st->cv.notify_all();
            st->cv.wait(g, [&] { return st->go; });
        });
        M_event_queue_task(stub::loop(), run, task);
        std::unique_lock<std::mutex> g(st_->mu);
        st_->cv.wait(g, [this] { return st_->held; });
    }
    ~device_loop_hold()
    {
        std::lock_guard<std::mutex> g(st_->mu);
        st_->go = true;
        st_->cv.notify_all();
    }
    device_loop_hold(const device_loop_hold &)            = delete;
    device_loop_hold &operator=(const device_loop_hold &) = delete;

private:
    struct state {
        std::mutex              mu;
        std::condition_variable cv;
        bool                    held = false;
        bool                    go   = false;
    };
    static void run(M_event_t *, M_event_type_t, M_io_t *, void *arg)
    {
        auto *fn = static_cast<std::function<void()> *>(arg);
        (*fn)();
        delete fn;
    }
    std::shared_ptr<state> st_;
};

// Whether an operation handed to the device waits for the loop.
bool start_waiting(QX_dev_t *dev)
{
    M_thread_mutex_lock(dev->param_lock);
    const bool w = dev->tasks.op_start != nullptr;
    M_thread_mutex_unlock(dev->param_lock);
    return w;
}

std::string field(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? "<absent>" : it->second;
}

struct expect_row {
    const char *what;
    kv          request;
    std::string errorcode;
    std::string verbiage;
    kv          more; // further fields of the answer
};

void check_rows(const std::vector<expect_row> &rows, const std::function<kv(const kv &)> &send)
{
    for (const auto &r : rows) {
        const kv a = send(r.request);
        EXPECT_EQ(field(a, "u_errorcode"), r.errorcode) << r.what << ": " << field(a, "verbiage");
        EXPECT_EQ(field(a, "verbiage"), r.verbiage) << r.what;
        for (const auto &m : r.more)
            EXPECT_EQ(field(a, m.first), m.second) << r.what << " " << m.first;
    }
}

} // namespace

// A sale waiting for the card on the device: what status, external
// selection, pole display and cancel answer, before and while it is being
// cancelled, and who may ask.
TEST_F(TxnControl, SaleInCardEntry)
{
    devworld::scoped sim;
    other_user_known();
    // The other user's sale was authorized and loaded its keys once.
    const int keys_before = flowstub::runs("loadkeys_mini");
    // The payment start waits on the device until the test lets it go; the
    // cancel machine waits in its first step until woken.
    devworld::hold_next(13);
    flowstub::set("loadkeys_mini", script{kind::wait, -1, "", {}});
    auto sale = std::async(std::launch::async, [] {
        return call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_id", "R1"}}));
    });
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(13) == 1; }));

    check_rows(
        {
            {"status without u_id", with_user({{"u_action", "status"}}), "INVALID_USE",
             "Missing required key: 'u_id'", {}},
            {"status of nothing", with_user({{"u_action", "status"}, {"u_id", "R9"}}), "UID_NOT_FOUND",
             "No outstanding transaction found", {}},
            {"status by another user", other({{"u_action", "status"}, {"u_id", "R1"}}), "INVALID_PARAM",
             "AUTHENTICATION MISMATCH", {{"u_status", "<absent>"}}},
            {"status with a wrong password", {{"u_action", "status"}, {"u_id", "R1"}, {"username", "merchant"},
             {"password", "wrong"}}, "FAILURE", "AUTHENTICATION FAILED", {{"u_status", "<absent>"}}},
            {"status in card entry", with_user({{"u_action", "status"}, {"u_id", "R1"}}), "SUCCESS",
             "SWIPE CARD", {{"u_status", "CARD_S"}, {"u_cancelable", "yes"}, {"u_represent", "<absent>"},
                            {"u_external_select", "<absent>"}}},
            {"cancel by another user", other({{"u_action", "cancel"}, {"u_id", "R1"}}), "INVALID_PARAM",
             "AUTHENTICATION MISMATCH", {}},
            {"selection missing", with_user({{"u_action", "externalselect"}, {"u_id", "R1"}}), "INVALID_USE",
             "Missing required key: 'u_selection'", {}},
            {"selection empty", with_user({{"u_action", "externalselect"}, {"u_id", "R1"}, {"u_selection", ""}}),
             "MISSING_PARAM", "Missing 'u_selection'", {}},
            {"selection of nothing", with_user({{"u_action", "externalselect"}, {"u_id", "R9"},
                                                {"u_selection", "2"}}), "UID_NOT_FOUND",
             "No outstanding transaction found", {}},
            {"selection", with_user({{"u_action", "externalselect"}, {"u_id", "R1"}, {"u_selection", "2"}}),
             "SUCCESS", "Selection received", {}},
            {"pole of a one-phase sale", on_device({{"u_action", "devicepolemsg"}, {"u_id", "R1"},
                                                    {"u_message", "hi"}}), "INVALID_USE",
             "Pole display can only be used with quick chip", {}},
            {"finish of a one-phase sale", with_user({{"u_action", "txnfinish"}, {"u_id", "R1"},
                                                      {"amount", "1.00"}}), "INVALID_PARAM",
             "Transaction not eligible for finish", {}},
        },
        call);
    // The wrong password was not let through to the running sale, and the
    // sale is still waiting for its card.
    EXPECT_EQ(sale.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    kv c = call(with_user({{"u_action", "cancel"}, {"u_id", "R1"}}));
    EXPECT_EQ(get(c, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(c, "verbiage"), "Canceling transaction");
    ASSERT_TRUE(eventually([] { return flowstub::waiting("loadkeys_mini") == 1; }));
    check_rows(
        {
            {"status while cancelling", with_user({{"u_action", "status"}, {"u_id", "R1"}}), "SUCCESS",
             "Canceling...", {{"u_status", "CANCEL"}, {"u_cancelable", "no"}}},
            {"second cancel", with_user({{"u_action", "cancel"}, {"u_id", "R1"}}), "SUCCESS",
             "Cancellation already in progress...", {}},
            {"selection while cancelling", with_user({{"u_action", "externalselect"}, {"u_id", "R1"},
                                                      {"u_selection", "1"}}), "CANCELED",
             "Transaction is canceling", {}},
        },
        call);
    flowstub::wake(loop_, "R1");
    const kv answer = sale.get();
    EXPECT_EQ(get(answer, "u_errorcode"), "CANCELED") << get(answer, "verbiage");
    EXPECT_EQ(flowstub::runs("loadkeys_mini"), keys_before + 1);
    ASSERT_TRUE(device_free(0));
}

// A card the device could not read is named in the status of the card
// entry that follows.
TEST_F(TxnControl, StatusNamesTheRejectedCard)
{
    devworld::scoped sim;
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().on_create = [](stub::driver *d, int) {
            d->queued[13].push_back({stub::result(QX_RESULT_BADREAD)});
            d->queued[13].push_back({stub::send("HOLD13"), stub::expect("GO"), stub::result(QX_RESULT_CANCEL)});
        };
    }
    auto sale = std::async(std::launch::async, [] {
        return call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_id", "J1"}}));
    });
    if (!eventually([] { return devworld::holds_reached(13) == 1; })) {
        const kv r = sale.get();
        FAIL() << ::testing::PrintToString(r);
    }
    kv s = call(with_user({{"u_action", "status"}, {"u_id", "J1"}}));
    EXPECT_EQ(get(s, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(s, "u_represent"), "BAD_SWIPE");
    EXPECT_EQ(get(s, "u_status"), "CARD_S");
    EXPECT_EQ(get(s, "verbiage"), "SWIPE CARD");
    devworld::release();
    EXPECT_EQ(get(sale.get(), "u_errorcode"), "CANCELED");
    ASSERT_TRUE(device_free(0));
}

// A parked two-phase start: its status and pole display while it waits for
// its finish, and after the finish while its device clean-up runs (no card
// entry any more, the start no longer waiting).
TEST_F(TxnControl, TwoPhaseStartPoleAndFinish)
{
    devworld::scoped sim;
    set_caps(k_caps | 0x800000);
    // The device clean-up after the sale stops at its approval screen.
    devworld::hold_next(32);
    ASSERT_EQ(get(start("P1"), "verbiage"), "Transaction started");
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().pole = QX_RESULT_SUCCESS;
    }
    check_rows(
        {
            {"status of the parked start", with_user({{"u_action", "status"}, {"u_id", "P1"}}), "SUCCESS",
             "Waiting...", {{"u_status", "WORKING"}, {"u_cancelable", "yes"}}},
            {"pole", on_device({{"u_action", "devicepolemsg"}, {"u_id", "P1"}, {"u_message", "TOTAL 9.99"}}),
             "SUCCESS", "Pole message sent to device", {}},
        },
        call);
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().pole = QX_RESULT_DEVICE_ERROR;
    }
    check_rows({{"pole refused by the device",
                 on_device({{"u_action", "devicepolemsg"}, {"u_id", "P1"}, {"u_message", "x"}}), "DEVICE_ERROR",
                 "Failed to update pole display: tried to run", {}}},
               call);
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        EXPECT_EQ(devworld::cfg().poles, (std::vector<std::string>{"TOTAL 9.99", "x"}));
    }
    kv fin = call(with_user({{"u_action", "txnfinish"}, {"u_id", "P1"}, {"amount", "9.99"}}));
    EXPECT_EQ(get(fin, "u_errorcode"), "SUCCESS") << get(fin, "verbiage");
    EXPECT_EQ(get(fin, "verbiage"), "APPROVED");
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(32) == 1; }));
    check_rows(
        {
            {"pole after card entry", on_device({{"u_action", "devicepolemsg"}, {"u_id", "P1"}, {"u_message", "y"}}),
             "TRY_AGAIN", "Pole display cannot be updated at this time: not allowed", {{"code", "retry"}}},
            {"second finish", with_user({{"u_action", "txnfinish"}, {"u_id", "P1"}, {"amount", "1.00"}}),
             "INVALID_PARAM", "Transaction not eligible for finish", {}},
            {"cancel after the end", with_user({{"u_action", "cancel"}, {"u_id", "P1"}}), "INVALID_USE",
             "Not eligible for cancellation", {}},
        },
        call);
    devworld::release();
    ASSERT_TRUE(device_free(0));

    // A device without a pole display.
    set_caps(k_caps);
    ASSERT_EQ(get(start("P2"), "verbiage"), "Transaction started");
    check_rows({{"no pole display", on_device({{"u_action", "devicepolemsg"}, {"u_id", "P2"}, {"u_message", "x"}}),
                 "ACTION_NOT_SUPPORTED", "Device does not support pole display", {}}},
               call);
    EXPECT_EQ(get(call(with_user({{"u_action", "cancel"}, {"u_id", "P2"}})), "u_errorcode"), "SUCCESS");
    ASSERT_TRUE(device_free(0));

    // A start still reading its card (on a device of its own, whose payment
    // start waits) has not reached its wait.
    devworld::hold_next(13);
    auto early = std::async(std::launch::async, [] { return start("P3", 1); });
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(13, 1) == 1; }));
    check_rows({{"finish before the wait", with_user({{"u_action", "txnfinish"}, {"u_id", "P3"}, {"amount", "1.00"}}),
                 "INVALID_USE", "Start not complete", {}}},
               call);
    devworld::release(1);
    ASSERT_EQ(get(early.get(), "verbiage"), "Transaction started");
    EXPECT_EQ(get(call(with_user({{"u_action", "cancel"}, {"u_id", "P3"}})), "u_errorcode"), "SUCCESS");
    ASSERT_TRUE(device_free(1));
}

// The request a finish builds from the started one: a food amount left open
// as "maybe" is dropped, the finish's fields win and the server gets one
// sale of the finish's amount.
TEST_F(TxnControl, FinishMergesOverTheStart)
{
    devworld::scoped sim;
    kv a = call(on_device({{"u_action", "txnstart"}, {"action", "sale"}, {"u_id", "M1"}, {"u_foodamount", "maybe"},
                           {"ordernum", "A-1"}, {"comments", "start"}}));
    ASSERT_EQ(get(a, "verbiage"), "Transaction started");
    // Left open at the start it is dropped; sent open with the finish it is
    // refused (the finish must settle it), and the start stays parked.
    kv open = call(with_user({{"u_action", "txnfinish"}, {"u_id", "M1"}, {"amount", "4.10"}, {"u_foodamount", "maybe"}}));
    EXPECT_EQ(get(open, "u_errorcode"), "INVALID_PARAM");
    EXPECT_EQ(get(open, "verbiage"), "Invalid parameter: u_foodamount cannot be 'maybe' for this operation");
    kv fin = call(with_user({{"u_action", "txnfinish"}, {"u_id", "M1"}, {"amount", "4.10"}, {"comments", "finish"}}));
    EXPECT_EQ(get(fin, "u_errorcode"), "SUCCESS") << get(fin, "verbiage");
    ASSERT_TRUE(device_free(0));
    int sales = 0;
    for (const auto &f : server_->received()) {
        const kv fields = body_fields(f.body);
        if (get(fields, "action") != "sale")
            continue;
        sales++;
        EXPECT_EQ(get(fields, "amount"), "4.10") << f.body;
        EXPECT_EQ(get(fields, "foodamount"), "<absent>") << f.body;
        EXPECT_EQ(get(fields, "ordernum"), "A-1") << f.body;
    }
    EXPECT_EQ(sales, 1);
}

// A finish that arrives after the reaper timed the start out, while its
// device clean-up still runs: refused at once, never left without an
// answer.
TEST_F(TxnControl, FinishAfterTheReap)
{
    devworld::scoped sim;
    set_caps(k_caps | 0x40000);
    // The start's wait message and the device clean-up's outcome screen
    // stop until let go.
    devworld::hold_next(31, 2);
    M_event_testclock_enable();
    u_txn_reap_timer_start(loop_);
    auto started = std::async(std::launch::async, [] { return start("Z1"); });
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(31) == 1; }));
    devworld::release();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(get(started.get(), "verbiage"), "Transaction started");
    M_event_testclock_advance(1200000);
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(31) == 2; }));
    auto fin = std::async(std::launch::async, [] {
        return call(with_user({{"u_action", "txnfinish"}, {"u_id", "Z1"}, {"amount", "1.00"}}));
    });
    ASSERT_EQ(fin.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the finish was never answered";
    const kv a = fin.get();
    EXPECT_EQ(get(a, "u_errorcode"), "CANCELED");
    EXPECT_EQ(get(a, "verbiage"), "Transaction is canceling");
    devworld::release();
    // The clean-up's pause runs on the test clock.
    for (int i = 0; i < 50 && u_txn_running_cnt() != 0; i++) {
        M_event_testclock_advance(2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
    // No sale went to the server.
    for (const auto &f : server_->received())
        EXPECT_NE(get(body_fields(f.body), "action"), "sale") << f.body;
}

// A cancel of a parked start that reaches the device while a side request
// for it (pole display, external selection) still waits there to start:
// the start is cancelled all the same, not left parked with its u_id and
// running count for good, and the side request is answered.
TEST_F(TxnControl, CancelMeetsAPendingSideRequest)
{
    devworld::scoped sim;
    set_caps(k_caps | 0x800000);
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().pole = QX_RESULT_SUCCESS;
    }
    const std::vector<kv> sides = {
        {{"u_action", "devicepolemsg"}, {"u_message", "TOTAL 1.00"}},
        {{"u_action", "externalselect"}, {"u_selection", "1"}},
    };
    for (size_t n = 0; n < sides.size(); n++) {
        const std::string uid = "C" + std::to_string(n);
        const std::string what = sides[n].at("u_action");
        ASSERT_EQ(get(start(uid), "verbiage"), "Transaction started") << what;
        QX_dev_t *dev = nullptr;
        {
            std::lock_guard<std::mutex> g(devworld::cfg().mu);
            ASSERT_FALSE(devworld::cfg().handles.empty());
            dev = devworld::cfg().handles.back();
        }
        ASSERT_EQ(u_txn_uid_count(), 1u);
        auto hold = std::make_unique<device_loop_hold>();
        kv   req  = sides[n];
        req["u_id"] = uid;
        auto side = std::async(std::launch::async, [req] { return call(on_device(req)); });
        ASSERT_TRUE(eventually([dev] { return start_waiting(dev); })) << what;
        const kv c = call(with_user({{"u_action", "cancel"}, {"u_id", uid}}));
        EXPECT_EQ(get(c, "u_errorcode"), "SUCCESS") << what;
        EXPECT_EQ(get(c, "verbiage"), "Canceling transaction") << what;
        hold.reset();
        ASSERT_EQ(side.wait_for(std::chrono::seconds(20)), std::future_status::ready) << what << " never answered";
        EXPECT_NE(get(side.get(), "u_errorcode"), "<absent>") << what;
        ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; })) << what << ": the start still runs";
        EXPECT_EQ(u_txn_uid_count(), 0u) << what;
        EXPECT_EQ(get(call(with_user({{"u_action", "status"}, {"u_id", uid}})), "u_errorcode"), "UID_NOT_FOUND")
            << what;
        ASSERT_TRUE(device_free(0)) << what;
    }
    for (const auto &f : server_->received())
        EXPECT_NE(get(body_fields(f.body), "action"), "sale") << f.body;
}

// Sixteen parked starts steered by 32 threads at once: every call gets one
// answer, every start is finished or cancelled once, and the finish callers
// get the sales' outcomes.
TEST_F(TxnControl, ThirtyTwoThreadsAgainstSixteenSales)
{
    devworld::scoped sim;
    set_caps(k_caps | 0x800000);
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().pole = QX_RESULT_SUCCESS;
    }
    constexpr int sales   = 16;
    constexpr int threads = 32;
    for (int s = 0; s < sales; s++)
        devworld::world::get().location(s);
    {
        std::vector<std::future<kv>> st;
        for (int s = 0; s < sales; s++)
            st.push_back(std::async(std::launch::async, [s] { return start("T" + std::to_string(s), s); }));
        for (auto &f : st)
            ASSERT_EQ(get(f.get(), "verbiage"), "Transaction started");
    }
    std::atomic<int> bad{0};
    std::atomic<int> answers{0};
    std::mutex       mu;
    std::vector<std::string> odd;
    auto note = [&](const std::string &what, const kv &a) {
        bad++;
        std::lock_guard<std::mutex> g(mu);
        odd.push_back(what + ": " + get(a, "u_errorcode") + " " + get(a, "verbiage"));
    };
    std::atomic<bool>        go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 12; i++) {
                const size_t      k   = rng() % sales;
                const std::string uid = "T" + std::to_string(k);
                kv                a;
                switch ((t + i) % 4) {
                    case 0:
                        a = call(with_user({{"u_action", "status"}, {"u_id", uid}}));
                        if (get(a, "u_errorcode") != "SUCCESS" || get(a, "u_status") == "<absent>")
                            note("status " + uid, a);
                        break;
                    case 1:
                        a = call(with_user({{"u_action", "externalselect"}, {"u_id", uid}, {"u_selection", "1"}}));
                        // The device takes one side request at a time.
                        if (get(a, "verbiage") != "Selection received" &&
                            get(a, "verbiage") != "Failed to set selection")
                            note("select " + uid, a);
                        break;
                    case 2:
                        a = call(on_device({{"u_action", "devicepolemsg"}, {"u_id", uid}, {"u_message", "m"}}, k));
                        // Two device calls for one device may meet; on a
                        // loaded machine the cancel of an odd sale may reach
                        // the device while its pole update is out.
                        if (get(a, "u_errorcode") != "SUCCESS" && get(a, "code") != "retry" &&
                            !(k % 2 == 1 && get(a, "verbiage") == "Failed to update pole display: tried to run"))
                            note("pole " + uid, a);
                        break;
                    default:
                        a = call(with_user({{"u_action", "status"}, {"u_id", "T99"}}));
                        if (get(a, "u_errorcode") != "UID_NOT_FOUND")
                            note("status of nothing", a);
                        break;
                }
                answers++;
            }
        });
    }
    go = true;
    // Meanwhile each start is finished (even) or cancelled (odd) once, by
    // one caller each, while the others keep asking.
    std::vector<std::future<kv>> ends;
    for (int s = 0; s < sales; s++) {
        const std::string uid = "T" + std::to_string(s);
        ends.push_back(std::async(std::launch::async, [uid, s] {
            if (s % 2 == 0)
                return call(with_user({{"u_action", "txnfinish"}, {"u_id", uid}, {"amount", "1.00"}}));
            return call(with_user({{"u_action", "cancel"}, {"u_id", uid}}));
        }));
    }
    for (int s = 0; s < sales; s++) {
        const kv a = ends[static_cast<size_t>(s)].get();
        if (s % 2 == 0) {
            EXPECT_EQ(get(a, "verbiage"), "APPROVED") << s;
        } else {
            EXPECT_EQ(get(a, "verbiage"), "Canceling transaction") << s;
        }
    }
    for (auto &th : pool)
        th.join();
    // Calls after a sale ended find nothing; those are counted as answered
    // but not as faults when the sale was gone.
    EXPECT_EQ(answers.load(), threads * 12);
    std::vector<std::string> real;
    for (const auto &o : odd)
        if (o.find("No outstanding transaction found") == std::string::npos &&
            o.find("Transaction is canceling") == std::string::npos)
            real.push_back(o);
    EXPECT_TRUE(real.empty()) << ::testing::PrintToString(real);
    ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
    int approved = 0;
    for (const auto &f : server_->received())
        if (get(body_fields(f.body), "action") == "sale")
            approved++;
    EXPECT_EQ(approved, sales / 2);
}
