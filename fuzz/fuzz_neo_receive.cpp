// The NEO receive primitive on a handle without a connection: whatever sits
// in the read parser, frames are taken one at a time or refused with a
// result code, nothing is read past the data, and the reader's display
// requests (command 0x61) are handled or refused cleanly.
//
// Input: byte 0 = bit 0 wrap the rest as one display request (0x61 frame),
// bits 1-3 reader model; then the bytes.
#include "devices/drivers/neo/qx_neo.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string frame(uint8_t cmd, uint8_t st, const std::string &data)
{
    M_buf_t *b = M_buf_create();
    neo_frame_build(b, static_cast<uint16_t>(cmd << 8 | st), reinterpret_cast<const unsigned char *>(data.data()),
                    data.size(), 65535);
    std::string s(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_neo(dev);
    static const int models[] = {NEO_MODEL_VP5300, NEO_MODEL_VP3300OEM, NEO_MODEL_VP8800, NEO_MODEL_KIOSKIV,
                                 NEO_MODEL_VP3350BT, NEO_MODEL_VP6300, NEO_MODEL_UNKNOWN, NEO_MODEL_VP3600};
    neo_data(dev)->model    = models[(data[0] >> 1) & 7];
    neo_data(dev)->protocol = neo_model_to_protocol(neo_data(dev)->model);
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string in = (data[0] & 1) != 0 ? frame(0x61, 0x01, rest.substr(0, 1500)) : rest;
    M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(in.data()), in.size());
    for (int i = 0; i < 64 && M_parser_len(dev->read_parser) != 0; i++) {
        uint8_t     cmd = 0, st = 0;
        M_parser_t *p   = nullptr;
        auto        r   = neo_receive(dev, 0, &cmd, &st, &p, "fuzz");
        M_parser_destroy(p);
        if (r == M_STATE_MACHINE_STATUS_ERROR_STATE) {
            if (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE)
                std::abort();
            break;
        }
    }
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
