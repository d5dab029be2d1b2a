// One host call, one transaction, one answer: the transaction object, its
// registries, request checking, the verification machine, the runner and
// the response writer, driven through the function-call road against the
// scripted flows.
#include "support/sanitizer_build.hpp"
#include "txn_fixture.hpp"
#include "dev_world.hpp"

#include "src/u_devices_int.hpp"
#include "src/u_flows.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_time.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

using flowstub::kind;
using flowstub::script;

namespace {

// The simulated device of the road (a stub driver behind loopback TCP).
std::string sim_device(size_t n = 0)
{
    return devworld::world::get().location(n);
}

// Waits until the request that held simulated device n has let it go.
bool device_free(size_t n)
{
    return eventually([n] { return flowstub::device_owner(devworld::device_uid(n)) == "<free>"; });
}

std::string get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? "<absent>" : it->second;
}

} // namespace

TEST(TxnObject, CredentialsLeaveTheRequestCopyInAnyCase)
{
    struct row {
        kv          request;
        int         kind;
        std::string user;
    } const rows[] = {
        {{{"u_action", "txnrequest"}, {"username", ""}, {"auth_apikey_id", "k1"}}, 1, "<none>"},
        {{{"u_action", "txnrequest"}, {"Username", "bob"}, {"Password", "pw"}}, 0, "bob"},
        {{{"u_action", "txnrequest"}, {"USERNAME", "amy"}, {"password", "pw"}, {"MFA_Code", "1"}}, 0, "amy"},
    };
    for (const auto &r : rows) {
        M_hash_dict_t *d   = to_dict(r.request);
        u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
        EXPECT_EQ(txn->cred_kind, r.kind);
        char *u = u_enc_dict_get_direct(txn->credentials, "username");
        EXPECT_EQ(u != nullptr ? std::string(u) : "<none>", r.user);
        M_free(u);
        for (const auto &p : from_dict(txn->request)) {
            for (const char *secret : {"username", "password", "auth_apikey_id", "mfa_code"})
                EXPECT_FALSE(M_str_caseeq(p.first.c_str(), secret)) << p.first << " left in the request copy";
        }
        u_txn_destroy(txn);
        M_hash_dict_destroy(d);
    }
    EXPECT_EQ(u_txn_running_cnt(), 0u);
    EXPECT_EQ(u_txn_active_users_count(), 0u);
    u_txn_deinit();
}

TEST(TxnObject, CountsAndResultSetter)
{
    uint64_t before = u_stats_total_trans();
    for (const char *a : {"status", "ping", "txnrequest", "standalone"}) {
        M_hash_dict_t *d   = to_dict({{"u_action", a}, {"username", "u"}, {"password", "p"}});
        u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
        // A standalone transaction is not counted as running.
        EXPECT_EQ(u_txn_running_cnt(), std::string(a) == "standalone" ? 0u : 1u) << a;
        if (std::string(a) == "txnrequest") {
            EXPECT_TRUE(u_txn_isfinancial_running_user("U", 0));
        }
        u_txn_destroy(txn);
        M_hash_dict_destroy(d);
    }
    EXPECT_EQ(u_stats_total_trans(), before + 2);
    EXPECT_FALSE(u_txn_isfinancial_running_user("u", 0));

    // An upload run counts as running until destroyed.
    u_uptxn_st *up = u_uptxn_create(nullptr);
    M_hash_dict_insert(up->request_data, "k", "v");
    EXPECT_EQ(u_txn_running_cnt(), 1u);
    u_uptxn_reset(up);
    EXPECT_EQ(M_hash_dict_num_keys(up->request_data), 0u);
    u_uptxn_destroy(up);
    EXPECT_EQ(u_txn_running_cnt(), 0u);

    M_hash_dict_t *d   = to_dict({{"u_action", "txnrequest"}});
    u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
    M_hash_dict_insert(txn->response, "code", "AUTH");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    u_txn_set_result(txn, U_RES_INVALID_PARAM, "");
#pragma GCC diagnostic pop
    EXPECT_EQ(get(from_dict(txn->response), "code"), "DENY");
    EXPECT_EQ(get(from_dict(txn->response), "verbiage"), "<absent>");
    EXPECT_EQ(get(from_dict(txn->response), "u_errorcode"), "INVALID_PARAM");
    u_txn_destroy(txn);
    M_hash_dict_destroy(d);
    u_txn_deinit();
}

TEST(TxnObject, DataRules)
{
    struct row {
        kv          request;
        int         cardclass;
        int         cls;
        std::string ebt;
        bool        allowed;
        bool        required;
    } const rows[] = {
        {{{"action", "sale"}}, 0, 1, "sale", true, true},
        {{{"action", "RETURN"}}, 0x40, 6, "RETURN", true, true},
        {{{"action", "sale"}}, 0x10, 1, "ebtfssale", true, true},
        {{{"action", "return"}}, 0x20, 2, "ebtcbreturn", true, false},
        {{{"action", "balanceinq"}}, 0, 3, "balanceinq", false, true},
        {{{"action", "activate"}}, 0, 5, "activate", true, false},
        {{{"action", "EBTfsbalance"}}, 0x20, 3, "EBTfsbalance", false, true},
        {{{"action", "bogus"}}, 0, 0, "bogus", true, true},
    };
    for (const auto &r : rows) {
        kv req          = r.request;
        req["u_action"] = "txnrequest";
        M_hash_dict_t *d   = to_dict(req);
        u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
        txn->cardclass     = r.cardclass;
        EXPECT_EQ(u_pellorn_action_get_type(txn), r.cls) << req["action"];
        EXPECT_EQ(std::string(u_pellorn_ebt_mapped_type(txn)), r.ebt);
        EXPECT_EQ(u_txn_amount_allowed(txn), r.allowed) << req["action"];
        EXPECT_EQ(u_txn_amount_required(txn), r.required) << req["action"];
        u_txn_destroy(txn);
        M_hash_dict_destroy(d);
    }

    struct ttid_row {
        const char *ttid;
        int64_t     id;
        int         kind;
        const char *err;
    } const ttids[] = {
        {"u17", 17, 1, ""},
        {"U-4", -4, 1, ""},
        {"X17", 0, 3, "Invalid parameter: ttid/u_ttid is not a Zorvane ttid"},
        {"u0", 0, 3, "Invalid parameter: ttid/u_ttid could not be parsed"},
        {"uabc", 0, 3, "Invalid parameter: ttid/u_ttid could not be parsed"},
        {"", 0, 2, "Missing parameter: ttid/u_ttid"},
    };
    for (const auto &t : ttids) {
        M_hash_dict_t *d   = to_dict({{"u_action", "standin"}, {"u_ttid", t.ttid}});
        u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
        char           err[128] = "";
        int            k        = -1;
        EXPECT_EQ(u_txn_get_uttid(txn, &k, err, sizeof(err)), t.id) << t.ttid;
        EXPECT_EQ(k, t.kind) << t.ttid;
        EXPECT_STREQ(err, t.err);
        u_txn_destroy(txn);
        M_hash_dict_destroy(d);
    }

    // Total with tip and cashback; food amount rules.
    M_hash_dict_t *d   = to_dict({{"u_action", "txnrequest"}, {"amount", "10.00"}});
    u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
    txn->tip           = M_strdup("1.50");
    txn->cashback      = M_strdup("20");
    char total[32];
    EXPECT_TRUE(u_txn_calc_amount(txn, total, sizeof(total)));
    EXPECT_STREQ(total, "31.50");
    u_txn_destroy(txn);
    M_hash_dict_destroy(d);

    struct food_row {
        kv          request;
        bool        maybe;
        bool        ok;
        const char *err;
        const char *stored;
    } const foods[] = {
        {{{"amount", "10.00"}, {"u_foodamount", "12.00"}}, false, false,
         "Invalid parameter: food amount ($12.00) cannot be greater than amount ($10.00)", nullptr},
        {{{"amount", "10.00"}, {"u_foodamount", "9"}}, false, true, "", "9.00"},
        {{{"amount", "10.00"}, {"u_foodamount", "maybe"}}, true, true, "", "maybe"},
        {{{"amount", "10.00"}, {"u_foodamount", "maybe"}}, false, false,
         "Invalid parameter: u_foodamount cannot be 'maybe' for this operation", nullptr},
        {{{"u_foodamount", "1.00"}}, false, false, "Invalid parameter: u_foodamount can only be specified with amount",
         nullptr},
        {{{"amount", "1"}, {"u_foodamount", "0"}}, false, false, "Invalid parameter: u_foodamount cannot be 0.00",
         nullptr},
        {{{"amount", "1"}, {"u_foodamount", "1,00"}}, false, false,
         "Invalid parameter: u_foodamount is not in a monetary format", nullptr},
    };
    for (const auto &f : foods) {
        M_hash_dict_t *fd  = to_dict(f.request);
        char           err[256] = "";
        EXPECT_EQ(u_txn_verify_food_amount(fd, f.maybe, err, sizeof(err)), f.ok) << f.err;
        EXPECT_STREQ(err, f.err);
        if (f.stored != nullptr) {
            EXPECT_STREQ(M_hash_dict_get_direct(fd, "u_foodamount"), f.stored);
        }
        M_hash_dict_destroy(fd);
    }
    u_txn_deinit();
}

TEST_F(TxnRoad, AnswersWithoutMachines)
{
    struct row {
        kv          request;
        std::string errorcode;
        std::string code;
        std::string verbiage;
    } const rows[] = {
        {{{"u_action", "MODIFYCONFIG"}}, "INVALID_USE", "<absent>",
         "modifyconfig cannot be used for this connectivity method"},
        {{{"u_action", "HELLO"}}, "INVALID_PARAM", "DENY", "bye"},
        {{{"u_action", "make coffee"}}, "INVALID_PARAM", "DENY", "Do I look like a coffee pot?"},
        {{{"u_action", "nonsense"}}, "INVALID_PARAM", "DENY", "Unrecognized u_action: nonsense"},
        {{}, "MISSING_PARAM", "DENY", "Missing parameter: u_action"},
        {{{"u_action", "version"}}, "SUCCESS", "AUTH", u_version_text()},
        {{{"u_action", "docs"}}, "ACTION_NOT_SUPPORTED", "DENY", "Docs action not supported"},
        {{{"u_action", "staticresponse"}}, "SUCCESS", "SUCCESS", "OK"},
        {{{"u_action", "sysinfo"}, {"u_sysinfo", "bogus"}}, "INVALID_PARAM", "DENY", "Unknown sysinfo action"},
        {{{"u_action", "tab"}}, "MISSING_PARAM", "DENY", "Missing parameter: u_tab"},
        {{{"u_action", "txnrequest"}, {"u_tab", "open"}}, "INVALID_PARAM", "DENY",
         "u_tab can only be specified with u_action=tab"},
        {{{"u_action", "standin"}, {"u_standin", "void"}}, "INVALID_PARAM", "DENY",
         "u_standin request reuqires ttid/u_ttid"},
        {{{"u_action", "txnstart"}, {"amount", "1.00"}}, "INVALID_PARAM", "DENY",
         "Amount cannot be specified with this action"},
        {{{"u_action", "txnrequest"}, {"icc", ""}}, "INVALID_PARAM", "DENY", "icc cannot be provided"},
        {{{"u_action", "txnrequest"}, {"ICC", "9F02"}}, "INVALID_PARAM", "DENY", "icc cannot be provided"},
        {{{"u_action", "txnrequest"}, {"TrackData", "x"}}, "INVALID_PARAM", "DENY", "trackdata cannot be provided"},
        {{{"u_action", "txnrequest"}, {"E_ID", "x"}}, "INVALID_PARAM", "DENY", "e_id cannot be provided"},
        {{{"u_action", "txnrequest"}, {"account", "12345"}}, "INVALID_PARAM", "DENY",
         "account cannot exceed 4 digits"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}, "MISSING_PARAM", "DENY",
         "Missing parameter: authenication data missing"},
        {{{"u_action", "txnrequest"}, {"username", "u"}, {"action", "sale"}, {"amount", "1"}}, "MISSING_PARAM", "DENY",
         "Missing parameter: password, required with username"},
    };
    for (const auto &r : rows) {
        kv a = call(r.request);
        EXPECT_EQ(get(a, "u_errorcode"), r.errorcode) << get(a, "verbiage");
        EXPECT_EQ(get(a, "code"), r.code) << r.verbiage;
        EXPECT_EQ(get(a, "verbiage"), r.verbiage);
    }
    // A refusal of the request's form is a validation-failure event.
    auto ev = flowstub::bl_events();
    EXPECT_FALSE(ev.empty());
    for (int e : ev)
        EXPECT_EQ(e, 8);

    // A CSV report is the whole answer.
    // (no HID back end on this platform: the header row alone)
    kv csv = call({{"u_action", "hidlist"}});
    EXPECT_EQ(csv, (kv{{"u_errorcode", "SUCCESS"},
                       {"code", "SUCCESS"},
                       {"DataBlock", "devicetype,manufacturer,model,product,serialnum,path\r\n"}}));
    kv ports = call({{"u_action", "seriallist"}});
    EXPECT_EQ(get(ports, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(ports, "DataBlock").rfind("port,desc\r\n", 0), 0u) << get(ports, "DataBlock");
}

// Requests that pass verification reach the transaction machine: the
// simulated device reads its test card (swiped, or keyed for u_flags key)
// and the simulated payment server approves ("APPROVED"); the amount the
// server is sent is the normalised one.
TEST_F(TxnRoad, VerificationEdgeCases)
{
    flowstub::set("passthrough", script{kind::done, U_RES_SUCCESS, "", {"account"}});
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().on_create = [](stub::driver *d, int) {
            d->machines[18] = {stub::reply(QX_RESULT_SUCCESS, {{"account", "4761739001010119"}, {"expdate", "1230"}})};
        };
    }
    // The "amount" of the last payment request the server received.
    const auto sent_amount = [this] {
        std::string out = "<absent>";
        for (const auto &f : server_->received()) {
            const kv fields = body_fields(f.body);
            const std::string action = get(fields, "action");
            if (action != "sale" && action != "balanceinq")
                continue;
            out = get(fields, "amount");
        }
        return out;
    };
    struct row {
        kv          request;
        std::string errorcode;
        std::string verbiage;
        std::string amount;
    } const rows[] = {
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "10"}}, "SUCCESS", "APPROVED", "10.00"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "0"}}, "INVALID_PARAM",
         "Invalid parameter: amount cannot be 0.00", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "balanceinq"}, {"amount", "0.00"}}, "SUCCESS", "APPROVED", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "balanceinq"}, {"amount", "5"}}, "INVALID_PARAM",
         "Invalid parameter: amount cannot be specified", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}, {"u_foodamount", "12.00"}},
         "INVALID_PARAM", "Invalid parameter: food amount ($12.00) cannot be greater than amount ($10.00)", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_flags", "deviceonly"}}, "INVALID_USE",
         "DEVICEONLY requires a devices", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_flags", "key|cvv"}}, "SUCCESS",
         "APPROVED", "1.00"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_flags", "cvv"}}, "INVALID_USE",
         "cvv flags can only be specified with key flag", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_flags", "deviceonly|guionly"},
          {"u_device", sim_device()}, {"u_devicetype", "xpi"}},
         "INVALID_USE", "deviceonly and guionly flags cannot be specified together", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "void"}, {"amount", "1"}}, "INVALID_PARAM",
         "action 'void' is not valid for a txnrequest", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "force"}, {"amount", "1"}}, "INVALID_PARAM",
         "User does not have permission for action 'force'", "<absent>"},
        {{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"mfa_code", "1"}}, "INVALID_USE",
         "MFA cannot be used with transaction processing. Generate and use an API key.", "<absent>"},
    };
    // Requests that reach the transaction machine run on the simulated
    // device (this system's GUI takes no sales).
    const auto on_dev = [](kv m) {
        if (m.count("u_device") == 0 && m["u_flags"].find("deviceonly") == std::string::npos)
            for (const auto &p : devworld::device())
                m[p.first] = p.second;
        if (m["u_flags"].empty())
            m.erase("u_flags");
        return with_user(m);
    };
    for (const auto &r : rows) {
        ASSERT_TRUE(device_free(0));
        kv a = call(on_dev(r.request));
        EXPECT_EQ(get(a, "u_errorcode"), r.errorcode) << r.verbiage << " / " << get(a, "verbiage");
        EXPECT_EQ(get(a, "verbiage"), r.verbiage);
        if (r.errorcode == "SUCCESS") {
            EXPECT_EQ(sent_amount(), r.amount) << r.verbiage;
        }
        EXPECT_EQ(get(a, "code"), r.errorcode == "SUCCESS" ? "AUTH" : "DENY");
    }
    // A raw account passes only in a passthrough function call.
    kv pt = call(with_user({{"u_action", "passthrough"}, {"action", "sale"}, {"account", "4111111111111111"}}));
    EXPECT_EQ(get(pt, "u_errorcode"), "SUCCESS") << get(pt, "verbiage");
    ASSERT_TRUE(device_free(0));
    kv four = call(on_dev({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"account", "1234"}}));
    EXPECT_EQ(get(four, "u_errorcode"), "SUCCESS") << get(four, "verbiage");
}

TEST_F(TxnRoad, UidInUseUntilDestroyed)
{
    // The first sale waits in the device's payment step until released.
    devworld::scoped sim;
    devworld::hold_next(13);
    kv req = with_user({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_id", "A1"}});
    for (const auto &p : devworld::device())
        req[p.first] = p.second;
    auto first = std::async(std::launch::async, [&] { return call(req); });
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(13) == 1; }));
    kv second = call(req);
    EXPECT_EQ(get(second, "u_errorcode"), "PENDING_TRAN");
    EXPECT_EQ(get(second, "verbiage"), "Transaction id already exists");
    devworld::release();
    EXPECT_EQ(get(first.get(), "u_errorcode"), "SUCCESS");
    ASSERT_TRUE(eventually([] { return u_txn_uid_count() == 0; }));
    ASSERT_TRUE(device_free(0));
    EXPECT_EQ(get(call(req), "u_errorcode"), "SUCCESS");
}

TEST_F(TxnRoad, ConfigurationStatus)
{
    u_core_set_startup(true, 3, "Cannot parse zorvane.ini");
    kv sd = call(with_user({{"u_action", "shutdown"}}));
    EXPECT_EQ(get(sd, "u_errorcode"), "INVALID_USE");
    EXPECT_EQ(get(sd, "verbiage"), "Shutdown not supported");
    kv other = call(with_user({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}}));
    EXPECT_EQ(get(other, "u_errorcode"), "INI_CANNOT_PARSE");
    EXPECT_EQ(get(other, "verbiage"), "Cannot parse zorvane.ini");
    EXPECT_EQ(get(call({{"u_action", "version"}}), "u_errorcode"), "SUCCESS");

    // Before start-up has finished nothing runs.
    u_core_set_startup(false, 1, "Cannot find zorvane.ini");
    kv early = call({{"u_action", "version"}});
    EXPECT_EQ(early, (kv{{"u_errorcode", "INI_CANNOT_FIND"}, {"code", "DENY"}, {"verbiage", "Cannot find zorvane.ini"}}));
    u_core_set_startup(true, 0, nullptr);
}

namespace {

// The driver records of the simulated device's handles made from now on.
struct drivers {
    std::mutex                 mu;
    std::vector<stub::driver *> all;
    drivers()
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().on_create = [this](stub::driver *d, int) {
            std::lock_guard<std::mutex> g2(mu);
            all.push_back(d);
        };
    }
    std::vector<std::string> trail()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        for (auto *d : all)
            for (const auto &t : d->trail_copy())
                out.push_back(t);
        return out;
    }
};

// Reversals and voids the payment server received.
int undo_requests(sim::pay_server &server)
{
    int n = 0;
    for (const auto &f : server.received()) {
        const std::string action = get(body_fields(f.body), "action");
        if (action == "reversal" || action == "void")
            n++;
    }
    return n;
}

// True while the device pauses (a delay operation waits on its timer).
bool pausing(QX_dev_t *dev)
{
    bool on = false;
    stub::on_loop([&] { on = dev->delay_timer != nullptr && M_event_timer_get_status(dev->delay_timer); });
    return on;
}

} // namespace

// A txnstart parks after reading the card; never finished, the reaper
// cancels it as timed out once its 900 s are over, and the cancel machine
// runs once.
TEST_F(TxnRoad, TwoPhaseStartIsReapedOnce)
{
    devworld::scoped sim;
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().capabilities |= 0x40000; // a display
    }
    drivers dev;
    M_event_testclock_enable();
    u_txn_reap_timer_start(loop_);
    kv started = call(with_user({{"u_action", "txnstart"}, {"action", "sale"}, {"u_id", "S1"}, {"u_device", sim_device()}, {"u_devicetype", "xpi"}}));
    EXPECT_EQ(get(started, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(started, "code"), "AUTH");
    EXPECT_EQ(get(started, "verbiage"), "Transaction started");
    EXPECT_EQ(u_txn_running_cnt(), 1u);
    // The card was read; no payment-server request yet.
    EXPECT_TRUE(eventually([&] { return !dev.trail().empty() && dev.trail().front().rfind("payment_start:", 0) == 0; }));

    QX_dev_t *handle = nullptr;
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        ASSERT_EQ(devworld::cfg().handles.size(), 1u);
        handle = devworld::cfg().handles.front();
    }

    M_event_testclock_advance(899000);
    EXPECT_EQ(flowstub::runs("loadkeys_mini"), 0);
    EXPECT_EQ(u_txn_running_cnt(), 1u);
    // The reap tick after the 900 s times it out: at most 300 s later.
    M_event_testclock_advance(301000);
    // The device clean-up shows the outcome, then pauses 2 s on the test
    // clock; when the clean-up got there only after the clock stopped, the
    // pause's time is let pass once it runs.
    ASSERT_TRUE(eventually([&] { return u_txn_running_cnt() == 0 || pausing(handle); }));
    if (u_txn_running_cnt() != 0)
        M_event_testclock_advance(2000);
    ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
    // The cancel machine ran once (its MAC-key load and reversal steps),
    // after the transaction's "Reversal" clean-up on the way out; nothing
    // was authorized, so neither reversal sent anything.
    EXPECT_EQ(flowstub::runs("loadkeys_mini"), 1);
    EXPECT_EQ(undo_requests(*server_), 0);
    // The device clean-up showed the unfinished payment as timed out (not
    // "CANCELED", the text of a cancel request), never as declined, and
    // closed the device.
    const auto trail = dev.trail();
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.back(), "display_string:TRANSACTION NOT COMPLETED") << ::testing::PrintToString(trail);
    for (const auto &t : trail)
        EXPECT_EQ(t.find("DECLINED"), std::string::npos) << t;
    EXPECT_TRUE(eventually([] { return devworld::cfg().closes.load() == 1; }));
}

TEST_F(TxnRoad, SecondCancelStartsNoSecondCancelMachine)
{
    // The cancel machine waits in its first step until woken.
    flowstub::set("loadkeys_mini", script{kind::wait, -1, "", {}});
    kv started = call(with_user({{"u_action", "txnstart"}, {"action", "sale"}, {"u_id", "C1"}, {"u_device", sim_device()}, {"u_devicetype", "xpi"}}));
    ASSERT_EQ(get(started, "verbiage"), "Transaction started");

    kv cancel = with_user({{"u_action", "cancel"}, {"u_id", "C1"}});
    EXPECT_EQ(get(call(cancel), "u_errorcode"), "SUCCESS");
    ASSERT_TRUE(eventually([] { return flowstub::waiting("loadkeys_mini") == 1; }));
    EXPECT_EQ(get(call(cancel), "u_errorcode"), "SUCCESS");
    // Another user may not touch it: one never seen here fails the
    // offline password check before the running transaction is looked at
    // (a known other user meets "AUTHENTICATION MISMATCH", see
    // test_txn_control).
    kv other = call({{"u_action", "cancel"}, {"u_id", "C1"}, {"username", "x"}, {"password", "y"}});
    EXPECT_EQ(get(other, "u_errorcode"), "FAILURE");
    EXPECT_EQ(get(other, "verbiage"), "AUTHENTICATION FAILED: Offline user validation failed");
    flowstub::wake(loop_, "C1");
    ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
    EXPECT_EQ(flowstub::runs("loadkeys_mini"), 1);
    // Neither the "Reversal" clean-up nor the cancel machine had anything
    // authorized to reverse.
    EXPECT_EQ(undo_requests(*server_), 0);
    // The cancelled transaction gave its device back (the closed handle
    // stays registered for the next request), its reap time cleared.
    EXPECT_TRUE(device_free(0));
    EXPECT_EQ(u_devices_get_reap_time(devworld::device_uid().c_str()), 0u);
    kv gone = call(cancel);
    EXPECT_EQ(get(gone, "u_errorcode"), "UID_NOT_FOUND");
    EXPECT_EQ(get(gone, "verbiage"), "No outstanding transaction found");
}

// A txnfinish hands its amount and its caller to the parked transaction,
// which is authorized and answers the finish; finishes that do not fit the
// start are refused and leave it parked.
TEST_F(TxnRoad, TxnfinishResumesTheStartedTransaction)
{
    kv started = call(with_user({{"u_action", "txnstart"}, {"action", "sale"}, {"u_id", "F1"}, {"u_device", sim_device()}, {"u_devicetype", "xpi"}}));
    ASSERT_EQ(get(started, "verbiage"), "Transaction started");
    struct row {
        kv          finish;
        std::string errorcode;
        std::string verbiage;
    } const refused[] = {
        {{{"u_id", "F1"}, {"amount", "2.00"}, {"action", "refund"}}, "INVALID_PARAM",
         "Start and Finish action cannot be different"},
        {{{"u_id", "F1"}}, "INVALID_USE", "Missing required key: 'amount'"},
        {{{"u_id", "F9"}, {"amount", "2.00"}}, "UID_NOT_FOUND", "No outstanding transaction found"},
    };
    for (const auto &r : refused) {
        kv req          = r.finish;
        req["u_action"] = "txnfinish";
        kv a            = call(with_user(req));
        EXPECT_EQ(get(a, "u_errorcode"), r.errorcode) << r.verbiage;
        EXPECT_EQ(get(a, "verbiage"), r.verbiage);
    }
    // A refused finish answers before its own transaction is gone.
    EXPECT_TRUE(eventually([] { return u_txn_running_cnt() == 1; })) << u_txn_running_cnt();

    kv fin = call(with_user({{"u_action", "txnfinish"}, {"u_id", "F1"}, {"amount", "2.00"}, {"action", "purchase"}}));
    EXPECT_EQ(get(fin, "u_errorcode"), "SUCCESS") << get(fin, "verbiage");
    EXPECT_EQ(get(fin, "verbiage"), "APPROVED");
    ASSERT_TRUE(eventually([] { return u_txn_running_cnt() == 0; }));
    EXPECT_EQ(u_txn_active_users_count(), 0u);
    // Keys were loaded once, by the authorized sale; no cancel machine ran
    // (it would load them again).
    EXPECT_EQ(flowstub::runs("loadkeys_mini"), 1);
    // The server got one sale, of the finish's amount.
    int sales = 0;
    for (const auto &f : server_->received()) {
        const kv fields = body_fields(f.body);
        if (get(fields, "action") != "sale" && get(fields, "action") != "purchase")
            continue;
        sales++;
        EXPECT_EQ(get(fields, "amount"), "2.00") << f.body;
    }
    EXPECT_EQ(sales, 1);
}

TEST_F(TxnRoad, DelayResponseAnswersAfterDeviceDone)
{
    // The device clean-up waits in its approval screen, twice.
    devworld::scoped sim;
    devworld::hold_next(32, 2);
    kv   req = with_user({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"u_id", "D1"},
                          {"u_device", sim_device()}, {"u_devicetype", "xpi"}, {"u_flags", "delayresponse"}});
    auto fut = std::async(std::launch::async, [&] { return call(req); });
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(32) == 1; }));
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    devworld::release();
    EXPECT_EQ(get(fut.get(), "u_errorcode"), "SUCCESS");

    // Without the flag the answer comes before the clean-up.
    ASSERT_TRUE(device_free(0));
    req.erase("u_flags");
    req["u_id"] = "D2";
    auto fut2   = std::async(std::launch::async, [&] { return call(req); });
    EXPECT_EQ(get(fut2.get(), "u_errorcode"), "SUCCESS");
    ASSERT_TRUE(eventually([] { return devworld::holds_reached(32) == 2; }));
    devworld::release();
    ASSERT_TRUE(device_free(0));
}

// A merchant with chip card types and a device without a chip reader: a
// swiped chip card (service code 201) is taken from the stripe, and the
// server is told why ("emv_fallback" "nochipterm"), instead of the card
// entry asking for an insertion the device cannot read.
TEST_F(TxnRoad, ChipCardOnTerminalWithoutChipFallsBack)
{
    devworld::scoped sim;
    server_->on("admin merchinfo cardparams", server_answer("cardtype,emv\r\nvisa,CONTACT\r\nmc,CONTACT\r\n"));
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().capabilities = 0x4 | 0x100; // MSR, KEY: no chip reader
        devworld::cfg().on_create    = [](stub::driver *d, int) {
            d->machines[13] = {stub::reply(QX_RESULT_SUCCESS,
                                           {{"trackdata", "%B4761739001010119^DOE/JOHN^3012201000000000000?;"
                                                          "4761739001010119=30122010000000000000?"}})};
        };
    }
    kv a = call(with_user({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "3.00"}, {"u_id", "N1"},
                           {"u_device", sim_device()}, {"u_devicetype", "xpi"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    int sales = 0;
    for (const auto &f : server_->received()) {
        const kv fields = body_fields(f.body);
        if (get(fields, "action") != "sale")
            continue;
        sales++;
        EXPECT_EQ(get(fields, "emv_fallback"), "nochipterm") << f.body;
    }
    EXPECT_EQ(sales, 1);
    ASSERT_TRUE(device_free(0));
}

TEST_F(TxnRoad, HmacAuthenticationOfAdministrativeRequests)
{
    settings("[zorvane]\nsharedsecret=topsecret\n");
    auto signed_req = [](const std::string &uid, const std::string &seq, int64_t age, bool upper, bool wrong) {
        kv   r{{"u_action", "version"}, {"u_id", uid}, {"u_req_sequence", seq}};
        char ts[32];
        M_snprintf(ts, sizeof(ts), "%lld", static_cast<long long>(M_time() - age));
        r["u_req_timestamp"] = ts;
        std::string msg      = "version" + uid + seq + ts;
        char       *h        = u_hmac_sha256(wrong ? "other" : "topsecret", msg.c_str());
        std::string hex      = h;
        M_free(h);
        for (auto &c : hex)
            c = static_cast<char>(upper ? toupper(c) : tolower(c));
        r["u_req_hmacsha256"] = hex;
        return r;
    };
    // The library reads the clock again: a row is tried again (with a new
    // sequence) when the second changed while it ran.
    struct row {
        std::string seq;
        int64_t     age;
        bool        upper;
        bool        wrong;
        std::string errorcode;
        std::string verbiage;
    } const rows[] = {
        {"1", 60, false, false, "SUCCESS", u_version_text()},
        {"2", 61, false, false, "INVALID_PARAM", "Timestamp out of range"},
        {"3", -60, false, false, "SUCCESS", u_version_text()},
        {"4", -61, false, false, "INVALID_PARAM", "Timestamp out of range"},
        {"5", 0, true, false, "SUCCESS", u_version_text()},
        {"6", 0, false, true, "FAILURE", "HMAC AUTHENTICATION FAILED"},
    };
    for (const auto &r : rows) {
        kv          a;
        std::string seq = r.seq;
        for (;;) {
            M_time_t t0 = M_time();
            a           = call(signed_req("a", seq, r.age, r.upper, r.wrong));
            if (M_time() == t0)
                break;
            seq += "r";
        }
        EXPECT_EQ(get(a, "u_errorcode"), r.errorcode) << r.verbiage << " " << r.age;
        EXPECT_EQ(get(a, "verbiage"), r.verbiage) << r.age;
    }
    // The timestamp is signed decimal seconds and nothing else: a number
    // with text after it (or a space before it) is refused, even signed
    // correctly over that text.
    int form_no = 0;
    const std::pair<const char *, const char *> forms[] = {{"", "x"},  {"", " "},  {" ", ""},
                                                           {"", ".0"}, {"", "\t"}, {"", "-1"}};
    for (const auto &[before, after] : forms) {
        const std::string ts  = before + std::to_string(static_cast<long long>(M_time())) + after;
        const std::string uid = "ts" + std::to_string(form_no++);
        kv                r{{"u_action", "version"}, {"u_id", uid}, {"u_req_sequence", "1"}, {"u_req_timestamp", ts}};
        char             *h = u_hmac_sha256("topsecret", ("version" + uid + "1" + ts).c_str());
        r["u_req_hmacsha256"] = h;
        M_free(h);
        const kv a = call(r);
        EXPECT_EQ(get(a, "u_errorcode"), "INVALID_PARAM") << '"' << ts << '"';
        EXPECT_EQ(get(a, "verbiage"), "Timestamp out of range") << '"' << ts << '"';
    }
    EXPECT_EQ(get(call({{"u_action", "version"}}), "verbiage"), "Missing parameter: u_req_hmacsha256");
    EXPECT_EQ(get(call({{"u_action", "version"}, {"u_req_hmacsha256", "00"}}), "verbiage"), "Missing parameter: u_id");
    // sysinfo version needs no signature; stats does.
    EXPECT_EQ(get(call({{"u_action", "sysinfo"}, {"u_sysinfo", "version"}}), "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(call({{"u_action", "sysinfo"}, {"u_sysinfo", "stats"}}), "u_errorcode"), "SUCCESS")
        << "sharedsecret_mc is not set";

    // A signed request is accepted once; its replay, also with characters
    // moved between the unseparated fields, is refused.
    kv once = signed_req("ab", "c", 0, false, false);
    EXPECT_EQ(get(call(once), "u_errorcode"), "SUCCESS");
    size_t events = flowstub::bl_events().size();
    kv     again  = call(once);
    EXPECT_EQ(get(again, "u_errorcode"), "FAILURE");
    EXPECT_EQ(get(again, "verbiage"), "HMAC AUTHENTICATION FAILED");
    ASSERT_EQ(flowstub::bl_events().size(), events + 1);
    EXPECT_EQ(flowstub::bl_events().back(), 7);
    kv moved              = once;
    moved["u_id"]         = "a";
    moved["u_req_sequence"] = "bc";
    EXPECT_EQ(get(call(moved), "verbiage"), "HMAC AUTHENTICATION FAILED");

    // Without a secret, an HMAC is refused.
    u_settings_destroy();
    EXPECT_EQ(get(call(signed_req("z", "1", 0, false, false)), "verbiage"), "HMAC auth not in use");
}

// Whether ThreadSanitizer instruments this build.
#if defined(TESTS_TSAN_BUILD)
constexpr bool k_tsan = true;
#else
constexpr bool k_tsan = false;
#endif

TEST_F(TxnRoad, LoadOneAnswerPerCall)
{
    // Every transaction machine of every thread runs on the one event loop
    // thread. Under ThreadSanitizer a sale's machine costs that thread
    // several times its plain cost (building, stepping and freeing the
    // nested payment machines), and with 64 threads queueing sales at once
    // the loop fell behind the payment server's 30 s request time-out
    // (about one call in twenty ended PELLORN_CONNFAIL "Transaction timeout"
    // on a loaded machine). Sixteen threads keep every call kind racing with
    // the others there without a backlog that long.
    const int threads = k_tsan ? 16 : 64;
    // Each thread drives its own device (one request holds a device at a
    // time); the peers are up before the threads start. This system's GUI
    // has no features, so no request claims it.
    for (int t = 0; t < threads; t++)
        sim_device(t);
    // A hundred calls per thread, every call kind twenty times on each.
    constexpr int calls   = 100;
    std::vector<std::thread> pool;
    std::atomic<int>         bad{0};
    std::atomic<int>         answers{0};
    // The first few answers that were wrong, for the failure message.
    std::mutex               seen_mu;
    std::vector<std::string> seen;
    auto                     note = [&](const kv &a) {
        bad++;
        std::lock_guard<std::mutex> g(seen_mu);
        if (seen.size() < 8)
            seen.push_back(get(a, "u_errorcode") + " \"" + get(a, "verbiage") + "\"");
    };
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < calls; i++) {
                std::string uid = "L" + std::to_string(t) + "_" + std::to_string(i);
                kv          a;
                switch (i % 5) {
                    case 0:
                        a = call({{"u_action", "version"}});
                        if (get(a, "u_errorcode") != "SUCCESS")
                            note(a);
                        break;
                    case 1:
                        a = call(with_user({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"},
                                            {"u_device", sim_device(t)}, {"u_devicetype", "xpi"}}));
                        if (get(a, "u_errorcode") != "SUCCESS")
                            note(a);
                        if (!device_free(t))
                            bad++;
                        break;
                    case 2:
                        a = call(with_user({{"u_action", "txnstart"}, {"action", "sale"}, {"u_id", uid},
                                            {"u_device", sim_device(t)}, {"u_devicetype", "xpi"}}));
                        if (get(a, "verbiage") != "Transaction started")
                            note(a);
                        a = call(with_user({{"u_action", "cancel"}, {"u_id", uid}}));
                        if (get(a, "u_errorcode") != "SUCCESS")
                            note(a);
                        if (!device_free(t))
                            bad++;
                        break;
                    case 3:
                        a = call(with_user({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "2"},
                                            {"u_device", sim_device(t)}, {"u_devicetype", "xpi"}, {"u_flags", "delayresponse"}}));
                        if (get(a, "u_errorcode") != "SUCCESS")
                            note(a);
                        if (!device_free(t))
                            bad++;
                        break;
                    default:
                        a = call({{"u_action", "txnrequest"}, {"ICC", "1"}});
                        if (get(a, "verbiage") != "icc cannot be provided")
                            note(a);
                        break;
                }
                answers++;
            }
        });
    }
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(bad.load(), 0) << ::testing::PrintToString(seen);
    EXPECT_EQ(answers.load(), threads * calls);
    // Keys are loaded once per authorized sale (two call kinds) and once by
    // the cancel machine of every cancelled start: nothing ran twice.
    EXPECT_EQ(flowstub::runs("loadkeys_mini"), threads * calls * 3 / 5);
}

TEST(TxnObject, LanguagesIndustryAndCancelable)
{
    struct row {
        kv          request;
        uint32_t    country;
        const char *merch_lang;
        int         customer;
        int         merchant;
    } const rows[] = {
        {{{"u_language", "de"}}, 124, "de", 0, 0},
        {{{"u_language", "fr"}}, 124, "fr", 1, 1},
        {{{"u_language", "de"}}, 840, "es", 3, 2},
        {{{"u_language", "xx"}}, 840, "", 0, 0},
        {{}, 840, "it", 0, 4},
    };
    for (const auto &r : rows) {
        kv req          = r.request;
        req["u_action"] = "txnrequest";
        M_hash_dict_t *d   = to_dict(req);
        u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
        txn->merchinfo->country = r.country;
        M_str_cpy(txn->merchinfo->lang, sizeof(txn->merchinfo->lang), r.merch_lang);
        EXPECT_EQ(u_get_customer_language(txn), r.customer) << get(req, "u_language") << " " << r.country;
        EXPECT_EQ(u_get_merchant_language(txn), r.merchant) << r.merch_lang;
        EXPECT_TRUE(u_is_cancelable(txn));
        txn->cancel_reason = 1;
        EXPECT_FALSE(u_is_cancelable(txn));
        u_txn_destroy(txn);
        M_hash_dict_destroy(d);
    }
    struct ind {
        uint32_t industry;
        int      rcpt;
    } const inds[] = {{1, 1}, {8, 1}, {4, 4}, {128, 128}, {3, 0}, {0, 0}};
    M_hash_dict_t *d   = to_dict({{"u_action", "status"}});
    u_txn_st      *txn = u_txn_create(nullptr, d, nullptr);
    EXPECT_FALSE(u_is_cancelable(txn));
    for (const auto &i : inds) {
        txn->merchinfo->industry = i.industry;
        EXPECT_EQ(u_industry_to_rcpt_industry(txn), i.rcpt) << i.industry;
    }
    u_txn_destroy(txn);
    M_hash_dict_destroy(d);
    u_txn_deinit();
}
