// "EMV continue": the second card step (C32/C33) for contact chip cards, then
// the final tag read (C36).
#include "devices/drivers/xpi/flow/qx_xpi_emv_int.hpp"

#include <zorvane/qx_icc.h>

using namespace zorvane::xpi;

namespace {

// C36: the C30 tag list without 87.
constexpr unsigned char k_c36_tags[] = {
    0x5F, 0x20, 0x5F, 0x2A, 0x71, 0x72, 0x82, 0x84, 0x8A, 0x91, 0x9A, 0x9C, 0x9F, 0x06, 0x9F, 0x07, 0x9F,
    0x08, 0x9F, 0x09, 0x9F, 0x0D, 0x9F, 0x0E, 0x9F, 0x0F, 0x9F, 0x10, 0x9F, 0x11, 0x9F, 0x12, 0x9F, 0x1A,
    0x9F, 0x1E, 0x9F, 0x21, 0x9F, 0x34, 0x9F, 0x35, 0x9F, 0x37, 0x9F, 0x40, 0x9F, 0x41, 0x9F, 0x4C, 0x9F,
    0x53, 0x9F, 0x5B, 0x9F, 0x66, 0x9F, 0x6B, 0x9F, 0x6C, 0x9F, 0x6D, 0x9F, 0x6E, 0x9F, 0x7C,
};
// s_send_c36 writes this size as the literal length byte 42 ahead of the list, so a tag added or
// dropped has to change both places.
static_assert(sizeof(k_c36_tags) == 0x42, "C36 tag list is 66 bytes");

// C32 after the amount element: fixed elements and the 22-byte tag list.
constexpr unsigned char k_c32_tail[] = {
    0xC1, 0x00, 0xC1, 0x01, 0x00, 0xC1, 0x01, 0x00, 0xC1, 0x01, 0x00, 0xC1, 0x01, 0x00, 0xC1, 0x01,
    0x01, 0xC1, 0x01, 0x00, 0xC1, 0x01, 0x00, 0xE1, 0x16, 0x82, 0x9F, 0x10, 0x34, 0x5F, 0x28, 0x9F,
    0x41, 0x9F, 0x0D, 0x9F, 0x0E, 0x9F, 0x0F, 0x9F, 0x02, 0x9F, 0x03, 0x8A, 0x91, 0x9F, 0x1E,
};

status_t s_starting(void *, uint64_t *) { return NEXT; }

status_t s_send_c32(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // A contactless chip card gets no second step here: the flow jumps to state 4 and C36, so
    // s_c33 and its decision_keys do not run for it.
    if (get_bool(dev, QX_XPI_KEY_CLESS_CHIP)) {
        *next = 4;
        return NEXT;
    }
    // Read once, so that the amount sent in C32 and the one given to note_card_amount are the
    // same.
    const uint64_t amount = get_uint(dev, QX_XPI_KEY_AMOUNT);
    M_buf_t       *b      = M_buf_create();
    M_buf_add_byte(b, 0xC1);
    append_amount(b, amount);
    // The tail contains zero bytes, so it is added by size. The 16 after its E1 is hex for the 22
    // tag bytes behind it, and a change to that list has to change this byte too.
    M_buf_add_bytes(b, k_c32_tail, sizeof(k_c32_tail));
    QX_dev_xpi_add_message_buf(dev, "C32", b, true);
    note_card_amount(dev, amount);
    arm(dev, 150000);
    return NEXT;
}

status_t track_during_emv(QX_dev_t *dev)
{
    QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Received trackdata response during EMV");
    return ERROR;
}

status_t icc_fail(QX_dev_t *dev)
{
    QX_dev_xpi_set_result(dev, QX_RESULT_BADREAD, "Failed to parse icc data");
    return ERROR;
}

void merge_and_log(QX_dev_t *dev, const M_hash_dict_t *tlv)
{
    char *hex = M_tlv_output_tlv(nullptr, tlv, nullptr, 0);
    QX_icc_set(dev, hex, true);
    QX_dev_log_tlv(dev, QX_LOG_DETAIL, tlv);
    // The text holds card data, so it is overwritten before its memory is given back.
    if (hex != nullptr)
        M_mem_set(hex, 0, M_str_len(hex));
    M_free(hex);
}

// C33 after the code: 2-byte length (not used), a C2 element skipped, a C2
// element whose first value byte is the language (*lang), then BER-TLV up
// to the last byte.
M_hash_dict_t *read_c33(M_parser_t *p, unsigned char *lang)
{
    // p stays the caller's to free on every path, and *lang is written only once both C2 elements
    // have been read.
    if (!M_parser_consume(p, 2))
        return nullptr;
    char        tag[16] = {0};
    M_parser_t *v       = M_tlv_parser_read_tag(p, tag, sizeof(tag));
    if (v == nullptr || !M_str_eq(tag, "C2")) {
        M_parser_destroy(v);
        return nullptr;
    }
    M_parser_destroy(v);
    v = M_tlv_parser_read_tag(p, tag, sizeof(tag));
    if (v == nullptr || !M_str_eq(tag, "C2") || M_parser_len(v) == 0) {
        M_parser_destroy(v);
        return nullptr;
    }
    *lang = M_parser_peek(v)[0];
    // Freed only after the language byte has been copied out, because the peek points into v.
    M_parser_destroy(v);
    // At least one byte must be left, or the length minus one below would wrap round to a huge
    // size_t.
    if (M_parser_len(p) == 0)
        return nullptr;
    return tlv_from_bytes(M_parser_peek(p), M_parser_len(p) - 1);
}

void decision_keys(QX_dev_t *dev)
{
    M_hash_dict_t *r = result_dict(dev);
    // Debit is tested first, so a debit transaction gets both keys whatever its type. Otherwise
    // types 2 and 5 to 9 get neither: type 4 has both keys set, type 7 none.
    if (get_bool(dev, QX_XPI_KEY_ISDEBIT)) {
        M_hash_dict_insert(r, "needcomplete", "yes");
        M_hash_dict_insert(r, "goonline", "yes");
        return;
    }
    uint64_t type = get_uint(dev, QX_XPI_KEY_TRANTYPE);
    if (type == 2 || (type >= 5 && type <= 9))
        return;
    M_hash_dict_insert(r, "needcomplete", "yes");
    M_hash_dict_insert(r, "goonline", "yes");
}

status_t s_c33(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    int64_t     code = -1;
    M_parser_t *p    = nullptr;
    uint64_t    left = timeout_left(dev);
    status_t    st   = QX_dev_xpi_response_emv(dev, &code, &p, "C33");
    if (st != NEXT)
        return st;
    if (code == 21) {
        M_parser_destroy(p);
        return track_during_emv(dev);
    }
    unsigned char  lang = 0;
    M_hash_dict_t *tlv  = read_c33(p, &lang);
    M_parser_destroy(p);
    if (tlv == nullptr)
        return icc_fail(dev);
    const char *why = nullptr;
    // Comes before anything from the reply is stored, so data of another transaction does not
    // reach the chip data, the language or the decision keys.
    switch (tie_chip(dev, tlv, false, &why)) {
        case tie::other: M_hash_dict_destroy(tlv); return pass_over(dev, "C33", why, left);
        case tie::none: M_hash_dict_destroy(tlv); return untied(dev, "C33");
        case tie::own: break;
    }
    // The tags from card entry are set first, and merge_and_log then brings in those of C33.
    QX_icc_set(dev, get_str(dev, QX_XPI_KEY_ENTRY_TLV), false);
    // The language may come as a digit character or as a plain number: '1' (31 hex) and the byte
    // 01 both give 1.
    QX_xpi_parse_language(dev, lang >= '0' && lang <= '9' ? lang - '0' : lang);
    if (!QX_xpi_parse_pin_ksn_tlv(dev, tlv)) {
        M_hash_dict_destroy(tlv);
        return icc_fail(dev);
    }
    QX_xpi_parse_e2(dev, tlv);
    merge_and_log(dev, tlv);
    note_card_ids(dev, tlv);
    const char *cid = M_hash_dict_get_direct(tlv, "9F27");
    if (cid != nullptr && M_str_eq(cid, "00")) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Received Cryptogram Information Data 9F27=00 offline decline.");
        QX_dev_xpi_set_result(dev, QX_RESULT_CARDDECLINE, "Declined by card");
    }
    M_hash_dict_destroy(tlv);
    decision_keys(dev);
    // A card decline ends the flow here with DONE, so C36 is not sent; the decision keys have
    // already been set by then.
    if (dev->result == QX_RESULT_CARDDECLINE)
        return DONE;
    return NEXT;
}

status_t s_send_c36(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_bytes(b, "\xE1\x42", 2);
    M_buf_add_bytes(b, k_c36_tags, sizeof(k_c36_tags));
    QX_dev_xpi_add_message_buf(dev, "C36", b, true);
    arm(dev, 5000);
    return NEXT;
}

status_t s_c36(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    int64_t     code = -1;
    M_parser_t *p    = nullptr;
    uint64_t    left = timeout_left(dev);
    status_t    st   = QX_dev_xpi_response_emv(dev, &code, &p, "C36");
    if (st != NEXT)
        return st;
    if (code == 21) {
        M_parser_destroy(p);
        return track_during_emv(dev);
    }
    unsigned char  b   = 0;
    M_hash_dict_t *tlv = nullptr;
    // After two skipped bytes come E2 and its length, which is stepped over rather than used: a
    // short length is the byte just read, 81 is followed by one more byte and 82 by two. So E2 40,
    // E2 81 90 and E2 82 01 20 all leave p at the first inner tag.
    if (M_parser_consume(p, 2) && M_parser_read_byte(p, &b) && b == 0xE2 && M_parser_read_byte(p, &b)) {
        bool skipped = true;
        if (b == 0x81)
            skipped = M_parser_consume(p, 1);
        else if (b == 0x82)
            skipped = M_parser_consume(p, 2);
        if (skipped)
            tlv = read_rest_tlv(p);
    }
    M_parser_destroy(p);
    if (tlv == nullptr)
        return icc_fail(dev);
    // The chip data that goes online: only this transaction's.
    const char *why = nullptr;
    switch (tie_chip(dev, tlv, false, &why)) {
        case tie::other: M_hash_dict_destroy(tlv); return pass_over(dev, "C36", why, left);
        case tie::none: M_hash_dict_destroy(tlv); return untied(dev, "C36");
        case tie::own: break;
    }
    merge_and_log(dev, tlv);
    // A contactless transaction has skipped s_c33, so this is the first place in the flow where
    // its card ids are noted.
    note_card_ids(dev, tlv);
    M_hash_dict_destroy(tlv);
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_emv_continue(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "EMV continue", k_flags);
    // The cleanup hangs on the first state, so that it also covers a failure in any later one.
    add(m, 1, "Starting", s_starting, QX_dev_xpi_cleanup_emv_state());
    add(m, 2, "Sending C32", s_send_c32);
    add(m, 3, "Processing C33 response", s_c33);
    add(m, 4, "Sending C36", s_send_c36);
    add(m, 5, "Processing C36 response", s_c36);
    return m;
}
