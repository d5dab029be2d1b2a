// Spectrum Pro card flows against the simulated reader: swipes (read while
// the inserted card is pulled), the insert poll with its misses and the
// Cancel key, and the wait for card removal on the test clock.
#include "support_sppro_lane.hpp"

#include <future>

namespace {

using namespace splane;
using sim::nga::reader;

std::string record(const std::string &serial, bool transarmor)
{
    return sim::nga::card_data(sim::spectrum::swipe_record(serial, transarmor));
}

// Runs a swipe (interfaces MSR only) while the test script runs beside it.
std::future<answer> swipe_async(lane &l, uint32_t ifaces = 1, int64_t timeout_ms = -1)
{
    return std::async(std::launch::async, [&l, ifaces, timeout_ms] { return l.start(ifaces, 1000, 1, timeout_ms); });
}

// One 500 ms poll round on the test clock: moves the clock past the poll
// timer and waits until the reader took the next status request and the
// driver has its answer.
bool poll_round(lane &l, bool unanswered = false)
{
    // The answer to the last poll must be in first: the driver rests in
    // one of the two waits for the next poll.
    for (int i = 0; i < 2500; i++) {
        std::string st = l.state();
        if (st == "Waiting for repoll / cancel" || st == "Start next card insert status poll" ||
            (unanswered && st == "Receiving card insert status"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    size_t n = l.rd->count("764625");
    if (!l.advance(&QX_spectrum_pro_data_t::poll_timer, QX_SP_POLL_MS))
        return false;
    return l.rd->wait_command("764625", n + 1, 5000);
}

TEST(SpectrumCard, SwipeReadsWhileTheCardIsPulled)
{
    struct row {
        uint32_t    ifaces;
        std::string record;
        QX_result_t result;
        const char *error;
    };
    sim::nga::card_record plain;
    plain.plain                 = ";4761000000000010=25121011000012345678?";
    const std::vector<row> rows = {
        {1, record("SN00000001", false), QX_RESULT_SUCCESS, "<none>"},
        {5, record("SN00000001", false), QX_RESULT_SUCCESS, "<none>"}, // MSR|CONTACTLESS: the swipe as well
        {1, record("SN00000001", true), QX_RESULT_UNSUPPORTEDCARD,
         "get card data failed: unsupported encryption type 'TransArmor'"},
        {1, sim::nga::card_data(plain), QX_RESULT_UNSUPPORTEDCARD,
         "get card data failed: unsupported encryption type 'NONE'"},
    };
    for (const row &r : rows) {
        lane l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.rd->insert();
        l.rd->set_card_data(r.record);
        auto fut = swipe_async(l, r.ifaces);
        // The card comes out once the reader was told to drop old card data.
        ASSERT_TRUE(l.rd->wait_command("764630", 1, 5000));
        l.rd->pull();
        answer a = fut.get();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "error"), r.error);
        EXPECT_EQ(l.rd->count("72460501"), 0u);
        if (r.result == QX_RESULT_SUCCESS) {
            std::string masked = sim::spectrum::swipe_record("SN00000001").tracks[1] + "|";
            EXPECT_EQ(val(a, "e_trackdata").substr(0, masked.size()), masked);
            EXPECT_EQ(val(a, "e_id"), "Lumifrayte|FFFF9876543210E00001");
            EXPECT_EQ(val(a, "trackdata"), "<none>");
        } else {
            // A refused card leaves no card data behind.
            EXPECT_EQ(val(a, "trackdata"), "<none>");
            EXPECT_EQ(val(a, "e_trackdata"), "<none>");
            EXPECT_EQ(val(a, "e_id"), "<none>");
        }
        // The record is in: no resend of the card-data request after it.
        if (&r == &rows[0]) {
            size_t reads = l.rd->count("764630");
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            EXPECT_EQ(l.rd->count("764630"), reads);
        }
        EXPECT_EQ(l.log().find("4761000000000010"), std::string::npos);
    }
}

TEST(SpectrumCard, InsertPollMissesLeaveNoFailureOnceTheCardIsFound)
{
    struct row {
        const char         *name;
        reader::action      first;
    };
    for (const row &r : std::vector<row>{
             {"NAK", reader::nak(0x6000)},
             {"unreadable", reader::ack(unhex("674625" "0100" "00"))},
             {"silence", reader::silence()},
         }) {
        testclock tc;
        lane      l;
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        l.rd->raw().on("764625", {r.first}, true);
        l.rd->set_card_data(record("SN00000001", false));
        auto fut = swipe_async(l);
        ASSERT_TRUE(l.rd->wait_command("764625", 2, 5000)) << r.name;
        ASSERT_TRUE(l.wait_state(r.name == std::string("silence") ? "Receiving card insert status"
                                                                   : "Waiting for repoll / cancel"))
            << r.name;
        l.rd->insert();
        ASSERT_TRUE(poll_round(l, r.name == std::string("silence"))) << r.name; // the card is found
        ASSERT_TRUE(l.rd->wait_command("764630", 1, 5000)) << r.name;
        ASSERT_TRUE(l.wait_state("Start next card insert status poll")) << r.name; // card still in
        l.rd->pull();
        ASSERT_TRUE(poll_round(l)) << r.name; // removal seen
        answer a = fut.get();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << r.name << ": " << val(a, "error");
        EXPECT_EQ(val(a, "error"), "<none>") << r.name;
        EXPECT_NE(val(a, "e_trackdata"), "<none>") << r.name;
    }
}

TEST(SpectrumCard, ThreeUnansweredPollsTimeOut)
{
    testclock tc;
    lane      l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->raw().on("764625", {reader::silence()});
    auto fut = swipe_async(l, 1, 0); // no time-out of its own
    ASSERT_TRUE(l.rd->wait_command("764625", 2, 5000));
    bool armed = true;
    stub::on_loop([&] { armed = M_event_timer_get_status(l.dev->timeout_timer); });
    EXPECT_FALSE(armed);
    // Each expiry of the reply watch is a miss and a new poll; the third
    // miss ends the wait.
    for (size_t n = 2; n < 5; n++) {
        ASSERT_TRUE(l.advance(&QX_spectrum_pro_data_t::poll_timer, QX_SP_POLL_MS));
        if (n < 4) {
            ASSERT_TRUE(l.rd->wait_command("764625", n + 1, 5000));
        }
    }
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(val(a, "error"), "No response from device");
    l.rd->raw().on("764625", {reader::ack(unhex("674625" "0600" "000000000000"))}); // answers again for the close
}

TEST(SpectrumCard, CancelKeyDuringInsertWait)
{
    testclock tc;
    lane      l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto fut = swipe_async(l);
    ASSERT_TRUE(l.rd->wait_command("764625", 2, 5000));
    ASSERT_TRUE(l.advance(&QX_spectrum_pro_data_t::poll_timer, QX_SP_POLL_MS));
    ASSERT_TRUE(l.rd->wait_command("764625", 3, 5000));
    l.rd->raw().send({reader::payload("\x06" "C"), reader::payload("\x06" "E")});
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_CANCEL);
    EXPECT_EQ(val(a, "error"), "Canceled");
}

TEST(SpectrumCard, RemovalTimeOutWithTheCardStillIn)
{
    testclock tc;
    lane      l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    l.rd->insert();
    auto fut = std::async(std::launch::async, [&l] {
        return l.call([&](recorder &r) { return QX_dev_remove_card(l.dev, recorder::cb, &r); }, 60000);
    });
    ASSERT_TRUE(l.rd->wait_command("764625", 2, 5000));
    // 150000 ms of polls with the card held.
    for (int i = 0; i < 400 && fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready; i++) {
        uint64_t left = 0;
        stub::on_loop([&] { left = M_event_timer_get_remaining_ms(QX_spectrum_pro_data(l.dev)->overall_timer); });
        if (left <= QX_SP_POLL_MS) {
            ASSERT_TRUE(l.advance(&QX_spectrum_pro_data_t::overall_timer, QX_SP_POLL_MS));
            break;
        }
        ASSERT_TRUE(poll_round(l)) << i;
    }
    answer a = fut.get();
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(val(a, "error"), "TIME OUT while waiting for card removal. Card still in device.");
    EXPECT_GE(l.rd->count("764625"), 250u);
}

} // namespace
