// The standalone loop's screens and device steps, run against the stub
// device over loopback TCP (and the simulated payment server for the
// reversal of a refused partial approval).
#include "flow_bench.hpp"
#include "src/flow/standalone/flow_standalone.hpp"

#include <zorvane/enc_dict.h>

#include <quarnix/io/m_event.h>

#include <algorithm>

using fb::kv;
using fb::sale;

namespace {

constexpr uint32_t CONFIRM = 0x8000, LIST = 0x20000, DISPLAY = 0x40000, PRINT = 0x100000, CREDS = 0x1000000;

class Standalone : public flowtest::FlowRoad {
protected:
    void SetUp() override
    {
        FlowRoad::SetUp();
        settings("");
        char err[512] = "";
        ASSERT_TRUE(db_init(err, sizeof(err))) << err;
        ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
        zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        u_core_set_loop(stub::loop());
        u_core_set_startup(true, 0, nullptr);
        M_event_testclock_enable();
    }
    void TearDown() override
    {
        M_event_testclock_disable();
        stub::on_loop([] { comm_pellorn_disconnect(); });
        u_core_set_startup(false, 0, nullptr);
        db_deinit();
        u_settings_destroy();
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        FlowRoad::TearDown();
    }

    // Runs m to its end; the test clock moves on while it waits (the two
    // second and two minute pauses of the screens are device delays).
    static bool run(fb::bench &b, M_state_machine_t *m, uint64_t step_ms = 1000)
    {
        b.run(m, 0);
        for (int i = 0; i < 4000; i++) {
            if (b.wait_stopped(5))
                return true;
            M_event_testclock_advance(step_ms);
        }
        return false;
    }

    // The device calls of the run that show something (display, list,
    // print, confirm), in order.
    static std::vector<std::string> shown(fb::bench &b)
    {
        std::vector<std::string> out;
        for (const auto &t : b.trail()) {
            for (const char *p : {"display_string:", "select_from_list:", "print:", "confirm:"}) {
                if (t.rfind(p, 0) == 0 && t != "display_string:") // "": the screen cleared
                    out.push_back(t);
            }
        }
        return out;
    }

    static std::string errcode(fb::bench &b)
    {
        return b.txn()->result == U_RES_FAILURE32 ? "FAILURE32" : u_errcode_from_enum(b.txn()->result);
    }
};

using sv = std::vector<std::string>;

// The three message screens: the message (or none without a display), the
// device answers that go on, the failures that end the loop.
TEST_F(Standalone, MessageScreens)
{
    struct row {
        const char *what;
        M_state_machine_t *(*make)();
        uint32_t    caps;
        QX_result_t answer;
        sv          shown;
        M_state_machine_status_t status;
        std::string verbiage;
    };
    const row rows[] = {
        {"bad credentials", u_create_state_machine_bad_credentials, DISPLAY, QX_RESULT_SUCCESS,
         {"display_string:BAD USER/PASS"}, M_STATE_MACHINE_STATUS_DONE, ""},
        {"permission error", u_create_state_machine_perms_error, DISPLAY, QX_RESULT_TIMEOUT,
         {"display_string:PERMISSION ERROR"}, M_STATE_MACHINE_STATUS_DONE, ""},
        {"failure", u_create_state_machine_standalone_failure, DISPLAY, QX_RESULT_CANCEL, {"display_string:ERROR"},
         M_STATE_MACHINE_STATUS_DONE, ""},
        {"no display: only the pause", u_create_state_machine_bad_credentials, 0, QX_RESULT_SUCCESS, {},
         M_STATE_MACHINE_STATUS_DONE, ""},
        {"device failure", u_create_state_machine_standalone_failure, DISPLAY, QX_RESULT_DEVICE_ERROR,
         {"display_string:ERROR"}, M_STATE_MACHINE_STATUS_ERROR_STATE,
         "Failure - Display Message: (DEVICE_ERROR) broken"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sale s({{"u_action", "standalone"}}, r.caps);
        s.b.device(31, {stub::result(r.answer, "broken")});
        ASSERT_TRUE(run(s.b, r.make()));
        EXPECT_EQ(s.b.status(), r.status);
        EXPECT_EQ(shown(s.b), r.shown);
        if (!r.verbiage.empty()) {
            EXPECT_EQ(errcode(s.b), "DEVICE_ERROR");
            EXPECT_EQ(fb::kv(s.b.response())["verbiage"], r.verbiage);
        }
    }
}

// "Clearing Device State": a reset the device cannot do, is too busy for or
// cancels goes on; anything else fails with the device's text.
TEST_F(Standalone, ResetDevice)
{
    struct row {
        QX_result_t answer;
        bool        queued;
        std::string verbiage; // "" goes on
    };
    const row rows[] = {
        {QX_RESULT_SUCCESS, true, ""},
        {QX_RESULT_FUNCNOTSUPPORTED, true, ""},
        {QX_RESULT_CANNOTRUN, true, ""},
        {QX_RESULT_CANCEL, true, ""},
        {QX_RESULT_TIMEOUT, true, "Failure - Reset Device State: (TIMEOUT) stuck"},
        {QX_RESULT_DEVICE_ERROR, true, "Failure - Reset Device State: (DEVICE_ERROR) stuck"},
        // The framework queues the call; the driver's refusal comes back as
        // the operation's result.
        {QX_RESULT_DEVICE_ERROR, false, "Failure - Reset Device State: (DEVICE_ERROR) Operation start failure"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(QX_result_to_str(r.answer)) + (r.queued ? "" : " not queued"));
        sale s({{"u_action", "standalone"}}, DISPLAY);
        if (r.queued) {
            s.b.device(43, {stub::result(r.answer, "stuck")});
        } else {
            std::lock_guard<std::mutex> g(s.b.drv().mu);
            s.b.drv().codes[43] = r.answer;
        }
        ASSERT_TRUE(run(s.b, u_create_state_machine_reset_device()));
        if (r.verbiage.empty()) {
            EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
            continue;
        }
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_EQ(errcode(s.b), "DEVICE_ERROR");
        EXPECT_EQ(s.b.response()["verbiage"], r.verbiage);
    }
}

// "Print Receipt": the menu with a list, both receipts without one, nothing
// without a printer; no paper offers the menu again, but a device without a
// list makes one attempt and goes on.
TEST_F(Standalone, PrintReceipt)
{
    const std::string both_m = "print:MERCH", both_c = "print:CUST";
    const std::string menu = "select_from_list:PRINT RECEIPT|MERCHANT/CUSTOMER|MERCHANT|CUSTOMER|NONE";
    struct row {
        const char              *what;
        uint32_t                 caps;
        std::vector<kv>          picks;  // list answers, in order
        std::vector<QX_result_t> prints; // print answers, in order
        sv                       shown;
        M_state_machine_status_t status;
        std::string              errorcode;
    };
    const row rows[] = {
        {"no printer", LIST | DISPLAY, {}, {}, {}, M_STATE_MACHINE_STATUS_DONE, "FAILURE"},
        {"no list: both, no questions", PRINT | DISPLAY, {}, {QX_RESULT_SUCCESS, QX_RESULT_SUCCESS},
         {"display_string:PRINTING", both_m, "display_string:TEAR", "display_string:PRINTING", both_c},
         M_STATE_MACHINE_STATUS_DONE, "FAILURE"},
        {"merchant only", PRINT | LIST, {{{"idx", "1"}}}, {QX_RESULT_SUCCESS}, {menu, both_m},
         M_STATE_MACHINE_STATUS_DONE, "FAILURE"},
        {"customer only", PRINT | LIST, {{{"idx", "2"}}}, {QX_RESULT_SUCCESS}, {menu, both_c},
         M_STATE_MACHINE_STATUS_DONE, "FAILURE"},
        {"none", PRINT | LIST, {{{"idx", "3"}}}, {}, {menu}, M_STATE_MACHINE_STATUS_DONE, "FAILURE"},
        {"no index", PRINT | LIST, {{}}, {}, {menu}, M_STATE_MACHINE_STATUS_DONE, "FAILURE"},
        {"no paper: the menu again", PRINT | LIST, {{{"idx", "1"}}, {{"idx", "3"}}}, {QX_RESULT_NOPAPER},
         {menu, both_m, menu}, M_STATE_MACHINE_STATUS_DONE, "FAILURE"},
        {"no paper without a list: one attempt", PRINT, {}, {QX_RESULT_NOPAPER}, {both_m},
         M_STATE_MACHINE_STATUS_DONE, "FAILURE"},
        // The failure stays in the result for the loop to act on.
        {"print failure", PRINT | LIST, {{{"idx", "0"}}, {{"idx", "3"}}}, {QX_RESULT_DEVICE_ERROR},
         {menu, both_m, menu}, M_STATE_MACHINE_STATUS_DONE, "DEVICE_ERROR"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sale s({{"u_action", "standalone"}}, r.caps);
        stub::on_loop([&] {
            s.b.txn()->rcpt_merch = M_strdup("MERCH");
            s.b.txn()->rcpt_cust  = M_strdup("CUST");
        });
        for (const auto &p : r.picks)
            s.b.device_reply(24, QX_RESULT_SUCCESS, p);
        for (auto p : r.prints)
            s.b.device(34, {stub::result(p, "jam")});
        ASSERT_TRUE(run(s.b, u_create_state_machine_standalone_print_receipt()));
        EXPECT_EQ(s.b.status(), r.status);
        EXPECT_EQ(shown(s.b), r.shown);
        EXPECT_EQ(errcode(s.b), r.errorcode);
    }
}

// The list answers of the receipt menu and the decline menu that stop it:
// time-out, cancel and a device failure.
TEST_F(Standalone, MenuFailures)
{
    struct row {
        M_state_machine_t *(*make)();
        QX_result_t answer;
        std::string errorcode;
        std::string verbiage;
    };
    const row rows[] = {
        {u_create_state_machine_standalone_print_receipt, QX_RESULT_TIMEOUT, "TIMEOUT", "Timeout printing receipt"},
        {u_create_state_machine_standalone_print_receipt, QX_RESULT_CANCEL, "CANCELED", "Canceled"},
        {u_create_state_machine_standalone_print_receipt, QX_RESULT_DEVICE_ERROR, "DEVICE_ERROR",
         "Failure - Select From List: (DEVICE_ERROR) gone"},
        {u_create_state_machine_standalone_decline, QX_RESULT_TIMEOUT, "TIMEOUT", "Timeout"},
        {u_create_state_machine_standalone_decline, QX_RESULT_CANCEL, "CANCELED", "Canceled"},
        {u_create_state_machine_select_action, QX_RESULT_TIMEOUT, "TIMEOUT", "Timeout selecting action"},
        {u_create_state_machine_select_action, QX_RESULT_DEVICE_ERROR, "DEVICE_ERROR",
         "Failure - Select From List: (DEVICE_ERROR) gone"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.verbiage);
        sale s({{"u_action", "standalone"}}, LIST | PRINT);
        s.b.device(24, {stub::result(r.answer, "gone")});
        ASSERT_TRUE(run(s.b, r.make()));
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_EQ(errcode(s.b), r.errorcode);
        EXPECT_EQ(s.b.response()["verbiage"], r.verbiage);
    }
}

// "Display Decline": RETRY marks the next pass to keep the request, CANCEL
// ends, PRINT RECEIPT prints and offers the menu again; no printer, no
// PRINT RECEIPT entry.
TEST_F(Standalone, DeclineMenu)
{
    struct row {
        const char     *what;
        uint32_t        caps;
        std::vector<kv> picks;
        bool            retry;
        size_t          menus;
        size_t          prints;
        M_state_machine_status_t status;
    };
    const row rows[] = {
        {"retry", LIST | PRINT, {{{"idx", "0"}}}, true, 1, 0, M_STATE_MACHINE_STATUS_DONE},
        {"cancel", LIST | PRINT, {{{"idx", "1"}}}, false, 1, 0, M_STATE_MACHINE_STATUS_DONE},
        {"print, then cancel", LIST | PRINT, {{{"idx", "2"}}, {{"idx", "1"}}, {{"idx", "1"}}}, false, 2, 1,
         M_STATE_MACHINE_STATUS_DONE},
        {"no printer: index 2 is no entry", LIST, {{{"idx", "2"}}}, false, 1, 0, M_STATE_MACHINE_STATUS_ERROR_STATE},
        {"no index", LIST, {{}}, false, 1, 0, M_STATE_MACHINE_STATUS_DONE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sale s({{"u_action", "standalone"}, {"action", "sale"}, {"amount", "5.00"}}, r.caps);
        stub::on_loop([&] {
            s.b.txn()->rcpt_merch = M_strdup("MERCH");
            s.b.txn()->u_code     = 1;
            M_hash_dict_insert(s.b.txn()->response, "verbiage", "DECLINED");
        });
        for (const auto &p : r.picks)
            s.b.device_reply(24, QX_RESULT_SUCCESS, p);
        s.b.device_reply(34, QX_RESULT_SUCCESS);
        ASSERT_TRUE(run(s.b, u_create_state_machine_standalone_decline()));
        EXPECT_EQ(s.b.status(), r.status);
        EXPECT_EQ(s.b.txn()->retry_same != 0, r.retry);
        size_t decl = 0, prints = 0;
        std::string first;
        for (const auto &t : shown(s.b)) {
            if (t.rfind("select_from_list:", 0) == 0 && t.find("|RETRY|CANCEL") != std::string::npos) {
                decl++;
                if (first.empty())
                    first = t;
            }
            prints += t.rfind("print:", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(decl, r.menus);
        EXPECT_EQ(prints, r.prints);
        const bool offers_print = first.size() > 14 && first.substr(first.size() - 14) == "|PRINT RECEIPT";
        EXPECT_EQ(offers_print, (r.caps & PRINT) != 0) << first;
    }
}

// The action list follows the permissions, the printer, the loop's last
// transaction and its kept receipt; the chosen entry sets the action.
TEST_F(Standalone, ActionMenu)
{
    const int64_t now = static_cast<int64_t>(M_time());
    struct row {
        const char              *what;
        std::vector<std::string> perms;
        uint32_t                 caps;
        int64_t                  last_ts;
        const char              *rcpt;
        std::string              items;
        const char              *pick;
        std::string              action; // "" the machine fails
        std::string              errorcode;
    };
    const row rows[] = {
        {"sale and a printer, first pass", {"sale"}, LIST | PRINT, 0, nullptr, "PURCHASE|PURCHASE - KEYED", "1",
         "u_sale_keyed", "FAILURE"},
        {"after one sale", {"sale"}, LIST | PRINT, now, "R",
         "PURCHASE|PURCHASE - KEYED|LAST RESULT|REPRINT RECEIPT", "3", "u_reprint_rcpt", "FAILURE"},
        {"every permission", {"sale", "return", "balanceinq"}, LIST | PRINT, now, nullptr,
         "PURCHASE|PURCHASE - KEYED|REFUND|BALANCE INQUIRY|LAST RESULT", "3", "balanceinq", "FAILURE"},
        {"no printer: no inquiry, no reprint", {"return", "balanceinq"}, LIST, now, "R", "REFUND|LAST RESULT", "0",
         "return", "FAILURE"},
        {"index past the list", {"sale"}, LIST, 0, nullptr, "PURCHASE|PURCHASE - KEYED", "2", "", "DEVICE_ERROR"},
        {"not a number", {"sale"}, LIST, 0, nullptr, "PURCHASE|PURCHASE - KEYED", "-1", "", "DEVICE_ERROR"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fb::merchant m;
        m.trantypes = r.perms;
        sale s({{"u_action", "standalone"}}, r.caps, m);
        stub::on_loop([&] {
            s.b.txn()->last_txn_ts = r.last_ts;
            if (r.rcpt != nullptr)
                s.b.txn()->rcpt_merch = M_strdup(r.rcpt);
        });
        s.b.device_reply(24, QX_RESULT_SUCCESS, {{"idx", r.pick}});
        ASSERT_TRUE(run(s.b, u_create_state_machine_select_action()));
        EXPECT_EQ(shown(s.b), sv{"select_from_list:SELECT ACTION|" + r.items});
        EXPECT_EQ(errcode(s.b), r.errorcode);
        if (r.action.empty()) {
            EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
            EXPECT_EQ(s.b.response()["verbiage"], "Unsupported selection");
        } else {
            EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
            const char *a = nullptr;
            stub::on_loop([&] { a = M_hash_dict_get_direct(s.b.txn()->request, "action"); });
            EXPECT_STREQ(a, r.action.c_str());
        }
    }
}

// No list on the device, or no permission at all: the menu is not shown.
TEST_F(Standalone, ActionMenuRefused)
{
    struct row {
        std::vector<std::string> perms;
        uint32_t                 caps;
        std::string              errorcode;
        std::string              verbiage;
    };
    const row rows[] = {
        {{"sale"}, PRINT, "FAILURE32", "Device cannot select from list"},
        {{"ebtfssale"}, LIST | PRINT, "PERMISSION_ERROR", "Permission error"},
        {{}, LIST, "PERMISSION_ERROR", "Permission error"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.verbiage);
        fb::merchant m;
        m.trantypes = r.perms;
        sale s({{"u_action", "standalone"}}, r.caps, m);
        ASSERT_TRUE(run(s.b, u_create_state_machine_select_action()));
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_TRUE(shown(s.b).empty());
        EXPECT_EQ(errcode(s.b), r.errorcode);
        EXPECT_EQ(s.b.response()["verbiage"], r.verbiage);
    }
}

// Credentials kept by the device: the five incomplete sets are refused as
// an authentication failure; complete ones become the transaction's.
TEST_F(Standalone, DeviceCredentials)
{
    struct row {
        kv          given;
        std::string problem; // "" accepted
        int         kind;
    };
    const row rows[] = {
        {{{"username", "u1"}}, "username set but password empty", 0},
        {{{"password", "p1"}}, "password set but username empty", 0},
        {{{"auth_apikey_id", "k1"}}, "auth_apikey_id set but auth_apikey_secret empty", 0},
        {{{"auth_apikey_secret", "s1"}}, "auth_apikey_secret set but auth_apikey_id empty", 0},
        {{{"username", ""}, {"password", ""}}, "no authorization credentials set", 0},
        {{{"username", "u1"}, {"password", "p1"}}, "", 0},
        {{{"auth_apikey_id", "k1"}, {"auth_apikey_secret", "s1"}}, "", 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.problem);
        sale s({{"u_action", "standalone"}}, CREDS);
        s.b.device_reply(41, QX_RESULT_SUCCESS, r.given);
        ASSERT_TRUE(run(s.b, u_create_state_machine_read_credentials_device()));
        if (!r.problem.empty()) {
            EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
            EXPECT_EQ(errcode(s.b), "FAILURE32");
            EXPECT_EQ(s.b.response()["verbiage"], "Failed to read credentials: " + r.problem);
            EXPECT_EQ(s.b.txn()->server_class, 3);
            continue;
        }
        EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
        EXPECT_EQ(s.b.txn()->cred_kind, r.kind);
        for (const auto &p : r.given) {
            std::string v;
            stub::on_loop([&] {
                char *c = u_enc_dict_get_direct(s.b.txn()->credentials, p.first.c_str());
                v       = c != nullptr ? c : "<none>";
                M_free(c);
            });
            EXPECT_EQ(v, p.second) << p.first;
        }
    }
    // A device that keeps no credentials, and one that cannot read them.
    {
        sale s({{"u_action", "standalone"}}, 0);
        ASSERT_TRUE(run(s.b, u_create_state_machine_read_credentials_device()));
        EXPECT_EQ(s.b.response()["verbiage"], "Device does not support reading stored credentials");
    }
    {
        sale s({{"u_action", "standalone"}}, CREDS);
        s.b.device(41, {stub::result(QX_RESULT_DEVICE_ERROR, "locked")});
        ASSERT_TRUE(run(s.b, u_create_state_machine_read_credentials_device()));
        EXPECT_EQ(errcode(s.b), "DEVICE_ERROR");
        EXPECT_EQ(s.b.response()["verbiage"], "Failure - Read credentials: locked");
    }
}

// A partial approval: confirmed it stands; refused, or on a device that
// cannot ask, it is reversed at the payment server.
TEST_F(Standalone, PartialApproval)
{
    server_->on("reversal", flowtest::answer(flowtest::body({{"code", "AUTH"}, {"verbiage", "REVERSED"}})));
    struct row {
        const char *what;
        const char *authamount;
        uint32_t    caps;
        kv          answer;
        bool        asked;
        bool        reversed;
    };
    const row rows[] = {
        {"full approval", "", CONFIRM, {}, false, false},
        {"below a cent", "0.00", CONFIRM, {}, false, false},
        {"accepted", "12.34", CONFIRM, {{"confirmed", "yes"}}, true, false},
        {"refused", "12.34", CONFIRM, {{"confirmed", "no"}}, true, true},
        {"no answer", "12.34", CONFIRM, {}, true, true},
        {"no confirmation on the device", "12.34", 0, {}, false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = requests().size();
        sale s({{"u_action", "standalone"}, {"action", "sale"}, {"amount", "20.00"}}, r.caps);
        stub::on_loop([&] {
            u_txn_st *t   = s.b.txn();
            t->u_code     = 2;
            t->server_class = 1;
            t->cardclass    = static_cast<int32_t>(flow::cls::CREDIT);
            flow::set_str(&t->ttid, "TT1");
            M_hash_dict_insert(t->response, "code", "AUTH");
            M_hash_dict_insert(t->response, "authamount", r.authamount);
        });
        s.b.device_reply(25, QX_RESULT_SUCCESS, r.answer);
        // No screen pauses here, only the reversal's exchange with the
        // server: small steps, so that a slow TLS handshake on a loaded
        // machine is not timed out by the test clock.
        ASSERT_TRUE(run(s.b, u_create_state_machine_nsf(), 10));
        bool asked = false;
        for (const auto &t : shown(s.b))
            asked = asked || t.rfind("confirm:ACCEPT PARTIAL AMOUNT? 12.34,<null>,", 0) == 0;
        EXPECT_EQ(asked, r.asked);
        auto reqs = requests();
        bool reversal = false;
        for (size_t i = before; i < reqs.size(); i++)
            reversal = reversal || reqs[i].find("action=reversal") != std::string::npos;
        EXPECT_EQ(reversal, r.reversed);
        EXPECT_EQ(s.b.txn()->u_code == 2, !r.reversed);
    }
}

// "LAST RESULT" shows the kept answer and leaves the transaction empty.
TEST_F(Standalone, LastResult)
{
    sale s({{"u_action", "standalone"}}, DISPLAY);
    stub::on_loop([&] {
        u_txn_st *t          = s.b.txn();
        t->sa_saved_response = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
        M_hash_dict_insert(t->sa_saved_response, "code", "AUTH");
        t->sa_saved_u_code = 2;
        t->sa_saved_result = U_RES_SUCCESS;
    });
    ASSERT_TRUE(run(s.b, u_create_state_machine_last_tran_result()));
    EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_DONE);
    EXPECT_EQ(s.b.txn()->u_code, 0);
    EXPECT_EQ(s.b.txn()->result, 0);
    EXPECT_TRUE(s.b.response().empty());
    // The result display ran on the device with the kept approval.
    EXPECT_FALSE(s.b.trail().empty());
}

// The lane id and order number of a pass's request.
TEST(StandaloneRequest, LaneAndOrder)
{
    M_time_tm_t lt{};
    lt.month = 3;
    lt.day   = 7;
    lt.hour  = 14;
    lt.min   = 5;
    struct row {
        const char *serial;
        const char *laneid; // nullptr: none
        const char *ordernum;
    };
    const row rows[] = {
        {"12345678", "5678", "5678-03/07-14:05"},
        {"1234", "1234", "1234-03/07-14:05"},
        {"AB", "AB", "AB-03/07-14:05"},
        {"", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        char lane[64] = "", order[96] = "";
        const bool ok = zorvane::standalone::lane_and_order(r.serial, &lt, lane, sizeof(lane), order, sizeof(order));
        ASSERT_EQ(ok, r.laneid != nullptr) << (r.serial ? r.serial : "<null>");
        if (ok) {
            EXPECT_STREQ(lane, r.laneid);
            EXPECT_STREQ(order, r.ordernum);
        }
    }
}

// The serial number inside a device session id.
TEST(StandaloneRequest, SerialOfSession)
{
    const std::pair<const char *, const char *> rows[] = {
        {"12345678:ingenico_upp", "12345678"}, {"AB:CD:ingenico_rba", "AB:CD"}, {"12345678", "12345678"},
        {":ingenico_rba", ""}, {nullptr, ""}};
    for (const auto &r : rows) {
        char buf[64] = "x";
        zorvane::standalone::serial_of(r.first, buf, sizeof(buf));
        EXPECT_STREQ(buf, r.second) << (r.first ? r.first : "<null>");
    }
}

// The amount typed on the device, the open retry schedule.
TEST(StandaloneRequest, AmountAndOpenRetries)
{
    struct row {
        const char *input;
        const char *amount; // nullptr: back to the menu
    };
    // As the amount prompt writes them: units and cents.
    const row rows[] = {{"12.34", "12.34"}, {"0.05", "0.05"}, {"123.4", "123.40"}, {"7", "7.00"},
                        {"0.00", nullptr},  {"0", nullptr},     {"", nullptr},       {nullptr, nullptr},
                        {"12a", nullptr},   {"-5.00", nullptr}, {"1.234", nullptr},  {".5", nullptr},
                        {"5.", nullptr},    {"1.2.3", nullptr}, {"9999999999999999.00", nullptr}};
    for (const auto &r : rows) {
        char buf[64] = "";
        const bool ok = zorvane::standalone::amount_from_input(r.input, buf, sizeof(buf));
        ASSERT_EQ(ok, r.amount != nullptr) << (r.input ? r.input : "<null>");
        if (ok) {
            EXPECT_STREQ(buf, r.amount);
        }
    }
    std::vector<uint64_t> waits;
    for (uint64_t n = 1; zorvane::standalone::open_retry_wait_ms(n) != 0; n++)
        waits.push_back(zorvane::standalone::open_retry_wait_ms(n));
    EXPECT_EQ(waits, (std::vector<uint64_t>{200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000}));
}

// Kept receipts expire 1800 s after their transaction.
TEST_F(Standalone, ReceiptsExpire)
{
    sale s({{"u_action", "standalone"}}, PRINT);
    struct row {
        int64_t age;
        bool    kept;
    };
    for (const row r : {row{0, true}, row{1800, true}, row{1801, false}}) {
        bool kept = false;
        stub::on_loop([&] {
            u_txn_st *t = s.b.txn();
            flow::set_str(&t->rcpt_merch, "M");
            flow::set_str(&t->rcpt_cust, "C");
            t->last_txn_ts = 10000;
            zorvane::standalone::expire_receipts(t, 10000 + r.age);
            kept = t->rcpt_merch != nullptr && t->rcpt_cust != nullptr;
            EXPECT_EQ(t->rcpt_cust != nullptr, kept);
        });
        EXPECT_EQ(kept, r.kept) << r.age;
    }
}

// Every way out of a pass gives back the running count and the user's
// financial mark, once: after 100 passes ended in turn by each exit, both
// are as before.
TEST_F(Standalone, PassesGiveBackWhatTheyHold)
{
    sale s({{"u_action", "standalone"}}, 0);
    const uint64_t before = u_txn_running_cnt();
    stub::on_loop([&] {
        u_txn_st *t = s.b.txn();
        if (t->credentials == nullptr)
            t->credentials = u_enc_dict_create();
        u_enc_dict_insert(t->credentials, "username", "lane:clerk");
        t->cred_kind = 0;
    });
    for (int i = 0; i < 100; i++) {
        stub::on_loop([&] {
            u_txn_st *t = s.b.txn();
            t->action   = u_act::STANDALONE;
            zorvane::standalone::pass_hold(t);
            EXPECT_TRUE(u_txn_isfinancial_running_user("lane:clerk", 0));
            EXPECT_EQ(u_txn_running_cnt(), before + 1);
            switch (i % 4) {
                case 0: // the partial-approval check, then the result display
                    zorvane::standalone::pass_release_financial(t);
                    zorvane::standalone::pass_release(t);
                    break;
                case 1: // a device error ends the loop
                    zorvane::standalone::pass_release(t);
                    break;
                case 2: // a cancelled prompt or failed reversal: the next pass starts
                    zorvane::standalone::pass_hold(t);
                    zorvane::standalone::pass_release(t);
                    zorvane::standalone::pass_release(t);
                    break;
                default: // the action changed under the pass
                    t->action = u_act::STATUS;
                    zorvane::standalone::pass_release(t);
                    break;
            }
        });
    }
    EXPECT_EQ(u_txn_running_cnt(), before);
    EXPECT_FALSE(u_txn_isfinancial_running_user("lane:clerk", 0));
}

// A loop that cannot start shows its error screen again and again while
// the device answers, but gives up after a bounded number of screens.
TEST_F(Standalone, ErrorScreensEnd)
{
    sale s({{"u_action", "standalone"}}, DISPLAY | LIST | PRINT);
    ASSERT_TRUE(run(s.b, u_create_state_machine_txn_standalone(), 20000));
    EXPECT_EQ(s.b.status(), M_STATE_MACHINE_STATUS_ERROR_STATE);
    size_t screens = 0;
    std::string first;
    for (const auto &t : shown(s.b)) {
        if (t == "display_string:ERROR" || t == "display_string:BAD USER/PASS") {
            screens++;
            first = first.empty() ? t : first;
        }
    }
    // The bench's request names no device: the opening fails as a
    // processing error, and the failure screen repeats.
    EXPECT_EQ(first, "display_string:ERROR");
    EXPECT_EQ(screens, zorvane::standalone::k_screen_limit);
    EXPECT_EQ(errcode(s.b), "DEVICE_ERROR");
    EXPECT_EQ(s.b.response()["verbiage"], "Processing failure");
}

} // namespace
