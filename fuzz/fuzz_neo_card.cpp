// NEO card data: the TLV reader (NEO1 and NEO2 rules) and the DFEE23 swipe
// record reader on arbitrary bytes. Failures leave no dictionaries and no
// card data in the result; a swipe record gives text within its bounds.
//
// Input: byte 0 = bit 0 NEO1 reader, bit 1 read as a swipe record; then the
// bytes.
#include "devices/drivers/neo/qx_neo.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_neo(dev);
    neo_data(dev)->model    = (data[0] & 1) != 0 ? NEO_MODEL_VP3300OEM : NEO_MODEL_VP3350BT;
    neo_data(dev)->protocol = neo_model_to_protocol(neo_data(dev)->model);
    char err[256];
    if ((data[0] & 2) != 0) {
        char *hex  = M_bincodec_encode_alloc(data + 1, size - 1, 0, M_BINCODEC_HEX);
        char *text = neo_msr_read(dev, hex, err, sizeof(err));
        // Two tracks of at most 128 characters and two of 256 hex digits.
        if (text != nullptr && M_str_len(text) > 2 * 128 + 2 * 257)
            std::abort();
        M_free(text);
        M_free(hex);
    } else {
        M_hash_dict_t *card = nullptr, *rdr = nullptr;
        bool ok = neo_tlv_read_tlvs(dev, data + 1, size - 1, &card, &rdr, err, sizeof(err));
        if (ok != (card != nullptr) || ok != (rdr != nullptr))
            std::abort();
        if (!ok && dev->result_dict != nullptr &&
            (M_hash_dict_get_direct(dev->result_dict, "trackdata") != nullptr ||
             M_hash_dict_get_direct(dev->result_dict, "e_trackdata") != nullptr ||
             M_hash_dict_get_direct(dev->result_dict, "e_id") != nullptr))
            std::abort();
        if (ok) {
            char *hex = neo_tlv_write_tlvs_hex(card, nullptr, err, sizeof(err));
            M_free(hex);
        }
        M_hash_dict_destroy(card);
        M_hash_dict_destroy(rdr);
    }
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
