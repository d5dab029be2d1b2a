// MAC data of the payment server's answer. The first byte picks the field:
//  - "macdata" (Base64): decoded to the text the device MACs, or refused
//    (NULL); accepted exactly when the bytes are printable text, line
//    breaks and tabs included (a NUL inside is refused, never cut short),
//    never empty; what is accepted decodes again to itself once encoded;
//  - "enhanced_macdata" (a JSON list of parts): a device that only knows the
//    plain form gets its joined Base64, which then passes the same decoding
//    as "macdata" with the same guarantees.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/qx_dev.h>

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check_decode(const char *b64)
{
    char          *text = flow::mac_decode(b64);
    size_t         n    = 0;
    uint8_t       *raw  = b64 != nullptr && *b64 != '\0'
                              ? M_bincodec_decode_alloc(b64, std::strlen(b64), &n, M_BINCODEC_BASE64)
                              : nullptr;
    bool           clean = raw != nullptr && n != 0;
    for (size_t i = 0; clean && i < n; i++)
        clean = (raw[i] >= 0x20 && raw[i] < 0x7F) || (raw[i] >= '\t' && raw[i] <= '\r');
    if (text == nullptr) {
        // Refused only when the bytes are no usable text.
        if (clean)
            abort();
    } else {
        if (!clean || std::strlen(text) != n || std::memcmp(text, raw, n) != 0)
            abort();
        char *again = M_bincodec_encode_alloc(reinterpret_cast<const uint8_t *>(text), n, 0, M_BINCODEC_BASE64);
        char *back  = flow::mac_decode(again);
        if (back == nullptr || std::strcmp(back, text) != 0)
            abort();
        M_free(back);
        M_free(again);
    }
    M_free(raw);
    M_free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string field(reinterpret_cast<const char *>(data + 1), size - 1);
    field = field.substr(0, field.find('\0'));
    if (data[0] & 1) {
        char *basic = QX_macdata_enhance_to_basic(field.c_str());
        if (basic != nullptr)
            check_decode(basic);
        M_free(basic);
    } else {
        check_decode(field.c_str());
    }
    return 0;
}
