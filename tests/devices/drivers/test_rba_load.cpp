// RBA and UPP loading against the simulated terminal: file upload and its
// verdicts, load id, device settings, forms, E2E keys and MAC.
#include "devices/drivers/support_rba_lane.hpp"

#include "devices/drivers/rba/qx_rba.h"

#include <zorvane/qx_load.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using rbalane::lane;
using rbalane::val;
using sim::rba_profile;
using stub::answer;
using stub::recorder;

// In the expected messages GS parts a variable's group, index and value, and FS closes an entry,
// as in "61.14" GS "3" FS for a read of variable 14.3. The tables below spell both as escapes and
// split the literal after them where a hex digit follows, since "\x1d4" would be read as one
// longer escape.
const std::string FS = "\x1c";
const std::string GS = "\x1d";

using op_fn = std::function<QX_result_t(QX_dev_t *, recorder &)>;

// Runs one public operation to its answer (the test clock moving through
// the 2000 ms reboot pause when one comes).
answer settle(recorder &r);

// The call itself must return success even where a test expects an error: a refused name or
// package is reported through the recorder's answer, not through the return value. A check that
// fails here does not stop the helper, which still goes on to wait for an answer.
answer run(lane &l, const op_fn &fn)
{
    recorder r;
    EXPECT_EQ(fn(l.dev, r), QX_RESULT_SUCCESS);
    return settle(r);
}

// The open, on either clock.
answer open(lane &l)
{
    recorder r;
    l.open_async(r);
    return settle(r);
}

// Polls for the answer and moves virtual time along by itself, so it suits operations whose pauses
// need only to pass. A test that must stop the clock just before a deadline calls the operation
// directly and advances the clock by hand.
answer settle(recorder &r)
{
    if (!M_event_testclock_active())
        return lane::wait(r);
    // Virtual time moves on in small steps while the answer is out (pauses,
    // a restart of the terminal and its reconnection); the simulated
    // terminal answers within a step.
    for (int i = 0; i < 2000; i++) {
        // The answer is looked for before the clock moves, so an operation that has finished costs
        // no further virtual time. If several answers were recorded, the last one counts.
        if (!r.copy().empty())
            return r.copy().back();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Every third turn adds 100 ms, so about 30 ms of real time carry 100 ms of virtual time
        // and a 2000 ms pause passes after 20 advances. The 2000 turns hold 666 advances, or 66600
        // ms in all, which is too short for the package waits of 200000 and 600000 ms.
        if (i % 3 == 2)
            M_event_testclock_advance(100);
    }
    ADD_FAILURE() << "no answer";
    // ADD_FAILURE does not leave the function, so a placeholder answer goes back and the caller's
    // own checks run against it.
    return answer{QX_RESULT_NONE, false, {}};
}

// Data and name are captured by value, so the returned operation can outlive its arguments, such
// as the temporary string that all_bytes() gives. The length is passed explicitly because the data
// may hold zero bytes, while the name goes as a C string.
op_fn upload(const std::string &data, const std::string &name)
{
    return [data, name](QX_dev_t *d, recorder &r) {
        return QX_dev_upload_file_data(d, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                                       name.c_str(), recorder::cb, &r);
    };
}

size_t count_prefix(const std::vector<std::string> &v, const std::string &p)
{
    // rfind with start position 0 can match only at the very beginning, which makes this a "starts
    // with" test. A short prefix takes in longer numbers too: "61.1" also counts a message that
    // begins "61.14".
    return static_cast<size_t>(
        std::count_if(v.begin(), v.end(), [&](const std::string &m) { return m.rfind(p, 0) == 0; }));
}

// The order of sending is kept, so results can be compared with an ordered list and back() is the
// latest match.
std::vector<std::string> with_prefix(const std::vector<std::string> &v, const std::string &p)
{
    std::vector<std::string> out;
    for (const auto &m : v)
        if (m.rfind(p, 0) == 0)
            out.push_back(m);
    return out;
}

// Ownership of the load passes to the device: the old one is destroyed and the pointer replaced,
// so the caller must not destroy it afterwards. Both steps run inside one on_loop call, which
// leaves no gap in which the device holds a destroyed load.
void set_load(lane &l, QX_load_t *load)
{
    stub::on_loop([&] {
        QX_load_destroy(l.dev->load);
        l.dev->load = load;
    });
}

std::string all_bytes()
{
    // The 600 bytes are the values 0 to 255 twice and then 0 to 87. They include zero, the frame
    // control characters and FS and GS, so an upload that treats any of these as text or as a
    // separator changes the stored file.
    std::string s;
    for (int i = 0; i < 600; i++)
        s.push_back(static_cast<char>(i & 0xFF));
    return s;
}

// ---- file upload ----

TEST(RbaLoad, UploadFileNames)
{
    // The limit of 12 counts the name without its extension: twelve letters and ".PNG" pass,
    // thirteen do not. Lower case names are stored in upper case, and x.tgz is stored under a
    // fixed name. A null error means that the text is not compared, as for names holding FS, GS,
    // STX or ETX.
    struct row {
        const char *name;
        QX_result_t result;
        const char *error;
        const char *stored;   // name on the terminal
        bool        reboot;   // "97." follows
        bool        reopen;   // the next open reads the unit again
    } rows[] = {
        {"ABCDEFGHIJKL.PNG", QX_RESULT_SUCCESS, nullptr, "ABCDEFGHIJKL.PNG", false, false},
        {"ABCDEFGHIJKLM.PNG", QX_RESULT_INVALIDUSE, "Filename cannot exceed 12 characters", nullptr, false, false},
        {"NOEXTENSION", QX_RESULT_INVALIDUSE, "Filename is missing extension", nullptr, false, false},
        {"a.long", QX_RESULT_INVALIDUSE, "Filename extension must be 3 characters", nullptr, false, false},
        {"x.tgz", QX_RESULT_SUCCESS, nullptr, "RECTANGLEDP.TGZ", true, false},
        {"comm.ini", QX_RESULT_SUCCESS, nullptr, "COMM.INI", false, true},
        {"pkg.OGZ", QX_RESULT_SUCCESS, nullptr, "PKG.OGZ", false, true},
        {"A\x1c" "B.PNG", QX_RESULT_INVALIDUSE, nullptr, nullptr, false, false},
        {"A\x1d" "B.PNG", QX_RESULT_INVALIDUSE, nullptr, nullptr, false, false},
        {"A\x02" "B.PNG", QX_RESULT_INVALIDUSE, nullptr, nullptr, false, false},
        {"A.PN\x03", QX_RESULT_INVALIDUSE, nullptr, nullptr, false, false},
    };
    // The test clock exists before the first lane is made and outlasts them all, so settle takes
    // its advancing branch throughout. Without it the row that reboots would sit out its pause in
    // real time.
    rbalane::testclock clk;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        lane l(rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        // Messages of the open are counted first so that the checks below see just what the upload
        // sent.
        size_t from = l.sent().size();
        auto   a    = run(l, upload(all_bytes(), r.name));
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.error != nullptr) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        auto s = l.sent_since(from);
        // A refused name must be caught before anything goes out, hence no "62." at all. An
        // accepted file of 600 bytes fits into one chunk, hence exactly one.
        EXPECT_EQ(count_prefix(s, "62."), r.stored != nullptr ? 1u : 0u);
        if (r.stored != nullptr) {
            EXPECT_EQ(l.term->file(r.stored), all_bytes());
        }
        EXPECT_EQ(count_prefix(s, "97."), r.reboot ? 1u : 0u);
        // comm.ini and the .OGZ package clear the opened flag, so that the next open reads the
        // unit again. The .TGZ row keeps it set although a "97." follows that upload.
        EXPECT_EQ(l.priv().opened, r.reopen ? 0 : 1);
    }
}

// Only the verdict "0" accepts a file; any other digit names the fault; no
// verdict at all within the final wait is a time-out naming the file, and a
// stray message does not end that wait.
TEST(RbaLoad, UploadVerdicts)
{
    struct row {
        const char *what;
        std::string verdict;
        int         delay_ms;
        bool        stray;
        QX_result_t result;
        std::string error;
    } rows[] = {
        {"0", "0", 0, false, QX_RESULT_SUCCESS, "<none>"},
        {"late 0", "0", 300, false, QX_RESULT_SUCCESS, "<none>"},
        {"1", "1", 0, false, QX_RESULT_DEVICE_ERROR, "Request out of order"},
        {"2", "2", 0, false, QX_RESULT_DEVICE_ERROR, "File input/output error"},
        {"3", "3", 0, false, QX_RESULT_DEVICE_ERROR, "Data error"},
        {"4", "4", 0, false, QX_RESULT_DEVICE_ERROR,
         "Software activation error. The .OGZ package loaded, but it could not be activated due to an internal "
         "error"},
        {"5", "5", 0, false, QX_RESULT_DEVICE_ERROR, "Failed to upload file - 5"},
        {"7", "7", 0, false, QX_RESULT_DEVICE_ERROR, "Disallowed while performing transaction"},
        {"8", "8", 0, false, QX_RESULT_DEVICE_ERROR, "Error unzipping file"},
        {"9", "9", 0, false, QX_RESULT_DEVICE_ERROR, "Abort current file"},
        {"none", "", 0, false, QX_RESULT_TIMEOUT, "No upload result from the device for DATA.BIN"},
        {"stray, none", "", 0, true, QX_RESULT_TIMEOUT, "No upload result from the device for DATA.BIN"},
        {"stray, then 0", "0", 0, true, QX_RESULT_SUCCESS, "<none>"},
    };
    rbalane::testclock clk;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lane l(rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        l.term->set_upload_verdict(r.verdict, r.delay_ms);
        // The scripted reply takes the place of the terminal's verdict for one "62." message,
        // which is why the stray rows send 100 bytes: with two chunks it would answer the first,
        // not the last.
        if (r.stray)
            l.term->script_reply(62, {"11.00"}); // in place of the verdict of the one chunk
        // The operation is called directly instead of through run, because settle would move the
        // clock while the checks below need to know exactly how much of the wait has passed.
        recorder rec;
        std::string data(r.stray ? 100 : 5000, 'D'); // one chunk, or two
        ASSERT_EQ(upload(data, "data.bin")(l.dev, rec), QX_RESULT_SUCCESS);
        if (r.verdict.empty() || r.stray) {
            // The final wait runs once the last chunk's ACK is in.
            ASSERT_TRUE(l.delay_armed(15000));
            if (r.stray) {
                // The log line is the sign that the stray message has been handled. It is polled
                // in real time for up to 5 seconds (2500 turns of 2 ms), with the virtual clock
                // still, so that neither the late verdict nor the time-out can overtake it.
                for (int i = 0; i < 2500 && l.log().find("unexpected response type '11'") == std::string::npos; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                EXPECT_TRUE(rec.copy().empty());
            }
            if (r.stray && !r.verdict.empty()) {
                // The one automatic reply was used up by the stray message, so the accepting
                // verdict is written to the connection by hand while the final wait is still
                // running.
                l.term->peer().write_frame("62.0");
            } else {
                // The deadline is tested from both sides: 14000 ms in, no answer may have come,
                // and the last 1000 ms complete the 15000 and bring the time-out.
                M_event_testclock_advance(14000);
                EXPECT_TRUE(rec.copy().empty());
                M_event_testclock_advance(1000);
            }
        }
        auto a = lane::wait(rec);
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "error"), r.error);
    }
}

// The final wait of a software package: 200000 ms on RBA, 600000 ms on UPP.
TEST(RbaLoad, PackageFinalWait)
{
    rbalane::testclock clk;
    for (bool upp : {false, true}) {
        SCOPED_TRACE(upp ? "UPP" : "RBA");
        // These waits exceed the 66600 ms of virtual time that settle can cover, so this test also
        // calls the upload directly and moves the clock itself.
        uint64_t wait = upp ? 600000 : 200000;
        lane     l(upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        l.term->set_upload_verdict("");
        recorder rec;
        ASSERT_EQ(upload("PKG", "app.ogz")(l.dev, rec), QX_RESULT_SUCCESS);
        // Asking for a delay of exactly this length checks the choice between RBA and UPP before
        // any time passes. The three bytes of data go out as one chunk, so the final wait follows
        // at once.
        ASSERT_TRUE(l.delay_armed(wait));
        // For RBA this stops at 199000 ms, where a wait that is too short would already have
        // answered, and the next step reaches 200000 ms.
        M_event_testclock_advance(wait - 1000);
        EXPECT_TRUE(rec.copy().empty());
        M_event_testclock_advance(1000);
        auto a = lane::wait(rec);
        EXPECT_EQ(a.result, QX_RESULT_TIMEOUT);
        EXPECT_EQ(val(a, "error"), "No upload result from the device for APP.OGZ");
    }
}

// ---- load id ----

TEST(RbaLoad, LoadId)
{
    // Each row ends in success: a load id that cannot be read is reported as empty, not as an
    // error. The last row answers for variable 14.4 when 14.3 was asked, and its value "X" must
    // not be taken for the load id. The digit after "61." is the status, 2 where values follow.
    struct row {
        const char *what;
        const char *stored; // 14.3 on the terminal
        const char *reply;  // scripted "61." answer, or none
        std::string loadid;
    } rows[] = {
        {"stored", "LID-42", nullptr, "LID-42"},
        {"empty", "", nullptr, ""},
        {"refused", "LID-42", "61.9", ""},
        {"other variable", "LID-42", "61.214\x1d" "4\x1dX", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        rba_profile p = rba_profile::make_rba("iSC250", 230004);
        // The value goes into the profile before the lane is built, so the terminal holds it from
        // its start.
        p.variables["14.3"] = r.stored;
        lane l(p);
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        // Scripted after the open, which sends "61." requests of its own that would otherwise use
        // up the reply.
        if (r.reply != nullptr)
            l.term->script_reply(61, {r.reply});
        size_t from = l.sent().size();
        auto   a    = run(l, [](QX_dev_t *d, recorder &rec) { return QX_dev_get_loadidentifier(d, recorder::cb, &rec); });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS);
        EXPECT_EQ(val(a, "loadid"), r.loadid);
        EXPECT_EQ(l.sent_since(from), (std::vector<std::string>{"61.14" + GS + "3" + FS}));
    }
}

// A load without the full flag: no settings or forms; the load id is
// stored and the terminal reset after it whatever the outcome.
TEST(RbaLoad, PartialLoadStoresTheLoadId)
{
    // The third id holds GS, which would split the value inside the write message, so it must be
    // refused. The error text is not compared for that row.
    struct row {
        const char *id;
        const char *reply60;
        QX_result_t result;
        std::string error;
    } rows[] = {
        {"L-77", nullptr, QX_RESULT_SUCCESS, "<none>"},
        {"L-77", "60.9", QX_RESULT_DEVICE_ERROR, "Storing load id failure: 9"},
        {"L\x1d" "1\x1d" "2", nullptr, QX_RESULT_INVALIDUSE, "<none>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        lane l(rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        QX_load_t *load = QX_load_create();
        QX_load_set_emvfield(load, nullptr, QX_LOAD_EMV_LOADID, r.id, 0);
        set_load(l, load);
        // The reply is tied to the write of 14.3. The load also writes variable 8.1 before it, and
        // a reply bound to the message number alone would refuse that write instead.
        if (r.reply60 != nullptr)
            l.term->script_reply_on(60, "14" + GS + "3" + GS, {r.reply60});
        size_t from = l.sent().size();
        auto   a    = run(l, [](QX_dev_t *d, recorder &rec) { return QX_dev_load(d, false, recorder::cb, &rec); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.result != QX_RESULT_INVALIDUSE) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        auto s = l.sent_since(from);
        // The id is checked before the load begins: not even the wait text or the reset is sent.
        if (r.result == QX_RESULT_INVALIDUSE) {
            EXPECT_TRUE(s.empty());
            continue;
        }
        // The order is part of the check: wait text, variable 8.1 set to 0, the load id, then the
        // reset. The refused write has the same list as the successful one, which shows that the
        // reset follows a failure too. The load id's entry comes without a closing FS.
        std::vector<std::string> want = {"24.MSG.K3Z" + FS + "TPROMPTLINE1,LOADING...",
                                         "60.8" + GS + "1" + GS + "0" + FS, "60.14" + GS + "3" + GS + r.id,
                                         "00.0000"};
        EXPECT_EQ(s, want);
        if (r.result == QX_RESULT_SUCCESS) {
            EXPECT_EQ(l.term->profile().variables["14.3"], r.id);
        }
    }
}

// ---- settings ----

std::string settings_write(const std::string &reboot_hhmm, uint32_t fw)
{
    // Builds the one message that carries all settings, so the order of the calls below is the
    // order on the wire. It begins "60.10" GS "1" GS "1" FS, and the last entry, 10.11, has no FS.
    // The result is compared byte for byte, runs of spaces included.
    std::string w = "60.";
    auto        v = [&](const std::string &g, const std::string &i, const std::string &val) {
        w += g + GS + i + GS + val + FS;
    };
    v("10", "1", "1");
    v("10", "2", "0");
    v("10", "3", "2");
    v("7", "1", "0");
    v("7", "15", "1");
    // The value turns at firmware 170006: 170005 is given "1" and 230004 is given "0". This is why
    // a terminal on 170005 that holds "0" counts as differing.
    v("7", "22", fw < 170006 ? "1" : "0");
    v("7", "28", "1");
    v("7", "45", "1");
    v("7", "46", reboot_hhmm);
    v("13", "11", "1");
    v("13", "14", "1");
    v("9", "2", "1");
    v("9", "15", "1");
    for (int i = 1; i <= 6; i++)
        v("22", std::to_string(i), "1");
    v("11", "1", "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1");
    v("11", "2", "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0");
    v("19", "1", "1");
    v("19", "2", "1");
    v("19", "3", "1");
    // The two gates are independent: firmware 170005 has variable 19.13 but not 8.22, and 230004
    // has both.
    if (fw >= 170000)
        v("19", "13", "0");
    if (fw >= 230000)
        v("8", "22", "0");
    return w + "10" + GS + "11" + GS + "QFAD.K3Z      50 1111111 00:00 24:00 101";
}

std::string hhmm(const std::string &info_time) // "03:45" -> "0345"
{
    // Any text that is not five characters long becomes "?", so a missing time makes the
    // comparison fail instead of making substr throw.
    return info_time.size() == 5 ? info_time.substr(0, 2) + info_time.substr(3) : "?";
}

TEST(RbaLoad, SettingsOnFirstOpen)
{
    // One differing or missing variable is enough to have the whole set written. The comparison
    // ignores letter case, so "88e" matches "88E". An answer with group and index but no value
    // counts as a difference, while one with no data at all, or a refusal, fails the open with no
    // write.
    struct row {
        const char *what;
        uint32_t    fw;
        std::map<std::string, std::string> change; // "" value: the variable is missing
        const char *reply61;                        // scripted read answer
        const char *reply60;                        // scripted write answer
        bool        write;
        QX_result_t result;
        std::string error;
    } rows[] = {
        {"all match", 230004, {}, nullptr, nullptr, false, QX_RESULT_SUCCESS, "<none>"},
        {"one missing", 230004, {{"19.1", ""}}, nullptr, nullptr, true, QX_RESULT_SUCCESS, "<none>"},
        {"debit config differs", 230004, {{"11.1", "1 0 2"}}, nullptr, nullptr, true, QX_RESULT_SUCCESS, "<none>"},
        {"debit config in other case", 230004,
         {{"11.1", "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 d 0 0 88e 1"}}, nullptr, nullptr, false,
         QX_RESULT_SUCCESS, "<none>"},
        {"old firmware admsg", 170005, {{"7.22", "0"}}, nullptr, nullptr, true, QX_RESULT_SUCCESS, "<none>"},
        {"reboot time 0", 230004, {{"7.46", "0"}}, nullptr, nullptr, true, QX_RESULT_SUCCESS, "<none>"},
        {"two pieces only", 230004, {}, "61.210\x1d" "1", nullptr, true, QX_RESULT_SUCCESS, "<none>"},
        {"read refused", 230004, {}, "61.9", nullptr, false, QX_RESULT_DEVICE_ERROR,
         "Device settings read failure: 9"},
        {"empty read", 230004, {}, "61.2", nullptr, false, QX_RESULT_DEVICE_ERROR, "Settings parse failed: No data."},
        {"write refused", 230004, {{"10.1", "0"}}, nullptr, "60.9", true, QX_RESULT_DEVICE_ERROR,
         "Device settings write failure: 9"},
    };
    rbalane::testclock clk;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        rba_profile p = rba_profile::make_rba("iPP350", r.fw);
        for (const auto &[k, v] : r.change) {
            // An empty value in the table removes the variable, which differs from a variable that
            // is present and holds an empty text.
            if (v.empty())
                p.variables.erase(k);
            else
                p.variables[k] = v;
        }
        lane l(p);
        // The settings read and write begin with variable 10.1.
        if (r.reply61 != nullptr)
            l.term->script_reply_on(61, "10" + GS + "1" + FS, {r.reply61});
        if (r.reply60 != nullptr)
            l.term->script_reply_on(60, "10" + GS + "1" + GS, {r.reply60});
        recorder o;
        l.open_async(o);
        auto a = l.wait_advancing_delays(o);
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        EXPECT_EQ(val(a, "error"), r.error);
        auto s     = l.sent();
        auto reads = with_prefix(s, "61.");
        // Must stop the row when it fails, since back() on an empty vector is undefined. The last
        // read is taken as the settings read.
        ASSERT_FALSE(reads.empty());
        // Firmware gates of the rows asked.
        EXPECT_EQ(reads.back().find(FS + "19" + GS + "13") != std::string::npos, r.fw >= 170000);
        EXPECT_EQ(reads.back().find(FS + "8" + GS + "22") != std::string::npos, r.fw >= 230000);
        auto writes = with_prefix(s, "60.");
        // A refused write still counts as sent. The check also guards the use of writes[0] below.
        ASSERT_EQ(writes.size(), r.write ? 1u : 0u);
        // The terminal's own open reset, one more after a write and one
        // after a failed open.
        EXPECT_EQ(count_prefix(s, "00.0000"), 1u + (r.write ? 1u : 0u) + (r.result != QX_RESULT_SUCCESS ? 1u : 0u));
        if (!r.write)
            continue;
        // The time is not fixed in advance, so the expected message is built from the time the
        // device reports. This proves that the reported and the written time agree.
        std::string t = l.info("device_reboot_time");
        EXPECT_EQ(writes[0], settings_write(hhmm(t), r.fw));
        if (r.change.count("7.46") != 0) {
            // 03:30 to 04:30.
            EXPECT_TRUE(t >= "03:30" && t <= "04:30") << t;
        }
    }
}

TEST(RbaLoad, UppSettingsWriteRows)
{
    rba_profile p = rba_profile::make_upp("L3000", 80010);
    // One value that differs from the wanted "75" brings about the write, whose other rows can
    // then be looked at.
    p.variables["7.14"] = "0"; // the removal beep silenced
    lane l(p);
    auto a = open(l);
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto w = with_prefix(l.sent(), "60.");
    ASSERT_EQ(w.size(), 1u);
    // The parts are searched for separately, so their order is free here. They include values that
    // differ from RBA: 19.3 is "0" instead of "1", and 11.2 ends in 1 instead of 0. Variable 10.2,
    // which RBA writes, must be absent.
    for (const std::string &part :
         {"19" + GS + "22" + GS + "NOPU" + FS, "8" + GS + "24" + GS + "0" + FS, "7" + GS + "14" + GS + "75" + FS,
          "11" + GS + "2" + GS + "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1" + FS,
          "19" + GS + "3" + GS + "0" + FS, "7" + GS + "22" + GS + "0" + FS})
        EXPECT_NE(w[0].find(part), std::string::npos) << part;
    EXPECT_EQ(w[0].find("10" + GS + "2" + GS), std::string::npos);
    EXPECT_EQ(l.term->profile().variables["7.14"], "75");
}

// ---- forms ----

std::vector<std::string> upload_names(const std::vector<std::string> &sent)
{
    std::vector<std::string> out;
    for (const auto &m : with_prefix(sent, "62.")) {
        sim::rba::upload_chunk c;
        // The first three characters, "62.", are cut off before parsing. Chunks without a name are
        // passed over, so a file sent in several chunks is listed by the chunk that names it.
        if (sim::rba::parse_upload_chunk(m.substr(3), &c) && !c.name.empty())
            out.push_back(c.name);
    }
    return out;
}

TEST(RbaLoad, FormsOnFirstOpen)
{
    const std::vector<std::string> all_rba = {"QFCSEL.K3Z", "QFASEL.K3Z", "QFCCOD.K3Z", "QFAMTV.K3Z",
                                              "QFAD.K3Z",   "QFAD.PNG",   "HWCNF.PAR"};
    // The iCM122 rows show a dependence: HWCNF.PAR missing alone is asked for but not uploaded,
    // yet it goes along as soon as a form is missing too. The iUC285 is asked about four files,
    // and all four are written. Names are listed in upload order.
    struct row {
        const char              *model;
        std::vector<std::string> held;  // files the terminal holds (all: every one)
        bool                     all;
        size_t                   asked; // "63." requests
        std::vector<std::string> written;
        bool                     reboot;
    } rows[] = {
        {"iPP320", {}, true, 6, {}, false},
        {"iCM122", {"QFCSEL.K3Z", "QFASEL.K3Z", "QFCCOD.K3Z", "QFAMTV.K3Z", "QFAD.K3Z", "QFAD.PNG"}, false, 7, {},
         false},
        {"iCM122", {"QFCSEL.K3Z", "QFCCOD.K3Z", "QFAMTV.K3Z", "QFAD.K3Z", "QFAD.PNG"}, false, 7,
         {"HWCNF.PAR", "QFASEL.K3Z"}, true},
        {"iUC285", {}, false, 4, {"QFAD.PNG", "QFAD.K3Z", "QFAMTV.K3Z", "QFCCOD.K3Z"}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.model);
        rba_profile p   = rba_profile::make_rba(r.model, 230004);
        p.forms_present = r.all;
        // The content "x" is no real form, yet the file counts as held: presence decides, not
        // content.
        for (const auto &f : r.held)
            p.files[f] = "x";
        lane l(p);
        auto a = open(l);
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto s    = l.sent();
        auto asks = with_prefix(s, "63.");
        EXPECT_EQ(asks.size(), r.asked);
        for (const auto &m : asks)
            EXPECT_TRUE(m.find("QFCSEL") == std::string::npos || std::string(r.model) != "iUC285");
        EXPECT_EQ(upload_names(s), r.written);
        bool reboot = false;
        // The flag belongs to the device, so it is read inside on_loop, as set_load does for its
        // change.
        stub::on_loop([&] { reboot = l.dev->needs_reboot != 0; });
        EXPECT_EQ(reboot, r.reboot);
    }
}

TEST(RbaLoad, FormUploadFailure)
{
    rba_profile p   = rba_profile::make_rba("iPP350", 230004);
    p.forms_present = false;
    lane l(p);
    // Set before the open because the missing forms are uploaded while the open runs. The text for
    // digit 3 then appears behind the prefix "Failed to upload form: ".
    l.term->set_upload_verdict("3");
    auto a = open(l);
    EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(a, "error"), "Failed to upload form: Data error");
    // Stopped at the first form (the highest id).
    EXPECT_EQ(upload_names(l.sent()), (std::vector<std::string>{"QFAD.PNG"}));
}

// A full load on a Lane 5000 writes its twelve files, highest id first; the
// settings are written without being read.
TEST(RbaLoad, UppFullLoad)
{
    rba_profile p   = rba_profile::make_upp("L5000", 80010);
    p.forms_present = false;
    lane l(p);
    p.forms_present = true;
    ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
    // The open may send settings and forms of its own, so counting starts after it.
    size_t from = l.sent().size();
    auto   a    = run(l, [](QX_dev_t *d, recorder &rec) { return QX_dev_load(d, true, recorder::cb, &rec); });
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto s = l.sent_since(from);
    EXPECT_EQ(count_prefix(s, "61.1"), 0u); // no settings read ("61.14" would be the load id)
    EXPECT_EQ(count_prefix(s, "60.10" + GS + "1" + GS), 1u);
    // The videos come before the approval forms, so a form that names a video arrives when that
    // video is already stored.
    EXPECT_EQ(upload_names(s),
              (std::vector<std::string>{"QFAPPRDI.WEBM", "QFAPPRVI.WEBM", "QFAPPRMC.WEBM", "QFAPPRDI.K3Z",
                                        "QFAPPRVI.K3Z", "QFAPPRMC.K3Z", "QFAD.PNG", "QFAD.K3Z", "QFAMTV.K3Z",
                                        "QFCCOD.K3Z", "QFASEL.K3Z", "QFCSEL.K3Z"}));
    // The terminal reads every approval form and finds its video.
    std::string form = l.term->file("QFAPPRMC.K3Z");
    EXPECT_NE(form.find("QFAPPRMC.WEBM"), std::string::npos);
    EXPECT_EQ(l.term->file("QFAPPRMC.WEBM").substr(0, 4), "\x1a\x45\xdf\xa3");
    // Starts as true so that the check below passes only if the flag was really read as 0.
    bool reboot = true;
    stub::on_loop([&] { reboot = l.dev->needs_reboot != 0; });
    EXPECT_FALSE(reboot); // UPP forms need no reboot
}

// ---- E2E keys ----

std::string b64(const std::string &raw) // OpenSSL as the oracle of the package's encoding
{
    // Three bytes become four characters, rounded up, and EVP_EncodeBlock adds a zero byte that
    // its return value leaves out. For 300 bytes that is 401 of buffer and a result of 400, which
    // the resize then cuts to.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int         n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                    reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The two payloads differ in length and content, so a mix-up between the security file and the
// binary file would show when they are compared.
const std::string k_security(300, '\x01');
const std::string k_secbin = all_bytes();

std::string package(const std::map<std::string, std::string> &over, const std::vector<std::string> &drop = {})
{
    // The map sorts by byte value, with upper case before lower case, so the text begins with
    // KEYID while keytype and ver come last. The package is therefore read correctly only if its
    // fields are found by name, not by position. Overrides are applied first and drops second, so
    // a key in both is left out.
    std::map<std::string, std::string> kv = {{"keytype", "IngenicoRSA"}, {"ver", "RBA23"},
                                             {"KEYID", "KEY001"},        {"SECURITY", b64(k_security)},
                                             {"SECBINID", "BIN7"},       {"SECBIN", b64(k_secbin)},
                                             {"TERMID", "T0004471"}};
    for (const auto &[k, v] : over)
        kv[k] = v;
    for (const auto &k : drop)
        kv.erase(k);
    std::string out;
    for (const auto &[k, v] : kv)
        out += (out.empty() ? "" : "|") + k + ":" + v;
    return out;
}

TEST(RbaLoad, E2EPackageChecks)
{
    // A value with a second colon, KEYID:A:B, is not accepted as a pair, so KEYID is reported
    // missing. The terminal id may have 8 characters, as T0004471 has, and 9 are too many.
    struct row {
        const char *what;
        std::string pkg;
        QX_result_t result;
        std::string error;
    } rows[] = {
        {"no key type", package({}, {"keytype"}), QX_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty"},
        {"other type", package({{"keytype", "Voltage"}}), QX_RESULT_PARAMNOTSUPPORTED,
         "E2E key type (Voltage) not supported"},
        {"version", package({{"ver", "RBA22"}}), QX_RESULT_PARAMNOTSUPPORTED, "E2E Incorrect RBA version (RBA22)"},
        {"pieces", package({}, {"SECBIN", "TERMID"}), QX_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=found, SECURITY=found, SECBINID=found, SECBIN=missing, TERMID=missing"},
        {"two colons", package({{"KEYID", "A:B"}}), QX_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=missing, SECURITY=found, SECBINID=found, SECBIN=found, TERMID=found"},
        {"terminal id of 9", package({{"TERMID", "123456789"}}), QX_RESULT_PARAMNOTSUPPORTED,
         "TERMID cannot exceed 8 characters"},
        {"terminal id with GS", package({{"TERMID", "12\x1d" "4"}}), QX_RESULT_INVALIDUSE,
         "TERMID holds a control character"},
        {"not base64", package({{"SECURITY", "@@@@"}}), QX_RESULT_GENERICFAIL, "Could not decode E2E SECURITY"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lane l(rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        size_t from = l.sent().size();
        auto   a    = run(l, [&](QX_dev_t *d, recorder &rec) {
            return QX_dev_load_e2e_keys(d, r.pkg.c_str(), false, recorder::cb, &rec);
        });
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "error"), r.error);
        auto s = l.sent_since(from);
        // A bad package must leave the terminal's stored state alone: no file is uploaded and no
        // variable written.
        EXPECT_EQ(count_prefix(s, "62."), 0u);
        EXPECT_EQ(count_prefix(s, "60."), 0u);
    }
}

TEST(RbaLoad, E2EUploadsWhatTheTerminalLacks)
{
    // The ids held are compared with those in the package: 91.15 with KEYID, where case is ignored
    // (key001 matches KEY001), 92.2 with SECBINID and 4.13 with TERMID. With another encryption
    // type, 91.15 is not asked for and the security file is uploaded regardless. A reload asks for
    // nothing and sends everything.
    struct row {
        const char *what;
        int         encryption;                       // 10: TransArmor
        std::map<std::string, std::string> vars;      // what the terminal holds
        bool        reload;
        std::vector<std::string> uploads;
        std::vector<std::string> asked;               // "61." requests
        bool        termid_written;
    } rows[] = {
        {"TransArmor, all held", 10, {{"91.15", "key001"}, {"92.2", "BIN7"}, {"4.13", "T0004471"}}, false, {},
         {"61.0091" + GS + "0015", "61.0092" + GS + "0002", "61.0004" + GS + "0013"}, false},
        {"other type", 0, {{"91.15", "KEY001"}, {"92.2", "BIN7"}, {"4.13", "T0004471"}}, false, {"SECURITY.PGZ"},
         {"61.0092" + GS + "0002", "61.0004" + GS + "0013"}, false},
        {"TransArmor, nothing held", 10, {}, false, {"SECURITY.PGZ", "SECBIN.PGZ"},
         {"61.0091" + GS + "0015", "61.0092" + GS + "0002", "61.0004" + GS + "0013"}, true},
        {"reload", 10, {{"91.15", "KEY001"}, {"92.2", "BIN7"}, {"4.13", "T0004471"}}, true,
         {"SECURITY.PGZ", "SECBIN.PGZ"}, {}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        rba_profile p = rba_profile::make_rba("iSC250", 230004);
        p.encryption  = r.encryption;
        // The profile field and variable 91.1 are kept equal, so both ways of learning the
        // encryption type agree.
        p.variables["91.1"] = std::to_string(r.encryption);
        for (const auto &[k, v] : r.vars)
            p.variables[k] = v;
        lane l(p);
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        size_t      from = l.sent().size();
        std::string pkg  = package({});
        auto        a    = run(l, [&](QX_dev_t *d, recorder &rec) {
            return QX_dev_load_e2e_keys(d, pkg.c_str(), r.reload, recorder::cb, &rec);
        });
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto s = l.sent_since(from);
        EXPECT_EQ(upload_names(s), r.uploads);
        // These requests pad group and index to four digits and have no closing FS, unlike the
        // load id's "61.14" GS "3" FS. The write of 4.13 checked next is not padded.
        EXPECT_EQ(with_prefix(s, "61."), r.asked);
        EXPECT_EQ(count_prefix(s, "60.4" + GS + "13" + GS + "T0004471"), r.termid_written ? 1u : 0u);
        // The terminal is reset at the end whatever was needed, then shows
        // the wait text.
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s[s.size() - 2], "00.0000");
        EXPECT_EQ(s.back(), "24.MSG.K3Z" + FS + "TPROMPTLINE1,LOADING...");
        if (!r.uploads.empty()) {
            // The stored file is compared with the raw bytes, which shows that the base64 text of
            // the package was decoded before the upload.
            EXPECT_EQ(l.term->file("SECURITY.PGZ"), k_security);
        }
        if (r.uploads.size() == 2) {
            EXPECT_EQ(l.term->file("SECBIN.PGZ"), k_secbin);
        }
        // Holds in all rows, including the one where the terminal started with encryption 0.
        EXPECT_EQ(l.priv().enc_type, 3);
        bool reboot = false;
        stub::on_loop([&] { reboot = l.dev->needs_reboot != 0; });
        // The reboot is tied to the uploads alone: when all ids match, the reset at the end is
        // enough.
        EXPECT_EQ(reboot, !r.uploads.empty());
    }
}

// ---- MAC ----

const std::string k_mac_key = "0123456789ABCDEF";

TEST(RbaLoad, MacGenerate)
{
    // An empty key selects the terminal's DUKPT key, and then the answer carries a KSN as well.
    // Digits 1 and 9 have texts of their own, any other digit falls to "Invalid response", and a
    // non-digit cannot be parsed. The ksn column is checked only on success.
    struct row {
        const char *what;
        bool        upp;
        std::string key;
        const char *answer; // scripted, else the terminal's own MAC
        QX_result_t result;
        std::string error;
        bool        ksn;
    } rows[] = {
        {"DUKPT key", false, "", nullptr, QX_RESULT_SUCCESS, "<none>", true},
        {"given key", false, k_mac_key, nullptr, QX_RESULT_SUCCESS, "<none>", false},
        {"UPP DUKPT key", true, "", nullptr, QX_RESULT_SUCCESS, "<none>", true},
        {"failure", false, "", "1", QX_RESULT_DEVICE_ERROR, "MAC Generate Failure (1)", false},
        {"security application", false, "", "9", QX_RESULT_DEVICE_ERROR, "Security Application Failure (9)", false},
        {"other digit", false, "", "5", QX_RESULT_DEVICE_ERROR, "Invalid response (5)", false},
        {"no digit", false, "", "X", QX_RESULT_DEVICE_ERROR, "Could not parse response", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lane l(r.upp ? rba_profile::make_upp("L5000", 80010) : rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        // Set after the open, so the scripted answer concerns just the request under test.
        if (r.answer != nullptr)
            l.term->set_answer(80, r.answer);
        size_t from = l.sent().size();
        auto   a    = run(l, [&](QX_dev_t *d, recorder &rec) {
            return QX_dev_macgen(d, r.key.c_str(), "HELLO", false, recorder::cb, &rec);
        });
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "error"), r.error);
        auto s = l.sent_since(from);
        ASSERT_EQ(s.size(), 1u);
        // A given key follows the selector "1", and the DUKPT key is "2" with zeros filling the
        // key field, 24 on RBA and 40 on UPP. With the given key the whole message reads
        // 80.010123456789ABCDEFSEVMTE8=, where SEVMTE8= is HELLO in base64.
        std::string keypart = r.key.empty() ? "2" + std::string(r.upp ? 40 : 24, '0') : "1" + r.key;
        EXPECT_EQ(s[0], "80.0" + keypart + sim::rba::base64("HELLO"));
        if (r.result == QX_RESULT_SUCCESS) {
            // The simulated terminal's own function supplies the expected MAC, computed over the
            // base64 text as it was sent, not over HELLO.
            EXPECT_EQ(val(a, "mac"),
                      sim::rba_terminal::mac_of(r.key.empty() ? "DUKPT" : r.key, sim::rba::base64("HELLO")));
            EXPECT_EQ(val(a, "mac_ksn"), r.ksn ? "FFFF9876543210E00001" : "<none>");
        }
    }
}

TEST(RbaLoad, MacVerify)
{
    // Computed over the plain text, while MacGenerate computes over the base64 form.
    std::string mac = sim::rba_terminal::mac_of(k_mac_key, "PAYLOAD");
    std::string lower;
    // tolower is defined only for values of unsigned char and EOF, hence the inner cast.
    for (char c : mac)
        lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    struct row {
        const char *what;
        std::string mac;
        const char *answer;
        QX_result_t result;
        std::string error;
    } rows[] = {
        {"same", mac, nullptr, QX_RESULT_SUCCESS, "<none>"},
        {"other case", lower, nullptr, QX_RESULT_SUCCESS, "<none>"},
        {"mismatch", "00000000", nullptr, QX_RESULT_MACFAILURE, "given MAC did not match given data"},
        {"failure", mac, "1", QX_RESULT_DEVICE_ERROR, "MAC Verification Failure (1)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        lane l(rba_profile::make_rba("iSC250", 230004));
        ASSERT_EQ(open(l).result, QX_RESULT_SUCCESS);
        if (r.answer != nullptr)
            l.term->set_answer(81, r.answer);
        size_t from = l.sent().size();
        auto   a    = run(l, [&](QX_dev_t *d, recorder &rec) {
            return QX_dev_macverify(d, k_mac_key.c_str(), "PAYLOAD", r.mac.c_str(), recorder::cb, &rec);
        });
        EXPECT_EQ(a.result, r.result);
        EXPECT_EQ(val(a, "error"), r.error);
        // The message is the same in all rows and does not contain the given MAC. The terminal is
        // asked for a MAC and the comparison is made on this side, without regard to case, which
        // is why a mismatch has its own result code instead of a device error.
        EXPECT_EQ(l.sent_since(from), (std::vector<std::string>{"81.01" + k_mac_key + sim::rba::base64("PAYLOAD")}));
    }
}

} // namespace
