// Least-recently-used caches. Entries sit in a linked list, most recently
// used first; an index maps each stored key to its entry's node.
#include <quarnix/base/m_cache.h>
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

namespace {

// Keeps a bounded set of key and value pairs and drops the least recently used one when room is
// needed. Each entry is reachable through a list, which holds the order of use, and through a hash
// index that leads from key to list node; both must change together. The cache manages keys and
// values through optional callbacks, while index and list are created without callbacks of their
// own. The string-keyed functions at the end are a thin layer over the same cache, reached by
// casting the pointer.
struct M_cache_value_t {
    void *key;
    void *value;
};

} // namespace

struct M_cache {
    // The index uses the same key pointer as the entry, so an entry has to leave the index before
    // its key is freed.
    M_hashtable             *index; // stored key -> M_llist_node of the entry
    M_llist                 *entries;
    size_t                   max_size;
    struct M_cache_callbacks cb;
};

namespace {

M_llist_node *node_of(const M_cache *c, const void *key)
{
    void *node = NULL;
    if (!M_hashtable_get(c->index, key, &node))
        return NULL;
    return static_cast<M_llist_node *>(node);
}

void *dup_key(const M_cache *c, const void *key)
{
    // Without a duplicate callback the caller's own pointer is stored, and it must stay valid as
    // long as the entry does.
    return c->cb.key_duplicate ? c->cb.key_duplicate(key) : const_cast<void *>(key);
}

void *dup_value(const M_cache *c, const void *value)
{
    if (value == NULL)
        return NULL;
    return c->cb.value_duplicate ? c->cb.value_duplicate(value) : const_cast<void *>(value);
}

void free_key(const M_cache *c, void *key)
{
    if (c->cb.key_free)
        c->cb.key_free(key);
}

void free_value(const M_cache *c, void *value)
{
    if (c->cb.value_free && value != NULL)
        c->cb.value_free(value);
}

// Drops the least recently used entry.
void evict_last(M_cache *c)
{
    // The list must not be empty. M_cache_set_max_size ensures this by calling here only while the
    // length is above the new limit.
    M_llist_node    *node = M_llist_last(c->entries);
    M_cache_value_t *e    = static_cast<M_cache_value_t *>(M_llist_take_node(node));
    M_hashtable_remove(c->index, e->key, false);
    free_key(c, e->key);
    free_value(c, e->value);
    M_free(e);
}

} // namespace

extern "C" {

M_cache *M_cache_create(size_t max_size, M_hashtable_hash_func key_hash, M_sort_compar_t key_equality, uint32_t flags,
                        const struct M_cache_callbacks *callbacks)
{
    (void)flags;
    M_cache *c  = static_cast<M_cache *>(M_malloc_zero(sizeof(*c)));
    c->index    = M_hashtable_create(16, 75, key_hash, key_equality, M_HASHTABLE_NONE, NULL);
    c->entries  = M_llist_create(NULL, M_LLIST_NONE);
    c->max_size = max_size;
    // The callbacks are copied, so the caller's struct may be a local variable. When none are
    // given, the zeroed memory leaves them all NULL and the cache neither duplicates nor frees.
    if (callbacks)
        c->cb = *callbacks;
    return c;
}

void M_cache_destroy(M_cache *c)
{
    if (c == NULL)
        return;
    // The index goes first, while the keys it refers to still exist.
    M_hashtable_destroy(c->index, false);
    for (M_llist_node *n = M_llist_first(c->entries); n != NULL; n = M_llist_node_next(n)) {
        M_cache_value_t *e = static_cast<M_cache_value_t *>(M_llist_node_val(n));
        free_key(c, e->key);
        free_value(c, e->value);
        M_free(e);
    }
    M_llist_destroy(c->entries, false);
    M_free(c);
}

bool M_cache_insert(M_cache *c, const void *key, const void *value)
{
    if (c == NULL || key == NULL || c->max_size == 0)
        return false;

    // Looking for the key first means that updating an entry in a full cache evicts nothing. The
    // entry keeps the key it already has, and the key passed in is not stored.
    M_llist_node *node = node_of(c, key);
    if (node != NULL) {
        M_cache_value_t *e = static_cast<M_cache_value_t *>(M_llist_node_val(node));
        // Storing the very same pointer again must not free it.
        if (c->cb.value_duplicate != NULL || e->value != value) {
            free_value(c, e->value);
            e->value = dup_value(c, value);
        }
        M_llist_set_first(node);
        return true;
    }

    if (M_llist_len(c->entries) < c->max_size) {
        M_cache_value_t *e = static_cast<M_cache_value_t *>(M_malloc(sizeof(*e)));
        e->key             = dup_key(c, key);
        e->value           = dup_value(c, value);
        node               = M_llist_insert_first(c->entries, e);
        M_hashtable_insert(c->index, e->key, node);
        return true;
    }

    // Full: reuse the least recently used entry.
    node                = M_llist_last(c->entries);
    M_cache_value_t *e  = static_cast<M_cache_value_t *>(M_llist_node_val(node));
    // The index must forget the old key before that key is freed and replaced. With a limit of 2
    // and entries B, A, inserting C reuses A's node and leaves the order C, B.
    M_hashtable_remove(c->index, e->key, false);
    free_key(c, e->key);
    free_value(c, e->value);
    e->key   = dup_key(c, key);
    e->value = dup_value(c, value);
    M_llist_set_first(node);
    M_hashtable_insert(c->index, e->key, node);
    return true;
}

bool M_cache_remove(M_cache *c, const void *key)
{
    if (c == NULL || key == NULL)
        return false;
    M_llist_node *node = node_of(c, key);
    if (node == NULL)
        return false;
    M_cache_value_t *e = static_cast<M_cache_value_t *>(M_llist_take_node(node));
    M_hashtable_remove(c->index, e->key, false);
    free_key(c, e->key);
    free_value(c, e->value);
    M_free(e);
    return true;
}

bool M_cache_get(M_cache *c, const void *key, void **value)
{
    if (c == NULL || key == NULL)
        return false;
    M_llist_node *node = node_of(c, key);
    if (node == NULL)
        return false;
    // A lookup counts as use and changes the order, which is why the cache is not const here.
    M_llist_set_first(node);
    // The caller receives the stored pointer, not a copy; if the cache has a free callback, the
    // pointer lasts until the entry is replaced, removed or evicted. A failed lookup leaves *value
    // as it was.
    if (value)
        *value = static_cast<M_cache_value_t *>(M_llist_node_val(node))->value;
    return true;
}

size_t M_cache_size(const M_cache *c)
{
    return c == NULL ? 0 : M_llist_len(c->entries);
}

size_t M_cache_max_size(const M_cache *c)
{
    return c == NULL ? 0 : c->max_size;
}

bool M_cache_set_max_size(M_cache *c, size_t max_size)
{
    if (c == NULL)
        return false;
    // Going from 5 entries to a limit of 3 evicts the two least recently used. A limit of 0
    // empties the cache, and M_cache_insert then refuses everything.
    while (M_llist_len(c->entries) > max_size)
        evict_last(c);
    c->max_size = max_size;
    return true;
}

} // extern "C"

// ---- M_cache_strvp ---------------------------------------------------------

namespace {

inline M_cache *C(M_cache_strvp *c)
{
    // M_cache_strvp_create returns a cast M_cache pointer, so casting back yields the real object.
    // A NULL stays NULL and is dealt with by the M_cache functions.
    return reinterpret_cast<M_cache *>(c);
}

inline const M_cache *C(const M_cache_strvp *c)
{
    return reinterpret_cast<const M_cache *>(c);
}

void str_free(void *p)
{
    M_free(p);
}

} // namespace

extern "C" {

M_cache_strvp *M_cache_strvp_create(size_t max_size, uint32_t flags, M_cache_strvp_free_func value_free)
{
    // Keys are copied and freed by the cache. Values are stored as passed and handed to
    // value_free, if given, when their entry goes away or gets a different value.
    struct M_cache_callbacks cb = {M_hash_void_strdup, str_free, NULL, value_free};
    bool                     ci = (flags & M_CACHE_STRVP_CASECMP) != 0;
    // Hash and comparison have to agree on case: if only the comparison ignored it, keys equal but
    // for case could hash differently and be missed.
    return reinterpret_cast<M_cache_strvp *>(
        M_cache_create(max_size, ci ? M_hash_func_hash_str_casecmp : M_hash_func_hash_str,
                       ci ? M_sort_compar_str_casecmp : M_sort_compar_str, M_CACHE_NONE, &cb));
}

void M_cache_strvp_destroy(M_cache_strvp *c)
{
    M_cache_destroy(C(c));
}

bool M_cache_strvp_insert(M_cache_strvp *c, const char *key, const void *value)
{
    // Empty keys are refused along with NULL. After a false result the value has not been stored
    // and remains the caller's.
    if (key == NULL || *key == '\0')
        return false;
    return M_cache_insert(C(c), key, value);
}

bool M_cache_strvp_remove(M_cache_strvp *c, const char *key)
{
    return M_cache_remove(C(c), key);
}

bool M_cache_strvp_get(M_cache_strvp *c, const char *key, void **value)
{
    return M_cache_get(C(c), key, value);
}

void *M_cache_strvp_get_direct(M_cache_strvp *c, const char *key)
{
    void *v = NULL;
    // NULL is returned both for a missing key and for a stored NULL value; M_cache_strvp_get tells
    // the two apart.
    if (!M_cache_get(C(c), key, &v))
        return NULL;
    return v;
}

size_t M_cache_strvp_size(const M_cache_strvp *c)
{
    return M_cache_size(C(c));
}

size_t M_cache_strvp_max_size(const M_cache_strvp *c)
{
    return M_cache_max_size(C(c));
}

bool M_cache_strvp_set_max_size(M_cache_strvp *c, size_t max_size)
{
    return M_cache_set_max_size(C(c), max_size);
}

} // extern "C"
