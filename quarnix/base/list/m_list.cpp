// Dynamic list of untyped pointers.
//
// Elements live in one block of pointers; they start at `start` inside it so
// that taking the first element and inserting in front of it cost no data
// movement while there is room. Stack lists keep the newest element at the
// end of the block and translate the caller's indexes.
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include "quarnix/base/list/m_list_int.h"

#include <cstring>
#include <type_traits>

// Holds the one allocated block of slots and the rules for its values. The live elements fill
// base[start .. start + len), with start + len never above alloc, and the helpers below work on
// stored positions relative to start. The exported functions check for NULL and bad indexes,
// translate caller indexes with to_pos, and then go through insert_pos and remove_pos, which may
// move the block. A pointer from elems() is therefore stale after an insert or a removal.
struct M_list {
    // Called with the addresses of two slots, not with the values themselves. It is non-NULL
    // whenever M_LIST_SORTED or M_LIST_SET_VAL is set, because M_list_create and
    // M_list_change_sorting refuse other combinations.
    M_sort_compar_t       equality;
    M_list_duplicate_func duplicate_insert; // NULL: the value itself
    // Used when a whole list is duplicated, and for the second and later copies of a replacement
    // value. NULL shares the pointer.
    M_list_duplicate_func duplicate_copy;
    M_list_free_func      value_free; // NULL: nothing
    uint32_t              flags;
    void                **base;
    // Grows when elements are removed from the front and drops when one is put back there. It
    // returns to 0 when the block is replaced or remove_pos empties the list.
    size_t                start;
    size_t                len;
    // Stays a power of two, starting at LIST_INITIAL_ALLOC and changing by doubling or halving.
    // shrink_check relies on this.
    size_t                alloc;
    // Non-zero while a batch is open: a sorted list may then be out of order, so searches scan and
    // inserts append until the batch ends.
    uint32_t              multi_insert;
    // Starts as NULL and is set through M_list_change_sorting. It is handed unchanged to the
    // comparator and to the sort functions.
    void                 *thunk;
};

namespace {

constexpr size_t LIST_INITIAL_ALLOC = 4;

inline bool is_stack(const M_list *d)
{
    return (d->flags & M_LIST_STACK) != 0;
}

// Sorted and outside a batch: positions come from the comparator.
inline bool use_sorting(const M_list *d)
{
    return (d->flags & M_LIST_SORTED) && d->multi_insert == 0;
}

inline void **elems(const M_list *d)
{
    return d->base + d->start;
}

// Caller index to stored position (idx < len).
inline size_t to_pos(const M_list *d, size_t idx)
{
    return is_stack(d) ? d->len - 1 - idx : idx;
}

// Gives the pointer to store for a caller's value. Without a callback the list keeps the caller's
// own pointer, so that object must outlive its place in the list.
inline void *dup_insert(const M_list *d, const void *val)
{
    return d->duplicate_insert ? d->duplicate_insert(val) : const_cast<void *>(val);
}

inline void *dup_copy(const M_list *d, const void *val)
{
    return d->duplicate_copy ? d->duplicate_copy(val) : const_cast<void *>(val);
}

inline void free_val(const M_list *d, void *val)
{
    if (d->value_free)
        d->value_free(val);
}

// compare(key, element) with the list's thunk; without an equality callback
// values are compared by identity.
inline int cmp(const M_list *d, const void *key, void *const *elem)
{
    // The address order gives a full three-way result, but callers that only need equality just
    // test for 0.
    if (d->equality == NULL) {
        uintptr_t a = reinterpret_cast<uintptr_t>(key);
        uintptr_t b = reinterpret_cast<uintptr_t>(*elem);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    // The key is passed by address so that both comparator arguments have the same shape, a
    // pointer to a slot holding the value pointer.
    return d->equality(&key, elem, d->thunk);
}

// Without M_LIST_MATCH_PTR the comparator decides. Without a comparator both ways come down to
// comparing pointers.
inline bool matches(const M_list *d, const void *key, void *const *elem, uint32_t type)
{
    if (type & M_LIST_MATCH_PTR)
        return *elem == key;
    return cmp(d, key, elem) == 0;
}

void sort_elems(M_list *d)
{
    if (!(d->flags & M_LIST_SORTED) || d->len < 2 || d->equality == NULL)
        return;
    // Mergesort keeps equal elements in their present order, which M_LIST_STABLE promises. The
    // quicksort branch gives no such promise.
    if (d->flags & M_LIST_STABLE)
        M_sort_mergesort(elems(d), d->len, sizeof(void *), d->equality, d->thunk);
    else
        M_sort_qsort(elems(d), d->len, sizeof(void *), d->equality, d->thunk);
}

// ---- binary search ---------------------------------------------------------
//
// The library's binary search and insertion-point rules (check the last and
// the first element first unless stable, then bisect; stable searches find
// the first of equal elements, stable insertions go after the last one),
// compiled with the comparator inlined for the library's own comparators.

struct cmp_fn {
    M_sort_compar_t f;
    void           *thunk;
    int operator()(const void *k, const void *e) const { return f(k, e, thunk); }
};

// Follows the slot to the value and copies eight bytes with memcpy, so the value needs no
// particular alignment. A NULL value pointer counts as 0.
inline uint64_t u64_of(const void *slot)
{
    const void *p = *static_cast<const void *const *>(slot);
    if (p == NULL)
        return 0;
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The key's value is read once.
template <bool Desc>
struct cmp_u64 {
    uint64_t kv;
    int      operator()(const void *k, const void *e) const
    {
        (void)k;
        // Descending order swaps the operands. With key 5 and element 3 the ascending form gives 1
        // (go right) and the descending form gives -1 (go left).
        uint64_t a = Desc ? u64_of(e) : kv;
        uint64_t b = Desc ? kv : u64_of(e);
        return (a > b) - (a < b);
    }
};

// Returns the insertion index, or the match index for a search, and sets *found_idx only when
// *found is true. base must already be ordered by cmp. For [10, 20, 30, 40] and key 25 the end
// checks fail to settle it, mid 1 moves lo to 2, and mid 2 is smaller-than at the lower bound, so
// the result is 2.
template <typename C>
__attribute__((always_inline)) inline size_t bsearch_t(void *const *base, size_t n, const void *key, bool stable, bool for_insert, C cmp, bool *found,
                 size_t *found_idx)
{
    *found = false;
    if (n == 0)
        return 0;
    // The end checks make appending in order cost one comparison. Stable lists skip them because a
    // hit on the last element need not be the first of its run.
    if (!stable) {
        int r = cmp(key, &base[n - 1]);
        if (r == 0) {
            *found     = true;
            *found_idx = n - 1;
            // A key equal to the last element is inserted after it, which avoids moving any
            // element.
            return n;
        }
        if (r > 0)
            return n;
        r = cmp(key, &base[0]);
        if (r <= 0) {
            if (r == 0) {
                *found     = true;
                *found_idx = 0;
            }
            return 0;
        }
    }
    size_t lo  = 0;
    size_t hi  = n - 1;
    size_t mid = 0;
    int    r   = 0;
    for (;;) {
        mid = lo + (hi - lo) / 2;
        // Both possible next probes, fetched while this one is compared.
        if (hi - lo > 16) {
            __builtin_prefetch(&base[lo + (mid - lo) / 2]);
            __builtin_prefetch(&base[mid + (hi - mid) / 2]);
        }
        r = cmp(key, &base[mid]);
        if (r == 0)
            break;
        // Smaller: continue below mid unless mid is the lower bound;
        // greater: above mid unless it is the upper bound (selects, not
        // branches, so the probe order does not depend on prediction).
        bool   lt    = r < 0;
        size_t bound = lt ? lo : hi;
        // Stopping at the bound keeps mid - 1 from wrapping below zero when mid is 0, and keeps lo
        // from passing hi.
        if (mid == bound)
            break;
        lo = lt ? lo : mid + 1;
        hi = lt ? mid - 1 : hi;
    }
    // The last comparison decides the side: a greater key goes just after mid, a smaller one takes
    // mid's place.
    if (r != 0)
        return (r > 0) ? mid + 1 : mid;
    *found = true;
    if (!stable) {
        *found_idx = mid;
        return mid;
    }
    // lo and hi only ever moved past elements that compared unequal, so the whole run of equal
    // elements lies within [lo, hi] and the walks can stop there.
    size_t idx = mid;
    if (!for_insert) {
        while (idx > lo && cmp(key, &base[idx - 1]) == 0)
            idx--;
        *found_idx = idx;
        return idx;
    }
    while (idx < hi && cmp(key, &base[idx + 1]) == 0)
        idx++;
    *found_idx = idx;
    // One past the last equal element, so a new value follows those inserted earlier. With [5, 7,
    // 7, 9] and key 7 this gives 3, while a search gives 1.
    return idx + 1;
}

// Sorted list: insertion index (for_insert) or search; positions are stored positions.
__attribute__((always_inline)) inline size_t list_bsearch(const M_list *d, const void *val, bool for_insert, bool *found, size_t *found_idx)
{
    bool   stable = (d->flags & M_LIST_STABLE) != 0;
    void **e      = d->base + d->start;
    // For these two comparators the 64-bit compare is inlined and the key is loaded up front. The
    // thunk is not used on these paths.
    if (d->equality == M_sort_compar_u64)
        return bsearch_t(e, d->len, &val, stable, for_insert, cmp_u64<false>{u64_of(&val)}, found, found_idx);
    if (d->equality == M_sort_compar_u64_desc)
        return bsearch_t(e, d->len, &val, stable, for_insert, cmp_u64<true>{u64_of(&val)}, found, found_idx);
    return bsearch_t(e, d->len, &val, stable, for_insert, cmp_fn{d->equality, d->thunk}, found, found_idx);
}

__attribute__((always_inline)) inline bool list_search(const M_list *d, const void *val, size_t *pos)
{
    bool   found = false;
    size_t idx   = 0;
    list_bsearch(d, val, false, &found, &idx);
    if (found)
        *pos = idx;
    return found;
}

// Replace the block by one of new_alloc slots holding the elements at its
// beginning. M_realloc never shrinks, so a fresh block is used.
void set_alloc(M_list *d, size_t new_alloc)
{
    void **nb = static_cast<void **>(M_malloc(new_alloc * sizeof(void *)));
    if (d->len)
        std::memcpy(nb, elems(d), d->len * sizeof(void *));
    M_free(d->base);
    d->base  = nb;
    d->start = 0;
    d->alloc = new_alloc;
}

void shrink_check(M_list *d)
{
    // With this flag the capacity only grows, whatever is removed.
    if (d->flags & M_LIST_NEVERSHRINK)
        return;
    // length <= floor((capacity / 2) / 1.25); capacity is a power of two
    while (d->alloc >= 8 && d->len <= ((d->alloc / 2) * 4) / 5)
        set_alloc(d, d->alloc / 2);
}

// Store val at stored position pos (0..len).
void insert_pos(M_list *d, void *val, size_t pos)
{
    // A slot freed by an earlier removal from the front is reused, so nothing moves.
    if (pos == 0 && d->start > 0) {
        d->start--;
        d->base[d->start] = val;
        d->len++;
        return;
    }
    // The tail is full but there is room at the front, so the elements slide down instead of the
    // block growing. With alloc 4, start 1 and len 3, they move to slots 0 to 2 and slot 3 becomes
    // free. memmove is needed because the ranges overlap.
    if (d->start + d->len == d->alloc && d->start > 0) {
        std::memmove(d->base, elems(d), d->len * sizeof(void *));
        d->start = 0;
    }
    // Reached only with start 0, since the slide above has already used up any free slots at the
    // front.
    if (d->len == d->alloc) {
        size_t na   = d->alloc ? d->alloc * 2 : LIST_INITIAL_ALLOC;
        void **nb   = static_cast<void **>(M_malloc(na * sizeof(void *)));
        if (d->len)
            std::memcpy(nb, elems(d), d->len * sizeof(void *));
        M_free(d->base);
        d->base  = nb;
        d->start = 0;
        d->alloc = na;
    }
    // Read after the slide or the growth, both of which may have changed base and start.
    void **e = elems(d);
    if (pos < d->len)
        std::memmove(e + pos + 1, e + pos, (d->len - pos) * sizeof(void *));
    e[pos] = val;
    d->len++;
}

// Remove stored positions [pos, pos + cnt) without freeing them.
void remove_pos(M_list *d, size_t pos, size_t cnt)
{
    if (cnt == 0)
        return;
    // Removal at the front only advances start, and removal at the tail only lowers len. Just a
    // removal in the middle moves elements.
    if (pos == 0) {
        d->start += cnt;
    } else if (pos + cnt < d->len) {
        void **e = elems(d);
        std::memmove(e + pos, e + pos + cnt, (d->len - pos - cnt) * sizeof(void *));
    }
    d->len -= cnt;
    if (d->len == 0)
        d->start = 0;
    // Runs after len and start are updated, because set_alloc copies by them. It may replace the
    // block.
    shrink_check(d);
}

// Binary search on a sorted list; pos is a stored position.
__attribute__((always_inline)) inline bool sorted_find(const M_list *d, const void *val, uint32_t type, size_t *pos)
{
    size_t p = 0;
    if (!list_search(d, val, &p))
        return false;
    // The search stops at some element of the equal run, not necessarily the wanted pointer. The
    // code steps back to the start of the run and then checks each equal element for identity.
    if (type & M_LIST_MATCH_PTR) {
        void **e = elems(d);
        size_t lo = p;
        while (lo > 0 && cmp(d, val, &e[lo - 1]) == 0)
            lo--;
        for (size_t i = lo; i < d->len && cmp(d, val, &e[i]) == 0; i++) {
            if (e[i] == val) {
                *pos = i;
                return true;
            }
        }
        return false;
    }
    *pos = p;
    return true;
}

// Run of elements equal to val around stored position p.
void equal_run(const M_list *d, const void *val, size_t p, size_t *lo, size_t *hi)
{
    void **e = elems(d);
    size_t l = p;
    size_t h = p;
    while (l > 0 && cmp(d, val, &e[l - 1]) == 0)
        l--;
    while (h + 1 < d->len && cmp(d, val, &e[h + 1]) == 0)
        h++;
    *lo = l;
    *hi = h;
}

// First match in caller order (index 0 upward); returns a caller index.
bool scan_find(const M_list *d, const void *val, uint32_t type, size_t *idx)
{
    void **e = elems(d);
    for (size_t i = 0; i < d->len; i++) {
        if (matches(d, val, &e[to_pos(d, i)], type)) {
            if (idx)
                *idx = i;
            return true;
        }
    }
    return false;
}

__attribute__((always_inline)) inline bool find_idx(const M_list *d, const void *val, uint32_t type, size_t *idx)
{
    if (d == NULL || d->len == 0)
        return false;
    // An open batch or a missing comparator falls through to the linear scan, as the order cannot
    // be relied on then.
    if (use_sorting(d) && !(d->equality == NULL)) {
        size_t pos;
        if (!sorted_find(d, val, type, &pos))
            return false;
        if (idx)
            *idx = pos;
        return true;
    }
    return scan_find(d, val, type, idx);
}

bool set_contains(const M_list *d, const void *val)
{
    // The two flags are independent: if both are set, a hit by either identity or value rejects
    // the insert. The test uses the caller's pointer, before duplicate_insert runs.
    if ((d->flags & M_LIST_SET_PTR) && find_idx(d, val, M_LIST_MATCH_PTR, NULL))
        return true;
    if ((d->flags & M_LIST_SET_VAL) && find_idx(d, val, M_LIST_MATCH_VAL, NULL))
        return true;
    return false;
}

// Stored position at which an insert puts val.
size_t insert_pos_for(const M_list *d, const void *val)
{
    if (use_sorting(d)) {
        bool   found = false;
        size_t idx   = 0;
        return list_bsearch(d, val, true, &found, &idx);
    }
    // Appending suits both other kinds: in a plain list the value becomes the last one, in a stack
    // it becomes caller index 0.
    return d->len;
}

void *take_pos(M_list *d, size_t pos)
{
    void *v = elems(d)[pos];
    remove_pos(d, pos, 1);
    return v;
}

} // namespace

extern "C" {

M_list *M_list_create(const struct M_list_callbacks *callbacks, uint32_t flags)
{
    M_sort_compar_t eq = callbacks ? callbacks->equality : NULL;
    // A sorted list needs a comparator, and it cannot be a stack because the two would each
    // dictate the position of an element.
    if ((flags & M_LIST_SORTED) && (eq == NULL || (flags & M_LIST_STACK)))
        return NULL;
    if ((flags & M_LIST_SET_VAL) && eq == NULL)
        return NULL;
    // Zeroed memory leaves start, len, multi_insert and thunk at 0 and the callbacks at NULL when
    // none are given.
    M_list *d = static_cast<M_list *>(M_malloc_zero(sizeof(*d)));
    if (callbacks) {
        d->equality         = callbacks->equality;
        d->duplicate_insert = callbacks->duplicate_insert;
        d->duplicate_copy   = callbacks->duplicate_copy;
        d->value_free       = callbacks->value_free;
    }
    d->flags = flags;
    d->alloc = LIST_INITIAL_ALLOC;
    d->base  = static_cast<void **>(M_malloc(d->alloc * sizeof(void *)));
    return d;
}

void M_list_destroy(M_list *d, bool destroy_vals)
{
    if (d == NULL)
        return;
    // With destroy_vals false the values are left alone, and whoever else holds them must free
    // them.
    if (destroy_vals && d->value_free) {
        void **e = elems(d);
        for (size_t i = 0; i < d->len; i++)
            d->value_free(e[i]);
    }
    M_free(d->base);
    M_free(d);
}

void M_list_change_sorting(M_list *d, M_sort_compar_t equality, uint32_t sorted_flags, void *thunk)
{
    if (d == NULL)
        return;
    // Only the two sorting bits can be changed here. Stack, set and never-shrink flags stay as
    // created.
    sorted_flags &= (M_LIST_SORTED | M_LIST_STABLE);
    if ((sorted_flags & M_LIST_SORTED) && (equality == NULL || is_stack(d)))
        return;
    if (equality == NULL && (d->flags & M_LIST_SET_VAL))
        return;
    uint32_t old = d->flags & (M_LIST_SORTED | M_LIST_STABLE);
    if (old == sorted_flags && equality == d->equality)
        return;
    d->equality = equality;
    d->thunk    = thunk;
    d->flags    = (d->flags & ~static_cast<uint32_t>(M_LIST_SORTED | M_LIST_STABLE)) | sorted_flags;
    // Inside a batch the sort is left to M_list_insert_end.
    if ((d->flags & M_LIST_SORTED) && d->multi_insert == 0)
        sort_elems(d);
}

bool M_list_insert(M_list *d, const void *val)
{
    if (d == NULL)
        return false;
    // Checked before duplicating, so a rejected value costs no copy and leaves nothing to free.
    if ((d->flags & (M_LIST_SET_VAL | M_LIST_SET_PTR)) && set_contains(d, val))
        return false;
    size_t pos = insert_pos_for(d, val);
    insert_pos(d, dup_insert(d, val), pos);
    return true;
}

size_t M_list_insert_idx(const M_list *d, const void *val)
{
    if (d == NULL || d->len == 0)
        return 0;
    if (is_stack(d))
        return 0;
    return insert_pos_for(d, val);
}

// An index past the end is clamped to the end. A sorted list refuses, except inside a batch, where
// the closing sort decides the final place anyway.
bool M_list_insert_at(M_list *d, const void *val, size_t idx)
{
    if (d == NULL || use_sorting(d))
        return false;
    if ((d->flags & (M_LIST_SET_VAL | M_LIST_SET_PTR)) && set_contains(d, val))
        return false;
    size_t pos;
    // In a stack with 3 elements, idx 1 gives stored position 2. After the insert len is 4, and
    // to_pos(1) is again 2, so the value is found at the index asked for.
    if (is_stack(d))
        pos = idx >= d->len ? 0 : d->len - idx;
    else
        pos = idx >= d->len ? d->len : idx;
    insert_pos(d, dup_insert(d, val), pos);
    return true;
}

// A flag, not a counter: a second begin changes nothing and the first end closes the batch.
void M_list_insert_begin(M_list *d)
{
    if (d == NULL)
        return;
    d->multi_insert = 1;
}

void M_list_insert_end(M_list *d)
{
    if (d == NULL || d->multi_insert == 0)
        return;
    // Without an open batch the function has already returned, so a stray call does not sort
    // again.
    d->multi_insert = 0;
    sort_elems(d);
}

size_t M_list_len(const M_list *d)
{
    return d == NULL ? 0 : d->len;
}

size_t M_list_count(const M_list *d, const void *val, uint32_t type)
{
    if (d == NULL || d->len == 0)
        return 0;
    void **e = elems(d);
    // One search finds any equal element and equal_run widens it to the whole run. Identity is
    // then counted within that run only.
    if (use_sorting(d)) {
        size_t p;
        if (!list_search(d, val, &p))
            return 0;
        size_t lo;
        size_t hi;
        equal_run(d, val, p, &lo, &hi);
        if (!(type & M_LIST_MATCH_PTR))
            return hi - lo + 1;
        size_t cnt = 0;
        for (size_t i = lo; i <= hi; i++)
            cnt += (e[i] == val);
        return cnt;
    }
    size_t cnt = 0;
    for (size_t i = 0; i < d->len; i++)
        cnt += matches(d, val, &e[i], type);
    return cnt;
}

bool M_list_index_of(const M_list *d, const void *val, uint32_t type, size_t *idx)
{
    return find_idx(d, val, type, idx);
}

// The list keeps ownership of the value. NULL means a bad index, but it is also what a stored NULL
// returns.
const void *M_list_at(const M_list *d, size_t idx)
{
    if (d == NULL || idx >= d->len)
        return NULL;
    return elems(d)[to_pos(d, idx)];
}

const void *M_list_first(const M_list *d)
{
    return M_list_at(d, 0);
}

const void *M_list_last(const M_list *d)
{
    if (d == NULL || d->len == 0)
        return NULL;
    return M_list_at(d, d->len - 1);
}

// Ownership passes to the caller, as value_free is not called.
void *M_list_take_at(M_list *d, size_t idx)
{
    if (d == NULL || idx >= d->len)
        return NULL;
    return take_pos(d, to_pos(d, idx));
}

void *M_list_take_first(M_list *d)
{
    return M_list_take_at(d, 0);
}

void *M_list_take_last(M_list *d)
{
    if (d == NULL || d->len == 0)
        return NULL;
    return M_list_take_at(d, d->len - 1);
}

bool M_list_remove_at(M_list *d, size_t idx)
{
    if (d == NULL || idx >= d->len)
        return false;
    // The value leaves the list before it is freed, so the list never holds it during the
    // callback.
    free_val(d, take_pos(d, to_pos(d, idx)));
    return true;
}

bool M_list_remove_first(M_list *d)
{
    return M_list_remove_at(d, 0);
}

bool M_list_remove_last(M_list *d)
{
    if (d == NULL || d->len == 0)
        return false;
    return M_list_remove_at(d, d->len - 1);
}

// end is inclusive and is clamped to the last element, while a start beyond the list fails.
bool M_list_remove_range(M_list *d, size_t start, size_t end)
{
    if (d == NULL || start >= d->len || end < start)
        return false;
    if (end >= d->len)
        end = d->len - 1;
    // A stack reverses the range: with 5 elements, caller indexes 1 to 2 are stored positions 2 to
    // 3, so the block starts at 5 - 1 - 2 = 2.
    size_t pos = is_stack(d) ? d->len - 1 - end : start;
    size_t cnt = end - start + 1;
    void **e = elems(d);
    for (size_t i = 0; i < cnt; i++)
        free_val(d, e[pos + i]);
    remove_pos(d, pos, cnt);
    return true;
}

size_t M_list_remove_val(M_list *d, const void *val, uint32_t type)
{
    if (d == NULL || d->len == 0)
        return 0;
    if (use_sorting(d)) {
        size_t p;
        if (!sorted_find(d, val, type, &p))
            return 0;
        // Without M_LIST_MATCH_ALL one element goes: the first of its run in a stable list,
        // otherwise whichever equal one the search met.
        if (!(type & M_LIST_MATCH_ALL)) {
            free_val(d, take_pos(d, p));
            return 1;
        }
        size_t lo;
        size_t hi;
        equal_run(d, val, p, &lo, &hi);
        void **e = elems(d);
        if (!(type & M_LIST_MATCH_PTR)) {
            for (size_t i = lo; i <= hi; i++)
                free_val(d, e[i]);
            remove_pos(d, lo, hi - lo + 1);
            return hi - lo + 1;
        }
        size_t cnt = 0;
        // Going down means a removal shifts only elements already visited. The i-- > lo form also
        // ends correctly when lo is 0.
        for (size_t i = hi + 1; i-- > lo;) {
            if (e[i] == val) {
                free_val(d, take_pos(d, i));
                // take_pos may have shrunk the block and freed the old one.
                e = elems(d);
                cnt++;
            }
        }
        return cnt;
    }
    size_t cnt = 0;
    // Walks from the highest caller index down, so without M_LIST_MATCH_ALL the last match in
    // caller order goes, not the one M_list_index_of reports. to_pos is worked out afresh each
    // round since len changes. In a stack of 5, taking i = 3 at position 1 leaves i = 2 at
    // position 1 again, now the next element.
    for (size_t i = d->len; i-- > 0;) {
        size_t pos = to_pos(d, i);
        if (!matches(d, val, &elems(d)[pos], type))
            continue;
        free_val(d, take_pos(d, pos));
        cnt++;
        if (!(type & M_LIST_MATCH_ALL))
            break;
    }
    return cnt;
}

void M_list_remove_duplicates(M_list *d, uint32_t type)
{
    if (d == NULL || d->len < 2)
        return;
    if (use_sorting(d) && !(type & M_LIST_MATCH_PTR)) {
        // Equal elements are neighbours: keep the first of each run.
        void **e = elems(d);
        // out counts the kept elements, so [1, 1, 2, 2, 3] packs to [1, 2, 3] with out 3 in a
        // single pass. remove_pos is not needed, as the surplus is already at the tail.
        size_t out = 1;
        for (size_t i = 1; i < d->len; i++) {
            if (cmp(d, e[out - 1], &e[i]) == 0)
                free_val(d, e[i]);
            else
                e[out++] = e[i];
        }
        size_t removed = d->len - out;
        d->len         = out;
        if (removed)
            shrink_check(d);
        return;
    }
    for (size_t i = 0; i < d->len; i++) {
        const void *v = elems(d)[to_pos(d, i)];
        // Searches only above i, so the earliest copy in caller order stays, and removals do not
        // disturb index i.
        for (size_t j = d->len; j-- > i + 1;) {
            size_t pos = to_pos(d, j);
            if (matches(d, v, &elems(d)[pos], type))
                free_val(d, take_pos(d, pos));
        }
    }
}

size_t M_list_replace_val(M_list *d, const void *old_val, const void *new_val, uint32_t type)
{
    if (d == NULL || d->len == 0)
        return 0;
    // Replacing a value by itself or by an equal one would change nothing, so it is reported as 0
    // replacements.
    if (type & M_LIST_MATCH_PTR) {
        if (old_val == new_val)
            return 0;
    } else if (cmp(d, new_val, const_cast<void *const *>(&old_val)) == 0) {
        return 0;
    }
    // In a set that already holds new_val, old values are removed without a substitute, yet they
    // still count in the result.
    bool only_remove = (d->flags & (M_LIST_SET_VAL | M_LIST_SET_PTR)) && set_contains(d, new_val);

    if (use_sorting(d)) {
        size_t cnt = M_list_remove_val(d, old_val, type);
        if (only_remove || cnt == 0)
            return cnt;
        void *prev = dup_insert(d, new_val);
        // The new value may belong somewhere else in the order, so it is inserted by search
        // instead of being written into the old slot. Three matches mean three removals, one
        // dup_insert and two dup_copy calls.
        insert_pos(d, prev, insert_pos_for(d, prev));
        for (size_t i = 1; i < cnt; i++) {
            void *nv = dup_copy(d, prev);
            insert_pos(d, nv, insert_pos_for(d, nv));
            prev = nv;
        }
        return cnt;
    }

    size_t cnt  = 0;
    void  *prev = NULL;
    for (size_t i = d->len; i-- > 0;) {
        size_t pos = to_pos(d, i);
        // Fetched each round because the removal branch can replace the block.
        void **e   = elems(d);
        if (!matches(d, old_val, &e[pos], type))
            continue;
        cnt++;
        if (only_remove) {
            free_val(d, take_pos(d, pos));
        } else {
            free_val(d, e[pos]);
            prev   = (prev == NULL) ? dup_insert(d, new_val) : dup_copy(d, prev);
            e[pos] = prev;
        }
        if (!(type & M_LIST_MATCH_ALL))
            break;
    }
    return cnt;
}

bool M_list_replace_at(M_list *d, const void *val, size_t idx)
{
    if (d == NULL || idx >= d->len || use_sorting(d))
        return false;
    size_t pos = to_pos(d, idx);
    void **e   = elems(d);
    // Storing the same pointer again must not free it first, so this case ends here with success.
    if (e[pos] == val)
        return true;
    if ((d->flags & (M_LIST_SET_VAL | M_LIST_SET_PTR)) && set_contains(d, val))
        return false;
    free_val(d, e[pos]);
    e[pos] = dup_insert(d, val);
    return true;
}

bool M_list_swap(M_list *d, size_t idx1, size_t idx2)
{
    // Refused for a sorted list even while a batch is open.
    if (d == NULL || (d->flags & M_LIST_SORTED) || d->len == 0 || idx1 == idx2 || idx1 >= d->len ||
        idx2 >= d->len)
        return false;
    void **e = elems(d);
    size_t a = to_pos(d, idx1);
    size_t b = to_pos(d, idx2);
    void  *t = e[a];
    e[a]     = e[b];
    e[b]     = t;
    return true;
}

M_list *M_list_duplicate(const M_list *d)
{
    if (d == NULL)
        return NULL;
    M_list *n = static_cast<M_list *>(M_malloc_zero(sizeof(*n)));
    n->equality         = d->equality;
    n->duplicate_insert = d->duplicate_insert;
    n->duplicate_copy   = d->duplicate_copy;
    n->value_free       = d->value_free;
    n->flags            = d->flags;
    n->thunk            = d->thunk;
    n->alloc            = LIST_INITIAL_ALLOC;
    // Doubling from 4 keeps the capacity a power of two: 9 elements get 16 slots.
    while (n->alloc < d->len)
        n->alloc *= 2;
    n->base  = static_cast<void **>(M_malloc(n->alloc * sizeof(void *)));
    void **e = elems(d);
    // Copied in stored order, so a stack keeps its order without index translation.
    for (size_t i = 0; i < d->len; i++)
        n->base[i] = dup_copy(d, e[i]);
    n->len = d->len;
    // The copy starts with no batch open, so a source still in its batch has to be sorted here
    // before the copy can be searched.
    if (d->multi_insert)
        sort_elems(n);
    return n;
}

void M_list_merge(M_list **dest, M_list *src, bool include_duplicates, uint32_t type)
{
    // Merging a list into itself would free it.
    if (dest == NULL || src == NULL || *dest == src)
        return;
    // An empty destination is replaced by src itself, so the result has src's flags, callbacks and
    // order, not those of the old *dest.
    if (*dest == NULL || (*dest)->len == 0) {
        M_list_destroy(*dest, true);
        *dest = src;
        return;
    }
    M_list *d         = *dest;
    bool    dest_set  = (d->flags & (M_LIST_SET_VAL | M_LIST_SET_PTR)) != 0;
    bool    check     = !include_duplicates || dest_set;
    size_t  orig_len  = d->len;
    bool    fixed_cmp = (src->flags & M_LIST_SORTED) && !include_duplicates;
    bool    in_batch  = d->multi_insert != 0;

    d->multi_insert = 1;
    void **se = elems(src);
    for (size_t i = 0; i < src->len; i++) {
        void *v = se[to_pos(src, i)];
        if (check) {
            size_t limit = fixed_cmp ? orig_len : d->len;
            bool   found = false;
            // Fetched for each value, since the insert below may move the block.
            void **de    = elems(d);
            for (size_t j = 0; j < limit && !found; j++) {
                if (dest_set) {
                    if ((d->flags & M_LIST_SET_PTR) && de[j] == v)
                        found = true;
                    if ((d->flags & M_LIST_SET_VAL) && cmp(d, v, &de[j]) == 0)
                        found = true;
                } else {
                    found = matches(d, v, &de[j], type & M_LIST_MATCH_PTR);
                }
            }
            if (found) {
                // A rejected value came from src, so src's callback releases it.
                if (src->value_free)
                    src->value_free(v);
                continue;
            }
        }
        // The pointer moves over without duplication. Sorting waits until all values are in, which
        // replaces a search and a shift per value by one sort.
        insert_pos(d, v, d->len);
    }
    // A batch the caller opened earlier stays open, and its own M_list_insert_end does the sort.
    if (!in_batch) {
        d->multi_insert = 0;
        sort_elems(d);
    }
    // Only the block and the struct are released, as the values now belong to dest or are freed.
    // The caller must not use src again.
    M_free(src->base);
    M_free(src);
}

// Internal: capacity of the block (for tests of the storage rules).
size_t M_list_int_capacity(const M_list *d)
{
    return d == NULL ? 0 : d->alloc;
}

} // extern "C"
