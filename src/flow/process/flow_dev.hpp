// Shared pieces of the device flows: machine building, the state results
// and status numbers they use, the device failure text and small database
// helpers for the work functions run by "DB Query".
#ifndef ZORVANE_SRC_FLOW_PROCESS_FLOW_DEV_HPP
#define ZORVANE_SRC_FLOW_PROCESS_FLOW_DEV_HPP

#include "src/flow/u_flow.hpp"
#include "src/u_flows.hpp"

#include <zorvane/devices.h>
#include <zorvane/u_db.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/sql.h>

#include <cstdint>

namespace zorvane::flow {

using namespace u_flow;

// Status numbers reported while a machine runs.
constexpr uint64_t ST_NONE        = u_status::NONE;
constexpr uint64_t ST_DEVICEOPEN  = u_status::DEVICEOPEN;
constexpr uint64_t ST_DEVICECLOSE = u_status::DEVICECLOSE;

// Device capability bits.
namespace cap {
constexpr uint32_t EMV = 0x1, TAP = 0x2, MSR = 0x4, MAC = 0x8, E2E = 0x40, KEY = 0x100, OWN_LOADID = 0x400000;
}

inline uint32_t caps(const u_txn_st *txn) { return static_cast<uint32_t>(txn->dev_capabilities); }

inline M_state_machine_t *machine(uint64_t status, const char *descr) { return u_flow_create(status, descr); }

inline void add_state(M_state_machine_t *m, uint64_t id, uint64_t status, const char *descr,
                      M_state_machine_state_cb cb)
{
    u_flow_state(m, id, status, descr, cb);
}

// Nests sub (consumed).
inline void add_sub(M_state_machine_t *m, uint64_t id, uint64_t status, const char *descr, M_state_machine_t *sub,
                    M_state_machine_pre_cb pre, M_state_machine_post_cb post)
{
    u_flow_sub(m, id, status, descr, sub, pre, post);
}

// The device's error text: the result's "error" or the result's name.
inline const char *dev_error(const M_hash_dict_t *d, int r) { return u_devices_error(d, r); }

// Sets "<prefix>(%s) %s" with the device's error text twice.
inline void set_dev_failure(u_txn_st *txn, int result, const char *prefix, const M_hash_dict_t *d, int r)
{
    const char *e = dev_error(d, r);
    u_txn_set_result(txn, result, "%s(%s) %s", prefix, e, e);
}

inline const char *get(const M_hash_dict_t *d, const char *key)
{
    const char *v = d != nullptr ? M_hash_dict_get_direct(d, key) : nullptr;
    return v != nullptr ? v : "";
}

inline int64_t now_s() { return static_cast<int64_t>(M_time()); }

// Prepared statement owned by the scope.
class stmt {
public:
    explicit stmt(const char *query)
    {
        s_  = M_sql_stmt_create();
        rc_ = M_sql_stmt_prepare(s_, query);
    }
    ~stmt() { M_sql_stmt_destroy(s_); }
    stmt(const stmt &)            = delete;
    stmt &operator=(const stmt &) = delete;

    stmt &text(const char *v)
    {
        if (v == nullptr)
            M_sql_stmt_bind_text_const(s_, nullptr, 0);
        else
            M_sql_stmt_bind_text_const(s_, v, 0);
        return *this;
    }
    stmt &i64(int64_t v)
    {
        M_sql_stmt_bind_int64(s_, v);
        return *this;
    }
    stmt &i32(int32_t v)
    {
        M_sql_stmt_bind_int32(s_, v);
        return *this;
    }
    stmt &null64()
    {
        M_sql_stmt_bind_int64_null(s_);
        return *this;
    }
    stmt &nulltext()
    {
        M_sql_stmt_bind_text_const(s_, nullptr, 0);
        return *this;
    }
    // Runs inside trans (or on the pool without one).
    M_sql_error_code run(M_sql_trans_t *trans)
    {
        if (M_sql_error_is_error(rc_))
            return rc_;
        rc_ = trans != nullptr ? M_sql_trans_execute(trans, s_) : M_sql_stmt_execute(db_conn, s_);
        return rc_;
    }
    bool   has_row() { return M_sql_stmt_result_num_rows(s_) > 0; }
    // First row's column as text (NULL for a NULL value).
    const char *col_text(size_t col)
    {
        bool is_null = true;
        if (!has_row() || M_sql_stmt_result_isnull(s_, 0, col, &is_null) != 0 || is_null)
            return nullptr;
        const char *t = nullptr;
        M_sql_stmt_result_text(s_, 0, col, &t);
        return t;
    }
    // First row's column as a number (0 for none or NULL).
    int64_t col_i64(size_t col)
    {
        const char *t = col_text(col);
        return t != nullptr ? M_str_to_int64(t) : 0;
    }
    const char *error() { return M_sql_stmt_get_error_string(s_); }

private:
    M_sql_stmt_t    *s_  = nullptr;
    M_sql_error_code rc_ = 0;
};

// Fills an empty error buffer with text.
inline void set_err(char *err, size_t err_len, const char *text)
{
    if (err != nullptr && err_len > 0 && err[0] == '\0')
        M_str_cpy(err, err_len, text);
}

inline M_hash_dict_t *db_result(u_txn_st *txn)
{
    if (txn->user_data == nullptr)
        txn->user_data = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    return txn->user_data;
}

inline M_hash_dict_t *db_request(u_txn_st *txn)
{
    if (txn->db_request == nullptr)
        txn->db_request = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    return txn->db_request;
}

inline void set_db_func(u_txn_st *txn, u_db_callback_t fn) { txn->db_func = fn; }
inline void set_db_trans_func(u_txn_st *txn, u_db_sql_fn_t fn) { txn->db_trans_func = fn; }

inline unsigned long long handle_id(const void *p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

} // namespace zorvane::flow

#endif
