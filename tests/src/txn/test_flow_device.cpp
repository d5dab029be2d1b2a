// Device verification, opening and closing through the request road: the
// real device flows against the simulated device, the database read back
// with SQLite.
#include "devflow_fixture.hpp"

#include "src/u_flows.hpp"

#include <algorithm>
#include <future>

using flowstub::kind;
using flowstub::script;

namespace {

const char *const k_sid = "SN-0001:xpi";

} // namespace

// The request validators refuse these before any machine runs; the machine
// refuses them by itself as well.
TEST_F(DevFlows, SetUpRefusesWithoutTheRoad)
{
    struct row {
        kv          request;
        int         result;
        std::string verbiage;
    } const rows[] = {
        {{{"u_action", "deviceinfo"}, {"u_devicetype", "xpi"}}, U_RES_MISSING_PARAM,
         "Missing parameter: u_device and u_devicetype must be specified together"},
        {{{"u_action", "deviceinfo"}, {"u_flags", "guionly"}}, U_RES_MISSING_PARAM,
         "Missing parameter: u_device and u_devicetype must be specified for this u_action"},
        {{{"u_action", "deviceinfo"}}, U_RES_MISSING_PARAM,
         "Missing parameter: u_device and u_devicetype must be specified for this u_action"},
        {{{"u_action", "devicereboot"}, {"u_flags", "guionly"}, {"u_device", "IP:127.0.0.1:9"}, {"u_devicetype", "xpi"}},
         U_RES_INVALID_USE, "GUIONLY flag cannot be used with u_actions that require a device"},
    };
    for (const auto &r : rows) {
        M_hash_dict_t     *d   = to_dict(r.request);
        u_txn_st          *txn = u_txn_create(nullptr, d, nullptr);
        M_state_machine_t *m   = u_create_state_machine_verify_device();
        EXPECT_EQ(M_state_machine_run(m, txn), M_STATE_MACHINE_STATUS_ERROR_STATE) << r.verbiage;
        EXPECT_EQ(txn->result, r.result) << r.verbiage;
        EXPECT_EQ(get(from_dict(txn->response), "verbiage"), r.verbiage);
        EXPECT_EQ(txn->dev, nullptr);
        M_state_machine_destroy(m);
        u_txn_destroy(txn);
        M_hash_dict_destroy(d);
    }
    // Without a device, a request that may run on the GUI goes on.
    M_hash_dict_t     *d   = to_dict({{"u_action", "txnrequest"}});
    u_txn_st          *txn = u_txn_create(nullptr, d, nullptr);
    M_state_machine_t *m   = u_create_state_machine_verify_device();
    EXPECT_EQ(M_state_machine_run(m, txn), M_STATE_MACHINE_STATUS_DONE);
    M_state_machine_destroy(m);
    u_txn_destroy(txn);
    M_hash_dict_destroy(d);
}

TEST_F(DevFlows, RefusalsBeforeAndAfterOpening)
{
    struct row {
        std::string note;
        kv          request;
        uint32_t    caps;
        std::string serial;
        std::string code;
        std::string verbiage;
    };
    const kv    dev = devworld::device();
    const row   rows[] = {
        {"guionly with a device", on_device({{"u_action", "deviceinfo"}, {"u_flags", "guionly"}}), 0x105, "SN-1",
         "INVALID_USE", "GUIONLY flag cannot be used with u_actions that require a device"},
        {"key entry without KEY", on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"},
                                             {"u_flags", "key"}}),
         0x5, "SN-1", "INVALID_PARAM", "u_devicetype provided does not support KEY entry"},
        {"card reader without serial number", on_device({{"u_action", "deviceinfo"}}), 0x4, "  ", "DEVICE_ERROR",
         "No serial number found"},
        {"unsupported connection", with_user({{"u_action", "deviceinfo"}, {"u_device", "TLS:127.0.0.1:9"},
                                              {"u_devicetype", "xpi"}}),
         0x105, "SN-1", "INVALID_USE", "Could not open device: does not support requested connectivity type"},
    };
    for (const auto &r : rows) {
        {
            std::lock_guard<std::mutex> g(devworld::cfg().mu);
            devworld::cfg().capabilities = r.caps;
            devworld::cfg().serial       = r.serial;
        }
        kv a = call(r.request);
        EXPECT_EQ(get(a, "u_errorcode"), r.code) << r.note << ": " << get(a, "verbiage");
        EXPECT_EQ(get(a, "verbiage"), r.verbiage) << r.note;
        // The next row opens the same device: wait until this row's
        // request has let it go (its u_id is drawn by the library).
        EXPECT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    }
    // This system's GUI draws nothing: a sale without a device is refused.
    kv gui = call(with_user({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    EXPECT_EQ(get(gui, "verbiage"), "GUI does not support this action");
}

TEST_F(DevFlows, OpenRecordsTheTerminalAndSetsTheClockWhenDue)
{
    const int64_t t0 = now();
    kv            a  = call(on_device({{"u_action", "deviceinfo"}, {"u_id", "A"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    raw_db db(db_path());
    auto   row = db.rows("SELECT last_open_ts, userid, next_dt_ts FROM terminal WHERE sid = '" + std::string(k_sid) + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_GE(std::stoll(row[0][0]), t0);
    EXPECT_LE(std::stoll(row[0][0]), now());
    // The terminal belongs to the user the request came from (its id is drawn at random).
    EXPECT_EQ(row[0][1], db.one("SELECT id FROM user WHERE username = 'merchant'"));
    const int64_t due = std::stoll(row[0][2]);
    EXPECT_GE(due, t0 + 86400);
    EXPECT_LT(due, now() + 100800);
    EXPECT_EQ(devworld::cfg().datetime_calls.load(), 1);
    // Closed after the request, the handle kept for the next one.
    EXPECT_TRUE(eventually([] { return devworld::cfg().closes.load() == 1; }));
    EXPECT_NE(flowstub::registered_device(devworld::device_uid()), nullptr);

    // Not due: the clock is left alone and the handle reused.
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    EXPECT_EQ(get(call(on_device({{"u_action", "deviceinfo"}})), "u_errorcode"), "SUCCESS");
    EXPECT_EQ(devworld::cfg().datetime_calls.load(), 1);
    EXPECT_EQ(devworld::cfg().creates.load(), 1);
    EXPECT_EQ(db.one("SELECT next_dt_ts FROM terminal"), row[0][2]);

    // Due again (the window has passed), on a device without the
    // operation: its next time is recorded all the same.
    db.exec("UPDATE terminal SET next_dt_ts = " + std::to_string(now() - 1));
    devworld::cfg().datetime = QX_RESULT_FUNCNOTSUPPORTED;
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    EXPECT_EQ(get(call(on_device({{"u_action", "deviceinfo"}})), "u_errorcode"), "SUCCESS");
    EXPECT_EQ(devworld::cfg().datetime_calls.load(), 2);
    EXPECT_GE(std::stoll(db.one("SELECT next_dt_ts FROM terminal")), t0 + 86400);

    // A device failing the operation fails the request.
    db.exec("UPDATE terminal SET next_dt_ts = NULL");
    devworld::cfg().datetime = QX_RESULT_DEVICE_ERROR;
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    kv bad = call(on_device({{"u_action", "deviceinfo"}}));
    EXPECT_EQ(get(bad, "u_errorcode"), "DEVICE_ERROR");
    EXPECT_EQ(get(bad, "verbiage"), "Failure - Set Date/Time: (Operation start failure) Operation start failure");
}

TEST_F(DevFlows, ClockEarlierThanTheBuildIsNeverSet)
{
    flowstub::set_build_ts(now() + 2 * 86400);
    EXPECT_EQ(get(call(on_device({{"u_action", "deviceinfo"}})), "u_errorcode"), "SUCCESS");
    EXPECT_EQ(devworld::cfg().datetime_calls.load(), 0);
    raw_db db(db_path());
    EXPECT_EQ(db.one("SELECT next_dt_ts FROM terminal"), "<null>");
    // Within a day of the build time it is set.
    flowstub::set_build_ts(now() + 86000);
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    EXPECT_EQ(get(call(on_device({{"u_action", "deviceinfo"}})), "u_errorcode"), "SUCCESS");
    EXPECT_EQ(devworld::cfg().datetime_calls.load(), 1);
}

TEST_F(DevFlows, DeviceClaimedByAnotherRequest)
{
    // The first request's device operation waits for the device.
    devworld::hold_next(36);
    auto first = std::async(std::launch::async,
                            [] { return call(on_device({{"u_action", "devicecondition"}, {"u_id", "A"}})); });
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(36) == 1; }));
    kv second = call(on_device({{"u_action", "deviceinfo"}, {"u_id", "B"}}));
    EXPECT_EQ(get(second, "u_errorcode"), "DEVICE_INUSE");
    EXPECT_EQ(get(second, "verbiage"), "Device is currently in use by another caller");
    EXPECT_EQ(get(second, "u_id"), "A");
    devworld::release();
    EXPECT_EQ(get(first.get(), "u_errorcode"), "SUCCESS");
    // Once that request is gone, the device is free for anyone.
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    EXPECT_EQ(get(call(on_device({{"u_action", "deviceinfo"}, {"u_id", "B"}})), "u_errorcode"), "SUCCESS");
}

TEST_F(DevFlows, PersistentDeviceStaysOpenUntilItFails)
{
    kv req = on_device({{"u_action", "deviceinfo"}, {"u_flags", "persistdevice"}});
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(get(call(req), "u_errorcode"), "SUCCESS");
        ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    }
    // Opened once (the second open found it open), reset instead of closed.
    EXPECT_EQ(devworld::cfg().opens.load(), 1);
    EXPECT_EQ(devworld::cfg().closes.load(), 0);
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        ASSERT_EQ(devworld::cfg().handles.size(), 1u);
        auto *d = static_cast<stub::driver *>(devworld::cfg().handles.front()->driver_data);
        const auto called = d->called_copy();
        EXPECT_EQ(std::count(called.begin(), called.end(), size_t{43}), 2); // reset_state
    }
    EXPECT_EQ(devworld::cfg().creates.load(), 1); // the handle came from the registry

    // A device failure destroys it, persistent or not; the next request
    // makes a new handle.
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        ASSERT_EQ(devworld::cfg().handles.size(), 1u);
        auto                       *d = static_cast<stub::driver *>(devworld::cfg().handles.front()->driver_data);
        std::lock_guard<std::mutex> g2(d->mu);
        d->queued[36].push_back({stub::result(QX_RESULT_DEVICE_ERROR, "broken")});
    }
    kv failed = on_device({{"u_action", "devicecondition"}, {"u_flags", "persistdevice"}});
    EXPECT_EQ(get(call(failed), "u_errorcode"), "DEVICE_ERROR");
    EXPECT_TRUE(eventually([] { return devworld::cfg().destroys.load() == 1; }));
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    EXPECT_EQ(flowstub::registered_device(devworld::device_uid()), nullptr);
    EXPECT_EQ(get(call(req), "u_errorcode"), "SUCCESS");
    EXPECT_EQ(devworld::cfg().creates.load(), 2);
}

TEST_F(DevFlows, SwappedDeviceIsOpenedOnceMore)
{
    // The first handle's open reports another device behind the line.
    devworld::cfg().on_create = [](stub::driver *d, int index) {
        if (index == 0)
            d->machines[3] = {stub::call([](QX_dev_t *dv) {
                                  M_hash_dict_insert(dv->result_dict, "serialnum", "SN-NEW ");
                              }),
                              stub::result(QX_RESULT_DEVICE_SWAPPED, "swapped")};
    };
    kv a = call(on_device({{"u_action", "deviceinfo"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(devworld::cfg().creates.load(), 2);
    EXPECT_TRUE(eventually([] { return devworld::cfg().destroys.load() == 1; }));

    // A second failure ends the request and closes the device.
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    flowstub::devices_clear();
    devworld::reset();
    devworld::cfg().on_create = [](stub::driver *d, int index) {
        d->machines[3] = {stub::result(index == 0 ? QX_RESULT_DEVICE_SWAPPED : QX_RESULT_DEVICE_ERROR, "no answer")};
    };
    kv b = call(on_device({{"u_action", "deviceinfo"}}));
    EXPECT_EQ(get(b, "u_errorcode"), "DEVICE_ERROR");
    EXPECT_EQ(get(b, "verbiage"), "Could not open device r: (no answer) no answer");
    EXPECT_EQ(devworld::cfg().creates.load(), 2);
}
