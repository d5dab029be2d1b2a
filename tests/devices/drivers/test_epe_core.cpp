// EPE driver core: the answer reader and parser on bytes placed in a
// handle's read parser, the request and variable-set bytes, the status table
// and the text helpers, as tables of cases.
#include "devices/drivers/support_epe_lane.hpp"

#include <zorvane/tlv.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using epelane::lane;

namespace {

// Checks the EPE core functions on fixed input, mostly as tables of cases. For the reading tests
// this builds an answer whose length agrees with its body; receive then puts the bytes in the
// device's read parser, has one answer read and copies the outcome into a parsed before the
// response is cleaned. Tests that use a lane touch its device only inside stub::on_loop and
// compare afterwards, on copies. The status, text and path tests need no loop: they call the
// helpers on a bare device or driver data of their own.
std::string http(int code, const std::string &reason, const std::string &ctype, const std::string &body,
                 const std::string &extra = "")
{
    std::string h = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    // An empty ctype leaves the header out altogether, so such cases test a missing type, not an
    // empty one.
    if (!ctype.empty())
        h += "Content-Type: " + ctype + "\r\n";
    // extra goes in as it stands, so it has to bring whole header lines, each with its own CRLF.
    return h + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Holds copies, so it stays valid after the response and the result dictionary are gone. In the
// tables result 1 goes with an answer that was parsed, 4 with a failed one and 5 with one that is
// not all here yet.
struct parsed {
    int                                result = 0;
    int                                status = 0;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> tags;
    std::string                        error;
    int                                code = 0;
};

// The map sorts by key, so comparisons do not depend on the order of the dictionary; of a repeated
// key it would keep the last value.
std::map<std::string, std::string> to_map(const M_hash_dict_t *d)
{
    std::map<std::string, std::string> m;
    // A missing dictionary and an empty one look the same to the tests.
    if (d == nullptr)
        return m;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k = nullptr;
    const char         *v = nullptr;
    M_hash_dict_enumerate(d, &e);
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        m[k] = v;
    M_hash_dict_enumerate_free(e);
    return m;
}

// Places bytes in the handle's read parser and reads one answer.
parsed receive(lane &l, const std::string &bytes)
{
    parsed p;
    stub::on_loop([&] {
        QX_dev_t *dev = l.dev;
        // One lane serves all the cases of a table, so the result and the error text of the case
        // before have to be cleared first.
        dev->result   = QX_RESULT_SUCCESS;
        M_hash_dict_destroy(dev->result_dict);
        dev->result_dict = M_hash_dict_create(8, 75, 0);
        // Drops what an earlier case left unread, such as half an answer, which would otherwise
        // stand in front of these bytes.
        M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        // The last argument names what was awaited; it comes back in the error text, as in "Failed
        // to receive test answer: ...".
        QX_epe_response_t r = QX_epe_receive(dev, false, "test answer");
        p.result            = r.result;
        p.status            = r.status;
        p.values            = to_map(r.values);
        p.tags              = to_map(r.tags);
        // The text belongs to result_dict, so it is copied here on the loop. No error entry
        // becomes an empty string.
        const char *err     = M_hash_dict_get_direct(dev->result_dict, "error");
        p.error             = err != nullptr ? err : "";
        p.code              = dev->result;
        QX_epe_response_clean(&r);
    });
    return p;
}

} // namespace

// The text cases fix how lines become pairs: "b= 2 " gives b and 2 with the blanks trimmed, a last
// line without LF is dropped, and a body that has no "=" or starts with one becomes a single value
// named response. The case with NUL bytes passes its length, 16, because the literal would
// otherwise end at the first NUL: "ab \0c=1 \0x" gives ab and 1, while k is left with an empty
// value and is skipped.
TEST(EpeCore, AnswersReadAndParsed)
{
    lane l;
    ASSERT_NE(nullptr, l.dev);
    struct {
        const char                        *name;
        std::string                        bytes;
        int                                result;
        // Stays 0 until an answer is accepted by the HTTP reading: the incomplete one and the one
        // above the cap both start with 200, yet report 0. An answer whose xml or json is bad
        // keeps its 200.
        int                                status;
        // Compared as a whole, so a pair too many fails a case just as a missing one does.
        std::map<std::string, std::string> values;
        // Only the start of the error text, so that the wording of the xml, json and HTTP parsers
        // after the colon may change.
        std::string                        error;
    } cases[] = {
        {"text pairs", http(200, "OK", "text/plain", "a=1\nb= 2 \n"), 1, 200, {{"a", "1"}, {"b", "2"}}, ""},
        {"last line without LF is not taken", http(200, "OK", "text/plain", "a=1\nb=2"), 1, 200, {{"a", "1"}}, ""},
        {"leading = is one value", http(200, "OK", "text/plain", "=x\n"), 1, 200, {{"response", "=x\n"}}, ""},
        {"no = is one value", http(200, "OK", "", "hello"), 1, 200, {{"response", "hello"}}, ""},
        {"UTF-8 mark dropped", http(200, "OK", "text/plain", "\xEF\xBB\xBFk=v\n"), 1, 200, {{"k", "v"}}, ""},
        {"mark twice encoded dropped", http(200, "OK", "text/plain", "\xC3\xAF\xC2\xBB\xC2\xBFk=v\n"), 1, 200,
         {{"k", "v"}}, ""},
        {"3-byte mark kept", http(200, "OK", "text/plain", "\xEF\xBB\xBF"), 1, 200, {{"response", "\xEF\xBB\xBF"}}, ""},
        {"CRLF lines, empty keys and values skipped", http(200, "OK", "text/plain", "a=1\r\nb= \r\nc\r\n=d\n\te\t=\t5 6\t\n"),
         1, 200, {{"a", "1"}, {"e", "5 6"}}, ""},
        {"NUL ends a key or a value", http(200, "OK", "text/plain", std::string("ab \0c=1 \0x\nk=\0v\n", 16)), 1, 200,
         {{"ab", "1"}}, ""},
        {"long keys and values", http(200, "OK", "text/plain", std::string(300, 'K') + "= " + std::string(700, 'v') + " \nb=2\n"),
         1, 200, {{std::string(300, 'K'), std::string(700, 'v')}, {"b", "2"}}, ""},
        {"charset only counts as text", http(200, "OK", "charset=utf-8", "q=1\n"), 1, 200, {{"q", "1"}}, ""},
        {"json flattened, arrays skipped",
         http(200, "OK", "application/json", "{\"platform\":{\"fwVersion\":\"1\"},\"list\":[1,2],\"n\":5}"), 1, 200,
         {{"platform.fwVersion", "1"}, {"n", "5"}}, ""},
        {"json deeper than 4 levels ignored",
         http(200, "OK", "application/json",
              "{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":\"4\",\"f\":{\"g\":\"deep\"}}}}}}"),
         1, 200, {{"a.b.c.d.e", "4"}}, ""},
        {"xml ids and response",
         http(200, "OK", "text/xml",
              "<?xml version=\"1.0\"?><r><v id=\"x\">1</v><response>0</response><responseText>ok</responseText></r>"),
         1, 200, {{"x", "1"}, {"response", "0"}, {"responseText", "ok"}}, ""},
        {"404 xml parses like 200", http(404, "Not Found", "text/xml", "<response>2</response>"), 1, 404,
         {{"response", "2"}}, ""},
        {"408 accepted", http(408, "Request Timeout", "text/plain", ""), 1, 408, {}, ""},
        {"403 fails", http(403, "Forbidden", "text/plain", "no"), 4, 403, {},
         "Failed to receive test answer: http error: (403) Forbidden"},
        {"500 fails", http(500, "Internal Server Error", "", ""), 4, 500, {},
         "Failed to receive test answer: http error: (500) Internal Server Error"},
        {"bad xml", http(200, "OK", "text/xml", "<a><b></a>"), 4, 200, {}, "Failed to receive test answer: xml error: "},
        {"bad json", http(200, "OK", "application/json", "{\"a\":"), 4, 200, {},
         "Failed to receive test answer: json error: "},
        {"not HTTP", std::string("JUNK JUNK\r\n\r\n"), 4, 0, {}, "Failed to receive test answer: http error: "},
        {"incomplete", std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), 5, 0, {}, ""},
        {"length above the cap fails at once",
         std::string("HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\nabc"), 4, 0, {},
         "Failed to receive test answer: http error: Content-Length above 16777216 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parsed p = receive(l, c.bytes);
        EXPECT_EQ(c.result, p.result);
        EXPECT_EQ(c.status, p.status);
        EXPECT_EQ(c.values, p.values);
        // Position 0 means that the error starts with the expected text. An empty expectation is
        // found at 0 in any string, so the check below asks for no error at all.
        EXPECT_EQ(0u, p.error.find(c.error)) << p.error;
        if (c.error.empty()) {
            EXPECT_EQ("", p.error);
        }
    }
}

TEST(EpeCore, EmvTagsFromValues)
{
    lane   l;
    // Six ids with the same prefix, each taking its own way: hex kept as it is, text turned into
    // hex, and names or values that give no tag.
    parsed p = receive(l, http(200, "OK", "text/xml",
                               "<r><v id=\"Emv.Tag.5A\">4761739001010119</v>"
                               "<v id=\"Emv.Tag.9F02\">000000001000</v>"
                               "<v id=\"Emv.Tag.50\">VISA CREDIT</v>"
                               "<v id=\"Emv.Tag.Encrypted.57\">ABCDEF</v>"
                               "<v id=\"Emv.Tag.EQ11\">not hex</v>"
                               "<v id=\"Emv.Tag.9F03\">zz</v></r>"));
    EXPECT_EQ(1, p.result);
    // The tag is stored under its bare name, without the "Emv.Tag." in front.
    EXPECT_EQ("4761739001010119", p.tags["5A"]);
    EXPECT_EQ("000000001000", p.tags["9F02"]);
    EXPECT_EQ("5649534120435245444954", p.tags["50"]);
    // Asked with count, because reading a missing key with [] would add it to the map.
    EXPECT_EQ(0u, p.tags.count("Encrypted.57"));
    EXPECT_EQ(0u, p.tags.count("EQ11"));
    EXPECT_EQ(0u, p.tags.count("9F03"));
    // Giving no tag does not lose the value: it is still there under its full id.
    EXPECT_EQ("ABCDEF", p.values["Emv.Tag.Encrypted.57"]);
    // A refused value is named with its reason, never shown.
    std::string log = l.log();
    EXPECT_NE(std::string::npos, log.find("emv skip: Emv.Tag.9F03, because:")) << log;
    // An id that is not a tag name is passed over without a log line, unlike 9F03, whose name is a
    // tag but whose value is refused.
    EXPECT_EQ(std::string::npos, log.find("EQ11"));
    EXPECT_EQ(std::string::npos, log.find("zz"));
}

TEST(EpeCore, LogTagsMaskCardData)
{
    lane l;
    stub::on_loop([&] {
        M_hash_dict_t *t = M_tlv_create_empty();
        // Values go in as hex digits, two to a byte, and the lengths in the log count bytes.
        M_tlv_tag_insert_binary(t, "5A", "4761739001010119", nullptr, 0);
        // Starts with the same digits as 5A, so a single search of the log covers both tags.
        M_tlv_tag_insert_binary(t, "57", "4761739001010119D22122011758928889", nullptr, 0);
        M_tlv_tag_insert_binary(t, "56", "42343736", nullptr, 0);
        M_tlv_tag_insert_binary(t, "9F6B", "4761739001010119D2212", nullptr, 0);
        M_tlv_tag_insert_binary(t, "5F20", "4AC3224E322568A85A1F", nullptr, 0);
        M_tlv_tag_insert_binary(t, "9F02", "000000001000", nullptr, 0);
        QX_epe_log_tags(l.dev, QX_LOG_INFO, "tags", t);
        M_hash_dict_destroy(t);
    });
    std::string log = l.log();
    // The search covers the whole log, so a value printed on some other line would fail the test
    // too.
    for (const char *secret : {"4761739001010119", "42343736", "4AC3224E322568A85A1F"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    // The 16 digits are 8 bytes. The length stays readable while the value is replaced; the text
    // after "<HIDDEN" is left open.
    EXPECT_NE(std::string::npos, log.find("  5A (len=8): <HIDDEN")) << log;
    // An amount is no card data and has to stay readable, which shows that the masking picks its
    // tags.
    EXPECT_NE(std::string::npos, log.find("  9F02 (len=6): 000000001000")) << log;
}

TEST(EpeCore, RequestAndVariableBytes)
{
    lane l;
    std::string req, vars;
    stub::on_loop([&] {
        QX_epe_data_t *d = QX_epe_data(l.dev);
        // The handle's own headers are swapped for a known set, so that the request can be
        // compared to the last byte. The new dictionary belongs to the driver data from here on.
        M_hash_dict_destroy(d->headers);
        // Ordered keys keep the order of insertion: Host stays in front of Date, which sorting by
        // name would turn round.
        d->headers = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        M_hash_dict_insert(d->headers, "Host", "t:80");
        M_hash_dict_insert(d->headers, "Date", "Tue, 15 Dec 2026 10:00:00 GMT");
        size_t         n = 0;
        // The path already starts with /CGI-BIN/ and must come out untouched, capitals included.
        // No body still gives a Content-Length of 0, and type 0 gives text/plain.
        unsigned char *b = QX_epe_build_request(l.dev, M_HTTP_METHOD_GET, "/CGI-BIN/platform/key", 0, nullptr, 0, &n);
        req.assign(reinterpret_cast<char *>(b), n);
        M_free(b);
        M_hash_dict_t *v = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
        // The outer quotes are part of the value, so they have to be escaped along with &, < and
        // >.
        M_hash_dict_insert(v, "Message", "\"Fish & <Chips>\"");
        M_hash_dict_t *t = M_tlv_create_empty();
        M_tlv_tag_insert_binary(t, "8A", "3030", nullptr, 0);
        // n is reused: the request was copied with its own length before this call overwrites it.
        char *x = QX_epe_build_variables(v, t, &n);
        vars.assign(x, n);
        M_free(x);
        M_hash_dict_destroy(v);
        M_hash_dict_destroy(t);
    });
    // The product text is asked for at run time, so a new product description does not break the
    // comparison.
    EXPECT_EQ("GET /CGI-BIN/platform/key HTTP/1.1\r\n"
              "Host: t:80\r\n"
              "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
              "User-Agent: " +
                  std::string(QX_get_product_desc()) +
                  "\r\n"
                  "Content-Length: 0\r\n"
                  "Content-Type: text/plain\r\n\r\n",
              req);
    // Variables come first, then the tags, whose ids get the "Emv.Tag." prefix that reading takes
    // off.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<variable>\n"
              "  <set id=\"Message\">&quot;Fish &amp; &lt;Chips&gt;&quot;</set>\n"
              "  <set id=\"Emv.Tag.8A\">3030</set>\n"
              "</variable>",
              vars);
}

TEST(EpeCore, RequestContentTypeKeptInTheHeaders)
{
    // The headers carry the Content-Type of the last request, whoever
    // changed them in between.
    lane                     l;
    std::vector<std::string> seen;
    stub::on_loop([&] {
        QX_epe_data_t *d    = QX_epe_data(l.dev);
        // Builds a request and throws it away; what counts is the Content-Type left in the headers
        // afterwards.
        auto           send = [&](int32_t type) {
            size_t         n = 0;
            unsigned char *b = QX_epe_build_request(l.dev, M_HTTP_METHOD_GET, "x", type, nullptr, 0, &n);
            M_free(b);
            // A missing header is recorded as an empty string, which then shows up in the
            // comparison below.
            seen.push_back(M_str_safe(M_hash_dict_get_direct(d->headers, "Content-Type")));
        };
        M_hash_dict_insert(d->headers, "Host", "t:80");
        send(QX_EPE_CONTENT_XML);
        send(QX_EPE_CONTENT_XML);
        // From here the header is overwritten, then removed, then lost with its whole dictionary,
        // and each time the next send asks for the same type as the one before. A builder that
        // skipped the header because the type had not changed would fail at these steps.
        M_hash_dict_insert(d->headers, "Content-Type", "text/plain");
        send(QX_EPE_CONTENT_XML);
        M_hash_dict_remove(d->headers, "Content-Type");
        send(QX_EPE_CONTENT_XML);
        send(QX_EPE_CONTENT_JSON);
        // d->headers has to point to a valid dictionary again before the next insert and send.
        M_hash_dict_destroy(d->headers);
        d->headers = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        M_hash_dict_insert(d->headers, "Host", "t:80");
        send(QX_EPE_CONTENT_JSON);
    });
    EXPECT_EQ((std::vector<std::string>{"text/xml", "text/xml", "text/xml", "text/xml", "application/json",
                                        "application/json"}),
              seen);
}

TEST(EpeCore, StatusTable)
{
    // The step and the key slot decide along with the status. Status 25 keeps its text but gives
    // FAILURE_ICC for ContinueEMV, FAILURE_CLESS for "mobile cless" and GENERICFAIL without a
    // step; status 11 changes its text as well. Status 85 is a cancel with key_slot1 set and a
    // missing PIN key without it.
    struct {
        const char *status;
        const char *step;
        bool        slot1;
        const char *text;
        QX_result_t code;
    } cases[] = {
        {"", "StartEMV", false, "status code was missing", QX_RESULT_FAILURE_ICC},
        {"x1", "CLEMV", false, "status code was invalid (not an integer)", QX_RESULT_FAILURE_CLESS},
        {"0", "", false, "success", QX_RESULT_SUCCESS},
        {"11", "CLEMV", false, "non-EMV card not allowed for tap", QX_RESULT_FAILURE_CLESS},
        {"11", "StartEMV", false, "unsupported card", QX_RESULT_UNSUPPORTEDCARD},
        {"25", "ContinueEMV", false, "bad insert / premature removal", QX_RESULT_FAILURE_ICC},
        {"25", "mobile cless", false, "bad insert / premature removal", QX_RESULT_FAILURE_CLESS},
        {"25", "", false, "bad insert / premature removal", QX_RESULT_GENERICFAIL},
        {"66", "", false, "EMV_CONF.XML or EMV_CAPK.XML formatted incorrectly or corrupted", QX_RESULT_DEVICENOTLOADED},
        {"85", "", true, "CANCELLED", QX_RESULT_CANCEL},
        {"85", "", false, "No PIN key loaded in device", QX_RESULT_DEVICE_ERROR},
        {"130", "CLEMV", false, "go online (ARQC)", QX_RESULT_SUCCESS},
        {"140", "", false, "card declined / advice required / bad data returned (AAC)", QX_RESULT_CARDDECLINE},
        {"999", "MSR", false, "unrecognized error code", QX_RESULT_GENERICFAIL},
    };
    QX_epe_data_t *d = QX_epe_data_create();
    // No connection is needed here: the zeroed device only carries the driver data to the
    // function.
    QX_dev_t       dev{};
    dev.driver_data = d;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + "/" + c.step);
        d->key_slot1     = c.slot1 ? 1 : 0;
        // No row expects QX_RESULT_NONE, so a call that left the code unset would show.
        QX_result_t code = QX_RESULT_NONE;
        EXPECT_STREQ(c.text, QX_epe_stat_to_msg(c.status, &code, &dev, c.step));
        EXPECT_EQ(c.code, code);
    }
    QX_epe_data_destroy(d);
}

TEST(EpeCore, TextHelpers)
{
    // Each word gets a capital, and some short ones such as pin, ok, ebt and svp go to capitals
    // throughout. Only whole words count: "pinpad" becomes "Pinpad". Blanks and punctuation stay
    // where they are, and quotes are put around the result.
    struct {
        const char *in;
        const char *nice;
    } nice[] = {
        {"enter pin or press ok", "\"Enter PIN Or Press OK\""},
        {"pinpad", "\"Pinpad\""},
        {"ebt, pos!", "\"EBT, POS!\""},
        {"NIP svp", "\"NIP SVP\""},
        {"  two  blanks", "\"  Two  Blanks\""},
    };
    for (const auto &c : nice) {
        char *s = QX_epe_strdup_nice(c.in);
        EXPECT_STREQ(c.nice, s) << c.in;
        // The helper returns a new string that the caller frees.
        M_free(s);
    }
    // Empty input gives no string at all, not a pair of quotes.
    EXPECT_EQ(nullptr, QX_epe_strdup_nice(""));

    // At most the last six lines are kept: eight lines lose 1 and 2, seven lose 1. CRLF becomes LF
    // even when no line has to go.
    struct {
        const char *in;
        const char *out;
    } lines[] = {
        {"1\n2\n3\n4\n5\n6\n7\n8", "3\n4\n5\n6\n7\n8"},
        {"a\r\nb\r\nc", "a\nb\nc"},
        {"1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", "2\n3\n4\n5\n6\n7"},
        {"one", "one"},
    };
    for (const auto &c : lines) {
        char *s = QX_epe_trim_lines_max(c.in);
        EXPECT_STREQ(c.out, s) << c.in;
        M_free(s);
    }
    EXPECT_EQ(nullptr, QX_epe_trim_lines_max(""));

    // 1700000000 is 2023-11-14 22:13:20 in UTC, so the path must not follow the local time zone.
    // The blank is escaped as %20, the colons are not.
    char *p = QX_epe_datetime_path(1700000000);
    EXPECT_STREQ("platform/date/set?date=2023-11-14%2022:13:20", p);
    M_free(p);
    // A time of 0 gives no path, so callers have to expect a null pointer.
    EXPECT_EQ(nullptr, QX_epe_datetime_path(0));

    // Case does not matter, and an empty type counts as text, 0. A type that is none of text, xml
    // or json gives 3.
    struct {
        const char *type;
        int32_t     code;
    } ctypes[] = {{"application/json", 2}, {"TEXT/JSON", 2}, {"application/xml", 1}, {"text/XML", 1},
                  {"text/plain", 0},       {"", 0},          {"image/png", 3}};
    for (const auto &c : ctypes)
        EXPECT_EQ(c.code, QX_epe_content_type_from_string(c.type)) << c.type;
    // A number outside the known types still gets a printable name.
    EXPECT_STREQ("unknown", QX_epe_content_type_to_string(9));

    // All zero, so no model is set, and the name then comes without a mode in brackets.
    QX_epe_data_t d{};
    EXPECT_STREQ("Unknown", QX_epe_model_to_str(&d));
    d.model = QX_EPE_MODEL_LUXE6000;
    d.mode  = QX_EPE_MODE_DEVELOPMENT;
    EXPECT_STREQ("LUXE6000 (dev)", QX_epe_model_to_str(&d));
    d.model = QX_EPE_MODEL_LUXE8000;
    d.mode  = QX_EPE_MODE_PRODUCTION;
    EXPECT_STREQ("LUXE8000 (prod)", QX_epe_model_to_str(&d));
}

TEST(EpeCore, UploadPathsAndNames)
{
    QX_epe_data_t d{};
    QX_dev_t      dev{};
    dev.driver_data = &d;
    // The name is matched in any case and replaced by the device's own spelling: "welcome.PNG"
    // becomes Welcome.png. The directory depends on the device: with new_platform 0 an image goes
    // to Stock62/files on the LUXE6000 and to Stock/files on the LUXE8000, with 1 to pinpad/files.
    // The white list and its signature go to pinpad/files on either model.
    struct {
        int32_t     model;
        int32_t     newp;
        const char *name;
        const char *path;
    } cases[] = {
        {QX_EPE_MODEL_LUXE6000, 0, "welcome.PNG", "Stock62/files/Welcome.png"},
        {QX_EPE_MODEL_LUXE8000, 0, "Logo.bmp", "Stock/files/Logo.bmp"},
        {QX_EPE_MODEL_LUXE6000, 1, "WELCOME.png", "pinpad/files/Welcome.png"},
        {QX_EPE_MODEL_LUXE6000, 0, "whitelist.XML", "pinpad/files/WhiteList.xml"},
        {QX_EPE_MODEL_LUXE8000, 0, "WhiteList.xml.sig", "pinpad/files/WhiteList.xml.sig"},
    };
    for (const auto &c : cases) {
        d.model        = c.model;
        d.new_platform = c.newp;
        char *p        = QX_epe_build_path(&dev, c.name);
        EXPECT_STREQ(c.path, p) << c.name;
        M_free(p);
    }
    // Refused are steps to a parent directory, absolute paths, backslashes and an empty name.
    for (const char *bad : {"../etc/passwd", "a/../../b", "/abs", "dir\\x", "..", ""})
        EXPECT_TRUE(QX_epe_upload_name_unsafe(bad)) << bad;
    // Two dots inside a name are no step upwards, and a subdirectory is allowed.
    for (const char *good : {"Welcome.png", "a..b.txt", "dir/file.xml"})
        EXPECT_FALSE(QX_epe_upload_name_unsafe(good)) << good;
}

TEST(EpeCore, PageEvents)
{
    lane l;
    struct {
        const char                                       *name;
        std::string                                       body;
        int                                               result;
        // A list of pairs, so that the order of the events and repeated pages are compared too,
        // which a map would lose.
        std::vector<std::pair<std::string, std::string>> events;
    } cases[] = {
        {"codes and pages",
         "<r><response><code>2</code></response>"
         "<event page=\"page%2Fshow%3Fpath%3Dpinpad%2Fstock_TwoButton.html\"><b>Yes</b></event>"
         "<event page=\"pinpad/stock_Menu.html\">3</event><event page=\"\">x</event><event page=\"p\"></event></r>",
         1,
         {{"response", "2"}, {"pinpad/stock_TwoButton.html", "Yes"}, {"pinpad/stock_Menu.html", "3"}}},
        {"bad escape", "<r><event page=\"a%zz\">1</event></r>", 4, {}},
    };
    // The first page decodes to page/show?path=pinpad/stock_TwoButton.html, and only the value of
    // path becomes the key; a page given directly is the key itself. The text may sit in a nested
    // element, as Yes does in its b. The response code comes out first, under response, while an
    // event with an empty page or without text is left out.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = http(200, "OK", "text/xml", c.body);
        int         result = 0;
        std::vector<std::pair<std::string, std::string>> got;
        std::string error;
        stub::on_loop([&] {
            QX_dev_t *dev = l.dev;
            M_hash_dict_destroy(dev->result_dict);
            dev->result_dict = M_hash_dict_create(8, 75, 0);
            // The parser is not emptied first as in receive, so each case counts on the one before
            // having been read to its end.
            M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
            QX_epe_ev_response_t e = QX_epe_receive_page_events(dev, false, "events");
            result                 = e.result;
            // The dictionary may be missing after a failure; got then stays empty.
            if (e.events != nullptr) {
                M_hash_dict_enum_t *en = nullptr;
                const char         *k  = nullptr;
                const char         *v  = nullptr;
                M_hash_dict_enumerate(e.events, &en);
                // Key and value are copied at once, since they belong to the response that is
                // cleaned below.
                while (M_hash_dict_enumerate_next(e.events, en, &k, &v))
                    got.emplace_back(k, v);
                M_hash_dict_enumerate_free(en);
            }
            const char *err = M_hash_dict_get_direct(dev->result_dict, "error");
            error           = err != nullptr ? err : "";
            QX_epe_ev_response_clean(&e);
        });
        EXPECT_EQ(c.result, result);
        if (c.result == 1) {
            EXPECT_EQ(c.events, got);
        } else {
            // "%zz" is no hex escape, so the whole answer fails with this exact text instead of
            // only losing that event.
            EXPECT_EQ("Failed to decode query string", error);
        }
    }
}
