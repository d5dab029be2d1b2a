// "Input request": a prompted entry (phone number, invoice number, ZIP code,
// or a hidden entry).
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Sends one prompted entry as S18 and files what was keyed in the result. The caller puts prompt,
// input type and result key in the driver store beforehand; all three stay there, so that the
// reply step can go back to step 1 and send the same request again.
status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    QX_dev_xpi_append_display_message(b, get_str(dev, QX_XPI_KEY_TEXT), 3, 16, false);
    // The literals are split because a hex escape takes every hex digit that follows it: "\x1C15"
    // would be read as one escape.
    M_buf_add_str(b, "05\x1C" "15\x1C");
    M_buf_add_str(b, get_uint(dev, QX_XPI_KEY_INPUT_TYPE) == 0 ? "1" : "0");
    M_buf_add_str(b, "\x1C" "255");
    QX_dev_xpi_add_message_buf(dev, "S18", b, false);
    arm(dev, 150000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "S18");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    // An empty reply carries no code at all and means the entry was cancelled.
    if (M_parser_len(p) == 0) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    // No case matches -1, so a code that is not read ends in the default branch.
    int64_t code = -1;
    read_code(p, &code);
    status_t st = ERROR;
    switch (code) {
        case 0: {
            char   entry[64] = {0};
            size_t got       = 0;
            if (M_parser_consume_until(p, reinterpret_cast<const unsigned char *>("\x1C"), 1, true) != 0) {
                size_t n = M_parser_len(p);
                // At most 63 bytes are taken, which leaves a zero at the end of the cleared
                // buffer. A longer entry is not cut: got stays 0 and the error below is reported.
                if (n < sizeof(entry)) {
                    M_mem_copy(entry, M_parser_peek(p), n);
                    got = M_str_len(entry);
                }
            }
            if (got == 0) {
                QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not read data");
                break;
            }
            const char *key = get_str(dev, QX_XPI_KEY_RESULT_KEY);
            M_hash_dict_insert(result_dict(dev), M_str_isempty(key) ? "input" : key, entry);
            // The entry can be a security code, so the stack copy is wiped.
            M_mem_set(entry, 0, sizeof(entry));
            st = NEXT;
            break;
        }
        case 1: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Failed"); break;
        case 2: QX_dev_xpi_set_result(dev, QX_RESULT_TIMEOUT, "Timeout"); break;
        case 3: QX_dev_xpi_set_result(dev, QX_RESULT_CANCEL, "Canceled"); break;
        // Code 4 starts over: the machine returns to step 1 and prompts again.
        case 4:
            *next = 1;
            st    = NEXT;
            break;
        default:
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown response code (%lld)",
                                  static_cast<long long>(code));
            break;
    }
    M_parser_destroy(p);
    return st;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_request_input(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Input request", k_flags);
    add(m, 1, "Sending request", s_send);
    add(m, 2, "Processing response", s_reply);
    return m;
}
