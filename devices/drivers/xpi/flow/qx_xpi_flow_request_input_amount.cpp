// "Input amount request": the cardholder keys an amount.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Prompts for an amount with Z56 and stores the keyed text in the result under the key the caller
// chose. Prompt and key come from the driver store. The reply step sorts the outcome by response
// code, and only codes 0 and 4 yield a value.
status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_str(b, "\x1C\x1C");
    M_buf_add_str(b, get_str(dev, QX_XPI_KEY_TEXT));
    // The prompt is used once, and removed only after it has been copied into the request.
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_TEXT, true);
    QX_dev_xpi_add_message_buf(dev, "Z56", b, false);
    arm(dev, 150000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "Z56");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    const char *key = get_str(dev, QX_XPI_KEY_RESULT_KEY);
    if (M_str_isempty(key))
        key = "entred";
    // An empty reply is a cancel and must be caught before a code is looked for.
    if (M_parser_len(p) == 0) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    int64_t code = -1;
    read_code(p, &code);
    status_t st = ERROR;
    switch (code) {
        case 1: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Failed"); break;
        case 2: QX_dev_xpi_set_result(dev, QX_RESULT_TIMEOUT, "Timeout"); break;
        case 3: QX_dev_xpi_set_result(dev, QX_RESULT_CANCEL, "Canceled"); break;
        case 0:
        // Unlike in the S18 entry, code 4 here is accepted just as 0 is.
        case 4: {
            // What is left after the code is the amount, cut to 31 bytes; the explicit length
            // matters because parser data need not end in a zero.
            size_t n    = M_parser_len(p) < 31 ? M_parser_len(p) : 31;
            char  *text = M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(p)), n);
            // Confirming without keying anything counts as an amount of "0".
            M_hash_dict_insert(result_dict(dev), key, M_str_isempty(text) ? "0" : text);
            M_free(text);
            st = NEXT;
            break;
        }
        default:
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown response code (%lld)",
                                  static_cast<long long>(code));
            break;
    }
    M_parser_destroy(p);
    return st;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_request_input_amount(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Input amount request", k_flags);
    add(m, 1, "Sending request", s_send);
    add(m, 2, "Processing response", s_reply);
    return m;
}
