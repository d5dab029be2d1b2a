// MAC-data conversion of the device framework: any text is either refused
// (NULL) or turned into one line of Base64 that decodes to the joined data.
#include <zorvane/qx_dev.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    char       *out = QX_macdata_enhance_to_basic(text.c_str());
    if (out != nullptr) {
        for (const char *p = out; *p != '\0'; p++) {
            if (*p == '\n' || *p == '\r')
                abort();
        }
        size_t   n   = 0;
        uint8_t *dec = M_bincodec_decode_alloc(out, M_str_len(out), &n, M_BINCODEC_BASE64);
        if (dec == nullptr && *out != '\0')
            abort();
        M_free(dec);
    }
    M_free(out);
    return 0;
}
