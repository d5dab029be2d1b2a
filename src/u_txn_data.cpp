// Transaction data used by the checks, the flows and stored transactions:
// amount rules and the total, the food amount, accounts, the u_ttid of
// stored transactions, the merchant id and processor, store eligibility, the
// payment class of an action and its EBT name.
#include "u_flows.hpp"
#include "u_txn_int.hpp"

#include <zorvane/card.h>
#include <zorvane/qx_names.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <initializer_list>

namespace {

const char *req(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key); }
bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// The separate declaration carries the format check, an attribute GCC does not accept in this
// position on a function definition. Argument 3 is the format and the values start at 4.
void set_err(char *error, size_t len, const char *fmt, ...) M_PRINTF(3, 4);
void set_err(char *error, size_t len, const char *fmt, ...)
{
    // Callers that do not want the message pass no buffer; the checks below still return their
    // verdict through the return value.
    if (error == nullptr || len == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(error, len, fmt, ap);
    va_end(ap);
}

bool any_of(const char *s, std::initializer_list<const char *> names)
{
    for (const char *n : names) {
        if (M_str_caseeq(s, n))
            return true;
    }
    return false;
}

// Builds a card object from the encrypted card data by way of a temporary plain dictionary. The
// caller owns the result and must destroy it; nullptr means there was no readable card data or no
// card could be made from it.
QZ_card *card_of(const u_txn_st *txn)
{
    M_hash_dict_t *plain = u_enc_dict_to_unenc(txn->card_data);
    if (plain == nullptr)
        return nullptr;
    QZ_card *card = nullptr;
    if (QZ_card_create(&card, nullptr, plain, nullptr, nullptr, 0) != QZ_CARD_SUCCESS)
        card = nullptr;
    // The plain copy goes on both the success and the failure path, so decrypted card data does
    // not outlive this call here.
    M_hash_dict_destroy(plain);
    return card;
}

} // namespace

// Scans the text by hand first, then lets the library convert it. "5." and ".5" pass the scan,
// while "-", "+5" and "1.2.3" do not.
char *u_money_normalise(const char *text, bool *monetary)
{
    *monetary = false;
    if (!non_empty(text))
        return nullptr;
    const char *p = text;
    if (*p == '-')
        p++;
    size_t digits = 0;
    while (M_chr_isdigit(*p)) {
        p++;
        digits++;
    }
    if (*p == '.') {
        p++;
        while (M_chr_isdigit(*p)) {
            p++;
            digits++;
        }
    }
    // Something left after the number, or no digit on either side of the point, means the text is
    // not an amount; *monetary is still false here.
    if (*p != '\0' || digits == 0)
        return nullptr;
    *monetary = true;
    // Only the success of this conversion matters, as it catches numbers that do not fit; cents
    // itself is not used. *monetary is already true, so callers can tell this failure from bad
    // syntax.
    int64_t cents = 0;
    if (M_atofi_prec_ex(text, 2, &cents) != M_STR_INT_SUCCESS)
        return nullptr;
    return M_str_dot_money_out(text);
}

bool u_txn_amount_allowed(const u_txn_st *txn)
{
    // Opening or voiding a tab takes no amount, whatever action name the request carries.
    if (txn->action == u_act::TAB && (txn->tab_action & (u_tab::OPEN | u_tab::VOID)))
        return false;
    return !any_of(req(txn, "action"), {"balanceinq", "ebtfsbalance", "ebtcbbalance", "avsonly", "cashout", "cardtype"});
}

bool u_txn_amount_required(const u_txn_st *txn)
{
    // Class 2 (returns, voids, reloads) may omit the amount. With cardclass bit 0x40 the same
    // names become class 6, so this exemption does not reach them.
    if (u_pellorn_action_get_type(txn) == 2)
        return false;
    return !any_of(req(txn, "action"), {"activate", "issue", "admin"});
}

int64_t u_txn_calc_amount_num(const u_txn_st *txn)
{
    // Without a base amount the total is 0, even when a tip or cashback is set.
    const char *amount = req(txn, "amount");
    if (amount == nullptr)
        return 0;
    // Sums in whole cents: amount "10.00" with tip "2.50" and cashback "5.00" gives 1000 + 250 +
    // 500 = 1750.
    return M_atofi100(amount) + M_atofi100(txn->tip) + M_atofi100(txn->cashback);
}

bool u_txn_calc_amount(const u_txn_st *txn, char *out, size_t out_len)
{
    // Cleared first, so a false return leaves an empty string rather than old text.
    if (out != nullptr && out_len > 0)
        out[0] = '\0';
    if (req(txn, "amount") == nullptr)
        return false;
    int64_t  total = u_txn_calc_amount_num(txn);
    // Adding 1 before negating keeps the smallest int64_t from overflowing: for -1250, -(-1249) is
    // 1249, plus 1 is 1250. The sign is printed separately because -5 cents has a whole part of 0
    // and would otherwise lose it; it prints as "-0.05".
    uint64_t mag   = total < 0 ? static_cast<uint64_t>(-(total + 1)) + 1 : static_cast<uint64_t>(total);
    M_snprintf(out, out_len, "%s%llu.%02llu", total < 0 ? "-" : "", static_cast<unsigned long long>(mag / 100),
               static_cast<unsigned long long>(mag % 100));
    return true;
}

// Checks the food amount against the amount and, as a side effect, rewrites u_foodamount in the
// request in normalised form. A request without the field passes.
bool u_txn_verify_food_amount(M_hash_dict_t *request, bool allow_maybe, char *error, size_t error_len)
{
    const char *food = M_hash_dict_get_direct(request, "u_foodamount");
    if (food == nullptr)
        return true;
    if (M_str_caseeq(food, "maybe")) {
        if (allow_maybe)
            return true;
        set_err(error, error_len, "Invalid parameter: u_foodamount cannot be 'maybe' for this operation");
        return false;
    }
    const char *amount = M_hash_dict_get_direct(request, "amount");
    if (amount == nullptr) {
        set_err(error, error_len, "Invalid parameter: u_foodamount can only be specified with amount");
        return false;
    }
    bool  monetary = false;
    char *norm     = u_money_normalise(food, &monetary);
    // Tested before norm, since norm is null in both failure cases and only this flag tells them
    // apart. There is nothing to free on either path.
    if (!monetary) {
        set_err(error, error_len, "Invalid parameter: u_foodamount is not in a monetary format");
        return false;
    }
    if (norm == nullptr) {
        set_err(error, error_len, "Invalid parameter: u_foodamount could not be determined");
        return false;
    }
    if (M_str_eq(norm, "0.00")) {
        M_free(norm);
        set_err(error, error_len, "Invalid parameter: u_foodamount cannot be 0.00");
        return false;
    }
    // Stored before the comparison, so the request holds the normalised text even when the check
    // then fails. The food pointer read earlier may no longer be valid after this, and the amount
    // is looked up afresh below.
    M_hash_dict_insert(request, "u_foodamount", norm);
    bool ok = M_atofi100(norm) <= M_atofi100(M_hash_dict_get_direct(request, "amount"));
    if (!ok)
        set_err(error, error_len, "Invalid parameter: food amount ($%s) cannot be greater than amount ($%s)", norm,
                M_hash_dict_get_direct(request, "amount"));
    M_free(norm);
    return ok;
}

char *u_txn_get_account(const u_txn_st *txn)
{
    QZ_card *card = card_of(txn);
    if (card == nullptr)
        return nullptr;
    const char *a    = QZ_card_account(card);
    // Copied while the card still exists, because the text belongs to the card destroyed on the
    // next line. The caller frees the copy.
    char       *acct = non_empty(a) ? M_strdup(a) : nullptr;
    QZ_card_destroy(card);
    return acct;
}

char *u_txn_get_account_last4(const u_txn_st *txn)
{
    QZ_card *card = card_of(txn);
    if (card == nullptr)
        return nullptr;
    char *out = QZ_card_account_last4(card);
    QZ_card_destroy(card);
    return out;
}

char *u_txn_get_account_masked(const u_txn_st *txn)
{
    QZ_card *card = card_of(txn);
    if (card == nullptr)
        return nullptr;
    char *acct = QZ_card_account_masked(card, 'X', 0, 4);
    QZ_card_destroy(card);
    return acct;
}

// Returns the number after the leading U, so "U1234" gives 1234 with kind 1. On failure it returns
// 0 with kind 2 for a missing id or 3 for an invalid one, the same numbers as the matching U_RES_
// results.
int64_t u_txn_get_uttid(const u_txn_st *txn, int *kind, char *error, size_t error_len)
{
    int         k    = 0;
    const char *ttid = req(txn, "u_ttid");
    int64_t     id   = 0;
    if (!non_empty(ttid)) {
        set_err(error, error_len, "Missing parameter: ttid/u_ttid");
        k = 2;
    } else if (ttid[0] == 'U' || ttid[0] == 'u') {
        // Zero is refused as an id, which keeps a return value of 0 unambiguous as failure.
        if (M_str_to_int64_ex(ttid + 1, M_str_len(ttid + 1), 10, &id, nullptr) != M_STR_INT_SUCCESS || id == 0) {
            set_err(error, error_len, "Invalid parameter: ttid/u_ttid could not be parsed");
            // Resets whatever a failed parse may have left in id.
            id = 0;
            k  = 3;
        } else {
            k = 1;
        }
    } else {
        set_err(error, error_len, "Invalid parameter: ttid/u_ttid is not a %s ttid", "Zorvane");
        k = 3;
    }
    if (kind != nullptr)
        *kind = k;
    return id;
}

static char *merch_lookup(const M_hash_dict_t *d, const char *cardtype)
{
    if (d == nullptr)
        return nullptr;
    // An absent or empty entry for the card type falls through to the fallback entry; a null card
    // type goes there directly. The result is a copy the caller frees, or nullptr.
    const char *v = M_hash_dict_get_direct(d, cardtype != nullptr ? cardtype : "");
    if (!non_empty(v))
        v = M_hash_dict_get_direct(d, "");
    return non_empty(v) ? M_strdup(v) : nullptr;
}

char *u_txn_get_merch_id(const u_txn_st *txn, const char *cardtype)
{
    return txn->merchinfo != nullptr ? merch_lookup(txn->merchinfo->merch_ids, cardtype) : nullptr;
}

char *u_txn_get_merch_proc(const u_txn_st *txn, const char *cardtype)
{
    return txn->merchinfo != nullptr ? merch_lookup(txn->merchinfo->merch_procs, cardtype) : nullptr;
}

bool u_txn_store_eligible_uaction(const u_txn_st *txn)
{
    // Tests the u_action bits only; the action name is judged separately by
    // u_txn_store_eligible_action. TAB and CARDREQUEST do not qualify.
    return (txn->action & (u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNSTART | u_act::TXNFINISH |
                           u_act::PASSTHROUGH)) != 0;
}

bool u_txn_store_eligible_action(const u_txn_st *txn)
{
    const char *action = req(txn, "action");
    if (any_of(action, {"sale", "purchase", "preauth", "return", "refund", "force", "preauthcomplete", "adjust"}))
        return true;
    // Of the administrative requests only a field edit can be stored.
    return M_str_caseeq(action, "admin") && M_str_caseeq(req(txn, "admin"), "fieldedit");
}

// Sorts an action name into a payment class, ignoring case. No name is in two lists, so the order
// of the tests does not matter; keep it so when adding one. Unlisted names give 0, and 6 comes
// only from u_pellorn_action_get_type.
int u_pellorn_action_get_type_from_str(const char *action)
{
    if (any_of(action, {"sale", "redemption", "purchase", "force", "tip", "ebtcbcash", "ebtcbsale", "ebtfssale",
                        "ebtfsvoucher", "incremental", "preauth"}))
        return 1;
    if (any_of(action, {"return", "merchreturn", "refund", "reload", "credit", "ebtfsreturn", "void"}))
        return 2;
    if (any_of(action, {"balanceinq", "ebtcbbalance", "ebtfsbalance"}))
        return 3;
    if (any_of(action, {"avsonly"}))
        return 4;
    if (any_of(action, {"activate", "issue"}))
        return 5;
    if (any_of(action, {"admin", "cardtype"}))
        return 7;
    if (any_of(action, {"cashout"}))
        return 8;
    return 0;
}

int u_pellorn_action_get_type(const u_txn_st *txn)
{
    // Needs action to be exactly TAB; the action name is then ignored.
    if (txn->action == u_act::TAB)
        return 1;
    int cls = u_pellorn_action_get_type_from_str(req(txn, "action"));
    // Bit 0x40 folds classes 2, 3 and 7 into 6: "refund" goes from 2 to 6, while "sale" stays 1.
    if ((cls == 2 || cls == 3 || cls == 7) && (txn->cardclass & 0x40))
        cls = 6;
    return cls;
}

// The result is either a static name or the request's own text, so it must not be freed, and in
// the latter case lasts only as long as the request entry.
const char *u_pellorn_ebt_mapped_type(const u_txn_st *txn)
{
    const char *action = req(txn, "action");
    if (M_str_caseeq_start(action, "ebt"))
        return action;
    int cls = u_pellorn_action_get_type(txn);
    // Classes 1 to 3 index the tables as cls - 1: "refund" with bit 0x20 is class 2 and yields
    // "ebtcbreturn". Bit 0x20 is tested first and wins when 0x10 is set too. Other classes keep
    // their name.
    if (cls >= 1 && cls <= 3) {
        static const char *const cb[] = {"ebtcbsale", "ebtcbreturn", "ebtcbbalance"};
        static const char *const fs[] = {"ebtfssale", "ebtfsreturn", "ebtfsbalance"};
        if (txn->cardclass & 0x20)
            return cb[cls - 1];
        if (txn->cardclass & 0x10)
            return fs[cls - 1];
    }
    return action;
}

/* ---- status, flags and languages of a transaction --------------------------- */

void u_status_update(u_txn_st *txn, int32_t status, const char *text)
{
    txn->status      = status;
    // Keeps the pointer, not a copy, so text must stay valid for as long as the transaction may
    // report its status.
    txn->status_text = non_empty(text) ? text : "Working...";
}

void u_status_update_external_select(u_txn_st *txn, const char *text)
{
    // The old text is freed before the new one is copied, so text must not point to extsel_text
    // itself.
    M_free(txn->extsel_text);
    txn->extsel_text = nullptr;
    if (non_empty(text)) {
        txn->extsel_text = M_strdup(text);
        // Counts new texts only; clearing the text leaves the counter alone.
        txn->extsel_counter++;
    }
}

bool u_delayed_response(const u_txn_st *txn) { return (txn->flags & U_FLAG_DELAYRESPONSE) != 0; }

bool u_is_cancelable(const u_txn_st *txn)
{
    using namespace u_act;
    constexpr uint64_t actions = TXNREQUEST | TXNQUICK | TXNSTART | TXNFINISH | CARDREQUEST | TAB | PASSTHROUGH |
                                 PASSTHROUGHMAC | DEVICELOAD | DEVICEINFO | DEVICECONDITION | DEVICEUPLOAD |
                                 DEVICEPRINT | DEVICEREBOOT | DEVICEUNPERSIST | REQSIGNATURE | REQCONFIRM | REQINPUT |
                                 READBARCODE | OPENCASHDRAWER;
    // A transaction already canceled or timed out keeps its first reason, and a finished one
    // cannot be canceled.
    if (txn->cancel_reason != 0 || txn->finished || !(txn->action & actions))
        return false;
    // These payment actions become cancelable only once the merchant information has been loaded.
    if ((txn->action & (TXNREQUEST | TXNQUICK | TXNSTART | TXNFINISH)) && txn->merchinfo == nullptr)
        return false;
    return true;
}

static int country_rule(const u_txn_st *txn, int lang)
{
    // For country 124 only languages 0 and 1 are kept; language 3, for example, becomes 0.
    if (txn->merchinfo != nullptr && txn->merchinfo->country == 124 && lang != 0 && lang != 1)
        return 0;
    return lang;
}

// Takes the first language found in the card data, then the response, then the request's
// u_language. Only a missing entry moves on to the next source; an empty one does not.
int u_get_customer_language(const u_txn_st *txn)
{
    char       *card = u_enc_dict_get_direct(txn->card_data, "language");
    const char *text = card;
    if (text == nullptr && txn->response != nullptr)
        text = M_hash_dict_get_direct(txn->response, "language");
    if (text == nullptr)
        text = req(txn, "u_language");
    int lang = u_language_from_str(text);
    // Freed only now, because text may point into it until the language number is known.
    M_free(card);
    return country_rule(txn, lang);
}

int u_get_merchant_language(const u_txn_st *txn)
{
    if (txn->merchinfo == nullptr)
        return 0;
    return country_rule(txn, u_language_from_str(txn->merchinfo->lang));
}

// Display messages use languages 0 to 4; other numbers fall back to 0. This runs after the country
// rule.
static int display_lang(int lang) { return lang >= 1 && lang <= 4 ? lang : 0; }

int u_get_display_language(const u_txn_st *txn) { return display_lang(u_get_customer_language(txn)); }
int u_get_display_language_merch(const u_txn_st *txn) { return display_lang(u_get_merchant_language(txn)); }

const char *u_get_display_message_int(const u_txn_st *txn, uint64_t id, bool customer)
{
    return QX_msg_to_string(customer ? u_get_display_language(txn) : u_get_display_language_merch(txn), id);
}

const char *u_get_display_message(const u_txn_st *txn, uint64_t id) { return u_get_display_message_int(txn, id, true); }

const char *u_get_display_message_merch(const u_txn_st *txn, uint64_t id)
{
    return u_get_display_message_int(txn, id, false);
}

int u_industry_to_rcpt_industry(const u_txn_st *txn)
{
    if (txn->merchinfo == nullptr)
        return 0;
    // Matches whole values, not bits, so a combination such as 3 gives 0. Industry 8 is reported
    // as 1, and the other listed values pass unchanged.
    switch (txn->merchinfo->industry) {
        case 1:
        case 2:
        case 4:
        case 16:
        case 32:
        case 64:
        case 128:
            return static_cast<int>(txn->merchinfo->industry);
        case 8:
            return 1;
        default:
            return 0;
    }
}
