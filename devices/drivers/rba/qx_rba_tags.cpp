// Tag-list decoding of the RBA and UPP terminals: chip data, the terminal's
// proprietary status tags, the encrypted-track tags and the contactless
// additions, into one hex TLV text and the operation's result dictionary.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/rba/qx_rba_int.hpp"

#include "devices/lib/qx_dev_int.hpp"
#include "tlv/m_tlv_int.hpp"

#include <quarnix/base.h>
#include <zorvane/qx_icc.h>
#include <zorvane/tlv.h>

#include <cstdarg>
#include <cstring>

namespace zorvane::rba {

namespace {

// Separates the fields of a tag list. Both tags_parse_enc and the main loop of tags_to_tlv split
// on it, so a field's data can hold a ':' but not this byte.
constexpr unsigned char FS = 0x1C;

// One status value of the terminal: word is compared with the field's data, text becomes the
// caller's error text through finish(), and result becomes the pending result unless it is a
// success.
struct status_row {
    const char *word;
    const char *text;
    QX_result_t result;
};

// Matched on the first character of the data, with case, so each word here must start with a
// different letter.
constexpr status_row k_d1003[] = {
    {"A", "Approved", QX_RESULT_SUCCESS},
    {"D", "Declined by card", QX_RESULT_CARDDECLINE},
    {"C", "Complete", QX_RESULT_SUCCESS},
    {"E", "Error incompletion", QX_RESULT_DEVICE_ERROR},
    {"F", "FATAL ERROR", QX_RESULT_DEVICE_ERROR},
};

// QX_RESULT_NONE marks CDIV/CDIVN, whose result follows "rfid".
constexpr status_row k_d1010[] = {
    {"APBLK", "Application Blocked", QX_RESULT_CARDAPPBLOCKED},
    {"APNSL", "Application not selected", QX_RESULT_CARDAPPBLOCKED},
    {"ARRT", "Timed out", QX_RESULT_TIMEOUT},
    {"ARSF", "Authorization send failure", QX_RESULT_DEVICE_ERROR},
    {"CABLK", "Card/Application blocked", QX_RESULT_CARDAPPBLOCKED},
    {"CAN", "Canceled", QX_RESULT_CANCEL},
    {"CDIV", "Card data invalid", QX_RESULT_NONE},
    {"CDIVN", "Card data invalid", QX_RESULT_NONE},
    {"CEXP", "Card or application expired", QX_RESULT_EXPIRED},
    {"CNSUP", "Card not supported", QX_RESULT_UNSUPPORTEDCARD},
    {"CRPRE", "Card removed", QX_RESULT_CARDREMOVED},
    {"CRSF", "Confirmation response failed", QX_RESULT_DEVICE_ERROR},
    {"FATAL", "FATAL ERROR", QX_RESULT_DEVICE_ERROR},
    {"LGNSL", "Language not selected", QX_RESULT_DEVICE_ERROR},
    {"PINNE", "PIN not entered", QX_RESULT_DEVICE_ERROR},
    {"NOPINKEY", "The debit key is missing in the PIN encryption slot, and a PIN-entry transaction is attempted",
     QX_RESULT_DEVICE_ERROR},
    {"T2CF", "Track 2 invalid", QX_RESULT_BADREAD},
    {"TPSF", "Transaction preparation send failed", QX_RESULT_DEVICE_ERROR},
    {"UITMO", "Timeout", QX_RESULT_TIMEOUT},
    {"NOENCRYPT", "Device internal encryption failure", QX_RESULT_DEVICE_ERROR},
};

// Reads a driver setting; v starts out false, which is the answer when the device has no store.
bool store_flag(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    if (dev != nullptr && dev->driver_store != nullptr)
        M_hash_multi_u64_get_bool(dev->driver_store, key, &v);
    return v;
}

// Without a result dictionary the value is dropped quietly, so callers need no check of their own.
void result_put(QX_dev_t *dev, const char *key, const char *val)
{
    if (dev != nullptr && dev->result_dict != nullptr)
        M_hash_dict_insert(dev->result_dict, key, val);
}

void set_err(char *err, size_t err_len, const char *fmt, ...) M_PRINTF(3, 4);
void set_err(char *err, size_t err_len, const char *fmt, ...)
{
    // Callers may pass no error buffer; the text is then skipped and the result code alone tells
    // of the failure.
    if (err == nullptr || err_len == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(err, err_len, fmt, ap);
    va_end(ap);
}

void set_language(QX_dev_t *dev, const char *code) { QX_dev_upp_set_lang_from_str(dev, code); }

// A field's pieces: prefix, tag name, data type and data.
struct field {
    // For "T9F06:07:hA0000000041010" the prefix is 'T', the tag "9F06", the type 'h' and the data
    // "A0000000041010".
    char        prefix;
    // Room for 15 characters and the NUL; split_field refuses longer names before it copies.
    char        tag[16];
    size_t      tag_len;
    uint32_t    tag_num;   // the name as a hex number, when tag_hex
    bool        tag_hex;   // the name is 1 to 8 hex digits
    bool        tag_exact; // and reads as exactly one BER tag (not 0)
    char        type;
    // Points into the field's own text, so it is valid as long as the text handed to split_field
    // is.
    const char *data;
    size_t      data_len;
};

// Reads the tag name as a hex number (at most 8 digits) and whether it is
// exactly one BER tag, whole bytes, not 0: what the TLV set's tag checks
// find in it.
void read_name(field *f)
{
    // All three are reset before the early returns below, so a refused name leaves no number from
    // an earlier field.
    f->tag_hex   = false;
    f->tag_exact = false;
    f->tag_num   = 0;
    const size_t len = f->tag_len;
    // Eight digits fill the 32 bits of n; a ninth would push the first one out.
    if (len == 0 || len > 8)
        return;
    uint32_t n = 0;
    for (size_t i = 0; i < len; i++) {
        const char c = f->tag[i];
        if (!zorvane::tlv::ishex(c))
            return;
        // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f', which gives 15.
        const unsigned v = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        n                = n << 4 | v;
    }
    // Set before the BER test because the terminal's own tags need just the number. "1003" reads
    // as 0x1003, yet its first byte 0x10 announces no second one, so it is hex but not exact.
    f->tag_hex = true;
    f->tag_num = n;
    if (len % 2 != 0 || n == 0)
        return;
    // Byte by byte: the first byte's low five bits all set announce more;
    // each later byte with its top bit set announces one more.
    const size_t nbytes = len / 2;
    // For 9F5B the first byte 0x9F has its low five bits set and announces another; 0x5B has its
    // top bit clear and ends the tag just where the name ends, so the name is exact.
    for (size_t i = 0; i < nbytes; i++) {
        const unsigned b    = (n >> (8 * (nbytes - 1 - i))) & 0xFF;
        const bool     more = i == 0 ? (b & 0x1F) == 0x1F : (b & 0x80) != 0;
        if (more != (i + 1 < nbytes))
            return;
    }
    f->tag_exact = true;
}

// "prefix tag : length : type data"; the error texts name what was missing.
// f is one field of len characters, ended by a NUL.
QX_result_t split_field(QX_dev_t *dev, const char *f, size_t len, field *out, char *err, size_t err_len)
{
    // The caller's error text is left as it was here; the other failures below word their own.
    // tags_to_tlv skips empty fields before it calls.
    if (len == 0) {
        QX_dev_log(dev, QX_LOG_ERROR, "RBA TLV parse error: Could not read tag type prefix");
        return QX_RESULT_DEVICE_ERROR;
    }
    out->prefix      = f[0];
    const char *name = f + 1;
    const char *end  = f + len;
    const char *c1   = name;
    while (c1 < end && *c1 != ':')
        c1++;
    const size_t nl = static_cast<size_t>(c1 - name);
    // The limit of 15 leaves room for the NUL in out->tag.
    if (c1 == end || nl == 0 || nl > 15) {
        QX_dev_log(dev, QX_LOG_ERROR, "RBA TLV parse error: Could not read tag name");
        set_err(err, err_len, "TLV parse failure: Could not read tag name");
        return QX_RESULT_DEVICE_ERROR;
    }
    for (size_t i = 0; i < nl; i++)
        out->tag[i] = name[i];
    out->tag[nl]   = '\0';
    out->tag_len   = nl;
    read_name(out);
    // The length between the two colons is stepped over, not read: the data runs to the end of the
    // field, and later colons in it belong to the data.
    const char *c2 = c1 + 1;
    while (c2 < end && *c2 != ':')
        c2++;
    // A second colon with nothing after it has no type character, so it fails like a missing
    // colon, and c2[1] below lies inside the field.
    if (c2 == end || c2 + 1 == end) {
        QX_dev_log(dev, QX_LOG_ERROR, "RBA TLV parse error: Could not read tag data type prefix");
        set_err(err, err_len, "TLV parse failure: Could not read tag prefix");
        return QX_RESULT_DEVICE_ERROR;
    }
    out->type     = c2[1];
    out->data     = c2 + 2;
    out->data_len = static_cast<size_t>(end - out->data);
    // Empty data is an error, which lets the later code read data[0] of any field that got
    // through.
    if (out->data_len == 0) {
        QX_dev_log(dev, QX_LOG_ERROR, "RBA TLV parse error: Could not read tag data");
        set_err(err, err_len, "TLV parse failure: Could not read tag data");
        return QX_RESULT_DEVICE_ERROR;
    }
    return QX_RESULT_SUCCESS;
}

// Whether the TLV set would take a hex value under a known tag: the checks
// of zorvane::tlv::check_binary for the common case, read off the known
// lengths. True only when that check would pass; false sends the field to
// the full check, which also words the reason.
bool quick_binary_ok(const field &f, const M_tlv_tag_info *info, const char *val, size_t vlen, uint32_t *tagnum)
{
    // A name that is not one whole BER tag goes to the full check, since its number alone could
    // hide leading zeros or a second tag.
    if (!f.tag_exact)
        return false;
    *tagnum = f.tag_num;
    if (vlen % 2 != 0)
        return false;
    // Gathers the answer over the whole value instead of leaving at the first bad character; the
    // refusal comes once, after the loop.
    bool hex = true;
    for (size_t i = 0; i < vlen; i++)
        hex &= zorvane::tlv::ishex(val[i]);
    if (!hex)
        return false;
    // Two hex digits make a byte and the tag table's limits are in bytes. A limit of 0 means that
    // there is none.
    const size_t bytes = vlen / 2;
    if ((info->min_len != 0 && bytes < info->min_len) || (info->max_len != 0 && bytes > info->max_len))
        return false;
    switch (info->type) {
        case M_TLV_TAG_TYPE_B:
            return true;
        case M_TLV_TAG_TYPE_N:
            for (size_t i = 0; i < vlen; i++) {
                if (val[i] < '0' || val[i] > '9')
                    return false;
            }
            // Longer numeric values are left to the full check.
            return vlen < 512;
        case M_TLV_TAG_TYPE_AMOUNT:
            // Digits that fit 64 bits: at most 19 of them always do.
            if (vlen == 0 || vlen > 19)
                return false;
            for (size_t i = 0; i < vlen; i++) {
                if (val[i] < '0' || val[i] > '9')
                    return false;
            }
            return true;
        case M_TLV_TAG_TYPE_BINAMOUNT:
            // Sixteen hex digits are eight bytes, the most that a 64-bit amount holds.
            return vlen != 0 && vlen <= 16;
        // Types without a shortcut are not refused, just passed on to the full check.
        default:
            return false;
    }
}

// The hex of an ASCII value the TLV set would take under a known tag: the
// checks of zorvane::tlv::check_ascii for the common case. NULL sends the
// field to the full check, which also words the reason.
char *quick_ascii_hex(const field &f, const M_tlv_tag_info *info, uint32_t *tagnum)
{
    if (!f.tag_exact || (info->type != M_TLV_TAG_TYPE_AN && info->type != M_TLV_TAG_TYPE_B))
        return nullptr;
    const size_t len = f.data_len;
    // One character becomes one byte, so the length of the text is compared with the byte limits
    // directly.
    if ((info->min_len != 0 && len < info->min_len) || (info->max_len != 0 && len > info->max_len))
        return nullptr;
    if (info->type == M_TLV_TAG_TYPE_AN && len >= 512)
        return nullptr;
    // Bytes from 0x80 up fail too, whether char is signed (negative, below 0x20) or not (above
    // 0x7E).
    for (size_t i = 0; i < len; i++) {
        if (f.data[i] < 0x20 || f.data[i] > 0x7E)
            return nullptr;
    }
    static const char hx[] = "0123456789ABCDEF";
    // Two digits a character and a NUL: "en" becomes "656E". The block belongs to the caller,
    // which hands it to the entries as owned.
    auto             *out  = static_cast<char *>(M_malloc(2 * len + 1));
    for (size_t i = 0; i < len; i++) {
        const auto c   = static_cast<unsigned char>(f.data[i]);
        out[2 * i]     = hx[c >> 4];
        out[2 * i + 1] = hx[c & 0x0F];
    }
    out[2 * len] = '\0';
    *tagnum      = f.tag_num;
    return out;
}

// One checked tag of a decode, in the order read. val points into the
// decoded text or, when owned, is library memory of its own.
struct tag_entry {
    // "9F06" gives the bytes 39 46 30 36 followed by four zero bytes. Comparing two such numbers
    // compares the tag texts, and a text that is the start of another sorts before it.
    uint64_t    order; // upper-case tag text, big-endian: the dictionary's key order
    uint32_t    tag;
    uint32_t    name_len;
    char        name[16];
    const char *val;
    size_t      val_len;
    bool        owned;
};

// The BER length of n bytes as upper-case hex: its size, and the text
// written to out.
size_t len_chars(size_t n)
{
    // Must agree with put_len, since to_text sizes its block with the one and fills it with the
    // other. 5 bytes take "05", 128 take "8180" and 300 take "82012C": 2, 4 and 6 characters.
    if (n < 0x80)
        return 2;
    size_t cnt = 0;
    for (size_t v = n; v != 0; v >>= 8)
        cnt++;
    return 2 + 2 * cnt;
}

// Writes no NUL and returns the number of characters written, so that the caller can move its
// position on by it.
size_t put_len(char *out, size_t n)
{
    static const char hx[] = "0123456789ABCDEF";
    // One leading byte and up to eight length bytes, enough for a 64-bit size_t.
    unsigned char     b[9];
    size_t            k = 0;
    if (n < 0x80) {
        b[k++] = static_cast<unsigned char>(n);
    } else {
        size_t cnt = 0;
        for (size_t v = n; v != 0; v >>= 8)
            cnt++;
        b[k++] = static_cast<unsigned char>(0x80 | cnt);
        // The most significant byte goes first, as BER wants it: 300 is 0x012C and gives 0x82,
        // 0x01, 0x2C.
        for (size_t i = cnt; i > 0; i--)
            b[k++] = static_cast<unsigned char>(n >> ((i - 1) * 8));
    }
    for (size_t i = 0; i < k; i++) {
        out[2 * i]     = hx[b[i] >> 4];
        out[2 * i + 1] = hx[b[i] & 0x0F];
    }
    return 2 * k;
}

// The checked tags of one decode: a fixed array for common sizes, a heap
// block (wiped when freed) past that.
class tag_entries {
  public:
    tag_entries() = default;
    // A copy would free the owned values a second time, and its m_items could point into the other
    // object's m_fixed.
    tag_entries(const tag_entries &)            = delete;
    tag_entries &operator=(const tag_entries &) = delete;
    ~tag_entries()
    {
        // Only owned values are freed. The others point into the decoded text, which tags_to_tlv
        // has already released when this runs, so they must not be read here.
        for (size_t i = 0; i < m_count; i++) {
            if (m_items[i].owned)
                M_free(const_cast<char *>(m_items[i].val));
        }
        // The fixed array is part of the object; a block exists only once push has grown past it.
        if (m_items != m_fixed)
            M_free(m_items);
    }

    // Takes ownership of val when owned.
    void push(const char *name, uint32_t tag, const char *val, bool owned)
    {
        push(name, tag, val, M_str_len(val), owned);
    }
    void push(const char *name, uint32_t tag, const char *val, size_t val_len, bool owned)
    {
        // The 49th tag moves the list to a block of 96, and each later growth doubles it. The
        // owned pointers move along with the plain copy, so the old block is released without
        // freeing the values.
        if (m_count == m_cap) {
            const size_t cap    = m_cap * 2;
            auto        *bigger = static_cast<tag_entry *>(M_malloc(cap * sizeof(tag_entry)));
            M_mem_copy(bigger, m_items, m_count * sizeof(tag_entry));
            if (m_items != m_fixed)
                M_free(m_items);
            m_items = bigger;
            m_cap   = cap;
        }
        // A slot in a grown block holds whatever was in that memory, so each field of the entry
        // has to be set below.
        tag_entry &e = m_items[m_count++];
        e.tag        = tag;
        e.val        = val;
        e.val_len    = val_len;
        e.owned      = owned;
        // name passed the tag checks: whole bytes of hex, at most 8 digits.
        size_t i = 0;
        e.order  = 0;
        for (; name[i] != '\0' && i < 8; i++) {
            e.name[i] = name[i];
            const auto c = static_cast<unsigned char>(name[i]);
            // Lower-case letters are folded in the key alone, so "9f06" and "9F06" count as the
            // same tag while name keeps the spelling as it was read.
            e.order      = e.order << 8 | (c >= 'a' && c <= 'z' ? c - 0x20u : c);
        }
        e.name[i]  = '\0';
        e.name_len = static_cast<uint32_t>(i);
        // Left-aligns short names so that text order holds: "95" must come before "9F06". A name
        // must not be empty, as that would shift by the full 64 bits, which C++ leaves undefined.
        e.order <<= 8 * (8 - i);
    }

    // A linear search by tag number, whatever the case of the name; used to keep a terminal status
    // value from adding a 9F5B when one was read before.
    bool has(uint32_t tag) const
    {
        for (size_t i = 0; i < m_count; i++) {
            if (m_items[i].tag == tag)
                return true;
        }
        return false;
    }

    // The same set as a TLV dictionary filled in reading order.
    M_hash_dict_t *to_dict() const
    {
        // Reading order matters for a repeated tag: the later value is inserted last and so agrees
        // with the choice to_text makes. The values are read as NUL-terminated text, so this must
        // run while the decoded text still exists.
        M_hash_dict_t *d = M_tlv_create_empty();
        for (size_t i = 0; i < m_count; i++)
            M_hash_dict_insert(d, m_items[i].name, m_items[i].val);
        return d;
    }

    // The TLV text M_tlv_output_tlv writes for to_dict(): ascending keys,
    // the last one read of a repeated tag. NULL when empty.
    char *to_text() const
    {
        // finish() turns this NULL into an empty text for the caller.
        if (m_count == 0)
            return nullptr;
        // Sorted by key, then reading order, as (key, index) pairs: a few
        // dozen of them, so an insertion sort.
        struct ref {
            uint64_t order;
            size_t   idx;
        };
        ref  fixed[48];
        // Up to 48 pairs stay on the stack, the same number as the fixed entries, so a common
        // decode allocates just the output here.
        ref *refs = m_count <= 48 ? fixed : static_cast<ref *>(M_malloc(m_count * sizeof(ref)));
        for (size_t i = 0; i < m_count; i++) {
            const ref v{m_items[i].order, i};
            size_t    j = i;
            // The strict comparison leaves equal keys in reading order, which the "later one wins"
            // test in both loops below depends on.
            while (j > 0 && refs[j - 1].order > v.order) {
                refs[j] = refs[j - 1];
                j--;
            }
            refs[j] = v;
        }
        // The exact size first, then one block written in place.
        size_t total = 0;
        for (size_t i = 0; i < m_count; i++) {
            // Equal keys are neighbours after the sort. If 9F06 was read as entries 0 and 5, entry
            // 0 is passed over and entry 5 is counted.
            if (i + 1 < m_count && refs[i + 1].order == refs[i].order)
                continue; // a later one of the same tag wins
            const tag_entry &e = m_items[refs[i].idx];
            // Tag 95 with ten hex digits counts 2 for the name, 2 for the length "05" and 10 for
            // the value, 14 in all.
            total += e.name_len + len_chars(e.val_len / 2) + e.val_len;
        }
        char  *out = static_cast<char *>(M_malloc(total + 1));
        size_t o   = 0;
        // Has to skip the same entries as the sizing loop above, or the text would no longer fit
        // the block exactly.
        for (size_t i = 0; i < m_count; i++) {
            if (i + 1 < m_count && refs[i + 1].order == refs[i].order)
                continue;
            const tag_entry &e = m_items[refs[i].idx];
            // The key text upper-cased, as the dictionary's output writes it.
            for (size_t k = 0; k < e.name_len; k++)
                out[o++] = static_cast<char>(e.order >> (8 * (7 - k)));
            o += put_len(out + o, e.val_len / 2);
            M_mem_copy(out + o, e.val, e.val_len);
            o += e.val_len;
        }
        out[o] = '\0';
        if (refs != fixed)
            M_free(refs);
        return out;
    }

  private:
    tag_entry  m_fixed[48];
    // Points at m_fixed until the first growth; comparing the two tells whether there is a block
    // to free.
    tag_entry *m_items = m_fixed;
    size_t     m_count = 0;
    size_t     m_cap   = 48;
};

} // namespace

// Join of masked tracks and the encrypted block; NULL when both tracks are
// empty or the block is.
char *join_masked(const char *t1, const char *t2, const char *enc)
{
    // One empty track is fine: tracks "A" and "B" with block "C" give "AB|C", and without the
    // first track "B|C". The caller frees the result.
    if ((M_str_isempty(t1) && M_str_isempty(t2)) || M_str_isempty(enc))
        return nullptr;
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, t1);
    M_buf_add_str(b, t2);
    M_buf_add_byte(b, '|');
    M_buf_add_str(b, enc);
    return M_buf_finish_str(b, nullptr);
}

// Splits an encrypted block by the device's encryption type and puts e_trackdata and e_id into the
// result dictionary. Both are put together or not at all, though cardholdername may have been put
// before a later failure. dev must not be null; the exported wrappers check it.
bool parse_enc(QX_dev_t *dev, variant v, const char *block, const char *t1, const char *t2, char *err, size_t err_len)
{
    auto *priv = static_cast<QX_dev_rba_t *>(dev->driver_data);
    int   enc  = priv != nullptr ? priv->enc_type : 0;
    // The UPP's On-Guard SDE blocks have the TDES DUKPT layout.
    if (v == variant::upp && enc == 6)
        enc = 5;
    // A device without driver data counts as type 0 and gets this message as well.
    if (enc == 0 || enc == 1) {
        set_err(err, err_len, "Failed to parse data: Unsupported encryption type");
        return false;
    }
    // Type 4 is refused here because tags_parse_enc sends it to the On-Guard parser; type 6 passes
    // only for the UPP, as 5.
    if (block == nullptr || (enc != 2 && enc != 3 && enc != 5)) {
        set_err(err, err_len, "Failed to parse data: Encrypted parse failure");
        return false;
    }
    // Track and key texts are card data: kept in library memory (wiped when
    // freed), never in std::string.
    char       *track1  = M_strdup(t1 != nullptr ? t1 : "");
    // Copies, because drop() empties a track in place and the caller's texts are const.
    char       *track2  = M_strdup(t2 != nullptr ? t2 : "");
    // Borrowed: it points into first or into block and is not freed. The joined text must
    // therefore be built before release() runs.
    const char *e_track = "";
    char       *e_id    = nullptr;
    const char *colon   = std::strchr(block, ':');
    // The part before the first colon, or the whole block when there is none.
    char       *first   = M_strdup_max(block, colon != nullptr ? static_cast<size_t>(colon - block) : M_str_len(block));
    const char *rest    = colon;
    // Each way out below this point has to call it once.
    auto        release = [&] {
        M_free(track1);
        M_free(track2);
        M_free(first);
        M_free(e_id);
    };
    // The digit tells which track is kept: '1' empties track 2 and '2' empties track 1. Any other
    // digit keeps both.
    auto drop = [&](char digit) {
        if (digit == '1') {
            track2[0] = '\0';
        } else if (digit == '2') {
            // The name stands between the first two '^' of track 1 and would be lost with the
            // track, so it is saved first. "B1^NAME^99" gives "NAME"; an empty name is not
            // reported.
            const char *a = std::strchr(track1, '^');
            const char *b = a != nullptr ? std::strchr(a + 1, '^') : nullptr;
            if (b != nullptr && b > a + 1) {
                char *name = M_strdup_max(a + 1, static_cast<size_t>(b - a - 1));
                result_put(dev, "cardholdername", name);
                M_free(name);
            }
            track1[0] = '\0';
        }
    };
    auto prefixed = [](const char *prefix, const char *text) {
        M_buf_t *b = M_buf_create();
        M_buf_add_str(b, prefix);
        M_buf_add_str(b, text);
        return M_buf_finish_str(b, nullptr);
    };
    // The layout is "track:id". There is no track digit, so both masked tracks stay; without a
    // colon e_id stays NULL and the check further down refuses the block.
    if (enc == 2) {
        e_track = first;
        if (rest != nullptr)
            e_id = prefixed("Lumifrayte|", rest + 1);
    } else if (enc == 3) {
        // The layout is "track:digit", one separator and the id. When the colon ends the block,
        // rest[1] is the NUL, which is no digit, so nothing past the end is read.
        if (rest == nullptr || !M_chr_isdigit(rest[1])) {
            release();
            set_err(err, err_len, "Failed to parse data: Encrypted parse failure");
            return false;
        }
        drop(rest[1]);
        e_track = first;
        // With "ABC:1:KEY" rest[2] is the second colon and the id is "KEY". The test keeps rest +
        // 3 within the text.
        if (rest[2] != '\0')
            e_id = prefixed("TransArmor|", rest + 3);
    } else {
        // Here the id comes first and the track last: "KEY:2:x:ABC" gives the id "KEY", the digit
        // '2' and the track "ABC".
        e_id = prefixed("Lumifrayte|", first);
        if (rest == nullptr || !M_chr_isdigit(rest[1])) {
            release();
            set_err(err, err_len, "Failed to parse data: Encrypted parse failure");
            return false;
        }
        drop(rest[1]);
        // The search starts at the colon after the digit and then takes the next one. If either is
        // absent the track is empty, and join_masked refuses it below.
        const char *p = std::strchr(rest + 2, ':');
        p             = p != nullptr ? std::strchr(p + 1, ':') : nullptr;
        e_track       = p != nullptr ? p + 1 : "";
    }
    // Also NULL when the digit emptied the only track there was, as with '1' and no track 1.
    char *joined = join_masked(track1, track2, e_track);
    if (joined == nullptr) {
        release();
        set_err(err, err_len, "Missing e_trackdata as part of encrypted data");
        return false;
    }
    if (M_str_isempty(e_id)) {
        M_free(joined);
        release();
        set_err(err, err_len, "Missing e_id as part of encrypted data");
        return false;
    }
    // Stored after both checks, so that a failed parse leaves no half pair in the dictionary.
    result_put(dev, "e_trackdata", joined);
    result_put(dev, "e_id", e_id);
    M_free(joined);
    release();
    return true;
}

// Finds the two masked tracks and the encrypted block in the tag list and hands them to the parser
// for the device's encryption type. With type 0 or 1, or when no such fields are present, it
// succeeds without doing anything. dev must not be null.
QX_result_t tags_parse_enc(QX_dev_t *dev, variant v, const char *data, char *err, size_t err_len)
{
    auto *priv = static_cast<QX_dev_rba_t *>(dev->driver_data);
    if (priv == nullptr || priv->enc_type <= 1)
        return QX_RESULT_SUCCESS;
    size_t num    = 0;
    // Splits into separate texts, so data stays whole; tags_to_tlv goes on to cut the same text
    // itself.
    char **fields = M_str_explode_str(FS, data, &num);
    char  *t1 = nullptr, *t2 = nullptr, *block = nullptr;
    for (size_t i = 0; i < num; i++) {
        const char *f = fields[i];
        // A prefix and four name characters are the least that the comparisons below need.
        if (M_str_len(f) < 5)
            continue;
        // Both terminals send these as 'D' fields; 'T' is accepted for the RBA alone.
        bool tagged = (f[0] == 'D' || f[0] == 'd') || (v == variant::rba && (f[0] == 'T' || f[0] == 't'));
        if (!tagged)
            continue;
        char **slot = nullptr;
        if (M_str_caseeq_max(f + 1, "FF1E", 4))
            slot = &t1;
        else if (M_str_caseeq_max(f + 1, "FF1F", 4))
            slot = &t2;
        else if (M_str_caseeq_max(f + 1, "FF21", 4))
            slot = &block;
        if (slot == nullptr)
            continue;
        // Goes to the second colon, as split_field does: the type character follows it and the
        // data come after that. A missing type character skips the field, which keeps c + 2 inside
        // the text.
        const char *c = std::strchr(f, ':');
        c             = c != nullptr ? std::strchr(c + 1, ':') : nullptr;
        if (c == nullptr || c[1] == '\0')
            continue;
        // A repeated field replaces the earlier text, which has to be freed first.
        M_free(*slot);
        *slot = M_strdup(c + 2);
    }
    M_str_explode_free(fields, num);
    bool ok = true;
    if (priv->enc_type == 4 && (block != nullptr || t2 != nullptr)) {
        // On-Guard: the FF1F field holds the card image (masked with its
        // encrypted block, or clear); the chip data carry the clear track.
        ok = QX_dev_rba_parse_enc_onguard(dev, t2, true, err, err_len);
        // Removed whether or not the On-Guard parse succeeded.
        if (dev->result_dict != nullptr)
            M_hash_dict_remove(dev->result_dict, "trackdata");
    } else if (block != nullptr) {
        // Masked tracks without an encrypted block are ignored, and ok stays true.
        ok = parse_enc(dev, v, block, t1, t2, err, err_len);
    }
    M_free(t1);
    M_free(t2);
    M_free(block);
    if (!ok) {
        QX_dev_log(dev, QX_LOG_ERROR, "%s", err != nullptr ? err : "");
        return QX_RESULT_DEVICE_ERROR;
    }
    return QX_RESULT_SUCCESS;
}

namespace {

// Hands out the decode's TLV text (empty when none), CVM flags and result.
QX_result_t finish(char **tlv_text, char *out, uint32_t *cvm_out, uint32_t cvm, QX_result_t pending,
                   const char *status, char *err, size_t err_len)
{
    // Takes over out: it goes to the caller, who must free it, or is freed here when no text was
    // asked for. The text and the flags are handed out even when the result below is a failure.
    if (tlv_text != nullptr)
        *tlv_text = out != nullptr ? out : M_strdup("");
    else
        M_free(out);
    if (cvm_out != nullptr)
        *cvm_out = cvm;
    if (pending != QX_RESULT_SUCCESS) {
        // Passed through "%s" because status can hold data from the terminal, which must not be
        // read as a format.
        set_err(err, err_len, "%s", status);
        return pending;
    }
    // Clears the failure text that tags_to_tlv put there at its start.
    if (err != nullptr && err_len != 0)
        err[0] = '\0';
    return QX_RESULT_SUCCESS;
}

} // namespace

// Runs in three steps: the encrypted fields, then one pass over all fields that fills the entries,
// the CVM flags and the pending result, then the output. Malformed fields end the decode, while
// tags that fail their check are logged and left out. Values put into the result dictionary and
// language changes made before a failure stay.
QX_result_t tags_to_tlv(QX_dev_t *dev, variant v, M_parser_t *data, char **tlv_text, uint32_t *cvm_out,
                        bool cless_post, char *err, size_t err_len)
{
    uint32_t cvm = 0;
    // Outputs get defined values before any return, so a caller sees 0 and NULL after an early
    // failure.
    if (cvm_out != nullptr)
        *cvm_out = 0;
    if (tlv_text != nullptr)
        *tlv_text = nullptr;
    // The default wording for failures that set no text of their own; finish() clears it on
    // success.
    if (err != nullptr && err_len != 0)
        M_str_cpy(err, err_len, "TLV parse failure");
    if (dev == nullptr || data == nullptr || dev->driver_data == nullptr)
        return QX_RESULT_DEVICE_ERROR;
    // A private copy, because the loop below writes NULs into it. The parser is only peeked at and
    // keeps its position.
    char       *text = M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(data)), M_parser_len(data));
    // Has to run before the loop, which overwrites the separators that this call splits on.
    QX_result_t r    = tags_parse_enc(dev, v, text, err, err_len);
    if (r != QX_RESULT_SUCCESS) {
        M_free(text);
        return r;
    }

    // The fields are cut in place: their texts stay in this one copy, which
    // the checked entries point into until the output is written.
    bool any = false;
    // Text that is empty or made of nothing but separators counts as no data.
    for (const char *c = text; c != nullptr && *c != '\0' && !any; c++)
        any = static_cast<unsigned char>(*c) != FS;
    if (!any) {
        M_free(text);
        set_err(err, err_len, "TLV parse failure: No data");
        QX_dev_log(dev, QX_LOG_ERROR, "%s: No data", "TLV parse failure");
        return QX_RESULT_DEVICE_ERROR;
    }
    tag_entries    entries;
    QX_result_t    pending     = QX_RESULT_SUCCESS;
    bool           quick_chip  = store_flag(dev, QX_RBA_PARAM_QUICK_CHIP);
    char           status[256];
    status[0] = '\0';
    r                          = QX_RESULT_SUCCESS;
    // Measured before the first cut; afterwards the text would seem to end at the first field.
    char *const text_end = text + M_str_len(text);
    for (char *piece = text; piece != nullptr && r == QX_RESULT_SUCCESS;) {
        char *cur = piece;
        // Finds the field's end and moves piece on before anything is decoded, so each continue
        // below goes to the next field. After the last one piece is NULL and the loop ends.
        auto *fe  = static_cast<char *>(std::memchr(piece, FS, static_cast<size_t>(text_end - piece)));
        if (fe == nullptr)
            fe = text_end;
        if (fe != text_end) {
            *fe   = '\0';
            piece = fe + 1;
        } else {
            piece = nullptr;
        }
        const size_t cur_len = static_cast<size_t>(fe - cur);
        // Two separators in a row, or one at either end, are no error.
        if (cur_len == 0)
            continue;
        field f{};
        // A field that cannot be split ends the decode, and the tags read up to then are dropped
        // with the entries.
        r = split_field(dev, cur, cur_len, &f, err, err_len);
        if (r != QX_RESULT_SUCCESS)
            break;
        if (f.prefix == 'D') {
            uint64_t n = f.tag_num;
            // Names that are not 1 to 8 hex digits get a second try with the library's parser;
            // when that fails too, the field is skipped.
            if (!f.tag_hex && M_str_to_uint64_ex(f.tag, f.tag_len, 16, &n, nullptr) != M_STR_INT_SUCCESS)
                continue;
            switch (n) {
                case 0x0F11:
                    // An earlier 9F5B keeps its place. The value is checked like a normal tag but
                    // dropped without a log line if it fails, and it stays in the decoded text, so
                    // it is pushed as not owned.
                    if (!entries.has(0x9F5B)) {
                        uint32_t tn = 0;
                        if (zorvane::tlv::check_binary("9F5B", f.data, &tn, nullptr, 0))
                            entries.push("9F5B", tn, f.data, false);
                    }
                    break;
                case 0x1000:
                    result_put(dev, "accounttype", f.data[0] == '1' ? "savings" : "checking");
                    break;
                case 0x1002:
                case 0x101B:
                case 0x101C:
                case 0x101D:
                    // "0" sets nothing and any other value sets the tag's bit: 2 for 1002, 1 for
                    // 101B, 4 for 101C and 8 for 101D. The contactless step below derives 9F34
                    // from these bits.
                    if (!M_str_eq(f.data, "0"))
                        cvm |= n == 0x1002 ? 2u : n == 0x101B ? 1u : n == 0x101C ? 4u : 8u;
                    break;
                case 0x101E:
                    if (M_str_eq(f.data, "1"))
                        cvm |= 0x20;
                    else if (M_str_eq(f.data, "2"))
                        cvm |= 0x40;
                    else if (M_str_eq(f.data, "3"))
                        cvm |= 0x80;
                    break;
                case 0x1003: {
                    // With the quick chip setting on, this status has no say in the result.
                    if (quick_chip)
                        break;
                    const status_row *hit = nullptr;
                    for (const auto &row : k_d1003) {
                        if (row.word[0] == f.data[0])
                            hit = &row;
                    }
                    // An unlisted letter counts as a general failure, and its status text shows
                    // the letter.
                    QX_result_t res = hit != nullptr ? hit->result : QX_RESULT_GENERICFAIL;
                    if (hit != nullptr)
                        M_str_cpy(status, sizeof(status), hit->text);
                    else
                        M_snprintf(status, sizeof(status), "UNKNOWN: D1003 '%c'", f.data[0]);
                    // A success does not clear a failure left by an earlier field; a later failure
                    // replaces it.
                    if (res != QX_RESULT_SUCCESS)
                        pending = res;
                    break;
                }
                case 0x100E:
                    // "0": the cardholder chose no language (UPP); nothing to change.
                    if (v == variant::upp && M_str_eq(f.data, "0"))
                        break;
                    set_language(dev, f.data);
                    break;
                case 0x1010: {
                    const status_row *hit = nullptr;
                    for (const auto &row : k_d1010) {
                        // The whole word has to match here, in any case, so CDIV and CDIVN are
                        // told apart.
                        if (M_str_caseeq(row.word, f.data))
                            hit = &row;
                    }
                    QX_result_t res = QX_RESULT_GENERICFAIL;
                    if (hit != nullptr) {
                        M_str_cpy(status, sizeof(status), hit->text);
                        res = hit->result;
                        if (res == QX_RESULT_NONE) {
                            // Read from the dictionary at this moment, so "rfid" must have been
                            // put there before the decode starts.
                            const char *rfid = dev->result_dict != nullptr
                                                   ? M_hash_dict_get_direct(dev->result_dict, "rfid")
                                                   : nullptr;
                            res = M_str_istrue(rfid) ? QX_RESULT_FAILURE_CLESS : QX_RESULT_FAILURE_ICC;
                        }
                    } else {
                        M_snprintf(status, sizeof(status), "UNKNOWN: D1010 '%s'", f.data);
                    }
                    // No row of this table is a success, so a D1010 field makes the decode end in
                    // a failure, although the tags are still handed out.
                    if (res != QX_RESULT_SUCCESS)
                        pending = res;
                    break;
                }
                default:
                    break;
            }
            continue;
        }
        if (f.prefix != 'T')
            continue;
        // Tags that the library does not know are skipped without a log line.
        const M_tlv_tag_info *info = f.tag_hex ? M_tlv_tag_lookup(f.tag_num) : nullptr;
        if (info == nullptr || info->name == nullptr)
            continue; // not in the EMV tag dictionary
        char reason[128];
        reason[0] = '\0';
        bool ok          = true;
        if (f.type == 'h') {
            const char *val  = f.data;
            size_t      vlen = f.data_len;
            // For the AID, anything before the first 'A' is cut off: "07A0000000041010" becomes
            // "A0000000041010". A value with no 'A' is kept whole. The length test rules out a
            // name such as "009F06", which reads as the same number.
            if (f.tag_len == 4 && f.tag_num == 0x9F06) {
                for (size_t i = 0; i < vlen; i++) {
                    if (val[i] == 'A' || val[i] == 'a') {
                        val += i;
                        vlen -= i;
                        break;
                    }
                }
            }
            uint32_t tn = 0;
            // The shortcut can only accept. Whatever it turns down is decided by the full check,
            // which also fills in reason for the log.
            if (!quick_binary_ok(f, info, val, vlen, &tn))
                ok = zorvane::tlv::check_binary(f.tag, val, &tn, reason, sizeof(reason));
            if (ok)
                entries.push(f.tag, tn, val, vlen, false);
        } else if (f.type == 'a') {
            uint32_t tn  = 0;
            char    *hex = quick_ascii_hex(f, info, &tn);
            if (hex == nullptr)
                hex = zorvane::tlv::check_ascii(f.tag, f.data, &tn, reason, sizeof(reason));
            ok = hex != nullptr;
            // The hex has two digits for each data character, so its length is known without
            // measuring. The entries free it later.
            if (ok)
                entries.push(f.tag, tn, hex, 2 * f.data_len, true);
            // Does not depend on ok: the language is set even when the tag itself was refused.
            if (v == variant::upp && M_str_caseeq(f.tag, "5F2D"))
                set_language(dev, f.data);
        } else {
            QX_dev_log(dev, QX_LOG_ERROR, "Unknown tag data type '%c'", f.type);
            continue;
        }
        // A refused tag is left out of the output and the decode goes on; r is not changed.
        if (!ok)
            QX_dev_log(dev, QX_LOG_ERROR, "Failed to parse TLV tag ('%s'): %s", f.tag, reason);
    }
    if (r != QX_RESULT_SUCCESS) {
        M_free(text);
        return r;
    }

    // The dictionary is built only when the contactless additions, the quick
    // chip removal or the log's dump need it; its output is the same text.
    const bool     cless = cless_post && store_flag(dev, QX_RBA_PARAM_CLESS);
    M_hash_dict_t *tlv   = nullptr;
    char          *out   = nullptr;
    // The short way: nothing will change the tags or log them, so the text is written straight
    // from the entries. It must be built before text is freed, as the entries point into it.
    if (!cless && !quick_chip && !zorvane::qx::log_has_output(dev)) {
        out = entries.to_text();
        M_free(text);
        return finish(tlv_text, out, cvm_out, cvm, pending, status, err, err_len);
    }
    // The same order applies here: the dictionary is filled while the values in text still exist.
    tlv = entries.to_dict();
    M_free(text);

    if (cless) {
        // Comes before the 9F34 step, which has to see the flags as corrected here.
        if ((cvm & 1u) != 0) {
            const char *tvr    = M_tlv_tag_get_data_raw(tlv, "95");
            const char *pin99  = M_tlv_tag_get_data_raw(tlv, "99");
            // A missing or empty tag 99 is enough to count as a bypass.
            bool        bypass = M_str_isempty(pin99);
            if (!bypass && tvr != nullptr && M_str_len(tvr) == 10) {
                uint64_t b3 = 0;
                // Ten hex digits are five bytes, and offset 4 is the third of them: "0000080000"
                // gives 0x08, the EMV bit for a PIN that was asked for but not entered.
                if (M_str_to_uint64_ex(tvr + 4, 2, 16, &b3, nullptr) == M_STR_INT_SUCCESS && (b3 & 0x08) != 0)
                    bypass = true;
            }
            if (bypass) {
                cvm &= ~1u;
                // Flags of 1 alone become 4, so a 9F34 calculated below is "1F0302"; flags of 3
                // become 2 and give "1E0300".
                if (cvm == 0)
                    cvm |= 4u;
                result_put(dev, "pinbypass", "yes");
                uint64_t t = 0;
                // A TVR with any bit set is replaced by zeros. tvr was fetched before the insert
                // and is not read after it.
                if (tvr != nullptr && M_str_to_uint64_ex(tvr, M_str_len(tvr), 16, &t, nullptr) == M_STR_INT_SUCCESS &&
                    t != 0)
                    M_tlv_tag_insert_binary(tlv, "95", "0000000000", nullptr, 0);
            }
        }
        if (M_tlv_tag_get_data_raw(tlv, "9F34") == nullptr) {
            QX_dev_log(dev, QX_LOG_DETAIL, "Calculating 9F34 for contactless");
            // Bit 4 goes before 2, and 2 before 1, when several are set. Flags of 1 alone give
            // 0x02 and the text "020300".
            unsigned m = (cvm & 4u) != 0 ? 0x1F : (cvm & 2u) != 0 ? 0x1E : (cvm & 1u) != 0 ? 0x02 : 0;
            if ((cvm & 8u) != 0)
                m |= 0x04;
            // Chosen while m still shows whether any method was found, before 0 is turned into
            // 0x3F. No flags give "3F0000", and 8 alone gives "040300".
            const char *cond = m == 0 ? "00" : "03";
            if (m == 0)
                m = 0x3F;
            // Six digits and a NUL fit.
            char cvr[8];
            M_snprintf(cvr, sizeof(cvr), "%02X%s%s", m, cond, m == 0x1F ? "02" : "00");
            M_tlv_tag_insert_binary(tlv, "9F34", cvr, nullptr, 0);
        }
        if (M_tlv_tag_get_data_raw(tlv, "9F53") == nullptr) {
            // Mastercard contactless: the terminal's transaction category.
            const char *aid = M_tlv_tag_get_data_raw(tlv, "4F");
            if (aid == nullptr)
                aid = M_tlv_tag_get_data_raw(tlv, "84");
            if (aid != nullptr && M_str_caseeq_start(aid, "A000000004"))
                M_tlv_tag_insert_ascii(tlv, "9F53", QX_icc_gen_9F53(dev, nullptr, 0), nullptr, 0);
        }
    }
    // This removal is one reason for taking the dictionary route, since the entries have no way to
    // drop a tag.
    if (quick_chip)
        M_tlv_tag_remove(tlv, "8A");
    // Logged after all changes, so the dump shows the tags as they are handed out.
    QX_dev_log_tlv(dev, QX_LOG_DETAIL, tlv);
    // An empty dictionary gives NULL, as to_text does, so both routes hand the caller an empty
    // text.
    out = M_hash_dict_num_keys(tlv) != 0 ? M_tlv_output_tlv(nullptr, tlv, nullptr, 0) : nullptr;
    M_hash_dict_destroy(tlv);
    return finish(tlv_text, out, cvm_out, cvm, pending, status, err, err_len);
}

} // namespace zorvane::rba

using namespace zorvane::rba;

extern "C" {

QX_result_t QX_dev_rba_tags_to_tlv(QX_dev_t *dev, M_parser_t *data, char **tlv_text, uint32_t *cvm_flags,
                                   bool cless_post, char *err, size_t err_len)
{
    return tags_to_tlv(dev, variant::rba, data, tlv_text, cvm_flags, cless_post, err, err_len);
}
QX_result_t QX_dev_rba_tags_parse_enc(QX_dev_t *dev, M_parser_t *data, char *err, size_t err_len)
{
    // Checked here because tags_parse_enc reads dev without a test of its own.
    if (dev == nullptr || data == nullptr)
        return QX_RESULT_DEVICE_ERROR;
    // Decodes a copy and consumes nothing, so the same parser can be given to
    // QX_dev_rba_tags_to_tlv afterwards.
    char       *text = M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(data)), M_parser_len(data));
    QX_result_t r    = tags_parse_enc(dev, variant::rba, text, err, err_len);
    M_free(text);
    return r;
}
// The caller frees the returned text.
char *QX_dev_rba_join_masked(const char *t1, const char *t2, const char *enc) { return join_masked(t1, t2, enc); }
bool  QX_dev_rba_parse_enc(QX_dev_t *dev, const char *block, const char *t1, const char *t2, char *err, size_t n)
{
    // A null device gives false without an error text, since err is written only inside parse_enc.
    return dev != nullptr && parse_enc(dev, variant::rba, block, t1, t2, err, n);
}
bool QX_dev_upp_parse_enc(QX_dev_t *dev, const char *block, const char *t1, const char *t2, char *err, size_t n)
{
    // The UPP variant matters for encryption type 6, which is handled as type 5 there and refused
    // for the RBA.
    return dev != nullptr && parse_enc(dev, variant::upp, block, t1, t2, err, n);
}

} // extern "C"
