// The terminal's load state and the caller's load identifier for the
// device's LOA list, read for the device load decision.
#include "u_flows.hpp"

#include <zorvane/enc_dict.h>

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

namespace {

constexpr const char *k_build_number = "250205001";

// An empty string or an odd length fails, since each byte takes two digits: "0aff" passes, "abc"
// does not. dev_loadid relies on this when it sizes its decode buffer at half the text length.
bool is_hex(const char *s)
{
    size_t n = M_str_len(s);
    if (n == 0 || (n % 2) != 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (!M_chr_ishex(s[i]))
            return false;
    }
    return true;
}

// The build number followed by the Base64 form of the bytes the hex load
// identifier stands for (the build number alone for an empty or bad one).
char *dev_loadid(const char *loadid)
{
    if (!is_hex(loadid))
        return M_strdup(k_build_number);
    size_t   n   = M_str_len(loadid) / 2;
    auto    *bin = static_cast<uint8_t *>(M_malloc(n));
    size_t   got = M_bincodec_decode(bin, n, loadid, M_str_len(loadid), M_BINCODEC_HEX);
    // The extra byte is for the terminator written after encoding: two decoded bytes become four
    // Base64 characters, so five are reserved behind the build number.
    size_t   b64 = M_base64_encode_size(got, 0) + 1;
    size_t   len = M_str_len(k_build_number) + b64;
    auto    *out = static_cast<char *>(M_malloc(len));
    M_str_cpy(out, len, k_build_number);
    size_t w = M_base64_encode(out + M_str_len(k_build_number), b64, bin, got, 0);
    out[M_str_len(k_build_number) + w] = '\0';
    M_free(bin);
    return out;
}

// Text of column c in the first row. No row, a NULL column and a failed NULL check all give "".
// The text belongs to the statement, so it must be used before the statement is destroyed.
const char *col(M_sql_stmt_t *st, size_t c)
{
    bool        is_null = true;
    const char *t       = nullptr;
    if (M_sql_stmt_result_num_rows(st) == 0 || M_sql_stmt_result_isnull(st, 0, c, &is_null) != 0 || is_null)
        return "";
    M_sql_stmt_result_text(st, 0, c, &t);
    return t != nullptr ? t : "";
}

} // namespace

// Runs two lookups in the caller's transaction: the terminal row by serial number, then the load
// identifier by user and by the hash of the LOA list just read. The second is skipped when the
// first fails.
M_sql_error_code loadid_info_pull(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    auto *txn = static_cast<u_txn_st *>(arg);
    if (txn->user_data == nullptr)
        txn->user_data = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_t   *res = txn->user_data;
    M_sql_stmt_t    *st  = M_sql_stmt_create();
    M_sql_error_code rc  = M_sql_stmt_prepare(st, "SELECT \"loadid\", \"loas\", \"userid\" FROM \"terminal\" WHERE \"sid\" = ?");
    M_sql_stmt_bind_text_const(st, txn->dev_serial, 0);
    if (!M_sql_error_is_error(rc))
        rc = M_sql_trans_execute(sql, st);
    // Declared outside the first step because the second statement binds this text without copying
    // it; it may be freed only after that statement is gone.
    char *hash = nullptr;
    if (!M_sql_error_is_error(rc)) {
        const char *loas = col(st, 1);
        // A terminal without a row has "" as its list, which is hashed like any other, so the
        // second lookup still runs.
        hash             = u_sha256(loas);
        M_hash_dict_insert(res, "loaded_loadid", col(st, 0));
        M_hash_dict_insert(res, "loas", loas);
        M_hash_dict_insert(res, "loas_hash", hash != nullptr ? hash : "");
        M_hash_dict_insert(res, "last_userid", col(st, 2));
    }
    M_sql_stmt_destroy(st);
    if (!M_sql_error_is_error(rc)) {
        st = M_sql_stmt_create();
        rc = M_sql_stmt_prepare(
            st, "SELECT \"loadid\", \"load_config\" FROM \"loadid_info\" WHERE \"userid\" = ? AND \"loas_hash\" = ?");
        M_sql_stmt_bind_int32(st, txn->db_user_id);
        M_sql_stmt_bind_text_const(st, hash != nullptr ? hash : "", 0);
        if (!M_sql_error_is_error(rc))
            rc = M_sql_trans_execute(sql, st);
        if (!M_sql_error_is_error(rc)) {
            const char *loadid = col(st, 0);
            char       *dev    = dev_loadid(loadid);
            M_hash_dict_insert(res, "loadid", loadid);
            M_hash_dict_insert(res, "load_config", col(st, 1));
            M_hash_dict_insert(res, "dev_loadid", dev);
            M_free(dev);
        }
        M_sql_stmt_destroy(st);
    }
    M_free(hash);
    // A message already in err is kept, as it is more specific than this one.
    if (M_sql_error_is_error(rc) && err != nullptr && err_len > 0 && err[0] == '\0')
        M_str_cpy(err, err_len, "Failed to pull loadid information");
    return rc;
}
