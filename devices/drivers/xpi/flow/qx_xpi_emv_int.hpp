// Helpers shared by the XPI card flows: reading chip data out of replies,
// the card's language, the encryption check and removing clear card data.
#ifndef ZORVANE_DEVICES_DRIVERS_XPI_FLOW_QX_XPI_EMV_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_XPI_FLOW_QX_XPI_EMV_INT_HPP

#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

#include <zorvane/tlv.h>

namespace zorvane::xpi {

// A TLV set from binary BER-TLV (NULL when it does not parse).
inline M_hash_dict_t *tlv_from_bytes(const unsigned char *b, size_t len)
{
    if (len == 0)
        return M_tlv_create_empty();
    char *hex = M_bincodec_encode_alloc(b, len, 0, M_BINCODEC_HEX);
    if (hex == nullptr)
        return nullptr;
    M_hash_dict_t *tlv = M_tlv_parse_tlv(hex, nullptr, 0);
    M_mem_set(hex, 0, M_str_len(hex));
    M_free(hex);
    return tlv;
}

// The rest of the reader as BER-TLV.
inline M_hash_dict_t *read_rest_tlv(M_parser_t *p)
{
    return tlv_from_bytes(M_parser_peek(p), M_parser_len(p));
}

// A 2-byte big-endian length L, then L bytes of BER-TLV.
inline M_hash_dict_t *read_len_tlv(M_parser_t *p)
{
    uint64_t len = 0;
    if (!M_parser_read_uint(p, M_PARSER_INTEGER_BIGENDIAN, 2, 0, &len) || len > M_parser_len(p))
        return nullptr;
    M_hash_dict_t *tlv = tlv_from_bytes(M_parser_peek(p), static_cast<size_t>(len));
    M_parser_consume(p, static_cast<size_t>(len));
    return tlv;
}

// Tag C2 of a chip reply: the card's language indicator as decimal text;
// taken out of the set.
inline void take_language(QX_dev_t *dev, M_hash_dict_t *tlv)
{
    const char *hex = M_hash_dict_get_direct(tlv, "C2");
    if (hex == nullptr)
        return;
    char text[16] = {0};
    if (M_str_len(hex) / 2 < sizeof(text) &&
        M_hex_decode(hex, M_str_len(hex), reinterpret_cast<uint8_t *>(text), sizeof(text) - 1) != 0 &&
        M_str_isnum(text))
        QX_xpi_parse_language(dev, static_cast<int>(M_str_to_int32(text)));
    M_hash_dict_remove(tlv, "C2");
}

// Removes the clear card data of the result.
inline void drop_clear_card_data(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        return;
    M_hash_dict_remove(dev->result_dict, "trackdata");
    M_hash_dict_remove(dev->result_dict, "account");
    M_hash_dict_remove(dev->result_dict, "cv");
}

// Pre hook of the encrypted-card-data states: only on a TRA terminal.
inline bool pre_encrypting(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (priv(dev) != nullptr && priv(dev)->encryption == 2)
        return true;
    *status = NEXT;
    return false;
}

} // namespace zorvane::xpi

#endif
