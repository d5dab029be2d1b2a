// The predefined entities: one table for text, a smaller one for attribute
// values. Decoding matches names ignoring ASCII case and leaves an ampersand
// that starts no listed entity as it is; nothing else ever expands.
#include "quarnix/formats/xml/m_xml_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>
#include <iterator>

namespace quarnix::xml {

namespace {

// Turns the predefined entities into plain characters and back, with a flag that picks the text or
// the attribute rules. Encoding either appends to a growing buffer or takes two passes over a
// NUL-terminated string: one measures the result, the next writes it into memory the caller has
// sized. Decoding jumps from ampersand to ampersand and copies the stretches between them
// unchanged. The extern "C" functions at the end wrap the buffer versions and return newly
// allocated strings. The constant tables are the only shared state, so calls do not affect each
// other.
struct entity {
    char        chr;
    const char *name; // with the ampersand and the semicolon
    // Counts the ampersand and the semicolon but no NUL, so "&lt;" has 4.
    size_t      len;
};

constexpr entity k_text_encode[] = {
    {'"', "&quot;", 6}, {'\'', "&apos;", 6}, {'&', "&amp;", 5}, {'>', "&gt;", 4}, {'<', "&lt;", 4},
};
// Takes two more entries than encoding: line breaks are written as they are, but their character
// references are still read back.
constexpr entity k_text_decode[] = {
    {'"', "&quot;", 6}, {'\'', "&apos;", 6}, {'&', "&amp;", 5}, {'>', "&gt;", 4},
    {'<', "&lt;", 4},   {'\n', "&#xA;", 5},  {'\r', "&#xD;", 5},
};
// Used in both directions. "&gt;" and "&apos;" therefore stay undecoded in attribute values, just
// as '>' and the apostrophe are written there unchanged.
constexpr entity k_attr[] = {
    {'"', "&quot;", 6}, {'&', "&amp;", 5}, {'<', "&lt;", 4},
};

// Must accept exactly the characters of the table that encode_entry searches: encoded_len and
// encode_into use the entry it returns without a NULL check.
inline bool needs_encoding(char c, bool attr)
{
    if (attr)
        return c == '"' || c == '&' || c == '<';
    return c == '"' || c == '\'' || c == '&' || c == '>' || c == '<';
}

const entity *encode_entry(char c, bool attr)
{
    if (attr) {
        for (const entity &e : k_attr)
            if (e.chr == c)
                return &e;
        return nullptr;
    }
    for (const entity &e : k_text_encode)
        if (e.chr == c)
            return &e;
    return nullptr;
}

// The entity starting at str (an ampersand), or NULL.
const entity *decode_entry(const char *str, size_t len, bool attr)
{
    const entity *tbl = attr ? k_attr : k_text_decode;
    const size_t  cnt = attr ? std::size(k_attr) : std::size(k_text_decode);
    for (size_t i = 0; i < cnt; i++) {
        const entity &e = tbl[i];
        // An entity cut off by the end of the input cannot match; this also keeps the comparison
        // below from reading past len.
        if (e.len > len)
            continue;
        // Starts after the ampersand, which the caller has already found.
        size_t j = 1;
        while (j < e.len && M_chr_tolower(str[j]) == M_chr_tolower(e.name[j]))
            j++;
        if (j == e.len)
            return &e;
    }
    return nullptr;
}

// Per byte, the bytes its entity adds once encoded (0: written as it is),
// for text and for attribute values; NUL is marked k_end for the scans of
// NUL-terminated strings.
constexpr unsigned char k_end = 0xFF;
struct extra_table {
    unsigned char v[256];
};
constexpr extra_table make_extra(bool attr)
{
    extra_table t{};
    const entity *tbl = attr ? k_attr : k_text_encode;
    const size_t  cnt = attr ? std::size(k_attr) : std::size(k_text_encode);
    // Stores the growth, not the length: '<' becomes 4 bytes in place of 1, so its value is 3. The
    // values must stay below k_end and above 0 to keep the three cases apart.
    for (size_t i = 0; i < cnt; i++)
        t.v[static_cast<unsigned char>(tbl[i].chr)] = static_cast<unsigned char>(tbl[i].len - 1);
    t.v[0] = k_end;
    return t;
}
constexpr extra_table k_extra_text = make_extra(false);
constexpr extra_table k_extra_attr = make_extra(true);

} // namespace

size_t encoded_len(const char *str, size_t len, bool attr)
{
    // Starts from the plain length and adds only the growth: "a<b" gives 3 + 3 = 6, the length of
    // "a&lt;b".
    size_t out = len;
    for (size_t i = 0; i < len; i++) {
        if (needs_encoding(str[i], attr))
            out += encode_entry(str[i], attr)->len - 1;
    }
    return out;
}

size_t encoded_len_str(const char *str, bool attr)
{
    const unsigned char *t   = (attr ? k_extra_attr : k_extra_text).v;
    const auto          *p   = reinterpret_cast<const unsigned char *>(str);
    size_t               out = 0;
    for (;; p++) {
        const unsigned char v = t[*p];
        if (v == 0)
            continue;
        if (v == k_end)
            break;
        out += v;
    }
    // The distance walked is the plain length, and out holds only the growth.
    return out + static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(str));
}

// Writes exactly encoded_len_str bytes for the same str and attr, and no NUL. The caller provides
// that room and continues at the returned end.
unsigned char *encode_to_str(unsigned char *out, const char *str, bool attr)
{
    const unsigned char *t     = (attr ? k_extra_attr : k_extra_text).v;
    const auto          *p     = reinterpret_cast<const unsigned char *>(str);
    const unsigned char *start = p;
    for (;; p++) {
        const unsigned char v = t[*p];
        if (v == 0)
            continue;
        // Flushes the pending run of plain bytes before an entity, and also before the end of the
        // string.
        if (p > start) {
            std::memcpy(out, start, static_cast<size_t>(p - start));
            out += p - start;
        }
        if (v == k_end)
            return out;
        const entity *e = encode_entry(static_cast<char>(*p), attr);
        std::memcpy(out, e->name, e->len);
        out += e->len;
        start = p + 1;
    }
}

void encode_into(M_buf_t *buf, const char *str, size_t len, bool attr)
{
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        if (!needs_encoding(str[i], attr))
            continue;
        if (i > start)
            M_buf_add_bytes(buf, str + start, i - start);
        const entity *e = encode_entry(str[i], attr);
        M_buf_add_bytes(buf, e->name, e->len);
        start = i + 1;
    }
    if (len > start)
        M_buf_add_bytes(buf, str + start, len - start);
}

// Makes a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not '<'.
void decode_into(M_buf_t *buf, const char *str, size_t len, bool attr)
{
    size_t start = 0;
    size_t i     = 0;
    while (i < len) {
        const void *amp = std::memchr(str + i, '&', len - i);
        if (amp == nullptr)
            break;
        i                = static_cast<size_t>(static_cast<const char *>(amp) - str);
        const entity *e  = decode_entry(str + i, len - i, attr);
        if (e == nullptr) {
            // Leaves start alone, so the unmatched ampersand goes out with the plain run around
            // it.
            i++;
            continue;
        }
        if (i > start)
            M_buf_add_bytes(buf, str + start, i - start);
        M_buf_add_byte(buf, static_cast<unsigned char>(e->chr));
        i += e->len;
        start = i;
    }
    if (len > start)
        M_buf_add_bytes(buf, str + start, len - start);
}

char *decode_dup(const char *str, size_t len, bool attr)
{
    // Without an ampersand nothing can change, so a plain copy does and no buffer is needed.
    if (std::memchr(str, '&', len) == nullptr) {
        char *out = static_cast<char *>(M_malloc(len + 1));
        if (len > 0)
            std::memcpy(out, str, len);
        out[len] = '\0';
        return out;
    }
    M_buf_t *buf = M_buf_create();
    decode_into(buf, str, len, attr);
    char *out = M_buf_finish_str(buf, nullptr);
    // A NULL from the buffer becomes a new empty string, which keeps the result non-NULL.
    return out != nullptr ? out : M_strdup("");
}

} // namespace quarnix::xml

using namespace quarnix::xml;

namespace {

char *encode_dup(const char *str, size_t len, bool attr)
{
    // A NULL str encodes to an empty string whatever len says, while the decode functions return
    // NULL for it.
    if (str == nullptr)
        len = 0;
    M_buf_t *buf = M_buf_create();
    encode_into(buf, str, len, attr);
    char *out = M_buf_finish_str(buf, nullptr);
    return out != nullptr ? out : M_strdup("");
}

} // namespace

extern "C" {

char *M_xml_entities_encode(const char *str, size_t len) { return encode_dup(str, len, false); }
char *M_xml_attribute_encode(const char *str, size_t len) { return encode_dup(str, len, true); }

char *M_xml_entities_decode(const char *str, size_t len)
{
    if (str == nullptr)
        return nullptr;
    return decode_dup(str, len, false);
}

char *M_xml_attribute_decode(const char *str, size_t len)
{
    if (str == nullptr)
        return nullptr;
    return decode_dup(str, len, true);
}

} // extern "C"
