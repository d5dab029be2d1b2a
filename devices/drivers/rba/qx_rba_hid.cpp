// "INGENICOHID": the RBA terminal's USB HID framing. Each report carries
// 0x02, a payload length and up to (report size - 2) bytes of the framed
// byte stream, zero-filled; one framed message may span several reports.
#include "devices/drivers/rba/qx_rba.h"

#include <quarnix/base.h>
#include <quarnix/io.h>

namespace {

// Carries a byte stream over fixed-size HID reports as one layer of an io stack. Setup allocates a
// hid_handle, registers the callbacks and adds the layer; the handle is the state those callbacks
// share. hid_write cuts outgoing bytes into padded reports for the layer below. On a read event
// hid_process pulls input reports into rparser, and hid_read then hands up the payload of one
// report per call.
constexpr const char *k_layer_name = "INGENICOHID";

// rparser holds whole multiples of in_size, so the next report starts at its front. Setup keeps
// both sizes above 2, so size - 2 stays positive.
struct hid_handle {
    M_parser_t    *rparser; // received reports not yet handed up
    unsigned char *rbuf;    // one input report
    unsigned char *wbuf;    // one output report
    size_t         in_size;
    size_t         out_size;
};

hid_handle *hnd(M_io_layer_t *layer)
{
    return reinterpret_cast<hid_handle *>(M_io_layer_get_handle(layer));
}

bool hid_init(M_io_layer_t *)
{
    return true;
}

// With 32-byte reports, 70 bytes go out as pieces of 30, 30 and 10. Once one report is out the
// call succeeds and *write_len tells how much was taken, even if a later report failed; an error
// comes back only when the first one failed.
M_io_error_t hid_write(M_io_layer_t *layer, const unsigned char *buf, size_t *write_len, M_io_meta_t *)
{
    if (write_len == nullptr)
        return M_IO_ERROR_INVALID;
    if (*write_len == 0)
        return M_IO_ERROR_SUCCESS;
    if (buf == nullptr)
        return M_IO_ERROR_INVALID;
    hid_handle  *h     = hnd(layer);
    M_io_t      *io    = M_io_layer_get_io(layer);
    size_t       below = M_io_layer_get_index(layer) - 1;
    size_t       cap   = h->out_size - 2;
    size_t       done  = 0;
    M_io_error_t err   = M_IO_ERROR_SUCCESS;
    while (done < *write_len) {
        size_t piece = *write_len - done < cap ? *write_len - done : cap;
        M_mem_set(h->wbuf, 0, h->out_size);
        h->wbuf[0] = 0x02;
        h->wbuf[1] = static_cast<unsigned char>(piece);
        M_mem_copy(h->wbuf + 2, buf + done, piece);
        size_t n = h->out_size;
        err      = M_io_layer_write(io, below, h->wbuf, &n, nullptr);
        M_mem_set(h->wbuf, 0, h->out_size);
        if (err != M_IO_ERROR_SUCCESS)
            break;
        if (n != h->out_size) {
            err = M_IO_ERROR_ERROR;
            break;
        }
        done += piece;
    }
    if (done != 0) {
        *write_len = done;
        return M_IO_ERROR_SUCCESS;
    }
    return err;
}

bool hid_process(M_io_layer_t *layer, M_event_type_t *type)
{
    if (*type != M_EVENT_TYPE_READ)
        return false;
    hid_handle *h     = hnd(layer);
    M_io_t     *io    = M_io_layer_get_io(layer);
    size_t      below = M_io_layer_get_index(layer) - 1;
    for (;;) {
        size_t n = h->in_size;
        if (M_io_layer_read(io, below, h->rbuf, &n, nullptr) != M_IO_ERROR_SUCCESS)
            break;
        // A short report is zero-filled to the report size so that reports
        // stay aligned in the parser.
        if (n < h->in_size)
            M_mem_set(h->rbuf + n, 0, h->in_size - n);
        M_parser_append(h->rparser, h->rbuf, h->in_size);
    }
    // The result is false while reports wait in rparser and true when there is nothing to hand up.
    return M_parser_len(h->rparser) == 0;
}

M_io_error_t hid_read(M_io_layer_t *layer, unsigned char *buf, size_t *read_len, M_io_meta_t *)
{
    hid_handle *h = hnd(layer);
    // A report is not split between calls, so the buffer must hold a full payload: 30 bytes for
    // 32-byte reports.
    if (buf == nullptr || read_len == nullptr || *read_len < h->in_size - 2)
        return M_IO_ERROR_INVALID;
    if (M_parser_len(h->rparser) < h->in_size)
        return M_IO_ERROR_WOULDBLOCK;
    const unsigned char *rep = M_parser_peek(h->rparser);
    size_t               n   = rep[1];
    // The length byte can be as high as 255; unchecked, 31 in a 32-byte report would copy past the
    // end of that report.
    if (n == 0 || n > h->in_size - 2) {
        // A malformed report is dropped so that the next one can be read.
        M_parser_consume(h->rparser, h->in_size);
        return M_IO_ERROR_ERROR;
    }
    M_mem_copy(buf, rep + 2, n);
    *read_len = n;
    // rep points into the parser, so the report is consumed only after the copy.
    M_parser_consume(h->rparser, h->in_size);
    // These reports have already left the layer below, so the read event for the next one is
    // raised here.
    if (M_parser_len(h->rparser) >= h->in_size)
        M_io_layer_softevent_add(layer, true, M_EVENT_TYPE_READ, M_IO_ERROR_SUCCESS);
    return M_IO_ERROR_SUCCESS;
}

void hid_unregister(M_io_layer_t *) {}

void hid_destroy(M_io_layer_t *layer)
{
    hid_handle *h = hnd(layer);
    if (h == nullptr)
        return;
    M_parser_destroy(h->rparser);
    M_free(h->rbuf);
    M_free(h->wbuf);
    M_free(h);
}

} // namespace

extern "C" bool QX_dev_rba_setup_io_hid(M_io_t *io)
{
    if (io == nullptr)
        return false;
    size_t in = 0, out = 0;
    M_io_hid_get_max_report_sizes(io, &in, &out);
    auto *h     = static_cast<hid_handle *>(M_malloc_zero(sizeof(hid_handle)));
    // The sizes start at 0, so a query that leaves them unset also ends up with 32.
    h->in_size  = in <= 2 ? 32 : in;
    h->out_size = out <= 2 ? 32 : out;
    h->rparser  = M_parser_create(0);
    h->rbuf     = static_cast<unsigned char *>(M_malloc_zero(h->in_size));
    h->wbuf     = static_cast<unsigned char *>(M_malloc_zero(h->out_size));
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, hid_init);
    M_io_callbacks_reg_read(cbs, hid_read);
    M_io_callbacks_reg_write(cbs, hid_write);
    M_io_callbacks_reg_processevent(cbs, hid_process);
    M_io_callbacks_reg_unregister(cbs, hid_unregister);
    M_io_callbacks_reg_destroy(cbs, hid_destroy);
    M_io_layer_t *layer = M_io_layer_add(io, k_layer_name, reinterpret_cast<M_io_handle_t *>(h), cbs);
    M_io_callbacks_destroy(cbs);
    // No layer took over the handle, so its parts are freed here instead of in hid_destroy.
    if (layer == nullptr) {
        M_parser_destroy(h->rparser);
        M_free(h->rbuf);
        M_free(h->wbuf);
        M_free(h);
        return false;
    }
    return true;
}
