// "Signature": the signature image in pieces (S22) forming a PNG data URI.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

#include <zorvane/bilevel.h>

using namespace zorvane::xpi;

namespace {

constexpr char   k_prefix[]   = "data:image/png;base64,";
// 22 characters, the same count that QX_XPI_SIG_MAX reserves for the prefix; the two have to
// change together.
constexpr size_t k_prefix_len = sizeof(k_prefix) - 1;

// Handed to the driver store along with the buffer, which makes the store its owner: removing the
// key frees it.
void free_buf(void *p) { M_buf_cancel(static_cast<M_buf_t *>(p)); }

M_buf_t *sig_buf(QX_dev_t *dev) { return static_cast<M_buf_t *>(get_vp(dev, QX_XPI_KEY_SIG_DATA)); }

status_t s_setup(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Both keys start afresh for each capture. The length decides which flag s_request sends, and
    // s_piece fails the capture when the buffer is absent.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_SIG_LEN, 0);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_XPI_KEY_SIG_DATA, M_buf_create(), free_buf);
    return NEXT;
}

status_t s_request(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    M_buf_add_byte(b, QX_XPI_FS);
    // The first field is 0 while no bytes have been collected and 1 once a piece has arrived, so
    // the first request differs from those that fetch the rest.
    M_buf_add_str(b, get_uint(dev, QX_XPI_KEY_SIG_LEN) == 0 ? "0" : "1");
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_str(b, "1");
    QX_dev_xpi_add_message_buf(dev, "S22", b, false);
    arm(dev, 600000);
    return NEXT;
}

// Shared by the size check in s_piece and the image check in s_finalize, so both failures give the
// same result code and text.
status_t conversion_failed(QX_dev_t *dev)
{
    QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Signature capture failed: error during TIFF conversion");
    return ERROR;
}

status_t s_piece(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "S22");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    int64_t code = -1;
    if (!read_code(p, &code))
        code = -1;
    status_t st = ERROR;
    switch (code) {
        case 0:
        case 4: {
            M_buf_t *buf = sig_buf(dev);
            size_t   n   = M_parser_len(p);
            // Tested before the append, so the buffer cannot grow past the limit: QX_XPI_SIG_MAX
            // works out to 22 + 349526 * 4 = 1398126 bytes.
            if (buf == nullptr || M_buf_len(buf) + n > QX_XPI_SIG_MAX) {
                st = conversion_failed(dev);
                break;
            }
            M_buf_add_bytes(buf, M_parser_peek(p), n);
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_SIG_LEN, get_uint(dev, QX_XPI_KEY_SIG_LEN) + n);
            // Code 4 means that more pieces follow: state 2 is s_request, which asks for the next
            // one. With code 0 the machine goes on to s_finalize.
            if (code == 4)
                *next = 2;
            st = NEXT;
            break;
        }
        case 1: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Device does not support signature capture"); break;
        case 2: QX_dev_xpi_set_result(dev, QX_RESULT_TIMEOUT, "Timeout"); break;
        case 3: QX_dev_xpi_set_result(dev, QX_RESULT_CANCEL, "Cancel"); break;
        default:
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown response code (%lld)",
                                  static_cast<long long>(code));
            break;
    }
    // The one place that frees the reply, so the cases above must leave with break and not with
    // return.
    M_parser_destroy(p);
    return st;
}

// True when text is Base64 of an image the PNG reader takes.
bool is_png_base64(const char *text, size_t len)
{
    size_t         blen = 0;
    unsigned char *bin  = M_bincodec_decode_alloc(text, len, &blen, M_BINCODEC_BASE64);
    if (bin == nullptr || blen == 0) {
        M_free(bin);
        return false;
    }
    M_png_t       *png = M_png_create();
    bool           ok  = M_png_read(png, bin, blen, nullptr, 0);
    if (ok) {
        M_png_params_t params{};
        size_t         ilen  = 0;
        // Reading the file is not enough: the image must also come out of it. The pixels are
        // dropped at once, as only the verdict is needed.
        unsigned char *image = M_png_get_image(png, &params, &ilen, nullptr, 0);
        ok                   = image != nullptr;
        M_free(image);
    }
    M_png_destroy(png);
    M_free(bin);
    return ok;
}

status_t s_finalize(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *buf = sig_buf(dev);
    status_t  st  = ERROR;
    // The order matters: the length test comes first because the pointer offset and the
    // subtraction below rely on at least one byte after the prefix. The prefix is matched without
    // regard to case.
    if (buf != nullptr && M_buf_len(buf) > k_prefix_len &&
        M_str_caseeq_max(M_buf_peek(buf), k_prefix, k_prefix_len) &&
        is_png_base64(M_buf_peek(buf) + k_prefix_len, M_buf_len(buf) - k_prefix_len)) {
        // The result "image" holds the Base64 text alone, without the data URI prefix, as a
        // terminated string.
        char *image = M_strdup_max(M_buf_peek(buf) + k_prefix_len, M_buf_len(buf) - k_prefix_len);
        M_hash_dict_insert(result_dict(dev), "image", image);
        M_free(image);
        st = NEXT;
    } else {
        conversion_failed(dev);
    }
    // Success and failure both drop the collected text here; buf points to freed memory from this
    // line on.
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_SIG_DATA, true);
    return st;
}

} // namespace

extern "C" {

M_state_machine_t *QX_dev_xpi_flow_signature(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Signature", k_flags);
    add(m, 1, "Signature capture setup", s_setup);
    add(m, 2, "Requesting signature from customer", s_request);
    add(m, 3, "Getting signature image", s_piece);
    add(m, 4, "Finalizing signature image", s_finalize);
    return m;
}
} // extern "C"
