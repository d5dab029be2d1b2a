// Stored rows read back from a real SQLite file. The first byte chooses the
// reader; the rest is the data:
//  - even: key/value rows of a stored record (lines of "key TAB value")
//    through stored_trans_load_data: every row comes back except receipt
//    rows other than "rcpt_user_notes", values unchanged;
//  - odd: "cardparams" CSV text and a terminal's capability list split at
//    the first NUL, through load_bins and loadid_info_pull: the gift BIN
//    ranges are non-empty lines each ended by a line feed, the load's card
//    parameters come back unchanged, and the load id text starts with the
//    build number.
#include "src/u_flows.hpp"
#include "src/u_stored_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_db.h>
#include <zorvane/u_settings.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <filesystem>
#include <unistd.h>

namespace {

// Filled by setup once the temporary directory exists; the exit handler deletes this path.
std::string g_dir;

// The database and its directory go when the process ends.
void remove_dir()
{
    // Closing the database comes first, so its file is no longer open when the directory is
    // deleted.
    db_deinit();
    u_settings_destroy();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

// Runs once per process and inserts no rows: each case clears the tables it uses and writes its
// own.
bool setup()
{
    u_txn_init();
    char tmpl[] = "/tmp/fuzz_stored_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    g_dir = tmpl;
    std::atexit(remove_dir);
    const std::string ini = std::string(tmpl) + "/zorvane.ini";
    std::ofstream(ini) << "[payment_server]\nhost=pay.example\n";
    char err[256] = "";
    return u_settings_init(ini.c_str()) && db_init(err, sizeof(err));
}

// The integers are bound before the texts although they come second in the parameter list, so SQL
// must name its integer columns first. {key, val} with {77, 5} binds 77, 5, key, val. A failure
// prints the statement and its error before aborting.
void exec(const char *q, std::initializer_list<std::string> texts, std::initializer_list<int64_t> nums = {})
{
    M_sql_stmt_t *st = M_sql_stmt_create();
    if (M_sql_stmt_prepare(st, q) != M_SQL_ERROR_SUCCESS) {
        std::fprintf(stderr, "%s: %s\n", q, M_sql_stmt_get_error_string(st));
        abort();
    }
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

// Carries the transaction through the single void pointer that the SQL transaction runner hands to
// its callback.
struct LoadArg {
    u_txn_st *txn;
};

// The record number 77 is fixed here and must match the one rows_case inserts.
M_sql_error_code load_cb(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    return stored_trans_load_data(sql, static_cast<LoadArg *>(arg)->txn, 77, err, err_len);
}

// Stores the input's rows and keeps in want the ones the loader must return, then compares both
// sets. Clearing the table first matters because the database lives on between inputs.
void rows_case(const std::string &text)
{
    exec("DELETE FROM stored_trans", {});
    std::map<std::string, std::string> want;
    size_t                             pos = 0;
    while (pos < text.size()) {
        size_t            end  = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos                    = end == std::string::npos ? text.size() : end + 1;
        const size_t tab       = line.find('\t');
        std::string  key       = line.substr(0, tab).c_str();
        // A line without a tab is stored as a key with an empty value. The test is needed because
        // npos + 1 wraps to 0, which would make the whole line the value.
        std::string  val       = tab == std::string::npos ? "" : std::string(line.substr(tab + 1).c_str());
        if (key.empty() || key.size() > 32 || want.count(key))
            continue;
        // Keys compare without case in the record.
        bool dup = false;
        for (const auto &w : want)
            dup = dup || M_str_caseeq(w.first.c_str(), key.c_str());
        if (dup)
            continue;
        exec("INSERT INTO stored_trans (u_ttid, userid, key, val) VALUES (?, ?, ?, ?)", {key, val}, {77, 5});
        // Receipt rows are stored but not expected back: "rcpt_x" goes into the table only, while
        // "RCPT_USER_NOTES" goes into want as well, since both tests ignore case.
        if (!M_str_caseeq_start(key.c_str(), "rcpt_") || M_str_caseeq(key.c_str(), "rcpt_user_notes"))
            want[key] = val;
    }
    // The user must be 5, the userid the rows were inserted with.
    u_txn_st *txn   = u_txn_create(nullptr, nullptr, nullptr);
    txn->db_user_id = 5;
    LoadArg a{txn};
    char    err[128] = "";
    if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, load_cb, &a, err, sizeof(err)) !=
        M_SQL_ERROR_SUCCESS)
        abort();
    // No dictionary counts as zero rows. Equal counts plus a match for each wanted key prove the
    // sets are the same; a receipt row that slipped through would show up as a higher count. With
    // no dictionary, want is empty here and the loop below never touches the null pointer.
    size_t n = txn->user_data != nullptr ? M_hash_dict_num_keys(txn->user_data) : 0;
    if (n != want.size())
        abort();
    for (const auto &[k, v] : want) {
        const char *got = M_hash_dict_get_direct(txn->user_data, k.c_str());
        if (got == nullptr || v != got)
            abort();
    }
    u_txn_destroy(txn);
}

// Splits at the first NUL, and c_str() ends the second part at the next one: "A", NUL, "B", NUL,
// "C" gives csv "A" and loas "B".
void bins_case(const std::string &text)
{
    const size_t      nul  = text.find('\0');
    const std::string csv  = text.substr(0, nul).c_str();
    const std::string loas = nul == std::string::npos ? "" : std::string(text.substr(nul + 1).c_str());
    exec("DELETE FROM command", {});
    exec("DELETE FROM terminal", {});
    exec("DELETE FROM loadid_info", {});
    exec("DELETE FROM ld", {});
    exec("INSERT INTO command (userid, command, data) VALUES (?, ?, ?)", {"cardparams", csv}, {5});
    char *hash = u_sha256(loas.c_str());
    // The first 16 bytes of the CSV text serve as load id in terminal, loadid_info and ld alike,
    // so the three rows refer to the same load. The loadid_info row also carries the hash of the
    // same capability list as the terminal row.
    exec("INSERT INTO terminal (userid, sid, loadid, loas) VALUES (?, ?, ?, ?)", {"SN", csv.substr(0, 16), loas}, {5});
    exec("INSERT INTO loadid_info (userid, loas_hash, loadid, load_config) VALUES (?, ?, ?, ?)",
         {hash != nullptr ? hash : "", csv.substr(0, 16), ""}, {5});
    exec("INSERT INTO ld (loadid, command, data) VALUES (?, ?, ?)", {csv.substr(0, 16), "cardparams", csv});
    M_free(hash);

    u_txn_st *txn   = u_txn_create(nullptr, nullptr, nullptr);
    txn->db_user_id = 5;
    // Names the terminal row inserted above with sid "SN".
    txn->dev_serial = M_strdup("SN");
    if (!load_bins(txn))
        abort();
    const std::string ranges = M_hash_dict_get_direct(txn->user_data, "gift_binrange");
    // No ranges at all is accepted. Otherwise "6000\n6001\n" passes, while a missing last line
    // feed, a leading one or two in a row abort.
    if (!ranges.empty() && (ranges.back() != '\n' || ranges[0] == '\n' || ranges.find("\n\n") != std::string::npos))
        abort();
    const char *cp = M_hash_dict_get_direct(txn->user_data, "cardparams");
    // The parameters may be absent only when the stored CSV was empty; otherwise they must match
    // it byte for byte.
    if ((cp != nullptr || !csv.empty()) && (cp == nullptr || csv != cp))
        abort();
    // Dropping what load_bins filled in makes sure the checks below see only what loadid_info_pull
    // stores. The pointer is cleared so that the pull doesn't meet a freed dictionary.
    M_hash_dict_destroy(txn->user_data);
    txn->user_data = nullptr;
    char err[128]  = "";
    if (M_sql_trans_process(db_conn, M_SQL_ISOLATION_SERIALIZABLE, loadid_info_pull, txn, err, sizeof(err)) !=
        M_SQL_ERROR_SUCCESS)
        abort();
    if (!M_str_eq_start(M_hash_dict_get_direct(txn->user_data, "dev_loadid"), "250205001") ||
        loas != M_hash_dict_get_direct(txn->user_data, "loas"))
        abort();
    u_txn_destroy(txn);
}

} // namespace

// An empty input has no selector byte and is skipped. Bit 0 of the first byte picks the case, so 0
// runs the stored rows and 1 the BIN and load data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = setup();
    if (!ready)
        abort();
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if ((data[0] & 1) == 0)
        rows_case(text);
    else
        bins_case(text);
    return 0;
}
