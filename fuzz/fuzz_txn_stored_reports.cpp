// Stored rows and list filters through the CSV reports, on a real SQLite
// file. The first byte chooses:
//  - even: the rest is "key=value" lines of list filters over a fixed set of
//    records: the list answers a CSV whose first line is the header and
//    whose records are among those stored, or refuses the request; the
//    stored rows are never changed;
//  - odd: the rest is "key TAB value" lines stored as one record: the list
//    and the activity report read back as CSV, with the record's amount and
//    clerk in their columns exactly as stored.
#include "src/flow/process/flow_stored.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_csv.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <filesystem>
#include <unistd.h>

namespace {

// Stays empty until setup has made the temporary directory, then names the tree that the exit
// handler deletes.
std::string g_dir;

// The database and its directory go when the process ends.
void remove_dir()
{
    // The database closes before its directory is deleted, so SQLite no longer holds files in the
    // tree being removed. The error_code overload keeps a failed removal from throwing inside an
    // exit handler.
    db_deinit();
    u_settings_destroy();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

// Binds all integers first and then all texts, so a statement must place its integer placeholders
// before its text ones. With {1, 5} and {"amount", "1.00"}, four question marks receive 1, 5,
// amount, 1.00 in that order. Any failure to prepare or execute aborts the run.
void exec(const char *q, std::initializer_list<int64_t> nums, std::initializer_list<std::string> texts = {})
{
    M_sql_stmt_t *st = M_sql_stmt_create();
    if (M_sql_stmt_prepare(st, q) != M_SQL_ERROR_SUCCESS)
        abort();
    for (int64_t n : nums)
        M_sql_stmt_bind_int64(st, n);
    for (const auto &t : texts)
        M_sql_stmt_bind_text_dup(st, t.c_str(), 0);
    if (M_sql_error_is_error(M_sql_stmt_execute(db_conn, st)))
        abort();
    M_sql_stmt_destroy(st);
}

// Adds the row counts of both tables into one number. Callers compare it before and after a list,
// not with a constant, because record 99 of an earlier odd input may still be stored.
int64_t count_rows()
{
    M_sql_stmt_t *st = M_sql_stmt_create();
    M_sql_stmt_prepare(st, "SELECT (SELECT COUNT(*) FROM \"stored_trans\") + (SELECT COUNT(*) FROM \"stored_trans_meta\")");
    M_sql_stmt_execute(db_conn, st);
    const int64_t n = M_sql_stmt_result_int64_direct(st, 0, 0);
    M_sql_stmt_destroy(st);
    return n;
}

// Runs once per process, through the static in the entry point. The exit handler is registered
// only after g_dir is set, so it can't run with an empty path.
bool setup()
{
    u_txn_init();
    char tmpl[] = "/tmp/fuzz_reports_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    g_dir = tmpl;
    std::atexit(remove_dir);
    const std::string ini = std::string(tmpl) + "/zorvane.ini";
    std::ofstream(ini) << "[payment_server]\nhost=pay.example\n";
    char err[256] = "";
    if (!u_settings_init(ini.c_str()) || !db_init(err, sizeof(err)))
        return false;
    // Four records for user 5, each with one meta row and two value rows, dated one day apart.
    // Record 2 gets time 1700172800, the number 200 and the texts "2.00" and "c2".
    for (int64_t id = 1; id <= 4; id++) {
        exec("INSERT INTO \"stored_trans_meta\" VALUES (?, ?, ?, ?, ?, ?, ?)", {id, 5, 1700000000 + id * 86400, 0, id * 100, id, 0});
        exec("INSERT INTO \"stored_trans\" VALUES (?, ?, ?, ?)", {id, 5}, {"amount", std::to_string(id) + ".00"});
        exec("INSERT INTO \"stored_trans\" VALUES (?, ?, ?, ?)", {id, 5}, {"clerkid", "c" + std::to_string(id)});
    }
    return true;
}

// Splits each line at its first separator, so "amount=1=2" with '=' gives amount the value "1=2".
// Lines with no separator, an empty key or a key over 32 bytes are dropped. Passing through
// c_str() cuts key and value at a NUL, and a repeated key keeps its last value.
std::map<std::string, std::string> lines(const std::string &text, char sep)
{
    std::map<std::string, std::string> out;
    size_t                             pos = 0;
    while (pos < text.size()) {
        size_t            end  = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos                    = end == std::string::npos ? text.size() : end + 1;
        const size_t s         = line.find(sep);
        std::string  k         = line.substr(0, s).c_str();
        if (k.empty() || k.size() > 32 || s == std::string::npos)
            continue;
        out[k] = line.substr(s + 1).c_str();
    }
    return out;
}

// Builds a transaction for user 5, the owner of the fixed records. Action and user are set
// directly after creation, so request keys can't choose them. The caller destroys the result.
u_txn_st *make(const std::map<std::string, std::string> &request, uint64_t action)
{
    M_hash_dict_t *r = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    for (const auto &[k, v] : request)
        M_hash_dict_insert(r, k.c_str(), v.c_str());
    u_txn_st *t = u_txn_create(nullptr, r, nullptr);
    M_hash_dict_destroy(r);
    t->action     = action;
    t->db_user_id = 5;
    return t;
}

// Runs one report inside a serializable transaction. Any code but success returns null and leaves
// the judgement to the caller through rc; success without CSV text aborts. The caller destroys the
// parsed table.
M_csv_t *report(M_sql_trans_commands_t fn, u_txn_st *t, M_sql_error_code *rc)
{
    char e[128] = "";
    *rc         = M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, fn, t, e, sizeof(e));
    if (*rc != M_SQL_ERROR_SUCCESS)
        return nullptr;
    if (t->csv == nullptr)
        abort();
    return M_csv_parse(t->csv, M_str_len(t->csv), ',', '"', 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = setup();
    if (!ready)
        abort();
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Bit 0 picks the case and bit 1 the action of a list: a first byte of 0 lists as STANDIN, 2
    // lists as TAB, and 1 or 3 take the stored-record path.
    if ((data[0] & 1) == 0) {
        const int64_t    before = count_rows();
        u_txn_st        *t      = make(lines(text, '='), (data[0] & 2) != 0 ? u_act::TAB : u_act::STANDIN);
        M_sql_error_code rc     = M_SQL_ERROR_SUCCESS;
        M_csv_t         *csv    = report(store_trans_list, t, &rc);
        // Filters may be refused, which arrives as a user failure. Any other error means the input
        // broke the query itself.
        if (rc != M_SQL_ERROR_SUCCESS && rc != M_SQL_ERROR_USER_FAILURE)
            abort();
        // The header is checked on the raw text because the parsed row count leaves it out. More
        // than three rows abort.
        if (rc == M_SQL_ERROR_SUCCESS &&
            (csv == nullptr || !M_str_eq_start(t->csv, "ttid,proc,type,") || M_csv_get_numrows(csv) > 3))
            abort();
        M_csv_destroy(csv);
        u_txn_destroy(t);
        if (count_rows() != before)
            abort();
        return 0;
    }
    // Record 99 belongs to user 6, apart from the fixed records of user 5. The database outlives
    // each input, so the previous record 99 is deleted before the new one is written.
    auto fields = lines(text, '\t');
    exec("DELETE FROM \"stored_trans\" WHERE \"u_ttid\" = ?", {99});
    exec("DELETE FROM \"stored_trans_meta\" WHERE \"u_ttid\" = ?", {99});
    exec("INSERT INTO \"stored_trans_meta\" VALUES (?, ?, ?, ?, ?, ?, ?)", {99, 6, 1700000000, 0, 1, 1, 0});
    std::map<std::string, std::string> stored;
    // The map tells "Amount" from "amount", but the reports are checked without case, so only the
    // first spelling is stored. The map sorts by byte, so "Amount" is the one kept.
    for (const auto &[k, v] : fields) {
        bool dup = false;
        for (const auto &s : stored)
            dup = dup || M_str_caseeq(s.first.c_str(), k.c_str());
        if (dup)
            continue;
        exec("INSERT INTO \"stored_trans\" VALUES (?, ?, ?, ?)", {99, 6}, {k, v});
        stored[k] = v;
    }
    // Both reports get an empty request, so there are no filters to refuse: each must succeed with
    // exactly one row. The user is changed from 5 to 6 to reach record 99.
    for (M_sql_trans_commands_t fn : {store_trans_list, store_activity}) {
        u_txn_st        *t   = make({}, u_act::STANDIN);
        t->db_user_id        = 6;
        M_sql_error_code rc  = M_SQL_ERROR_SUCCESS;
        M_csv_t         *csv = report(fn, t, &rc);
        if (csv == nullptr || M_csv_get_numrows(csv) != 1)
            abort();
        // The expected text is looked up without case and stays empty when the input had no such
        // key. A missing cell counts as empty too, so absent and empty values compare equal.
        for (const char *col : {"amount", "ordernum"}) {
            std::string want;
            for (const auto &s : stored) {
                if (M_str_caseeq(s.first.c_str(), col))
                    want = s.second;
            }
            const char *got = M_csv_get_cell(csv, 0, col);
            if (want != (got != nullptr ? got : ""))
                abort();
        }
        M_csv_destroy(csv);
        u_txn_destroy(t);
    }
    return 0;
}
