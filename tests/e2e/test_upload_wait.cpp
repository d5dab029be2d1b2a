// Waiting for the upload of stored transactions through the exported call
// comm_func_upload_wait: a sale approved in standin while the server was
// down, then a u_standin "send" once it is back.
#include "e2e/sale_world.hpp"

#include <zorvane/u_txn.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using e2e::sale_world;
using e2e::wait_until;
using e2e::world_options;

// A world with one sale stored in standin, the server up again.
void store_one_sale(sale_world &w)
{
    ASSERT_TRUE(w.start());
    ASSERT_EQ(get(w.run_sale("wait-1", "10.00"), "code"), "AUTH");
    w.server().stop();
    kv stored = w.run_sale("wait-2", "12.00");
    ASSERT_EQ(get(stored, "u_standin"), "yes") << ::testing::PrintToString(stored);
    ASSERT_TRUE(w.server().restart());
}

kv send(sale_world &w) { return run(w.user({{"u_action", "standin"}, {"u_standin", "send"}})); }

// The run a "send" asked for counts as running from the answer on, however
// soon the call comes; it ends once the server has answered the stored
// sale, which the count of answered transactions then holds.
TEST(UploadWait, WaitsForTheRunTheSendAskedFor)
{
    in_child([] {
        world_options o;
        o.standin  = true;
        o.full_log = false;
        sale_world w(o);
        store_one_sale(w);
        uint64_t before = 0;
        EXPECT_TRUE(comm_func_upload_wait(0, &before));
        EXPECT_EQ(get(send(w), "verbiage"), "Stored transaction upload initiated");
        uint64_t after = 0;
        EXPECT_TRUE(comm_func_upload_wait(30000, &after));
        EXPECT_EQ(after - before, 1u);
        EXPECT_EQ(w.requests("sale", "12.00"), 1u);
        // Nothing left: the next run ends having sent nothing.
        EXPECT_EQ(get(send(w), "verbiage"), "Stored transaction upload initiated");
        EXPECT_TRUE(comm_func_upload_wait(30000, &after));
        EXPECT_EQ(after - before, 1u);
        EXPECT_EQ(w.requests("sale", "12.00"), 1u);
    });
}

// The wait is bounded: a run that waits on a server that does not answer
// is still running when the wait ends, and nothing counts as answered.
TEST(UploadWait, EndsAtItsBoundWhileTheRunWaitsOnTheServer)
{
    in_child([] {
        world_options o;
        o.standin  = true;
        o.full_log = false;
        sale_world w(o);
        store_one_sale(w);
        ASSERT_TRUE(sim::apply_pay_outcome(w.server(), "silent"));
        uint64_t before = 0;
        comm_func_upload_wait(0, &before);
        EXPECT_EQ(get(send(w), "verbiage"), "Stored transaction upload initiated");
        ASSERT_TRUE(wait_until([&] { return w.requests("sale", "12.00") == 1; }, 30000));
        uint64_t after = 0;
        EXPECT_FALSE(comm_func_upload_wait(200, &after));
        EXPECT_EQ(after, before);
    });
}

} // namespace
