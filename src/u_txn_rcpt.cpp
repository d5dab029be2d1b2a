// Transaction data for the payment server and the answer: the request sent
// to the server, the receipt fields and rendered receipts of the response,
// the customer's result text, the device log, card-not-present detection,
// the merchant's BIN ranges, the standin rules and chip-data merging.
#include "u_flows.hpp"
#include "u_txn_int.hpp"
#include "u_txn_rcpt_int.hpp"

#include <zorvane/card.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_names.h>
#include <zorvane/receipt.h>
#include <zorvane/tlv.h>
#include <zorvane/u_logging.h>
#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <atomic>
#include <initializer_list>

namespace {

// Result numbers and message ids used here.
constexpr int RES_BAD_READ            = 18;
constexpr int RES_EMV_CARD_DENY       = 21;
constexpr int RES_CARD_NOT_SUPPORTED  = 23;
constexpr int RES_DEVICE_NOT_LOADED   = 24;
constexpr int RES_FALLBACK_NOTALLOWED = 25;
constexpr int RES_CANCELED            = 26;

constexpr int32_t SET_STANDIN        = 70;
constexpr int32_t SET_RCPT_ENABLE    = 102;
constexpr int32_t SET_RCPT_TYPE      = 103;
constexpr int32_t SET_RCPT_PARAMS    = 104;
constexpr int32_t SET_RCPT_MERCHLANG = 105;

// Five bits, one for each of the names listed: 0x20000, 0x4000, 0x2000, 0x1000 and 0x800 add up to
// 0x27800. A card type counts as debit in the standin check when it shares at least one of them.
constexpr uint32_t CARDTYPE_DEBIT = 0x27800; // VISADEBIT, MCDEBIT, OTHERDEBIT, VISADS, INTERAC

// Tags separated by "|", used as the filter for M_tlv_output_tlv. When the chip card declines,
// these tags are picked out of the stored "icc" data, so chip data outside this list does not
// reach the decline field of the receipt.
constexpr const char *k_emv_decline_tags = "5F2A|5F34|82|9A|9C|9F02|9F03|9F07|9F0D|9F0E|9F0F|9F1A|9F27|9F34|9F36|9F37";

// Null means that nobody is listening. The pointer is atomic because the observer can be replaced
// while another thread is writing a debug line.
std::atomic<void (*)(const char *)> g_debug_observer{nullptr};

bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }
const char *req(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key); }
const char *srv(const u_txn_st *txn, const char *key)
{
    return txn->server_response != nullptr ? M_hash_dict_get_direct(txn->server_response, key) : nullptr;
}
const char *rsp(const u_txn_st *txn, const char *key)
{
    return txn->response != nullptr ? M_hash_dict_get_direct(txn->response, key) : nullptr;
}

// Case-insensitive match of s against a short list of names; an empty list gives false.
bool any_of(const char *s, std::initializer_list<const char *> names)
{
    for (const char *n : names) {
        if (M_str_caseeq(s, n))
            return true;
    }
    return false;
}

// A copy of a setting freed on scope exit.
struct setting {
    char *v;
    explicit setting(int32_t id) : v(u_settings_get_value(id)) {}
    ~setting() { M_free(v); }
    // Copying is forbidden because two objects holding the same pointer would both free it. The
    // text is valid only while the object lives, so anything kept longer has to be duplicated or
    // inserted into a dictionary first.
    setting(const setting &)            = delete;
    setting &operator=(const setting &) = delete;
};

bool setting_true(int32_t id)
{
    setting s(id);
    return M_str_istrue(s.v);
}

// Text of the library's allocator freed on scope exit.
struct owned {
    char *p;
    explicit owned(char *s) : p(s) {}
    ~owned() { M_free(p); }
    owned(const owned &)            = delete;
    owned &operator=(const owned &) = delete;
};

// One DEBUG line about the transaction (also handed to a test observer).
void debug_line(const u_txn_st *txn, const char *fmt, ...) M_PRINTF(2, 3);
void debug_line(const u_txn_st *txn, const char *fmt, ...)
{
    // Longer text is cut to fit the 512 bytes, terminator included, so long lists such as BIN
    // ranges may appear shortened. The log and the observer receive the same cut text.
    char    buf[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    u_logging_log_txn(U_LOG_DEBUG, txn, "%s", buf);
    // The pointer is loaded once into a local, so the null check and the call use the same value
    // even if the observer is swapped in between.
    if (auto *obs = g_debug_observer.load())
        obs(buf);
}

// TAB is left out on purpose of this mask: callers add it themselves, because which tab steps
// qualify differs from one function to the next.
constexpr uint64_t RCPT_ACTIONS = u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNSTART | u_act::TXNFINISH;

// True when the action is exactly TAB and at least one bit of sub is set, so OPEN | CLOSE asks for
// either of the two, not both.
bool tab_with(const u_txn_st *txn, int32_t sub) { return txn->action == u_act::TAB && (txn->tab_action & sub); }
bool standin_getresp(const u_txn_st *txn)
{
    return txn->action == u_act::STANDIN && (txn->stored_action & u_standin::GETRESP);
}

// Copies every non-empty pair of src into dest (src wins).
void put_all(M_hash_dict_t *dest, const M_hash_dict_t *src)
{
    // Either side may be null, which makes the call a no-op; callers rely on this for optional
    // dictionaries. A null value is stored as an empty string, so the key still exists in dest.
    if (dest == nullptr || src == nullptr)
        return;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(src, &e);
    while (M_hash_dict_enumerate_next(src, e, &k, &v))
        M_hash_dict_insert(dest, k, v != nullptr ? v : "");
    M_hash_dict_enumerate_free(e);
}

// A copy of the response into which a copy of the request is merged.
M_hash_dict_t *receipt_data(const u_txn_st *txn)
{
    // The request goes in last, so its value replaces the response's value for the same key. The
    // result is independent of the transaction and must be destroyed by the caller.
    M_hash_dict_t *data = M_hash_dict_create(32, 75, M_HASH_DICT_CASECMP);
    put_all(data, txn->response);
    put_all(data, txn->request);
    return data;
}

// Puts each block of a writer's output into the response under its name.
void store_blocks(u_txn_st *txn, M_hash_dict_t *blocks, const char *type, bool with_type)
{
    // Takes ownership of blocks and destroys it at the end. Null is accepted and stores nothing,
    // which covers an unknown receipt type as well as a writer that returned no output.
    if (blocks == nullptr)
        return;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(blocks, &e);
    while (M_hash_dict_enumerate_next(blocks, e, &k, &v)) {
        char name[32];
        // With several types requested, the type becomes part of the key so that the outputs don't
        // overwrite each other. For type "html" and block "cust_money" the key is
        // "u_rcpt_html_cust_money"; with a single type it is "u_rcpt_cust_money".
        if (with_type)
            M_snprintf(name, sizeof(name), "u_rcpt_%s_%s", type, k);
        else
            M_snprintf(name, sizeof(name), "u_rcpt_%s", k);
        M_hash_dict_insert(txn->response, name, v != nullptr ? v : "");
    }
    M_hash_dict_enumerate_free(e);
    M_hash_dict_destroy(blocks);
}

M_hash_dict_t *plain_receipt(M_hash_dict_t *data, const M_rcpt_config_t *config, size_t width, const char *line_end)
{
    // The "spdh" processor has its own writers, which take neither width nor line ending, so both
    // arguments are ignored here. They get a duplicate, which keeps data unchanged for the other
    // receipt types rendered from it afterwards.
    if (M_str_caseeq(M_hash_dict_get_direct(data, "merch_proc"), "spdh")) {
        M_hash_dict_t *copy   = M_hash_dict_duplicate(data);
        M_hash_dict_t *blocks = config->industry == 4 ? M_rcpt_generate_plain_tessaly_ecomm(copy, config)
                                                      : M_rcpt_generate_plain_tessaly(copy, config);
        M_hash_dict_destroy(copy);
        return blocks;
    }
    return M_rcpt_generate_plain(data, config, width, line_end);
}

M_hash_dict_t *deserialize(const char *text)
{
    // Returns null for missing or empty text, so callers must check before looking up a parameter.
    // Otherwise the text is read as key=value pairs separated by ";", with double quotes for
    // quoting and a backslash as escape, and the caller owns the result.
    if (!non_empty(text))
        return nullptr;
    return M_hash_dict_deserialize(text, M_str_len(text), ';', '=', '"', '\\', M_HASH_DICT_CASECMP);
}

const char *cardtype_name(const u_txn_st *txn) { return QZ_cardtype_to_str(static_cast<uint32_t>(txn->cardtype)); }

bool proc_is_spdh(const u_txn_st *txn)
{
    // The merchant's processor is looked up by card type, so the answer can differ between two
    // cards used at the same merchant.
    owned proc(u_txn_get_merch_proc(txn, cardtype_name(txn)));
    return M_str_caseeq(proc.p, "spdh");
}

} // namespace

namespace zorvane::txn {
void set_debug_observer(void (*observer)(const char *line)) { g_debug_observer.store(observer); }
} // namespace zorvane::txn

/* ---- the payment-server request ------------------------------------------------------ */

void u_txn_load_card_data_into_pellorn_req(u_txn_st *txn)
{
    // Copies the card data into the server request, except for keys starting with "u_", the key
    // "error" and null values. The enumerator hands over an allocated value each round, so v is
    // freed on every pass, including those that skip the pair.
    u_enc_dict_enum_t *e = nullptr;
    const char        *k;
    char              *v;
    u_enc_dict_enumerate(txn->card_data, &e);
    while (u_enc_dict_enumerate_next(txn->card_data, e, &k, &v)) {
        if (!M_str_caseeq_start(k, "u_") && !M_str_caseeq(k, "error") && v != nullptr)
            M_hash_dict_insert(txn->server_request, k, v);
        M_free(v);
    }
    u_enc_dict_enumerate_free(e);
    if (txn->chip_fallback_nochip)
        M_hash_dict_insert(txn->server_request, "emv_fallback", "nochipterm");
}

// Passes the caller's fields on to the server while holding back those meant for this program:
// keys starting with "u_" and the key "error". Values already in the server request under the same
// key are replaced, so the order relative to the card data loader decides which of the two wins.
void u_txn_load_req_data_into_pellorn_req(u_txn_st *txn)
{
    const bool          passthrough = (txn->action & u_act::PASSTHROUGH) != 0;
    M_hash_dict_enum_t *e           = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(txn->request, &e);
    while (M_hash_dict_enumerate_next(txn->request, e, &k, &v)) {
        if (M_str_caseeq_start(k, "u_") || M_str_caseeq(k, "error"))
            continue;
        // Receipt fields stay local, apart from "rcpt_user_notes". A passthrough request forwards
        // all of its "rcpt_" keys.
        if (M_str_caseeq_start(k, "rcpt_") && !passthrough && !M_str_caseeq(k, "rcpt_user_notes"))
            continue;
        M_hash_dict_insert(txn->server_request, k, v != nullptr ? v : "");
    }
    M_hash_dict_enumerate_free(e);
    // The default is added after the copy, so a timeout given by the caller is kept.
    if (!M_hash_dict_get(txn->server_request, "timeout", nullptr))
        M_hash_dict_insert(txn->server_request, "timeout", "30");
}

/* ---- receipt fields -------------------------------------------------------------------- */

void u_txn_update_rcpt_data_kv(u_txn_st *txn, const char *key)
{
    // Fills a gap and never overwrites: if the key already exists in the response, even with an
    // empty value, it stays as it is. An empty server value is not copied either.
    if (txn->response == nullptr || M_hash_dict_get(txn->response, key, nullptr))
        return;
    const char *v = srv(txn, key);
    if (non_empty(v))
        M_hash_dict_insert(txn->response, key, v);
}

// Collects the receipt fields in the response. The order sets the priority: card fields go in
// first, then non-empty "rcpt_" fields from the server replace those with the same name, and the
// tip, cashback and card type follow.
void u_txn_update_rcpt_data(u_txn_st *txn)
{
    if (!(txn->action & (RCPT_ACTIONS | u_act::TAB)) || txn->response == nullptr)
        return;

    put_all(txn->response, txn->card_rcpt);
    if (txn->server_response != nullptr) {
        M_hash_dict_enum_t *e = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(txn->server_response, &e);
        while (M_hash_dict_enumerate_next(txn->server_response, e, &k, &v)) {
            if (M_str_caseeq_start(k, "rcpt_") && non_empty(v))
                M_hash_dict_insert(txn->response, k, v);
        }
        M_hash_dict_enumerate_free(e);
    }
    if (non_empty(txn->tip))
        M_hash_dict_insert(txn->response, "u_tip", txn->tip);
    if (non_empty(txn->cashback))
        M_hash_dict_insert(txn->response, "u_cashback", txn->cashback);

    // For a tab, the card type and class are written when it is opened or closed; other tab steps
    // skip them.
    if ((txn->action & RCPT_ACTIONS) || tab_with(txn, u_tab::OPEN | u_tab::CLOSE)) {
        const char *ct = cardtype_name(txn);
        if (non_empty(ct))
            M_hash_dict_insert(txn->response, "cardtype", ct);
        const char *cc = u_cardclass_to_str(static_cast<uint32_t>(txn->cardclass));
        if (non_empty(cc))
            M_hash_dict_insert(txn->response, "u_cardclass", cc);
    }

    u_txn_update_rcpt_data_kv(txn, "cardholdername");
    u_txn_update_rcpt_data_kv(txn, "account");
    // Unlike the two fields above, the language from the card data replaces a value already in the
    // response.
    owned lang(u_enc_dict_get_direct(txn->card_data, "language"));
    if (lang.p != nullptr)
        M_hash_dict_insert(txn->response, "language", lang.p);

    // The account has three sources in falling priority: a value already in the response, the
    // server's value copied above, and finally the masked number built here. This check must
    // therefore come after the "account" copy, or the masked number would block the server's
    // value.
    if (!M_hash_dict_get(txn->response, "account", nullptr)) {
        owned masked(u_txn_get_account_masked(txn));
        if (non_empty(masked.p))
            M_hash_dict_insert(txn->response, "account", masked.p);
    }

    // Runs when bit 0x1 of card_entry is set and the result is 21. The "icc" text is parsed and
    // the decline tags are written back as one string; if the data is missing or can't be parsed,
    // the field is left out and the transaction carries on.
    if ((txn->card_entry & 0x1) && txn->result == RES_EMV_CARD_DENY) {
        owned          icc(u_enc_dict_get_direct(txn->card_data, "icc"));
        M_hash_dict_t *tlvs = non_empty(icc.p) ? M_tlv_parse_tlv(icc.p, nullptr, 0) : nullptr;
        if (tlvs != nullptr) {
            owned hex(M_tlv_output_tlv(k_emv_decline_tags, tlvs, nullptr, 0));
            if (non_empty(hex.p))
                M_hash_dict_insert(txn->response, "rcpt_emv_card_decline", hex.p);
            M_hash_dict_destroy(tlvs);
        }
    }
}

void u_txn_add_receipt_data(u_txn_st *txn)
{
    // This set is wider than the one in u_txn_update_rcpt_data: passthrough, device load and
    // standin responses return from that function at once, yet still get the merchant fields
    // below.
    const bool wanted = (txn->action & (RCPT_ACTIONS | u_act::PASSTHROUGH | u_act::PASSTHROUGHMAC |
                                        u_act::DEVICELOAD)) != 0 ||
                        tab_with(txn, u_tab::CLOSE) || standin_getresp(txn);
    if (!wanted || txn->response == nullptr)
        return;
    // Must run before the merchant lookups, since it writes the "cardtype" that selects the
    // merchant id and processor below.
    u_txn_update_rcpt_data(txn);
    if (txn->merchinfo == nullptr)
        return;
    // Merchant fields go in after the card and server fields and so replace them on equal keys.
    // The id and processor found for this card type come last and override the merchant's general
    // values.
    put_all(txn->response, txn->merchinfo->rcpt_data);
    const char *ct = rsp(txn, "cardtype");
    owned       id(u_txn_get_merch_id(txn, ct));
    if (non_empty(id.p))
        M_hash_dict_insert(txn->response, "merch_id", id.p);
    owned proc(u_txn_get_merch_proc(txn, ct));
    if (non_empty(proc.p))
        M_hash_dict_insert(txn->response, "merch_proc", proc.p);
}

/* ---- rendered receipts ----------------------------------------------------------------- */

void u_txn_update_rcpt_output(u_txn_st *txn)
{
    // TXNSTART is absent here although it gets receipt fields: nothing is rendered until
    // TXNFINISH. For tabs, closing is the step that produces a receipt.
    const bool wanted = (txn->action & (u_act::TXNREQUEST | u_act::TXNQUICK | u_act::TXNFINISH |
                                        u_act::PASSTHROUGH | u_act::PASSTHROUGHMAC)) != 0 ||
                        tab_with(txn, u_tab::CLOSE) || standin_getresp(txn);
    if (!wanted || txn->merchinfo == nullptr || txn->response == nullptr)
        return;

    const char *u_rcpt = req(txn, "u_rcpt");
    // A value of "no" is handled like a missing one, so the stored settings decide whether and how
    // a receipt is rendered.
    if (M_str_caseeq(u_rcpt, "no"))
        u_rcpt = nullptr;

    // The options come from one of two places, never a mix: the stored settings when the request
    // has no u_rcpt, otherwise the request's own text. Both params and types are owned here and
    // freed at the end; params may be null, so each lookup checks it.
    M_hash_dict_t *params = nullptr;
    char          *types  = nullptr;
    bool           merch_lang;
    if (!non_empty(u_rcpt)) {
        if (!setting_true(SET_RCPT_ENABLE))
            return;
        setting p(SET_RCPT_PARAMS);
        params = deserialize(p.v);
        types  = u_settings_get_value(SET_RCPT_TYPE);
        setting ml(SET_RCPT_MERCHLANG);
        // An unset or empty setting means the merchant's language. The request branch likewise
        // defaults to it when "use_merch_lang" is missing.
        merch_lang = !non_empty(ml.v) || M_str_istrue(ml.v);
    } else {
        params                = deserialize(u_rcpt);
        const char *t         = params != nullptr ? M_hash_dict_get_direct(params, "type") : nullptr;
        types                 = t != nullptr ? M_strdup(t) : nullptr;
        const char *ml        = params != nullptr ? M_hash_dict_get_direct(params, "use_merch_lang") : nullptr;
        merch_lang            = ml == nullptr || M_str_istrue(ml);
    }
    const bool rcpt_true = M_str_istrue(u_rcpt);

    M_rcpt_config_t config{};
    // Slot 1 holds the merchant's language in either case. Slot 0 follows it when merch_lang is
    // set and otherwise takes the display language of this transaction.
    config.lang[1]  = M_rcpt_lang_from_str(txn->merchinfo->lang);
    config.lang[0]  = merch_lang ? config.lang[1] : u_get_display_language(txn);
    config.country  = static_cast<int32_t>(txn->merchinfo->country);
    config.currency = static_cast<int32_t>(txn->merchinfo->currency);
    config.industry = u_industry_to_rcpt_industry(txn);
    config.tz       = nullptr;

    const char *line_len_text = params != nullptr ? M_hash_dict_get_direct(params, "line_len") : nullptr;
    uint64_t    line_len      = 0;
    // Text that doesn't convert cleanly leaves the length at 0, the same value as when "line_len"
    // is missing.
    if (non_empty(line_len_text) &&
        M_str_to_uint64_ex(line_len_text, M_str_len(line_len_text), 10, &line_len, nullptr) != M_STR_INT_SUCCESS)
        line_len = 0;
    const char *line_break = params != nullptr ? M_hash_dict_get_direct(params, "line_break") : nullptr;

    // Taken once, before any output is stored, so every type is rendered from the same data and a
    // later one doesn't see the "u_rcpt_" blocks of an earlier one.
    M_hash_dict_t *data  = receipt_data(txn);
    size_t         count = 0;
    // Several types can be given, separated by "|": "plain|html" yields two passes and keys that
    // include the type. No type at all means a single plain receipt.
    char         **list  = M_str_explode_str('|', non_empty(types) ? types : "plain", &count);
    for (size_t i = 0; i < count; i++) {
        const char     *type   = list[i];
        M_hash_dict_t *blocks = nullptr;
        // A u_rcpt that is simply a true value asks for a receipt without naming a format, so it
        // is rendered as plain text.
        if (M_str_caseeq(type, "plain") || rcpt_true)
            blocks = plain_receipt(data, &config, static_cast<size_t>(line_len), line_break);
        else if (M_str_caseeq(type, "html"))
            blocks = M_rcpt_generate_html(data, &config);
        else if (M_str_caseeq(type, "xml"))
            blocks = M_rcpt_generate_xml(data, &config);
        else if (M_str_caseeq(type, "json"))
            blocks = M_rcpt_generate_json(data, &config);
        store_blocks(txn, blocks, type, count > 1);
    }
    M_str_explode_free(list, count);
    M_hash_dict_destroy(data);
    M_hash_dict_destroy(params);
    M_free(types);
}

// Renders a plain receipt as two complete texts, one for the merchant and one for the customer,
// instead of storing blocks in the response. Both outputs are set to null first and stay null if
// there is no merchant or the writer returns nothing, so callers must handle null; otherwise the
// caller owns both strings.
void u_txn_standalone_gen_receipt_data(u_txn_st *txn, char **merch_text, char **cust_text)
{
    *merch_text = nullptr;
    *cust_text  = nullptr;
    if (txn->merchinfo == nullptr)
        return;
    M_rcpt_config_t config{};
    config.lang[1]  = M_rcpt_lang_from_str(txn->merchinfo->lang);
    // The customer's language matters in one case: country 124 with a French-speaking customer.
    // Any other combination uses the merchant's language in both slots.
    config.lang[0]  = txn->merchinfo->country == 124 && u_get_customer_language(txn) == M_RCPT_LANG_FR
                          ? M_RCPT_LANG_FR
                          : config.lang[1];
    config.country  = static_cast<int32_t>(txn->merchinfo->country);
    config.currency = static_cast<int32_t>(txn->merchinfo->currency);
    config.industry = u_industry_to_rcpt_industry(txn);

    M_hash_dict_t *data   = receipt_data(txn);
    M_hash_dict_t *blocks = nullptr;
    if (M_str_caseeq(M_hash_dict_get_direct(txn->card_rcpt, "merch_proc"), "spdh")) {
        M_hash_dict_t *copy = M_hash_dict_duplicate(data);
        blocks              = M_rcpt_generate_plain_tessaly(copy, &config);
        M_hash_dict_destroy(copy);
    } else {
        blocks = M_rcpt_generate_plain(data, &config, 40, "\r\n");
    }
    M_hash_dict_destroy(data);
    if (blocks == nullptr)
        return;

    static const char *const order[] = {"merch_info", "type",      "reference", "money",
                                        "disposition", "signature", "emv",       "notice"};
    // Each copy is built in two passes. The first adds the known blocks in a fixed order, such as
    // "merch_type" before "merch_money"; the second adds what is left under the same prefix. Empty
    // blocks leave no gap in either pass.
    for (const char *prefix : {"merch", "cust"}) {
        M_buf_t *buf = M_buf_create();
        for (const char *block : order) {
            char name[64];
            M_snprintf(name, sizeof(name), "%s_%s", prefix, block);
            const char *v = M_hash_dict_get_direct(blocks, name);
            if (non_empty(v)) {
                M_buf_add_str(buf, v);
                M_buf_add_str(buf, "\r\n\r\n");
            }
            // Removing the block keeps the second pass from printing it again. It has to follow
            // the copy into buf, because v points into the dictionary.
            M_hash_dict_remove(blocks, name);
        }
        char start[16];
        M_snprintf(start, sizeof(start), "%s_", prefix);
        M_hash_dict_enum_t *e = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(blocks, &e);
        while (M_hash_dict_enumerate_next(blocks, e, &k, &v)) {
            // The prefix check is needed because the dictionary still holds the customer's blocks
            // while the merchant's copy is being built.
            if (M_str_eq_start(k, start) && non_empty(v)) {
                M_buf_add_str(buf, v);
                M_buf_add_str(buf, "\r\n\r\n");
            }
        }
        M_hash_dict_enumerate_free(e);
        M_buf_add_str(buf, "\r\n\r\n\r\n\r\n\r\n\r\n");
        *(M_str_eq(prefix, "merch") ? merch_text : cust_text) = M_buf_finish_str(buf, nullptr);
    }
    M_hash_dict_destroy(blocks);
}

/* ---- the customer's result text ------------------------------------------------------- */

char *u_txn_gen_done_message(const u_txn_st *txn)
{
    // Picks a text by going from the general outcome to the detailed one: action, then u_code,
    // then the merchant's card classes, and last the result number. The caller owns the returned
    // string in each case.
    if (!(txn->action & (RCPT_ACTIONS | u_act::CARDREQUEST | u_act::TAB)))
        return M_strdup(u_get_display_message(txn, 1));
    if (txn->u_code == 4)
        return M_strdup(u_get_display_message(txn, 67));
    if (txn->u_code == 2) {
        if (tab_with(txn, u_tab::OPEN) || u_pellorn_action_get_type(txn) == 7)
            return M_strdup(u_get_display_message(txn, 14));
        const int64_t auth = M_atofi100(rsp(txn, "authamount"));
        // A type 3 action without a positive authorized amount shows the balance instead of a
        // fixed message. Amounts are in hundredths, so a balance of 12.05 is read as 1205 and
        // printed as "$12.05".
        if (auth <= 0 && u_pellorn_action_get_type(txn) == 3) {
            // The sign stays with the amount: -0.50 is "$-0.50", never "$0.50".
            const int64_t  bal   = M_atofi100(rsp(txn, "balance"));
            // Adding 1 before negating avoids overflow for the smallest int64_t, whose positive
            // counterpart doesn't fit the type. For -50 this gives -(-49) + 1 = 50, which prints
            // as 0 and 50.
            const uint64_t mag   = bal < 0 ? static_cast<uint64_t>(-(bal + 1)) + 1 : static_cast<uint64_t>(bal);
            char          *text  = nullptr;
            M_asprintf(&text, "$%s%llu.%02llu", bal < 0 ? "-" : "", static_cast<unsigned long long>(mag / 100),
                       static_cast<unsigned long long>(mag % 100));
            return text;
        }
        // Approved: message 12 when there is no positive authorized amount, 13 when there is one.
        return M_strdup(u_get_display_message(txn, auth <= 0 ? 12 : 13));
    }
    // Merchants with card class 0x80, the bit that also switches on Interac in the BIN ranges, get
    // a text that tells an issuer's decline (11) from other failures (10). The result numbers
    // below are not consulted for them, apart from a cancel.
    if (txn->merchinfo != nullptr && (txn->merchinfo->cardclasses & 0x80)) {
        if (txn->result == RES_CANCELED)
            return M_strdup(u_get_display_message(txn, 3));
        return M_strdup(u_get_display_message(txn, M_str_istrue(rsp(txn, "issuer_decline")) ? 11 : 10));
    }
    uint64_t id;
    switch (txn->result) {
        case RES_BAD_READ:
            id = 47;
            break;
        case RES_EMV_CARD_DENY:
            id = 61;
            break;
        case RES_CARD_NOT_SUPPORTED:
            id = 5;
            break;
        case RES_DEVICE_NOT_LOADED:
            id = 62;
            break;
        case RES_FALLBACK_NOTALLOWED:
            id = 9;
            break;
        case RES_CANCELED:
            id = 3;
            break;
        default:
            // Results without a text of their own fall back on u_code: 1 gives message 63,
            // anything else message 10.
            id = txn->u_code == 1 ? 63 : 10;
            break;
    }
    return M_strdup(u_get_display_message(txn, id));
}

// Attaches the device's log once: a "u_qxdlog" already in the response is kept. Transactions
// without a device or with csv set get none, and neither does an empty log.
void u_txn_add_device_log(u_txn_st *txn)
{
    if (txn->dev == nullptr || txn->csv != nullptr || txn->response == nullptr ||
        M_hash_dict_get(txn->response, "u_qxdlog", nullptr))
        return;
    owned text(QX_dev_logging_get_buffer(reinterpret_cast<QX_dev_t *>(txn->dev)));
    if (non_empty(text.p))
        M_hash_dict_insert(txn->response, "u_qxdlog", text.p);
}

// Decides card-not-present from three signs, checked in turn: the KEY flag, the merchant's
// industry, and the request's "cardpresent". The first match wins and its reason is logged.
bool u_txn_iscnp(const u_txn_st *txn)
{
    if (txn->flags & U_FLAG_KEY) {
        debug_line(txn, "Transaction is cnp: %s", "KEY flag");
        return true;
    }
    if (txn->merchinfo != nullptr && (txn->merchinfo->industry & (0x2 | 0x4))) {
        debug_line(txn, "Transaction is cnp: %s", "Ecomm or Moto industry");
        return true;
    }
    const char *cp = nullptr;
    // A missing "cardpresent" says nothing and leaves the card as present; the key has to be there
    // with a value that isn't true.
    if (M_hash_dict_get(txn->request, "cardpresent", &cp) && !M_str_istrue(cp)) {
        debug_line(txn, "Transaction is cnp: cardpresent = %s", cp != nullptr ? cp : "");
        return true;
    }
    return false;
}

/* ---- BIN ranges of the merchant ------------------------------------------------------- */

bool u_txn_get_merchant_bins(const u_txn_st *txn, QZ_binranges **out, char *error, size_t error_len)
{
    *out = nullptr;
    // Builds the merchant's ranges in a local and hands them out at the very end, so *out is null
    // whenever the function returns false. On success the caller receives the object.
    QZ_binranges *bins = nullptr;
    if (QZ_binranges_create(&bins, nullptr, nullptr, nullptr, error, error_len) != QZ_BINRANGES_SUCCESS ||
        bins == nullptr)
        return false;
    const char *gift = txn->user_data != nullptr ? M_hash_dict_get_direct(txn->user_data, "gift_binrange") : nullptr;
    if (non_empty(gift)) {
        char err[256] = "";
        // A bad gift range or AID list is logged as a warning and the function still succeeds, so
        // one faulty merchant parameter doesn't stop card handling altogether. The local err keeps
        // these messages out of the caller's error buffer.
        if (!QZ_binranges_add_range(bins, gift, 512, err, sizeof(err))) {
            u_logging_log_txn(U_LOG_WARN, txn, "Failed to load merchant gift bin ranges: %s", err);
            debug_line(txn, "gift_binrange:\n%s", gift);
        }
    }
    const char *aids = txn->user_data != nullptr ? M_hash_dict_get_direct(txn->user_data, "cardparams") : nullptr;
    if (non_empty(aids)) {
        char err[256] = "";
        if (!QZ_binranges_add_raid(bins, aids, err, sizeof(err))) {
            u_logging_log_txn(U_LOG_WARN, txn, "Failed to load merchant AID list: %s", err);
            debug_line(txn, "AID list:\n%s", aids);
        }
    }
    // Without merchant data the classes are 0, which turns debit, Interac and EBT all off. For
    // debit and EBT, either of the two bits is enough: classes 0x8 alone enables debit.
    const uint32_t classes = txn->merchinfo != nullptr ? txn->merchinfo->cardclasses : 0;
    QZ_binranges_set_supports_debit(bins, (classes & (0x4 | 0x8)) != 0);
    QZ_binranges_set_supports_interac(bins, (classes & 0x80) != 0);
    QZ_binranges_set_supports_ebt(bins, (classes & (0x10 | 0x20)) != 0);
    *out = bins;
    return true;
}

/* ---- standin ---------------------------------------------------------------------------- */

bool u_txn_store_eligible_txn(const u_txn_st *txn)
{
    // A transaction may be stored for later when two things hold: the setup allows it, and the
    // server could not be reached. Cheap checks come first and rule out disabled standin, csv, the
    // NOSTANDIN flag and a transaction that is already stored.
    if (txn->merchinfo == nullptr || txn->db_user_id == 0 || !setting_true(SET_STANDIN) || txn->csv != nullptr ||
        (txn->flags & U_FLAG_NOSTANDIN) || txn->stored || !u_txn_store_eligible_uaction(txn))
        return false;
    // Server class 5 is enough by itself; the response codes are examined for the other classes.
    bool unreachable = txn->server_class == 5;
    if (!unreachable) {
        const char *msoft = srv(txn, "msoft_code");
        // For "spdh", CONN_MAXATTEMPTS is the one code accepted. Other processors also accept
        // CONN_MAXSENDS, a TIMEOUT code and three host codes, so a TIMEOUT makes a transaction
        // eligible there but not here.
        if (proc_is_spdh(txn))
            unreachable = M_str_caseeq(msoft, "CONN_MAXATTEMPTS");
        else
            unreachable = M_str_caseeq(srv(txn, "code"), "TIMEOUT") || any_of(msoft, {"CONN_MAXATTEMPTS",
                                                                                      "CONN_MAXSENDS"}) ||
                          any_of(srv(txn, "phard_code"), {"NOREPLY", "RETRY", "SYSTEM_ERROR"});
    }
    return unreachable && u_txn_store_eligible_action(txn);
}

// The order of the checks matters where several apply: a passthrough with the deny-list flag gives
// 3, not 4. Type 1 is the ordinary case.
int u_txn_stored_tran_type(const u_txn_st *txn)
{
    if (txn->action == u_act::TAB)
        return 2;
    if (txn->action & u_act::PASSTHROUGH)
        return 3;
    if (txn->flags & U_FLAG_DENYLISTQUEUE)
        return 4;
    return 1;
}

// Marks the response when standin is switched on and would have applied to this transaction, so
// the caller can see that it was not initialized. Transactions that aren't eligible are left
// unmarked.
void u_txn_set_standin_initalize_failure(u_txn_st *txn)
{
    if (setting_true(SET_STANDIN) && !(txn->flags & U_FLAG_NOSTANDIN) && u_txn_store_eligible_uaction(txn) &&
        u_txn_store_eligible_action(txn) && txn->response != nullptr)
        M_hash_dict_insert(txn->response, "u_standin", "not_initialized");
}

// Computes the reasons that forbid standin and tab for this card. Each set bit in the results is a
// reason against; mask collects the reasons that the merchant's setup lets pass, and they are
// cleared from what the card library reports.
void u_validate_standin_tab(u_txn_st *txn)
{
    const M_hash_dict_t *flags  = txn->merchinfo != nullptr ? txn->merchinfo->term_flags : nullptr;
    auto                 has    = [flags](const char *n) { return flags != nullptr && M_hash_dict_get(flags, n, nullptr); };
    const bool           pin    = has("emvpin_standin_allowed");
    const bool           debit  = has("debit_standin_allowed");
    const bool           no_oda = has("emvoda_none_standin_allowed");
    debug_line(txn, "Standin allows: EMV PIN = %s, Debit = %s, No ODA = %s", pin ? "yes" : "no",
               debit ? "yes" : "no", no_oda ? "yes" : "no");

    const uint32_t cardtype   = static_cast<uint32_t>(txn->cardtype);
    const bool     debit_type = (cardtype & CARDTYPE_DEBIT) != 0;
    uint64_t       mask       = 0;
    if (QZ_card_features(txn->card) & QZ_CARD_FEATURE_CHIP) {
        if (pin) {
            mask |= QZ_STORE_RESULT_ONLINEPIN;
            debug_line(txn, "Adding to Standin allow mask: QZ_STORE_RESULT_ONLINEPIN");
        }
        if (no_oda) {
            mask |= QZ_STORE_RESULT_ODA_NOTPERFORMED;
            debug_line(txn, "Adding to Standin allow mask: QZ_STORE_RESULT_ODA_NOTPERFORMED");
        }
        if (debit_type && debit) {
            // A plain assignment loses nothing here: the two bits that may have been set above are
            // both part of the new value.
            mask = QZ_STORE_RESULT_ODA_NOTPERFORMED | QZ_STORE_RESULT_ONLINEPIN |
                   QZ_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN | QZ_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED |
                   QZ_STORE_RESULT_CVM_UNRECOGNIZED;
            debug_line(txn, "Adding to Standin allow mask: "
                            "QZ_STORE_RESULT_ODA_NOTPERFORMED|QZ_STORE_RESULT_ONLINEPIN|"
                            "QZ_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN|QZ_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED|"
                            "QZ_STORE_RESULT_CVM_UNRECOGNIZED");
        }
    }
    if (debit_type && debit) {
        mask |= 0x804;
        debug_line(txn, "Adding to Standin allow mask: QZ_STORE_RESULT_ONLINEPIN");
    }
    if (txn->merchinfo == nullptr || txn->merchinfo->country != 124) {
        mask |= 0x580;
        debug_line(txn, "Adding to Standin allow mask: "
                        "QZ_STORE_RESULT_ELECTRON|QZ_STORE_RESULT_CONTACTLESS|QZ_STORE_RESULT_SERVICE_2");
    }
    // Has to come after all the additions, since it withdraws every exception for this processor
    // and leaves the card library's reasons untouched.
    if (proc_is_spdh(txn)) {
        mask = 0;
        debug_line(txn, "Clearing Standin allow mask: Processor does not allow exceptions");
    }

    const uint64_t standin_orig = QZ_card_can_standin(txn->card);
    // Clears the allowed reasons and keeps the rest: with reasons 0x584 and mask 0x580, 0x4
    // remains and still forbids standin.
    uint64_t       standin      = standin_orig & ~mask;
    if (mask != 0)
        debug_line(txn, "Applying Standin allow mask to standin prohibit reasons, orig: %llu, mask: %llu, new: %llu",
                   static_cast<unsigned long long>(standin_orig), static_cast<unsigned long long>(mask),
                   static_cast<unsigned long long>(standin));
    const uint32_t standin_types = txn->merchinfo != nullptr ? txn->merchinfo->standin_cardtypes : 0;
    // These conditions can't be waived by the mask, so they overwrite the result with a nonzero
    // value. Without merchant data standin_types is 0, which always ends up here. The tab result
    // is computed separately and isn't affected.
    if (txn->mac_gen_required || txn->mac_verify_required || (cardtype & standin_types) == 0) {
        standin = 1;
        debug_line(txn, "Disallowing standin because MACing required or not standin allowed card type");
    }

    const uint64_t tab_orig = QZ_card_can_tab(txn->card);
    uint64_t       tab      = tab_orig & ~mask;
    if (mask != 0)
        debug_line(txn, "Applying Standin allow mask to tab prohibit reasons, orig: %llu, mask: %llu, new: %llu",
                   static_cast<unsigned long long>(tab_orig), static_cast<unsigned long long>(mask),
                   static_cast<unsigned long long>(tab));

    // Added after the mask has been applied, so no merchant exception can clear it. It counts
    // against both standin and tab.
    if (QZ_card_features(txn->card) & QZ_CARD_FEATURE_EXPIRED) {
        standin |= QZ_STORE_RESULT_EXPIRED;
        tab |= QZ_STORE_RESULT_EXPIRED;
        debug_line(txn, "Adding expired flag to standin prohibit reasons because card is expired");
    }
    txn->standin_prohibit = static_cast<int32_t>(standin);
    txn->tab_prohibit     = static_cast<int32_t>(tab);
}

/* ---- chip data -------------------------------------------------------------------------- */

bool u_merge_icc(u_txn_st *txn, const char *tlv_hex)
{
    // Adds new chip data to the card's "icc" value. False is returned when the merge fails, and
    // the stored data then stays as it was; having nothing to add counts as success.
    if (!non_empty(tlv_hex))
        return true;
    owned old(u_enc_dict_get_direct(txn->card_data, "icc"));
    if (!non_empty(old.p)) {
        // The first chip data is stored as given, without being parsed, so malformed text would
        // first show up in a later merge or when the tags are read.
        u_enc_dict_insert(txn->card_data, "icc", tlv_hex);
        return true;
    }
    owned merged(M_tlv_merge_tlv(old.p, tlv_hex, nullptr, 0));
    if (merged.p == nullptr)
        return false;
    u_enc_dict_insert(txn->card_data, "icc", merged.p);
    return true;
}
