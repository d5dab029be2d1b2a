// Dictionary text form: whatever text is read, writing the dictionary back
// out (when the writer accepts it) and reading that again gives the same
// dictionary.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char k_delims[]  = {';', '\n', '&', '|', ',', '\0'};
const char k_kvs[]     = {'=', ':'};
const char k_quotes[]  = {'"', '\'', '\0'};
const char k_escapes[] = {'\\', '"', '\'', '\0'};

bool same(const M_hash_dict_t *a, const M_hash_dict_t *b)
{
    M_hash_dict_enum_t *ea = nullptr;
    M_hash_dict_enum_t *eb = nullptr;
    size_t              na = M_hash_dict_enumerate(a, &ea);
    size_t              nb = M_hash_dict_enumerate(b, &eb);
    bool                ok = na == nb;
    const char         *ka = nullptr, *va = nullptr, *kb = nullptr, *vb = nullptr;
    while (ok && M_hash_dict_enumerate_next(a, ea, &ka, &va)) {
        ok = M_hash_dict_enumerate_next(b, eb, &kb, &vb) && std::strcmp(ka, kb) == 0 &&
             ((va == nullptr && vb == nullptr) || (va != nullptr && vb != nullptr && std::strcmp(va, vb) == 0));
    }
    M_hash_dict_enumerate_free(ea);
    M_hash_dict_enumerate_free(eb);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const char delim  = k_delims[data[0] % sizeof(k_delims)];
    const char kv     = k_kvs[(data[0] / 8) % sizeof(k_kvs)];
    const char quote  = k_quotes[data[1] % sizeof(k_quotes)];
    const char escape = k_escapes[(data[1] / 4) % sizeof(k_escapes)];
    // Dictionary flags: always ordered (so both sides enumerate alike), plus
    // case handling, several values per key, value sorting and trimming.
    uint32_t dflags = M_HASH_DICT_KEYS_ORDERED;
    const uint8_t f = data[2];
    if (f & 1)
        dflags |= M_HASH_DICT_CASECMP | ((f & 2) ? M_HASH_DICT_KEYS_UPPER : 0);
    if (f & 4)
        dflags |= M_HASH_DICT_MULTI_VALUE | ((f & 8) ? M_HASH_DICT_MULTI_SORTASC : 0);
    if (f & 16)
        dflags |= M_HASH_DICT_DESER_TRIM_WHITESPACE;
    const uint32_t sflags = (f >> 5) & 3; // quoting choices; hex and CRLF forms are one-way

    const char    *text = reinterpret_cast<const char *>(data + 3);
    M_hash_dict_t *d1   = M_hash_dict_deserialize(text, size - 3, delim, kv, quote, escape, dflags);
    if (d1 == nullptr)
        return 0;
    M_buf_t *buf = M_buf_create();
    if (M_hash_dict_serialize_buf(d1, buf, delim, kv, quote, escape, sflags)) {
        M_hash_dict_t *d2 = M_hash_dict_deserialize(M_buf_peek(buf), M_buf_len(buf), delim, kv, quote, escape, dflags);
        bool           ok = (d2 == nullptr) ? M_hash_dict_num_keys(d1) == 0 : same(d1, d2);
        if (!ok)
            std::abort();
        M_hash_dict_destroy(d2);
    }
    M_buf_cancel(buf);
    M_hash_dict_destroy(d1);
    return 0;
}
