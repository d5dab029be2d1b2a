// RBA/UPP tag lists: the decoder over any text (encryption types 0-6, both
// variants, contact and contactless), its TLV output read back, and the
// encoder of requested tags over that output.
//
// Input: byte 0 = encryption type (low 3 bits), UPP (bit 3), contactless
// (bit 4), quick chip (bit 5); the rest is the tag list.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/tlv.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_rba_t   priv{};
    priv.enc_type    = data[0] & 0x07;
    bool upp         = (data[0] & 0x08) != 0;
    QX_dev_t *dev    = zorvane::qx::dev_alloc(upp ? 2 : 1, QX_CONN_IP, &f, QX_MESSAGING_NONE);
    dev->driver_data = &priv;
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, M_HASH_DICT_NONE);
    if ((data[0] & 0x10) != 0)
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_RBA_PARAM_CLESS, true);
    if ((data[0] & 0x20) != 0)
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_RBA_PARAM_QUICK_CHIP, true);
    M_parser_t *in  = M_parser_create_const(data + 1, size - 1, 0);
    char       *tlv = nullptr;
    char        err[256];
    uint32_t    cvm = 0;
    (upp ? QX_dev_upp_tags_to_tlv : QX_dev_rba_tags_to_tlv)(dev, in, &tlv, &cvm, true, err, sizeof(err));
    if (tlv != nullptr && tlv[0] != '\0') {
        char           e[128];
        M_hash_dict_t *set = M_tlv_parse_tlv(tlv, e, sizeof(e));
        if (set == nullptr)
            abort(); // the decoder's own output must read back
        M_hash_dict_destroy(set);
        size_t n    = 0;
        char  *list = QX_dev_rba_tlv_to_rba_tags(tlv, "9F02|*9F26|9F34|95|5F2D|9F06", &n, e, sizeof(e));
        M_free(list);
    }
    M_free(tlv);
    M_parser_destroy(in);
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
    return 0;
}
