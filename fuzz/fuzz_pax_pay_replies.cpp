// PAX payment replies as the flows read them: "A51" (payment start), "A41"
// (continue), "A43" (complete), "A29" (encrypted PIN), "A37" (plain PIN),
// "A07" (card class) and "A09" (signature parts, the data split at a chosen
// point into two parts), each fed to its flow on a handle without a
// connection; and the signature point text alone. Every outcome must be a
// result code with, on failure, an "error" text; nothing may crash, leak or
// loop.
//
// Input: byte 0 picks the target (0 A51, 1 A41, 2 A43, 3 A29, 4 A37, 5 A07,
// 6 A09, 7 point text); byte 1 is the split point of "A09"; the rest is the
// reply's data after its command and FS (or the point text).
#include "devices/drivers/pax/qx_pax.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void feed(QX_dev_t *dev, const char *command, const uint8_t *data, size_t len)
{
    M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(command), 3);
    const unsigned char fs = 0x1C;
    M_parser_append(dev->read_parser, &fs, 1);
    if (len != 0)
        M_parser_append(dev->read_parser, data, len);
}

const uint8_t k_ok[] = {'0', '0', '0', '0', '0', '0', 0x1C, 'O', 'K', 0x1C};

// A terminal message holding a NUL byte reads as an empty text: only then
// may a failure come without one.
bool g_has_nul = false;

void check_outcome(QX_dev_t *dev, M_state_machine_status_t st)
{
    if (st == M_STATE_MACHINE_STATUS_WAIT)
        std::abort();
    if (st != M_STATE_MACHINE_STATUS_DONE) {
        const char *err = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
        if (dev->result == QX_RESULT_SUCCESS || (!g_has_nul && (err == nullptr || *err == '\0')))
            std::abort();
    }
}

void points(const uint8_t *data, size_t size)
{
    QX_pax_sigcap_t *sig = QX_pax_sigcap_create(reinterpret_cast<const char *>(data), size);
    if (sig == nullptr)
        return;
    float  x1, y1, x2, y2;
    size_t n = M_list_len(sig->segments);
    for (size_t i = 0; QX_pax_sig_seg_cb(sig, &x1, &y1, &x2, &y2); i++) {
        if (i >= n || x1 < 0 || x1 > 1 || y1 < 0 || y1 > 1 || x2 < 0 || x2 > 1 || y2 < 0 || y2 > 1)
            std::abort();
    }
    QX_pax_sigcap_destroy(sig);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t sel   = data[0] % 8;
    size_t  split = data[1];
    data += 2;
    size -= 2;
    g_has_nul = std::memchr(data, 0, size) != nullptr;
    if (sel == 7) {
        points(data, size);
        return 0;
    }
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(14, QX_CONN_IP, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_pax(dev);
    dev->result = QX_RESULT_SUCCESS;
    QX_result_t r = QX_RESULT_SUCCESS;
    switch (sel) {
        case 0: r = dev->funcs.payment_start(dev, 1, 1000, false, 7, 1000); break;
        case 1:
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_TRANTYPE, 1);
            M_hash_multi_u64_insert_str(dev->driver_store, QX_PAX_PARAM_ICC, "4F07A0000000031010");
            r = dev->funcs.payment_continue(dev, 1000, false);
            break;
        case 2:
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_TRANTYPE, 1);
            r = dev->funcs.payment_complete(dev, "8A023030", false);
            break;
        case 3: r = dev->funcs.pin(dev, "476173******0010", 1); break;
        case 4: r = dev->funcs.pin(dev, "", 3); break;
        case 5: r = dev->funcs.cardclass(dev, 1 | 2 | 4); break;
        default: r = dev->funcs.signature(dev); break;
    }
    if (r != QX_RESULT_SUCCESS || dev->sm == nullptr)
        std::abort();
    static const char *const cmds[] = {"A51", "A41", "A43", "A29", "A37", "A07", "A09"};
    M_state_machine_status_t st     = M_state_machine_run(dev->sm, dev);
    if (sel == 0) {
        // The clear screen first: its "A17" ends the wait whatever it holds.
        feed(dev, "A17", nullptr, 0);
        st = M_state_machine_run(dev->sm, dev);
    } else if (sel == 6) {
        feed(dev, "A57", k_ok, sizeof(k_ok));
        st = M_state_machine_run(dev->sm, dev);
    }
    if (st == M_STATE_MACHINE_STATUS_WAIT) {
        if (sel == 6) {
            // The data in two parts, then parts that add nothing: the flow
            // must end either way.
            size_t cut = split < size ? split : size;
            feed(dev, cmds[sel], data, cut);
            st = M_state_machine_run(dev->sm, dev);
            for (int i = 0; i < 3 && st == M_STATE_MACHINE_STATUS_WAIT; i++) {
                size_t n = i == 0 ? size - cut : 0;
                M_buf_t *b = M_buf_create();
                M_buf_add_bytes(b, k_ok, sizeof(k_ok));
                M_buf_add_str(b, "0\x1C" "0\x1C");
                M_buf_add_bytes(b, data + cut, n);
                feed(dev, cmds[sel], reinterpret_cast<const uint8_t *>(M_buf_peek(b)), M_buf_len(b));
                M_buf_cancel(b);
                st = M_state_machine_run(dev->sm, dev);
            }
        } else {
            feed(dev, cmds[sel], data, size);
            st = M_state_machine_run(dev->sm, dev);
        }
        // A see-phone answer starts over from the clear screen (once); a
        // card read with a PIN goes on to the PIN entry. Replies the flow
        // does not wait for are dropped.
        if (sel == 0 && st == M_STATE_MACHINE_STATUS_WAIT) {
            feed(dev, "A17", nullptr, 0);
            st = M_state_machine_run(dev->sm, dev);
        }
        if (sel == 0 && st == M_STATE_MACHINE_STATUS_WAIT) {
            feed(dev, "A51", data, size);
            st = M_state_machine_run(dev->sm, dev);
        }
        if (sel == 0 && st == M_STATE_MACHINE_STATUS_WAIT) {
            feed(dev, "A29", k_ok, sizeof(k_ok));
            st = M_state_machine_run(dev->sm, dev);
        }
        check_outcome(dev, st);
    } else if (st != M_STATE_MACHINE_STATUS_DONE) {
        check_outcome(dev, st);
    }
    M_state_machine_destroy(dev->sm);
    dev->sm = nullptr;
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
