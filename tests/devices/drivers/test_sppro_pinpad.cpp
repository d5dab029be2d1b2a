// Spectrum Pro with its SmartPIN L100 against the simulated reader and the
// simulated PIN pad behind it: the PIN-pad identity at open with a full
// PIN-pad log, display lines, beeps at the insert wait, pairing at load,
// PIN and digit entry, confirmation, the menus, and both firmware updates.
// Long waits run on the test clock.
#include "support_sppro_lane.hpp"

#include <algorithm>
#include <future>

namespace {

using namespace splane;
using sim::nga::reader;
using sim::nga::tohex;

// Requests are recorded as hex text, so text expected inside a command goes through this before it
// is compared: "HI" becomes 4849.
std::string hex(const std::string &s) { return tohex(s); }

// The requests from index `from` on.
std::vector<std::string> reqs_from(lane &l, size_t from)
{
    // Tests take the request count as their start index, then run one operation. When nothing was
    // sent, `from` equals the size and the result is empty, which some tests check for.
    auto r = l.rd->requests();
    return from < r.size() ? std::vector<std::string>(r.begin() + static_cast<long>(from), r.end())
                           : std::vector<std::string>{};
}

// A short prefix counts every variant of a command whatever its parameters, a longer one only the
// variant with those parameters. Resent copies are counted too, so the exact counts in the tests
// also prove that nothing was sent twice.
size_t count_prefix(const std::vector<std::string> &reqs, const std::string &prefix)
{
    return static_cast<size_t>(std::count_if(reqs.begin(), reqs.end(), [&](const std::string &r) {
        // A request shorter than the prefix compares unequal here, so it is simply not counted;
        // position 0 is valid even for an empty string.
        return r.compare(0, prefix.size(), prefix) == 0;
    }));
}

// Display line n with text, as the driver sends it.
std::string line_cmd(int n, const std::string &text)
{
    char num[3];
    snprintf(num, sizeof(num), "%02X", n);
    return "8A4626" + std::string(num) + hex(text);
}

// The on and off requests differ only in their last digit, so tests compare them whole; a prefix
// match on the shared part would mix them up.
const std::string k_pt_on  = "724620010001";
const std::string k_pt_off = "724620010000";

// A lane whose reader has a PIN pad connected, either already paired or not. The PIN pad is in
// place when the constructor ends, so a test can still change the pad's log, keys or answers
// before it calls open().
struct pinpad_lane : lane {
    explicit pinpad_lane(bool paired = true, const QX_load_t *ld = nullptr) : lane(ld)
    {
        // Must happen before open(), because the driver reads the PIN pad's identity and pairing
        // state while opening.
        rd->set_pinpad(true, paired);
    }
};

// Runs one asynchronous driver call and hands back its answer as a value. `fn` starts the call and
// passes on the recorder as the callback's argument. A test that has to act while the call is
// still running puts this in a second thread.
answer op(lane &l, const std::function<QX_result_t(recorder &)> &fn) { return l.call(fn, 60000); }

// A sale started with a card seated in the reader: once the driver asks
// for its data, the card is pulled (its stripe read on the way out); *a is
// the start's answer.
void swipe_at_the_insert_wait(lane &l, answer *a)
{
    // Card and stripe data are in place before the start, so the flow finds a seated card at once
    // and the stripe record is ready when the card is pulled.
    l.rd->insert();
    l.rd->set_card_data(sim::nga::card_data(sim::spectrum::swipe_record("SN00000001", false)));
    // The start returns only with its answer, and that needs the card pulled, so it runs in a
    // second thread while this one acts as the cardholder.
    auto fut = std::async(std::launch::async, [&l] { return l.start(1); });
    // A failed ASSERT leaves only this helper, which must therefore return void and hand the
    // answer out through a pointer. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that they
    // stop as well.
    ASSERT_TRUE(l.rd->wait_command("764630", 1, 10000));
    l.rd->pull();
    *a = fut.get();
}

// Open sends the stop-listening request. When the PIN pad refuses it because its log is full, the
// driver dumps the log and tries the stop once more. If the pad still reports a full log after
// that, the open fails with an error of its own rather than dumping again.
TEST(SpectrumPinpad, OpenReadsIdentityAndStopsListeningThroughAFullLog)
{
    struct row {
        const char *name;
        bool        full;
        bool        dump_clears;
        QX_result_t result;
        const char *error;
        // Expected number of stop-listening requests during open: 1 when the first is accepted, 2
        // when a dump comes in between. The last row also has 2, which shows that the driver gives
        // up after one dump.
        size_t      stops;
    };
    const std::vector<row> rows = {
        {"log not full", false, true, QX_RESULT_SUCCESS, "<none>", 1},
        {"full, dump clears", true, true, QX_RESULT_SUCCESS, "<none>", 2},
        {"full, stays full", true, false, QX_RESULT_DEVICE_ERROR,
         "Dump logs call succeeded, but pinpad still reports logs full", 2},
    };
    for (const row &r : rows) {
        pinpad_lane l;
        // Set before open(), since it is the open itself that runs into the full log.
        l.rd->pinpad().set_log_full(r.full, r.dump_clears);
        answer a = l.open();
        EXPECT_EQ(a.result, r.result) << r.name << ": " << val(a, "error");
        EXPECT_EQ(val(a, "error"), r.error) << r.name;
        auto reqs = l.rd->requests();
        // Open starts by switching passthrough off, so it does not depend on the state an earlier
        // session left behind.
        EXPECT_EQ(reqs.front(), k_pt_off) << r.name;
        EXPECT_EQ(count_prefix(reqs, "754609"), r.stops) << r.name;
        // The dump is sent only for a full log; a log that is not full must be left alone.
        EXPECT_EQ(l.rd->pinpad().dumps(), r.full ? 1u : 0u) << r.name;
        EXPECT_EQ(reqs.back(), k_pt_off) << r.name; // passthrough left, also after the failure
        EXPECT_FALSE(l.rd->passthrough()) << r.name;
        if (r.full) {
            std::string log = l.log();
            EXPECT_NE(log.find("Pinpad logs were dumped, contents follow (in hex):"), std::string::npos) << r.name;
            // Searched for in hex because the log line checked above announces the contents in
            // that form.
            EXPECT_NE(log.find("4C4F473A5A5A"), std::string::npos) << r.name;
        }
        if (r.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ(count_prefix(reqs, "784601"), 1u);
            EXPECT_EQ(l.info("pinpad_fwver"), "1.00.021") << r.name;
            EXPECT_EQ(l.info("pinpad_modelnum"), "SmartPIN L100") << r.name;
            EXPECT_EQ(l.info("pinpad_serialnum"), "L100SN0042") << r.name;
            EXPECT_EQ(l.info("pinpad_status"), "connected and paired") << r.name;
            // The whole mask is compared, so a change to any capability shows up here. For a PIN
            // pad that is connected but not paired, PairingAtLoad expects 0x6DB005, which is this
            // value without the bit 0x200.
            EXPECT_EQ(l.caps(), 0x6DB205u) << r.name;
        }
    }
}

TEST(SpectrumPinpad, DisplayOneLineBlanksTheOtherThree)
{
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // Taken after open(), so that the requests of the open do not count in the comparison below.
    size_t n = l.rd->requests().size();
    answer a = op(l, [&](recorder &r) { return QX_dev_display_string(l.dev, "HELLO", recorder::cb, &r); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    const std::vector<std::string> want = {k_pt_on,           line_cmd(0, "HELLO"), line_cmd(1, " "),
                                           line_cmd(2, " "), line_cmd(3, " "),     k_pt_off};
    EXPECT_EQ(reqs_from(l, n), want);
    EXPECT_EQ(l.rd->pinpad().screen(), (std::vector<std::string>{"HELLO", " ", " ", " "}));
    EXPECT_FALSE(l.rd->passthrough());
}

// A display line's first copy is lost on its way to the PIN pad: that
// line goes again, and no line after it does (their bare ACKs are no late
// answers to it).
TEST(SpectrumPinpad, LostLineCopyCostsOnlyItsOwnResend)
{
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // Only one copy meets this silence. The resend has to reach the simulated PIN pad, or its
    // screen could not show HELLO in the check below.
    l.rd->raw().on(line_cmd(0, "HELLO"), {reader::silence()}, true);
    size_t n = l.rd->requests().size();
    answer a = op(l, [&](recorder &r) { return QX_dev_display_string(l.dev, "HELLO", recorder::cb, &r); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    const std::vector<std::string> want = {k_pt_on,          line_cmd(0, "HELLO"), line_cmd(0, "HELLO"),
                                           line_cmd(1, " "), line_cmd(2, " "),     line_cmd(3, " "),
                                           k_pt_off};
    EXPECT_EQ(reqs_from(l, n), want);
    EXPECT_EQ(l.rd->pinpad().screen(), (std::vector<std::string>{"HELLO", " ", " ", " "}));
    EXPECT_EQ(l.log().find("passed over"), std::string::npos);
}

// An empty PIN-pad log dumps as the ACK alone: after an earlier bare ACK
// of the PIN pad was lost (its request resent and answered), the dump's
// bare ACK is still the dump's answer, not a late one: the dump goes once.
TEST(SpectrumPinpad, EmptyLogDumpAfterALostAckGoesOnce)
{
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // This display call is only the preparation: it leaves the driver with one PIN-pad request
    // that was lost, resent and answered, which is the state in which a bare ACK could be mistaken
    // for a late one.
    l.rd->raw().on(line_cmd(0, "HELLO"), {reader::silence()}, true);
    answer d = op(l, [&](recorder &r) { return QX_dev_display_string(l.dev, "HELLO", recorder::cb, &r); });
    ASSERT_EQ(d.result, QX_RESULT_SUCCESS) << val(d, "error");
    // The insert wait's clean-up stops the listening through a full log,
    // whose dump is empty.
    l.rd->raw().on("754609", {reader::ack(unhex("574609"))}, true);
    // This NAK has to answer the first stop although it is registered after the ACK above: refused
    // stop, dump, accepted stop is the order behind the counts below. If the ACK came first there
    // would be no dump to test.
    l.rd->raw().on("754609", {reader::nak(0x0100)}, true);
    // The dump's answer carries no data at all, so nothing in it but the ACK tells the driver that
    // the dump is done.
    l.rd->raw().on("78520151", {reader::ack()}, true);
    size_t n = l.rd->requests().size();
    answer a;
    // Without the wrapper a failed wait in the helper would end only the helper, and the checks
    // below would run on an answer that was never filled in.
    ASSERT_NO_FATAL_FAILURE(swipe_at_the_insert_wait(l, &a));
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto reqs = reqs_from(l, n);
    EXPECT_EQ(count_prefix(reqs, "78520151"), 1u);
    // One refused and one accepted stop. A third would mean that the driver went round the dump
    // again.
    EXPECT_EQ(count_prefix(reqs, "754609"), 2u);
    EXPECT_EQ(l.log().find("passed over"), std::string::npos);
}

// Every "start listening" the driver sent went while passthrough was on
// (the reader hands the PIN pad's commands on only then); at least one.
void expect_listens_in_passthrough(const std::vector<std::string> &reqs)
{
    // Passthrough is followed by replaying the requests in order. It starts as off, so the list
    // must begin at a point where passthrough is off; the callers take their start index after
    // open(), which ends with it off.
    bool   on      = false;
    size_t listens = 0;
    for (const auto &r : reqs) {
        if (r == k_pt_on || r == k_pt_off)
            on = r == k_pt_on;
        // The start-listening request has no parameters, so the whole string is compared.
        if (r == "75460B") {
            listens++;
            EXPECT_TRUE(on) << "start listening sent with passthrough off";
        }
    }
    // Without this, a flow that never listened at all would pass, since the loop would have had
    // nothing to check.
    EXPECT_GE(listens, 1u);
}

// A card found at the insert wait is no failure: the PIN pad stops
// listening and gets its beeper back, but plays no fail/cancel beep.
TEST(SpectrumPinpad, CardFoundAtTheInsertWaitPlaysNoFailBeep)
{
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.rd->requests().size();
    answer a;
    ASSERT_NO_FATAL_FAILURE(swipe_at_the_insert_wait(l, &a));
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto reqs = reqs_from(l, n);
    // The beep is looked for twice, among the driver's requests here and among the beeps the
    // simulated PIN pad played below, so neither a refused request nor an unexpected beep goes
    // unnoticed.
    EXPECT_EQ(count_prefix(reqs, "75460102" + hex("A00F6400")), 0u);
    for (const auto &b : l.rd->pinpad().beeps())
        EXPECT_NE(b, "A00F6400");
    EXPECT_EQ(count_prefix(reqs, "754609"), 1u); // listening stopped
    EXPECT_TRUE(l.rd->pinpad().beeper_on());
    expect_listens_in_passthrough(reqs);
    EXPECT_FALSE(l.rd->passthrough());
}

TEST(SpectrumPinpad, CancelAtTheInsertWaitTripleBeepsAndLeavesPassthrough)
{
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.rd->requests().size();
    // The key waits in the queue before the sale starts and is delivered once the driver listens.
    // That is why this test needs no second thread for the cardholder.
    l.rd->pinpad().queue_keys({"C"});
    answer a = l.start(1);
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
    EXPECT_EQ(val(a, "error"), "Canceled");
    auto reqs = reqs_from(l, n);
    // The prompt was on the PIN pad before the wait.
    EXPECT_GE(count_prefix(reqs, line_cmd(1, "INSERT CARD")) + count_prefix(reqs, line_cmd(2, "INSERT CARD")), 1u);
    EXPECT_EQ(l.rd->pinpad().beeps(), (std::vector<std::string>{"A00F6400", "A00F6400", "A00F6400"}));
    // Exactly three requests for three beeps played: no beep was lost and none was sent again.
    EXPECT_EQ(count_prefix(reqs, "75460102" + hex("A00F6400")), 3u);
    EXPECT_TRUE(l.rd->pinpad().beeper_on());
    EXPECT_FALSE(l.rd->passthrough());
    // Passthrough off is the very last request, after the beeps and the beeper setting, which
    // still have to reach the PIN pad through it.
    EXPECT_EQ(reqs.back(), k_pt_off);
    expect_listens_in_passthrough(reqs);
}

// No card comes to the insert wait of a chip payment on a reader with its
// PIN pad: the wait ends at its limit on the loop's clock (150 s when the
// request gives none, and a negative wait is none given), whether the PIN
// pad stays silent while it listens or ends every listen with its own
// time-out (listening again each time, without a poll in between). The PIN
// pad is left out of passthrough with its beeper on.
TEST(SpectrumPinpad, InsertWaitWithoutCardEndsAtItsLimit)
{
    struct row {
        const char *name;
        size_t      pinpad_timeouts; // listens the PIN pad ends with its own time-out
        int64_t     wait_ms;         // of the request
        // Limit that must hold on the test clock. It equals wait_ms when the request gives a
        // positive wait; -1 and -5 both fall back to 150000.
        uint64_t    limit_ms;
    };
    for (const row &r : std::vector<row>{
             {"silent PIN pad, no wait given", 0, -1, 150000},
             {"silent PIN pad, negative wait", 0, -5, 150000},
             {"silent PIN pad, 30 s wait", 0, 30000, 30000},
             {"PIN pad ends each listen", 400, -1, 150000},
         }) {
        SCOPED_TRACE(r.name);
        // Declared before the lane, so it is built first and destroyed last and the lane spends
        // its whole life on the test clock.
        testclock   tc;
        pinpad_lane l;
        l.strict = true; // the clock waits for every key the PIN pad sends
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // Each "TO" ends one listen. With a count of 0 the queue stays empty and the PIN pad is
        // silent for the whole wait.
        l.rd->pinpad().queue_keys(std::vector<std::string>(r.pinpad_timeouts, "TO"));
        recorder rec;
        uint64_t t0 = M_event_testclock_now_ms();
        // The value returned here only says that the payment was accepted for processing. The
        // outcome arrives later through the callback, in `rec`.
        ASSERT_EQ(QX_dev_payment_start(l.dev, 1, 1000, false, 3, r.wait_ms, recorder::cb, nullptr, nullptr, &rec),
                  QX_RESULT_SUCCESS);
        // The poll pauses pass on the test clock (the PIN pad's short pauses
        // pass by themselves).
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        // The test thread drives the clock itself: it looks for an answer for a moment, then moves
        // time on if the flow is resting in its poll pause, and repeats until the answer is there.
        while (!rec.wait(1, 2)) {
            // This guard uses real time, because the test clock stands still when the flow hangs
            // and could never end the loop.
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "still waiting at " << l.state();
            // Time is moved only while the flow rests between polls and the lane is quiet. A jump
            // during an exchange could run out that exchange's own time limit and end the test
            // with the wrong error.
            if (l.state() != "Waiting for repoll / cancel" || !l.quiet())
                continue;
            uint64_t left = 0;
            // The timer belongs to the event loop, so its state and remaining time are read
            // together in a job on that loop and not from the test thread.
            stub::on_loop([&] {
                M_event_timer_t *t = QX_spectrum_pro_data(l.dev)->poll_timer;
                if (M_event_timer_get_status(t))
                    left = M_event_timer_get_remaining_ms(t);
            });
            // Zero means that the timer is not running or is already due. There is nothing to skip
            // then, and the next pass looks again.
            if (left != 0) {
                std::lock_guard<std::mutex> g(l.clock_mu);
                // Advances exactly to the end of the current pause. A larger step could jump over
                // the wait's limit and make the measured duration too long.
                M_event_testclock_advance(left);
            }
        }
        answer   a    = rec.copy().back();
        uint64_t took = M_event_testclock_now_ms() - t0;
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT) << val(a, "error");
        EXPECT_EQ(val(a, "error"), "timeout");
        // Both bounds are in test-clock time. With a wait of 30000 ms the answer must come at
        // 30000 or later and before 35000.
        EXPECT_GE(took, r.limit_ms);
        EXPECT_LT(took, r.limit_ms + 5000); // the clean-up: PIN pad beeps, beeper, passthrough
        // No card was inserted, so the transaction start must never have gone to the reader.
        EXPECT_EQ(l.rd->count("72460501"), 0u);
        if (r.pinpad_timeouts == 0) {
            // A silent PIN pad leaves the rhythm to the poll timer, which gives about one status
            // request per QX_SP_POLL_MS. The 10 allows for polls lost at the start and at the end.
            EXPECT_GE(l.rd->count("764625"), r.limit_ms / QX_SP_POLL_MS - 10);
        } else {
            // Here the listens are counted instead of the polls. 400 time-outs are queued, and at
            // least 100 new listens prove that the driver starts listening again after a time-out
            // rather than giving up.
            EXPECT_GE(l.rd->count("75460B"), 100u);
        }
        EXPECT_FALSE(l.rd->passthrough());
        EXPECT_TRUE(l.rd->pinpad().beeper_on());
    }
}

// The driver asks for the card's removal and polls until it is gone. The test walks through 12
// poll rounds with the card still seated, notes the beeps in each, and pulls the card at the end.
TEST(SpectrumPinpad, RemovalBeepsOnlyAfterThreeSeconds)
{
    testclock   tc;
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->insert();
    // Removal is answered only after pull() below, so the call has to wait in a second thread.
    auto fut = std::async(std::launch::async, [&l] {
        return op(l, [&](recorder &r) { return QX_dev_remove_card(l.dev, recorder::cb, &r); });
    });
    // beeps_early is the beep count at the last round before 3 seconds, beeps_late_start the count
    // at the first round from 3 seconds on, and rounds_late the number of those later rounds.
    size_t beeps_early = 0, rounds_late = 0, beeps_late_start = 0;
    for (int round = 0; round < 12; round++) {
        // One poll round: the next status request, moving the clock past
        // the poll pause when the flow rests in it.
        size_t n = l.rd->count("764625");
        // Gives up after 5000 passes of at least 2 ms, so about 10 seconds of real time; the
        // ASSERT below then names the round that got stuck.
        for (int i = 0; i < 5000 && l.rd->count("764625") <= n; i++) {
            // The clock moves only while the flow is in its pause. In any other state the pass
            // just waits for the exchange to finish.
            if (l.state() == "Start next card insert status poll")
                l.advance(&QX_spectrum_pro_data_t::poll_timer, QX_SP_POLL_MS);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GT(l.rd->count("764625"), n) << round;
        uint64_t left = 0;
        stub::on_loop([&] { left = M_event_timer_get_remaining_ms(QX_spectrum_pro_data(l.dev)->overall_timer); });
        // The overall timer counts down from QX_SP_REMOVE_MS, so the time already spent is the
        // difference: with QX_SP_REMOVE_MS - 3000 left, exactly 3000 ms have passed and the round
        // counts as late.
        uint64_t elapsed = QX_SP_REMOVE_MS - left;
        size_t   beeps   = l.rd->pinpad().beeps().size();
        // Overwriting is enough here: the beep count only grows, so the value from the last early
        // round covers the ones before it.
        if (elapsed < 3000)
            beeps_early = beeps;
        else if (rounds_late++ == 0)
            beeps_late_start = beeps;
        EXPECT_EQ(l.rd->pinpad().screen()[0], "PLEASE REMOVE CARD") << round;
    }
    l.rd->pull();
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(beeps_early, 0u);
    auto beeps = l.rd->pinpad().beeps();
    // With fewer late rounds the comparison below would prove little.
    ASSERT_GE(rounds_late, 3u);
    // Every round after the first 3 seconds beeps, 500 ms each.
    EXPECT_GE(beeps.size(), beeps_late_start + rounds_late - 1);
    for (const auto &b : beeps)
        EXPECT_EQ(b, "A00FF401");
    EXPECT_FALSE(l.rd->passthrough());
}

// The reboot shows "REBOOTING" on the PIN pad and holds it there for two
// seconds of the loop's clock before the PIN pad is told to restart; the
// reader's warm reset follows once passthrough is off.
TEST(SpectrumPinpad, RebootHoldsItsMessageForTwoSeconds)
{
    testclock   tc;
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t   n  = l.rd->requests().size();
    uint64_t t0 = M_event_testclock_now_ms();
    recorder r;
    // Started straight on the loop without waiting for the answer, because the test has to look at
    // the flow while its message is being held.
    stub::on_loop([&] { EXPECT_EQ(QX_dev_reboot(l.dev, recorder::cb, &r), QX_RESULT_SUCCESS); });
    // The flow reaches this state only after all display lines are answered, so the list of
    // requests is stable when it is compared below.
    ASSERT_TRUE(l.wait_state("Requesting pinpad reboot", 10000));
    const std::vector<std::string> shown = {k_pt_on, line_cmd(0, "REBOOTING"), line_cmd(1, " "), line_cmd(2, " "),
                                            line_cmd(3, " ")};
    EXPECT_EQ(reqs_from(l, n), shown);
    EXPECT_EQ(l.rd->pinpad().screen()[0], "REBOOTING");

    // One millisecond short of the two seconds: still only the message.
    uint64_t left = 0;
    stub::on_loop([&] { left = M_event_timer_get_remaining_ms(QX_spectrum_pro_data(l.dev)->overall_timer); });
    // At least 2 ms must be left, so that stepping to one millisecond before the end still moves
    // the clock.
    ASSERT_GT(left, 1u);
    ASSERT_LE(left, static_cast<uint64_t>(QX_SP_REBOOT_MSG_MS));
    {
        std::lock_guard<std::mutex> g(l.clock_mu);
        // Leaves exactly one millisecond on the timer, which makes the test notice a hold that is
        // even slightly too short.
        M_event_testclock_advance(left - 1);
    }
    // An empty job: it is done once the loop has come round, which gives a timer that fired too
    // early the chance to act before the checks.
    stub::on_loop([] {});
    // A short real pause on top, so that a request sent too early would also have reached the
    // simulated reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(l.rd->count("784649"), 0u);
    EXPECT_EQ(l.state(), "Requesting pinpad reboot");
    // Compares the number of all requests, so nothing else may have gone out during the hold
    // either.
    EXPECT_EQ(reqs_from(l, n).size(), shown.size());

    // The last millisecond: the PIN pad reboot, passthrough off, warm reset.
    {
        std::lock_guard<std::mutex> g(l.clock_mu);
        M_event_testclock_advance(1);
    }
    ASSERT_TRUE(l.rd->wait_command("784649", 1, 10000));
    EXPECT_GE(M_event_testclock_now_ms() - t0, static_cast<uint64_t>(QX_SP_REBOOT_MSG_MS));
    ASSERT_TRUE(l.rd->wait_command("76462E", 1, 60000));
    auto reqs = reqs_from(l, n);
    // Exactly three requests follow the message, and their order matters: the PIN pad's reboot
    // needs passthrough still on, and the reader's reset comes after it is off.
    ASSERT_EQ(reqs.size(), shown.size() + 3);
    EXPECT_EQ(reqs[shown.size()], "784649");
    EXPECT_EQ(reqs[shown.size() + 1], k_pt_off);
    EXPECT_EQ(reqs[shown.size() + 2], "76462E0000");
    EXPECT_FALSE(l.rd->passthrough());
    // The reconnect after the warm reset runs on the framework's timers:
    // within 50 s of them, stepped while the reader is quiet, however long
    // that takes to come on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int        steps = 0;
    // 200 steps of 250 ms make up the 50 seconds. A pass in which the lane is not quiet costs no
    // step, so a slow machine uses up real time but none of the allowance on the test clock.
    while (r.copy().empty() && steps < 200 && std::chrono::steady_clock::now() < until) {
        if (l.quiet()) {
            std::lock_guard<std::mutex> g(l.clock_mu);
            M_event_testclock_advance(250);
            steps++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    answer a = lane::wait(r, 10000);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
}

// LOA 1C (online PIN on the PIN pad) with one AID and one CA key.
void fill_load_1c(QX_load_t *ld)
{
    // A null identifier sets a field for the terminal as a whole. The entries below that belong to
    // one application name their identifier instead.
    auto g = [&](uint64_t f, const char *v) { QX_load_set_emvfield(ld, nullptr, f, v, 0); };
    g(QX_LOAD_EMV_LOA_ID, "1C");
    g(QX_LOAD_EMV_TERMCAPS, "60F8C8");
    g(QX_LOAD_EMV_ADDLTERMCAPS, "F000F0A001");
    g(QX_LOAD_EMV_TERMTYPE, "22");
    g(QX_LOAD_EMV_LOADID, "LOAD1C");
    // The entry for the issuer's prefix A000000003 comes first, then the application
    // A0000000031010 that starts with it. The CA key is stored under the prefix too.
    QX_load_set_emvfield(ld, "A000000003", QX_LOAD_EMV_DESCRIPTION, "visa", 0);
    QX_load_set_emvfield(ld, "A0000000031010", QX_LOAD_EMV_DESCRIPTION, "visa credit", 0);
    // Modulus and checksum are filler of repeated characters. The temporary strings live until the
    // end of this statement, so their c_str() pointers are valid only for the call itself.
    QX_load_add_capk(ld, "A000000003", "92", std::string(176, 'D').c_str(), "03", std::string(40, 'C').c_str());
}

// Owns one load and frees it at the end of the scope. It must not be copied, as both copies would
// destroy the same load. Tests declare it before the lane that is given the pointer, so the lane
// is gone before the load is.
struct load_ptr {
    QX_load_t *p = QX_load_create();
    ~load_ptr() { QX_load_destroy(p); }
};

TEST(SpectrumPinpad, PairingAtLoad)
{
    struct row {
        const char *name;
        uint16_t    nak;
        QX_result_t result;
    };
    for (const row &r : std::vector<row>{{"paired", 0, QX_RESULT_SUCCESS}, {"NAK 9061", 0x9061, QX_RESULT_DEVICE_ERROR}}) {
        load_ptr ld;
        fill_load_1c(ld.p);
        // Connected but not paired, so the load has a pairing to do.
        pinpad_lane l(false, ld.p);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS) << r.name;
        // The open leaves out the bit 0x200 that a paired PIN pad has.
        EXPECT_EQ(l.caps(), 0x6DB005u) << r.name;
        // The open is already through; this decides only how the pairing request during the load
        // is answered.
        l.rd->pinpad().set_pair_nak(r.nak);
        answer a = op(l, [&](recorder &rc) { return QX_dev_load(l.dev, true, recorder::cb, &rc); });
        EXPECT_EQ(a.result, r.result) << r.name << ": " << val(a, "error");
        EXPECT_EQ(l.rd->count("764638"), 1u) << r.name; // no resend after 9061
        if (r.nak == 0) {
            // Pairing takes effect in the running session: the capability bit and the status text
            // change without another open.
            EXPECT_EQ(l.caps(), 0x6DB205u);
            EXPECT_EQ(l.info("pinpad_status"), "connected and paired");
        } else {
            EXPECT_EQ(val(a, "error"), "pinpad pairing failed - enable removal detection on pinpad + reader, and "
                                       "make sure that a pairing key was injected into both devices by ID TECH");
        }
    }
}

// One full sale on a PIN pad that starts unpaired: the load pairs it, the insert prompt shows on
// its screen, and start, continue and complete each pick up the result prepared for them.
TEST(SpectrumPinpad, SaleWithLoa1cPairsAndPromptsOnThePinpad)
{
    load_ptr ld;
    fill_load_1c(ld.p);
    pinpad_lane l(false, ld.p);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    ASSERT_EQ(op(l, [&](recorder &r) { return QX_dev_load(l.dev, true, recorder::cb, &r); }).result,
              QX_RESULT_SUCCESS);
    ASSERT_EQ(l.caps(), 0x6DB205u);
    size_t n = l.rd->requests().size();
    auto   fut = std::async(std::launch::async, [&l] { return l.start(3, 1234); });
    // The insert prompt goes to the PIN pad, then the reader is polled.
    ASSERT_TRUE(l.rd->wait_command("764625", 2, 20000));
    auto screen = l.rd->pinpad().screen();
    // The amount is given in cents: 1234 is shown as $12.34.
    EXPECT_EQ(screen[0], "PURCHASE $12.34");
    EXPECT_EQ(screen[2], "INSERT CARD");
    // Has to be set before insert(), because the card is what lets the driver start the
    // transaction and read this result.
    l.rd->set_start_result(sim::spectrum::txn_result(0x0010, sim::nga::tlv("9F06", unhex("A0000000031010"))));
    l.rd->insert();
    answer s = fut.get();
    ASSERT_EQ(s.result, QX_RESULT_SUCCESS) << val(s, "error");
    EXPECT_FALSE(l.rd->passthrough());
    // The start went to the reader once, after the card was found, and not during the polling.
    EXPECT_EQ(count_prefix(reqs_from(l, n), "72460501"), 1u);

    l.rd->set_continue_result(sim::spectrum::txn_result(0x0004));
    answer c = op(l, [&](recorder &r) {
        return QX_dev_payment_continue(l.dev, 1234, false, recorder::cb, nullptr, nullptr, &r);
    });
    ASSERT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
    l.rd->set_complete_result(sim::spectrum::txn_result(0x0002));
    answer d = op(l, [&](recorder &r) { return QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &r); });
    EXPECT_EQ(d.result, QX_RESULT_SUCCESS) << val(d, "error");
}

// A key pressed on the PIN pad while the reader works on a transaction
// request: the PIN pad's button press header and the key (Enter or Cancel)
// come in front of the reader's reply. Neither is the reply: both are
// passed over, the PIN pad counts as no longer listening, and the start
// reads its own result, the continue its go-online, the complete its
// approval; nothing is cancelled.
TEST(SpectrumPinpad, KeyPressDuringAnExchangeIsNoReply)
{
    struct row {
        const char *what;
        // Prefix of the request during which the key is pressed, so each row aims at one of the
        // three transaction steps.
        const char *cmd;
        const char *key;
    };
    for (const row &r : std::vector<row>{{"Enter during the start", "72460501", "E"},
                                         {"Cancel during the start", "72460501", "C"},
                                         {"Cancel during the continue", "72460502", "C"},
                                         {"Enter during the complete", "72460503", "E"},
                                         {"Cancel during the complete", "72460503", "C"}}) {
        SCOPED_TRACE(r.what);
        pinpad_lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.rd->press_during(r.cmd, r.key);
        // The card is seated beforehand, so no insert wait comes first that would take the key as
        // its own.
        l.rd->insert();
        l.rd->set_start_result(sim::spectrum::txn_result(0x0010, sim::nga::tlv("9F06", unhex("A0000000031010"))));
        answer s = l.start(3, 1234);
        EXPECT_EQ(s.result, QX_RESULT_SUCCESS) << val(s, "error");
        // The later steps need a running transaction. After a failed start the row ends here with
        // its failure recorded, and the next row still runs.
        if (s.result != QX_RESULT_SUCCESS)
            continue;
        EXPECT_EQ(val(s, "needcontinue"), "yes");
        l.rd->set_continue_result(sim::spectrum::txn_result(0x0004));
        answer c = op(l, [&](recorder &rec) {
            return QX_dev_payment_continue(l.dev, 1234, false, recorder::cb, nullptr, nullptr, &rec);
        });
        EXPECT_EQ(c.result, QX_RESULT_SUCCESS) << val(c, "error");
        EXPECT_EQ(val(c, "goonline"), "yes");
        l.rd->set_complete_result(sim::spectrum::txn_result(0x0002, sim::nga::tlv("9F27", unhex("40"))));
        answer d =
            op(l, [&](recorder &rec) { return QX_dev_payment_complete(l.dev, "8A023030", recorder::cb, nullptr, &rec); });
        EXPECT_EQ(d.result, QX_RESULT_SUCCESS) << val(d, "error");
        EXPECT_FALSE(l.emv_active());
        // No cancel request was sent, which matters most in the rows where the key is Cancel.
        EXPECT_EQ(count_prefix(l.rd->requests(), "724606"), 0u);
        // The driver must have seen the key and dropped it knowingly. The first letter of the
        // row's key picks the name expected in the log.
        EXPECT_NE(l.log().find(std::string("Ignoring button press (\"") + (*r.key == 'E' ? "Enter" : "Cancel")),
                  std::string::npos);
    }
}

TEST(SpectrumPinpad, PinEntry)
{
    const std::string ksn   = unhex("FFFF9876543210E00002");
    const std::string block = unhex("8C3D2E1F0A1B2C3D");
    struct row {
        const char *name;
        int         lang;
        // Mode, key serial number and PIN block as the PIN pad returns them. Mode 1 is an entered
        // PIN, 0 a cancelled entry, and 2 stands for a value the driver does not accept.
        sim::l100::pin_answer answer;
        QX_result_t result;
        const char *error;
        // Request expected in full, or null where only the handling of the answer is tested. The
        // two requests differ in their last two bytes, the letters EN and FR. The 0E00 after the
        // command is the length, low byte first: 14 bytes follow.
        const char *request;
    };
    const std::vector<row> rows = {
        {"entered", QX_LANG_ENGLISH, {1, ksn, block}, QX_RESULT_SUCCESS, "<none>",
         "7646AE0E00010102009600020014000200454E"},
        {"french", QX_LANG_FRENCH, {1, ksn, block}, QX_RESULT_SUCCESS, "<none>",
         "7646AE0E00010102009600020014000200" "4652"},
        {"cancelled", QX_LANG_ENGLISH, {0, "", ""}, QX_RESULT_CANCEL, "Cancelled", nullptr},
        {"invalid mode", QX_LANG_ENGLISH, {2, "", ""}, QX_RESULT_DEVICE_ERROR,
         "receive pin response failed: invalid mode byte", nullptr},
        {"no pin block", QX_LANG_ENGLISH, {1, ksn, ""}, QX_RESULT_DEVICE_ERROR,
         "receive pin response failed: PIN block missing", nullptr},
    };
    for (const row &r : rows) {
        pinpad_lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // The language goes into the request itself, so it is set before the PIN entry, and on the
        // loop that the driver runs on.
        stub::on_loop([&] { QX_dev_set_current_language(l.dev, r.lang); });
        l.rd->pinpad().set_pin(r.answer);
        size_t n = l.rd->requests().size();
        answer a = op(l, [&](recorder &rc) { return QX_dev_pin(l.dev, "", 1, recorder::cb, &rc); });
        EXPECT_EQ(a.result, r.result) << r.name;
        EXPECT_EQ(val(a, "error"), r.error) << r.name;
        auto reqs = reqs_from(l, n);
        // Stops here when nothing was sent, as the next check reads the first element.
        ASSERT_FALSE(reqs.empty()) << r.name;
        if (r.request != nullptr) {
            EXPECT_EQ(reqs[0], r.request) << r.name;
        }
        if (r.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "ksn"), "FFFF9876543210E00002") << r.name;
            EXPECT_EQ(val(a, "pin"), "8C3D2E1F0A1B2C3D") << r.name;
        }
        // The PIN block reaches no log line, in any form.
        std::string log = l.log();
        EXPECT_EQ(log.find("8C3D2E1F0A1B2C3D"), std::string::npos) << r.name;
        EXPECT_EQ(log.find("8c3d2e1f0a1b2c3d"), std::string::npos) << r.name;
        // The spaced forms are searched by their first four bytes only, so a dump that puts a
        // wider gap or a line break after them is still caught.
        EXPECT_EQ(log.find("8C 3D 2E 1F"), std::string::npos) << r.name;
        EXPECT_EQ(log.find("8c 3d 2e 1f"), std::string::npos) << r.name;
    }
}

TEST(SpectrumPinpad, PinEntryTimeOutCancelsOnThePinpad)
{
    testclock   tc;
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->pinpad().set_pin({-1, "", ""}); // the cardholder does nothing
    auto fut = std::async(std::launch::async, [&l] {
        return op(l, [&](recorder &r) { return QX_dev_pin(l.dev, "", 1, recorder::cb, &r); });
    });
    ASSERT_TRUE(l.rd->wait_command("7646AE", 1, 10000));
    // Seeing the request is not enough. The driver must have taken its ACK and be waiting for the
    // cardholder, or the clock jump would run out the ACK's limit instead of the entry's.
    ASSERT_TRUE(l.wait_state("Receiving pin from user", 10000));
    ASSERT_TRUE(l.advance_timeout(150000));
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    // The last request is the same command as the entry with a single zero byte as its content. It
    // takes the entry off the PIN pad, which would otherwise stay open after the driver has given
    // up.
    EXPECT_EQ(l.rd->requests().back(), "7646AE010000");
}

TEST(SpectrumPinpad, DigitEntry)
{
    struct row {
        const char *name;
        uint32_t    type;
        int         lang;
        QX_result_t result;
        const char *error;
        // One byte each, the larger first: 0905 for a zip code gives 9 and 5. Null marks the rows
        // that are refused before the PIN pad is asked.
        const char *lengths; // the two bytes sent
        // Index of the prompt and number of its language form. Spanish has form 1 and French form
        // 2; German has none here and is expected to fall back to form 0, as English does.
        int         prompt, form;
    };
    const std::vector<row> rows = {
        {"none", 0, QX_LANG_ENGLISH, QX_RESULT_INVALIDUSE, "Input type set to \"NONE\"", nullptr, 0, 0},
        {"beyond zip", 4, QX_LANG_ENGLISH, QX_RESULT_INVALIDUSE, "Input type not supported.", nullptr, 0, 0},
        {"phone", 1, QX_LANG_ENGLISH, QX_RESULT_SUCCESS, "<none>", "0A01", 1, 0},
        {"invoice, spanish", 2, QX_LANG_SPANISH, QX_RESULT_SUCCESS, "<none>", "1001", 0, 1},
        {"zip", 3, QX_LANG_ENGLISH, QX_RESULT_SUCCESS, "<none>", "0905", 6, 0},
        {"zip, french", 3, QX_LANG_FRENCH, QX_RESULT_SUCCESS, "<none>", "0905", 6, 2},
        {"zip, german", 3, QX_LANG_GERMAN, QX_RESULT_SUCCESS, "<none>", "0905", 6, 0},
    };
    for (const row &r : rows) {
        pinpad_lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        stub::on_loop([&] { QX_dev_set_current_language(l.dev, r.lang); });
        l.rd->pinpad().set_digits("12345");
        answer a = op(l, [&](recorder &rc) { return QX_dev_input(l.dev, r.type, recorder::cb, &rc); });
        EXPECT_EQ(a.result, r.result) << r.name;
        EXPECT_EQ(val(a, "error"), r.error) << r.name;
        auto entries = l.rd->pinpad().digit_entries();
        if (r.lengths == nullptr) {
            // An unsupported type must be refused without any entry appearing on the PIN pad.
            EXPECT_TRUE(entries.empty()) << r.name;
        } else {
            ASSERT_EQ(entries.size(), 1u) << r.name;
            EXPECT_EQ(entries[0].substr(0, 4), r.lengths) << r.name;
            // The prompt form for the prompt and language (placeholder
            // forms: "ZVPH", prompt index, form number).
            char want[32];
            // For the zip prompt in French this gives 5A5650480602. That is 12 characters, the
            // same length as the part cut out of the entry below, which skips the 4 characters of
            // the lengths.
            snprintf(want, sizeof(want), "5A565048%02X%02X", r.prompt, r.form);
            EXPECT_EQ(entries[0].substr(4, 12), want) << r.name;
            // Counted in hex characters: 2 bytes of lengths and a prompt form of 256 bytes.
            EXPECT_EQ(entries[0].size(), 4u + 512u) << r.name;
            EXPECT_EQ(val(a, "input"), "12345") << r.name;
        }
        EXPECT_FALSE(l.rd->passthrough()) << r.name;
    }
}

TEST(SpectrumPinpad, DigitEntryTimesOut)
{
    testclock   tc;
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto fut = std::async(std::launch::async, [&l] {
        return op(l, [&](recorder &r) { return QX_dev_input(l.dev, 3, recorder::cb, &r); });
    });
    ASSERT_TRUE(l.rd->wait_command("754622", 1, 10000));
    // The entry's ACK must be in before the clock jumps.
    ASSERT_TRUE(l.wait_state("receiving user input from pinpad", 10000));
    // The overall timer is the one that limits the entry, so it is named here and moved by the
    // full 150 seconds.
    ASSERT_TRUE(l.advance(&QX_spectrum_pro_data_t::overall_timer, 150000));
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(val(a, "error"), "timeout");
    // The PIN pad listened for the entry: stopped before passthrough off.
    auto reqs = l.rd->requests();
    // Guards the index below, which would wrap around with fewer than two requests.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].substr(0, 6), "754609");
    EXPECT_EQ(reqs.back(), k_pt_off);
}

// Returns only with the final answer, so keys are queued before it is called, and the time-out
// test runs it in a second thread.
answer confirm(lane &l, const char *text)
{
    return op(l, [&](recorder &r) { return QX_dev_confirm(l.dev, text, nullptr, 0, 0, recorder::cb, &r); });
}

TEST(SpectrumPinpad, Confirmation)
{
    struct row {
        const char              *name;
        // Keys are taken in this order, one for each listen. "TO" is the PIN pad ending the listen
        // itself and F2 has no meaning here; after either of them the driver must listen again.
        std::vector<std::string> keys;
        QX_result_t              result;
        const char              *confirmed;
        const char              *error;
    };
    const std::vector<row> rows = {
        {"F1", {"F1"}, QX_RESULT_SUCCESS, "yes", "<none>"},
        {"Enter", {"E"}, QX_RESULT_SUCCESS, "yes", "<none>"},
        {"F3", {"F3"}, QX_RESULT_SUCCESS, "no", "<none>"},
        {"Clear", {"B"}, QX_RESULT_CANCEL, "<none>", "Canceled"},
        {"Cancel", {"C"}, QX_RESULT_CANCEL, "<none>", "Canceled"},
        {"PIN pad wait ran out, F2, then F3", {"TO", "F2", "F3"}, QX_RESULT_SUCCESS, "no", "<none>"},
    };
    for (const row &r : rows) {
        pinpad_lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t n = l.rd->requests().size();
        l.rd->pinpad().queue_keys(r.keys);
        // Longer than the three text lines can hold. Lines break between words: "PLEASE CONFIRM
        // THE" has 18 characters, and "TOTAL" would no longer fit into 20.
        answer a = confirm(l, "PLEASE CONFIRM THE TOTAL AMOUNT OF THIS SALE BEFORE WE GO ON WITH IT NOW");
        EXPECT_EQ(a.result, r.result) << r.name;
        EXPECT_EQ(val(a, "confirmed"), r.confirmed) << r.name;
        EXPECT_EQ(val(a, "error"), r.error) << r.name;
        auto reqs = reqs_from(l, n);
        // 70+ characters: the first three lines of 20 and the key line.
        EXPECT_EQ(count_prefix(reqs, line_cmd(0, "PLEASE CONFIRM THE")), 1u) << r.name;
        EXPECT_EQ(count_prefix(reqs, line_cmd(3, "F1-YES         NO-F3")), 1u) << r.name;
        // One listen for each key taken: the row with TO, F2 and F3 needs three.
        EXPECT_EQ(count_prefix(reqs, "75460B"), r.keys.size()) << r.name;
        // Every key ended the listening: the cleanup's stop sends nothing.
        EXPECT_EQ(count_prefix(reqs, "754609"), 0u) << r.name;
        // Cleanups on every outcome: screen cleared, passthrough off.
        EXPECT_EQ(count_prefix(reqs, "8A4601FF"), 1u) << r.name;
        EXPECT_EQ(reqs.back(), k_pt_off) << r.name;
        EXPECT_FALSE(l.rd->passthrough()) << r.name;
    }
}

TEST(SpectrumPinpad, ConfirmationTimesOutAfterTenMinutes)
{
    testclock   tc;
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto fut = std::async(std::launch::async, [&l] { return confirm(l, "OK?"); });
    ASSERT_TRUE(l.rd->wait_command("75460B", 1, 10000));
    ASSERT_TRUE(l.wait_state("Waiting for function key press", 10000));
    // 600000 ms is the ten minutes of the test's name. The state was awaited first, so the driver
    // is already listening when the clock jumps.
    ASSERT_TRUE(l.advance(&QX_spectrum_pro_data_t::overall_timer, 600000));
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(val(a, "error"), "timeout");
    auto reqs = l.rd->requests();
    EXPECT_EQ(count_prefix(reqs, "754609"), 2u); // once at open, once in the cleanup
    EXPECT_EQ(reqs.back(), k_pt_off);
}

// The three entry lines and the key line of each menu screen shown.
std::vector<std::vector<std::string>> menu_screens(const std::vector<std::string> &reqs)
{
    std::vector<std::vector<std::string>> out;
    for (const auto &r : reqs) {
        if (r.compare(0, 6, "8A4626") != 0)
            continue;
        // After the 6 characters of the command come 2 hex digits of the line number, and the text
        // starts at character 8.
        int n = std::stoi(r.substr(6, 2), nullptr, 16);
        if (n == 0)
            out.emplace_back();
        if (!out.empty())
            out.back().push_back(unhex(r.substr(8)));
    }
    return out;
}

TEST(SpectrumPinpad, MenuOfFiveScrollsToTheLastEntry)
{
    pinpad_lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.rd->requests().size();
    // Five times down and one select. The menu has five entries, so the fourth F2 reaches the last
    // one and the fifth has nowhere to go.
    l.rd->pinpad().queue_keys({"F2", "F2", "F2", "F2", "F2", "F3"});
    // 31 is 11111 in binary and offers five classes. The answer 16 is the highest of these bits,
    // which belongs to the last entry.
    answer a = op(l, [&](recorder &r) { return QX_dev_cardclass(l.dev, 31, recorder::cb, &r); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "cardclass"), "16");
    auto screens = menu_screens(reqs_from(l, n));
    ASSERT_EQ(screens.size(), 6u);
    using v = std::vector<std::string>;
    // The star marks the current entry. UP is missing on the first entry and DOWN on the last, so
    // the key line shows only what is possible.
    EXPECT_EQ(screens[0], (v{"* CREDIT", "  DEBIT", "  EBT CASH", "       DOWN   SELECT"}));
    EXPECT_EQ(screens[1], (v{"  CREDIT", "* DEBIT", "  EBT CASH", "UP     DOWN   SELECT"}));
    // Three entries are visible at a time. With the mark on the fifth entry the window shows
    // entries 3 to 5.
    EXPECT_EQ(screens[4], (v{"  EBT CASH", "  EBT FOOD", "* GIFT", "UP            SELECT"}));
    EXPECT_EQ(screens[5], screens[4]); // the fifth F2 changes nothing, listening goes on
    // Each of the six keys ended one listen, including the F2 that moved nothing.
    EXPECT_EQ(count_prefix(reqs_from(l, n), "75460B"), 6u);
}

TEST(SpectrumPinpad, CardClassWithoutPinSupportNeedsNoMenu)
{
    struct row {
        bool        connected;
        uint32_t    classes;
        QX_result_t result;
        const char *cardclass;
    };
    // Without a paired PIN pad there is no menu, so one class is picked from the mask: 3 and even
    // 2 alone give 1, 16 gives itself, and an empty mask is refused.
    for (const row &r : std::vector<row>{{false, 3, QX_RESULT_SUCCESS, "1"},
                                         {false, 2, QX_RESULT_SUCCESS, "1"},
                                         {true, 2, QX_RESULT_SUCCESS, "1"}, // connected, not paired
                                         {false, 16, QX_RESULT_SUCCESS, "16"},
                                         {false, 0, QX_RESULT_INVALIDUSE, "<none>"}}) {
        lane l;
        l.rd->set_pinpad(r.connected, false);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t n = l.rd->requests().size();
        answer a = op(l, [&](recorder &rc) { return QX_dev_cardclass(l.dev, r.classes, recorder::cb, &rc); });
        EXPECT_EQ(a.result, r.result) << r.classes;
        EXPECT_EQ(val(a, "cardclass"), r.cardclass) << r.classes;
        // The answer comes without a single request to the reader.
        EXPECT_TRUE(reqs_from(l, n).empty()) << r.classes;
    }
}

TEST(SpectrumPinpad, CashbackMenuKeepsEveryValueWhole)
{
    load_ptr ld;
    // Set before the lane is built with this load, so the configured choices are there from the
    // open on.
    QX_load_set_configfield(ld.p, QX_LOAD_CONFIG_CASHBACK, "5|10|20");
    pinpad_lane l(true, ld.p);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.rd->requests().size();
    l.rd->pinpad().queue_keys({"F2", "F3"});
    answer a = op(l, [&](recorder &r) { return QX_dev_select_amount(l.dev, 2, 1, 5000, recorder::cb, &r); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    // The configured values are whole currency units and the answer is in cents: F2 moved the mark
    // from 5 to 10, which comes back as 1000.
    EXPECT_EQ(val(a, "amount"), "1000");
    auto screens = menu_screens(reqs_from(l, n));
    ASSERT_FALSE(screens.empty());
    using v = std::vector<std::string>;
    // A line has 20 characters, 2 for the mark and 18 for the entry. The heading gives way to the
    // value: $5 leaves room for 14 of its characters, $10 for 13.
    EXPECT_EQ(screens[0], (v{"* CASHBACK AMOUN: $5", "  CASHBACK AMOU: $10", "  CASHBACK AMOU: $20",
                             "       DOWN   SELECT"}));
}

// The value is never cut, only the heading. "TIP PERCENT: 15 %" fits whole with 17 characters. For
// 20 % the suffix takes 6 of the 18, and the 12 left, "POURCENTAGE ", lose their trailing space.
// The 18-digit value uses up everything, so no heading remains and the text runs past 18.
TEST(SpectrumPinpad, AmountEntryTexts)
{
    struct row {
        const char *heading;
        uint32_t    kind;
        uint64_t    value;
        const char *want;
    };
    for (const row &r : std::vector<row>{{"CASHBACK AMOUNT", 2, 10, "CASHBACK AMOU: $10"},
                                         {"CASHBACK AMOUNT", 2, 5, "CASHBACK AMOUN: $5"},
                                         {"CASHBACK AMOUNT", 2, 1000, "CASHBACK AM: $1000"},
                                         {"TIP PERCENT", 1, 15, "TIP PERCENT: 15 %"},
                                         {"POURCENTAGE DU POURBOIRE", 1, 20, "POURCENTAGE: 20 %"},
                                         {"CASHBACK AMOUNT", 2, 123456789012345678ULL, ": $123456789012345678"}}) {
        char *e = QX_spectrum_pro_amount_entry(r.heading, r.kind, r.value, 18);
        // Has to stop the test here, since building a std::string from null is not allowed.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e), r.want);
        // The text is allocated for the caller, who frees it with M_free.
        M_free(e);
    }
    EXPECT_EQ(QX_spectrum_pro_amount_entry("X", 3, 1, 18), nullptr);
}

// ---- firmware ----

answer upload(lane &l, const std::string &data, const char *name)
{
    // `data` is passed as pointer and size, so images may contain zero bytes. It stays alive
    // during the whole upload because op() returns only with the answer.
    return op(l, [&](recorder &r) {
        return QX_dev_upload_file_data(l.dev, reinterpret_cast<const unsigned char *>(data.data()), data.size(), name,
                                       recorder::cb, &r);
    });
}

// The file name decides the target and the start command's name; the size decides the blocks. The
// first block has 256 bytes and the following ones up to 4096, so 4353 bytes go out as 256, 4096
// and 1. An image of only 256 bytes has nothing after its first block and is refused.
TEST(SpectrumFirmware, ReaderImages)
{
    struct row {
        const char              *name;
        size_t                   size;
        const char              *file;
        QX_result_t              result;
        const char              *error;
        std::vector<std::string> log;
    };
    const std::vector<row> rows = {
        {"256 bytes", 256, "SP K21 APP V1.00.000.BIN", QX_RESULT_INVALIDUSE,
         "invalid firmware file, file is partial or empty", {}},
        {"257 bytes", 257, "SP K21 APP V1.00.000.BIN", QX_RESULT_SUCCESS, "<none>",
         {"72 start SP K21 APP V1.00.000 257", "72 block 0 256", "72 block 1 1", "72 finish"}},
        {"maxq, lower case", 4096 + 256 + 1, "sp max app v1.00.000.bin", QX_RESULT_SUCCESS, "<none>",
         {"76 start SP MAX APP V1.00.000 4353", "76 block 0 256", "76 block 1 4096", "76 block 2 1", "76 finish"}},
        {"no .BIN", 300, "SP K21 APP V2", QX_RESULT_SUCCESS, "<none>",
         {"72 start  300", "72 block 0 256", "72 block 1 44", "72 finish"}},
        {"other name", 300, "FIRMWARE.BIN", QX_RESULT_INVALIDUSE,
         "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] is K21 or MAX", {}},
    };
    testclock tc; // the 1500 ms after the finish passes on the test clock
    for (const row &r : rows) {
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t      n    = l.rd->requests().size();
        std::string data(r.size, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>(i * 7);
        answer a = upload(l, data, r.file);
        EXPECT_EQ(a.result, r.result) << r.name << ": " << val(a, "error");
        EXPECT_EQ(val(a, "error"), r.error) << r.name;
        // The simulated reader's own record of the update, which is empty for the refused rows.
        EXPECT_EQ(l.rd->fw_log(), r.log) << r.name;
        // A bad image or name must be found before the first request, so the reader is never left
        // in the middle of an update.
        if (r.log.empty()) {
            EXPECT_TRUE(reqs_from(l, n).empty()) << r.name;
        }
    }
    // The start command, byte for byte, and the block numbering in the log.
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t n = l.rd->requests().size();
    ASSERT_EQ(upload(l, std::string(257, 'A'), "SP K21 APP V1.00.000.BIN").result, QX_RESULT_SUCCESS);
    auto reqs = reqs_from(l, n);
    ASSERT_FALSE(reqs.empty());
    // After the command, 1400 is the name's length of 20, low byte first. The name follows without
    // its .BIN, and the last four bytes are the image size in the same order: 01010000 is 257.
    EXPECT_EQ(reqs[0], "7246802100" "1400" + hex("SP K21 APP V1.00.000") + "01000000000400" "01010000");
    std::string log = l.log();
    EXPECT_NE(log.find("Updating firmware for K21 Hub (Spectrum Pro)"), std::string::npos);
    // The number after "of" is the last block's index and not the count: two blocks are logged as
    // 0 of 1 and 1 of 1.
    EXPECT_NE(log.find("Sending firmware data block 0 of 1"), std::string::npos);
    EXPECT_NE(log.find("Sending firmware data block 1 of 1"), std::string::npos);
}

TEST(SpectrumFirmware, ReaderVerdictsEndTheUpdate)
{
    struct row {
        const char *name;
        const char *cmd;
        // Which occurrence of the command is answered with the NAK. The 5000 bytes go out as 256,
        // 4096 and 648, so the second of three blocks fails and the finish must not be sent.
        size_t      nth;
        bool        finish_sent;
    };
    testclock tc;
    for (const row &r : std::vector<row>{{"second block", "724681", 2, false}, {"finish", "724682", 1, true}}) {
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        // Four NAKs cover the first copy and its three resends. With fewer, a resend would be
        // accepted and the update would go on.
        l.rd->fail_at(r.cmd, r.nth, reader::nak(0x9056), 4); // and the three resends
        answer a = upload(l, std::string(5000, 'B'), "SP K21 APP V1.00.000.BIN");
        EXPECT_EQ(a.result, QX_RESULT_GENERICFAIL) << r.name;
        EXPECT_NE(val(a, "error").find("Firmware download failed"), std::string::npos) << r.name << val(a, "error");
        EXPECT_EQ(l.rd->count("724682") != 0, r.finish_sent) << r.name;
    }
}

// A SmartPIN L100 image of 832 + data bytes.
std::string l100_image(size_t data, const std::string &version = "Version 1.04.002",
                       const std::string &device = "SmartPIN L100 (US)")
{
    // The filler runs from 0x30 to 0x6C, so it never contains the bytes 01 and 02 that introduce
    // the version and the device name.
    std::string f(832 + data, '\0');
    for (size_t i = 0; i < f.size(); i++)
        f[i] = static_cast<char>(0x30 + i % 61);
    // High byte first in the image, while the block requests carry the address low byte first:
    // 0x00012000 shows up as 00200100 in the expected blocks, and the next 1024 bytes go to
    // 00240100.
    f[18] = '\x00', f[19] = '\x01', f[20] = '\x20', f[21] = '\x00'; // load address 0x00012000
    // Two fields, each with a marker, one length byte and its text. "Version 1.04.002" has 16
    // characters and gives 01 10 before it. With one length byte a text can have at most 255
    // characters.
    std::string hdr = "\x01" + std::string(1, static_cast<char>(version.size())) + version + "\x02" +
                      std::string(1, static_cast<char>(device.size())) + device;
    // Replaces as many bytes as it inserts, so the image keeps its size of 832 + data.
    f.replace(64, hdr.size(), hdr);
    return f;
}

TEST(SpectrumFirmware, PinpadImages)
{
    struct row {
        const char              *name;
        std::string              file;
        uint16_t                 block;
        // A text here replaces the whole status response; empty means a valid one that reports
        // `block` as its size.
        std::string              status; // "" : a good one with the block size
        const char              *nak_at; // a block prefix answered NAK, or nullptr
        uint16_t                 nak;
        QX_result_t              result;
        const char              *error;
        // Blocks the simulated PIN pad accepted, as address and size. A block answered with a NAK
        // is not among them, so the list ends just before it.
        std::vector<std::string> blocks;
        // False where the image alone shows the fault. A block size that does not divide the data
        // is known only from the bootloader's status, so that row has already used passthrough.
        bool                     passthrough_used;
    };
    const std::vector<row> rows = {
        {"1855 bytes", l100_image(1023), 1024, "", nullptr, 0, QX_RESULT_INVALIDUSE,
         "invalid firmware file, file is truncated or wrong format", {}, false},
        {"1856 bytes", l100_image(1024), 1024, "", nullptr, 0, QX_RESULT_SUCCESS, "<none>",
         {"00000000:256", "01000000:256", "00200100:1024", "FFFFFFFF:256"}, true},
        {"two data blocks", l100_image(2048), 1024, "", nullptr, 0, QX_RESULT_SUCCESS, "<none>",
         {"00000000:256", "01000000:256", "00200100:1024", "00240100:1024", "FFFFFFFF:256"}, true},
        {"other device", l100_image(1024, "Version 1", "MiniSmart II"), 1024, "", nullptr, 0, QX_RESULT_INVALIDUSE,
         "invalid firmware file, device name was 'MiniSmart II', expected 'SmartPIN L100'", {}, false},
        {"no version", l100_image(1024, "Ver 1"), 1024, "", nullptr, 0, QX_RESULT_INVALIDUSE,
         "invalid firmware file, couldn't read firmware version", {}, false},
        {"block size not dividing the data", l100_image(3072), 2048, "", nullptr, 0, QX_RESULT_DEVICE_ERROR,
         "firmware data (3072 bytes) is not a whole number of bootloader blocks of 2048 bytes", {}, true},
        {"status of 27 bytes", l100_image(1024), 1024, sim::l100::bootloader_status(1024).substr(0, 27), nullptr, 0,
         QX_RESULT_DEVICE_ERROR,
         "Incorrect bootloader status response (the switch to bootloader mode earlier may have failed).", {}, true},
        {"NAK 5036 at the footer", l100_image(1024), 1024, "", "42FFFFFFFF", 0x5036, QX_RESULT_GENERICFAIL,
         "receive send block ack failed: [Bootloader] Firmware checksum mismatch",
         {"00000000:256", "01000000:256", "00200100:1024"}, true},
        {"NAK 5038 at a data block", l100_image(1024), 1024, "", "4200200100", 0x5038, QX_RESULT_GENERICFAIL,
         "receive send block ack failed: [Bootloader] Encryption mode error (no firmware key loaded, only plaintext "
         "upgrades allowed)",
         {"00000000:256", "01000000:256"}, true},
    };
    testclock tc;
    for (const row &r : rows) {
        pinpad_lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t n = l.rd->requests().size();
        l.rd->pinpad().set_status(r.status.empty() ? sim::l100::bootloader_status(r.block) : r.status);
        // The same four NAKs as for the reader: one for the block and three for its resends.
        if (r.nak_at != nullptr)
            l.rd->fail_at(r.nak_at, 1, reader::nak(r.nak), 4);
        answer a = upload(l, r.file, "l100_app");
        EXPECT_EQ(a.result, r.result) << r.name;
        EXPECT_EQ(val(a, "error"), r.error) << r.name;
        EXPECT_EQ(l.rd->pinpad().blocks(), r.blocks) << r.name;
        auto reqs = reqs_from(l, n);
        if (!r.passthrough_used) {
            EXPECT_TRUE(reqs.empty()) << r.name; // refused before anything was sent
        } else {
            EXPECT_EQ(reqs.front(), k_pt_on) << r.name;
            // Passthrough is switched off again after a failed update too, so the reader answers
            // for itself afterwards.
            EXPECT_EQ(reqs.back(), k_pt_off) << r.name;
        }
    }
    lane none; // no PIN pad: refused at the slot
    ASSERT_EQ(none.open().result, QX_RESULT_SUCCESS);
    // The image is a valid one, so the refusal can only come from the PIN pad not being there.
    EXPECT_EQ(upload(none, l100_image(1024), "L100_App").result, QX_RESULT_FUNCNOTSUPPORTED);
}

} // namespace
