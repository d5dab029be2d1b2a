// Chip-data helpers and the contactless parameter rules.
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/tlv.h>

#include <cstring>
#include <initializer_list>

namespace {

// Interface argument of the load store's field calls: 0 contact, else
// contactless (the QX_LOAD_IFACE_ bits are for the AID lists only).
constexpr int CT = 0;
// Passed as the interface argument wherever a rule below reads a contactless field; CT reads the
// contact value of the same field.
constexpr int CL = 1;

// The match ignores case, and a null AID matches no prefix, so callers need no null check of their
// own.
bool starts(const char *aid, const char *prefix)
{
    return aid != nullptr && M_str_caseeq_start(aid, prefix);
}

// Entries are prefixes, so an AID that carries extra digits after a listed one still matches.
bool any_prefix(const char *aid, std::initializer_list<const char *> list)
{
    for (const char *p : list)
        if (starts(aid, p))
            return true;
    return false;
}

const QX_load_t *load_of(QX_dev_t *dev)
{
    return dev != nullptr ? dev->load : nullptr;
}

// Returns -1 for anything that is not a hex digit; byte_at and the 9F33 check test for a negative
// value.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte at hex position 2 * index; 0 when short or not hex.
uint8_t byte_at(const char *text, size_t index)
{
    // Index 1 reads characters 2 and 3, so the text must hold at least four. With "E028C8", index
    // 1 gives 0x28. One bad digit turns the whole byte into 0.
    if (M_str_len(text) < 2 * index + 2)
        return 0;
    int hi = hexval(text[2 * index]);
    int lo = hexval(text[2 * index + 1]);
    return hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi << 4 | lo);
}

// The default replaces only an empty field. A field that is present but too short or not hex
// yields 0 instead: with default "002800" and index 1, an empty field gives 0x28, while "E0" gives
// 0.
uint8_t field_byte(const QX_load_t *load, const char *aid, uint64_t field, int iface, size_t index, const char *dflt)
{
    const char *v = QX_load_get_emvfield(load, aid, field, iface);
    if (M_str_isempty(v))
        v = dflt;
    return byte_at(v, index);
}

// The text comes back unchecked; each caller tests its length or emptiness before picking bytes
// out of it.
const char *termcaps(const QX_load_t *load, const char *aid, int iface)
{
    return QX_load_get_emvfield(load, aid, QX_LOAD_EMV_TERMCAPS, iface);
}

// Read with an empty AID on the contact interface, so the answer does not depend on the AID being
// processed.
const char *termtype(const QX_load_t *load)
{
    return M_str_safe(QX_load_get_emvfield(load, "", QX_LOAD_EMV_TERMTYPE, CT));
}

bool termtype_24_25(const QX_load_t *load)
{
    const char *t = termtype(load);
    return M_str_eq(t, "24") || M_str_eq(t, "25");
}

// An amount text above zero ("50.00", "0.01", "1"); anything else is 0.
bool amount_above_zero(const char *s)
{
    // Set by the first digit other than zero, but the scan goes on, because a later bad character
    // still rejects the text: "5x" is false. "0.00", null and the empty text are false as well.
    bool digits = false;
    for (const char *p = s; p != nullptr && *p != '\0'; p++) {
        if (*p == '.')
            continue;
        if (*p < '0' || *p > '9')
            return false;
        if (*p != '0')
            digits = true;
    }
    return digits;
}

// Cents of a decimal text, rounding half up; 0 for anything else.
uint64_t to_cents(const char *s)
{
    if (M_str_isempty(s))
        return 0;
    uint64_t whole = 0;
    const char *p  = s;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Tested before each multiplication. The largest value that gets through is about 10^15,
        // so the later step to cents still fits in 64 bits.
        if (whole > 100000000000000ULL)
            return 0;
        whole = whole * 10 + static_cast<uint64_t>(*p - '0');
    }
    uint64_t frac = 0;
    int      n    = 0;
    bool     up   = false;
    if (*p == '.') {
        // Two decimals are kept and the third alone decides the rounding: "1.005" gives 101,
        // "1.0049" gives 100. Further digits are read only so that the end check below works.
        for (p++; *p >= '0' && *p <= '9'; p++, n++) {
            if (n < 2)
                frac = frac * 10 + static_cast<uint64_t>(*p - '0');
            else if (n == 2)
                up = *p >= '5';
        }
    }
    // Any leftover character voids the whole text, so "1,50" gives 0 and not 100.
    if (*p != '\0')
        return 0;
    // A single decimal stands for tens of cents: "1.5" has frac 5, which becomes 50, for 150 in
    // all.
    if (n == 1)
        frac *= 10;
    return whole * 100 + frac + (up ? 1 : 0);
}

// The output is zeroed first and its last byte is never written, so the text always ends properly.
// If room runs out within a byte, only its high digit is kept: 0x3A into two bytes of space gives
// "3".
void to_hex(const M_buf_t *bytes, char *out, size_t outlen)
{
    static const char digits[] = "0123456789ABCDEF";
    if (out == nullptr || outlen == 0)
        return;
    std::memset(out, 0, outlen);
    const auto *b = reinterpret_cast<const unsigned char *>(M_buf_peek(bytes));
    size_t      n = M_buf_len(bytes);
    size_t      o = 0;
    for (size_t i = 0; i < n && o + 1 < outlen; i++) {
        out[o++] = digits[b[i] >> 4];
        if (o + 1 < outlen)
            out[o++] = digits[b[i] & 0xF];
    }
}

// Lets the text versions reuse the binary builders. The callback fills a temporary buffer that is
// freed here; if it adds nothing, the caller gets an empty string.
template <typename F>
void hex_variant(char *out, size_t outlen, F &&build)
{
    M_buf_t *b = M_buf_create();
    build(b);
    to_hex(b, out, outlen);
    M_buf_cancel(b);
}

} // namespace

// Maps an AID to one bit by its first ten characters, the five-byte provider part. Several
// prefixes may share a bit, and 0 means null or unknown. The rules below compare the result with
// these plain numbers.
uint32_t QX_icc_brand(const char *aid)
{
    static constexpr struct {
        const char *prefix;
        uint32_t    bit;
    } table[] = {{"A000000003", 2},  {"A000000098", 2},   {"A000000004", 4},   {"A000000005", 8},
                 {"A000000025", 16}, {"A000000152", 32},  {"A000000324", 32},  {"A000000333", 64},
                 {"A000000065", 128}, {"A000000277", 256}, {"A000000620", 512}};
    for (const auto &t : table)
        if (starts(aid, t.prefix))
            return t.bit;
    return 0;
}

// The last two entries are longer because their shared ten-digit start is not debit as such:
// A000000333010102 matches neither of them.
bool QX_icc_is_debit_aid(const char *aid)
{
    return any_prefix(aid, {"A0000000033010", "A0000000980840", "A0000000043060", "A0000000042203",
                            "A0000001524010", "A0000006200620", "A000000333010101", "A000000333010108"});
}

// Each entry here is also in the debit list above, so a true answer implies that one. The 9F1D
// builder uses it to drop bit 0x20.
bool QX_icc_is_us_common_debit_aid(const char *aid)
{
    return any_prefix(aid, {"A0000000980840", "A0000000042203", "A0000001524010", "A0000006200620",
                            "A000000333010108"});
}

// Compares the whole AID, unlike the prefix lists: A000000004220301 fails here yet still counts as
// US common debit.
bool QX_icc_mc_is_usmaestro(const char *aid)
{
    return M_str_caseeq(aid, "A0000000042203");
}

bool QX_icc_mc_is_intlmaestro(const char *aid)
{
    return M_str_caseeq(aid, "A0000000043060");
}

bool QX_icc_mc_is_maestro(const char *aid)
{
    return QX_icc_mc_is_usmaestro(aid) || QX_icc_mc_is_intlmaestro(aid);
}

bool QX_icc_disc_is_dpas(const char *aid)
{
    return M_str_caseeq(aid, "A0000001523010");
}

// The caller owns the returned list. It is sorted on insertion, so A00000002501 comes out between
// A0000000041010 and A0000001523010 although it is inserted last.
M_list_str_t *QX_icc_all_msd_cless_aids(void)
{
    M_list_str_t *l = M_list_str_create(M_LIST_STR_SORTASC);
    for (const char *a : {"A0000000031010", "A0000000032010", "A0000000041010", "A0000003241010", "A0000001523010",
                          "A00000002501"})
        M_list_str_insert(l, a);
    return l;
}

bool QX_icc_has_msd_cless(void)
{
    return false;
}

// Returns 1 with the AID text in buf, or 0 with buf left untouched. The buffer must have room for
// more than ten characters, the hex length of a five-byte AID plus its terminator.
int QX_icc_get_aid(const char *icc_hex, char *buf, size_t buflen)
{
    if (buf == nullptr || buflen <= 10 || M_str_isempty(icc_hex))
        return 0;
    M_hash_dict_t *tlv = M_tlv_parse_tlv(icc_hex, nullptr, 0);
    if (tlv == nullptr)
        return 0;
    int ok = 0;
    // The order is the priority. The first tag that yields a value ends the search, even when that
    // value does not fit the caller's buffer; the later tags are then not tried and the result is
    // 0.
    for (const char *tag : {"4F", "84", "9F06"}) {
        char val[64];
        if (!M_tlv_tag_get_data(tlv, tag, val, sizeof(val)))
            continue;
        if (std::strlen(val) < buflen) {
            M_str_cpy(buf, buflen, val);
            ok = 1;
        }
        break;
    }
    M_hash_dict_destroy(tlv);
    return ok;
}

// Without merge the new data replaces the old, and empty data deletes the entry. With merge, empty
// data changes nothing and counts as success. False means a null device or a failed merge, after
// which the old data is still stored.
bool QX_icc_set(QX_dev_t *dev, const char *icc_hex, bool merge)
{
    if (dev == nullptr)
        return false;
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    if (!merge) {
        if (M_str_isempty(icc_hex))
            M_hash_dict_remove(dev->result_dict, "icc");
        else
            M_hash_dict_insert(dev->result_dict, "icc", icc_hex);
        return true;
    }
    if (M_str_isempty(icc_hex))
        return true;
    const char *old = M_hash_dict_get_direct(dev->result_dict, "icc");
    // An earlier step may have stored only an affirmative flag ("yes"): the
    // chip data replaces it rather than failing the merge and being lost.
    if (M_str_isempty(old) || M_str_istrue(old)) {
        M_hash_dict_insert(dev->result_dict, "icc", icc_hex);
        return true;
    }
    char *merged = M_tlv_merge_tlv(old, icc_hex, nullptr, 0);
    if (merged == nullptr)
        return false;
    M_hash_dict_insert(dev->result_dict, "icc", merged);
    M_free(merged);
    return true;
}

// Only a second byte of exactly 08 qualifies: "E008C8" is true, "E028C8" is false. Four characters
// are enough, since the third byte plays no part.
bool QX_icc_is_nocvm_only(const QX_load_t *load, const char *aid)
{
    const char *t = termcaps(load, aid, CL);
    return M_str_len(t) >= 4 && t[2] == '0' && t[3] == '8';
}

// Decided by the currency code alone: 978 is the euro, 826 the pound sterling. Comparing as a
// number accepts "0978" too, and the length cap keeps the conversion small.
bool QX_icc_is_europe(const QX_load_t *load)
{
    const char *c = QX_load_get_emvfield(load, "", QX_LOAD_EMV_CURRENCYCODE, CL);
    if (M_str_isempty(c) || !M_str_isnum(c) || M_str_len(c) > 9)
        return false;
    uint64_t v = M_str_to_uint64(c);
    return v == 978 || v == 826;
}

// Returns which load field holds the limit, not the limit itself; default_text gets the constant
// text to use when that field is empty. The mask demands that the top five bits be 00001, so
// "E008C8" passes and "E028C8" does not. Missing capabilities read as 0x28 and therefore choose
// the floor limit.
uint64_t QX_icc_get_nodcvm_cless_limit(QX_dev_t *dev, const char *aid, const char **default_text)
{
    const QX_load_t *load = load_of(dev);
    bool mc_nocvm = QX_icc_brand(aid) == 4 && (field_byte(load, aid, QX_LOAD_EMV_TERMCAPS, CL, 1, "002800") & 0xF8) == 0x08 &&
                    !termtype_24_25(load);
    if (default_text != nullptr)
        *default_text = mc_nocvm ? "50.00" : "9999.99";
    return mc_nocvm ? QX_LOAD_EMV_NOCVM_LIMIT : QX_LOAD_EMV_CTLS_FLOOR_LIMIT;
}

// The amount is in cents. Transaction types 3 and 4 get 0; a configured value that is missing,
// unreadable or zero becomes 123, that is 1.23.
uint64_t QX_icc_gen_qc_placeholder_amount(QX_dev_t *dev)
{
    if (dev == nullptr)
        return 0;
    uint32_t tt = QX_dev_get_trantype(dev);
    if (tt == 3 || tt == 4)
        return 0;
    uint64_t c = to_cents(QX_load_get_configfield(dev->load, QX_LOAD_CONFIG_PLACEHOLDER_AMOUNT));
    return c == 0 ? 123 : c;
}

void QX_icc_gen_cless_9F33_bin(QX_dev_t *dev, const char *aid, M_buf_t *buf)
{
    if (buf == nullptr)
        return;
    const char *t = termcaps(load_of(dev), aid, CL);
    // The length is tested first, so the six characters are read only when they exist. One wrong
    // digit discards the whole text in favour of the default.
    if (M_str_len(t) != 6 || hexval(t[0]) < 0 || hexval(t[1]) < 0 || hexval(t[2]) < 0 || hexval(t[3]) < 0 ||
        hexval(t[4]) < 0 || hexval(t[5]) < 0)
        t = "E028C8";
    uint8_t  b[3]  = {byte_at(t, 0), byte_at(t, 1), byte_at(t, 2)};
    uint32_t brand = QX_icc_brand(aid);
    // 0x6F clears 0x80 and 0x10, the offline PIN bits of this byte: "E0F8C8" becomes E068C8 for
    // brand 4. Brand 32 keeps them. Brand 16 is masked only when 0x40 or 0x20 is set; otherwise a
    // byte up to 0x0F gains 0x80, so 08 becomes 88.
    if (brand != 16 || (b[1] & 0x60) != 0) {
        if (brand != 32)
            b[1] &= 0x6F;
    } else if (b[1] <= 0x0F) {
        b[1] |= 0x80;
    }
    // Runs after the masking, for this brand only: the default E028C8 ends as E020C8.
    if (brand == 128)
        b[1] &= static_cast<uint8_t>(~0x08);
    M_buf_add_bytes(buf, b, 3);
}

void QX_icc_gen_cless_9F33(QX_dev_t *dev, const char *aid, char *out, size_t outlen)
{
    hex_variant(out, outlen, [&](M_buf_t *b) { QX_icc_gen_cless_9F33_bin(dev, aid, b); });
}

// The two answers differ in bit 0x20 only. 0xD0 covers the PIN bits of the capability byte:
// terminal type 25 gives 0x90 with "E008C8" but 0xB0 with "E048C8". Capabilities that are too
// short count as having no PIN.
void QX_icc_gen_mc_kernel_config_bin(QX_dev_t *dev, const char *aid, M_buf_t *buf)
{
    if (buf == nullptr)
        return;
    const QX_load_t *load = load_of(dev);
    const char      *t    = termcaps(load, aid, CL);
    uint8_t          cvm  = M_str_len(t) >= 4 ? byte_at(t, 1) : 0;
    bool             nine = M_str_caseeq(aid, "A0000000042203") || (termtype_24_25(load) && (cvm & 0xD0) == 0);
    M_buf_add_byte(buf, nine ? 0x90 : 0xB0);
}

void QX_icc_gen_mc_kernel_config(QX_dev_t *dev, const char *aid, char *out, size_t outlen)
{
    hex_variant(out, outlen, [&](M_buf_t *b) { QX_icc_gen_mc_kernel_config_bin(dev, aid, b); });
}

// Appends eight bytes, of which at most the first three are nonzero. The first is built from the
// contactless capabilities, the second from the contact ones, the third from whether the AID has
// contactless at all.
void QX_icc_gen_mc_9F1D_bin(QX_dev_t *dev, const char *aid, M_buf_t *buf)
{
    if (buf == nullptr)
        return;
    const QX_load_t *load   = load_of(dev);
    bool             cl     = QX_load_has_cless(load, aid);
    bool             europe = QX_icc_is_europe(load);
    if (europe && cl) {
        static const unsigned char fixed[8] = {0x0C, 0x3A, 0x80, 0, 0, 0, 0, 0};
        M_buf_add_bytes(buf, fixed, sizeof(fixed));
        return;
    }
    const char *tc = termcaps(load, aid, CL);
    const char *tg = QX_load_get_emvfield(load, "", QX_LOAD_EMV_TERMCAPS, CT);
    uint8_t     e  = byte_at(M_str_len(tc) < 6 ? "002800" : tc, 1);
    uint8_t     g  = byte_at(M_str_len(tg) < 6 ? "002800" : tg, 1);
    uint8_t     b1 = e & (QX_icc_is_us_common_debit_aid(aid) ? 0x40 : 0x60);
    const char *limit = QX_load_get_emvfield_exact_iface(load, aid, QX_LOAD_EMV_NOCVM_LIMIT, CL);
    // The default of "0.00" keeps bit 0x08 off for this AID outside Europe, where the bit depends
    // on the limit being above zero.
    if (M_str_isempty(limit))
        limit = M_str_caseeq(aid, "A0000000043060") ? "0.00" : "50.00";
    if ((amount_above_zero(limit) && !europe) || (europe && M_str_caseeq(aid, "A0000000043060") && (e & 0x08)))
        b1 |= 0x08;
    // With capability byte 0x28, AID A0000000041010, terminal type 22, no limit set and a currency
    // outside Europe, the first byte is 0x20, then 0x28, and here 0x2C.
    if (!M_str_caseeq(aid, "A0000000042203") && (!termtype_24_25(load) || (e & 0xD0) != 0))
        b1 |= 0x04;
    // Bits 0x40 to 0x08 stay in place and 0x80 moves down to 0x02, so 0xF8 becomes 0x7A.
    uint8_t b2            = static_cast<uint8_t>((g & 0x78) | ((g & 0x80) ? 0x02 : 0));
    unsigned char out[8]  = {b1, b2, static_cast<unsigned char>(cl ? 0x80 : 0xC0), 0, 0, 0, 0, 0};
    M_buf_add_bytes(buf, out, sizeof(out));
}

void QX_icc_gen_mc_9F1D(QX_dev_t *dev, const char *aid, char *out, size_t outlen)
{
    hex_variant(out, outlen, [&](M_buf_t *b) { QX_icc_gen_mc_9F1D_bin(dev, aid, b); });
}

// Splits one capability text in two. "E068C8" gives E060C8 above, without bit 0x08, and E008C8
// below, where the second byte keeps nothing but that bit. Either output may be null when only the
// other is wanted. Returns 0 when the capabilities are empty or a given buffer holds fewer than
// seven bytes.
int QX_icc_gen_mc_termcaps_above_below(QX_dev_t *dev, const char *aid, char *above, size_t above_len, char *below,
                                       size_t below_len)
{
    char scratch_a[16];
    char scratch_b[16];
    if (above == nullptr) {
        above     = scratch_a;
        above_len = sizeof(scratch_a);
    }
    if (below == nullptr) {
        below     = scratch_b;
        below_len = sizeof(scratch_b);
    }
    if (above_len < 7 || below_len < 7)
        return 0;
    const QX_load_t *load = load_of(dev);
    const char      *t    = termcaps(load, aid, CL);
    if (M_str_isempty(t))
        return 0;
    // Too short to hold three bytes, so the text goes to both outputs as it is.
    if (std::strlen(t) < 6) {
        M_str_cpy(above, above_len, t);
        M_str_cpy(below, below_len, t);
        return 1;
    }
    uint8_t b1 = byte_at(t, 0), b2 = byte_at(t, 1), b3 = byte_at(t, 2);
    uint8_t a2 = (QX_icc_is_europe(load) && starts(aid, "A0000000043060")) ? b2 : static_cast<uint8_t>(b2 & ~0x08);
    M_snprintf(above, above_len, "%02X%02X%02X", b1, a2, b3);
    M_snprintf(below, below_len, "%02X%02X%02X", b1, b2 & 0x08, b3);
    return 1;
}

void QX_icc_gen_amex_9F6D(QX_dev_t *dev, const char *aid, M_buf_t *buf)
{
    if (buf != nullptr)
        M_buf_add_byte(buf, QX_load_has_cless(load_of(dev), aid) ? 0xC0 : 0x40);
}

void QX_icc_gen_amex_9F6E(QX_dev_t *dev, const char *aid, M_buf_t *buf)
{
    if (buf == nullptr)
        return;
    const QX_load_t *load = load_of(dev);
    bool x  = dev != nullptr && M_str_istrue(M_hash_dict_get_direct(dev->info, "expresspay4"));
    uint8_t e = field_byte(load, aid, QX_LOAD_EMV_TERMCAPS, CL, 1, "002800");
    uint8_t f = field_byte(load, aid, QX_LOAD_EMV_TERMCAPS, CL, 0, "000000");
    bool cl = QX_load_has_cless(load, aid);
    bool ct = QX_load_has_contact(load, aid);
    // The high half tells the interfaces: 0x90 for both, 0x10 for contactless only, 0x80 for
    // contact only. With both, empty capabilities and no "expresspay4" entry, the four bytes are
    // 98 A0 00 00.
    uint8_t b1 = static_cast<uint8_t>((cl && ct ? 0x90 : cl ? 0x10 : ct ? 0x80 : 0x00) | ((x && (f & 0x20)) ? 0x0C : 0x08));
    uint8_t b2 = static_cast<uint8_t>(0x80 | (e & 0x40) | ((e & 0x80) ? 0x30 : 0x20));
    uint8_t b3 = (e & 0x08) ? 0x00 : 0x40;
    uint8_t b4 = x ? 0x03 : 0x00;
    unsigned char out[4] = {b1, b2, b3, b4};
    M_buf_add_bytes(buf, out, 4);
}

// The low digit is forced to 1 or 4 and the high digit kept: 22 becomes 21, 25 becomes 24. A value
// that is missing, unreadable or zero becomes 21. The result is appended either as two hex
// characters or as one raw byte.
void QX_icc_gen_interac_cless_9F35(QX_dev_t *dev, const char *aid, M_buf_t *buf, bool as_hex)
{
    if (buf == nullptr)
        return;
    uint8_t t = field_byte(load_of(dev), aid, QX_LOAD_EMV_TERMTYPE, CL, 0, "21");
    if (t == 0) {
        t = 0x21;
    } else {
        uint8_t lo = t & 0x0F;
        if (lo != 1 && lo != 4)
            t = static_cast<uint8_t>((t & 0xF0) | (lo > 3 ? 4 : 1));
    }
    if (as_hex) {
        char hex[3];
        M_snprintf(hex, sizeof(hex), "%02X", static_cast<unsigned>(t));
        M_buf_add_str(buf, hex);
    } else
        M_buf_add_byte(buf, t);
}

void QX_icc_gen_9F66(QX_dev_t *dev, const char *aid, M_buf_t *buf)
{
    if (buf == nullptr)
        return;
    const QX_load_t *load  = load_of(dev);
    uint8_t          e     = field_byte(load, aid, QX_LOAD_EMV_TERMCAPS, CL, 1, "001800");
    uint8_t          f     = field_byte(load, aid, QX_LOAD_EMV_TERMCAPS, CT, 1, "001800");
    bool             cl    = QX_load_has_cless(load, aid);
    bool             ct    = QX_load_has_contact(load, aid);
    uint32_t         brand = QX_icc_brand(aid);
    uint8_t b1 = static_cast<uint8_t>((cl ? 0x20 : 0) | (ct ? 0x10 : 0) | ((e & 0x40) ? 0x04 : 0) |
                                      ((starts(aid, "A000000098") || starts(aid, "A0000000031010") || (e & 0x20)) ? 0x02 : 0));
    uint8_t m = 0x40;
    // Bit 0x08 in the capabilities clears 0x40 here, but for brands 32 and 64 only if the second
    // byte is exactly 08. With 0x28, brand 32 keeps 0x40 and brand 2 loses it.
    if ((e & 0x08) && ((brand != 32 && brand != 64) || QX_icc_is_nocvm_only(load, aid)))
        m = 0;
    uint8_t b2 = static_cast<uint8_t>(m | ((ct && brand != 2 && (f & 0x10)) ? 0x20 : 0));
    unsigned char out[4] = {b1, b2, 0x40, 0x00};
    M_buf_add_bytes(buf, out, 4);
}

// Returns the letter as constant text and writes its character code in hex to out: "52" for R,
// "46" for F, "48" for H. Anything other than F or H counts as R. The full text needs three bytes.
const char *QX_icc_gen_9F53(QX_dev_t *dev, char *out, size_t outlen)
{
    const char *ind  = QX_load_get_emvfield(load_of(dev), "", 28, CT);
    const char *code = M_str_caseeq(ind, "F") ? "F" : M_str_caseeq(ind, "H") ? "H" : "R";
    if (out != nullptr && outlen > 1)
        M_snprintf(out, outlen, "%02X", static_cast<unsigned>(code[0]));
    return code;
}

void QX_icc_gen_9F53_JCB(QX_dev_t *dev, const char *aid, M_buf_t *buf)
{
    if (buf == nullptr)
        return;
    const QX_load_t *load = load_of(dev);
    uint8_t          e    = field_byte(load, aid, QX_LOAD_EMV_TERMCAPS, CL, 1, "002800");
    bool             ct   = QX_load_has_contact(load, aid);
    // The two capability bits swap places: 0x20 sets 0x40 and 0x40 sets 0x20. With contact and
    // 0x28, the byte is 0x52.
    unsigned char    out[3] = {static_cast<unsigned char>((ct ? 0x12 : 0x10) | ((e & 0x20) ? 0x40 : 0) | ((e & 0x40) ? 0x20 : 0)), 0, 0};
    M_buf_add_bytes(buf, out, 3);
}
