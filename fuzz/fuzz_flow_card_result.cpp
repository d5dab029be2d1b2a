// Device card results through the card presentation and the EMV
// continuation of the payment flows. The first byte chooses the device
// result code, the second which step takes it (presentation, continuation
// or card-class choice) and the entry state before it; the rest is the
// result dictionary as key=value lines ("icc", "rfid", "interface_disabled",
// "emv_fallback", "cardclass" and the rest). No crash, no leak; the card
// state stays within its ranges.
#include "src/flow/txn/flow_txn_int.hpp"

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool setup()
{
    u_txn_init();
    if (global_binrange_lock == nullptr)
        global_binrange_lock = M_thread_rwlock_create();
    return true;
}

M_hash_dict_t *lines_to_dict(const std::string &text)
{
    M_hash_dict_t *d   = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    size_t         pos = 0;
    while (pos <= text.size()) {
        size_t      end  = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t      eq   = line.find('=');
        if (eq != std::string::npos && eq != 0)
            M_hash_dict_insert(d, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    (void)ready;
    if (size < 2)
        return -1;
    const auto     code = static_cast<QX_result_t>(data[0] % 39);
    const uint8_t  sel  = data[1];
    M_hash_dict_t *req  = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(req, "action", "sale");
    M_hash_dict_insert(req, "amount", "12.34");
    u_txn_st *txn    = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_destroy(req);
    txn->func_caller = 1;
    txn->dev_capabilities = 0x1 | 0x4 | 0x200 | 0x1000;
    txn->entry_flags      = (sel & 0x10) ? 0x1 : 0;
    txn->emv_flags        = (sel & 0x20) ? 0x20 : 0;
    txn->reloaded         = (sel & 0x40) ? 1 : 0;
    txn->cardtype         = (sel & 0x80) ? 0x1 : 0x2;

    M_hash_dict_t *d    = lines_to_dict(std::string(reinterpret_cast<const char *>(data + 2), size - 2));
    uint64_t       next = 0;
    switch (sel % 3) {
        case 0:
            flow::payment_take_result(txn, code, d, &next);
            break;
        case 1:
            flow::continue_take_result(txn, code, d, &next);
            break;
        default:
            flow::cardclass_process(txn, code, d);
            break;
    }
    M_hash_dict_destroy(d);
    if (txn->disabled_ifaces > 7 || txn->fallback_kind < 0 || txn->fallback_kind > 2 || txn->reject_reason < 0 ||
        txn->reject_reason > 8)
        abort();
    u_txn_destroy(txn);
    return 0;
}
