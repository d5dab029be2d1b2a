// Resolver against the simulated DNS server on loopback; waits of minutes
// (TTLs, outcome memory, channel reload) go through the resolver's clock.
#include <gtest/gtest.h>

#include <quarnix/io.h>
#include <quarnix/io/m_dns.h>

#include "quarnix/io/net/m_dns_int.hpp"
#include "sim/dns_responder.hpp"

#include <chrono>
#include <condition_variable>
#include <sys/socket.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using addrs = std::vector<std::string>;

// Checks the resolver's result codes, address lists and caching against a simulated server that
// counts the queries reaching it. Each look-up carries an answer object, which the callback
// on_answer fills under its mutex before it wakes the waiting test. The fixture's lookup() starts
// a look-up, waits for it and keeps the object until the test ends, so earlier results can be
// compared with later ones. Cache expiry is tested by shifting the resolver's clock, and the
// server's query count then tells whether an answer came from the cache or from the network.
struct answer {
    std::mutex              mu;
    std::condition_variable cv;
    bool                    done = false;
    // As the tests expect them: 0 is a new answer or a literal, 1 an entry served from the cache,
    // 2 new addresses in place of an expired entry, 3 a server failure, 4 not found, 5 no answer
    // in time, 6 a refused request. The initial -1 means that no callback has run.
    int                     code = -1;
    addrs                   list;
    // Kept apart from the list, since a null list and an empty one would both leave it empty.
    bool                    null_list = true;
};

// May run on the resolver's thread or, for cached and literal answers, inside the look-up call
// itself. The addresses are copied into strings, so the test does not depend on the list after the
// callback returns.
void on_answer(const M_list_str_t *ipaddrs, void *cb_data, M_dns_result_t result)
{
    auto                       *a = static_cast<answer *>(cb_data);
    std::lock_guard<std::mutex> g(a->mu);
    a->code      = result;
    a->null_list = ipaddrs == nullptr;
    a->list.clear();
    for (size_t i = 0; i < M_list_str_len(ipaddrs); i++)
        a->list.emplace_back(M_list_str_at(ipaddrs, i));
    a->done = true;
    // Notified with the lock still held, so a waiter cannot see done, return and destroy the
    // condition variable during this call.
    a->cv.notify_all();
}

class Dns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock offset belongs to no single resolver, so it is set back before one is created.
        quarnix::io::dns::set_time_offset(0);
        // Without a loop of the caller's, answers arrive on another thread, which is why lookup()
        // can simply block.
        dns = M_dns_create(nullptr);
        ASSERT_NE(dns, nullptr);
        ASSERT_TRUE(quarnix::io::dns::set_servers(dns, srv.servers().c_str()));
    }
    void TearDown() override
    {
        // Destroying the resolver answers look-ups still in flight, so it happens while the answer
        // objects and the server exist.
        M_dns_destroy(dns);
        quarnix::io::dns::set_time_offset(0);
        quarnix::io::dns::hold_time(0);
    }

    // Looks a name up and waits for the answer; *sync tells whether it
    // arrived before the call returned.
    answer &lookup(const char *host, M_io_net_type_t type = M_IO_NET_ANY, bool *sync = nullptr)
    {
        // Held by pointer: the callback's address and the references handed out stay valid when
        // the vector grows.
        answers.emplace_back(std::make_unique<answer>());
        answer &a = *answers.back();
        M_dns_gethostbyname(dns, nullptr, host, type, on_answer, &a);
        {
            // Read straight after the call, before any waiting, so that true means the callback
            // has already run.
            std::lock_guard<std::mutex> g(a.mu);
            if (sync != nullptr)
                *sync = a.done;
        }
        std::unique_lock<std::mutex> g(a.mu);
        // The predicate is tested first, so an answer that has already arrived does not wait.
        // After ten seconds without one the code is still -1, and the caller's expectation fails
        // instead of the test hanging.
        a.cv.wait_for(g, std::chrono::seconds(10), [&] { return a.done; });
        return a;
    }

    // The steps add up: two calls with 31 leave the clock 62 seconds ahead.
    void advance(int64_t s) { quarnix::io::dns::set_time_offset(offset += s); }

    sim::dns_responder                   srv;
    M_dns_t                             *dns    = nullptr;
    int64_t                              offset = 0;
    std::vector<std::unique_ptr<answer>> answers;
};

TEST_F(Dns, LiteralsAndRefusedNamesNeedNoQuery)
{
    // A literal needs no resolver, but one of the wrong family is refused even with one. An
    // ordinary name without a resolver is refused as well.
    struct {
        const char     *host;
        M_io_net_type_t type;
        bool            with_resolver;
        int             code;
    } cases[] = {
        { "127.0.0.1", M_IO_NET_IPV6, true, 6 },
        { "::1", M_IO_NET_IPV4, true, 6 },
        { "127.0.0.1", M_IO_NET_ANY, false, 0 },
        { "::1", M_IO_NET_ANY, false, 0 },
        { "::1", M_IO_NET_IPV6, false, 0 },
        { "", M_IO_NET_ANY, true, 6 },
        { "pay.example", M_IO_NET_ANY, false, 6 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        answer a;
        M_dns_gethostbyname(c.with_resolver ? dns : nullptr, nullptr, c.host, c.type, on_answer, &a);
        ASSERT_TRUE(a.done); // delivered on the calling thread
        EXPECT_EQ(a.code, c.code);
        if (c.code == 0) {
            EXPECT_EQ(a.list, addrs{ c.host });
        } else {
            EXPECT_TRUE(a.null_list);
        }
    }
    // A name longer than 253 bytes is refused, never shortened.
    std::string longname(250, 'a');
    // 250 letters and the 8 of ".example" make 258 bytes, over the limit of 253.
    longname += ".example";
    answer a;
    M_dns_gethostbyname(dns, nullptr, longname.c_str(), M_IO_NET_ANY, on_answer, &a);
    EXPECT_TRUE(a.done);
    EXPECT_EQ(a.code, 6);
    // Covers all the look-ups above: none of them reached the server.
    EXPECT_EQ(srv.total(), 0u);
    M_dns_gethostbyname(dns, nullptr, "x.example", M_IO_NET_ANY, nullptr, nullptr); // no callback: nothing

    unsigned char bin[16];
    char          text[64];
    EXPECT_TRUE(M_dns_pton(AF_INET6, "2001:db8::1", bin));
    // The failed parse gets the same buffer, so the round trip below also shows that it left the
    // earlier bytes alone.
    EXPECT_FALSE(M_dns_pton(AF_INET, "2001:db8::1", bin));
    EXPECT_TRUE(M_dns_ntop(AF_INET6, bin, text, sizeof(text)));
    EXPECT_STREQ(text, "2001:db8::1");
    EXPECT_FALSE(M_dns_set_query_timeout(nullptr, 1));
    EXPECT_FALSE(M_dns_destroy(nullptr));
}

TEST_F(Dns, CacheServesRepeatsAndFollowsTheServers)
{
    sim::dns_responder::record r;
    r.a    = { "10.0.0.1", "10.0.0.2" };
    r.aaaa = { "2001:db8::1" };
    r.ttl  = 30;
    srv.set("pay.example", r);

    answer &first = lookup("pay.example");
    EXPECT_EQ(first.code, 0);
    // Families alternate starting with IPv6; once the single IPv6 address is used up, the IPv4
    // ones follow.
    EXPECT_EQ(first.list, (addrs{ "2001:db8::1", "10.0.0.1", "10.0.0.2" }));
    size_t asked = srv.queries("pay.example");
    EXPECT_GE(asked, 2u); // A and AAAA

    bool    sync = false;
    answer &hit  = lookup("pay.example", M_IO_NET_ANY, &sync);
    EXPECT_TRUE(sync);
    EXPECT_EQ(hit.code, 1);
    EXPECT_EQ(hit.list, first.list);
    // An unchanged count shows that the repeat was answered without a query.
    EXPECT_EQ(srv.queries("pay.example"), asked);
    // Another family is another entry.
    answer &v4 = lookup("pay.example", M_IO_NET_IPV4);
    EXPECT_EQ(v4.code, 0);
    EXPECT_EQ(v4.list, (addrs{ "10.0.0.1", "10.0.0.2" }));

    // Expired, servers answering: the new addresses replace the old.
    r.a = { "10.0.0.9" };
    srv.set("pay.example", r);
    // One second past the TTL of 30.
    advance(31);
    answer &fresh = lookup("pay.example");
    EXPECT_EQ(fresh.code, 2);
    EXPECT_EQ(fresh.list, (addrs{ "2001:db8::1", "10.0.0.9" }));

    // Expired, servers failing: the old entry still answers.
    r.how = sim::dns_responder::mode::servfail;
    srv.set("pay.example", r);
    advance(31);
    answer &kept = lookup("pay.example");
    // A stale entry reports the same code as a fresh one, so the code alone does not tell a caller
    // that the servers failed.
    EXPECT_EQ(kept.code, 1);
    EXPECT_EQ(kept.list, fresh.list);

    // "Not found" evicts it: the next look-up asks again.
    r.how = sim::dns_responder::mode::nxdomain;
    srv.set("pay.example", r);
    // The clock is not moved here: serving the stale entry did not renew it, so this look-up still
    // asks the server.
    answer &gone = lookup("pay.example");
    EXPECT_EQ(gone.code, 4);
    EXPECT_TRUE(gone.null_list);
    size_t before = srv.queries("pay.example");
    EXPECT_EQ(lookup("pay.example").code, 4);
    EXPECT_GT(srv.queries("pay.example"), before);

    // Server failure and silence with nothing cached.
    sim::dns_responder::record bad;
    bad.how = sim::dns_responder::mode::servfail;
    srv.set("bad.example", bad);
    EXPECT_EQ(lookup("bad.example").code, 3);
    bad.how = sim::dns_responder::mode::silent;
    srv.set("mute.example", bad);
    M_dns_set_query_timeout(dns, 200);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup("mute.example").code, 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)); // the 200 ms set, not the 5 s default
}

TEST_F(Dns, TtlIsTheSmallestPositiveOneAndZeroMeansOneSecond)
{
    struct {
        uint32_t cname_ttl, addr_ttl;
        uint64_t cache_timeout;
        int64_t  fresh_until; // still cached this many seconds later
        // 2 means the expired entry was still held and got replaced; 0 means it had been dropped,
        // so the answer counts as new.
        int      later;       // result a second after that
    } cases[] = {
        { 0, 30, 0, 30, 2 },  // 30 and 0 give 30
        { 30, 0, 0, 30, 2 },
        { 0, 0, 0, 1, 2 },    // all 0: one second, not the cache time-out
        { 30, 30, 10, 9, 0 }, // the cache time-out drops the entry itself
    };
    // Each step is a whole number of seconds from the last: the clock stands
    // still between them.
    quarnix::io::dns::hold_time(M_time());
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        M_dns_set_cache_timeout(dns, c.cache_timeout);
        std::string name   = "alias" + std::to_string(n) + ".example";
        // The increment comes after the alias name is built, so both names share a number and no
        // case meets an entry cached by an earlier one.
        std::string target = "host" + std::to_string(n++) + ".example";
        sim::dns_responder::record alias, host;
        alias.cname = target;
        alias.ttl   = c.cname_ttl;
        host.a      = { "10.1.1.1" };
        host.ttl    = c.addr_ttl;
        srv.set(name, alias);
        srv.set(target, host);
        // The case's times count from here, the moment its entry is stored.
        int64_t base = offset;
        ASSERT_EQ(lookup(name.c_str(), M_IO_NET_IPV4).code, 0);
        size_t asked = srv.queries(name);
        // The limits are exact. With a TTL of 30 the entry still serves at 30 seconds and is
        // expired at 31; with a cache time-out of 10 it serves at 9 and is gone at 10.
        quarnix::io::dns::set_time_offset(base + c.fresh_until);
        EXPECT_EQ(lookup(name.c_str(), M_IO_NET_IPV4).code, 1);
        EXPECT_EQ(srv.queries(name), asked);
        quarnix::io::dns::set_time_offset(base + c.fresh_until + 1);
        EXPECT_EQ(lookup(name.c_str(), M_IO_NET_IPV4).code, c.later);
        EXPECT_GT(srv.queries(name), asked);
        // The clock was set directly, so the member has to catch up; otherwise the next case would
        // start in the past. The four cases end at 31, 62, 64 and 74.
        offset = base + c.fresh_until + 1;
    }
}

TEST_F(Dns, AnswersAreOrderedByFamilyAndPastOutcomes)
{
    sim::dns_responder::record r;
    r.aaaa = { "2001:db8::a", "2001:db8::b" };
    r.a    = { "10.0.0.1", "10.0.0.2" };
    srv.set("multi.example", r);
    EXPECT_EQ(lookup("multi.example").list, (addrs{ "2001:db8::a", "10.0.0.1", "2001:db8::b", "10.0.0.2" }));

    M_dns_happyeyeballs_update(dns, "2001:db8::a", M_HAPPYEB_STATUS_BAD);
    M_dns_happyeyeballs_update(dns, "10.0.0.1", M_HAPPYEB_STATUS_GOOD);
    M_dns_happyeyeballs_update(dns, "2001:db8::b", M_HAPPYEB_STATUS_SLOW);
    // Past outcomes outrank the family order: good first, then the address not yet tried, then
    // slow, then bad.
    EXPECT_EQ(lookup("multi.example").list, (addrs{ "10.0.0.1", "10.0.0.2", "2001:db8::b", "2001:db8::a" }));
    M_dns_happyeyeballs_update(nullptr, "10.0.0.1", M_HAPPYEB_STATUS_BAD); // ignored

    // Outcomes are forgotten after ten minutes (the cache entry stays).
    M_dns_set_cache_timeout(dns, 7200);
    sim::dns_responder::record longlived = r;
    // Below the cache time-out of 7200, so neither limit ends the entry during the 601 seconds
    // that pass after it is stored.
    longlived.ttl                        = 7000;
    srv.set("multi.example", longlived);
    advance(3601);
    lookup("multi.example");
    advance(601);
    EXPECT_EQ(lookup("multi.example").list, (addrs{ "2001:db8::a", "10.0.0.1", "2001:db8::b", "10.0.0.2" }));
}

TEST_F(Dns, NonAsciiLabelsGoOutAsPunycode)
{
    sim::dns_responder::record r;
    r.a = { "10.2.2.2" };
    // Only the encoded name is registered, so an address can come back only if the label was
    // converted before the query.
    srv.set("xn--bcher-kva.example", r);
    // The literal is split because "c" is a hex digit and would otherwise be read as part of the
    // escape before it.
    answer &a = lookup("b\xc3\xbc" "cher.example", M_IO_NET_IPV4);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.list, addrs{ "10.2.2.2" });
    EXPECT_GE(srv.queries("xn--bcher-kva.example"), 1u);
}

TEST_F(Dns, ChannelTimeoutsFollowTheServerCountAndReloadAfterTwoMinutes)
{
    std::string one = srv.servers();
    // The same address three times still counts as three servers for the time-out.
    EXPECT_TRUE(quarnix::io::dns::set_servers(dns, (one + "," + one + "," + one).c_str()));
    // The per-try time-out comes from the previous channel's servers.
    EXPECT_TRUE(quarnix::io::dns::set_servers(dns, one.c_str()));
    // The numbers fit the query time-out divided by twice the server count: 5000/6 gives 833 after
    // three servers, and 5000/2 gives 2500 after one.
    EXPECT_EQ(quarnix::io::dns::channel_try_timeout_ms(dns), 833u);
    EXPECT_TRUE(quarnix::io::dns::set_servers(dns, one.c_str()));
    EXPECT_EQ(quarnix::io::dns::channel_try_timeout_ms(dns), 2500u);
    EXPECT_EQ(quarnix::io::dns::channel_count(dns), 1u);

    sim::dns_responder::record r;
    r.a   = { "10.3.3.3" };
    // Short enough to have expired after the jump of 121 seconds, so the second look-up has to use
    // a channel and not the cache.
    r.ttl = 1;
    srv.set("reload.example", r);
    M_dns_set_query_timeout(dns, 1200);
    ASSERT_EQ(lookup("reload.example", M_IO_NET_IPV4).code, 0);
    EXPECT_EQ(quarnix::io::dns::channel_try_timeout_ms(dns), 600u); // the setter reloaded the channel
    // Two minutes on, the next look-up runs on a new channel; the old one,
    // with nothing in flight, is gone.
    advance(121);
    ASSERT_EQ(lookup("reload.example", M_IO_NET_IPV4).code, 2);
    EXPECT_EQ(quarnix::io::dns::channel_try_timeout_ms(dns), 600u);
    EXPECT_EQ(quarnix::io::dns::channel_count(dns), 1u);
}

TEST(DnsLifecycle, DestroyWithLookupsInFlightAnswersEveryOne)
{
    sim::dns_responder         srv;
    sim::dns_responder::record slow;
    slow.a        = { "10.4.4.4" };
    // Far longer than the 50 ms the look-ups are given below, so they are still waiting when the
    // resolver is destroyed.
    slow.delay_ms = 400;
    srv.set("slow.example", slow);
    // Runs once with the resolver's own loop and once with a loop that the test creates and has to
    // run itself.
    for (bool own_loop : { true, false }) {
        SCOPED_TRACE(own_loop);
        M_event_t *loop = own_loop ? nullptr : M_event_create(0);
        M_dns_t   *dns  = M_dns_create(loop);
        quarnix::io::dns::set_servers(dns, srv.servers().c_str());
        std::vector<std::unique_ptr<answer>> as;
        for (int i = 0; i < 5; i++) {
            as.emplace_back(std::make_unique<answer>());
            M_dns_gethostbyname(dns, nullptr, "slow.example", M_IO_NET_IPV4, on_answer, as.back().get());
        }
        if (loop != nullptr)
            M_event_loop(loop, 50); // the look-ups are sent, answers still on their way
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        M_dns_destroy(dns);
        for (auto &a : as) {
            // Checked without waiting: the callbacks must have run by the time the destroy call
            // returns.
            ASSERT_TRUE(a->done);
            // Whichever failure is reported, it must not be one of the codes 0 to 2 that come with
            // addresses.
            EXPECT_GE(a->code, 3);
            EXPECT_TRUE(a->null_list);
        }
        // Names are refused once it is gone; the loop keeps working.
        if (loop != nullptr) {
            // Running into the time-out shows that the caller's loop survived the resolver and
            // still works.
            EXPECT_EQ(M_event_loop(loop, 20), M_EVENT_ERR_TIMEOUT);
            // The loop remains the caller's to destroy, after the resolver that used it.
            M_event_destroy(loop);
        }
    }
}

} // namespace
