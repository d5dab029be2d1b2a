// "Passthrough MAC" through the request road on the simulated device and
// the simulated payment server: the device load gives the terminal its MAC
// keys from the server's "interackeys" answer, the device MACs the data the
// server asks to be MACed with that MAC key, the request goes out with the
// MAC, and the keys of the answer become the terminal's keys (PIN key
// first, MAC key second) for the next request.
#include "devflow_fixture.hpp"

#include "src/u_flows.hpp"

namespace {

std::vector<stub::driver *> *g_drivers = nullptr;
std::mutex                   g_mu;
QX_result_t                  g_mac_result = QX_RESULT_SUCCESS; // the device's MAC answer, under g_mu

std::vector<stub::step> mac_answer() { return {stub::reply(g_mac_result, {{"mac", "ABCD1234"}, {"mac_ksn", "FFFF0001"}})}; }

} // namespace

class PassthroughMac : public DevFlows {
protected:
    void SetUp() override
    {
        DevFlows::SetUp();
        g_drivers = &drivers_;
        {
            std::lock_guard<std::mutex> g(devworld::cfg().mu);
            devworld::cfg().capabilities = 0x4 | 0x8; // MSR, MAC
        }
        g_mac_result = QX_RESULT_SUCCESS;
        devworld::cfg().on_create = [](stub::driver *d, int) {
            std::lock_guard<std::mutex> g(g_mu);
            d->machines[28] = mac_answer();
            g_drivers->push_back(d);
        };
        // An Interac card type that needs MACing: the terminal gets MAC keys
        // (and no EMV configuration).
        server_->on("admin merchinfo cardparams",
                    server_answer("cardtype,emv,mac_required,indcode\r\nvisa,,,r\r\ninterac,,yes,r\r\n"));
        server_->on("termload interackeys", server_answer("code=SUCCESS\ntpk=0123456789ABCDEF\ntak=FEDCBA9876543210"));
        server_->on("interacmac", server_answer("code=AUTH\nsequenceid=7\nmacdata=SGVsbG8gTUFD"));
        // The merchant's information is pulled afresh by the first request.
        raw_db(db_path()).exec("UPDATE user SET next_pull_ts = 1");
    }
    void TearDown() override
    {
        DevFlows::TearDown();
        g_drivers = nullptr;
    }

    // Trail entries of every handle beginning with prefix, in order.
    std::vector<std::string> trail(const std::string &prefix)
    {
        std::lock_guard<std::mutex> g(g_mu);
        std::vector<std::string>    out;
        for (auto *d : drivers_)
            for (const auto &t : d->trail_copy())
                if (t.rfind(prefix, 0) == 0)
                    out.push_back(t);
        return out;
    }
    std::vector<kv> sent(const std::string &action)
    {
        std::vector<kv> out;
        for (const auto &f : server_->received()) {
            kv m = body_fields(f.body);
            if (m["action"] == action)
                out.push_back(m);
        }
        return out;
    }
    std::pair<std::string, std::string> keys()
    {
        const std::string sid = raw_db(db_path()).one("SELECT sid FROM terminal");
        char             *tpk = nullptr;
        char             *tak = nullptr;
        ms_keystore_get_keys(sid.c_str(), &tpk, &tak);
        std::pair<std::string, std::string> k{tpk != nullptr ? tpk : "", tak != nullptr ? tak : ""};
        M_free(tpk);
        M_free(tak);
        return k;
    }

    std::vector<stub::driver *> drivers_;
};

TEST_F(PassthroughMac, DeviceMacsWithTheLoadedKeyAndTakesTheAnswersKeys)
{
    server_->on("refund", server_answer("code=AUTH\nverbiage=APPROVED\nmsoft_code=INT_SUCCESS\nttid=99\n"
                                        "tpk=1111222233334444\ntak=5555666677778888"));
    // A device load gives the terminal the server's MAC keys.
    kv a = call(on_device({{"u_action", "deviceload"}}));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(trail("load_ms_keys:"), std::vector<std::string>{"load_ms_keys:0123456789ABCDEF,FEDCBA9876543210,"});
    EXPECT_EQ(keys(), (std::pair<std::string, std::string>{"0123456789ABCDEF", "FEDCBA9876543210"}));

    const kv req = {{"u_action", "passthroughmac"}, {"action", "refund"}, {"ttid", "12345"}, {"amount", "5.00"}};
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    a = call(on_device(req));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(get(a, "code"), "AUTH");
    EXPECT_EQ(get(a, "ttid"), "99");

    // The device MACed the server's data with the loaded MAC key.
    EXPECT_EQ(trail("macgen:"), std::vector<std::string>{"macgen:FEDCBA9876543210,Hello MAC,0"});
    auto macs = sent("interacmac");
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(macs[0]["interacmac"], "refund");
    // The request went out once, with the device's MAC under the server's
    // sequence id.
    auto refunds = sent("refund");
    ASSERT_EQ(refunds.size(), 1u);
    EXPECT_EQ(refunds[0]["mac"], "ABCD1234");
    EXPECT_EQ(refunds[0]["sequenceid"], "7");
    EXPECT_EQ(refunds[0]["ttid"], "12345");
    // The answer's keys are the terminal's now, PIN key first.
    EXPECT_EQ(keys(), (std::pair<std::string, std::string>{"1111222233334444", "5555666677778888"}));

    // The next request MACs with the new MAC key.
    server_->on("refund", server_answer("code=AUTH\nverbiage=APPROVED\nmsoft_code=INT_SUCCESS\nttid=100"));
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    a = call(on_device(req));
    ASSERT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    const auto gens = trail("macgen:");
    ASSERT_EQ(gens.size(), 2u);
    EXPECT_EQ(gens[1], "macgen:5555666677778888,Hello MAC,0");
    EXPECT_EQ(keys(), (std::pair<std::string, std::string>{"1111222233334444", "5555666677778888"}));
}

// A server that refuses the data to MAC, or a device that cannot MAC:
// nothing is sent unMACed.
TEST_F(PassthroughMac, NothingGoesOutWithoutAMac)
{
    server_->on("refund", server_answer("code=AUTH\nverbiage=APPROVED\nmsoft_code=INT_SUCCESS\nttid=99"));
    struct row {
        const char *name;
        std::string mac_answer;
        QX_result_t device;
        std::string result;
    } const rows[] = {
        {"no sequence id", "code=AUTH\nmacdata=SGVsbG8gTUFD", QX_RESULT_SUCCESS, "PELLORN_DATA_MISMATCH"},
        {"no data to MAC", "code=AUTH\nsequenceid=7", QX_RESULT_SUCCESS, "PELLORN_DATA_MISMATCH"},
        {"the device fails", "code=AUTH\nsequenceid=7\nmacdata=SGVsbG8gTUFD", QX_RESULT_DEVICE_ERROR, "MAC_FAILURE"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        server_->on("interacmac", server_answer(r.mac_answer));
        {
            // New handles and the ones still open answer alike.
            std::lock_guard<std::mutex> g(g_mu);
            g_mac_result = r.device;
            for (auto *d : drivers_) {
                std::lock_guard<std::mutex> dg(d->mu);
                d->machines[28] = mac_answer();
            }
        }
        ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
        kv a = call(on_device({{"u_action", "passthroughmac"}, {"action", "refund"}, {"ttid", "1"}, {"amount", "1.00"}}));
        EXPECT_EQ(get(a, "u_errorcode"), r.result) << get(a, "verbiage");
        EXPECT_TRUE(sent("refund").empty());
    }
}
