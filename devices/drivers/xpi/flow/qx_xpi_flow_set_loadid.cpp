// "Set load id": stores the EMV load's device load identifier in the
// terminal's variable MLOADID as upper-case hex text.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // Without a load on the handle, or when the lookup gives null, the variable is sent with an
    // empty value.
    const char *id  = dev->load != nullptr ? QX_load_get_emvfield(dev->load, nullptr, 31, 0) : nullptr;
    M_buf_t    *b   = M_buf_create();
    M_buf_add_str(b, "MLOADID=");
    M_buf_add_str_hex(b, id != nullptr ? id : "", M_str_len(id));
    // The request is name, equals sign and value: an identifier "A1" goes out as MLOADID=4131. The
    // call also frees b, so it must not be used afterwards.
    QX_dev_xpi_add_message_buf(dev, "M44", b, false);
    arm(dev, 5000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "M44");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    // -1 matches no case below, so a reply from which no code is read ends in the default branch
    // as an error and cannot pass for the success code 0.
    int64_t code = -1;
    read_code(p, &code);
    M_parser_destroy(p);
    switch (code) {
        case 0: return NEXT;
        case 1: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Parameter cannot be updated"); return ERROR;
        case 3:
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Read Only params file cannot be read");
            return ERROR;
        default:
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unrecognized response code %d", static_cast<int>(code));
            return ERROR;
    }
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_set_loadid(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Set load id", k_flags);
    add(m, 1, "Sending request", s_send);
    add(m, 2, "Processing response", s_reply);
    return m;
}
