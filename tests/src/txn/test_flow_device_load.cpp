// The device load decision through the request road: what the decision
// asks to load (seen by the loading-data flow that follows it), the load
// identifier pulled from the payment server and recorded in terminal and
// loadid_info, read back with SQLite; hashes checked with openssl and the
// device form of the load identifier with base64.
#include "devflow_fixture.hpp"

#include "src/u_flows.hpp"

#include <cstdio>

using flowstub::kind;
using flowstub::script;

namespace {

const char *const k_default_loadid = "C627C09C14E58E44BC51622DAC392958EC88244E414B508020634F53CFCD1E69";

// Output of a shell pipeline (the oracles are command-line tools).
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE       *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr)
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

void caps(uint32_t c)
{
    std::lock_guard<std::mutex> g(devworld::cfg().mu);
    devworld::cfg().capabilities = c;
}

void merchant(uint32_t features, uint32_t contact_types, uint32_t e2e = 0)
{
    auto &m                 = flowstub::merchant_template();
    m.features              = features;
    m.emv_contact_cardtypes = contact_types;
    m.e2ekeys               = e2e;
}

int seen_load() { return flowstub::load_seen("device_set_ld").first; }
int seen_merge() { return flowstub::load_seen("device_set_ld").second; }

} // namespace

TEST_F(DevFlows, ForcedLoadsRebootAndNothingToLoad)
{
    struct row {
        std::string note;
        kv          request;
        uint32_t    caps;
        uint32_t    features;
        bool        needs_reboot;
        int         load;
    } const rows[] = {
        {"forced full", {{"u_action", "deviceload"}, {"u_forceload", "FULL"}}, 0x1, 0x1, false, 15},
        {"forced", {{"u_action", "deviceload"}, {"u_forceload", "yes"}}, 0x1, 0x1, false, 14},
        {"needs a reboot", {{"u_action", "deviceload"}}, 0x1, 0x1, true, 14},
        {"only a stripe reader", {{"u_action", "deviceload"}}, 0x4, 0x11, false, 0},
        {"merchant without EMV or MAC", {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}, 0x9, 0x0,
         false, 0},
        {"other actions ignore u_forceload",
         {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_forceload", "full"}}, 0x4, 0x1, false, 0},
    };
    for (const auto &r : rows) {
        caps(r.caps);
        merchant(r.features, 0);
        {
            std::lock_guard<std::mutex> g(devworld::cfg().mu);
            devworld::cfg().needs_reboot = r.needs_reboot;
        }
        const size_t sent = flowstub::server_requests().size();
        kv           a    = call(on_device(r.request));
        EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << r.note << ": " << get(a, "verbiage");
        EXPECT_EQ(seen_load(), r.load) << r.note;
        if (r.load == 0 || r.load == 15) {
            EXPECT_EQ(seen_merge(), 0) << r.note;
        }
        // Forced, rebooting and stripe-only devices ask the server nothing.
        EXPECT_EQ(flowstub::server_requests().size(), sent) << r.note;
        ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    }
}

TEST_F(DevFlows, LoadIdentifierPulledRecordedAndCompared)
{
    caps(0x1);
    merchant(0x1, 0x7);
    // A new terminal belongs to no user yet: after the first pull it is
    // switched to this user and the identifier pulled once more.
    for (int i = 0; i < 2; i++)
        flowstub::add_server_answer({1, {{"id", "ab12"}, {"termtype", "22"}, {"termcaps", "E0F8C8"}, {"other", "x"}}});
    const int64_t t0 = now();
    kv            a  = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    auto reqs = flowstub::server_requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto &r : reqs) {
        EXPECT_EQ(kv(r.begin(), r.end()), (kv{{"action", "termload"}, {"termload", "loadid"}, {"loa", "LOA1,LOA2"}}));
    }

    raw_db db(db_path());
    const std::string hash = sh("printf %s 'LOA1,LOA2' | openssl dgst -sha256 -r | cut -d' ' -f1");
    auto info = db.rows("SELECT loadid, userid, loas_hash, load_config FROM loadid_info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0][0], "ab12");
    EXPECT_EQ(info[0][1], "1");
    EXPECT_TRUE(M_str_caseeq(info[0][2].c_str(), hash.c_str())) << info[0][2] << " vs " << hash;
    EXPECT_EQ(info[0][3], "termcaps=E0F8C8;termtype=22;");
    auto term = db.rows("SELECT loas, next_loadid_ts, userid FROM terminal");
    ASSERT_EQ(term.size(), 1u);
    EXPECT_EQ(term[0][0], "LOA1,LOA2");
    EXPECT_GE(std::stoll(term[0][1]), t0 + 7200);
    EXPECT_LT(std::stoll(term[0][1]), now() + 10800);
    // Never loaded: the terminal now belongs to this user and needs its
    // EMV configuration.
    EXPECT_EQ(term[0][2], "1");
    EXPECT_EQ(seen_load(), 0x2);
    EXPECT_EQ(seen_merge(), 0);

    // Loaded with it: nothing to do, and no pull before the time is due.
    db.exec("UPDATE terminal SET loadid = 'AB12'");
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    EXPECT_EQ(get(call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}})), "u_errorcode"),
              "SUCCESS");
    EXPECT_EQ(flowstub::server_requests().size(), 2u);
    EXPECT_EQ(seen_load(), 0);

    // A device that holds its own load identifier is compared in the form
    // written into it: the build number and the identifier's bytes in
    // Base64.
    const std::string dev_form = "250205001" + sh("printf '\\253\\022' | base64");
    EXPECT_EQ(dev_form, "250205001qxI=");
    struct row {
        std::string held;
        int         load;
    } const rows[] = {{dev_form, 0}, {"250205001AAAA", 0x2}, {"", 0x2}};
    caps(0x1 | 0x400000);
    for (const auto &r : rows) {
        {
            std::lock_guard<std::mutex> g(devworld::cfg().mu);
            devworld::cfg().loadid = r.held;
        }
        ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
        EXPECT_EQ(get(call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}})), "u_errorcode"),
                  "SUCCESS");
        EXPECT_EQ(seen_load(), r.load) << r.held;
    }
}

TEST_F(DevFlows, WithoutEmvCardTypesTheDefaultIdentifierIsRecorded)
{
    caps(0x1);
    merchant(0x1, 0);
    kv a = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_TRUE(flowstub::server_requests().empty());
    raw_db db(db_path());
    EXPECT_EQ(db.rows("SELECT loadid, userid, loas_hash FROM loadid_info"),
              (std::vector<std::vector<std::string>>{{k_default_loadid, "1", ""}}));
    EXPECT_EQ(seen_load(), 0x2);
}

// The terminal was last loaded for another user: it is switched to this
// user once and compared again. When the switch does not stick (here the
// database ignores it), a second difference counts as this user's.
TEST_F(DevFlows, AnotherUsersTerminalIsSwitchedOnce)
{
    caps(0x1);
    merchant(0x1, 0);
    EXPECT_EQ(get(call(on_device({{"u_action", "deviceinfo"}})), "u_errorcode"), "SUCCESS");
    raw_db db(db_path());
    db.exec("UPDATE terminal SET userid = 7, loadid = 'FFFF', next_loadid_ts = " + std::to_string(now() + 9000));
    db.exec("INSERT INTO loadid_info (loadid, userid, loas_hash, load_config) VALUES ('" + std::string(k_default_loadid) +
            "', 1, '', '')");
    db.exec("CREATE TRIGGER keep_user BEFORE UPDATE OF userid ON terminal BEGIN SELECT RAISE(IGNORE); END");
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    kv a = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(seen_load(), 0x2);
    EXPECT_EQ(db.one("SELECT userid FROM terminal"), "7");

    // With the switch in place the terminal is this user's afterwards.
    db.exec("DROP TRIGGER keep_user");
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    EXPECT_EQ(get(call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}})), "u_errorcode"),
              "SUCCESS");
    EXPECT_EQ(db.one("SELECT userid FROM terminal"), "1");
    EXPECT_EQ(seen_load(), 0x2);
}

TEST_F(DevFlows, LoadIdentifierRefusedOrUnreachable)
{
    caps(0x1);
    merchant(0x1, 0x7);
    flowstub::add_server_answer({2, {{"verbiage", "Unknown terminal"}}});
    kv a = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "PELLORN_ERROR");
    EXPECT_EQ(get(a, "verbiage"), "Unknown terminal");
}
