// The NEO open flow against arbitrary replies, and the firmware compare.
// The machine runs on a handle without a connection; each request it
// writes is answered with the next reply of the input (status, length,
// data) under the request's own command byte, until the machine stops or
// the input runs out.
//
// Input: byte 0 = model for the firmware compare; then a firmware text up
// to the first NUL; then replies: status byte, length byte, data.
#include "devices/drivers/neo/qx_neo.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_neo(dev);
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;

    // Firmware compare.
    const char *p   = reinterpret_cast<const char *>(data + 1);
    size_t      rem = size - 1;
    size_t      fl  = strnlen(p, rem);
    std::string fw(p, fl);
    neo_data(dev)->model    = data[0] % 12;
    neo_data(dev)->protocol = neo_model_to_protocol(neo_data(dev)->model);
    neo_check_min_fw(dev, fw.c_str());
    p += fl < rem ? fl + 1 : fl;
    rem -= fl < rem ? fl + 1 : fl;
    neo_data(dev)->model    = 0;
    neo_data(dev)->protocol = 0;
    dev->result             = QX_RESULT_SUCCESS;

    M_state_machine_t *m = neo_flow_open();
    for (int round = 0; round < 200; round++) {
        M_state_machine_status_t st = M_state_machine_run(m, dev);
        if (st != M_STATE_MACHINE_STATUS_WAIT)
            break;
        if (M_buf_len(dev->write_buf) < 12 || rem < 2)
            break;
        uint8_t cmd = static_cast<uint8_t>(M_buf_peek(dev->write_buf)[10]);
        QX_dev_clear_write_data(dev);
        uint8_t status = static_cast<uint8_t>(p[0]);
        size_t  n      = static_cast<uint8_t>(p[1]);
        p += 2;
        rem -= 2;
        if (n > rem)
            n = rem;
        M_buf_t *b = M_buf_create();
        neo_frame_build(b, static_cast<uint16_t>(cmd << 8 | status), reinterpret_cast<const unsigned char *>(p), n,
                        NEO_FRAME_MAX_DATA);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
        M_buf_cancel(b);
        p += n;
        rem -= n;
    }
    M_state_machine_destroy(m);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
