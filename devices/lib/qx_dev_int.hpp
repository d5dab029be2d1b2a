// Framework-internal parts of the device handle: the engine's private state,
// handle making for the lifecycle code (and the tests), timer helpers.
#ifndef ZORVANE_DEVICES_LIB_QX_DEV_INT_HPP
#define ZORVANE_DEVICES_LIB_QX_DEV_INT_HPP

#include <zorvane/qx_dev.h>
#include <zorvane/qx_ipserver.h>

struct QX_dev_engine {
    // A cancel reached the operation still waiting for the loop (guarded by
    // the parameter-store mutex). Kept apart from the device's result so that
    // a running operation's result and dictionary are never touched.
    bool queued_cancel;
    // A driver asked to keep what the terminal sent between two operations
    // of one sale (QX_dev_keep_pending_messages).
    bool keep_pending;
    // Open, close and destroy state (made by QX_create; NULL on handles made
    // directly with dev_alloc).
    struct QX_dev_life *life;
    // While non-zero, writes gather in the write buffer and go out together
    // when the hold ends (dev_flush_writes), so that an ACK and the frame
    // answering the message it acknowledges leave in one write.
    int write_hold;
    // The driver's redaction feed of the I/O trace (QX_dev_set_trace_feed).
    QX_trace_feed_cb trace_feed;
};

// Timer and task handlers of the engine and the ACK/NAK layer (timer event
// only; the argument is the handle).
void QX_event_done_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_run_sm_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_run_sm_cancel_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_timeout_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_delay_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_cancel_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_resend_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_reboot_delay_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_close_dev_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
void QX_event_close_cancel_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);

namespace zorvane::qx {

// A zero-filled handle with its mutexes, stacks, parser, buffers, stores and
// log record, for the given driver table and messaging type (the ACK/NAK
// state is made for type 3). The lifecycle code fills the rest.
QX_dev_t *dev_alloc(int dev_type, int conn_type, const QX_dev_funcs_t *funcs, int messaging_type);
// Frees what dev_alloc made (stops and removes every timer first). Does not
// touch the I/O object.
void dev_free(QX_dev_t *dev);

// Tip and cash-back presets of a "|" list (first six entries).
void parse_presets(const char *text, M_list_u64_t *presets, bool *other);

// Locations: "a" or "a,b" (Bluetooth, accessory), false for none or more
// than two parts; "host:port" with a port of 1 to 65535 in decimal digits.
bool split_pair(const char *loc, char *first, size_t flen, const char **second);
bool parse_host_port(const char *loc, char *host, size_t hlen, uint16_t *port);

// Device type of a BLE device by its advertised service UUIDs: its earlier
// UUIDs decide first, each tried against CrOS, Inateck, NEO and EPE in that
// order; 0 for none.
int ble_type_of(const M_list_str_t *uuids);

// The framework's resolver (NULL before QX_init).
M_dns_t *dev_dns();

// The loop of the device's connection, or the framework loop.
M_event_t *dev_loop(QX_dev_t *dev);

// Starts (or restarts) a one-shot timer held in *slot, making it on the
// device's loop first when missing.
void timer_kick(QX_dev_t *dev, M_event_timer_t **slot, M_event_callback_t cb, uint64_t ms);
// Stops a timer; false when it was not running.
bool timer_halt(M_event_timer_t *t);
void timer_drop(M_event_timer_t **slot);

// Sets the operation-running flag under the I/O mutex.
void set_op_running(QX_dev_t *dev, bool on);

// The connect steps that the lifecycle code owns (per-connection timers,
// framing reset, the driver's connected entry, opened). Link-replaceable.
void dev_connected(QX_dev_t *dev, M_event_t *event);

// Lets the handle's connection go: a lent one back to the device server
// (marked broken when asked), the server's own handle's left to the server,
// any other destroyed. Clears the field and the opened flag.
void dev_release_io(QX_dev_t *dev, bool broken);

// True when the device's log writes anywhere: callers skip building what
// only a log line would show.
bool log_has_output(QX_dev_t *dev);

// True when some output of the device's log takes lines of this level
// (QX_LOG_*): callers skip building lines nothing would show.
bool log_wants(QX_dev_t *dev, uint32_t level);

// While writes are held, writes what the write buffer and queue hold now;
// called before the connection is let go or taken down.
void dev_flush_writes(QX_dev_t *dev);

} // namespace zorvane::qx

// Connections of devices that called in, lent by the device server
// (<zorvane/qx_ipserver.h>). QX_ipserver_put_io hands a borrowed connection
// back by the connection alone (broken: the server drops it);
// QX_ipserver_trigger_forget drops a waiting handle's trigger before the
// handle removes it.
void QX_ipserver_put_io(M_io_t *io, bool broken);
void QX_ipserver_trigger_forget(M_event_trigger_t *trigger);

#endif
