// ID TECH EMV configuration records: the TLV writer and reader of NGA
// messages, the major terminal configuration chosen by the LOA id, the
// cardholder-verification check, the terminal, AID and CA key records and
// the load identifier read back from the reader's terminal data.
//
// Every value goes into a record only when it is hex that fits its tag: a
// record is never sent short of a tag.
#include "devices/drivers/idtech/qx_idtech.h"

#include <quarnix/base.h>
#include <zorvane/qx_load.h>

namespace {

// Counts hex digits, not bytes. With the even-length rule the largest value is 131070 digits, or
// 65535 bytes, which is the most that the two length bytes after "82" can express.
constexpr size_t k_max_value_digits = 131071;

// Byte and bit of each of the 40 terminal configuration flags.
struct flag_pos {
    // Index into the 8-byte configuration; the table below uses bytes 0 to 6, so no flag reaches
    // byte 7.
    unsigned char byte;
    unsigned char bit;
};

// Flag n of the configuration sits at index n - 1, so flag 5 is index 4, which is byte 1, bit
// 0x80. The writer and the reader of the configuration both go through this table, so a changed
// entry moves the flag in both directions at once. Each bit set in the major_config() strings has
// an entry here, so decoding one of them and encoding it again gives the same 16 digits.
constexpr flag_pos k_flags[40] = {
    {0, 0x80}, {0, 0x40}, {0, 0x20}, {0, 0x10},                                         // 1-4
    {1, 0x80}, {1, 0x40}, {1, 0x20}, {1, 0x10}, {1, 0x08}, {1, 0x04},                   // 5-10
    {2, 0x40}, {2, 0x20}, {2, 0x10}, {2, 0x08}, {2, 0x04},                              // 11-15
    {3, 0x80}, {3, 0x40}, {3, 0x20}, {3, 0x10},                                         // 16-19
    {4, 0x80}, {4, 0x40}, {4, 0x20}, {4, 0x10}, {4, 0x08}, {4, 0x04}, {4, 0x02},        // 20-26
    {5, 0x80}, {5, 0x40}, {5, 0x20}, {5, 0x10}, {5, 0x08}, {5, 0x04}, {5, 0x02},        // 27-33
    {6, 0x80}, {6, 0x40}, {6, 0x20}, {6, 0x10}, {6, 0x08}, {6, 0x04}, {6, 0x02},        // 34-40
};

// Each row is the tag, its size in bytes, the load field that supplies it and the fallback text. A
// size of 0 means no limit and no padding to a fixed width. A row without a fallback is left out
// of the record when the load has no value, and the record's tag count has to drop with it.
const QX_idtech_dynamic_tag_t k_term_dynamic[] = {
    {"9F35", 1, QX_LOAD_EMV_TERMTYPE, nullptr},    {"9F33", 3, QX_LOAD_EMV_TERMCAPS, nullptr},
    {"9F40", 5, QX_LOAD_EMV_ADDLTERMCAPS, nullptr}, {"9F1A", 2, QX_LOAD_EMV_COUNTRYCODE, "0840"},
    {"5F2A", 2, QX_LOAD_EMV_CURRENCYCODE, "0840"}, {"5F36", 1, QX_LOAD_EMV_CURRENCYEXP, "02"},
    {"9F4E", 0, QX_LOAD_EMV_LOADID, nullptr},
};

// Same row layout as the terminal table, but looked up per AID. Fallbacks are written as the load
// would write them, because they pass through the same conversion: "true" becomes 01 and "0.00"
// becomes 00000000. Adding a row needs no other change as long as its value is already hex;
// anything else needs a branch in QX_idtech_write_aid().
const QX_idtech_dynamic_tag_t k_aid_tags[] = {
    {"9F09", 2, QX_LOAD_EMV_AID_VERSION, "0002"},
    {"DFEE15", 1, QX_LOAD_EMV_PARTIAL_MATCHING, "true"},
    {"9F1A", 2, QX_LOAD_EMV_COUNTRYCODE, "0840"},
    {"5F2A", 2, QX_LOAD_EMV_CURRENCYCODE, "0840"},
    {"5F36", 1, QX_LOAD_EMV_CURRENCYEXP, "02"},
    {"9F1B", 4, QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, "0.00"},
    {"DF13", 5, QX_LOAD_EMV_TAC_DEFAULT, nullptr},
    {"DF14", 5, QX_LOAD_EMV_TAC_DENY, nullptr},
    {"DF15", 5, QX_LOAD_EMV_TAC_ONLINE, nullptr},
    {"DF17", 4, QX_LOAD_EMV_THRESHOLD_VALUE_BIASED, nullptr},
    {"DF18", 1, QX_LOAD_EMV_TARGET_PERCENT_RANDOM, nullptr},
    {"DF19", 1, QX_LOAD_EMV_MAX_PERCENT_BIASED, nullptr},
    {"DF25", 0, QX_LOAD_EMV_DEFAULT_DDOL, nullptr},
    {"DF28", 0, QX_LOAD_EMV_DEFAULT_TDOL, nullptr},
};

// Gives a static string of 16 hex digits, or null for an unknown LOA character. The device type
// and the PIN pad matter for '4' alone; there, a reader other than the Spectrum Pro gets the same
// string with or without a PIN pad.
const char *major_config(char loa, int dev_type, bool pinpad)
{
    switch (loa) {
        case '1':
            return "F0DC3CF0C29E9400";
        case '2':
            return "D0DC20D0C41E1400";
        case '3':
            return "B0DC24F0C20E1400";
        case '4':
            if (dev_type == QX_IDTECH_DEV_SPECTRUM_PRO)
                return pinpad ? "D09C20F0C20E5400" : "D08C20F0C20E4400";
            return "D08C20F0C20E1400";
        case '5':
            return "D08C20D0C41E1400";
        default:
            return nullptr;
    }
}

// A null AID asks for the terminal-wide value, where the AID records pass their own AID to the
// same lookup.
const char *loa_id(QX_dev_t *dev)
{
    return QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_LOA_ID, 0);
}


// Positions in the RID, AID and key lists live in the driver store under keys picked by the
// caller, so they last from one call to the next. A position not stored yet is created as 0, which
// makes the first record the starting point without a separate setup step.
uint64_t get_index(QX_dev_t *dev, uint64_t key)
{
    uint64_t v = 0;
    if (!M_hash_multi_u64_get_uint(dev->driver_store, key, &v)) {
        v = 0;
        M_hash_multi_u64_insert_uint(dev->driver_store, key, 0);
    }
    return v;
}

void set_index(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, key, v); }

// Minor units of a decimal amount in major units; false when negative or
// too large for 4 bytes. Text that is no number counts as 0.
bool amount_to_minor(const char *text, unsigned exponent, uint64_t *out)
{
    *out = 0;
    // An unset amount succeeds as 0; a false result is kept for amounts that cannot be sent.
    if (M_str_isempty(text))
        return true;
    const char *p   = text;
    bool        neg = false;
    if (*p == '-' || *p == '+') {
        neg = *p == '-';
        p++;
    }
    const char *q      = p;
    bool        digits = false;
    uint64_t    whole  = 0;
    while (*q >= '0' && *q <= '9') {
        // Stops long digit runs before the 64-bit multiplication can wrap. The bound is ten times
        // looser than the real limit; the exact 4-byte test comes at the end.
        if (whole > 0xFFFFFFFFULL * 10)
            return false;
        whole  = whole * 10 + static_cast<uint64_t>(*q - '0');
        digits = true;
        q++;
    }
    uint64_t frac  = 0;
    unsigned fdig  = 0;
    bool     round = false;
    if (*q == '.') {
        q++;
        while (*q >= '0' && *q <= '9') {
            // Digits up to the exponent are kept, the next one alone decides the rounding and
            // later ones are skipped. With exponent 2, "12.345" gives whole 12, frac 34 and a
            // round-up from the 5, so 1200 + 34 + 1 = 1235.
            if (fdig < exponent) {
                frac = frac * 10 + static_cast<uint64_t>(*q - '0');
                fdig++;
            } else if (fdig == exponent) {
                round = *q >= '5';
                fdig++;
            }
            digits = true;
            q++;
        }
    }
    if (!digits || *q != '\0')
        return true; // no number: 0
    unsigned used = fdig > exponent ? exponent : fdig;
    // Scales a short fraction up to the full exponent: "1.5" with exponent 2 has frac 5 after one
    // digit, which becomes 50 and gives 150 in total.
    for (unsigned i = used; i < exponent; i++)
        frac *= 10;
    uint64_t scale = 1;
    for (unsigned i = 0; i < exponent; i++) {
        scale *= 10;
        if (scale > 0xFFFFFFFFULL * 10)
            return false;
    }
    // Dividing first keeps whole * scale at no more than ten times the 4-byte limit, so the
    // product below cannot overflow 64 bits.
    if (whole != 0 && whole > (0xFFFFFFFFULL * 10) / scale)
        return false;
    uint64_t minor = whole * scale + frac + (round ? 1 : 0);
    // "-0.00" passes as 0; a sign is refused only when the rounded amount is not zero.
    if (neg && minor != 0)
        return false;
    if (minor > 0xFFFFFFFFULL)
        return false;
    *out = minor;
    return true;
}

// Upper-case hex digits of n bytes (no terminator).
inline void hex_upper(const unsigned char *in, size_t n, char *out)
{
    static const char k_digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        out[2 * i]     = k_digits[in[i] >> 4];
        out[2 * i + 1] = k_digits[in[i] & 0x0F];
    }
}

// One converted value waiting to be written. The value is owned by the slot and freed after the
// write loop; width is in hex digits, with 0 for no fixed width. A slot whose tag is still null
// belongs to a row that was skipped, so the arrays must start zeroed.
struct pending_tag {
    const char *tag;
    char       *value;
    size_t      width;
};

} // namespace

extern "C" {

// ---- TLV writer and reader ----

bool QX_idtech_write_tlv_hex(M_buf_t *buf, const char *tag, const char *value)
{
    // Everything is checked before the first append, so a false result leaves the buffer as it
    // was. An empty value is refused too: callers have to drop an unset tag themselves, and keep
    // it out of their count.
    size_t vlen = M_str_len(value);
    if (buf == nullptr || M_str_isempty(tag) || !M_str_ishex(tag) || M_str_len(tag) % 2 != 0 || vlen == 0 ||
        vlen % 2 != 0 || vlen > k_max_value_digits || !M_str_ishex(value))
        return false;
    size_t bytes = vlen / 2;
    M_buf_add_str_upper(buf, tag);
    // The length takes the shortest form that fits: 5 bytes give 05, 200 bytes give 81C8 and 300
    // bytes give 82012C. The last argument is the number of hex digits, so it must match the byte
    // count announced by 81 or 82.
    if (bytes > 255) {
        M_buf_add_str(buf, "82");
        M_buf_add_uinthex(buf, bytes, true, 4);
    } else if (bytes > 127) {
        M_buf_add_str(buf, "81");
        M_buf_add_uinthex(buf, bytes, true, 2);
    } else {
        M_buf_add_uinthex(buf, bytes, true, 2);
    }
    M_buf_add_str_upper(buf, value);
    return true;
}

// Pads with '0' digits on the left to the given width in hex digits, then hands the text to
// QX_idtech_write_tlv_hex() for the hex check and the write. "840" with width 4 is written as
// 0840. A value longer than the width is refused, not cut.
bool QX_idtech_write_tlv_hex_leftpad(M_buf_t *buf, const char *tag, const char *value, size_t width)
{
    size_t vlen = M_str_len(value);
    if (vlen == 0)
        return false;
    // Without a fixed width the value is only rounded up to whole bytes, so "123" becomes "0123".
    if (width == 0)
        width = vlen + (vlen % 2);
    if (vlen > width)
        return false;
    M_buf_t *padded = M_buf_create();
    M_buf_add_fill(padded, '0', width - vlen);
    M_buf_add_str(padded, value);
    char *text = M_buf_finish_str(padded, nullptr);
    bool  ok   = QX_idtech_write_tlv_hex(buf, tag, text);
    M_free(text);
    return ok;
}

// Takes one item off the front of the parser and returns it as hex text, with the value alone in
// *value when asked for; the caller frees both. Null means no data or a malformed item. The
// outputs are reset first and the parser is consumed last, so after a null there is nothing to
// free and the parser has not moved.
char *QX_idtech_read_next_tlv_strdup(M_parser_t *parser, char **value, bool *masked, bool *encrypted)
{
    if (value != nullptr)
        *value = nullptr;
    if (masked != nullptr)
        *masked = false;
    if (encrypted != nullptr)
        *encrypted = false;
    if (parser == nullptr || M_parser_len(parser) == 0)
        return nullptr;
    const unsigned char *p    = M_parser_peek(parser);
    size_t               have = M_parser_len(parser);
    size_t               pos  = 1;
    // Low five bits all set mean that the tag goes on, and each further byte with its high bit set
    // is followed by another. 9F 4E stops after 4E, while DF EE 15 needs a third byte because EE
    // has its high bit set.
    if ((p[0] & 0x1F) == 0x1F) {
        do {
            if (pos >= have)
                return nullptr; // the tag runs past the data
            pos++;
        } while ((p[pos - 1] & 0x80) != 0);
    }
    size_t tag_len = pos;
    if (pos >= have)
        return nullptr;
    unsigned char l0    = p[pos++];
    uint64_t      vlen  = l0;
    size_t        lbyte = 0;
    bool          enc = false, msk = false;
    // With the high bit set, L0 carries the encrypted (0x40) and masked (0x20) flags, and its low
    // four bits say how many length bytes follow. C1 10 is thus an encrypted value of 16 bytes.
    // Below 0x80, L0 is the length itself and carries no flags.
    if ((l0 & 0x80) != 0) {
        enc   = (l0 & 0x40) != 0;
        msk   = (l0 & 0x20) != 0;
        lbyte = l0 & 0x0F;
        // More than eight length bytes would not fit vlen. The second test keeps the loop below
        // inside the data.
        if (lbyte > 8 || have - pos < lbyte)
            return nullptr;
        vlen = 0;
        for (size_t i = 0; i < lbyte; i++)
            vlen = (vlen << 8) | p[pos + i];
        pos += lbyte;
    }
    // Has to come before the size arithmetic: once vlen is known to fit the remaining data, the
    // cast to size_t and the sums below it cannot wrap.
    if (vlen > have - pos)
        return nullptr; // a length past the data
    // The item's text: tag, L0 without the flag bits, the length bytes and
    // the value, all as hex, in one allocation (and the value in another).
    size_t vbytes = static_cast<size_t>(vlen);
    size_t ibytes = pos + vbytes;
    char  *text   = static_cast<char *>(M_malloc(2 * ibytes + 1));
    hex_upper(p, tag_len, text);
    unsigned char l0c = static_cast<unsigned char>(l0 & ~0x60);
    hex_upper(&l0c, 1, text + 2 * tag_len);
    hex_upper(p + tag_len + 1, ibytes - tag_len - 1, text + 2 * (tag_len + 1));
    text[2 * ibytes] = '\0';
    if (value != nullptr) {
        *value = static_cast<char *>(M_malloc(2 * vbytes + 1));
        // pos now counts the tag and length bytes, so the digits of the value begin at 2 * pos in
        // the item's text.
        M_mem_copy(*value, text + 2 * pos, 2 * vbytes);
        (*value)[2 * vbytes] = '\0';
    }
    if (masked != nullptr)
        *masked = msk;
    if (encrypted != nullptr)
        *encrypted = enc;
    // Left until the text is built, because p points into the parser's own data.
    M_parser_consume(parser, ibytes);
    return text;
}

// ---- terminal configuration ----

char *QX_idtech_term_config_to_hex(const QX_idtech_term_config_t *cfg)
{
    // Packs the 40 flags into 8 bytes and returns 16 hex digits that the caller frees. Any
    // non-zero flag counts as set, and the last byte stays 00 because no flag maps to it. A null
    // configuration gives null.
    if (cfg == nullptr)
        return nullptr;
    unsigned char bytes[8] = {0};
    for (size_t i = 0; i < 40; i++)
        if (cfg->flags[i] != 0)
            bytes[k_flags[i].byte] = static_cast<unsigned char>(bytes[k_flags[i].byte] | k_flags[i].bit);
    M_buf_t *buf = M_buf_create();
    M_buf_add_str_hex(buf, bytes, sizeof(bytes));
    return M_buf_finish_str(buf, nullptr);
}

// The reverse of QX_idtech_term_config_to_hex(): it picks the major configuration by the first
// character of the LOA id and spreads its bits over the flags. On success all 40 flags are
// overwritten with 0 or 1; on false cfg is left untouched.
bool QX_idtech_get_term_config_contact(QX_dev_t *dev, QX_idtech_term_config_t *cfg, bool pinpad)
{
    if (dev == nullptr || cfg == nullptr)
        return false;
    const char *loa = loa_id(dev);
    if (M_str_isempty(loa))
        return false;
    const char *hex = major_config(loa[0], dev->dev_type, pinpad);
    if (hex == nullptr)
        return false;
    unsigned char bytes[8];
    M_hex_decode(hex, 16, bytes, sizeof(bytes));
    for (size_t i = 0; i < 40; i++)
        cfg->flags[i] = (bytes[k_flags[i].byte] & k_flags[i].bit) != 0 ? 1 : 0;
    return true;
}

const char *QX_idtech_get_loa_id_hex(QX_dev_t *dev)
{
    if (dev == nullptr)
        return nullptr;
    const char *loa = loa_id(dev);
    if (M_str_isempty(loa)) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] Couldn't retrieve LOA ID for major terminal config");
        return nullptr;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "LOA ID: %s", loa);
    // The hex codes of the ASCII characters '1' to '5', so LOA "3" gives "33". The strings are
    // static and must not be freed.
    static const char *const k_hex[] = {"31", "32", "33", "34", "35"};
    if (loa[0] < '1' || loa[0] > '5') {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] couldn't validate term caps, unrecognized config type");
        return nullptr;
    }
    return k_hex[loa[0] - '1'];
}

// Compares the second byte of the terminal capabilities with what the LOA calls for: '1' needs PIN
// and signature, '2' and '5' signature alone, '3' PIN alone and '4' neither. The match must hold
// both ways, so a method that is enabled but not supported fails just like a missing one.
bool QX_idtech_validate_cvm_config(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    const char   *caps = QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_TERMCAPS, 0);
    unsigned char b[3];
    if (M_str_len(caps) != 6 || !M_str_ishex(caps) || M_hex_decode(caps, 6, b, sizeof(b)) != 3) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] couldn't validate term caps, formatting error");
        return false;
    }
    const char *loa = loa_id(dev);
    char        c   = M_str_isempty(loa) ? '\0' : loa[0];
    if (c < '1' || c > '5') {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] couldn't validate term caps, unrecognized config type");
        return false;
    }
    // Offline plaintext PIN, online PIN and offline enciphered PIN. A PIN configuration needs all
    // three: F8 passes for LOA '1' (F8 & D0 = D0, signature bit set), while B8 fails because 0x40
    // is clear. For '2' or '5', 28 passes.
    const unsigned char pin_bits = 0x80 | 0x40 | 0x10;
    bool                need_pin = c == '1' || c == '3';
    bool                need_sig = c == '1' || c == '2' || c == '5';
    unsigned char       pins     = b[1] & pin_bits;
    if (need_pin && pins != pin_bits) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL,
                            "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings");
        return false;
    }
    if (!need_pin && pins != 0) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL,
                            "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in merchant EMV settings");
        return false;
    }
    bool sig = (b[1] & 0x20) != 0;
    if (need_sig && !sig) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL,
                            "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings");
        return false;
    }
    if (!need_sig && sig) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL,
                            "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings");
        return false;
    }
    return true;
}

// ---- terminal record ----

bool QX_idtech_write_terminal(M_buf_t *buf, QX_dev_t *dev, const QX_idtech_term_config_t *cfg)
{
    if (buf == nullptr || dev == nullptr)
        return false;
    char    *cfg_hex = QX_idtech_term_config_to_hex(cfg);
    char    *serial  = nullptr;
    const char *sn   = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "serialnum") : nullptr;
    // The tag holds eight characters, sent as the hex of their ASCII codes. A longer serial keeps
    // its tail: "AB1234567890" gives "34567890", sent as 3334353637383930. Without a serial number
    // the tag is left out.
    if (!M_str_isempty(sn)) {
        size_t      len  = M_str_len(sn);
        const char *from = len > 8 ? sn + (len - 8) : sn;
        char        eight[9];
        M_mem_set(eight, '0', 8);
        eight[8] = '\0';
        M_mem_copy(eight, from, M_str_len(from));
        M_buf_t *h = M_buf_create();
        M_buf_add_str_hex(h, eight, 8);
        serial = M_buf_finish_str(h, nullptr);
    }
    QX_idtech_static_tag_t statics[] = {
        {"DFEE1E", cfg_hex}, {"DFEF4B", "100000"}, {"DFEE15", "01"}, {"DFEE16", "00"},
        {"DFEE17", "07"},    {"DFEE18", "80"},     {"9F1E", serial},
    };
    size_t count = 0;
    // The test for an empty value must stay the same as in the write loop below, or the count
    // would no longer match the tags that follow it.
    for (const auto &s : statics) {
        if (M_str_isempty(s.value))
            QX_dev_log(dev, QX_LOG_DEBUG, "[Terminal] No value set for tag <%s>", s.tag);
        else
            count++;
    }
    pending_tag dyn[sizeof(k_term_dynamic) / sizeof(k_term_dynamic[0])] = {};
    bool        ok = true;
    for (size_t i = 0; ok && i < sizeof(k_term_dynamic) / sizeof(k_term_dynamic[0]); i++) {
        const QX_idtech_dynamic_tag_t &t = k_term_dynamic[i];
        const char *v = QX_load_get_emvfield(dev->load, nullptr, t.field, 0);
        if (M_str_isempty(v))
            v = t.dflt;
        if (M_str_isempty(v)) {
            QX_dev_log(dev, QX_LOG_DEBUG, "[Terminal] No value set for tag <%s>", t.tag);
            continue;
        }
        char *val = nullptr;
        // The load id is plain text, so it is sent as the hex of its characters;
        // QX_idtech_get_loadid_from_terminal_tags() turns it back. The other fields are expected
        // to be hex already and are copied as they are.
        if (t.field == QX_LOAD_EMV_LOADID) {
            M_buf_t *h = M_buf_create();
            M_buf_add_str_hex(h, v, M_str_len(v));
            val = M_buf_finish_str(h, nullptr);
        } else {
            val = M_strdup(v);
        }
        // max_len is in bytes and val in hex digits, hence the factor 2. Shorter values are fine,
        // as they are padded when written.
        if (t.max_len != 0 && M_str_len(val) > 2 * t.max_len) {
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] Invalid value (too long) for tag <%s>: %s", t.tag,
                                val);
            M_free(val);
            ok = false;
            break;
        }
        dyn[i] = {t.tag, val, 2 * t.max_len};
        count++;
    }
    // The record grows in a buffer of its own and is appended to buf only after the last tag
    // succeeded, so a failure leaves no partial record behind in the caller's message.
    M_buf_t *rec = M_buf_create();
    if (ok)
        QX_nga_write_len_ex(rec, count, 2);
    for (size_t i = 0; ok && i < sizeof(statics) / sizeof(statics[0]); i++) {
        if (M_str_isempty(statics[i].value))
            continue;
        QX_dev_log(dev, QX_LOG_DEBUG, "[Terminal] Writing tag <%s> = %s", statics[i].tag, statics[i].value);
        if (!QX_idtech_write_tlv_hex(rec, statics[i].tag, statics[i].value)) {
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] Bad write for tag <%s>: %s", statics[i].tag,
                                statics[i].value);
            ok = false;
        }
    }
    for (size_t i = 0; ok && i < sizeof(dyn) / sizeof(dyn[0]); i++) {
        if (dyn[i].tag == nullptr)
            continue;
        QX_dev_log(dev, QX_LOG_DEBUG, "[Terminal] Writing tag <%s> = %s", dyn[i].tag, dyn[i].value);
        if (!QX_idtech_write_tlv_hex_leftpad(rec, dyn[i].tag, dyn[i].value, dyn[i].width)) {
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[Terminal] Bad write for tag <%s>: %s", dyn[i].tag,
                                dyn[i].value);
            ok = false;
        }
    }
    // Runs on failure as well: values collected before the failing tag still belong to their
    // slots.
    for (auto &d : dyn)
        M_free(d.value);
    M_free(cfg_hex);
    M_free(serial);
    if (ok)
        M_buf_add_bytes(buf, M_buf_peek(rec), M_buf_len(rec));
    M_buf_cancel(rec);
    return ok;
}

// Stores the id of the load in the device info under "loadid". A load without one stores an empty
// string, so that an id from an earlier load does not linger.
void QX_idtech_save_loadid(QX_dev_t *dev)
{
    if (dev == nullptr || dev->info == nullptr)
        return;
    const char *id = QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_LOADID, 0);
    if (id == nullptr)
        id = "";
    QX_dev_log(dev, QX_LOG_INFO, "Saving loadid from new load: %s", id);
    M_hash_dict_insert(dev->info, "loadid", id);
}

// ---- AID records ----

int QX_idtech_write_aid(M_buf_t *buf, QX_dev_t *dev, uint64_t rid_key, uint64_t aid_key)
{
    if (buf == nullptr || dev == nullptr || dev->driver_store == nullptr) {
        if (dev != nullptr)
            QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "Called write_aid() with null buffer or device");
        return 1;
    }
    uint64_t      ridx = get_index(dev, rid_key);
    uint64_t      aidx = get_index(dev, aid_key);
    M_list_str_t *rids = QX_load_get_rids(dev->load);
    if (ridx >= M_list_str_len(rids)) {
        M_list_str_destroy(rids);
        return 3;
    }
    const char *rid = M_list_str_at(rids, ridx);
    // Ten digits are the five bytes of a RID. rid comes from the list and is used again for the
    // AID lookup, so the list has to outlive both uses.
    if (M_str_len(rid) != 10 || !M_str_ishex(rid)) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[AID] Invalid RID length: %zu bytes", M_str_len(rid) / 2);
        M_list_str_destroy(rids);
        return 1;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Loading AID (%d, %d)", static_cast<int>(ridx), static_cast<int>(aidx));
    M_list_str_t *aids = QX_load_get_aids(dev->load, rid, QX_LOAD_IFACE_CONTACT);
    if (aidx >= M_list_str_len(aids)) {
        M_list_str_destroy(aids);
        M_list_str_destroy(rids);
        return 2;
    }
    // Copied because the list it comes from is destroyed next, while the AID is needed to the end.
    char *aid = M_strdup(M_list_str_at(aids, aidx));
    M_list_str_destroy(aids);
    M_list_str_destroy(rids);
    size_t alen = M_str_len(aid);
    // 10 to 32 digits, which is 5 to 16 bytes: the RID plus at most 11 more.
    if (alen < 10 || alen > 32 || alen % 2 != 0 || !M_str_ishex(aid)) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[AID] Invalid AID length: %zu bytes", alen / 2);
        M_free(aid);
        return 1;
    }
    // The exponent is needed before the loop because the floor limit and the threshold are
    // converted with it. Unset or malformed text counts as 2. The text is read as hex, so "0A" is
    // 10 and is then held to 9.
    const char   *exp_text = QX_load_get_emvfield(dev->load, aid, QX_LOAD_EMV_CURRENCYEXP, 0);
    unsigned char exp_byte = 2;
    if (M_str_isempty(exp_text))
        exp_text = "02";
    if (M_str_len(exp_text) == 2 && M_str_ishex(exp_text))
        M_hex_decode(exp_text, 2, &exp_byte, 1);
    else
        exp_byte = 2;
    if (exp_byte > 9)
        exp_byte = 9; // 10^exponent must fit an amount of 4 bytes

    constexpr size_t n_tags = sizeof(k_aid_tags) / sizeof(k_aid_tags[0]);
    pending_tag      tags[n_tags] = {};
    size_t           count        = 0;
    bool             ok           = true;
    for (size_t i = 0; ok && i < n_tags; i++) {
        const QX_idtech_dynamic_tag_t &t = k_aid_tags[i];
        const char *v = QX_load_get_emvfield(dev->load, aid, t.field, 0);
        if (M_str_isempty(v))
            v = t.dflt;
        if (M_str_isempty(v)) {
            QX_dev_log(dev, QX_LOG_DEBUG, "[AID %s] No value set for tag <%s>", aid, t.tag);
            continue;
        }
        char *val = nullptr;
        // Amounts come from the load in major units and go out as a 4-byte binary number in minor
        // units, not as decimal digits. With exponent 2, "25.00" becomes 2500 and is sent as
        // 000009C4.
        if (t.field == QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT || t.field == QX_LOAD_EMV_THRESHOLD_VALUE_BIASED) {
            uint64_t minor = 0;
            if (!amount_to_minor(v, exp_byte, &minor)) {
                QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL,
                                    "[AID %s] Value for tag <%s> was not a valid monetary amount: %s", aid, t.tag, v);
                ok = false;
                break;
            }
            M_buf_t *h = M_buf_create();
            M_buf_add_uinthex(h, minor, true, 8);
            val = M_buf_finish_str(h, nullptr);
        } else if (t.field == QX_LOAD_EMV_PARTIAL_MATCHING) {
            // Any other text, a misspelt one included, turns partial matching off.
            val = M_strdup(M_str_caseeq(v, "true") || M_str_eq(v, "1") || M_str_caseeq(v, "yes") ? "01" : "00");
        } else {
            val = M_strdup(v);
        }
        if (t.max_len != 0 && M_str_len(val) > 2 * t.max_len) {
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[AID %s] Invalid value (too long) for tag <%s>: %s", aid,
                                t.tag, val);
            M_free(val);
            ok = false;
            break;
        }
        tags[i] = {t.tag, val, 2 * t.max_len};
        count++;
    }
    M_buf_t *rec = M_buf_create();
    if (ok) {
        // The AID goes in ahead of the tags with its length in bytes, then the tag count, which
        // again must equal the number of filled slots.
        QX_nga_write_len_ex(rec, alen / 2, 2);
        M_buf_add_str_upper(rec, aid);
        QX_nga_write_len_ex(rec, count, 2);
    }
    for (size_t i = 0; ok && i < n_tags; i++) {
        if (tags[i].tag == nullptr)
            continue;
        QX_dev_log(dev, QX_LOG_DEBUG, "[AID %s] Writing tag <%s> = %s", aid, tags[i].tag, tags[i].value);
        if (!QX_idtech_write_tlv_hex_leftpad(rec, tags[i].tag, tags[i].value, tags[i].width)) {
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[AID %s] Bad write for tag <%s>: %s", aid, tags[i].tag,
                                tags[i].value);
            ok = false;
        }
    }
    for (auto &t : tags)
        M_free(t.value);
    M_free(aid);
    if (ok)
        M_buf_add_bytes(buf, M_buf_peek(rec), M_buf_len(rec));
    M_buf_cancel(rec);
    return ok ? 0 : 1;
}

// Moves on to the next contact AID, passing over RIDs that have none. With two AIDs under RID 0,
// none under RID 1 and one under RID 2, the position goes (0,0), (0,1), (2,0), and then the result
// is false. At the end the stored position stays on the last AID, so a caller that ignores the
// false would write that AID again.
bool QX_idtech_increment_aid(QX_dev_t *dev, uint64_t rid_key, uint64_t aid_key)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return false;
    uint64_t      ridx  = get_index(dev, rid_key);
    uint64_t      aidx  = get_index(dev, aid_key) + 1;
    M_list_str_t *rids  = QX_load_get_rids(dev->load);
    bool          found = false;
    // aidx starts one past the current AID for the first RID only; each later RID starts from 0.
    for (; ridx < M_list_str_len(rids); ridx++, aidx = 0) {
        M_list_str_t *aids = QX_load_get_aids(dev->load, M_list_str_at(rids, ridx), QX_LOAD_IFACE_CONTACT);
        size_t        n    = M_list_str_len(aids);
        M_list_str_destroy(aids);
        if (aidx < n) {
            found = true;
            break;
        }
    }
    M_list_str_destroy(rids);
    if (found) {
        set_index(dev, rid_key, ridx);
        set_index(dev, aid_key, aidx);
    }
    return found;
}

// ---- CA key records ----

int QX_idtech_write_capk(M_buf_t *buf, QX_dev_t *dev, uint64_t rid_key, uint64_t key_key)
{
    if (buf == nullptr || dev == nullptr || dev->driver_store == nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "Called write_capk() with null buffer or device");
        return 1;
    }
    uint64_t      ridx = get_index(dev, rid_key);
    uint64_t      kidx = get_index(dev, key_key);
    M_list_str_t *rids = QX_load_capks_rids(dev->load);
    if (ridx >= M_list_str_len(rids)) {
        M_list_str_destroy(rids);
        return 3;
    }
    char *rid = M_strdup(M_list_str_at(rids, ridx));
    M_list_str_destroy(rids);
    if (M_str_len(rid) != 10 || !M_str_ishex(rid)) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[CAPK] Invalid RID length: %zu bytes", M_str_len(rid) / 2);
        M_free(rid);
        return 1;
    }
    M_list_str_t *keys = QX_loaddata_capk_key_indexes(dev->load, rid);
    if (kidx >= M_list_str_len(keys)) {
        M_list_str_destroy(keys);
        M_free(rid);
        return 2;
    }
    char *key = M_strdup(M_list_str_at(keys, kidx));
    M_list_str_destroy(keys);
    const char *hash = QX_load_capk_checksum(dev->load, rid, key);
    const char *exp  = QX_load_capk_exponent(dev->load, rid, key);
    const char *mod  = QX_load_capk_modulus(dev->load, rid, key);
    size_t      kl = M_str_len(key), hl = M_str_len(hash), el = M_str_len(exp), ml = M_str_len(mod);
    // All parts are checked before the first append, because this record goes straight into buf
    // and could not be taken back. A part the load lacks has length 0 and fails its check.
    const char *bad     = nullptr;
    size_t      bad_len = 0;
    if (kl < 1 || kl > 2 || !M_str_ishex(key)) {
        bad = "key";
        bad_len = kl;
    } else if (hl != 40 || !M_str_ishex(hash)) {
        bad = "checksum";
        bad_len = hl;
    } else if (el < 1 || el > 8 || !M_str_ishex(exp)) {
        bad = "exponent";
        bad_len = el;
    } else if (ml == 0 || ml >= k_max_value_digits || !M_str_ishex(mod)) {
        bad = "modulus";
        bad_len = ml;
    }
    if (bad != nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "[CAPK] Invalid %s length: %zu bytes", bad, bad_len / 2);
        M_free(key);
        M_free(rid);
        return 1;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Loading CAPK (%d, %d):\n    rid : %s\n    key : %s\n    hash: %s\n    exp : %s\n    mod : %s\n",
               static_cast<int>(ridx), static_cast<int>(kidx), rid, key, hash, exp, mod);
    M_buf_add_str_upper(buf, rid);
    // Fixed-size fields are filled with zeros on the left: key "9" becomes 09 in one byte, and
    // exponent "3" becomes 00000003 in four.
    M_buf_add_fill(buf, '0', 2 - kl);
    M_buf_add_str_upper(buf, key);
    M_buf_add_str(buf, "0101");
    M_buf_add_str_upper(buf, hash);
    M_buf_add_fill(buf, '0', 8 - el);
    M_buf_add_str_upper(buf, exp);
    // Rounds an odd digit count up to whole bytes, so 353 digits announce 177 bytes. The single
    // '0' added before the modulus below supplies the missing digit; the two must stay in step.
    size_t mbytes = (ml + 1) / 2;
    QX_nga_write_len_ex(buf, mbytes, 2);
    if (ml % 2 != 0)
        M_buf_add_char(buf, '0');
    M_buf_add_str_upper(buf, mod);
    M_free(key);
    M_free(rid);
    return 0;
}

// Same walk as QX_idtech_increment_aid(), over the RIDs that come with CA keys. That is a
// different list from the AID one, so the two walks need separate store keys.
bool QX_idtech_increment_capk(QX_dev_t *dev, uint64_t rid_key, uint64_t key_key)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return false;
    uint64_t      ridx  = get_index(dev, rid_key);
    uint64_t      kidx  = get_index(dev, key_key) + 1;
    M_list_str_t *rids  = QX_load_capks_rids(dev->load);
    bool          found = false;
    for (; ridx < M_list_str_len(rids); ridx++, kidx = 0) {
        M_list_str_t *keys = QX_loaddata_capk_key_indexes(dev->load, M_list_str_at(rids, ridx));
        size_t        n    = M_list_str_len(keys);
        M_list_str_destroy(keys);
        if (kidx < n) {
            found = true;
            break;
        }
    }
    M_list_str_destroy(rids);
    if (found) {
        set_index(dev, rid_key, ridx);
        set_index(dev, key_key, kidx);
    }
    return found;
}

// ---- load identifier read-back ----

bool QX_idtech_get_loadid_from_terminal_tags(QX_dev_t *dev, M_parser_t *tlvs, char **out)
{
    if (dev == nullptr || out == nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "NULL params passed to get_loadid_from_terminal_tags()");
        return false;
    }
    *out = M_strdup("");
    while (tlvs != nullptr && M_parser_len(tlvs) > 0) {
        char *value = nullptr;
        char *item  = QX_idtech_read_next_tlv_strdup(tlvs, &value, nullptr, nullptr);
        // value is still null here, since the reader allocates nothing before an item has passed
        // its checks.
        if (item == nullptr) {
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "get loadid failed: couldn't read TLV tag");
            return false;
        }
        // 9F 4E: the second byte ends the tag.
        bool is_loadid = M_str_caseeq_start(item, "9F4E");
        if (is_loadid) {
            char *text = M_bincodec_decode_str_alloc(value, M_BINCODEC_HEX);
            if (!M_str_isempty(text) && M_str_isprint(text)) {
                M_free(*out);
                *out = text;
            } else {
                M_free(text);
            }
            M_free(item);
            M_free(value);
            // Stops at the first 9F4E, so items after it stay unread in the parser.
            return true;
        }
        M_free(item);
        M_free(value);
    }
    return true;
}

} // extern "C"
