// "Get load id": reads the variable MLOADID, where the terminal keeps the
// load identifier as hex text.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The variable name follows a field separator, and the reply comes back under the same message
    // name.
    QX_dev_xpi_add_message_str(dev, "M40", "\x1C" "MLOADID", false);
    arm(dev, 5000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "M40");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    char *loadid = nullptr;
    // Nine bytes come before the value: one byte, the seven-letter name in either case, and one
    // more byte. A shorter reply or another name leaves loadid null.
    if (M_parser_len(p) >= 9 && M_str_caseeq_max(reinterpret_cast<const char *>(M_parser_peek(p)) + 1, "MLOADID", 7)) {
        M_parser_consume(p, 9);
        // At most 255 hex characters are decoded.
        size_t n = M_parser_len(p) < 255 ? M_parser_len(p) : 255;
        size_t out = 0;
        if (n != 0) {
            unsigned char *raw = M_bincodec_decode_alloc(reinterpret_cast<const char *>(M_parser_peek(p)), n, &out,
                                                         M_BINCODEC_HEX);
            if (raw != nullptr) {
                // The decoded bytes carry no terminator, so they are copied with their length.
                loadid = M_strdup_max(reinterpret_cast<const char *>(raw), out);
                M_free(raw);
            }
        }
    }
    M_parser_destroy(p);
    // A missing or undecodable id is stored as an empty text and the step still succeeds, so
    // callers must check for empty.
    M_hash_dict_insert(result_dict(dev), "loadid", loadid != nullptr ? loadid : "");
    M_free(loadid);
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_get_loadid(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Get load id", k_flags);
    add(m, 1, "Sending request", s_send);
    add(m, 2, "Processing response", s_reply);
    return m;
}
