// "Set load id": keeps the load identifier of the handle's EMV configuration
// in the terminal variable "Trailer" ("A04"/"A05"), cut into pieces of 32.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

status_t st_send(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    const char *id  = dev->load != nullptr ? QX_load_get_emvfield(dev->load, nullptr, 31, 0) : nullptr;
    char       *val = QX_pax_format_loadid_for_save(id);
    if (val == nullptr)
        return fail(dev, QX_RESULT_INVALIDUSE, "Load identifier longer than %d characters", QX_PAX_LOADID_MAX);
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "01%cTrailer%c%s", FS, FS, val);
    for (int i = 0; i < 9; i++)
        M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_free(val);
    send(dev, "A04", b, 5000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A05");
    if (p == nullptr)
        return WAIT;
    bool ok = generic(dev, p, "Set loadid");
    M_parser_destroy(p);
    return ok ? NEXT : ERROR;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" {

char *QX_pax_format_loadid_for_save(const char *loadid)
{
    size_t len = M_str_len(loadid);
    if (len > QX_PAX_LOADID_MAX)
        return nullptr;
    // Pieces of exactly 32 characters, so that joining them gives the
    // identifier back whatever it holds (spaces included).
    M_buf_t *b = M_buf_create();
    for (size_t i = 0; i < QX_PAX_LOADID_PARTS; i++) {
        if (i != 0)
            M_buf_add_byte(b, static_cast<unsigned char>(US));
        size_t off = i * QX_PAX_LOADID_PART;
        if (off < len)
            M_buf_add_bytes(b, loadid + off, M_MIN(len - off, static_cast<size_t>(QX_PAX_LOADID_PART)));
    }
    return M_buf_finish_str(b, nullptr);
}

char *QX_pax_format_loadid_from_read(const char *stored)
{
    M_buf_t *b = M_buf_create();
    for (const char *s = M_str_safe(stored); *s != '\0'; s++) {
        if (*s != US)
            M_buf_add_byte(b, static_cast<unsigned char>(*s));
    }
    char *out = M_buf_finish_str(b, nullptr);
    return out != nullptr ? out : M_strdup("");
}

M_state_machine_t *QX_dev_pax_flow_set_loadid(void) { return request_machine("Set load id", st_send, st_recv); }

} // extern "C"
