// neo_check_result on arbitrary DFEE25, DFEE02 and FFEE1F values: every
// path decides; a failure sets a failing result and an "error" text, a
// success leaves the result a success.
//
// Input: byte 0 = bits 0-1 tag (DFEE25, DFEE02, FFEE1F, both contactless
// tags), bit 2 contactless interface, bit 3 Mastercard, bit 4 refund; then
// the value text (a second value after a NUL for the both-tags case).
#include "devices/drivers/neo/qx_neo.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_neo(dev);
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    neo_data(dev)->model      = NEO_MODEL_VP5300;
    neo_data(dev)->protocol   = NEO_PROTOCOL_NEO2;
    neo_data(dev)->mastercard = (data[0] & 8) != 0;
    M_hash_multi_u64_insert_uint(dev->driver_store, NEO_KEY_TRANTYPE, (data[0] & 0x10) ? 2 : 1);

    std::string    rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t         nul    = rest.find('\0');
    std::string    first  = rest.substr(0, nul);
    std::string    second = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    M_hash_dict_t *rdr    = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    switch (data[0] & 3) {
        case 0:
            M_hash_dict_insert(rdr, "DFEE25", first.c_str());
            break;
        case 1:
            M_hash_dict_insert(rdr, "DFEE02", first.c_str());
            break;
        case 2:
            M_hash_dict_insert(rdr, "FFEE1F", first.c_str());
            break;
        default:
            M_hash_dict_insert(rdr, "DFEE02", first.c_str());
            M_hash_dict_insert(rdr, "FFEE1F", second.c_str());
            break;
    }
    uint16_t code = 0;
    bool     ok   = neo_check_result(dev, (data[0] & 4) ? 4 : 2, rdr, &code);
    if (ok && dev->result != QX_RESULT_SUCCESS)
        std::abort();
    if (!ok && (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE ||
                M_str_isempty(M_hash_dict_get_direct(dev->result_dict, "error"))))
        std::abort();
    M_hash_dict_destroy(rdr);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
