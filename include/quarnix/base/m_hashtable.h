/* Generic chained hash table and the library's hash functions.
 *
 * Keys and values are untyped pointers; how they are compared, hashed,
 * copied and freed is supplied by the creator as callbacks. The bucket count
 * is a power of two that doubles when the fill threshold is reached (at most
 * 2^24 buckets). Options keep keys in insertion or sorted order, hold several
 * values per key and fix the hash seed. Not thread-safe. */
#ifndef QUARNIX_BASE_M_HASHTABLE_H
#define QUARNIX_BASE_M_HASHTABLE_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_sort.h>

M_BEGIN_IMPORTS

struct M_hashtable;
typedef struct M_hashtable M_hashtable;
typedef struct M_hashtable M_hashtable_t;

/* Hash of a key, started from the table's seed. */
typedef uint32_t (*M_hashtable_hash_func)(const void *key, uint32_t seed);
/* Duplicate callback: returns the copy to store (default: the argument). */
typedef void *(*M_hashtable_duplicate_func)(const void *arg);
/* Free callback (default: does nothing). */
typedef void (*M_hashtable_free_func)(void *arg);

/* Callbacks given at create; the structure and each member may be NULL. */
struct M_hashtable_callbacks {
    M_hashtable_duplicate_func key_duplicate_insert;   /* key copy made by M_hashtable_insert */
    M_hashtable_duplicate_func key_duplicate_copy;     /* key copy made by M_hashtable_duplicate */
    M_hashtable_free_func      key_free;
    M_hashtable_duplicate_func value_duplicate_insert; /* value copy made by M_hashtable_insert */
    M_hashtable_duplicate_func value_duplicate_copy;   /* value copy made by M_hashtable_duplicate */
    M_sort_compar_t            value_equality;         /* orders multi-value lists */
    M_hashtable_free_func      value_free;
};
typedef struct M_hashtable_callbacks M_hashtable_callbacks;

typedef enum {
    M_HASHTABLE_NONE          = 0,
    M_HASHTABLE_KEYS_ORDERED  = 1 << 0, /* enumeration in insertion order */
    M_HASHTABLE_KEYS_SORTED   = 1 << 1, /* enumeration in key order; needs KEYS_ORDERED */
    M_HASHTABLE_MULTI_VALUE   = 1 << 2, /* a key holds a list of values */
    M_HASHTABLE_MULTI_SORTED  = 1 << 3, /* value lists sorted; needs MULTI_VALUE and a value comparator */
    M_HASHTABLE_MULTI_GETLAST = 1 << 4, /* lookups give the key's last value; needs MULTI_VALUE */
    M_HASHTABLE_STATIC_SEED   = 1 << 5  /* seed 16777619 instead of a random one */
} M_hashtable_flags_t;

/* Enumeration cursor, owned by the caller. Holds positions, not references:
 * the table must not change while an enumeration runs. */
struct M_hashtable_enum {
    union {
        struct {
            uint32_t idx;      /* bucket index */
            uint64_t chainidx; /* depth in the bucket's chain */
        } unordered;
        struct {
            const void *llnode; /* current node of the key list */
        } ordered;
    } entry;
    uint64_t valueidx; /* index within the current key's values */
};
typedef struct M_hashtable_enum M_hashtable_enum;
typedef struct M_hashtable_enum M_hashtable_enum_t;

/* NULL when size is 0, fillpct is above 99 or the flags conflict. The size
 * is rounded up to a power of two (at most 16777216); fillpct 0 turns growth
 * off. NULL hash and comparator select M_hash_func_hash_vp and
 * M_sort_compar_vp. */
M_API M_hashtable *M_hashtable_create(size_t size, uint8_t fillpct, M_hashtable_hash_func key_hash,
                                      M_sort_compar_t key_equality, uint32_t flags,
                                      const struct M_hashtable_callbacks *callbacks) M_MALLOC;
M_API void M_hashtable_destroy(M_hashtable *h, bool destroy_vals);

M_API bool M_hashtable_insert(M_hashtable *h, const void *key, const void *value);
M_API bool M_hashtable_remove(M_hashtable *h, const void *key, bool destroy_vals);
M_API bool M_hashtable_get(const M_hashtable *h, const void *key, void **value);

M_API bool M_hashtable_is_multi(const M_hashtable *h);
M_API bool M_hashtable_multi_len(const M_hashtable *h, const void *key, size_t *len);
M_API bool M_hashtable_multi_get(const M_hashtable *h, const void *key, size_t idx, void **value);
M_API bool M_hashtable_multi_remove(M_hashtable *h, const void *key, size_t idx, bool destroy_vals);

M_API uint32_t M_hashtable_size(const M_hashtable *h);
M_API size_t M_hashtable_num_collisions(const M_hashtable *h);
M_API size_t M_hashtable_num_expansions(const M_hashtable *h);
M_API size_t M_hashtable_num_keys(const M_hashtable *h);

/* Resets the cursor; returns the number of values (every value of a
 * multi-value key counts). */
M_API size_t M_hashtable_enumerate(const M_hashtable *h, M_hashtable_enum *hashenum);
M_API bool M_hashtable_enumerate_next(const M_hashtable *h, M_hashtable_enum *hashenum, const void **key,
                                      void **value);

/* Moves every entry of src into *dest and destroys src. With *dest NULL, src
 * takes its place. */
M_API void M_hashtable_merge(M_hashtable **dest, M_hashtable *src);
M_API M_hashtable *M_hashtable_duplicate(const M_hashtable *h) M_MALLOC;

/* Hash functions: 32-bit FNV-1a started from the seed. */
M_API uint32_t M_hash_func_hash_str(const void *key, uint32_t seed);
M_API uint32_t M_hash_func_hash_str_casecmp(const void *key, uint32_t seed);
/* Hashes the pointer value itself. */
M_API uint32_t M_hash_func_hash_vp(const void *key, uint32_t seed);
/* Hashes the uint64_t the key points to. */
M_API uint32_t M_hash_func_hash_u64(const void *key, uint32_t seed);
/* New 8-byte copy of the uint64_t arg points to (NULL for NULL). */
M_API void *M_hash_func_u64dup(const void *arg) M_MALLOC;
/* String copy (M_strdup); NULL stays NULL. */
M_API void *M_hash_void_strdup(const void *arg) M_MALLOC;

M_END_IMPORTS

#endif
