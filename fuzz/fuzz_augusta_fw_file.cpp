// The Augusta's firmware file check, bootloader status check and display
// message reader on arbitrary bytes.
//
// Input: byte 0 selects the check (0 file, 1 status, 2 display message);
// the rest is the data. A file is padded to the next size the check would
// take (F mod 1024 = 832) when byte 0 has bit 7 set, so the header fields
// are reached.
#include "devices/drivers/idtech/qx_augusta.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    char        err[256];
    switch (data[0] & 0x3) {
        case 0: {
            if ((data[0] & 0x80) != 0) {
                size_t want = rest.size() <= 832 ? 1856 : ((rest.size() - 832 + 1023) / 1024) * 1024 + 832;
                rest.resize(want, '\0');
            }
            char *version = nullptr;
            QX_augusta_fw_check_file(reinterpret_cast<const unsigned char *>(rest.data()), rest.size(), &version, err,
                                     sizeof(err));
            M_free(version);
            break;
        }
        case 1: {
            uint32_t block   = 0;
            char    *version = nullptr;
            QX_augusta_fw_check_status(reinterpret_cast<const unsigned char *>(rest.data()), rest.size(), &block,
                                       &version, err, sizeof(err));
            M_free(version);
            break;
        }
        default: {
            QX_dev_funcs_t f{};
            QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_IDTECH_DEV_AUGUSTA, QX_CONN_HID, &f, QX_MESSAGING_NONE);
            M_parser_t    *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(rest.data()), rest.size(), 0);
            M_list_u64_t  *tags  = M_list_u64_create(M_LIST_U64_NONE);
            M_list_str_t  *texts = M_list_str_create(M_LIST_STR_NONE);
            QX_augusta_check_for_output_message(p, dev, "fuzz", tags, texts);
            M_list_u64_destroy(tags);
            M_list_str_destroy(texts);
            M_parser_destroy(p);
            zorvane::qx::dev_free(dev);
            break;
        }
    }
    return 0;
}
