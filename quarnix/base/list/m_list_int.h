/* Internal helpers of the list module (not part of the public API). */
#ifndef QUARNIX_BASE_LIST_M_LIST_INT_H
#define QUARNIX_BASE_LIST_M_LIST_INT_H

#include <quarnix/base/m_list.h>
#include <quarnix/base/m_llist.h>

M_BEGIN_IMPORTS

/* Node of a linked list; the per-level next and previous links follow the
 * record in the same allocation (next[0..levels), then prev[0..levels)). */
struct M_llist_node {
    M_llist *parent;
    void    *val;
    size_t   levels;
};

/* Number of element slots of the list's storage block. */
size_t M_list_int_capacity(const M_list *d);

/* Number of levels of a sorted linked list (1 for unsorted ones). */
size_t M_llist_int_levels(const M_llist *d);

M_END_IMPORTS

#endif
