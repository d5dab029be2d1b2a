// XPI open, device information, reset, date/time, load identifier, levels
// of assurance and capabilities against the simulated PIN pad.
#include "devices/drivers/support_xpi_lane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::xpi_profile;
using stub::recorder;
using xpilane::frame;
using xpilane::lane;
using xpilane::val;

// ASCII 0x1C, the separator between fields in the requests and replies below. As a std::string it
// can be joined to literals with +.
const std::string FS = "\x1c";

// Opens a lane with the default profile, checks the exchange and then what the open stored. The
// S01 frame below is 0x02, the three command characters, 0x03 and a check byte, the XOR of what
// follows the 0x02: 53 ^ 30 ^ 31 ^ 03 = 51.
TEST(XpiOpen, IdentifiesTheDeviceAndFramesExactly)
{
    lane l;
    ASSERT_NE(l.dev, nullptr);
    EXPECT_EQ(QX_dev_xpi_caps(l.dev), 0u); // unknown before the open
    auto a = l.open();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    // The whole list is compared, so an added, missing or reordered command fails here. The
    // indexes into reqs rely on this order: 0 is S00, 1 is Z8 and 3 is S95.
    EXPECT_EQ(l.cmds(), (std::vector<std::string>{"S00", "Z8", "S01", "S95", "E00", "E14"}));
    auto reqs = l.term->requests();
    EXPECT_EQ(reqs[0].data, "200");
    EXPECT_EQ(reqs[1].data, "WELCOME / BONJOU"); // cut to 16
    EXPECT_EQ(reqs[3].data, FS + "10");
    // Exact bytes of S01 on the wire.
    EXPECT_NE(l.term->peer().raw().find(std::string("\x02\x53\x30\x31\x03\x51", 6)), std::string::npos);
    EXPECT_EQ(l.info("device_manuf"), "Verifone");
    EXPECT_EQ(l.info("device_app"), "XPI");
    EXPECT_EQ(l.info("device_model"), "M400 WIFI/BT PINPAD");
    EXPECT_EQ(l.info("device_appver"), "19.05");
    EXPECT_EQ(l.info("device_kernver"), "0703");
    EXPECT_EQ(l.info("serialnum"), "12345678");
    EXPECT_EQ(l.info("device_encryption"), "TRA");
    EXPECT_EQ(l.info("device_encryption_keyid"), "FFFF9876543210E00001");
    // The version is also kept as a number without its dot, "19.05" as 1905.
    EXPECT_EQ(l.priv().appversion, 1905u);
    EXPECT_EQ(l.priv().encryption, 2);
    EXPECT_EQ(QX_dev_xpi_caps(l.dev), 0x67FF87u);

    // Levels of assurance from kernel "0703" (read as a number).
    a = l.run_op(37, [](QX_dev_t *d) { return d->funcs.loas(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    // The header is 44 characters with its newline; the rows after it are not compared.
    EXPECT_EQ(val(a, "loa").substr(0, 44), "id,termtype,termcaps,addltermcaps,pinbypass\n");
    a = l.run_op(35, [](QX_dev_t *d) { return d->funcs.info(d); });
    EXPECT_EQ(val(a, "serialnum"), "12345678");
}

// Opens one altered device per case. A bad version, model or S95 answer ends the open right after
// S95, while an unsupported encryption type is found one command later, after E00.
TEST(XpiOpen, DeviceInformationCases)
{
    struct tc {
        const char *name;
        std::string version, encryption, model;
        std::string s95; // scripted S95 body ("" for the profile's)
        QX_result_t want;
        std::string error;
        std::vector<std::string> cmds_after_s95;
    };
    // The cases sit on the edges of the version range: 20.04 passes, 20.05 does not, and "0019.01"
    // passes despite its leading zeros. In the scripted body a field is a two-digit id and its
    // value: 11 the model, 12 the version, 14 the kernel.
    const std::vector<tc> cases = {
        {"version 18.10", "18.10", "TRA", "M400 WIFI/BT PINPAD", "", QX_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported xpi version: 18.10", {}},
        {"version 20.05", "20.05", "TRA", "M400 WIFI/BT PINPAD", "", QX_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported xpi version: 20.05", {}},
        {"version 20.04", "20.04", "NOE", "M400 WIFI/BT PINPAD", "", QX_RESULT_SUCCESS, "<none>", {"E00"}},
        {"NOE skips E14", "0019.01", "NOE", "M400 WIFI/BT PINPAD", "", QX_RESULT_SUCCESS, "<none>", {"E00"}},
        {"XYZ", "19.05", "XYZ", "M400 WIFI/BT PINPAD", "", QX_RESULT_DEVICE_UNSUPPORTED,
         "Encryption type: XYZ UNSUPPORTED", {"E00"}},
        {"other model", "19.05", "TRA", "P400", "", QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: P400",
         {}},
        {"three fields", "19.05", "TRA", "", "S9500" + FS + "11M400 WIFI/BT PINPAD" + FS + "1219.05" + FS + "140703",
         QX_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.", {}},
        {"code 05", "19.05", "TRA", "", "S9505", QX_RESULT_DEVICE_ERROR, "Could not pull device info: 5", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        xpi_profile p;
        p.version    = c.version;
        p.encryption = c.encryption;
        if (!c.model.empty())
            p.model = c.model;
        // A new lane for each case, so no serial number or device information carries over from
        // the case before.
        lane l(p);
        if (!c.s95.empty())
            l.term->script_reply("S95", c.s95);
        auto a = l.open();
        EXPECT_EQ(a.result, c.want) << val(a, "error");
        EXPECT_EQ(val(a, "error"), c.error);
        auto cmds = l.cmds();
        // Guards begin() + 4 below, which skips the common S00, Z8, S01 and S95. A failed ASSERT
        // leaves the whole test, so later cases would not run.
        ASSERT_GE(cmds.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(cmds.begin() + 4, cmds.end()), c.cmds_after_s95);
        // "S9505" is exactly five characters, so this picks out the case with a scripted body: its
        // model was readable, yet a failed parse must store none of it.
        if (c.s95.size() > 5) {
            EXPECT_EQ(l.info("device_manuf"), "<none>"); // nothing stored
            EXPECT_EQ(l.info("device_model"), "<none>");
        }
        if (c.encryption == "NOE" && c.want == QX_RESULT_SUCCESS) {
            EXPECT_EQ(l.info("device_encryption"), "None");
        }
    }
}

TEST(XpiOpen, NewSerialIsASwap)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    recorder c;
    ASSERT_TRUE(QX_close(l.dev, recorder::cb, &c));
    ASSERT_TRUE(c.wait(1, 20000));
    // The serial changes while the device is closed, so the second open compares it with the one
    // stored by the first.
    l.term->set_serial("87654321");
    auto a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(val(a, "error"), "Device swapped!");
    EXPECT_EQ(val(a, "serialnum"), "87654321");
    EXPECT_EQ(val(a, "serialnum_previous"), "12345678");
    // The stored serial stays the old one after a swap; the new one is found in the answer alone.
    EXPECT_EQ(l.info("serialnum"), "12345678");
}

TEST(XpiOpen, DateTimeAndLoadIdentifier)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    auto a = l.run_op(38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 0); });
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(val(a, "error"), "Timestamp is invalid");

    struct tc {
        std::string reply;
        QX_result_t want;
        std::string error;
    };
    // An undocumented code is no success: the clock may not be set.
    const std::vector<tc> cases = {{"M4300", QX_RESULT_SUCCESS, "<none>"},
                                   {"M4302", QX_RESULT_DEVICE_ERROR, "Invalid Date"},
                                   {"M4307", QX_RESULT_DEVICE_ERROR, "Unknown response code: 7"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        l.term->script_reply("M43", c.reply);
        a = l.run_op(38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 1700000000); });
        EXPECT_EQ(a.result, c.want);
        EXPECT_EQ(val(a, "error"), c.error);
    }
    auto m43 = l.term->requests("M43");
    // back() on an empty vector is undefined, so this must stop the test first. After it just the
    // length of the last date and time text is checked.
    ASSERT_FALSE(m43.empty());
    EXPECT_EQ(m43.back().data.size(), 14u);

    // The load identifier as hex text in MLOADID; undecodable: empty.
    l.term->script_reply("M40", "M400MLOADID=" + std::string("4C4F414431"));
    a = l.run_op(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
    // Two hex digits make one character: 4C 4F 41 44 31 is "LOAD1".
    EXPECT_EQ(val(a, "loadid"), "LOAD1");
    EXPECT_EQ(l.term->requests("M40").back().data, FS + "MLOADID");
    l.term->script_reply("M40", "M400MLOADID=XYZ");
    a = l.run_op(39, [](QX_dev_t *d) { return d->funcs.get_loadidentifier(d); });
    EXPECT_EQ(val(a, "loadid"), "");
}

// Closing over a pseudo-terminal must end with S00 "211" and then S01, the same pair that precedes
// a card entry.
TEST(XpiOpen, CloseResetsOverAPty)
{
    lane l({}, nullptr, xpilane::link_kind::pty);
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    recorder c;
    ASSERT_TRUE(QX_close(l.dev, recorder::cb, &c));
    ASSERT_TRUE(c.wait(1, 20000));
    ASSERT_TRUE(l.last_is("S01"));
    auto reqs = l.term->requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].cmd, "S00");
    EXPECT_EQ(reqs[reqs.size() - 2].data, "211");
    EXPECT_EQ(reqs.back().cmd, "S01");
}

} // namespace
