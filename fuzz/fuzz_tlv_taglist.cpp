// Tag lists: any list text gives NULL with a reason, or hex TLV text that
// parses back to tags of the set with the set's values.
#include <zorvane/tlv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static M_hash_dict_t *set = M_tlv_parse_tlv(
        "5A0847617390010101195F2A0208409F02060000000010009F0306000000000000820219C0DF810103ABCDEF8A023030", nullptr,
        0);
    char *list = static_cast<char *>(M_malloc(size + 1));
    if (size > 0)
        memcpy(list, data, size);
    list[size] = '\0';
    char  err[128];
    char *out = M_tlv_output_tlv(list, set, err, sizeof(err));
    M_free(list);
    if (out == nullptr) {
        if (err[0] == '\0')
            abort();
        return 0;
    }
    M_hash_dict_t *back = M_tlv_parse_tlv(out, err, sizeof(err));
    if (back == nullptr)
        abort();
    M_hash_dict_enum_t *e = nullptr;
    M_hash_dict_enumerate(back, &e);
    const char *k = nullptr;
    const char *v = nullptr;
    while (M_hash_dict_enumerate_next(back, e, &k, &v)) {
        const char *w = M_hash_dict_get_direct(set, k);
        if (w == nullptr || strcmp(v, w) != 0)
            abort();
    }
    M_hash_dict_enumerate_free(e);
    M_hash_dict_destroy(back);
    M_free(out);
    return 0;
}
