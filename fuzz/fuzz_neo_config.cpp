// NEO configuration records and the load against arbitrary configurations
// and replies. Every table is built for every AID of a random load store:
// it is refused with an error text or is a run of whole TLVs whose number
// is the count given. Then the load machine runs, each request answered
// with the next reply of the input, and a load that stops in error has a
// failing result and an "error" text.
//
// Input: byte 0 = reader model (bits 0-2), group (bits 3-5); then records
// until a 0xFF byte: field (1-32), interface (bit 7 of the next byte) and
// AID choice (low bits of it), then a value up to a NUL; after 0xFF the
// replies: status, length byte, data.
#include "devices/drivers/neo/qx_neo.h"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool neo1_short(unsigned char s)
{
    return (s >= 0xE0 && s <= 0xE6) || (s >= 0xE8 && s <= 0xEA) || (s >= 0xF0 && s <= 0xF5) ||
           (s >= 0xF7 && s <= 0xFB) || s >= 0xFD;
}

// The number of whole TLVs, or -1 when the bytes are not a run of them.
long count_tlvs(const unsigned char *b, size_t len, bool neo1)
{
    size_t at = 0;
    long   n  = 0;
    while (at < len) {
        size_t t = at++;
        if (neo1 && b[t] == 0xFF && at < len && neo1_short(b[at])) {
            at++;
        } else if ((b[t] & 0x1F) == 0x1F) {
            while (at < len && (b[at++] & 0x80) != 0) {
            }
        }
        if (at >= len)
            return -1;
        size_t l = b[at++];
        if (l & 0x80) {
            size_t k = l & 0x7F;
            l        = 0;
            for (size_t i = 0; i < k; i++) {
                if (at >= len)
                    return -1;
                l = (l << 8) | b[at++];
            }
        }
        if (l > len - at)
            return -1;
        at += l;
        n++;
    }
    return n;
}

const char *const k_aids[] = {nullptr, "A0000000031010", "A0000000041010", "A00000002501", "A0000001523010",
                              "A0000000651010", "A000000003", "A0000003330101"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_NEO_DEV_TYPE, QX_CONN_HID, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_neo(dev);
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    static const int models[] = {NEO_MODEL_VP5300, NEO_MODEL_VP3300OEM, NEO_MODEL_KIOSKIV, NEO_MODEL_VP3350BT,
                                 NEO_MODEL_VP6300, NEO_MODEL_VP3300BT, NEO_MODEL_VP3600, NEO_MODEL_VP8800};
    neo_data(dev)->model    = models[data[0] & 7];
    neo_data(dev)->protocol = neo_model_to_protocol(neo_data(dev)->model);
    uint8_t group           = static_cast<uint8_t>(((data[0] >> 3) & 7) == 0 ? 0 : 0xDF + ((data[0] >> 3) & 7));

    QX_load_destroy(dev->load);
    dev->load     = QX_load_create();
    const char *p = reinterpret_cast<const char *>(data + 1);
    size_t      r = size - 1;
    while (r >= 2 && static_cast<uint8_t>(p[0]) != 0xFF) {
        uint64_t    field = static_cast<uint8_t>(p[0]) % 33;
        uint8_t     sel   = static_cast<uint8_t>(p[1]);
        p += 2;
        r -= 2;
        size_t      vl = strnlen(p, r);
        std::string v(p, vl);
        p += vl < r ? vl + 1 : vl;
        r -= vl < r ? vl + 1 : vl;
        QX_load_set_emvfield(dev->load, k_aids[sel & 7], field, v.c_str(), (sel & 0x80) ? 1 : 0);
    }
    if (r != 0) {
        p++;
        r--;
    }
    neo_data(dev)->aid_list = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(neo_data(dev)->aid_list, "A0000000041010");
    M_list_str_insert(neo_data(dev)->aid_list, "A0000000031010");

    bool neo1 = neo_data(dev)->protocol == NEO_PROTOCOL_NEO1;
    for (int type = 0; type <= 10; type++) {
        for (const char *aid : k_aids) {
            size_t         len = 0, count = 0;
            char           err[256] = "";
            unsigned char *b        = neo_load_table(dev, aid, group, type, &len, &count, err, sizeof(err));
            if (b == nullptr) {
                if (err[0] == '\0')
                    std::abort();
                continue;
            }
            if (count == 0 || count_tlvs(b, len, neo1) != static_cast<long>(count))
                std::abort();
            M_free(b);
        }
    }

    M_state_machine_t       *m  = neo_flow_load();
    M_state_machine_status_t st = M_STATE_MACHINE_STATUS_WAIT;
    for (int round = 0; round < 400; round++) {
        st = M_state_machine_run(m, dev);
        if (st != M_STATE_MACHINE_STATUS_WAIT)
            break;
        if (M_buf_len(dev->write_buf) < 12 || r < 2)
            break;
        uint8_t cmd = static_cast<uint8_t>(M_buf_peek(dev->write_buf)[10]);
        QX_dev_clear_write_data(dev);
        uint8_t status = static_cast<uint8_t>(p[0]);
        size_t  n      = static_cast<uint8_t>(p[1]);
        p += 2;
        r -= 2;
        if (n > r)
            n = r;
        M_buf_t *b = M_buf_create();
        neo_frame_build(b, static_cast<uint16_t>(cmd << 8 | status), reinterpret_cast<const unsigned char *>(p), n,
                        NEO_FRAME_MAX_DATA);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
        M_buf_cancel(b);
        p += n;
        r -= n;
    }
    if (st == M_STATE_MACHINE_STATUS_ERROR_STATE &&
        (dev->result == QX_RESULT_SUCCESS || dev->result == QX_RESULT_NONE ||
         M_str_isempty(M_hash_dict_get_direct(dev->result_dict, "error"))))
        std::abort();
    M_state_machine_destroy(m);
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
