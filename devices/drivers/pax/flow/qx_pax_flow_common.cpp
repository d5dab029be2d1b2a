// Helpers shared by the PAX flow machines.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

#include <cstdarg>

namespace zorvane::pax::flow {

// A time-out of 0 starts none, so the command goes out without a wait being armed. The reply state
// that follows stops what was started here through reply(). Without a buffer the command is sent
// with no fields.
void send(QX_dev_t *dev, const char *command, M_buf_t *b, uint64_t ms)
{
    if (b != nullptr)
        QX_dev_pax_add_message_buf(dev, command, b);
    else
        QX_dev_pax_add_message(dev, command, nullptr, 0);
    if (ms != 0)
        QX_dev_start_timeout(dev, ms);
}

M_parser_t *reply(QX_dev_t *dev, const char *command)
{
    M_parser_t *p = QX_dev_pax_get_response(dev, command);
    // The time-out keeps running while nothing has arrived, so a state that returns WAIT stays
    // bounded by the time given to send().
    if (p != nullptr)
        QX_dev_stop_timeout(dev);
    return p;
}

status_t fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    // Text beyond 511 characters is cut off.
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in it is not read as a format again.
    QX_dev_pax_set_result(dev, code, "%s", text);
    return ERROR;
}

bool generic(QX_dev_t *dev, M_parser_t *p, const char *request_name)
{
    return QX_dev_pax_process_generic_response(dev, p, request_name);
}

bool read_number(M_parser_t *p, uint64_t *out)
{
    unsigned char c = 0;
    // The peek turns away an empty field, a sign or a blank before anything is consumed. "12"
    // followed by FS gives 12.
    if (!M_parser_peek_byte(p, &c) || c < '0' || c > '9')
        return false;
    return M_parser_read_uint(p, M_PARSER_INTEGER_ASCII, 0, 10, out);
}

bool read_last_field(M_parser_t *p, char *buf, size_t size, size_t max)
{
    buf[0]                 = '\0';
    const unsigned char *d = M_parser_peek(p);
    size_t               n = M_parser_len(p);
    size_t               i = 0;
    while (i < n && d[i] != static_cast<unsigned char>(FS))
        i++;
    // On failure buf is empty and the parser has not moved.
    if (i > max || i >= size)
        return false;
    M_mem_copy(buf, d, i);
    buf[i] = '\0';
    // The separator is consumed with the field: "AB", FS, "C" gives "AB" and leaves "C".
    M_parser_consume(p, i < n ? i + 1 : i);
    return true;
}

uint64_t get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt)
{
    uint64_t v = 0;
    return M_hash_multi_u64_get_uint(dev->driver_store, key, &v) ? v : dflt;
}

bool get_bool(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    return M_hash_multi_u64_get_bool(dev->driver_store, key, &v) && v;
}

const char *get_str(QX_dev_t *dev, uint64_t key)
{
    const char *v = nullptr;
    return M_hash_multi_u64_get_str(dev->driver_store, key, &v) ? v : nullptr;
}

M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    // Created on first use; later calls add to the same dictionary.
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}

M_hash_dict_t *info_dict(QX_dev_t *dev)
{
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(16, 75, 0);
    return dev->info;
}

M_state_machine_t *request_machine(const char *name, M_state_machine_state_cb send_fn,
                                   M_state_machine_state_cb recv_fn, uint64_t first_id)
{
    // The states take first_id and first_id + 1, and NEXT from the second ends the machine.
    M_state_machine_t *m = M_state_machine_create(0, name, k_flags);
    M_state_machine_insert_state(m, first_id, 0, "Sending request", send_fn, nullptr, nullptr);
    M_state_machine_insert_state(m, first_id + 1, 0, "Processing response", recv_fn, nullptr, nullptr);
    return m;
}

} // namespace zorvane::pax::flow
