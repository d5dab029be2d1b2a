// Offset / hex / ASCII dump of a byte range, as used in I/O trace logs.

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>

#include <cstring>

namespace {

// Layout settings worked out once in M_str_hexdump and shared by the helpers, so the header and
// the rows work from one set of separators and one offset width. The pointers are borrowed: prefix
// belongs to the caller, and sep and eol point at string literals.
struct dump_fmt {
    int flags;
    size_t per_line;
    const char *prefix;
    const char *sep;
    size_t sep_len;
    const char *eol;
    size_t eol_len;
    size_t off_width;
    size_t hex_width;
    size_t ascii_width;
};

// Digits come out lowest first, so they are collected in tmp and written backwards after the zero
// padding. For v = 26 in hex with off_width 4, tmp holds "a1" and the output is "001a".
void add_offset(M_buf_t *out, const dump_fmt &f, uint64_t v)
{
    const bool dec    = (f.flags & M_STR_HEXDUMP_DECLEN) != 0;
    const char *dig   = (f.flags & M_STR_HEXDUMP_UPPER) ? "0123456789ABCDEF" : "0123456789abcdef";
    const unsigned base = dec ? 10 : 16;
    char tmp[24];
    size_t n = 0;
    // The do-while form makes zero yield one digit. A 64-bit value has at most 20 decimal digits,
    // so tmp is large enough.
    do {
        tmp[n++] = dig[v % base];
        v /= base;
    } while (v != 0);
    if (n < f.off_width)
        M_buf_add_fill(out, '0', f.off_width - n);
    while (n > 0)
        M_buf_add_byte(out, static_cast<unsigned char>(tmp[--n]));
}

void add_centred(M_buf_t *out, const char *title, size_t title_len, char c, size_t width)
{
    if (title == nullptr) {
        M_buf_add_fill(out, static_cast<unsigned char>(c), width);
        return;
    }
    // A title wider than the column gets no padding and is written whole. Otherwise an odd blank
    // goes to the right: "ASCII" in 18 columns gets 6 before and 7 after.
    size_t pad    = width > title_len ? width - title_len : 0;
    size_t before = pad / 2;
    M_buf_add_fill(out, ' ', before);
    M_buf_add_bytes(out, title, title_len);
    M_buf_add_fill(out, ' ', pad - before);
}

/* One header line: titles, or "=" runs when titles is false. */
void add_header_line(M_buf_t *out, const dump_fmt &f, bool titles)
{
    M_buf_add_str(out, f.prefix);
    if (!(f.flags & M_STR_HEXDUMP_NOLEN)) {
        const char *t = (f.flags & M_STR_HEXDUMP_DECLEN) ? "LEN" : "ADDR";
        add_centred(out, titles ? t : nullptr, std::strlen(t), '=', f.off_width);
        M_buf_add_bytes(out, f.sep, f.sep_len);
    }
    add_centred(out, titles ? "HEX" : nullptr, 3, '=', f.hex_width);
    if (!(f.flags & M_STR_HEXDUMP_NOASCII)) {
        M_buf_add_bytes(out, f.sep, f.sep_len);
        add_centred(out, titles ? "ASCII" : nullptr, 5, '=', f.ascii_width);
    }
    M_buf_add_bytes(out, f.eol, f.eol_len);
}

} // namespace

char *M_str_hexdump(int flags, size_t bytes_per_line, const char *line_prefix, const unsigned char *data,
                    size_t data_len)
{
    // A null pointer is treated as an empty range, so the row loop is skipped whatever length was
    // passed.
    if (data == nullptr)
        data_len = 0;
    dump_fmt f;
    f.flags    = flags;
    f.per_line = bytes_per_line == 0 ? 16 : bytes_per_line;
    f.prefix   = line_prefix;
    const bool narrow = (flags & M_STR_HEXDUMP_NOSECTS) != 0;
    f.sep     = narrow ? " " : "  ";
    f.sep_len = narrow ? 1 : 2;
    f.eol     = (flags & M_STR_HEXDUMP_CRLF) ? "\r\n" : "\n";
    f.eol_len = (flags & M_STR_HEXDUMP_CRLF) ? 2 : 1;

    const unsigned base = (flags & M_STR_HEXDUMP_DECLEN) ? 10 : 16;
    // Digits are counted for data_len, the largest number printed, so no row offset is wider. The
    // minimum of 4 also fits the title "ADDR".
    size_t digits = 0;
    uint64_t v    = data_len;
    do {
        digits++;
        v /= base;
    } while (v != 0);
    f.off_width = digits < 4 ? 4 : digits;

    // For 16 bytes there is one boundary, and the width is 3 * 16 - 1 = 47, plus 1 for the wider
    // gap when sections are on. With the one-character separator a boundary looks like a normal
    // gap.
    size_t groups = (f.per_line - 1) / 8; /* group boundaries inside a line */
    f.hex_width   = 3 * f.per_line - 1;
    if (f.hex_width < 3)
        f.hex_width = 3;
    if (!narrow)
        f.hex_width += groups;
    f.ascii_width = f.per_line + 2;

    M_buf_t *out    = M_buf_create();
    const char *hex = (flags & M_STR_HEXDUMP_UPPER) ? "0123456789ABCDEF" : "0123456789abcdef";

    if (flags & M_STR_HEXDUMP_HEADER) {
        add_header_line(out, f, true);
        add_header_line(out, f, false);
    }

    for (size_t line = 0; line < data_len; line += f.per_line) {
        M_buf_add_str(out, f.prefix);
        if (!(flags & M_STR_HEXDUMP_NOLEN)) {
            add_offset(out, f, line);
            M_buf_add_bytes(out, f.sep, f.sep_len);
        }
        for (size_t i = 0; i < f.per_line; i++) {
            if (i > 0) {
                if (i % 8 == 0)
                    M_buf_add_bytes(out, f.sep, f.sep_len);
                else
                    M_buf_add_byte(out, ' ');
            }
            // Past the end of a short last row, two blanks stand in for the missing byte, which
            // keeps the ASCII column aligned.
            if (line + i < data_len) {
                unsigned char b = data[line + i];
                M_buf_add_byte(out, static_cast<unsigned char>(hex[b >> 4]));
                M_buf_add_byte(out, static_cast<unsigned char>(hex[b & 0xF]));
            } else {
                M_buf_add_fill(out, ' ', 2);
            }
        }
        if (!(flags & M_STR_HEXDUMP_NOASCII)) {
            M_buf_add_bytes(out, f.sep, f.sep_len);
            M_buf_add_byte(out, '|');
            for (size_t i = 0; i < f.per_line; i++) {
                if (line + i < data_len) {
                    unsigned char b = data[line + i];
                    // Bytes outside printable ASCII become a dot, so control characters such as a
                    // newline cannot break the row.
                    M_buf_add_byte(out, (b >= 0x20 && b <= 0x7E) ? b : '.');
                } else {
                    M_buf_add_byte(out, ' ');
                }
            }
            M_buf_add_byte(out, '|');
        }
        M_buf_add_bytes(out, f.eol, f.eol_len);
    }

    // The closing line gives the total length with no separator or line end. For empty data
    // without a header it is the whole output.
    if (!(flags & M_STR_HEXDUMP_NOLEN)) {
        M_buf_add_str(out, f.prefix);
        add_offset(out, f, data_len);
    }
    return M_buf_finish_str(out, nullptr);
}
