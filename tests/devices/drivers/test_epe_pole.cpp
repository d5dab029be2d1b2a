// EPE customer pole display against the simulated terminal over loopback
// TCP: the text kept to its last six lines and drawn with the messages of
// the display, the payment form's bottom line while a payment waits for the
// card, the pole form between operations, the payment application versions
// that can draw it, and the bounded retries of the form.
#include "devices/drivers/support_epe_lane.hpp"
#include "sim/epe_sim_pay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using epelane::lane;
using epelane::until;
using epelane::val;
using stub::answer;
using stub::recorder;

namespace {

const char k_pole_page[] = "/cgi-bin/page/show?path=pinpad%2Fstock_TwoButtonScrollable.html";
const char k_wait_page[] = "/cgi-bin/page/show?path=pinpad%2FEMV_Wait.html";

// The XML variable set as the driver writes it, from (id, text) pairs.
std::string var_set(const std::vector<std::pair<std::string, std::string>> &vars)
{
    std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<variable>\n";
    for (const auto &v : vars)
        b += "  <set id=\"" + v.first + "\">" + v.second + "</set>\n";
    return b + "</variable>";
}

std::string quoted(const std::string &s) { return "&quot;" + s + "&quot;"; }

QX_result_t pole(lane &l, const char *text)
{
    recorder r;
    QX_result_t now = QX_dev_update_pole(l.dev, text, recorder::cb, &r);
    if (now != QX_RESULT_SUCCESS)
        return now;
    auto a = lane::wait(r);
    // The update itself runs from a timer that fires at once.
    stub::on_loop([] {});
    stub::on_loop([] {});
    return a.result;
}

answer display(lane &l, const char *text)
{
    return l.run_op(31, [text](QX_dev_t *d) { return d->funcs.display_string(d, text); });
}

std::vector<sim::epe_request> from(lane &l, size_t n)
{
    auto r = l.term->requests();
    return n < r.size() ? std::vector<sim::epe_request>(r.begin() + static_cast<long>(n), r.end())
                        : std::vector<sim::epe_request>{};
}

size_t count(const std::vector<sim::epe_request> &reqs, const std::string &target)
{
    size_t n = 0;
    for (const auto &q : reqs)
        n += q.target == target ? 1 : 0;
    return n;
}

// Time left on the pole form's timer once it runs (0: it did not start
// within a short wait).
uint64_t show_timer_left(lane &l)
{
    uint64_t left = 0;
    for (int w = 0; w < 50 && left == 0; w++) {
        stub::on_loop([&] {
            M_event_timer_t *t = QX_epe_data(l.dev)->pole_show_timer;
            if (t != nullptr && M_event_timer_get_status(t))
                left = M_event_timer_get_remaining_ms(t);
        });
        if (left == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return left;
}

} // namespace

// Between payments the pole text is only kept (nine lines in three updates
// keep the last six); the display then draws it with its message on the
// pole form. An empty text ends the pole: the display is plain again.
TEST(EpePole, TextKeptToSixLinesAndDrawnWithTheDisplay)
{
    lane l;
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    size_t n = l.term->requests().size();

    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "milk 2.49\nbread 3.10\neggs 4.20"));
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "tea 1.00\njam 2.00\nrice 3.00"));
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "subtotal 15.79\ntax 0.40\ntotal 16.19"));
    EXPECT_EQ(n, l.term->requests().size());

    auto a = display(l, "please wait");
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    auto reqs = from(l, n);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/cgi-bin/variable/set", reqs[0].target);
    EXPECT_EQ(var_set({{"TCMsg", quoted("Please Wait")},
                       {"Message", quoted("Tea 1.00\nJam 2.00\nRice 3.00\nSubtotal 15.79\nTax 0.40\nTotal 16.19")},
                       {"Btn1", ""},
                       {"Btn2", ""},
                       {"DisplayTrans", "0"}}),
              reqs[0].body);
    EXPECT_EQ(k_pole_page, reqs[1].target);

    n = l.term->requests().size();
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, ""));
    a = display(l, "ready");
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    reqs = from(l, n);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(var_set({{"Message", quoted("Ready")}, {"DisplayTrans", "0"}}), reqs[0].body);
    EXPECT_EQ(k_wait_page, reqs[1].target);

    // A double quote would end the form variable early: refused.
    EXPECT_EQ(QX_RESULT_INVALIDUSE, pole(l, "50\" TV"));
}

// The pole form needs the payment application 1.20 or later; an older one
// shows the display's message alone, pole or not.
TEST(EpePole, PaymentApplicationVersions)
{
    struct {
        const char *pinpad;
        const char *page;
    } cases[] = {
        {"1.19.9", k_wait_page},
        {"1.20.0", k_pole_page},
        {"2.0.0", k_pole_page},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pinpad);
        sim::epe_profile prof;
        prof.apps["pinpad"] = c.pinpad;
        lane l(prof);
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
        EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "total 5.00"));
        size_t n = l.term->requests().size();
        auto   a = display(l, "hello");
        EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
        auto reqs = from(l, n);
        ASSERT_EQ(2u, reqs.size());
        EXPECT_EQ(c.page, reqs[1].target);
    }
}

// While a payment waits for the card, an update goes out as the payment
// form's bottom line (its last line) at the next poll. Once the terminal has
// reported a step, an update between operations posts the pole variables at
// once and shows the pole form, once; the completion that follows is not
// disturbed by the answers nobody waited for.
TEST(EpePole, DuringAndAfterAPaymentStart)
{
    lane l;
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    recorder pay;
    stub::start_op(l.dev, 13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1619, false, 0x7, -1); }, pay);
    const std::string poll = "/cgi-bin/payment/event?timeout=400";
    ASSERT_TRUE(until([&] { return count(l.term->requests(), poll) >= 2; }));
    size_t n = l.term->requests().size();
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "item one\ntotal 16.19"));
    ASSERT_TRUE(until([&] { return count(from(l, n), "/cgi-bin/variable/set") == 1; }));
    for (const auto &q : from(l, n)) {
        if (q.target == "/cgi-bin/variable/set") {
            EXPECT_EQ(var_set({{"BottomMessage", quoted("Total 16.19")}, {"BottomMessageOn", "1"}}), q.body);
        }
    }
    l.term->script(sim::epe_payment_event(sim::epe_chip("130", true)));
    auto a = lane::wait(pay);
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("yes", val(a, "needcomplete"));

    // Between operations: the variables at once, then the pole form.
    n = l.term->requests().size();
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "tax 0.40"));
    ASSERT_TRUE(until([&] { return count(from(l, n), k_pole_page) == 1; }, 4000)) << l.log();
    auto reqs = from(l, n);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("/cgi-bin/variable/set", reqs[0].target);
    EXPECT_EQ(var_set({{"Message", quoted("Item One\nTotal 16.19\nTax 0.40")},
                       {"TCMsg", ""},
                       {"DisplayTrans", "0"},
                       {"Btn1", ""},
                       {"Btn2", ""}}),
              reqs[0].body);
    EXPECT_EQ(k_pole_page, reqs[1].target);

    // The form is up: a further update, once the form's answer is in (an
    // update while the line is busy is dropped), sends the variables only.
    ASSERT_TRUE(until([&] {
        size_t in = 0;
        stub::on_loop([&] { in = M_parser_len(l.dev->read_parser); });
        return in != 0;
    }));
    n = l.term->requests().size();
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "paid"));
    ASSERT_TRUE(l.term->wait_requests(n + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reqs = from(l, n);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("/cgi-bin/variable/set", reqs[0].target);

    l.term->script(sim::epe_payment_event(sim::epe_completion("129")));
    l.term->script(sim::epe_payment_event(sim::epe_removed()));
    a = l.run_op(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error") << l.log();
}

// Between operations the pole's requests arm no operation time-out and an
// answer refusing them stays the pole's (no flow waits for those answers,
// so either would only reach the next operation); a form that cannot go out
// is retried 200 times, 10 ms apart, then given up.
TEST(EpePole, BetweenOperationsNothingReachesTheNextOperation)
{
    epelane::testclock clock;
    lane               l;
    ASSERT_NE(nullptr, l.dev);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    auto go_online = [&] {
        l.term->script(sim::epe_payment_event(sim::epe_chip("130", true)));
        return l.run_op(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 500, false, 0x7, -1); });
    };
    auto a = go_online();
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");

    size_t n = l.term->requests().size();
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "total 5.00"));
    ASSERT_TRUE(until([&] {
        uint64_t left = show_timer_left(l);
        if (left != 0)
            M_event_testclock_advance(left);
        return count(from(l, n), k_pole_page) == 1;
    }, 4000)) << l.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool armed = true;
    stub::on_loop([&] { armed = l.dev->timeout_timer != nullptr && M_event_timer_get_status(l.dev->timeout_timer); });
    EXPECT_FALSE(armed);
    M_event_testclock_advance(QX_EPE_REQUEST_TIMEOUT_MS);
    a = l.run_op(8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result);
    EXPECT_EQ("<none>", val(a, "error"));

    // The terminal refuses the pole's variables: only the pole's own
    // answer, dropped before the form goes out; the next operation does not
    // inherit its failure.
    a = go_online();
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    sim::epe_fault refuse;
    refuse.match  = "variable/set";
    refuse.status = 500;
    l.term->script(refuse);
    n = l.term->requests().size();
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "total 5.50"));
    ASSERT_TRUE(until([&] {
        uint64_t left = show_timer_left(l);
        if (left != 0)
            M_event_testclock_advance(left);
        return count(from(l, n), k_pole_page) == 1;
    }, 4000)) << l.log();
    a = l.run_op(8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result);
    EXPECT_EQ("<none>", val(a, "error"));

    // A terminal that holds back its answer to the variables: the form
    // waits behind them, 200 tries, then the pole gives up.
    a = go_online();
    ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    sim::epe_fault quiet;
    quiet.match = "variable/set";
    quiet.hold  = true;
    l.term->script(quiet);
    n = l.term->requests().size();
    EXPECT_EQ(QX_RESULT_SUCCESS, pole(l, "total 6.00"));
    ASSERT_TRUE(l.term->wait_requests(n + 1));
    int tries = 0;
    for (int i = 0; i < 1000; i++) {
        uint64_t left = show_timer_left(l);
        if (left == 0)
            break;
        EXPECT_EQ(10u, left);
        M_event_testclock_advance(left);
        tries++;
    }
    EXPECT_EQ(200, tries);
    EXPECT_EQ(0u, count(from(l, n), k_pole_page));
    EXPECT_NE(std::string::npos, l.log().find("Pole display form not shown after 200 tries"));

    // The late answer is dropped before the next operation's request.
    l.term->release();
    a = l.run_op(8, [](QX_dev_t *d) { return d->funcs.heartbeat(d); });
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
}
