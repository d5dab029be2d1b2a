// The NEO transaction machines against arbitrary replies. Each machine runs
// on a handle without a connection; every request it writes is answered
// with the next reply of the input under the request's command byte (the
// reply's own status and data: attribution byte, card and reader TLVs, E1
// wrappers, as the input has them), until the machine stops or the input
// runs out. A machine that stops in error has a failing result and an
// "error" text; "icc" is always hex TLV text or "yes".
//
// Input: byte 0 = bits 0-1 machine (start, continue, complete, begin), bits
// 2-4 reader model, bit 5 Mastercard refund; byte 1 = interfaces (bits 0-2)
// and transaction type (bits 4-7); then the server's chip data for the
// complete up to a NUL; then replies: status, length (16-bit big-endian),
// data.
#include "devices/drivers/neo/qx_neo.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_neo(dev);
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    static const int models[] = {NEO_MODEL_VP5300, NEO_MODEL_VP3300OEM, NEO_MODEL_VP8800, NEO_MODEL_KIOSKIV,
                                 NEO_MODEL_VP3350BT, NEO_MODEL_VP6300, NEO_MODEL_VP3300BT, NEO_MODEL_VP3600};
    neo_data(dev)->model    = models[(data[0] >> 2) & 7];
    neo_data(dev)->protocol = neo_model_to_protocol(neo_data(dev)->model);
    M_hash_multi_u64_insert_uint(dev->driver_store, NEO_KEY_IFACES, data[1] & 7);
    M_hash_multi_u64_insert_uint(dev->driver_store, NEO_KEY_TRANTYPE, (data[0] & 0x20) ? 2 : (data[1] >> 4));
    M_hash_multi_u64_insert_uint(dev->driver_store, NEO_KEY_AMOUNT, 1000);

    const char *p   = reinterpret_cast<const char *>(data + 2);
    size_t      rem = size - 2;
    size_t      hl  = strnlen(p, rem);
    std::string host(p, hl);
    p += hl < rem ? hl + 1 : hl;
    rem -= hl < rem ? hl + 1 : hl;
    M_hash_multi_u64_insert_str(dev->driver_store, NEO_KEY_HOST_ICC, host.c_str());
    M_hash_multi_u64_insert_bool(dev->driver_store, NEO_KEY_OFFLINE, host.empty());

    M_state_machine_t *m = nullptr;
    switch (data[0] & 3) {
        case 0:
            m = neo_flow_emv_start();
            break;
        case 1:
            m = neo_flow_emv_continue();
            break;
        case 2:
            m = neo_flow_emv_complete();
            break;
        default:
            m = neo_flow_emv_begin();
            break;
    }
    M_state_machine_status_t st = M_STATE_MACHINE_STATUS_WAIT;
    for (int round = 0; round < 200; round++) {
        st = M_state_machine_run(m, dev);
        if (st != M_STATE_MACHINE_STATUS_WAIT)
            break;
        if (M_buf_len(dev->write_buf) < 12 || rem < 3)
            break;
        uint8_t cmd = static_cast<uint8_t>(M_buf_peek(dev->write_buf)[10]);
        QX_dev_clear_write_data(dev);
        uint8_t status = static_cast<uint8_t>(p[0]);
        size_t  n      = (static_cast<size_t>(static_cast<uint8_t>(p[1])) << 8) | static_cast<uint8_t>(p[2]);
        p += 3;
        rem -= 3;
        if (n > rem)
            n = rem;
        if (n > NEO_FRAME_MAX_DATA)
            n = NEO_FRAME_MAX_DATA;
        M_buf_t *b = M_buf_create();
        neo_frame_build(b, static_cast<uint16_t>(cmd << 8 | status), reinterpret_cast<const unsigned char *>(p), n,
                        NEO_FRAME_MAX_DATA);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
        M_buf_cancel(b);
        p += n;
        rem -= n;
    }
    if (st == M_STATE_MACHINE_STATUS_ERROR_STATE) {
        const char *err = M_hash_dict_get_direct(dev->result_dict, "error");
        if (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE || M_str_isempty(err))
            std::abort();
    }
    const char *icc = M_hash_dict_get_direct(dev->result_dict, "icc");
    if (icc != nullptr && !M_str_eq(icc, "yes")) {
        size_t n = M_str_len(icc);
        if (n % 2 != 0)
            std::abort();
        for (size_t i = 0; i < n; i++)
            if (!M_chr_ishex(icc[i]))
                std::abort();
    }
    M_state_machine_destroy(m);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
