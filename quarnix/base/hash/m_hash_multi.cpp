// Typed multi-map: one typed value per integer or string key.
//
// Four typed maps: integer key -> value object, integer key -> free callback
// of a pointer value, and the same two for string keys. A value object is one
// zero-filled allocation: type (32-bit), data length (64-bit, at byte 8), data
// (from byte 16).
#include <quarnix/base/m_hash_multi.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/internal/m_cxx.hpp"

#include <cstddef>

// Keeps one typed value per key, with integer and string keys in separate spaces, both backed by a
// value map and a map of free callbacks. The exported functions pick a key space and call shared
// templates that wrap the value in a heap object and store its address. A lookup fetches that
// object and passes it to a getter, which checks the type before handing out data. Storing under a
// held key releases the old value, and teardown frees the objects before the maps. String and
// binary getters return pointers into the object, valid only until that key is replaced or
// removed.
struct M_hash_multi_object {
    uint32_t type;
    // Fills the gap before the 64-bit length, and stays zero because build_object allocates
    // zero-filled memory.
    uint32_t reserved;
    uint64_t len;
    // data follows
};
static_assert(sizeof(M_hash_multi_object) == 16, "value object header is 16 bytes");

// The maps work in pairs: a callback entry exists only for a key whose current value is a pointer
// inserted with a callback. Inserting and removing touch both maps of a pair, so a callback never
// outlives the value it belongs to.
struct M_hash_multi {
    M_hash_u64vp_t *u64_vals;
    M_hash_u64vp_t *u64_free;
    M_hash_strvp_t *str_vals;
    M_hash_strvp_t *str_free;
};

namespace {

// The data starts right behind the header, so the result points into the object's own allocation
// and is gone once the object is freed.
uint8_t *obj_data(M_hash_multi_object *o) { return reinterpret_cast<uint8_t *>(o) + sizeof(*o); }
const uint8_t *obj_data(const M_hash_multi_object *o) { return reinterpret_cast<const uint8_t *>(o) + sizeof(*o); }

// data may be NULL only when len is 0.
M_hash_multi_object *build_object(M_hash_multi_val_type_t type, const void *data, size_t len)
{
    // Header and data share one block, so a single M_free releases both. A 64-bit integer, for
    // example, takes 16 + 8 = 24 bytes.
    auto *o = static_cast<M_hash_multi_object *>(M_malloc_zero(sizeof(M_hash_multi_object) + len));
    o->type = static_cast<uint32_t>(type);
    o->len  = len;
    // An empty value may come with a NULL data pointer, which must not reach the copy.
    if (len != 0)
        M_mem_copy(obj_data(o), data, len);
    return o;
}

// The pointer maps hold void *, so callbacks are converted on the way in and back by vp_to_cb on
// the way out.
void *cb_to_vp(M_hash_multi_free_func f) { return reinterpret_cast<void *>(f); }
M_hash_multi_free_func vp_to_cb(void *p) { return reinterpret_cast<M_hash_multi_free_func>(p); }

// The key-space specific half: integer or string keys over the two maps.
struct u64_space {
    using key_t = uint64_t;
    // The whole integer range is usable as a key, 0 included.
    static bool valid(key_t) { return true; }
    static M_hash_multi_object *get(const M_hash_multi *h, key_t k)
    {
        return static_cast<M_hash_multi_object *>(M_hash_u64vp_get_direct(h->u64_vals, k));
    }
    static M_hash_multi_free_func get_cb(const M_hash_multi *h, key_t k)
    {
        return vp_to_cb(M_hash_u64vp_get_direct(h->u64_free, k));
    }
    static void put(M_hash_multi *h, key_t k, M_hash_multi_object *o) { M_hash_u64vp_insert(h->u64_vals, k, o); }
    static void put_cb(M_hash_multi *h, key_t k, M_hash_multi_free_func f)
    {
        M_hash_u64vp_insert(h->u64_free, k, cb_to_vp(f));
    }
    // Removes the entries from both maps without releasing the object; remove_key has already done
    // that. Clearing the callback too keeps it from being applied to a later value under the same
    // key.
    static void drop(M_hash_multi *h, key_t k)
    {
        M_hash_u64vp_remove(h->u64_vals, k, false);
        M_hash_u64vp_remove(h->u64_free, k, false);
    }
};

// Same interface as u64_space, so the templates below work for both key kinds and are chosen at
// compile time.
struct str_space {
    using key_t = const char *;
    // NULL and "" are refused as keys, which makes inserts under them return false.
    static bool valid(key_t k) { return k != nullptr && *k != '\0'; }
    static M_hash_multi_object *get(const M_hash_multi *h, key_t k)
    {
        return static_cast<M_hash_multi_object *>(M_hash_strvp_get_direct(h->str_vals, k));
    }
    static M_hash_multi_free_func get_cb(const M_hash_multi *h, key_t k)
    {
        return vp_to_cb(M_hash_strvp_get_direct(h->str_free, k));
    }
    static void put(M_hash_multi *h, key_t k, M_hash_multi_object *o) { M_hash_strvp_insert(h->str_vals, k, o); }
    static void put_cb(M_hash_multi *h, key_t k, M_hash_multi_free_func f)
    {
        M_hash_strvp_insert(h->str_free, k, cb_to_vp(f));
    }
    static void drop(M_hash_multi *h, key_t k)
    {
        M_hash_strvp_remove(h->str_vals, k, false);
        M_hash_strvp_remove(h->str_free, k, false);
    }
};

// Frees the object in either case; free_val only decides whether a pointer value is also passed to
// its callback. With false the pointed-to memory stays the caller's to release. Returns false when
// the key holds nothing.
template <typename S>
bool remove_key(M_hash_multi *h, typename S::key_t k, bool free_val)
{
    if (h == nullptr)
        return false;
    M_hash_multi_object *o = S::get(h, k);
    if (o == nullptr)
        return false;
    // The callback has to be looked up before S::drop, which deletes its entry.
    M_hash_multi_destroy_object(o, free_val ? S::get_cb(h, k) : nullptr);
    S::drop(h, k);
    return true;
}

// Replaces whatever the key held. The object is built before the old value
// is touched, so a refused insert leaves the map as it was.
template <typename S>
bool insert_obj(M_hash_multi *h, typename S::key_t k, M_hash_multi_val_type_t type, const void *data, size_t len,
                M_hash_multi_free_func f = nullptr)
{
    if (h == nullptr || !S::valid(k) || (data == nullptr && len != 0))
        return false;
    // Copying the new data first also lets it come from the value being replaced, such as a string
    // obtained from this map under the same key.
    M_hash_multi_object *o = build_object(type, data, len);
    // A missing key is fine here, so the result is ignored. Passing true means a replaced pointer
    // value goes through its callback.
    remove_key<S>(h, k, true);
    S::put(h, k, o);
    // Without a callback no entry is made, and a later get_cb yields NULL, which leaves the
    // pointer alone on release.
    if (f != nullptr)
        S::put_cb(h, k, f);
    return true;
}

template <typename S>
bool insert_bool(M_hash_multi *h, typename S::key_t k, bool v)
{
    // Booleans are stored as a 32-bit 0 or 1, the width M_hash_multi_get_object_bool reads back.
    int32_t i = v ? 1 : 0;
    return insert_obj<S>(h, k, M_HASH_MULTI_TYPE_BOOL, &i, sizeof(i));
}

template <typename S>
bool insert_int(M_hash_multi *h, typename S::key_t k, int64_t v)
{
    return insert_obj<S>(h, k, M_HASH_MULTI_TYPE_INT, &v, sizeof(v));
}

template <typename S>
bool insert_str(M_hash_multi *h, typename S::key_t k, const char *v)
{
    // A NULL string is stored as "" and reads back as an empty string, not as a missing value.
    if (v == nullptr)
        v = "";
    // The terminating NUL is stored as well, so "abc" takes 4 bytes and the getter can return the
    // stored bytes directly as a C string.
    return insert_obj<S>(h, k, M_HASH_MULTI_TYPE_STR, v, M_str_len(v) + 1);
}

// The object's data is the pointer itself, hence &v and sizeof(v); what it points to is not
// copied. NULL is refused before insert_obj runs, so the key keeps its earlier value.
template <typename S>
bool insert_vp(M_hash_multi *h, typename S::key_t k, void *v, M_hash_multi_free_func f)
{
    if (v == nullptr)
        return false;
    return insert_obj<S>(h, k, M_HASH_MULTI_TYPE_VP, &v, sizeof(v), f);
}

template <typename S>
M_hash_multi_val_type_t type_of(const M_hash_multi *h, typename S::key_t k)
{
    if (h == nullptr)
        return M_HASH_MULTI_TYPE_UNKNOWN;
    const M_hash_multi_object *o = S::get(h, k);
    return o == nullptr ? M_HASH_MULTI_TYPE_UNKNOWN : static_cast<M_hash_multi_val_type_t>(o->type);
}

// A NULL map gives a NULL object, which the getters treat like a missing key and answer with
// false.
template <typename S>
const M_hash_multi_object *lookup(const M_hash_multi *h, typename S::key_t k)
{
    return h == nullptr ? nullptr : S::get(h, k);
}

// Unsigned values share the integer type and are stored by bit pattern. UINT64_MAX is held as -1:
// this cast turns it back into UINT64_MAX, while the signed getter reports -1. *val is written
// only on success.
bool get_uint_obj(const M_hash_multi_object *o, uint64_t *val)
{
    int64_t i = 0;
    if (!M_hash_multi_get_object_int(o, &i))
        return false;
    if (val != nullptr)
        *val = static_cast<uint64_t>(i);
    return true;
}

// Releases the objects but leaves their addresses in u64_vals, so it is only fit for use just
// before the maps are destroyed. The callback map must still be intact, as it is consulted for
// each key.
void destroy_all_u64(M_hash_multi *h)
{
    M_hash_u64vp_enum_t *e = nullptr;
    if (M_hash_u64vp_enumerate(h->u64_vals, &e) == 0)
        return;
    uint64_t k = 0;
    void    *v = nullptr;
    while (M_hash_u64vp_enumerate_next(h->u64_vals, e, &k, &v))
        M_hash_multi_destroy_object(static_cast<M_hash_multi_object *>(v), u64_space::get_cb(h, k));
    M_hash_u64vp_enumerate_free(e);
}

// The string-key counterpart of destroy_all_u64, with the same conditions.
void destroy_all_str(M_hash_multi *h)
{
    M_hash_strvp_enum_t *e = nullptr;
    if (M_hash_strvp_enumerate(h->str_vals, &e) == 0)
        return;
    const char *k = nullptr;
    void       *v = nullptr;
    while (M_hash_strvp_enumerate_next(h->str_vals, e, &k, &v))
        M_hash_multi_destroy_object(static_cast<M_hash_multi_object *>(v), str_space::get_cb(h, k));
    M_hash_strvp_enumerate_free(e);
}

} // namespace

extern "C" {

/* ---- value objects ---- */

M_hash_multi_object_t *M_hash_multi_create_object(M_hash_multi_val_type_t type, const void *data, size_t len)
{
    // Stricter than inserting: NULL is refused here even when len is 0. The caller releases the
    // result with M_hash_multi_destroy_object.
    if (data == nullptr)
        return nullptr;
    return build_object(type, data, len);
}

void M_hash_multi_destroy_object(M_hash_multi_object_t *obj, M_hash_multi_free_func val_free)
{
    if (obj == nullptr)
        return;
    // The callback runs only for a pointer object whose data is exactly one pointer long, since an
    // object from M_hash_multi_create_object can carry another length. With no callback, just the
    // object is freed.
    if (obj->type == M_HASH_MULTI_TYPE_VP && val_free != nullptr && obj->len == sizeof(void *)) {
        void *p = nullptr;
        M_mem_copy(&p, obj_data(obj), sizeof(p));
        val_free(p);
    }
    M_free(obj);
}

bool M_hash_multi_get_object_bool(const M_hash_multi_object_t *obj, bool *val)
{
    if (obj == nullptr || obj->type != M_HASH_MULTI_TYPE_BOOL)
        return false;
    int32_t i = 0;
    M_mem_copy(&i, obj_data(obj), sizeof(i));
    // A NULL val is allowed and turns the call into a plain type check; the integer, string and
    // pointer getters work the same way.
    if (val != nullptr)
        *val = i != 0;
    return true;
}

bool M_hash_multi_get_object_int(const M_hash_multi_object_t *obj, int64_t *val)
{
    if (obj == nullptr || obj->type != M_HASH_MULTI_TYPE_INT)
        return false;
    if (val != nullptr)
        M_mem_copy(val, obj_data(obj), sizeof(*val));
    return true;
}

bool M_hash_multi_get_object_str(const M_hash_multi_object_t *obj, const char **val)
{
    if (obj == nullptr || obj->type != M_HASH_MULTI_TYPE_STR)
        return false;
    // Hands out the stored bytes themselves, so the caller must neither free the string nor use it
    // after the object is gone.
    if (val != nullptr)
        *val = reinterpret_cast<const char *>(obj_data(obj));
    return true;
}

bool M_hash_multi_get_object_bin(const M_hash_multi_object_t *obj, const uint8_t **val, size_t *len)
{
    // The length is required, unlike val: without it the data could not be used, so *val is
    // cleared and the call fails. On a type mismatch, further down, both outputs are left
    // untouched.
    if (len == nullptr) {
        if (val != nullptr)
            *val = nullptr;
        return false;
    }
    if (obj == nullptr || obj->type != M_HASH_MULTI_TYPE_BIN)
        return false;
    *len = static_cast<size_t>(obj->len);
    // An empty value succeeds with length 0 and a NULL pointer, so callers should judge by the
    // return value rather than the pointer.
    if (val != nullptr)
        *val = obj->len == 0 ? nullptr : obj_data(obj);
    return true;
}

bool M_hash_multi_get_object_vp(const M_hash_multi_object_t *obj, void **val)
{
    if (obj == nullptr || obj->type != M_HASH_MULTI_TYPE_VP)
        return false;
    if (val != nullptr)
        M_mem_copy(val, obj_data(obj), sizeof(*val));
    return true;
}

/* ---- the map ---- */

M_hash_multi_t *M_hash_multi_create(uint32_t flags)
{
    // Both string maps get the same case setting. If they differed, a key found in str_vals under
    // another spelling could miss its callback in str_free.
    const uint32_t sflags = (flags & M_HASH_MULTI_CASECMP) ? M_HASH_STR_CASECMP : M_HASH_STR_NONE;
    auto          *h      = static_cast<M_hash_multi *>(M_malloc_zero(sizeof(M_hash_multi)));
    h->u64_vals           = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, nullptr);
    h->u64_free           = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, nullptr);
    h->str_vals           = M_hash_strvp_create(16, 75, sflags, nullptr);
    h->str_free           = M_hash_strvp_create(16, 75, sflags, nullptr);
    return h;
}

void M_hash_multi_destroy(M_hash_multi_t *h)
{
    if (h == nullptr)
        return;
    // The values go first because releasing them needs both the value maps and the callback maps.
    // The maps are then destroyed with false, as the objects they point to are already freed.
    destroy_all_u64(h);
    destroy_all_str(h);
    M_hash_u64vp_destroy(h->u64_vals, false);
    M_hash_u64vp_destroy(h->u64_free, false);
    M_hash_strvp_destroy(h->str_vals, false);
    M_hash_strvp_destroy(h->str_free, false);
    M_free(h);
}

/* ---- integer keys ---- */

bool M_hash_multi_u64_insert_bool(M_hash_multi_t *h, uint64_t key, bool val)
{
    return insert_bool<u64_space>(h, key, val);
}
bool M_hash_multi_u64_insert_int(M_hash_multi_t *h, uint64_t key, int64_t val)
{
    return insert_int<u64_space>(h, key, val);
}
bool M_hash_multi_u64_insert_uint(M_hash_multi_t *h, uint64_t key, uint64_t val)
{
    // The cast keeps all 64 bits, and the key then reports the integer type; no separate unsigned
    // type is recorded.
    return insert_int<u64_space>(h, key, static_cast<int64_t>(val));
}
bool M_hash_multi_u64_insert_str(M_hash_multi_t *h, uint64_t key, const char *val)
{
    return insert_str<u64_space>(h, key, val);
}
bool M_hash_multi_u64_insert_bin(M_hash_multi_t *h, uint64_t key, const uint8_t *val, size_t len)
{
    // Goes straight to insert_obj, so NULL with length 0 stores an empty value, while NULL with
    // another length is refused.
    return insert_obj<u64_space>(h, key, M_HASH_MULTI_TYPE_BIN, val, len);
}
bool M_hash_multi_u64_insert_vp(M_hash_multi_t *h, uint64_t key, void *val, M_hash_multi_free_func val_free)
{
    return insert_vp<u64_space>(h, key, val, val_free);
}
bool M_hash_multi_u64_remove(M_hash_multi_t *h, uint64_t key, bool free_val)
{
    return remove_key<u64_space>(h, key, free_val);
}
bool M_hash_multi_u64_get_bool(const M_hash_multi_t *h, uint64_t key, bool *val)
{
    return M_hash_multi_get_object_bool(lookup<u64_space>(h, key), val);
}
bool M_hash_multi_u64_get_int(const M_hash_multi_t *h, uint64_t key, int64_t *val)
{
    return M_hash_multi_get_object_int(lookup<u64_space>(h, key), val);
}
bool M_hash_multi_u64_get_uint(const M_hash_multi_t *h, uint64_t key, uint64_t *val)
{
    return get_uint_obj(lookup<u64_space>(h, key), val);
}
bool M_hash_multi_u64_get_str(const M_hash_multi_t *h, uint64_t key, const char **val)
{
    return M_hash_multi_get_object_str(lookup<u64_space>(h, key), val);
}
bool M_hash_multi_u64_get_bin(const M_hash_multi_t *h, uint64_t key, const uint8_t **val, size_t *len)
{
    return M_hash_multi_get_object_bin(lookup<u64_space>(h, key), val, len);
}
bool M_hash_multi_u64_get_vp(const M_hash_multi_t *h, uint64_t key, void **val)
{
    return M_hash_multi_get_object_vp(lookup<u64_space>(h, key), val);
}
M_hash_multi_val_type_t M_hash_multi_u64_type(const M_hash_multi_t *h, uint64_t key)
{
    return type_of<u64_space>(h, key);
}

/* ---- string keys ---- */

bool M_hash_multi_str_insert_bool(M_hash_multi_t *h, const char *key, bool val)
{
    return insert_bool<str_space>(h, key, val);
}
bool M_hash_multi_str_insert_int(M_hash_multi_t *h, const char *key, int64_t val)
{
    return insert_int<str_space>(h, key, val);
}
bool M_hash_multi_str_insert_uint(M_hash_multi_t *h, const char *key, uint64_t val)
{
    // Stored as a signed integer with the same bits, so the value can be read through either
    // integer getter.
    return insert_int<str_space>(h, key, static_cast<int64_t>(val));
}
bool M_hash_multi_str_insert_str(M_hash_multi_t *h, const char *key, const char *val)
{
    return insert_str<str_space>(h, key, val);
}
bool M_hash_multi_str_insert_bin(M_hash_multi_t *h, const char *key, const uint8_t *val, size_t len)
{
    return insert_obj<str_space>(h, key, M_HASH_MULTI_TYPE_BIN, val, len);
}
bool M_hash_multi_str_insert_vp(M_hash_multi_t *h, const char *key, void *val, M_hash_multi_free_func val_free)
{
    return insert_vp<str_space>(h, key, val, val_free);
}
// With free_val false, fetch a pointer value before removing it if it is still needed, because the
// map's copy of the pointer is lost.
bool M_hash_multi_str_remove(M_hash_multi_t *h, const char *key, bool free_val)
{
    return remove_key<str_space>(h, key, free_val);
}
bool M_hash_multi_str_get_bool(const M_hash_multi_t *h, const char *key, bool *val)
{
    return M_hash_multi_get_object_bool(lookup<str_space>(h, key), val);
}
bool M_hash_multi_str_get_int(const M_hash_multi_t *h, const char *key, int64_t *val)
{
    return M_hash_multi_get_object_int(lookup<str_space>(h, key), val);
}
bool M_hash_multi_str_get_uint(const M_hash_multi_t *h, const char *key, uint64_t *val)
{
    return get_uint_obj(lookup<str_space>(h, key), val);
}
bool M_hash_multi_str_get_str(const M_hash_multi_t *h, const char *key, const char **val)
{
    return M_hash_multi_get_object_str(lookup<str_space>(h, key), val);
}
bool M_hash_multi_str_get_bin(const M_hash_multi_t *h, const char *key, const uint8_t **val, size_t *len)
{
    return M_hash_multi_get_object_bin(lookup<str_space>(h, key), val, len);
}
bool M_hash_multi_str_get_vp(const M_hash_multi_t *h, const char *key, void **val)
{
    return M_hash_multi_get_object_vp(lookup<str_space>(h, key), val);
}
// Returns M_HASH_MULTI_TYPE_UNKNOWN for a NULL map as well as for a missing key.
M_hash_multi_val_type_t M_hash_multi_str_type(const M_hash_multi_t *h, const char *key)
{
    return type_of<str_space>(h, key);
}

} // extern "C"
