// PAX texts: the display wrap and the load identifier formatters.
// A wrapped text never has more lines than asked nor a line longer than the
// width less one; a load identifier of at most 160 characters without US
// comes back whole from what is stored, which is always five pieces of at
// most 32; a longer one is refused.
//
// Input: byte 0 lines (0-7), byte 1 width (0-40), then the text.
#include "devices/drivers/pax/qx_pax.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint64_t    lines = data[0] % 8;
    uint64_t    width = data[1] % 41;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    text = text.substr(0, std::strlen(text.c_str())); // up to the first NUL, as the C callers see it

    size_t n = 0;
    char **l = QX_pax_wrap_display(text.c_str(), lines, width, &n);
    if (n > lines)
        std::abort();
    for (size_t i = 0; i < n; i++) {
        if (std::strlen(l[i]) + 1 > width)
            std::abort();
    }
    M_str_explode_free(l, n);

    char *stored = QX_pax_format_loadid_for_save(text.c_str());
    if (text.size() > QX_PAX_LOADID_MAX) {
        if (stored != nullptr)
            std::abort();
        return 0;
    }
    if (stored == nullptr)
        std::abort();
    size_t      pieces = 1;
    size_t      run    = 0;
    for (const char *s = stored; *s != '\0'; s++) {
        if (*s == 0x1F) {
            pieces++;
            run = 0;
        } else if (++run > QX_PAX_LOADID_PART) {
            std::abort();
        }
    }
    if (pieces != QX_PAX_LOADID_PARTS && text.find('\x1F') == std::string::npos)
        std::abort();
    char *back = QX_pax_format_loadid_from_read(stored);
    if (text.find('\x1F') == std::string::npos && text != back)
        std::abort();
    M_free(back);
    M_free(stored);
    return 0;
}
