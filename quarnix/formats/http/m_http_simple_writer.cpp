// Simple HTTP writer: whole requests and responses with the default
// Content-Length, Content-Type and Date headers.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_time.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_typed.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quarnix/base/hash/m_hashtable_int.hpp"
#include "quarnix/formats/http/m_http_int.hpp"

namespace {

using quarnix::http::has_ctl_break;

// Indexed by tm.wday % 7, so the list has to start with Sunday as day 0.
constexpr const char *DAYS[]   = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// date_now indexes this with (month + 11) % 12: month 1 gives 0 (Jan) and month 12 gives 23 % 12 =
// 11 (Dec).
constexpr const char *MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Ties the HTTP object to a scope, so the early returns of the write functions free it too. Keep
// it a plain local: a copy would destroy the same object twice.
struct http_owner {
    M_http_t *http = M_http_create();
    ~http_owner() { M_http_destroy(http); }
};

// 1xx, 204 and 304 responses carry no body. write_common refuses a body for them and adds no
// default Content-Length.
bool no_body_status(uint32_t code)
{
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// The caller's headers may not carry a line break in a name or a value.
bool headers_safe(const M_hash_dict_t *headers)
{
    // Stays null when no enumeration is started; the loop is then skipped and the headers count as
    // acceptable.
    M_hash_dict_enum_t *he = nullptr;
    const char         *key;
    const char         *val;
    bool                ok = true;
    M_hash_dict_enumerate(headers, &he);
    // A colon in a name would move the split between name and value: name "a:b" with value "c"
    // would be read back as header "a" with value "b: c".
    while (ok && he != nullptr && M_hash_dict_enumerate_next(headers, he, &key, &val))
        ok = !has_ctl_break(key) && !has_ctl_break(val) && std::strchr(key, ':') == nullptr;
    M_hash_dict_enumerate_free(he);
    return ok;
}

// Declared ahead because add_date needs it; the definition further down keeps a per-thread copy of
// the text.
size_t date_now(char *out, size_t out_len);

void add_date(M_http_t *http)
{
    char date[64];
    date_now(date, sizeof(date));
    M_http_set_header(http, "Date", date);
}

void render_header_line(M_buf_t *buf, const char *name, const char *value)
{
    M_buf_add_str(buf, name);
    M_buf_add_str(buf, ": ");
    M_buf_add_str(buf, value);
    M_buf_add_str(buf, "\r\n");
}

// Headers, blank line and body. is_response with code for the status rules.
bool write_common(M_buf_t *buf, M_http_t *http, bool is_response, uint32_t code, const char *content_type,
                  const unsigned char *body, size_t body_len, const char *charset)
{
    // By now the caller has put the first line into buf. Each false return from here on relies on
    // the caller cutting buf back to its old length.
    if (has_ctl_break(content_type) || has_ctl_break(charset))
        return false;
    // With a charset the body counts as text, so a zero length means "measure up to the NUL": body
    // "abc" with length 0 becomes 3. Without a charset, zero stays zero.
    if (body_len == 0 && !M_str_isempty(charset) && body != nullptr)
        body_len = std::strlen(reinterpret_cast<const char *>(body));
    // A length without a body pointer is ignored, so the later checks and the copy see an empty
    // body.
    if (body == nullptr)
        body_len = 0;

    bool no_body = is_response && no_body_status(code);
    if (no_body && body_len > 0)
        return false;

    // Only the presence of the header matters, so the returned string is freed at once. The writer
    // does no transfer coding itself, hence a body together with this header is refused; without a
    // body no Content-Length is added.
    char *te_text = M_http_header(http, "Transfer-Encoding");
    bool  te      = te_text != nullptr;
    M_free(te_text);
    if (te && body_len > 0)
        return false;

    // A Content-Length from the caller is kept if it is digits only. The limit of 19 digits keeps
    // the parse below the 64-bit maximum, which has 20. With a body the number must equal
    // body_len; without one any such number passes, as in a response that only describes a body.
    char *clen = M_http_header(http, "Content-Length");
    if (clen != nullptr) {
        size_t digits = std::strspn(clen, "0123456789");
        bool   ok     = digits > 0 && clen[digits] == '\0' && digits <= 19;
        if (ok && body_len > 0)
            ok = M_str_to_uint64(clen) == body_len;
        M_free(clen);
        if (!ok)
            return false;
    } else if (!no_body && !te) {
        char num[32];
        M_snprintf(num, sizeof(num), "%zu", body_len);
        M_http_set_header(http, "Content-Length", num);
    }

    // An argument wins over a type in the caller's headers. The default is used only when neither
    // names a type, and it depends on the charset because a charset makes sense for text.
    if (!M_str_isempty(content_type)) {
        M_http_set_header(http, "Content-Type", content_type);
    } else if (M_http_content_type(http) == nullptr) {
        M_http_set_header(http, "Content-Type", M_str_isempty(charset) ? "application/octet-stream" : "text/plain");
    }
    if (!M_str_isempty(charset)) {
        // Built from the type settled just above, so that step must come first: text/plain with
        // charset utf-8 gives "text/plain; charset=utf-8".
        char *ct = nullptr;
        M_asprintf(&ct, "%s; charset=%s", M_str_safe(M_http_content_type(http)), charset);
        M_http_add_header(http, "Content-Type", ct);
        M_free(ct);
    }

    // A Date from the caller is left alone; the current time is filled in only when there is none.
    char *date = M_http_header(http, "Date");
    if (date == nullptr)
        add_date(http);
    M_free(date);

    M_hash_strvp_enum_t *he = nullptr;
    const char          *key;
    void                *val;
    // Cleared by the first name or value with a line break. Lines already rendered stay in buf
    // until the caller truncates it.
    bool                 ok = true;
    M_hash_strvp_enumerate(http->headers, &he);
    while (ok && he != nullptr && M_hash_strvp_enumerate_next(http->headers, he, &key, &val)) {
        auto *header = static_cast<M_http_header_t *>(val);
        if (M_str_caseeq(header->name, "Set-Cookie")) {
            /* One line per cookie: a joined list would read as one cookie. */
            M_hash_strvp_enum_t *ve = nullptr;
            const char          *vkey;
            void                *vval;
            M_hash_strvp_enumerate(header->values, &ve);
            while (ve != nullptr && M_hash_strvp_enumerate_next(header->values, ve, &vkey, &vval)) {
                auto *hv = static_cast<M_http_header_value_t *>(vval);
                // Each cookie is rendered into its own buffer first, so its text can be checked
                // for line breaks before a byte of it reaches buf.
                M_buf_t *tmp = M_buf_create();
                quarnix::http::render_header_value(tmp, hv);
                char *text = M_buf_finish_str(tmp, nullptr);
                // Values can hold a break that the input checks did not see in this form, so the
                // rendered text is checked again. The inner loop runs on after a bad cookie, but
                // the cleared flag ends the outer loop and fails the write.
                if (has_ctl_break(text))
                    ok = false;
                else
                    render_header_line(buf, header->name, M_str_safe(text));
                M_free(text);
            }
            M_hash_strvp_enumerate_free(ve);
            continue;
        }
        // Other headers become one line with all their values in a single text, which is allocated
        // here and freed below.
        char *text = M_http_header_value(header);
        if (has_ctl_break(header->name) || has_ctl_break(text))
            ok = false;
        else
            render_header_line(buf, header->name, M_str_safe(text));
        M_free(text);
    }
    M_hash_strvp_enumerate_free(he);
    if (!ok)
        return false;
    // The empty line ends the headers and is written even when no body follows.
    M_buf_add_str(buf, "\r\n");
    if (body_len > 0)
        M_buf_add_bytes(buf, body, body_len);
    return true;
}

// The range from tab to carriage return covers codes 9 to 13: tab, line feed, vertical tab, form
// feed and carriage return.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What the writer checks in a text, found in the pass that measures it.
enum : uint8_t {
    // Each trait is its own bit, so the traits of a whole text are the OR of those of its bytes.
    T_BREAK = 1,  // CR or LF
    T_SEMI  = 2,  // ';'
    T_COMMA = 4,  // ','
    T_COLON = 8,  // ':'
    T_EDGE  = 16, // a space first or last
    T_ENC   = 32, // a space or a byte above 0x7F (URIs get encoded)
    T_END   = 64, // NUL
};

// One entry per byte value, filled at compile time. T_EDGE is missing here because it depends on
// where a byte stands, not on its value; scan_text adds it.
struct trait_table {
    uint8_t t[256];
    constexpr trait_table() : t{}
    {
        t[0]                               = T_END;
        t[static_cast<unsigned char>('\r')] = T_BREAK;
        t[static_cast<unsigned char>('\n')] = T_BREAK;
        t[static_cast<unsigned char>(';')]  = T_SEMI;
        t[static_cast<unsigned char>(',')]  = T_COMMA;
        t[static_cast<unsigned char>(':')]  = T_COLON;
        t[static_cast<unsigned char>(' ')]  = T_ENC;
        for (int c = 0x80; c < 0x100; c++)
            t[c] = T_ENC;
    }
};
constexpr trait_table k_traits;

#if defined(__SSE2__)
// Whether 16 bytes hold none of the bytes with a trait.
inline bool block_plain(const unsigned char *p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // These comparisons must cover the same bytes as trait_table. A byte given a trait there but
    // not tested here would go unnoticed in a full block, since scan_text skips blocks reported as
    // plain. NUL needs no test: strlen ends the text before it.
    __m128i       m = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
    // Bytes above 0x7F have their top bit set.
    return (_mm_movemask_epi8(m) | _mm_movemask_epi8(v)) == 0;
}
#endif

// Returns the length and sets the traits found: "a, b" gives 4 with T_COMMA and T_ENC. NULL gives
// length 0 and no traits, the same as an empty text.
size_t scan_text(const char *s, uint8_t *traits)
{
    *traits = 0;
    if (s == nullptr)
        return 0;
    const auto  *p = reinterpret_cast<const unsigned char *>(s);
    const size_t n = std::strlen(s);
    uint8_t      t = 0;
    size_t       i = 0;
#if defined(__SSE2__)
    // Only whole blocks inside the text are loaded, so nothing past its end is read. A 20-byte
    // text takes one block here and leaves 4 bytes to the loop below.
    for (; i + 16 <= n; i += 16) {
        if (block_plain(p + i))
            continue;
        // A block with at least one hit goes through the table byte by byte to learn which traits
        // it has.
        for (size_t k = 0; k < 16; k++)
            t |= k_traits.t[p[i + k]];
    }
#endif
    for (; i < n; i++)
        t |= k_traits.t[p[i]];
    // The length test comes first because s[n - 1] would lie before the text when it is empty.
    if (n > 0 && (is_space(s[0]) || is_space(s[n - 1])))
        t |= T_EDGE;
    *traits = t;
    return n;
}

// A header value that the header table would keep as given: no list commas
// (unless the header holds one value), no parameters, no outer spaces.
bool value_kept_verbatim(const char *name, size_t len, uint8_t traits)
{
    // Empty values are turned away too and go through the header table.
    if (len == 0 || (traits & (T_EDGE | T_SEMI)) != 0)
        return false;
    return (traits & T_COMMA) == 0 || quarnix::http::header_is_single_value(name);
}

// ASCII case-insensitive equality of len bytes.
inline bool same_name(const char *a, const char *b, size_t len)
{
    // Both texts must have at least len bytes, so callers compare the lengths first. Only A to Z
    // are folded, independent of the locale.
    for (size_t i = 0; i < len; i++) {
        char x = a[i];
        char y = b[i];
        if (x == y)
            continue;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y + ('a' - 'A'));
        if (x != y)
            return false;
    }
    return true;
}

// The outcome of planning the direct route. "written" means the plan is complete and its bytes can
// be emitted, "failed" refuses the request, and "not_simple" sends it through the header table and
// write_common, which may still refuse it.
enum class fast_result { written, failed, not_simple };

// The caller's headers read once, in their order (the table walk spares
// the lookup per key that enumerating an ordered dictionary costs), with
// their lengths and traits.
struct header_list {
    // A table with more headers is not listed in full and takes the slower route; it is not an
    // error. The key and value pointers are borrowed from the caller's table.
    static constexpr size_t max = 32;
    const char             *key[max];
    const char             *val[max];
    size_t                  klen[max];
    size_t                  vlen[max];
    uint8_t                 kt[max];
    uint8_t                 vt[max];
    size_t                  num = 0;
};

bool list_one(void *ctx, const void *key, void *val)
{
    auto *hl = static_cast<header_list *>(ctx);
    // The 33rd header is refused before anything is stored, which keeps the index inside the
    // arrays. scan_fill then treats the list as incomplete.
    if (hl->num == header_list::max)
        return false;
    size_t n    = hl->num++;
    hl->key[n]  = static_cast<const char *>(key);
    hl->val[n]  = static_cast<const char *>(val);
    hl->klen[n] = scan_text(hl->key[n], &hl->kt[n]);
    hl->vlen[n] = scan_text(hl->val[n], &hl->vt[n]);
    return true;
}

// The same rule as headers_safe, answered from the stored traits without reading the texts again.
// It holds for the whole table only if every header was listed.
bool list_safe(const header_list &hl)
{
    for (size_t i = 0; i < hl.num; i++) {
        if (((hl.kt[i] | hl.vt[i]) & T_BREAK) != 0 || (hl.kt[i] & T_COLON) != 0)
            return false;
    }
    return true;
}

// The length is compared first, so same_name never reads past either name. lit must be a string
// literal, as sizeof counts its characters plus the NUL.
#define NAME_IS(name, len, lit) ((len) == sizeof(lit) - 1 && same_name((name), (lit), (len)))

// Counts ": " and the line end: Host with "a.com" is 4 + 2 + 5 + 2 = 13. It must agree with
// head_writer::line, because buffers are sized from it.
constexpr size_t line_len(size_t nlen, size_t vlen) { return nlen + 2 + vlen + 2; }

// What the writer learns from a header table alone. A table that has not
// changed since it was looked at is not looked at again: the scan keeps the
// table's version, and pointers into it that stay valid as long as the
// version does.
struct header_scan {
    quarnix::hash::hashtable_version ver;
    header_list                      hl;
    bool                             listed = false; // every header is in hl
    bool                             safe   = false; // no line break, no ':' in a name
    // Written as given by the straight writer: no list, parameters, outer
    // spaces, repeated names, or header the writer sets itself or checks.
    bool   simple    = false;
    bool   have_host = false;
    bool   have_ua   = false;
    bool   have_date = false;
    bool   have_ct   = false;
    size_t lines     = 0; // bytes of all the header lines
    size_t ct_line   = 0; // bytes of the Content-Type line
    size_t ct_at     = 0; // its place in hl (hl.num when there is none)
};

void scan_fill(header_scan &sc, const M_hash_dict_t *headers)
{
    // The scan object is reused between calls, so every field is set anew here.
    sc.hl.num  = 0;
    sc.listed  = quarnix::hash::hashtable_walk(reinterpret_cast<const M_hashtable *>(headers), list_one, &sc.hl);
    // An incomplete list proves nothing about the headers left out, so the whole dictionary is
    // checked instead.
    sc.safe    = sc.listed ? list_safe(sc.hl) : headers_safe(headers);
    sc.simple  = sc.listed && sc.safe;
    sc.have_host = sc.have_ua = sc.have_date = sc.have_ct = false;
    sc.lines   = 0;
    sc.ct_line = 0;
    // One past the last index, which means no Content-Type line to skip when the head is emitted.
    sc.ct_at   = sc.hl.num;
    const header_list &hl = sc.hl;
    // Stops as soon as the table turns out not to be simple. The have_ flags and byte counts are
    // then partial and may be used only when simple is true.
    for (size_t n = 0; sc.simple && n < hl.num; n++) {
        const char *key = hl.key[n];
        size_t      len = hl.klen[n];
        if (len == 0 || (hl.kt[n] & T_EDGE) != 0 || !value_kept_verbatim(key, hl.vlen[n], hl.vt[n])) {
            sc.simple = false;
            break;
        }
        // Names are compared without case, so "Accept" and "accept" count as repeated. With at
        // most 32 headers, checking each against the earlier ones stays cheap.
        for (size_t i = 0; i < n && sc.simple; i++)
            sc.simple = !(hl.klen[i] == len && same_name(hl.key[i], key, len));
        // The first two decide how the body is delimited and need the checks in write_common;
        // Set-Cookie needs its one line per cookie.
        if (NAME_IS(key, len, "Transfer-Encoding") || NAME_IS(key, len, "Content-Length") ||
            NAME_IS(key, len, "Set-Cookie")) {
            sc.simple = false;
        } else if (NAME_IS(key, len, "Host")) {
            sc.have_host = true;
        } else if (NAME_IS(key, len, "User-Agent")) {
            sc.have_ua = true;
        } else if (NAME_IS(key, len, "Date")) {
            sc.have_date = true;
        } else if (NAME_IS(key, len, "Content-Type")) {
            sc.have_ct = true;
            sc.ct_line = line_len(len, hl.vlen[n]);
            sc.ct_at   = n;
        }
        // Includes the Content-Type line, which plan_request_head subtracts again when an argument
        // replaces it.
        sc.lines += line_len(len, hl.vlen[n]);
    }
}

// The scan of headers (NULL for none), from the last call on this thread
// when the table is unchanged since.
const header_scan &scan_headers(const M_hash_dict_t *headers)
{
    // One scan per thread, so no lock is needed. The returned reference is overwritten by the next
    // call on the same thread with another or a changed table.
    thread_local header_scan last;
    const auto v = quarnix::hash::hashtable_get_version(reinterpret_cast<const M_hashtable *>(headers));
    // A version id of 0 never counts as a match, so such a table is scanned on each call.
    if (v.id != 0 && v == last.ver)
        return last;
    // Blanked before the refill and set only after it, so a half-filled scan is never stored under
    // a valid version.
    last.ver = {};
    scan_fill(last, headers);
    last.ver = v;
    return last;
}

// "Date" text of the time now, kept for the second it names.
size_t date_now(char *out, size_t out_len)
{
    thread_local M_time_t when = -1;
    thread_local char     text[64];
    thread_local size_t   text_len = 0;
    const M_time_t        now      = M_time();
    // Formats again only when the second has changed; the length test covers the first call on a
    // thread.
    if (now != when || text_len == 0) {
        M_time_tm_t tm;
        M_time_togm(now, &tm);
        text_len = M_snprintf(text, sizeof(text), "%s, %02lld %s %lld %02lld:%02lld:%02lld GMT", DAYS[tm.wday % 7],
                              static_cast<long long>(tm.day), MONTHS[(tm.month + 11) % 12],
                              static_cast<long long>(tm.year), static_cast<long long>(tm.hour),
                              static_cast<long long>(tm.min), static_cast<long long>(tm.sec));
        // The formatter reports the length it wanted, so a cut-off text is clamped to what the
        // array holds.
        if (text_len >= sizeof(text))
            text_len = sizeof(text) - 1;
        when = now;
    }
    // Cuts the text to leave room for the NUL. out_len must be at least 1, or the subtraction
    // would wrap.
    size_t n = text_len < out_len ? text_len : out_len - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

// A caller's text with its length.
struct text {
    // Borrowed, not copied: the caller's string must outlive the request being written.
    const char *s;
    size_t      len;
    uint8_t     traits;
};

struct head_writer {
    // The next byte to write. There is no bounds check, so the destination must already be sized
    // from the plan.
    unsigned char *p;
    // Most texts of a head are short: copied without a call.
    void put(const char *s, size_t n)
    {
        if (n >= 16) {
            std::memcpy(p, s, n);
        } else if (n >= 8) {
            // Two 8-byte copies that may overlap cover 8 to 15 bytes: for n = 10 they write bytes
            // 0-7 and 2-9. The 4-byte branch works the same way, so n = 5 writes 0-3 and 1-4.
            uint64_t x;
            uint64_t y;
            std::memcpy(&x, s, 8);
            std::memcpy(&y, s + n - 8, 8);
            std::memcpy(p, &x, 8);
            std::memcpy(p + n - 8, &y, 8);
        } else if (n >= 4) {
            uint32_t x;
            uint32_t y;
            std::memcpy(&x, s, 4);
            std::memcpy(&y, s + n - 4, 4);
            std::memcpy(p, &x, 4);
            std::memcpy(p + n - 4, &y, 4);
        } else if (n > 0) {
            // First, middle and last byte cover lengths 1 to 3: n = 3 writes 0, 1, 2, while n = 1
            // writes byte 0 three times.
            p[0]     = static_cast<unsigned char>(s[0]);
            p[n / 2] = static_cast<unsigned char>(s[n / 2]);
            p[n - 1] = static_cast<unsigned char>(s[n - 1]);
        }
        p += n;
    }
    void line(const char *name, size_t nlen, const char *val, size_t vlen)
    {
        put(name, nlen);
        put(": ", 2);
        put(val, vlen);
        put("\r\n", 2);
    }
};

constexpr char k_octet[] = "application/octet-stream";

// The head of a request as the straight writer puts it: the caller's
// headers, then the ones the writer adds.
struct head_plan {
    // Points into the thread's cached scan, so a plan must be emitted before headers are scanned
    // again on this thread.
    const header_scan   *sc;
    const char          *content_type;
    size_t               ctl;
    bool                 ct_moves; // the argument replaces the caller's Content-Type, at the end
    char                 hp[512];  // Host line value when given as an argument
    size_t               hplen;
    bool                 host_line;
    text                 ua;
    char                 date[64];
    size_t               date_len;
    char                 num[24];
    // The digits sit at the right end of num, starting at this index, with no NUL after them.
    size_t               num_at;
    const unsigned char *body;
    size_t               body_len;
    size_t               total; // header lines, blank line and body
};

// Plans the headers of a request straight from the caller's headers when
// the header table would keep every name and value as given; the bytes are
// the ones the table would render. Anything else (lists, parameters,
// repeated names, a charset, headers the writer itself sets or checks) is
// left to the table.
fast_result plan_request_head(head_plan &pl, const text &host, uint16_t port, const text &user_agent,
                              const char *content_type, const header_scan &sc, const unsigned char *body,
                              size_t body_len, const char *charset)
{
    // A charset changes both the Content-Type and how the body is measured, and write_common
    // handles both.
    if (!M_str_isempty(charset))
        return fast_result::not_simple;
    uint8_t ctt = 0;
    size_t  ctl = scan_text(content_type, &ctt);
    // A line break is not refused here but handed on; write_common then rejects it. A type with
    // parameters, such as "text/html; level=1", also goes that way.
    if (ctl > 0 && ((ctt & T_BREAK) != 0 || !value_kept_verbatim("Content-Type", ctl, ctt)))
        return fast_result::not_simple;
    if (body == nullptr)
        body_len = 0;
    // When a Host or User-Agent comes both as an argument and in the headers, the header table
    // settles how they combine.
    if (!sc.simple || (sc.have_host && host.len > 0) || (sc.have_ua && user_agent.len > 0))
        return fast_result::not_simple;

    pl.sc           = &sc;
    pl.content_type = content_type;
    pl.ctl          = ctl;
    pl.ct_moves     = ctl > 0;
    pl.hplen        = 0;
    pl.host_line    = host.len > 0;
    pl.ua           = user_agent;
    if (host.len > 0) {
        // Port 80 is the HTTP default and 0 stands for none given, so both are left out: "a.com"
        // with port 8080 becomes "a.com:8080", with port 80 it stays "a.com".
        if (port != 0 && port != 80) {
            pl.hplen = M_snprintf(pl.hp, sizeof(pl.hp), "%s:%u", host.s, static_cast<unsigned>(port));
            if (pl.hplen >= sizeof(pl.hp))
                return fast_result::failed;
        } else {
            // Without a port an overlong host is left to the table route, which passes it on
            // without this buffer. With a port that route has the same 512-byte limit, so the
            // branch above fails at once.
            if (host.len >= sizeof(pl.hp))
                return fast_result::not_simple;
            // The NUL is copied too, because scan_text below measures pl.hp with strlen.
            std::memcpy(pl.hp, host.s, host.len + 1);
            pl.hplen = host.len;
        }
        uint8_t hpt = 0;
        scan_text(pl.hp, &hpt);
        if (!value_kept_verbatim("Host", pl.hplen, hpt))
            return fast_result::not_simple;
    } else if (!sc.have_host) {
        // HTTP/1.1 requires a Host, so a request with none from either source is refused.
        return fast_result::failed;
    }
    if (user_agent.len > 0 && !value_kept_verbatim("User-Agent", user_agent.len, user_agent.traits))
        return fast_result::not_simple;

    pl.date_len = sc.have_date ? 0 : date_now(pl.date, sizeof(pl.date));
    pl.num_at   = sizeof(pl.num);
    {
        // Digits are stored from the right: 120 leaves num_at at 24 - 3 = 21. The do loop runs at
        // least once, so an empty body gives "0".
        uint64_t v = body_len;
        do {
            pl.num[--pl.num_at] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
    }
    pl.body     = body;
    pl.body_len = body_len;

    // Must count exactly the lines emit_request_head writes, under the same conditions; change
    // both together. Host "a.com" with no headers, agent or body gives 2 for the blank line + 13
    // Host + 19 Content-Length + 40 Content-Type + 37 Date = 111.
    size_t total = 2 + body_len + sc.lines;
    if (pl.ct_moves)
        total -= sc.ct_line;
    if (pl.host_line)
        total += line_len(4, pl.hplen);
    if (user_agent.len > 0)
        total += line_len(10, user_agent.len);
    total += line_len(14, sizeof(pl.num) - pl.num_at);
    if (pl.ct_moves)
        total += line_len(12, ctl);
    else if (!sc.have_ct)
        total += line_len(12, sizeof(k_octet) - 1);
    if (!sc.have_date)
        total += line_len(4, pl.date_len);
    pl.total = total;
    return fast_result::written;
}

// Writes the planned head and body: pl.total bytes at dst.
void emit_request_head(const head_plan &pl, unsigned char *dst)
{
    const header_list &hl = pl.sc->hl;
    head_writer        w{dst};
    // Without a replacement this is hl.num, or ct_at has that value when the caller gave no
    // Content-Type; no index matches it and all headers are written.
    const size_t       skip = pl.ct_moves ? pl.sc->ct_at : hl.num;
    for (size_t n = 0; n < hl.num; n++) {
        if (n != skip)
            w.line(hl.key[n], hl.klen[n], hl.val[n], hl.vlen[n]);
    }
    if (pl.host_line)
        w.line("Host", 4, pl.hp, pl.hplen);
    if (pl.ua.len > 0)
        w.line("User-Agent", 10, pl.ua.s, pl.ua.len);
    w.line("Content-Length", 14, pl.num + pl.num_at, sizeof(pl.num) - pl.num_at);
    if (pl.ct_moves)
        w.line("Content-Type", 12, pl.content_type, pl.ctl);
    else if (!pl.sc->have_ct)
        w.line("Content-Type", 12, k_octet, sizeof(k_octet) - 1);
    if (!pl.sc->have_date)
        w.line("Date", 4, pl.date, pl.date_len);
    w.put("\r\n", 2);
    if (pl.body_len > 0)
        w.put(reinterpret_cast<const char *>(pl.body), pl.body_len);
}

// The request line's parts and the checks every request passes first.
// (Filled by request_check: no initializers, which would cost a wipe.)
struct request_args {
    // The fields hold nothing usable until request_check has returned true.
    const char        *mname;
    size_t             mlen;
    text               u;
    text               hst;
    text               a;
    const header_scan *sc;
};

bool request_check(request_args &ra, M_http_method_t method, const char *host, const char *uri,
                   const char *user_agent, const M_hash_dict_t *headers)
{
    ra.mname = M_http_method_to_str(method);
    // A method without a name cannot form a request line.
    if (ra.mname == nullptr)
        return false;
    ra.mlen  = std::strlen(ra.mname);
    ra.u     = text{uri, 0, 0};
    ra.hst   = text{host, 0, 0};
    ra.a     = text{user_agent, 0, 0};
    ra.u.len   = scan_text(uri, &ra.u.traits);
    ra.hst.len = scan_text(host, &ra.hst.traits);
    ra.a.len   = scan_text(user_agent, &ra.a.traits);
    // One test on the combined traits covers URI, host and user agent, before any byte is written.
    if (((ra.u.traits | ra.hst.traits | ra.a.traits) & T_BREAK) != 0)
        return false;
    // This scan is shared with the planning step. When M_http_simple_write_request falls back to
    // the buffer function, the check runs again but an unchanged table with a nonzero version id
    // is not rescanned.
    ra.sc = &scan_headers(headers);
    return ra.sc->safe;
}

#undef NAME_IS

} // namespace

extern "C" {

bool M_http_simple_write_request_buf(M_buf_t *buf, M_http_method_t method, const char *host, uint16_t port,
                                     const char *uri, const char *user_agent, const char *content_type,
                                     const M_hash_dict_t *headers, const unsigned char *body, size_t body_len,
                                     const char *charset)
{
    if (buf == nullptr)
        return false;
    request_args ra;
    if (!request_check(ra, method, host, uri, user_agent, headers))
        return false;

    // Marks the end of what buf already held. Every later failure truncates to it, so a refused
    // request leaves the earlier content as it was.
    size_t start = M_buf_len(buf);
    M_buf_add_bytes(buf, ra.mname, ra.mlen);
    M_buf_add_byte(buf, ' ');
    // An empty or NULL URI asks for the root path.
    if (ra.u.len == 0) {
        M_buf_add_byte(buf, '/');
    } else if ((ra.u.traits & T_ENC) != 0) {
        // The encoder may have appended part of the URI before it fails, which is why this path
        // truncates as well.
        if (M_textcodec_error_is_error(
                M_textcodec_encode_buf(buf, uri, M_TEXTCODEC_EHANDLER_FAIL, M_TEXTCODEC_PERCENT_URLMIN))) {
            M_buf_truncate(buf, start);
            return false;
        }
    } else {
        M_buf_add_bytes(buf, uri, ra.u.len);
    }
    M_buf_add_bytes(buf, " HTTP/1.1\r\n", 11);

    head_plan pl;
    switch (plan_request_head(pl, ra.hst, port, ra.a, content_type, *ra.sc, body, body_len, charset)) {
        case fast_result::written: {
            // Goes in as the number of bytes wanted and is read afterwards as the number
            // available.
            size_t         room = pl.total;
            unsigned char *dst  = M_buf_direct_write_start(buf, &room);
            // emit_request_head does not check bounds, so less room than planned has to stop the
            // write here.
            if (dst == nullptr || room < pl.total) {
                M_buf_truncate(buf, start);
                return false;
            }
            emit_request_head(pl, dst);
            M_buf_direct_write_end(buf, pl.total);
            return true;
        }
        case fast_result::failed:
            M_buf_truncate(buf, start);
            return false;
        case fast_result::not_simple:
            break;
    }
    // From here on the request goes through the header table, which deals with lists, parameters
    // and repeated names.
    http_owner owner;
    M_http_t  *http = owner.http;
    // Loaded before the arguments, so that Host, User-Agent and Content-Type are applied on top of
    // the caller's headers.
    M_http_set_headers(http, headers, false);
    if (!M_str_isempty(host)) {
        if (port != 0 && port != 80) {
            char hp[512];
            if (M_snprintf(hp, sizeof(hp), "%s:%u", host, static_cast<unsigned>(port)) >= sizeof(hp)) {
                M_buf_truncate(buf, start);
                return false;
            }
            M_http_set_header(http, "Host", hp);
        } else {
            M_http_set_header(http, "Host", host);
        }
    } else {
        // No host argument, so the headers must supply one; the returned string serves only as a
        // yes or no.
        char *h        = M_http_header(http, "Host");
        bool  has_host = h != nullptr;
        M_free(h);
        if (!has_host) {
            M_buf_truncate(buf, start);
            return false;
        }
    }
    if (!M_str_isempty(user_agent))
        M_http_add_header(http, "User-Agent", user_agent);

    // The code is 0 because the status rules apply to responses only.
    if (!write_common(buf, http, false, 0, content_type, body, body_len, charset)) {
        M_buf_truncate(buf, start);
        return false;
    }
    return true;
}

unsigned char *M_http_simple_write_request(M_http_method_t method, const char *host, uint16_t port,
                                           const char *uri, const char *user_agent, const char *content_type,
                                           const M_hash_dict_t *headers, const unsigned char *body,
                                           size_t body_len, const char *charset, size_t *len)
{
    // Set before any check, so a failed call leaves a length of 0 next to the NULL result.
    if (len != nullptr)
        *len = 0;
    // A request written straight goes into one block of its exact size.
    request_args ra;
    if (!request_check(ra, method, host, uri, user_agent, headers))
        return nullptr;
    // The length of an encoded URI is not known beforehand, so only a URI that needs no encoding
    // can go into a block of exact size.
    if ((ra.u.traits & T_ENC) == 0) {
        head_plan pl;
        switch (plan_request_head(pl, ra.hst, port, ra.a, content_type, *ra.sc, body, body_len, charset)) {
            case fast_result::written: {
                const char  *target = ra.u.len == 0 ? "/" : uri;
                const size_t tlen   = ra.u.len == 0 ? 1 : ra.u.len;
                // The 11 is " HTTP/1.1" plus the line end. GET for "/" with a 111-byte head gives
                // 3 + 1 + 1 + 11 + 111 = 127.
                const size_t n      = ra.mlen + 1 + tlen + 11 + pl.total;
                // One byte more than the request for a closing NUL, which is not counted in len.
                // The caller owns the block.
                auto        *out    = static_cast<unsigned char *>(M_malloc(n + 1));
                head_writer  w{out};
                w.put(ra.mname, ra.mlen);
                w.put(" ", 1);
                w.put(target, tlen);
                w.put(" HTTP/1.1\r\n", 11);
                emit_request_head(pl, w.p);
                out[n] = 0;
                if (len != nullptr)
                    *len = n;
                return out;
            }
            case fast_result::failed:
                return nullptr;
            case fast_result::not_simple:
                break;
        }
    }
    // Starts over in a growing buffer; nothing from the attempt above is kept.
    M_buf_t *buf = M_buf_create();
    if (!M_http_simple_write_request_buf(buf, method, host, port, uri, user_agent, content_type, headers, body,
                                         body_len, charset)) {
        // On failure the buffer is dropped here; on success M_buf_finish ends it and hands its
        // bytes to the caller.
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish(buf, len);
}

bool M_http_simple_write_response_buf(M_buf_t *buf, uint32_t code, const char *reason, const char *content_type,
                                      const M_hash_dict_t *headers, const unsigned char *body, size_t body_len,
                                      const char *charset)
{
    // A status code has at most three digits.
    if (buf == nullptr || code > 999)
        return false;
    // Checked before the status line is written. Responses have no direct route, so the headers
    // are read without the cached scan.
    if (has_ctl_break(reason) || !headers_safe(headers))
        return false;
    size_t start = M_buf_len(buf);
    M_buf_add_str(buf, "HTTP/1.1 ");
    M_buf_add_uint(buf, code);
    M_buf_add_byte(buf, ' ');
    // Without a reason from the caller, the standard text for the code is used.
    M_buf_add_str(buf, M_str_isempty(reason) ? M_http_code_to_reason(code) : reason);
    M_buf_add_str(buf, "\r\n");

    http_owner owner;
    M_http_set_headers(owner.http, headers, false);
    // Passing true and the code turns on the status rules: a 204 with a body fails here, and the
    // status line already written is removed.
    if (!write_common(buf, owner.http, true, code, content_type, body, body_len, charset)) {
        M_buf_truncate(buf, start);
        return false;
    }
    return true;
}

unsigned char *M_http_simple_write_response(uint32_t code, const char *reason, const char *content_type,
                                            const M_hash_dict_t *headers, const unsigned char *body,
                                            size_t body_len, const char *charset, size_t *len)
{
    // As in the request version, len is 0 whenever NULL is returned.
    if (len != nullptr)
        *len = 0;
    M_buf_t *buf = M_buf_create();
    if (!M_http_simple_write_response_buf(buf, code, reason, content_type, headers, body, body_len, charset)) {
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish(buf, len);
}

} // extern "C"
