// The device load decision through the request road: what the decision
// asks to load (seen by the loading-data flow that follows it), the load
// identifier pulled from the simulated payment server and recorded in
// terminal and loadid_info, read back with SQLite; hashes checked with
// openssl and the device form of the load identifier with base64.
#include "devflow_fixture.hpp"

#include "src/u_flows.hpp"

#include <cstdio>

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

// The key/values of a request body as the server received it (values
// unquoted).
kv parse_body(const std::string &body)
{
    kv     out;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t            nl   = body.find('\n', pos);
        const std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos                    = nl == std::string::npos ? body.size() : nl + 1;
        const size_t eq        = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            std::string u;
            for (size_t i = 1; i + 1 < v.size(); i++) {
                u += v[i];
                if (v[i] == '"' && v[i + 1] == '"')
                    i++;
            }
            v = u;
        }
        out[line.substr(0, eq)] = v;
    }
    return out;
}

// What the devices were asked to do: every handle's driver record is kept
// (handles come and go between requests), and calls are read in order.
struct device_watch {
    std::mutex                  mu;
    std::vector<stub::driver *> drivers;
    size_t                      seen = 0;
    std::vector<QX_load_t *>    loads; // the handle's loading data at each device load

    ~device_watch()
    {
        for (auto *l : loads)
            QX_load_destroy(l);
    }

    // Trail entries beginning with prefix made since the previous call.
    std::vector<std::string> since(const std::string &prefix)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string>    all;
        for (auto *d : drivers)
            for (const auto &t : d->trail_copy())
                all.push_back(t);
        std::vector<std::string> out;
        for (size_t i = seen; i < all.size(); i++)
            if (all[i].rfind(prefix, 0) == 0)
                out.push_back(all[i]);
        seen = all.size();
        return out;
    }

    // Calls of a driver slot so far, over every handle.
    size_t calls(size_t slot)
    {
        std::lock_guard<std::mutex> g(mu);
        size_t                      n = 0;
        for (auto *d : drivers)
            for (size_t c : d->called_copy())
                n += c == slot ? 1 : 0;
        return n;
    }
};

device_watch *g_watch = nullptr;

// The EMV load of the last request: "load:1" full, "load:0" EMV
// configuration, "" none.
std::string seen_load()
{
    auto l = g_watch->since("load:");
    return l.empty() ? "" : l.back();
}

} // namespace

class DevLoad : public DevFlows {
protected:
    void SetUp() override
    {
        DevFlows::SetUp();
        server_->on("termload loadid", server_answer("code=SUCCESS\nid=ab12"));
        server_->on("termload capks", server_answer(k_capks));
        server_->on("termload cardparams", server_answer(k_cardparams));
        server_->on("termload termparams", server_answer(k_termparams));
        g_watch = &watch_;
        devworld::cfg().on_create = [](stub::driver *d, int) {
            {
                std::lock_guard<std::mutex> g(g_watch->mu);
                g_watch->drivers.push_back(d);
            }
            // The loading data the handle holds when the device is loaded.
            d->machines[40] = {stub::call([](QX_dev_t *dv) {
                std::lock_guard<std::mutex> g(g_watch->mu);
                g_watch->loads.push_back(QX_load_duplicate(dv->load));
            })};
        };
    }

    void TearDown() override
    {
        DevFlows::TearDown();
        g_watch = nullptr;
    }

    // The loading data of the last device load.
    const QX_load_t *last_load()
    {
        std::lock_guard<std::mutex> g(watch_.mu);
        return watch_.loads.empty() ? nullptr : watch_.loads.back();
    }

    static constexpr const char *k_capks =
        "rid,key_index,modulus,exponent,checksum\r\nA000000003,92,996AF56F569187D09293C14810450ED8EE3357397B18A245"
        "8EFAA92DA3B6DF6514EC060195318FD43BE9B8F0CC669E3F844057CBDDF8BDA191BB64473BC8DC9A730DB8F6B4EDE3924186FFD9B8C77"
        "35789C23A36BA0B8AF65372EB57EA5D89E7D14E9C7B6B557460F10885DA16AC923F15AF3758F0F03EBD3C5C2C949CBA306DB44E6A2C07"
        "6C5F67E281D7EF56785DC4D75945E491F01918800A9E2DC66F60080566CE0DAF8D17EAD46AD8E30A247C9F,03,429C954A3859CEF912"
        "95F663C963E582ED6EB253\r\n";
    static constexpr const char *k_cardparams =
        "rid_or_aid,is_contactless,offline_floor_limit,tac_default,ctls_nocvm_limit\r\n"
        "A000000003,,0,,\r\n"
        "A0000000031010,,0,DC4000A800,\r\n"
        "A0000000031010,yes,,,5000\r\n"
        "A0000000041010,yes,,,2500\r\n";
    static constexpr const char *k_termparams =
        "code=SUCCESS\ncountrycode=0840\ncurrencycode=0840\ntermtype=22\naddltermcaps=7000B0A001";

    device_watch watch_;

    // The terminal's key in the key store and the terminal table.
    std::string sid() { return raw_db(db_path()).one("SELECT sid FROM terminal"); }

    // The merchant's card parameters and terminal parameters: "emv" is the
    // Visa row's EMV column ("" none, "CONTACT", "CONTACT|CONTACTLESS"),
    // mac adds an Interac row that requires MAC, e2e the E2E keys flag.
    void merchant(const std::string &emv, bool mac = false, bool e2e = false)
    {
        std::string cp = "cardtype,emv,mac_required,indcode\r\nvisa," + emv + ",,r\r\nmc,,,r\r\n";
        if (mac)
            cp += "interac,,yes,r\r\n";
        server_->on("admin merchinfo cardparams", server_answer(cp));
        server_->on("admin merchinfo termparams", server_answer(e2e ? "code=SUCCESS\ne2ekeys=yes" : "code=SUCCESS"));
        // Pulled afresh by the next request.
        raw_db(db_path()).exec("UPDATE user SET next_pull_ts = 1");
    }

    // The merchant user's row id (drawn at random when the row was made).
    std::string user_id() { return raw_db(db_path()).one("SELECT id FROM user WHERE username = 'merchant'"); }

    // The load-identifier requests the server received.
    std::vector<kv> loadid_requests()
    {
        std::vector<kv> out;
        for (const auto &f : server_->received()) {
            kv m = parse_body(f.body);
            if (m["action"] == "termload" && m["termload"] == "loadid")
                out.push_back(m);
        }
        return out;
    }

    void wait_free()
    {
        ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    }
};

// Forced loads and reboots skip the comparison; a device or merchant with
// nothing to load ends the decision at once. Every deviceload pulls the
// load identifier when the merchant and the device have EMV.
TEST_F(DevLoad, ForcedLoadsRebootAndNothingToLoad)
{
    struct row {
        std::string note;
        kv          request;
        uint32_t    caps;
        std::string emv;
        bool        mac;
        bool        needs_reboot;
        std::string load;     // the device's EMV load: "load:1" full, "load:0" configuration
        size_t      loadid_pulls;
        bool        rebooted;
    } const rows[] = {
        {"forced full", {{"u_action", "deviceload"}, {"u_forceload", "FULL"}}, 0x1, "CONTACT", false, false, "load:1", 1,
         false},
        {"forced", {{"u_action", "deviceload"}, {"u_forceload", "yes"}}, 0x1, "CONTACT", false, false, "load:0", 1,
         false},
        {"needs a reboot", {{"u_action", "deviceload"}}, 0x1, "CONTACT", false, true, "load:0", 1, true},
        {"only a stripe reader", {{"u_action", "deviceload"}}, 0x4, "CONTACT", true, false, "", 0, false},
        {"merchant without EMV or MAC", {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}, 0xd, "",
         false, false, "", 0, false},
        {"other actions ignore u_forceload",
         {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_forceload", "full"}}, 0x4, "CONTACT",
         false, false, "", 0, false},
    };
    for (const auto &r : rows) {
        caps(r.caps);
        merchant(r.emv, r.mac);
        {
            std::lock_guard<std::mutex> g(devworld::cfg().mu);
            devworld::cfg().needs_reboot = r.needs_reboot;
        }
        const size_t pulls   = loadid_requests().size();
        const size_t reboots = watch_.calls(11);
        kv           a       = call(on_device(r.request));
        EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << r.note << ": " << get(a, "verbiage");
        EXPECT_EQ(seen_load(), r.load) << r.note;
        EXPECT_EQ(watch_.calls(11) - reboots, r.rebooted ? 1u : 0u) << r.note;
        if (r.request.at("u_action") == "deviceload") {
            EXPECT_EQ(get(a, "verbiage"), "Device loaded successfully") << r.note;
            EXPECT_EQ(get(a, "code"), "AUTH") << r.note;
        }
        EXPECT_EQ(loadid_requests().size() - pulls, r.loadid_pulls) << r.note;
        wait_free();
    }
}

TEST_F(DevLoad, LoadIdentifierPulledRecordedAndCompared)
{
    caps(0x1);
    merchant("CONTACT|CONTACTLESS");
    server_->on("termload loadid",
                server_answer("code=SUCCESS\nid=ab12\ntermtype=22\ntermcaps=E0F8C8\nother=x"));
    // A new terminal belongs to no user yet: after the first pull it is
    // switched to this user and the identifier pulled once more.
    const int64_t t0 = now();
    kv            a  = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    auto reqs = loadid_requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (auto &r : reqs) {
        EXPECT_EQ(r["loa"], "LOA1,LOA2");
        EXPECT_EQ(r["serialnum"], "SN-0001");
        EXPECT_EQ(r["username"], "merchant");
    }

    raw_db db(db_path());
    const std::string hash = sh("printf %s 'LOA1,LOA2' | openssl dgst -sha256 -r | cut -d' ' -f1");
    auto info = db.rows("SELECT loadid, userid, loas_hash, load_config FROM loadid_info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0][0], "ab12");
    EXPECT_EQ(info[0][1], user_id());
    EXPECT_TRUE(M_str_caseeq(info[0][2].c_str(), hash.c_str())) << info[0][2] << " vs " << hash;
    EXPECT_EQ(info[0][3], "termcaps=E0F8C8;termtype=22;");
    auto term = db.rows("SELECT loas, next_loadid_ts, userid FROM terminal");
    ASSERT_EQ(term.size(), 1u);
    EXPECT_EQ(term[0][0], "LOA1,LOA2");
    EXPECT_GE(std::stoll(term[0][1]), t0 + 7200);
    EXPECT_LT(std::stoll(term[0][1]), now() + 10800);
    // Never loaded: the terminal now belongs to this user and needs its
    // EMV configuration.
    EXPECT_EQ(term[0][2], user_id());
    EXPECT_EQ(seen_load(), "load:0");

    // Loaded with it: nothing to do, and no pull before the time is due.
    db.exec("UPDATE terminal SET loadid = 'AB12'");
    wait_free();
    EXPECT_EQ(get(call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}})), "u_errorcode"),
              "SUCCESS");
    EXPECT_EQ(loadid_requests().size(), 2u);
    EXPECT_EQ(seen_load(), "");

    // A device that holds its own load identifier is compared in the form
    // written into it: the build number and the identifier's bytes in
    // Base64.
    const std::string dev_form = "250205001" + sh("printf '\\253\\022' | base64");
    EXPECT_EQ(dev_form, "250205001qxI=");
    struct row {
        std::string held;
        std::string load;
    } const rows[] = {{dev_form, ""}, {"250205001AAAA", "load:0"}, {"", "load:0"}};
    caps(0x1 | 0x400000);
    for (const auto &r : rows) {
        {
            std::lock_guard<std::mutex> g(devworld::cfg().mu);
            devworld::cfg().loadid = r.held;
        }
        wait_free();
        EXPECT_EQ(get(call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}})), "u_errorcode"),
                  "SUCCESS");
        EXPECT_EQ(seen_load(), r.load) << r.held;
    }
}

// Without EMV card types the merchant has no EMV: the default identifier
// is recorded, nothing is asked of the server and, the device having no
// tap, there is nothing to load. A device without EMV (tap and stripe) of a
// merchant with EMV card types records the default identifier too and,
// never loaded with it, needs its EMV configuration. (Every device here
// has a stripe reader: the sale reads the swiped test card.)
TEST_F(DevLoad, WithoutEmvTheDefaultIdentifierIsRecorded)
{
    struct row {
        std::string note;
        uint32_t    caps;
        std::string emv;
        std::string load;
    } const rows[] = {
        {"merchant without EMV card types", 0x5, "", ""},
        {"device without EMV", 0x6, "CONTACT|CONTACTLESS", "load:0"},
    };
    for (const auto &r : rows) {
        caps(r.caps);
        merchant(r.emv);
        raw_db(db_path()).exec("DELETE FROM loadid_info");
        raw_db(db_path()).exec("UPDATE terminal SET next_loadid_ts = 1");
        kv a = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
        ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << r.note << ": " << get(a, "verbiage");
        EXPECT_TRUE(loadid_requests().empty()) << r.note;
        raw_db db(db_path());
        EXPECT_EQ(db.rows("SELECT loadid, userid, loas_hash FROM loadid_info"),
                  (std::vector<std::vector<std::string>>{{k_default_loadid, user_id(), ""}}))
            << r.note;
        EXPECT_EQ(seen_load(), r.load) << r.note;
        wait_free();
    }
}

// The terminal was last loaded for another user: it is switched to this
// user once and compared again. When the switch does not stick (here the
// database ignores it), a second difference counts as this user's.
// (A device without EMV of an EMV merchant: the default identifier is
// compared, no server request.)
TEST_F(DevLoad, AnotherUsersTerminalIsSwitchedOnce)
{
    caps(0x6);
    merchant("CONTACT");
    EXPECT_EQ(get(call(on_device({{"u_action", "deviceinfo"}})), "u_errorcode"), "SUCCESS");
    raw_db db(db_path());
    db.exec("UPDATE terminal SET userid = 7, loadid = 'FFFF', next_loadid_ts = " + std::to_string(now() + 9000));
    db.exec("DELETE FROM loadid_info");
    db.exec("INSERT INTO loadid_info (loadid, userid, loas_hash, load_config) VALUES ('" + std::string(k_default_loadid) +
            "', " + user_id() + ", '', '')");
    db.exec("CREATE TRIGGER keep_user BEFORE UPDATE OF userid ON terminal BEGIN SELECT RAISE(IGNORE); END");
    wait_free();
    kv a = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(seen_load(), "load:0");
    EXPECT_EQ(db.one("SELECT userid FROM terminal"), "7");

    // With the switch in place the terminal is this user's afterwards.
    db.exec("DROP TRIGGER keep_user");
    wait_free();
    EXPECT_EQ(get(call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}})), "u_errorcode"),
              "SUCCESS");
    EXPECT_EQ(db.one("SELECT userid FROM terminal"), user_id());
    // The previous request loaded the device and recorded the identifier:
    // nothing to load now.
    EXPECT_EQ(seen_load(), "");
    EXPECT_TRUE(loadid_requests().empty());
}

TEST_F(DevLoad, LoadIdentifierRefused)
{
    caps(0x1);
    merchant("CONTACT");
    server_->on("termload loadid", server_answer("code=DENY\nverbiage=Unknown terminal"));
    kv a = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "PELLORN_ERROR");
    EXPECT_EQ(get(a, "verbiage"), "Unknown terminal");
    EXPECT_EQ(loadid_requests().size(), 1u);
}

// The loading data of a deviceload: CAPKs, card and terminal parameters
// pulled once into ld/ld_meta (read back with SQLite), built into the
// handle's loading data and loaded; the local copy serves the next load; a
// forced load pulls everything again with "reload".
TEST_F(DevLoad, LoadingDataPulledStoredAndLoaded)
{
    caps(0x1);
    merchant("CONTACT|CONTACTLESS");
    auto termloads = [this](const std::string &cmd) {
        std::vector<kv> out;
        for (const auto &f : server_->received()) {
            kv m = parse_body(f.body);
            if (m["action"] == "termload" && m["termload"] == cmd)
                out.push_back(m);
        }
        return out;
    };
    kv a = call(on_device({{"u_action", "deviceload"}, {"u_placeholder_amount", "1.00"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(get(a, "verbiage"), "Device loaded successfully");
    EXPECT_EQ(get(a, "code"), "AUTH");
    EXPECT_EQ(get(a, "id"), "ab12");
    EXPECT_EQ(seen_load(), "load:0");
    ASSERT_EQ(termloads("capks").size(), 1u);
    EXPECT_EQ(termloads("capks")[0].count("reload"), 0u);
    for (const char *cmd : {"cardparams", "termparams"}) {
        ASSERT_EQ(termloads(cmd).size(), 1u) << cmd;
        EXPECT_EQ(termloads(cmd)[0]["loa"], "LOA1,LOA2") << cmd;
    }

    raw_db db(db_path());
    auto   ld = db.rows("SELECT loadid, command, data FROM ld ORDER BY command");
    ASSERT_EQ(ld.size(), 4u);
    EXPECT_EQ(ld[0], (std::vector<std::string>{"ab12", "capks", k_capks}));
    EXPECT_EQ(ld[1], (std::vector<std::string>{"ab12", "cardparams", k_cardparams}));
    EXPECT_EQ(ld[2], (std::vector<std::string>{"ab12", "industry", "r"}));
    EXPECT_EQ(ld[3][1], "termparams");
    EXPECT_NE(ld[3][2].find("countrycode=0840;"), std::string::npos) << ld[3][2];
    EXPECT_EQ(db.one("SELECT loadid FROM ld_meta"), "ab12");

    // What the device was loaded with.
    const QX_load_t *l = last_load();
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(QX_load_get_emvfield(l, nullptr, QX_LOAD_EMV_LOADID, 0), "250205001qxI=");
    EXPECT_STREQ(QX_load_get_emvfield(l, nullptr, QX_LOAD_EMV_COUNTRYCODE, 0), "0840");
    EXPECT_STREQ(QX_load_get_emvfield(l, nullptr, QX_LOAD_EMV_ADDLTERMCAPS, 0), "7000B0A001");
    EXPECT_STREQ(QX_load_get_emvfield(l, nullptr, QX_LOAD_EMV_INDUSTRY, 0), "r");
    EXPECT_STREQ(QX_load_get_emvfield_exact_iface(l, "A0000000031010", QX_LOAD_EMV_TAC_DEFAULT, 0), "DC4000A800");
    EXPECT_STREQ(QX_load_get_emvfield_exact_iface(l, "A0000000041010", QX_LOAD_EMV_NOCVM_LIMIT, 1), "2500");
    EXPECT_STREQ(QX_load_get_emvfield_exact_iface(l, "A000000003", QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, 0), "0");
    EXPECT_STREQ(QX_load_capk_exponent(l, "A000000003", "92"), "03");
    EXPECT_STREQ(QX_load_get_configfield(l, QX_LOAD_CONFIG_PLACEHOLDER_AMOUNT), "1.00");

    // The local copy serves the next load: its last use moves on.
    db.exec("UPDATE ld_meta SET last_use_ts = 5");
    wait_free();
    a = call(on_device({{"u_action", "deviceload"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(termloads("capks").size(), 1u);
    EXPECT_GE(std::stoll(db.one("SELECT last_use_ts FROM ld_meta")), now() - 60);

    // Forced: pulled again, every request with "reload".
    wait_free();
    a = call(on_device({{"u_action", "deviceload"}, {"u_forceload", "full"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(seen_load(), "load:1");
    for (const char *cmd : {"capks", "cardparams", "termparams"}) {
        ASSERT_EQ(termloads(cmd).size(), 2u) << cmd;
        EXPECT_EQ(termloads(cmd)[1]["reload"], "yes") << cmd;
    }
}

// Stored data that cannot be built fails the request with the reason and
// forgets the local copy (the ld_meta delete is committed), so the next
// request pulls again; the device counts as failed and is opened afresh.
TEST_F(DevLoad, BrokenLocalCopyIsPulledAgain)
{
    caps(0x1);
    merchant("CONTACT");
    ASSERT_EQ(get(call(on_device({{"u_action", "deviceload"}})), "u_errorcode"), "SUCCESS");
    struct row {
        std::string sql;
        std::string result;
        std::string verbiage;
    } const rows[] = {
        {"UPDATE ld SET data = '' WHERE command = 'capks'", "FAILURE", "Invalid capks data: empty"},
        {"UPDATE ld SET data = 'rid_or_aid' WHERE command = 'cardparams'", "FAILURE", "Invalid cardparams data"},
        {"UPDATE ld SET data = 'rid\r\nA000000003\r\n' WHERE command = 'capks'", "PELLORN_ERROR",
         "Failed to set capks"},
    };
    raw_db db(db_path());
    seen_load();
    for (const auto &r : rows) {
        db.exec(r.sql);
        wait_free();
        const size_t pulls   = server_->received().size();
        kv           a       = call(on_device({{"u_action", "deviceload"}}));
        EXPECT_EQ(get(a, "u_errorcode"), r.result) << r.sql;
        EXPECT_EQ(get(a, "verbiage"), r.verbiage) << r.sql;
        EXPECT_EQ(db.one("SELECT COUNT(*) FROM ld_meta"), "0") << r.sql;
        EXPECT_EQ(seen_load(), "") << r.sql;
        wait_free();
        const size_t handles = [&] {
            std::lock_guard<std::mutex> g(watch_.mu);
            return watch_.drivers.size();
        }();
        a = call(on_device({{"u_action", "deviceload"}}));
        EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << r.sql << ": " << get(a, "verbiage");
        EXPECT_GT(server_->received().size(), pulls + 3) << r.sql;
        EXPECT_EQ(db.one("SELECT COUNT(*) FROM ld_meta"), "1") << r.sql;
        // A FAILURE marks the device failed: its handle was destroyed.
        std::lock_guard<std::mutex> g(watch_.mu);
        if (r.result == "FAILURE") {
            EXPECT_EQ(watch_.drivers.size(), handles + 1) << r.sql;
        }
    }
}

// Interac MAC session keys: fetched on a deviceload, loaded into the device
// and kept for the terminal only when both keys came.
TEST_F(DevLoad, MacKeysLoadedAndStored)
{
    caps(0x1 | 0x8);
    merchant("CONTACT", true);
    struct row {
        std::string answer;
        std::string result;
        std::string device;
        bool        stored;
    } const rows[] = {
        {"code=SUCCESS\ntpk=0123456789ABCDEF\ntak=FEDCBA9876543210", "SUCCESS",
         "load_ms_keys:0123456789ABCDEF,FEDCBA9876543210,", true},
        {"code=SUCCESS\ntak=FEDCBA9876543210", "SUCCESS", "load_ms_keys:,FEDCBA9876543210,", false},
        {"code=SUCCESS", "DEVICE_NOT_LOADED", "", false},
    };
    for (const auto &r : rows) {
        ms_keystore_remove(sid().c_str());
        server_->on("termload interackeys", server_answer(r.answer));
        wait_free();
        kv a = call(on_device({{"u_action", "deviceload"}}));
        EXPECT_EQ(get(a, "u_errorcode"), r.result) << r.answer << ": " << get(a, "verbiage");
        auto keys = g_watch->since("load_ms_keys:");
        EXPECT_EQ(keys.empty() ? "" : keys.back(), r.device) << r.answer;
        char *tpk = nullptr;
        char *tak = nullptr;
        ms_keystore_get_keys(sid().c_str(), &tpk, &tak);
        EXPECT_EQ(tpk != nullptr && tak != nullptr, r.stored) << r.answer;
        M_free(tpk);
        M_free(tak);
    }
    EXPECT_EQ(get(call(on_device({{"u_action", "deviceload"}})), "verbiage"),
              "device load: failed to retrieve master session keys");
}

// E2E keys loaded by a sale are not due again at the next one: their next
// due time is recorded (23 to 24 hours ahead).
TEST_F(DevLoad, E2eKeysRecordedAfterLoading)
{
    caps(0x1 | 0x40);
    merchant("CONTACT", false, true);
    server_->on("termload e2ekeys", server_answer("code=SUCCESS\nkeyblock=KB01"));
    auto e2e_requests = [this] {
        size_t n = 0;
        for (const auto &f : server_->received()) {
            kv m = parse_body(f.body);
            n += m["termload"] == "e2ekeys" ? 1 : 0;
        }
        return n;
    };
    const int64_t t0 = now();
    kv            a  = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(e2e_requests(), 1u);
    EXPECT_EQ(g_watch->since("load_e2e_keys:"), std::vector<std::string>{"load_e2e_keys:KB01,0"});
    const int64_t due = std::atoll(raw_db(db_path()).one("SELECT next_e2e_ts FROM terminal").c_str());
    EXPECT_GE(due, t0 + 82800);
    EXPECT_LE(due, now() + 86400);
    wait_free();
    a = call(on_device({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(e2e_requests(), 1u);
    EXPECT_TRUE(g_watch->since("load_e2e_keys:").empty());
}

// A device load that fails forgets the terminal's load state and keys.
TEST_F(DevLoad, FailedLoadForgetsTheLoadState)
{
    caps(0x1);
    merchant("CONTACT");
    struct row {
        QX_result_t code;
        std::string result;
        std::string verbiage;
    } const rows[] = {
        {QX_RESULT_DEVICE_ERROR, "DEVICE_NOT_LOADED",
         "Failure Device - Device Load: (Operation start failure) Operation start failure"},
        {QX_RESULT_TIMEOUT, "TIMEOUT", "Timeout while loading device"},
    };
    ASSERT_EQ(get(call(on_device({{"u_action", "deviceload"}})), "u_errorcode"), "SUCCESS");
    raw_db db(db_path());
    for (const auto &r : rows) {
        ms_keystore_set(sid().c_str(), "11AA", "22BB");
        {
            std::lock_guard<std::mutex> g(devworld::cfg().mu);
            devworld::cfg().codes[40] = r.code;
        }
        wait_free();
        kv a = call(on_device({{"u_action", "deviceload"}, {"u_forceload", "yes"}}));
        EXPECT_EQ(get(a, "u_errorcode"), r.result);
        EXPECT_EQ(get(a, "verbiage"), r.verbiage);
        EXPECT_EQ(db.rows("SELECT loadid, next_loadid_ts, next_e2e_ts FROM terminal"),
                  (std::vector<std::vector<std::string>>{{"<null>", "<null>", "<null>"}}));
        char *tak = nullptr;
        ms_keystore_get_keys(sid().c_str(), nullptr, &tak);
        EXPECT_EQ(tak, nullptr);
        M_free(tak);
    }
}
