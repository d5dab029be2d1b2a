// TCPX open against the simulated terminal and kernel: identification, the
// kernel session, the kernel's ACKs, resends and repeated messages.
#include "devices/drivers/support_tcpx_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tcpxlane::lane;
using tcpxlane::val;
using stub::recorder;
using sim::tcpx_profile;

// Kernel session requests (type 2 open, 3 close) the terminal received.
size_t sessions(lane &l, int type)
{
    size_t n = 0;
    for (const auto &m : l.term->kernel_in())
        n += m.type == type ? 1 : 0;
    return n;
}

TEST(TcpxOpen, IdentifiesTheTerminalAndReadsTheKernelVersion)
{
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty 9600 7E1" : "loopback TCP");
        tcpx_profile prof;
        prof.loadid = std::string(64, 'A');
        lane l(prof, pty);
        ASSERT_NE(l.dev, nullptr);
        auto a = l.open();
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto s = l.sent();
        ASSERT_GE(s.size(), 6u);
        // Leftover prompts cancelled first, then the identification in order.
        EXPECT_EQ(s[0], "50.");
        EXPECT_EQ(s[1], "5D.0");
        EXPECT_EQ(s[2], "51.S");
        EXPECT_EQ(s[3], "5D.5");
        EXPECT_EQ(s[4], "60.0");
        EXPECT_EQ(s[5], "5D.3");
        EXPECT_EQ(l.info("device_appver"), "0123");
        EXPECT_EQ(l.info("serialnum"), "12345678");
        EXPECT_EQ(l.info("device_has_contactless"), "true");
        EXPECT_EQ(l.info("loadid"), std::string(64, 'A'));
        EXPECT_EQ(l.info("device_model"), "iPP320");
        EXPECT_EQ(l.info("device_manuf"), "Ingenico");
        EXPECT_EQ(l.info("device_app"), "TCPX");
        EXPECT_EQ(l.info("device_kernver"), "5.26");
        EXPECT_EQ(l.caps(), 0x64B20Fu);
        // Session opened, hanging transaction stopped, closed, reopened for
        // the versions and closed again.
        EXPECT_EQ(sessions(l, 2), 2u);
        EXPECT_EQ(sessions(l, 3), 2u);
        EXPECT_EQ(l.emv_requests(17), 1u);
        EXPECT_EQ(l.emv_requests(19), 1u);
        EXPECT_FALSE(l.term->session_open());
        // The version answer was acknowledged with the kernel's own id.
        EXPECT_EQ(l.term->acks_from_host(), std::vector<int>({0}));

        auto loa = l.run_op(37, [](QX_dev_t *d) { return d->funcs.loas(d); });
        EXPECT_NE(val(loa, "loa").find("10C,22,E028C8,F000F0A001,no\n"), std::string::npos);
        EXPECT_EQ(val(loa, "loa").rfind("id,termtype,termcaps,addltermcaps,pinbypass\n", 0), 0u);
    }
}

// What the terminal reports decides the open: serial formats, key modes,
// contactless and the kernel version (letters of approval).
TEST(TcpxOpen, ProfileTable)
{
    struct row {
        const char *name;
        std::string serial;
        char        key;
        bool        cless;
        std::string kernel;
        QX_result_t result;
        const char *error;    // "" on success
        const char *serialnum;
        uint32_t    caps;
        const char *loa_first; // first table line after the header
    } rows[] = {
        {"plain", "12345678", 'M', true, "05026", QX_RESULT_SUCCESS, "", "12345678", 0x64B20F, "10C,"},
        {"session keys", "12345678", 'S', true, "05026", QX_RESULT_SUCCESS, "", "12345678", 0x64B20F, "10C,"},
        {"no contactless", "12345678", 'M', false, "05026", QX_RESULT_SUCCESS, "", "12345678", 0x64B20D, "10C,"},
        {"old kernel", "12345678", 'M', true, "05025", QX_RESULT_SUCCESS, "", "12345678", 0x64B20F, "8C,"},
        {"legacy serial", "123456 000000AB", 'M', true, "05026", QX_RESULT_SUCCESS, "", "AB123456", 0x64B20F, "10C,"},
        {"bad serial", "1234 5678", 'M', true, "05026", QX_RESULT_DEVICE_ERROR,
         "invalid serial number format (given: '1234 5678')", "<none>", 0, nullptr},
        {"components", "Ingenico00000000", 'M', true, "05026", QX_RESULT_DEVICE_ERROR,
         "Device reports disconnected component(s)", "<none>", 0, nullptr},
        {"dukpt", "12345678", 'U', true, "05026", QX_RESULT_DEVICE_UNSUPPORTED,
         "injected key is unsupported: DUKPT ('U')", "<none>", 0, nullptr},
        {"triple layer", "12345678", '2', true, "05026", QX_RESULT_DEVICE_UNSUPPORTED,
         "injected key is unsupported: Master/Session Triple Layer ('2')", "<none>", 0, nullptr},
        {"unknown key", "12345678", 'Q', true, "05026", QX_RESULT_DEVICE_ERROR,
         "key management type request failed: unrecognized key type 'Q'", "<none>", 0, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        tcpx_profile prof;
        prof.serial      = r.serial;
        prof.key_mode    = r.key;
        prof.contactless = r.cless;
        prof.kernel      = r.kernel;
        lane l(prof);
        auto a = l.open();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(r.result == QX_RESULT_SUCCESS ? std::string("<none>") : std::string(r.error), val(a, "error"));
        EXPECT_EQ(l.info("serialnum"), r.serialnum);
        if (r.result != QX_RESULT_SUCCESS)
            continue;
        EXPECT_EQ(l.caps(), r.caps);
        EXPECT_EQ(l.priv().key_mode, r.key == 'S' ? 1u : 0u);
        auto loa = l.run_op(37, [](QX_dev_t *d) { return d->funcs.loas(d); });
        std::string t = val(loa, "loa");
        EXPECT_EQ(t.substr(t.find('\n') + 1, std::string(r.loa_first).size()), r.loa_first);
    }
}

TEST(TcpxOpen, SwappedTerminalKeepsTheStoredSerial)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    ASSERT_EQ(l.close().result, QX_RESULT_SUCCESS);
    stub::on_loop([&] { M_hash_dict_insert(l.dev->info, "serialnum", "87654321"); });
    auto a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(val(a, "error"), "Device swapped!");
    EXPECT_EQ(val(a, "serialnum_previous"), "87654321");
    EXPECT_EQ(val(a, "serialnum"), "12345678");
    EXPECT_EQ(l.info("serialnum"), "87654321");
}

// A session already open (status 7) is closed and opened again once; when
// the second open says the same, the open session is used.
TEST(TcpxOpen, SessionAlreadyOpen)
{
    struct row {
        std::deque<int> statuses;
        size_t          opens;
        bool            warned;
        QX_result_t     result;
    } rows[] = {
        {{7}, 3, false, QX_RESULT_SUCCESS},
        {{7, 7}, 3, true, QX_RESULT_SUCCESS},
        {{9}, 1, false, QX_RESULT_DEVICE_ERROR},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.statuses.size()) + " x " + std::to_string(r.statuses.front()));
        lane l;
        l.term->set_session_status(r.statuses);
        auto a = l.open();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(sessions(l, 2), r.opens);
        bool warned = l.log().find("EMV session already open, and reopen failed. Using existing session") !=
                      std::string::npos;
        EXPECT_EQ(warned, r.warned);
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "error"), "open session failed");
        }
    }
}

// The kernel's ACK of the version request: repeated, previous, wrong or a NAK
// of the request and of each of its resends. An ACK whose id is behind the
// request's answers an exchange already done (the previous request's repeat,
// or a late answer from before the session opened): passed over, the
// request's own ACK is taken. One ahead of it answers nothing sent.
TEST(TcpxOpen, KernelAcknowledgements)
{
    struct row {
        const char *name;
        std::function<void(sim::tcpx_terminal &)> script;
        QX_result_t result;
        const char *error; // on failure; on success a text of the log
    } rows[] = {
        {"previous id first", [](sim::tcpx_terminal &t) { t.ack_previous_first(19); }, QX_RESULT_SUCCESS,
         "Received DUPLICATE EMV ACK"},
        {"an id two behind first", [](sim::tcpx_terminal &t) { t.ack_previous_first(19, 2); }, QX_RESULT_SUCCESS,
         "Received late EMV ACK of a request already acknowledged (in_seq_id == 0, seq_id == 254), ignoring"},
        {"an id 127 behind first", [](sim::tcpx_terminal &t) { t.ack_previous_first(19, 127); }, QX_RESULT_SUCCESS,
         "Received late EMV ACK of a request already acknowledged (in_seq_id == 0, seq_id == 129), ignoring"},
        {"wrong id", [](sim::tcpx_terminal &t) { t.ack_with_offset(19, 5); }, QX_RESULT_DEVICE_ERROR,
         "emv version request failed (vega_ack): received ACK out-of-order, expected 0 but got 5"},
        {"nak of every copy", [](sim::tcpx_terminal &t) { t.nak_request(19, 3, 6); }, QX_RESULT_DEVICE_ERROR,
         "emv version request ack failed (vega): no open session found (session table failure) (0x03)"},
        {"an id 128 away", [](sim::tcpx_terminal &t) { t.ack_with_offset(19, 128); }, QX_RESULT_DEVICE_ERROR,
         "emv version request failed (vega_ack): received ACK out-of-order, expected 0 but got 128"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        lane l;
        r.script(*l.term);
        auto a = l.open();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "error"), std::string(r.error));
        } else {
            EXPECT_EQ(l.info("device_kernver"), "5.26");
            EXPECT_NE(l.log().find(r.error), std::string::npos);
        }
    }
}

// Opens on the test clock across one resend of the version request: the
// clock moves past the ACK time-out (2 s) once the first copy is out. The
// open's answer.
stub::answer open_across_one_resend(lane &l)
{
    recorder r;
    l.open_async(r);
    EXPECT_TRUE(l.until_advancing([&] { return l.emv_requests(19) == 1; }));
    EXPECT_TRUE(l.ack_timer_armed());
    M_event_testclock_advance(2000);
    EXPECT_TRUE(l.until_advancing([&] { return !r.copy().empty(); }));
    return lane::wait(r);
}

// The kernel NAKs a request late: its NAK of the first copy comes only after
// the host sent the request again on the ACK time-out (2 s), just before the
// ACK of that copy. The NAK answers the first copy: nothing more is sent for
// it, the copy the kernel took is its answer, and the open goes on with two
// copies sent, not a third the kernel would take for a repeat.
TEST(TcpxOpen, LateNakOfAnEarlierCopySendsNothingMore)
{
    tcpxlane::testclock clk;
    lane                l;
    l.term->nak_late(19, -1);
    auto a = open_across_one_resend(l);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(l.term->late_naks(), 1u);
    EXPECT_EQ(l.term->processed(19), 1u);
    EXPECT_EQ(l.info("device_kernver"), "5.26");
    // Whatever the kernel makes of a copy still on its way is in by now.
    EXPECT_EQ(l.close_advancing().result, QX_RESULT_SUCCESS);
    EXPECT_EQ(l.emv_requests(19), 2u);
    EXPECT_NE(l.log().find("of an earlier copy, waiting for the answer to the last one (in_seq_id == 0)"),
              std::string::npos)
        << l.log();
}

// A kernel message sent twice with one id is acknowledged twice and handled
// once.
TEST(TcpxOpen, RepeatedKernelMessageIsAcknowledgedTwiceHandledOnce)
{
    lane l;
    l.term->duplicate_answer(19);
    auto a = l.open();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    ASSERT_TRUE(tcpxlane::until([&] { return l.term->acks_from_host().size() >= 2; }));
    EXPECT_EQ(l.term->acks_from_host(), std::vector<int>({0, 0}));
    EXPECT_EQ(l.info("device_kernver"), "5.26");
    std::string log = l.log();
    EXPECT_NE(log.find("Received DUPLICATE EMV (out_seq_id == 0), ACK'ing and ignoring"), std::string::npos);
    EXPECT_EQ(log.find("device_kernver: EMV DC Kernel 5.26"), log.rfind("device_kernver: EMV DC Kernel 5.26"));
}

// No ACK at all: the request goes out again at 2, 4, 6, 8 and 10 s; at 12 s
// the open ends with TIMEOUT.
TEST(TcpxOpen, UnacknowledgedRequestIsResentFiveTimesThenTimesOut)
{
    tcpxlane::testclock clk;
    lane                l;
    l.term->drop_requests(19, 100);
    recorder r;
    l.open_async(r);
    ASSERT_TRUE(l.until_advancing([&] { return l.emv_requests(19) == 1; }));
    for (size_t resend = 1; resend <= 5; resend++) {
        SCOPED_TRACE(resend);
        ASSERT_TRUE(l.ack_timer_armed());
        M_event_testclock_advance(1999);
        stub::on_loop([] {});
        EXPECT_EQ(l.emv_requests(19), resend);
        M_event_testclock_advance(1);
        ASSERT_TRUE(tcpxlane::until([&] { return l.emv_requests(19) == resend + 1; }));
    }
    // Every copy is the same request with the same id.
    std::vector<std::string> copies;
    for (const auto &m : l.term->kernel_in())
        if (m.type == 4 && m.scode == 19)
            copies.push_back(m.raw);
    ASSERT_EQ(copies.size(), 6u);
    EXPECT_TRUE(std::all_of(copies.begin(), copies.end(), [&](const std::string &c) { return c == copies[0]; }));
    ASSERT_TRUE(l.ack_timer_armed());
    M_event_testclock_advance(1999);
    stub::on_loop([] {});
    EXPECT_TRUE(r.copy().empty());
    M_event_testclock_advance(1);
    auto a = lane::wait(r);
    EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
    EXPECT_EQ(val(a, "error"), "No EMV ACK RECEIVED -- RESEND MAX REACHED! (in_seq_id == 0)");
    EXPECT_EQ(l.emv_requests(19), 6u);
}

// A request lost once is answered after its resend; the open goes on.
TEST(TcpxOpen, LostRequestIsAnsweredAfterTheResend)
{
    tcpxlane::testclock clk;
    lane                l;
    l.term->drop_requests(19, 1);
    auto a = open_across_one_resend(l);
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(l.term->processed(19), 1u);
    EXPECT_EQ(l.info("device_kernver"), "5.26");
    EXPECT_EQ(l.close_advancing().result, QX_RESULT_SUCCESS);
}

} // namespace
