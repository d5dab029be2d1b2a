// Stored-data requests: the list of stored transactions or open tabs, their
// totals, the standin activity report, and reading and listing the stored
// responses uploads left behind. Every query is limited to the caller's
// user and takes the request's filters as bound values.
#include "flow_stored.hpp"

#include "src/u_stored_sql_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/formats/m_table.h>

#include <cinttypes>
#include <initializer_list>

namespace {

using zorvane::stored::owned;
using zorvane::stored::retried;
using zorvane::stored::Stmt;

u_txn_st *T(void *p) { return static_cast<u_txn_st *>(p); }

const char *req(const u_txn_st *txn, const char *key)
{
    // An empty parameter counts as absent, so a filter sent as "" adds no condition instead of
    // matching empty values.
    const char *v = M_hash_dict_get_direct(txn->request, key);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Tests a bit, so an action that combines TAB with other bits is a tab request too.
bool is_tab(const u_txn_st *txn) { return (txn->action & u_act::TAB) != 0; }

M_sql_error_code failed(M_sql_error_code rc, char *err, size_t err_len, const char *text)
{
    // Text already in err is more precise and is kept. The code comes back unchanged, which lets
    // callers write "return failed(...)" in one step.
    if (err != nullptr && err_len > 0 && err[0] == '\0')
        M_str_cpy(err, err_len, text);
    return rc;
}

const char *store_type_name(int64_t type)
{
    // A type outside 1 to 4 gives an empty text, which write_csv leaves as an empty cell.
    switch (type) {
        case 1:
            return "standin auth";
        case 2:
            return "tab";
        case 3:
            return "passthrough";
        case 4:
            return "queued auth";
        default:
            return "";
    }
}

// Records keyed by stored id in the order first seen.
struct Records {
    // ids and dicts run in parallel: entry i of the list is the id of dicts[i]. The list must
    // therefore stay unsorted and nothing may be removed from it.
    M_list_t *ids = M_list_create(nullptr, M_LIST_NONE); // int64_t* in order
    M_hash_dict_t **dicts = nullptr;
    size_t          n     = 0;
    size_t          cap   = 0;
    Records()                           = default;
    Records(const Records &)            = delete;
    Records &operator=(const Records &) = delete;
    ~Records()
    {
        // The list was created without a destroy callback, so each id allocated in get() is freed
        // here, before the list itself goes.
        for (size_t i = 0; i < n; i++) {
            M_hash_dict_destroy(dicts[i]);
            M_free(const_cast<void *>(M_list_at(ids, i)));
        }
        M_free(dicts);
        M_list_destroy(ids, false);
    }
    // The record's dictionary, made when first seen (*fresh set then).
    M_hash_dict_t *get(int64_t id, bool *fresh = nullptr)
    {
        if (fresh != nullptr)
            *fresh = false;
        // Searched from the back because the sorted queries deliver the rows of one record
        // together, so the current record is found at the first comparison. An unknown id costs a
        // full scan.
        for (size_t i = n; i-- > 0;) {
            if (*static_cast<const int64_t *>(M_list_at(ids, i)) == id)
                return dicts[i];
        }
        // Room grows 16, 32, 64 and so on. Only the array of pointers may move; dictionaries
        // returned earlier stay valid.
        if (n == cap) {
            cap   = cap == 0 ? 16 : cap * 2;
            dicts = static_cast<M_hash_dict_t **>(M_realloc(dicts, cap * sizeof(*dicts)));
        }
        auto *p = static_cast<int64_t *>(M_malloc(sizeof(int64_t)));
        *p      = id;
        M_list_insert(ids, p);
        // Keys ignore case, so a later "Amount" replaces an earlier "amount" in the same record.
        dicts[n] = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        if (fresh != nullptr)
            *fresh = true;
        // n is raised last, once both the id and the dictionary are in place at index n.
        return dicts[n++];
    }
};

// One CSV column: its heading, the record key it is filled from, and a second key tried when the
// first is missing or empty. A null fallback means there is no second key.
struct Col {
    const char *name;
    const char *field;
    const char *fallback;
};

// CSV of the records over the columns (a field, else its fallback).
char *write_csv(const Records &recs, const Col *cols, size_t ncols)
{
    // Columns are added before any row, so they exist even when there are no records.
    M_table_t *t = M_table_create(0);
    for (size_t c = 0; c < ncols; c++)
        M_table_column_insert(t, cols[c].name);
    for (size_t i = 0; i < recs.n; i++) {
        const size_t row = M_table_row_insert(t);
        for (size_t c = 0; c < ncols; c++) {
            const char *v = M_hash_dict_get_direct(recs.dicts[i], cols[c].field);
            // For the "type" column of the list, a record without "admin" shows its "action"
            // instead. If both are empty the cell is left unset.
            if (M_str_isempty(v) && cols[c].fallback != nullptr)
                v = M_hash_dict_get_direct(recs.dicts[i], cols[c].fallback);
            if (!M_str_isempty(v))
                M_table_cell_set_at(t, row, c, v);
        }
    }
    char *csv = M_table_write_csv(t, ',', '"', true);
    M_table_destroy(t);
    return csv;
}

void set_csv(u_txn_st *txn, char *csv)
{
    // Takes ownership of csv and frees the text of an earlier result. A null is replaced by an
    // empty string.
    M_free(txn->csv);
    txn->csv = csv != nullptr ? csv : M_strdup("");
}

char *u_name(int64_t id)
{
    // Writes the id in the form requests use, so 12 becomes "U12". The caller must free the
    // result, which is why callers wrap it in owned.
    char *s = nullptr;
    M_asprintf(&s, "U%" PRId64, id);
    return s;
}

void put_num(M_hash_dict_t *d, const char *key, int64_t v)
{
    // The longest 64-bit number takes 20 characters with its sign, so 32 bytes are enough.
    char buf[32];
    M_snprintf(buf, sizeof(buf), "%" PRId64, v);
    M_hash_dict_insert(d, key, buf);
}

void put_money(M_hash_dict_t *d, const char *key, int64_t cents)
{
    // The smallest 64-bit number has no positive counterpart, so 1 is added before negating and
    // again afterwards as unsigned. For -1234 this gives 1233 + 1 = 1234, written as "$-12.34"
    // with the sign after the dollar.
    const uint64_t mag = cents < 0 ? static_cast<uint64_t>(-(cents + 1)) + 1 : static_cast<uint64_t>(cents);
    char           buf[48];
    M_snprintf(buf, sizeof(buf), "$%s%llu.%02llu", cents < 0 ? "-" : "", static_cast<unsigned long long>(mag / 100),
               static_cast<unsigned long long>(mag % 100));
    M_hash_dict_insert(d, key, buf);
}

// The order here is the column order of the CSV. "ttid", "u_timestamp" and "store_type" are put
// into the record by store_trans_list from the meta row; the other keys are stored fields.
constexpr Col list_cols[] = {
    {"ttid", "ttid", nullptr},
    {"proc", "u_proc", nullptr},
    {"type", "admin", "action"},
    {"entrymode", "u_rcpt_entry_mode", nullptr},
    {"card", "u_cardtype", nullptr},
    {"pclevel", "u_pclevel", nullptr},
    {"account", "u_last4", nullptr},
    {"amount", "amount", nullptr},
    {"cardholdername", "cardholdername", "u_cardholdername"},
    {"clerkid", "clerkid", nullptr},
    {"comments", "comments", nullptr},
    {"custref", "custref", nullptr},
    {"expdate", "expdate", "u_expdate"},
    {"examount", "examount", nullptr},
    {"cashback", "cashbackamount", nullptr},
    {"ordernum", "ordernum", nullptr},
    {"ptrannum", "ptrannum", nullptr},
    {"stationid", "stationid", nullptr},
    {"tax", "tax", nullptr},
    {"timestamp", "u_timestamp", nullptr},
    {"store_type", "store_type", nullptr},
};

// Serves records from two sources: stored standins and uploaded responses. "account" and
// "cardtype" fall back to the u_ fields for a record that has no value under the plain name.
constexpr Col activity_cols[] = {
    {"u_ttid", "u_ttid", nullptr},
    {"ttid", "ttid", nullptr},
    {"standin_timestamp", "standin_ts", nullptr},
    {"stored_timestamp", "stored_ts", nullptr},
    {"uploaded_timestamp", "uploaded_ts", nullptr},
    {"ordernum", "ordernum", nullptr},
    {"account", "account", "u_last4"},
    {"cardtype", "cardtype", "u_cardtype"},
    {"amount", "amount", nullptr},
    {"authamount", "authamount", nullptr},
    {"code", "code", nullptr},
};

// Responses may hold many more keys; those without a column here are collected but not written.
constexpr Col resp_cols[] = {
    {"u_ttid", "u_ttid", nullptr}, {"ttid", "ttid", nullptr},       {"timestamp", "timestamp", nullptr},
    {"code", "code", nullptr},     {"verbiage", "verbiage", nullptr},
};

// The record query of the list: one statement, every value bound. Each
// filter is a condition on the whole record, so a record passes with all
// its fields only when every filter matches.
struct Query {
    // The SQL text and its values are gathered side by side. Each "?" added to sql needs one
    // text() or num() call in the same order, since kinds is the sole record of which value
    // belongs to which placeholder.
    M_buf_t       *sql   = M_buf_create();
    M_sql_stmt_t  *st    = M_sql_stmt_create();
    M_list_str_t  *texts = M_list_str_create(M_LIST_STR_NONE);
    M_list_u64    *kinds = M_list_u64_create(M_LIST_U64_NONE); // 0 text, 1 number
    M_list_u64    *nums  = M_list_u64_create(M_LIST_U64_NONE);
    Query()                         = default;
    Query(const Query &)            = delete;
    Query &operator=(const Query &) = delete;
    ~Query()
    {
        M_buf_cancel(sql);
        M_sql_stmt_destroy(st);
        M_list_str_destroy(texts);
        M_list_u64_destroy(kinds);
        M_list_u64_destroy(nums);
    }
    void text(const char *v)
    {
        M_list_str_insert(texts, v);
        M_list_u64_insert(kinds, 0);
    }
    void num(int64_t v)
    {
        // The cast keeps the bit pattern and run() casts it back, so negative numbers such as -1
        // come through unchanged.
        M_list_u64_insert(nums, static_cast<uint64_t>(v));
        M_list_u64_insert(kinds, 1);
    }
    // A stored field of one of the keys (comma-separated) compared with op.
    void field(const char *keys, const char *op, const char *value)
    {
        // The condition uses its own alias f and is tied to m by id and user. Filtering the joined
        // rows t directly would drop the other fields of a matching record.
        M_buf_add_str(sql, " AND EXISTS (SELECT 1 FROM \"stored_trans\" f WHERE f.\"u_ttid\" = m.\"u_ttid\" AND "
                           "f.\"userid\" = m.\"userid\" AND (");
        size_t n     = 0;
        char **parts = M_str_explode_str(',', keys, &n);
        // For "expdate,u_expdate" this writes f."key" = ? OR f."key" = ? and queues both names.
        // They must be queued before the value, because the placeholder of op comes after them in
        // the statement.
        for (size_t i = 0; i < n; i++) {
            M_buf_add_str(sql, i == 0 ? "f.\"key\" = ?" : " OR f.\"key\" = ?");
            text(parts[i]);
        }
        M_str_explode_free(parts, n);
        M_buf_add_str(sql, ") AND ");
        // op becomes part of the SQL itself, so it must be fixed text and never come from a
        // request; only value is bound. When op holds a second "?", the caller has to queue its
        // value directly after this call.
        M_buf_add_str(sql, op);
        M_buf_add_str(sql, ")");
        text(value);
    }
    M_sql_error_code run(M_sql_trans_t *trans)
    {
        // Finishing the buffer gives up its contents as a string, so a new empty one takes its
        // place for the destructor to release.
        char            *q  = M_buf_finish_str(sql, nullptr);
        sql                 = M_buf_create();
        M_sql_error_code rc = M_sql_stmt_prepare(st, q);
        M_free(q);
        size_t ti = 0;
        size_t ni = 0;
        // kinds sets the order while ti and ni each move through their own list. Kinds 1, 0, 1
        // bind nums[0], texts[0] and nums[1]. If preparing fails, neither the loop nor the execute
        // runs.
        for (size_t i = 0; rc == M_SQL_ERROR_SUCCESS && i < M_list_u64_len(kinds); i++) {
            if (M_list_u64_at(kinds, i) == 0)
                M_sql_stmt_bind_text_dup(st, M_list_str_at(texts, ti++), 0);
            else
                M_sql_stmt_bind_int64(st, static_cast<int64_t>(M_list_u64_at(nums, ni++)));
        }
        if (rc == M_SQL_ERROR_SUCCESS)
            rc = M_sql_trans_execute(trans, st);
        return rc;
    }
};

// Adds the list filters of the request; false with the result set for a
// u_ttid that cannot be read.
bool list_filters(u_txn_st *txn, Query &q)
{
    // The parsed kind decides the outcome: 1 is a usable id, 2 is reported as a missing parameter,
    // and other values as an invalid one.
    if (req(txn, "u_ttid") != nullptr) {
        int     kind = 0;
        char    msg[128];
        int64_t id = u_txn_get_uttid(txn, &kind, msg, sizeof(msg));
        if (kind != 1) {
            u_txn_set_result(txn, kind == 2 ? U_RES_MISSING_PARAM : U_RES_INVALID_PARAM, "%s", msg);
            return false;
        }
        M_buf_add_str(q.sql, " AND m.\"u_ttid\" = ?");
        q.num(id);
    }
    const char *b = req(txn, "bdate");
    const char *e = req(txn, "edate");
    // One date is enough to set a range. Without "bdate" it starts at 0, without "edate" it ends
    // now, and both ends are included.
    if (b != nullptr || e != nullptr) {
        const int64_t from = b != nullptr ? static_cast<int64_t>(M_time_from_str(b, nullptr, false)) : 0;
        const int64_t to   = e != nullptr ? static_cast<int64_t>(M_time_from_str(e, nullptr, true)) : u_stored_now_s();
        M_buf_add_str(q.sql, " AND m.\"stored_ts\" >= ? AND m.\"stored_ts\" <= ?");
        q.num(from);
        q.num(to);
    }
    const char *ts = req(txn, "timestamp");
    int64_t     tv = 0;
    // A text that is not a number, or is 0, adds no condition at all, so the list is then not
    // limited by this parameter.
    if (ts != nullptr && M_str_to_int64_ex(ts, M_str_len(ts), 10, &tv, nullptr) == M_STR_INT_SUCCESS && tv != 0) {
        M_buf_add_str(q.sql, " AND m.\"stored_ts\" = ?");
        q.num(tv);
    }
    // The request calls it "type", but it is compared with the stored "action" field, not with the
    // numeric type column of the meta row.
    if (req(txn, "type") != nullptr)
        q.field("action", "f.\"val\" = ?", req(txn, "type"));
    if (req(txn, "amount") != nullptr) {
        // The meta row keeps the amount in whole cents, so "12.34" is compared as the number 1234.
        M_buf_add_str(q.sql, " AND m.\"amount\" = ?");
        q.num(M_atofi100(req(txn, "amount")));
    }
    for (const char *k : {"examount", "tax"}) {
        const char *v = req(txn, k);
        if (v == nullptr)
            continue;
        // The text as given, or the two-decimal form the flows write.
        char          norm[48];
        // These fields are stored as text, so the value is also brought to two decimals: "5" gives
        // 500 cents and then "5.00", and a record holding either form matches. The magnitude is
        // worked out as in put_money.
        const int64_t c   = M_atofi100(v);
        const uint64_t mag = c < 0 ? static_cast<uint64_t>(-(c + 1)) + 1 : static_cast<uint64_t>(c);
        M_snprintf(norm, sizeof(norm), "%s%llu.%02llu", c < 0 ? "-" : "", static_cast<unsigned long long>(mag / 100),
                   static_cast<unsigned long long>(mag % 100));
        q.field(k, "(f.\"val\" = ? OR f.\"val\" = ?)", v);
        // Belongs to the second "?" of the condition just added. Any other value queued in between
        // would shift all the bindings that follow.
        q.text(norm);
    }
    // Maps request parameters to stored keys. The entries with two keys match a record that holds
    // the value under either one. The LIKE entries treat "%" and "_" in the request's value as
    // wildcards.
    const struct {
        const char *param;
        const char *keys;
        const char *op;
    } eq[] = {
        {"card", "u_cardtype", "f.\"val\" = ?"},
        {"pclevel", "u_pclevel", "f.\"val\" = ?"},
        {"account", "u_last4", "f.\"val\" = ?"},
        {"expdate", "expdate,u_expdate", "f.\"val\" = ?"},
        {"cardholdername", "cardholdername,u_cardholdername", "f.\"val\" = ?"},
        {"ordernum", "ordernum", "f.\"val\" = ?"},
        {"custref", "custref", "f.\"val\" = ?"},
        {"clerkid", "clerkid", "f.\"val\" LIKE ?"},
        {"stationid", "stationid", "f.\"val\" LIKE ?"},
        {"comments", "comments", "f.\"val\" LIKE ?"},
    };
    for (const auto &f : eq) {
        if (req(txn, f.param) != nullptr)
            q.field(f.keys, f.op, req(txn, f.param));
    }
    if (req(txn, "ptrannum") != nullptr) {
        // Both sides are compared as numbers, so leading zeros make no difference: a stored "007"
        // is found by "7".
        M_buf_add_str(q.sql, " AND EXISTS (SELECT 1 FROM \"stored_trans\" f WHERE f.\"u_ttid\" = m.\"u_ttid\" AND "
                             "f.\"userid\" = m.\"userid\" AND f.\"key\" = ? AND CAST(f.\"val\" AS INTEGER) = ?)");
        q.text("ptrannum");
        int64_t n = 0;
        const char *p = req(txn, "ptrannum");
        M_str_to_int64_ex(p, M_str_len(p), 10, &n, nullptr);
        q.num(n);
    }
    return true;
}

// The stored id of a payment-server "ttid" of the request (the request's
// "u_ttid" is set to "U" and it, U0 when there is none).
M_sql_error_code map_server_ttid(M_sql_trans_t *sql, u_txn_st *txn)
{
    const char *ttid = req(txn, "ttid");
    int64_t     srv  = 0;
    // Without a usable "ttid" the request stays as it is, and an "u_ttid" it already carries
    // remains in force.
    if (ttid == nullptr || M_str_to_int64_ex(ttid, M_str_len(ttid), 10, &srv, nullptr) != M_STR_INT_SUCCESS ||
        srv == 0)
        return M_SQL_ERROR_SUCCESS;
    Stmt st("SELECT \"u_ttid\" FROM \"stored_response_meta\" WHERE \"ttid\" = ? AND \"userid\" = ?");
    // The user is part of the lookup, so a server ttid that belongs to another user is treated
    // like an unknown one.
    st.i64(srv).i32(txn->db_user_id);
    const M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        return rc;
    // No match still sets "U0". Were "u_ttid" left unset, list_tran_resp would take the request
    // for one without an id and list all responses of the user.
    owned u(u_name(st.rows() > 0 ? st.num(0, 0) : 0));
    M_hash_dict_insert(txn->request, "u_ttid", u.p);
    return rc;
}

} // namespace

M_sql_error_code store_trans_list(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    Query     q;
    // The left join keeps a record that has no stored fields; it arrives as one row with a null
    // key. Each field of a record is a row of its own, and the rows are folded together below.
    M_buf_add_str(q.sql, "SELECT m.\"u_ttid\", m.\"stored_ts\", m.\"type\", t.\"key\", t.\"val\" FROM "
                         "\"stored_trans_meta\" m LEFT JOIN \"stored_trans\" t ON t.\"u_ttid\" = m.\"u_ttid\" AND "
                         "t.\"userid\" = m.\"userid\" WHERE m.\"userid\" = ?");
    // The user id has to be queued first, because its "?" stands before those of the filters. The
    // type condition that follows has no placeholder.
    q.num(txn->db_user_id);
    M_buf_add_str(q.sql, is_tab(txn) ? " AND m.\"type\" = 2" : " AND m.\"type\" IN (1, 3, 4)");
    // list_filters has already set the result on the transaction, so err is left alone here.
    if (!list_filters(txn, q))
        return M_SQL_ERROR_USER_FAILURE;
    // Sorting by the id as well keeps the rows of two records stored in the same second from
    // mixing.
    M_buf_add_str(q.sql, " ORDER BY m.\"stored_ts\", m.\"u_ttid\"");
    const M_sql_error_code rc = q.run(sql);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to list stored transactions");
    Records recs;
    // Executing has already loaded the first batch of rows, so it is read before the next fetch.
    // The loop ends when a fetch reports anything other than a further row.
    do {
        for (size_t r = 0; r < M_sql_stmt_result_num_rows(q.st); r++) {
            bool           fresh = false;
            const int64_t  id    = M_sql_stmt_result_int64_direct(q.st, r, 0);
            M_hash_dict_t *d     = recs.get(id, &fresh);
            // The meta values are the same in each row of a record, so they are written once, at
            // its first row. A stored field with the same name comes later and replaces them.
            if (fresh) {
                owned u(u_name(id));
                M_hash_dict_insert(d, "ttid", u.p);
                put_num(d, "u_timestamp", M_sql_stmt_result_int64_direct(q.st, r, 1));
                M_hash_dict_insert(d, "store_type", store_type_name(M_sql_stmt_result_int64_direct(q.st, r, 2)));
            }
            const char *k = M_sql_stmt_result_text_direct(q.st, r, 3);
            if (!M_str_isempty(k))
                M_hash_dict_insert(d, k, M_sql_stmt_result_text_direct(q.st, r, 4));
        }
    } while (M_sql_stmt_fetch(q.st) == M_SQL_ERROR_SUCCESS_ROW);
    set_csv(txn, write_csv(recs, list_cols, sizeof(list_cols) / sizeof(list_cols[0])));
    return M_SQL_ERROR_SUCCESS;
}

M_sql_error_code store_trans_totals(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    // The totals are left in user_data under the names set below; the dictionary is made here when
    // no earlier step did so.
    if (txn->user_data == nullptr)
        txn->user_data = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_t *ud = txn->user_data;
    // An aggregate without grouping gives one row even when nothing is stored, with a count of 0.
    Stmt st(is_tab(txn) ? "SELECT COUNT(*), SUM(\"amount\"), MIN(\"stored_ts\") FROM \"stored_trans_meta\" WHERE "
                          "\"userid\" = ? AND \"type\" = 2"
                        : "SELECT COUNT(*), SUM(\"amount\"), MIN(\"stored_ts\") FROM \"stored_trans_meta\" WHERE "
                          "\"userid\" = ? AND \"type\" IN (1, 3)");
    st.i32(txn->db_user_id);
    M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to calculate transaction totals");
    put_num(ud, "num_trans", st.rows() > 0 ? st.num(0, 0) : 0);
    put_money(ud, "total_amount", st.rows() > 0 ? st.num(0, 1) : 0);
    const int64_t oldest = st.rows() > 0 ? st.num(0, 2) : 0;
    // With no records there is no oldest time, and "oldest_trans" is left out rather than shown as
    // a date in 1970.
    if (oldest > 0) {
        M_time_tm_t tm;
        M_mem_set(&tm, 0, sizeof(tm));
        M_time_tolocal(static_cast<M_time_t>(oldest), &tm, nullptr);
        owned text(M_time_to_str("%m/%d/%Y %H:%M:%S %z", &tm));
        if (text.p != nullptr)
            M_hash_dict_insert(ud, "oldest_trans", text.p);
    }
    // Tab totals end here; the uploaded_ figures below are set just for the other requests.
    if (is_tab(txn))
        return M_SQL_ERROR_SUCCESS;

    // Fetches the few keys needed instead of whole responses. Each key is a row, and the loop
    // after the query gathers them into one dictionary per id.
    Stmt rsp("SELECT \"u_ttid\", \"key\", \"val\" FROM \"stored_response\" WHERE \"userid\" = ? AND (\"key\" = ? OR "
             "\"key\" = ? OR \"key\" = ?) ORDER BY \"u_ttid\"");
    rsp.i32(txn->db_user_id).txt("amount").txt("code").txt("action");
    rc = rsp.run(sql);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to calculate transaction totals");
    Records recs;
    rsp.each([&](size_t r) { M_hash_dict_insert(recs.get(rsp.num(r, 0)), rsp.text(r, 1), rsp.text(r, 2)); });
    int64_t amt_auth = 0, amt_deny = 0, num_auth = 0, num_deny = 0;
    for (size_t i = 0; i < recs.n; i++) {
        const int64_t a = M_atofi100(M_hash_dict_get_direct(recs.dicts[i], "amount"));
        // "auth" in any case counts as approved. All else, a missing code included, counts as
        // denied. Approved 10.00 and denied 2.50 add 1000 and 250 cents, shown as "$10.00" and
        // "$2.50".
        if (M_str_caseeq(M_hash_dict_get_direct(recs.dicts[i], "code"), "auth")) {
            amt_auth += a;
            num_auth++;
        } else {
            amt_deny += a;
            num_deny++;
        }
    }
    put_money(ud, "uploaded_amount_auth", amt_auth);
    put_money(ud, "uploaded_amount_deny", amt_deny);
    put_num(ud, "uploaded_num_auth", num_auth);
    put_num(ud, "uploaded_num_deny", num_deny);
    return M_SQL_ERROR_SUCCESS;
}

M_sql_error_code store_activity(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    // Shared by both queries: records still stored go in first, then the uploaded responses. An id
    // found by both ends up as one line with the values of both.
    Records   recs;
    Stmt st("SELECT m.\"u_ttid\", m.\"stored_ts\", t.\"key\", t.\"val\" FROM \"stored_trans_meta\" m LEFT JOIN "
            "\"stored_trans\" t ON t.\"u_ttid\" = m.\"u_ttid\" AND t.\"userid\" = m.\"userid\" WHERE m.\"userid\" = ? "
            "AND m.\"type\" = 1 ORDER BY m.\"stored_ts\", m.\"u_ttid\"");
    st.i32(txn->db_user_id);
    M_sql_error_code rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to get standin activity");
    st.each([&](size_t r) {
        bool           fresh = false;
        M_hash_dict_t *d     = recs.get(st.num(r, 0), &fresh);
        if (fresh) {
            owned u(u_name(st.num(r, 0)));
            M_hash_dict_insert(d, "u_ttid", u.p);
            put_num(d, "stored_ts", st.num(r, 1));
        }
        if (!M_str_isempty(st.text(r, 2)))
            M_hash_dict_insert(d, st.text(r, 2), st.text(r, 3));
    });
    // Rows are sorted by "type" last, so within one response the values of a higher type are
    // inserted later and replace those of a lower one with the same key.
    Stmt rs("SELECT m.\"u_ttid\", m.\"ttid\", m.\"stored_ts\", r.\"key\", r.\"val\" FROM \"stored_response_meta\" m "
            "LEFT JOIN \"stored_response\" r ON r.\"u_ttid\" = m.\"u_ttid\" AND r.\"userid\" = m.\"userid\" WHERE "
            "m.\"userid\" = ? ORDER BY m.\"stored_ts\", m.\"u_ttid\", r.\"type\"");
    rs.i32(txn->db_user_id);
    rc = rs.run(sql);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to get standin activity");
    rs.each([&](size_t r) {
        // Finds the record of the first query if the id is already there. The meta values are
        // written again for each row, so a response field called "ttid" lasts only until the next
        // row.
        M_hash_dict_t *d = recs.get(rs.num(r, 0));
        owned          u(u_name(rs.num(r, 0)));
        M_hash_dict_insert(d, "u_ttid", u.p);
        put_num(d, "ttid", rs.num(r, 1));
        put_num(d, "uploaded_ts", rs.num(r, 2));
        const char *k = rs.text(r, 3);
        const char *v = rs.text(r, 4);
        // Leaves the callback for this row alone; the record keeps the meta values already put in.
        if (M_str_isempty(k))
            return;
        // Moves the pointer so that just the last four characters reach the report: a
        // nine-character "123456789" is advanced by 5 and becomes "6789". Shorter values are kept
        // whole.
        if (M_str_caseeq(k, "account") && M_str_len(v) > 4)
            v += M_str_len(v) - 4;
        M_hash_dict_insert(d, k, v);
    });
    set_csv(txn, write_csv(recs, activity_cols, sizeof(activity_cols) / sizeof(activity_cols[0])));
    return M_SQL_ERROR_SUCCESS;
}

M_sql_error_code get_tran_resp(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st        *txn = T(arg);
    // Must come before the id check, as it can replace the "u_ttid" of the request with the id
    // found for a server ttid.
    M_sql_error_code rc  = map_server_ttid(sql, txn);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to pull transaction response");
    int64_t id = 0;
    rc         = stored_trans_verify_u_ttid(sql, txn, &id, true, err, err_len);
    // A user failure is returned without the general database text; other errors get it through
    // failed().
    if (rc == M_SQL_ERROR_USER_FAILURE)
        return rc;
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to pull transaction response");
    Stmt st("SELECT \"key\", \"val\", \"type\" FROM \"stored_response\" WHERE \"u_ttid\" = ? AND \"userid\" = ?");
    st.i64(id).i32(txn->db_user_id);
    rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to pull transaction response");
    if (txn->user_data == nullptr)
        txn->user_data = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    size_t answers = 0;
    st.each([&](size_t r) {
        // Type 2 rows are the answer and go to user_data. The others are put back into the
        // request, where they replace parameters of the same name.
        if (st.num(r, 2) == 2) {
            M_hash_dict_insert(txn->user_data, st.text(r, 0), st.text(r, 1));
            answers++;
        } else {
            M_hash_dict_insert(txn->request, st.text(r, 0), st.text(r, 1));
        }
    });
    // Set after the rows are copied, so that a stored "u_action" cannot take its place.
    M_hash_dict_insert(txn->request, "u_action", "txnrequest");
    // Request rows alone are not enough: without at least one answer row the id is reported as not
    // found.
    if (answers == 0) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "ttid not found for user");
        return M_SQL_ERROR_USER_FAILURE;
    }
    return M_SQL_ERROR_SUCCESS;
}

M_sql_error_code list_tran_resp(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st        *txn = T(arg);
    M_sql_error_code rc  = map_server_ttid(sql, txn);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to list stored transactions");
    // 0 stands for "no single id asked for" and selects the statement without the id condition.
    int64_t only = 0;
    if (req(txn, "u_ttid") != nullptr) {
        rc = stored_trans_verify_u_ttid(sql, txn, &only, true, err, err_len);
        // Stops on any code other than plain success, so the listing is not run with an id that
        // failed the check.
        if (rc != M_SQL_ERROR_SUCCESS)
            return rc;
    }
    // Both forms sort alike and differ by the id condition, whose "?" comes second. The id is
    // therefore bound after the user, and only when that form was chosen.
    Stmt st(only != 0 ? "SELECT r.\"u_ttid\", r.\"key\", r.\"val\" FROM \"stored_response\" r JOIN "
                        "\"stored_response_meta\" m ON m.\"u_ttid\" = r.\"u_ttid\" AND m.\"userid\" = r.\"userid\" "
                        "WHERE r.\"userid\" = ? AND r.\"u_ttid\" = ? ORDER BY m.\"stored_ts\", r.\"u_ttid\", r.\"type\""
                      : "SELECT r.\"u_ttid\", r.\"key\", r.\"val\" FROM \"stored_response\" r JOIN "
                        "\"stored_response_meta\" m ON m.\"u_ttid\" = r.\"u_ttid\" AND m.\"userid\" = r.\"userid\" "
                        "WHERE r.\"userid\" = ? ORDER BY m.\"stored_ts\", r.\"u_ttid\", r.\"type\"");
    st.i32(txn->db_user_id);
    if (only != 0)
        st.i64(only);
    rc = st.run(sql);
    if (M_sql_error_is_error(rc))
        return failed(rc, err, err_len, "Failed to list stored transactions");
    Records recs;
    st.each([&](size_t r) {
        bool           fresh = false;
        M_hash_dict_t *d     = recs.get(st.num(r, 0), &fresh);
        // "u_ttid" is written at the first row of each id, ahead of the stored fields. As the rows
        // are sorted by type, a later type wins where keys repeat.
        if (fresh) {
            owned u(u_name(st.num(r, 0)));
            M_hash_dict_insert(d, "u_ttid", u.p);
        }
        M_hash_dict_insert(d, st.text(r, 1), st.text(r, 2));
    });
    set_csv(txn, write_csv(recs, resp_cols, sizeof(resp_cols) / sizeof(resp_cols[0])));
    return M_SQL_ERROR_SUCCESS;
}
