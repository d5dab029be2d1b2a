// A running event loop on its own thread with the function-call road set up
// over it, and helpers to call it with plain maps.
#ifndef ZORVANE_TESTS_SRC_TXN_FIXTURE_HPP
#define ZORVANE_TESTS_SRC_TXN_FIXTURE_HPP

#include "flowstub/flowstub.hpp"
#include "support/dev_stub.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_txn.h>
#include <zorvane/validator.h>
#include <zorvane/enc_dict.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

using kv = std::map<std::string, std::string>;

inline M_hash_dict_t *to_dict(const kv &m, uint32_t flags = 0)
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, flags);
    for (const auto &p : m)
        M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
    return d;
}

inline kv from_dict(const M_hash_dict_t *d)
{
    kv                  out;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(d, &e);
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        out[k] = v;
    M_hash_dict_enumerate_free(e);
    return out;
}

inline kv call(const kv &request)
{
    M_hash_dict_t *d = to_dict(request);
    M_hash_dict_t *a = comm_func_run_txn_direct(d);
    kv             out = from_dict(a);
    comm_func_answer_free(a);
    M_hash_dict_destroy(d);
    return out;
}

// Credentials every processed request needs.
inline kv with_user(kv m)
{
    m["username"] = "merchant";
    m["password"] = "secret";
    return m;
}

// Waits (in small steps) until the condition holds; false after 20 s.
template <typename F>
bool eventually(F f)
{
    for (int i = 0; i < 4000; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

class TxnRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char err[256];
        ASSERT_TRUE(ac_validate_init(err, sizeof(err))) << err;
    }

    void SetUp() override
    {
        flowstub::reset();
        u_replay_reset();
        loop_ = M_event_create(0);
        u_core_set_loop(loop_);
        u_core_set_startup(true, 0, nullptr);
        thread_ = std::thread([this] { M_event_loop(loop_, M_TIMEOUT_INF); });
    }

    void TearDown() override
    {
        EXPECT_TRUE(eventually([] { return u_txn_running_cnt() == 0; })) << u_txn_running_cnt();
        EXPECT_EQ(u_txn_uid_count(), 0u);
        EXPECT_EQ(u_txn_active_users_count(), 0u);
        M_event_done(loop_);
        thread_.join();
        // Device handles kept between requests go with the test.
        if (flowstub::devices_clear()) {
            for (int i = 0; i < 3; i++)
                stub::on_loop([] {});
        }
        u_core_set_startup(false, 0, nullptr);
        u_txn_deinit();
        M_event_destroy(loop_);
        if (M_event_testclock_active())
            M_event_testclock_disable();
        u_settings_destroy();
        if (!ini_.empty())
            std::remove(ini_.c_str());
    }

    // Settings from INI text.
    void settings(const std::string &text)
    {
        char tmpl[] = "/tmp/txn_settings_XXXXXX";
        int  fd     = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        ini_ = tmpl;
        std::ofstream(ini_) << text;
        ASSERT_TRUE(u_settings_init(ini_.c_str()));
    }

    M_event_t  *loop_ = nullptr;
    std::thread thread_;
    std::string ini_;
};

#endif
