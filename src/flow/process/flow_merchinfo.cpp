// Merchant information: the user's permissions, card parameters and
// terminal parameters, pulled from the payment server, cached per user in
// the "command" table and loaded into the transaction's u_merchinfo_t.
#include "src/flow/process/u_merchinfo.hpp"
#include "src/flow/u_flow.hpp"
#include "src/flow/u_flow_sql.hpp"

#include <zorvane/card.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/formats.h>

using namespace u_flow;

namespace {

// Pairs an industry code of the card parameters with the bit kept in the merchant information. It
// is read in both directions.
struct ind_row {
    const char *letter;
    uint32_t    bit;
};
// The codes "m" and "e" share the bit 0x4. Turning that bit back into a code gives "m", because
// the search takes the first match.
constexpr ind_row u_merchinfo_pellorn_ind_map[] = {{"r", 0x1},  {"m", 0x4},  {"e", 0x4},  {"f", 0x8},
                                                   {"h", 0x10}, {"af", 0x20}, {"g", 0x40}, {"rs", 0x80}};

// One permission demand: the row applies when the transaction's action is among its bits, and the
// two switches narrow it to EMV or MAC use.
struct perm_row {
    const char *perm;
    uint64_t    actions;
    bool        emv_only;
    bool        mac_only;
};
constexpr uint64_t k_txn  = u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNSTART | u_act::TAB;
// The conditions within a row must all hold, so "termload" needs two rows to be demanded for EMV
// or for MAC.
constexpr perm_row verifyperms_perms[] = {
    {"termload", k_txn | u_act::DEVICELOAD, true, false},
    {"termload", k_txn | u_act::DEVICELOAD, false, true},
    {"admin", k_txn, false, false},
    {"cardtype", k_txn, false, false},
    {"emvcomplete", k_txn, true, false},
    {"interacmac", k_txn, false, true},
    {"reversal", u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNFINISH, false, false},
    {"void", u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNFINISH, false, false},
};

// These names are the keys in the "command" table, and their order has to match k_parsers, which
// is read with the same index.
constexpr const char *k_commands[] = {"getperms", "cardparams", "termparams"};

// The keys ignore case, so a permission sent as "Sale" is found as "sale".
M_hash_dict_t *new_set() { return M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP); }

// Items of a "|" list, each passed to fn.
template <typename F>
void each_item(const char *text, F fn)
{
    // The function is not called at all for a null or empty list. The pieces are freed after the
    // loop, so it must copy whatever it wants to keep.
    if (M_str_isempty(text))
        return;
    size_t num   = 0;
    char **parts = M_str_explode_str('|', text, &num);
    for (size_t i = 0; i < num; i++)
        fn(parts[i]);
    M_str_explode_free(parts, num);
}

// Checks the characters one by one: "25.00" passes, while "-5", "5 EUR" and an empty text are
// refused.
bool only_amount_chars(const char *s)
{
    if (M_str_isempty(s))
        return false;
    for (; *s != '\0'; s++) {
        if (M_str_chr("01234567890.", *s) == nullptr)
            return false;
    }
    return true;
}

// A missing or empty source value leaves an existing entry in the target as it is.
void put_non_empty(M_hash_dict_t *to, const char *key, const M_hash_dict_t *from, const char *from_key)
{
    const char *v = M_hash_dict_get_direct(from, from_key);
    if (non_empty(v))
        M_hash_dict_insert(to, key, v);
}

// A value that converts to 0 is replaced by 840, so the result is never 0; "124" stays 124.
uint32_t code_or_840(const M_hash_dict_t *d, const char *key)
{
    const uint32_t v = M_str_to_uint32(M_hash_dict_get_direct(d, key));
    return v != 0 ? v : 840;
}

// Empty text gives null, so the callers handle it together with text that cannot be parsed. The
// caller destroys the result.
M_csv_t *parse_csv(const char *text)
{
    return M_str_isempty(text) ? nullptr : M_csv_parse(text, M_str_len(text), ',', '"', M_CSV_FLAG_NONE);
}

/* ---- database functions ---- */

// "expired" in user_data: true unless the user's next pull lies ahead.
bool due_check(u_txn_st *txn)
{
    // Starting from "true" means that a failed query or a missing user row leads to a pull. Only a
    // time strictly ahead of now changes it, so a next pull at this very second is already due.
    // The function reports success in every case.
    M_hash_dict_insert(txn->user_data, "expired", "true");
    stmt s("SELECT \"next_pull_ts\" FROM \"user\" WHERE \"id\" = ?");
    s.i32(txn->db_user_id);
    if (!M_sql_error_is_error(s.run(nullptr)) && s.rows() > 0 &&
        static_cast<int64_t>(M_time()) < s.i64_at(0, 0))
        M_hash_dict_insert(txn->user_data, "expired", "false");
    return true;
}

// Writes each command and its data from db_request to the user's cache and then moves the next
// pull ahead. Data and pull time change in the same transaction, so the time does not advance
// without the data.
M_sql_error_code cache_store(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st           *txn = T(arg);
    M_hash_dict_enum_t *e   = nullptr;
    const char         *cmd;
    const char         *data;
    M_sql_error_code    rc  = M_SQL_ERROR_SUCCESS;
    M_hash_dict_enumerate(txn->db_request, &e);
    // The error test stands first, so after a failure no further entry is fetched.
    while (!M_sql_error_is_error(rc) && M_hash_dict_enumerate_next(txn->db_request, e, &cmd, &data)) {
        // The select decides between update and insert, which keeps one row for each user and
        // command.
        stmt sel("SELECT \"userid\" FROM \"command\" WHERE \"userid\" = ? AND \"command\" = ?");
        sel.i32(txn->db_user_id).text(cmd);
        rc = sel.run(sql);
        // Leaves the loop without returning, so that the enumeration is still freed below.
        if (M_sql_error_is_error(rc))
            break;
        if (sel.rows() > 0) {
            stmt up("UPDATE \"command\" SET \"data\" = ? WHERE \"userid\" = ? AND \"command\" = ?");
            up.text(data).i32(txn->db_user_id).text(cmd);
            rc = up.run(sql);
        } else {
            stmt ins("INSERT INTO \"command\" (\"userid\", \"command\", \"data\") VALUES (?, ?, ?)");
            ins.i32(txn->db_user_id).text(cmd).text(data);
            rc = ins.run(sql);
        }
    }
    M_hash_dict_enumerate_free(e);
    if (!M_sql_error_is_error(rc)) {
        stmt up("UPDATE \"user\" SET \"next_pull_ts\" = ? WHERE \"id\" = ?");
        up.i64(u_gen_rand_time(7200, 10800)).i32(txn->db_user_id);
        rc = up.run(sql);
    }
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "Failed to store merchant information");
    return rc;
}

using parser_t = bool (*)(u_txn_st *, const char *);
// Entry i reads the data stored under k_commands[i]; reordering one list without the other would
// feed a parser the wrong format.
constexpr parser_t k_parsers[] = {u_merchinfo_user_load, u_merchinfo_cardparam_load, u_merchinfo_termparams_load};

// Builds new merchant information from the three cached texts, stopping at the first one that is
// missing, empty or refused by its parser. Bad data and database errors part ways: bad data makes
// the user due for a new pull, a database error is returned at once.
M_sql_error_code cache_load(M_sql_trans_t *sql, void *arg, char *err, size_t err_len)
{
    u_txn_st *txn = T(arg);
    // Starting from a new object matters because the card parameter parser adds bits to the masks;
    // bits of an earlier load would otherwise remain.
    u_merchinfo_destroy(txn->merchinfo);
    txn->merchinfo = u_merchinfo_create();
    bool failed    = false;
    for (size_t i = 0; i < 3 && !failed; i++) {
        const char *cmd = k_commands[i];
        stmt        s("SELECT \"data\" FROM \"command\" WHERE \"userid\" = ? AND \"command\" = ?");
        s.i32(txn->db_user_id).text(cmd);
        const M_sql_error_code rc = s.run(sql);
        if (M_sql_error_is_error(rc)) {
            u_txn_set_result(txn, U_RES_DBFAILURE, "Failed to get data for %s", cmd);
            set_error(err, err_len, "Failed to read merchant information");
            return rc;
        }
        // A missing row and an empty one both ask the client to try again, but with different
        // messages. A parser that refuses its text sets the result by itself.
        if (s.rows() == 0) {
            u_txn_set_result(txn, U_RES_TRY_AGAIN, "Failed to read data for %s", cmd);
            failed = true;
        } else if (M_str_isempty(s.text_at(0, 0))) {
            u_txn_set_result(txn, U_RES_TRY_AGAIN, "Invalid %s data: empty", cmd);
            failed = true;
        } else if (!k_parsers[i](txn, s.text_at(0, 0))) {
            failed = true;
        }
    }
    if (!failed)
        return M_SQL_ERROR_SUCCESS;
    // The next request pulls afresh; this update is committed while the
    // work still counts as failed.
    txn->db_result = 1;
    stmt up("UPDATE \"user\" SET \"next_pull_ts\" = ? WHERE \"id\" = ?");
    // The value 1 is earlier than any current time, so due_check will report the cache as expired.
    up.i64(1).i32(txn->db_user_id);
    const M_sql_error_code rc = up.run(sql);
    if (M_sql_error_is_error(rc))
        set_error(err, err_len, "Failed to read merchant information");
    return rc;
}

/* ---- "Merchant info - Pull" ---- */

void ask(u_txn_st *txn, const char *merchinfo)
{
    // Builds one of two request shapes. Null gives "admin" = "getperms"; "cardparams" gives
    // "admin" = "merchinfo" and "merchinfo" = "cardparams".
    M_hash_dict_insert(txn->server_request, "action", "admin");
    if (merchinfo == nullptr) {
        M_hash_dict_insert(txn->server_request, "admin", "getperms");
        return;
    }
    M_hash_dict_insert(txn->server_request, "admin", "merchinfo");
    M_hash_dict_insert(txn->server_request, "merchinfo", merchinfo);
}

status_t pull_ask_perms(void *data, uint64_t *)
{
    ask(T(data), nullptr);
    return NEXT;
}
// The name passed here has to be the one that cache_load looks up in k_commands.
status_t pull_perms(void *data, uint64_t *) { return u_pellorn_command_prepare_db_req_csv(T(data), "getperms"); }
status_t pull_ask_card(void *data, uint64_t *)
{
    ask(T(data), "cardparams");
    return NEXT;
}
status_t pull_card(void *data, uint64_t *) { return u_pellorn_command_prepare_db_req_csv(T(data), "cardparams"); }
status_t pull_ask_term(void *data, uint64_t *)
{
    ask(T(data), "termparams");
    return NEXT;
}
// The terminal parameters use the key and value variant, matching their parser, which reads a
// serialised dictionary where the other two read CSV.
status_t pull_term(void *data, uint64_t *) { return u_pellorn_command_prepare_db_req_kvs(T(data), "termparams"); }

bool store_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = cache_store;
    return true;
}

// Writes the log line only after a successful store and passes the outcome on unchanged.
status_t store_post(void *data, status_t sub, uint64_t *)
{
    if (sub == DONE)
        u_flow_log(T(data), U_LOG_INFO, "Updated user's cached merchant information data");
    return sub;
}

/* ---- "Merchant info - Load" ---- */

bool load_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = cache_load;
    return true;
}

/* ---- "Merchant info" ---- */

status_t mi_start(void *data, uint64_t *next)
{
    // A pure device load skips the question whether the cache is due and always pulls. The
    // comparison is for equality, so an action with further bits takes the normal way.
    if (T(data)->action == u_act::DEVICELOAD)
        *next = 3;
    return NEXT;
}

bool due_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_func = due_check;
    return true;
}

// An expired cache goes to the pull in step 3, a current one straight to loading in step 4.
status_t due_post(void *data, status_t sub, uint64_t *next)
{
    if (sub != DONE)
        return sub;
    *next = M_str_istrue(M_hash_dict_get_direct(T(data)->user_data, "expired")) ? 3 : 4;
    return NEXT;
}

status_t pull_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // Asked before the outcome of the pull is looked at: where a connection failure is allowed,
    // the machine goes on to load what the cache holds, even though the pull did not finish.
    if (u_pellorn_allow_connfail(txn)) {
        *next = 4;
        return NEXT;
    }
    if (sub != DONE) {
        u_txn_set_standin_initalize_failure(txn);
        return sub;
    }
    return NEXT;
}

status_t load_post(void *data, status_t sub, uint64_t *)
{
    if (sub != DONE)
        u_txn_set_standin_initalize_failure(T(data));
    return sub;
}

} // namespace

/* ---- the merchant information object ---- */

u_merchinfo_t *u_merchinfo_create()
{
    // The zeroed memory gives the masks, limits and strings their starting values. The
    // dictionaries are created here at once, so the parsers can insert into them without testing
    // for null.
    auto *mi          = static_cast<u_merchinfo_t *>(M_malloc_zero(sizeof(u_merchinfo_t)));
    mi->trantypes     = new_set();
    mi->admintypes    = new_set();
    mi->merch_ids     = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->merch_procs   = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->rcpt_data     = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->term_flags    = new_set();
    mi->merch_amounts = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->nosig_limits  = M_hash_u64u64_create(8, 75, 0);
    return mi;
}

// Null is accepted, which lets cache_load call this when no information has been loaded yet. The
// object owns its dictionaries and both strings.
void u_merchinfo_destroy(u_merchinfo_t *mi)
{
    if (mi == nullptr)
        return;
    M_hash_dict_destroy(mi->trantypes);
    M_hash_dict_destroy(mi->admintypes);
    M_hash_dict_destroy(mi->merch_ids);
    M_hash_dict_destroy(mi->merch_procs);
    M_hash_dict_destroy(mi->rcpt_data);
    M_hash_dict_destroy(mi->term_flags);
    M_hash_dict_destroy(mi->merch_amounts);
    M_hash_u64u64_destroy(mi->nosig_limits);
    M_free(mi->merchid);
    M_free(mi->proc);
    M_free(mi);
}

// Returns a set whose members have the value "1"; "sale|void" gives two members. Null or empty
// text gives an empty set, not null, and the caller owns it.
M_hash_dict_t *u_merchinfo_explode_perms(const char *text)
{
    M_hash_dict_t *set = new_set();
    each_item(text, [&](const char *item) {
        if (*item != '\0')
            M_hash_dict_insert(set, item, "1");
    });
    return set;
}

// Finds the code whose bit equals the industry; 0x4 gives "m". Without merchant information or
// with an industry of 0 the answer is null.
const char *u_merchinfo_to_code(const u_txn_st *txn)
{
    if (txn->merchinfo == nullptr)
        return nullptr;
    // This covers the first row of the table, which is why the loop below starts at 1.
    if (txn->merchinfo->industry == 0x1)
        return "r";
    for (size_t i = 1; i < sizeof(u_merchinfo_pellorn_ind_map) / sizeof(u_merchinfo_pellorn_ind_map[0]); i++) {
        if (u_merchinfo_pellorn_ind_map[i].bit == txn->merchinfo->industry)
            return u_merchinfo_pellorn_ind_map[i].letter;
    }
    return nullptr;
}

// Goes through the demands and stops at the first permission that is missing. The message is
// written only in that case, so it has no meaning after a true result.
bool u_merchinfo_verifyperms(const u_txn_st *txn, char *msg, size_t msg_len)
{
    const u_merchinfo_t *mi = txn->merchinfo;
    for (const auto &row : verifyperms_perms) {
        if (!(row.actions & txn->action))
            continue;
        // Without merchant information no feature bit is set, so the EMV and MAC rows are passed
        // over, but the first unconditional row for the action still fails.
        const uint32_t features = mi != nullptr ? mi->proc_flags : 0;
        const auto     caps     = static_cast<uint32_t>(txn->dev_capabilities);
        // One bit of each mask is enough, but the merchant and the device must both have one. The
        // 0x30 bits come from the Interac rows of the card parameters.
        if (row.mac_only && !((features & 0x30) && (caps & 0x18)))
            continue;
        if (row.emv_only && !((features & 0x1) && (caps & 0x1)))
            continue;
        if (mi == nullptr || !M_hash_dict_get(mi->trantypes, row.perm, nullptr)) {
            M_snprintf(msg, msg_len, "Missing %s permission", row.perm);
            return false;
        }
    }
    return true;
}

// Fills the two permission sets from the first CSV row. Both refusals come before the merchant
// information is touched, and each way out destroys the parsed CSV.
bool u_merchinfo_user_load(u_txn_st *txn, const char *text)
{
    M_csv_t *csv = parse_csv(text);
    if (csv == nullptr || M_csv_get_numrows(csv) == 0) {
        M_csv_destroy(csv);
        u_txn_set_result(txn, U_RES_FAILURE32, "Invalid getperms data");
        return false;
    }
    if (M_str_isempty(M_csv_get_cell(csv, 0, "obscure"))) {
        M_csv_destroy(csv);
        // The refusal takes the code of the last answer's class, but never
        // reads as a success.
        int code = u_pellorn_get_pellorn_error_type(txn);
        if (code == U_RES_SUCCESS)
            code = U_RES_PERMISSION_ERROR;
        u_txn_set_result(txn, code, "Only users with the obscure sensitive data flag set are allowed");
        return false;
    }
    u_merchinfo_t *mi = txn->merchinfo;
    // The set made at creation has to be destroyed first, as the pointer is about to be replaced.
    M_hash_dict_destroy(mi->trantypes);
    mi->trantypes = u_merchinfo_explode_perms(M_csv_get_cell(csv, 0, "trantypes"));
    // Each row lists names that stand for one another. The inner loops run until a null, so a row
    // needs room for one after its last name; the first row already fills all six places.
    static const char *const groups[][6] = {
        {"return", "reload", "credit", "merchreturn", "refund", nullptr},
        {"sale", "redemption", "purchase", nullptr},
        {"activate", "issue", nullptr},
    };
    for (const auto &g : groups) {
        // Holding one name of a group grants the whole group: with "sale" alone, "redemption" and
        // "purchase" are added too. The administrative permissions below are taken as sent.
        bool any = false;
        for (size_t i = 0; g[i] != nullptr; i++)
            any = any || M_hash_dict_get(mi->trantypes, g[i], nullptr);
        for (size_t i = 0; any && g[i] != nullptr; i++)
            M_hash_dict_insert(mi->trantypes, g[i], "1");
    }
    M_hash_dict_destroy(mi->admintypes);
    mi->admintypes = u_merchinfo_explode_perms(M_csv_get_cell(csv, 0, "admintypes"));
    M_csv_destroy(csv);
    return true;
}

// Gathers all rows into one set of masks, so a bit says that at least one card type has the
// property. The masks are only added to and never cleared here, which relies on a newly created
// object.
bool u_merchinfo_cardparam_load(u_txn_st *txn, const char *text)
{
    M_csv_t *csv = parse_csv(text);
    if (csv == nullptr || M_csv_get_numrows(csv) == 0) {
        M_csv_destroy(csv);
        u_txn_set_result(txn, U_RES_FAILURE32, "Invalid cardparams data");
        return false;
    }
    u_merchinfo_t *mi = txn->merchinfo;
    M_hash_dict_destroy(mi->merch_ids);
    M_hash_dict_destroy(mi->merch_procs);
    mi->merch_ids   = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    mi->merch_procs = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    for (size_t r = 0; r < M_csv_get_numrows(csv); r++) {
        const char *type = M_csv_get_cell(csv, r, "cardtype");
        // A row without a card type is passed over entirely, including its industry code.
        if (M_str_isempty(type))
            continue;
        const uint32_t e = QZ_cardtype_from_str(type);
        mi->cardtypes |= e;
        const char *mac = M_csv_get_cell(csv, r, "mac_required");
        // The column has three outcomes: a true value asks for a MAC, "dukpt" puts the type in a
        // mask of its own, and anything else sets neither.
        if (M_str_istrue(mac))
            mi->mac_cardtypes |= e;
        else if (M_str_caseeq(mac, "dukpt"))
            mi->dukpt_cardtypes |= e;
        if (M_str_istrue(M_csv_get_cell(csv, r, "can_standin")))
            mi->standin_cardtypes |= e;
        // One such row is enough to set this for the merchant as a whole, not just for that card
        // type.
        if (M_str_istrue(M_csv_get_cell(csv, r, "disable_msr_entry")))
            mi->msr_disabled = 1;
        const char *mid = M_csv_get_cell(csv, r, "auth_merchid");
        if (non_empty(mid)) {
            // Only the last four characters are kept: "123456789" becomes "6789", and "123" stays
            // as it is. The first one found also serves as the general merchid, whichever card
            // type it belongs to.
            const size_t len  = M_str_len(mid);
            const char  *last = len > 4 ? mid + len - 4 : mid;
            M_hash_dict_insert(mi->merch_ids, type, last);
            if (M_str_isempty(mi->merchid)) {
                M_free(mi->merchid);
                mi->merchid = M_strdup(last);
            }
        }
        const char *proc = M_csv_get_cell(csv, r, "auth_proc");
        if (non_empty(proc)) {
            M_hash_dict_insert(mi->merch_procs, type, proc);
            // The first non-empty processor becomes the general one; later rows only add their own
            // entry by card type.
            if (M_str_isempty(mi->proc)) {
                M_free(mi->proc);
                mi->proc = M_strdup(proc);
            }
        }
        // The class that holds for every card type not named below. The classes of all rows are
        // joined in one mask.
        uint32_t cls = 0x2;
        if (M_str_caseeq(type, "ebt")) {
            cls = 0x30;
        } else if (M_str_caseeq(type, "gift")) {
            cls = 0x40;
        } else if (M_str_caseeq(type, "visadebit") || M_str_caseeq(type, "mcdebit")) {
            cls = 0x4;
        } else if (M_str_caseeq(type, "otherdebit")) {
            cls = 0xc;
        } else if (M_str_caseeq(type, "interac")) {
            cls = 0x80;
            // The two masks were updated earlier in this pass, so the Interac row's own MAC
            // setting is already included.
            if (mi->mac_cardtypes != 0)
                mi->proc_flags |= 0x10;
            if (mi->dukpt_cardtypes != 0)
                mi->proc_flags |= 0x20;
        }
        mi->cardclasses |= cls;
        const char *ind = M_csv_get_cell(csv, r, "indcode");
        // The first code found in the table wins. An unknown code leaves the industry at 0, so a
        // later row can still set it.
        if (mi->industry == 0 && non_empty(ind)) {
            for (const auto &row : u_merchinfo_pellorn_ind_map) {
                if (M_str_caseeq(row.letter, ind)) {
                    mi->industry = row.bit;
                    break;
                }
            }
        }
        // A row may list both kinds: "CONTACT|CONTACTLESS" puts the card type into both masks.
        each_item(M_csv_get_cell(csv, r, "emv"), [&](const char *item) {
            if (M_str_caseeq(item, "CONTACT"))
                mi->emv_contact_cardtypes |= e;
            else if (M_str_caseeq(item, "CONTACTLESS"))
                mi->emv_cless_cardtypes |= e;
        });
        if (mi->emv_contact_cardtypes != 0 || mi->emv_cless_cardtypes != 0)
            mi->proc_flags |= 0x1;
    }
    M_csv_destroy(csv);
    // The 0x1 bit stands for either kind of EMV, while 0x40 is added for contactless only, once
    // all rows have been read.
    if (mi->emv_cless_cardtypes != 0)
        mi->proc_flags |= 0x40;
    // Reached with 0 when no row had a card type; the default class then applies here as well.
    if (mi->cardclasses == 0)
        mi->cardclasses = 0x2;
    return true;
}

// Copies what the receipts, amounts and limits need out of the deserialised dictionary, which is
// destroyed at the end. Text that cannot be deserialised is refused before anything is changed.
bool u_merchinfo_termparams_load(u_txn_st *txn, const char *text)
{
    M_hash_dict_t *d = u_dict_deserialize(text);
    if (d == nullptr) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Invalid termparams data");
        return false;
    }
    u_merchinfo_t *mi = txn->merchinfo;
    put_non_empty(mi->rcpt_data, "merch_name", d, "merch_name");
    // The second and third address lines are taken only together with a first one.
    if (non_empty(M_hash_dict_get_direct(d, "merch_addr1"))) {
        put_non_empty(mi->rcpt_data, "merch_addr1", d, "merch_addr1");
        put_non_empty(mi->rcpt_data, "merch_addr2", d, "merch_addr2");
        put_non_empty(mi->rcpt_data, "merch_addr3", d, "merch_addr3");
    }
    put_non_empty(mi->rcpt_data, "merch_phone", d, "merch_phone");
    put_non_empty(mi->rcpt_data, "merch_email", d, "merch_email");
    put_non_empty(mi->rcpt_data, "merch_url", d, "merch_url");
    // The amounts are stored under shorter names than the server uses, so "merch_cashback" is
    // found as "cashback" afterwards.
    put_non_empty(mi->merch_amounts, "cashback", d, "merch_cashback");
    put_non_empty(mi->merch_amounts, "cashbackmax", d, "merch_cashbackmax");
    put_non_empty(mi->merch_amounts, "cashback_purchmin", d, "merch_cashback_purchmin");
    put_non_empty(mi->merch_amounts, "tippercent", d, "merch_tippercent");
    M_hash_dict_destroy(mi->term_flags);
    mi->term_flags    = u_merchinfo_explode_perms(M_hash_dict_get_direct(d, "merch_flags"));
    mi->e2ekeys       = M_str_istrue(M_hash_dict_get_direct(d, "e2ekeys")) ? 1 : 0;
    mi->currency      = code_or_840(d, "currencycode");
    mi->country       = code_or_840(d, "countrycode");
    const char *lang  = M_hash_dict_get_direct(d, "merch_lang");
    // The copy is bounded by the size of the field, and a missing or empty language becomes "en".
    M_str_cpy(mi->lang, sizeof(mi->lang), non_empty(lang) ? lang : "en");
    // An item is either a card type with an amount or an amount alone. In "visa:25.00|10.00" the
    // first goes into nosig_limits under its card type and the second becomes the general
    // nosig_limit.
    each_item(M_hash_dict_get_direct(d, "merch_msr_nosig_limit"), [&](const char *item) {
        size_t num   = 0;
        char **parts = M_str_explode_str(':', item, &num);
        // Items with more than one ":", an unknown card type of 0 or other characters in the
        // amount are passed over without an error. If several lone amounts are sent, the last one
        // stays.
        if (num == 2) {
            const uint32_t type = QZ_cardtype_from_str(parts[0]);
            if (type != 0 && only_amount_chars(parts[1]))
                M_hash_u64u64_insert(mi->nosig_limits, type, static_cast<uint64_t>(M_atofi100(parts[1])));
        } else if (num == 1 && only_amount_chars(parts[0])) {
            mi->nosig_limit = M_atofi100(parts[0]);
        }
        M_str_explode_free(parts, num);
    });
    M_hash_dict_destroy(d);
    return true;
}

/* ---- machines ---- */

M_state_machine_t *u_create_state_machine_merchinfo_pull()
{
    // Three rounds of asking, sending and processing come before the single store in step 10, so
    // the cached texts are not replaced until all three answers have been worked through.
    M_state_machine_t *m = u_flow_create(0, "Merchant info - Pull");
    u_flow_state(m, 1, 0, "Requesting user permissions", pull_ask_perms);
    u_flow_sub(m, 2, 0, "Sending request to the Payment Server", u_create_state_machine_pellorn());
    u_flow_state(m, 3, 0, "Processing user permissions", pull_perms);
    u_flow_state(m, 4, 0, "Requesting card parameters", pull_ask_card);
    u_flow_sub(m, 5, 0, "Sending request to the Payment Server", u_create_state_machine_pellorn());
    u_flow_state(m, 6, 0, "Processing card parameters", pull_card);
    u_flow_state(m, 7, 0, "Requesting terminal parameters", pull_ask_term);
    u_flow_sub(m, 8, 0, "Sending request to the Payment Server", u_create_state_machine_pellorn());
    u_flow_state(m, 9, 0, "Processing terminal parameters", pull_term);
    u_flow_sub(m, 10, 0, "Saving merchant information", u_create_state_machine_db_query(), store_pre, store_post);
    return m;
}

M_state_machine_t *u_create_state_machine_merchinfo_load()
{
    // A machine of one step, so that loading from the cache can be used without a pull.
    M_state_machine_t *m = u_flow_create(0, "Merchant info - Load");
    u_flow_sub(m, 1, 0, "Loading merchant information", u_create_state_machine_db_query(), load_pre);
    return m;
}

M_state_machine_t *u_create_state_machine_merchinfo()
{
    // The functions above jump by these numbers: 3 pulls and then falls through to 4, which loads.
    // Loading always reads the cache, so newly pulled data takes the same way as data that was
    // already there.
    M_state_machine_t *m = u_flow_create(0, "Merchant info");
    u_flow_state(m, 1, 0, "Requesting merchant information", mi_start);
    u_flow_sub(m, 2, 0, "Checking merchant information status", u_create_state_machine_db_query(), due_pre,
               due_post);
    u_flow_sub(m, 3, 0, "Requesting merchant information from the Payment Server",
               u_create_state_machine_merchinfo_pull(), nullptr, pull_post);
    u_flow_sub(m, 4, 0, "Loading merchant information", u_create_state_machine_merchinfo_load(), nullptr,
               load_post);
    return m;
}
