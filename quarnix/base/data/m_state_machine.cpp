// State-machine engine.
//
// A machine is a definition and a run. The definition (descriptions, flags,
// the state records keyed by id, the id list in insertion order, and the
// definitions of nested, interleaved and cleanup machines) never changes
// while more than one machine refers to it: a copy takes a reference to it,
// and the first insert or removal made on a machine whose definition is
// shared gives that machine a definition of its own (sharing the nested
// ones). The run keeps the position, the visit list, the history and the
// machines created from the nested definitions, each made when it first
// runs. So a copy of a deep tree costs one small record, and a run pays only
// for the nested machines it enters.
//
// A run walks the states from the current id; nested and interleaved states
// run their machines with the same root (whose trace callback reports every
// level) and the same caller data. When the machine stops (DONE under
// DONE_CLEANUP, an error, or a reset) it first finishes a running nested
// machine, then walks the visited states newest first and runs their cleanup
// machines.
#include <quarnix/base/m_state_machine.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Both kinds share one structure and one run path; the kind decides how descr_full labels a level
// and whether it names the state being cleaned up.
enum machine_kind : uint32_t { KIND_MACHINE = 1, KIND_CLEANUP = 2 };
// The kind selects which of the callback and nested-definition fields of a state record are in
// use, and which exec function run_loop calls.
enum state_kind : uint32_t { STATE_FUNC = 1, STATE_CLEANUP_FUNC = 2, STATE_SUB = 3, STATE_INTERLEAVED = 4 };

struct sm_def;

// A state record of a definition.
struct sm_state {
    uint64_t                   id;
    size_t                     slot; // index of the state's run record in a machine
    uint32_t                   kind;
    uint64_t                   ndescr;
    char                      *descr;
    M_list_u64_t              *next_ids; // NULL: any
    sm_def                    *cleanup;
    M_state_machine_state_cb   func;
    M_state_machine_cleanup_cb cfunc;
    sm_def                    *sub;
    M_state_machine_pre_cb     pre;
    M_state_machine_post_cb    post;
    sm_def                   **entries; // interleaved machines, in order
    size_t                     nentries;
};

// A definition; shared by reference between copies, never changed while
// shared.
struct sm_def {
    std::atomic<uint32_t> refs{1};
    uint32_t              kind   = 0;
    uint64_t              ndescr = 0;
    char                 *descr  = nullptr;
    uint32_t              flags  = 0;
    M_hash_u64vp_t       *states = nullptr; // id -> sm_state, owned
    // This order decides the first state of a run and the implied next state, which the hash table
    // cannot provide.
    M_list_u64_t         *order  = nullptr;
    // The counter does not go down when a state is removed, so a later state cannot pick up the
    // run record of a removed one. It may therefore exceed the number of states.
    size_t                nslots = 0; // slots handed out so far
};

// A growable list of ids (empty lists allocate nothing).
struct idlist {
    uint64_t *v   = nullptr;
    size_t    n   = 0;
    size_t    cap = 0;
};

struct interleaved_sub {
    M_state_machine *m;
    uint32_t         last; // last result in the current pass, 0 when not run
};

// The run record of one state in one machine.
struct state_run {
    M_state_machine *sub;      // machine of a nested state, made on first use
    M_state_machine *cleanup;  // cleanup machine, made on first use
    interleaved_sub *entries;  // interleaved machines, made on first use
    size_t           nentries; // entries made
    // Stays set while the state is paused between two runs, which tells a resumed pass from a new
    // one.
    uint32_t         running;  // interleaved state under way
    size_t           index;    // interleaved entry being run
};

} // namespace

struct M_state_machine {
    sm_def                  *def;
    // States whose cleanup is due, oldest first. An id appears once for each time its state was
    // entered, so it may repeat.
    idlist                   visited;
    // Ids already cleaned up in the present stop, kept when the ONE_CLEANUP flag is set.
    idlist                   cleanup_done;
    // Zero while states are being executed. Any other value, whether STOP_DONE, STOP_ERROR or a
    // reset reason, sends run_loop to run_stop.
    uint32_t                 stop_phase;
    // Set on a cleanup machine by its parent for the length of one run, and handed to its state
    // callbacks.
    uint32_t                 cleanup_reason;
    // The result reported when the stop has finished, held here because the stop may pause and
    // span several runs.
    uint32_t                 return_code;
    // Targets reached by CONTINUE since the last NEXT or WAIT; meeting one of them again reveals a
    // loop.
    idlist                   continues;
    // States left by NEXT, newest last, which PREV takes back one at a time.
    idlist                   history;
    uint64_t                 current_id;
    // The visited state whose cleanup machine is being run, or zero outside a cleanup.
    uint64_t                 current_cleanup_id;
    // Remains set across a pause; run_level uses it to choose between resuming and starting
    // afresh.
    uint32_t                 running;
    M_state_machine_trace_cb trace;
    void                    *trace_thunk;
    state_run               *runs; // by slot
    size_t                   nruns;
    M_list_u64_t            *order_view; // the id list handed out, kept in step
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

// These share the stop_phase field with the reasons given to a reset, and cleanup callbacks
// receive the same value as their reason.
constexpr uint32_t STOP_DONE  = 1;
constexpr uint32_t STOP_ERROR = 2;

// After either result the machine still counts as running, and the next run carries on from where
// it paused.
bool is_pause(uint32_t r) { return r == S_WAIT || r == S_NEXT_RET; }

// ---- id lists ------------------------------------------------------------------------

void ids_push(idlist *l, uint64_t v)
{
    if (l->n == l->cap) {
        // The capacity starts at 8 and doubles, so the ninth id grows the list to 16.
        size_t cap = l->cap == 0 ? 8 : l->cap * 2;
        l->v       = static_cast<uint64_t *>(M_realloc(l->v, cap * sizeof(uint64_t)));
        l->cap     = cap;
    }
    l->v[l->n++] = v;
}

// Zero can stand for an empty list because state_add refuses zero as a state id.
uint64_t ids_take_last(idlist *l) { return l->n == 0 ? 0 : l->v[--l->n]; }
uint64_t ids_last(const idlist *l) { return l->n == 0 ? 0 : l->v[l->n - 1]; }
// The buffer is kept for the next run; ids_free gives it back when the machine is destroyed.
void     ids_clear(idlist *l) { l->n = 0; }
void     ids_free(idlist *l) { M_free(l->v); }

bool ids_has(const idlist *l, uint64_t v)
{
    for (size_t i = 0; i < l->n; i++) {
        if (l->v[i] == v)
            return true;
    }
    return false;
}

// Removes the first match alone and keeps the order of the rest.
void ids_remove(idlist *l, uint64_t v)
{
    for (size_t i = 0; i < l->n; i++) {
        if (l->v[i] == v) {
            std::memmove(l->v + i, l->v + i + 1, (l->n - i - 1) * sizeof(uint64_t));
            l->n--;
            return;
        }
    }
}

bool list_has(const M_list_u64_t *l, uint64_t v) { return M_list_u64_index_of(l, v, nullptr); }

// ---- definitions ----------------------------------------------------------------------

void def_unref(sm_def *d);

sm_def *def_ref(sm_def *d)
{
    // Relaxed order is enough, since the caller already reaches the definition through an existing
    // reference that keeps it alive.
    if (d != nullptr)
        d->refs.fetch_add(1, std::memory_order_relaxed);
    return d;
}

// The free callback of a definition's state table. Nested definitions lose one reference here and
// survive if another record or machine still holds them.
void state_free(void *p)
{
    auto *s = static_cast<sm_state *>(p);
    if (s == nullptr)
        return;
    M_free(s->descr);
    M_list_u64_destroy(s->next_ids);
    def_unref(s->cleanup);
    def_unref(s->sub);
    for (size_t i = 0; i < s->nentries; i++)
        def_unref(s->entries[i]);
    M_free(s->entries);
    M_free(s);
}

sm_def *def_new(uint32_t kind, uint64_t ndescr, const char *descr, uint32_t flags)
{
    // The atomic counter needs a real constructor call, hence the placement new; def_unref matches
    // it with an explicit destructor call before M_free. The count starts at 1, and that reference
    // belongs to the caller.
    auto *d   = new (M_malloc_zero(sizeof(sm_def))) sm_def();
    d->kind   = kind;
    d->ndescr = ndescr;
    d->descr  = M_strdup(descr);
    d->flags  = flags;
    d->states = M_hash_u64vp_create(16, 75, M_HASH_U64VP_NONE, state_free);
    d->order  = M_list_u64_create(M_LIST_U64_NONE);
    return d;
}

void def_unref(sm_def *d)
{
    // The subtraction returns the count before it, so 1 identifies the last holder. The acquire
    // and release order makes earlier work by other holders visible before the memory goes.
    if (d == nullptr || d->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    M_hash_u64vp_destroy(d->states, true);
    M_list_u64_destroy(d->order);
    M_free(d->descr);
    d->~sm_def();
    M_free(d);
}

sm_state *def_state(const sm_def *d, uint64_t id)
{
    if (d == nullptr || id == 0)
        return nullptr;
    return static_cast<sm_state *>(M_hash_u64vp_get_direct(d->states, id));
}

// A definition of its own for a machine about to change one that is shared:
// the same records (slots kept), sharing the nested definitions.
sm_def *def_clone(const sm_def *d)
{
    sm_def *c = def_new(d->kind, d->ndescr, d->descr, d->flags);
    // Carrying the counter over keeps new states clear of slots that existing run records of the
    // machine already use.
    c->nslots = d->nslots;
    size_t n  = M_list_u64_len(d->order);
    for (size_t i = 0; i < n; i++) {
        uint64_t        id = M_list_u64_at(d->order, i);
        const sm_state *s  = def_state(d, id);
        if (s == nullptr)
            continue;
        // The structure copy brings over callbacks, kind and slot. Owned memory is then replaced
        // by copies and nested definitions gain a reference, as otherwise both records would
        // release the same things.
        auto *r     = static_cast<sm_state *>(M_malloc_zero(sizeof(sm_state)));
        *r          = *s;
        r->entries  = nullptr;
        r->descr    = M_strdup(s->descr);
        r->next_ids = s->next_ids == nullptr ? nullptr : M_list_u64_duplicate(s->next_ids);
        def_ref(r->cleanup);
        def_ref(r->sub);
        if (s->nentries != 0) {
            r->entries = static_cast<sm_def **>(M_malloc(s->nentries * sizeof(sm_def *)));
            for (size_t j = 0; j < s->nentries; j++)
                r->entries[j] = def_ref(s->entries[j]);
        }
        M_hash_u64vp_insert(c->states, id, r);
        // Walking the old order and appending here preserves the insertion order, and with it the
        // first state and the implied next states.
        M_list_u64_insert(c->order, id);
    }
    return c;
}

// ---- machines ---------------------------------------------------------------------------

M_state_machine *machine_of(sm_def *d)
{
    // Zeroed memory is a valid idle machine: empty lists, no run records and no trace callback.
    // The machine takes its own reference, so the caller keeps the one it had.
    auto *m = static_cast<M_state_machine *>(M_malloc_zero(sizeof(M_state_machine)));
    m->def  = def_ref(d);
    return m;
}

void machine_free(M_state_machine *m);

void run_free(state_run *r)
{
    machine_free(r->sub);
    machine_free(r->cleanup);
    for (size_t i = 0; i < r->nentries; i++)
        machine_free(r->entries[i].m);
    M_free(r->entries);
    // Clearing the record makes a second release harmless, which matters because remove_state
    // frees a record that machine_free later visits again.
    std::memset(r, 0, sizeof(*r));
}

void machine_free(M_state_machine *m)
{
    if (m == nullptr)
        return;
    // Machines made from nested definitions belong to this one and go with it, recursively. The
    // definitions themselves last as long as another holder refers to them.
    for (size_t i = 0; i < m->nruns; i++)
        run_free(&m->runs[i]);
    M_free(m->runs);
    ids_free(&m->visited);
    ids_free(&m->cleanup_done);
    ids_free(&m->continues);
    ids_free(&m->history);
    M_list_u64_destroy(m->order_view);
    def_unref(m->def);
    M_free(m);
}

M_state_machine *machine_new(uint32_t kind, uint64_t ndescr, const char *descr, uint32_t flags)
{
    sm_def          *d = def_new(kind, ndescr, descr, flags);
    M_state_machine *m = machine_of(d);
    // The creation reference is dropped once the machine holds its own, leaving a count of 1.
    // Without this the first insertion would find the definition shared and clone it needlessly.
    def_unref(d);
    return m;
}

// A copy: the same definition, not running, no trace callback.
M_state_machine *machine_dup(const M_state_machine *m) { return m == nullptr ? nullptr : machine_of(m->def); }

uint32_t        m_kind(const M_state_machine *m) { return m->def->kind; }
uint32_t        m_flags(const M_state_machine *m) { return m->def->flags; }
const char     *m_descr(const M_state_machine *m) { return m->def->descr; }
const M_list_u64_t *m_order(const M_state_machine *m) { return m->def->order; }

sm_state *state_get(const M_state_machine *m, uint64_t id) { return m == nullptr ? nullptr : def_state(m->def, id); }

// The run record of a state, when the machine has made one.
state_run *run_peek(const M_state_machine *m, const sm_state *s)
{
    // Creates nothing, so the read-only getters can use it; a slot beyond the array means that the
    // state has no record yet.
    return s->slot < m->nruns ? &m->runs[s->slot] : nullptr;
}

state_run *run_get(M_state_machine *m, const sm_state *s)
{
    // Growing may move the array, so a record pointer must not be kept across a call that can
    // reach this point for the same machine.
    if (s->slot >= m->nruns) {
        // Room is made for all slots handed out so far: with 5 slots and a request for slot 2,
        // five records are allocated at once and later states need no further growth.
        size_t n = m->def->nslots > s->slot ? m->def->nslots : s->slot + 1;
        m->runs  = static_cast<state_run *>(M_realloc(m->runs, n * sizeof(state_run)));
        // The rest of the code reads null pointers and zeros as a record not yet used, and
        // M_realloc leaves the added part unset.
        std::memset(m->runs + m->nruns, 0, (n - m->nruns) * sizeof(state_run));
        m->nruns = n;
    }
    return &m->runs[s->slot];
}

// The machine of a nested state (made on first use).
M_state_machine *sub_get(M_state_machine *m, const sm_state *s)
{
    state_run *r = run_get(m, s);
    // The machine is kept after it finishes; run_level starts it afresh when the state is entered
    // again, so one allocation serves repeated visits.
    if (r->sub == nullptr)
        r->sub = machine_of(s->sub);
    return r->sub;
}

// The machine of a nested state when it is running, else NULL.
M_state_machine *sub_running(const M_state_machine *m, const sm_state *s)
{
    const state_run *r = run_peek(m, s);
    return (r != nullptr && r->sub != nullptr && r->sub->running) ? r->sub : nullptr;
}

M_state_machine *cleanup_get(M_state_machine *m, const sm_state *s)
{
    // A state without a cleanup definition gets no run record on this path.
    if (s->cleanup == nullptr)
        return nullptr;
    state_run *r = run_get(m, s);
    if (r->cleanup == nullptr)
        r->cleanup = machine_of(s->cleanup);
    return r->cleanup;
}

M_state_machine *cleanup_peek(const M_state_machine *m, const sm_state *s)
{
    const state_run *r = run_peek(m, s);
    return r == nullptr ? nullptr : r->cleanup;
}

// The run records of an interleaved state's machines, made on first use.
interleaved_sub *entries_get(M_state_machine *m, const sm_state *s)
{
    state_run *r = run_get(m, s);
    // Adds just the missing machines. With two made and three defined, the third is created and
    // the first two keep their progress, though the array itself may move.
    if (r->nentries < s->nentries) {
        r->entries = static_cast<interleaved_sub *>(M_realloc(r->entries, s->nentries * sizeof(interleaved_sub)));
        for (size_t i = r->nentries; i < s->nentries; i++)
            r->entries[i] = {machine_of(s->entries[i]), 0};
        r->nentries = s->nentries;
    }
    return r->entries;
}

// The interleaved machine at an index when it is running, else NULL.
M_state_machine *entry_running(const M_state_machine *m, const sm_state *s, size_t i)
{
    const state_run *r = run_peek(m, s);
    // Both bounds are needed, as the definition can list more entries than this machine has made
    // so far.
    if (r == nullptr || i >= r->nentries || i >= s->nentries)
        return nullptr;
    return r->entries[i].m->running ? r->entries[i].m : nullptr;
}

uint32_t state_running(const M_state_machine *m, const sm_state *s)
{
    const state_run *r = run_peek(m, s);
    return r == nullptr ? 0 : r->running;
}

size_t state_index(const M_state_machine *m, const sm_state *s)
{
    const state_run *r = run_peek(m, s);
    return r == nullptr ? 0 : r->index;
}

// Before a change of the definition: one of the machine's own.
sm_def *def_writable(M_state_machine *m)
{
    // A count of 1 means this machine is the sole holder and may edit in place. Otherwise it moves
    // to a clone, and state pointers fetched earlier still refer to the old definition, so callers
    // must look them up again. Existing run records stay valid because the clone keeps the slots.
    if (m->def->refs.load(std::memory_order_acquire) != 1) {
        sm_def *c = def_clone(m->def);
        def_unref(m->def);
        m->def = c;
    }
    return m->def;
}

// Common insert: validates, builds the record and stores it. The list of
// allowed next ids is taken over in every case (freed when refused), so an
// inline-built list never leaks. The nested definitions are referenced
// before the machine's own definition changes, so a machine inserted into
// itself is inserted as it was.
sm_state *state_add(M_state_machine *m, uint64_t id, uint64_t ndescr, const char *descr, uint32_t kind,
                    const M_state_machine *cleanup, const M_state_machine *sub, M_list_u64_t *next_ids, bool ok)
{
    // Zero is refused because it means no state throughout the engine, and a duplicate id is
    // refused rather than replaced.
    if (!ok || m == nullptr || id == 0 || state_get(m, id) != nullptr) {
        M_list_u64_destroy(next_ids);
        return nullptr;
    }
    // Just the definitions are taken, so the caller still owns the machines passed in. For a
    // self-insertion this raises the count from 1 to 2, which makes def_writable clone and leaves
    // the nested definition as it was.
    sm_def *cdef = cleanup == nullptr ? nullptr : def_ref(cleanup->def);
    sm_def *sdef = sub == nullptr ? nullptr : def_ref(sub->def);
    sm_def *d    = def_writable(m);
    auto   *s    = static_cast<sm_state *>(M_malloc_zero(sizeof(sm_state)));
    s->id        = id;
    s->slot      = d->nslots++;
    s->kind      = kind;
    s->ndescr    = ndescr;
    s->descr     = M_strdup(descr);
    s->next_ids  = next_ids;
    s->cleanup   = cdef;
    s->sub       = sdef;
    M_hash_u64vp_insert(d->states, id, s);
    M_list_u64_insert(d->order, id);
    // A list already handed out must show the new state too, and it is separate from the
    // definition's own list.
    if (m->order_view != nullptr)
        M_list_u64_insert(m->order_view, id);
    return s;
}

// ---- descriptions ------------------------------------------------------------------

const char *descr_or_null(const char *d) { return (d == nullptr || *d == '\0') ? "<NULL>" : d; }

// Finds the machine running directly below m: the nested one of the current state first, and
// failing that the cleanup machine of the stop in progress. With recurse set it descends to the
// deepest one.
const M_state_machine *active_sub(const M_state_machine *m, bool recurse)
{
    if (m == nullptr || !m->running)
        return nullptr;
    const sm_state *s = state_get(m, m->current_id);
    if (s == nullptr)
        return nullptr;
    const M_state_machine *sub = nullptr;
    if (s->kind == STATE_SUB && sub_running(m, s) != nullptr) {
        sub = sub_running(m, s);
    } else if (s->kind == STATE_INTERLEAVED && entry_running(m, s, state_index(m, s)) != nullptr) {
        sub = entry_running(m, s, state_index(m, s));
    } else if (m->current_cleanup_id != 0) {
        // The current state stays in place during a stop, so the cleanup machine has to be found
        // through the visited state it belongs to.
        const sm_state *cs = state_get(m, m->current_cleanup_id);
        if (cs != nullptr)
            sub = cleanup_get(const_cast<M_state_machine *>(m), cs);
    }
    if (sub != nullptr && recurse) {
        // When nothing runs further down, the result is the level already found.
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
    // A separator follows each piece without regard to what comes next; descr_full cuts off the
    // last one.
    M_buf_add_str(buf, " -> ");
}

// Builds the path from m down to the innermost running state, one machine and one state per level.
// A running machine A in function state B with id 2 gives "[M] A -> [S] B (2)" when ids are shown,
// and an idle machine A gives "[M] A".
char *descr_full(const M_state_machine *m, bool show_id)
{
    if (m == nullptr)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    while (m != nullptr) {
        M_buf_add_str(buf, m_kind(m) == KIND_CLEANUP ? "[CM] " : "[M] ");
        M_buf_add_str(buf, descr_or_null(m_descr(m)));
        M_buf_add_str(buf, " -> ");
        // An idle machine has no current state (its last id is stale).
        const sm_state *s = m->running ? state_get(m, m->current_id) : nullptr;
        if (s == nullptr)
            break;
        // One level at a time, since the loop itself does the descending and prints what it
        // passes.
        const M_state_machine *sub = active_sub(m, false);
        // During a cleanup the path names the visited state being cleaned up, because the current
        // state is merely where the machine stopped.
        if (sub != nullptr && m_kind(sub) == KIND_CLEANUP && m->current_cleanup_id != 0) {
            buf_add_state(buf, state_get(m, m->current_cleanup_id), m->current_cleanup_id, show_id);
        } else {
            buf_add_state(buf, s, m->current_id, show_id);
            if (sub == nullptr)
                break;
        }
        m = (sub != nullptr && sub->running) ? sub : nullptr;
    }
    // Drops the final separator, which is four characters long.
    size_t len = M_buf_len(buf);
    if (len >= 4)
        M_buf_truncate(buf, len - 4);
    return M_buf_finish_str(buf, nullptr);
}

// ---- tracing -------------------------------------------------------------------------

struct run_ctx {
    // Made once per call of M_state_machine_run and passed to every level below it, so nested
    // machines report through the root's callback and see the same data.
    M_state_machine *root;
    void            *data;
};

void trace(const run_ctx &ctx, M_state_machine_trace_t ev, const M_state_machine *m, status_t status, bool run_sub,
           uint64_t next)
{
    // Leaving early avoids building the path string at every event when nobody listens.
    if (ctx.root->trace == nullptr)
        return;
    uint64_t    sndescr = 0;
    const char *sdescr  = nullptr;
    uint64_t    id      = 0;
    // Enter and exit events concern the machine as a whole, so they carry no state description,
    // though the id is still given while it runs.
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
    ctx.root->trace(ev, m->def->ndescr, m_descr(m), sndescr, sdescr, full, id, status, run_sub, next,
                    ctx.root->trace_thunk);
    // The path string lives just for the length of the callback, which must copy it to keep it.
    M_free(full);
}

// ---- running -------------------------------------------------------------------------

status_t run_level(M_state_machine *m, const run_ctx &ctx);

// Leaves stop_phase and return_code untouched, so run_stop can still return the code afterwards;
// run_level resets both at the next start.
void clear_stop_state(M_state_machine *m)
{
    ids_clear(&m->visited);
    ids_clear(&m->cleanup_done);
    m->current_cleanup_id = 0;
    m->running            = 0;
}

// The stop: finish a running nested or interleaved machine of the current
// state, then run the cleanup machines of the visited states, newest first.
status_t run_stop(M_state_machine *m, sm_state *s, const run_ctx &ctx)
{
    if (s != nullptr) {
        if (s->kind == STATE_INTERLEAVED && state_running(m, s)) {
            size_t n = s->nentries;
            for (size_t i = 0; i < n; i++) {
                M_state_machine *em = entry_running(m, s, i);
                if (em == nullptr)
                    continue;
                run_get(m, s)->index = i;
                status_t r           = run_level(em, ctx);
                entries_get(m, s)[i].last = r;
                if (is_pause(r))
                    return r;
            }
            state_run *sr = run_get(m, s);
            sr->running   = 0;
            sr->index     = 0;
        } else if (s->kind == STATE_SUB) {
            M_state_machine *sub = sub_running(m, s);
            if (sub != nullptr) {
                // A nested machine that was left running gets to finish its own stop before this
                // level cleans up. If it pauses, stop_phase is still set here, so the next run
                // comes back to this point.
                status_t r = run_level(sub, ctx);
                if (is_pause(r))
                    return r;
            }
        }
    }

    if (m->stop_phase == 0) {
        // A reset with reason 0 happened meanwhile.
        clear_stop_state(m);
        return m->return_code;
    }

    // An id may occur more than once in the visit list. For visits 1, 2, 1 the cleanups run as 1,
    // 2, 1, or as 1, 2 with this flag set.
    const bool one_cleanup = (m_flags(m) & M_STATE_MACHINE_ONE_CLEANUP) != 0;
    size_t     turns       = m->visited.n;
    for (size_t t = 0; t < turns; t++) {
        uint64_t id = ids_take_last(&m->visited);
        if (id == 0)
            break;
        sm_state *vs = state_get(m, id);
        if (one_cleanup) {
            // A paused cleanup machine is resumed even though its id is
            // already recorded.
            M_state_machine *pc       = vs == nullptr ? nullptr : cleanup_peek(m, vs);
            bool             resuming = pc != nullptr && pc->running;
            bool             done     = ids_has(&m->cleanup_done, id);
            if (done && !resuming)
                continue;
            if (!done)
                ids_push(&m->cleanup_done, id);
        }
        if (vs == nullptr || vs->cleanup == nullptr)
            continue;
        M_state_machine *cm   = cleanup_get(m, vs);
        // Set before the cleanup machine runs, so that traces and the active-machine getters can
        // name the state while it is under way.
        m->current_cleanup_id = id;
        cm->cleanup_reason    = m->stop_phase;
        status_t r            = run_level(cm, ctx);
        trace(ctx, M_STATE_MACHINE_TRACE_CLEANUP, m, r, false, 0);
        cm->cleanup_reason = 0;
        // Putting the id back on the end makes it the first one taken when the next run continues
        // the stop, and reset_machine finds the paused cleanup machine there.
        if (is_pause(r)) {
            ids_push(&m->visited, id);
            return r;
        }
        // A cleanup that did not end in DONE is forgotten as done, so an older visit of the same
        // state gives it another try. The failure does not alter the machine's return code.
        if (r != S_DONE && one_cleanup)
            ids_remove(&m->cleanup_done, id);
    }

    clear_stop_state(m);
    return m->return_code;
}

// Result of one state execution.
struct exec_result {
    status_t status;
    bool     return_now; // return status at once without acting on it
};

// Gives the state inserted after the current one: with order 10, 20, 30 and current state 20, the
// index is 1 and the result is 30. Zero means that there is no implied successor, which run_loop
// settles through its flags.
uint64_t implied_next(const M_state_machine *m)
{
    if (m_flags(m) & M_STATE_MACHINE_EXPLICIT_NEXT)
        return 0;
    size_t idx = 0;
    if (!M_list_u64_index_of(m_order(m), m->current_id, &idx))
        return 0;
    return M_list_u64_at(m_order(m), idx + 1);
}

// The hook decides through its return value whether the nested machine runs. If it declines, the
// status it wrote becomes the result of the state; CONTINUE is preset, so a hook that writes
// nothing moves on to the next state.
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
    // The nested machine has already finished, so there is nothing to wait for; keeping WAIT would
    // start it again from the beginning on the next run.
    if (r == S_WAIT)
        r = S_NEXT;
    trace(ctx, M_STATE_MACHINE_TRACE_POST_FINISH, m, r, false, *next);
    return r;
}

// Both function kinds end here; a cleanup function additionally receives the reason its machine
// was started for.
exec_result exec_func(M_state_machine *m, sm_state *s, const run_ctx &ctx, uint64_t *next)
{
    trace(ctx, M_STATE_MACHINE_TRACE_STATE_START, m, M_STATE_MACHINE_STATUS_NONE, false, *next);
    status_t r = (s->kind == STATE_CLEANUP_FUNC) ? s->cfunc(ctx.data, m->cleanup_reason, next)
                                                 : s->func(ctx.data, next);
    trace(ctx, M_STATE_MACHINE_TRACE_STATE_FINISH, m, r, false, *next);
    // A waiting state will be called again, so it is recorded when it finally finishes. A state
    // that fails is recorded too, and its cleanup therefore runs.
    if (r != S_WAIT)
        ids_push(&m->visited, m->current_id);
    return {r, false};
}

exec_result exec_sub(M_state_machine *m, sm_state *s, const run_ctx &ctx, uint64_t *next)
{
    // The hook belongs to the entry into the state; a nested machine that is being resumed must
    // not trigger it again.
    if (s->pre != nullptr && sub_running(m, s) == nullptr) {
        bool     run_it = true;
        status_t st     = call_pre(m, s, ctx, next, &run_it);
        // A declined state is not added to the visit list, so it gets no cleanup. NEXT_AND_RETURN
        // goes straight to the caller without moving on, and the next run asks the hook again.
        if (!run_it)
            return {st, st == S_NEXT_RET};
    }
    M_state_machine *sub = sub_get(m, s);
    // Recorded before the nested run, so cleanup covers a failure inside it, and just on a fresh
    // start, so a resumed machine is not listed twice.
    if (!sub->running)
        ids_push(&m->visited, m->current_id);
    status_t r = run_level(sub, ctx);
    // This machine stays in its state while the nested one has moved on; the next run resumes the
    // nested machine from its new state.
    if (r == S_NEXT_RET)
        return {r, true};
    // A callback may have reset this machine during the nested run, and the post hook is then left
    // out.
    if (m->stop_phase == 0 && r != S_WAIT) {
        // Without a hook a nested DONE counts as NEXT here, because the end of the nested machine
        // is not the end of this one. Errors pass up unchanged.
        if (s->post != nullptr)
            r = call_post(m, s, ctx, r, next);
        else if (r == S_DONE)
            r = S_NEXT;
    }
    return {r, false};
}

// Runs the entries one after another, going round again on later runs until none is waiting. If
// the results are DONE, WAIT, DONE, the state reports WAIT, and the next run calls the second
// entry alone.
exec_result exec_interleaved(M_state_machine *m, sm_state *s, const run_ctx &ctx, uint64_t *next)
{
    if (s->pre != nullptr && !state_running(m, s)) {
        bool     run_it = true;
        status_t st     = call_pre(m, s, ctx, next, &run_it);
        // Unlike in exec_sub, a NEXT_AND_RETURN from the hook is acted on, so the machine moves to
        // the next state before returning.
        if (!run_it)
            return {st, false};
    }
    if (!state_running(m, s))
        ids_push(&m->visited, m->current_id);
    // Marks the pass as begun, so a resumed call skips both the pre hook and the visit record.
    run_get(m, s)->running = 1;

    const bool   all       = (m_flags(m) & M_STATE_MACHINE_INTERLEAVED_ALL) != 0;
    const size_t n         = s->nentries;
    bool         completed = true;
    bool         waiting   = false;
    status_t     last      = S_DONE;
    // Creates the missing entry machines up front, before the loop reads their results.
    entries_get(m, s);
    for (size_t i = 0; i < n; i++) {
        interleaved_sub *e = &entries_get(m, s)[i];
        // Zero means not yet run in this pass, and a pause means unfinished; an entry with another
        // result is done and waits for the rest.
        if (e->last != 0 && !is_pause(e->last))
            continue;
        // The active-machine getters and the trace path use this index to find the entry under
        // way.
        run_get(m, s)->index = i;
        status_t r           = run_level(e->m, ctx);
        // The array is fetched again because the nested run may have led to a reallocation.
        entries_get(m, s)[i].last = r;
        last                      = r;
        // Either pause of an entry holds back the state as a whole, and the caller sees it as
        // WAIT.
        if (is_pause(r))
            waiting = true;
        else if (!all && r != S_DONE) {
            completed = false;
            break;
        }
    }
    // A failure without INTERLEAVED_ALL clears completed, so the state then ends at once even if
    // other entries are still waiting.
    if (completed && waiting)
        return {S_WAIT, false};

    state_run *sr = run_get(m, s);
    sr->running   = 0;
    sr->index     = 0;
    interleaved_sub *es = entries_get(m, s);
    status_t         r  = last;
    // With INTERLEAVED_ALL every entry ends before the verdict, and the first result other than
    // DONE in insertion order wins. Otherwise the last result is already either DONE or the
    // failure that broke the loop. A state without entries counts as DONE.
    if (all) {
        r = S_DONE;
        for (size_t i = 0; i < n; i++) {
            if (es[i].last != S_DONE) {
                r = es[i].last;
                break;
            }
        }
    }
    // The next entry into this state must run all machines again, and a leftover result would make
    // the loop skip them.
    for (size_t i = 0; i < n; i++)
        es[i].last = 0;
    if (m->stop_phase == 0) {
        if (s->post != nullptr)
            r = call_post(m, s, ctx, r, next);
        else if (r == S_DONE)
            r = S_NEXT;
    }
    return {r, false};
}

// Records the stop without carrying it out; run_loop sees stop_phase on its next turn and calls
// run_stop. The phase becomes the cleanup reason, and the code becomes the result of the run.
void begin_stop(M_state_machine *m, uint32_t phase, uint32_t code)
{
    m->stop_phase  = phase;
    m->return_code = code;
}
// One turn executes the current state and acts on its result. Errors and completed work that needs
// cleanup both use begin_stop followed by another turn, so the stop has a single entry point. The
// function returns on a pause or at the end of the machine.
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
        // Reached right after begin_stop, and also by a run that follows a reset or a stop that
        // paused.
        if (m->stop_phase != 0)
            return run_stop(m, s, ctx);

        // The implied successor is a default that callbacks and hooks may overwrite through the
        // pointer.
        uint64_t    next = implied_next(m);
        exec_result er{};
        switch (s->kind) {
            case STATE_SUB:
                er = exec_sub(m, s, ctx, &next);
                break;
            case STATE_INTERLEAVED:
                er = exec_interleaved(m, s, ctx, &next);
                break;
            // The result check applies to function states alone, since nested states legitimately
            // pass up the error codes of their machines.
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
                    // The list restricts the implied successor as well as an explicitly chosen
                    // one.
                    if (s->next_ids != nullptr && !list_has(s->next_ids, next)) {
                        begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_BAD_NEXT);
                        continue;
                    }
                    // CONTINUE leaves no history, so PREV passes over the state. Going 1 to 2, 2
                    // to 1 and 1 to 2 by CONTINUE records 2, then 1, and then finds 2 again, which
                    // is an error unless CONTINUE_LOOP is set.
                    if (r == S_CONTINUE) {
                        if (ids_has(&m->continues, next)) {
                            if (!(m_flags(m) & M_STATE_MACHINE_CONTINUE_LOOP)) {
                                begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_INF_CONTINUE);
                                continue;
                            }
                        } else {
                            ids_push(&m->continues, next);
                        }
                    } else {
                        // Dropping older entries limits PREV to one step. After 1, 2, 3 the
                        // history holds just 2, so a second PREV in a row fails.
                        if (m_flags(m) & M_STATE_MACHINE_SINGLE_PREV)
                            ids_clear(&m->history);
                        ids_push(&m->history, m->current_id);
                        // A NEXT counts as progress, so loop detection starts over.
                        ids_clear(&m->continues);
                    }
                    if (!(m_flags(m) & M_STATE_MACHINE_SELF_CALL) && next == m->current_id) {
                        begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_SELF_NEXT);
                        continue;
                    }
                    m->current_id = next;
                    // The move is made before returning, so the next run begins with the new
                    // state.
                    if (r == S_NEXT_RET)
                        return S_NEXT_RET;
                    continue;
                }
                // Running out of states is a regular end when LINEAR_END is set and successors are
                // implied; otherwise the missing successor is an error.
                if (!((m_flags(m) & M_STATE_MACHINE_LINEAR_END) && !(m_flags(m) & M_STATE_MACHINE_EXPLICIT_NEXT))) {
                    begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_NO_NEXT);
                    continue;
                }
                [[fallthrough]];
            case S_DONE:
                // With this flag a regular end goes through the same stop as an error, so the
                // visited states are cleaned up. Without it the visit list is simply dropped.
                if (m_flags(m) & M_STATE_MACHINE_DONE_CLEANUP) {
                    begin_stop(m, STOP_DONE, S_DONE);
                    continue;
                }
                ids_clear(&m->continues);
                clear_stop_state(m);
                return S_DONE;
            case S_PREV: {
                // The visit list is left as it is, so a state entered again after PREV is listed
                // twice and may be cleaned up twice.
                uint64_t prev = ids_take_last(&m->history);
                if (prev == 0) {
                    // Clearing the current id makes the next turn take the branch for a missing
                    // state, where the visited states are still cleaned up.
                    m->current_id = 0;
                    begin_stop(m, STOP_ERROR, M_STATE_MACHINE_STATUS_ERROR_NO_PREV);
                    continue;
                }
                m->current_id = prev;
                continue;
            }
            case S_WAIT:
                // Control leaves the machine here, so a CONTINUE loop that waits on its way is not
                // treated as endless.
                ids_clear(&m->continues);
                return S_WAIT;
            default:
                // 0, 4, 8 to 15, or an error code passed up from a nested
                // machine or a hook. Values outside the status set count as
                // a state error.
                if (r == M_STATE_MACHINE_STATUS_NONE || r == M_STATE_MACHINE_STATUS_UNUSED ||
                    static_cast<uint32_t>(r) > M_STATE_MACHINE_STATUS_ERROR_INF_CONTINUE)
                    r = S_ERROR;
                ids_clear(&m->continues);
                // An error code from a nested machine becomes this machine's own result, so it can
                // travel up to the caller of the root.
                begin_stop(m, STOP_ERROR, r);
                continue;
        }
    }
}

// The single entry for running a machine at any depth. It starts an idle machine at its first
// state and resumes a running one at its current state. The enter and exit events surround each
// call, pauses included.
status_t run_level(M_state_machine *m, const run_ctx &ctx)
{
    trace(ctx, M_STATE_MACHINE_TRACE_MACHINEENTER, m, M_STATE_MACHINE_STATUS_NONE, false, 0);
    status_t r;
    // A machine without states is finished at once and does not become active.
    if (M_list_u64_len(m_order(m)) == 0) {
        m->running    = 0;
        m->current_id = 0;
        r             = S_DONE;
    } else {
        if (!m->running) {
            ids_clear(&m->continues);
            ids_clear(&m->history);
            // What the previous run left behind must go before the start. A stop_phase still set
            // below, in particular, would make run_loop stop before executing anything.
            clear_stop_state(m);
            m->current_id  = M_list_u64_first(m_order(m));
            m->stop_phase  = 0;
            m->return_code = 0;
        }
        // Set before the loop, so traces and getters see the machine as active. The ends of a run
        // clear it through clear_stop_state, while a pause leaves it set.
        m->running = 1;
        r          = run_loop(m, ctx);
    }
    trace(ctx, M_STATE_MACHINE_TRACE_MACHINEEXIT, m, r, false, 0);
    return r;
}

// Works from the inside out along the machines that are running. Reason zero forgets the run, and
// the next one starts at the first state without any cleanup. Another reason leaves the machine
// running, so that the next run goes to run_stop; no callback is called from here.
void reset_machine(M_state_machine *m, uint32_t reason)
{
    if (m == nullptr || !m->running)
        return;
    sm_state *s = state_get(m, m->current_id);
    if (s == nullptr)
        return;
    if (s->kind == STATE_INTERLEAVED) {
        state_run *sr = run_peek(m, s);
        if (sr != nullptr) {
            for (size_t i = 0; i < sr->nentries; i++) {
                reset_machine(sr->entries[i].m, reason);
                sr->entries[i].last = 0;
            }
            sr->running = 0;
            sr->index   = 0;
        }
        reset_machine(cleanup_peek(m, s), reason);
    } else if (s->kind == STATE_SUB && sub_running(m, s) != nullptr) {
        reset_machine(sub_running(m, s), reason);
    } else if (m->visited.n != 0) {
        // A cleanup that paused has put its state back at the end of the visit list, so the last
        // entry is where a running cleanup machine is found.
        sm_state *vs = state_get(m, ids_last(&m->visited));
        if (vs != nullptr)
            reset_machine(cleanup_peek(m, vs), reason);
    }
    if (reason == 0) {
        ids_clear(&m->continues);
        ids_clear(&m->history);
        clear_stop_state(m);
        m->current_id = 0;
    }
    m->stop_phase  = reason;
    // A machine stopped by a reset reports DONE once its cleanup is over.
    m->return_code = S_DONE;
}

uint64_t state_ndescr_or(const sm_state *s) { return s == nullptr ? 0 : s->ndescr; }

// The state whose descriptions the active-state getters report.
const sm_state *active_state(const M_state_machine *m, bool recurse)
{
    if (m == nullptr || !m->running)
        return nullptr;
    const M_state_machine *mm = m;
    // Starting from the deepest active machine also covers cleanup machines, which the loop below
    // does not descend into by itself.
    if (recurse) {
        const M_state_machine *inner = active_sub(m, true);
        if (inner != nullptr)
            mm = inner;
    }
    for (;;) {
        if (!mm->running)
            return nullptr;
        const sm_state *s = state_get(mm, mm->current_id);
        // Without recurse this is the state of m itself, even if that state has a nested machine
        // running.
        if (s == nullptr || !recurse)
            return s;
        if (s->kind == STATE_SUB && sub_running(mm, s) != nullptr)
            mm = sub_running(mm, s);
        else if (s->kind == STATE_INTERLEAVED && entry_running(mm, s, state_index(mm, s)) != nullptr)
            mm = entry_running(mm, s, state_index(mm, s));
        else
            return s;
    }
}

// Falls back to m itself when nothing runs below it, so an idle machine can still be described.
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

// A cleanup machine is the same structure with another kind, which is why the other cleanup
// variants can forward to the plain functions.
M_state_machine_cleanup_t *M_state_machine_cleanup_create(uint64_t ndescr, const char *descr, uint32_t flags)
{
    return machine_new(KIND_CLEANUP, ndescr, descr, flags);
}

// Frees the machine and its run. The definition outlives it if a copy or an enclosing machine
// still refers to it.
void M_state_machine_destroy(M_state_machine_t *m) { machine_free(m); }
void M_state_machine_cleanup_destroy(M_state_machine_cleanup_t *m) { machine_free(m); }

bool M_state_machine_insert_state(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr,
                                  M_state_machine_state_cb func, M_state_machine_cleanup_t *cleanup,
                                  M_list_u64_t *next_ids)
{
    // The missing callback is passed on as a failed check instead of returning here, so that
    // state_add still releases next_ids.
    sm_state *s = state_add(m, id, ndescr, descr, STATE_FUNC, cleanup, nullptr, next_ids, func != nullptr);
    if (s == nullptr)
        return false;
    s->func = func;
    return true;
}

bool M_state_machine_cleanup_insert_state(M_state_machine_cleanup_t *m, uint64_t id, uint64_t ndescr,
                                          const char *descr, M_state_machine_cleanup_cb func,
                                          M_state_machine_cleanup_t *cleanup, M_list_u64_t *next_ids)
{
    sm_state *s = state_add(m, id, ndescr, descr, STATE_CLEANUP_FUNC, cleanup, nullptr, next_ids, func != nullptr);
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
    // The new state refers to the definition subm has now. Later changes to subm give it a
    // definition of its own and do not show here, and subm may be destroyed independently.
    sm_state *s = state_add(m, id, ndescr, descr, STATE_SUB, cleanup, subm, next_ids, subm != nullptr);
    if (s == nullptr)
        return false;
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
    // The state starts without entries; M_state_machine_insert_sub_state_machine_interleaved adds
    // them one by one under the same id.
    sm_state *s = state_add(m, id, ndescr, descr, STATE_INTERLEAVED, cleanup, nullptr, next_ids, true);
    if (s == nullptr)
        return false;
    s->pre  = pre_cb;
    s->post = post_cb;
    return true;
}

bool M_state_machine_insert_sub_state_machine_interleaved(M_state_machine_t *m, uint64_t id,
                                                          const M_state_machine_t *subm)
{
    sm_state *s = state_get(m, id);
    if (s == nullptr || s->kind != STATE_INTERLEAVED || subm == nullptr)
        return false;
    // The reference is taken before def_writable, so a machine added to one of its own states goes
    // in as it was before the change.
    sm_def *sdef = def_ref(subm->def);
    // The record found above may belong to a shared definition, and the change must go to the
    // machine's own copy, hence the second lookup.
    s            = def_state(def_writable(m), id);
    s->entries   = static_cast<sm_def **>(M_realloc(s->entries, (s->nentries + 1) * sizeof(sm_def *)));
    s->entries[s->nentries++] = sdef;
    return true;
}

bool M_state_machine_remove_state(M_state_machine_t *m, uint64_t id)
{
    if (state_get(m, id) == nullptr)
        return false;
    // Copies that shared the definition keep the state; it disappears from this machine alone.
    sm_def   *d = def_writable(m);
    sm_state *s = def_state(d, id);
    // Machines made for the state are released with it. The emptied record stays in the array, as
    // slots are not reused.
    if (s->slot < m->nruns)
        run_free(&m->runs[s->slot]);
    M_hash_u64vp_remove(d->states, id, true);
    M_list_u64_remove_val(d->order, id, M_LIST_U64_MATCH_VAL);
    if (m->order_view != nullptr)
        M_list_u64_remove_val(m->order_view, id, M_LIST_U64_MATCH_VAL);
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

// The machine's own id list: made on the first call and kept in step with
// the machine's inserts and removals (its definition may be shared).
const M_list_u64_t *M_state_machine_list_states(const M_state_machine_t *m)
{
    if (m == nullptr)
        return nullptr;
    // The list is created lazily behind a const interface. It belongs to the machine and is freed
    // with it, so the caller must not destroy it.
    auto *mm = const_cast<M_state_machine *>(m);
    if (mm->order_view == nullptr)
        mm->order_view = M_list_u64_duplicate(m_order(m));
    return mm->order_view;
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
    // The callback takes effect when this machine is the root of a run; nested machines report
    // through the root's callback instead of their own.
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
    // The context lasts for this one call, so a caller resuming a paused machine has to pass the
    // data again and may pass a different pointer.
    run_ctx ctx{m, data};
    return run_level(m, ctx);
}

void M_state_machine_reset(M_state_machine_t *m, M_state_machine_cleanup_reason_t reason)
{
    // Cleanup for a non-zero reason takes place in the next M_state_machine_run, so the caller has
    // to run the machine once more to complete the stop.
    reset_machine(m, reason);
}

bool M_state_machine_active_state(const M_state_machine_t *m, uint64_t *id)
{
    bool running = m != nullptr && m->running;
    // The id is written even when the result is false, and is then zero.
    if (id != nullptr)
        *id = running ? m->current_id : 0;
    return running;
}

const M_state_machine_t *M_state_machine_active_sub(const M_state_machine_t *m, bool recurse)
{
    // The result belongs to m or to a machine nested in it, so the caller must not destroy it.
    return active_sub(m, recurse);
}

uint64_t M_state_machine_ndescr(const M_state_machine_t *m, bool recurse)
{
    const M_state_machine *d = described_machine(m, recurse);
    return d == nullptr ? 0 : d->def->ndescr;
}

const char *M_state_machine_descr(const M_state_machine_t *m, bool recurse)
{
    const M_state_machine *d = described_machine(m, recurse);
    // The text belongs to the definition and is not a copy for the caller to free.
    return d == nullptr ? nullptr : m_descr(d);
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

// The string is newly allocated, and the caller releases it with M_free, as trace does; a null
// machine gives NULL.
char *M_state_machine_descr_full(const M_state_machine_t *m, bool show_id) { return descr_full(m, show_id); }

} // extern "C"
