// The stored-transaction list's filters on arbitrary text, against a real
// SQLite file holding records of two users. The input's lines are, in this
// order, "bdate", "edate", "amount", "timestamp" and "clerkid" (an empty
// line leaves that filter out). For every input:
//  - the list query never fails (every value is bound, none becomes SQL);
//  - only the caller's records come back, each once and with all of its
//    fields;
//  - the records are exactly those every filter selects: stored_ts within
//    the dates, the amount in cents, the stored time, the clerk id as a
//    LIKE pattern (ASCII letters without case, "%" and "_" wildcards).
#include "src/flow/process/flow_stored.hpp"
#include "src/u_flows.hpp"

#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/formats/m_csv.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct record {
    int64_t     id;
    int32_t     user;
    int64_t     stored_ts;
    int64_t     cents;
    std::string amount;
    std::string clerk;
};

// User 5 is the caller; user 6's records match the same filters and must
// never show.
const std::vector<record> k_records = {
    {11, 5, 1700000000, 100, "1.00", "Alice"},       {12, 5, 1700086400, 250, "2.50", "bob_1"},
    {13, 5, 1700000000, 100, "1.00", "100%"},        {14, 5, 1, 99999, "999.99", "a'; DROP TABLE x;--"},
    {15, 5, 4102444800, 0, "0.00", ""},              {16, 6, 1700000000, 100, "1.00", "Alice"},
    {17, 6, 1700086400, 250, "2.50", "bob_1"},
};

std::string g_dir;

void remove_dir()
{
    db_deinit();
    u_settings_destroy();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

void exec(const char *q, std::initializer_list<std::string> texts, std::initializer_list<int64_t> nums = {})
{
    M_sql_stmt_t *st = M_sql_stmt_create();
    if (M_sql_stmt_prepare(st, q) != M_SQL_ERROR_SUCCESS)
        abort();
    for (int64_t n : nums)
        M_sql_stmt_bind_int64(st, n);
    for (const auto &t : texts)
        M_sql_stmt_bind_text_dup(st, t.c_str(), 0);
    if (M_sql_error_is_error(M_sql_stmt_execute(db_conn, st))) {
        std::fprintf(stderr, "%s: %s\n", q, M_sql_stmt_get_error_string(st));
        abort();
    }
    M_sql_stmt_destroy(st);
}

bool setup()
{
    u_txn_init();
    char tmpl[] = "/tmp/fuzz_listf_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    g_dir = tmpl;
    std::atexit(remove_dir);
    const std::string ini = std::string(tmpl) + "/zorvane.ini";
    std::ofstream(ini) << "[payment_server]\nhost=pay.example\n";
    char err[256] = "";
    if (!u_settings_init(ini.c_str()) || !db_init(err, sizeof(err)))
        return false;
    for (const auto &r : k_records) {
        exec("INSERT INTO stored_trans_meta (u_ttid, userid, stored_ts, last_send_ts, amount, type, proc_retry_cnt) "
             "VALUES (?, ?, ?, 0, ?, 1, 0)",
             {}, {r.id, r.user, r.stored_ts, r.cents});
        const std::vector<std::pair<std::string, std::string>> fields = {
            {"action", "sale"}, {"amount", r.amount}, {"ordernum", "O" + std::to_string(r.id)}, {"clerkid", r.clerk}};
        for (const auto &f : fields) {
            if (f.first == "clerkid" && f.second.empty())
                continue;
            exec("INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES (?, ?, ?, ?)", {f.first, f.second},
                 {r.id, r.user});
        }
    }
    return true;
}

// SQLite's LIKE without an ESCAPE clause: "%" any run, "_" one character,
// ASCII letters compared without case, every other byte as itself.
bool like(const char *p, const char *s)
{
    for (; *p != '\0'; p++, s++) {
        if (*p == '%') {
            while (*p == '%' || *p == '_') {
                if (*p == '_') {
                    if (*s == '\0')
                        return false;
                    // SQLite's "_" takes one UTF-8 character.
                    s++;
                    while ((static_cast<unsigned char>(*s) & 0xC0) == 0x80)
                        s++;
                }
                p++;
            }
            if (*p == '\0')
                return true;
            for (; *s != '\0'; s++)
                if (like(p, s))
                    return true;
            return false;
        }
        if (*s == '\0')
            return false;
        if (*p == '_') {
            while ((static_cast<unsigned char>(s[1]) & 0xC0) == 0x80)
                s++;
            continue;
        }
        const unsigned char a = static_cast<unsigned char>(*p);
        const unsigned char b = static_cast<unsigned char>(*s);
        if (a != b && (a >= 0x80 || b >= 0x80 || std::tolower(a) != std::tolower(b)))
            return false;
    }
    return *s == '\0';
}


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = setup();
    if (!ready)
        abort();
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    std::vector<std::string> f;
    size_t                   at = 0;
    while (f.size() < 5) {
        const size_t end = text.find('\n', at);
        f.push_back(at <= text.size() ? text.substr(at, end == std::string::npos ? std::string::npos : end - at) : "");
        at = end == std::string::npos ? text.size() + 1 : end + 1;
    }
    const char *names[5] = {"bdate", "edate", "amount", "timestamp", "clerkid"};
    // The reference matcher below knows ASCII only.
    if (!M_str_isprint(f[4].c_str()))
        f[4].clear();

    M_hash_dict_t *req = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    for (size_t i = 0; i < 5; i++)
        if (!f[i].empty())
            M_hash_dict_insert(req, names[i], f[i].c_str());
    u_txn_st *txn   = u_txn_create(nullptr, req, nullptr);
    txn->db_user_id = 5;
    M_hash_dict_destroy(req);
    char err[256] = "";
    if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, store_trans_list, txn, err, sizeof(err)) !=
        M_SQL_ERROR_SUCCESS) {
        std::fprintf(stderr, "list failed: %s\n", err);
        abort();
    }

    // What each filter selects, read the way a caller means it.
    const bool    dates = !f[0].empty() || !f[1].empty();
    const int64_t from  = !f[0].empty() ? static_cast<int64_t>(M_time_from_str(f[0].c_str(), nullptr, false)) : 0;
    const int64_t to    = !f[1].empty() ? static_cast<int64_t>(M_time_from_str(f[1].c_str(), nullptr, true))
                                        : static_cast<int64_t>(std::time(nullptr));
    int64_t ts = 0;
    if (!f[3].empty() && M_str_to_int64_ex(f[3].c_str(), f[3].size(), 10, &ts, nullptr) != M_STR_INT_SUCCESS)
        ts = 0;
    std::set<std::string> want;
    for (const auto &r : k_records) {
        if (r.user != 5)
            continue;
        if (dates && (r.stored_ts < from || r.stored_ts > to))
            continue;
        if (!f[2].empty() && r.cents != M_atofi100(f[2].c_str()))
            continue;
        if (ts != 0 && r.stored_ts != ts)
            continue;
        if (!f[4].empty() && (r.clerk.empty() || !like(f[4].c_str(), r.clerk.c_str())))
            continue;
        want.insert("U" + std::to_string(r.id));
    }

    const std::string csv = txn->csv != nullptr ? txn->csv : "";
    M_csv_t          *c   = M_csv_parse(csv.data(), csv.size(), ',', '"', 0);
    std::set<std::string> got;
    for (size_t row = 0; c != nullptr && row < M_csv_get_numrows(c); row++) {
        const std::string id = M_csv_get_cell(c, row, "ttid") != nullptr ? M_csv_get_cell(c, row, "ttid") : "";
        if (!got.insert(id).second)
            abort(); // listed twice
        const record *r = nullptr;
        for (const auto &k : k_records)
            if ("U" + std::to_string(k.id) == id)
                r = &k;
        if (r == nullptr || r->user != 5)
            abort(); // another user's record, or none
        // The whole record, every field of it.
        const char *amount = M_csv_get_cell(c, row, "amount");
        const char *order  = M_csv_get_cell(c, row, "ordernum");
        const char *clerk  = M_csv_get_cell(c, row, "clerkid");
        if (amount == nullptr || r->amount != amount || order == nullptr || "O" + std::to_string(r->id) != order ||
            r->clerk != (clerk != nullptr ? clerk : "") ||
            M_csv_get_cell(c, row, "timestamp") == nullptr ||
            std::to_string(r->stored_ts) != M_csv_get_cell(c, row, "timestamp"))
            abort();
    }
    M_csv_destroy(c);
    if (got != want) {
        std::fprintf(stderr, "listed %zu, expected %zu\n", got.size(), want.size());
        abort();
    }
    u_txn_destroy(txn);
    return 0;
}
