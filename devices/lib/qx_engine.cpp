// The operation engine: hand-over of operations to the loop, start checks,
// the done-callback stack, ending an operation, cancel, time-out, delay, the
// connection's event handler, the write path and the task timers.
#include "devices/lib/qx_dev_int.hpp"

#include <cstring>

using namespace zorvane::qx;

namespace {

// Carries a device operation from the caller's request to its done callback. QX_enqueue_op_start
// puts a start handler on the loop; QX_event_generic_cb checks the start, calls the driver entry
// and hands over to QX_op_run, which pushes the callback and queues the state machine. QX_run_sm
// steps the machine until it no longer waits, then queues QX_call_done_cb, which pops a callback,
// resets the handle and reports. Time-outs, cancels and lost connections end through the same
// callback. param_lock guards stored arguments and the waiting start, io_lock the connection and
// its flags; where both are needed, param_lock is taken first.
constexpr size_t k_num_slots = 50;
using generic_fp             = void (*)(void);
// Slots are found by offset, as if the table were an array of 50 function pointers. A member added
// to the struct needs k_num_slots raised with it.
static_assert(sizeof(QX_dev_funcs_t) == k_num_slots * sizeof(generic_fp), "driver table is 50 entries");

// Copies the entry out by byte offset: with 8-byte pointers, slot 3 is read from byte 24. memcpy
// avoids reading the struct through a pointer of another type. Numbers from 50 up count as absent.
bool slot_present(const QX_dev_t *dev, size_t slot)
{
    if (slot >= k_num_slots)
        return false;
    generic_fp fp = nullptr;
    std::memcpy(&fp, reinterpret_cast<const unsigned char *>(&dev->funcs) + slot * sizeof(fp), sizeof(fp));
    return fp != nullptr;
}

// Has no range check of its own: the slot must have passed QX_op_start first, as in
// QX_event_generic_cb. The entry is called with the handle as its only argument, so only slots
// with that signature may come here.
QX_result_t call_slot(QX_dev_t *dev, size_t slot)
{
    generic_fp fp = nullptr;
    std::memcpy(&fp, reinterpret_cast<const unsigned char *>(&dev->funcs) + slot * sizeof(fp), sizeof(fp));
    if (fp == nullptr)
        return QX_RESULT_FUNCNOTSUPPORTED;
    return reinterpret_cast<QX_result_t (*)(QX_dev_t *)>(fp)(dev);
}

// Asked before a general error text is written, so that a more exact one set earlier survives.
bool dict_has_error(const M_hash_dict_t *d)
{
    return d != nullptr && M_hash_dict_get(d, "error", nullptr);
}

// An answer that must not go through the device's stack: an operation
// refused while another one runs, or cancelled while it waited behind it.
struct apart_answer {
    QX_dev_done_cb cb;
    void          *thunk;
    QX_result_t    result;
    // Owned by this record and destroyed once cb returns, so cb must copy what it keeps.
    M_hash_dict_t *dict;
};

// Works from the record alone and does not touch the device handle, whose state belongs to another
// operation.
void apart_answer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto *a = static_cast<apart_answer *>(arg);
    if (a->cb != nullptr)
        a->cb(a->result, a->dict, a->thunk);
    M_hash_dict_destroy(a->dict);
    M_free(a);
}

// The answer goes through the loop instead of being called here, because QX_event_generic_cb still
// holds param_lock at this point.
void answer_apart(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk, QX_result_t result, const char *error)
{
    auto *a   = static_cast<apart_answer *>(M_malloc_zero(sizeof(apart_answer)));
    a->cb     = cb;
    a->thunk  = thunk;
    a->result = result;
    a->dict   = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(a->dict, "error", error);
    // This operation was never pushed, so its depth is one above the stack, the same number
    // op_start_ap logs for a start.
    QX_dev_log(dev, QX_LOG_INFO, "OP DONE RESULT (%zu): %s", QX_dev_stack_depth(dev) + 1, QX_result_to_str(result));
    // Once queued, the record belongs to apart_answer_cb. When queueing fails it is still owned
    // here and has to be freed.
    if (!M_event_queue_task(dev_loop(dev), apart_answer_cb, a)) {
        M_hash_dict_destroy(a->dict);
        M_free(a);
    }
}

} // namespace

// Reached through the timer that QX_enqueue_done_cb kicks, so the done callback runs from the loop
// and not from inside the machine or driver entry that ended.
void QX_event_done_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type == M_EVENT_TYPE_OTHER)
        QX_call_done_cb(static_cast<QX_dev_t *>(arg));
}


void QX_event_run_sm_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type == M_EVENT_TYPE_OTHER)
        QX_run_sm(static_cast<QX_dev_t *>(arg));
}


void QX_event_run_sm_cancel_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    // Status and selection prompts are withdrawn even when the machine is already gone, since the
    // user may still be looking at them.
    QX_emvstatus_update(dev, 0);
    QX_extselect_update(dev, 0, nullptr);
    if (dev->sm == nullptr)
        return;
    // The reset passes the cancel reason to the machine's cleanup, and the run after it steps the
    // machine on. When it no longer waits, QX_run_sm queues the done callback with the result set
    // by whoever cancelled.
    M_state_machine_reset(dev->sm, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    QX_run_sm(dev);
}

namespace {

void io_event_task_cb(M_event_t *event, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    // Passes a timer firing on as a connection event of type OTHER, which QX_event_cb takes as a
    // connect for QX_CONN_IPCLIENT handles only.
    QX_event_cb(event, M_EVENT_TYPE_OTHER, dev->io, dev);
}

} // namespace

void QX_event_timeout_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    timer_halt(dev->timeout_timer);
    QX_dev_log(dev, QX_LOG_INFO, "TIME OUT!");
    // A failure recorded before the time-out stands; only an unset or successful result becomes
    // TIMEOUT.
    if (dev->result == QX_RESULT_NONE || dev->result == QX_RESULT_SUCCESS)
        dev->result = QX_RESULT_TIMEOUT;
    // The link was being taken down on purpose and its disconnect did not come in time. The
    // operation ends here without waiting for it or cancelling a machine.
    if (dev->disconnect_expected) {
        QX_call_done_cb(dev);
        return;
    }
    // This only queues work on the loop, so the error text set after it is still in place when the
    // done callback reads the dictionary.
    QX_cancel_sm(dev);
    if (!dict_has_error(dev->result_dict))
        QX_dev_set_error(dev, "timeout");
}


void QX_event_delay_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    timer_halt(dev->delay_timer);
    // Set before the machine runs, so that the waiting state's next QX_op_delay returns false and
    // the state moves on.
    dev->delay_expired = 1;
    // Without a machine the delay was all that was left of the operation, so its end is the
    // operation's end.
    if (dev->sm != nullptr)
        QX_run_sm(dev);
    else
        QX_call_done_cb(dev);
}


// Runs on the loop for a request stored by QX_cancel. The callback in the store belongs to the
// cancel request, not to the operation: it is called only when the cancel could not be carried
// out. After a successful cancel the operation's own callback reports CANCEL and this one stays
// silent.
void QX_event_cancel_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto          *dev   = static_cast<QX_dev_t *>(arg);
    void          *cbp   = nullptr;
    void          *thunk = nullptr;
    QX_result_t    res   = QX_RESULT_INVALIDUSE;
    M_thread_mutex_lock(dev->param_lock);
    if (dev->params != nullptr) {
        M_hash_multi_u64_get_vp(dev->params, QX_PARAM_DONE_CB, &cbp);
        M_hash_multi_u64_get_vp(dev->params, QX_PARAM_THUNK, &thunk);
    }
    // Another QX_cancel may have set this while the request waited in the op_start slot. It must
    // not carry over to a later operation.
    dev->engine->queued_cancel = false;
    M_thread_mutex_lock(dev->io_lock);
    bool running = dev->op_running != 0;
    bool reboot  = dev->reboot_in_progress != 0;
    M_thread_mutex_unlock(dev->io_lock);
    // There must be a running operation with a machine or a reboot to stop; otherwise the caller
    // gets INVALIDUSE. A handle being closed or destroyed answers CANNOTRUN and is left to finish.
    if ((reboot || dev->sm != nullptr) && running) {
        if (!dev->closing && !dev->destroying) {
            QX_dev_log(dev, QX_LOG_INFO, "CANCEL OP");
            M_thread_mutex_lock(dev->io_lock);
            dev->reboot_in_progress = 0;
            M_thread_mutex_unlock(dev->io_lock);
            // Result and error text are in place before the machine is cancelled, so its done
            // callback finds them.
            dev->result = QX_RESULT_CANCEL;
            QX_dev_set_error(dev, "Cancel");
            QX_cancel_sm(dev);
            res = QX_RESULT_SUCCESS;
        } else {
            res = QX_RESULT_CANNOTRUN;
        }
    }
    M_hash_multi_destroy(dev->params);
    dev->params = nullptr;
    // QX_cancel takes a filled slot for an operation that has not reached the loop, so it has to
    // be empty once this handler is through.
    timer_drop(&dev->tasks.op_start);
    M_thread_mutex_unlock(dev->param_lock);
    // Called only after param_lock is released, so that the callback can enter the engine again
    // without meeting a held lock.
    if (res != QX_RESULT_SUCCESS && cbp != nullptr)
        reinterpret_cast<QX_dev_done_cb>(cbp)(res, nullptr, thunk);
}

namespace {

// Writes until the connection takes no more or nothing is left. On an error, a full connection
// included, the unsent bytes stay in write_buf for a later call, such as the one for the next
// write event.
void call_write(QX_dev_t *dev)
{
    for (;;) {
        // A queued block moves only into an empty buffer: write_meta applies to everything in the
        // buffer, and each block brings its own. This also keeps the order in which data was
        // added.
        if (M_buf_len(dev->write_buf) == 0) {
            M_llist_node *n = M_llist_first(dev->write_queue);
            if (n == nullptr)
                return;
            // Reads the layout that QX_dev_add_write makes: the meta pointer at byte 0, the length
            // at byte 8, the data from byte 16. A 5-byte frame is thus a 21-byte block. Taking the
            // node out hands the block over, so it is freed here.
            auto          *blk = static_cast<unsigned char *>(M_llist_take_node(n));
            M_io_meta_t   *meta;
            uint64_t       len;
            std::memcpy(&meta, blk, sizeof(meta));
            std::memcpy(&len, blk + 8, sizeof(len));
            M_buf_add_bytes(dev->write_buf, blk + 16, len);
            dev->write_meta = meta;
            M_free(blk);
        }
        // Held across the write so that the connection cannot be let go in the middle of it.
        M_thread_mutex_lock(dev->io_lock);
        M_io_error_t err = M_IO_ERROR_NOTCONNECTED;
        if (dev->io != nullptr)
            err = M_io_write_from_buf_meta(dev->io, dev->write_buf, dev->write_meta);
        M_thread_mutex_unlock(dev->io_lock);
        if (err != M_IO_ERROR_SUCCESS)
            return;
    }
}

} // namespace

void zorvane::qx::dev_flush_writes(QX_dev_t *dev)
{
    // Outside a hold there is nothing to do, since QX_dev_add_write has then already tried to
    // send.
    if (dev != nullptr && dev->engine != nullptr && dev->engine->write_hold != 0)
        call_write(dev);
}

namespace {

// A connection lent by the device server goes back to it marked broken, the
// server's own handle leaves it to the server, any other is destroyed.
void drop_connection(QX_dev_t *dev)
{
    dev_release_io(dev, true);
}

} // namespace

/* ---- hand-over -------------------------------------------------------------- */

QX_result_t QX_enqueue_op_start(QX_dev_t *dev, QX_op_start_handler handler)
{
    if (dev == nullptr)
        return QX_RESULT_INVALIDUSE;
    if (handler == nullptr)
        return QX_RESULT_SUCCESS;
    // The connection (and so the loop it runs on) can be let go by the
    // device's loop at any time: read both under the lock.
    M_thread_mutex_lock(dev->io_lock);
    // A running operation or a reboot counts as open too. A cancel must get through while a reboot
    // has the connection down, and a start made during another operation is refused later, on the
    // loop, with an answer to its callback.
    bool       ok   = dev->reboot_in_progress || dev->op_running || (dev->io != nullptr && dev->opened);
    M_event_t *loop = dev_loop(dev);
    M_thread_mutex_unlock(dev->io_lock);
    if (!ok) {
        // The handler that would have read these arguments will not run, so they are released
        // here. The caller learns of the refusal from the return value alone.
        M_hash_multi_destroy(dev->params);
        dev->params = nullptr;
        return QX_RESULT_NOTOPEN;
    }
    timer_drop(&dev->tasks.op_start);
    // A cancel meant for an earlier start must not end this one.
    dev->engine->queued_cancel = false;
    // An interval of 0 runs the handler on the next pass of the loop. The timer does not destroy
    // itself, so the slot stays valid, and marks the start as waiting, until the handler drops it.
    dev->tasks.op_start        = M_event_timer_oneshot(loop, 0, false, handler, dev);
    return dev->tasks.op_start != nullptr ? QX_RESULT_SUCCESS : QX_RESULT_GENERICFAIL;
}

// Start handlers ask this first, with param_lock held. True means that the start has been answered
// with CANCEL and its arguments freed, so the handler must not go on.
bool QX_dev_op_start_canceled(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    if (dev == nullptr || !dev->engine->queued_cancel)
        return false;
    dev->engine->queued_cancel = false;
    M_hash_multi_destroy(dev->params);
    dev->params = nullptr;
    M_thread_mutex_lock(dev->io_lock);
    bool busy = dev->op_running != 0;
    M_thread_mutex_unlock(dev->io_lock);
    // While another operation runs or has callbacks on the stack, the result and dictionary are
    // its own, so the answer takes the separate way. Otherwise it goes through the normal stack.
    if (busy || M_list_len(dev->done_cbs) != 0) {
        answer_apart(dev, cb, thunk, QX_RESULT_CANCEL, "Cancel");
    } else {
        dev->result = QX_RESULT_CANCEL;
        QX_dev_set_error(dev, "Cancel");
        QX_op_run(dev, cb, thunk);
    }
    timer_drop(&dev->tasks.op_start);
    return true;
}

// The format check is put on a declaration of its own, as compilers may not take the attribute on
// a definition. The 0 says that the arguments come in a va_list.
static QX_result_t op_start_ap(QX_dev_t *dev, size_t slot, const char *name, const char *fmt, va_list ap)
    M_PRINTF(4, 0);
// The first check that fails gives the result: an operation running, no open connection, then a
// missing driver entry. Result and dictionary are touched only after these have passed, so a
// refused start leaves the running operation's alone.
static QX_result_t op_start_ap(QX_dev_t *dev, size_t slot, const char *name, const char *fmt, va_list ap)
{
    if (dev == nullptr)
        return QX_RESULT_INVALIDUSE;
    if (name != nullptr)
        QX_dev_log(dev, QX_LOG_INFO, "OP START (%zu): %s", QX_dev_stack_depth(dev) + 1, name);
    if (!M_str_isempty(fmt))
        QX_dev_log_ap(dev, QX_LOG_PARAMS, fmt, ap);
    M_thread_mutex_lock(dev->io_lock);
    bool running = dev->op_running != 0;
    bool open    = dev->io != nullptr && dev->opened;
    M_thread_mutex_unlock(dev->io_lock);
    if (running)
        return QX_RESULT_OPRUNNING;
    if (!open)
        return QX_RESULT_NOTOPEN;
    if (!slot_present(dev, slot))
        return QX_RESULT_FUNCNOTSUPPORTED;
    // Starting from success means that a machine which ends without setting a result reports
    // success.
    dev->result = QX_RESULT_SUCCESS;
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return QX_RESULT_SUCCESS;
}

QX_result_t QX_op_start(QX_dev_t *dev, size_t slot, const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    QX_result_t r = op_start_ap(dev, slot, name, fmt, ap);
    va_end(ap);
    return r;
}

void QX_op_run(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    if (dev == nullptr)
        return;
    QX_push_cbs(dev, cb, thunk);
    QX_op_run_pushed(dev);
}

// For callers that have pushed their callback already. Without a machine the work was done when
// the driver entry returned, so only the done callback is queued. Either way it goes through the
// loop, and the callback does not run inside the start.
void QX_op_run_pushed(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    set_op_running(dev, true);
    if (dev->sm != nullptr) {
        M_state_machine_enable_trace(dev->sm, QX_trace_sm, dev);
        QX_enqueue_run_sm(dev);
    } else {
        QX_enqueue_done_cb(dev);
    }
}

// Takes the outcome of the start checks and the driver entry. Success runs the operation. A
// failure while another operation runs is answered apart; any other failure goes through the
// normal stack, so the caller hears of it through the same callback.
void QX_enqueue_op_start_run(QX_dev_t *dev, QX_dev_done_cb cb, QX_result_t start_result, void *thunk)
{
    if (dev == nullptr)
        return;
    if (start_result != QX_RESULT_SUCCESS) {
        M_thread_mutex_lock(dev->io_lock);
        bool busy = dev->op_running != 0;
        M_thread_mutex_unlock(dev->io_lock);
        if (busy) {
            // The running operation keeps its machine, time-out, delay, result
            // and dictionary; this one is answered on its own.
            M_hash_multi_destroy(dev->params);
            dev->params = nullptr;
            QX_dev_log_op_start_result(dev, start_result, false);
            answer_apart(dev, cb, thunk, start_result, "Operation start failure");
            timer_drop(&dev->tasks.op_start);
            return;
        }
        dev->result = start_result;
        if (!dict_has_error(dev->result_dict))
            QX_dev_set_error(dev, "Operation start failure");
        // The driver entry may have made a machine before it failed. Left in place, it would be
        // run by QX_op_run.
        M_state_machine_destroy(dev->sm);
        dev->sm = nullptr;
    }
    M_hash_multi_destroy(dev->params);
    dev->params = nullptr;
    QX_op_run(dev, cb, thunk);
    QX_dev_log_op_start_result(dev, start_result, true);
    // With the slot empty and op_running set, a QX_cancel from now on goes for the running
    // operation instead of a waiting start.
    timer_drop(&dev->tasks.op_start);
}

void QX_event_generic_cb(size_t slot, const char *name, QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    void *cbp   = nullptr;
    void *thunk = nullptr;
    // Held until the start is complete. A QX_cancel from another thread therefore either sets
    // queued_cancel before the check below or waits here and then finds the operation running.
    M_thread_mutex_lock(dev->param_lock);
    if (dev->params != nullptr) {
        M_hash_multi_u64_get_vp(dev->params, QX_PARAM_DONE_CB, &cbp);
        M_hash_multi_u64_get_vp(dev->params, QX_PARAM_THUNK, &thunk);
    }
    auto cb = reinterpret_cast<QX_dev_done_cb>(cbp);
    if (!QX_dev_op_start_canceled(dev, cb, thunk)) {
        QX_result_t r = QX_op_start(dev, slot, name, "%s", "");
        if (r == QX_RESULT_SUCCESS)
            r = call_slot(dev, slot);
        QX_enqueue_op_start_run(dev, cb, r, thunk);
    }
    M_thread_mutex_unlock(dev->param_lock);
}

/* ---- the stack -------------------------------------------------------------- */

void QX_push_cbs(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    if (dev == nullptr)
        return;
    // The two lists form one stack and must change together: a callback and its context sit at the
    // same position, added and taken at the end.
    M_list_insert(dev->done_cbs, reinterpret_cast<void *>(cb));
    M_list_insert(dev->done_thunks, thunk);
}

// Either out argument may be NULL, as QX_clear_cbs does to drop entries without calling them. On
// an empty stack the out arguments are left as they were, so callers set them beforehand.
bool QX_pop_cbs(QX_dev_t *dev, QX_dev_done_cb *cb, void **thunk)
{
    if (dev == nullptr || M_list_len(dev->done_cbs) == 0)
        return false;
    void *c = M_list_take_last(dev->done_cbs);
    void *t = M_list_take_last(dev->done_thunks);
    if (cb != nullptr)
        *cb = reinterpret_cast<QX_dev_done_cb>(c);
    if (thunk != nullptr)
        *thunk = t;
    return true;
}

void QX_clear_cbs(QX_dev_t *dev)
{
    while (QX_pop_cbs(dev, nullptr, nullptr)) {
    }
}

size_t QX_dev_stack_depth(QX_dev_t *dev)
{
    return dev == nullptr ? 0 : M_list_len(dev->done_cbs);
}

// Replaces an earlier error text. Callers that want to keep one ask dict_has_error first.
void QX_dev_set_error(QX_dev_t *dev, const char *error)
{
    if (dev == nullptr)
        return;
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, "error", error);
}

// Ends the top entry of the stack. If entries remain, an outer operation goes on and the handle
// stays busy; if none do, the handle returns to idle. The state is reset before the callback is
// called, because the callback may start the next step or operation at once.
void QX_call_done_cb(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    size_t depth = M_list_len(dev->done_cbs);
    if (depth != 0) {
        if (dev->result_dict != nullptr && M_hash_dict_num_keys(dev->result_dict) != 0) {
            char title[48];
            M_snprintf(title, sizeof(title), "OP DONE KVS (%zu):", depth);
            QX_dev_log_dict(dev, QX_LOG_DEBUG, title, dev->result_dict);
        }
        QX_dev_log_op_done(dev, static_cast<QX_result_t>(dev->result), true);
    }
    // A failed operation takes back the mark that the device will reboot by itself.
    if (dev->result != QX_RESULT_SUCCESS && dev->auto_reboot_expected) {
        QX_dev_log(dev, QX_LOG_INFO, "Device will NOT auto reboot as expected");
        QX_unmark_auto_reboot(dev);
    }
    QX_dev_done_cb cb    = nullptr;
    void          *thunk = nullptr;
    QX_pop_cbs(dev, &cb, &thunk);
    // Taken after the pop: of two entries one is left and the outer operation goes on, while
    // popping the only entry ends everything.
    bool           empty = M_list_len(dev->done_cbs) == 0;
    M_hash_dict_t *dict  = nullptr;
    if (!empty) {
        // The callback gets a copy, so that the outer operation can go on adding to the original.
        dict = dev->result_dict != nullptr ? M_hash_dict_duplicate(dev->result_dict) : nullptr;
    } else {
        dict             = dev->result_dict;
        dev->result_dict = nullptr;
        // Must come before the two callbacks are unset below, or the last status and request would
        // stay on display.
        QX_emvstatus_update(dev, 0);
        QX_extselect_update(dev, 0, nullptr);
    }
    if (timer_halt(dev->timeout_timer))
        QX_dev_log(dev, QX_LOG_WARN, "Auto stopping timeout timer");
    timer_halt(dev->delay_timer);
    dev->delay_active = dev->delay_interrupted = dev->delay_expired = 0;
    // Saved before the reset to NONE, the value by which later code sees that no result has been
    // set.
    auto result = static_cast<QX_result_t>(dev->result);
    dev->result = QX_RESULT_NONE;
    if (empty) {
        timer_halt(dev->reconnect_timer);
        dev->auto_reboot_expected = 0;
        // These flags fall only when the stack is empty. Clearing op_running for a nested end
        // would let a new operation start in the middle of the outer one.
        M_thread_mutex_lock(dev->io_lock);
        dev->op_running          = 0;
        dev->closing             = 0;
        dev->disconnect_expected = 0;
        M_thread_mutex_unlock(dev->io_lock);
        // Status and selection callbacks belong to one operation; the next one has to bring its
        // own.
        dev->status_cb       = nullptr;
        dev->status_thunk    = nullptr;
        dev->extselect_cb    = nullptr;
        dev->extselect_thunk = nullptr;
        M_free(dev->extselect_answer);
        dev->extselect_answer = nullptr;
        // Messages left over from this operation could be read as answers to the next one, so they
        // go unless the driver asked to keep them.
        if (dev->engine == nullptr || !dev->engine->keep_pending)
            QX_messaging_clear_pending_messages(dev);
    }
    // The old machine is gone before op_done and the callback run, so that one set up there in
    // dev->sm is not destroyed by this call.
    M_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    if (dev->funcs.op_done != nullptr)
        dev->funcs.op_done(dev, QX_OPDONE_REASON_ENDED);
    if (cb != nullptr)
        cb(result, dict, thunk);
    // The dictionary, copy or original, stays owned here, so the callback must copy what it wants
    // to keep.
    M_hash_dict_destroy(dict);
}

/* ---- cancel, time-out, delay ---------------------------------------------- */

QX_result_t QX_cancel(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    if (dev == nullptr || cb == nullptr)
        return QX_RESULT_INVALIDUSE;
    QX_result_t r = QX_RESULT_NOTOPEN;
    M_thread_mutex_lock(dev->param_lock);
    // On this path cb is not stored: the waiting operation's own callback will report CANCEL.
    if (dev->tasks.op_start != nullptr) {
        // The operation has not reached the loop yet: it ends there with CANCEL.
        dev->engine->queued_cancel = true;
        M_thread_mutex_lock(dev->io_lock);
        dev->reboot_in_progress = 0;
        M_thread_mutex_unlock(dev->io_lock);
        r = QX_RESULT_SUCCESS;
    } else {
        M_thread_mutex_lock(dev->io_lock);
        bool can = dev->reboot_in_progress || dev->op_running || (dev->io != nullptr && dev->opened);
        M_thread_mutex_unlock(dev->io_lock);
        if (can) {
            // The request travels like an operation, through the parameter store and the op_start
            // slot. What was in the store belongs to a start already dealt with, as the slot is
            // empty here.
            M_hash_multi_destroy(dev->params);
            dev->params = M_hash_multi_create(0);
            M_hash_multi_u64_insert_vp(dev->params, QX_PARAM_DONE_CB, reinterpret_cast<void *>(cb), nullptr);
            M_hash_multi_u64_insert_vp(dev->params, QX_PARAM_THUNK, thunk, nullptr);
            r = QX_enqueue_op_start(dev, QX_event_cancel_cb);
        }
    }
    M_thread_mutex_unlock(dev->param_lock);
    return r;
}

// Stops what could still move the operation on and queues the machine's cleanup. Result and error
// text are left to the caller. Without a machine or a running reconnect timer, nothing is queued.
void QX_cancel_sm(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    QX_dev_log(dev, QX_LOG_INFO, "CANCEL SM");
    timer_halt(dev->timeout_timer);
    timer_halt(dev->delay_timer);
    M_thread_mutex_lock(dev->io_lock);
    dev->reboot_in_progress = 0;
    M_thread_mutex_unlock(dev->io_lock);
    // A running reconnect timer means that the operation was waiting to connect again. With the
    // timer stopped, its end has to be queued here.
    if (timer_halt(dev->reconnect_timer))
        QX_enqueue_done_cb(dev);
    // During a close the disconnect is still to come and must go on counting as expected.
    if (!dev->closing)
        dev->disconnect_expected = 0;
    if (dev->sm != nullptr)
        QX_enqueue_run_sm_cancel(dev);
}

void QX_run_sm(QX_dev_t *dev)
{
    if (dev == nullptr || dev->sm == nullptr)
        return;
    // Something other than the delay timer, such as a message, has woken the machine. The mark
    // makes the state's next QX_op_delay return false.
    if (dev->delay_active && !dev->delay_expired)
        dev->delay_interrupted = 1;
    // The state lines are traced only while the device's log takes them:
    // the machine builds each state's path for its trace callback.
    M_state_machine_enable_trace(dev->sm, zorvane::qx::log_wants(dev, QX_LOG_TRACE) ? QX_trace_sm : nullptr, dev);
    M_state_machine_status_t st = M_state_machine_run(dev->sm, dev);
    // Any status but WAIT, success or failure, ends the machine. The done callback is queued and
    // not called, so that the caller of QX_run_sm can finish its own work first.
    if (st != M_STATE_MACHINE_STATUS_WAIT) {
        M_state_machine_destroy(dev->sm);
        dev->sm = nullptr;
        QX_enqueue_done_cb(dev);
    } else if (QX_messaging_has_read_messages_pending(dev)) {
        // One read can bring several messages while a run may take only one. Without another run
        // the rest would lie there until the next event.
        QX_enqueue_run_sm(dev);
    }
}

// A state calls this each time it runs: true means keep waiting, false means go on. With 500 ms,
// the first call starts the timer and returns true; the first call after the timer fired or
// something interrupted the wait returns false and ends the delay, so the call after that would
// start a new one. A delay of 0 returns false at once.
bool QX_op_delay(QX_dev_t *dev, uint64_t ms)
{
    if (dev == nullptr || ms == 0)
        return false;
    if (!dev->delay_active) {
        dev->delay_active      = 1;
        dev->delay_interrupted = 0;
        dev->delay_expired     = 0;
        timer_kick(dev, &dev->delay_timer, QX_event_delay_cb, ms);
        return true;
    }
    if (dev->delay_expired || dev->delay_interrupted) {
        dev->delay_active = 0;
        return false;
    }
    return true;
}

// Lets the next QX_op_delay start a full delay, whatever became of the last one.
void QX_op_delay_reset(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    dev->delay_active = dev->delay_interrupted = dev->delay_expired = 0;
    timer_halt(dev->delay_timer);
}

// The setting stays until the driver changes it; QX_call_done_cb reads it without resetting it.
void QX_dev_keep_pending_messages(QX_dev_t *dev, bool keep)
{
    if (dev != nullptr && dev->engine != nullptr)
        dev->engine->keep_pending = keep;
}

// A time-out already running starts again with the new interval, as both use the same slot.
void QX_dev_start_timeout(QX_dev_t *dev, uint64_t ms)
{
    if (dev != nullptr)
        timer_kick(dev, &dev->timeout_timer, QX_event_timeout_cb, ms);
}

void QX_dev_stop_timeout(QX_dev_t *dev)
{
    if (dev != nullptr)
        timer_halt(dev->timeout_timer);
}

// Calls made before the loop gets to the timer fold into one firing, so an end queued twice in a
// row calls one done callback. The other two enqueue functions work the same way.
void QX_enqueue_done_cb(QX_dev_t *dev)
{
    if (dev != nullptr)
        timer_kick(dev, &dev->tasks.done, QX_event_done_cb, 0);
}

void QX_enqueue_run_sm(QX_dev_t *dev)
{
    if (dev != nullptr)
        timer_kick(dev, &dev->tasks.run_sm, QX_event_run_sm_cb, 0);
}

void QX_enqueue_run_sm_cancel(QX_dev_t *dev)
{
    if (dev != nullptr)
        timer_kick(dev, &dev->tasks.run_sm_cancel, QX_event_run_sm_cancel_cb, 0);
}

/* ---- connection events ------------------------------------------------------ */

namespace {

// The link went away while it was being taken down on purpose: the result
// that asked for the disconnect stands (success when none was set).
void end_expected_disconnect(QX_dev_t *dev)
{
    QX_messaging_clear_pending_messages(dev);
    dev->auto_reboot_expected = 0;
    timer_halt(dev->timeout_timer);
    if (dev->result == QX_RESULT_NONE)
        dev->result = QX_RESULT_SUCCESS;
    dev->disconnect_expected = 0;
    // Goes before the done callback, so that the callback finds the connection released.
    drop_connection(dev);
    QX_call_done_cb(dev);
}

} // namespace

void QX_event_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *arg)
{
    auto *dev = static_cast<QX_dev_t *>(arg);
    if (dev == nullptr)
        return;
    (void)io;
    switch (type) {
        case M_EVENT_TYPE_CONNECTED:
        case M_EVENT_TYPE_OTHER: {
            if (type == M_EVENT_TYPE_OTHER && dev->conn_type != QX_CONN_IPCLIENT)
                return;
            M_thread_mutex_lock(dev->io_lock);
            // A connect event for a handle already open is ignored, so the connect steps do not
            // run twice for one connection.
            bool opened = dev->opened != 0;
            M_thread_mutex_unlock(dev->io_lock);
            if (!opened)
                dev_connected(dev, event);
            return;
        }
        case M_EVENT_TYPE_READ: {
            M_thread_mutex_lock(dev->io_lock);
            // One call reads until the connection has nothing more (a short
            // read ends it), so no second call is needed to find that out.
            bool first_ok = false;
            if (dev->io != nullptr)
                first_ok = M_io_read_into_parser(dev->io, dev->read_parser) == M_IO_ERROR_SUCCESS;
            M_thread_mutex_unlock(dev->io_lock);
            // Nothing new was read, so no message can have been completed and the machine is not
            // woken.
            if (!first_ok)
                return;
            // Incoming data cuts a delay short, as it may be what the state is waiting for. With
            // the interrupted mark set, QX_op_delay returns false in the run below.
            if (dev->sm != nullptr) {
                timer_halt(dev->delay_timer);
                if (dev->delay_active) {
                    dev->delay_interrupted = 1;
                    QX_dev_log(dev, QX_LOG_TRACE, "Delay timer interrupted due to read");
                }
            }
            // On ACK/NAK links the ACK of what came in and the frames the
            // machine sends in answer leave in one write: the terminal sees
            // the same bytes in the same order. Not while the device log
            // takes I/O lines (its trace shows each write on its own).
            const bool hold = dev->engine != nullptr && dev->messaging_type == QX_MESSAGING_ACKNAK &&
                              !zorvane::qx::log_wants(dev, QX_LOG_IO);
            // A count, not a flag, so holds can overlap. Each increment needs its decrement, or
            // writes would go on gathering unsent.
            if (hold)
                dev->engine->write_hold++;
            // Has to come before the run, so that the machine finds the messages just received.
            QX_messaging_record_message(dev);
            QX_run_sm(dev);
            if (hold) {
                dev->engine->write_hold--;
                call_write(dev);
            }
            return;
        }
        case M_EVENT_TYPE_WRITE:
            // The connection can take data again: goes on with what the last call_write had to
            // leave.
            call_write(dev);
            return;
        case M_EVENT_TYPE_DISCONNECTED: {
            // A cancel from a caller's thread may clear the reboot flag.
            M_thread_mutex_lock(dev->io_lock);
            bool rebooting = dev->reboot_in_progress != 0;
            M_thread_mutex_unlock(dev->io_lock);
            if (rebooting)
                QX_dev_log(dev, QX_LOG_INFO, "DISCONNECT: During reboot");
            else if (dev->disconnect_expected)
                QX_dev_log(dev, QX_LOG_INFO, "DISCONNECT: %sexpected", "");
            else
                QX_dev_log(dev, QX_LOG_ERROR, "DISCONNECT: %sexpected", "NOT ");
            // During a reboot the lost link is not treated as the expected end, even if a
            // disconnect was expected; it takes the general way below.
            if (!rebooting && dev->disconnect_expected) {
                end_expected_disconnect(dev);
                return;
            }
            QX_messaging_clear_pending_messages(dev);
            dev->auto_reboot_expected = 0;
            timer_halt(dev->timeout_timer);
            // A link lost in a reboot gets the result but no error text, and the machine is not
            // reset. An unexpected loss gets both.
            if (rebooting) {
                dev->result = QX_RESULT_DEVICE_DISCONNECTED;
            } else {
                if (dev->sm != nullptr)
                    M_state_machine_reset(dev->sm, M_STATE_MACHINE_CLEANUP_REASON_NONE);
                dev->result = QX_RESULT_DEVICE_DISCONNECTED;
                QX_dev_set_error(dev, "Device unexpectedly disconnected");
            }
            drop_connection(dev);
            QX_call_done_cb(dev);
            return;
        }
        case M_EVENT_TYPE_ERROR:
        case M_EVENT_TYPE_ACCEPT: {
            char err[256] = {0};
            // The error text belongs to the connection, so it has to be read before
            // drop_connection lets that go.
            M_thread_mutex_lock(dev->io_lock);
            if (dev->io != nullptr)
                M_io_get_error_string(dev->io, err, sizeof(err));
            bool rebooting = dev->reboot_in_progress != 0;
            M_thread_mutex_unlock(dev->io_lock);
            if (err[0] == '\0')
                M_str_cpy(err, sizeof(err), "Failure");
            if (type == M_EVENT_TYPE_ERROR && dev->disconnect_expected && !rebooting) {
                // The connection failed while it was being taken down on
                // purpose (a peer resetting the link it was told to leave):
                // it ends as the expected disconnect does, and the result
                // that asked for the disconnect stands.
                QX_dev_log(dev, QX_LOG_INFO, "DISCONNECT: expected (%s)", err);
                end_expected_disconnect(dev);
                return;
            }
            QX_dev_log(dev, QX_LOG_ERROR, "Error event: %s", err);
            QX_messaging_clear_pending_messages(dev);
            drop_connection(dev);
            dev->result = QX_RESULT_GENERICFAIL;
            M_thread_mutex_lock(dev->io_lock);
            // A reboot set to keep retrying outlives a failed attempt: its flag stays and no error
            // text is written, though the done callback still gets GENERICFAIL. In any other case
            // the reboot ends here.
            bool retrying = dev->reboot_in_progress && dev->reboot_info.keep_retrying;
            if (!retrying)
                dev->reboot_in_progress = 0;
            M_thread_mutex_unlock(dev->io_lock);
            if (!retrying)
                QX_dev_set_error(dev, err);
            QX_call_done_cb(dev);
            return;
        }
    }
}

/* ---- write path ------------------------------------------------------------- */

bool QX_dev_add_write(QX_dev_t *dev, const unsigned char *data, size_t len, M_io_meta_t *meta)
{
    // An empty write counts as done. False means that nothing was taken and the caller still has
    // the data to send.
    if (dev == nullptr || data == nullptr || len == 0)
        return true;
    bool queue = false;
    // With blocks already queued, new data must go behind them to keep the order; a handle that
    // does not queue refuses it.
    if (M_llist_len(dev->write_queue) != 0) {
        if (!dev->write_queueing)
            return false;
        queue = true;
    } else if (M_buf_len(dev->write_buf) == 0 || !dev->write_queueing) {
        // The buffer has one write_meta for all its bytes, so unsent bytes can be added to only
        // when the meta is the same. A handle that queues does not add to them at all and puts the
        // new data in a block of its own.
        if (M_buf_len(dev->write_buf) != 0 && dev->write_meta != meta)
            return false;
        M_buf_add_bytes(dev->write_buf, data, len);
        dev->write_meta = meta;
    } else {
        queue = true;
    }
    if (queue) {
        // The 16-byte head holds the meta pointer, padded to 8 bytes, and the length. The padding
        // is 0 bytes with 8-byte pointers and 4 bytes with 4-byte ones, so the length is at byte 8
        // either way.
        auto    *blk = static_cast<unsigned char *>(M_malloc(16 + len));
        uint64_t l   = len;
        std::memcpy(blk, &meta, sizeof(meta));
        std::memset(blk + sizeof(meta), 0, 8 - sizeof(meta));
        std::memcpy(blk + 8, &l, 8);
        std::memcpy(blk + 16, data, len);
        M_llist_insert(dev->write_queue, blk);
    }
    // The result is true even when the connection takes nothing now; the bytes then wait for the
    // next write event.
    if (dev->engine == nullptr || dev->engine->write_hold == 0)
        call_write(dev);
    return true;
}

bool QX_dev_has_write_data(QX_dev_t *dev)
{
    // The queue need not be looked at: blocks are queued only behind a buffer that holds data, and
    // call_write refills an empty buffer from the queue.
    return dev != nullptr && M_buf_len(dev->write_buf) != 0;
}

void QX_dev_clear_write_data(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    // What a read's hold gathered (the ACK of each good frame, first of all)
    // counts as written: it goes out before anything unsent is dropped.
    zorvane::qx::dev_flush_writes(dev);
    M_buf_truncate(dev->write_buf, 0);
    M_llist_node *n;
    // Removing a node also frees its block, through the M_free that dev_alloc gave the list.
    while ((n = M_llist_first(dev->write_queue)) != nullptr)
        M_llist_remove_node(n);
}

/* ---- per-connection timers ---------------------------------------------------- */


void QX_dev_setup_queued_tasks(M_event_t *event, QX_dev_t *dev)
{
    if (dev == nullptr || event == nullptr)
        return;
    struct {
        M_event_timer_t  **slot;
        M_event_callback_t cb;
        bool               task;
    } const timers[] = {
        {&dev->timeout_timer, QX_event_timeout_cb, false},
        {&dev->delay_timer, QX_event_delay_cb, false},
        {&dev->reconnect_timer, QX_event_reboot_delay_cb, false},
        {&dev->tasks.done, QX_event_done_cb, true},
        {&dev->tasks.run_sm, QX_event_run_sm_cb, true},
        {&dev->tasks.run_sm_cancel, QX_event_run_sm_cancel_cb, true},
        {&dev->tasks.io_event, io_event_task_cb, true},
        {&dev->tasks.close, QX_event_close_dev_cb, true},
        {&dev->tasks.close_cancel, QX_event_close_cancel_cb, true},
    };
    // A timer is tied to the loop it was made on, and a new connection may run on another. So each
    // slot is emptied and filled anew; firings still pending on the old timers are lost. The new
    // timers stand still until timer_kick starts them.
    for (const auto &t : timers) {
        timer_drop(t.slot);
        *t.slot = M_event_timer_add(event, t.cb, dev);
        M_event_timer_set_firecount(*t.slot, 1);
    }
    QX_messaging_setup_timers(event, dev);
}

/* ---- traces ------------------------------------------------------------------- */

void QX_trace_sm(M_state_machine_trace_t trace, uint64_t, const char *, uint64_t, const char *,
                 const char *fulldescr, uint64_t, M_state_machine_status_t status, bool run_sub, uint64_t,
                 void *thunk)
{
    auto *dev = static_cast<QX_dev_t *>(thunk);
    // Lines for a state that only ran a sub-machine are left out.
    if (run_sub)
        return;
    // A start is logged for each remaining state, a finish only when the state waits, which shows
    // where the machine came to rest.
    if (trace == M_STATE_MACHINE_TRACE_STATE_START)
        QX_dev_log(dev, QX_LOG_TRACE, "State: %s", M_str_safe(fulldescr));
    else if (trace == M_STATE_MACHINE_TRACE_STATE_FINISH && status == M_STATE_MACHINE_STATUS_WAIT)
        QX_dev_log(dev, QX_LOG_TRACE, "State: %s: WAIT", M_str_safe(fulldescr));
}

void QX_trace_io(void *arg, M_io_trace_type_t type, M_event_type_t, const unsigned char *data, size_t data_len)
{
    auto *dev = static_cast<QX_dev_t *>(arg);
    // Plain events are left out, and a read or write goes on only when some output takes I/O
    // lines, which saves formatting the bytes for nothing.
    if (type == M_IO_TRACE_TYPE_EVENT || !zorvane::qx::log_wants(dev, QX_LOG_IO))
        return;
    const char *what = type == M_IO_TRACE_TYPE_READ ? "READ" : type == M_IO_TRACE_TYPE_WRITE ? "WRITE" : "UNKNOWN";
    // The driver's feed goes along with the bytes, so that its redaction can be applied to the
    // trace; NULL when none is set.
    QX_dev_log_io(dev, QX_LOG_IO, what, type, data, data_len, dev->engine != nullptr ? dev->engine->trace_feed : nullptr);
}
