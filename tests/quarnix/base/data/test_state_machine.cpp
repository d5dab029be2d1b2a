// State-machine engine.
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_state_machine.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using St = M_state_machine_status_t;

// The numeric values show up in expected logs and traces: ERR prints as 4 and DONE as 7, as in
// "post:7".
constexpr St NEXT = M_STATE_MACHINE_STATUS_NEXT, PREV = M_STATE_MACHINE_STATUS_PREV,
             CONT = M_STATE_MACHINE_STATUS_CONTINUE, ERR = M_STATE_MACHINE_STATUS_ERROR_STATE,
             WAIT = M_STATE_MACHINE_STATUS_WAIT, NRET = M_STATE_MACHINE_STATUS_NEXT_AND_RETURN,
             DONE = M_STATE_MACHINE_STATUS_DONE;

// One scripted answer of a state function, used up by the call that returns it.
struct Step {
    St       result;
    uint64_t next; // 0: keep the implied next id
};

// The data pointer given to a run. Scripts are consumed and the log grows across runs, so one
// context can follow a machine through several pauses.
struct Ctx {
    std::map<uint64_t, std::deque<Step>> script; // per state id; empty: NEXT
    // States write "s" and their number, cleanups write "c", their number and the reason, and
    // hooks write "pre", "pre-skip" or "post:" with the result they received.
    std::vector<std::string>             log;
    // Needed only by callbacks that look at or reset the whole tree from inside a run. It stays
    // null otherwise.
    M_state_machine_t                   *root = nullptr;
    std::string                          seen; // filled by probes
    // Indexed directly by the number of the state function, so those numbers must stay below 200.
    std::function<void(Ctx &)>           on_call[200];
};

// Runs the extra action first, then pops one scripted step. With no steps left the state answers
// NEXT and leaves the engine's implied next id alone. For example, a script of one WAIT for state
// 2 pauses the first call, and the second call moves on to state 3.
St play(Ctx &c, uint64_t id, uint64_t *next)
{
    if (c.on_call[id])
        c.on_call[id](c);
    auto &q = c.script[id];
    if (q.empty())
        return NEXT;
    Step s = q.front();
    q.pop_front();
    if (s.next != 0)
        *next = s.next;
    return s.result;
}

// The engine passes no state id to the callback, so the number is fixed at compile time. It
// selects the script and the log entry, and need not equal the id under which the state is
// inserted.
template <uint64_t ID>
St fn(void *data, uint64_t *next)
{
    auto &c = *static_cast<Ctx *>(data);
    c.log.push_back("s" + std::to_string(ID));
    return play(c, ID, next);
}

// Same scheme for cleanup states, with the reason added to the log. In the expected logs 1 follows
// a normal finish, 2 an error and 4 a cancel.
template <uint64_t ID>
St cfn(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *next)
{
    auto &c = *static_cast<Ctx *>(data);
    c.log.push_back("c" + std::to_string(ID) + ":" + std::to_string(reason));
    return play(c, ID, next);
}

// Returning false keeps the nested machine from running, and the parent carries on with its next
// state.
bool pre_skip(void *data, St *, uint64_t *)
{
    static_cast<Ctx *>(data)->log.push_back("pre-skip");
    return false;
}

// Asks the tree for its active description while the hook is running, which shows what the engine
// exposes before the nested machine has started.
bool pre_probe(void *data, St *, uint64_t *)
{
    auto       &c = *static_cast<Ctx *>(data);
    const char *d = M_state_machine_active_state_descr(c.root, true);
    c.seen        = d ? d : "<null>";
    c.log.push_back("pre");
    return true;
}

// Gives WAIT whatever the nested result was. The table expects the parent to move on to state 3
// all the same, so WAIT from a post hook does not pause the run.
St post_wait(void *data, St result, uint64_t *)
{
    static_cast<Ctx *>(data)->log.push_back("post:" + std::to_string(result));
    return WAIT;
}

// Turns the nested DONE into NEXT so that the parent continues, and passes other results through
// unchanged. An ERR from state 12 therefore ends the parent with ERR.
St post_pass(void *data, St result, uint64_t *)
{
    static_cast<Ctx *>(data)->log.push_back("post:" + std::to_string(result));
    return result == DONE ? NEXT : result;
}

// Builds a cleanup machine with a single state, whose id also serves as its script number in these
// tests. The caller has to destroy it, even after attaching it to a state.
M_state_machine_cleanup_t *cleanup_of(uint64_t id, M_state_machine_cleanup_cb f)
{
    M_state_machine_cleanup_t *cm = M_state_machine_cleanup_create(0, "cleanup", M_STATE_MACHINE_LINEAR_END);
    EXPECT_TRUE(M_state_machine_cleanup_insert_state(cm, id, 0, "clean", f, nullptr, nullptr));
    return cm;
}

// Three function states 1, 2, 3; states 1 and 2 carry cleanup machines 101
// and 102 when asked.
M_state_machine_t *linear(uint32_t flags, bool cleanups = false, M_list_u64_t *next1 = nullptr)
{
    M_state_machine_t         *m  = M_state_machine_create(0, "m", flags);
    M_state_machine_cleanup_t *c1 = cleanups ? cleanup_of(101, cfn<101>) : nullptr;
    M_state_machine_cleanup_t *c2 = cleanups ? cleanup_of(102, cfn<102>) : nullptr;
    // The optional list restricts where state 1 may go. With only 3 allowed, the implied step to 2
    // fails with ERROR_BAD_NEXT, while an explicit 3 is accepted.
    EXPECT_TRUE(M_state_machine_insert_state(m, 1, 0, "one", fn<1>, c1, next1));
    EXPECT_TRUE(M_state_machine_insert_state(m, 2, 0, "two", fn<2>, c2, nullptr));
    EXPECT_TRUE(M_state_machine_insert_state(m, 3, 0, "three", fn<3>, nullptr, nullptr));
    // The states keep their own copies of the cleanup machines, so these can go before the machine
    // ever runs. Without cleanups both pointers are null.
    M_state_machine_cleanup_destroy(c1);
    M_state_machine_cleanup_destroy(c2);
    return m;
}

// Parent: state 1, nested machine (states 11, 12) at state 2, state 3.
M_state_machine_t *nested(uint32_t flags, M_state_machine_pre_cb pre, M_state_machine_post_cb post)
{
    // Uses ids 11 and 12 so that the shared log tells nested calls from those of the parent.
    M_state_machine_t *sub = M_state_machine_create(0, "sub", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(sub, 11, 0, "eleven", fn<11>, nullptr, nullptr);
    M_state_machine_insert_state(sub, 12, 0, "twelve", fn<12>, nullptr, nullptr);
    M_state_machine_t *m = M_state_machine_create(0, "parent", flags);
    M_state_machine_insert_state(m, 1, 0, "one", fn<1>, nullptr, nullptr);
    EXPECT_TRUE(M_state_machine_insert_sub_state_machine(m, 2, 0, "nested", sub, pre, post, nullptr, nullptr));
    M_state_machine_insert_state(m, 3, 0, "three", fn<3>, nullptr, nullptr);
    // Insertion copied the nested machine, so the local one is no longer needed.
    M_state_machine_destroy(sub);
    return m;
}

// State 1 interleaves machines A (21, 22) and B (31); then state 2.
M_state_machine_t *interleaved(uint32_t flags)
{
    M_state_machine_t *a = M_state_machine_create(0, "A", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(a, 21, 0, "a1", fn<21>, nullptr, nullptr);
    M_state_machine_insert_state(a, 22, 0, "a2", fn<22>, nullptr, nullptr);
    M_state_machine_t *b = M_state_machine_create(0, "B", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(b, 31, 0, "b1", fn<31>, nullptr, nullptr);
    M_state_machine_t *m = M_state_machine_create(0, "m", flags);
    // The interleaved state has to exist under id 1 before machines can be added to it.
    EXPECT_TRUE(M_state_machine_insert_state_interleaved(m, 1, 0, "both", nullptr, nullptr, nullptr, nullptr));
    // A goes in before B, and the walk follows that order: state 21 is logged before 31.
    EXPECT_TRUE(M_state_machine_insert_sub_state_machine_interleaved(m, 1, a));
    EXPECT_TRUE(M_state_machine_insert_sub_state_machine_interleaved(m, 1, b));
    M_state_machine_insert_state(m, 2, 0, "two", fn<2>, nullptr, nullptr);
    M_state_machine_destroy(a);
    M_state_machine_destroy(b);
    return m;
}

// The lists made here are passed straight to an insert call, and the tests do not free them
// themselves.
M_list_u64_t *ids(std::initializer_list<uint64_t> v)
{
    M_list_u64_t *l = M_list_u64_create(M_LIST_U64_NONE);
    for (uint64_t x : v)
        M_list_u64_insert(l, x);
    return l;
}

// With this flag, moving on from the last state ends the run with DONE. Without it the same step
// gives ERROR_NO_NEXT.
constexpr uint32_t LIN = M_STATE_MACHINE_LINEAR_END;

struct Case {
    const char                                        *name;
    // A function rather than a ready machine, so each row builds its own with its own flags.
    std::function<M_state_machine_t *()>               build;
    std::map<uint64_t, std::deque<Step>>               script;
    // The length of this list also sets how many times the machine is run.
    std::vector<St>                                    runs;      // results of consecutive runs
    std::vector<std::string>                           log;       // every call, all runs
    // The loop below calls this after the first run only, so the index it receives is 0.
    std::function<void(M_state_machine_t *, size_t)>   between{}; // after run i
};

TEST(StateMachine, Engine)
{
    // In "prev twice", state 3 goes back to 2, whose second step goes back to 1, and the walk then
    // runs forward to the end. With a single history entry the second step back has nowhere to go.
    // In "continue loop", state 1 continues to 2 and 2 back to 1, and the next CONTINUE from 1 is
    // refused. A plain NEXT in between clears that record. The reset rows show that a non-zero
    // reason makes the next run do cleanup only, while reason 0 starts again from state 1.
    const Case cases[] = {
        {"linear end", [] { return linear(LIN); }, {}, {DONE}, {"s1", "s2", "s3"}},
        {"no next id", [] { return linear(0); }, {}, {M_STATE_MACHINE_STATUS_ERROR_NO_NEXT}, {"s1", "s2", "s3"}},
        {"no next id, explicit next", [] { return linear(LIN | M_STATE_MACHINE_EXPLICIT_NEXT); }, {},
         {M_STATE_MACHINE_STATUS_ERROR_NO_NEXT}, {"s1"}},
        {"wait twice", [] { return linear(LIN); }, {{2, {{WAIT, 0}, {WAIT, 0}}}}, {WAIT, WAIT, DONE},
         {"s1", "s2", "s2", "s2", "s3"}},
        {"next and return", [] { return linear(LIN); }, {{1, {{NRET, 0}}}}, {NRET, DONE}, {"s1", "s2", "s3"}},
        {"self transition", [] { return linear(LIN); }, {{1, {{NEXT, 1}}}}, {M_STATE_MACHINE_STATUS_ERROR_SELF_NEXT},
         {"s1"}},
        {"self transition allowed", [] { return linear(LIN | M_STATE_MACHINE_SELF_CALL); }, {{1, {{NEXT, 1}}}},
         {DONE}, {"s1", "s1", "s2", "s3"}},
        {"continue loop", [] { return linear(LIN); }, {{1, {{CONT, 2}, {CONT, 2}}}, {2, {{CONT, 1}}}},
         {M_STATE_MACHINE_STATUS_ERROR_INF_CONTINUE}, {"s1", "s2", "s1"}},
        {"continue loop allowed", [] { return linear(LIN | M_STATE_MACHINE_CONTINUE_LOOP); },
         {{1, {{CONT, 2}, {CONT, 2}}}, {2, {{CONT, 1}}}}, {DONE}, {"s1", "s2", "s1", "s2", "s3"}},
        {"next empties the continue list", [] { return linear(LIN); },
         {{1, {{CONT, 2}, {CONT, 2}}}, {2, {{NEXT, 1}}}}, {DONE}, {"s1", "s2", "s1", "s2", "s3"}},
        {"prev from the first state", [] { return linear(LIN); }, {{1, {{PREV, 0}}}},
         {M_STATE_MACHINE_STATUS_ERROR_NO_PREV}, {"s1"}},
        {"prev twice", [] { return linear(LIN); }, {{3, {{PREV, 0}}}, {2, {{NEXT, 0}, {PREV, 0}}}}, {DONE},
         {"s1", "s2", "s3", "s2", "s1", "s2", "s3"}},
        {"prev twice, single history", [] { return linear(LIN | M_STATE_MACHINE_SINGLE_PREV); },
         {{3, {{PREV, 0}}}, {2, {{NEXT, 0}, {PREV, 0}}}}, {M_STATE_MACHINE_STATUS_ERROR_NO_PREV},
         {"s1", "s2", "s3", "s2"}},
        {"next not allowed", [] { return linear(LIN, false, ids({3})); }, {}, {M_STATE_MACHINE_STATUS_ERROR_BAD_NEXT},
         {"s1"}},
        {"allowed next", [] { return linear(LIN, false, ids({3})); }, {{1, {{NEXT, 3}}}}, {DONE}, {"s1", "s3"}},
        {"next names no state", [] { return linear(LIN); }, {{1, {{NEXT, 9}}}},
         {M_STATE_MACHINE_STATUS_ERROR_NO_STATE}, {"s1"}},
        {"result 8 is an error", [] { return linear(LIN); }, {{2, {{M_STATE_MACHINE_STATUS_UNUSED, 0}}}}, {ERR},
         {"s1", "s2"}},
        {"result 0 is an error", [] { return linear(LIN); }, {{2, {{M_STATE_MACHINE_STATUS_NONE, 0}}}}, {ERR},
         {"s1", "s2"}},
        {"engine codes from a state are errors", [] { return linear(LIN); },
         {{2, {{M_STATE_MACHINE_STATUS_ERROR_NO_PREV, 0}}}}, {ERR}, {"s1", "s2"}},
        {"error runs cleanups newest first", [] { return linear(LIN, true); }, {{3, {{ERR, 0}}}}, {ERR},
         {"s1", "s2", "s3", "c102:2", "c101:2"}},
        {"done runs no cleanup", [] { return linear(LIN, true); }, {}, {DONE}, {"s1", "s2", "s3"}},
        {"done with cleanup", [] { return linear(LIN | M_STATE_MACHINE_DONE_CLEANUP, true); }, {}, {DONE},
         {"s1", "s2", "s3", "c102:1", "c101:1"}},
        {"a cleanup per visit", [] { return linear(LIN | M_STATE_MACHINE_SELF_CALL, true); },
         {{1, {{NEXT, 1}}}, {3, {{ERR, 0}}}}, {ERR}, {"s1", "s1", "s2", "s3", "c102:2", "c101:2", "c101:2"}},
        {"one cleanup per stop", [] { return linear(LIN | M_STATE_MACHINE_SELF_CALL | M_STATE_MACHINE_ONE_CLEANUP, true); },
         {{1, {{NEXT, 1}}}, {3, {{ERR, 0}}}}, {ERR}, {"s1", "s1", "s2", "s3", "c102:2", "c101:2"}},
        {"failed cleanup ignored", [] { return linear(LIN, true); }, {{3, {{ERR, 0}}}, {102, {{ERR, 0}}}}, {ERR},
         {"s1", "s2", "s3", "c102:2", "c101:2"}},
        {"cleanup waits", [] { return linear(LIN, true); }, {{3, {{ERR, 0}}}, {102, {{WAIT, 0}}}}, {WAIT, ERR},
         {"s1", "s2", "s3", "c102:2", "c102:2", "c101:2"}},
        {"nested done moves on", [] { return nested(LIN, nullptr, nullptr); }, {}, {DONE},
         {"s1", "s11", "s12", "s3"}},
        {"pre hook skips", [] { return nested(LIN, pre_skip, nullptr); }, {}, {DONE}, {"s1", "pre-skip", "s3"}},
        {"post wait moves on", [] { return nested(LIN, nullptr, post_wait); }, {}, {DONE},
         {"s1", "s11", "s12", "post:7", "s3"}},
        {"nested error passes up", [] { return nested(LIN, nullptr, nullptr); },
         {{12, {{M_STATE_MACHINE_STATUS_NEXT, 99}}}}, {M_STATE_MACHINE_STATUS_ERROR_NO_STATE}, {"s1", "s11", "s12"}},
        {"post hook maps an error", [] { return nested(LIN, nullptr, post_pass); }, {{12, {{ERR, 0}}}}, {ERR},
         {"s1", "s11", "s12", "post:4"}},
        {"nested wait", [] { return nested(LIN, nullptr, nullptr); }, {{11, {{WAIT, 0}}}}, {WAIT, DONE},
         {"s1", "s11", "s11", "s12", "s3"}},
        {"nested next and return", [] { return nested(LIN, nullptr, nullptr); }, {{11, {{NRET, 0}}}}, {NRET, DONE},
         {"s1", "s11", "s12", "s3"}},
        {"reset with a reason", [] { return linear(LIN, true); }, {{3, {{WAIT, 0}}}}, {WAIT, DONE},
         {"s1", "s2", "s3", "c102:4", "c101:4"},
         [](M_state_machine_t *m, size_t) { M_state_machine_reset(m, M_STATE_MACHINE_CLEANUP_REASON_CANCEL); }},
        {"reset with reason 0", [] { return linear(LIN, true); }, {{3, {{WAIT, 0}}}}, {WAIT, DONE},
         {"s1", "s2", "s3", "s1", "s2", "s3"},
         [](M_state_machine_t *m, size_t) { M_state_machine_reset(m, M_STATE_MACHINE_CLEANUP_REASON_NONE); }},
        {"reset inside a nested machine", [] { return nested(LIN, nullptr, nullptr); }, {{12, {{WAIT, 0}}}},
         {WAIT, DONE}, {"s1", "s11", "s12"},
         [](M_state_machine_t *m, size_t) { M_state_machine_reset(m, M_STATE_MACHINE_CLEANUP_REASON_RESET); }},
        {"interleaved wait", [] { return interleaved(LIN); }, {{21, {{WAIT, 0}}}}, {WAIT, DONE},
         {"s21", "s31", "s21", "s22", "s2"}},
        {"interleaved error stops the walk", [] { return interleaved(LIN); }, {{21, {{ERR, 0}}}}, {ERR}, {"s21"}},
        {"interleaved all, first failure", [] { return interleaved(LIN | M_STATE_MACHINE_INTERLEAVED_ALL); },
         {{31, {{ERR, 0}}}}, {ERR}, {"s21", "s22", "s31"}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ctx ctx;
        // Copied because playing a script consumes it and the table is const.
        ctx.script           = c.script;
        M_state_machine_t *m = c.build();
        ctx.root             = m;
        std::vector<St> got;
        // Runs after the first resume a paused machine. In "interleaved wait" the first run logs
        // s21 and s31, and the second repeats only s21, since B has already finished.
        for (size_t i = 0; i < c.runs.size(); i++) {
            got.push_back(M_state_machine_run(m, &ctx));
            // The reset rows need the machine paused, which their scripts arrange during this
            // first run.
            if (c.between && i == 0)
                c.between(m, i);
        }
        EXPECT_EQ(got, c.runs);
        EXPECT_EQ(ctx.log, c.log);
        // finished machines are idle and start afresh
        EXPECT_FALSE(M_state_machine_active_state(m, nullptr));
        M_state_machine_destroy(m);
    }
    // Running a null machine is reported as a status of its own.
    EXPECT_EQ(M_state_machine_run(nullptr, nullptr), M_STATE_MACHINE_STATUS_ERROR_INVALID);
}

TEST(StateMachine, Descriptions)
{
    // Sale, state 3 "Get card" nests Read, paused at its state 2 "Wait".
    M_state_machine_t *read = M_state_machine_create(20, "Read", LIN);
    // State ids 1 and 2 use functions 11 and 12, so scripts and logs refer to the function
    // numbers. The third argument is the numeric description checked further down.
    M_state_machine_insert_state(read, 1, 21, "Start", fn<11>, nullptr, nullptr);
    M_state_machine_insert_state(read, 2, 22, "Wait", fn<12>, nullptr, nullptr);
    M_state_machine_t *sale = M_state_machine_create(10, "Sale", LIN);
    M_state_machine_insert_state(sale, 1, 11, "Begin", fn<1>, nullptr, nullptr);
    // The id jumps from 1 to 3. Linear order goes to the next inserted state and does not need
    // consecutive ids.
    M_state_machine_insert_sub_state_machine(sale, 3, 13, "Get card", read, pre_probe, nullptr, nullptr, nullptr);
    M_state_machine_destroy(read);

    Ctx ctx;
    ctx.root        = sale;
    ctx.script[12]  = {{WAIT, 0}};
    // An idle machine has no active state, so the path stops at the machine itself. The caller
    // frees the returned string with M_free.
    char *idle_path = M_state_machine_descr_full(sale, true);
    EXPECT_STREQ(idle_path, "[M] Sale");
    M_free(idle_path);

    // State 1 passes, the pre hook stores what it sees, function 11 passes and function 12 answers
    // WAIT, leaving both machines active for the checks below.
    ASSERT_EQ(M_state_machine_run(sale, &ctx), WAIT);
    // the pre hook saw the nested state's own description (nested machine not started)
    EXPECT_EQ(ctx.seen, "Get card");

    char *path = M_state_machine_descr_full(sale, true);
    EXPECT_STREQ(path, "[M] Sale -> [S] Get card (3) -> [M] Read -> [S] Wait (2)");
    M_free(path);
    path = M_state_machine_descr_full(sale, false);
    EXPECT_STREQ(path, "[M] Sale -> [S] Get card -> [M] Read -> [S] Wait");
    M_free(path);

    uint64_t id = 0;
    EXPECT_TRUE(M_state_machine_active_state(sale, &id));
    EXPECT_EQ(id, 3u);
    // True follows nested machines down to the innermost active one, while false stays with the
    // machine given. The same flag works alike for the machine descriptions below.
    EXPECT_STREQ(M_state_machine_active_state_descr(sale, true), "Wait");
    EXPECT_EQ(M_state_machine_active_state_ndescr(sale, true), 22u);
    EXPECT_STREQ(M_state_machine_active_state_descr(sale, false), "Get card");
    EXPECT_STREQ(M_state_machine_descr(sale, true), "Read");
    EXPECT_EQ(M_state_machine_ndescr(sale, true), 20u);
    EXPECT_STREQ(M_state_machine_descr(sale, false), "Sale");
    // This points into the running tree, so it is not destroyed here and is used only while Sale
    // is paused.
    const M_state_machine_t *sub = M_state_machine_active_sub(sale, false);
    ASSERT_NE(sub, nullptr);
    EXPECT_STREQ(M_state_machine_descr(sub, false), "Read");
    EXPECT_EQ(M_state_machine_active_sub(sub, false), nullptr);

    // The single WAIT is used up, so Read and then Sale finish. With nothing active, the text
    // description is null and the numeric one 0.
    EXPECT_EQ(M_state_machine_run(sale, &ctx), DONE);
    EXPECT_EQ(M_state_machine_active_state_descr(sale, true), nullptr);
    EXPECT_EQ(M_state_machine_active_state_ndescr(sale, true), 0u);
    M_state_machine_destroy(sale);

    // a cleanup walk under way names the state whose cleanup runs; empty
    // descriptions print as <NULL>; interleaved states as [SI]
    M_state_machine_t *m = M_state_machine_create(0, nullptr, LIN);
    // The cleanup state has id 7 but runs function 101, so its script is stored under 101. In the
    // same way, state 6 is driven by script 2.
    M_state_machine_cleanup_t *cm = M_state_machine_cleanup_create(0, "Undo", LIN);
    M_state_machine_cleanup_insert_state(cm, 7, 0, "", cfn<101>, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "Work", fn<1>, cm, nullptr);
    M_state_machine_insert_state(m, 6, 0, "Fail", fn<2>, nullptr, nullptr);
    M_state_machine_cleanup_destroy(cm);
    Ctx c2;
    c2.script[2]   = {{ERR, 0}};
    c2.script[101] = {{WAIT, 0}};
    // State 5 passes, state 6 fails, and the cleanup attached to state 5 then waits. The path
    // printed next names state 5 with its cleanup machine, although the error came from state 6.
    ASSERT_EQ(M_state_machine_run(m, &c2), WAIT);
    path = M_state_machine_descr_full(m, true);
    EXPECT_STREQ(path, "[M] <NULL> -> [S] Work (5) -> [CM] Undo -> [S] <NULL> (7)");
    M_free(path);
    // The cleanup finishes on this run, and the original error is still the result after the
    // pause.
    EXPECT_EQ(M_state_machine_run(m, &c2), ERR);
    M_state_machine_destroy(m);

    m = interleaved(LIN);
    Ctx c3;
    c3.script[21] = {{WAIT, 0}};
    // Machine A is paused inside state 1, yet the path ends at the interleaved state and names
    // neither A nor B.
    ASSERT_EQ(M_state_machine_run(m, &c3), WAIT);
    path = M_state_machine_descr_full(m, true);
    EXPECT_STREQ(path, "[M] m -> [SI] both (1)");
    M_free(path);
    M_state_machine_destroy(m);
}

struct TraceRec;
void trace_cb(M_state_machine_trace_t ev, uint64_t, const char *mdescr, uint64_t, const char *sdescr,
              const char *full, uint64_t id, St status, bool, uint64_t next, void *thunk);

struct TraceRec {
    std::vector<std::string> events;
};

// Joins event, machine, state, id, status, next id and full path with colons. A missing
// description becomes a dash, and the numeric descriptions and the flag are dropped. The thunk
// must be the TraceRec given when tracing was enabled.
void trace_cb(M_state_machine_trace_t ev, uint64_t, const char *mdescr, uint64_t, const char *sdescr,
              const char *full, uint64_t id, St status, bool, uint64_t next, void *thunk)
{
    auto *t = static_cast<TraceRec *>(thunk);
    t->events.push_back(std::to_string(ev) + ":" + (mdescr ? mdescr : "-") + ":" + (sdescr ? sdescr : "-") + ":" +
                        std::to_string(id) + ":" + std::to_string(status) + ":" + std::to_string(next) + ":" +
                        (full ? full : ""));
}

TEST(StateMachine, TraceBuildAndDuplicate)
{
    M_state_machine_t *m = linear(LIN);
    TraceRec           t;
    M_state_machine_enable_trace(m, trace_cb, &t);
    // Copied while tracing is on, and the original is destroyed straight away, so the copy must
    // run without it.
    M_state_machine_t *copy = M_state_machine_duplicate(m);
    M_state_machine_destroy(m);

    Ctx ctx;
    // Pausing at state 2 lets tracing be switched on halfway, so the recorded events begin with a
    // resume.
    ctx.script[2] = {{WAIT, 0}};
    EXPECT_EQ(M_state_machine_run(copy, &ctx), WAIT);
    EXPECT_TRUE(t.events.empty()); // copies carry no trace callback
    M_state_machine_enable_trace(copy, trace_cb, &t);
    EXPECT_EQ(M_state_machine_run(copy, &ctx), DONE);
    // The next id is already filled in when a state starts: state 2 shows 3 in both its events,
    // and state 3, being last, shows 0. Status stays 0 until a state has answered, and the closing
    // event carries id 0 and status 7.
    const std::vector<std::string> want = {
        "1:m:-:2:0:0:[M] m -> [S] two (2)",
        "3:m:two:2:0:3:[M] m -> [S] two (2)",
        "4:m:two:2:1:3:[M] m -> [S] two (2)",
        "3:m:three:3:0:0:[M] m -> [S] three (3)",
        "4:m:three:3:1:0:[M] m -> [S] three (3)",
        "2:m:-:0:7:0:[M] m",
    };
    EXPECT_EQ(t.events, want);
    EXPECT_EQ(ctx.log, (std::vector<std::string>{"s1", "s2", "s2", "s3"}));

    // building: refusals, lists, removal
    const M_list_u64_t *order = M_state_machine_list_states(copy);
    // The list belongs to the machine and follows its changes. After state 2 is removed below, the
    // same pointer shows two entries, 1 and 3. It must not be used once the machine is destroyed.
    EXPECT_EQ(M_list_u64_len(order), 3u);
    // Id 0 cannot name a state. It stands for "no next id" in the trace above.
    EXPECT_FALSE(M_state_machine_insert_state(copy, 0, 0, "zero", fn<1>, nullptr, nullptr));
    EXPECT_FALSE(M_state_machine_insert_state(copy, 1, 0, "dup", fn<1>, nullptr, ids({2})));
    EXPECT_FALSE(M_state_machine_insert_state(copy, 4, 0, "nofn", nullptr, nullptr, nullptr));
    EXPECT_FALSE(M_state_machine_insert_sub_state_machine(copy, 4, 0, "nosub", nullptr, nullptr, nullptr, nullptr,
                                                          nullptr));
    // State 1 holds a plain function, not an interleaved state, so it cannot take a machine.
    EXPECT_FALSE(M_state_machine_insert_sub_state_machine_interleaved(copy, 1, copy));
    EXPECT_FALSE(M_state_machine_insert_state(nullptr, 4, 0, "x", fn<1>, nullptr, nullptr));
    EXPECT_TRUE(M_state_machine_remove_state(copy, 2));
    EXPECT_FALSE(M_state_machine_remove_state(copy, 2));
    EXPECT_FALSE(M_state_machine_has_state(copy, 2));
    EXPECT_TRUE(M_state_machine_has_state(copy, 3));
    EXPECT_EQ(M_list_u64_len(order), 2u);
    EXPECT_EQ(M_list_u64_at(order, 1), 3u);
    M_state_machine_destroy(copy);

    // a machine without states is done at once
    M_state_machine_t *empty = M_state_machine_create(0, "e", 0);
    // No callback runs, so null data does no harm. The result is DONE even without the linear-end
    // flag.
    EXPECT_EQ(M_state_machine_run(empty, nullptr), DONE);
    M_state_machine_destroy(empty);
    M_state_machine_destroy(nullptr);
}


// A state function resetting the whole tree while it runs: the innermost
// machine handles the function's result, then finds its stop phase set, runs
// its cleanups with the reset reason and reports DONE; the parent
// (DONE_CLEANUP) takes that DONE as its own and runs its cleanups with
// reason 1. All in the same run.
TEST(StateMachine, ResetFromInsideAState)
{
    M_state_machine_t         *sub = M_state_machine_create(0, "sub", LIN);
    // Attached to state 11, which has passed by the time state 12 resets the tree, so its cleanup
    // is due.
    M_state_machine_cleanup_t *c11 = cleanup_of(111, cfn<111>);
    M_state_machine_insert_state(sub, 11, 0, "eleven", fn<11>, c11, nullptr);
    M_state_machine_insert_state(sub, 12, 0, "twelve", fn<12>, nullptr, nullptr);
    M_state_machine_insert_state(sub, 13, 0, "thirteen", fn<13>, nullptr, nullptr);
    M_state_machine_cleanup_destroy(c11);
    M_state_machine_t         *m  = M_state_machine_create(0, "m", LIN | M_STATE_MACHINE_DONE_CLEANUP);
    M_state_machine_cleanup_t *c1 = cleanup_of(101, cfn<101>);
    M_state_machine_insert_state(m, 1, 0, "one", fn<1>, c1, nullptr);
    // The post hook logs each call, so its absence from the expected log shows that the reset
    // bypassed it.
    M_state_machine_insert_sub_state_machine(m, 2, 0, "nested", sub, pre_probe, post_pass, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "three", fn<3>, nullptr, nullptr);
    M_state_machine_cleanup_destroy(c1);
    M_state_machine_destroy(sub);

    Ctx ctx;
    ctx.root        = m;
    // play runs this before it returns NEXT for state 12. The reset takes effect once that answer
    // has been handled, which is why state 13 never appears in the log.
    ctx.on_call[12] = [](Ctx &c) { M_state_machine_reset(c.root, M_STATE_MACHINE_CLEANUP_REASON_CANCEL); };
    TraceRec t;
    M_state_machine_enable_trace(m, trace_cb, &t);
    EXPECT_EQ(M_state_machine_run(m, &ctx), DONE);
    EXPECT_EQ(ctx.log, (std::vector<std::string>{"s1", "pre", "s11", "s12", "c111:4", "c101:1"}));
    EXPECT_FALSE(M_state_machine_active_state(m, nullptr));

    // machine enter/leave at every level, states, the pre hook (no post hook:
    // the reset skips it), cleanup machines finishing
    std::vector<int> events;
    // stoi stops at the first colon, which leaves just the event number.
    for (const auto &e : t.events)
        events.push_back(std::stoi(e));
    // Events 1 and 2 enclose a machine, 3 and 4 a state, 5 and 6 the pre hook, and 9 reports a
    // finished cleanup. After states 11 and 12, the run 1, 3, 4, 2, 9 is the cleanup of state 11,
    // and the 2 after it closes the nested machine. The same five then repeat for state 1 of the
    // parent, and the last 2 closes the parent.
    EXPECT_EQ(events, (std::vector<int>{1, 3, 4, 5, 6, 1, 3, 4, 3, 4, 1, 3, 4, 2, 9, 2, 1, 3, 4, 2, 9, 2}));

    // a reset of a paused machine: the next run stops with the reset reason
    Ctx c2;
    c2.root       = m;
    // This context has no extra action, so state 12 simply pauses and the reset comes from outside
    // the run.
    c2.script[12] = {{WAIT, 0}};
    M_state_machine_enable_trace(m, nullptr, nullptr);
    EXPECT_EQ(M_state_machine_run(m, &c2), WAIT);
    M_state_machine_reset(m, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    EXPECT_EQ(M_state_machine_run(m, &c2), DONE);
    // Here both levels clean up with reason 4, whereas in the run above the parent used reason 1
    // because it took over the nested DONE.
    EXPECT_EQ(c2.log, (std::vector<std::string>{"s1", "pre", "s11", "s12", "c111:4", "c101:4"}));
    M_state_machine_destroy(m);
}
} // namespace

// Copies are independent of the machine they came from and of each other:
// runs, paused nested and interleaved machines, cleanups, and changes made to
// either side after the copy (including to a nested machine after it was
// inserted, and a machine inserted into itself).
TEST(StateMachine, CopiesAreIndependent)
{
    // Cleanup after DONE puts "c101:1" in the log, which shows that copies keep their cleanup
    // machines as well. The nested machine has no such flag.
    const uint32_t     flags = LIN | M_STATE_MACHINE_DONE_CLEANUP;
    M_state_machine_t *sub   = M_state_machine_create(0, "sub", LIN);
    M_state_machine_insert_state(sub, 11, 0, "eleven", fn<11>, nullptr, nullptr);
    M_state_machine_t *m = M_state_machine_create(0, "parent", flags);
    M_state_machine_cleanup_t *c1 = cleanup_of(101, cfn<101>);
    M_state_machine_insert_state(m, 1, 0, "one", fn<1>, c1, nullptr);
    EXPECT_TRUE(M_state_machine_insert_sub_state_machine(m, 2, 0, "nested", sub, nullptr, nullptr, nullptr, nullptr));
    M_state_machine_cleanup_destroy(c1);
    // changed after its insertion: the inserted copy keeps one state
    EXPECT_TRUE(M_state_machine_insert_state(sub, 12, 0, "twelve", fn<12>, nullptr, nullptr));
    M_state_machine_destroy(sub);

    M_state_machine_t *a = M_state_machine_duplicate(m);
    // Taken from the first copy rather than the original. It must keep state 1 when that state is
    // removed from the first copy below.
    M_state_machine_t *b = M_state_machine_duplicate(a);
    const M_list_u64_t *a_order = M_state_machine_list_states(a);
    // the original changes after the copies were made
    EXPECT_TRUE(M_state_machine_insert_state(m, 3, 0, "three", fn<3>, nullptr, nullptr));
    // With state 1 its cleanup goes too, so this copy logs neither s1 nor c101.
    EXPECT_TRUE(M_state_machine_remove_state(a, 1));
    EXPECT_EQ(M_list_u64_len(a_order), 1u);
    EXPECT_EQ(M_list_u64_at(a_order, 0), 2u);

    Ctx ca, cb, cm;
    ca.script[11] = {{WAIT, 0}};
    // One more WAIT than the other copy has, so this one is still paused when the other finishes.
    cb.script[11] = {{WAIT, 0}, {WAIT, 0}};
    EXPECT_EQ(M_state_machine_run(a, &ca), WAIT);
    EXPECT_EQ(M_state_machine_run(b, &cb), WAIT);
    char *full = M_state_machine_descr_full(b, true);
    EXPECT_STREQ(full, "[M] parent -> [S] nested (2) -> [M] sub -> [S] eleven (11)");
    M_free(full);
    // Runs the original to its end while both copies are paused inside their nested machines. It
    // is then destroyed, and the copies must still resume.
    EXPECT_EQ(M_state_machine_run(m, &cm), DONE);
    M_state_machine_destroy(m);
    EXPECT_EQ(M_state_machine_run(a, &ca), DONE);
    EXPECT_EQ(M_state_machine_run(b, &cb), WAIT);
    EXPECT_EQ(M_state_machine_run(b, &cb), DONE);
    EXPECT_EQ(ca.log, (std::vector<std::string>{"s11", "s11"}));
    // Three calls of state 11 come from two waits and one pass. There is no s3, because that state
    // was added to the original after copying.
    EXPECT_EQ(cb.log, (std::vector<std::string>{"s1", "s11", "s11", "s11", "c101:1"}));
    EXPECT_EQ(cm.log, (std::vector<std::string>{"s1", "s11", "s3", "c101:1"}));
    M_state_machine_destroy(a);

    // a machine inserted into itself nests the machine as it was
    EXPECT_TRUE(M_state_machine_insert_sub_state_machine(b, 5, 0, "self", b, nullptr, nullptr, nullptr, nullptr));
    // The machine now has states 1, 2 and 5, where 5 holds a copy with states 1 and 2 only, so the
    // nesting ends there. A run logs s1 and s11, the same pair again from the copy, then the
    // cleanup of the copy and that of the outer machine.
    Ctx cs;
    EXPECT_EQ(M_state_machine_run(b, &cs), DONE);
    EXPECT_EQ(cs.log, (std::vector<std::string>{"s1", "s11", "s1", "s11", "c101:1", "c101:1"}));
    M_state_machine_destroy(b);

    // interleaved copies paused at once
    M_state_machine_t *i1 = interleaved(LIN);
    // Copied before either has run, and only the first is then told to wait. The second runs A to
    // its end before B, so its log has s22 ahead of s31, while the first reaches s31 during the
    // pause of A.
    M_state_machine_t *i2 = M_state_machine_duplicate(i1);
    Ctx                x1, x2;
    x1.script[21] = {{WAIT, 0}};
    EXPECT_EQ(M_state_machine_run(i1, &x1), WAIT);
    EXPECT_EQ(M_state_machine_run(i2, &x2), DONE);
    EXPECT_EQ(M_state_machine_run(i1, &x1), DONE);
    EXPECT_EQ(x1.log, (std::vector<std::string>{"s21", "s31", "s21", "s22", "s2"}));
    EXPECT_EQ(x2.log, (std::vector<std::string>{"s21", "s22", "s31", "s2"}));
    M_state_machine_destroy(i1);
    M_state_machine_destroy(i2);
}
