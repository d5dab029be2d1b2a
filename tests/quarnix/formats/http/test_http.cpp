/*
 * Checks the HTTP message object and its helper functions by giving them text and comparing what
 * they return, from version names and URIs to headers, bodies, chunks and cookies. Two small
 * helpers turn returned strings into comparable values: take frees a string the caller owns, while
 * str only reads one the message keeps. http_guard ties a message to a scope, and the table-driven
 * tests make a new one for each case so that no state carries over. The last test has no fixed
 * results; it builds two headers by different routes and requires them to render alike after every
 * update.
 */
#include <gtest/gtest.h>

#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>

#include <random>
#include <string>
#include <vector>

namespace {

// For functions that hand over a new string: it is copied and then released with M_free. Null
// becomes "<null>", so a missing value and an empty one compare as different.
std::string take(char *s)
{
    std::string out = s != nullptr ? s : "<null>";
    M_free(s);
    return out;
}

// For strings that stay with the message, which must not be freed here. Wrapping them also makes
// EXPECT_EQ compare the text instead of the addresses.
std::string str(const char *s)
{
    return s != nullptr ? s : "<null>";
}

// Destroys the message when the scope ends, including when an ASSERT leaves the test early. A
// guard must not be copied, as both copies would destroy the same message.
struct http_guard {
    M_http_t *h = M_http_create();
    ~http_guard() { M_http_destroy(h); }
};

} // namespace

// Versions are matched with exact case and an optional "HTTP/" prefix, methods in any case but
// only as whole words. For values they do not know, the version and method functions return null,
// while the reason and error functions return a fixed text.
TEST(Http, Vocabulary)
{
    EXPECT_EQ(M_http_version_from_str("HTTP/1.1"), M_HTTP_VERSION_1_1);
    EXPECT_EQ(M_http_version_from_str("1.1"), M_HTTP_VERSION_1_1);
    EXPECT_EQ(M_http_version_from_str("HTTP/1.0"), M_HTTP_VERSION_1_0);
    EXPECT_EQ(M_http_version_from_str("http/1.1"), M_HTTP_VERSION_UNKNOWN);
    EXPECT_STREQ(M_http_version_to_str(M_HTTP_VERSION_1_0), "HTTP/1.0");
    EXPECT_EQ(M_http_version_to_str(M_HTTP_VERSION_UNKNOWN), nullptr);
    EXPECT_EQ(M_http_method_from_str("pAtCh"), M_HTTP_METHOD_PATCH);
    EXPECT_EQ(M_http_method_from_str("GETX"), M_HTTP_METHOD_UNKNOWN);
    EXPECT_STREQ(M_http_method_to_str(M_HTTP_METHOD_OPTIONS), "OPTIONS");
    EXPECT_EQ(M_http_method_to_str(static_cast<M_http_method_t>(10)), nullptr);
    EXPECT_STREQ(M_http_code_to_reason(404), "Not Found");
    EXPECT_STREQ(M_http_code_to_reason(418), "I'm a teapot");
    EXPECT_STREQ(M_http_code_to_reason(299), "Generic");
    EXPECT_STREQ(M_http_errcode_to_str(M_HTTP_ERROR_SUCCESS), "M_HTTP_ERROR_SUCCESS");
    EXPECT_STREQ(M_http_errcode_to_str(M_HTTP_ERROR_USER_FAILURE), "M_HTTP_ERROR_USER_FAILURE");
    EXPECT_STREQ(M_http_errcode_to_str(static_cast<M_http_error_t>(31)), "unknown");
}

TEST(Http, Uri)
{
    // A port of 0 means that none is expected. When ok is false the fields after it are not looked
    // at.
    struct tc {
        const char     *uri;
        M_http_method_t method;
        bool            ok;
        const char     *host;
        uint16_t        port;
        const char     *path;
        const char     *query;
    };
    // Paths are expected decoded and queries as given. A colon after the path has begun is no
    // port, brackets are taken off an IPv6 host, and a bare "?" counts as no query. Among the
    // refused, %zz is not hexadecimal, %00 would put a zero byte in the path and %4 is cut short.
    const tc cases[] = {
        {"/a%20b?x=1&y=a+b", M_HTTP_METHOD_GET, true, nullptr, 0, "/a b", "x=1&y=a+b"},
        {"http://host:8443/p", M_HTTP_METHOD_GET, true, "host", 8443, "/p", nullptr},
        {"https://host/p?", M_HTTP_METHOD_GET, true, "host", 0, "/p", nullptr},
        {"http://host", M_HTTP_METHOD_GET, true, "host", 0, nullptr, nullptr},
        {"http://host/a:b?t=12:30", M_HTTP_METHOD_GET, true, "host", 0, "/a:b", "t=12:30"},
        {"http://[::1]:8080/p", M_HTTP_METHOD_GET, true, "::1", 8080, "/p", nullptr},
        {"http://[fe80::1]/p", M_HTTP_METHOD_GET, true, "fe80::1", 0, "/p", nullptr},
        {"http://host:80x/p", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"http://host:/p", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"http://host:70000/p", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"http://:80/p", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"http://[::1/p", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"*", M_HTTP_METHOD_OPTIONS, true, nullptr, 0, "*", nullptr},
        {"*", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"p", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"/%zz", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"/a%00b", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
        {"/a?b=%4", M_HTTP_METHOD_GET, false, nullptr, 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        http_guard g;
        // The method must be set before the URI, because "*" is accepted with OPTIONS and refused
        // with GET.
        M_http_set_method(g.h, c.method);
        ASSERT_TRUE(M_http_set_uri(g.h, "/keep?k=v"));
        EXPECT_EQ(M_http_set_uri(g.h, c.uri), c.ok) << c.uri;
        if (!c.ok) {
            /* A refused URI changes nothing. */
            EXPECT_EQ(str(M_http_uri(g.h)), "/keep?k=v") << c.uri;
            EXPECT_EQ(str(M_http_path(g.h)), "/keep") << c.uri;
            continue;
        }
        // Starting from 1 shows that the port is written as 0 even when the call returns false for
        // a URI without one.
        uint16_t port = 1;
        EXPECT_EQ(str(M_http_host(g.h)), str(c.host)) << c.uri;
        EXPECT_EQ(M_http_port(g.h, &port), c.port != 0) << c.uri;
        EXPECT_EQ(port, c.port) << c.uri;
        EXPECT_EQ(str(M_http_path(g.h)), str(c.path)) << c.uri;
        EXPECT_EQ(str(M_http_query_string(g.h)), str(c.query)) << c.uri;
    }
    http_guard g;
    ASSERT_TRUE(M_http_set_uri(g.h, "/a%20b?x=1&y=a+b"));
    // The arguments are decoded although the query string stays raw, so a+b reads as "a b" here.
    // Names are found in any case.
    EXPECT_STREQ(M_hash_dict_get_direct(M_http_query_args(g.h), "x"), "1");
    EXPECT_STREQ(M_hash_dict_get_direct(M_http_query_args(g.h), "Y"), "a b");
}

TEST(Http, QueryAndFormStrings)
{
    M_hash_dict_t *args = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
    // With no arguments the URI comes back alone, without a "?"; with an empty URI as well there
    // is nothing to return and the result is null.
    EXPECT_EQ(take(M_http_generate_query_string("/q", args)), "/q");
    EXPECT_EQ(take(M_http_generate_query_string("", args)), "<null>");
    M_hash_dict_insert(args, "a", "1 2");
    M_hash_dict_insert(args, "b", "");
    M_hash_dict_insert(args, "c&d", "x=y/~+");
    // The argument with an empty value is left out altogether. A space becomes a plus sign, so a
    // real plus has to be written as %2B.
    EXPECT_EQ(take(M_http_generate_query_string("/q", args)), "/q?a=1+2&c%26d=x%3Dy%2F%7E%2B");
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, "pre:");
    // A failed call must leave the buffer as it was: the 4 bytes of "pre:" remain.
    EXPECT_FALSE(M_http_generate_query_string_buf(buf, "", nullptr));
    EXPECT_EQ(M_buf_len(buf), 4u);
    M_buf_cancel(buf);
    M_hash_dict_destroy(args);

    M_hash_dict_t *f = M_http_parse_form_data_string("a=1&b=x+y&a=2&flag&c=%C3%A9", M_TEXTCODEC_UNKNOWN);
    ASSERT_NE(f, nullptr);
    // Both values of the repeated name are kept in order, and index 1 is the second. A name
    // without an equals sign, such as flag, is present with an empty value.
    EXPECT_STREQ(M_hash_dict_multi_get_direct(f, "a", 1), "2");
    EXPECT_STREQ(M_hash_dict_get_direct(f, "B"), "x y");
    EXPECT_STREQ(M_hash_dict_get_direct(f, "flag"), "");
    EXPECT_STREQ(M_hash_dict_get_direct(f, "c"), "\xC3\xA9");
    M_hash_dict_destroy(f);
    /* Decoded from the message's charset. */
    f = M_http_parse_query_string("?n=%E9", M_TEXTCODEC_ISO8859_1);
    ASSERT_NE(f, nullptr);
    // The leading "?" is not part of the name. The single byte E9 in ISO-8859-1 comes out as the
    // two bytes C3 A9 in UTF-8.
    EXPECT_STREQ(M_hash_dict_get_direct(f, "n"), "\xC3\xA9");
    M_hash_dict_destroy(f);
    // One bad escape refuses the whole string, and an empty string gives null instead of an empty
    // dictionary.
    EXPECT_EQ(M_http_parse_form_data_string("a=%G1", M_TEXTCODEC_UNKNOWN), nullptr);
    EXPECT_EQ(M_http_parse_form_data_string("", M_TEXTCODEC_UNKNOWN), nullptr);
}

TEST(Http, HeaderValuesSplitMergeAndRender)
{
    struct tc {
        const char *name;
        const char *value;
        const char *rendered;
    };
    // Accept and X-List are split at commas and joined again with even spacing, while dates,
    // cookies and credentials keep their commas as given. In the last case the empty items vanish
    // and the second "a" adds p=1 to the first one, which keeps its place.
    const tc cases[] = {
        {"Accept", "a, b;q=0.5", "a, b; q=0.5"},
        {"Date", "Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"WWW-Authenticate", "Basic realm=\"a, b\", charset=\"UTF-8\"", "Basic realm=\"a, b\", charset=\"UTF-8\""},
        {"Proxy-Authorization", "Basic a, b", "Basic a, b"},
        {"Content-Type", "text/html ;  charset = utf-8 ; x", "text/html; charset=utf-8; x"},
        {"Set-Cookie", "id=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "id=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT"},
        {"X-List", " a ,, b ,a;p=1", "a; p=1, b"},
    };
    for (const auto &c : cases) {
        http_guard g;
        M_http_add_header(g.h, c.name, c.value);
        EXPECT_EQ(take(M_http_header(g.h, c.name)), c.rendered) << c.name;
    }

    http_guard g;
    M_http_add_header(g.h, "Accept", "a");
    // Names match in any case, so this adds to the same header. The value "a" is already there and
    // only gains q=1; "b" comes after it.
    M_http_add_header(g.h, "accept", "b, a;q=1");
    M_http_add_header(g.h, "X-Other", "1");
    EXPECT_EQ(take(M_http_header(g.h, "ACCEPT")), "a; q=1, b");
    // Setting drops the values gathered so far, unlike adding.
    M_http_set_header(g.h, "Accept", "c");
    M_http_add_header(g.h, "Date", "Sun, 06 Nov");
    M_http_add_header(g.h, "Date", "Mon, 07 Nov");
    // A header that is not split joins its values with a space, since a comma would look like part
    // of the date.
    EXPECT_EQ(take(M_http_header(g.h, "Date")), "Sun, 06 Nov Mon, 07 Nov");
    M_list_str_t *names = M_http_headers(g.h);
    ASSERT_EQ(M_list_str_len(names), 3u);
    // Names come in the order of insertion. Accept was added first, but setting it anew moved it
    // behind X-Other.
    EXPECT_STREQ(M_list_str_at(names, 0), "X-Other");
    EXPECT_STREQ(M_list_str_at(names, 1), "Accept");
    M_list_str_destroy(names);
    // Setting an empty value removes the header, so reading it gives null.
    M_http_set_header(g.h, "Accept", "");
    EXPECT_EQ(take(M_http_header(g.h, "Accept")), "<null>");

    // The dictionary must allow several values per key, or the second insert of "A" would not
    // stand beside the first.
    M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_MULTI_VALUE | M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(d, "A", "1");
    M_hash_dict_insert(d, "A", "2");
    // With true the entries join the headers already present; with false, below, they replace the
    // whole set and X-Other disappears.
    M_http_set_headers(g.h, d, true);
    EXPECT_EQ(take(M_http_header(g.h, "A")), "1, 2");
    EXPECT_EQ(take(M_http_header(g.h, "X-Other")), "1");
    M_http_set_headers(g.h, d, false);
    EXPECT_EQ(take(M_http_header(g.h, "X-Other")), "<null>");
    // Trailers are stored apart from the headers but merge repeated values and ignore case in the
    // same way. The dictionary still belongs to the test after all three calls.
    M_http_set_trailers(g.h, d, false);
    EXPECT_EQ(take(M_http_trailer(g.h, "a")), "1, 2");
    M_hash_dict_destroy(d);
}

TEST(Http, ContentTypeAndCharset)
{
    http_guard g;
    M_http_add_header(g.h, "Content-Type", "text/html; charset=iso-8859-1");
    EXPECT_EQ(str(M_http_content_type(g.h)), "text/html");
    EXPECT_EQ(str(M_http_charset(g.h)), "iso-8859-1");
    EXPECT_EQ(M_http_codec(g.h), M_TEXTCODEC_ISO8859_1);
    EXPECT_FALSE(M_http_is_form_data(g.h));
    // Changing the charset also rewrites the header itself, so the two cannot disagree. The
    // expected text takes the charset name from the library to avoid fixing its spelling here.
    M_http_update_charset(g.h, M_TEXTCODEC_UTF8);
    EXPECT_EQ(M_http_codec(g.h), M_TEXTCODEC_UTF8);
    EXPECT_EQ(take(M_http_header(g.h, "content-type")), "text/html; charset=" + str(M_textcodec_codec_to_str(M_TEXTCODEC_UTF8)));
    // A charset holding a second equals sign is not accepted and reads as null, yet the media type
    // is still recognised, in any case.
    M_http_set_header(g.h, "content-type", "Application/X-WWW-Form-Urlencoded; charset=a=b");
    EXPECT_TRUE(M_http_is_form_data(g.h));
    EXPECT_EQ(M_http_charset(g.h), nullptr);
    // Removing the header also clears what was derived from it: the content type and the form-data
    // mark.
    M_http_remove_header(g.h, "Content-Type");
    EXPECT_EQ(M_http_content_type(g.h), nullptr);
    EXPECT_FALSE(M_http_is_form_data(g.h));
    /* No Content-Type: the charset is not recorded. */
    M_http_update_charset(g.h, M_TEXTCODEC_UTF8);
    EXPECT_EQ(M_http_codec(g.h), M_TEXTCODEC_UNKNOWN);
}

TEST(Http, BodyChunksCookies)
{
    http_guard g;
    const auto *bytes = reinterpret_cast<const unsigned char *>("hello world");
    M_http_body_append(g.h, bytes, 5);
    M_http_body_append(g.h, bytes + 5, 6);
    // Dropping takes bytes from the front: of the 11 appended, "hello " goes and "world" stays.
    // The count of bytes seen remains 11, and only the buffered count falls to 5.
    M_http_body_drop(g.h, 6);
    size_t len = 0;
    const unsigned char *b = M_http_body(g.h, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), len), "world");
    EXPECT_EQ(M_http_body_length_seen(g.h), 11u);
    EXPECT_EQ(M_http_body_length_buffered(g.h), 5u);
    // The declared length is separate from the bytes appended. None was set, so the call returns
    // false.
    EXPECT_FALSE(M_http_body_length(g.h, &len));

    // Inserting returns the index of the new chunk, which the calls below use.
    EXPECT_EQ(M_http_chunk_insert(g.h), 0u);
    EXPECT_EQ(M_http_chunk_insert(g.h), 1u);
    M_http_chunk_data_append(g.h, 1, bytes, 4);
    // Chunks count as the body does: of "hell" the first byte is dropped, leaving 3 buffered bytes
    // and a length of 4.
    M_http_chunk_data_drop(g.h, 1, 1);
    b = M_http_chunk_data(g.h, 1, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b), len), "ell");
    EXPECT_EQ(M_http_chunk_data_length(g.h, 1), 4u);
    EXPECT_EQ(M_http_chunk_data_length_buffered(g.h, 1), 3u);
    EXPECT_TRUE(M_http_set_chunk_extensions_string(g.h, 1, "a=1; b ;c= x"));
    EXPECT_EQ(take(M_http_chunk_extension_string(g.h, 1)), "a=1;b;c=x");
    // A refused string leaves the earlier extensions in place, as the next line checks.
    EXPECT_FALSE(M_http_set_chunk_extensions_string(g.h, 1, "a=1=2"));
    EXPECT_EQ(take(M_http_chunk_extension_string(g.h, 1)), "a=1;b;c=x");
    // A null value is stored as an extension without a value and reads back as an empty string.
    M_http_set_chunk_extension(g.h, 0, "n", nullptr);
    EXPECT_STREQ(M_hash_dict_get_direct(M_http_chunk_extensions(g.h, 0), "N"), "");
    // Later chunks move down by one, so the chunk with 4 bytes is now found at index 0. Indexes
    // kept from before a removal no longer fit.
    M_http_chunk_remove(g.h, 0);
    EXPECT_EQ(M_http_chunk_count(g.h), 1u);
    EXPECT_EQ(M_http_chunk_data_length(g.h, 0), 4u);

    // A cookie string is stored whole and not split at the comma. Removing index 0 therefore takes
    // away both a=1 and b=2.
    M_http_set_cookie_insert(g.h, "a=1, b=2");
    M_http_set_cookie_insert(g.h, "c=3");
    M_http_set_cookie_remove(g.h, 0);
    ASSERT_EQ(M_list_str_len(M_http_get_set_cookie(g.h)), 1u);
    EXPECT_STREQ(M_list_str_at(M_http_get_set_cookie(g.h), 0), "c=3");

    // Resetting clears the counters along with the contents, and the message can still be used
    // afterwards.
    M_http_reset(g.h);
    EXPECT_EQ(M_http_body_length_seen(g.h), 0u);
    EXPECT_EQ(M_http_chunk_count(g.h), 0u);
    EXPECT_EQ(M_list_str_len(M_http_get_set_cookie(g.h)), 0u);
    M_http_destroy(nullptr);
    EXPECT_EQ(M_http_path(nullptr), nullptr);
}

// A header whose value needs no splitting keeps it as given; whatever the
// value and the updates, the rendering is the one the value table gives.
TEST(Http, PlainHeaderValuesRenderAsTheTable)
{
    // The fixed seed and the plain remainders make the same inputs on every run, so a failing case
    // can be repeated.
    std::mt19937 rng(7303);
    // The names mix headers that are split at commas with ones that are not, so both ways of
    // storing a value are covered.
    const char  *names[] = {"Accept", "Date", "Content-Type", "Set-Cookie", "X-Id", "WWW-Authenticate", "Host"};
    const char   alphabet[] = "ab AB09:/=.,;\t-";
    // Makes a value of 0 to 11 characters, with many separators among them. The remainder leaves
    // out the terminator of the alphabet.
    auto         value = [&] {
        std::string v(rng() % 12, 'a');
        for (auto &c : v)
            c = alphabet[rng() % (sizeof(alphabet) - 1)];
        return v;
    };
    auto render = [](const M_http_header_t *h) { return take(M_http_header_value(h)); };
    for (int run = 0; run < 3000; run++) {
        const char              *name = names[rng() % (sizeof(names) / sizeof(names[0]))];
        std::vector<std::string> vals(1 + rng() % 3);
        for (auto &v : vals)
            v = value();
        // Made with the first value, or empty and given it as an update.
        M_http_header_t *a = M_http_header_create(name, vals[0].c_str());
        M_http_header_t *b = M_http_header_create(name, "");
        // In the first round only b is updated, because a already holds that value. From then on
        // both receive the same ones.
        for (size_t i = 0; i < vals.size(); i++) {
            if (i > 0)
                M_http_header_update(a, vals[i].c_str());
            M_http_header_update(b, vals[i].c_str());
            // Comparing after each update, and not just at the end, catches a difference that a
            // later value would hide and shows at which step it arose.
            ASSERT_EQ(render(b), render(a)) << name << " [" << vals[0] << "] " << i;
        }
        M_http_header_destroy(a);
        M_http_header_destroy(b);
    }
}
