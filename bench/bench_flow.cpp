// Flow machines against their bare peers, in the same run:
//  - the "DB Query" hop (to the DB pool and back to the loop) against a bare
//    M_threadpool_dispatch plus M_event_queue_task round trip;
//  - the offline password check with a cold password store (the stored
//    hash verified) against PKCS5_PBKDF2_HMAC at the same iterations;
//  - merchant information loaded from the cache, per request.
#include "src/flow/process/u_merchinfo.hpp"
#include "src/flow/u_flow.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Used both for the password hashes made through the library and for the bare PBKDF2 call, so the
// two benchmarks do the same number of rounds.
constexpr int k_iter = 10000;

std::mutex              g_mu;
std::condition_variable g_cv;
bool                    g_done = false;

// The flag is set under the mutex, so a signal sent before the other side starts waiting is not
// lost. It is a flag and not a count: two signals before one wait would merge into one.
void signal_done()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_done = true;
    g_cv.notify_all();
}

void wait_done()
{
    std::unique_lock<std::mutex> lk(g_mu);
    // The predicate guards against spurious wake-ups; clearing the flag afterwards, still under
    // the lock, readies it for the next round.
    g_cv.wait(lk, [] { return g_done; });
    g_done = false;
}

// Advances the transaction's machine on the loop thread under the transaction lock. A machine that
// returns WAIT stays in place for a later event; any other status ends it, success or not, and
// wakes the benchmark thread.
void runner(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *txn = static_cast<u_txn_st *>(arg);
    M_thread_mutex_lock(txn->lock);
    // A wake-up after the machine ended finds nothing to run.
    const auto st = txn->sm != nullptr ? M_state_machine_run(txn->sm, txn) : M_STATE_MACHINE_STATUS_WAIT;
    if (st != M_STATE_MACHINE_STATUS_WAIT) {
        M_state_machine_destroy(txn->sm);
        txn->sm = nullptr;
    }
    M_thread_mutex_unlock(txn->lock);
    // A late wake-up also gets WAIT above, so it cannot signal completion for a machine that has
    // not finished.
    if (st != M_STATE_MACHINE_STATUS_WAIT)
        signal_done();
}

struct env {
    std::string dir;
    M_event_t  *loop = nullptr;
    std::thread th;
    u_txn_st   *txn = nullptr;
    env()
    {
        char tmpl[] = "/tmp/bench_flow_XXXXXX";
        dir         = mkdtemp(tmpl);
        if (std::system(("mkdir -p " + dir + "/data").c_str()) != 0)
            std::abort();
        // The temporary stream is destroyed at the end of the statement, so the file is written
        // and closed before the settings are read from it.
        std::ofstream(dir + "/zorvane.ini") << "[payment_server]\nhost=127.0.0.1\nport=1\n";
        u_settings_init((dir + "/zorvane.ini").c_str());
        char err[256];
        if (!db_init(err, sizeof(err)))
            std::abort();
        u_pbkdf2_set_iterations_setting(std::to_string(k_iter).c_str());
        loop = M_event_create(0);
        u_core_set_loop(loop);
        // The loop gets its own thread, leaving the benchmark thread free to block in wait_done().
        th               = std::thread([this] { M_event_loop(loop, M_TIMEOUT_INF); });
        M_hash_dict_t *d = M_hash_dict_create(4, 75, 0);
        // These credentials match the user row that BM_OfflineCheckColdStore inserts, whose hash
        // is made from the same password.
        M_hash_dict_insert(d, "username", "merchant");
        M_hash_dict_insert(d, "password", "secret");
        txn = u_txn_create(loop, d, nullptr);
        M_hash_dict_destroy(d);
        txn->internal  = 1;
        txn->runner    = runner;
        txn->user_data = M_hash_dict_create(8, 75, 0);
    }
    ~env()
    {
        // The transaction goes first, while its loop is still running. The loop is then told to
        // end and its thread joined before anything that thread could use is torn down.
        u_txn_destroy(txn);
        M_event_done(loop);
        th.join();
        db_deinit();
        M_event_destroy(loop);
        u_settings_destroy();
        if (std::system(("rm -rf " + dir).c_str()) != 0)
            std::abort();
    }
    // Runs one machine to its end and takes ownership of it: runner destroys it. The lock must be
    // released before waiting, because runner needs it to make progress and would otherwise never
    // signal.
    void run(M_state_machine_t *m)
    {
        M_thread_mutex_lock(txn->lock);
        M_state_machine_destroy(txn->sm);
        txn->sm = m;
        u_txn_queue_sm_runner(txn);
        M_thread_mutex_unlock(txn->lock);
        wait_done();
    }
};

env &the_env()
{
    // Built on the first call and shared by the benchmarks that use it. They call it before their
    // timed loop, so the setup is not measured.
    static env e;
    return e;
}

bool noop(u_txn_st *) { return true; }

bool db_pre(void *data, M_state_machine_status_t *, uint64_t *)
{
    // Gives the query step a function that does nothing, so what is left to measure is the trip
    // itself.
    static_cast<u_txn_st *>(data)->db_func = noop;
    return true;
}

void BM_DbQueryHop(benchmark::State &state)
{
    env &e = the_env();
    for (auto _ : state) {
        // A finished machine is destroyed by runner, so each pass needs a new one, and building it
        // is part of the measured time.
        M_state_machine_t *m = u_flow_create(0, "bench");
        u_flow_sub(m, 1, 0, "hop", u_create_state_machine_db_query(), db_pre);
        e.run(m);
    }
}
BENCHMARK(BM_DbQueryHop)->UseRealTime();

void back_on_loop(M_event_t *, M_event_type_t, M_io_t *, void *) { signal_done(); }
// Runs on a pool thread and only posts back to the loop, whose callback then signals. The wait at
// the end is the same one the machine benchmarks use.
void pool_task(void *arg) { M_event_queue_task(static_cast<M_event_t *>(arg), back_on_loop, nullptr); }

void BM_BarePoolAndLoopRoundTrip(benchmark::State &state)
{
    env &e = the_env();
    for (auto _ : state) {
        // The array lives on the stack, and waiting before the end of the pass keeps it alive
        // until the task has run.
        void *args[] = {e.loop};
        M_threadpool_dispatch(db_tpool_parent, pool_task, args, 1);
        wait_done();
    }
}
BENCHMARK(BM_BarePoolAndLoopRoundTrip)->UseRealTime();

void BM_OfflineCheckColdStore(benchmark::State &state)
{
    env &e    = the_env();
    // Must come after the_env(), which sets the iteration count this hash is made with.
    char *hash = u_pbkdf2_generate("secret");
    M_sql_stmt_t *s = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO \"user\" (\"id\", \"auth_type\", \"username\", \"profile_id\", \"pellornid\", "
                          "\"password_hash\") VALUES (?, ?, ?, ?, ?, ?)");
    M_sql_stmt_bind_int32(s, 77);
    M_sql_stmt_bind_int32(s, 0);
    M_sql_stmt_bind_text_const(s, "merchant", 0);
    M_sql_stmt_bind_text_const(s, "", 0);
    M_sql_stmt_bind_int32(s, db_pellornid);
    M_sql_stmt_bind_text_const(s, hash, 0);
    M_sql_stmt_execute(db_conn, s);
    M_sql_stmt_destroy(s);
    M_free(hash);
    for (auto _ : state) {
        // Inside the loop because every pass has to start cold, not just the first.
        pwd_keystore_deinit();
        e.run(u_create_state_machine_chkpwd_offline());
        // 77 is the id of the row inserted above, so any other value means the check did not
        // arrive at that user.
        if (e.txn->db_user_id != 77)
            state.SkipWithError(M_hash_dict_get_direct_default(e.txn->response, "verbiage", "offline check failed"));
    }
}
BENCHMARK(BM_OfflineCheckColdStore)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Peer(benchmark::State &state)
{
    unsigned char salt[16] = {1, 2, 3};
    unsigned char out[32];
    for (auto _ : state) {
        // The 32-byte output is exactly one SHA-256 block, so the k_iter rounds run once; a longer
        // output would repeat them for each further block.
        PKCS5_PBKDF2_HMAC("secret", 6, salt, sizeof(salt), k_iter, EVP_sha256(), sizeof(out), out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Pbkdf2Peer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MerchinfoFromCache(benchmark::State &state)
{
    env &e = the_env();
    // Set directly, so this benchmark does not depend on the password check having run first.
    e.txn->db_user_id = 77;
    M_sql_stmt_t *s   = M_sql_stmt_create();
    M_sql_stmt_prepare(s, "INSERT INTO \"command\" (\"userid\", \"command\", \"data\") VALUES (?, ?, ?)");
    const char *rows[][2] = {
        {"getperms", "obscure,trantypes,admintypes\r\n1,sale|refund|void|preauth,merchinfo\r\n"},
        {"cardparams", "cardtype,mac_required,can_standin,auth_merchid,auth_proc,indcode,emv\r\n"
                       "visa,no,yes,123456789,tsys,r,CONTACT|CONTACTLESS\r\nmc,no,yes,123456789,tsys,r,CONTACT\r\n"
                       "interac,yes,no,55,spdh,r,CONTACT\r\ngift,,,,,,\r\n"},
        {"termparams", "merch_name=Shop;merch_addr1=1 Main St;currencycode=840;merch_msr_nosig_limit=visa:25.00|50"},
    };
    // Each pass binds one row of three values, so the single execute below inserts all three rows
    // for user 77.
    for (const auto &r : rows) {
        M_sql_stmt_bind_int32(s, 77);
        M_sql_stmt_bind_text_const(s, r[0], 0);
        M_sql_stmt_bind_text_const(s, r[1], 0);
        M_sql_stmt_bind_new_row(s);
    }
    M_sql_stmt_execute(db_conn, s);
    M_sql_stmt_destroy(s);
    for (auto _ : state) {
        e.run(u_create_state_machine_merchinfo_load());
        // With the card rows above, a successful load has to leave some card class set, so zero is
        // reported as a failed load.
        if (e.txn->merchinfo->cardclasses == 0)
            state.SkipWithError(M_hash_dict_get_direct_default(e.txn->response, "verbiage", "load failed"));
    }
}
BENCHMARK(BM_MerchinfoFromCache)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
