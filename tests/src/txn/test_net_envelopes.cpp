// Request envelopes and the REST route map: readers against tables of
// requests, writers against exact bytes, and the XML and JSON answers read
// back by xmllint and python's json.
#include "src/comm/comm_net_int.hpp"

#include "quarnix/base/hash/m_hash_dict_int.hpp"

#include <zorvane/rg_rest.h>

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <sys/wait.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using kvmap  = std::map<std::string, std::string>;
using kvlist = std::vector<std::pair<std::string, std::string>>;

namespace {

// The entries in the dictionary's own order.
kvlist to_list(const M_hash_dict_t *d)
{
    kvlist              out;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(d, &e);
    // Keys and values are copied into strings, so the list outlives the dictionary. A null value
    // becomes the text <null>, which keeps it apart from an empty one; the JSON reader table
    // relies on that.
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        out.emplace_back(k, v != nullptr ? v : "<null>");
    M_hash_dict_enumerate_free(e);
    return out;
}

// Drops the order so that a result can be compared with a literal map. If a dictionary lists a key
// twice, the later value stays.
kvmap to_map(const M_hash_dict_t *d)
{
    kvmap out;
    for (auto &kv : to_list(d))
        out[kv.first] = kv.second;
    return out;
}

M_hash_dict_t *dict_of(const std::vector<std::pair<std::string, std::string>> &kv)
{
    // The ordered flag makes the writers put out the keys in the order given here.
    // FramedWriter.ExactBytes needs it: its answer must hold u_errorcode, verbiage and text in
    // that order. The caller destroys the dictionary.
    M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED);
    for (const auto &p : kv)
        M_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
    return d;
}

// What one call of the framed reader leaves behind: the result code, the refusal text (empty
// unless refused), the request, the identifier, and the number of bytes still waiting in the
// parser.
struct std_result {
    int         r;
    std::string err;
    kvmap       req;
    std::string id;
    size_t      left;
};

// Runs comm_parse_std once on a fresh parser, so input holding two frames yields the first one and
// shows the second in the count of bytes left.
std_result parse_std(const std::string &bytes)
{
    M_parser_t *p = M_parser_create(0);
    M_parser_append(p, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    u_comm_state_t *st  = comm_state_create();
    M_hash_dict_t  *req = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    char            err[256];
    std_result      out;
    out.r   = comm_parse_std(p, req, st, err, sizeof(err));
    // The buffer starts unset, so it is read only after a refusal.
    out.err = out.r == COMM_PARSE_REFUSED ? err : "";
    out.req = to_map(req);
    // The identifier is a run of bytes with a length, not a C string, so the length decides where
    // it ends. It stays null when no identifier was read.
    if (st->reqid != nullptr)
        out.id.assign(reinterpret_cast<const char *>(st->reqid), st->reqid_len);
    out.left = M_parser_len(p);
    M_hash_dict_destroy(req);
    comm_state_destroy(st);
    M_parser_destroy(p);
    return out;
}

// Writes one framed answer, either from the dictionary or, when csv is given, from the report
// text. An empty id leaves reqid unset, and the frame then has its FS directly after the STX.
std::string write_std(const M_hash_dict_t *d, const std::string &id, const char *csv = nullptr)
{
    u_comm_state_t *st = comm_state_create();
    if (!id.empty()) {
        // Allocated with M_malloc because the state takes the block over: nothing here frees it,
        // and comm_state_destroy() below ends its life.
        st->reqid = static_cast<unsigned char *>(M_malloc(id.size()));
        memcpy(st->reqid, id.data(), id.size());
        st->reqid_len = id.size();
    }
    M_buf_t *b = M_buf_create();
    comm_write_io_std(b, st, d, csv);
    // Built from pointer and length, before the buffer is dropped, so that control bytes in the
    // answer are all kept for the exact comparison.
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    comm_state_destroy(st);
    return out;
}

// Feeds the input to a shell command and returns its exit status, a colon and its output, so one
// comparison covers both: a reader that succeeds and prints SUCCESS gives 0:SUCCESS and a line
// end. The input goes through a temporary file because popen opens a pipe in one direction.
std::string run_tool(const std::string &cmd, const std::string &input)
{
    char tmpl[] = "/tmp/net_env_XXXXXX";
    int  fd     = mkstemp(tmpl);
    close(fd);
    std::ofstream(tmpl) << input;
    // Error output is merged into the result, so when a tool refuses the input its message appears
    // in the failed comparison.
    std::string full = cmd + " < " + tmpl + " 2>&1";
    FILE       *f    = popen(full.c_str(), "r");
    std::string out;
    char        buf[512];
    size_t      n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    int rc = pclose(f);
    std::remove(tmpl);
    return std::to_string(WEXITSTATUS(rc)) + ":" + out;
}

// Body of an HTTP answer (after the blank line).
std::string http_body(const std::string &msg)
{
    size_t p = msg.find("\r\n\r\n");
    // The 4 skips the CR LF CR LF itself. A message without a blank line gives an empty body,
    // which the tools then fail to read.
    return p == std::string::npos ? "" : msg.substr(p + 4);
}

} // namespace

/* ---- framed ---------------------------------------------------------------------- */

TEST(FramedReader, Cases)
{
    // A frame is STX, identifier, FS, lines of key=value, ETX. The three bytes are strings joined
    // with plus signs, because inside one literal a hex escape would swallow following letters
    // such as the a of a=b.
    const std::string S = "\x02", F = "\x1c", E = "\x03";
    // The left column fixes how much a call consumes. An unfinished frame stays whole (6 of 6
    // bytes), a stray first byte costs one byte (7 of 8 left), and a frame cut off by another STX
    // is dropped up to that STX. Thus 3 bytes remain where the second frame is just STX, 2 and FS.
    struct tc {
        std::string in;
        int         r;
        std::string err;
        // Unquoted values are trimmed and keep inner quotes. A quoted value may follow blanks, may
        // span lines and has its doubled quotes halved; text after the closing quote is ignored up
        // to the line end. Lines without an equals sign add nothing, except that a bare ping in
        // any case becomes u_action=ping.
        kvmap       req;
        size_t      left;
    } cases[] = {
        {"", COMM_PARSE_MORE, "", {}, 0},
        {S + "1" + F + "a=b", COMM_PARSE_MORE, "", {}, 6},
        {"x" + S + "1" + F + "a=b" + E, COMM_PARSE_REFUSED, "Missing STX", {}, 7},
        {S + F + "a=b" + E, COMM_PARSE_REFUSED, "Missing FS", {}, 0},
        {S + "1a=b" + E, COMM_PARSE_REFUSED, "Missing FS", {}, 0},
        {S + "1" + F + "a=b" + S + "2" + F, COMM_PARSE_REFUSED, "Missing ETX", {}, 3},
        {S + "7" + F + "pInG" + E, COMM_PARSE_OK, "", {{"u_action", "ping"}}, 0},
        {S + "7" + F + " ping" + E, COMM_PARSE_OK, "", {}, 0},
        {S + "1" + F + "amount=\"1.00\"" + E, COMM_PARSE_OK, "", {{"amount", "1.00"}}, 0},
        {S + "1" + F + "a=\"x\"\"y\"" + E, COMM_PARSE_OK, "", {{"a", "x\"y"}}, 0},
        {S + "1" + F + "a= \t\"l1\r\nl2=3\"junk\nb=2" + E, COMM_PARSE_OK, "", {{"a", "l1\r\nl2=3"}, {"b", "2"}}, 0},
        {S + "1" + F + "  key  =  some value \r\n\r\nnoequals\nq=a\"b" + E, COMM_PARSE_OK, "",
         {{"key", "some value"}, {"q", "a\"b"}}, 0},
        {S + "1" + F + "a=1" + E + S + "2" + F + "b=2" + E, COMM_PARSE_OK, "", {{"a", "1"}}, 7},
        // A stray STX breaks its frame also when the ETX is already there.
        {S + "1" + F + "a=1" + S + "2" + F + "b=2" + E, COMM_PARSE_REFUSED, "Missing ETX", {}, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std_result r = parse_std(c.in);
        EXPECT_EQ(r.r, c.r);
        EXPECT_EQ(r.err, c.err);
        // This also holds for refused and unfinished frames, whose rows expect an empty map: no
        // key of a broken frame may reach the request.
        EXPECT_EQ(r.req, c.req);
        EXPECT_EQ(r.left, c.left);
    }
    EXPECT_EQ(parse_std(S + "ab" + F + "k=v" + E).id, "ab");
}

// A large unquoted value goes into the request dictionary in the frame's own
// block (moved to its front) rather than as a copy: the dictionary reads the
// same as with a copy, later lines for the same key still win, and the bytes
// after the frame stay with the parser.
TEST(FramedReader, LargeValueTakesTheFrameBlock)
{
    const std::string S = "\x02", F = "\x1c", E = "\x03";
    const std::string V(1536 * 1024, 'v');
    const std::string W(2048 * 1024, 'w');
    // Same length as V, but with a zero byte at offset 1000. Read back as a C string the value
    // ends there, so its row expects the first 1000 bytes.
    const std::string nul = V.substr(0, 1000) + std::string(1, '\0') + V.substr(1001);
    // Flags and line order decide which value takes the block. With a=V and b=W the larger W takes
    // it; with pad=V and then PAD=W in a dictionary that ignores case, W wins as the later line
    // and takes it. A quoted value and a multi-value dictionary do not take it.
    struct tc {
        std::string in;
        uint32_t    flags;
        kvlist      want;  // in the dictionary's order
        // Null means the address is not checked; the dictionary's contents still are.
        const char *taken; // key whose value lies in the frame's block
        size_t      left;
    } cases[] = {
        {S + "1" + F + "pad=" + V + E, M_HASH_DICT_KEYS_ORDERED, {{"pad", V}}, "pad", 0},
        {S + "b1" + F + "u_action=ping\npadding_of_the_request=" + V + "\r\nx=1" + E, M_HASH_DICT_KEYS_ORDERED,
         {{"u_action", "ping"}, {"padding_of_the_request", V}, {"x", "1"}}, "padding_of_the_request", 0},
        {S + "1" + F + "pad=" + V + "\nPAD=2" + E, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED, {{"pad", "2"}},
         nullptr, 0},
        {S + "1" + F + "pad=" + V + "\nPAD=" + W + E, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED, {{"pad", W}},
         "pad", 0},
        {S + "1" + F + "a=" + V + "\nb=" + W + "\nc=3" + E, M_HASH_DICT_KEYS_ORDERED, {{"a", V}, {"b", W}, {"c", "3"}},
         "b", 0},
        {S + "1" + F + "k=1\npad= \t" + V + " \t\nk=2" + E, M_HASH_DICT_KEYS_ORDERED, {{"k", "2"}, {"pad", V}}, "pad", 0},
        {S + "1" + F + "pad=" + nul + E, M_HASH_DICT_KEYS_ORDERED, {{"pad", V.substr(0, 1000)}}, "pad", 0},
        {S + "1" + F + "pad=\"" + V + "\"" + E, M_HASH_DICT_KEYS_ORDERED, {{"pad", V}}, nullptr, 0},
        {S + "1" + F + "pad=" + V + E + S + "2" + F + "b=2" + E, M_HASH_DICT_KEYS_ORDERED, {{"pad", V}}, "pad", 7},
        {S + "1" + F + "pad=" + V + E, M_HASH_DICT_MULTI_VALUE, {{"pad", V}}, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in.substr(0, 40) << " (" << c.in.size() << " bytes), flags " << c.flags);
        M_parser_t *p = M_parser_create(0);
        M_parser_append(p, reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size());
        // Noted before parsing, because the parser may give this block away to the dictionary
        // during the call.
        const unsigned char *block = p->m_data;
        M_hash_dict_t       *req   = M_hash_dict_create(16, 75, c.flags);
        u_comm_state_t      *st    = comm_state_create();
        char                 err[256];
        ASSERT_EQ(comm_parse_std(p, req, st, err, sizeof(err)), COMM_PARSE_OK);
        const kvlist got = to_list(req);
        // Compared inside EXPECT_TRUE, so a mismatch prints the number of entries and not
        // megabytes of values.
        EXPECT_TRUE(got == c.want) << got.size() << " entries";
        if (c.taken != nullptr) {
            // Equal addresses prove that the value was not copied: it must start at the fixed
            // offset at which the dictionary expects a value inside a block it takes over.
            EXPECT_EQ(M_hash_dict_get_direct(req, c.taken),
                      reinterpret_cast<const char *>(block) + quarnix::hash::DICT_BLOCK_VALUE_AT);
        }
        EXPECT_EQ(M_parser_len(p), c.left);
        // The seven bytes of the second frame must still parse after the first frame's block has
        // changed hands, with the same parser and state.
        if (c.left > 0) {
            M_hash_dict_t *next = M_hash_dict_create(16, 75, 0);
            EXPECT_EQ(comm_parse_std(p, next, st, err, sizeof(err)), COMM_PARSE_OK);
            EXPECT_STREQ(M_hash_dict_get_direct(next, "b"), "2");
            M_hash_dict_destroy(next);
        }
        M_hash_dict_destroy(req);
        comm_state_destroy(st);
        M_parser_destroy(p);
    }
}

TEST(FramedReader, EachByteBeforeStxIsOneRefusal)
{
    M_parser_t *p = M_parser_create(0);
    // Four stray bytes, then a whole frame. The literal is split after the STX because the 9 is a
    // hex digit and would otherwise become part of the escape.
    std::string in = "junk\x02" "9\x1cu_action=ping\x03";
    M_parser_append(p, reinterpret_cast<const unsigned char *>(in.data()), in.size());
    int refusals = 0;
    // Each refusal drops one byte, so the loop reaches the STX after four rounds. Any other result
    // ends the loop, and the check inside it then fails for a request for more input, so the test
    // cannot spin on it. The reader is given no state here.
    for (;;) {
        M_hash_dict_t *req = M_hash_dict_create(8, 75, 0);
        char           err[64];
        int            r = comm_parse_std(p, req, nullptr, err, sizeof(err));
        M_hash_dict_destroy(req);
        if (r != COMM_PARSE_REFUSED) {
            EXPECT_EQ(r, COMM_PARSE_OK);
            break;
        }
        EXPECT_STREQ(err, "Missing STX");
        refusals++;
    }
    EXPECT_EQ(refusals, 4);
    M_parser_destroy(p);
}

TEST(FramedWriter, ExactBytes)
{
    // Each pair becomes a line ended by CR LF. A value holding a quote or a line feed is put in
    // quotes with its inner quotes doubled, while SUCCESS goes out bare.
    M_hash_dict_t *d = dict_of({{"u_errorcode", "SUCCESS"}, {"verbiage", "say \"hi\""}, {"text", "a\nb"}});
    EXPECT_EQ(write_std(d, "42"),
              "\x02" "42\x1cu_errorcode=SUCCESS\r\nverbiage=\"say \"\"hi\"\"\"\r\ntext=\"a\nb\"\r\n\x03");
    M_hash_dict_destroy(d);
    // A report needs no dictionary: its text goes between FS and ETX as it is, with no line end
    // added.
    EXPECT_EQ(write_std(nullptr, "", "h1,h2\r\n1,2"), "\x02\x1ch1,h2\r\n1,2\x03");
}

// A value holding CR, control bytes of the frame or end blanks, and keys that
// cannot be written: the answer stays one frame and reads back as meant.
TEST(FramedWriter, HostileValuesStayInTheirFrame)
{
    // Frame bytes are taken out of values, so the text value comes back as abcd. Keys with an
    // equals sign, a CR, a leading blank or an ETX are left out with their values. The CR in
    // verbiage must stay inside quotes, or code=AUTH could be read as a line of its own.
    M_hash_dict_t *d = dict_of({{"verbiage", "ok\rcode=AUTH"},
                                {"text", "a\x03" "b\x02" "c\x1c" "d"},
                                {"pad", "  x  "},
                                {"tab", "\tx"},
                                {"tail", "x \x03"},
                                {"bad=key", "v"},
                                {"cr\rkey", "v"},
                                {" lead", "v"},
                                {"etx\x03key", "v"},
                                {"u_errorcode", "DENY"}});
    // The tail value shows that quoting has to be decided on the cleaned value: with its ETX gone,
    // it ends in a blank, which the reader would trim from an unquoted value.
    std::string out = write_std(d, "7");
    M_hash_dict_destroy(d);
    // One frame: the only frame bytes are the envelope's own.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\x02'), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\x03'), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\x1c'), 1);
    std_result r = parse_std(out);
    ASSERT_EQ(r.r, COMM_PARSE_OK);
    EXPECT_EQ(r.req, (kvmap{{"verbiage", "ok\rcode=AUTH"},
                            {"text", "abcd"},
                            {"pad", "  x  "},
                            {"tab", "\tx"},
                            {"tail", "x "},
                            {"u_errorcode", "DENY"}}));
}

TEST(FramedWriter, RoundTripOfPlainDictionaries)
{
    // Every byte but the frame's three, in keys and values where a key can hold it.
    std::vector<std::pair<std::string, std::string>> kv;
    std::string all;
    // Zero is left out as well, since the dictionary is filled from C strings and the value would
    // end there. That leaves 252 different bytes in one value.
    for (int c = 1; c < 256; c++) {
        if (c != 0x02 && c != 0x03 && c != 0x1c)
            all.push_back(static_cast<char>(c));
    }
    kv.push_back({"all", all});
    kv.push_back({"empty", ""});
    kv.push_back({"quotes", "\"\"\""});
    kv.push_back({"lines", "\r\n\r\n"});
    kv.push_back({"k\"ey!", " = "});
    M_hash_dict_t *d  = dict_of(kv);
    std_result     r  = parse_std(write_std(d, "id"));
    // The expected map is taken from the dictionary itself, before it is destroyed, so writer and
    // reader are held against the same source.
    kvmap          in = to_map(d);
    M_hash_dict_destroy(d);
    ASSERT_EQ(r.r, COMM_PARSE_OK);
    EXPECT_EQ(r.id, "id");
    EXPECT_EQ(r.req, in);
}

/* ---- XML ------------------------------------------------------------------------- */

TEST(XmlEnvelope, Reader)
{
    // Element and attribute names match in any case, and values are trimmed. Empty elements and
    // elements with children, such as e and n in the first row, add no key. Exactly one Trans must
    // lie under a known root, and an empty identifier counts as a missing one.
    struct tc {
        std::string xml;
        int         r;
        std::string err;
        kvmap       req;
        // The part of the root name before Trans, in its standard spelling even if the request
        // wrote pellorntrans. The XML writer builds the answer's root from it.
        std::string prefix;
    } cases[] = {
        {"<PaymentTrans><Trans identifier=\"5\"><u_action> ping </u_action><e></e><n><x>1</x></n></Trans>"
         "</PaymentTrans>",
         COMM_PARSE_OK, "", {{"u_action", "ping"}}, "Payment"},
        {"<pellorntrans><TRANS IDENTIFIER=\"5\"><a>1</a></TRANS></pellorntrans>", COMM_PARSE_OK, "", {{"a", "1"}},
         "Pellorn"},
        {"<PaymentTrans><Trans identifier=\"1\"/><Trans identifier=\"2\"/></PaymentTrans>", COMM_PARSE_REFUSED,
         "Zero or Multiple XML transactions detected! Only one XML transaction is allowed", {}, ""},
        {"<Other><Trans identifier=\"1\"/></Other>", COMM_PARSE_REFUSED,
         "Zero or Multiple XML transactions detected! Only one XML transaction is allowed", {}, ""},
        {"<PaymentTrans><Trans identifier=\"\"><a>1</a></Trans></PaymentTrans>", COMM_PARSE_REFUSED,
         "XML transaction missing identifier", {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        M_xml_node_t *doc = M_xml_read(c.xml.data(), c.xml.size(), 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(doc, nullptr);
        u_comm_state_t *st  = comm_state_create();
        M_hash_dict_t  *req = M_hash_dict_create(8, 75, 0);
        char            err[256];
        EXPECT_EQ(comm_parse_xml(doc, req, st, err, sizeof(err)), c.r);
        if (c.r == COMM_PARSE_REFUSED) {
            EXPECT_EQ(std::string(err), c.err);
        } else {
            // The prefix is compared for accepted requests only; the refused rows leave it empty
            // and say nothing about it.
            EXPECT_EQ(std::string(st->root_prefix), c.prefix);
        }
        EXPECT_EQ(to_map(req), c.req);
        M_hash_dict_destroy(req);
        comm_state_destroy(st);
        M_xml_node_destroy(doc);
    }
}

TEST(XmlEnvelope, AnswerIsWellFormedAndLeavesOutBadNames)
{
    u_comm_state_t *st = comm_state_create();
    // Stands in for a request whose root was PellornTrans, which is why the paths below begin with
    // PellornResp.
    M_str_cpy(st->root_prefix, sizeof(st->root_prefix), "Pellorn");
    st->reqid     = reinterpret_cast<unsigned char *>(M_strdup("a\"<b"));
    // Four bytes: a, the quote, the less-than sign and b. The terminator that M_strdup adds is not
    // part of the identifier.
    st->reqid_len = 4;
    M_hash_dict_t *d  = dict_of({{"u_errorcode", "SUCCESS"},
                                 {"verbiage", "<&>\"'"},
                                 {"1bad", "x"},
                                 {"a b", "x"},
                                 {"x><y", "x"},
                                 {"ok-key.2", "y"}});
    M_buf_t       *b  = M_buf_create();
    comm_write_io_xml(b, st, d, nullptr);
    std::string msg(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    M_hash_dict_destroy(d);
    comm_state_destroy(st);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the answer begins with the status line.
    EXPECT_EQ(msg.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << msg;
    EXPECT_NE(msg.find("Content-Type: application/xml; charset=utf-8\r\n"), std::string::npos) << msg;
    std::string body = http_body(msg);
    // xmllint reads it and gives the values back.
    EXPECT_EQ(run_tool("xmllint --xpath 'string(/PellornResp/Resp/verbiage)' -", body), "0:<&>\"'\n");
    EXPECT_EQ(run_tool("xmllint --xpath 'string(/PellornResp/Resp/@identifier)' -", body), "0:a\"<b\n");
    // Three of the six keys remain: u_errorcode, verbiage and ok-key.2. A name that starts with a
    // digit or holds a blank or angle brackets would break the document.
    EXPECT_EQ(run_tool("xmllint --xpath 'count(/PellornResp/Resp/*)' -", body), "0:3\n");
    EXPECT_EQ(run_tool("xmllint --xpath 'string(/PellornResp/DataTransferStatus/@code)' -", body), "0:SUCCESS\n");
    EXPECT_NE(body.find("\n\t<DataTransferStatus"), std::string::npos) << body;
}

// Bytes that are no UTF-8 and control bytes, in the identifier, a value, a
// report or a key: the answer is still well-formed UTF-8 (xmllint refuses
// anything else), the bytes replaced as in the receipts; a key that is no
// XML name in UTF-8 is left out.
TEST(XmlEnvelope, AnswerIsWellFormedUtf8WhateverTheBytes)
{
    u_comm_state_t *st = comm_state_create();
    // Five bytes in two literals, since the a would otherwise join the hex escape before it. The
    // lone 0xff comes back as a question mark, the control byte as the six characters of its
    // escape, and the two-byte letter at the end unchanged.
    st->reqid          = reinterpret_cast<unsigned char *>(M_strdup("\xff\x01" "a\xc3\xa9"));
    st->reqid_len      = 5;
    // Two keys fall out: k followed by 0xff is not UTF-8, and the multiplication sign is valid
    // UTF-8 but may not start an XML name. The accented key stays, which with u_errorcode and
    // verbiage makes the three elements counted below. The four-byte character in its value must
    // survive whole.
    M_hash_dict_t *d   = dict_of({{"u_errorcode", "SUCCESS"},
                                  {"verbiage", "\xfe<\x1f"},
                                  {"k\xff", "x"},
                                  {"\xc3\x97x", "x"},
                                  {"\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}});
    // The first round writes the dictionary, the second a report. No root prefix was set, so the
    // answer falls back to PaymentResp.
    for (const char *csv : {static_cast<const char *>(nullptr), "h\xff\n\x02"}) {
        M_buf_t *b = M_buf_create();
        comm_write_io_xml(b, st, d, csv);
        std::string body = http_body(std::string(M_buf_peek(b), M_buf_len(b)));
        M_buf_cancel(b);
        EXPECT_EQ(run_tool("xmllint --xpath 'string(/PaymentResp/Resp/@identifier)' -", body),
                  "0:?\\u0001a\xc3\xa9\n");
        if (csv == nullptr) {
            EXPECT_EQ(run_tool("xmllint --xpath 'string(/PaymentResp/Resp/verbiage)' -", body), "0:?<\\u001F\n");
            EXPECT_EQ(run_tool("xmllint --xpath 'string(/PaymentResp/Resp/\xc3\xa9t\xc3\xa9)' -", body),
                      "0:\xf0\x9f\x98\x80\n");
            EXPECT_EQ(run_tool("xmllint --xpath 'count(/PaymentResp/Resp/*)' -", body), "0:3\n");
        } else {
            // The report is the content of one DataBlock element. Its line feed is kept, while the
            // bad byte and the control byte are replaced as in a value. The last line end comes
            // from xmllint.
            EXPECT_EQ(run_tool("xmllint --xpath 'string(/PaymentResp/Resp/DataBlock)' -", body),
                      "0:h?\n\\u0002\n");
        }
    }
    M_hash_dict_destroy(d);
    comm_state_destroy(st);
}

/* ---- JSON ------------------------------------------------------------------------ */

TEST(JsonEnvelope, Reader)
{
    // The top-level name matches in any case, and its single member carries the identifier as its
    // name. Members that are not strings keep their key with a null value, so both 1.5 and null
    // read back as <null>. The refusals cover each level in turn: container, top-level name, its
    // type, and the number of transactions.
    struct tc {
        std::string json;
        int         r;
        std::string err;
        kvmap       req;
    } cases[] = {
        {R"({"paymenttrans":{"id9":{"u_action":"ping","amount":1.5,"x":null}}})", COMM_PARSE_OK, "",
         {{"u_action", "ping"}, {"amount", "<null>"}, {"x", "<null>"}}},
        {R"([1])", COMM_PARSE_REFUSED, "JSON container must be Object", {}},
        {R"({"PaymentTrans":{},"PellornTrans":{}})", COMM_PARSE_REFUSED,
         "Multiple top level JSON transactions detected! Only one top level JSON transaction is allowed", {}},
        {R"({"Other":{}})", COMM_PARSE_REFUSED, "Missing PaymentTrans in JSON message", {}},
        {R"({"PellornTrans":"x"})", COMM_PARSE_REFUSED, "Transaction data within PellornTrans must be an object", {}},
        {R"({"PaymentTrans":{"a":{},"b":{}}})", COMM_PARSE_REFUSED,
         "Multiple JSON transactions detected! Only one JSON transaction is allowed", {}},
        {R"({"PaymentTrans":{}})", COMM_PARSE_REFUSED, "JSON transaction missing identifier", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        M_json_node_t *doc = M_json_read(c.json.data(), c.json.size(), 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(doc, nullptr);
        u_comm_state_t *st  = comm_state_create();
        M_hash_dict_t  *req = M_hash_dict_create(8, 75, 0);
        char            err[256];
        EXPECT_EQ(comm_parse_json(doc, req, st, err, sizeof(err)), c.r);
        // The buffer is unset unless the reader refused, so the text is compared only then.
        if (c.r == COMM_PARSE_REFUSED) {
            EXPECT_EQ(std::string(err), c.err);
        }
        EXPECT_EQ(to_map(req), c.req);
        M_hash_dict_destroy(req);
        comm_state_destroy(st);
        M_json_node_destroy(doc);
    }
}

TEST(JsonEnvelope, AnswerReadByPython)
{
    // Python parses the answer and prints it again with sorted keys, so the test does not depend
    // on the member order or spacing of the writer. Uppercase sorts before lowercase, hence
    // DataTransferStatus comes before abc but after 1.
    const char *py = "/usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(json.dumps(d, sort_keys=True))'";
    M_hash_dict_t *d = dict_of({{"verbiage", "q\"\\\n\x01"}, {"u_errorcode", "SUCCESS"}});
    // Without an identifier the transaction is named 1. With a report, the transaction holds
    // DataBlock and code, and the dictionary's verbiage does not appear.
    struct tc {
        const char *id;
        const char *csv;
        std::string expect;
    } cases[] = {
        {nullptr, nullptr,
         R"({"PaymentResp": {"1": {"u_errorcode": "SUCCESS", "verbiage": "q\"\\\n\u0001"}, )"
         R"("DataTransferStatus": {"code": "SUCCESS"}}})"},
        {"abc", "h\r\n1", R"({"PaymentResp": {"DataTransferStatus": {"code": "SUCCESS"}, )"
                          R"("abc": {"DataBlock": "h\r\n1", "code": "SUCCESS"}}})"},
    };
    for (const auto &c : cases) {
        u_comm_state_t *st = comm_state_create();
        if (c.id != nullptr) {
            st->reqid     = reinterpret_cast<unsigned char *>(M_strdup(c.id));
            // The length leaves out the terminator, which would otherwise become part of the
            // member name.
            st->reqid_len = strlen(c.id);
        }
        M_buf_t *b = M_buf_create();
        comm_write_io_json(b, st, d, c.csv);
        std::string msg(M_buf_peek(b), M_buf_len(b));
        M_buf_cancel(b);
        comm_state_destroy(st);
        EXPECT_NE(msg.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ(run_tool(py, http_body(msg)), "0:" + c.expect + "\n");
    }
    M_hash_dict_destroy(d);
}

/* ---- REST route map -------------------------------------------------------------- */

namespace {

// Result of the route map for one raw request: its own code, the HTTP status derived from that
// code, the refusal text and the request keys.
struct rest_out {
    int         r;
    uint32_t    http;
    std::string err;
    kvmap       req;
};

// The parser creates the dictionary itself, and it may remain null on a refusal, in which case the
// request map stays empty.
rest_out rest(const std::string &raw)
{
    M_hash_dict_t *d   = nullptr;
    char           err[256];
    size_t         used = 0;
    rest_out       o;
    o.r    = rg_rest_parse_request_data(&d, reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), &used,
                                        err, sizeof(err));
    o.http = rg_rest_result_to_http_code(o.r);
    // The buffer starts unset, yet the unfinished request in the table expects an empty text with
    // code 1, so the parser must terminate the buffer even when it has no message.
    o.err  = o.r != 0 ? err : "";
    if (d != nullptr)
        o.req = to_map(d);
    M_hash_dict_destroy(d);
    return o;
}

// Builds a complete request. Each extra header must bring its own CR LF, because the blank line is
// added directly after the headers.
std::string req(const std::string &method, const std::string &path, const std::string &headers = "",
                const std::string &body = "")
{
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers;
    // POST, PUT and PATCH state their length even when it is 0. A GET or DELETE without a body
    // sends no Content-Length.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

const std::string AUTH = "Authorization: Basic bWVyY2g6cHc=\r\n"; // merch:pw

} // namespace

TEST(RestRoutes, Table)
{
    // Encodes credentials for the header and frees the encoder's block after copying it.
    auto b64 = [](const std::string &s) {
        char *e = M_bincodec_encode_alloc(reinterpret_cast<const uint8_t *>(s.data()), s.size(), 0, M_BINCODEC_BASE64);
        std::string out(e);
        M_free(e);
        return out;
    };
    // The api and endpoint parts of a path match in any case, the version part does not:
    // /API/v1/TAB is served and /api/V1/tab is no REST location. A trailing slash changes nothing.
    // Credentials split at the first colon, so the password p:w keeps its own, and the bar in
    // dom|user becomes a colon. Credentials that are sent must be valid even on a route that needs
    // none.
    struct tc {
        std::string raw;
        // The code fixes the HTTP status: 1 and 3 give 400, 4 and 5 give 404, 9, 10, 11 and 13
        // give 401, and 12 gives 415.
        int         r;
        uint32_t    http;
        std::string err;
        // Sources override each other in a fixed way. Body keys are lowercased and nested objects
        // flattened, and a password in the body replaces the one from the header. The query's
        // u_id=88 replaces the 77 of the path. The route's own words win over the body, so
        // u_action=evil has no effect on a tab request.
        kvmap       req;
    } cases[] = {
        {req("GET", "/api/v1/tab", AUTH), 0, 200, "",
         {{"u_action", "tab"}, {"u_tab", "list"}, {"username", "merch"}, {"password", "pw"}}},
        {req("GET", "/API/v1/TAB", AUTH), 0, 200, "",
         {{"u_action", "tab"}, {"u_tab", "list"}, {"username", "merch"}, {"password", "pw"}}},
        {req("GET", "/api/V1/tab", AUTH), 3, 400, "Not a rest API location", {}},
        {req("GET", "/api/tab", AUTH), 3, 400, "Not a rest API location", {}},
        {req("GET", "/other/v1/tab", AUTH), 3, 400, "Not a rest API location", {}},
        {req("GET", "/api/v2/tab", AUTH), 4, 404, "API version (2) not supported", {}},
        {req("GET", "/api/v1", AUTH), 5, 404, "Endpoint not supported", {}},
        {req("GET", "/api/v1/tab/nothing", AUTH), 5, 404, "Endpoint not found", {}},
        {req("HEAD", "/api/v1/system"), 5, 404, "Endpoint not supported", {}},
        {req("POST", "/api/v1/tab/123/close", AUTH), 0, 200, "",
         {{"u_action", "tab"}, {"u_tab", "close"}, {"ttid", "123"}, {"username", "merch"}, {"password", "pw"}}},
        {req("POST", "/api/v1/tab/123/close/", AUTH), 0, 200, "",
         {{"u_action", "tab"}, {"u_tab", "close"}, {"ttid", "123"}, {"username", "merch"}, {"password", "pw"}}},
        {req("GET", "/api/v1/system/version"), 0, 200, "", {{"u_action", "sysinfo"}, {"u_sysinfo", "version"}}},
        {req("GET", "/api/v1/system/version", "Authorization: Basic !!!\r\n"), 11, 401,
         "Failed to base64 decode authorization data", {}},
        {req("GET", "/api/v1/tab"), 9, 401, "Authentication data not present", {}},
        {req("GET", "/api/v1/tab", "Authorization: Bearer abc\r\n"), 10, 401,
         "Authorization type 'Bearer', not supported", {}},
        {req("GET", "/api/v1/tab", "Authorization: Basic " + b64("nocolon") + "\r\n"), 11, 401,
         "Failed to split username and password", {}},
        {req("GET", "/api/v1/tab", "Authorization: Basic " + b64("dom|user:p:w") + "\r\n"), 0, 200, "",
         {{"u_action", "tab"}, {"u_tab", "list"}, {"username", "dom:user"}, {"password", "p:w"}}},
        {req("GET", "/api/v1/tab", AUTH + "X-API-KEY-ID: k\r\n"), 11, 401,
         "Cannot have both Authorization and API key", {}},
        {req("GET", "/api/v1/tab", "X-API-KEY-ID:  kid \r\n"), 9, 401, "Key secret not present", {}},
        {req("GET", "/api/v1/tab", "X-API-KEY-ID: kid\r\nX-API-KEY:  sec \r\nX-MFA-CODE: 99\r\n"
                                   "X-auth-sequence: 5\r\nX-auth-empty: \r\n"),
         0, 200, "",
         {{"u_action", "tab"}, {"u_tab", "list"}, {"auth_apikey_id", "kid"}, {"auth_apikey_secret", "sec"},
          {"mfa_code", "99"}, {"X-auth-sequence", "5"}}},
        {req("POST", "/api/v1/transaction/request", AUTH + "Content-Type: application/json\r\n",
             R"({"Amount":"1.00","extra":{"Tax":"0.10","deeper":{"z":"1"}},"password":"body"})"),
         0, 200, "",
         {{"u_action", "txnrequest"}, {"amount", "1.00"}, {"tax", "0.10"}, {"z", "1"}, {"username", "merch"},
          {"password", "body"}}},
        {req("POST", "/api/v1/transaction/request", AUTH + "Content-Type: application/json\r\n", R"({"n":1})"), 13,
         401, "json data for key 'n' could not be read as a string", {}},
        {req("POST", "/api/v1/transaction/request", AUTH + "Content-Type: application/json\r\n", R"(["a"])"), 13,
         401, "json data must be an object", {}},
        {req("POST", "/api/v1/transaction/request", AUTH + "Content-Type: application/json\r\n", "{"), 13, 401,
         "Failed to parse json body data: M_JSON_ERROR_UNCLOSED_OBJECT at line: 1, pos: 2", {}},
        {req("POST", "/api/v1/tab", AUTH + "Content-Type: application/x-www-form-urlencoded\r\n",
             "amount=2.00&u_action=evil"),
         0, 200, "", {{"u_action", "tab"}, {"u_tab", "open"}, {"amount", "2.00"}, {"username", "merch"},
                      {"password", "pw"}}},
        {req("PUT", "/api/v1/device/upload", AUTH + "Content-Type: text/plain\r\n", "abc"), 12, 415,
         "Content Type not supported", {}},
        {req("PUT", "/api/v1/device/upload", AUTH + "Content-Type: text/plain\r\n"), 0, 200, "",
         {{"u_action", "deviceupload"}, {"username", "merch"}, {"password", "pw"}}},
        {req("DELETE", "/api/v1/transaction/77?u_id=88", AUTH), 0, 200, "",
         {{"u_action", "cancel"}, {"u_id", "88"}, {"username", "merch"}, {"password", "pw"}}},
        {req("DELETE", "/api/v1/transaction/77", AUTH), 0, 200, "",
         {{"u_action", "cancel"}, {"u_id", "77"}, {"username", "merch"}, {"password", "pw"}}},
        {req("PATCH", "/api/v1/stored/U12", AUTH), 0, 200, "",
         {{"u_action", "standin"}, {"u_standin", "update"}, {"ttid", "U12"}, {"username", "merch"},
          {"password", "pw"}}},
        {req("TRACE", "/api/v1/tab", AUTH), 5, 404, "Endpoint not supported", {}},
        {"GET /api/v1/tab HTTP/1.1\r\nHost: x\r\n", 1, 400, "", {}},
    };
    // The whole map is compared, so an extra key fails as surely as a missing one. The upload rows
    // differ only in their body: an unsupported content type is refused with three bytes of body
    // and accepted with none.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        rest_out o = rest(c.raw);
        EXPECT_EQ(o.r, c.r);
        EXPECT_EQ(o.http, c.http);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.req, c.req);
    }
}

TEST(RestRoutes, EveryRouteReachesItsOperation)
{
    // Each route by its own method and path (placeholders filled) gives the
    // fixed words; the credential-free ones parse without credentials.
    struct tc {
        const char *method;
        const char *path;
        const char *action;
        // The second fixed word of the route, or null if only u_action is checked.
        const char *sub;
        // True if the route answers without credentials.
        bool        open;
    } routes[] = {
        {"GET", "/device/list/ble", "blelist", nullptr, true},
        {"GET", "/device/list/bluetooth", "bluetoothlist", nullptr, true},
        {"GET", "/device/list", "devicetypes", nullptr, true},
        {"GET", "/device/list/hid", "hidlist", nullptr, true},
        {"GET", "/device/list/ipclient", "ipclientlist", nullptr, true},
        {"GET", "/device/list/mfi", "mfilist", nullptr, true},
        {"GET", "/device/list/serial", "seriallist", nullptr, true},
        {"GET", "/system/access", "sysinfo", "access", true},
        {"GET", "/system/banned/history", "sysinfo", "banned_history", true},
        {"GET", "/system/blacklisted", "sysinfo", "banned", true},
        {"GET", "/system/connection/failures", "sysinfo", "connection_fails", true},
        {"GET", "/system/connection/ipclients", "sysinfo", "ipclient_history", true},
        {"GET", "/system/stats", "sysinfo", "stats", true},
        {"GET", "/system", "ping", nullptr, true},
        {"GET", "/tab/totals", "tab", "totals", false},
        {"GET", "/device/condition", "devicecondition", nullptr, false},
        {"GET", "/device", "deviceinfo", nullptr, false},
        {"GET", "/device/barcode", "readbarcode", nullptr, false},
        {"GET", "/prompt/confirm", "reqconfirm", nullptr, false},
        {"POST", "/prompt/confirm", "reqconfirm", nullptr, false},
        {"GET", "/prompt/input", "reqinput", nullptr, false},
        {"GET", "/prompt/signature", "reqsignature", nullptr, false},
        {"GET", "/stored/activity", "standin", "activity", false},
        {"GET", "/stored", "standin", "list", false},
        {"GET", "/stored/totals", "standin", "totals", false},
        {"GET", "/stored/response", "standin", "listresp", false},
        {"GET", "/stored/response/U1", "standin", "getresp", false},
        {"GET", "/transaction/9/status", "status", nullptr, false},
        {"POST", "/tab/5/close/force", "tab", "force_close", false},
        {"POST", "/device/close", "deviceunpersist", nullptr, false},
        {"POST", "/device/load", "deviceload", nullptr, false},
        {"POST", "/device/print", "deviceprint", nullptr, false},
        {"POST", "/device/reboot", "devicereboot", nullptr, false},
        {"POST", "/device/cashdrawer/open", "opencashdrawer", nullptr, false},
        {"POST", "/payment_server", "passthrough", nullptr, false},
        {"POST", "/stored/send", "standin", "send", false},
        {"POST", "/system/shutdown", "shutdown", nullptr, false},
        {"POST", "/transaction/9/cancel", "cancel", nullptr, false},
        {"POST", "/transaction/cardrequest", "cardrequest", nullptr, false},
        {"POST", "/transaction/9/finish", "txnfinish", nullptr, false},
        {"POST", "/transaction/quick", "txnquick", nullptr, false},
        {"POST", "/transaction/start", "txnstart", nullptr, false},
        {"PUT", "/device/pole/9/write", "devicepolemsg", nullptr, false},
        {"PUT", "/transaction/9/selection", "externalselect", nullptr, false},
        {"DELETE", "/tab/5", "tab", "void", false},
        {"DELETE", "/stored/U1", "standin", "void", false},
        {"DELETE", "/stored/response/U1", "standin", "delresp", false},
        {"DELETE", "/merchant/cache/clear", "expirecached", nullptr, false},
        {"PATCH", "/tab/5", "tab", "update", false},
    };
    for (const auto &r : routes) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path);
        rest_out open = rest(req(r.method, std::string("/api/v1") + r.path));
        // Code 9 is the refusal for absent credentials, so a protected route that opened up, or an
        // open one that became protected, fails here.
        EXPECT_EQ(open.r, r.open ? 0 : 9);
        rest_out o = rest(req(r.method, std::string("/api/v1") + r.path, AUTH));
        ASSERT_EQ(o.r, 0) << o.err;
        EXPECT_EQ(o.req["u_action"], r.action);
        if (r.sub != nullptr) {
            // A route sets at most one of these three keys, and a missing key reads as empty, so
            // the sum is the one word. If a second key were set as well, the text would grow and
            // the check would fail.
            EXPECT_EQ(o.req["u_tab"] + o.req["u_standin"] + o.req["u_sysinfo"], r.sub);
        }
    }
}

TEST(RestRoutes, RawHelpers)
{
    // 0 means a REST request and 1 anything else, including an unknown method on a REST path. The
    // cut-off start GET /api/ gives 2, which is neither answer.
    EXPECT_EQ(rg_rest_request_is_rest_data("GET /api/v1/tab HTTP/1.1"), 0);
    EXPECT_EQ(rg_rest_request_is_rest_data("GET /other/v1/x HTTP/1.1"), 1);
    EXPECT_EQ(rg_rest_request_is_rest_data("GET /api/"), 2);
    EXPECT_EQ(rg_rest_request_is_rest_data("BREW /api/v1/tab HTTP/1.1"), 1);
    char *u = nullptr;
    char *p = nullptr;
    // The scheme name matches in any case and blanks around it are skipped. Both strings are
    // allocated for the caller, who frees them, and the error buffer may be left out.
    EXPECT_EQ(rg_rest_parse_basic_auth("  basic   dTpw", &u, &p, nullptr, 0), 0);
    EXPECT_STREQ(u, "u");
    EXPECT_STREQ(p, "p");
    M_free(u);
    M_free(p);
    // Room for three characters and the terminator: the refusal text must be cut to Aut and still
    // be terminated.
    char small[4];
    EXPECT_EQ(rg_rest_parse_basic_auth("Digest x", nullptr, nullptr, small, sizeof(small)), 10);
    EXPECT_STREQ(small, "Aut");
}

// On top of the route map, this layer renames the sequence, timestamp and hmacsha256 headers to
// u_req_ keys and passes on the user agent. X-auth-other has no such name and disappears, whereas
// the route map alone hands on an X-auth-sequence header under its own name.
TEST(RestEnvelope, AuthHeadersBecomeRequestKeys)
{
    std::string raw = req("GET", "/api/v1/transaction/U7/status",
                          AUTH + "X-auth-sequence: 12\r\nX-auth-timestamp: 1700000000\r\nX-auth-hmacsha256: AB\r\n"
                                 "X-auth-other: z\r\nUser-Agent: till/1.0\r\n");
    M_http_simple_read_t *http = nullptr;
    ASSERT_EQ(M_http_simple_read(&http, reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), 0, nullptr),
              M_HTTP_ERROR_SUCCESS);
    u_comm_state_t *st  = comm_state_create();
    M_hash_dict_t  *out = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    char            err[256];
    EXPECT_EQ(comm_parse_rest(http, out, st, err, sizeof(err)), COMM_PARSE_OK);
    // U7 comes from the placeholder in the path, status from the route, and the rest from headers.
    EXPECT_EQ(to_map(out), (kvmap{{"u_action", "status"},
                                  {"u_id", "U7"},
                                  {"username", "merch"},
                                  {"password", "pw"},
                                  {"u_req_sequence", "12"},
                                  {"u_req_timestamp", "1700000000"},
                                  {"u_req_hmacsha256", "AB"},
                                  {"u_user_agent", "till/1.0"}}));
    // The description names method and path without the credentials, and gains a cause after a
    // colon only when the request is refused.
    EXPECT_STREQ(st->descr, "GET -> '/api/v1/transaction/U7/status'");
    EXPECT_EQ(st->http_status, 200);
    M_hash_dict_destroy(out);
    M_http_simple_read_destroy(http);

    // A refusal keeps its status and names method, path and cause.
    raw = req("GET", "/api/v1/tab");
    // The same state serves the second request, so its description and status must be overwritten:
    // 200 from the first request becomes 401.
    ASSERT_EQ(M_http_simple_read(&http, reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), 0, nullptr),
              M_HTTP_ERROR_SUCCESS);
    out = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    EXPECT_EQ(comm_parse_rest(http, out, st, err, sizeof(err)), COMM_PARSE_REFUSED);
    EXPECT_STREQ(err, "Authentication data not present");
    EXPECT_STREQ(st->descr, "GET -> '/api/v1/tab': Authentication data not present");
    EXPECT_EQ(st->http_status, 401);
    // A refused request leaves the dictionary empty, not filled with the route's words.
    EXPECT_EQ(M_hash_dict_num_keys(out), 0u);
    M_hash_dict_destroy(out);
    M_http_simple_read_destroy(http);
    comm_state_destroy(st);
}
