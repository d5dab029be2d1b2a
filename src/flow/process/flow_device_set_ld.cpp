// "Process device loading data": the EMV configuration of the merchant's
// load identifier (CAPKs, card parameters per RID or AID, terminal
// parameters, industry), pulled from the payment server into ld/ld_meta when
// no local copy is kept, built into a QX_load together with the tip and
// cashback presets and handed to the device handle.
#include "flow_dev.hpp"
#include "flow_ld_parse.hpp"
#include "u_merchinfo.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/qx_load.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_list.h>
#include <quarnix/formats/m_csv.h>

using namespace zorvane::flow;

namespace {

using namespace u_act;

// Tested in the merchant's proc_flags by emv_wanted().
constexpr uint32_t k_mi_emv = 0x1;

// Ties a column or key name to the EMV field it sets. The parsers walk these tables, so another
// field needs just another row.
struct field_map {
    const char *name;
    uint64_t    field;
};

// Card parameter CSV columns and the EMV fields they set.
constexpr field_map k_cardparams_map[] = {
    {"offline_floor_limit", 5},    {"threshold_value_biased", 14}, {"max_percent_biased", 15},
    {"target_percent_random", 13}, {"tac_default", 16},            {"tac_deny", 18},
    {"tac_online", 17},            {"default_ddol", 12},           {"default_tdol", 11},
    {"term_ctls_rcpt_req", 23},    {"term_option_status", 24},     {"term_trans_info", 22},
    {"merch_type_ind", 21},        {"ctls_floor_limit", 6},        {"ctls_nocvm_limit", 7},
    {"ctls_msr_aid_version", 26},  {"ctls_aid_version_list", 27},  {"ctls_default_udol", 25},
    {"termcaps", 9},               {"pinbypass_allowed", 29},      {"description", 1},
    {"aid_version", 20},           {"partial_matching", 19},       {"contact_nocvm_limit", 7},
};

// Terminal parameter keys and the (global) EMV fields they set.
constexpr field_map k_termparams_map[] = {
    {"countrycode", 2}, {"currencycode", 3}, {"currencyexp", 4}, {"termcaps", 9},
    {"addltermcaps", 10}, {"termtype", 8},   {"loa_id", 30},     {"emv_testmode", 32},
};

// Returns a shared empty record when the transaction has no merchant information, so callers can
// read members without a null check.
const u_merchinfo_t &mi(const u_txn_st *txn)
{
    static const u_merchinfo_t empty{};
    return txn->merchinfo != nullptr ? *txn->merchinfo : empty;
}

// Both the merchant's flag and the device's ability are required. Without them state_start skips
// the pull and build() reads no rows from "ld".
bool emv_wanted(const u_txn_st *txn) { return (mi(txn).proc_flags & k_mi_emv) && (caps(txn) & cap::EMV); }

// Applies to the device load action alone; in other actions "u_forceload" has no effect. A forced
// load skips the check for a local copy and also asks the server to reload.
bool forced(const u_txn_st *txn)
{
    if (txn->action != DEVICELOAD)
        return false;
    const char *force = M_hash_dict_get_direct(txn->request, "u_forceload");
    return M_str_caseeq(force, "full") || M_str_istrue(force);
}

/* ---- parsers --------------------------------------------------------------- */

M_csv_t *parse_csv(const char *text)
{
    // The caller owns the table. Its parsers treat null and a table without data rows alike, as
    // invalid data.
    return M_csv_parse(text, M_str_len(text), ',', '"', 0);
}

// Adds one key to the load per row. A refused key ends the loop through ok, and the whole parse
// fails, so a partial set of keys is not accepted.
bool parse_capks(u_txn_st *txn, QX_load_t *load, const char *text)
{
    M_csv_t *csv = parse_csv(text);
    if (csv == nullptr || M_csv_get_numrows(csv) == 0) {
        M_csv_destroy(csv);
        u_txn_set_result(txn, U_RES_FAILURE32, "Invalid aidlist data");
        return false;
    }
    bool ok = true;
    for (size_t r = 0; r < M_csv_get_numrows(csv) && ok; r++) {
        ok = QX_load_add_capk(load, M_csv_get_cell(csv, r, "rid"), M_csv_get_cell(csv, r, "key_index"),
                              M_csv_get_cell(csv, r, "modulus"), M_csv_get_cell(csv, r, "exponent"),
                              M_csv_get_cell(csv, r, "checksum")) != 0;
    }
    M_csv_destroy(csv);
    if (!ok)
        u_txn_set_result(txn, U_RES_PELLORN_ERROR, "Failed to set capks");
    return ok;
}

// An id can occur in more than one row; the check keeps it to one entry per list, and so to one
// mention in the log.
void add_unique(M_list_str_t *l, const char *s)
{
    if (M_list_str_count(l, s, M_LIST_STR_MATCH_VAL) == 0)
        M_list_str_insert(l, s);
}

// Goes over the contact list first and then adds those found only in the contactless list. With
// contact A, B and contactless B, C the line reads "AIDs: A(C), B(C/CL), C(CL)".
void log_aids(const u_txn_st *txn, const M_list_str_t *contact, const M_list_str_t *cless)
{
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, "AIDs: ");
    bool first = true;
    for (size_t i = 0; i < M_list_str_len(contact); i++) {
        const char *aid = M_list_str_at(contact, i);
        M_buf_add_str(buf, first ? "" : ", ");
        M_buf_add_str(buf, aid);
        M_buf_add_str(buf, M_list_str_count(cless, aid, M_LIST_STR_MATCH_VAL) != 0 ? "(C/CL)" : "(C)");
        first = false;
    }
    for (size_t i = 0; i < M_list_str_len(cless); i++) {
        const char *aid = M_list_str_at(cless, i);
        // Already written by the first loop with the "(C/CL)" mark.
        if (M_list_str_count(contact, aid, M_LIST_STR_MATCH_VAL) != 0)
            continue;
        M_buf_add_str(buf, first ? "" : ", ");
        M_buf_add_str(buf, aid);
        M_buf_add_str(buf, "(CL)");
        first = false;
    }
    // Still true when neither loop wrote anything, that is, when both lists are empty.
    if (first)
        M_buf_add_str(buf, "NONE");
    // Finishing the buffer gives up buf and yields a string that has to be freed here.
    char *text = M_buf_finish_str(buf, nullptr);
    u_flow_log(txn, U_LOG_INFO, "[DEV 0x%llX] DEVICE '%s' %s", handle_id(txn->dev), txn->dev_id, text);
    M_free(text);
}

// Each row holds the settings of one RID or AID for one interface, contact or contactless. Columns
// are found by name, so their order in the text does not matter.
bool parse_cardparams(u_txn_st *txn, QX_load_t *load, const char *text)
{
    M_csv_t *csv = parse_csv(text);
    if (csv == nullptr || M_csv_get_numrows(csv) == 0) {
        M_csv_destroy(csv);
        u_txn_set_result(txn, U_RES_FAILURE32, "Invalid cardparams data");
        return false;
    }
    M_list_str_t *contact = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_t *cless   = M_list_str_create(M_LIST_STR_NONE);
    for (size_t r = 0; r < M_csv_get_numrows(csv); r++) {
        const char *id    = M_csv_get_cell(csv, r, "rid_or_aid");
        const int   iface = M_str_istrue(M_csv_get_cell(csv, r, "is_contactless")) ? 1 : 0;
        for (const auto &f : k_cardparams_map) {
            // Blank or absent cells are passed over, so they do not overwrite a field with an
            // empty value.
            const char *v = M_csv_get_cell(csv, r, f.name);
            if (!M_str_isempty(v))
                QX_load_set_emvfield(load, id, f.field, v, iface);
        }
        // A RID is 5 bytes, or 10 hex digits, and a full AID is longer. "A000000003" is therefore
        // left out of the lists, while "A0000000031010" with 14 digits is noted.
        if (M_str_len(id) > 10)
            add_unique(iface ? cless : contact, id);
    }
    M_csv_destroy(csv);
    if (txn->action == DEVICELOAD || (txn->dev_load_needs & 0x2))
        log_aids(txn, contact, cless);
    M_list_str_destroy(contact);
    M_list_str_destroy(cless);
    return true;
}

// Sets the fields that belong to the terminal as a whole, which is why the id is null and the
// interface 0. Besides filling the load it can switch on cashback in the transaction.
bool parse_termparams(u_txn_st *txn, QX_load_t *load, const char *text)
{
    M_hash_dict_t *d = u_dict_deserialize(text);
    if (d == nullptr) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Invalid termparams data");
        return false;
    }
    for (const auto &f : k_termparams_map) {
        const char *v = M_hash_dict_get_direct(d, f.name);
        if (!M_str_isempty(v))
            QX_load_set_emvfield(load, nullptr, f.field, v, 0);
    }
    const char *addl = M_hash_dict_get_direct(d, "addltermcaps");
    // Looks at the first byte, written as two hex digits. "F0" has bit 0x10 set and turns cashback
    // on; "60" does not, and leaves term_cashback as it was. The length test makes sure both
    // digits exist.
    if (M_str_len(addl) >= 2) {
        uint32_t byte = 0;
        if (M_str_to_uint32_ex(addl, 2, 16, &byte, nullptr) == M_STR_INT_SUCCESS && (byte & 0x10))
            txn->term_cashback = 1;
    }
    M_hash_dict_destroy(d);
    return true;
}

// The whole text is the value, so there is nothing to parse and no way to fail.
bool parse_industry(u_txn_st *, QX_load_t *load, const char *text)
{
    QX_load_set_emvfield(load, nullptr, QX_LOAD_EMV_INDUSTRY, text, 0);
    return true;
}

// One kind of loading data: its name in the "ld" table, its parser, and whether it is applied
// again to a device that already existed.
struct ld_command {
    const char *command;
    bool (*parse)(u_txn_st *, QX_load_t *, const char *);
    bool merged;
};

// build() applies these in this order. For a device that already existed, only the rows marked
// true are read, which here means the terminal parameters.
constexpr ld_command k_ld_commands[] = {
    {"capks", parse_capks, false},
    {"cardparams", parse_cardparams, false},
    {"termparams", parse_termparams, true},
    {"industry", parse_industry, false},
};

/* ---- "Process device loading data" -------------------------------------- */

M_sql_error_code local_copy_check(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    // Decides whether the server has to be asked. A row in "ld_meta" is the sign of a complete
    // local copy: store() writes it after the data, and build() deletes it when the data proves
    // unusable.
    u_txn_st *txn = T(arg);
    // Set first, so that "pull" stays true unless the row is found below.
    M_hash_dict_insert(db_result(txn), "pull", "true");
    M_sql_error_code rc = loadid_info_pull(trans, txn, err, err_len);
    if (!M_sql_error_is_error(rc)) {
        const char *loadid = get(txn->user_data, "loadid");
        stmt        sel("SELECT \"loadid\" FROM \"ld_meta\" WHERE \"loadid\" = ?");
        sel.text(loadid);
        rc = sel.run(trans);
        if (!M_sql_error_is_error(rc) && sel.has_row()) {
            M_hash_dict_insert(db_result(txn), "pull", "false");
            stmt upd("UPDATE \"ld_meta\" SET \"last_use_ts\" = ? WHERE \"loadid\" = ?");
            upd.i64(now_s()).text(loadid);
            rc = upd.run(trans);
        }
    }
    if (M_sql_error_is_error(rc))
        set_err(err, err_len, "Failed to read device load data");
    return rc;
}

status_t state_start(void *data, uint64_t *next)
{
    // Picks the entry point: without EMV straight to the load (4), forced straight to the pull
    // (3), otherwise on to the check for a local copy (2).
    u_txn_st *txn = T(data);
    if (!emv_wanted(txn))
        *next = 4;
    else if (forced(txn))
        *next = 3;
    return NEXT;
}

bool pre_local_copy(void *data, status_t *, uint64_t *)
{
    set_db_trans_func(T(data), local_copy_check);
    return true;
}

// A check that did not finish with DONE passes its status on; otherwise "pull" chooses between the
// pull (3) and the load (4).
status_t post_local_copy(void *data, status_t sub, uint64_t *next)
{
    if (sub != DONE)
        return sub;
    *next = M_str_istrue(get(T(data)->user_data, "pull")) ? 3 : 4;
    return NEXT;
}

status_t post_pull(void *data, status_t sub, uint64_t *next)
{
    // Asked before the sub-machine's status is looked at. If a failed connection may be tolerated,
    // the load goes ahead with whatever is stored locally, and build() reports it if that is not
    // enough.
    if (u_pellorn_allow_connfail(T(data))) {
        *next = 4;
        return NEXT;
    }
    return sub == DONE ? NEXT : sub;
}

/* ---- "Process device loading data - Pull" -------------------------------- */

void new_server_request(u_txn_st *txn, const char *command, bool with_loa)
{
    // Replaces the request left by the preceding command, so no keys carry over from one to the
    // next. The "loa" value comes from user_data, so the id lookup in state 1 of the pull must run
    // first.
    M_hash_dict_destroy(txn->server_request);
    txn->server_request = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(txn->server_request, "action", "termload");
    M_hash_dict_insert(txn->server_request, "termload", command);
    if (with_loa)
        M_hash_dict_insert(txn->server_request, "loa", get(txn->user_data, "loas"));
    if (forced(txn))
        M_hash_dict_insert(txn->server_request, "reload", "yes");
}

// Prepares the request that the server sub-machine in the following state sends. CAPKs are asked
// for without the "loa" key, unlike the card and terminal parameters.
status_t req_capks(void *data, uint64_t *)
{
    new_server_request(T(data), "capks", false);
    return NEXT;
}

status_t req_cardparams(void *data, uint64_t *)
{
    new_server_request(T(data), "cardparams", true);
    return NEXT;
}

status_t req_termparams(void *data, uint64_t *)
{
    new_server_request(T(data), "termparams", true);
    return NEXT;
}

// The name given here must match the one in k_ld_commands, because build() looks the stored row up
// by it.
status_t got_capks(void *data, uint64_t *)
{
    db_request(T(data));
    return u_pellorn_command_prepare_db_req_csv(T(data), "capks");
}

status_t got_cardparams(void *data, uint64_t *)
{
    db_request(T(data));
    return u_pellorn_command_prepare_db_req_csv(T(data), "cardparams");
}

// Terminal parameters are handled as key-value pairs and not as CSV, in line with
// parse_termparams, which reads a dictionary.
status_t got_termparams(void *data, uint64_t *)
{
    db_request(T(data));
    return u_pellorn_command_prepare_db_req_kvs(T(data), "termparams");
}

// Needs no server request: the code comes from the merchant information and joins the other
// entries, so that store() writes it as one more command.
status_t got_industry(void *data, uint64_t *)
{
    u_txn_st   *txn  = T(data);
    const char *code = u_merchinfo_to_code(txn);
    M_hash_dict_insert(db_request(txn), "industry", code != nullptr ? code : "");
    return NEXT;
}

bool pre_loadid_pull(void *data, status_t *, uint64_t *)
{
    set_db_trans_func(T(data), loadid_info_pull);
    return true;
}

// Writes every entry of the database request as one row per load id and command, then marks the
// set as present in "ld_meta". All of it uses the same transaction, so a failure does not leave a
// marked but incomplete copy.
M_sql_error_code store(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    u_txn_st      *txn = T(arg);
    M_hash_dict_t *req = db_request(txn);
    // "loadid" stays in the request (skipped below) so that a retried
    // transaction sees it again.
    char          *loadid = M_strdup(get(req, "loadid"));

    M_sql_error_code    rc = 0;
    M_hash_dict_enum_t *e  = nullptr;
    const char         *command;
    const char         *text;
    M_hash_dict_enumerate(req, &e);
    while (!M_sql_error_is_error(rc) && M_hash_dict_enumerate_next(req, e, &command, &text)) {
        // The id travels in the same dictionary as the data but is not a command, so it must not
        // become a row.
        if (M_str_caseeq(command, "loadid"))
            continue;
        // Looks for the row first and then updates or inserts, which keeps a single row per load
        // id and command when the data is pulled again.
        stmt sel("SELECT \"loadid\" FROM \"ld\" WHERE \"loadid\" = ? AND \"command\" = ?");
        sel.text(loadid).text(command);
        rc = sel.run(trans);
        if (M_sql_error_is_error(rc))
            break;
        if (sel.has_row()) {
            stmt upd("UPDATE \"ld\" SET \"data\" = ? WHERE \"loadid\" = ? AND \"command\" = ?");
            upd.text(text).text(loadid).text(command);
            rc = upd.run(trans);
        } else {
            stmt ins("INSERT INTO \"ld\" (\"loadid\", \"command\", \"data\") VALUES (?, ?, ?)");
            ins.text(loadid).text(command).text(text);
            rc = ins.run(trans);
        }
    }
    // Freed before the error test, because the loop can end early and both paths come through
    // here.
    M_hash_dict_enumerate_free(e);
    if (M_sql_error_is_error(rc)) {
        set_err(err, err_len, "Failed to store device load data");
        M_free(loadid);
        return rc;
    }

    // Comes after all data rows on purpose: local_copy_check takes this row as proof that they
    // exist.
    stmt sel("SELECT \"loadid\" FROM \"ld_meta\" WHERE \"loadid\" = ?");
    sel.text(loadid);
    rc = sel.run(trans);
    if (!M_sql_error_is_error(rc)) {
        if (sel.has_row()) {
            stmt upd("UPDATE \"ld_meta\" SET \"last_use_ts\" = ? WHERE \"loadid\" = ?");
            upd.i64(now_s()).text(loadid);
            rc = upd.run(trans);
        } else {
            stmt ins("INSERT INTO \"ld_meta\" (\"loadid\", \"last_use_ts\") VALUES (?, ?)");
            ins.text(loadid).i64(now_s());
            rc = ins.run(trans);
        }
    }
    if (M_sql_error_is_error(rc))
        set_err(err, err_len, "Failed to store device load data");
    M_free(loadid);
    return rc;
}

// store() needs the load id next to the command texts, so it is added just before the transaction
// function is set.
bool pre_store(void *data, status_t *, uint64_t *)
{
    u_txn_st *txn = T(data);
    M_hash_dict_insert(db_request(txn), "loadid", get(txn->user_data, "loadid"));
    set_db_trans_func(txn, store);
    return true;
}

/* ---- "Process device loading data - Load" -------------------------------- */

void set_amount_config(u_txn_st *txn, QX_load_t *load, uint64_t id, const char *key)
{
    // A missing or empty amount leaves the field as build() set it, which is blank.
    const char *v = get(mi(txn).merch_amounts, key);
    if (!M_str_isempty(v))
        QX_load_set_configfield(load, id, v);
}

M_sql_error_code build(M_sql_trans_t *trans, void *arg, char *err, size_t err_len)
{
    // Builds txn->load from the stored rows inside one transaction. Each step runs only while ok
    // holds; any failure falls through to the common cleanup at the end, which drops the local
    // copy's mark and the half-built load.
    u_txn_st        *txn    = T(arg);
    const char      *loadid = nullptr;
    M_sql_error_code rc     = loadid_info_pull(trans, txn, err, err_len);
    bool             ok     = !M_sql_error_is_error(rc);

    if (ok) {
        loadid = get(txn->user_data, "loadid");
        if (M_str_isempty(loadid)) {
            if (txn->srv_unreachable)
                u_txn_set_standin_initalize_failure(txn);
            u_txn_set_result(txn, U_RES_DEVICE_NOT_LOADED, "Failed to get device loadid from the payment server");
            ok = false;
        }
    }
    if (ok) {
        // Drops a load left from an earlier run, so that building starts empty if the transaction
        // is retried.
        QX_load_destroy(txn->load);
        txn->load = QX_load_create();
        // Without EMV the load still gets its load id and the tip and cashback settings further
        // down.
        if (emv_wanted(txn)) {
            for (const auto &c : k_ld_commands) {
                if (txn->dev_existed && !c.merged)
                    continue;
                stmt sel("SELECT \"data\" FROM \"ld\" WHERE \"loadid\" = ? AND \"command\" = ?");
                sel.text(loadid).text(c.command);
                rc = sel.run(trans);
                if (M_sql_error_is_error(rc)) {
                    u_txn_set_result(txn, U_RES_DEVICE_NOT_LOADED, "Failed to get data for %s", c.command);
                    ok = false;
                    break;
                }
                // The text is used while sel is still in scope; the parser has to be done with it
                // before the next turn of the loop.
                const char *text = sel.col_text(0);
                if (M_str_isempty(text)) {
                    u_txn_set_result(txn, U_RES_FAILURE32, "Invalid %s data: empty", c.command);
                    ok = false;
                    break;
                }
                // The parser has already set a result that says what was wrong, so none is added
                // here.
                if (!c.parse(txn, txn->load, text)) {
                    ok = false;
                    break;
                }
            }
        }
    }
    if (ok) {
        QX_load_t *load = txn->load;
        QX_load_set_emvfield(load, nullptr, QX_LOAD_EMV_LOADID, get(txn->user_data, "dev_loadid"), 0);
        // The presets are blanked first and then filled if the flags allow it. With U_FLAG_NOTIP,
        // for example, the tip field stays blank instead of taking the merchant's percentages.
        QX_load_set_configfield(load, QX_LOAD_CONFIG_TIPPERCENT, "");
        QX_load_set_configfield(load, QX_LOAD_CONFIG_CASHBACK, "");
        QX_load_set_configfield(load, QX_LOAD_CONFIG_CASHBACKMAX, "");
        QX_load_set_configfield(load, QX_LOAD_CONFIG_PLACEHOLDER_AMOUNT, get(txn->request, "u_placeholder_amount"));
        if (!(txn->flags & U_FLAG_NOTIP))
            set_amount_config(txn, load, QX_LOAD_CONFIG_TIPPERCENT, "tippercent");
        if (!(txn->flags & U_FLAG_NOCASHBACK)) {
            set_amount_config(txn, load, QX_LOAD_CONFIG_CASHBACK, "cashback");
            set_amount_config(txn, load, QX_LOAD_CONFIG_CASHBACKMAX, "cashbackmax");
        }
        stmt upd("UPDATE \"ld_meta\" SET \"last_use_ts\" = ? WHERE \"loadid\" = ?");
        upd.i64(now_s()).text(loadid);
        rc = upd.run(trans);
        ok = !M_sql_error_is_error(rc);
        if (ok)
            return rc;
    }

    // The data is pulled again next time; the delete is committed while the
    // work counts as failed. The commit clears the error text, so a failure
    // without a result of its own (empty or unreadable data set one) is
    // reported here as the database's.
    set_err(err, err_len, "Failed to load device load data");
    // Marks the work as failed separately from the return code, which may be success so that the
    // delete is committed.
    txn->db_result = 1;
    // A more exact result, such as U_RES_DEVICE_NOT_LOADED from above, is kept.
    if (txn->result == U_RES_FAILURE || txn->result == U_RES_SUCCESS)
        u_txn_set_result(txn, U_RES_DBFAILURE, "DB Failure: %s", "Failed to load device load data");
    // Null when the id lookup failed and empty when no id was known; in both cases there is no row
    // to delete.
    if (!M_str_isempty(loadid)) {
        stmt del("DELETE FROM \"ld_meta\" WHERE \"loadid\" = ?");
        del.text(loadid);
        del.run(trans);
    }
    QX_load_destroy(txn->load);
    txn->load = nullptr;
    // A failed statement leaves the transaction unusable: roll back then.
    if (M_sql_error_is_error(rc))
        return rc;
    return M_SQL_ERROR_SUCCESS;
}

bool pre_build(void *data, status_t *, uint64_t *)
{
    set_db_trans_func(T(data), build);
    return true;
}

// Hands the finished load to the device and tells it whether the device already existed. The load
// is destroyed and the pointer cleared before r is tested, so both outcomes release it once.
status_t state_set_ld(void *data, uint64_t *)
{
    u_txn_st         *txn = T(data);
    const QX_result_t r   = QX_dev_set_ld(txn->dev, txn->load, txn->dev_existed != 0, u_devices_event_done, txn);
    QX_load_destroy(txn->load);
    txn->load = nullptr;
    if (r != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Request Failure - Setting Load Data: %s", QX_result_to_str(r));
        return ERROR;
    }
    return NEXT;
}

status_t state_set_ld_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = NEXT;
    // A timeout gets its own result code; other failures are reported through set_dev_failure with
    // the device's dictionary.
    if (r == QX_RESULT_TIMEOUT) {
        u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout setting device loading data");
        st = ERROR;
    } else if (r != QX_RESULT_SUCCESS) {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Setting Load Data: ", d, r);
        st = ERROR;
    }
    M_hash_dict_destroy(d);
    return st;
}

} // namespace

// Opens the file-local parser to other files. The leading :: is essential: without it the name
// would resolve to this function, which would call itself without end.
bool zorvane::ld::parse_capks(u_txn_st *txn, QX_load_t *load, const char *text)
{
    return ::parse_capks(txn, load, text);
}

bool zorvane::ld::parse_cardparams(u_txn_st *txn, QX_load_t *load, const char *text)
{
    return ::parse_cardparams(txn, load, text);
}

bool zorvane::ld::parse_termparams(u_txn_st *txn, QX_load_t *load, const char *text)
{
    return ::parse_termparams(txn, load, text);
}

// Looks up the load id first, then asks the server for three sets of data in turn. Each answer is
// processed before the next request replaces it, and the industry is added locally. Saving comes
// last, so nothing is written unless all the earlier states succeeded.
M_state_machine_t *u_create_state_machine_device_set_ld_pull()
{
    constexpr uint64_t S = u_status::DEVICELOAD;
    M_state_machine_t *m = machine(S, "Process device loading data - Pull");
    add_sub(m, 1, S, "Checking LOAs", u_create_state_machine_db_query(), pre_loadid_pull, nullptr);
    add_state(m, 2, S, "Requesting CAPKs", req_capks);
    add_sub(m, 3, S, "Requesting CAPKs", u_create_state_machine_pellorn(), nullptr, nullptr);
    add_state(m, 4, S, "Processing CAPKs", got_capks);
    add_state(m, 5, S, "Requesting card parameters", req_cardparams);
    add_sub(m, 6, S, "Requesting card parameters", u_create_state_machine_pellorn(), nullptr, nullptr);
    add_state(m, 7, S, "Processing card parameters", got_cardparams);
    add_state(m, 8, S, "Requesting terminal parameters", req_termparams);
    add_sub(m, 9, S, "Requesting terminal parameters", u_create_state_machine_pellorn(), nullptr, nullptr);
    add_state(m, 10, S, "Processing terminal parameters", got_termparams);
    add_state(m, 11, S, "Processing industry", got_industry);
    add_sub(m, 12, ST_NONE, "Saving loading information", u_create_state_machine_db_query(), pre_store, nullptr);
    return m;
}

// The first state leaves the load in txn->load and the second consumes it, so they must run in
// this order. The last two wait for the device and judge its answer.
M_state_machine_t *u_create_state_machine_device_set_ld_load()
{
    constexpr uint64_t S = u_status::DEVICELOAD;
    M_state_machine_t *m = machine(S, "Process device loading data - Load");
    add_sub(m, 1, S, "Reading device loading data", u_create_state_machine_db_query(), pre_build, nullptr);
    add_state(m, 2, S, "Setting device loading data", state_set_ld);
    add_state(m, 3, S, "Setting device loading data", u_flow_device_wait);
    add_state(m, 4, S, "Setting device loading data", state_set_ld_result);
    return m;
}

// The ids 3 and 4 are jump targets in state_start, post_local_copy and post_pull, so renumbering
// the states means changing those too.
M_state_machine_t *u_create_state_machine_device_set_ld()
{
    constexpr uint64_t S = u_status::DEVICELOAD;
    const char        *d = "Process device loading data";
    M_state_machine_t *m = machine(S, d);
    add_state(m, 1, ST_NONE, d, state_start);
    add_sub(m, 2, S, d, u_create_state_machine_db_query(), pre_local_copy, post_local_copy);
    add_sub(m, 3, S, d, u_create_state_machine_device_set_ld_pull(), nullptr, post_pull);
    add_sub(m, 4, S, d, u_create_state_machine_device_set_ld_load(), nullptr, nullptr);
    return m;
}
