// NEO card data: the reader's BER-TLV replies (masked and encrypted marks
// in the length byte, constructed FFxx tags, the NEO1 two-byte tags) read
// into a card and a reader tag set and the result keys, the attribution
// byte, and the TLV writers and builders of the commands.
#include "devices/drivers/neo/qx_neo_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qz_mask.h>

#include <cstdarg>

using namespace zorvane::neo;

namespace {

// Nested constructed tags deeper than this are refused.
constexpr int    k_max_depth     = 16;
// A tag of four bytes just fills the uint32_t that read_one packs it into, and the text buffers
// there are sized from this limit. A higher one would push the first byte out of the number.
constexpr size_t k_max_tag_bytes = 4;
// The length is gathered in a uint64_t, which eight bytes fill. The count in the length byte has
// four bits and could say up to 15, so it is checked against this.
constexpr size_t k_max_len_bytes = 8;

// Keys are inserted upper case already (and compare without regard to case).
// Sized for the tags of a usual reply, so that filling it seldom regrows it.
M_hash_dict_t *new_set(size_t size)
{
    // The sets keep tags in the order they were read, and a tag that occurs twice keeps both
    // values instead of losing the first.
    return M_hash_dict_create(size, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
}

// A card set holds up to 23 tags and a reader set up to 11 before growing.
constexpr size_t k_card_set_size   = 32;
constexpr size_t k_reader_set_size = 16;

// Tells whether FF followed by this byte is a complete tag on a NEO1 reader. The accepted bytes
// all have the top bit set, which by the usual rule means that another byte follows, so they have
// to be listed. EE is left out on purpose of the ranges: FF EE 12 must read on to its third byte.
bool neo1_short_tag(uint8_t second)
{
    return (second >= 0xE0 && second <= 0xE6) || (second >= 0xE8 && second <= 0xEA) ||
           (second >= 0xF0 && second <= 0xF5) || (second >= 0xF7 && second <= 0xFB) || second >= 0xFD;
}

// Gathers several values under one key, joined by a pipe. With A stored and B given, the result is
// A|B, or B|A when value_first is set.
void append_pipe(M_hash_dict_t *d, const char *key, const char *value, bool value_first)
{
    const char *old = M_hash_dict_get_direct(d, key);
    // A key that is missing or holds an empty text takes the value as it is, so no stray pipe
    // appears at either end.
    if (M_str_isempty(old)) {
        M_hash_dict_insert(d, key, value);
        return;
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, value_first ? value : old);
    M_buf_add_byte(b, '|');
    M_buf_add_str(b, value_first ? old : value);
    char *t = M_buf_finish_str(b, nullptr);
    M_hash_dict_insert(d, key, t);
    M_free(t);
}

// Decodes hex into text that the caller must free. Hex that cannot be decoded gives an empty
// string, not null, so callers can test the result without a null check.
char *hex_to_text(const char *hex)
{
    size_t         n = 0;
    unsigned char *b = M_bincodec_decode_alloc(hex, M_str_len(hex), &n, M_BINCODEC_HEX);
    if (b == nullptr)
        return M_strdup("");
    // The decoded bytes carry no terminator of their own, so the copy is limited to their count.
    char *t = M_strdup_max(reinterpret_cast<const char *>(b), n);
    M_free(b);
    return t;
}

// What stays the same through the whole recursive read. neo_tlv_read_tlvs fills it once, so the
// protocol and the state of the log are not asked for again at each tag. It owns nothing; the
// error buffer belongs to the caller or to that function.
struct reader {
    QX_dev_t *dev;
    char     *error;
    size_t    error_size;
    bool      neo1; // the reader speaks NEO1 (its two-byte FFEx tags)
    bool      logs; // the handle's log takes lines
};

// Writes the error text and returns false, so that a reading step can end with one return. It
// formats straight into r.error, so no argument may point into that buffer.
bool fail(reader &r, const char *fmt, ...) M_PRINTF(2, 3);
bool fail(reader &r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(r.error, r.error_size, fmt, ap);
    va_end(ap);
    return false;
}

// read_one and read_all call each other, so one has to be declared ahead. The span is passed by
// value: the callee moves its own copy and the caller's position stays put.
struct span;
bool read_all(reader &r, span p, M_hash_dict_t *card, M_hash_dict_t *rdr, int depth);

// Files a value that was neither masked nor encrypted. Cases that return put it in the device's
// result or info data and keep it out of both tag sets; cases that break go on to the insert at
// the end.
void plain_value(reader &r, uint32_t tv, const char *tag, const char *value, bool reader_class, M_hash_dict_t *card,
                 M_hash_dict_t *rdr)
{
    QX_dev_t *dev = r.dev;
    switch (tv) {
        case 0x57:
            M_hash_dict_insert(result_dict(dev), "trackdata", value);
            return;
        // The value is hex of readable text and is stored decoded. An empty text is not stored, so
        // an earlier loadid is left alone.
        case 0x9F4E: {
            char *t = hex_to_text(value);
            if (!M_str_isempty(t))
                M_hash_dict_insert(info_dict(dev), "loadid", t);
            M_free(t);
            return;
        }
        // Two tags lead to the same key. The FF form arrives here as a value on NEO1 readers; on
        // others read_one takes it for a constructed tag.
        case 0xDFEE12:
        case 0xFFEE12:
            M_hash_dict_insert(result_dict(dev), "e_id", value);
            return;
        case 0xDFEF4D:
        case 0xDFEF18:
            // Interface 1 is a swipe, as set by neo_read_attribution, which therefore has to run
            // before the reply is read. On a swipe the value is dropped here; otherwise it joins
            // the earlier ones in reading order.
            if (get_uint(dev, NEO_KEY_CARD_IFACE) != 1)
                append_pipe(result_dict(dev), "e_trackdata", value, false);
            return;
        case 0x5F2D: {
            char *t = hex_to_text(value);
            // The tag can hold more than one language code. Just a single two-letter code is acted
            // on, such as 656E for en; anything else is logged. In each case the break below still
            // leaves the raw value in the tag set.
            if (M_str_len(t) == 2) {
                int lang = QX_lang_from_string(t);
                // The language key is added to the result just when the card's choice differs from
                // the current one, so its presence tells the caller of a change.
                if (lang == QX_dev_get_current_language(dev)) {
                    QX_dev_log(dev, QX_LOG_DEBUG, "Keeping language (%s)", QX_lang_to_string(lang));
                } else {
                    QX_dev_log(dev, QX_LOG_DEBUG, "Changing preferred language to %s", QX_lang_to_string(lang));
                    M_hash_dict_insert(result_dict(dev), "language", QX_lang_to_string(lang));
                    QX_dev_set_current_language(dev, lang);
                }
            } else {
                QX_dev_log(dev, QX_LOG_INFO, "Failed to determine language preference from 5F2D");
            }
            M_free(t);
            break;
        }
        default:
            break;
    }
    M_hash_dict_insert(reader_class ? rdr : card, tag, value);
}

// Tags whose masked or encrypted forms are expected and dropped silently.
bool quiet_drop(uint32_t tv) { return tv == 0x5A || tv == 0xDFEF17 || tv == 0xDFEF18; }

// A span of the reply being read.
struct span {
    // Borrowed from the reply or from the enclosing span, not freed here.
    const unsigned char *d;
    size_t               len;
    // Must not pass len: left subtracts without a sign, and a larger at would make it huge.
    size_t               at;
    // Takes the next byte and moves on. At the end it returns false and leaves both out and the
    // position as they were.
    bool                 byte(unsigned char *out)
    {
        if (at >= len)
            return false;
        *out = d[at++];
        return true;
    }
    size_t left() const { return len - at; }
};

// Values up to this many bytes are turned into text on the stack.
constexpr size_t k_stack_value = 256;

// Reads one element, its tag, length and value, and leaves p just behind it. A false return has
// put its reason in r.error and is meant to end the whole read, since p may then stand in the
// middle of an element.
bool read_one(reader &r, span &p, M_hash_dict_t *card, M_hash_dict_t *rdr, int depth)
{
    QX_dev_t     *dev = r.dev;
    unsigned char tb[k_max_tag_bytes];
    size_t        tlen = 0;
    if (!p.byte(&tb[0]))
        return fail(r, "Error reading tag name");
    tlen = 1;
    // Five low bits all set mean that the tag goes on. 5A has 1A there and is complete; 9F, DF and
    // FF have 1F and need more bytes.
    if ((tb[0] & 0x1F) == 0x1F) {
        const bool neo1 = r.neo1;
        for (;;) {
            // The limit is tested first, so a fifth byte is neither taken from the reply nor
            // written past tb.
            if (tlen == k_max_tag_bytes || !p.byte(&tb[tlen]))
                return fail(r, "Error reading tag name");
            tlen++;
            // Has to come before the general rule below, which would see the top bit of the second
            // byte and read on into the length.
            if (tlen == 2 && neo1 && tb[0] == 0xFF && neo1_short_tag(tb[1]))
                break;
            // A clear top bit marks the last byte: 9F 4E ends after two bytes, while DF EE 12 goes
            // past EE and ends at 12.
            if ((tb[tlen - 1] & 0x80) == 0)
                break;
        }
    }
    static const char k_hex[] = "0123456789abcdef";
    static const char k_HEX[] = "0123456789ABCDEF";
    char              tag[2 * k_max_tag_bytes + 1]; // for logs and errors
    char              key[2 * k_max_tag_bytes + 1]; // in the tag sets
    uint32_t          tv = 0;
    for (size_t i = 0; i < tlen; i++) {
        tag[2 * i]     = k_hex[tb[i] >> 4];
        tag[2 * i + 1] = k_hex[tb[i] & 0x0F];
        key[2 * i]     = k_HEX[tb[i] >> 4];
        key[2 * i + 1] = k_HEX[tb[i] & 0x0F];
        // First byte highest, so DF EE 12 becomes 0xDFEE12 and can be compared with the constants
        // used in this driver.
        tv             = (tv << 8) | tb[i];
    }
    tag[2 * tlen] = '\0';
    key[2 * tlen] = '\0';
    bool constructed  = false;
    bool reader_class = false;
    // Three-byte tags are sorted by their first byte: FF wraps other tags, DF goes to the reader
    // set. On NEO1, FFEE12 and FFEE1F hold plain values, so they are tested before the FF rule.
    // Shorter and longer tags keep both flags false and count as card tags.
    if (tlen == 3) {
        if (r.neo1 && (tv == 0xFFEE12 || tv == 0xFFEE1F))
            reader_class = true;
        else if (tb[0] == 0xFF)
            constructed = true;
        else if (tb[0] == 0xDF)
            reader_class = true;
    }
    unsigned char lb = 0;
    if (!p.byte(&lb))
        return fail(r, "Error reading length of tag %s", tag);
    uint64_t len       = lb;
    bool     masked    = false;
    bool     encrypted = false;
    // From 0x80 up, the low four bits count the length bytes that follow, 0x20 marks a masked
    // value and 0x40 an encrypted one. 82 01 00 is a plain value of 256 bytes, A1 10 a masked one
    // of 16 and C1 10 an encrypted one of 16. 80 has no length bytes and gives an empty value.
    if (lb >= 0x80) {
        size_t n  = lb & 0x0F;
        masked    = (lb & 0x20) != 0;
        encrypted = (lb & 0x40) != 0;
        // The loop below reads p.d directly instead of through byte, so the bytes must be known to
        // be there.
        if (n > k_max_len_bytes || n > p.left())
            return fail(r, "Error reading length of tag %s", tag);
        len = 0;
        for (size_t i = 0; i < n; i++)
            len = (len << 8) | p.d[p.at++];
    }
    // Checked while len still has 64 bits, before the casts to size_t. It also keeps the buffer
    // for the value in proportion to the reply that really arrived.
    if (len > p.left())
        return fail(r, "Error reading value of tag %s", tag);
    if (constructed) {
        // The outermost elements are read at depth 0, so 16 levels can be entered and the 17th is
        // refused, which bounds the recursion.
        if (depth >= k_max_depth)
            return fail(r, "Error reading constructed tag %s: %s", tag, "Nested too deeply");
        QX_dev_log(dev, QX_LOG_DEBUG, "/ Reading constructed tag %s", tag);
        // Its elements go straight to the caller's sets: a failure inside
        // fails the whole read, which then keeps no sets at all.
        span sub{p.d + p.at, static_cast<size_t>(len), 0};
        // The outer position jumps over the whole content at once; sub walks through it with a
        // position of its own and cannot leave it.
        p.at += static_cast<size_t>(len);
        if (!read_all(r, sub, card, rdr, depth + 1)) {
            // The inner message sits in r.error, the buffer that fail is about to write, so it is
            // copied out first.
            char inner[256];
            M_str_cpy(inner, sizeof(inner), r.error);
            return fail(r, "Error reading constructed tag %s: %s", tag, inner);
        }
        QX_dev_log(dev, QX_LOG_DEBUG, "\\ Finished reading constructed tag %s", tag);
        return true;
    }
    char              stack_value[2 * k_stack_value + 1];
    size_t            vlen  = static_cast<size_t>(len);
    // Two hex digits for each byte and a terminator: 256 bytes need 513 characters and still fit
    // the stack buffer. A longer value goes to the heap and is released at the end of this
    // function.
    char             *value = vlen <= k_stack_value ? stack_value : static_cast<char *>(M_malloc(2 * vlen + 1));
    for (size_t i = 0; i < vlen; i++) {
        unsigned char b  = p.d[p.at + i];
        value[2 * i]     = k_HEX[b >> 4];
        value[2 * i + 1] = k_HEX[b & 0x0F];
    }
    value[2 * vlen] = '\0';
    p.at += vlen;
    // In a masked value the digit C stands for a hidden digit and D for the separator, so
    // 54CCCCD251 becomes 54****=251. From here on the value is no longer hex.
    if (masked) {
        for (char *c = value; *c != '\0'; c++) {
            if (*c == 'C')
                *c = '*';
            else if (*c == 'D')
                *c = '=';
        }
    }
    // Logged before the value is sorted, so dropped values show up too. The test spares the
    // formatting when the log takes no lines.
    if (r.logs)
        log_tag_value(dev, "  ", tag, value, tv);
    // Empty values are kept nowhere. A value marked both encrypted and masked is handled as
    // encrypted, because that branch comes first.
    if (vlen == 0) {
        // nothing to keep
    } else if (encrypted) {
        // Encrypted track data under 57 is kept for the VP3350BT; for other models it is dropped
        // without a log line, which is why the next branch leaves 57 out.
        if (tv == 0x57 && neo_model(dev) == NEO_MODEL_VP3350BT)
            append_pipe(result_dict(dev), "e_trackdata", value, false);
        else if (tv != 0x57 && !quiet_drop(tv))
            QX_dev_log(dev, QX_LOG_DEBUG, "no case for encrypted tag %s", tag);
    } else if (masked) {
        // The masked track goes in front of what is already stored: with AB stored, 54**=25 gives
        // 54**=25|AB, whichever of the two came first in the reply.
        if (tv == 0x57)
            append_pipe(result_dict(dev), "e_trackdata", value, true);
        else if (!quiet_drop(tv))
            QX_dev_log(dev, QX_LOG_DEBUG, "no case for masked tag %s", tag);
    } else {
        plain_value(r, tv, key, value, reader_class, card, rdr);
    }
    // Card data left on the stack goes the way freed memory does.
    M_mem_set(value, 0, 2 * vlen);
    // Comparing the pointers tells which buffer was used, so value must not be moved along above.
    if (value != stack_value)
        M_free(value);
    return true;
}

// Reads elements until the span is used up, so an empty span succeeds. Each successful read_one
// takes at least a tag and a length byte, which guarantees an end. The first failure stops the
// read.
bool read_all(reader &r, span p, M_hash_dict_t *card, M_hash_dict_t *rdr, int depth)
{
    while (p.left() != 0) {
        if (!read_one(r, p, card, rdr, depth))
            return false;
    }
    return true;
}

bool set_err(char *error, size_t size, const char *text)
{
    M_str_cpy(error, size, text);
    return false;
}

// Accepts whole bytes of hex: at least one pair of digits and no odd digit left over. Both cases
// of letters pass.
bool hex_ok(const char *s)
{
    size_t n = M_str_len(s);
    if (n == 0 || (n % 2) != 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!M_chr_ishex(s[i]))
            return false;
    return true;
}

// Turns a buffer into a plain allocation that the caller frees, and uses the buffer up. At least
// one byte is allocated, so an empty buffer does not depend on what a zero-sized request returns.
unsigned char *finish_bin(M_buf_t *b, size_t *out_len)
{
    size_t         n   = M_buf_len(b);
    unsigned char *out = static_cast<unsigned char *>(M_malloc(n == 0 ? 1 : n));
    M_mem_copy(out, M_buf_peek(b), n);
    // The length and the bytes have to be taken before this, as it releases the buffer.
    M_buf_cancel(b);
    if (out_len != nullptr)
        *out_len = n;
    return out;
}

} // namespace

namespace zorvane::neo {

// Decides whether a value may appear in the log. The cases add the reader's own tags and the
// wrapper to those that M_tlv_tag_masked covers; a new tag that carries card data has to be listed
// here if that function does not know it.
bool tag_hidden(uint32_t tv)
{
    switch (tv) {
        case 0xE1:     // a wrapper around the card's tags
        case 0xDFEE23: // the swipe record, tracks inside
        case 0xDFEF4D:
        case 0xDFEF17:
        case 0xDFEF18:
        case 0xFFEE1F:
            return true;
        default:
            return M_tlv_tag_masked(tv);
    }
}

void log_tag_value(QX_dev_t *dev, const char *prefix, const char *tag, const char *value, uint32_t tv)
{
    if (!tag_hidden(tv)) {
        QX_dev_log(dev, QX_LOG_DEBUG, "%s%s: %s", prefix, tag, value);
        return;
    }
    M_buf_t *b = M_buf_create();
    // Is given the length and not the value, so the line can show how much there was without its
    // content.
    QZ_mask_add_hidden(b, M_str_len(value));
    char *t = M_buf_finish_str(b, nullptr);
    QX_dev_log(dev, QX_LOG_DEBUG, "%s%s: %s", prefix, tag, t);
    M_free(t);
}

} // namespace zorvane::neo

extern "C" {

// Reads a whole reply into two new sets that the caller then owns and must destroy. Track data and
// some other values go to the device instead, as a side effect. Null data with length 0 is a valid
// empty reply and gives two empty sets.
bool neo_tlv_read_tlvs(QX_dev_t *dev, const unsigned char *data, size_t len, M_hash_dict_t **card,
                       M_hash_dict_t **rdr, char *error, size_t error_size)
{
    // Cleared before the first check, so on each failure the caller finds null and has nothing to
    // destroy.
    if (card != nullptr)
        *card = nullptr;
    if (rdr != nullptr)
        *rdr = nullptr;
    if (dev == nullptr || (data == nullptr && len != 0))
        return set_err(error, error_size, "Invalid parameters");
    QX_dev_log(dev, QX_LOG_DEBUG, "Tags read:");
    M_hash_dict_t *c = new_set(k_card_set_size);
    M_hash_dict_t *d = new_set(k_reader_set_size);
    char           local[256];
    // With no buffer from the caller the messages go to a local one, because nested reads copy the
    // inner message from there.
    reader         r{dev, error != nullptr ? error : local, error != nullptr ? error_size : sizeof(local),
             neo_protocol(dev) == NEO_PROTOCOL_NEO1, zorvane::qx::log_has_output(dev)};
    bool           ok = read_all(r, span{data, len, 0}, c, d, 0);
    if (!ok) {
        M_hash_dict_destroy(c);
        M_hash_dict_destroy(d);
        // Card data of a reply that could not be read whole is not kept.
        if (dev->result_dict != nullptr) {
            // These keys are removed even if an earlier reply had set them. Other values this
            // reply has stored, such as loadid and language, stay.
            M_hash_dict_remove(dev->result_dict, "trackdata");
            M_hash_dict_remove(dev->result_dict, "e_trackdata");
            M_hash_dict_remove(dev->result_dict, "e_id");
        }
        return false;
    }
    // A set the caller did not ask for still had to be filled during the read and is destroyed
    // here.
    if (card != nullptr)
        *card = c;
    else
        M_hash_dict_destroy(c);
    if (rdr != nullptr)
        *rdr = d;
    else
        M_hash_dict_destroy(d);
    return true;
}

// len counts hex characters, not bytes, and may be shorter than the text, in which case the rest
// is ignored. Ownership of the sets is as in neo_tlv_read_tlvs.
bool neo_tlv_read_tlvs_hex(QX_dev_t *dev, const char *hex, size_t len, M_hash_dict_t **card, M_hash_dict_t **rdr,
                           char *error, size_t error_size)
{
    // Done here as well, since the checks below can return before neo_tlv_read_tlvs gets to clear
    // them.
    if (card != nullptr)
        *card = nullptr;
    if (rdr != nullptr)
        *rdr = nullptr;
    if (hex == nullptr || M_str_len(hex) < len)
        return set_err(error, error_size, "Invalid parameters");
    for (size_t i = 0; i < len; i++)
        if (!M_chr_ishex(hex[i]))
            return set_err(error, error_size, "Invalid parameters");
    size_t         n     = 0;
    // Length 0 passes null and n 0 on, which counts as an empty reply. That is why a null result
    // is an error just for a nonzero length.
    unsigned char *bytes = len == 0 ? nullptr : M_bincodec_decode_alloc(hex, len, &n, M_BINCODEC_HEX);
    if (len != 0 && bytes == nullptr)
        return set_err(error, error_size, "Failed to decode hex data");
    bool ok = neo_tlv_read_tlvs(dev, bytes, n, card, rdr, error, error_size);
    M_free(bytes);
    return ok;
}

// Appends a length in the usual BER form, without the reader's masked and encrypted marks. 5 is
// written as 05, 200 as 81 C8 and 300 as 82 01 2C. With as_hex the same bytes go in as text, two
// characters each. It fails just for a null buffer.
bool neo_tlv_add_len_buf(M_buf_t *buf, size_t len, bool as_hex, char *error, size_t error_size)
{
    if (buf == nullptr)
        return set_err(error, error_size, as_hex ? "Failed to append hex length bytes" : "Failed to append binary length bytes");
    // One byte for the count and up to eight for a 64-bit length.
    unsigned char b[9];
    size_t        n = 0;
    if (len < 128) {
        b[n++] = static_cast<unsigned char>(len);
    } else {
        size_t cnt = 0;
        for (size_t v = len; v != 0; v >>= 8)
            cnt++;
        b[n++] = static_cast<unsigned char>(0x80 + cnt);
        // Highest byte first. The test and the decrement are one step because i has no sign and
        // could not go below zero.
        for (size_t i = cnt; i-- > 0;)
            b[n++] = static_cast<unsigned char>(len >> (8 * i));
    }
    if (as_hex)
        M_buf_add_str_hex(buf, b, n);
    else
        M_buf_add_bytes(buf, b, n);
    return true;
}

// Writes the tags of a set as one hex text that the caller frees. tags is a list such as 9F02|5A,
// and null means all. It acts as a filter: the output follows the order of the set, and a listed
// tag that the set lacks is passed over. Values must already be hex with two digits for each byte.
char *neo_tlv_write_tlvs_hex(const M_hash_dict_t *dict, const char *tags, char *error, size_t error_size)
{
    if (dict == nullptr || M_hash_dict_num_keys(dict) == 0) {
        set_err(error, error_size, "Missing data");
        return nullptr;
    }
    M_list_str_t *list = nullptr;
    if (tags != nullptr) {
        list = M_list_str_split('|', tags, M_LIST_STR_NONE, false);
        size_t count = M_list_str_len(list);
        // A list that yields no tags is an error rather than a request for all of them.
        bool   bad   = count == 0;
        for (size_t i = 0; i < count && !bad; i++) {
            const char *t = M_list_str_at(list, i);
            bad           = !hex_ok(t);
        }
        if (bad) {
            M_list_str_destroy(list);
            set_err(error, error_size, "Error parsing tag list");
            return nullptr;
        }
    }
    M_buf_t            *out = M_buf_create();
    M_hash_dict_enum_t *en  = nullptr;
    const char         *k   = nullptr;
    const char         *v   = nullptr;
    M_hash_dict_enumerate(dict, &en);
    while (M_hash_dict_enumerate_next(dict, en, &k, &v)) {
        if (list != nullptr) {
            bool listed = false;
            // Compared without regard to case, so the caller may write the list in lower case.
            for (size_t i = 0; i < M_list_str_len(list) && !listed; i++)
                listed = M_str_caseeq(M_list_str_at(list, i), k);
            if (!listed)
                continue;
        }
        M_buf_add_str(out, k);
        // The length counts bytes while the value is text, so 12 characters give 06.
        neo_tlv_add_len_buf(out, M_str_len(v) / 2, true, error, error_size);
        M_buf_add_str(out, v);
    }
    M_hash_dict_enumerate_free(en);
    M_list_str_destroy(list);
    char *s = M_buf_finish_str(out, nullptr);
    // Brings tags, lengths and values to upper case in one pass, whatever case they had in the
    // set.
    for (char *c = s; *c != '\0'; c++)
        *c = M_chr_toupper(*c);
    return s;
}

unsigned char *neo_tlv_write_tlvs_bin(const M_hash_dict_t *dict, const char *tags, size_t *out_len, char *error,
                                      size_t error_size)
{
    char *hex = neo_tlv_write_tlvs_hex(dict, tags, error, error_size);
    if (hex == nullptr)
        return nullptr;
    size_t         n = 0;
    unsigned char *b = M_bincodec_decode_alloc(hex, M_str_len(hex), &n, M_BINCODEC_HEX);
    M_free(hex);
    // neo_tlv_write_tlvs_hex does not check the digits of the values, so text in the set that is
    // not hex shows up here.
    if (b == nullptr) {
        set_err(error, error_size, "Failed to decode hex data");
        return nullptr;
    }
    if (out_len != nullptr)
        *out_len = n;
    return b;
}

// Builds one element from a hex tag and raw bytes; the caller frees the result. An empty value is
// refused, so this cannot build an element of length 0. Each missing argument has its own message,
// and the other builders rely on these checks.
unsigned char *neo_tlv_build_tlv_bin(const char *tag, const unsigned char *value, size_t value_len, size_t *out_len,
                                     char *error, size_t error_size)
{
    if (M_str_isempty(tag)) {
        set_err(error, error_size, "Missing tag");
        return nullptr;
    }
    if (value == nullptr) {
        set_err(error, error_size, "Missing value");
        return nullptr;
    }
    if (value_len == 0) {
        set_err(error, error_size, "Missing length");
        return nullptr;
    }
    if (!hex_ok(tag)) {
        set_err(error, error_size, "Invalid tag");
        return nullptr;
    }
    M_buf_t *b = M_buf_create();
    if (!M_buf_add_decode(b, tag, M_str_len(tag), M_BINCODEC_HEX)) {
        M_buf_cancel(b);
        set_err(error, error_size, "Failed to decode tag");
        return nullptr;
    }
    neo_tlv_add_len_buf(b, value_len, false, error, error_size);
    M_buf_add_bytes(b, value, value_len);
    return finish_bin(b, out_len);
}

unsigned char *neo_tlv_build_tlv_hex(const char *tag, const char *value, size_t *out_len, char *error,
                                     size_t error_size)
{
    if (value == nullptr) {
        set_err(error, error_size, "Missing value");
        return nullptr;
    }
    // An empty text is let through here and refused further on for its length, so it gets that
    // message and not the one for bad hex.
    if (*value != '\0' && !hex_ok(value)) {
        set_err(error, error_size, "Invalid value");
        return nullptr;
    }
    size_t         n = 0;
    unsigned char *v = *value == '\0' ? nullptr : M_bincodec_decode_alloc(value, M_str_len(value), &n, M_BINCODEC_HEX);
    if (*value != '\0' && v == nullptr) {
        set_err(error, error_size, "Failed to decode value");
        return nullptr;
    }
    // Gives the builder a pointer that is not null, so an empty value fails as a missing length
    // and not as a missing value.
    unsigned char empty = 0;
    unsigned char *out  = neo_tlv_build_tlv_bin(tag, v != nullptr ? v : &empty, n, out_len, error, error_size);
    M_free(v);
    return out;
}

// Packs the number as BCD, two decimal digits in a byte, so 1234 ends in the bytes 12 34. Width 0
// and a number too long for the width are errors; digits are not cut off.
unsigned char *neo_tlv_build_tlv_num(const char *tag, uint64_t number, size_t width, size_t *out_len, char *error,
                                     size_t error_size)
{
    M_buf_t *b = M_buf_create();
    if (width == 0 || !M_buf_add_uintbcd(b, number, width)) {
        M_buf_cancel(b);
        set_err(error, error_size, "Number cannot be packed into width specified");
        return nullptr;
    }
    size_t         n   = 0;
    unsigned char *v   = finish_bin(b, &n);
    unsigned char *out = neo_tlv_build_tlv_bin(tag, v, n, out_len, error, error_size);
    M_free(v);
    return out;
}

// The amount is read with two decimals, so 12.34 becomes 1234 and is packed by
// neo_tlv_build_tlv_num. Zero is allowed.
unsigned char *neo_tlv_build_tlv_money(const char *tag, const char *amount, size_t width, size_t *out_len,
                                       char *error, size_t error_size)
{
    int64_t cents = M_atofi_prec(amount, 2);
    // Tested before the cast below, which would turn a negative amount into a huge positive one.
    if (cents < 0) {
        set_err(error, error_size, "Monetary amounts must be >= $0.00");
        return nullptr;
    }
    return neo_tlv_build_tlv_num(tag, static_cast<uint64_t>(cents), width, out_len, error, error_size);
}

// Works out how the card was read: 1 for a swipe, 2 for contact chip, 4 for contactless. 0x11
// gives 4 with msd set, 0x01 gives 4 without it and 0x00 gives 2. Both output pointers may be
// null.
void neo_read_attribution(QX_dev_t *dev, uint8_t attribution, uint32_t *iface, bool *msd)
{
    uint32_t i = 2;
    bool     m = false;
    // The swipe bit is tested first and wins over the contactless one, so 0x19 is a swipe and msd
    // stays false.
    if (attribution & 0x08) {
        i = 1;
        QX_dev_log(dev, QX_LOG_DEBUG, "Swipe MSR Transaction");
    } else if (attribution & 0x01) {
        i = 4;
        // Bit 0x10 has a meaning just for contactless reads and is ignored for the other two.
        m = (attribution & 0x10) != 0;
        QX_dev_log(dev, QX_LOG_DEBUG, m ? "Contactless MSD Transaction" : "Contactless EMV Transaction");
    } else {
        QX_dev_log(dev, QX_LOG_DEBUG, "Contact Chip Transaction");
    }
    // Adds a log line and nothing more; the results are the same with or without this bit.
    if (attribution & 0x02)
        QX_dev_log(dev, QX_LOG_INFO, "Only TDES encryption mode is supported");
    // Kept on the device because plain_value looks it up later, when it decides whether encrypted
    // track data belongs in the result.
    if (dev != nullptr && dev->driver_store != nullptr)
        put_uint(dev, NEO_KEY_CARD_IFACE, i);
    if (iface != nullptr)
        *iface = i;
    if (msd != nullptr)
        *msd = m;
}

} // extern "C"
