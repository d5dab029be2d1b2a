/*
 * Checks a callback-driven HTTP reader by feeding it raw messages and comparing the result code
 * with the list of event strings that a recorder writes down. Most tests are tables run through
 * feed, which takes a slice size, 0 meaning one read of the whole message, and gives back result,
 * events and bytes used. Many messages run again in small pieces, because the outcome must not
 * depend on where the input is cut. feed_split does this with a single cut at a chosen byte. Event
 * strings are compared exactly, so their format is part of the expected lists.
 */
#include <gtest/gtest.h>

#include <quarnix/formats/m_http.h>

#include "quarnix/formats/http/http_recorder.hpp"

#include <string>
#include <vector>

using http_test::feed;
using http_test::feed_result;

namespace {

// Builds the expected list as std::string values, so that comparing it with the recorded events
// compares text and not pointer addresses. An entry must not be null, since std::string cannot be
// built from a null pointer.
std::vector<std::string> ev(std::initializer_list<const char *> l)
{
    return std::vector<std::string>(l.begin(), l.end());
}

// A body with a preamble, two parts and an epilogue. Part a holds a CR LF followed by two dashes
// and other text, which looks like the start of a delimiter but must stay data. Part b has no data
// at all.
std::string multipart_body()
{
    // In part b the first empty line ends the part headers, and the CR LF after it belongs to the
    // closing delimiter. That leaves zero data bytes, so the Multipart test expects part_done(1)
    // with no part(1) event before it.
    return "preamble text\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"a\"\r\n"
           "\r\n"
           "value a\r\n--not the boundary\r\n"
           "--XyZ\r\n"
           "Content-Disposition: form-data; name=\"b\"\r\n"
           "Content-Type: text/plain\r\n"
           "\r\n"
           "\r\n"
           "--XyZ--\r\n"
           "epilogue";
}

std::string multipart_request()
{
    // The body is built first because its size goes into Content-Length. Taking the number from
    // size() keeps the request consistent when the body text is edited.
    std::string body = multipart_body();
    return "POST /upload HTTP/1.1\r\n"
           "Content-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// Every message gives the same callbacks and result whole, byte by byte and
// in 4 KB slices.
TEST(HttpReader, SameCallbacksForAnySlicing)
{
    // 10000 bytes is more than two 4096-byte slices, so the 4 KB run cuts inside the body. The
    // chunked message below announces the same string as hex 2710: 2*4096 + 7*256 + 1*16 = 10000.
    std::string big(10000, 'x');
    // The five messages cover no body, a body with a length, chunks with extensions and a trailer,
    // a multipart request, and a multipart response without a length. The last one has no
    // announced end, so its result may be the "more possible" success.
    std::vector<std::string> messages = {
        "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nAccept: a, b;q=0.5\r\n\r\n",
        "POST /p HTTP/1.0\r\nContent-Length: 10000\r\n\r\n" + big,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1a;ext=1;flag\r\nabcdefghijklmnopqrstuvwxyz\r\n" + std::string("2710\r\n") + big +
            "\r\n0\r\nX-Sum: 1, 2\r\n\r\n",
        multipart_request(),
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/form-data; boundary=\"q\"\r\n\r\n--q\r\n\r\nd\r\n--q--\r\ntail",
    };
    for (const auto &msg : messages) {
        feed_result whole = feed(msg, 0);
        // The single read is the reference for the sliced runs, so it has to be a success first;
        // otherwise two equal failures would pass as agreement. The comparison relies on the
        // success codes standing at the low end of the enum, up to
        // M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE.
        ASSERT_LE(whole.res, M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) << msg.substr(0, 60);
        // Slices of 1 put a cut between any two bytes, CR and LF included. Slices of 7 cut at 7,
        // 14, 21 and so on, which moves the cuts to other places in the lines than 4096 does.
        for (size_t slice : {size_t{1}, size_t{4096}, size_t{7}}) {
            feed_result part = feed(msg, slice);
            EXPECT_EQ(part.res, whole.res) << msg.substr(0, 60) << " slice " << slice;
            // Equal lists mean that body data must appear as one event however many pieces it
            // arrived in: a 10000-byte body read byte by byte still has to match the single read.
            EXPECT_EQ(part.events, whole.events) << msg.substr(0, 60) << " slice " << slice;
            EXPECT_EQ(part.used, msg.size());
        }
    }
}

TEST(HttpReader, RequestWithHeaders)
{
    // The input starts with two empty lines, which must be skipped without an event. Accept is a
    // list and is split at its comma, while the commas inside Date and Set-Cookie belong to the
    // value and must not split it.
    feed_result r = feed("\r\n\r\nGET /a%20b?x=1 HTTP/1.1\r\nHost: h:8080\r\nAccept: a, b;q=0.5\r\n"
                         "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nSet-Cookie: a=1; Expires=Wed, 21 Oct 2015\r\n"
                         "X-Empty:\r\n\r\n",
                         0);
    EXPECT_EQ(r.res, M_HTTP_ERROR_SUCCESS);
    // A header gives one header_full event with the value as sent, then one header event per list
    // piece, so Accept gives three events here. X-Empty has no value and still gives both. The 1
    // after header_done stands for a message without a body.
    EXPECT_EQ(r.events, ev({"start 1 2 2 /a%20b?x=1 0 <null>", "header_full Host: h:8080", "header Host: h:8080",
                            "header_full Accept: a, b;q=0.5", "header Accept: a", "header Accept: b;q=0.5",
                            "header_full Date: Sun, 06 Nov 1994 08:49:37 GMT",
                            "header Date: Sun, 06 Nov 1994 08:49:37 GMT",
                            "header_full Set-Cookie: a=1; Expires=Wed, 21 Oct 2015",
                            "header Set-Cookie: a=1; Expires=Wed, 21 Oct 2015", "header_full X-Empty: ",
                            "header X-Empty: ", "header_done 1"}));
}

// Fixes how the reader decides where a body ends. The number after header_done shows the choice: 1
// for no body, 2 for a plain body, 3 for chunked; the Multipart test adds 4. The index -1 in body
// events marks data that belongs to no chunk or part.
TEST(HttpReader, BodyFraming)
{
    struct tc {
        const char    *name;
        std::string    msg;
        M_http_error_t res;
        std::vector<std::string> tail; /* events after the last header */
    };
    // Chunked coding wins over Content-Length in either order: after it even the value "zz" is not
    // parsed. A POST without a length gets header_done 2 and body_done at once, whereas a response
    // without one keeps reading, since only the close of the connection ends it. 204 and 304 have
    // no body whatever the headers say.
    const tc cases[] = {
        {"POST without length: empty body at once", "POST / HTTP/1.1\r\n\r\n", M_HTTP_ERROR_SUCCESS,
         ev({"header_done 2", "body_done"})},
        {"response without length reads until close", "HTTP/1.1 200 OK\r\n\r\nabc", M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE,
         ev({"header_done 2", "body(-1)=abc"})},
        {"length 5 with 3 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", M_HTTP_ERROR_MOREDATA,
         ev({"header Content-Length: 5", "header_done 2", "body(-1)=abc"})},
        {"length 0 is no body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", M_HTTP_ERROR_SUCCESS,
         ev({"header Content-Length: 0", "header_done 1"})},
        {"length with trailing text", "HTTP/1.1 200 OK\r\nContent-Length: 2xx\r\n\r\nab", M_HTTP_ERROR_SUCCESS,
         ev({"header Content-Length: 2xx", "header_done 2", "body(-1)=ab", "body_done"})},
        {"chunked after length forgets it",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
         M_HTTP_ERROR_SUCCESS,
         ev({"header Transfer-Encoding: chunked", "header_done 3", "chunk(0)=a", "chunk_done(0)", "chunks_finished",
             "trailer_done"})},
        {"length after chunked is ignored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: zz\r\n\r\n0\r\n\r\n",
         M_HTTP_ERROR_SUCCESS, ev({"header Content-Length: zz", "header_done 3", "chunks_finished", "trailer_done"})},
        {"HEAD-less 204 has no body though a length is given",
         "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", M_HTTP_ERROR_SUCCESS,
         ev({"header Content-Length: 10", "header_done 1"})},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", M_HTTP_ERROR_SUCCESS, ev({"header_done 1"})},
        {"pipelined bytes stay unused", "GET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n", M_HTTP_ERROR_SUCCESS,
         ev({"header_done 1"})},
    };
    for (const auto &c : cases) {
        feed_result r = feed(c.msg, 0);
        EXPECT_EQ(r.res, c.res) << c.name;
        // The tail is cut from the end of the list below, so a shorter list would put the iterator
        // before begin(). The assertion stops the test before that can happen.
        ASSERT_GE(r.events.size(), c.tail.size()) << c.name;
        // Only the last events are compared, which leaves the start line and earlier headers out
        // of the table. With a tail of 2 and 5 recorded events, events 3 and 4 counted from 0 are
        // checked. The cast gives the signed offset that iterator arithmetic expects.
        std::vector<std::string> tail(r.events.end() - static_cast<long>(c.tail.size()), r.events.end());
        EXPECT_EQ(tail, c.tail) << c.name;
    }
    /* The pipelined request is left for the next reader. */
    EXPECT_EQ(feed("GET / HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n", 0).used, 18u);
}

// An answer to HEAD may carry the length of a body that is not sent. The reader cannot tell this
// from the bytes, so the caller has to say it with a flag.
TEST(HttpReader, ResponseToHeadHasNoBody)
{
    std::string msg = "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n";
    feed_result head = feed(msg, 0, M_HTTP_READER_HEAD_RESPONSE);
    EXPECT_EQ(head.res, M_HTTP_ERROR_SUCCESS);
    EXPECT_EQ(head.events.back(), "header_done 1");
    // The same bytes without the flag: the reader waits for 1234 bytes that are missing and asks
    // for more data.
    EXPECT_EQ(feed(msg, 0).res, M_HTTP_ERROR_MOREDATA);
}

// The start event lists message type (1 request, 2 response), version (1 for HTTP/1.0, 2 for
// HTTP/1.1), method number, URI, status code and reason. Fields that the other message type owns
// come out as 0 or <null>.
TEST(HttpReader, StartLines)
{
    // An empty reason phrase after the last space is reported as <null>. The next line shows that
    // two spaces inside a reason are kept, and the one after it that a method in lower case is
    // accepted and "*" is a valid target for OPTIONS.
    EXPECT_EQ(feed("HTTP/1.1 200 \r\n\r\n", 0).events.front(), "start 2 2 0 <null> 200 <null>");
    EXPECT_EQ(feed("HTTP/1.0 404 Not  Found\r\n\r\n", 0).events.front(), "start 2 1 0 <null> 404 Not  Found");
    EXPECT_EQ(feed("options * HTTP/1.1\r\n\r\n", 0).events.front(), "start 1 2 1 * 0 <null>");
    // With the skip flag the input begins directly at the headers, so the first event is a header
    // and no start event is made.
    EXPECT_EQ(feed("Host: h\r\nX: 1\r\n\r\n", 0, M_HTTP_READER_SKIP_START).events.front(), "header_full Host: h");
}

TEST(HttpReader, Errors)
{
    // "X: " takes 3 bytes, so 8189 letters bring the header line to exactly 8192, the largest
    // total that passes. The request line and the CR LF are not part of this count.
    std::string h8192 = "GET / HTTP/1.1\r\nX: " + std::string(8192 - 3, 'a') + "\r\n\r\n";
    std::string h8193 = "GET / HTTP/1.1\r\nX: " + std::string(8192 - 2, 'a') + "\r\n\r\n";
    // Lines of 4096 and 4097 bytes, each well below the limit, add up to 8193. The limit is
    // therefore on the sum of the header lines and not on a single line.
    std::string two_lines_8193 = "GET / HTTP/1.1\r\nX: " + std::string(4096 - 3, 'a') + "\r\nY: " +
                                 std::string(4097 - 3, 'b') + "\r\n\r\n";
    // 70 bytes is the longest boundary accepted; 71 is reported as if there were no boundary.
    std::string b70(70, 'b');
    std::string b71(71, 'b');
    struct tc {
        const char    *name;
        std::string    msg;
        M_http_error_t res;
    };
    // Near neighbours get different codes and must stay apart. A chunk line that does not begin
    // with a hex digit is malformed, while "1g" begins well and is a bad length. "Content-Length:
    // 1, 1" counts as a duplicate because the list is split into two values. The endless lines
    // have no CR LF, so the limit must act before a line is complete. The NUL case passes an
    // explicit length, since a plain literal would stop at the NUL.
    const tc cases[] = {
        {"header bytes 8192", h8192, M_HTTP_ERROR_SUCCESS},
        {"header bytes 8193", h8193, M_HTTP_ERROR_HEADER_LENGTH},
        {"header lines totalling 8193", two_lines_8193, M_HTTP_ERROR_HEADER_LENGTH},
        {"endless header line", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), M_HTTP_ERROR_HEADER_LENGTH},
        {"start line 6145", "GET /" + std::string(6145, 'a') + " HTTP/1.1\r\n\r\n", M_HTTP_ERROR_STARTLINE_LENGTH},
        {"endless start line", "GET /" + std::string(7000, 'a'), M_HTTP_ERROR_STARTLINE_LENGTH},
        {"space before colon", "GET / HTTP/1.1\r\nName : v\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"no colon", "GET / HTTP/1.1\r\nName v\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"empty list piece", "GET / HTTP/1.1\r\nAccept: a,,b\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"NUL in header", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 25), M_HTTP_ERROR_HEADER_INVALID},
        {"folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", M_HTTP_ERROR_HEADER_FOLD},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na",
         M_HTTP_ERROR_HEADER_DUPLICATE},
        {"length list", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\na", M_HTTP_ERROR_HEADER_DUPLICATE},
        {"two chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         M_HTTP_ERROR_HEADER_DUPLICATE},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", M_HTTP_ERROR_CONTENT_LENGTH_MALFORMED},
        {"length overflow", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
         M_HTTP_ERROR_CONTENT_LENGTH_MALFORMED},
        {"two words", "GET /\r\n\r\n", M_HTTP_ERROR_STARTLINE_MALFORMED},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", M_HTTP_ERROR_STARTLINE_MALFORMED},
        {"response version", "HTTP/2.0 200 OK\r\n\r\n", M_HTTP_ERROR_UNKNOWN_VERSION},
        {"request version", "GET / HTTP/1.2\r\n\r\n", M_HTTP_ERROR_UNKNOWN_VERSION},
        {"not http", "GET / FTP/1.1\r\n\r\n", M_HTTP_ERROR_NOT_HTTP},
        {"method", "FETCH / HTTP/1.1\r\n\r\n", M_HTTP_ERROR_REQUEST_METHOD},
        {"uri", "GET nopath HTTP/1.1\r\n\r\n", M_HTTP_ERROR_URI},
        {"asterisk outside OPTIONS", "GET * HTTP/1.1\r\n\r\n", M_HTTP_ERROR_URI},
        {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", M_HTTP_ERROR_URI},
        {"chunk no digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;a\r\n",
         M_HTTP_ERROR_CHUNK_MALFORMED},
        {"chunk negative", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
         M_HTTP_ERROR_CHUNK_MALFORMED},
        {"chunk not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1g\r\n", M_HTTP_ERROR_CHUNK_LENGTH},
        {"chunk too big", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n",
         M_HTTP_ERROR_CHUNK_LENGTH},
        {"chunk extension two =", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a=b=c\r\n",
         M_HTTP_ERROR_CHUNK_EXTENSION},
        {"chunk extension no name", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;=c\r\n",
         M_HTTP_ERROR_CHUNK_EXTENSION},
        {"chunk data not ended", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n",
         M_HTTP_ERROR_CHUNK_DATA_MALFORMED},
        {"chunk line 6145", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(6143, 'e') +
                                "\r\n",
         M_HTTP_ERROR_CHUNK_STARTLINE_LENGTH},
        {"boundary 70", "HTTP/1.1 200 OK\r\nContent-Type: multipart/form-data; boundary=" + b70 +
                            "\r\nContent-Length: 0\r\n\r\n",
         M_HTTP_ERROR_SUCCESS},
        {"boundary 71", "HTTP/1.1 200 OK\r\nContent-Type: multipart/form-data; boundary=" + b71 + "\r\n\r\n",
         M_HTTP_ERROR_MULTIPART_NOBOUNDARY},
        {"boundary empty", "HTTP/1.1 200 OK\r\nContent-Type: multipart/form-data; boundary=\r\n\r\n",
         M_HTTP_ERROR_MULTIPART_NOBOUNDARY},
        {"multipart without boundary", "HTTP/1.1 200 OK\r\nContent-Type: multipart/form-data\r\n\r\n",
         M_HTTP_ERROR_MULTIPART_NOBOUNDARY},
        {"multipart request without length",
         "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n", M_HTTP_ERROR_MULTIPART_INVALID},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(feed(c.msg, 0).res, c.res) << c.name;
        // Byte by byte, the reader meets an error with nothing after the bad byte in hand, and
        // must still choose the same code as with the whole message.
        EXPECT_EQ(feed(c.msg, 1).res, c.res) << c.name << " byte by byte";
    }
}

TEST(HttpReader, Chunked)
{
    // Chunk sizes are hex, so 1a announces the 26 letters. In the second chunk the spaces around
    // ";" and "=" must be dropped, and the extension a has no "=", which is reported as <null> and
    // not as an empty value.
    feed_result r = feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "1a;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                         "2 ; a ; b = c\r\nxy\r\n"
                         "0\r\nX-Trailer: 1, 2\r\n\r\n",
                         0);
    EXPECT_EQ(r.res, M_HTTP_ERROR_SUCCESS);
    // The first 4 events are the start line, the two events for Transfer-Encoding and header_done.
    std::vector<std::string> tail(r.events.begin() + 4, r.events.end());
    EXPECT_EQ(tail, ev({"chunk_ext(0) name=v", "chunk_ext_done(0)", "chunk(0)=abcdefghijklmnopqrstuvwxyz",
                        "chunk_done(0)", "chunk_ext(1) a=<null>", "chunk_ext(1) b=c", "chunk_ext_done(1)",
                        "chunk(1)=xy", "chunk_done(1)", "chunks_finished", "trailer_full X-Trailer: 1, 2",
                        "trailer X-Trailer: 1", "trailer X-Trailer: 2", "trailer_done"}));
}

TEST(HttpReader, Multipart)
{
    feed_result r = feed(multipart_request(), 0);
    EXPECT_EQ(r.res, M_HTTP_ERROR_SUCCESS);
    // Skips 5 events: the start line and two for each of the two headers. header_done stays in the
    // comparison because its number 4 shows that multipart framing was chosen.
    std::vector<std::string> tail(r.events.begin() + 5, r.events.end());
    // The CR LF before a delimiter belongs to the delimiter, so the preamble and part a end
    // without one. The CR LF inside part a remains, since the text after it does not match the
    // boundary.
    EXPECT_EQ(tail, ev({"header_done 4", "preamble(-1)=preamble text", "preamble_done",
                        "part_header_full(0) Content-Disposition: form-data; name=\"a\"",
                        "part_header(0) Content-Disposition: form-data; name=\"a\"", "part_header_done(0)",
                        "part(0)=value a\r\n--not the boundary", "part_done(0)",
                        "part_header_full(1) Content-Disposition: form-data; name=\"b\"",
                        "part_header(1) Content-Disposition: form-data; name=\"b\"",
                        "part_header_full(1) Content-Type: text/plain", "part_header(1) Content-Type: text/plain",
                        "part_header_done(1)", "part_done(1)", "parts_finished", "epilogue(-1)=epilogue",
                        "epilogue_done"}));
}

TEST(HttpReader, MultipartErrors)
{
    // Wraps a body in a request with boundary b and the right length, for example 9 for "just
    // text". The length is needed because a multipart request without one is refused before its
    // body is looked at.
    auto req = [](const std::string &body) {
        return "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct tc {
        const char    *name;
        std::string    body;
        M_http_error_t res;
    };
    // A delimiter counts at the very start of the body or after CR LF, which is why "x--b" and
    // "d--b--" fail. The closing delimiter may end the body, as in the first case, but whatever
    // follows it has to begin with CR LF, so "--b--xx" fails.
    const tc cases[] = {
        {"delimiter at start, no preamble", "--b\r\n\r\nx\r\n--b--", M_HTTP_ERROR_SUCCESS},
        {"no delimiter at all", "just text", M_HTTP_ERROR_MULTIPART_MISSING},
        {"no closing delimiter", "--b\r\n\r\ndata", M_HTTP_ERROR_MULTIPART_MISSING_DATA},
        {"closing right after the preamble", "pre\r\n--b--\r\n", M_HTTP_ERROR_MULTIPART_MISSING_DATA},
        {"lone byte before delimiter", "x--b\r\n\r\nd\r\n--b--", M_HTTP_ERROR_MULTIPART_INVALID},
        {"delimiter not followed by CR LF", "--bX\r\n\r\nd\r\n--b--", M_HTTP_ERROR_MULTIPART_INVALID},
        {"data not ending in CR LF", "--b\r\n\r\nd--b--", M_HTTP_ERROR_MULTIPART_INVALID},
        {"epilogue without CR LF", "--b\r\n\r\nd\r\n--b--xx", M_HTTP_ERROR_MULTIPART_INVALID},
        {"part headers cut", "--b\r\nX: 1", M_HTTP_ERROR_MULTIPART_MISSING},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(feed(req(c.body), 0).res, c.res) << c.name;
        EXPECT_EQ(feed(req(c.body), 1).res, c.res) << c.name << " byte by byte";
    }
}

TEST(HttpReader, CallbackResultStopsAndFullCallbacksAreIgnored)
{
    // The braces set the callbacks that are not assigned below to null, so the reader must cope
    // with missing ones.
    M_http_reader_callbacks_t cbs{};
    cbs.header_full = [](const char *, const char *, void *) { return M_HTTP_ERROR_USER_FAILURE; };
    // Header A passes and Stop fails, so the read has to end with the callback's own code. The
    // lambda captures nothing, which lets it convert to the plain function pointer stored in the
    // table.
    cbs.header      = [](const char *k, const char *, void *) {
        return std::string(k) == "Stop" ? M_HTTP_ERROR_USER_FAILURE : M_HTTP_ERROR_SUCCESS;
    };
    M_http_reader_t *r   = M_http_reader_create(&cbs, 0, nullptr);
    std::string      msg = "GET / HTTP/1.1\r\nA: 1\r\nStop: 1\r\n\r\n";
    auto             data = reinterpret_cast<const unsigned char *>(msg.data());
    EXPECT_EQ(M_http_reader_read(r, data, msg.size(), nullptr), M_HTTP_ERROR_USER_FAILURE);
    /* A failed reader stays failed. */
    EXPECT_EQ(M_http_reader_read(r, data, msg.size(), nullptr), M_HTTP_ERROR_USER_FAILURE);
    M_http_reader_destroy(r);

    // Neither a callback table nor a user pointer is needed to create a reader; it then only
    // checks and measures the message.
    r    = M_http_reader_create(nullptr, 0, nullptr);
    msg  = "GET / HTTP/1.1\r\n\r\n";
    // Assigning to msg may move its characters, so the pointer has to be taken again.
    data = reinterpret_cast<const unsigned char *>(msg.data());
    // No bytes, no data pointer and no reader are misuse. The first two must leave the reader
    // usable, because the same reader completes a message just below.
    EXPECT_EQ(M_http_reader_read(r, data, 0, nullptr), M_HTTP_ERROR_INVALIDUSE);
    EXPECT_EQ(M_http_reader_read(r, nullptr, 3, nullptr), M_HTTP_ERROR_INVALIDUSE);
    EXPECT_EQ(M_http_reader_read(nullptr, data, 3, nullptr), M_HTTP_ERROR_INVALIDUSE);
    // 99 differs from both expected counts, 18 and 0, so a reader that left the variable alone
    // would be noticed.
    size_t used = 99;
    EXPECT_EQ(M_http_reader_read(r, data, msg.size(), &used), M_HTTP_ERROR_SUCCESS);
    EXPECT_EQ(used, msg.size());
    /* Done: later reads use nothing. */
    EXPECT_EQ(M_http_reader_read(r, data, msg.size(), &used), M_HTTP_ERROR_SUCCESS);
    EXPECT_EQ(used, 0u);
    M_http_reader_destroy(r);
}

namespace {

// msg offered in two reads, the first ending before byte k; unused bytes are
// offered again with the rest.
feed_result feed_split(const std::string &msg, size_t k)
{
    // The recorder is handed to the reader by address and so must live until the reader is
    // destroyed.
    http_test::recorder       rec;
    M_http_reader_callbacks_t cbs  = http_test::recorder::callbacks();
    M_http_reader_t          *r    = M_http_reader_create(&cbs, 0, &rec);
    std::string               head = msg.substr(0, k);
    size_t                    got  = 0;
    M_http_error_t res = M_http_reader_read(r, reinterpret_cast<const unsigned char *>(head.data()), head.size(), &got);
    size_t used        = got;
    // Only these two results ask for further input. After an error or a complete message the first
    // answer stands, and a second read would hide it.
    if (res == M_HTTP_ERROR_MOREDATA || res == M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) {
        // The rest starts at got and not at k. If the cut is at 10 and the reader used 4 bytes,
        // bytes 4 to 9 are offered again together with the new ones.
        std::string rest = msg.substr(got);
        res = M_http_reader_read(r, reinterpret_cast<const unsigned char *>(rest.data()), rest.size(), &got);
        used += got;
    }
    M_http_reader_destroy(r);
    return {res, rec.events, used};
}

} // namespace

// A CR or LF that does not belong to a CR LF line end is never part of a
// header or trailer line, a chunk line or the start line (RFC 9110 5.5,
// RFC 9112 2.2): the message fails with the element's error wherever the
// bytes are split, and nothing after the bad line reaches the callbacks.
TEST(HttpReader, BareCrOrLfEndsTheMessageAtOnce)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string mp_head = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: ";
    // Adds the body length to the header text above, which stops right after "Content-Length: ".
    // The part header under test is followed by one data byte, so a reader that let it through
    // would go on to report part data.
    auto multipart = [&](const std::string &part_header) {
        std::string body = "--b\r\n" + part_header + "\r\n\r\nd\r\n--b--";
        return mp_head + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct tc {
        const char    *name;
        std::string    msg;
        M_http_error_t res;
    };
    // The code names the element that holds the stray byte: start line, chunk size, chunk
    // extension or header. Trailers and part headers use the header codes. A space or tab after
    // the line feed turns the header error into the fold error, so the reader cannot settle on a
    // code for a bare LF in a header before it sees the next byte.
    const tc cases[] = {
        // The smuggling shape: one header line hiding a second header, whose
        // body would be read as the next message.
        {"LF in a value", "POST / HTTP/1.1\r\nX-A: a\nContent-Length: 5\r\n\r\nhello", M_HTTP_ERROR_HEADER_INVALID},
        {"CR in a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"CR ending a value", "GET / HTTP/1.1\r\nX-A: a\r\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"LF ending a value", "GET / HTTP/1.1\r\nX-A: a\n\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"LF in a name", "GET / HTTP/1.1\r\nX\n-A: a\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"line starting with LF", "GET / HTTP/1.1\r\nX: a\r\n\nY: b\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"obs-fold after LF", "GET / HTTP/1.1\r\nX-A: a\n b\r\n\r\n", M_HTTP_ERROR_HEADER_FOLD},
        {"obs-fold after LF, tab", "GET / HTTP/1.1\r\nX-A: a\n\tb\r\n\r\n", M_HTTP_ERROR_HEADER_FOLD},
        {"obs-fold with tab", "GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n", M_HTTP_ERROR_HEADER_FOLD},
        {"LF in a trailer", chunked + "0\r\nT: a\nContent-Length: 5\r\n\r\n", M_HTTP_ERROR_HEADER_INVALID},
        {"CR in a part header", multipart("Content-Disposition: form-data;\r name=a"), M_HTTP_ERROR_HEADER_INVALID},
        {"LF in a chunk extension", chunked + "1;a=b\nc\r\nx\r\n0\r\n\r\n", M_HTTP_ERROR_CHUNK_EXTENSION},
        {"CR ending a chunk extension", chunked + "1;a\r\r\nx\r\n0\r\n\r\n", M_HTTP_ERROR_CHUNK_EXTENSION},
        {"LF after a chunk size", chunked + "1\n\r\nx\r\n0\r\n\r\n", M_HTTP_ERROR_CHUNK_LENGTH},
        {"LF in a reason phrase", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", M_HTTP_ERROR_STARTLINE_MALFORMED},
        {"CR in a request line", "GET /\r HTTP/1.1\r\n\r\n", M_HTTP_ERROR_STARTLINE_MALFORMED},
        // Lines ended by an LF alone, or holding a CR alone, are refused by
        // the byte that shows it: no CR LF has to follow (these messages
        // end there, as a peer that never sends CR LF leaves them).
        {"LF alone ending every line", "POST / HTTP/1.1\nHost: x\nContent-Length: 2\n\n{}",
         M_HTTP_ERROR_STARTLINE_MALFORMED},
        {"LF alone ending the headers", "GET / HTTP/1.1\r\nHost: x\nAccept: */*\n\n", M_HTTP_ERROR_HEADER_INVALID},
        {"LF alone as the blank line", "GET / HTTP/1.1\r\nHost: x\r\n\n", M_HTTP_ERROR_HEADER_INVALID},
        {"CR alone in a value, nothing after", "GET / HTTP/1.1\r\nX: a\rb", M_HTTP_ERROR_HEADER_INVALID},
        {"CR alone in a request line, nothing after", "GET /\r HTTP/1.1", M_HTTP_ERROR_STARTLINE_MALFORMED},
        {"LF alone after a chunk size, nothing after", chunked + "1\nx", M_HTTP_ERROR_CHUNK_LENGTH},
        {"LF alone in a trailer, nothing after", chunked + "0\r\nT: a\n\n", M_HTTP_ERROR_HEADER_INVALID},
        // Still fine: tabs and bytes above 0x7F in values, CR LF everywhere.
        {"tab and obs-text", "HTTP/1.1 200 OK\r\nX: a\tb \xE9\r\nContent-Length: 1\r\n\r\nz", M_HTTP_ERROR_SUCCESS},
        {"clean chunked", chunked + "1;a=b\r\nx\r\n0\r\nT: 1\r\n\r\n", M_HTTP_ERROR_SUCCESS},
    };
    for (const auto &c : cases) {
        feed_result whole = feed(c.msg, 0);
        EXPECT_EQ(whole.res, c.res) << c.name;
        for (const auto &e : whole.events) {
            if (c.res != M_HTTP_ERROR_SUCCESS) {
                // rfind with position 0 can only match at the start, so these are prefix tests.
                // The bracket in "chunk(" limits it to chunk data and lets events such as
                // chunk_ext pass.
                EXPECT_TRUE(e.rfind("body", 0) != 0 && e.rfind("chunk(", 0) != 0 && e.rfind("trailer_done", 0) != 0)
                    << c.name << ": " << e;
            }
        }
        // A message of n bytes is cut in n - 1 places. Starting at 1 and stopping before the size
        // keeps both reads non-empty, which matters because a read of zero bytes is answered as
        // misuse.
        for (size_t k = 1; k < c.msg.size(); k++) {
            feed_result split = feed_split(c.msg, k);
            EXPECT_EQ(split.res, whole.res) << c.name << " split at " << k;
            EXPECT_EQ(split.events, whole.events) << c.name << " split at " << k;
        }
    }

    // The simple reader gives the error and no message.
    M_http_simple_read_t *msg  = nullptr;
    std::string           smug = "POST / HTTP/1.1\r\nX-A: a\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(M_http_simple_read(&msg, reinterpret_cast<const unsigned char *>(smug.data()), smug.size(), 0, nullptr),
              M_HTTP_ERROR_HEADER_INVALID);
    EXPECT_EQ(msg, nullptr);
}
