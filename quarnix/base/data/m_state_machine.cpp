// State-machine engine.
//
// A machine keeps its states in an id map (owning the state records) and an
// id list in insertion order. A run walks the states from the current id;
// nested and interleaved states run their machines with the same root (whose
// trace callback reports every level) and the same caller data. When the
// machine stops (DONE under DONE_CLEANUP, an error, or a reset) it first
// finishes a running nested machine, then walks the visited states newest
// first and runs their cleanup machines.
#include <quarnix/base/m_state_machine.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>

namespace {

enum machine_kind : uint32_t { KIND_MACHINE = 1, KIND_CLEANUP = 2 };
enum state_kind : uint32_t { STATE_FUNC = 1, STATE_CLEANUP_FUNC = 2, STATE_SUB = 3, STATE_INTERLEAVED = 4 };

struct interleaved_sub {
    M_state_machine *m;
    uint32_t         last; // last result in the current pass, 0 when not run
};

struct sm_state {
    uint32_t                   kind;
    uint64_t                   ndescr;
    char                      *descr;
    M_list_u64_t              *next_ids; // NULL: any
    M_state_machine           *cleanup;
    M_state_machine_state_cb   func;
    M_state_machine_cleanup_cb cfunc;
    M_state_machine           *sub;
    M_state_machine_pre_cb     pre;
    M_state_machine_post_cb    post;
    M_list_t                  *entries; // interleaved_sub records, owned
    uint32_t                   running;
    size_t                     index;
};

} // namespace

struct M_state_machine {
    uint32_t                 kind;
    uint64_t                 ndescr;
    char                    *descr;
    uint32_t                 flags;
    M_hash_u64vp_t          *states;
    M_list_u64_t            *order;
    M_list_u64_t            *visited;
    M_hash_u64vp_t          *cleanup_done;
    uint32_t                 stop_phase;
    uint32_t                 cleanup_reason;
    uint32_t                 return_code;
    M_list_u64_t            *continues;
    M_list_u64_t            *history;
    uint64_t                 current_id;
    uint64_t                 current_cleanup_id;
    uint32_t                 running;
    M_state_machine_trace_cb trace;
    void                    *trace_thunk;
};

namespace {

using status_t = M_state_machine_status_t;

constexpr status_t S_NEXT     = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t S_PREV     = M_STATE_MACHINE_STATUS_PREV;
constexpr status_t S_CONTINUE = M_STATE_MACHINE_STATUS_CONTINUE;
constexpr status_t S_ERROR    = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t S_WAIT     = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t S_NEXT_RET = M_STATE_MACHINE_STATUS_NEXT_AND_RETURN;
constexpr status_t S_DONE     = M_STATE_MACHINE_STATUS_DONE;

constexpr uint32_t STOP_DONE  = 1;
constexpr uint32_t STOP_ERROR = 2;

bool is_pause(uint32_t r) { return r == S_WAIT || r == S_NEXT_RET; }

// ---- small list helpers ---------------------------------------------------------

void list_clear(M_list_u64_t *l)
{
    size_t n = M_list_u64_len(l);
    if (n != 0)
        M_list_u64_remove_range(l, 0, n - 1);
}

bool list_has(const M_list_u64_t *l, uint64_t v) { return M_list_u64_index_of(l, v, nullptr); }

M_list_u64_t *list_plain() { return M_list_u64_create(M_LIST_U64_NONE); }

// ---- records ------------------------------------------------------------------------

M_state_machine *machine_new(uint32_t kind, uint64_t ndescr, const char *descr, uint32_t flags);
void machine_free(M_state_machine *m);
M_state_machine *machine_dup(const M_state_machine *m);

void entry_free(void *p)
{
    auto *e = static_cast<interleaved_sub *>(p);
    if (e == nullptr)
        return;
    machine_free(e->m);
    M_free(e);
}

void state_free(void *p)
{
    auto *s = static_cast<sm_state *>(p);
    if (s == nullptr)
        return;
    M_free(s->descr);
    M_list_u64_destroy(s->next_ids);
    machine_free(s->cleanup);
    machine_free(s->sub);
    M_list_destroy(s->entries, true);
    M_free(s);
}

M_list_t *entries_new()
{
    struct M_list_callbacks cbs = {nullptr, nullptr, nullptr, entry_free};
    return M_list_create(&cbs, M_LIST_NONE);
}

interleaved_sub *entry_at(const sm_state *s, size_t i)
{
    return static_cast<interleaved_sub *>(const_cast<void *>(M_list_at(s->entries, i)));
}

M_state_machine *machine_new(uint32_t kind, uint64_t ndescr, const char *descr, uint32_t flags)
{
    auto *m         = static_cast<M_state_machine *>(M_malloc_zero(sizeof(M_state_machine)));
    m->kind         = kind;
    m->ndescr       = ndescr;
    m->descr        = M_strdup(descr);
    m->flags        = flags;
    m->states       = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, state_free);
    m->order        = list_plain();
    m->visited      = list_plain();
    m->cleanup_done = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, nullptr);
    m->continues    = M_list_u64_create(M_LIST_U64_SORTASC);
    m->history      = list_plain();
    return m;
}

void machine_free(M_state_machine *m)
{
    if (m == nullptr)
        return;
    M_free(m->descr);
    M_hash_u64vp_destroy(m->states, true);
    M_list_u64_destroy(m->order);
    M_list_u64_destroy(m->visited);
    M_hash_u64vp_destroy(m->cleanup_done, false);
    M_list_u64_destroy(m->continues);
    M_list_u64_destroy(m->history);
    M_free(m);
}

sm_state *state_get(const M_state_machine *m, uint64_t id)
{
    if (m == nullptr || id == 0)
        return nullptr;
    return static_cast<sm_state *>(M_hash_u64vp_get_direct(m->states, id));
}

// Common insert: validates, builds the record and stores it. The list of
// allowed next ids is taken over in every case (freed when refused), so an
// inline-built list never leaks.
sm_state *state_add(M_state_machine *m, uint64_t id, uint64_t ndescr, const char *descr, uint32_t kind,
                    const M_state_machine *cleanup, M_list_u64_t *next_ids, bool ok)
{
    if (!ok || m == nullptr || id == 0 || state_get(m, id) != nullptr) {
        M_list_u64_destroy(next_ids);
        return nullptr;
    }
    auto *s     = static_cast<sm_state *>(M_malloc_zero(sizeof(sm_state)));
    s->kind     = kind;
    s->ndescr   = ndescr;
    s->descr    = M_strdup(descr);
    s->next_ids = next_ids;
    s->cleanup  = cleanup == nullptr ? nullptr : machine_dup(cleanup);
    M_hash_u64vp_insert(m->states, id, s);
    M_list_u64_insert(m->order, id);
    return s;
}

M_state_machine *machine_dup(const M_state_machine *m)
{
    if (m == nullptr)
        return nullptr;
    M_state_machine *c = machine_new(m->kind, m->ndescr, m->descr, m->flags);
    size_t           n = M_list_u64_len(m->order);
    for (size_t i = 0; i < n; i++) {
        uint64_t  id = M_list_u64_at(m->order, i);
        sm_state *s  = state_get(m, id);
        if (s == nullptr)
            continue;
        M_list_u64_t *next = s->next_ids == nullptr ? nullptr : M_list_u64_duplicate(s->next_ids);
        sm_state     *d    = state_add(c, id, s->ndescr, s->descr, s->kind, s->cleanup, next, true);
        if (d == nullptr) {
            machine_free(c);
            return nullptr;
        }
        d->func  = s->func;
        d->cfunc = s->cfunc;
        d->pre   = s->pre;
        d->post  = s->post;
        if (s->sub != nullptr)
            d->sub = machine_dup(s->sub);
        if (s->entries != nullptr) {
            d->entries = entries_new();
            size_t ne  = M_list_len(s->entries);
            for (size_t j = 0; j < ne; j++) {
                auto *e = static_cast<interleaved_sub *>(M_malloc_zero(sizeof(interleaved_sub)));
                e->m    = machine_dup(entry_at(s, j)->m);
                M_list_insert(d->entries, e);
            }
        }
    }
    return c;
}

// ---- descriptions ------------------------------------------------------------------

const char *descr_or_null(const char *d) { return (d == nullptr || *d == '\0') ? "<NULL>" : d; }

const M_state_machine *active_sub(const M_state_machine *m, bool recurse)
{
    if (m == nullptr || !m->running)
        return nullptr;
    const sm_state *s = state_get(m, m->current_id);
    if (s == nullptr)
        return nullptr;
    const M_state_machine *sub = nullptr;
    if (s->kind == STATE_SUB && s->sub != nullptr && s->sub->running) {
        sub = s->sub;
    } else if (s->kind == STATE_INTERLEAVED && s->index < M_list_len(s->entries) &&
               entry_at(s, s->index)->m->running) {
        sub = entry_at(s, s->index)->m;
    } else if (m->current_cleanup_id != 0) {
        const sm_state *cs = state_get(m, m->current_cleanup_id);
        if (cs != nullptr)
            sub = cs->cleanup;
    }
    if (sub != nullptr && recurse) {
        const M_state_machine *inner = active_sub(sub, true);
        if (inner != nullptr)
            return inner;
    }
    return sub;
}

void buf_add_state(M_buf_t *buf, const sm_state *s, uint64_t id, bool show_id)
{
    if (s == nullptr) {
        M_buf_add_str(buf, "<?>");
    } else {
        M_buf_add_str(buf, s->kind == STATE_INTERLEAVED ? "[SI] " : "[S] ");
        M_buf_add_str(buf, descr_or_null(s->descr));
    }
    if (show_id && id != 0) {
        M_buf_add_str(buf, " (");
        M_buf_add_uint(buf, id);
        M_buf_add_str(buf, ")");
    }
    M_buf_add_str(buf, " -> ");
}

char *descr_full(const M_state_machine *m, bool show_id)
{
    if (m == nullptr)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    while (m != nullptr) {
        M_buf_add_str(buf, m->kind == KIND_CLEANUP ? "[CM] " : "[M] ");
        M_buf_add_str(buf, descr_or_null(m->descr));
        M_buf_add_str(buf, " -> ");
        // An idle machine has no current state (its last id is stale).
        const sm_state *s = m->running ? state_get(m, m->current_id) : nullptr;
        if (s == nullptr)
            break;
        const M_state_machine *sub = active_sub(m, false);
        if (sub != nullptr && sub->kind == KIND_CLEANUP && m->current_cleanup_id != 0) {
            buf_add_state(buf, state_get(m, m->current_cleanup_id), m->current_cleanup_id, show_id);
        } else {
            buf_add_state(buf, s, m->current_id, show_id);
            if (sub == nullptr)
                break;
        }
        m = (sub != nullptr && sub->running) ? sub : nullptr;
    }
    size_t len = M_buf_len(buf);
    if (len >= 4)
        M_buf_truncate(buf, len - 4);
    return M_buf_finish_str(buf, nullptr);
}

// ---- tracing -------------------------------------------------------------------------

struct run_ctx {
    M_state_machine *root;
    void            *data;
};

void trace(const run_ctx &ctx, M_state_machine_trace_t ev, const M_state_machine *m, status_t status, bool run_sub,
           uint64_t next)
{
    if (ctx.root->trace == nullptr)
        return;
    uint64_t    sndescr = 0;
    const char *sdescr  = nullptr;
    uint64_t    id      = 0;
    if (ev != M_STATE_MACHINE_TRACE_MACHINEENTER && ev != M_STATE_MACHINE_TRACE_MACHINEEXIT) {
        const sm_state *s = state_get(m, m->current_id);
        if (s != nullptr) {
            sndescr = s->ndescr;
            sdescr  = s->descr;
        }
    }
    if (m->running)
        id = m->current_id;
    char *full = descr_full(ctx.root, true);
    ctx.root->trace(ev, m->ndescr, m->descr, sndescr, sdescr, full, id, status, run_sub, next,
                    ctx.root->trace_thunk);
    M_free(full);
}

// ---- running -------------------------------------------------------------------------

status_t run_level(M_state_machine *m, const run_ctx &ctx);

void clear_stop_state(M_state_machine *m)
{
    list_clear(m->visited);
    if (M_hash_u64vp_num_keys(m->cleanup_done) != 0) {
        M_hash_u64vp_destroy(m->cleanup_done, false);
        m->cleanup_done = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, nullptr);
    }
    m->current_cleanup_id = 0;
    m->running            = 0;
}

bool cleanup_done_has(const M_state_machine *m, uint64_t id) { return M_hash_u64vp_get(m->cleanup_done, id, nullptr); }

// The stop: finish a running nested or interleaved machine of the current
// state, then run the cleanup machines of the visited states, newest first.
status_t run_stop(M_state_machine *m, sm_state *s, const run_ctx &ctx)
{
    if (s != nullptr) {
        if (s->kind == STATE_INTERLEAVED && s->running) {
            size_t n = M_list_len(s->entries);
            for (size_t i = 0; i < n; i++) {
                interleaved_sub *e = entry_at(s, i);
                if (!e->m->running)
                    continue;
                s->index  = i;
                status_t r = run_level(e->m, ctx);
                e->last    = r;
                if (is_pause(r))
                    return r;
            }
            s->running = 0;
            s->index   = 0;
        } else if (s->kind == STATE_SUB && s->sub->running) {
            status_t r = run_level(s->sub, ctx);
            if (is_pause(r))
                return r;
        }
    }

    if (m->stop_phase == 0) {
        // A reset with reason 0 happened meanwhile.
        clear_stop_state(m);
        return m->return_code;
    }

    size_t turns = M_list_u64_len(m->visited);
    for (size_t t = 0; t < turns; t++) {
        uint64_t id = M_list_u64_take_last(m->visited);
        if (id == 0)
            break;
        sm_state *vs = state_get(m, id);
        if (m->flags & M_STATE_MACHINE_ONE_CLEANUP) {
            // A paused cleanup machine is resumed even though its id is
            // already recorded.
            bool resuming = vs != nullptr && vs->cleanup != nullptr && vs->cleanup->running;
            if (cleanup_done_has(m, id) && !resuming)
                continue;
            M_hash_u64vp_insert(m->cleanup_done, id, reinterpret_cast<void *>(static_cast<uintptr_t>(1)));
        }
        if (vs == nullptr || vs->cleanup == nullptr)
            continue;
        m->current_cleanup_id       = id;
        vs->cleanup->cleanup_reason = m->stop_phase;
        status_t r                  = run_level(vs->cleanup, ctx);
        trace(ctx, M_STATE_MACHINE_TRACE_CLEANUP, m, r, false, 0);
        vs->cleanup->cleanup_reason = 0;
        if (is_pause(r)) {
            M_list_u64_insert(m->visited, id);
            return r;
        }
        if (r != S_DONE && (m->flags & M_STATE_MACHINE_ONE_CLEANUP))
            M_hash_u64vp_remove(m->cleanup_done, id, false);
    }

    clear_stop_state(m);
    return m->return_code;
}

// Result of one state execution.
struct exec_result {
    status_t status;
    bool     return_now; // return status at once without acting on it
};

uint64_t implied_next(const M_state_machine *m)
{
    if (m->flags & M_STATE_MACHINE_EXPLICIT_NEXT)
        return 0;
    size_t idx = 0;
    if (!M_list_u64_index_of(m->order, m->current_id, &idx))
        return 0;
    return M_list_u64_at(m->order, idx + 1);
}

status_t call_pre(M_state_machine *m, sm_state *s, const run_ctx &ctx, uint64_t *next, bool *run_it)
{
    trace(ctx, M_STATE_MACHINE_TRACE_PRE_START, m, S_CONTINUE, false, *next);
    status_t st = S_CONTINUE;
    *run_it     = s->pre(ctx.data, &st, next);
    trace(ctx, M_STATE_MACHINE_TRACE_PRE_FINISH, m, st, *run_it, *next);
    return st;
}

status_t call_post(M_state_machine *m, sm_state *s, const run_ctx &ctx, status_t sub_result, uint64_t *next)
{
    trace(ctx, M_STATE_MACHINE_TRACE_POST_START, m, sub_result, false, *next);
    status_t r = s->post(ctx.data, sub_result, next);
    if (r == S_WAIT)
        r = S_NEXT;
    trace(ctx, M_STATE_MACHINE_TRACE_POST_FINISH, m, r, false, *next);
    return r;
}

exec_result exec_func(M_state_machine *m, sm_state *s, const run_ctx &ctx, uint64_t *next)
{
    trace(ctx, M_STATE_MACHINE_TRACE_STATE_START, m, M_STATE_MACHINE_STATUS_NONE, false, *next);
    status_t r = (s->kind == STATE_CLEANUP_FUNC) ? s->cfunc(ctx.data, m->cleanup_reason, next)
                                                 : s->func(ctx.data, next);
    trace(ctx, M_STATE_MACHINE_TRACE_STATE_FINISH, m, r, false, *next);
    if (r != S_WAIT)
        M_list_u64_insert(m->visited, m->current_id);
    return {r, false};
}

exec_result exec_sub(M_state_machine *m, sm_state *s, const run_ctx &ctx, uint64_t *next)
{
    if (s->pre != nullptr && !s->sub->running) {
        bool     run_it = true;
        status_t st     = call_pre(m, s, ctx, next, &run_it);
        if (!run_it)
            return {st, st == S_NEXT_RET};
    }
    if (!s->sub->running)
        M_list_u64_insert(m->visited, m->current_id);
    status_t r = run_level(s->sub, ctx);
    if (r == S_NEXT_RET)
        return {r, true};
    if (m->stop_phase == 0 && r != S_WAIT) {
        if (s->post != nullptr)
            r = call_post(m, s, ctx, r, next);
        else if (r == S_DONE)
            r = S_NEXT;
    }
    return {r, false};
}

exec_result exec_interleaved(M_state_machine *m, sm_state *s, const run_ctx &ctx, uint64_t *next)
{
    if (s->pre != nullptr && !s->running) {
        bool     run_it = true;
        status_t st     = call_pre(m, s, ctx, next, &run_it);
        if (!run_it)
            return {st, false};
    }
    if (!s->running)
        M_list_u64_insert(m->visited, m->current_id);
    s->running = 1;

    const bool   all       = (m->flags & M_STATE_MACHINE_INTERLEAVED_ALL) != 0;
    const size_t n         = M_list_len(s->entries);
    bool         completed = true;
    bool         waiting   = false;
    status_t     last      = S_DONE;
    for (size_t i = 0; i < n; i++) {
        interleaved_sub *e = entry_at(s, i);
        if (e->last != 0 && !is_pause(e->last))
            continue;
        s->index   = i;
        status_t r = run_level(e->m, ctx);
        e->last    = r;
        last       = r;
        if (is_pause(r))
            waiting = true;
        else if (!all && r != S_DONE) {
            completed = false;
            break;
        }
    }
    if (completed && waiting)
        return {S_WAIT, false};

    s->running = 0;
    s->index   = 0;
    status_t r = last;
    if (all) {
        r = S_DONE;
        for (size_t i = 0; i < n; i++) {
            if (entry_at(s, i)->last != S_DONE) {
                r = entry_at(s, i)->last;
                break;
            }
        }
    }
    for (size_t i = 0; i < n; i++)
        entry_at(s, i)->last = 0;
    if (m->stop_phase == 0) {
        if (s->post != nullptr)
            r = call_post(m, s, ctx, r, next);
        else if (r == S_DONE)
            r = S_NEXT;
    }
    return {r, false};
}

void begin_stop(M_state_machine *m, uint32_t phase, uint32_t code)
{
    m->stop_phase  = phase;
    m->return_code = code;
}

status_t run_loop(M_state_machine *m, const run_ctx &ctx)
{
    for (;;) {
        sm_state *s = state_get(m, m->current_id);
        if (s == nullptr) {
            // Keep the code of an error already being stopped for (a failed
            // PREV leaves no current state).
            if (m->stop_phase == 0)
                begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_NO_STATE);
            return run_stop(m, nullptr, ctx);
        }
        if (m->stop_phase != 0)
            return run_stop(m, s, ctx);

        uint64_t    next = implied_next(m);
        exec_result er{};
        switch (s->kind) {
            case STATE_SUB:
                er = exec_sub(m, s, ctx, &next);
                break;
            case STATE_INTERLEAVED:
                er = exec_interleaved(m, s, ctx, &next);
                break;
            default:
                er = exec_func(m, s, ctx, &next);
                // A state reporting something outside its result set failed.
                if (er.status != S_NEXT && er.status != S_PREV && er.status != S_CONTINUE && er.status != S_WAIT &&
                    er.status != S_NEXT_RET && er.status != S_DONE)
                    er.status = S_ERROR;
                break;
        }
        if (er.return_now)
            return er.status;

        status_t r = er.status;
        switch (r) {
            case S_NEXT:
            case S_CONTINUE:
            case S_NEXT_RET:
                if (next != 0) {
                    if (s->next_ids != nullptr && !list_has(s->next_ids, next)) {
                        begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_BAD_NEXT);
                        continue;
                    }
                    if (r == S_CONTINUE) {
                        if (list_has(m->continues, next)) {
                            if (!(m->flags & M_STATE_MACHINE_CONTINUE_LOOP)) {
                                begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_INF_CONTINUE);
                                continue;
                            }
                        } else {
                            M_list_u64_insert(m->continues, next);
                        }
                    } else {
                        if (m->flags & M_STATE_MACHINE_SINGLE_PREV)
                            list_clear(m->history);
                        M_list_u64_insert(m->history, m->current_id);
                        list_clear(m->continues);
                    }
                    if (!(m->flags & M_STATE_MACHINE_SELF_CALL) && next == m->current_id) {
                        begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_SELF_NEXT);
                        continue;
                    }
                    m->current_id = next;
                    if (r == S_NEXT_RET)
                        return S_NEXT_RET;
                    continue;
                }
                if (!((m->flags & M_STATE_MACHINE_LINEAR_END) && !(m->flags & M_STATE_MACHINE_EXPLICIT_NEXT))) {
                    begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_NO_NEXT);
                    continue;
                }
                [[fallthrough]];
            case S_DONE:
                if (m->flags & M_STATE_MACHINE_DONE_CLEANUP) {
                    begin_stop(m, STOP_DONE, S_DONE);
                    continue;
                }
                list_clear(m->continues);
                clear_stop_state(m);
                return S_DONE;
            case S_PREV: {
                uint64_t prev = M_list_u64_take_last(m->history);
                if (prev == 0) {
                    m->current_id = 0;
                    begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_NO_PREV);
                    continue;
                }
                m->current_id = prev;
                continue;
            }
            case S_WAIT:
                list_clear(m->continues);
                return S_WAIT;
            default:
                // 0, 4, 8 to 15, or an error code passed up from a nested
                // machine or a hook. Values outside the status set count as
                // a state error.
                if (r == M_STATE_MACHINE_STATUS_NONE || r == M_STATE_MACHINE_STATUS_UNUSED ||
                    static_cast<uint32_t>(r) > M_STATE_MACHINE_STATUS_ERROR_INF_CONTINUE)
                    r = S_ERROR;
                list_clear(m->continues);
                begin_stop(m, STOP_ERROR, r);
                continue;
        }
    }
}

status_t run_level(M_state_machine *m, const run_ctx &ctx)
{
    trace(ctx, M_STATE_MACHINE_TRACE_MACHINEENTER, m, M_STATE_MACHINE_STATUS_NONE, false, 0);
    status_t r;
    if (M_list_u64_len(m->order) == 0) {
        m->running    = 0;
        m->current_id = 0;
        r             = S_DONE;
    } else {
        if (!m->running) {
            list_clear(m->continues);
            list_clear(m->history);
            clear_stop_state(m);
            m->current_id  = M_list_u64_first(m->order);
            m->stop_phase  = 0;
            m->return_code = 0;
        }
        m->running = 1;
        r          = run_loop(m, ctx);
    }
    trace(ctx, M_STATE_MACHINE_TRACE_MACHINEEXIT, m, r, false, 0);
    return r;
}

void reset_machine(M_state_machine *m, uint32_t reason)
{
    if (m == nullptr || !m->running)
        return;
    sm_state *s = state_get(m, m->current_id);
    if (s == nullptr)
        return;
    if (s->kind == STATE_INTERLEAVED) {
        size_t n = M_list_len(s->entries);
        for (size_t i = 0; i < n; i++) {
            interleaved_sub *e = entry_at(s, i);
            reset_machine(e->m, reason);
            e->last = 0;
        }
        s->running = 0;
        s->index   = 0;
        reset_machine(s->cleanup, reason);
    } else if (s->kind == STATE_SUB && s->sub->running) {
        reset_machine(s->sub, reason);
    } else if (M_list_u64_len(m->visited) != 0) {
        sm_state *vs = state_get(m, M_list_u64_last(m->visited));
        if (vs != nullptr)
            reset_machine(vs->cleanup, reason);
    }
    if (reason == 0) {
        list_clear(m->continues);
        list_clear(m->history);
        clear_stop_state(m);
        m->current_id = 0;
    }
    m->stop_phase  = reason;
    m->return_code = S_DONE;
}

uint64_t state_ndescr_or(const sm_state *s) { return s == nullptr ? 0 : s->ndescr; }

// The state whose descriptions the active-state getters report.
const sm_state *active_state(const M_state_machine *m, bool recurse)
{
    if (m == nullptr || !m->running)
        return nullptr;
    const M_state_machine *mm = m;
    if (recurse) {
        const M_state_machine *inner = active_sub(m, true);
        if (inner != nullptr)
            mm = inner;
    }
    for (;;) {
        if (!mm->running)
            return nullptr;
        const sm_state *s = state_get(mm, mm->current_id);
        if (s == nullptr || !recurse)
            return s;
        if (s->kind == STATE_SUB && s->sub != nullptr && s->sub->running)
            mm = s->sub;
        else if (s->kind == STATE_INTERLEAVED && s->index < M_list_len(s->entries) &&
                 entry_at(s, s->index)->m->running)
            mm = entry_at(s, s->index)->m;
        else
            return s;
    }
}

const M_state_machine *described_machine(const M_state_machine *m, bool recurse)
{
    if (m == nullptr)
        return nullptr;
    if (recurse && m->running) {
        const M_state_machine *inner = active_sub(m, true);
        if (inner != nullptr)
            return inner;
    }
    return m;
}

} // namespace

extern "C" {

M_state_machine_t *M_state_machine_create(uint64_t ndescr, const char *descr, uint32_t flags)
{
    return machine_new(KIND_MACHINE, ndescr, descr, flags);
}

M_state_machine_cleanup_t *M_state_machine_cleanup_create(uint64_t ndescr, const char *descr, uint32_t flags)
{
    return machine_new(KIND_CLEANUP, ndescr, descr, flags);
}

void M_state_machine_destroy(M_state_machine_t *m) { machine_free(m); }
void M_state_machine_cleanup_destroy(M_state_machine_cleanup_t *m) { machine_free(m); }

bool M_state_machine_insert_state(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr,
                                  M_state_machine_state_cb func, M_state_machine_cleanup_t *cleanup,
                                  M_list_u64_t *next_ids)
{
    sm_state *s = state_add(m, id, ndescr, descr, STATE_FUNC, cleanup, next_ids, func != nullptr);
    if (s == nullptr)
        return false;
    s->func = func;
    return true;
}

bool M_state_machine_cleanup_insert_state(M_state_machine_cleanup_t *m, uint64_t id, uint64_t ndescr,
                                          const char *descr, M_state_machine_cleanup_cb func,
                                          M_state_machine_cleanup_t *cleanup, M_list_u64_t *next_ids)
{
    sm_state *s = state_add(m, id, ndescr, descr, STATE_CLEANUP_FUNC, cleanup, next_ids, func != nullptr);
    if (s == nullptr)
        return false;
    s->cfunc = func;
    return true;
}

bool M_state_machine_insert_sub_state_machine(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr,
                                              const M_state_machine_t *subm, M_state_machine_pre_cb pre_cb,
                                              M_state_machine_post_cb post_cb, M_state_machine_cleanup_t *cleanup,
                                              M_list_u64_t *next_ids)
{
    sm_state *s = state_add(m, id, ndescr, descr, STATE_SUB, cleanup, next_ids, subm != nullptr);
    if (s == nullptr)
        return false;
    s->sub  = machine_dup(subm);
    s->pre  = pre_cb;
    s->post = post_cb;
    return true;
}

bool M_state_machine_cleanup_insert_sub_state_machine(M_state_machine_cleanup_t *m, uint64_t id, uint64_t ndescr,
                                                      const char *descr, const M_state_machine_t *subm,
                                                      M_state_machine_pre_cb pre_cb, M_state_machine_post_cb post_cb,
                                                      M_state_machine_cleanup_t *cleanup, M_list_u64_t *next_ids)
{
    return M_state_machine_insert_sub_state_machine(m, id, ndescr, descr, subm, pre_cb, post_cb, cleanup, next_ids);
}

bool M_state_machine_cleanup_insert_cleanup_sub_state_machine(M_state_machine_cleanup_t *m, uint64_t id,
                                                              uint64_t ndescr, const char *descr,
                                                              const M_state_machine_cleanup_t *subm,
                                                              M_state_machine_pre_cb pre_cb,
                                                              M_state_machine_post_cb post_cb,
                                                              M_state_machine_cleanup_t *cleanup,
                                                              M_list_u64_t *next_ids)
{
    return M_state_machine_insert_sub_state_machine(m, id, ndescr, descr, subm, pre_cb, post_cb, cleanup, next_ids);
}

bool M_state_machine_insert_state_interleaved(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr,
                                              M_state_machine_pre_cb pre_cb, M_state_machine_post_cb post_cb,
                                              M_state_machine_cleanup_t *cleanup, M_list_u64_t *next_ids)
{
    sm_state *s = state_add(m, id, ndescr, descr, STATE_INTERLEAVED, cleanup, next_ids, true);
    if (s == nullptr)
        return false;
    s->pre     = pre_cb;
    s->post    = post_cb;
    s->entries = entries_new();
    return true;
}

bool M_state_machine_insert_sub_state_machine_interleaved(M_state_machine_t *m, uint64_t id,
                                                          const M_state_machine_t *subm)
{
    sm_state *s = state_get(m, id);
    if (s == nullptr || s->kind != STATE_INTERLEAVED || subm == nullptr)
        return false;
    auto *e = static_cast<interleaved_sub *>(M_malloc_zero(sizeof(interleaved_sub)));
    e->m    = machine_dup(subm);
    M_list_insert(s->entries, e);
    return true;
}

bool M_state_machine_remove_state(M_state_machine_t *m, uint64_t id)
{
    if (state_get(m, id) == nullptr)
        return false;
    M_hash_u64vp_remove(m->states, id, true);
    M_list_u64_remove_val(m->order, id, M_LIST_U64_MATCH_VAL);
    return true;
}

bool M_state_machine_cleanup_remove_state(M_state_machine_cleanup_t *m, uint64_t id)
{
    return M_state_machine_remove_state(m, id);
}

bool M_state_machine_has_state(const M_state_machine_t *m, uint64_t id) { return state_get(m, id) != nullptr; }

bool M_state_machine_cleanup_has_state(const M_state_machine_cleanup_t *m, uint64_t id)
{
    return state_get(m, id) != nullptr;
}

const M_list_u64_t *M_state_machine_list_states(const M_state_machine_t *m)
{
    return m == nullptr ? nullptr : m->order;
}

const M_list_u64_t *M_state_machine_cleanup_list_states(const M_state_machine_cleanup_t *m)
{
    return M_state_machine_list_states(m);
}

M_state_machine_t *M_state_machine_duplicate(const M_state_machine_t *m) { return machine_dup(m); }

void M_state_machine_enable_trace(M_state_machine_t *m, M_state_machine_trace_cb cb, void *thunk)
{
    if (m == nullptr)
        return;
    m->trace       = cb;
    m->trace_thunk = cb == nullptr ? nullptr : thunk;
}

void M_state_machine_cleanup_enable_trace(M_state_machine_cleanup_t *m, M_state_machine_trace_cb cb, void *thunk)
{
    M_state_machine_enable_trace(m, cb, thunk);
}

M_state_machine_status_t M_state_machine_run(M_state_machine_t *m, void *data)
{
    if (m == nullptr)
        return M_STATE_MACHINE_STATUS_ERROR_INVALID;
    run_ctx ctx{m, data};
    return run_level(m, ctx);
}

void M_state_machine_reset(M_state_machine_t *m, M_state_machine_cleanup_reason_t reason)
{
    reset_machine(m, reason);
}

bool M_state_machine_active_state(const M_state_machine_t *m, uint64_t *id)
{
    bool running = m != nullptr && m->running;
    if (id != nullptr)
        *id = running ? m->current_id : 0;
    return running;
}

const M_state_machine_t *M_state_machine_active_sub(const M_state_machine_t *m, bool recurse)
{
    return active_sub(m, recurse);
}

uint64_t M_state_machine_ndescr(const M_state_machine_t *m, bool recurse)
{
    const M_state_machine *d = described_machine(m, recurse);
    return d == nullptr ? 0 : d->ndescr;
}

const char *M_state_machine_descr(const M_state_machine_t *m, bool recurse)
{
    const M_state_machine *d = described_machine(m, recurse);
    return d == nullptr ? nullptr : d->descr;
}

uint64_t M_state_machine_active_state_ndescr(const M_state_machine_t *m, bool recurse)
{
    return state_ndescr_or(active_state(m, recurse));
}

const char *M_state_machine_active_state_descr(const M_state_machine_t *m, bool recurse)
{
    const sm_state *s = active_state(m, recurse);
    return s == nullptr ? nullptr : s->descr;
}

char *M_state_machine_descr_full(const M_state_machine_t *m, bool show_id) { return descr_full(m, show_id); }

} // extern "C"
