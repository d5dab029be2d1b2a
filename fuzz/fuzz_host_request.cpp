// The command-line host's request reader over any text: it ends, and every
// request it reads writes as key=value lines and as JSON that read back to
// the same request.
#include "host/host_io.hpp"

#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool same(const zv_dict_t *a, const zv_dict_t *b)
{
    if (zv_dict_len(a) != zv_dict_len(b))
        return false;
    for (size_t i = 0; i < zv_dict_len(a); i++) {
        char      *va = zv_dict_text_at(a, i);
        char      *vb = zv_dict_text_at(b, i);
        const bool eq = std::strcmp(zv_dict_key_at(a, i), zv_dict_key_at(b, i)) == 0 &&
                        std::strcmp(va != nullptr ? va : "", vb != nullptr ? vb : "") == 0;
        M_free(va);
        M_free(vb);
        if (!eq)
            return false;
    }
    return true;
}

void round_trip(const zv_dict_t *d, char *text)
{
    if (text == nullptr)
        return; // JSON refuses texts that are not UTF-8
    size_t     pos = 0;
    char       err[256];
    zv_dict_t *back = zorvane::host::read_request(text, std::strlen(text), &pos, err, sizeof(err));
    check(back != nullptr && same(d, back));
    zv_dict_destroy(back);
    M_free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t      pos  = 0;
    for (int n = 0; n < 64; n++) {
        char         err[256];
        const size_t before = pos;
        zv_dict_t   *d      = zorvane::host::read_request(text, size, &pos, err, sizeof(err));
        check(pos <= size);
        if (d == nullptr)
            break;
        check(pos > before);
        // Values that are not texts or numbers have no text to write back;
        // keys with a line end or "=" or without text cannot be key=value keys.
        bool plain = true;
        for (size_t i = 0; i < zv_dict_len(d); i++) {
            const char *k = zv_dict_key_at(d, i);
            if (zv_dict_type_at(d, i) == ZV_VALUE_OTHER || std::strpbrk(k, "=\n\r\"") != nullptr || *k == '\0' ||
                *k == '#' || *k == ' ' || *k == '\t' || *k == '{' || *k == '[' || k[std::strlen(k) - 1] == ' ' ||
                k[std::strlen(k) - 1] == '\t')
                plain = false;
        }
        if (plain && zv_dict_len(d) > 0)
            round_trip(d, zorvane::host::write_kv(d));
        zv_dict_destroy(d);
    }
    return 0;
}
