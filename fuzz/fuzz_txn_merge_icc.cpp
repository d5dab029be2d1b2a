// Chip data merged into a transaction's card data: the input is the old
// "icc" and the new TLV hex, split at the first NUL byte (no NUL: no old
// value). No crash, no leak; a refused merge leaves the old value, an
// accepted one leaves TLV text that parses.
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/tlv.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = u_txn_init();
    (void)ready;
    std::string    text(reinterpret_cast<const char *>(data), size);
    size_t         nul = text.find('\0');
    M_hash_dict_t *req = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(req, "u_action", "txnrequest");
    u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_destroy(req);
    std::string add = text;
    std::string old;
    if (nul != std::string::npos) {
        old = text.substr(0, nul);
        add = text.substr(nul + 1);
        add = add.substr(0, add.find('\0'));
        if (!old.empty())
            u_enc_dict_insert(txn->card_data, "icc", old.c_str());
    }
    const bool ok  = u_merge_icc(txn, add.c_str());
    char      *icc = u_enc_dict_get_direct(txn->card_data, "icc");
    if (!ok && !M_str_eq(icc, old.empty() ? nullptr : old.c_str()))
        abort();
    if (ok && !old.empty() && !add.empty()) {
        M_hash_dict_t *tlvs = M_tlv_parse_tlv(icc, nullptr, 0);
        if (tlvs == nullptr)
            abort();
        M_hash_dict_destroy(tlvs);
    }
    M_free(icc);
    u_txn_destroy(txn);
    return 0;
}
