// NEO configuration records: the tag tables of terminal data, magnetic-
// stripe settings, contact application data, contactless defaults, groups
// and AIDs, their builders, and neo_load_table, which turns one table into
// the binary TLVs a load command carries.
#include "devices/drivers/neo/qx_neo_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>

#include <cstdarg>

using namespace zorvane::neo;

namespace {

// Says how encode turns a row's value, which is text at every stage before it, into bytes.
// ENC_TEXT sends the characters themselves, ENC_HEX takes hex digits, ENC_BCD parses a decimal
// number and ENC_AMOUNT passes on a money text such as "50.00". A builder must write in the form
// its row names: behind an ENC_HEX row the single byte 0x01 is written as the two characters "01".
enum enc_t { ENC_TEXT = 1, ENC_HEX = 2, ENC_BCD = 3, ENC_AMOUNT = 4 };

using builder_fn = bool (*)(QX_dev_t *dev, const char *aid, uint8_t group, char *out, size_t out_size, char *err,
                            size_t err_size, int cless);

// One record of a table. neo_load_table_ex looks for its value in a fixed order: the builder, then
// the EMV field, then the default, and a row still empty after that is left out of the load.
// ROW_DFEE34, for example, has a builder and the default "9999.99", so an empty limit from the
// builder goes out as 9999.99.
struct row {
    const char *tag;
    // Replaces tag when the reader speaks the NEO1 protocol; null means the same tag serves there
    // too.
    const char *tag_neo1;
    // The builder finds out already set to an empty string. Returning true with out still empty
    // means "nothing from here", and the lookup moves on to the field and the default. Returning
    // false gives up the whole table with the text in err.
    builder_fn  build;
    // Number of the EMV load field to read when the builder gave nothing; 0 means the row has no
    // such field.
    uint32_t    field;
    const char *dflt;
    int         enc;
    // Size passed to the number and money encoders. Text and hex rows take their length from the
    // value, so they carry 0 here.
    size_t      width;
};

// Declared apart from its definition because GCC does not accept the format attribute on a
// function definition. The false result lets a builder set its message and give up in one return
// statement.
bool fail(char *err, size_t err_size, const char *fmt, ...) M_PRINTF(3, 4);
bool fail(char *err, size_t err_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
    return false;
}

void put(char *out, size_t out_size, const char *v) { M_str_cpy(out, out_size, v); }

// Writes n bytes as upper-case hex. With no bytes, or with too little room for all the digits and
// the terminator, out is left as an empty string rather than cut short, and the caller then sees a
// row without a value. The 1024-byte value buffer holds at most 511 bytes this way (2 * 511 + 1 =
// 1023).
void put_hex(char *out, size_t out_size, const unsigned char *b, size_t n)
{
    // Without this check the terminator below would be written into a buffer that has no room even
    // for it.
    if (out_size == 0)
        return;
    out[0] = '\0';
    if (n == 0 || 2 * n + 1 > out_size)
        return;
    M_bincodec_encode(out, out_size, b, n, 0, M_BINCODEC_HEX);
    for (char *c = out; *c != '\0'; c++)
        *c = M_chr_toupper(*c);
}

// Takes over the buffer: b is destroyed here, so the caller must not touch it afterwards. An empty
// buffer gives an empty string, which leaves the row to its field or default.
void put_buf(char *out, size_t out_size, M_buf_t *b)
{
    put_hex(out, out_size, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
    M_buf_cancel(b);
}

// Reads a field with no AID and interface 0, for settings that belong to the terminal as a whole
// rather than to one application.
const char *global_field(QX_dev_t *dev, uint32_t field) { return QX_load_get_emvfield(dev->load, nullptr, field, 0); }

const char *loa_id(QX_dev_t *dev) { return global_field(dev, 30); }

// Compares the first ten hex digits, the five-byte RID that opens an AID, without regard to case.
// "a0000000041010" therefore matches "A000000004", while a null AID or one shorter than ten digits
// matches nothing.
bool rid_is(const char *aid, const char *rid) { return aid != nullptr && M_str_caseeq_max(aid, rid, 10) && M_str_len(aid) >= 10; }

bool is_amex(const char *aid) { return rid_is(aid, "A000000025"); }
bool is_mc(const char *aid) { return rid_is(aid, "A000000004"); }
// Two RIDs count as Discover here; both also share brand code "06".
bool is_disc(const char *aid) { return rid_is(aid, "A000000152") || rid_is(aid, "A000000324"); }

bool testmode(QX_dev_t *dev) { return M_str_istrue(global_field(dev, 32)); }

// Gives the two-digit brand code that dfee54 and b_dfee59 put into their records. A null result
// means the RID is not listed, and both callers then leave their record out instead of failing the
// load.
const char *brand_code(const char *aid)
{
    if (rid_is(aid, "A000000003") || rid_is(aid, "A000000098"))
        return "03";
    if (is_mc(aid))
        return "02";
    if (is_amex(aid))
        return "04";
    if (is_disc(aid))
        return "06";
    if (rid_is(aid, "A000000333"))
        return "07";
    if (rid_is(aid, "A000000065"))
        return "05";
    return nullptr;
}

// The AID's terminal capabilities (contactless, with fall-back) as three
// bytes; false when they are not six hex digits.
bool termcaps(QX_dev_t *dev, const char *aid, unsigned char b[3], bool *decoded)
{
    const char *tc = QX_load_get_emvfield(dev->load, aid, 9, 1);
    *decoded       = false;
    if (M_str_len(tc) != 6)
        return false;
    *decoded = M_bincodec_decode(b, 3, tc, 6, M_BINCODEC_HEX) == 3;
    return true;
}

// The count also fixes the number of the final group, 0xE0 plus the count: with three AIDs in the
// list that is 0xE3. dfee54 and b_df8118 both compare against it, so the list must not change
// between the records of one load.
size_t enabled_aids(QX_dev_t *dev)
{
    neo_data_t *d = neo_data(dev);
    return d != nullptr ? M_list_str_len(d->aid_list) : 0;
}

// ---- builders ----

bool b_9f1e(QX_dev_t *dev, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    // The info dictionary may not exist yet, so a null one is treated like a missing serial
    // number.
    const char *sn  = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "serialnum") : nullptr;
    size_t      len = M_str_len(sn);
    char        v[9];
    for (size_t i = 0; i < 8; i++)
        v[i] = '0';
    v[8] = '\0';
    if (len > 8)
        M_mem_copy(v, sn + len - 8, 8);
    else if (len != 0)
        M_mem_copy(v, sn, len);
    put(out, out_size, v);
    return true;
}

// Leaves the value empty while omit_loadid is set or when field 31 is empty. The row has neither
// field nor default to fall back on, so the record is then skipped and the load goes on.
bool b_9f4e(QX_dev_t *dev, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    neo_data_t *d = neo_data(dev);
    // The reader takes the load identifier only with the record that ends
    // a load; the records before it go without.
    if (d != nullptr && d->omit_loadid)
        return true;
    const char *id = global_field(dev, 31);
    if (!M_str_isempty(id))
        put(out, out_size, id);
    return true;
}

// The value is a run of two-letter language codes, the preferred one first. Any language other
// than French or Spanish gets the English order.
bool b_df10(QX_dev_t *dev, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    switch (QX_dev_get_default_language(dev)) {
        case QX_LANG_FRENCH:
            put(out, out_size, "frenes");
            break;
        case QX_LANG_SPANISH:
            put(out, out_size, "esenfr");
            break;
        default:
            put(out, out_size, "enfres");
            break;
    }
    return true;
}

// Looks at the first character of the LOA id alone: 1, 3 and 4 give "01", 2 gives "00". A missing
// or other id fails the whole table, because no default could stand in for this choice.
bool b_df11(QX_dev_t *dev, const char *, uint8_t, char *out, size_t out_size, char *err, size_t err_size, int)
{
    const char *loa = loa_id(dev);
    if (M_str_isempty(loa))
        return fail(err, err_size, "Missing LOA ID, cannot set Support Transaction Log (DF11)");
    switch (loa[0]) {
        case '1':
        case '3':
        case '4':
            put(out, out_size, "01");
            return true;
        case '2':
            put(out, out_size, "00");
            return true;
        default:
            QX_dev_log(dev, QX_LOG_DETAIL, "invalid loa id (%cC), cannot set Support Transaction Log (DF11)", loa[0]);
            return fail(err, err_size, "Invalid LOA ID: %cC", loa[0]);
    }
}

// Lets a builder return a constant in one statement; the result is true in every case.
bool b_fixed(const char *v, char *out, size_t out_size)
{
    put(out, out_size, v);
    return true;
}

bool b_dfee17(QX_dev_t *, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    return b_fixed("05", out, out_size);
}

bool b_dfee1b(QX_dev_t *, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    return b_fixed("0005Z300", out, out_size);
}

// Picks one of four 8-byte settings by the first digit of the LOA id, then changes single bytes
// for certain models. For id 2 on a VP5300 the row 50C420D0C41E1600 becomes 50C420D0C41E5600,
// since the seventh byte comes from k_vp5300_7th[1].
bool b_dfee1e(QX_dev_t *dev, const char *, uint8_t, char *out, size_t out_size, char *err, size_t err_size, int)
{
    static constexpr unsigned char k_cfg[4][8] = {
        {0x70, 0xC4, 0x3C, 0xF0, 0xC2, 0x9E, 0x96, 0x00},
        {0x50, 0xC4, 0x20, 0xD0, 0xC4, 0x1E, 0x16, 0x00},
        {0x70, 0xC4, 0x24, 0xF0, 0xC2, 0x0E, 0x16, 0x00},
        {0x50, 0x84, 0x20, 0xF0, 0xC2, 0x0E, 0x04, 0x00},
    };
    static constexpr unsigned char k_vp5300_7th[4] = {0xD6, 0x56, 0x56, 0x44};
    const char                    *loa             = loa_id(dev);
    if (M_str_isempty(loa))
        return fail(err, err_size, "Missing LOA ID, cannot set terminal config (DFEE1E)");
    // This range check must come before the digit is used as an index, as both arrays have exactly
    // four entries.
    if (loa[0] < '1' || loa[0] > '4')
        return fail(err, err_size, "LOA ID must be between 1C and 4C");
    size_t        i = static_cast<size_t>(loa[0] - '1');
    unsigned char v[8];
    // The model changes go into a copy, since the table itself is constant and shared by every
    // call.
    M_mem_copy(v, k_cfg[i], 8);
    int model = neo_model(dev);
    if (model == NEO_MODEL_VP5300)
        v[6] = k_vp5300_7th[i];
    if (model == NEO_MODEL_VP8800 || model == NEO_MODEL_VP3600)
        v[0] = 0xF0;
    put_hex(out, out_size, v, 8);
    return true;
}

// On NEO1 and AR3 readers the record is left out of tables loaded with cless 0; everywhere else
// the fixed value goes. The row has no default, so an empty value here does mean no record.
bool b_dfef4b(QX_dev_t *dev, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int cless)
{
    int p = neo_protocol(dev);
    if (cless == 0 && (p == NEO_PROTOCOL_NEO1 || p == NEO_PROTOCOL_AR3))
        return true;
    return b_fixed("100000", out, out_size);
}

// Shared by DFEF52 and DFEF62: a NEO1 reader gets "00", and for the other protocols both records
// are skipped.
bool b_neo1_00(QX_dev_t *dev, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    if (neo_protocol(dev) == NEO_PROTOCOL_NEO1)
        put(out, out_size, "00");
    return true;
}

bool b_dfef7d(QX_dev_t *, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    return b_fixed("01", out, out_size);
}

// Names the group a contactless record belongs to, as one byte: group 0xE1 gives "E1". Group 0
// stands for the defaults, which carry no group record.
bool b_dfee2d(QX_dev_t *, const char *, uint8_t group, char *out, size_t out_size, char *, size_t, int cless)
{
    if (group != 0 && cless != 0)
        put_hex(out, out_size, &group, 1);
    return true;
}

bool b_dfee1d(QX_dev_t *, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    return b_fixed("06032A0C31", out, out_size);
}

// Takes the generated value and clears bits before sending. A result shorter than two bytes counts
// as no value, because both of the first two bytes may be changed below; the record is then
// skipped.
bool b_9f66(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    M_buf_t *b = M_buf_create();
    QX_icc_gen_9F66(dev, aid, b);
    if (M_buf_len(b) < 2) {
        M_buf_cancel(b);
        return true;
    }
    unsigned char v[16];
    // Bounds the copy to the local array, so a generated value longer than 16 bytes is cut to its
    // first 16.
    size_t        n = M_MIN(M_buf_len(b), sizeof(v));
    M_mem_copy(v, M_buf_peek(b), n);
    M_buf_cancel(b);
    // Clears the top bit of the first byte for every model and brand: B6 becomes 36.
    v[0] &= static_cast<unsigned char>(~0x80);
    if (neo_model(dev) == NEO_MODEL_VP3350BT && is_disc(aid))
        v[1] &= static_cast<unsigned char>(~0x40);
    put_hex(out, out_size, v, n);
    return true;
}

// Sends the AID's terminal capabilities with the second byte reduced to the masked bits and the
// other two bytes unchanged. From E0F8C8, mask 0x08 (DFEE28) gives E008C8 and mask 0xF0 (DFEE29)
// gives E0F0C8. The two masks share no bit, so a capability bit reaches at most one of the two
// records.
bool caps_byte2(QX_dev_t *dev, const char *aid, unsigned char mask, char *out, size_t out_size, char *err,
                size_t err_size)
{
    unsigned char b[3];
    bool          decoded = false;
    if (!termcaps(dev, aid, b, &decoded))
        return fail(err, err_size, "Failed to retrieve data");
    if (!decoded)
        return fail(err, err_size, "Failed to decode");
    b[1] &= mask;
    put_hex(out, out_size, b, 3);
    return true;
}

bool b_dfee28(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *err, size_t err_size, int)
{
    return caps_byte2(dev, aid, 0x08, out, out_size, err, err_size);
}

bool b_dfee29(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *err, size_t err_size, int)
{
    return caps_byte2(dev, aid, 0xF0, out, out_size, err, err_size);
}

// An empty limit is not an error: the row's default, 9999.99, then applies. The limit string
// belongs to this function and is freed after the copy.
bool b_dfee34(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    char *lim = neo_get_cless_limit(dev, aid);
    put(out, out_size, lim);
    M_free(lim);
    return true;
}

// Needs both test mode and an Amex AID for the special value; either one alone gives the usual
// "010701".
bool b_dfee35(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    return b_fixed(testmode(dev) && is_amex(aid) ? "012701" : "010701", out, out_size);
}

// Builds a run of three-byte entries: brand code, transaction type, group. With three AIDs and
// Mastercard at index 1, group E1 gives 0200E1 0220E1 on most models. On a VP3350BT the AID form
// gives 0200E1 0201E1 0209E1 0220E3, sending type 20 to the final group. Group 0, no AID or an
// unlisted brand leaves the record out.
bool dfee54(QX_dev_t *dev, const char *aid, uint8_t group, char *out, size_t out_size, bool aid_form)
{
    const char *brand = brand_code(aid);
    if (group == 0 || M_str_isempty(aid) || brand == nullptr)
        return true;
    bool        vp3350 = neo_model(dev) == NEO_MODEL_VP3350BT;
    neo_data_t *d      = neo_data(dev);
    size_t      n      = enabled_aids(dev);
    unsigned    final_group = 0xE0 + static_cast<unsigned>(n);
    unsigned    g           = group;
    // The final group is an extra one past the per-AID groups, so its entries point back to the
    // group of the first Mastercard AID: with three AIDs and Mastercard at index 1, E3 becomes E1.
    // With no Mastercard in the list, first_mc stays n and the group number is unchanged.
    if (group == final_group) {
        size_t first_mc = n;
        for (size_t i = 0; i < n; i++) {
            if (is_mc(M_list_str_at(d->aid_list, i))) {
                first_mc = i;
                break;
            }
        }
        g = 0xE0 + static_cast<unsigned>(first_mc);
    }
    static constexpr const char *k_types_vp3350[] = {"00", "01", "09", "20"};
    static constexpr const char *k_types[]        = {"00", "20"};
    const char *const           *types            = vp3350 ? k_types_vp3350 : k_types;
    size_t                       ntypes           = vp3350 ? 4 : 2;
    M_buf_t                     *b                = M_buf_create();
    for (size_t i = 0; i < ntypes; i++) {
        // Once changed, g keeps the final group for the rest of the loop. That touches no other
        // entry because type "20" is the last in the list; a type added after it would take the
        // final group as well.
        if (vp3350 && aid_form && M_str_eq(types[i], "20") && is_mc(aid) && group < final_group)
            g = final_group;
        M_buf_add_str(b, brand);
        M_buf_add_str(b, types[i]);
        M_bprintf(b, "%02X", g & 0xFF);
    }
    char *t = M_buf_finish_str(b, nullptr);
    put(out, out_size, t);
    M_free(t);
    return true;
}

bool b_dfee54_group(QX_dev_t *dev, const char *aid, uint8_t group, char *out, size_t out_size, char *, size_t, int)
{
    return dfee54(dev, aid, group, out, out_size, false);
}

// Differs from the group form in one case: on a VP3350BT, for a Mastercard AID below the final
// group, the type 20 entry names the final group.
bool b_dfee54_aid(QX_dev_t *dev, const char *aid, uint8_t group, char *out, size_t out_size, char *, size_t, int)
{
    return dfee54(dev, aid, group, out, out_size, true);
}

// Needs a group as well as a known brand, so the defaults (group 0) go out without this record.
bool b_dfee59(QX_dev_t *, const char *aid, uint8_t group, char *out, size_t out_size, char *, size_t, int)
{
    const char *brand = brand_code(aid);
    if (group != 0 && brand != nullptr)
        put(out, out_size, brand);
    return true;
}

bool b_9f1d(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    char v[64] = {0};
    QX_icc_gen_mc_9F1D(dev, aid, v, sizeof(v));
    put(out, out_size, v);
    return true;
}

// First byte of the AID's terminal capabilities, cut straight from the hex text: "E0F8C8" gives
// "E0". The digits are not checked here; a length other than six fails the table.
bool b_df8117(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *err, size_t err_size, int)
{
    const char *tc = QX_load_get_emvfield(dev->load, aid, 9, 1);
    if (M_str_len(tc) != 6)
        return fail(err, err_size, "Failed to retrieve term caps");
    char v[3] = {tc[0], tc[1], '\0'};
    put(out, out_size, v);
    return true;
}

// The third byte, taken the same way as in b_df8117: "E0F8C8" gives "C8".
bool b_df811f(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *err, size_t err_size, int)
{
    const char *tc = QX_load_get_emvfield(dev->load, aid, 9, 1);
    if (M_str_len(tc) != 6)
        return fail(err, err_size, "Failed to retrieve term caps");
    char v[3] = {tc[4], tc[5], '\0'};
    put(out, out_size, v);
    return true;
}

// The second byte of the CVM-limit capabilities above (or below) the limit,
// or of the AID's terminal capabilities.
unsigned char cvm_byte(QX_dev_t *dev, const char *aid, bool above)
{
    char a[16] = {0};
    char b[16] = {0};
    if (QX_icc_gen_mc_termcaps_above_below(dev, aid, a, sizeof(a), b, sizeof(b))) {
        const char   *t = above ? a : b;
        unsigned char v[3];
        if (M_str_len(t) == 6 && M_bincodec_decode(v, 3, t, 6, M_BINCODEC_HEX) == 3)
            return v[1];
    }
    unsigned char v[3];
    bool          decoded = false;
    if (termcaps(dev, aid, v, &decoded) && decoded)
        return v[1];
    return 0;
}

// Above the limit, bit 0x08 is taken out: a second byte of F8 gives F0. A VP3350BT ignores the
// capabilities and goes by the group instead, 08 for the final group and 20 for the others.
bool b_df8118(QX_dev_t *dev, const char *aid, uint8_t group, char *out, size_t out_size, char *, size_t, int)
{
    unsigned char v;
    if (neo_model(dev) == NEO_MODEL_VP3350BT)
        v = group == 0xE0 + enabled_aids(dev) ? 0x08 : 0x20;
    else
        v = static_cast<unsigned char>(cvm_byte(dev, aid, true) & ~0x08);
    put_hex(out, out_size, &v, 1);
    return true;
}

// The counterpart of b_df8118 for amounts below the limit: here bit 0x08 is the one bit kept, so
// F8 gives 08 and F0 gives 00.
bool b_df8119(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    unsigned char v = neo_model(dev) == NEO_MODEL_VP3350BT ? 0x08 : static_cast<unsigned char>(cvm_byte(dev, aid, false) & 0x08);
    put_hex(out, out_size, &v, 1);
    return true;
}

bool b_df811b(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int cless)
{
    return b_fixed(cless == 0 || QX_load_has_cless(dev->load, aid) ? "B0" : "F0", out, out_size);
}

// Keeps bit 0x20 of the second capability byte: F8 gives 20, and 40 gives 00. Missing or malformed
// capabilities fail the table, unlike in b_df8118, which falls back to 0.
bool b_df811e(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *err, size_t err_size, int)
{
    unsigned char b[3];
    bool          decoded = false;
    if (!termcaps(dev, aid, b, &decoded))
        return fail(err, err_size, "Failed to retrieve data");
    if (!decoded)
        return fail(err, err_size, "Failed to decode");
    unsigned char v = b[1] & 0x20;
    put_hex(out, out_size, &v, 1);
    return true;
}

// Field 28 set to "rs" lifts the limit to 9999.99 without looking further. Otherwise
// QX_icc_get_nodcvm_cless_limit names both the field that holds the limit and the default to use
// when that field is empty.
bool b_df8124(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    if (M_str_caseeq(QX_load_get_emvfield(dev->load, aid, 28, 1), "rs"))
        return b_fixed("9999.99", out, out_size);
    const char *dflt  = nullptr;
    uint64_t    field = QX_icc_get_nodcvm_cless_limit(dev, aid, &dflt);
    const char *v     = QX_load_get_emvfield(dev->load, aid, field, 1);
    put(out, out_size, M_str_isempty(v) ? M_str_safe(dflt) : v);
    return true;
}

// Wraps the 9F1D record, tag and length included, inside the value of FF69. The length is half the
// number of hex digits, so 16 digits give 9F1D08 followed by the value. The 64-byte buffer keeps
// it to 31 bytes at most, which fits the single length byte.
bool b_ff69(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    char v[64] = {0};
    QX_icc_gen_mc_9F1D(dev, aid, v, sizeof(v));
    if (M_str_isempty(v))
        return true;
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "9F1D%02X%s", static_cast<unsigned>(M_str_len(v) / 2), v);
    char *t = M_buf_finish_str(b, nullptr);
    put(out, out_size, t);
    M_free(t);
    return true;
}

bool b_9f6d(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    M_buf_t *b = M_buf_create();
    QX_icc_gen_amex_9F6D(dev, aid, b);
    put_buf(out, out_size, b);
    return true;
}

bool b_9f6e(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    // The flag must be in the info dictionary before the generator is called, and nothing here
    // takes it out again afterwards.
    if (neo_model(dev) == NEO_MODEL_VP3350BT)
        M_hash_dict_insert(info_dict(dev), "expresspay4", "YES");
    M_buf_t *b = M_buf_create();
    QX_icc_gen_amex_9F6E(dev, aid, b);
    put_buf(out, out_size, b);
    return true;
}

// Goes out only for an Amex AID in test mode; in other cases the value stays empty and the record
// is skipped.
bool b_dfed7f(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    if (!testmode(dev) || !is_amex(aid))
        return true;
    unsigned char v[18] = {0};
    v[16]               = 0x10;
    put_hex(out, out_size, v, sizeof(v));
    return true;
}

// Same condition as b_dfed7f. The 288 bytes become 576 hex digits, the longest value a builder
// here writes, so the value buffer must not shrink below 577 characters.
bool b_dfef53(QX_dev_t *dev, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    if (!testmode(dev) || !is_amex(aid))
        return true;
    unsigned char v[288] = {0};
    v[118]               = 0x07;
    v[124]               = 0x02;
    v[208]               = 0x03;
    v[214]               = 0x02;
    put_hex(out, out_size, v, sizeof(v));
    return true;
}

bool b_9f06(QX_dev_t *, const char *aid, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    if (!M_str_isempty(aid))
        put(out, out_size, aid);
    return true;
}

bool b_dfee4d(QX_dev_t *, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int)
{
    return b_fixed("14", out, out_size);
}

bool b_dfee53(QX_dev_t *, const char *, uint8_t, char *out, size_t out_size, char *, size_t, int cless)
{
    return b_fixed(cless != 0 ? "02" : "00", out, out_size);
}

// ---- tables ----

#define R(tag, neo1, fn, field, dflt, enc, width) {tag, neo1, fn, field, dflt, enc, width}
// The null tag ends the loop in neo_load_table_ex. A table without this row would be read past its
// end.
#define END {nullptr, nullptr, nullptr, 0, nullptr, 0, 0}

// Rows shared by several tables.
#define ROW_5F2A R("5F2A", nullptr, nullptr, 3, "840", ENC_BCD, 2)
#define ROW_5F36 R("5F36", nullptr, nullptr, 4, "02", ENC_BCD, 1)
// Rows with neither builder nor default, like this one, drop out of the load when their field is
// empty.
#define ROW_9F09 R("9F09", nullptr, nullptr, 20, nullptr, ENC_HEX, 0)
#define ROW_9F1A R("9F1A", nullptr, nullptr, 2, "840", ENC_BCD, 2)
#define ROW_9F1B R("9F1B", nullptr, nullptr, 5, "0.00", ENC_AMOUNT, 4)
#define ROW_9F1E R("9F1E", nullptr, b_9f1e, 0, nullptr, ENC_TEXT, 0)
#define ROW_9F33 R("9F33", nullptr, nullptr, 9, nullptr, ENC_HEX, 0)
#define ROW_9F35 R("9F35", nullptr, nullptr, 8, nullptr, ENC_HEX, 0)
#define ROW_9F40 R("9F40", nullptr, nullptr, 10, nullptr, ENC_HEX, 0)
#define ROW_9F4E R("9F4E", nullptr, b_9f4e, 0, nullptr, ENC_TEXT, 0)
#define ROW_DF10 R("DF10", nullptr, b_df10, 0, nullptr, ENC_TEXT, 0)
#define ROW_DFEE18 R("DFEE18", nullptr, nullptr, 0, "80", ENC_HEX, 0)
#define ROW_DFEE22 R("DFEE22", nullptr, nullptr, 0, "323C3C", ENC_HEX, 0)
#define ROW_DFEF4B R("DFEF4B", nullptr, b_dfef4b, 0, nullptr, ENC_HEX, 0)
#define ROW_DFEF52 R("DFEF52", nullptr, b_neo1_00, 0, nullptr, ENC_HEX, 0)
#define ROW_DFEF62 R("DFEF62", nullptr, b_neo1_00, 0, nullptr, ENC_HEX, 0)
#define ROW_DFEF7D R("DFEF7D", nullptr, b_dfef7d, 0, nullptr, ENC_HEX, 0)
#define ROW_DFEE2D R("DFEE2D", "FFE4", b_dfee2d, 0, nullptr, ENC_HEX, 0)
#define ROW_DF8120 R("DF8120", "FFFE", nullptr, 16, nullptr, ENC_HEX, 0)
#define ROW_DF8121 R("DF8121", "FFFF", nullptr, 18, nullptr, ENC_HEX, 0)
#define ROW_DF8122 R("DF8122", "FFFD", nullptr, 17, nullptr, ENC_HEX, 0)
// Without a default, unlike ROW_9F1B, which reads the same field 5 but falls back to 0.00.
#define ROW_DF8123 R("DF8123", nullptr, nullptr, 5, nullptr, ENC_AMOUNT, 6)
#define ROW_DF8124 R("DF8124", nullptr, b_df8124, 0, nullptr, ENC_AMOUNT, 6)
#define ROW_DF8126 R("DF8126", "FFF5", nullptr, 7, "50.00", ENC_AMOUNT, 6)
#define ROW_DFEE1D R("DFEE1D", "FFEE1D", b_dfee1d, 0, nullptr, ENC_HEX, 0)
#define ROW_DFEE34 R("DFEE34", "FFF1", b_dfee34, 0, "9999.99", ENC_AMOUNT, 6)
#define ROW_DFEE35 R("DFEE35", "FFF4", b_dfee35, 0, nullptr, ENC_HEX, 0)
#define ROW_DFEE36 R("DFEE36", nullptr, nullptr, 7, "50.00", ENC_AMOUNT, 6)
#define ROW_DFEE54 R("DFEE54", "FFE9", b_dfee54_group, 0, nullptr, ENC_HEX, 0)
#define ROW_DFEE54_AID R("DFEE54", "FFE9", b_dfee54_aid, 0, nullptr, ENC_HEX, 0)
#define ROW_DFEE59 R("DFEE59", "FFEA", b_dfee59, 0, nullptr, ENC_HEX, 0)
#define ROW_DFED11 R("DFED11", nullptr, nullptr, 0, "00", ENC_HEX, 0)
#define ROW_9F66 R("9F66", nullptr, b_9f66, 0, nullptr, ENC_HEX, 0)
#define ROW_9F6D_AMEX R("9F6D", nullptr, b_9f6d, 0, nullptr, ENC_HEX, 0)
#define ROW_9F6E R("9F6E", nullptr, b_9f6e, 0, nullptr, ENC_HEX, 0)

// Records go out in the order of the rows, so moving a row changes the bytes sent.
constexpr row neo_table_contact_default[] = {
    ROW_5F2A, ROW_5F36, ROW_9F1A, ROW_9F1E, ROW_9F33, ROW_9F35, ROW_9F40, ROW_9F4E, ROW_DF10,
    R("DF11", nullptr, b_df11, 0, nullptr, ENC_HEX, 0),
    R("DF26", nullptr, nullptr, 0, "01", ENC_HEX, 0),
    R("DF27", nullptr, nullptr, 0, "00", ENC_HEX, 0),
    R("DFEE15", nullptr, nullptr, 0, "01", ENC_HEX, 0),
    R("DFEE16", nullptr, nullptr, 0, "00", ENC_HEX, 0),
    R("DFEE17", nullptr, b_dfee17, 0, "07", ENC_HEX, 0),
    ROW_DFEE18,
    R("DFEE1B", nullptr, b_dfee1b, 0, nullptr, ENC_TEXT, 0),
    R("DFEE1E", nullptr, b_dfee1e, 0, nullptr, ENC_HEX, 0),
    R("DFEE1F", nullptr, nullptr, 0, "80", ENC_HEX, 0),
    ROW_DFEE22, ROW_DFEF4B, ROW_DFEF52, ROW_DFEF62, ROW_DFEF7D, END,
};

// DF13, DF14 and DF15 read fields 16, 18 and 17, in that order and not ascending. The contactless
// rows DF8120, DF8121 and DF8122 draw on the same fields in the same order.
constexpr row neo_table_contact_aid[] = {
    ROW_5F2A,
    ROW_5F36,
    ROW_9F09,
    ROW_9F1B,
    R("DF13", nullptr, nullptr, 16, nullptr, ENC_HEX, 0),
    R("DF14", nullptr, nullptr, 18, nullptr, ENC_HEX, 0),
    R("DF15", nullptr, nullptr, 17, nullptr, ENC_HEX, 0),
    R("DF17", nullptr, nullptr, 14, nullptr, ENC_BCD, 4),
    R("DF18", nullptr, nullptr, 13, nullptr, ENC_BCD, 1),
    R("DF19", nullptr, nullptr, 15, nullptr, ENC_BCD, 1),
    R("DF25", nullptr, nullptr, 12, nullptr, ENC_HEX, 0),
    R("DF28", nullptr, nullptr, 11, nullptr, ENC_HEX, 0),
    R("DFEE15", nullptr, nullptr, 0, "01", ENC_HEX, 0),
    END,
};

#define CLESS_DEFAULT_ROWS                                                                                        \
    ROW_DFEE2D, ROW_5F2A, ROW_5F36, ROW_9F09, ROW_9F1A, ROW_9F1B, ROW_9F33, ROW_9F35, ROW_9F40, ROW_9F66,         \
        R("DFEE7F", nullptr, nullptr, 0, "01", ENC_HEX, 0), ROW_DF8120, ROW_DF8121, ROW_DF8122, ROW_DFEE1D,       \
        R("DFEE28", nullptr, b_dfee28, 0, nullptr, ENC_HEX, 0), R("DFEE29", nullptr, b_dfee29, 0, nullptr, ENC_HEX, 0), \
        ROW_DFEE34, ROW_DFEE35, ROW_DFEE36, R("DFEE44", "FFF3", nullptr, 0, "9BFF", ENC_HEX, 0), ROW_DFEE54,      \
        ROW_DFEE59, ROW_DFED11, ROW_DFEF4B

constexpr row neo_table_cless_default[]        = {CLESS_DEFAULT_ROWS, END};
constexpr row neo_table_cless_default_vp3350[] = {CLESS_DEFAULT_ROWS, ROW_DF8126, END};

// Holds the rows both Mastercard tables share after DFEE2D, because the VP3350BT table puts 5F2A
// and 5F36 in between. Its 9F6D comes from field 26, while the Amex tables build the same tag with
// b_9f6d.
#define MC_ROWS_AFTER_2D                                                                                          \
    ROW_9F09, ROW_9F1A, R("9F1D", nullptr, b_9f1d, 0, nullptr, ENC_HEX, 0), ROW_9F1E, ROW_9F33, ROW_9F35,         \
        ROW_9F40, R("9F6D", nullptr, nullptr, 26, nullptr, ENC_HEX, 0),                                          \
        R("DF8117", nullptr, b_df8117, 0, nullptr, ENC_HEX, 0), R("DF8118", nullptr, b_df8118, 0, nullptr, ENC_HEX, 0), \
        R("DF8119", nullptr, b_df8119, 0, nullptr, ENC_HEX, 0), R("DF811A", nullptr, nullptr, 25, nullptr, ENC_HEX, 0), \
        R("DF811B", nullptr, b_df811b, 0, nullptr, ENC_HEX, 0), R("DF811C", nullptr, nullptr, 0, "012C", ENC_HEX, 0),  \
        R("DF811D", nullptr, nullptr, 0, "00", ENC_HEX, 0), R("DF811E", nullptr, b_df811e, 0, nullptr, ENC_HEX, 0),    \
        R("DF811F", nullptr, b_df811f, 0, nullptr, ENC_HEX, 0), ROW_DF8120, ROW_DF8121, ROW_DF8122, ROW_DF8123,    \
        ROW_DF8124, R("DF8125", nullptr, nullptr, 0, "9999.99", ENC_AMOUNT, 6), ROW_DF8126,                       \
        R("DF812C", nullptr, nullptr, 0, "00", ENC_HEX, 0), R("DFEE0F", nullptr, nullptr, 0, "01", ENC_HEX, 0),   \
        ROW_DFEE54, ROW_DFEE59, R("DF8132", nullptr, nullptr, 0, "0000", ENC_HEX, 0),                             \
        R("DF8133", nullptr, nullptr, 0, "0960", ENC_HEX, 0), R("DF8134", nullptr, nullptr, 0, "0FA0", ENC_HEX, 0), \
        R("DF8135", nullptr, nullptr, 0, "0FA0", ENC_HEX, 0), R("DF8136", nullptr, nullptr, 0, "0FA0", ENC_HEX, 0), \
        R("FF69", nullptr, b_ff69, 0, nullptr, ENC_HEX, 0)

constexpr row neo_table_cless_mc[]        = {ROW_DFEE2D, MC_ROWS_AFTER_2D, END};
constexpr row neo_table_cless_mc_VP3350[] = {ROW_DFEE2D, ROW_5F2A, ROW_5F36, MC_ROWS_AFTER_2D, END};

constexpr row neo_table_cless_amex[] = {
    ROW_DFEE2D, ROW_5F2A,   ROW_5F36,   ROW_9F09,   ROW_9F1A,   ROW_9F33,   ROW_9F35,
    ROW_9F40,   ROW_9F6D_AMEX, ROW_9F6E, ROW_DF8120, ROW_DF8121, ROW_DF8122, ROW_DF8123,
    ROW_DF8126, R("DFED7F", nullptr, b_dfed7f, 0, nullptr, ENC_HEX, 0), ROW_DFEE34, ROW_DFEE36, ROW_DFEE54, ROW_DFEE59,
    R("DFEF53", nullptr, b_dfef53, 0, nullptr, ENC_HEX, 0), END,
};

// Against the other Amex table this one adds 9C and leaves out the two test-mode records, DFED7F
// and DFEF53: 21 + 1 - 2 = 20 rows.
constexpr row neo_table_cless_amex_VP3350[] = {
    ROW_DFEE2D, ROW_5F2A,   ROW_5F36,   R("9C", nullptr, nullptr, 0, "00", ENC_HEX, 0), ROW_9F09, ROW_9F1A, ROW_9F33,
    ROW_9F35,   ROW_9F40,   ROW_9F6D_AMEX, ROW_9F6E, ROW_DF8120, ROW_DF8121, ROW_DF8122, ROW_DF8123, ROW_DF8126,
    ROW_DFEE34, ROW_DFEE36, ROW_DFEE54, ROW_DFEE59, END,
};

constexpr row neo_table_cless_disc[] = {
    ROW_DFEE2D, ROW_5F2A,   ROW_5F36,   ROW_9F09,   ROW_9F1A,   ROW_9F33,   ROW_9F35,   ROW_9F40,   ROW_9F66,   ROW_DF8120,
    ROW_DF8121, ROW_DF8122, ROW_DF8123, ROW_DF8124, ROW_DF8126, ROW_DFEE34, ROW_DFEE35, ROW_DFEE36, ROW_DFEE54, ROW_DFEE59,
    END,
};

#define CLESS_AID_ROWS                                                                                            \
    ROW_DFEE2D, R("9F06", nullptr, b_9f06, 0, nullptr, ENC_HEX, 0), R("DFEE2E", "FFE5", nullptr, 0, "10", ENC_HEX, 0), \
        R("DFEE4B", "FFE1", nullptr, 0, "01", ENC_HEX, 0), R("DFEE4D", "FFE3", b_dfee4d, 0, nullptr, ENC_HEX, 0),   \
        R("DFEE53", "FFE8", b_dfee53, 0, nullptr, ENC_HEX, 0)

constexpr row neo_table_cless_aid[]        = {CLESS_AID_ROWS, END};
// Adds the brand and group records to the AID itself, in the AID form of DFEE54.
constexpr row neo_table_cless_aid_VP3350[] = {CLESS_AID_ROWS, ROW_DFEE54_AID, ROW_DFEE59, END};

constexpr row neo_table_msr_contact[] = {
    ROW_5F2A,   ROW_5F36,   ROW_9F1A,   ROW_9F1E,   ROW_9F33,   ROW_9F35, ROW_9F40, ROW_9F4E,
    ROW_DF10,   ROW_DFEE18, ROW_DFEE22, ROW_DFEF4B, ROW_DFEF52, ROW_DFEF62, ROW_DFEF7D, END,
};

constexpr row neo_table_msr_cless[] = {
    ROW_DFEE2D, ROW_5F2A, ROW_5F36, ROW_9F1A, ROW_9F33, ROW_9F35, ROW_9F40, ROW_DFEE1D, ROW_DFED11, ROW_DFEF4B, END,
};

// Leaves out the END row, so the counts below are counts of real records. The array is taken by
// reference because a pointer would lose its size.
template <size_t N> constexpr size_t rows_of(const row (&)[N]) { return N - 1; }

// The counts make the build stop when a row is dropped or added by accident; a change made on
// purpose must update the number here as well.
static_assert(rows_of(neo_table_contact_default) == 24, "contact default rows");
static_assert(rows_of(neo_table_contact_aid) == 13, "contact AID rows");
static_assert(rows_of(neo_table_cless_default) == 25, "contactless default rows");
static_assert(rows_of(neo_table_cless_default_vp3350) == 26, "contactless default rows (VP3350BT)");
static_assert(rows_of(neo_table_cless_mc) == 35, "Mastercard rows");
static_assert(rows_of(neo_table_cless_mc_VP3350) == 37, "Mastercard rows (VP3350BT)");
static_assert(rows_of(neo_table_cless_amex) == 21, "Amex rows");
static_assert(rows_of(neo_table_cless_amex_VP3350) == 20, "Amex rows (VP3350BT)");
static_assert(rows_of(neo_table_cless_disc) == 20, "Discover rows");
static_assert(rows_of(neo_table_cless_aid) == 6, "contactless AID rows");
static_assert(rows_of(neo_table_cless_aid_VP3350) == 8, "contactless AID rows (VP3350BT)");
static_assert(rows_of(neo_table_msr_contact) == 15, "magnetic-stripe contact rows");
static_assert(rows_of(neo_table_msr_cless) == 10, "magnetic-stripe contactless rows");

// Picks the table for a load type and sets *cless, which steers both the builders and the field
// lookups: 1 from type 5 up, 0 below. An unknown type gives null. The VP3350BT has its own tables
// for types 5, 6, 7 and 9 and shares the rest.
const row *table_of(QX_dev_t *dev, int type, int *cless)
{
    bool vp3350 = neo_model(dev) == NEO_MODEL_VP3350BT;
    *cless      = type >= 5 ? 1 : 0;
    switch (type) {
        case 1:
            return neo_table_msr_contact;
        case 2:
            return neo_table_msr_cless;
        case 3:
            return neo_table_contact_default;
        case 4:
            return neo_table_contact_aid;
        case 5:
            return vp3350 ? neo_table_cless_default_vp3350 : neo_table_cless_default;
        case 6:
            return vp3350 ? neo_table_cless_mc_VP3350 : neo_table_cless_mc;
        case 7:
            return vp3350 ? neo_table_cless_amex_VP3350 : neo_table_cless_amex;
        case 8:
            return neo_table_cless_disc;
        case 9:
            return vp3350 ? neo_table_cless_aid_VP3350 : neo_table_cless_aid;
        default:
            return nullptr;
    }
}

// Fields that are read without the AID even when the table is for one. Field 9 is among them, so
// the 9F33 record carries the terminal-wide value, while termcaps reads the same field for the
// AID; the records derived from it can therefore differ from 9F33.
bool global_only(uint32_t field)
{
    switch (field) {
        case 2:
        case 3:
        case 4:
        case 8:
        case 9:
        case 10:
        case 31:
            return true;
        default:
            return false;
    }
}

// One value encoded as its row says; NULL with the error set.
unsigned char *encode(const row &r, const char *tag, const char *value, size_t *len, char *err, size_t err_size)
{
    // The encoders return memory that the caller frees. In the number case a text that does not
    // parse is refused here, before any record is built.
    switch (r.enc) {
        case ENC_TEXT:
            return neo_tlv_build_tlv_bin(tag, reinterpret_cast<const unsigned char *>(value), M_str_len(value), len,
                                         err, err_size);
        case ENC_HEX:
            return neo_tlv_build_tlv_hex(tag, value, len, err, err_size);
        case ENC_BCD: {
            uint64_t n = 0;
            if (M_str_to_uint64_ex(value, M_str_len(value), 10, &n, nullptr) != M_STR_INT_SUCCESS) {
                M_str_cpy(err, err_size, "Invalid number");
                return nullptr;
            }
            return neo_tlv_build_tlv_num(tag, n, r.width, len, err, err_size);
        }
        case ENC_AMOUNT:
            return neo_tlv_build_tlv_money(tag, value, r.width, len, err, err_size);
        default:
            M_str_cpy(err, err_size, "Invalid TLV data type");
            return nullptr;
    }
}

// Values are bounded: the longest builder value is 288 bytes.
constexpr size_t k_value_size = 1024;

} // namespace

// Walks one table and joins the encoded records into a single block that the caller frees. It is
// all or nothing: a builder or encoder that fails discards the records already built and returns
// null, with the tag in front of the message. On such a return both outputs are 0. A tac_deny that
// is not null replaces the value of DF8121.
unsigned char *neo_load_table_ex(QX_dev_t *dev, const char *aid, uint8_t group, int type, const char *tac_deny,
                                 size_t *out_len, size_t *out_count, char *err, size_t err_size)
{
    if (out_len != nullptr)
        *out_len = 0;
    if (out_count != nullptr)
        *out_count = 0;
    int        cless = 0;
    // A null dev ends up as a null table, so it returns here with an error before the protocol is
    // asked for below.
    const row *tab   = dev != nullptr ? table_of(dev, type, &cless) : nullptr;
    if (tab == nullptr) {
        M_str_cpy(err, err_size, "Invalid/Unknown load type requested");
        return nullptr;
    }
    bool     neo1  = neo_protocol(dev) == NEO_PROTOCOL_NEO1;
    M_buf_t *out   = M_buf_create();
    size_t   count = 0;
    char    *value = static_cast<char *>(M_malloc(k_value_size));
    char     berr[256];
    for (const row *r = tab; r->tag != nullptr; r++) {
        // The replacement tag is used in the record, the log and the messages alike, so on a NEO1
        // reader DF8121 shows up as FFFF.
        const char *tag = neo1 && r->tag_neo1 != nullptr ? r->tag_neo1 : r->tag;
        // Both texts are cleared for each row; otherwise a row without a value would send the one
        // left from the row before.
        value[0]        = '\0';
        berr[0]         = '\0';
        if (r->build != nullptr && !r->build(dev, aid, group, value, k_value_size, berr, sizeof(berr), cless)) {
            fail(err, err_size, "%s: %s", tag, berr);
            M_free(value);
            M_buf_cancel(out);
            return nullptr;
        }
        // Fields outside the global list are asked for by AID and by exactly this interface,
        // through a different lookup from the global ones.
        if (value[0] == '\0' && r->field != 0) {
            const char *v = global_only(r->field) ? QX_load_get_emvfield(dev->load, nullptr, r->field, cless)
                                                  : QX_load_get_emvfield_exact_iface(dev->load, aid, r->field, cless);
            if (!M_str_isempty(v))
                M_str_cpy(value, k_value_size, v);
        }
        if (value[0] == '\0' && r->dflt != nullptr)
            M_str_cpy(value, k_value_size, r->dflt);
        // Leaving a row out is normal and does not count as a failure; it is only noted in the
        // debug log.
        if (value[0] == '\0') {
            QX_dev_log(dev, QX_LOG_DEBUG, "    %s: Skipping", tag);
            continue;
        }
        // The TAC Deny of the element itself, never a match elsewhere.
        if (tac_deny != nullptr && M_str_eq(r->tag, "DF8121")) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Modifying TAC Deny for final MC group");
            M_str_cpy(value, k_value_size, tac_deny);
        }
        QX_dev_log(dev, QX_LOG_DEBUG, "    %s: %s", tag, value);
        size_t         n   = 0;
        unsigned char *tlv = encode(*r, tag, value, &n, berr, sizeof(berr));
        if (tlv == nullptr) {
            fail(err, err_size, "%s: %s", tag, berr);
            M_free(value);
            M_buf_cancel(out);
            return nullptr;
        }
        M_buf_add_bytes(out, tlv, n);
        M_free(tlv);
        count++;
    }
    M_free(value);
    // A table whose rows were all skipped is an error, so that a caller does not send a load
    // command with nothing in it.
    if (count == 0) {
        M_buf_cancel(out);
        M_str_cpy(err, err_size, "No data to load");
        return nullptr;
    }
    size_t         n     = M_buf_len(out);
    // Copies the block out of the buffer into plain allocated memory, which the caller can free
    // without knowing about M_buf_t.
    unsigned char *bytes = static_cast<unsigned char *>(M_malloc(n));
    M_mem_copy(bytes, M_buf_peek(out), n);
    M_buf_cancel(out);
    if (out_len != nullptr)
        *out_len = n;
    if (out_count != nullptr)
        *out_count = count;
    return bytes;
}

// The form without an override: passing null for tac_deny leaves DF8121 with the value its row
// finds.
extern "C" unsigned char *neo_load_table(QX_dev_t *dev, const char *aid, uint8_t group, int type, size_t *out_len,
                                         size_t *out_count, char *err, size_t err_size)
{
    return neo_load_table_ex(dev, aid, group, type, nullptr, out_len, out_count, err, err_size);
}
