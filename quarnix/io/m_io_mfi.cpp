// Accessory transport: the accessory list and the "MFI" layer over the
// session wrapper's buffers and state.
#include "quarnix/io/m_io_mfi_int.hpp"

#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/io/m_event.h>

#include "platform/m_accessory.hpp"
#include "platform/m_main_queue.hpp"

#include <cstring>

namespace quarnix::io::mfi {

// Presents an accessory session as an I/O layer. Two rings sit between them: the main queue fills
// `rbuf` and read_cb drains it, while write_cb fills `wbuf` and posts a send when none is under
// way. Attaching to a loop starts the connect together with a timer, and the same timer field
// later bounds a disconnect that still has bytes to send. Closing the session goes through the
// main queue, so it has to come before the rings are freed. Listing accessories is separate: it
// copies their details into a snapshot.
std::atomic<uint64_t> connect_timeout_ms{10000};

namespace {

// Pairs with the release in store(): a side that sees the new position also sees the bytes
// written, or the slots wiped, before it moved.
size_t load(const size_t &pos)
{
    return std::atomic_ref<const size_t>(pos).load(std::memory_order_acquire);
}

void store(size_t &pos, size_t value)
{
    std::atomic_ref<size_t>(pos).store(value, std::memory_order_release);
}

} // namespace

// Positions count bytes since the start and are not reduced at the end of the block; only the slot
// is masked. With `cap` 8, `rd` 6 and `wr` 10, four bytes are held, in slots 6, 7, 0 and 1.
size_t ring_len(const ring *r)
{
    return load(r->wr) - load(r->rd);
}

size_t ring_room(const ring *r)
{
    return r->cap - ring_len(r);
}

namespace {

// Moves the held bytes into a block of twice the size (or allocates the
// first block), each at its position modulo the new size.
void ring_grow(ring *r)
{
    // Slots are found by masking with `cap - 1`, so the size must stay a power of two, which
    // doubling preserves. Growing from 8 to 16 with `rd` 6 and `wr` 10 copies two bytes from slot
    // 6 to slot 6, then two from slot 0 to slot 8.
    size_t cap  = r->cap == 0 ? RING_MIN : r->cap * 2;
    auto  *data = static_cast<unsigned char *>(M_malloc_zero(cap));
    for (size_t pos = r->rd; pos < r->wr;) {
        size_t from = pos & (r->cap - 1);
        size_t to   = pos & (cap - 1);
        size_t n    = r->wr - pos;
        n           = M_MIN(n, r->cap - from);
        n           = M_MIN(n, cap - to);
        std::memcpy(data + to, r->data + from, n);
        pos += n;
    }
    M_free(r->data); /* wiped whole, dropped bytes with it */
    r->data  = data;
    r->cap   = cap;
    // The new block holds nothing before `rd`, so a later wipe need not look further back.
    r->clean = r->rd;
}

} // namespace

// Gives the free bytes that lie in one piece, growing a full ring first if it may. With `cap` 8,
// `rd` 3 and `wr` 6 there is room for five, but only slots 6 and 7 are returned; the rest takes a
// second call after ring_filled. NULL with length 0 means no room for now.
unsigned char *ring_fill_span(ring *r, size_t *len)
{
    // While the ring is taken out, the sender reads from the block without a lock, so replacing it
    // would free memory in use. The growth is only noted, for ring_grow_due.
    if (ring_room(r) == 0 && r->cap < BUF_MAX) {
        if (r->out)
            r->grow_due = true;
        else
            ring_grow(r);
    }
    size_t at   = r->cap != 0 ? r->wr & (r->cap - 1) : 0;
    size_t room = ring_room(r);
    *len        = M_MIN(room, r->cap - at);
    return *len != 0 ? r->data + at : nullptr;
}

// Call it only after the bytes are in place, with `n` no larger than the span given: moving `wr`
// is what shows them to the drainer.
void ring_filled(ring *r, size_t n)
{
    store(r->wr, r->wr + n);
}

const unsigned char *ring_drain_span(const ring *r, size_t *len)
{
    /* The other side moves its position meanwhile: read it once. */
    size_t held = ring_len(r);
    size_t at   = r->cap != 0 ? r->rd & (r->cap - 1) : 0;
    *len        = M_MIN(held, r->cap - at);
    return *len != 0 ? r->data + at : nullptr;
}

// Goes round once more when the bytes wrap past the end of the block, and stops early if fewer
// than `n` are held.
void ring_drained(ring *r, size_t n)
{
    /* Received and sent bytes may be card data: none stays behind. */
    while (n > 0) {
        size_t span = 0;
        auto  *p    = const_cast<unsigned char *>(ring_drain_span(r, &span));
        if (span == 0)
            break;
        if (span > n)
            span = n;
        // Wipe before moving `rd`: once it moves, the filler may already be writing new bytes into
        // these slots.
        M_mem_set(p, 0xFF, span);
        store(r->rd, r->rd + span);
        n -= span;
    }
}

// Drops bytes without wiping them, which keeps the send pass short; ring_wipe_dropped has to clear
// them later.
void ring_forget(ring *r, size_t n)
{
    size_t held = ring_len(r);
    store(r->rd, r->rd + M_MIN(n, held));
}

void ring_wipe_dropped(ring *r)
{
    /* The filler writing position p overwrites the slot of p - cap. */
    size_t wr  = r->wr;
    // Starts at the oldest dropped byte not yet overwritten. With `cap` 8, `clean` 2, `rd` 12 and
    // `wr` 14, positions 2 to 5 were overwritten, so 6 to 11 are wiped, and slots 4 and 5, holding
    // 12 and 13, stay. The filler must be held off, as these slots are free for it to use.
    size_t pos = M_MAX(r->clean, wr >= r->cap ? wr - r->cap : 0);
    while (pos < r->rd) {
        size_t at = pos & (r->cap - 1);
        size_t n  = M_MIN(r->rd - pos, r->cap - at);
        M_mem_set(r->data + at, 0xFF, n);
        pos += n;
    }
    r->clean = r->rd;
}

// From here until ring_hand_back the block stays where it is, so the drainer may keep pointers
// into it without a lock.
void ring_take_out(ring *r)
{
    r->out = true;
}

void ring_hand_back(ring *r)
{
    r->out = false;
}

// Carries out a growth that ring_fill_span had to put off. The mark is cleared even when no growth
// takes place.
void ring_grow_due(ring *r)
{
    if (r->grow_due && !r->out && r->cap < BUF_MAX)
        ring_grow(r);
    r->grow_due = false;
}

// Returns how much was copied, which is less than `len` when the ring is full and cannot grow now.
size_t ring_put(ring *r, const unsigned char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        size_t         span = 0;
        unsigned char *p    = ring_fill_span(r, &span);
        if (span == 0)
            break;
        if (span > len - done)
            span = len - done;
        std::memcpy(p, buf + done, span);
        ring_filled(r, span);
        done += span;
    }
    return done;
}

// Returns 0 on an empty ring. Each span is wiped from the ring as soon as it has been copied out.
size_t ring_get(ring *r, unsigned char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        size_t span = 0;
        const unsigned char *p = ring_drain_span(r, &span);
        if (span == 0)
            break;
        if (span > len - done)
            span = len - done;
        std::memcpy(buf + done, p, span);
        ring_drained(r, span);
        done += span;
    }
    return done;
}

void ring_free(ring *r)
{
    M_free(r->data);
    *r = ring{};
}

} // namespace quarnix::io::mfi

// A snapshot that owns its entries; accessories that come or go afterwards do not change it.
struct M_io_mfi_enum_s {
    M_list_t *devices;
};

namespace {

namespace mfi   = quarnix::io::mfi;
namespace acc   = quarnix::platform::accessory;
namespace mainq = quarnix::platform::mainq;

// One accessory and protocol pair, with its own copies of the strings.
struct mfi_device {
    char *name;
    char *protocol;
    char *serialnum;
    char *manufacturer;
    char *model_number;
    char *firmware_revision;
    char *hardware_revision;
};

void free_device(void *arg)
{
    auto *d = static_cast<mfi_device *>(arg);
    if (d == nullptr)
        return;
    M_free(d->name);
    M_free(d->protocol);
    M_free(d->serialnum);
    M_free(d->manufacturer);
    M_free(d->model_number);
    M_free(d->firmware_revision);
    M_free(d->hardware_revision);
    M_free(d);
}

const mfi_device *device_at(const M_io_mfi_enum_t *e, size_t idx)
{
    return e != nullptr ? static_cast<const mfi_device *>(M_list_at(e->devices, idx)) : nullptr;
}

// Runs on the main queue, where the accessory list belongs. An accessory with two protocols gives
// two entries that differ only in `protocol`; one with no protocols gives none.
void enum_block(void *arg)
{
    auto           *e   = static_cast<M_io_mfi_enum_t *>(arg);
    const acc::ops *ops = acc::installed();
    if (ops == nullptr)
        return;
    size_t count = ops->count();
    for (size_t i = 0; i < count; i++) {
        acc::info inf{};
        if (!ops->get(i, &inf))
            continue;
        for (const char *const *p = inf.protocols; p != nullptr && *p != nullptr; p++) {
            if (**p == '\0')
                continue;
            auto *d              = static_cast<mfi_device *>(M_malloc_zero(sizeof(mfi_device)));
            d->name              = M_strdup(inf.name);
            d->protocol          = M_strdup(*p);
            d->serialnum         = M_strdup(inf.serial);
            d->manufacturer      = M_strdup(inf.manufacturer);
            d->model_number      = M_strdup(inf.model);
            d->firmware_revision = M_strdup(inf.firmware);
            d->hardware_revision = M_strdup(inf.hardware);
            M_list_insert(e->devices, d);
        }
    }
}

M_io_handle *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<M_io_handle *>(M_io_layer_get_handle(layer));
}

void remove_timer(M_io_handle *h)
{
    // Clearing the pointer lets several paths call this for the same timer without removing it
    // twice.
    if (h->timer != nullptr) {
        M_event_timer_remove(h->timer);
        h->timer = nullptr;
    }
}

// Closes the wrapper and forgets it; state becomes `state`.
void close_wrapper(M_io_handle *h, M_io_layer_t *held, M_io_state_t state)
{
    h->state = state;
    if (h->ea == nullptr)
        return;
    mfi::session_wrapper *ea = h->ea;
    // Cleared before ea_close, which may let go of the object's lock while the main queue closes
    // the session. Whoever gets the lock meanwhile finds the new state and no wrapper, so the
    // session is not closed twice.
    h->ea                    = nullptr;
    mfi::ea_close(ea, held);
}

// Serves both deadlines, connect and disconnect; the state tells which one ran out. In other
// states it changes nothing.
void timer_cb(M_event_t *event, M_event_type_t type, M_io_t *unused, void *arg)
{
    (void)event;
    (void)type;
    (void)unused;
    auto         *io    = static_cast<M_io_t *>(arg);
    M_io_layer_t *layer = M_io_layer_acquire(io, 0, "MFI");
    if (layer == nullptr)
        return;
    M_io_handle *h = hnd(layer);
    // The one-shot timer has fired, so it must not be left for remove_timer to find.
    h->timer       = nullptr;
    if (h->state == M_IO_STATE_DISCONNECTING) {
        // An emptied send ring does not end the wait early: whether the close was clean is judged
        // here, when the grace time is over.
        if (mfi::ring_len(&h->wbuf) == 0) {
            close_wrapper(h, layer, M_IO_STATE_DISCONNECTED);
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_DISCONNECTED, M_IO_ERROR_DISCONNECT);
        } else {
            /* Bytes the accessory never took: not a clean close. */
            close_wrapper(h, layer, M_IO_STATE_ERROR);
            M_snprintf(h->error, sizeof(h->error), "Disconnected with %zu bytes unsent", mfi::ring_len(&h->wbuf));
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_ERROR);
        }
    } else if (h->state == M_IO_STATE_CONNECTING) {
        close_wrapper(h, layer, M_IO_STATE_ERROR);
        M_str_cpy(h->error, sizeof(h->error), "Timeout waiting on connect");
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_TIMEDOUT);
    }
    M_io_layer_release(layer);
}

// Replaces a running timer, so at most one is pending per handle. `h->io` must be set and attached
// to a loop.
void start_timer(M_io_handle *h, uint64_t ms)
{
    remove_timer(h);
    h->timer = M_event_timer_oneshot(M_io_get_event(h->io), ms, true, timer_cb, h->io);
}

// Runs on attaching to a loop and continues from the state the handle is in, so an object can be
// moved between loops. A handle that is disconnecting, closed or failed is refused.
bool init_cb(M_io_layer_t *layer)
{
    M_io_handle *h = hnd(layer);
    switch (h->state) {
        case M_IO_STATE_CONNECTED:
            M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
            // Bytes that arrived earlier may get no further notice from the stream, so they are
            // announced again on this loop.
            if (mfi::ring_len(&h->rbuf) > 0)
                M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
            return true;
        case M_IO_STATE_INIT:
            h->state = M_IO_STATE_CONNECTING;
            // Must come before ea_connect, which copies `io` from the handle for the main queue's
            // use.
            h->io    = M_io_layer_get_io(layer);
            mfi::ea_connect(h->ea);
            start_timer(h, mfi::connect_timeout_ms.load());
            return true;
        case M_IO_STATE_CONNECTING:
            h->io = M_io_layer_get_io(layer);
            // unregister_cb removed the timer of the previous loop, so the full connect time
            // starts over on this one.
            start_timer(h, mfi::connect_timeout_ms.load());
            return true;
        default:
            return false;
    }
}

// The main queue fills and drains the buffers under the object's lock, and a
// caller may read or write from an event callback without it: take it here.
struct io_lock {
    M_io_t *io;
    explicit io_lock(M_io_layer_t *layer) : io(layer != nullptr ? M_io_layer_get_io(layer) : nullptr) { M_io_lock(io); }
    ~io_lock() { M_io_unlock(io); }
    // A copied guard would unlock the object twice.
    io_lock(const io_lock &)            = delete;
    io_lock &operator=(const io_lock &) = delete;
};

M_io_error_t read_cb(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *meta)
{
    (void)meta;
    // Taken before the state is looked at, so the main queue cannot change it between the check
    // and the read.
    io_lock      guard(layer);
    M_io_handle *h = layer != nullptr ? hnd(layer) : nullptr;
    if (h == nullptr || buf == nullptr || len == nullptr || *len == 0 || h->state != M_IO_STATE_CONNECTED)
        return M_IO_ERROR_INVALID;
    size_t n = mfi::ring_get(&h->rbuf, buf, *len);
    if (n == 0)
        return M_IO_ERROR_WOULDBLOCK;
    *len = n;
    // do_read stopped on a full ring and left bytes in the stream. Now that there is room the
    // reader must restart it, or those bytes could wait forever; clearing the flag first posts one
    // restart per pause.
    if (h->read_paused && h->ea != nullptr) {
        h->read_paused = false;
        mfi::ea_resume_read(h->ea);
    }
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t write_cb(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *meta)
{
    (void)meta;
    io_lock      guard(layer);
    M_io_handle *h = layer != nullptr ? hnd(layer) : nullptr;
    if (h == nullptr || buf == nullptr || len == nullptr || *len == 0 || h->state != M_IO_STATE_CONNECTED)
        return M_IO_ERROR_INVALID;
    /* The bytes are copied into the free span without `wlock` (the main
     * queue never touches it), so it can go on sending meanwhile. */
    mfi::ring *wb   = &h->wbuf;
    size_t     done = 0;
    M_thread_mutex_lock(h->wlock);
    while (done < *len) {
        size_t         span = 0;
        unsigned char *dst  = mfi::ring_fill_span(wb, &span);
        if (span == 0)
            break;
        span = M_MIN(span, *len - done);
        M_thread_mutex_unlock(h->wlock);
        std::memcpy(dst, buf + done, span);
        M_thread_mutex_lock(h->wlock);
        mfi::ring_filled(wb, span);
        done += span;
    }
    // Asks the send pass for a WRITE event once there is room. It is set after a partial write
    // too: if 60 of 100 bytes fit, the call succeeds with `*len` 60 and the caller waits for that
    // event to send the other 40.
    if (done < *len)
        h->want_room = true;
    // Only an idle sender needs a task. An active pass looks at the ring again under `wlock`
    // before it ends, and one waiting for space is restarted by the stream. Marking it active
    // here, under the lock, keeps a second write from posting another task.
    bool post = done > 0 && h->wstate == mfi::send_state::idle;
    if (post)
        h->wstate = mfi::send_state::active;
    M_thread_mutex_unlock(h->wlock);
    if (done == 0)
        return M_IO_ERROR_WOULDBLOCK;
    *len = done;
    if (post && h->ea != nullptr)
        mfi::ea_write_buffered(h->ea);
    return M_IO_ERROR_SUCCESS;
}

bool process_cb(M_io_layer_t *layer, M_event_type_t *type)
{
    M_io_handle *h = hnd(layer);
    // The connect or disconnect has reached its outcome, so its deadline no longer applies.
    if (*type == M_EVENT_TYPE_CONNECTED || *type == M_EVENT_TYPE_DISCONNECTED || *type == M_EVENT_TYPE_ERROR)
        remove_timer(h);
    return false;
}

// The timer belongs to the loop being left and must not fire there afterwards.
void unregister_cb(M_io_layer_t *layer)
{
    remove_timer(hnd(layer));
}

// Returns true when nothing is left to wait for. With bytes still unsent it keeps the session open
// for the grace time and returns false; timer_cb then closes it.
bool disconnect_cb(M_io_layer_t *layer)
{
    M_io_handle *h = hnd(layer);
    if (h->state != M_IO_STATE_CONNECTED)
        return true;
    if (mfi::ring_len(&h->wbuf) > 0) {
        start_timer(h, mfi::DISCONNECT_GRACE_MS);
        h->state = M_IO_STATE_DISCONNECTING;
        return false;
    }
    close_wrapper(h, layer, M_IO_STATE_DISCONNECTED);
    return true;
}

void destroy_cb(M_io_layer_t *layer)
{
    M_io_handle *h = hnd(layer);
    // The timer's argument is the object being destroyed, so it goes first.
    remove_timer(h);
    // Closing waits for the main queue, and send or read tasks that run later return at once when
    // they find no session. Only then can the rings and `wlock` they use be freed. No layer is
    // passed, so no lock is released or retaken.
    close_wrapper(h, nullptr, M_IO_STATE_DISCONNECTED);
    mfi::ring_free(&h->rbuf);
    mfi::ring_free(&h->wbuf);
    M_thread_mutex_destroy(h->wlock);
    M_free(h);
}

M_io_state_t state_cb(M_io_layer_t *layer)
{
    return hnd(layer)->state;
}

bool errormsg_cb(M_io_layer_t *layer, char *error, size_t err_len)
{
    M_io_handle *h = hnd(layer);
    M_str_cpy(error, err_len, h->error);
    // The text starts out as "Error not set", so this is true even before a failure.
    return h->error[0] != '\0';
}

} // namespace

extern "C" {

M_io_mfi_enum_t *M_io_mfi_enum(void)
{
    auto *e = static_cast<M_io_mfi_enum_t *>(M_malloc_zero(sizeof(M_io_mfi_enum_t)));
    // With free_device as the list's free callback, destroying the list frees the entries too.
    M_list_callbacks cbs{nullptr, nullptr, nullptr, free_device};
    e->devices = M_list_create(&cbs, M_LIST_NONE);
    // Waits for the block, so the list is complete on return; it stays empty if no accessory back
    // end is installed.
    mainq::sync(enum_block, e);
    return e;
}

void M_io_mfi_enum_destroy(M_io_mfi_enum_t *mfienum)
{
    if (mfienum == nullptr)
        return;
    M_list_destroy(mfienum->devices, true);
    M_free(mfienum);
}

size_t M_io_mfi_enum_count(const M_io_mfi_enum_t *mfienum)
{
    return mfienum != nullptr ? M_list_len(mfienum->devices) : 0;
}

// The returned string belongs to the snapshot and is valid until that is destroyed.
#define MFI_GETTER(fn, field)                                                                                          \
    const char *fn(const M_io_mfi_enum_t *mfienum, size_t idx)                                                         \
    {                                                                                                                  \
        const mfi_device *d = device_at(mfienum, idx);                                                                 \
        return d != nullptr ? d->field : nullptr;                                                                      \
    }
MFI_GETTER(M_io_mfi_enum_name, name)
MFI_GETTER(M_io_mfi_enum_protocol, protocol)
MFI_GETTER(M_io_mfi_enum_serialnum, serialnum)
MFI_GETTER(M_io_mfi_enum_manufacturer, manufacturer)
MFI_GETTER(M_io_mfi_enum_model_number, model_number)
MFI_GETTER(M_io_mfi_enum_firmware_revision, firmware_revision)
MFI_GETTER(M_io_mfi_enum_hardware_revision, hardware_revision)
#undef MFI_GETTER

M_io_error_t M_io_mfi_create(M_io_t **io_out, const char *protocol, const char *serialnum)
{
    // The protocol is required, the serial number is not: without one, the first accessory
    // offering the protocol is taken.
    if (io_out == nullptr || M_str_isempty(protocol))
        return M_IO_ERROR_INVALID;
    *io_out = nullptr;
    auto *h = static_cast<M_io_handle *>(M_malloc_zero(sizeof(M_io_handle)));
    M_str_cpy(h->error, sizeof(h->error), "Error not set");
    h->ea = mfi::ea_create(h, protocol, serialnum);
    // No accessory matched, or its session could not be created. The handle owns nothing else yet,
    // so freeing it is enough.
    if (h->ea == nullptr) {
        M_free(h);
        return M_IO_ERROR_NOTFOUND;
    }
    h->wlock = M_thread_mutex_create(0);
    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, init_cb);
    M_io_callbacks_reg_read(cbs, read_cb);
    M_io_callbacks_reg_write(cbs, write_cb);
    M_io_callbacks_reg_processevent(cbs, process_cb);
    M_io_callbacks_reg_unregister(cbs, unregister_cb);
    M_io_callbacks_reg_destroy(cbs, destroy_cb);
    M_io_callbacks_reg_disconnect(cbs, disconnect_cb);
    M_io_callbacks_reg_state(cbs, state_cb);
    M_io_callbacks_reg_errormsg(cbs, errormsg_cb);
    // From here the layer owns the handle, and destroy_cb frees it.
    M_io_layer_add(io, "MFI", reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    *io_out = io;
    return M_IO_ERROR_SUCCESS;
}

} // extern "C"
