// "BARCODE HID" I/O layer: the HID transport hands each input report up with
// its report id in front (0 on a scanner that declares none). The scanner's
// bytes are the report without that byte; this layer passes only those up.
// It writes nothing to the scanner.
#include "devices/drivers/barcode/qx_barcode.h"

#include <quarnix/base.h>
#include <quarnix/io.h>

namespace {

const char *k_layer_name = "BARCODE HID";

// One read below is one whole report when the buffer holds the largest
// report and its id; without a known size, the largest report there is.
constexpr size_t k_report_max = 65536;

struct hid_scan {
    unsigned char *report;   // one report read from below, id first
    size_t         report_size;
    M_buf_t       *data;     // scan bytes waiting for the layer above
};

hid_scan *handle_of(M_io_layer_t *layer) { return reinterpret_cast<hid_scan *>(M_io_layer_get_handle(layer)); }

// The read buffer for the largest input report the device declares.
void size_report(hid_scan *h, M_io_t *io)
{
    size_t in = 0, out = 0;
    M_io_hid_get_max_report_sizes(io, &in, &out);
    const size_t want = (in != 0 && in < k_report_max ? in : k_report_max) + 1;
    if (h->report != nullptr && h->report_size == want)
        return;
    M_free(h->report);
    h->report      = static_cast<unsigned char *>(M_malloc_zero(want));
    h->report_size = want;
}

bool cb_processevent(M_io_layer_t *layer, M_event_type_t *type)
{
    hid_scan *h = handle_of(layer);
    if (h != nullptr && *type == M_EVENT_TYPE_CONNECTED)
        size_report(h, M_io_layer_get_io(layer));
    if (h == nullptr || *type != M_EVENT_TYPE_READ)
        return false;
    M_io_t      *io    = M_io_layer_get_io(layer);
    const size_t below = M_io_layer_get_index(layer) - 1;
    for (;;) {
        size_t       n   = h->report_size;
        M_io_error_t err = M_io_layer_read(io, below, h->report, &n, nullptr);
        if (err != M_IO_ERROR_SUCCESS)
            break;
        if (n > 1)
            M_buf_add_bytes(h->data, h->report + 1, n - 1);
    }
    M_mem_set(h->report, 0, h->report_size);
    // Nothing of the scanner's own yet: the event stops here.
    return M_buf_len(h->data) == 0;
}

M_io_error_t cb_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    hid_scan *h = handle_of(layer);
    return h != nullptr ? barcode_take_buffered(h->data, buf, read_len) : M_IO_ERROR_INVALID;
}

M_io_error_t cb_write(M_io_layer_t *, const unsigned char *, size_t *, M_io_meta_t *) { return M_IO_ERROR_SUCCESS; }

void cb_destroy(M_io_layer_t *layer)
{
    hid_scan *h = handle_of(layer);
    if (h == nullptr)
        return;
    M_free(h->report);
    M_buf_cancel(h->data);
    M_free(h);
}

} // namespace

extern "C" bool barcode_add_hid_layer(M_io_t *io)
{
    if (io == nullptr)
        return false;
    auto *h = static_cast<hid_scan *>(M_malloc_zero(sizeof(hid_scan)));
    size_report(h, io);
    h->data = M_buf_create();
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_processevent(cbs, cb_processevent);
    M_io_callbacks_reg_read(cbs, cb_read);
    M_io_callbacks_reg_write(cbs, cb_write);
    M_io_callbacks_reg_destroy(cbs, cb_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, k_layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    if (layer == nullptr) {
        M_free(h->report);
        M_buf_cancel(h->data);
        M_free(h);
        return false;
    }
    return true;
}
