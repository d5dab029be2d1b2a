// M_hash_strbin: string keys, byte blocks as values.
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_hash_typed.h>

#include "quarnix/base/hash/m_hash_typed.hpp"

using namespace quarnix::hash_typed;

namespace quarnix::hash_typed {

// The header only declares the block helpers, so val_bin can be used there without the codec
// header. insert relies on getting a block it can hand over or release with M_free.
void *bin_wrap(const uint8_t *bytes, size_t len) { return M_bin_wrap(bytes, len); }

bin_out bin_unwrap(const void *blob)
{
    size_t         len   = 0;
    const uint8_t *bytes = M_bin_unwrap(static_cast<const unsigned char *>(blob), &len);
    // A zero length is reported with a null pointer whatever the codec returned, so an empty value
    // looks the same as val_bin::missing().
    return bin_out{len == 0 ? nullptr : bytes, len};
}

void *bin_wrapped_dup(const void *blob) { return M_bin_wrapeddup_vp(blob); }

} // namespace quarnix::hash_typed

namespace {

using map = typed_map<key_str, val_bin, M_hash_strbin_t, M_hash_strbin_enum_t>;

table_config configure(uint32_t flags)
{
    table_config c;
    configure_str_key(flags, k_str_map_bits, c);
    // Inserts hand over a block built for the purpose; copies duplicate it.
    c.cbs.value_duplicate_copy = bin_wrapped_dup;
    // The table owns a block once an insert succeeds. This frees the stored block itself, not the
    // bytes pointer that bin_unwrap reports.
    c.cbs.value_free           = free_vp;
    return c;
}

} // namespace

extern "C" {

M_hash_strbin_t *M_hash_strbin_create(size_t size, uint8_t fillpct, uint32_t flags)
{
    return map::create(size, fillpct, configure(flags));
}

void M_hash_strbin_destroy(M_hash_strbin_t *h) { map::destroy(h, true); }

// A null map or a null or empty key is refused before any block is built. Otherwise the bytes are
// wrapped first, so the caller keeps its own buffer either way.
bool M_hash_strbin_insert(M_hash_strbin_t *h, const char *key, const uint8_t *value, size_t value_len)
{
    return map::insert(h, key, bin_in{value, value_len});
}

bool M_hash_strbin_remove(M_hash_strbin_t *h, const char *key) { return map::remove(h, key, true); }

bool M_hash_strbin_get(const M_hash_strbin_t *h, const char *key, const uint8_t **value, size_t *value_len)
{
    // On a miss map::get resets o to nullptr and 0, so both outputs are written on every path. A
    // key stored with no bytes also gives nullptr and 0, but returns true; only the result tells
    // the two apart.
    bin_out o{nullptr, 0};
    bool    ok = map::get(h, key, &o);
    if (value != nullptr)
        *value = o.bytes;
    if (value_len != nullptr)
        *value_len = o.len;
    return ok;
}

// Drops the found flag, so nullptr means either a missing key or an empty value, with a length of
// 0 in both cases.
const uint8_t *M_hash_strbin_get_direct(const M_hash_strbin_t *h, const char *key, size_t *value_len)
{
    const uint8_t *v = nullptr;
    M_hash_strbin_get(h, key, &v, value_len);
    return v;
}

bool M_hash_strbin_is_multi(const M_hash_strbin_t *h) { return map::is_multi(h); }

bool M_hash_strbin_multi_len(const M_hash_strbin_t *h, const char *key, size_t *len)
{
    return map::multi_len(h, key, len);
}

bool M_hash_strbin_multi_get(const M_hash_strbin_t *h, const char *key, size_t idx, const uint8_t **value,
                             size_t *value_len)
{
    // Same output rule as the single get: when the table finds no value at idx, the caller
    // receives nullptr and 0 along with false.
    bin_out o{nullptr, 0};
    bool    ok = map::multi_get(h, key, idx, &o);
    if (value != nullptr)
        *value = o.bytes;
    if (value_len != nullptr)
        *value_len = o.len;
    return ok;
}

const uint8_t *M_hash_strbin_multi_get_direct(const M_hash_strbin_t *h, const char *key, size_t idx, size_t *value_len)
{
    const uint8_t *v = nullptr;
    M_hash_strbin_multi_get(h, key, idx, &v, value_len);
    return v;
}

bool M_hash_strbin_multi_remove(M_hash_strbin_t *h, const char *key, size_t idx)
{
    return map::multi_remove(h, key, idx, true);
}

uint32_t M_hash_strbin_size(const M_hash_strbin_t *h) { return map::size(h); }

size_t M_hash_strbin_num_collisions(const M_hash_strbin_t *h) { return map::num_collisions(h); }

size_t M_hash_strbin_num_expansions(const M_hash_strbin_t *h) { return map::num_expansions(h); }

size_t M_hash_strbin_num_keys(const M_hash_strbin_t *h) { return map::num_keys(h); }

// A cursor is handed out only when the count is above zero; otherwise *hashenum is set to nullptr.
// Release a returned cursor with M_hash_strbin_enumerate_free.
size_t M_hash_strbin_enumerate(const M_hash_strbin_t *h, M_hash_strbin_enum_t **hashenum)
{
    return map::enumerate(h, hashenum);
}

bool M_hash_strbin_enumerate_next(const M_hash_strbin_t *h, M_hash_strbin_enum_t *hashenum, const char **key,
                                  const uint8_t **value, size_t *value_len)
{
    bin_out o{nullptr, 0};
    // Unlike the getters, this leaves before touching any output, so after the last entry key,
    // value and value_len keep what the previous step wrote.
    if (!map::enumerate_next(h, hashenum, key, &o))
        return false;
    if (value != nullptr)
        *value = o.bytes;
    if (value_len != nullptr)
        *value_len = o.len;
    return true;
}

void M_hash_strbin_enumerate_free(M_hash_strbin_enum_t *hashenum) { map::enumerate_free(hashenum); }

void M_hash_strbin_merge(M_hash_strbin_t **dest, M_hash_strbin_t *src) { map::merge(dest, src); }

// Copies go through value_duplicate_copy, that is bin_wrapped_dup, so the two maps do not share
// blocks.
M_hash_strbin_t *M_hash_strbin_duplicate(const M_hash_strbin_t *h) { return map::duplicate(h); }

} // extern "C"
