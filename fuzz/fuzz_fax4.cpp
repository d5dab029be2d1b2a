// Group 4 decoder: any stream with any claimed dimensions decodes or fails
// without crashing; what decodes, encoded again, decodes to the same bits.
#include <quarnix/base.h>
#include <zorvane/bilevel.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    // Dimensions from the input, beyond the caps now and then.
    size_t w = (static_cast<size_t>(data[0]) << 8 | data[1]) % 3000;
    size_t h = (static_cast<size_t>(data[2]) << 8 | data[3]) % 3000;
    if (data[0] == 0xFF)
        w = 70000;
    unsigned char *bits = M_fax4_uncompress(data + 4, size - 4, w, h, false);
    if (bits == NULL)
        return 0;
    if (!M_bilevel_size_ok(w, h))
        std::abort();
    size_t         n    = 0;
    unsigned char *code = M_fax4_compress(bits, w, h, false, &n);
    unsigned char *back = M_fax4_uncompress(code, n, w, h, false);
    if (back == NULL || std::memcmp(back, bits, (w * h + 7) / 8) != 0)
        std::abort();
    M_free(back);
    M_free(code);
    M_free(bits);
    return 0;
}
