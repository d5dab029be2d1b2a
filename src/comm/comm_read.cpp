// Connection registry and network request reader. Each request connection
// has an entry (its read parser, its write buffer and the transactions it
// started) in a map kept under comm_mutex. The reader takes requests from
// the parser in any of the four envelopes, makes their transactions and
// queues them on the loop; their answers come back through the entry's
// write buffer. A connection that goes away cancels what it started; one
// whose peer only ended its stream has what it sent answered, then closes.
// After a malformed HTTP request nothing more is read: its 400 goes out in
// its turn and the connection closes.
//
// Memory: what a connection holds (the request being read, its answers not
// yet written, the bytes of its requests on their way) is counted, one
// request within req_max_size and all connections together within twice
// that (the total). A block counts its bytes and what it has beyond a
// quarter more (so blocks never take more than a quarter over the count).
// Transactions on their way count a fixed cost each until they end, also
// after their connection went, within as much again. When the total is
// full, a request still arriving is refused (its connection closed); bytes
// of requests that came whole are served by closing the connection whose
// close gives the most back (a request past its own bound is a failure of
// its peer, a full total is not); a request whose transaction does not fit
// is refused. A connection whose answers are not read is read no further
// while they are past the bound. A connection costs what it holds and a
// small constant: a few bytes are read into the stack before they get a
// block of their own, and blocks much larger than what they still hold
// shrink.
//
// HTTP answers on one connection go out in the order of the requests (each
// HTTP request has its place in the connection's queue of answers, a
// refusal too); framed answers carry their identifier and go out at once.
//
// Lock order: a transaction's lock, then comm_mutex. Nothing here takes a
// transaction's lock while holding comm_mutex.
#include "src/comm/comm_net_int.hpp"
#include "src/u_bl_int.hpp"
#include "src/misc/u_common_int.hpp"
#include "src/u_flows.hpp"

#include "quarnix/base/mem/m_mem_int.h"
#include "quarnix/io/net/m_io_net_int.hpp"

#include <zorvane/rg_rest.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/io/m_io_layer.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

enum { BL_REQUEST = 2, BL_FAILURE = 3, BL_ACTION = 10 };

constexpr uint64_t k_default_max_size = 104857600;
// Bytes one connection reads before the loop serves the others.
constexpr size_t k_read_turn = 1048576;
// Most bytes one read takes.
constexpr size_t k_read_piece = 65536;
// A connection with less than this held and no room of its own reads into
// the stack: the parser then keeps only the bytes that came.
constexpr size_t k_first_piece = 4096;
// A parser block larger than this is given back once it holds a quarter of
// it or less (and the peer has nothing more waiting); a write buffer once
// it is empty, or once its block is more than this and a quarter over what
// it holds.
constexpr size_t k_keep = 16384;
// Requests of one connection on their way at once: a connection takes no
// more from its buffer (and reads no more) until one is answered. A request
// on its way costs far more than its bytes (its transaction and machines).
constexpr size_t k_on_the_way = 16;
// What a transaction on its way takes of the heap (its dictionaries, state
// machines, payment-server request and caller state, a request of up to the
// first piece), counted from its start until it ends, whether or not its
// connection is still there.
constexpr size_t k_txn_cost = 40960;
// Transactions on their way fit in as much as the total (at least this many).
constexpr size_t k_txn_floor = 256;
// Once the count has fallen to a quarter of its highest, by this much or
// more, the free memory the C library's heap kept is handed back.
constexpr size_t k_give_back = 16u << 20;

} // namespace

// A request on its way on its connection: counted with the connection
// (what it took) until it is answered; an HTTP request also has its place
// in the connection's queue of answers, filled when written or given up
// when its caller goes without one. Shared by the connection and the caller
// state (under comm_mutex).
struct comm_answer_slot {
    struct u_io_entry_t *entry;   // the connection it is on; NULL once done with it
    M_buf_t             *answer;  // written, waiting for the answers before it
    size_t               charge;  // bytes counted with the connection until answered
    size_t               held;    // the transaction's cost, counted until it ends
    bool                 ordered; // an HTTP answer: in request order
    bool                 done;
    int                  refs;
};

struct u_io_entry_t {
    M_io_t      *io;
    M_parser_t  *parser;
    M_buf_t     *writebuf;
    M_list_t    *txns;  // not owning
    comm_scan_t *scan;
    M_list_t    *slots; // requests on their way, in order (a reference each)
    size_t       queued;     // bytes of the answers waiting in slots
    size_t       inflight;   // bytes the requests on their way took
    size_t       heap_at;    // its place in the heap of connections + 1 (0: not there)
    size_t       in_bytes;   // what the request being read holds (parser and scan)
    size_t       in_cost;    // what the parser's block and the scan take of the heap
    size_t       counted;    // all the entry takes, in g_buffered
    size_t       write_peak; // most bytes the write buffer held since it was made
    // The owner's reader works on the parser and the scan without the lock.
    bool busy;
    // Closed for the bound: nothing more is read or written.
    bool cut;
    // Cut by another connection's bytes: the owner's thread reports and closes it.
    bool cut_owed;
    // Read no further while its unwritten answers are past the bound.
    bool paused;
    // Requests were left in the buffer for that: they go first when it reads again.
    bool backlog;
    // Read no more: what it started is answered, then it is closed (a
    // malformed HTTP request, after which nothing it sends can be framed).
    bool closing;
    // The peer ended its stream: what it sent before is answered, then the
    // connection is closed.
    bool peer_ended;
    // The close was asked for.
    bool close_sent;
    // Kept open for writing after the peer's end of stream.
    bool keeps_open;
    // Why it was cut (what report_cut says and whether the peer is blamed).
    int cut_why;
};

namespace {

// Why a connection was cut: its own request past req_max_size (held
// against its peer), or the total full (by requests or by unwritten
// answers), which the peer's own request did not cause.
enum { CUT_OVER_SIZE = 0, CUT_TOTAL_REQUESTS = 1, CUT_TOTAL_ANSWERS = 2 };

M_hash_u64vp_t *g_io_map  = nullptr; // io -> entry
M_list_t       *g_pending = nullptr; // held transactions (not owning)
size_t          g_buffered = 0;      // bytes all entries hold (under comm_mutex)
size_t          g_txn_held = 0;      // what the transactions on their way cost
size_t          g_high     = 0;      // the highest count since memory was last handed back
// Connections not cut, by what a close gives back at once (the most first).
u_io_entry_t  **g_heap     = nullptr;
size_t          g_heap_len = 0;
size_t          g_heap_cap = 0;
std::atomic<uint64_t> g_examined{0};

uint64_t io_key(M_io_t *io) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(io)); }
unsigned long long conn_id(M_io_t *io) { return static_cast<unsigned long long>(io_key(io)); }

bool is_http_kind(int32_t kind) { return kind == U_COMM_XML || kind == U_COMM_JSON || kind == U_COMM_REST; }

u_io_entry_t *u_io_entry_create(M_io_t *io)
{
    auto *e     = static_cast<u_io_entry_t *>(M_malloc_zero(sizeof(u_io_entry_t)));
    e->io       = io;
    e->parser   = M_parser_create(0);
    e->writebuf = M_buf_create();
    e->txns     = M_list_create(nullptr, M_LIST_NONE);
    e->scan     = comm_scan_create();
    e->slots    = M_list_create(nullptr, M_LIST_NONE);
    return e;
}

void slot_unref(comm_answer_slot *slot)
{
    if (--slot->refs > 0)
        return;
    M_buf_cancel(slot->answer);
    M_free(slot);
}

// Under comm_mutex: the queued answers go, their callers' slots are left
// with nothing to wait in.
void drop_slots(u_io_entry_t *e)
{
    while (M_list_len(e->slots) > 0) {
        auto *slot = static_cast<comm_answer_slot *>(M_list_take_first(e->slots));
        slot->entry  = nullptr;
        slot->charge = 0;
        M_buf_cancel(slot->answer);
        slot->answer = nullptr;
        slot_unref(slot);
    }
    e->queued   = 0;
    e->inflight = 0;
}

// Under comm_mutex: the request is answered (or will not be): it no longer
// counts with its connection. An unordered one leaves the list.
void uncharge(u_io_entry_t *e, comm_answer_slot *slot)
{
    e->inflight -= slot->charge;
    slot->charge = 0;
    if (!slot->ordered && slot->entry == e) {
        M_list_remove_val(e->slots, slot, M_LIST_MATCH_PTR);
        slot->entry = nullptr;
        slot_unref(slot);
    }
}

void u_io_entry_destroy(u_io_entry_t *e)
{
    if (e == nullptr)
        return;
    drop_slots(e);
    M_list_destroy(e->slots, false);
    M_parser_destroy(e->parser);
    comm_scan_destroy(e->scan);
    M_buf_cancel(e->writebuf);
    M_list_destroy(e->txns, false);
    M_free(e);
}

// What a close of the connection gives back at once.
size_t gives(const u_io_entry_t *e) { return e->counted; }

void heap_set(size_t i, u_io_entry_t *e)
{
    g_heap[i]  = e;
    e->heap_at = i + 1;
}

void heap_up(size_t i)
{
    u_io_entry_t *e = g_heap[i];
    while (i > 0 && gives(g_heap[(i - 1) / 2]) < gives(e)) {
        heap_set(i, g_heap[(i - 1) / 2]);
        i = (i - 1) / 2;
    }
    heap_set(i, e);
}

void heap_down(size_t i)
{
    u_io_entry_t *e = g_heap[i];
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= g_heap_len)
            break;
        if (c + 1 < g_heap_len && gives(g_heap[c + 1]) > gives(g_heap[c]))
            c++;
        if (gives(g_heap[c]) <= gives(e))
            break;
        heap_set(i, g_heap[c]);
        i = c;
    }
    heap_set(i, e);
}

// Under comm_mutex: the heap of connections, in O(log n) a change.
void heap_add(u_io_entry_t *e)
{
    if (g_heap_len == g_heap_cap) {
        g_heap_cap = g_heap_cap == 0 ? 64 : 2 * g_heap_cap;
        g_heap     = static_cast<u_io_entry_t **>(M_realloc(g_heap, g_heap_cap * sizeof(*g_heap)));
    }
    heap_set(g_heap_len++, e);
    heap_up(g_heap_len - 1);
}

void heap_drop(u_io_entry_t *e)
{
    if (e->heap_at == 0)
        return;
    size_t i   = e->heap_at - 1;
    e->heap_at = 0;
    if (--g_heap_len == i)
        return;
    heap_set(i, g_heap[g_heap_len]);
    heap_up(i);
    heap_down(g_heap[i]->heap_at - 1);
}

void heap_fix(u_io_entry_t *e)
{
    if (e->heap_at == 0)
        return;
    heap_up(e->heap_at - 1);
    heap_down(e->heap_at - 1);
}

// The connection not cut, besides `self`, whose close gives the most back.
u_io_entry_t *heap_most(const u_io_entry_t *self)
{
    if (g_heap_len == 0)
        return nullptr;
    if (g_heap[0] != self)
        return g_heap[0];
    u_io_entry_t *a = g_heap_len > 1 ? g_heap[1] : nullptr;
    u_io_entry_t *b = g_heap_len > 2 ? g_heap[2] : nullptr;
    if (a == nullptr || (b != nullptr && gives(b) > gives(a)))
        return b;
    return a;
}

// Hands the heap's free memory back on the loop.
void give_back_task(M_event_t *, M_event_type_t, M_io_t *, void *) { M_mem_give_back(); }

// Under comm_mutex, after the count fell: once it is down to a quarter of
// its highest (and by enough), what the many small blocks of requests and
// transactions left in the C library's heap goes back to the system.
void count_fell()
{
    size_t now = g_buffered + g_txn_held;
    if (now > g_high)
        g_high = now;
    if (now > g_high / 4 || g_high - now < k_give_back)
        return;
    g_high          = now;
    M_event_t *loop = u_core_loop();
    if (loop != nullptr)
        M_event_queue_task(loop, give_back_task, nullptr);
}

// What a block counts: its bytes, and what it has beyond a quarter more.
size_t block_charge(size_t bytes, size_t block)
{
    size_t fair = bytes + bytes / 4;
    return bytes + (block > fair ? block - fair : 0);
}

// Under comm_mutex.
u_io_entry_t *entry_find(M_io_t *io)
{
    if (g_io_map == nullptr)
        return nullptr;
    return static_cast<u_io_entry_t *>(M_hash_u64vp_get_direct(g_io_map, io_key(io)));
}

// Under comm_mutex.
u_io_entry_t *entry_get(M_io_t *io)
{
    if (g_io_map == nullptr)
        g_io_map = M_hash_u64vp_create(16, 75, 0, nullptr);
    u_io_entry_t *e = entry_find(io);
    if (e == nullptr) {
        e = u_io_entry_create(io);
        M_hash_u64vp_insert(g_io_map, io_key(io), e);
        heap_add(e);
    }
    return e;
}

uint64_t max_request_size()
{
    char    *v   = u_settings_get_value(21); // zorvane/req_max_size
    uint64_t max = k_default_max_size;
    if (!M_str_isempty(v)) {
        uint64_t n = 0;
        if (M_str_to_uint64_ex(v, M_str_len(v), 10, &n, nullptr) == M_STR_INT_SUCCESS)
            max = n;
    }
    M_free(v);
    return max;
}

// The bounds in force: one request, all connections together (twice one
// request, or twice the default when requests have no bound), and a
// connection's unwritten answers past which it is read no further.
struct bounds {
    uint64_t request;
    uint64_t total;
    uint64_t unwritten;
};

bounds current_bounds()
{
    uint64_t max = max_request_size();
    uint64_t one = max != 0 ? max : k_default_max_size;
    return {max, 2 * one, one};
}

// What the connection's requests on their way and its answers not yet
// written hold.
size_t unwritten(const u_io_entry_t *e) { return M_buf_len(e->writebuf) + e->queued + e->inflight; }

// Under comm_mutex: the entry's share of g_buffered follows what it takes
// of the heap (blocks by their size, not by the bytes in them).
void account(u_io_entry_t *e)
{
    size_t len = M_buf_len(e->writebuf);
    size_t out = len > 0 ? block_charge(len, M_buf_alloc_size(e->writebuf)) : 0;
    size_t now = e->in_cost + out + e->queued + e->inflight;
    size_t was = e->counted;
    g_buffered = g_buffered - was + now;
    e->counted = now;
    if (now != was)
        heap_fix(e);
    if (now < was)
        count_fell();
    else if (g_buffered + g_txn_held > g_high)
        g_high = g_buffered + g_txn_held;
}

// Under comm_mutex, by the owner (or while it is not busy): what the
// request being read holds.
void account_in(u_io_entry_t *e)
{
    size_t len   = M_parser_len(e->parser);
    size_t block = 0; // what the scan takes
    size_t scan  = comm_scan_held(e->scan, &block);
    e->in_bytes  = len + scan;
    // An empty block counts while it is larger than the first piece (it
    // is given back when the turn ends).
    size_t cap   = M_parser_capacity(e->parser);
    e->in_cost   = (len > 0 || cap > k_first_piece ? block_charge(len, cap) : 0) + block_charge(scan, block);
    account(e);
}

// Under comm_mutex: the transaction ended: its cost leaves the count.
void release_held(comm_answer_slot *slot)
{
    g_txn_held -= std::min(slot->held, g_txn_held);
    slot->held = 0;
    count_fell();
}

// Under comm_mutex, by the owner or while it is not busy: the request being
// read is dropped.
void drop_incoming(u_io_entry_t *e)
{
    M_parser_destroy(e->parser);
    e->parser = M_parser_create(0);
    comm_scan_reset(e->scan);
    account_in(e);
}

// Under comm_mutex: the unwritten answers are dropped.
void drop_outgoing(u_io_entry_t *e)
{
    drop_slots(e);
    M_buf_cancel(e->writebuf);
    e->writebuf   = M_buf_create();
    e->write_peak = 0;
    account(e);
}

// Under comm_mutex: the entry stops, what it holds leaving the count at
// once (a connection being closed may stay until its peer closes too).
void cut(u_io_entry_t *e)
{
    e->cut = true;
    heap_drop(e);
    drop_outgoing(e);
    if (!e->busy)
        drop_incoming(e);
}

// The connection was cut for a bound: reported as what happened and closed
// without an answer. Only a request past its own bound is a failure of its
// peer: a full total is everyone's doing. On its own loop thread, without
// comm_mutex.
void report_cut(M_io_t *io, int why)
{
    switch (why) {
        case CUT_TOTAL_REQUESTS:
            u_logging_log(U_LOG_WARN, io_key(io), U_LOGID_CONN,
                          "Request data refused: all connections together hold the allowed total");
            break;
        case CUT_TOTAL_ANSWERS:
            u_logging_log(U_LOG_WARN, io_key(io), U_LOGID_CONN,
                          "Connection closed: unwritten answers took all connections together past the allowed total");
            break;
        default:
            u_logging_log(U_LOG_WARN, io_key(io), U_LOGID_CONN, "Request data exceeds allowed size");
            u_bl_record_event(io, U_LOGID_CONN, BL_FAILURE, 0, true);
            break;
    }
    M_io_disconnect(io);
}

// Under comm_mutex: while all connections together hold more than the
// total, the one whose close gives the most back at once is cut; `self`
// (may be NULL) when its close gives at least as much as any other's, or
// when it `yields` (a request still arriving: the first requests keep their
// room, a later one is refused, and a peer sending large requests again and
// again never closes those before it). True when `self` was cut (the caller
// reports it); any other is reported on its own thread. `why` tells whose
// bytes went past the total (requests read, or answers written). A
// connection is found in O(log n) and a close costs what it held.
bool take_from_the_most(u_io_entry_t *self, uint64_t total, int why, bool yields)
{
    while (g_buffered > total) {
        u_io_entry_t *most = heap_most(self);
        if (self != nullptr && !self->cut && (yields || most == nullptr || gives(self) >= gives(most))) {
            cut(self);
            self->cut_why = why;
            return true;
        }
        if (most == nullptr || gives(most) == 0)
            return false;
        cut(most);
        most->cut_why  = why;
        most->cut_owed = true;
        M_io_user_softevent_add(most->io, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    }
    return false;
}

// Under comm_mutex: a write buffer emptied after a large answer goes back;
// one its peer is draining keeps a block near what it still holds (made as
// large as its contents once a quarter over them: a large block gives its
// pages back where it is, so there are never two blocks of it at once), so
// the count falls as the peer reads. Without that, the block grown while
// the peer did not read would count at its peak until emptied, and the
// requests the connection reads meanwhile would take the total past its
// bound, closing a connection that holds far less.
void write_out(u_io_entry_t *e)
{
    if (M_buf_len(e->writebuf) > e->write_peak)
        e->write_peak = M_buf_len(e->writebuf);
    if (M_buf_len(e->writebuf) > 0)
        M_io_write_from_buf(e->io, e->writebuf);
    size_t len = M_buf_len(e->writebuf);
    if (len == 0 && e->write_peak > k_keep) {
        M_buf_cancel(e->writebuf);
        e->writebuf   = M_buf_create();
        e->write_peak = 0;
    } else if (len > 0 && M_buf_alloc_size(e->writebuf) - len > std::max(len / 4, k_keep)) {
        M_buf_fit(e->writebuf);
    }
}

// Under comm_mutex: what can be written is, the count follows, and a
// connection read no further for its unwritten answers reads again once
// they are within their bound.
void settle(u_io_entry_t *e, const bounds &b)
{
    write_out(e);
    account(e);
    // Closing, or the peer's stream ended: once what it started is answered
    // and written, the close (after a malformed request ours first, then the
    // peer's, what the peer still sends dropped).
    if ((e->closing || e->peer_ended) && !e->close_sent && !e->backlog && M_list_len(e->slots) == 0 &&
        M_buf_len(e->writebuf) == 0) {
        e->close_sent = true;
        M_io_disconnect(e->io);
    }
    if (e->paused && unwritten(e) <= b.unwritten && M_list_len(e->slots) < k_on_the_way) {
        e->paused = false;
        M_io_user_softevent_add(e->io, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    }
}

// The first HTTP answer's place in the queue (framed requests have no
// turn to wait for), or NULL.
comm_answer_slot *first_ordered(u_io_entry_t *e, size_t *at)
{
    size_t n = M_list_len(e->slots);
    for (size_t i = 0; i < n; i++) {
        auto *slot = static_cast<comm_answer_slot *>(const_cast<void *>(M_list_at(e->slots, i)));
        if (slot->ordered) {
            *at = i;
            return slot;
        }
    }
    return nullptr;
}

// Under comm_mutex: bytes for the write buffer. While it holds answers
// its peer has not read, it grows by a quarter of what it holds, not by
// doubling: what it takes (and counts) stays near its unwritten bytes,
// which the connection's bound keeps within the total.
void writebuf_add(u_io_entry_t *e, const void *data, size_t len)
{
    size_t have = M_buf_len(e->writebuf);
    if (have > 0 && M_buf_alloc_size(e->writebuf) - have < len)
        M_buf_reserve(e->writebuf, std::max(len, have / 4));
    M_buf_add_bytes(e->writebuf, data, len);
}

// Under comm_mutex: an answer for the write buffer, written straight into
// it when it is empty (the peer reads), else made apart and added.
void writebuf_answer(u_io_entry_t *e, u_comm_state_t *state, const M_hash_dict_t *dict, const char *csv)
{
    if (M_buf_len(e->writebuf) == 0) {
        comm_write_io_envelope(e->writebuf, state, dict, csv);
        return;
    }
    M_buf_t *answer = M_buf_create();
    comm_write_io_envelope(answer, state, dict, csv);
    writebuf_add(e, M_buf_peek(answer), M_buf_len(answer));
    M_buf_cancel(answer);
}

// Under comm_mutex: the answers whose turn has come go to the write buffer.
void flush_slots(u_io_entry_t *e)
{
    size_t            at   = 0;
    comm_answer_slot *slot = nullptr;
    while ((slot = first_ordered(e, &at)) != nullptr) {
        if (!slot->done)
            break;
        M_list_take_at(e->slots, at);
        slot->entry = nullptr;
        if (slot->answer != nullptr) {
            size_t len = M_buf_len(slot->answer);
            writebuf_add(e, M_buf_peek(slot->answer), len);
            e->queued -= len;
            M_buf_cancel(slot->answer);
            slot->answer = nullptr;
        }
        slot_unref(slot);
    }
}

// Under comm_mutex: a new place at the end of the entry's list.
comm_answer_slot *slot_append(u_io_entry_t *e, bool ordered)
{
    auto *slot    = static_cast<comm_answer_slot *>(M_malloc_zero(sizeof(comm_answer_slot)));
    slot->entry   = e;
    slot->refs    = 1;
    slot->ordered = ordered;
    M_list_insert(e->slots, slot);
    return slot;
}

// The reversal reason lives with the card state of the payment flows.
template <typename T>
void set_reversal_reason(T *txn, const char *reason)
{
    if constexpr (requires { txn->reversal_reason; }) {
        M_free(txn->reversal_reason);
        txn->reversal_reason = M_strdup(reason);
    } else {
        (void)txn;
        (void)reason;
    }
}

bool action_quiet(uint64_t action) { return (action & u_act::QUIET) != 0; }

const char *action_name(const u_txn_st *txn)
{
    const char *n = u_action_to_str(txn->action);
    return n != nullptr ? n : "";
}

// Whether the connection's unwritten answers and its requests on their way
// let it read on (under comm_mutex).
bool may_read(u_io_entry_t *e, uint64_t bound)
{
    if (unwritten(e) <= bound && M_list_len(e->slots) < k_on_the_way)
        return true;
    e->paused = true;
    return false;
}

// An HTTP request under way whose head asks "Expect: 100-continue": told
// to go on (in its place among the connection's answers), or, declaring a
// body past the request bound, refused at once as one past its size.
void answer_expect(u_io_entry_t *e, comm_scan_t *scan, const bounds &b)
{
    uint64_t declared = 0;
    bool     known    = false;
    if (!comm_scan_take_expect(scan, &declared, &known))
        return;
    M_thread_mutex_lock(u_comm_mutex());
    if (known && b.request != 0 && declared > b.request) {
        cut(e);
        e->cut_why  = CUT_OVER_SIZE;
        e->cut_owed = true;
    } else {
        static const char k_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        constexpr size_t  len          = sizeof(k_continue) - 1;
        size_t            at           = 0;
        if (first_ordered(e, &at) == nullptr) {
            M_buf_add_bytes(e->writebuf, k_continue, len);
        } else {
            // Behind answers still to come: it goes out when they have.
            comm_answer_slot *slot = slot_append(e, true);
            slot->answer           = M_buf_create();
            M_buf_add_bytes(slot->answer, k_continue, len);
            e->queued += len;
            slot->done = true;
        }
        settle(e, b);
    }
    M_thread_mutex_unlock(u_comm_mutex());
}

// Takes one request from the connection's parser and starts it. False when
// reading stops (nothing complete, a refusal, a ban, a closed connection,
// answers past their bound).
bool read_one(M_io_t *io, u_io_entry_t *e, const bounds &b)
{
    M_parser_t  *parser = e->parser;
    comm_scan_t *scan   = e->scan;
    M_thread_mutex_lock(u_comm_mutex());
    bool go = !e->cut && may_read(e, b.unwritten);
    if (!go && !e->cut)
        e->backlog = true;
    M_thread_mutex_unlock(u_comm_mutex());
    if (!go)
        return false;
    uint64_t examined = 0;
    bool     ready    = comm_request_ready(parser, scan, &examined);
    // The count follows at once what the request now holds (an HTTP
    // request's bytes moved from the parser into its message).
    M_thread_mutex_lock(u_comm_mutex());
    account_in(e);
    M_thread_mutex_unlock(u_comm_mutex());
    g_examined += examined;
    if (!ready) {
        answer_expect(e, scan, b);
        return false;
    }

    u_comm_state_t *state    = comm_state_create();
    // Made as the transaction keeps it, which then takes it as it is: the
    // values of a large request are not copied a second time.
    M_hash_dict_t  *request  = u_txn_request_dict_create();
    char            err[256] = "";
    size_t          took     = M_parser_len(parser) + comm_scan_held(scan, nullptr);
    bool            bad_http = comm_scan_malformed(scan);
    int             r        = comm_parse_scanned(parser, scan, request, state, err, sizeof(err));
    took -= std::min(took, M_parser_len(parser));
    // Taken, refused or (never expected once ready) still incomplete: the
    // next request is read anew from what the buffer now begins with.
    comm_scan_reset(scan);
    if (r == COMM_PARSE_MORE) {
        M_hash_dict_destroy(request);
        comm_state_destroy(state);
        return false;
    }
    state->io = io;
    if (r != COMM_PARSE_OK || M_hash_dict_num_keys(request) == 0) {
        comm_write_io_errcode(state, U_RES_INVALID_USE, "%s", err);
        if (state->descr[0] != '\0')
            u_logging_log(U_LOG_WARN, io_key(io), U_LOGID_CONN, "Failed to parse TRANSACTION (%s) request data - %s",
                          comm_kind_name(state->kind), state->descr);
        else
            u_logging_log(U_LOG_WARN, io_key(io), U_LOGID_CONN, "Failed to parse TRANSACTION (%s) request data",
                          comm_kind_name(state->kind));
        if (!(state->kind == U_COMM_REST && state->http_status == 401))
            u_bl_record_event(io, U_LOGID_CONN, BL_FAILURE, 0, true);
        M_hash_dict_destroy(request);
        comm_state_destroy(state);
        if (bad_http) {
            // Where the next request would begin is unknown: nothing more
            // is read, and the connection closes once its answers are out.
            M_thread_mutex_lock(u_comm_mutex());
            e->closing = true;
            drop_incoming(e);
            settle(e, b);
            M_thread_mutex_unlock(u_comm_mutex());
        }
        return false;
    }

    // The transaction counts its cost from its start: when the transactions
    // on their way would pass their bound, the request is refused (no close
    // of another connection gives a transaction's memory back before it
    // ends). Its bytes count with the connection until it is answered.
    // A small request's bytes are part of its transaction's cost: taken,
    // they leave the total, so a newcomer's PING closes nobody while the
    // total is full.
    if (took <= k_first_piece)
        took = 0;
    M_thread_mutex_lock(u_comm_mutex());
    bool refused = e->cut || g_txn_held + k_txn_cost > std::max<uint64_t>(b.total, k_txn_floor * k_txn_cost);
    if (refused) {
        if (!e->cut) {
            cut(e);
            e->cut_why = CUT_TOTAL_REQUESTS;
        }
        e->cut_owed = true;
    } else {
        g_txn_held += k_txn_cost;
        e->inflight += took;
        account(e);
    }
    M_thread_mutex_unlock(u_comm_mutex());
    // Not started after all (a banned caller): what it counted goes.
    auto unreserve = [&] {
        M_thread_mutex_lock(u_comm_mutex());
        e->inflight -= std::min(took, e->inflight);
        g_txn_held -= std::min(k_txn_cost, g_txn_held);
        account(e);
        M_thread_mutex_unlock(u_comm_mutex());
    };
    if (refused) {
        M_hash_dict_destroy(request);
        comm_state_destroy(state);
        return false;
    }

    M_event_t *loop = M_io_get_event(io);
    u_txn_st  *txn  = u_txn_create_take(loop, request, state);
    u_logging_log(U_LOG_TRAN_LIFE, txn->logid, U_LOGID_TRAN, "%s CREATED transaction: %s", "comm_parse_read",
                  action_name(txn));
    bool quiet = action_quiet(txn->action);
    if (!quiet) {
        if (state->descr[0] != '\0')
            u_logging_log(U_LOG_INFO, txn->logid, U_LOGID_TRAN, "[CONNID 0x%llX] TRANSACTION (%s - %s) parsed",
                          conn_id(io), comm_kind_name(state->kind), state->descr);
        else
            u_logging_log(U_LOG_INFO, txn->logid, U_LOGID_TRAN, "[CONNID 0x%llX] TRANSACTION (%s) parsed",
                          conn_id(io), comm_kind_name(state->kind));
        u_logging_log_kvs(U_LOG_TRAN_DETAIL, txn->logid, U_LOGID_TRAN, txn->request, U_LOG_KVS_REQ);
        u_bl_record_event(io, U_LOGID_CONN, BL_REQUEST, 0, true);
    }
    if (!(txn->action & u_act::STATICRESPONSE) &&
        u_bl_record_event(io, U_LOGID_CONN, BL_ACTION, txn->action, true)) {
        u_txn_destroy(txn);
        unreserve();
        return false;
    }
    if (!comm_associate_io_tran(io, txn)) {
        u_txn_destroy(txn);
        unreserve();
        M_io_disconnect(io);
        return false;
    }
    // What the request took counts with the connection until it is
    // answered (the answers a peer does not read are bounded with the
    // requests they are made for), its transaction's cost until it ends.
    M_thread_mutex_lock(u_comm_mutex());
    comm_answer_slot *slot = state->slot;
    if (slot != nullptr)
        slot->held = k_txn_cost;
    else
        g_txn_held -= std::min(k_txn_cost, g_txn_held);
    if (slot != nullptr && slot->entry == e)
        slot->charge = took;
    else
        e->inflight -= std::min(took, e->inflight);
    account(e);
    M_thread_mutex_unlock(u_comm_mutex());

    M_thread_mutex_lock(txn->lock);
    txn->sm     = comm_process_action(txn);
    txn->runner = sm_trans_runner;
    comm_enable_trace(txn);
    bool held = false;
    if (txn->sm != nullptr) {
        M_thread_mutex_lock(u_comm_mutex());
        // Read under the same lock the pending list is taken under, so a
        // change that ends now either finds this request or lets it run.
        if (u_comm_modify_pending_locked()) {
            if (g_pending == nullptr)
                g_pending = M_list_create(nullptr, M_LIST_NONE);
            M_list_insert(g_pending, txn);
            held = true;
        }
        M_thread_mutex_unlock(u_comm_mutex());
    }
    if (held) {
        u_logging_log(U_LOG_DEBUG, txn->logid, U_LOGID_TRAN, "Queuing as pending");
        // The change may now be alone but for the held ones.
        u_comm_signal_if_alone(u_txn_running_cnt());
    } else {
        u_logging_log(U_LOG_SM_RUNNER, txn->logid, U_LOGID_TRAN, "%s enque sm", "comm_read");
        u_txn_queue_sm_runner(txn);
    }
    M_thread_mutex_unlock(txn->lock);
    return true;
}

} // namespace

/* ---- registry --------------------------------------------------------------------- */

M_buf_t *comm_get_writebuf(M_io_t *io) { return io != nullptr ? entry_get(io)->writebuf : nullptr; }

void comm_write(M_io_t *io)
{
    if (io == nullptr)
        return;
    bounds b = current_bounds();
    M_thread_mutex_lock(u_comm_mutex());
    u_io_entry_t *e = entry_find(io);
    if (e != nullptr && !e->cut)
        settle(e, b);
    M_thread_mutex_unlock(u_comm_mutex());
}

void comm_write_io_net(u_comm_state_t *state, const M_hash_dict_t *dict, const char *csv)
{
    if (state == nullptr || state->io == nullptr || state->kind == U_COMM_FUNC)
        return;
    auto  *io = static_cast<M_io_t *>(state->io);
    bounds b  = current_bounds();
    M_thread_mutex_lock(u_comm_mutex());
    u_io_entry_t *e = entry_find(io);
    if (e == nullptr || e->cut) {
        M_thread_mutex_unlock(u_comm_mutex());
        return;
    }
    comm_answer_slot *slot = state->slot;
    if (slot != nullptr && slot->entry == e)
        uncharge(e, slot);
    if (is_http_kind(state->kind)) {
        // The caller's place in the queue, or (a refusal, or a caller that
        // answered before) a new one at its end.
        if (slot == nullptr || slot->entry != e) {
            slot = slot_append(e, true);
            if (state->slot == nullptr) {
                state->slot = slot;
                slot->refs++;
            }
        }
        size_t at = 0;
        if (first_ordered(e, &at) == slot && slot->answer == nullptr) {
            // Its turn: into the write buffer.
            writebuf_answer(e, state, dict, csv);
            slot->done = true;
        } else {
            if (slot->answer == nullptr)
                slot->answer = M_buf_create();
            size_t before = M_buf_len(slot->answer);
            comm_write_io_envelope(slot->answer, state, dict, csv);
            e->queued += M_buf_len(slot->answer) - before;
            slot->done = true;
        }
        flush_slots(e);
    } else {
        writebuf_answer(e, state, dict, csv);
    }
    settle(e, b);
    take_from_the_most(nullptr, b.total, CUT_TOTAL_ANSWERS, false);
    M_thread_mutex_unlock(u_comm_mutex());
}

void comm_state_release_slot(u_comm_state_t *state)
{
    if (state == nullptr || state->slot == nullptr)
        return;
    bounds b = current_bounds();
    M_thread_mutex_lock(u_comm_mutex());
    comm_answer_slot *slot = state->slot;
    state->slot            = nullptr;
    slot->done             = true;
    release_held(slot);
    u_io_entry_t *e        = slot->entry;
    if (e != nullptr) {
        uncharge(e, slot);
        if (!e->cut) {
            flush_slots(e);
            settle(e, b);
        }
    }
    slot_unref(slot);
    M_thread_mutex_unlock(u_comm_mutex());
}

void comm_write_io_errcode(u_comm_state_t *state, int result, const char *fmt, ...)
{
    M_hash_dict_t *d    = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    const char    *name = u_errcode_from_enum(result);
    M_hash_dict_insert(d, "u_errorcode", name != nullptr ? name : "FAILURE");
    M_hash_dict_insert(d, "code", "DENY");
    if (!M_str_isempty(fmt)) {
        char    text[512];
        va_list ap;
        va_start(ap, fmt);
        M_vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        if (text[0] != '\0')
            M_hash_dict_insert(d, "verbiage", text);
    }
    comm_write_io_net(state, d, nullptr);
    M_hash_dict_destroy(d);
}

bool comm_associate_io_tran(M_io_t *io, u_txn_st *txn)
{
    if (io == nullptr || txn == nullptr || txn->comm_state == nullptr)
        return false;
    M_thread_mutex_lock(u_comm_mutex());
    u_io_entry_t   *e     = entry_find(io);
    u_comm_state_t *state = txn->comm_state;
    if (e != nullptr) {
        state->io = io;
        M_list_insert(e->txns, txn);
        // The request is on its way on the connection from now on; an HTTP
        // one takes its place among the connection's answers, in the order
        // the requests came.
        if (state->slot == nullptr) {
            state->slot = slot_append(e, is_http_kind(state->kind));
            state->slot->refs++;
        }
    }
    M_thread_mutex_unlock(u_comm_mutex());
    if (e == nullptr)
        u_logging_log(U_LOG_ERROR, txn->logid, U_LOGID_TRAN, "Failed to associate with [CONNID 0x%llX]", conn_id(io));
    return e != nullptr;
}

void comm_disassociate_io_tran(u_txn_st *txn)
{
    if (txn == nullptr || txn->comm_state == nullptr || txn->comm_state->io == nullptr)
        return;
    M_thread_mutex_lock(u_comm_mutex());
    auto         *io = static_cast<M_io_t *>(txn->comm_state->io);
    u_io_entry_t *e  = entry_find(io);
    if (e != nullptr)
        M_list_remove_val(e->txns, txn, M_LIST_MATCH_PTR);
    txn->comm_state->io = nullptr;
    M_thread_mutex_unlock(u_comm_mutex());
}

bool comm_disconnected(M_io_t *io)
{
    if (io == nullptr)
        return true;
    M_thread_mutex_lock(u_comm_mutex());
    u_io_entry_t *e = entry_find(io);
    // Only the peer's stream ended, and the connection can still be written
    // to: what it sent before is answered first (the connection is closed
    // then, and comes back here).
    if (e != nullptr && !e->cut && !e->close_sent && M_io_get_state(io) == M_IO_STATE_CONNECTED) {
        e->peer_ended = true;
        if (e->backlog || M_list_len(e->slots) > 0 || M_buf_len(e->writebuf) > 0) {
            M_thread_mutex_unlock(u_comm_mutex());
            return false;
        }
    }
    if (e != nullptr) {
        M_hash_u64vp_remove(g_io_map, io_key(io), false);
        heap_drop(e);
        g_buffered -= e->counted;
        e->counted = 0;
        drop_slots(e);
        count_fell();
    }
    M_thread_mutex_unlock(u_comm_mutex());
    if (e == nullptr)
        return true;
    size_t n = M_list_len(e->txns);
    for (size_t i = 0; i < n; i++) {
        auto *txn = static_cast<u_txn_st *>(const_cast<void *>(M_list_at(e->txns, i)));
        M_thread_mutex_lock(txn->lock);
        if (txn->comm_state != nullptr)
            txn->comm_state->io = nullptr;
        if (txn->runner != sm_destroy_runner) {
            set_reversal_reason(txn, "DELIVERYFAILURE");
            u_txn_set_txn_canceled(txn, 1, true);
            M_thread_mutex_lock(u_comm_mutex());
            bool was_pending = g_pending != nullptr && M_list_remove_val(g_pending, txn, M_LIST_MATCH_PTR) > 0;
            M_thread_mutex_unlock(u_comm_mutex());
            if (was_pending)
                u_logging_log(U_LOG_DEBUG, txn->logid, U_LOGID_TRAN, "Removing from pending due to disconnect");
        }
        M_thread_mutex_unlock(txn->lock);
    }
    u_io_entry_destroy(e);
    return true;
}

void comm_io_registry_clear()
{
    M_thread_mutex_lock(u_comm_mutex());
    if (g_io_map != nullptr) {
        M_hash_u64vp_enum_t *en = nullptr;
        uint64_t             k  = 0;
        void                *v  = nullptr;
        M_hash_u64vp_enumerate(g_io_map, &en);
        while (M_hash_u64vp_enumerate_next(g_io_map, en, &k, &v))
            u_io_entry_destroy(static_cast<u_io_entry_t *>(v));
        M_hash_u64vp_enumerate_free(en);
        M_hash_u64vp_destroy(g_io_map, false);
        g_io_map = nullptr;
    }
    M_list_destroy(g_pending, false);
    g_pending  = nullptr;
    g_buffered = 0;
    g_txn_held = 0;
    g_high     = 0;
    M_free(g_heap);
    g_heap     = nullptr;
    g_heap_len = 0;
    g_heap_cap = 0;
    M_thread_mutex_unlock(u_comm_mutex());
}

size_t comm_io_entry_count()
{
    M_thread_mutex_lock(u_comm_mutex());
    size_t n = g_io_map != nullptr ? M_hash_u64vp_num_keys(g_io_map) : 0;
    M_thread_mutex_unlock(u_comm_mutex());
    return n;
}

size_t u_txn_pending_cnt()
{
    M_thread_mutex_lock(u_comm_mutex());
    size_t n = g_pending != nullptr ? M_list_len(g_pending) : 0;
    M_thread_mutex_unlock(u_comm_mutex());
    return n;
}

/* ---- reader ----------------------------------------------------------------------- */

uint64_t comm_read_bytes_examined() { return g_examined.load(); }

size_t comm_read_bytes_buffered()
{
    M_thread_mutex_lock(u_comm_mutex());
    size_t n = g_buffered;
    M_thread_mutex_unlock(u_comm_mutex());
    return n;
}

namespace {

// Under comm_mutex, by the owner: a parser block much larger than what it
// still holds goes back (the bytes it holds move to a block of their size).
void shrink_parser(u_io_entry_t *e)
{
    M_parser_t *p   = e->parser;
    size_t      len = M_parser_len(p);
    size_t      cap = M_parser_capacity(p);
    if (len == 0) {
        if (cap > k_first_piece) {
            M_parser_destroy(p);
            e->parser = M_parser_create(0);
        }
        return;
    }
    if (cap <= k_keep || len > cap / 4)
        return;
    M_parser_t *n = M_parser_create(0);
    M_parser_append(n, M_parser_peek(p), len);
    M_parser_destroy(p);
    e->parser = n;
}

} // namespace

namespace {

// Under comm_mutex (released meanwhile): the requests the connection's
// buffer holds are taken and started, as far as its answers let it. The
// parser and the scan belong to this connection's loop thread while busy:
// the entry is only removed by comm_disconnected on the same thread, and a
// cut by another thread leaves them to it.
void take_requests(M_io_t *io, u_io_entry_t *e, const bounds &b)
{
    e->busy = true;
    M_thread_mutex_unlock(u_comm_mutex());
    while (read_one(io, e, b)) {
    }
    M_thread_mutex_lock(u_comm_mutex());
    e->busy = false;
    if (e->cut)
        drop_incoming(e);
    else if (M_parser_len(e->parser) == 0 && M_parser_capacity(e->parser) > k_first_piece) {
        // The requests it held were taken (copied out or given their block):
        // an emptied block goes at once, not at the end of the read turn.
        shrink_parser(e);
        account_in(e);
    }
}

} // namespace

void comm_read(M_io_t *io)
{
    if (io == nullptr)
        return;
    bounds b    = current_bounds();
    bool   over = false;
    bool   more = false; // the turn ended with bytes still waiting
    M_thread_mutex_lock(u_comm_mutex());
    u_io_entry_t *e = entry_get(io);
    if (e->closing) {
        M_thread_mutex_unlock(u_comm_mutex());
        return;
    }
    // A peer may end its stream right after its requests (as a shell's
    // pipe into a TCP client does): the connection stays open to answer them.
    if (!e->keeps_open) {
        e->keeps_open = true;
        quarnix::io::net::keep_open_after_peer_end(io);
    }
    // Requests left buffered while the answers were past their bound go
    // first: what is read next is added to one request at most.
    if (!e->cut && e->backlog) {
        e->backlog = false;
        take_requests(io, e, b);
    }
    // Read in pieces, each counted at once: a connection past its bound
    // stops reading there. A peer that sends as fast as it is read would
    // keep the loop here until it stopped: after a turn's worth of bytes the
    // rest waits for a READ event of its own, behind the other connections'.
    size_t turn = 0;
    while (!e->cut && !e->closing && !e->peer_ended && may_read(e, b.unwritten)) {
        // Never more than one byte past either bound (but for a first
        // piece): the read that crosses one is the last (or takes the bytes
        // past the total from another connection).
        uint64_t left = b.total > g_buffered ? b.total - g_buffered : 0;
        // A connection that holds nothing yet looks at a first piece even
        // past a full total: a small request that comes whole in it is
        // served (its transaction then counts), a larger one is refused.
        if (e->in_bytes == 0)
            left = std::max<uint64_t>(left, k_first_piece - 1);
        if (b.request != 0)
            left = std::min<uint64_t>(left, b.request > e->in_bytes ? b.request - e->in_bytes : 0);
        size_t       bound = static_cast<size_t>(std::min<uint64_t>(k_read_piece, left + 1));
        M_parser_t  *p     = e->parser;
        size_t       have  = M_parser_len(p);
        size_t       spare = M_parser_capacity(p) - std::min(have, M_parser_capacity(p));
        size_t       got   = 0;
        M_io_error_t err;
        // The block grows by a quarter of what it holds (at least a read's
        // worth, to no more than the request's bound lets in), not by
        // doubling: what it takes stays near what came, and a large request
        // is moved a few times only. Growth that takes the total past its
        // bound is taken from the connection that holds the most, as bytes
        // are.
        if (spare < k_first_piece && have >= k_first_piece) {
            uint64_t step = std::max(have / 4, k_read_piece);
            if (b.request != 0)
                step = std::min<uint64_t>(step, (b.request > e->in_bytes ? b.request - e->in_bytes : 0) + 1);
            M_parser_reserve(p, static_cast<size_t>(step));
            spare = M_parser_capacity(p) - have;
        }
        size_t room = std::min(k_read_piece, spare);
        if (room < k_first_piece) {
            unsigned char first[k_first_piece];
            err = M_io_read(io, first, std::min(k_first_piece, bound), &got);
            if (err == M_IO_ERROR_SUCCESS && got > 0) {
                M_parser_reserve(p, got);
                M_parser_append(p, first, got);
            }
            zorvane::misc::wipe(first, got);
        } else {
            room             = std::min(room, bound);
            size_t         n = room;
            unsigned char *w = M_parser_direct_write_start(p, &n);
            if (w == nullptr || n == 0)
                break;
            room = std::min(room, n);
            err = M_io_read(io, w, room, &got);
            M_parser_direct_write_end(p, err == M_IO_ERROR_SUCCESS ? got : 0);
        }
        account_in(e);
        // The requests a piece completes are taken at once, so that what
        // stays in the buffer is the request being read (and, while the
        // connection may take no more, the requests already sent that wait
        // for that): the bound of one request is held against the request
        // being read, not against the many small ones a peer sends at once.
        bool taken = false;
        if (b.request != 0 && e->in_bytes > b.request) {
            take_requests(io, e, b);
            taken = true;
            if (!e->cut && !e->backlog && !e->closing && e->in_bytes > b.request) {
                cut(e);
                e->cut_why = CUT_OVER_SIZE;
                over = true;
                break;
            }
        }
        if (e->cut)
            break;
        if (!taken && got > 0)
            take_requests(io, e, b);
        if (e->cut)
            break;
        // Bytes past the total: a request still arriving is refused (the
        // requests before it keep their room, and a peer that sends large
        // requests again and again closes nobody's but its own); bytes of
        // requests that came whole take room from the connection whose
        // close gives the most back.
        if (take_from_the_most(e, b.total, CUT_TOTAL_REQUESTS, e->in_bytes > 0 && !e->backlog)) {
            over = true;
            break;
        }
        if (err == M_IO_ERROR_DISCONNECT)
            e->peer_ended = true;
        if (err != M_IO_ERROR_SUCCESS || got == 0)
            break;
        turn += got;
        if (turn >= k_read_turn) {
            M_io_user_softevent_add(io, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            more = true;
            break;
        }
    }
    if (!over) {
        if (!e->cut)
            take_requests(io, e, b);
        if (!e->cut) {
            if (!more)
                shrink_parser(e);
            account_in(e);
        }
    }
    // Cut here, or by another connection's bytes meanwhile: reported once,
    // on this thread.
    bool owed   = over || e->cut_owed;
    int  why    = e->cut_why;
    e->cut_owed = false;
    M_thread_mutex_unlock(u_comm_mutex());
    if (owed)
        report_cut(io, why);
}

/* ---- configuration change ---------------------------------------------------------- */

void sm_resume_runner(M_event_t *, M_event_type_t type, M_io_t *, void *)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    // The list is taken under comm_mutex; each transaction is then queued
    // under its own lock, never under comm_mutex.
    M_thread_mutex_lock(u_comm_mutex());
    M_list_t *held = g_pending;
    g_pending      = nullptr;
    M_thread_mutex_unlock(u_comm_mutex());
    if (held == nullptr)
        return;
    while (M_list_len(held) > 0) {
        auto *txn = static_cast<u_txn_st *>(M_list_take_last(held));
        M_thread_mutex_lock(txn->lock);
        u_logging_log(U_LOG_DEBUG, txn->logid, U_LOGID_TRAN, "Removing from pending and starting");
        u_txn_queue_sm_runner(txn);
        M_thread_mutex_unlock(txn->lock);
    }
    M_list_destroy(held, false);
}
