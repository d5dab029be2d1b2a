// Text form of string dictionaries: delimited key/value entries with quoted
// and escaped values.
//
// Writing and reading are built so that any dictionary the writer accepts
// reads back unchanged with the same delimiter, quote and escape bytes:
//  - keys are written as they are, so a key holding a delimiter, the quote or
//    the escape byte is refused (it would split or inject entries);
//  - a value holding a delimiter is quoted, one holding the quote or escape
//    byte is quoted and those bytes escaped;
//  - the reader honours escapes when it looks for the end of a quoted value:
//    a quote preceded by an odd run of escape bytes is literal, so a value
//    ending in the escape byte (written as an escaped escape) still closes.
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

const M_hashtable *ht(const M_hash_dict_t *d) { return reinterpret_cast<const M_hashtable *>(d); }

constexpr bool is_ws(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool is_alnumsp(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ';
}

// Printable: 0x20 to 0x7E and the controls 9 to 13.
constexpr bool is_print(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || (c >= '\t' && c <= '\r'); }

// Byte classes of one serialisation.
enum : uint8_t {
    C_DELIM    = 1, // either delimiter: value needs quoting, key is refused
    C_QUOTEESC = 2, // quote or escape byte: value needs escaping, key is refused
    C_NONANS   = 4, // not a letter, digit or space
    C_NONPRINT = 8  // not printable
};

using class_array = std::array<uint8_t, 256>;

constexpr class_array base_classes()
{
    class_array c{};
    for (unsigned i = 0; i < 256; i++) {
        const auto b = static_cast<unsigned char>(i);
        c[i]         = static_cast<uint8_t>((is_alnumsp(b) ? 0 : C_NONANS) | (is_print(b) ? 0 : C_NONPRINT));
    }
    return c;
}

constexpr class_array k_base_classes = base_classes();

struct class_table {
    class_array c;

    class_table(unsigned char delim, unsigned char kv_delim, unsigned char quote, unsigned char escape)
        : c(k_base_classes)
    {
        c[delim] |= C_DELIM;
        c[kv_delim] |= C_DELIM;
        if (quote != 0)
            c[quote] |= C_QUOTEESC;
        if (escape != 0)
            c[escape] |= C_QUOTEESC;
    }
    uint8_t operator[](unsigned char b) const { return c[b]; }
};

void add_delim(M_buf_t *buf, unsigned char delim, uint32_t flags)
{
    if (delim == '\n' && (flags & M_HASH_DICT_SER_FLAG_LF_TO_CRLF)) {
        M_buf_add_bytes(buf, "\r\n", 2);
        return;
    }
    M_buf_add_byte(buf, delim);
}

// Length of the key, or SIZE_MAX when it holds a byte it cannot be written
// with.
size_t key_writable_len(const char *key, const class_table &cls)
{
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    for (; *p != 0; p++) {
        if (cls[*p] & (C_DELIM | C_QUOTEESC))
            return SIZE_MAX;
    }
    return static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(key));
}

// 1 plain, 2 quoted, 3 quoted and escaped.
int value_form(const unsigned char *v, size_t len, const class_table &cls, uint32_t flags)
{
    int form = (flags & M_HASH_DICT_SER_FLAG_ALWAYS_QUOTE) ? 2 : 1;
    if (v == nullptr)
        return form;
    if (len == 0 || is_ws(v[0]) || is_ws(v[len - 1]))
        form = 2;
    const uint8_t esc_mask   = C_QUOTEESC | ((flags & M_HASH_DICT_SER_FLAG_HEXENCODE_NONPRINT) ? C_NONPRINT : 0);
    const uint8_t quote_mask = C_DELIM | ((flags & M_HASH_DICT_SER_FLAG_QUOTE_NON_ANS) ? C_NONANS : 0);
    for (size_t i = 0; i < len; i++) {
        uint8_t c = cls[v[i]];
        if (c & esc_mask)
            return 3;
        if (c & quote_mask)
            form = 2;
    }
    return form;
}

void add_escaped(M_buf_t *buf, const unsigned char *v, size_t len, const class_table &cls, unsigned char escape,
                 uint32_t flags)
{
    static const char hex[] = "0123456789ABCDEF";
    const bool        hexnp = (flags & M_HASH_DICT_SER_FLAG_HEXENCODE_NONPRINT) != 0;
    size_t            run   = 0; // start of the pending run of plain bytes
    for (size_t i = 0; i < len; i++) {
        uint8_t c = cls[v[i]];
        if (c & C_QUOTEESC) {
            M_buf_add_bytes(buf, v + run, i - run);
            M_buf_add_byte(buf, escape);
            M_buf_add_byte(buf, v[i]);
            run = i + 1;
        } else if (hexnp && (c & C_NONPRINT)) {
            M_buf_add_bytes(buf, v + run, i - run);
            char h[4] = {'[', hex[v[i] >> 4], hex[v[i] & 0xF], ']'};
            M_buf_add_bytes(buf, h, sizeof(h));
            run = i + 1;
        }
    }
    M_buf_add_bytes(buf, v + run, len - run);
}

bool serialize_into(const M_hash_dict_t *d, M_buf_t *buf, unsigned char delim, unsigned char kv_delim,
                    unsigned char quote, unsigned char escape, uint32_t flags)
{
    // Delimiters that cannot be told apart from each other or from the quote
    // and escape bytes would not read back.
    if (delim == kv_delim || (quote != 0 && (quote == delim || quote == kv_delim)) ||
        (escape != 0 && (escape == delim || escape == kv_delim)))
        return false;

    const class_table cls(delim, kv_delim, quote, escape);
    M_hashtable_enum  e;
    if (M_hashtable_enumerate(ht(d), &e) == 0)
        return true;
    const void *k = nullptr;
    void       *v = nullptr;
    while (M_hashtable_enumerate_next(ht(d), &e, &k, &v)) {
        const char *key = static_cast<const char *>(k);
        const auto *val = static_cast<const unsigned char *>(v);
        const size_t klen = key_writable_len(key, cls);
        if (klen == SIZE_MAX)
            return false;
        size_t vlen = val == nullptr ? 0 : std::strlen(reinterpret_cast<const char *>(val));
        int    form = value_form(val, vlen, cls, flags);
        if (form >= 2 && quote == 0)
            return false;
        if (form == 3 && escape == 0 && std::memchr(val, quote, vlen) != nullptr)
            return false;

        M_buf_add_bytes(buf, key, klen);
        add_delim(buf, kv_delim, flags);
        // A NULL value is written as nothing, also when every value is
        // quoted: two quote bytes would read back as an empty string.
        if (val != nullptr) {
            if (form == 1) {
                M_buf_add_bytes(buf, val, vlen);
            } else if (form == 2) {
                M_buf_add_byte(buf, quote);
                M_buf_add_bytes(buf, val, vlen);
                M_buf_add_byte(buf, quote);
            } else {
                M_buf_add_byte(buf, quote);
                add_escaped(buf, val, vlen, cls, escape, flags);
                M_buf_add_byte(buf, quote);
            }
        }
        add_delim(buf, delim, flags);
    }
    return true;
}

// ---- reading ------------------------------------------------------------------------------

// Quote-aware scanner over [p, end): finds the next byte equal to delim that
// is outside quotes. Quote handling: with quote equal to escape, a doubled
// quote is literal; otherwise a quote preceded by an odd run of escape bytes
// is literal; every other quote toggles the quoted state.
struct scanner {
    unsigned char quote;
    unsigned char escape;

    // Returns the position of the delimiter, or end. *open tells whether a
    // quote was left open at end.
    const char *find(const char *p, const char *end, unsigned char delim, bool *open) const
    {
        bool   in_quote = false;
        size_t esc_run  = 0;
        for (; p < end; p++) {
            const auto c = static_cast<unsigned char>(*p);
            if (quote != 0 && c == quote) {
                if (quote == escape) {
                    if (p + 1 < end && static_cast<unsigned char>(p[1]) == quote) {
                        p++;
                        continue;
                    }
                    in_quote = !in_quote;
                } else if (escape != 0 && (esc_run & 1) != 0) {
                    // literal quote
                } else {
                    in_quote = !in_quote;
                }
                esc_run = 0;
                continue;
            }
            if (escape != 0 && c == escape && escape != quote) {
                esc_run++;
                continue;
            }
            esc_run = 0;
            if (c == delim && !in_quote)
                break;
        }
        if (open != nullptr)
            *open = in_quote;
        return p;
    }
};

void trim(const char **p, const char **end)
{
    while (*p < *end && is_ws(static_cast<unsigned char>(**p)))
        (*p)++;
    while (*end > *p && is_ws(static_cast<unsigned char>((*end)[-1])))
        (*end)--;
}

// Copies the value into out, dropping enclosing quotes and escape bytes
// (the byte after an escape is taken literally; a trailing escape is
// dropped). Returns the length written.
size_t unquote_value(const char *p, const char *end, unsigned char quote, unsigned char escape, char *out)
{
    size_t len = static_cast<size_t>(end - p);
    if (len >= 2 && quote != 0 && static_cast<unsigned char>(p[0]) == quote &&
        static_cast<unsigned char>(end[-1]) == quote) {
        p++;
        end--;
    }
    size_t n = 0;
    for (; p < end; p++) {
        if (escape != 0 && static_cast<unsigned char>(*p) == escape) {
            p++;
            if (p == end)
                break;
        }
        out[n++] = *p;
    }
    return n;
}

} // namespace

extern "C" {

bool M_hash_dict_serialize_buf(const M_hash_dict_t *d, M_buf_t *buf, char delim, char kv_delim, char quote,
                               char escape, uint32_t flags)
{
    if (d == nullptr || buf == nullptr)
        return false;
    size_t start = M_buf_len(buf);
    if (serialize_into(d, buf, static_cast<unsigned char>(delim), static_cast<unsigned char>(kv_delim),
                       static_cast<unsigned char>(quote), static_cast<unsigned char>(escape), flags))
        return true;
    M_buf_truncate(buf, start);
    return false;
}

char *M_hash_dict_serialize(const M_hash_dict_t *d, char delim, char kv_delim, char quote, char escape,
                            uint32_t flags)
{
    if (d == nullptr)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    if (!M_hash_dict_serialize_buf(d, buf, delim, kv_delim, quote, escape, flags)) {
        M_buf_cancel(buf);
        return nullptr;
    }
    char *out = M_buf_finish_str(buf, nullptr);
    if (out == nullptr)
        out = M_strdup("");
    return out;
}

M_hash_dict_t *M_hash_dict_deserialize(const char *str, size_t len, char delim, char kv_delim, char quote,
                                       char escape, uint32_t flags)
{
    if (str == nullptr || len == 0)
        return nullptr;
    // The text ends at the first NUL byte, as every C string does.
    const void *nul = std::memchr(str, 0, len);
    if (nul != nullptr)
        len = static_cast<size_t>(static_cast<const char *>(nul) - str);
    if (len == 0)
        return nullptr;

    const bool    do_trim = (flags & M_HASH_DICT_DESER_TRIM_WHITESPACE) != 0;
    const scanner scan{static_cast<unsigned char>(quote), static_cast<unsigned char>(escape)};
    const auto    d_byte  = static_cast<unsigned char>(delim);
    const auto    kv_byte = static_cast<unsigned char>(kv_delim);

    M_hash_dict_t *d = M_hash_dict_create(16, 75, flags & ~static_cast<uint32_t>(M_HASH_DICT_DESER_TRIM_WHITESPACE));
    if (d == nullptr)
        return nullptr;

    // Scratch space for one key and one value, each NUL-terminated.
    char       *scratch = static_cast<char *>(M_malloc(len + 2));
    const char *p       = str;
    const char *end     = str + len;
    bool        ok      = true;
    for (;;) {
        bool        open  = false;
        const char *pend  = scan.find(p, end, d_byte, &open);
        if (open) {
            // A quote left open swallows the rest of the text.
            ok = false;
            break;
        }
        const char *ps = p;
        const char *pe = pend;
        if (do_trim)
            trim(&ps, &pe);
        if (ps < pe) {
            const char *kv = scan.find(ps, pe, kv_byte, nullptr);
            if (kv == pe) {
                ok = false;
                break;
            }
            const char *ks = ps, *ke = kv, *vs = kv + 1, *ve = pe;
            if (do_trim) {
                trim(&ks, &ke);
                trim(&vs, &ve);
            }
            if (ks < ke) {
                size_t klen = static_cast<size_t>(ke - ks);
                M_mem_copy(scratch, ks, klen);
                scratch[klen] = '\0';
                const char *val = nullptr;
                if (vs < ve) {
                    char  *vout = scratch + klen + 1;
                    size_t vlen = unquote_value(vs, ve, static_cast<unsigned char>(quote),
                                                static_cast<unsigned char>(escape), vout);
                    vout[vlen]  = '\0';
                    val         = vout;
                }
                M_hash_dict_insert(d, scratch, val);
            }
        }
        if (pend == end)
            break;
        p = pend + 1;
    }
    M_free(scratch);
    if (!ok) {
        M_hash_dict_destroy(d);
        return nullptr;
    }
    return d;
}

} // extern "C"
