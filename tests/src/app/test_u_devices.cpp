// The device registry: request locations, marks held by one request at a
// time, reap times on the loop clock, the results of asynchronous device
// calls, status texts, capability names, list reports and the GUI claim.
#include "app_sandbox.hpp"

#include "src/u_devices_int.hpp"
#include "src/u_flows.hpp"
#include "src/u_main_int.hpp"

#include <zorvane/devices.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_str.h>
#include <quarnix/io/m_event.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// A transaction of the request, on a loop that is not run (queued steps
// stay queued).
struct txn_holder {
    M_event_t *loop = M_event_create(0);
    u_txn_st  *txn  = nullptr;

    explicit txn_holder(const kv &request, const char *uid = nullptr)
    {
        M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
        for (const auto &p : request)
            M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        txn = u_txn_create(loop, d, nullptr);
        M_hash_dict_destroy(d);
        // An empty callback replaces the transaction's runner, so an event that reaches it does
        // not drive the state machine behind the test's back.
        txn->runner = [](M_event_t *, M_event_type_t, M_io_t *, void *) {};
        // Tests where two requests compete pass their own id here; without one, the transaction
        // keeps what u_txn_create gave it.
        if (uid != nullptr)
            txn->uid = M_strdup(uid);
    }
    ~txn_holder()
    {
        // The transaction was created on the loop, so it goes first, while the loop still exists.
        u_txn_destroy(txn);
        M_event_destroy(loop);
    }
    std::string verbiage() const
    {
        // A response without this entry reads as "", because building a std::string from a null
        // pointer is undefined.
        const char *v = M_hash_dict_get_direct(txn->response, "verbiage");
        return v != nullptr ? v : "";
    }
    std::string errorcode() const
    {
        const char *n = u_errcode_from_enum(txn->result);
        return n != nullptr ? n : "";
    }
};

// The caller owns the returned dictionary and must destroy it.
M_hash_dict_t *dict_of(const kv &m)
{
    M_hash_dict_t *d = M_hash_dict_create(8, 75, 0);
    for (const auto &p : m)
        M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
    return d;
}

} // namespace

// Sends a table of u_device and u_devicetype pairs through u_get_deivce_params, using a fresh
// transaction for each row, and compares the resulting device id or the refusal. The last checks
// make sure that parsing alone leaves no trace on disk or in the registry.
TEST(DeviceRegistry, RequestLocations)
{
    sandbox s;
    // A terminal the test owns, a regular file, a FIFO and a directory.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side of the pair can be opened only after grantpt and unlockpt, and it serves
    // as the one serial path in the table that must be accepted.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname may return a static buffer, so the name is copied into a string at once.
    const std::string pty  = ptsname(master);
    const std::string file = (s.root / "regular").string();
    const std::string fifo = (s.root / "fifo").string();
    // This path is deliberately not created here; after the loop the test checks that it still
    // does not exist.
    const std::string made = (s.root / "made-by-request").string();
    write_file(file, "x");
    // A plain blocking open of a FIFO for reading waits for a writer, so accepting this path could
    // hang instead of failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string path_rule  = "Invalid device specified: a serial port must be an existing terminal device";
    const std::string ip_rule    = "Invalid device specified: expected 'ipaddr:port' with a literal address and a "
                                   "port from 1 to 65535";
    const std::string type_rule  = "Invalid device type: Only 'HID:[serialnum]', 'SER:port', "
                                   "'MFI:protocol,[serialnum]', 'BT:mac,[uuid]', 'BLE:identifier', "
                                   "'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', "
                                   "'IPCLIENT:serialnum', 'SDK' is supported";
    const std::string together   = "Missing parameter: u_device and u_devicetype must be specified together";
    struct row {
        std::string device;     // "<none>": not given
        std::string devicetype; // "<none>": not given
        std::string uid;        // "" with errorcode set: refused; "" otherwise: no device
        std::string errorcode;
        std::string verbiage;
    };
    // Accepted ids have the form location:devicetype. "  hid:ABC123 " with INGENICO_RBA becomes
    // HID:ABC123:ingenico_rba: outer spaces go, the prefix is upper-cased and the type is written
    // in lower case. "USBxyz" becomes plain HID with the rest dropped. The "/dev/../dev/" row cuts
    // the first five characters, "/dev/", off the terminal's name and so names the same existing
    // terminal by another route, yet it is refused. For ports, 0 and 65536 sit just outside the
    // range on either side, and "80x" tests trailing characters.
    const row rows[] = {
        {"HID:", "ingenico_rba", "HID:ingenico_rba", "", ""},
        {"  hid:ABC123 ", "INGENICO_RBA", "HID:ABC123:ingenico_rba", "", ""},
        {"HID", "ingenico_rba", "HID:ingenico_rba", "", ""},
        {"USBxyz", "ingenico_rba", "HID:ingenico_rba", "", ""},
        {"sdk", "ingenico_rba", "SDK:ingenico_rba", "", ""},
        {"BLE:dev-1", "ingenico_rba", "BLE:dev-1:ingenico_rba", "", ""},
        {"BLESRV:180A", "ingenico_rba", "BLESRV:180A:ingenico_rba", "", ""},
        {"MFI:com.x,SN1", "ingenico_rba", "MFI:com.x,SN1:ingenico_rba", "", ""},
        {"IPCLIENT:SN9", "ingenico_rba", "IPCLIENT:SN9:ingenico_rba", "", ""},
        {"IP:127.0.0.1:12000", "ingenico_rba", "IP:127.0.0.1:12000:ingenico_rba", "", ""},
        {"TLS:[::1]:443", "ingenico_rba", "TLS:[::1]:443:ingenico_rba", "", ""},
        {("SER:" + pty), "ingenico_rba", "SER:" + pty + ":ingenico_rba", "", ""},
        {"<none>", "<none>", "", "", ""},
        {"SER:", "ingenico_rba", "", "INVALID_PARAM", "Invalid device specified: Missing path component"},
        {"BLE:  ", "ingenico_rba", "", "INVALID_PARAM", "Invalid device specified: Missing path component"},
        {"SER:/dev/null", "ingenico_rba", "", "INVALID_PARAM", path_rule},
        {("SER:" + file), "ingenico_rba", "", "INVALID_PARAM", path_rule},
        {("SER:" + fifo), "ingenico_rba", "", "INVALID_PARAM", path_rule},
        {("SER:" + s.root.string()), "ingenico_rba", "", "INVALID_PARAM", path_rule},
        {("SER:" + made), "ingenico_rba", "", "INVALID_PARAM", path_rule},
        {("SER:/dev/../dev/" + pty.substr(5)), "ingenico_rba", "", "INVALID_PARAM", path_rule},
        {"SER:ttyS0", "ingenico_rba", "", "INVALID_PARAM", path_rule},
        {"IP:example.com:80", "ingenico_rba", "", "INVALID_PARAM", ip_rule},
        {"IP:127.0.0.1:0", "ingenico_rba", "", "INVALID_PARAM", ip_rule},
        {"IP:127.0.0.1:65536", "ingenico_rba", "", "INVALID_PARAM", ip_rule},
        {"IP:127.0.0.1:80x", "ingenico_rba", "", "INVALID_PARAM", ip_rule},
        {"TLS:10.0.0.1", "ingenico_rba", "", "INVALID_PARAM", ip_rule},
        {"TLS:/etc/passwd:1", "ingenico_rba", "", "INVALID_PARAM", ip_rule},
        {"XYZ:1", "ingenico_rba", "", "INVALID_PARAM", type_rule},
        {"HID:", "no_such_type", "", "INVALID_USE", "Unknown u_devicetype"},
        {"HID:", "<none>", "", "MISSING_PARAM", together},
        {"<none>", "ingenico_rba", "", "MISSING_PARAM", together},
    };
    for (const auto &r : rows) {
        kv req{{"u_action", "deviceinfo"}};
        if (r.device != "<none>")
            req["u_device"] = r.device;
        if (r.devicetype != "<none>")
            req["u_devicetype"] = r.devicetype;
        // A new transaction for each row keeps an error code or verbiage from one row out of the
        // next.
        txn_holder h(req);
        int        type = -1;
        // Both pointers start as null so that the frees at the end of the loop body are harmless
        // when a refused request sets neither.
        char      *path = nullptr;
        uint32_t   conn = 0;
        char      *uid  = nullptr;
        const bool ok   = u_get_deivce_params(h.txn, &type, &path, &conn, &uid);
        const std::string &where = r.device;
        // Success does not imply a device: the row with neither parameter returns true and leaves
        // uid null.
        EXPECT_EQ(ok, r.errorcode.empty()) << where;
        // Null is mapped to "", so a refusal and a request without a device look alike here; the
        // check of ok above separates them.
        EXPECT_EQ(std::string(uid != nullptr ? uid : ""), r.uid) << where;
        if (!r.errorcode.empty()) {
            EXPECT_EQ(h.errorcode(), r.errorcode) << where;
            EXPECT_EQ(h.verbiage(), r.verbiage) << where;
        }
        M_free(path);
        M_free(uid);
    }
    // Nothing was created, and the registry holds nothing.
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(u_devices_count(), 0u);
    // Building an id does not involve the terminal check that requests go through: the path is a
    // fixed name that need not exist on the test machine. The connection value 0x2 gives the SER
    // prefix.
    char *uid = u_get_device_uid(0x2, "/dev/ttyUSB0", QX_dev_type_from_string("ingenico_rba"));
    EXPECT_STREQ(uid, "SER:/dev/ttyUSB0:ingenico_rba");
    M_free(uid);
    // The master stays open until all rows have run, since the terminal goes away with it and the
    // accepted SER row needs it to exist.
    close(master);
}

// Follows one device id through marking, refusal of a second request, setting and clearing the
// reap time, and release. The registry count is checked along the way to show when an entry
// exists.
TEST(DeviceRegistry, MarksAndReapTimes)
{
    // With the test clock, time moves only when the test advances it, so reap times can be
    // compared exactly rather than within a tolerance.
    M_event_testclock_enable();
    const char *dev = "SER:/dev/ttyUSB0:ingenico_rba";
    EXPECT_TRUE(u_devices_inuse_mark(dev, "U1", false));
    EXPECT_TRUE(u_devices_inuse_mark(dev, "U1", false)); // the same request again
    EXPECT_FALSE(u_devices_inuse_mark(dev, "U2", false));
    // Passing true as the last argument does not take the device away from U1 either.
    EXPECT_FALSE(u_devices_inuse_mark(dev, "U2", true));
    char holder[64];
    EXPECT_TRUE(u_devices_get_tran_uid(dev, holder, sizeof(holder)));
    EXPECT_STREQ(holder, "U1");
    // Lookups of other ids make no entries.
    for (const char *other : {"HID:a:x", "HID:b:x", "BLE:c:x"}) {
        EXPECT_FALSE(u_devices_get_tran_uid(other, holder, sizeof(holder)));
        EXPECT_EQ(u_devices_get_reap_time(other), 0u);
        // The calls that change state are included on purpose: updating, clearing or unmarking an
        // unknown id must not add an entry, which the count of 1 after the loop confirms.
        u_devices_update_reap_time(other);
        u_devices_clear_reap_time(other);
        u_devices_inuse_unmark(other);
    }
    EXPECT_EQ(u_devices_count(), 1u);
    // Reap time: 900 s ahead on the loop clock.
    const uint64_t now = M_event_testclock_now_ms();
    u_devices_update_reap_time(dev);
    EXPECT_EQ(u_devices_get_reap_time(dev), now + 900000);
    M_event_testclock_advance(1000);
    u_devices_update_reap_time(dev);
    EXPECT_EQ(u_devices_get_reap_time(dev), now + 901000);
    u_devices_clear_reap_time(dev);
    // Zero means that no reap time is set, the same answer as for an unknown id.
    EXPECT_EQ(u_devices_get_reap_time(dev), 0u);
    // Empty ids do nothing.
    EXPECT_FALSE(u_devices_inuse_mark("", "U1", false));
    EXPECT_FALSE(u_devices_inuse_mark(nullptr, "U1", false));
    // Released: the entry holds nothing any more and leaves the registry.
    u_devices_inuse_unmark(dev);
    // U1 marked the device twice but one unmark released it, so marks are not counted. The reap
    // time was cleared beforehand, which leaves the entry with nothing to keep it.
    EXPECT_FALSE(u_devices_get_tran_uid(dev, holder, sizeof(holder)));
    EXPECT_EQ(u_devices_count(), 0u);
    EXPECT_TRUE(u_devices_inuse_mark(dev, "U2", false));
    u_devices_inuse_unmark(dev);
    // The clock switch is global, so it is turned off again for the tests that follow in this
    // process.
    M_event_testclock_disable();
}

// Eight threads compete for one device, 200 attempts each, and the test checks that no two of them
// hold it at once.
TEST(DeviceRegistry, OneHolderAmongRacingRequests)
{
    const char      *dev = "IP:127.0.0.1:12000:ingenico_rba";
    // Counts current holders, not total wins, so its value must be 0 or 1 at each moment.
    std::atomic<int> won{0};
    std::vector<std::thread> t;
    for (int i = 0; i < 8; i++) {
        // i is captured by value because the loop changes it while threads run; the other captures
        // are references to locals that outlive the threads thanks to the joins below.
        t.emplace_back([&, i] {
            const std::string uid = "R" + std::to_string(i);
            for (int n = 0; n < 200; n++) {
                if (u_devices_inuse_mark(dev, uid.c_str(), true)) {
                    won++;
                    char holder[16];
                    EXPECT_TRUE(u_devices_get_tran_uid(dev, holder, sizeof(holder)));
                    EXPECT_EQ(uid, holder);
                    // The count drops before the mark is released. In the other order, the next
                    // winner could raise it to 2 while this thread still counted, and the check
                    // would fail without any real overlap.
                    won--;
                    u_devices_inuse_unmark(dev);
                }
                // Losing threads check as well, so an overlap can be noticed from outside the two
                // holders.
                EXPECT_LE(won.load(), 1);
            }
        });
    }
    for (auto &th : t)
        th.join();
    EXPECT_EQ(u_devices_count(), 0u);
}

// Follows a device result from its arrival in u_devices_event_done, through the wait, to
// u_devices_get_res, which takes it off the transaction.
TEST(DeviceCall, EachResultIsTakenOnce)
{
    txn_holder h(kv{{"u_action", "deviceinfo"}});
    // An unconsumed result is replaced (the first dictionary is freed).
    M_hash_dict_t *first  = dict_of({{"a", "1"}});
    M_hash_dict_t *second = dict_of({{"b", "2"}, {"error", "declined by card"}});
    u_devices_event_done(QX_RESULT_SUCCESS, first, h.txn);
    u_devices_event_done(QX_RESULT_DECLINE, second, h.txn);
    // The test destroys its own dictionaries before reading the result, so what the transaction
    // stored must not depend on them.
    M_hash_dict_destroy(first);
    M_hash_dict_destroy(second);
    // The wait only reports that a result is pending; it does not consume it, as the next call
    // still receives it.
    EXPECT_EQ(u_devices_wait_for_device(h.txn), M_STATE_MACHINE_STATUS_NEXT);
    M_hash_dict_t *got = nullptr;
    EXPECT_EQ(u_devices_get_res(h.txn, &got), QX_RESULT_DECLINE);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(M_hash_dict_get_direct(got, "b"), "2");
    EXPECT_EQ(M_hash_dict_get_direct(got, "a"), nullptr);
    // An "error" entry in the dictionary takes precedence over the general text for the result
    // code.
    EXPECT_STREQ(u_devices_error(got, QX_RESULT_DECLINE), "declined by card");
    // u_devices_get_res handed this dictionary over, so releasing it is the caller's job.
    M_hash_dict_destroy(got);
    // Taken: the next look finds nothing, and the wait waits.
    EXPECT_EQ(u_devices_get_res(h.txn, &got), QX_RESULT_NONE);
    // got still held the address of the destroyed dictionary, so this shows that the call resets
    // the pointer when there is no result.
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(u_devices_wait_for_device(h.txn), M_STATE_MACHINE_STATUS_WAIT);
    EXPECT_EQ(h.txn->waiting_device, 1);
    // Without a dictionary pointer the stored dictionary is dropped.
    u_devices_event_done(QX_RESULT_TIMEOUT, nullptr, h.txn);
    EXPECT_EQ(u_devices_get_res(h.txn, nullptr), QX_RESULT_TIMEOUT);
    // Without a dictionary the text comes from the result code, and for QX_RESULT_NONE it is the
    // plain word "Error".
    EXPECT_STREQ(u_devices_error(nullptr, QX_RESULT_TIMEOUT), QX_result_to_str(QX_RESULT_TIMEOUT));
    EXPECT_STREQ(u_devices_error(nullptr, QX_RESULT_NONE), "Error");
}

namespace {

// Shared data of the small state machine below: the wait state reads the transaction, while the
// use and cleanup states record which of them ran and why.
struct cancel_run {
    u_txn_st   *txn;
    bool        processed = false;
    uint32_t    cleanup_reason = 0;
};

// Runs the real wait function as a state, so its handling of a cancelled transaction is tested
// inside a machine and not by a direct call.
M_state_machine_status_t st_wait(void *data, uint64_t *)
{
    return u_devices_wait_for_device(static_cast<cancel_run *>(data)->txn);
}

M_state_machine_status_t st_use(void *data, uint64_t *)
{
    static_cast<cancel_run *>(data)->processed = true;
    return M_STATE_MACHINE_STATUS_NEXT;
}

// Keeps the reason so that the test can tell a cancel from other ways of leaving the wait state.
M_state_machine_status_t st_cleanup(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    static_cast<cancel_run *>(data)->cleanup_reason = static_cast<uint32_t>(reason);
    return M_STATE_MACHINE_STATUS_DONE;
}

} // namespace

// A device result and a cancel are both pending when the machine runs again. The pass without
// cancel is the control: it shows that the same result would otherwise reach the use state.
TEST(DeviceCall, ResultArrivingDuringCancelIsDiscarded)
{
    for (bool cancel : {false, true}) {
        txn_holder h(kv{{"u_action", "txnrequest"}});
        cancel_run run{h.txn};
        M_state_machine_t *sm = M_state_machine_create(0, "device call", M_STATE_MACHINE_NONE);
        M_state_machine_cleanup_t *cl = M_state_machine_cleanup_create(0, "device call cleanup",
                                                                       M_STATE_MACHINE_NONE);
        M_state_machine_cleanup_insert_state(cl, 1, 0, "cleanup", st_cleanup, nullptr, nullptr);
        // The cleanup belongs to the wait state alone, so it runs when the machine is cancelled
        // there, before the use state is entered.
        M_state_machine_insert_state(sm, 1, 0, "wait", st_wait, cl, nullptr);
        M_state_machine_insert_state(sm, 2, 0, "use", st_use, nullptr, nullptr);
        M_state_machine_cleanup_destroy(cl);
        // The wait function receives only the transaction, so this field is what connects it to
        // the running machine.
        h.txn->sm = sm;
        // The first run has no result yet and must stop in the wait state, so that what follows
        // arrives during the wait and not before it.
        EXPECT_EQ(M_state_machine_run(sm, &run), M_STATE_MACHINE_STATUS_WAIT);
        M_hash_dict_t *d = dict_of({{"card", "data"}});
        u_devices_event_done(QX_RESULT_SUCCESS, d, h.txn);
        M_hash_dict_destroy(d);
        if (cancel)
            h.txn->cancel_reason = 1;
        // Without cancel the machine moves from wait to use and processed becomes true. With
        // cancel_reason set it goes to the cleanup instead, and processed stays false.
        M_state_machine_run(sm, &run);
        EXPECT_EQ(run.processed, !cancel) << cancel;
        if (cancel) {
            EXPECT_EQ(run.cleanup_reason, static_cast<uint32_t>(M_STATE_MACHINE_CLEANUP_REASON_CANCEL));
            // The result must be gone from the transaction too, otherwise a later wait could take
            // it for the answer to another device call.
            EXPECT_EQ(h.txn->dev_result, QX_RESULT_NONE);
            EXPECT_EQ(h.txn->dev_result_dict, nullptr);
        }
    }
}

// Checks how status numbers from the device layer become transaction statuses. One transaction
// serves all rows, so 5 coming after CARD_T also shows that the old status is replaced by WORKING
// and not kept.
TEST(DeviceCall, StatusNumbersAndTexts)
{
    const std::pair<int, const char *> rows[] = {{1, "PIN"},      {2, "REMOVECARD"}, {9, "CARD_IST"},
                                                 {13, "CARD_IST"}, {14, "CARD_IT"},    {15, "CARD_IS"},
                                                 {16, "CARD_ST"},  {17, "CARD_I"},     {18, "CARD_S"},
                                                 {19, "CARD_T"},   {5, "WORKING"},     {0, "WORKING"}};
    txn_holder h(kv{{"u_action", "txnrequest"}});
    for (const auto &r : rows) {
        u_devices_update_status(r.first, h.txn);
        // Status 0 is read as WORKING here without asking u_status_from_enum for a name.
        const char *name = h.txn->status == 0 ? "WORKING" : u_status_from_enum(h.txn->status);
        EXPECT_STREQ(name, r.second) << r.first;
        const char *text = QX_status_to_str(0, r.first);
        // Numbers without a library text are skipped, as there is nothing to compare the stored
        // text with.
        if (!M_str_isempty(text)) {
            EXPECT_STREQ(h.txn->status_text, text) << r.first;
        }
    }
    u_devices_external_select("{\"items\":[]}", h.txn);
    EXPECT_STREQ(h.txn->extsel_text, "{\"items\":[]}");
}

// Checks the translations between a request's words and the device layer's numbers: capability
// bits, input types and tab operations.
TEST(DeviceCall, TransactionInDeviceTerms)
{
    // Names follow their own order, not bit order: 0x5 sets bits 0x1 and 0x4 and gives EMV|MSR,
    // while 0x7 adds 0x2 and its TAP comes last. 0x2000 and 0x4000 share one name, and no bits
    // give an empty string, not null.
    const std::pair<uint32_t, const char *> caps[] = {
        {0, ""},
        {0x2000, "AMOUNTPROMPT"},
        {0x4000, "AMOUNTPROMPT"},
        {0x5, "EMV|MSR"},
        {0x7, "EMV|MSR|TAP"},
        {0x80 | 0x200 | 0x20000, "PIN|SIGNATURE|LIST"},
        {0x4000000 | 0x2000000 | 0x200000, "CASHDRAWER|BARCODEREAD|REBOOT"},
    };
    for (const auto &c : caps) {
        char *s = u_caps_to_str(c.first);
        EXPECT_STREQ(s, c.second) << std::hex << c.first;
        M_free(s);
    }
    // Names match regardless of case, as INVOICENUM shows; an unknown or empty name gives 0.
    const std::pair<const char *, int> inputs[] = {{"phonenum", 1}, {"INVOICENUM", 2}, {"zip", 3},
                                                   {"amount", 4},   {"email", 7},      {"other", 0}, {"", 0}};
    for (const auto &i : inputs) {
        txn_holder h({{"u_action", "reqinput"}, {"u_inputtype", i.first}});
        EXPECT_EQ(u_get_inputtype(h.txn), i.second) << i.first;
    }
    txn_holder open({{"u_action", "tab"}, {"u_tab", "open"}});
    // The transaction type depends on u_tab as well as u_action: the same "tab" action gives 10
    // for open and 1 for close.
    EXPECT_EQ(u_get_trantype(open.txn), 10u);
    txn_holder close({{"u_action", "tab"}, {"u_tab", "close"}});
    EXPECT_EQ(u_get_trantype(close.txn), 1u);
}

// The device lists must return their header row even when there is nothing to list, so a caller
// can parse the answer the same way in both cases.
TEST(DeviceRegistry, EmptyReportsAreTheirHeaderRow)
{
    struct row {
        char *(*report)();
        const char *header;
    };
    // Compared as whole strings, so one listed device or a changed line ending fails the row.
    const row rows[] = {
        {u_hidlist, "devicetype,manufacturer,model,product,serialnum,path\r\n"},
        {u_btlist, "name,mac,uuid\r\n"},
        {u_blelist, "devicetype,name,identifier\r\n"},
        {u_blesrvlist, "devicetype,name,service\r\n"},
        {u_mfilist, "devicetype,name,protocol,serialnum,manufacturer,model number,firmware revision,"
                    "hardwre revision\r\n"},
    };
    for (const auto &r : rows) {
        char *csv = r.report();
        EXPECT_STREQ(csv, r.header);
        M_free(csv);
    }
    char             *types = u_devicetypes();
    // Copied into a string so the report can be released before the checks, which still print it
    // on failure.
    const std::string t     = types;
    M_free(types);
    // rfind with position 0 can match only at the very start, which makes this a test that the
    // report begins with the header. Unlike the lists above, this one has rows without a device
    // attached.
    EXPECT_EQ(t.rfind("devicetype,manufacturer,model,connectivity,functionality\r\n", 0), 0u) << t;
    EXPECT_NE(t.find("ingenico_rba,"), std::string::npos) << t;
}

// The GUI is claimed under one id for the whole system, so two requests compete for it as they
// would for a device. The second half repeats the claim with a home directory in which no
// identifier can be kept.
TEST(DeviceRegistry, GuiClaim)
{
    sandbox s;
    u_devices_init();
    ASSERT_NE(u_get_gui_id(), nullptr);
    char *sys = M_platform_id(nullptr);
    EXPECT_STREQ(u_get_gui_id(), sys);
    M_free(sys);
    // Different ids are what make these two distinct requests to the registry.
    txn_holder a({{"u_action", "reqinput"}}, "A");
    txn_holder b({{"u_action", "reqinput"}}, "B");
    EXPECT_TRUE(u_devices_inuse_mark_gui(a.txn));
    // Claiming again from the same transaction succeeds, as with an ordinary device mark.
    EXPECT_TRUE(u_devices_inuse_mark_gui(a.txn));
    EXPECT_FALSE(u_devices_inuse_mark_gui(b.txn));
    // The release takes no transaction, so it frees the claim whoever holds it; callers must be
    // sure that it is theirs.
    u_devices_inuse_unmark_gui();
    EXPECT_TRUE(u_devices_inuse_mark_gui(b.txn));
    u_devices_inuse_unmark_gui();
    EXPECT_EQ(u_devices_count(), 0u);

    // No identifier: no System ID and no GUI claim.
    write_file(s.root / "filehome" / "Library", "not a directory");
    setenv("HOME", (s.root / "filehome").c_str(), 1);
    // Initialising again makes the registry determine the identifier under the new HOME; the value
    // from the first call must not survive.
    u_devices_init();
    EXPECT_EQ(u_get_gui_id(), nullptr);
    // The GUI was released above, so this refusal comes from the lack of an identifier and not
    // from another holder.
    EXPECT_FALSE(u_devices_inuse_mark_gui(a.txn));
    u_devices_deinit();
}
