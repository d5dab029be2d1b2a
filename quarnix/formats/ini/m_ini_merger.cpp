// Three-way merge of INI documents: the user's current document, the newly
// shipped one and the previously shipped one they both descend from.
#include "quarnix/formats/ini/m_ini_int.h"

#include "quarnix/base/internal/m_cxx.hpp"

#include <cstring>

namespace {

struct merger {
    const M_ini_t         *cur;
    const M_ini_t         *nw;
    const M_ini_t         *orig;
    uint32_t               flags;
    M_ini_merge_resolver_t resolver;
    M_ini_t               *out;
};

// Whether the current side wins a conflict: the flag decides unless no flag
// is set and a resolver was given.
bool keep_current(const merger &m, uint32_t flag, const char *key, const char *cur, const char *nw)
{
    if (m.flags != 0 || m.resolver == NULL)
        return (m.flags & flag) != 0;
    return m.resolver(key, cur, nw);
}

void copy_vals(merger &m, const M_ini_t *src, const char *key)
{
    size_t n = M_ini_kv_len(src, key);
    for (size_t i = 0; i < n; i++)
        M_ini_kv_insert(m.out, key, M_ini_kv_get_direct(src, key, i));
}

bool same(const char *a, const char *b)
{
    if (a == NULL || b == NULL)
        return a == b;
    return std::strcmp(a, b) == 0;
}

bool has_val(const M_ini_t *ini, const char *key, const char *val)
{
    size_t n = M_ini_kv_len(ini, key);
    for (size_t i = 0; i < n; i++) {
        if (same(M_ini_kv_get_direct(ini, key, i), val))
            return true;
    }
    return false;
}

void merge_key(merger &m, const char *key)
{
    size_t ncur = M_ini_kv_len(m.cur, key);
    size_t nnew = M_ini_kv_len(m.nw, key);
    if (ncur <= 1 && nnew <= 1) {
        const char *c = M_ini_kv_get_direct(m.cur, key, 0);
        const char *n = M_ini_kv_get_direct(m.nw, key, 0);
        const char *o = M_ini_kv_get_direct(m.orig, key, 0);
        bool        take_new =
            M_str_eq(c, o) && !M_str_eq(c, n) && !keep_current(m, M_INI_MERGE_NEW_CHANGED_USE_CUR, key, c, n);
        M_ini_kv_set(m.out, key, take_new ? n : c);
        return;
    }
    for (size_t i = 0; i < ncur; i++) {
        const char *v = M_ini_kv_get_direct(m.cur, key, i);
        if (has_val(m.nw, key, v) || !has_val(m.orig, key, v) ||
            keep_current(m, M_INI_MERGE_MULTI_NEW_REMOVED_KEEP, key, v, NULL))
            M_ini_kv_insert(m.out, key, v);
    }
    for (size_t i = 0; i < nnew; i++) {
        const char *v = M_ini_kv_get_direct(m.nw, key, i);
        if (!has_val(m.cur, key, v) && !has_val(m.orig, key, v))
            M_ini_kv_insert(m.out, key, v);
    }
    // All three documents hold the key: when the two sides' removals would
    // leave it without any value, the user's values stay rather than the
    // key being lost.
    if (M_ini_kv_len(m.out, key) == 0)
        copy_vals(m, m.cur, key);
}

} // namespace

extern "C" {

M_ini_t *M_ini_merge(const M_ini_t *cur_ini, const M_ini_t *new_ini, const M_ini_t *orig_ini,
                     const M_ini_settings_t *info)
{
    if (cur_ini == NULL || new_ini == NULL || orig_ini == NULL)
        return NULL;
    merger m{cur_ini, new_ini, orig_ini, M_ini_settings_merger_get_conflict_flags(info),
             M_ini_settings_merger_get_resolver(info), NULL};

    // Layout, comments and section order come from the new document.
    M_ini_t *out = M_ini_create(new_ini->ignore_whitespace);
    M_ini_elements_destroy(out->root);
    out->root                = M_ini_elements_duplicate(new_ini->root);
    M_hash_strvp_enum_t *en   = NULL;
    const char          *name = NULL;
    void                *list = NULL;
    M_hash_strvp_enumerate(new_ini->sections, &en);
    while (M_hash_strvp_enumerate_next(new_ini->sections, en, &name, &list))
        M_hash_strvp_insert(out->sections, name, M_ini_elements_duplicate(static_cast<M_ini_elements_t *>(list)));
    M_hash_strvp_enumerate_free(en);
    m.out = out;

    // Keys the update added.
    M_list_str_t *keys = M_ini_kv_keys(new_ini);
    size_t        n    = M_list_str_len(keys);
    for (size_t i = 0; i < n; i++) {
        const char *k = M_list_str_at(keys, i);
        if (M_ini_kv_has_key(new_ini, k) && !M_ini_kv_has_key(cur_ini, k) && !M_ini_kv_has_key(orig_ini, k))
            copy_vals(m, new_ini, k);
    }
    M_list_str_destroy(keys);

    // Keys of the current document; a key the user deleted stays deleted.
    M_list_str_t *noted = M_list_str_create(M_LIST_STR_NONE);
    keys                = M_ini_kv_keys(cur_ini);
    n                   = M_list_str_len(keys);
    for (size_t i = 0; i < n; i++) {
        const char *k = M_list_str_at(keys, i);
        if (!M_ini_kv_has_key(cur_ini, k))
            continue;
        bool in_new  = M_ini_kv_has_key(new_ini, k);
        bool in_orig = M_ini_kv_has_key(orig_ini, k);
        if (in_new && in_orig) {
            M_ini_kv_add_key(out, k);
            M_list_str_insert(noted, k);
        } else if (!in_orig) {
            copy_vals(m, cur_ini, k); // the user's own key, or one both sides added
        } else if (keep_current(m, M_INI_MERGE_NEW_REMOVED_KEEP, k, M_ini_kv_get_direct(cur_ini, k, 0), NULL)) {
            copy_vals(m, cur_ini, k); // removed by the update, kept on request
        }
    }
    M_list_str_destroy(keys);

    n = M_list_str_len(noted);
    for (size_t i = 0; i < n; i++)
        merge_key(m, M_list_str_at(noted, i));
    M_list_str_destroy(noted);
    return out;
}

} // extern "C"
