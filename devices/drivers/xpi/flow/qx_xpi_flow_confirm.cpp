// "Confirm": a yes/no question in 4 lines of 16.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    QX_dev_xpi_append_display_message(b, get_str(dev, QX_XPI_KEY_TEXT), 4, 16, false);
    QX_dev_xpi_add_message_buf(dev, "S11", b, false);
    // Arms the wait that s_reply stops once a reply is there. The 600000 leaves a person time to
    // read and answer, against 150000 for a plain display text.
    arm(dev, 600000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    // The length test comes first so that the comparison has three bytes to read. A reply that is
    // shorter or does not start with "000" ends the flow before a key is looked at.
    if (M_parser_len(p) < 3 || !M_mem_eq(M_parser_peek(p), "000", 3)) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown return code");
        return ERROR;
    }
    M_parser_consume(p, 3);
    // -1 matches no case below, so a key code that read_code does not store ends as "Unsupported
    // selection -1" and not as the yes of 0.
    int64_t key = -1;
    read_code(p, &key);
    M_parser_destroy(p);
    switch (key) {
        case 0: M_hash_dict_insert(result_dict(dev), "confirmed", "yes"); return NEXT;
        case 2: M_hash_dict_insert(result_dict(dev), "confirmed", "no"); return NEXT;
        case 1: QX_dev_xpi_set_result(dev, QX_RESULT_CORRECTION, "Correction"); return ERROR;
        case 4: QX_dev_xpi_set_result(dev, QX_RESULT_TIMEOUT, "Timeout"); return ERROR;
        default:
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unsupported selection %d", static_cast<int>(key));
            return ERROR;
    }
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_confirm(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Confirm", k_flags);
    add(m, 2, "Sending request", s_send);
    add(m, 3, "Processing response", s_reply);
    return m;
}
