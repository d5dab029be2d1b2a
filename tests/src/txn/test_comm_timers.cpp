// The periodic upload on the shared test clock, the device servers' start
// from their settings (a real TLS listener reached by openssl s_client), and
// the system-information records and reports, through the exported call
// where a request feeds them.
#include "txn_fixture.hpp"

#include "devices/lib/support_ipserver.hpp"
#include "src/u_comm_timers_int.hpp"
#include "src/u_records_int.hpp"
#include "src/u_bl_int.hpp"
#include "src/u_flows.hpp"
#include "support/loopback.hpp"

#include <zorvane/qx_names.h>

#include <quarnix/base/m_hash_typed.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <vector>

// The starter the timers and tasks call: counted here, never run (the run
// itself is tested with the upload flow).
std::atomic<int> g_starts{0};
// The linker's wrap option sends calls of the starter here. The name holds the mangled parameter
// types, so a change of the starter's signature needs the same change in this name and in the link
// options.
extern "C" void __wrap__Z28sm_store_tran_upload_starterP7M_event14M_event_type_tP4M_ioPv(M_event_t *,
                                                                                        M_event_type_t type,
                                                                                        M_io_t *, void *)
{
    // Timer ticks and queued tasks arrive with this event type; other events are not counted.
    if (type == M_EVENT_TYPE_OTHER)
        g_starts++;
}
// The tests' stand-ins count queued uploads: this is the library's own.
extern "C" void __real__Z27u_start_queued_upload_timerv();

namespace {

// A missing key gives <absent>, which no empty field can be mistaken for.
std::string get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? "<absent>" : it->second;
}

// Takes over a string allocated by the library and frees it after copying; null gives an empty
// string.
std::string take(char *s)
{
    std::string out = s != nullptr ? s : "";
    M_free(s);
    return out;
}

// Splits at each CRLF without reading quotes. Text without a CRLF gives one line, so a report with
// its header alone has size 1 and each record adds one. A CRLF at the very end would add an empty
// line.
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

// Keeps one temporary settings file per test, made at the first settings() call and written anew
// by each later one.
class Settings : public ::testing::Test {
protected:
    void TearDown() override
    {
        u_settings_destroy();
        if (!ini_.empty())
            std::remove(ini_.c_str());
    }
    void settings(const std::string &text)
    {
        // The old settings go first, so a test can load several texts one after the other.
        u_settings_destroy();
        if (ini_.empty()) {
            char tmpl[] = "/tmp/comm_timers_XXXXXX";
            // mkstemp creates the file and reserves its name; the descriptor is closed because the
            // stream below writes by path.
            int  fd     = mkstemp(tmpl);
            ASSERT_GE(fd, 0);
            close(fd);
            ini_ = tmpl;
        }
        // The payment server points at port 1 of this machine. The temporary stream closes the
        // file at the end of the statement, before it is read back.
        std::ofstream(ini_) << "[payment_server]\nhost=127.0.0.1\nport=1\n" << text;
        ASSERT_TRUE(u_settings_init(ini_.c_str()));
    }
    std::string ini_;
};

/* ---- upload timer ------------------------------------------------------------------ */

class UploadTimer : public Settings {
protected:
    // The test clock is switched on before the loop exists, so the loop's timers run on it from
    // the start. The loop then runs in its own thread, as the tests advance the clock from theirs.
    void SetUp() override
    {
        M_event_testclock_enable();
        loop_   = M_event_create(0);
        thread_ = std::thread([this] { M_event_loop(loop_, M_TIMEOUT_INF); });
        u_core_set_loop(loop_);
        g_starts = 0;
    }
    // The order matters: the timers are removed while the loop still runs, then the loop is told
    // to end and its thread joined, and only then is the loop destroyed. The real clock comes back
    // after that.
    void TearDown() override
    {
        comm_deinit();
        M_event_done(loop_);
        thread_.join();
        u_txn_deinit();
        M_event_destroy(loop_);
        M_event_testclock_disable();
        Settings::TearDown();
    }
    // Starts counted once the queued tasks ran.
    int starts_after(int expect)
    {
        // The wait ends as soon as the count is reached, so the flush then gives a surplus start
        // the chance to show. The real count is returned: too few after a time-out, too many if
        // something extra ran.
        eventually([&] { return g_starts.load() >= expect; });
        flush();
        return g_starts.load();
    }
    // Waits until the loop ran what was queued before.
    void flush()
    {
        // The task holds a pointer to this local flag, so the function waits for the task before
        // it returns.
        std::atomic<bool> done{false};
        M_event_queue_task(
            loop_, [](M_event_t *, M_event_type_t, M_io_t *, void *a) { static_cast<std::atomic<bool> *>(a)->store(true); },
            &done);
        eventually([&] { return done.load(); });
    }
    M_event_t  *loop_ = nullptr;
    std::thread thread_;
};

// Intervals are in minutes: 5 gives 300000 ms. Empty, 0 and x fall back to 15 minutes, 900000 ms.
// Once an upload is queued the period is the smaller of that and 120000 ms, so 5 drops to two
// minutes while 1 keeps its 60000.
TEST_F(UploadTimer, AttemptAtOnceThenEveryInterval)
{
    const struct {
        const char *interval;
        uint64_t    period;
        uint64_t    queued_period;
    } rows[] = {
        {"5", 300000, 120000}, {"1", 60000, 60000}, {"2", 120000, 120000}, {"", 900000, 120000},
        {"0", 900000, 120000}, {"x", 900000, 120000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.interval);
        settings(std::string("[standin]\nenabled=yes\nupload_interval=") + r.interval + "\n");
        g_starts = 0;
        EXPECT_EQ(u_standin_upload_interval_ms(), r.period);
        u_start_standin_timer(loop_);
        ASSERT_EQ(starts_after(1), 1); // as soon as the loop runs
        EXPECT_EQ(u_stored_upload_timer_interval_ms(), r.period);
        u_start_standin_timer(loop_); // the timer exists: nothing new
        // One millisecond before the period ends nothing may run; the next millisecond brings the
        // second start. This pins the period exactly and shows that the repeated call above
        // neither restarted the timer nor added another.
        M_event_testclock_advance(r.period - 1);
        EXPECT_EQ(starts_after(1), 1);
        M_event_testclock_advance(1);
        EXPECT_EQ(starts_after(2), 2);
        M_event_testclock_advance(r.period);
        EXPECT_EQ(starts_after(3), 3);

        // The first queueing: an attempt now and the shorter period from now on.
        __real__Z27u_start_queued_upload_timerv();
        EXPECT_EQ(starts_after(5), 5); // the queued task and the restart's own
        EXPECT_EQ(u_stored_upload_timer_interval_ms(), r.queued_period);
        // The clock has not moved since the restart, so one shorter period gives exactly one more
        // start, from 5 to 6.
        M_event_testclock_advance(r.queued_period);
        EXPECT_EQ(starts_after(6), 6);
        // Later queueings only ask for an attempt.
        __real__Z27u_start_queued_upload_timerv();
        EXPECT_EQ(starts_after(7), 7);
        EXPECT_EQ(u_stored_upload_timer_interval_ms(), r.queued_period);
        M_event_testclock_advance(r.queued_period);
        EXPECT_EQ(starts_after(8), 8);
        // Removes the timer, so the next row starts with its own period and its first queueing
        // counts as the first again.
        comm_deinit();
    }
}

TEST_F(UploadTimer, NoStandinNoTimer)
{
    settings("[standin]\nenabled=no\nupload_interval=5\n");
    ASSERT_TRUE(comm_init(loop_));
    M_event_testclock_advance(900000);
    flush();
    EXPECT_EQ(g_starts.load(), 0);
    EXPECT_EQ(u_stored_upload_timer_interval_ms(), 0u);

    // Start-up with stand-in on starts the upload timer with the rest.
    comm_deinit();
    // The new settings take effect through a fresh comm_init, which is why comm_deinit comes
    // first.
    settings("[standin]\nenabled=yes\nupload_interval=5\n");
    ASSERT_TRUE(comm_init(loop_));
    EXPECT_EQ(starts_after(1), 1);
    EXPECT_EQ(u_stored_upload_timer_interval_ms(), 300000u);
}

/* ---- device-server settings --------------------------------------------------------- */

TEST(DeviceServerSplit, KeyAndCertSettings)
{
    // Entries are separated by semicolons and are either a bare path, the default, or port:path. A
    // single letter before a colon is read as a drive, so C:\k.pem is a path, while ab:/a.pem is a
    // bad port. Spaces around entries are dropped, ports 0 and 70000 are refused, and a second
    // default is an error.
    const struct {
        const char *setting;
        const char *word;
        bool        ok;
        const char *deflt;
        const char *ports; // "port=path;..." in port order
        const char *error;
    } rows[] = {
        {"/etc/k.pem", "key", true, "/etc/k.pem", "", ""},
        {"C:\\k.pem", "key", true, "C:\\k.pem", "", ""},
        {"8443:/k.pem", "key", true, "", "8443=/k.pem", ""},
        {"8443:C:\\k.pem;/d.pem", "cert", true, "/d.pem", "8443=C:\\k.pem", ""},
        {" 1:/a.pem ; 2:/b.pem", "key", true, "", "1=/a.pem;2=/b.pem", ""},
        {";", "key", false, "", "", "Failed to start TLS Device Server: key parse failed"},
        {"/a.pem;/b.pem", "cert", false, "", "", "Failed to start TLS Device Server: more than one default cert found"},
        {"0:/a.pem", "key", false, "", "", "Failed to start TLS Device Server: key port parse failed: port = '0'"},
        {"ab:/a.pem", "key", false, "", "", "Failed to start TLS Device Server: key port parse failed: port = 'ab'"},
        {"70000:/a.pem", "key", false, "", "",
         "Failed to start TLS Device Server: key port parse failed: port = '70000'"},
        {"8443:", "cert", false, "", "", "Failed to start TLS Device Server: cert port path empty"},
        {"8443:ab:/k.pem", "key", false, "", "", "Failed to start TLS Device Server: too many key parts found"},
        {"8443:C:/k.pem:x", "key", false, "", "", "Failed to start TLS Device Server: too many key parts found"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.setting);
        // Map and default start empty for every row, so nothing carries over from the row before.
        M_hash_u64str_t *map   = M_hash_u64str_create(8, 75, 0);
        char            *deflt = nullptr;
        char             err[256] = "";
        EXPECT_EQ(u_deviceserver_split_key_or_cert(r.setting, map, &deflt, r.word, err, sizeof(err)), r.ok);
        EXPECT_STREQ(err, r.error);
        // After a refusal just the message is checked; whatever was stored by then is still
        // released below.
        if (r.ok) {
            EXPECT_STREQ(deflt != nullptr ? deflt : "", r.deflt);
            std::string ports;
            // Looks up the ports used in the table and no others, in rising order. A row with a
            // new port needs that port added here, or its entry would go unnoticed.
            for (uint64_t p : {1, 2, 8443}) {
                const char *v = M_hash_u64str_get_direct(map, p);
                if (v != nullptr)
                    ports += (ports.empty() ? "" : ";") + std::to_string(p) + "=" + v;
            }
            EXPECT_EQ(ports, r.ports);
        }
        M_free(deflt);
        M_hash_u64str_destroy(map);
    }
}

class DeviceServer : public Settings {
protected:
    // The standalone ports are kept apart from the settings, so they must be cleared here or the
    // next test would still see them.
    void TearDown() override
    {
        u_deviceserver_clear_standalone_ports();
        Settings::TearDown();
    }
};

// The key picks the setting: in these rows 32 goes with ipserver, 33 with ipserver_standalone, 34
// with sslserver and 35 with sslserver_standalone. Key and certificate lists must match: as many
// port entries, the same ports, and a default in both or in neither. With /k.pem;1:/a.pem against
// 1:/c.pem the port entries agree, but only the key has a default, so the start is refused.
TEST_F(DeviceServer, StartRefusals)
{
    const struct {
        int32_t     key;
        const char *ini;
        const char *error;
    } rows[] = {
        {32, "ipserver=ingenico_rba", "Failed to start Device Server: server config invalid"},
        {32, "ipserver=ingenico_rba:1:2", "Failed to start Device Server: server config invalid"},
        {33, "ipserver_standalone=ingenico_rba:port", "Failed to start Device Server: server config invalid"},
        {34, "sslserver=ingenico_rba:8443", "Failed to start TLS Device Server: key or cert not configured"},
        {34, "sslserver=ingenico_rba:8443\nssl_key=/k.pem", "Failed to start TLS Device Server: key or cert not configured"},
        {34, "sslserver=ingenico_rba:8443\nssl_key=8443:/k.pem\nssl_cert=/c.pem",
         "Failed to start TLS Device Server: key or cert port specific config count mismatch"},
        {34, "sslserver=ingenico_rba:8443\nssl_key=8443:/k.pem\nssl_cert=8444:/c.pem",
         "Failed to start TLS Device Server: key and cert ports both not present"},
        {34, "sslserver=ingenico_rba:8443\nssl_key=/k.pem\nssl_cert=8443:/c.pem;8444:/d.pem",
         "Failed to start TLS Device Server: key or cert port specific config count mismatch"},
        {34, "sslserver=ingenico_rba:8443\nssl_key=/k.pem;1:/a.pem\nssl_cert=1:/c.pem",
         "Failed to start TLS Device Server: default key and port must be configured together"},
        {35, "sslserver_standalone=ingenico_rba:8443\nssl_key=1:/k.pem\nssl_cert=1:/c.pem",
         "Failed to start TLS Device Server: port 8443 does not have a key configured and no default key"},
        {34, "sslserver=ingenico_rba\nssl_key=/k.pem\nssl_cert=/c.pem",
         "Failed to start Device Server: server config invalid"},
        {34, "sslserver=ingenico_rba:1\nssl_key=/k.pem\nssl_cert=/c.pem\nssl_protocols=bogus",
         "Failed to start TLS Device Server: Unknown TLS protocols configured: 'bogus'"},
        {34, "sslserver=ingenico_rba:1\nssl_key=/k.pem;x:yy:z\nssl_cert=/c.pem",
         "Failed to start TLS Device Server: too many key parts found"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ini);
        settings(std::string("[device_server]\n") + r.ini + "\n");
        char err[256] = "";
        // The buffer is fresh for each row, so the text compared is the one this call wrote.
        EXPECT_FALSE(u_deviceserver_start_int(r.key, err, sizeof(err)));
        EXPECT_STREQ(err, r.error);
    }
    // The standalone port of the refused entry was taken before the refusal.
    EXPECT_TRUE(u_is_standalone_port(8443));
    // 8444 occurs above just as a certificate port, and naming a port there does not make it
    // standalone.
    EXPECT_FALSE(u_is_standalone_port(8444));
    u_deviceserver_clear_standalone_ports();
    EXPECT_FALSE(u_is_standalone_port(8443));

    // Other keys and empty settings start nothing and succeed.
    settings("[device_server]\nipserver=\n");
    // 31 and 36 lie outside the four server keys. For 32 the setting is empty and for 33 to 35 it
    // is absent; all of them succeed and leave the error text empty.
    for (int32_t key : {31, 32, 33, 34, 35, 36}) {
        char err[256] = "";
        EXPECT_TRUE(u_deviceserver_start_int(key, err, sizeof(err))) << key;
        EXPECT_STREQ(err, "");
    }
}

// Returns what the command wrote to standard output; the exit status is dropped, so callers judge
// by the text. If the pipe cannot be opened the result is empty and their searches fail.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE       *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// One TLS entry with a single key path and a single cert path listens with
// those files: openssl s_client verifies our certificate. The CA directory
// makes the server ask for a client certificate, which s_client lacks: the
// server ends the connection before any device is opened on it.
TEST_F(DeviceServer, TlsServerFromSettings)
{
    // The recorder of the hooks outlives no test: the framework loop keeps
    // running after this one.
    struct unhook {
        // The object is declared before the fixture, so it is destroyed after it: the hooks are
        // taken out last, once the fixture is gone.
        ~unhook()
        {
            QX_ipserver_register_log_conn(nullptr, nullptr, nullptr, nullptr);
            QX_ipserver_register_log_conn_failure(nullptr);
            QX_ipserver_register_log_event(nullptr, nullptr, nullptr, nullptr);
        }
    } unhook_;
    ipsrv::fixture f;
    sim::test_pki  pki("127.0.0.1");
    // The port was free when asked for; 0 means that none was found.
    const uint16_t port = loopback::free_port();
    ASSERT_NE(port, 0);
    const std::string type = QX_dev_type_to_str(ipsrv::k_type);
    settings("[device_server]\nsslserver_standalone=" + type + ":" + std::to_string(port) + "\nssl_key=" +
             pki.key_file + "\nssl_cert=" + pki.cert_file + "\nssl_cadir=" + pki.ca_dir + "\n");
    char err[256] = "";
    bool ok       = false;
    // The start runs on the framework's loop. The call must be complete when on_loop returns,
    // because ok and err are read right after it.
    stub::on_loop([&] { ok = u_deviceserver_start_int(35, err, sizeof(err)); });
    ASSERT_TRUE(ok) << err;
    EXPECT_TRUE(u_is_standalone_port(port));
    EXPECT_EQ(f.last_port(), port);
    // The empty standard input makes s_client end instead of waiting for typing. Its messages on
    // standard error are joined to the output, as the searches below and the failure text need
    // both.
    const std::string out = run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " -CAfile " + pki.ca_file + " -verify_return_error </dev/null 2>&1");
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find("BEGIN CERTIFICATE"), std::string::npos) << out;
    // The server notes the failure on its own loop, possibly after s_client has ended, hence the
    // wait. The client count of 0 then shows that no device was opened.
    EXPECT_TRUE(eventually([] { return ipsrv::L().has(ipsrv::L().failure, "TLS Negotiation FAILURE"); }));
    EXPECT_EQ(QX_ipserver_client_count(), 0u);

    // The same port again: the listener's own refusal, named.
    stub::on_loop([&] { ok = u_deviceserver_start_int(35, err, sizeof(err)); });
    EXPECT_FALSE(ok);
    EXPECT_STREQ(err, "Failed to start TLS Device Server: Failed to bind to network");
    settings("[device_server]\nipserver=" + type + ":" + std::to_string(port) + "\n");
    stub::on_loop([&] { ok = u_deviceserver_start_int(32, err, sizeof(err)); });
    EXPECT_FALSE(ok);
    EXPECT_STREQ(err, "Failed to start IP Device Server: Failed to bind to network");
}

/* ---- records and reports --------------------------------------------------------------- */

class Records : public ::testing::Test {
protected:
    // The records belong to the process, not to a test, so they are cleared before and after each
    // one.
    void SetUp() override { u_records_deinit(); }
    void TearDown() override { u_records_deinit(); }

    // A transaction as the road leaves it, destroyed.
    static void finished(const kv &request, uint64_t action, int result, const kv &response, const char *ttid)
    {
        // The dictionary stays ours after u_txn_create and is released at once.
        M_hash_dict_t *d   = to_dict(request);
        u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
        M_hash_dict_destroy(d);
        txn->action = action;
        txn->result = result;
        for (const auto &p : response)
            M_hash_dict_insert(txn->response, p.first.c_str(), p.second.c_str());
        // The transaction gets heap copies of its own. Without a ttid the field stays null and its
        // report column is empty.
        txn->ttid   = ttid != nullptr ? M_strdup(ttid) : nullptr;
        txn->dev_id = M_strdup("SER:/dev/ttyUSB0:ingenico_rba");
        // The access record is made from the finished transaction as it is destroyed, so every
        // field has to be set before this call.
        u_txn_destroy(txn);
    }
};

// The columns follow the header, with the time last. A user's record is found without regard to
// case and overwritten by later transactions; a request with an API key instead of a name gets a
// record under that key.
TEST_F(Records, AccessRecords)
{
    const std::string header = "username,apikey_id,device,u_action,action,u_errcode,verbiage,code,ttid,tran_finish_ts";
    EXPECT_EQ(take(u_sysinfo_access()), header);
    finished({{"username", "Alice"}, {"password", "pw"}, {"action", "sale"}}, u_act::TXNREQUEST, 1,
             {{"code", "AUTH"}, {"verbiage", "APPROVED, \"ok\""}}, "1001");
    // Result 17 is reported as DEVICE_ERROR, and the missing ttid leaves its column empty.
    finished({{"auth_apikey_id", "KEY7"}, {"auth_apikey_secret", "s"}, {"action", "void"}}, u_act::TXNREQUEST, 17,
             {{"code", "DENY"}, {"verbiage", "No"}}, nullptr);
    // The same user in another case: the same record, the later values.
    finished({{"username", "alice"}, {"password", "pw"}, {"action", "return"}}, u_act::TXNREQUEST, 1,
             {{"code", "AUTH"}, {"verbiage", "RETURN"}}, "1002");
    // Status, cancel, ping and the like leave the records alone.
    for (uint64_t a : {u_act::STATUS, u_act::CANCEL, u_act::EXTERNALSELECT, u_act::PING, u_act::DEVICEPOLEMSG,
                       u_act::STATICRESPONSE})
        finished({{"username", "alice"}, {"password", "pw"}, {"action", "status"}}, a, 1, {{"code", "X"}}, "9");
    // No user name or key: nothing to key a record by.
    finished({{"action", "sale"}}, u_act::TXNREQUEST, 0, {}, nullptr);

    const std::string ts  = std::to_string(M_time());
    auto              rows = lines_of(take(u_sysinfo_access()));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], header);
    // Times are whole seconds of now: compare the rows without them.
    auto cut = [](const std::string &r) { return r.substr(0, r.rfind(',')); };
    // The name keeps the spelling of the first request, Alice, while action, verbiage, code and
    // ttid come from the later one as alice. The quoted verbiage of the first is gone, so cutting
    // at the last comma removes just the time.
    EXPECT_EQ(cut(rows[1]), "Alice,,SER:/dev/ttyUSB0:ingenico_rba,txnrequest,return,SUCCESS,RETURN,AUTH,1002");
    EXPECT_EQ(cut(rows[2]), ",KEY7,SER:/dev/ttyUSB0:ingenico_rba,txnrequest,void,DEVICE_ERROR,No,DENY,");
    // The record's time is taken a moment before ts, so a few seconds of difference are allowed.
    EXPECT_LE(std::abs(std::stoll(rows[1].substr(rows[1].rfind(',') + 1)) - std::stoll(ts)), 5);
    EXPECT_EQ(u_records_user_count(), 2u);
}

// One record per user name and per key, at most 10000 each: a new name in a
// full map takes the place of the record written longest ago.
TEST_F(Records, AccessRecordsAreCapped)
{
    u_records_init();
    // The bound is inclusive: u0 to u10000 are 10001 names, one more than fits.
    for (size_t i = 0; i <= U_RECORDS_MAX; i++)
        finished({{"username", "u" + std::to_string(i)}, {"password", "p"}}, u_act::TXNREQUEST, 0, {}, nullptr);
    EXPECT_EQ(u_records_user_count(), U_RECORDS_MAX);
    const std::string csv = take(u_sysinfo_access());
    EXPECT_EQ(lines_of(csv).size(), U_RECORDS_MAX + 1);
    // The CRLF in front and the comma behind make the search match a whole name at the start of a
    // row, so u1000 could not pass for u10000.
    EXPECT_NE(csv.find("\r\nu10000,"), std::string::npos);
    // Only the one written first can have gone (all share one second at most
    // a few apart, the earliest of them first).
    EXPECT_EQ(csv.find("\r\nu0,"), std::string::npos);
}

TEST_F(Records, ConnectionFailuresNewestFirstCapped)
{
    EXPECT_EQ(take(u_sysinfo_connection_fails()), "ipaddr,port,error,device_port,ts");
    // One failure more than fits, numbered from 1. Even numbers are marked as coming from a device
    // port, which the report shows as yes; odd ones leave that column empty.
    for (size_t i = 1; i <= U_RECORDS_MAX + 1; i++)
        u_add_conn_fail("10.0.0.1", 5000, ("e" + std::to_string(i)).c_str(), i % 2 == 0);
    auto rows = lines_of(take(u_sysinfo_connection_fails()));
    // The header plus 10000 records, newest first: e10001 leads and e2 closes the list.
    ASSERT_EQ(rows.size(), U_RECORDS_MAX + 1);
    const std::string ts = std::to_string(M_time());
    auto cut = [](const std::string &r) { return r.substr(0, r.rfind(',')); };
    EXPECT_EQ(cut(rows[1]), "10.0.0.1,5000,e10001,");
    EXPECT_EQ(cut(rows[2]), "10.0.0.1,5000,e10000,yes");
    EXPECT_EQ(cut(rows.back()), "10.0.0.1,5000,e2,yes"); // e1 dropped
}

TEST_F(Records, IpClientHistory)
{
    EXPECT_EQ(take(u_sysinfo_ipdev_history()), "ipaddr,port,serialnum,dev_type,event_type,ts");
    // The last argument tells a connect from a disconnect. The later event comes first in the
    // report, and a serial number with a comma is put in quotes so that it stays one column.
    u_add_ipdevice_history("192.168.1.9", 7000, 1, "SN1", true);
    u_add_ipdevice_history("192.168.1.9", 7000, 1, "SN,1", false);
    auto rows = lines_of(take(u_sysinfo_ipdev_history()));
    ASSERT_EQ(rows.size(), 3u);
    auto cut = [](const std::string &r) { return r.substr(0, r.rfind(',')); };
    EXPECT_EQ(cut(rows[1]), "192.168.1.9,7000,\"SN,1\",ingenico_rba,disconnect");
    EXPECT_EQ(cut(rows[2]), "192.168.1.9,7000,SN1,ingenico_rba,connect");
}

/* ---- through the exported call ------------------------------------------------------------ */

class SysinfoRoad : public TxnRoad {};

TEST_F(SysinfoRoad, StatsAndReports)
{
    u_records_deinit();
    kv stats = call({{"u_action", "sysinfo"}, {"u_sysinfo", "stats"}});
    // The whole response is compared, so an extra field fails too. Running transactions are 0,
    // which means that the request asking for the figures does not count itself.
    EXPECT_EQ(stats, (kv{{"u_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"txn_running", "0"}, {"txn_pending", "0"},
                         {"modify_config_pending", "no"}, {"shutdown_pending", "no"}, {"ip_client_devices", "0"},
                         {"verbiage", "Success"}}));

    const struct {
        const char *op;
        const char *header;
    } reports[] = {
        {"access", "username,apikey_id,device,u_action,action,u_errcode,verbiage,code,ttid,tran_finish_ts"},
        {"banned", "ipaddr,ban_event,expire_ts"},
        {"blacklisted", "ipaddr,ban_event,expire_ts"},
        {"banned_history", "ipaddr,ban_event,banned_ts"},
        {"connection_fails", "ipaddr,port,error,device_port,ts"},
        {"ipclient_history", "ipaddr,port,serialnum,dev_type,event_type,ts"},
    };
    // Nothing has been recorded yet, so each report is its header alone.
    for (const auto &r : reports) {
        kv a = call({{"u_action", "sysinfo"}, {"u_sysinfo", r.op}});
        EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << r.op;
        EXPECT_EQ(get(a, "DataBlock"), r.header) << r.op;
    }

    // A request with a user name leaves its record once it is gone; a status
    // request by the same user changes nothing.
    call({{"u_action", "sysinfo"}, {"u_sysinfo", "stats"}, {"username", "merchant"}, {"password", "pw"}});
    std::string access;
    // The record appears when the transaction is destroyed, which can be after its response has
    // arrived, so the report is asked for until it has two lines. The polling requests carry no
    // user name and therefore add no records of their own.
    ASSERT_TRUE(eventually([&] {
        access = get(call({{"u_action", "sysinfo"}, {"u_sysinfo", "access"}}), "DataBlock");
        return lines_of(access).size() == 2;
    })) << access;
    EXPECT_EQ(lines_of(access)[1].rfind("merchant,,,sysinfo,,SUCCESS,Success,AUTH,,", 0), 0u) << access;
    call({{"u_action", "status"}, {"username", "merchant"}, {"password", "pw"}});
    // Waits until the status transaction is gone, so that a record it left would be visible by
    // now. The comparison covers the whole text, including the time, so even a rewritten record
    // would fail.
    EXPECT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
    EXPECT_EQ(get(call({{"u_action", "sysinfo"}, {"u_sysinfo", "access"}}), "DataBlock"), access);
}

// The device server's failure hook: health checks are neither logged nor
// recorded; the disconnect hook adds to the IP-client history.
TEST_F(SysinfoRoad, DeviceServerHooksFeedTheHistories)
{
    u_records_deinit();
    // The health check list is read by u_bl_init, so the settings have to be in place before it.
    settings("[deny_list]\nhealth_check_list=10.9.9.9\n");
    u_bl_init();
    // The first address is on the health check list and leaves no record; the second differs in
    // its last digit alone and does.
    u_records_ipserver_conn_failure(nullptr, "10.9.9.9", 4000, "TLS Negotiation FAILURE", "probe");
    u_records_ipserver_conn_failure(nullptr, "10.9.9.8", 4000, "TLS Negotiation FAILURE", "failed");
    u_records_ipserver_disconnected(nullptr, "10.9.9.8", 4001, 1, "SN9", "gone");
    u_bl_deinit();
    auto fails = lines_of(get(call({{"u_action", "sysinfo"}, {"u_sysinfo", "connection_fails"}}), "DataBlock"));
    ASSERT_EQ(fails.size(), 2u);
    // The error column holds the kind of failure, not the detail text passed after it, and yes
    // marks a failure on a device port.
    EXPECT_EQ(fails[1].rfind("10.9.9.8,4000,TLS Negotiation FAILURE,yes,", 0), 0u) << fails[1];
    auto hist = lines_of(get(call({{"u_action", "sysinfo"}, {"u_sysinfo", "ipclient_history"}}), "DataBlock"));
    // The disconnect adds one line to the header; the two connection failures add nothing to this
    // history.
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_EQ(hist[1].rfind("10.9.9.8,4001,SN9,ingenico_rba,disconnect,", 0), 0u) << hist[1];
}

} // namespace
