// HID reports over a packet descriptor: one read or write is one report.
#include <quarnix/io/m_io_hid.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/io/m_io_hid_int.hpp"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Implements the device queries and layer callbacks for a handle that wraps one descriptor.
// M_io_hid_packet_handle_create checks the report descriptor and builds the handle, and pk_init_cb
// then ties it to its M_io_t and the event loop. Reads pass through a pending buffer so that a
// large report can go out in pieces; writes strip the id slot where the device has no ids. Closing
// goes through drop_fd, which leaves fd at -1, and the callbacks take that value as the mark of a
// closed device until pk_destroy_cb frees the handle.
constexpr size_t REPORT_MAX = 65536;

struct hid_packet {
    int            fd;
    // Null until pk_init_cb runs, which is why drop_fd tests it.
    M_io_t        *io;
    M_io_state_t   state;
    // System error number that pk_errormsg_cb turns into text.
    int            last_error;
    bool           report_ids;
    size_t         max_input;
    size_t         max_output;
    char          *path;
    char          *manufacturer;
    char          *product;
    char          *serial;
    uint16_t       vendorid;
    uint16_t       productid;
    M_buf_t       *pending; /* rest of a report larger than the last read */
    unsigned char *rbuf;    /* one report plus the report-id slot */
};

hid_packet *handle_of(M_io_layer_t *layer)
{
    return layer != nullptr ? reinterpret_cast<hid_packet *>(M_io_layer_get_handle(layer)) : nullptr;
}

// Runs fn on the handle of the topmost HID layer of io.
template <typename F>
auto with_handle(M_io_t *io, F fn) -> decltype(fn(static_cast<hid_packet *>(nullptr)))
{
    // The layer stays acquired while fn runs. fn is called with null when there is no HID layer,
    // and what it returns must not point into the handle, which may go away after the release.
    M_io_layer_t *layer = M_io_hid_get_top_hid_layer(io);
    hid_packet   *h     = handle_of(layer);
    auto          r     = fn(h);
    if (layer != nullptr)
        M_io_layer_release(layer);
    return r;
}

// Harmless to call twice, since fd becomes -1. The event registration is removed before the close,
// because the system may give the same number to another descriptor.
void drop_fd(hid_packet *h)
{
    if (h->fd == -1)
        return;
    if (h->io != nullptr && M_io_get_event(h->io) != nullptr)
        M_event_handle_modify(M_io_get_event(h->io), M_EVENT_MODTYPE_DEL_HANDLE, h->io, h->fd, M_EVENT_INVALID_SOCKET,
                              0, 0);
    close(h->fd);
    h->fd = -1;
}

// The string is a copy that the caller must free.
char *pk_get_path(M_io_t *io)
{
    return with_handle(io, [](hid_packet *h) { return h != nullptr ? M_strdup(h->path) : nullptr; });
}

char *pk_get_manufacturer(M_io_t *io)
{
    return with_handle(io, [](hid_packet *h) { return h != nullptr ? M_strdup(h->manufacturer) : nullptr; });
}

char *pk_get_product(M_io_t *io)
{
    return with_handle(io, [](hid_packet *h) { return h != nullptr ? M_strdup(h->product) : nullptr; });
}

char *pk_get_serial(M_io_t *io)
{
    return with_handle(io, [](hid_packet *h) { return h != nullptr ? M_strdup(h->serial) : nullptr; });
}

uint16_t pk_get_vendorid(M_io_t *io)
{
    return with_handle(io, [](hid_packet *h) { return h != nullptr ? h->vendorid : uint16_t{0}; });
}

uint16_t pk_get_productid(M_io_t *io)
{
    return with_handle(io, [](hid_packet *h) { return h != nullptr ? h->productid : uint16_t{0}; });
}

void pk_get_max_report_sizes(M_io_t *io, size_t *max_input_size, size_t *max_output_size)
{
    with_handle(io, [&](hid_packet *h) {
        if (max_input_size != nullptr)
            *max_input_size = h != nullptr ? h->max_input : 0;
        if (max_output_size != nullptr)
            *max_output_size = h != nullptr ? h->max_output : 0;
        // with_handle stores the result of fn, so the lambda has to return some value.
        return 0;
    });
}

bool pk_init_cb(M_io_layer_t *layer)
{
    hid_packet *h = handle_of(layer);
    h->io         = M_io_layer_get_io(layer);
    // A closed handle still initializes with true; the failure is delivered as an error event.
    if (h->fd == -1) {
        h->state = M_IO_STATE_ERROR;
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_ERROR, M_IO_ERROR_NOTCONNECTED);
        return true;
    }
    h->state = M_IO_STATE_CONNECTED;
    M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_CONNECTED, M_IO_ERROR_SUCCESS);
    M_event_handle_modify(M_io_get_event(h->io), M_EVENT_MODTYPE_ADD_HANDLE, h->io, h->fd, M_EVENT_INVALID_SOCKET,
                          M_EVENT_WAIT_READ, M_EVENT_CAPS_WRITE | M_EVENT_CAPS_READ);
    // These bytes have already left the descriptor, which will not signal them again, so a read
    // event is raised by hand.
    if (M_buf_len(h->pending) > 0)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    return true;
}

// The state set here outlives the descriptor and decides whether later reads and writes answer
// DISCONNECT or NOTCONNECTED.
void fail(hid_packet *h, M_io_error_t err)
{
    h->state = err == M_IO_ERROR_DISCONNECT ? M_IO_STATE_DISCONNECTED : M_IO_STATE_ERROR;
    drop_fd(h);
}

// The descriptor is read only when pending is empty, so two reports never mix. Without ids, an
// 8-byte report becomes 9 bytes with its leading 0; a caller reading 4 at a time gets 4, 4 and 1.
M_io_error_t pk_read_cb(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *meta)
{
    (void)meta;
    hid_packet *h = handle_of(layer);
    if (h == nullptr || buf == nullptr || read_len == nullptr || *read_len == 0)
        return M_IO_ERROR_INVALID;
    // Tested before fd, so the rest of a report can still be fetched after the device has closed.
    if (M_buf_len(h->pending) == 0) {
        if (h->fd == -1)
            return h->state == M_IO_STATE_DISCONNECTED ? M_IO_ERROR_DISCONNECT : M_IO_ERROR_NOTCONNECTED;
        size_t       n   = REPORT_MAX;
        int          se  = 0;
        // Reading starts at offset 1 to keep the first byte free for the id slot; the buffer has
        // REPORT_MAX + 1 bytes for this.
        M_io_error_t err = M_io_posix_read(h->io, h->fd, h->rbuf + 1, &n, &se);
        if (se != 0 && err != M_IO_ERROR_WOULDBLOCK) /* a would-block is no failure */
            h->last_error = se;
        if (err != M_IO_ERROR_SUCCESS) {
            if (M_io_error_is_critical(err))
                fail(h, err);
            return err;
        }
        if (h->report_ids)
            M_buf_add_bytes(h->pending, h->rbuf + 1, n);
        else {
            h->rbuf[0] = 0;
            M_buf_add_bytes(h->pending, h->rbuf, n + 1);
        }
    }
    size_t have = M_buf_len(h->pending);
    size_t take = have < *read_len ? have : *read_len;
    M_mem_copy(buf, M_buf_peek(h->pending), take);
    M_buf_drop(h->pending, take);
    *read_len = take;
    // Without this event a caller waiting for readability might not learn that part of the report
    // is left.
    if (M_buf_len(h->pending) > 0)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    return M_IO_ERROR_SUCCESS;
}

// On success *write_len keeps the caller's length, id slot included, even when one byte less was
// sent.
M_io_error_t pk_write_cb(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *meta)
{
    (void)meta;
    hid_packet *h = handle_of(layer);
    if (h == nullptr || buf == nullptr || write_len == nullptr || *write_len == 0 || *write_len > REPORT_MAX + 1)
        return M_IO_ERROR_INVALID;
    if (h->fd == -1)
        return h->state == M_IO_STATE_DISCONNECTED ? M_IO_ERROR_DISCONNECT : M_IO_ERROR_NOTCONNECTED;
    /* Without report ids the leading byte is the empty id slot. */
    if (!h->report_ids && buf[0] != 0)
        return M_IO_ERROR_INVALID;
    // Without ids, the 3 bytes 00 A1 B2 go out as the 2 bytes A1 B2; with ids the buffer is sent
    // unchanged.
    const unsigned char *out = h->report_ids ? buf : buf + 1;
    size_t               n   = h->report_ids ? *write_len : *write_len - 1;
    int                  se  = 0;
    M_io_error_t         err;
    // Reached only without ids, when the caller passed just the 0 byte; with ids n is at least 1.
    if (n == 0) {
        /* An empty report is still one packet; write(2) of 0 bytes sends none. */
        ssize_t r = send(h->fd, out, 0, MSG_NOSIGNAL);
        se        = r < 0 ? errno : 0;
        err       = r < 0 ? M_io_posix_err_to_ioerr(se) : M_IO_ERROR_SUCCESS;
        if (err == M_IO_ERROR_WOULDBLOCK) /* writability is watched only while a write waits */
            M_event_handle_modify(M_io_get_event(h->io), M_EVENT_MODTYPE_ADD_WAITTYPE, h->io, h->fd,
                                  M_EVENT_INVALID_SOCKET, M_EVENT_WAIT_WRITE, 0);
    } else {
        err = M_io_posix_write(h->io, h->fd, out, &n, &se);
    }
    if (se != 0 && err != M_IO_ERROR_WOULDBLOCK)
        h->last_error = se;
    if (err != M_IO_ERROR_SUCCESS) {
        // Only a critical error closes the device; after a would-block the caller can try again.
        if (M_io_error_is_critical(err))
            fail(h, err);
        return err;
    }
    return M_IO_ERROR_SUCCESS; /* a packet is taken whole */
}

bool pk_process_cb(M_io_layer_t *layer, M_event_type_t *type)
{
    hid_packet *h = handle_of(layer);
    if (*type == M_EVENT_TYPE_DISCONNECTED || *type == M_EVENT_TYPE_ERROR) {
        /* Reports already queued are still read before the end shows. */
        if (h->state == M_IO_STATE_CONNECTED)
            h->state = *type == M_EVENT_TYPE_DISCONNECTED ? M_IO_STATE_DISCONNECTED : M_IO_STATE_ERROR;
    }
    M_io_posix_process_cb(layer, h->fd, h->fd, type);
    return false;
}

// Leaves the descriptor open, unlike drop_fd, so that pk_init_cb can register it again.
void pk_unregister_cb(M_io_layer_t *layer)
{
    hid_packet *h = handle_of(layer);
    if (h->fd != -1 && h->io != nullptr && M_io_get_event(h->io) != nullptr)
        M_event_handle_modify(M_io_get_event(h->io), M_EVENT_MODTYPE_DEL_HANDLE, h->io, h->fd, M_EVENT_INVALID_SOCKET,
                              0, 0);
}

bool pk_disconnect_cb(M_io_layer_t *layer)
{
    hid_packet *h = handle_of(layer);
    // If fail has already closed the descriptor, the state it recorded is kept.
    if (h->fd != -1) {
        drop_fd(h);
        h->state = M_IO_STATE_DISCONNECTED;
    }
    return true;
}

void pk_destroy_cb(M_io_layer_t *layer)
{
    hid_packet *h = handle_of(layer);
    if (h == nullptr)
        return;
    // Must come before the frees, as it still uses h->io and h->fd.
    drop_fd(h);
    M_buf_cancel(h->pending);
    M_free(h->rbuf);
    M_free(h->path);
    M_free(h->manufacturer);
    M_free(h->product);
    M_free(h->serial);
    M_free(h);
}

M_io_state_t pk_state_cb(M_io_layer_t *layer)
{
    hid_packet *h = handle_of(layer);
    return h != nullptr ? h->state : M_IO_STATE_ERROR;
}

bool pk_errormsg_cb(M_io_layer_t *layer, char *error, size_t err_len)
{
    hid_packet *h = handle_of(layer);
    return h != nullptr && M_io_posix_errormsg(h->last_error, error, err_len);
}

} // namespace

// The size parse also serves as the validity check, since hid_uses_report_descriptors does not
// report malformed input. A null descriptor is refused, while a non-null one of length 0 passes
// with both sizes 0. Strings are copied and the descriptor bytes are not kept, so info may go away
// after the call.
M_io_handle_t *M_io_hid_packet_handle_create(int fd, const M_io_hid_device_info *info, M_io_error_t *ioerr)
{
    size_t max_in  = 0;
    size_t max_out = 0;
    if (fd < 0 || info == nullptr ||
        !hid_get_max_report_sizes(info->descriptor, info->descriptor_len, &max_in, &max_out)) {
        if (fd >= 0)
            close(fd);
        if (ioerr != nullptr)
            *ioerr = M_IO_ERROR_INVALID;
        return nullptr;
    }
    // Zeroed memory leaves io null and last_error 0 until they are set.
    auto *h         = static_cast<hid_packet *>(M_malloc_zero(sizeof(hid_packet)));
    h->fd           = fd;
    h->state        = M_IO_STATE_INIT;
    h->report_ids   = hid_uses_report_descriptors(info->descriptor, info->descriptor_len);
    h->max_input    = max_in;
    h->max_output   = max_out;
    h->path         = M_strdup(info->path);
    h->manufacturer = M_strdup(info->manufacturer);
    h->product      = M_strdup(info->product);
    h->serial       = M_strdup(info->serial);
    h->vendorid     = info->vendorid;
    h->productid    = info->productid;
    h->pending      = M_buf_create();
    h->rbuf         = static_cast<unsigned char *>(M_malloc(REPORT_MAX + 1));
    if (ioerr != nullptr)
        *ioerr = M_IO_ERROR_SUCCESS;
    return reinterpret_cast<M_io_handle_t *>(h);
}

// The first two entries are null and be() callers do not test them, so a back end must copy this
// table and fill in enumerate and open before it is installed. The order of entries must match
// M_io_hid_backend.
const M_io_hid_backend *M_io_hid_packet_ops()
{
    static const M_io_hid_backend table = {
        nullptr,          nullptr,          pk_get_path,          pk_get_manufacturer,     pk_get_product,
        pk_get_serial,    pk_get_vendorid,  pk_get_productid,     pk_get_max_report_sizes, pk_init_cb,
        pk_read_cb,       pk_write_cb,      pk_process_cb,        pk_unregister_cb,        pk_disconnect_cb,
        pk_destroy_cb,    pk_state_cb,      pk_errormsg_cb,
    };
    return &table;
}
