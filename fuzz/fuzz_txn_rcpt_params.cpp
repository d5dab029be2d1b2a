// The "u_rcpt" request value (a serialised dictionary: type list, line
// length, line break, merchant language) through the rendered receipts of
// a response. No crash, no leak, and no response key beyond 31 characters.
#include "src/u_flows.hpp"
#include "src/u_txn_int.hpp"

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = u_txn_init();
    (void)ready;
    std::string    text(reinterpret_cast<const char *>(data), size);
    M_hash_dict_t *req = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(req, "u_action", "txnrequest");
    M_hash_dict_insert(req, "action", "sale");
    M_hash_dict_insert(req, "amount", "12.34");
    M_hash_dict_insert(req, "u_rcpt", text.c_str());
    u_txn_st *txn = u_txn_create(nullptr, req, nullptr);
    M_hash_dict_destroy(req);
    M_hash_dict_insert(txn->response, "code", "AUTH");
    M_hash_dict_insert(txn->response, "account", "XXXXXXXXXXXX0010");
    u_txn_update_rcpt_output(txn);
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(txn->response, &e);
    while (M_hash_dict_enumerate_next(txn->response, e, &k, &v)) {
        if (M_str_len(k) > 31)
            abort();
    }
    M_hash_dict_enumerate_free(e);
    u_txn_destroy(txn);
    return 0;
}
