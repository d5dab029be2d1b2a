// The application's payment-server link and transaction data.
//
// Link: a new connection made by comm_pellorn_setup_conn (settings, CA
// directory, verification level, time-outs, I/O trace layer) proves itself
// with a PING and carries 1,000 pipelined transactions to the simulated
// payment server over loopback TLS; the peer is the same client with a TLS
// context made by hand (CA file, full verification, TLS 1.2/1.3). Every
// answer is checked.
//
// Data: per chip sale, the server request filled from request and card
// data, then the receipt fields and the "plain|html|json|xml" receipts of
// the answer.
#include <benchmark/benchmark.h>

#include <zorvane/pellorn.h>
#include <zorvane/u_settings.h>

#include "flowstub/flowstub.hpp"
#include "src/comm_pellorn_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"
#include "tests/sim/pay_server.hpp"

#include <quarnix/base/m_mem.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Number of transactions per iteration; run_link waits for this many to finish and checks the
// approved total against it.
constexpr int N = 1000;

// Members are initialised in declaration order, so pki has to stay above srv, which takes its
// certificate and key files. srv has to exist before the constructor body writes its port into the
// settings file.
struct fixture {
    sim::test_pki   pki{"127.0.0.1"};
    sim::pay_server srv{pki.cert_file, pki.key_file};
    std::string     ini;
    fixture()
    {
        sim::pay_server::reply r;
        r.body = "code=AUTH\nverbiage=APPROVED\n";
        srv.on("sale", r);
        char tmpl[] = "/tmp/bench_paylink_XXXXXX";
        // mkstemp creates the file and puts its unique name into tmpl. Only the name is kept,
        // because the stream below opens the file again.
        int  fd     = mkstemp(tmpl);
        close(fd);
        ini = tmpl;
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before u_settings_init reads it.
        std::ofstream(ini) << "[payment_server]\nhost=127.0.0.1\nport=" << srv.port()
                           << "\n[rcpt]\nenable=yes\ntype=plain|html|json|xml\n";
        u_settings_init(ini.c_str());
        zorvane::comm::pellorn_port_set(srv.port());
        zorvane::comm::pellorn_cert_cadir_set(pki.ca_dir.c_str());
    }
    ~fixture() { std::remove(ini.c_str()); }
};
// Built on the first call and kept until the program exits, so the benchmarks share one server and
// one set of settings. The first call comes ahead of a timed loop, which keeps this cost out of
// the figures.
fixture &fx()
{
    static fixture f;
    return f;
}

// on_event reaches these through the global g_run. done and good go back to zero in each
// iteration, while ev stays the same for a whole run.
struct run_state {
    M_event_t *ev   = nullptr;
    int        done = 0;
    int        good = 0;
};
run_state g_run;

// Counts a transaction as done whichever event it arrives with, but as good only for a finished
// one whose code is AUTH. A failed transaction therefore still lets the wait in run_link end, and
// shows up as a shortfall in the approved total.
void on_event(QW_conn_t *, M_event_t *, QW_event_type_t k, QW_trans_t *t)
{
    if (t == nullptr)
        return;
    if (k == QW_EVENT_TRANS_DONE) {
        const char *code = QW_trans_response_param(t, "code");
        if (code != nullptr && std::string(code) == "AUTH")
            g_run.good++;
    }
    QW_trans_delete(t);
    if (++g_run.done == N)
        M_event_return(g_run.ev);
}

// Making and destroying the connection happens inside the timed loop, so an iteration costs one
// connection plus N transactions. The two variants differ only in how the connection is made.
void run_link(benchmark::State &st, bool ours)
{
    fx();
    g_run.ev = M_event_create(M_EVENT_FLAG_NONE);
    u_core_set_loop(g_run.ev);
    int64_t good = 0;
    for (auto _ : st) {
        g_run.done = 0;
        g_run.good = 0;
        QW_conn_t *conn = nullptr;
        if (ours) {
            char err[256] = "";
            conn          = comm_pellorn_setup_conn(on_event, false, err, sizeof(err));
        } else {
            conn                   = QW_conn_init(g_run.ev, on_event, "127.0.0.1", fx().srv.port());
            M_tls_clientctx_t *ctx = M_tls_clientctx_create();
            M_tls_clientctx_set_trust_ca_file(ctx, fx().pki.ca_file.c_str());
            M_tls_clientctx_set_verify_level(ctx, 3);
            M_tls_clientctx_set_protocols(ctx, 4 | 8);
            QW_conn_set_tls_clientctx(conn, ctx);
            M_tls_clientctx_destroy(ctx);
            QW_conn_set_idle_timeout(conn, 30);
            QW_conn_set_conn_timeout(conn, 5);
            QW_conn_connect(conn);
        }
        if (conn == nullptr) {
            st.SkipWithError("no connection");
            break;
        }
        // All N are handed over before the loop below waits for any answer, which is what makes
        // them pipelined.
        for (int i = 0; i < N; i++) {
            QW_trans_t *t = QW_trans_new(conn);
            QW_trans_set_param(t, "action", "sale");
            QW_trans_set_param(t, "amount", "1.00");
            QW_trans_set_param(t, "timeout", "30");
            QW_trans_send(t);
        }
        // A call that runs into its 1000 ms limit just goes round again; on_event ends the wait
        // early at the Nth transaction.
        while (g_run.done < N)
            M_event_loop(g_run.ev, 1000);
        good += g_run.good;
        QW_conn_destroy(conn);
    }
    u_core_set_loop(nullptr);
    M_event_destroy(g_run.ev);
    st.counters["approved"] = (double)good;
    // Three iterations, for example, must give exactly 3,000 approvals.
    if (good != (int64_t)st.iterations() * N)
        st.SkipWithError("an answer was missing or not approved");
    st.SetItemsProcessed(st.iterations() * N);
}

void BM_link_setup_conn(benchmark::State &st) { run_link(st, true); }
void BM_link_handmade_ctx(benchmark::State &st) { run_link(st, false); }

M_hash_dict_t *dict(std::initializer_list<std::pair<const char *, const char *>> kvs)
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    for (const auto &p : kvs)
        M_hash_dict_insert(d, p.first, p.second);
    return d;
}

// Needs no connection: the request is filled but not sent, and the answer is put in place by hand.
// fx() is still called, because it loads the settings that turn receipts on and choose their
// types.
void BM_chip_sale_data(benchmark::State &st)
{
    fx();
    M_hash_dict_t *request =
        dict({{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "12.34"}, {"ordernum", "A-1"},
              {"u_rcpt", "type=plain|html|json|xml"}, {"rcpt_user_notes", "thanks"}, {"u_device", "rba"}});
    const char *icc = "5A0847617390010100105F2403301231"
                      "9F02060000000012349F03060000000000009F1A0208405F2A0208409A032612159C0100"
                      "9F360200019F2701809F34031E03009F3704123456788202"
                      "5C009F0702FF00";
    for (auto _ : st) {
        u_txn_st *t = u_txn_create(nullptr, request, nullptr);
        u_enc_dict_insert(t->card_data, "icc", icc);
        u_enc_dict_insert(t->card_data, "account", "4761739001010010");
        u_enc_dict_insert(t->card_data, "expdate", "3012");
        u_enc_dict_insert(t->card_data, "u_entry", "chip");
        // Set directly, since no device flow runs here to fill them in.
        t->card_entry = 0x1;
        t->cardtype   = 0x1;
        t->cardclass  = 0x2;
        u_txn_load_req_data_into_pellorn_req(t);
        u_txn_load_card_data_into_pellorn_req(t);
        t->server_class    = 1;
        t->server_response = dict({{"code", "AUTH"}, {"verbiage", "APPROVED"}, {"auth", "123456"},
                                   {"ttid", "96748596"}, {"rcpt_host_ts", "121526084500"},
                                   {"cardholdername", "DOE/JANE"}, {"account", "XXXXXXXXXXXX0010"}});
        M_hash_dict_insert(t->response, "code", "AUTH");
        M_hash_dict_insert(t->response, "authamount", "12.34");
        u_txn_add_receipt_data(t);
        u_txn_update_rcpt_output(t);
        benchmark::DoNotOptimize(t->response);
        u_txn_destroy(t);
    }
    M_hash_dict_destroy(request);
    st.SetItemsProcessed(st.iterations());
}

} // namespace

// Wall time is used for the link runs because this thread spends part of each one waiting for the
// server, which its CPU time would not show.
BENCHMARK(BM_link_setup_conn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_link_handmade_ctx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_chip_sale_data)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
