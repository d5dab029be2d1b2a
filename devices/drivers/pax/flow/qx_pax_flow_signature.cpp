// Signature capture on a PAX terminal: "A56"/"A57" asks the customer to
// sign, "A08"/"A09" fetch the terminal's point text part by part, and the
// points become line segments rasterised into a Base64 TIFF ("image").
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

#include <zorvane/bilevel.h>
#include <zorvane/qx_names.h>

namespace zorvane::pax::flow {
namespace {

// Asks for a signature, collects its point text in a buffer and converts it to an image. The
// offset, the announced total and the buffer live in the driver store, since the states run one at
// a time and share nothing else. States 4 and 5 repeat until the text ends with "~" or the total
// is reached; state 6 then parses the text into segments and lets the rasteriser draw them one by
// one through a callback. Drawing uses the segment list up, so a parsed signature serves for one
// image.
constexpr const char *k_conv_failed = "signature entry failed: error during TIFF conversion";

status_t st_sig_send(void *data, uint64_t *)
{
    char title[33];
    // The prompt is cut to 32 characters by the size of the array.
    M_str_cpy(title, sizeof(title), QX_msg_to_string(0, 96));
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, title);
    for (int i = 0; i < 14; i++)
        M_buf_add_byte(b, static_cast<unsigned char>(FS));
    M_bprintf(b, "1%c0", FS);
    send(dev_of(data), "A56", b, 600000);
    return NEXT;
}

status_t st_sig_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A57");
    if (p == nullptr)
        return WAIT;
    bool ok = generic(dev, p, "Request Signature");
    M_parser_destroy(p);
    return ok ? NEXT : ERROR;
}

// Destroy callback for the buffer in the driver store; it lets the store free the buffer when the
// key is removed.
void free_buf(void *b) { M_buf_cancel(static_cast<M_buf_t *>(b)); }

// Lends the buffer that st_data_setup stored; the store stays its owner. Null when the key is
// absent.
M_buf_t *sig_buf(QX_dev_t *dev)
{
    void *vp = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, QX_PAX_PARAM_SIG_DATA, &vp) ? static_cast<M_buf_t *>(vp) : nullptr;
}

status_t st_data_setup(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_SIG_OFFSET, 0);
    // A total of 0 tells st_data_recv that no total has been taken yet, so it has to be reset
    // before the first part is requested.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_SIG_TOTAL, 0);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_PAX_PARAM_SIG_DATA, M_buf_create(), free_buf);
    return NEXT;
}

status_t st_data_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    // The offset counts the point bytes received so far: "0" on the first request, "600" after a
    // first part of 600 bytes.
    M_bprintf(b, "%llu%c", static_cast<unsigned long long>(get_uint(dev, QX_PAX_PARAM_SIG_OFFSET)), FS);
    send(dev, "A08", b, 5000);
    return NEXT;
}

// Reads a field of decimal digits. The limit of 18 digits keeps the value within 64 bits; an
// empty, longer or non-numeric field gives false and leaves out unchanged.
bool read_count(M_parser_t *p, uint64_t *out)
{
    char   f[24];
    size_t n = QX_pax_read_field(p, f, sizeof(f), 18);
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (!M_chr_isdigit(f[i]))
            return false;
    }
    *out = M_str_to_uint64(f);
    return true;
}

status_t st_data_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A09");
    if (p == nullptr)
        return WAIT;
    if (!generic(dev, p, "Signature Data")) {
        M_parser_destroy(p);
        return ERROR;
    }
    uint64_t total = get_uint(dev, QX_PAX_PARAM_SIG_TOTAL);
    uint64_t part  = 0;
    if (total == 0) {
        // The total is taken from the first part and checked against the cap before it is stored.
        if (!read_count(p, &total) || total > QX_PAX_SIG_MAX) {
            M_parser_destroy(p);
            return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", k_conv_failed);
        }
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_SIG_TOTAL, total);
    } else {
        // Later parts carry the total field too; it is passed over and the stored total stays in
        // force.
        QX_pax_read_field(p, nullptr, 0, 0);
    }
    // Reading this field moves the parser to the point text. The length used below is what the
    // parser really holds, not the number in the field.
    read_count(p, &part);
    M_buf_t *buf   = sig_buf(dev);
    size_t   added = M_parser_len(p);
    // The cap is tested before the bytes are added, so the buffer does not grow beyond it whatever
    // total was announced.
    if (buf == nullptr || M_buf_len(buf) + added > QX_PAX_SIG_MAX) {
        M_parser_destroy(p);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", k_conv_failed);
    }
    // The bytes have to be copied before the parser that holds them is destroyed.
    M_buf_add_bytes(buf, M_parser_peek(p), added);
    M_parser_destroy(p);
    size_t         len  = M_buf_len(buf);
    const char    *text = M_buf_peek(buf);
    // With a total of 1000 and a first part of 600 bytes without "~", the offset becomes 600 and
    // state 4 asks again. After 400 more it is 1000 and state 6 follows. A closing "~" leads to
    // state 6 at once, even below the total.
    if (total != 0 && (len == 0 || text[len - 1] != '~')) {
        uint64_t offset = get_uint(dev, QX_PAX_PARAM_SIG_OFFSET) + added;
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_SIG_OFFSET, offset);
        if (offset < total) {
            // A part that adds nothing would be asked for again forever.
            if (added == 0)
                return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", k_conv_failed);
            *next = 4;
            return NEXT;
        }
    }
    *next = 6;
    return NEXT;
}

// Adapts the rasteriser's callback, which passes an untyped pointer, to QX_pax_sig_seg_cb.
bool next_segment(float *x1, float *y1, float *x2, float *y2, void *thunk)
{
    return QX_pax_sig_seg_cb(static_cast<QX_pax_sigcap_t *>(thunk), x1, y1, x2, y2);
}

status_t st_image(void *data, uint64_t *)
{
    QX_dev_t        *dev = dev_of(data);
    M_buf_t         *buf = sig_buf(dev);
    QX_pax_sigcap_t *sig = buf != nullptr ? QX_pax_sigcap_create(M_buf_peek(buf), M_buf_len(buf)) : nullptr;
    // Width and height are divisors later on, so a signature that is one exactly horizontal or
    // vertical line is refused, as is one without segments.
    if (sig == nullptr || sig->width == 0 || sig->height == 0 || M_list_len(sig->segments) == 0) {
        QX_pax_sigcap_destroy(sig);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", k_conv_failed);
    }
    M_buf_t *out = M_buf_create();
    bool     ok  = QX_sigcap_write_buf(out, 0, 2, next_segment, QX_get_product_desc(), sig, sig->aspect, sig->scale);
    QX_pax_sigcap_destroy(sig);
    if (!ok || M_buf_len(out) == 0) {
        M_buf_cancel(out);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", k_conv_failed);
    }
    // Finishing the buffer consumes it, which is why only the failure path above cancels it.
    char *img = M_buf_finish_str(out, nullptr);
    M_hash_dict_insert(result_dict(dev), "image", img);
    M_free(img);
    return DONE;
}

// One point "x,y": two decimal numbers around one separator character.
bool read_point(const char *s, size_t len, uint64_t *x, uint64_t *y)
{
    size_t i = 0;
    auto   num = [&](uint64_t *out) {
        size_t start = i;
        *out         = 0;
        // Stops after nine digits; the check below then refuses a number with a tenth. "120,45"
        // gives 120 and 45, while "12", "12," and "12,5x" are refused.
        while (i < len && M_chr_isdigit(s[i]) && i - start < 9)
            *out = *out * 10 + static_cast<uint64_t>(s[i++] - '0');
        return i > start && (i == len || !M_chr_isdigit(s[i]));
    };
    if (!num(x) || i >= len)
        return false;
    i++;
    return num(y) && i == len;
}

void free_segment(void *p) { M_free(p); }

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" {

// Splits the text at "^" and joins neighbouring points into segments while the pen is down. For
// "10,20^30,60^0,65535^50,20~" the result is one segment, shifted to (0,0)-(20,40), with width 20,
// height 40, aspect 2 and scale 0.0125. The caller owns the result and frees it with
// QX_pax_sigcap_destroy.
QX_pax_sigcap_t *QX_pax_sigcap_create(const char *text, size_t len)
{
    if (text == nullptr || len < 10 || text[len - 1] != '~')
        return nullptr;
    auto *sig     = static_cast<QX_pax_sigcap_t *>(M_malloc_zero(sizeof(QX_pax_sigcap_t)));
    struct M_list_callbacks cbs = {nullptr, nullptr, nullptr, free_segment};
    sig->segments = M_list_create(&cbs, M_LIST_NONE);

    bool     pen_down = false;
    uint64_t px = 0, py = 0;
    uint64_t minx = UINT64_MAX, miny = UINT64_MAX, maxx = 0, maxy = 0;
    size_t   start = 0;
    size_t   body  = len - 1;
    while (start <= body) {
        size_t end = start;
        while (end < body && text[end] != '^')
            end++;
        uint64_t x = 0, y = 0;
        // A piece that is not a valid point is skipped without lifting the pen, so its neighbours
        // are joined directly.
        if (read_point(text + start, end - start, &x, &y)) {
            if (x == 0 && y == 65535) {
                pen_down = false;
            } else {
                if (pen_down) {
                    auto *seg = static_cast<QX_pax_sigcap_segement_t *>(M_malloc_zero(sizeof(QX_pax_sigcap_segement_t)));
                    seg->x1   = px;
                    seg->y1   = py;
                    seg->x2   = x;
                    seg->y2   = y;
                    M_list_insert(sig->segments, seg);
                    // The bounds grow with segments, not with points, so a lone point neither
                    // draws anything nor widens the box.
                    minx = M_MIN(minx, M_MIN(px, x));
                    miny = M_MIN(miny, M_MIN(py, y));
                    maxx = M_MAX(maxx, M_MAX(px, x));
                    maxy = M_MAX(maxy, M_MAX(py, y));
                }
                pen_down = true;
                px       = x;
                py       = y;
            }
        }
        start = end + 1;
    }
    size_t n = M_list_len(sig->segments);
    // Without segments the minima still hold UINT64_MAX and must not be used; width and height
    // then stay 0 from the zero-filled allocation.
    if (n != 0) {
        for (size_t i = 0; i < n; i++) {
            auto *seg = static_cast<QX_pax_sigcap_segement_t *>(const_cast<void *>(M_list_at(sig->segments, i)));
            seg->x1 -= minx;
            seg->x2 -= minx;
            seg->y1 -= miny;
            seg->y2 -= miny;
        }
        sig->width  = maxx - minx;
        sig->height = maxy - miny;
    }
    sig->aspect = sig->width != 0 ? static_cast<float>(sig->height) / static_cast<float>(sig->width) : 0.0f;
    sig->scale  = sig->width != 0 ? 0.5f / (2.0f * static_cast<float>(sig->width)) : 0.0f;
    return sig;
}

void QX_pax_sigcap_destroy(QX_pax_sigcap_t *sig)
{
    if (sig == nullptr)
        return;
    M_list_destroy(sig->segments, true);
    M_free(sig);
}

// The segment leaves the list and is freed here, so repeated calls walk through the signature and
// end with false. With width 20 and height 40, the segment (0,0)-(20,40) comes out as (0,0)-(1,1).
bool QX_pax_sig_seg_cb(QX_pax_sigcap_t *sig, float *x1, float *y1, float *x2, float *y2)
{
    if (sig == nullptr || sig->width == 0 || sig->height == 0 || M_list_len(sig->segments) == 0)
        return false;
    auto *seg = static_cast<QX_pax_sigcap_segement_t *>(M_list_take_first(sig->segments));
    auto  w   = static_cast<float>(sig->width);
    auto  h   = static_cast<float>(sig->height);
    *x1       = static_cast<float>(seg->x1) / w;
    *y1       = static_cast<float>(seg->y1) / h;
    *x2       = static_cast<float>(seg->x2) / w;
    *y2       = static_cast<float>(seg->y2) / h;
    M_free(seg);
    return true;
}

M_state_machine_t *QX_dev_pax_flow_signature(void)
{
    // The numbers 4 and 6 are jump targets in st_data_recv; renumbering the states means changing
    // them there too.
    M_state_machine_t *m = M_state_machine_create(0, "Signature", k_flags);
    M_state_machine_insert_state(m, 1, 0, "Requesting signature from customer", st_sig_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Requesting signature from customer", st_sig_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "Getting signature image", st_data_setup, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "Getting signature image", st_data_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "Getting signature image", st_data_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "Finalizing signature image", st_image, nullptr, nullptr);
    return m;
}

} // extern "C"
