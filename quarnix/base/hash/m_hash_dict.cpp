// String dictionary: an M_hashtable with string callbacks.
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/hash/m_hash_dict_int.hpp"
#include "quarnix/base/hash/m_hash_typed.hpp"
#include "quarnix/base/hash/m_hashtable_int.hpp"

#include <cstring>

using namespace quarnix::hash_typed;

namespace {

// The dictionary handle is the table pointer under another type. There is no wrapper object, so a
// cast is all the conversion needed and a null handle stays null.
M_hashtable *ht(M_hash_dict_t *d) { return reinterpret_cast<M_hashtable *>(d); }
const M_hashtable *ht(const M_hash_dict_t *d) { return reinterpret_cast<const M_hashtable *>(d); }
M_hash_dict_t *dict(M_hashtable *t) { return reinterpret_cast<M_hash_dict_t *>(t); }

// Translates the dictionary flags into the hash, comparison, callbacks and flags of the underlying
// table. Values are duplicated on insert and on copy, so the dictionary owns its strings and
// callers keep theirs.
table_config configure(uint32_t flags)
{
    table_config c;
    configure_str_key(flags,
                      str_key_bits{M_HASH_DICT_CASECMP, M_HASH_DICT_KEYS_UPPER, M_HASH_DICT_KEYS_LOWER,
                                   M_HASH_DICT_KEYS_ORDERED, M_HASH_DICT_KEYS_SORTASC, M_HASH_DICT_KEYS_SORTDESC,
                                   M_HASH_DICT_MULTI_VALUE, M_HASH_DICT_MULTI_GETLAST, M_HASH_DICT_STATIC_SEED},
                      c);
    c.cbs.value_duplicate_insert = M_hash_void_strdup;
    c.cbs.value_duplicate_copy   = M_hash_void_strdup;
    c.cbs.value_free             = free_vp;
    // Descending order wins when both sort flags are given. M_HASH_DICT_MULTI_CASECMP matters just
    // inside this branch, as it merely picks the comparison used for sorting.
    if (flags & (M_HASH_DICT_MULTI_SORTASC | M_HASH_DICT_MULTI_SORTDESC)) {
        const bool desc = (flags & M_HASH_DICT_MULTI_SORTDESC) != 0;
        if (flags & M_HASH_DICT_MULTI_CASECMP)
            c.cbs.value_equality = desc ? M_sort_compar_str_casecmp_desc : M_sort_compar_str_casecmp;
        else
            c.cbs.value_equality = desc ? M_sort_compar_str_desc : M_sort_compar_str;
        c.table_flags |= M_HASHTABLE_MULTI_SORTED;
    }
    // Key copies (and single values) live in the table's string pool; the
    // callbacks above still describe them for the table's own users.
    c.table_flags |= quarnix::hash::HT_POOL_KEYS | quarnix::hash::HT_POOL_VALUES;
    // Lower case takes precedence if both case flags are set, so the table never gets both.
    if (flags & M_HASH_DICT_KEYS_LOWER)
        c.table_flags |= quarnix::hash::HT_KEYS_LOWER;
    else if (flags & M_HASH_DICT_KEYS_UPPER)
        c.table_flags |= quarnix::hash::HT_KEYS_UPPER;
    return c;
}

} // namespace

bool quarnix::hash::dict_takes_blocks(const M_hash_dict_t *d) { return hashtable_takes_blocks(ht(d)); }

bool quarnix::hash::dict_insert_block(M_hash_dict_t *d, const char *key, void *block, size_t len)
{
    // These refusals come before the block is written to, so the caller still has it unaltered and
    // can insert the value another way.
    if (key == nullptr || *key == '\0' || !dict_takes_blocks(d))
        return false;
    char  *val = static_cast<char *>(block) + DICT_BLOCK_VALUE_AT;
    // The value ends at the first NUL or after len bytes, and the rest is filled with 0xFF. For
    // "abc" with len 16, n is 3 and bytes 3 to 15 are overwritten, the terminator included; the
    // length travels separately as n.
    size_t n   = strnlen(val, len);
    std::memset(val + n, 0xFF, len - n);
    return hashtable_insert_pooled_block(ht(d), key, block, n);
}

extern "C" {

M_hash_dict_t *M_hash_dict_create(size_t size, uint8_t fillpct, uint32_t flags)
{
    // The callbacks are passed by address from this local, so the pointer is good just for the
    // duration of the call.
    table_config c = configure(flags);
    return dict(quarnix::hash::hashtable_create(size, fillpct, c.hash, c.key_cmp, c.table_flags, &c.cbs));
}

void M_hash_dict_destroy(M_hash_dict_t *d) { M_hashtable_destroy(ht(d), true); }

bool M_hash_dict_insert(M_hash_dict_t *d, const char *key, const char *val)
{
    // An empty key is refused like a null one. A null val is not checked here and goes on to the
    // table.
    if (d == nullptr || key == nullptr || *key == '\0')
        return false;
    return M_hashtable_insert(ht(d), key, val);
}

bool M_hash_dict_insert_len(M_hash_dict_t *d, const char *key, const char *val, size_t len)
{
    if (d == nullptr || key == nullptr || *key == '\0' || val == nullptr)
        return false;
    len = strnlen(val, len); // the value ends at a NUL, as a C string does
    // The pooled insert takes the value by length and needs no temporary. When it declines, the
    // code below makes a terminated copy and uses the ordinary insert, which duplicates the value
    // again, so v can be freed either way. "abcdef" with len 3 is stored as "abc".
    if (quarnix::hash::hashtable_insert_pooled_len(ht(d), key, val, len))
        return true;
    char *v = M_strdup_max(val, len);
    bool  r = M_hash_dict_insert(d, key, v);
    M_free(v);
    return r;
}

bool M_hash_dict_remove(M_hash_dict_t *d, const char *key) { return M_hashtable_remove(ht(d), key, true); }

// The return value says whether the key was found. val may be null for a mere existence test.
bool M_hash_dict_get(const M_hash_dict_t *d, const char *key, const char **val)
{
    void *v = nullptr;
    bool  ok = M_hashtable_get(ht(d), key, &v);
    if (val != nullptr)
        *val = static_cast<const char *>(v);
    return ok;
}

// The lookup result is discarded, so null does not tell a missing key from a null value;
// M_hash_dict_get does.
const char *M_hash_dict_get_direct(const M_hash_dict_t *d, const char *key)
{
    void *v = nullptr;
    M_hashtable_get(ht(d), key, &v);
    return static_cast<const char *>(v);
}

// The default is used whenever the direct lookup gives null, whatever the reason.
const char *M_hash_dict_get_direct_default(const M_hash_dict_t *d, const char *key, const char *def)
{
    const char *v = M_hash_dict_get_direct(d, key);
    return v == nullptr ? def : v;
}

bool M_hash_dict_is_multi(const M_hash_dict_t *d) { return M_hashtable_is_multi(ht(d)); }

bool M_hash_dict_multi_len(const M_hash_dict_t *d, const char *key, size_t *len)
{
    return M_hashtable_multi_len(ht(d), key, len);
}

bool M_hash_dict_multi_get(const M_hash_dict_t *d, const char *key, size_t idx, const char **val)
{
    void *v  = nullptr;
    bool  ok = M_hashtable_multi_get(ht(d), key, idx, &v);
    if (val != nullptr)
        *val = static_cast<const char *>(v);
    return ok;
}

const char *M_hash_dict_multi_get_direct(const M_hash_dict_t *d, const char *key, size_t idx)
{
    const char *v = nullptr;
    M_hash_dict_multi_get(d, key, idx, &v);
    return v;
}

bool M_hash_dict_multi_remove(M_hash_dict_t *d, const char *key, size_t idx)
{
    return M_hashtable_multi_remove(ht(d), key, idx, true);
}

uint32_t M_hash_dict_size(const M_hash_dict_t *d) { return M_hashtable_size(ht(d)); }
size_t M_hash_dict_num_collisions(const M_hash_dict_t *d) { return M_hashtable_num_collisions(ht(d)); }
size_t M_hash_dict_num_expansions(const M_hash_dict_t *d) { return M_hashtable_num_expansions(ht(d)); }
size_t M_hash_dict_num_keys(const M_hash_dict_t *d) { return M_hashtable_num_keys(ht(d)); }

// Allocates the cursor for M_hash_dict_enumerate_next. With nothing to enumerate it frees the
// cursor, returns 0 and leaves *dictenum null; otherwise the caller must release it with
// M_hash_dict_enumerate_free.
size_t M_hash_dict_enumerate(const M_hash_dict_t *d, M_hash_dict_enum_t **dictenum)
{
    if (dictenum == nullptr)
        return 0;
    *dictenum = nullptr;
    if (d == nullptr)
        return 0;
    auto  *c = static_cast<M_hashtable_enum *>(M_malloc_zero(sizeof(M_hashtable_enum)));
    size_t n = M_hashtable_enumerate(ht(d), c);
    if (n == 0) {
        M_free(c);
        return 0;
    }
    *dictenum = reinterpret_cast<M_hash_dict_enum_t *>(c);
    return n;
}

// The position is kept in dictenum, not in d, so separate cursors can walk one dictionary. When it
// returns false, key and value are not written; either may be null if not wanted.
bool M_hash_dict_enumerate_next(const M_hash_dict_t *d, M_hash_dict_enum_t *dictenum, const char **key,
                                const char **value)
{
    const void *k = nullptr;
    void       *v = nullptr;
    if (d == nullptr || dictenum == nullptr ||
        !M_hashtable_enumerate_next(ht(d), reinterpret_cast<M_hashtable_enum *>(dictenum), &k, &v))
        return false;
    if (key != nullptr)
        *key = static_cast<const char *>(k);
    if (value != nullptr)
        *value = static_cast<const char *>(v);
    return true;
}

void M_hash_dict_enumerate_free(M_hash_dict_enum_t *dictenum) { M_free(dictenum); }

void M_hash_dict_merge(M_hash_dict_t **dest, M_hash_dict_t *src)
{
    if (dest == nullptr || src == nullptr)
        return;
    // The merge takes the address of a table pointer and may change it, so a local of the right
    // type is passed and then written back to *dest.
    M_hashtable *t = ht(*dest);
    M_hashtable_merge(&t, ht(src));
    *dest = dict(t);
}

M_hash_dict_t *M_hash_dict_duplicate(const M_hash_dict_t *d) { return dict(M_hashtable_duplicate(ht(d))); }

} // extern "C"
