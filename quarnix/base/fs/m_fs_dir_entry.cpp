// Directory entries and entry lists with multi-key sorting.
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/fs/m_fs_int.hpp"

using namespace quarnix::fs_int;

// Owns its entries through the list: destroying or removing frees them, while
// M_fs_dir_entries_take_at hands one back to the caller. Sorting and merging move the entry
// pointers about and never copy an entry.
struct M_fs_dir_entries {
    M_list_t *items; /* owns the entries */
};

namespace {

int sign_of(int64_t a, int64_t b)
{
    // Compared rather than subtracted, because the difference of two 64-bit times can overflow and
    // would not fit in an int.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// A negative result puts a first. An unknown kind, like M_FS_DIR_SORT_NONE, calls the two equal
// and so leaves the order to the other key.
int compare_kind(const M_fs_dir_entry_t *a, const M_fs_dir_entry_t *b, M_fs_dir_sort_t kind)
{
    switch (kind) {
        case M_FS_DIR_SORT_NAME_CASECMP: return M_str_casecmpsort(a->name, b->name);
        case M_FS_DIR_SORT_NAME_CMP: return M_str_cmpsort(a->name, b->name);
        case M_FS_DIR_SORT_ISDIR: {
            const bool da = a->type == M_FS_TYPE_DIR;
            const bool db = b->type == M_FS_TYPE_DIR;
            // Directories come before everything else when the key ascends, and after it when the
            // key descends.
            return da == db ? 0 : (da ? -1 : 1);
        }
        case M_FS_DIR_SORT_ISHIDDEN:
            return a->hidden == b->hidden ? 0 : (a->hidden ? -1 : 1);
        case M_FS_DIR_SORT_SIZE: {
            // Sizes are unsigned 64-bit values, so they are compared here and not through sign_of,
            // which takes signed ones.
            const uint64_t sa = M_fs_info_get_size(a->info);
            const uint64_t sb = M_fs_info_get_size(b->info);
            return sa < sb ? -1 : (sa > sb ? 1 : 0);
        }
        case M_FS_DIR_SORT_ATIME: return sign_of(M_fs_info_get_atime(a->info), M_fs_info_get_atime(b->info));
        case M_FS_DIR_SORT_MTIME: return sign_of(M_fs_info_get_mtime(a->info), M_fs_info_get_mtime(b->info));
        case M_FS_DIR_SORT_CTIME: return sign_of(M_fs_info_get_ctime(a->info), M_fs_info_get_ctime(b->info));
        case M_FS_DIR_SORT_NONE:
        default: return 0;
    }
}

struct sort_keys {
    M_fs_dir_sort_t primary;
    bool            primary_asc;
    M_fs_dir_sort_t secondary;
    bool            secondary_asc;
};

int compare(const M_fs_dir_entry_t *a, const M_fs_dir_entry_t *b, const sort_keys &k)
{
    int r = compare_kind(a, b, k.primary);
    if (!k.primary_asc)
        r = -r;
    // The second key is consulted just for ties in the first, and each key has its own direction.
    // With ISDIR ascending and SIZE descending, directories come first and each group runs from
    // largest to smallest.
    if (r != 0)
        return r;
    r = compare_kind(a, b, k.secondary);
    return k.secondary_asc ? r : -r;
}

// Stable merge sort with a scratch array from the guarded allocator.
void merge_sort(M_fs_dir_entry_t **a, M_fs_dir_entry_t **tmp, size_t n, const sort_keys &k)
{
    if (n < 2)
        return;
    // Short runs use insertion sort, which needs no scratch space.
    if (n <= 8) {
        for (size_t i = 1; i < n; i++) {
            M_fs_dir_entry_t *v = a[i];
            size_t            j = i;
            // The strict comparison stops at an equal entry, so equal entries keep their order.
            while (j > 0 && compare(a[j - 1], v, k) > 0) {
                a[j] = a[j - 1];
                j--;
            }
            a[j] = v;
        }
        return;
    }
    const size_t mid = n / 2;
    // Both halves can share tmp, since the first has copied its result back into a before the
    // second starts.
    merge_sort(a, tmp, mid, k);
    merge_sort(a + mid, tmp, n - mid, k);
    size_t i = 0, j = mid, o = 0;
    // The right half wins just when it is strictly smaller; a tie takes the left entry, which
    // keeps the sort stable.
    while (i < mid && j < n)
        tmp[o++] = compare(a[j], a[i], k) < 0 ? a[j++] : a[i++];
    while (i < mid)
        tmp[o++] = a[i++];
    while (j < n)
        tmp[o++] = a[j++];
    for (size_t x = 0; x < n; x++)
        a[x] = tmp[x];
}

void free_entry(void *e)
{
    M_fs_dir_entry_destroy(static_cast<M_fs_dir_entry_t *>(e));
}

} // namespace

extern "C" {

M_fs_dir_entry_t *M_fs_dir_entry_create(void)
{
    // The zeroed memory matters: the setters free the old name and info, so these must start out
    // null.
    return static_cast<M_fs_dir_entry_t *>(M_malloc_zero(sizeof(M_fs_dir_entry_t)));
}

// Frees the names and the info with the entry. An entry still held by a list must be taken out
// first, or the list would free it again.
void M_fs_dir_entry_destroy(M_fs_dir_entry_t *entry)
{
    if (entry == nullptr)
        return;
    M_free(entry->name);
    M_free(entry->resolved_name);
    M_fs_info_destroy(entry->info);
    M_free(entry);
}

M_fs_type_t M_fs_dir_entry_get_type(const M_fs_dir_entry_t *e) { return e != nullptr ? e->type : M_FS_TYPE_UNKNOWN; }
bool M_fs_dir_entry_get_ishidden(const M_fs_dir_entry_t *e) { return e != nullptr && e->hidden; }
const char *M_fs_dir_entry_get_name(const M_fs_dir_entry_t *e) { return e != nullptr ? e->name : nullptr; }
const char *M_fs_dir_entry_get_resolved_name(const M_fs_dir_entry_t *e) { return e != nullptr ? e->resolved_name : nullptr; }
const M_fs_info_t *M_fs_dir_entry_get_info(const M_fs_dir_entry_t *e) { return e != nullptr ? e->info : nullptr; }
void M_fs_dir_entry_set_type(M_fs_dir_entry_t *e, M_fs_type_t type) { if (e != nullptr) e->type = type; }
void M_fs_dir_entry_set_hidden(M_fs_dir_entry_t *e, bool hidden) { if (e != nullptr) e->hidden = hidden; }

void M_fs_dir_entry_set_name(M_fs_dir_entry_t *e, const char *name)
{
    if (e == nullptr)
        return;
    // The copy is made before the old name is freed, so the argument may point into the entry's
    // own name.
    char *copy = sdup(name);
    M_free(e->name);
    e->name = copy;
}

void M_fs_dir_entry_set_resolved_name(M_fs_dir_entry_t *e, const char *name)
{
    if (e == nullptr)
        return;
    char *copy = sdup(name);
    M_free(e->resolved_name);
    e->resolved_name = copy;
}

// Takes info over without copying it; the entry frees it later. Setting the same pointer again
// must not free it, hence the comparison.
void M_fs_dir_entry_set_info(M_fs_dir_entry_t *e, M_fs_info_t *info)
{
    if (e == nullptr)
        return;
    if (e->info != info)
        M_fs_info_destroy(e->info);
    e->info = info;
}

M_fs_dir_entries_t *M_fs_dir_entries_create(void)
{
    static const M_list_callbacks cb = {nullptr, nullptr, nullptr, free_entry};
    auto *d  = static_cast<M_fs_dir_entries_t *>(M_malloc_zero(sizeof(M_fs_dir_entries_t)));
    d->items = M_list_create(&cb, M_LIST_NONE);
    return d;
}

void M_fs_dir_entries_destroy(M_fs_dir_entries_t *d)
{
    if (d == nullptr)
        return;
    M_list_destroy(d->items, true);
    M_free(d);
}

bool M_fs_dir_entries_insert(M_fs_dir_entries_t *d, M_fs_dir_entry_t *val)
{
    if (d == nullptr || val == nullptr)
        return false;
    return M_list_insert(d->items, val);
}

size_t M_fs_dir_entries_len(const M_fs_dir_entries_t *d)
{
    return d != nullptr ? M_list_len(d->items) : 0;
}

// The entry stays owned by the list, so the pointer is good only while the entry remains there.
const M_fs_dir_entry_t *M_fs_dir_entries_at(const M_fs_dir_entries_t *d, size_t idx)
{
    if (d == nullptr)
        return nullptr;
    return static_cast<const M_fs_dir_entry_t *>(M_list_at(d->items, idx));
}

// Ownership passes to the caller, who must free the entry with M_fs_dir_entry_destroy.
M_fs_dir_entry_t *M_fs_dir_entries_take_at(M_fs_dir_entries_t *d, size_t idx)
{
    if (d == nullptr)
        return nullptr;
    return static_cast<M_fs_dir_entry_t *>(M_list_take_at(d->items, idx));
}

bool M_fs_dir_entries_remove_at(M_fs_dir_entries_t *d, size_t idx)
{
    return d != nullptr && M_list_remove_at(d->items, idx);
}

bool M_fs_dir_entries_remove_range(M_fs_dir_entries_t *d, size_t start, size_t end)
{
    return d != nullptr && M_list_remove_range(d->items, start, end);
}

// Once both arguments are given, src is used up and the caller must not touch or free it
// afterwards.
void M_fs_dir_entries_merge(M_fs_dir_entries_t **dest, M_fs_dir_entries_t *src)
{
    if (dest == nullptr || src == nullptr)
        return;
    // With nothing in the destination, src simply takes its place, which saves moving the entries
    // one by one.
    if (*dest == nullptr || M_list_len((*dest)->items) == 0) {
        M_fs_dir_entries_destroy(*dest);
        *dest = src;
        return;
    }
    /* The entries move over; src goes without them. */
    const size_t n = M_list_len(src->items);
    for (size_t i = 0; i < n; i++)
        M_list_insert((*dest)->items, M_list_at(src->items, i));
    // Passing false keeps the entries alive, as they now belong to the destination list.
    M_list_destroy(src->items, false);
    M_free(src);
}

void M_fs_dir_entries_sort(M_fs_dir_entries_t *d, M_fs_dir_sort_t primary_sort, bool primary_asc,
                           M_fs_dir_sort_t secondary_sort, bool secondary_asc)
{
    const size_t n = M_fs_dir_entries_len(d);
    // A null list has length 0 and leaves here too.
    if (n < 2)
        return;
    const sort_keys    k{primary_sort, primary_asc, secondary_sort, secondary_asc};
    // One block serves as both arrays: for 3 entries it has 6 slots, the first 3 for the entries
    // and the rest as scratch space.
    M_fs_dir_entry_t **items = static_cast<M_fs_dir_entry_t **>(M_malloc(2 * n * sizeof(*items)));
    // Taking from the end while filling from the end keeps the original order, which the stable
    // sort needs for ties.
    for (size_t i = n; i-- > 0;)
        items[i] = static_cast<M_fs_dir_entry_t *>(M_list_take_last(d->items));
    merge_sort(items, items + n, n, k);
    for (size_t i = 0; i < n; i++)
        M_list_insert(d->items, items[i]);
    M_free(items);
}

} // extern "C"
