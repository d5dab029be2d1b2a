// TCPX loading against the simulated terminal: the kernel's initialisation
// data (read back by the terminal's own parser), its chunks, the load
// identifier record, automatic initialisation, key loading and MAC blocks.
#include "devices/drivers/support_tcpx_lane.hpp"

#include <zorvane/qx_load.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::tcpx_profile;
using tcpxlane::lane;
using tcpxlane::val;

constexpr const char *VISA = "A0000000031010";
constexpr const char *MC   = "A0000000041010";
constexpr const char *AMEX = "A00000002501";
// Forty hex digits, the length of a SHA-1 digest. The same text serves for each key and is only
// compared as text with what the terminal parsed back.
const std::string     SHA1(40, '1');

// Builds the valid load that the tests start from and vary. Fields set with a null AID apply to
// the terminal as a whole, the others to one AID; the last argument separates contact values (0)
// from contactless ones (1). The caller owns the result until it passes it to set_load().
QX_load_t *base_load(const char *loadid = "LOAD42")
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, 9, "E0F8C8", 0);
    QX_load_set_emvfield(ld, nullptr, 10, "F000F0A001", 0);
    QX_load_set_emvfield(ld, nullptr, 31, loadid, 0);
    QX_load_set_emvfield(ld, VISA, 16, "DC4000A800", 0);
    QX_load_set_emvfield(ld, VISA, 6, "100.00", 1);
    QX_load_set_emvfield(ld, MC, 18, "0000000001", 0);
    QX_load_add_capk(ld, "A000000003", "92", "0011223344556677", "03", SHA1.c_str());
    QX_load_add_capk(ld, "A000000003", "94", "AABBCCDDEEFF", "010001", SHA1.c_str());
    QX_load_add_capk(ld, "A000000004", "05", "99887766", "03", SHA1.c_str());
    return ld;
}

// Fixture for one opened simulated terminal. A test first installs a load with set_load(), then
// measures it with init_size() or sends it with load(), since both work on the load held by the
// device.
struct opened {
    lane   l;
    size_t base = 0;
    explicit opened(tcpx_profile p = {}) : l(std::move(p))
    {
        auto a = l.open();
        // An EXPECT is needed here because the fatal ASSERT macros contain a return statement that
        // a constructor cannot compile.
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        // Counted after the open has finished, so that since() can skip the traffic of the open.
        // The count is used there as an index into the list from sent(), so both lists must line
        // up message for message.
        base = l.term->messages().size();
    }
    // Hands ownership of ld to the device and destroys the load that was there before. A load may
    // therefore be installed only once, and a pointer to an earlier one is dangling after this
    // call.
    void set_load(QX_load_t *ld)
    {
        stub::on_loop([&] {
            QX_load_destroy(l.dev->load);
            l.dev->load = ld;
        });
    }
    std::vector<std::string> since()
    {
        auto all = l.sent();
        return std::vector<std::string>(all.begin() + static_cast<long>(base), all.end());
    }
    // Lays out the initialisation data of the installed load without sending it, and returns its
    // length in bytes. Tests use it to predict the number of chunks before calling load(). The
    // buffer is cancelled, as only its length matters.
    size_t init_size()
    {
        size_t n = 0;
        stub::on_loop([&] {
            M_buf_t *b = M_buf_create();
            EXPECT_TRUE(QX_tcpx_build_init_data(l.dev, b));
            n = M_buf_len(b);
            M_buf_cancel(b);
        });
        return n;
    }
    // Reads the identifier back from the terminal through its own flow, not through a full load.
    std::string read_loadid()
    {
        // The load leaves its own "loadid" entry in the info table. It is removed first, so that
        // the value returned at the end can only come from the read that follows.
        stub::on_loop([&] { M_hash_dict_remove(l.dev->info, "loadid"); });
        auto a = l.run_op(39, [](QX_dev_t *d) {
            // The operation already has a state machine on the device. It is destroyed before its
            // pointer is replaced by the read flow, or it would leak.
            M_state_machine_destroy(d->sm);
            d->sm = QX_tcpx_flow_get_loadid();
            return QX_RESULT_SUCCESS;
        });
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        return l.info("loadid");
    }
    tcpxlane::answer load() { return l.run_op(40, [](QX_dev_t *d) { return d->funcs.load(d, false); }); }
};

TEST(TcpxLoad, WholeLoadReadBackByTheTerminal)
{
    opened o;
    o.set_load(base_load());
    auto a = o.load();
    ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    auto init = o.l.term->init();
    ASSERT_TRUE(init.ok) << init.error;
    EXPECT_EQ(init.serial8, "12345678");
    EXPECT_EQ(init.df16_text, "Y1Z1Y2Z2Y3Z300050104");
    // With a start position of 0, rfind can match only at the front, so this is a prefix test. The
    // rest of the text is left open apart from its final newline.
    EXPECT_EQ(init.rid_text.rfind("CA0C00_ApVis A000000003 A000000004", 0), 0u) << init.rid_text;
    EXPECT_EQ(init.rid_text.back(), '\n');
    // Terminal capabilities and additional capabilities right after the
    // leading 0x00; the country and terminal type defaults follow.
    EXPECT_EQ(sim::tcpx::hex(init.terminal.substr(0, 18)), "00E0F8C8F000F0A0010124220124020124" "02");

    // Fatal, because the lines below index the first two entries. More RIDs than these two are
    // accepted.
    ASSERT_GE(init.rids.size(), 2u);
    EXPECT_EQ(init.rids[0].rid, "A000000003");
    ASSERT_EQ(init.rids[0].keys.size(), 2u);
    // Keys are expected in the order in which base_load() added them, 92 before 94.
    EXPECT_EQ(init.rids[0].keys[0].index, "92");
    EXPECT_EQ(init.rids[0].keys[0].modulus, "0011223344556677");
    EXPECT_EQ(init.rids[0].keys[0].exponent, "03");
    EXPECT_EQ(init.rids[0].keys[1].modulus, "AABBCCDDEEFF");
    EXPECT_EQ(init.rids[0].keys[1].exponent, "010001");
    EXPECT_EQ(init.rids[0].keys[1].checksum, SHA1);
    EXPECT_EQ(init.rids[1].rid, "A000000004");

    // The AIDs are searched for, so their order and any additional ones do not matter. The two
    // flags make a missing AID fail; without them its checks would just be skipped.
    bool visa = false, mc = false;
    for (const auto &aid : init.aids) {
        if (aid.aid == VISA) {
            visa = true;
            EXPECT_EQ(aid.tac_default, "DC4000A800");
            // base_load() sets neither this value nor the two DOLs for Visa, so these three checks
            // cover what is filled in for absent fields.
            EXPECT_EQ(aid.tac_deny, "0000000000");
            EXPECT_EQ(aid.tdol, "9F0802");
            EXPECT_EQ(aid.ddol, "");
        }
        if (aid.aid == MC) {
            mc = true;
            EXPECT_EQ(aid.tac_deny, "0000000001");
        }
    }
    EXPECT_TRUE(visa);
    EXPECT_TRUE(mc);

    // Chunks: 497 bytes flagged 0x01 while 498 or more remain, then the rest.
    size_t total = o.l.term->init_raw().size();
    // Fatal, since back() and the size minus one below need at least one chunk.
    ASSERT_FALSE(init.flags.empty());
    for (size_t i = 0; i + 1 < init.flags.size(); i++) {
        EXPECT_EQ(init.flags[i], 1);
        EXPECT_EQ(init.sizes[i], 497u);
    }
    EXPECT_EQ(init.flags.back(), 0);
    // What the full chunks leave over. For example, 1000 bytes go out as 497, 497 and 1000 - 2 *
    // 497 = 6.
    EXPECT_EQ(init.sizes.back(), total - 497 * (init.flags.size() - 1));

    // The load id record: deleted first, then saved padded to 300 bytes.
    auto s = o.since();
    // Both start one past the last index. If no delete was sent, del stays at that value and
    // cannot be below save, so the order check fails.
    size_t del = s.size(), save = s.size();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == "60.2FF")
            del = i;
        if (s[i].rfind("60.1", 0) == 0)
            save = i;
    }
    EXPECT_LT(del, save);
    EXPECT_EQ(o.l.term->loadid_record(), "LOAD42" + std::string(294, '\0'));
    EXPECT_TRUE(o.l.term->autoinit());
    EXPECT_FALSE(o.l.term->session_open());
    EXPECT_EQ(o.l.info("loadid"), "LOAD42");
    std::string log = o.l.log();
    EXPECT_NE(log.find("Generated terminal data ("), std::string::npos);
    // The Visa AID has contact and contactless values and the MC one has contact values only,
    // which is why the two log lines name different interfaces.
    EXPECT_NE(log.find("Adding RID A000000003 (EMV contact / EMV cless)"), std::string::npos) << log;
    EXPECT_NE(log.find("Adding AID A0000000041010 (EMV contact)"), std::string::npos);

    // Read back: the whole identifier, up to its first 0x00.
    EXPECT_EQ(o.read_loadid(), "LOAD42");
}

// Sizes around the chunk length: the data is padded through the DDOL of one
// AID to a multiple of 497 bytes and one byte more.
TEST(TcpxLoad, ChunkBoundaries)
{
    opened o;
    o.set_load(base_load());
    size_t n   = o.init_size();
    // Bytes missing to the next multiple of 497. With n = 1000 the remainder is 6 and pad is 491,
    // giving 1491 = 3 * 497. The outer modulo turns 497 into 0 when n is a multiple already.
    size_t pad = (497 - n % 497) % 497;
    for (size_t extra : {pad, pad + 1}) {
        SCOPED_TRACE(extra);
        // A new load for each pass, because set_load() destroys the previous one.
        QX_load_t *ld = base_load();
        // Two hex digits make one byte, so this adds exactly extra bytes to the data. The size
        // check below confirms it; otherwise the boundary would be missed.
        QX_load_set_emvfield(ld, MC, 12, std::string(2 * extra, 'A').c_str(), 0);
        o.set_load(ld);
        size_t total = o.init_size();
        ASSERT_EQ(total, n + extra);
        auto a = o.load();
        ASSERT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        auto init = o.l.term->init();
        ASSERT_TRUE(init.ok) << init.error;
        size_t full = total / 497;
        // An exact multiple ends with a full chunk that itself carries the final flag, with no
        // empty chunk after it: 1491 bytes give flags 1, 1, 0. One byte more gives 1, 1, 1, 0, the
        // last chunk holding that single byte.
        if (total % 497 == 0) {
            ASSERT_EQ(init.flags.size(), full);
            EXPECT_EQ(init.sizes.back(), 497u);
        } else {
            ASSERT_EQ(init.flags.size(), full + 1);
            EXPECT_EQ(init.sizes.back(), 1u);
            EXPECT_EQ(init.flags[full - 1], 1);
            EXPECT_EQ(init.sizes[full - 1], 497u);
        }
        EXPECT_EQ(init.flags.back(), 0);
    }
}

// Load data that cannot be laid out is refused before anything reaches the
// kernel; the session opened for the load is closed again.
TEST(TcpxLoad, RefusedBeforeSending)
{
    opened o;
    // The contactless block of an American Express AID grows with its
    // version list (field 27): tuned to 255 and 256 bytes.
    QX_load_t *probe = base_load();
    // Four bytes of version list, the known amount that the amex helper below calculates from.
    QX_load_set_emvfield(probe, AMEX, 27, "00010002", 1);
    QX_load_set_emvfield(probe, AMEX, 16, "0000000000", 0);
    o.set_load(probe);
    size_t blk = 0;
    stub::on_loop([&] {
        // Writes only the contactless block into a scratch buffer to learn its size with the
        // four-byte list.
        M_buf_t *b = M_buf_create();
        QX_tcpx_cless_write_aid_tags(b, o.l.dev, AMEX);
        blk = M_buf_len(b);
        M_buf_cancel(b);
    });
    // Guards the unsigned subtraction in the helper below and ensures that the list has to grow.
    ASSERT_LT(blk, 255u);
    auto amex = [&](size_t want) {
        QX_load_t *ld = base_load();
        // Each list byte adds one byte to the block. If the block measured 100, a wanted size of
        // 255 needs 4 + 255 - 100 = 159 bytes, written as 318 digits.
        QX_load_set_emvfield(ld, AMEX, 27, std::string(2 * (4 + want - blk), '0').c_str(), 1);
        QX_load_set_emvfield(ld, AMEX, 16, "0000000000", 0);
        return ld;
    };
    // Adds one key to a load that is otherwise valid, so a refusal can only be due to that key.
    auto with_capk = [](const char *mod, const char *exp) {
        QX_load_t *ld = base_load();
        QX_load_add_capk(ld, "A000000003", "99", mod, exp, std::string(40, '2').c_str());
        return ld;
    };
    auto with_aid = [](const char *aid) {
        QX_load_t *ld = base_load();
        QX_load_set_emvfield(ld, aid, 16, "0000000000", 0);
        return ld;
    };
    // 249 bytes as 498 hex digits, one byte above the 248 that EMV allows for the modulus of a CA
    // key.
    std::string big(2 * 249, 'A');
    // Each row owns its load until the loop passes it to set_load(), so a row can be run only
    // once. An empty error means that the message is not compared. The "odd" rows have an odd
    // number of hex digits, which cannot form whole bytes.
    struct row {
        const char *name;
        QX_load_t  *ld;
        QX_result_t result;
        std::string error;
    } rows[] = {
        {"cless 255", amex(255), QX_RESULT_SUCCESS, ""},
        {"cless 256", amex(256), QX_RESULT_INVALIDUSE,
         "Invalid EMV loading data - contactless tags for AID A00000002501 were too long (256 bytes, max is 255)"},
        {"odd modulus", with_capk("ABC", "03"), QX_RESULT_INVALIDUSE,
         "Invalid EMV loading data - CA key 99 of RID A000000003 has an invalid modulus"},
        {"odd exponent", with_capk("ABCD", "010"), QX_RESULT_INVALIDUSE,
         "Invalid EMV loading data - CA key 99 of RID A000000003 has an invalid exponent"},
        {"long modulus", with_capk(big.c_str(), "03"), QX_RESULT_INVALIDUSE, ""},
        {"odd AID", with_aid("A0000000031"), QX_RESULT_INVALIDUSE,
         "Invalid EMV loading data - AID A0000000031 is not 5 to 16 bytes of hex"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        o.set_load(r.ld);
        // Sampled again for each row, because the rows share one terminal and the accepted load
        // raises the count.
        size_t inits = o.l.emv_requests(0);
        auto   a     = o.load();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (!r.error.empty()) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        if (r.result != QX_RESULT_SUCCESS) {
            EXPECT_EQ(o.l.emv_requests(0), inits);
            EXPECT_FALSE(o.l.term->session_open());
        }
    }
}

// The kernel's answers to a chunk; 176 (size mismatch) ends the load there:
// nothing saved, no automatic initialisation, the session closed.
TEST(TcpxLoad, ChunkAnswers)
{
    // A null error means that only the result is compared. Code 17 appears twice because its
    // meaning depends on whether the terminal has contactless enabled.
    struct row {
        int         rcode;
        bool        cless;
        QX_result_t result;
        const char *error;
    } rows[] = {
        {9, true, QX_RESULT_SUCCESS, nullptr},
        {17, false, QX_RESULT_SUCCESS, nullptr},
        {17, true, QX_RESULT_FUNCNOTSUPPORTED,
         "send EMV init data failed (vega): contactless enabled, but contactless EMV parameters weren't accepted "
         "during initialization"},
        {161, true, QX_RESULT_INVALIDUSE, "send EMV init data failed (vega): init data bad, validation failed"},
        {176, true, QX_RESULT_GENERICFAIL,
         "send EMV init data failed (vega): comms error, size mismatch in last chunk of init data"},
        {177, true, QX_RESULT_DEVICE_UNSUPPORTED, nullptr},
        {200, true, QX_RESULT_GENERICFAIL, "send EMV init data failed (vega): unexpected reason code 0xC8 in response"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.rcode);
        tcpx_profile p;
        p.contactless = r.cless;
        opened o(p);
        o.set_load(base_load());
        // Division rounded up: 994 bytes give 1490 / 497 = 2 chunks, 995 bytes give 1491 / 497 =
        // 3. The load must be installed before this, as its size decides the count.
        size_t chunks = (o.init_size() + 496) / 497;
        // Chunks are numbered from 0, so the chosen code answers the last one, after the whole
        // data has been transferred.
        o.l.term->set_init_answer(static_cast<int>(chunks - 1), r.rcode);
        auto a = o.load();
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.error != nullptr) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        bool ok = r.result == QX_RESULT_SUCCESS;
        // A saved identifier and automatic initialisation go together with success; after a
        // failure neither may be present.
        EXPECT_EQ(o.l.term->loadid_record().empty(), !ok);
        EXPECT_EQ(o.l.term->autoinit(), ok);
        EXPECT_FALSE(o.l.term->session_open());
    }
}

TEST(TcpxLoad, LoadIdLength)
{
    // Tests both sides of the limit: 300 characters fill the record with no padding left, 301 are
    // refused. Each pass opens its own terminal, so the record saved by the first cannot affect
    // the second.
    for (size_t n : {300, 301}) {
        SCOPED_TRACE(n);
        opened o;
        std::string id(n, 'L');
        o.set_load(base_load(id.c_str()));
        auto a = o.load();
        if (n == 300) {
            EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
            EXPECT_EQ(o.l.term->loadid_record(), id);
            // Read back whole (not cut at 64 characters).
            EXPECT_EQ(o.read_loadid(), id);
        } else {
            EXPECT_EQ(a.result, QX_RESULT_INVALIDUSE);
            EXPECT_EQ(val(a, "error"), "loadid too long (must be < 300 chars, was 301)");
            EXPECT_FALSE(o.l.term->autoinit());
        }
    }
}

TEST(TcpxLoad, Keys)
{
    const std::string k16(16, 'A'), k40(40, 'B');
    // Null keys are skipped and the others go out in the order PIN, MAC, data, each followed by 16
    // zeros. In mode 'M' the digits after "40." are 04, 14 and 24; in mode 'S' they are 00, 02 and
    // 01. A key is 16 hex digits (8 bytes) or 40 (20 bytes, check value included).
    struct row {
        char        mode;
        const char *pin, *mac, *data;
        QX_result_t result;
        std::vector<std::string> sent;
        const char *error;
    } rows[] = {
        {'M', nullptr, k40.c_str(), nullptr, QX_RESULT_SUCCESS, {"40.14" + k40 + std::string(16, '0')}, nullptr},
        {'S', nullptr, k40.c_str(), nullptr, QX_RESULT_SUCCESS, {"40.02" + k40 + std::string(16, '0')}, nullptr},
        {'M', k16.c_str(), k16.c_str(), k40.c_str(), QX_RESULT_SUCCESS,
         {"40.04" + k16 + std::string(16, '0'), "40.14" + k16 + std::string(16, '0'),
          "40.24" + k40 + std::string(16, '0')},
         nullptr},
        {'S', k16.c_str(), nullptr, k16.c_str(), QX_RESULT_SUCCESS,
         {"40.00" + k16 + std::string(16, '0'), "40.01" + k16 + std::string(16, '0')}, nullptr},
        {'M', nullptr, "ABC", nullptr, QX_RESULT_INVALIDUSE, {},
         "invalid key data for mac key: len must be 8 bytes (single length) or 20 bytes (double length, plus 4 byte "
         "check value)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(1, r.mode) + " " + std::to_string(r.sent.size()));
        tcpx_profile p;
        p.key_mode = r.mode;
        opened o(p);
        auto a = o.l.run_op(27, [&](QX_dev_t *d) { return d->funcs.load_ms_keys(d, r.pin, r.mac, r.data); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        if (r.error != nullptr) {
            EXPECT_EQ(val(a, "error"), r.error);
        }
        // Compares the complete list, so an additional message or a different order fails too. For
        // the invalid key the list is empty: nothing was sent.
        EXPECT_EQ(o.since(), r.sent);
        // Key texts never reach the log.
        std::string log = o.l.log();
        EXPECT_EQ(log.find(k40), std::string::npos);
        EXPECT_EQ(log.find(k16), std::string::npos);
    }
    opened o;
    // Scripted answers to a MAC key load: three failing status digits and one reply that belongs
    // to another command. All four run on the same terminal, so a failed load must leave the
    // device usable for the next.
    for (const auto &[reply, error] :
         std::vector<std::pair<std::string, std::string>>{{"40.1", "load for mac key failed: key management error"},
                                                          {"40.2", "load for mac key failed: system key handling error"},
                                                          {"40.7", "load for mac key failed with unknown status code '7'"},
                                                          {"41.0", "received response to wrong command"}}) {
        o.l.term->script_reply("40", {reply});
        auto a = o.l.run_op(27, [&](QX_dev_t *d) { return d->funcs.load_ms_keys(d, nullptr, k16.c_str(), nullptr); });
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(val(a, "error"), error);
    }
}

TEST(TcpxLoad, MacBlocks)
{
    // Data is cut into blocks of 200 characters, the last one possibly shorter: 201 need 2 blocks
    // and 450 need 3. At the limit, 51200 / 200 = 256 blocks, whose last index 255 (FF) is the
    // highest that two hex digits can hold.
    struct row {
        size_t      len;
        bool        verify;
        bool        good_mac;
        QX_result_t result;
        size_t      blocks;
    } rows[] = {
        {200, false, false, QX_RESULT_SUCCESS, 1},
        {201, false, false, QX_RESULT_SUCCESS, 2},
        {51200, false, false, QX_RESULT_SUCCESS, 256},
        {51201, false, false, QX_RESULT_INVALIDUSE, 0},
        {450, true, true, QX_RESULT_SUCCESS, 3},
        {450, true, false, QX_RESULT_MACFAILURE, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.len) + (r.verify ? " verify" : " generate"));
        opened      o;
        std::string data;
        // Since 7 and 64 share no factor, the text runs through all 64 characters before
        // repeating. 200 is not a multiple of 64, so neighbouring blocks start with different
        // characters and a swapped pair would be noticed.
        for (size_t i = 0; i < r.len; i++)
            data += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
        // The expected value comes from the simulator's own calculation over the undivided text,
        // so it also shows whether the blocks were put together again correctly.
        std::string mac = sim::tcpx_terminal::mac_of(data);
        std::string given = r.good_mac ? mac : "00000000";
        auto a = r.verify ? o.l.run_op(30, [&](QX_dev_t *d) { return d->funcs.macverify(d, nullptr, data.c_str(), given.c_str()); })
                          : o.l.run_op(28, [&](QX_dev_t *d) { return d->funcs.macgen(d, nullptr, data.c_str(), false); });
        EXPECT_EQ(a.result, r.result) << val(a, "error");
        auto s = o.since();
        EXPECT_EQ(s.size(), r.blocks);
        // A refused request has no first message to inspect, and blocks - 1 below would wrap
        // around for 0.
        if (r.blocks == 0) {
            EXPECT_EQ(val(a, "error"), "generate mac failed, too much data given (51201 bytes, limit is 51200)");
            continue;
        }
        char head[64];
        // Block index 00, index of the last block, "01", 16 zeros, the given MAC when verifying,
        // and the total length in hex. Verifying 450 characters gives 00, 02, 01, the zeros, the
        // MAC and 01C2.
        snprintf(head, sizeof(head), "00%02zX01%s%s%04zX", r.blocks - 1, std::string(16, '0').c_str(),
                 r.verify ? given.c_str() : "", r.len);
        EXPECT_EQ(s[0], std::string(r.verify ? "6G." : "6E.") + head + data.substr(0, 200));
        // Later blocks carry just their index and the last index, and use "6E." even when the
        // first message was "6G.". substr stops at the end of the data, so block 2 of 450
        // characters holds the remaining 50.
        for (size_t b = 1; b < r.blocks; b++) {
            char h[40];
            snprintf(h, sizeof(h), "%02zX%02zX", b, r.blocks - 1);
            EXPECT_EQ(s[b], "6E." + std::string(h) + data.substr(b * 200, 200)) << b;
        }
        if (!r.verify) {
            EXPECT_EQ(val(a, "mac"), mac);
        } else if (!r.good_mac) {
            // A wrong MAC is reported only after all three blocks have been sent, unlike the
            // malformed one below, which is refused as invalid input.
            EXPECT_EQ(val(a, "error"), "given MAC did not match given data");
        }
    }
    opened o;
    auto   bad = o.l.run_op(30, [](QX_dev_t *d) { return d->funcs.macverify(d, nullptr, "QUJD", "123"); });
    EXPECT_EQ(bad.result, QX_RESULT_INVALIDUSE);
    EXPECT_EQ(val(bad, "error"), "verify mac failed, given MAC is invalid: 123");
    // Replies to a generate request: a failure status, a MAC that is too short, and an answer
    // carrying the verify command's prefix. Each must end as a device error with its own text.
    for (const auto &[reply, error] :
         std::vector<std::pair<std::string, std::string>>{{"6E.2", "generate mac failed: key not loaded"},
                                                          {"6E.0123", "generate mac failed: mac missing or truncated in response"},
                                                          {"6G.0", "generate/verify mac failed: received response to wrong command"}}) {
        o.l.term->script_reply("6E", {reply});
        auto a = o.l.run_op(28, [](QX_dev_t *d) { return d->funcs.macgen(d, nullptr, "QUJD", false); });
        EXPECT_EQ(a.result, QX_RESULT_DEVICE_ERROR);
        EXPECT_EQ(val(a, "error"), error);
    }
}

} // namespace
