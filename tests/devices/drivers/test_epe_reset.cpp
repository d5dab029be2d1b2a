// EPE reset against the simulated terminal over loopback TCP: the cancel of
// a payment left on the terminal, which runs only with the "payment"
// application, ends the payment for the driver too.
#include "devices/drivers/support_epe_lane.hpp"
#include "sim/epe_sim_pay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using epelane::lane;
using epelane::val;
using stub::answer;

TEST(EpeReset, CancelsAPaymentLeftOnTheTerminal)
{
    struct {
        const char *what;
        bool        payment_app;
        size_t      clears;
        QX_result_t complete;
    } cases[] = {
        {"with the payment application", true, 1, QX_RESULT_CANNOTRUN},
        {"without it", false, 0, QX_RESULT_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::epe_profile prof;
        if (!c.payment_app)
            prof.apps.erase("payment");
        lane l(prof);
        ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

        // A chip card goes online: the terminal's payment waits for the host.
        l.term->script(sim::epe_payment_event(sim::epe_chip("130", true)));
        answer a = l.run_op(13, [](QX_dev_t *d) { return d->funcs.payment_start(d, 1, 1000, false, 0x7, -1); });
        ASSERT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");

        size_t n = l.term->requests().size();
        a        = l.run_op(43, [](QX_dev_t *d) { return d->funcs.reset_state(d); });
        EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
        auto t = l.term->targets();
        t.erase(t.begin(), t.begin() + static_cast<long>(n));
        EXPECT_EQ(c.clears, static_cast<size_t>(std::count(t.begin(), t.end(), "/cgi-bin/payment/clear")));
        if (c.clears == 1) {
            EXPECT_EQ("/cgi-bin/payment/clear", t.front());
        } else {
            EXPECT_NE(std::string::npos, l.log().find("Missing \"payment\" app, not running cancel flow"));
        }

        // The completion is refused once the reset cancelled the payment.
        l.term->script(sim::epe_payment_event(sim::epe_completion("129")));
        l.term->script(sim::epe_payment_event(sim::epe_removed()));
        a = l.run_op(16, [](QX_dev_t *d) { return d->funcs.payment_complete(d, "8A023030", false); });
        EXPECT_EQ(c.complete, a.result) << val(a, "error");
    }
}
