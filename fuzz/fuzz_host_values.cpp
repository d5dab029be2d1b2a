// Conversion of the host's dictionary into the request: texts stay as they
// are, numbers become texts that read back as the same number, and any
// other value refuses the whole request.
#include "src/u_main_int.hpp"

#include <quarnix/base.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// abort() takes effect in builds with NDEBUG too, where assert would vanish, so a broken rule
// still ends the run as a crash the fuzzer can record.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zv_dict_t *d     = zv_dict_create();
    bool       other = false;
    size_t     i     = 0;
    // The counter also names the keys, k0 to at most k31, so no entry replaces an earlier one.
    int        n     = 0;
    // Entries: a type byte, then 8 bytes of number or a NUL-ended text.
    while (i < size && n < 32) {
        const uint8_t type = data[i++] % 6;
        std::string   key  = "k" + std::to_string(n++);
        uint64_t      raw  = 0;
        // Types 0 and 5 take no number: a text reads its own bytes below, and the refused kind has
        // none.
        if (type != 0 && type != 5) {
            // The first byte read ends up highest. Input that runs out early leaves a smaller
            // number: with only 01 02 left, raw is 0x0102.
            for (int b = 0; b < 8 && i < size; b++)
                raw = (raw << 8) | data[i++];
        }
        switch (type) {
            case 0: {
                std::string s;
                while (i < size && data[i] != 0)
                    s.push_back(static_cast<char>(data[i++]));
                // Steps over the NUL. For a text cut off by the end of the input, i becomes size +
                // 1, which still ends the outer loop.
                i++;
                zv_dict_set_string(d, key.c_str(), s.c_str());
                break;
            }
            case 1: zv_dict_set_int(d, key.c_str(), static_cast<int64_t>(raw)); break;
            case 2: zv_dict_set_uint(d, key.c_str(), raw); break;
            case 3: {
                double v;
                // Copies the bit pattern instead of converting the number, so infinities, NaNs and
                // subnormal values are reached as well.
                std::memcpy(&v, &raw, sizeof(v));
                zv_dict_set_real(d, key.c_str(), v);
                break;
            }
            case 4: zv_dict_set_bool(d, key.c_str(), (raw & 1) != 0); break;
            default:
                zv_dict_set_other(d, key.c_str(), "array");
                other = true;
                break;
        }
    }
    M_hash_dict_t *m = nsdict_to_mdict(d);
    // Null is expected in exactly two cases: a value of the refused kind was added, or the
    // dictionary is empty.
    check((m == nullptr) == (other || zv_dict_len(d) == 0));
    for (size_t e = 0; m != nullptr && e < zv_dict_len(d); e++) {
        const char *v = M_hash_dict_get_direct(m, zv_dict_key_at(d, e));
        check(v != nullptr);
        if (zv_dict_type_at(d, e) == ZV_VALUE_REAL) {
            const double back = std::strtod(v, nullptr);
            // The text belongs to this loop and is freed below, while v is still owned by m.
            char        *t    = zv_dict_text_at(d, e);
            check(std::strcmp(t, v) == 0);
            M_free(t);
            check(std::isnan(back) || std::strtod(v, nullptr) == back);
        }
    }
    M_hash_dict_destroy(m);
    zv_dict_destroy(d);
    return 0;
}
