/* Typed hash maps: string or 64-bit integer keys mapped to pointers, byte
 * blocks, indexes, integers or strings.
 *
 * Every map is a hash table underneath (see m_hashtable.h) with fixed
 * callbacks. Keys are always copied and owned by the map. M_hash_strvp and
 * M_hash_u64vp store the caller's pointer as given and free it through the
 * value free callback only when a destroy or remove call asks for it (and
 * when a value is replaced by an insert); the other maps copy and own their
 * values and their getters point into the map. A "_direct" getter gives NULL
 * or 0 for a missing key, so a stored 0 and a missing key look alike; the
 * plain getter tells them apart. String-keyed inserts refuse a NULL or empty
 * key; integer keys accept every value, 0 included.
 *
 * Enumeration cursors are allocated by *_enumerate (set to NULL when there is
 * nothing to enumerate) and freed with *_enumerate_free. No map may be
 * changed while it is being enumerated. None of the maps is thread-safe. */
#ifndef QUARNIX_BASE_M_HASH_TYPED_H
#define QUARNIX_BASE_M_HASH_TYPED_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef struct M_hash_strvp  M_hash_strvp;
typedef struct M_hash_strvp  M_hash_strvp_t;
typedef struct M_hash_u64vp  M_hash_u64vp;
typedef struct M_hash_u64vp  M_hash_u64vp_t;
typedef struct M_hash_strbin M_hash_strbin;
typedef struct M_hash_strbin M_hash_strbin_t;
typedef struct M_hash_stridx M_hash_stridx;
typedef struct M_hash_stridx M_hash_stridx_t;
typedef struct M_hash_stru64 M_hash_stru64;
typedef struct M_hash_stru64 M_hash_stru64_t;
typedef struct M_hash_u64str M_hash_u64str;
typedef struct M_hash_u64str M_hash_u64str_t;
typedef struct M_hash_u64u64 M_hash_u64u64;
typedef struct M_hash_u64u64 M_hash_u64u64_t;

typedef struct M_hash_strvp_enum  M_hash_strvp_enum;
typedef struct M_hash_strvp_enum  M_hash_strvp_enum_t;
typedef struct M_hash_u64vp_enum  M_hash_u64vp_enum;
typedef struct M_hash_u64vp_enum  M_hash_u64vp_enum_t;
typedef struct M_hash_strbin_enum M_hash_strbin_enum;
typedef struct M_hash_strbin_enum M_hash_strbin_enum_t;
typedef struct M_hash_stridx_enum M_hash_stridx_enum;
typedef struct M_hash_stridx_enum M_hash_stridx_enum_t;
typedef struct M_hash_stru64_enum M_hash_stru64_enum;
typedef struct M_hash_stru64_enum M_hash_stru64_enum_t;
typedef struct M_hash_u64str_enum M_hash_u64str_enum;
typedef struct M_hash_u64str_enum M_hash_u64str_enum_t;
typedef struct M_hash_u64u64_enum M_hash_u64u64_enum;
typedef struct M_hash_u64u64_enum M_hash_u64u64_enum_t;

/* Free callback of the pointer values of M_hash_strvp and M_hash_u64vp. */
typedef void (*M_hash_vp_free_func)(void *value);

/* Flags of the string-keyed maps (M_hash_strvp, M_hash_strbin, M_hash_stridx,
 * M_hash_stru64). The upper/lower-case flags change only the stored form of
 * a key, a lookup uses the key as passed: combine them with CASECMP. */
typedef enum {
    M_HASH_STR_NONE         = 0,
    M_HASH_STR_CASECMP      = 1 << 0, /* keys hashed and compared ignoring ASCII case */
    M_HASH_STR_KEYS_UPPER   = 1 << 1, /* keys stored upper-cased */
    M_HASH_STR_KEYS_LOWER   = 1 << 2, /* keys stored lower-cased (wins over UPPER) */
    M_HASH_STR_KEYS_ORDERED = 1 << 3, /* enumeration in insertion order */
    M_HASH_STR_KEYS_SORTASC = 1 << 4, /* with ORDERED: keys sorted ascending */
    M_HASH_STR_KEYS_SORTDESC= 1 << 5, /* with ORDERED: keys sorted descending */
    M_HASH_STR_MULTI_VALUE  = 1 << 6, /* several values per key */
    M_HASH_STR_MULTI_GETLAST= 1 << 7, /* with MULTI_VALUE: a plain get gives the last value */
    M_HASH_STR_STATIC_SEED  = 1 << 8  /* fixed hash seed (reproducible bucket order) */
} M_hash_str_flags_t;

/* Flags of M_hash_u64vp. */
typedef enum {
    M_HASH_U64VP_NONE           = 0,
    M_HASH_U64VP_KEYS_ORDERED   = 1 << 0,
    M_HASH_U64VP_KEYS_SORTASC   = 1 << 1, /* with ORDERED */
    M_HASH_U64VP_KEYS_SORTDESC  = 1 << 2, /* with ORDERED */
    M_HASH_U64VP_MULTI_VALUE    = 1 << 3,
    M_HASH_U64VP_MULTI_GETLAST  = 1 << 4, /* with MULTI_VALUE */
    M_HASH_U64VP_STATIC_SEED    = 1 << 5
} M_hash_u64vp_flags_t;

/* Flags of M_hash_u64str. */
typedef enum {
    M_HASH_U64STR_NONE              = 0,
    M_HASH_U64STR_KEYS_ORDERED      = 1 << 0,
    M_HASH_U64STR_KEYS_SORTASC      = 1 << 1, /* with ORDERED */
    M_HASH_U64STR_KEYS_SORTDESC     = 1 << 2, /* with ORDERED */
    M_HASH_U64STR_MULTI_VALUE       = 1 << 3,
    M_HASH_U64STR_MULTI_SORTASC     = 1 << 4, /* with MULTI_VALUE: values sorted ascending */
    M_HASH_U64STR_MULTI_SORTDESC    = 1 << 5, /* with MULTI_VALUE: values sorted descending */
    M_HASH_U64STR_MULTI_GETLAST     = 1 << 6, /* with MULTI_VALUE */
    M_HASH_U64STR_MULTI_CASECMP     = 1 << 7, /* value sorting ignores ASCII case */
    M_HASH_U64STR_STATIC_SEED       = 1 << 8
} M_hash_u64str_flags_t;

/* Flags of M_hash_u64u64. */
typedef enum {
    M_HASH_U64U64_NONE              = 0,
    M_HASH_U64U64_KEYS_ORDERED      = 1 << 0,
    M_HASH_U64U64_KEYS_SORTASC      = 1 << 1, /* with ORDERED */
    M_HASH_U64U64_KEYS_SORTDESC     = 1 << 2, /* with ORDERED */
    M_HASH_U64U64_MULTI_VALUE       = 1 << 3,
    M_HASH_U64U64_MULTI_SORTASC     = 1 << 4, /* with MULTI_VALUE */
    M_HASH_U64U64_MULTI_SORTDESC    = 1 << 5, /* with MULTI_VALUE */
    M_HASH_U64U64_MULTI_GETLAST     = 1 << 6, /* with MULTI_VALUE */
    M_HASH_U64U64_STATIC_SEED       = 1 << 7
} M_hash_u64u64_flags_t;

/* Every map has the same family of operations under its own prefix:
 *  create          NULL when the flag combination is refused
 *  destroy         frees keys (and owned values; pointer values only when asked)
 *  insert          replaces the value of an existing key, or adds a value on a
 *                  multi-value map
 *  remove          removes a key with all its values
 *  get/get_direct  first value (last with MULTI_GETLAST)
 *  multi_*         per-index access on multi-value maps; multi_remove removes
 *                  the key together with its last value
 *  enumerate       the number of values; *_enumerate_next gives key and value
 *                  pointing into the map
 *  merge           moves every entry of src into *dest and destroys src; a NULL
 *                  *dest takes src
 *  duplicate       deep copy (maps owning their values only)
 * M_hash_strbin stores a byte block of length 0 (or NULL bytes) as no block:
 * its getters then give true with a NULL pointer and length 0. */

/* ---- M_hash_strvp ---- */

M_API M_hash_strvp_t *M_hash_strvp_create(size_t size, uint8_t fillpct, uint32_t flags, M_hash_vp_free_func val_free) M_MALLOC;
M_API void M_hash_strvp_destroy(M_hash_strvp_t *h, bool destroy_vals);
M_API bool M_hash_strvp_insert(M_hash_strvp_t *h, const char *key, void *value);
M_API bool M_hash_strvp_remove(M_hash_strvp_t *h, const char *key, bool destroy_val);
M_API bool M_hash_strvp_get(const M_hash_strvp_t *h, const char *key, void **value);
M_API void *M_hash_strvp_get_direct(const M_hash_strvp_t *h, const char *key);
M_API bool M_hash_strvp_is_multi(const M_hash_strvp_t *h);
M_API bool M_hash_strvp_multi_len(const M_hash_strvp_t *h, const char *key, size_t *len);
M_API bool M_hash_strvp_multi_get(const M_hash_strvp_t *h, const char *key, size_t idx, void **value);
M_API void *M_hash_strvp_multi_get_direct(const M_hash_strvp_t *h, const char *key, size_t idx);
M_API bool M_hash_strvp_multi_remove(M_hash_strvp_t *h, const char *key, size_t idx, bool destroy_val);
M_API uint32_t M_hash_strvp_size(const M_hash_strvp_t *h);
M_API size_t M_hash_strvp_num_collisions(const M_hash_strvp_t *h);
M_API size_t M_hash_strvp_num_expansions(const M_hash_strvp_t *h);
M_API size_t M_hash_strvp_num_keys(const M_hash_strvp_t *h);
M_API size_t M_hash_strvp_enumerate(const M_hash_strvp_t *h, M_hash_strvp_enum_t **hashenum);
M_API bool M_hash_strvp_enumerate_next(const M_hash_strvp_t *h, M_hash_strvp_enum_t *hashenum, const char **key, void **value);
M_API void M_hash_strvp_enumerate_free(M_hash_strvp_enum_t *hashenum);
M_API void M_hash_strvp_merge(M_hash_strvp_t **dest, M_hash_strvp_t *src);

/* ---- M_hash_u64vp ---- */

M_API M_hash_u64vp_t *M_hash_u64vp_create(size_t size, uint8_t fillpct, uint32_t flags, M_hash_vp_free_func val_free) M_MALLOC;
M_API void M_hash_u64vp_destroy(M_hash_u64vp_t *h, bool destroy_vals);
M_API bool M_hash_u64vp_insert(M_hash_u64vp_t *h, uint64_t key, void *value);
M_API bool M_hash_u64vp_remove(M_hash_u64vp_t *h, uint64_t key, bool destroy_val);
M_API bool M_hash_u64vp_get(const M_hash_u64vp_t *h, uint64_t key, void **value);
M_API void *M_hash_u64vp_get_direct(const M_hash_u64vp_t *h, uint64_t key);
M_API bool M_hash_u64vp_is_multi(const M_hash_u64vp_t *h);
M_API bool M_hash_u64vp_multi_len(const M_hash_u64vp_t *h, uint64_t key, size_t *len);
M_API bool M_hash_u64vp_multi_get(const M_hash_u64vp_t *h, uint64_t key, size_t idx, void **value);
M_API void *M_hash_u64vp_multi_get_direct(const M_hash_u64vp_t *h, uint64_t key, size_t idx);
M_API bool M_hash_u64vp_multi_remove(M_hash_u64vp_t *h, uint64_t key, size_t idx, bool destroy_val);
M_API uint32_t M_hash_u64vp_size(const M_hash_u64vp_t *h);
M_API size_t M_hash_u64vp_num_collisions(const M_hash_u64vp_t *h);
M_API size_t M_hash_u64vp_num_expansions(const M_hash_u64vp_t *h);
M_API size_t M_hash_u64vp_num_keys(const M_hash_u64vp_t *h);
M_API size_t M_hash_u64vp_enumerate(const M_hash_u64vp_t *h, M_hash_u64vp_enum_t **hashenum);
M_API bool M_hash_u64vp_enumerate_next(const M_hash_u64vp_t *h, M_hash_u64vp_enum_t *hashenum, uint64_t *key, void **value);
M_API void M_hash_u64vp_enumerate_free(M_hash_u64vp_enum_t *hashenum);
M_API void M_hash_u64vp_merge(M_hash_u64vp_t **dest, M_hash_u64vp_t *src);

/* ---- M_hash_strbin ---- */

M_API M_hash_strbin_t *M_hash_strbin_create(size_t size, uint8_t fillpct, uint32_t flags) M_MALLOC;
M_API void M_hash_strbin_destroy(M_hash_strbin_t *h);
M_API bool M_hash_strbin_insert(M_hash_strbin_t *h, const char *key, const uint8_t *value, size_t value_len);
M_API bool M_hash_strbin_remove(M_hash_strbin_t *h, const char *key);
M_API bool M_hash_strbin_get(const M_hash_strbin_t *h, const char *key, const uint8_t **value, size_t *value_len);
M_API const uint8_t *M_hash_strbin_get_direct(const M_hash_strbin_t *h, const char *key, size_t *value_len);
M_API bool M_hash_strbin_is_multi(const M_hash_strbin_t *h);
M_API bool M_hash_strbin_multi_len(const M_hash_strbin_t *h, const char *key, size_t *len);
M_API bool M_hash_strbin_multi_get(const M_hash_strbin_t *h, const char *key, size_t idx, const uint8_t **value, size_t *value_len);
M_API const uint8_t *M_hash_strbin_multi_get_direct(const M_hash_strbin_t *h, const char *key, size_t idx, size_t *value_len);
M_API bool M_hash_strbin_multi_remove(M_hash_strbin_t *h, const char *key, size_t idx);
M_API uint32_t M_hash_strbin_size(const M_hash_strbin_t *h);
M_API size_t M_hash_strbin_num_collisions(const M_hash_strbin_t *h);
M_API size_t M_hash_strbin_num_expansions(const M_hash_strbin_t *h);
M_API size_t M_hash_strbin_num_keys(const M_hash_strbin_t *h);
M_API size_t M_hash_strbin_enumerate(const M_hash_strbin_t *h, M_hash_strbin_enum_t **hashenum);
M_API bool M_hash_strbin_enumerate_next(const M_hash_strbin_t *h, M_hash_strbin_enum_t *hashenum, const char **key, const uint8_t **value, size_t *value_len);
M_API void M_hash_strbin_enumerate_free(M_hash_strbin_enum_t *hashenum);
M_API void M_hash_strbin_merge(M_hash_strbin_t **dest, M_hash_strbin_t *src);
M_API M_hash_strbin_t *M_hash_strbin_duplicate(const M_hash_strbin_t *h) M_MALLOC;

/* ---- M_hash_stridx ---- */

M_API M_hash_stridx_t *M_hash_stridx_create(size_t size, uint8_t fillpct, uint32_t flags) M_MALLOC;
M_API void M_hash_stridx_destroy(M_hash_stridx_t *h);
M_API bool M_hash_stridx_insert(M_hash_stridx_t *h, const char *key, size_t idx);
M_API bool M_hash_stridx_remove(M_hash_stridx_t *h, const char *key);
M_API bool M_hash_stridx_get(const M_hash_stridx_t *h, const char *key, size_t *idx);
M_API size_t M_hash_stridx_get_direct(const M_hash_stridx_t *h, const char *key);
M_API bool M_hash_stridx_is_multi(const M_hash_stridx_t *h);
M_API bool M_hash_stridx_multi_len(const M_hash_stridx_t *h, const char *key, size_t *len);
M_API bool M_hash_stridx_multi_get(const M_hash_stridx_t *h, const char *key, size_t idx, size_t *value);
M_API size_t M_hash_stridx_multi_get_direct(const M_hash_stridx_t *h, const char *key, size_t idx);
M_API bool M_hash_stridx_multi_remove(M_hash_stridx_t *h, const char *key, size_t idx);
M_API uint32_t M_hash_stridx_size(const M_hash_stridx_t *h);
M_API size_t M_hash_stridx_num_collisions(const M_hash_stridx_t *h);
M_API size_t M_hash_stridx_num_expansions(const M_hash_stridx_t *h);
M_API size_t M_hash_stridx_num_keys(const M_hash_stridx_t *h);
M_API size_t M_hash_stridx_enumerate(const M_hash_stridx_t *h, M_hash_stridx_enum_t **hashenum);
M_API bool M_hash_stridx_enumerate_next(const M_hash_stridx_t *h, M_hash_stridx_enum_t *hashenum, const char **key, size_t *value);
M_API void M_hash_stridx_enumerate_free(M_hash_stridx_enum_t *hashenum);
M_API void M_hash_stridx_merge(M_hash_stridx_t **dest, M_hash_stridx_t *src);
M_API M_hash_stridx_t *M_hash_stridx_duplicate(const M_hash_stridx_t *h) M_MALLOC;

/* ---- M_hash_stru64 ---- */

M_API M_hash_stru64_t *M_hash_stru64_create(size_t size, uint8_t fillpct, uint32_t flags) M_MALLOC;
M_API void M_hash_stru64_destroy(M_hash_stru64_t *h);
M_API bool M_hash_stru64_insert(M_hash_stru64_t *h, const char *key, uint64_t value);
M_API bool M_hash_stru64_remove(M_hash_stru64_t *h, const char *key);
M_API bool M_hash_stru64_get(const M_hash_stru64_t *h, const char *key, uint64_t *value);
M_API uint64_t M_hash_stru64_get_direct(const M_hash_stru64_t *h, const char *key);
M_API bool M_hash_stru64_is_multi(const M_hash_stru64_t *h);
M_API bool M_hash_stru64_multi_len(const M_hash_stru64_t *h, const char *key, size_t *len);
M_API bool M_hash_stru64_multi_get(const M_hash_stru64_t *h, const char *key, size_t idx, uint64_t *value);
M_API uint64_t M_hash_stru64_multi_get_direct(const M_hash_stru64_t *h, const char *key, size_t idx);
M_API bool M_hash_stru64_multi_remove(M_hash_stru64_t *h, const char *key, size_t idx);
M_API uint32_t M_hash_stru64_size(const M_hash_stru64_t *h);
M_API size_t M_hash_stru64_num_collisions(const M_hash_stru64_t *h);
M_API size_t M_hash_stru64_num_expansions(const M_hash_stru64_t *h);
M_API size_t M_hash_stru64_num_keys(const M_hash_stru64_t *h);
M_API size_t M_hash_stru64_enumerate(const M_hash_stru64_t *h, M_hash_stru64_enum_t **hashenum);
M_API bool M_hash_stru64_enumerate_next(const M_hash_stru64_t *h, M_hash_stru64_enum_t *hashenum, const char **key, uint64_t *value);
M_API void M_hash_stru64_enumerate_free(M_hash_stru64_enum_t *hashenum);
M_API void M_hash_stru64_merge(M_hash_stru64_t **dest, M_hash_stru64_t *src);
M_API M_hash_stru64_t *M_hash_stru64_duplicate(const M_hash_stru64_t *h) M_MALLOC;

/* ---- M_hash_u64str ---- */

M_API M_hash_u64str_t *M_hash_u64str_create(size_t size, uint8_t fillpct, uint32_t flags) M_MALLOC;
M_API void M_hash_u64str_destroy(M_hash_u64str_t *h);
M_API bool M_hash_u64str_insert(M_hash_u64str_t *h, uint64_t key, const char *value);
M_API bool M_hash_u64str_remove(M_hash_u64str_t *h, uint64_t key);
M_API bool M_hash_u64str_get(const M_hash_u64str_t *h, uint64_t key, const char **value);
M_API const char *M_hash_u64str_get_direct(const M_hash_u64str_t *h, uint64_t key);
M_API bool M_hash_u64str_is_multi(const M_hash_u64str_t *h);
M_API bool M_hash_u64str_multi_len(const M_hash_u64str_t *h, uint64_t key, size_t *len);
M_API bool M_hash_u64str_multi_get(const M_hash_u64str_t *h, uint64_t key, size_t idx, const char **value);
M_API const char *M_hash_u64str_multi_get_direct(const M_hash_u64str_t *h, uint64_t key, size_t idx);
M_API bool M_hash_u64str_multi_remove(M_hash_u64str_t *h, uint64_t key, size_t idx);
M_API uint32_t M_hash_u64str_size(const M_hash_u64str_t *h);
M_API size_t M_hash_u64str_num_collisions(const M_hash_u64str_t *h);
M_API size_t M_hash_u64str_num_expansions(const M_hash_u64str_t *h);
M_API size_t M_hash_u64str_num_keys(const M_hash_u64str_t *h);
M_API size_t M_hash_u64str_enumerate(const M_hash_u64str_t *h, M_hash_u64str_enum_t **hashenum);
M_API bool M_hash_u64str_enumerate_next(const M_hash_u64str_t *h, M_hash_u64str_enum_t *hashenum, uint64_t *key, const char **value);
M_API void M_hash_u64str_enumerate_free(M_hash_u64str_enum_t *hashenum);
M_API void M_hash_u64str_merge(M_hash_u64str_t **dest, M_hash_u64str_t *src);
M_API M_hash_u64str_t *M_hash_u64str_duplicate(const M_hash_u64str_t *h) M_MALLOC;

/* ---- M_hash_u64u64 ---- */

M_API M_hash_u64u64_t *M_hash_u64u64_create(size_t size, uint8_t fillpct, uint32_t flags) M_MALLOC;
M_API void M_hash_u64u64_destroy(M_hash_u64u64_t *h);
M_API bool M_hash_u64u64_insert(M_hash_u64u64_t *h, uint64_t key, uint64_t value);
M_API bool M_hash_u64u64_remove(M_hash_u64u64_t *h, uint64_t key);
M_API bool M_hash_u64u64_get(const M_hash_u64u64_t *h, uint64_t key, uint64_t *value);
M_API uint64_t M_hash_u64u64_get_direct(const M_hash_u64u64_t *h, uint64_t key);
M_API bool M_hash_u64u64_is_multi(const M_hash_u64u64_t *h);
M_API bool M_hash_u64u64_multi_len(const M_hash_u64u64_t *h, uint64_t key, size_t *len);
M_API bool M_hash_u64u64_multi_get(const M_hash_u64u64_t *h, uint64_t key, size_t idx, uint64_t *value);
M_API uint64_t M_hash_u64u64_multi_get_direct(const M_hash_u64u64_t *h, uint64_t key, size_t idx);
M_API bool M_hash_u64u64_multi_remove(M_hash_u64u64_t *h, uint64_t key, size_t idx);
M_API uint32_t M_hash_u64u64_size(const M_hash_u64u64_t *h);
M_API size_t M_hash_u64u64_num_collisions(const M_hash_u64u64_t *h);
M_API size_t M_hash_u64u64_num_expansions(const M_hash_u64u64_t *h);
M_API size_t M_hash_u64u64_num_keys(const M_hash_u64u64_t *h);
M_API size_t M_hash_u64u64_enumerate(const M_hash_u64u64_t *h, M_hash_u64u64_enum_t **hashenum);
M_API bool M_hash_u64u64_enumerate_next(const M_hash_u64u64_t *h, M_hash_u64u64_enum_t *hashenum, uint64_t *key, uint64_t *value);
M_API void M_hash_u64u64_enumerate_free(M_hash_u64u64_enum_t *hashenum);
M_API void M_hash_u64u64_merge(M_hash_u64u64_t **dest, M_hash_u64u64_t *src);
M_API M_hash_u64u64_t *M_hash_u64u64_duplicate(const M_hash_u64u64_t *h) M_MALLOC;

M_END_IMPORTS

#endif
