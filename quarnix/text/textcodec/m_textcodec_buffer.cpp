// Output targets of the text codecs: a byte buffer or an owned parser.
#include <quarnix/text/m_textcodec.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>

#include <cstring>

extern "C" {

// Lets codecs write and measure output without knowing whether it goes to a byte buffer or a
// parser. Writes of a byte or a string end up in M_textcodec_buffer_add_bytes, which ignores null
// or empty input and picks the destination by the type tag.
void M_textcodec_buffer_add_bytes(M_textcodec_buffer_t *buf, const unsigned char *bytes, size_t len)
{
    if (buf == nullptr || bytes == nullptr || len == 0)
        return;
    switch (buf->type) {
        case M_TEXTCODEC_BUFFER_TYPE_BUF:
            M_buf_add_bytes(buf->u.buf, bytes, len);
            break;
        case M_TEXTCODEC_BUFFER_TYPE_PARSER:
            (void)M_parser_append(buf->u.parser, bytes, len);
            break;
    }
}

void M_textcodec_buffer_add_byte(M_textcodec_buffer_t *buf, unsigned char b)
{
    M_textcodec_buffer_add_bytes(buf, &b, 1);
}

// The terminator is not written, and an empty string adds nothing.
void M_textcodec_buffer_add_str(M_textcodec_buffer_t *buf, const char *s)
{
    if (s == nullptr)
        return;
    M_textcodec_buffer_add_bytes(buf, reinterpret_cast<const unsigned char *>(s), std::strlen(s));
}

// Counts everything the target holds, including content from before the conversion.
size_t M_textcodec_buffer_len(const M_textcodec_buffer_t *buf)
{
    if (buf == nullptr)
        return 0;
    switch (buf->type) {
        case M_TEXTCODEC_BUFFER_TYPE_BUF:
            return M_buf_len(buf->u.buf);
        case M_TEXTCODEC_BUFFER_TYPE_PARSER:
            return M_parser_len(buf->u.parser);
    }
    // Reached only for a type that is neither of the two.
    return 0;
}

} // extern "C"
