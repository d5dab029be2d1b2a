// "Display string": the text word-wrapped to the terminal's display and
// shown with "A10" (line 2 and line 3 centred); "A11" answers.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

void add_line(M_buf_t *b, char **lines, size_t count, size_t idx)
{
    // A line that is absent or empty is sent as one blank, so its field is never empty.
    if (idx < count && !M_str_isempty(lines[idx]))
        M_buf_add_str(b, lines[idx]);
    else
        M_buf_add_byte(b, ' ');
}

status_t st_send(void *data, uint64_t *)
{
    QX_dev_t     *dev   = dev_of(data);
    QX_dev_pax_t *pv    = priv(dev);
    size_t        count = 0;
    char        **lines = QX_pax_wrap_display(get_str(dev, QX_PAX_PARAM_TEXT), pv->display_lines, pv->display_width,
                                              &count);
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "\\C");
    // The second line goes first, then the first, then the third. Wrapped lines "a", "b", "c" give
    // "\Cb", "a" and "\Cc" as the first three fields; a fourth line would not be sent.
    add_line(b, lines, count, 1);
    M_buf_add_byte(b, static_cast<unsigned char>(FS));
    add_line(b, lines, count, 0);
    M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_buf_add_str(b, "\\C");
    add_line(b, lines, count, 2);
    M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_buf_add_byte(b, 'N');
    for (int i = 0; i < 6; i++)
        M_buf_add_byte(b, static_cast<unsigned char>(FS));
    // The lines were copied into the buffer, so they can go before the request is sent.
    M_str_explode_free(lines, count);
    send(dev, "A10", b, 5000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A11");
    if (p == nullptr)
        return WAIT;
    bool ok = generic(dev, p, "Display String");
    M_parser_destroy(p);
    return ok ? NEXT : ERROR;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" {

char **QX_pax_wrap_display(const char *text, uint64_t lines, uint64_t width, size_t *count)
{
    if (count != nullptr)
        *count = 0;
    // One column is given up below, so a width under 2 would leave no room for text. The count is
    // required because the caller needs it to walk and free the lines.
    if (count == nullptr || lines == 0 || width < 2 || M_str_isempty(text))
        return nullptr;
    // A display 21 characters wide is wrapped at 20.
    return M_str_explode_lines(static_cast<size_t>(lines), static_cast<size_t>(width - 1), text, true, count);
}

M_state_machine_t *QX_dev_pax_flow_display_string(void)
{
    return request_machine("Display string", st_send, st_recv);
}

} // extern "C"
