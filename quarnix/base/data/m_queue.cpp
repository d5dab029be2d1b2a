// Pointer queue: a linked list of the values (sorted when a comparator was
// given) plus an index from each value pointer to its list node, so that
// membership tests and removal by value cost one hash lookup.
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_queue.h>
#include <quarnix/base/m_sort.h>

// Both containers hold the same pointers: an insertion adds to both and a removal drops from both,
// so a change to one alone would leave lookups pointing at dead nodes. Members are destroyed
// through the list, while the index merely borrows them.
struct M_queue {
    M_llist     *list;
    M_hashtable *index; // value pointer -> M_llist_node
};

namespace {

// Cursor value after the last node of a walk.
M_queue_foreach_t *const FOREACH_END = reinterpret_cast<M_queue_foreach_t *>(static_cast<uintptr_t>(1));

M_llist_node *node_of(const M_queue *q, const void *member)
{
    // The stored value is the list node itself, so a hit needs no walk through the list.
    void *node = NULL;
    if (!M_hashtable_get(q->index, member, &node))
        return NULL;
    return static_cast<M_llist_node *>(node);
}

// Unlinks a member; destroys it through the free callback when asked.
bool detach(M_queue *q, void *member, bool destroy)
{
    if (q == NULL || member == NULL)
        return false;
    M_llist_node *node = node_of(q, member);
    if (node == NULL)
        return false;
    // The index entry goes first, so no entry is left that refers to a node the list is about to
    // release.
    M_hashtable_remove(q->index, member, false);
    if (destroy)
        M_llist_remove_node(node);
    else
        M_llist_take_node(node);
    return true;
}

} // namespace

extern "C" {

M_queue *M_queue_create(M_sort_compar_t sort_cb, M_queue_free_func free_cb)
{
    struct M_llist_callbacks lcb = {sort_cb, NULL, NULL, free_cb};
    M_queue *q = static_cast<M_queue *>(M_malloc_zero(sizeof(*q)));
    q->list    = M_llist_create(&lcb, sort_cb ? M_LLIST_SORTED : M_LLIST_NONE);
    // Lookups go by the pointer's address and not by the sort callback, so two members that sort
    // as equal are still told apart.
    q->index   = M_hashtable_create(16, 75, M_hash_func_hash_vp, M_sort_compar_vp, M_HASHTABLE_NONE, NULL);
    return q;
}

void M_queue_destroy(M_queue *queue)
{
    if (queue == NULL)
        return;
    // The index values are list nodes, so they are left alone here; destroying the list afterwards
    // releases the nodes and their members.
    M_hashtable_destroy(queue->index, false);
    M_llist_destroy(queue->list, true);
    M_free(queue);
}

bool M_queue_insert(M_queue *queue, void *member)
{
    // A pointer already present is refused, because the index can map it to one node alone.
    if (queue == NULL || member == NULL || M_hashtable_get(queue->index, member, NULL))
        return false;
    M_llist_node *node = M_llist_insert(queue->list, member);
    // A failed list insertion returns before the index is touched, so both containers stay in
    // step.
    if (node == NULL)
        return false;
    M_hashtable_insert(queue->index, member, node);
    return true;
}

bool M_queue_remove(M_queue *queue, void *member)
{
    return detach(queue, member, true);
}

bool M_queue_take(M_queue *queue, void *member)
{
    return detach(queue, member, false);
}

bool M_queue_exists(const M_queue *queue, const void *member)
{
    if (queue == NULL || member == NULL)
        return false;
    return M_hashtable_get(queue->index, member, NULL);
}

size_t M_queue_len(const M_queue *queue)
{
    return queue == NULL ? 0 : M_llist_len(queue->list);
}

void *M_queue_first(const M_queue *queue)
{
    return queue == NULL ? NULL : M_llist_node_val(M_llist_first(queue->list));
}

void *M_queue_last(const M_queue *queue)
{
    return queue == NULL ? NULL : M_llist_node_val(M_llist_last(queue->list));
}

void *M_queue_take_first(M_queue *queue)
{
    if (queue == NULL)
        return NULL;
    M_llist_node *node = M_llist_first(queue->list);
    if (node == NULL)
        return NULL;
    // The value is read while the node still exists, since taking the node out releases it.
    void *member = M_llist_node_val(node);
    M_hashtable_remove(queue->index, member, false);
    M_llist_take_node(node);
    return member;
}

// A NULL cursor starts the walk. With members A, B and C the calls yield A with the cursor at B, B
// with the cursor at C, C with FOREACH_END, and then false with the cursor back at NULL, ready for
// a new walk.
bool M_queue_foreach(const M_queue *queue, M_queue_foreach_t **cursor, void **member)
{
    if (queue == NULL || cursor == NULL)
        return false;
    if (*cursor == FOREACH_END) {
        *cursor = NULL;
        return false;
    }
    M_llist_node *node =
        (*cursor == NULL) ? M_llist_first(queue->list) : reinterpret_cast<M_llist_node *>(*cursor);
    if (node == NULL) {
        *cursor = NULL;
        return false;
    }
    // The successor is fetched before returning, so the caller may remove the member just
    // received. Removing the successor instead would leave the cursor on a dead node.
    M_llist_node *next = M_llist_node_next(node);
    *cursor            = next ? reinterpret_cast<M_queue_foreach_t *>(next) : FOREACH_END;
    if (member)
        *member = M_llist_node_val(node);
    return true;
}

void M_queue_foreach_free(M_queue_foreach_t *cursor)
{
    (void)cursor;
}

} // extern "C"
