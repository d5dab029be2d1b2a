// "Print": "A60" with the text after one FS; "A61" answers.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

// Prints the stored long text in two steps: the send state puts it into a request, and the receive
// state waits for the reply and lets generic decide between success and failure.
status_t st_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_buf_add_str(b, get_str(dev, QX_PAX_PARAM_TEXT_LONG));
    send(dev, "A60", b, 90000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A61");
    if (p == nullptr)
        return WAIT;
    // The verdict is kept in a variable because generic still needs the parser, which must then be
    // destroyed on both outcomes.
    bool ok = generic(dev, p, "Print");
    M_parser_destroy(p);
    return ok ? NEXT : ERROR;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_print(void) { return request_machine("Print", st_send, st_recv); }
