// Public device operations against an open handle of a registered type over
// loopback TCP: every call reaches its driver slot with its arguments under
// its logged name; the checks made at once and on the loop.
#include "devices/lib/support_life.hpp"
#include "sim/dev_peer.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using life::handle;
using stub::answer;
using stub::recorder;

namespace {

// Runs the public device calls on an open handle whose driver slots are replaced by recording
// functions, then compares the immediate return value, the result given to the callback and the
// arguments the slot received. A test makes an open_device, issues a call with a recorder, waits
// for the answer and drains the notes with take_args. The notes are global because the slot
// functions capture nothing, and this mutex guards them because slots run on the loop while the
// test thread reads. Notes have to be drained between calls, or one call's arguments would be
// counted for the next.
std::mutex               g_mu;
// An entry is the slot's number, then a colon and its arguments if it has any, as in "19:5,1". The
// numbers are those the stub driver uses for its own slots and machines, so both kinds of record
// can be compared with the same expected text.
std::vector<std::string> g_args;

void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_args.push_back(s);
}
// Copies and clears under one lock, so a note made meanwhile is either returned now or kept for
// the next call, not lost between the two steps.
std::vector<std::string> take_args()
{
    std::lock_guard<std::mutex> g(g_mu);
    auto v = g_args;
    g_args.clear();
    return v;
}
// Null gets its own text so that it can be told from an empty string:
// "27:,0123456789ABCDEF,(null)" has an empty first key and a null third one.
std::string s(const char *p)
{
    return p == nullptr ? "(null)" : p;
}
// Takes unsigned values, and bools come out as 0 or 1. Signed arguments such as the payment
// timeout go to std::to_string directly, since a negative one would turn into a huge number here.
std::string n(uint64_t v)
{
    return std::to_string(v);
}

// The argument slots record what they get and succeed without a machine.
void fill_arg_slots(QX_dev_funcs_t &f)
{
    // Returns the capability bits themselves, not a result code. 0x12345678 is 305419896 in
    // decimal, the text the "device capabilities" row looks for in its answer.
    f.capabilities  = [](QX_dev_t *) -> uint32_t { note("0"); return 0x12345678u; };
    f.payment_begin = [](QX_dev_t *, uint32_t t, uint64_t a, uint32_t i) {
        note("12:" + n(t) + "," + n(a) + "," + n(i));
        return QX_RESULT_SUCCESS;
    };
    f.payment_start = [](QX_dev_t *, uint32_t t, uint64_t a, bool q, uint32_t i, int64_t to) {
        note("13:" + n(t) + "," + n(a) + "," + n(q) + "," + n(i) + "," + std::to_string(to));
        return QX_RESULT_SUCCESS;
    };
    f.payment_continue = [](QX_dev_t *, uint64_t a, bool d) {
        note("15:" + n(a) + "," + n(d));
        return QX_RESULT_SUCCESS;
    };
    // The flag is worked out by the framework, not passed by the caller: "8A023030" arrives with
    // 0, while an empty string arrives as "8A025A33" with 1.
    f.payment_complete = [](QX_dev_t *, const char *icc, bool off) {
        note("16:" + s(icc) + "," + n(off));
        return QX_RESULT_SUCCESS;
    };
    f.keyed = [](QX_dev_t *, uint32_t t, uint64_t a, uint32_t v) {
        note("18:" + n(t) + "," + n(a) + "," + n(v));
        return QX_RESULT_SUCCESS;
    };
    f.pin = [](QX_dev_t *, const char *acct, uint32_t t) {
        note("19:" + s(acct) + "," + n(t));
        return QX_RESULT_SUCCESS;
    };
    f.input     = [](QX_dev_t *, uint32_t t) { note("21:" + n(t)); return QX_RESULT_SUCCESS; };
    f.cardclass = [](QX_dev_t *, uint32_t c) { note("22:" + n(c)); return QX_RESULT_SUCCESS; };
    // Writes the preset list in brackets with bars between the amounts, then the flag that says
    // whether another amount may be entered, as in "23:1,1,1000,[5|10|15|20],1".
    f.select_amount = [](QX_dev_t *, uint32_t k, uint32_t t, uint64_t a, const M_list_u64_t *p, bool o) {
        std::string l;
        for (size_t i = 0; i < M_list_u64_len(p); i++)
            l += (i ? "|" : "") + n(M_list_u64_at(p, i));
        note("23:" + n(k) + "," + n(t) + "," + n(a) + ",[" + l + "]," + n(o));
        return QX_RESULT_SUCCESS;
    };
    f.select_from_list = [](QX_dev_t *, const char *title, const M_list_str_t *items) {
        // Records just the number of items, which is enough to show that an empty item is not
        // dropped on the way.
        note("24:" + s(title) + "," + n(M_list_str_len(items)));
        return QX_RESULT_SUCCESS;
    };
    f.confirm = [](QX_dev_t *, const char *m, const char *lm, uint32_t t, uint64_t a) {
        note("25:" + s(m) + "," + s(lm) + "," + n(t) + "," + n(a));
        return QX_RESULT_SUCCESS;
    };
    f.load_e2e_keys = [](QX_dev_t *, const char *p, bool r) {
        note("26:" + s(p) + "," + n(r));
        return QX_RESULT_SUCCESS;
    };
    f.load_ms_keys = [](QX_dev_t *, const char *p, const char *m, const char *d) {
        note("27:" + s(p) + "," + s(m) + "," + s(d));
        return QX_RESULT_SUCCESS;
    };
    f.macgen = [](QX_dev_t *, const char *k, const char *d, bool e) {
        note("28:" + s(k) + "," + s(d) + "," + n(e));
        return QX_RESULT_SUCCESS;
    };
    f.macverify = [](QX_dev_t *, const char *k, const char *d, const char *m) {
        note("30:" + s(k) + "," + s(d) + "," + s(m));
        return QX_RESULT_SUCCESS;
    };
    f.display_string   = [](QX_dev_t *, const char *t) { note("31:" + s(t)); return QX_RESULT_SUCCESS; };
    f.display_approval = [](QX_dev_t *, uint32_t c) { note("32:" + n(c)); return QX_RESULT_SUCCESS; };
    f.upload_file      = [](QX_dev_t *, const unsigned char *d, size_t l, const char *nm) {
        // The data comes with a length and need not end in a zero byte, so the string is built
        // from pointer and length.
        note("33:" + std::string(reinterpret_cast<const char *>(d), l) + "," + s(nm));
        return QX_RESULT_SUCCESS;
    };
    f.print = [](QX_dev_t *, const unsigned char *d, size_t l) {
        note("34:" + std::string(reinterpret_cast<const char *>(d), l));
        return QX_RESULT_SUCCESS;
    };
    // The time differs on every run, so the slot reduces it to a fixed word: a value above
    // 1700000000 gives "38:now", anything else "38:bad".
    f.set_datetime    = [](QX_dev_t *, int64_t ts) { note(ts > 1700000000 ? "38:now" : "38:bad"); return QX_RESULT_SUCCESS; };
    f.load            = [](QX_dev_t *, bool full) { note("40:" + n(full)); return QX_RESULT_SUCCESS; };
    f.cashdrawer_open = [](QX_dev_t *) { note("46"); return QX_RESULT_SUCCESS; };
    // Fails on purpose, so that the pole test can tell the driver's own result from a success made
    // up by the framework.
    f.update_pole     = [](QX_dev_t *, const char *t) { note("44:" + s(t)); return QX_RESULT_DEVICE_ERROR; };
}

// An open handle of the UPP type with the argument slots filled and a tip
// list configured.
struct open_device {
    std::unique_ptr<sim::dev_peer> peer;
    std::unique_ptr<handle>        h;

    // Brings the device to the open state in a fixed order: peer running, handle built from the
    // load, slots replaced, then the open, which must have been answered before a test makes its
    // first call.
    open_device()
    {
        auto        link = sim::link_tcp();
        // The port has to be read here, because the link is moved into the peer on the next line.
        std::string loc  = "127.0.0.1:" + std::to_string(link->port());
        peer             = std::make_unique<sim::dev_peer>(std::move(link));
        peer->start();
        QX_load_t *load = QX_load_create();
        // Mixes amounts with "x" and "o" and has more than six fields. The select amount row then
        // sees 5, 10, 15 and 20 with the other flag set. Cash back is left unset, which the loop
        // checks rely on.
        QX_load_set_configfield(load, QX_LOAD_CONFIG_TIPPERCENT, "5|10|x|15|o|20|25|30");
        h = std::make_unique<handle>(QX_CONN_IP, 2, loc, load);
        // The load still belongs to this constructor once the handle is made, and it is released
        // before the open.
        QX_load_destroy(load);
        fill_arg_slots(h->dev->funcs);
        recorder o;
        EXPECT_EQ(QX_open(h->dev, recorder::cb, &o, nullptr, 0), QX_RESULT_SUCCESS);
        EXPECT_TRUE(o.wait(1));
        // Throws away whatever the open itself noted, so that a test starts with an empty record.
        take_args();
    }
    // The handle goes first, while its peer is still running; the peer is stopped after that.
    ~open_device()
    {
        h.reset();
        peer->stop();
    }
    QX_dev_t *dev() { return h->dev; }
};

// Gives a fixed text when the answer has no "error" entry, so that success rows can state that
// expectation in the same column as failures.
std::string err_of(const answer &a)
{
    auto it = a.dict.find("error");
    return it == a.dict.end() ? std::string("<none>") : it->second;
}

using call_fn = std::function<QX_result_t(QX_dev_t *, recorder &)>;

// Expands to two arguments, the callback and its context, and needs a recorder named r in scope.
// The payment calls take further callbacks between those two, so their rows spell the arguments
// out.
#define CB recorder::cb, &r

// Sends one call per row through the same open device and checks four things: the result, the slot
// reached, the arguments it got and the name in the log.
TEST(QxOps, EveryCallReachesItsSlotUnderItsName)
{
    std::string path = testing::TempDir() + "qx_ops_upload.bin";
    // The temporary stream closes at the end of this statement, so the four bytes are in the file
    // before the upload row reads it.
    std::ofstream(path) << "FILE";
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(items, "Coffee");
    // The empty item counts: the slot must report 3 items. That row also passes a null title,
    // which reaches the slot as "SELECT ITEM".
    M_list_str_insert(items, "");
    M_list_str_insert(items, "Tea");
    const unsigned char bytes[] = {'D', 'A', 'T', 'A'};
    struct row {
        const char *logged;
        call_fn     call;
        // A plain number such as "14" stands for a slot the stub records itself. "needs reboot"
        // expects an empty text, as that call is answered without a recorded slot.
        const char *args; // what the slot got
    } rows[] = {
        {"payment begin", [](QX_dev_t *d, recorder &r) { return QX_dev_payment_begin(d, 1, 250, 3, recorder::cb, nullptr, nullptr, &r); }, "12:1,250,3"},
        {"payment start", [](QX_dev_t *d, recorder &r) { return QX_dev_payment_start(d, 2, 99, false, 7, 30000, recorder::cb, nullptr, nullptr, &r); }, "13:2,99,0,7,30000"},
        {"payment start cancel", [](QX_dev_t *d, recorder &r) { return QX_dev_payment_start_cancel(d, CB); }, "14"},
        {"payment continue", [](QX_dev_t *d, recorder &r) { return QX_dev_payment_continue(d, 500, true, recorder::cb, nullptr, nullptr, &r); }, "15:500,1"},
        {"payment complete", [](QX_dev_t *d, recorder &r) { return QX_dev_payment_complete(d, "8A023030", recorder::cb, nullptr, &r); }, "16:8A023030,0"},
        {"nonfinancial swipe", [](QX_dev_t *d, recorder &r) { return QX_dev_nonfinancial_swipe(d, CB); }, "17"},
        {"keyed", [](QX_dev_t *d, recorder &r) { return QX_dev_keyed(d, 1, 100, 6, CB); }, "18:1,100,6"},
        {"pin", [](QX_dev_t *d, recorder &r) { return QX_dev_pin(d, "4111111111111111", 2, CB); }, "19:4111111111111111,2"},
        {"signature", [](QX_dev_t *d, recorder &r) { return QX_dev_signature(d, CB); }, "20"},
        {"input", [](QX_dev_t *d, recorder &r) { return QX_dev_input(d, 3, CB); }, "21:3"},
        {"card class", [](QX_dev_t *d, recorder &r) { return QX_dev_cardclass(d, 0x3, CB); }, "22:3"},
        {"select amount", [](QX_dev_t *d, recorder &r) { return QX_dev_select_amount(d, 1, 1, 1000, CB); }, "23:1,1,1000,[5|10|15|20],1"},
        {"select list", [&](QX_dev_t *d, recorder &r) { return QX_dev_select_from_list(d, nullptr, items, CB); }, "24:SELECT ITEM,3"},
        {"confirm", [](QX_dev_t *d, recorder &r) { return QX_dev_confirm(d, "OK?", "", 1, 5, CB); }, "25:OK?,,1,5"},
        {"e2e load", [](QX_dev_t *d, recorder &r) { return QX_dev_load_e2e_keys(d, "PKG", true, CB); }, "26:PKG,1"},
        {"master/session key load", [](QX_dev_t *d, recorder &r) { return QX_dev_load_ms_keys(d, "", "0123456789ABCDEF", "DK", CB); }, "27:,0123456789ABCDEF,DK"},
        {"MAC generate", [](QX_dev_t *d, recorder &r) { return QX_dev_macgen(d, "K", "MD", true, CB); }, "28:K,MD,1"},
        {"MAC verify", [](QX_dev_t *d, recorder &r) { return QX_dev_macverify(d, "0123456789ABCDEF", "MD", "M", CB); }, "30:0123456789ABCDEF,MD,M"},
        {"display string", [](QX_dev_t *d, recorder &r) { return QX_dev_display_string(d, "Hello", CB); }, "31:Hello"},
        {"display string", [](QX_dev_t *d, recorder &r) { return QX_dev_display_message(d, 94, CB); }, "31:SELECT ITEM"},
        {"display approval", [](QX_dev_t *d, recorder &r) { return QX_dev_display_approval(d, 0x2, CB); }, "32:2"},
        {"upload file", [&](QX_dev_t *d, recorder &r) { return QX_dev_upload_file(d, path.c_str(), "f.bin", CB); }, "33:FILE,f.bin"},
        {"upload file data", [&](QX_dev_t *d, recorder &r) { return QX_dev_upload_file_data(d, bytes, 4, "g.bin", CB); }, "33:DATA,g.bin"},
        {"print", [&](QX_dev_t *d, recorder &r) { return QX_dev_print(d, bytes, 4, CB); }, "34:DATA"},
        {"device info", [](QX_dev_t *d, recorder &r) { return QX_dev_info(d, CB); }, "35"},
        {"condition", [](QX_dev_t *d, recorder &r) { return QX_dev_condition(d, CB); }, "36"},
        {"loas", [](QX_dev_t *d, recorder &r) { return QX_dev_loas(d, CB); }, "37"},
        {"Set datetime", [](QX_dev_t *d, recorder &r) { return QX_dev_set_datetime(d, CB); }, "38:now"},
        {"get device load identifier", [](QX_dev_t *d, recorder &r) { return QX_dev_get_loadidentifier(d, CB); }, "39"},
        {"device load", [](QX_dev_t *d, recorder &r) { return QX_dev_load(d, true, CB); }, "40:1"},
        {"get credentials", [](QX_dev_t *d, recorder &r) { return QX_dev_get_credentials(d, CB); }, "41"},
        {"remove card", [](QX_dev_t *d, recorder &r) { return QX_dev_remove_card(d, CB); }, "42"},
        {"Clear state", [](QX_dev_t *d, recorder &r) { return QX_dev_reset_state(d, CB); }, "43"},
        {"read barcode", [](QX_dev_t *d, recorder &r) { return QX_dev_read_barcode(d, CB); }, "45"},
        {"open cash drawer", [](QX_dev_t *d, recorder &r) { return QX_dev_cashdrawer_open(d, CB); }, "46"},
        {"heartbeat", [](QX_dev_t *d, recorder &r) { return QX_dev_heartbeat(d, CB); }, "8"},
        {"device capabilities", [](QX_dev_t *d, recorder &r) { return QX_dev_capabilities(d, CB); }, "0"},
        {"needs reboot", [](QX_dev_t *d, recorder &r) { return QX_dev_needs_reboot(d, CB); }, ""},
        {"set language", [](QX_dev_t *d, recorder &r) { return QX_dev_set_language(d, 1, false, CB); }, "1"},
    };
    open_device od;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.logged);
        // Logging has to be on before the call, as the OP START line is searched for in this
        // buffer further down.
        ASSERT_TRUE(QX_dev_logging_enable_buffer(od.dev(), 0xFF, 1 << 20, 3600));
        recorder r;
        // Success here means that the call was accepted; the outcome of the operation arrives
        // later through r.
        ASSERT_EQ(row.call(od.dev(), r), QX_RESULT_SUCCESS);
        ASSERT_TRUE(r.wait(1));
        auto got = r.copy();
        EXPECT_EQ(got[0].result, QX_RESULT_SUCCESS) << err_of(got[0]);
        auto        args = take_args();
        // Joins the notes without a separator, so a slot entered twice would show up as a
        // mismatch.
        std::string slot;
        for (const auto &a : args)
            slot += a;
        // The stub's own slots record in its driver record instead.
        if (slot.empty() && !od.h->drv.called_copy().empty()) {
            // The last entry is the one wanted, because the open has left a 3 in the same record:
            // when the "payment start cancel" row gets here the record holds 3 and then 14.
            slot = std::to_string(od.h->drv.called_copy().back());
            std::lock_guard<std::mutex> g(od.h->drv.mu);
            // Without this, the entry would still be there for "needs reboot", which must find
            // nothing. The record is changed directly here, so its mutex is taken by hand.
            od.h->drv.called.clear();
        }
        EXPECT_EQ(slot, row.args);
        char *log = QX_dev_logging_get_buffer(od.dev());
        ASSERT_NE(log, nullptr);
        // The 1 in the expected text is the same for all rows, so it is not a running count of the
        // operations on this device.
        EXPECT_NE(std::string(log).find(std::string("OP START (1): ") + row.logged), std::string::npos) << log;
        // Card data never reaches the log in the clear.
        EXPECT_EQ(std::string(log).find("4111111111111111"), std::string::npos);
        // The buffer text belongs to the caller. It is released after the last check that prints
        // or searches it.
        M_free(log);
        // The name is a C string, so it is wrapped in std::string to compare the text rather than
        // the pointer.
        if (std::string(row.logged) == "device capabilities") {
            EXPECT_EQ(got[0].dict["capabilities"], "305419896");
        }
        if (std::string(row.logged) == "needs reboot") {
            EXPECT_EQ(got[0].dict["needs_reboot"], "no");
        }
        if (std::string(row.logged) == "set language") {
            // The call passed language 1 with false as its flag, and both the current and the
            // default language must have followed.
            EXPECT_EQ(QX_dev_get_current_language(od.dev()), 1);
            EXPECT_EQ(QX_dev_get_default_language(od.dev()), 1);
        }
    }
    // The list and the file stay until the loop is over, since the row functions hold references
    // to the list and the path.
    M_list_str_destroy(items);
    std::remove(path.c_str());
}

// Checks made on the caller's thread: INVALIDUSE at once, nothing queued.
TEST(QxOps, RefusedAtOnce)
{
    open_device od;
    QX_dev_t   *d = od.dev();
    // One recorder serves all the rows, so a single look at the end shows whether any refused call
    // still answered.
    recorder    r;
    struct row {
        const char *what;
        call_fn     call;
    } rows[] = {
        {"no device", [](QX_dev_t *, recorder &rr) { return QX_dev_info(nullptr, recorder::cb, &rr); }},
        {"no callback", [](QX_dev_t *dd, recorder &rr) { return QX_dev_info(dd, nullptr, &rr); }},
        {"32-character PIN key", [](QX_dev_t *dd, recorder &rr) { return QX_dev_load_ms_keys(dd, "0123456789ABCDEF0123456789ABCDEF", "", "", recorder::cb, &rr); }},
        {"15-character MAC key", [](QX_dev_t *dd, recorder &rr) { return QX_dev_load_ms_keys(dd, "", "0123456789ABCDE", "", recorder::cb, &rr); }},
        {"MAC data empty", [](QX_dev_t *dd, recorder &rr) { return QX_dev_macgen(dd, "K", "", false, recorder::cb, &rr); }},
        {"verify key of 15", [](QX_dev_t *dd, recorder &rr) { return QX_dev_macverify(dd, "0123456789ABCDE", "D", "M", recorder::cb, &rr); }},
        {"verify without MAC", [](QX_dev_t *dd, recorder &rr) { return QX_dev_macverify(dd, "", "D", "", recorder::cb, &rr); }},
        {"confirm without texts", [](QX_dev_t *dd, recorder &rr) { return QX_dev_confirm(dd, "", nullptr, 1, 1, recorder::cb, &rr); }},
    };
    // The key rows mark the length limits: a MAC key or verify key of 15 characters is refused
    // where 16 passes elsewhere, and a PIN key of 32 is refused although one of 40 is accepted in
    // the loop checks.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(d, r), QX_RESULT_INVALIDUSE);
    }
    // on_loop returns after its function has run, so this empty one lets work queued earlier
    // finish before the record is declared empty.
    stub::on_loop([] {});
    EXPECT_TRUE(r.copy().empty());
    EXPECT_TRUE(take_args().empty());
    // Not open: NOTOPEN and no callback.
    handle   closed(QX_CONN_IP, 2, "127.0.0.1:9");
    EXPECT_EQ(QX_dev_pin(closed.dev, "1", 1, recorder::cb, &r), QX_RESULT_NOTOPEN);
    stub::on_loop([] {});
    EXPECT_TRUE(r.copy().empty());
}

// Checks made on the loop and what the slot is given.
TEST(QxOps, LoopChecksAndArguments)
{
    open_device od;
    QX_dev_t   *d = od.dev();
    struct row {
        const char *what;
        call_fn     call;
        QX_result_t result;
        const char *error;
        // Empty for a call stopped before its slot. For the complete rows the last digit is the
        // flag set by the framework: the value after 8A02 is two ASCII characters, and 5A33 (Z3)
        // and 5933 (Y3) give 1 while 3030 (00) gives 0. The Y3 row writes its tag in lower case
        // and is still recognised.
        const char *args;
    } rows[] = {
        {"zero-amount purchase forces quick remove", [](QX_dev_t *dd, recorder &r) { return QX_dev_payment_start(dd, 1, 0, false, 1, 0, recorder::cb, nullptr, nullptr, &r); }, QX_RESULT_SUCCESS, "<none>", "13:1,0,1,1,0"},
        {"zero-amount refund keeps it", [](QX_dev_t *dd, recorder &r) { return QX_dev_payment_start(dd, 2, 0, false, 1, 0, recorder::cb, nullptr, nullptr, &r); }, QX_RESULT_SUCCESS, "<none>", "13:2,0,0,1,0"},
        {"no interfaces", [](QX_dev_t *dd, recorder &r) { return QX_dev_payment_start(dd, 1, 5, false, 0, 0, recorder::cb, nullptr, nullptr, &r); }, QX_RESULT_INVALIDUSE, "No interfaces selected", ""},
        {"begin without interfaces", [](QX_dev_t *dd, recorder &r) { return QX_dev_payment_begin(dd, 1, 5, 0, recorder::cb, nullptr, nullptr, &r); }, QX_RESULT_INVALIDUSE, "No interfaces selected", ""},
        {"begin of amount 0", [](QX_dev_t *dd, recorder &r) { return QX_dev_payment_begin(dd, 1, 0, 1, recorder::cb, nullptr, nullptr, &r); }, QX_RESULT_INVALIDUSE, "Amount cannot be 0", ""},
        {"complete without icc", [](QX_dev_t *dd, recorder &r) { return QX_dev_payment_complete(dd, "", recorder::cb, nullptr, &r); }, QX_RESULT_SUCCESS, "<none>", "16:8A025A33,1"},
        {"complete Y3 any case", [](QX_dev_t *dd, recorder &r) { return QX_dev_payment_complete(dd, "9f02020100" "8a025933", recorder::cb, nullptr, &r); }, QX_RESULT_SUCCESS, "<none>", "16:9f020201008a025933,1"},
        {"complete online", [](QX_dev_t *dd, recorder &r) { return QX_dev_payment_complete(dd, "8A023030", recorder::cb, nullptr, &r); }, QX_RESULT_SUCCESS, "<none>", "16:8A023030,0"},
        {"card class none", [](QX_dev_t *dd, recorder &r) { return QX_dev_cardclass(dd, 0, recorder::cb, &r); }, QX_RESULT_INVALIDUSE, "card class selection list cannot be empty", ""},
        {"cash back not configured", [](QX_dev_t *dd, recorder &r) { return QX_dev_select_amount(dd, 2, 1, 100, recorder::cb, &r); }, QX_RESULT_DEVICENOTLOADED, "Operation start failure", ""},
        {"empty PIN key, MAC key of 16", [](QX_dev_t *dd, recorder &r) { return QX_dev_load_ms_keys(dd, "", "0123456789ABCDEF", nullptr, recorder::cb, &r); }, QX_RESULT_SUCCESS, "<none>", "27:,0123456789ABCDEF,(null)"},
        {"PIN key of 40 (double length and check value)", [](QX_dev_t *dd, recorder &r) { return QX_dev_load_ms_keys(dd, "0123456789ABCDEF0123456789ABCDEF01234567", "", nullptr, recorder::cb, &r); }, QX_RESULT_SUCCESS, "<none>", "27:0123456789ABCDEF0123456789ABCDEF01234567,,(null)"},
        {"display NULL text", [](QX_dev_t *dd, recorder &r) { return QX_dev_display_string(dd, nullptr, recorder::cb, &r); }, QX_RESULT_SUCCESS, "<none>", "31:(null)"},
        {"upload of a missing file", [](QX_dev_t *dd, recorder &r) { return QX_dev_upload_file(dd, "/nonexistent/file", "x", recorder::cb, &r); }, QX_RESULT_NOTFOUND, "Operation start failure", ""},
    };
    // In contrast to the checks on the caller's thread, every call here returns success at once
    // and a refusal comes through the callback, with its error text. Zero amounts are treated by
    // type: a purchase of type 1 has its quick flag turned from 0 to 1, while a refund of type 2
    // keeps 0.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        recorder r;
        ASSERT_EQ(row.call(d, r), QX_RESULT_SUCCESS);
        ASSERT_TRUE(r.wait(1));
        auto got = r.copy();
        EXPECT_EQ(got[0].result, row.result);
        EXPECT_EQ(err_of(got[0]), row.error);
        auto        args = take_args();
        std::string a;
        for (const auto &x : args)
            a += x;
        // For a refused call this proves that the slot was not entered, not merely that the result
        // was an error.
        EXPECT_EQ(a, row.args);
    }
}

// Only one operation can wait for the loop: a second call from another
// thread meanwhile is refused with OPRUNNING (the pole update with
// CANNOTRUN).
TEST(QxOps, OneCallWaitsForTheLoopAtATime)
{
    open_device             od;
    std::mutex              mu;
    std::condition_variable cv;
    // Both flags are guarded by mu: held tells the test that the loop is blocked, and release lets
    // the loop go on.
    bool                    held = false, release = false;
    // on_loop does not return until its function has, so the blocking is done from a helper
    // thread; on the test thread it would wait for itself forever.
    std::thread             holder([&] {
        stub::on_loop([&] {
            std::unique_lock<std::mutex> g(mu);
            held = true;
            cv.notify_all();
            // Waiting gives up mu, which lets the test thread see held and later set release while
            // the loop stays blocked.
            cv.wait(g, [&] { return release; });
        });
    });
    {
        std::unique_lock<std::mutex> g(mu);
        // Without this wait the first PIN call could run on a loop that is still free, and the
        // second would then not be refused.
        cv.wait(g, [&] { return held; });
    }
    recorder    first, second, pole;
    // Accepted and left waiting for the blocked loop, which is the state the next two calls have
    // to meet.
    QX_result_t r1 = QX_dev_pin(od.dev(), "5", 1, recorder::cb, &first);
    QX_result_t r2 = QX_RESULT_NONE, r3 = QX_RESULT_NONE;
    std::thread other([&] {
        r2 = QX_dev_pin(od.dev(), "6", 1, recorder::cb, &second);
        r3 = QX_dev_update_pole(od.dev(), "x", recorder::cb, &pole);
    });
    // Joined before the loop is released, so both calls are made while the first still waits. The
    // join also makes r2 and r3 ready to read here.
    other.join();
    {
        std::lock_guard<std::mutex> g(mu);
        // Set under the mutex, so the waiting function cannot check the flag and then miss the
        // wake-up.
        release = true;
        cv.notify_all();
    }
    holder.join();
    EXPECT_EQ(r1, QX_RESULT_SUCCESS);
    EXPECT_EQ(r2, QX_RESULT_OPRUNNING);
    EXPECT_EQ(r3, QX_RESULT_CANNOTRUN);
    ASSERT_TRUE(first.wait(1));
    // Just the accepted call's note is there: neither the PIN call with "6" nor the pole text "x"
    // reached a slot.
    EXPECT_EQ(take_args(), std::vector<std::string>{"19:5,1"});
    EXPECT_TRUE(second.copy().empty());
}

// A pole update while a payment runs answers at once with the driver's
// result and leaves the payment running.
TEST(QxOps, PoleUpdateBesideARunningOperation)
{
    open_device od;
    // Slot 35 gets a machine that only waits, so the device info operation stays running until it
    // is cancelled.
    od.h->drv.machines[35] = {stub::wait()};
    recorder running;
    ASSERT_EQ(QX_dev_info(od.dev(), recorder::cb, &running), QX_RESULT_SUCCESS);
    // Waits up to 500 times 2 ms, about a second, for the slot to be entered. The size must be 2,
    // since the open has already recorded one entry.
    for (int i = 0; i < 500 && od.h->drv.called_copy().size() < 2; i++) // 3 (open), then 35
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A pass through the loop lets the step that entered slot 35 finish before the pole update is
    // made.
    stub::on_loop([] {});
    recorder pole;
    ASSERT_EQ(QX_dev_update_pole(od.dev(), "1.00", recorder::cb, &pole), QX_RESULT_SUCCESS);
    ASSERT_TRUE(pole.wait(1));
    // The call itself returned success; the error is the one the pole slot returns, handed on by
    // the callback without a dictionary.
    EXPECT_EQ(pole.copy()[0].result, QX_RESULT_DEVICE_ERROR);
    EXPECT_FALSE(pole.copy()[0].has_dict);
    EXPECT_EQ(take_args(), std::vector<std::string>{"44:1.00"});
    // Gives the loop a chance to deliver a wrong answer to the running operation before its record
    // is checked to be empty.
    stub::on_loop([] {});
    EXPECT_TRUE(running.copy().empty());
    recorder c;
    // Ends the waiting operation. Its own recorder must then report the cancel, which shows that
    // the pole update had not replaced or finished it.
    ASSERT_EQ(QX_cancel(od.dev(), recorder::cb, &c), QX_RESULT_SUCCESS);
    ASSERT_TRUE(running.wait(1));
    EXPECT_EQ(running.copy()[0].result, QX_RESULT_CANCEL);
}

// Feeds preset texts straight to the parser, without a device, and checks the amounts kept and the
// flag for another amount. Empty fields, "x", negative numbers, fractions and values too large for
// 64 bits are skipped; "o", "O" and "OTHER" set the flag wherever they stand.
TEST(QxOps, PresetLists)
{
    struct row {
        const char *text;
        const char *want;
        bool        other;
    } rows[] = {
        {"5|10|x|15|o|20|25|30", "5|10|15|20", true},
        {"", "", false},
        {"||7||", "7", false},
        {"OTHER|1|O", "1", true},
        {"-5|5.5|99999999999999999999|3", "3", false},
        {"1|2|3|4|5|6|7", "1|2|3|4|5|6", false},
    };
    // The limit is six, and skipped fields use it up too: in "5|10|x|15|o|20|25|30" the sixth
    // field is 20, so 25 and 30 are lost and four amounts remain. In "1|2|3|4|5|6|7" the 7 is
    // lost.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // The list and the flag are made anew for each row, so amounts or a set flag cannot carry
        // over from the row before.
        M_list_u64_t *l     = M_list_u64_create(M_LIST_U64_NONE);
        bool          other = false;
        zorvane::qx::parse_presets(r.text, l, &other);
        std::string got;
        for (size_t i = 0; i < M_list_u64_len(l); i++)
            got += (i ? "|" : "") + std::to_string(M_list_u64_at(l, i));
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(other, r.other);
        M_list_u64_destroy(l);
    }
}

} // namespace
