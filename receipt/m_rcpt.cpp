// Receipt model: copy attributes, money and time formatting, reading the
// payment server's response into receipt wording, transaction types and the
// line-item reader.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/formats/m_json.h>
#include <zorvane/receipt.h>

#include "receipt/m_rcpt_int.hpp"

#include <cstring>

namespace zorvane::rcpt {

// Turns the text fields of one transaction, held in a dictionary, into the pieces of a printed
// receipt. Small readers fetch and compare fields; the formatters add and subtract amounts as
// integer hundredths and send the result through M_rcpt_format_money for symbol and separator. The
// status functions test fields in a fixed order, and the first match picks a message number for
// the receipt's language. Line items take another path: a JSON array is walked and handed to a
// callback. Functions returning char * give the caller new memory, while those returning const
// char * lend it.
const char *get(const M_hash_dict_t *data, const char *key)
{
    return M_hash_dict_get_direct(data, key);
}

// A field that is present but empty counts as not set.
bool is_set(const M_hash_dict_t *data, const char *key)
{
    return !M_str_isempty(get(data, key));
}

// Ignores case, so the words passed in may be written either way.
bool value_is(const M_hash_dict_t *data, const char *key, const char *word)
{
    return M_str_caseeq(get(data, key), word);
}

// Amounts are handled as whole hundredths, 12.34 becoming 1234, so sums and comparisons stay
// exact. Callers also use this on optional fields and rely on a missing one adding nothing.
int64_t cents(const M_hash_dict_t *data, const char *key)
{
    return M_atofi100(get(data, key));
}

// One hundredth is the smallest amount that passes; zero and negative amounts do not.
bool above_zero(const char *amount)
{
    return M_atofi100(amount) >= 1;
}

// Null for a negative value, so callers that subtract need no check of their own. 1205 gives 12
// and 05, hence "12.05", before the symbol is added.
char *format_cents(int64_t c, const M_rcpt_attrs_t *attrs)
{
    if (c < 0)
        return nullptr;
    // The largest int64_t leaves 17 digits before the point, so the text needs 21 bytes with its
    // terminator.
    char buf[48];
    M_snprintf(buf, sizeof(buf), "%llu.%02llu", static_cast<unsigned long long>(c / 100),
               static_cast<unsigned long long>(c % 100));
    return M_rcpt_format_money(buf, attrs);
}

// One of the three fields is enough. The response code, the mode and the card status all rest on
// this test.
bool card_declined(const M_hash_dict_t *data)
{
    return value_is(data, "u_errorcode", "emv_card_deny") || value_is(data, "reversal_reason", "carddecline") ||
           value_is(data, "offline_decline", "carddecline");
}

bool card_removed(const M_hash_dict_t *data)
{
    return value_is(data, "u_errorcode", "emv_card_removed") || value_is(data, "reversal_reason", "cardremoved");
}

// Counts the digits first, then overwrites from the left until four remain. Separators stay in
// place: "12-345-678" has eight digits and becomes "XX-XX5-678". An account with four digits or
// fewer is returned unmasked. The caller frees the copy.
char *mask_account(const char *account)
{
    char  *out    = M_strdup(account);
    size_t digits = 0;
    for (const char *p = out; p != nullptr && *p != '\0'; p++)
        digits += M_chr_isdigit(*p) ? 1 : 0;
    for (char *p = out; p != nullptr && *p != '\0' && digits > 4; p++) {
        if (M_chr_isdigit(*p)) {
            *p = 'X';
            digits--;
        }
    }
    return out;
}

// action_trans takes precedence; action is used only when it is empty.
const char *action_of(const M_hash_dict_t *data)
{
    const char *a = get(data, "action_trans");
    return M_str_isempty(a) ? get(data, "action") : a;
}

// Splits rcpt_custom at commas and colons, as in table:7,seat:2, and gives the caller a dictionary
// to destroy.
M_hash_dict_t *custom_pairs(const M_hash_dict_t *data)
{
    const char *custom = get(data, "rcpt_custom");
    if (M_str_isempty(custom))
        return nullptr;
    M_hash_dict_t *pairs = M_hash_dict_deserialize(custom, M_str_len(custom), ',', ':', '"', '"',
                                                   M_HASH_DICT_KEYS_ORDERED);
    // An empty result becomes null, so callers can treat null as nothing to print.
    if (pairs != nullptr && M_hash_dict_num_keys(pairs) == 0) {
        M_hash_dict_destroy(pairs);
        pairs = nullptr;
    }
    return pairs;
}

namespace {

// The sort passes pointers to array slots, and each slot is itself a string pointer, hence the
// extra dereference.
int compare_pair_keys(const void *a, const void *b, void *)
{
    return M_str_casecmpsort(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

} // namespace

// The array is the caller's to free, but the keys in it still belong to pairs, which must outlive
// it. Sorting ignores case. With no keys the result is null and n is 0.
const char **custom_keys_sorted(const M_hash_dict_t *pairs, size_t *n)
{
    *n            = 0;
    size_t  count = M_hash_dict_num_keys(pairs);
    if (count == 0)
        return nullptr;
    auto **keys = static_cast<const char **>(M_malloc(count * sizeof(char *)));
    M_hash_dict_enum_t *e = nullptr;
    const char         *k, *v;
    size_t              i = 0;
    M_hash_dict_enumerate(pairs, &e);
    // The bound is tested before the next key is fetched, so the array cannot be overrun; n then
    // reports the keys actually stored.
    while (e != nullptr && i < count && M_hash_dict_enumerate_next(pairs, e, &k, &v))
        keys[i++] = k;
    M_hash_dict_enumerate_free(e);
    M_sort_mergesort(keys, i, sizeof(*keys), compare_pair_keys, nullptr);
    *n = i;
    return keys;
}

// Makes a key usable as a name by putting underscores in place of blanks and punctuation.
char *custom_name(const char *key)
{
    // Here \b is the backspace character. The terminating zero is left out of the length passed
    // below.
    static const unsigned char k_replace[] = " -`~!@#$%^&*()+=\n\t\r\b/\\?<>|,";
    return M_strdup_replace_charset(M_str_safe(key), k_replace, sizeof(k_replace) - 1, "_");
}

namespace {

// Bytes that are copied as they stand. Markup characters such as < and & count as plain too, so
// escaping them is not done here. Bytes from 0x80 up are left to the UTF-8 check.
inline bool xml_plain(unsigned char c)
{
    return (c >= 0x20 && c < 0x80) || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

// When s needs no change, text_ keeps pointing at the caller's string, which must then outlive
// this object. Otherwise a cleaned copy is built and owned here.
xml_text::xml_text(const char *s) : text_(s)
{
    if (s == nullptr)
        return;
    const char *p = s;
    /* Nothing to change (the usual case): no copy. */
    while (*p != '\0') {
        if (xml_plain(static_cast<unsigned char>(*p))) {
            p++;
            continue;
        }
        // Stops at the first control character or broken UTF-8 sequence; p then marks the end of
        // the part that can be copied whole.
        if (static_cast<unsigned char>(*p) < 0x20)
            break;
        const char *next = nullptr;
        if (M_utf8_get_cp(p, nullptr, &next) != M_UTF8_ERROR_SUCCESS)
            break;
        p = next;
    }
    if (*p == '\0')
        return;
    M_buf_t *b = M_buf_create();
    M_buf_add_bytes(b, s, static_cast<size_t>(p - s));
    while (*p != '\0') {
        const auto c = static_cast<unsigned char>(*p);
        if (xml_plain(c)) {
            M_buf_add_byte(b, *p++);
        } else if (c < 0x20) {
            M_bprintf(b, "\\u%04X", static_cast<unsigned>(c));
            p++;
        } else {
            const char *next = nullptr;
            if (M_utf8_get_cp(p, nullptr, &next) != M_UTF8_ERROR_SUCCESS) {
                // Only one byte is skipped, so decoding resumes at the next byte and a valid
                // character after the broken one is kept.
                M_buf_add_byte(b, '?');
                p++;
            } else {
                M_buf_add_bytes(b, p, static_cast<size_t>(next - p));
                p = next;
            }
        }
    }
    owned_ = M_buf_finish_str(b, nullptr);
    text_  = owned_;
}

// Only the copy is freed, never the caller's string.
xml_text::~xml_text()
{
    M_free(owned_);
}

} // namespace zorvane::rcpt

using namespace zorvane::rcpt;

namespace {

// Used wherever attrs is null and as the base that M_rcpt_setup_rcpt_attrs overwrites. The country
// value 840 selects month-first dates in M_rcpt_format_time.
const M_rcpt_attrs_t k_default_attrs = {M_RCPT_LANG_EN, "$", '.', 0, 840, nullptr};

// The "u_action" values for which a response code or mode is derived.
bool derive_for_action(const M_hash_dict_t *data)
{
    // An unset u_action derives as well. With other values, M_rcpt_get_mode gives null and
    // M_rcpt_get_respcode returns only codes the server sent.
    const char *a = get(data, "u_action");
    return M_str_isempty(a) || M_str_caseeq(a, "txnrequest") || M_str_caseeq(a, "txnfinish") ||
           M_str_caseeq(a, "txnquick");
}

// Compares the orig_ form of the field when it is filled, else the plain one.
bool orig_is(const M_hash_dict_t *data, const char *name, const char *word)
{
    return M_str_caseeq(M_rcpt_get_orig(data, name), word);
}

} // namespace

extern "C" {

// The defaults go in first, so attrs is usable even when config is null. The tz pointer is taken
// over from config and not duplicated.
void M_rcpt_setup_rcpt_attrs(M_rcpt_attrs_t *attrs, const M_rcpt_config_t *config, bool is_customer)
{
    if (attrs == nullptr)
        return;
    *attrs = k_default_attrs;
    if (config == nullptr)
        return;
    // Slot 0 holds the customer's language and slot 1 the merchant's; a value outside 0 to 4 falls
    // back to English.
    int32_t lang = config->lang[is_customer ? 0 : 1];
    if (lang < 0 || lang > 4)
        lang = M_RCPT_LANG_EN;
    attrs->lang = lang;
    // Currencies other than these two keep the default symbol and decimal point.
    if (config->currency == 978) {
        attrs->currency_symbol = "\xE2\x82\xAC";
        attrs->decimal_sep     = ',';
    } else if (config->currency == 826) {
        attrs->currency_symbol = "\xC2\xA3";
    }
    // Set only when language, country and currency all agree; it moves the symbol behind the
    // number.
    attrs->fr_ca   = (lang == M_RCPT_LANG_FR && config->country == 124 && config->currency == 124) ? 1 : 0;
    attrs->country = config->country;
    attrs->tz      = config->tz;
}

// Either bit of 0xa0, 0x80 or 0x20, suppresses the merchant copy: 0x01 gives true, 0x21 gives
// false.
bool M_rcpt_generate_merch_copy(int32_t industry)
{
    return (industry & 0xa0) == 0;
}

// Returns null for text that is empty, not a number or too precise. The decimal value serves only
// for that check; the printed digits come from the original text.
char *M_rcpt_format_money(const char *amount, const M_rcpt_attrs_t *attrs)
{
    if (M_str_isempty(amount))
        return nullptr;
    if (attrs == nullptr)
        attrs = &k_default_attrs;
    // More than two significant decimal places cannot be shown as money.
    M_decimal_t        d;
    M_decimal_retval_t rv = M_decimal_from_str(amount, M_str_len(amount), &d, nullptr);
    if (rv != M_DECIMAL_SUCCESS)
        return nullptr;
    // Trailing zeros are dropped before counting, so 1.500 passes as 1.5 while 1.505 is refused.
    M_decimal_reduce(&d);
    if (M_decimal_num_decimals(&d) > 2)
        return nullptr;
    char *num = M_str_dot_money_out(amount);
    if (num == nullptr)
        return nullptr;
    const size_t len = M_str_len(num);
    // The point sits three characters from the end: in "12.34" that is index 2, giving "12,34".
    // The length test keeps the index from wrapping on shorter text.
    if (attrs->decimal_sep != '.' && len >= 3 && num[len - 3] == '.')
        num[len - 3] = attrs->decimal_sep;
    char *out = nullptr;
    if (attrs->fr_ca)
        M_asprintf(&out, "%s%s", num, attrs->currency_symbol);
    else
        M_asprintf(&out, "%s%s", attrs->currency_symbol, num);
    M_free(num);
    return out;
}

// An empty list gives a bare "0.00" without a symbol, while a sum of zero goes through the normal
// formatting. A negative sum gives null.
char *M_rcpt_format_monies(const M_list_str_t *amounts, const M_rcpt_attrs_t *attrs)
{
    const size_t n = M_list_str_len(amounts);
    if (n == 0)
        return M_strdup("0.00");
    int64_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += M_atofi100(M_list_str_at(amounts, i));
    return format_cents(sum, attrs);
}

// Works back from the charged amount: the extras are taken off and the discount is added back. An
// amount of 20.00 with tax 1.50 and discount 2.00 gives 2000 - 150 + 200 = 2050, or 20.50.
char *M_rcpt_format_subtotal(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs)
{
    if (!is_set(data, "amount"))
        return nullptr;
    static const char *const minus[] = {"examount", "tax",     "cashbackamount",  "surchargeamount",
                                        "fee",      "convenience_fee", "supplemental_fee"};
    int64_t c = cents(data, "amount");
    for (const char *k : minus)
        c -= cents(data, k);
    c += cents(data, "discountamount");
    return format_cents(c, attrs);
}

// An order total of 25.00 with a tip of 3.00 and tax of 2.00 gives 20.00. Null without a total, or
// when the parts exceed it.
char *M_rcpt_format_order_subtotal(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs)
{
    if (!is_set(data, "order_total"))
        return nullptr;
    return format_cents(cents(data, "order_total") - cents(data, "order_tip") - cents(data, "order_tax"), attrs);
}

// Adds u_tip and u_cashback on top of amount, which must be set.
char *M_rcpt_format_total_amount(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs)
{
    if (!is_set(data, "amount"))
        return nullptr;
    return format_cents(cents(data, "amount") + cents(data, "u_tip") + cents(data, "u_cashback"), attrs);
}

// Shown only when it tells the reader something: a missing or zero authorized amount, or one equal
// to the requested amount, gives null.
char *M_rcpt_format_authamount(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs)
{
    if (!is_set(data, "amount") || !is_set(data, "authamount") || M_rcpt_is_zero_money(get(data, "authamount")) ||
        cents(data, "authamount") == cents(data, "amount"))
        return nullptr;
    return M_rcpt_format_money(get(data, "authamount"), attrs);
}

// What is still open after a partial approval: 30.00 requested and 20.00 authorized leaves 10.00.
// Null when nothing is left to pay.
char *M_rcpt_format_amount_due(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs)
{
    if (!is_set(data, "amount") || !is_set(data, "authamount"))
        return nullptr;
    const int64_t due = cents(data, "amount") - cents(data, "authamount");
    return due > 0 ? format_cents(due, attrs) : nullptr;
}

// Either output may be null. Both are cleared first, so a caller sees null when there is no
// discount; strings stored there are the caller's to free.
void M_rcpt_format_payment_discounts(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs, char **discount,
                                     char **cash_discount)
{
    if (discount != nullptr)
        *discount = nullptr;
    if (cash_discount != nullptr)
        *cash_discount = nullptr;
    if (!is_set(data, "discountamount") || M_rcpt_is_zero_money(get(data, "discountamount")))
        return;
    char *d = nullptr;
    char *c = nullptr;
    // The split is made only for a cash payment without an order total. With discountamount 5.00
    // and order_cash_discount 2.00, the outputs are 3.00 and 2.00; with both at 5.00, the first is
    // dropped as zero.
    if (value_is(data, "cardtype", "cash") && M_rcpt_is_zero_money(get(data, "order_total")) &&
        is_set(data, "order_cash_discount")) {
        const int64_t rest = cents(data, "discountamount") - cents(data, "order_cash_discount");
        d                  = format_cents(rest, attrs);
        c                  = M_rcpt_format_money(get(data, "order_cash_discount"), attrs);
        // A value without a non-zero digit is dropped.
        if (d != nullptr && M_rcpt_is_zero_money(d)) {
            M_free(d);
            d = nullptr;
        }
        if (c != nullptr && M_rcpt_is_zero_money(c)) {
            M_free(c);
            c = nullptr;
        }
    } else {
        d = M_rcpt_format_money(get(data, "discountamount"), attrs);
    }
    // A string the caller did not ask for has to be freed here.
    if (discount != nullptr)
        *discount = d;
    else
        M_free(d);
    if (cash_discount != nullptr)
        *cash_discount = c;
    else
        M_free(c);
}

// Looks only for a digit from 1 to 9, so it also works on formatted text with a symbol or decimal
// comma. Null, empty text and text without digits count as zero.
bool M_rcpt_is_zero_money(const char *amount)
{
    for (const char *p = amount; p != nullptr && *p != '\0'; p++) {
        if (*p >= '1' && *p <= '9')
            return false;
    }
    return true;
}

bool M_rcpt_have_order_money(const M_hash_dict_t *data)
{
    return !M_rcpt_is_zero_money(get(data, "order_total"));
}

// Any difference from the order total counts, in either direction; without an order total the
// answer is false.
bool M_rcpt_is_order_parital_payment(const M_hash_dict_t *data)
{
    return M_rcpt_have_order_money(data) && cents(data, "order_total") != cents(data, "amount");
}

// Any one of the three flags marks the receipt as a duplicate.
bool M_rcpt_is_duplicate(const M_hash_dict_t *data)
{
    return M_str_istrue(get(data, "rcpt_duplicate")) || M_str_istrue(get(data, "u_rcpt_duplicate")) ||
           M_str_istrue(get(data, "u_duplicate"));
}

char *M_rcpt_format_time(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs)
{
    if (attrs == nullptr)
        attrs = &k_default_attrs;
    M_time_tm_t tm;
    // Cleared so that members the parser does not fill have a known value.
    std::memset(&tm, 0, sizeof(tm));
    if (is_set(data, "rcpt_host_ts")) {
        // The server's own wall-clock time: shown as it is.
        M_time_parsefmt(get(data, "rcpt_host_ts"), "%m%d%y%H%M%S", &tm);
    } else {
        // Without a timestamp the current time is printed; both are converted to the zone in
        // attrs.
        const M_time_t t = is_set(data, "timestamp") ? M_str_to_int64(get(data, "timestamp")) : M_time();
        if (t >= 0)
            M_time_tolocal(t, &tm, attrs->tz);
    }
    return M_time_to_str(attrs->country == 840 ? "%m/%d/%y %H:%M:%S" : "%d/%m/%y %H:%M:%S", &tm);
}

// Asking for "code" reads "orig_code" first and falls back to "code" when that is empty. The
// result is lent by the dictionary.
const char *M_rcpt_get_orig(const M_hash_dict_t *data, const char *name)
{
    // With the five-character prefix and the terminator, names of up to 58 characters fit.
    char key[64];
    M_snprintf(key, sizeof(key), "orig_%s", M_str_safe(name));
    const char *v = get(data, key);
    return M_str_isempty(v) ? get(data, name) : v;
}

// Null unless the card type is Interac and an account type was sent. A type with no message of its
// own is returned as the raw field text.
const char *M_rcpt_get_acct_type(const M_hash_dict_t *data, int32_t lang)
{
    if (!value_is(data, "cardtype", "Interac") || !is_set(data, "rcpt_acct_type"))
        return nullptr;
    const char *t = get(data, "rcpt_acct_type");
    // Tested before the account names, so entry mode t wins even when the type says checking or
    // savings. Only the first five letters need to match.
    if (M_str_caseeq_max(t, "flash", 5) || value_is(data, "rcpt_entry_mode", "t"))
        return M_rcpt_msg_to_string(lang, 6);
    if (M_str_caseeq(t, "checking") || M_str_caseeq(t, "chequing"))
        return M_rcpt_msg_to_string(lang, 8);
    if (M_str_caseeq(t, "savings"))
        return M_rcpt_msg_to_string(lang, 9);
    return t;
}

// Codes sent by the server win; otherwise one is derived from the outcome. The result is new
// memory, or null when no rule applies.
char *M_rcpt_get_respcode(const M_hash_dict_t *data)
{
    const char *issuer = get(data, "rcpt_issuer_resp_code");
    const char *resp   = get(data, "rcpt_resp_code");
    if (!M_str_isempty(issuer) || !M_str_isempty(resp)) {
        char *out = nullptr;
        // The slash appears only between two codes: "05" and "N7" give "05/N7", while either one
        // alone is printed as it is.
        M_asprintf(&out, "%s%s%s", M_str_safe(issuer), (!M_str_isempty(issuer) && !M_str_isempty(resp)) ? "/" : "",
                   M_str_safe(resp));
        return out;
    }
    if (!derive_for_action(data))
        return nullptr;
    if (orig_is(data, "code", "auth"))
        return M_str_istrue(get(data, "u_standin")) ? M_strdup("Y3") : nullptr;
    // Tested before the card's own decline, so a transaction with both signs gets Z3.
    if (value_is(data, "u_errorcode", "PELLORN_CONNFAIL") || orig_is(data, "code", "TIMEOUT") ||
        orig_is(data, "msoft_code", "CONN_MAXATTEMPTS") || orig_is(data, "msoft_code", "CONN_MAXSENDS") ||
        orig_is(data, "phard_code", "NOREPLY"))
        return M_strdup("Z3");
    if (card_declined(data))
        return M_strdup("Z1");
    return nullptr;
}

const char *M_rcpt_get_mode(const M_hash_dict_t *data, int32_t lang)
{
    if (!derive_for_action(data))
        return nullptr;
    // A decline by the card is settled first and overrides the approval tests.
    if (card_declined(data))
        return M_rcpt_msg_to_string(lang, 12);
    const bool standin = M_str_istrue(get(data, "u_standin"));
    const char *err    = get(data, "u_errorcode");
    if ((value_is(data, "code", "auth") && (orig_is(data, "phard_code", "success") || standin)) ||
        ((M_str_isempty(err) || M_str_caseeq(err, "pellorn_proc_error")) && orig_is(data, "code", "deny") &&
         orig_is(data, "msoft_code", "int_success")))
        return M_rcpt_msg_to_string(lang, standin ? 10 : 11);
    return nullptr;
}

// Removal is tested before decline, so a card that was pulled out is reported as removed even when
// a decline is recorded too.
const char *M_rcpt_get_card_status(const M_hash_dict_t *data, int32_t lang)
{
    if (card_removed(data))
        return M_rcpt_msg_to_string(lang, 13);
    if (card_declined(data))
        return M_rcpt_msg_to_string(lang, 14);
    if (value_is(data, "rcpt_entry_mode", "f"))
        return M_rcpt_msg_to_string(lang, 15);
    return nullptr;
}

// Stays silent after a denial, a timeout or a bad PIN, so that no PIN wording appears on those
// receipts. A bypass takes precedence over the recorded verification method.
const char *M_rcpt_get_pin_status(const M_hash_dict_t *data, int32_t lang)
{
    if (orig_is(data, "code", "deny") || orig_is(data, "code", "timeout") || orig_is(data, "phard_code", "bad_pin"))
        return nullptr;
    if (M_str_istrue(get(data, "rcpt_emv_pinbypass")))
        return M_rcpt_msg_to_string(lang, 18);
    if (value_is(data, "rcpt_emv_cvm", "pin") || value_is(data, "rcpt_emv_cvm", "pinsig"))
        return M_rcpt_msg_to_string(lang, 17);
    return nullptr;
}

// The order matters, as the first match wins. Cancellation and void come before approval, so a
// voided sale whose code is still auth reads as voided. Unlike the other status functions, this
// one has a final fallback and thus always picks a message.
const char *M_rcpt_get_result(const M_hash_dict_t *data, int32_t lang)
{
    if (value_is(data, "u_errorcode", "canceled") || value_is(data, "reversal_reason", "CUSTOMERCANCEL"))
        return M_rcpt_msg_to_string(lang, 22);
    if (M_str_casestr(get(data, "txnstatus"), "VOIDED") != nullptr)
        return M_rcpt_msg_to_string(lang, 92);
    // The presence of authamount alone picks the message; its value is not looked at.
    if (orig_is(data, "code", "auth") || orig_is(data, "code", "success"))
        return M_rcpt_msg_to_string(lang, is_set(data, "authamount") ? 19 : 20);
    if (orig_is(data, "code", "call") || orig_is(data, "phard_code", "call"))
        return M_rcpt_msg_to_string(lang, 23);
    if (M_str_istrue(get(data, "issuer_decline")))
        return M_rcpt_msg_to_string(lang, 24);
    const char *hard = M_rcpt_get_orig(data, "phard_code");
    // Without a usable hard code the cause is unknown and gets its own message; any other code
    // ends in the general one below.
    if (M_str_isempty(hard) || M_str_caseeq(hard, "unknown"))
        return M_rcpt_msg_to_string(lang, 25);
    return M_rcpt_msg_to_string(lang, 26);
}

bool M_rcpt_need_signature_line(const M_hash_dict_t *data)
{
    return M_str_istrue(get(data, "u_need_signature"));
}

// Searches for the word anywhere in the flag text, ignoring case.
bool M_rcpt_was_signature_electronic(const M_hash_dict_t *data)
{
    return M_str_casestr(get(data, "u_flowflags"), "SIGCAPTURED") != nullptr;
}

// The line is exactly width characters: 5 gives X and four underscores, 1 gives X alone. The
// caller frees it.
char *M_rcpt_get_signature_line(const M_hash_dict_t *data, size_t width)
{
    // Width 0 must be refused, since width - 1 below would wrap to a huge size.
    if (!M_rcpt_need_signature_line(data) || width == 0)
        return nullptr;
    char *line = static_cast<char *>(M_malloc(width + 1));
    line[0]    = 'X';
    std::memset(line + 1, '_', width - 1);
    line[width] = '\0';
    return line;
}

const char *M_rcpt_get_signature_agreement(const M_hash_dict_t *data, int32_t lang)
{
    return M_rcpt_need_signature_line(data) ? M_rcpt_msg_to_string(lang, 28) : nullptr;
}

const char *M_rcpt_get_signature_electronic(const M_hash_dict_t *data, int32_t lang)
{
    return M_rcpt_was_signature_electronic(data) ? M_rcpt_msg_to_string(lang, 32) : nullptr;
}

const char *M_rcpt_get_notice(int32_t lang)
{
    return M_rcpt_msg_to_string(lang, 33);
}

const char *M_rcpt_get_duplicate(int32_t lang)
{
    return M_rcpt_msg_to_string(lang, 34);
}

const char *M_rcpt_get_whos_copy(bool is_customer, int32_t lang)
{
    return M_rcpt_msg_to_string(lang, is_customer ? 35 : 36);
}

// Looks the action up without regard to case. An unknown action is returned as the caller's own
// pointer, so the result may live only as long as that string.
const char *M_rcpt_get_tran_type(const char *action, int32_t lang)
{
    static const struct {
        const char *action;
        uint32_t    msg;
    } types[] = {
        {"sale", 87},         {"redemption", 87},  {"force", 87},        {"tip", 87},          {"ebtcbcash", 87},
        {"ebtcbsale", 87},    {"ebtfssale", 87},   {"ebtfsvoucher", 87}, {"incremental", 87},  {"preauth", 88},
        {"activate", 89},     {"issue", 89},       {"return", 90},       {"merchreturn", 90},  {"ebtfsreturn", 90},
        {"void", 90},         {"refund", 90},      {"reload", 91},       {"credit", 91},       {"balanceinq", 95},
        {"ebtcbbalance", 95}, {"ebtfsbalance", 95}, {"avsonly", 96},     {"verifyonly", 96},   {"admin", 94},
        {"cardtype", 94},     {"cashout", 97},
    };
    for (const auto &t : types) {
        if (M_str_caseeq(action, t.action))
            return M_rcpt_msg_to_string(lang, t.msg);
    }
    return action;
}

// Uses fixed English wording for the actions it knows; lang matters only for the rest, which go to
// M_rcpt_get_tran_type. correction_type is read only for a reversal or void.
const char *M_rcpt_get_tran_type_tessaly(const char *action, const char *correction_type, int32_t lang)
{
    if (M_str_caseeq(action, "sale") || M_str_caseeq(action, "incremental"))
        return "Purchase";
    if (M_str_caseeq(action, "preauth"))
        return "Pre-authorization";
    if (M_str_caseeq(action, "force") || M_str_caseeq(action, "preauthcomplete"))
        return "Pre-authorization Completion";
    if (M_str_caseeq(action, "return") || M_str_caseeq(action, "refund"))
        return "Refund";
    if (M_str_caseeq(action, "reversal") || M_str_caseeq(action, "void")) {
        if (M_str_caseeq(correction_type, "purchase"))
            return "Purchase Correction";
        if (M_str_caseeq(correction_type, "refund"))
            return "Refund Correction";
        if (M_str_caseeq(correction_type, "preauth"))
            return "Pre-authorization Completion";
        return "Correction";
    }
    if (M_str_caseeq(action, "avsonly") || M_str_caseeq(action, "verifyonly"))
        return "Card Verification";
    return M_rcpt_get_tran_type(action, lang);
}

} // extern "C"

namespace {

// The same type text means different things by level: discount_fixed on a modifier lowers its
// item, while at the top it lowers the order. A modifier of type item counts as an addon, and
// unknown types become plain items.
M_rcpt_line_item_type_t item_kind(const char *type, bool modifier)
{
    if (modifier) {
        if (M_str_caseeq(type, "item") || M_str_caseeq(type, "addon"))
            return M_RCPT_LINE_ITEM_TYPE_ADDON;
        if (M_str_caseeq(type, "discount_fixed"))
            return M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_FIXED;
        if (M_str_caseeq(type, "discount_percent"))
            return M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_PERCENT;
        return M_RCPT_LINE_ITEM_TYPE_ITEM;
    }
    if (M_str_caseeq(type, "addon"))
        return M_RCPT_LINE_ITEM_TYPE_ADDON;
    if (M_str_caseeq(type, "discount_fixed"))
        return M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_FIXED;
    if (M_str_caseeq(type, "discount_percent"))
        return M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_PERCENT;
    if (M_str_caseeq(type, "cashdiscount"))
        return M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_CASH;
    return M_RCPT_LINE_ITEM_TYPE_ITEM;
}

// Calls back for the entry, then its notes, then its modifiers by recursion, so details follow the
// item they belong to. Deeper levels are all treated as modifiers.
void visit_item(const M_json_node_t *e, bool modifier, void *state, const M_rcpt_attrs_t *attrs,
                M_rcpt_line_item_cb cb, void *user)
{
    // An entry without a name is skipped together with its notes and modifiers.
    const char *name = M_json_object_value_string(e, "name");
    if (M_str_isempty(name))
        return;
    const M_rcpt_line_item_type_t kind  = item_kind(M_json_object_value_string(e, "type"), modifier);
    const char                   *price = M_json_object_value_string(e, "price");
    // For these kinds the price goes to the callback as written, without a currency symbol; for
    // the others it is formatted and may arrive as null when it is not valid money.
    const bool percent = kind == M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_PERCENT ||
                         kind == M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_PERCENT ||
                         kind == M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_CASH;
    char *money = percent ? nullptr : M_rcpt_format_money(price, attrs);
    cb(state, name, M_json_object_value_string(e, "qty"), percent ? price : money, kind, user);
    // The formatted price lives only during the callback, which must copy it to keep it.
    M_free(money);
    const char *notes = M_json_object_value_string(e, "notes");
    if (!M_str_isempty(notes))
        cb(state, notes, nullptr, nullptr, M_RCPT_LINE_ITEM_TYPE_NOTE, user);
    const M_json_node_t *mods = M_json_object_value(e, "modifiers");
    for (size_t i = 0; i < M_json_array_len(mods); i++) {
        const M_json_node_t *m = M_json_array_at(mods, i);
        if (M_json_node_type(m) == M_JSON_TYPE_OBJECT)
            visit_item(m, true, state, attrs, cb, user);
    }
}

} // namespace

// Reports the entries of a JSON array through cb, keeping their order within each pass. Input that
// is not an array produces no calls and no error.
extern "C" void M_rcpt_generate_line_items(const char *json, void *state, const M_rcpt_attrs_t *attrs,
                                           M_rcpt_line_item_cb cb, void *user)
{
    if (M_str_isempty(json) || cb == nullptr)
        return;
    M_json_node_t *doc = M_json_read(json, M_str_len(json), M_JSON_READER_REPLACE_BAD_CHARS, nullptr, nullptr,
                                     nullptr, nullptr);
    if (M_json_node_type(doc) != M_JSON_TYPE_ARRAY) {
        M_json_node_destroy(doc);
        return;
    }
    // Discounts come after everything else.
    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < M_json_array_len(doc); i++) {
            const M_json_node_t *e = M_json_array_at(doc, i);
            if (M_json_node_type(e) != M_JSON_TYPE_OBJECT)
                continue;
            // The type decides the pass: "discount_fixed" waits for the second one. Modifiers are
            // not sorted this way; they are visited with their item.
            const bool discount = M_str_caseeq_start(M_json_object_value_string(e, "type"), "discount");
            if (discount == (pass == 1))
                visit_item(e, false, state, attrs, cb, user);
        }
    }
    // Names, quantities and notes given to the callback come from this document, so they must not
    // be used after the function returns.
    M_json_node_destroy(doc);
}
