// TCPX message layer against the simulated terminal: the repeat filter,
// kernel messages arriving while a plain reply is awaited, and the byte
// dumps of card-reader and kernel bodies.
#include "devices/drivers/support_tcpx_lane.hpp"

#include "support/secret_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tcpxlane::lane;
using tcpxlane::val;

// A test machine: sends the commands of a script one by one, each followed
// by reading plain replies until one with the id "99" (the script's end
// marker) comes; records the ids and data of the replies delivered.
struct script_state {
    std::vector<std::pair<std::string, std::string>> cmds;
    size_t                                           at = 0;
    std::vector<std::string>                         got;
};
script_state g_script;

M_state_machine_status_t st_send(void *data, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    auto &c   = g_script.cmds[g_script.at];
    QX_tcpx_add_message_str(dev, c.first.c_str(), c.second.c_str());
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t st_read(void *data, uint64_t *next)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    for (;;) {
        bool          ok = true;
        char         *id = nullptr;
        unsigned char st = 0;
        M_parser_t   *p  = QX_tcpx_get_basic_message(dev, &id, &st, &ok, "test");
        if (!ok)
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        if (p == nullptr)
            return M_STATE_MACHINE_STATUS_WAIT;
        std::string sid = id;
        M_free(id);
        M_parser_destroy(p);
        if (sid == "99") {
            if (++g_script.at < g_script.cmds.size()) {
                *next = 1;
                return M_STATE_MACHINE_STATUS_NEXT;
            }
            return M_STATE_MACHINE_STATUS_DONE;
        }
        g_script.got.push_back(std::to_string(g_script.at) + ":" + sid + "." + std::string(1, static_cast<char>(st)));
    }
}

QX_result_t install_script(QX_dev_t *dev)
{
    M_state_machine_t *m = M_state_machine_create(0, "test script", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "send", st_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "read", st_read, nullptr, nullptr);
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

// The terminal repeats a reply. A copy is a new reply only when the host sent
// the same kind of command twice (prompt commands, or byte-equal ones), and
// then once.
TEST(TcpxMsg, RepeatedRepliesAfterRepeatedCommands)
{
    struct row {
        const char                                       *name;
        std::vector<std::pair<std::string, std::string>> cmds;
        std::vector<std::vector<std::string>>            replies; // per command, "99.0" appended
        std::vector<std::string>                         want;
    } rows[] = {
        {"two prompt commands", {{"56", "00A"}, {"56", "00B"}}, {{"56.0"}, {"56.0", "56.0", "56.0"}},
         {"0:56.0", "1:56.0", "1:56.0"}},
        {"two equal commands", {{"5D", "5"}, {"5D", "5"}}, {{"5D.0"}, {"5D.0", "5D.0", "5D.0"}},
         {"0:5D.0", "1:5D.0", "1:5D.0"}},
        {"different commands", {{"51", "S"}, {"56", "00B"}}, {{"56.0"}, {"56.0", "56.0", "56.0"}}, {"0:56.0", "1:56.0"}},
        {"one id, other data", {{"5D", "5"}, {"5D", "3"}}, {{"5D.0"}, {"5D.0", "5D.0", "5D.0"}}, {"0:5D.0", "1:5D.0"}},
    };
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        g_script = script_state{r.cmds, 0, {}};
        for (size_t i = 0; i < r.cmds.size(); i++) {
            auto rep = r.replies[i];
            rep.push_back("99.0");
            l.term->script_reply(r.cmds[i].first, rep);
        }
        auto a = l.run_op(31, install_script);
        EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
        EXPECT_EQ(g_script.got, r.want);
    }
}

// The kernel speaks while the driver waits for a display reply: its message
// is acknowledged at once and kept queued; the display goes on.
TEST(TcpxMsg, KernelMessageDuringAPlainCommandIsAckedAndQueued)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    size_t      acks   = l.term->acks_from_host().size();
    std::string kernel = "F1." + sim::tcpx::p16_encode(sim::tcpx::vega_emv(5, 0, 6, 255, ""));
    l.term->script_reply("58", {kernel, kernel, "58.0"});
    auto a = l.run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "HI"); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    ASSERT_TRUE(tcpxlane::until([&] { return l.term->acks_from_host().size() >= acks + 2; }));
    auto got = l.term->acks_from_host();
    EXPECT_EQ(std::vector<int>(got.begin() + static_cast<long>(acks), got.end()), std::vector<int>({5, 5}));
    std::string log = l.log();
    EXPECT_NE(log.find("Queueing EMV request (out_seq_id == 5)"), std::string::npos);
    EXPECT_NE(log.find("Received DUPLICATE EMV (out_seq_id == 5), ACK'ing and ignoring"), std::string::npos);
}

// Kernel bodies are dumped with card data hidden; card-reader replies with
// data only by their length.
TEST(TcpxMsg, ByteDumpsHideCardData)
{
    lane l;
    ASSERT_EQ(l.open().result, QX_RESULT_SUCCESS);
    std::string pan("\x54\x13\x33\x00\x89\x02\x00\x11", 8);
    std::string tlv = sim::tcpx::vega_tlv(0x5A, pan) + sim::tcpx::vega_tlv(0x9F1F, "3030303131") +
                      sim::tcpx::vega_tlv(0x56, "B5413330089020011^TEST/CARD^2512") +
                      sim::tcpx::vega_tlv(0x70, sim::tcpx::unhex("5A085413330089020011")) +
                      sim::tcpx::vega_tlv(0x9F02, std::string("\x00\x00\x00\x00\x10\x00", 6));
    std::string kernel = "F1." + sim::tcpx::p16_encode(sim::tcpx::vega_emv(9, 0, 6, 255, tlv));
    std::string card   = "F0." + sim::tcpx::p16_encode(sim::tcpx::card_reply(4, 0, ";5413330089020011=2512?"));
    l.term->script_reply("58", {kernel, "58.0"});
    auto a = l.run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "HI"); });
    EXPECT_EQ(a.result, QX_RESULT_SUCCESS) << val(a, "error");
    // A card-reader reply where a display reply belongs fails the display.
    l.term->script_reply("58", {card});
    auto b = l.run_op(31, [](QX_dev_t *d) { return d->funcs.display_string(d, "HI"); });
    EXPECT_EQ(b.result, QX_RESULT_DEVICE_ERROR);
    EXPECT_EQ(val(b, "error"), "display message failed: invalid response message type");
    std::string log = l.log();
    EXPECT_NE(log.find("READ (CONVERTED FROM P1.6):"), std::string::npos);
    // The amount stays readable, the rest is hidden.
    EXPECT_NE(log.find("00 00 00 00 10 00"), std::string::npos);
    EXPECT_NE(log.find("bytes of card-reader data (not shown)"), std::string::npos);
    for (const char *secret : {"54 13 33 00", "30 30 30 31 31", "5413330089020011", "54 45 53 54 2F", "42 35 34"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The raw I/O trace names each message by its id and, inside kernel and
    // card-reader bodies, by the service and response codes or the reader
    // and its status; the P1.6 text of the data stays hidden.
    EXPECT_NE(log.find("WRITE: 58 ("), std::string::npos) << log;
    EXPECT_NE(log.find("F1 EMV_GET_AMOUNT FF"), std::string::npos) << log;
    EXPECT_NE(log.find("F1 ACK 09"), std::string::npos) << log;
    EXPECT_NE(log.find("F0 rdr 4 st 0"), std::string::npos) << log;
    const std::string data_text = kernel.substr(3 + 48, 16); // past the header's 44 characters
    EXPECT_EQ(log.find(data_text), std::string::npos);
    EXPECT_EQ(secret_search::dumped_bytes(log).find(data_text), std::string::npos);
}

} // namespace

namespace {

// The string and buffer forms of the card-reader and kernel writers put the
// same bytes on the line as the plain ones.
TEST(TcpxMsg, StringAndBufferForms)
{
    lane       l;
    const auto o = l.open();
    ASSERT_EQ(o.result, QX_RESULT_SUCCESS) << val(o, "error");
    const size_t f0 = l.term->messages("F0").size();
    const size_t k  = l.term->kernel_in().size();
    stub::on_loop([&] {
        QX_tcpx_add_card_message_str(l.dev, 7, 18, "\x01");
        M_buf_t *b = M_buf_create();
        M_buf_add_byte(b, 0x02);
        QX_tcpx_add_card_message_buf(l.dev, 4, 18, b);
        M_buf_cancel(b);
    });
    ASSERT_TRUE(tcpxlane::until([&] { return l.term->messages("F0").size() >= f0 + 2; }));
    auto cards = l.term->messages("F0");
    EXPECT_EQ(cards[f0].data, std::string("\x00\x05\x07\x00\x00\x12\x01", 7));
    EXPECT_EQ(cards[f0 + 1].data, std::string("\x00\x05\x04\x00\x00\x12\x02", 7));
    stub::on_loop([&] {
        EXPECT_EQ(QX_vega_send_emv_str(l.dev, 19, 1, "AB", 0), 1);
        M_buf_t *b = M_buf_create();
        M_buf_add_str(b, "CD");
        EXPECT_EQ(QX_vega_send_emv_buf_merge(l.dev, 19, 1, b, 0), 1);
    });
    ASSERT_TRUE(tcpxlane::until([&] { return l.term->kernel_in().size() >= k + 2; }));
    stub::on_loop([&] { QX_tcpx_clear_state(l.dev, true); });
    std::vector<std::string> sent;
    for (const auto &m : l.term->kernel_in())
        if (m.type == 4 && m.scode == 19 && m.rcode == 1)
            sent.push_back(m.data);
    EXPECT_EQ(sent, (std::vector<std::string>{"AB", "CD"}));
}

} // namespace
