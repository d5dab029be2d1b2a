// The device-information text of the connected-device listing: a device's
// information dictionary (keys of a driver, values of whatever the device
// said) written with ";" between entries, "=" between key and value, double
// quotes and backslash escapes must read back into the same entries.
//
// Input: NUL-separated key, value, key, value ...; keys are kept to the
// characters drivers use (letters, digits, "_").
#include <quarnix/base.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string    in(reinterpret_cast<const char *>(data), size);
    M_hash_dict_t *info = M_hash_dict_create(16, 75, M_HASH_DICT_NONE);
    size_t         pos  = 0;
    while (pos < in.size()) {
        size_t      k_end = in.find('\0', pos);
        std::string key   = in.substr(pos, k_end == std::string::npos ? std::string::npos : k_end - pos);
        if (k_end == std::string::npos)
            break;
        size_t      v_end = in.find('\0', k_end + 1);
        std::string value = in.substr(k_end + 1, v_end == std::string::npos ? std::string::npos : v_end - k_end - 1);
        pos               = v_end == std::string::npos ? in.size() : v_end + 1;
        std::string clean;
        for (char c : key)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
                clean += c;
        if (!clean.empty() && value.find('\0') == std::string::npos)
            M_hash_dict_insert(info, clean.c_str(), value.c_str());
    }
    char *text = M_hash_dict_serialize(info, ';', '=', '"', '\\', 0);
    if (text == nullptr)
        abort();
    if (M_hash_dict_num_keys(info) != 0) {
        M_hash_dict_t *back = M_hash_dict_deserialize(text, M_str_len(text), ';', '=', '"', '\\', M_HASH_DICT_NONE);
        if (back == nullptr || M_hash_dict_num_keys(back) != M_hash_dict_num_keys(info))
            abort();
        M_hash_dict_enum_t *en = nullptr;
        const char         *k  = nullptr;
        const char         *v  = nullptr;
        M_hash_dict_enumerate(info, &en);
        while (M_hash_dict_enumerate_next(info, en, &k, &v))
            if (!M_str_eq(M_hash_dict_get_direct(back, k), v))
                abort();
        M_hash_dict_enumerate_free(en);
        M_hash_dict_destroy(back);
    }
    M_free(text);
    M_hash_dict_destroy(info);
    return 0;
}
