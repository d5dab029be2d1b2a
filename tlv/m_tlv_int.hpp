// Shared pieces of the TLV module: tag reading from hex text, BER lengths,
// value decoding and wiping of scratch memory that held card data.
#ifndef ZORVANE_TLV_M_TLV_INT_HPP
#define ZORVANE_TLV_M_TLV_INT_HPP

#include <zorvane/tlv.h>

#include "src/misc/u_common_int.hpp"

#include <cstddef>
#include <cstdint>

namespace zorvane::tlv {

size_t                tag_count();
const M_tlv_tag_info *tag_row(size_t i);

using zorvane::misc::hexval;

constexpr bool ishex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool all_hex(const char *s, size_t len);

// Printable for display: 0x20 to 0x7E. Tabs and line breaks are not: a
// decoded value lands in one line of a log.
inline bool isprint_strict(char c) { return c >= 0x20 && c <= 0x7E; }

enum class tag_read { ok, zero, fail };

// Reads one tag from the start of hex text of len characters: its number and
// the characters used. zero for a 00 byte; fail when the text runs out inside
// the tag, holds a non-hex character, or the tag has more bytes than its
// 32-bit number holds.
tag_read read_tag(const char *s, size_t len, size_t *used, uint32_t *tag);

// True when the text is exactly one (non-zero) tag.
bool tag_text_exact(const char *s, uint32_t *tag);

// The dictionary row of a tag text read as a hex number; NULL when unknown.
const M_tlv_tag_info *info_for_text(const char *tag);

// Appends the BER length: binary bytes, or their upper-case hex.
void write_len(M_buf_t *buf, uint64_t len, bool hex);

// "%02X" of a tag number into out (at least 9 bytes).
void tag_key(uint32_t tag, char *out);

// Decodes a hex value of the given format for display; false when it does
// not decode (the output is then emptied).
bool value_decode(uint32_t type, const char *hex, size_t hex_len, char *out, size_t out_len);

using zorvane::misc::wipe;

// The checks of M_tlv_tag_insert_binary without the insert: true when the tag
// and its hex value would be taken (tagnum gets the tag's number), false with
// the same error text otherwise.
bool check_binary(const char *tag, const char *hexval, uint32_t *tagnum, char *error, size_t error_len);

// The checks of M_tlv_tag_insert_ascii without the insert: the value's hex
// (library memory, M_free) when it would be taken, NULL with the same error
// text otherwise.
char *check_ascii(const char *tag, const char *text, uint32_t *tagnum, char *error, size_t error_len);

} // namespace zorvane::tlv

#endif
