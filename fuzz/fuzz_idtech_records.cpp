// ID TECH readers of the reader's answers: the TLV item reader, the load
// identifier read-back, display messages, the start, continue and complete
// result readers and the magnetic-stripe card record.
//
// Input: byte 0 picks the reader (Spectrum Pro or Augusta), the reader under
// test and the interfaces; the rest is the answer.
#include "devices/drivers/idtech/qx_idtech.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t              sel = data[0];
    const unsigned char *p   = data + 1;
    size_t               len = size - 1;
    QX_dev_funcs_t       f{};
    QX_dev_t *dev = zorvane::qx::dev_alloc((sel & 1) != 0 ? QX_IDTECH_DEV_SPECTRUM_PRO : QX_IDTECH_DEV_AUGUSTA,
                                           QX_CONN_HID, &f, QX_MESSAGING_NONE);
    M_parser_t *a = M_parser_create_const(p, len, 0);
    switch ((sel >> 1) % 7) {
        case 0: {
            // Items read back must lie inside the data.
            size_t total = 0;
            while (M_parser_len(a) > 0) {
                char *value = nullptr;
                bool  m = false, e = false;
                char *item = QX_idtech_read_next_tlv_strdup(a, &value, &m, &e);
                if (item == nullptr) {
                    check(value == nullptr && !m && !e);
                    break;
                }
                check(M_str_len(value) <= M_str_len(item));
                total += M_str_len(item) / 2;
                M_free(item);
                M_free(value);
            }
            check(total <= len); // every item is the bytes it was read from
            break;
        }
        case 1: {
            char *out = nullptr;
            if (QX_idtech_get_loadid_from_terminal_tags(dev, a, &out))
                check(out != nullptr && M_str_len(out) <= len);
            M_free(out);
            break;
        }
        case 2: {
            M_list_u64_t *tags  = M_list_u64_create(0);
            M_list_str_t *texts = M_list_str_create(0);
            QX_nga_parse_output_message(a, dev, "op", tags, texts);
            check(M_list_u64_len(tags) == M_list_str_len(texts));
            M_list_u64_destroy(tags);
            M_list_str_destroy(texts);
            break;
        }
        case 3: {
            int rc = QX_idtech_process_start_payment_result(dev, a, 1, 2, 3, (sel >> 4) & 7);
            check(rc >= 0 && rc <= 3);
            break;
        }
        case 4:
            QX_idtech_process_continue_payment_result(dev, a, 3, 4);
            break;
        case 5:
            QX_idtech_process_complete_payment_result(dev, a, 4);
            break;
        default: {
            const char               *err = nullptr;
            QX_idtech_carddata_info_t info;
            QX_result_t               r = QX_idtech_read_msr(dev, a, &err, &info);
            check(r == QX_RESULT_SUCCESS || err != nullptr);
            if (r != QX_RESULT_SUCCESS)
                check(dev->result_dict == nullptr || (M_hash_dict_get_direct(dev->result_dict, "e_trackdata") == nullptr &&
                                                      M_hash_dict_get_direct(dev->result_dict, "trackdata") == nullptr &&
                                                      M_hash_dict_get_direct(dev->result_dict, "e_id") == nullptr));
            break;
        }
    }
    M_parser_destroy(a);
    zorvane::qx::dev_free(dev);
    return 0;
}
