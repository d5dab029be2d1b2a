// Request checking and dispatch: administrative caller authentication, the
// request's form, raw card data, validation, direct answers and the choice
// of the first machine to run.
#include "u_flows.hpp"
#include "u_txn_int.hpp"

#include <zorvane/enc_dict.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>
#include <zorvane/validator.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include <openssl/crypto.h>

namespace {

// Decides what one request leads to: an answer stored in the transaction at once, or the first
// state machine for the caller to run. comm_process_action drives the steps in a fixed order:
// administrative authentication, request form, configuration state, direct answers, login format,
// then the choice of a machine. Each helper that refuses a request sets the result itself, so the
// driver only has to stop and return null. The replay table is the one piece of state shared
// between requests and is touched only under its mutex.
constexpr size_t k_msg = 256;

// These numbers must agree with the event types listed for u_bl_record_event in u_bl_int.hpp,
// since they are passed on as plain integers.
enum { BL_RESTRICTED = 7, BL_VALIDATION = 8 };

bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// A signed timestamp is decimal seconds with an optional sign: no space
// before it (nor anything after it, checked where it is read).
bool signed_decimal_start(const char *s)
{
    // At most one sign is skipped, then a digit must follow: "-5" and "+5" pass, while "+", "" and
    // " 5" fail. The terminating zero is not a digit, so an empty string needs no test of its own.
    if (s == nullptr)
        return false;
    if (*s == '-' || *s == '+')
        s++;
    return *s >= '0' && *s <= '9';
}

// The pointer belongs to the request dictionary, so callers must not free it. Null means the key
// is absent, which several checks below treat differently from a value that is present but empty.
const char *req(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key); }

/* ---- replay memory of signed administrative requests ------------------------- */

// Signed messages accepted within the timestamp window, each with the
// timestamp it carried; an entry is dropped once that timestamp has left the
// window. Bounded: when full of live entries, new signed requests are refused
// rather than forgetting one that could then be replayed.
constexpr size_t  k_replay_max    = 8192;
// Must equal the 60 seconds used for the timestamp check in admin_auth. If this were smaller, a
// purge could drop a message whose timestamp is still acceptable, and it would be admitted a
// second time.
constexpr int64_t k_replay_window = 60;

M_thread_mutex_t *replay_mutex()
{
    // The function-local static is created on first use, and C++ guarantees that this happens once
    // even when threads race here.
    static M_thread_mutex_t *m = M_thread_mutex_create(0);
    return m;
}
// Maps the signed message to its timestamp. It stays null until the first replay_admit and again
// after u_replay_reset; hold replay_mutex for every access.
M_hash_stru64_t *g_replay = nullptr;

// The caller must hold replay_mutex and have created the table. It runs only when the table is
// full, so outdated entries may stay longer than the window, which costs memory but changes no
// decision.
void replay_purge(int64_t now)
{
    // Outdated keys are collected first and removed after the enumeration has been freed, because
    // removing entries while walking the table could upset the enumeration.
    M_list_str          *old = M_list_str_create(M_LIST_STR_NONE);
    M_hash_stru64_enum_t *e  = nullptr;
    const char           *k;
    uint64_t              ts;
    M_hash_stru64_enumerate(g_replay, &e);
    while (M_hash_stru64_enumerate_next(g_replay, e, &k, &ts)) {
        // The comparison is strict, matching the timestamp check: with now = 1000 an entry stamped
        // 940 is kept and one stamped 939 goes. A message stamped 60 seconds ahead, at 1060,
        // becomes removable at 1121.
        if (static_cast<int64_t>(ts) < now - k_replay_window)
            M_list_str_insert(old, k);
    }
    M_hash_stru64_enumerate_free(e);
    for (size_t i = 0; i < M_list_str_len(old); i++)
        M_hash_stru64_remove(g_replay, M_list_str_at(old, i));
    M_list_str_destroy(old);
}

// True when the message is new (and now remembered).
bool replay_admit(const char *message, int64_t ts, int64_t now)
{
    // Lookup and insertion happen under one lock, so two threads bringing the same message at the
    // same time cannot both be told it is new.
    M_thread_mutex_lock(replay_mutex());
    if (g_replay == nullptr)
        g_replay = M_hash_stru64_create(64, 75, 0);
    bool ok = false;
    if (!M_hash_stru64_get(g_replay, message, nullptr)) {
        // The count is tested again after the purge: if 8192 entries are all still inside the
        // window nothing is freed, and ok stays false for the new message.
        if (M_hash_stru64_num_keys(g_replay) >= k_replay_max)
            replay_purge(now);
        if (M_hash_stru64_num_keys(g_replay) < k_replay_max) {
            M_hash_stru64_insert(g_replay, message, static_cast<uint64_t>(ts));
            ok = true;
        }
    }
    M_thread_mutex_unlock(replay_mutex());
    return ok;
}

/* ---- step 1: administrative callers --------------------------------------------- */

bool needs_admin_auth(const u_txn_st *txn)
{
    using namespace u_act;
    // Actions are single bits, so one mask test covers the whole group. A new administrative
    // action has to be added here, or it will skip admin_auth.
    constexpr uint64_t admin = VERSION | MODIFYCONFIG | SHUTDOWN | HIDLIST | USBLIST | SERIALLIST | BLUETOOTHLIST |
                               BLELIST | MFILIST | IPCLIENTLIST | DEVICETYPES | DOCS;
    if (txn->action & admin)
        return true;
    // Only the version query of sysinfo is open to callers without authentication; the comparison
    // ignores case.
    if (txn->action == SYSINFO)
        return !M_str_caseeq(req(txn, "u_sysinfo"), "version");
    // Standalone transactions raised inside the program are exempt; those coming from outside must
    // authenticate.
    if (txn->action == STANDALONE)
        return !txn->internal;
    return false;
}

// Expects expect_upper in upper case already; only the given value is converted, so "ab12" matches
// "AB12". Lengths are compared first because the memory comparison reads n bytes from both
// strings.
bool hmac_equal(const char *expect_upper, const char *given)
{
    size_t n = M_str_len(expect_upper);
    if (M_str_len(given) != n)
        return false;
    char *g  = M_strdup_upper(given);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so the response time
    // does not tell how much of the value was right. An ordinary string comparison would lose
    // this.
    bool  eq = CRYPTO_memcmp(expect_upper, g, n) == 0;
    M_free(g);
    return eq;
}

// Returns false (with the result set) when the caller is refused.
bool admin_auth(u_txn_st *txn)
{
    using namespace u_act;
    // Selects the stricter pair of controls for these three actions: the master allow list and
    // setting 11 instead of the general list and setting 10.
    bool  mc     = (txn->action & (MODIFYCONFIG | IPCLIENTLIST | SYSINFO)) != 0;
    // The address check comes before any signature work. This branch records its own event because
    // it returns before the common recording at the end.
    if (!u_bl_request_allowed(txn, mc)) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Operation not allowed");
        u_bl_record_event(txn, BL_RESTRICTED);
        return false;
    }
    char *secret = u_settings_get_value(mc ? 11 : 10);
    const char *hmac = req(txn, "u_req_hmacsha256");
    bool  ok     = false;
    // Secret and signature must both be present or both be absent. With neither, the allow list
    // passed above decides alone; with just one of them, the caller is told which side is missing.
    if (!non_empty(secret) && !non_empty(hmac)) {
        ok = true;
    } else if (!non_empty(secret)) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "HMAC auth not in use");
    } else if (!non_empty(hmac)) {
        u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: u_req_hmacsha256");
    } else {
        // The array order is also the order in which the values are joined for signing, so
        // reordering it would invalidate the signatures callers compute. The first absent or empty
        // key is the one reported.
        static const char *const keys[] = {"u_action", "u_id", "u_req_sequence", "u_req_timestamp"};
        const char              *missing = nullptr;
        for (const char *k : keys) {
            if (!non_empty(req(txn, k))) {
                missing = k;
                break;
            }
        }
        if (missing != nullptr) {
            u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: %s", missing);
        } else {
            int64_t     ts     = 0;
            // The clock is read once, so the window check and the replay table judge the message
            // by the same time.
            int64_t     now    = M_time();
            const char *text   = req(txn, "u_req_timestamp");
            const char *end    = nullptr;
            // The end pointer must reach the end of the text, so "1000x" is refused although its
            // leading digits parse.
            const bool  parsed = signed_decimal_start(text) &&
                                M_str_to_int64_ex(text, M_str_len(text), 10, &ts, &end) == M_STR_INT_SUCCESS &&
                                end == text + M_str_len(text);
            // Both ends are inclusive: with now = 1000, timestamps from 940 to 1060 pass, and 939
            // and 1061 are refused.
            if (!parsed || ts < now - 60 || ts > now + 60) {
                u_txn_set_result(txn, U_RES_INVALID_PARAM, "Timestamp out of range");
            } else {
                char *message = nullptr;
                M_asprintf(&message, "%s%s%s%s", req(txn, keys[0]), req(txn, keys[1]), req(txn, keys[2]),
                           req(txn, keys[3]));
                char *expect = u_hmac_sha256(secret, message);
                // The order matters: replay_admit stores the message, so it must run only after
                // the signature matched. Otherwise unsigned requests could fill the table. A wrong
                // signature, a repeated message and a full table all give the same answer.
                if (expect != nullptr && hmac_equal(expect, hmac) && replay_admit(message, ts, now))
                    ok = true;
                else
                    u_txn_set_result(txn, U_RES_FAILURE32, "HMAC AUTHENTICATION FAILED");
                M_free(expect);
                M_free(message);
            }
        }
    }
    M_free(secret);
    // Every refusal after the allow list check ends here, so each is counted once as a restricted
    // event.
    if (!ok)
        u_bl_record_event(txn, BL_RESTRICTED);
    return ok;
}

/* ---- step 2: request form ------------------------------------------------------------ */

const char *joke_for(const char *action)
{
    static const struct {
        const char *name;
        const char *text;
    } jokes[] = {
        {"fortune", "I'm a payment app not a fortune teller"},
        {"makecoffee", "Do I look like a coffee pot?"},
        {"make_coffee", "Do I look like a coffee pot?"},
        {"make coffee", "Do I look like a coffee pot?"},
        {"coffee", "Do I look like a coffee pot?"},
        {"quote", "Sorry I don't know any quotes"},
        {"hi", "bye"},
        {"hello", "bye"},
        {"hola", "Guten Tag!"},
        {"hal9000", "I'd like to say something witty but copyright infringement... sorry"},
        {"hal 9000", "I'd like to say something witty but copyright infringement... sorry"},
    };
    for (const auto &j : jokes) {
        if (M_str_caseeq(action, j.name))
            return j.text;
    }
    return nullptr;
}

bool request_form(u_txn_st *txn)
{
    using namespace u_act;
    const char *action = req(txn, "u_action");
    if (!non_empty(action)) {
        u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: u_action");
        return false;
    }
    if (txn->action == 0) {
        const char *joke = joke_for(action);
        // Caller text and table text go through "%s", so a percent sign in them is not taken as a
        // format directive.
        if (joke != nullptr)
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "%s", joke);
        else
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Unrecognized u_action: %s", action);
        return false;
    }
    const char *tab = req(txn, "u_tab");
    // The sub-action is checked in both directions: it is required with its own action and refused
    // with any other. The u_standin check below follows the same pattern.
    if (txn->action == TAB) {
        if (!non_empty(tab)) {
            u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: u_tab");
            return false;
        }
        if (txn->tab_action == 0) {
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Unrecognized u_tab: %s", tab);
            return false;
        }
    } else if (txn->tab_action != 0) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "u_tab can only be specified with u_action=tab");
        return false;
    }
    const char *standin = req(txn, "u_standin");
    if (txn->action == STANDIN) {
        if (!non_empty(standin)) {
            u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: u_standin");
            return false;
        }
        if (txn->stored_action == 0) {
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Unrecognized u_standin: %s", standin);
            return false;
        }
        // These four operations act on one stored transaction, so an identifier is needed. Either
        // key will do, and only its presence is tested.
        if ((txn->stored_action & (u_standin::UPDATE | u_standin::VOID | u_standin::GETRESP | u_standin::DELRESP)) &&
            req(txn, "ttid") == nullptr && req(txn, "u_ttid") == nullptr) {
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "u_standin request reuqires ttid/u_ttid");
            return false;
        }
    } else if (txn->stored_action != 0) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "u_standin can only be specified with u_action=standin");
        return false;
    }
    // Presence alone counts, so even an empty amount is refused when a transaction starts or a tab
    // is opened.
    if ((txn->action == TXNSTART || (txn->action == TAB && txn->tab_action == u_tab::OPEN)) &&
        req(txn, "amount") != nullptr) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Amount cannot be specified with this action");
        return false;
    }
    if (txn->action & (TAB | STANDIN)) {
        const char *ttid = req(txn, "ttid");
        if (ttid != nullptr) {
            // The transaction owns its ttid, so the old string is freed before the request's value
            // is copied in.
            M_free(txn->ttid);
            txn->ttid = M_strdup(ttid);
        }
    }
    // Raw card data and its encrypted forms may not come in through the request; the mere presence
    // of one of these keys refuses it, even with an empty value.
    static const char *const raw[] = {"icc",       "trackdata",   "e_trackdata",   "e_id",
                                      "e_account", "e_datafield", "e_datafieldfmt"};
    for (const char *k : raw) {
        if (req(txn, k) != nullptr) {
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "%s cannot be provided", k);
            return false;
        }
    }
    const char *account = req(txn, "account");
    // Up to four characters pass, as in "1234", while "12345" is refused. The exception needs both
    // an internal function caller and one of the two passthrough actions.
    if (M_str_len(account) >= 5 && !(txn->func_caller && (txn->action & (PASSTHROUGH | PASSTHROUGHMAC)))) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "account cannot exceed 4 digits");
        return false;
    }
    // Starts empty so that the result text is a valid string even if the validator reports failure
    // without writing a message.
    char msg[k_msg] = "";
    if (!ac_validate(txn->request, msg, sizeof(msg))) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "%s", msg);
        return false;
    }
    return true;
}

/* ---- step 3: direct answers ---------------------------------------------------------- */

void answer_csv(u_txn_st *txn, char *csv)
{
    // Takes ownership of csv and frees it on both paths, so callers can pass a freshly built
    // report directly. A null or empty report is still a success, only without data.
    if (csv != nullptr && *csv != '\0')
        u_txn_set_result_cvs(txn, U_RES_SUCCESS, csv);
    else
        u_txn_set_result(txn, U_RES_SUCCESS, nullptr);
    M_free(csv);
}

// True means the result is set and the request is finished; false means comm_process_action must
// go on looking.
bool u_run_simple_action(u_txn_st *txn)
{
    using namespace u_act;
    switch (txn->action) {
        case HIDLIST:
        case USBLIST:
            answer_csv(txn, u_hidlist());
            return true;
        case SERIALLIST:
            answer_csv(txn, u_seriallist());
            return true;
        case BLUETOOTHLIST:
            answer_csv(txn, u_btlist());
            return true;
        case BLELIST:
            // A scan takes time and needs a state machine, so it is left to comm_process_action.
            // Any other value gets the list that is already known.
            if (M_str_caseeq(req(txn, "u_blelist"), "scan"))
                return false;
            answer_csv(txn, u_blesrvlist());
            return true;
        case MFILIST:
            answer_csv(txn, u_mfilist());
            return true;
        case DEVICETYPES:
            answer_csv(txn, u_devicetypes());
            return true;
        case STATICRESPONSE:
            M_hash_dict_insert(txn->response, "code", "SUCCESS");
            u_txn_set_result(txn, U_RES_SUCCESS, "OK");
            return true;
        case SYSINFO:
            break;
        default:
            return false;
    }
    switch (txn->sysinfo_action) {
        case 0x1:
            u_txn_set_result(txn, U_RES_SUCCESS, "%s", u_version_text());
            break;
        case 0x2: {
            M_hash_dict_t *stats = u_sysinfo_stats();
            u_txn_set_result_dict(txn, U_RES_SUCCESS, stats);
            // The dictionary stays owned here after the result is set from it, so it is destroyed
            // in this branch.
            M_hash_dict_destroy(stats);
            break;
        }
        case 0x4:
            answer_csv(txn, u_sysinfo_access());
            break;
        case 0x8:
            answer_csv(txn, u_bl_banned_report());
            break;
        case 0x10:
            answer_csv(txn, u_bl_banned_history_report());
            break;
        case 0x20:
            answer_csv(txn, u_sysinfo_connection_fails());
            break;
        case 0x40:
            answer_csv(txn, u_sysinfo_ipdev_history());
            break;
        default:
            // An unknown sub-action is answered here as well, so a sysinfo request never continues
            // to the later steps.
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Unknown sysinfo action");
            break;
    }
    return true;
}

M_state_machine_t *u_run_semi_complex_action(u_txn_st *txn)
{
    using namespace u_act;
    switch (txn->action) {
        case TXNFINISH:
            return u_create_state_machine_update_txn_transfer_state();
        case DEVICEPOLEMSG:
            return u_create_state_machine_update_txn_pole();
        case STATUS:
            return u_create_state_machine_update_txn_status();
        case CANCEL:
            return u_create_state_machine_update_txn_cancel();
        case EXTERNALSELECT:
            return u_create_state_machine_update_txn_external_select();
        case MODIFYCONFIG:
            return u_create_state_machine_modify_config();
        case IPCLIENTLIST:
            return u_create_state_machine_ipclientlist();
        case EXPIRECACHED:
            return u_create_state_machine_expire_merch_info();
        case TAB:
            switch (txn->tab_action) {
                case u_tab::UPDATE:
                    return u_create_state_machine_store_tran_update();
                case u_tab::VOID:
                    return u_create_state_machine_store_tran_void();
                case u_tab::LIST:
                    return u_create_state_machine_store_tran_list();
                case u_tab::TOTALS:
                    return u_create_state_machine_store_tran_totals();
                // Other tab operations, forced closing among them, fall through so that they are
                // subject to the shutdown test.
                default:
                    return nullptr;
            }
        case STANDIN:
            switch (txn->stored_action) {
                case u_standin::UPDATE:
                    return u_create_state_machine_store_tran_update();
                case u_standin::SEND:
                    return u_create_state_machine_store_tran_send_maybe();
                case u_standin::VOID:
                    return u_create_state_machine_store_tran_void();
                case u_standin::LIST:
                    return u_create_state_machine_store_tran_list();
                case u_standin::TOTALS:
                    return u_create_state_machine_store_tran_totals();
                case u_standin::GETRESP:
                    return u_create_state_machine_store_tran_response_get();
                case u_standin::LISTRESP:
                    return u_create_state_machine_store_tran_response_list();
                case u_standin::DELRESP:
                    return u_create_state_machine_store_tran_response_del();
                case u_standin::ACTIVITY:
                    return u_create_state_machine_store_tran_activity();
                default:
                    return nullptr;
            }
        default:
            return nullptr;
    }
}

} // namespace

// Returns 1 when the login data is complete, otherwise U_RES_MISSING_PARAM with the reason in msg.
// Passing null for msg is allowed when only the verdict matters.
int u_verify_login_format(u_txn_st *txn, char *msg, size_t msg_len)
{
    char scratch[k_msg];
    if (msg == nullptr) {
        msg     = scratch;
        msg_len = sizeof(scratch);
    }
    msg[0] = '\0';
    // These two are authenticated as administrative calls by admin_auth, so they need no merchant
    // login.
    if (txn->action & (u_act::MODIFYCONFIG | u_act::IPCLIENTLIST))
        return 1;
    const bool user   = u_enc_dict_get(txn->credentials, "username", nullptr);
    const bool pass   = u_enc_dict_get(txn->credentials, "password", nullptr);
    const bool key_id = u_enc_dict_get(txn->credentials, "auth_apikey_id", nullptr);
    const bool secret = u_enc_dict_get(txn->credentials, "auth_apikey_secret", nullptr);
    const char *text  = nullptr;
    // Each pair must be whole, and at least one pair must be there. A full username and password
    // does not excuse half a key pair: with auth_apikey_id but no secret the request still fails.
    if (user && !pass)
        text = "Missing parameter: password, required with username";
    else if (pass && !user)
        text = "Missing parameter: username, required with password";
    else if (key_id && !secret)
        text = "Missing parameter: auth_apikey_secret, required with auth_apikey_id";
    else if (secret && !key_id)
        text = "Missing parameter: auth_apikey_id, required with auth_apikey_secret";
    else if (!user && !pass && !key_id && !secret)
        text = "Missing parameter: authenication data missing";
    if (text == nullptr)
        return 1;
    M_str_cpy(msg, msg_len, text);
    return U_RES_MISSING_PARAM;
}

void u_replay_reset()
{
    M_thread_mutex_lock(replay_mutex());
    M_hash_stru64_destroy(g_replay);
    // The pointer must be cleared because replay_admit creates a new table only when it finds
    // null; otherwise it would use the destroyed one.
    g_replay = nullptr;
    M_thread_mutex_unlock(replay_mutex());
}

M_state_machine_t *comm_process_action(u_txn_st *txn)
{
    using namespace u_act;
    if (needs_admin_auth(txn) && !admin_auth(txn))
        return nullptr;
    if (!request_form(txn)) {
        // Form errors count as validation events, separate from the restricted events that
        // admin_auth records itself.
        u_bl_record_event(txn, BL_VALIDATION);
        return nullptr;
    }
    if (txn->action == DOCS) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Docs action not supported");
        return nullptr;
    }
    // Answered before the configuration status is looked at, so the version can be queried even
    // when the configuration failed to load.
    if (txn->action == VERSION) {
        u_txn_set_result(txn, U_RES_SUCCESS, "%s", u_version_text());
        return nullptr;
    }
    const int status = u_core_config_status();
    if (status >= 1 && status <= 4) {
        // Indexed by the status itself, so slot 0 only fills the gap; the range test above keeps
        // the index between 1 and 4.
        static const int k_ini[] = {0, U_RES_INI_CANNOT_FIND, U_RES_INI_CANNOT_READ, U_RES_INI_CANNOT_PARSE,
                                    U_RES_INI_INVALID_PARAM};
        u_txn_set_result(txn, k_ini[status], "%s", u_core_config_msg());
        // With a broken configuration every action reaching this point gets the error, but
        // shutdown still receives its machine so the program can be stopped.
        return txn->action == SHUTDOWN ? u_create_state_machine_shutdown() : nullptr;
    }
    if (u_run_simple_action(txn))
        return nullptr;
    // Standalone, ping and the BLE scan are chosen before the login check, so they work without
    // credentials.
    if (txn->action == STANDALONE)
        return u_create_state_machine_txn_standalone();
    if (txn->action == PING)
        return u_create_state_machine_ping();
    if (txn->action == BLELIST)
        return u_create_state_machine_ble_scan();
    char msg[k_msg];
    if (u_verify_login_format(txn, msg, sizeof(msg)) != 1) {
        u_txn_set_result(txn, U_RES_MISSING_PARAM, "%s", msg);
        return nullptr;
    }
    // Runs before the shutdown test, so status, cancel, finish and stored-transaction requests are
    // still served while the program is shutting down. Work added below that test is refused
    // during that time.
    M_state_machine_t *sm = u_run_semi_complex_action(txn);
    if (sm != nullptr)
        return sm;
    if (u_core_shutdown_pending()) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "%s is shutting down", "Zorvane");
        return nullptr;
    }
    if (txn->action == TAB && txn->tab_action == u_tab::FORCE_CLOSE)
        return u_create_state_machine_store_tab_close_force();
    if (txn->action == SHUTDOWN)
        return u_create_state_machine_shutdown();
    return u_run_complex_action();
}
