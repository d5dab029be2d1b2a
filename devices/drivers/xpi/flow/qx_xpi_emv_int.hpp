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

// ---- chip results tied to their card transaction ----
//
// Replies carry no request id, and a chip result of an earlier transaction
// given up (its request timed out or was cancelled before the reply came)
// may come while the next transaction waits for the same command's reply.
// Each chip result is tied to its transaction by what it carries: its
// amount (9F02) against the amount last sent to the card, and its
// application transaction counter (9F36) and unpredictable number (9F37)
// against the transaction's first result that carried them (a card counts
// every transaction, and each cryptogram of one transaction carries the
// same counter; the terminal draws one unpredictable number per
// transaction). A result that differs in any of them is another
// transaction's: it is passed over and the wait for this request's own
// reply goes on. A result that carries none of them cannot be tied and is
// not used.

enum class tie { own, other, none };

// The amount the card was last asked for (C30, then C32).
inline void note_card_amount(QX_dev_t *dev, uint64_t amount)
{
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_TXN_AMOUNT, true);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_TXN_AMOUNT, amount);
}

// 9F02 (n 12, packed BCD as hex text) as a number; false when it is not
// twelve decimal digits.
inline bool amount_of_9f02(const char *hex, uint64_t *out)
{
    if (hex == nullptr || M_str_len(hex) != 12)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < 12; i++) {
        if (hex[i] < '0' || hex[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(hex[i] - '0');
    }
    *out = v;
    return true;
}

// The ids a card transaction's results carry, and where the handle keeps
// them.
struct card_id {
    const char *tag;
    uint64_t    key;
};
inline constexpr card_id k_card_ids[] = {{"9F36", QX_XPI_KEY_TXN_ATC}, {"9F37", QX_XPI_KEY_TXN_UN}};

// Whether the chip result tlv is the transaction's. With need_id, only the
// counter or the unpredictable number ties it (the amount alone does not:
// two sales may have the same amount). *why names the tag that differs.
inline tie tie_result(QX_dev_t *dev, const M_hash_dict_t *tlv, bool need_id, const char **why)
{
    *why          = nullptr;
    bool     tied = false;
    uint64_t want = 0;
    const char *amount = M_hash_dict_get_direct(tlv, "9F02");
    // An amount beyond 9F02's twelve digits cannot be compared.
    if (amount != nullptr && M_hash_multi_u64_get_uint(dev->driver_store, QX_XPI_KEY_TXN_AMOUNT, &want) &&
        want <= 999999999999ULL) {
        uint64_t got = 0;
        if (!amount_of_9f02(amount, &got) || got != want) {
            *why = "9F02";
            return tie::other;
        }
        tied = !need_id;
    }
    for (const auto &id : k_card_ids) {
        const char *got = M_hash_dict_get_direct(tlv, id.tag);
        const char *own = get_str(dev, id.key);
        if (got == nullptr || own == nullptr)
            continue;
        if (!M_str_caseeq(got, own)) {
            *why = id.tag;
            return tie::other;
        }
        tied = true;
    }
    return tied ? tie::own : tie::none;
}

// tie_result on the set with its E2 template flattened (on a copy: the set
// itself is left as it is).
inline tie tie_chip(QX_dev_t *dev, const M_hash_dict_t *tlv, bool need_id, const char **why)
{
    if (M_hash_dict_get_direct(tlv, "E2") == nullptr)
        return tie_result(dev, tlv, need_id, why);
    M_hash_dict_t *flat = M_hash_dict_duplicate(tlv);
    QX_xpi_parse_e2(dev, flat);
    tie t = tie_result(dev, flat, need_id, why);
    M_hash_dict_destroy(flat);
    return t;
}

// Keeps the counter and unpredictable number of the transaction's result
// tlv where the transaction has none yet.
inline void note_card_ids(QX_dev_t *dev, const M_hash_dict_t *tlv)
{
    for (const auto &id : k_card_ids) {
        const char *v = M_hash_dict_get_direct(tlv, id.tag);
        if (v != nullptr && *v != '\0' && get_str(dev, id.key) == nullptr)
            M_hash_multi_u64_insert_str(dev->driver_store, id.key, v);
    }
}

// What is left of the operation's time-out (0 when it is not running); read
// before the reply check stops it.
inline uint64_t timeout_left(QX_dev_t *dev)
{
    M_event_timer_t *t = dev->timeout_timer;
    if (t == nullptr || !M_event_timer_get_status(t))
        return 0;
    uint64_t ms = M_event_timer_get_remaining_ms(t);
    return ms != 0 ? ms : 1;
}

// A reply of another card transaction: passed over (logged, never used),
// and the wait for the request's own reply goes on within what was left of
// its time-out. When the layer cannot wait again, nothing is used: the
// operation fails.
inline status_t pass_over(QX_dev_t *dev, const char *cmd, const char *why, uint64_t left)
{
    QX_dev_log(dev, QX_LOG_INFO, "Reply %s belongs to another card transaction (%s differs): passed over", cmd,
               why != nullptr ? why : "?");
    if (!QX_xpi_layer_await_again(dev->io)) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Reply %s of another card transaction", cmd);
        return ERROR;
    }
    if (left != 0)
        arm(dev, left);
    return WAIT;
}

// A chip result that carries nothing to tie it to the transaction: not used.
inline status_t untied(QX_dev_t *dev, const char *cmd)
{
    QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Reply %s cannot be tied to this card transaction", cmd);
    return ERROR;
}

} // namespace zorvane::xpi

#endif
