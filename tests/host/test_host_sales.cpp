// The command-line host running sales from one request file against the
// simulated payment server and the simulated RBA PIN pad: the library
// answers a sale before it is done with the pad (approval shown, then the
// pad closed), and the next sale on that pad must still be run, not refused
// as "in use".
#include "e2e/sale_world.hpp"

#include <gtest/gtest.h>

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

} // namespace
#endif
