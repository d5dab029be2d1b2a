// "Confirmation": "A56" with the message, the long text and YES / NO
// buttons; "A57" answers with the button pressed.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

status_t st_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    const char *msg  = get_str(dev, QX_PAX_PARAM_TEXT);
    const char *lng  = get_str(dev, QX_PAX_PARAM_TEXT_LONG);
    // A missing text has length 0 and leaves its field empty. Longer texts are cut, the message at
    // 32 bytes and the long text at 3072.
    M_buf_add_bytes(b, M_str_safe(msg), M_MIN(M_str_len(msg), static_cast<size_t>(32)));
    M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_buf_add_bytes(b, M_str_safe(lng), M_MIN(M_str_len(lng), static_cast<size_t>(3072)));
    M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_buf_add_str(b, QX_msg_to_string(0, 15));
    // Two separators in a row leave one empty field between the two button labels.
    M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_buf_add_str(b, QX_msg_to_string(0, 16));
    // Eleven separators put ten empty fields between the second label and the closing "0".
    for (int i = 0; i < 11; i++)
        M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_buf_add_byte(b, '0');
    // 600000 ms gives the person at the terminal ten minutes to press a button.
    send(dev, "A56", b, 600000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A57");
    if (p == nullptr)
        return WAIT;
    // Each outcome is kept in st so that the parser is destroyed at one place on all paths.
    status_t st  = NEXT;
    uint64_t sel = 0;
    if (!generic(dev, p, "Confirm"))
        st = ERROR;
    else if (!read_number(p, &sel))
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Confirm request failed: Could not determine selection");
    else if (sel == 1 || sel == 2)
        M_hash_dict_insert(result_dict(dev), "confirmed", sel == 1 ? "yes" : "no");
    else
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported selection (0x%llx)", static_cast<unsigned long long>(sel));
    M_parser_destroy(p);
    return st;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_confirm(void)
{
    return request_machine("Confirmation", st_send, st_recv);
}
