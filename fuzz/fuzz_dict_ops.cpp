// Dictionary operations against a model: inserts, replacements, removals,
// copies and merges in any order leave exactly the model's contents, and a
// value read earlier stays valid (and unchanged) while its key is kept.
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Once the input runs out, byte() keeps returning 0, so an operation cut short is completed with
// zeros and needs no length checks.
struct reader {
    const uint8_t *p;
    size_t         n;
    uint8_t        byte() { return n == 0 ? 0 : (n--, *p++); }
};

// Keys from a small set (so operations meet), values of any length up to
// well past the largest pooled size.
std::string key_of(uint8_t b, bool upper)
{
    // Byte 13 gives "k13" and byte 133 gives "k13-with-a-longer-name", since 133 % 40 is 13 and
    // the top bit is set.
    std::string k = "k" + std::to_string(b % 40);
    if (b & 0x80)
        k += "-with-a-longer-name";
    // The model's map compares case-sensitively, so keys are upper-cased before either side sees
    // them when the dictionary does the same.
    if (upper) {
        for (char &c : k)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return k;
}

std::string value_of(reader &r)
{
    const uint8_t len = r.byte();
    // Lengths run from 0 to 127, or from 200 to 327 with the top bit set: 0x85 gives 205. The fill
    // is a letter, never NUL, so c_str() passes the whole value.
    const size_t  n   = (len & 0x80) ? 200 + (len & 0x7F) : len;
    return std::string(n, static_cast<char>('a' + r.byte() % 26));
}

using model = std::map<std::string, std::string>;

bool matches(const M_hash_dict_t *d, const model &m)
{
    // Equal counts plus every model key found with its value also rule out extra keys in the
    // dictionary.
    if (M_hash_dict_num_keys(d) != m.size())
        return false;
    for (const auto &[k, v] : m) {
        const char *got = M_hash_dict_get_direct(d, k.c_str());
        if (got == nullptr || v != got)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r{data, size};
    const bool upper = (r.byte() & 1) != 0;
    const uint32_t flags = upper ? (M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_UPPER) : M_HASH_DICT_NONE;
    M_hash_dict_t *d = M_hash_dict_create(1 + r.byte() % 8, 75, flags);
    model          m;
    // A value read earlier and what it held.
    std::string held_key, held_val;
    // Points into d's own storage, while held_val is a separate copy to compare with. Null means
    // nothing is held at the moment.
    const char *held = nullptr;

    while (r.n > 0) {
        const uint8_t op = r.byte();
        const std::string k = key_of(r.byte(), upper);
        switch (op % 5) {
            case 0:
            case 1: {
                const std::string v = value_of(r);
                M_hash_dict_insert(d, k.c_str(), v.c_str());
                m[k] = v;
                // Replacing the held key's value ends the promise for the old pointer, so it is
                // dropped before the check below could read it.
                if (k == held_key)
                    held = nullptr;
                break;
            }
            case 2:
                // The dictionary must report a removal exactly when the model had the key.
                if (M_hash_dict_remove(d, k.c_str()) != (m.erase(k) == 1))
                    std::abort();
                if (k == held_key)
                    held = nullptr;
                break;
            case 3: {
                M_hash_dict_t *copy = M_hash_dict_duplicate(d);
                if (!matches(copy, m))
                    std::abort();
                // Destroying the original invalidates every pointer into it, so held is dropped
                // whatever its key.
                M_hash_dict_destroy(d);
                d    = copy;
                held = nullptr;
                break;
            }
            default: {
                M_hash_dict_t    *other = M_hash_dict_create(4, 75, flags);
                const std::string v     = value_of(r);
                M_hash_dict_insert(other, k.c_str(), v.c_str());
                // The merged value replaces one already under the key, as the model's assignment
                // does. other is handed over to the merge and not destroyed here.
                M_hash_dict_merge(&d, other);
                m[k] = v;
                if (k == held_key)
                    held = nullptr;
                break;
            }
        }
        // Picks the first key in the model's order and keeps it across later operations on other
        // keys, until one of the cases above drops it.
        if (held == nullptr && !m.empty()) {
            held_key = m.begin()->first;
            held_val = m.begin()->second;
            held     = M_hash_dict_get_direct(d, held_key.c_str());
        }
        if (held != nullptr && held_val != held)
            std::abort();
    }
    if (!matches(d, m))
        std::abort();
    M_hash_dict_destroy(d);
    return 0;
}
