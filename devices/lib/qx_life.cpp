// Device-type registry, making a handle, the open sequence up to the
// driver's open machine, close and destroy.
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/tls.h>
#include <zorvane/qx_life.h>

#include <cstring>

using namespace zorvane::qx;

// Carries a device handle from creation to its release. An open is checked on the caller's thread,
// then a timer on the event loop builds the connection; once that is up, the driver's open machine
// runs with QX_open_cb stacked above the caller's callback. A close is handed to the loop too,
// where pending operations are cancelled before the connection goes down, and a destroy with a
// callback goes through that close first. The handle's I/O mutex joins the state checks with the
// changes that follow them, and a separate registry mutex covers driver table and TLS trust.
struct QX_dev_life {
    // Set once an open was handed to the loop: from then on loop work for
    // the handle may be pending and a free must happen on the loop.
    bool               started;
    // A close handed to the loop and not yet taken by it (I/O mutex).
    bool               close_pending;
    // Filled under the I/O mutex together with close_pending; QX_event_close_dev_cb copies both
    // out under the same mutex before it uses them.
    QX_dev_done_cb     close_cb;
    void              *close_thunk;
    // Kept apart from the close callback because a destroy runs as a close whose own callback is
    // QX_destroy_cb, which then calls this one.
    QX_dev_done_cb     destroy_cb;
    void              *destroy_thunk;
    // The connection is lent by the device server (ordinary handle).
    bool               borrowed;
    // Exists only while an open waits for the device server to supply a connection. The server has
    // to forget it before it is removed, so the two calls go together wherever it is given up.
    M_event_trigger_t *ipc_trigger;
};

namespace zorvane::qx {

// "a" or "a,b": false for none or more than two parts.
bool split_pair(const char *loc, char *first, size_t flen, const char **second)
{
    *second = nullptr;
    if (M_str_isempty(loc))
        return false;
    const char *comma = std::strchr(loc, ',');
    if (comma == nullptr) {
        M_str_cpy(first, flen, loc);
        return true;
    }
    if (std::strchr(comma + 1, ',') != nullptr)
        return false;
    // The length limit stops the copy at the comma, as loc itself is not terminated there.
    M_str_cpy_max(first, flen, loc, static_cast<size_t>(comma - loc));
    *second = comma + 1;
    return true;
}

// "host:port" with a port of 1 to 65535 written in decimal digits only.
bool parse_host_port(const char *loc, char *host, size_t hlen, uint16_t *port)
{
    if (M_str_isempty(loc))
        return false;
    const char *colon = std::strchr(loc, ':');
    if (colon == nullptr || colon == loc || std::strchr(colon + 1, ':') != nullptr)
        return false;
    const char *p = colon + 1;
    size_t      n = std::strlen(p);
    // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
    // check. Leading zeros count as digits: "00080" is port 80, while "000080" is refused.
    if (n == 0 || n > 5)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(p[i] - '0');
    }
    // A host as long as the buffer is refused rather than cut, since the terminator needs one
    // byte: a buffer of 256 takes at most 255 characters.
    if (v == 0 || v > 65535 || static_cast<size_t>(colon - loc) >= hlen)
        return false;
    M_str_cpy_max(host, hlen, loc, static_cast<size_t>(colon - loc));
    *port = static_cast<uint16_t>(v);
    return true;
}

} // namespace zorvane::qx

void QX_event_open_conn(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
void QX_event_ipclient_associate_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg);
void QX_open_cb(QX_result_t result, M_hash_dict_t *dict, void *thunk);
void QX_close_disconnect_cb(QX_result_t result, M_hash_dict_t *dict, void *thunk);
void QX_destroy_cb(QX_result_t result, M_hash_dict_t *dict, void *thunk);
bool QX_dev_setup_io(QX_dev_t *dev, M_event_t *event, M_io_t *io);
void QX_destroy_data(QX_dev_t *dev);

namespace {

/* ---- registry and device TLS trust ---------------------------------------------- */

M_thread_mutex_t *reg_lock()
{
    static M_thread_mutex_t *m = M_thread_mutex_create(0);
    return m;
}

// Indexed directly by device type. Slot 0 stays empty because registration starts at 1, which is
// why the arrays have one entry more than the highest type.
QX_dev_type_desc_t g_types[QX_DEV_TYPE_MAX + 1];
bool               g_have[QX_DEV_TYPE_MAX + 1];

// Both paths are owned copies, replaced under the registry lock. Null for both means that the
// platform's default trust is used.
char *g_tls_ca_file = nullptr;
char *g_tls_ca_dir  = nullptr;
int   g_tls_level   = M_TLS_VERIFY_FULL;

// Null before QX_create has attached the state and again once QX_destroy_data has freed it, so
// callers test the result.
QX_dev_life *life_of(QX_dev_t *dev)
{
    return dev->engine != nullptr ? dev->engine->life : nullptr;
}

void write_err(char *buf, size_t len, const char *text)
{
    if (buf != nullptr && len != 0)
        M_str_cpy(buf, len, text);
}

// Writes "text" or "text: detail" and logs it at ERROR when asked.
bool fail_fmt(QX_dev_t *dev, char *buf, size_t len, bool log, const char *text, const char *detail)
{
    if (detail != nullptr)
        M_snprintf(buf, len, "%s: %s", text, detail);
    else
        M_str_cpy(buf, len, text);
    if (log)
        QX_dev_log(dev, QX_LOG_ERROR, "%s", buf);
    return false;
}

// On success *io holds a connection still being made: the outcome of the TCP connect and the TLS
// handshake arrives later as an event. On failure after the network layer was made, that layer is
// destroyed and *io is cleared, so the caller has nothing to release.
bool setup_ip(QX_dev_t *dev, bool tls, char *buf, size_t len, M_io_t **io)
{
    char     host[256];
    uint16_t port = 0;
    if (!parse_host_port(dev->location, host, sizeof(host), &port))
        return fail_fmt(dev, buf, len, true, "Failed to parse: IP or Port missing", nullptr);
    M_io_error_t err = M_io_net_client_create(io, dev_dns(), host, port, M_IO_NET_IPV4);
    if (err != M_IO_ERROR_SUCCESS)
        return fail_fmt(dev, buf, len, true, "Failed to create IP connection", M_io_error_string(err));
    if (!tls)
        return true;
    M_tls_clientctx_t *ctx = M_tls_clientctx_create();
    if (ctx == nullptr) {
        M_io_destroy(*io);
        *io = nullptr;
        return fail_fmt(dev, buf, len, true, "Failed to create TLS context", nullptr);
    }
    // The lock stays held while the files are loaded, because QX_dev_tls_set_trust frees the path
    // strings and could otherwise do so in the middle of a load.
    M_thread_mutex_lock(reg_lock());
    bool trust_ok = true;
    // Configured paths replace the default trust instead of adding to it. When both a file and a
    // directory are set, the directory is loaded only if the file succeeded.
    if (M_str_isempty(g_tls_ca_file) && M_str_isempty(g_tls_ca_dir)) {
        trust_ok = M_tls_clientctx_set_default_trust(ctx);
    } else {
        if (!M_str_isempty(g_tls_ca_file))
            trust_ok = M_tls_clientctx_set_trust_ca_file(ctx, g_tls_ca_file);
        if (trust_ok && !M_str_isempty(g_tls_ca_dir))
            trust_ok = M_tls_clientctx_set_trust_ca_dir(ctx, g_tls_ca_dir);
    }
    int level = g_tls_level;
    M_thread_mutex_unlock(reg_lock());
    // A trust that cannot be loaded leaves the context trusting nothing, so
    // the connection fails its verification rather than going unchecked.
    if (!trust_ok)
        QX_dev_log(dev, QX_LOG_WARN, "Device TLS trust could not be loaded");
    M_tls_clientctx_set_verify_level(ctx, level);
    // The host from the location goes in as the name for the TLS layer, the same one the network
    // layer connects to.
    err = M_io_tls_client_add(*io, ctx, host, nullptr);
    // Contexts are reference counted, so this gives up only the local reference and the TLS layer
    // keeps the context for as long as it needs it.
    M_tls_clientctx_destroy(ctx);
    if (err != M_IO_ERROR_SUCCESS) {
        M_io_destroy(*io);
        *io = nullptr;
        return fail_fmt(dev, buf, len, true, "Failed to create TLS connection", nullptr);
    }
    return true;
}

// Stands in for the event that a fresh connection would raise by itself. QX_dev_setup_io schedules
// it for connections taken over from the device server, and it passes the handle's current
// connection on to the ordinary event handler.
void io_event_task(M_event_t *event, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    QX_event_cb(event, M_EVENT_TYPE_OTHER, dev->io, dev);
}

// The last step for a handle, run either on its loop or directly from free_handle with null event
// arguments. The log lines and the callback stack still need the handle, so QX_destroy_data has to
// come last.
void destroy_task(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *dev       = static_cast<QX_dev_t *>(arg);
    dev->destroying = 1;
    QX_dev_log_op_start(dev, "destroy", nullptr);
    QX_dev_log_op_start_result(dev, QX_RESULT_SUCCESS, false);
    QX_dev_log_op_done(dev, QX_RESULT_SUCCESS, false);
    QX_clear_cbs(dev);
    QX_destroy_data(dev);
}

// Frees the handle: at once when no loop work for it can exist, otherwise
// by a task on its loop, where no handler of the handle runs meanwhile and
// every timer is removed before the memory goes.
void free_handle(QX_dev_t *dev)
{
    QX_dev_life *life = life_of(dev);
    M_thread_mutex_lock(dev->io_lock);
    // A handle without life state counts as started, which picks the route over the loop when
    // nothing is known about pending work. A handle that was created but not opened has neither
    // flag nor connection and is freed on the spot.
    bool       started = life == nullptr || life->started || dev->io != nullptr;
    M_event_t *loop    = dev_loop(dev);
    M_thread_mutex_unlock(dev->io_lock);
    if (started && loop != nullptr && M_event_queue_task(loop, destroy_task, dev))
        return;
    // Also reached when there is no loop or the task could not be queued; the handle is then freed
    // on the calling thread.
    destroy_task(nullptr, M_EVENT_TYPE_OTHER, nullptr, dev);
}

// Ends every operation still on the stack with CANCEL "closing", newest
// first, after stopping the driver's machine.
void end_pending_ops(QX_dev_t *dev)
{
    M_thread_mutex_lock(dev->io_lock);
    // Read before reboot_in_progress is cleared, so that a reboot between two connections still
    // counts as running work. Clearing the flag keeps a later step from treating the cancelled
    // reboot as alive.
    bool running = dev->op_running || dev->reboot_in_progress;
    dev->reboot_in_progress = 0;
    M_thread_mutex_unlock(dev->io_lock);
    if (!running && QX_dev_stack_depth(dev) == 0)
        return;
    QX_dev_log(dev, QX_LOG_WARN, "CLOSE OR DESTROY CALLED WHILE OP RUNNING! OP ENDS WITH CANCEL");
    // The timers go first so that none of them can start or advance the machine, or report a
    // result, while the operations are being unwound.
    timer_halt(dev->tasks.open);
    timer_halt(dev->timeout_timer);
    timer_halt(dev->delay_timer);
    timer_halt(dev->reconnect_timer);
    timer_halt(dev->tasks.run_sm);
    timer_halt(dev->tasks.run_sm_cancel);
    timer_halt(dev->tasks.done);
    if (dev->sm != nullptr) {
        // The reset sets the cancel reason, and the run after it lets the machine go through its
        // cleanup steps before it is destroyed.
        M_state_machine_reset(dev->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
        M_state_machine_run(dev->sm, dev);
        M_state_machine_destroy(dev->sm);
        dev->sm = nullptr;
    }
    QX_messaging_clear_pending_messages(dev);
    dev->closing = 1;
    // Each turn ends one stacked operation. The result, the dictionary and the closing mark are
    // set afresh every time, so that each callback sees CANCEL with "closing" whatever the one
    // before it left behind. With QX_open_cb above a caller's callback, the first turn runs
    // QX_open_cb, which sees the closing mark and leaves the connection alone.
    while (QX_dev_stack_depth(dev) != 0) {
        M_hash_dict_destroy(dev->result_dict);
        dev->result_dict = M_hash_dict_create(8, 75, 0);
        M_hash_dict_insert(dev->result_dict, "error", "closing");
        dev->result  = QX_RESULT_CANCEL;
        dev->closing = 1;
        QX_call_done_cb(dev);
    }
}

// Hands a lent connection back, or destroys the handle's own one.
void let_go_io(QX_dev_t *dev, bool broken)
{
    QX_dev_life *life = life_of(dev);
    // Has to come before the pointer is cleared, while the handle still has its connection.
    dev_flush_writes(dev);
    M_thread_mutex_lock(dev->io_lock);
    M_io_t *io = dev->io;
    dev->io    = nullptr;
    dev->opened = 0;
    bool lent  = life != nullptr && life->borrowed;
    if (life != nullptr)
        life->borrowed = false;
    M_thread_mutex_unlock(dev->io_lock);
    if (io == nullptr)
        return;
    if (lent)
        QX_ipserver_put_io(io, broken);
    else if (!dev->internal)
        M_io_destroy(io);
}

} // namespace

/* ---- registry ------------------------------------------------------------------ */

bool QX_dev_register_type(int dev_type, const QX_dev_type_desc_t *desc)
{
    if (dev_type < 1 || dev_type > QX_DEV_TYPE_MAX || (desc != nullptr && desc->create == nullptr))
        return false;
    M_thread_mutex_lock(reg_lock());
    if (desc == nullptr) {
        g_have[dev_type] = false;
        std::memset(&g_types[dev_type], 0, sizeof(g_types[dev_type]));
    } else {
        g_types[dev_type] = *desc;
        g_have[dev_type]  = true;
    }
    M_thread_mutex_unlock(reg_lock());
    return true;
}

// Returns the address of the static table slot, not a copy, so the caller must not free it. Null
// stands for a type out of range or without a registered driver.
const QX_dev_type_desc_t *QX_dev_type_desc(int dev_type)
{
    if (dev_type < 1 || dev_type > QX_DEV_TYPE_MAX)
        return nullptr;
    M_thread_mutex_lock(reg_lock());
    const QX_dev_type_desc_t *d = g_have[dev_type] ? &g_types[dev_type] : nullptr;
    M_thread_mutex_unlock(reg_lock());
    return d;
}

// A mask of connection bits. An unknown type or a driver without a conns function gives 0, which
// makes QX_open_int refuse any connection for it.
uint32_t QX_supported_conns(int dev_type)
{
    const QX_dev_type_desc_t *d = QX_dev_type_desc(dev_type);
    return d != nullptr && d->conns != nullptr ? d->conns() : 0;
}

// The level is checked before anything is touched, so a refused call leaves the former settings in
// place. New settings reach only TLS connections set up afterwards, as setup_ip reads them once
// for each context. Passing both paths empty goes back to the default trust.
bool QX_dev_tls_set_trust(const char *ca_file, const char *ca_dir, int verify_level)
{
    if (verify_level < M_TLS_VERIFY_CERT_ONLY || verify_level > M_TLS_VERIFY_FULL)
        return false;
    M_thread_mutex_lock(reg_lock());
    M_free(g_tls_ca_file);
    M_free(g_tls_ca_dir);
    g_tls_ca_file = M_str_isempty(ca_file) ? nullptr : M_strdup(ca_file);
    g_tls_ca_dir  = M_str_isempty(ca_dir) ? nullptr : M_strdup(ca_dir);
    g_tls_level   = verify_level;
    M_thread_mutex_unlock(reg_lock());
    return true;
}

/* ---- create ---------------------------------------------------------------------- */

QX_dev_t *QX_create(uint32_t conn_type, int dev_type, const char *location, const QX_load_t *load,
                    int32_t serial_flags)
{
    const QX_dev_type_desc_t *desc = QX_dev_type_desc(dev_type);
    int mt = desc != nullptr && desc->messaging_type != nullptr ? desc->messaging_type() : 0;
    QX_dev_t *dev = dev_alloc(dev_type, static_cast<int>(conn_type), nullptr, mt);
    dev->location          = M_strdup(location != nullptr ? location : "");
    dev->load              = load != nullptr ? QX_load_duplicate(load) : QX_load_create();
    dev->serial_info.flags = serial_flags;
    dev->engine->life      = static_cast<QX_dev_life *>(M_malloc_zero(sizeof(QX_dev_life)));
    if (desc == nullptr || !desc->create(dev)) {
        // The handle was not opened, so unless create gave it a connection it is freed before this
        // returns.
        QX_destroy(dev, nullptr, nullptr);
        return nullptr;
    }
    return dev;
}

/* ---- open ------------------------------------------------------------------------ */

QX_result_t QX_open(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk, char *error, size_t error_size)
{
    return QX_open_int(dev, QX_get_event(), cb, thunk, error, error_size);
}

// SUCCESS means only that the open was accepted; its outcome comes through cb on the loop. With
// any other code cb is not called, and the reason is in error.
QX_result_t QX_open_int(QX_dev_t *dev, M_event_t *event, QX_dev_done_cb cb, void *thunk, char *error,
                        size_t error_size)
{
    char scratch[64];
    // A scratch buffer replaces a missing one, so the code below can write its text without
    // testing for null.
    if (error == nullptr || error_size == 0) {
        error      = scratch;
        error_size = sizeof(scratch);
    }
    error[0] = '\0';
    if (dev == nullptr || cb == nullptr || event == nullptr) {
        write_err(error, error_size, "Invalid use");
        return QX_RESULT_INVALIDUSE;
    }
    // On the caller's thread the loop may be working on the handle's callback
    // stack, so these lines carry no stack depth.
    QX_dev_log(dev, QX_LOG_INFO, "OP START: %s", "open");
    if (!M_str_isempty(QX_get_product_desc()))
        QX_dev_log(dev, QX_LOG_INFO, "Open by: %s", QX_get_product_desc());
    QX_dev_log(dev, QX_LOG_PARAMS, "%s: %s, %s, %s", "QX OPEN", QX_conn_to_string(static_cast<uint32_t>(dev->conn_type)),
               QX_dev_type_to_str(dev->dev_type), M_str_safe(dev->location));
    auto refuse = [&](QX_result_t code, const char *text) {
        write_err(error, error_size, text);
        QX_dev_log(dev, QX_LOG_INFO, "OP START RESULT: %s", QX_result_to_str(code));
        return code;
    };
    QX_dev_life *life = life_of(dev);
    M_thread_mutex_lock(dev->io_lock);
    // All state tests and the setting of op_running happen under one hold of the mutex, so of two
    // callers arriving together just one gets through. Each refusal unlocks before it logs.
    if (dev->opened) {
        M_thread_mutex_unlock(dev->io_lock);
        return refuse(QX_RESULT_ALREADYOPEN, "Device is already open");
    }
    // An open on its way has its connection before it counts as opened: it
    // is told apart first, so that a second caller neither gets "already
    // connected" nor marks the half-made connection opened.
    if (dev->op_running || (life != nullptr && life->close_pending)) {
        M_thread_mutex_unlock(dev->io_lock);
        return refuse(QX_RESULT_OPRUNNING, "Device is opening by another caller");
    }
    // An internal handle is left out because it has its connection before the open;
    // QX_dev_open_conn picks that one up.
    if (dev->io != nullptr && !dev->internal) {
        dev->opened = 1;
        M_thread_mutex_unlock(dev->io_lock);
        return refuse(QX_RESULT_ALREADYOPEN, "Device already connected");
    }
    uint32_t conn = static_cast<uint32_t>(dev->conn_type);
    // Every requested bit has to be supported. Zero needs its own test, because masking with 0
    // gives 0 and would otherwise pass as supported.
    if (conn == 0 || (QX_supported_conns(dev->dev_type) & conn) != conn) {
        M_thread_mutex_unlock(dev->io_lock);
        QX_dev_log(dev, QX_LOG_INFO, "%s: Device connection create FAIL: Device does not support connection type",
                   "QX OPEN");
        return refuse(QX_RESULT_DEVICECONNUNSUPPORTED, "Device does not support connection type");
    }
    // Both flags are set before the lock is released: op_running turns away a second open, and
    // started makes a later free go through the loop, where the timer set below may still be
    // waiting.
    dev->op_running = 1;
    if (life != nullptr)
        life->started = true;
    M_thread_mutex_unlock(dev->io_lock);

    // The callback is stacked before the timer exists, so that even an open failing at once on the
    // loop finds it.
    QX_push_cbs(dev, cb, thunk);
    M_thread_mutex_lock(dev->lang_lock);
    dev->lang_current = dev->lang_default;
    M_thread_mutex_unlock(dev->lang_lock);
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    // BLE readers of the types with bit 1 or 2 set get a moment to settle
    // after their advertisement before the connect.
    uint64_t delay = ((dev->dev_type & 0x6) != 0 && (conn == QX_CONN_BLE || conn == QX_CONN_BLESRV)) ? 250 : 0;
    QX_dev_log_op_start_result(dev, QX_RESULT_SUCCESS, true);
    timer_drop(&dev->tasks.open);
    dev->tasks.open = M_event_timer_oneshot(event, delay, false, QX_event_open_conn, dev);
    return QX_RESULT_SUCCESS;
}

// A failure here comes before QX_open_cb is stacked, so the result goes straight to the caller's
// callback. A true result may also mean that the open is still waiting for the device server, in
// which case nothing is reported yet.
void QX_event_open_conn(M_event_t *event, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    char  buf[256];
    buf[0] = '\0';
    if (QX_dev_open_conn(dev, event, buf, sizeof(buf))) {
        QX_dev_log(dev, QX_LOG_INFO, "Device connection create SUCCESS");
        return;
    }
    QX_dev_log(dev, QX_LOG_INFO, "Device connection create FAIL: %s", buf);
    dev->result = QX_RESULT_GENERICFAIL;
    QX_dev_set_error(dev, buf);
    QX_call_done_cb(dev);
}

// True means that the connection is on the loop or that a device-server handle is waiting for one;
// in both cases the open goes on by events. False means that nothing further will come and the
// caller has to report the failure.
bool QX_dev_open_conn(QX_dev_t *dev, M_event_t *event, char *buf, size_t len)
{
    char own[128];
    if (buf == nullptr || len == 0) {
        buf = own;
        len = sizeof(own);
    }
    buf[0] = '\0';
    if (dev == nullptr)
        return false;
    const QX_dev_type_desc_t *desc = QX_dev_type_desc(dev->dev_type);
    const char               *loc  = M_str_safe(dev->location);
    M_io_t                   *io   = nullptr;
    M_io_error_t              err  = M_IO_ERROR_SUCCESS;
    char                      first[256];
    const char               *second = nullptr;
    switch (dev->conn_type) {
        case QX_CONN_NONE:
            write_err(buf, len, "Non-supported connection");
            return false;
        case QX_CONN_HID: {
            const QX_hid_ids *ids = desc != nullptr && desc->hid_ids != nullptr ? desc->hid_ids() : nullptr;
            if (ids == nullptr)
                return fail_fmt(dev, buf, len, true, "Device does not support HID", nullptr);
            const char *last = "Invalid Use";
            // The driver's list ends at a vendor id of 0. Entries are tried in order until one
            // opens, and if none does, the message carries the error of the last attempt. A list
            // with no entries leaves "Invalid Use" as the detail.
            for (; ids->vendor_id != 0 && io == nullptr; ids++) {
                err = M_io_hid_create_one(&io, ids->vendor_id, ids->product_ids, ids->num_product_ids,
                                          M_str_isempty(loc) ? nullptr : loc);
                // The pointer is reset so that the loop condition moves on to the next entry.
                if (err != M_IO_ERROR_SUCCESS) {
                    io   = nullptr;
                    last = M_io_error_string(err);
                }
            }
            if (io == nullptr)
                return fail_fmt(dev, buf, len, true, "Failed to connect via USB HID", last);
            break;
        }
        case QX_CONN_SERIAL:
            if (dev->serial_info.baud == 0)
                return fail_fmt(dev, buf, len, true, "Serial baud is invalid", nullptr);
            err = M_io_serial_create(&io, loc, static_cast<uint32_t>(dev->serial_info.baud),
                                     static_cast<M_io_serial_flowcontrol_t>(dev->serial_info.flowcontrol),
                                     static_cast<uint32_t>(dev->serial_info.mode),
                                     static_cast<uint32_t>(dev->serial_info.flags));
            if (err != M_IO_ERROR_SUCCESS)
                return fail_fmt(dev, buf, len, true, "Failed to connect via serial", M_io_error_string(err));
            break;
        case QX_CONN_BLUETOOTH:
            // The part after the comma is optional: without one, second is null in the create
            // call.
            if (!split_pair(loc, first, sizeof(first), &second))
                return fail_fmt(dev, buf, len, true, "Failed to parse bluetooh location", nullptr);
            err = M_io_bluetooth_create(&io, first, second);
            if (err != M_IO_ERROR_SUCCESS)
                return fail_fmt(dev, buf, len, true, "Failed to connect via bluetooth", M_io_error_string(err));
            break;
        case QX_CONN_BLE:
            err = M_io_ble_create(&io, loc, 20000);
            if (err != M_IO_ERROR_SUCCESS)
                return fail_fmt(dev, buf, len, true, "Failed to connect via ble", M_io_error_string(err));
            break;
        case QX_CONN_BLESRV:
            err = M_io_ble_create_with_service(&io, loc, 20000);
            if (err != M_IO_ERROR_SUCCESS)
                return fail_fmt(dev, buf, len, true, "Failed to connect via ble with service",
                                M_io_error_string(err));
            break;
        case QX_CONN_MFI:
            if (!split_pair(loc, first, sizeof(first), &second))
                return fail_fmt(dev, buf, len, true, "Failed to parse MFI location", nullptr);
            err = M_io_mfi_create(&io, first, second);
            if (err != M_IO_ERROR_SUCCESS)
                return fail_fmt(dev, buf, len, true, "Failed to connect via mfi", M_io_error_string(err));
            break;
        case QX_CONN_IP:
        case QX_CONN_TLS:
            if (!setup_ip(dev, dev->conn_type == QX_CONN_TLS, buf, len, &io))
                return false;
            break;
        case QX_CONN_IPCLIENT: {
            if (dev->internal) {
                M_thread_mutex_lock(dev->io_lock);
                io = dev->io;
                M_thread_mutex_unlock(dev->io_lock);
                if (io == nullptr) {
                    write_err(buf, len, "Client not connected");
                    return false;
                }
                break;
            }
            QX_dev_life *life = life_of(dev);
            if (life == nullptr) {
                write_err(buf, len, "Client not connected");
                return false;
            }
            // Made before the server is asked, so that a connection arriving right after the
            // question can already fire it. A trigger left from an earlier wait is used again.
            if (life->ipc_trigger == nullptr)
                life->ipc_trigger = M_event_trigger_add(QX_get_event(), QX_event_ipclient_associate_cb, dev);
            QX_result_t r = QX_ipserver_get_io_wait(dev->dev_type, loc, life->ipc_trigger, &io);
            // The trigger stays in place and the open remains pending: op_running is still set and
            // the caller's callback is still stacked. QX_event_ipclient_associate_cb continues
            // from there.
            if (r == QX_RESULT_OPRUNNING) {
                write_err(buf, len, "Operation running");
                return true;
            }
            QX_ipserver_trigger_forget(life->ipc_trigger);
            M_event_trigger_remove(life->ipc_trigger);
            life->ipc_trigger = nullptr;
            if (r != QX_RESULT_SUCCESS || io == nullptr) {
                write_err(buf, len, "Client not connected");
                return false;
            }
            // Has to be set before QX_dev_setup_io, which uses it to choose the takeover path and,
            // on failure, to hand the connection back instead of destroying it.
            life->borrowed = true;
            break;
        }
        case QX_CONN_SDK:
            write_err(buf, len, dev->dev_type == 14 ? "Failed to open SDK connection"
                                                    : "SDK comms not supported by this device");
            return false;
        default:
            return false;
    }
    if (!QX_dev_setup_io(dev, event, io)) {
        write_err(buf, len, "Failed to setup IO connection");
        return false;
    }
    return true;
}

// Second half of a device-server open that had to wait. The trigger is dropped first, as it has
// done its work, and then the connection is fetched without waiting. Finding none ends the open
// with DEVICE_ERROR.
void QX_event_ipclient_associate_cb(M_event_t *event, M_event_type_t, M_io_t *, void *arg)
{
    auto        *dev  = static_cast<QX_dev_t *>(arg);
    QX_dev_life *life = life_of(dev);
    if (life != nullptr && life->ipc_trigger != nullptr) {
        QX_ipserver_trigger_forget(life->ipc_trigger);
        M_event_trigger_remove(life->ipc_trigger);
        life->ipc_trigger = nullptr;
    }
    M_io_t *io = QX_ipserver_get_io(dev->dev_type, dev->location);
    if (io != nullptr) {
        if (life != nullptr)
            life->borrowed = true;
        // A lent connection may already belong to a loop, and the follow-up timer should run on
        // that one; the trigger's own loop is the fallback.
        M_event_t *ioev = M_io_get_event(io);
        if (QX_dev_setup_io(dev, ioev != nullptr ? ioev : event, io))
            return;
        let_go_io(dev, false);
        dev->result = QX_RESULT_GENERICFAIL;
        QX_dev_set_error(dev, "Failed to associate with device");
    } else {
        dev->result = QX_RESULT_DEVICE_ERROR;
        QX_dev_set_error(dev, "Could not find usable device connection");
    }
    // No connection came up to prepare the queued tasks, so they are set up here before the done
    // task is queued.
    QX_dev_setup_queued_tasks(event, dev);
    QX_enqueue_done_cb(dev);
}

// Fresh connections are added to the loop and report their own connect. Those from the device
// server are already connected and watched, so only their callback and trace argument are
// redirected to this handle. On failure the connection has been released and dev->io is null
// again.
bool QX_dev_setup_io(QX_dev_t *dev, M_event_t *event, M_io_t *io)
{
    if (dev == nullptr || io == nullptr)
        return false;
    QX_dev_life *life   = life_of(dev);
    bool         server = dev->internal || (life != nullptr && life->borrowed);
    if (dev->funcs.setup_io != nullptr)
        dev->funcs.setup_io(dev, io);
    if (server) {
        size_t n = M_io_layer_count(io);
        for (size_t i = 0; i < n; i++)
            M_io_trace_set_callback_arg(io, i, dev);
    } else {
        M_io_add_trace(io, nullptr, dev->io_trace_cb != nullptr ? dev->io_trace_cb : QX_trace_io, dev, nullptr,
                       nullptr);
    }
    M_thread_mutex_lock(dev->io_lock);
    // Stored before the handler is attached, because an event may arrive as soon as that is done
    // and the handler needs dev->io.
    dev->io = io;
    M_thread_mutex_unlock(dev->io_lock);
    bool ok;
    if (server) {
        ok = M_event_edit_io_cb(io, QX_event_cb, dev);
        if (ok) {
            timer_drop(&dev->tasks.io_event);
            // The takeover raises no connect event, so a zero-delay timer starts the handler
            // instead.
            dev->tasks.io_event = M_event_timer_oneshot(event, 0, false, io_event_task, dev);
            ok                  = dev->tasks.io_event != nullptr;
        }
    } else {
        ok = M_event_add(event, io, QX_event_cb, dev);
    }
    if (ok)
        return true;
    QX_dev_log(dev, QX_LOG_ERROR, "Failed to add io device to event loop");
    let_go_io(dev, true);
    return false;
}

namespace zorvane::qx {

void dev_release_io(QX_dev_t *dev, bool broken)
{
    let_go_io(dev, broken);
}

// Moves a handle from connected to the driver's open, for a first open and for the reconnect after
// a reboot alike. The driver either leaves a state machine in dev->sm, which is then run, or
// finishes at once.
void dev_connected(QX_dev_t *dev, M_event_t *event)
{
    QX_dev_setup_queued_tasks(event, dev);
    M_thread_mutex_lock(dev->io_lock);
    bool opening = dev->op_running || dev->reboot_in_progress;
    M_thread_mutex_unlock(dev->io_lock);
    if (!opening && QX_dev_stack_depth(dev) == 0) {
        // A connection attached without an open (a device-server handle
        // that is only being watched): it counts as opened.
        QX_messaging_clear_pending_messages(dev);
        if (dev->funcs.connected != nullptr)
            dev->funcs.connected(dev, event);
        M_thread_mutex_lock(dev->io_lock);
        dev->opened = 1;
        M_thread_mutex_unlock(dev->io_lock);
        return;
    }
    QX_dev_log_op_start(dev, "connected", nullptr);
    QX_messaging_clear_pending_messages(dev);
    if (dev->result_dict != nullptr)
        M_hash_dict_remove(dev->result_dict, "error");
    M_thread_mutex_lock(dev->io_lock);
    dev->opened     = 1;
    bool rebooting  = dev->reboot_in_progress != 0;
    M_thread_mutex_unlock(dev->io_lock);
    // Placed above the caller's callback, so the driver's result passes through QX_open_cb first,
    // which can take the connection down before the caller hears of a failure.
    QX_push_cbs(dev, QX_open_cb, dev);
    if (dev->funcs.connected != nullptr)
        dev->funcs.connected(dev, event);
    QX_result_t (*entry)(QX_dev_t *) = nullptr;
    // After a reboot the reboot hook takes precedence over open_reboot. In a plain open, internal
    // handles have an entry of their own.
    if (rebooting)
        entry = dev->funcs.reboot_open_hook != nullptr ? dev->funcs.reboot_open_hook : dev->funcs.open_reboot;
    else
        entry = dev->internal ? dev->funcs.open_internal : dev->funcs.open;
    // Preset so that a driver without an entry, or one that succeeds without a machine, reports
    // SUCCESS.
    dev->result = QX_RESULT_SUCCESS;
    if (entry == nullptr) {
        QX_enqueue_done_cb(dev);
        return;
    }
    QX_result_t r = entry(dev);
    if (r == QX_RESULT_SUCCESS && dev->sm != nullptr) {
        M_state_machine_enable_trace(dev->sm, QX_trace_sm, dev);
        QX_enqueue_run_sm(dev);
        return;
    }
    if (r != QX_RESULT_SUCCESS) {
        dev->result = r;
        M_state_machine_destroy(dev->sm);
        dev->sm = nullptr;
    }
    QX_enqueue_done_cb(dev);
}

} // namespace zorvane::qx

// Runs when the driver's open has ended, before the caller's callback. Success passes straight on.
// A failure first gets rid of the connection in one of three ways: left to a running close, handed
// back as broken if lent, or disconnected if it is the handle's own.
void QX_open_cb(QX_result_t result, M_hash_dict_t *, void *thunk)
{
    auto        *dev  = static_cast<QX_dev_t *>(thunk);
    QX_dev_life *life = life_of(dev);
    dev->result       = result;
    bool wait_disc    = false;
    if (result == QX_RESULT_DEVICE_SWAPPED) {
        // Another unit answered the reconnect after a reboot. Retrying
        // would only open it again with its serial number now stored and
        // report SUCCESS, so the swap ends the reboot here: the caller gets
        // DEVICE_SWAPPED with both serial numbers, as a plain open does.
        M_thread_mutex_lock(dev->io_lock);
        dev->reboot_in_progress = 0;
        M_thread_mutex_unlock(dev->io_lock);
    }
    if (result != QX_RESULT_SUCCESS) {
        if (dev->closing) {
            // The close takes the connection down itself.
            M_thread_mutex_lock(dev->io_lock);
            dev->opened = 0;
            M_thread_mutex_unlock(dev->io_lock);
        } else if (life != nullptr && life->borrowed) {
            let_go_io(dev, true);
        } else {
            dev_flush_writes(dev);
            M_thread_mutex_lock(dev->io_lock);
            if (dev->io != nullptr) {
                // Set before the disconnect, so that the event it causes is known to be intended
                // and not a lost connection.
                dev->disconnect_expected = 1;
                M_io_disconnect(dev->io);
                wait_disc = true;
            }
            dev->opened = 0;
            M_thread_mutex_unlock(dev->io_lock);
        }
    }
    QX_dev_log(dev, QX_LOG_INFO, "QX OPEN: Device open %s", result == QX_RESULT_SUCCESS ? "SUCCESS" : "FAIL");
    // A failure that is taking the connection down ends with the disconnect
    // event, which keeps the stored result.
    if (!wait_disc)
        QX_call_done_cb(dev);
}

/* ---- close ----------------------------------------------------------------------- */

bool QX_close(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    if (dev == nullptr || cb == nullptr)
        return false;
    QX_dev_life *life = life_of(dev);
    M_thread_mutex_lock(dev->io_lock);
    // An open under way or a reboot between connections counts as busy even without a connection,
    // so that it can be cancelled.
    bool busy = dev->reboot_in_progress || (dev->io != nullptr && dev->opened) || dev->op_running;
    if (life != nullptr && busy && !life->close_pending) {
        life->close_pending = true;
        life->close_cb      = cb;
        life->close_thunk   = thunk;
        M_event_t *loop     = dev_loop(dev);
        M_thread_mutex_unlock(dev->io_lock);
        if (loop != nullptr && M_event_queue_task(loop, QX_event_close_dev_cb, dev))
            return true;
        M_thread_mutex_lock(dev->io_lock);
        // Taken back so that a later close or open is not refused because of a task that was not
        // queued.
        life->close_pending = false;
        M_thread_mutex_unlock(dev->io_lock);
        QX_dev_log(dev, QX_LOG_INFO, "OP DONE RESULT: %s", QX_result_to_str(QX_RESULT_GENERICFAIL));
        return false;
    }
    bool pending = life != nullptr && life->close_pending;
    M_thread_mutex_unlock(dev->io_lock);
    QX_dev_log(dev, QX_LOG_INFO, "OP START: %s", "close");
    if (pending) {
        QX_dev_log(dev, QX_LOG_INFO, "CLOSE: Device is already closing");
    } else {
        QX_dev_log(dev, QX_LOG_INFO, "CLOSE: Device is not open");
        // A connection may exist without counting as opened; it is released directly.
        let_go_io(dev, false);
    }
    QX_dev_log(dev, QX_LOG_INFO, "OP DONE RESULT: %s", QX_result_to_str(QX_RESULT_SUCCESS));
    return false;
}

void QX_event_close_cancel_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type == M_EVENT_TYPE_OTHER)
        end_pending_ops(static_cast<QX_dev_t *>(arg));
}

void QX_event_close_dev_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto        *dev  = static_cast<QX_dev_t *>(arg);
    QX_dev_life *life = life_of(dev);
    if (life == nullptr)
        return;
    M_thread_mutex_lock(dev->io_lock);
    // Cleared under the mutex when the close is taken, so a task that finds it unset has nothing
    // to do.
    if (!life->close_pending) {
        M_thread_mutex_unlock(dev->io_lock);
        return;
    }
    life->close_pending = false;
    QX_dev_done_cb cb    = life->close_cb;
    void          *thunk = life->close_thunk;
    M_thread_mutex_unlock(dev->io_lock);
    QX_dev_log_op_start(dev, "close", nullptr);

    // Comes before the close callback is stacked; otherwise the unwinding would end the close
    // itself with CANCEL.
    end_pending_ops(dev);
    dev->closing             = 1;
    dev->disconnect_expected = 1;
    // Keeps new opens out while the close runs, now that close_pending no longer does.
    set_op_running(dev, true);
    dev->result = QX_RESULT_SUCCESS;
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = nullptr;
    QX_push_cbs(dev, cb, thunk);
    M_thread_mutex_lock(dev->io_lock);
    bool opened = dev->opened && dev->io != nullptr;
    M_thread_mutex_unlock(dev->io_lock);
    // The driver's own close sequence is tried only on an open connection. If there is none, or it
    // declines, the connection is taken down directly.
    if (opened && dev->funcs.close != nullptr && dev->funcs.close(dev) == QX_RESULT_SUCCESS) {
        QX_dev_log_op_start(dev, "close device", nullptr);
        dev->result = QX_RESULT_SUCCESS;
        QX_op_run(dev, QX_close_disconnect_cb, dev);
        return;
    }
    M_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    QX_close_disconnect_cb(QX_RESULT_SUCCESS, nullptr, dev);
}

// A lent connection goes back to the server at once, which leaves dev->io null and lets the close
// finish here. An own connection that was open is disconnected instead, and the callback waits for
// the disconnect event.
void QX_close_disconnect_cb(QX_result_t, M_hash_dict_t *, void *thunk)
{
    auto        *dev  = static_cast<QX_dev_t *>(thunk);
    QX_dev_life *life = life_of(dev);
    if (life != nullptr && life->borrowed)
        let_go_io(dev, false);
    dev_flush_writes(dev);
    M_thread_mutex_lock(dev->io_lock);
    // Read and cleared in one hold of the mutex, so a second pass does not disconnect again but
    // goes on to finish the close.
    bool was_open = dev->opened != 0;
    dev->opened   = 0;
    M_io_t *io    = dev->io;
    if (io != nullptr && was_open) {
        dev->disconnect_expected = 1;
        M_io_disconnect(io);
        M_thread_mutex_unlock(dev->io_lock);
        return;
    }
    M_thread_mutex_unlock(dev->io_lock);
    // A connection that never came up has no disconnect to wait for.
    let_go_io(dev, false);
    dev->result = QX_RESULT_SUCCESS;
    QX_call_done_cb(dev);
}

/* ---- destroy --------------------------------------------------------------------- */

void QX_destroy_cb(QX_result_t, M_hash_dict_t *dict, void *thunk)
{
    auto          *dev  = static_cast<QX_dev_t *>(thunk);
    QX_dev_life   *life = life_of(dev);
    QX_dev_done_cb cb   = life != nullptr ? life->destroy_cb : nullptr;
    if (cb != nullptr)
        cb(QX_RESULT_SUCCESS, dict, life->destroy_thunk);
    free_handle(dev);
}

// True with a callback means that it will run once the close has ended, followed by the free.
// False for a valid handle means that there was nothing to close: the callback is not called, but
// the handle is still given up. In either case the caller must not use dev afterwards.
bool QX_destroy(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    if (dev == nullptr)
        return false;
    // The destroy is logged on the handle's loop (the log lines carry the
    // depth of the loop's callback stack).
    QX_dev_life *life = life_of(dev);
    if (cb == nullptr || life == nullptr) {
        free_handle(dev);
        return true;
    }
    // Stored before QX_close, since the loop may run QX_destroy_cb before that call returns.
    life->destroy_cb    = cb;
    life->destroy_thunk = thunk;
    if (QX_close(dev, QX_destroy_cb, dev))
        return true;
    free_handle(dev);
    return false;
}

// The order matters: the driver cleans up while the connection is still there, let_go_io then
// reads the borrowed mark from the life state, and only after that is the state freed. The
// engine's pointer is cleared next, so that life_of gives null during dev_free.
void QX_destroy_data(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    QX_dev_life *life = life_of(dev);
    if (dev->funcs.destroy != nullptr)
        dev->funcs.destroy(dev);
    dev->funcs.destroy = nullptr;
    let_go_io(dev, false);
    // Still set if the handle goes while an open waits for the server, which must not keep a
    // trigger that leads to freed memory.
    if (life != nullptr && life->ipc_trigger != nullptr) {
        QX_ipserver_trigger_forget(life->ipc_trigger);
        M_event_trigger_remove(life->ipc_trigger);
    }
    M_free(life);
    if (dev->engine != nullptr)
        dev->engine->life = nullptr;
    dev_free(dev);
}
