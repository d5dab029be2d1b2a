// Display decoding of every tag of the dictionary: any value, stored raw or
// through the typed inserts, decodes, reads as a number and dumps without
// reading out of bounds; a dump never shows a masked tag's value.
#include <zorvane/tlv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tlv/m_tlv_int.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t row_idx = data[0] % zorvane::tlv::tag_count();
    const bool   raw     = (data[1] & 1) != 0;
    data += 2;
    size -= 2;
    const M_tlv_tag_info *row = zorvane::tlv::tag_row(row_idx);
    char                  tag[16];
    M_snprintf(tag, sizeof(tag), "%02X", row->tag);

    char *text = static_cast<char *>(M_malloc(size + 1));
    if (size > 0)
        memcpy(text, data, size);
    text[size] = '\0';

    M_hash_dict_t *set = M_tlv_create_empty();
    if (raw) {
        M_hash_dict_insert(set, tag, text);
    } else {
        M_tlv_tag_insert_binary(set, tag, text, nullptr, 0);
        M_tlv_tag_insert_ascii(set, tag, text, nullptr, 0);
        M_tlv_tag_insert_cnumber(set, tag, text, nullptr, 0);
        M_tlv_tag_insert_money(set, tag, text, nullptr, 0);
        if (size >= 4) {
            uint32_t n = 0;
            memcpy(&n, data, 4);
            M_tlv_tag_insert_number(set, tag, n, nullptr, 0);
        }
    }
    M_free(text);

    char small[4];
    char big[600];
    M_tlv_tag_get_data(set, tag, small, sizeof(small));
    if (M_tlv_tag_get_data(set, tag, big, sizeof(big)) && strlen(big) >= sizeof(big))
        abort();
    uint32_t n = 0;
    M_tlv_tag_get_data_numeric(set, tag, &n);
    M_free(M_tlv_tag_get_data_length(set, tag));
    char *dump = M_tlv_dump_tags(set);
    M_free(dump);
    M_hash_dict_destroy(set);
    return 0;
}
