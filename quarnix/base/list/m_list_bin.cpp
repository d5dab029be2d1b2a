// List of byte blocks over M_list: each value is held as a length-prefixed
// block (M_bin_wrap). Lookups wrap the caller's bytes in a temporary block.
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include <cstring>

namespace {

// The handle is the M_list pointer under another type, with no wrapper object of its own. A NULL
// handle stays NULL, so functions that need no temporary block can leave the check to M_list.
inline M_list *L(M_list_bin *d)
{
    return reinterpret_cast<M_list *>(d);
}

inline const M_list *L(const M_list_bin *d)
{
    return reinterpret_cast<const M_list *>(d);
}

void bin_free(void *p)
{
    M_free(p);
}

// Matching is by value in either case, because the temporary block built for a lookup is never the
// same pointer as a stored one.
inline uint32_t match(uint32_t type)
{
    return (type & M_LIST_BIN_MATCH_ALL) ? M_LIST_MATCH_ALL : M_LIST_MATCH_VAL;
}

// Temporary wrapped copy of the caller's bytes, freed at scope end.
class wrapped {
public:
    wrapped(const unsigned char *val, size_t len) : p_(M_bin_wrap(val, len)) {}
    // A copy would hold the same p_ and free it twice.
    wrapped(const wrapped &)            = delete;
    wrapped &operator=(const wrapped &) = delete;
    ~wrapped() { M_free(p_); }
    // Valid only during the life of this object. That is enough for inserts, because the list
    // stores its own duplicate made by the insert callback.
    const void *get() const { return p_; }

private:
    unsigned char *p_;
};

// A NULL block, as M_list_at returns for a bad index, gives NULL and length 0. len may be NULL in
// that case.
const unsigned char *unwrap(const void *w, size_t *len)
{
    if (w == NULL) {
        if (len)
            *len = 0;
        return NULL;
    }
    return M_bin_unwrap(static_cast<const unsigned char *>(w), len);
}

unsigned char *take(void *w, size_t *len)
{
    if (w == NULL) {
        if (len)
            *len = 0;
        return NULL;
    }
    // The payload is duplicated before the block is freed, so the caller gets plain bytes without
    // the prefix and owns them.
    unsigned char *out = M_bin_unwrapdup(static_cast<const unsigned char *>(w), len);
    M_free(w);
    return out;
}

} // namespace

extern "C" {

M_list_bin *M_list_bin_create(uint32_t flags)
{
    // The same duplicating callback serves inserts and list copies, so two lists do not share
    // blocks. The comparator is what lets M_LIST_SET_VAL be accepted.
    struct M_list_callbacks cb = {M_sort_compar_binwraped, M_bin_wrapeddup_vp, M_bin_wrapeddup_vp, bin_free};
    // Flags are translated bit by bit and other bits are dropped. No sorted flag is set, so values
    // stay in insertion order and lookups scan the list.
    uint32_t                lf = 0;
    if (flags & M_LIST_BIN_STACK)
        lf |= M_LIST_STACK;
    if (flags & M_LIST_BIN_SET)
        lf |= M_LIST_SET_VAL;
    if (flags & M_LIST_BIN_NEVERSHRINK)
        lf |= M_LIST_NEVERSHRINK;
    return reinterpret_cast<M_list_bin *>(M_list_create(&cb, lf));
}

void M_list_bin_destroy(M_list_bin *d)
{
    M_list_destroy(L(d), true);
}

bool M_list_bin_insert(M_list_bin *d, const unsigned char *val, size_t len)
{
    // Returning first avoids building a temporary block for nothing. The other functions that wrap
    // their input do the same.
    if (d == NULL)
        return false;
    wrapped w(val, len);
    // False means the list is a set that already holds equal bytes. The temporary block is freed
    // on either result.
    return M_list_insert(L(d), w.get());
}

size_t M_list_bin_insert_idx(const M_list_bin *d, const unsigned char *val, size_t len)
{
    if (d == NULL)
        return 0;
    wrapped w(val, len);
    // As the list is unsorted, this comes to its length, or to 0 for a stack.
    return M_list_insert_idx(L(d), w.get());
}

bool M_list_bin_insert_at(M_list_bin *d, const unsigned char *val, size_t len, size_t idx)
{
    if (d == NULL)
        return false;
    wrapped w(val, len);
    return M_list_insert_at(L(d), w.get(), idx);
}

size_t M_list_bin_len(const M_list_bin *d)
{
    return M_list_len(L(d));
}

size_t M_list_bin_count(const M_list_bin *d, const unsigned char *val, size_t len)
{
    if (d == NULL)
        return 0;
    wrapped w(val, len);
    return M_list_count(L(d), w.get(), M_LIST_MATCH_VAL);
}

bool M_list_bin_index_of(const M_list_bin *d, const unsigned char *val, size_t len, size_t *idx)
{
    if (d == NULL)
        return false;
    wrapped w(val, len);
    return M_list_index_of(L(d), w.get(), M_LIST_MATCH_VAL, idx);
}

const unsigned char *M_list_bin_first(const M_list_bin *d, size_t *len)
{
    return unwrap(M_list_first(L(d)), len);
}

const unsigned char *M_list_bin_last(const M_list_bin *d, size_t *len)
{
    return unwrap(M_list_last(L(d)), len);
}

const unsigned char *M_list_bin_at(const M_list_bin *d, size_t idx, size_t *len)
{
    return unwrap(M_list_at(L(d), idx), len);
}

// Unlike M_list_bin_first, this removes the value and hands the caller a buffer to free with
// M_free.
unsigned char *M_list_bin_take_first(M_list_bin *d, size_t *len)
{
    return take(M_list_take_first(L(d)), len);
}

unsigned char *M_list_bin_take_last(M_list_bin *d, size_t *len)
{
    return take(M_list_take_last(L(d)), len);
}

unsigned char *M_list_bin_take_at(M_list_bin *d, size_t idx, size_t *len)
{
    return take(M_list_take_at(L(d), idx), len);
}

bool M_list_bin_remove_first(M_list_bin *d)
{
    return M_list_remove_first(L(d));
}

bool M_list_bin_remove_last(M_list_bin *d)
{
    return M_list_remove_last(L(d));
}

bool M_list_bin_remove_at(M_list_bin *d, size_t idx)
{
    return M_list_remove_at(L(d), idx);
}

size_t M_list_bin_remove_val(M_list_bin *d, const unsigned char *val, size_t len, uint32_t type)
{
    if (d == NULL)
        return 0;
    wrapped w(val, len);
    // With M_LIST_BIN_MATCH_ALL every equal block goes, otherwise just the one with the highest
    // index.
    return M_list_remove_val(L(d), w.get(), match(type));
}

bool M_list_bin_remove_range(M_list_bin *d, size_t start, size_t end)
{
    return M_list_remove_range(L(d), start, end);
}

void M_list_bin_remove_duplicates(M_list_bin *d)
{
    M_list_remove_duplicates(L(d), M_LIST_MATCH_VAL);
}

size_t M_list_bin_replace_val(M_list_bin *d, const unsigned char *old_val, size_t old_len,
                              const unsigned char *new_val, size_t new_len, uint32_t type)
{
    if (d == NULL)
        return 0;
    // Both blocks live until the call returns, since M_list_replace_val compares them with each
    // other first and then copies the new one into the list.
    wrapped ow(old_val, old_len);
    wrapped nw(new_val, new_len);
    return M_list_replace_val(L(d), ow.get(), nw.get(), match(type));
}

bool M_list_bin_replace_at(M_list_bin *d, const unsigned char *val, size_t len, size_t idx)
{
    if (d == NULL)
        return false;
    wrapped w(val, len);
    return M_list_replace_at(L(d), w.get(), idx);
}

bool M_list_bin_swap(M_list_bin *d, size_t idx1, size_t idx2)
{
    return M_list_swap(L(d), idx1, idx2);
}

M_list_bin *M_list_bin_duplicate(const M_list_bin *d)
{
    return reinterpret_cast<M_list_bin *>(M_list_duplicate(L(d)));
}

void M_list_bin_merge(M_list_bin **dest, M_list_bin *src, bool include_duplicates)
{
    // M_list_merge may write *dest, as when an empty destination takes over src, hence the cast of
    // the pointer's address. src is used up, except when it is already *dest or dest is NULL.
    M_list_merge(reinterpret_cast<M_list **>(dest), L(src), include_duplicates, M_LIST_MATCH_VAL);
}

} // extern "C"
