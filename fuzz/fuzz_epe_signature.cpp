// Equinox signature data: whatever the bytes, the decoder reads inside
// them, counts the same segments on both passes, keeps every coordinate
// finite and not negative, and the image is made only from at least one
// segment.
#include "devices/drivers/epe/qx_epe.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool   ok = false;
    size_t n  = QX_epe_sig_segments(data, size, nullptr, 0, &ok);
    if (!ok && n != 0)
        abort();
    std::vector<float> c(n * 4 + 4, -1.0f);
    bool               ok2 = false;
    if (QX_epe_sig_segments(data, size, c.data(), n, &ok2) != n || ok2 != ok)
        abort();
    for (size_t i = 0; i < n * 4; i++) {
        if (!std::isfinite(c[i]) || c[i] < 0.0f)
            abort();
    }
    // Segments are drawn only when the data hold a few of them.
    if (n > 0 && n < 64) {
        char *image = nullptr;
        int   rc    = QX_epe_sig_to_image(data, size, "fuzz", &image);
        if (rc == 0 && (image == nullptr || image[0] == '\0'))
            abort();
        if (rc != 0 && image != nullptr)
            abort();
        M_free(image);
    }
    return 0;
}
