// RBA/UPP card, PIN, signature and prompt machines fed terminal answers of
// any content: card answers (23/87 for each encryption type), EMV answers
// (33.xx), payment type (04), card status (09), status (11), PIN (31),
// entries (21, 27), forms (24), lists (35), signature (20, 29), keyed set-up
// (60). The stream is fed whole and again split at arbitrary points: both
// runs must end the same way (machine status, result code, "error" and the
// result keys), with one outcome each.
//
// Input: byte 0 machine, byte 1 encryption type and firmware choice, byte 2
// number of cuts, the cuts (1-64 bytes each), then answer payloads separated
// by 0xFF (each sent as one frame after an ACK).
#include "devices/drivers/rba/flow/qx_rba_flow_card.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using builder_t = M_state_machine_t *(*)(void);

// One machine under test: build makes a fresh state machine for each run, and dev_type is the type
// number its device is allocated with.
struct machine {
    builder_t build;
    int       dev_type;
};

// Byte 0 picks an entry modulo the 14 here, so 15 picks index 1. Inserting or reordering entries
// changes which machine a saved input drives.
const machine k_machines[] = {
    {QX_dev_rba_flow_emv_start, 1},     {QX_dev_upp_flow_emv_start, 2},     {QX_dev_rba_flow_emv_continue, 1},
    {QX_dev_upp_flow_emv_continue, 2},  {QX_dev_rba_flow_emv_complete, 1},  {QX_dev_rba_flow_pin, 1},
    {QX_dev_rba_flow_signature, 1},     {QX_dev_rba_flow_confirm, 1},       {QX_dev_rba_flow_input, 1},
    {QX_dev_rba_flow_select_amount, 1}, {QX_dev_rba_flow_select_list, 1},   {QX_dev_rba_flow_payment_keyed, 1},
    {QX_dev_rba_flow_cardclass, 1},     {QX_dev_rba_flow_remove_card_check, 1},
};

// Also selects the PIN type in run through the remainder by 3: these give types 1, 2 and 1.
const uint32_t k_firmware[] = {159999, 175000, 230004};

// Puts ACK and STX before the payload, then ETX and the LRC. The LRC is the XOR of payload and ETX
// without STX: "A" gives 06 02 41 03 42.
std::string frame(const std::string &payload)
{
    unsigned char lrc = 0;
    for (unsigned char c : payload)
        lrc ^= c;
    lrc ^= 0x03;
    return std::string("\x06\x02") + payload + '\x03' + static_cast<char>(lrc);
}

// What the whole and split runs must agree on. The ordered map makes the comparison independent of
// the order in which the result dictionary lists its keys.
struct outcome {
    M_state_machine_status_t           status;
    int32_t                            result;
    std::map<std::string, std::string> dict;
    bool operator!=(const outcome &o) const { return status != o.status || result != o.result || dict != o.dict; }
};

// Builds a new device with the same settings on each call, so two calls with the same machine and
// stream differ only in the cuts. The result is copied into the outcome before the device is
// freed.
outcome run(const machine &m, int32_t enc, uint32_t firmware, const std::string &stream,
            const std::vector<size_t> &cuts)
{
    QX_dev_funcs_t f{};
    QX_dev_rba_t   priv{};
    priv.model     = 4;
    priv.firmware  = firmware;
    priv.enc_type  = enc;
    priv.can_trans = 1;
    QX_dev_t *dev  = zorvane::qx::dev_alloc(m.dev_type, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    // Points at a local of this function, so it is cleared again before dev_free.
    dev->driver_data = &priv;
    dev->result      = QX_RESULT_SUCCESS;
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_multi_t *s = dev->driver_store;
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_TRANTYPE, 1);
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_AMOUNT, 1000);
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_INTERFACES, 7);
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_TIMEOUT, 150000);
    M_hash_multi_u64_insert_bool(s, QX_RBA_PARAM_EMV_ACTIVE, true);
    M_hash_multi_u64_insert_str(s, QX_RBA_PARAM_COMPLETE_ICC, "8A023030");
    M_hash_multi_u64_insert_str(s, QX_RBA_PARAM_PIN_ACCOUNT, "4111111111111111");
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_PIN_TYPE, (firmware % 3) + 1);
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_INPUT_TYPE, 6);
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_KEYED_VERIFY, 7);
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_CARDCLASS, 31);
    M_hash_multi_u64_insert_uint(s, QX_RBA_PARAM_AMOUNT_KIND, 2);
    M_hash_multi_u64_insert_bool(s, QX_RBA_PARAM_AMOUNT_OTHER, true);
    M_list_u64_t *presets = M_list_u64_create(M_LIST_U64_NONE);
    M_list_u64_insert(presets, 10);
    M_list_u64_insert(presets, 1500);
    // The store takes the list together with the callback that destroys it, so it is not freed
    // here; the item list below works the same way.
    M_hash_multi_u64_insert_vp(s, QX_RBA_PARAM_AMOUNT_PRESETS, presets,
                               [](void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); });
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(items, "A");
    M_list_str_insert(items, "B");
    M_hash_multi_u64_insert_vp(s, QX_RBA_PARAM_LIST_ITEMS, items,
                               [](void *p) { M_list_str_destroy(static_cast<M_list_str_t *>(p)); });
    M_state_machine_t       *sm  = m.build();
    // The first step runs before any input, so the machine can already be waiting when the first
    // bytes arrive.
    M_state_machine_status_t st  = M_state_machine_run(sm, dev);
    size_t                   pos = 0;
    auto feed = [&](size_t end) {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(stream.data()) + pos, end - pos);
        pos = end;
        auto *fan = static_cast<QX_messaging_fan_t *>(dev->messaging);
        // One call may leave bytes behind, so recording repeats until neither the parser length
        // nor the received count changes.
        for (;;) {
            size_t before = M_parser_len(dev->read_parser);
            size_t recv   = M_list_bin_len(fan->received);
            QX_messaging_record_message(dev);
            if (M_parser_len(dev->read_parser) == before && M_list_bin_len(fan->received) == recv)
                break;
        }
        // A machine that has left the waiting state is not run again, even when messages remain.
        while (st == M_STATE_MACHINE_STATUS_WAIT && QX_messaging_has_read_messages(dev)) {
            size_t before = M_list_bin_len(fan->received);
            st            = M_state_machine_run(sm, dev);
            // A step that took no message would see the same list again and loop forever.
            if (M_list_bin_len(fan->received) == before)
                break;
        }
        // Output of the machine is dropped after each piece; it is not part of the outcome.
        M_buf_truncate(dev->write_buf, 0);
    };
    for (size_t c : cuts) {
        // A cut reaching the end is left to the final feed: with 10 bytes and cuts 4 and 6, the
        // loop feeds 4 and the last call feeds 6.
        if (pos + c >= stream.size())
            break;
        feed(pos + c);
    }
    feed(stream.size());
    outcome o{st, dev->result, {}};
    M_hash_dict_enum_t *e = nullptr;
    M_hash_dict_enumerate(dev->result_dict, &e);
    const char *k = nullptr, *v = nullptr;
    while (M_hash_dict_enumerate_next(dev->result_dict, e, &k, &v))
        o.dict[k] = v;
    M_hash_dict_enumerate_free(e);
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
    int32_t        enc   = data[1] % 7;
    // Byte 1 holds both choices: 10 gives encryption type 3 (10 % 7) and firmware index 1 (10 /
    // 7).
    uint32_t       fw    = k_firmware[(data[1] / 7) % (sizeof(k_firmware) / sizeof(k_firmware[0]))];
    size_t         ncuts = data[2] % 32;
    size_t         off   = 3;
    std::vector<size_t> cuts;
    // Stops early when the input runs out. Sizes are never zero, so each cut moves forward: byte
    // 63 gives 64, byte 64 gives 1.
    for (size_t i = 0; i < ncuts && off < size; i++, off++)
        cuts.push_back(1 + data[off] % 64);
    std::string stream;
    std::string payload;
    // Runs one step past the data so the last payload is framed without a closing 0xFF; the end
    // test comes first to avoid reading there. Adjacent separators give an empty payload.
    for (size_t i = off; i <= size; i++) {
        if (i == size || data[i] == 0xFF) {
            stream += frame(payload);
            payload.clear();
        } else {
            payload.push_back(static_cast<char>(data[i]));
        }
    }
    if (run(m, enc, fw, stream, {}) != run(m, enc, fw, stream, cuts))
        abort();
    return 0;
}
