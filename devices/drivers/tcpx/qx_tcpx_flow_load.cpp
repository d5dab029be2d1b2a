// TCPX loading: the kernel's initialisation data built from the device's
// EMV load store and sent in chunks, the load identifier record, automatic
// initialisation, master/session key loading, MAC generation and
// verification, and the kernel's initialisation from its own file.
#include "devices/drivers/tcpx/qx_tcpx_flow_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>
#include <zorvane/qx_names.h>

#include <initializer_list>

using namespace zorvane::tcpx;

namespace {

// Counts payload bytes only. ld_send_chunk puts one flag byte in front, so a full message carries
// 498 bytes and the local buffer there is sized k_chunk + 1.
constexpr size_t   k_chunk        = 497;
// Fixed width of the id field in the saved record. sl_save pads shorter ids up to it, so changing
// this value changes the length of the record sent to the device.
constexpr size_t   k_loadid_max   = 300;
constexpr size_t   k_mac_block    = 200;
// Block numbers travel as two hex digits counted from 0, so 00 to FF allows 256 blocks. With 200
// characters a block the text is capped at 51200 characters, hex C800, which still fits the
// four-digit length field written by mac_first.
constexpr size_t   k_mac_blocks   = 256;
// Time allowed for a reply. The flows arm it again after a request goes out, and again after an
// ack when a further response is due, so it bounds single exchanges and not a whole load.
constexpr uint64_t k_wait_ms      = 10000;
// The tags of an AID record are preceded by a one-byte length, and 255 is the largest value that
// byte can hold.
constexpr size_t   k_cless_aid_max = 255;

const QX_load_t *load_of(QX_dev_t *dev) { return dev->load; }

// Numbers in the init data go out least significant byte first: le16 writes tag 0x9F02 as 02 9F,
// and le32 writes 2 as 02 00 00 00.
void le16(M_buf_t *b, size_t v) { M_buf_add_uintbin(b, v, 2, M_BUF_LITTLE_ENDIAN); }
void le32(M_buf_t *b, size_t v) { M_buf_add_uintbin(b, v, 4, M_BUF_LITTLE_ENDIAN); }
void zeros(M_buf_t *b, size_t n) { M_buf_add_fill(b, 0x00, n); }
// Appends a two-byte little-endian length and then the content, so three bytes of content become
// 03 00 plus the three bytes. An empty block still writes 00 00, which keeps the fields after it
// in place. The prefix can describe at most 65535 bytes, and blk stays owned by the caller.
void add_block(M_buf_t *out, const M_buf_t *blk)
{
    le16(out, M_buf_len(blk));
    M_buf_add_bytes(out, M_buf_peek(blk), M_buf_len(blk));
}

// Even, non-empty hex text as bytes; false otherwise (nothing added).
bool hex_bytes(M_buf_t *out, const char *hex)
{
    size_t n = M_str_len(hex);
    if (n == 0 || n % 2 != 0)
        return false;
    // All characters are checked before the first byte is added, so a bad digit near the end
    // cannot leave half a value in the output.
    for (size_t i = 0; i < n; i++) {
        if (!M_chr_ishex(hex[i]))
            return false;
    }
    return M_buf_add_bytes_hex(out, hex);
}

// The hex copy is built on each call, whatever the log level, and is freed here. M_str_safe covers
// an encoder that returns null.
void log_hex(QX_dev_t *dev, const char *what, const M_buf_t *b)
{
    char *h = M_bincodec_encode_alloc(reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b), 0,
                                      M_BINCODEC_HEX);
    QX_dev_log(dev, QX_LOG_DEBUG, "%s data: %s", what, M_str_safe(h));
    M_free(h);
}

// Gives the wording for the log lines of one_rid and one_aid; no record content depends on it. The
// results are string literals, so the caller frees nothing.
const char *iface_desc(QX_dev_t *dev, const char *id, bool msd_on)
{
    // Ten hex digits are the five bytes of a RID; an id of another length is looked up as a full
    // AID. The two kinds need different load store queries.
    bool is_rid  = M_str_len(id) == 10;
    bool contact = is_rid ? QX_load_has_raid(load_of(dev), id, QX_LOAD_IFACE_CONTACT)
                          : QX_load_has_contact(load_of(dev), id);
    bool cless   = is_rid ? QX_load_has_raid(load_of(dev), id, QX_LOAD_IFACE_CONTACTLESS)
                          : QX_load_has_cless(load_of(dev), id);
    // Contactless magnetic stripe: the id is (the RID of) one of its AIDs.
    bool          msd  = false;
    // The list stays null when magnetic stripe is off. Its length then reads as 0, the loop is
    // skipped and destroying it does nothing.
    M_list_str_t *msds = msd_on ? QX_icc_all_msd_cless_aids() : nullptr;
    for (size_t i = 0; !msd && i < M_list_str_len(msds); i++)
        msd = is_rid ? M_str_caseeq_start(M_list_str_at(msds, i), id) : M_str_caseeq(M_list_str_at(msds, i), id);
    M_list_str_destroy(msds);
    // The order of the tests matters: an id with both EMV interfaces is reported as such even if
    // it is also in the magnetic stripe list. Whatever matches no earlier test ends up as "MSD
    // cless".
    if (contact && cless)
        return "EMV contact / EMV cless";
    if (contact && msd)
        return "EMV contact / MSD cless";
    if (contact)
        return "EMV contact";
    if (cless)
        return "EMV cless";
    return "MSD cless";
}

// Ignores case, because the same AID may be spelled with upper or lower case hex digits. An empty
// list gives false.
bool in_list(const M_list_str_t *l, const char *v)
{
    for (size_t i = 0; i < M_list_str_len(l); i++) {
        if (M_str_caseeq(M_list_str_at(l, i), v))
            return true;
    }
    return false;
}

// ---- terminal data ----

void pin_prompt_block(M_buf_t *out)
{
    M_buf_t *b = M_buf_create();
    M_buf_add_byte(b, 0x01);
    for (int lang : {0, 1}) {
        const char *t = M_str_safe(QX_msg_to_string(lang, 80));
        // Both language texts fill exactly 250 bytes. A longer one is cut and a shorter one is
        // followed by zeros, so a 20-byte prompt gets 230 of them. The cut also keeps the
        // subtraction below from wrapping around.
        size_t      n = M_str_len(t) > 250 ? 250 : M_str_len(t);
        M_buf_add_bytes(b, t, n);
        zeros(b, 250 - n);
    }
    zeros(b, 250 + 250 + 36);
    le32(b, 0);
    le32(b, 0);
    le32(b, 0);
    le32(b, 2);
    zeros(b, 60);
    for (unsigned char c : {4, 12, 42, 0, 1})
        M_buf_add_byte(b, c);
    zeros(b, 4);
    le32(b, 15000);
    le32(b, 2000);
    zeros(b, 8);
    add_block(out, b);
    M_buf_cancel(b);
}

// Appends the terminal section as one length-prefixed block. Its fields have no names or tags in
// the output and are found by position, so the order of the writes is the format.
// QX_tcpx_data(dev) must not be null, which QX_tcpx_build_init_data checks before calling.
void terminal_data(M_buf_t *out, QX_dev_t *dev)
{
    M_buf_t *t = M_buf_create();
    M_buf_add_byte(t, 0x00);
    QX_tcpx_write_field(t, dev, nullptr, QX_LOAD_EMV_TERMCAPS, nullptr, 3, false);
    QX_tcpx_write_field(t, dev, nullptr, QX_LOAD_EMV_ADDLTERMCAPS, nullptr, 5, false);
    QX_tcpx_write_field(t, dev, nullptr, QX_LOAD_EMV_COUNTRYCODE, "0124", 2, false);
    QX_tcpx_write_field(t, dev, nullptr, QX_LOAD_EMV_TERMTYPE, "22", 1, false);
    // Two consecutive currency slots, code followed by exponent, are filled from the same load
    // store fields.
    for (int i = 0; i < 2; i++) {
        QX_tcpx_write_field(t, dev, nullptr, QX_LOAD_EMV_CURRENCYCODE, "0124", 2, false);
        QX_tcpx_write_field(t, dev, nullptr, QX_LOAD_EMV_CURRENCYEXP, "02", 1, false);
    }
    zeros(t, 4 + 6 + 2);
    M_buf_add_fill(t, ' ', 15);
    M_buf_add_fill(t, '0', 8);
    M_buf_add_str(t, "12345678");
    // The serial number takes exactly eight characters. A longer one keeps its last eight, so
    // "1234567890" gives "34567890"; a shorter one is filled with '0' on the right, so "123" gives
    // "12300000". Without a serial number the field is eight zeros.
    const char *serial = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "serialnum") : nullptr;
    size_t      sl     = M_str_len(serial);
    if (sl > 8) {
        M_buf_add_str(t, serial + sl - 8);
    } else {
        M_buf_add_str(t, M_str_safe(serial));
        M_buf_add_fill(t, '0', 8 - sl);
    }
    M_buf_add_str(t, "Y1Z1Y2Z2Y3Z300050104");
    for (unsigned char c : {0xA0, 0x04, 0x00})
        M_buf_add_byte(t, c);
    // Variable parts are collected in a buffer of their own, since their length has to be written
    // before their content.
    M_buf_t *cl = M_buf_create();
    QX_tcpx_cless_write_terminal_tags(cl, dev);
    add_block(t, cl);
    M_buf_cancel(cl);
    zeros(t, 20);
    pin_prompt_block(t);
    M_buf_add_str(t, "enfr");
    zeros(t, 4 + 4);
    le16(t, 0);
    le16(t, 0);
    // One line of text: the fixed word, then a space and a RID for each entry of the two lists,
    // then a newline. With two ten-digit RIDs that is 12 + 11 + 11 + 1 = 35 bytes, written with
    // the prefix 23 00.
    M_buf_t *txt = M_buf_create();
    M_buf_add_str(txt, "CA0C00_ApVis");
    M_list_str_t *rids = QX_load_get_rids(load_of(dev));
    for (size_t i = 0; i < M_list_str_len(rids); i++) {
        M_buf_add_byte(txt, ' ');
        M_buf_add_str(txt, M_list_str_at(rids, i));
    }
    M_list_str_destroy(rids);
    // This list belongs to the driver data and is only read here, unlike the RID list above, which
    // is a fresh copy that has to be destroyed.
    const M_list_str_t *msd = QX_tcpx_data(dev)->msd_cless_rids;
    for (size_t i = 0; i < M_list_str_len(msd); i++) {
        M_buf_add_byte(txt, ' ');
        M_buf_add_str(txt, M_list_str_at(msd, i));
    }
    M_buf_add_byte(txt, '\n');
    add_block(t, txt);
    M_buf_cancel(txt);
    log_hex(dev, "Terminal", t);
    QX_dev_log(dev, QX_LOG_INFO, "Generated terminal data (%d bytes)", static_cast<int>(M_buf_len(t)));
    add_block(out, t);
    M_buf_cancel(t);
}

// ---- RID data ----

void tag_list(M_buf_t *out, const char *rid, size_t len_bytes)
{
    // Each tag takes two bytes, also the short ones, so 0x4F is written as 4F 00. The 41 common
    // tags make 82 bytes, and a brand adds at most two more tags, giving 86. A one-byte size field
    // therefore has room for up to 127 tags.
    static constexpr uint16_t k_tags[] = {0x4F,   0x50,   0x57,   0x5A,   0x82,   0x84,   0x8A,   0x95,   0x9A,
                                          0x9B,   0x9C,   0x5F20, 0x5F24, 0x5F28, 0x5F2A, 0x5F2D, 0x5F30, 0x5F34,
                                          0x99,   0x9F02, 0x9F03, 0x9F06, 0x9F07, 0x9F09, 0x9F10, 0x9F12, 0x9F1A,
                                          0x9F1E, 0x9F26, 0x9F27, 0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37, 0x9F39,
                                          0x9F41, 0x9F42, 0x9F6E, 0xFF0B, 0xFF18};
    M_buf_t *b = M_buf_create();
    for (uint16_t t : k_tags)
        le16(b, t);
    // The brand found for the RID adds its own tags after the common ones. A RID with no case here
    // gets the common list alone.
    switch (QX_icc_brand(rid)) {
        case 4:
            le16(b, 0x9F53);
            le16(b, 0x9F6B);
            break;
        case 256: le16(b, 0x9F70); break;
        case 2: le16(b, 0x9F7C); break;
        case 16:
            le16(b, 0xFF10);
            le16(b, 0x9F70);
            break;
        default: break;
    }
    M_buf_add_uintbin(out, M_buf_len(b), len_bytes, M_BUF_LITTLE_ENDIAN);
    M_buf_add_bytes(out, M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
}

// Justified bytes of a CA key part; false when its hex is empty, odd or too
// long for its place (the records after it would shift).
bool capk_part(M_buf_t *out, const char *hex, size_t width)
{
    M_buf_t *v = M_buf_create();
    if (!hex_bytes(v, hex) || M_buf_len(v) > width) {
        M_buf_cancel(v);
        return false;
    }
    M_buf_add_byte(out, static_cast<unsigned char>(M_buf_len(v)));
    M_buf_add_bytes(out, M_buf_peek(v), M_buf_len(v));
    zeros(out, width - M_buf_len(v));
    M_buf_cancel(v);
    return true;
}

// Appends the CA keys of one RID as a single block. A record is the index, two 0x01 bytes, 249
// bytes of modulus, 4 bytes of exponent and the checksum. A RID without keys yields an empty
// block, 00 00, and not an error. The first bad key ends the loop, and out is then left unchanged.
bool capks(M_buf_t *out, QX_dev_t *dev, const char *rid)
{
    M_buf_t      *b    = M_buf_create();
    M_list_str_t *idxs = QX_loaddata_capk_key_indexes(load_of(dev), rid);
    bool          ok   = true;
    for (size_t i = 0; ok && i < M_list_str_len(idxs); i++) {
        const char *idx = M_list_str_at(idxs, i);
        QX_dev_log(dev, QX_LOG_DEBUG, " -- Adding CAPK %s", idx);
        // Remembers which part failed. The chain below stops at the first bad one, so a single
        // error is logged per load, and the partly written record is discarded together with b.
        const char *what = nullptr;
        if (!hex_bytes(b, idx))
            what = "index";
        else {
            M_buf_add_byte(b, 0x01);
            M_buf_add_byte(b, 0x01);
            if (!capk_part(b, QX_load_capk_modulus(load_of(dev), rid, idx), 248))
                what = "modulus";
            else if (!capk_part(b, QX_load_capk_exponent(load_of(dev), rid, idx), 3))
                what = "exponent";
            else if (!hex_bytes(b, QX_load_capk_checksum(load_of(dev), rid, idx)))
                what = "checksum";
        }
        if (what != nullptr) {
            QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE,
                              "Invalid EMV loading data - CA key %s of RID %s has an invalid %s", idx, rid, what);
            ok = false;
        }
    }
    M_list_str_destroy(idxs);
    if (ok)
        add_block(out, b);
    M_buf_cancel(b);
    return ok;
}

// Builds the record of one RID in a buffer of its own and copies it to out at the very end, so a
// failure leaves out unchanged. The record has no overall length prefix: its inner lengths and
// fixed fields must add up, or the records after it are read from the wrong place.
bool one_rid(M_buf_t *out, QX_dev_t *dev, const char *rid, bool msd)
{
    QX_dev_log(dev, QX_LOG_INFO, "Adding RID %s (%s)", rid, iface_desc(dev, rid, msd));
    M_buf_t *r = M_buf_create();
    // The RID is written without a length, so it has to be exactly five bytes.
    if (!hex_bytes(r, rid) || M_buf_len(r) != 5) {
        M_buf_cancel(r);
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE, "Invalid EMV loading data - RID %s is not 5 bytes of hex", rid);
        return false;
    }
    if (!capks(r, dev, rid)) {
        M_buf_cancel(r);
        return false;
    }
    tag_list(r, rid, 2);
    // With the common tags alone, a list with its one-byte size takes 83 bytes, so this block
    // holds 83 + 2 + 83 + 3 = 171 bytes.
    M_buf_t *b = M_buf_create();
    tag_list(b, rid, 1);
    zeros(b, 2);
    tag_list(b, rid, 1);
    zeros(b, 3);
    add_block(r, b);
    M_buf_cancel(b);
    M_buf_add_fill(r, 0x08, 7);
    le16(r, 0);
    M_buf_t *g = M_buf_create();
    // The two sub-records differ only in the zeros at their end. With the common tags alone they
    // take 14 + 83 + 83 + 20 + 72 = 272 and 308 bytes, 580 together.
    for (size_t tail : {72, 108}) {
        zeros(g, 12 + 2);
        tag_list(g, rid, 1);
        tag_list(g, rid, 1);
        zeros(g, 20 + tail);
    }
    // There are two nested lengths here. The outer one also counts the two bytes of the inner
    // length that add_block writes, so 580 bytes of content are announced as 582 and then 580.
    le16(r, M_buf_len(g) + 2);
    add_block(r, g);
    M_buf_cancel(g);
    le16(r, 0);
    le16(r, 0);
    zeros(r, 2);
    M_buf_t *cl = M_buf_create();
    QX_tcpx_cless_write_rid_tags(cl, dev, rid);
    add_block(r, cl);
    M_buf_cancel(cl);
    M_buf_add_bytes(out, M_buf_peek(r), M_buf_len(r));
    M_buf_cancel(r);
    return true;
}

// ---- AID data ----

bool one_aid(M_buf_t *out, QX_dev_t *dev, const char *aid, bool msd)
{
    QX_dev_log(dev, QX_LOG_INFO, "Adding AID %s (%s)", aid, iface_desc(dev, aid, msd));
    bool     contact = QX_load_has_contact(load_of(dev), aid);
    // An AID with no contact entry in the load store has its fields looked up on the contactless
    // side. One that supports both interfaces takes the contact values.
    bool     cl      = !contact;
    M_buf_t *a       = M_buf_create();
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_PARTIAL_MATCHING, "true", 1, cl);
    M_buf_t *blk = M_buf_create();
    QX_tcpx_cless_write_aid_tags(blk, dev, aid);
    // An AID without contact support gets this extra tag with an empty value. It counts towards
    // the 255 bytes, so it has to be added before the size check.
    if (!contact)
        QX_vega_write_tlv(blk, 0xFF1C, nullptr, 0, 0);
    if (M_buf_len(blk) > k_cless_aid_max) {
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE,
                          "Invalid EMV loading data - contactless tags for AID %s were too long (%d bytes, max is %d)",
                          aid, static_cast<int>(M_buf_len(blk)), static_cast<int>(k_cless_aid_max));
        M_buf_cancel(blk);
        M_buf_cancel(a);
        return false;
    }
    M_buf_add_byte(a, static_cast<unsigned char>(M_buf_len(blk)));
    M_buf_add_bytes(a, M_buf_peek(blk), M_buf_len(blk));
    M_buf_cancel(blk);
    M_buf_t *id = M_buf_create();
    // Sixteen bytes is the width of the AID slot, and the check keeps the padding below from going
    // negative. Five bytes is the least that can supply the RID copied after the slot.
    if (!hex_bytes(id, aid) || M_buf_len(id) < 5 || M_buf_len(id) > 16) {
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE, "Invalid EMV loading data - AID %s is not 5 to 16 bytes of hex",
                          aid);
        M_buf_cancel(id);
        M_buf_cancel(a);
        return false;
    }
    // For a 7-byte AID this writes 07, the seven bytes, nine zeros, and then its first five bytes
    // again as the RID.
    M_buf_add_byte(a, static_cast<unsigned char>(M_buf_len(id)));
    M_buf_add_bytes(a, M_buf_peek(id), M_buf_len(id));
    zeros(a, 16 - M_buf_len(id));
    M_buf_add_bytes(a, M_buf_peek(id), 5);
    M_buf_cancel(id);
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_AID_VERSION, "0001", 2, cl);
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_TAC_DEFAULT, "FC500C8800", 5, cl);
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_TAC_DENY, "0000000000", 5, cl);
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_TAC_ONLINE, "FC500C8800", 5, cl);
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_MAX_PERCENT_BIASED, "00", 1, cl);
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_TARGET_PERCENT_RANDOM, "00", 1, cl);
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_THRESHOLD_VALUE_BIASED, "00000000", 4, cl);
    QX_tcpx_write_field(a, dev, aid, QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, "0.00", 4, cl);
    // The two DOL values vary in length, so each goes out as a block with its own prefix, the TDOL
    // first.
    M_buf_t *dol = M_buf_create();
    QX_tcpx_write_field(dol, dev, aid, QX_LOAD_EMV_DEFAULT_TDOL, "9F0802", 0, cl);
    add_block(a, dol);
    // The buffer is used again for the DDOL and must be emptied, or the second block would start
    // with a copy of the TDOL.
    M_buf_truncate(dol, 0);
    QX_tcpx_write_field(dol, dev, aid, QX_LOAD_EMV_DEFAULT_DDOL, nullptr, 0, cl);
    add_block(a, dol);
    M_buf_cancel(dol);
    M_buf_add_bytes(out, M_buf_peek(a), M_buf_len(a));
    M_buf_cancel(a);
    return true;
}

// ---- chunks ----

M_parser_t *init_parser(QX_dev_t *dev) { return key_vp<M_parser_t>(dev, QX_TCPX_KEY_INIT_DATA); }
void        free_parser(void *p) { M_parser_destroy(static_cast<M_parser_t *>(p)); }

// Builds the whole init data once, before the first chunk, so invalid load data stops the flow
// before any of it is sent.
status_t ld_generate(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    if (!QX_tcpx_build_init_data(dev, b)) {
        M_buf_cancel(b);
        return ERROR;
    }
    // M_buf_finish hands over the memory and ends the buffer, so b must not be touched afterwards.
    // The parser takes its own copy of the bytes, which is why raw is freed right after the
    // append.
    size_t      len = 0;
    auto       *raw = reinterpret_cast<unsigned char *>(M_buf_finish(b, &len));
    M_parser_t *p   = M_parser_create(M_PARSER_FLAG_NONE);
    M_parser_append(p, raw, len);
    M_free(raw);
    // From here on the driver store owns the parser and releases it through free_parser.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_INIT_DATA, p, free_parser);
    return NEXT;
}

// Sends the next piece of the init data and runs again for each piece, because ld_response leads
// back to it. With 1200 bytes it sends 497, 497 and 206.
status_t ld_send_chunk(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = init_parser(dev);
    size_t      n   = M_parser_len(p);
    if (n == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "send init data called without any init data");
    // Exactly 497 bytes left count as the last chunk, so an empty closing chunk is never sent.
    bool more = n > k_chunk;
    // The wait comes before anything is taken from the parser, so the step can be entered
    // repeatedly without losing data. The last chunk uses the variant with an extra delay.
    if (more ? QX_tcpx_wait_to_flush_writes(dev) != 0 : QX_tcpx_wait_to_flush_writes_delay(dev, 20) != 0)
        return WAIT;
    size_t take = more ? k_chunk : n;
    QX_dev_log(dev, QX_LOG_DEBUG, "About to send next chunk, %d bytes remaining", static_cast<int>(n));
    // Rounds up: with 1200 bytes left and 497 taken, (703 + 496) / 497 gives 2 more chunks.
    QX_dev_log(dev, QX_LOG_DEBUG, "%d chunks left after this one",
               static_cast<int>((n - take + k_chunk - 1) / k_chunk));
    unsigned char chunk[k_chunk + 1];
    // The first byte tells the kernel whether more data follows: 1 for yes, 0 for the last chunk.
    chunk[0] = more ? 0x01 : 0x00;
    // Reading removes the bytes from the parser. If the send then fails, the chunk cannot be
    // repeated and the flow ends with an error.
    M_parser_read_bytes(p, take, chunk + 1);
    if (QX_vega_send_emv(dev, 0, 255, chunk, take + 1, more ? 2000 : 4500) != 1)
        return ERROR;
    QX_dev_start_timeout(dev, k_wait_ms);
    return NEXT;
}

// Result 5 keeps the step waiting and 1 moves on; anything else ends the flow. The ack does not
// yet say whether the chunk was accepted, so the timer is started again for the response that
// ld_response handles.
status_t ld_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    int       r   = QX_vega_receive_ack(dev, "send EMV init data");
    if (r == 5)
        return WAIT;
    if (r != 1)
        return ERROR;
    QX_dev_start_timeout(dev, k_wait_ms);
    return NEXT;
}

// Judges the kernel's answer to one chunk and chooses between sending another and finishing.
// Leaving next alone continues with step 7; setting it to 4 returns to ld_send_chunk.
status_t ld_response(void *data, uint64_t *next)
{
    QX_dev_t     *dev   = dev_of(data);
    const char   *name  = "send EMV init data";
    unsigned char scode = 0;
    unsigned char rcode = 0;
    M_parser_t   *p     = nullptr;
    int           r     = QX_vega_receive_emv(dev, name, &scode, &rcode, &p, nullptr);
    if (r == 5)
        return WAIT;
    // The payload is not used, but the parser belongs to this function and is released before the
    // result is examined, so the failure paths below do not leak it.
    M_parser_destroy(p);
    if (r != 1)
        return ERROR;
    QX_dev_stop_timeout(dev);
    if (scode != 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed (vega): wrong scode 0x%02X in response", name, scode);
    // ld_send_chunk has already removed the chunk being answered, so bytes still in the parser
    // mean that it was not the last.
    bool more = M_parser_len(init_parser(dev)) != 0;
    switch (rcode) {
        // A plain acknowledgement is right between chunks only. After the last one the kernel has
        // to give a final result, so the same code then counts as a failure.
        case 10:
            if (!more)
                return fail(dev, QX_RESULT_FUNCNOTSUPPORTED,
                            "%s failed (vega): received unexpected ACKafter emv load, this is probably due to a bug in "
                            "the contactless EMV params",
                            name);
            *next = 4;
            return NEXT;
        case 17:
        case 18:
            // Rejected contactless parameters are fatal only when the device has contactless.
            // Otherwise the codes are handled like the success codes below.
            if (QX_tcpx_has_cless(dev))
                return fail(dev, QX_RESULT_FUNCNOTSUPPORTED,
                            "%s failed (vega): contactless enabled, but contactless EMV parameters weren't accepted "
                            "during initialization",
                            name);
            [[fallthrough]];
        case 1:
        case 9:
            if (more)
                *next = 4;
            return NEXT;
        case 161: return fail(dev, QX_RESULT_INVALIDUSE, "%s failed (vega): init data bad, validation failed", name);
        case 174:
        case 177:
        case 178:
            return fail(dev, QX_RESULT_DEVICE_UNSUPPORTED,
                        "%s failed (vega): this device expects EMV load data to be MAC'd: need to remove MAC session "
                        "key from slot #4 in NAR to disable init MAC'ing",
                        name);
        case 176:
            // The terminal refused the chunk: the load ends here, so no load
            // id is saved for data it does not hold.
            return fail(dev, QX_RESULT_GENERICFAIL,
                        "%s failed (vega): comms error, size mismatch in last chunk of init data", name);
        default:
            return fail(dev, QX_RESULT_GENERICFAIL, "%s failed (vega): unexpected reason code 0x%02X in response", name,
                        rcode);
    }
}

// Runs again until pending writes are out and the delay is over, so the messages that save the
// load id start on a quiet line.
status_t ld_settle(void *data, uint64_t *)
{
    return QX_tcpx_wait_to_flush_writes_delay(dev_of(data), 20) != 0 ? WAIT : NEXT;
}

status_t ld_autoinit(void *data, uint64_t *)
{
    QX_vega_send_sync_message(dev_of(data), QX_VEGA_TYPE_AUTO_INIT);
    return NEXT;
}

status_t ld_autoinit_recv(void *data, uint64_t *)
{
    QX_dev_t     *dev = dev_of(data);
    unsigned char st  = 0;
    int           r   = QX_vega_receive_sync_response(dev, QX_VEGA_TYPE_AUTO_INIT, "autoinit enable", &st);
    if (r == 5)
        return WAIT;
    if (r != 1)
        return ERROR;
    if (st != 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "autoinit enable failed");
    return NEXT;
}

// Runs before the display sub-flow and leaves the text where that flow picks it up. Returning true
// lets the sub-flow run; false would skip it.
bool pre_loading_text(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    put_str(dev, QX_TCPX_KEY_DISPLAY_TEXT, M_str_safe(QX_msg_to_string_dev(dev, 64)));
    return true;
}

// ---- load id ----

status_t sl_delete(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_tcpx_add_message_str(dev, "60", "2FF");
    QX_dev_start_timeout(dev, k_wait_ms);
    return NEXT;
}

// Shared check for both load id requests, which use message 60. A reply of another type is treated
// like a bad status, and both end with the caller's text. That text is passed through "%s", so it
// is never read as a format.
status_t sl_ack(QX_dev_t *dev, const char *name, const char *failtext)
{
    reply r;
    int   g = get_reply(dev, name, &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("60") || r.status != '0')
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", failtext);
    return NEXT;
}

status_t sl_delete_ack(void *data, uint64_t *)
{
    return sl_ack(dev_of(data), "loadid delete all", "loadid delete all old records failed");
}

status_t sl_save(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // A missing load id becomes an empty string, and a record filled with zeros is then saved.
    const char *id  = M_str_safe(QX_load_get_emvfield(load_of(dev), nullptr, QX_LOAD_EMV_LOADID, 0));
    size_t      n   = M_str_len(id);
    // Exactly 300 characters pass and need no padding. The check also protects the subtraction in
    // the padding below, which is unsigned.
    if (n > k_loadid_max)
        return fail(dev, QX_RESULT_INVALIDUSE, "loadid too long (must be < 300 chars, was %d)", static_cast<int>(n));
    QX_dev_log(dev, QX_LOG_INFO, "Saving loadid to device: %s", id);
    M_hash_dict_insert(info_dict(dev), "loadid", id);
    M_buf_t *b = M_buf_create();
    // The record is always 301 bytes: the character '1', the id, and zeros up to 300.
    M_buf_add_byte(b, '1');
    M_buf_add_str(b, id);
    zeros(b, k_loadid_max - n);
    QX_tcpx_add_message(dev, "60", reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
    M_buf_cancel(b);
    QX_dev_start_timeout(dev, k_wait_ms);
    return NEXT;
}

status_t sl_save_ack(void *data, uint64_t *)
{
    return sl_ack(dev_of(data), "loadid save", "loadid save to table failed");
}

// ---- keys ----

struct key_row {
    uint64_t    key;
    const char *name;
    const char *mode_m;
    const char *mode_s;
};
// The row order is tied to the flow: row i is sent in step 2 * i + 1 and answered in step 2 * i +
// 2. Moving or adding a row means changing k1 to k6, the steps in QX_tcpx_flow_load_keys and the
// skip in key_send.
constexpr key_row k_keys[] = {{QX_TCPX_KEY_PIN_KEY, "pin encryption key", "04", "00"},
                              {QX_TCPX_KEY_MAC_KEY, "mac key", "14", "02"},
                              {QX_TCPX_KEY_DATA_KEY, "decryption key", "24", "01"}};

status_t key_send(QX_dev_t *dev, size_t i, uint64_t *next)
{
    const key_row &k   = k_keys[i];
    const char    *key = key_str(dev, k.key);
    // A key that was not given is skipped together with its receive step. Row 0 jumps to step 3
    // and row 1 to step 5; after row 2 no step is left, so the flow is done.
    if (M_str_isempty(key)) {
        *next = 2 * i + 3;
        return i == 2 ? DONE : NEXT;
    }
    size_t n = M_str_len(key);
    // Lengths are in hex digits: 16 for an 8-byte key, or 40 for a 16-byte key followed by its
    // 4-byte check value.
    if (n != 16 && n != 40)
        return fail(dev, QX_RESULT_INVALIDUSE,
                    "invalid key data for %s: len must be 8 bytes (single length) or 20 bytes (double length, plus 4 "
                    "byte check value)",
                    k.name);
    // The message is the prefix, the key and sixteen '0' characters, so 34 characters for a single
    // length key and 58 for a double length one.
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, QX_tcpx_data(dev)->key_mode == 0 ? k.mode_m : k.mode_s);
    M_buf_add_str(b, key);
    M_buf_add_fill(b, '0', 16);
    QX_tcpx_add_message_buf(dev, "40", b);
    M_buf_cancel(b);
    QX_dev_start_timeout(dev, k_wait_ms);
    return NEXT;
}

// Takes the answer to the key sent by key_send for the same row. A refused key ends the flow, so
// the rows after it are not tried, while keys accepted earlier are not undone here.
status_t key_recv(QX_dev_t *dev, size_t i)
{
    const key_row &k = k_keys[i];
    reply          r;
    int            g = get_reply(dev, k.name, &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is("40"))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "received response to wrong command");
    switch (r.status) {
        case '0': QX_dev_log(dev, QX_LOG_DEBUG, "loaded %s", k.name); return NEXT;
        case '1': return fail(dev, QX_RESULT_DEVICE_ERROR, "load for %s failed: key management error", k.name);
        case '2': return fail(dev, QX_RESULT_DEVICE_ERROR, "load for %s failed: system key handling error", k.name);
        default:
            return fail(dev, QX_RESULT_DEVICE_ERROR, "load for %s failed with unknown status code '%c'", k.name,
                        r.status);
    }
}

// Step callbacks receive just the data pointer and next, so these thin functions fix the table row
// for each step.
status_t k1(void *d, uint64_t *n) { return key_send(dev_of(d), 0, n); }
status_t k2(void *d, uint64_t *) { return key_recv(dev_of(d), 0); }
status_t k3(void *d, uint64_t *n) { return key_send(dev_of(d), 1, n); }
status_t k4(void *d, uint64_t *) { return key_recv(dev_of(d), 1); }
status_t k5(void *d, uint64_t *n) { return key_send(dev_of(d), 2, n); }
status_t k6(void *d, uint64_t *) { return key_recv(dev_of(d), 2); }

// ---- MAC ----

bool mac_verify(QX_dev_t *dev) { return !M_str_isempty(key_str(dev, QX_TCPX_KEY_MAC_VALUE)); }
const char *mac_name(QX_dev_t *dev) { return mac_verify(dev) ? "verify mac" : "generate mac"; }

// Sends one message made of the header and up to 200 characters of the text. The block must start
// inside the text, since len - off is unsigned. For 450 characters, block 2 starts at 400 and
// carries the last 50.
void mac_block(QX_dev_t *dev, const char *id, const M_buf_t *head, const char *text, size_t block)
{
    M_buf_t *b = M_buf_create();
    M_buf_add_bytes(b, M_buf_peek(head), M_buf_len(head));
    size_t len = M_str_len(text);
    size_t off = block * k_mac_block;
    M_buf_add_bytes(b, text + off, len - off > k_mac_block ? k_mac_block : len - off);
    QX_tcpx_add_message_buf(dev, id, b);
    M_buf_cancel(b);
}

status_t mac_first(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *name = mac_name(dev);
    const char *mac  = key_str(dev, QX_TCPX_KEY_MAC_VALUE);
    // The MAC is placed inside the header with no length of its own, so any size other than 8
    // would shift the text length that follows it.
    if (mac_verify(dev) && M_str_len(mac) != 8)
        return fail(dev, QX_RESULT_INVALIDUSE, "%s failed, given MAC is invalid: %s", name, mac);
    const char *text = key_str(dev, QX_TCPX_KEY_MAC_DATA);
    size_t      len  = M_str_len(text);
    if (len == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "%s failed, not given any data", name);
    // Rounds up: 450 characters need (450 + 199) / 200 = 3 blocks, and exactly 400 need 2.
    size_t blocks = (len + k_mac_block - 1) / k_mac_block;
    if (blocks > k_mac_blocks)
        return fail(dev, QX_RESULT_INVALIDUSE, "%s failed, too much data given (%d bytes, limit is %d)", name,
                    static_cast<int>(len), static_cast<int>(k_mac_block * k_mac_blocks));
    M_buf_t *h = M_buf_create();
    M_buf_add_str(h, "00");
    // The header holds the index of the last block, not the number of blocks. For 450 characters
    // this writes "02", and the length field further down becomes "01C2".
    M_buf_add_uinthex(h, blocks - 1, true, 2);
    M_buf_add_str(h, "01");
    M_buf_add_fill(h, '0', 16);
    if (mac_verify(dev))
        M_buf_add_str(h, mac);
    M_buf_add_uinthex(h, len, true, 4);
    QX_dev_log(dev, QX_LOG_DEBUG, "Sending MAC data block 1 of %d", static_cast<int>(blocks));
    mac_block(dev, mac_verify(dev) ? "6G" : "6E", h, text, 0);
    M_buf_cancel(h);
    // Progress is kept in the store between steps: the index of the next block to send, and the
    // index of the last one. With three blocks these are 1 and 2.
    put_uint(dev, QX_TCPX_KEY_MAC_CHUNK, 1);
    put_uint(dev, QX_TCPX_KEY_MAC_CHUNKS, blocks - 1);
    QX_dev_start_timeout(dev, k_wait_ms);
    *next = 3;
    return NEXT;
}

// An error reported through ok is tested first, before a result of 0 is taken as a reason to keep
// waiting.
status_t mac_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    bool      ok  = true;
    int       r   = QX_tcpx_get_ack(dev, &ok);
    if (!ok)
        return ERROR;
    if (r == 0)
        return WAIT;
    QX_dev_stop_timeout(dev);
    return NEXT;
}

status_t mac_next(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  n    = key_uint_or(dev, QX_TCPX_KEY_MAC_CHUNK, 1);
    uint64_t  last = key_uint_or(dev, QX_TCPX_KEY_MAC_CHUNKS, 0);
    // Once the last block is out, the timer starts for the result and the flow goes to step 4.
    // Text of a single block gets here at once, with n = 1 and last = 0.
    if (n > last) {
        QX_dev_start_timeout(dev, k_wait_ms);
        *next = 4;
        return NEXT;
    }
    // Later blocks have a short header of their own index and the last index: with three blocks
    // "0102" and then "0202".
    M_buf_t *h = M_buf_create();
    M_buf_add_uinthex(h, n, true, 2);
    M_buf_add_uinthex(h, last, true, 2);
    QX_dev_log(dev, QX_LOG_DEBUG, "Sending MAC data block %d of %d", static_cast<int>(n + 1),
               static_cast<int>(last + 1));
    mac_block(dev, "6E", h, key_str(dev, QX_TCPX_KEY_MAC_DATA), n);
    M_buf_cancel(h);
    put_uint(dev, QX_TCPX_KEY_MAC_CHUNK, n + 1);
    QX_dev_start_timeout(dev, k_wait_ms);
    *next = 2;
    return NEXT;
}

status_t mac_result(void *data, uint64_t *)
{
    QX_dev_t   *dev    = dev_of(data);
    bool        verify = mac_verify(dev);
    const char *name   = mac_name(dev);
    reply       r;
    int         g = get_reply(dev, name, &r);
    if (g == 0)
        return WAIT;
    if (g < 0)
        return ERROR;
    if (!r.is(verify ? "6G" : "6E"))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "generate/verify mac failed: received response to wrong command");
    switch (r.status) {
        case '0':
            // Status '0' says that the command was carried out, not that the MAC is right. For
            // verification the first data character carries the verdict, and an empty reply counts
            // as a mismatch.
            if (verify) {
                if (r.len < 1 || r.data[0] != '0')
                    return fail(dev, QX_RESULT_MACFAILURE, "given MAC did not match given data");
                QX_dev_log(dev, QX_LOG_INFO, "mac validated: %s", key_str(dev, QX_TCPX_KEY_MAC_VALUE));
                return NEXT;
            }
            // A generated MAC is the first 8 characters of the reply, the same length that
            // mac_first demands for verification. It is handed to the caller as "mac" in the
            // result.
            if (r.len < 8)
                return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed: mac missing or truncated in response", name);
            r.data[8] = '\0';
            M_hash_dict_insert(result_dict(dev), "mac", r.data);
            QX_dev_log(dev, QX_LOG_INFO, "mac generated: %s", r.data);
            return NEXT;
        case '1': return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed: MAC calculation error", name);
        case '2': return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed: key not loaded", name);
        case '8': return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed: track data decryption error", name);
        default:
            return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed with unknown status code '%c'", name, r.status);
    }
}

// ---- init from file ----

status_t ei_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The step is entered again until the delay has passed, and nothing is sent before that.
    if (QX_op_delay(dev, 20))
        return WAIT;
    QX_op_delay_reset(dev);
    // Uses request code 8 without a payload, where ld_send_chunk uses 255 with init data.
    return QX_vega_send_emv(dev, 0, 8, nullptr, 0, 4000) == 1 ? NEXT : ERROR;
}

status_t ei_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    int       r   = QX_vega_receive_ack(dev, "request init from file");
    if (r == 5)
        return WAIT;
    if (r != 1)
        return ERROR;
    QX_dev_start_timeout(dev, k_wait_ms);
    return NEXT;
}

// Takes the kernel's verdict on its own file. Code 10 is a success here, since there are no chunks
// to follow, and rejected contactless parameters fail without asking whether the device has
// contactless.
status_t ei_recv(void *data, uint64_t *)
{
    QX_dev_t     *dev   = dev_of(data);
    const char   *name  = "response to init from file";
    unsigned char scode = 0;
    unsigned char rcode = 0;
    M_parser_t   *p     = nullptr;
    int           r     = QX_vega_receive_emv(dev, name, &scode, &rcode, &p, nullptr);
    if (r == 5)
        return WAIT;
    M_parser_destroy(p);
    if (r != 1)
        return ERROR;
    QX_dev_stop_timeout(dev);
    if (scode != 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s failed: received response to wrong command %s (0x%02X)", name,
                    QX_vega_scode_to_str(scode), scode);
    switch (rcode) {
        case 1:
        case 9:
        case 10: return NEXT;
        case 17:
        case 18:
            return fail(dev, QX_RESULT_FUNCNOTSUPPORTED,
                        "%s failed (vega): contactless enabled, but contactless EMV parameters weren't accepted "
                        "during initialization",
                        name);
        // A missing or invalid file is reported as "device not loaded" and not as a device error,
        // so the caller can tell that a load is needed.
        case 161: return fail(dev, QX_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)");
        case 164: return fail(dev, QX_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)");
        default: return fail(dev, QX_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x%02X)", rcode);
    }
}

} // namespace

extern "C" {

// Joins the terminal block, the RID block, the AID block and a 10-byte trailer. Everything is
// collected in all and copied to out at the end, so out is unchanged when the result is false. The
// first invalid RID, key or AID stops the work, and the log then holds its reason.
bool QX_tcpx_build_init_data(QX_dev_t *dev, M_buf_t *out)
{
    if (dev == nullptr || out == nullptr || QX_tcpx_data(dev) == nullptr)
        return false;
    M_buf_t *all = M_buf_create();
    terminal_data(all, dev);
    QX_tcpx_data_t *p   = QX_tcpx_data(dev);
    bool            msd = QX_icc_has_msd_cless();
    bool            ok  = true;

    M_buf_t      *rd   = M_buf_create();
    // Used for the RID records and again to find the AIDs, so it is destroyed only after both
    // loops.
    M_list_str_t *rids = QX_load_get_rids(load_of(dev));
    for (size_t i = 0; ok && i < M_list_str_len(rids); i++)
        ok = one_rid(rd, dev, M_list_str_at(rids, i), msd);
    for (size_t i = 0; ok && i < M_list_str_len(p->msd_cless_rids); i++)
        ok = one_rid(rd, dev, M_list_str_at(p->msd_cless_rids, i), msd);
    if (ok) {
        log_hex(dev, "RID", rd);
        QX_dev_log(dev, QX_LOG_INFO, "Generated RID data (%d bytes)", static_cast<int>(M_buf_len(rd)));
        add_block(all, rd);
    }
    M_buf_cancel(rd);

    M_buf_t      *ad   = M_buf_create();
    // An AID listed more than once gets one record. The strings are copied into seen, which
    // matters because aids is destroyed after each RID while seen is still needed.
    M_list_str_t *seen = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; ok && i < M_list_str_len(rids); i++) {
        M_list_str_t *aids = QX_load_get_aids(load_of(dev), M_list_str_at(rids, i),
                                              QX_LOAD_IFACE_CONTACT | QX_LOAD_IFACE_CONTACTLESS);
        for (size_t a = 0; ok && a < M_list_str_len(aids); a++) {
            const char *aid = M_list_str_at(aids, a);
            if (in_list(seen, aid))
                continue;
            M_list_str_insert(seen, aid);
            ok = one_aid(ad, dev, aid, msd);
        }
        M_list_str_destroy(aids);
    }
    for (size_t i = 0; ok && i < M_list_str_len(p->msd_cless_aids); i++) {
        const char *aid = M_list_str_at(p->msd_cless_aids, i);
        if (!in_list(seen, aid))
            ok = one_aid(ad, dev, aid, msd);
    }
    M_list_str_destroy(seen);
    M_list_str_destroy(rids);
    if (ok) {
        log_hex(dev, "AID", ad);
        QX_dev_log(dev, QX_LOG_INFO, "Generated AID data (%d bytes)", static_cast<int>(M_buf_len(ad)));
        add_block(all, ad);
        // Closing fields of fixed size: 2 + 1 + 2 + 1 + 4 = 10 bytes.
        le16(all, 0);
        M_buf_add_byte(all, 0);
        le16(all, 0);
        M_buf_add_byte(all, 1);
        zeros(all, 4);
        M_buf_add_bytes(out, M_buf_peek(all), M_buf_len(all));
    }
    M_buf_cancel(ad);
    M_buf_cancel(all);
    return ok;
}

M_state_machine_t *QX_tcpx_flow_save_loadid(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "save loadid", k_flags);
    add(m, 3, "Requesting delete of all existing records", sl_delete);
    add(m, 4, "Receiving delete all ack", sl_delete_ack);
    add(m, 5, "Requesting save of current loadid to device data", sl_save);
    add(m, 6, "Receiving acknowledgment of loadid save to device data", sl_save_ack);
    return m;
}

M_state_machine_t *QX_tcpx_flow_load(void)
{
    // The extra flag makes the cleanup run after success as well as after an error, so the EMV
    // session is closed either way.
    M_state_machine_t *m = M_state_machine_create(0, "EMV load", k_flags | M_STATE_MACHINE_DONE_CLEANUP);
    add_sub(m, 1, "Displaying loading message", QX_tcpx_flow_display_message(), pre_loading_text);
    add_sub(m, 2, "open emv session", QX_tcpx_flow_session_open());
    // The cleanup hangs on this step because it is the first to run with the session open. Step
    // number 4 is also written into ld_response as the place to return to, so renumbering the
    // steps means changing it there too.
    add(m, 3, "Generating init data", ld_generate,
        sub_cleanup(11, "close emv session", QX_tcpx_flow_session_close()));
    add(m, 4, "Sending init data chunk", ld_send_chunk);
    add(m, 5, "Receiving async ack", ld_ack);
    add(m, 6, "Receiving response to chunk send", ld_response);
    add(m, 7, "Delay to let async stuff finish", ld_settle);
    // Comes after the chunk loop because a rejected chunk ends the flow in ld_response, before the
    // load id record is touched.
    add_sub(m, 8, "Saving loadid hash to device", QX_tcpx_flow_save_loadid());
    add(m, 9, "Enabling VEGA auto-initialization", ld_autoinit);
    add(m, 10, "Receiving auto-initialization ack", ld_autoinit_recv);
    return m;
}

M_state_machine_t *QX_tcpx_flow_load_keys(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "load master/session keys", k_flags);
    add(m, 1, "request to load pin encryption key", k1);
    add(m, 2, "receive load pin encryption key ack", k2);
    add(m, 3, "request to load mac key", k3);
    add(m, 4, "receive load mac key ack", k4);
    add(m, 5, "request to load decryption key", k5);
    add(m, 6, "receive load decryption key ack", k6);
    return m;
}

M_state_machine_t *QX_tcpx_flow_mac_process(void)
{
    // The step numbers are part of the logic: mac_first and mac_next choose among 2, 3 and 4
    // directly. Blocks sent by mac_next go through step 2 for their ack and then return to step 3
    // until none are left.
    M_state_machine_t *m = M_state_machine_create(0, "generate/verify mac", k_flags);
    add(m, 1, "sending first block of mac data", mac_first);
    add(m, 2, "waiting for mac data send ack", mac_ack);
    add(m, 3, "sending next block of mac data", mac_next);
    add(m, 4, "receiving generate/verify result", mac_result);
    return m;
}

M_state_machine_t *QX_tcpx_flow_emv_init(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "emv init from file", k_flags);
    add(m, 1, "request init from file", ei_send);
    add(m, 2, "receive ack", ei_ack);
    add(m, 3, "receive init from file", ei_recv);
    return m;
}

} // extern "C"
