// Deny list and allow lists: windows and bans on the shared test clock, with
// real loopback connections as the peers.
#include "src/u_bl_int.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/u_settings.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io_net.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies a report allocated by the library and frees it with M_free, so callers can compare it as
// a std::string without leaking it. A null report reads as an empty string.
std::string take(char *s)
{
    std::string out = s != nullptr ? s : "";
    M_free(s);
    return out;
}

// The event loop runs on its own thread and does the accepting, while the test body calls the deny
// list from the main thread. The peers are real sockets because the deny list is handed an M_io_t.
class DenyList : public ::testing::Test {
protected:
    void SetUp() override
    {
        M_event_testclock_enable();
        loop_ = M_event_create(0);
        u_core_set_loop(loop_);
        ASSERT_EQ(M_io_net_server_create(&srv_, 0, "127.0.0.1", M_IO_NET_IPV4), M_IO_ERROR_SUCCESS);
        M_event_add(loop_, srv_, accept_cb, this);
        thread_ = std::thread([this] { M_event_loop(loop_, M_TIMEOUT_INF); });
    }
    void TearDown() override
    {
        // The order matters: the loop is ended and its thread joined before conns_ is walked, so
        // accept_cb can no longer add to it and no lock is taken.
        u_bl_deinit();
        M_event_done(loop_);
        thread_.join();
        for (M_io_t *io : conns_)
            M_io_destroy(io);
        M_io_destroy(srv_);
        for (int fd : fds_)
            close(fd);
        u_txn_deinit();
        M_event_destroy(loop_);
        M_event_testclock_disable();
        u_settings_destroy();
        std::remove(ini_.c_str());
    }
    static void accept_cb(M_event_t *, M_event_type_t type, M_io_t *srv, void *arg)
    {
        auto   *self = static_cast<DenyList *>(arg);
        M_io_t *conn = nullptr;
        if (type != M_EVENT_TYPE_ACCEPT)
            return;
        // One accept event can stand for several waiting connections, so the callback accepts
        // until the listener has none left.
        while (M_io_accept(&conn, srv) == M_IO_ERROR_SUCCESS) {
            std::lock_guard<std::mutex> g(self->mu_);
            self->conns_.push_back(conn);
        }
    }
    void init(const std::string &deny)
    {
        // A test that sets the list up again leaves no file of the first.
        if (!ini_.empty())
            std::remove(ini_.c_str());
        char tmpl[] = "/tmp/bl_settings_XXXXXX";
        int  fd     = mkstemp(tmpl);
        close(fd);
        ini_ = tmpl;
        std::ofstream(ini_) << "[deny_list]\n" << deny;
        ASSERT_TRUE(u_settings_init(ini_.c_str()));
        u_bl_init();
    }
    // A new loopback connection, as the listener accepted it.
    M_io_t *connect_peer()
    {
        // Counted before connecting: the peer's connection is recognised by the list growing past
        // this size. Tests connect one peer at a time, so the last entry is the new one.
        size_t before;
        {
            std::lock_guard<std::mutex> g(mu_);
            before = conns_.size();
        }
        int         fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_port        = htons(M_io_net_get_port(srv_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        fds_.push_back(fd);
        // Polls in real time, which the test clock does not affect: 4000 rounds of 5 ms wait about
        // 20 s before giving up.
        for (int i = 0; i < 4000; i++) {
            {
                std::lock_guard<std::mutex> g(mu_);
                if (conns_.size() > before)
                    return conns_.back();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no connection accepted";
        return nullptr;
    }

    M_event_t           *loop_ = nullptr;
    M_io_t              *srv_  = nullptr;
    std::thread          thread_;
    // Guards conns_, which the loop thread fills and the test thread reads.
    std::mutex           mu_;
    std::vector<M_io_t *> conns_;
    std::vector<int>     fds_;
    std::string          ini_;
};

} // namespace

TEST_F(DenyList, ConnectLimitBansAndRetriesExtendTheBan)
{
    init("allowlist=\n");
    M_io_t *io = connect_peer();
    for (int i = 0; i < 40; i++)
        ASSERT_FALSE(u_bl_record_event(io, 3, 1, 0, false)) << i;
    // Connects older than the window no longer count.
    M_event_testclock_advance(121000);
    for (int i = 0; i < 40; i++)
        ASSERT_FALSE(u_bl_record_event(io, 3, 1, 0, false)) << i;
    // The limit lies at 40 connects per window: the 41st is the one that bans.
    EXPECT_TRUE(u_bl_record_event(io, 3, 1, 0, false));
    std::string banned = take(u_bl_report_banned());
    EXPECT_NE(banned.find("127.0.0.1,LIMIT EXCEEDED (CONNECT),"), std::string::npos) << banned;
    long long expires = std::stoll(banned.substr(banned.rfind(',') + 1));

    // Each refused retry pushes the ban 600 s further.
    EXPECT_TRUE(u_bl_is_blacklisted(io, 3));
    EXPECT_TRUE(u_bl_is_blacklisted(io, 3));
    banned = take(u_bl_report_banned());
    EXPECT_EQ(std::stoll(banned.substr(banned.rfind(',') + 1)), expires + 1200);
    // 900 + 1200 s later the ban is over.
    M_event_testclock_advance(2100000);
    EXPECT_FALSE(u_bl_is_blacklisted(io, 3));
    EXPECT_EQ(take(u_bl_report_banned()), "ipaddr,ban_event,expire_ts");
    std::string history = take(u_bl_report_history());
    // The history keeps the ban after it has ended. One newline means the header and a single row:
    // the refused retries lengthened the ban without adding rows.
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 1) << history;
}

TEST_F(DenyList, SharedFailureListAndAllowListedPeers)
{
    init("allowlist=\n");
    M_io_t *io = connect_peer();
    // Five events of kind 4 and one of kind 3 make the sixth failure, so both kinds must be
    // counted in one list for the ban to come.
    for (int i = 0; i < 5; i++)
        ASSERT_FALSE(u_bl_record_event(io, 3, 4, 0, false));
    EXPECT_TRUE(u_bl_record_event(io, 3, 3, 0, false));
    EXPECT_NE(take(u_bl_report_history()).find("LIMIT EXCEEDED (FAILURE)"), std::string::npos);

    // Loopback on the default allow list: spared, whatever it does.
    u_bl_deinit();
    init("max_action=2\n");
    for (int i = 0; i < 10; i++)
        EXPECT_FALSE(u_bl_record_event(io, 3, 10, u_act::TXNREQUEST, false));
    EXPECT_EQ(take(u_bl_report_history()), "ipaddr,ban_event,banned_ts");

    // The per-action limit names the action.
    u_bl_deinit();
    init("allowlist=\nmax_action=2\ntime_span=-3\n");
    EXPECT_FALSE(u_bl_record_event(io, 3, 10, u_act::TXNREQUEST, false));
    EXPECT_FALSE(u_bl_record_event(io, 3, 10, u_act::TXNREQUEST, false));
    // A negative window keeps the 120 s one.
    M_event_testclock_advance(100000);
    // Actions are counted apart: if STATUS shared the count of TXNREQUEST, this would be the third
    // event and would ban.
    EXPECT_FALSE(u_bl_record_event(io, 3, 10, u_act::STATUS, false));
    EXPECT_TRUE(u_bl_record_event(io, 3, 10, u_act::TXNREQUEST, false));
    EXPECT_NE(take(u_bl_report_history()).find("LIMIT EXCEEDED (ACTION) 'txnrequest'"), std::string::npos);
}

TEST_F(DenyList, ReaperForgetsQuietAddresses)
{
    init("allowlist=\n");
    M_io_t *io = connect_peer();
    u_bl_record_event(io, 3, 2, 0, false);
    EXPECT_EQ(u_bl_entry_count(), 1u);
    // After 299 s of quiet the entry is kept and after 301 s it is gone, so the limit lies at
    // about 300 s. The clock is moved in milliseconds.
    M_event_testclock_advance(299000);
    u_bl_reap();
    EXPECT_EQ(u_bl_entry_count(), 1u);
    M_event_testclock_advance(2000);
    u_bl_reap();
    EXPECT_EQ(u_bl_entry_count(), 0u);
}

TEST(AllowList, LoadAndMatch)
{
    struct tc {
        std::string              setting;
        // Entries expected after loading. In the last row four pieces count; bogus and the empty
        // piece after the final comma add nothing.
        size_t                   entries;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {"", 6, {"127.0.0.1", "10.200.1.1", "192.168.7.7", "172.31.0.1", "::1", "fd00::5"},
         {"8.8.8.8", "172.32.0.1", "::2", "not-an-address"}},
        {"allowlist=\n", 0, {}, {"127.0.0.1"}},
        {"allowlist= 10.1.2.3/33 , 11.0.0.0/255.0.0.0, bogus, 12.0.0.0/x.y, 2001:db8::/32,\n", 4,
         {"10.1.2.3", "11.9.9.9", "12.0.0.0", "2001:db8::1"}, {"10.1.2.4", "12.0.0.1", "2001:db9::1", "11.0.0.0.1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        char tmpl[] = "/tmp/wl_settings_XXXXXX";
        int  fd     = mkstemp(tmpl);
        close(fd);
        // An empty setting leaves the section without an allowlist key, which gives the six
        // default entries, while allowlist= with nothing after it gives none.
        std::ofstream(tmpl) << "[deny_list]\n" << c.setting;
        ASSERT_TRUE(u_settings_init(tmpl));
        u_whitelist_t *wl = u_whitelist_create();
        u_load_whitelist(wl, 85);
        EXPECT_EQ(u_whitelist_len(wl), c.entries);
        for (const auto &a : c.in)
            EXPECT_TRUE(u_is_ipaddr_whitelisted(wl, a.c_str())) << a;
        for (const auto &a : c.out)
            EXPECT_FALSE(u_is_ipaddr_whitelisted(wl, a.c_str())) << a;
        u_whitelist_destroy(wl);
        u_settings_destroy();
        std::remove(tmpl);
    }
}
