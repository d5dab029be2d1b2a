// Spectrum Pro PIN-pad flows against arbitrary replies: PIN entry, digit
// entry, confirmation buttons, stop listening with the log dump, pairing,
// the card-class menu and the PIN-pad firmware update (bootloader status
// and block acknowledgements); and both firmware file checks on arbitrary
// files and names. Each machine runs on a handle without a connection;
// every reply is framed and handed over in two pieces cut where the input
// says, the machine running after each piece.
//
// Input: byte 0 picks the flow, byte 1 its argument; then replies: length
// byte, cut byte, payload. For the file checks the rest is "name\0file".
#include "devices/drivers/idtech/qx_idtech_int.hpp"
#include "devices/drivers/idtech/qx_sppro.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void file_checks(const uint8_t *data, size_t size)
{
    const void *z    = std::memchr(data, 0, size);
    size_t      nlen = z != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(z) - data) : size;
    char       *name = M_strdup_max(reinterpret_cast<const char *>(data), nlen);
    const uint8_t *file = data + (z != nullptr ? nlen + 1 : size);
    size_t         flen = size - static_cast<size_t>(file - data);
    int            tgt  = -1;
    const char    *e    = QX_spectrum_pro_check_reader_fw(name, flen, &tgt);
    if (e == nullptr && tgt != 0 && tgt != 1)
        abort();
    char  err[256];
    char *version = nullptr;
    e             = QX_spectrum_pro_check_pinpad_fw(file, flen, err, sizeof(err), &version);
    if ((e == nullptr) != (version != nullptr))
        abort();
    if (e == nullptr && (flen <= 832 || (flen - 832) % 1024 != 0))
        abort();
    M_free(version);
    M_free(name);
}

// A valid L100 image with `blocks` KiB of data.
void put_image(QX_dev_t *dev, size_t blocks)
{
    size_t         len = 832 + 1024 * blocks;
    unsigned char *f   = static_cast<unsigned char *>(M_malloc_zero(len));
    const char     hdr[] = "\x01\x07Version\x02\x0DSmartPIN L100";
    M_mem_copy(f + 64, hdr, sizeof(hdr) - 1);
    M_parser_t *p = M_parser_create(0);
    M_parser_append(p, f, len);
    M_free(f);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_SP_KEY_FW_DATA, p,
                               [](void *v) { M_parser_destroy(static_cast<M_parser_t *>(v)); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    if (data[0] % 8 == 6) {
        file_checks(data + 1, size - 1);
        return 0;
    }
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_IDTECH_DEV_SPECTRUM_PRO, QX_CONN_HID, &f, QX_MESSAGING_NONE);
    QX_dev_create_spectrum_pro(dev);
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    QX_spectrum_pro_data_t *d = QX_spectrum_pro_data(dev);
    d->pinpad_connected       = 1;
    d->pinpad_paired          = data[1] & 1;

    M_state_machine_t *m = nullptr;
    switch (data[0] % 8) {
        case 0:
            m = QX_spectrum_pro_flow_pin();
            break;
        case 1:
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_SP_KEY_INPUT_TYPE, data[1] % 5);
            m = QX_spectrum_pro_flow_input();
            break;
        case 2:
            M_hash_multi_u64_insert_str(dev->driver_store, QX_SP_KEY_CONFIRM_TEXT, "IS THE AMOUNT RIGHT?");
            m = QX_spectrum_pro_flow_confirm();
            break;
        case 3:
            M_hash_multi_u64_insert_bool(dev->driver_store, QX_SP_KEY_FKEY_LISTEN, true);
            m = QX_spectrum_pro_flow_stop_listening_in_passthrough();
            break;
        case 4:
            put_image(dev, 1 + data[1] % 3);
            M_hash_multi_u64_insert_str(dev->driver_store, QX_SP_KEY_FW_NAME, "L100_App");
            m = QX_spectrum_pro_flow_pinpad_update_fw();
            break;
        case 5:
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_SP_KEY_CARDCLASS, 1 + data[1] % 31);
            m = QX_spectrum_pro_flow_cardclass();
            break;
        default:
            m = QX_spectrum_pro_flow_pinpad_pair();
            break;
    }
    const uint8_t *p   = data + 2;
    size_t         rem = size - 2;
    M_buf_t       *in  = M_buf_create();
    M_buf_t       *out = M_buf_create();
    auto deliver = [&](const unsigned char *bytes, size_t len) {
        zorvane::idtech::serial_feed(in, out, bytes, len);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(M_buf_peek(out)), M_buf_len(out));
        M_buf_truncate(out, 0);
    };
    // As the framework runs a machine: a pause the handle waits in ends
    // when the machine runs again.
    auto run = [&]() {
        if (dev->delay_active && !dev->delay_expired)
            dev->delay_interrupted = 1;
        return M_state_machine_run(m, dev);
    };
    for (int round = 0; round < 96; round++) {
        M_state_machine_status_t st = run();
        if (st != M_STATE_MACHINE_STATUS_WAIT || rem < 2)
            break;
        QX_dev_clear_write_data(dev);
        size_t n   = p[0];
        size_t cut = p[1];
        p += 2;
        rem -= 2;
        if (n > rem)
            n = rem;
        if (n == 0)
            continue; // a run without a new reply (a pause that ended)
        M_buf_t *b = M_buf_create();
        QX_nga_parser_wrap_message(dev, b, p, n);
        size_t whole = M_buf_len(b);
        cut          = cut % (whole + 1);
        deliver(reinterpret_cast<const unsigned char *>(M_buf_peek(b)), cut);
        if (cut < whole) {
            st = run();
            if (st != M_STATE_MACHINE_STATUS_WAIT) {
                M_buf_cancel(b);
                break;
            }
            deliver(reinterpret_cast<const unsigned char *>(M_buf_peek(b)) + cut, whole - cut);
        }
        M_buf_cancel(b);
        p += n;
        rem -= n;
    }
    // Nothing secret in the result but the PIN fields, and those only as hex.
    const char *pin = M_hash_dict_get_direct(dev->result_dict, "pin");
    if (pin != nullptr && !M_str_ishex(pin))
        abort();
    M_buf_cancel(in);
    M_buf_cancel(out);
    M_state_machine_destroy(m);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
