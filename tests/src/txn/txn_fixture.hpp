// A running event loop on its own thread with the function-call road set up
// over it, and helpers to call it with plain maps.
#ifndef ZORVANE_TESTS_SRC_TXN_FIXTURE_HPP
#define ZORVANE_TESTS_SRC_TXN_FIXTURE_HPP

#include "flowstub/flowstub.hpp"
#include "sim/pay_server.hpp"
#include "src/comm_pellorn_int.hpp"
#include "support/dev_stub.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_txn.h>
#include <zorvane/validator.h>
#include <zorvane/enc_dict.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>
#include <quarnix/thread/m_thread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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

// The fields of a request body the payment server received: "key=value"
// lines in any order (the first line included), a value in double quotes
// unquoted.
inline kv body_fields(const std::string &body)
{
    kv     out;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        if (end == std::string::npos)
            end = body.size();
        const std::string line = body.substr(at, end - at);
        at                     = end + 1;
        const size_t eq        = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        out[line.substr(0, eq)] = v;
    }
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
        pwd_keystore_deinit();
        // The merchant-information flow asks the payment server for the
        // merchant's permissions and card parameters and keeps them in the
        // database: a simulated server answers the administrative requests
        // with a merchant allowed everything.
        char tmpl[] = "/tmp/txn_road_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ASSERT_EQ(std::system(("mkdir -p " + home_ + "/data").c_str()), 0);
        pki_    = std::make_unique<sim::test_pki>("127.0.0.1");
        server_ = std::make_unique<sim::pay_server>(pki_->cert_file, pki_->key_file);
        server_->on("chkpwd", server_answer("code=AUTH\nverbiage=User authenticated"));
        server_->on("admin getperms", server_answer("obscure,trantypes,admintypes\r\n1,sale|return|refund|preauth|balanceinq|ebtfssale|avsonly|admin|cardtype|reversal|void|termload|emvcomplete|interacmac,merchinfo|getperms\r\n"));
        server_->on("admin merchinfo cardparams", server_answer("cardtype\r\nvisa\r\nmc\r\namex\r\ndisc\r\n"));
        server_->on("admin merchinfo termparams", server_answer("code=SUCCESS"));
        server_->on("termload binranges", server_answer("4::VISA;51-55:16:MC"));
        server_->on("termload pcbinranges", server_answer("4:16:VISA:2"));
        settings("");
        u_pbkdf2_set_iterations_setting("1000");
        char err[512] = "";
        ASSERT_TRUE(db_init(err, sizeof(err))) << err;
        ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
        zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        zorvane::comm::pellorn_port_set(server_->port());
        loop_ = M_event_create(0);
        u_core_set_loop(loop_);
        u_core_set_startup(true, 0, nullptr);
        // The loop runs on a thread of the library's own kind, with the
        // stack size the library gives its threads.
        M_thread_attr_t *attr = M_thread_attr_create();
        M_thread_attr_set_create_joinable(attr, true);
        loop_thread_ = M_thread_create(
            attr,
            [](void *arg) -> void * {
                M_event_loop(static_cast<M_event_t *>(arg), M_TIMEOUT_INF);
                return nullptr;
            },
            loop_);
        M_thread_attr_destroy(attr);
    }

    void TearDown() override
    {
        EXPECT_TRUE(eventually([] { return u_txn_running_cnt() == 0; })) << u_txn_running_cnt();
        EXPECT_EQ(u_txn_uid_count(), 0u);
        EXPECT_EQ(u_txn_active_users_count(), 0u);
        comm_pellorn_disconnect();
        M_event_done(loop_);
        M_thread_join(loop_thread_, nullptr);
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
        db_deinit();
        u_settings_destroy();
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        u_pbkdf2_set_iterations_setting(nullptr);
        pwd_keystore_deinit();
        server_.reset();
        pki_.reset();
        if (!ini_.empty())
            std::remove(ini_.c_str());
        if (!home_.empty() && std::system(("rm -rf " + home_).c_str()) != 0)
            ADD_FAILURE() << "cleanup " << home_;
    }

    static sim::pay_server::reply server_answer(const std::string &body)
    {
        sim::pay_server::reply r;
        r.body = body;
        return r;
    }

    // Settings from INI text (below the simulated payment server's section).
    void settings(const std::string &text)
    {
        u_settings_destroy();
        if (!ini_.empty())
            std::remove(ini_.c_str());
        ini_ = home_ + "/zorvane.ini";
        std::ofstream(ini_) << "[payment_server]\nhost=127.0.0.1\nport=" << server_->port() << "\n" << text;
        ASSERT_TRUE(u_settings_init(ini_.c_str()));
    }

    M_event_t                       *loop_ = nullptr;
    M_threadid_t                     loop_thread_ = 0;
    std::string                      ini_;
    std::string                      home_;
    std::unique_ptr<sim::test_pki>   pki_;
    std::unique_ptr<sim::pay_server> server_;
};

#endif
