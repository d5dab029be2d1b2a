// "ttid" and "u_ttid" of a request through the name sorting and the stored
// id reader: the input is the two values split at the first NUL. Afterwards
// a "u_ttid" starts with "U" or "u", a "ttid" does not, nothing else of the
// request changed, and a stored id that reads is never 0.
#include "src/flow/process/flow_stored.hpp"

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = u_txn_init();
    (void)ready;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t      nul   = text.find('\0');
    const std::string ttid  = text.substr(0, nul).c_str();
    const std::string uttid = nul == std::string::npos ? "" : std::string(text.substr(nul + 1).c_str());
    M_hash_dict_t    *r     = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(r, "ttid", ttid.c_str());
    M_hash_dict_insert(r, "u_ttid", uttid.c_str());
    M_hash_dict_insert(r, "amount", "1.00");
    u_txn_st *txn = u_txn_create(nullptr, r, nullptr);
    M_hash_dict_destroy(r);
    txn->action = (size % 2) != 0 ? u_act::PASSTHROUGH : u_act::STANDIN;
    const int   kind = map_ttid_normalise(txn);
    const char *t    = M_hash_dict_get_direct(txn->request, "ttid");
    const char *u    = M_hash_dict_get_direct(txn->request, "u_ttid");
    const auto  starts_u = [](const char *v) { return v != nullptr && (v[0] == 'U' || v[0] == 'u'); };
    if ((!M_str_isempty(u) && !starts_u(u)) || (!M_str_isempty(t) && starts_u(t)) ||
        !M_str_eq(M_hash_dict_get_direct(txn->request, "amount"), "1.00") || kind < 0 || kind > 3 ||
        (kind == 2 && M_str_isempty(u)) || (kind == 0 && (!M_str_isempty(t) || !M_str_isempty(u))))
        abort();
    int     k  = 0;
    char    msg[128];
    int64_t id = u_txn_get_uttid(txn, &k, msg, sizeof(msg));
    if ((k == 1) != (id != 0))
        abort();
    u_txn_destroy(txn);
    return 0;
}
