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

#include "quarnix/base/hash/m_hashtable_int.hpp"
#include "quarnix/base/hash/m_strpool.hpp"
#include "quarnix/base/internal/m_bytes.hpp"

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

// ---- word-at-a-time checks -----------------------------------------------------
//
// With the default flags a serialisation only asks whether a key or value
// holds one of four bytes (the delimiters, the quote and the escape byte).
// That is tested eight bytes at a time over the string's known length; every
// load stays inside the string.

constexpr uint64_t k_ones = 0x0101010101010101ULL;
constexpr uint64_t k_highs = 0x8080808080808080ULL;

constexpr uint64_t repeat(unsigned char b) { return k_ones * b; }

// Non-zero when some byte of w equals the repeated byte r.
inline uint64_t has_byte(uint64_t w, uint64_t r)
{
    const uint64_t x = w ^ r;
    return (x - k_ones) & ~x & k_highs;
}

using quarnix::bytes::load32;
using quarnix::bytes::load64;

// Calls f with words that together cover bytes [0, len) of p and hold no
// other bytes (short strings repeat some of their own bytes).
template <typename F>
inline void for_words(const unsigned char *p, size_t len, F &&f)
{
    if (len >= 8) {
        size_t i = 0;
        for (; i + 8 <= len; i += 8)
            f(load64(p + i));
        if (i < len)
            f(load64(p + len - 8));
    } else if (len >= 4) {
        f(load32(p) | (static_cast<uint64_t>(load32(p + len - 4)) << 32));
    } else if (len > 0) {
        const uint64_t first = p[0];
        f(repeat(p[0]) ^ (first << 8) ^ (first << 16) ^ (static_cast<uint64_t>(p[len >> 1]) << 8) ^
          (static_cast<uint64_t>(p[len - 1]) << 16));
    }
}

// The four bytes as repeated words; a byte that is not used (quote or escape
// 0) becomes NUL, which no string holds.
struct special_words {
    uint64_t delim, kv_delim, quote, escape;
};

// ---- byte-at-a-time checks --------------------------------------------------------

// Length of the key, or SIZE_MAX when it holds a byte it cannot be written
// with.
size_t key_writable_len(const char *key, const class_table &cls, const special_words *sw, bool pooled)
{
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    if (sw != nullptr) {
        const size_t len = pooled ? quarnix::hash::strpool_len(key) : std::strlen(key);
        uint64_t     hit = 0;
        for_words(p, len, [&](uint64_t w) {
            hit |= has_byte(w, sw->delim) | has_byte(w, sw->kv_delim) | has_byte(w, sw->quote) |
                   has_byte(w, sw->escape);
        });
        return hit != 0 ? SIZE_MAX : len;
    }
    for (; *p != 0; p++) {
        if (cls[*p] & (C_DELIM | C_QUOTEESC))
            return SIZE_MAX;
    }
    return static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(key));
}

enum class form { plain, quoted, escaped };

struct value_shape {
    form   how;
    size_t len;   // bytes of the value
    size_t extra; // bytes the escaping adds
};

value_shape scan_value(const unsigned char *v, const class_table &cls, uint32_t flags)
{
    value_shape s{(flags & M_HASH_DICT_SER_FLAG_ALWAYS_QUOTE) ? form::quoted : form::plain, 0, 0};
    if (v == nullptr)
        return s;
    const bool    hexnp      = (flags & M_HASH_DICT_SER_FLAG_HEXENCODE_NONPRINT) != 0;
    const uint8_t quote_mask = C_DELIM | ((flags & M_HASH_DICT_SER_FLAG_QUOTE_NON_ANS) ? C_NONANS : 0);
    bool          quoted     = false;
    size_t        i          = 0;
    for (; v[i] != 0; i++) {
        const uint8_t c = cls[v[i]];
        if (c & C_QUOTEESC)
            s.extra += 1;
        else if (hexnp && (c & C_NONPRINT))
            s.extra += 3;
        else if (c & quote_mask)
            quoted = true;
    }
    s.len = i;
    if (s.extra != 0)
        s.how = form::escaped;
    else if (quoted || i == 0 || is_ws(v[0]) || is_ws(v[i - 1]))
        s.how = form::quoted;
    return s;
}

// The same answer for the default flags: words first, bytes only for a value
// that needs escaping.
value_shape scan_value_words(const unsigned char *v, const class_table &cls, uint32_t flags,
                             const special_words &sw, bool pooled)
{
    if (v == nullptr)
        return scan_value(v, cls, flags);
    const char  *str = reinterpret_cast<const char *>(v);
    const size_t len = pooled ? quarnix::hash::strpool_len(str) : std::strlen(str);
    uint64_t     esc = 0;
    uint64_t     dl  = 0;
    for_words(v, len, [&](uint64_t w) {
        esc |= has_byte(w, sw.quote) | has_byte(w, sw.escape);
        dl |= has_byte(w, sw.delim) | has_byte(w, sw.kv_delim);
    });
    if (esc != 0)
        return scan_value(v, cls, flags);
    value_shape s{(flags & M_HASH_DICT_SER_FLAG_ALWAYS_QUOTE) ? form::quoted : form::plain, len, 0};
    if (dl != 0 || len == 0 || is_ws(v[0]) || is_ws(v[len - 1]))
        s.how = form::quoted;
    return s;
}

unsigned char *put(unsigned char *p, const void *src, size_t len)
{
    quarnix::bytes::copy(p, src, len);
    return p + len;
}

unsigned char *put_delim(unsigned char *p, unsigned char delim, bool crlf)
{
    if (delim == '\n' && crlf)
        *p++ = '\r';
    *p++ = delim;
    return p;
}

unsigned char *put_escaped(unsigned char *p, const unsigned char *v, size_t len, const class_table &cls,
                           unsigned char escape, uint32_t flags)
{
    static const char hex[] = "0123456789ABCDEF";
    const bool        hexnp = (flags & M_HASH_DICT_SER_FLAG_HEXENCODE_NONPRINT) != 0;
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = cls[v[i]];
        if (c & C_QUOTEESC) {
            *p++ = escape;
            *p++ = v[i];
        } else if (hexnp && (c & C_NONPRINT)) {
            *p++ = '[';
            *p++ = static_cast<unsigned char>(hex[v[i] >> 4]);
            *p++ = static_cast<unsigned char>(hex[v[i] & 0xF]);
            *p++ = ']';
        } else {
            *p++ = v[i];
        }
    }
    return p;
}

struct writer {
    M_buf_t             *buf;
    const class_table    cls;
    const special_words *words; // NULL when the flags need the byte classes
    bool                 keys_pooled, values_pooled;
    unsigned char        delim, kv_delim, quote, escape;
    uint32_t             flags;
    bool                 crlf;
    // Space taken from the buffer and not yet handed back.
    unsigned char *out;
    size_t         room;
    size_t         used;

    // Hands the bytes written so far to the buffer.
    void commit()
    {
        if (out != nullptr)
            M_buf_direct_write_end(buf, used);
        out  = nullptr;
        room = 0;
        used = 0;
    }

    // Room for `need` more bytes.
    unsigned char *reserve(size_t need)
    {
        if (out != nullptr && room - used >= need)
            return out + used;
        commit();
        size_t want = need < 512 ? 512 : need;
        out         = M_buf_direct_write_start(buf, &want);
        room        = out == nullptr ? 0 : want;
        return out;
    }
};

// Writes one entry, or refuses it (false) when it would not read back.
bool write_entry(void *ctx, const void *k, void *v)
{
    writer     &w    = *static_cast<writer *>(ctx);
    const char *key  = static_cast<const char *>(k);
    const auto *val  = static_cast<const unsigned char *>(v);
    const size_t klen = key_writable_len(key, w.cls, w.words, w.keys_pooled);
    if (klen == SIZE_MAX)
        return false;
    const value_shape vs = w.words != nullptr ? scan_value_words(val, w.cls, w.flags, *w.words, w.values_pooled)
                                              : scan_value(val, w.cls, w.flags);
    if (vs.how != form::plain && w.quote == 0)
        return false;
    if (vs.how == form::escaped && w.escape == 0 && std::memchr(val, w.quote, vs.len) != nullptr)
        return false;

    const size_t kv_len = (w.kv_delim == '\n' && w.crlf) ? 2 : 1;
    const size_t d_len  = (w.delim == '\n' && w.crlf) ? 2 : 1;
    // A NULL value is written as nothing, also when every value is quoted:
    // two quote bytes would read back as an empty string.
    size_t v_out = 0;
    if (val != nullptr)
        v_out = vs.how == form::plain ? vs.len : vs.len + vs.extra + 2;
    unsigned char *p = w.reserve(klen + kv_len + v_out + d_len);
    if (p == nullptr)
        return false;
    unsigned char *q = put(p, key, klen);
    q                = put_delim(q, w.kv_delim, w.crlf);
    if (val != nullptr) {
        if (vs.how == form::plain) {
            q = put(q, val, vs.len);
        } else {
            *q++ = w.quote;
            q    = vs.how == form::quoted ? put(q, val, vs.len) : put_escaped(q, val, vs.len, w.cls, w.escape, w.flags);
            *q++ = w.quote;
        }
    }
    q = put_delim(q, w.delim, w.crlf);
    w.used += static_cast<size_t>(q - p);
    return true;
}

bool serialize_into(const M_hash_dict_t *d, M_buf_t *buf, unsigned char delim, unsigned char kv_delim,
                    unsigned char quote, unsigned char escape, uint32_t flags)
{
    // Delimiters that cannot be told apart from each other or from the quote
    // and escape bytes would not read back; neither would a NUL key/value
    // delimiter, as the reader takes each entry as a string. A NUL quote or
    // escape byte means there is none.
    if (delim == kv_delim || kv_delim == 0 || (quote != 0 && (quote == delim || quote == kv_delim)) ||
        (escape != 0 && (escape == delim || escape == kv_delim)))
        return false;
    const special_words sw{repeat(delim), repeat(kv_delim), repeat(quote), repeat(escape)};
    const bool          by_words =
        (flags & (M_HASH_DICT_SER_FLAG_HEXENCODE_NONPRINT | M_HASH_DICT_SER_FLAG_QUOTE_NON_ANS)) == 0;
    writer w{buf,   class_table(delim, kv_delim, quote, escape),
             by_words ? &sw : nullptr,
             quarnix::hash::hashtable_pooled_keys(ht(d)), quarnix::hash::hashtable_pooled_values(ht(d)),
             delim, kv_delim, quote, escape, flags, (flags & M_HASH_DICT_SER_FLAG_LF_TO_CRLF) != 0,
             nullptr, 0, 0};
    const bool ok = quarnix::hash::hashtable_walk(ht(d), write_entry, &w);
    w.commit();
    return ok;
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
    // A NUL entry delimiter needs the length that only the buffer form gives:
    // as a string the text would seem to end after the first entry.
    if (d == nullptr || delim == '\0')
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
        // The whole length is split into entries (a NUL entry delimiter is
        // an ordinary byte); each entry is a string and ends at its first NUL.
        const char *ps  = p;
        const void *nul = std::memchr(p, 0, static_cast<size_t>(pend - p));
        const char *pe  = nul != nullptr ? static_cast<const char *>(nul) : pend;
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
