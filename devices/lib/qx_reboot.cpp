// Reboot and reconnect: the reboot operation, the automatic reboot marks of
// drivers, the callbacks that wait for the disconnect, the reconnect timer
// and the callback that judges each reconnect attempt.
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_life.h>

using namespace zorvane::qx;

namespace {

// Carries a device through a reboot by stacking callbacks on the handle, the newest running first.
// The forced disconnect runs, then the wait for the disconnect, which arms the reconnect timer;
// each firing tries to open the connection, and the retry callback either finishes or arms the
// timer again. reboot_in_progress, guarded by io_lock, tells each callback whether the reboot
// still runs; once it is clear they pass control down the stack. The caller's callback lies below
// these entries, so it hears the outcome last.
bool rebooting(QX_dev_t *dev)
{
    M_thread_mutex_lock(dev->io_lock);
    bool r = dev->reboot_in_progress != 0;
    M_thread_mutex_unlock(dev->io_lock);
    return r;
}

void set_rebooting(QX_dev_t *dev, bool on)
{
    M_thread_mutex_lock(dev->io_lock);
    dev->reboot_in_progress = on ? 1 : 0;
    M_thread_mutex_unlock(dev->io_lock);
}

// Tests the length first because n - 1 would wrap on an empty list.
bool newest_is(QX_dev_t *dev, QX_dev_done_cb cb)
{
    size_t n = M_list_len(dev->done_cbs);
    return n != 0 && M_list_at(dev->done_cbs, n - 1) == reinterpret_cast<const void *>(cb);
}

// Removes the oldest stack entry holding cb, with its thunk.
void remove_oldest(QX_dev_t *dev, QX_dev_done_cb cb)
{
    size_t n = M_list_len(dev->done_cbs);
    for (size_t i = 0; i < n; i++) {
        if (M_list_at(dev->done_cbs, i) == reinterpret_cast<const void *>(cb)) {
            // The two lists run in parallel, so both lose the same index; otherwise later
            // callbacks would get another entry's thunk.
            M_list_remove_at(dev->done_cbs, i);
            M_list_remove_at(dev->done_thunks, i);
            return;
        }
    }
}

void start_reconnect_timer(QX_dev_t *dev, int64_t ms)
{
    // A negative delay counts as 0, since the cast would turn -1 into a wait of 2^64 - 1 ms.
    timer_kick(dev, &dev->reconnect_timer, QX_event_reboot_delay_cb, ms > 0 ? static_cast<uint64_t>(ms) : 0);
}

void op_done(QX_dev_t *dev, uint32_t reason)
{
    if (dev->funcs.op_done != nullptr)
        dev->funcs.op_done(dev, reason);
}

// Ends the reboot operation with the stored result: the pending retry entry
// (when newest) goes first so that the caller's callback gets the result.
void end_reboot(QX_dev_t *dev)
{
    // The flag clears before the stack runs. A retry entry left on top would then take its branch
    // for a reboot ended from outside and report op_done again, which is why it is popped unrun.
    set_rebooting(dev, false);
    if (newest_is(dev, QX_reboot_retry_cb))
        QX_pop_cbs(dev, nullptr, nullptr);
    QX_call_done_cb(dev);
}

} // namespace

QX_result_t QX_dev_reboot(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    if (dev == nullptr || cb == nullptr)
        return QX_RESULT_INVALIDUSE;
    dev->needs_reboot = 0;
    QX_result_t r = QX_op_start(dev, 11, "reboot", "%s", "");
    if (r != QX_RESULT_SUCCESS)
        return r;
    r = dev->funcs.reboot(dev);
    if (r != QX_RESULT_SUCCESS) {
        // Nothing is marked or pushed yet, so only the machine has to be undone. The caller learns
        // of the failure from the return value, not from cb.
        M_state_machine_destroy(dev->sm);
        dev->sm = nullptr;
        QX_dev_log_op_start_result(dev, r, false);
        return r;
    }
    // Set before the machine can run: with reboot_in_progress clear, the forced disconnect would
    // pass straight on and no reconnect would start.
    M_thread_mutex_lock(dev->io_lock);
    dev->disconnect_expected = 1;
    dev->reboot_in_progress  = 1;
    M_thread_mutex_unlock(dev->io_lock);
    // Every callback is on the stack before the loop can run the machine
    // (a caller's thread is not the loop's).
    QX_push_cbs(dev, cb, thunk);
    QX_setup_reboot(dev);
    QX_op_run_pushed(dev);
    return QX_RESULT_SUCCESS;
}

// Needs the callback that is to hear the outcome on the stack already. The forced disconnect is
// pushed last so that it runs first, and the disconnect it causes then reaches the entry below.
void QX_setup_reboot(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    QX_dev_log_op_start_result(dev, QX_RESULT_SUCCESS, true);
    QX_dev_log_op_start(dev, "Reboot wait", nullptr);
    QX_push_cbs(dev, QX_reboot_disconnect_cb, dev);
    QX_dev_log_op_start(dev, "Force disconnect", nullptr);
    QX_push_cbs(dev, QX_reboot_force_disconnect_cb, dev);
}

// For an operation after which the device reboots by itself. The entries go on top of the stack,
// so callbacks already there wait until the reconnect is over. QX_unmark_auto_reboot takes all of
// it back.
void QX_mark_auto_reboot(QX_dev_t *dev, QX_result_t (*open_hook)(QX_dev_t *), void (*done_hook)(QX_dev_t *))
{
    if (dev == nullptr)
        return;
    M_thread_mutex_lock(dev->io_lock);
    dev->disconnect_expected  = 1;
    dev->reboot_in_progress   = 1;
    dev->auto_reboot_expected = 1;
    M_thread_mutex_unlock(dev->io_lock);
    dev->funcs.reboot_open_hook = open_hook;
    dev->funcs.reboot_done_hook = done_hook;
    QX_setup_reboot(dev);
}

void QX_unmark_auto_reboot(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    M_thread_mutex_lock(dev->io_lock);
    dev->disconnect_expected  = 0;
    dev->reboot_in_progress   = 0;
    dev->auto_reboot_expected = 0;
    M_thread_mutex_unlock(dev->io_lock);
    dev->funcs.reboot_open_hook = nullptr;
    dev->funcs.reboot_done_hook = nullptr;
    // Searches from the bottom and takes out one entry per call, so the pair is found even when
    // newer callbacks were pushed above it.
    remove_oldest(dev, QX_reboot_disconnect_cb);
    remove_oldest(dev, QX_reboot_force_disconnect_cb);
}

void QX_reboot_force_disconnect_cb(QX_result_t result, M_hash_dict_t *, void *thunk)
{
    auto *dev   = static_cast<QX_dev_t *>(thunk);
    dev->result = result;
    if (rebooting(dev)) {
        // Flushes before disconnecting, so that writes still queued are not cut off by it.
        zorvane::qx::dev_flush_writes(dev);
        M_thread_mutex_lock(dev->io_lock);
        M_io_t *io = dev->io;
        if (io != nullptr) {
            QX_dev_log(dev, QX_LOG_DEBUG, "QX REBOOT: Forcing disconnect");
            M_io_disconnect(io);
        }
        M_thread_mutex_unlock(dev->io_lock);
        // The disconnect event goes on to the next entry.
        if (io != nullptr)
            return;
    }
    // Reached when no reboot runs or no connection is left: no disconnect event will come, so the
    // next entry is queued here.
    QX_enqueue_done_cb(dev);
}

// While the reboot runs, an error result starts the reconnect just as success does, because losing
// the connection is expected here.
void QX_reboot_disconnect_cb(QX_result_t result, M_hash_dict_t *, void *thunk)
{
    auto *dev   = static_cast<QX_dev_t *>(thunk);
    dev->result = result;
    if (!rebooting(dev)) {
        QX_enqueue_done_cb(dev);
        return;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "QX REBOOT: Initiating reconnect after reboot disconnect");
    // Each reboot counts its attempts from 0. A first delay of 0 means none is set: with
    // first_delay_ms 0 and retry_delay_ms 2000 the first attempt waits 2000 ms.
    dev->reboot_info.attempts = 0;
    int64_t first             = dev->reboot_info.first_delay_ms;
    start_reconnect_timer(dev, first != 0 ? first : dev->reboot_info.retry_delay_ms);
}

void QX_event_reboot_delay_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    timer_halt(dev->reconnect_timer);
    M_thread_mutex_lock(dev->io_lock);
    bool opened = dev->opened != 0 && dev->io != nullptr;
    M_thread_mutex_unlock(dev->io_lock);
    // The handle is already connected, so a second open is skipped and the reboot ends with the
    // result stored so far.
    if (opened) {
        end_reboot(dev);
        return;
    }
    QX_dev_log(dev, QX_LOG_INFO, "QX REBOOT: Attempting reconnect");
    QX_reboot_info_t *ri = &dev->reboot_info;
    // Tested before the count rises: with max_attempts 3, the firings that find 0, 1, 2 and 3 go
    // on to open, and the fifth finds 4 and times out.
    if (ri->attempts > ri->max_attempts) {
        // The last attempt's error text is worked into the new one, so the timeout still tells why
        // reconnecting failed.
        const char *prev = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        char        err[320];
        if (!M_str_isempty(prev))
            M_snprintf(err, sizeof(err), "Reconnect timeout: %s", prev);
        else
            M_str_cpy(err, sizeof(err), "Reconnect timeout");
        QX_dev_set_error(dev, err);
        dev->result = QX_RESULT_TIMEOUT;
        op_done(dev, QX_OPDONE_REASON_RECONNECT_TIMEOUT);
        end_reboot(dev);
        return;
    }
    ri->attempts++;
    QX_dev_log_op_start(dev, "Reboot retry", nullptr);
    // After a failed attempt the entry is still on the stack; pushing it again would leave a
    // second one to run after the reboot ended.
    if (!newest_is(dev, QX_reboot_retry_cb)) {
        QX_push_cbs(dev, QX_reboot_retry_cb, dev);
        QX_dev_log_op_start_result(dev, QX_RESULT_SUCCESS, true);
    }
    char buf[256];
    if (QX_dev_open_conn(dev, QX_get_event(), buf, sizeof(buf)))
        return;
    QX_dev_log(dev, QX_LOG_INFO, "Device connection create FAIL: %s", buf);
    // The open failed at once, so the retry callback is not awaited and the timer is armed here.
    // The attempt was counted, so max_attempts still bounds these retries.
    if (ri->keep_retrying) {
        start_reconnect_timer(dev, ri->retry_delay_ms);
        return;
    }
    QX_dev_set_error(dev, "Open failure");
    dev->result = QX_RESULT_GENERICFAIL;
    op_done(dev, QX_OPDONE_REASON_RECONNECT_FAILED);
    end_reboot(dev);
}

// Runs with its own entry already off the stack, which is why a failed attempt pushes it back.
// Success ends the reboot, a failure while it runs waits for the next attempt, and a call after
// the flag was cleared reports an end from outside.
void QX_reboot_retry_cb(QX_result_t result, M_hash_dict_t *, void *thunk)
{
    auto *dev = static_cast<QX_dev_t *>(thunk);
    if (rebooting(dev)) {
        if (result == QX_RESULT_SUCCESS) {
            QX_dev_log(dev, QX_LOG_INFO, "QX REBOOT: Not retrying reconnect: %s", QX_result_to_str(result));
            dev->result = QX_RESULT_SUCCESS;
            if (dev->funcs.reboot_done_hook != nullptr) {
                M_thread_mutex_lock(dev->io_lock);
                dev->reboot_in_progress  = 0;
                dev->disconnect_expected = 0;
                M_thread_mutex_unlock(dev->io_lock);
                // The old machine goes and sm is null before the hook runs, so a machine found
                // afterwards is one the hook set. It then runs before the done callback; without
                // one the callback is queued at once.
                M_state_machine_destroy(dev->sm);
                dev->sm = nullptr;
                dev->funcs.reboot_done_hook(dev);
                if (dev->sm != nullptr) {
                    M_state_machine_enable_trace(dev->sm, QX_trace_sm, dev);
                    QX_enqueue_run_sm(dev);
                } else {
                    QX_enqueue_done_cb(dev);
                }
                return;
            }
            set_rebooting(dev, false);
            QX_enqueue_done_cb(dev);
            return;
        }
        QX_dev_log(dev, QX_LOG_INFO, "QX REBOOT: Retrying reconnect: %s", QX_result_to_str(result));
        dev->result = result;
        // Stays on the stack while the timer waits, so that a cancel in
        // between is reported as the reboot's.
        QX_push_cbs(dev, QX_reboot_retry_cb, dev);
        start_reconnect_timer(dev, dev->reboot_info.retry_delay_ms);
        dev_release_io(dev, false);
        return;
    }
    // The reboot was ended from outside: a cancel, or a connection error
    // without keep retrying (its result and text stand).
    bool has_error = dev->result_dict != nullptr && !M_str_isempty(M_hash_dict_get_direct(dev->result_dict, "error"));
    // Only a cancel under keep_retrying replaces the error text and reports REBOOT_CANCELED. Every
    // other end reports RECONNECT_FAILED and keeps an error text already there.
    if (result == QX_RESULT_CANCEL && dev->reboot_info.keep_retrying) {
        QX_dev_log(dev, QX_LOG_INFO, "QX REBOOT: Reboot canceled");
        dev->result = QX_RESULT_CANCEL;
        QX_dev_set_error(dev, "Reboot canceled");
        op_done(dev, QX_OPDONE_REASON_REBOOT_CANCELED);
    } else {
        QX_dev_log(dev, QX_LOG_INFO, "QX REBOOT: Reboot failed");
        // SUCCESS and NONE become CANCEL too, so a reboot cut short is not reported as done; other
        // errors keep their code.
        if (result == QX_RESULT_CANCEL || result == QX_RESULT_SUCCESS || result == QX_RESULT_NONE) {
            dev->result = QX_RESULT_CANCEL;
            if (!has_error)
                QX_dev_set_error(dev, "Reboot failed");
        } else {
            dev->result = result;
            if (!has_error)
                QX_dev_set_error(dev, "Reboot failed");
        }
        op_done(dev, QX_OPDONE_REASON_RECONNECT_FAILED);
    }
    QX_enqueue_done_cb(dev);
}
