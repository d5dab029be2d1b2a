// Tessaly processor receipt layouts: the 40-column store layout and the
// 70-column e-commerce layout.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_json.h>
#include <zorvane/receipt.h>

#include "receipt/m_rcpt_int.hpp"
#include "receipt/m_rcpt_plain_int.hpp"

#include <initializer_list>

using namespace zorvane::rcpt;

namespace {

// Handed to init_state as the line width of the store layout and used again in store_signature for
// the length of the signature line, so the line fits the receipt it is printed on.
constexpr size_t STORE_WIDTH = 40;
// The e-commerce table is built by hand to this width. Changing the constant alone is not enough:
// the border, the header text, the indents and the field widths further down are written out as
// numbers that add up to 70.
constexpr size_t ECOMM_WIDTH = 70;

// A value of the "rcpt_custom" pairs (new text or NULL).
char *custom_value(const M_hash_dict_t *d, const char *key)
{
    // rcpt_custom packs several values into one string, such as
    // refnum:1234,correction_type:purchase, and is parsed again on each call.
    const char *custom = get(d, "rcpt_custom");
    if (M_str_isempty(custom))
        return nullptr;
    M_hash_dict_t *pairs = M_hash_dict_deserialize(custom, M_str_len(custom), ',', ':', '"', '"', 0);
    // The value is copied because the one held by pairs goes away with them on the next line. The
    // caller owns the copy and releases it with M_free.
    char          *v     = M_strdup(M_hash_dict_get_direct(pairs, key));
    M_hash_dict_destroy(pairs);
    return v;
}

// Gives the letter printed after the reference number: t becomes H and r becomes T, ignoring case.
// Other modes pass through as stored, so the result is either a literal or a pointer borrowed from
// the dictionary and must not be freed.
const char *entry_letter(const M_hash_dict_t *d)
{
    const char *m = get(d, "rcpt_entry_mode");
    if (M_str_caseeq(m, "t"))
        return "H";
    if (M_str_caseeq(m, "r"))
        return "T";
    return m;
}

// Three codes are spelled out and the rest are printed as stored, so mc gives Mastercard while
// visa stays visa. As with entry_letter, the result is not the caller's to free.
const char *card_brand(const M_hash_dict_t *d)
{
    const char *c = get(d, "cardtype");
    if (M_str_caseeq(c, "disc"))
        return "Discover";
    if (M_str_caseeq(c, "mc"))
        return "Mastercard";
    if (M_str_caseeq(c, "amex"))
        return "American Express";
    return c;
}

// The processor data, read afresh for each use (destroy it).
M_json_node_t *processor_data(const M_hash_dict_t *d)
{
    const char *t = get(d, "tessaly_rcpt_data");
    if (M_str_isempty(t))
        return nullptr;
    // Strings read out of this tree are borrowed from it, so rows have to be built before the
    // caller destroys it.
    return M_json_read(t, M_str_len(t), M_JSON_READER_REPLACE_BAD_CHARS, nullptr, nullptr, nullptr, nullptr);
}

// The fallback depends on whether the key exists, not on what it holds. Without merch_name the
// English receipt prints Unknown Merchant Name (message 37).
const char *text_or(const M_rcpt_plain_t *st, const char *key, uint32_t missing_msg)
{
    const char *v = nullptr;
    return M_hash_dict_get(st->data, key, &v) ? v : text(st, missing_msg);
}

// Passes the value on without a check of its own; what an unset value adds is up to
// M_rcpt_plain_format_left.
void left_if_set(M_rcpt_plain_t *st, const char *v, M_list_str_t *lines)
{
    M_rcpt_plain_format_left(st, v, lines);
}

// ---- store layout ----

void store_merch_info(M_rcpt_plain_t *st, const char *prefix)
{
    M_list_str_t *lines = M_list_str_create(M_LIST_STR_NONE);
    M_rcpt_plain_format_center(st, text(st, 2), lines);
    // A duplicate is marked twice on the store layout, here at the top and again at the end in
    // store_notice.
    if (M_rcpt_is_duplicate(st->data)) {
        add_empty(lines);
        M_rcpt_plain_format_center(st, M_rcpt_get_duplicate(st->attrs.lang), lines);
    }
    add_empty(lines);
    left_if_set(st, text_or(st, "merch_name", 37), lines);
    left_if_set(st, text_or(st, "merch_addr1", 38), lines);
    for (const char *k : {"merch_addr2", "merch_addr3", "merch_phone", "merch_email", "merch_url"})
        left_if_set(st, get(st->data, k), lines);
    store(st, prefix, "merch_info", lines);
}

void store_type(M_rcpt_plain_t *st, const char *prefix)
{
    const char *action = action_of(st->data);
    // Returns before the list is created, because store is what destroys a list. Without an action
    // there is no type entry in the output at all, rather than an empty one.
    if (M_str_isempty(action))
        return;
    M_list_str_t *lines = M_list_str_create(M_LIST_STR_NONE);
    char         *corr  = custom_value(st->data, "correction_type");
    char         *l     = label(st, 4);
    M_rcpt_plain_format_left_prefix(st, l, M_rcpt_get_tran_type_tessaly(action, corr, st->attrs.lang), lines);
    M_free(l);
    M_free(corr);
    store(st, prefix, "type", lines);
}

void store_money(M_rcpt_plain_t *st, const char *prefix, bool is_customer)
{
    const M_hash_dict_t *d     = st->data;
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    const char          *acct  = M_rcpt_get_acct_type(d, st->attrs.lang);
    // Either value is enough for the line: the brand goes on the left beside the label, the
    // account type on the right.
    if (is_set(d, "cardtype") || acct != nullptr) {
        char *l = label(st, 44);
        M_rcpt_plain_format_left_right(st, l, card_brand(d), nullptr, acct, lines);
        M_free(l);
    }
    char *v = M_rcpt_format_subtotal(d, &st->attrs);
    label_value(st, 60, v, lines);
    M_free(v);
    char *auth = M_rcpt_format_authamount(d, &st->attrs);
    // A partial approval adds two lines, the approved amount and what is still due. When
    // authamount is not above zero both are left out, but auth may have been formatted already, so
    // it is freed outside the block.
    if (auth != nullptr && above_zero(get(d, "authamount"))) {
        label_value(st, 70, auth, lines);
        char *due = M_rcpt_format_amount_due(d, &st->attrs);
        label_value(st, 67, due, lines);
        M_free(due);
    }
    M_free(auth);
    const char *tip = nullptr;
    // The presence of examount decides, not its size: u_tip is read only when the key examount is
    // missing.
    if (!M_hash_dict_get(d, "examount", &tip))
        tip = get(d, "u_tip");
    label_money_above_zero(st, 61, tip, lines);
    label_money_above_zero(st, 66, get(d, "cashbackamount"), lines);
    label_money_above_zero(st, 73, get(d, "surchargeamount"), lines);
    label_money_above_zero(st, 64, get(d, "tax"), lines);
    v = M_rcpt_format_total_amount(d, &st->attrs);
    label_value(st, 69, v, lines);
    M_free(v);
    // The balance goes on the customer copy only; the merchant copy omits it even when it is set.
    if (is_customer && is_set(d, "balance"))
        label_money(st, 77, get(d, "balance"), lines, false);
    store(st, prefix, "money", lines);
}

void store_reference(M_rcpt_plain_t *st, const char *prefix)
{
    const M_hash_dict_t *d     = st->data;
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    // Never more than the last four digits of the account number.
    char *acct_masked = mask_account(get(d, "account"));
    label_value(st, 12, acct_masked, lines);
    M_free(acct_masked);
    char *t = M_rcpt_format_time(d, &st->attrs);
    label_value(st, 47, t, lines);
    M_free(t);
    char       *refnum = custom_value(d, "refnum");
    const char *letter = entry_letter(d);
    // One of the two values is enough for the line. With refnum 1234 and entry mode t the right
    // side reads 1234 H.
    if (!M_str_isempty(refnum) || !M_str_isempty(letter)) {
        char *right = nullptr;
        M_asprintf(&right, "%s %s", M_str_safe(refnum), M_str_safe(letter));
        M_rcpt_plain_format_left_right(st, nullptr, "REFERENCE: ", nullptr, right, lines);
        M_free(right);
    }
    M_free(refnum);
    label_value(st, 56, get(d, "auth"), lines);
    for (const char *k : {"rcpt_emv_name", "rcpt_emv_aid", "rcpt_emv_tvr", "rcpt_emv_tsi"})
        left_if_set(st, get(d, k), lines);
    store(st, prefix, "reference", lines);
}

bool flow_reversed(const M_hash_dict_t *d)
{
    // Looks for the word anywhere in the flags and ignores case, so it is found among other flags
    // too.
    return M_str_casestr(get(d, "u_flowflags"), "reversed") != nullptr;
}

// Builds the block from top to bottom: remarks about the card and chip, the order references, then
// one centered result line. The remarks and the result are worked out separately from the same
// data, so a change to one set of conditions does not carry over to the other.
void store_disposition(M_rcpt_plain_t *st, const char *prefix, bool is_customer)
{
    const M_hash_dict_t *d     = st->data;
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    const char          *code  = nullptr;
    // When orig_code is present it stands in for code in all the tests below. The hard code is
    // chosen the same way further down, with orig_phard_code ahead of phard_code.
    if (!M_hash_dict_get(d, "orig_code", &code))
        code = get(d, "code");
    char *line = nullptr;
    // Card removal is tested first, so data that meets both conditions prints the 991 line and not
    // the 990 one.
    if (card_removed(d)) {
        M_asprintf(&line, "%s - 991", M_str_safe(text(st, 13)));
    } else if ((value_is(d, "u_errorcode", "emv_card_deny") && flow_reversed(d)) ||
               value_is(d, "reversal_reason", "carddecline") || value_is(d, "offline_decline", "carddecline")) {
        M_asprintf(&line, "%s - 990", M_str_safe(text(st, 14)));
    }
    if (line != nullptr) {
        M_rcpt_plain_format_left(st, line, lines);
        add_empty(lines);
        M_free(line);
        // The same variable carries the result line at the end of the block, so it must not keep
        // pointing at the freed string.
        line = nullptr;
    }
    // The PIN status and the swiped-chip remark are tied to the code auth alone. The code success
    // also leads to message 21 below, but adds neither of them.
    if (M_str_caseeq(code, "auth")) {
        M_rcpt_plain_format_left(st, M_rcpt_get_pin_status(d, st->attrs.lang), lines);
        if (value_is(d, "rcpt_entry_mode", "f"))
            M_rcpt_plain_format_left(st, text(st, 15), lines);
    }
    if (M_str_istrue(get(d, "u_emv_chip_malfunction")))
        M_rcpt_plain_format_left(st, text(st, 16), lines);
    if (is_set(d, "authamount"))
        M_rcpt_plain_format_left(st, text(st, 19), lines);
    add_empty(lines);
    const char *order = nullptr;
    // ptrannum fills in as the invoice number only when the data has no ordernum key.
    if (!M_hash_dict_get(d, "ordernum", &order))
        order = get(d, "ptrannum");
    label_value(st, 50, order, lines);
    label_value(st, 53, get(d, "ttid"), lines);
    add_empty(lines);

    const char *issuer = get(d, "rcpt_issuer_resp_code");
    const char *host   = get(d, "rcpt_resp_code");
    const char *hard   = nullptr;
    if (!M_hash_dict_get(d, "orig_phard_code", &hard))
        hard = get(d, "phard_code");
    uint32_t msg;
    // The first matching branch picks the message, so the order counts: a canceled transaction
    // whose code is tout prints message 22, Transaction Canceled, and never reaches the test that
    // would give 25.
    if (M_str_caseeq(code, "auth") || M_str_caseeq(code, "success")) {
        msg = 21;
    } else if (value_is(d, "u_errorcode", "canceled")) {
        msg = 22;
    } else if (M_str_caseeq(code, "tout") || M_str_caseeq(code, "call") || flow_reversed(d) ||
               M_str_caseeq(hard, "call")) {
        msg = 25;
        // A reversed flow prints Transaction Not Completed without response codes. The other cases
        // of this branch, such as tout, keep the codes they have.
        if (flow_reversed(d)) {
            issuer = nullptr;
            host   = nullptr;
        }
    } else if (value_is(d, "cardtype", "interac")) {
        // For interac, these issuer codes count as a decline even when issuer_decline is not set.
        // Issuer code 51 without the flag gives message 24, while 91 without it gives 25. Other
        // card types go by the flag alone.
        static const char *const declines[] = {"05", "51", "54", "55", "57", "58",
                                               "61", "62", "65", "75", "82", "92"};
        bool                     declined   = M_str_istrue(get(d, "issuer_decline"));
        for (const char *c : declines)
            declined = declined || M_str_eq(issuer, c);
        msg = declined ? 24 : 25;
    } else {
        msg = M_str_istrue(get(d, "issuer_decline")) ? 24 : 25;
    }
    // With issuer code 05, message 24 and host code 100 the line reads 05 Transaction Not Approved
    // 100. M_str_safe covers the codes that are missing or were dropped above.
    M_asprintf(&line, "%s %s %s", M_str_safe(issuer), M_str_safe(text(st, msg)), M_str_safe(host));
    M_rcpt_plain_format_center(st, line, lines);
    M_free(line);
    // The merchant copy shows the form factor whenever it is set. The customer copy needs
    // ff_on_cust as well, which M_rcpt_generate_plain_tessaly takes from the industry bits.
    if ((!is_customer || st->ff_on_cust) && is_set(d, "rcpt_emv_form_factor")) {
        add_empty(lines);
        M_rcpt_plain_format_left_right(st, nullptr, "FF/DT", nullptr, get(d, "rcpt_emv_form_factor"), lines);
    }
    store(st, prefix, "disposition", lines);
}

// Called for the merchant copy only, which is why the prefix is fixed and there is no is_customer
// argument. The block is stored in both cases, with either a line to sign or the electronic
// signature text.
void store_signature(M_rcpt_plain_t *st)
{
    const M_hash_dict_t *d     = st->data;
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    if (M_rcpt_need_signature_line(d)) {
        M_rcpt_plain_format_left(st, text(st, 27), lines);
        add_empty(lines);
        char *sig = M_rcpt_get_signature_line(d, STORE_WIDTH);
        M_rcpt_plain_format_left(st, sig, lines);
        M_free(sig);
        add_empty(lines);
        M_rcpt_plain_format_center(st, M_rcpt_get_signature_agreement(d, st->attrs.lang), lines);
    } else {
        M_rcpt_plain_format_center(st, M_rcpt_get_signature_electronic(d, st->attrs.lang), lines);
    }
    store(st, "merch_", "signature", lines);
}

void store_notice(M_rcpt_plain_t *st, const char *prefix, bool is_customer)
{
    M_list_str_t *lines = M_list_str_create(M_LIST_STR_NONE);
    M_rcpt_plain_format_center(st, M_rcpt_get_notice(st->attrs.lang), lines);
    add_empty(lines);
    M_rcpt_plain_format_center(st, M_rcpt_get_whos_copy(is_customer, st->attrs.lang), lines);
    if (M_rcpt_is_duplicate(st->data)) {
        add_empty(lines);
        M_rcpt_plain_format_center(st, M_rcpt_get_duplicate(st->attrs.lang), lines);
    }
    store(st, prefix, "notice", lines);
}

// Produces one full copy, block by block. Each block is stored under its own prefixed name, so
// both copies fit into the one output dictionary: the type block, for example, becomes cust_type
// and merch_type.
void store_copy(M_rcpt_plain_t *st, const M_rcpt_config_t *config, bool is_customer)
{
    const char *prefix = is_customer ? "cust_" : "merch_";
    // Has to come before the blocks, since they take the language and the formatting from
    // st->attrs. It runs again for the second copy because the attributes are set up per copy.
    M_rcpt_setup_rcpt_attrs(&st->attrs, config, is_customer);
    store_merch_info(st, prefix);
    store_type(st, prefix);
    store_money(st, prefix, is_customer);
    store_reference(st, prefix);
    store_disposition(st, prefix, is_customer);
    if (!is_customer)
        store_signature(st);
    store_notice(st, prefix, is_customer);
}

// ---- e-commerce layout ----

void ecomm_merch_info(M_rcpt_plain_t *st, const char *prefix)
{
    M_list_str_t *lines = M_list_str_create(M_LIST_STR_NONE);
    M_rcpt_plain_format_center(st, text(st, 3), lines);
    add_empty(lines);
    M_rcpt_plain_format_center(st, text_or(st, "merch_name", 37), lines);
    M_rcpt_plain_format_center(st, text_or(st, "merch_addr1", 38), lines);
    // The second and third address lines have no fallback text, unlike the name, the first address
    // line and the URL.
    M_rcpt_plain_format_center(st, get(st->data, "merch_addr2"), lines);
    M_rcpt_plain_format_center(st, get(st->data, "merch_addr3"), lines);
    add_empty(lines);
    M_rcpt_plain_format_center(st, text_or(st, "merch_url", 41), lines);
    store(st, prefix, "merch_info", lines);
}

// Writes the reference block and may also remove amounts from st->data, so it does more than
// format. ecomm_line_items reads those same keys afterwards and depends on this having run.
void ecomm_reference(M_rcpt_plain_t *st, const char *prefix)
{
    M_hash_dict_t *d      = st->data;
    M_list_str_t  *lines  = M_list_str_create(M_LIST_STR_NONE);
    const char    *action = action_of(d);
    if (!M_str_isempty(action)) {
        char *corr = custom_value(d, "correction_type");
        char *l    = label(st, 5);
        M_rcpt_plain_format_left_prefix(st, l, M_rcpt_get_tran_type_tessaly(action, corr, st->attrs.lang), lines);
        M_free(l);
        if (M_str_caseeq(corr, "purchase")) {
            for (const char *k : {"surchargeamount", "tax", "examount"}) {
                // For a purchase correction, amounts of zero are taken out so that
                // ecomm_line_items prints no row for them. The match is on the exact text: 0.00 is
                // removed, 0 is not. The removal lasts, so the merchant copy built later from the
                // same state lacks them too.
                if (M_str_eq(get(d, k), "0.00"))
                    M_hash_dict_remove(d, k);
            }
        }
        M_free(corr);
    }
    // custref takes the place of a missing order number, and without either the line is left out.
    const char *order = is_set(d, "ordernum") ? get(d, "ordernum") : get(d, "custref");
    if (!M_str_isempty(order)) {
        char *l = label(st, 48);
        M_rcpt_plain_format_left_prefix(st, l, order, lines);
        M_free(l);
    }
    char *l47 = label(st, 47);
    char *l57 = label(st, 57);
    char *t   = M_rcpt_format_time(d, &st->attrs);
    M_rcpt_plain_format_left_right(st, l47, t, l57, get(d, "auth"), lines);
    M_free(t);
    M_free(l47);
    M_free(l57);
    char *refnum = custom_value(d, "refnum");
    char *codes  = nullptr;
    // Issuer code 05 and host code 100 give 05/100. The slash is printed even when a code is
    // missing.
    M_asprintf(&codes, "%s/%s", M_str_safe(get(d, "rcpt_issuer_resp_code")), M_str_safe(get(d, "rcpt_resp_code")));
    // Without a reference number its label is dropped as well, while the response codes on the
    // right are still printed.
    M_rcpt_plain_format_left_right(st, M_str_isempty(refnum) ? nullptr : "REFERENCE: ", refnum,
                                   "Response / ISO Code: ", codes, lines);
    M_free(codes);
    M_free(refnum);
    store(st, prefix, "reference", lines);
}

// Pads short values with spaces and cuts long ones on the right, so the columns after it stay in
// place. A missing value becomes a blank field of the full width.
void add_field(M_buf_t *b, const char *v, size_t width)
{
    M_buf_add_str_just(b, M_str_safe(v), M_STR_JUSTIFY_LEFT_TRUNC_RIGHT, ' ', width);
}

// Finishes the buffer and takes it over, so callers must not use or destroy b afterwards. The row
// text is freed right after the insert, which relies on the list keeping its own copy.
void add_row(M_list_str_t *lines, M_buf_t *b)
{
    char *row = M_buf_finish_str(b, nullptr);
    M_list_str_insert(lines, row != nullptr ? row : "");
    M_free(row);
}

// A row of the right-hand column: "|", the indent, the label (14), a space,
// the value and " |". Values wider than 8 take room from the indent, so the
// row stays 70 wide and nothing is cut.
void add_value_row(M_list_str_t *lines, const char *label_text, const char *value)
{
    const size_t vlen   = M_str_len(value);
    // The limit of 52 is where the indent reaches zero: 44 - (52 - 8) = 0. A larger width would
    // make the unsigned subtraction below wrap around to a huge fill.
    const size_t vwidth = vlen > 8 ? (vlen > 52 ? 52 : vlen) : 8;
    M_buf_t     *b      = M_buf_create();
    M_buf_add_byte(b, '|');
    // The value 1234.50USD is 10 long, so the indent shrinks to 42 and the row is 1 + 42 + 14 + 1
    // + 10 + 2 = 70.
    M_buf_add_fill(b, ' ', 44 - (vwidth - 8));
    add_field(b, label_text, 14);
    M_buf_add_byte(b, ' ');
    add_field(b, value, vwidth);
    M_buf_add_str(b, " |");
    add_row(lines, b);
}

// Covers three numeric currency codes; any other number, including an unset 0, prints as USD.
const char *currency_code(int32_t currency)
{
    switch (currency) {
        case 124:
            return "CAD";
        case 978:
            return "EUR";
        case 826:
            return "GBP";
        default:
            return "USD";
    }
}

void ecomm_line_items(M_rcpt_plain_t *st, const char *prefix, const M_rcpt_config_t *config)
{
    M_hash_dict_t *d      = st->data;
    M_list_str_t  *lines  = M_list_str_create(M_LIST_STR_NONE);
    M_json_node_t *pdata  = processor_data(d);
    char           border[71];
    for (size_t i = 0; i < 70; i++)
        border[i] = '-';
    border[70] = '\0';
    M_list_str_insert(lines, border);
    // The headings sit at the start positions of the item fields below, so both have to be changed
    // together.
    M_list_str_insert(lines, "| Item     Description                 Qty   Amount         Subtotal |");
    const M_json_node_t *items = M_json_object_value(pdata, "items");
    for (size_t i = 0; i < M_json_array_len(items); i++) {
        const M_json_node_t *it = M_json_array_at(items, i);
        M_buf_t             *b  = M_buf_create();
        // With separators the fields add up to the border's width: 2 + 8 + 1 + 27 + 1 + 5 + 1 + 14
        // + 1 + 8 + 2 = 70.
        M_buf_add_str(b, "| ");
        add_field(b, M_json_object_value_string(it, "sku"), 8);
        M_buf_add_byte(b, ' ');
        add_field(b, M_json_object_value_string(it, "descr"), 27);
        M_buf_add_byte(b, ' ');
        add_field(b, M_json_object_value_string(it, "qty"), 5);
        M_buf_add_byte(b, ' ');
        add_field(b, M_json_object_value_string(it, "amount"), 14);
        M_buf_add_byte(b, ' ');
        add_field(b, M_json_object_value_string(it, "subtotal"), 8);
        M_buf_add_str(b, " |");
        add_row(lines, b);
    }
    const M_json_node_t *fees = M_json_object_value(pdata, "fees");
    for (size_t i = 0; i < M_json_array_len(fees); i++) {
        const M_json_node_t *f = M_json_array_at(fees, i);
        M_buf_t             *b = M_buf_create();
        M_buf_add_byte(b, '|');
        // Puts the fee name in the same column as the labels of add_value_row. Here the value
        // field stays at 8, so a longer fee value is cut.
        M_buf_add_fill(b, ' ', 44);
        add_field(b, M_json_object_value_string(f, "name"), 14);
        M_buf_add_byte(b, ' ');
        add_field(b, M_json_object_value_string(f, "val"), 8);
        M_buf_add_str(b, " |");
        add_row(lines, b);
    }
    // The items and fees have been copied into rows by now, and what follows reads only the
    // dictionary and the configuration.
    M_json_node_destroy(pdata);
    // A reversal goes straight from the fees to the total, without the surcharge, tax and tip
    // rows.
    if (!value_is(d, "action_trans", "reversal")) {
        static const struct {
            const char *key;
            uint32_t    msg;
        } extras[] = {{"surchargeamount", 73}, {"tax", 64}, {"examount", 61}};
        for (const auto &e : extras) {
            if (is_set(d, e.key))
                add_value_row(lines, text(st, e.msg), get(d, e.key));
        }
    }
    // The total as money (two decimals) followed by the currency code.
    char *total = M_str_dot_money_out(get(d, "amount"));
    char *value = nullptr;
    M_asprintf(&value, "%s%s", M_str_safe(total), currency_code(config->currency));
    // A preauth is labeled as an authorized amount (message 71) instead of a total (message 69).
    add_value_row(lines, text(st, value_is(d, "action_trans", "preauth") ? 71 : 69), value);
    M_free(value);
    M_free(total);
    M_list_str_insert(lines, border);
    store(st, prefix, "line_items", lines);
}

void ecomm_customer_info(M_rcpt_plain_t *st, const char *prefix)
{
    M_list_str_t  *lines     = M_list_str_create(M_LIST_STR_NONE);
    const bool     recurring = M_str_eq(get(st->data, "recurring"), "recurring");
    M_json_node_t *pdata     = processor_data(st->data);
    M_list_str_insert(lines, "Customer Information");
    // Ship To starts at column 35 in both headings, matching the 34 wide billing field plus one
    // space in the rows below.
    M_list_str_insert(lines, recurring ? "                                   Ship To:"
                                       : "Bill To:                           Ship To:");
    const M_json_node_t *cust = M_json_object_value(pdata, "customer");
    for (const char *f : {"name", "addr1", "addr2", "addr3", "city", "state", "zip", "country"}) {
        char bkey[32], skey[32];
        M_snprintf(bkey, sizeof(bkey), "bill_%s", f);
        M_snprintf(skey, sizeof(skey), "ship_%s", f);
        // Recurring payments show no billing address: the values are left out here just as the
        // heading is above, and the shipping column keeps its place.
        const char *bill = recurring ? nullptr : M_json_object_value_string(cust, bkey);
        const char *ship = M_json_object_value_string(cust, skey);
        // A row is skipped only when both sides are empty, so a filled addr2 on one side leaves a
        // blank on the other and the two addresses stay level.
        if (M_str_isempty(bill) && M_str_isempty(ship))
            continue;
        M_buf_t *b = M_buf_create();
        add_field(b, bill, 34);
        M_buf_add_byte(b, ' ');
        add_field(b, ship, 35);
        add_row(lines, b);
    }
    M_json_node_destroy(pdata);
    store(st, prefix, "customer_info", lines);
}

void ecomm_refund_policy(M_rcpt_plain_t *st, const char *prefix)
{
    M_list_str_t  *lines = M_list_str_create(M_LIST_STR_NONE);
    M_json_node_t *pdata = processor_data(st->data);
    M_rcpt_plain_format_center(st, "RETURNS & REFUND POLICY", lines);
    M_rcpt_plain_format_center(st, M_json_object_value_string(pdata, "policy"), lines);
    M_json_node_destroy(pdata);
    store(st, prefix, "refund_policy", lines);
}

// The e-commerce counterpart of store_copy. ecomm_reference must stay ahead of ecomm_line_items,
// because it removes the zero amounts that the table would otherwise list.
void ecomm_copy(M_rcpt_plain_t *st, const M_rcpt_config_t *config, bool is_customer)
{
    const char *prefix = is_customer ? "cust_" : "merch_";
    M_rcpt_setup_rcpt_attrs(&st->attrs, config, is_customer);
    ecomm_merch_info(st, prefix);
    ecomm_reference(st, prefix);
    ecomm_line_items(st, prefix, config);
    ecomm_customer_info(st, prefix);
    ecomm_refund_policy(st, prefix);
}

} // namespace

extern "C" {

M_hash_dict_t *M_rcpt_generate_plain_tessaly_ecomm(M_hash_dict_t *data, const M_rcpt_config_t *config)
{
    if (config == nullptr)
        return nullptr;
    // Declared without an initializer, so init_state has to run before anything else touches it.
    M_rcpt_plain_t st;
    init_state(&st, data, ECOMM_WIDTH, "\r\n");
    ecomm_copy(&st, config, true);
    // The customer copy is unconditional; the merchant copy depends on the industry bits and is
    // added to the same output.
    if (M_rcpt_generate_merch_copy(config->industry))
        ecomm_copy(&st, config, false);
    return st.out;
}

M_hash_dict_t *M_rcpt_generate_plain_tessaly(M_hash_dict_t *data, const M_rcpt_config_t *config)
{
    if (config == nullptr)
        return nullptr;
    // Bit 4 of the industry hands the whole job to the e-commerce layout before any store state is
    // set up. The check for a missing configuration above has to come first, as this line reads
    // it.
    if (config->industry & 4)
        return M_rcpt_generate_plain_tessaly_ecomm(data, config);
    M_rcpt_plain_t st;
    init_state(&st, data, STORE_WIDTH, "\r\n");
    // Set after init_state has prepared the structure and before the customer copy, where
    // store_disposition reads it.
    st.ff_on_cust = (config->industry & 128) != 0;
    store_copy(&st, config, true);
    if (M_rcpt_generate_merch_copy(config->industry))
        store_copy(&st, config, false);
    // The dictionary passes to the caller with the blocks of one or both copies in it.
    return st.out;
}

} // extern "C"
