// List of 64-bit integers over M_list: each value is held in an 8-byte copy.
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include <cstring>

namespace {

// Stores 64-bit integers in the generic M_list, which holds pointers, by keeping each number in
// its own small allocation. Values go in as the address of a local variable, and the duplicate
// callback installed at creation turns that into a lasting copy. Reads go the other way: val_of
// loads the number from the stored pointer, and take_val also frees the copy once the list has let
// go of it. The handle is the M_list itself behind a cast, and the public flags are translated
// once at creation and again when the sorting changes.
inline M_list *L(M_list_u64 *d)
{
    return reinterpret_cast<M_list *>(d);
}

inline const M_list *L(const M_list_u64 *d)
{
    return reinterpret_cast<const M_list *>(d);
}

void u64_free(void *p)
{
    M_free(p);
}

// Descending only when that bit is set; otherwise ascending, also for unsorted lists, where the
// comparator still decides value matches.
M_sort_compar_t u64_compar(uint32_t flags)
{
    return (flags & M_LIST_U64_SORTDESC) ? M_sort_compar_u64_desc : M_sort_compar_u64;
}

// Any of the three bits turns sorting on, so asking for stable alone gives a sorted list.
uint32_t sort_flags(uint32_t flags)
{
    uint32_t f = 0;
    if (flags & (M_LIST_U64_SORTASC | M_LIST_U64_SORTDESC | M_LIST_U64_STABLE))
        f |= M_LIST_SORTED;
    if (flags & M_LIST_U64_STABLE)
        f |= M_LIST_STABLE;
    return f;
}

// There is no pointer matching for integers: the address passed in is that of a local variable and
// could not equal a stored one. The match-all bit is the one thing taken from type.
inline uint32_t match(uint32_t type)
{
    return (type & M_LIST_U64_MATCH_ALL) ? M_LIST_MATCH_ALL : M_LIST_MATCH_VAL;
}

// A missing element reads as 0, which cannot be told from a stored 0. Callers that need the
// difference must check the length or index first.
inline uint64_t val_of(const void *p)
{
    if (p == NULL)
        return 0;
    uint64_t v;
    // memcpy reads the bytes without assuming the alignment or type of the storage behind p.
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The number is read before its copy is freed. This suits only pointers the list has given up; for
// one still in the list use val_of.
inline uint64_t take_val(void *p)
{
    uint64_t v = val_of(p);
    M_free(p);
    return v;
}

} // namespace

extern "C" {

void *M_list_u64_duplicate_func(const void *arg)
{
    return M_hash_func_u64dup(arg);
}

M_list_u64 *M_list_u64_create(uint32_t flags)
{
    // Copying on insert is essential, as the insert wrappers pass the address of their own
    // parameter, which is gone when they return.
    struct M_list_callbacks cb = {u64_compar(flags), M_list_u64_duplicate_func, M_list_u64_duplicate_func, u64_free};
    uint32_t                lf = sort_flags(flags);
    if (flags & M_LIST_U64_STACK)
        lf |= M_LIST_STACK;
    if (flags & M_LIST_U64_SET)
        lf |= M_LIST_SET_VAL;
    if (flags & M_LIST_U64_NEVERSHRINK)
        lf |= M_LIST_NEVERSHRINK;
    return reinterpret_cast<M_list_u64 *>(M_list_create(&cb, lf));
}

void M_list_u64_destroy(M_list_u64 *d)
{
    M_list_destroy(L(d), true);
}

// Reads the order and stable bits only; stack, set and never-shrink bits have no effect after
// creation.
bool M_list_u64_change_sorting(M_list_u64 *d, uint32_t flags)
{
    if (d == NULL)
        return false;
    M_list_change_sorting(L(d), u64_compar(flags), sort_flags(flags), NULL);
    return true;
}

bool M_list_u64_insert(M_list_u64 *d, uint64_t val)
{
    return M_list_insert(L(d), &val);
}

size_t M_list_u64_insert_idx(const M_list_u64 *d, uint64_t val)
{
    return M_list_insert_idx(L(d), &val);
}

bool M_list_u64_insert_at(M_list_u64 *d, uint64_t val, size_t idx)
{
    return M_list_insert_at(L(d), &val, idx);
}

void M_list_u64_insert_begin(M_list_u64 *d)
{
    M_list_insert_begin(L(d));
}

void M_list_u64_insert_end(M_list_u64 *d)
{
    M_list_insert_end(L(d));
}

size_t M_list_u64_len(const M_list_u64 *d)
{
    return M_list_len(L(d));
}

// Counts by value without a type argument, since a count covers all matches anyway.
size_t M_list_u64_count(const M_list_u64 *d, uint64_t val)
{
    return M_list_count(L(d), &val, M_LIST_MATCH_VAL);
}

bool M_list_u64_index_of(const M_list_u64 *d, uint64_t val, size_t *idx)
{
    return M_list_index_of(L(d), &val, M_LIST_MATCH_VAL, idx);
}

uint64_t M_list_u64_first(const M_list_u64 *d)
{
    return val_of(M_list_first(L(d)));
}

uint64_t M_list_u64_last(const M_list_u64 *d)
{
    return val_of(M_list_last(L(d)));
}

uint64_t M_list_u64_at(const M_list_u64 *d, size_t idx)
{
    return val_of(M_list_at(L(d), idx));
}

// Returns the number itself, so unlike a string list nothing is left for the caller to free. An
// empty list shows up as 0.
uint64_t M_list_u64_take_first(M_list_u64 *d)
{
    return take_val(M_list_take_first(L(d)));
}

uint64_t M_list_u64_take_last(M_list_u64 *d)
{
    return take_val(M_list_take_last(L(d)));
}

uint64_t M_list_u64_take_at(M_list_u64 *d, size_t idx)
{
    return take_val(M_list_take_at(L(d), idx));
}

bool M_list_u64_remove_first(M_list_u64 *d)
{
    return M_list_remove_first(L(d));
}

bool M_list_u64_remove_last(M_list_u64 *d)
{
    return M_list_remove_last(L(d));
}

bool M_list_u64_remove_at(M_list_u64 *d, size_t idx)
{
    return M_list_remove_at(L(d), idx);
}

// Without the match-all bit in type the request goes down as a plain value match.
size_t M_list_u64_remove_val(M_list_u64 *d, uint64_t val, uint32_t type)
{
    return M_list_remove_val(L(d), &val, match(type));
}

bool M_list_u64_remove_range(M_list_u64 *d, size_t start, size_t end)
{
    return M_list_remove_range(L(d), start, end);
}

void M_list_u64_remove_duplicates(M_list_u64 *d)
{
    M_list_remove_duplicates(L(d), M_LIST_MATCH_VAL);
}

size_t M_list_u64_replace_val(M_list_u64 *d, uint64_t old_val, uint64_t new_val, uint32_t type)
{
    // Both addresses point to parameters of this call, so the replacement also depends on the
    // insert callback making a copy.
    return M_list_replace_val(L(d), &old_val, &new_val, match(type));
}

bool M_list_u64_replace_at(M_list_u64 *d, uint64_t val, size_t idx)
{
    return M_list_replace_at(L(d), &val, idx);
}

bool M_list_u64_swap(M_list_u64 *d, size_t idx1, size_t idx2)
{
    return M_list_swap(L(d), idx1, idx2);
}

M_list_u64 *M_list_u64_duplicate(const M_list_u64 *d)
{
    return reinterpret_cast<M_list_u64 *>(M_list_duplicate(L(d)));
}

// Duplicates are found by number, not by the address of their copies. The cast of dest lets
// M_list_merge update the caller's handle in place.
void M_list_u64_merge(M_list_u64 **dest, M_list_u64 *src, bool include_duplicates)
{
    M_list_merge(reinterpret_cast<M_list **>(dest), L(src), include_duplicates, M_LIST_MATCH_VAL);
}

} // extern "C"
