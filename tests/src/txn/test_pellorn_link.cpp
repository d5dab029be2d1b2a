// The application's payment-server link: the server id in the database, the
// TLS set-up of the connections (against the simulated payment server and
// openssl s_server), and the classification of actions and answers, with
// the flows' exchange driven by the test driver of tests/support.
#include "txn_fixture.hpp"

#include "sim/pay_server.hpp"
#include "support/pellorn_exchange.hpp"

#include "src/comm_pellorn_int.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_vocab.h>

#include <quarnix/io/m_io_net.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sstream>
#include <sys/wait.h>
#include <vector>

namespace {

// Yields an empty string when the file cannot be opened, so a caller may poll a file that does not
// exist yet, as s_server does with its output file.
std::string slurp(const std::string &path)
{
    std::ifstream      f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Restarts the search one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The log messages counted here do not overlap themselves.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

std::string sqlite_one(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt *st  = nullptr;
    std::string   out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied
        // into out first.
        out                    = t != nullptr ? reinterpret_cast<const char *>(t) : "<null>";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A working directory with settings, logging and (on demand) a database;
// the library's loop runs on its own thread.
class PellornLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the XXXXXX, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/zv_link_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(std::system(("mkdir -p " + dir_ + "/data " + dir_ + "/empty").c_str()), 0);
        flowstub::reset();
        sim::exchange_reset();
        loop_ = M_event_create(0);
        u_core_set_loop(loop_);
        // The loop exists and is registered before the thread starts. The thread then stays in
        // M_event_loop until TearDown calls M_event_done.
        thread_ = std::thread([this] { M_event_loop(loop_, M_TIMEOUT_INF); });
    }

    // The order matters. The disconnect is a task for the loop and needs it still running; the
    // transactions go next, then the loop is told to end, its thread is joined, and only then is
    // the loop destroyed. Settings and logging follow once no loop thread can use them.
    void TearDown() override
    {
        disconnect();
        for (u_txn_st *t : txns_)
            u_txn_destroy(t);
        M_event_done(loop_);
        thread_.join();
        M_event_destroy(loop_);
        u_core_set_loop(nullptr);
        // An ASSERT that fails between enabling and disabling the virtual clock leaves the test
        // early; this puts the clock back for the next test.
        if (M_event_testclock_active())
            M_event_testclock_disable();
        // The CA directory, id source and port overrides live outside the fixture, so without
        // these resets one test's values would carry over into the next.
        zorvane::comm::pellorn_cert_cadir_set(nullptr);
        zorvane::comm::pellorn_id_source_set(nullptr);
        zorvane::comm::pellorn_port_set(0);
        db_deinit();
        u_logging_deinit();
        u_settings_destroy();
        u_txn_deinit();
        if (std::system(("rm -rf " + dir_).c_str()) != 0)
            ADD_FAILURE() << "cleanup " << dir_;
    }

    // Runs f on the loop's thread, as the flows' steps run, and waits.
    void on_loop(std::function<void()> f)
    {
        struct job {
            // The job sits on the caller's stack and the task gets only its address, so on_loop
            // must not return before the task has finished with it; the promise signals that.
            std::function<void()> f;
            std::promise<void>    done;
        } j{std::move(f), {}};
        std::future<void> fut = j.done.get_future();
        // The callback is a plain function pointer, so the lambda captures nothing and takes the
        // job through arg. If queueing fails, the ASSERT leaves on_loop before a wait that would
        // never end, but it does not end the calling test.
        ASSERT_TRUE(M_event_queue_task(
            loop_,
            [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
                auto *jj = static_cast<job *>(arg);
                jj->f();
                jj->done.set_value();
            },
            &j));
        // Must not be reached on the loop's own thread: the wait would block the very thread that
        // has to run the queued task.
        fut.wait();
    }
    void disconnect() { on_loop([] { comm_pellorn_disconnect(); }); }
    // The connection is made on the loop's thread, but since on_loop waits, both the pointer and
    // the text in err are ready when this returns. stored selects the upload connection instead of
    // the live one.
    QW_conn_t *setup(bool stored, char *err, size_t len)
    {
        QW_conn_t *c = nullptr;
        on_loop([&] { c = comm_pellorn_setup_conn(sim::exchange_callback, stored, err, len); });
        return c;
    }
    void destroy(QW_conn_t *c)
    {
        on_loop([c] { QW_conn_destroy(c); });
    }
    sim::exchange_result send(u_txn_st *t, const kv &params, uint64_t client_timeout_s = 0)
    {
        sim::exchange_result r;
        // The parameters are copied into the container exchange_send expects. The result only
        // tells whether the request was taken for sending; how it ended is asked later through
        // exchange_done.
        on_loop([&] { r = sim::exchange_send(t, {params.begin(), params.end()}, client_timeout_s); });
        return r;
    }

    // Settings for the payment server at host:port plus extra INI text.
    void configure(const std::string &host, uint16_t port, const std::string &payment_extra = "",
                   const std::string &extra = "")
    {
        // A test may call this many times, so the logger of the previous settings is closed before
        // the settings are replaced.
        u_logging_deinit();
        const std::string ini = dir_ + "/zorvane.ini";
        // The unnamed stream is closed at the end of this statement, so the file is complete when
        // u_settings_init reads it. payment_extra lands inside [payment_server], because it comes
        // before the next section header; extra comes last and has to bring its own header, as
        // "[standin]\nenabled=no\n" does.
        std::ofstream(ini) << "[payment_server]\nhost=" << host << "\nport=" << port << "\n"
                           << payment_extra << "[logging]\nfile_directory=" << dir_ << "/logs\n"
                           << extra;
        ASSERT_TRUE(u_settings_init(ini.c_str()));
        char err[256] = "";
        ASSERT_TRUE(u_logging_init(nullptr, err, sizeof(err))) << err;
        zorvane::comm::pellorn_port_set(port);
    }

    std::string log()
    {
        // Logging is shut down for the read and started again afterwards, so the test can go on
        // logging and a later shut-down finds it in its usual state.
        u_logging_deinit();
        std::string text = slurp(dir_ + "/logs/zorvane.log");
        char        err[256];
        u_logging_init(nullptr, err, sizeof(err));
        return text;
    }

    // The fixture keeps the pointer and destroys the transaction in TearDown, so tests must not
    // destroy it themselves. The request given here is the one the action classes are read from;
    // the parameters sent to the server are passed separately to send or exchange.
    u_txn_st *txn(const kv &request = {{"action", "sale"}})
    {
        M_hash_dict_t *d = to_dict(request);
        u_txn_st      *t = u_txn_create(loop_, d, nullptr);
        M_hash_dict_destroy(d);
        txns_.push_back(t);
        return t;
    }

    // One exchange to its end; the ending event.
    int exchange(u_txn_st *t, const kv &params, uint64_t client_timeout_s = 0, std::string *error = nullptr)
    {
        // A result of 0 means that no ending event was seen: either the request was not sent, with
        // the reason in error, or the wait ran out, which is also reported as a test failure.
        sim::exchange_result r = send(t, params, client_timeout_s);
        if (error != nullptr)
            *error = r.error;
        if (!r.sent)
            return 0;
        EXPECT_TRUE(eventually([&] { return sim::exchange_done(t) != 0; }));
        return sim::exchange_done(t);
    }

    QW_conn_status_t status()
    {
        // The loop's thread may replace or drop the connection while a test looks at it, so
        // pointer and status are read under one lock. No connection at all counts as disconnected.
        M_thread_mutex_lock(zorvane::comm::pellorn_conn_mutex());
        QW_conn_status_t s = pellorn_conn != nullptr ? QW_conn_status(pellorn_conn) : QW_CONN_STATUS_DISCONNECTED;
        M_thread_mutex_unlock(zorvane::comm::pellorn_conn_mutex());
        return s;
    }

    std::string            dir_;
    M_event_t             *loop_ = nullptr;
    std::thread            thread_;
    // Owned here; they are destroyed after the disconnect and before the loop ends.
    std::vector<u_txn_st *> txns_;
};

sim::pay_server::reply body(const std::string &text)
{
    sim::pay_server::reply r;
    r.body = text;
    return r;
}

// A missing answer and a missing key both give "<absent>", so a failed comparison prints something
// readable and no null pointer reaches std::string.
std::string resp(const u_txn_st *t, const char *key)
{
    const char *v = t->server_response != nullptr ? M_hash_dict_get_direct(t->server_response, key) : nullptr;
    return v != nullptr ? v : "<absent>";
}

} // namespace

// ---- settings ------------------------------------------------------------------------

TEST_F(PellornLink, CertificateVerificationLevelFromSettings)
{
    // Case does not matter, and "cert" and "validate" are two words for level 1. An absent, empty
    // or unknown value falls back to 3, the strictest level, so a typing error such as "bogus"
    // cannot weaken the check.
    struct row {
        const char *line; // nullptr: key absent
        int         level;
    } const rows[] = {
        {nullptr, 3},           {"ssl_cert_validate=\n", 3},      {"ssl_cert_validate=CERT\n", 1},
        {"ssl_cert_validate=validate\n", 1}, {"ssl_cert_validate=Fuzzy\n", 2}, {"ssl_cert_validate=none\n", 0},
        {"ssl_cert_validate=NONE\n", 0},     {"ssl_cert_validate=full\n", 3},  {"ssl_cert_validate=bogus\n", 3},
    };
    for (const auto &r : rows) {
        // Only the settings are read here and no connection is made, so nothing has to listen on
        // port 1.
        configure("127.0.0.1", 1, r.line != nullptr ? r.line : "");
        EXPECT_EQ(read_cert_verification_level(), r.level) << (r.line != nullptr ? r.line : "<unset>");
    }
}

TEST_F(PellornLink, SetUpRefusesIncompleteOrBadConfiguration)
{
    // A certificate without its key, or the reverse, is refused before any file is opened. With
    // both set the pair check passes and the missing files are what fails, hence the different
    // message in the third row. An empty host and port 0 get as far as creating the connection
    // object.
    struct row {
        std::string host;
        uint16_t    port;
        std::string extra;
        std::string error;
    } const rows[] = {
        {"pay.example", 4443, "ssl_auth_cert=/x/c.pem\n",
         "Payment Server connection failure to: pay.example:4443: Payment Server auth cert and key must BOTH be set "
         "to use SSL cert authentication"},
        {"pay.example", 4443, "ssl_auth_key=/x/k.pem\n",
         "Payment Server connection failure to: pay.example:4443: Payment Server auth cert and key must BOTH be set "
         "to use SSL cert authentication"},
        {"pay.example", 4443, "ssl_auth_cert=/x/c.pem\nssl_auth_key=/x/k.pem\n",
         "Failed to load client certificates and key: /x/c.pem, /x/k.pem"},
        {"", 4443, "", "Failed to create Payment Server connection object"},
        {"pay.example", 0, "", "Failed to create Payment Server connection object"},
    };
    for (const auto &r : rows) {
        configure(r.host, r.port, r.extra);
        char       err[512] = "";
        QW_conn_t *c        = setup(false, err, sizeof(err));
        EXPECT_EQ(c, nullptr) << r.extra;
        EXPECT_EQ(std::string(err), r.error) << r.extra;
        destroy(c);
    }

    // A CA directory whose only certificate file cannot be read.
    configure("pay.example", 4443);
    std::ofstream(dir_ + "/empty/broken.pem") << "not a certificate\n";
    zorvane::comm::pellorn_cert_cadir_set((dir_ + "/empty").c_str());
    char err[512] = "";
    EXPECT_EQ(setup(false, err, sizeof(err)), nullptr);
    EXPECT_EQ(std::string(err), "Failed to load CA Root trust list from directory: " + dir_ + "/empty");
}

// Connect time-outs of the live (standin on or off) and upload connections,
// read from the connection the client made.
TEST_F(PellornLink, ConnectTimeOutsByConnectionAndStandin)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server srv(pki.cert_file, pki.key_file);
    // Only the live connection depends on standin: 3000 ms with it on, 5000 ms with it off or not
    // set. The upload connection has 8000 ms either way.
    struct row {
        bool        stored;
        const char *standin;
        uint64_t    ms;
    } const rows[] = {{false, "yes", 3000}, {false, "no", 5000}, {false, nullptr, 5000}, {true, "yes", 8000},
                      {true, "no", 8000}};
    for (const auto &r : rows) {
        configure("127.0.0.1", srv.port(), "",
                  r.standin != nullptr ? std::string("[standin]\nenabled=") + r.standin + "\n" : "");
        zorvane::comm::pellorn_cert_cadir_set(pki.ca_dir.c_str());
        char       err[512] = "";
        QW_conn_t *c        = nullptr;
        uint64_t   ms       = 0;
        // The connection is made and its time-out read in a single task, so no other event of the
        // loop can run in between. A missing io object gives 0, which matches no row.
        on_loop([&] {
            c          = comm_pellorn_setup_conn(sim::exchange_callback, r.stored, err, sizeof(err));
            M_io_t *io = zorvane::comm::pellorn_conn_io(r.stored);
            ms         = io != nullptr ? M_io_net_get_connect_timeout_ms(io) : 0;
        });
        ASSERT_NE(c, nullptr) << err;
        EXPECT_EQ(ms, r.ms) << r.stored << " " << (r.standin ? r.standin : "-");
        destroy(c);
    }
}

// The live connection closes after 30 idle seconds unless persist_conn is
// set (virtual time).
TEST_F(PellornLink, IdleCloseAfterThirtySecondsUnlessPersistent)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server srv(pki.cert_file, pki.key_file);
    srv.on("sale", body("code=AUTH\n"));
    for (bool persist : {false, true}) {
        // The live connection outlasts a transaction, so the one from the previous pass has to go
        // before the new persist_conn value can show its effect.
        disconnect();
        configure("127.0.0.1", srv.port(), persist ? "persist_conn=yes\n" : "");
        zorvane::comm::pellorn_cert_cadir_set(pki.ca_dir.c_str());
        // The virtual clock is switched on before the exchange, so the idle time that starts with
        // the end of the exchange is measured on it.
        M_event_testclock_enable();
        u_txn_st *t = txn();
        ASSERT_EQ(exchange(t, {{"action", "sale"}}), QW_EVENT_TRANS_DONE);
        ASSERT_EQ(status(), QW_CONN_STATUS_CONNECTED);
        M_event_testclock_advance(29000);
        EXPECT_EQ(status(), QW_CONN_STATUS_CONNECTED) << persist;
        // 29000 + 1500 = 30500 ms, just past the 30 second limit, while the check before it was
        // still one second short. The close happens on the loop's thread, so the test polls for
        // it.
        M_event_testclock_advance(1500);
        if (persist)
            EXPECT_EQ(status(), QW_CONN_STATUS_CONNECTED);
        else
            EXPECT_TRUE(eventually([&] { return status() != QW_CONN_STATUS_CONNECTED; }));
        M_event_testclock_disable();
    }
}

// ---- TLS against real and simulated peers -------------------------------------------

TEST_F(PellornLink, CaDirectoryDecidesTheHandshake)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server srv(pki.cert_file, pki.key_file);
    srv.on("sale", body("code=AUTH\nverbiage=APPROVED\n"));
    // The server and its certificate stay the same in all rows; only the CA directory and the
    // verification level change, so a different outcome can come from nothing else.
    struct row {
        std::string validate;
        bool        trust;
        bool        ok;
    } const rows[] = {
        {"", true, true},       // the run-time CA in the directory
        {"", false, false},     // empty directory, full verification
        {"cert", false, false}, // empty directory, chain verification
        {"none", false, true},  // empty directory, no verification
    };
    for (const auto &r : rows) {
        disconnect();
        configure("127.0.0.1", srv.port(), r.validate.empty() ? "" : "ssl_cert_validate=" + r.validate + "\n");
        zorvane::comm::pellorn_cert_cadir_set(r.trust ? pki.ca_dir.c_str() : (dir_ + "/empty").c_str());
        u_txn_st   *t = txn();
        std::string err;
        const int   ev = exchange(t, {{"action", "sale"}}, 0, &err);
        // Even where the handshake is going to fail, sending starts without an error; the failure
        // arrives later as the ending event.
        ASSERT_TRUE(err.empty()) << err;
        if (r.ok) {
            EXPECT_EQ(ev, QW_EVENT_TRANS_DONE) << r.validate;
            EXPECT_EQ(t->server_class, 1);
            EXPECT_EQ(u_pellorn_get_u_code(t), 2);
        } else {
            // A failed handshake is treated as a connection failure: class 5 and error type 14,
            // with the TLS reason placed in the answer's verbiage as if the server had sent it.
            EXPECT_EQ(ev, QW_EVENT_TRANS_NOCONNECT) << r.validate;
            EXPECT_EQ(t->server_class, 5);
            EXPECT_EQ(u_pellorn_get_pellorn_error_type(t), 14);
            EXPECT_NE(resp(t, "verbiage").find("TLS certificate verification failed"), std::string::npos)
                << resp(t, "verbiage");
        }
    }
}

namespace {

// openssl s_server on a loopback port chosen by the system, its output in a
// file.
struct s_server {
    pid_t       pid = -1;
    uint16_t    port = 0;
    std::string out;
    int         in_fd = -1;

    s_server(const std::string &dir, const std::vector<std::string> &args)
    {
        static int n = 0;
        // The number gives each server its own output file. With a shared name the wait below
        // could read the ACCEPT line of an earlier server and take its port.
        out          = dir + "/s_server" + std::to_string(++n) + ".out";
        int pipefd[2];
        if (pipe(pipefd) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            dup2(pipefd[0], 0);
            // The child drops its copy of the write end; otherwise it would keep its own stdin
            // open and never see end of file when the parent closes the pipe. The parent holds its
            // end until the destructor, so stdin stays open while the server is in use.
            close(pipefd[1]);
            // Port 0 lets the system choose a free port, and -naccept 1 makes the server finish
            // after one connection, so each instance serves a single client connection.
            std::vector<std::string> all = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            // The pointers refer to the strings in all, which must not change from here until
            // execvp. The null pointer added at the end marks the end of the list.
            for (auto &a : all)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            // Reached only when openssl could not be started. _exit leaves without running the
            // exit handlers and buffered output inherited from the test program.
            _exit(127);
        }
        close(pipefd[0]);
        in_fd = pipefd[1];
        eventually([&] {
            const std::string text = slurp(out);
            const size_t      p    = text.find("ACCEPT 127.0.0.1:");
            if (p == std::string::npos)
                return false;
            port = static_cast<uint16_t>(std::atoi(text.c_str() + p + 17));
            return port != 0;
        });
    }
    ~s_server()
    {
        // After a failed pipe or fork pid is -1, and kill with -1 would signal all processes this
        // user may signal, so the guard is essential. waitpid then collects the ended child so
        // that no zombie remains.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (in_fd >= 0)
            close(in_fd);
    }
    std::string output() const { return slurp(out); }
};

} // namespace

// A certificate for another name: refused at full verification, accepted
// at "cert" (the client then sends its PING through the TLS session).
TEST_F(PellornLink, OpensslServerWithCertificateForAnotherName)
{
    sim::test_pki other("other.example");
    for (const char *validate : {"full", "CERT"}) {
        disconnect();
        s_server srv(dir_, {"-cert", other.cert_file, "-key", other.key_file});
        ASSERT_NE(srv.port, 0) << srv.output();
        configure("127.0.0.1", srv.port, std::string("ssl_cert_validate=") + validate + "\n");
        zorvane::comm::pellorn_cert_cadir_set(other.ca_dir.c_str());
        u_txn_st *t = txn();
        // send is used instead of exchange because openssl does not speak the payment protocol:
        // once the handshake succeeds no answer comes back, so the test looks at the server's
        // output instead.
        ASSERT_TRUE(send(t, {{"action", "sale"}}).sent);
        if (std::string(validate) == "full") {
            ASSERT_TRUE(eventually([&] { return sim::exchange_done(t) != 0; }));
            EXPECT_EQ(sim::exchange_done(t), QW_EVENT_TRANS_NOCONNECT);
            EXPECT_EQ(resp(t, "verbiage"), "TLS hostname verification failed");
        } else {
            // s_server prints the decrypted data it receives, so PING in its output proves that
            // the handshake was completed and the session carries data.
            EXPECT_TRUE(eventually([&] { return srv.output().find("PING") != std::string::npos; }))
                << srv.output();
        }
    }
}

// With a client certificate configured, a server that asks for one gets it.
TEST_F(PellornLink, OpensslServerAsksForTheClientCertificate)
{
    // Two separate authorities: the client trusts the server's through the CA directory, and the
    // server trusts the client's through -CAfile. -Verify, with a capital V, makes the client
    // certificate mandatory, so the PING below would not arrive without one.
    sim::test_pki server("127.0.0.1");
    sim::test_pki client("zorvane-client.example");
    s_server      srv(dir_, {"-cert", server.cert_file, "-key", server.key_file, "-Verify", "1", "-CAfile",
                             client.ca_file});
    ASSERT_NE(srv.port, 0) << srv.output();
    configure("127.0.0.1", srv.port,
              "ssl_auth_cert=" + client.cert_file + "\nssl_auth_key=" + client.key_file + "\n");
    zorvane::comm::pellorn_cert_cadir_set(server.ca_dir.c_str());
    u_txn_st *t = txn();
    ASSERT_TRUE(send(t, {{"action", "sale"}}).sent);
    EXPECT_TRUE(eventually([&] { return srv.output().find("PING") != std::string::npos; })) << srv.output();
    EXPECT_NE(srv.output().find("zorvane-client.example"), std::string::npos) << srv.output();
}

// ---- answers and their classification -------------------------------------------------

// A failure after the request may have reached the server leaves the outcome
// open: u_code 3, never a decline.
TEST_F(PellornLink, LostOrMissingAnswerLeavesTheOutcomeOpen)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server srv(pki.cert_file, pki.key_file);
    // The three ways to get no answer end in different events, but the checks after the exchange
    // are the same for all: class 5, u_code 3 and the same message.
    struct row {
        const char *what;
        bool        refuse;
        bool        close;
        bool        silent;
        int         event;
    } const rows[] = {
        {"closes after reading the request", false, true, false, QW_EVENT_TRANS_ERROR},
        {"silent", false, false, true, QW_EVENT_TRANS_TIMEOUT},
        {"refuses", true, false, false, QW_EVENT_TRANS_NOCONNECT},
    };
    for (const auto &r : rows) {
        disconnect();
        configure("127.0.0.1", srv.port());
        zorvane::comm::pellorn_cert_cadir_set(pki.ca_dir.c_str());
        sim::pay_server::reply rep;
        rep.close  = r.close;
        rep.silent = r.silent;
        rep.body   = "code=AUTH\n";
        srv.on("sale", rep);
        srv.refuse(r.refuse);
        u_txn_st *t = txn({{"u_action", "txnrequest"}, {"action", "sale"}});
        // The server's list keeps growing over the rows, so the wait below counts from its present
        // size.
        const size_t before = srv.received().size();
        if (r.silent)
            M_event_testclock_enable();
        sim::exchange_result res = send(t, {{"action", "sale"}}, 5);
        ASSERT_TRUE(res.sent) << res.error;
        if (r.silent) {
            // PING and the request on the new connection.
            ASSERT_TRUE(eventually([&] { return srv.received().size() >= before + 2; }));
            // The 5 second limit given to send runs out only now, after the server has the
            // request. Moving the clock before that could end the exchange while still connecting,
            // which is a different case.
            M_event_testclock_advance(5000);
        }
        ASSERT_TRUE(eventually([&] { return sim::exchange_done(t) != 0; })) << r.what;
        if (r.silent)
            M_event_testclock_disable();
        EXPECT_EQ(sim::exchange_done(t), r.event) << r.what;
        EXPECT_EQ(t->server_class, 5) << r.what;
        EXPECT_EQ(u_pellorn_get_u_code(t), 3) << r.what;
        // The message is made from the transaction alone, so the code has to be stored in it
        // first.
        t->u_code = u_pellorn_get_u_code(t);
        char *msg = u_txn_gen_done_message(t);
        EXPECT_STREQ(msg, "TRANSACTION NOT COMPLETED") << r.what;
        M_free(msg);
    }
    srv.refuse(false);
}

TEST_F(PellornLink, AnswerCodesAndClasses)
{
    configure("127.0.0.1", 1);
    // Approval (2) takes class 1 with AUTH in any case of letters. Class 5 gives 3 even with AUTH,
    // and so does the code "timeout" or having no answer at all; the remaining answers are
    // declines (1). The error type follows the class alone: 3 gives 11, 4 gives 12, 5 gives 14,
    // and classes without a type of their own, such as 0 and 9, give 10.
    struct row {
        int         cls;
        const char *code; // nullptr: no answer dictionary
        int         u_code;
        int         error_type;
    } const rows[] = {
        {1, "AUTH", 2, 1}, {1, "auth", 2, 1},     {2, "DENY", 1, 10},   {2, "timeout", 3, 10}, {2, "", 1, 10},
        {3, "DENY", 1, 11}, {4, "DENY", 1, 12},   {5, "AUTH", 3, 14},   {5, nullptr, 3, 14},   {0, nullptr, 3, 10},
        {2, nullptr, 3, 10}, {9, "DENY", 1, 10},
    };
    for (const auto &r : rows) {
        u_txn_st *t     = txn();
        t->server_class = r.cls;
        if (r.code != nullptr)
            t->server_response = to_dict({{"code", r.code}}, M_HASH_DICT_CASECMP);
        EXPECT_EQ(u_pellorn_get_u_code(t), r.u_code) << r.cls << " " << (r.code ? r.code : "<none>");
        EXPECT_EQ(u_pellorn_get_pellorn_error_type(t), r.error_type) << r.cls;
    }
    // A CSV answer is an answer.
    u_txn_st *t     = txn();
    t->server_class = 1;
    t->server_raw   = M_strdup("a,b\r\n");
    // There is no code to find here, yet the raw text counts as an answer, so the result is 1 and
    // not the open outcome 3.
    EXPECT_EQ(u_pellorn_get_u_code(t), 1);
}

TEST_F(PellornLink, ActionClassesDecideCompletionMacAndLocalHandling)
{
    configure("127.0.0.1", 1, "", "[standin]\nenabled=no\n");
    // Card class 64 gives class 6 whatever the action: balanceinq changes from 3 to 6 and admin
    // from 7 to 6. Card class 16 puts "ebtfs" before the action and 32 puts "ebtcb", but a name
    // that already has such a prefix, like EBTfsBalance, stays as it is. In the last row u_action
    // "tab" turns settle from class 0 into class 1.
    struct row {
        kv          request;
        int         cardclass;
        int         cls;
        bool        emvcomplete;
        bool        mac;
        const char *ebt;
    } const rows[] = {
        {{{"action", "sale"}}, 0, 1, true, true, "sale"},
        {{{"action", "sale"}}, 16, 1, true, true, "ebtfssale"},
        {{{"action", "RETURN"}}, 64, 6, true, true, "RETURN"},
        {{{"action", "return"}}, 32, 2, true, true, "ebtcbreturn"},
        {{{"action", "balanceinq"}}, 0, 3, false, true, "balanceinq"},
        {{{"action", "balanceinq"}}, 64, 6, true, true, "balanceinq"},
        {{{"action", "EBTfsBalance"}}, 32, 3, false, true, "EBTfsBalance"},
        {{{"action", "avsonly"}}, 0, 4, false, true, "avsonly"},
        {{{"action", "activate"}}, 0, 5, true, false, "activate"},
        {{{"action", "admin"}}, 0, 7, false, false, "admin"},
        {{{"action", "admin"}}, 64, 6, true, true, "admin"},
        {{{"action", "cashout"}}, 0, 8, true, true, "cashout"},
        {{{"action", "settle"}}, 0, 0, true, false, "settle"},
        {{{"u_action", "tab"}, {"action", "settle"}}, 0, 1, true, true, "settle"},
    };
    for (const auto &r : rows) {
        u_txn_st *t  = txn(r.request);
        t->cardclass = r.cardclass;
        const std::string what = r.request.at("action") + "/" + std::to_string(r.cardclass);
        EXPECT_EQ(u_pellorn_action_get_type(t), r.cls) << what;
        EXPECT_EQ(u_pellorn_emvcomplete_trantype(t), r.emvcomplete) << what;
        EXPECT_EQ(u_pellorn_could_mac_trantype(t), r.mac) << what;
        EXPECT_STREQ(u_pellorn_ebt_mapped_type(t), r.ebt) << what;
    }

    // A connection failure may be handled locally with standin on, or for a
    // card request.
    struct cf {
        // Class 5 is required in any case, so the last two rows are refused although standin is
        // on. Given class 5, either standin or a cardrequest is enough.
        const char *standin;
        kv          request;
        int         cls;
        bool        allowed;
    } const cfs[] = {
        {"no", {{"u_action", "txnrequest"}}, 5, false},  {"yes", {{"u_action", "txnrequest"}}, 5, true},
        {"no", {{"u_action", "cardrequest"}}, 5, true},  {"yes", {{"u_action", "txnrequest"}}, 2, false},
        {"yes", {{"u_action", "cardrequest"}}, 4, false},
    };
    for (const auto &c : cfs) {
        // Standin is read from the settings, so they are written and loaded again for each row.
        configure("127.0.0.1", 1, "", std::string("[standin]\nenabled=") + c.standin + "\n");
        u_txn_st *t     = txn(c.request);
        t->server_class = c.cls;
        EXPECT_EQ(u_pellorn_allow_connfail(t), c.allowed) << c.standin << " " << c.request.begin()->second;
    }
}

// Server commands hand their answer to the database step: key/value answers
// serialised, CSV answers as they are; failures become the result.
TEST_F(PellornLink, CommandAnswersForTheDatabaseStep)
{
    sim::test_pki   pki("127.0.0.1");
    sim::pay_server srv(pki.cert_file, pki.key_file);
    configure("127.0.0.1", srv.port());
    zorvane::comm::pellorn_cert_cadir_set(pki.ca_dir.c_str());
    srv.on("getlist", body("name,amount\r\nx,1.00\r\n"));
    srv.on("getkv", body("code=SUCCESS\nlist=\"a;b\"\n"));
    srv.on("getbad", body("code=DENY\nverbiage=NOT ALLOWED\n"));
    srv.on("getnone", body("code=SUCCESS\n"));
    srv.on("getmsg", body("code=SUCCESS\nverbiage=NO DATA\n"));

    // State 1 goes with a stored value and no error; state 4 goes with a result and a verbiage and
    // nothing stored. An answer that succeeds but has no CSV gives result 13 with the server's own
    // words if there are any, otherwise a fixed text.
    struct row {
        const char *action;
        bool        csv;
        int         state;
        const char *stored; // db_request value, nullptr none
        int         result;
        const char *verbiage;
    } const rows[] = {
        {"getlist", true, 1, "name,amount\r\nx,1.00\r\n", 0, nullptr},
        {"getkv", false, 1, "code=SUCCESS;list=\"a;b\";", 0, nullptr},
        {"getbad", true, 4, nullptr, 10, "getbad failed: NOT ALLOWED"},
        {"getbad", false, 4, nullptr, 10, "getbad failed: NOT ALLOWED"},
        {"getnone", true, 4, nullptr, 13, "getnone failure: did not return CSV data"},
        {"getmsg", true, 4, nullptr, 13, "getmsg failure: NO DATA"},
    };
    for (const auto &r : rows) {
        u_txn_st *t = txn();
        ASSERT_EQ(exchange(t, {{"action", r.action}}), QW_EVENT_TRANS_DONE) << r.action;
        // For getkv the line ends become semicolons, and the quotes keep the semicolon inside
        // "a;b" from being taken for a separator: code=SUCCESS;list="a;b";
        const int st = r.csv ? u_pellorn_command_prepare_db_req_csv(t, r.action)
                             : u_pellorn_command_prepare_db_req_kvs(t, r.action);
        EXPECT_EQ(st, r.state) << r.action;
        const char *stored = M_hash_dict_get_direct(t->db_request, r.action);
        // EXPECT_STREQ takes two null pointers as equal, so rows without a stored value also check
        // that nothing was put into db_request.
        EXPECT_STREQ(stored, r.stored) << r.action;
        if (r.verbiage != nullptr) {
            EXPECT_EQ(t->result, r.result) << r.action;
            EXPECT_STREQ(M_hash_dict_get_direct(t->response, "verbiage"), r.verbiage) << r.action;
        }
    }

    // A connection failure without words of its own.
    u_txn_st *t     = txn();
    // Only the class is set and no answer exists, so the text after "failed:" has to come from the
    // fallback.
    t->server_class = 5;
    EXPECT_EQ(u_pellorn_command_prepare_db_req_kvs(t, "getkv"), 4);
    EXPECT_EQ(t->result, 14);
    EXPECT_STREQ(M_hash_dict_get_direct(t->response, "verbiage"), "getkv failed: Connection error");
}

// ---- the server's id in the database ---------------------------------------------------

namespace {
std::vector<int32_t> g_ids;
// Stands in for the random source and hands out g_ids from the front. A test has to supply at
// least as many values as will be drawn, because front() on an empty vector is undefined.
int32_t scripted_id(M_sql_connpool_t *)
{
    int32_t v = g_ids.front();
    g_ids.erase(g_ids.begin());
    return v;
}
} // namespace

TEST_F(PellornLink, ServerIdRowMadeOnceAndReused)
{
    configure("pay.example", 443);
    char err[512] = "";
    ASSERT_TRUE(db_init(err, sizeof(err))) << err;
    ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
    const int16_t first = db_pellornid;
    EXPECT_NE(first, 0);
    // The application's connection is closed before the file is opened a second time to look at
    // the row.
    db_deinit();
    const std::string db = dir_ + "/data/zorvane.db";
    EXPECT_EQ(sqlite_one(db, "SELECT id FROM pellorn WHERE host = 'pay.example'"), std::to_string(first));

    // The next start finds the row again.
    db_pellornid = 0;
    ASSERT_TRUE(db_init(err, sizeof(err))) << err;
    ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
    // db_pellornid was set to 0 before this start, so an equal value can only have come from the
    // stored row.
    EXPECT_EQ(db_pellornid, first);
    db_deinit();
    EXPECT_EQ(sqlite_one(db, "SELECT COUNT(*) FROM pellorn"), "1");
}

// Ids whose low 16 bits are 0 and ids already taken are drawn again; the
// host name is bound, never part of the statement.
TEST_F(PellornLink, ServerIdNeverZeroNorDuplicate)
{
    configure("it's.pay.example", 443);
    char err[512] = "";
    // The first start is there only to create the tables, so that the rows below can be inserted
    // directly.
    ASSERT_TRUE(db_init(err, sizeof(err))) << err;
    db_deinit();
    const std::string db = dir_ + "/data/zorvane.db";
    sqlite3          *raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    // Another server's row, kept by the clean-up through its user.
    ASSERT_EQ(sqlite3_exec(raw,
                           "INSERT INTO pellorn (id, host) VALUES (7, 'other.example');"
                           "INSERT INTO user (id, auth_type, username, pellornid, last_seen_ts) "
                           "VALUES (1, 0, 'u', 7, strftime('%s','now'))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    // Drawn in order: 0x30000 and 0 have low 16 bits of 0, 0x50007 gives 7, which other.example
    // holds, and 0x10009 gives 9, which is free. An empty list afterwards shows that all four were
    // drawn.
    g_ids = {0x30000, 0, 0x50007, 0x10009};
    zorvane::comm::pellorn_id_source_set(scripted_id);
    ASSERT_TRUE(db_init(err, sizeof(err))) << err;
    ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
    EXPECT_EQ(db_pellornid, 9);
    EXPECT_TRUE(g_ids.empty());
    db_deinit();
    // Here the host is written into the statement, so its quote is doubled as SQL requires.
    EXPECT_EQ(sqlite_one(db, "SELECT id FROM pellorn WHERE host = 'it''s.pay.example'"), "9");

    // The same through the configuration-change step with a transaction.
    configure("new.example", 443);
    // The new host has no row yet, so an id is drawn again: 0x70000 is rejected for its low bits
    // of 0, and 0x70011 gives 0x11.
    g_ids = {0x70000, 0x70011};
    ASSERT_TRUE(db_init(err, sizeof(err))) << err;
    u_txn_st *t = txn();
    char      e[256] = "";
    EXPECT_EQ(M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, comm_pellorn_update_id, t, e, sizeof(e)),
              M_SQL_ERROR_SUCCESS)
        << e;
    EXPECT_EQ(db_pellornid, 0x11);
}

TEST_F(PellornLink, StartFailsWithoutServerId)
{
    configure("pay.example", 443);
    // The variable is global and may still hold an id from an earlier test. db_init is left out on
    // purpose, so there is no database to get an id from.
    db_pellornid  = 0;
    char err[512] = "";
    EXPECT_FALSE(comm_pellorn_init(err, sizeof(err)));
    EXPECT_STREQ(err, "Failed to pull Payment Server identifier");
}

// Every set-up below full verification says so in the log; start-up names
// the level.
TEST_F(PellornLink, WeakVerificationIsLoggedAtEverySetUp)
{
    // Each row makes two connections, so a weak level gives two warnings and "full" gives none.
    // The name is the one the log uses, which for "cert" is "validate".
    struct row {
        const char *validate;
        const char *name;
        size_t      warnings;
    } const rows[] = {{"none", "none", 2}, {"cert", "validate", 2}, {"fuzzy", "fuzzy", 2}, {"full", "full", 0}};
    for (const auto &r : rows) {
        // The rows share one log directory, so the file of the previous row is removed; its
        // warnings would otherwise be counted again.
        std::remove((dir_ + "/logs/zorvane.log").c_str());
        configure("pay.example", 443, std::string("ssl_cert_validate=") + r.validate + "\n");
        char err[512] = "";
        ASSERT_TRUE(db_init(err, sizeof(err))) << err;
        ASSERT_TRUE(comm_pellorn_init(err, sizeof(err))) << err;
        // The first pass sets up the live connection and the second the upload connection, so both
        // kinds have to give the warning.
        for (int i = 0; i < 2; i++) {
            QW_conn_t *c = setup(i == 1, err, sizeof(err));
            ASSERT_NE(c, nullptr) << err;
            destroy(c);
        }
        db_deinit();
        const std::string text = log();
        EXPECT_NE(text.find(std::string("Payment Sever certificate verification: ") + r.name), std::string::npos)
            << text;
        // The start-up line has a colon after "verification" where the warning has "is", so it
        // does not add to this count.
        EXPECT_EQ(count_of(text, "Payment Server certificate verification is"), r.warnings) << r.validate;
    }
}
