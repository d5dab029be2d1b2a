#include "src/misc/u_common_int.hpp"

#include <quarnix/base/m_printf.h>

#include <cstdarg>
#include <cstring>

namespace zorvane::misc {

void set_error(char *error, size_t error_len, const char *fmt, ...)
{
    if (error == nullptr || error_len == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(error, error_len, fmt, ap);
    va_end(ap);
}

void clear_error(char *error, size_t error_len)
{
    if (error != nullptr && error_len > 0)
        error[0] = '\0';
}

void wipe(void *p, size_t len)
{
    if (p == nullptr || len == 0)
        return;
    std::memset(p, 0, len);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

} // namespace zorvane::misc
