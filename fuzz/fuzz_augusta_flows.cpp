// The Augusta flows against arbitrary answers: identity answers (open),
// display messages and Augusta-form transaction answers (start, continue,
// complete), card-status replies (remove card, MiniSmart II start), stripe
// polls (swipe) and the bootloader status. The machine runs on a handle
// without a connection or loop (no timers); each time it waits, the next
// answer of the input is framed and handed to it, until the machine stops or
// the input runs out.
//
// Input: byte 0 = machine (low 3 bits) and model (bits 3-4); then answers:
// a length byte and that many payload bytes each.
#include "devices/drivers/idtech/qx_augusta.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_IDTECH_DEV_AUGUSTA, QX_CONN_HID, &f, QX_MESSAGING_NONE);
    QX_dev_create_augusta(dev);
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    static const int k_models[] = {1, 2, 4, 0};
    QX_augusta_data(dev)->model = k_models[(data[0] >> 3) & 0x3];
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_AUGUSTA_KEY_IFACES, 0x3);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_AUGUSTA_KEY_AMOUNT, 1000);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_AUGUSTA_KEY_TRANTYPE, 1);
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_AUGUSTA_KEY_EMV_ACTIVE, true);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_AUGUSTA_KEY_COMPLETE_ICC, "8A023030");

    M_state_machine_t *m = nullptr;
    switch (data[0] & 0x7) {
        case 0:
            m = QX_augusta_flow_open();
            break;
        case 1:
            m = QX_augusta_flow_emv_begin();
            break;
        case 2:
            m = QX_augusta_flow_emv_complete();
            break;
        case 3:
            m = QX_augusta_flow_remove_card();
            break;
        case 4:
            m = QX_augusta_flow_mag_swipe();
            break;
        case 5:
            m = QX_augusta_flow_fw_verify_bootloader();
            break;
        case 6:
            m = QX_augusta_flow_emv_load();
            break;
        default:
            m = QX_augusta_flow_emv_continue();
            break;
    }
    const uint8_t *p   = data + 1;
    size_t         rem = size - 1;
    for (int round = 0; round < 400; round++) {
        M_state_machine_status_t st = M_state_machine_run(m, dev);
        if (st != M_STATE_MACHINE_STATUS_WAIT || rem < 1)
            break;
        QX_dev_clear_write_data(dev);
        size_t n = p[0];
        p++;
        rem--;
        if (n > rem)
            n = rem;
        M_buf_t *b = M_buf_create();
        QX_nga_parser_wrap_message(dev, b, p, n);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
        M_buf_cancel(b);
        p += n;
        rem -= n;
    }
    M_state_machine_reset(m, M_STATE_MACHINE_CLEANUP_REASON_CANCEL);
    M_state_machine_destroy(m);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
