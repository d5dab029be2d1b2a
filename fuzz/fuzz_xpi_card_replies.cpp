// XPI card flows fed arbitrary replies: card entry (C31 chip and track
// answers), second step (C33), final tags (C36), issuer scripts and host
// decision (C25, C34, with arbitrary host chip data), swipe (S20), keyed
// entry (S16), encrypted PIN (Z62 and "71"), signature pieces (S22) and the
// encrypted card data (E07); and the 9FA006, E2 and E07 payload helpers.
// Every run ends with a result and stays within its buffers; a failed run
// names its result.
//
// Input: byte 0 = the machine, byte 1 = encryption type (TRA when odd);
// then, for EMV complete, host chip data (hex text) up to 0xFE; then reply
// bodies separated by 0xFF (a body cut anywhere is a reply of its own).
#include "devices/drivers/xpi/qx_xpi.h"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/tlv.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

M_state_machine_t *machine(QX_dev_t *dev, int which, const std::string &host)
{
    M_hash_multi_t *st = dev->driver_store;
    M_hash_multi_u64_insert_uint(st, QX_XPI_KEY_TRANTYPE, 1);
    M_hash_multi_u64_insert_uint(st, QX_XPI_KEY_AMOUNT, 1000);
    M_hash_multi_u64_insert_uint(st, QX_XPI_KEY_IFACES, 7);
    switch (which) {
        case 0: return QX_dev_xpi_flow_emv_start();
        case 1:
            M_hash_multi_u64_insert_str(st, QX_XPI_KEY_ENTRY_TLV, "9F390105");
            return QX_dev_xpi_flow_emv_continue();
        case 2:
            M_hash_multi_u64_insert_bool(st, QX_XPI_KEY_CLESS_CHIP, true);
            return QX_dev_xpi_flow_emv_continue();
        case 3: M_hash_multi_u64_insert_str(st, QX_XPI_KEY_COMPLETE_TLV, host.c_str()); return QX_dev_xpi_flow_emv_complete();
        case 4: return QX_dev_xpi_flow_swipe();
        case 5: M_hash_multi_u64_insert_uint(st, QX_XPI_KEY_KEYED_FLAGS, 7); return QX_dev_xpi_flow_keyed();
        case 6:
            M_hash_multi_u64_insert_str(st, QX_XPI_KEY_ACCOUNT, "4761739001010010");
            M_hash_multi_u64_insert_uint(st, QX_XPI_KEY_PINTYPE, 1);
            return QX_dev_xpi_flow_pin();
        case 7: return QX_dev_xpi_flow_signature();
        case 8: return QX_dev_xpi_flow_enc_card_data();
        default: return QX_dev_xpi_flow_remove_card();
    }
}

void helpers(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    bool        bypass = false;
    (void)QX_xpi_9f34_from_9fa006(text.c_str(), &bypass);
    QX_xpi_enc_items_t it{};
    (void)QX_xpi_enc_items_read(data, size, &it, nullptr);
    QX_xpi_enc_items_clear(&it);
    M_hash_dict_t *tlv = M_tlv_create_empty();
    char          *hex = M_bincodec_encode_alloc(data, size, 0, M_BINCODEC_HEX);
    M_hash_dict_insert(tlv, "E2", hex != nullptr ? hex : "");
    QX_xpi_parse_e2(nullptr, tlv);
    M_free(hex);
    M_hash_dict_destroy(tlv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    helpers(data + 2, size - 2);
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(15, QX_CONN_SERIAL, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_xpi(dev);
    static_cast<QX_dev_xpi_t *>(dev->driver_data)->encryption = (data[1] & 1) ? 2 : 1;
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    size_t      i = 2;
    std::string host;
    int         which = data[0] % 10;
    if (which == 3) {
        for (; i < size && data[i] != 0xFE; i++)
            host.push_back(static_cast<char>(data[i]));
        i++;
    }
    M_state_machine_t       *m = machine(dev, which, host);
    std::vector<std::string> bodies(1);
    for (; i < size; i++) {
        if (data[i] == 0xFF)
            bodies.emplace_back();
        else
            bodies.back().push_back(static_cast<char>(data[i]));
    }
    M_state_machine_status_t st = M_STATE_MACHINE_STATUS_WAIT;
    for (size_t b = 0; b < bodies.size() && b < 64 && st == M_STATE_MACHINE_STATUS_WAIT; b++) {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(bodies[b].data()), bodies[b].size());
        st = M_state_machine_run(m, dev);
        M_buf_truncate(dev->write_buf, 0);
    }
    if (st == M_STATE_MACHINE_STATUS_ERROR_STATE && dev->result == QX_RESULT_SUCCESS)
        abort(); // a failure always names its result
    M_state_machine_destroy(m);
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = nullptr;
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
