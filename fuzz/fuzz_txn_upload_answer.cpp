// Payment-server answers of the stored-transaction upload through the
// classification. The first byte sets the answer class (0 none, 1 answer,
// 2 raw, 5 failure) and the record's processor retries; the rest is the
// answer as "key=value" lines. A final answer is never also a skip of the
// user; a counted retry always skips the user; only a failure of the
// connection ends the run; the user's secret goes only for authentication
// failures.
#include "src/flow/process/flow_stored.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        u_txn_init();
        pwd_keystore_init();
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    static const int classes[] = {0, 1, 2, 5};
    u_uptxn_st *up             = u_uptxn_create(nullptr);
    up->server_class           = classes[data[0] & 3];
    up->user_id                = 42;
    M_list_u64_insert(up->eligible_users, 42);
    u_upload_rec_get(up)->u_ttid         = 77;
    u_upload_rec_get(up)->proc_retry_cnt = data[0] >> 2;
    pwd_keystore_set(42, "pw");
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (up->server_class == 1) {
        up->server_response = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
        size_t pos          = 0;
        while (pos < text.size()) {
            size_t            end  = text.find('\n', pos);
            const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos                    = end == std::string::npos ? text.size() : end + 1;
            const size_t eq        = line.find('=');
            if (eq == std::string::npos)
                continue;
            M_hash_dict_insert(up->server_response, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
        }
    }
    const u_upload_outcome o = upload_classify(up);
    const char *msoft = up->server_response != nullptr ? M_hash_dict_get_direct(up->server_response, "msoft_code") : nullptr;
    const char *code  = up->server_response != nullptr ? M_hash_dict_get_direct(up->server_response, "code") : nullptr;
    const bool  auth_fail =
        !M_str_caseeq(code, "DUPL") && (M_str_caseeq(msoft, "AUTHFAILED") ||
                                        (M_str_caseeq_start(msoft, "ACCT_") && !M_str_caseeq(msoft, "ACCT_INVALIDTRANS") &&
                                         !M_str_caseeq(msoft, "ACCT_TRANSNOTALLOWED")));
    if ((o.store && o.exclude_user) || (o.count_retry && !o.exclude_user) || (o.end_run != (up->server_class == 5)) ||
        (o.exclude_user != (M_list_u64_len(up->eligible_users) == 0)) || (pwd_keystore_has_pwd(42) == auth_fail) ||
        (M_str_caseeq(code, "DUPL") && up->server_class != 5 && !o.store))
        abort();
    u_uptxn_destroy(up);
    return 0;
}
