// The device and cardholder requests through the request road: each runs
// its real machine after the real device verification, against the
// simulated device whose answers are scripted per case; what the device was
// asked is read back from its driver's trail.
#include "devflow_fixture.hpp"

#include "src/flow/process/flow_requests.hpp"
#include "src/u_flows.hpp"

#include <quarnix/base/m_list.h>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace {

// What every handle made during a test was asked (handles come and go
// between requests); slots scripted for every new handle.
struct watch {
    // Guards the list of drivers, which grows inside the creation hook while the test thread may
    // be reading it.
    std::mutex                  mu;
    // Borrowed pointers in order of creation, which is therefore also the order in which trail()
    // joins their entries.
    std::vector<stub::driver *> drivers;

    // Joins the trails of the recorded drivers into one list, oldest handle first. The rfind with
    // position 0 is a prefix test, so entries starting with "cleanup:" are left out and a case can
    // compare the whole trail with just the operations it caused.
    std::vector<std::string> trail()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string>    out;
        for (auto *d : drivers)
            for (const auto &t : d->trail_copy())
                if (t.rfind("cleanup:", 0) != 0)
                    out.push_back(t);
        return out;
    }
};

// The creation hook reaches the running test's watch through this pointer and doesn't check it for
// null, so it has to be set whenever a handle can be created.
watch *g_watch = nullptr;

// One scripted answer for one entry of a driver's machines table. With slot 0 nothing is replaced
// and the simulated device answers in its own way.
struct answer_script {
    size_t                             slot = 0; // 0 none
    QX_result_t                        code = QX_RESULT_SUCCESS;
    // Keys that go with the result code. A failure's "error" key ends up in the verbiage:
    // {"error", "jam"} gives "(jam) jam", while a reply without it shows the name of the result,
    // as in "(PAPERJAM) PAPERJAM".
    std::map<std::string, std::string> dict;
};

// Sets the mask for the simulated device under the configuration's lock. It has to be called
// before the request whose handle should show these capabilities.
void caps(uint32_t c)
{
    std::lock_guard<std::mutex> g(devworld::cfg().mu);
    devworld::cfg().capabilities = c;
}

} // namespace

class DevRequests : public DevFlows {
protected:
    void SetUp() override
    {
        DevFlows::SetUp();
        // Has to come before script(), whose hook writes through g_watch.
        g_watch = &watch_;
        // Even an empty script is needed here, since it installs the hook that records the
        // drivers. Without it trail() would stay empty.
        script({});
    }
    void TearDown() override
    {
        // The base class is taken down first, so the watch is still reachable if the hook runs
        // during that step.
        DevFlows::TearDown();
        g_watch = nullptr;
    }

    // New handles answer slot s.slot with s.code and s.dict.
    static void script(const answer_script &s)
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        // The script is captured by value because the hook runs later, once for each new handle,
        // when the caller's argument may be gone. A later call of script() replaces the hook and
        // doesn't touch handles that already exist.
        devworld::cfg().on_create = [s](stub::driver *d, int) {
            {
                std::lock_guard<std::mutex> g2(g_watch->mu);
                g_watch->drivers.push_back(d);
            }
            // Only the scripted slot is overwritten, with a list holding a single reply. The
            // driver's other machines stay as they were.
            if (s.slot != 0)
                d->machines[s.slot] = {stub::reply(s.code, s.dict)};
        };
    }

    // Starts the next case on a fresh handle.
    void fresh(uint32_t c)
    {
        // The order of these steps matters: the device must be free before the registry is
        // emptied, and the old handles must be destroyed before the counters are reset.
        ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
        flowstub::devices_clear();
        // Waits for handles still on their way out. A destroy arriving after the reset would be
        // counted for the next case and upset its check on destroys.
        ASSERT_TRUE(eventually([] { return devworld::cfg().destroys.load() == devworld::cfg().creates.load(); }));
        devworld::reset();
        {
            std::lock_guard<std::mutex> g(watch_.mu);
            // Forgets the previous case's drivers, so that trail() starts empty and holds only
            // what the next handle is asked.
            watch_.drivers.clear();
        }
        // Capabilities and hook are set after the reset, so that they are what the next handle
        // sees. A case with an answer of its own calls script() after fresh(), which ends with an
        // empty one.
        caps(c);
        script({});
    }

    watch watch_;
};

namespace {

// What each case's device can do at the least. Requests such as barcode, print or confirm need a
// further bit, and the rows without that bit expect ACTION_NOT_SUPPORTED.
constexpr uint32_t k_base = 0x1 | 0x4 | 0x100; // EMV, MSR, KEY
constexpr uint32_t k_print = 0x100000, k_upload = 0x80000, k_barcode = 0x2000000,
                   k_drawer = 0x4000000, k_display = 0x40000;
// Typed input needs k_freeform, but input of type "list" needs k_list instead. Neither bit stands
// in for the other in the rows below.
constexpr uint32_t k_confirm = 0x8000, k_signature = 0x80, k_freeform = 0x10000, k_list = 0x20000;

// One request with the device it meets and the answer expected. The request is given without its
// device, which on_device() adds when the row is run.
struct req_row {
    std::string   note;
    kv            request;
    uint32_t      caps;
    answer_script answer;
    std::string   code;
    std::string   verbiage;
    kv            response;  // further keys of the answer ("<absent>": not there)
    // An empty string skips the check, so it doesn't claim that the device was asked nothing.
    // DeviceActions looks for the entry anywhere in the trail, CardholderRequests wants it to be
    // the whole trail.
    std::string   asked;     // the device's trail entry of the operation ("" none)
};

} // namespace

// Covers the requests that need no cardholder. Some device results that aren't plain success still
// count as one: a condition reading the driver doesn't support, and a drawer that was already
// open. The number after the file name in an upload's trail entry is the count of decoded bytes:
// "aGk=" is four characters with one of padding, so 2.
TEST_F(DevRequests, DeviceActions)
{
    const req_row rows[] = {
        {"condition", {{"u_action", "devicecondition"}}, k_base, {36, QX_RESULT_SUCCESS, {{"paper", "low"}}},
         "SUCCESS", "Condition returned", {{"paper", "low"}}, ""},
        {"condition without the driver operation", {{"u_action", "devicecondition"}}, k_base,
         {36, QX_RESULT_FUNCNOTSUPPORTED, {}}, "SUCCESS", "Condition returned", {}, ""},
        {"condition timed out", {{"u_action", "devicecondition"}}, k_base, {36, QX_RESULT_TIMEOUT, {}}, "TIMEOUT",
         "Timeout reading device condition", {}, ""},
        {"condition failed", {{"u_action", "devicecondition"}}, k_base,
         {36, QX_RESULT_GENERICFAIL, {{"error", "sensor"}}}, "DEVICE_ERROR", "Failure - Condition: (sensor) sensor",
         {}, ""},
        {"barcode without the capability", {{"u_action", "readbarcode"}}, k_base, {}, "ACTION_NOT_SUPPORTED",
         "Device is not barcode read capable", {{"u_barcode", "<absent>"}}, ""},
        {"barcode", {{"u_action", "readbarcode"}}, k_base | k_barcode,
         {45, QX_RESULT_SUCCESS, {{"barcode", "0123456789012"}}}, "SUCCESS", "Barcode returned",
         {{"u_barcode", "0123456789012"}}, ""},
        {"barcode canceled", {{"u_action", "readbarcode"}}, k_base | k_barcode, {45, QX_RESULT_CANCEL, {}},
         "CANCELED", "Canceled", {}, ""},
        {"barcode timed out", {{"u_action", "readbarcode"}}, k_base | k_barcode, {45, QX_RESULT_TIMEOUT, {}},
         "TIMEOUT", "Timeout while reading barcode", {}, ""},
        {"drawer without the capability", {{"u_action", "opencashdrawer"}}, k_base, {}, "ACTION_NOT_SUPPORTED",
         "Device is not cash drawer capable", {}, ""},
        {"drawer opened", {{"u_action", "opencashdrawer"}}, k_base | k_drawer, {46, QX_RESULT_SUCCESS, {}},
         "SUCCESS", "Open", {}, ""},
        {"drawer already open", {{"u_action", "opencashdrawer"}}, k_base | k_drawer,
         {46, QX_RESULT_ALREADYOPEN, {}}, "SUCCESS", "Open", {}, ""},
        {"drawer not open", {{"u_action", "opencashdrawer"}}, k_base | k_drawer, {46, QX_RESULT_NOTOPEN, {}},
         "DEVICE_ERROR", "Failed to open drawer", {}, ""},
        {"drawer timed out", {{"u_action", "opencashdrawer"}}, k_base | k_drawer, {46, QX_RESULT_TIMEOUT, {}},
         "TIMEOUT", "Timeout wiating for cash drawer open", {}, ""},
        {"drawer failed", {{"u_action", "opencashdrawer"}}, k_base | k_drawer,
         {46, QX_RESULT_GENERICFAIL, {{"error", "jam"}}}, "DEVICE_ERROR", "Failure - Open cash drawer: (jam) jam",
         {}, ""},
        {"reboot without the capability", {{"u_action", "devicereboot"}}, k_base, {}, "ACTION_NOT_SUPPORTED",
         "Device does not support rebooting", {}, ""},
        {"print without the capability", {{"u_action", "deviceprint"}, {"u_text", "Hello"}}, k_base, {},
         "ACTION_NOT_SUPPORTED", "Device does not support printing", {}, ""},
        {"print", {{"u_action", "deviceprint"}, {"u_text", "Hello\nWorld"}}, k_base | k_print,
         {34, QX_RESULT_SUCCESS, {{"printed", "yes"}}}, "SUCCESS", "Receipt printed", {{"printed", "yes"}},
         "print:Hello\nWorld"},
        {"print failed", {{"u_action", "deviceprint"}, {"u_text", "x"}}, k_base | k_print,
         {34, QX_RESULT_PAPERJAM, {}}, "DEVICE_ERROR", "Failure - Print: (PAPERJAM) PAPERJAM", {}, "print:x"},
        {"upload without the capability", {{"u_action", "deviceupload"}, {"u_filename", "f.bin"}, {"u_b64data", "aGk="}},
         k_base, {}, "ACTION_NOT_SUPPORTED", "Device does not support upload", {}, ""},
        {"upload", {{"u_action", "deviceupload"}, {"u_filename", "f.bin"}, {"u_b64data", "aGk="}},
         k_base | k_upload, {}, "SUCCESS", "Data uploaded", {{"u_needreboot", "<absent>"}}, "upload_file:f.bin,2"},
        {"upload failed", {{"u_action", "deviceupload"}, {"u_filename", "f.bin"}, {"u_b64data", "aGk="}},
         k_base | k_upload, {33, QX_RESULT_GENERICFAIL, {{"error", "full"}}}, "DEVICE_ERROR",
         "Failure - Data Upload: (full) full", {}, "upload_file:f.bin,2"},
    };
    for (const auto &r : rows) {
        fresh(r.caps);
        // Must follow fresh(), which has just installed an empty script, and must precede the
        // call, because the answer is placed when the handle is created.
        script(r.answer);
        kv a = call(on_device(r.request));
        EXPECT_EQ(get(a, "u_errorcode"), r.code) << r.note << ": " << get(a, "verbiage");
        EXPECT_EQ(get(a, "verbiage"), r.verbiage) << r.note;
        for (const auto &k : r.response)
            EXPECT_EQ(get(a, k.first), k.second) << r.note << ": " << k.first;
        if (!r.asked.empty()) {
            // Searched rather than compared as a whole, so further entries beside the expected one
            // don't fail the row.
            const auto t = watch_.trail();
            EXPECT_NE(std::find(t.begin(), t.end(), r.asked), t.end()) << r.note;
        }
        // The device is closed after every one of them; only an upload
        // leaves the handle to be destroyed.
        EXPECT_TRUE(eventually([] { return devworld::cfg().closes.load() + devworld::cfg().destroys.load() >= 1; }))
            << r.note;
        // An upload that reached the device costs the handle whether it succeeded or failed. One
        // refused for lack of the capability doesn't, and falls into the other branch. Rows ending
        // in another error check only the sum above.
        if (r.request.at("u_action") == "deviceupload" && r.code != "ACTION_NOT_SUPPORTED") {
            EXPECT_TRUE(eventually([] { return devworld::cfg().destroys.load() == 1; })) << r.note;
        } else if (r.code == "SUCCESS" || r.code == "ACTION_NOT_SUPPORTED") {
            // The close may come after the answer, so it is waited for. Only then does a destroy
            // count of zero say that the handle was kept.
            EXPECT_TRUE(eventually([] { return devworld::cfg().closes.load() == 1; })) << r.note;
            EXPECT_EQ(devworld::cfg().destroys.load(), 0) << r.note;
        }
    }
}

// A device that needs a reboot after an upload says so; the next request
// opens a new handle.
TEST_F(DevRequests, UploadThenReboot)
{
    fresh(k_base | k_upload);
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        // Set after fresh(), whose reset comes first, and before the request that creates the
        // handle.
        devworld::cfg().needs_reboot = true;
    }
    kv a = call(on_device({{"u_action", "deviceupload"}, {"u_filename", "fw.bin"}, {"u_b64data", "AAEC"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS") << get(a, "verbiage");
    EXPECT_EQ(get(a, "verbiage"), "Data uploaded");
    EXPECT_EQ(get(a, "u_needreboot"), "yes");
    // "AAEC" is four Base64 characters without padding, hence three bytes in the trail entry.
    EXPECT_EQ(watch_.trail(), std::vector<std::string>{"upload_file:fw.bin,3"});
    EXPECT_TRUE(eventually([] { return devworld::cfg().destroys.load() == 1; }));
    // Waits for the device to be released before looking at the registry and before the next
    // request, which needs the same device.
    ASSERT_TRUE(eventually([] { return flowstub::device_owner(devworld::device_uid()) == "<free>"; }));
    EXPECT_EQ(flowstub::registered_device(devworld::device_uid()), nullptr);
    EXPECT_EQ(get(call(on_device({{"u_action", "devicecondition"}})), "u_errorcode"), "SUCCESS");
    // The count started from zero in fresh(): one handle for the upload and one for the condition
    // request. A count of 1 would mean that the old handle had been used again.
    EXPECT_EQ(devworld::cfg().creates.load(), 2);
}

// Follows a key of the simulated device into the answer: an entry put into extra comes back under
// its own name beside the fixed ones.
TEST_F(DevRequests, DeviceInformation)
{
    fresh(k_base | k_print);
    {
        std::lock_guard<std::mutex> g(devworld::cfg().mu);
        devworld::cfg().extra["firmware"] = "1.2.3";
    }
    kv a = call(on_device({{"u_action", "deviceinfo"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(a, "code"), "AUTH");
    EXPECT_EQ(get(a, "verbiage"), "Device info");
    EXPECT_EQ(get(a, "serialnum"), "SN-0001");
    EXPECT_EQ(get(a, "firmware"), "1.2.3");
    // The capability mask in words, joined by "|": the three bits of k_base and then k_print.
    EXPECT_EQ(get(a, "device_functionality"), "EMV|MSR|KEY|PRINT");
    // Compared with the function's own text and not with a literal, so a new version doesn't break
    // the test.
    EXPECT_EQ(get(a, "u_version"), u_version_text());
}

// Without paper the print fails; a device with a display shows "NO PAPER"
// for the medium delay (on the test clock), then clears its screen.
TEST_F(DevRequests, PrintWithoutPaper)
{
    for (const bool display : {false, true}) {
        fresh(k_base | k_print | (display ? k_display : 0));
        script({34, QX_RESULT_NOPAPER, {}});
        // Enabled before the request starts, so that the delay's timer is measured on the test
        // clock. It is disabled again at the end of each pass, and the next fresh() does its
        // waiting without it.
        M_event_testclock_enable();
        // The call blocks until the answer is there, and with a display that takes a step of the
        // test clock. It therefore runs on another thread while this one moves the clock.
        auto pending = std::async(std::launch::async, [] {
            return call(on_device({{"u_action", "deviceprint"}, {"u_text", "receipt"}}));
        });
        if (display) {
            // Shown, then the delay's timer runs on the device's handle.
            ASSERT_TRUE(eventually([&] {
                const auto t = watch_.trail();
                return std::find(t.begin(), t.end(), "display_string:NO PAPER") != t.end();
            }));
            QX_dev_t *handle = nullptr;
            {
                std::lock_guard<std::mutex> g(devworld::cfg().mu);
                // fresh() has left no older handles, so the last one is the handle of the pending
                // request.
                handle = devworld::cfg().handles.back();
            }
            ASSERT_TRUE(eventually([&] {
                bool on = false;
                // The timer is looked at on the loop and not from this thread, where it could
                // change during the check. Seeing the message isn't enough: if the clock moved
                // before the timer was running, the step would be lost and the request would go on
                // waiting.
                stub::on_loop([&] { on = handle->delay_timer != nullptr && M_event_timer_get_status(handle->delay_timer); });
                return on;
            }));
            // Fifty real milliseconds pass without an answer, which shows that the request is held
            // by the test clock and doesn't reply as soon as the message is up.
            EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
            // A step in milliseconds that has to be longer than the medium delay, or pending.get()
            // below would not return.
            M_event_testclock_advance(6000);
        }
        kv a = pending.get();
        M_event_testclock_disable();
        EXPECT_EQ(get(a, "u_errorcode"), "NO_PAPER") << display;
        EXPECT_EQ(get(a, "verbiage"), "Could not print receipt - No paper") << display;
        const auto t = watch_.trail();
        if (display) {
            // The last entry, with nothing after the colon, is the clearing of the screen. Its
            // place at the end shows that it follows the message.
            EXPECT_EQ(t, (std::vector<std::string>{"print:receipt", "display_string:NO PAPER", "display_string:"}));
        } else {
            EXPECT_EQ(t, std::vector<std::string>{"print:receipt"});
        }
    }
}

// Covers the requests that a cardholder answers. A "no" to a confirmation is still SUCCESS, with
// the reply in u_confirmed. A timeout is TIMEOUT for a signature or a list but DEVICE_ERROR for a
// confirmation. A device's success can also turn into an error: "-5" entered as an amount is
// refused after the device has answered. For a list, u_input is the device's idx and not the text
// of the choice.
TEST_F(DevRequests, CardholderRequests)
{
    const req_row rows[] = {
        {"confirm without the capability", {{"u_action", "reqconfirm"}, {"u_message", "OK?"}}, k_base, {},
         "ACTION_NOT_SUPPORTED", "Device is not confirm capable", {{"u_confirmed", "<absent>"}}, ""},
        {"confirmed", {{"u_action", "reqconfirm"}, {"u_message", "OK?"}, {"u_long_message", "Is it OK?"}},
         k_base | k_confirm, {25, QX_RESULT_SUCCESS, {{"confirmed", "yes"}}}, "SUCCESS", "Response received",
         {{"u_confirmed", "yes"}}, "confirm:OK?,Is it OK?,0,0"},
        {"not confirmed", {{"u_action", "reqconfirm"}, {"u_message", "OK?"}}, k_base | k_confirm,
         {25, QX_RESULT_SUCCESS, {{"confirmed", "no"}}}, "SUCCESS", "Response received", {{"u_confirmed", "no"}},
         "confirm:OK?,<null>,0,0"},
        {"confirmation canceled", {{"u_action", "reqconfirm"}, {"u_message", "OK?"}}, k_base | k_confirm,
         {25, QX_RESULT_CANCEL, {}}, "CANCELED", "Canceled", {}, ""},
        {"confirmation failed", {{"u_action", "reqconfirm"}, {"u_message", "OK?"}}, k_base | k_confirm,
         {25, QX_RESULT_TIMEOUT, {}}, "DEVICE_ERROR", "Failure - Confirmation: (TIMEOUT) TIMEOUT", {}, ""},
        {"signature without the capability", {{"u_action", "reqsignature"}}, k_base, {}, "ACTION_NOT_SUPPORTED",
         "Device is not signature capable", {}, ""},
        {"signature", {{"u_action", "reqsignature"}}, k_base | k_signature,
         {20, QX_RESULT_SUCCESS, {{"image", "iVBORw0KGgo="}}}, "SUCCESS", "Signature returned",
         {{"u_signature", "iVBORw0KGgo="}}, ""},
        {"signature timed out", {{"u_action", "reqsignature"}}, k_base | k_signature, {20, QX_RESULT_TIMEOUT, {}},
         "TIMEOUT", "Timeout requesting signature", {}, ""},
        {"phone number, type in mixed case", {{"u_action", "reqinput"}, {"u_inputtype", "PhoneNum"}},
         k_base | k_freeform, {21, QX_RESULT_SUCCESS, {{"input", "5551234567"}}}, "SUCCESS", "Response received",
         {{"u_input", "5551234567"}}, "input:1"},
        {"e-mail", {{"u_action", "reqinput"}, {"u_inputtype", "email"}}, k_base | k_freeform,
         {21, QX_RESULT_SUCCESS, {{"input", "a@b.example"}}}, "SUCCESS", "Response received",
         {{"u_input", "a@b.example"}}, "input:7"},
        {"amount in cents", {{"u_action", "reqinput"}, {"u_inputtype", "amount"}}, k_base | k_freeform,
         {21, QX_RESULT_SUCCESS, {{"input", "5"}}}, "SUCCESS", "Response received", {{"u_input", "0.05"}},
         "input:4"},
        {"larger amount", {{"u_action", "reqinput"}, {"u_inputtype", "amount"}}, k_base | k_freeform,
         {21, QX_RESULT_SUCCESS, {{"input", "12345"}}}, "SUCCESS", "Response received", {{"u_input", "123.45"}},
         "input:4"},
        {"amount with a sign", {{"u_action", "reqinput"}, {"u_inputtype", "amount"}}, k_base | k_freeform,
         {21, QX_RESULT_SUCCESS, {{"input", "-5"}}}, "DEVICE_ERROR", "Failure - Input: invalid amount entered",
         {{"u_input", "<absent>"}}, "input:4"},
        {"nothing entered", {{"u_action", "reqinput"}, {"u_inputtype", "zip"}}, k_base | k_freeform,
         {21, QX_RESULT_SUCCESS, {}}, "SUCCESS", "Response received", {{"u_input", "<absent>"}}, "input:3"},
        {"input without the capability", {{"u_action", "reqinput"}, {"u_inputtype", "zip"}}, k_base, {},
         "ACTION_NOT_SUPPORTED", "Device cannot request input", {}, ""},
        {"input canceled", {{"u_action", "reqinput"}, {"u_inputtype", "invoicenum"}}, k_base | k_freeform,
         {21, QX_RESULT_CANCEL, {}}, "CANCELED", "Canceled", {}, "input:2"},
        {"list with an empty choice", {{"u_action", "reqinput"}, {"u_inputtype", "list"}, {"u_inputlist", "a||b"},
                                       {"u_message", "Pick"}},
         k_base | k_list, {24, QX_RESULT_SUCCESS, {{"idx", "1"}}}, "SUCCESS", "Response received",
         {{"u_input", "1"}}, "select_from_list:Pick|a|b"},
        {"list of separators", {{"u_action", "reqinput"}, {"u_inputtype", "list"}, {"u_inputlist", "||"},
                                {"u_message", "Pick"}},
         k_base | k_list, {}, "INVALID_PARAM", "Param `u_inputlist` is empty", {}, ""},
        {"list without a prompt", {{"u_action", "reqinput"}, {"u_inputtype", "list"}, {"u_inputlist", "a|b"}},
         k_base | k_list, {}, "INVALID_PARAM", "Missing param `u_message`", {}, ""},
        {"list without choices", {{"u_action", "reqinput"}, {"u_inputtype", "list"}, {"u_message", "Pick"}},
         k_base | k_list, {}, "INVALID_PARAM", "Missing param `u_inputlist`", {}, ""},
        {"list without the capability", {{"u_action", "reqinput"}, {"u_inputtype", "list"}, {"u_inputlist", "a|b"},
                                         {"u_message", "Pick"}},
         k_base, {}, "ACTION_NOT_SUPPORTED", "Device cannot request list selection", {}, ""},
        {"list selection timed out", {{"u_action", "reqinput"}, {"u_inputtype", "list"}, {"u_inputlist", "a|b"},
                                      {"u_message", "Pick"}},
         k_base | k_list, {24, QX_RESULT_TIMEOUT, {}}, "TIMEOUT", "Timeout requesting input", {}, ""},
    };
    for (const auto &r : rows) {
        fresh(r.caps);
        script(r.answer);
        kv a = call(on_device(r.request));
        EXPECT_EQ(get(a, "u_errorcode"), r.code) << r.note << ": " << get(a, "verbiage");
        EXPECT_EQ(get(a, "verbiage"), r.verbiage) << r.note;
        for (const auto &k : r.response)
            EXPECT_EQ(get(a, k.first), k.second) << r.note << ": " << k.first;
        if (!r.asked.empty()) {
            // Compared as a whole, so the device must have been asked this one thing and nothing
            // else. For "a||b" the entry ends in "|a|b", which shows that the empty choice was
            // dropped before the device saw the list.
            EXPECT_EQ(watch_.trail(), std::vector<std::string>{r.asked}) << r.note;
        }
    }
}

// Runs a machine on a transaction outside the request road: the device's
// answers wake the transaction's runner, which lets the machine go on.
class Direct {
public:
    // Owns the request dictionary and the transaction made from it. The wake counter is shared by
    // all instances, so only one Direct may be in use at a time.
    explicit Direct(const kv &request, M_event_t *loop) : req_(to_dict(request))
    {
        txn_         = u_txn_create(loop, req_, nullptr);
        // The runner is a plain function pointer, so this lambda can't capture anything. That is
        // why the lock, the condition and the counter are static.
        txn_->runner = [](M_event_t *, M_event_type_t, M_io_t *, void *arg) {
            auto *self = static_cast<u_txn_st *>(arg);
            (void)self;
            std::lock_guard<std::mutex> g(mu());
            // Wakes are counted and not just signalled, so one that arrives before run() starts to
            // wait isn't lost.
            woken()++;
            cv().notify_all();
        };
        // Starts each instance at zero. Wakes left over from an earlier one would let run() go on
        // too early.
        woken() = 0;
    }
    ~Direct()
    {
        // The device belongs to the test, so it is detached before the transaction is destroyed.
        // The request goes last, after the transaction that was created with it.
        txn_->dev = nullptr;
        u_txn_destroy(txn_);
        M_hash_dict_destroy(req_);
    }
    Direct(const Direct &)            = delete;
    Direct &operator=(const Direct &) = delete;

    u_txn_st *txn() { return txn_; }

    // Runs m to its end (the machine is consumed).
    M_state_machine_status_t run(M_state_machine_t *m)
    {
        M_state_machine_status_t st = M_STATE_MACHINE_STATUS_WAIT;
        // seen counts the runs made so far. The first run waits for nothing; after that, run
        // number n + 1 needs n wakes. If the first run returns WAIT, seen is 1 and the loop waits
        // for woken() >= 1, which holds at once if the wake came during the run.
        for (int seen = 0; st == M_STATE_MACHINE_STATUS_WAIT;) {
            {
                std::unique_lock<std::mutex> g(mu());
                // After 20 seconds without the wake the loop ends with the status still WAIT, so
                // the caller's check of the status fails and the test doesn't hang.
                if (seen > 0 && !cv().wait_for(g, std::chrono::seconds(20), [&] { return woken() >= seen; }))
                    break;
            }
            // The machine runs under the transaction's lock. mu() has been released by then, so a
            // wake during the run can be counted without waiting for the run to end.
            M_thread_mutex_lock(txn_->lock);
            st = M_state_machine_run(m, txn_);
            M_thread_mutex_unlock(txn_->lock);
            seen++;
        }
        // Reached after a timeout too, so the machine is freed on every path and the caller must
        // not use it again.
        M_state_machine_destroy(m);
        return st;
    }

private:
    // Function statics, created on first use and outliving each instance, which lets the runner
    // reach them without an object.
    static std::mutex              &mu() { static std::mutex m; return m; }
    static std::condition_variable &cv() { static std::condition_variable c; return c; }
    static int                     &woken() { static int w = 0; return w; }

    M_hash_dict_t *req_;
    u_txn_st      *txn_;
};

// Input asked without a device (the request checks let no such request
// through; the machine refuses it by itself): only what the host's own
// screen could take, and this system's screen takes nothing.
TEST_F(DevRequests, InputWithoutDevice)
{
    // Known types fail because of the screen, except "email", which is refused as a wrong
    // parameter. "zipcode" shows that a type must match as a whole: "zip" is known, this isn't.
    const struct {
        std::string type;
        int         code;
        std::string verbiage;
    } rows[] = {
        {"email", U_RES_INVALID_PARAM, "Input type only supported on device"},
        {"zip", U_RES_DEVICE_ERROR, "Input type not supported by GUI"},
        {"amount", U_RES_DEVICE_ERROR, "Input type not supported by GUI"},
        {"phonenum", U_RES_DEVICE_ERROR, "Input type not supported by GUI"},
        {"tip", U_RES_DEVICE_ERROR, "Input type not supported by GUI"},
        {"list", U_RES_DEVICE_ERROR, "Input type not supported by GUI"},
        {"zipcode", U_RES_INVALID_PARAM, "Unsupported or unknown input type"},
    };
    for (const auto &r : rows) {
        // Choices and message are given for each type, so that "list" is refused for its type and
        // not for a missing parameter.
        Direct d({{"u_inputtype", r.type}, {"u_inputlist", "a"}, {"u_message", "m"}}, loop_);
        EXPECT_EQ(d.run(u_create_state_machine_reqinput()), M_STATE_MACHINE_STATUS_ERROR_STATE) << r.type;
        EXPECT_EQ(d.txn()->result, r.code) << r.type;
        EXPECT_EQ(get(from_dict(d.txn()->response), "verbiage"), r.verbiage) << r.type;
    }
}

// What the request checks never let through: an empty upload goes out as a
// file of no bytes (the device then asking for a reboot), text that is not
// Base64 is refused before the device sees anything.
TEST_F(DevRequests, UploadData)
{
    // Declared before both transactions and so destroyed after them, since they borrow its device.
    stub::bench b(QX_MESSAGING_NONE);
    ASSERT_TRUE(b.wait_opened());
    b.dev()->needs_reboot       = 1;
    // The driver function is replaced as well as the transaction's own mask below, so both report
    // upload and nothing else.
    b.dev()->funcs.capabilities = [](QX_dev_t *) { return k_upload; };
    {
        Direct d({{"u_filename", "empty.txt"}, {"u_b64data", ""}}, loop_);
        d.txn()->dev              = b.dev();
        // No device verification runs on this path, so the test fills in the mask itself.
        d.txn()->dev_capabilities = static_cast<int32_t>(k_upload);
        EXPECT_EQ(d.run(u_create_state_machine_device_upload()), M_STATE_MACHINE_STATUS_DONE);
        kv a = from_dict(d.txn()->response);
        EXPECT_EQ(get(a, "verbiage"), "Data uploaded");
        EXPECT_EQ(get(a, "u_needreboot"), "yes");
        // Set although the upload succeeded, so a value of 1 here doesn't mean that the request
        // failed.
        EXPECT_EQ(d.txn()->dev_failed, 1);
    }
    EXPECT_EQ(b.drv().trail_copy(), std::vector<std::string>{"upload_file:empty.txt,0"});
    {
        // The "*" isn't in the Base64 alphabet, so decoding fails.
        Direct d({{"u_filename", "f.bin"}, {"u_b64data", "a*b"}}, loop_);
        d.txn()->dev              = b.dev();
        d.txn()->dev_capabilities = static_cast<int32_t>(k_upload);
        EXPECT_EQ(d.run(u_create_state_machine_device_upload()), M_STATE_MACHINE_STATUS_ERROR_STATE);
        EXPECT_EQ(d.txn()->result, U_RES_DEVICE_ERROR);
        EXPECT_EQ(get(from_dict(d.txn()->response), "verbiage"), "Could not decode base64 encoded data");
    }
    // Still only the entry of the empty upload: the second one ended before the driver was called.
    EXPECT_EQ(b.drv().trail_copy().size(), 1u);
}

// A tip asked on the device runs the tip prompt, whose end is the request's:
// on a device without amount buttons, the prompt's own refusal, and nothing
// asked of the device.
TEST_F(DevRequests, TipInputRunsTheTipPrompt)
{
    // With k_freeform the request gets past the check for typed input, whose refusal would read
    // "Device cannot request input". The text expected below can therefore only come from the tip
    // prompt.
    fresh(k_base | k_freeform);
    kv a = call(on_device({{"u_action", "reqinput"}, {"u_inputtype", "tip"}}));
    EXPECT_EQ(get(a, "u_errorcode"), "ACTION_NOT_SUPPORTED");
    EXPECT_EQ(get(a, "verbiage"), "Device cannot request tip");
    EXPECT_TRUE(watch_.trail().empty());
}

// Both lists are asked without on_device(), and the count at the end confirms that no handle was
// created for them. An empty list is still SUCCESS, with a header row ending in CR LF.
TEST_F(DevRequests, ListsWithoutDevice)
{
    // No device server runs here: the header row alone.
    kv ip = call({{"u_action", "ipclientlist"}});
    EXPECT_EQ(get(ip, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(ip, "DataBlock"),
              "devicetype,serialnum,ipaddr,port,tls,idle,standalone,connected_ts,last_used_ts,info\r\n");
    // No BLE scan can start on this system: the list comes at once.
    kv ble = call({{"u_action", "blelist"}, {"u_blelist", "scan"}, {"timeout", "5"}});
    EXPECT_EQ(get(ble, "u_errorcode"), "SUCCESS");
    EXPECT_EQ(get(ble, "DataBlock"), "devicetype,name,identifier\r\n");
    EXPECT_EQ(devworld::cfg().creates.load(), 0);
}

// The text is in seconds and the result in milliseconds: "5" gives 5000. Null, empty, zero and
// text that isn't a number fall back to 30 seconds. Larger values stop at 86400 seconds, so
// "86401" gives 86400000, and so does a number too large for 64 bits.
TEST(DeviceRequestParts, BleScanTimeout)
{
    const struct {
        const char *timeout;
        uint64_t    ms;
    } rows[] = {
        {"5", 5000},          {nullptr, 30000},       {"", 30000},          {"0", 30000},
        {"x5", 30000},        {"86400", 86400000},    {"86401", 86400000},  {"99999999999999999999999", 86400000},
    };
    for (const auto &r : rows)
        EXPECT_EQ(u_req::ble_scan_timeout_ms(r.timeout), r.ms) << (r.timeout ? r.timeout : "<null>");
}

TEST(DeviceRequestParts, InputChoicesAndAmounts)
{
    // Empty parts are dropped wherever they stand, at the start, in the middle or at the end,
    // while a space inside a choice is kept.
    const struct {
        const char              *list;
        std::vector<std::string> choices;
    } lists[] = {
        {"a||b", {"a", "b"}}, {"||", {}}, {"", {}}, {"one", {"one"}}, {"|x|", {"x"}}, {"a b|c", {"a b", "c"}},
    };
    for (const auto &l : lists) {
        // The caller owns the returned list and destroys it after copying the strings out.
        M_list_str_t            *c = u_req::input_choices(l.list);
        std::vector<std::string> got;
        for (size_t i = 0; i < M_list_str_len(c); i++)
            got.emplace_back(M_list_str_at(c, i));
        EXPECT_EQ(got, l.choices) << l.list;
        M_list_str_destroy(c);
    }
    // A null text gives a null list, unlike text made only of separators, which gives no choices.
    EXPECT_EQ(u_req::input_choices(nullptr), nullptr);

    // The digits are cents, padded to at least one digit before the point: "5" becomes "0.05".
    // Signs, points, letters and empty text are refused. The largest signed 64-bit value still
    // passes and the next one up is refused.
    const struct {
        const char *digits;
        const char *text; // nullptr: refused
    } amounts[] = {
        {"5", "0.05"},     {"12345", "123.45"}, {"100", "1.00"},         {"0", "0.00"},
        {"-5", nullptr},   {"1.5", nullptr},    {"", nullptr},           {"12a", nullptr},
        {"9223372036854775807", "92233720368547758.07"}, {"9223372036854775808", nullptr},
    };
    for (const auto &a : amounts) {
        // The longest text expected has 20 characters, so 32 bytes hold it with its terminator.
        char buf[32] = "";
        EXPECT_EQ(u_req::input_amount_text(a.digits, buf, sizeof(buf)), a.text != nullptr) << a.digits;
        // For a refused amount only the return value counts; what the buffer then holds isn't
        // checked.
        if (a.text != nullptr) {
            EXPECT_STREQ(buf, a.text) << a.digits;
        }
    }
}
