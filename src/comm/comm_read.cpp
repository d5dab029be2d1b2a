// Connection registry and network request reader. Each request connection
// has an entry (its read parser, its write buffer and the transactions it
// started) in a map kept under comm_mutex. The reader takes requests from
// the parser in any of the four envelopes, makes their transactions and
// queues them on the loop; their answers come back through the entry's
// write buffer. A connection that goes away cancels what it started.
//
// Lock order: a transaction's lock, then comm_mutex. Nothing here takes a
// transaction's lock while holding comm_mutex.
#include "src/comm/comm_net_int.hpp"
#include "src/u_bl_int.hpp"
#include "src/u_flows.hpp"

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
constexpr size_t k_min_request = COMM_MIN_REQUEST;
// A parser that held more than this is replaced once it is empty again, so
// that a large request does not keep its memory with the connection.
constexpr size_t k_parser_keep = 65536;
// Bytes one connection reads before the loop serves the others.
constexpr size_t k_read_turn = 1048576;
// Most bytes one read takes.
constexpr size_t k_read_piece = 65536;

struct u_io_entry_t {
    M_parser_t  *parser;
    M_buf_t     *writebuf;
    M_list_t    *txns; // not owning
    comm_scan_t *scan;
    size_t       counted; // of the parser's bytes, in g_buffered
    size_t       peak;    // most bytes the parser held since it was made
};

M_hash_u64vp_t *g_io_map  = nullptr; // io -> entry
M_list_t       *g_pending = nullptr; // held transactions (not owning)
size_t          g_buffered = 0;      // bytes all parsers hold (under comm_mutex)
std::atomic<uint64_t> g_examined{0};

uint64_t io_key(M_io_t *io) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(io)); }
unsigned long long conn_id(M_io_t *io) { return static_cast<unsigned long long>(io_key(io)); }

u_io_entry_t *u_io_entry_create()
{
    auto *e     = static_cast<u_io_entry_t *>(M_malloc_zero(sizeof(u_io_entry_t)));
    e->parser   = M_parser_create(0);
    e->writebuf = M_buf_create();
    e->txns     = M_list_create(nullptr, M_LIST_NONE);
    e->scan     = comm_scan_create();
    return e;
}

void u_io_entry_destroy(u_io_entry_t *e)
{
    if (e == nullptr)
        return;
    M_parser_destroy(e->parser);
    comm_scan_destroy(e->scan);
    M_buf_cancel(e->writebuf);
    M_list_destroy(e->txns, false);
    M_free(e);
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
        e = u_io_entry_create();
        M_hash_u64vp_insert(g_io_map, io_key(io), e);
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

// Takes one request from the connection's parser and starts it. False when
// reading stops (nothing complete, a refusal, a ban, a closed connection).
bool read_one(M_io_t *io, M_parser_t *parser, comm_scan_t *scan)
{
    if (M_parser_len(parser) < k_min_request)
        return false;
    uint64_t examined = 0;
    bool     ready    = comm_request_ready(parser, scan, &examined);
    if (ready)
        examined += M_parser_len(parser);
    g_examined += examined;
    if (!ready)
        return false;

    u_comm_state_t *state    = comm_state_create();
    // Made as the transaction keeps it, which then takes it as it is: the
    // values of a large request are not copied a second time.
    M_hash_dict_t  *request  = u_txn_request_dict_create();
    char            err[256] = "";
    int             r        = comm_parse_request(parser, request, state, err, sizeof(err));
    // Taken, refused or (never expected once ready) still incomplete: the
    // next search starts at what the buffer now begins with.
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
        return false;
    }
    if (!comm_associate_io_tran(io, txn)) {
        u_txn_destroy(txn);
        M_io_disconnect(io);
        return false;
    }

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
    M_thread_mutex_lock(u_comm_mutex());
    u_io_entry_t *e = entry_find(io);
    if (e != nullptr && M_buf_len(e->writebuf) > 0)
        M_io_write_from_buf(io, e->writebuf);
    M_thread_mutex_unlock(u_comm_mutex());
}

void comm_write_io_net(u_comm_state_t *state, const M_hash_dict_t *dict, const char *csv)
{
    if (state == nullptr || state->io == nullptr || state->kind == U_COMM_FUNC)
        return;
    auto *io = static_cast<M_io_t *>(state->io);
    M_thread_mutex_lock(u_comm_mutex());
    M_buf_t *out = comm_get_writebuf(io);
    comm_write_io_envelope(out, state, dict, csv);
    if (M_buf_len(out) > 0)
        M_io_write_from_buf(io, out);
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
    u_io_entry_t *e = entry_find(io);
    if (e != nullptr) {
        txn->comm_state->io = io;
        M_list_insert(e->txns, txn);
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

void comm_disconnected(M_io_t *io)
{
    if (io == nullptr)
        return;
    M_thread_mutex_lock(u_comm_mutex());
    u_io_entry_t *e = entry_find(io);
    if (e != nullptr) {
        M_hash_u64vp_remove(g_io_map, io_key(io), false);
        g_buffered -= e->counted;
        e->counted = 0;
    }
    M_thread_mutex_unlock(u_comm_mutex());
    if (e == nullptr)
        return;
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

// Under comm_mutex: the entry's share of g_buffered follows its parser.
void account(u_io_entry_t *e)
{
    size_t now = M_parser_len(e->parser);
    g_buffered = g_buffered - e->counted + now;
    e->counted = now;
    if (now > e->peak)
        e->peak = now;
}

// Under comm_mutex. A request whose headers gave its length gets room for
// all of it once it holds a third: the parser grows to its end exactly,
// rather than doubling past it with a copy of all it holds at that step
// (and room past its end that is only ever touched to be wiped). Never
// more than twice what the peer has sent, nor past the request bound.
// Gives the request's length, or 0 when not known.
uint64_t reserve(u_io_entry_t *e, uint64_t max)
{
    uint64_t want = comm_scan_expected(e->scan);
    size_t   have = M_parser_len(e->parser);
    if (want <= have || (max != 0 && want > max) || want - have > 2 * static_cast<uint64_t>(have))
        return want;
    M_parser_reserve(e->parser, static_cast<size_t>(want - have));
    return want;
}

} // namespace

void comm_read(M_io_t *io)
{
    if (io == nullptr)
        return;
    // One request may hold up to req_max_size; all connections together
    // twice that (the default when it is 0): one request of the largest size
    // can always be read beside others on their way, and memory is bounded
    // however many connections send at once.
    uint64_t max       = max_request_size();
    uint64_t total_max = 2 * (max != 0 ? max : k_default_max_size);
    bool     over      = false;
    M_thread_mutex_lock(u_comm_mutex());
    u_io_entry_t *e = entry_get(io);
    // Read in pieces, each counted at once: a connection past its bound
    // stops reading there. A peer that sends as fast as it is read would
    // keep the loop here until it stopped: after a turn's worth of bytes the
    // rest waits for a READ event of its own, behind the other connections'.
    uint64_t want = reserve(e, max);
    size_t   turn = 0;
    for (;;) {
        // Never more than one byte past either bound: the read that crosses
        // one is the last.
        uint64_t left = total_max > g_buffered ? total_max - g_buffered : 0;
        if (max != 0)
            left = std::min<uint64_t>(left, max > e->counted ? max - e->counted : 0);
        size_t room = static_cast<size_t>(std::min<uint64_t>(k_read_piece, left + 1));
        size_t have = M_parser_len(e->parser);
        if (want > have && want - have < room)
            room = static_cast<size_t>(want - have);
        unsigned char *p = M_parser_direct_write_start(e->parser, &room);
        if (p == nullptr || room == 0)
            break;
        size_t       got = 0;
        M_io_error_t err = M_io_read(io, p, room, &got);
        M_parser_direct_write_end(e->parser, err == M_IO_ERROR_SUCCESS ? got : 0);
        account(e);
        if ((max != 0 && e->counted > max) || g_buffered > total_max) {
            over = true;
            break;
        }
        if (err != M_IO_ERROR_SUCCESS || got == 0)
            break;
        turn += got;
        // The request is all here: it is taken before more is read (which
        // would grow the parser past it); the rest on a READ event.
        if (turn >= k_read_turn || (want != 0 && M_parser_len(e->parser) >= want)) {
            M_io_user_softevent_add(io, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            break;
        }
    }
    M_parser_t  *parser = e->parser;
    comm_scan_t *scan   = e->scan;
    M_thread_mutex_unlock(u_comm_mutex());

    if (over) {
        u_logging_log(U_LOG_WARN, io_key(io), U_LOGID_CONN, "Request data exceeds allowed size");
        u_bl_record_event(io, U_LOGID_CONN, BL_FAILURE, 0, true);
        M_io_disconnect(io);
        return;
    }
    // The parser belongs to this connection's loop thread: the entry is only
    // removed by comm_disconnected on the same thread.
    while (read_one(io, parser, scan)) {
    }

    M_thread_mutex_lock(u_comm_mutex());
    e = entry_find(io);
    if (e != nullptr) {
        if (M_parser_len(e->parser) == 0 && e->peak > k_parser_keep) {
            M_parser_destroy(e->parser);
            e->parser = M_parser_create(0);
            e->peak   = 0;
        }
        account(e);
    }
    M_thread_mutex_unlock(u_comm_mutex());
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
