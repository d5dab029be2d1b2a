// TCPX reply header check: the id, the card-reader and kernel bodies, the
// kernel's sequence ids (repeated requests and ACKs) and the EMV message
// header. Failures carry the caller-facing text.
#include "devices/drivers/tcpx/qx_tcpx.h"

#include <quarnix/base.h>
#include <zorvane/qx_names.h>

namespace {

constexpr size_t kNameLen = 12;

QX_tcpx_parse_t fail(int *result, int code, char *err, size_t err_len, const char *kind, const char *text)
{
    if (result != nullptr)
        *result = code;
    if (code == QX_RESULT_DEVICE_ERROR)
        M_snprintf(err, err_len, "(%s): %s", kind, text);
    else
        M_snprintf(err, err_len, "%s", text);
    return QX_TCPX_PARSE_FAIL;
}

// The two-byte length of the rest must match what follows and cover n bytes.
bool read_length(M_parser_t *body, char *text, size_t text_len)
{
    unsigned char l[2];
    if (!M_parser_read_bytes(body, 2, l) || ((static_cast<size_t>(l[0]) << 8) | l[1]) != M_parser_len(body)) {
        M_snprintf(text, text_len, "invalid length or truncated message");
        return false;
    }
    if (M_parser_len(body) < 2) {
        M_snprintf(text, text_len, "message missing required fields");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

bool QX_vega_ack_behind(const QX_vega_seq_t *seq, unsigned char id)
{
    const unsigned back = static_cast<unsigned char>(seq->in_seq_id - id);
    return back >= 1 && back <= 127;
}

QX_tcpx_parse_t QX_tcpx_parse_reply(QX_vega_seq_t *seq, const char *id, M_parser_t *body, QX_tcpx_resp_t *hdr,
                                    bool *ack, int *result, char *err, size_t err_len)
{
    char text[128];
    if (ack != nullptr)
        *ack = false;
    if (seq == nullptr || id == nullptr || body == nullptr || hdr == nullptr)
        return fail(result, QX_RESULT_INVALIDUSE, err, err_len, "", "bad parameters");
    M_mem_set(hdr, 0, sizeof(*hdr));
    M_str_cpy(hdr->cmd, sizeof(hdr->cmd), id);

    if (M_str_eq(id, "F0")) {
        hdr->kind = QX_TCPX_KIND_CARD;
        if (!read_length(body, text, sizeof(text)))
            return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, "card", text);
        M_parser_read_byte(body, &hdr->code);
        M_parser_read_byte(body, &hdr->status);
        return QX_TCPX_PARSE_OK;
    }

    if (!M_str_eq(id, "F1")) {
        hdr->kind = QX_TCPX_KIND_GENERIC;
        if (!M_parser_read_byte(body, &hdr->status))
            return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, "generic", "truncated message (no status byte)");
        return QX_TCPX_PARSE_OK;
    }

    if (!read_length(body, text, sizeof(text)))
        return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, "vega", text);
    size_t        length = M_parser_len(body);
    unsigned char type   = 0;
    M_parser_read_byte(body, &type);
    M_parser_read_byte(body, &hdr->seq_id);

    const char *kind = "vega_sync";
    if (type == QX_VEGA_TYPE_EMV) {
        hdr->kind = QX_TCPX_KIND_EMV;
        kind      = "vega_async";
        if (length > QX_VEGA_MAX_DATA)
            return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, kind,
                        "message from device contains more than 498 bytes, can't process (multi-messaging not "
                        "supported yet)");
        if (hdr->seq_id == seq->out_seq_id) {
            // The kernel resent a request we already took: acknowledge it again.
            if (ack != nullptr)
                *ack = true;
            return QX_TCPX_PARSE_DROP;
        }
        seq->out_seq_id = hdr->seq_id;
        if (ack != nullptr)
            *ack = true;
    } else if (type == QX_VEGA_TYPE_ACK || type == QX_VEGA_TYPE_NAK) {
        hdr->kind = QX_TCPX_KIND_ACK;
        hdr->code = type;
        kind      = "vega_ack";
        // An id behind the next one answers a request the kernel has
        // already acknowledged: a repeat of the last ACK, or a late answer
        // of an exchange already done (a copy resent on the time-out, a
        // NAK that came late). It is passed over; it never answers the
        // request waiting now. An id ahead of it cannot be tied to any
        // request sent.
        if (QX_vega_ack_behind(seq, hdr->seq_id))
            return QX_TCPX_PARSE_DROP;
        if (hdr->seq_id != seq->in_seq_id) {
            M_snprintf(text, sizeof(text), "received ACK out-of-order, expected %d but got %d", seq->in_seq_id,
                       hdr->seq_id);
            return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, kind, text);
        }
    } else {
        hdr->kind = QX_TCPX_KIND_SYNC;
        hdr->code = type;
        return QX_TCPX_PARSE_OK;
    }

    if (type == QX_VEGA_TYPE_ACK)
        return QX_TCPX_PARSE_OK;

    // EMV message and NAK: status, version and the two names.
    if (length < 26)
        return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, kind, "message missing required fields");
    unsigned char version = 0;
    M_parser_read_byte(body, &hdr->status);
    M_parser_read_byte(body, &version);
    if (version != 1)
        return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, kind, "unrecognized message version");
    M_parser_consume(body, 2 * kNameLen);
    if (type == QX_VEGA_TYPE_NAK)
        return QX_TCPX_PARSE_OK;

    if (hdr->status == 4) {
        hdr->session_closed = 1;
        hdr->code           = 255;
        hdr->status         = 255;
        // The notice has the EMV header of every kernel message: its data
        // (the final tags) starts after it.
        unsigned char h[4];
        if (M_parser_peek_bytes(body, 4, h) && (static_cast<size_t>(h[3]) << 8 | h[2]) == M_parser_len(body) - 4)
            M_parser_consume(body, 4);
        return QX_TCPX_PARSE_OK;
    }
    if (hdr->status != 0) {
        M_snprintf(text, sizeof(text), "non-zero status in EMV response message (%d)", hdr->status);
        return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, kind, text);
    }
    unsigned char emv[4];
    if (!M_parser_read_bytes(body, 4, emv))
        return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, kind, "emv command header missing");
    hdr->code   = emv[0];
    hdr->status = emv[1];
    if ((static_cast<size_t>(emv[3]) << 8 | emv[2]) != M_parser_len(body))
        return fail(result, QX_RESULT_DEVICE_ERROR, err, err_len, kind, "truncated EMV packet, or bad length field");
    if (hdr->code == 17 && hdr->status == 0)
        return fail(result, QX_RESULT_CANCEL, err, err_len, kind, "canceled");
    if (hdr->code == 17 && hdr->status == 159)
        return fail(result, QX_RESULT_CARDREMOVED, err, err_len, kind, "chip card removed prematurely");
    return QX_TCPX_PARSE_OK;
}

bool QX_tcpx_keep_repeat(const char *prev_tx_cmd, const char *prev_tx, const char *last_tx_cmd, const char *last_tx)
{
    if (M_str_isempty(prev_tx_cmd) || !M_str_eq(prev_tx_cmd, last_tx_cmd))
        return false;
    if (M_str_eq_start(prev_tx, "40") || M_str_eq_start(prev_tx, "56") || M_str_eq_start(prev_tx, "60") ||
        M_str_eq_start(prev_tx, "58."))
        return true;
    return M_str_eq(prev_tx, last_tx);
}

} // extern "C"
