// Binary TLV: builders for device messages and the reader that takes one
// TLV off a byte parser.
#include <zorvane/tlv.h>
#include <quarnix/base/m_bincodec.h>

#include <cstring>

#include "tlv/m_tlv_int.hpp"

using namespace zorvane::tlv;

namespace {

// The tag text as bytes; false unless it is exactly one tag.
bool tag_bytes(const char *tag, unsigned char out[4], size_t *n)
{
    // The exact-tag check comes first, so the loop below sees only whole hex pairs. The number in
    // t is not used: the bytes are taken from the text again, so "9F02" gives 9F 02 and a count of
    // 2.
    uint32_t t = 0;
    if (!tag_text_exact(tag, &t))
        return false;
    const size_t len = std::strlen(tag) / 2;
    for (size_t i = 0; i < len; i++)
        out[i] = static_cast<unsigned char>(hexval(tag[i * 2]) << 4 | hexval(tag[i * 2 + 1]));
    *n = len;
    return true;
}

// Writes no value bytes; the caller appends exactly len of them next. Tag 9F02 with len 6 gives 9F
// 02 06.
void add_header(M_buf_t *buf, const unsigned char *tb, size_t tn, size_t len)
{
    M_buf_add_bytes(buf, tb, tn);
    write_len(buf, len, false);
}

} // namespace

extern "C" {

bool M_tlv_add(M_buf_t *buf, const char *tag, const unsigned char *bytes, size_t len)
{
    unsigned char tb[4];
    size_t        tn = 0;
    // Everything is checked before the first write, so a refused call leaves buf as it was. Null
    // bytes are accepted with len 0, which gives a TLV with an empty value.
    if (buf == nullptr || (bytes == nullptr && len > 0) || !tag_bytes(tag, tb, &tn))
        return false;
    add_header(buf, tb, tn, len);
    if (len > 0)
        M_buf_add_bytes(buf, bytes, len);
    return true;
}

bool M_tlv_add_byte(M_buf_t *buf, const char *tag, unsigned char byte) { return M_tlv_add(buf, tag, &byte, 1); }

bool M_tlv_add_hex(M_buf_t *buf, const char *tag, const char *hexstr)
{
    const size_t len = hexstr != nullptr ? std::strlen(hexstr) : 0;
    if (len % 2 != 0 || !all_hex(hexstr, len))
        return false;
    // Null or empty text is an empty value, not an error.
    if (len == 0)
        return M_tlv_add(buf, tag, nullptr, 0);
    unsigned char *bytes = static_cast<unsigned char *>(M_malloc(len / 2));
    for (size_t i = 0; i < len / 2; i++)
        bytes[i] = static_cast<unsigned char>(hexval(hexstr[i * 2]) << 4 | hexval(hexstr[i * 2 + 1]));
    const bool ok = M_tlv_add(buf, tag, bytes, len / 2);
    M_free(bytes);
    return ok;
}

// Uses up other: it is cancelled whether or not the add succeeded, so the caller must not touch it
// afterwards. When both arguments are the same buffer it is wrapped in place instead, because the
// cancel would destroy the result.
bool M_tlv_add_buf_merge(M_buf_t *buf, const char *tag, M_buf_t *other)
{
    if (other != nullptr && other == buf)
        return M_tlv_wrap_buf(buf, tag);
    bool ok = false;
    if (other != nullptr)
        ok = M_tlv_add(buf, tag, reinterpret_cast<const unsigned char *>(M_buf_peek(other)), M_buf_len(other));
    M_buf_cancel(other);
    return ok;
}

// The header has to stand in front of bytes already in buf, so the TLV is built in tmp and copied
// back. Content 82 02 00 00 wrapped in tag 70 becomes 70 04 82 02 00 00.
bool M_tlv_wrap_buf(M_buf_t *buf, const char *tag)
{
    unsigned char tb[4];
    size_t        tn = 0;
    if (buf == nullptr || !tag_bytes(tag, tb, &tn))
        return false;
    const size_t len = M_buf_len(buf);
    M_buf_t     *tmp = M_buf_create();
    add_header(tmp, tb, tn, len);
    M_buf_add_bytes(tmp, M_buf_peek(buf), len);
    M_buf_truncate(buf, 0);
    M_buf_add_bytes(buf, M_buf_peek(tmp), M_buf_len(tmp));
    M_buf_cancel(tmp);
    return true;
}

M_parser_t *M_tlv_parser_read_tag(M_parser_t *parser, char *tag, size_t tag_len)
{
    if (tag == nullptr || tag_len < 3) {
        if (tag != nullptr && tag_len > 0)
            tag[0] = '\0';
        return nullptr;
    }
    tag[0] = '\0';
    if (parser == nullptr || M_parser_len(parser) == 0)
        return nullptr;

    const unsigned char *d     = M_parser_peek(parser);
    const size_t         avail = M_parser_len(parser);
    size_t               i     = 0;
    // Only peeks, so a tag that is cut short or too long for the caller's array leaves the parser
    // unmoved. In 9F 02 the low five bits of 9F are all set, so another byte follows; 02 has its
    // top bit clear and ends the tag.
    for (;;) {
        // Two hex characters a byte, and the NUL.
        if (i >= avail || 2 * (i + 1) > tag_len - 1)
            return nullptr;
        const unsigned char b = d[i++];
        if (i == 1 ? (b & 0x1F) != 0x1F : (b & 0x80) == 0)
            break;
    }
    M_hex_encode(d, i, tag, tag_len, 0);
    // From here on a failure leaves the parser past the tag, with the tag text filled in.
    M_parser_consume(parser, i);

    unsigned char first = 0;
    if (!M_parser_read_byte(parser, &first))
        return nullptr;
    uint64_t len = first;
    // Top bit set means the low seven bits count the length bytes that follow: 81 80 is one byte,
    // length 128.
    if (first & 0x80) {
        const size_t cnt = first & 0x7F;
        if (cnt > 8 || cnt > M_parser_len(parser))
            return nullptr;
        len = 0;
        for (size_t k = 0; k < cnt; k++) {
            unsigned char b = 0;
            M_parser_read_byte(parser, &b);
            len = len << 8 | b;
        }
    }
    // Compared in 64 bits before the cast to size_t, so an oversized length cannot be cut down to
    // a small one.
    if (len > M_parser_len(parser))
        return nullptr;
    // An empty value gives an empty parser, as null stands for failure.
    if (len == 0)
        return M_parser_create(0);
    return M_parser_read_parser(parser, static_cast<size_t>(len));
}

} // extern "C"
