// The "PAX" link layer against the simulated terminal: resends on the test
// clock, packets, a reply interrupted by another command's packet, junk and
// the cancel that is never held back.
#include "devices/drivers/support_pax_lane.hpp"

using namespace paxlane;

namespace {

std::unique_ptr<lane> opened(conn c = conn::serial)
{
    auto l = std::make_unique<lane>(c);
    EXPECT_EQ(l->open().result, QX_RESULT_SUCCESS);
    return l;
}

size_t count(const std::vector<std::string> &v, const std::string &s)
{
    size_t n = 0;
    for (const auto &x : v)
        n += x == s ? 1 : 0;
    return n;
}

} // namespace

// Silence after a request: five resends 3 s apart, then TIMEOUT at once; a
// later request to the still silent terminal gets its own five resends
// (TIMEOUT at 15 s, not at its 600 s operation time-out).
TEST(PaxLayer, SilenceResendsThenTimesOutForEachRequest)
{
    testclock tc;
    recorder  recs[2];
    auto      l = opened();
    l->term->peer().silence(true);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        size_t    frames = l->term->peer().frames().size();
        recorder &r      = recs[round];
        l->run_op_async(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "Sure?", "", 1, 100); }, r);
        ASSERT_TRUE(l->wait_frames(frames + 1));
        ASSERT_TRUE(l->timeout_armed());
        uint64_t start = M_event_testclock_now_ms();
        for (int i = 1; i <= 5; i++) {
            M_event_testclock_advance(3000);
            ASSERT_TRUE(l->wait_frames(frames + 1 + static_cast<size_t>(i))) << i;
            stub::on_loop([] {}); // the resend's timer callback has finished (its timer is set again)
        }
        // The fifth resend leaves the operation 1 ms.
        ASSERT_TRUE(l->advance_timeout(1));
        answer a = lane::wait(r);
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(M_event_testclock_now_ms() - start, 15001u);
        // Nothing more went out: the request and its five resends.
        EXPECT_EQ(l->term->peer().frames().size(), frames + 6);
    }
    l->term->peer().silence(false); // the terminal answers the close
    M_event_testclock_disable();    // the close runs on real time
}

// A NAK brings the request again at once; a reply in two packets reaches the
// flow as one text.
TEST(PaxLayer, NakResendAndPackets)
{
    auto l = opened();
    l->term->peer().nak_frames(1);
    l->term->set_packets("A03", 2);
    l->term->script_reply("A02", {"000000", "OK", {"PART-ONE-AND-PART-TWO"}});
    answer a = l->run_op(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "loadid"), "PART-ONE-AND-PART-TWO");
    EXPECT_EQ(count(l->term->peer().frames(), sim::pax::request("A02", std::string("1\x1CTrailer") + std::string(5, 0x1C))),
              2u);
    EXPECT_NE(l->log().find("PAX IO Layer: NAK!"), std::string::npos);
}

// Junk before a frame answers nothing: the request is still resent.
TEST(PaxLayer, JunkIsNoAnswer)
{
    testclock tc;
    recorder  r;
    auto      l = opened();
    l->term->peer().silence(true);
    size_t frames = l->term->peer().frames().size();
    l->run_op_async(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); }, r);
    ASSERT_TRUE(l->wait_frames(frames + 1));
    ASSERT_TRUE(l->timeout_armed());
    l->term->peer().silence(false).call([](sim::dev_peer &p) { p.write_raw("garbage"); });
    for (int i = 0; i < 400 && l->log().find("Unexpected data was dropped (7 bytes)") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(l->log().find("Unexpected data was dropped (7 bytes)"), std::string::npos);
    M_event_testclock_advance(3000);
    ASSERT_TRUE(l->wait_frames(frames + 2)); // resent after the junk
    answer a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    M_event_testclock_disable();
}

// Another command's packet in the middle of a reply: the incomplete reply is
// dropped (never handed up), the other packet is taken, and the flow goes on
// waiting for its own reply.
TEST(PaxLayer, InterruptedReplyIsNotHandedUp)
{
    recorder r;
    auto     l = opened();
    l->term->set_packets("A03", 2);
    l->term->script_reply("A02", {"000000", "OK", {"FIRSTHALF-SECONDHALF"}});
    l->term->interleave("A03", sim::pax::packet(true, "A11", "000000\x1COK\x1C"));
    l->run_op_async(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); }, r);
    ASSERT_TRUE(l->wait_requests(4));
    for (int i = 0; i < 500 && l->log().find("Received unexpected response command 'A11'") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(l->log().find("Incomplete reply 'A03' dropped"), std::string::npos) << l->log();
    EXPECT_TRUE(r.copy().empty()); // no half reply reached the flow
    // The terminal sends the reply again, whole.
    l->term->peer().write_frame(sim::pax::packet(true, "A03", "000000\x1COK\x1CWHOLE\x1C"));
    l->term->peer().write_raw("\x04");
    answer a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(val(a, "loadid"), "WHOLE");
}

// A cancel while a reply is owed: "A14" goes out at once (not held back
// behind the request), once, and the clean-up waits for the terminal's
// answer.
TEST(PaxLayer, CancelWhileAReplyIsOwed)
{
    testclock tc;
    recorder  r;
    recorder  c;
    auto      l = opened();
    l->term->hold("A56");
    l->run_op_async(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "Sure?", "", 1, 100); }, r);
    ASSERT_TRUE(l->wait_requests(4));
    ASSERT_EQ(QX_cancel(l->dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    answer a = lane::wait(r);
    EXPECT_NE(a.result, QX_RESULT_SUCCESS);
    auto cmds = l->commands();
    EXPECT_EQ(count(cmds, "A14"), 2u) << "one at open, one for the cancel";
    EXPECT_EQ(cmds.back(), "A14");
    M_event_testclock_disable();
}

// A request waits for the EOT that ends the exchange before it (serial):
// with the EOT withheld the next request stays back until it comes.
TEST(PaxLayer, RequestWaitsForThePreviousEot)
{
    recorder r1;
    recorder r2;
    auto     l = opened();
    l->term->set_withhold_eot(true);
    l->run_op_async(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "ONE"); }, r1);
    EXPECT_EQ(lane::wait(r1).result, QX_RESULT_SUCCESS);
    size_t before = l->term->requests().size();
    l->term->set_withhold_eot(false);
    l->run_op_async(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); }, r2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(l->term->requests().size(), before); // held back
    l->term->peer().write_raw("\x04");
    EXPECT_EQ(lane::wait(r2).result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l->commands().back(), "A02");
}

// Cancelled with nothing outstanding, the clean-up sends nothing; with a
// reply owed to a terminal that then stays silent, "A14" goes out once and
// the operation ends 5000 ms later.
TEST(PaxLayer, CancelCleanupBounds)
{
    testclock tc;
    recorder  r;
    recorder  c;
    auto      l = opened();
    l->term->peer().silence(true);
    size_t before = l->term->peer().frames().size();
    l->run_op_async(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "Sure?", "", 1, 100); }, r);
    ASSERT_TRUE(l->timeout_armed());
    // The confirm's frame reaches the peer's thread in its own time.
    ASSERT_TRUE(l->wait_frames(before + 1));
    size_t frames = before + 1;
    ASSERT_EQ(QX_cancel(l->dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    ASSERT_TRUE(l->wait_frames(frames + 1));
    EXPECT_EQ(l->term->peer().frames().back(), sim::pax::request("A14"));
    uint64_t start = M_event_testclock_now_ms();
    ASSERT_TRUE(l->advance_timeout(5000));
    answer a = lane::wait(r);
    EXPECT_NE(a.result, QX_RESULT_SUCCESS);
    EXPECT_EQ(M_event_testclock_now_ms() - start, 5000u);
    EXPECT_EQ(l->term->peer().frames().size(), frames + 1); // one cancel, no resend of it
    l->term->peer().silence(false);
    M_event_testclock_disable();
}

// On IP the terminal ends each exchange with the EOT and hangs up. Requests
// made before that close reaches the host (here the reset's cancel and its
// clear screen, right after a display), also before the EOT came, wait for
// it and go out on the next connection: written to the connection being
// closed they would be lost and the operation would wait for its time-out.
TEST(PaxLayer, RequestsAfterTheReplyWaitForTheHangUp)
{
    struct delays {
        int close_ms;
        int eot_ms;
    };
    const delays k_cases[] = {{0, 0}, {150, 0}, {150, 100}};
    testclock    tc;
    recorder     rs[3]; // outlive the lane: a lost request's operation ends with it
    auto         l = opened(conn::tcp);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(::testing::Message() << "close " << k_cases[i].close_ms << " ms, EOT " << k_cases[i].eot_ms << " ms");
        l->term->set_close_delay(k_cases[i].close_ms, k_cases[i].eot_ms);
        EXPECT_EQ(l->run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "ONE"); }).result,
                  QX_RESULT_SUCCESS);
        size_t    before = l->term->requests().size();
        recorder &r      = rs[i];
        l->run_op_async(43, [](QX_dev_t *d) { return d->funcs.reset_state(d); }, r);
        ASSERT_TRUE(r.wait(1, 5000)) << "the reset's requests were lost";
        EXPECT_EQ(r.copy().back().result, QX_RESULT_SUCCESS);
        auto cmds = l->commands();
        EXPECT_EQ(std::vector<std::string>(cmds.begin() + static_cast<long>(before), cmds.end()),
                  (std::vector<std::string>{"A14", "A16"}));
    }
    l->term->set_close_delay(0);
    M_event_testclock_disable();
}
