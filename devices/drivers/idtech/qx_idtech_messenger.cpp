// The request messenger: keeps the last framed request, writes it, resends
// it on a timer of the framework loop until an answer is handled. Unread
// input is dropped before every send and resend, so that an old answer is
// never taken for the new request.
#include "devices/drivers/idtech/qx_idtech.h"

#include <quarnix/base.h>

namespace {

void drop_unread(QX_dev_t *dev, const char *line)
{
    if (dev->read_parser == nullptr || M_parser_len(dev->read_parser) == 0)
        return;
    QX_dev_log(dev, QX_LOG_WARN, "%s", line);
    M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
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
    drop_unread(dev, "IDTECH message resend - unexpected messages received, discarding before next resend");
    QX_idtech_reset_layers(dev);
    QX_dev_clear_write_data(dev);
    m->resends++;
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
    drop_unread(dev, "IDTECH message send - unexpected messages received, discarding before next send");
    QX_idtech_reset_layers(dev);
    m->resends = 0;
    M_buf_truncate(m->last_frame, 0);
    M_buf_add_bytes(m->last_frame, M_buf_peek(frame), M_buf_len(frame));
    M_buf_cancel(frame);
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

} // extern "C"
