// Tabs: "Storing tab" (opening a tab keeps the card's transaction as a
// stored record of store type 2), "Transaction - Tab Close" (closing it on
// the device) and "Closing tab - Force" (closing it without the card).
//
// A tab becomes a standin approval only when the payment server never
// answered its sale. Once the server answered (approved or declined), a
// later failure (key load, MAC verification, signature) ends the tab as the
// answer did: converting it then would charge again in the upload a sale
// the server declined or that was reversed.
#include "flow_stored.hpp"

#include "src/flow/txn/flow_txn_int.hpp"
#include "src/flow/u_flow.hpp"
#include "src/u_stored_sql_int.hpp"

#include <zorvane/card.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

using namespace u_flow;

namespace {

// Selects which refusal mask validate_open tests: standin_prohibit when on, tab_prohibit when off.
constexpr int32_t SET_TAB_ONLY_STANDIN = 69;
constexpr int32_t SET_STANDIN_ENABLED  = 70;

bool setting_on(int32_t id)
{
    zorvane::stored::owned v(u_settings_get_value(id));
    return M_str_istrue(v.p);
}

// Null both when there is no user_data and when the key is absent, so callers need one test. The
// text belongs to the dictionary and goes when that does.
const char *ud(const u_txn_st *txn, const char *key)
{
    return txn->user_data != nullptr ? M_hash_dict_get_direct(txn->user_data, key) : nullptr;
}

// Turns a database function into a pre hook: each function used gets its own instance, which puts
// it in db_trans_func for the query machine to run.
template <u_db_sql_fn_t Fn>
bool work_pre(void *data, status_t *, uint64_t *)
{
    T(data)->db_trans_func = Fn;
    return true;
}

/* ---- "Storing tab" ---- */

status_t validate_open(void *data, uint64_t *)
{
    // A card class of 0 counts as not set. It becomes credit only if the merchant's cardclasses
    // include credit; otherwise it stays 0.
    u_txn_st *txn = T(data);
    if (txn->cardclass == 0 && txn->merchinfo != nullptr && (txn->merchinfo->cardclasses & flow::cls::CREDIT) != 0)
        txn->cardclass = static_cast<int32_t>(flow::cls::CREDIT);
    // The value is a set of reasons, and one bit is enough to refuse the tab.
    const int32_t reasons = setting_on(SET_TAB_ONLY_STANDIN) ? txn->standin_prohibit : txn->tab_prohibit;
    if (reasons == 0)
        return NEXT;
    // The text is allocated for the caller, so it is freed once the result has been formatted; a
    // null becomes an empty reason.
    char *why = QZ_store_result_to_str(static_cast<uint32_t>(reasons));
    u_txn_set_result(txn, flow::res::CARD_NOT_SUPPORTED, "Card not permitted for opening a tab: %s",
                     why != nullptr ? why : "");
    M_free(why);
    return ERROR;
}

// Runs after the record is stored, so the terminal is told "Tab opened" about a tab that exists.
status_t tab_opened(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    txn->u_code   = 2;
    u_txn_set_result(txn, U_RES_SUCCESS, "Tab opened");
    return NEXT;
}

/* ---- "Transaction - Tab Close" ---- */

constexpr uint64_t CLOSE_TIP     = 2;
// Target of two paths: the normal run, and the return from keys_post when the sale must be sent
// again. The named ids are used for jumps as well as in the builder, so renumbering a state means
// changing them here.
constexpr uint64_t CLOSE_MACGEN  = 5;
constexpr uint64_t CLOSE_CLEANUP = 10;
constexpr uint64_t CLOSE_CONVERT = 11;
constexpr uint64_t CLOSE_FINISH  = 12;

status_t close_loaded(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    // The stored fields take the place of the terminal's.
    M_hash_dict_destroy(txn->terminal_data);
    txn->terminal_data = nullptr;
    if (txn->user_data != nullptr) {
        M_hash_dict_enum_t *e = nullptr;
        const char         *k = nullptr;
        const char         *v = nullptr;
        M_hash_dict_enumerate(txn->user_data, &e);
        // The enumeration lends k and v from user_data, and this loop writes to request, so the
        // dictionary being walked does not change under it.
        while (M_hash_dict_enumerate_next(txn->user_data, e, &k, &v))
            M_hash_dict_insert(txn->request, k, v);
        M_hash_dict_enumerate_free(e);
    }
    txn->cardtype           = static_cast<int32_t>(QZ_cardtype_from_str(ud(txn, "u_cardtype")));
    txn->cardclass          = static_cast<int32_t>(u_cardclass_from_str(ud(txn, "u_cardclass")));
    // Provisional values from the stored record: macgen_pre clears both flags and decides them
    // again from the merchant's settings.
    txn->mac_required       = M_str_istrue(ud(txn, "u_mac_ms_required")) ? 1 : 0;
    txn->dukpt_mac_required = M_str_istrue(ud(txn, "u_mac_dukpt_required")) ? 1 : 0;
    // For "e_icc" its presence is enough, while "rfid" must hold a true value. Both are OR-ed in,
    // so entry flags already set survive.
    if (ud(txn, "e_icc") != nullptr)
        txn->entry_flags |= flow::ent::CHIP;
    if (M_str_istrue(ud(txn, "rfid")))
        txn->entry_flags |= flow::ent::CLESS;
    return NEXT;
}

// With U_FLAG_NOCONFIRM the amount question is skipped and the flow goes on as if it had been
// confirmed.
bool confirm_pre(void *data, status_t *status, uint64_t *)
{
    if ((T(data)->flags & U_FLAG_NOCONFIRM) != 0) {
        *status = NEXT;
        return false;
    }
    return true;
}

status_t confirm_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    // Going back returns to the tip question. The request is cleared first; left set, it would
    // send the next confirmation back again even when the amount was accepted.
    if (txn->back_requested) {
        txn->back_requested = 0;
        *next               = CLOSE_TIP;
    }
    return NEXT;
}

// Decides whether the sale needs a MAC and of which kind. mac_cardtypes is tested first, so a card
// type listed in both masks gives mac_required 1 and dukpt_mac_required 0. Without merchinfo
// neither is required.
bool macgen_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st      *txn  = T(data);
    const uint32_t type = static_cast<uint32_t>(txn->cardtype);
    const auto    *mi   = txn->merchinfo;
    txn->mac_required       = 0;
    txn->dukpt_mac_required = 0;
    if (mi != nullptr && (mi->mac_cardtypes & type) != 0)
        txn->mac_required = 1;
    else if (mi != nullptr && (mi->dukpt_cardtypes & type) != 0)
        txn->dukpt_mac_required = 1;
    const uint32_t caps = flow::dev_caps(txn);
    // Checked before anything is sent: a device that lacks the required kind of MAC ends the close
    // with an error, and the stored tab is left as it was.
    if ((txn->mac_required && (caps & flow::cap::MAC) == 0) ||
        (txn->dukpt_mac_required && (caps & flow::cap::MACDUKPT) == 0)) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Error card class requires MACing: Device does not support MACing");
        *status = ERROR;
        return false;
    }
    if (!txn->mac_required && !txn->dukpt_mac_required) {
        *status = NEXT;
        return false;
    }
    return true;
}

// Judges by server_class and not by the status of the send: 5 stands for a sale without an answer
// and goes to conversion; other classes go on to the key load.
status_t close_sent(void *data, status_t, uint64_t *next)
{
    if (T(data)->server_class == 5)
        *next = CLOSE_CONVERT;
    return NEXT;
}

// A step after the server's answer failed: the answer stands, so the tab
// ends as it did (removed); only an unanswered sale becomes a standin.
uint64_t after_answer_failure(const u_txn_st *txn) { return txn->server_class == 5 ? CLOSE_CONVERT : CLOSE_CLEANUP; }

status_t keys_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (sub != DONE) {
        *next = after_answer_failure(txn);
        return NEXT;
    }
    // Retry kind 3 goes back for a new MAC, and from there the sale is sent once more with it. The
    // failure test comes first, so a failed key load does not cause a resend.
    if (txn->retry_kind == 3)
        *next = CLOSE_MACGEN;
    return NEXT;
}

// Shared by MAC verification and the signature. It answers NEXT even on failure so that the tab is
// still cleaned up or converted; a failed MAC verification thereby skips the signature.
status_t checked_post(void *data, status_t sub, uint64_t *next)
{
    if (sub != DONE)
        *next = after_answer_failure(T(data));
    return NEXT;
}

status_t cleanup_post(void *, status_t sub, uint64_t *next)
{
    // The jump to CLOSE_FINISH is needed because the next id is CLOSE_CONVERT, which would turn an
    // answered sale into a stored one. A failed deletion passes its status on instead.
    if (sub != DONE)
        return sub;
    *next = CLOSE_FINISH;
    return NEXT;
}

// With standin off, the tab is neither converted nor deleted: the terminal gets TRY_AGAIN and the
// stored record stays, so the close can be tried again.
bool convert_pre(void *data, status_t *status, uint64_t *next)
{
    u_txn_st *txn = T(data);
    if (setting_on(SET_STANDIN_ENABLED)) {
        txn->db_trans_func = stored_trans_tab_convert;
        return true;
    }
    u_txn_set_result(txn, U_RES_TRY_AGAIN, "Tab not closed: A communication error occurred");
    *next   = CLOSE_FINISH;
    *status = NEXT;
    return false;
}

// Used by both closing machines. The approval is set only after the conversion succeeded, so no
// approval goes out for a record that was not converted.
status_t convert_post(void *data, status_t sub, uint64_t *)
{
    if (sub != DONE)
        return sub;
    set_snf_approved(T(data));
    return DONE;
}

status_t finish(void *, uint64_t *) { return NEXT; }

/* ---- "Closing tab - Force" ---- */

constexpr uint64_t FORCE_CLEANUP = 6;
// Directly after FORCE_CLEANUP, whose post hook ends with DONE; that keeps an answered sale from
// falling through to conversion.
constexpr uint64_t FORCE_CONVERT = 7;

status_t force_validate(void *data, uint64_t *)
{
    u_txn_st *txn      = T(data);
    int       kind     = 0;
    char      msg[128] = "";
    // A kind of 1 lets the close go on, 2 reports a missing parameter and other kinds an invalid
    // one. The message goes through "%s", so a percent sign in it is printed as it is.
    u_txn_get_uttid(txn, &kind, msg, sizeof(msg));
    if (kind == 1)
        return NEXT;
    u_txn_set_result(txn, kind == 2 ? U_RES_MISSING_PARAM : U_RES_INVALID_PARAM, "%s", msg);
    return ERROR;
}

status_t force_loaded(void *data, status_t sub, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (sub != DONE)
        return sub;
    if (txn->user_data != nullptr) {
        M_hash_dict_enum_t *e = nullptr;
        const char         *k = nullptr;
        const char         *v = nullptr;
        M_hash_dict_enumerate(txn->user_data, &e);
        while (M_hash_dict_enumerate_next(txn->user_data, e, &k, &v)) {
            // Keys that start with "u_" in either case stay out of the server's request:
            // "u_cardtype" is dropped, "e_icc" is sent.
            if (!M_str_caseeq_start(k, "u_"))
                M_hash_dict_insert(txn->server_request, k, v);
        }
        M_hash_dict_enumerate_free(e);
    }
    txn->cardtype  = static_cast<int32_t>(QZ_cardtype_from_str(M_hash_dict_get_direct(txn->request, "u_cardtype")));
    txn->cardclass = static_cast<int32_t>(u_cardclass_from_str(M_hash_dict_get_direct(txn->request, "u_cardclass")));
    return NEXT;
}

// As in close_sent, server_class decides and not the status of the send. Both outcomes are set
// explicitly, so one of the two last states always follows.
status_t force_sent(void *data, status_t, uint64_t *next)
{
    *next = T(data)->server_class == 5 ? FORCE_CONVERT : FORCE_CLEANUP;
    return NEXT;
}

// Whatever the deletion did, the answer is the server's.
status_t force_cleanup_post(void *data, status_t, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Drops what earlier steps put into the response and fills it from a copy, which leaves
    // server_response in place for u_pellorn_get_u_code below.
    M_hash_dict_destroy(txn->response);
    txn->response = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    if (txn->server_response != nullptr)
        M_hash_dict_merge(&txn->response, M_hash_dict_duplicate(txn->server_response));
    // Overwrites an error the deletion may have set. The result is SUCCESS for a decline too; the
    // server's verdict is carried by u_code.
    txn->result = U_RES_SUCCESS;
    txn->u_code = u_pellorn_get_u_code(txn);
    return DONE;
}

// This machine has no finishing state, so with standin off it ends directly with DONE and
// TRY_AGAIN as the result; the stored tab stays.
bool force_convert_pre(void *data, status_t *status, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (setting_on(SET_STANDIN_ENABLED)) {
        txn->db_trans_func = stored_trans_tab_convert;
        return true;
    }
    u_txn_set_result(txn, U_RES_TRY_AGAIN, "Tab not closed: A communication error occurred");
    *status = DONE;
    return false;
}

} // namespace

M_state_machine_t *u_create_state_machine_store_tab_open()
{
    M_state_machine_t *m = u_flow_create(0, "Storing tab");
    u_flow_state(m, 1, 0, "Validating tab", validate_open);
    u_flow_sub(m, 2, 0, "Storing transaction data", u_create_state_machine_store_tran());
    u_flow_state(m, 3, 0, "Storing tab", tab_opened);
    return m;
}

// The usual path is 1 to 10, then 12. An unanswered sale leaves state 6 for 11, where a successful
// conversion ends the machine; failures after an answer go to 10. Cleanup comes after MAC
// verification and signature, so the record is still there for those steps.
M_state_machine_t *u_create_state_machine_txn_tab_close()
{
    M_state_machine_t *m = u_flow_create(0, "Transaction - Tab Close");
    u_flow_sub(m, 1, 0, "Loading transaction data", u_create_state_machine_db_query(),
               work_pre<stored_trans_tab_load>, close_loaded);
    u_flow_sub(m, CLOSE_TIP, 0, "Requesting tip", u_create_state_machine_tip());
    u_flow_sub(m, 3, 0, "Confirming amount", u_create_state_machine_confirmamount(), confirm_pre, confirm_post);
    u_flow_sub(m, 4, 0, "Displaying wait message", flow::make_waitmessage());
    u_flow_sub(m, CLOSE_MACGEN, 0, "Generating MAC", u_create_state_machine_macgen(), macgen_pre);
    u_flow_sub(m, 6, u_status::PELLORN, "Sending transaction data", u_create_state_machine_txndatasend(), nullptr,
               close_sent);
    u_flow_sub(m, 7, u_status::DEVICELOAD, "Loading device keys", u_create_state_machine_loadkeys(), nullptr,
               keys_post);
    u_flow_sub(m, 8, 0, "Verifying MAC", u_create_state_machine_macverify(), nullptr, checked_post);
    u_flow_sub(m, 9, 0, "Requesting signature", u_create_state_machine_signature(), nullptr, checked_post);
    u_flow_sub(m, CLOSE_CLEANUP, 0, "Cleaning up tab", u_create_state_machine_db_query(),
               work_pre<stored_trans_tab_delete>, cleanup_post);
    u_flow_sub(m, CLOSE_CONVERT, 0, "Converting to stored transaction", u_create_state_machine_db_query(), convert_pre,
               convert_post);
    u_flow_state(m, CLOSE_FINISH, 0, "Finishing", finish);
    return m;
}

// The ttid is mapped and validated and the password checked before the tab is loaded, so a refused
// request neither reads the record nor reaches the server. State 5 then leads to exactly one of 6
// and 7.
M_state_machine_t *u_create_state_machine_store_tab_close_force()
{
    M_state_machine_t *m = u_flow_create(0, "Closing tab - Force");
    u_flow_sub(m, 1, 0, "Requesting TTID information", u_create_state_machine_map_ttid());
    u_flow_state(m, 2, 0, "Validating tab", force_validate);
    u_flow_sub(m, 3, 0, "Checking password", u_create_state_machine_chkpwd_reverse());
    u_flow_sub(m, 4, 0, "Loading transaction data", u_create_state_machine_db_query(),
               work_pre<stored_trans_tab_load>, force_loaded);
    u_flow_sub(m, 5, u_status::PELLORN, "Sending transaction data", u_create_state_machine_pellorn(), nullptr,
               force_sent);
    u_flow_sub(m, FORCE_CLEANUP, 0, "Cleaning up tab", u_create_state_machine_db_query(),
               work_pre<stored_trans_tab_delete>, force_cleanup_post);
    u_flow_sub(m, FORCE_CONVERT, 0, "Converting to stored transaction", u_create_state_machine_db_query(),
               force_convert_pre, convert_post);
    return m;
}
