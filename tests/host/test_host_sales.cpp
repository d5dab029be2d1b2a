// The command-line host running sales from one request file against the
// simulated payment server and the simulated RBA PIN pad: the library
// answers a sale before it is done with the pad (approval shown, then the
// pad closed), and the next sale on that pad must still be run, not refused
// as "in use".
#include "e2e/sale_world.hpp"
#include "host/host_test_db.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdio>
#include <string>

#ifdef ZORVANE_HOST_PROGRAM
namespace {

std::string run(const std::string &cmd)
{
    FILE       *p = popen(cmd.c_str(), "r");
    std::string out;
    char        buf[4096];
    size_t      n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(HostProgram, SalesOnOneDeviceFromOneFile)
{
    e2e::world_options o;
    o.full_log = false;
    e2e::sale_world w(o);
    std::string     requests;
    for (const auto &[uid, amount] : {std::pair<std::string, std::string>{"host-1", "1.00"}, {"host-2", "2.00"}}) {
        for (const auto &[k, v] : w.sale(uid, amount))
            requests += k + "=" + v + "\n";
        requests += "\n";
    }
    write_file(w.root() / "requests.txt", requests);
    const std::string err = (w.root() / "host.err").string();
    const std::string out = run(std::string(ZORVANE_HOST_PROGRAM) + " --home " + (w.root() / "home").string() +
                                " --bundle " + (w.root() / "bundle").string() + " " +
                                (w.root() / "requests.txt").string() + " 2>" + err);
    EXPECT_EQ(count(out, "u_errorcode=SUCCESS\n"), 2u) << out;
    EXPECT_EQ(count(out, "code=AUTH\n"), 2u) << out;
    EXPECT_EQ(out.find("DEVICE_INUSE"), std::string::npos) << out;
    EXPECT_EQ(read_file(err).find("gave up"), std::string::npos) << read_file(err);
    EXPECT_EQ(w.requests("sale"), 2u);
}

using host_test::stored_send_times;

// u_standin=send: the library answers before its upload runs; the host
// stays until the upload has ended and says how it ended. A sale approved
// in standin while the server was down is stored; the send, once the
// server is back, delivers it before the process ends.
TEST(HostProgram, StandinSendWaitsForTheUpload)
{
    e2e::world_options o;
    o.full_log = false;
    o.standin  = true;
    e2e::sale_world w(o);
    const fs::path  work = w.root() / "home" / "Library" / "Application Support" / "Zorvane";
    const std::string base = std::string(ZORVANE_HOST_PROGRAM) + " --home " + (w.root() / "home").string() +
                             " --bundle " + (w.root() / "bundle").string();
    auto host = [&](const kv &req, const std::string &opts = "") {
        std::string words;
        for (const auto &[k, v] : req)
            words += " '" + k + "=" + v + "'";
        return run(base + " " + opts + words + " 2>>" + (w.root() / "host.err").string());
    };
    // Online first: the password is then known for the offline check.
    EXPECT_NE(host(w.sale("up-1", "1.00")).find("code=AUTH\n"), std::string::npos);
    w.server().stop();
    const std::string stored = host(w.sale("up-2", "12.00"));
    EXPECT_NE(stored.find("code=AUTH\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("u_standin=yes\n"), std::string::npos) << stored;
    ASSERT_EQ(stored_send_times(work / "data" / "zorvane.db"), std::vector<long long>{0});
    ASSERT_TRUE(w.server().restart());

    // No timer upload at start-up: the request's upload is the only one.
    std::string ini = read_file(work / "zorvane.ini");
    ASSERT_NE(ini.find("enabled=yes"), std::string::npos) << ini;
    ini.replace(ini.find("enabled=yes"), 11, "enabled=no");
    write_file(work / "zorvane.ini", ini);

    const std::string sent = host(w.user({{"u_action", "standin"}, {"u_standin", "send"}}), "--json");
    EXPECT_NE(sent.find("\"verbiage\":\"Stored transaction upload initiated\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"host_upload\":\"finished\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"host_upload_answered\":\"1\""), std::string::npos) << sent;
    EXPECT_EQ(w.requests("sale", "12.00"), 1u);
    EXPECT_TRUE(stored_send_times(work / "data" / "zorvane.db").empty());
    EXPECT_EQ(read_file(w.root() / "host.err"), "");

    // Nothing left: the next send's upload ends at once, having sent nothing.
    const std::string again = host(w.user({{"u_action", "standin"}, {"u_standin", "send"}}));
    EXPECT_NE(again.find("host_upload=finished\nhost_upload_answered=0\n"), std::string::npos) << again;
    EXPECT_EQ(w.requests("sale", "12.00"), 1u);
}

} // namespace
#endif
