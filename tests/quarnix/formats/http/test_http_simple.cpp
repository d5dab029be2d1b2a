/*
 * Checks the one-call HTTP reader, which turns a complete message into an object to query, and the
 * writer that builds requests and responses from arguments and a header table. Small helpers copy
 * what the library returns into std::string and free it, so expected messages can be compared byte
 * for byte. The reader tests cover results, body conversion and request fields. The writer tests
 * pin exact output and refusals, then use random tables to check that different routes to the same
 * headers give the same bytes. Dates are masked or fixed in those comparisons, since the writer
 * otherwise adds the current time.
 */
#include <gtest/gtest.h>

#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_parser.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The outcome of one read. The caller owns msg and releases it with M_http_simple_read_destroy; it
// is null when the read gave no message.
struct read_result {
    M_http_error_t        res;
    M_http_simple_read_t *msg;
    size_t                used;
};

read_result rd(const std::string &data, uint32_t flags = 0)
{
    // The braces start msg at null and used at 0, so a call that stores nothing cannot leave
    // random values to be compared or destroyed.
    read_result r{};
    r.res = M_http_simple_read(&r.msg, reinterpret_cast<const unsigned char *>(data.data()), data.size(), flags,
                               &r.used);
    return r;
}

std::string body(const M_http_simple_read_t *m)
{
    // The length comes back separately because a body is bytes and may hold a NUL, where a plain C
    // string would end too early.
    size_t      len = 0;
    const auto *b   = M_http_simple_read_body(m, &len);
    return std::string(reinterpret_cast<const char *>(b), len);
}

// Takes ownership of a string from the library: it copies the text and frees the original. A null
// becomes "<null>", so a missing header shows as a failed comparison and not as a crash.
std::string take(char *s)
{
    std::string out = s != nullptr ? s : "<null>";
    M_free(s);
    return out;
}

// len points to the length the writer stores, read after the call.
std::string take_bytes(unsigned char *s, const size_t *len)
{
    // Callers pass the writer call and &len in the same argument list, and C++ does not fix which
    // is evaluated first. Reading *len here, in the body, guarantees that the writer has stored
    // it. The explicit length also keeps NUL bytes in the output.
    std::string out = s != nullptr ? std::string(reinterpret_cast<char *>(s), *len) : "<null>";
    M_free(s);
    return out;
}

// The Date line is the current time; replace it for exact comparison.
std::string fix_date(const std::string &s)
{
    // Static, so the pattern is compiled once. It demands the full form with names, two-digit day
    // and GMT; a Date line of another shape is not replaced and makes the exact comparison fail.
    static const std::regex date(
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
    return std::regex_replace(s, date, "Date: *\r\n");
}

// An array and not a pointer, so that sizeof counts past the NUL in the body "a\0b". The user
// subtracts 1 to leave out the terminator, which brings the body to the announced 3 bytes.
constexpr char NUL_BODY[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                            "Content-Length: 3\r\n\r\na\0b";

} // namespace

TEST(HttpSimpleRead, ResultsAndBodies)
{
    struct tc {
        const char    *name;
        std::string    msg;
        uint32_t       flags;
        M_http_error_t res;
        // Null means that no message may come back, while an empty string means a message with an
        // empty body. The 204 and HEAD rows need this difference.
        const char    *body;
    };
    // The length flag refuses only a body whose end is unknown: chunked data passes, and so does
    // 204, which has no body. Latin-1 text is converted to UTF-8, so byte E9 becomes C3 A9, unless
    // no-decode is set. That flag also refuses chunk extensions. Multipart is refused from the
    // headers on, although the sample body is incomplete.
    const tc cases[] = {
        {"length 5, 5 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, M_HTTP_ERROR_SUCCESS, "hello"},
        {"length 5, 3 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", 0, M_HTTP_ERROR_MOREDATA, nullptr},
        {"no length", "HTTP/1.1 200 OK\r\n\r\nsome", 0, M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE, "some"},
        {"no length, length required", "HTTP/1.1 200 OK\r\n\r\nsome", M_HTTP_SIMPLE_READ_LEN_REQUIRED,
         M_HTTP_ERROR_LENGTH_REQUIRED, nullptr},
        {"chunked passes length required",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         M_HTTP_SIMPLE_READ_LEN_REQUIRED, M_HTTP_ERROR_SUCCESS, "abcde"},
        {"204 without length, length required", "HTTP/1.1 204 No Content\r\n\r\n", M_HTTP_SIMPLE_READ_LEN_REQUIRED,
         M_HTTP_ERROR_SUCCESS, ""},
        {"multipart", "HTTP/1.1 200 OK\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n--b\r\n", 0,
         M_HTTP_ERROR_UNSUPPORTED_DATA, nullptr},
        {"chunk extension with no-decode", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;e\r\na\r\n0\r\n\r\n",
         M_HTTP_SIMPLE_READ_NODECODE_BODY, M_HTTP_ERROR_CHUNK_EXTENSION_NOTALLOWED, nullptr},
        {"chunk extension allowed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;e\r\na\r\n0\r\n\r\n", 0,
         M_HTTP_ERROR_SUCCESS, "a"},
        {"trailers refused", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\r\n",
         M_HTTP_SIMPLE_READ_FAIL_TRAILERS, M_HTTP_ERROR_TRAILER_NOTALLOWED, nullptr},
        {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", 0,
         M_HTTP_ERROR_CONTENT_LENGTH_MALFORMED, nullptr},
        {"iso-8859-1 body", "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Length: 4\r\n\r\ncaf\xE9",
         0, M_HTTP_ERROR_SUCCESS, "caf\xC3\xA9"},
        {"iso-8859-1 body kept with no-decode",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Length: 4\r\n\r\ncaf\xE9",
         M_HTTP_SIMPLE_READ_NODECODE_BODY, M_HTTP_ERROR_SUCCESS, "caf\xE9"},
        {"NUL in a text body", std::string(NUL_BODY, sizeof(NUL_BODY) - 1),
         0, M_HTTP_ERROR_TEXTCODEC_FAILURE, nullptr},
        {"HEAD answer", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n", M_HTTP_SIMPLE_READ_HEAD_RESPONSE,
         M_HTTP_ERROR_SUCCESS, ""},
    };
    for (const auto &c : cases) {
        read_result r = rd(c.msg, c.flags);
        EXPECT_EQ(r.res, c.res) << c.name;
        if (c.body == nullptr) {
            EXPECT_EQ(r.msg, nullptr) << c.name;
        } else {
            EXPECT_NE(r.msg, nullptr) << c.name;
            EXPECT_EQ(body(r.msg), c.body) << c.name;
        }
        // Runs for failed reads as well, so destroying a null message has to be harmless.
        M_http_simple_read_destroy(r.msg);
    }
    // With no data at all the reader asks for more, even though there is no place to store a
    // message.
    EXPECT_EQ(M_http_simple_read(nullptr, nullptr, 0, 0, nullptr), M_HTTP_ERROR_MOREDATA);
}

// Converting the body changes its size and charset, so the headers the caller sees have to change
// with it. The 4 bytes sent become 5, because the last one needs two bytes in UTF-8.
TEST(HttpSimpleRead, ConvertedBodyUpdatesHeaders)
{
    read_result r = rd("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Length: 4\r\n\r\n"
                       "caf\xE9");
    ASSERT_EQ(r.res, M_HTTP_ERROR_SUCCESS);
    EXPECT_EQ(take(M_http_simple_read_header(r.msg, "Content-Length")), "5");
    EXPECT_EQ(M_http_simple_read_codec(r.msg), M_TEXTCODEC_UTF8);
    EXPECT_STREQ(M_http_simple_read_charset(r.msg), M_textcodec_codec_to_str(M_TEXTCODEC_UTF8));
    // The charset name is taken from the library in both comparisons, so the test checks that
    // header and codec agree without fixing how the name is spelled.
    EXPECT_EQ(take(M_http_simple_read_header(r.msg, "Content-Type")),
              std::string("text/plain; charset=") + M_textcodec_codec_to_str(M_TEXTCODEC_UTF8));
    M_http_simple_read_destroy(r.msg);
}

TEST(HttpSimpleRead, RequestFields)
{
    // Content-Length 9 is 3 bytes for "a=1", 1 for "&" and 5 for "b=x+y". The Host value carries a
    // port and one cookie a comma, which the checks below need.
    std::string msg = "POST /path%20x?q=1 HTTP/1.1\r\nHost: h:8080\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n"
                      "Set-Cookie: a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT\r\nSet-Cookie: b=2\r\n\r\n"
                      "a=1&b=x+y";
    read_result r = rd(msg);
    ASSERT_EQ(r.res, M_HTTP_ERROR_SUCCESS);
    EXPECT_EQ(r.used, msg.size());
    EXPECT_EQ(M_http_simple_read_message_type(r.msg), M_HTTP_MESSAGE_TYPE_REQUEST);
    EXPECT_EQ(M_http_simple_read_method(r.msg), M_HTTP_METHOD_POST);
    EXPECT_EQ(M_http_simple_read_version(r.msg), M_HTTP_VERSION_1_1);
    // The path is decoded and has no query, whereas the URI below keeps the text as sent.
    EXPECT_STREQ(M_http_simple_read_path(r.msg), "/path x");
    EXPECT_STREQ(M_http_simple_read_uri(r.msg), "/path%20x?q=1");
    EXPECT_STREQ(M_http_simple_read_query_string(r.msg), "q=1");
    EXPECT_STREQ(M_http_simple_read_host(r.msg), "h");
    uint16_t port = 0;
    EXPECT_TRUE(M_http_simple_read_port(r.msg, &port));
    EXPECT_EQ(port, 8080);
    EXPECT_TRUE(M_http_simple_read_is_body_form_data(r.msg));
    EXPECT_STREQ(M_hash_dict_get_direct(M_http_simple_read_body_form_data(r.msg), "a"), "1");
    // In form data a plus sign stands for a space, so "x+y" reads as "x y".
    EXPECT_STREQ(M_hash_dict_get_direct(M_http_simple_read_body_form_data(r.msg), "b"), "x y");
    /* Each Set-Cookie value is kept whole, commas included. */
    const M_list_str_t *cookies = M_http_simple_read_get_set_cookie(r.msg);
    ASSERT_EQ(M_list_str_len(cookies), 2u);
    EXPECT_STREQ(M_list_str_at(cookies, 0), "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_STREQ(M_list_str_at(cookies, 1), "b=2");
    // This table belongs to the caller and is destroyed below, unlike the cookie list above, which
    // is only borrowed from the message.
    M_hash_dict_t *hd = M_http_simple_read_headers_dict(r.msg);
    size_t         n  = 0;
    // The lower-case key finds the header sent as Set-Cookie, so lookup ignores case, and both
    // values are stored under the one name.
    EXPECT_TRUE(M_hash_dict_multi_len(hd, "set-cookie", &n));
    EXPECT_EQ(n, 2u);
    M_hash_dict_destroy(hd);
    M_http_simple_read_destroy(r.msg);

    /* Host forms: IPv6 literal, scheme prefix, a port that is not a number. */
    struct hc {
        const char *host_header;
        const char *host;
        uint16_t    port;
    };
    // The host loses the brackets of an IPv6 literal, the scheme and the path. A port that is
    // missing or not a number gives 0 and does not make the read fail.
    const hc hosts[] = {{"[::1]:8443", "::1", 8443}, {"http://example.com:81/x", "example.com", 81},
                        {"h:x", "h", 0}, {"plain", "plain", 0}};
    for (const auto &h : hosts) {
        read_result hr = rd(std::string("GET / HTTP/1.1\r\nHost: ") + h.host_header + "\r\n\r\n");
        ASSERT_EQ(hr.res, M_HTTP_ERROR_SUCCESS) << h.host_header;
        EXPECT_STREQ(M_http_simple_read_host(hr.msg), h.host) << h.host_header;
        // A value that no row expects, so a port of 0 must have been stored by the call and cannot
        // be left over from the row before.
        port = 99;
        M_http_simple_read_port(hr.msg, &port);
        EXPECT_EQ(port, h.port) << h.host_header;
        M_http_simple_read_destroy(hr.msg);
    }
    /* An absolute URI's host wins over the Host header. */
    read_result ar = rd("GET http://a:1/ HTTP/1.1\r\nHost: b:2\r\n\r\n");
    EXPECT_STREQ(M_http_simple_read_host(ar.msg), "a");
    M_http_simple_read_destroy(ar.msg);
}

TEST(HttpSimpleRead, ParserConsumesUnlessMoreData)
{
    M_parser_t *p = M_parser_create(0);
    // The first request takes 19 bytes. The second has its 15-byte request line and one CR LF, 17
    // bytes in all, but lacks the empty line that ends the headers.
    std::string two = "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n";
    M_parser_append(p, reinterpret_cast<const unsigned char *>(two.data()), two.size());
    M_http_simple_read_t *m = nullptr;
    EXPECT_EQ(M_http_simple_read_parser(&m, p, 0), M_HTTP_ERROR_SUCCESS);
    EXPECT_STREQ(M_http_simple_read_path(m), "/1");
    M_http_simple_read_destroy(m);
    EXPECT_EQ(M_http_simple_read_parser(&m, p, 0), M_HTTP_ERROR_MOREDATA);
    // m still held the address of the destroyed message before this read, so null here means that
    // the failed read cleared it.
    EXPECT_EQ(m, nullptr);
    // The incomplete request is left in the parser whole. A caller can append the missing bytes
    // and read again.
    EXPECT_EQ(M_parser_len(p), 17u);
    M_parser_destroy(p);
}

TEST(HttpSimpleWrite, Requests)
{
    // The multi-value flag keeps both Accept entries, and the ordered flag fixes the sequence of
    // lines that the expected text relies on.
    M_hash_dict_t *hdrs = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
    M_hash_dict_insert(hdrs, "Accept", "a");
    // The host argument replaces this value, but the line stays where the table has it, between
    // Accept and the added headers.
    M_hash_dict_insert(hdrs, "Host", "ignored");
    M_hash_dict_insert(hdrs, "Accept", "b;q=0.5");
    size_t len = 0;
    std::string out = fix_date(take_bytes(
        M_http_simple_write_request(M_HTTP_METHOD_POST, "h", 8080, "/a b", "agent/1", nullptr, hdrs,
                                    reinterpret_cast<const unsigned char *>("body"), 4, nullptr, &len),
        &len));
    // Table headers come first and the writer's own follow. The two Accept values are joined into
    // one line, with a space put after the semicolon, and the space in the URI becomes %20. Port
    // 8080 is written into Host; the next request shows that 80 is left out and that an empty URI
    // becomes "/".
    EXPECT_EQ(out, "POST /a%20b HTTP/1.1\r\nAccept: a, b; q=0.5\r\nHost: h:8080\r\nUser-Agent: agent/1\r\n"
                   "Content-Length: 4\r\nContent-Type: application/octet-stream\r\nDate: *\r\n\r\nbody");
    out = fix_date(take_bytes(M_http_simple_write_request(M_HTTP_METHOD_GET, "h", 80, "", nullptr, nullptr, nullptr,
                                                          nullptr, 0, nullptr, &len),
                              &len));
    EXPECT_EQ(out, "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Type: application/octet-stream\r\n"
                   "Date: *\r\n\r\n");
    /* Text body with a charset; the caller's Date is kept. */
    M_hash_dict_t *d2 = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(d2, "Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    // Body length 0 with a non-null body means that the writer measures the string itself. It
    // finds 6 bytes, since é takes two in UTF-8. A charset without a content type makes the type
    // text/plain.
    out = take_bytes(M_http_simple_write_request(M_HTTP_METHOD_PUT, "h", 0, "/", nullptr, nullptr, d2,
                                                 reinterpret_cast<const unsigned char *>("héllo"), 0, "utf-8", &len),
                     &len);
    EXPECT_EQ(out, "PUT / HTTP/1.1\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nHost: h\r\nContent-Length: 6\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\nhéllo");
    M_hash_dict_destroy(d2);
    M_hash_dict_destroy(hdrs);
}

// Headers written as given and headers the table reshapes (merged names,
// lists, parameters, trimmed text), next to the ones the writer adds.
TEST(HttpSimpleWrite, RequestHeaderShapes)
{
    const char *date = "Tue, 15 Dec 2026 10:00:00 GMT";
    // Builds an ordered table, because the expected texts depend on the sequence of lines. Without
    // the case flag, names that differ only in case are separate entries.
    auto        dict = [](std::initializer_list<std::pair<const char *, const char *>> kv, uint32_t flags) {
        M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED | flags);
        for (const auto &p : kv)
            M_hash_dict_insert(d, p.first, p.second);
        return d;
    };
    // Holds Host, Date and Content-Type itself. With a null host argument the table's Host must be
    // used as it stands, port 80 included.
    M_hash_dict_t *epe   = dict({{"Connection", "Keep-Alive"}, {"Host", "10.0.0.7:80"}, {"Date", date},
                                 {"Content-Type", "text/xml"}},
                                M_HASH_DICT_CASECMP);
    // A User-Agent in the table and one as argument are joined to "X, UA/1", in the table's
    // position. A Content-Type argument behaves differently: it replaces the table's value and is
    // written after Content-Length.
    M_hash_dict_t *ua    = dict({{"Date", date}, {"User-Agent", "X"}}, 0);
    M_hash_dict_t *space = dict({{"Date", date}, {" X-A ", " v "}}, 0);
    // Two entries in the table, but one header to HTTP. The writer merges them into "X-A: 1, 2"
    // under the first spelling.
    M_hash_dict_t *cases = dict({{"Date", date}, {"X-A", "1"}, {"x-a", "2"}}, 0);
    M_hash_dict_t *list  = dict({{"Date", date}, {"Accept", "a,b;q=1"}}, 0);
    M_hash_dict_t *dt    = dict({{"Date", date}}, 0);
    const auto    *ab    = reinterpret_cast<const unsigned char *>("ab");
    struct tc {
        const char          *host;
        uint16_t             port;
        const char          *ua;
        const char          *ctype;
        const M_hash_dict_t *headers;
        const unsigned char *body;
        size_t               body_len;
        // The expected output after the request line, which is the same for all rows and is added
        // in the comparison.
        const char          *want;
    };
    // The first two rows use the same table, with and without a content type argument. This shows
    // both where the line is written and that the first request did not alter the table.
    const tc cases_[] = {
        {nullptr, 0, "UA/1", "text/plain", epe, nullptr, 0,
         "Connection: Keep-Alive\r\nHost: 10.0.0.7:80\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\nUser-Agent: UA/1\r\n"
         "Content-Length: 0\r\nContent-Type: text/plain\r\n\r\n"},
        {nullptr, 0, "UA/1", nullptr, epe, nullptr, 0,
         "Connection: Keep-Alive\r\nHost: 10.0.0.7:80\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
         "Content-Type: text/xml\r\nUser-Agent: UA/1\r\nContent-Length: 0\r\n\r\n"},
        {"h", 0, "UA/1", nullptr, ua, nullptr, 0,
         "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nUser-Agent: X, UA/1\r\nHost: h\r\nContent-Length: 0\r\n"
         "Content-Type: application/octet-stream\r\n\r\n"},
        {"h", 0, nullptr, nullptr, space, nullptr, 0,
         "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nX-A: v\r\nHost: h\r\nContent-Length: 0\r\n"
         "Content-Type: application/octet-stream\r\n\r\n"},
        {"h", 0, nullptr, nullptr, cases, nullptr, 0,
         "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nX-A: 1, 2\r\nHost: h\r\nContent-Length: 0\r\n"
         "Content-Type: application/octet-stream\r\n\r\n"},
        {"h", 0, nullptr, nullptr, list, nullptr, 0,
         "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nAccept: a, b; q=1\r\nHost: h\r\nContent-Length: 0\r\n"
         "Content-Type: application/octet-stream\r\n\r\n"},
        {"h", 8080, nullptr, nullptr, dt, ab, 2,
         "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nHost: h:8080\r\nContent-Length: 2\r\n"
         "Content-Type: application/octet-stream\r\n\r\nab"},
        {"h", 0, nullptr, "text/plain;charset=x", dt, nullptr, 0,
         "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\nHost: h\r\nContent-Length: 0\r\n"
         "Content-Type: text/plain; charset=x\r\n\r\n"},
    };
    for (const auto &c : cases_) {
        size_t      len = 0;
        std::string out = take_bytes(M_http_simple_write_request(M_HTTP_METHOD_GET, c.host, c.port, "/x", c.ua,
                                                                 c.ctype, c.headers, c.body, c.body_len, nullptr,
                                                                 &len),
                                     &len);
        EXPECT_EQ(out, std::string("GET /x HTTP/1.1\r\n") + c.want);
    }
    // Destroyed only after the loop, since the rows hold borrowed pointers and one table serves
    // two rows.
    for (auto *d : {epe, ua, space, cases, list, dt})
        M_hash_dict_destroy(d);
}

// A request that cannot be written correctly must be refused as a whole. The writer appends to a
// caller's buffer, so half a request left behind would corrupt what is already there.
TEST(HttpSimpleWrite, RefusedRequestsLeaveTheBuffer)
{
    auto dict = [](const char *k, const char *v) {
        M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
        M_hash_dict_insert(d, k, v);
        return d;
    };
    // Written as given, this value would end its line and start a second header. The two tables
    // below do the same through the name and with a bare LF.
    M_hash_dict_t *inject_val  = dict("X-A", "1\r\nX-Injected: 1");
    M_hash_dict_t *inject_name = dict("X-A\r\nX-B", "1");
    M_hash_dict_t *lf_only     = dict("X-A", "1\nX-B: 2");
    M_hash_dict_t *te          = dict("Transfer-Encoding", "chunked");
    // Content-Length says 5 while the body in the row below has 4 bytes; the receiver would wait
    // for one more byte or take it from the next message.
    M_hash_dict_t *cl5         = dict("Content-Length", "5");
    M_hash_dict_t *clneg       = dict("Content-Length", "-4");
    const auto    *b4          = reinterpret_cast<const unsigned char *>("abcd");
    struct tc {
        const char          *name;
        M_http_method_t      method;
        const char          *host;
        const char          *uri;
        const char          *ua;
        const M_hash_dict_t *headers;
        const unsigned char *body;
        size_t               body_len;
    };
    // Every text argument that ends up in a line is tried with a line break: URI, host, user
    // agent, header name and header value. The URI appears twice, once with a space that needs
    // escaping, so the check must hold on both paths.
    const tc cases[] = {
        {"method 0", M_HTTP_METHOD_UNKNOWN, "h", "/", nullptr, nullptr, nullptr, 0},
        {"no host anywhere", M_HTTP_METHOD_GET, nullptr, "/", nullptr, nullptr, nullptr, 0},
        {"CR LF in header value", M_HTTP_METHOD_GET, "h", "/", nullptr, inject_val, nullptr, 0},
        {"CR LF in header name", M_HTTP_METHOD_GET, "h", "/", nullptr, inject_name, nullptr, 0},
        {"LF in header value", M_HTTP_METHOD_GET, "h", "/", nullptr, lf_only, nullptr, 0},
        {"CR LF in URI", M_HTTP_METHOD_GET, "h", "/a\r\nX: 1", nullptr, nullptr, nullptr, 0},
        {"CR LF in URI with space", M_HTTP_METHOD_GET, "h", "/a b\r\nX: 1", nullptr, nullptr, nullptr, 0},
        {"CR LF in host", M_HTTP_METHOD_GET, "h\r\nX: 1", "/", nullptr, nullptr, nullptr, 0},
        {"CR LF in user agent", M_HTTP_METHOD_GET, "h", "/", "a\r\nX: 1", nullptr, nullptr, 0},
        {"body with Transfer-Encoding", M_HTTP_METHOD_POST, "h", "/", nullptr, te, b4, 4},
        {"4 bytes with Content-Length 5", M_HTTP_METHOD_POST, "h", "/", nullptr, cl5, b4, 4},
        {"negative Content-Length", M_HTTP_METHOD_POST, "h", "/", nullptr, clneg, nullptr, 0},
    };
    for (const auto &c : cases) {
        M_buf_t *buf = M_buf_create();
        M_buf_add_str(buf, "keep");
        EXPECT_FALSE(M_http_simple_write_request_buf(buf, c.method, c.host, 0, c.uri, c.ua, nullptr, c.headers,
                                                     c.body, c.body_len, nullptr))
            << c.name;
        // The text from before the call must be the only content, which shows that a refusal takes
        // back anything it had appended.
        EXPECT_EQ(std::string(M_buf_peek(buf), M_buf_len(buf)), "keep") << c.name;
        M_buf_cancel(buf);
    }
    size_t len = 0;
    EXPECT_EQ(M_http_simple_write_response(200, "OK\r\nX: 1", nullptr, nullptr, nullptr, 0, nullptr, &len), nullptr);
    EXPECT_EQ(M_http_simple_write_response(200, nullptr, "text/html\r\nX: 1", nullptr, nullptr, 0, nullptr, &len),
              nullptr);
    // A 204 response cannot have a body, so passing 4 bytes is refused and they are not dropped
    // silently.
    EXPECT_EQ(M_http_simple_write_response(204, nullptr, nullptr, nullptr, b4, 4, nullptr, &len), nullptr);
    // None of the three refused responses reports a length.
    EXPECT_EQ(len, 0u);
    for (auto *d : {inject_val, inject_name, lf_only, te, cl5, clneg})
        M_hash_dict_destroy(d);
}

TEST(HttpSimpleWrite, Responses)
{
    size_t      len = 0;
    std::string out = fix_date(
        take_bytes(M_http_simple_write_response(404, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &len), &len));
    // With a null reason the writer supplies the usual phrase for the code, and an empty body
    // still gets its Content-Length of 0.
    EXPECT_EQ(out, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: application/octet-stream\r\n"
                   "Date: *\r\n\r\n");

    M_hash_dict_t *h = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
    // Set-Cookie values stay on separate lines, unlike the joined Accept values in the request
    // test. The date in this one contains a comma, so a joined line could not be split again.
    M_hash_dict_insert(h, "Set-Cookie", "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT");
    M_hash_dict_insert(h, "Set-Cookie", "b=2");
    M_hash_dict_insert(h, "Content-Type", "text/html");
    // The charset is added to the Content-Type from the table, which keeps its place before the
    // added headers.
    out = fix_date(take_bytes(M_http_simple_write_response(200, "Fine", nullptr, h,
                                                           reinterpret_cast<const unsigned char *>("<p>"), 3,
                                                           "iso-8859-1", &len),
                              &len));
    EXPECT_EQ(out, "HTTP/1.1 200 Fine\r\nSet-Cookie: a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT\r\n"
                   "Set-Cookie: b=2\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Length: 3\r\n"
                   "Date: *\r\n\r\n<p>");
    M_hash_dict_destroy(h);

    out = fix_date(
        take_bytes(M_http_simple_write_response(304, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &len), &len));
    // A 304 gets no Content-Length line, in contrast to the 404 above that writes 0. The zero
    // could be taken for the size of the unchanged resource.
    EXPECT_EQ(out, "HTTP/1.1 304 Not Modified\r\nContent-Type: application/octet-stream\r\nDate: *\r\n\r\n");

    /* What the writer produces, the reader reads back. */
    unsigned char *bytes = M_http_simple_write_response(201, nullptr, "text/plain", nullptr,
                                                        reinterpret_cast<const unsigned char *>("xyz"), 3, nullptr, &len);
    M_http_simple_read_t *m = nullptr;
    // Reading with the length flag also proves that the writer announced the body size, as a
    // response without it would be refused.
    EXPECT_EQ(M_http_simple_read(&m, bytes, len, M_HTTP_SIMPLE_READ_LEN_REQUIRED, nullptr), M_HTTP_ERROR_SUCCESS);
    EXPECT_EQ(M_http_simple_read_status_code(m), 201u);
    EXPECT_STREQ(M_http_simple_read_reason_phrase(m), "Created");
    EXPECT_EQ(body(m), "xyz");
    M_http_simple_read_destroy(m);
    M_free(bytes);
}

// Headers the table would keep as given are written straight; one name or
// value with an outer space (which the table trims) sends the same request
// through the table. Random headers, arguments and bodies: the bytes agree.
TEST(HttpSimpleWrite, StraightHeadersMatchTheTable)
{
    // A fixed seed repeats the same sequence of cases, so the run number printed on failure is
    // enough to find the case again.
    std::mt19937 rng(7304);
    // Picks one entry at random. A null entry stands for an argument that is not given, and is
    // kept apart from the empty string.
    auto         one_of = [&](std::initializer_list<const char *> l) { return l.begin()[rng() % l.size()]; };
    std::vector<std::string> names = {"Connection", "accept-encoding", "Host", "Content-Type", "User-Agent",
                                      "X-Trace",    "Cache-Control",   "Accept", "X-Long-Header-Name"};
    // Has no comma or semicolon, because the table would reshape values with lists or parameters
    // and the comparison is about values it keeps as given.
    const char   alphabet[] = "abcXYZ019 -/.:=%";
    // Makes 1 to 20 characters with "v" at both ends, so a value has no outer space of its own.
    // For length 4 only positions 1 and 2 are replaced; for lengths 1 and 2 none are. The size of
    // the alphabet is reduced by 1 to leave out its terminator.
    auto         value = [&] {
        std::string v(1 + rng() % 20, 'v');
        for (size_t i = 1; i + 1 < v.size(); i++)
            v[i] = alphabet[rng() % (sizeof(alphabet) - 1)];
        return v;
    };
    const char *date = "Tue, 15 Dec 2026 10:00:00 GMT";
    for (int run = 0; run < 3000; run++) {
        std::vector<std::pair<std::string, std::string>> hs;
        hs.emplace_back(rng() % 2 ? "Date" : "date", date); // a fixed date, no clock
        std::shuffle(names.begin(), names.end(), rng);
        // Takes 0 to 5 headers, from names[n] down to names[1] of the shuffled list. No name comes
        // up twice in a run, so an insert does not overwrite an earlier one.
        for (size_t n = rng() % 6; n > 0; n--) {
            std::string name = names[n];
            for (auto &c : name) // any case: names compare without it
                c = rng() % 4 == 0 ? static_cast<char>(std::toupper(c)) : c;
            hs.emplace_back(name, value());
        }
        std::shuffle(hs.begin(), hs.end(), rng);
        // hs has at least the Date entry, so the remainder is never taken by zero. The chosen
        // entry may be Date itself, which must still be recognised after trimming.
        size_t         odd      = rng() % hs.size();
        bool           odd_name = rng() % 2 == 0;
        // Both tables receive the same entries in the same order, and the only difference is the
        // one added space.
        M_hash_dict_t *plain    = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        M_hash_dict_t *trimmed  = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        for (size_t i = 0; i < hs.size(); i++) {
            M_hash_dict_insert(plain, hs[i].first.c_str(), hs[i].second.c_str());
            std::string k = hs[i].first;
            std::string v = hs[i].second;
            if (i == odd)
                (odd_name ? k : v) += " ";
            M_hash_dict_insert(trimmed, k.c_str(), v.c_str());
        }
        const char *host  = one_of({nullptr, "", "h.example", "10.0.0.7"});
        // A third of the runs have port 0; the others are split between 80, which is left out of
        // Host, and 8443, which is written.
        uint16_t    port  = static_cast<uint16_t>(rng() % 3 == 0 ? 0 : rng() % 2 ? 80 : 8443);
        const char *ua    = one_of({nullptr, "", "UA/1.0", "Zv Term 2"});
        const char *ctype = one_of({nullptr, "", "text/plain", "application/json"});
        const char *uri   = one_of({nullptr, "/a", "/cgi-bin/file/get?path=pinpad%2Ffiles", "/with space", "/h\xC3\xA9"});
        // Half of the bodies are empty. data() then points to an empty string, so measuring it
        // gives 0 as well.
        std::string body  = rng() % 2 ? std::string() : value();
        auto        write = [&](const M_hash_dict_t *h) {
            size_t len = 0;
            return take_bytes(M_http_simple_write_request(M_HTTP_METHOD_POST, host, port, uri, ua, ctype, h,
                                                          reinterpret_cast<const unsigned char *>(body.data()),
                                                          body.size(), nullptr, &len),
                              &len);
        };
        // Some runs have no host in the argument or the table and are refused. Both sides then
        // give "<null>", so the refusal is compared too.
        ASSERT_EQ(write(trimmed), write(plain)) << run;
        M_hash_dict_destroy(plain);
        M_hash_dict_destroy(trimmed);
    }
}

TEST(HttpSimpleWrite, ChangedHeadersAreSeen)
{
    // One table changed between requests: every request must follow the
    // table as it is then, as a fresh copy of it gives.
    std::mt19937 rng(7305);
    // X-A and x-a name the same entry in a table that ignores case, so one can overwrite or remove
    // the other. Date is not in the list: the fixed one stays, and no current time can differ
    // between two writes.
    const char  *names[]  = {"Connection", "Host", "X-A", "x-a", "Content-Type", "User-Agent", "Accept"};
    // Mixes values that can be written as given with ones that need work, such as the padded one,
    // the list and the parameter. The table thus moves between both kinds as it changes.
    const char  *values[] = {"Keep-Alive", "h:81", "1", "a, b", " pad ", "text/xml", "v;q=1"};
    for (int run = 0; run < 40; run++) {
        M_hash_dict_t *h = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        M_hash_dict_insert(h, "Date", "Tue, 15 Dec 2026 10:00:00 GMT");
        for (int step = 0; step < 30; step++) {
            const char *name = names[rng() % std::size(names)];
            // Half of the steps insert or overwrite, a quarter remove, possibly a header that is
            // not there, and a quarter change nothing. The last kind writes the same table again,
            // perhaps with other arguments.
            switch (rng() % 4) {
                case 0:
                case 1:
                    M_hash_dict_insert(h, name, values[rng() % std::size(values)]);
                    break;
                case 2:
                    M_hash_dict_remove(h, name);
                    break;
                default:
                    break; // unchanged
            }
            // The duplicate has the same headers but has not been written before, so its output
            // cannot depend on earlier requests and serves as the reference.
            M_hash_dict_t *copy  = M_hash_dict_duplicate(h);
            const char    *host  = rng() % 2 ? "h" : nullptr;
            const char    *ctype = rng() % 2 ? "text/plain" : nullptr;
            auto           write = [&](const M_hash_dict_t *t) {
                size_t len = 0;
                return take_bytes(M_http_simple_write_request(M_HTTP_METHOD_GET, host, 0, "/x", "UA", ctype, t,
                                                              nullptr, 0, nullptr, &len),
                                  &len);
            };
            M_buf_t *buf = M_buf_create();
            M_buf_add_str(buf, "pre");
            // The first write after the change goes through the buffer, and the same table is then
            // written again on its own. Both must reflect the change.
            bool ok = M_http_simple_write_request_buf(buf, M_HTTP_METHOD_GET, host, 0, "/x", "UA", ctype, h,
                                                      nullptr, 0, nullptr);
            std::string in_buf(M_buf_peek(buf), M_buf_len(buf));
            M_buf_cancel(buf);
            std::string mine = write(h);
            ASSERT_EQ(write(copy), mine) << run << " " << step;
            // On success the buffer holds its old text plus the request. On refusal it holds "pre"
            // alone, and mine is "<null>", which is why it is left out of that branch.
            ASSERT_EQ(ok ? "pre" + mine : "pre", in_buf) << run << " " << step;
            M_hash_dict_destroy(copy);
        }
        // A new table where the old one was: its own headers, not the old ones'.
        M_hash_dict_destroy(h);
    }
}
