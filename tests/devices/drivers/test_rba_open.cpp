// RBA and UPP open, reset, close, reboot, heartbeat and swap check against
// the simulated terminal over loopback TCP.
#include "devices/drivers/support_rba_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using rbalane::lane;
using rbalane::val;
using stub::recorder;
using sim::rba_profile;

const std::string FS = "\x1c";
const std::string GS = "\x1d";

size_t count(const std::vector<std::string> &v, const std::string &m) { return std::count(v.begin(), v.end(), m); }

bool has_prefix(const std::vector<std::string> &v, const std::string &p)
{
    return std::any_of(v.begin(), v.end(), [&](const std::string &s) { return s.rfind(p, 0) == 0; });
}

TEST(RbaOpen, FirstOpenReadsTheUnitThenReopenChecksTheSerial)
{
    for (bool upp : {false, true}) {
        SCOPED_TRACE(upp ? "UPP" : "RBA");
        rba_profile prof = upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004);
        prof.encryption  = 7;
        lane l(prof);
        ASSERT_NE(l.dev, nullptr);
        auto a = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto first = l.sent();
        // Firmware not yet known: the reset goes out at once.
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first[0], upp ? "11." : "00.0000");
        EXPECT_EQ(count(first, "07."), 1u);
        EXPECT_TRUE(has_prefix(first, "61.91" + GS + "1"));
        EXPECT_EQ(count(first, "15.8"), 1u); // pole cleared
        EXPECT_EQ(l.info("device_appver"), upp ? "080010" : "230004");
        EXPECT_EQ(l.info("device_encryption"), "Lumifrayte");
        EXPECT_EQ(l.info("device_reboot_time"), "03:30");
        EXPECT_EQ(l.info("serialnum"), "12345678");
        EXPECT_EQ(l.info("pole_lines"), "5");
        EXPECT_EQ(l.priv().opened, 1);
        EXPECT_EQ(l.priv().enc_type, 2);

        ASSERT_TRUE(l.close());
        size_t before = l.sent().size();
        a             = l.open();
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto again = l.sent();
        std::vector<std::string> second(again.begin() + static_cast<long>(before), again.end());
        // Firmware now known (>= 210000 on RBA): status first, idle: no reset.
        EXPECT_EQ(second[0], "11.");
        EXPECT_EQ(count(second, "00.0000"), 0u);
        EXPECT_EQ(count(second, "07."), 0u);
        EXPECT_EQ(count(second, "61.4" + GS + "10" + FS), 1u);
    }
}

} // namespace
