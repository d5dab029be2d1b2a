// "PING" against the real database file, and "Listing BLE devices" against
// the simulated BLE central manager: the scan's completion, and a scan that
// ends after its request did.
#include "machine_road.hpp"

#include "sim/ble_sim.hpp"
#include "src/u_flows.hpp"

#include <atomic>
#include <thread>

using namespace flowtest;

namespace {

class PingScan : public MachineRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        start();
    }
};

TEST_F(PingScan, Ping)
{
    u_txn_st *t = launch(u_create_state_machine_ping(), {}, nullptr);
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(t->result, U_RES_SUCCESS);
    EXPECT_EQ(get(t->response, "verbiage"), "PONG");
    finish(t);

    // The schema row cannot be read.
    sql("ALTER TABLE misc RENAME TO misc_gone");
    t = launch(u_create_state_machine_ping(), {}, nullptr);
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_ERROR_STATE);
    EXPECT_EQ(t->result, U_RES_DBFAILURE);
    EXPECT_EQ(get(t->response, "verbiage"), "DB FAIL");
    finish(t);
    sql("ALTER TABLE misc_gone RENAME TO misc");
}

// The central manager of the process (the platform keeps the first one).
sim::ble_central &central()
{
    static sim::ble_central *c = [] {
        auto           *m = new sim::ble_central();
        sim::ble_device d;
        d.id        = "READER-7";
        d.name      = "IDTECH-VP3350";
        d.adv_uuids = {"1820"};
        m->add(d);
        return m;
    }();
    return *c;
}

// A reader advertising while it lives.
struct advertiser {
    std::atomic<bool> on{true};
    std::thread       th{[this] {
        while (on) {
            central().advertise("READER-7");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }};
    ~advertiser()
    {
        on = false;
        th.join();
    }
};

TEST_F(PingScan, BleScanCompletes)
{
    advertiser a;
    const int  starts = central().scan_starts();
    u_txn_st  *t      = launch(u_create_state_machine_ble_scan(), {{"timeout", "1"}}, nullptr);
    EXPECT_EQ(wait_briefly(t, 300), 0) << "the scan runs for its time";
    EXPECT_EQ(wait(t), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(central().scan_starts(), starts + 1);
    EXPECT_EQ(t->result, U_RES_SUCCESS);
    // The list's form (which devices it names depends on the device types
    // registered: the end-to-end table checks a reader is listed).
    ASSERT_NE(t->csv, nullptr);
    EXPECT_EQ(std::string(t->csv).rfind("devicetype,name,identifier", 0), 0u) << t->csv;
    finish(t);
}

// The request is cancelled and gone while its scan still runs: the scan's
// end must not reach the freed transaction (ASan watches).
TEST_F(PingScan, BleScanEndsAfterItsRequest)
{
    advertiser a;
    const int  starts = central().scan_starts();
    u_txn_st  *t      = launch(u_create_state_machine_ble_scan(), {{"timeout", "1"}}, nullptr);
    ASSERT_TRUE(eventually([&] { return central().scan_starts() > starts; }));
    M_thread_mutex_lock(t->lock);
    M_state_machine_reset(t->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    u_txn_queue_sm_runner(t);
    M_thread_mutex_unlock(t->lock);
    // The machine stopped (its cleanups ran), then the request is gone.
    EXPECT_TRUE(eventually([t] {
        M_thread_mutex_lock(t->lock);
        const bool running = M_state_machine_active_state(t->sm, nullptr);
        M_thread_mutex_unlock(t->lock);
        return !running;
    }));
    finish(t);
    // The scan's time passes; its end finds nothing to wake.
    EXPECT_TRUE(eventually([] { return !central().scanning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

} // namespace
