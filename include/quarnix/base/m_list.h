/* Dynamic lists: an array of untyped pointers with optional sorted order,
 * stack order, set semantics, batched insertion and automatic shrinking, and
 * the typed lists over it (strings, 64-bit integers, byte blocks).
 * Not thread-safe. */
#ifndef QUARNIX_BASE_M_LIST_H
#define QUARNIX_BASE_M_LIST_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_sort.h>

M_BEGIN_IMPORTS

/* ---------------------------------------------------------------------------
 * M_list: list of pointers
 * ------------------------------------------------------------------------ */

struct M_list;
/* Two names for one incomplete struct. Callers can hold only pointers to it, so its layout can
   change without touching code that uses the list. */
typedef struct M_list M_list;
typedef struct M_list M_list_t;

/* Has the same signature as M_hashtable_duplicate_func, so a function such as M_hash_void_strdup
   fits both a list and a hash table. */
typedef void *(*M_list_duplicate_func)(const void *arg);
typedef void (*M_list_free_func)(void *arg);

/* Callbacks given at create; the structure and each member may be NULL. */
struct M_list_callbacks {
    /* For a list of char * the callback receives pointers to char * and must dereference once to
       reach the string. A comparator written for the elements themselves would read the slot
       contents as data. */
    M_sort_compar_t       equality;         /* called with the addresses of two element slots */
    /* With the default the list holds the caller's own pointer, so when value_free is also set,
       that pointer must be one value_free can release and the caller must not free it as well. */
    M_list_duplicate_func duplicate_insert; /* default: the value itself */
    /* Kept apart from duplicate_insert so that a list can take pointers over as given on insert
       and still make real copies later. If copies end up sharing pointers with the first list
       while value_free is set, destroying the values of both would free them twice. */
    M_list_duplicate_func duplicate_copy;   /* used by M_list_duplicate and later replacements */
    M_list_free_func      value_free;       /* default: nothing */
};
typedef struct M_list_callbacks M_list_callbacks;

/* Bits to be combined with OR: a stable sorted list is M_LIST_SORTED | M_LIST_STABLE, 1 | 2 = 3.
   The typed lists below number their flags differently, so their values must not be passed to
   M_list_create. */
typedef enum {
    M_LIST_NONE        = 0,
    M_LIST_SORTED      = 1 << 0, /* needs an equality callback; not with M_LIST_STACK */
    M_LIST_STABLE      = 1 << 1, /* equal elements keep their insertion order */
    /* Inserting A, B and C in that order puts C at index 0 and A at index 2. */
    M_LIST_STACK       = 1 << 2, /* index 0 is the newest element */
    /* Two separate buffers both holding "abc" count as the same value here when equality compares
       the text, but as different entries under M_LIST_SET_PTR. */
    M_LIST_SET_VAL     = 1 << 3, /* refuse a value equal to one present; needs equality */
    M_LIST_SET_PTR     = 1 << 4, /* refuse a pointer already present */
    M_LIST_NEVERSHRINK = 1 << 5
} M_list_flags_t;

/* Matching by value is the absence of the PTR bit and cannot be tested with a mask.
   M_LIST_MATCH_ALL alone (2) means every equal value, and together with M_LIST_MATCH_PTR (3) every
   slot holding that same pointer. */
typedef enum {
    M_LIST_MATCH_VAL = 0,      /* equality callback */
    M_LIST_MATCH_PTR = 1 << 0, /* pointer identity */
    M_LIST_MATCH_ALL = 1 << 1  /* every match instead of one */
} M_list_match_type_t;

M_API M_list *M_list_create(const struct M_list_callbacks *callbacks, uint32_t flags) M_MALLOC;
M_API void M_list_destroy(M_list *d, bool destroy_vals);
/* sorted_flags: M_LIST_SORTED and M_LIST_STABLE only. */
M_API void M_list_change_sorting(M_list *d, M_sort_compar_t equality, uint32_t sorted_flags, void *thunk);
M_API bool M_list_insert(M_list *d, const void *val);
/* Takes a const list: it reports a position and inserts nothing. The index describes the list as
   it is now, so a later change to the list can make it stale. */
M_API size_t M_list_insert_idx(const M_list *d, const void *val);
M_API bool M_list_insert_at(M_list *d, const void *val, size_t idx);
/* Opens a batch of inserts that M_list_insert_end closes; the two calls belong together as a pair
   around the M_list_insert calls. */
M_API void M_list_insert_begin(M_list *d);
M_API void M_list_insert_end(M_list *d);
M_API size_t M_list_len(const M_list *d);
M_API size_t M_list_count(const M_list *d, const void *val, uint32_t type);
/* The result is split in two because 0 is a valid index: the return value says whether a match
   exists, idx says where. */
M_API bool M_list_index_of(const M_list *d, const void *val, uint32_t type, size_t *idx);
M_API const void *M_list_first(const M_list *d);
M_API const void *M_list_last(const M_list *d);
M_API const void *M_list_at(const M_list *d, size_t idx);
/* The take calls hand the element out as a non-const pointer and remove it from the list, whereas
   M_list_first, M_list_last and M_list_at give a const pointer to an element that stays. */
M_API void *M_list_take_first(M_list *d);
M_API void *M_list_take_last(M_list *d);
M_API void *M_list_take_at(M_list *d, size_t idx);
M_API bool M_list_remove_first(M_list *d);
M_API bool M_list_remove_last(M_list *d);
M_API bool M_list_remove_at(M_list *d, size_t idx);
/* Returns how many elements went, 0 when nothing matched. Without M_LIST_MATCH_ALL at most one is
   removed. */
M_API size_t M_list_remove_val(M_list *d, const void *val, uint32_t type);
M_API bool M_list_remove_range(M_list *d, size_t start, size_t end);
M_API void M_list_remove_duplicates(M_list *d, uint32_t type);
/* The replacement goes through duplicate_copy, not duplicate_insert. With M_LIST_MATCH_ALL one
   new_val can fill several slots, and a list that frees its values needs a separate copy in each. */
M_API size_t M_list_replace_val(M_list *d, const void *old_val, const void *new_val, uint32_t type);
M_API bool M_list_replace_at(M_list *d, const void *val, size_t idx);
M_API bool M_list_swap(M_list *d, size_t idx1, size_t idx2);
M_API M_list *M_list_duplicate(const M_list *d) M_MALLOC;
/* Takes the address of the destination pointer, so the call can change which list the caller
   holds, as M_hashtable_merge does when *dest is NULL. */
M_API void M_list_merge(M_list **dest, M_list *src, bool include_duplicates, uint32_t type);

/* ---------------------------------------------------------------------------
 * M_list_str: list of strings (copied; getters point into the list)
 * ------------------------------------------------------------------------ */

struct M_list_str;
typedef struct M_list_str M_list_str;
typedef struct M_list_str M_list_str_t;

typedef enum {
    /* Has the value 1, not 0 as M_LIST_NONE has, so a test of the flags against 0 does not
       recognise it. */
    M_LIST_STR_NONE       = 1 << 0,
    M_LIST_STR_SORTASC    = 1 << 1,
    M_LIST_STR_SORTDESC   = 1 << 2,
    M_LIST_STR_CASECMP    = 1 << 3, /* with SORTASC, SORTDESC or STABLE */
    /* Implies sorting by itself, unlike M_LIST_STABLE, which sits beside a separate M_LIST_SORTED
       bit. Alone (32) it sorts ascending; with SORTDESC (32 | 4 = 36) descending. */
    M_LIST_STR_STABLE     = 1 << 5, /* sorted, equal strings keep insertion order (ascending unless SORTDESC) */
    M_LIST_STR_STACK      = 1 << 6,
    M_LIST_STR_SET        = 1 << 7,
    M_LIST_STR_NEVERSHRINK = 1 << 8
} M_list_str_flags_t;

/* The values equal those of M_list_match_type_t. Since strings are copied on insert, the pointer
   the caller inserted does not match under M_LIST_STR_MATCH_PTR; a pointer obtained from a getter
   such as M_list_str_at does. */
typedef enum {
    M_LIST_STR_MATCH_VAL = 0,
    M_LIST_STR_MATCH_PTR = 1 << 0,
    M_LIST_STR_MATCH_ALL = 1 << 1
} M_list_str_match_type_t;

M_API void *M_list_str_duplicate_func(const void *arg) M_MALLOC;
M_API M_list_str *M_list_str_create(uint32_t flags) M_MALLOC;
/* There is no destroy_vals argument as in M_list_destroy, because the strings are the list's own
   copies. Pointers obtained from the getters are invalid afterwards. */
M_API void M_list_str_destroy(M_list_str *d);
/* Takes order flags in place of a comparator and, unlike M_list_change_sorting, returns a result
   that callers should check. */
M_API bool M_list_str_change_sorting(M_list_str *d, uint32_t flags);
M_API bool M_list_str_insert(M_list_str *d, const char *val);
M_API size_t M_list_str_insert_idx(const M_list_str *d, const char *val);
M_API bool M_list_str_insert_at(M_list_str *d, const char *val, size_t idx);
M_API void M_list_str_insert_begin(M_list_str *d);
M_API void M_list_str_insert_end(M_list_str *d);
M_API size_t M_list_str_len(const M_list_str *d);
M_API size_t M_list_str_count(const M_list_str *d, const char *val, uint32_t type);
M_API bool M_list_str_index_of(const M_list_str *d, const char *val, uint32_t type, size_t *idx);
M_API const char *M_list_str_first(const M_list_str *d);
M_API const char *M_list_str_last(const M_list_str *d);
M_API const char *M_list_str_at(const M_list_str *d, size_t idx);
M_API char *M_list_str_take_first(M_list_str *d);
M_API char *M_list_str_take_last(M_list_str *d);
M_API char *M_list_str_take_at(M_list_str *d, size_t idx);
M_API bool M_list_str_remove_first(M_list_str *d);
M_API bool M_list_str_remove_last(M_list_str *d);
M_API bool M_list_str_remove_at(M_list_str *d, size_t idx);
M_API size_t M_list_str_remove_val(M_list_str *d, const char *val, uint32_t type);
M_API bool M_list_str_remove_range(M_list_str *d, size_t start, size_t end);
M_API void M_list_str_remove_duplicates(M_list_str *d, uint32_t type);
M_API size_t M_list_str_replace_val(M_list_str *d, const char *old_val, const char *new_val, uint32_t type);
M_API bool M_list_str_replace_at(M_list_str *d, const char *val, size_t idx);
M_API bool M_list_str_swap(M_list_str *d, size_t idx1, size_t idx2);
M_API M_list_str *M_list_str_duplicate(const M_list_str *d) M_MALLOC;
M_API void M_list_str_merge(M_list_str **dest, M_list_str *src, bool include_duplicates);
/* Splits str on delim (empty pieces only with keep_empty); flags as for
 * M_list_str_create. A NULL str gives an empty list. */
M_API M_list_str *M_list_str_split(unsigned char delim, const char *s, uint32_t flags, bool keep_empty) M_MALLOC;
/* New string of the elements joined by delim; NULL for an empty list. */
M_API char *M_list_str_join(const M_list_str *d, unsigned char delim) M_MALLOC;
M_API char *M_list_str_join_range(const M_list_str *d, unsigned char delim, size_t start, size_t end) M_MALLOC;
/* A string delimiter allows separators longer than one character: "a" and "b" joined by ", " give
   "a, b". */
M_API char *M_list_str_join_str(const M_list_str *d, const char *delim) M_MALLOC;
M_API char *M_list_str_join_range_str(const M_list_str *d, const char *delim, size_t start, size_t end) M_MALLOC;

/* ---------------------------------------------------------------------------
 * M_list_u64: list of 64-bit integers
 * ------------------------------------------------------------------------ */

struct M_list_u64;
typedef struct M_list_u64 M_list_u64;
typedef struct M_list_u64 M_list_u64_t;

typedef enum {
    M_LIST_U64_NONE        = 1 << 0,
    M_LIST_U64_SORTASC     = 1 << 1,
    M_LIST_U64_SORTDESC    = 1 << 2,
    /* As in M_list_str, this bit alone (8) already means an ascending sorted list; with SORTDESC
       it is 8 | 4 = 12. */
    M_LIST_U64_STABLE      = 1 << 3, /* sorted (ascending unless SORTDESC), stable */
    M_LIST_U64_STACK       = 1 << 4,
    M_LIST_U64_SET         = 1 << 5,
    M_LIST_U64_NEVERSHRINK = 1 << 6
} M_list_u64_flags_t;

/* Integers have no pointer identity to match on, so ALL takes the value 1 here, where the other
   match types of M_list and M_list_str have PTR. Passing M_LIST_MATCH_ALL (2) would not set this
   bit. */
typedef enum {
    M_LIST_U64_MATCH_VAL = 0,
    M_LIST_U64_MATCH_ALL = 1 << 0
} M_list_u64_match_type_t;

M_API void *M_list_u64_duplicate_func(const void *arg) M_MALLOC;
M_API M_list_u64 *M_list_u64_create(uint32_t flags) M_MALLOC;
M_API void M_list_u64_destroy(M_list_u64 *d);
M_API bool M_list_u64_change_sorting(M_list_u64 *d, uint32_t flags);
M_API bool M_list_u64_insert(M_list_u64 *d, uint64_t val);
M_API size_t M_list_u64_insert_idx(const M_list_u64 *d, uint64_t val);
M_API bool M_list_u64_insert_at(M_list_u64 *d, uint64_t val, size_t idx);
M_API void M_list_u64_insert_begin(M_list_u64 *d);
M_API void M_list_u64_insert_end(M_list_u64 *d);
M_API size_t M_list_u64_len(const M_list_u64 *d);
M_API size_t M_list_u64_count(const M_list_u64 *d, uint64_t val);
M_API bool M_list_u64_index_of(const M_list_u64 *d, uint64_t val, size_t *idx);
/* The value comes back with no status, and any 64-bit number can be a stored element, so the
   result alone cannot show that the list was empty. Check M_list_u64_len first; the same holds for
   the last, at and take calls. */
M_API uint64_t M_list_u64_first(const M_list_u64 *d);
M_API uint64_t M_list_u64_last(const M_list_u64 *d);
M_API uint64_t M_list_u64_at(const M_list_u64 *d, size_t idx);
M_API uint64_t M_list_u64_take_first(M_list_u64 *d);
M_API uint64_t M_list_u64_take_last(M_list_u64 *d);
M_API uint64_t M_list_u64_take_at(M_list_u64 *d, size_t idx);
M_API bool M_list_u64_remove_first(M_list_u64 *d);
M_API bool M_list_u64_remove_last(M_list_u64 *d);
M_API bool M_list_u64_remove_at(M_list_u64 *d, size_t idx);
M_API size_t M_list_u64_remove_val(M_list_u64 *d, uint64_t val, uint32_t type);
M_API bool M_list_u64_remove_range(M_list_u64 *d, size_t start, size_t end);
M_API void M_list_u64_remove_duplicates(M_list_u64 *d);
M_API size_t M_list_u64_replace_val(M_list_u64 *d, uint64_t old_val, uint64_t new_val, uint32_t type);
M_API bool M_list_u64_replace_at(M_list_u64 *d, uint64_t val, size_t idx);
M_API bool M_list_u64_swap(M_list_u64 *d, size_t idx1, size_t idx2);
M_API M_list_u64 *M_list_u64_duplicate(const M_list_u64 *d) M_MALLOC;
M_API void M_list_u64_merge(M_list_u64 **dest, M_list_u64 *src, bool include_duplicates);

/* ---------------------------------------------------------------------------
 * M_list_bin: list of byte blocks (copied; getters point into the list)
 * ------------------------------------------------------------------------ */

struct M_list_bin;
typedef struct M_list_bin M_list_bin;
typedef struct M_list_bin M_list_bin_t;

/* There are no sort flags, so the order is insertion order or, with STACK, newest first. The
   numbers differ from the other lists: 2 is STACK here but SORTASC in M_list_u64. */
typedef enum {
    M_LIST_BIN_NONE        = 1 << 0,
    M_LIST_BIN_STACK       = 1 << 1,
    M_LIST_BIN_SET         = 1 << 2,
    M_LIST_BIN_NEVERSHRINK = 1 << 3
} M_list_bin_flags_t;

typedef enum {
    M_LIST_BIN_MATCH_VAL = 0,
    M_LIST_BIN_MATCH_ALL = 1 << 0
} M_list_bin_match_type_t;

M_API M_list_bin *M_list_bin_create(uint32_t flags) M_MALLOC;
M_API void M_list_bin_destroy(M_list_bin *d);
/* The length travels with the bytes, so a block may contain zero bytes anywhere; no terminator is
   looked for. */
M_API bool M_list_bin_insert(M_list_bin *d, const unsigned char *val, size_t len);
M_API size_t M_list_bin_insert_idx(const M_list_bin *d, const unsigned char *val, size_t len);
M_API bool M_list_bin_insert_at(M_list_bin *d, const unsigned char *val, size_t len, size_t idx);
M_API size_t M_list_bin_len(const M_list_bin *d);
M_API size_t M_list_bin_count(const M_list_bin *d, const unsigned char *val, size_t len);
M_API bool M_list_bin_index_of(const M_list_bin *d, const unsigned char *val, size_t len, size_t *idx);
/* The block has no terminator, so the length delivered through len is the only bound for reading
   it. */
M_API const unsigned char *M_list_bin_first(const M_list_bin *d, size_t *len);
M_API const unsigned char *M_list_bin_last(const M_list_bin *d, size_t *len);
M_API const unsigned char *M_list_bin_at(const M_list_bin *d, size_t idx, size_t *len);
/* Gives a non-const block that has left the list, unlike the const pointer of M_list_bin_at, which
   points into the list and must not be freed. */
M_API unsigned char *M_list_bin_take_first(M_list_bin *d, size_t *len);
M_API unsigned char *M_list_bin_take_last(M_list_bin *d, size_t *len);
M_API unsigned char *M_list_bin_take_at(M_list_bin *d, size_t idx, size_t *len);
M_API bool M_list_bin_remove_first(M_list_bin *d);
M_API bool M_list_bin_remove_last(M_list_bin *d);
M_API bool M_list_bin_remove_at(M_list_bin *d, size_t idx);
M_API size_t M_list_bin_remove_val(M_list_bin *d, const unsigned char *val, size_t len, uint32_t type);
M_API bool M_list_bin_remove_range(M_list_bin *d, size_t start, size_t end);
M_API void M_list_bin_remove_duplicates(M_list_bin *d);
/* Old and new block carry their own lengths because a replacement need not have the size of the
   block it replaces. */
M_API size_t M_list_bin_replace_val(M_list_bin *d, const unsigned char *old_val, size_t old_len,
                                    const unsigned char *new_val, size_t new_len, uint32_t type);
M_API bool M_list_bin_replace_at(M_list_bin *d, const unsigned char *val, size_t len, size_t idx);
M_API bool M_list_bin_swap(M_list_bin *d, size_t idx1, size_t idx2);
M_API M_list_bin *M_list_bin_duplicate(const M_list_bin *d) M_MALLOC;
M_API void M_list_bin_merge(M_list_bin **dest, M_list_bin *src, bool include_duplicates);

M_END_IMPORTS

#endif
