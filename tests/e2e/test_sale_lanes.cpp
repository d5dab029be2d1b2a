// Sixteen lanes at once through the exported calls: sixteen simulated RBA
// PIN pads, sixteen host threads each running its sales one after the
// other against one simulated payment server. Every sale gets one answer,
// every sale reaches the server once, and once all are answered nothing
// is left running.
//
// The figure is 100 sales a lane; under ASan on a two-core machine
// that takes minutes, so the test runs ZV_LANE_SALES sales a lane (default
// 3) and the benchmark bench_sale runs the full count in a Release build.
#include "e2e/sale_world.hpp"
#include "src/u_txn_int.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

size_t sales_per_lane()
{
    const char *e = std::getenv("ZV_LANE_SALES");
    const long  n = e != nullptr ? std::atol(e) : 0;
    return n > 0 ? static_cast<size_t>(n) : 3;
}

TEST(SaleLanes, SixteenLanesAtOnce)
{
    in_child([] {
        constexpr size_t lanes = 16;
        const size_t     per   = sales_per_lane();
        e2e::world_options o;
        o.pads    = lanes;
        o.card    = "pin";
        o.step_ms = 1;
        e2e::sale_world w(o);
        ASSERT_TRUE(w.start());

        std::mutex               mu;
        std::vector<std::string> wrong;
        std::atomic<size_t>      approved{0};
        std::vector<std::thread> hosts;
        for (size_t l = 0; l < lanes; l++) {
            hosts.emplace_back([&, l] {
                for (size_t i = 0; i < per; i++) {
                    // An amount of its own for each sale: the server's
                    // record tells them apart.
                    char amount[48];
                    std::snprintf(amount, sizeof(amount), "%zu.%02zu", l + 1, i);
                    kv a = w.run_sale("lane" + std::to_string(l) + "-" + std::to_string(i), amount, l);
                    if (get(a, "code") == "AUTH") {
                        approved++;
                    } else {
                        std::lock_guard<std::mutex> g(mu);
                        wrong.push_back(std::string(amount) + ": " + ::testing::PrintToString(a));
                    }
                }
            });
        }
        for (auto &t : hosts)
            t.join();
        EXPECT_EQ(approved.load(), lanes * per);
        EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);

        // Each sale reached the server exactly once.
        std::multiset<std::string> amounts;
        for (const auto &f : w.server().received()) {
            if (e2e::body_field(f.body, "action") == "sale")
                amounts.insert(e2e::body_field(f.body, "amount"));
        }
        EXPECT_EQ(amounts.size(), lanes * per);
        EXPECT_EQ(std::set<std::string>(amounts.begin(), amounts.end()).size(), lanes * per);

        // Nothing left running once every answer is in (a transaction is
        // let go just after its answer).
        EXPECT_TRUE(e2e::wait_until(
            [] { return u_txn_running_cnt() == 0 && u_txn_uid_count() == 0 && u_txn_active_users_count() == 0; },
            10000))
            << u_txn_running_cnt() << " running, " << u_txn_uid_count() << " ids, " << u_txn_active_users_count()
            << " users";
        EXPECT_TRUE(w.leaks().empty()) << ::testing::PrintToString(w.leaks());
    });
}

} // namespace
