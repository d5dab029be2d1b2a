// The driver's straight answer reader against the HTTP reader: whatever it
// takes, the HTTP reader takes with the same status, reason, content type,
// Connection, body and length.
#include "devices/drivers/epe/qx_epe_answer.hpp"

#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds HTTP answers, random and fixed, to read_straight and reads each one it accepts again with
// M_http_simple_read, so that the two results can be compared field by field. The comparison runs
// one way: a refused answer is not checked against the HTTP reader and only leaves the count of
// accepted ones lower. The random test needs that count to pass a quarter of its runs, since a
// reader that refused everything would otherwise succeed. The fixed test pins the refusals
// instead, then one plain answer that has to be taken.
struct reference {
    M_http_error_t res  = M_HTTP_ERROR_MOREDATA;
    uint32_t       code = 0;
    std::string    reason, ctype, body;
    bool           has_ctype = false;
    bool           close     = false;
    size_t         used      = 0;
};

reference read_reference(const std::string &in)
{
    reference             r;
    M_http_simple_read_t *m = nullptr;
    // The body is asked for undecoded, so it can be compared byte for byte with the one the
    // straight reader reports.
    r.res = M_http_simple_read(&m, reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                               M_HTTP_SIMPLE_READ_LEN_REQUIRED | M_HTTP_SIMPLE_READ_NODECODE_BODY, &r.used);
    // Without a reader object nothing more can be asked; res and used keep what the call left in
    // them, the rest its defaults.
    if (m == nullptr)
        return r;
    r.code       = M_http_simple_read_status_code(m);
    r.reason     = M_str_safe(M_http_simple_read_reason_phrase(m));
    // M_str_safe turns a missing type into an empty string, so whether there was one has to be
    // recorded apart.
    r.has_ctype  = M_http_simple_read_content_type(m) != nullptr;
    r.ctype      = M_str_safe(M_http_simple_read_content_type(m));
    char *conn   = M_http_simple_read_header(m, "Connection");
    // A prefix match in any case: "Close", "close, keep-alive" and even "closed" all count as
    // close, and the straight reader has to agree.
    r.close      = M_str_caseeq_start(conn, "close");
    M_free(conn);
    size_t      len = 0;
    const auto *b   = M_http_simple_read_body(m, &len);
    // Copied by length because the body may hold NUL bytes, and before the destroy because the
    // bytes belong to the reader.
    r.body.assign(reinterpret_cast<const char *>(b), len);
    M_http_simple_read_destroy(m);
    return r;
}

// Checks one answer; true when the straight reader took it.
bool same_as_reference(const std::string &in)
{
    zorvane::epe::straight_answer a{};
    bool took = zorvane::epe::read_straight(reinterpret_cast<const unsigned char *>(in.data()), in.size(), a);
    if (!took)
        return false;
    reference r = read_reference(in);
    EXPECT_TRUE(r.res == M_HTTP_ERROR_SUCCESS || r.res == M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) << in;
    EXPECT_EQ(r.code, a.status) << in;
    EXPECT_EQ(r.reason, a.reason) << in;
    // The straight answer has no flag for a missing type; an empty ctype stands for it.
    EXPECT_EQ(r.has_ctype, a.ctype[0] != '\0') << in;
    EXPECT_EQ(r.ctype, a.ctype) << in;
    EXPECT_EQ(r.close, a.close) << in;
    // Both readers must stop at the same byte, also when another answer follows the body.
    EXPECT_EQ(r.used, a.used) << in;
    EXPECT_EQ(r.body, std::string(reinterpret_cast<const char *>(a.body), a.body_len)) << in;
    return true;
}

} // namespace

TEST(EpeAnswer, StraightReadingMatchesTheHttpReader)
{
    // The fixed seed repeats the same answers on each run of a build. An added or removed draw
    // changes all the answers after it.
    std::mt19937 rng(7306);
    auto         pick = [&](const std::vector<std::string> &v) { return v[rng() % v.size()]; };
    // The order inside these lists counts: plain answers draw only from the first 5 starts, 7
    // names, 2 gaps and 14 values. Odd entries go after those; a new plain one needs the number
    // passed to from raised as well.
    const std::vector<std::string> starts = {
        "HTTP/1.1 200 OK",  "HTTP/1.1 404 Not Found", "HTTP/1.1 408 Request Timeout", "HTTP/1.1 500 x",
        "HTTP/1.1 403 Forbidden", "HTTP/1.0 200 OK", "HTTP/1.1 204 No Content", "HTTP/1.1 304 N", "HTTP/1.1 100 C",
        "HTTP/1.1 200 ", "HTTP/1.1 200",  "HTTP/1.1 200  OK", "HTTP/1.1 2000 OK", "HTTP/1.1 20x OK", "HTTP/1.1 999 Z",
        "HTTP/1.1 200 O\tK", "HTTP/2 200 OK", "http/1.1 200 OK", "HTTP/1.1 200 OK "};
    const std::vector<std::string> names = {"Content-Type", "content-type", "Connection", "CONNECTION", "Date",
                                            "Server", "X-List", "Transfer-Encoding", "Host", "Set-Cookie",
                                            "Cache-Control", "X_Under", "Content-Length"};
    const std::vector<std::string> values = {
        "text/plain", "text/xml", "application/json", "Text/XML", "text/plain; charset=utf-8",
        "multipart/form-data; boundary=b", "application/boundary", "close", "Close", "closed", "keep-alive",
        "close, keep-alive", "Keep-Alive", "Tue, 15 Dec 2026 10:00:00 GMT", "a,,b", "a, b", ",a", "a,", "chunked",
        "10.0.0.7:80", "k=v; Path=/", "no-cache", "", " ", "x ", "\"q\"", "a\tb", "identity",
        "application/x-www-form-urlencoded", "text/plain,text/xml"};
    const std::vector<std::string> gaps = {" ", "", "  ", "\t", " \t"};
    size_t took = 0;
    size_t runs = 6000;
    for (size_t run = 0; run < runs; run++) {
        // The body is 0 to 39 bytes of any value, so NUL, CR and LF turn up in it too.
        std::string body(rng() % 40, 'b');
        for (auto &c : body)
            c = static_cast<char>(rng() % 256);
        // Half the answers are plain ones, the rest anything.
        const bool  plain = rng() % 2 == 0;
        auto        from  = [&](const std::vector<std::string> &v, size_t plain_n) {
            return plain ? v[rng() % plain_n] : pick(v);
        };
        std::string in  = from(starts, 5) + "\r\n";
        size_t      n   = rng() % 6;
        bool        len = plain || rng() % 5 != 0;
        // The length header takes one of the n + 1 places around the n other headers. Without one,
        // at is n + 1, which the loop never reaches.
        size_t      at  = len ? rng() % (n + 1) : n + 1;
        for (size_t i = 0; i <= n; i++) {
            if (i == at) {
                std::string v = std::to_string(body.size());
                // Plain answers take 11, the default, and keep the true length. For a body of 7
                // bytes the cases give 07, 7x, nothing, 12, 3 and 123456789.
                switch (plain ? 11 : rng() % 12) {
                    case 0: v = "0" + v; break;
                    case 1: v += "x"; break;
                    case 2: v = ""; break;
                    case 3: v = std::to_string(body.size() + 5); break; // more to come
                    case 4: v = std::to_string(body.size() / 2); break; // bytes left over
                    case 5: v = "123456789"; break;
                    default: break;
                }
                in += (rng() % 2 ? "Content-Length:" : "content-length:") + pick(gaps) + v + "\r\n";
                if (!plain && rng() % 20 == 0)
                    in += "Content-Length: " + v + "\r\n";
            }
            if (i < n)
                in += from(names, 7) + (!plain && rng() % 15 == 0 ? " :" : ":") + from(gaps, 2) +
                      from(values, 14) + (!plain && rng() % 15 == 0 ? "\n" : "\r\n");
        }
        in += "\r\n" + body;
        if (rng() % 4 == 0)
            in += "HTTP/1.1 200 OK\r\n";
        // Cuts off at least one byte, since the new size is below the old one; it can cut inside
        // the headers as well as the body.
        if (!plain && rng() % 10 == 0)
            in.resize(rng() % in.size());
        if (same_as_reference(in))
            took++;
        // One differing answer is enough; the runs after it would only bury it in output.
        if (::testing::Test::HasFailure())
            break;
    }
    // Most plain answers are read straight.
    EXPECT_GT(took, runs / 4);
}

TEST(EpeAnswer, LeftToTheHttpReader)
{
    // Each differs from a plain answer in one way the straight reader does
    // not take.
    const char *cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na",                            // not all here
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",                       // no length
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",        // twice
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\na",
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 1\r\n\r\na",
        "HTTP/1.1 200 OK\r\nConnection: close, x\r\nContent-Length: 1\r\n\r\na",
        "HTTP/1.1 200 OK\r\nX-A: a,,b\r\nContent-Length: 1\r\n\r\na",
        "HTTP/1.1 200 OK\nContent-Length: 1\r\n\r\na",
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\na",
    };
    // None of the cases holds a NUL byte, so strlen gives the whole length.
    for (const char *c : cases) {
        zorvane::epe::straight_answer a{};
        EXPECT_FALSE(zorvane::epe::read_straight(reinterpret_cast<const unsigned char *>(c), std::strlen(c), a)) << c;
    }
    // The body is "a=1"; the 8 bytes after it belong to a next answer and must not be counted as
    // used.
    const std::string plain = "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Type: text/plain\r\n"
                              "Connection: Close\r\nContent-Length: 3\r\n\r\na=1HTTP/1.1";
    EXPECT_TRUE(same_as_reference(plain));
}
