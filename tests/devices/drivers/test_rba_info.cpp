// RBA and UPP device information, language, date and time and credentials
// against the simulated terminal.
#include "devices/drivers/support_rba_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using rbalane::lane;
using rbalane::val;
using sim::rba_profile;
using stub::recorder;

// FS stands between the fields of the unit data and between variables in one request. GS stands
// inside a variable, between group, index and value, so group 4, index 10 is written "4", GS,
// "10".
const std::string FS = "\x1c";
const std::string GS = "\x1d";

// Searching backwards from position 0 can match only at the start of the string, so a prefix that
// turns up later in a message is not counted.
size_t count_prefix(const std::vector<std::string> &v, const std::string &p)
{
    return static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [&](const std::string &s) { return s.rfind(p, 0) == 0; }));
}

// FS goes between fields and not after the last one, so dropping a field from the vector really
// shortens the joined text by one field.
std::string join(const std::vector<std::string> &f)
{
    std::string out;
    for (size_t i = 0; i < f.size(); i++)
        out += (i > 0 ? FS : "") + f[i];
    return out;
}

TEST(RbaInfo, VersionTextToFirmwareNumber)
{
    // RBA text has two digits for the first part and one character for each of the other two, with
    // letters counting from A = 10: "23A1" is 23, 10, 01. UPP text has dotted parts, and missing
    // ones are zero: "7" is 07, 00, 00. The number loses a leading zero, the six-character text
    // keeps it.
    struct row {
        const char *text;
        bool        upp;
        uint32_t    number;
        const char *six;
    } rows[] = {
        {"2310", false, 230100, "230100"},      {"23A1", false, 231001, "231001"},
        {"231", false, 0, "000000"},            {"23/1", false, 230001, "230001"},
        {"11.18.05-0012", true, 111805, "111805"}, {"05.04", true, 50400, "050400"},
        {"7", true, 70000, "070000"},           {"", true, 0, "000000"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // Starts as "x" so that the rows giving zero show that the text is written even when the
        // version cannot be read.
        char six[16] = "x";
        EXPECT_EQ(QX_dev_rba_version_from_str(r.text, r.upp, six), r.number);
        EXPECT_STREQ(six, r.six);
    }
}

// Unit data ("07") the driver refuses, each as the first open's answer.
TEST(RbaInfo, UnitDataRefusals)
{
    // Each row spoils one field of otherwise good unit data. Surrounding blanks do not count: two
    // blanks mean no model, and " XYZ9 " is reported without them. Versions appear in the errors
    // in their six-character form, so "0999" is shown as 090909.
    struct row {
        const char *what;
        bool        upp;
        size_t      field; // changed field (99: drop the last one)
        const char *value;
        QX_result_t result;
        const char *error;
    } rows[] = {
        {"14 RBA fields", false, 99, "", QX_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data."},
        {"17 UPP fields", true, 99, "", QX_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data."},
        {"no model", false, 1, "  ", QX_RESULT_DEVICE_ERROR, "Could not read model"},
        {"unknown model", false, 1, " XYZ9 ", QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: 'XYZ9'"},
        {"no version", true, 8, "", QX_RESULT_DEVICE_ERROR, "Could not read upp version"},
        {"short version", false, 8, "231", QX_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: 000000"},
        {"old RBA", false, 8, "0999", QX_RESULT_DEVICE_UNSUPPORTED, "RBA version not supported: 090909"},
        {"old UPP", true, 8, "05.03.99", QX_RESULT_DEVICE_UNSUPPORTED, "UPP version not supported: 050399"},
        {"no manufacturing serial", false, 13, "", QX_RESULT_DEVICE_ERROR, "Could not read manufacturing serialnum"},
        {"no kernel", true, 14, " ", QX_RESULT_DEVICE_ERROR, "Could not read kernel version"},
    };
    // Held for the whole test, so that delays inside each open are passed by advancing the clock
    // in wait_advancing_delays and not by waiting.
    rbalane::testclock clk;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        rba_profile prof = r.upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004);
        auto        f    = prof.unit_data();
        if (r.field == 99)
            f.pop_back();
        else
            f[r.field] = r.value;
        lane l(prof);
        // Scripted before the open starts, because the unit data is asked for during the open.
        l.term->script_reply(7, {"07." + join(f)});
        recorder o;
        l.open_async(o);
        auto a = l.wait_advancing_delays(o);
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "error"), r.error);
        EXPECT_NE(l.log().find(std::string(r.upp ? "UPP" : "RBA") + " error message: " + r.error), std::string::npos);
    }
}

TEST(RbaInfo, EncryptionType)
{
    // A number can mean different things on the two families: 2 has another name on UPP than on
    // RBA, and 19 has a name on UPP only. Having a name is not enough either: 1 on RBA and 14 on
    // UPP are named but still refused, with type 0.
    struct row {
        bool        upp;
        int         value;
        QX_result_t result;
        const char *name;
        int32_t     type;
        const char *error;
    } rows[] = {
        {false, 0, QX_RESULT_SUCCESS, "None", 1, nullptr},
        {false, 7, QX_RESULT_SUCCESS, "Lumifrayte", 2, nullptr},
        {false, 2, QX_RESULT_SUCCESS, "On-Guard", 4, nullptr},
        {true, 2, QX_RESULT_SUCCESS, "On-Guard FPE", 4, nullptr},
        {false, 10, QX_RESULT_SUCCESS, "TransArmor", 3, nullptr},
        {true, 11, QX_RESULT_SUCCESS, "TDESDUKPT", 5, nullptr},
        {true, 19, QX_RESULT_SUCCESS, "On-Guard SDE", 6, nullptr},
        {false, 19, QX_RESULT_DEVICE_ERROR, "Unknown", 0, "Unsupported encryption type (19): Unknown"},
        {false, 1, QX_RESULT_DEVICE_ERROR, "Magtek MagneSafe", 0, "Unsupported encryption type (1): Magtek MagneSafe"},
        {true, 14, QX_RESULT_DEVICE_ERROR, "NCR/Retalix", 0, "Unsupported encryption type (14): NCR/Retalix"},
    };
    rbalane::testclock clk;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.upp ? "UPP " : "RBA ") + std::to_string(r.value));
        rba_profile prof = r.upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004);
        prof.encryption  = r.value;
        lane     l(prof);
        recorder o;
        l.open_async(o);
        auto a = l.wait_advancing_delays(o);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        // Checked for refused rows too: the name can be read after the failed open, while the
        // stored type is 0.
        EXPECT_EQ(l.info("device_encryption"), r.name);
        EXPECT_EQ(l.priv().enc_type, r.type);
        if (r.error != nullptr) {
            EXPECT_EQ(val(a, "error"), r.error);
            EXPECT_NE(l.log().find("Encryption type (" + std::to_string(r.value) + "): " + r.name + " UNSUPPORTED"),
                      std::string::npos);
        }
    }
}

// Variables 61 answers the driver cannot read.
TEST(RbaInfo, UnreadableVariableAnswers)
{
    // A good answer is status 2, group 91, GS, index 1, GS and the value. The rows break these
    // parts from left to right, so "61.292" is status 2 with group 92. The literals are split
    // where a digit follows the escape, as it would be read as part of it.
    struct row {
        const char *reply;
        const char *error;
    } rows[] = {
        {"61.9", "Encryption type lookup failed"},
        {"61.2x", "Group parse failed"},
        {"61.292\x1d" "1\x1d" "7", "Incorrect group returned: 92"},
        {"61.291\x1dx", "Index parse failed"},
        {"61.291\x1d" "2\x1d" "7", "Incorrect index returned: 2"},
        {"61.291\x1d" "1\x1d", "Encryption value parse failed"},
    };
    rbalane::testclock clk;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reply);
        lane l(rba_profile::make_rba("iSC250", 230004));
        // The first 61 is the stored serial: answered as the terminal does;
        // the second one (encryption type) gets the scripted answer.
        l.term->script_reply(61, {"61.24" + GS + "10" + GS + l.term->profile().serial});
        l.term->script_reply(61, {r.reply});
        recorder o;
        l.open_async(o);
        auto a = l.wait_advancing_delays(o);
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(val(a, "error"), r.error);
    }
}

// The stored serial (variable 4.10): kept when it matches, else written and
// the terminal reset.
TEST(RbaInfo, StoredSerialNumber)
{
    // The serial is compared and stored as eight characters: a shorter one is filled with zeros on
    // the left (123 gives 00000123), a longer one keeps its last eight (AB12345678 gives
    // 12345678). Reply 60.2 accepts the write and 60.9 refuses it; RBA then fails the open, while
    // UPP carries on.
    struct row {
        const char *what;
        bool        upp;
        const char *serial;
        const char *stored;
        const char *written; // nullptr: nothing written
        const char *reply60;
        QX_result_t result;
    } rows[] = {
        {"match", false, "12345678", "12345678", nullptr, "60.2", QX_RESULT_SUCCESS},
        {"short serial", false, "123", "00000123", nullptr, "60.2", QX_RESULT_SUCCESS},
        {"long serial", true, "AB12345678", "12345678", nullptr, "60.2", QX_RESULT_SUCCESS},
        {"differs", false, "123", "99999999", "00000123", "60.2", QX_RESULT_SUCCESS},
        {"refused RBA", false, "123", "", "00000123", "60.9", QX_RESULT_DEVICE_ERROR},
        {"refused UPP", true, "123", "", "00000123", "60.9", QX_RESULT_SUCCESS},
    };
    rbalane::testclock clk;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        rba_profile prof = r.upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004);
        prof.serial      = r.serial;
        prof.variables["4.10"] = r.stored;
        lane l(prof);
        l.term->script_reply(60, {r.reply60});
        recorder o;
        l.open_async(o);
        auto a = l.wait_advancing_delays(o);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        auto s = l.sent();
        if (r.written == nullptr) {
            EXPECT_EQ(count_prefix(s, "60."), 0u);
            // An RBA open sends one reset anyway and a UPP open none, so one more than this would
            // mean that a matching serial had been stored again.
            EXPECT_EQ(count_prefix(s, "00.0000"), r.upp ? 0u : 1u); // the open's own reset only
        } else {
            ASSERT_EQ(count_prefix(s, "60."), 1u);
            EXPECT_EQ(s[static_cast<size_t>(std::find_if(s.begin(), s.end(), [](const std::string &m) {
                                                 return m.rfind("60.", 0) == 0;
                                             }) - s.begin())],
                      "60.4" + GS + "10" + GS + r.written);
        }
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(val(a, "error"), "Storing serial number failure: 9");
        }
    }
}

// RBA firmware below 140000: the open ends right after the device
// information (no card check, language, pole or forms).
TEST(RbaInfo, OldFirmwareOpenStopsAfterDeviceInformation)
{
    rba_profile prof   = rba_profile::make_rba("iSC250", 139999);
    // A letter's value is its character code less 55 (A is 65, so 10). The character 99 + 55
    // therefore stands for 99, and the text reads as 13, 99, 99, one below the limit of 140000.
    prof.firmware_text = std::string("13") + char(99 + 55) + char(99 + 55);
    lane l(prof);
    auto a = l.open();
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    EXPECT_EQ(l.info("device_appver"), "139999");
    EXPECT_EQ(l.priv().can_trans, 0);
    auto s = l.sent();
    EXPECT_EQ(count_prefix(s, "29."), 0u);
    EXPECT_EQ(count_prefix(s, "15.8"), 0u);
    // This read belongs to the device information. Being the last message sent, it shows that the
    // open went no further.
    EXPECT_EQ(s.back(), "61.7" + GS + "46");
}

TEST(RbaInfo, LanguageWrittenWhenTheTerminalDiffers)
{
    // Languages 0, 1 and 2 go with the digits 1, 3 and 2. On a difference the digit is written to
    // both parameters, 000409 first and then 000410: "28.90", the parameter and the digit 2 make
    // "28.900004092".
    struct row {
        int         lang;       // default and current language of the handle
        const char *terminal;   // the terminal's digit before the first open
        std::vector<std::string> first;
        // Writes during a second open of the same terminal. 0 after a write in the first open
        // shows that the terminal kept the digit and that it now matches.
        size_t      writes_second;
    } rows[] = {
        {0, "1", {}, 0},
        {2, "1", {"28.900004092", "28.900004102"}, 0},
        {1, "3", {}, 0},
        // German and Italian have no digit of their own: English is written,
        // so the terminal never matches and the write comes on every open.
        {3, "1", {"28.900004091", "28.900004101"}, 2},
        {4, "1", {"28.900004091", "28.900004101"}, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.lang);
        rba_profile prof           = rba_profile::make_rba("iSC250", 230004);
        prof.parameters["000409"] = r.terminal;
        prof.parameters["000410"] = r.terminal;
        lane l(prof);
        stub::on_loop([&] { QX_dev_set_default_language(l.dev, r.lang); });
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        auto s = l.sent();
        std::vector<std::string> writes;
        for (const auto &m : s)
            if (m.rfind("28.900004", 0) == 0)
                writes.push_back(m);
        EXPECT_EQ(writes, r.first);
        ASSERT_TRUE(l.close());
        // sent() goes back to the first open, so the second one is counted from this position.
        size_t from = l.sent().size();
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        EXPECT_EQ(count_prefix(l.sent_since(from), "28.900004"), r.writes_second);
    }
}

// Date and time in the terminal's local time, checked against localtime_r
// under a fixed zone, across the spring changeover.
TEST(RbaInfo, DateAndTime)
{
    const char *old = getenv("TZ");
    // Copied because setenv may make the pointer from getenv invalid. After that, old only tells
    // whether TZ was set at all.
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", "America/New_York", 1);
    // localtime_r is not required to look at TZ by itself, so the new zone is taken over here.
    tzset();
    lane l(rba_profile::make_rba("iSC250", 230004));
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    // The middle two are one second apart, yet local time jumps from 01:59:59 to 03:00:00. A
    // conversion with one fixed offset would get one of them wrong.
    const int64_t stamps[] = {1788245999 /* 2026-08-31 */, 1772953199 /* 01:59:59 EST */,
                              1772953200 /* 03:00:00 EDT */, 1798761599 /* new year's eve */};
    for (int64_t ts : stamps) {
        SCOPED_TRACE(ts);
        size_t from = l.sent().size();
        auto   a    = l.run_op(38, [ts](QX_dev_t *d) { return d->funcs.set_datetime(d, ts); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        time_t    t = static_cast<time_t>(ts);
        struct tm tm {};
        localtime_r(&t, &tm);
        char hms[16], mdy[48];
        strftime(hms, sizeof(hms), "%H%M%S", &tm);
        // tm_mon counts from 0 and tm_year from 1900: March 2026 is month 2 and year 126, which
        // gives 03 and 26.
        snprintf(mdy, sizeof(mdy), "%02d%02d%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100);
        EXPECT_EQ(l.sent_since(from),
                  (std::vector<std::string>{std::string("28.90000201") + hms, std::string("28.90000202") + mdy}));
    }
    size_t from = l.sent().size();
    auto   a    = l.run_op(38, [](QX_dev_t *d) { return d->funcs.set_datetime(d, 0); });
    EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(val(a, "error"), "Timestamp is invalid");
    EXPECT_TRUE(l.sent_since(from).empty());
    // TZ belongs to the whole process, so it is put back for the tests that follow. If it was not
    // set it is removed, because an empty TZ is not the same as none.
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Stored payment-server credentials; their values appear in no log line.
TEST(RbaInfo, Credentials)
{
    // Variable 14.4 holds the login name or the key id, 14.5 the password and 14.6 the key's
    // secret. On UPP a stored 14.6 makes the answer a key pair without username and password;
    // otherwise the login is returned, as on RBA. With nothing stored, RBA still succeeds and
    // gives both fields empty.
    struct row {
        const char *what;
        bool        upp;
        std::map<std::string, std::string> vars;
        std::map<std::string, std::string> want; // keys of the answer with these values
        std::vector<std::string>           absent;
    } rows[] = {
        {"RBA login", false, {{"14.4", "lane7user"}, {"14.5", "Pa55-word!x"}},
         {{"username", "lane7user"}, {"password", "Pa55-word!x"}}, {}},
        {"RBA nothing stored", false, {}, {{"username", ""}, {"password", ""}}, {}},
        {"UPP key", true, {{"14.4", "key-id-4411"}, {"14.6", "s3cr3t-v4lue-99"}},
         {{"auth_apikey_id", "key-id-4411"}, {"auth_apikey_secret", "s3cr3t-v4lue-99"}},
         {"username", "password"}},
        {"UPP login", true, {{"14.4", "upp7user"}, {"14.5", "Upp-Pass-77"}},
         {{"username", "upp7user"}, {"password", "Upp-Pass-77"}}, {"auth_apikey_id", "auth_apikey_secret"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        rba_profile prof = r.upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004);
        for (const auto &v : r.vars)
            prof.variables[v.first] = v.second;
        lane l(prof);
        ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
        size_t   from = l.sent().size();
        recorder c;
        ASSERT_EQ(QX_dev_get_credentials(l.dev, recorder::cb, &c), QX_RESULT_SUCCESS);
        auto a = rbalane::lane::wait(c);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
        // RBA asks for two variables and ends the list with FS; UPP asks for three and has no FS
        // at the end.
        EXPECT_EQ(l.sent_since(from)[0], r.upp ? "61.14" + GS + "4" + FS + "14" + GS + "5" + FS + "14" + GS + "6"
                                               : "61.14" + GS + "4" + FS + "14" + GS + "5" + FS);
        for (const auto &w : r.want)
            EXPECT_EQ(val(a, w.first), w.second) << w.first;
        for (const auto &k : r.absent)
            EXPECT_EQ(val(a, k), "<none>") << k;
        // Every level of the handle's log, I/O dumps and result dumps included.
        std::string log = l.log();
        for (const auto &v : r.vars) {
            // The "UPP key" row has no username in its answer, so there the key id must stay out
            // of the log as well.
            if (r.want.count("username") != 0 && r.want.at("username") == v.second)
                continue; // a login name, shown like any user name
            EXPECT_EQ(log.find(v.second), std::string::npos) << v.second;
            // The first six characters are searched for too, which also finds a value that was cut
            // short or masked at its end: for "Pa55-word!x" that is "Pa55-w".
            EXPECT_EQ(log.find(v.second.substr(0, 6)), std::string::npos) << v.second;
        }
    }
}

} // namespace
