// The merchant-information parsers on arbitrary text: the first byte picks
// getperms CSV, cardparams CSV, serialised termparams, or a
// "merch_msr_nosig_limit" value.
#include "src/flow/process/u_merchinfo.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (text.find('\0') != std::string::npos)
        return 0;
    M_hash_dict_t *req = M_hash_dict_create(4, 75, 0);
    M_hash_dict_insert(req, "u_action", "txnrequest");
    u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_destroy(req);
    switch (data[0] % 4) {
        case 0:
            u_merchinfo_user_load(txn, text.c_str());
            break;
        case 1:
            // Loaded card parameters always accept a class of cards; text
            // that is no card-parameter list is refused.
            if (u_merchinfo_cardparam_load(txn, text.c_str()) && txn->merchinfo->cardclasses == 0)
                abort();
            break;
        case 2:
            u_merchinfo_termparams_load(txn, text.c_str());
            break;
        default: {
            M_hash_dict_t *d = M_hash_dict_create(4, 75, 0);
            M_hash_dict_insert(d, "merch_msr_nosig_limit", text.c_str());
            char *ser = u_dict_serialize(d);
            M_hash_dict_destroy(d);
            if (!u_merchinfo_termparams_load(txn, ser) || txn->merchinfo->nosig_limit < 0)
                abort();
            M_free(ser);
            break;
        }
    }
    u_txn_destroy(txn);
    return 0;
}
