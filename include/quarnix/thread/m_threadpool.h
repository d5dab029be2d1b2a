/* Thread pool: short tasks run on worker threads that grow on demand between
 * a minimum and a maximum and retire after an idle time. Tasks are dispatched
 * under a job group (parent) that a caller can wait on. */
#ifndef QUARNIX_THREAD_M_THREADPOOL_H
#define QUARNIX_THREAD_M_THREADPOOL_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef struct M_threadpool M_threadpool_t;
typedef struct M_threadpool_parent M_threadpool_parent_t;

typedef void (*M_threadpool_task_t)(void *arg);

/* max_threads is raised to min_threads if lower (a pool that could never run
 * a thread is refused: NULL). idle_time_ms: how long a worker above the
 * minimum waits for work before it ends; UINT64_MAX = never, 0 = at once.
 * queue_max: taken when non-zero and at least the maximum thread count,
 * otherwise 8 x the maximum (SIZE_MAX if that overflows). */
M_API M_threadpool_t *M_threadpool_create(size_t min_threads, size_t max_threads, uint64_t idle_time_ms, size_t queue_max);

/* Stops and waits for every worker. Tasks still queued are dropped without
 * running; they count as done for their job groups, so a caller waiting on a
 * group is released. */
M_API void M_threadpool_destroy(M_threadpool_t *pool);

/* Job group of a pool (NULL for a NULL pool). */
M_API M_threadpool_parent_t *M_threadpool_parent_create(M_threadpool_t *pool);
/* False (nothing freed) while the group still has pending tasks. */
M_API bool M_threadpool_parent_destroy(M_threadpool_parent_t *parent);

/* Queues num_tasks tasks; task i gets task_args[i] (NULL when task_args is
 * NULL). Blocks while the queue is full. */
M_API void M_threadpool_dispatch(M_threadpool_parent_t *parent, M_threadpool_task_t task, void **task_args, size_t num_tasks);
/* As dispatch; finished(arg) runs after each task, on the worker. */
M_API void M_threadpool_dispatch_notify(M_threadpool_parent_t *parent, M_threadpool_task_t task, void **task_args, size_t num_tasks,
                                        M_threadpool_task_t finished);

/* Blocks until every task dispatched under the group has finished. */
M_API void M_threadpool_parent_wait(M_threadpool_parent_t *parent);
/* Blocks until the group's pool has an idle worker or may start one. */
M_API void M_threadpool_wait_available_thread(M_threadpool_parent_t *parent);

/* Queue limit minus queued tasks. */
M_API size_t M_threadpool_available_slots(const M_threadpool_t *pool);
/* Live workers. */
M_API size_t M_threadpool_num_threads(const M_threadpool_t *pool);

M_END_IMPORTS

#endif
