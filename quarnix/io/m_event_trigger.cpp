// Triggers: small event objects any thread signals to run a callback on the
// loop. Signals that arrive before the loop handles the first merge.
#include "quarnix/io/m_io_int.hpp"

using namespace quarnix::io;

// Lets a thread run a callback on a loop by raising a soft event on an io object that has no
// device behind it. Adding a trigger builds such an io with a single layer and registers it with
// the loop; signalling finds that layer by name and queues the event on it. The layer's handle
// points back to the trigger, so destroying the io frees both, and the trigger has no other owner.
struct M_event_trigger {
    M_io_t *io;
};

namespace {

struct trig_handle {
    M_event_trigger_t *trigger;
};

const char *const trigger_name = "TRIGGER";

bool trig_init(M_io_layer_t *)
{
    return true;
}

bool trig_process(M_io_layer_t *, M_event_type_t *)
{
    return false;
}

void trig_unregister(M_io_layer_t *) {}

void trig_destroy(M_io_layer_t *layer)
{
    auto *h = reinterpret_cast<trig_handle *>(M_io_layer_get_handle(layer));
    M_free(h->trigger);
    M_free(h);
}

M_io_state_t trig_state(M_io_layer_t *)
{
    return M_IO_STATE_CONNECTED;
}

} // namespace

M_event_trigger_t *M_event_trigger_add(M_event_t *event, M_event_callback_t callback, void *cb_arg)
{
    if (event == nullptr)
        return nullptr;
    M_event_t *loop = M_event_distribute(event);
    loop_lock(loop);
    // Signals may come from other threads while the loop sleeps, so it needs a wake event, and the
    // flag that rules out waking is cleared below.
    if (loop->loop.wake == nullptr) {
        loop->loop.wake = M_io_osevent_create(loop);
        if (loop->loop.wake == nullptr) {
            loop_unlock(loop);
            return nullptr;
        }
    }
    loop->loop.flags &= ~static_cast<uint32_t>(M_EVENT_FLAG_NOWAKE);

    auto *trigger = static_cast<M_event_trigger_t *>(M_malloc_zero(sizeof(M_event_trigger_t)));
    auto *handle  = static_cast<trig_handle *>(M_malloc_zero(sizeof(trig_handle)));
    handle->trigger = trigger;
    trigger->io     = M_io_init(M_IO_TYPE_EVENT);

    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, trig_init);
    M_io_callbacks_reg_processevent(cbs, trig_process);
    M_io_callbacks_reg_unregister(cbs, trig_unregister);
    M_io_callbacks_reg_destroy(cbs, trig_destroy);
    M_io_callbacks_reg_state(cbs, trig_state);
    M_io_layer_add(trigger->io, trigger_name, reinterpret_cast<M_io_handle_t *>(handle), cbs);
    M_io_callbacks_destroy(cbs);

    if (!M_event_add(loop, trigger->io, callback, cb_arg)) {
        // Runs trig_destroy, which frees the trigger and its handle; freeing the trigger here as
        // well would be a double free.
        M_io_destroy(trigger->io);
        trigger = nullptr;
    }
    loop_unlock(loop);
    return trigger;
}

void M_event_trigger_signal(M_event_trigger_t *trigger)
{
    if (trigger == nullptr)
        return;
    // The layer is held from here until the release below, so each path that gets it must release
    // it.
    M_io_layer_t *layer = M_io_layer_acquire(trigger->io, 0, trigger_name);
    if (layer == nullptr)
        return;
    // softevent_add wakes the loop when it waits.
    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_OTHER, M_IO_ERROR_SUCCESS);
    M_io_layer_release(layer);
}

bool M_event_trigger_edit_cb(M_event_trigger_t *trigger, M_event_callback_t callback, void *cb_arg)
{
    if (trigger == nullptr || callback == nullptr)
        return false;
    return M_event_edit_io_cb(trigger->io, callback, cb_arg);
}

void M_event_trigger_remove(M_event_trigger_t *trigger)
{
    if (trigger == nullptr)
        return;
    // The trigger itself is freed by trig_destroy, so the pointer must not be used after this
    // call.
    M_io_destroy(trigger->io);
}
