// TCPX reply header check: card-reader and kernel bodies, the kernel's
// sequence ids (repeated requests acknowledged again and dropped, repeated
// ACKs ignored, ids wrapping at 256), EMV header faults and the repeat rule.
#include "devices/drivers/tcpx/qx_tcpx.h"

#include <zorvane/qx_names.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Big-endian pair, high byte first: 5 becomes 00 05 and 300 becomes 01 2C. Only the low 16 bits of
// n survive, so a body has to stay below 65536 bytes.
std::string be2(size_t n)
{
    return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

// The prefix counts the bytes after it, not itself: the two-byte ACK 05 05 goes in as 00 02 05 05.
// The rows for a short length skip this helper and pair be2 with fewer bytes than it announces.
std::string with_len(const std::string &rest)
{
    return be2(rest.size()) + rest;
}

// A kernel EMV message: header bytes as given, then the service code,
// response code and data.
std::string emv(unsigned char seq, unsigned char status, unsigned char version, unsigned char scode,
                unsigned char rcode, const std::string &data, int len_adjust = 0)
{
    // Byte 04 marks a kernel message; the sequence id follows it directly, then status and
    // version.
    std::string r{'\x04', static_cast<char>(seq), static_cast<char>(status), static_cast<char>(version)};
    // The zero runs are built by count because a plain literal would stop at its first zero byte.
    // The header ends here at 28 bytes, the same size as the body in the "emv no command header"
    // row.
    r += std::string("KERNEL") + std::string(6, '\0') + std::string("VEGA") + std::string(8, '\0');
    r += static_cast<char>(scode);
    r += static_cast<char>(rcode);
    // A non-zero len_adjust makes the inner length disagree with the data: "abc" with 1 announces
    // 4 bytes while 3 follow.
    size_t n = data.size() + static_cast<size_t>(len_adjust);
    // Low byte first, the reverse of be2: 467 data bytes are written as D3 01.
    r += static_cast<char>(n & 0xFF);
    r += static_cast<char>(n >> 8);
    // The outer length is taken from the real bytes, so len_adjust upsets only the inner one. With
    // 467 data bytes the body is 28 + 4 + 467 = 499 bytes, one past the 498 named in the error
    // text.
    return with_len(r + data);
}

// One reply and the outcome expected from parsing it. Members are filled by position in the table,
// so their order here must match the rows.
struct Case {
    const char     *name;
    const char     *id;
    std::string     body;
    // State before the call: in_seq_id is the id an ACK or NAK is compared with, out_seq_id the id
    // of the last kernel message taken.
    QX_vega_seq_t   seq_in;
    QX_tcpx_parse_t want;
    int             result;  // on failure
    const char     *err;     // on failure
    // In the rows, 0 is a generic reply, 1 card reader, 2 session reply, 3 kernel EMV message and
    // 4 an ACK or NAK.
    uint32_t        kind;
    // The code and status are compared only when the parse doesn't fail; seq_id is compared for
    // every row.
    unsigned char   code, status, seq_id;
    // Whether the caller is told to acknowledge. This is separate from the parse result: a dropped
    // repeat and a message with a bad status both expect true, the overlong message false.
    bool            ack;
    // No row moves in_seq_id; out_seq_id takes the id of an accepted kernel message, and 255 is
    // followed by 0.
    QX_vega_seq_t   seq_out;
    size_t          left;    // data bytes left after the header
};

// Each row is parsed with its own sequence state, so rows don't depend on their order. ACK ids are
// judged by distance back modulo 256. With 5 expected, 0x86 (134) lies 127 back and is dropped,
// 0x85 (133) lies 128 back and fails, and 7 counts as 254 back and fails too.
TEST(TcpxReply, HeaderTable)
{
    const QX_tcpx_parse_t OK = QX_TCPX_PARSE_OK, DROP = QX_TCPX_PARSE_DROP, FAIL = QX_TCPX_PARSE_FAIL;
    const int             DE = QX_RESULT_DEVICE_ERROR;
    const Case            cases[] = {
        {"card", "F0", with_len(std::string("\x07\x00\xAA\xBB", 4)), {0, 127}, OK, 0, "", 1, 7, 0, 0, false, {0, 127}, 2},
        {"card short length", "F0", be2(5) + std::string("\x07\x00", 2), {0, 127}, FAIL, DE,
         "(card): invalid length or truncated message", 1, 0, 0, 0, false, {0, 127}, 0},
        {"card one byte", "F0", with_len("\x07"), {0, 127}, FAIL, DE, "(card): message missing required fields", 1, 0,
         0, 0, false, {0, 127}, 0},
        {"generic", "50", "0ABC", {0, 127}, OK, 0, "", 0, 0, '0', 0, false, {0, 127}, 3},
        {"generic empty", "50", "", {0, 127}, FAIL, DE, "(generic): truncated message (no status byte)", 0, 0, 0, 0,
         false, {0, 127}, 0},
        {"ack", "F1", with_len(std::string("\x05\x05", 2)), {5, 127}, OK, 0, "", 4, 5, 0, 5, false, {5, 127}, 0},
        {"ack repeated", "F1", with_len(std::string("\x05\x04", 2)), {5, 127}, DROP, 0, "", 4, 5, 0, 4, false,
         {5, 127}, 0},
        {"ack repeated across the wrap", "F1", with_len(std::string("\x05\xFF", 2)), {0, 127}, DROP, 0, "", 4, 5, 0,
         255, false, {0, 127}, 0},
        {"ack out of order", "F1", with_len(std::string("\x05\x07", 2)), {5, 127}, FAIL, DE,
         "(vega_ack): received ACK out-of-order, expected 5 but got 7", 4, 5, 0, 7, false, {5, 127}, 0},
        // An answer of a request acknowledged before the last (a late one)
        // is passed over, as far as half the ids back; one further away
        // answers nothing sent.
        {"ack of an earlier exchange", "F1", with_len(std::string("\x05\x03", 2)), {5, 127}, DROP, 0, "", 4, 5, 0, 3,
         false, {5, 127}, 0},
        {"nak of an earlier exchange", "F1",
         with_len(std::string("\x06\x03\x01\x01", 4) + std::string(24, '\0')), {5, 127}, DROP, 0, "", 4, 6, 0, 3,
         false, {5, 127}, 0},
        {"ack half the ids back, across the wrap", "F1", with_len(std::string("\x05\x86", 2)), {5, 127}, DROP, 0, "",
         4, 5, 0, 0x86, false, {5, 127}, 0},
        {"ack further back than half the ids", "F1", with_len(std::string("\x05\x85", 2)), {5, 127}, FAIL, DE,
         "(vega_ack): received ACK out-of-order, expected 5 but got 133", 4, 5, 0, 0x85, false, {5, 127}, 0},
        {"nak", "F1", with_len(std::string("\x06\x05\x03\x01", 4) + std::string(24, '\0')), {5, 127}, OK, 0, "", 4,
         6, 3, 5, false, {5, 127}, 0},
        {"nak short", "F1", with_len(std::string("\x06\x05\x03\x01", 4)), {5, 127}, FAIL, DE,
         "(vega_ack): message missing required fields", 4, 6, 0, 5, false, {5, 127}, 0},
        {"emv request", "F1", emv(0, 0, 1, 6, 255, "\x01\x02"), {3, 127}, OK, 0, "", 3, 6, 255, 0, true, {3, 0}, 2},
        {"emv request repeated", "F1", emv(9, 0, 1, 6, 255, ""), {3, 9}, DROP, 0, "", 3, 0, 0, 9, true, {3, 9}, 0},
        {"emv id wraps", "F1", emv(0, 0, 1, 7, 1, ""), {3, 255}, OK, 0, "", 3, 7, 1, 0, true, {3, 0}, 0},
        {"emv stop, cancelled", "F1", emv(1, 0, 1, 17, 0, ""), {0, 0}, FAIL, QX_RESULT_CANCEL, "canceled", 3, 17, 0,
         1, true, {0, 1}, 0},
        {"emv stop, card removed", "F1", emv(1, 0, 1, 17, 159, ""), {0, 0}, FAIL, QX_RESULT_CARDREMOVED,
         "chip card removed prematurely", 3, 17, 159, 1, true, {0, 1}, 0},
        {"emv session closed", "F1", emv(2, 4, 1, 0, 0, ""), {0, 0}, OK, 0, "", 3, 255, 255, 2, true, {0, 2}, 0},
        {"emv bad status", "F1", emv(2, 9, 1, 0, 0, ""), {0, 0}, FAIL, DE,
         "(vega_async): non-zero status in EMV response message (9)", 3, 0, 9, 2, true, {0, 2}, 0},
        {"emv bad version", "F1", emv(2, 0, 2, 0, 0, ""), {0, 0}, FAIL, DE, "(vega_async): unrecognized message version",
         3, 0, 0, 2, true, {0, 2}, 0},
        {"emv bad data length", "F1", emv(2, 0, 1, 6, 1, "abc", 1), {0, 0}, FAIL, DE,
         "(vega_async): truncated EMV packet, or bad length field", 3, 6, 1, 2, true, {0, 2}, 0},
        {"emv no command header", "F1",
         with_len(std::string("\x04\x02\x00\x01", 4) + std::string(24, '\0')), {0, 0}, FAIL, DE,
         "(vega_async): emv command header missing", 3, 0, 0, 2, true, {0, 2}, 0},
        {"emv too long", "F1", emv(2, 0, 1, 6, 1, std::string(467, 'x')), {0, 0}, FAIL, DE,
         "(vega_async): message from device contains more than 498 bytes, can't process (multi-messaging not "
         "supported yet)", 3, 0, 0, 2, false, {0, 0}, 0},
        {"session reply", "F1", with_len(std::string("\x02\x07\x01", 3) + std::string(24, '\0')), {0, 0}, OK, 0, "",
         2, 2, 0, 7, false, {0, 0}, 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the parser updates the sequence state through the pointer and the table
        // is const.
        QX_vega_seq_t  seq = c.seq_in;
        QX_tcpx_resp_t hdr{};
        bool           ack    = false;
        int            result = 0;
        char           err[256] = "";
        // The const parser reads the body in place, so the row's string has to outlive it. The
        // size is passed explicitly since bodies contain zero bytes.
        M_parser_t    *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(c.body.data()), c.body.size(), 0);
        EXPECT_EQ(QX_tcpx_parse_reply(&seq, c.id, p, &hdr, &ack, &result, err, sizeof(err)), c.want);
        if (c.want == FAIL) {
            EXPECT_EQ(result, c.result);
            EXPECT_STREQ(err, c.err);
        } else {
            EXPECT_EQ(hdr.code, c.code);
            EXPECT_EQ(hdr.status, c.status);
        }
        if (c.want == OK) {
            // Parsing consumes the header from p, so what remains is the data handed on to the
            // caller.
            EXPECT_EQ(M_parser_len(p), c.left);
        }
        EXPECT_EQ(hdr.kind, c.kind);
        EXPECT_EQ(hdr.seq_id, c.seq_id);
        EXPECT_STREQ(hdr.cmd, c.id);
        EXPECT_EQ(ack, c.ack);
        EXPECT_EQ(seq.in_seq_id, c.seq_out.in_seq_id);
        EXPECT_EQ(seq.out_seq_id, c.seq_out.out_seq_id);
        // The expectation hangs on the row's name, so renaming that row means changing this string
        // as well.
        EXPECT_EQ(hdr.session_closed, std::string(c.name) == "emv session closed" ? 1u : 0u);
        M_parser_destroy(p);
    }
}

// One request sent twice by the kernel: acknowledged both times, handed on once.
TEST(TcpxReply, RepeatedRequestHandedOnOnce)
{
    // The state lives outside the loop on purpose: 127 differs from the message's id 0, so the
    // first copy is new and sets out_seq_id to 0, which the second copy then matches.
    QX_vega_seq_t seq{0, 127};
    std::string   msg = emv(0, 0, 1, 6, 255, "");
    int           handed = 0, acks = 0;
    for (int i = 0; i < 2; i++) {
        QX_tcpx_resp_t hdr{};
        // Reset for each copy, so the second acknowledgement can't be left over from the first.
        bool           ack = false;
        char           err[128];
        M_parser_t    *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), 0);
        if (QX_tcpx_parse_reply(&seq, "F1", p, &hdr, &ack, nullptr, err, sizeof(err)) == QX_TCPX_PARSE_OK)
            handed++;
        acks += ack ? 1 : 0;
        M_parser_destroy(p);
    }
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(acks, 2);
}

// Decides whether a repeated reply may count as new, from the last two commands sent, each given
// as its id and its full text. Ids 56, 58, 60 and 40 need only the same id twice, so 58.A then
// 58.B keeps the copy. Id 24 needs equal text: 24.a then 24.b doesn't. Different ids, or no
// previous command, keep nothing.
TEST(TcpxReply, RepeatRule)
{
    struct {
        const char *prev_cmd, *prev, *last_cmd, *last;
        bool        keep;
    } cases[] = {
        {"56", "56.", "56", "56.", true},     {"58", "58.A", "58", "58.B", true},  {"60", "60.x", "60", "60.y", true},
        {"40", "40.1", "40", "40.2", true},   {"24", "24.a", "24", "24.a", true},  {"24", "24.a", "24", "24.b", false},
        {"56", "56.", "58", "58.", false},    {"", "", "56", "56.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prev) + " then " + c.last);
        EXPECT_EQ(QX_tcpx_keep_repeat(c.prev_cmd, c.prev, c.last_cmd, c.last), c.keep);
    }
}

} // namespace
