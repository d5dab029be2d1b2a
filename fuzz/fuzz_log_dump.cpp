// Dictionary dumps of requests and responses over random keys and values:
// no value of a masked key appears, and lines keep their bounds.
//
// Secret values are drawn from digits only and every other key and value
// holds no digit, so any digit left in the dump outside the length markers
// "<HIDDEN...n>" and "(...n)" and the escapes of unprintable bytes (whole,
// or cut short where a long key or value is cut) would be a leaked secret.
#include <zorvane/u_logging.h>
#include <zorvane/u_mask.h>

#include <quarnix/base.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

size_t count_keys()
{
    size_t n = 0;
    while (u_mask_keys[n] != nullptr)
        n++;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int      kind  = (data[0] & 1) ? U_LOG_KVS_RESP : U_LOG_KVS_REQ;
    const size_t   nkeys = count_keys();
    M_hash_dict_t *dict  = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
    // Records: a selector byte, a length byte, then that many bytes.
    size_t i = 1;
    while (i + 2 <= size) {
        const uint8_t sel = data[i];
        size_t        len = data[i + 1];
        i += 2;
        if (len > size - i)
            len = size - i;
        std::string raw(reinterpret_cast<const char *>(data + i), len);
        i += len;
        std::string key;
        std::string val;
        if (sel & 0x80) {
            // A masked key in any letter case and a value of digits.
            key = u_mask_keys[sel % nkeys];
            for (size_t k = 0; k < key.size(); k++) {
                if ((raw.size() > k) && (raw[k] & 1))
                    key[k] = static_cast<char>(toupper(static_cast<unsigned char>(key[k])));
            }
            for (char c : raw)
                val += static_cast<char>('0' + (static_cast<unsigned char>(c) % 10));
            // An account number is shown once masked; this one is a full one.
            while (val.size() < 11)
                val += '7';
        } else {
            // Any bytes but digits and NUL; the first half names the key.
            std::string clean;
            for (char c : raw) {
                if (c != '\0' && !(c >= '0' && c <= '9'))
                    clean += c;
            }
            key = clean.substr(0, clean.size() / 2);
            val = clean.substr(clean.size() / 2);
            if (key.empty() || u_mask_key_is_secret(key.c_str()))
                key = "k" + key;
            if (sel & 0x40)
                key = "u_" + key; // shown in requests
        }
        M_hash_dict_insert(dict, key.c_str(), val.c_str());
    }

    char *text = u_logging_kvs_to_str(dict, kind);
    check(text != nullptr);
    const std::string out = text;
    M_free(text);
    M_hash_dict_destroy(dict);

    check(out.rfind(kind == U_LOG_KVS_REQ ? "REQ: " : "RESP: ", 0) == 0);
    static const std::regex markers(R"(<HIDDEN\.\.\.[0-9]+>|\(\.\.\.[0-9]+\)|\\u[0-9A-F]{0,4})");
    const std::string       rest = std::regex_replace(out, markers, "");
    check(rest.find_first_of("0123456789") == std::string::npos);

    // Bounds: printable text only, and every line short of the wrap limit
    // plus one pair of at most a cut key and a cut value with their markers.
    std::istringstream lines(out);
    std::string        line;
    while (std::getline(lines, line)) {
        check(line.size() < 124 + 50 + 150);
        for (char c : line)
            check(c >= 32 && c < 127);
    }
    return 0;
}
