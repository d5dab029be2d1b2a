// Every action the request check accepts, through the exported calls with
// the library's own machines only (no stand-in of any flow): one working
// directory, the simulated payment server over TLS, a simulated RBA PIN
// pad, an Epson printer with its cash drawer and a barcode scanner over
// loopback TCP, and the simulated BLE central manager. Each row asserts that
// the answer is not a refusal of the road itself (ACTION_NOT_SUPPORTED,
// "Cannot process transaction ...", "not built", a time-out) and checks the
// action's main effect: the row written or removed, the message the device
// got, the request the server got, the answer's fields. The rows run in
// order in one process: later rows use what earlier ones left (a tab, a
// stored standin sale, an uploaded response).
#include "e2e/sale_world.hpp"
#include "sim/ble_sim.hpp"
#include "sim/printer_sim.hpp"
#include "sim/scanner_sim.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>

namespace {

using e2e::body_field;

// Every u_action of the request vocabulary (modifyconfig through the
// configuration-change export).
const std::vector<std::string> k_actions = {
    "txnrequest",    "txnquick",       "txnstart",     "txnfinish",       "cardrequest", "tab",
    "standalone",    "standin",        "deviceload",   "deviceinfo",      "devicecondition",
    "deviceupload",  "deviceprint",    "devicereboot", "deviceunpersist", "reqsignature", "reqconfirm",
    "reqinput",      "readbarcode",    "opencashdrawer", "devicepolemsg", "passthrough", "passthroughmac",
    "status",        "cancel",         "externalselect", "ping",          "version",     "docs",
    "sysinfo",       "staticresponse", "shutdown",     "hidlist",         "usblist",     "seriallist",
    "bluetoothlist", "blelist",        "mfilist",      "ipclientlist",    "devicetypes", "expirecached", "modifyconfig"};

// A second, read-only connection to the database the running library writes. Opened this way
// SQLite does not create a missing file, and the checks cannot change what later rows depend on.
struct db {
    sqlite3 *h = nullptr;
    explicit db(const fs::path &p) { sqlite3_open_v2(p.c_str(), &h, SQLITE_OPEN_READONLY, nullptr); }
    ~db() { sqlite3_close(h); }
    db(const db &)            = delete;
    db &operator=(const db &) = delete;
    // Returns the first column of the result rows as text. A statement that fails to prepare gives
    // one element with SQLite's message in angle brackets, so the comparison in the row fails and
    // prints the reason. An SQL NULL becomes "<null>", which keeps it apart from an empty string.
    std::vector<std::string> col(const std::string &sql)
    {
        std::vector<std::string> out;
        sqlite3_stmt            *st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return {"<" + std::string(sqlite3_errmsg(h)) + ">"};
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(st, 0);
            out.push_back(t != nullptr ? reinterpret_cast<const char *>(t) : "<null>");
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string &sql)
    {
        auto r = col(sql);
        return r.empty() ? "<none>" : r.front();
    }
};

// A row that never answers ends the run at once, naming it (the host's
// call has no time-out of its own).
class watchdog {
public:
    // The thread starts in the initialiser list and reads the other members at once. That is sound
    // only because th_ is declared last, after the mutex, the condition variable, the row and the
    // stop flag; moving it up would let the thread use members not yet constructed.
    watchdog()
        : th_([this] {
              std::unique_lock<std::mutex> g(mu_);
              while (!stop_) {
                  // The wait releases mu_, so enter and leave can get in between two looks.
                  // Neither of them notifies, so a stuck row is noticed up to about a second after
                  // its 180 s are over.
                  cv_.wait_for(g, std::chrono::seconds(1));
                  // An empty row_ means that nothing is being timed, which is the state between
                  // rows.
                  if (!row_.empty() && std::chrono::steady_clock::now() - since_ > std::chrono::seconds(180)) {
                      std::fprintf(stderr, "row \"%s\" got no answer in 180 s\n", row_.c_str());
                      // _exit does not flush stdio, so the message and other buffered output are
                      // pushed out first.
                      std::fflush(nullptr);
                      // A normal exit could wait on the very threads that are stuck. _exit skips
                      // destructors and exit handlers and gives the parent status 3.
                      _exit(3);
                  }
              }
          })
    {
    }
    ~watchdog()
    {
        {
            // The flag is set under the lock so that the thread cannot test it, miss the notice
            // and then wait. The block ends before the join because the thread needs mu_ again to
            // leave its wait; joining with the lock held would deadlock.
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    // There is one slot, not a stack: entering a row replaces the name and restarts the 180 s, and
    // the next leave clears the slot whichever row filled it.
    void enter(const std::string &row)
    {
        std::lock_guard<std::mutex> g(mu_);
        row_   = row;
        since_ = std::chrono::steady_clock::now();
    }
    void leave()
    {
        std::lock_guard<std::mutex> g(mu_);
        row_.clear();
    }

private:
    std::mutex                            mu_;
    std::condition_variable               cv_;
    std::string                           row_;
    std::chrono::steady_clock::time_point since_;
    bool                                  stop_ = false;
    std::thread                           th_;
};

// Owns the simulated world and the extra devices, and is the way the rows send their requests.
// call times a request, runs it, notes its action and checks for general refusals; call_done also
// waits until the transaction is gone, so that the device is free for the next row. received and
// bodies_since bracket a row to show what it sent to the payment server.
class table {
public:
    table()
        : w_([] {
              e2e::world_options o;
              // The converted tab and the sales made while the server is gone are approved locally
              // only with standin enabled.
              o.standin  = true;
              o.card     = "swipe";
              o.step_ms  = 5;
              o.full_log = true;
              // The card request returns the data of cards that are no
              // payment cards.
              o.extra_ini = "[zorvane]\nunsupportedcard=cardreq\n";
              return o;
          }())
    {
        auto plink = sim::link_tcp();
        // The port is read before the link is moved into the simulator; afterwards plink is empty.
        printer_port_ = plink->port();
        printer_      = std::make_unique<sim::printer_sim>(std::move(plink), *sim::printer_model_by_name("tm-t20ii"));
        printer_->start();
        auto slink    = sim::link_tcp();
        scanner_port_ = slink->port();
        scanner_      = std::make_unique<sim::scanner_sim>(std::move(slink));
        // The BLE central manager the platform layer finds (kept until the
        // process ends), with a reader that advertises while scans run.
        central_ = new sim::ble_central();
        sim::ble_device d;
        d.id        = "BLE-READER-1";
        d.name      = "IDTECH-VP3350";
        d.adv_uuids = {"1820"};
        central_->add(d);
    }
    // The peripherals go first and the world last. The destructor of sale_world calls stop again,
    // so the pads and the server must accept being stopped twice.
    ~table()
    {
        printer_->stop();
        scanner_.reset();
        w_.stop();
    }

    e2e::sale_world   &w() { return w_; }
    sim::rba_terminal &pad() { return w_.pad(); }
    sim::printer_sim  &printer() { return *printer_; }
    sim::scanner_sim  &scanner() { return *scanner_; }
    sim::ble_central  &central() { return *central_; }
    fs::path           db_path() const { return w_.root() / "home" / "Library" / "Application Support" / "Zorvane" / "data" / "zorvane.db"; }

    // Builds a sale only to read the pad's address out of it, because the port is private to
    // sale_world. Nothing is sent, and the id and amount are thrown away.
    kv pad_dev() const
    {
        kv s = w_.sale("x", "1.00");
        return {{"u_device", s["u_device"]}, {"u_devicetype", "ingenico_rba"}};
    }
    kv printer_dev() const
    {
        return {{"u_device", "IP:127.0.0.1:" + std::to_string(printer_port_)}, {"u_devicetype", "epson_esc"}};
    }
    kv scanner_dev() const
    {
        return {{"u_device", "IP:127.0.0.1:" + std::to_string(scanner_port_)}, {"u_devicetype", "generic_barcode"}};
    }

    // A request of the merchant through the exported call, with the checks
    // every row makes; the action is counted as run.
    kv call(const std::string &row, kv req, const kv &dev = {})
    {
        // The device's fields are laid over the request, so on an equal key the device wins.
        for (const auto &p : dev)
            req[p.first] = p.second;
        dog_.enter(row);
        kv a = ::run(w_.user(req));
        dog_.leave();
        // Counted before the checks and whatever the answer, so the vocabulary check at the end
        // proves that an action was sent, not that it passed.
        ran_.insert(req["u_action"]);
        const std::string code = get(a, "u_errorcode"), verbiage = get(a, "verbiage");
        EXPECT_NE(code, "ACTION_NOT_SUPPORTED") << row << ": " << ::testing::PrintToString(a);
        // rfind with position 0 looks only at the start of the text, so 0 means that the verbiage
        // begins with this phrase.
        EXPECT_NE(verbiage.rfind("Cannot process transaction", 0), 0u) << row << ": " << verbiage;
        EXPECT_EQ(verbiage.find("not built"), std::string::npos) << row << ": " << verbiage;
        EXPECT_NE(code, "TIMEOUT") << row << ": " << verbiage;
        EXPECT_NE(get(a, "<nil>"), "") << row << ": no answer";
        return a;
    }
    // The same, for a row whose device or transaction must be let go before
    // the next row uses the pad again.
    kv call_done(const std::string &row, kv req, const kv &dev = {})
    {
        // The wait below asks for the status by id, so a request without one gets "row-1", "row-2"
        // and so on. An id set by the caller is kept, as txnfinish needs to reach the transaction
        // that txnstart opened under "two".
        if (req.count("u_id") == 0)
            req["u_id"] = "row-" + std::to_string(++seq_);
        kv a = call(row, req, dev);
        // gone checks its own 30 s limit only between status requests. A status request that never
        // returns is caught by the watchdog, under a name that tells this phase from the row
        // itself.
        dog_.enter(row + " (let go)");
        EXPECT_TRUE(w_.gone(req["u_id"])) << row << ": still running";
        dog_.leave();
        return a;
    }
    // For actions that do not go through call: docs, whose right answer is a refusal that call
    // would report, and modifyconfig, which has an export of its own.
    void mark(const std::string &action) { ran_.insert(action); }
    const std::set<std::string> &ran() const { return ran_; }

    // Server requests of an action since the count n (received() index).
    std::vector<std::string> bodies_since(size_t n, const std::string &action)
    {
        std::vector<std::string> out;
        auto                     all = w_.server().received();
        for (size_t i = n; i < all.size(); i++) {
            if (body_field(all[i].body, "action") == action)
                out.push_back(all[i].body);
        }
        return out;
    }
    size_t received() { return w_.server().received().size(); }

private:
    // Members are destroyed in reverse order, so the watchdog at the end joins its thread first
    // and the world goes last.
    e2e::sale_world                    w_;
    uint16_t                           printer_port_ = 0, scanner_port_ = 0;
    std::unique_ptr<sim::printer_sim>  printer_;
    std::unique_ptr<sim::scanner_sim>  scanner_;
    sim::ble_central                  *central_ = nullptr;
    std::set<std::string>              ran_;
    int                                seq_ = 0;
    watchdog                           dog_;
};

// The payment server's transactions, answered here (the merchant's
// administration keeps the scripted answers of the "approve" outcome): an
// approval with its own ttid and auth number, a chip answer with the
// issuer's tag 8A "00"; sales can be made to find the server gone (the
// connection drops before an answer), approvals can carry new MAC keys.
struct server_script {
    // Taken by the decider and by the setters, so a change of script cannot fall in the middle of
    // an answer.
    std::mutex  mu;
    int         drop_sales = 0;   // the next n sales find the server gone
    std::string new_tpk, new_tak; // new MAC keys an approved sale brings
    std::string mac_key;          // the pad's MAC key: answers of MACed sales carry a MAC under it
    unsigned    n          = 0;

    // Puts one function in front of the server's scripted answers. Returning false leaves the
    // request to those answers; returning true sends what was put in the reply. The lambda
    // captures this, so it works on the live fields and a setter takes effect with the next
    // request.
    void install(sim::pay_server &srv)
    {
        srv.set_decider([this](const std::string &b, sim::pay_server::reply *r) {
            if (sim::pay_is_admin(b) || b == "PING")
                return false;
            std::lock_guard<std::mutex> g(mu);
            const std::string action = body_field(b, "action");
            // Each dropped sale uses up one count, and the connection closes without an answer.
            // Other actions, such as a reversal, are still answered while sales are being dropped.
            if (action == "sale" && drop_sales > 0) {
                drop_sales--;
                r->close = true;
                return true;
            }
            // First step of a MACed sale: the server hands out a sequence id and, in base64, the
            // text to MAC. The passthroughmac row later looks for the same 77 in the sale that
            // follows.
            if (action == "interacmac") {
                r->body = "code=SUCCESS\nsequenceid=77\nmacdata=" + b64("AMOUNT=2.02") + "\n";
                return true;
            }
            // Counts only the approvals made below, not dropped sales or MAC requests. The first
            // one gets auth T00001 and ttid 5001, so two approvals never look alike.
            n++;
            char buf[200];
            std::snprintf(buf, sizeof(buf),
                          "code=AUTH\nphard_code=SUCCESS\nmsoft_code=INT_SUCCESS\nverbiage=APPROVED\nauth=T%05u\n"
                          "ttid=%u\n",
                          n, 5000u + n);
            r->body = buf;
            // Only a request with chip data gets chip data back: 8A is the tag, 02 the length, and
            // 30 30 the characters "00".
            if (!body_field(b, "icc").empty())
                r->body += "icc=8A023030\n";
            // An empty new_tak switches both keys off, so keys("", "") ends the delivery.
            if (!new_tak.empty() && action == "sale")
                r->body += "tpk=" + new_tpk + "\ntak=" + new_tak + "\n";
            // The MAC is computed over the plain text while macdata carries it in base64. The text
            // is fixed, which is why the MACed rows use the amount 2.02.
            if (!body_field(b, "mac").empty())
                r->body += "mac=" + sim::rba_terminal::mac_of(mac_key, "APPROVED 2.02") + "\nmacdata=" +
                           b64("APPROVED 2.02") + "\n";
            return true;
        });
    }
    // Sets the count rather than adding to it, so drop(0) also cancels drops that no sale has
    // used.
    void drop(int sales)
    {
        std::lock_guard<std::mutex> g(mu);
        drop_sales = sales;
    }
    void keys(const std::string &tpk, const std::string &tak)
    {
        std::lock_guard<std::mutex> g(mu);
        new_tpk = tpk;
        new_tak = tak;
    }
    void mac(const std::string &key)
    {
        std::lock_guard<std::mutex> g(mu);
        mac_key = key;
    }
    // Joins three bytes into 24 bits and cuts them into four groups of six. A short last group is
    // padded with '=': "hello" ends in the two bytes "lo", giving "bG8=" and in all "aGVsbG8=".
    // Empty input gives an empty string.
    static std::string b64(const std::string &s)
    {
        static const char *k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string        out;
        for (size_t i = 0; i < s.size(); i += 3) {
            // Without the casts to unsigned char a byte of 0x80 or more could be sign-extended and
            // overwrite its neighbours' bits.
            uint32_t v = static_cast<unsigned char>(s[i]) << 16;
            if (i + 1 < s.size())
                v |= static_cast<unsigned char>(s[i + 1]) << 8;
            if (i + 2 < s.size())
                v |= static_cast<unsigned char>(s[i + 2]);
            out += k[(v >> 18) & 63];
            out += k[(v >> 12) & 63];
            out += i + 1 < s.size() ? k[(v >> 6) & 63] : '=';
            out += i + 2 < s.size() ? k[v & 63] : '=';
        }
        return out;
    }
};

sim::pay_server::reply reply_of(const std::string &body)
{
    sim::pay_server::reply r;
    r.body = body;
    return r;
}

std::string csv_block(const kv &a) { return get(a, "DataBlock"); }

// Tells whether the request as such succeeded. The result of a payment is in "code" (AUTH, DENY),
// so the sale rows check that field instead.
bool ok(const kv &a) { return get(a, "u_errorcode") == "SUCCESS"; }

// Answers name a stored transaction with a leading letter, the database by the number alone: "U12"
// becomes "12". An empty or one-letter id gives "0", which keeps the SQL statement valid.
std::string ttid_num(const std::string &u) { return u.size() > 1 ? u.substr(1) : "0"; }

// A failed ASSERT returns from this function and leaves the remaining rows unrun, while a failed
// EXPECT lets them go on. ASSERT is therefore kept for what the next lines cannot do without, such
// as a started library or the one body about to be indexed.
void run_table()
{
    table t;
    auto &w = t.w();
    // The table's constructor has already written the settings and brought up the pad, printer,
    // scanner and BLE central, so the library starts with all of them in place.
    ASSERT_TRUE(w.start());
    server_script srv;
    srv.install(w.server());
    const kv pad = t.pad_dev();

    /* ---- answered by the request road itself ---- */
    {
        kv a = t.call("version", {{"u_action", "version"}});
        EXPECT_TRUE(ok(a));
        EXPECT_NE(get(a, "verbiage").find(" BUILD "), std::string::npos) << get(a, "verbiage");
        // The system's own answer to docs.
        a = ::run(w.user({{"u_action", "docs"}}));
        t.mark("docs");
        EXPECT_EQ(get(a, "u_errorcode"), "ACTION_NOT_SUPPORTED");
        EXPECT_EQ(get(a, "verbiage"), "Docs action not supported");
        a = t.call("staticresponse", {{"u_action", "staticresponse"}});
        EXPECT_EQ(get(a, "code"), "SUCCESS");
        a = t.call("sysinfo stats", {{"u_action", "sysinfo"}, {"u_sysinfo", "stats"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        // These lists depend on the machine the test runs on and may be empty, so only the success
        // of the request is checked.
        for (const char *l : {"hidlist", "usblist", "seriallist", "bluetoothlist", "mfilist", "ipclientlist"}) {
            a = t.call(l, {{"u_action", l}});
            EXPECT_TRUE(ok(a)) << l << ": " << ::testing::PrintToString(a);
        }
        a = t.call("devicetypes", {{"u_action", "devicetypes"}});
        EXPECT_NE(csv_block(a).find("ingenico_rba"), std::string::npos) << ::testing::PrintToString(a);
        a = t.call("blelist", {{"u_action", "blelist"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
    }

    /* ---- a BLE scan: the reader that advertises meanwhile is listed ---- */
    {
        // The request blocks for the whole scan, so a second thread has to advertise meanwhile. It
        // repeats every 20 ms because the moment the scan starts is not known here.
        std::atomic<bool> scanning{true};
        std::thread       adv([&] {
            while (scanning) {
                t.central().advertise("BLE-READER-1");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        kv a      = t.call("blelist scan", {{"u_action", "blelist"}, {"u_blelist", "scan"}, {"timeout", "1"}});
        scanning  = false;
        // The thread uses scanning by reference, so it must have ended before this block does.
        adv.join();
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        EXPECT_NE(csv_block(a).find("IDTECH-VP3350"), std::string::npos) << ::testing::PrintToString(a);
        EXPECT_GE(t.central().scan_starts(), 1);
    }

    /* ---- administration ---- */
    {
        kv a = t.call("ping", {{"u_action", "ping"}});
        EXPECT_TRUE(ok(a));
        EXPECT_EQ(get(a, "verbiage"), "PONG");
        // A refusal is the expected answer here. Its code, INVALID_USE, is not among those that
        // call reports as a failure.
        a = t.call("shutdown", {{"u_action", "shutdown"}});
        EXPECT_EQ(get(a, "u_errorcode"), "INVALID_USE");
        EXPECT_EQ(get(a, "verbiage"), "Shutdown not supported");
        const size_t n = t.received();
        a              = t.call("expirecached", {{"u_action", "expirecached"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        // The next request pulls the merchant's data again.
        a = t.call("passthrough", {{"u_action", "passthrough"}, {"action", "sale"}, {"amount", "1.11"},
                                   {"account", "4111111111111111"}, {"expdate", "1230"}});
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        const auto sales = t.bodies_since(n, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(body_field(sales[0], "account"), "4111111111111111");
        EXPECT_EQ(body_field(sales[0], "amount"), "1.11");
        bool pulled = false;
        for (const auto &f : w.server().received())
            pulled = pulled || (body_field(f.body, "action") == "admin" && body_field(f.body, "admin") == "merchinfo");
        EXPECT_TRUE(pulled);
    }

    /* ---- device requests on the PIN pad ---- */
    {
        kv a = t.call_done("deviceinfo", {{"u_action", "deviceinfo"}}, pad);
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        EXPECT_EQ(get(a, "serialnum"), "12345678");
        EXPECT_NE(get(a, "device_functionality"), "<absent>");
        a = t.call_done("devicecondition", {{"u_action", "devicecondition"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Condition returned") << ::testing::PrintToString(a);
        const size_t n = t.received();
        a              = t.call_done("deviceload", {{"u_action", "deviceload"}, {"u_forceload", "full"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Device loaded successfully") << ::testing::PrintToString(a);
        EXPECT_EQ(get(a, "id"), "sim1") << ::testing::PrintToString(a);
        // Only termload requests made after n are counted, so those of an earlier load cannot
        // satisfy the check.
        EXPECT_GE(t.bodies_since(n, "termload").size(), 3u);
        a = t.call_done("deviceupload",
                        {{"u_action", "deviceupload"}, {"u_filename", "HELLO.TXT"}, {"u_b64data", "aGVsbG8="}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Data uploaded") << ::testing::PrintToString(a);
        // The request carried "aGVsbG8=", base64 for "hello": the pad must hold the decoded bytes,
        // not the text that was sent.
        EXPECT_EQ(t.pad().file("HELLO.TXT"), "hello");
        // Counted beforehand, since earlier rows may have made the pad restart as well; exactly
        // one more message 97 is expected.
        const size_t reboots = t.pad().messages(97).size();
        a                    = t.call_done("devicereboot", {{"u_action", "devicereboot"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Reboot complete") << ::testing::PrintToString(a);
        EXPECT_EQ(t.pad().messages(97).size(), reboots + 1);
        // Scripts the pad's reply to message 24, the form that asks the question. The 'Y' is what
        // turns into u_confirmed=yes below.
        t.pad().set_answer(24, "0Y");
        a = t.call_done("reqconfirm", {{"u_action", "reqconfirm"}, {"u_message", "Agree?"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Response received") << ::testing::PrintToString(a);
        EXPECT_EQ(get(a, "u_confirmed"), "yes");
        a = t.call_done("reqsignature", {{"u_action", "reqsignature"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Signature returned") << ::testing::PrintToString(a);
        EXPECT_FALSE(get(a, "u_signature").empty());
        a = t.call_done("reqinput", {{"u_action", "reqinput"}, {"u_inputtype", "zip"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Response received") << ::testing::PrintToString(a);
        EXPECT_EQ(get(a, "u_input"), "1234") << "the digits the pad answers a numeric prompt with";
        a = t.call_done("deviceunpersist", {{"u_action", "deviceunpersist"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Unpersisted") << ::testing::PrintToString(a);
    }

    /* ---- the printer, its cash drawer and the scanner ---- */
    {
        kv a = t.call_done("deviceprint", {{"u_action", "deviceprint"}, {"u_text", "RECEIPT LINE\n"}}, t.printer_dev());
        EXPECT_EQ(get(a, "verbiage"), "Receipt printed") << ::testing::PrintToString(a);
        EXPECT_NE(t.printer().rendered().find("RECEIPT LINE"), std::string::npos) << t.printer().rendered();
        a = t.call_done("opencashdrawer", {{"u_action", "opencashdrawer"}}, t.printer_dev());
        EXPECT_EQ(get(a, "verbiage"), "Open") << ::testing::PrintToString(a);
        EXPECT_TRUE(t.printer().drawer_open());
        // The printer now sends each reply again 0.2 s later, the copy in
        // front of the next answer: each answer is still taken for the
        // request it answers.
        t.printer().repeat_later(200);
        // The earlier row left the drawer open. Without closing it here, the check after the
        // second request would hold even if the drawer never got the command.
        t.printer().set_drawer_open(false);
        a = t.call_done("deviceprint, each reply twice",
                        {{"u_action", "deviceprint"}, {"u_text", "SECOND RECEIPT\n"}}, t.printer_dev());
        EXPECT_EQ(get(a, "verbiage"), "Receipt printed") << ::testing::PrintToString(a);
        EXPECT_NE(t.printer().rendered().find("SECOND RECEIPT"), std::string::npos) << t.printer().rendered();
        a = t.call_done("opencashdrawer, each reply twice", {{"u_action", "opencashdrawer"}}, t.printer_dev());
        EXPECT_EQ(get(a, "verbiage"), "Open") << ::testing::PrintToString(a);
        EXPECT_TRUE(t.printer().drawer_open());
        t.printer().repeat_later(0);
        // readbarcode blocks until a code arrives, so the scan comes from a second thread, and
        // only once the library has connected to the scanner. With no connection within 10 s
        // nothing is scanned and the row fails on its answer.
        std::thread scan([&] {
            if (t.scanner().wait_connected(10000)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                t.scanner().scan("0123456789012");
            }
        });
        a = t.call_done("readbarcode", {{"u_action", "readbarcode"}}, t.scanner_dev());
        scan.join();
        EXPECT_EQ(get(a, "verbiage"), "Barcode returned") << ::testing::PrintToString(a);
        EXPECT_EQ(get(a, "u_barcode"), "0123456789012");
    }

    /* ---- a configuration change: saved, the services brought up again,
            every row after it runs on what the change brought up ---- */
    {
        // The change goes through an export of its own, so call never sees this action and it is
        // noted by hand.
        t.mark("modifyconfig");
        // The key is section and name joined by a dot; in the INI file only the name stands before
        // the '='.
        zv_dict_t *change = to_zv({{"zorvane.password_iterations", "2"}});
        EXPECT_TRUE(zorvane_modify_config(change));
        // The dictionary stays with the caller, who destroys it after the call.
        zv_dict_destroy(change);
        // The database is in Zorvane/data, so the parent of its directory holds zorvane.ini.
        const fs::path ini = t.db_path().parent_path().parent_path() / "zorvane.ini";
        EXPECT_NE(read_file(ini).find("password_iterations=2"), std::string::npos) << read_file(ini);
        // A PONG here shows that requests still reach the server after the services were brought
        // up again.
        kv a = t.call("ping after the change", {{"u_action", "ping"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        EXPECT_EQ(get(a, "verbiage"), "PONG");
    }

    /* ---- sales ---- */
    {
        size_t n = t.received();
        kv     a = t.call_done("txnrequest", {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "2.00"}}, pad);
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        // Exactly one: a sale sent twice would be charged twice, yet the answer alone would not
        // show it.
        EXPECT_EQ(t.bodies_since(n, "sale").size(), 1u);
        n = t.received();
        a = t.call_done("txnquick", {{"u_action", "txnquick"}, {"action", "sale"}, {"amount", "2.01"}}, pad);
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        EXPECT_EQ(t.bodies_since(n, "sale").size(), 1u);
        // A loyalty card: its data comes back, nothing goes to the server.
        t.pad().set_card("loyalty", true);
        n = t.received();
        a = t.call_done("cardrequest", {{"u_action", "cardrequest"}}, pad);
        // The swipe card goes back in at once, because the following sales are made with it.
        t.pad().set_card("swipe", true);
        EXPECT_TRUE(ok(a) || get(a, "u_errorcode") == "NONFINANCIAL") << ::testing::PrintToString(a);
        EXPECT_NE(::testing::PrintToString(a).find("7001"), std::string::npos) << ::testing::PrintToString(a);
        EXPECT_TRUE(t.bodies_since(n, "sale").empty());
    }

    /* ---- two phases, with status, pole message and external selection meanwhile ---- */
    {
        // Uses call, not call_done: the transaction has to stay open for the rows below, and
        // waiting for it to be gone would fail after 30 s.
        kv a = t.call("txnstart", {{"u_action", "txnstart"}, {"action", "sale"}, {"u_id", "two"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Transaction started") << ::testing::PrintToString(a);
        a = t.call("status", {{"u_action", "status"}, {"u_id", "two"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        EXPECT_NE(get(a, "u_status"), "<absent>");
        auto poled = [&] {
            for (const auto &m : t.pad().messages(28))
                if (m.data.find("Hello") != std::string::npos)
                    return true;
            return false;
        };
        a = t.call("devicepolemsg", {{"u_action", "devicepolemsg"}, {"u_id", "two"}, {"u_message", "Hello"}}, pad);
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        // The answer to the request may arrive before the pad has taken the message, so the pad's
        // messages are polled rather than read once.
        EXPECT_TRUE(e2e::wait_until(poled, 10000));
        const size_t n = t.received();
        // No tip or amount prompt: the cardholder would be asked on the pad.
        a = t.call_done("txnfinish", {{"u_action", "txnfinish"}, {"u_id", "two"}, {"amount", "2.03"}, {"u_flags", "notip|noconfirm"}});
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        const auto sales = t.bodies_since(n, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(body_field(sales[0], "amount"), "2.03");
    }

    /* ---- a cancelled sale: the card never comes ---- */
    {
        // No card is presented, which holds the sale at the card prompt long enough to be
        // cancelled.
        t.pad().set_card("", true);
        kv          sale;
        // The sale blocks until it ends, so it runs on a thread of its own while this one plays
        // the second request that cancels it.
        std::thread host([&] {
            sale = t.call("txnrequest cancelled", {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "2.04"},
                                                   {"u_id", "cancelled"}},
                          pad);
        });
        EXPECT_TRUE(e2e::wait_until(
            [&] {
                // Polls through ::run because call would put each poll in the watchdog's only slot
                // in place of the waiting sale. A status beginning with "CARD" shows that the sale
                // has reached the prompt.
                return get(::run(w.user({{"u_action", "status"}, {"u_id", "cancelled"}})), "u_status").rfind("CARD", 0) ==
                       0;
            },
            20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kv a = t.call("externalselect", {{"u_action", "externalselect"}, {"u_id", "cancelled"}, {"u_selection", "1"}});
        // No selection is pending, so the answer may well be an error. It only must not be
        // UID_NOT_FOUND, which would mean that the running sale was not found by its id.
        EXPECT_NE(get(a, "u_errorcode"), "UID_NOT_FOUND") << ::testing::PrintToString(a);
        a = t.call("cancel", {{"u_action", "cancel"}, {"u_id", "cancelled"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        // The host thread writes sale, so it may be read only after the join.
        host.join();
        EXPECT_EQ(get(sale, "u_errorcode"), "CANCELED") << ::testing::PrintToString(sale);
        // The sale was made with call, so the wait for the pad that call_done would do is done
        // here.
        EXPECT_TRUE(w.gone("cancelled"));
        t.pad().set_card("swipe", true);
    }

    /* ---- tabs ---- */
    db d(t.db_path());
    // Opens a tab without an amount, checks its record and returns its ttid. In the store type 2
    // is an open tab and type 1 a standin sale; the tab converted below moves from 2 to 1 under
    // the same number.
    auto tab_open = [&](const std::string &row) {
        kv a = t.call_done(row, {{"u_action", "tab"}, {"u_tab", "open"}, {"action", "sale"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Tab opened") << row << ": " << ::testing::PrintToString(a);
        const std::string id = get(a, "ttid");
        EXPECT_EQ(d.one("SELECT type FROM stored_trans_meta WHERE u_ttid = " + ttid_num(id)), "2") << row;
        return id;
    };
    {
        const std::string tab = tab_open("tab open");
        kv a = t.call("tab update", {{"u_action", "tab"}, {"u_tab", "update"}, {"ttid", tab}, {"amount", "7.50"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        // The database holds amounts in cents, so 7.50 is stored as 750.
        EXPECT_EQ(d.one("SELECT amount FROM stored_trans_meta WHERE u_ttid = " + ttid_num(tab)), "750");
        a = t.call("tab list", {{"u_action", "tab"}, {"u_tab", "list"}});
        EXPECT_NE(csv_block(a).find(tab), std::string::npos) << ::testing::PrintToString(a);
        a = t.call("tab totals", {{"u_action", "tab"}, {"u_tab", "totals"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        size_t n = t.received();
        // Closed on the device: the cardholder is asked to confirm the
        // amount and answers yes.
        const size_t asked = t.pad().messages().size();
        a = t.call_done("tab close", {{"u_action", "tab"}, {"u_tab", "close"}, {"ttid", tab}}, pad);
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        {
            const auto m  = t.pad().messages();
            bool       q  = false;
            // Starts at the count taken before the close, so that a question from an earlier row
            // is not mistaken for this one.
            for (size_t i = asked; i < m.size(); i++)
                q = q || (m[i].id == 24 && m[i].data.rfind("QFAMTV.K3Z", 0) == 0 &&
                          m[i].data.find("AMOUNT OK? $7.50") != std::string::npos);
            EXPECT_TRUE(q) << "the amount question was not asked";
        }
        EXPECT_EQ(d.one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = " + ttid_num(tab)), "0");
        const auto closes = t.bodies_since(n, "sale");
        ASSERT_EQ(closes.size(), 1u);
        // The close request gave no amount, so 7.50 must have come from the stored tab.
        EXPECT_EQ(body_field(closes[0], "amount"), "7.50");

        const std::string forced = tab_open("tab open to force close");
        t.call("tab update", {{"u_action", "tab"}, {"u_tab", "update"}, {"ttid", forced}, {"amount", "8.00"}});
        n = t.received();
        // A forced close names no device: the stored tab has to be enough for the sale, and there
        // is no pad to wait for.
        a = t.call("tab force_close", {{"u_action", "tab"}, {"u_tab", "force_close"}, {"ttid", forced}});
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        EXPECT_EQ(t.bodies_since(n, "sale").size(), 1u);
        EXPECT_EQ(d.one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = " + ttid_num(forced)), "0");

        const std::string voided = tab_open("tab open to void");
        a = t.call("tab void", {{"u_action", "tab"}, {"u_tab", "void"}, {"ttid", voided}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        EXPECT_EQ(d.one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = " + ttid_num(voided)), "0");

        // Closed while the server is gone: converted to a standin sale.
        const std::string converted = tab_open("tab open to convert");
        t.call("tab update", {{"u_action", "tab"}, {"u_tab", "update"}, {"ttid", converted}, {"amount", "9.00"}});
        // One drop is enough for the one sale this close sends. The drop(0) afterwards keeps a
        // drop left unused from hitting a later row.
        srv.drop(1);
        a = t.call_done("tab close, server gone",
                        {{"u_action", "tab"}, {"u_tab", "close"}, {"ttid", converted}, {"u_flags", "noconfirm"}}, pad);
        srv.drop(0);
        EXPECT_EQ(get(a, "u_standin"), "yes") << ::testing::PrintToString(a);
        // The tab's record is kept and changes its type, so the sale waits for the upload row
        // under the ttid the tab had.
        EXPECT_EQ(d.one("SELECT type FROM stored_trans_meta WHERE u_ttid = " + ttid_num(converted)), "1");
    }

    /* ---- a sale queued by the deny list ---- */
    {
        // The deny list is empty: the card's sale is queued, not sent.
        w.server().on("admin carddenylist", reply_of("cardhash,reason\r\n"));
        const size_t n = t.received();
        kv a = t.call_done("txnrequest denylistqueue",
                           {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "2.05"}, {"u_flags", "denylistqueue"}},
                           pad);
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        EXPECT_EQ(get(a, "u_queued"), "yes") << ::testing::PrintToString(a);
        // The "U" marks a ttid given out locally. It shows that the approval came before the
        // server had seen the sale.
        EXPECT_EQ(get(a, "ttid").rfind("U", 0), 0u) << ::testing::PrintToString(a);
        // Kept as a queued record (store type 4), which the upload started
        // at once sends as the sale.
        EXPECT_TRUE(e2e::wait_until(
            [&] {
                for (const auto &b : t.bodies_since(n, "sale"))
                    if (body_field(b, "amount") == "2.05")
                        return true;
                return false;
            },
            30000));
        // The record goes only after the server's answer has been handled, a little later than the
        // request seen above, so it gets a wait of its own.
        EXPECT_TRUE(e2e::wait_until(
            [&] { return d.one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = " + ttid_num(get(a, "ttid"))) == "0"; },
            30000));
    }

    /* ---- standin: sales approved while the server is gone, then the stored-data requests ---- */
    std::string first, second;
    {
        // One drop for each of the two sales below.
        srv.drop(2);
        kv a = t.call_done("standin sale", {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "3.00"}}, pad);
        EXPECT_EQ(get(a, "u_standin"), "yes") << ::testing::PrintToString(a);
        EXPECT_EQ(get(a, "code"), "AUTH");
        first = get(a, "ttid");
        a     = t.call_done("standin sale 2", {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "3.10"}}, pad);
        srv.drop(0);
        second = get(a, "ttid");
        EXPECT_EQ(d.one("SELECT type FROM stored_trans_meta WHERE u_ttid = " + ttid_num(second)), "1");

        a = t.call("standin list", {{"u_action", "standin"}, {"u_standin", "list"}});
        EXPECT_NE(csv_block(a).find(first), std::string::npos) << ::testing::PrintToString(a);
        a = t.call("standin totals", {{"u_action", "standin"}, {"u_standin", "totals"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        a = t.call("standin update", {{"u_action", "standin"}, {"u_standin", "update"}, {"ttid", first},
                                      {"ordernum", "ORDER-77"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        // The fields of a stored sale are kept as one key and value pair per row, so the added
        // order number is found by its key.
        EXPECT_EQ(d.one("SELECT val FROM stored_trans WHERE key = 'ordernum' AND u_ttid = " + ttid_num(first)),
                  "ORDER-77");
        a = t.call("standin void", {{"u_action", "standin"}, {"u_standin", "void"}, {"ttid", second}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        // Only the second sale is removed. The first must survive, as the upload and
        // stored-response rows below use its ttid.
        EXPECT_EQ(d.one("SELECT COUNT(*) FROM stored_trans_meta WHERE u_ttid = " + ttid_num(second)), "0");
    }

    /* ---- a Canadian merchant's standin chip sale keeps the completion's chip data ---- */
    std::string canadian;
    {
        w.server().on("admin merchinfo termparams", reply_of("code=SUCCESS\ncountrycode=124"));
        // The merchant's data is cached, so the new country code 124 (Canada) counts only once the
        // cache is expired and the data pulled again.
        t.call("expirecached", {{"u_action", "expirecached"}});
        t.pad().set_card("approve", true);
        srv.drop(1);
        kv a = t.call_done("Canadian standin chip sale",
                           {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "3.20"}}, pad);
        srv.drop(0);
        EXPECT_EQ(get(a, "u_standin"), "yes") << ::testing::PrintToString(a);
        canadian = get(a, "ttid");
        const std::string q = " FROM stored_trans WHERE u_ttid = " + ttid_num(canadian);
        // The chip data is stored encrypted; the values of e_id and e_icc from the same record are
        // both needed to open it. In the text searched for below, 9F26 is the tag of the
        // cryptogram, 08 its length, and the remaining eight bytes its value.
        const std::string icc = sim::standin_decrypt(d.one("SELECT val" + q + " AND key = 'e_id'"),
                                                     d.one("SELECT val" + q + " AND key = 'e_icc'"));
        // The card's final cryptogram (its answer to the completion), not the
        // one of its authorisation request.
        EXPECT_NE(icc.find("9F26081122334455667788"), std::string::npos) << icc;
        // Puts back the plain merchant data, and expires the cache again so that the rows below
        // really run on it.
        w.server().on("admin merchinfo termparams", reply_of("code=SUCCESS"));
        t.call("expirecached", {{"u_action", "expirecached"}});
        t.pad().set_card("swipe", true);
    }

    /* ---- the upload and the stored responses ---- */
    {
        const size_t n = t.received();
        kv a = t.call("standin send", {{"u_action", "standin"}, {"u_standin", "send"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        // The request only starts the upload. The records disappear one by one as their sales are
        // answered, so the store is polled until no standin sale is left.
        EXPECT_TRUE(e2e::wait_until(
            [&] { return d.one("SELECT COUNT(*) FROM stored_trans_meta WHERE type = 1") == "0"; }, 30000))
            << d.one("SELECT COUNT(*) FROM stored_trans_meta WHERE type = 1");
        // The converted tab, the first standin sale and the Canadian one were stored, and the
        // second was voided. The check asks for two or more sales, not an exact number.
        EXPECT_GE(t.bodies_since(n, "sale").size(), 2u);
        a = t.call("standin activity", {{"u_action", "standin"}, {"u_standin", "activity"}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        a = t.call("standin listresp", {{"u_action", "standin"}, {"u_standin", "listresp"}});
        EXPECT_NE(csv_block(a).find(first), std::string::npos) << ::testing::PrintToString(a);
        // The stored response is found under the ttid the sale got when it was approved locally.
        // These requests name it u_ttid, while update and void above use ttid.
        a = t.call("standin getresp", {{"u_action", "standin"}, {"u_standin", "getresp"}, {"u_ttid", first}});
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        a = t.call("standin delresp", {{"u_action", "standin"}, {"u_standin", "delresp"}, {"u_ttid", first}});
        EXPECT_TRUE(ok(a)) << ::testing::PrintToString(a);
        EXPECT_EQ(d.one("SELECT COUNT(*) FROM stored_response_meta WHERE u_ttid = " + ttid_num(first)), "0");
    }

    /* ---- an Interac MAC merchant: MAC keys loaded, a MACed passthrough, a
     * sale's new keys loaded by the mini load ---- */
    {
        w.server().on("admin merchinfo cardparams",
                      reply_of("cardtype,emv,indcode,can_standin,mac_required\r\n"
                               "visa,CONTACT|CONTACTLESS,r,yes,\r\nmc,CONTACT|CONTACTLESS,r,yes,\r\n"
                               "interac,,r,,yes\r\n"));
        w.server().on("termload interackeys", reply_of("code=SUCCESS\ntpk=0123456789ABCDEF\ntak=FEDCBA9876543210"));
        // As above, the new card parameters and their MAC requirement take effect only when the
        // cached merchant data is pulled again.
        t.call("expirecached", {{"u_action", "expirecached"}});
        size_t n = t.received();
        kv     a = t.call_done("deviceload, Interac MAC merchant", {{"u_action", "deviceload"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Device loaded successfully") << ::testing::PrintToString(a);
        bool keys_asked = false;
        // This load was not forced, so the request for keys follows from the merchant's MAC
        // requirement.
        for (const auto &b : t.bodies_since(n, "termload"))
            keys_asked = keys_asked || body_field(b, "termload") == "interackeys";
        EXPECT_TRUE(keys_asked);

        // The pad MACs the request under the loaded key and verifies the
        // answer's MAC.
        srv.mac("FEDCBA9876543210");
        n = t.received();
        // The whole chain in one row: the server gives the text and sequence id, the pad MACs the
        // text, the sale carries the MAC and the id, and the pad verifies the MAC of the answer. A
        // MAC that did not verify would not leave the sale approved, so both AUTH and the absence
        // of a reversal are checked.
        a = t.call_done("passthroughmac",
                        {{"u_action", "passthroughmac"}, {"action", "sale"}, {"amount", "2.02"},
                         {"account", "4111111111111111"}, {"expdate", "1230"}},
                        pad);
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        EXPECT_EQ(t.bodies_since(n, "interacmac").size(), 1u);
        auto sales = t.bodies_since(n, "sale");
        ASSERT_EQ(sales.size(), 1u);
        EXPECT_EQ(body_field(sales[0], "sequenceid"), "77");
        EXPECT_FALSE(body_field(sales[0], "mac").empty());
        EXPECT_TRUE(t.bodies_since(n, "reversal").empty());

        // A sale whose approval brings new keys: the mini load hands them to
        // the pad and they become the pad's keys.
        srv.keys("1111222233334444", "5555666677778888");
        n = t.received();
        a = t.call_done("Interac MAC merchant's sale", {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "4.00"}},
                        pad);
        // Stops the delivery at once, so that the next approval does not bring keys as well.
        srv.keys("", "");
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);
        EXPECT_TRUE(t.bodies_since(n, "reversal").empty());
        // From here the server's answers carry a MAC under the new key. The next row can pass only
        // if the pad has really replaced its old key.
        srv.mac("5555666677778888");
        a = t.call_done("passthroughmac under the new key",
                        {{"u_action", "passthroughmac"}, {"action", "sale"}, {"amount", "2.02"},
                         {"account", "4111111111111111"}, {"expdate", "1230"}},
                        pad);
        EXPECT_EQ(get(a, "code"), "AUTH") << ::testing::PrintToString(a);

        // Keys the pad cannot take: the mini load fails and the approval is
        // reversed.
        srv.keys("0123456789ABCDEF0123456789ABCDEF", "FEDCBA9876543210FEDCBA9876543210");
        // The keys just set have 32 hex digits instead of the 16 of the earlier ones, and the pad
        // refuses them.
        n = t.received();
        a = t.call_done("Interac MAC merchant's sale, keys refused",
                        {{"u_action", "txnrequest"}, {"action", "sale"}, {"amount", "4.01"}}, pad);
        srv.keys("", "");
        // The server approved the sale, but the caller must see DENY, and the server must get one
        // reversal with the reason so that the cardholder is not charged.
        EXPECT_EQ(get(a, "code"), "DENY") << ::testing::PrintToString(a);
        const auto reversals = t.bodies_since(n, "reversal");
        ASSERT_EQ(reversals.size(), 1u) << ::testing::PrintToString(a);
        EXPECT_EQ(body_field(reversals[0], "reversal_reason"), "MACFAILURE");
    }

    /* ---- last, the self-service loop takes the pad over ---- */
    {
        // Uses call because the loop keeps running and would never be gone. It also keeps the pad,
        // so a row that needs the pad has to come before this one.
        kv a = t.call("standalone", {{"u_action", "standalone"}}, pad);
        EXPECT_EQ(get(a, "verbiage"), "Stand alone started") << ::testing::PrintToString(a);
        // Its menu on the pad.
        EXPECT_TRUE(e2e::wait_until(
            [&] {
                // The loop was only started, so the pad's messages are polled until its menu shows
                // up.
                for (const auto &m : t.pad().messages(35))
                    if (m.data.find("PURCHASE") != std::string::npos)
                        return true;
                return false;
            },
            60000));
    }

    // Every action of the vocabulary ran.
    std::vector<std::string> missing;
    // An action added to k_actions without a row of its own is reported here by name.
    for (const auto &x : k_actions)
        if (t.ran().count(x) == 0)
            missing.push_back(x);
    EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
    // Searched last, so that the logs and the database hold the traces of all the rows, including
    // the failed and reversed sales.
    EXPECT_TRUE(w.leaks().empty()) << ::testing::PrintToString(w.leaks());
}

TEST(ActionsE2E, EveryActionThroughTheRoad)
{
    // The library can be started once per process, and the watchdog ends its process with _exit. A
    // child process keeps both away from the test runner.
    in_child([] { run_table(); });
}

} // namespace
