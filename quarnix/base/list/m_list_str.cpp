// List of strings over M_list: values are copied with M_strdup and freed
// with M_free.
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace {

// Gives a typed string interface to the generic M_list by casting the handle, so a M_list_str is
// an M_list seen through another pointer type. Creation picks the comparator and installs M_strdup
// and M_free as callbacks, and later calls forward to M_list with the value or index they were
// given. Two flag sets stay separate: the public string flags are translated into M_list flags,
// while match types are masked before being passed on. Only split and join hold logic of their
// own, and both are built from the small wrappers here.
inline M_list *L(M_list_str *d)
{
    return reinterpret_cast<M_list *>(d);
}

inline const M_list *L(const M_list_str *d)
{
    return reinterpret_cast<const M_list *>(d);
}

void str_free(void *p)
{
    M_free(p);
}

// Picks one of four comparators from two independent bits, direction and case. Without the
// descending bit the result is ascending, even for a list that is not sorted, because value
// matching needs a comparator too.
M_sort_compar_t str_compar(uint32_t flags)
{
    bool casecmp = (flags & M_LIST_STR_CASECMP) != 0;
    if (flags & M_LIST_STR_SORTDESC)
        return casecmp ? M_sort_compar_str_casecmp_desc : M_sort_compar_str_desc;
    return casecmp ? M_sort_compar_str_casecmp : M_sort_compar_str;
}

// The stable bit alone is enough to make the list sorted, since stability means nothing without an
// order. The ascending bit has its effect here only; str_compar does not look at it.
uint32_t sort_flags(uint32_t flags)
{
    uint32_t f = 0;
    if (flags & (M_LIST_STR_SORTASC | M_LIST_STR_SORTDESC | M_LIST_STR_STABLE))
        f |= M_LIST_SORTED;
    if (flags & M_LIST_STR_STABLE)
        f |= M_LIST_STABLE;
    return f;
}

// Lets through only the pointer and match-all bits, so other bits in the caller's type never reach
// M_list.
inline uint32_t match(uint32_t type)
{
    return type & (M_LIST_MATCH_PTR | M_LIST_MATCH_ALL);
}

} // namespace

extern "C" {

void *M_list_str_duplicate_func(const void *arg)
{
    return M_strdup(static_cast<const char *>(arg));
}

M_list_str *M_list_str_create(uint32_t flags)
{
    // The same copy function serves for inserting and for duplicating a list, so each stored
    // string is a separate allocation that str_free can release.
    struct M_list_callbacks cb = {str_compar(flags), M_list_str_duplicate_func, M_list_str_duplicate_func, str_free};
    uint32_t                lf = sort_flags(flags);
    if (flags & M_LIST_STR_STACK)
        lf |= M_LIST_STACK;
    if (flags & M_LIST_STR_SET)
        lf |= M_LIST_SET_VAL;
    if (flags & M_LIST_STR_NEVERSHRINK)
        lf |= M_LIST_NEVERSHRINK;
    return reinterpret_cast<M_list_str *>(M_list_create(&cb, lf));
}

void M_list_str_destroy(M_list_str *d)
{
    M_list_destroy(L(d), true);
}

// Only the order, case and stable bits are used. Stack, set and never-shrink bits in flags are
// ignored here; they are read at creation.
bool M_list_str_change_sorting(M_list_str *d, uint32_t flags)
{
    if (d == NULL)
        return false;
    M_list_change_sorting(L(d), str_compar(flags), sort_flags(flags), NULL);
    return true;
}

bool M_list_str_insert(M_list_str *d, const char *val)
{
    return M_list_insert(L(d), val);
}

size_t M_list_str_insert_idx(const M_list_str *d, const char *val)
{
    return M_list_insert_idx(L(d), val);
}

bool M_list_str_insert_at(M_list_str *d, const char *val, size_t idx)
{
    return M_list_insert_at(L(d), val, idx);
}

void M_list_str_insert_begin(M_list_str *d)
{
    M_list_insert_begin(L(d));
}

void M_list_str_insert_end(M_list_str *d)
{
    M_list_insert_end(L(d));
}

size_t M_list_str_len(const M_list_str *d)
{
    return M_list_len(L(d));
}

size_t M_list_str_count(const M_list_str *d, const char *val, uint32_t type)
{
    return M_list_count(L(d), val, match(type));
}

bool M_list_str_index_of(const M_list_str *d, const char *val, uint32_t type, size_t *idx)
{
    return M_list_index_of(L(d), val, match(type), idx);
}

const char *M_list_str_first(const M_list_str *d)
{
    return static_cast<const char *>(M_list_first(L(d)));
}

const char *M_list_str_last(const M_list_str *d)
{
    return static_cast<const char *>(M_list_last(L(d)));
}

const char *M_list_str_at(const M_list_str *d, size_t idx)
{
    return static_cast<const char *>(M_list_at(L(d), idx));
}

// The string leaves the list without being freed, so the caller owns it and must release it with
// M_free. The other take calls work the same way.
char *M_list_str_take_first(M_list_str *d)
{
    return static_cast<char *>(M_list_take_first(L(d)));
}

char *M_list_str_take_last(M_list_str *d)
{
    return static_cast<char *>(M_list_take_last(L(d)));
}

char *M_list_str_take_at(M_list_str *d, size_t idx)
{
    return static_cast<char *>(M_list_take_at(L(d), idx));
}

bool M_list_str_remove_first(M_list_str *d)
{
    return M_list_remove_first(L(d));
}

bool M_list_str_remove_last(M_list_str *d)
{
    return M_list_remove_last(L(d));
}

bool M_list_str_remove_at(M_list_str *d, size_t idx)
{
    return M_list_remove_at(L(d), idx);
}

size_t M_list_str_remove_val(M_list_str *d, const char *val, uint32_t type)
{
    return M_list_remove_val(L(d), val, match(type));
}

bool M_list_str_remove_range(M_list_str *d, size_t start, size_t end)
{
    return M_list_remove_range(L(d), start, end);
}

void M_list_str_remove_duplicates(M_list_str *d, uint32_t type)
{
    M_list_remove_duplicates(L(d), match(type));
}

size_t M_list_str_replace_val(M_list_str *d, const char *old_val, const char *new_val, uint32_t type)
{
    return M_list_replace_val(L(d), old_val, new_val, match(type));
}

bool M_list_str_replace_at(M_list_str *d, const char *val, size_t idx)
{
    return M_list_replace_at(L(d), val, idx);
}

bool M_list_str_swap(M_list_str *d, size_t idx1, size_t idx2)
{
    return M_list_swap(L(d), idx1, idx2);
}

M_list_str *M_list_str_duplicate(const M_list_str *d)
{
    return reinterpret_cast<M_list_str *>(M_list_duplicate(L(d)));
}

// Duplicates are judged by value, through the comparator chosen at creation, so a case-insensitive
// list treats "A" and "a" as equal.
void M_list_str_merge(M_list_str **dest, M_list_str *src, bool include_duplicates)
{
    M_list_merge(reinterpret_cast<M_list **>(dest), L(src), include_duplicates, M_LIST_MATCH_VAL);
}

// A NULL s gives an empty list, not NULL. With keep_empty off, the parts "a", "" and "b" become a
// two-element list; with it on, all three are inserted. Order and uniqueness then follow flags, so
// a sorted list does not keep the order of the input.
M_list_str *M_list_str_split(unsigned char delim, const char *s, uint32_t flags, bool keep_empty)
{
    M_list_str *d = M_list_str_create(flags);
    if (d == NULL || s == NULL)
        return d;
    size_t num   = 0;
    char **parts = M_str_explode_str(delim, s, &num);
    // The begin and end calls bracket the whole batch of inserts and must stay paired; no return
    // may be added between them.
    M_list_str_insert_begin(d);
    for (size_t i = 0; i < num; i++) {
        if (!keep_empty && (parts[i] == NULL || parts[i][0] == '\0'))
            continue;
        M_list_str_insert(d, parts[i] == NULL ? "" : parts[i]);
    }
    M_list_str_insert_end(d);
    // The inserts stored copies, so the exploded parts can be released as a whole, skipped ones
    // included.
    M_str_explode_free(parts, num);
    return d;
}

// Joins the elements from start to end, both inclusive, in two passes: the first measures, the
// second copies into one exact allocation that the caller frees. An empty list, a start past the
// last element or an end before start gives NULL rather than an empty string.
char *M_list_str_join_range_str(const M_list_str *d, const char *delim, size_t start, size_t end)
{
    size_t len = M_list_str_len(d);
    if (len == 0 || start >= len || end < start)
        return NULL;
    // Clamping lets callers pass SIZE_MAX for "to the end". It also keeps the loops finite, as i
    // <= SIZE_MAX would always hold.
    if (end >= len)
        end = len - 1;
    size_t dlen  = delim ? std::strlen(delim) : 0;
    // Starts at 1 for the terminator. For "a" and "bc" with delimiter ", " the total is 1 + 1 + (2
    // + 2) = 6, which fits "a, bc" and its NUL.
    size_t total = 1;
    for (size_t i = start; i <= end; i++) {
        const char *s = M_list_str_at(d, i);
        total += (s ? std::strlen(s) : 0) + (i > start ? dlen : 0);
    }
    char  *out = static_cast<char *>(M_malloc(total));
    size_t pos = 0;
    for (size_t i = start; i <= end; i++) {
        // Must mirror the measuring pass exactly: a delimiter goes before each element but the
        // first of the range, even if the element is empty.
        if (i > start && dlen) {
            std::memcpy(out + pos, delim, dlen);
            pos += dlen;
        }
        const char *s = M_list_str_at(d, i);
        size_t      n = s ? std::strlen(s) : 0;
        if (n) {
            std::memcpy(out + pos, s, n);
            pos += n;
        }
    }
    out[pos] = '\0';
    return out;
}

char *M_list_str_join_str(const M_list_str *d, const char *delim)
{
    return M_list_str_join_range_str(d, delim, 0, SIZE_MAX);
}

char *M_list_str_join_range(const M_list_str *d, unsigned char delim, size_t start, size_t end)
{
    // A delimiter of 0 makes an empty separator string, so the elements are joined with nothing
    // between them.
    char sep[2] = {static_cast<char>(delim), '\0'};
    return M_list_str_join_range_str(d, sep, start, end);
}

char *M_list_str_join(const M_list_str *d, unsigned char delim)
{
    return M_list_str_join_range(d, delim, 0, SIZE_MAX);
}

} // extern "C"
