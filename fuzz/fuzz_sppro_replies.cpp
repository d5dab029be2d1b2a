// Spectrum Pro reply handling: the session, extended version, kernel,
// load-id and status replies through the open flow, the transaction
// exchanges (start, continue, complete) with display output messages, and
// button messages, all against arbitrary replies. Each machine runs on a
// handle without a connection; every reply of the input is framed and
// handed over in two pieces cut at a point the input gives, the machine
// running after each piece (the serial layer's assembly between).
//
// Input: byte 0 picks the flow; then replies: length byte, cut byte,
// payload.
#include "devices/drivers/idtech/qx_idtech_int.hpp"
#include "devices/drivers/idtech/qx_sppro.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_IDTECH_DEV_SPECTRUM_PRO, QX_CONN_HID, &f, QX_MESSAGING_NONE);
    QX_dev_create_spectrum_pro(dev);
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_SP_KEY_IFACES, 3);
    M_hash_multi_u64_insert_int(dev->driver_store, QX_SP_KEY_AMOUNT, 1000);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_SP_KEY_TRANTYPE, 1);
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_SP_KEY_EMV_ACTIVE, true);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_SP_KEY_HOST_ICC, "8A023030");

    M_state_machine_t *m = nullptr;
    switch (data[0] % 6) {
        case 0:
            m = QX_spectrum_pro_flow_open();
            break;
        case 1:
            m = QX_spectrum_pro_flow_reader_status();
            break;
        case 2:
            m = QX_spectrum_pro_flow_emv_start();
            break;
        case 3:
            m = QX_spectrum_pro_flow_emv_continue();
            break;
        case 4:
            m = QX_spectrum_pro_flow_emv_complete();
            break;
        default: {
            // Buttons and output messages read directly.
            M_parser_t   *p    = M_parser_create_const(data + 1, size - 1, 0);
            M_list_u64_t *tags = M_list_u64_create(M_LIST_U64_NONE);
            M_list_str_t *txt  = M_list_str_create(M_LIST_STR_NONE);
            int           code = QX_spectrum_pro_button_from_peek(p);
            if (code < 0 || code > 11 || M_parser_len(p) != size - 1)
                abort();
            int om = QX_spectrum_pro_check_for_output_message(p, dev, "fuzz", tags, txt);
            if (om < 0 || om > 6 || (om == 6 && M_parser_len(p) != size - 1))
                abort();
            M_list_u64_destroy(tags);
            M_list_str_destroy(txt);
            M_parser_destroy(p);
            break;
        }
    }
    const uint8_t *p   = data + 1;
    size_t         rem = size - 1;
    M_buf_t       *in  = M_buf_create();
    M_buf_t       *out = M_buf_create();
    // Bytes the serial layer put together go to the handle as it reads.
    auto deliver = [&](const unsigned char *bytes, size_t len) {
        zorvane::idtech::serial_feed(in, out, bytes, len);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(M_buf_peek(out)), M_buf_len(out));
        M_buf_truncate(out, 0);
    };
    for (int round = 0; m != nullptr && round < 64; round++) {
        M_state_machine_status_t st = M_state_machine_run(m, dev);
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
            break;
        M_buf_t *b = M_buf_create();
        QX_nga_parser_wrap_message(dev, b, p, n);
        size_t whole = M_buf_len(b);
        cut          = cut % (whole + 1);
        deliver(reinterpret_cast<const unsigned char *>(M_buf_peek(b)), cut);
        if (cut < whole) {
            st = M_state_machine_run(m, dev);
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
    M_buf_cancel(in);
    M_buf_cancel(out);
    M_state_machine_destroy(m);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
