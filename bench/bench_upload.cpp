// Stored-transaction upload throughput: 200 stored records of one user sent
// by an upload run ("Send stored transactions": each record taken under the
// upload lock, sent, its answer kept and the record deleted, in SQLite)
// against a bare loop that sends the same 200 request frames one at a time
// with the payment-server client on the same loopback TLS connection to the
// simulated payment server, in the same run. Items are records answered.
#include <benchmark/benchmark.h>

#include "src/comm_pellorn_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"
#include "tests/sim/pay_server.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/io.h>
#include <quarnix/tls.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Records per iteration on both sides. The item counts, the check of kept answers and the end of
// the bare loop all depend on it.
constexpr int N = 200;

// The fields of record i as the upload sends them.
std::vector<std::pair<std::string, std::string>> record_fields(int i)
{
    // The bare loop sends all eleven fields, while fill() stores only six of them. A field added
    // here therefore reaches both sides unless fill() is told to skip it.
    return {{"action", "sale"},     {"amount", "1.00"},         {"ordernum", "B" + std::to_string(i)},
            {"e_account", "QUJDREVGR0g="}, {"e_id", "KEY-9|K|AAAA"}, {"u_version", "v9"},
            {"standin_auth_ts", "1700000000"}, {"username", "merchant"}, {"timeout", "30"},
            {"password", "pw42"},   {"standin", "yes"}};
}

// Member order matters: srv is built from the certificate and key files of pki, so pki has to be
// declared first.
struct world {
    sim::test_pki   pki{"127.0.0.1"};
    sim::pay_server srv{pki.cert_file, pki.key_file};
    std::string     dir;
    M_event_t      *loop = nullptr;
    std::thread     thread;

    world()
    {
        // The lambda is called on the spot, so the server is given one ready reply and not a
        // callback. Its code AUTH is what bare_cb counts as a good answer.
        srv.on("sale", [] {
            sim::pay_server::reply r;
            r.body = "code=AUTH\nmsoft_code=INT_SUCCESS\nttid=1\n";
            return r;
        }());
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/bench_upload_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            std::abort();
        dir = tmpl;
        if (std::system(("mkdir -p " + dir + "/data").c_str()) != 0)
            std::abort();
        const std::string ini = dir + "/zorvane.ini";
        // The stream is a temporary that is flushed and closed at the end of the statement, so the
        // settings are complete on disk when they are read next.
        std::ofstream(ini) << "[payment_server]\nhost=127.0.0.1\nport=" << srv.port() << "\n[standin]\nenabled=yes\n";
        u_settings_init(ini.c_str());
        zorvane::comm::pellorn_port_set(srv.port());
        zorvane::comm::pellorn_cert_cadir_set(pki.ca_dir.c_str());
        char err[512] = "";
        // The database comes first, and a failure there skips the client set-up, so err holds the
        // message of the step that failed.
        if (!db_init(err, sizeof(err)) || !comm_pellorn_init(err, sizeof(err))) {
            std::fprintf(stderr, "set-up: %s\n", err);
            std::abort();
        }
        zorvane::comm::pellorn_cert_cadir_set(pki.ca_dir.c_str());
        pwd_keystore_init();
        pwd_keystore_set(42, "pw42");
        // The row needs the table to exist, so it goes in after db_init. Its id 42 matches the
        // keystore entry above and the user id that fill() writes.
        exec("INSERT INTO user (id, auth_type, username, profile_id, pellornid) VALUES (42, 0, 'merchant', '', " +
             std::to_string(db_pellornid) + ")");
        loop = M_event_create(0);
        u_core_set_loop(loop);
        u_core_set_startup(true, 0, nullptr);
        // The loop and the startup state are set before the thread starts, so the thread sees both
        // from its first event.
        thread = std::thread([this] { M_event_loop(loop, M_TIMEOUT_INF); });
    }
    ~world()
    {
        comm_pellorn_disconnect();
        M_event_done(loop);
        // The loop thread has to be gone before the database, the loop object and the settings it
        // may use are torn down.
        thread.join();
        db_deinit();
        M_event_destroy(loop);
        u_settings_destroy();
        pwd_keystore_deinit();
        if (std::system(("rm -rf " + dir).c_str()) != 0)
            std::fprintf(stderr, "cleanup %s\n", dir.c_str());
    }
    void exec(const std::string &q)
    {
        sqlite3 *db = nullptr;
        sqlite3_open((dir + "/data/zorvane.db").c_str(), &db);
        // This is a connection of its own beside the library's, so it waits up to five seconds for
        // a lock held there.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    int count()
    {
        sqlite3 *db = nullptr;
        sqlite3_open((dir + "/data/zorvane.db").c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM stored_response_meta", -1, &st, nullptr);
        // Without a row the result is -1, which can never equal N, so the benchmark reports an
        // error.
        int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }
};

world &w()
{
    static world x;
    return x;
}

void fill()
{
    // One transaction covers all 1400 inserts, one meta row and six field rows for each of 200
    // records, so they share one commit. Clearing the answers of the previous iteration lets
    // count() be compared with N.
    std::string q = "BEGIN;DELETE FROM stored_response;DELETE FROM stored_response_meta;";
    for (int i = 0; i < N; i++) {
        const std::string id = std::to_string(1000 + i);
        q += "INSERT INTO stored_trans_meta VALUES (" + id + ", 42, " + std::to_string(1700000000 + i) +
             ", 0, 100, 1, 0);";
        for (const auto &f : record_fields(i)) {
            if (f.first == "standin_auth_ts" || f.first == "username" || f.first == "timeout" ||
                f.first == "password" || f.first == "standin")
                continue;
            q += "INSERT INTO stored_trans VALUES (" + id + ", 42, '" + f.first + "', '" + f.second + "');";
        }
    }
    q += "COMMIT;";
    w().exec(q);
}

void BM_Upload_Zorvane(benchmark::State &st)
{
    world &x = w();
    for (auto _ : st) {
        st.PauseTiming();
        fill();
        st.ResumeTiming();
        std::atomic<bool> started{false};
        // The starter runs on the loop thread, and the flag is set only after it has returned.
        M_event_queue_task(
            x.loop,
            [](M_event_t *l, M_event_type_t t, M_io_t *io, void *arg) {
                sm_store_tran_upload_starter(l, t, io, nullptr);
                static_cast<std::atomic<bool> *>(arg)->store(true);
            },
            &started);
        // Testing the flag first matters: before the task has run, no upload is running either,
        // and the wait would end at once. The flag lives on this stack frame, which the wait keeps
        // alive until the task has stored to it.
        while (!started.load() || u_store_tran_upload_running())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        st.PauseTiming();
        if (x.count() != N)
            st.SkipWithError("not every record was answered and kept");
        st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * N);
}

// next is the record to send and done the answers of this iteration; both restart with each
// iteration, while bad adds up over the whole run.
struct bare_state {
    M_event_t  *ev   = nullptr;
    QW_conn_t  *conn = nullptr;
    int         next = 0;
    int         done = 0;
    int         bad  = 0;
};

void bare_send(bare_state *s)
{
    QW_trans_t *t = QW_trans_new(s->conn);
    for (const auto &f : record_fields(s->next))
        QW_trans_set_param(t, f.first.c_str(), f.second.c_str());
    s->next++;
    QW_trans_send(t);
}

// Each answer triggers the next send, so one request at most is under way. A failed request counts
// in both bad and done, so errors cannot leave the run waiting for a 200th answer.
void bare_cb(QW_conn_t *c, M_event_t *, QW_event_type_t k, QW_trans_t *t)
{
    // An event without a transaction answers no request, so it must not move the counters.
    if (t == nullptr)
        return;
    auto       *s    = static_cast<bare_state *>(QW_conn_get_userdata(c));
    const char *code = k == QW_EVENT_TRANS_DONE ? QW_trans_response_param(t, "code") : nullptr;
    if (code == nullptr || std::string(code) != "AUTH")
        s->bad++;
    QW_trans_delete(t);
    if (++s->done == N)
        M_event_return(s->ev);
    else
        bare_send(s);
}

void BM_Upload_BareLoop(benchmark::State &st)
{
    world     &x = w();
    bare_state s;
    // The loop is driven from the benchmark's own thread, so the callback and the counters need no
    // lock.
    s.ev   = M_event_create(M_EVENT_FLAG_NONE);
    s.conn = QW_conn_init(s.ev, bare_cb, "127.0.0.1", x.srv.port());
    QW_conn_set_userdata(s.conn, &s);
    M_tls_clientctx_t *ctx = M_tls_clientctx_create();
    M_tls_clientctx_set_trust_ca_file(ctx, x.pki.ca_file.c_str());
    QW_conn_set_tls_clientctx(s.conn, ctx);
    M_tls_clientctx_destroy(ctx);
    QW_conn_connect(s.conn);
    for (auto _ : st) {
        s.next = 0;
        s.done = 0;
        bare_send(&s);
        // The loop call may return after 1000 ms without the last answer, so done decides whether
        // to go on.
        while (s.done < N)
            M_event_loop(s.ev, 1000);
    }
    if (s.bad != 0)
        st.SkipWithError("an answer was missing or not approved");
    st.SetItemsProcessed(st.iterations() * N);
    QW_conn_destroy(s.conn);
    M_event_destroy(s.ev);
}

} // namespace

// The uploads run on the loop thread while this one mostly sleeps, so wall time is measured
// instead of its CPU time.
BENCHMARK(BM_Upload_Zorvane)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Upload_BareLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
