// Incremental HTTP/1.x reader: start line, header blocks, plain, chunked
// and multipart bodies, reported through a table of callbacks.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quarnix/formats/http/m_http_int.hpp"

namespace {

// Both line limits leave out the closing CR LF, so a line of exactly 6144 bytes still passes.
// HEADER_BLOCK_MAX is a budget for a whole block: the reader sums the lengths of its lines, again
// without their CR LF, and starts afresh for the next block.
constexpr size_t START_LINE_MAX   = 6144;
constexpr size_t CHUNK_LINE_MAX   = 6144;
constexpr size_t HEADER_BLOCK_MAX = 8192;
constexpr size_t BOUNDARY_MAX     = 70;

// A plain message runs from ST_START through ST_HEADERS to ST_BODY and ST_DONE. A chunked one
// circles through ST_CHUNK_SIZE, ST_CHUNK_DATA and ST_CHUNK_END until a zero size leads to
// ST_TRAILERS. A multipart one circles through ST_PART_HEADER, ST_PART_DATA and ST_AFTER_DELIM
// until the closing delimiter leads to ST_EPILOGUE. The numbers matter, because is_multipart_state
// tests a range of them.
enum state_t : uint32_t {
    ST_START       = 0,
    ST_START_LINE  = 1,
    ST_HEADERS     = 2,
    ST_BODY        = 3,
    ST_CHUNK_SIZE  = 4,
    ST_CHUNK_DATA  = 5,
    ST_PREAMBLE    = 6,
    ST_PART_HEADER = 7,
    ST_PART_DATA   = 8,
    ST_AFTER_DELIM = 9,
    ST_EPILOGUE    = 10,
    ST_TRAILERS    = 11,
    ST_DONE        = 12,
    ST_CHUNK_END   = 13 /* the CR LF after a chunk's data */
};

// The three kinds of header block share one line parser; the kind picks the callbacks, and only
// BLOCK_MAIN can change how the body is framed.
enum block_t { BLOCK_MAIN, BLOCK_PART, BLOCK_TRAILER };

inline bool is_ws(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Whether a line holds a NUL or a CR (its own CR LF is not part of it). Lines
// are short: whole blocks, the last one overlapping the one before.
bool has_nul_or_cr(const unsigned char *p, size_t len)
{
#if defined(__SSE2__)
    if (len >= 16) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i cr   = _mm_set1_epi8('\r');
        auto          hit  = [&](const unsigned char *at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
            return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, cr))) != 0;
        };
        // For 20 bytes the loop tests bytes 0 to 15 and the final call tests bytes 4 to 19. The
        // length test above makes sure that last load does not start before p.
        size_t i = 0;
        for (; i + 16 <= len; i += 16) {
            if (hit(p + i))
                return true;
        }
        return i < len && hit(p + len - 16);
    }
#endif
    if (len >= 8) {
        auto word_hit = [](const unsigned char *at) {
            uint64_t w;
            // memcpy reads the word at any alignment without breaking the aliasing rules.
            std::memcpy(&w, at, sizeof(w));
            auto zero_byte = [](uint64_t v) {
                // Taking 1 from a zero byte borrows and sets its top bit, while the mask with ~v
                // drops bytes whose top bit was set before. A borrow can mark a wrong byte only
                // above a real zero byte, so the test for any hit at all stays exact.
                return (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL;
            };
            // The XOR turns a CR byte into zero, so the same zero test finds both values.
            return (zero_byte(w) | zero_byte(w ^ 0x0D0D0D0D0D0D0D0DULL)) != 0;
        };
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            if (word_hit(p + i))
                return true;
        }
        return i < len && word_hit(p + len - 8);
    }
    // Lines under 8 bytes come here, too short for a whole word to be loaded.
    for (size_t i = 0; i < len; i++) {
        if (p[i] == '\0' || p[i] == '\r')
            return true;
    }
    return false;
}

// First NUL, CR or LF inside a line, or null. A line holds none of them: a
// CR or LF alone would let one line carry another that a different reader
// splits off (RFC 9112 2.2). Only asked about a line known to hold one.
const unsigned char *find_line_break_byte(const unsigned char *p, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (p[i] == '\0' || p[i] == '\r' || p[i] == '\n')
            return p + i;
    }
    return nullptr;
}

// Bytes of an unterminated line that count against a limit: a final CR may
// be the start of its terminator.
size_t partial_line_len(const unsigned char *p, size_t len)
{
    // "abc" followed by a CR counts as 3 bytes, so a line of exactly the limit is not refused just
    // because its LF has yet to arrive.
    return (len > 0 && p[len - 1] == '\r') ? len - 1 : len;
}

enum class line_end { pending, done, refused, too_long };

// How the bytes [p, p + avail) decide the line that starts at p, by the
// first byte that decides anything, so that the same verdict comes at the
// same byte however the bytes are split:
//  - done: the line ends at a CR LF and is *len bytes long (at most max);
//  - refused: a NUL, a CR not followed by LF or an LF of its own shows the
//    line is bad (a CR or LF alone would let one line carry another that a
//    different reader splits off, RFC 9112 2.2); *len counts the bytes up
//    to the one that decided. With need_next an LF that does not start the
//    line is decided by the byte after it (a header line tells a folded
//    line by it). A peer that ends its lines with LF alone is refused at
//    that LF, not left waiting for a CR LF it never sends;
//  - too_long: the line runs past max bytes;
//  - pending: nothing is decided yet.
line_end find_line(const unsigned char *p, size_t avail, size_t max, bool need_next, size_t *len)
{
    // The usual case, whole lines of plain bytes: the first LF, with its CR
    // and nothing refused before it; or no LF yet and nothing refused.
    const size_t scan = avail < max + 2 ? avail : max + 2;
    // max + 2 bytes hold the longest allowed line with its CR LF, so an LF past that cannot end a
    // good line and is not searched for.
    const auto  *lf   = static_cast<const unsigned char *>(std::memchr(p, '\n', scan));
    if (lf != nullptr) {
        const size_t i = static_cast<size_t>(lf - p);
        // The CR of the terminator is left out of the scan, as it would count as a refused byte.
        // When any of these tests fails nothing is decided here, and the byte loop below finds the
        // exact verdict.
        if (i > 0 && p[i - 1] == '\r' && i - 1 <= max && !has_nul_or_cr(p, i - 1)) {
            *len = i - 1;
            return line_end::done;
        }
    } else if (scan == avail) {
        const size_t n = partial_line_len(p, avail);
        if (n <= max && !has_nul_or_cr(p, n))
            return line_end::pending;
    }
    // This loop gives the verdict when the quick path could not. The order of its tests matters: a
    // CR LF is looked at before the limit, so with max 4 the line "abcd" and its CR LF is done at
    // i = 4, while "abcde" is too long at the same i.
    for (size_t i = 0; i < avail; i++) {
        const unsigned char c = p[i];
        if (c == '\r') {
            // A CR as the last byte may be half of a CR LF, so the verdict waits for the next
            // byte.
            if (i + 1 == avail)
                return line_end::pending;
            if (p[i + 1] == '\n') {
                *len = i;
                return line_end::done;
            }
        }
        // The limit comes before the tests for refused bytes, so a NUL or a lone LF at index max
        // is reported as too long.
        if (i >= max)
            return line_end::too_long;
        if (c == '\0' || c == '\r') {
            *len = c == '\r' ? i + 2 : i + 1;
            return line_end::refused;
        }
        if (c == '\n') {
            // The byte after the LF is counted into *len, which lets header_line see whether white
            // space follows it. An LF at the start of the line is refused at once, as no line text
            // comes before it that could be folded.
            if (need_next && i > 0) {
                if (i + 1 == avail)
                    return line_end::pending;
                *len = i + 2;
            } else {
                *len = i + 1;
            }
            return line_end::refused;
        }
    }
    return line_end::pending;
}

// First occurrence of pat in [h, h + n): windows are short, so a first-byte
// scan beats a general substring search.
const unsigned char *find_delim(const unsigned char *h, size_t n, const char *pat, size_t plen)
{
    if (plen > n)
        return nullptr;
    // end is one past the last place where the whole pattern still fits, so memcmp stays inside
    // the window. For n = 10 and plen = 4 the starts 0 to 6 are tried.
    const unsigned char *end = h + (n - plen) + 1;
    const unsigned char *p   = h;
    while (p < end) {
        const auto *c = static_cast<const unsigned char *>(std::memchr(p, pat[0], static_cast<size_t>(end - p)));
        if (c == nullptr)
            return nullptr;
        if (std::memcmp(c, pat, plen) == 0)
            return c;
        p = c + 1;
    }
    return nullptr;
}

// Longest suffix of [buf, buf + n) that is a proper prefix of pat.
size_t partial_tail(const unsigned char *buf, size_t n, const char *pat, size_t plen)
{
    // Starting at plen - 1 leaves out a whole match, which find_delim has already ruled out. Going
    // down from the longest length gives the longest suffix: for a buffer ending in CR LF "-" and
    // the pattern CR LF "--B" the result is 3.
    size_t k = n < plen ? n : plen - 1;
    for (; k > 0; k--) {
        if (buf[n - k] == static_cast<unsigned char>(pat[0]) && std::memcmp(buf + n - k, pat, k) == 0)
            return k;
    }
    return 0;
}

// Moves the pointer and shortens the length in place; no byte is copied or written. Text of white
// space alone ends with length 0, which callers test for.
void trim(const char **s, size_t *len)
{
    while (*len > 0 && is_ws(static_cast<unsigned char>(**s))) {
        (*s)++;
        (*len)--;
    }
    while (*len > 0 && is_ws(static_cast<unsigned char>((*s)[*len - 1])))
        (*len)--;
}

inline char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Only s is folded to lower case, so lit must be given in lower case or it cannot match. The
// folding covers ASCII letters and does not depend on the locale.
bool caseeq_n(const char *s, size_t len, const char *lit)
{
    size_t llen = std::strlen(lit);
    if (len != llen)
        return false;
    for (size_t i = 0; i < len; i++) {
        if (lower(s[i]) != lit[i])
            return false;
    }
    return true;
}

// Compares the start alone and leaves what follows to the caller, as with the parameters after a
// media type. lit must be in lower case here too.
bool casestart_n(const char *s, size_t len, const char *lit)
{
    size_t llen = std::strlen(lit);
    if (len < llen)
        return false;
    for (size_t i = 0; i < llen; i++) {
        if (lower(s[i]) != lit[i])
            return false;
    }
    return true;
}

// Method by name ignoring case, without the constant-time comparisons the
// library uses for secrets.
M_http_method_t method_from(const char *s)
{
    // The index of a name is cast straight to M_http_method_t, so the order here must follow that
    // enum. Slot 0 holds no name and the loop starts at 1, so the null pointer is not compared.
    static constexpr const char *NAMES[] = {nullptr, "options", "get", "head", "post", "put", "delete", "trace",
                                            "connect", "patch"};
    size_t len = std::strlen(s);
    for (size_t i = 1; i < sizeof(NAMES) / sizeof(NAMES[0]); i++) {
        if (caseeq_n(s, len, NAMES[i]))
            return static_cast<M_http_method_t>(i);
    }
    return M_HTTP_METHOD_UNKNOWN;
}

// Decimal prefix (text after the digits ignored); false without digits or on
// overflow.
bool parse_dec_prefix(const char *s, size_t len, uint64_t *out)
{
    uint64_t v      = 0;
    size_t   digits = 0;
    for (size_t i = 0; i < len && s[i] >= '0' && s[i] <= '9'; i++) {
        uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tests v * 10 + d against the maximum before computing it. With v = 1844674407370955161 a
        // digit 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
        // 1844674407370955160 and fails.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
        digits++;
    }
    if (digits == 0)
        return false;
    *out = v;
    return true;
}

} // namespace

// What must outlast one call of M_http_reader_read. Unused input is not stored: the caller has to
// offer those bytes again with more after them. The reader owns delim and scratch, while thunk is
// handed to the callbacks and not freed.
struct M_http_reader {
    // A copy of the caller's table, so that table need not outlive the create call. A null entry
    // means its event is skipped.
    M_http_reader_callbacks_t cbs;
    uint32_t                  flags;
    void                     *thunk;
    char                     *delim;      /* "\r\n--" and the boundary */
    // Counts the "--" and the boundary. multipart_scan uses it with delim + 2, and adds 2 when it
    // wants the CR LF as well.
    size_t                    delim_len;  /* without the leading CR LF */
    uint32_t                  state;
    M_http_data_format_t      format;
    // Line bytes taken so far in the current header block, measured against HEADER_BLOCK_MAX and
    // set to 0 before a part's or the trailer block begins.
    size_t                    header_len;
    // Set from the request method; it decides in main_headers_done whether a request without a
    // Content-Length ends with its headers.
    bool                      no_body_request;
    // True when the end of the whole body is known beforehand. It stays false for a chunked body,
    // where len holds the size of the current chunk instead.
    bool                      len_known;
    uint64_t                  len;
    // Bytes taken towards len: of the body, or of the current chunk when the body is chunked.
    uint64_t                  len_read;
    // Number of the current chunk or part, from 0. It goes up when one ends, before the callback
    // that reports the end.
    size_t                    idx;
    bool                      mp_end_seen;
    // Set once the header block of a part has ended; multipart_missing picks its error by it.
    bool                      mp_data_seen;
    bool                      epilogue_started;
    M_http_message_type_t     type;

    uint32_t       status_code;
    bool           have_content_length;
    bool           have_chunked;
    bool           have_multipart;
    bool           after_preamble_delim; /* state 9 follows the first delimiter */
    bool           preamble_seen;        /* preamble bytes were handed over */
    // The first lasting error. Once it is set, later reads return it without using any bytes.
    M_http_error_t failed;
    size_t         head_read; /* bytes taken before the body: blank lines, start line, header block */
    char          *scratch;      /* grown on the heap past the inline space */
    size_t         scratch_size;
    char           scratch_inline[512];
};

namespace {

using reader = M_http_reader;

// Gives room for need bytes, with whatever an earlier use left in them. The next call may free or
// overwrite the block, so strings given to callbacks from here hold only until the reader parses
// another line.
char *scratch(reader *r, size_t need)
{
    if (need <= sizeof(r->scratch_inline))
        return r->scratch_inline;
    if (r->scratch_size < need) {
        size_t size = r->scratch_size == 0 ? 256 : r->scratch_size;
        // Doubling keeps the number of reallocations small: a first need of 600 goes 256, 512,
        // 1024.
        while (size < need)
            size *= 2;
        // The old block is freed before the new one is taken because its contents are not carried
        // over.
        M_free(r->scratch);
        r->scratch      = static_cast<char *>(M_malloc(size));
        r->scratch_size = size;
    }
    return r->scratch;
}

// ST_EPILOGUE is left out of the range: running out of bytes there is the normal end of the body,
// while in these states it means that the closing delimiter is missing.
bool is_multipart_state(uint32_t st)
{
    return st >= ST_PREAMBLE && st <= ST_AFTER_DELIM;
}

// The line parsers take lines as find_line decided them: a refused line
// ends with the byte that refused it (its error is named here); any other
// holds no NUL, CR or LF.
M_http_error_t parse_start_line(reader *r, const unsigned char *line, size_t len, bool refused)
{
    if (refused)
        return M_HTTP_ERROR_STARTLINE_MALFORMED;
    // The line is copied so that it can be cut into strings by writing NULs, which the caller's
    // const input does not allow.
    char *buf = scratch(r, len + 1);
    std::memcpy(buf, line, len);
    buf[len] = '\0';

    char *sp1 = static_cast<char *>(std::memchr(buf, ' ', len));
    if (sp1 == nullptr)
        return M_HTTP_ERROR_STARTLINE_MALFORMED;
    char *sp2 = std::strchr(sp1 + 1, ' ');
    // The first two fields must not be empty, but the third may be, and it may hold spaces.
    // "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not Found"; a response without a
    // reason phrase still needs the second space.
    if (sp2 == nullptr || sp1 == buf || sp2 == sp1 + 1)
        return M_HTTP_ERROR_STARTLINE_MALFORMED;
    *sp1        = '\0';
    *sp2        = '\0';
    char *first  = buf;
    char *second = sp1 + 1;
    char *third  = sp2 + 1;

    // A first field starting with "HTTP/", in exactly this case, makes the line a status line;
    // anything else is taken as a request method.
    if (std::strncmp(first, "HTTP/", 5) == 0) {
        M_http_version_t version = M_http_version_from_str(first);
        if (version == M_HTTP_VERSION_UNKNOWN)
            return M_HTTP_ERROR_UNKNOWN_VERSION;
        uint64_t code = 0;
        size_t   slen = std::strlen(second);
        // Nine digits at most keep the value within 32 bits. parse_dec_prefix accepts text after
        // the digits, so strspn has to make sure there is none: "200x" is refused.
        if (slen > 9 || !parse_dec_prefix(second, slen, &code) || std::strspn(second, "0123456789") != slen)
            return M_HTTP_ERROR_STARTLINE_MALFORMED;
        // Type and status are kept as well as reported, because response_has_no_body needs both
        // when the headers end.
        r->type        = M_HTTP_MESSAGE_TYPE_RESPONSE;
        r->status_code = static_cast<uint32_t>(code);
        if (r->cbs.start != nullptr)
            return r->cbs.start(M_HTTP_MESSAGE_TYPE_RESPONSE, version, M_HTTP_METHOD_UNKNOWN, nullptr,
                                r->status_code, *third != '\0' ? third : nullptr, r->thunk);
        return M_HTTP_ERROR_SUCCESS;
    }

    M_http_method_t method = method_from(first);
    if (method == M_HTTP_METHOD_UNKNOWN)
        return M_HTTP_ERROR_REQUEST_METHOD;
    // For these methods a missing Content-Length means that no body follows. One that is given is
    // still obeyed.
    switch (method) {
        case M_HTTP_METHOD_OPTIONS:
        case M_HTTP_METHOD_GET:
        case M_HTTP_METHOD_HEAD:
        case M_HTTP_METHOD_DELETE:
        case M_HTTP_METHOD_TRACE:
            r->no_body_request = true;
            break;
        default:
            break;
    }
    if (!quarnix::http::uri_valid(second, method))
        return M_HTTP_ERROR_URI;
    // The third field is everything after the second space, so "GET /a b HTTP/1.1" fails here: its
    // third field is "b HTTP/1.1".
    if (std::strncmp(third, "HTTP/", 5) != 0)
        return M_HTTP_ERROR_NOT_HTTP;
    M_http_version_t version = M_http_version_from_str(third);
    if (version == M_HTTP_VERSION_UNKNOWN)
        return M_HTTP_ERROR_UNKNOWN_VERSION;
    r->type = M_HTTP_MESSAGE_TYPE_REQUEST;
    if (r->cbs.start != nullptr)
        return r->cbs.start(M_HTTP_MESSAGE_TYPE_REQUEST, version, method, second, 0, nullptr, r->thunk);
    return M_HTTP_ERROR_SUCCESS;
}

// Runs for each Content-Type value, multipart or not. A value without the word "boundary" is
// accepted and leaves delim as it was; main_headers_done reports a missing delimiter if the body
// turns out to need one.
M_http_error_t set_boundary(reader *r, const char *val, size_t len)
{
    /* The text after the "=" that follows "boundary", up to the next
     * parameter, without surrounding quotes. */
    const char *b = nullptr;
    for (size_t i = 0; i + 8 <= len; i++) {
        if (casestart_n(val + i, len - i, "boundary")) {
            b = val + i + 8;
            break;
        }
    }
    if (b == nullptr)
        return M_HTTP_ERROR_SUCCESS;
    const char *end = val + len;
    const char *eq  = static_cast<const char *>(std::memchr(b, '=', static_cast<size_t>(end - b)));
    if (eq == nullptr)
        return M_HTTP_ERROR_MULTIPART_NOBOUNDARY;
    const char *s    = eq + 1;
    const char *semi = static_cast<const char *>(std::memchr(s, ';', static_cast<size_t>(end - s)));
    size_t      blen = static_cast<size_t>((semi != nullptr ? semi : end) - s);
    trim(&s, &blen);
    // Quotes are taken off as a pair. The length test keeps a single quote character from counting
    // as both ends.
    if (blen >= 2 && s[0] == '"' && s[blen - 1] == '"') {
        s++;
        blen -= 2;
    }
    if (blen == 0 || blen > BOUNDARY_MAX)
        return M_HTTP_ERROR_MULTIPART_NOBOUNDARY;
    // Frees the delimiter of an earlier Content-Type value, so the last boundary given is the one
    // in force.
    M_free(r->delim);
    r->delim_len = blen + 2;
    // Four bytes for CR LF "--" and one for the NUL. The boundary "XYZ" takes 8 bytes in all and
    // gives a delim_len of 5.
    r->delim     = static_cast<char *>(M_malloc(blen + 5));
    std::memcpy(r->delim, "\r\n--", 4);
    std::memcpy(r->delim + 4, s, blen);
    r->delim[blen + 4] = '\0';
    return M_HTTP_ERROR_SUCCESS;
}

// One value of a main header: framing checks, then the header callback.
M_http_error_t main_header_value(reader *r, const char *name, size_t name_len, const char *val, size_t vlen)
{
    if (caseeq_n(name, name_len, "content-length")) {
        // A second length is refused even when it equals the first and even when the body is
        // chunked.
        if (r->have_content_length)
            return M_HTTP_ERROR_HEADER_DUPLICATE;
        r->have_content_length = true;
        // Once the body is known to be chunked the length is not parsed at all, as the chunks
        // carry their own sizes.
        if (r->format != M_HTTP_DATA_FORMAT_CHUNKED) {
            uint64_t n = 0;
            if (!parse_dec_prefix(val, vlen, &n))
                return M_HTTP_ERROR_CONTENT_LENGTH_MALFORMED;
            // A length of 0 makes the message end with its headers: ST_BODY is skipped and
            // body_done is not called.
            if (n == 0)
                r->format = M_HTTP_DATA_FORMAT_NONE;
            r->len_known = true;
            r->len       = n;
        }
    } else if (caseeq_n(name, name_len, "transfer-encoding")) {
        if (casestart_n(val, vlen, "chunked")) {
            if (r->have_chunked)
                return M_HTTP_ERROR_HEADER_DUPLICATE;
            r->have_chunked = true;
            // Drops a length that an earlier Content-Length set, so chunked framing wins whichever
            // of the two headers comes first.
            r->len_known    = false;
            r->len          = 0;
            r->format       = M_HTTP_DATA_FORMAT_CHUNKED;
        }
    } else if (caseeq_n(name, name_len, "content-type")) {
        if (casestart_n(val, vlen, "multipart/form-data")) {
            if (r->have_multipart)
                return M_HTTP_ERROR_HEADER_DUPLICATE;
            r->have_multipart = true;
            // A Content-Length of 0 seen earlier stays in force, since an empty body holds no
            // parts to read.
            if (r->format != M_HTTP_DATA_FORMAT_NONE)
                r->format = M_HTTP_DATA_FORMAT_MULTIPART;
        }
        M_http_error_t err = set_boundary(r, val, vlen);
        if (err != M_HTTP_ERROR_SUCCESS)
            return err;
    }
    // The framing checks come first, so a value that fails them does not reach the callback.
    if (r->cbs.header != nullptr)
        return r->cbs.header(name, val, r->thunk);
    return M_HTTP_ERROR_SUCCESS;
}

// Part and trailer headers go straight to their callbacks, so a Content-Length inside a part
// cannot disturb the framing of the message.
M_http_error_t header_value(reader *r, block_t block, const char *name, size_t name_len, const char *val,
                            size_t vlen)
{
    switch (block) {
        case BLOCK_MAIN:
            return main_header_value(r, name, name_len, val, vlen);
        case BLOCK_PART:
            if (r->cbs.multipart_header != nullptr)
                return r->cbs.multipart_header(name, val, r->idx, r->thunk);
            return M_HTTP_ERROR_SUCCESS;
        case BLOCK_TRAILER:
            if (r->cbs.trailer != nullptr)
                return r->cbs.trailer(name, val, r->thunk);
            return M_HTTP_ERROR_SUCCESS;
    }
    return M_HTTP_ERROR_SUCCESS;
}

M_http_error_t header_line(reader *r, block_t block, const unsigned char *line, size_t len, bool refused)
{
    // The line holds at least one byte here: the reader handles the empty line itself, and a
    // refused line includes the byte that refused it.
    if (line[0] == ' ' || line[0] == '\t')
        return M_HTTP_ERROR_HEADER_FOLD;
    if (refused) {
        // LF and then white space is a folded line hidden in this one.
        const unsigned char *bad = find_line_break_byte(line, len);
        // find_line took one byte past the LF for this test. In "A: b", LF, space, that space
        // shows a folded line; any other byte there makes the header merely invalid.
        if (*bad == '\n' && bad > line && bad + 1 < line + len && (bad[1] == ' ' || bad[1] == '\t'))
            return M_HTTP_ERROR_HEADER_FOLD;
        return M_HTTP_ERROR_HEADER_INVALID;
    }
    const auto *colon = static_cast<const unsigned char *>(std::memchr(line, ':', len));
    // Refuses a line without a colon, an empty name, and white space between the name and the
    // colon.
    if (colon == nullptr || colon == line || is_ws(colon[-1]))
        return M_HTTP_ERROR_HEADER_INVALID;
    size_t      name_len = static_cast<size_t>(colon - line);
    const char *vsrc     = reinterpret_cast<const char *>(colon + 1);
    size_t      vsrc_len = len - name_len - 1;
    trim(&vsrc, &vsrc_len);

    /* name NUL value NUL, then room for one value piece at a time. */
    char *buf = scratch(r, name_len + 1 + (vsrc_len + 1) * 2);
    char *name = buf;
    std::memcpy(name, line, name_len);
    name[name_len] = '\0';
    char *val = buf + name_len + 1;
    std::memcpy(val, vsrc, vsrc_len);
    val[vsrc_len] = '\0';
    char *piece   = val + vsrc_len + 1;

    // The undivided value is reported before its pieces. What these callbacks return is dropped,
    // so they cannot stop the read.
    switch (block) {
        case BLOCK_MAIN:
            if (r->cbs.header_full != nullptr)
                (void)r->cbs.header_full(name, val, r->thunk);
            break;
        case BLOCK_PART:
            if (r->cbs.multipart_header_full != nullptr)
                (void)r->cbs.multipart_header_full(name, val, r->idx, r->thunk);
            break;
        case BLOCK_TRAILER:
            if (r->cbs.trailer_full != nullptr)
                (void)r->cbs.trailer_full(name, val, r->thunk);
            break;
    }

    // An empty value must be handed over here: the loop below would refuse it as an empty piece.
    if (vsrc_len == 0 || quarnix::http::header_is_single_value(name))
        return header_value(r, block, name, name_len, val, vsrc_len);

    const char *p   = val;
    const char *end = val + vsrc_len;
    while (true) {
        const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        const char *s     = p;
        size_t      slen  = static_cast<size_t>((comma != nullptr ? comma : end) - p);
        trim(&s, &slen);
        // "a, b" gives "a" and then "b". "a,,b" fails at the empty piece, after "a" has already
        // been reported.
        if (slen == 0)
            return M_HTTP_ERROR_HEADER_INVALID;
        // Each piece is copied out because val has no NUL at the commas and must stay whole for
        // the search for the next one.
        std::memcpy(piece, s, slen);
        piece[slen]        = '\0';
        M_http_error_t err = header_value(r, block, name, name_len, piece, slen);
        if (err != M_HTTP_ERROR_SUCCESS)
            return err;
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    return M_HTTP_ERROR_SUCCESS;
}

bool response_has_no_body(const reader *r)
{
    if (r->type != M_HTTP_MESSAGE_TYPE_RESPONSE)
        return false;
    // The bytes of a response do not tell whether it answers a HEAD request, so the caller has to
    // say so with this flag.
    if (r->flags & M_HTTP_READER_HEAD_RESPONSE)
        return true;
    return (r->status_code >= 100 && r->status_code < 200) || r->status_code == 204 || r->status_code == 304;
}

// Turns what the headers said into the state that reads the body. The check for bodiless responses
// must come before the switch, because it overrides the format the headers chose.
M_http_error_t main_headers_done(reader *r)
{
    bool request = r->type == M_HTTP_MESSAGE_TYPE_REQUEST;
    if (response_has_no_body(r)) {
        /* A Content-Length here describes what a GET would have returned. */
        r->format    = M_HTTP_DATA_FORMAT_NONE;
        r->len_known = true;
        r->len       = 0;
    }
    switch (r->format) {
        case M_HTTP_DATA_FORMAT_BODY:
            // Without a length, a GET ends at its headers with the format NONE. The message is
            // then done without passing ST_BODY, so body_done is not called.
            if (request && r->no_body_request && !r->len_known) {
                r->format    = M_HTTP_DATA_FORMAT_NONE;
                r->len_known = true;
                r->len       = 0;
                r->state     = ST_DONE;
                break;
            }
            // Other requests without a length, such as POST, have an empty body. They keep the
            // format BODY, and the next pass of the read loop finishes ST_BODY at once and calls
            // body_done. A response is left open and runs until its sender stops.
            if (request && !r->len_known) {
                r->len_known = true;
                r->len       = 0;
            }
            r->state = ST_BODY;
            break;
        case M_HTTP_DATA_FORMAT_MULTIPART:
            // An open end is accepted for a multipart response but not for a request.
            if (request && !r->len_known)
                return M_HTTP_ERROR_MULTIPART_INVALID;
            if (r->delim == nullptr)
                return M_HTTP_ERROR_MULTIPART_NOBOUNDARY;
            r->state = ST_PREAMBLE;
            break;
        case M_HTTP_DATA_FORMAT_CHUNKED:
            r->state = ST_CHUNK_SIZE;
            break;
        case M_HTTP_DATA_FORMAT_NONE:
        default:
            if (request) {
                r->len_known = true;
                r->len       = 0;
            }
            r->state = ST_DONE;
            break;
    }
    // Counting starts at the first body byte, since a Content-Length does not cover the head.
    r->len_read = 0;
    // The callback comes last, so the format it is given is the final one.
    if (r->cbs.header_done != nullptr)
        return r->cbs.header_done(r->format, r->thunk);
    return M_HTTP_ERROR_SUCCESS;
}

M_http_error_t header_block_done(reader *r, block_t block)
{
    switch (block) {
        case BLOCK_MAIN:
            return main_headers_done(r);
        case BLOCK_PART:
            // The new state is set before the callback runs, here and in the trailer case.
            r->state        = ST_PART_DATA;
            r->mp_data_seen = true;
            if (r->cbs.multipart_header_done != nullptr)
                return r->cbs.multipart_header_done(r->idx, r->thunk);
            return M_HTTP_ERROR_SUCCESS;
        case BLOCK_TRAILER:
            r->state = ST_DONE;
            if (r->cbs.trailer_done != nullptr)
                return r->cbs.trailer_done(r->thunk);
            return M_HTTP_ERROR_SUCCESS;
    }
    return M_HTTP_ERROR_SUCCESS;
}

M_http_error_t chunk_size_line(reader *r, const unsigned char *line, size_t len, bool refused)
{
    const char *s    = reinterpret_cast<const char *>(line);
    const char *semi = static_cast<const char *>(std::memchr(s, ';', len));
    // Names the error by where the deciding byte stands. A lone LF in "5", LF is a fault of the
    // length, while in "5;a", LF it is a fault of the extension. A NUL makes the line malformed
    // wherever it is.
    if (refused) {
        const unsigned char *bad = find_line_break_byte(line, len);
        if (*bad == '\0')
            return M_HTTP_ERROR_CHUNK_MALFORMED;
        // A CR or LF in the size is not a digit; after the ";" it breaks an
        // extension.
        return (semi == nullptr || reinterpret_cast<const char *>(bad) < semi) ? M_HTTP_ERROR_CHUNK_LENGTH
                                                                                : M_HTTP_ERROR_CHUNK_EXTENSION;
    }
    const char *num  = s;
    size_t      nlen = static_cast<size_t>((semi != nullptr ? semi : s + len) - s);
    trim(&num, &nlen);
    // An empty size and a leading minus get the malformed error; other characters that are no hex
    // digit get the length error below.
    if (nlen == 0 || num[0] == '-')
        return M_HTTP_ERROR_CHUNK_MALFORMED;
    uint64_t size = 0;
    for (size_t i = 0; i < nlen; i++) {
        int d = M_chr_xdigit(num[i]);
        // Shifting left by 4 would lose bits if any of the top four were set, so that is tested
        // first. Leading zeros do no harm. "1A" goes 1, then 1 * 16 + 10 = 26.
        if (d < 0 || (size >> 60) != 0)
            return M_HTTP_ERROR_CHUNK_LENGTH;
        size = (size << 4) | static_cast<uint64_t>(d);
    }

    if (semi != nullptr) {
        size_t      elen = len - static_cast<size_t>(semi + 1 - s);
        // An extension needs its name, its value and two NULs, which this size covers. Each
        // extension overwrites the one before, so a callback must copy what it wants to keep.
        char       *buf  = scratch(r, elen * 2 + 2);
        const char *p    = semi + 1;
        const char *end  = s + len;
        while (true) {
            const char *next = static_cast<const char *>(std::memchr(p, ';', static_cast<size_t>(end - p)));
            const char *item = p;
            size_t      ilen = static_cast<size_t>((next != nullptr ? next : end) - p);
            const char *eq   = static_cast<const char *>(std::memchr(item, '=', ilen));
            const char *name = item;
            size_t      name_len = eq != nullptr ? static_cast<size_t>(eq - item) : ilen;
            trim(&name, &name_len);
            // Refuses "5;" and "5;;a" alike, as both hold an extension without a name.
            if (name_len == 0)
                return M_HTTP_ERROR_CHUNK_EXTENSION;
            char *kbuf = buf;
            std::memcpy(kbuf, name, name_len);
            kbuf[name_len] = '\0';
            // The value stays null for an extension without "=", while "a=" gives an empty string,
            // so a callback can tell the two apart.
            char *vbuf     = nullptr;
            if (eq != nullptr) {
                const char *v    = eq + 1;
                size_t      vlen = ilen - static_cast<size_t>(v - item);
                if (std::memchr(v, '=', vlen) != nullptr)
                    return M_HTTP_ERROR_CHUNK_EXTENSION;
                trim(&v, &vlen);
                vbuf = buf + name_len + 1;
                std::memcpy(vbuf, v, vlen);
                vbuf[vlen] = '\0';
            }
            // Extensions are reported before any data of their chunk, with the index that chunk
            // will have. The closing chunk of size 0 can carry them too.
            if (r->cbs.chunk_extensions != nullptr) {
                M_http_error_t err = r->cbs.chunk_extensions(kbuf, vbuf, r->idx, r->thunk);
                if (err != M_HTTP_ERROR_SUCCESS)
                    return err;
            }
            if (next == nullptr)
                break;
            p = next + 1;
        }
        if (r->cbs.chunk_extensions_done != nullptr) {
            M_http_error_t err = r->cbs.chunk_extensions_done(r->idx, r->thunk);
            if (err != M_HTTP_ERROR_SUCCESS)
                return err;
        }
    }

    // The size 0 ends the data. The trailer block follows even when it holds no headers, and its
    // empty line ends the message. chunk_data_done is not called for this chunk.
    if (size == 0) {
        r->state      = ST_TRAILERS;
        r->header_len = 0;
        if (r->cbs.chunk_data_finished != nullptr)
            return r->cbs.chunk_data_finished(r->thunk);
        return M_HTTP_ERROR_SUCCESS;
    }
    r->state    = ST_CHUNK_DATA;
    r->len      = size;
    r->len_read = 0;
    return M_HTTP_ERROR_SUCCESS;
}

// The error depends on whether the headers of some part were read to their end before the body
// broke off.
M_http_error_t multipart_missing(const reader *r)
{
    return r->mp_data_seen ? M_HTTP_ERROR_MULTIPART_MISSING_DATA : M_HTTP_ERROR_MULTIPART_MISSING;
}

// Scan of preamble or part data in [p, p + n). Sets *used; returns an error,
// or success with *found when a delimiter was consumed.
M_http_error_t multipart_scan(reader *r, const unsigned char *p, size_t n, bool last, size_t *used)
{
    *used                = 0;
    const char *delim    = r->delim + 2; /* "--boundary" */
    size_t      dlen     = r->delim_len;
    bool        preamble = r->state == ST_PREAMBLE;
    // The search leaves out the leading CR LF because the first delimiter may stand at the very
    // start of the body. The CR LF is then checked by hand in front of a hit.
    const auto *hit      = find_delim(p, n, delim, dlen);

    size_t data_len;
    size_t consume;
    bool   bad = false;
    if (hit != nullptr) {
        size_t at = static_cast<size_t>(hit - p);
        // A delimiter at offset 0 is accepted without its CR LF only before any preamble was
        // handed over. Later, offset 0 is just the start of this piece, not of the body.
        if (at == 0 && preamble && !r->preamble_seen) {
            data_len = 0;
            consume  = dlen;
        } else if (at >= 2 && p[at - 2] == '\r' && p[at - 1] == '\n') {
            // The CR LF belongs to the delimiter, not to the data. For "hi", CR LF, "--B" the hit
            // is at 4, so 2 bytes are data and 4 + 3 = 7 are used.
            data_len = at - 2;
            consume  = at + dlen;
        } else {
            /* A delimiter without its CR LF: what came before it is handed
             * over (as it would be had it arrived in pieces), then the read
             * fails. */
            data_len = at;
            consume  = at;
            bad      = true;
        }
    } else if (last) {
        /* Nothing more will come: hand over what there is, then fail. */
        data_len = n;
        consume  = n;
    } else {
        size_t hold1 = partial_tail(p, n, r->delim, dlen + 2);
        size_t hold2 = partial_tail(p, n, delim, dlen);
        // Bytes that may begin a delimiter are held back and left unused, so the caller offers
        // them again. With "abc", CR LF, "-" the form with CR LF matches 3 bytes and the one
        // without matches 1; the longer is held and "abc" is handed over.
        size_t hold  = hold1 > hold2 ? hold1 : hold2;
        data_len     = n - hold;
        consume      = data_len;
    }

    if (data_len > 0) {
        M_http_error_t err = M_HTTP_ERROR_SUCCESS;
        if (preamble) {
            r->preamble_seen = true;
            if (r->cbs.multipart_preamble != nullptr)
                err = r->cbs.multipart_preamble(p, data_len, r->thunk);
        } else if (r->cbs.multipart_data != nullptr) {
            err = r->cbs.multipart_data(p, data_len, r->idx, r->thunk);
        }
        // *used is still 0 here, so data that its callback refused is not counted as read.
        if (err != M_HTTP_ERROR_SUCCESS)
            return err;
    }
    *used = consume;
    if (bad)
        return M_HTTP_ERROR_MULTIPART_INVALID;
    if (hit == nullptr)
        return last ? multipart_missing(r) : M_HTTP_ERROR_SUCCESS;

    r->state                = ST_AFTER_DELIM;
    // The next state has to know which delimiter this was: after the first one, a closing "--"
    // means a body without any part.
    r->after_preamble_delim = preamble;
    if (!preamble) {
        // The callback gets the index of the part that has just ended; the part that follows
        // already has the next one.
        size_t idx = r->idx++;
        if (r->cbs.multipart_data_done != nullptr)
            return r->cbs.multipart_data_done(idx, r->thunk);
    }
    return M_HTTP_ERROR_SUCCESS;
}

M_http_error_t finish(reader *r, M_http_error_t err)
{
    // Codes up to M_HTTP_ERROR_MOREDATA are returned but not kept, so a later read can go on.
    // Anything above it is remembered and ends the use of this reader.
    if (err > M_HTTP_ERROR_MOREDATA)
        r->failed = err;
    return err;
}

} // namespace

extern "C" {

// Zeroed memory sets the counters to 0, the flags to false and the pointers to null. A null cbs is
// accepted and leaves every callback unset.
M_http_reader_t *M_http_reader_create(const M_http_reader_callbacks_t *cbs, uint32_t flags, void *thunk)
{
    auto *r = static_cast<M_http_reader_t *>(M_malloc_zero(sizeof(M_http_reader_t)));
    if (cbs != nullptr)
        r->cbs = *cbs;
    r->flags  = flags;
    r->thunk  = thunk;
    // A message is taken to have a plain body until its headers say otherwise.
    r->format = M_HTTP_DATA_FORMAT_BODY;
    // With M_HTTP_READER_SKIP_START the data must begin at the first header line, and the start
    // callback is not called.
    r->state  = (flags & M_HTTP_READER_SKIP_START) ? ST_HEADERS : ST_START;
    return r;
}

void M_http_reader_destroy(M_http_reader_t *httpr)
{
    if (httpr == nullptr)
        return;
    M_free(httpr->delim);
    M_free(httpr->scratch);
    M_free(httpr);
}

// Feeds bytes to the state machine until they run out or the message ends. *len_read tells how
// many were used; the caller must offer the rest again, followed by more, since an incomplete line
// is not kept. Success means the message is complete, and bytes after it are left unused.
M_http_error_t M_http_reader_read(M_http_reader_t *r, const unsigned char *data, size_t data_len, size_t *len_read)
{
    if (len_read != nullptr)
        *len_read = 0;
    // An empty read counts as wrong use, but it is not remembered, so the reader can still be
    // used.
    if (r == nullptr || data == nullptr || data_len == 0)
        return M_HTTP_ERROR_INVALIDUSE;
    if (r->failed != M_HTTP_ERROR_SUCCESS)
        return r->failed;
    if (r->state == ST_DONE)
        return M_HTTP_ERROR_SUCCESS;

    size_t         pos  = 0;
    M_http_error_t err  = M_HTTP_ERROR_SUCCESS;
    bool           stop = false;
    /* Every failure reports the bytes used up to it. */
    auto fail = [&](M_http_error_t code) {
        if (len_read != nullptr)
            *len_read = pos;
        return finish(r, code);
    };

    // Each pass handles one step of one state. A pass may run with no bytes left, and it must: a
    // body of length 0 is finished that way in the same call that read its headers.
    while (!stop && r->state != ST_DONE) {
        const unsigned char *p     = data + pos;
        size_t               avail = data_len - pos;

        switch (r->state) {
            case ST_START: {
                size_t i = 0;
                // White space before the start line is used up at once, so it need not be offered
                // again, and counts towards head_read.
                while (i < avail && is_ws(p[i]))
                    i++;
                pos += i;
                r->head_read += i;
                if (i == avail) {
                    stop = true;
                    break;
                }
                r->state = ST_START_LINE;
                break;
            }
            case ST_START_LINE: {
                size_t         ll = 0;
                const line_end le = find_line(p, avail, START_LINE_MAX, false, &ll);
                if (le == line_end::pending) {
                    stop = true;
                    break;
                }
                if (le == line_end::too_long)
                    return fail(M_HTTP_ERROR_STARTLINE_LENGTH);
                // pos is not moved for a refused line, so the bytes reported as used stop at its
                // start.
                if (le == line_end::refused)
                    return fail(parse_start_line(r, p, ll, true));
                err = parse_start_line(r, p, ll, false);
                // A line that ended properly counts as used even when its contents then fail, so
                // pos moves before the error is looked at. The 2 is its CR LF.
                pos += ll + 2;
                r->head_read += ll + 2;
                if (err != M_HTTP_ERROR_SUCCESS) {
                    return fail(err);
                }
                r->state      = ST_HEADERS;
                r->header_len = 0;
                break;
            }
            case ST_HEADERS:
            case ST_PART_HEADER:
            case ST_TRAILERS: {
                block_t block = r->state == ST_HEADERS ? BLOCK_MAIN
                                : r->state == ST_PART_HEADER ? BLOCK_PART
                                                              : BLOCK_TRAILER;
                bool in_body = block == BLOCK_PART;
                bool last    = false;
                // The headers of a part lie inside the body, so with a known length the search
                // must not run into bytes that follow the message.
                if (in_body && r->len_known && r->len - r->len_read <= avail) {
                    avail = static_cast<size_t>(r->len - r->len_read);
                    last  = true;
                }
                // What is left of the block's budget limits this line: after 100 bytes of lines,
                // 8092 remain. With no room left the empty line that ends the block is still
                // accepted, as its length is 0.
                const size_t   room = r->header_len < HEADER_BLOCK_MAX ? HEADER_BLOCK_MAX - r->header_len : 0;
                size_t         ll   = 0;
                const line_end le   = find_line(p, avail, room, true, &ll);
                if (le == line_end::pending) {
                    // The body has no more bytes to complete this line, so waiting would be in
                    // vain.
                    if (last)
                        return fail(multipart_missing(r));
                    stop = true;
                    break;
                }
                if (le == line_end::too_long)
                    return fail(M_HTTP_ERROR_HEADER_LENGTH);
                if (le == line_end::refused)
                    return fail(header_line(r, block, p, ll, true));
                pos += ll + 2;
                // Part headers count towards the length of the body. Main headers come before it,
                // and trailers belong to a chunked body, where this count is per chunk.
                if (in_body)
                    r->len_read += ll + 2;
                if (block == BLOCK_MAIN)
                    r->head_read += ll + 2;
                // An empty line ends the block. It must not reach header_line, which looks at the
                // first byte of the line.
                if (ll == 0) {
                    err = header_block_done(r, block);
                } else {
                    r->header_len += ll;
                    err = header_line(r, block, p, ll, false);
                }
                if (err != M_HTTP_ERROR_SUCCESS) {
                    return fail(err);
                }
                break;
            }
            case ST_BODY: {
                size_t n = avail;
                // Stops at the end of the body, so bytes of a message that follows stay unused.
                // Without a known length everything offered belongs to the body.
                if (r->len_known && r->len - r->len_read < n)
                    n = static_cast<size_t>(r->len - r->len_read);
                if (n > 0 && r->cbs.body != nullptr)
                    err = r->cbs.body(p, n, r->thunk);
                pos += n;
                r->len_read += n;
                // Also true at once for a length of 0, where body_done is called without any body
                // callback before it.
                if (err == M_HTTP_ERROR_SUCCESS && r->len_known && r->len_read == r->len) {
                    r->state = ST_DONE;
                    if (r->cbs.body_done != nullptr)
                        err = r->cbs.body_done(r->thunk);
                }
                if (err != M_HTTP_ERROR_SUCCESS) {
                    return fail(err);
                }
                if (pos == data_len)
                    stop = true;
                break;
            }
            case ST_CHUNK_SIZE: {
                size_t         ll = 0;
                const line_end le = find_line(p, avail, CHUNK_LINE_MAX, false, &ll);
                if (le == line_end::pending) {
                    stop = true;
                    break;
                }
                if (le == line_end::too_long)
                    return fail(M_HTTP_ERROR_CHUNK_STARTLINE_LENGTH);
                if (le == line_end::refused)
                    return fail(chunk_size_line(r, p, ll, true));
                pos += ll + 2;
                err = chunk_size_line(r, p, ll, false);
                if (err != M_HTTP_ERROR_SUCCESS) {
                    return fail(err);
                }
                break;
            }
            case ST_CHUNK_DATA: {
                size_t n = avail;
                // The data may come in many reads. Each piece is handed on as it arrives, and no
                // more than the rest of the chunk is taken.
                if (r->len - r->len_read < n)
                    n = static_cast<size_t>(r->len - r->len_read);
                if (n > 0 && r->cbs.chunk_data != nullptr)
                    err = r->cbs.chunk_data(p, n, r->idx, r->thunk);
                pos += n;
                r->len_read += n;
                if (err != M_HTTP_ERROR_SUCCESS) {
                    return fail(err);
                }
                // A chunk that is still short has used up all the input, so the loop stops to wait
                // for more.
                if (r->len_read == r->len)
                    r->state = ST_CHUNK_END;
                else
                    stop = true;
                break;
            }
            case ST_CHUNK_END: {
                // The CR LF may be split between two reads. A lone CR is left unused and offered
                // again, while a wrong first byte is refused without waiting for the second.
                if (avail < 2) {
                    if (avail == 1 && p[0] != '\r')
                        return fail(M_HTTP_ERROR_CHUNK_DATA_MALFORMED);
                    stop = true;
                    break;
                }
                if (p[0] != '\r' || p[1] != '\n')
                    return fail(M_HTTP_ERROR_CHUNK_DATA_MALFORMED);
                pos += 2;
                size_t idx = r->idx++;
                r->state   = ST_CHUNK_SIZE;
                if (r->cbs.chunk_data_done != nullptr)
                    err = r->cbs.chunk_data_done(idx, r->thunk);
                if (err != M_HTTP_ERROR_SUCCESS) {
                    return fail(err);
                }
                break;
            }
            case ST_PREAMBLE:
            case ST_PART_DATA:
            case ST_AFTER_DELIM:
            case ST_EPILOGUE: {
                /* With a known length only the bytes still expected belong
                 * to this message. */
                size_t window = avail;
                bool   last   = false;
                if (r->len_known) {
                    uint64_t remaining = r->len - r->len_read;
                    // Equality counts as last too: when the window ends exactly where the body
                    // does, nothing more can come.
                    if (remaining <= window) {
                        window = static_cast<size_t>(remaining);
                        last   = true;
                    }
                }
                size_t used = 0;
                if (r->state == ST_EPILOGUE) {
                    // Runs until the bytes after the closing delimiter are settled: they are
                    // either the end of the body or a CR LF. epilogue_started keeps later reads
                    // from asking for that CR LF again.
                    if (!r->epilogue_started) {
                        if (last && window == 0) {
                            /* The body ends right after the closing delimiter. */
                        } else if (window < 2) {
                            if (last || (window == 1 && p[0] != '\r'))
                                return fail(M_HTTP_ERROR_MULTIPART_INVALID);
                            stop = true;
                            break;
                        } else if (p[0] != '\r' || p[1] != '\n') {
                            return fail(M_HTTP_ERROR_MULTIPART_INVALID);
                        } else {
                            used = 2;
                        }
                        r->epilogue_started = true;
                    }
                    // The CR LF after the closing delimiter is skipped and not given to the
                    // callback as epilogue text.
                    if (window > used && r->cbs.multipart_epilouge != nullptr)
                        err = r->cbs.multipart_epilouge(p + used, window - used, r->thunk);
                    used = window;
                    pos += used;
                    r->len_read += used;
                    // Only a known length can end the epilogue. Without one the state stays open
                    // and takes whatever else arrives.
                    if (err == M_HTTP_ERROR_SUCCESS && last) {
                        r->state = ST_DONE;
                        if (r->cbs.multipart_epilouge_done != nullptr)
                            err = r->cbs.multipart_epilouge_done(r->thunk);
                    }
                    if (err != M_HTTP_ERROR_SUCCESS) {
                        return fail(err);
                    }
                    stop = r->state != ST_DONE;
                    break;
                }
                if (r->state == ST_AFTER_DELIM) {
                    // Two bytes decide what the delimiter was: "--" closes the body and CR LF
                    // opens a part. A single byte that starts neither is refused right away.
                    if (window < 2) {
                        if (last)
                            return fail(multipart_missing(r));
                        if (window == 1 && p[0] != '-' && p[0] != '\r')
                            return fail(M_HTTP_ERROR_MULTIPART_INVALID);
                        stop = true;
                        break;
                    }
                    bool first_delim = r->after_preamble_delim;
                    if (p[0] == '-' && p[1] == '-') {
                        if (first_delim)
                            return fail(M_HTTP_ERROR_MULTIPART_MISSING_DATA);
                        pos += 2;
                        r->len_read += 2;
                        r->mp_end_seen = true;
                        r->state       = ST_EPILOGUE;
                        if (r->cbs.multipart_data_finished != nullptr)
                            err = r->cbs.multipart_data_finished(r->thunk);
                    } else if (p[0] == '\r' && p[1] == '\n') {
                        pos += 2;
                        r->len_read += 2;
                        r->state      = ST_PART_HEADER;
                        r->header_len = 0;
                        // The preamble counts as finished once the first delimiter proves to open
                        // a part. This is called even when there was no preamble text.
                        if (first_delim && r->cbs.multipart_preamble_done != nullptr)
                            err = r->cbs.multipart_preamble_done(r->thunk);
                    } else {
                        return fail(M_HTTP_ERROR_MULTIPART_INVALID);
                    }
                    if (err != M_HTTP_ERROR_SUCCESS) {
                        return fail(err);
                    }
                    break;
                }
                err = multipart_scan(r, p, window, last, &used);
                // The scan may have handed data over before it failed, so its bytes are counted
                // before the error is looked at.
                pos += used;
                r->len_read += used;
                if (err != M_HTTP_ERROR_SUCCESS) {
                    return fail(err);
                }
                // Without a delimiter, what is left is at most the start of one, and scanning it
                // again would change nothing until more bytes arrive.
                if (r->state != ST_AFTER_DELIM)
                    stop = true;
                break;
            }
            default:
                stop = true;
                break;
        }
        // With "--B" as the last bytes of the body, for example, the delimiter is found but
        // nothing can follow it. Without this check the read would ask for data that cannot come.
        if (!stop && r->len_known && is_multipart_state(r->state) && r->len_read == r->len) {
            /* Every expected byte was read without reaching the end. */
            return fail(multipart_missing(r));
        }
    }

    if (len_read != nullptr)
        *len_read = pos;
    if (r->state == ST_DONE)
        return M_HTTP_ERROR_SUCCESS;
    // The message has no stated end here. It may be complete already, and the caller settles that
    // when the connection closes.
    if (!r->len_known && (r->state == ST_BODY || r->state == ST_EPILOGUE))
        return M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE;
    return M_HTTP_ERROR_MOREDATA;
}

} // extern "C"

namespace quarnix::http {

size_t reader_head_len(const M_http_reader_t *r)
{
    // The count includes the empty line that ends the header block and no longer changes once the
    // body has begun. A null reader gives 0.
    return r == nullptr ? 0 : r->head_read;
}

} // namespace quarnix::http
