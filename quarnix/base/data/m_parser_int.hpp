// Private helpers shared by the parser's source files.
#ifndef QUARNIX_BASE_DATA_M_PARSER_INT_HPP
#define QUARNIX_BASE_DATA_M_PARSER_INT_HPP

#include <quarnix/base/m_parser.h>

namespace quarnix::parser_int {

inline const unsigned char *base(const M_parser_t *p)
{
    return p->m_owned ? p->m_data : p->m_data_const;
}

inline const unsigned char *cur(const M_parser_t *p)
{
    return base(p) + p->m_pos;
}

// Overwrites [from, to) of an owned block with 0xFF.
void wipe(M_parser_t *p, size_t from, size_t to);
// Moves current forward n bytes (n <= remaining): line tracking and wiping.
void consume_raw(M_parser_t *p, size_t n);
// Moves current back n bytes to a position whose line and column are known;
// false when fewer bytes lie before current.
bool rewind_raw(M_parser_t *p, size_t n, uint64_t line, uint64_t col);
// Unsets a mark, wiping owned bytes no mark needs any more.
void clear_mark(M_parser_t *p, int64_t *mark);
// Consumes n bytes and hands over the block that holds them: the caller
// owns it (M_free) and gets the offset of the n bytes in it and its size;
// the unread bytes after them stay with the parser, in a block of its own.
// NULL, with nothing consumed, for a parser that does not own its bytes or
// has a mark set.
unsigned char *take_block(M_parser_t *p, size_t n, size_t *at, size_t *size);
// Frees the block of an owned parser with no unread bytes and no mark when
// it is at least min_size bytes long.
void release_if_empty(M_parser_t *p, size_t min_size);
// Room for n more bytes after the unread data (owned parsers).
void ensure_room(M_parser_t *p, size_t n, bool exact = false);

// Selection scans: how many bytes from current a read would take.
size_t scan_until(const M_parser_t *p, const unsigned char *pat, size_t len, bool include, bool *found);
size_t scan_boundary(const M_parser_t *p, const unsigned char *pat, size_t len, bool include, bool *found);
size_t scan_charset(const M_parser_t *p, const unsigned char *set, size_t set_len, bool in_set);
size_t scan_predicate(const M_parser_t *p, M_parser_predicate_func fn, M_parser_chr_predicate_func cfn, size_t max);
void   charset_table(bool table[256], const unsigned char *set, size_t len);

} // namespace quarnix::parser_int

#endif
