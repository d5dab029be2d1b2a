// Upload scheduling against the real upload run and database: a second
// attempt while a run is in progress is refused with its log line; the
// start-up timers write the statistics line on the test clock.
#include "flow_fixture.hpp"

#include "src/u_comm_timers_int.hpp"

#include <zorvane/u_logging.h>

#include <atomic>
#include <fstream>
#include <sstream>

using namespace flowtest;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream     f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class UploadSchedule : public FlowRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        start("[standin]\nenabled=yes\n[logging]\nsystem=file\nlevel=info\nfile_directory=" + dir_ + "/logs\n");
        char err[256] = "";
        ASSERT_TRUE(u_logging_init(nullptr, err, sizeof(err))) << err;
    }
    void TearDown() override
    {
        comm_deinit();
        u_logging_deinit();
        FlowRoad::TearDown();
    }
    // The log so far (the writer is shut to flush it).
    std::string log()
    {
        u_logging_deinit();
        const std::string text = slurp(dir_ + "/logs/zorvane.log");
        char              err[256] = "";
        EXPECT_TRUE(u_logging_init(nullptr, err, sizeof(err))) << err;
        return text;
    }
};

TEST_F(UploadSchedule, SecondAttemptWhileRunning)
{
    std::atomic<bool> done{false};
    M_event_queue_task(
        loop_,
        [](M_event_t *l, M_event_type_t t, M_io_t *io, void *arg) {
            // The first starts a run; the run is still going when the second comes.
            sm_store_tran_upload_starter(l, t, io, nullptr);
            sm_store_tran_upload_starter(l, t, io, nullptr);
            static_cast<std::atomic<bool> *>(arg)->store(true);
        },
        &done);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // The run clears its flag before it logs its end: wait for the line (the
    // file writer writes out what it holds whenever it runs idle).
    const std::string path = dir_ + "/logs/zorvane.log";
    ASSERT_TRUE(eventually([&] { return slurp(path).find("Stored transaction upload finished") != std::string::npos; }))
        << slurp(path);
    const std::string text = log();
    EXPECT_NE(text.find("Stored transaction upload started"), std::string::npos) << text;
    EXPECT_NE(text.find("Stored transaction upload NOT started due to upload already running"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Stored transaction upload finished"), std::string::npos) << text;
}

TEST_F(UploadSchedule, StartupTimers)
{
    M_event_testclock_enable();
    ASSERT_TRUE(comm_init(loop_));
    // Stand-in is on: an upload run at once, on the 900000 ms default period.
    EXPECT_EQ(u_stored_upload_timer_interval_ms(), 900000u);
    M_event_testclock_advance(600000);
    // The timers run on the loop and the writer writes out when it runs
    // idle: wait for the run's end and the statistics line in the file.
    const std::string path = dir_ + "/logs/zorvane.log";
    ASSERT_TRUE(eventually([&] {
        const std::string t = slurp(path);
        return t.find("Stored transaction upload finished") != std::string::npos &&
               t.find("Stats: Uptime ") != std::string::npos;
    })) << slurp(path);
    ASSERT_TRUE(eventually([] { return !u_store_tran_upload_running(); }));
    const std::string text = log();
    EXPECT_NE(text.find("Stored transaction upload started"), std::string::npos) << text;
    EXPECT_NE(text.find("Stats: Uptime "), std::string::npos) << text;
    EXPECT_NE(text.find(" (s) - Total trans 0 - Total financial trans 0"), std::string::npos) << text;
}

} // namespace
