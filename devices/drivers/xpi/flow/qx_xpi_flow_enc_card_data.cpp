// "Encrypted card data": after a card read on a terminal that encrypts card
// data (TRA), E06 asks for the ciphertext; the E07 payload's items replace
// the clear card data of the result by a masked value joined to the
// ciphertext.
#include "devices/drivers/xpi/flow/qx_xpi_emv_int.hpp"

#include <zorvane/tlv.h>

using namespace zorvane::xpi;

namespace {

// The one payload format accepted, compared with the first four payload bytes read high byte
// first.
constexpr uint32_t k_format = 0x02000000;

// Frees the earlier text first, so an item that comes twice keeps its last value and leaks
// nothing. The value has no terminator of its own, hence the bounded copy.
void set_text(char **slot, const unsigned char *v, size_t len)
{
    M_free(*slot);
    *slot = M_strdup_max(reinterpret_cast<const char *>(v), len);
}

// Reads a BER length; false when it runs past the end or is not one of the
// forms 0x00-0x7F, 0x80 (empty) and 0x81-0x88.
bool read_ber_len(const unsigned char *p, size_t len, size_t *pos, uint64_t *out)
{
    if (*pos >= len)
        return false;
    unsigned char b = p[(*pos)++];
    if (b < 0x80) {
        *out = b;
        return true;
    }
    if (b == 0x80) {
        *out = 0;
        return true;
    }
    // The low seven bits count the length bytes that follow, high byte first: 82 01 2C has n = 2
    // and gives 0x012C = 300. More than eight would not fit the 64-bit result.
    size_t n = b & 0x7F;
    if (n > 8 || *pos + n > len)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | p[(*pos)++];
    *out = v;
    return true;
}

// Removes the clear card data a failed, timed-out or cancelled step would
// otherwise leave in the result.
status_t c_drop_clear(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    // Reads the result_dict field directly, since the helper of that name would create a
    // dictionary just to remove from it. After success nothing is dropped: s_process has by then
    // removed the account and track data itself, and "cv" is meant to stay.
    QX_dev_t *dev = dev_of(data);
    if (reason != M_STATE_MACHINE_CLEANUP_REASON_DONE && dev->result_dict != nullptr) {
        M_hash_dict_remove(dev->result_dict, "trackdata");
        M_hash_dict_remove(dev->result_dict, "account");
        M_hash_dict_remove(dev->result_dict, "cv");
    }
    return DONE;
}

// The caller owns the returned cleanup; add() destroys it once it is inserted.
M_state_machine_cleanup_t *drop_clear_cleanup()
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "Clear card data", k_flags);
    M_state_machine_cleanup_insert_state(c, 1, 0, "Removing clear card data", c_drop_clear, nullptr, nullptr);
    return c;
}

// The timer started here covers the wait for E07 in s_process, which stops it when the answer
// comes.
status_t s_request(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_xpi_add_message(dev, "E06", nullptr, 0, false);
    arm(dev, 5000);
    return NEXT;
}

status_t fail(QX_dev_t *dev, const char *text)
{
    // The text is passed as an argument to "%s" so that a percent sign in it is not taken as a
    // format.
    QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "%s", text);
    return ERROR;
}

// The masked value from the result's clear data by the source item.
bool masked_value(QX_dev_t *dev, QX_xpi_enc_src_t src, M_buf_t *out)
{
    // Appends the value to out and returns true even when the source entry is missing and nothing
    // was added. False means a device error has already been set as the result.
    M_hash_dict_t *r = result_dict(dev);
    switch (src) {
        case QX_XPI_ENC_SRC_DF9051:
        case QX_XPI_ENC_SRC_DF9052: {
            const char *t    = M_hash_dict_get_direct(r, "trackdata");
            // Track data may hold both tracks, with ';' starting track 2. DF9051 takes what is
            // before it and DF9052 takes the rest with the ';' kept; without a ';' the whole text
            // is used for either.
            const char *semi = t != nullptr ? M_str_chr(t, ';') : nullptr;
            if (t == nullptr)
                return true;
            if (semi == nullptr)
                M_buf_add_str(out, t);
            else if (src == QX_XPI_ENC_SRC_DF9051)
                M_buf_add_bytes(out, t, static_cast<size_t>(semi - t));
            else
                M_buf_add_str(out, semi);
            return true;
        }
        case QX_XPI_ENC_SRC_DF9053: M_buf_add_str(out, M_hash_dict_get_direct(r, "account")); return true;
        case QX_XPI_ENC_SRC_DF9020: {
            char           err[128] = {0};
            M_hash_dict_t *tlv      = M_tlv_parse_tlv(M_hash_dict_get_direct(r, "icc"), err, sizeof(err));
            if (tlv == nullptr) {
                QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse icc data for masked track 2: %s",
                                      err);
                return false;
            }
            char t2[128] = {0};
            // The chip's track 2 lives in tag 57 without start and end sentinels, so ';' and '?'
            // are added below to give it the shape of a swiped track.
            bool ok      = M_tlv_tag_get_data(tlv, "57", t2, sizeof(t2));
            M_hash_dict_destroy(tlv);
            if (!ok) {
                // The stack copy is wiped on the failure path as well as after use.
                M_mem_set(t2, 0, sizeof(t2));
                QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Failed to parse icc tag 57 for masked track 2");
                return false;
            }
            M_buf_add_byte(out, ';');
            M_buf_add_str(out, t2);
            M_buf_add_byte(out, '?');
            M_mem_set(t2, 0, sizeof(t2));
            return true;
        }
        case QX_XPI_ENC_SRC_NONE: break;
    }
    return true;
}

// The expiry (MMYY) of the card read this step encrypts, from the result:
// keyed entry's "expdate", track 2 (YYMM after "=") or track 1 (YYMM after
// the second "^") of "trackdata", or the chip's 5F24 (YYMMDD) or 57 (YYMM
// after "D"). False when the read gave none.
bool read_expiry(QX_dev_t *dev, char mmyy[5])
{
    M_hash_dict_t *r   = result_dict(dev);
    const char    *exp = M_hash_dict_get_direct(r, "expdate");
    // This entry is already MMYY, since the keyed flow swaps it before storing, so it is copied as
    // it stands.
    if (exp != nullptr && M_str_len(exp) == 4) {
        M_str_cpy(mmyy, 5, exp);
        return true;
    }
    char        yymm[5] = {0};
    const char *t       = M_hash_dict_get_direct(r, "trackdata");
    const char *at      = t != nullptr ? M_str_chr(t, '=') : nullptr;
    // Track 1 is searched only when no '=' was found; the expiry follows the second '^', the one
    // that ends the name.
    if (at == nullptr && t != nullptr) {
        const char *caret = M_str_chr(t, '^');
        at                = caret != nullptr ? M_str_chr(caret + 1, '^') : nullptr;
    }
    // Here at points to the separator, so four characters must follow it. Track data too short for
    // that falls through to the chip data.
    if (at != nullptr && M_str_len(at + 1) >= 4) {
        M_mem_copy(yymm, at + 1, 4);
    } else if (const char *icc = M_hash_dict_get_direct(r, "icc"); icc != nullptr) {
        M_hash_dict_t *tlv = M_tlv_parse_tlv(icc, nullptr, 0);
        const char    *e   = tlv != nullptr ? M_hash_dict_get_direct(tlv, "5F24") : nullptr;
        const char    *t2  = tlv != nullptr ? M_hash_dict_get_direct(tlv, "57") : nullptr;
        const char    *d   = t2 != nullptr ? M_str_chr(t2, 'D') : nullptr;
        // 5F24 wins over 57 when both are there, and its day digits are ignored.
        if (e != nullptr && M_str_len(e) >= 4)
            M_mem_copy(yymm, e, 4);
        else if (d != nullptr && M_str_len(d + 1) >= 4)
            M_mem_copy(yymm, d + 1, 4);
        // e, t2 and d point into this dictionary, so it can be destroyed only after the digits are
        // copied.
        M_hash_dict_destroy(tlv);
    }
    if (yymm[0] == '\0')
        return false;
    // Swaps the halves: "3112" becomes "1231".
    mmyy[0] = yymm[2];
    mmyy[1] = yymm[3];
    mmyy[2] = yymm[0];
    mmyy[3] = yymm[1];
    mmyy[4] = '\0';
    return true;
}

// Takes the answer apart in order: result code, scheme, key id up to the separator, data type,
// then the base64 payload. Each early return has to destroy the parser itself, until it is
// released once the payload is decoded.
status_t s_process(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    // Must be read before the timer is stopped below, as pass_over needs the time that was left.
    uint64_t    left = timeout_left(dev);
    M_parser_t *p    = QX_dev_xpi_get_response(dev, "E07");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    int64_t code = -1;
    if (!read_code(p, &code)) {
        M_parser_destroy(p);
        return fail(dev, "Could not parse encrypted card data response");
    }
    if (code != 0) {
        M_parser_destroy(p);
        switch (code) {
            case 1: return fail(dev, "No Encrypted Track Data");
            case 2: return fail(dev, "Crypto Error");
            case 99: return fail(dev, "Command currently not supported");
            default:
                QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown response code (%lld)",
                                      static_cast<long long>(code));
                return ERROR;
        }
    }
    int64_t scheme = -1;
    // When the digits are missing, scheme keeps its -1 and the message reports that; the data type
    // below works the same way.
    if (!read_code(p, &scheme) || scheme != 8) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown or unsuppored encrypted used (%lld)",
                              static_cast<long long>(scheme));
        return ERROR;
    }
    bool  found = false;
    // The separator stays unread here and is consumed below, once the key id has been stored.
    char *keyid = M_parser_read_strdup_boundary(p, "\x1C", false, &found);
    if (!found) {
        M_free(keyid);
        M_parser_destroy(p);
        return fail(dev, "Could not parse encrypted card data response");
    }
    M_buf_t *eid = M_buf_create();
    M_buf_add_str(eid, "TransArmor|");
    M_buf_add_str(eid, keyid);
    char *eid_text = M_buf_finish_str(eid, nullptr);
    // "e_id" enters the result before the payload is checked, which is why the branch for another
    // card's answer has to remove it again.
    M_hash_dict_insert(result_dict(dev), "e_id", eid_text);
    M_free(eid_text);
    M_free(keyid);
    M_parser_consume(p, 1);
    int64_t dtype = -1;
    if (!read_code(p, &dtype) || dtype < 1 || dtype > 5) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown data type returned (%lld)",
                              static_cast<long long>(dtype));
        return ERROR;
    }
    M_parser_consume(p, 1);
    size_t         plen    = 0;
    unsigned char *payload = nullptr;
    if (M_parser_len(p) != 0)
        payload = M_bincodec_decode_alloc(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p), &plen,
                                          M_BINCODEC_BASE64);
    M_parser_destroy(p);
    if (payload == nullptr || plen == 0) {
        M_free(payload);
        return fail(dev, "Could not decode encrypted payload");
    }
    QX_xpi_enc_items_t items{};
    QX_xpi_enc_rc_t    rc = QX_xpi_enc_items_read(payload, plen, &items, dev);
    // The decoded bytes can hold the expiry, the cv and the name in clear, so they are wiped;
    // items has its own copies.
    M_mem_set(payload, 0, plen);
    M_free(payload);
    // Starts as ERROR so that every case that just breaks ends the step as failed; only the full
    // path sets NEXT.
    status_t st = ERROR;
    switch (rc) {
        case QX_XPI_ENC_BAD_FORMAT:
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unsupported Encrypted TLV format (%lld)",
                                  static_cast<long long>(items.format));
            break;
        case QX_XPI_ENC_NO_PAYLOAD: fail(dev, "No encrypted payload"); break;
        case QX_XPI_ENC_TRUNCATED: fail(dev, "Could not decode encrypted payload"); break;
        case QX_XPI_ENC_OK: {
            M_hash_dict_t *r = result_dict(dev);
            // The ciphertext of another card read (the late answer of an
            // encryption request given up) is not this read's: its card's
            // expiry differs from the one just read.
            char mine[5] = {0};
            // The comparison must come before "expdate" is replaced below, because read_expiry
            // looks at that entry first and would compare the answer with itself. "1231" against
            // "0930" passes the answer over; if either side has no expiry, the answer is accepted.
            if (items.expdate != nullptr && read_expiry(dev, mine) && !M_str_eq(items.expdate, mine)) {
                // This return bypasses the common clear at the end of the function, so the items
                // are released here.
                QX_xpi_enc_items_clear(&items);
                M_hash_dict_remove(r, "e_id");
                return pass_over(dev, "E07", "card expiry", left);
            }
            if (items.expdate != nullptr)
                M_hash_dict_insert(r, "expdate", items.expdate);
            if (items.cv != nullptr)
                M_hash_dict_insert(r, "cv", items.cv);
            if (items.name != nullptr)
                M_hash_dict_insert(r, "cardholdername", items.name);
            M_buf_t *v = M_buf_create();
            // masked_value has already set the error text, so breaking out with st still ERROR is
            // enough.
            if (!masked_value(dev, items.source, v)) {
                M_buf_cancel(v);
                break;
            }
            M_buf_add_byte(v, '|');
            // A track ciphertext takes precedence: with both kinds present, only "e_trackdata" is
            // written.
            if (items.track_ct != nullptr) {
                M_buf_add_str(v, items.track_ct);
                char *t = M_buf_finish_str(v, nullptr);
                M_hash_dict_insert(r, "e_trackdata", t);
                M_free(t);
            } else {
                M_buf_add_str(v, items.account_ct);
                char *t = M_buf_finish_str(v, nullptr);
                M_hash_dict_insert(r, "e_account", t);
                M_free(t);
            }
            // The clear entries are removed only now because masked_value reads them above.
            M_hash_dict_remove(r, "account");
            M_hash_dict_remove(r, "trackdata");
            st = NEXT;
            break;
        }
    }
    QX_xpi_enc_items_clear(&items);
    return st;
}

} // namespace

extern "C" {

// The struct must be zeroed or filled by the reader, since its pointers are freed. It is reset
// afterwards, so clearing twice does no harm.
void QX_xpi_enc_items_clear(QX_xpi_enc_items_t *it)
{
    if (it == nullptr)
        return;
    M_free(it->track_ct);
    M_free(it->account_ct);
    M_free(it->expdate);
    M_free(it->cv);
    M_free(it->name);
    *it = QX_xpi_enc_items_t{};
}

// Reads a six-byte header (format, then list length) and a list of items, each a three-byte tag, a
// BER length and a value. A failure part way through leaves the items read so far in out, so the
// caller clears it whatever the return code.
QX_xpi_enc_rc_t QX_xpi_enc_items_read(const unsigned char *p, size_t len, QX_xpi_enc_items_t *out, QX_dev_t *log_dev)
{
    if (out == nullptr)
        return QX_XPI_ENC_TRUNCATED;
    QX_xpi_enc_items_clear(out);
    if (p == nullptr || len < 6)
        return QX_XPI_ENC_TRUNCATED;
    out->format = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                  (static_cast<uint32_t>(p[2]) << 8) | p[3];
    // The list length is two bytes, high byte first: 01 2C is 300.
    size_t list = (static_cast<size_t>(p[4]) << 8) | p[5];
    if (log_dev != nullptr)
        QX_dev_log(log_dev, QX_LOG_DEBUG, "Encrypted Data Payload Decoded: format %08X, item list %zu of %zu bytes",
                   static_cast<unsigned>(out->format), list, len);
    if (out->format != k_format)
        return QX_XPI_ENC_BAD_FORMAT;
    if (list == 0)
        return QX_XPI_ENC_NO_PAYLOAD;
    // Bytes after the list are tolerated; a list that claims more than the payload holds is not.
    if (6 + list > len)
        return QX_XPI_ENC_TRUNCATED;
    const unsigned char *items = p + 6;
    size_t               pos   = 0;
    bool                 track_seen = false;
    while (pos < list) {
        if (pos + 3 > list)
            return QX_XPI_ENC_TRUNCATED;
        uint32_t tag = (static_cast<uint32_t>(items[pos]) << 16) | (static_cast<uint32_t>(items[pos + 1]) << 8) |
                       items[pos + 2];
        pos += 3;
        uint64_t vlen = 0;
        // vlen can be any 64-bit number, so it is compared with the bytes left; adding it to pos
        // could wrap.
        if (!read_ber_len(items, list, &pos, &vlen) || vlen > list - pos)
            return QX_XPI_ENC_TRUNCATED;
        const unsigned char *v = items + pos;
        pos += static_cast<size_t>(vlen);
        out->items++;
        if (log_dev != nullptr)
            QX_dev_log(log_dev, QX_LOG_DEBUG, "Encrypted item %06X, %llu bytes", static_cast<unsigned>(tag),
                       static_cast<unsigned long long>(vlen));
        // An empty item is counted but otherwise ignored, so it neither wipes an earlier value nor
        // changes the source.
        if (vlen == 0)
            continue;
        size_t n = static_cast<size_t>(vlen);
        switch (tag) {
            case 0xDF9051:
                // DF9051 is the fallback. After 9051 then 9052, the second replaces the first;
                // after 9052 then 9051, the flag keeps 9052. The source moves with the ciphertext
                // so that the masked part comes from the same track.
                if (!track_seen) {
                    set_text(&out->track_ct, v, n);
                    out->source = QX_XPI_ENC_SRC_DF9051;
                    track_seen  = true;
                }
                break;
            case 0xDF9052:
                set_text(&out->track_ct, v, n);
                out->source = QX_XPI_ENC_SRC_DF9052;
                track_seen  = true;
                break;
            case 0xDF9020:
                set_text(&out->track_ct, v, n);
                out->source = QX_XPI_ENC_SRC_DF9020;
                track_seen  = true;
                break;
            case 0xDF9053:
                set_text(&out->account_ct, v, n);
                out->source = QX_XPI_ENC_SRC_DF9053;
                break;
            case 0xDF9003:
                // Four characters are taken as YYMM and turned round, "3112" to "1231", to match
                // what read_expiry returns. Another length is kept unchanged.
                if (n == 4) {
                    char e[5] = {static_cast<char>(v[2]), static_cast<char>(v[3]), static_cast<char>(v[0]),
                                 static_cast<char>(v[1]), 0};
                    set_text(&out->expdate, reinterpret_cast<const unsigned char *>(e), 4);
                } else {
                    set_text(&out->expdate, v, n);
                }
                break;
            case 0xDF9004: set_text(&out->cv, v, n); break;
            case 0xDF9008: set_text(&out->name, v, n); break;
            default: break;
        }
    }
    return QX_XPI_ENC_OK;
}

M_state_machine_t *QX_dev_xpi_flow_enc_card_data(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Encrypted card data", k_flags);
    // Tied to the first state, the cleanup covers a time-out while waiting for E07 as well as a
    // failure to send.
    add(m, 1, "Requesting encrypted data", s_request, drop_clear_cleanup());
    add(m, 2, "Processing encrypted data", s_process);
    return m;
}

} // extern "C"
