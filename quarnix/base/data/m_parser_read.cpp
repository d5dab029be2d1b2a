// Byte-stream parser: reads into caller buffers, new strings, byte buffers and
// new parsers; splitting; the STX/ETX/LRC frame reader.
//
// Every read that selects bytes by a rule first measures the selection, then
// copies it out and consumes it, so a destination that is too small leaves
// the parser untouched and consumed bytes of an owned parser are wiped as
// soon as no mark holds them.
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_parser.h>

#include "quarnix/base/data/m_parser_int.hpp"

#include <cstring>

using namespace quarnix::parser_int;

namespace {

// Maps a null string to length 0, so the char * readers can pass an optional pattern or set
// straight on and let the length checks further down deal with it.
size_t slen(const char *s)
{
    return s == nullptr ? 0 : std::strlen(s);
}

const unsigned char *ub(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

// Selection rules shared by every destination family.
struct sel {
    // Stays the first field because the builders below write sel s{sel::UNTIL} and the like:
    // aggregate initialisation fills kind and leaves the other fields at their defaults.
    enum kind_t { UNTIL, BOUNDARY, CHARSET, NOT_CHARSET, PREDICATE, MAX } kind;
    const unsigned char        *pat   = nullptr;
    size_t                      len   = 0;
    bool                        incl  = false;
    // Optional out flag. Only boundary() sets it, so the other rules measure without reporting
    // whether a pattern was seen.
    bool                       *found = nullptr;
    M_parser_predicate_func     fn    = nullptr;
    M_parser_chr_predicate_func cfn   = nullptr;
    // SIZE_MAX stands for no limit. It is read by the PREDICATE and MAX rules alone.
    size_t                      max   = SIZE_MAX;

    // Returns how many bytes from current the rule selects, without moving the parser. The pointer
    // from cur() and this count stay valid together until consume_raw runs, which is why the
    // destinations below measure, copy and then consume in that order.
    size_t measure(const M_parser_t *p) const
    {
        bool f = false;
        size_t n = 0;
        switch (kind) {
        case UNTIL: n = scan_until(p, pat, len, incl, &f); break;
        case BOUNDARY: n = scan_boundary(p, pat, len, incl, &f); break;
        // A null or empty set selects nothing, and the same holds for the negated rule below: an
        // empty NOT_CHARSET gives 0 and not the whole input.
        case CHARSET: n = (pat == nullptr || len == 0) ? 0 : scan_charset(p, pat, len, true); break;
        case NOT_CHARSET: n = (pat == nullptr || len == 0) ? 0 : scan_charset(p, pat, len, false); break;
        case PREDICATE: n = scan_predicate(p, fn, cfn, max); break;
        // Clamps to the unread bytes: max 10 with 4 bytes left selects 4, so a short parser gives
        // a short read and not a failure.
        case MAX: n = M_MIN(max, static_cast<size_t>(p->m_len)); break;
        }
        // Written on every measurement, even when n is 0, so a caller can tell from the flag why
        // nothing was selected. The rules that do not scan for a pattern would store false.
        if (found != nullptr)
            *found = f;
        return n;
    }
};

sel until(const unsigned char *pat, size_t len, bool incl)
{
    sel s{sel::UNTIL};
    s.pat  = pat;
    s.len  = len;
    s.incl = incl;
    return s;
}

sel boundary(const unsigned char *pat, size_t len, bool incl, bool *found)
{
    sel s{sel::BOUNDARY};
    s.pat   = pat;
    s.len   = len;
    s.incl  = incl;
    s.found = found;
    return s;
}

// One builder serves both charset rules; in_set picks between bytes inside the set and bytes
// outside it. The set is only pointed to, so it must outlive the read.
sel cs_sel(const unsigned char *set, size_t len, bool in_set)
{
    sel s{in_set ? sel::CHARSET : sel::NOT_CHARSET};
    s.pat = set;
    s.len = len;
    return s;
}

// Callers pass exactly one of fn and cfn and leave the other null; both are handed to
// scan_predicate, together with the cap.
sel pred(M_parser_predicate_func fn, M_parser_chr_predicate_func cfn, size_t max)
{
    sel s{sel::PREDICATE};
    s.fn  = fn;
    s.cfn = cfn;
    s.max = max;
    return s;
}

// The bytes between the user mark and current, or nothing when unset.
bool mark_span(const M_parser_t *p, const unsigned char **data, size_t *len)
{
    // A negative mark means unset. A set mark is an offset from base(), not from current, so the
    // span covers bytes that were already consumed: a mark at 3 with m_pos at 8 gives 5 bytes
    // starting at offset 3. The subtraction is unsigned and relies on the mark not lying past
    // m_pos.
    if (p->m_mark_user < 0)
        return false;
    *data = base(p) + p->m_mark_user;
    *len  = p->m_pos - static_cast<size_t>(p->m_mark_user);
    // True also for an empty span, when the mark sits at current, so callers have to look at the
    // length as well.
    return true;
}

// Must come after the last use of the pointer from mark_span, because unsetting the mark may wipe
// the very bytes it points to.
void mark_done(M_parser_t *p)
{
    clear_mark(p, &p->m_mark_user);
}

// --- destinations ---------------------------------------------------------------

size_t to_bytes(M_parser_t *p, const sel &s, unsigned char *out, size_t out_len)
{
    if (p == nullptr || out == nullptr)
        return 0;
    size_t n = s.measure(p);
    // Too small a buffer gives up before anything is copied or consumed. The found flag was
    // already set by measure, so it is taken back: nothing was delivered, and a caller that sees 0
    // with found true would believe the read had reached the pattern.
    if (n > out_len) {
        if (s.found != nullptr)
            *s.found = false;
        return 0;
    }
    // Here the found flag keeps what measure stored, since an empty selection is a real result and
    // not a failure.
    if (n == 0)
        return 0;
    std::memcpy(out, cur(p), n);
    consume_raw(p, n);
    return n;
}

// terminate_empty: write "" when nothing was selected.
size_t to_str(M_parser_t *p, const sel &s, char *out, size_t out_len, bool terminate_empty)
{
    // Refusing out_len 0 here also keeps out_len - 1 below from wrapping round to SIZE_MAX.
    if (p == nullptr || out == nullptr || out_len == 0)
        return 0;
    size_t n = s.measure(p);
    // Without terminate_empty the buffer is left as it was, so callers of those reads must go by
    // the returned count before treating out as a string.
    if (n == 0) {
        if (terminate_empty)
            out[0] = '\0';
        return 0;
    }
    // One byte is kept for the terminator: 5 selected bytes need an out_len of 6. On this path out
    // is not written at all, not even with an empty string, and the found flag is withdrawn as in
    // to_bytes.
    if (n > out_len - 1) {
        if (s.found != nullptr)
            *s.found = false;
        return 0;
    }
    std::memcpy(out, cur(p), n);
    out[n] = '\0';
    consume_raw(p, n);
    return n;
}

// Allocates one byte more than n for the terminator. The bytes are copied as they are, so a zero
// byte within them makes strlen on the result report less than n.
char *dup_bytes(const unsigned char *b, size_t n)
{
    auto *s = static_cast<char *>(M_malloc(n + 1));
    std::memcpy(s, b, n);
    s[n] = '\0';
    return s;
}

char *to_strdup(M_parser_t *p, const sel &s)
{
    if (p == nullptr)
        return nullptr;
    size_t n = s.measure(p);
    // Nothing selected gives null and not an empty string, so the caller has something to free
    // only when bytes were consumed.
    if (n == 0)
        return nullptr;
    char *r = dup_bytes(cur(p), n);
    consume_raw(p, n);
    return r;
}

size_t to_buf(M_parser_t *p, M_buf_t *buf, const sel &s)
{
    if (p == nullptr || buf == nullptr)
        return 0;
    size_t n = s.measure(p);
    if (n == 0)
        return 0;
    // The buffer grows as needed, so there is no size check here and no path that measures
    // something and then refuses it.
    M_buf_add_bytes(buf, cur(p), n);
    consume_raw(p, n);
    return n;
}

// The new parser takes over the source's flags but not its line and column; the split code, which
// needs those, sets them itself. The bytes have to be appended before the source consumes them.
M_parser_t *new_parser(const M_parser_t *p, const unsigned char *b, size_t n)
{
    M_parser_t *np = M_parser_create(p->m_flags);
    M_parser_append(np, b, n);
    return np;
}

M_parser_t *to_parser(M_parser_t *p, const sel &s)
{
    if (p == nullptr)
        return nullptr;
    size_t n = s.measure(p);
    if (n == 0)
        return nullptr;
    M_parser_t *np = new_parser(p, cur(p), n);
    consume_raw(p, n);
    return np;
}

} // namespace

/* ---- caller buffers --------------------------------------------------------- */

bool M_parser_read_bytes(M_parser_t *parser, size_t len, unsigned char *buf)
{
    // All or nothing: a request for 8 bytes with 5 unread fails and consumes none. A length of 0
    // counts as failure too. The fixed-length string, buffer and parser reads follow the same
    // rule.
    if (parser == nullptr || buf == nullptr || len == 0 || parser->m_len < len)
        return false;
    std::memcpy(buf, cur(parser), len);
    consume_raw(parser, len);
    return true;
}

size_t M_parser_read_bytes_max(M_parser_t *parser, size_t max, unsigned char *buf, size_t buf_len)
{
    // The buffer must hold max bytes even if fewer are unread: max 16 with a 10-byte buffer
    // returns 0 although only 4 bytes may be left. The outcome thus depends on the arguments and
    // not on how much data has arrived.
    if (buf_len < max)
        return 0;
    sel s{sel::MAX};
    s.max = max;
    return to_bytes(parser, s, buf, buf_len);
}

size_t M_parser_read_bytes_until(M_parser_t *parser, const unsigned char *pat, size_t pat_len, bool include,
                                 unsigned char *buf, size_t buf_len)
{
    return to_bytes(parser, until(pat, pat_len, include), buf, buf_len);
}

size_t M_parser_read_bytes_boundary(M_parser_t *parser, const unsigned char *pat, size_t pat_len, bool include,
                                    bool *found, unsigned char *buf, size_t buf_len)
{
    // Cleared up front because to_bytes can return before it measures, for example on a null buf,
    // and would then leave the caller's flag unset. The other boundary reads do this for the same
    // reason.
    if (found != nullptr)
        *found = false;
    if (parser == nullptr)
        return 0;
    return to_bytes(parser, boundary(pat, pat_len, include, found), buf, buf_len);
}

size_t M_parser_read_bytes_charset(M_parser_t *parser, const unsigned char *charset, size_t charset_len,
                                   unsigned char *buf, size_t buf_len)
{
    return to_bytes(parser, cs_sel(charset, charset_len, true), buf, buf_len);
}

size_t M_parser_read_bytes_not_charset(M_parser_t *parser, const unsigned char *charset, size_t charset_len,
                                       unsigned char *buf, size_t buf_len)
{
    return to_bytes(parser, cs_sel(charset, charset_len, false), buf, buf_len);
}

size_t M_parser_read_bytes_predicate(M_parser_t *parser, M_parser_predicate_func func, unsigned char *buf,
                                     size_t buf_len)
{
    return to_bytes(parser, pred(func, nullptr, SIZE_MAX), buf, buf_len);
}

size_t M_parser_read_bytes_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func, unsigned char *buf,
                                         size_t buf_len)
{
    return to_bytes(parser, pred(nullptr, func, SIZE_MAX), buf, buf_len);
}

// Copies what lies between the mark and current; the read position does not move, since those
// bytes were consumed earlier. Returning 0 leaves the mark set, for an empty span as well as for a
// buffer that is too small, so the caller can consume more or retry with a larger one.
size_t M_parser_read_bytes_mark(M_parser_t *parser, unsigned char *buf, size_t buf_len)
{
    const unsigned char *b;
    size_t               n;
    if (parser == nullptr || buf == nullptr || !mark_span(parser, &b, &n) || n == 0 || n > buf_len)
        return 0;
    std::memcpy(buf, b, n);
    mark_done(parser);
    return n;
}

bool M_parser_read_str(M_parser_t *parser, size_t len, char *buf, size_t buf_len)
{
    // len >= buf_len is refused, not just len > buf_len, so that buf[len] below stays inside the
    // buffer.
    if (parser == nullptr || buf == nullptr || len == 0 || len >= buf_len || parser->m_len < len)
        return false;
    std::memcpy(buf, cur(parser), len);
    buf[len] = '\0';
    consume_raw(parser, len);
    return true;
}

size_t M_parser_read_str_max(M_parser_t *parser, size_t max, char *buf, size_t buf_len)
{
    // As in the byte version the buffer is judged by max, here with room for the terminator: max 8
    // needs a buf_len of at least 9. A refusal leaves buf unwritten.
    if (max >= buf_len)
        return 0;
    sel s{sel::MAX};
    s.max = max;
    return to_str(parser, s, buf, buf_len, true);
}

size_t M_parser_read_str_until(M_parser_t *parser, const char *pat, bool include, char *buf, size_t buf_len)
{
    // An empty or null pattern returns before to_str, so buf is not terminated in this case, while
    // a pattern that selects nothing leaves an empty string there.
    if (slen(pat) == 0)
        return 0;
    return to_str(parser, until(ub(pat), slen(pat), include), buf, buf_len, true);
}

size_t M_parser_read_str_boundary(M_parser_t *parser, const char *pat, bool include, bool *found, char *buf,
                                  size_t buf_len)
{
    if (found != nullptr)
        *found = false;
    if (parser == nullptr)
        return 0;
    return to_str(parser, boundary(ub(pat), slen(pat), include, found), buf, buf_len, true);
}

size_t M_parser_read_str_charset(M_parser_t *parser, const char *charset, char *buf, size_t buf_len)
{
    return to_str(parser, cs_sel(ub(charset), slen(charset), true), buf, buf_len, false);
}

size_t M_parser_read_str_not_charset(M_parser_t *parser, const char *charset, char *buf, size_t buf_len)
{
    return to_str(parser, cs_sel(ub(charset), slen(charset), false), buf, buf_len, false);
}

size_t M_parser_read_str_predicate(M_parser_t *parser, M_parser_predicate_func func, char *buf, size_t buf_len)
{
    return to_str(parser, pred(func, nullptr, SIZE_MAX), buf, buf_len, false);
}

size_t M_parser_read_str_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func, char *buf,
                                       size_t buf_len)
{
    return to_str(parser, pred(nullptr, func, SIZE_MAX), buf, buf_len, false);
}

size_t M_parser_read_str_mark(M_parser_t *parser, char *buf, size_t buf_len)
{
    const unsigned char *b;
    size_t               n;
    if (parser == nullptr || buf == nullptr || buf_len == 0)
        return 0;
    // Unlike the byte version, an empty span ends the mark here and yields an empty string. With
    // no mark set the string is written as well, and there is nothing to unset.
    if (!mark_span(parser, &b, &n) || n == 0) {
        buf[0] = '\0';
        if (parser->m_mark_user >= 0)
            mark_done(parser);
        return 0;
    }
    // Too small a buffer keeps the mark, so the same span can be read again with a larger one.
    if (n > buf_len - 1)
        return 0;
    std::memcpy(buf, b, n);
    buf[n] = '\0';
    mark_done(parser);
    return n;
}

/* ---- new strings ---------------------------------------------------------------- */

char *M_parser_read_strdup(M_parser_t *parser, size_t len)
{
    if (parser == nullptr || len == 0 || parser->m_len < len)
        return nullptr;
    char *r = dup_bytes(cur(parser), len);
    consume_raw(parser, len);
    return r;
}

char *M_parser_read_strdup_hex(M_parser_t *parser, size_t len)
{
    if (parser == nullptr || len == 0 || parser->m_len < len)
        return nullptr;
    // Each input byte becomes two hex digits, so 3 bytes give 6 characters. The encoder reads
    // straight from the parser's block and therefore has to run before consume_raw.
    char *s = M_bincodec_encode_alloc(cur(parser), len, 0, M_BINCODEC_HEX);
    consume_raw(parser, len);
    return s;
}

char *M_parser_read_strdup_until(M_parser_t *parser, const char *pat, bool include)
{
    return to_strdup(parser, until(ub(pat), slen(pat), include));
}

char *M_parser_read_strdup_boundary(M_parser_t *parser, const char *pat, bool include, bool *found)
{
    if (found != nullptr)
        *found = false;
    if (parser == nullptr)
        return nullptr;
    // A null result does not settle whether the pattern was there, since a selection of zero bytes
    // also returns null; found carries that answer separately.
    return to_strdup(parser, boundary(ub(pat), slen(pat), include, found));
}

char *M_parser_read_strdup_charset(M_parser_t *parser, const char *charset)
{
    return to_strdup(parser, cs_sel(ub(charset), slen(charset), true));
}

char *M_parser_read_strdup_not_charset(M_parser_t *parser, const char *charset)
{
    return to_strdup(parser, cs_sel(ub(charset), slen(charset), false));
}

char *M_parser_read_strdup_predicate(M_parser_t *parser, M_parser_predicate_func func)
{
    return to_strdup(parser, pred(func, nullptr, SIZE_MAX));
}

char *M_parser_read_strdup_predicate_max(M_parser_t *parser, M_parser_predicate_func func, size_t max)
{
    // The cap is part of the measurement, so bytes past max stay unread and the next read starts
    // with them.
    return to_strdup(parser, pred(func, nullptr, max));
}

char *M_parser_read_strdup_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func)
{
    return to_strdup(parser, pred(nullptr, func, SIZE_MAX));
}

char *M_parser_read_strdup_chr_predicate_max(M_parser_t *parser, M_parser_chr_predicate_func func, size_t max)
{
    return to_strdup(parser, pred(nullptr, func, max));
}

char *M_parser_read_strdup_mark(M_parser_t *parser)
{
    const unsigned char *b;
    size_t               n;
    if (parser == nullptr || !mark_span(parser, &b, &n))
        return nullptr;
    // An empty span returns null yet still ends the mark, so after this call a null result never
    // leaves a mark set on a valid parser.
    char *r = n == 0 ? nullptr : dup_bytes(b, n);
    mark_done(parser);
    return r;
}

/* ---- byte buffers ----------------------------------------------------------------- */

bool M_parser_read_buf(M_parser_t *parser, M_buf_t *buf, size_t len)
{
    if (parser == nullptr || buf == nullptr || len == 0 || parser->m_len < len)
        return false;
    M_buf_add_bytes(buf, cur(parser), len);
    consume_raw(parser, len);
    return true;
}

bool M_parser_read_buf_hex(M_parser_t *parser, M_buf_t *buf, size_t len)
{
    if (parser == nullptr || buf == nullptr || len == 0 || parser->m_len < len)
        return false;
    // Reads raw bytes and adds their hex text, so the buffer grows by more than len while the
    // parser moves by exactly len.
    M_buf_add_str_hex(buf, cur(parser), len);
    consume_raw(parser, len);
    return true;
}

size_t M_parser_read_buf_max(M_parser_t *parser, M_buf_t *buf, size_t max)
{
    sel s{sel::MAX};
    s.max = max;
    return to_buf(parser, buf, s);
}

size_t M_parser_read_buf_until(M_parser_t *parser, M_buf_t *buf, const unsigned char *pat, size_t pat_len,
                               bool include)
{
    return to_buf(parser, buf, until(pat, pat_len, include));
}

size_t M_parser_read_buf_boundary(M_parser_t *parser, M_buf_t *buf, const unsigned char *pat, size_t pat_len,
                                  bool include, bool *found)
{
    if (found != nullptr)
        *found = false;
    if (parser == nullptr)
        return 0;
    return to_buf(parser, buf, boundary(pat, pat_len, include, found));
}

size_t M_parser_read_buf_charset(M_parser_t *parser, M_buf_t *buf, const unsigned char *charset,
                                 size_t charset_len)
{
    return to_buf(parser, buf, cs_sel(charset, charset_len, true));
}

size_t M_parser_read_buf_not_charset(M_parser_t *parser, M_buf_t *buf, const unsigned char *charset,
                                     size_t charset_len)
{
    return to_buf(parser, buf, cs_sel(charset, charset_len, false));
}

size_t M_parser_read_buf_predicate(M_parser_t *parser, M_buf_t *buf, M_parser_predicate_func func)
{
    return to_buf(parser, buf, pred(func, nullptr, SIZE_MAX));
}

size_t M_parser_read_buf_predicate_max(M_parser_t *parser, M_buf_t *buf, M_parser_predicate_func func, size_t max)
{
    return to_buf(parser, buf, pred(func, nullptr, max));
}

size_t M_parser_read_buf_chr_predicate(M_parser_t *parser, M_buf_t *buf, M_parser_chr_predicate_func func)
{
    return to_buf(parser, buf, pred(nullptr, func, SIZE_MAX));
}

size_t M_parser_read_buf_chr_predicate_max(M_parser_t *parser, M_buf_t *buf, M_parser_chr_predicate_func func,
                                           size_t max)
{
    return to_buf(parser, buf, pred(nullptr, func, max));
}

size_t M_parser_read_buf_mark(M_parser_t *parser, M_buf_t *buf)
{
    const unsigned char *b;
    size_t               n;
    if (parser == nullptr || buf == nullptr || !mark_span(parser, &b, &n))
        return 0;
    // An empty span is not singled out: it adds zero bytes, ends the mark and returns 0, the same
    // value as when no mark was set.
    M_buf_add_bytes(buf, b, n);
    mark_done(parser);
    return n;
}

/* ---- new parsers ------------------------------------------------------------------- */

M_parser_t *M_parser_read_parser(M_parser_t *parser, size_t len)
{
    if (parser == nullptr || len == 0 || parser->m_len < len)
        return nullptr;
    M_parser_t *np = new_parser(parser, cur(parser), len);
    consume_raw(parser, len);
    return np;
}

M_parser_t *M_parser_read_parser_until(M_parser_t *parser, const unsigned char *pat, size_t pat_len, bool include)
{
    return to_parser(parser, until(pat, pat_len, include));
}

M_parser_t *M_parser_read_parser_boundary(M_parser_t *parser, const unsigned char *pat, size_t pat_len,
                                          bool include, bool *found)
{
    if (found != nullptr)
        *found = false;
    if (parser == nullptr)
        return nullptr;
    return to_parser(parser, boundary(pat, pat_len, include, found));
}

M_parser_t *M_parser_read_parser_charset(M_parser_t *parser, const unsigned char *charset, size_t charset_len)
{
    return to_parser(parser, cs_sel(charset, charset_len, true));
}

M_parser_t *M_parser_read_parser_predicate(M_parser_t *parser, M_parser_predicate_func func)
{
    return to_parser(parser, pred(func, nullptr, SIZE_MAX));
}

M_parser_t *M_parser_read_parser_predicate_max(M_parser_t *parser, M_parser_predicate_func func, size_t max)
{
    return to_parser(parser, pred(func, nullptr, max));
}

M_parser_t *M_parser_read_parser_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func)
{
    return to_parser(parser, pred(nullptr, func, SIZE_MAX));
}

M_parser_t *M_parser_read_parser_chr_predicate_max(M_parser_t *parser, M_parser_chr_predicate_func func,
                                                   size_t max)
{
    return to_parser(parser, pred(nullptr, func, max));
}

M_parser_t *M_parser_read_parser_mark(M_parser_t *parser)
{
    const unsigned char *b;
    size_t               n;
    if (parser == nullptr || !mark_span(parser, &b, &n))
        return nullptr;
    M_parser_t *np = n == 0 ? nullptr : new_parser(parser, b, n);
    mark_done(parser);
    return np;
}

/* ---- splitting ------------------------------------------------------------------------ */

M_parser_t **M_parser_split_pat(M_parser_t *parser, const unsigned char *pat, size_t len, size_t max_sections,
                                uint32_t flags, size_t *num_output)
{
    if (num_output != nullptr)
        *num_output = 0;
    // num_output is required because the returned array has no end marker; without the count the
    // caller could neither walk nor free it.
    if (parser == nullptr || pat == nullptr || len == 0 || num_output == nullptr || parser->m_len == 0)
        return nullptr;

    // Count the sections first.
    const unsigned char *b   = cur(parser);
    size_t               occ = 0;
    size_t               off = 0;
    // Stops one short of max_sections, because n delimiters make n + 1 sections; 0 means no limit.
    // For "a,b,c" split at "," this finds 2 delimiters without a limit and 1 with max_sections 2.
    // Nothing is consumed in this pass.
    while (max_sections == 0 || occ + 1 < max_sections) {
        const void *q = M_mem_mem(b + off, parser->m_len - off, pat, len);
        if (q == nullptr)
            break;
        occ++;
        // Resumes after the whole match, so matches do not overlap: "aaa" holds "aa" once. The
        // second pass skips the delimiter in the same way and so meets the same matches.
        off = static_cast<size_t>(static_cast<const unsigned char *>(q) - b) + len;
    }
    // Searches afresh and does not test occ, since with max_sections 1 the loop above never runs
    // and occ is 0 even when the delimiter is present. It has to precede the allocation and the
    // first consume, so that this error leaves the parser untouched.
    if ((flags & M_PARSER_SPLIT_FLAG_NODELIM_ERROR) && M_mem_mem(b, parser->m_len, pat, len) == nullptr)
        return nullptr;

    size_t cnt  = occ + 1;
    auto **out  = static_cast<M_parser_t **>(M_malloc(cnt * sizeof(M_parser_t *)));
    size_t idx  = 0;
    // Starts the section in slot idx with the source's current line and column, so positions
    // reported by a section refer to the whole input. It has to be called after the preceding
    // delimiter has been consumed, or the section would carry the delimiter's own position.
    auto   open = [&]() {
        M_parser_t *sp = M_parser_create(parser->m_flags);
        sp->m_line     = parser->m_line;
        sp->m_col      = parser->m_col;
        out[idx]       = sp;
    };
    open();
    while (parser->m_len != 0) {
        const unsigned char *c    = cur(parser);
        size_t               n    = parser->m_len;
        bool                 more = false;
        // The last slot does not look for a delimiter and takes all that is left: "a,b,c" with
        // max_sections 2 gives "a" and "b,c". This also keeps idx within the cnt slots allocated.
        if (idx + 1 < cnt) {
            const void *q = M_mem_mem(c, parser->m_len, pat, len);
            if (q != nullptr) {
                n    = static_cast<size_t>(static_cast<const unsigned char *>(q) - c);
                more = true;
            }
        }
        M_parser_append(out[idx], c, n);
        // The delimiter is consumed but was not appended, so it belongs to no section. Consuming
        // can wipe the bytes, hence the append first and a fresh cur() on each turn.
        consume_raw(parser, n + (more ? len : 0));
        if (more) {
            idx++;
            // Opened even when no bytes follow, so input ending in a delimiter leaves an empty
            // last section for the check below, and two delimiters in a row leave an empty one in
            // the middle.
            open();
        }
    }
    // Only the last section is ever trimmed: "a," gives 1 section, or 2 with the DONT_TRIM_LAST
    // flag, while "a,,b" gives 3 either way. idx is the index of the last section up to here and
    // becomes the count of those kept.
    if (out[idx]->m_len == 0 && !(flags & M_PARSER_SPLIT_FLAG_DONT_TRIM_LAST)) {
        M_parser_destroy(out[idx]);
        out[idx] = nullptr;
    } else {
        idx++;
    }
    if (idx == 0) {
        M_free(out);
        return nullptr;
    }
    *num_output = idx;
    return out;
}

M_parser_t **M_parser_split(M_parser_t *parser, unsigned char delim, size_t max_sections, uint32_t flags,
                            size_t *num_output)
{
    // The address of the by-value parameter is enough, as the pattern is needed only during the
    // call.
    return M_parser_split_pat(parser, &delim, 1, max_sections, flags, num_output);
}

M_parser_t **M_parser_split_str_pat(M_parser_t *parser, const char *pat, size_t max_sections, uint32_t flags,
                                    size_t *num_output)
{
    // A null or empty pat arrives with length 0, which the callee refuses with a null result and a
    // count of 0.
    return M_parser_split_pat(parser, ub(pat), slen(pat), max_sections, flags, num_output);
}

// Takes the array and the count from a split call, and frees the sections before the array that
// holds them.
void M_parser_split_free(M_parser_t **parsers, size_t cnt)
{
    if (parsers == nullptr)
        return;
    for (size_t i = 0; i < cnt; i++)
        M_parser_destroy(parsers[i]);
    M_free(parsers);
}

/* ---- STX/ETX/LRC frames ---------------------------------------------------------------- */

M_parser_frame_error_t M_parser_read_stxetxlrc_message(M_parser_t *parser, M_parser_t **message, uint32_t flags)
{
    constexpr unsigned char STX = 0x02;
    constexpr unsigned char ETX = 0x03;

    if (message != nullptr)
        *message = nullptr;
    // Four bytes is the least accepted, so STX, ETX and LRC alone are refused until another byte
    // follows. Every error up to the missing LRC returns before anything is consumed, which lets
    // the caller append more data and call again.
    if (parser == nullptr || message == nullptr || parser->m_len < 4)
        return M_PARSER_FRAME_ERROR_INVALID;
    const unsigned char *b = cur(parser);
    if (b[0] != STX)
        return M_PARSER_FRAME_ERROR_NO_STX;
    // The first ETX ends the frame, so a payload cannot contain the byte 0x03. b[0] is known to be
    // STX, which puts the match at index 1 or later and keeps etx - 1 from wrapping.
    const void *q = std::memchr(b, ETX, parser->m_len);
    if (q == nullptr)
        return M_PARSER_FRAME_ERROR_NO_ETX;
    size_t etx = static_cast<size_t>(static_cast<const unsigned char *>(q) - b);
    if (etx + 1 >= parser->m_len)
        return M_PARSER_FRAME_ERROR_NO_LRC;

    // The payload runs from index 1 up to the ETX. For 02 41 42 03 and an LRC byte, etx is 3, the
    // payload is the 2 bytes 41 42 and the LRC sits at index 4.
    M_parser_t   *msg = new_parser(parser, b + 1, etx - 1);
    unsigned char lrc = M_mem_calc_lrc(b + 1, etx - 1);
    // The flags say which framing bytes the sender counted in. A payload LRC of 0x01 with both
    // flags becomes 0x01 ^ 0x02 ^ 0x03 = 0x00.
    if (flags & M_PARSER_FRAME_LRC_STX)
        lrc ^= STX;
    if (flags & M_PARSER_FRAME_LRC_ETX)
        lrc ^= ETX;
    // Read before consume_raw, which may wipe the block b points into. The etx + 2 bytes consumed
    // next cover the STX, the payload, the ETX and the LRC: 5 in the example above.
    unsigned char got = b[etx + 1];
    consume_raw(parser, etx + 2);
    *message = msg;
    // A wrong LRC still consumes the frame and hands over the message, so the caller owns and must
    // destroy it in both cases, and the next call starts after this frame.
    return got == lrc ? M_PARSER_FRAME_ERROR_SUCCESS : M_PARSER_FRAME_ERROR_LRC_CALC_FAILED;
}
