// The event loop over both wait back ends: run results, soft-event routing
// through the layer stack, reading and writing over a socketpair, wake-ups
// from other threads, triggers, and the life cycle of attached objects.
#include <gtest/gtest.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/thread/m_thread.h>

#include "sim/io_fdlayer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// ---- a recording layer -------------------------------------------------------

struct rec_handle {
    // Prefix of each log entry, so "L1" and a READ give "L1:READ".
    std::string               name;
    // Borrowed from the test and must outlive the layer. It may be null, as in acc_cb, as long as
    // no event ever reaches the layer, because rec_process uses it unchecked.
    std::vector<std::string> *log;
    // The value -1 switches consuming and rewriting off.
    int                       consume   = -1; // event type consumed here
    int                       rewrite   = -1; // event type rewritten here...
    int                       rewrite_to = -1; // ...into this one
    // When set, receives the id of the thread that runs rec_destroy. Null skips this.
    std::atomic<M_threadid_t> *destroyed_on = nullptr;
    bool                      init_ok   = true;
};

// Undoes the cast made in add_rec. It is valid only for layers whose handle really is a
// rec_handle.
rec_handle *rh(M_io_layer_t *layer)
{
    return reinterpret_cast<rec_handle *>(M_io_layer_get_handle(layer));
}

// Returning false refuses the attach. Tests set init_ok before the layer is added, or the refusal
// comes too late to matter.
bool rec_init(M_io_layer_t *layer)
{
    return rh(layer)->init_ok;
}

// Logs the type as it arrives, before any rewriting. A layer L1 that turns READ into OTHER
// therefore logs "L1:READ", and the layer above it is the first to log OTHER. A true result stops
// the event, so neither higher layers nor the user callback see it.
bool rec_process(M_io_layer_t *layer, M_event_type_t *type)
{
    rec_handle *h = rh(layer);
    h->log->push_back(h->name + ":" + M_event_type_string(*type));
    if (static_cast<int>(*type) == h->rewrite)
        *type = static_cast<M_event_type_t>(h->rewrite_to);
    // The comparison uses the type after rewriting: a layer that rewrites READ to OTHER and
    // consumes READ would let the event pass.
    return static_cast<int>(*type) == h->consume;
}

// The layer owns its rec_handle once M_io_layer_add has succeeded, and this is where it is freed.
// Pointers handed out through add_rec's out parameter end here too.
void rec_destroy(M_io_layer_t *layer)
{
    rec_handle *h = rh(layer);
    // Stored before the delete because the pointer lives in the handle. A test that polls this
    // value learns from it that the destroy callback has run on some thread.
    if (h->destroyed_on != nullptr)
        h->destroyed_on->store(M_thread_self());
    delete h;
}

// Puts a recording layer on top of the stack and returns it, or null if it was not accepted. On
// success the layer owns the handle, and the pointer in *out stays usable until the object is
// destroyed, so tests can still change the consume and rewrite settings after the call. On failure
// the handle is deleted here, so *out must not be used.
M_io_layer_t *add_rec(M_io_t *io, const std::string &name, std::vector<std::string> *log, bool with_reset = true,
                      rec_handle **out = nullptr)
{
    auto *h = new rec_handle;
    h->name = name;
    h->log  = log;
    if (out != nullptr)
        *out = h;
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, rec_init);
    M_io_callbacks_reg_processevent(cbs, rec_process);
    M_io_callbacks_reg_destroy(cbs, rec_destroy);
    // Without a reset callback M_io_close and M_io_reconnect fail on the object;
    // UserDisconnectAndCloseWithoutReset relies on that.
    if (with_reset)
        M_io_callbacks_reg_reset(cbs, [](M_io_layer_t *) { return true; });
    M_io_layer_t *layer = M_io_layer_add(io, name.c_str(), reinterpret_cast<M_io_handle_t *>(h), cbs);
    // The callback set is needed only for the add call: it is destroyed here while the layer stays
    // in use.
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr)
        delete h;
    return layer;
}

// The arg must be the test's log vector. A "USER:" entry means that the event got past all layers
// above its starting point without being consumed.
void user_log_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    static_cast<std::vector<std::string> *>(arg)->push_back(std::string("USER:") + M_event_type_string(type));
}

// The same without WRITE (both back ends report writability only while a
// write waits for it; these checks are about the other events).
void user_log_nowrite_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    if (type != M_EVENT_TYPE_WRITE)
        user_log_cb(e, type, io, arg);
}

// Ends the run from inside a pass, so the run reports DONE.
void done_task(M_event_t *event, M_event_type_t, M_io_t *, void *)
{
    M_event_done(event);
}

// One loop run that ends after its first pass.
M_event_err_t run_once(M_event_t *e)
{
    // Queued before the run, so the task is already waiting when the loop starts. The limit of
    // 5000 is only an upper bound for a loop that fails to run it; the result would then be
    // TIMEOUT instead of DONE.
    M_event_queue_task(e, done_task, nullptr);
    return M_event_loop(e, 5000);
}

// Puts a space before each entry but the first: {"L1:READ", "USER:READ"} becomes "L1:READ
// USER:READ". An empty log gives "", which the tests compare with to show that nothing was
// delivered.
std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

// The parameter holds the flags that select the wait back end, so each TEST_P body runs once per
// back end listed at the end of the file.
class EventLoop : public ::testing::TestWithParam<uint32_t> {
protected:
    // Adds a test's own flags to those of the back end. The caller owns the loop and destroys it
    // after its objects.
    M_event_t *make(uint32_t extra = 0) { return M_event_create(GetParam() | extra); }
};

// ---- run results ---------------------------------------------------------------

void tick_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    (*static_cast<int *>(arg))++;
}

// Runs one loop several times in a row, then loops with the exit-on-empty flags. The result tells
// why a run ended and the status how the loop was left; the two do not always go together.
TEST_P(EventLoop, RunResultsAndStatus)
{
    // done before the run: ends at once with result 1, status 3
    M_event_t *e = make();
    EXPECT_EQ(M_event_get_status(e), M_EVENT_STATUS_PAUSED);
    M_event_done(e);
    EXPECT_EQ(M_event_loop(e, M_TIMEOUT_INF), M_EVENT_ERR_DONE);
    EXPECT_EQ(M_event_get_status(e), M_EVENT_STATUS_DONE);

    // a time limit with nothing to do
    EXPECT_EQ(M_event_loop(e, 20), M_EVENT_ERR_TIMEOUT);
    // The earlier done request was used up by the run it ended. Had it stayed, this run would have
    // returned DONE at once and the status would still be DONE.
    EXPECT_EQ(M_event_get_status(e), M_EVENT_STATUS_PAUSED);

    // return on a stand-alone loop acts as done
    M_event_return(e);
    EXPECT_EQ(M_event_loop(e, M_TIMEOUT_INF), M_EVENT_ERR_DONE);
    EXPECT_EQ(M_event_get_status(e), M_EVENT_STATUS_DONE);
    // A null loop is reported as misuse and not dereferenced.
    EXPECT_EQ(M_event_loop(nullptr, 0), M_EVENT_ERR_MISUSE);
    M_event_destroy(e);

    // nothing to serve
    e = make(M_EVENT_FLAG_EXITONEMPTY);
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    // Running out of work returns DONE but leaves the status at PAUSED, unlike a run ended by
    // M_event_done, which leaves it at DONE.
    EXPECT_EQ(M_event_get_status(e), M_EVENT_STATUS_PAUSED);

    // a running timer keeps it going...
    int              ticks = 0;
    M_event_timer_t *t     = M_event_timer_add(e, tick_cb, &ticks);
    ASSERT_TRUE(M_event_timer_start(t, 1));
    // TIMEOUT here shows that the timer counted as work: with nothing to serve, the flag would
    // have ended the run with DONE well before the limit.
    EXPECT_EQ(M_event_loop(e, 30), M_EVENT_ERR_TIMEOUT);
    EXPECT_GT(ticks, 0);
    M_event_destroy(e);

    // ...unless timers do not count
    e     = make(M_EVENT_FLAG_EXITONEMPTY | M_EVENT_FLAG_EXITONEMPTY_NOTIMERS);
    ticks = 0;
    t     = M_event_timer_add(e, tick_cb, &ticks);
    ASSERT_TRUE(M_event_timer_start(t, 1));
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    // The loop leaves before the timer first fires, so the callback is not called even once.
    EXPECT_EQ(ticks, 0);
    M_event_destroy(e);
}

// One thread sits in an endless run while this one tries to run and destroy the same loop. Both
// attempts must leave the running loop as it was, and the loop can be destroyed only after the
// thread has been joined.
TEST_P(EventLoop, AlreadyRunningElsewhereAndDestroyWhileRunning)
{
    M_event_t        *e = make();
    std::atomic<bool> ready{ false };
    std::thread       th([&] {
        // The flag is set by a task, so once it reads true the loop is known to be inside its run
        // and not merely about to start.
        M_event_queue_task(
            e, [](M_event_t *, M_event_type_t, M_io_t *, void *a) { static_cast<std::atomic<bool> *>(a)->store(true); },
            &ready);
        EXPECT_EQ(M_event_loop(e, M_TIMEOUT_INF), M_EVENT_ERR_DONE);
    });
    while (!ready.load())
        std::this_thread::yield();
    EXPECT_EQ(M_event_get_status(e), M_EVENT_STATUS_RUNNING);
    // A second run is turned away at once with MISUSE; it neither waits for the first nor ends it.
    EXPECT_EQ(M_event_loop(e, 10), M_EVENT_ERR_MISUSE);
    M_event_destroy(e); // refused: still running
    EXPECT_EQ(M_event_get_status(e), M_EVENT_STATUS_RUNNING);
    // Called from outside the loop's thread, this must also wake a wait that has no time limit, or
    // the join below would never return.
    M_event_done(e);
    th.join();
    EXPECT_EQ(M_event_get_status(e), M_EVENT_STATUS_DONE);
    M_event_destroy(e);
}

// The loop has no objects, no timers and no limit, so nothing but the queued task can end the
// wait. A lost wake-up shows as a hang.
TEST_P(EventLoop, TaskFromAnotherThreadWakesLoopWaitingForever)
{
    M_event_t  *e = make();
    std::thread th([&] {
        while (M_event_get_status(e) != M_EVENT_STATUS_RUNNING)
            std::this_thread::yield();
        // Gives the loop time to go from RUNNING into its actual wait. If it is slower than that,
        // the test still passes but the wake-up is not exercised.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(M_event_queue_task(e, done_task, nullptr));
    });
    EXPECT_EQ(M_event_loop(e, M_TIMEOUT_INF), M_EVENT_ERR_DONE);
    th.join();
    M_event_destroy(e);
}

// ---- soft-event routing ------------------------------------------------------------

struct route_case {
    // Printed through SCOPED_TRACE to tell which case failed.
    const char                                       *what;
    int                                               consume_at; // layer index or -1
    // Looked at only when consume_at is not -1.
    int                                               consume_type;
    // The layer at this index turns READ into OTHER; -1 means that none does.
    int                                               rewrite_at;
    // Queues the events of the case. The array holds the layers from the bottom up, so l[0] is the
    // one named L0.
    std::function<void(M_io_t *, M_io_layer_t **)>    queue;
    const char                                       *expect;
};

// Each case stacks three recording layers, queues soft events and runs one pass. An event starts
// at the layer it was queued for, or one above it when the sibling flag is true, and climbs until
// a layer consumes it or the user callback gets it. The joined log shows both the path and the
// order.
TEST_P(EventLoop, SoftEventsTravelLayerByLayer)
{
    const route_case cases[] = {
        { "own level first", -1, -1, -1,
          [](M_io_t *, M_io_layer_t **l) { M_io_layer_softevent_add(l[1], false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS); },
          "L1:READ L2:READ USER:READ" },
        { "sibling only starts one above", -1, -1, -1,
          [](M_io_t *, M_io_layer_t **l) { M_io_layer_softevent_add(l[1], true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS); },
          "L2:READ USER:READ" },
        { "user level", -1, -1, -1,
          [](M_io_t *io, M_io_layer_t **) { M_io_user_softevent_add(io, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS); },
          "USER:WRITE" },
        { "consumed in the middle", 1, M_EVENT_TYPE_READ, -1,
          [](M_io_t *, M_io_layer_t **l) { M_io_layer_softevent_add(l[0], false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS); },
          "L0:READ L1:READ" },
        { "rewritten READ to OTHER", -1, -1, 1,
          [](M_io_t *, M_io_layer_t **l) { M_io_layer_softevent_add(l[0], false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS); },
          "L0:READ L1:READ L2:OTHER USER:OTHER" },
        { "two READs at one level merge", -1, -1, -1,
          [](M_io_t *, M_io_layer_t **l) {
              M_io_layer_softevent_add(l[0], false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
              // Pending events are kept per level and type, so the second add changes nothing and
              // each layer sees one READ.
              M_io_layer_softevent_add(l[0], false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
          },
          "L0:READ L1:READ L2:READ USER:READ" },
        { "a higher pending READ is absorbed", -1, -1, -1,
          [](M_io_t *, M_io_layer_t **l) {
              M_io_layer_softevent_add(l[0], false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
              // The READ from L0 passes L2 on its way up and takes the one pending there with it.
              // Handled separately, they would make L2 and the user log READ twice.
              M_io_layer_softevent_add(l[2], false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
          },
          "L0:READ L1:READ L2:READ USER:READ" },
        { "types in order per level", -1, -1, -1,
          [](M_io_t *, M_io_layer_t **l) {
              M_io_layer_softevent_add(l[2], false, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
              // Queued after WRITE but delivered before it: the order comes from the event type,
              // not from the time of queueing. CONNECTED also gets all the way to the user before
              // WRITE starts.
              M_io_layer_softevent_add(l[2], false, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
          },
          "L2:CONNECTED USER:CONNECTED L2:WRITE USER:WRITE" },
        { "deleted before the pass", -1, -1, -1,
          [](M_io_t *io, M_io_layer_t **l) {
              M_io_layer_softevent_add(l[1], true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
              // The delete names the same layer, sibling flag and type as the add above.
              M_io_layer_softevent_del(l[1], true, M_EVENT_TYPE_READ);
              M_io_user_softevent_add(io, M_EVENT_TYPE_WRITE, M_IO_ERROR_SUCCESS);
              M_io_user_softevent_del(io, M_EVENT_TYPE_WRITE);
              M_io_layer_softevent_add(l[0], false, M_EVENT_TYPE_OTHER, M_IO_ERROR_SUCCESS);
              M_io_layer_softevent_clear(l[0]);
          },
          "" },
        { "clearall keeps errors", -1, -1, -1,
          [](M_io_t *io, M_io_layer_t **l) {
              M_io_layer_softevent_add(l[0], false, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
              M_io_layer_softevent_add(l[0], false, M_EVENT_TYPE_ERROR, M_IO_ERROR_TIMEDOUT);
              // With true as second argument the ERROR survives and the READ goes, so the error
              // still climbs through all three layers.
              M_io_softevent_clearall(io, true);
          },
          "L0:ERROR L1:ERROR L2:ERROR USER:ERROR" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        M_event_t               *e  = make();
        // There is no transport under the recorders, so no connection event of its own gets into
        // the log, only what the case queues.
        M_io_t                  *io = M_io_init(M_IO_TYPE_STREAM);
        std::vector<std::string> log;
        M_io_layer_t            *layers[3];
        rec_handle              *h[3];
        for (int i = 0; i < 3; i++)
            layers[i] = add_rec(io, "L" + std::to_string(i), &log, true, &h[i]);
        if (c.consume_at >= 0)
            h[c.consume_at]->consume = c.consume_type;
        if (c.rewrite_at >= 0) {
            // The layers already own these handles, but they stay valid for changes until
            // M_io_destroy below.
            h[c.rewrite_at]->rewrite    = M_EVENT_TYPE_READ;
            h[c.rewrite_at]->rewrite_to = M_EVENT_TYPE_OTHER;
        }
        ASSERT_TRUE(M_event_add(e, io, user_log_cb, &log));
        c.queue(io, layers);
        // The queued events and the ending task are served in the same run, so the log is complete
        // when this returns.
        EXPECT_EQ(run_once(e), M_EVENT_ERR_DONE);
        EXPECT_EQ(join(log), c.expect);
        // Destroys the layers and their handles while the log they point to is still in scope.
        M_io_destroy(io);
        M_event_destroy(e);
    }
}

// First a layer is put on an object that is already connected, then the two moments at which a
// failing init can show are checked: the add itself on an attached object, and M_event_add on one
// not yet attached.
TEST_P(EventLoop, LayerAddedAboveConnectedTransportAndFailingInits)
{
    M_event_t               *e    = make();
    int                      peer = -1;
    M_io_t                  *io   = sim::socketpair_io(&peer);
    std::vector<std::string> log;
    ASSERT_TRUE(M_event_add(e, io, user_log_nowrite_cb, &log));
    EXPECT_FALSE(M_event_add(e, io, user_log_nowrite_cb, &log)) << "already attached";
    run_once(e);
    EXPECT_EQ(join(log), "USER:CONNECTED");
    log.clear();

    ASSERT_NE(add_rec(io, "UP", &log), nullptr);
    run_once(e);
    EXPECT_EQ(join(log), "UP:CONNECTED USER:CONNECTED") << "the new layer sees the connection once";
    log.clear();
    // A second run without new events must stay silent: the connection is announced to the new
    // layer once, not on each pass.
    run_once(e);
    EXPECT_EQ(join(log), "");

    // A layer whose init refuses on an attached object leaves the stack alone.
    rec_handle       *rh2 = new rec_handle;
    rh2->init_ok          = false;
    rh2->log              = &log;
    // This set has an init callback but no destroy callback, so the layer never frees rh2. That is
    // why one handle can be used for both attempts below and is deleted by the test itself.
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, rec_init);
    EXPECT_EQ(M_io_layer_add(io, "BAD", reinterpret_cast<M_io_handle_t *>(rh2), cbs), nullptr);
    // The transport and "UP"; the refused layer was taken out again.
    EXPECT_EQ(M_io_layer_count(io), 2u);

    // An object with such a layer cannot be attached.
    M_io_t *io2 = M_io_init(M_IO_TYPE_STREAM);
    // The object has no loop yet, so the refusal does not come up here but when M_event_add
    // initialises the layers.
    M_io_layer_add(io2, "BAD", reinterpret_cast<M_io_handle_t *>(rh2), cbs);
    M_io_callbacks_destroy(cbs);
    EXPECT_FALSE(M_event_add(e, io2, user_log_cb, &log));
    EXPECT_EQ(M_io_get_event(io2), nullptr);
    M_io_destroy(io2);
    // Comes after the destroy of io2, whose layer still refers to the handle until then.
    delete rh2;

    M_io_destroy(io);
    // M_io_destroy closes only the object's own end of the pair; the peer descriptor belongs to
    // the test.
    close(peer);
    M_event_destroy(e);
}

// ---- reading over a socketpair ----------------------------------------------------

struct read_ctx {
    // Filled in by sim::socketpair_io before the object is attached.
    int         peer;
    int         reads = 0;
    int         connected = 0;
    std::string data;
};

// Takes at most four bytes per READ event and never loops by itself, so the number of calls shows
// how often the event loop offers more. The second half of the input is sent from here, once the
// first is known to be used up.
void read4_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *c = static_cast<read_ctx *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED)
        c->connected++;
    if (type != M_EVENT_TYPE_READ)
        return;
    c->reads++;
    unsigned char buf[4];
    size_t        len = 0;
    M_io_error_t  err = M_io_read(io, buf, sizeof(buf), &len);
    // On a would-block len is 0 and nothing is appended.
    c->data.append(reinterpret_cast<char *>(buf), len);
    // Eight bytes fill the buffer exactly twice, so the third READ finds nothing and the size is
    // still 8. Sending "abc" only now proves that new data is reported after a would-block. The
    // branch cannot run again, as the size moves on to 11.
    if (err == M_IO_ERROR_WOULDBLOCK && c->data.size() == 8) {
        EXPECT_EQ(write(c->peer, "abc", 3), 3);
    }
    if (c->data.size() == 11)
        M_event_done(e);
}

TEST_P(EventLoop, ReadFillingTheBufferAsksForAnotherRead)
{
    M_event_t *e = make();
    read_ctx   c;
    M_io_t    *io = sim::socketpair_io(&c.peer);
    // Written before the loop's first pass: the handle is watched once it runs.
    ASSERT_EQ(write(c.peer, "12345678", 8), 8);
    ASSERT_TRUE(M_event_add(e, io, read4_cb, &c));
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    EXPECT_EQ(c.data, "12345678abc");
    EXPECT_EQ(c.connected, 1);
    // 4 + 4 (both full: READ again) + would-block, then 3 (short: no READ again)
    EXPECT_EQ(c.reads, 4);
    M_io_destroy(io);
    close(c.peer);
    M_event_destroy(e);
}

// The callback counts READ events but leaves the byte in the socket, so the descriptor stays
// readable for the whole run. A wait that kept reporting it would return immediately each time.
TEST_P(EventLoop, UnreadDataDoesNotSpin)
{
    M_event_t *e     = make();
    int        peer  = -1;
    M_io_t    *io    = sim::socketpair_io(&peer);
    int        reads = 0;
    ASSERT_TRUE(M_event_add(
        e, io,
        [](M_event_t *, M_event_type_t type, M_io_t *, void *arg) {
            if (type == M_EVENT_TYPE_READ)
                (*static_cast<int *>(arg))++;
        },
        &reads));
    ASSERT_EQ(write(peer, "x", 1), 1);
    // The counter adds up over the life of the loop, so only the difference is compared.
    uint64_t passes0 = M_event_get_statistic(e, M_EVENT_STATISTIC_WAKE_COUNT);
    EXPECT_EQ(M_event_loop(e, 60), M_EVENT_ERR_TIMEOUT);
    EXPECT_EQ(reads, 1);
    // Ten leaves room for the passes that start and end the run, while a spinning wait would pass
    // it many times over within the limit.
    EXPECT_LT(M_event_get_statistic(e, M_EVENT_STATISTIC_WAKE_COUNT) - passes0, 10u) << "the wait did not spin";
    // Confirms that the READ came from the operating system's report on the handle and not from a
    // soft event alone.
    EXPECT_GE(M_event_get_statistic(e, M_EVENT_STATISTIC_OSEVENT_COUNT), 1u);
    M_io_destroy(io);
    close(peer);
    M_event_destroy(e);
}

// ---- writability: reported only while a write waits for it -----------------------

struct pingpong_ctx {
    int rounds = 0;
};

// Stop and wait: the next "ping" goes out when the answer is in.
void pingpong_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    // CONNECTED sends the first ping and each answered READ the next. After 20 pings the counter
    // is 20, so the event for the 20th answer sends nothing and ends the run.
    auto *c = static_cast<pingpong_ctx *>(arg);
    if (type != M_EVENT_TYPE_CONNECTED && type != M_EVENT_TYPE_READ)
        return;
    // Empties the socket before the next ping. A READ that brings no data is not an answer and
    // must not advance the round, or two pings could be under way at once.
    if (type == M_EVENT_TYPE_READ && M_io_read_clear(io) != M_IO_ERROR_SUCCESS)
        return;
    if (c->rounds == 20) {
        M_event_done(e);
        return;
    }
    c->rounds++;
    size_t n = 0;
    // A failed assertion returns from this callback only. The exchange then stops and the loop
    // runs into its time limit.
    ASSERT_EQ(M_io_write(io, reinterpret_cast<const unsigned char *>("ping"), 4, &n), M_IO_ERROR_SUCCESS);
}

// The peer takes each "ping" at once (freeing the send buffer) and answers
// a little later: only the answers wake the loop, the drained send buffer
// does not.
TEST_P(EventLoop, PeerDrainingTheSendBufferDoesNotWakeTheLoop)
{
    M_event_t   *e    = make();
    int          peer = -1;
    pingpong_ctx c;
    M_io_t      *io = sim::socketpair_io(&peer);
    // The thread works on its own copy of the descriptor and stops when read reports the end of
    // the stream or an error.
    std::thread  answer([peer] {
        char buf[64];
        while (read(peer, buf, sizeof(buf)) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            if (write(peer, "A", 1) != 1)
                return;
        }
    });
    ASSERT_TRUE(M_event_add(e, io, pingpong_cb, &c));
    const uint64_t wakes0 = M_event_get_statistic(e, M_EVENT_STATISTIC_WAKE_COUNT);
    EXPECT_EQ(M_event_loop(e, 20000), M_EVENT_ERR_DONE);
    const uint64_t wakes = M_event_get_statistic(e, M_EVENT_STATISTIC_WAKE_COUNT) - wakes0;
    EXPECT_EQ(c.rounds, 20);
    // One pass per answer and a few to start and end; a wake-up for each
    // drained ping would double it.
    EXPECT_LT(wakes, 30u) << "the peer draining the send buffer woke the loop";
    M_io_destroy(io); // closes our end: the answering thread ends
    answer.join();
    // Closed only after the join, because until then the thread may be blocked in a read on this
    // descriptor.
    close(peer);
    M_event_destroy(e);
}

struct bulk_ctx {
    // Has no default and must be set before the loop runs.
    size_t total;
    size_t           sent         = 0;
    // Atomic because the draining thread polls it while the loop's thread counts.
    std::atomic<int> would_blocks = 0;
};

// Writes until the send buffer is full; the next WRITE event goes on.
void bulk_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    // The state between calls is just the number of bytes sent, so each CONNECTED or WRITE event
    // picks up where the last one stopped. If no WRITE followed a would-block, nothing would call
    // this again and the run would time out.
    auto *c = static_cast<bulk_ctx *>(arg);
    if (type != M_EVENT_TYPE_CONNECTED && type != M_EVENT_TYPE_WRITE)
        return;
    // All bytes are equal, so a write can start at the beginning of the chunk again wherever the
    // previous one ended.
    static const std::string chunk(7000, 'w');
    while (c->sent < c->total) {
        size_t       n   = 0;
        M_io_error_t err = M_io_write(io, reinterpret_cast<const unsigned char *>(chunk.data()),
                                      std::min(chunk.size(), c->total - c->sent), &n);
        if (err == M_IO_ERROR_WOULDBLOCK) {
            c->would_blocks++;
            return;
        }
        ASSERT_EQ(err, M_IO_ERROR_SUCCESS);
        // Advances by what was accepted, not by what was offered: if 3000 of 7000 bytes are taken,
        // the next turn of the loop offers the rest as part of a new chunk.
        c->sent += n;
    }
    M_event_done(e);
}

// A peer draining at its own pace (sometimes before the write wait is even
// armed): every would-block is followed by a WRITE event, none is lost.
TEST_P(EventLoop, EveryBlockedWriteGetsItsWriteEvent)
{
    // The pair is made by hand here because the send buffer has to be set on our end before the
    // object takes over the descriptor.
    M_event_t *e = make();
    int        sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Tiny compared with the 1048576 bytes to send, so the writer has to wait for the peer again
    // and again.
    int small = 4096;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    M_io_t  *io   = sim::fd_io_create(sv[0]);
    int      peer = sv[1];
    bulk_ctx c;
    c.total = 1u << 20;
    std::atomic<size_t> got{0};
    // The wait for the first would-block is limited to 10000 steps of a millisecond, so the thread
    // goes on to drain, and can be joined, even if the buffer never fills.
    std::thread drain([&] {
        // Nothing is read until the first write would block (a quick reader
        // on another core could otherwise keep the buffer from ever filling);
        // from then on the peer drains at its own pace.
        for (int i = 0; i < 10000 && c.would_blocks.load() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char buf[3000];
        ssize_t n;
        while ((n = read(peer, buf, sizeof(buf))) > 0)
            got += static_cast<size_t>(n);
    });
    ASSERT_TRUE(M_event_add(e, io, bulk_cb, &c));
    EXPECT_EQ(M_event_loop(e, 20000), M_EVENT_ERR_DONE) << "a WRITE event was lost";
    EXPECT_EQ(c.sent, c.total);
    EXPECT_GE(c.would_blocks.load(), 1) << "the send buffer never filled";
    M_io_destroy(io); // closes our end: the drain ends
    drain.join();
    // Checked after the join, when the thread has read up to the end of the stream and its total
    // is final.
    EXPECT_EQ(got.load(), c.total);
    close(peer);
    M_event_destroy(e);
}

struct disc_ctx {
    int         disconnected = 0;
    int         errors       = 0;
    std::string errtext;
    // Result of the write made on CONNECTED; it stays SUCCESS when do_write is off.
    M_io_error_t write_err   = M_IO_ERROR_SUCCESS;
    bool        do_write     = false;
};

// Destroys the object from inside its own callback, so tests that use this must not touch or
// destroy io after the event. Setting do_write makes it write once as soon as the connection is
// reported.
void disc_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *c = static_cast<disc_ctx *>(arg);
    if (type == M_EVENT_TYPE_CONNECTED && c->do_write) {
        const unsigned char msg[] = "ping";
        c->write_err              = M_io_write(io, msg, sizeof(msg), nullptr);
    } else if (type == M_EVENT_TYPE_READ) {
        // Takes the data sent before the close, so that it does not stand between the object and
        // the end of the stream.
        M_io_read_clear(io);
    } else if (type == M_EVENT_TYPE_DISCONNECTED || type == M_EVENT_TYPE_ERROR) {
        (type == M_EVENT_TYPE_DISCONNECTED ? c->disconnected : c->errors)++;
        char buf[128];
        // Read before the destroy below, since the text comes from the object.
        M_io_get_error_string(io, buf, sizeof(buf));
        c->errtext = buf;
        M_io_destroy(io);
        M_event_done(e);
    }
}

TEST_P(EventLoop, RemoteCloseAndWriteToClosedPeer)
{
    {
        M_event_t *e    = make();
        int        peer = -1;
        M_io_t    *io   = sim::socketpair_io(&peer);
        disc_ctx   c;
        ASSERT_TRUE(M_event_add(e, io, disc_cb, &c));
        ASSERT_EQ(write(peer, "bye", 3), 3);
        // Closing right after the write leaves three bytes followed by the end of the stream. The
        // loop has to deliver the former as READ and the latter as a DISCONNECTED event with its
        // own text.
        close(peer);
        EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
        EXPECT_EQ(c.disconnected, 1);
        EXPECT_EQ(c.errtext, "Gracefully Closed Connection");
        M_event_destroy(e);
    }
    {
        M_event_t *e    = make();
        int        peer = -1;
        M_io_t    *io   = sim::socketpair_io(&peer);
        disc_ctx   c;
        c.do_write = true;
        // Closed before the attach, so the write made on CONNECTED is certain to meet a dead peer.
        close(peer);
        ASSERT_TRUE(M_event_add(e, io, disc_cb, &c));
        EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
        EXPECT_TRUE(c.write_err == M_IO_ERROR_DISCONNECT || c.write_err == M_IO_ERROR_CONNRESET) << c.write_err;
        // Which of the two events arrives may vary with the error, but the failure must be
        // reported exactly once.
        EXPECT_EQ(c.disconnected + c.errors, 1);
        M_event_destroy(e);
    }
}

// ---- read failures become events -------------------------------------------------------

M_io_error_t g_fail_code = M_IO_ERROR_SUCCESS;

// Stands in for a transport's read and returns the code the test has set. On failure it leaves len
// alone, so the zero the caller checks for has to come from M_io_read itself.
M_io_error_t fail_read(M_io_layer_t *, unsigned char *, size_t *len, M_io_meta_t *)
{
    if (g_fail_code == M_IO_ERROR_SUCCESS)
        *len = 1;
    return g_fail_code;
}

// Calls M_io_read directly, outside the loop, and then checks that a critical failure has been
// queued at the bottom layer and climbs the stack like any other event. Other codes are just
// returned and remembered as the object's last error.
TEST_P(EventLoop, ReadFailuresBecomeEvents)
{
    struct {
        // What fail_read returns. It is not used when with_read is false; M_io_read then has to
        // come up with 3 by itself.
        int         code;
        bool        with_read; // false: no layer can read
        const char *expect;
        // Expected from M_io_get_error after the read, for critical and other codes alike.
        int         error_after;
    } cases[] = {
        { 2, true, "BOTTOM:DISCONNECTED TOP:DISCONNECTED USER:DISCONNECTED", 2 },
        { 6, true, "BOTTOM:ERROR TOP:ERROR USER:ERROR", 6 },
        { 12, true, "BOTTOM:ERROR TOP:ERROR USER:ERROR", 12 },
        { 1, true, "", 1 },
        { 4, true, "", 4 },
        { 99, true, "", 99 },
        { 0, false, "BOTTOM:ERROR TOP:ERROR USER:ERROR", 3 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        M_event_t               *e  = make();
        M_io_t                  *io = M_io_init(M_IO_TYPE_STREAM);
        std::vector<std::string> log;
        M_io_layer_t            *bottom = nullptr;
        if (c.with_read) {
            // Built by hand because add_rec registers no read callback. Ownership is the same:
            // rec_destroy frees the handle.
            rec_handle *h         = new rec_handle;
            h->name               = "BOTTOM";
            h->log                = &log;
            M_io_callbacks_t *cbs = M_io_callbacks_create();
            M_io_callbacks_reg_processevent(cbs, rec_process);
            M_io_callbacks_reg_destroy(cbs, rec_destroy);
            M_io_callbacks_reg_read(cbs, fail_read);
            bottom = M_io_layer_add(io, "BOTTOM", reinterpret_cast<M_io_handle_t *>(h), cbs);
            M_io_callbacks_destroy(cbs);
        } else {
            bottom = add_rec(io, "BOTTOM", &log);
        }
        // Has no read callback, so M_io_read has to go past it to the layer below.
        add_rec(io, "TOP", &log);
        ASSERT_NE(bottom, nullptr);
        ASSERT_TRUE(M_event_add(e, io, user_log_cb, &log));
        // A READ queued earlier is dropped by the failure; errors are kept.
        M_io_user_softevent_add(io, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
        g_fail_code = static_cast<M_io_error_t>(c.code);
        unsigned char buf[4];
        // Starts at 99 so that the zero checked below can only have been written by the call.
        size_t        len = 99;
        M_io_error_t  err = M_io_read(io, buf, sizeof(buf), &len);
        EXPECT_EQ(err, c.with_read ? c.code : 3);
        EXPECT_EQ(len, 0u);
        log.clear();
        // For the other codes the loop is not run, since the READ queued above may rightly still
        // be pending.
        if (M_io_error_is_critical(err)) {
            run_once(e);
            EXPECT_EQ(join(log), c.expect);
        }
        EXPECT_EQ(M_io_get_error(io), c.error_after);
        M_io_destroy(io);
        M_event_destroy(e);
    }
    // The code is global and would otherwise be carried into later tests.
    g_fail_code = M_IO_ERROR_SUCCESS;
}

// ---- life cycle -------------------------------------------------------------------

TEST_P(EventLoop, UserDisconnectAndCloseWithoutReset)
{
    M_event_t *e    = make();
    int        peer = -1;
    M_io_t    *io   = sim::socketpair_io(&peer);
    std::vector<std::string> log;
    ASSERT_TRUE(M_event_add(e, io, user_log_nowrite_cb, &log));
    run_once(e);
    M_io_disconnect(io);
    // The mark is set at once, while the DISCONNECTED event itself arrives with the next run.
    EXPECT_TRUE(M_io_is_user_initiated_disconnect(io));
    run_once(e);
    EXPECT_EQ(join(log), "USER:CONNECTED USER:DISCONNECTED");
    EXPECT_TRUE(M_io_close(io));
    // A successful close also resets the mark, ready for a new connection.
    EXPECT_FALSE(M_io_is_user_initiated_disconnect(io));

    // A layer without reset: close fails and the loop lock is free for others.
    add_rec(io, "NORESET", &log, false);
    EXPECT_FALSE(M_io_close(io));
    // The lock is tried from a second thread because the question is whether the failed close left
    // it held by this one.
    auto other = std::async(std::launch::async, [e] {
        M_event_lock(e);
        M_event_unlock(e);
        return true;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    // Reconnecting needs the same reset and fails for the same reason, but by then it has already
    // taken the object off its loop.
    EXPECT_FALSE(M_io_reconnect(io));
    EXPECT_EQ(M_io_get_event(io), nullptr) << "a failed reconnect leaves the object detached";
    M_io_destroy(io);
    close(peer);
    M_event_destroy(e);
}

// Reconnecting detaches, resets and attaches again to the same loop with the same callback, so the
// log gets a second CONNECTED without any further call from the test.
TEST_P(EventLoop, ReconnectAttachesAgain)
{
    M_event_t               *e    = make();
    int                      peer = -1;
    M_io_t                  *io   = sim::socketpair_io(&peer);
    std::vector<std::string> log;
    ASSERT_TRUE(M_event_add(e, io, user_log_nowrite_cb, &log));
    run_once(e);
    EXPECT_TRUE(M_io_reconnect(io));
    EXPECT_EQ(M_io_get_event(io), e);
    run_once(e);
    EXPECT_EQ(join(log), "USER:CONNECTED USER:CONNECTED") << "init ran again";
    M_io_destroy(io);
    close(peer);
    M_event_destroy(e);
}

// An object on a running loop is torn down by that loop's thread, whoever asks for it. The
// recording layer notes the thread that ran its destroy callback, which is then compared with both
// threads.
TEST_P(EventLoop, DestroyFromAnotherThreadIsDeferredToTheLoop)
{
    M_event_t                *e = make();
    M_io_t                   *io = M_io_init(M_IO_TYPE_STREAM);
    std::vector<std::string> log;
    rec_handle               *h = nullptr;
    add_rec(io, "R", &log, true, &h);
    std::atomic<M_threadid_t> destroyed_on{ 0 };
    // Must be set before the attach; from then on the loop's thread may use the handle.
    h->destroyed_on = &destroyed_on;
    // An object may be attached without a user callback; the layers work all the same.
    ASSERT_TRUE(M_event_add(e, io, nullptr, nullptr));

    std::atomic<M_threadid_t> loop_tid{ 0 };
    std::thread               th([&] {
        // Stored before the run starts, so it is set by the time the status reads RUNNING.
        loop_tid = M_thread_self();
        M_event_loop(e, M_TIMEOUT_INF);
    });
    // The destroy has to meet a running loop, or the deferral would not be tested.
    while (M_event_get_status(e) != M_EVENT_STATUS_RUNNING)
        std::this_thread::yield();
    M_io_destroy(io); // returns at once
    // Zero stands for "not destroyed yet". The loop must not be ended before this changes, as it
    // is the one to do the work.
    while (destroyed_on.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(destroyed_on.load(), loop_tid.load());
    EXPECT_NE(destroyed_on.load(), M_thread_self());
    M_event_done(e);
    th.join();
    EXPECT_EQ(M_event_num_objects(e), 0u);
    M_event_destroy(e);
}

// A thread waiting to acquire a layer while the object leaves its loop must
// let go of the loop's lock on release: a lock kept by it would hang the loop
// for good.
TEST_P(EventLoop, LayerAcquiredWhileTheObjectLeavesItsLoopReleasesTheLock)
{
    M_event_t                *e  = make();
    M_io_t                   *io = M_io_init(M_IO_TYPE_STREAM);
    std::vector<std::string> log;
    add_rec(io, "R", &log);
    ASSERT_TRUE(M_event_add(e, io, nullptr, nullptr));

    // Holding the lock keeps the waiter inside M_io_layer_acquire until the object has been taken
    // off the loop.
    M_event_lock(e);
    std::atomic<bool> started{ false };
    std::atomic<bool> acquired{ false };
    std::thread       waiter([&] {
        started = true;
        M_io_layer_t *layer = M_io_layer_acquire(io, 0, "R");
        acquired            = layer != nullptr;
        M_io_layer_release(layer);
    });
    while (!started.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the waiter blocks on the lock
    // Done under the lock on purpose: when the waiter gets going, the object no longer belongs to
    // the loop whose lock it was waiting for.
    M_event_remove(io);
    M_event_unlock(e);
    waiter.join();
    EXPECT_TRUE(acquired.load());

    /* The lock is free again: another thread gets it. */
    auto        freed = std::make_shared<std::promise<void>>();
    auto        got   = freed->get_future();
    std::thread([e, freed] {
        M_event_lock(e);
        M_event_unlock(e);
        freed->set_value();
    }).detach();
    // On a time-out the assertion leaves the test at once, so the loop is not destroyed under a
    // thread that is still blocked on its lock.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready); // (the loop is left behind)
    M_io_destroy(io);
    M_event_destroy(e);
}

// The request is made before the run. The loop then has to disconnect the object by itself, and
// disc_cb destroys it when DISCONNECTED arrives.
TEST_P(EventLoop, DoneWithDisconnectEndsWhenObjectsAreGone)
{
    M_event_t *e    = make();
    int        peer = -1;
    M_io_t    *io   = sim::socketpair_io(&peer);
    disc_ctx   c;
    ASSERT_TRUE(M_event_add(e, io, disc_cb, &c));
    M_event_done_with_disconnect(e, 0, 1000);
    EXPECT_EQ(M_event_loop(e, 10000), M_EVENT_ERR_DONE);
    EXPECT_EQ(c.disconnected, 1);
    close(peer);
    M_event_destroy(e);
}

// ---- accept -------------------------------------------------------------------------

M_io_error_t g_accept_result = M_IO_ERROR_SUCCESS;

// Stands in for a listener's accept and fails with the code the test has set. The new connection
// gets a recorder without a log, which is fine only because the test never attaches it to a loop.
M_io_error_t acc_cb(M_io_t *conn, M_io_layer_t *)
{
    if (g_accept_result != M_IO_ERROR_SUCCESS)
        return g_accept_result;
    std::vector<std::string> *none = nullptr;
    return add_rec(conn, "CONN", none) != nullptr ? M_IO_ERROR_SUCCESS : M_IO_ERROR_ERROR;
}

// Each successful accept queues another ACCEPT event, so that further waiting connections are
// picked up; a would-block withdraws it. The two runs show the one and the other.
TEST_P(EventLoop, AcceptRequeuesAndReportsFailures)
{
    M_event_t        *e  = make();
    M_io_t           *ls = M_io_init(M_IO_TYPE_LISTENER);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_accept(cbs, acc_cb);
    // Only its address is used, as a handle; acc_cb does not look at it.
    int dummy;
    M_io_layer_add(ls, "LISTEN", reinterpret_cast<M_io_handle_t *>(&dummy), cbs);
    M_io_callbacks_destroy(cbs);
    std::vector<std::string> log;
    ASSERT_TRUE(M_event_add(e, ls, user_log_cb, &log));

    M_io_t *conn    = nullptr;
    g_accept_result = M_IO_ERROR_SUCCESS;
    EXPECT_EQ(M_io_accept(&conn, ls), M_IO_ERROR_SUCCESS);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(M_io_get_type(conn), M_IO_TYPE_STREAM);
    EXPECT_STREQ(M_io_layer_name(conn, 0), "CONN");
    M_io_destroy(conn);

    g_accept_result = M_IO_ERROR_WOULDBLOCK; // also removes the queued ACCEPT
    EXPECT_EQ(M_io_accept(&conn, ls), M_IO_ERROR_WOULDBLOCK);
    // The call also clears the pointer, which still held the object destroyed above.
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(M_io_get_error(ls), M_IO_ERROR_WOULDBLOCK);
    run_once(e);
    // The earlier successful accept had queued an ACCEPT; the empty log shows that the would-block
    // took it back.
    EXPECT_EQ(join(log), "");

    g_accept_result = M_IO_ERROR_SUCCESS;
    EXPECT_EQ(M_io_accept(&conn, ls), M_IO_ERROR_SUCCESS);
    M_io_destroy(conn);
    run_once(e);
    EXPECT_EQ(join(log), "USER:ACCEPT");
    M_io_destroy(ls);
    M_event_destroy(e);
}

// ---- triggers -----------------------------------------------------------------------

struct trig_ctx {
    std::atomic<int> calls{ 0 };
    M_io_t          *io = nullptr;
};

// Each call ends the run, so one run corresponds to one delivered signal. The object is kept to
// check its type afterwards.
void trig_cb(M_event_t *e, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *c = static_cast<trig_ctx *>(arg);
    EXPECT_EQ(type, M_EVENT_TYPE_OTHER);
    c->io = io;
    c->calls++;
    M_event_done(e);
}

// Three signals before the first run count as one call. The second run waits without a limit and
// can be ended only by the signal from the other thread.
TEST_P(EventLoop, TriggerSignalsMergeAndWakeFromOtherThreads)
{
    M_event_t         *e = make(M_EVENT_FLAG_NOWAKE); // the trigger brings its own wake object
    trig_ctx           c;
    M_event_trigger_t *t = M_event_trigger_add(e, trig_cb, &c);
    ASSERT_NE(t, nullptr);
    M_event_trigger_signal(t);
    M_event_trigger_signal(t);
    M_event_trigger_signal(t);
    EXPECT_EQ(M_event_loop(e, 5000), M_EVENT_ERR_DONE);
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(M_io_get_type(c.io), M_IO_TYPE_EVENT);

    std::thread th([&] {
        while (M_event_get_status(e) != M_EVENT_STATUS_RUNNING)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        M_event_trigger_signal(t);
    });
    EXPECT_EQ(M_event_loop(e, M_TIMEOUT_INF), M_EVENT_ERR_DONE);
    th.join();
    // One call from the merged signals and one from the thread.
    EXPECT_EQ(c.calls.load(), 2);
    // A null callback is refused and the trigger stays usable, as the next edit shows.
    EXPECT_FALSE(M_event_trigger_edit_cb(t, nullptr, nullptr));
    EXPECT_TRUE(M_event_trigger_edit_cb(t, trig_cb, &c));
    M_event_trigger_remove(t);
    M_event_destroy(e);
}

// ---- pools --------------------------------------------------------------------------

TEST(EventPool, SingleLoopPoolAndDistribution)
{
    M_event_t *e = M_event_pool_create(1);
    // A pool of one loop is its own pool and its own target for new objects.
    EXPECT_EQ(M_event_get_pool(e), e);
    EXPECT_EQ(M_event_distribute(e), e);
    M_event_destroy(e);

    M_event_t *pool = M_event_pool_create(2);
    // Two objects: the first child without objects takes each.
    int      p1 = -1, p2 = -1;
    M_io_t  *a = sim::socketpair_io(&p1);
    M_io_t  *b = sim::socketpair_io(&p2);
    std::atomic<int> got{ 0 };
    // May run on two threads at once, one per child loop, hence the atomic counter. Its increment
    // yields 2 in just one of the calls, which then ends the run.
    auto cb = [](M_event_t *, M_event_type_t type, M_io_t *io, void *arg) {
        if (type != M_EVENT_TYPE_READ)
            return;
        M_io_read_clear(io);
        if (++*static_cast<std::atomic<int> *>(arg) == 2)
            M_event_done(M_io_get_event(io));
    };
    ASSERT_TRUE(M_event_add(pool, a, cb, &got));
    ASSERT_TRUE(M_event_add(pool, b, cb, &got));
    // With a single core the pool may not have two children to spread over, so the placement is
    // checked only with two or more.
    if (M_thread_num_cpu_cores() >= 2) {
        EXPECT_NE(M_io_get_event(a), M_io_get_event(b));
        EXPECT_EQ(M_event_get_pool(M_io_get_event(a)), pool);
    }
    // Asked of the pool, the count covers the objects on its children.
    EXPECT_EQ(M_event_num_objects(pool), 2u);
    ASSERT_EQ(write(p1, "a", 1), 1);
    ASSERT_EQ(write(p2, "b", 1), 1);
    // The done request was made on a child loop, yet it ends the run of the whole pool.
    EXPECT_EQ(M_event_loop(pool, 10000), M_EVENT_ERR_DONE);
    EXPECT_EQ(got.load(), 2);
    M_io_destroy(a);
    M_io_destroy(b);
    close(p1);
    close(p2);
    M_event_destroy(pool);
}

// ---- poll only: only the directions waited for are watched ---------------------------

bool caps_init(M_io_layer_t *layer)
{
    // Registers the descriptor as able to read but with no wait type, so the loop knows the handle
    // without watching it. The handle is a pointer to the descriptor, not the descriptor itself.
    M_io_t *io = M_io_layer_get_io(layer);
    int     fd = *reinterpret_cast<int *>(M_io_layer_get_handle(layer));
    return M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_ADD_HANDLE, io, fd, fd, 0, M_EVENT_CAPS_READ);
}

// Counterpart of caps_init: takes the descriptor out of the loop when the object leaves it, but
// does not close it.
void caps_unregister(M_io_layer_t *layer)
{
    M_io_t *io = M_io_layer_get_io(layer);
    int     fd = *reinterpret_cast<int *>(M_io_layer_get_handle(layer));
    M_event_handle_modify(M_io_get_event(io), M_EVENT_MODTYPE_DEL_HANDLE, io, fd, fd, 0, 0);
}

TEST(EventPollBackEnd, HandleWithoutReadWaitIsNotReportedReadable)
{
    // This flag selects the poll back end, which is the one tested here.
    M_event_t *e = M_event_create(M_EVENT_FLAG_NON_SCALABLE);
    int        sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, caps_init);
    M_io_callbacks_reg_unregister(cbs, caps_unregister);
    // The layer keeps a pointer into sv, so the array has to outlive the object.
    M_io_layer_add(io, "RAW", reinterpret_cast<M_io_handle_t *>(&sv[0]), cbs);
    M_io_callbacks_destroy(cbs);
    int reads = 0;
    // tick_cb counts events of any type, so a zero below means that none at all was delivered.
    ASSERT_TRUE(M_event_add(e, io, tick_cb, &reads));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(M_event_loop(e, 30), M_EVENT_ERR_TIMEOUT);
    EXPECT_EQ(reads, 0);
    // Asking for reads makes it visible.
    EXPECT_TRUE(M_event_handle_modify(e, M_EVENT_MODTYPE_ADD_WAITTYPE, io, sv[0], sv[0], M_EVENT_WAIT_READ, 0));
    EXPECT_FALSE(M_event_handle_modify(e, M_EVENT_MODTYPE_ADD_WAITTYPE, io, sv[0], sv[0], M_EVENT_WAIT_READ, 0))
        << "no change";
    // A refused call must also leave the registration as it was; the single READ counted below
    // depends on it.
    EXPECT_FALSE(M_event_handle_modify(e, M_EVENT_MODTYPE_ADD_HANDLE, io, sv[0], sv[0], 0, 0)) << "twice";
    EXPECT_FALSE(M_event_handle_modify(e, M_EVENT_MODTYPE_DEL_HANDLE, io, 999, 999, 0, 0)) << "unknown";
    M_event_queue_task(e, done_task, nullptr);
    M_event_loop(e, 5000);
    EXPECT_EQ(reads, 1);
    M_io_destroy(io);
    // Both ends are closed by the test after the destroy, since the "RAW" layer closes nothing.
    close(sv[0]);
    close(sv[1]);
    M_event_destroy(e);
}

// Runs all EventLoop tests with flags 0 and with NON_SCALABLE.
INSTANTIATE_TEST_SUITE_P(BackEnds, EventLoop, ::testing::Values(0u, static_cast<uint32_t>(M_EVENT_FLAG_NON_SCALABLE)),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             // Becomes the suffix of the test names, so a failure shows its back
                             // end instead of an index.
                             return i.param == 0 ? std::string("epoll") : std::string("poll");
                         });

} // namespace
