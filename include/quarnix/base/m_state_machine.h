/* State-machine engine.
 *
 * A machine runs numbered states (ids are never 0) one after another, in
 * insertion order unless a state names its next id. A state is a function, a
 * nested machine (a private copy of another machine) with optional pre and
 * post hooks, or an interleaved group of nested machines run side by side.
 * Any state may carry a cleanup machine that runs when the machine stops
 * after having visited that state. The engine keeps its position between
 * calls: a state that must wait returns WAIT and is called again at the next
 * M_state_machine_run.
 *
 * Machines and cleanup machines share one type; the cleanup forms exist so
 * that code says which kind it builds. Insert functions copy the machines
 * they are given (the caller keeps and frees its own) and take over the list
 * of allowed next ids. Not thread-safe: one thread drives a machine tree at a
 * time. */
#ifndef QUARNIX_BASE_M_STATE_MACHINE_H
#define QUARNIX_BASE_M_STATE_MACHINE_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_list.h>

M_BEGIN_IMPORTS

struct M_state_machine;
typedef struct M_state_machine M_state_machine;
typedef struct M_state_machine M_state_machine_t;
typedef struct M_state_machine M_state_machine_cleanup_t;

/* Results of states and of M_state_machine_run: an unsigned 32-bit value
 * (a state may return anything; values outside 1 to 7 count as a failed
 * state). */
typedef uint32_t M_state_machine_status_t;
enum {
    M_STATE_MACHINE_STATUS_NONE            = 0,  /* not a valid result (an error) */
    M_STATE_MACHINE_STATUS_NEXT            = 1,  /* go to the next state */
    M_STATE_MACHINE_STATUS_PREV            = 2,  /* go back to the previous state */
    M_STATE_MACHINE_STATUS_CONTINUE        = 3,  /* next state without history; loops detected */
    M_STATE_MACHINE_STATUS_ERROR_STATE     = 4,  /* the state failed */
    M_STATE_MACHINE_STATUS_WAIT            = 5,  /* return; run the same state next time */
    M_STATE_MACHINE_STATUS_NEXT_AND_RETURN = 6,  /* move on, then return */
    M_STATE_MACHINE_STATUS_DONE            = 7,  /* the machine has finished */
    M_STATE_MACHINE_STATUS_UNUSED          = 8,  /* not used (an error when returned) */
    M_STATE_MACHINE_STATUS_ERROR_INVALID   = 9,  /* no machine given */
    M_STATE_MACHINE_STATUS_ERROR_NO_STATE  = 10, /* the current id names no state */
    M_STATE_MACHINE_STATUS_ERROR_NO_NEXT   = 11, /* no next state and no end allowed */
    M_STATE_MACHINE_STATUS_ERROR_BAD_NEXT  = 12, /* next id not among the allowed ones */
    M_STATE_MACHINE_STATUS_ERROR_SELF_NEXT = 13, /* transition to itself not allowed */
    M_STATE_MACHINE_STATUS_ERROR_NO_PREV   = 14, /* PREV with an empty history */
    M_STATE_MACHINE_STATUS_ERROR_INF_CONTINUE = 15 /* CONTINUE loop */
};

typedef enum {
    M_STATE_MACHINE_NONE                = 0,
    M_STATE_MACHINE_SINGLE_PREV         = 1 << 1, /* history holds only the most recent id */
    M_STATE_MACHINE_CONTINUE_LOOP       = 1 << 2, /* CONTINUE loops allowed */
    M_STATE_MACHINE_SELF_CALL           = 1 << 3, /* self transitions allowed */
    M_STATE_MACHINE_DONE_CLEANUP        = 1 << 4, /* DONE runs the cleanup machines first */
    M_STATE_MACHINE_ONE_CLEANUP         = 1 << 5, /* each cleanup machine at most once per stop */
    M_STATE_MACHINE_EXPLICIT_NEXT       = 1 << 6, /* no implied next id */
    M_STATE_MACHINE_LINEAR_END          = 1 << 7, /* no next id ends the machine as DONE */
    M_STATE_MACHINE_INTERLEAVED_ALL     = 1 << 8  /* interleaved states run all machines every pass */
} M_state_machine_flags_t;

/* Reasons handed to the state functions of cleanup machines; any other value
 * is the reason given to M_state_machine_reset. */
typedef uint32_t M_state_machine_cleanup_reason_t;
enum {
    M_STATE_MACHINE_CLEANUP_REASON_NONE   = 0,
    M_STATE_MACHINE_CLEANUP_REASON_DONE   = 1,
    M_STATE_MACHINE_CLEANUP_REASON_ERROR  = 2,
    M_STATE_MACHINE_CLEANUP_REASON_RESET  = 3,
    M_STATE_MACHINE_CLEANUP_REASON_CANCEL = 4
};

typedef enum {
    M_STATE_MACHINE_TRACE_NONE            = 0,
    M_STATE_MACHINE_TRACE_MACHINEENTER    = 1,
    M_STATE_MACHINE_TRACE_MACHINEEXIT     = 2,
    M_STATE_MACHINE_TRACE_STATE_START     = 3,
    M_STATE_MACHINE_TRACE_STATE_FINISH    = 4,
    M_STATE_MACHINE_TRACE_PRE_START       = 5,
    M_STATE_MACHINE_TRACE_PRE_FINISH      = 6,
    M_STATE_MACHINE_TRACE_POST_START      = 7,
    M_STATE_MACHINE_TRACE_POST_FINISH     = 8,
    M_STATE_MACHINE_TRACE_CLEANUP         = 9
} M_state_machine_trace_t;

/* The data pointer is the caller's, passed through every level unchanged.
 * *next starts at the implied next id (0 when there is none). */
typedef M_state_machine_status_t (*M_state_machine_state_cb)(void *data, uint64_t *next);
typedef M_state_machine_status_t (*M_state_machine_cleanup_cb)(void *data, M_state_machine_cleanup_reason_t reason,
                                                               uint64_t *next);
/* Returning false skips the nested machine; *status (preset to CONTINUE)
 * is then the state's result. */
typedef bool (*M_state_machine_pre_cb)(void *data, M_state_machine_status_t *status, uint64_t *next);
typedef M_state_machine_status_t (*M_state_machine_post_cb)(void *data, M_state_machine_status_t sub_status,
                                                            uint64_t *next);
typedef void (*M_state_machine_trace_cb)(M_state_machine_trace_t trace, uint64_t mndescr, const char *mdescr,
                                         uint64_t sndescr, const char *sdescr, const char *fulldescr, uint64_t id,
                                         M_state_machine_status_t status, bool run_sub, uint64_t next_id,
                                         void *thunk);

M_API M_state_machine_t *M_state_machine_create(uint64_t ndescr, const char *descr, uint32_t flags) M_MALLOC;
M_API void M_state_machine_destroy(M_state_machine_t *m);
M_API M_state_machine_cleanup_t *M_state_machine_cleanup_create(uint64_t ndescr, const char *descr,
                                                                uint32_t flags) M_MALLOC;
M_API void M_state_machine_cleanup_destroy(M_state_machine_cleanup_t *m);

/* Inserts refuse a NULL machine, id 0, a NULL function or nested machine and
 * an id already present, leaving the machine unchanged. The list of allowed
 * next ids (NULL: any) is always taken over, also when the insert is
 * refused (it is then freed). */
M_API bool M_state_machine_insert_state(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr,
                                        M_state_machine_state_cb func, M_state_machine_cleanup_t *cleanup,
                                        M_list_u64_t *next_ids);
M_API bool M_state_machine_cleanup_insert_state(M_state_machine_cleanup_t *m, uint64_t id, uint64_t ndescr,
                                                const char *descr, M_state_machine_cleanup_cb func,
                                                M_state_machine_cleanup_t *cleanup, M_list_u64_t *next_ids);
M_API bool M_state_machine_insert_sub_state_machine(M_state_machine_t *m, uint64_t id, uint64_t ndescr,
                                                    const char *descr, const M_state_machine_t *subm,
                                                    M_state_machine_pre_cb pre_cb, M_state_machine_post_cb post_cb,
                                                    M_state_machine_cleanup_t *cleanup, M_list_u64_t *next_ids);
M_API bool M_state_machine_cleanup_insert_sub_state_machine(M_state_machine_cleanup_t *m, uint64_t id,
                                                            uint64_t ndescr, const char *descr,
                                                            const M_state_machine_t *subm,
                                                            M_state_machine_pre_cb pre_cb,
                                                            M_state_machine_post_cb post_cb,
                                                            M_state_machine_cleanup_t *cleanup,
                                                            M_list_u64_t *next_ids);
M_API bool M_state_machine_cleanup_insert_cleanup_sub_state_machine(M_state_machine_cleanup_t *m, uint64_t id,
                                                                    uint64_t ndescr, const char *descr,
                                                                    const M_state_machine_cleanup_t *subm,
                                                                    M_state_machine_pre_cb pre_cb,
                                                                    M_state_machine_post_cb post_cb,
                                                                    M_state_machine_cleanup_t *cleanup,
                                                                    M_list_u64_t *next_ids);
M_API bool M_state_machine_insert_state_interleaved(M_state_machine_t *m, uint64_t id, uint64_t ndescr,
                                                    const char *descr, M_state_machine_pre_cb pre_cb,
                                                    M_state_machine_post_cb post_cb,
                                                    M_state_machine_cleanup_t *cleanup, M_list_u64_t *next_ids);
M_API bool M_state_machine_insert_sub_state_machine_interleaved(M_state_machine_t *m, uint64_t id,
                                                                const M_state_machine_t *subm);

M_API bool M_state_machine_remove_state(M_state_machine_t *m, uint64_t id);
M_API bool M_state_machine_cleanup_remove_state(M_state_machine_cleanup_t *m, uint64_t id);
M_API bool M_state_machine_has_state(const M_state_machine_t *m, uint64_t id);
M_API bool M_state_machine_cleanup_has_state(const M_state_machine_cleanup_t *m, uint64_t id);
/* The machine's own id list in insertion order (not a copy). */
M_API const M_list_u64_t *M_state_machine_list_states(const M_state_machine_t *m);
M_API const M_list_u64_t *M_state_machine_cleanup_list_states(const M_state_machine_cleanup_t *m);

M_API M_state_machine_t *M_state_machine_duplicate(const M_state_machine_t *m) M_MALLOC;

/* Only the callback of the machine given to M_state_machine_run is used, for
 * every level. NULL removes it. */
M_API void M_state_machine_enable_trace(M_state_machine_t *m, M_state_machine_trace_cb cb, void *thunk);
M_API void M_state_machine_cleanup_enable_trace(M_state_machine_cleanup_t *m, M_state_machine_trace_cb cb,
                                                void *thunk);

M_API M_state_machine_status_t M_state_machine_run(M_state_machine_t *m, void *data);
M_API void M_state_machine_reset(M_state_machine_t *m, M_state_machine_cleanup_reason_t reason);

M_API bool M_state_machine_active_state(const M_state_machine_t *m, uint64_t *id);
M_API const M_state_machine_t *M_state_machine_active_sub(const M_state_machine_t *m, bool recurse);
M_API uint64_t M_state_machine_ndescr(const M_state_machine_t *m, bool recurse);
M_API const char *M_state_machine_descr(const M_state_machine_t *m, bool recurse);
M_API uint64_t M_state_machine_active_state_ndescr(const M_state_machine_t *m, bool recurse);
M_API const char *M_state_machine_active_state_descr(const M_state_machine_t *m, bool recurse);
/* "[M] machine -> [S] state (id) -> ..." from the given machine down to the
 * innermost active state; free with M_free. */
M_API char *M_state_machine_descr_full(const M_state_machine_t *m, bool show_id) M_MALLOC;

M_END_IMPORTS

#endif
