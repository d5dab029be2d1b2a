// Multi-value key store of INI documents: keys in insertion order, each with
// a list of values (NULL values allowed).
#include "quarnix/formats/ini/m_ini_int.h"

namespace {

void entry_free(void *arg)
{
    ini_kv_entry *e = static_cast<ini_kv_entry *>(arg);
    if (e == NULL)
        return;
    M_list_str_destroy(e->vals);
    M_free(e);
}

bool bad_name(const char *key) { return M_str_isempty(key) || key[M_str_len(key) - 1] == '/'; }

// Position of key in the key list (ASCII case ignored).
bool key_pos(const M_ini_kvs_t *dict, const char *key, size_t *pos)
{
    size_t len = M_list_str_len(dict->keys);
    for (size_t i = 0; i < len; i++) {
        const char *k = M_list_str_at(dict->keys, i);
        if (M_str_casecmpsort(k, key) == 0) {
            *pos = i;
            return true;
        }
    }
    return false;
}

ini_kv_entry *ensure_key(M_ini_kvs_t *dict, const char *key)
{
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e != NULL)
        return e;
    e       = static_cast<ini_kv_entry *>(M_malloc_zero(sizeof(*e)));
    e->vals = M_list_str_create(M_LIST_STR_NONE);
    M_hash_strvp_insert(dict->map, key, e);
    M_list_str_insert(dict->keys, key);
    return e;
}

} // namespace

namespace quarnix {
namespace ini {

ini_kv_entry *kvs_entry(const M_ini_kvs_t *kvs, const char *key)
{
    if (kvs == NULL || M_str_isempty(key))
        return NULL;
    return static_cast<ini_kv_entry *>(M_hash_strvp_get_direct(kvs->map, key));
}

} // namespace ini
} // namespace quarnix

extern "C" {

void M_ini_kvs_value_free(void *arg);
void M_ini_kvs_value_free(void *arg) { entry_free(arg); }

M_ini_kvs_t *M_ini_kvs_create(void)
{
    M_ini_kvs_t *dict = static_cast<M_ini_kvs_t *>(M_malloc_zero(sizeof(*dict)));
    dict->map  = M_hash_strvp_create(8, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, M_ini_kvs_value_free);
    dict->keys = M_list_str_create(M_LIST_STR_NONE);
    return dict;
}

void M_ini_kvs_destroy(M_ini_kvs_t *dict)
{
    if (dict == NULL)
        return;
    M_hash_strvp_destroy(dict->map, true);
    M_list_str_destroy(dict->keys);
    M_free(dict);
}

M_ini_kvs_t *M_ini_kvs_duplicate(const M_ini_kvs_t *dict)
{
    if (dict == NULL)
        return NULL;
    M_ini_kvs_t *dup = M_ini_kvs_create();
    size_t       len = M_list_str_len(dict->keys);
    for (size_t i = 0; i < len; i++) {
        const char   *key = M_list_str_at(dict->keys, i);
        ini_kv_entry *src = quarnix::ini::kvs_entry(dict, key);
        ini_kv_entry *dst = ensure_key(dup, key);
        size_t        n   = M_list_str_len(src->vals);
        for (size_t j = 0; j < n; j++)
            M_list_str_insert(dst->vals, M_list_str_at(src->vals, j));
        dup->nvals += n;
    }
    return dup;
}

M_list_str_t *M_ini_kvs_keys(const M_ini_kvs_t *dict)
{
    if (dict == NULL)
        return NULL;
    return M_list_str_duplicate(dict->keys);
}

bool M_ini_kvs_has_key(const M_ini_kvs_t *dict, const char *key) { return quarnix::ini::kvs_entry(dict, key) != NULL; }

bool M_ini_kvs_rename(M_ini_kvs_t *dict, const char *key, const char *new_key)
{
    if (dict == NULL || bad_name(key) || bad_name(new_key))
        return false;
    if (M_str_caseeq(key, new_key))
        return true;
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL)
        return false;
    size_t pos = 0;
    (void)key_pos(dict, key, &pos);
    // Take the values out of the old key and drop it from the map.
    M_list_str_t *vals = e->vals;
    e->vals            = M_list_str_create(M_LIST_STR_NONE);
    M_hash_strvp_remove(dict->map, key, true);
    // A key already under the new name is replaced.
    size_t        old_pos = 0;
    ini_kv_entry *there   = quarnix::ini::kvs_entry(dict, new_key);
    if (there != NULL) {
        dict->nvals -= M_list_str_len(there->vals);
        M_hash_strvp_remove(dict->map, new_key, true);
        if (key_pos(dict, new_key, &old_pos)) {
            M_list_str_remove_at(dict->keys, old_pos);
            if (old_pos < pos)
                pos--;
        }
    }
    ini_kv_entry *ne = static_cast<ini_kv_entry *>(M_malloc_zero(sizeof(*ne)));
    ne->vals         = vals;
    M_hash_strvp_insert(dict->map, new_key, ne);
    M_list_str_replace_at(dict->keys, new_key, pos);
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
    ini_kv_entry *e = ensure_key(dict, key);
    size_t        n = M_list_str_len(e->vals);
    if (n > 0)
        M_list_str_remove_range(e->vals, 0, n - 1);
    dict->nvals -= n;
    M_list_str_insert(e->vals, val);
    dict->nvals++;
    return true;
}

bool M_ini_kvs_val_insert(M_ini_kvs_t *dict, const char *key, const char *val)
{
    if (dict == NULL || M_str_isempty(key))
        return false;
    ini_kv_entry *e = ensure_key(dict, key);
    M_list_str_insert(e->vals, val);
    dict->nvals++;
    return true;
}

bool M_ini_kvs_val_remove_all(M_ini_kvs_t *dict, const char *key)
{
    if (dict == NULL || M_str_isempty(key))
        return false;
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL)
        return true;
    size_t n = M_list_str_len(e->vals);
    if (n > 0)
        M_list_str_remove_range(e->vals, 0, n - 1);
    dict->nvals -= n;
    return true;
}

bool M_ini_kvs_val_remove_at(M_ini_kvs_t *dict, const char *key, size_t idx)
{
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL || idx >= M_list_str_len(e->vals))
        return false;
    M_list_str_remove_at(e->vals, idx);
    dict->nvals--;
    return true;
}

size_t M_ini_kvs_val_len(const M_ini_kvs_t *dict, const char *key)
{
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    return e == NULL ? 0 : M_list_str_len(e->vals);
}

bool M_ini_kvs_val_get(const M_ini_kvs_t *dict, const char *key, size_t idx, const char **val)
{
    if (val != NULL)
        *val = NULL;
    ini_kv_entry *e = quarnix::ini::kvs_entry(dict, key);
    if (e == NULL || idx >= M_list_str_len(e->vals))
        return false;
    if (val != NULL)
        *val = M_list_str_at(e->vals, idx);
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
    dict->nvals -= M_list_str_len(e->vals);
    size_t pos = 0;
    if (key_pos(dict, key, &pos))
        M_list_str_remove_at(dict->keys, pos);
    M_hash_strvp_remove(dict->map, key, true);
    return true;
}

uint32_t M_ini_kvs_size(const M_ini_kvs_t *dict) { return dict == NULL ? 0 : M_hash_strvp_size(dict->map); }

size_t M_ini_kvs_num_collisions(const M_ini_kvs_t *dict)
{
    return dict == NULL ? 0 : M_hash_strvp_num_collisions(dict->map);
}

size_t M_ini_kvs_num_expansions(const M_ini_kvs_t *dict)
{
    return dict == NULL ? 0 : M_hash_strvp_num_expansions(dict->map);
}

size_t M_ini_kvs_num_keys(const M_ini_kvs_t *dict) { return dict == NULL ? 0 : M_hash_strvp_num_keys(dict->map); }

size_t M_ini_kvs_enumerate(const M_ini_kvs_t *dict, M_ini_kvs_enum_t **dictenum)
{
    if (dictenum == NULL)
        return 0;
    *dictenum = NULL;
    if (dict == NULL)
        return 0;
    *dictenum = static_cast<M_ini_kvs_enum_t *>(M_malloc_zero(sizeof(**dictenum)));
    return static_cast<size_t>(dict->nvals);
}

bool M_ini_kvs_enumerate_next(const M_ini_kvs_t *dict, M_ini_kvs_enum_t *dictenum, const char **key, size_t *idx,
                              const char **val)
{
    if (dict == NULL || dictenum == NULL)
        return false;
    size_t nkeys = M_list_str_len(dict->keys);
    while (dictenum->key_idx < nkeys) {
        const char   *k = M_list_str_at(dict->keys, dictenum->key_idx);
        ini_kv_entry *e = quarnix::ini::kvs_entry(dict, k);
        size_t        n = (e == NULL) ? 0 : M_list_str_len(e->vals);
        // A key without values yields one pair with a NULL value.
        if (dictenum->val_idx < n || (n == 0 && dictenum->val_idx == 0)) {
            if (key != NULL)
                *key = k;
            if (idx != NULL)
                *idx = dictenum->val_idx;
            if (val != NULL)
                *val = (n == 0) ? NULL : M_list_str_at(e->vals, dictenum->val_idx);
            dictenum->val_idx++;
            return true;
        }
        dictenum->key_idx++;
        dictenum->val_idx = 0;
    }
    return false;
}

void M_ini_kvs_enumerate_free(M_ini_kvs_enum_t *dictenum) { M_free(dictenum); }

void M_ini_kvs_merge(M_ini_kvs_t **dest, M_ini_kvs_t *src)
{
    if (dest == NULL || src == NULL)
        return;
    if (*dest == NULL) {
        *dest = src;
        return;
    }
    M_ini_kvs_enum_t *en  = NULL;
    const char       *key = NULL;
    const char       *val = NULL;
    M_ini_kvs_enumerate(src, &en);
    while (M_ini_kvs_enumerate_next(src, en, &key, NULL, &val)) {
        if (M_ini_kvs_val_len(src, key) == 0)
            M_ini_kvs_val_add_key(*dest, key);
        else
            M_ini_kvs_val_insert(*dest, key, val);
    }
    M_ini_kvs_enumerate_free(en);
    M_ini_kvs_destroy(src);
}

} // extern "C"
