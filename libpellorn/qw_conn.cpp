/* Payment-server client: connection, frames and transactions. */
#include "qw_internal.h"

#include <quarnix/thread.h>

#include "quarnix/io/m_io_int.hpp"

#include <atomic>
#include <chrono>

namespace {

// A frame on the wire is STX, the transaction id in decimal, FS, the body and ETX. The bytes carry
// no escaping, so a body that held one of the three would break the framing, which is why
// parameters are checked for them before sending.
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char FS  = 0x1C;

// Bounds the wait between the connection being made and the answer to the PING. Like the back-off
// limits below, it goes through scaled_ms before a timer gets it.
constexpr uint64_t PING_TIMEOUT_MS = 5000;
constexpr uint64_t BACKOFF_MIN_MS  = 1000;
constexpr uint64_t BACKOFF_MAX_MS  = 32000;

// Thousandths of real time that timers run for: 1000 is real time, 100 makes a 5000 ms timer last
// 500 ms.
std::atomic<uint32_t> g_timer_scale{1000};
// Set by the first QW_conn_init of the process, so that TLS is initialized once however many
// connections are made.
std::atomic<bool>     g_inited{false};

/* Monotonic clock, the one the loop's timers run on (the test clock's
 * virtual time while it is on). */
int64_t mono_us() { return quarnix::io::mono_us(); }

// Integer arithmetic rounds down, so a short time under a small scale would become 0; it is raised
// to 1. With a scale of 10, 5000 ms gives 50, and 50 ms gives 500 / 1000 = 0, hence 1.
uint64_t scaled_ms(uint64_t ms)
{
    uint64_t v = ms * g_timer_scale.load() / 1000;
    return v == 0 ? 1 : v;
}

// Doubly linked list whose links live in the transactions themselves, so a transaction can be in
// one queue at a time. The length is kept by queue_push and queue_unlink and is read to decide
// about idling and freeing, so the links must not be changed by other means.
struct queue_t {
    QW_trans_t *head;
    QW_trans_t *tail;
    size_t      len;
};

// An event noted while the lock is held, for deliver_and_unlock to pass to the callback later. The
// transaction pointer is borrowed; it stays valid because a deletion during a delivery is
// postponed until the callbacks are over.
struct event_entry_t {
    QW_event_type_t kind;
    QW_trans_t     *trans;
    event_entry_t  *next;
};

} // namespace

// A transaction is always in the connection queue that matches its status. Its own lock guards
// parameters, answer and user data, while the queue links and the deferred mark belong to the
// connection's lock. Where both locks are needed, the connection's is taken first.
struct QW_trans {
    M_thread_mutex_t  *lock;
    QW_conn_t         *conn;
    uint64_t           id;
    QW_trans_status_t  status;
    // Present until the frame is written or refused, then freed.
    M_hash_dict_t     *params;
    QW_response_type_t rtype;
    // Answer of the key/value kind, from the server or made locally by deny_dict. It stays NULL
    // when a body that looked like key/value does not parse.
    M_hash_dict_t     *resp;
    // Body of a CSV or RAW answer with a NUL added. QW_trans_response_csv hands it to the CSV
    // parser and clears it.
    char              *raw;
    M_csv_t           *csv;
    uint64_t           timeout_s;
    M_event_timer_t   *timer;
    int64_t            deadline_us; /* when the time-out is due (monotonic) */
    void              *userdata;
    /* queue links */
    QW_trans_t        *prev;
    QW_trans_t        *next;
    // Deleted by its holder during a delivery: still linked in its queue, but it gets no further
    // events and an answer to it is dropped.
    bool               deferred;
    QW_trans_t        *defer_next;
};

// Everything here is guarded by the connection's lock. The handlers that can report events collect
// them in the ev_head list under that lock and finish with deliver_and_unlock, which runs the
// callbacks with the lock released.
struct QW_conn {
    M_thread_mutex_t     *lock;
    M_rand_t             *rand;
    // Indexed by status minus QW_TRANS_STATUS_NEW, so q[1] holds what waits to be written and q[2]
    // what waits for an answer.
    queue_t               q[4]; /* new, queued, pending, done */
    // Finds the transaction for the id in a received frame. It borrows the pointers, and an entry
    // must go before its transaction is freed.
    M_hash_u64vp_t       *ids;
    QW_conn_status_t      state;
    M_io_t               *io;
    M_tls_clientctx_t    *ctx;
    M_dns_t              *dns;
    // True from the start of a reporting handler until deliver_and_unlock is done, also while the
    // lock is released around a callback. Deleting a transaction or destroying the connection in
    // that time is only noted and carried out at the end.
    bool                  in_delivery;
    QW_trans_t           *deferred;
    bool                  destroy_req;
    /* Destroyed from outside the loop's thread: the loop frees it with a
     * queued task, and handlers reached before that touch nothing. */
    bool                  free_queued;
    /* Destroyed while callers still held transactions: only the lock and
     * those transactions remain, and the last QW_trans_delete frees them. */
    bool                  dead;
    M_buf_t              *wbuf;
    M_parser_t           *rparser;
    size_t                scanned; /* bytes of the frame being read known to hold no ETX */
    // Serves two purposes by state: the limit on the PING answer while CONNECTING, the idle
    // time-out while CONNECTED. One use must remove it before the other creates its own.
    M_event_timer_t      *timer;
    M_event_trigger_t    *trigger;
    // The connection's own PING while its answer is awaited. No caller holds it, so the connection
    // has to free it.
    QW_trans_t           *ping;
    char                  error[256];
    char                 *host;
    uint16_t              port;
    // 0 adds the TLS layer to a new connection; any other value leaves it out.
    int32_t               mode;
    bool                  ping_disabled;
    M_event_t            *event;
    uint64_t              conn_timeout_s;
    uint64_t              idle_timeout_s;
    QW_conn_event_cb_t    cb;
    void                 *userdata;
    QW_conn_iocreate_cb_t iocreate_cb;
    void                 *iocreate_thunk;
    event_entry_t        *ev_head;
    event_entry_t        *ev_tail;
    /* reconnect back-off after failed connects */
    uint32_t              fail_count;
    // Not NULL while a reconnect is being held back; automatic connects are skipped until its
    // handler clears it.
    M_event_timer_t      *backoff;
};

namespace {

/* ---- queues ---- */

queue_t *queue_of(QW_conn_t *c, QW_trans_status_t st)
{
    if (st < QW_TRANS_STATUS_NEW || st > QW_TRANS_STATUS_DONE)
        return nullptr;
    return &c->q[st - QW_TRANS_STATUS_NEW];
}

void queue_push(queue_t *q, QW_trans_t *t)
{
    t->prev = q->tail;
    t->next = nullptr;
    if (q->tail != nullptr)
        q->tail->next = t;
    else
        q->head = t;
    q->tail = t;
    q->len++;
}

// The queue must be the one the transaction is in; this is not checked, and a wrong one would get
// a false length and possibly a false head or tail.
void queue_unlink(queue_t *q, QW_trans_t *t)
{
    if (t->prev != nullptr)
        t->prev->next = t->next;
    else
        q->head = t->next;
    if (t->next != nullptr)
        t->next->prev = t->prev;
    else
        q->tail = t->prev;
    t->prev = t->next = nullptr;
    q->len--;
}

// Status and queue change together here, since queue_of finds the queue by the status. The
// transaction goes to the tail, so each queue keeps the order of arrival, and frames are written
// in the order in which transactions were queued.
void trans_move(QW_conn_t *c, QW_trans_t *t, QW_trans_status_t to)
{
    queue_unlink(queue_of(c, t->status), t);
    t->status = to;
    queue_push(queue_of(c, to), t);
}

/* ---- events ---- */

void event_add(QW_conn_t *c, QW_event_type_t kind, QW_trans_t *t)
{
    // Zeroed memory leaves next NULL, which ends the list. Appending at the tail delivers events
    // in the order they arose.
    auto *e  = static_cast<event_entry_t *>(M_malloc_zero(sizeof(event_entry_t)));
    e->kind  = kind;
    e->trans = t;
    if (c->ev_tail != nullptr)
        c->ev_tail->next = e;
    else
        c->ev_head = e;
    c->ev_tail = e;
}

/* ---- transactions ---- */

void trans_timer_remove(QW_trans_t *t)
{
    if (t->timer != nullptr) {
        M_event_timer_remove(t->timer);
        t->timer = nullptr;
    }
}

// The transaction must already be out of its queue and of the id map, and its lock must not be
// held, because the lock is destroyed here.
void trans_free(QW_trans_t *t)
{
    trans_timer_remove(t);
    M_hash_dict_destroy(t->params);
    M_hash_dict_destroy(t->resp);
    M_free(t->raw);
    M_csv_destroy(t->csv);
    M_thread_mutex_destroy(t->lock);
    M_free(t);
}

// Gives the idle time-out its full length again, but only on a live connection with no answer
// outstanding. With 30 seconds configured the timer gets 30000 ms before scaling; 0 seconds means
// no idle time-out.
void idle_restart(QW_conn_t *c)
{
    if (c->state != QW_CONN_STATUS_CONNECTED || c->q[2].len != 0 || c->timer == nullptr || c->idle_timeout_s == 0)
        return;
    M_event_timer_stop(c->timer);
    M_event_timer_start(c->timer, scaled_ms(c->idle_timeout_s * 1000));
}

// Needs the connection's lock. On a dead connection the id map and timers are gone, so only the
// queue is touched. On a live one, removing the last transaction awaiting an answer makes the
// connection idle, so the idle timer is started.
void trans_delete_unlocked(QW_conn_t *c, QW_trans_t *t)
{
    queue_unlink(queue_of(c, t->status), t);
    if (!c->dead) {
        M_hash_u64vp_remove(c->ids, t->id, false);
        if (c->ping == t)
            c->ping = nullptr;
        idle_restart(c);
    }
    trans_free(t);
}

// Counts all four queues. On a dead connection, 0 means the last holder is gone and the connection
// itself can be freed.
size_t trans_held(const QW_conn_t *c)
{
    return c->q[0].len + c->q[1].len + c->q[2].len + c->q[3].len;
}

// Draws again until the id is not in use, since two transactions with one id could not be told
// apart when an answer arrives. The ids have at most 10 digits, well within the 19 that
// qw_parse_frame accepts.
uint64_t draw_id(QW_conn_t *c)
{
    uint64_t id;
    do {
        id = M_rand_range(c->rand, 1, 4294967295ULL);
    } while (id == 0 || M_hash_u64vp_get(c->ids, id, nullptr));
    return id;
}

// Registers the id but links no queue. The caller must push the transaction into the queue of its
// status before releasing the lock: QW_trans_new uses the new queue, start_ping the sent one.
QW_trans_t *trans_create(QW_conn_t *c)
{
    auto *t   = static_cast<QW_trans_t *>(M_malloc_zero(sizeof(QW_trans_t)));
    t->lock   = M_thread_mutex_create(0);
    t->conn   = c;
    t->id     = draw_id(c);
    t->status = QW_TRANS_STATUS_NEW;
    M_hash_u64vp_insert(c->ids, t->id, t);
    return t;
}

// True for a single parameter "action" with the value "ping", both in any case. Such a request is
// written as the bare body PING, so a caller's own ping looks the same on the wire as the
// connection's.
bool is_ping_request(const M_hash_dict_t *params)
{
    if (M_hash_dict_num_keys(params) != 1)
        return false;
    M_hash_dict_enum_t *en = nullptr;
    const char         *k  = nullptr;
    const char         *v  = nullptr;
    bool                r  = false;
    if (M_hash_dict_enumerate(params, &en) == 1 && M_hash_dict_enumerate_next(params, en, &k, &v))
        r = M_str_caseeq(k, "action") && v != nullptr && M_str_caseeq(v, "ping");
    M_hash_dict_enumerate_free(en);
    return r;
}

// Shared by the trial in params_unframeable and the real write in trans_structure, so that what
// passes the trial is written the same way.
constexpr uint32_t SER_FLAGS = M_HASH_DICT_SER_FLAG_QUOTE_NON_ANS;

/* A frame ends at the first ETX: no key or value may carry a framing byte,
 * or the server would read a second, forged frame. */
bool has_frame_byte(const char *s)
{
    // A parameter may have no value at all; that holds no framing byte.
    if (s == nullptr)
        return false;
    for (; *s != '\0'; s++) {
        if (*s == (char)STX || *s == (char)ETX || *s == (char)FS)
            return true;
    }
    return false;
}

/* Why the parameters cannot be framed, or NULL when they can. */
const char *params_unframeable(const M_hash_dict_t *params)
{
    M_hash_dict_enum_t *en = nullptr;
    const char         *k  = nullptr;
    const char         *v  = nullptr;
    bool                ok = true;
    M_hash_dict_enumerate(params, &en);
    while (ok && en != nullptr && M_hash_dict_enumerate_next(params, en, &k, &v))
        ok = !has_frame_byte(k) && !has_frame_byte(v);
    M_hash_dict_enumerate_free(en);
    if (!ok)
        return "Request parameter holds a framing byte (STX, ETX or FS)";
    /* Keys holding '=' or LF cannot be written either. */
    M_buf_t *tmp = M_buf_create();
    // A trial run into a buffer that is thrown away, wanted only for its result. trans_structure
    // does not look at the result of the real write, so a name that cannot be written has to be
    // found here.
    ok           = M_hash_dict_serialize_buf(params, tmp, '\n', '=', '"', '"', SER_FLAGS);
    M_buf_cancel(tmp);
    return ok ? nullptr : "Request parameter name cannot be written";
}

/* Appends the frame of a transaction and discards its parameters. */
void trans_structure(QW_trans_t *t, M_buf_t *buf)
{
    // For a ping with id 42 the bytes are 02 34 32 1C 50 49 4E 47 03: STX, "42", FS, "PING", ETX.
    M_buf_add_byte(buf, STX);
    M_buf_add_uint(buf, t->id);
    M_buf_add_byte(buf, FS);
    if (is_ping_request(t->params))
        M_buf_add_str(buf, "PING");
    else
        M_hash_dict_serialize_buf(t->params, buf, '\n', '=', '"', '"', SER_FLAGS);
    M_buf_add_byte(buf, ETX);
    // With the parameters gone the frame cannot be built again. That is why a transaction whose
    // connection is lost after this point is answered with DENY, while one still queued waits for
    // the next connection.
    M_hash_dict_destroy(t->params);
    t->params = nullptr;
}

void trans_event_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
void conn_event_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
void conn_timer_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
void conn_writetrigger_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
void conn_backoff_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
bool conn_connect_locked(QW_conn_t *c);
void deliver_and_unlock(QW_conn_t *c);

// The wait doubles with each failure after the first and stops at the maximum: 1 failure gives
// 1000 ms, 2 give 2000, 4 give 8000, 6 or more give 32000. A wait already running is left as it
// is.
void backoff_start(QW_conn_t *c)
{
    if (c->backoff != nullptr)
        return;
    uint64_t ms = BACKOFF_MIN_MS;
    for (uint32_t i = 1; i < c->fail_count && ms < BACKOFF_MAX_MS; i++)
        ms *= 2;
    if (ms > BACKOFF_MAX_MS)
        ms = BACKOFF_MAX_MS;
    c->backoff = M_event_timer_add(c->event, conn_backoff_handler, c);
    M_event_timer_start(c->backoff, scaled_ms(ms));
}

// Needs the connection's lock. When connected it frames everything queued; when disconnected it
// starts a connection, unless a back-off is running. In the states between, it does nothing:
// set_connected or deliver_and_unlock calls it again once the state allows progress.
void send_messages(QW_conn_t *c)
{
    if (c->state == QW_CONN_STATUS_CONNECTED) {
        // Remembered so that the trigger is signalled only when the buffer goes from empty to
        // filled. Bytes that were already there are still waiting for a flush of their own, which
        // takes the new frames along. The writing itself is done by the handlers.
        bool was_empty = M_buf_len(c->wbuf) == 0;
        while (c->q[1].head != nullptr) {
            QW_trans_t *t = c->q[1].head;
            M_thread_mutex_lock(t->lock);
            trans_structure(t, c->wbuf);
            if (t->timeout_s != 0) {
                /* The timer carries the connection, never the transaction:
                 * another thread may delete the transaction while the loop
                 * is already calling the timer's handler. The deadline is
                 * taken before the timer starts, so it is due when it fires. */
                uint64_t ms    = scaled_ms(t->timeout_s * 1000);
                t->deadline_us = mono_us() + (int64_t)ms * 1000;
                t->timer       = M_event_timer_add(M_io_get_event(c->io), trans_event_handler, c);
                M_event_timer_start(t->timer, ms);
            }
            trans_move(c, t, QW_TRANS_STATUS_SENT);
            M_thread_mutex_unlock(t->lock);
        }
        // The idle time-out must not run while an answer is outstanding; idle_restart starts it
        // again once the sent queue is empty.
        if (c->q[2].len != 0 && c->timer != nullptr)
            M_event_timer_stop(c->timer);
        if (was_empty && M_buf_len(c->wbuf) != 0 && c->trigger != nullptr)
            M_event_trigger_signal(c->trigger);
        return;
    }
    if (c->state == QW_CONN_STATUS_DISCONNECTED && c->q[1].len != 0 && c->backoff == nullptr) {
        // A connect that fails at once produces no event from the I/O layer, so the failure is
        // counted and the back-off started here.
        if (!conn_connect_locked(c)) {
            c->fail_count++;
            backoff_start(c);
        }
    }
}

/* ---- connection ---- */

void set_error(QW_conn_t *c, const char *text)
{
    M_str_cpy(c->error, sizeof(c->error), text);
}

void conn_timer_remove(QW_conn_t *c)
{
    if (c->timer != nullptr) {
        M_event_timer_remove(c->timer);
        c->timer = nullptr;
    }
}

// Whatever stays in the buffer gets another attempt on the next WRITE event or trigger.
void flush(QW_conn_t *c)
{
    if (c->io != nullptr && M_buf_len(c->wbuf) != 0)
        M_io_write_from_buf(c->io, c->wbuf);
}

// The PING timer goes first because the same field then takes the idle timer, and the state is set
// before send_messages, which writes frames only when CONNECTED. Clearing the failure count makes
// the next back-off begin at one second again. The idle timer is created stopped; idle_restart
// starts it.
void set_connected(QW_conn_t *c)
{
    conn_timer_remove(c);
    if (c->ping != nullptr)
        trans_delete_unlocked(c, c->ping);
    c->state      = QW_CONN_STATUS_CONNECTED;
    c->fail_count = 0;
    event_add(c, QW_EVENT_CONNECTED, nullptr);
    if (c->idle_timeout_s != 0)
        c->timer = M_event_timer_add(c->event, conn_timer_handler, c);
    send_messages(c);
}

// Builds a local answer in the form of a parsed server answer, with names in any case, so callers
// read "code" and "verbiage" the same way for both.
M_hash_dict_t *deny_dict(const char *verbiage)
{
    M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(d, "code", "DENY");
    M_hash_dict_insert(d, "verbiage", verbiage);
    return d;
}

// Common end of a connection. The reason must be in the error buffer before the call, since it
// becomes the "verbiage" of the local answers. Events are only noted here, those of the
// transactions first and that of the connection last; the caller's deliver_and_unlock reports them
// and reconnects if transactions are still queued.
void conn_lost(QW_conn_t *c, bool by_disconnect)
{
    QW_conn_status_t old = c->state;
    if (c->io != nullptr) {
        M_io_destroy(c->io);
        c->io = nullptr;
    }
    if (c->trigger != nullptr) {
        M_event_trigger_remove(c->trigger);
        c->trigger = nullptr;
    }
    c->state = QW_CONN_STATUS_DISCONNECTED;
    // Unsent bytes belong to transactions in the sent queue, which are answered below. Together
    // with the new parser this keeps a part of an old frame from getting in front of the next
    // connection's data.
    M_buf_truncate(c->wbuf, 0);
    M_parser_destroy(c->rparser);
    c->rparser = M_parser_create(0);
    c->scanned = 0;
    conn_timer_remove(c);

    // Only a connection that never got ready counts as a failure. One that is lost after it was
    // ready reconnects without a wait if transactions are queued.
    if (old == QW_CONN_STATUS_CONNECTING)
        c->fail_count++;

    // The event only informs: the transactions stay queued for the next connection. After an idle
    // time-out it is left out, because the connection was closed on purpose and reconnecting is
    // ordinary.
    if (old != QW_CONN_STATUS_IDLE_TIMEOUT) {
        for (QW_trans_t *t = c->q[1].head; t != nullptr; t = t->next) {
            if (!t->deferred)
                event_add(c, QW_EVENT_TRANS_NOCONNECT, t);
        }
    }
    /* A PING lost with the connection belongs to no caller: free it here. */
    if (c->ping != nullptr)
        trans_delete_unlocked(c, c->ping);
    // Each pass moves the head to the done queue, so the loop ends when the sent queue is empty.
    // Deleted transactions are moved as well, but without an event.
    while (c->q[2].head != nullptr) {
        QW_trans_t *t = c->q[2].head;
        M_thread_mutex_lock(t->lock);
        trans_timer_remove(t);
        M_hash_dict_destroy(t->resp);
        t->resp  = deny_dict(c->error);
        t->rtype = QW_RESPONSE_TYPE_KV;
        trans_move(c, t, QW_TRANS_STATUS_DONE);
        M_thread_mutex_unlock(t->lock);
        if (!t->deferred)
            event_add(c, QW_EVENT_TRANS_ERROR, t);
    }
    // An ending by the other side, by QW_conn_disconnect or by the idle time-out is reported as
    // DISCONNECTED; everything else, such as an invalid frame or a missing PING answer, as ERROR.
    if (by_disconnect || old == QW_CONN_STATUS_DISCONNECTING || old == QW_CONN_STATUS_IDLE_TIMEOUT)
        event_add(c, QW_EVENT_DISCONNECTED, nullptr);
    else
        event_add(c, QW_EVENT_ERROR, nullptr);
}

/* Frame reader: 0 a transaction was answered (*out), 1 more data needed,
 * 2 invalid stream. */
int parse_trans_buffer(QW_conn_t *c, QW_trans_t **out)
{
    *out = nullptr;
    while (M_parser_len(c->rparser) > 0) {
        const unsigned char *p = M_parser_peek(c->rparser);
        uint64_t             id = 0;
        size_t               off = 0, blen = 0, flen = 0;
        int rv = qw_parse_frame(p, M_parser_len(c->rparser), QW_FRAME_MAX_LEN, &c->scanned, &id, &off, &blen, &flen);
        if (rv != 0)
            return rv;
        // The count belonged to the frame just found; the next frame is searched from its own
        // start.
        c->scanned = 0;
        const unsigned char *body = p + off;
        auto                *t     = static_cast<QW_trans_t *>(M_hash_u64vp_get_direct(c->ids, id));
        // An answer to an unknown id, to a transaction not awaiting one or to a deleted one is
        // skipped, and reading goes on with the next frame. The connection is kept.
        if (t == nullptr || t->status != QW_TRANS_STATUS_SENT || t->deferred) {
            M_parser_consume(c->rparser, flen);
            continue;
        }
        M_thread_mutex_lock(t->lock);
        t->rtype = qw_response_kind(body, blen);
        if (t->rtype == QW_RESPONSE_TYPE_KV) {
            // May give NULL for a body that does not parse; the transaction is then done, of the
            // key/value kind, but without a dictionary.
            t->resp = qw_response_parse_kv(reinterpret_cast<const char *>(body), blen);
        } else {
            // One byte more for the NUL, because the body is later handed out as a C string.
            t->raw = static_cast<char *>(M_malloc(blen + 1));
            M_mem_copy(t->raw, body, blen);
            t->raw[blen] = '\0';
        }
        trans_move(c, t, QW_TRANS_STATUS_DONE);
        M_thread_mutex_unlock(t->lock);
        M_parser_consume(c->rparser, flen);
        *out = t;
        return 0;
    }
    return 1;
}

// The error text is taken from the I/O object before conn_lost destroys it. After an idle time-out
// our own reason is used in place of the I/O layer's.
void io_lost(QW_conn_t *c, bool by_disconnect)
{
    if (c->state == QW_CONN_STATUS_IDLE_TIMEOUT)
        set_error(c, "Idle connection timeout");
    else
        M_io_get_error_string(c->io, c->error, sizeof(c->error));
    conn_lost(c, by_disconnect);
}

/* Reads what the connection holds, but stops once more than a whole frame's
 * worth waits unparsed, so a server that never sends ETX cannot grow the
 * buffer past the frame limit. A read that stopped with the buffer it was
 * given full leaves a READ event to come back with. */
M_io_error_t read_available(QW_conn_t *c)
{
    // Once something was read, a following error is not returned, so that the answers already
    // received are parsed before the loss is dealt with.
    bool any = false;
    for (;;) {
        size_t         room = 1024;
        unsigned char *p    = M_parser_direct_write_start(c->rparser, &room);
        if (p == nullptr || room == 0)
            return M_IO_ERROR_INVALID;
        size_t       got = 0;
        M_io_error_t err = M_io_read(c->io, p, room, &got);
        M_parser_direct_write_end(c->rparser, got);
        if (err != M_IO_ERROR_SUCCESS)
            return any ? M_IO_ERROR_SUCCESS : err;
        any = true;
        if (got < room || M_parser_len(c->rparser) > QW_FRAME_MAX_LEN)
            return M_IO_ERROR_SUCCESS;
    }
}

void handle_read(QW_conn_t *c)
{
    M_io_error_t err = read_available(c);
    if (err != M_IO_ERROR_SUCCESS && err != M_IO_ERROR_WOULDBLOCK) {
        /* The read met the end of the stream or a failure: the connection is
         * lost now, whatever event the I/O layer queues after this. */
        io_lost(c, err == M_IO_ERROR_DISCONNECT);
        return;
    }
    int rv;
    for (;;) {
        QW_trans_t *t = nullptr;
        rv            = parse_trans_buffer(c, &t);
        if (rv != 0)
            break;
        // Any answer with the PING's id counts; its body is not looked at. set_connected frees the
        // transaction, so it must not be touched afterwards.
        if (t == c->ping) {
            set_connected(c);
        } else {
            trans_timer_remove(t);
            event_add(c, QW_EVENT_TRANS_DONE, t);
        }
    }
    // Any data received counts as activity. This is also what first starts the idle timer after
    // the PING answer, if nothing was sent in the meantime.
    idle_restart(c);
    // Frames read before the invalid one already have their events noted, so those answers are
    // still reported. Only what remains unanswered gets the DENY.
    if (rv == 2) {
        set_error(c, "Invalid response format received. Disconnect.");
        conn_lost(c, false);
    }
}

// The PING does not go through the queue, because send_messages writes only when CONNECTED, and
// that state is reached through the PING's answer. Callers' transactions wait in the queue until
// then.
void start_ping(QW_conn_t *c)
{
    c->timer = M_event_timer_add(c->event, conn_timer_handler, c);
    M_event_timer_start(c->timer, scaled_ms(PING_TIMEOUT_MS));
    QW_trans_t *t = trans_create(c);
    t->params     = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(t->params, "action", "ping");
    // Must be set before the push: the status has to match the sent queue, and parse_trans_buffer
    // accepts an answer only in this status.
    t->status = QW_TRANS_STATUS_SENT;
    queue_push(&c->q[2], t);
    c->ping = t;
    trans_structure(t, c->wbuf);
    flush(c);
}

void conn_event_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    (void)event;
    auto *c = static_cast<QW_conn_t *>(arg);
    M_thread_mutex_lock(c->lock);
    // An event of an earlier I/O object may still arrive after it was replaced or dropped; it must
    // not act on the present connection.
    if (c->free_queued || io != c->io || c->io == nullptr) {
        M_thread_mutex_unlock(c->lock);
        return;
    }
    c->in_delivery = true;
    switch (type) {
        case M_EVENT_TYPE_CONNECTED:
            // Lets send_messages, which may run in a caller's thread, have the buffer written by a
            // handler. It exists from here until the connection is lost.
            c->trigger = M_event_trigger_add(c->event, conn_writetrigger_handler, c);
            if (c->ping_disabled)
                set_connected(c);
            else
                start_ping(c);
            break;
        case M_EVENT_TYPE_READ:
            handle_read(c);
            break;
        case M_EVENT_TYPE_DISCONNECTED:
        case M_EVENT_TYPE_ERROR:
            io_lost(c, type == M_EVENT_TYPE_DISCONNECTED);
            break;
        case M_EVENT_TYPE_WRITE:
            flush(c);
            break;
        default:
            break;
    }
    deliver_and_unlock(c);
}

void conn_writetrigger_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    (void)event;
    (void)type;
    (void)io;
    auto *c = static_cast<QW_conn_t *>(arg);
    M_thread_mutex_lock(c->lock);
    // Only writes and notes no event, so a plain unlock is enough in place of deliver_and_unlock.
    if (!c->free_queued)
        flush(c);
    M_thread_mutex_unlock(c->lock);
}

void conn_timer_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    (void)event;
    (void)type;
    (void)io;
    auto *c = static_cast<QW_conn_t *>(arg);
    M_thread_mutex_lock(c->lock);
    if (c->free_queued) {
        M_thread_mutex_unlock(c->lock);
        return;
    }
    c->in_delivery = true;
    // The state tells which of the timer's two purposes has run out: idle when CONNECTED, no PING
    // answer when CONNECTING.
    if (c->state == QW_CONN_STATUS_CONNECTED) {
        conn_timer_remove(c);
        if (c->q[2].len == 0 && c->io != nullptr) {
            // Keeps the connection from taking new frames while it closes, and later tells io_lost
            // and conn_lost that this end was intended. Transactions sent meanwhile stay queued
            // and bring about a new connection after the DISCONNECTED event.
            c->state = QW_CONN_STATUS_IDLE_TIMEOUT;
            M_io_disconnect(c->io);
        }
    } else if (c->state == QW_CONN_STATUS_CONNECTING) {
        conn_timer_remove(c);
        if (c->ping != nullptr)
            trans_delete_unlocked(c, c->ping);
        set_error(c, "Failed to receive reply to PING request");
        conn_lost(c, false);
    } else {
        conn_timer_remove(c);
    }
    deliver_and_unlock(c);
}

void conn_backoff_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    (void)event;
    (void)type;
    (void)io;
    auto *c = static_cast<QW_conn_t *>(arg);
    M_thread_mutex_lock(c->lock);
    if (c->free_queued) {
        M_thread_mutex_unlock(c->lock);
        return;
    }
    // Must be cleared before send_messages, which does not connect while a back-off is set. If
    // that connect fails at once, send_messages counts it and starts the next, longer wait.
    M_event_timer_remove(c->backoff);
    c->backoff = nullptr;
    send_messages(c);
    M_thread_mutex_unlock(c->lock);
}

void trans_event_handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    (void)event;
    (void)type;
    (void)io;
    /* Only transactions found under the lock are touched: the one whose
     * timer fired may have been deleted meanwhile. Every sent transaction
     * whose time-out is due is reported, in the order they were written. */
    auto *c = static_cast<QW_conn_t *>(arg);
    M_thread_mutex_lock(c->lock);
    if (c->free_queued) {
        M_thread_mutex_unlock(c->lock);
        return;
    }
    c->in_delivery = true;
    int64_t now    = mono_us();
    for (QW_trans_t *t = c->q[2].head; t != nullptr; t = t->next) {
        if (t->timer == nullptr || t->deadline_us > now)
            continue;
        // Removing the timer makes sure the time-out is reported once. The transaction stays in
        // the sent queue, so an answer that comes later is still accepted and reported as done,
        // unless the holder has deleted it.
        trans_timer_remove(t);
        if (!t->deferred)
            event_add(c, QW_EVENT_TRANS_TIMEOUT, t);
    }
    deliver_and_unlock(c);
}

/* Called with the lock held; returns with it released. What the connection
 * owns goes now. The transactions its callers still hold stay theirs: they
 * lose their timers, hear nothing more and are never written again, and
 * each is freed by its QW_trans_delete; the last of those frees the rest of
 * the connection. */
void conn_free(QW_conn_t *c)
{
    conn_timer_remove(c);
    if (c->backoff != nullptr)
        M_event_timer_remove(c->backoff);
    c->backoff = nullptr;
    if (c->trigger != nullptr)
        M_event_trigger_remove(c->trigger);
    c->trigger = nullptr;
    if (c->io != nullptr)
        M_io_destroy(c->io);
    c->io = nullptr;
    M_tls_clientctx_destroy(c->ctx);
    c->ctx = nullptr;
    M_dns_destroy(c->dns);
    c->dns = nullptr;
    M_rand_destroy(c->rand);
    c->rand = nullptr;
    /* The PING and transactions deleted during a delivery are nobody's. */
    if (c->ping != nullptr)
        trans_delete_unlocked(c, c->ping);
    // Has to come before the id map is destroyed and the connection marked dead, since
    // trans_delete_unlocked still takes each id out of the map.
    while (c->deferred != nullptr) {
        QW_trans_t *t = c->deferred;
        c->deferred   = t->defer_next;
        trans_delete_unlocked(c, t);
    }
    for (auto &q : c->q) {
        for (QW_trans_t *t = q.head; t != nullptr; t = t->next) {
            M_thread_mutex_lock(t->lock);
            trans_timer_remove(t);
            M_thread_mutex_unlock(t->lock);
        }
    }
    M_hash_u64vp_destroy(c->ids, false);
    c->ids = nullptr;
    M_buf_cancel(c->wbuf);
    c->wbuf = nullptr;
    M_parser_destroy(c->rparser);
    c->rparser = nullptr;
    while (c->ev_head != nullptr) {
        event_entry_t *e = c->ev_head;
        c->ev_head       = e->next;
        M_free(e);
    }
    c->ev_tail = nullptr;
    M_free(c->host);
    c->host  = nullptr;
    c->state = QW_CONN_STATUS_DISCONNECTED;
    c->dead  = true;
    // Read before the lock is released: from then on the holder of the last transaction may free
    // the connection in another thread, and the connection must not be touched here.
    const bool held = trans_held(c) != 0;
    M_thread_mutex_unlock(c->lock);
    if (held)
        return;
    M_thread_mutex_destroy(c->lock);
    M_free(c);
}

// Called with the lock held; returns with it released and the connection possibly freed, so the
// caller must not use it afterwards. Events go out one at a time without the lock, which lets a
// callback send, delete or destroy. A request to destroy ends the delivery; conn_free drops the
// events left over.
void deliver_and_unlock(QW_conn_t *c)
{
    for (;;) {
        event_entry_t *e = c->ev_head;
        if (e == nullptr || c->destroy_req)
            break;
        c->ev_head = e->next;
        if (c->ev_head == nullptr)
            c->ev_tail = nullptr;
        QW_conn_event_cb_t cb = c->cb;
        M_thread_mutex_unlock(c->lock);
        cb(c, c->event, e->kind, e->trans);
        M_free(e);
        M_thread_mutex_lock(c->lock);
    }
    // Transactions deleted during the callbacks can be freed now that no further event will be
    // handed out with a pointer to them.
    while (c->deferred != nullptr) {
        QW_trans_t *t = c->deferred;
        c->deferred   = t->defer_next;
        trans_delete_unlocked(c, t);
    }
    c->in_delivery = false;
    if (c->destroy_req) {
        conn_free(c);
        return;
    }
    // Comes after the callbacks, so a server or mode changed by one of them is used for the
    // reconnect. After a failed attempt the back-off comes first; otherwise the connection is
    // started at once.
    if (c->state == QW_CONN_STATUS_DISCONNECTED && c->q[1].len != 0 && c->backoff == nullptr) {
        if (c->fail_count != 0)
            backoff_start(c);
        else
            send_messages(c);
    }
    M_thread_mutex_unlock(c->lock);
}

void conn_free_task(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    (void)event;
    (void)type;
    (void)io;
    auto *c = static_cast<QW_conn_t *>(arg);
    // No unlock follows, because conn_free releases the lock and may free the connection with it.
    M_thread_mutex_lock(c->lock);
    conn_free(c);
}

/* True when the free was handed to the connection's loop: it runs in another
 * thread, where a handler of this connection may already be on its way (the
 * loop calls it without any lock of ours). The loop's own thread runs the
 * handlers one after another, so a task queued there runs after them, and
 * its removals take effect at once. */
bool conn_free_on_loop(QW_conn_t *c)
{
    M_event_t *e = c->event;
    if (e == nullptr || e->kind != M_EVENT_KIND_LOOP)
        return false;
    quarnix::io::loop_lock(e);
    // A thread id of 0, the calling thread being the loop's own, or a task that cannot be queued
    // all give false, and the caller then frees the connection directly.
    M_threadid_t tid    = e->loop.threadid.load();
    bool         handed = tid != 0 && tid != M_thread_self() && M_event_queue_task(e, conn_free_task, c);
    quarnix::io::loop_unlock(e);
    // Set while the caller still holds the connection's lock. The task and the handlers take that
    // lock first, so none of them can run in between and miss the mark.
    if (handed)
        c->free_queued = true;
    return handed;
}

// Called with the lock held. True means the attempt has begun, not that the connection is ready;
// the CONNECTED or ERROR event tells that later. On false the reason is in the error buffer.
bool conn_connect_locked(QW_conn_t *c)
{
    c->error[0] = '\0';
    if (c->io != nullptr) {
        set_error(c, "Already connected");
        return false;
    }
    // The default context is made at the first TLS connect and kept for later ones. One given
    // through QW_conn_set_tls_clientctx is used in its place.
    if (c->mode == 0 && c->ctx == nullptr) {
        c->ctx = M_tls_clientctx_create();
        M_tls_clientctx_set_default_trust(c->ctx);
        M_tls_clientctx_set_verify_level(c->ctx, 3);
        M_tls_clientctx_set_negotiation_timeout_ms(c->ctx, c->conn_timeout_s * 1000);
        M_tls_clientctx_set_protocols(c->ctx, 4 | 8);
    }
    M_io_t      *io  = nullptr;
    M_io_error_t err = M_io_net_client_create(&io, c->dns, c->host, c->port, M_IO_NET_ANY);
    if (err != M_IO_ERROR_SUCCESS) {
        set_error(c, M_io_error_string(err));
        return false;
    }
    M_io_net_set_keepalives(io, 4, 15, 3);
    M_io_net_set_connect_timeout_ms(io, c->conn_timeout_s * 1000);
    if (c->mode == 0) {
        err = M_io_tls_client_add(io, c->ctx, c->host, nullptr);
        if (err != M_IO_ERROR_SUCCESS) {
            M_io_destroy(io);
            set_error(c, M_io_error_string(err));
            return false;
        }
    }
    if (c->iocreate_cb != nullptr) {
        QW_conn_iocreate_cb_t cb    = c->iocreate_cb;
        void                 *thunk = c->iocreate_thunk;
        M_thread_mutex_unlock(c->lock);
        cb(c, io, thunk);
        M_thread_mutex_lock(c->lock);
    }
    // In place before the registration because conn_event_handler ignores events whose I/O object
    // is not the connection's. A failed registration puts both fields back, so that a later
    // connect is not refused as already connected.
    c->io    = io;
    c->state = QW_CONN_STATUS_CONNECTING;
    if (!M_event_add(c->event, io, conn_event_handler, c)) {
        c->io    = nullptr;
        c->state = QW_CONN_STATUS_DISCONNECTED;
        M_io_destroy(io);
        set_error(c, "Failed to register connection with event subsystem");
        return false;
    }
    return true;
}

// Settings are read when a connection is made, so they cannot be changed while one is being set up
// or in use. A connection that is closing already allows changes, which then apply to the next.
bool settable(const QW_conn_t *c)
{
    return c->state != QW_CONN_STATUS_CONNECTING && c->state != QW_CONN_STATUS_CONNECTED;
}

// Holds the connection's lock for a scope and releases it on every return. Not for code that ends
// in conn_free or deliver_and_unlock, since those release the lock themselves.
struct conn_lock_t {
    QW_conn_t *c;
    explicit conn_lock_t(QW_conn_t *conn) : c(conn) { M_thread_mutex_lock(c->lock); }
    ~conn_lock_t() { M_thread_mutex_unlock(c->lock); }
    conn_lock_t(const conn_lock_t &)            = delete;
    conn_lock_t &operator=(const conn_lock_t &) = delete;
};

// The same for a transaction's lock. Where both are held, this one is taken second.
struct trans_lock_t {
    QW_trans_t *t;
    explicit trans_lock_t(QW_trans_t *trans) : t(trans) { M_thread_mutex_lock(t->lock); }
    ~trans_lock_t() { M_thread_mutex_unlock(t->lock); }
    trans_lock_t(const trans_lock_t &)            = delete;
    trans_lock_t &operator=(const trans_lock_t &) = delete;
};

bool is_ws(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

} // namespace

/* ---- wire helpers ---- */

extern "C" int qw_parse_frame(const unsigned char *p, size_t len, size_t max_len, size_t *scanned, uint64_t *id_out,
                              size_t *body_off, size_t *body_len, size_t *frame_len)
{
    if (len == 0)
        return 1;
    // Nothing tries to find the start of a later frame: a wrong first byte makes the whole stream
    // invalid, and the connection is dropped.
    if (p[0] != STX)
        return 2;
    /* Bytes looked at before hold no ETX: each byte is searched once, however
     * the frame arrives. */
    size_t from = *scanned < 1 ? 1 : *scanned;
    if (from > len)
        from = len;
    const auto *etx = static_cast<const unsigned char *>(M_mem_chr(p + from, ETX, len - from));
    if (etx == nullptr) {
        *scanned = len;
        // Without an ETX in max_len bytes the finished frame would be at least one byte longer
        // than allowed, so waiting for more is pointless.
        return len >= max_len ? 2 : 1;
    }
    size_t flen = (size_t)(etx - p) + 1;
    if (flen > max_len)
        return 2;
    /* The shortest frame is STX, one digit, FS, ETX. */
    if (flen < 4)
        return 2;
    // Example: STX "42" FS "A=1" ETX has 8 bytes. The digits end at index 3, where the FS is, so
    // the id is 42, the body starts at 4 and its length is 8 - 1 - 4 = 3.
    size_t   i      = 1;
    uint64_t id     = 0;
    size_t   digits = 0;
    while (i < flen - 1 && p[i] >= '0' && p[i] <= '9') {
        // Nineteen digits give at most 9999999999999999999, which still fits in 64 bits; a
        // twentieth could overflow.
        if (digits >= 19)
            return 2;
        id = id * 10 + (uint64_t)(p[i] - '0');
        digits++;
        i++;
    }
    // If the digits run up to the end, p[i] is the ETX itself, so the test stays inside the frame
    // and rejects an id without FS.
    if (digits == 0 || p[i] != FS)
        return 2;
    *id_out    = id;
    *body_off  = i + 1;
    *body_len  = flen - 1 - (i + 1);
    *frame_len = flen;
    return 0;
}

extern "C" void qw_set_timer_scale(uint32_t permille)
{
    // 0 is taken as 1. Timers already running keep their length, since the scale is read when a
    // timer is started.
    g_timer_scale.store(permille == 0 ? 1 : permille);
}

extern "C" QW_response_type_t qw_response_kind(const unsigned char *body, size_t len)
{
    // The first byte after the start that cannot belong to a name decides the kind, and it must be
    // among the first 32 bytes. "code=AUTH" is key/value, "ttid,amount" is CSV, and "hello" is RAW
    // because no separator comes. An empty body is RAW as well.
    if (len == 0 || body[0] == ',' || body[0] == '=')
        return QW_RESPONSE_TYPE_RAW;
    size_t end = len < 32 ? len : 32;
    for (size_t i = 1; i < end; i++) {
        unsigned char ch = body[i];
        if (ch == '"' || ch == '-' || ch == '_' || ch == ' ' || (ch >= 'a' && ch <= 'z') ||
            (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
            continue;
        if (ch == ',' || ch == '\r' || ch == '\n')
            return QW_RESPONSE_TYPE_CSV;
        if (ch == '=')
            return QW_RESPONSE_TYPE_KV;
        return QW_RESPONSE_TYPE_RAW;
    }
    return QW_RESPONSE_TYPE_RAW;
}

// Reads "key=value" lines into a dictionary with names in any case. A non-empty line without "="
// makes the whole body invalid and gives NULL; empty lines and lines with a blank key are skipped.
// An empty body gives an empty dictionary.
extern "C" M_hash_dict_t *qw_response_parse_kv(const char *body, size_t len)
{
    M_hash_dict_t *d     = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    size_t         start = 0;
    while (start <= len) {
        /* One line: up to an LF outside quotes. */
        bool   inq = false;
        size_t eq  = (size_t)-1;
        size_t i   = start;
        for (; i < len; i++) {
            char ch = body[i];
            if (ch == '"') {
                // A doubled quote inside quotes stands for one quote character, so it does not end
                // the quoted part. An LF or "=" after it still belongs to the value.
                if (inq && i + 1 < len && body[i + 1] == '"') {
                    i++;
                    continue;
                }
                inq = !inq;
            } else if (ch == '\n' && !inq) {
                break;
            } else if (ch == '=' && !inq && eq == (size_t)-1) {
                // Only the first "=" outside quotes separates: "a=b=c" gives the key "a" and the
                // value "b=c".
                eq = i;
            }
        }
        size_t lend = i;
        if (lend > start) {
            if (eq == (size_t)-1) {
                M_hash_dict_destroy(d);
                return nullptr;
            }
            size_t ks = start, ke = eq, vs = eq + 1, ve = lend;
            /* A key ends at a NUL byte: trim what is left of it. */
            if (const void *nul = M_mem_chr(body + ks, '\0', ke - ks))
                ke = (size_t)(static_cast<const char *>(nul) - body);
            while (ks < ke && is_ws(body[ks]))
                ks++;
            while (ke > ks && is_ws(body[ke - 1]))
                ke--;
            // Trimming the value's ends also removes the CR of a line that ends in CR LF. It comes
            // before the quotes are taken off, so blanks inside the quotes are kept.
            while (vs < ve && is_ws(body[vs]))
                vs++;
            while (ve > vs && is_ws(body[ve - 1]))
                ve--;
            if (ve - vs >= 2 && body[vs] == '"' && body[ve - 1] == '"') {
                vs++;
                ve--;
            }
            if (ke > ks) {
                char *key = static_cast<char *>(M_malloc(ke - ks + 1));
                M_mem_copy(key, body + ks, ke - ks);
                key[ke - ks] = '\0';
                char  *val   = static_cast<char *>(M_malloc(ve - vs + 1));
                size_t o     = 0;
                // Copies one quote for each doubled one. The value "a ""b""" in quotes loses the
                // outer pair first, leaving a ""b"", and becomes a "b". The result is never longer
                // than the source, so the buffer suffices.
                for (size_t j = vs; j < ve; j++) {
                    val[o++] = body[j];
                    if (body[j] == '"' && j + 1 < ve && body[j + 1] == '"')
                        j++;
                }
                val[o] = '\0';
                /* Keys and values are C strings: one that a NUL byte leaves
                 * empty is no key, and no value. */
                if (key[0] != '\0')
                    M_hash_dict_insert(d, key, val[0] == '\0' ? nullptr : val);
                M_free(key);
                M_free(val);
            }
        }
        if (lend >= len)
            break;
        start = lend + 1;
    }
    return d;
}

/* ---- connection ---- */

extern "C" QW_conn_t *QW_conn_init(M_event_t *event, QW_conn_event_cb_t cb, const char *host, uint16_t port)
{
    if (event == nullptr || cb == nullptr || M_str_isempty(host) || port == 0)
        return nullptr;
    if (!g_inited.exchange(true))
        M_tls_init(M_TLS_INIT_NORMAL);
    // The zeroed memory sets the defaults: TLS on (mode 0), PING on, no idle time-out. No
    // connection is made here; the first QW_trans_send or QW_conn_connect starts it.
    auto *c           = static_cast<QW_conn_t *>(M_malloc_zero(sizeof(QW_conn_t)));
    c->lock           = M_thread_mutex_create(0);
    c->rand           = M_rand_create(0);
    c->ids            = M_hash_u64vp_create(16, 75, 0, nullptr);
    c->state          = QW_CONN_STATUS_DISCONNECTED;
    c->dns            = M_dns_create(event);
    c->wbuf           = M_buf_create();
    c->rparser        = M_parser_create(0);
    c->host           = M_strdup(host);
    c->port           = port;
    c->event          = event;
    c->conn_timeout_s = 10;
    c->cb             = cb;
    return c;
}

extern "C" void QW_conn_destroy(QW_conn_t *conn)
{
    if (conn == nullptr)
        return;
    M_thread_mutex_lock(conn->lock);
    // The handler still uses the connection, so deliver_and_unlock frees it when the running
    // callback has returned.
    if (conn->in_delivery) {
        conn->destroy_req = true;
        M_thread_mutex_unlock(conn->lock);
        return;
    }
    if (conn_free_on_loop(conn)) {
        M_thread_mutex_unlock(conn->lock);
        return;
    }
    conn_free(conn);
}

extern "C" bool QW_conn_change_server(QW_conn_t *conn, const char *host, uint16_t port)
{
    if (conn == nullptr || M_str_isempty(host) || port == 0)
        return false;
    conn_lock_t g(conn);
    if (!settable(conn))
        return false;
    M_free(conn->host);
    conn->host = M_strdup(host);
    conn->port = port;
    return true;
}

extern "C" bool QW_conn_change_mode(QW_conn_t *conn, int32_t mode)
{
    if (conn == nullptr)
        return false;
    conn_lock_t g(conn);
    if (!settable(conn))
        return false;
    conn->mode = mode;
    return true;
}

extern "C" void QW_conn_disable_ping(QW_conn_t *conn)
{
    if (conn == nullptr)
        return;
    conn_lock_t g(conn);
    conn->ping_disabled = true;
}

extern "C" bool QW_conn_set_conn_timeout(QW_conn_t *conn, uint64_t seconds)
{
    if (conn == nullptr || seconds == 0)
        return false;
    conn_lock_t g(conn);
    if (!settable(conn))
        return false;
    conn->conn_timeout_s = seconds;
    return true;
}

extern "C" bool QW_conn_set_tls_clientctx(QW_conn_t *conn, M_tls_clientctx_t *ctx)
{
    if (conn == nullptr)
        return false;
    conn_lock_t g(conn);
    if (!settable(conn))
        return false;
    M_tls_clientctx_destroy(conn->ctx);
    conn->ctx = nullptr;
    // The connection takes a reference of its own, so the caller keeps and releases its own. With
    // NULL the next TLS connect makes the default context again.
    if (ctx != nullptr && M_tls_clientctx_upref(ctx))
        conn->ctx = ctx;
    return true;
}

extern "C" bool QW_conn_set_tls_cert(QW_conn_t *conn, const unsigned char *key, size_t key_len,
                                     const unsigned char *crt, size_t crt_len)
{
    if (conn == nullptr || key == nullptr || key_len == 0 || crt == nullptr || crt_len == 0)
        return false;
    conn_lock_t g(conn);
    // The certificate goes into an existing context, so this gives false before one was set or
    // made by a TLS connect.
    if (conn->ctx == nullptr || !settable(conn))
        return false;
    return M_tls_clientctx_set_cert(conn->ctx, key, key_len, crt, crt_len, nullptr, 0);
}

extern "C" bool QW_conn_set_tls_cert_files(QW_conn_t *conn, const char *keyfile, const char *crtfile)
{
    if (conn == nullptr || M_str_isempty(keyfile) || M_str_isempty(crtfile))
        return false;
    conn_lock_t g(conn);
    if (conn->ctx == nullptr || !settable(conn))
        return false;
    return M_tls_clientctx_set_cert_files(conn->ctx, keyfile, crtfile, nullptr);
}

extern "C" bool QW_conn_set_iocreate_callback(QW_conn_t *conn, QW_conn_iocreate_cb_t cb, void *thunk)
{
    if (conn == nullptr)
        return false;
    conn_lock_t g(conn);
    if (!settable(conn))
        return false;
    conn->iocreate_cb    = cb;
    conn->iocreate_thunk = thunk;
    return true;
}

extern "C" bool QW_conn_set_idle_timeout(QW_conn_t *conn, uint64_t seconds)
{
    if (conn == nullptr)
        return false;
    conn_lock_t g(conn);
    // Unlike the other settings this one can change while connected. The branch below then removes
    // the timer or restarts it with the new length, unless answers are outstanding, in which case
    // it starts after the last of them.
    conn->idle_timeout_s = seconds;
    if (conn->state == QW_CONN_STATUS_CONNECTED) {
        if (seconds == 0) {
            conn_timer_remove(conn);
        } else {
            if (conn->timer == nullptr)
                conn->timer = M_event_timer_add(conn->event, conn_timer_handler, conn);
            idle_restart(conn);
        }
    }
    return true;
}

extern "C" bool QW_conn_set_userdata(QW_conn_t *conn, void *data)
{
    if (conn == nullptr)
        return false;
    conn_lock_t g(conn);
    conn->userdata = data;
    return true;
}

extern "C" void *QW_conn_get_userdata(QW_conn_t *conn)
{
    if (conn == nullptr)
        return nullptr;
    conn_lock_t g(conn);
    return conn->userdata;
}

extern "C" const char *QW_conn_error(QW_conn_t *conn)
{
    if (conn == nullptr)
        return nullptr;
    return conn->error;
}

extern "C" QW_conn_status_t QW_conn_status(QW_conn_t *conn)
{
    if (conn == nullptr)
        return QW_CONN_STATUS_DISCONNECTED;
    conn_lock_t g(conn);
    return conn->state;
}

extern "C" bool QW_conn_connect(QW_conn_t *conn)
{
    if (conn == nullptr)
        return false;
    conn_lock_t g(conn);
    return conn_connect_locked(conn);
}

extern "C" bool QW_conn_disconnect(QW_conn_t *conn)
{
    if (conn == nullptr)
        return false;
    conn_lock_t g(conn);
    if (conn->state != QW_CONN_STATUS_CONNECTED || conn->io == nullptr)
        return false;
    // Makes the end count as intended, so it is reported as DISCONNECTED, and holds back further
    // frames. The call does not wait: sent transactions without an answer get their DENY when the
    // connection has ended.
    conn->state = QW_CONN_STATUS_DISCONNECTING;
    M_io_disconnect(conn->io);
    return true;
}

extern "C" uint64_t QW_conn_trans_count(QW_conn_t *conn, int32_t selector)
{
    if (conn == nullptr)
        return 0;
    conn_lock_t g(conn);
    // The connection's own PING and transactions whose deletion is postponed are counted too while
    // they are linked.
    if (selector == QW_TRANS_STATUS_ALL)
        return conn->q[0].len + conn->q[1].len + conn->q[2].len + conn->q[3].len;
    queue_t *q = queue_of(conn, (QW_trans_status_t)selector);
    return q == nullptr ? 0 : q->len;
}

extern "C" M_list *QW_conn_trans_list(QW_conn_t *conn, int32_t selector)
{
    if (conn == nullptr)
        return nullptr;
    conn_lock_t g(conn);
    // The list only borrows the transactions; freeing it does not delete them.
    M_list *l = M_list_create(nullptr, 0);
    for (int s = QW_TRANS_STATUS_NEW; s <= QW_TRANS_STATUS_DONE; s++) {
        if (selector != QW_TRANS_STATUS_ALL && selector != s)
            continue;
        for (QW_trans_t *t = conn->q[s - QW_TRANS_STATUS_NEW].head; t != nullptr; t = t->next)
            M_list_insert(l, t);
    }
    return l;
}

extern "C" QW_trans_t *QW_conn_get_trans_by_internal_id(QW_conn_t *conn, uint64_t id)
{
    if (conn == nullptr)
        return nullptr;
    conn_lock_t g(conn);
    return static_cast<QW_trans_t *>(M_hash_u64vp_get_direct(conn->ids, id));
}

/* ---- transactions ---- */

extern "C" QW_trans_t *QW_trans_new(QW_conn_t *conn)
{
    if (conn == nullptr)
        return nullptr;
    conn_lock_t g(conn);
    QW_trans_t *t = trans_create(conn);
    queue_push(&conn->q[0], t);
    return t;
}

extern "C" bool QW_trans_set_param(QW_trans_t *trans, const char *key, const char *value)
{
    if (trans == nullptr || M_str_isempty(key))
        return false;
    trans_lock_t g(trans);
    // Parameters are fixed once the transaction is queued, because the frame may be built at any
    // time after that, also in another thread.
    if (trans->status != QW_TRANS_STATUS_NEW)
        return false;
    if (trans->params == nullptr)
        trans->params = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    return M_hash_dict_insert(trans->params, key, value);
}

extern "C" bool QW_trans_set_param_binary(QW_trans_t *trans, const char *key, const unsigned char *val, size_t len)
{
    if (trans == nullptr || M_str_isempty(key) || (val == nullptr && len != 0))
        return false;
    char *enc = M_bincodec_encode_alloc(val, len, 0, M_BINCODEC_BASE64);
    if (enc == nullptr)
        return false;
    bool r = QW_trans_set_param(trans, key, enc);
    M_free(enc);
    return r;
}

extern "C" bool QW_trans_set_timeout(QW_trans_t *trans, uint64_t seconds)
{
    if (trans == nullptr)
        return false;
    trans_lock_t g(trans);
    if (trans->status != QW_TRANS_STATUS_NEW)
        return false;
    // Runs from the moment the frame is built, not from QW_trans_send, so time spent waiting in
    // the queue for a connection does not count. 0 means no time-out.
    trans->timeout_s = seconds;
    return true;
}

extern "C" bool QW_trans_set_userdata(QW_trans_t *trans, void *data)
{
    if (trans == nullptr)
        return false;
    trans_lock_t g(trans);
    trans->userdata = data;
    return true;
}

extern "C" void *QW_trans_get_userdata(QW_trans_t *trans)
{
    if (trans == nullptr)
        return nullptr;
    trans_lock_t g(trans);
    return trans->userdata;
}

extern "C" uint64_t QW_trans_internal_id(QW_trans_t *trans)
{
    return trans == nullptr ? 0 : trans->id;
}

extern "C" QW_trans_status_t QW_trans_status(QW_trans_t *trans)
{
    if (trans == nullptr)
        return (QW_trans_status_t)0;
    trans_lock_t g(trans);
    return trans->status;
}

extern "C" bool QW_trans_send(QW_trans_t *trans)
{
    if (trans == nullptr)
        return false;
    QW_conn_t  *c = trans->conn;
    conn_lock_t g(c);
    /* A connection on its way out writes nothing more. */
    if (c->dead || c->destroy_req || c->free_queued)
        return false;
    {
        // This scope ends before send_messages is called, which takes the lock of each queued
        // transaction, this one included.
        trans_lock_t tg(trans);
        if (trans->status != QW_TRANS_STATUS_NEW || trans->params == nullptr ||
            M_hash_dict_num_keys(trans->params) == 0)
            return false;
        /* Refuse before anything is written what could not be framed: the
         * transaction ends here, answered locally with the reason. */
        const char *why = params_unframeable(trans->params);
        if (why != nullptr) {
            M_hash_dict_destroy(trans->params);
            trans->params = nullptr;
            trans->resp   = deny_dict(why);
            trans->rtype  = QW_RESPONSE_TYPE_KV;
            trans_move(c, trans, QW_TRANS_STATUS_DONE);
            return false;
        }
        trans_move(c, trans, QW_TRANS_STATUS_QUEUED);
    }
    send_messages(c);
    return true;
}

extern "C" QW_trans_t *QW_trans_run(QW_conn_t *conn, const M_hash_dict_t *params)
{
    if (conn == nullptr || params == nullptr || M_hash_dict_num_keys(params) == 0)
        return nullptr;
    QW_trans_t         *t  = QW_trans_new(conn);
    M_hash_dict_enum_t *en = nullptr;
    const char         *k  = nullptr;
    const char         *v  = nullptr;
    M_hash_dict_enumerate(params, &en);
    while (en != nullptr && M_hash_dict_enumerate_next(params, en, &k, &v))
        QW_trans_set_param(t, k, v);
    M_hash_dict_enumerate_free(en);
    // A refused transaction is deleted here, so NULL leaves the caller nothing to free. Otherwise
    // the caller owns the result and ends it with QW_trans_delete.
    if (!QW_trans_send(t)) {
        QW_trans_delete(t);
        return nullptr;
    }
    return t;
}

extern "C" void QW_trans_delete(QW_trans_t *trans)
{
    if (trans == nullptr)
        return;
    /* The connection lives at least as long as this transaction. */
    QW_conn_t *c = trans->conn;
    M_thread_mutex_lock(c->lock);
    {
        trans_lock_t tg(trans);
        trans->userdata = nullptr;
        trans_timer_remove(trans);
    }
    // True also when another thread delivers at this moment. A noted event or a running callback
    // may still point to the transaction, so it is only put on the deferred list; the mark keeps a
    // second call from adding it twice.
    if (c->in_delivery) {
        if (!trans->deferred) {
            trans->deferred   = true;
            trans->defer_next = c->deferred;
            c->deferred       = trans;
        }
        M_thread_mutex_unlock(c->lock);
        return;
    }
    trans_delete_unlocked(c, trans);
    // Decided under the lock, so just one of several threads deleting transactions of a dead
    // connection finds the count at 0 and frees what is left of it.
    const bool last = c->dead && trans_held(c) == 0;
    M_thread_mutex_unlock(c->lock);
    if (last) {
        M_thread_mutex_destroy(c->lock);
        M_free(c);
    }
}

extern "C" QW_response_type_t QW_trans_response_type(QW_trans_t *trans)
{
    if (trans == nullptr)
        return (QW_response_type_t)0;
    trans_lock_t g(trans);
    return trans->status == QW_TRANS_STATUS_DONE ? trans->rtype : (QW_response_type_t)0;
}

extern "C" const M_hash_dict_t *QW_trans_response_dict(QW_trans_t *trans)
{
    if (trans == nullptr)
        return nullptr;
    trans_lock_t g(trans);
    if (trans->status != QW_TRANS_STATUS_DONE || trans->rtype != QW_RESPONSE_TYPE_KV)
        return nullptr;
    // Borrowed from the transaction and valid until that is deleted.
    return trans->resp;
}

extern "C" M_list_str *QW_trans_response_keys(QW_trans_t *trans)
{
    if (trans == nullptr)
        return nullptr;
    trans_lock_t g(trans);
    if (trans->status != QW_TRANS_STATUS_DONE || trans->rtype != QW_RESPONSE_TYPE_KV)
        return nullptr;
    M_list_str         *l  = M_list_str_create(M_LIST_STR_NONE);
    M_hash_dict_enum_t *en = nullptr;
    const char         *k  = nullptr;
    M_hash_dict_enumerate(trans->resp, &en);
    while (en != nullptr && M_hash_dict_enumerate_next(trans->resp, en, &k, nullptr))
        M_list_str_insert(l, k);
    M_hash_dict_enumerate_free(en);
    return l;
}

extern "C" const char *QW_trans_response_param(QW_trans_t *trans, const char *key)
{
    if (trans == nullptr || M_str_isempty(key))
        return nullptr;
    trans_lock_t g(trans);
    if (trans->status != QW_TRANS_STATUS_DONE || trans->rtype != QW_RESPONSE_TYPE_KV)
        return nullptr;
    return M_hash_dict_get_direct(trans->resp, key);
}

extern "C" unsigned char *QW_trans_response_param_binary(QW_trans_t *trans, const char *key, size_t *len)
{
    if (len == nullptr)
        return nullptr;
    *len          = 0;
    const char *v = QW_trans_response_param(trans, key);
    if (v == nullptr)
        return nullptr;
    // The decoded block is newly allocated and belongs to the caller. The length was set to 0
    // first, so it is 0 when the key is absent.
    return M_bincodec_decode_alloc(v, M_str_len(v), len, M_BINCODEC_BASE64);
}

extern "C" const char *QW_trans_response_raw(QW_trans_t *trans)
{
    if (trans == nullptr)
        return nullptr;
    trans_lock_t g(trans);
    if (trans->status != QW_TRANS_STATUS_DONE ||
        (trans->rtype != QW_RESPONSE_TYPE_CSV && trans->rtype != QW_RESPONSE_TYPE_RAW))
        return nullptr;
    return trans->raw;
}

extern "C" const M_csv_t *QW_trans_response_csv(QW_trans_t *trans)
{
    if (trans == nullptr)
        return nullptr;
    trans_lock_t g(trans);
    if (trans->status != QW_TRANS_STATUS_DONE || trans->rtype != QW_RESPONSE_TYPE_CSV)
        return nullptr;
    // Parsed on the first call and kept, so later calls return the same object. The parser works
    // inside the raw buffer and takes it over; clearing the pointer keeps trans_free from freeing
    // it a second time, and from then on QW_trans_response_raw gives NULL.
    if (trans->csv == nullptr && trans->raw != nullptr) {
        trans->csv = M_csv_parse_inplace(trans->raw, M_str_len(trans->raw), ',', '"', 1);
        trans->raw = nullptr;
    }
    return trans->csv;
}
