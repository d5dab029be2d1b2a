// Per-device log: each output takes only its device's lines; result
// dictionaries are logged with card data, PIN data and keys masked.
#include "support/dev_stub.hpp"

#include "devices/lib/qx_dev_int.hpp"
#include "sim/dev_peer.hpp"
#include "support/secret_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using stub::bench;
using stub::recorder;
namespace fs = std::filesystem;

namespace {

QX_dev_t *make_dev()
{
    stub::loop();
    QX_dev_funcs_t f = stub::funcs();
    return zorvane::qx::dev_alloc(stub::k_dev_type, QX_CONN_IP, &f, QX_MESSAGING_NONE);
}

std::string take(QX_dev_t *dev)
{
    char       *t = QX_dev_logging_get_buffer(dev);
    std::string s = t != nullptr ? t : "";
    M_free(t);
    return s;
}

std::string read_file(const std::string &path)
{
    std::ifstream     f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Waits (briefly, polling) until the file holds the text.
bool file_has(const std::string &path, const std::string &text)
{
    for (int i = 0; i < 500; i++) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string tmp_path(const char *name)
{
    return std::string(::testing::TempDir()) + "qxlog_" + std::to_string(getpid()) + "_" + name;
}

TEST(QxLog, TwoDevicesFilesHoldOnlyTheirOwnLines)
{
    QX_dev_t   *a  = make_dev();
    QX_dev_t   *b  = make_dev();
    std::string pa = tmp_path("a.log"), pb = tmp_path("b.log"), pa2 = tmp_path("a2.log");
    ASSERT_TRUE(QX_dev_logging_enable_file(a, pa.c_str(), 15));
    ASSERT_TRUE(QX_dev_logging_enable_file(b, pb.c_str(), 15));
    EXPECT_FALSE(QX_dev_logging_enable_file(b, pb.c_str(), 0));
    QX_dev_log(a, QX_LOG_INFO, "line of a");
    QX_dev_log(b, QX_LOG_WARN, "line of b");
    QX_dev_log(a, QX_LOG_DEBUG, "debug of a is not accepted");
    ASSERT_TRUE(file_has(pa, "line of a"));
    ASSERT_TRUE(file_has(pb, "line of b"));
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), " [Dev 0x%llX]: line of a",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a)));
    EXPECT_NE(read_file(pa).find(prefix), std::string::npos);
    // Enabling again replaces the first file.
    ASSERT_TRUE(QX_dev_logging_enable_file(a, pa2.c_str(), 15));
    QX_dev_log(a, QX_LOG_INFO, "second line of a");
    ASSERT_TRUE(file_has(pa2, "second line of a"));
    QX_dev_logging_cancel(b);
    QX_dev_log(b, QX_LOG_INFO, "after cancel");
    QX_dev_log(a, QX_LOG_INFO, "last of a");
    ASSERT_TRUE(file_has(pa2, "last of a"));
    EXPECT_EQ(read_file(pa).find("second line of a"), std::string::npos);
    EXPECT_EQ(read_file(pa).find("line of b"), std::string::npos);
    EXPECT_EQ(read_file(pb).find("line of a"), std::string::npos);
    EXPECT_EQ(read_file(pb).find("after cancel"), std::string::npos);
    EXPECT_EQ(read_file(pa).find("debug of a"), std::string::npos);
    zorvane::qx::dev_free(a);
    zorvane::qx::dev_free(b);
    for (const auto &p : {pa, pb, pa2})
        std::remove(p.c_str());
}

TEST(QxLog, DumpsAndSkippedFormatting)
{
    QX_dev_t *dev = make_dev();
    // No output: the message is not formatted (a bad pointer is never read).
    QX_dev_log(dev, QX_LOG_INFO, "%s", reinterpret_cast<const char *>(static_cast<uintptr_t>(1)));
    ASSERT_TRUE(QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600));
    QX_dev_log_hexdump(dev, QX_LOG_IO, nullptr, 4);
    const unsigned char bytes[] = {0x02, 0x41, 0x03};
    QX_dev_log_hexdump(dev, QX_LOG_IO, bytes, sizeof(bytes));
    QX_dev_log_tlv_str(dev, QX_LOG_DETAIL, "not hex at all");
    QX_dev_log_tlv_str(dev, QX_LOG_DETAIL, "9F02060000000012345A084111111111111111");
    std::string log = take(dev);
    EXPECT_NE(log.find("\t<No Data>"), std::string::npos);
    EXPECT_NE(log.find("02 41 03"), std::string::npos);
    EXPECT_NE(log.find("9F02"), std::string::npos);
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(log.find("not hex"), std::string::npos);
    zorvane::qx::dev_free(dev);
}

// A line is built only when some output takes its level: the file, the
// memory buffer and the console each by their own levels. A bad pointer in
// a line nothing takes is never read; the lines taken arrive as before.
TEST(QxLog, LinesOfLevelsNoOutputTakesAreNotBuilt)
{
    QX_dev_t         *dev  = make_dev();
    std::string       path = tmp_path("levels.log");
    const char       *bad  = reinterpret_cast<const char *>(static_cast<uintptr_t>(1));
    const auto       *badb = reinterpret_cast<const unsigned char *>(bad);
    const auto       *badd = reinterpret_cast<const M_hash_dict_t *>(bad);
    ASSERT_TRUE(QX_dev_logging_enable_file(dev, path.c_str(), QX_LOG_WARN));
    ASSERT_TRUE(QX_dev_logging_enable_buffer(dev, QX_LOG_INFO | QX_LOG_IO, 1 << 20, 3600));
    QX_dev_logging_enable_console(dev, QX_LOG_ERROR);
    for (uint32_t level : {QX_LOG_PARAMS, QX_LOG_DETAIL, QX_LOG_TRACE, QX_LOG_DEBUG}) {
        QX_dev_log(dev, level, "%s", bad);
        QX_dev_log_hexdump(dev, level, badb, 4);
        QX_dev_log_tlv_str(dev, level, bad);
        QX_dev_log_dict(dev, level, "title", badd);
    }
    const unsigned char bytes[] = {0x02, 0x41, 0x03};
    QX_dev_log(dev, QX_LOG_INFO, "info line");
    QX_dev_log_hexdump(dev, QX_LOG_IO, bytes, sizeof(bytes));
    QX_dev_log(dev, QX_LOG_WARN, "warn line");
    QX_dev_log(dev, QX_LOG_ERROR, "error line");
    ASSERT_TRUE(file_has(path, "warn line"));
    std::string log = take(dev);
    EXPECT_NE(log.find("info line"), std::string::npos) << log;
    EXPECT_NE(log.find("02 41 03"), std::string::npos) << log;
    EXPECT_EQ(log.find("warn line"), std::string::npos) << log;
    EXPECT_EQ(log.find("error line"), std::string::npos) << log;
    EXPECT_EQ(read_file(path).find("info line"), std::string::npos);
    QX_dev_logging_cancel(dev);
    zorvane::qx::dev_free(dev);
    std::remove(path.c_str());
}

// "OP DONE KVS" masks account, track data, expiry, CVV and PIN values, and
// shows chip data only as the masked tag listing, at every level.
TEST(QxLog, OpDoneKvsMasksCardData)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    ASSERT_TRUE(QX_dev_logging_enable_buffer(b.dev(), 0xFF, 1 << 20, 3600));
    b.drv().machines[35] = {stub::call([](QX_dev_t *dev) {
        M_hash_dict_insert(dev->result_dict, "account", "4111111111111111");
        M_hash_dict_insert(dev->result_dict, "trackdata", "%B4111111111111111^DOE/J^3912101?");
        M_hash_dict_insert(dev->result_dict, "expdate", "3912");
        M_hash_dict_insert(dev->result_dict, "cv", "987");
        M_hash_dict_insert(dev->result_dict, "pin", "C0FFEE00C0FFEE00");
        M_hash_dict_insert(dev->result_dict, "icc", "5A0841111111111111119F0206000000001234");
        M_hash_dict_insert(dev->result_dict, "cardtype", "VISA");
        // A tap's stripe data as tags, and a card number in a free value.
        M_hash_dict_insert(dev->result_dict, "icc_nonemv", "57114111111111111111D39122010000000000F5F24033912319F02060000000012345F2005444F452F4A");
        M_hash_dict_insert(dev->result_dict, "barcode", "GIFT 4111111111111111 X");
    })};
    recorder outer, op;
    // Nested too: the level below the outer entry logs the same way.
    for (int level = 0; level < 2; level++) {
        SCOPED_TRACE(level);
        if (level == 1)
            stub::on_loop([&] { QX_push_cbs(b.dev(), recorder::cb, &outer); zorvane::qx::set_op_running(b.dev(), false); });
        recorder r;
        ASSERT_EQ(b.call(35, r), QX_RESULT_SUCCESS);
        ASSERT_TRUE(r.wait(1));
        EXPECT_EQ(r.copy()[0].dict.at("account"), "4111111111111111"); // the caller gets the data
        std::string log = take(b.dev());
        ASSERT_TRUE(QX_dev_logging_enable_buffer(b.dev(), 0xFF, 1 << 20, 3600));
        EXPECT_NE(log.find("OP DONE KVS (" + std::to_string(level + 1) + "):"), std::string::npos) << log;
        EXPECT_NE(log.find("account = <HIDDEN...16>"), std::string::npos);
        EXPECT_NE(log.find("trackdata = <HIDDEN...33>"), std::string::npos);
        EXPECT_NE(log.find("expdate = <HIDDEN...4>"), std::string::npos);
        EXPECT_NE(log.find("cv = <HIDDEN...3>"), std::string::npos);
        EXPECT_NE(log.find("pin = <HIDDEN...16>"), std::string::npos);
        EXPECT_NE(log.find("cardtype = VISA"), std::string::npos);
        EXPECT_NE(log.find("9F02"), std::string::npos);
        EXPECT_NE(log.find("barcode = GIFT 411111******1111 X"), std::string::npos) << log;
        for (const char *secret : {"4111111111111111", "3912", "= 987", "C0FFEE00", "DOE/J"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
        for (const char *secret : {"4111111111111111", "DOE/J", "C0FFEE00C0FFEE00"})
            EXPECT_TRUE(secret_search::forms_found(log, secret).empty()) << secret << "\n" << log;
    }
    stub::on_loop([&] {
        QX_pop_cbs(b.dev(), nullptr, nullptr);
        zorvane::qx::set_op_running(b.dev(), false);
    });
}

// What a test feed shows: the first four bytes of each chunk, named "23.".
void feed_head(QX_dev_t *, M_io_trace_type_t, const unsigned char *, size_t, QX_trace_view_t *view)
{
    QX_trace_view_set_type(view, "23.");
    QX_trace_view_show(view, 0, 4);
}

void feed_all(QX_dev_t *, M_io_trace_type_t, const unsigned char *, size_t len, QX_trace_view_t *view)
{
    QX_trace_view_show(view, 0, len);
}

// Messages of a test protocol: "11." shown whole, any other id with one
// byte after it.
size_t rule_11(QX_dev_t *, M_io_trace_type_t, const unsigned char *text, size_t len, char *name, size_t name_len)
{
    if (len < 3)
        return 0;
    std::snprintf(name, name_len, "%.3s", reinterpret_cast<const char *>(text));
    return std::string(reinterpret_cast<const char *>(text), 3) == "11." ? SIZE_MAX : 4;
}

void feed_frames(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    QX_trace_view_stx_frames(dev, type, data, len, view, 1, rule_11);
}

// The I/O trace shows direction, message and length, and of the bytes only
// what the driver's feed marks: a device without a feed shows none, and a
// card number stays hidden even where a feed marks it.
TEST(QxLog, IoTraceShowsOnlyWhatTheFeedMarks)
{
    QX_dev_t *dev = make_dev();
    ASSERT_TRUE(QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600));
    const std::string secret = "4111111111111111";
    const std::string frame  = std::string("\x02") + "23.0%B" + secret + "^DOE/JANE^39121010?" + "\x03" + "Z";
    auto bytes = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };

    // Through the framework's trace callback: no feed, no bytes.
    QX_trace_io(dev, M_IO_TRACE_TYPE_READ, M_EVENT_TYPE_READ, bytes(frame), frame.size());
    std::string log = take(dev);
    EXPECT_NE(log.find("READ: " + std::to_string(frame.size()) + " bytes, not shown"), std::string::npos) << log;
    EXPECT_EQ(log.find("02 32 33"), std::string::npos) << log;

    // The device's feed marks the head.
    ASSERT_TRUE(QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600));
    QX_dev_set_trace_feed(dev, feed_head);
    QX_trace_io(dev, M_IO_TRACE_TYPE_WRITE, M_EVENT_TYPE_WRITE, bytes(frame), frame.size());
    log = take(dev);
    EXPECT_NE(log.find("WRITE: 23. (" + std::to_string(frame.size()) + " bytes)"), std::string::npos) << log;
    EXPECT_NE(log.find("\t0000  02 32 33 2e **"), std::string::npos) << log;
    EXPECT_NE(log.find("|.23.****"), std::string::npos) << log;

    // Marked in full: a card number (Luhn) still hidden, other digits not.
    ASSERT_TRUE(QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600));
    const std::string text = "ref 4111111111111112 card " + secret + " end";
    QX_dev_log_io(dev, QX_LOG_IO, "READ", M_IO_TRACE_TYPE_READ, bytes(text), text.size(), feed_all);
    log = take(dev);
    EXPECT_NE(log.find("|ref 411111111111"), std::string::npos) << log;
    EXPECT_NE(log.find("1112 card ****"), std::string::npos) << log;

    // Framed messages: framing, control bytes and each message's allowed
    // part; the names in order.
    ASSERT_TRUE(QX_dev_logging_enable_buffer(dev, 0xFF, 1 << 20, 3600));
    const std::string two = std::string("\x06") + frame + "\x02" "11.00\x03" "Y" + "\x15";
    QX_dev_log_io(dev, QX_LOG_IO, "READ", M_IO_TRACE_TYPE_READ, bytes(two), two.size(), feed_frames);
    log = take(dev);
    EXPECT_NE(log.find("READ: ACK 23. 11. NAK (" + std::to_string(two.size()) + " bytes)"), std::string::npos) << log;
    const std::string dumped = secret_search::dumped_bytes(log);
    EXPECT_NE(dumped.find(std::string("\x06\x02" "23.0\0", 7)), std::string::npos) << log;
    EXPECT_NE(dumped.find("\x03Z\x02" "11.00\x03Y\x15"), std::string::npos) << log;

    for (const char *s : {secret.c_str(), "DOE/JANE"})
        EXPECT_TRUE(secret_search::forms_found(log, s).empty()) << s;
    zorvane::qx::dev_free(dev);
}

// The device framework and its drivers stand below the application core:
// none of their files includes a header of the core (the shared list of
// secret keys comes from the card library).
TEST(QxLog, DevicesIncludeNothingOfTheApplicationCore)
{
    std::vector<std::string> found;
    std::error_code          ec;
    const fs::path           root = fs::path(QUARNIX_SOURCE_DIR) / "devices";
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (ext != ".cpp" && ext != ".hpp" && ext != ".h")
            continue;
        std::istringstream in(read_file(it->path().string()));
        std::string        line;
        while (std::getline(in, line)) {
            if (line.rfind("#include", 0) == 0 &&
                (line.find("<zorvane/u_") != std::string::npos || line.find("\"src/") != std::string::npos))
                found.push_back(it->path().string() + ": " + line);
        }
    }
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The first operation on an idle device is number 1; one started from
// inside a nested entry's callback (the outer one still waiting) is higher.
TEST(QxLog, OperationNumbers)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    ASSERT_TRUE(QX_dev_logging_enable_buffer(b.dev(), 0xFF, 1 << 20, 3600));
    recorder op;
    ASSERT_EQ(b.call(36, op), QX_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    recorder outer, inner;
    inner.hook = [&](QX_result_t, M_hash_dict_t *) { QX_op_start(b.dev(), 36, "FROM CALLBACK", "%s", ""); };
    stub::on_loop([&] {
        QX_dev_t *dev = b.dev();
        QX_push_cbs(dev, recorder::cb, &outer);
        QX_push_cbs(dev, recorder::cb, &inner);
        QX_call_done_cb(dev);
        QX_pop_cbs(dev, nullptr, nullptr);
        M_hash_dict_destroy(dev->result_dict);
        dev->result_dict = nullptr;
        dev->result      = QX_RESULT_NONE;
    });
    std::string log = take(b.dev());
    EXPECT_NE(log.find("OP START (1): STUB OP"), std::string::npos) << log;
    EXPECT_NE(log.find("OP START RESULT (1): SUCCESS"), std::string::npos) << log;
    EXPECT_NE(log.find("OP DONE RESULT (1): SUCCESS"), std::string::npos) << log;
    EXPECT_NE(log.find("OP START (2): FROM CALLBACK"), std::string::npos) << log;
}

// The state lines of an operation's machine reach an output that takes the
// trace level, and only such an output.
TEST(QxLog, StateLinesFollowTheTraceLevel)
{
    const struct {
        uint64_t tags;
        bool     states;
    } cases[] = {{0xFF, true}, {QX_LOG_INFO, false}};
    for (const auto &c : cases) {
        bench b(QX_MESSAGING_ACKNAK);
        ASSERT_TRUE(b.wait_opened());
        {
            std::lock_guard<std::mutex> lk(b.drv().mu);
            b.drv().machines[36] = {stub::send("PING"), stub::expect_ack(), stub::result(QX_RESULT_SUCCESS)};
        }
        ASSERT_TRUE(QX_dev_logging_enable_buffer(b.dev(), c.tags, 1 << 20, 3600));
        recorder op;
        ASSERT_EQ(b.call(36, op), QX_RESULT_SUCCESS);
        ASSERT_TRUE(op.wait(1));
        std::string log = take(b.dev());
        EXPECT_NE(log.find("OP START (1): STUB OP"), std::string::npos) << log;
        EXPECT_EQ(log.find("State: [M] STUB -> [S] ENTER (1)") != std::string::npos, c.states) << log;
        EXPECT_EQ(log.find("State: [M] STUB -> [S] RUN (2): WAIT") != std::string::npos, c.states) << log;
        EXPECT_EQ(log.find("[TRACE]") != std::string::npos, c.states) << log;
    }
}

} // namespace

namespace {

// Callers' threads switch outputs on and off while the loop thread logs
// through the same record.
TEST(QxLog, OutputsChangeWhileTheLoopLogs)
{
    bench b(QX_MESSAGING_ACKNAK);
    ASSERT_TRUE(b.wait_opened());
    std::atomic<bool> stop{false};
    std::thread       toggler([&] {
        std::string path = tmp_path("toggle.log");
        for (int i = 0; !stop.load(); i++) {
            QX_dev_logging_enable_buffer(b.dev(), 0xFF, 1 << 16, 60);
            QX_dev_logging_enable_file(b.dev(), path.c_str(), 0xFF);
            QX_dev_logging_enable_console(b.dev(), i % 2 == 0 ? 0 : QX_LOG_DETAIL);
            M_free(QX_dev_logging_get_buffer(b.dev()));
            QX_dev_logging_cancel_file(b.dev());
            QX_dev_logging_cancel(b.dev());
        }
        QX_dev_logging_cancel(b.dev());
        std::remove(path.c_str());
    });
    for (int i = 0; i < 200; i++) {
        recorder r;
        ASSERT_EQ(b.call(36, r), QX_RESULT_SUCCESS);
        ASSERT_TRUE(r.wait(1));
    }
    stop = true;
    toggler.join();
}

} // namespace
