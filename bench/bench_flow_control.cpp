// Status of a running transaction through the exported call
// (comm_func_run_txn_direct: the offline password check, the match under
// the registry and target locks, the status fields) against a "version"
// request through the same export in the same run, at 1 and 16 calling
// threads. The running transaction is a sale waiting for its card: created,
// registered under its u_id and showing the card status, as the card entry
// leaves it. Reported per call: p50 and p99 in microseconds.
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_txn.h>
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/io/m_event.h>
#include <quarnix/sql.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

struct env {
    std::string dir;
    M_event_t  *loop   = nullptr;
    u_txn_st   *waiting = nullptr;
    std::thread th;
    env()
    {
        char err[256];
        ac_validate_init(err, sizeof(err));
        char tmpl[] = "/tmp/bench_flow_control_XXXXXX";
        dir         = mkdtemp(tmpl);
        if (std::system(("mkdir -p " + dir + "/data").c_str()) != 0)
            std::abort();
        std::ofstream(dir + "/zorvane.ini") << "[payment_server]\nhost=127.0.0.1\nport=1\n";
        u_settings_init((dir + "/zorvane.ini").c_str());
        if (!db_init(err, sizeof(err)))
            std::abort();
        // Set before the hash is generated, so the stored hash is made with this setting.
        u_pbkdf2_set_iterations_setting("1000");
        // The merchant user with its stored password hash.
        char         *hash = u_pbkdf2_generate("secret");
        M_sql_stmt_t *s    = M_sql_stmt_create();
        M_sql_stmt_prepare(s, "INSERT INTO \"user\" (\"id\", \"auth_type\", \"username\", \"profile_id\", "
                              "\"pellornid\", \"password_hash\") VALUES (?, ?, ?, ?, ?, ?)");
        // The bindings follow the column list in order; db_pellornid is read after db_init.
        M_sql_stmt_bind_int32(s, 77);
        M_sql_stmt_bind_int32(s, 0);
        M_sql_stmt_bind_text_const(s, "merchant", 0);
        M_sql_stmt_bind_text_const(s, "", 0);
        M_sql_stmt_bind_int32(s, db_pellornid);
        M_sql_stmt_bind_text_const(s, hash, 0);
        M_sql_stmt_execute(db_conn, s);
        M_sql_stmt_destroy(s);
        // Freed after the statement that was given the pointer is gone.
        M_free(hash);

        loop = M_event_create(0);
        u_core_set_loop(loop);
        u_core_set_startup(true, 0, nullptr);
        // The loop runs on its own thread from here on, so the waiting transaction below is
        // changed under its lock.
        th = std::thread([this] { M_event_loop(loop, M_TIMEOUT_INF); });

        M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
        M_hash_dict_insert(d, "u_action", "txnrequest");
        M_hash_dict_insert(d, "action", "sale");
        M_hash_dict_insert(d, "amount", "1.00");
        M_hash_dict_insert(d, "username", "merchant");
        M_hash_dict_insert(d, "password", "secret");
        waiting = u_txn_create(loop, d, nullptr);
        M_hash_dict_destroy(d);
        M_thread_mutex_lock(waiting->lock);
        u_status_update(waiting, 7, "SWIPE CARD");
        waiting->card_entry_started = 1;
        M_thread_mutex_unlock(waiting->lock);
        // Registered last, so a look-up of B1 finds the sale already showing its card status.
        u_txn_uid_add("B1", waiting);
    }
};

env &the_env()
{
    // Initialization of a function-local static is thread-safe: of 16 threads arriving together
    // one builds it and the others wait. It is not deleted, because destroying the still running
    // std::thread member would end the process.
    static env *e = new env();
    return *e;
}

void report(benchmark::State &state, std::vector<double> &lat)
{
    if (lat.empty())
        return;
    std::sort(lat.begin(), lat.end());
    // Each thread reports the percentile of its own calls, and the library adds these up and
    // divides by the thread count. Sixteen threads at 5 microseconds sum to 80 and show as 5, so
    // the p99 is a mean of per-thread values, not one over all calls.
    state.counters["p50_us"] = benchmark::Counter(lat[lat.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)],
                                                  benchmark::Counter::kAvgThreads);
}

void run(benchmark::State &state, bool status)
{
    // Forces the set-up before the timed loop, so no first call pays for it.
    the_env();
    // Every thread builds its own request once and reuses it, which keeps building it out of the
    // latency.
    M_hash_dict_t *req = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(req, "u_action", status ? "status" : "version");
    if (status) {
        M_hash_dict_insert(req, "u_id", "B1");
        M_hash_dict_insert(req, "username", "merchant");
        M_hash_dict_insert(req, "password", "secret");
    }
    std::vector<double> lat;
    for (auto _ : state) {
        auto           t0 = clk::now();
        M_hash_dict_t *a  = comm_func_run_txn_direct(req);
        // The clock stops before the answer is checked and freed, so a sample covers the exported
        // call alone.
        lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
        // Guards against timing a failure: an answer without the card status, such as a refused
        // password or an unknown u_id, marks the run as an error.
        if (status && !M_str_eq(M_hash_dict_get_direct(a, "u_status"), "CARD_S"))
            state.SkipWithError(M_hash_dict_get_direct_default(a, "verbiage", "status failed"));
        comm_func_answer_free(a);
    }
    M_hash_dict_destroy(req);
    report(state, lat);
}

void BM_Control_StatusOfWaitingSale(benchmark::State &state) { run(state, true); }
void BM_Control_Version(benchmark::State &state) { run(state, false); }

} // namespace

// Run with wall time, since at 16 threads the waiting on locks is part of what a caller sees and
// CPU time would hide it.
BENCHMARK(BM_Control_StatusOfWaitingSale)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Control_Version)->Threads(1)->Threads(16)->UseRealTime();

BENCHMARK_MAIN();
