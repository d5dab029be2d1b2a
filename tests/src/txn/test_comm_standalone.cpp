// The standalone start of devices that connect in, in a process of its
// own: no device framework runs here, so the device cannot be reached and
// each standalone transaction ends.
#include "flowstub/flowstub.hpp"
#include "txn_fixture.hpp"

#include "src/u_comm_timers_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_records_int.hpp"

#include <quarnix/base/m_mem.h>

#include <string>
#include <vector>

namespace {

std::string take(char *s)
{
    std::string out = s != nullptr ? s : "";
    M_free(s);
    return out;
}

std::vector<std::string> lines_of(const std::string &csv)
{
    std::vector<std::string> out;
    size_t                   at = 0;
    while (at <= csv.size()) {
        size_t end = csv.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(csv.substr(at));
            break;
        }
        out.push_back(csv.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

class StandaloneStart : public TxnRoad {};

} // namespace

namespace {

// A device that connects in on a standalone port starts the standalone loop
// as an internal transaction (no caller, no administrative authentication);
// on any other port nothing starts.
TEST_F(StandaloneStart, OnStandalonePortsOnly)
{
    u_records_deinit();
    u_deviceserver_clear_standalone_ports();
    EXPECT_TRUE(u_deviceserver_device_heartbeat(7001, 1, "SN1"));
    u_deviceserver_device_opened(nullptr, "192.168.1.7", 7001, 1, "SN1");
    // The port is taken before the entry is refused (no key for it): no
    // listener starts.
    settings("[device_server]\nsslserver_standalone=ingenico_rba:7001\nssl_key=1:/k.pem\nssl_cert=1:/c.pem\n");
    char err[256] = "";
    EXPECT_FALSE(u_deviceserver_start_int(35, err, sizeof(err)));
    ASSERT_TRUE(u_is_standalone_port(7001));
    const uint64_t before    = u_stats_total_trans();
    const uint64_t destroyed = flowstub::txn_destroyed();
    EXPECT_EQ(u_txn_running_cnt(), 0u);

    EXPECT_TRUE(u_deviceserver_device_heartbeat(7001, 1, "SN1"));
    u_deviceserver_device_opened(nullptr, "192.168.1.7", 7001, 1, std::string(100, 'S').c_str());
    // Two standalone transactions ran (the device cannot be reached here, so
    // each ends and is destroyed).
    EXPECT_EQ(u_stats_total_trans(), before + 2);
    EXPECT_TRUE(eventually([&] { return flowstub::txn_destroyed() == destroyed + 2 && u_txn_running_cnt() == 0; }))
        << flowstub::txn_destroyed() - destroyed << " " << u_txn_running_cnt();
    EXPECT_TRUE(eventually([] { return u_txn_uid_count() == 0; })) << u_txn_uid_count();
    u_deviceserver_clear_standalone_ports();

    // Both opened devices are in the history; only the standalone start
    // depends on the port.
    auto hist = lines_of(take(u_sysinfo_ipdev_history()));
    ASSERT_EQ(hist.size(), 3u);
    EXPECT_EQ(hist[1].rfind("192.168.1.7,7001," + std::string(100, 'S') + ",ingenico_rba,connect,", 0), 0u);
    EXPECT_EQ(hist[2].rfind("192.168.1.7,7001,SN1,ingenico_rba,connect,", 0), 0u);
}

} // namespace
