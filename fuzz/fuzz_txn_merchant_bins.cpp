// The cached "gift_binrange" and "cardparams" of a user (split at the first
// NUL byte; the first byte chooses the merchant's card classes) through the
// merchant's BIN ranges. No crash, no leak, and the table always exists.
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <zorvane/card.h>

#include <quarnix/base/m_hash_dict.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = u_txn_init();
    (void)ready;
    if (size == 0)
        return -1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t      nul  = text.find('\0');
    std::string gift = text.substr(0, nul);
    std::string aids = nul == std::string::npos ? "" : text.substr(nul + 1);
    M_hash_dict_t *req = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(req, "u_action", "txnrequest");
    u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_destroy(req);
    txn->merchinfo->cardclasses = data[0];
    txn->user_data              = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(txn->user_data, "gift_binrange", gift.c_str());
    M_hash_dict_insert(txn->user_data, "cardparams", aids.c_str());
    QZ_binranges *bins     = nullptr;
    char          err[256] = "";
    if (!u_txn_get_merchant_bins(txn, &bins, err, sizeof(err)) || bins == nullptr)
        abort();
    (void)QZ_binranges_cardtype(bins, "6000000000001234", false, nullptr, nullptr);
    QZ_binranges_destroy(bins);
    u_txn_destroy(txn);
    return 0;
}
