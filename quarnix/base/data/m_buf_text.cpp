// Byte buffer: codec appends, search-and-replace, quoting and wrapped lines.

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/data/m_buf_int.hpp"

#include <cstring>

using namespace quarnix::buf_detail;

namespace {

// Appends encoded, decoded, search-replaced, quoted or line-wrapped data to a byte buffer. Growing
// can move the block, so input that lies inside it needs care: the codec and quoting paths copy it
// first, while replacement refuses it. This test includes the address at capacity, as the block
// has one byte more. Codec output goes through append_coded, which reserves room, runs the codec
// and extends the length on success. Encoding or decoding the whole buffer appends the result
// behind the old contents and then drops those from the front.
bool points_into(const M_buf_t *buf, const void *p)
{
    if (buf->data == nullptr || p == nullptr)
        return false;
    const auto *c = static_cast<const unsigned char *>(p);
    return c >= buf->data && c <= buf->data + buf->capacity;
}

/* Runs fn(out, room) on at least size bytes of room after the contents and
 * commits what it reports; unused or failed output is wiped. */
template <typename F>
bool append_coded(M_buf_t *buf, size_t size, F fn)
{
    if (size == 0)
        return false;
    unsigned char *p = grow(buf, size);
    if (p == nullptr)
        return false;
    // The codec is told the full free space, which may exceed the size asked for, and its result
    // is checked against that same figure.
    size_t room = buf->capacity - buf->offset - buf->length;
    size_t n    = fn(p, room);
    // Zero output counts as failure. Since length hasn't been raised yet, the old contents remain;
    // p[0] is their terminator and has to be restored after the wipe.
    if (n == 0 || n > room) {
        wipe(p, size);
        p[0] = 0;
        return false;
    }
    buf->length += n;
    p[n] = 0;
    return true;
}

} // namespace

bool M_buf_add_encode(M_buf_t *buf, const void *bytes, size_t bytes_len, size_t wrap, M_bincodec_codec_t codec)
{
    if (buf == nullptr)
        return false;
    // Tested before the null check, so a null pointer with length 0 is a successful no-op.
    if (bytes_len == 0)
        return true;
    if (bytes == nullptr)
        return false;
    /* Growing may move the block the bytes live in. */
    void *own = points_into(buf, bytes) ? M_memdup(bytes, bytes_len) : nullptr;
    const auto *in = static_cast<const uint8_t *>(own != nullptr ? own : bytes);
    // The encoded size depends on the wrap and codec too, so the same two values must go to the
    // encoder below. The copied input has to live until append_coded returns, because the lambda
    // reads from it.
    size_t size    = M_bincodec_encode_size(bytes_len, wrap, codec);
    bool ok        = append_coded(buf, size, [&](unsigned char *out, size_t room) {
        return M_bincodec_encode(reinterpret_cast<char *>(out), room, in, bytes_len, wrap, codec);
    });
    M_free(own);
    return ok;
}

bool M_buf_encode(M_buf_t *buf, size_t wrap, M_bincodec_codec_t codec)
{
    if (buf == nullptr || buf->length == 0)
        return true;
    // length changes during the append, so the old count is saved for the drop. If 3 bytes encode
    // to 4, length goes to 7 and dropping 3 leaves the new text alone.
    const size_t old = buf->length;
    // A failed encode returns before the drop and leaves the original contents in place.
    if (!M_buf_add_encode(buf, buf->data + buf->offset, old, wrap, codec))
        return false;
    M_buf_drop(buf, old);
    return true;
}

bool M_buf_add_decode(M_buf_t *buf, const char *encoded, size_t encoded_len, M_bincodec_codec_t codec)
{
    // A null input is refused even with length 0, unlike in M_buf_add_encode.
    if (buf == nullptr || encoded == nullptr)
        return false;
    if (encoded_len == 0)
        return true;
    void *own      = points_into(buf, encoded) ? M_memdup(encoded, encoded_len) : nullptr;
    const char *in = static_cast<const char *>(own != nullptr ? own : encoded);
    size_t size    = M_bincodec_decode_size(encoded_len, codec);
    bool ok        = append_coded(buf, size, [&](unsigned char *out, size_t room) {
        return M_bincodec_decode(out, room, in, encoded_len, codec);
    });
    M_free(own);
    return ok;
}

bool M_buf_decode(M_buf_t *buf, M_bincodec_codec_t codec)
{
    if (buf == nullptr || buf->length == 0)
        return true;
    // Works like M_buf_encode: the decoded bytes are added behind the encoded text, and that text
    // is dropped once decoding has succeeded.
    const size_t old = buf->length;
    if (!M_buf_add_decode(buf, reinterpret_cast<const char *>(buf->data + buf->offset), old, codec))
        return false;
    M_buf_drop(buf, old);
    return true;
}

bool M_buf_add_bytes_replace(M_buf_t *buf, const unsigned char *bytes, size_t bytes_len,
                             const unsigned char *search_bytes, size_t search_len,
                             const unsigned char *replace_bytes, size_t replace_len)
{
    // An empty search pattern is refused because a match of length 0 could leave pos where it is
    // and keep the loop from ending.
    if (buf == nullptr || search_bytes == nullptr || search_len == 0)
        return false;
    if (bytes == nullptr || bytes_len == 0)
        return true;
    // The loop reads bytes between appends, and an append may move the block it would be reading
    // from.
    if (points_into(buf, bytes))
        return false;
    // Without replacement bytes, matches are simply removed.
    if (replace_bytes == nullptr)
        replace_len = 0;
    size_t pos = 0;
    while (pos < bytes_len) {
        size_t idx = 0;
        if (!M_mem_mempos(bytes + pos, bytes_len - pos, search_bytes, search_len, &idx)) {
            M_buf_add_bytes(buf, bytes + pos, bytes_len - pos);
            break;
        }
        M_buf_add_bytes(buf, bytes + pos, idx);
        M_buf_add_bytes(buf, replace_bytes, replace_len);
        // Scanning resumes behind the match, so matches don't overlap and inserted bytes aren't
        // searched again: replacing "aa" by "b" in "aaa" gives "ba".
        pos += idx + search_len;
    }
    return true;
}

bool M_buf_add_str_replace(M_buf_t *buf, const char *str, const char *search_str, const char *replace_str)
{
    return M_buf_add_bytes_replace(buf, reinterpret_cast<const unsigned char *>(str), M_str_len(str),
                                   reinterpret_cast<const unsigned char *>(search_str), M_str_len(search_str),
                                   reinterpret_cast<const unsigned char *>(replace_str), M_str_len(replace_str));
}

void M_buf_add_str_quoted(M_buf_t *buf, char quote_char, char escape_char, const char *quote_req_chars,
                          bool always_quote, const char *s)
{
    if (buf == nullptr || s == nullptr)
        return;
    /* Text from the own contents would move and grow while it is read. */
    if (points_into(buf, s)) {
        // The copy includes the terminator and lies outside the block, so the nested call takes
        // the normal path.
        char *copy = static_cast<char *>(M_memdup(s, std::strlen(s) + 1));
        M_buf_add_str_quoted(buf, quote_char, escape_char, quote_req_chars, always_quote, copy);
        M_free(copy);
        return;
    }
    bool needs_escape = false;
    bool needs_quote  = always_quote;
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == quote_char || *p == escape_char)
            needs_escape = true;
        else if (quote_req_chars != nullptr && std::strchr(quote_req_chars, *p) != nullptr)
            needs_quote = true;
    }
    // A quote or escape character in the text forces quoting even when always_quote is false,
    // since escapes are written inside quotes. With the double quote in both roles, a"b becomes
    // "a""b".
    if (needs_escape) {
        M_buf_add_char(buf, quote_char);
        for (const char *p = s; *p != '\0'; p++) {
            if (*p == quote_char || *p == escape_char)
                M_buf_add_char(buf, escape_char);
            M_buf_add_char(buf, *p);
        }
        M_buf_add_char(buf, quote_char);
        return;
    }
    // Nothing needs escaping here, so the text goes in whole. With always_quote, an empty string
    // yields just the two quote characters.
    if (needs_quote) {
        M_buf_add_char(buf, quote_char);
        M_buf_add_str(buf, s);
        M_buf_add_char(buf, quote_char);
        return;
    }
    M_buf_add_str(buf, s);
}

size_t M_buf_add_str_lines(M_buf_t *buf, const char *str, size_t max_lines, size_t max_chars, bool truncate,
                           const char *newline)
{
    if (buf == nullptr || str == nullptr || str[0] == '\0')
        return 0;
    // Without a newline sequence the text is added unwrapped as one line, and max_lines, max_chars
    // and truncate have no effect.
    if (newline == nullptr || newline[0] == '\0') {
        M_buf_add_str(buf, str);
        return 1;
    }
    size_t count = 0;
    char **lines = M_str_explode_lines(max_lines, max_chars, str, truncate, &count);
    if (lines == nullptr)
        return 0;
    // The newline follows every line, the last one included.
    for (size_t i = 0; i < count; i++) {
        M_buf_add_str(buf, lines[i]);
        M_buf_add_str(buf, newline);
    }
    M_str_explode_free(lines, count);
    return count;
}
