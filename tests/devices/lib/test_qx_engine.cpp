// Operation engine: hand-over, start failures, the done stack, cancel,
// time-out, delay, disconnect and the write path, against the stub driver
// with a scripted device on the far end of a socketpair.
#include "support/dev_stub.hpp"

#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using stub::answer;
using stub::bench;
using stub::recorder;

namespace {

// Runs operations on a stub device and checks who is answered, how often, with which result, and
// in what state the device is left. A typical case scripts the driver's machine for a slot, starts
// it with b.call and waits on a recorder for the callback, while the peer plays the far end of the
// connection. The slot numbers index the stub driver's codes and machines. Device fields are
// mostly read through stub::on_loop, which returns once its function has run on the loop; an empty
// function there serves as a barrier for work queued earlier. The clock cases replace real time
// with a test clock moved by hand.
constexpr size_t SLOT_INFO  = 35;
constexpr size_t SLOT_COND  = 36;
constexpr size_t SLOT_RESET = 43;

std::string err_of(const answer &a)
{
    auto it = a.dict.find("error");
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

// Start results that never reach a machine: each answered through the
// callback with "Operation start failure", one loop pass later.
TEST(QxEngine, StartFailuresArriveThroughTheCallback)
{
    // Only rows with set_code plant a refusal in the stub; the first relies on slot 12 having
    // nothing to call. A code the slot refuses with must reach the caller unchanged.
    struct row {
        const char *what;
        size_t      slot;
        bool        set_code;
        QX_result_t code;
        QX_result_t want;
    } rows[] = {
        {"empty slot", 12, false, QX_RESULT_NONE, QX_RESULT_FUNCNOTSUPPORTED},
        {"slot refuses", SLOT_INFO, true, QX_RESULT_DEVICE_ERROR, QX_RESULT_DEVICE_ERROR},
        {"slot refuses with MUSTREBOOT", SLOT_COND, true, QX_RESULT_MUSTREBOOT, QX_RESULT_MUSTREBOOT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bench b(QX_MESSAGING_ACKNAK);
        ASSERT_TRUE(b.wait_opened());
        // Set before the call, because the loop may start the operation as soon as it has been
        // handed over.
        if (r.set_code)
            b.drv().codes[r.slot] = r.code;
        recorder rec;
        // SUCCESS means only that the operation was handed over. The refusal is found later on the
        // loop and arrives through the recorder.
        ASSERT_EQ(b.call(r.slot, rec), QX_RESULT_SUCCESS);
        ASSERT_TRUE(rec.wait(1));
        auto got = rec.copy();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, r.want);
        EXPECT_EQ(err_of(got[0]), "Operation start failure");
        EXPECT_EQ(b.drv().reasons_copy(), std::vector<uint32_t>{0});
    }
}

TEST(QxEngine, NotOpenIsReturnedAndTheCallbackNeverRuns)
{
    QX_dev_funcs_t f   = stub::funcs();
    // A handle straight from dev_alloc has not been opened, which is what makes the start be
    // refused.
    QX_dev_t      *dev = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_NONE);
    recorder       rec;
    // The parameters and the start request form one step under param_lock, so no other caller can
    // replace the parameters in between.
    M_thread_mutex_lock(dev->param_lock);
    dev->params = M_hash_multi_create(0);
    EXPECT_EQ(QX_enqueue_op_start(dev, [](M_event_t *, M_event_type_t, M_io_t *, void *) {}), QX_RESULT_NOTOPEN);
    // A refused start also takes the parameters off the handle, so none are left over for the next
    // call.
    EXPECT_EQ(dev->params, nullptr);
    M_thread_mutex_unlock(dev->param_lock);
    stub::on_loop([&] { zorvane::qx::dev_free(dev); });
}

TEST(QxEngine, MachineResultAndDictionaryReachTheCaller)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    // The peer's script is in place before the operation starts, so the frame it waits for can't
    // come too early.
    b.peer().expect_frame("01.hello").send("01.world");
    // The machine sends, waits for the reply and then ends by itself; the text given with the
    // result becomes the "error" entry of the dictionary.
    b.drv().machines[SLOT_INFO] = {stub::send("01.hello"), stub::expect("01.world"),
                                   stub::result(QX_RESULT_DECLINE, "declined by device")};
    recorder rec;
    ASSERT_EQ(b.call(SLOT_INFO, rec), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec.wait(1));
    auto got = rec.copy();
    EXPECT_EQ(got[0].result, QX_RESULT_DECLINE);
    EXPECT_EQ(err_of(got[0]), "declined by device");
    // Waiting for the end of the peer's script comes first, so that errors() covers all of it.
    EXPECT_TRUE(b.peer().wait_done(2000));
    EXPECT_TRUE(b.peer().errors().empty());
    // The device is idle again: the next operation runs.
    b.drv().machines[SLOT_INFO] = {};
    recorder rec2;
    // SLOT_RESET has no script here and ends with SUCCESS. The DECLINE and the error text of the
    // first operation must not show up in this answer.
    ASSERT_EQ(b.call(SLOT_RESET, rec2), QX_RESULT_SUCCESS);
    ASSERT_TRUE(rec2.wait(1));
    EXPECT_EQ(rec2.copy()[0].result, QX_RESULT_SUCCESS);
    EXPECT_FALSE(rec2.copy()[0].dict.count("error"));
}

TEST(QxEngine, QueuedThenCancelledEndsWithCancelWithoutCallingTheDriver)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    recorder op, can;
    // With the loop held, the start stays queued while this thread makes the second call and the
    // cancel; otherwise the operation might already be running by then.
    b.hold_loop();
    ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
    // A second call while the first waits for the loop is refused at once.
    recorder other;
    EXPECT_EQ(b.call(SLOT_COND, other), QX_RESULT_OPRUNNING);
    // The cancel is accepted, and its outcome goes to the callback of the cancelled operation, not
    // to the one given here.
    ASSERT_EQ(QX_cancel(b.dev(), recorder::cb, &can), QX_RESULT_SUCCESS);
    b.release_loop();
    ASSERT_TRUE(op.wait(1));
    auto got = op.copy();
    EXPECT_EQ(got[0].result, QX_RESULT_CANCEL);
    EXPECT_EQ(err_of(got[0]), "Cancel");
    // The operation was dropped before its start, so the driver's slot was not entered.
    EXPECT_TRUE(b.drv().called_copy().empty());
    // One more pass gives a stray callback the chance to run before the recorders are checked to
    // be empty.
    stub::on_loop([] {});
    EXPECT_TRUE(can.copy().empty());
    EXPECT_TRUE(other.copy().empty());
}

TEST(QxEngine, CancelWithNothingRunningAnswersInvalidUse)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    recorder can;
    // Having nothing to cancel is found out on the loop, so the call itself succeeds and
    // INVALIDUSE comes through the callback, without a dictionary.
    ASSERT_EQ(QX_cancel(b.dev(), recorder::cb, &can), QX_RESULT_SUCCESS);
    ASSERT_TRUE(can.wait(1));
    EXPECT_EQ(can.copy()[0].result, QX_RESULT_INVALIDUSE);
    EXPECT_FALSE(can.copy()[0].has_dict);
    // Without a callback there is no one to tell later, so the error is returned directly.
    EXPECT_EQ(QX_cancel(b.dev(), nullptr, nullptr), QX_RESULT_INVALIDUSE);
}

TEST(QxEngine, CancelOfARunningOperationRunsItsCleanupAndNeverCallsTheCancelCallback)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    b.drv().machines[SLOT_INFO] = {stub::wait()};
    recorder op, can;
    ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
    // Lets the machine start and reach its wait. Without this pass the cancel could hit a start
    // that is still queued, which ends without a cleanup.
    stub::on_loop([] {});
    ASSERT_EQ(QX_cancel(b.dev(), recorder::cb, &can), QX_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.copy()[0].result, QX_RESULT_CANCEL);
    EXPECT_EQ(err_of(op.copy()[0]), "Cancel");
    EXPECT_EQ(b.drv().trail_copy(), std::vector<std::string>{"cleanup:4"});
    stub::on_loop([] {});
    EXPECT_TRUE(can.copy().empty());
}

// A refused or cancelled second operation leaves the running one alone: its
// result, dictionary, time-out and the data it waits for stay its own.
TEST(QxEngine, RefusedOrCancelledSecondOperationLeavesTheRunningOneAlone)
{
    for (bool cancel_it : {false, true}) {
        SCOPED_TRACE(cancel_it ? "queued then cancelled" : "refused OPRUNNING");
        bench b(QX_MESSAGING_ACKNAK);
        ASSERT_TRUE(b.wait_opened());
        // The first result step doesn't end the machine: it leaves SUCCESS in dev->result while
        // the machine goes on to wait for data. The checks below use that value, and the long
        // time-out, to see whether the second operation disturbed anything. Only "02.data" leads
        // on to DECLINE.
        b.drv().machines[SLOT_INFO] = {stub::timeout(60000), stub::result(QX_RESULT_SUCCESS, ""),
                                       stub::expect("02.data"), stub::result(QX_RESULT_DECLINE, "")};
        recorder first, second, can;
        ASSERT_EQ(b.call(SLOT_INFO, first), QX_RESULT_SUCCESS);
        stub::on_loop([] {});
        b.hold_loop();
        // Unlike a call made while another start is queued, a call made while an operation runs is
        // accepted here. Its refusal follows on the loop, through its own callback.
        ASSERT_EQ(b.call(SLOT_COND, second), QX_RESULT_SUCCESS);
        if (cancel_it) {
            EXPECT_EQ(QX_cancel(b.dev(), recorder::cb, &can), QX_RESULT_SUCCESS);
        }
        b.release_loop();
        ASSERT_TRUE(second.wait(1));
        auto s = second.copy()[0];
        EXPECT_EQ(s.result, cancel_it ? QX_RESULT_CANCEL : QX_RESULT_OPRUNNING);
        EXPECT_EQ(err_of(s), cancel_it ? "Cancel" : "Operation start failure");
        bool timeout_running = false;
        int  result          = -1;
        bool has_error       = true;
        // These fields change on the loop, so they are read there. The starting values are the
        // failing ones, so a check can't pass without the read.
        stub::on_loop([&] {
            timeout_running = M_event_timer_get_status(b.dev()->timeout_timer);
            result          = b.dev()->result;
            // The second operation's error text belongs in its own answer and must not land in the
            // dictionary of the running one.
            has_error = b.dev()->result_dict != nullptr && M_hash_dict_get(b.dev()->result_dict, "error", nullptr);
        });
        EXPECT_TRUE(timeout_running);
        EXPECT_EQ(result, QX_RESULT_SUCCESS);
        EXPECT_FALSE(has_error);
        EXPECT_TRUE(first.copy().empty());
        // The data goes to the running operation.
        b.peer().send("02.data");
        ASSERT_TRUE(first.wait(1));
        EXPECT_EQ(first.copy()[0].result, QX_RESULT_DECLINE);
        EXPECT_FALSE(first.copy()[0].dict.count("error"));
        // Only the first operation reached the driver, in both variants.
        EXPECT_EQ(b.drv().called_copy(), std::vector<size_t>{SLOT_INFO});
        EXPECT_EQ(second.copy().size(), 1u);
        EXPECT_TRUE(can.copy().empty());
    }
}

TEST(QxEngine, DisconnectEndsTheOperation)
{
    struct row {
        const char *what;
        bool        expected;
        QX_result_t want;
        const char *error;
    } rows[] = {
        {"unexpected", false, QX_RESULT_DEVICE_DISCONNECTED, "Device unexpectedly disconnected"},
        {"expected", true, QX_RESULT_SUCCESS, "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        bench b(QX_MESSAGING_ACKNAK);
        ASSERT_TRUE(b.wait_opened());
        if (r.expected) {
            // The step that marks the disconnect as expected comes before the wait, so the mark is
            // set by the time the peer hangs up.
            b.drv().machines[SLOT_INFO] = {stub::disconnect_expected(), stub::wait()};
        } else {
            b.drv().machines[SLOT_INFO] = {stub::wait()};
        }
        recorder op;
        ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
        // The machine must be waiting before the peer disconnects, or the disconnect could
        // overtake the start.
        stub::on_loop([] {});
        b.peer().disconnect();
        ASSERT_TRUE(op.wait(1));
        EXPECT_EQ(op.copy()[0].result, r.want);
        EXPECT_EQ(err_of(op.copy()[0]), r.error);
        // Reset without cleanups on an unexpected disconnect.
        EXPECT_TRUE(b.drv().trail_copy().empty());
        bool opened = true;
        // Either field still being set counts as open, so both must have been reset.
        stub::on_loop([&] { opened = b.dev()->opened != 0 || b.dev()->io != nullptr; });
        EXPECT_FALSE(opened);
        recorder after;
        // A closed device refuses at once through the return value.
        EXPECT_EQ(b.call(SLOT_INFO, after), QX_RESULT_NOTOPEN);
    }
}

// An error event on the connection ends the operation with GENERICFAIL and
// the connection's error text ("Failure" when it has none).
TEST(QxEngine, ErrorEventEndsTheOperationWithTheConnectionsText)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    b.drv().machines[SLOT_INFO] = {stub::wait()};
    recorder op;
    ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
    // Feeds the event to the handler directly, on the loop and with the live connection, as no
    // real fault is needed to get there.
    stub::on_loop([&] { QX_event_cb(stub::loop(), M_EVENT_TYPE_ERROR, b.dev()->io, b.dev()); });
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.copy()[0].result, QX_RESULT_GENERICFAIL);
    // The wording comes from the connection, so only its presence is checked.
    EXPECT_FALSE(err_of(op.copy()[0]).empty());
    EXPECT_NE(err_of(op.copy()[0]), "<none>");
    bool gone = false;
    stub::on_loop([&] { gone = b.dev()->io == nullptr && b.dev()->opened == 0; });
    EXPECT_TRUE(gone);
}

TEST(QxEngine, NestedCallbackGetsACopyAndTheOuterOneTheDictionary)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    recorder        outer, inner;
    M_hash_dict_t  *inner_dict = nullptr;
    M_hash_dict_t  *held       = nullptr;
    // Changes the dictionary it is given, to show that the outer callback's data stays untouched.
    // The pointer is kept only to be compared, as the dictionary may be gone after the callback.
    inner.hook = [&](QX_result_t, M_hash_dict_t *d) {
        inner_dict = d;
        M_hash_dict_insert(d, "k", "changed by the nested callback");
    };
    stub::on_loop([&] {
        QX_dev_t *dev = b.dev();
        QX_push_cbs(dev, recorder::cb, &outer);
        // The callbacks form a stack: the one pushed last is answered first, so inner takes the
        // first QX_call_done_cb and outer the second.
        QX_push_cbs(dev, recorder::cb, &inner);
        // No machine runs in this case, so the running state, the result and the dictionary are
        // set by hand.
        zorvane::qx::set_op_running(dev, true);
        dev->result = QX_RESULT_SUCCESS;
        QX_dev_set_error(dev, "first");
        M_hash_dict_insert(dev->result_dict, "k", "v");
        held = dev->result_dict;
        QX_call_done_cb(dev);
        EXPECT_NE(inner_dict, held);
        EXPECT_EQ(dev->result_dict, held);
        // One callback is still on the stack, so the operation counts as running and keeps its
        // original dictionary.
        EXPECT_EQ(dev->op_running, 1);
        // Each callback gets the result that stands at its own turn: SUCCESS for inner, DECLINE
        // for outer.
        dev->result = QX_RESULT_DECLINE;
        QX_call_done_cb(dev);
        // The last callback ends the operation, which resets the dictionary, the running mark and
        // the result.
        EXPECT_EQ(dev->result_dict, nullptr);
        EXPECT_EQ(dev->op_running, 0);
        EXPECT_EQ(dev->result, QX_RESULT_NONE);
    });
    ASSERT_EQ(inner.copy().size(), 1u);
    ASSERT_EQ(outer.copy().size(), 1u);
    EXPECT_EQ(inner.copy()[0].result, QX_RESULT_SUCCESS);
    EXPECT_EQ(outer.copy()[0].result, QX_RESULT_DECLINE);
    EXPECT_EQ(outer.copy()[0].dict.at("k"), "v");
    EXPECT_EQ(outer.copy()[0].dict.at("error"), "first");
}

TEST(QxEngine, WriteQueueingDecidesWhetherABusyBufferTakesAnotherMeta)
{
    struct row {
        bool queueing;
        bool same_meta;
        bool want;
    } rows[] = {{false, true, true}, {false, false, false}, {true, false, true}, {true, true, true}};
    M_io_meta_t *m1 = M_io_meta_create();
    M_io_meta_t *m2 = M_io_meta_create();
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("queueing ") + (r.queueing ? "on" : "off") + (r.same_meta ? ", same" : ", other"));
        // The handle is not opened, so nothing sends the buffer away between the two writes.
        QX_dev_funcs_t f   = stub::funcs();
        QX_dev_t      *dev = zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_NONE);
        dev->write_queueing = r.queueing;
        const unsigned char a[] = "ab", c[] = "cd";
        EXPECT_TRUE(QX_dev_add_write(dev, a, 2, m1));
        EXPECT_EQ(QX_dev_add_write(dev, c, 2, r.same_meta ? m1 : m2), r.want);
        EXPECT_TRUE(QX_dev_has_write_data(dev));
        // A NULL buffer is accepted whatever the meta, even in the row where m2 has just been
        // refused.
        EXPECT_TRUE(QX_dev_add_write(dev, nullptr, 3, m2));
        QX_dev_clear_write_data(dev);
        EXPECT_FALSE(QX_dev_has_write_data(dev));
        EXPECT_EQ(M_llist_len(dev->write_queue), 0u);
        zorvane::qx::dev_free(dev);
    }
    // The same two metas serve all rows and outlive each handle, so they are released here and not
    // by the device.
    M_io_meta_destroy(m1);
    M_io_meta_destroy(m2);
}

// Every SUCCESS return is answered exactly once, whatever races: calls from
// several threads, cancels, time-outs and machines that end by themselves.
std::atomic<size_t> g_answered{0};

// Counts an operation's answer twice: in the counter of that call, to catch doubles, and in the
// total, to compare with the accepted calls.
void count_cb(QX_result_t, M_hash_dict_t *, void *t)
{
    static_cast<std::atomic<int> *>(t)->fetch_add(1);
    g_answered.fetch_add(1);
}

// Leaves g_answered alone, since a cancel's answer doesn't belong to an accepted operation.
void cancel_cb(QX_result_t, M_hash_dict_t *, void *t)
{
    static_cast<std::atomic<int> *>(t)->fetch_add(1);
}

// A start handler has no parameter for the slot, so each slot gets its own function; the last
// argument is the device.
template <size_t S>
void stress_half(M_event_t *, M_event_type_t, M_io_t *, void *d)
{
    QX_event_generic_cb(S, "STRESS", static_cast<QX_dev_t *>(d));
}

TEST(QxEngine, ExactlyOneCallbackPerSuccessUnderRaces)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    // The three slots end in different ways: after a time-out of 1 ms, at once by themselves, or
    // through a cancel.
    b.drv().machines[SLOT_INFO]  = {stub::timeout(1), stub::wait()};
    b.drv().machines[SLOT_COND]  = {stub::result(QX_RESULT_SUCCESS, "")};
    b.drv().machines[SLOT_RESET] = {stub::wait()};
    static constexpr QX_op_start_handler halves[] = {stress_half<SLOT_INFO>, stress_half<SLOT_COND>,
                                                     stress_half<SLOT_RESET>};
    constexpr int       k_threads = 4;
    constexpr int       k_rounds  = 150;
    std::atomic<size_t> successes{0};
    // The total is a global, so a repeated run in the same process must start from zero.
    g_answered = 0;
    // Each round has two neighbouring counters, the even one for the operation and the odd one for
    // its cancel. Thread 1 in round 0 gets (1 * 150 + 0) * 2 = 300, so 300 and 301. The size is
    // fixed up front because the callbacks hold pointers into it.
    std::vector<std::atomic<int>> per_call(k_threads * k_rounds * 2);
    std::vector<std::thread>      thr;
    for (int t = 0; t < k_threads; t++) {
        thr.emplace_back([&, t] {
            for (int i = 0; i < k_rounds; i++) {
                size_t      idx = static_cast<size_t>((t * k_rounds + i) * 2);
                QX_result_t r;
                M_thread_mutex_lock(b.dev()->param_lock);
                // While a start is queued, dev->params still belongs to it. Replacing them would
                // lose that operation's callback, so the round counts as refused.
                if (b.dev()->tasks.op_start != nullptr) {
                    r = QX_RESULT_OPRUNNING;
                } else {
                    M_hash_multi_destroy(b.dev()->params);
                    b.dev()->params = M_hash_multi_create(0);
                    M_hash_multi_u64_insert_vp(b.dev()->params, QX_PARAM_DONE_CB, reinterpret_cast<void *>(&count_cb),
                                               nullptr);
                    M_hash_multi_u64_insert_vp(b.dev()->params, QX_PARAM_THUNK, &per_call[idx], nullptr);
                    // The slot shifts with thread and round: thread 1 starts with (1 + 0) % 3 = 1,
                    // SLOT_COND, then takes SLOT_RESET and SLOT_INFO.
                    r = QX_enqueue_op_start(b.dev(), halves[static_cast<size_t>(t + i) % 3]);
                }
                M_thread_mutex_unlock(b.dev()->param_lock);
                if (r == QX_RESULT_SUCCESS)
                    successes++;
                // A cancel's own callback runs only when it fails, so it is
                // counted apart.
                if (i % 2 == 0)
                    QX_cancel(b.dev(), cancel_cb, &per_call[idx + 1]);
            }
        });
    }
    for (auto &th : thr)
        th.join();
    // Whatever still runs ends with a last cancel.
    std::atomic<int> last{0};
    // A bounded number of tries, so an operation that can't be ended fails the checks below
    // instead of hanging the test.
    for (int i = 0; i < 200; i++) {
        stub::on_loop([] {});
        bool idle = false;
        // Both conditions are needed: a start may be queued while nothing runs yet.
        stub::on_loop([&] { idle = b.dev()->op_running == 0 && b.dev()->tasks.op_start == nullptr; });
        if (idle)
            break;
        // These cancels answer into a counter of their own, so the limit of one per round is not
        // disturbed.
        QX_cancel(b.dev(), cancel_cb, &last);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stub::on_loop([] {});
    stub::on_loop([] {});
    // The total shows a lost answer; the limit per counter shows a double one that could make up
    // for a lost one in the total.
    EXPECT_EQ(g_answered.load(), successes.load());
    for (size_t i = 0; i < per_call.size(); i += 2) {
        EXPECT_LE(per_call[i].load(), 1);
        EXPECT_LE(per_call[i + 1].load(), 1);
    }
    // Were every call refused, the totals would match at zero, so at least one must have been
    // accepted.
    EXPECT_GT(successes.load(), 0u);
}

} // namespace

namespace {

// Keeps the test clock on for one scope. It is declared before the bench in each case, so the
// bench is torn down while the clock is still on.
struct testclock {
    testclock() { M_event_testclock_enable(); }
    ~testclock() { M_event_testclock_disable(); }
};

// QX_op_delay(500): without anything arriving the state runs again 500 ms
// later and sees the delay expired; a read at 100 ms runs it at once and it
// sees the delay interrupted.
TEST(QxEngineClock, DelayExpiresOrIsInterruptedByARead)
{
    for (bool read : {false, true}) {
        SCOPED_TRACE(read ? "read at 100 ms" : "no read");
        testclock clk;
        bench     b(QX_MESSAGING_ACKNAK);
        ASSERT_TRUE(b.wait_opened());
        b.drv().machines[SLOT_INFO] = {stub::delay(500)};
        recorder op;
        ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
        // The start runs on the loop, so the timer must be seen armed before time moves; otherwise
        // the delay would count from the later time.
        ASSERT_TRUE(stub::armed(&b.dev()->delay_timer));
        M_event_testclock_advance(100);
        stub::on_loop([] {});
        EXPECT_TRUE(op.copy().empty());
        if (read) {
            b.peer().send("03.late");
            ASSERT_TRUE(op.wait(1));
            EXPECT_EQ(b.drv().trail_copy(), std::vector<std::string>{"delay:interrupted"});
        } else {
            // 100 + 399 = 499 ms, one short of the delay, so nothing may have ended yet; the last
            // step makes it 500.
            M_event_testclock_advance(399);
            stub::on_loop([] {});
            EXPECT_TRUE(op.copy().empty());
            M_event_testclock_advance(1);
            ASSERT_TRUE(op.wait(1));
            EXPECT_EQ(b.drv().trail_copy(), std::vector<std::string>{"delay:expired"});
        }
        EXPECT_EQ(op.copy()[0].result, QX_RESULT_SUCCESS);
    }
}

TEST(QxEngineClock, TimeOut)
{
    struct row {
        const char *what;
        bool        disc_expected;
        const char *error;
        bool        cleanup;
    } rows[] = {
        {"running machine", false, "timeout", true},
        {"disconnect expected", true, "<none>", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        testclock clk;
        bench     b(QX_MESSAGING_ACKNAK);
        ASSERT_TRUE(b.wait_opened());
        if (r.disc_expected) {
            // The time-out is armed before the machine goes into its wait. When a disconnect is
            // expected, the result is still TIMEOUT, but without an error text and without a
            // cleanup.
            b.drv().machines[SLOT_INFO] = {stub::timeout(2000), stub::disconnect_expected(), stub::wait()};
        } else {
            b.drv().machines[SLOT_INFO] = {stub::timeout(2000), stub::wait()};
        }
        recorder op;
        ASSERT_EQ(b.call(SLOT_INFO, op), QX_RESULT_SUCCESS);
        ASSERT_TRUE(stub::armed(&b.dev()->timeout_timer));
        // 1999 ms must not be enough; the single step after it reaches the 2000 of the script.
        M_event_testclock_advance(1999);
        stub::on_loop([] {});
        EXPECT_TRUE(op.copy().empty());
        M_event_testclock_advance(1);
        ASSERT_TRUE(op.wait(1));
        EXPECT_EQ(op.copy()[0].result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(err_of(op.copy()[0]), r.error);
        EXPECT_EQ(b.drv().trail_copy().size(), r.cleanup ? 1u : 0u);
    }
}

} // namespace
