// Binary search, insertion point, merge sort and quicksort over arrays of
// fixed-size elements.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include <cstring>

namespace {

inline const unsigned char *elem_at(const void *base, size_t idx, size_t esize)
{
    return static_cast<const unsigned char *>(base) + idx * esize;
}

// Shared core of the searches. Returns the insertion index; *found_idx is set
// and *found true when an equal element was located.
size_t bsearch_core(const void *base, size_t nmemb, size_t esize, const void *key, bool stable,
                    M_sort_compar_t compar, void *thunk, bool for_insert, bool *found, size_t *found_idx)
{
    *found = false;
    if (nmemb == 0)
        return 0;

    if (!stable) {
        // Appending in order is the common case: one comparison.
        int r = compar(key, elem_at(base, nmemb - 1, esize), thunk);
        if (r == 0) {
            *found     = true;
            *found_idx = nmemb - 1;
            return nmemb;
        }
        if (r > 0)
            return nmemb;
        r = compar(key, elem_at(base, 0, esize), thunk);
        if (r <= 0) {
            if (r == 0) {
                *found     = true;
                *found_idx = 0;
            }
            return 0;
        }
    }

    size_t lo  = 0;
    size_t hi  = nmemb - 1;
    size_t mid = 0;
    int    r   = 0;
    for (;;) {
        mid = lo + (hi - lo) / 2;
        r   = compar(key, elem_at(base, mid, esize), thunk);
        if (r == 0)
            break;
        if (r < 0) {
            if (mid == 0 || mid - 1 < lo)
                break;
            hi = mid - 1;
        } else {
            lo = mid + 1;
            if (lo > hi)
                break;
        }
    }

    if (r != 0)
        return (r > 0) ? mid + 1 : mid;

    *found = true;
    if (!stable) {
        *found_idx = mid;
        return mid;
    }

    if (!for_insert) {
        // First of the run of equal elements.
        size_t idx = mid;
        while (idx > lo && compar(key, elem_at(base, idx - 1, esize), thunk) == 0)
            idx--;
        *found_idx = idx;
        return idx;
    }

    // After the last of the run of equal elements (elements above hi are greater).
    size_t idx = mid;
    while (idx < hi && compar(key, elem_at(base, idx + 1, esize), thunk) == 0)
        idx++;
    *found_idx = idx;
    return idx + 1;
}

// ---- quicksort --------------------------------------------------------------

// Swaps go through memcpy (no alignment or aliasing assumptions); with a
// size known at compile time they become plain register moves.
inline void swap8(unsigned char *a, unsigned char *b)
{
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(a, &y, 8);
    std::memcpy(b, &x, 8);
}

inline void swap4(unsigned char *a, unsigned char *b)
{
    uint32_t x;
    uint32_t y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(a, &y, 4);
    std::memcpy(b, &x, 4);
}

inline void swap_n(unsigned char *a, unsigned char *b, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        swap8(a + i, b + i);
    for (; i < n; i++) {
        unsigned char t = a[i];
        a[i]            = b[i];
        b[i]            = t;
    }
}

// Element swapper for a size fixed at compile time (4, 8) or, with
// Fixed = 0, given at run time.
template <size_t Fixed>
struct swapper {
    size_t es;
    void   operator()(unsigned char *a, unsigned char *b) const
    {
        if constexpr (Fixed == 8)
            swap8(a, b);
        else if constexpr (Fixed == 4)
            swap4(a, b);
        else
            swap_n(a, b, es);
    }
    void range(unsigned char *a, unsigned char *b, size_t bytes) const { swap_n(a, b, bytes); }
};

inline unsigned char *med3(unsigned char *a, unsigned char *b, unsigned char *c, M_sort_compar_t cmp, void *thunk)
{
    return cmp(a, b, thunk) < 0 ? (cmp(b, c, thunk) < 0 ? b : (cmp(a, c, thunk) < 0 ? c : a))
                                : (cmp(b, c, thunk) > 0 ? b : (cmp(a, c, thunk) < 0 ? a : c));
}

template <typename Swap>
void qsort_impl(unsigned char *a, size_t n, size_t es, M_sort_compar_t cmp, void *thunk, const Swap &swap)
{
    for (;;) {
        if (n < 7) {
            for (unsigned char *pm = a + es; pm < a + n * es; pm += es) {
                for (unsigned char *pl = pm; pl > a && cmp(pl - es, pl, thunk) > 0; pl -= es)
                    swap(pl, pl - es);
            }
            return;
        }

        unsigned char *pm = a + (n / 2) * es;
        if (n > 7) {
            unsigned char *pl = a;
            unsigned char *pn = a + (n - 1) * es;
            if (n > 40) {
                size_t d = (n / 8) * es;
                pl       = med3(pl, pl + d, pl + 2 * d, cmp, thunk);
                pm       = med3(pm - d, pm, pm + d, cmp, thunk);
                pn       = med3(pn - 2 * d, pn - d, pn, cmp, thunk);
            }
            pm = med3(pl, pm, pn, cmp, thunk);
        }
        swap(a, pm);

        // Three-way partition: elements equal to the pivot collect at both ends.
        unsigned char *pa = a + es;
        unsigned char *pb = pa;
        unsigned char *pc = a + (n - 1) * es;
        unsigned char *pd = pc;
        for (;;) {
            int r;
            while (pb <= pc && (r = cmp(pb, a, thunk)) <= 0) {
                if (r == 0) {
                    swap(pa, pb);
                    pa += es;
                }
                pb += es;
            }
            while (pb <= pc && (r = cmp(pc, a, thunk)) >= 0) {
                if (r == 0) {
                    swap(pc, pd);
                    pd -= es;
                }
                pc -= es;
            }
            if (pb > pc)
                break;
            swap(pb, pc);
            pb += es;
            pc -= es;
        }

        // Move the equal elements from the ends into the middle.
        unsigned char *pn = a + n * es;
        size_t         r1 = static_cast<size_t>(pa - a);
        size_t         r2 = static_cast<size_t>(pb - pa);
        size_t         r  = r1 < r2 ? r1 : r2;
        if (r > 0)
            swap.range(a, pb - r, r);
        r1 = static_cast<size_t>(pd - pc);
        r2 = static_cast<size_t>(pn - pd) - es;
        r  = r1 < r2 ? r1 : r2;
        if (r > 0)
            swap.range(pb, pn - r, r);

        size_t nl = static_cast<size_t>(pb - pa) / es;
        size_t nr = static_cast<size_t>(pd - pc) / es;
        // Recurse into the smaller side, iterate over the larger (bounded stack).
        if (nl <= nr) {
            if (nl > 1)
                qsort_impl(a, nl, es, cmp, thunk, swap);
            if (nr <= 1)
                return;
            a = pn - nr * es;
            n = nr;
        } else {
            if (nr > 1)
                qsort_impl(pn - nr * es, nr, es, cmp, thunk, swap);
            if (nl <= 1)
                return;
            n = nl;
        }
    }
}

// Input that is already strictly ascending or strictly descending (no two
// elements equal) has exactly one sorted order, so handling it directly gives
// the same result as partitioning: nothing to do, or a reversal. Random input
// leaves after a couple of comparisons. Returns true when the array is done.
template <typename Swap>
bool strict_run_impl(unsigned char *a, size_t n, size_t es, M_sort_compar_t cmp, void *thunk, const Swap &swap)
{
    int dir = cmp(a, a + es, thunk);
    if (dir == 0)
        return false;
    for (size_t i = 1; i + 1 < n; i++) {
        int r = cmp(a + i * es, a + (i + 1) * es, thunk);
        if (r == 0 || (r < 0) != (dir < 0))
            return false;
    }
    if (dir > 0) {
        for (size_t i = 0, j = n - 1; i < j; i++, j--)
            swap(a + i * es, a + j * es);
    }
    return true;
}

bool strict_run(unsigned char *a, size_t n, size_t es, M_sort_compar_t cmp, void *thunk);

// ---- merge sort -------------------------------------------------------------

// Element size known at compile time (4, 8) or, with Fixed = 0, at run time.
template <size_t Fixed>
struct elem_size {
    size_t es;
    size_t operator()() const { return Fixed != 0 ? Fixed : es; }
};

// Stable insertion sort for short runs.
template <size_t Fixed>
void insertion_stable(unsigned char *a, size_t n, elem_size<Fixed> size, M_sort_compar_t cmp, void *thunk,
                      unsigned char *tmp)
{
    const size_t es = size();
    for (size_t i = 1; i < n; i++) {
        unsigned char *cur = a + i * es;
        if (cmp(cur - es, cur, thunk) <= 0)
            continue;
        size_t j = i - 1;
        while (j > 0 && cmp(a + (j - 1) * es, cur, thunk) > 0)
            j--;
        std::memcpy(tmp, cur, es);
        std::memmove(a + (j + 1) * es, a + j * es, (i - j) * es);
        std::memcpy(a + j * es, tmp, es);
    }
}

// Sorts a[0..n) using tmp (room for ceil(n/2) + 1 elements) for the merge.
template <size_t Fixed>
void merge_impl(unsigned char *a, size_t n, elem_size<Fixed> size, M_sort_compar_t cmp, void *thunk,
                unsigned char *tmp)
{
    const size_t es = size();
    if (n <= 12) {
        insertion_stable(a, n, size, cmp, thunk, tmp);
        return;
    }
    size_t         n1 = (n + 1) / 2;
    size_t         n2 = n - n1;
    unsigned char *b  = a + n1 * es;
    merge_impl(a, n1, size, cmp, thunk, tmp);
    merge_impl(b, n2, size, cmp, thunk, tmp);

    // Already in order: nothing to merge.
    if (cmp(b - es, b, thunk) <= 0)
        return;

    // Merge the first half (copied aside) with the second, taking from the
    // first while it is not greater, so equal elements keep their order.
    std::memcpy(tmp, a, n1 * es);
    unsigned char *p1  = tmp;
    unsigned char *e1  = tmp + n1 * es;
    unsigned char *p2  = b;
    unsigned char *e2  = a + n * es;
    unsigned char *out = a;
    while (p1 < e1 && p2 < e2) {
        if (cmp(p1, p2, thunk) <= 0) {
            std::memcpy(out, p1, es);
            p1 += es;
        } else {
            std::memcpy(out, p2, es);
            p2 += es;
        }
        out += es;
    }
    // The rest of the second half is already in place.
    if (p1 < e1)
        std::memcpy(out, p1, static_cast<size_t>(e1 - p1));
}

bool strict_run(unsigned char *a, size_t n, size_t es, M_sort_compar_t cmp, void *thunk)
{
    if (es == 8)
        return strict_run_impl(a, n, es, cmp, thunk, swapper<8>{8});
    if (es == 4)
        return strict_run_impl(a, n, es, cmp, thunk, swapper<4>{4});
    return strict_run_impl(a, n, es, cmp, thunk, swapper<0>{es});
}

} // namespace

extern "C" {

bool M_sort_binary_search(const void *base, size_t nmemb, size_t esize, const void *key, bool stable,
                          M_sort_compar_t compar, void *thunk, size_t *idx)
{
    if (base == NULL || key == NULL || compar == NULL || esize == 0)
        return false;
    bool   found     = false;
    size_t found_idx = 0;
    bsearch_core(base, nmemb, esize, key, stable, compar, thunk, false, &found, &found_idx);
    if (found && idx != NULL)
        *idx = found_idx;
    return found;
}

size_t M_sort_binary_insert_idx(const void *base, size_t nmemb, size_t esize, const void *key, bool stable,
                                M_sort_compar_t compar, void *thunk)
{
    if (base == NULL || key == NULL || compar == NULL || esize == 0)
        return nmemb;
    bool   found     = false;
    size_t found_idx = 0;
    return bsearch_core(base, nmemb, esize, key, stable, compar, thunk, true, &found, &found_idx);
}

void M_sort_mergesort(void *base, size_t nmemb, size_t esize, M_sort_compar_t compar, void *thunk)
{
    if (base == NULL || nmemb < 2 || esize == 0 || compar == NULL)
        return;
    unsigned char *tmp = static_cast<unsigned char *>(M_malloc(((nmemb + 1) / 2 + 1) * esize));
    unsigned char *a   = static_cast<unsigned char *>(base);
    if (esize == 4)
        merge_impl(a, nmemb, elem_size<4>{4}, compar, thunk, tmp);
    else if (esize == 8)
        merge_impl(a, nmemb, elem_size<8>{8}, compar, thunk, tmp);
    else
        merge_impl(a, nmemb, elem_size<0>{esize}, compar, thunk, tmp);
    M_free(tmp);
}

void M_sort_qsort(void *base, size_t nmemb, size_t esize, M_sort_compar_t compar, void *thunk)
{
    if (base == NULL || nmemb < 2 || esize == 0 || compar == NULL)
        return;
    unsigned char *a = static_cast<unsigned char *>(base);
    if (strict_run(a, nmemb, esize, compar, thunk))
        return;
    if (esize == 8)
        qsort_impl(a, nmemb, esize, compar, thunk, swapper<8>{8});
    else if (esize == 4)
        qsort_impl(a, nmemb, esize, compar, thunk, swapper<4>{4});
    else
        qsort_impl(a, nmemb, esize, compar, thunk, swapper<0>{esize});
}

} // extern "C"
