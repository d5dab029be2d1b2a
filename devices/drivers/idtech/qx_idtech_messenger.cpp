// The request messenger: keeps the last framed request, writes it, resends
// it on a timer of the framework loop until an answer is handled. Unread
// input is dropped before every send and resend, and answers that cannot be
// the one awaited (late answers to earlier requests) are passed over where
// they are read: an old answer is never taken for the new request.
#include "devices/drivers/idtech/qx_idtech.h"

#include <quarnix/base.h>

namespace {

using request_t = QX_nga_request_t;

bool owed(const request_t &r) { return r.answers < r.copies; }

request_t *current(QX_messaging_idtech_t *m)
{
    return m->has_current && m->num_requests > 0 ? &m->requests[m->num_requests - 1] : nullptr;
}

// The request last sent, while its answer is awaited.
request_t *awaiting(QX_messaging_idtech_t *m)
{
    request_t *cur = current(m);
    return cur != nullptr && !cur->taken ? cur : nullptr;
}

bool has_prefix(const request_t &r, const unsigned char *p, size_t n)
{
    return r.prefix_len != 0 && n >= r.prefix_len && M_mem_eq(p, r.prefix, r.prefix_len);
}

bool bare_ack(const unsigned char *p, size_t n) { return n == 1 && p[0] == QX_NGA_ACK; }

// An ACK that carries less than a transaction result's two-byte code.
bool ack_without_code(const unsigned char *p, size_t n) { return n != 0 && n < 3 && p[0] == QX_NGA_ACK; }

bool same_command(const request_t &a, const request_t &b)
{
    return a.command_len == b.command_len && a.command_crc == b.command_crc;
}

bool same_kind(const unsigned char *a, size_t na, const unsigned char *b, size_t nb)
{
    return na == nb && M_mem_eq(a, b, na);
}

// A message as it came: its length and, once asked for, its CRC-32.
struct message {
    const unsigned char *p;
    size_t               n;
    bool                 have_crc = false;
    uint32_t             crc_     = 0;
    message(const unsigned char *bytes, size_t len) : p(bytes), n(len) {}
    uint32_t crc()
    {
        if (!have_crc) {
            crc_     = M_mem_calc_crc32(p, n);
            have_crc = true;
        }
        return crc_;
    }
    // The very answer r took.
    bool taken_by(const request_t &r) { return r.taken && r.answer_len == n && r.answer_crc == crc(); }
    // An ACK with data, the very one a request of another kind than cur
    // (none: of any kind) took.
    bool copy_taken(const QX_messaging_idtech_t *m, const request_t *cur)
    {
        if (n < 3 || p[0] != QX_NGA_ACK)
            return false;
        for (size_t i = 0; i < m->num_taken; i++) {
            const QX_nga_taken_t &t = m->taken[i];
            if (t.answer_len != n || t.answer_crc != crc())
                continue;
            if (cur == nullptr || !same_kind(t.kind, t.kind_len, cur->kind, cur->kind_len))
                return true;
        }
        return false;
    }
};

// What to do with a message: take it as the answer awaited (or as a further
// message of the request last sent), or pass it over, counted for the
// request it answers late (none: a stray answer).
struct verdict {
    bool       pass;
    request_t *late;
    bool       by_shape;   // passed over for its shape alone
    bool       copy = false; // a copy of an answer with data already taken
    bool       hold = false; // its exchange's result where its ACK is awaited: taken and kept
};

verdict judge(QX_messaging_idtech_t *m, message &msg, QX_nga_await_t awaited)
{
    request_t *cur  = current(m);
    request_t *wait = awaiting(m);
    // The mark of the request awaited: its answer.
    if (wait != nullptr && has_prefix(*wait, msg.p, msg.n))
        return {false, nullptr, false};
    // The mark of an earlier request: a late answer to it, while it owes
    // one, or while the request awaited has a mark of its own (a reader
    // command's reply names its command: it is no other command's).
    bool cur_marked = cur != nullptr && cur->prefix_len != 0 && !has_prefix(*cur, msg.p, msg.n);
    for (size_t i = m->num_requests; i-- > 0;) {
        request_t &r = m->requests[i];
        if (&r == wait || !has_prefix(r, msg.p, msg.n))
            continue;
        if (owed(r))
            return {true, &r, false};
        if (cur_marked && &r != cur)
            return {true, nullptr, false};
    }
    // An ACK without a result code where a transaction result is awaited:
    // a late answer of an earlier request (an ACK, a card status) or of
    // this one, counted for one that took the same and owes another.
    bool bare = bare_ack(msg.p, msg.n);
    if (awaited == QX_NGA_AWAIT_RESULT && ack_without_code(msg.p, msg.n)) {
        for (size_t i = 0; i < m->num_requests; i++) {
            request_t &r = m->requests[i];
            if (&r != wait && owed(r) && msg.taken_by(r))
                return {true, &r, true};
        }
        return {true, nullptr, true};
    }
    // The very answer an earlier request took, while it owes one: its late
    // answer, unless it can be this request's own as well (the same command,
    // or a bare ACK where one may be the answer).
    for (size_t i = 0; i < m->num_requests; i++) {
        request_t &r = m->requests[i];
        if (&r == wait || !owed(r) || !msg.taken_by(r))
            continue;
        if (wait != nullptr && (same_command(*wait, r) || (bare && awaited == QX_NGA_AWAIT_EMPTY)))
            return {false, nullptr, false};
        return {true, &r, false};
    }
    // An answer with data already taken by a request of another kind, come
    // again (owed by none): a copy, no answer of this one.
    if (msg.copy_taken(m, cur))
        return {true, nullptr, false, true};
    // A transaction result where a bare ACK answers, while one may still
    // come: the result met on the way (the reader's ACK of this request
    // follows it), never this request's answer.
    if (awaited == QX_NGA_AWAIT_EMPTY && !bare && QX_idtech_owed_result_shape(m, msg.p, msg.n)) {
        // Unless it is the result of the exchange whose request is
        // awaited: the reader took the request, and its ACK was lost.
        if (wait != nullptr && QX_idtech_owed_own_result(m, wait->exch, msg.p, msg.n))
            return {false, nullptr, false, false, true};
        return {true, nullptr, true};
    }
    return {false, nullptr, false};
}

void log_passed(QX_messaging_idtech_t *m, const verdict &v, message &msg)
{
    // The mark of a reader command's reply (ACK and header) is shown; of
    // other answers only the length: they may carry card data.
    char              what[64];
    const request_t  *marked = nullptr;
    for (size_t i = 0; i < m->num_requests && marked == nullptr; i++)
        if (has_prefix(m->requests[i], msg.p, msg.n))
            marked = &m->requests[i];
    if (marked != nullptr) {
        M_buf_t *b = M_buf_create();
        for (size_t i = 0; i < marked->prefix_len; i++) {
            if (i != 0)
                M_buf_add_byte(b, ' ');
            M_buf_add_bytehex(b, marked->prefix[i], true);
        }
        char *hex = M_buf_finish_str(b, nullptr);
        M_snprintf(what, sizeof(what), "%s", hex);
        M_free(hex);
    } else {
        M_snprintf(what, sizeof(what), "%zu bytes", msg.n);
    }
    if (v.copy)
        QX_dev_log(m->dev, QX_LOG_WARN, "IDTECH messenger - copy of an answer already taken, passed over (%s)", what);
    else if (v.by_shape && v.late == nullptr)
        QX_dev_log(m->dev, QX_LOG_WARN,
                   "IDTECH messenger - ACK without a result code where a transaction result is awaited, passed over "
                   "(%s)",
                   what);
    else
        QX_dev_log(m->dev, QX_LOG_WARN, "IDTECH messenger - answer to an earlier request came late, passed over (%s)",
                   what);
}

// Requests worth keeping: those still owed answers that can be told apart,
// and those with a mark (a late reply names them whether owed or not).
// Room for the next one is made by dropping the oldest request owed
// nothing, or else the oldest one.
void prune(QX_messaging_idtech_t *m)
{
    size_t kept = 0;
    for (size_t i = 0; i < m->num_requests; i++) {
        const request_t &r = m->requests[i];
        if (r.prefix_len == 0 && !(owed(r) && r.taken))
            continue;
        m->requests[kept++] = r;
    }
    m->num_requests = kept;
    if (m->num_requests < QX_NGA_REQUESTS)
        return;
    size_t drop = 0;
    for (size_t i = 0; i < m->num_requests; i++) {
        if (!owed(m->requests[i])) {
            drop = i;
            break;
        }
    }
    M_mem_move(&m->requests[drop], &m->requests[drop + 1], sizeof(request_t) * (m->num_requests - drop - 1));
    m->num_requests--;
}

// A new request was written: the one before is earlier from now on.
void begin_request(QX_messaging_idtech_t *m, const unsigned char *payload, size_t len)
{
    m->has_current = 0;
    prune(m);
    request_t &r = m->requests[m->num_requests++];
    M_mem_set(&r, 0, sizeof(r));
    r.copies       = 1;
    if (m->held != nullptr)
        M_buf_truncate(m->held, 0);
    r.command_len  = static_cast<uint32_t>(len);
    r.command_crc  = M_mem_calc_crc32(payload, len);
    r.kind_len     = static_cast<uint8_t>(M_MIN(len, M_MIN(m->kind_len, sizeof(r.kind))));
    M_mem_copy(r.kind, payload, r.kind_len);
    m->has_current = 1;
}

// Unread input goes before a send or resend. The answers among it still
// count: late ones for the request they answer, others (ACK or NAK) for the
// request last sent while its answer is awaited.
void drop_unread(QX_messaging_idtech_t *m, const char *line)
{
    QX_dev_t *dev = m->dev;
    if (dev->read_parser == nullptr || M_parser_len(dev->read_parser) == 0)
        return;
    QX_dev_log(dev, QX_LOG_WARN, "%s", line);
    // Read off message by message: a bad frame ends it, dropping the rest.
    M_parser_t *one = M_parser_create(0);
    while (QX_nga_parser_read_message(dev->read_parser, one) == 0) {
        message    msg(M_parser_peek(one), M_parser_len(one));
        verdict    v    = judge(m, msg, QX_NGA_AWAIT_ANY);
        request_t *wait = awaiting(m);
        if (v.late != nullptr)
            v.late->answers++;
        else if (!v.pass && wait != nullptr && msg.n != 0 && (msg.p[0] == QX_NGA_ACK || msg.p[0] == QX_NGA_NAK))
            wait->answers++;
        QX_idtech_owed_passed(m, msg.p, msg.n, "IDTECH messenger - discarded");
        M_parser_consume(one, msg.n);
    }
    M_parser_destroy(one);
    M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
}

// The next frame in the input is whole (its length is in) and could be the
// answer awaited (read from its length field; the check bytes are not
// looked at): it bears the mark of the request awaited, or, where a
// transaction result is awaited from a request without a mark, it is an ACK
// with a result code and not the very answer an earlier request still
// owing one took.
bool own_frame_next(QX_messaging_idtech_t *m, QX_nga_await_t awaited)
{
    request_t  *cur = current(m);
    M_parser_t *in  = m->dev->read_parser;
    if (cur == nullptr || in == nullptr || M_parser_len(in) < 6)
        return false;
    const unsigned char *p = M_parser_peek(in);
    size_t               l = static_cast<size_t>(p[1]) | (static_cast<size_t>(p[2]) << 8);
    if (p[0] != QX_NGA_STX || M_parser_len(in) < l + 6)
        return false;
    if (cur->prefix_len != 0)
        return !cur->taken && has_prefix(*cur, p + 3, l);
    if (awaited != QX_NGA_AWAIT_RESULT || l < 3 || p[3] != QX_NGA_ACK)
        return false;
    message msg(p + 3, l);
    for (size_t i = 0; i < m->num_requests; i++) {
        const request_t &r = m->requests[i];
        if (owed(r) && msg.taken_by(r))
            return false;
    }
    return true;
}

// A whole frame (length and ETX right) whose check bytes are wrong is
// dropped by itself: the frames behind it are whole as well and are read.
bool drop_bad_frame(QX_messaging_idtech_t *m)
{
    M_parser_t *in = m->dev->read_parser;
    if (in == nullptr || M_parser_len(in) < 6)
        return false;
    const unsigned char *p = M_parser_peek(in);
    size_t               l = static_cast<size_t>(p[1]) | (static_cast<size_t>(p[2]) << 8);
    if (p[0] != QX_NGA_STX || M_parser_len(in) < l + 6 || p[l + 5] != QX_NGA_ETX)
        return false;
    unsigned char lrc = 0;
    unsigned char sum = 0;
    for (size_t i = 0; i < l; i++) {
        lrc = static_cast<unsigned char>(lrc ^ p[3 + i]);
        sum = static_cast<unsigned char>(sum + p[3 + i]);
    }
    if (lrc == p[3 + l] && sum == p[4 + l])
        return false;
    QX_dev_log(m->dev, QX_LOG_WARN, "Message dropped, LRC/CKSUM verification failed.");
    M_parser_consume(in, l + 6);
    return true;
}

void resend(QX_messaging_idtech_t *m)
{
    M_event_timer_stop(m->timer);
    if (m->resends >= m->max_resends)
        return;
    QX_dev_t *dev = m->dev;
    QX_dev_log(dev, QX_LOG_INFO, "IDTECH messenger - RESEND!");
    if (M_buf_len(m->last_frame) == 0)
        return;
    drop_unread(m, "IDTECH message resend - unexpected messages received, discarding before next resend");
    QX_idtech_reset_layers(dev);
    QX_dev_clear_write_data(dev);
    m->resends++;
    if (request_t *cur = current(m))
        cur->copies++;
    QX_dev_add_write(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(m->last_frame)), M_buf_len(m->last_frame),
                     nullptr);
    if (m->resends < m->max_resends)
        M_event_timer_start(m->timer, m->resend_interval_ms);
}

void timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *m = static_cast<QX_messaging_idtech_t *>(arg);
    if (m != nullptr && m->dev != nullptr)
        resend(m);
}

} // namespace

extern "C" {

QX_messaging_idtech_t *QX_messaging_idtech_create(QX_dev_t *dev)
{
    auto *m               = static_cast<QX_messaging_idtech_t *>(M_malloc_zero(sizeof(QX_messaging_idtech_t)));
    m->last_frame         = M_buf_create();
    m->dev                = dev;
    m->max_resends        = 3;
    m->resend_interval_ms = 1000;
    m->kind_len           = QX_NGA_KIND_MAX;
    QX_idtech_owed_init(m);
    M_event_t *loop       = QX_get_event();
    if (loop != nullptr) {
        m->timer = M_event_timer_add(loop, timer_cb, m);
        M_event_timer_set_firecount(m->timer, 1);
    }
    return m;
}

void QX_messaging_idtech_destroy(QX_messaging_idtech_t *m)
{
    if (m == nullptr)
        return;
    if (m->timer != nullptr)
        M_event_timer_remove(m->timer);
    M_buf_cancel(m->last_frame);
    M_buf_cancel(m->held);
    M_free(m);
}

void QX_messaging_idtech_send_message(QX_messaging_idtech_t *m, const unsigned char *payload, size_t len)
{
    if (m == nullptr || m->dev == nullptr)
        return;
    M_event_timer_stop(m->timer);
    if (payload == nullptr || len == 0)
        return;
    QX_dev_t *dev = m->dev;
    M_buf_t  *frame = M_buf_create();
    if (!QX_nga_parser_wrap_message(dev, frame, payload, len)) {
        QX_dev_log(dev, QX_LOG_WARN, "IDTECH message send - payload of %zu bytes cannot be framed", len);
        M_buf_cancel(frame);
        return;
    }
    drop_unread(m, "IDTECH message send - unexpected messages received, discarding before next send");
    QX_idtech_reset_layers(dev);
    m->resends = 0;
    M_buf_truncate(m->last_frame, 0);
    M_buf_add_bytes(m->last_frame, M_buf_peek(frame), M_buf_len(frame));
    M_buf_cancel(frame);
    begin_request(m, payload, len);
    QX_dev_add_write(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(m->last_frame)), M_buf_len(m->last_frame),
                     nullptr);
    if (m->max_resends != 0)
        M_event_timer_start(m->timer, m->resend_interval_ms);
}

bool QX_messaging_idtech_send_message_hex(QX_messaging_idtech_t *m, const char *hex)
{
    if (m == nullptr || m->dev == nullptr)
        return false;
    size_t   len   = 0;
    uint8_t *bytes = nullptr;
    if (!M_str_isempty(hex) && M_str_len(hex) % 2 == 0 && M_str_ishex(hex))
        bytes = M_bincodec_decode_alloc(hex, M_str_len(hex), &len, M_BINCODEC_HEX);
    if (bytes == nullptr) {
        QX_dev_log(m->dev, QX_LOG_WARN, "IDTECH message send - programmer error, badly-encoded HEX input!");
        return false;
    }
    QX_messaging_idtech_send_message(m, bytes, len);
    M_free(bytes);
    return true;
}

void QX_messaging_idtech_stop_resending(QX_messaging_idtech_t *m)
{
    if (m != nullptr)
        M_event_timer_stop(m->timer);
}

bool QX_messaging_idtech_trigger_resend(QX_messaging_idtech_t *m)
{
    if (m == nullptr || m->dev == nullptr || m->resends >= m->max_resends)
        return false;
    resend(m);
    return true;
}

bool QX_messaging_idtech_has_more_resends(const QX_messaging_idtech_t *m)
{
    return m != nullptr && m->resends < m->max_resends;
}

uint64_t QX_messaging_idtech_get_max_resends(const QX_messaging_idtech_t *m)
{
    return m != nullptr ? m->max_resends : 0;
}

void QX_messaging_idtech_set_max_resends(QX_messaging_idtech_t *m, uint64_t count)
{
    if (m != nullptr)
        m->max_resends = count;
}

uint64_t QX_messaging_idtech_get_resend_interval_ms(const QX_messaging_idtech_t *m)
{
    return m != nullptr ? m->resend_interval_ms : 0;
}

void QX_messaging_idtech_set_resend_interval_ms(QX_messaging_idtech_t *m, uint64_t ms)
{
    if (m != nullptr)
        m->resend_interval_ms = ms;
}

void QX_messaging_idtech_set_answer_mark(QX_messaging_idtech_t *m, const unsigned char *mark, size_t len)
{
    request_t *cur = m != nullptr ? current(m) : nullptr;
    if (cur == nullptr || mark == nullptr || len > QX_NGA_MARK_MAX)
        return;
    M_mem_copy(cur->prefix, mark, len);
    cur->prefix_len = static_cast<uint8_t>(len);
}

void QX_messaging_idtech_set_kind_len(QX_messaging_idtech_t *m, size_t len)
{
    if (m != nullptr && len != 0)
        m->kind_len = M_MIN(len, static_cast<size_t>(QX_NGA_KIND_MAX));
}

void QX_messaging_idtech_note_taken_data(QX_messaging_idtech_t *m, size_t len, uint32_t crc)
{
    const request_t *cur = m != nullptr ? current(m) : nullptr;
    if (cur == nullptr)
        return;
    for (size_t i = 0; i < m->num_taken; i++) {
        const QX_nga_taken_t &t = m->taken[i];
        if (t.answer_len == len && t.answer_crc == crc && same_kind(t.kind, t.kind_len, cur->kind, cur->kind_len))
            return;
    }
    if (m->num_taken == QX_NGA_TAKEN) {
        M_mem_move(&m->taken[0], &m->taken[1], sizeof(m->taken[0]) * (QX_NGA_TAKEN - 1));
        m->num_taken--;
    }
    QX_nga_taken_t &t = m->taken[m->num_taken++];
    M_mem_set(&t, 0, sizeof(t));
    M_mem_copy(t.kind, cur->kind, cur->kind_len);
    t.kind_len   = cur->kind_len;
    t.answer_len = static_cast<uint32_t>(len);
    t.answer_crc = crc;
}

M_parser_t *QX_messaging_idtech_read_message(QX_messaging_idtech_t *m, bool *unreadable)
{
    return QX_messaging_idtech_read_answer(m, QX_NGA_AWAIT_ANY, unreadable);
}

M_parser_t *QX_messaging_idtech_read_answer(QX_messaging_idtech_t *m, QX_nga_await_t awaited, bool *unreadable)
{
    if (unreadable != nullptr)
        *unreadable = false;
    if (m == nullptr || m->dev == nullptr)
        return nullptr;
    if (awaited == QX_NGA_AWAIT_RESULT && m->held != nullptr && M_buf_len(m->held) != 0) {
        M_parser_t *kept = M_parser_create(0);
        M_parser_append(kept, reinterpret_cast<const unsigned char *>(M_buf_peek(m->held)), M_buf_len(m->held));
        M_buf_truncate(m->held, 0);
        return kept;
    }
    for (;;) {
        bool own = own_frame_next(m, awaited);
        if (drop_bad_frame(m)) {
            if (!own)
                continue;
            if (unreadable != nullptr)
                *unreadable = true;
            return nullptr;
        }
        M_parser_t *msg = QX_idtech_read_message(m->dev);
        if (msg == nullptr) {
            if (unreadable != nullptr)
                *unreadable = own;
            return nullptr;
        }
        message msg_at(M_parser_peek(msg), M_parser_len(msg));
        verdict v = judge(m, msg_at, awaited);
        if (v.hold) {
            QX_dev_log(m->dev, QX_LOG_WARN,
                       "IDTECH messenger - the result of the request awaited came without its ACK: taken as its ACK "
                       "and kept for its result (%zu bytes)",
                       msg_at.n);
            if (m->held == nullptr)
                m->held = M_buf_create();
            M_buf_truncate(m->held, 0);
            M_buf_add_bytes(m->held, msg_at.p, msg_at.n);
        }
        if (!v.pass)
            return msg;
        if (v.late != nullptr)
            v.late->answers++;
        log_passed(m, v, msg_at);
        QX_idtech_owed_passed(m, msg_at.p, msg_at.n, "IDTECH messenger");
        M_parser_destroy(msg);
    }
}

void QX_messaging_idtech_note_answer(QX_messaging_idtech_t *m, size_t len, uint32_t crc, bool taken)
{
    request_t *cur = m != nullptr ? current(m) : nullptr;
    if (cur == nullptr)
        return;
    if (cur->taken) {
        // A further answer of the request (a result after its ACK): the
        // answers to its other copies came before it, or never will.
        if (taken && (cur->answer_len != len || cur->answer_crc != crc))
            cur->answers = M_MAX(cur->answers, cur->copies);
        return;
    }
    cur->answers++;
    if (!taken)
        return;
    cur->taken      = 1;
    cur->answer_len = static_cast<uint32_t>(len);
    cur->answer_crc = crc;
}

void QX_messaging_idtech_not_own_answer(QX_messaging_idtech_t *m, size_t len, uint32_t crc)
{
    request_t *cur = m != nullptr ? current(m) : nullptr;
    if (cur == nullptr)
        return;
    // Not this request's data either: the same bytes coming again later
    // are no copy of an answer it took.
    for (size_t i = m->num_taken; i-- > 0;) {
        const QX_nga_taken_t &t = m->taken[i];
        if (t.answer_len != len || t.answer_crc != crc || !same_kind(t.kind, t.kind_len, cur->kind, cur->kind_len))
            continue;
        M_mem_move(&m->taken[i], &m->taken[i + 1], sizeof(m->taken[0]) * (m->num_taken - i - 1));
        m->num_taken--;
    }
    if (!cur->taken || cur->answer_len != len || cur->answer_crc != crc)
        return;
    cur->taken      = 0;
    cur->answer_len = 0;
    cur->answer_crc = 0;
    if (cur->answers > 0)
        cur->answers--;
    for (size_t i = m->num_requests; i-- > 0;) {
        request_t &r = m->requests[i];
        bool       same = cur->prefix_len != 0
                                ? r.prefix_len == cur->prefix_len && M_mem_eq(r.prefix, cur->prefix, r.prefix_len)
                                : same_command(r, *cur);
        if (&r != cur && owed(r) && same) {
            r.answers++;
            break;
        }
    }
}

} // extern "C"
