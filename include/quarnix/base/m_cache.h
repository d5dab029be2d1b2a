/* Fixed-capacity least-recently-used caches: M_cache with caller-defined key
 * hashing, M_cache_strvp with string keys and pointer values.
 * Not thread-safe. */
#ifndef QUARNIX_BASE_M_CACHE_H
#define QUARNIX_BASE_M_CACHE_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_hashtable.h>

M_BEGIN_IMPORTS

struct M_cache;
typedef struct M_cache M_cache;
typedef struct M_cache M_cache_t;

typedef void *(*M_cache_duplicate_func)(const void *arg);
typedef void (*M_cache_free_func)(void *arg);

/* Callbacks; each may be NULL (keys and values then stored as passed and not freed). */
struct M_cache_callbacks {
    M_cache_duplicate_func key_duplicate;
    M_cache_free_func      key_free;
    M_cache_duplicate_func value_duplicate;
    M_cache_free_func      value_free;
};
typedef struct M_cache_callbacks M_cache_callbacks;

typedef enum {
    M_CACHE_NONE = 0
} M_cache_flags_t;

M_API M_cache *M_cache_create(size_t max_size, M_hashtable_hash_func key_hash, M_sort_compar_t key_equality,
                              uint32_t flags, const struct M_cache_callbacks *callbacks) M_MALLOC;
M_API void M_cache_destroy(M_cache *c);
M_API bool M_cache_insert(M_cache *c, const void *key, const void *value);
M_API bool M_cache_remove(M_cache *c, const void *key);
/* A hit becomes the most recently used entry. */
M_API bool M_cache_get(M_cache *c, const void *key, void **value);
M_API size_t M_cache_size(const M_cache *c);
M_API size_t M_cache_max_size(const M_cache *c);
M_API bool M_cache_set_max_size(M_cache *c, size_t max_size);

/* String keys (copied), pointer values (the caller's, freed by the callback). */
struct M_cache_strvp;
typedef struct M_cache_strvp M_cache_strvp;
typedef struct M_cache_strvp M_cache_strvp_t;

typedef enum {
    M_CACHE_STRVP_NONE    = 0,
    M_CACHE_STRVP_CASECMP = 1 << 0 /* keys hashed and compared ignoring ASCII case */
} M_cache_strvp_flags_t;

typedef void (*M_cache_strvp_free_func)(void *arg);

M_API M_cache_strvp *M_cache_strvp_create(size_t max_size, uint32_t flags, M_cache_strvp_free_func value_free)
    M_MALLOC;
M_API void M_cache_strvp_destroy(M_cache_strvp *c);
/* Refuses a NULL or empty key. */
M_API bool M_cache_strvp_insert(M_cache_strvp *c, const char *key, const void *value);
M_API bool M_cache_strvp_remove(M_cache_strvp *c, const char *key);
M_API bool M_cache_strvp_get(M_cache_strvp *c, const char *key, void **value);
M_API void *M_cache_strvp_get_direct(M_cache_strvp *c, const char *key);
M_API size_t M_cache_strvp_size(const M_cache_strvp *c);
M_API size_t M_cache_strvp_max_size(const M_cache_strvp *c);
M_API bool M_cache_strvp_set_max_size(M_cache_strvp *c, size_t max_size);

M_END_IMPORTS

#endif
