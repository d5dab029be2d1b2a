/* Pointer queue (insertion order, or sorted by a comparator) with
 * constant-time membership test and removal by value. Values are the
 * caller's pointers (not copied); the queue frees them through its free
 * callback on remove and destroy. Not thread-safe. */
#ifndef QUARNIX_BASE_M_QUEUE_H
#define QUARNIX_BASE_M_QUEUE_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_sort.h>

M_BEGIN_IMPORTS

struct M_queue;
typedef struct M_queue M_queue;
typedef struct M_queue M_queue_t;

/* Walk cursor of M_queue_foreach; start with a NULL cursor. */
struct M_queue_foreach_cursor;
typedef struct M_queue_foreach_cursor M_queue_foreach_t;

typedef void (*M_queue_free_func)(void *arg);

/* Sorted by sort_cb when given (on the addresses of two value slots), else
 * first in, first out. */
M_API M_queue *M_queue_create(M_sort_compar_t sort_cb, M_queue_free_func free_cb) M_MALLOC;
M_API void M_queue_destroy(M_queue *queue);
/* Refuses NULL and a pointer already queued. */
M_API bool M_queue_insert(M_queue *queue, void *member);
/* Removes the value and frees it. */
M_API bool M_queue_remove(M_queue *queue, void *member);
/* Removes the value without freeing it. */
M_API bool M_queue_take(M_queue *queue, void *member);
M_API bool M_queue_exists(const M_queue *queue, const void *member);
M_API size_t M_queue_len(const M_queue *queue);
M_API void *M_queue_first(const M_queue *queue);
M_API void *M_queue_last(const M_queue *queue);
M_API void *M_queue_take_first(M_queue *queue);
/* Returns the next value (the first when *cursor is NULL) and moves the
 * cursor on, so the value just returned may be removed or taken. After the
 * last value the next call resets the cursor and returns false. */
M_API bool M_queue_foreach(const M_queue *queue, M_queue_foreach_t **cursor, void **member);
M_API void M_queue_foreach_free(M_queue_foreach_t *cursor);

M_END_IMPORTS

#endif
