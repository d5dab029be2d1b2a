// Single-byte code pages: conversion through a byte <-> code point table.
#include <quarnix/text/m_textcodec.h>
#include <quarnix/base/m_utf8.h>

#include <algorithm>

#include "quarnix/text/textcodec/m_textcodec_int.hpp"

namespace quarnix::textcodec {

namespace {

// Converts between UTF-8 and single-byte code pages using one table per page, ended by a row with
// a null name. Each call builds its own lookup structure on the stack: encoding sorts the rows by
// code point and searches them, and decoding fills an array indexed by byte. Input that cannot be
// converted goes to handle_failure in both directions, which decides whether to replace, skip or
// stop. The macro at the end generates the public pair of functions for each code page.
struct rev_entry_t {
    uint32_t      cp;
    unsigned char byte;
};

// Writes the replacement if asked to and tells the caller whether to go on: SUCCESS_EHANDLER means
// continue, anything else means stop. The replacement is passed in because it must suit the
// output, a plain "?" for code pages and a UTF-8 sequence when decoding.
M_textcodec_error_t handle_failure(M_textcodec_buffer_t *buf, M_textcodec_ehandler_t ehandler, const char *replace)
{
    switch (ehandler) {
        case M_TEXTCODEC_EHANDLER_REPLACE:
            M_textcodec_buffer_add_str(buf, replace);
            return M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
        case M_TEXTCODEC_EHANDLER_IGNORE:
            return M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
        case M_TEXTCODEC_EHANDLER_FAIL:
        // An unrecognised handler value is treated as the failing one.
        default:
            return M_TEXTCODEC_ERROR_FAIL;
    }
}

} // namespace

// Decodes one character at a time from the source and looks up its byte. When the failing handler
// stops the loop, bytes already added remain in the target.
M_textcodec_error_t encode_cp_map(M_textcodec_buffer_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                                  const M_textcodec_cp_map_t *table)
{
    /* Code point -> byte, sorted for lookup (a code page has at most 256
     * entries, so this lives on the stack). */
    rev_entry_t rev[256];
    size_t      n = 0;
    for (const M_textcodec_cp_map_t *e = table; e->name != nullptr && n < 256; e++)
        rev[n++] = {e->cp, e->byte};
    // The binary search below requires this order. Rows with equal code points would end up in no
    // fixed order, so a table should list each code point once.
    std::sort(rev, rev + n, [](const rev_entry_t &a, const rev_entry_t &b) { return a.cp < b.cp; });

    M_textcodec_error_t res = M_TEXTCODEC_ERROR_SUCCESS;
    const char         *p   = in;
    while (p != nullptr && *p != '\0') {
        uint32_t    cp;
        const char *next;
        bool        mapped = false;
        if (M_utf8_get_cp(p, &cp, &next) != M_UTF8_ERROR_SUCCESS) {
            /* Skip to where the next character can start. */
            next = M_utf8_next_chr(p);
        } else {
            const rev_entry_t *it = std::lower_bound(rev, rev + n, cp,
                                                     [](const rev_entry_t &e, uint32_t k) { return e.cp < k; });
            // lower_bound gives the first entry not below cp, which may be a larger one. With
            // entries 0x41 and 0x43, a search for 0x42 lands on 0x43 and must be rejected.
            if (it != rev + n && it->cp == cp) {
                M_textcodec_buffer_add_byte(buf, it->byte);
                mapped = true;
            }
        }
        // Covers both malformed UTF-8 and valid characters that the page lacks.
        if (!mapped) {
            M_textcodec_error_t r = handle_failure(buf, ehandler, "?");
            if (r != M_TEXTCODEC_ERROR_SUCCESS_EHANDLER)
                return r;
            // Once set, this code is kept to the end, so one replaced or skipped character marks
            // the whole result.
            res = r;
        }
        p = next;
    }
    return res;
}

M_textcodec_error_t decode_cp_map(M_textcodec_buffer_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                                  const M_textcodec_cp_map_t *table)
{
    /* Byte -> code point; UINT32_MAX marks bytes the code page leaves
     * undefined. */
    uint32_t fwd[256];
    std::fill(fwd, fwd + 256, UINT32_MAX);
    // A byte indexes its slot directly, so no sorting is needed; if a table repeated a byte, the
    // last row would win.
    for (const M_textcodec_cp_map_t *e = table; e->name != nullptr; e++)
        fwd[e->byte] = e->cp;

    M_textcodec_error_t  res = M_TEXTCODEC_ERROR_SUCCESS;
    const unsigned char *p   = reinterpret_cast<const unsigned char *>(in);
    // The input ends at the first zero byte, so byte 0 is never looked up.
    for (; p != nullptr && *p != 0; p++) {
        uint32_t cp = fwd[*p];
        // Four bytes hold the longest UTF-8 sequence. There is no terminator, which is why len is
        // passed along.
        char     out[4];
        size_t   len = 0;
        if (cp != UINT32_MAX && M_utf8_from_cp(out, sizeof(out), &len, cp) == M_UTF8_ERROR_SUCCESS) {
            M_textcodec_buffer_add_bytes(buf, reinterpret_cast<const unsigned char *>(out), len);
            continue;
        }
        // The replacement is U+FFFD in UTF-8. It also stands in for a table value that cannot be
        // written as UTF-8.
        M_textcodec_error_t r = handle_failure(buf, ehandler, "\xEF\xBF\xBD");
        if (r != M_TEXTCODEC_ERROR_SUCCESS_EHANDLER)
            return r;
        res = r;
    }
    return res;
}

} // namespace quarnix::textcodec

// The name is pasted into both function names and into cp_map_name, so a table with that exact
// suffix must exist.
#define CP_FUNCS(name)                                                                                                 \
    M_textcodec_error_t M_textcodec_encode_##name(M_textcodec_buffer_t *buf, const char *in,                           \
                                                  M_textcodec_ehandler_t ehandler)                                     \
    {                                                                                                                  \
        return quarnix::textcodec::encode_cp_map(buf, in, ehandler, quarnix::textcodec::cp_map_##name);                \
    }                                                                                                                  \
    M_textcodec_error_t M_textcodec_decode_##name(M_textcodec_buffer_t *buf, const char *in,                           \
                                                  M_textcodec_ehandler_t ehandler)                                     \
    {                                                                                                                  \
        return quarnix::textcodec::decode_cp_map(buf, in, ehandler, quarnix::textcodec::cp_map_##name);                \
    }

extern "C" {

// Expanded inside extern "C" to give the functions C linkage. A new page needs a line here, its
// table, and a row in the dispatch table of the codec functions at the position of its codec
// value.
CP_FUNCS(ascii)
CP_FUNCS(cp037)
CP_FUNCS(cp500)
CP_FUNCS(cp874)
CP_FUNCS(cp1250)
CP_FUNCS(cp1251)
CP_FUNCS(cp1252)
CP_FUNCS(cp1253)
CP_FUNCS(cp1254)
CP_FUNCS(cp1255)
CP_FUNCS(cp1256)
CP_FUNCS(cp1257)
CP_FUNCS(cp1258)
CP_FUNCS(iso8859_1)
CP_FUNCS(iso8859_2)
CP_FUNCS(iso8859_3)
CP_FUNCS(iso8859_4)
CP_FUNCS(iso8859_5)
CP_FUNCS(iso8859_6)
CP_FUNCS(iso8859_7)
CP_FUNCS(iso8859_8)
CP_FUNCS(iso8859_9)
CP_FUNCS(iso8859_10)
CP_FUNCS(iso8859_11)
CP_FUNCS(iso8859_13)
CP_FUNCS(iso8859_14)
CP_FUNCS(iso8859_15)
CP_FUNCS(iso8859_16)

} // extern "C"
