// Serial ports: settings on an open object and the port list.
#include <quarnix/io/m_io_serial.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/io/m_io_serial_int.hpp"

// Holds a list of serial ports that callers fill with M_io_serial_enum_add and read back by index.
// Each entry owns its own copies of path and name, and the list is given free_port to release
// them. Both getters go through port_at and hand out pointers into the entry, so their results
// must not be used after M_io_serial_enum_destroy.
struct M_io_serial_enum_s {
    M_list_t *ports;
};

namespace {

struct enum_port {
    char *path;
    char *name;
};

void free_port(void *arg)
{
    auto *p = static_cast<enum_port *>(arg);
    if (p == nullptr)
        return;
    M_free(p->path);
    M_free(p->name);
    M_free(p);
}

// Gives NULL for a NULL enumeration, which the getters pass on as a NULL string.
const enum_port *port_at(const M_io_serial_enum_t *e, size_t idx)
{
    if (e == nullptr)
        return nullptr;
    return static_cast<const enum_port *>(M_list_at(e->ports, idx));
}

} // namespace

extern "C" {

M_io_serial_enum_t *M_io_serial_enum_init(void)
{
    auto *e = static_cast<M_io_serial_enum_t *>(M_malloc_zero(sizeof(M_io_serial_enum_t)));
    M_list_callbacks cbs{nullptr, nullptr, nullptr, free_port};
    e->ports = M_list_create(&cbs, M_LIST_NONE);
    return e;
}

M_io_serial_enum_t *M_io_serial_enum(int flag)
{
    (void)flag;
    return M_io_serial_enum_init();
}

void M_io_serial_enum_add(M_io_serial_enum_t *e, const char *path, const char *name)
{
    if (e == nullptr || M_str_isempty(path))
        return;
    auto *p = static_cast<enum_port *>(M_malloc_zero(sizeof(enum_port)));
    p->path = M_strdup(path);
    // An entry without a name is listed under its path: adding "/dev/ttyS0" with an empty name
    // makes both getters return "/dev/ttyS0".
    p->name = M_strdup(M_str_isempty(name) ? path : name);
    M_list_insert(e->ports, p);
}

void M_io_serial_enum_destroy(M_io_serial_enum_t *e)
{
    if (e == nullptr)
        return;
    M_list_destroy(e->ports, true);
    M_free(e);
}

size_t M_io_serial_enum_count(const M_io_serial_enum_t *e)
{
    return e != nullptr ? M_list_len(e->ports) : 0;
}

const char *M_io_serial_enum_path(const M_io_serial_enum_t *e, size_t idx)
{
    const enum_port *p = port_at(e, idx);
    return p != nullptr ? p->path : nullptr;
}

const char *M_io_serial_enum_name(const M_io_serial_enum_t *e, size_t idx)
{
    const enum_port *p = port_at(e, idx);
    return p != nullptr ? p->name : nullptr;
}

} // extern "C"
