// Multi-value key store of INI documents: keys in insertion order, each with
// a list of values (NULL values allowed).
#include "quarnix/formats/ini/m_ini_int.h"

#include <cstring>

namespace {

// Block sizes, header included. A store starts at 4096 bytes and doubles through 8192, 16384 and
// 32768 up to 65536, then stays there.
constexpr size_t BLOCK_FIRST = 4096;
constexpr size_t BLOCK_MAX   = 65536; // stays among the allocator's reusable sizes

// n bytes (8-aligned) from the store's blocks.
char *block_alloc(M_ini_kvs_t *kvs, size_t n)
{
    // The header size is rounded up to 8 and block_alloc's callers pass multiples of 8, so used
    // stays a multiple of 8 and entries stay aligned.
    constexpr size_t hdr = (sizeof(ini_kv_block) + 7) & ~static_cast<size_t>(7);
    ini_kv_block    *b   = kvs->blocks;
    // Just the newest block is tried. Once a new one goes in front, the room left in the older
    // block is not used again.
    if (b == NULL || b->cap - b->used < n) {
        size_t cap = b == NULL ? BLOCK_FIRST : (b->cap * 2 > BLOCK_MAX ? BLOCK_MAX : b->cap * 2);
        // An entry too large for the planned size gets a block that fits it exactly. The doubling
        // after such a block is cut back to BLOCK_MAX.
        if (cap < n + hdr)
            cap = n + hdr;
        auto *nb = static_cast<ini_kv_block *>(M_malloc(cap));
        nb->next    = kvs->blocks;
        nb->used    = hdr;
        nb->cap     = cap;
        kvs->blocks = nb;
        b           = nb;
    }
    char *p = reinterpret_cast<char *>(b) + b->used;
    b->used += n;
    return p;
}

// Lays out struct, key, value and display text back to back in one piece. with_val separates a key
// holding one NULL value (n is 1, v0 is NULL) from a key without values (n is 0). The entry is not
// yet in the map or the order list, and nvals is not touched; both are left to the caller.
ini_kv_entry *entry_create(M_ini_kvs_t *kvs, const char *key, bool with_val, const char *val,
                           const char *display = NULL)
{
    size_t klen  = std::strlen(key);
    size_t vlen  = (with_val && val != NULL) ? std::strlen(val) + 1 : 0;
    size_t dlen  = (display != NULL) ? std::strlen(display) + 1 : 0;
    // The sum is rounded up to 8. With a 64-byte struct, key "a/b" and value "1" it is 64 + 4 + 2
    // = 70, which becomes 72.
    size_t total = (sizeof(ini_kv_entry) + klen + 1 + vlen + dlen + 7) & ~static_cast<size_t>(7);
    char  *block = block_alloc(kvs, total);
    auto  *e     = reinterpret_cast<ini_kv_entry *>(block);
    e->block_len = total;
    e->key       = block + sizeof(ini_kv_entry);
    std::memcpy(e->key, key, klen + 1);
    e->v0             = NULL;
    e->rest           = NULL;
    e->n              = 0;
    e->mark           = 0;
    e->v0_inline      = false;
    e->display        = NULL;
    e->display_inline = false;
    if (display != NULL) {
        // vlen already counts the value's terminator and is 0 without a value, so the display text
        // then follows the key directly.
        e->display = e->key + klen + 1 + vlen;
        std::memcpy(e->display, display, dlen);
        e->display_inline = true;
    }
    if (with_val) {
        e->n = 1;
        if (val != NULL) {
            e->v0 = e->key + klen + 1;
            std::memcpy(e->v0, val, vlen);
            e->v0_inline = true;
        }
    }
    return e;
}

// Drops the values but keeps key and display text. An inline first value is part of the block and
// must not go to M_free. The caller has to take the old n off nvals beforehand, because n is 0
// afterwards.
void entry_clear(ini_kv_entry *e)
{
    if (!e->v0_inline)
        M_free(e->v0);
    e->v0        = NULL;
    e->v0_inline = false;
    M_list_str_destroy(e->rest);
    e->rest = NULL;
    e->n    = 0;
}

void entry_set_display(ini_kv_entry *e, const char *display)
{
    // The copy is made before the old text is released, so display may point at the entry's
    // current display text.
    char *copy = M_strdup(display);
    if (!e->display_inline)
        M_free(e->display);
    e->display        = copy;
    e->display_inline = false;
}

// Frees what the entry holds outside its block.
void entry_release(ini_kv_entry *e)
{
    entry_clear(e);
    if (!e->display_inline)
        M_free(e->display);
    e->display = NULL;
}

// An entry given up while the store lives: its block is wiped now.
void entry_free(void *arg)
{
    ini_kv_entry *e = static_cast<ini_kv_entry *>(arg);
    if (e == NULL)
        return;
    entry_release(e);
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as dead stores.
    volatile unsigned char *w = reinterpret_cast<unsigned char *>(e);
    // block_len lies inside the bytes being wiped, so it is read into n before the first write.
    // The memory itself goes back with its block in M_ini_kvs_destroy.
    for (size_t i = 0, n = e->block_len; i < n; i++)
        w[i] = 0;
}

// The first value goes to v0 and later ones to rest, so value i > 0 is item i - 1 of rest. A NULL
// value counts in n like any other. nvals is the caller's job.
void entry_append(ini_kv_entry *e, const char *val)
{
    if (e->n == 0) {
        e->v0        = M_strdup(val);
        e->v0_inline = false;
    } else {
        if (e->rest == NULL)
            e->rest = M_list_str_create(M_LIST_STR_NONE);
        M_list_str_insert(e->rest, val);
    }
    e->n++;
}

// Needs idx < n, which the caller checks. With values a, b, c, removing index 0 moves b into v0
// and leaves c in rest; removing index 2 takes item 1 out of rest.
void entry_remove_at(ini_kv_entry *e, size_t idx)
{
    if (idx == 0) {
        if (!e->v0_inline)
            M_free(e->v0);
        e->v0_inline = false;
        // The value moved up was allocated by the list, not carved from the block, so v0_inline
        // has to be false for it to be freed later.
        e->v0        = (e->n > 1) ? M_list_str_take_first(e->rest) : NULL;
    } else {
        M_list_str_remove_at(e->rest, idx - 1);
    }
    e->n--;
}

// A full name ending in "/" has a section part but no key part.
bool bad_name(const char *key) { return M_str_isempty(key) || key[M_str_len(key) - 1] == '/'; }

bool order_pos(const M_ini_kvs_t *dict, const ini_kv_entry *e, size_t *pos)
{
    return M_list_index_of(dict->order, e, M_LIST_MATCH_PTR, pos);
}

// Map and order list must hold the same entries, so both are filled here. The key must not be in
// the store yet, or the order list would hold two entries for one map key. The map keeps a pointer
// to the entry's own key text, which therefore has to live as long as the map item.
void insert_entry(M_ini_kvs_t *dict, ini_kv_entry *e)
{
    M_hashtable_insert(dict->map, e->key, e);
    M_list_insert(dict->order, e);
}

ini_kv_entry *ensure_key(M_ini_kvs_t *dict, const char *key)
{
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e != NULL)
        return e;
    e = entry_create(dict, key, false, NULL);
    insert_entry(dict, e);
    return e;
}

// Removes an entry from the order list and the map, freeing it.
void drop_entry(M_ini_kvs_t *dict, ini_kv_entry *e)
{
    size_t pos = 0;
    if (order_pos(dict, e, &pos))
        M_list_remove_at(dict->order, pos);
    // Has to come before the map removal, which wipes the entry and its n.
    dict->nvals -= e->n;
    // The map's key lies inside the entry that the removal frees.
    char *key = M_strdup(e->key);
    M_hashtable_remove(dict->map, key, true);
    M_free(key);
}

} // namespace

extern "C" void M_ini_kvs_value_free(void *arg);

namespace quarnix {
namespace ini {

// The lookup the other functions build on. A NULL store or an empty key counts as not found, so
// callers that go straight here need no check of their own.
ini_kv_entry *kvs_entry(const M_ini_kvs_t *kvs, const char *key)
{
    if (kvs == NULL || M_str_isempty(key))
        return NULL;
    void *val = NULL;
    if (!M_hashtable_get(kvs->map, key, &val))
        return NULL;
    return static_cast<ini_kv_entry *>(val);
}

size_t kvs_nkeys(const M_ini_kvs_t *kvs) { return kvs == NULL ? 0 : M_list_len(kvs->order); }

ini_kv_entry *kvs_entry_at(const M_ini_kvs_t *kvs, size_t idx)
{
    return static_cast<ini_kv_entry *>(const_cast<void *>(M_list_at(kvs->order, idx)));
}

// The value counts as one even when it is NULL, hence the fixed step of nvals.
ini_kv_entry *kvs_add_new(M_ini_kvs_t *kvs, const char *key, const char *val, const char *display)
{
    ini_kv_entry *e = entry_create(kvs, key, true, val, display);
    insert_entry(kvs, e);
    kvs->nvals++;
    return e;
}

const char *key_display_get(const M_ini_t *ini, const char *norm)
{
    const ini_kv_entry *e = kvs_entry(ini->kvs, norm);
    return e == NULL ? NULL : e->display;
}

void key_display_set(M_ini_t *ini, const char *norm, const char *display)
{
    ini_kv_entry *e = kvs_entry(ini->kvs, norm);
    if (e != NULL)
        entry_set_display(e, display);
}

static M_hashtable *map_create(size_t size)
{
    // Just the value callback is set: the map uses the entries' key text in place, and removing an
    // item with its value ends in entry_free.
    static const M_hashtable_callbacks cbs = {NULL, NULL, NULL, NULL, NULL, NULL, M_ini_kvs_value_free};
    return M_hashtable_create(size, 75, M_hash_func_hash_str_casecmp, M_sort_compar_str_casecmp, M_HASHTABLE_NONE,
                              &cbs);
}

void kvs_presize(M_ini_kvs_t *kvs, size_t n)
{
    // The map is replaced, not grown, so it must still be empty. Below 8 keys the map from
    // M_ini_kvs_create is kept.
    if (M_list_len(kvs->order) != 0 || n < 8)
        return;
    if (n > (1u << 16))
        n = 1u << 16; // beyond this, growing costs little next to reading
    M_hashtable_destroy(kvs->map, true);
    // Asks for a third more than the key count: 900 keys give 1200, and the cap of 65536 gives
    // 87381.
    kvs->map = map_create(n + n / 3);
}

} // namespace ini
} // namespace quarnix

extern "C" {

void M_ini_kvs_value_free(void *arg) { entry_free(arg); }

M_ini_kvs_t *M_ini_kvs_create(void)
{
    M_ini_kvs_t *dict = static_cast<M_ini_kvs_t *>(M_malloc_zero(sizeof(*dict)));
    dict->map         = quarnix::ini::map_create(8);
    // The list gets no callbacks because it does not own the entries; they are given up through
    // the map or with their blocks.
    dict->order = M_list_create(NULL, M_LIST_NONE);
    return dict;
}

void M_ini_kvs_destroy(M_ini_kvs_t *dict)
{
    if (dict == NULL)
        return;
    // The entries go with their blocks (wiped as they are freed): only what
    // they hold outside them is released one by one.
    size_t len = M_list_len(dict->order);
    for (size_t i = 0; i < len; i++)
        entry_release(quarnix::ini::kvs_entry_at(dict, i));
    // Both containers are told not to free their values, as the entries were released above. The
    // blocks go last because entries and map keys lie inside them.
    M_list_destroy(dict->order, false);
    M_hashtable_destroy(dict->map, false);
    while (dict->blocks != NULL) {
        ini_kv_block *nx = dict->blocks->next;
        M_free(dict->blocks);
        dict->blocks = nx;
    }
    M_free(dict);
}

// Builds a fresh store in the same key order, display texts included. Entries are inserted without
// values and filled afterwards, so nvals is raised by the whole count at the end of each round.
M_ini_kvs_t *M_ini_kvs_duplicate(const M_ini_kvs_t *dict)
{
    if (dict == NULL)
        return NULL;
    M_ini_kvs_t *dup = M_ini_kvs_create();
    size_t       len = M_list_len(dict->order);
    for (size_t i = 0; i < len; i++) {
        const ini_kv_entry *src = quarnix::ini::kvs_entry_at(dict, i);
        ini_kv_entry       *dst = entry_create(dup, src->key, false, NULL, src->display);
        insert_entry(dup, dst);
        for (size_t j = 0; j < src->n; j++)
            entry_append(dst, quarnix::ini::entry_val(src, j));
        dup->nvals += src->n;
    }
    return dup;
}

M_list_str_t *M_ini_kvs_keys(const M_ini_kvs_t *dict)
{
    if (dict == NULL)
        return NULL;
    M_list_str_t *out = M_list_str_create(M_LIST_STR_NONE);
    size_t        len = M_list_len(dict->order);
    for (size_t i = 0; i < len; i++)
        M_list_str_insert(out, quarnix::ini::kvs_entry_at(dict, i)->key);
    return out;
}

bool M_ini_kvs_has_key(const M_ini_kvs_t *dict, const char *key) { return quarnix::ini::kvs_entry(dict, key) != NULL; }

// Builds a new entry under the new name at the old position, since the key text is fixed inside
// its block. The new entry starts without display text.
bool M_ini_kvs_rename(M_ini_kvs_t *dict, const char *key, const char *new_key)
{
    if (dict == NULL || bad_name(key) || bad_name(new_key))
        return false;
    // Names differing just in ASCII case are the same key to the map. The stored spelling stays,
    // and true comes back without a lookup.
    if (M_str_caseeq(key, new_key))
        return true;
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL)
        return false;
    // A key already under the new name is replaced.
    ini_kv_entry *there = quarnix::ini::kvs_entry(dict, new_key);
    if (there != NULL)
        drop_entry(dict, there);
    // Taken after the replaced key is gone, as that can shift this one. Renaming z to x in x, y, z
    // first leaves y, z with z at 1, and the result is y, x.
    size_t pos = 0;
    (void)order_pos(dict, e, &pos);
    ini_kv_entry *ne = entry_create(dict, new_key, false, NULL);
    for (size_t j = 0; j < e->n; j++)
        entry_append(ne, quarnix::ini::entry_val(e, j));
    // drop_entry wipes e and takes its n off nvals, so the count is saved and added back for the
    // new entry, which holds the same number of values.
    size_t n = e->n;
    drop_entry(dict, e);
    dict->nvals += n;
    M_hashtable_insert(dict->map, ne->key, ne);
    M_list_insert_at(dict->order, ne, pos);
    return true;
}

bool M_ini_kvs_val_add_key(M_ini_kvs_t *dict, const char *key)
{
    if (dict == NULL || M_str_isempty(key))
        return false;
    ensure_key(dict, key);
    return true;
}

bool M_ini_kvs_val_set(M_ini_kvs_t *dict, const char *key, const char *val)
{
    if (dict == NULL || M_str_isempty(key))
        return false;
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL) {
        quarnix::ini::kvs_add_new(dict, key, val, NULL);
        return true;
    }
    // The old values leave the total before entry_clear resets n. With nvals 5 and three values
    // here, it goes to 2 and then to 3.
    dict->nvals -= e->n;
    entry_clear(e);
    entry_append(e, val);
    dict->nvals++;
    return true;
}

bool M_ini_kvs_val_insert(M_ini_kvs_t *dict, const char *key, const char *val)
{
    if (dict == NULL || M_str_isempty(key))
        return false;
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL) {
        quarnix::ini::kvs_add_new(dict, key, val, NULL);
        return true;
    }
    entry_append(e, val);
    dict->nvals++;
    return true;
}

// The key itself stays, with no values and its place in the order; M_ini_kvs_remove takes the key
// out as well. An unknown key also returns true.
bool M_ini_kvs_val_remove_all(M_ini_kvs_t *dict, const char *key)
{
    if (dict == NULL || M_str_isempty(key))
        return false;
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL)
        return true;
    dict->nvals -= e->n;
    entry_clear(e);
    return true;
}

bool M_ini_kvs_val_remove_at(M_ini_kvs_t *dict, const char *key, size_t idx)
{
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL || idx >= e->n)
        return false;
    entry_remove_at(e, idx);
    dict->nvals--;
    return true;
}

size_t M_ini_kvs_val_len(const M_ini_kvs_t *dict, const char *key)
{
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    return e == NULL ? 0 : e->n;
}

// Returns true with *val NULL for a stored NULL value, and false with *val NULL when key or index
// does not exist. M_ini_kvs_val_get_direct cannot tell these apart.
bool M_ini_kvs_val_get(const M_ini_kvs_t *dict, const char *key, size_t idx, const char **val)
{
    if (val != NULL)
        *val = NULL;
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL || idx >= e->n)
        return false;
    if (val != NULL)
        *val = quarnix::ini::entry_val(e, idx);
    return true;
}

const char *M_ini_kvs_val_get_direct(const M_ini_kvs_t *dict, const char *key, size_t idx)
{
    const char *val = NULL;
    M_ini_kvs_val_get(dict, key, idx, &val);
    return val;
}

bool M_ini_kvs_remove(M_ini_kvs_t *dict, const char *key)
{
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL)
        return false;
    drop_entry(dict, e);
    return true;
}

uint32_t M_ini_kvs_size(const M_ini_kvs_t *dict) { return dict == NULL ? 0 : M_hashtable_size(dict->map); }

size_t M_ini_kvs_num_collisions(const M_ini_kvs_t *dict)
{
    return dict == NULL ? 0 : M_hashtable_num_collisions(dict->map);
}

size_t M_ini_kvs_num_expansions(const M_ini_kvs_t *dict)
{
    return dict == NULL ? 0 : M_hashtable_num_expansions(dict->map);
}

size_t M_ini_kvs_num_keys(const M_ini_kvs_t *dict) { return dict == NULL ? 0 : M_hashtable_num_keys(dict->map); }

size_t M_ini_kvs_enumerate(const M_ini_kvs_t *dict, M_ini_kvs_enum_t **dictenum)
{
    if (dictenum == NULL)
        return 0;
    *dictenum = NULL;
    if (dict == NULL)
        return 0;
    *dictenum = static_cast<M_ini_kvs_enum_t *>(M_malloc_zero(sizeof(**dictenum)));
    // The zeroed cursor starts at the first value of the first key. The caller releases it with
    // M_ini_kvs_enumerate_free.
    return static_cast<size_t>(dict->nvals);
}

bool M_ini_kvs_enumerate_next(const M_ini_kvs_t *dict, M_ini_kvs_enum_t *dictenum, const char **key, size_t *idx,
                              const char **val)
{
    if (dict == NULL || dictenum == NULL)
        return false;
    size_t nkeys = M_list_len(dict->order);
    // With a = 1, 2 and b without values, the calls yield a/0/1, a/1/2 and b/0/NULL, then false.
    // The cursor is a pair of indices, so removing a key between calls moves the later keys under
    // it.
    while (dictenum->key_idx < nkeys) {
        const ini_kv_entry *e = quarnix::ini::kvs_entry_at(dict, dictenum->key_idx);
        // A key without values yields one pair with a NULL value.
        if (dictenum->val_idx < e->n || (e->n == 0 && dictenum->val_idx == 0)) {
            if (key != NULL)
                *key = e->key;
            if (idx != NULL)
                *idx = dictenum->val_idx;
            if (val != NULL)
                *val = (e->n == 0) ? NULL : quarnix::ini::entry_val(e, dictenum->val_idx);
            dictenum->val_idx++;
            return true;
        }
        dictenum->key_idx++;
        dictenum->val_idx = 0;
    }
    return false;
}

void M_ini_kvs_enumerate_free(M_ini_kvs_enum_t *dictenum) { M_free(dictenum); }

// Takes over src: it either becomes *dest or is destroyed after its values were appended. Merging
// a = 2 and an empty b into a = 1 gives a = 1, 2 and an empty b.
void M_ini_kvs_merge(M_ini_kvs_t **dest, M_ini_kvs_t *src)
{
    if (dest == NULL || src == NULL)
        return;
    if (*dest == NULL) {
        *dest = src;
        return;
    }
    size_t nkeys = M_list_len(src->order);
    for (size_t i = 0; i < nkeys; i++) {
        const ini_kv_entry *e = quarnix::ini::kvs_entry_at(src, i);
        // The value loop does nothing for a key without values, so such a key is added on its own.
        if (e->n == 0)
            M_ini_kvs_val_add_key(*dest, e->key);
        for (size_t j = 0; j < e->n; j++)
            M_ini_kvs_val_insert(*dest, e->key, quarnix::ini::entry_val(e, j));
    }
    M_ini_kvs_destroy(src);
}

} // extern "C"
