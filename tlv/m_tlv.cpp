// TLV sets: hex BER-TLV text to a dictionary of tag to hex value and back,
// typed inserts and getters, display decoding and the readable dump.
#include <zorvane/tlv.h>
#include <quarnix/base/m_bincodec.h>

#include <cstring>

#include "tlv/m_tlv_int.hpp"

namespace zorvane::tlv {

namespace {

// Filled at compile time, so all_hex costs one lookup per character. The v() initialiser is needed
// because, before C++20, a constexpr constructor may not leave a member uninitialised.
struct hex_table {
    bool v[256];
    constexpr hex_table() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = ishex(static_cast<char>(c));
    }
};
constexpr hex_table k_hex;

} // namespace

bool all_hex(const char *s, size_t len)
{
    // Plain char can be negative for bytes from 0x80 up and would index before the table. An empty
    // text counts as all hex, so callers that need a value must test the length themselves.
    const auto *u  = reinterpret_cast<const unsigned char *>(s);
    bool        ok = true;
    for (size_t i = 0; i < len; i++)
        ok &= k_hex.v[u[i]];
    return ok;
}

// Reads one BER tag from hex text. The low five bits of the first byte, all set, announce more
// bytes; in later bytes the top bit does. For 9F66, 9F & 1F is 1F and reading goes on, 66 & 80 is
// 0 and ends it: used is 4. On fail, used and tag are left untouched.
tag_read read_tag(const char *s, size_t len, size_t *used, uint32_t *tag)
{
    uint32_t t      = 0;
    size_t   pos    = 0;
    size_t   nbytes = 0;
    for (;;) {
        // pos never passes len, so the subtraction cannot wrap. A tag that breaks off, such as 9F
        // with nothing after it, fails here on the second round.
        if (len - pos < 2 || !ishex(s[pos]) || !ishex(s[pos + 1]))
            return tag_read::fail;
        const unsigned b = hexval(s[pos]) << 4 | hexval(s[pos + 1]);
        pos += 2;
        // A fifth byte would push the first out of the 32-bit number and
        // make a different tag: refuse it.
        if (nbytes == 4)
            return tag_read::fail;
        t = t << 8 | b;
        nbytes++;
        if (nbytes == 1 ? (b & 0x1F) != 0x1F : (b & 0x80) == 0)
            break;
    }
    *used = pos;
    *tag  = t;
    // Zero is kept apart from fail so that M_tlv_parse_tlv can take a 00 byte after data as
    // padding. A first byte of 00 ends the tag at once.
    return t == 0 ? tag_read::zero : tag_read::ok;
}

// Accepts text that is one tag and nothing else: 9F0282 reads as 9F02 with used 4 of 6 and is
// refused. tag may have been written even when the result is false, so test the result first.
bool tag_text_exact(const char *s, uint32_t *tag)
{
    if (s == nullptr)
        return false;
    const size_t len  = std::strlen(s);
    size_t       used = 0;
    return len > 0 && read_tag(s, len, &used, tag) == tag_read::ok && used == len;
}

// Takes the text as a plain hex number without the continuation rules of read_tag, so it serves
// for looking up and not for validating a tag. Callers must expect NULL for an empty or malformed
// text.
const M_tlv_tag_info *info_for_text(const char *tag)
{
    if (tag == nullptr || *tag == '\0')
        return nullptr;
    uint32_t n = 0;
    size_t   i = 0;
    for (; tag[i] != '\0'; i++) {
        // Eight digits fill the 32-bit number; a ninth would push the first one out and look up a
        // different tag.
        if (i == 8 || !ishex(tag[i]))
            return nullptr;
        n = n << 4 | hexval(tag[i]);
    }
    return M_tlv_tag_lookup(n);
}

// Writes a BER length: one byte below 0x80, otherwise a count byte and then the length, highest
// byte first. 300 is 0x012C and gives 82 01 2C. Nine bytes are enough for the count byte and a
// full 64-bit length.
void write_len(M_buf_t *buf, uint64_t len, bool hex)
{
    unsigned char b[9];
    size_t        n = 0;
    if (len < 0x80) {
        b[n++] = static_cast<unsigned char>(len);
    } else {
        size_t cnt = 0;
        for (uint64_t v = len; v != 0; v >>= 8)
            cnt++;
        b[n++] = static_cast<unsigned char>(0x80 | cnt);
        for (size_t i = cnt; i > 0; i--)
            b[n++] = static_cast<unsigned char>(len >> ((i - 1) * 8));
    }
    if (hex)
        M_buf_add_str_hex(buf, b, n);
    else
        M_buf_add_bytes(buf, b, n);
}

// Turns a tag number back into its key text. Leading zero bytes are dropped, so 0x82 gives 82 and
// 0x9F02 gives 9F02; the test on shift keeps the last byte even when it is zero. out needs room
// for nine characters, terminator included.
void tag_key(uint32_t tag, char *out)
{
    uint8_t bytes[4];
    size_t  n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<uint8_t>(tag >> shift);
        if (n == 0 && b == 0 && shift != 0)
            continue;
        bytes[n++] = b;
    }
    M_hex_encode(bytes, n, out, 2 * n + 1, 0);
}

namespace {

bool fits_u64_digits(const char *s, size_t len, uint64_t *val)
{
    uint64_t v = 0;
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Tested before multiplying: v * 10 + d fits in 64 bits exactly when v is at most
        // (UINT64_MAX - d) / 10. val is written only when the whole text is good.
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *val = v;
    return true;
}

// The number is in minor units: 5 becomes 0.05 and 1234 becomes 12.34. A result of out_len or more
// means the text was cut short, which counts as failure.
bool put_amount(uint64_t n, char *out, size_t out_len)
{
    const size_t w = M_snprintf(out, out_len, "%llu.%02llu", static_cast<unsigned long long>(n / 100),
                                static_cast<unsigned long long>(n % 100));
    return w < out_len;
}

} // namespace

// hex_len counts characters, not bytes. Whenever out has room for at least one character it ends
// up terminated, and it is empty when the result is false, so callers can fall back to the raw
// hex.
bool value_decode(uint32_t type, const char *hex, size_t hex_len, char *out, size_t out_len)
{
    if (out == nullptr || out_len == 0)
        return false;
    out[0]  = '\0';
    bool ok = false;
    switch (type) {
        case M_TLV_TAG_TYPE_N: {
            bool digits = true;
            for (size_t i = 0; i < hex_len && digits; i++)
                digits = hex[i] >= '0' && hex[i] <= '9';
            if (digits && hex_len < out_len) {
                std::memcpy(out, hex, hex_len);
                out[hex_len] = '\0';
                ok           = true;
            }
            break;
        }
        case M_TLV_TAG_TYPE_CN: {
            // The first F ends the number as padding, and D is shown as an equals sign: 1234D56F
            // becomes 1234=56. The scan still checks the characters after the F, and lower-case d
            // and f are refused.
            size_t end   = hex_len;
            bool   valid = true;
            for (size_t i = 0; i < hex_len && valid; i++) {
                const char c = hex[i];
                valid        = (c >= '0' && c <= '9') || c == 'D' || c == 'F';
                if (c == 'F' && end == hex_len)
                    end = i;
            }
            if (valid && end < out_len) {
                for (size_t i = 0; i < end; i++)
                    out[i] = hex[i] == 'D' ? '=' : hex[i];
                out[end] = '\0';
                ok       = true;
            }
            break;
        }
        case M_TLV_TAG_TYPE_AMOUNT: {
            uint64_t n = 0;
            ok         = fits_u64_digits(hex, hex_len, &n) && put_amount(n, out, out_len);
            break;
        }
        case M_TLV_TAG_TYPE_BINAMOUNT: {
            // Sixteen hex digits are all a 64-bit number can hold. 000004D2 is 1234 and comes out
            // as 12.34.
            if (hex_len == 0 || hex_len % 2 != 0 || hex_len > 16 || !all_hex(hex, hex_len))
                break;
            uint64_t n = 0;
            for (size_t i = 0; i < hex_len; i++)
                n = n << 4 | hexval(hex[i]);
            ok = put_amount(n, out, out_len);
            break;
        }
        case M_TLV_TAG_TYPE_AN: {
            // Two hex digits make one character, so half of hex_len must stay below out_len to
            // leave room for the terminator.
            if (hex_len % 2 != 0 || hex_len / 2 >= out_len || !all_hex(hex, hex_len))
                break;
            size_t n = 0;
            ok       = true;
            for (size_t i = 0; i < hex_len && ok; i += 2) {
                const char c = static_cast<char>(hexval(hex[i]) << 4 | hexval(hex[i + 1]));
                ok           = isprint_strict(c);
                out[n++]     = c;
            }
            out[ok ? n : 0] = '\0';
            // The characters before the bad one are already in the caller's buffer, and a
            // terminator in front would leave them there.
            if (!ok)
                wipe(out, n);
            break;
        }
        default: // b: the hex itself
            if (hex_len < out_len) {
                std::memcpy(out, hex, hex_len);
                out[hex_len] = '\0';
                ok           = true;
            }
            break;
    }
    // put_amount can leave the start of a number behind when out is too small; clearing it keeps
    // 12.3 from being read as an amount.
    if (!ok)
        out[0] = '\0';
    return ok;
}

} // namespace zorvane::tlv

using namespace zorvane::tlv;

namespace {

using zorvane::misc::clear_error;
using zorvane::misc::set_error;

constexpr uint32_t TAG_8A   = 0x8A;
constexpr uint32_t TAG_9F66 = 0x9F66;

// Scratch space for one value: a fixed buffer for values up to 255 bytes,
// a wiped heap block for larger ones; wiped when done.
class value_copy {
  public:
    value_copy() = default;
    value_copy(const value_copy &)            = delete;
    value_copy &operator=(const value_copy &) = delete;
    ~value_copy() { release(); }

    // The returned text lasts until the next set() or the end of the object. Because release()
    // runs first, s must not point into an earlier copy. 511 characters still fit the fixed buffer
    // with their terminator; 512 go to the heap.
    const char *set(const char *s, size_t len)
    {
        release();
        char *dst = m_fixed;
        if (len >= sizeof(m_fixed)) {
            m_heap = static_cast<char *>(M_malloc(len + 1));
            dst    = m_heap;
        }
        std::memcpy(dst, s, len);
        dst[len] = '\0';
        m_len    = len;
        return dst;
    }

  private:
    void release()
    {
        if (m_heap != nullptr) {
            M_free(m_heap);
            m_heap = nullptr;
        } else if (m_len > 0) {
            wipe(m_fixed, m_len + 1);
        }
        m_len = 0;
    }

    char   m_fixed[512];
    char  *m_heap = nullptr;
    size_t m_len  = 0;
};

// An empty value also counts as all zero, so the ! mark in M_tlv_output_tlv leaves out empty
// values too.
bool value_all_zero(const char *v)
{
    for (; *v != '\0'; v++) {
        if (*v != '0')
            return false;
    }
    return true;
}

// A set is an ordinary dictionary that a caller can fill without the checks of
// M_tlv_tag_insert_binary, so the writers test each value again before it goes out. An empty value
// passes.
bool value_ok(const char *v)
{
    if (v == nullptr)
        return false;
    const size_t len = std::strlen(v);
    return len % 2 == 0 && all_hex(v, len);
}

// val must have passed value_ok, because half the digit count is a true byte count only for an
// even number of digits. Tag 9F02 with 000000001234 is written as 9F02 06 000000001234, without
// the spaces.
void write_entry(M_buf_t *buf, uint32_t tag, const char *val)
{
    char key[16];
    tag_key(tag, key);
    M_buf_add_str(buf, key);
    const size_t len = std::strlen(val);
    write_len(buf, len / 2, true);
    M_buf_add_bytes(buf, val, len);
}

// Writes every entry of the set; false with the error set on a bad entry.
bool write_all(M_buf_t *buf, const M_hash_dict_t *tlvs, char *error, size_t error_len)
{
    // Entries before a bad one are already in buf when this fails, so the caller has to drop them:
    // M_tlv_output_tlv cancels its buffer and M_tlv_dump_tags_hex cuts back to the old length. An
    // empty set succeeds and writes nothing.
    M_hash_dict_enum_t *e = nullptr;
    if (M_hash_dict_enumerate(tlvs, &e) == 0)
        return true;
    const char *key = nullptr;
    const char *val = nullptr;
    bool        ok  = true;
    while (ok && M_hash_dict_enumerate_next(tlvs, e, &key, &val)) {
        uint32_t tag = 0;
        if (!tag_text_exact(key, &tag) || !value_ok(val)) {
            set_error(error, error_len, "Tag %s invalid", key);
            ok = false;
            break;
        }
        write_entry(buf, tag, val);
    }
    M_hash_dict_enumerate_free(e);
    return ok;
}

bool insert_number_u64(M_hash_dict_t *tlvs, const char *tag, uint64_t number, char *error, size_t error_len);

// Hex text of the given bytes (wiped and freed by the caller).
char *hex_of(const char *s, size_t len)
{
    char *out = static_cast<char *>(M_malloc(len * 2 + 1));
    M_hex_encode(reinterpret_cast<const uint8_t *>(s), len, out, len * 2 + 1, 0);
    out[len * 2] = '\0';
    return out;
}

// Pads the number to the tag's minimum length and hands it to the ordinary inserts, which check
// the maximum. info must be the non-null entry for this same tag.
bool insert_digits(M_hash_dict_t *tlvs, const char *tag, const M_tlv_tag_info *info, const char *digits,
                   char *error, size_t error_len)
{
    // digits: decimal text without leading zeros ("0" for zero)
    const size_t ndig = std::strlen(digits);
    M_buf_t     *b    = M_buf_create();
    bool         ok   = false;
    switch (info->type) {
        case M_TLV_TAG_TYPE_N:
        case M_TLV_TAG_TYPE_AMOUNT: {
            // min_len counts bytes of two digits each: with a minimum of 6 the width is 12, and
            // 1234 becomes 000000001234.
            const uint64_t width = info->min_len * 2;
            if (width > ndig)
                M_buf_add_fill(b, '0', static_cast<size_t>(width - ndig));
            M_buf_add_str(b, digits);
            ok = M_tlv_tag_insert_binary(tlvs, tag, M_buf_peek(b), error, error_len);
            break;
        }
        case M_TLV_TAG_TYPE_CN: {
            // Compressed numbers are filled with zeros to one digit less than the full width,
            // which leaves the last place for the F. With a minimum of 5 bytes the width is 9, and
            // 1234567 becomes 001234567F. A minimum of 0 is handled apart because 0 * 2 - 1 would
            // turn into a huge width.
            const uint64_t width = info->min_len == 0 ? 0 : info->min_len * 2 - 1;
            if (width > ndig)
                M_buf_add_fill(b, '0', static_cast<size_t>(width - ndig));
            M_buf_add_str(b, digits);
            if (M_buf_len(b) % 2 != 0)
                M_buf_add_char(b, 'F');
            ok = M_tlv_tag_insert_binary(tlvs, tag, M_buf_peek(b), error, error_len);
            break;
        }
        case M_TLV_TAG_TYPE_AN: {
            // Here one digit is one stored byte, so the minimum is compared with the digits
            // directly: with a minimum of 4, 12 becomes 0012 and is stored as 30303132.
            if (info->min_len > ndig)
                M_buf_add_fill(b, '0', static_cast<size_t>(info->min_len - ndig));
            M_buf_add_str(b, digits);
            ok = M_tlv_tag_insert_ascii(tlvs, tag, M_buf_peek(b), error, error_len);
            break;
        }
        default:
            set_error(error, error_len, "cannot convert number into tag type");
            break;
    }
    M_buf_cancel(b);
    return ok;
}

bool insert_number_u64(M_hash_dict_t *tlvs, const char *tag, uint64_t number, char *error, size_t error_len)
{
    clear_error(error, error_len);
    const M_tlv_tag_info *info = info_for_text(tag);
    if (info == nullptr || info->type == M_TLV_TAG_TYPE_B) {
        set_error(error, error_len, "cannot convert number into tag type");
        return false;
    }
    if (info->type == M_TLV_TAG_TYPE_BINAMOUNT) {
        // This form is written as four bytes, hence the 32-bit limit: 1234 becomes 000004D2.
        // value_decode reads longer values, up to eight bytes.
        if (number > UINT32_MAX) {
            set_error(error, error_len, "number too large for tag type");
            return false;
        }
        char hex[16];
        M_snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned>(number));
        return M_tlv_tag_insert_binary(tlvs, tag, hex, error, error_len);
    }
    char digits[32];
    M_snprintf(digits, sizeof(digits), "%llu", static_cast<unsigned long long>(number));
    return insert_digits(tlvs, tag, info, digits, error, error_len);
}

// Masking of sensitive values in the dump.
enum class mask_kind { none, pan, track, all };

// The dump and M_tlv_tag_masked both answer from this switch, so they cannot disagree. A tag
// without a case is dumped in the clear; a new sensitive tag has to be added here.
mask_kind mask_for(uint32_t tag)
{
    switch (tag) {
        case 0x5A:
            return mask_kind::pan;
        case 0x57:
        case 0x9F6B:
            return mask_kind::track;
        case 0x56:   // track 1 equivalent data
        case 0x5F24: // application expiration date
        case 0x5F20: // cardholder name
        case 0x9F0B: // cardholder name extended
        case 0x9F1F: // track 1 discretionary data
        case 0x9F20: // track 2 discretionary data
        case 0x99:   // PIN data
            return mask_kind::all;
        default:
            return mask_kind::none;
    }
}

} // namespace

extern "C" bool M_tlv_tag_masked(uint32_t tag) { return mask_for(tag) != mask_kind::none; }

namespace {

// Keeps the leading six and trailing four digits of an account number of
// full size, only the trailing four of a shorter one, none of a very short
// one: at least four digits are always masked.
void mask_pan(char *s, size_t len)
{
    size_t lead  = 0;
    size_t trail = 0;
    // Of 16 digits the middle six are masked, of 13 the first nine, and of 7 all of them.
    if (len >= 14) {
        lead  = 6;
        trail = 4;
    } else if (len >= 8) {
        trail = 4;
    }
    for (size_t i = lead; i + trail < len; i++)
        s[i] = '*';
}

void apply_mask(mask_kind k, char *s, bool decoded)
{
    const size_t len = std::strlen(s);
    if (k == mask_kind::none)
        return;
    // Partial masking relies on decoded text, where the digits stand at known places. A masked
    // value that did not decode falls through to the memset, which covers every character.
    if (k == mask_kind::pan && decoded) {
        mask_pan(s, len);
        return;
    }
    if (k == mask_kind::track && decoded) {
        // The account number before the separator keeps its outer digits and everything after it
        // is hidden: 1234567890123456=2512 becomes 123456******3456=****. Without a separator the
        // whole text is masked as an account number.
        const char  *sep = std::strchr(s, '=');
        const size_t pan = sep != nullptr ? static_cast<size_t>(sep - s) : len;
        mask_pan(s, pan);
        for (size_t i = pan + 1; i < len; i++)
            s[i] = '*';
        return;
    }
    std::memset(s, '*', len);
}

// One TLV found by the first pass of the parser.
struct entry {
    // 82 gives 82000000 and 5F2A gives 5F2A0000, so 5F2A sorts first as its text does, although
    // 0x5F2A is the larger number.
    uint32_t order; // tag bytes left-aligned: orders like the key text
    uint32_t tag;
    // An offset into the caller's text and no copy, so an entry means something only while that
    // text exists.
    size_t   pos; // value's offset in the text
    size_t   hex_len;
};

// Tag bytes left-aligned in 32 bits. Keys are the tag bytes in upper-case
// hex, and no tag is the start of another, so these numbers sort exactly
// like the key texts.
uint32_t order_key(uint32_t tag, size_t nbytes) { return tag << (8 * (4 - nbytes)); }

// Growable list of entries: a fixed array for common sizes, a wiped heap
// block past that.
class entry_list {
  public:
    entry_list() = default;
    // m_items points into the object itself while the fixed array is in use, so a member-wise copy
    // would use, and later free, storage of another object.
    entry_list(const entry_list &)            = delete;
    entry_list &operator=(const entry_list &) = delete;
    ~entry_list()
    {
        if (m_items != m_fixed)
            M_free(m_items);
    }

    void push(const entry &e)
    {
        // The room doubles when full, from 64 to 128 and so on. entry is plain data, so memcpy may
        // move it. The old block is freed only if it came from the heap, since m_fixed is part of
        // the object.
        if (count == m_cap) {
            const size_t cap  = m_cap * 2;
            entry       *bigger = static_cast<entry *>(M_malloc(cap * sizeof(entry)));
            std::memcpy(bigger, m_items, count * sizeof(entry));
            if (m_items != m_fixed)
                M_free(m_items);
            m_items = bigger;
            m_cap   = cap;
        }
        m_items[count++] = e;
    }

    const entry &at(size_t i) const { return m_items[i]; }

    // Ascending by key; of equal keys only the last one read stays.
    void sort_last_wins()
    {
        // insertion sort, stable: a few dozen entries, mostly in order
        for (size_t i = 1; i < count; i++) {
            // Comparing with a strict greater-than leaves equal keys in the order they were read,
            // which the loop below depends on to find the last one. Reading 9A, 5A, 9A gives 5A,
            // 9A, 9A here and then 5A with the second 9A.
            const entry v = m_items[i];
            size_t      j = i;
            while (j > 0 && m_items[j - 1].order > v.order) {
                m_items[j] = m_items[j - 1];
                j--;
            }
            m_items[j] = v;
        }
        size_t out = 0;
        for (size_t i = 0; i < count; i++) {
            if (out > 0 && m_items[out - 1].order == m_items[i].order)
                m_items[out - 1] = m_items[i]; // later in the text: wins
            else
                m_items[out++] = m_items[i];
        }
        count = out;
    }

    size_t count = 0;

  private:
    entry  m_fixed[64];
    entry *m_items = m_fixed;
    size_t m_cap   = 64;
};

// The hex of an ASCII value after the ASCII rules of its tag; NULL with the
// error set when the text breaks them.
char *ascii_hex(const char *tag, const char *text, char *error, size_t error_len)
{
    // The caller frees the result. A tag that is not in the table, or one of type b, takes any
    // printable text, and a NULL text counts as empty.
    clear_error(error, error_len);
    const M_tlv_tag_info *info = info_for_text(tag);
    if (info != nullptr && info->type != M_TLV_TAG_TYPE_AN && info->type != M_TLV_TAG_TYPE_B) {
        set_error(error, error_len, "Not an ASCII field");
        return nullptr;
    }
    if (text == nullptr)
        text = "";
    const size_t len = std::strlen(text);
    for (size_t i = 0; i < len; i++) {
        if (!isprint_strict(text[i])) {
            set_error(error, error_len, "string is not printable");
            return nullptr;
        }
    }
    // One character is one byte of the value, so the byte limits of the tag compare with the text
    // length directly. A limit of 0 means there is none.
    if (info != nullptr && info->min_len != 0 && len < info->min_len) {
        set_error(error, error_len, "minimum length is %llu", static_cast<unsigned long long>(info->min_len));
        return nullptr;
    }
    if (info != nullptr && info->max_len != 0 && len > info->max_len) {
        set_error(error, error_len, "maximum length is %llu", static_cast<unsigned long long>(info->max_len));
        return nullptr;
    }
    return hex_of(text, len);
}

} // namespace

namespace zorvane::tlv {

// tagnum may be used only when the result is true. The tag is read first because its number
// selects the length and type rules that follow. Inside this function the parameter hides the
// hexval function, so digits cannot be converted by that name here.
bool check_binary(const char *tag, const char *hexval, uint32_t *tagnum, char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (!tag_text_exact(tag, tagnum)) {
        set_error(error, error_len, "Invalid tag format");
        return false;
    }
    if (hexval == nullptr)
        hexval = "";
    const size_t len = std::strlen(hexval);
    if (len % 2 != 0) {
        set_error(error, error_len, "hex length must be even");
        return false;
    }
    if (!all_hex(hexval, len)) {
        set_error(error, error_len, "not a hex-encoded value");
        return false;
    }
    const M_tlv_tag_info *info  = M_tlv_tag_lookup(*tagnum);
    const size_t          bytes = len / 2;
    if (info != nullptr && info->min_len != 0 && bytes < info->min_len) {
        set_error(error, error_len, "binary form too short. Need %llu, have %zu",
                  static_cast<unsigned long long>(info->min_len), bytes);
        return false;
    }
    if (info != nullptr && info->max_len != 0 && bytes > info->max_len) {
        set_error(error, error_len, "binary form too long. Max %llu, have %zu",
                  static_cast<unsigned long long>(info->max_len), bytes);
        return false;
    }
    // The last test is a trial decoding whose result is wiped and dropped. It catches what the
    // length cannot: 12AB is two good bytes but no value for a numeric tag. The two amount types
    // also refuse an empty value here.
    if (info != nullptr && info->type != M_TLV_TAG_TYPE_B) {
        char       out[512];
        const bool dec = value_decode(info->type, hexval, len, out, sizeof(out));
        wipe(out, sizeof(out));
        if (!dec) {
            set_error(error, error_len, "binary form can not be decoded for tag type");
            return false;
        }
    }
    return true;
}

char *check_ascii(const char *tag, const char *text, uint32_t *tagnum, char *error, size_t error_len)
{
    // hex belongs to this function until both checks have passed; after that the caller has to
    // free it.
    char *hex = ascii_hex(tag, text, error, error_len);
    if (hex != nullptr && !check_binary(tag, hex, tagnum, error, error_len)) {
        M_free(hex);
        return nullptr;
    }
    return hex;
}

} // namespace zorvane::tlv

extern "C" {

M_hash_dict_t *M_tlv_create_empty(void)
{
    // M_tlv_parse_tlv creates its set with the same flags. Change both together, so that sets made
    // either way treat and order their keys alike.
    return M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_KEYS_SORTASC);
}

M_hash_dict_t *M_tlv_parse_tlv(const char *tlv, char *error, size_t error_len)
{
    clear_error(error, error_len);
    // After this check the parser can convert digits without testing them, and since the length is
    // even, fewer than two characters left means the text has ended. Text holding only zero-length
    // tags gives an empty set, not NULL. The caller owns the set.
    const size_t len = tlv != nullptr ? std::strlen(tlv) : 0;
    if (len == 0 || len % 2 != 0 || !all_hex(tlv, len)) {
        set_error(error, error_len, "input must be hex-encoded");
        return nullptr;
    }

    // First pass: check everything and note where each value is; nothing is
    // built for input that fails.
    entry_list items;
    size_t     pos = 0;
    bool       ok  = true;
    while (pos < len) {
        uint32_t       tag  = 0;
        size_t         used = 0;
        const tag_read r    = read_tag(tlv + pos, len - pos, &used, &tag);
        if (r == tag_read::fail) {
            set_error(error, error_len, "error reading tag");
            ok = false;
            break;
        }
        if (r == tag_read::zero) {
            // padding after the data ends it; padding first is an error
            if (items.count > 0)
                break;
            set_error(error, error_len, "error reading tag 0");
            ok = false;
            break;
        }
        const size_t tag_chars = used;
        pos += used;

        if (len - pos < 2) {
            set_error(error, error_len, "error reading length for tag %X", tag);
            ok = false;
            break;
        }
        // A first byte below 0x80 is the length itself. Above 0x80 its low seven bits count the
        // length bytes that follow: 82 01 2C says two bytes, 0x012C, which is 300. Exactly 0x80
        // leaves vlen at 0.
        const unsigned first = hexval(tlv[pos]) << 4 | hexval(tlv[pos + 1]);
        pos += 2;
        uint64_t vlen = 0;
        if (first < 0x80) {
            vlen = first;
        } else if (first > 0x80) {
            // The limit below is on the value and not on this count, so extra leading zero bytes
            // in a length are accepted.
            const unsigned cnt = first & 0x7F;
            for (unsigned i = 0; i < cnt && ok; i++) {
                // A length needing more than 63 bits cannot describe data
                // that exists: refuse it rather than let it wrap.
                if (len - pos < 2 || (vlen >> 55) != 0) {
                    ok = false;
                    break;
                }
                vlen = vlen << 8 | (hexval(tlv[pos]) << 4 | hexval(tlv[pos + 1]));
                pos += 2;
            }
            if (!ok) {
                set_error(error, error_len, "error reading length for tag %X", tag);
                break;
            }
        }
        if (vlen == 0)
            continue; // nothing stored; an indefinite template's content reads as top level

        const size_t left = len - pos;
        // vlen counts bytes and left counts characters. Halving left avoids doubling a number not
        // yet checked; once this has passed, vlen * 2 is at most left and fits in size_t.
        if (vlen > left / 2) {
            set_error(error, error_len, "error reading data for tag %X, insufficient length (%llu vs %zu)", tag,
                      static_cast<unsigned long long>(vlen * 2), left);
            ok = false;
            break;
        }

        const M_tlv_tag_info *info = M_tlv_tag_lookup(tag);
        if (info != nullptr && info->min_len != 0 && vlen < info->min_len) {
            set_error(error, error_len, "length for tag %X too short.  Required %llu (have %llu)", tag,
                      static_cast<unsigned long long>(info->min_len), static_cast<unsigned long long>(vlen));
            ok = false;
            break;
        }
        if (info != nullptr && info->max_len != 0 && vlen > info->max_len) {
            set_error(error, error_len, "length for tag %X too long.  Required %llu (have %llu)", tag,
                      static_cast<unsigned long long>(info->max_len), static_cast<unsigned long long>(vlen));
            ok = false;
            break;
        }

        const size_t hex_len = static_cast<size_t>(vlen * 2);
        // A 9F66 value of another length is passed over without an error. pos moves on in either
        // case, so the next tag is still found.
        if (tag != TAG_9F66 || vlen == 4)
            items.push(entry{order_key(tag, tag_chars / 2), tag, pos, hex_len});
        pos += hex_len;
    }
    if (!ok)
        return nullptr;

    // Second pass: build the set. Inserting in descending key order puts
    // every key at the front of the set's ordered key list, which is where
    // its search starts; a repeated tag keeps its last value.
    items.sort_last_wins();
    M_hash_dict_t *set = M_hash_dict_create(items.count < 8 ? 16 : items.count * 2, 75,
                                            M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED |
                                                M_HASH_DICT_KEYS_SORTASC);
    value_copy work;
    for (size_t i = items.count; i > 0; i--) {
        const entry &e = items.at(i - 1);
        char         key[16];
        tag_key(e.tag, key);
        if (e.tag == TAG_8A && e.hex_len == 2) {
            // one byte: stored as the character code of its first digit
            char          v[3];
            // Only the first digit counts. The value a5 gives the character A, whose code is
            // stored as 41; the upper-casing makes A5 give the same.
            const uint8_t c = static_cast<uint8_t>(M_chr_toupper(tlv[e.pos]));
            M_hex_encode(&c, 1, v, sizeof(v), 0);
            M_hash_dict_insert(set, key, v);
        } else {
            M_hash_dict_insert(set, key, work.set(tlv + e.pos, e.hex_len));
        }
    }
    return set;
}

// Items of the list are separated by bars and written in list order. In 9F02|9F03!|5A* the first
// is written if present, the second also has to be other than all zeros, and a missing third is an
// error. With no list, every entry of the set is written.
char *M_tlv_output_tlv(const char *taglist, const M_hash_dict_t *tlvs, char *error, size_t error_len)
{
    clear_error(error, error_len);
    M_buf_t *buf = M_buf_create();
    bool     ok  = true;

    if (taglist == nullptr || *taglist == '\0') {
        ok = tlvs == nullptr || write_all(buf, tlvs, error, error_len);
    } else {
        bool        any = false;
        const char *p   = taglist;
        while (ok) {
            const char  *bar = std::strchr(p, '|');
            const size_t n   = bar != nullptr ? static_cast<size_t>(bar - p) : std::strlen(p);
            // Empty items, as in 9A||9C, are passed over. A list of nothing but bars leaves any
            // false and is refused after the loop.
            if (n > 0) {
                any                 = true;
                const char   last   = p[n - 1];
                const bool   marked = last == '!' || last == '*';
                const size_t tlen   = marked ? n - 1 : n;
                uint32_t     tag    = 0;
                size_t       used   = 0;
                // The item ends at a bar and not at a terminator, so tlen bounds the read.
                // Comparing used with tlen refuses two tags run together, and a lone ! or * has
                // tlen 0.
                if (tlen == 0 || read_tag(p, tlen, &used, &tag) != tag_read::ok || used != tlen) {
                    set_error(error, error_len, "Tag %.*s invalid", static_cast<int>(n), p);
                    ok = false;
                    break;
                }
                char key[16];
                // The key is rebuilt from the number, so the spelling used in the list does not
                // have to match that of the set.
                tag_key(tag, key);
                const char *val = tlvs != nullptr ? M_hash_dict_get_direct(tlvs, key) : nullptr;
                if (val != nullptr) {
                    if (!value_ok(val)) {
                        set_error(error, error_len, "Tag %s invalid", key);
                        ok = false;
                        break;
                    }
                    if (!(marked && last == '!' && value_all_zero(val)))
                        write_entry(buf, tag, val);
                } else if (marked && last == '*') {
                    set_error(error, error_len, "Required tag %s not found", key);
                    ok = false;
                    break;
                }
            }
            if (bar == nullptr)
                break;
            p = bar + 1;
        }
        if (ok && !any) {
            set_error(error, error_len, "Invalid tag list");
            ok = false;
        }
    }

    // Empty output is reported as an error. A NULL or empty set ends here, and so does a list
    // whose tags were all absent or left out as zero.
    if (ok && M_buf_len(buf) == 0) {
        set_error(error, error_len, "None of the specified tags were found");
        ok = false;
    }
    if (!ok) {
        M_buf_cancel(buf);
        return nullptr;
    }
    return M_buf_finish_str(buf, nullptr);
}

char *M_tlv_merge_tlv(const char *a, const char *b, char *error, size_t error_len)
{
    // Both texts go through the full parser first, so zero-length tags, trailing padding and
    // earlier copies of a repeated tag do not reach the result. If the second text fails, the set
    // made from the first has to be destroyed before leaving.
    M_hash_dict_t *da = M_tlv_parse_tlv(a, error, error_len);
    if (da == nullptr)
        return nullptr;
    M_hash_dict_t *db = M_tlv_parse_tlv(b, error, error_len);
    if (db == nullptr) {
        M_hash_dict_destroy(da);
        return nullptr;
    }
    M_hash_dict_merge(&da, db);
    char *out = M_tlv_output_tlv(nullptr, da, error, error_len);
    M_hash_dict_destroy(da);
    return out;
}

bool M_tlv_tag_insert_binary(M_hash_dict_t *tlvs, const char *tag, const char *hexval, char *error,
                             size_t error_len)
{
    clear_error(error, error_len);
    uint32_t tagnum = 0;
    if (tlvs == nullptr) {
        set_error(error, error_len, "Invalid tag format");
        return false;
    }
    // The check changes nothing: tag and value go in as the caller spelled them. The special
    // handling of 8A and 9F66 in M_tlv_parse_tlv does not apply to values inserted here.
    if (!zorvane::tlv::check_binary(tag, hexval, &tagnum, error, error_len))
        return false;
    return M_hash_dict_insert(tlvs, tag, hexval != nullptr ? hexval : "");
}

bool M_tlv_tag_insert_ascii(M_hash_dict_t *tlvs, const char *tag, const char *text, char *error, size_t error_len)
{
    // The text rules run first, and the hex then takes the binary path, which is where the format
    // of the tag itself is checked: ascii_hex lets a tag it cannot look up pass. hex is freed
    // whether or not the insert worked.
    char *hex = ascii_hex(tag, text, error, error_len);
    if (hex == nullptr)
        return false;
    const bool ok = M_tlv_tag_insert_binary(tlvs, tag, hex, error, error_len);
    M_free(hex);
    return ok;
}

bool M_tlv_tag_insert_number(M_hash_dict_t *tlvs, const char *tag, uint32_t number, char *error, size_t error_len)
{
    return insert_number_u64(tlvs, tag, number, error, error_len);
}

bool M_tlv_tag_insert_cnumber(M_hash_dict_t *tlvs, const char *tag, const char *number, char *error,
                              size_t error_len)
{
    clear_error(error, error_len);
    const M_tlv_tag_info *info = info_for_text(tag);
    if (info == nullptr || info->type == M_TLV_TAG_TYPE_B) {
        set_error(error, error_len, "cannot convert number into binary");
        return false;
    }
    if (number == nullptr)
        number = "";
    const size_t len = std::strlen(number);
    // Binary amounts reach the default case and are refused; M_tlv_tag_insert_number and
    // M_tlv_tag_insert_money are the ways to write them.
    switch (info->type) {
        case M_TLV_TAG_TYPE_N:
        case M_TLV_TAG_TYPE_AMOUNT: {
            if (len == 0 || !M_str_isnum(number)) {
                set_error(error, error_len, "Cannot convert into numeric form");
                return false;
            }
            // the digits themselves, so that numbers past 32 bits stay whole
            size_t z = 0;
            // Stops at the last digit, so 0042 becomes 42 and 000 becomes 0. insert_digits counts
            // digits to work out its padding and expects no surplus zeros.
            while (z + 1 < len && number[z] == '0')
                z++;
            return insert_digits(tlvs, tag, info, number + z, error, error_len);
        }
        case M_TLV_TAG_TYPE_CN: {
            // v has to hold the text, a possible F and the terminator: 253 characters need 255
            // places with the F, and 254 need 255 without it.
            if (len > 254) {
                set_error(error, error_len, "Invalid character set");
                return false;
            }
            char v[256];
            for (size_t i = 0; i < len; i++) {
                // The equals sign is stored as D, the reverse of what value_decode does. 1234=56
                // has seven characters and so becomes 1234D56F.
                const char c = number[i] == '=' ? 'D' : number[i];
                if (!((c >= '0' && c <= '9') || c == 'D' || c == 'F')) {
                    wipe(v, sizeof(v));
                    set_error(error, error_len, "Invalid character set");
                    return false;
                }
                v[i] = c;
            }
            size_t n = len;
            if (n % 2 != 0)
                v[n++] = 'F';
            v[n]          = '\0';
            const bool ok = M_tlv_tag_insert_binary(tlvs, tag, v, error, error_len);
            wipe(v, sizeof(v));
            return ok;
        }
        case M_TLV_TAG_TYPE_AN:
            return M_tlv_tag_insert_ascii(tlvs, tag, number, error, error_len);
        default:
            set_error(error, error_len, "cannot convert number into tag type");
            return false;
    }
}

bool M_tlv_tag_insert_money(M_hash_dict_t *tlvs, const char *tag, const char *amount, char *error, size_t error_len)
{
    clear_error(error, error_len);
    // A text that is not an amount would read as 0.00: refuse it instead.
    if (amount == nullptr || !M_str_ismoney(amount)) {
        set_error(error, error_len, "invalid amount");
        return false;
    }
    const int64_t minor = M_atofi100(amount);
    // Tested while the number is still signed; the cast below would turn a negative amount into a
    // huge positive one.
    if (minor < 0) {
        set_error(error, error_len, "invalid amount");
        return false;
    }
    return insert_number_u64(tlvs, tag, static_cast<uint64_t>(minor), error, error_len);
}

const char *M_tlv_tag_get_data_raw(const M_hash_dict_t *tlvs, const char *tag)
{
    // Hands out the stored hex without decoding it. The getters in this group build on it and read
    // NULL as an absent tag.
    if (tlvs == nullptr || tag == nullptr)
        return nullptr;
    return M_hash_dict_get_direct(tlvs, tag);
}

bool M_tlv_tag_get_data(const M_hash_dict_t *tlvs, const char *tag, char *out, size_t out_len)
{
    // Cleared before anything can fail, so a false result leaves no old text in the caller's
    // buffer.
    if (out != nullptr && out_len > 0)
        out[0] = '\0';
    const char *val = M_tlv_tag_get_data_raw(tlvs, tag);
    if (val == nullptr || out == nullptr || out_len == 0)
        return false;
    const size_t len = std::strlen(val);
    // True means that the tag is present, not that it was decoded: a value that breaks the rules
    // of its type comes back as its raw hex.
    if (!value_decode(M_tlv_tag_type(tag), val, len, out, out_len))
        M_snprintf(out, out_len, "%s", val);
    return true;
}

bool M_tlv_tag_get_data_numeric(const M_hash_dict_t *tlvs, const char *tag, uint32_t *out)
{
    const char *val = M_tlv_tag_get_data_raw(tlvs, tag);
    if (val == nullptr || out == nullptr)
        return false;
    const M_tlv_tag_type_t type = M_tlv_tag_type(tag);
    // Raw bytes are refused because their hex can look like a decimal number: the byte 10 would be
    // read as ten.
    if (type == M_TLV_TAG_TYPE_B)
        return false;
    char       dec[512];
    const bool ok = value_decode(type, val, std::strlen(val), dec, sizeof(dec));
    uint64_t   n  = 0;
    bool       r  = false;
    if (ok) {
        if (type == M_TLV_TAG_TYPE_AMOUNT || type == M_TLV_TAG_TYPE_BINAMOUNT) {
            // "units.cc": the amount in minor units
            char *dot = std::strchr(dec, '.');
            // Closing the gap left by the dot gives minor units: 000000001234 decodes to 12.34 and
            // is read as 1234. The extra 1 in the count moves the terminator along.
            if (dot != nullptr) {
                std::memmove(dot, dot + 1, std::strlen(dot + 1) + 1);
                r = fits_u64_digits(dec, std::strlen(dec), &n);
            }
        } else {
            r = fits_u64_digits(dec, std::strlen(dec), &n);
        }
    }
    wipe(dec, sizeof(dec));
    // A number past 32 bits fails rather than come back cut short.
    if (!r || n > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

char *M_tlv_tag_get_data_length(const M_hash_dict_t *tlvs, const char *tag)
{
    const char *val = M_tlv_tag_get_data_raw(tlvs, tag);
    if (val == nullptr)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    // Gives the length as it would stand in TLV text, not as a decimal number: 06 for a 6-byte
    // value, 81C8 for one of 200 bytes.
    write_len(buf, std::strlen(val) / 2, true);
    return M_buf_finish_str(buf, nullptr);
}

bool M_tlv_tag_remove(M_hash_dict_t *tlvs, const char *tag)
{
    if (tlvs == nullptr || tag == nullptr)
        return false;
    return M_hash_dict_remove(tlvs, tag);
}

const char *M_tlv_tag_name(const char *tag)
{
    const M_tlv_tag_info *info = info_for_text(tag);
    return info != nullptr ? info->name : nullptr;
}

M_tlv_tag_type_t M_tlv_tag_type(const char *tag)
{
    const M_tlv_tag_info *info = info_for_text(tag);
    // An unknown tag counts as raw bytes. value_decode then copies its hex unchanged, and
    // M_tlv_tag_get_data_numeric refuses it.
    return info != nullptr ? static_cast<M_tlv_tag_type_t>(info->type) : M_TLV_TAG_TYPE_B;
}

char *M_tlv_dump_tags(const M_hash_dict_t *tlvs)
{
    M_buf_t     *buf = M_buf_create();
    const size_t n   = tlvs != nullptr ? M_hash_dict_num_keys(tlvs) : 0;
    M_bprintf(buf, "(%zu TLV tag%s):", n, n == 1 ? "" : "s");
    M_hash_dict_enum_t *e = nullptr;
    if (tlvs != nullptr && M_hash_dict_enumerate(tlvs, &e) > 0) {
        const char *key = nullptr;
        const char *val = nullptr;
        char        dec[256];
        while (M_hash_dict_enumerate_next(tlvs, e, &key, &val)) {
            M_buf_add_str(buf, "\n    ");
            M_buf_add_str(buf, key);
            const size_t klen = std::strlen(key);
            if (klen < 6)
                M_buf_add_fill(buf, ' ', 6 - klen);
            M_buf_add_str(buf, "- ");
            const char *name = M_tlv_tag_name(key);
            M_buf_add_str_just(buf, name != nullptr ? name : "UNKNOWN TAG", M_STR_JUSTIFY_LEFT, ' ', 58);
            M_buf_add_str(buf, " - ");
            const char  *v       = val != nullptr ? val : "";
            const size_t vlen    = std::strlen(v);
            // A value that does not decode or does not fit dec is shown as hex, cut to 255
            // characters. decoded is then false, so apply_mask covers all of it if the tag is a
            // masked one.
            const bool   decoded = value_decode(M_tlv_tag_type(key), v, vlen, dec, sizeof(dec));
            if (!decoded)
                M_snprintf(dec, sizeof(dec), "%s", v);
            uint32_t  tag  = 0;
            // A key that is not exactly one tag cannot be looked up for masking, so its value is
            // hidden whole.
            mask_kind mask = tag_text_exact(key, &tag) ? mask_for(tag) : mask_kind::all;
            apply_mask(mask, dec, decoded);
            M_buf_add_str(buf, dec);
        }
        // Masking overwrites a value only as far as its own terminator, so dec can still hold the
        // tail of a longer one shown before.
        wipe(dec, sizeof(dec));
        M_hash_dict_enumerate_free(e);
    }
    return M_buf_finish_str(buf, nullptr);
}

bool M_tlv_dump_tags_hex(M_buf_t *buf, const M_hash_dict_t *tlvs)
{
    if (buf == nullptr)
        return false;
    if (tlvs == nullptr)
        return true;
    // buf may already hold the caller's own content. A failure cuts back to this point, so that
    // content stays and no half-written set follows it. Unlike M_tlv_output_tlv, an empty or NULL
    // set is a success here.
    const size_t start = M_buf_len(buf);
    if (!write_all(buf, tlvs, nullptr, 0)) {
        M_buf_truncate(buf, start);
        return false;
    }
    return true;
}

} // extern "C"
