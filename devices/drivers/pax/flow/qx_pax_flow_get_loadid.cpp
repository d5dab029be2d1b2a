// "Get load id": reads the terminal variable "Trailer" ("A02"/"A03") and
// answers the load identifier kept there.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

status_t st_send(void *data, uint64_t *)
{
    M_buf_t *b = M_buf_create();
    // The five separators after the name leave the remaining fields of the request empty.
    M_bprintf(b, "1%cTrailer%c%c%c%c%c", FS, FS, FS, FS, FS, FS);
    send(dev_of(data), "A02", b, 5000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A03");
    if (p == nullptr)
        return WAIT;
    status_t st = NEXT;
    char     stored[256];
    if (!generic(dev, p, "Get loadid")) {
        st = ERROR;
    } else {
        // A value that cannot be read or is longer than 255 characters counts as an empty one; the
        // operation still succeeds and the formatter decides what an empty value becomes.
        if (!read_last_field(p, stored, sizeof(stored), 255))
            stored[0] = '\0';
        char *id = QX_pax_format_loadid_from_read(stored);
        M_hash_dict_insert(result_dict(dev), "loadid", id);
        // The formatted identifier belongs to this state, which frees it once the dictionary has
        // it.
        M_free(id);
    }
    M_parser_destroy(p);
    return st;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_get_loadid(void)
{
    return request_machine("Get load id", st_send, st_recv);
}
