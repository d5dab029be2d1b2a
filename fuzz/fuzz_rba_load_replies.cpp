// RBA/UPP loading machines fed terminal replies of any content: the upload
// verdicts ("62"), the form checks ("63"), the variable writes and reads
// ("60", "61": settings parts of any number of pieces, the load id, the E2E
// checks) and the MAC answers ("80", "81"). The stream is fed whole and again
// split at arbitrary points; both runs must end the same way (machine
// status, result code and "error").
//
// Input: byte 0 machine, byte 1 firmware choice, byte 2 number of cuts, the
// cuts (1-64 bytes each), then reply payloads separated by 0xFF (each sent
// as one frame after an ACK).
#include "devices/drivers/rba/flow/qx_rba_flow.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using builder_t = M_state_machine_t *(*)(void);

struct machine {
    builder_t build;
    int       dev_type;
};

const machine k_machines[] = {
    {QX_dev_rba_flow_upload, 1},             {QX_dev_upp_flow_upload, 2},
    {QX_dev_rba_flow_upload_forms, 1},       {QX_dev_upp_flow_upload_forms, 2},
    {QX_dev_rba_flow_configure_settings, 1}, {QX_dev_upp_flow_configure_settings, 2},
    {QX_dev_rba_flow_get_loadid, 1},         {QX_dev_rba_flow_set_loadid, 2},
    {QX_dev_rba_flow_configure_emv_aid_processing, 1}, {QX_dev_upp_flow_configure_cless, 2},
    {QX_dev_rba_flow_mac_generate, 1},       {QX_dev_upp_flow_mac_verify, 2},
    {QX_dev_rba_flow_e2e_load_ingenico_rsa, 1},
};

const uint32_t k_firmware[] = {0, 169999, 170006, 230004, 50400, 66000, 80010};

std::string frame(const std::string &payload)
{
    unsigned char lrc = 0;
    for (unsigned char c : payload)
        lrc ^= c;
    lrc ^= 0x03;
    return std::string("\x06\x02") + payload + '\x03' + static_cast<char>(lrc);
}

struct outcome {
    M_state_machine_status_t status;
    int32_t                  result;
    std::string              error;
    bool operator!=(const outcome &o) const { return status != o.status || result != o.result || error != o.error; }
};

outcome run(const machine &m, uint32_t firmware, const std::string &stream, const std::vector<size_t> &cuts)
{
    QX_dev_funcs_t f{};
    QX_dev_rba_t   priv{};
    priv.model     = m.dev_type == 2 ? 8 : 4;
    priv.firmware  = firmware;
    priv.can_trans = 1;
    QX_dev_t *dev  = zorvane::qx::dev_alloc(m.dev_type, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data = &priv;
    dev->result      = QX_RESULT_SUCCESS;
    M_hash_dict_insert(dev->info, "serialnum", "12345678");
    M_hash_multi_u64_insert_int(dev->driver_store, QX_RBA_PARAM_DATETIME, 1700000000);
    // An upload of two chunks, the MAC arguments, an E2E package.
    std::string file(5000, 'F');
    if (m.build == QX_dev_rba_flow_upload || m.build == QX_dev_upp_flow_upload)
        QX_dev_rba_prepare_file_upload_data(dev, reinterpret_cast<const unsigned char *>(file.data()), file.size(),
                                            "DATA.BIN");
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_MAC_DATA, "SGVsbG8=");
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_MAC_KEY, "");
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_MAC, "ABCDEF01");
    priv.enc_type = 3;
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_RBA_PARAM_E2E_DICT,
                               QX_dev_rba_parse_e2e_package("keytype:IngenicoRSA|ver:RBA23|KEYID:K1|SECURITY:QUJD|"
                                                            "SECBINID:B1|SECBIN:QUJD|TERMID:12345678"),
                               [](void *p) { M_hash_dict_destroy(static_cast<M_hash_dict_t *>(p)); });
    M_state_machine_t       *sm  = m.build();
    M_state_machine_status_t st  = M_state_machine_run(sm, dev);
    size_t                   pos = 0;
    auto feed = [&](size_t end) {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(stream.data()) + pos, end - pos);
        pos = end;
        auto *fan = static_cast<QX_messaging_fan_t *>(dev->messaging);
        for (;;) {
            size_t before = M_parser_len(dev->read_parser);
            size_t recv   = M_list_bin_len(fan->received);
            QX_messaging_record_message(dev);
            if (M_parser_len(dev->read_parser) == before && M_list_bin_len(fan->received) == recv)
                break;
        }
        // Everything the machine can take now, as the framework's read events
        // would run it.
        while (st == M_STATE_MACHINE_STATUS_WAIT && QX_messaging_has_read_messages(dev)) {
            size_t before = M_list_bin_len(static_cast<QX_messaging_fan_t *>(dev->messaging)->received);
            st            = M_state_machine_run(sm, dev);
            if (M_list_bin_len(static_cast<QX_messaging_fan_t *>(dev->messaging)->received) == before)
                break;
        }
        // Outgoing frames are taken as written and acknowledged.
        M_buf_truncate(dev->write_buf, 0);
    };
    for (size_t c : cuts) {
        if (pos + c >= stream.size())
            break;
        feed(pos + c);
    }
    feed(stream.size());
    outcome o{st, dev->result, ""};
    const char *e = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
    if (e != nullptr)
        o.error = e;
    M_state_machine_destroy(sm);
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const machine &m     = k_machines[data[0] % (sizeof(k_machines) / sizeof(k_machines[0]))];
    uint32_t       fw    = k_firmware[data[1] % (sizeof(k_firmware) / sizeof(k_firmware[0]))];
    size_t         ncuts = data[2] % 32;
    size_t         off   = 3;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts && off < size; i++, off++)
        cuts.push_back(1 + data[off] % 64);
    std::string stream;
    std::string payload;
    for (size_t i = off; i <= size; i++) {
        if (i == size || data[i] == 0xFF) {
            stream += frame(payload);
            payload.clear();
        } else {
            payload.push_back(static_cast<char>(data[i]));
        }
    }
    if (run(m, fw, stream, {}) != run(m, fw, stream, cuts))
        abort();
    return 0;
}
