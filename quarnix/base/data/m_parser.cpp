// Byte-stream parser: cursor, marks, feeding, consuming, truncating, tests and
// typed reads. Reads into destinations, splitting and the frame reader live in
// m_parser_read.cpp.
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_parser.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/data/m_parser_int.hpp"

#include <cstring>

namespace quarnix::parser_int {

// Overwrites released bytes with 0xFF so that consumed data does not linger in the block. A
// read-only parser is skipped because its memory belongs to the caller. The range is half-open,
// and an empty one does nothing.
void wipe(M_parser_t *p, size_t from, size_t to)
{
    if (p->m_owned && p->m_data != nullptr && from < to)
        std::memset(p->m_data + from, 0xFF, to - from);
}

// Bytes before this offset are dead (no mark and not unread).
static size_t live_start(const M_parser_t *p)
{
    // The result is the smallest of the cursor and the marks that are set. Bytes from here up to
    // m_pos are consumed but must survive for a rewind.
    size_t s = p->m_pos;
    if (p->m_mark_user >= 0 && static_cast<size_t>(p->m_mark_user) < s)
        s = static_cast<size_t>(p->m_mark_user);
    if (p->m_mark_int >= 0 && static_cast<size_t>(p->m_mark_int) < s)
        s = static_cast<size_t>(p->m_mark_int);
    return s;
}

// Line and column after the next n bytes.
static void track_lines(M_parser_t *p, size_t n)
{
    const unsigned char *b = base(p) + p->m_pos;
    if (p->m_flags & M_PARSER_FLAG_TRACKLINES) {
        const unsigned char *lf    = nullptr;
        size_t               lines = 0;
        const unsigned char *e     = b + n;
        // memchr jumps from newline to newline. For "ab\ncd" one line is added and the column
        // becomes 2, the bytes after the last newline; without a newline the column grows by n.
        for (const unsigned char *q = b; q < e; q++) {
            q = static_cast<const unsigned char *>(std::memchr(q, '\n', static_cast<size_t>(e - q)));
            if (q == nullptr)
                break;
            lf = q;
            lines++;
        }
        if (lf != nullptr) {
            p->m_line += lines;
            p->m_col = static_cast<size_t>(b + n - (lf + 1));
        } else {
            p->m_col += n;
        }
    }
}

// Central step for taking bytes off the front. n must not exceed m_len, which the callers ensure,
// since the subtraction below is unchecked. The order matters: lines are counted while the bytes
// are intact, then the bytes are wiped, then the cursor moves.
void consume_raw(M_parser_t *p, size_t n)
{
    if (n == 0)
        return;
    track_lines(p, n);
    // With a mark set the bytes stay readable for a rewind; clear_mark wipes them later.
    if (p->m_mark_user < 0 && p->m_mark_int < 0)
        wipe(p, p->m_pos, p->m_pos + n);
    p->m_pos += n;
    p->m_len -= n;
    p->m_consumed += n;
}

// Moves the cursor back by n bytes and undoes their count in m_consumed. Fails without changes
// when n reaches before the start of the block.
bool rewind_raw(M_parser_t *p, size_t n, uint64_t line, uint64_t col)
{
    if (n > p->m_pos)
        return false;
    if (n == 0)
        return true;
    size_t npos = p->m_pos - n;
    // The caller knows the position it rewinds to (a mark or the start), so
    // line and column are restored rather than recomputed from bytes an
    // owned parser may already have wiped.
    p->m_line = line;
    p->m_col  = col;
    p->m_pos  = npos;
    p->m_len += n;
    p->m_consumed -= n;
    // A mark ahead of the new cursor would break the rule that marks lie at or before m_pos, so it
    // is dropped. One equal to the new position stays, which lets a caller rewind to the same mark
    // again.
    if (p->m_mark_user > static_cast<int64_t>(npos))
        p->m_mark_user = -1;
    if (p->m_mark_int > static_cast<int64_t>(npos))
        p->m_mark_int = -1;
    return true;
}

// mark must point at one of the parser's own mark fields: it is set to -1 first so that live_start
// no longer counts it. If the cursor is at 10, this mark at 4 and the other at 6, bytes 4 and 5
// are wiped.
void clear_mark(M_parser_t *p, int64_t *mark)
{
    if (*mark < 0)
        return;
    size_t former = static_cast<size_t>(*mark);
    *mark         = -1;
    size_t ls     = live_start(p);
    if (former < ls)
        wipe(p, former, ls);
}

// Hands the whole heap block to the caller, who then owns it, with the n taken bytes starting at
// *at. This avoids copying them; what remains unread moves to a fresh block. It refuses while a
// mark is set, because the marked bytes would leave with the block, and *at and *size are then
// unwritten.
unsigned char *take_block(M_parser_t *p, size_t n, size_t *at, size_t *size)
{
    if (!p->m_owned || p->m_data == nullptr || p->m_mark_user >= 0 || p->m_mark_int >= 0 || n > p->m_len)
        return nullptr;
    track_lines(p, n);
    unsigned char *block = p->m_data;
    size_t         pos   = p->m_pos;
    size_t         rest  = p->m_len - n;
    *at                  = pos;
    *size                = p->m_capacity;
    p->m_data            = nullptr;
    p->m_capacity        = 0;
    p->m_pos             = 0;
    p->m_len             = 0;
    p->m_consumed += n;
    // With the cursor at 3, 10 unread bytes and n = 6, rest is 4: bytes 9 to 12 go to the start of
    // the new block and are wiped in the old one.
    if (rest > 0) {
        ensure_room(p, rest);
        std::memcpy(p->m_data, block + pos + n, rest);
        std::memset(block + pos + n, 0xFF, rest);
        p->m_len = rest;
    }
    return block;
}

// Frees the block of a drained parser once its capacity reaches min_size. take_block with n = 0
// does the resetting, and it keeps the block in place while a mark is set.
void release_if_empty(M_parser_t *p, size_t min_size)
{
    size_t at   = 0;
    size_t size = 0;
    if (p->m_len == 0 && p->m_capacity >= min_size)
        M_free(take_block(p, 0, &at, &size));
}

// Makes room for n more bytes after the unread data of an owned parser:
// when it grows, to the next power of two, or exactly when asked to.
void ensure_room(M_parser_t *p, size_t n, bool exact)
{
    // Tries three things in turn: free space behind the data, sliding the live bytes to the front,
    // and growing. The last two can move data, so pointers from cur or M_parser_peek must be
    // fetched again afterwards.
    size_t end = p->m_pos + p->m_len;
    if (p->m_capacity - end >= n)
        return;
    size_t ls   = live_start(p);
    size_t live = end - ls;
    // With capacity 16, the cursor at 10 and 4 unread bytes, a request for 6 finds 2 free behind
    // the data. Without marks the 4 bytes slide to offset 0, leaving 12 free and no need to grow.
    // Marks shift by the same distance to keep pointing at their bytes.
    if (ls > 0) {
        std::memmove(p->m_data, p->m_data + ls, live);
        std::memset(p->m_data + live, 0xFF, end - live);
        p->m_pos -= ls;
        if (p->m_mark_user >= 0)
            p->m_mark_user -= static_cast<int64_t>(ls);
        if (p->m_mark_int >= 0)
            p->m_mark_int -= static_cast<int64_t>(ls);
    }
    if (p->m_capacity - live >= n)
        return;
    size_t cap = 1;
    if (exact)
        cap = live + n;
    // 20 live bytes plus 50 wanted give a capacity of 128. In exact mode cap already equals the
    // sum and the loop does not run.
    while (cap < live + n)
        cap <<= 1;
    // A large block grows by moving its pages, without copying the live
    // bytes; a small one is copied and the old block wiped.
    p->m_data     = static_cast<unsigned char *>(M_realloc(p->m_data, cap));
    p->m_capacity = cap;
}

// Returns how many bytes precede the first match, or how many run through its end with include.
// For "ab--cd" and "--" that is 2 or 4. found is needed because a match at the cursor can also
// give 0.
size_t scan_until(const M_parser_t *p, const unsigned char *pat, size_t len, bool include, bool *found)
{
    *found = false;
    if (pat == nullptr || len == 0 || p->m_len < len)
        return 0;
    const unsigned char *b = cur(p);
    const void          *q = M_mem_mem(b, p->m_len, pat, len);
    if (q == nullptr)
        return 0;
    *found   = true;
    size_t i = static_cast<size_t>(static_cast<const unsigned char *>(q) - b);
    return include ? i + len : i;
}

// When the pattern is missing, the result is the number of bytes that can be taken without
// splitting a pattern that the next append may complete. For "abc--" and "--X" the tail "--" is
// kept back and 3 is returned.
size_t scan_boundary(const M_parser_t *p, const unsigned char *pat, size_t len, bool include, bool *found)
{
    size_t n = scan_until(p, pat, len, include, found);
    if (*found || pat == nullptr || len == 0)
        return n;
    // Keep the longest tail that could be the start of a split pattern.
    const unsigned char *b    = cur(p);
    // A tail of full pattern length would have been found above, so at most len - 1 bytes are
    // compared. Going from long to short, the first hit is the longest.
    size_t               keep = M_MIN(len - 1, p->m_len);
    for (; keep > 0; keep--) {
        if (std::memcmp(b + p->m_len - keep, pat, keep) == 0)
            break;
    }
    return p->m_len - keep;
}

void charset_table(bool table[256], const unsigned char *set, size_t len)
{
    std::memset(table, 0, 256 * sizeof(bool));
    if (set == nullptr)
        return;
    for (size_t i = 0; i < len; i++)
        table[set[i]] = true;
}

size_t scan_charset(const M_parser_t *p, const unsigned char *set, size_t set_len, bool in_set)
{
    if (set == nullptr || set_len == 0)
        return in_set ? 0 : p->m_len;
    bool table[256];
    charset_table(table, set, set_len);
    const unsigned char *b = cur(p);
    size_t               i = 0;
    while (i < p->m_len && table[b[i]] == in_set)
        i++;
    return i;
}

// One of the two callbacks is expected; if both are given, fn is used. The count stops at the
// first refusal, at max or at the end of the unread data.
size_t scan_predicate(const M_parser_t *p, M_parser_predicate_func fn, M_parser_chr_predicate_func cfn, size_t max)
{
    if (fn == nullptr && cfn == nullptr)
        return 0;
    const unsigned char *b = cur(p);
    size_t               n = M_MIN(max, static_cast<size_t>(p->m_len));
    size_t               i = 0;
    while (i < n && (fn != nullptr ? fn(b[i]) : cfn(static_cast<char>(b[i]))))
        i++;
    return i;
}

} // namespace quarnix::parser_int

using namespace quarnix::parser_int;

namespace {

size_t slen(const char *s)
{
    return s == nullptr ? 0 : std::strlen(s);
}

// Consumes the run of bytes in (or not in) a set.
size_t consume_cs(M_parser_t *parser, const unsigned char *charset, size_t len, bool in_set)
{
    // An empty set consumes nothing in either mode, unlike scan_charset, which would report the
    // whole run as outside the set.
    if (parser == nullptr || charset == nullptr || len == 0)
        return 0;
    size_t n = scan_charset(parser, charset, len, in_set);
    consume_raw(parser, n);
    return n;
}

// Offset 0 is a valid mark, so "no mark" is -1 and has to be set after the memset.
void init_fields(M_parser_t *p, uint32_t flags)
{
    std::memset(p, 0, sizeof(*p));
    p->m_flags     = flags;
    p->m_mark_user = -1;
    p->m_mark_int  = -1;
}

} // namespace

/* ---- creation and feeding ------------------------------------------------- */

M_parser_t *M_parser_create(uint32_t flags)
{
    auto *p = static_cast<M_parser_t *>(M_malloc(sizeof(M_parser_t)));
    init_fields(p, flags);
    p->m_owned = true;
    p->m_heap  = true;
    return p;
}

// The data is referenced, not copied, so it has to outlive the parser.
M_parser_t *M_parser_create_const(const unsigned char *data, size_t len, uint32_t flags)
{
    if (data == nullptr)
        return nullptr;
    auto *p = static_cast<M_parser_t *>(M_malloc(sizeof(M_parser_t)));
    M_parser_init(p, data, len, flags);
    // Set after M_parser_init, which clears the whole struct.
    p->m_heap = true;
    return p;
}

// Sets up a read-only parser in storage the caller provides. m_owned and m_heap stay false, so
// M_parser_destroy frees neither the data nor the struct. Calling this on a parser that owns a
// block would lose that block.
void M_parser_init(M_parser_t *parser, const unsigned char *data, size_t len, uint32_t flags)
{
    if (parser == nullptr)
        return;
    init_fields(parser, flags);
    parser->m_data_const = data;
    parser->m_len        = data != nullptr ? len : 0;
}

void M_parser_destroy(M_parser_t *parser)
{
    if (parser == nullptr)
        return;
    if (parser->m_owned)
        M_free(parser->m_data);
    parser->m_data = nullptr;
    if (parser->m_heap)
        M_free(parser);
}

bool M_parser_append(M_parser_t *parser, const unsigned char *data, size_t len)
{
    if (parser == nullptr || !parser->m_owned)
        return false;
    if (len == 0)
        return true;
    if (data == nullptr)
        return false;
    // data must not point into this parser's own block, which may move here before the copy.
    ensure_room(parser, len, false);
    std::memcpy(parser->m_data + parser->m_pos + parser->m_len, data, len);
    parser->m_len += len;
    return true;
}

// First half of a write straight into the block. On entry *len is the room wanted, on return the
// room available, which may be larger. The bytes count as unread after M_parser_direct_write_end;
// an append in between would write over the same area or move it.
unsigned char *M_parser_direct_write_start(M_parser_t *parser, size_t *len)
{
    if (parser == nullptr || len == nullptr || *len == 0 || !parser->m_owned)
        return nullptr;
    ensure_room(parser, *len, false);
    size_t end = parser->m_pos + parser->m_len;
    *len       = parser->m_capacity - end;
    return parser->m_data + end;
}

bool M_parser_reserve(M_parser_t *parser, size_t len)
{
    if (parser == nullptr || !parser->m_owned)
        return false;
    if (len > 0)
        ensure_room(parser, len, true);
    return true;
}

void M_parser_direct_write_end(M_parser_t *parser, size_t len)
{
    if (parser == nullptr || !parser->m_owned)
        return;
    size_t end = parser->m_pos + parser->m_len;
    if (len > parser->m_capacity - end)
        len = parser->m_capacity - end;
    parser->m_len += len;
}

size_t M_parser_len(const M_parser_t *parser)
{
    return parser == nullptr ? 0 : parser->m_len;
}

size_t M_parser_capacity(const M_parser_t *parser)
{
    return parser == nullptr || !parser->m_owned || parser->m_data == nullptr ? 0 : static_cast<size_t>(parser->m_capacity);
}

// Counts from the start of the stream, not of the block: sliding data in ensure_room leaves it
// unchanged, and a rewind lowers it.
size_t M_parser_current_offset(const M_parser_t *parser)
{
    return parser == nullptr ? 0 : parser->m_consumed;
}

size_t M_parser_current_line(const M_parser_t *parser)
{
    // Lines are stored from 0 and reported from 1, so 0 is free to mean that tracking is off.
    if (parser == nullptr || !(parser->m_flags & M_PARSER_FLAG_TRACKLINES))
        return 0;
    return parser->m_line + 1;
}

size_t M_parser_current_column(const M_parser_t *parser)
{
    if (parser == nullptr || !(parser->m_flags & M_PARSER_FLAG_TRACKLINES))
        return 0;
    return parser->m_col + 1;
}

// The pointer holds until the parser is next changed: appending can move the block, and consuming
// from an owned parser without a mark overwrites the bytes.
const unsigned char *M_parser_peek(const M_parser_t *parser)
{
    if (parser == nullptr || base(parser) == nullptr)
        return nullptr;
    return cur(parser);
}

bool M_parser_peek_byte(const M_parser_t *parser, unsigned char *byte)
{
    if (parser == nullptr || byte == nullptr || parser->m_len == 0)
        return false;
    *byte = *cur(parser);
    return true;
}

bool M_parser_peek_bytes(const M_parser_t *parser, size_t len, unsigned char *buf)
{
    if (parser == nullptr || buf == nullptr || len == 0 || parser->m_len < len)
        return false;
    std::memcpy(buf, cur(parser), len);
    return true;
}

bool M_parser_compare(const M_parser_t *parser, const unsigned char *data, size_t len)
{
    if (parser == nullptr || data == nullptr || len == 0 || parser->m_len < len)
        return false;
    return M_mem_eq(cur(parser), data, len);
}

// max_len chooses the mode. With 0 the unread data must equal str in full; otherwise the first
// min(max_len, length of str) bytes are compared as a prefix. For unread "GET /" and "GET", 0
// gives false and 3 gives true. An empty str does not match.
bool M_parser_compare_str(const M_parser_t *parser, const char *str, size_t max_len, bool casecmp)
{
    if (parser == nullptr)
        return false;
    size_t n = slen(str);
    if (max_len > 0 && max_len < n)
        n = max_len;
    if (n == 0 || n > parser->m_len)
        return false;
    if (max_len == 0 && parser->m_len != n)
        return false;
    const unsigned char *b    = cur(parser);
    unsigned             diff = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned a = b[i];
        unsigned c = static_cast<unsigned char>(str[i]);
        if (casecmp) {
            a = (a >= 'A' && a <= 'Z') ? a + 32 : a;
            c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        }
        diff |= a ^ c;
    }
    return diff == 0;
}

/* ---- marks and position ----------------------------------------------------- */

void M_parser_mark(M_parser_t *parser)
{
    if (parser == nullptr)
        return;
    // Moving an existing mark forward releases the bytes it was holding.
    clear_mark(parser, &parser->m_mark_user);
    parser->m_mark_user = static_cast<int64_t>(parser->m_pos);
    parser->m_mark_line = parser->m_line;
    parser->m_mark_col  = parser->m_col;
}

void M_parser_mark_clear(M_parser_t *parser)
{
    if (parser == nullptr)
        return;
    clear_mark(parser, &parser->m_mark_user);
}

size_t M_parser_mark_len(const M_parser_t *parser)
{
    if (parser == nullptr || parser->m_mark_user < 0)
        return 0;
    return parser->m_pos - static_cast<size_t>(parser->m_mark_user);
}

// Goes back to the mark and leaves it set, so the same stretch can be read and rewound repeatedly.
size_t M_parser_mark_rewind(M_parser_t *parser)
{
    size_t n = M_parser_mark_len(parser);
    if (n == 0)
        return 0;
    rewind_raw(parser, n, parser->m_mark_line, parser->m_mark_col);
    return n;
}

const unsigned char *M_parser_peek_mark(const M_parser_t *parser, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (parser == nullptr)
        return nullptr;
    if (parser->m_mark_user < 0)
        return M_parser_peek(parser);
    if (len != nullptr)
        *len = M_parser_mark_len(parser);
    return base(parser) + parser->m_mark_user;
}

size_t M_parser_reset(M_parser_t *parser)
{
    // An owned parser may have wiped its consumed bytes, so just a read-only one can go back to
    // the start.
    if (parser == nullptr || parser->m_owned)
        return 0;
    size_t n = parser->m_pos;
    rewind_raw(parser, n, 0, 0);
    return n;
}

/* ---- consuming ---------------------------------------------------------------- */

bool M_parser_consume(M_parser_t *parser, size_t len)
{
    if (parser == nullptr || parser->m_len < len)
        return false;
    consume_raw(parser, len);
    return true;
}

// M_PARSER_WHITESPACE_TO_NEWLINE stops just after the first newline, so " \n x" gives 2. With
// M_PARSER_WHITESPACE_SPACEONLY a newline is not part of the run, and the count ends before it.
static size_t scan_whitespace(const M_parser_t *p, uint32_t flags)
{
    const unsigned char *b = cur(p);
    size_t               i = 0;
    while (i < p->m_len) {
        unsigned char c = b[i];
        if ((flags & M_PARSER_WHITESPACE_SPACEONLY) ? c != ' ' : !M_chr_isspace(static_cast<char>(c)))
            break;
        i++;
        if ((flags & M_PARSER_WHITESPACE_TO_NEWLINE) && c == '\n')
            break;
    }
    return i;
}

size_t M_parser_consume_whitespace(M_parser_t *parser, uint32_t whitespace_flags)
{
    if (parser == nullptr)
        return 0;
    size_t n = scan_whitespace(parser, whitespace_flags);
    consume_raw(parser, n);
    return n;
}

// Takes the newline as well, so "ab\ncd" gives 3; without a newline everything unread goes.
size_t M_parser_consume_eol(M_parser_t *parser)
{
    if (parser == nullptr || parser->m_len == 0)
        return 0;
    const void *q = std::memchr(cur(parser), '\n', parser->m_len);
    size_t      n = q == nullptr ? parser->m_len
                                 : static_cast<size_t>(static_cast<const unsigned char *>(q) - cur(parser)) + 1;
    consume_raw(parser, n);
    return n;
}

// A missing pattern consumes nothing and returns 0. Without include, a match right at the cursor
// also returns 0, so the two look alike.
size_t M_parser_consume_until(M_parser_t *parser, const unsigned char *pat, size_t len, bool include)
{
    if (parser == nullptr)
        return 0;
    bool   found;
    size_t n = scan_until(parser, pat, len, include, &found);
    consume_raw(parser, n);
    return n;
}

size_t M_parser_consume_str_until(M_parser_t *parser, const char *pat, bool include)
{
    return M_parser_consume_until(parser, reinterpret_cast<const unsigned char *>(pat), slen(pat), include);
}

// Suits data that arrives in pieces: while found is false, a tail that may begin the pattern stays
// unread, and the call can be repeated after the next append.
size_t M_parser_consume_boundary(M_parser_t *parser, const unsigned char *pat, size_t len, bool include, bool *found)
{
    bool f = false;
    if (found != nullptr)
        *found = false;
    if (parser == nullptr)
        return 0;
    size_t n = scan_boundary(parser, pat, len, include, &f);
    consume_raw(parser, n);
    if (found != nullptr)
        *found = f;
    return n;
}

size_t M_parser_consume_str_boundary(M_parser_t *parser, const char *pat, bool include, bool *found)
{
    return M_parser_consume_boundary(parser, reinterpret_cast<const unsigned char *>(pat), slen(pat), include,
                                     found);
}

size_t M_parser_consume_charset(M_parser_t *parser, const unsigned char *charset, size_t len)
{
    return consume_cs(parser, charset, len, true);
}

size_t M_parser_consume_str_charset(M_parser_t *parser, const char *charset)
{
    return M_parser_consume_charset(parser, reinterpret_cast<const unsigned char *>(charset), slen(charset));
}

size_t M_parser_consume_not_charset(M_parser_t *parser, const unsigned char *charset, size_t len)
{
    return consume_cs(parser, charset, len, false);
}

size_t M_parser_consume_str_not_charset(M_parser_t *parser, const char *charset)
{
    return M_parser_consume_not_charset(parser, reinterpret_cast<const unsigned char *>(charset), slen(charset));
}

size_t M_parser_consume_predicate_max(M_parser_t *parser, M_parser_predicate_func func, size_t max)
{
    if (parser == nullptr)
        return 0;
    size_t n = scan_predicate(parser, func, nullptr, max);
    consume_raw(parser, n);
    return n;
}

size_t M_parser_consume_predicate(M_parser_t *parser, M_parser_predicate_func func)
{
    return M_parser_consume_predicate_max(parser, func, SIZE_MAX);
}

size_t M_parser_consume_chr_predicate_max(M_parser_t *parser, M_parser_chr_predicate_func func, size_t max)
{
    if (parser == nullptr)
        return 0;
    size_t n = scan_predicate(parser, nullptr, func, max);
    consume_raw(parser, n);
    return n;
}

size_t M_parser_consume_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func)
{
    return M_parser_consume_chr_predicate_max(parser, func, SIZE_MAX);
}

/* ---- truncating ---------------------------------------------------------------- */

namespace {

// Drops the last n unread bytes.
size_t cut_tail(M_parser_t *p, size_t n)
{
    // n must not exceed m_len. The bytes lie at or after the cursor, where a mark holds nothing,
    // so they are wiped even with a mark set; the consumed count and the line are unaffected.
    if (n == 0)
        return 0;
    size_t end = p->m_pos + p->m_len;
    wipe(p, end - n, end);
    p->m_len -= n;
    return n;
}

} // namespace

// len is the number of bytes to keep, not to remove.
bool M_parser_truncate(M_parser_t *parser, size_t len)
{
    if (parser == nullptr || parser->m_len < len)
        return false;
    cut_tail(parser, parser->m_len - len);
    return true;
}

size_t M_parser_truncate_whitespace(M_parser_t *parser, uint32_t whitespace_flags)
{
    if (parser == nullptr || parser->m_len == 0)
        return 0;
    const unsigned char *b = cur(parser);
    size_t               n = parser->m_len;
    size_t               i = n;
    // Removes one trailing newline and the blanks before it, back to the previous newline. "a \n
    // \n" becomes "a \n" and the result is 2.
    if (whitespace_flags & M_PARSER_WHITESPACE_TO_NEWLINE) {
        if (b[i - 1] == '\n')
            i--;
        while (i > 0 && b[i - 1] != '\n' &&
               ((whitespace_flags & M_PARSER_WHITESPACE_SPACEONLY) ? b[i - 1] == ' ' : M_chr_isspace(static_cast<char>(b[i - 1]))))
            i--;
    } else {
        while (i > 0 && ((whitespace_flags & M_PARSER_WHITESPACE_SPACEONLY) ? b[i - 1] == ' ' : M_chr_isspace(static_cast<char>(b[i - 1]))))
            i--;
    }
    return cut_tail(parser, n - i);
}

// Cuts back to the last match. For "a/b/c" and "/", the rest is "a/b/", or "a/b" with include. If
// the pattern does not occur, everything unread is dropped, but data shorter than the pattern is
// left alone.
size_t M_parser_truncate_until(M_parser_t *parser, const unsigned char *pat, size_t len, bool include)
{
    if (parser == nullptr || pat == nullptr || len == 0 || parser->m_len < len)
        return 0;
    const unsigned char *b = cur(parser);
    const void          *q = M_mem_rmem(b, parser->m_len, pat, len);
    if (q == nullptr)
        return cut_tail(parser, parser->m_len);
    size_t keep = static_cast<size_t>(static_cast<const unsigned char *>(q) - b) + (include ? 0 : len);
    return cut_tail(parser, parser->m_len - keep);
}

size_t M_parser_truncate_str_until(M_parser_t *parser, const char *pat, bool include)
{
    return M_parser_truncate_until(parser, reinterpret_cast<const unsigned char *>(pat), slen(pat), include);
}

size_t M_parser_truncate_charset(M_parser_t *parser, const unsigned char *charset, size_t len)
{
    if (parser == nullptr || charset == nullptr || len == 0)
        return 0;
    bool table[256];
    charset_table(table, charset, len);
    const unsigned char *b = cur(parser);
    size_t               i = parser->m_len;
    while (i > 0 && table[b[i - 1]])
        i--;
    return cut_tail(parser, parser->m_len - i);
}

size_t M_parser_truncate_str_charset(M_parser_t *parser, const char *charset)
{
    return M_parser_truncate_charset(parser, reinterpret_cast<const unsigned char *>(charset), slen(charset));
}

namespace {

size_t truncate_pred(M_parser_t *p, M_parser_predicate_func fn, M_parser_chr_predicate_func cfn, size_t max)
{
    if (p == nullptr || (fn == nullptr && cfn == nullptr))
        return 0;
    const unsigned char *b = cur(p);
    size_t               i = p->m_len;
    size_t               k = 0;
    while (i > 0 && k < max && (fn != nullptr ? fn(b[i - 1]) : cfn(static_cast<char>(b[i - 1])))) {
        i--;
        k++;
    }
    return cut_tail(p, k);
}

} // namespace

size_t M_parser_truncate_predicate(M_parser_t *parser, M_parser_predicate_func func)
{
    return truncate_pred(parser, func, nullptr, SIZE_MAX);
}

size_t M_parser_truncate_predicate_max(M_parser_t *parser, M_parser_predicate_func func, size_t max)
{
    return truncate_pred(parser, func, nullptr, max);
}

size_t M_parser_truncate_chr_predicate(M_parser_t *parser, M_parser_chr_predicate_func func)
{
    return truncate_pred(parser, nullptr, func, SIZE_MAX);
}

size_t M_parser_truncate_chr_predicate_max(M_parser_t *parser, M_parser_chr_predicate_func func, size_t max)
{
    return truncate_pred(parser, nullptr, func, max);
}

/* ---- tests ------------------------------------------------------------------------ */

bool M_parser_is_predicate(const M_parser_t *parser, size_t len, M_parser_predicate_func func)
{
    if (parser == nullptr || func == nullptr || len == 0)
        return false;
    // len is capped to what is unread, so a short parser is judged on the bytes it has and an
    // empty one passes.
    size_t n = M_MIN(len, static_cast<size_t>(parser->m_len));
    return scan_predicate(parser, func, nullptr, n) == n;
}

bool M_parser_is_chr_predicate(const M_parser_t *parser, size_t len, M_parser_chr_predicate_func func)
{
    if (parser == nullptr || func == nullptr || len == 0)
        return false;
    size_t n = M_MIN(len, static_cast<size_t>(parser->m_len));
    return scan_predicate(parser, nullptr, func, n) == n;
}

bool M_parser_is_charset(const M_parser_t *parser, size_t len, const unsigned char *charset, size_t charset_len)
{
    if (parser == nullptr || charset == nullptr || charset_len == 0 || len == 0)
        return false;
    size_t n = M_MIN(len, static_cast<size_t>(parser->m_len));
    return scan_charset(parser, charset, charset_len, true) >= n;
}

bool M_parser_is_str_charset(const M_parser_t *parser, size_t len, const char *charset)
{
    return M_parser_is_charset(parser, len, reinterpret_cast<const unsigned char *>(charset), slen(charset));
}

bool M_parser_is_not_predicate(const M_parser_t *parser, size_t len, M_parser_predicate_func func)
{
    // Plain negation: true once a single tested byte fails the predicate, and also for a null
    // parser, a null callback or len 0.
    return !M_parser_is_predicate(parser, len, func);
}

bool M_parser_is_not_chr_predicate(const M_parser_t *parser, size_t len, M_parser_chr_predicate_func func)
{
    return !M_parser_is_chr_predicate(parser, len, func);
}

bool M_parser_is_not_charset(const M_parser_t *parser, size_t len, const unsigned char *charset,
                             size_t charset_len)
{
    return !M_parser_is_charset(parser, len, charset, charset_len);
}

bool M_parser_is_not_str_charset(const M_parser_t *parser, size_t len, const char *charset)
{
    return !M_parser_is_str_charset(parser, len, charset);
}

/* ---- typed reads ------------------------------------------------------------------ */

bool M_parser_read_byte(M_parser_t *parser, unsigned char *byte)
{
    if (parser == nullptr || parser->m_len == 0)
        return false;
    if (byte != nullptr)
        *byte = *cur(parser);
    consume_raw(parser, 1);
    return true;
}

namespace {

bool read_binary(M_parser_t *p, M_parser_integer_type_t type, size_t len, uint64_t *out)
{
    if (len < 1 || len > 8 || p->m_len < len)
        return false;
    const unsigned char *b = cur(p);
    uint64_t             v = 0;
    // Bytes are taken from the most significant down. Bytes 01 02 give 0x0102 = 258 big-endian and
    // 0x0201 = 513 little-endian.
    for (size_t i = 0; i < len; i++) {
        size_t k = type == M_PARSER_INTEGER_BIGENDIAN ? i : len - 1 - i;
        v        = (v << 8) | b[k];
    }
    *out = v;
    consume_raw(p, len);
    return true;
}

// Bytes a text read looks at: len, or all remaining for 0; 0 when too few.
size_t text_span(const M_parser_t *p, size_t len)
{
    if (p->m_len == 0 || p->m_len < len)
        return 0;
    return len == 0 ? p->m_len : len;
}

// Reads an ASCII number in a base, or a big- or little-endian binary one.
template <typename T>
bool read_integer(M_parser_t *parser, M_parser_integer_type_t type, size_t len, unsigned char base, T *integer,
                  M_str_int_retval_t (*conv)(const char *, size_t, unsigned char, T *, const char **))
{
    if (parser == nullptr)
        return false;
    if (type == M_PARSER_INTEGER_ASCII) {
        size_t n = text_span(parser, len);
        if (n == 0)
            return false;
        const char *s   = reinterpret_cast<const char *>(cur(parser));
        const char *end = nullptr;
        T           v   = 0;
        // A failed or overflowing conversion returns before consuming, so the caller can try
        // something else with the same bytes.
        if (conv(s, n, base, &v, &end) != M_STR_INT_SUCCESS || end == nullptr)
            return false;
        if (integer != nullptr)
            *integer = v;
        // end may lie before the end of the span: "42,7" in base 10 gives 42 and uses up 2 bytes.
        // Leading blanks and a sign are consumed with the digits.
        consume_raw(parser, static_cast<size_t>(end - s));
        return true;
    }
    if (type != M_PARSER_INTEGER_BIGENDIAN && type != M_PARSER_INTEGER_LITTLEENDIAN)
        return false;
    uint64_t v = 0;
    if (!read_binary(parser, type, len, &v))
        return false;
    // Short binary values are zero-extended: one byte FF reads as 255 even for int64_t, while
    // eight bytes FF give -1.
    if (integer != nullptr)
        *integer = static_cast<T>(v);
    return true;
}

} // namespace

bool M_parser_read_int(M_parser_t *parser, M_parser_integer_type_t type, size_t len, unsigned char base,
                       int64_t *integer)
{
    return read_integer(parser, type, len, base, integer, M_str_to_int64_ex);
}

bool M_parser_read_uint(M_parser_t *parser, M_parser_integer_type_t type, size_t len, unsigned char base,
                        uint64_t *integer)
{
    return read_integer(parser, type, len, base, integer, M_str_to_uint64_ex);
}

// Two decimal digits per byte, high nibble first: hex bytes 12 34 give 12, then 12 * 100 + 34 =
// 1234. On overflow nothing is consumed and integer is not written.
bool M_parser_read_uint_bcd(M_parser_t *parser, size_t len, uint64_t *integer)
{
    if (parser == nullptr || len < 1 || len > 10 || parser->m_len < len)
        return false;
    const unsigned char *b = cur(parser);
    uint64_t             v = 0;
    for (size_t i = 0; i < len; i++) {
        uint64_t pair = static_cast<uint64_t>(b[i] >> 4) * 10 + (b[i] & 0x0F);
        // Ten bytes can exceed 64 bits: refuse rather than wrap.
        if (__builtin_mul_overflow(v, uint64_t{100}, &v) || __builtin_add_overflow(v, pair, &v))
            return false;
    }
    if (integer != nullptr)
        *integer = v;
    consume_raw(parser, len);
    return true;
}

M_decimal_retval_t M_parser_read_decimal(M_parser_t *parser, size_t len, bool fail_on_truncation,
                                         M_decimal_t *decimal)
{
    if (parser == nullptr || decimal == nullptr)
        return M_DECIMAL_INVALID;
    size_t n = text_span(parser, len);
    if (n == 0)
        return M_DECIMAL_INVALID;
    const char        *s   = reinterpret_cast<const char *>(cur(parser));
    const char        *end = nullptr;
    M_decimal_retval_t rv  = M_decimal_from_str(s, n, decimal, &end);
    // Truncation counts as an error or a success depending on fail_on_truncation. The rejected
    // cases return with the text still unread.
    if (rv == M_DECIMAL_OVERFLOW || rv == M_DECIMAL_INVALID ||
        (rv == M_DECIMAL_TRUNCATION && fail_on_truncation) || end == nullptr)
        return rv;
    consume_raw(parser, static_cast<size_t>(end - s));
    return rv;
}
