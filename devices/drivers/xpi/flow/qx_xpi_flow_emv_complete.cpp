// "EMV complete": the issuer scripts of the host's chip data (C25, 71
// before 72), then the host decision (C34).
#include "devices/drivers/xpi/flow/qx_xpi_emv_int.hpp"

#include <zorvane/card.h>
#include <zorvane/qx_icc.h>

using namespace zorvane::xpi;

namespace {

// Tag 8A, length 02, value 5A33, which s_send_c34 turns into decision 03.
constexpr const char *k_no_online = "8A025A33";

status_t s_starting(void *, uint64_t *) { return NEXT; }

status_t bad_host_data(QX_dev_t *dev)
{
    QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "Failed to parse icc data");
    return ERROR;
}

// Sends one script per round: it takes 71 if present, else 72, stores the remaining tags and lets
// s_c25 come back here. With 71, 72 and 8A from the host, the first round sends 71, the second 72,
// and the third goes on to state 4 with only 8A left.
status_t s_send_c25(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    const char *hex = get_str(dev, QX_XPI_KEY_COMPLETE_TLV);
    if (M_str_isempty(hex)) {
        *next = 4;
        return NEXT;
    }
    M_hash_dict_t *tlv = M_tlv_parse_tlv(hex, nullptr, 0);
    if (tlv == nullptr)
        return bad_host_data(dev);
    const char *tag    = "71";
    const char *script = M_hash_dict_get_direct(tlv, tag);
    if (script == nullptr) {
        tag    = "72";
        script = M_hash_dict_get_direct(tlv, tag);
    }
    if (script == nullptr) {
        M_hash_dict_destroy(tlv);
        *next = 4;
        return NEXT;
    }
    // Two hex digits make a byte, and the length field has three decimal places, hence the limit
    // of 999. A script of 36 digits is announced as 018.
    size_t bytes = M_str_len(script) / 2;
    if (bytes > 999) {
        M_hash_dict_destroy(tlv);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Failed to load issuer script");
        return ERROR;
    }
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "%s001%03zu%s", tag, bytes, script);
    // Without this removal the next round would find the same script and send it again without
    // end. It has to follow the M_bprintf, as script points into tlv.
    M_hash_dict_remove(tlv, tag);
    char *rest = M_tlv_output_tlv(nullptr, tlv, nullptr, 0);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_COMPLETE_TLV, rest != nullptr ? rest : "");
    M_free(rest);
    M_hash_dict_destroy(tlv);
    QX_dev_xpi_add_message_buf(dev, "C25", b, false);
    arm(dev, 5000);
    return NEXT;
}

status_t s_c25(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "C25");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    int64_t code = -1;
    // A reply without a readable code counts as a refusal, and a refused script ends the flow
    // before C34 is sent.
    bool    ok   = read_code(p, &code) && code == 0;
    M_parser_destroy(p);
    if (!ok) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Failed to load issuer script");
        return ERROR;
    }
    *next = 2;
    return NEXT;
}

status_t s_send_c34(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    const char *hex = get_str(dev, QX_XPI_KEY_COMPLETE_TLV);
    if (M_str_isempty(hex))
        hex = k_no_online;
    M_hash_dict_t *tlv = M_tlv_parse_tlv(hex, nullptr, 0);
    if (tlv == nullptr)
        return bad_host_data(dev);
    const char   *arc      = M_hash_dict_get_direct(tlv, "8A");
    // 01 stands for a missing 8A and for every code other than the two below: 3030 gives 00 and
    // 5A33 gives 03.
    unsigned char decision = 0x01;
    if (arc != nullptr && M_str_caseeq(arc, "3030"))
        decision = 0x00;
    else if (arc != nullptr && M_str_caseeq(arc, "5A33"))
        decision = 0x03;
    char    *part = M_tlv_output_tlv("8A|91", tlv, nullptr, 0);
    M_buf_t *inner = M_buf_create();
    if (part != nullptr)
        M_buf_add_bytes_hex(inner, part);
    M_free(part);
    M_hash_dict_destroy(tlv);
    // The length of E1 is written below as a single byte, which in BER-TLV holds at most 7F. An 8A
    // element of 4 bytes and a 91 element of 12 make 16, sent as E1 10.
    if (M_buf_len(inner) > 0x7F) {
        M_buf_cancel(inner);
        return bad_host_data(dev);
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_bytes(b, "\xC1\x01", 2);
    M_buf_add_byte(b, decision);
    // The length is given explicitly because the zero byte in the literal would end a string. With
    // k_no_online the whole message is C1 01 03 C1 01 00 E1 04 8A 02 5A 33.
    M_buf_add_bytes(b, "\xC1\x01\x00", 3);
    M_buf_add_byte(b, 0xE1);
    M_buf_add_byte(b, static_cast<unsigned char>(M_buf_len(inner)));
    M_buf_add_bytes(b, M_buf_peek(inner), M_buf_len(inner));
    M_buf_cancel(inner);
    QX_dev_xpi_add_message_buf(dev, "C34", b, true);
    arm(dev, 5000);
    return NEXT;
}

status_t s_c34(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    int64_t     code = -1;
    M_parser_t *p    = nullptr;
    // Read before the reply is fetched, so that pass_over gets the time that was left of this
    // wait.
    uint64_t    left = timeout_left(dev);
    status_t    st   = QX_dev_xpi_response_emv(dev, &code, &p, "C34");
    if (st != NEXT)
        return st;
    if (code == 21) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Received trackdata response during EMV");
        return ERROR;
    }
    M_hash_dict_t *tlv = M_parser_consume(p, 2) ? read_rest_tlv(p) : nullptr;
    M_parser_destroy(p);
    if (tlv == nullptr) {
        QX_dev_xpi_set_result(dev, QX_RESULT_BADREAD, "Failed to parse icc data");
        return ERROR;
    }
    // The card's last cryptogram completes only its own transaction: its
    // counter and unpredictable number are those of the transaction's
    // first result.
    const char *why = nullptr;
    switch (tie_chip(dev, tlv, true, &why)) {
        case tie::other: M_hash_dict_destroy(tlv); return pass_over(dev, "C34", why, left);
        case tie::none: M_hash_dict_destroy(tlv); return untied(dev, "C34");
        case tie::own: break;
    }
    const char *c2 = M_hash_dict_get_direct(tlv, "C2");
    if (c2 != nullptr && !M_str_eq(c2, "00")) {
        // Removing C2 frees the string c2 points to, so the value is copied before it moves to
        // 9F5B. A C2 of 00 stays under its own tag.
        char *v = M_strdup(c2);
        M_hash_dict_remove(tlv, "C2");
        M_hash_dict_insert(tlv, "9F5B", v);
        M_free(v);
    }
    char *hex = M_tlv_output_tlv(nullptr, tlv, nullptr, 0);
    QX_icc_set(dev, hex, true);
    QX_dev_log_tlv(dev, QX_LOG_DETAIL, tlv);
    M_free(hex);
    // The card's last cryptogram decides, whatever the reply code: an AAC is
    // its decline of the host's answer.
    if (QZ_card_parse_icc_cryptogram_type(M_hash_dict_get_direct(tlv, "9F27")) == 1) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Received Cryptogram Information Data 9F27=%s (AAC): declined by card",
                   M_hash_dict_get_direct(tlv, "9F27"));
        // The decline is put in the result and the state still returns NEXT, so the flow ends
        // normally and not as an error.
        QX_dev_xpi_set_result(dev, QX_RESULT_CARDDECLINE, "Declined by card");
    }
    M_hash_dict_destroy(tlv);
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_emv_complete(void)
{
    // DONE_CLEANUP makes the cleanup attached to state 1 run after a normal end too, not just
    // after a failure.
    M_state_machine_t *m = M_state_machine_create(0, "EMV complete", k_flags | M_STATE_MACHINE_DONE_CLEANUP);
    add(m, 1, "Starting", s_starting, QX_dev_xpi_cleanup_emv_state());
    add(m, 2, "Sending C25", s_send_c25);
    add(m, 3, "Processing response", s_c25);
    add(m, 4, "Sending C34", s_send_c34);
    add(m, 5, "Processing response", s_c34);
    return m;
}
