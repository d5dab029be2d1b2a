// Drives the hash table, the list and the LRU cache with operation
// sequences read from the input and checks them against std:: models.
#include <quarnix/base/m_cache.h>
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

// Releases the key copies made by M_hash_void_strdup. The values are small integers cast to
// pointers and own no memory, so they must never be passed to it.
void key_free(void *p)
{
    M_free(p);
}

// Hands out the input byte by byte and gives 0 once it is used up. An operation may therefore run
// out of bytes half way and still be complete; the loops stop at more().
struct reader {
    const uint8_t *p;
    size_t         n;
    bool           more() const { return n > 0; }
    uint8_t        byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
};

void run_hashtable(reader &r)
{
    static const uint32_t flag_sets[] = {0, M_HASHTABLE_KEYS_ORDERED,
                                         M_HASHTABLE_KEYS_ORDERED | M_HASHTABLE_KEYS_SORTED,
                                         M_HASHTABLE_MULTI_VALUE, M_HASHTABLE_MULTI_VALUE | M_HASHTABLE_KEYS_ORDERED};
    uint32_t              flags       = flag_sets[r.byte() % 5] | M_HASHTABLE_STATIC_SEED;
    bool                  multi       = flags & M_HASHTABLE_MULTI_VALUE;
    M_hashtable_callbacks cb = {M_hash_void_strdup, M_hash_void_strdup, key_free, nullptr, nullptr, nullptr, nullptr};
    M_hashtable          *h  = M_hashtable_create(1 + r.byte() % 8, static_cast<uint8_t>(r.byte() % 100),
                                                  M_hash_func_hash_str, M_sort_compar_str, flags, &cb);
    std::map<std::string, std::vector<uintptr_t>> model;
    for (int ops = 0; r.more() && ops < 2000; ops++) {
        uint8_t     op  = r.byte();
        // Only 48 different keys, so inserts, removals and look-ups often meet a key that is
        // already there.
        std::string key = "k" + std::to_string(r.byte() % 48);
        uintptr_t   val = 1 + r.byte();
        switch (op % 4) {
            case 0:
                // With multi-value flags a repeated key gains another value at the end of its
                // list; otherwise the new value replaces the old one.
                check(M_hashtable_insert(h, key.c_str(), reinterpret_cast<void *>(val)));
                if (multi)
                    model[key].push_back(val);
                else
                    model[key] = {val};
                break;
            case 1:
                // Removes the key with all its values; the model's erase returns 1 if the key was
                // there and 0 if not.
                check(M_hashtable_remove(h, key.c_str(), false) == (model.erase(key) > 0));
                break;
            case 2: {
                void *out = nullptr;
                auto  it  = model.find(key);
                check(M_hashtable_get(h, key.c_str(), &out) == (it != model.end()));
                // Of several values under one key, the look-up must return the first in the list,
                // which is the oldest one left.
                if (it != model.end())
                    check(reinterpret_cast<uintptr_t>(out) == it->second.front());
                break;
            }
            case 3:
                if (multi) {
                    auto   it  = model.find(key);
                    // This byte is read in multi-value mode only, so the same input splits into
                    // different operations depending on the flags.
                    size_t idx = r.byte() % 4;
                    bool   ok  = it != model.end() && idx < it->second.size();
                    check(M_hashtable_multi_remove(h, key.c_str(), idx, false) == ok);
                    if (ok) {
                        it->second.erase(it->second.begin() + static_cast<long>(idx));
                        // A key must vanish with its last value, or the key count compared at the
                        // end would be too high.
                        if (it->second.empty())
                            model.erase(it);
                    }
                }
                break;
        }
    }
    size_t total = 0;
    for (auto &kv : model)
        total += kv.second.size();
    M_hashtable_enum en;
    // The enumeration counts values, not keys: one key with three values and another with one give
    // a total of 4 but 2 keys.
    check(M_hashtable_enumerate(h, &en) == total);
    check(M_hashtable_num_keys(h) == model.size());
    const void *k = nullptr;
    void       *v = nullptr;
    size_t      n = 0;
    // Each step yields one value together with its key, so a key with several values comes up
    // several times and n must reach total.
    while (M_hashtable_enumerate_next(h, &en, &k, &v)) {
        auto it = model.find(static_cast<const char *>(k));
        check(it != model.end());
        n++;
    }
    check(n == total);
    M_hashtable_destroy(h, false);
}

void run_list(reader &r)
{
    static const uint32_t flag_sets[] = {M_LIST_U64_NONE, M_LIST_U64_STACK, M_LIST_U64_SORTASC, M_LIST_U64_SORTDESC};
    uint32_t              flags       = flag_sets[r.byte() % 4];
    // True for either sort direction; such a list chooses the position of a new value itself.
    bool                  sorted      = flags & (M_LIST_U64_SORTASC | M_LIST_U64_SORTDESC);
    M_list_u64           *l           = M_list_u64_create(flags);
    std::vector<uint64_t> m;
    for (int ops = 0; r.more() && ops < 2000; ops++) {
        uint8_t  op  = r.byte();
        uint64_t v   = r.byte() % 16;
        size_t   idx = r.byte() % 24;
        switch (op % 5) {
            case 0:
                check(M_list_u64_insert(l, v));
                if (sorted) {
                    // The descending case needs the reversed comparison for the search to work: 7
                    // goes into 9, 5, 2 at index 1. Where a duplicate lands doesn't matter,
                    // because equal numbers can't be told apart.
                    auto pos = (flags & M_LIST_U64_SORTDESC)
                                   ? std::lower_bound(m.begin(), m.end(), v, std::greater<uint64_t>())
                                   : std::lower_bound(m.begin(), m.end(), v);
                    m.insert(pos, v);
                } else if (flags & M_LIST_U64_STACK) {
                    // In stack mode the newest value is at index 0.
                    m.insert(m.begin(), v);
                } else {
                    m.push_back(v);
                }
                break;
            case 1:
                // Indexes go up to 23, often past the end; such a removal must be refused and
                // leave the list as it is.
                check(M_list_u64_remove_at(l, idx) == (idx < m.size()));
                if (idx < m.size())
                    m.erase(m.begin() + static_cast<long>(idx));
                break;
            case 2:
                check(M_list_u64_count(l, v) == static_cast<size_t>(std::count(m.begin(), m.end(), v)));
                break;
            case 3: {
                size_t cnt = static_cast<size_t>(std::count(m.begin(), m.end(), v));
                check(M_list_u64_remove_val(l, v, M_LIST_U64_MATCH_ALL) == cnt);
                m.erase(std::remove(m.begin(), m.end(), v), m.end());
                break;
            }
            case 4:
                // Skipped for sorted lists, since a freely chosen position would break the order
                // that the model's binary search relies on.
                if (!sorted) {
                    check(M_list_u64_insert_at(l, v, idx));
                    // An index past the end means append: with 3 values, index 20 inserts at 3.
                    m.insert(m.begin() + static_cast<long>(std::min(idx, m.size())), v);
                }
                break;
        }
        check(M_list_u64_len(l) == m.size());
    }
    // The length is compared after each operation, the contents and their order only here.
    for (size_t i = 0; i < m.size(); i++)
        check(M_list_u64_at(l, i) == m[i]);
    M_list_u64_destroy(l);
}

void run_cache(reader &r)
{
    size_t         cap = 1 + r.byte() % 8;
    M_cache_strvp *c   = M_cache_strvp_create(cap, 0, nullptr);
    // Models the cache from the most recently used entry at the front to the next one to be
    // evicted at the back.
    std::list<std::pair<std::string, uintptr_t>> lru;
    for (int ops = 0; r.more() && ops < 2000; ops++) {
        uint8_t     op  = r.byte();
        std::string key = "k" + std::to_string(r.byte() % 16);
        uintptr_t   val = 1 + r.byte();
        auto        it  = std::find_if(lru.begin(), lru.end(), [&](auto &e) { return e.first == key; });
        if (op % 3 == 0) {
            check(M_cache_strvp_insert(c, key.c_str(), reinterpret_cast<void *>(val)));
            // Replacing a key frees its own place, so only a new key in a full cache evicts. With
            // capacity 2 and b, a from front to back, inserting c drops a, while inserting a again
            // keeps both.
            if (it != lru.end())
                lru.erase(it);
            else if (lru.size() == cap)
                lru.pop_back();
            lru.emplace_front(key, val);
        } else if (op % 3 == 1) {
            void *out = M_cache_strvp_get_direct(c, key.c_str());
            // Stored values start at 1, so a null result can only mean that the key is absent.
            check((out != nullptr) == (it != lru.end()));
            if (it != lru.end()) {
                check(reinterpret_cast<uintptr_t>(out) == it->second);
                // A hit counts as use and moves the entry to the front, which changes what is
                // evicted next.
                lru.splice(lru.begin(), lru, it);
            }
        } else {
            check(M_cache_strvp_remove(c, key.c_str()) == (it != lru.end()));
            if (it != lru.end())
                lru.erase(it);
        }
        check(M_cache_strvp_size(c) == lru.size());
    }
    M_cache_strvp_destroy(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader r{data, size};
    // Empty input reads as 0 here and so runs the hash table with an empty script.
    switch (r.byte() % 3) {
        case 0:
            run_hashtable(r);
            break;
        case 1:
            run_list(r);
            break;
        default:
            run_cache(r);
            break;
    }
    return 0;
}
