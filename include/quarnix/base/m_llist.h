/* Doubly linked list of untyped values whose nodes stay valid while other
 * nodes come and go. It can be circular; a sorted list is a skip list.
 * M_llist_str is its string form. Not thread-safe. */
#ifndef QUARNIX_BASE_M_LLIST_H
#define QUARNIX_BASE_M_LLIST_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_sort.h>

M_BEGIN_IMPORTS

struct M_llist;
typedef struct M_llist M_llist;
typedef struct M_llist M_llist_t;
struct M_llist_node;
typedef struct M_llist_node M_llist_node;
typedef struct M_llist_node M_llist_node_t;

typedef void *(*M_llist_duplicate_func)(const void *arg);
typedef void (*M_llist_free_func)(void *arg);

/* Callbacks given at create; the structure and each member may be NULL. */
struct M_llist_callbacks {
    M_sort_compar_t        equality;         /* on the addresses of two value slots, 0 = equal */
    M_llist_duplicate_func duplicate_insert; /* default: the value itself */
    M_llist_duplicate_func duplicate_copy;   /* used by M_llist_duplicate */
    M_llist_free_func      value_free;       /* default: nothing */
};
typedef struct M_llist_callbacks M_llist_callbacks;

typedef enum {
    M_LLIST_NONE     = 0,
    M_LLIST_SORTED   = 1 << 0, /* skip list ordered by the equality comparator */
    M_LLIST_CIRCULAR = 1 << 1  /* last node's next is the first; not with SORTED */
} M_llist_flags_t;

typedef enum {
    M_LLIST_MATCH_VAL = 0,
    M_LLIST_MATCH_PTR = 1 << 0,
    M_LLIST_MATCH_ALL = 1 << 1
} M_llist_match_type_t;

M_API M_llist *M_llist_create(const struct M_llist_callbacks *callbacks, uint32_t flags) M_MALLOC;
M_API void M_llist_destroy(M_llist *d, bool destroy_vals);
M_API bool M_llist_change_sorting(M_llist *d, M_sort_compar_t equality, void *thunk);
M_API M_llist_node *M_llist_insert(M_llist *d, const void *val);
M_API M_llist_node *M_llist_insert_first(M_llist *d, const void *val);
M_API M_llist_node *M_llist_insert_before(M_llist_node *n, const void *val);
M_API M_llist_node *M_llist_insert_after(M_llist_node *n, const void *val);
M_API void M_llist_set_first(M_llist_node *n);
M_API void M_llist_set_last(M_llist_node *n);
M_API bool M_llist_move_before(M_llist_node *move, M_llist_node *before);
M_API bool M_llist_move_after(M_llist_node *move, M_llist_node *after);
M_API size_t M_llist_len(const M_llist *d);
M_API M_llist_node *M_llist_first(const M_llist *d);
M_API M_llist_node *M_llist_last(const M_llist *d);
M_API M_llist_node *M_llist_node_next(const M_llist_node *n);
M_API M_llist_node *M_llist_node_prev(const M_llist_node *n);
M_API void *M_llist_node_val(const M_llist_node *n);
M_API M_llist_node *M_llist_find(const M_llist *d, const void *val, uint32_t type);
M_API size_t M_llist_count(const M_llist *d, const void *val, uint32_t type);
M_API size_t M_llist_remove_val(M_llist *d, const void *val, uint32_t type);
M_API void M_llist_remove_duplicates(M_llist *d, uint32_t type);
M_API void *M_llist_take_node(M_llist_node *n);
M_API bool M_llist_remove_node(M_llist_node *n);
M_API M_llist *M_llist_duplicate(const M_llist *d) M_MALLOC;
M_API void M_llist_merge(M_llist **dest, M_llist *src, bool include_duplicates, uint32_t type);

/* ---------------------------------------------------------------------------
 * M_llist_str: linked list of strings (copied with M_strdup, freed with M_free)
 * ------------------------------------------------------------------------ */

struct M_llist_str;
typedef struct M_llist_str M_llist_str;
typedef struct M_llist_str M_llist_str_t;
struct M_llist_str_node;
typedef struct M_llist_str_node M_llist_str_node;
typedef struct M_llist_str_node M_llist_str_node_t;

typedef enum {
    M_LLIST_STR_NONE     = 0,
    M_LLIST_STR_SORTASC  = 1 << 0,
    M_LLIST_STR_SORTDESC = 1 << 1,
    M_LLIST_STR_CASECMP  = 1 << 2, /* with SORTASC or SORTDESC */
    M_LLIST_STR_CIRCULAR = 1 << 3
} M_llist_str_flags_t;

typedef enum {
    M_LLIST_STR_MATCH_VAL = 0,
    M_LLIST_STR_MATCH_PTR = 1 << 0,
    M_LLIST_STR_MATCH_ALL = 1 << 1
} M_llist_str_match_type_t;

M_API void *M_llist_str_duplicate_func(const void *arg) M_MALLOC;
M_API M_llist_str *M_llist_str_create(uint32_t flags) M_MALLOC;
M_API void M_llist_str_destroy(M_llist_str *d);
/* flags as for M_llist_str_create (sort flags and CASECMP); only on an empty sorted list. */
M_API bool M_llist_str_change_sorting(M_llist_str *d, uint32_t flags);
M_API M_llist_str_node *M_llist_str_insert(M_llist_str *d, const char *val);
M_API M_llist_str_node *M_llist_str_insert_first(M_llist_str *d, const char *val);
M_API M_llist_str_node *M_llist_str_insert_before(M_llist_str_node *n, const char *val);
M_API M_llist_str_node *M_llist_str_insert_after(M_llist_str_node *n, const char *val);
M_API void M_llist_str_set_first(M_llist_str_node *n);
M_API void M_llist_str_set_last(M_llist_str_node *n);
M_API bool M_llist_str_move_before(M_llist_str_node *move, M_llist_str_node *before);
M_API bool M_llist_str_move_after(M_llist_str_node *move, M_llist_str_node *after);
M_API size_t M_llist_str_len(const M_llist_str *d);
M_API size_t M_llist_str_count(const M_llist_str *d, const char *val, uint32_t type);
M_API M_llist_str_node *M_llist_str_first(const M_llist_str *d);
M_API M_llist_str_node *M_llist_str_last(const M_llist_str *d);
M_API M_llist_str_node *M_llist_str_find(const M_llist_str *d, const char *val, uint32_t type);
M_API char *M_llist_str_take_node(M_llist_str_node *n);
M_API bool M_llist_str_remove_node(M_llist_str_node *n);
M_API size_t M_llist_str_remove_val(M_llist_str *d, const char *val, uint32_t type);
M_API void M_llist_str_remove_duplicates(M_llist_str *d, uint32_t type);
M_API M_llist_str_node *M_llist_str_node_next(const M_llist_str_node *n);
M_API M_llist_str_node *M_llist_str_node_prev(const M_llist_str_node *n);
M_API const char *M_llist_str_node_val(const M_llist_str_node *n);
M_API M_llist_str *M_llist_str_duplicate(const M_llist_str *d) M_MALLOC;
M_API void M_llist_str_merge(M_llist_str **dest, M_llist_str *src, bool include_duplicates);

M_END_IMPORTS

#endif
