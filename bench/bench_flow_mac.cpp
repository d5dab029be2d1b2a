// What a MAC-required chip sale costs the library over a plain one. Both
// run the same authorization of a chip sale against the simulated payment
// server (over TLS, answering at once) on the stub device; the MAC sale
// adds what the card's MAC requirement brings: the "interacmac" exchange
// and the device's MAC generation before it, the device's MAC verification
// of the approval after it.
//
//   BM_ChipSale_Plain   the authorization alone;
//   BM_ChipSale_Mac     MAC generation, the same authorization, MAC
//                       verification.
//
// Time is the CPU of the library's event loop thread (flows, device
// framework, payment-server client, TLS), not wall time: the simulated
// server and device run on threads of their own and are left out. The
// device opening of each sale is not measured.
#include "src/flow/flow_bench.hpp"

#include <zorvane/enc_dict.h>

#include <quarnix/io/m_event.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

using fb::kv;
using fb::sale;
using namespace flow;

namespace {

double loop_cpu_us()
{
    double us = 0;
    stub::on_loop([&] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        us = static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
    });
    return us;
}

std::string fb_get(const kv &m, const std::string &k)
{
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
}

M_state_machine_status_t go_on(void *, M_state_machine_status_t sub, uint64_t *)
{
    return sub == M_STATE_MACHINE_STATUS_DONE ? M_STATE_MACHINE_STATUS_NEXT : sub;
}

const kv k_sale{{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "20.00"}};

class harness : public flowtest::FlowRoad {
public:
    void up()
    {
        SetUpTestSuite();
        SetUp();
        settings("");
        char err[512] = "";
        if (!db_init(err, sizeof(err)) || !comm_pellorn_init(err, sizeof(err)))
            std::abort();
        zorvane::comm::pellorn_cert_cadir_set(pki_->ca_dir.c_str());
        u_core_set_loop(stub::loop());
        u_core_set_startup(true, 0, nullptr);
        ms_keystore_set("SN1:sim", "0123456789ABCDEF", "FEDCBA9876543210");
        server_->on("interacmac", flowtest::answer(flowtest::body(
                                      {{"code", "AUTH"}, {"sequenceid", "7"}, {"macdata", "SGVsbG8gTUFD"}})));
        server_->on("sale", flowtest::answer(flowtest::body({{"code", "AUTH"},
                                                             {"auth", "123456"},
                                                             {"ttid", "TT1"},
                                                             {"verbiage", "APPROVED"},
                                                             {"mac", "ABCD1234"},
                                                             {"macdata", "SGVsbG8gTUFD"}})));
    }
    void down()
    {
        stub::on_loop([] { comm_pellorn_disconnect(); });
        u_core_set_startup(false, 0, nullptr);
        db_deinit();
        u_settings_destroy();
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        ms_keystore_remove("SN1:sim");
        TearDown();
    }
    void TestBody() override {}
};

harness *g_world = nullptr;

harness &world()
{
    if (g_world == nullptr) {
        g_world = new harness;
        g_world->up();
    }
    return *g_world;
}

// One chip sale's authorization, with or without the MAC machines; the
// loop thread's CPU in microseconds, negative when the sale went wrong.
double one_sale(bool mac)
{
    world();
    sale s(k_sale, cap::EMV | cap::MSR | cap::MAC);
    stub::on_loop([&] {
        u_txn_st *t     = s.b.txn();
        t->mac_required = mac ? 1 : 0;
        t->cardclass    = static_cast<int32_t>(cls::CREDIT);
        t->cardtype     = static_cast<int32_t>(QZ_CARDTYPE_VISA);
        t->entry_flags  = ent::CHIP | ent::EMV_CARD;
        u_enc_dict_insert(t->card_data, "icc", fb::visa_icc().c_str());
    });
    if (mac) {
        s.b.device_reply(28, QX_RESULT_SUCCESS, {{"mac", "ABCD1234"}, {"mac_ksn", "FFFF0000"}});
        s.b.device_reply(30, QX_RESULT_SUCCESS);
    }
    // One machine for the steps, as the payment machine nests them.
    M_state_machine_t *m = M_state_machine_create(0, "Chip sale", k_flow_flags);
    if (mac)
        nest(m, 1, 0, "Generating MAC", u_create_state_machine_macgen(), nullptr, go_on);
    nest(m, 2, 0, "Sending transaction data", u_create_state_machine_txndatasend(), nullptr, go_on);
    if (mac)
        nest(m, 3, 0, "Verifying MAC", u_create_state_machine_macverify());
    const double start = loop_cpu_us();
    const bool   ended = s.b.run(m);
    const double used  = loop_cpu_us() - start;
    if (!ended || s.b.txn()->u_code != 2 || (s.b.txn()->flow_flags & U_FLOWFLAG_REVERSED) ||
        (mac && s.b.trail().size() != 2)) {
        std::fprintf(stderr, "sale: u_code %d, %s, \"%s\"\n", s.b.txn()->u_code,
                     u_errcode_from_enum(s.b.txn()->result), fb_get(s.b.response(), "verbiage").c_str());
        return -1;
    }
    return used;
}

void run_sales(benchmark::State &state, bool mac)
{
    one_sale(mac); // connection and caches warm
    for (auto _ : state) {
        const double us = one_sale(mac);
        if (us < 0) {
            state.SkipWithError("sale not approved");
            break;
        }
        state.SetIterationTime(us / 1e6);
    }
}

void BM_ChipSale_Plain(benchmark::State &state) { run_sales(state, false); }
void BM_ChipSale_Mac(benchmark::State &state) { run_sales(state, true); }

BENCHMARK(BM_ChipSale_Plain)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_ChipSale_Mac)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The working directory, database and peers go with the world.
    if (g_world != nullptr) {
        g_world->down();
        delete g_world;
    }
    return 0;
}
