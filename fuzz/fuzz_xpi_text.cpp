// XPI display layout and version check. The layout always ends exactly as
// many lines as asked with FS, no line is wider than asked and no FS comes
// from the text's own lines; a version accepted lies within 19.01 to 20.04.
//
// Input: byte 0 = lines (0-7), byte 1 = width (0-31), byte 2 bit 0 = hard
// cuts, then the text (also read as a version).
#include "devices/drivers/xpi/qx_xpi.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    size_t      lines = data[0] % 8;
    size_t      width = data[1] % 32;
    bool        hard  = (data[2] & 1) != 0;
    std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    for (auto &c : text) {
        if (c == '\0' || c == 0x1C)
            c = ' ';
    }
    M_buf_t *b = M_buf_create();
    QX_dev_xpi_append_display_message(b, text.c_str(), lines, width, hard);
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    if (lines == 0 || width == 0) {
        if (!out.empty())
            abort();
    } else {
        size_t fs = 0, cur = 0;
        for (char c : out) {
            if (c == 0x1C) {
                fs++;
                cur = 0;
            } else if (++cur > width) {
                abort();
            }
        }
        if (fs != lines || out.back() != 0x1C)
            abort();
    }
    M_decimal_t d;
    M_decimal_from_int(&d, 0, 0);
    if (M_decimal_from_str(text.c_str(), text.size(), &d, nullptr) == M_DECIMAL_SUCCESS &&
        QX_dev_xpi_version_is_supported(d)) {
        M_decimal_t lo, hi;
        M_decimal_from_int(&lo, 1901, 2);
        M_decimal_from_int(&hi, 2004, 2);
        if (M_decimal_cmp(&d, &lo) < 0 || M_decimal_cmp(&d, &hi) > 0)
            abort();
    }
    return 0;
}
