/* Sorting, binary search and the comparators every container uses.
 *
 * Arrays hold elements of any fixed size. Comparators receive the ADDRESSES
 * of two elements (for arrays of pointers: the addresses of two slots that
 * hold the pointers) and return a negative value, 0 or a positive value as
 * the first sorts before, equal to or after the second. The thunk is passed
 * through unchanged. A search key is passed like an element (its address)
 * and is always the first argument: compare(key, element, thunk). */
#ifndef QUARNIX_BASE_M_SORT_H
#define QUARNIX_BASE_M_SORT_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef int (*M_sort_compar_t)(const void *arg1, const void *arg2, void *thunk);

/* Searches a sorted array for key. With stable set, the first of several
 * equal elements is found. idx (may be NULL) receives the index on success. */
M_API bool M_sort_binary_search(const void *base, size_t nmemb, size_t esize, const void *key, bool stable,
                                M_sort_compar_t compar, void *thunk, size_t *idx);

/* Index at which key would be inserted to keep the array sorted. With stable
 * set, after every element equal to key. A NULL base, key or comparator
 * gives nmemb. */
M_API size_t M_sort_binary_insert_idx(const void *base, size_t nmemb, size_t esize, const void *key, bool stable,
                                      M_sort_compar_t compar, void *thunk);

/* Stable merge sort (equal elements keep their order). */
M_API void M_sort_mergesort(void *base, size_t nmemb, size_t esize, M_sort_compar_t compar, void *thunk);

/* Quicksort (not stable). */
M_API void M_sort_qsort(void *base, size_t nmemb, size_t esize, M_sort_compar_t compar, void *thunk);

/* Each slot holds a string pointer (const char *); byte order, NULL as "". */
M_API int M_sort_compar_str(const void *arg1, const void *arg2, void *thunk);
M_API int M_sort_compar_str_desc(const void *arg1, const void *arg2, void *thunk);
/* The same ignoring ASCII case. */
M_API int M_sort_compar_str_casecmp(const void *arg1, const void *arg2, void *thunk);
M_API int M_sort_compar_str_casecmp_desc(const void *arg1, const void *arg2, void *thunk);

/* Each slot holds a pointer to a uint64_t (as hash-table keys and list
 * values are stored); a NULL slot address or NULL pointer counts as 0. */
M_API int M_sort_compar_u64(const void *arg1, const void *arg2, void *thunk);
M_API int M_sort_compar_u64_desc(const void *arg1, const void *arg2, void *thunk);

/* Compares the pointer values stored in the elements. The same element
 * address gives 0 without reading it; a NULL element address sorts first
 * (last in the descending form). */
M_API int M_sort_compar_vp(const void *arg1, const void *arg2, void *thunk);
M_API int M_sort_compar_vp_desc(const void *arg1, const void *arg2, void *thunk);

/* Each slot holds a pointer to a wrapped blob (see M_bin_wrap): the whole
 * blocks, length prefix included, are compared byte by byte. The same
 * address gives 0 and a NULL one sorts first. */
M_API int M_sort_compar_binwraped(const void *arg1, const void *arg2, void *thunk);

M_END_IMPORTS

#endif
