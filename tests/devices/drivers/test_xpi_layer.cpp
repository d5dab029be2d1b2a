// The "XPI" layer under the real driver, against the simulated PIN pad over
// loopback TCP: exact frames, ACK-only commands, length-prefixed replies cut
// anywhere, the out-of-band S00, NAKs and bad LRCs, resends and silence on
// the test clock, lost lines, and what the log shows of dropped bytes.
#include "devices/drivers/support_xpi_lane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using stub::recorder;
using xpilane::frame;
using xpilane::lane;
using xpilane::val;

// One exchange as a test machine: the body to send, what ends it.
struct exchange {
    std::string              body;
    std::string              expect;   // reply command; empty with ack_only
    bool                     ack_only = false;
    bool                     emv      = false; // judged by the card-entry reply table
    uint64_t                 timeout  = 5000;
    std::vector<std::string> deliveries; // read parser contents at each run, hex
};
exchange *g_ex = nullptr;

std::string hex(const unsigned char *b, size_t n)
{
    static const char *d = "0123456789ABCDEF";
    std::string        o;
    for (size_t i = 0; i < n; i++) {
        o += d[b[i] >> 4];
        o += d[b[i] & 15];
    }
    return o;
}

M_state_machine_status_t ex_send(void *data, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(g_ex->body.data()), g_ex->body.size());
    QX_dev_start_timeout(dev, g_ex->timeout);
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t ex_recv(void *data, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    if (M_parser_len(dev->read_parser) != 0)
        g_ex->deliveries.push_back(hex(M_parser_peek(dev->read_parser), M_parser_len(dev->read_parser)));
    if (g_ex->ack_only) {
        if (!QX_dev_xpi_get_ack(dev))
            return M_STATE_MACHINE_STATUS_WAIT;
        QX_dev_stop_timeout(dev);
        return M_STATE_MACHINE_STATUS_NEXT;
    }
    if (g_ex->emv) {
        M_parser_t *p    = nullptr;
        int64_t     code = -1;
        auto        st   = QX_dev_xpi_response_emv(dev, &code, &p, g_ex->expect.c_str());
        if (p != nullptr) {
            if (dev->result_dict == nullptr)
                dev->result_dict = M_hash_dict_create(8, 75, 0);
            M_hash_dict_insert(dev->result_dict, "reply", hex(M_parser_peek(p), M_parser_len(p)).c_str());
            M_parser_destroy(p);
        }
        return st;
    }
    M_parser_t *p = QX_dev_xpi_get_response(dev, g_ex->expect.c_str());
    if (p == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    QX_dev_stop_timeout(dev);
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, "reply", hex(M_parser_peek(p), M_parser_len(p)).c_str());
    M_parser_destroy(p);
    return M_STATE_MACHINE_STATUS_NEXT;
}

QX_result_t install_exchange(QX_dev_t *dev)
{
    M_state_machine_t *m = M_state_machine_create(0, "Exchange", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "Sending", ex_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Receiving", ex_recv, nullptr, nullptr);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

struct XpiLayer : ::testing::Test {
    lane     l;
    exchange ex;
    void     SetUp() override
    {
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        g_ex = &ex;
    }
    void TearDown() override { g_ex = nullptr; }
    stub::answer run() { return l.run_op(35, install_exchange); }
    void         run_async(recorder &r) { l.run_op_async(35, install_exchange, r); }
    size_t       frames_of(const std::string &body)
    {
        size_t n = 0;
        for (const auto &f : l.term->peer().frames())
            n += f == body ? 1 : 0;
        return n;
    }
    QX_xpi_msg_state_t state()
    {
        QX_xpi_msg_state_t s = QX_XPI_MSG_STATE_NONE;
        stub::on_loop([&] { s = QX_xpi_layer_state(l.dev->io); });
        return s;
    }
};

TEST_F(XpiLayer, FramesAndTheLengthFieldGoOutExactly)
{
    // The request's own length field holds 0x03; the terminal reads it by
    // the length.
    std::string data("\x03\x02\x03", 3);
    ex.body   = std::string("C30\x00\x03", 5) + data;
    ex.expect = "C31";
    ex.emv    = true;
    l.term->script_reply("C30", sim::xpi::len_reply("C31", "00", std::string("\x9F\x03\x01\x03", 4)));
    auto a = run();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "reply"), "00049F030103");
    EXPECT_NE(l.term->peer().raw().find(frame(ex.body)), std::string::npos);
    auto reqs = l.term->requests("C30");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].data, std::string("\x00\x03", 2) + data);
}

TEST_F(XpiLayer, LengthPrefixedRepliesSplitAtEveryByteAreReadWhole)
{
    // Length and data hold 0x03 (length 0x0303); every byte arrives alone.
    std::string data(0x0303, 'A');
    data[0] = '\x03';
    data[5] = '\x03';
    data.back() = '\x03';
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"C30", "C31"}, {"C32", "C33"}, {"C34", "C34"}, {"C36", "C36"}};
    for (const auto &pr : pairs) {
        SCOPED_TRACE(pr.second);
        std::string reply = sim::xpi::len_reply(pr.second, "00", data);
        // The first 12 bytes one by one, then the rest.
        l.term->split_next_reply({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 3);
        l.term->script_reply(pr.first, reply);
        ex.body   = pr.first + std::string("\x00\x00", 2);
        ex.expect = pr.second;
        ex.emv    = true;
        auto a    = run();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(val(a, "reply").size(), (2 + data.size()) * 2);
        EXPECT_EQ(frames_of(ex.body), 1u); // no resend
        size_t naks = 0;
        for (const auto &e : l.term->peer().events())
            naks += e.kind == sim::dev_peer::event::nak ? 1 : 0;
        EXPECT_EQ(naks, 0u) << l.log(); // read whole the first time
    }
    // A short answer ("C31" EOT) is read at once.
    l.term->script_reply("C30", std::string("C31\x04", 4));
    l.term->split_next_reply({1, 1, 1, 1, 1, 1}, 3);
    ex.body   = std::string("C30\x00\x00", 5);
    ex.expect = "C31";
    auto a    = run();
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
    EXPECT_EQ(val(a, "error"), "Canceled");
}

TEST_F(XpiLayer, AckCompletesAckOnlyCommandsOnly)
{
    ex.body     = "S14HELLO";
    ex.ack_only = true;
    EXPECT_EQ(run().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(state(), QX_XPI_MSG_STATE_NONE);

    // S11: the ACK alone leaves the exchange waiting for the reply frame.
    l.term->hold("000");
    ex.deliveries.clear();
    ex.body = "S11OK?";
    recorder r;
    run_async(r);
    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD; }));
    EXPECT_TRUE(r.copy().empty());
    EXPECT_TRUE(ex.deliveries.empty());
    l.term->release();
    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
    // The reply frame was read (and ACKed), not taken for the ACK-only end.
    ASSERT_EQ(ex.deliveries.size(), 1u);
    EXPECT_EQ(ex.deliveries[0], "3030303030");
    stub::on_loop([&] { QX_cancel_sm(l.dev); });
    l.wait(r);
}

TEST_F(XpiLayer, CancelGoesOutOfBandAndItsAckArrivesAlone)
{
    // A card entry that the terminal keeps open; its cancel answer is held.
    l.term->hold("C31");
    ex.body   = std::string("C30\x00\x00", 5);
    ex.expect = "C31";
    ex.emv    = true;
    ex.timeout = 60000;
    recorder r;
    run_async(r);
    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD; }));
    size_t before = l.term->requests().size();
    stub::on_loop([&] { QX_dev_xpi_add_message_str(l.dev, "S00", "200", false); });
    ASSERT_TRUE(l.wait_requests(before + 1));
    EXPECT_EQ(l.term->requests().back().cmd, "S00");
    ASSERT_TRUE(l.until([&] { return !g_ex->deliveries.empty(); }));
    EXPECT_EQ(ex.deliveries[0], "06"); // the lone ACK
    EXPECT_EQ(state(), QX_XPI_MSG_STATE_ACK_RCVD); // the C30 exchange goes on
    EXPECT_TRUE(r.copy().empty());
    l.term->release();
    auto a = l.wait(r);
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
}

TEST_F(XpiLayer, BadLrcIsNakedAndTheResentReplyRead)
{
    l.term->peer().bad_lrc_next(1);
    ex.body   = "S11OK?";
    ex.expect = "";
    auto a    = run();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(val(a, "reply"), "3030303030");
    size_t naks = 0;
    for (const auto &e : l.term->peer().events())
        naks += e.kind == sim::dev_peer::event::nak ? 1 : 0;
    EXPECT_EQ(naks, 1u);
    // The log names the dropped frame's command and length, never its bytes.
    std::string log = l.log();
    EXPECT_NE(log.find("Invalid LRC"), std::string::npos);
    EXPECT_NE(log.find("dump: command '000', 7 bytes"), std::string::npos);
}

TEST_F(XpiLayer, NakBringsAResend)
{
    l.term->peer().nak_frames(2);
    ex.body   = "S11OK?";
    ex.expect = "";
    EXPECT_EQ(run().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(frames_of("S11OK?"), 3u);
}

TEST_F(XpiLayer, SilenceEndsAfterTheSixthTransmissionAndTheNextRequestIsResentAgain)
{
    xpilane::testclock clock;
    l.term->peer().silence(true);
    ex.body    = "S11ONE";
    ex.expect  = "";
    ex.timeout = 600000;
    recorder r;
    run_async(r);
    for (int i = 1; i <= 6; i++) {
        ASSERT_TRUE(l.until([&] { return frames_of("S11ONE") >= static_cast<size_t>(i); })) << i;
        if (i < 6) {
            M_event_testclock_advance(3000);
        }
    }
    M_event_testclock_advance(10);
    auto a = l.wait(r);
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(frames_of("S11ONE"), 6u);
    EXPECT_EQ(state(), QX_XPI_MSG_STATE_NONE); // the dead exchange does not hold the next one

    // A new request gets resends of its own.
    ex.body = "S11TWO";
    recorder r2;
    run_async(r2);
    bool sent = l.until([&] { return frames_of("S11TWO") == 1; }, 2000);
    EXPECT_TRUE(sent) << "the dead exchange held the next request back";
    M_event_testclock_advance(3000);
    bool resent = sent && l.until([&] { return frames_of("S11TWO") == 2; }, 2000);
    EXPECT_TRUE(resent);
    l.term->peer().silence(false);
    M_event_testclock_advance(resent ? 3000 : 600000);
    auto b = l.wait(r2);
    EXPECT_EQ(b.result, resent ? QX_RESULT_SUCCESS : QX_RESULT_TIMEOUT) << val(b, "error");
}

TEST_F(XpiLayer, LostLineWhileAReplyIsAwaitedEndsTheOperation)
{
    l.term->hold("000");
    ex.body   = "S11OK?";
    ex.expect = "";
    ex.timeout = 600000;
    recorder r;
    run_async(r);
    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD; }));
    l.term->peer().call([](sim::dev_peer &p) { p.link().drop(); });
    if (!r.wait(1, 5000)) {
        ADD_FAILURE() << "the operation went on waiting for a reply the lost line took";
        stub::on_loop([&] { QX_cancel_sm(l.dev); });
    }
    auto a = l.wait(r);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_DISCONNECTED);
    EXPECT_EQ(val(a, "error"), "Device unexpectedly disconnected");
}

TEST_F(XpiLayer, LostLineWithNothingOutstandingIsRepairedAtTheNextWrite)
{
    size_t connects = l.term->peer().connects();
    l.term->peer().call([](sim::dev_peer &p) { p.link().drop(); });
    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto a = l.run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "BACK AGAIN"); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error") << l.log();
    EXPECT_GT(l.term->peer().connects(), connects);
    EXPECT_TRUE(l.last_is("S14"));
}

// The line drops while a request waits for its ACK. The operation ends
// (its resends go nowhere, then TIMEOUT), and the request is never written
// on the next connection, however late: the next operation's request is the
// first frame the new connection carries.
TEST_F(XpiLayer, RequestCutBeforeItsAckIsNotReplayedOnTheNextConnection)
{
    xpilane::testclock clock;
    l.term->peer().withhold_ack(1);
    ex.body    = "S11OLD";
    ex.expect  = "";
    ex.timeout = 600000;
    recorder r;
    run_async(r);
    ASSERT_TRUE(l.until([&] { return frames_of("S11OLD") == 1; }));
    size_t connects = l.term->peer().connects();
    l.term->peer().call([](sim::dev_peer &p) { p.link().drop(); });
    // A line cut with bytes unread may come as a reset (an error event)
    // rather than a plain disconnect; the layer consumes either.
    bool seen = false;
    for (int i = 0; i < 2500 && !seen; i++) {
        std::string log = l.log();
        seen            = log.find("received DISCONNECTED event, consuming it") != std::string::npos ||
               log.find("received ERROR event, consuming it") != std::string::npos;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(seen) << "the lost line was not seen";
    for (int i = 0; i < 5; i++)
        M_event_testclock_advance(3000);
    M_event_testclock_advance(10);
    auto a = l.wait(r);
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);

    size_t before = l.term->peer().frames().size();
    auto   b      = l.run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "NEXT SALE"); });
    EXPECT_EQ(b.result, QX_RESULT_SUCCESS) << val(b, "error");
    EXPECT_GT(l.term->peer().connects(), connects);
    auto frames = l.term->peer().frames();
    ASSERT_GT(frames.size(), before);
    EXPECT_EQ(frames[before].substr(0, 3), "S14") << frames[before];
    EXPECT_EQ(frames_of("S11OLD"), 1u);
}

TEST_F(XpiLayer, CancelOfAWrappedPromptSendsOneS00)
{
    l.term->hold("000");
    size_t   before = l.term->requests().size();
    recorder r;
    l.run_op_async(25, [](QX_dev_t *d) { return d->funcs.confirm(d, "OK?", nullptr, 1, 1); }, r);
    ASSERT_TRUE(l.wait_requests(before + 1));
    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_ACK_RCVD; }));
    recorder c;
    ASSERT_EQ(QX_cancel(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
    // The terminal answers the cancelled prompt after the cancel's ACK.
    ASSERT_TRUE(l.wait_requests(before + 2));
    l.term->release();
    auto a = l.wait(r);
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
    EXPECT_TRUE(c.copy().empty()); // a cancel that went on calls no callback of its own
    ASSERT_TRUE(l.until([&] { return QX_xpi_layer_state(l.dev->io) == QX_XPI_MSG_STATE_NONE; }));
    auto s00 = l.term->requests("S00");
    ASSERT_FALSE(s00.empty());
    EXPECT_EQ(s00.back().data, "200");
    size_t count = 0;
    for (size_t i = before; i < l.term->requests().size(); i++)
        count += l.term->requests()[i].cmd == "S00" ? 1 : 0;
    EXPECT_EQ(count, 1u);
}

} // namespace
