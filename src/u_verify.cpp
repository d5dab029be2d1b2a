// "Verify requested action": the machine every processed request runs
// first. It registers the u_id, authenticates the user, loads merchant data,
// keys and BIN ranges, validates action, amounts and flags, claims the
// device or GUI and chooses the processing machine.
#include "u_flows.hpp"
#include "u_stored_int.hpp"
#include "u_txn_int.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

enum { BL_VALIDATION = 8 };

u_txn_st *T(void *data) { return static_cast<u_txn_st *>(data); }
// Returns the dictionary's own string, or null when the key is absent. The pointer must not be
// freed, nor used after that key has been replaced or removed.
const char *req(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key); }
bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// Registers the transaction under its u_id before any other state runs. An id that is already
// registered ends the request with U_RES_PENDING_TRAN. A missing or empty id is refused for
// txnstart and replaced by a generated one for other actions.
status_t state_start(void *data, uint64_t *)
{
    u_txn_st   *txn = T(data);
    const char *uid = req(txn, "u_id");
    if (non_empty(uid)) {
        if (!u_txn_uid_add(uid, txn)) {
            u_txn_set_result(txn, U_RES_PENDING_TRAN, "Transaction id already exists");
            return ERROR;
        }
        return NEXT;
    }
    if (txn->action == u_act::TXNSTART) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "Transaction id required for txnstart");
        return ERROR;
    }
    char buf[64];
    // A generated id can collide with a registered one, so new numbers are drawn until
    // u_txn_uid_add accepts one. The longest text is the 9-character prefix plus 20 digits, which
    // fits in buf with its terminator.
    do {
        M_snprintf(buf, sizeof(buf), "u_int_id:%llu", static_cast<unsigned long long>(u_gen_rand_uint()));
    } while (!u_txn_uid_add(buf, txn));
    return NEXT;
}

// Moves "action_trans" into "action" for the transaction actions, so that later states need to
// read only one key. An "action" that is present wins, even when empty; for a txnrequest,
// state_verify_action then refuses the empty one.
status_t state_map_v9_action(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if ((txn->action & (u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNSTART | u_act::TXNFINISH)) &&
        req(txn, "action") == nullptr) {
        const char *at = req(txn, "action_trans");
        if (non_empty(at)) {
            // The value belongs to the dictionary that is about to change, so a private copy is
            // inserted before the old entry is removed.
            char *copy = M_strdup(at);
            M_hash_dict_insert(txn->request, "action", copy);
            M_hash_dict_remove(txn->request, "action_trans");
            M_free(copy);
        }
    }
    return NEXT;
}

// Refuses credentials that carry an mfa_code for every action but passthrough. It runs before the
// password check in state 4, so such a request ends before any login is tried.
status_t state_check_mfa(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->action != u_act::PASSTHROUGH && u_enc_dict_get(txn->credentials, "mfa_code", nullptr)) {
        u_txn_set_result(txn, U_RES_INVALID_USE,
                         "MFA cannot be used with transaction processing. Generate and use an API key.");
        return ERROR;
    }
    return NEXT;
}

// Shared by sub machines 4, 6, 7 and 8: true runs the sub machine, false skips it. Actions other
// than passthrough run all four. A passthrough runs them only when it names a ttid or u_ttid, or
// when setting 70 is on and u_txn_store_eligible_action accepts it.
bool state_check_merchinfo_passthrough_pre(void *data, status_t *, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->action != u_act::PASSTHROUGH)
        return true;
    if (req(txn, "ttid") != nullptr || req(txn, "u_ttid") != nullptr)
        return true;
    char *en = u_settings_get_value(70);
    bool  on = M_str_istrue(en);
    M_free(en);
    return on && u_txn_store_eligible_action(txn);
}

// Picks the path after the common checks. Closing a tab goes straight to the TTID lookup in state
// 11, past the offline key check. Other requests first have their required parameters checked;
// that test is for presence only, so an empty value passes here.
status_t state_disptach(void *data, uint64_t *next)
{
    using namespace u_act;
    u_txn_st *txn = T(data);
    if (txn->action == TAB && txn->tab_action == u_tab::CLOSE) {
        *next = 11;
        return NEXT;
    }
    const char *missing = nullptr;
    if (txn->action == DEVICEUPLOAD) {
        if (req(txn, "u_b64data") == nullptr)
            missing = "u_b64data";
        else if (req(txn, "u_filename") == nullptr)
            missing = "u_filename";
    } else if (txn->action == DEVICEPRINT && req(txn, "u_text") == nullptr) {
        missing = "u_text";
    } else if (txn->action == REQCONFIRM && req(txn, "u_message") == nullptr) {
        missing = "u_message";
    }
    if (missing != nullptr) {
        u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: %s", missing);
        return ERROR;
    }
    // These actions carry no sale, so they jump to the flag check in state 17, past the TTID,
    // action and amount states. Everything else continues at 10. The numbers are the state ids
    // given in build_complex_action and must change together with them.
    constexpr uint64_t devonly = DEVICELOAD | DEVICEINFO | DEVICECONDITION | DEVICEUPLOAD | DEVICEPRINT |
                                 DEVICEREBOOT | DEVICEUNPERSIST | REQSIGNATURE | REQCONFIRM | REQINPUT |
                                 READBARCODE | OPENCASHDRAWER;
    *next = (txn->action & devonly) ? 17 : 10;
    return NEXT;
}

// Opening a tab and queueing a sale store the transaction encrypted to the
// user's standin key: it is loaded here, so that a user without one is
// refused before the card is read.
bool state_verify_offline_pre(void *data, status_t *, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!(txn->action == u_act::TAB && txn->tab_action == u_tab::OPEN) && !(txn->flags & U_FLAG_DENYLISTQUEUE))
        return false;
    // Set in the pre callback so that the loader is chosen before the database query machine
    // starts.
    txn->db_trans_func = stored_key_load;
    return true;
}

// Turns the result of the key query into the status of state 10. The query finishing is not
// enough: pubkey, pubkeyid and pubkey_type must all be present and non-empty, or the request
// fails. A status other than DONE is passed on unchanged.
status_t state_verify_offline_post(void *data, status_t sub, uint64_t *)
{
    u_txn_st         *txn  = T(data);
    static const char *const keys[] = {"pubkey", "pubkeyid", "pubkey_type"};
    bool              have = txn->user_data != nullptr;
    for (const char *k : keys) {
        // Once one value is missing, have stays false for the remaining keys, so the order of the
        // names does not matter.
        if (!have || !non_empty(M_hash_dict_get_direct(txn->user_data, k)))
            have = false;
    }
    if (sub == M_STATE_MACHINE_STATUS_DONE) {
        if (!have) {
            u_txn_set_result(txn, U_RES_FAILURE32, "Cannot process transaction: Offline transaction key not available");
            sub = ERROR;
        } else {
            sub = NEXT;
        }
    }
    // The key fields were needed only for the check above. They are taken out of user_data on
    // success and failure alike, so later states do not find them there.
    if (txn->user_data != nullptr) {
        for (const char *k : keys)
            M_hash_dict_remove(txn->user_data, k);
    }
    return sub;
}

// Sends the two passthrough actions around the transaction checks. Both skip state 17, where
// u_flags is parsed, so their flags are set here: passthroughmac continues at the device check in
// 19, passthrough at the final state 21. Leaving next untouched lets other actions go on to state
// 14.
status_t state_check_passthrough(void *data, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (txn->action == u_act::PASSTHROUGHMAC) {
        txn->flags = U_FLAG_DEVICEONLY;
        *next      = 19;
    } else if (txn->action == u_act::PASSTHROUGH) {
        txn->flags = U_FLAG_EMPTY;
        *next      = 21;
    }
    return NEXT;
}

// Checks the requested "action" twice: first that it is a known kind of transaction, then that the
// merchant may run it. Txnfinish and the non-transaction actions pass through unchecked.
status_t state_verify_action(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!(txn->action & (u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNSTART)))
        return NEXT;
    const char *action = req(txn, "action");
    if (!non_empty(action)) {
        u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: action");
        return ERROR;
    }
    int cls = u_pellorn_action_get_type(txn);
    // Type 0 is refused outright. A "void" of type 2 is accepted only when the merchant data is
    // loaded and its cardclasses has bit 0x80 set.
    if (cls == 0 || (cls == 2 && M_str_caseeq(action, "void") &&
                     (txn->merchinfo == nullptr || !(txn->merchinfo->cardclasses & 0x80)))) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "action '%s' is not valid for a txnrequest", action);
        return ERROR;
    }
    const char *mapped = u_pellorn_ebt_mapped_type(txn);
    // Permission means that the mapped name exists as a key in trantypes; its value is not looked
    // at. Missing merchant data or a missing trantypes table counts as no permission.
    if (txn->merchinfo == nullptr || txn->merchinfo->trantypes == nullptr ||
        !M_hash_dict_get(txn->merchinfo->trantypes, mapped, nullptr)) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "User does not have permission for action '%s'", action);
        return ERROR;
    }
    return NEXT;
}

// Leaves "amount" either absent or blank, where it is optional, or rewritten in normalised form,
// so that later states can use the text without parsing the user's spelling again. Amounts on
// actions outside this mask are not examined here.
status_t state_verify_amount(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!(txn->action & (u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNFINISH)))
        return NEXT;
    const char *amount = req(txn, "amount");
    if (u_txn_amount_allowed(txn)) {
        if (!non_empty(amount)) {
            if (u_txn_amount_required(txn)) {
                u_txn_set_result(txn, U_RES_MISSING_PARAM, "Missing parameter: amount is required");
                return ERROR;
            }
            return NEXT;
        }
        bool  monetary = false;
        char *norm     = u_money_normalise(amount, &monetary);
        if (!monetary) {
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid parameter: amount is not in a monetary format");
            return ERROR;
        }
        if (norm == nullptr) {
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid parameter: amount could not be determined");
            return ERROR;
        }
        // The comparison is on text and relies on the normalised form having two decimals. A zero
        // amount is refused here, while an omitted optional amount was accepted above.
        if (M_str_eq(norm, "0.00")) {
            M_free(norm);
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid parameter: amount cannot be 0.00");
            return ERROR;
        }
        M_hash_dict_insert(txn->request, "amount", norm);
        M_free(norm);
        return NEXT;
    }
    if (amount == nullptr)
        return NEXT;
    // The amount is not allowed for this action, but a value of zero or less is dropped instead of
    // refused. For example, "0.00" converts to 0 and is removed, while "5.00" converts to 500 and
    // ends the request with an error.
    if (M_atofi100(amount) <= 0) {
        M_hash_dict_remove(txn->request, "amount");
        return NEXT;
    }
    u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid parameter: amount cannot be specified");
    return ERROR;
}

// The checker writes its own explanation into msg, which is passed on through "%s" so that a
// percent sign in it is not taken as a format. It is told whether this is a txnstart.
status_t state_verify_foodamount(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    char      msg[1024];
    if (!u_txn_verify_food_amount(txn->request, txn->action == u_act::TXNSTART, msg, sizeof(msg))) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "%s", msg);
        return ERROR;
    }
    return NEXT;
}

// Parses u_flags into txn->flags and rejects combinations that contradict each other. Absent or
// blank flags are valid and come back as U_FLAG_EMPTY, so a result of 0 can only mean an
// unrecognised name, which err then holds.
status_t state_verify_flags(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (txn->action == u_act::PASSTHROUGHMAC) {
        txn->flags = U_FLAG_DEVICEONLY;
        return NEXT;
    }
    char     err[256] = "";
    uint32_t flags    = u_parse_flags(req(txn, "u_flags"), err, sizeof(err));
    if (flags == 0) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid parameter: %s", err);
        return ERROR;
    }
    txn->flags      = static_cast<int32_t>(flags);
    const char *msg = nullptr;
    // The first matching rule supplies the message. The cvv and noexpdate tests are reached only
    // without the key flag, so "key|cvv" passes them while "cvv" alone is refused. Keyed entry
    // itself is barred for some industry bits and for actions that start with "ebtcb".
    if ((flags & U_FLAG_DEVICEONLY) && (flags & U_FLAG_GUIONLY)) {
        msg = "deviceonly and guionly flags cannot be specified together";
    } else if (flags & U_FLAG_KEY) {
        if (txn->merchinfo != nullptr && (txn->merchinfo->industry & (0x20 | 0x80)))
            msg = "keyed entry cannot be used for this industry";
        else if (M_str_caseeq_start(req(txn, "action"), "ebtcb"))
            msg = "EBT CB cannot be keyed";
    } else if (flags & U_FLAG_CVV) {
        msg = "cvv flags can only be specified with key flag";
    } else if (flags & U_FLAG_NOEXPDATE) {
        msg = "noexp flags can only be specified with key flag";
    }
    // Tested apart from the chain above because deviceonly may be combined with key, and the
    // u_device requirement holds then too. An earlier message is kept.
    if (msg == nullptr && (flags & U_FLAG_DEVICEONLY) && req(txn, "u_device") == nullptr)
        msg = "DEVICEONLY requires a devices";
    if (msg != nullptr) {
        u_txn_set_result(txn, U_RES_INVALID_USE, "%s", msg);
        return ERROR;
    }
    return NEXT;
}

// Normalises u_tipeligibleamount, which makes sense only beside an amount. It must run after state
// 15, which may have removed a zero amount, and after state 17, which assigns txn->flags and would
// wipe out the notip flag set here.
status_t state_verify_tip_eligible_amount(void *data, uint64_t *)
{
    u_txn_st   *txn = T(data);
    const char *tip = req(txn, "u_tipeligibleamount");
    if (!non_empty(tip))
        return NEXT;
    if (req(txn, "amount") == nullptr) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM,
                         "Invalid parameter: u_tipeligibleamount can only be specified with amount");
        return ERROR;
    }
    bool  monetary = false;
    char *norm     = u_money_normalise(tip, &monetary);
    if (!monetary) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid parameter: u_tipeligibleamount is not in a monetary format");
        return ERROR;
    }
    if (norm == nullptr) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Invalid parameter: u_tipeligibleamount could not be determined");
        return ERROR;
    }
    // Nothing is eligible for a tip, so "0.00" becomes the notip flag and the parameter is
    // dropped. Any other amount replaces the user's spelling in the request.
    if (M_str_eq(norm, "0.00")) {
        txn->flags |= U_FLAG_NOTIP;
        M_hash_dict_remove(txn->request, "u_tipeligibleamount");
    } else {
        M_hash_dict_insert(txn->request, "u_tipeligibleamount", norm);
    }
    M_free(norm);
    return NEXT;
}

// Last state: chooses the machine that will process the request and leaves it in txn->sm_next. It
// relies on states 19 and 20 having settled the device or GUI, except for passthrough, which jumps
// here directly.
status_t state_set_next_sm(void *data, uint64_t *)
{
    using namespace u_act;
    u_txn_st          *txn = T(data);
    M_state_machine_t *sm  = nullptr;
    // A device is used only if one is attached to the transaction and the request did not ask for
    // guionly. Otherwise the transaction and tab cases take their GUI or forced-close variants.
    const bool         dev = txn->dev != nullptr && !(txn->flags & U_FLAG_GUIONLY);
    const bool         tabclose = txn->action == TAB && txn->tab_action == u_tab::CLOSE;
    switch (txn->action) {
        case TXNREQUEST:
        case TXNQUICK:
        case TXNSTART:
        case TAB:
            // Only opening and closing a tab have a machine here. Another tab action leaves sm
            // null and ends in the "Cannot process" error below.
            if (txn->action == TAB && !(txn->tab_action & (u_tab::OPEN | u_tab::CLOSE)))
                break;
            if (dev)
                sm = tabclose ? u_create_state_machine_txn_tab_close() : u_create_state_machine_txn();
            else
                sm = tabclose ? u_create_state_machine_store_tab_close_force() : u_create_state_machine_txn_gui();
            if (txn->action == TXNSTART)
                txn->twophase = 1;
            break;
        case CARDREQUEST:
            sm = u_create_state_machine_cardrequest();
            break;
        case PASSTHROUGH:
            sm = u_create_state_machine_passthrough();
            break;
        case PASSTHROUGHMAC:
            sm = u_create_state_machine_passthroughmac();
            break;
        case DEVICELOAD:
            sm = u_create_state_machine_device_load();
            break;
        case DEVICEINFO:
            sm = u_create_state_machine_device_info();
            break;
        case DEVICECONDITION:
            sm = u_create_state_machine_device_condition();
            break;
        case DEVICEUPLOAD:
            sm = u_create_state_machine_device_upload();
            break;
        case DEVICEPRINT:
            sm = u_create_state_machine_device_print();
            break;
        case DEVICEREBOOT:
            sm = u_create_state_machine_device_reboot();
            break;
        case DEVICEUNPERSIST:
            // Clearing the flag is the whole work of this action, so the result is recorded at
            // once and only the device-done machine is left to run.
            txn->flags &= ~U_FLAG_PERSISTDEVICE;
            sm = u_create_state_machine_device_done();
            u_txn_set_result(txn, U_RES_SUCCESS, "Unpersisted");
            break;
        case REQSIGNATURE:
            sm = u_create_state_machine_reqsignature();
            break;
        case REQCONFIRM:
            sm = u_create_state_machine_reqconfirm();
            break;
        case REQINPUT:
            sm = u_create_state_machine_reqinput();
            break;
        case READBARCODE:
            sm = u_create_state_machine_barcode_read();
            break;
        case OPENCASHDRAWER:
            sm = u_create_state_machine_cashdrawer_open();
            break;
        case STANDIN:
            if (txn->stored_action == u_standin::UPDATE)
                sm = u_create_state_machine_store_tran_update();
            else if (txn->stored_action == u_standin::VOID)
                sm = u_create_state_machine_store_tran_void();
            break;
        default:
            break;
    }
    // Reached for an action without a case above, and for a tab or standin action whose sub-action
    // has no machine. Besides the error result, the event is recorded under BL_VALIDATION.
    if (sm == nullptr) {
        u_txn_set_result(txn, U_RES_INTERNAL_ERROR, "Cannot process");
        u_bl_record_event(txn, BL_VALIDATION);
        return ERROR;
    }
    // The transaction owns sm_next, so a machine left from before is destroyed before its pointer
    // is overwritten.
    if (txn->sm_next != nullptr)
        M_state_machine_destroy(txn->sm_next);
    txn->sm_next = sm;
    // Marks transactions where bit 0x1 is set in the merchant's proc_flags but not in the device's
    // capabilities. Without a device or merchant data the mark is left as it was.
    if (txn->dev != nullptr && (txn->action & (TXNREQUEST | TXNQUICK | TXNSTART | TAB)) &&
        txn->merchinfo != nullptr && (txn->merchinfo->proc_flags & 0x1) && !(txn->dev_capabilities & 0x1))
        txn->chip_fallback_nochip = 1;
    return NEXT;
}

void add_state(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb cb)
{
    M_state_machine_insert_state(m, id, 0, descr, cb, nullptr, nullptr);
}

// Takes over sub: it is destroyed here once inserted, so callers pass a newly created machine and
// must not touch it again.
void add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub, M_state_machine_pre_cb pre,
             M_state_machine_post_cb post)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, post, nullptr, nullptr);
    M_state_machine_destroy(sub);
}

// Builds the definition. States run in order of id unless one sets next, and the machine is done
// after state 21. The jumps are 9 to 11 or 17, and 12 to 19 or 21. A new state needs an id that
// puts it on the right side of those targets, since the jumping states hold them as plain numbers.
M_state_machine_t *build_complex_action()
{
    M_state_machine_t *m   = M_state_machine_create(0, "Verify requested action", M_STATE_MACHINE_LINEAR_END);
    auto               pre = state_check_merchinfo_passthrough_pre;
    add_state(m, 1, "Starting", state_start);
    add_state(m, 2, "Checking action", state_map_v9_action);
    add_state(m, 3, "Checking mfa", state_check_mfa);
    add_sub(m, 4, "Checking password", u_create_state_machine_chkpwd(), pre, nullptr);
    add_sub(m, 6, "Getting merchant information", u_create_state_machine_merchinfo(), pre, nullptr);
    add_sub(m, 7, "Checking merchant offline keys information", u_create_state_machine_stored_keys_pull(), pre,
            nullptr);
    add_sub(m, 8, "Verifying bin ranges", u_create_state_machine_binranges(), pre, nullptr);
    add_state(m, 9, "Dispatching non-transaction requests", state_disptach);
    add_sub(m, 10, "Checking offline storage", u_create_state_machine_db_query(), state_verify_offline_pre,
            state_verify_offline_post);
    add_sub(m, 11, "Requesting TTID information", u_create_state_machine_map_ttid(), nullptr, nullptr);
    add_state(m, 12, "Checking passthrough", state_check_passthrough);
    add_state(m, 14, "Verifying action", state_verify_action);
    add_state(m, 15, "Verifying amount", state_verify_amount);
    add_state(m, 16, "Verifying food amount", state_verify_foodamount);
    add_state(m, 17, "Verifying flags", state_verify_flags);
    add_state(m, 18, "Verifying tip eligible amount", state_verify_tip_eligible_amount);
    add_sub(m, 19, "Verifying device", u_create_state_machine_verify_device(), nullptr, nullptr);
    add_sub(m, 20, "Verifying GUI", u_create_state_machine_verify_gui(), nullptr, nullptr);
    add_state(m, 21, "Transitioning to processing request", state_set_next_sm);
    return m;
}

} // namespace

// The machine is the same for every request (what it does depends on the
// request, read by its states): built once, on first use, and never changed
// after; each request runs a copy, which shares the definition instead of
// building and freeing the whole nested tree every time.
M_state_machine_t *u_run_complex_action()
{
    // C++ initialises a local static once even when several threads arrive together, so concurrent
    // first requests share one prototype. Callers own the duplicate they receive, not the
    // prototype.
    static M_state_machine_t *const proto = build_complex_action();
    return M_state_machine_duplicate(proto);
}
