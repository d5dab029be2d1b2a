/* Typed multi-map: a parameter bag whose values carry their own type.
 *
 * Each key - a 64-bit integer or a string; both key spaces live side by side
 * in one map, so the integer 5 and the string "5" are different keys - holds
 * one boolean, integer, string, byte block or pointer. An insert replaces
 * whatever the key held before (running the free callback of a replaced
 * pointer value). Pointer values may carry a free callback, called when the
 * value is replaced, removed with freeing, or the map destroyed.
 *
 * Getters succeed only when the key exists and holds the asked type; on
 * failure the outputs keep what the caller put there (except that a byte
 * block read without a length output clears its data output). Strings and
 * byte blocks are returned as pointers into the map. Not thread-safe. */
#ifndef QUARNIX_BASE_M_HASH_MULTI_H
#define QUARNIX_BASE_M_HASH_MULTI_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef struct M_hash_multi M_hash_multi;
typedef struct M_hash_multi M_hash_multi_t;
typedef struct M_hash_multi_object M_hash_multi_object;
typedef struct M_hash_multi_object M_hash_multi_object_t;

/* Free callback of a pointer value. */
typedef void (*M_hash_multi_free_func)(void *value);

typedef enum {
    M_HASH_MULTI_NONE    = 0,
    M_HASH_MULTI_CASECMP = 1 << 0 /* string keys compared ignoring ASCII case */
} M_hash_multi_flags_t;

/* Value types; UNKNOWN is given for a missing key. */
typedef enum {
    M_HASH_MULTI_TYPE_UNKNOWN = 0,
    M_HASH_MULTI_TYPE_BOOL    = 1,
    M_HASH_MULTI_TYPE_INT     = 2, /* signed and unsigned integers share it */
    M_HASH_MULTI_TYPE_STR     = 3,
    M_HASH_MULTI_TYPE_BIN     = 4,
    M_HASH_MULTI_TYPE_VP      = 5
} M_hash_multi_val_type_t;

M_API M_hash_multi_t *M_hash_multi_create(uint32_t flags) M_MALLOC;
M_API void M_hash_multi_destroy(M_hash_multi_t *h);

/* ---- integer keys ---- */
M_API bool M_hash_multi_u64_insert_bool(M_hash_multi_t *h, uint64_t key, bool val);
M_API bool M_hash_multi_u64_insert_int(M_hash_multi_t *h, uint64_t key, int64_t val);
M_API bool M_hash_multi_u64_insert_uint(M_hash_multi_t *h, uint64_t key, uint64_t val);
/* A NULL string is stored as an empty string. */
M_API bool M_hash_multi_u64_insert_str(M_hash_multi_t *h, uint64_t key, const char *val);
M_API bool M_hash_multi_u64_insert_bin(M_hash_multi_t *h, uint64_t key, const uint8_t *val, size_t len);
/* A NULL pointer is refused and leaves the key's previous value in place. */
M_API bool M_hash_multi_u64_insert_vp(M_hash_multi_t *h, uint64_t key, void *val, M_hash_multi_free_func val_free);
/* Removes the key; the free callback of a pointer value runs only with
 * free_val set. */
M_API bool M_hash_multi_u64_remove(M_hash_multi_t *h, uint64_t key, bool free_val);
M_API bool M_hash_multi_u64_get_bool(const M_hash_multi_t *h, uint64_t key, bool *val);
M_API bool M_hash_multi_u64_get_int(const M_hash_multi_t *h, uint64_t key, int64_t *val);
M_API bool M_hash_multi_u64_get_uint(const M_hash_multi_t *h, uint64_t key, uint64_t *val);
M_API bool M_hash_multi_u64_get_str(const M_hash_multi_t *h, uint64_t key, const char **val);
/* *val is NULL for a stored block of length 0. */
M_API bool M_hash_multi_u64_get_bin(const M_hash_multi_t *h, uint64_t key, const uint8_t **val, size_t *len);
M_API bool M_hash_multi_u64_get_vp(const M_hash_multi_t *h, uint64_t key, void **val);
M_API M_hash_multi_val_type_t M_hash_multi_u64_type(const M_hash_multi_t *h, uint64_t key);

/* ---- string keys (inserts refuse a NULL or empty key) ---- */
M_API bool M_hash_multi_str_insert_bool(M_hash_multi_t *h, const char *key, bool val);
M_API bool M_hash_multi_str_insert_int(M_hash_multi_t *h, const char *key, int64_t val);
M_API bool M_hash_multi_str_insert_uint(M_hash_multi_t *h, const char *key, uint64_t val);
M_API bool M_hash_multi_str_insert_str(M_hash_multi_t *h, const char *key, const char *val);
M_API bool M_hash_multi_str_insert_bin(M_hash_multi_t *h, const char *key, const uint8_t *val, size_t len);
M_API bool M_hash_multi_str_insert_vp(M_hash_multi_t *h, const char *key, void *val, M_hash_multi_free_func val_free);
M_API bool M_hash_multi_str_remove(M_hash_multi_t *h, const char *key, bool free_val);
M_API bool M_hash_multi_str_get_bool(const M_hash_multi_t *h, const char *key, bool *val);
M_API bool M_hash_multi_str_get_int(const M_hash_multi_t *h, const char *key, int64_t *val);
M_API bool M_hash_multi_str_get_uint(const M_hash_multi_t *h, const char *key, uint64_t *val);
M_API bool M_hash_multi_str_get_str(const M_hash_multi_t *h, const char *key, const char **val);
M_API bool M_hash_multi_str_get_bin(const M_hash_multi_t *h, const char *key, const uint8_t **val, size_t *len);
M_API bool M_hash_multi_str_get_vp(const M_hash_multi_t *h, const char *key, void **val);
M_API M_hash_multi_val_type_t M_hash_multi_str_type(const M_hash_multi_t *h, const char *key);

/* ---- value objects (the building blocks of the operations above) ----
 * An object is one allocation: type, data length, data. For TYPE_VP the data
 * is the pointer value itself. NULL data gives no object. */
M_API M_hash_multi_object_t *M_hash_multi_create_object(M_hash_multi_val_type_t type, const void *data, size_t len) M_MALLOC;
/* Calls val_free (when given) with the stored pointer of a TYPE_VP object,
 * then frees the object. NULL accepted. */
M_API void M_hash_multi_destroy_object(M_hash_multi_object_t *obj, M_hash_multi_free_func val_free);
M_API bool M_hash_multi_get_object_bool(const M_hash_multi_object_t *obj, bool *val);
M_API bool M_hash_multi_get_object_int(const M_hash_multi_object_t *obj, int64_t *val);
M_API bool M_hash_multi_get_object_str(const M_hash_multi_object_t *obj, const char **val);
M_API bool M_hash_multi_get_object_bin(const M_hash_multi_object_t *obj, const uint8_t **val, size_t *len);
M_API bool M_hash_multi_get_object_vp(const M_hash_multi_object_t *obj, void **val);

M_END_IMPORTS

#endif
