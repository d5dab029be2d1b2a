// TCPX contactless configuration: EMV fields of the device's load data as
// kernel values, the terminal, RID and AID blocks and the per-AID start
// blocks the kernel takes for a contactless transaction.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"

#include <quarnix/base.h>
#include <zorvane/qx_icc.h>

namespace {

// Turns configuration text into the tagged binary elements of the kernel's contactless setup. Each
// value is built in a scratch buffer, and a nested block is filled completely before wrap writes
// it into its parent. QX_tcpx_write_field_ex does the text conversion for the field helpers, and
// the number from QX_icc_brand picks the layout of an AID block. Writing the terminal block also
// rebuilds the MSD AID and RID lists in the driver data, while the start blocks and the query
// functions at the end read transaction state from driver_store.
constexpr int k_contact = 0;
constexpr int k_cless   = 1;

const QX_load_t *load_of(QX_dev_t *dev) { return dev != nullptr ? dev->load : nullptr; }

// These fields hold decimal money text. QX_tcpx_write_field_ex reads the others as hex, except
// field 19, which is a flag.
bool is_amount_field(uint64_t f) { return f == 5 || f == 6 || f == 7 || f == 14 || f == 23; }

// Currency exponent of the AID: field 4 as one hex byte; 2 when empty,
// unreadable or 0.
unsigned exponent(QX_dev_t *dev, const char *aid, bool cless)
{
    const char *t = QX_load_get_emvfield(load_of(dev), aid, 4, cless ? k_cless : k_contact);
    uint64_t    v = 0;
    // The text is parsed as hex and only 1 to 9 is accepted: "03" gives 3, while "10" reads as 16
    // and falls back to 2.
    if (M_str_isempty(t) || M_str_to_uint64_ex(t, M_str_len(t), 16, &v, nullptr) != M_STR_INT_SUCCESS || v == 0 ||
        v > 9)
        return 2;
    return static_cast<unsigned>(v);
}

// Decimal text in minor units of exponent e; 0 when unreadable or negative.
int64_t minor_units(const char *text, unsigned e)
{
    M_decimal_t d;
    if (M_str_isempty(text) || M_decimal_from_str(text, M_str_len(text), &d, nullptr) != M_DECIMAL_SUCCESS)
        return 0;
    // The exponent sets how many decimals move into the integer: "12.34" gives 1234 with e = 2 and
    // 12340 with e = 3.
    int64_t v = M_decimal_to_int(&d, static_cast<uint8_t>(e));
    return v < 0 ? 0 : v;
}

// Clamps to what four unsigned bytes can hold, for the BCD form too, then writes six BCD bytes or
// four big-endian binary bytes. 1234 becomes 00 00 00 00 12 34 or 00 00 04 D2. The lower clamp
// matters because callers may subtract 1 from an amount of 0.
void add_amount(M_buf_t *buf, int64_t v, bool bcd)
{
    if (v < 0)
        v = 0;
    if (v > 4294967295LL)
        v = 4294967295LL;
    if (bcd)
        M_buf_add_uintbcd(buf, static_cast<uint64_t>(v), 6);
    else
        M_buf_add_uintbin(buf, static_cast<uint64_t>(v), 4, M_BUF_BIG_ENDIAN);
}

// Bytes right-aligned in width (0: as they are); a longer value keeps its
// first bytes.
void add_width(M_buf_t *out, const M_buf_t *val, size_t width)
{
    // With width 2, the single byte 02 becomes 00 02, but 01 02 03 is cut to 01 02, so an
    // oversized number loses its low-order end.
    size_t n = M_buf_len(val);
    if (width != 0 && n < width)
        M_buf_add_fill(out, 0x00, width - n);
    M_buf_add_bytes(out, M_buf_peek(val), width != 0 && n > width ? width : n);
}

void vega(M_buf_t *out, unsigned tag, const M_buf_t *val)
{
    // Width 0 because the value has its final length by now; padding is done earlier, in
    // add_width.
    QX_vega_write_tlv(out, tag, reinterpret_cast<const unsigned char *>(M_buf_peek(val)), M_buf_len(val), 0);
}

void vega_hex(M_buf_t *out, unsigned tag, const char *hex)
{
    M_buf_t *v = M_buf_create();
    M_buf_add_bytes_hex(v, hex);
    vega(out, tag, v);
    M_buf_cancel(v);
}

// A field written with the field writer as a kernel element.
void vega_field(M_buf_t *out, QX_dev_t *dev, unsigned tag, const char *aid, uint64_t field, const char *dflt,
                size_t width, bool bcd = false)
{
    M_buf_t *v = M_buf_create();
    // The fixed true selects the contactless value of the field, so this helper cannot write
    // contact settings.
    QX_tcpx_write_field_ex(v, dev, aid, field, dflt, width, true, bcd);
    vega(out, tag, v);
    M_buf_cancel(v);
}

// A BER element inside a kernel block (Mastercard).
void ber(M_buf_t *out, const char *tag, const M_buf_t *val)
{
    QX_tcpx_write_std_tlv(out, tag, reinterpret_cast<const unsigned char *>(M_buf_peek(val)), M_buf_len(val), 0);
}

void ber_hex(M_buf_t *out, const char *tag, const char *hex)
{
    M_buf_t *v = M_buf_create();
    M_buf_add_bytes_hex(v, hex);
    ber(out, tag, v);
    M_buf_cancel(v);
}

void ber_field(M_buf_t *out, QX_dev_t *dev, const char *tag, const char *aid, uint64_t field, const char *dflt,
               size_t width, bool bcd)
{
    M_buf_t *v = M_buf_create();
    QX_tcpx_write_field_ex(v, dev, aid, field, dflt, width, true, bcd);
    ber(out, tag, v);
    M_buf_cancel(v);
}

// Takes ownership of inner and frees it, so callers must finish the block first and not touch it
// afterwards.
void wrap(M_buf_t *out, unsigned tag, M_buf_t *inner)
{
    vega(out, tag, inner);
    M_buf_cancel(inner);
}

bool has_cless_data(QX_dev_t *dev, const char *id) { return QX_load_has_cless(load_of(dev), id); }

// Byte i of the contactless terminal capabilities (field 9); 0 when shorter.
unsigned char termcaps_byte(QX_dev_t *dev, const char *aid, size_t i)
{
    M_buf_t *v = M_buf_create();
    M_buf_add_bytes_hex(v, M_str_safe(QX_load_get_emvfield(load_of(dev), aid, 9, k_cless)));
    unsigned char b = M_buf_len(v) > i ? static_cast<unsigned char>(M_buf_peek(v)[i]) : 0;
    M_buf_cancel(v);
    return b;
}

void add_9F33(M_buf_t *out, QX_dev_t *dev, const char *aid, bool third_zero = false)
{
    M_buf_t *v = M_buf_create();
    QX_icc_gen_cless_9F33_bin(dev, aid, v);
    // Blanks only the third byte and keeps the length: E0 28 C8 becomes E0 28 00. A value shorter
    // than three bytes goes out unchanged.
    if (third_zero && M_buf_len(v) >= 3) {
        M_buf_t *w = M_buf_create();
        M_buf_add_bytes(w, M_buf_peek(v), 2);
        M_buf_add_byte(w, 0x00);
        M_buf_add_bytes(w, M_buf_peek(v) + 3, M_buf_len(v) - 3);
        M_buf_cancel(v);
        v = w;
    }
    vega(out, 0x9F33, v);
    M_buf_cancel(v);
}

// The field numbers do not run in step with the tags: DF04 takes field 18 and DF05 takes field 17.
void add_dfs(M_buf_t *out, QX_dev_t *dev, const char *aid)
{
    vega_field(out, dev, 0xDF03, aid, 16, "FC500C8800", 5);
    vega_field(out, dev, 0xDF04, aid, 18, "0000000000", 5);
    vega_field(out, dev, 0xDF05, aid, 17, "FC500C8800", 5);
}

// Limits go out as four-byte binary amounts in minor units. Field 6 is raised by 1 on the way, so
// its default 9999.99 is sent as 1000000 with exponent 2.
void add_limits(M_buf_t *out, QX_dev_t *dev, const char *aid)
{
    vega_field(out, dev, 0xDF66, aid, 6, "9999.99", 4);
    vega_field(out, dev, 0xDF67, aid, 5, "0.00", 4);
    vega_field(out, dev, 0xDF68, aid, 7, "50.00", 4);
}

void mastercard_block(M_buf_t *blk, QX_dev_t *dev, const char *aid)
{
    // The inner elements are BER-TLV, unlike those of the other brands, and the block as a whole
    // becomes one kernel element, 0xFF23. Its amounts are requested as six-byte BCD.
    M_buf_t *mc = M_buf_create();
    ber_field(mc, dev, "9F09", aid, 20, "0002", 2, false);
    ber_field(mc, dev, "9F6D", aid, 26, "0001", 2, false);
    ber_field(mc, dev, "DF811A", aid, 25, "9F6A04", 3, false);
    const char *dflt  = nullptr;
    // The call picks both the field holding the limit and the default that goes with it, so the
    // two must be passed on together.
    uint64_t    field = QX_icc_get_nodcvm_cless_limit(dev, aid, &dflt);
    ber_field(mc, dev, "DF8124", aid, field, dflt, 6, true);
    QX_tcpx_write_mc_dcvmlimit(dev, mc, aid);
    ber_field(mc, dev, "DF8123", aid, 5, "0.00", 6, true);
    ber_field(mc, dev, "DF8126", aid, 7, "50.00", 6, true);
    unsigned char c1 = termcaps_byte(dev, aid, 0), c2 = termcaps_byte(dev, aid, 1), c3 = termcaps_byte(dev, aid, 2);
    auto          one = [&](const char *tag, unsigned char b) {
        QX_tcpx_write_std_tlv(mc, tag, &b, 1, 0);
    };
    one("DF8117", c1);
    // The second capability byte is split over several tags: 0x28 gives 20 in DF8118, 08 in DF8119
    // and 20 in DF811E. Bit 0x08 is removed from DF8118 because DF8119 carries it alone.
    one("DF8118", static_cast<unsigned char>(c2 & ~0x08));
    one("DF8119", static_cast<unsigned char>(c2 & 0x08));
    one("DF811E", static_cast<unsigned char>(c2 & 0x20));
    one("DF812C", 0x00);
    one("DF811F", c3);
    bool msd  = QX_icc_has_msd_cless();
    bool emv  = has_cless_data(dev, aid);
    // With MSD enabled this is 0x60 for an AID without contactless data and 0x20 for one with it;
    // without MSD it is 0xA0.
    one("DF811B", !emv && msd ? 0x60 : msd ? 0x20 : 0xA0);
    M_buf_t *v = M_buf_create();
    QX_icc_gen_mc_9F1D_bin(dev, aid, v);
    ber(mc, "9F1D", v);
    // v is reused, so the 9F1D bytes must be cleared first. The 9F53 text is then added as
    // characters, not decoded from hex.
    M_buf_truncate(v, 0);
    char t53[16] = {0};
    M_buf_add_str(v, M_str_safe(QX_icc_gen_9F53(dev, t53, sizeof(t53))));
    ber(mc, "9F53", v);
    M_buf_cancel(v);
    ber_hex(mc, "DF811C", "012C");
    ber_hex(mc, "DF811D", "00");
    ber_hex(mc, "DF812D", "000013");
    ber_hex(mc, "DF8130", "0D");
    ber_hex(mc, "DF8127", "2EE0");
    wrap(blk, 0xFF23, mc);
}

} // namespace

extern "C" {

void QX_tcpx_write_field_ex(M_buf_t *buf, QX_dev_t *dev, const char *aid, uint64_t field, const char *dflt,
                            size_t width, bool cless, bool bcd)
{
    if (buf == nullptr)
        return;
    const char *t = QX_load_get_emvfield(load_of(dev), aid, field, cless ? k_cless : k_contact);
    // The default takes the same path as a configured value, so it must be decimal text for an
    // amount field and hex text for an ordinary one.
    if (M_str_isempty(t))
        t = dflt;
    M_buf_t *v = M_buf_create();
    if (is_amount_field(field)) {
        int64_t  amount = minor_units(t, exponent(dev, aid, cless));
        // Field 23 is BCD whatever the caller passes.
        bool     as_bcd = field == 23 || bcd;
        uint32_t brand  = QX_icc_brand(aid);
        bool     hybrid = QX_tcpx_is_hybrid(dev);
        int64_t  adj    = 0;
        // Limits are shifted by one minor unit depending on encoding, brand and terminal type. In
        // BCD only brand 4 is adjusted: field 6 goes up on a hybrid terminal, field 7 goes down on
        // others, so 50.00 is sent as 4999. In binary, field 6 goes up for any brand, and field 7
        // only for brand 16 on a hybrid terminal.
        if (as_bcd && brand == 4) {
            if (field == 6 && hybrid)
                adj = 1;
            else if (field == 7 && !hybrid)
                adj = -1;
        } else if (!as_bcd && brand == 16 && field == 7 && hybrid) {
            adj = 1;
        } else if (!as_bcd && field == 6) {
            adj = 1;
        }
        // The caller's width has to suit the encoding: 6 or 0 for BCD, 4 or 0 for binary. A
        // smaller width would cut off the low digits in add_width.
        add_amount(v, amount + adj, as_bcd);
    } else if (field == 19) {
        M_buf_add_byte(v, M_str_istrue(t) ? 1 : 0);
    } else if (!M_str_isempty(t)) {
        // Hex decoding needs whole bytes, so odd-length text gets a leading zero: "123" is read as
        // 01 23.
        if (M_str_len(t) % 2 != 0) {
            M_buf_t *h = M_buf_create();
            M_buf_add_byte(h, '0');
            M_buf_add_str(h, t);
            M_buf_add_bytes_hex(v, M_buf_peek(h));
            M_buf_cancel(h);
        } else {
            M_buf_add_bytes_hex(v, t);
        }
    }
    // Padding also applies when nothing was decoded, so an absent value with width 2 still yields
    // 00 00.
    add_width(buf, v, width);
    M_buf_cancel(v);
}

void QX_tcpx_write_field(M_buf_t *buf, QX_dev_t *dev, const char *aid, uint64_t field, const char *dflt, size_t width,
                         bool cless)
{
    QX_tcpx_write_field_ex(buf, dev, aid, field, dflt, width, cless, false);
}

void QX_tcpx_write_mc_dcvmlimit(QX_dev_t *dev, M_buf_t *buf, const char *aid)
{
    M_buf_t *v = M_buf_create();
    // This limit is fixed and not read from a field. With exponent 2 it is 1000000 on a hybrid
    // terminal and 999998 on others, written as six BCD bytes.
    add_amount(v, minor_units("9999.99", exponent(dev, aid, true)) + (QX_tcpx_is_hybrid(dev) ? 1 : -1), true);
    ber(buf, "DF8125", v);
    M_buf_cancel(v);
}

// Merges the MSD AIDs with those of the load data for both interfaces. The caller owns the
// returned list and must destroy it.
M_list_str_t *QX_tcpx_get_all_aids(QX_dev_t *dev)
{
    M_list_str_t *out  = QX_icc_all_msd_cless_aids();
    M_list_str_t *rids = QX_load_get_rids(load_of(dev));
    for (size_t r = 0; r < M_list_str_len(rids); r++) {
        M_list_str_t *aids = QX_load_get_aids(load_of(dev), M_list_str_at(rids, r),
                                              QX_LOAD_IFACE_CONTACT | QX_LOAD_IFACE_CONTACTLESS);
        for (size_t a = 0; a < M_list_str_len(aids); a++) {
            const char *aid  = M_list_str_at(aids, a);
            bool        seen = false;
            // The comparison ignores case, so an AID known from both sources is listed once even
            // if its hex digits are written differently.
            for (size_t k = 0; k < M_list_str_len(out) && !seen; k++)
                seen = M_str_caseeq(M_list_str_at(out, k), aid);
            if (!seen)
                M_list_str_insert(out, aid);
        }
        M_list_str_destroy(aids);
    }
    M_list_str_destroy(rids);
    return out;
}

void QX_tcpx_cless_write_terminal_tags(M_buf_t *buf, QX_dev_t *dev)
{
    QX_tcpx_data_t *p = QX_tcpx_data(dev);
    if (buf == nullptr || p == nullptr)
        return;
    // The lists from an earlier call are released before being replaced, so this function can run
    // again on the same device.
    M_list_str_destroy(p->msd_cless_aids);
    M_list_str_destroy(p->msd_cless_rids);
    p->msd_cless_aids = QX_icc_all_msd_cless_aids();
    p->msd_cless_rids = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < M_list_str_len(p->msd_cless_aids); i++) {
        char rid[11];
        // A RID is the first five bytes of an AID, hence 10 hex digits plus the terminator.
        M_str_cpy_max(rid, sizeof(rid), M_list_str_at(p->msd_cless_aids, i), 10);
        size_t n = M_list_str_len(p->msd_cless_rids);
        // Only the last RID added is checked, which drops repeats when AIDs of one RID stand next
        // to each other.
        if (n == 0 || !M_str_caseeq(M_list_str_at(p->msd_cless_rids, n - 1), rid))
            M_list_str_insert(p->msd_cless_rids, rid);
    }
    // Base value of the 0xFF0A element; the loop below only adds bits to it.
    unsigned char b[2] = {0x90, 0x0D};
    bool          msd  = QX_icc_has_msd_cless();
    M_list_str_t *rids = QX_load_get_rids(load_of(dev));
    for (size_t r = 0; r < M_list_str_len(rids); r++) {
        const char *rid = M_list_str_at(rids, r);
        // Whatever the load data already covers is taken out, which leaves in the driver lists
        // just the RIDs and AIDs that exist for MSD alone.
        M_list_str_remove_val(p->msd_cless_rids, rid, M_LIST_STR_MATCH_ALL);
        M_list_str_t *aids =
            QX_load_get_aids(load_of(dev), rid, QX_LOAD_IFACE_CONTACT | QX_LOAD_IFACE_CONTACTLESS);
        for (size_t a = 0; a < M_list_str_len(aids); a++) {
            const char *aid = M_list_str_at(aids, a);
            M_list_str_remove_val(p->msd_cless_aids, aid, M_LIST_STR_MATCH_ALL);
            bool     cl    = has_cless_data(dev, aid);
            uint32_t brand = QX_icc_brand(aid);
            // Bits accumulate over the AIDs: a non-debit brand 4 AID with contactless data turns
            // the first byte from 0x90 into 0x98, and one of brand 2 then makes it 0x9C. A brand 2
            // AID without such data sets 0x01 instead, provided MSD is enabled.
            if (brand == 256 && cl)
                b[1] |= 0x80;
            else if (brand == 4 && cl && !QX_icc_is_debit_aid(aid))
                b[0] |= 0x08;
            else if (brand == 2 && cl && !QX_icc_is_debit_aid(aid))
                b[0] |= 0x04;
            else if (brand == 2 && !cl && msd)
                b[0] |= 0x01;
        }
        M_list_str_destroy(aids);
    }
    M_list_str_destroy(rids);
    QX_dev_log(dev, QX_LOG_DEBUG, "Adding RID's for MSD cless:");
    for (size_t i = 0; i < M_list_str_len(p->msd_cless_rids); i++)
        QX_dev_log(dev, QX_LOG_DEBUG, "  RID: %s", M_list_str_at(p->msd_cless_rids, i));
    QX_dev_log(dev, QX_LOG_DEBUG, "Adding AID's for MSD cless:");
    for (size_t i = 0; i < M_list_str_len(p->msd_cless_aids); i++)
        QX_dev_log(dev, QX_LOG_DEBUG, "  AID: %s", M_list_str_at(p->msd_cless_aids, i));

    M_buf_t *blk = M_buf_create();
    M_buf_t *v   = M_buf_create();
    M_buf_add_bytes(v, b, 2);
    vega(blk, 0xFF0A, v);
    M_buf_cancel(v);
    vega_hex(blk, 0xFF17, "0000");
    vega_hex(blk, 0xFF10, "00");
    vega_hex(blk, 0xFF0E, "02");
    // No AID is given here or for the next two fields, since they describe the terminal and not
    // one application.
    add_9F33(blk, dev, nullptr);
    vega_field(blk, dev, 0x9F35, nullptr, 8, "22", 0);
    vega_field(blk, dev, 0x9F40, nullptr, 10, "F000F0A001", 0);
    wrap(buf, 0xFF09, blk);
}

void QX_tcpx_cless_write_rid_tags(M_buf_t *buf, QX_dev_t *dev, const char *rid)
{
    if (buf == nullptr)
        return;
    // The RID level carries no settings of its own, only an empty 0xFF09 element, and that only if
    // the RID has contactless data or MSD is enabled.
    if (has_cless_data(dev, rid) || QX_icc_has_msd_cless())
        QX_vega_write_tlv(buf, 0xFF09, nullptr, 0, 0);
}

void QX_tcpx_cless_write_aid_tags(M_buf_t *buf, QX_dev_t *dev, const char *aid)
{
    if (buf == nullptr)
        return;
    // With MSD enabled an AID gets its block even without contactless data; its fields then depend
    // on the defaults given below.
    if (!has_cless_data(dev, aid) && !QX_icc_has_msd_cless())
        return;
    M_buf_t *blk = M_buf_create();
    M_buf_t *v   = M_buf_create();
    switch (QX_icc_brand(aid)) {
        case 2:
            add_limits(blk, dev, aid);
            add_dfs(blk, dev, aid);
            vega_hex(blk, 0x9F66, "30A04000");
            break;
        case 4:
            mastercard_block(blk, dev, aid);
            break;
        case 16:
            add_9F33(blk, dev, aid);
            vega_field(blk, dev, 0x9F35, aid, 8, "22", 0);
            vega_field(blk, dev, 0xFF19, aid, 27, "00010002", 0);
            add_limits(blk, dev, aid);
            add_dfs(blk, dev, aid);
            vega_field(blk, dev, 0xDF18, aid, 11, "9F0802", 0);
            vega_field(blk, dev, 0x9F09, aid, 20, "0001", 0);
            vega_hex(blk, 0xFF20, "003C");
            QX_icc_gen_amex_9F6D(dev, aid, v);
            vega(blk, 0x9F6D, v);
            // The buffer is shared by both generated values, so it is emptied to keep the 9F6D
            // bytes out of 9F6E.
            M_buf_truncate(v, 0);
            QX_icc_gen_amex_9F6E(dev, aid, v);
            vega(blk, 0x9F6E, v);
            break;
        case 32:
            add_9F33(blk, dev, aid);
            if (QX_icc_disc_is_dpas(aid))
                vega_field(blk, dev, 0x9F09, aid, 20, "0001", 0);
            // Field 5 is sent twice for this brand, here and again as DF67 in add_limits, both
            // times as four binary bytes.
            vega_field(blk, dev, 0x9F1B, aid, 5, "0.00", 4);
            add_limits(blk, dev, aid);
            add_dfs(blk, dev, aid);
            vega_field(blk, dev, 0xDF18, aid, 11, "9F0802", 0);
            vega_hex(blk, 0x9F66, "30A04000");
            break;
        case 256:
            // The last argument zeroes the third capability byte, which no other brand asks for.
            add_9F33(blk, dev, aid, true);
            QX_icc_gen_interac_cless_9F35(dev, aid, v, false);
            vega(blk, 0x9F35, v);
            vega_field(blk, dev, 0x9F09, aid, 20, "0001", 0);
            add_dfs(blk, dev, aid);
            vega_field(blk, dev, 0xDF18, aid, 11, "9F0802", 0);
            vega_field(blk, dev, 0xDF67, aid, 5, "0.00", 4);
            vega_field(blk, dev, 0x9F58, aid, 21, "", 0);
            vega_hex(blk, 0x9F59, "C08700");
            // Field 23 is an amount in BCD, so width 0 leaves six bytes here although no BCD flag
            // is passed.
            vega_field(blk, dev, 0x9F5D, aid, 23, "", 0);
            vega_field(blk, dev, 0x9F5E, aid, 24, "", 0);
            vega_hex(blk, 0x9F5A, "00");
            vega_hex(blk, 0xFF2A, "02");
            break;
        default:
            // An unlisted brand still reaches wrap below, with an empty block.
            break;
    }
    M_buf_cancel(v);
    wrap(buf, 0xFF09, blk);
}

void QX_tcpx_cless_write_aid_start_tags(M_buf_t *buf, QX_dev_t *dev)
{
    if (buf == nullptr || dev == nullptr)
        return;
    M_list_str_t *aids   = QX_tcpx_get_all_aids(dev);
    // Stays 0 when no transaction type is stored, which leads to 9F5A being 00 below.
    uint64_t      tt     = 0;
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_get_uint(dev->driver_store, QX_TCPX_KEY_TRANTYPE, &tt);
    for (size_t i = 0; i < M_list_str_len(aids); i++) {
        const char *aid   = M_list_str_at(aids, i);
        uint32_t    brand = QX_icc_brand(aid);
        bool        cl    = has_cless_data(dev, aid);
        M_buf_t    *blk   = nullptr;
        // Brands 2 and 32 qualify through their own contactless data or through MSD, whereas brand
        // 256 needs its own data. Other brands leave blk null and get no start block.
        if ((brand == 2 || brand == 32) && (cl || QX_icc_has_msd_cless())) {
            blk = M_buf_create();
            vega_hex(blk, 0x9F06, aid);
            vega_hex(blk, 0x9F66, "30A04000");
        } else if (brand == 256 && cl) {
            blk = M_buf_create();
            vega_hex(blk, 0x9F06, aid);
            // This value depends on the running transaction: type 2 gives 01, any other 00. The
            // blocks must therefore be written after the type has been stored.
            vega_hex(blk, 0x9F5A, tt == 2 ? "01" : "00");
        }
        if (blk != nullptr)
            wrap(buf, 0xFF09, blk);
    }
    M_list_str_destroy(aids);
}

bool QX_vega_is_cless(QX_dev_t *dev)
{
    uint64_t v = 0;
    // A missing device, store or interface entry counts as not contactless; only a stored value of
    // 4 gives true.
    return dev != nullptr && dev->driver_store != nullptr &&
           M_hash_multi_u64_get_uint(dev->driver_store, QX_TCPX_KEY_CARD_IFACE, &v) && v == 4;
}

// Gives the AID stored for the current transaction, or nullptr when the device, its store or the
// entry is absent.
static const char *state_aid(QX_dev_t *dev)
{
    const char *aid = nullptr;
    if (dev == nullptr || dev->driver_store == nullptr ||
        !M_hash_multi_u64_get_str(dev->driver_store, QX_TCPX_KEY_AID, &aid))
        return nullptr;
    return aid;
}

bool QX_vega_is_interac(QX_dev_t *dev) { return QX_icc_brand(state_aid(dev)) == 256; }

bool QX_vega_pin_bypass_allowed(QX_dev_t *dev)
{
    const char *aid = state_aid(dev);
    // Without a selected AID there is no setting to consult, so bypass is refused.
    if (aid == nullptr)
        return false;
    // Field 29 is read for the interface in use, so one AID can allow bypass on contact and refuse
    // it on contactless.
    return M_str_istrue(QX_load_get_emvfield(load_of(dev), aid, 29, QX_vega_is_cless(dev) ? k_cless : k_contact));
}

} // extern "C"
