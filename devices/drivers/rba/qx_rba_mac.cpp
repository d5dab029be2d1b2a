// MAC data as the RBA and UPP terminals take it: plain data in Base64, or
// (enhanced) a JSON list of plain and encrypted pieces, each encrypted piece
// written as a marker, its Base64 and the marker again.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/rba/qx_rba_int.hpp"

#include <quarnix/base.h>
#include <quarnix/formats.h>

namespace zorvane::rba {

namespace {

// Builds the MAC text for a terminal, Base64-encoding either the whole input or, in enhanced mode,
// the pieces of a JSON array. The array is walked in order: plain pieces collect in a pending
// buffer, which is flushed as one Base64 block when an encrypted piece arrives or the list ends.
// That keeps the output in the order of the input. The exported function runs the same code with
// the rba variant.
void add_b64(M_buf_t *out, const unsigned char *bytes, size_t len)
{
    if (len == 0)
        return;
    char *e = M_bincodec_encode_alloc(bytes, len, 0, M_BINCODEC_BASE64);
    M_buf_add_str(out, e);
    M_free(e);
}

// The flag may be a JSON boolean or a text that reads as true; a piece without it counts as plain.
bool is_encrypted(const M_json_node_t *obj)
{
    const M_json_node_t *n = M_json_object_value(obj, "encrypted");
    if (n == nullptr)
        return false;
    if (M_json_node_type(n) == M_JSON_TYPE_BOOL)
        return M_json_get_bool(n);
    return M_str_istrue(M_json_get_string(n));
}

} // namespace

// Plain "AB", plain "CD" and an encrypted track2 "XY" give QUJDRA==!WFk=! as the result. The
// variant changes only the logging, not the text.
char *mac_data(QX_dev_t *dev, variant v, const char *data, bool enhanced)
{
    if (M_str_isempty(data))
        return nullptr;
    M_buf_t *out = M_buf_create();
    if (!enhanced) {
        add_b64(out, reinterpret_cast<const unsigned char *>(data), M_str_len(data));
        return M_buf_finish_str(out, nullptr);
    }
    M_json_node_t *doc = M_json_read(data, M_str_len(data), 0, nullptr, nullptr, nullptr, nullptr);
    if (doc == nullptr || M_json_node_type(doc) != M_JSON_TYPE_ARRAY) {
        M_json_node_destroy(doc);
        M_buf_cancel(out);
        return nullptr;
    }
    M_buf_t *pending = M_buf_create();
    bool     ok      = true;
    for (size_t i = 0; i < M_json_array_len(doc) && ok; i++) {
        const M_json_node_t *o = M_json_array_at(doc, i);
        if (o == nullptr || M_json_node_type(o) != M_JSON_TYPE_OBJECT) {
            ok = false;
            break;
        }
        if (!is_encrypted(o)) {
            // Neighbouring plain pieces are joined before encoding; encoded one by one, each could
            // bring its own padding into the middle of the text.
            M_buf_add_str(pending, M_json_object_value_string(o, "data"));
            continue;
        }
        const char *type   = M_json_object_value_string(o, "type");
        char        marker = 0;
        const char *val    = M_json_object_value_string(o, "data");
        if (M_str_caseeq(type, "account")) {
            marker = ':';
            // An account piece is taken from "masked", while the other types use "data".
            val    = M_json_object_value_string(o, "masked");
        } else if (M_str_caseeq(type, "track2")) {
            marker = '!';
        } else if (M_str_caseeq(type, "service_code")) {
            marker = '#';
        } else if (M_str_caseeq(type, "expdate")) {
            marker = '$';
        } else {
            // An unknown type rejects the whole list, so no partial result is returned.
            ok = false;
            break;
        }
        // The plain text gathered so far must come out ahead of this marker, and is then cleared
        // so that it is not written twice.
        add_b64(out, reinterpret_cast<const unsigned char *>(M_buf_peek(pending)), M_buf_len(pending));
        M_buf_truncate(pending, 0);
        M_buf_add_byte(out, static_cast<unsigned char>(marker));
        add_b64(out, reinterpret_cast<const unsigned char *>(val), M_str_len(val));
        M_buf_add_byte(out, static_cast<unsigned char>(marker));
    }
    if (ok && M_buf_len(pending) != 0) {
        // The plain pieces may hold card data: only their length is logged.
        if (v == variant::upp)
            QX_dev_log(dev, QX_LOG_TRACE, "Formatted MAC data length: %zu", M_buf_len(pending));
        add_b64(out, reinterpret_cast<const unsigned char *>(M_buf_peek(pending)), M_buf_len(pending));
    }
    M_buf_cancel(pending);
    M_json_node_destroy(doc);
    if (!ok) {
        M_buf_cancel(out);
        return nullptr;
    }
    char *s = M_buf_finish_str(out, nullptr);
    // An empty list yields an empty string, so null stays reserved for empty or rejected input.
    return s != nullptr ? s : M_strdup("");
}

} // namespace zorvane::rba

using namespace zorvane::rba;

extern "C" {

char *QX_dev_rba_mac_data(QX_dev_t *dev, const char *data, bool enhanced)
{
    return mac_data(dev, variant::rba, data, enhanced);
}

} // extern "C"
