// Request validators: operation choice, rule order and the exact sentences.
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_dict.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Request = std::vector<std::pair<std::string, std::string>>;

// The validator's set-up runs once before the first test here and its tear-down once after the
// last. The tests in between, the sixteen threads of ManyThreadsAtOnce included, work on that one
// initialised state, so a test must not shut it down itself.
class Validator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Zero-filled, so the message printed on failure is a valid string even if the call leaves
        // the buffer alone.
        char err[256] = {};
        ASSERT_TRUE(ac_validate_init(err, sizeof(err))) << err;
    }
    static void TearDownTestSuite() { ac_validate_deinit(); }
};

// Builds a fresh dictionary from the pairs, inserted in the order of the list. The caller owns it
// and must hand it to M_hash_dict_destroy.
M_hash_dict_t *make(const Request &r)
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    for (const auto &[k, v] : r)
        M_hash_dict_insert(d, k.c_str(), v.c_str());
    return d;
}

// "" when the request passes, else the sentence.
std::string check(const Request &r, size_t buf_len = 256)
{
    M_hash_dict_t *d = make(r);
    // The filler has no zero byte, so the validator has to terminate its own sentence: without
    // that, the leftover X characters would show up in the comparison. Reading stays bounded even
    // then, as std::string keeps a terminator just past buf_len.
    std::string    err(buf_len, 'X');
    bool           ok = ac_validate(d, err.data(), buf_len);
    M_hash_dict_destroy(d);
    // Going through c_str() cuts the text at the first zero byte. Returning err itself would give
    // a string of buf_len characters, filler included.
    return ok ? "" : std::string(err.c_str());
}

// Shared by the amount keys whose cents are optional. The cases fix its edges: '.5' passes, while
// '12.345', '1,00' and '-3.50' fail. The sign depends on the key, since u_up_amount accepts
// '-3.50'. The placeholder amount demands cents and has its own sentence.
const std::string kCents = "Must be numeric with or without cents. E.g. 'D.CC' or 'D'";
// Behind the prefix "'u_device' validation failure: " this makes 260 characters, more than the
// default buffer of check holds. That is why the device cases expect just the first 255.
const std::string kDev   = "Invalid device type: Only one of 'HID:[serialnum]', 'SER:port', "
                           "'MFI:protocol,[serialnum]', 'BT:mac,[uuid]', 'BLE:identifier', "
                           "'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', 'IPCLIENT:serialnum' "
                           "or 'SDK' is supported";

TEST_F(Validator, Sentences)
{
    // This request passes with nothing added, so in the cases built on it the added keys alone
    // decide the outcome.
    const Request quick = {{"u_action", "txnquick"}};
    // Takes base by value and appends to that copy, so quick, list and dev stay unchanged between
    // cases. Calls can be nested, as in with(with(start, dev), placeholder).
    auto          with  = [](Request base, const Request &more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    const Request list  = {{"u_action", "tab"}, {"u_tab", "list"}};
    // The two keys belong together: giving either one alone is refused with a sentence that names
    // the other. Cases about something else add both to get past that rule.
    const Request dev   = {{"u_device", "USB:1"}, {"u_devicetype", "x"}};
    // An empty want means the request passes. The first rows carry amount 'x', which a known
    // operation would refuse, to show that no rule runs when no operation matches. Order matters
    // too: txnfinish with a tax and no amount must report the missing required key, not the rule
    // that ties tax to amount.
    struct Case {
        const char *name;
        Request     req;
        std::string want;
    } cases[] = {
        {"no action", {{"amount", "x"}}, ""},
        {"unknown action", {{"u_action", "modifyconfig"}, {"amount", "x"}}, ""},
        {"tab without u_tab", {{"u_action", "tab"}, {"amount", "x"}}, ""},
        {"tabs is not tab", {{"u_action", "tabs"}, {"u_tab", "close"}}, ""},
        {"capital action, no device", {{"u_action", "TXNSTART"}}, "Missing required key: 'u_device'"},
        {"no u_id", with({{"u_action", "txnstart"}}, dev), "Missing required key: 'u_id'"},
        {"empty amount", with(quick, {{"amount", ""}}), ""},
        {"amount .5", with(quick, {{"amount", ".5"}}), ""},
        {"amount 12.345", with(quick, {{"amount", "12.345"}}), "'amount' validation failure: " + kCents},
        {"amount 1,00", with(quick, {{"amount", "1,00"}}), "'amount' validation failure: " + kCents},
        {"amount -3.50", with(quick, {{"amount", "-3.50"}}), "'amount' validation failure: " + kCents},
        {"empty examount", with(quick, {{"amount", "1"}, {"examount", ""}}),
         "'examount' validation failure: " + kCents},
        {"u_up_amount -3.50", {{"u_action", "tab"}, {"u_tab", "close"}, {"ttid", "1"}, {"u_up_amount", "-3.50"}},
         ""},
        {"tax nt", with(quick, {{"amount", "1"}, {"tax", "nt"}}), ""},
        {"tax without amount", with(quick, {{"tax", "1"}}), "'amount' must be specified with 'tax'"},
        {"finish: required amount first", {{"u_action", "txnfinish"}, {"u_id", "1"}, {"tax", "1"}},
         "Missing required key: 'amount'"},
        {"tab update: tax alone", {{"u_action", "tab"}, {"u_tab", "update"}, {"ttid", "1"}, {"tax", "1"}}, ""},
        {"placeholder 10", with(with({{"u_action", "txnstart"}, {"u_id", "1"}}, dev), {{"u_placeholder_amount", "10"}}),
         "'u_placeholder_amount' validation failure: Numeric with cents. E.g. 'D.CC'"},
        {"placeholder 10.00",
         with(with({{"u_action", "txnstart"}, {"u_id", "1"}}, dev), {{"u_placeholder_amount", "10.00"}}), ""},
        {"flags with blank", with(quick, {{"u_flags", "NOTIP| nosignature"}}), ""},
        {"flags empty piece", with(quick, {{"u_flags", "NOTIP|"}}), "'u_flags' has invalid value: ''"},
        {"flags unknown", with(quick, {{"u_flags", "NOTIP|FAST"}}), "'u_flags' has invalid value: 'FAST'"},
        {"flags empty", with(quick, {{"u_flags", ""}}), ""},
        {"account 123", with(list, {{"account", "123"}}), "Length error: 'account' minimum length 4"},
        {"account 12345", with(list, {{"account", "12345"}}), "Length error 'account' maximum length 4"},
        {"account 12a4", with(list, {{"account", "12a4"}}), "'account' validation failure: Data format invalid"},
        {"expdate 1025", with(list, {{"expdate", "1025"}}), ""},
        {"expdate 1325", with(list, {{"expdate", "1325"}}), "'expdate' validation failure: Must be numeric MMYY"},
        {"expdate 0025", with(list, {{"expdate", "0025"}}), "'expdate' validation failure: Must be numeric MMYY"},
        {"clerkid too long", with(list, {{"clerkid", std::string(2049, 'c')}}),
         "Length error 'clerkid' maximum length 2048"},
        {"custref at limit", with(list, {{"custref", std::string(128, 'c')}}), ""},
        {"ptrannum", with(list, {{"ptrannum", "abc1"}}), ""},
        {"ptrannum zero run", with(list, {{"ptrannum", "0a"}}), "'ptrannum' validation failure: Must be numeric"},
        {"pole message without device", {{"u_action", "devicepolemsg"}, {"u_id", "1"}, {"u_message", "hi"}},
         "'u_device' must be specified with 'u_message'"},
        {"pole message, any device",
         {{"u_action", "devicepolemsg"}, {"u_id", "1"}, {"u_message", "hi"}, {"u_device", ":"}, {"u_devicetype", "x"}},
         ""},
        {"device hid", with({{"u_action", "cardrequest"}}, {{"u_device", "hid"}, {"u_devicetype", "x"}}), ""},
        {"device SER:", with({{"u_action", "cardrequest"}}, {{"u_device", "SER:"}, {"u_devicetype", "x"}}),
         ("'u_device' validation failure: " + kDev).substr(0, 255)},
        {"device :x", with({{"u_action", "cardrequest"}}, {{"u_device", ":x"}, {"u_devicetype", "x"}}),
         ("'u_device' validation failure: " + kDev).substr(0, 255)},
        {"devicetype without device", {{"u_action", "cardrequest"}, {"u_devicetype", "x"}},
         "'u_device' must be specified with 'u_devicetype'"},
        {"device without devicetype", {{"u_action", "cardrequest"}, {"u_device", "USB"}},
         "'u_devicetype' must be specified with 'u_device'"},
        {"b64 wrapped", with({{"u_action", "deviceupload"}, {"u_filename", "f"}}, with(dev, {{"u_b64data", "QUJD\nREVG==\n"}})),
         ""},
        {"b64 blank", with({{"u_action", "deviceupload"}, {"u_filename", "f"}}, with(dev, {{"u_b64data", "QU JD"}})),
         "'u_b64data' validation failure: Must be base64 encoded data"},
        {"b64 carriage return",
         with({{"u_action", "deviceupload"}, {"u_filename", "f"}}, with(dev, {{"u_b64data", "QUJD\r\n"}})),
         "'u_b64data' validation failure: Must be base64 encoded data"},
        {"language EN", with(quick, {{"u_language", "EN"}}), ""},
        {"language pt", with(quick, {{"u_language", "pt"}}), "'u_language' has invalid value: 'pt'"},
        {"forceload FULL", with({{"u_action", "deviceload"}}, with(dev, {{"u_forceload", "FULL"}})), ""},
        {"nsf full", with(quick, {{"nsf", "full"}}), "'nsf' has invalid value: 'full'"},
        {"inputtype", with({{"u_action", "reqinput"}}, with(dev, {{"u_inputtype", "zip"}})), ""},
        {"standin sub-operation", {{"u_action", "STANDIN"}, {"u_standin", "Void"}}, "Missing required key: 'ttid'"},
        {"always passes", {{"u_action", "sysinfo"}, {"u_sysinfo", "stats"}, {"amount", "x"}}, ""},
        {"untested keys", with(quick, {{"u_rcpt", "anything"}, {"u_ttid", "x"}}), ""},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which row failed.
    for (const auto &c : cases)
        EXPECT_EQ(check(c.req), c.want) << c.name;
}

TEST_F(Validator, BufferCutAndNull)
{
    const Request req = {{"u_action", "cardrequest"}, {"u_device", "SER:"}, {"u_devicetype", "x"}};
    std::string   full = "'u_device' validation failure: " + kDev;
    // The cuts below prove something only while the full sentence is longer than 255 characters.
    // If the wording changes, this stops the test before it compares against a wrong length.
    ASSERT_EQ(full.size(), 260u);
    EXPECT_EQ(check(req), full.substr(0, 255)) << "the 256-byte buffer keeps 255 characters";
    // Ten bytes hold nine characters and the terminator.
    EXPECT_EQ(check(req, 10), full.substr(0, 9));
    M_hash_dict_t *d = make(req);
    // With no buffer at all the verdict must still be a refusal; just the sentence is lost.
    EXPECT_FALSE(ac_validate(d, nullptr, 0));
    M_hash_dict_destroy(d);
    // A null request counts as passing, like one without an action.
    EXPECT_TRUE(ac_validate(nullptr, nullptr, 0));
}

// Runs 16 x 200 = 3200 checks in parallel on the state set up by the fixture. Each check builds
// its own dictionary and buffer, so the validator itself is the one thing the threads share.
TEST_F(Validator, ManyThreadsAtOnce)
{
    std::vector<std::thread> threads;
    // One counter for each thread. The vector gets its full size before the first thread starts
    // and is not resized, so the threads write to separate elements and need no lock.
    std::vector<int>         bad(16, 0);
    for (int t = 0; t < 16; t++) {
        // t is copied because the loop goes on changing it while the thread runs. bad can be taken
        // by reference, as the threads are joined before it goes out of scope.
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 200; i++) {
                // Adding t shifts the pattern from thread to thread: thread 0 sends the bad amount
                // at i = 0, 3, 6 and thread 1 at i = 2, 5, 8. Passing and failing requests
                // therefore overlap, and a result leaking between threads would be noticed.
                const std::string amount = (i + t) % 3 == 0 ? "12.345" : "12.34";
                std::string       got    = check({{"u_action", "txnquick"},
                                                  {"amount", amount},
                                                  {"u_device", "IP:1.2.3.4:5"},
                                                  {"u_devicetype", "x"},
                                                  {"u_flags", "NOTIP|AVS"}});
                const bool        want_ok = amount == "12.34";
                // Counts a wrong verdict in either direction; the wording of the sentence is not
                // compared here.
                if (got.empty() != want_ok)
                    bad[static_cast<size_t>(t)]++;
            }
        });
    }
    // The counters may be read only after the joins, which make the threads' writes visible here.
    for (auto &th : threads)
        th.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}

} // namespace
