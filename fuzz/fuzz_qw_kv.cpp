// Payment-server key/value answer parser on random bodies. A body reaches
// the parser from the frame reader, so it never holds ETX: the input is cut
// at its first ETX. Checked: no crash or leak; keys are non-empty, trimmed
// and free of ETX; values are NULL or non-empty and free of ETX; and where
// every key can be written back, writing the answer as a request body and
// parsing it again gives the same pairs, and a second round gives the same
// bytes.
#include "libpellorn/qw_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char ETX = 0x03;

bool is_ws(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool plain_key(const char *k)
{
    for (; *k != '\0'; k++) {
        char ch = *k;
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-' || ch == '.'))
            return false;
    }
    return true;
}

// Checks the pairs; tells whether every key can be written back.
bool check(const M_hash_dict_t *d)
{
    M_hash_dict_enum_t *en    = nullptr;
    const char         *k     = nullptr;
    const char         *v     = nullptr;
    bool                plain = true;
    M_hash_dict_enumerate(d, &en);
    while (en != nullptr && M_hash_dict_enumerate_next(d, en, &k, &v)) {
        size_t kl = std::strlen(k);
        if (kl == 0 || is_ws(k[0]) || is_ws(k[kl - 1]) || std::strchr(k, ETX) != nullptr)
            std::abort();
        if (v != nullptr && (*v == '\0' || std::strchr(v, ETX) != nullptr))
            std::abort();
        plain = plain && plain_key(k);
    }
    M_hash_dict_enumerate_free(en);
    return plain;
}

// Same keys (ignoring case) with the same values, NULL included.
bool same(const M_hash_dict_t *a, const M_hash_dict_t *b)
{
    if (M_hash_dict_num_keys(a) != M_hash_dict_num_keys(b))
        return false;
    M_hash_dict_enum_t *en = nullptr;
    const char         *k  = nullptr;
    const char         *v  = nullptr;
    bool                ok = true;
    M_hash_dict_enumerate(a, &en);
    while (ok && en != nullptr && M_hash_dict_enumerate_next(a, en, &k, &v)) {
        const char *w = nullptr;
        ok            = M_hash_dict_get(b, k, &w) && ((v == nullptr && w == nullptr) ||
                                                 (v != nullptr && w != nullptr && std::strcmp(v, w) == 0));
    }
    M_hash_dict_enumerate_free(en);
    return ok;
}

// The request writer's form: key=value lines ended by LF, values quoted when
// they hold anything but letters, digits and spaces.
std::string write(const M_hash_dict_t *d)
{
    M_buf_t *buf = M_buf_create();
    if (!M_hash_dict_serialize_buf(d, buf, '\n', '=', '"', '"', M_HASH_DICT_SER_FLAG_QUOTE_NON_ANS))
        std::abort();
    std::string out(M_buf_peek(buf), M_buf_len(buf));
    M_buf_cancel(buf);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *body = reinterpret_cast<const char *>(data);
    const void *etx  = std::memchr(body, ETX, size);
    size_t      len  = etx == nullptr ? size : (size_t)(static_cast<const char *>(etx) - body);

    M_hash_dict_t *d = qw_response_parse_kv(body, len);
    if (d == nullptr)
        return 0;
    if (check(d)) {
        std::string    once = write(d);
        M_hash_dict_t *d2   = qw_response_parse_kv(once.data(), once.size());
        if (d2 == nullptr || !same(d, d2))
            std::abort();
        check(d2);
        if (write(d2) != once)
            std::abort();
        M_hash_dict_destroy(d2);
    }
    M_hash_dict_destroy(d);
    return 0;
}
