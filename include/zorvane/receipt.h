/* Receipts: the receipt settings and per-copy attributes, the receipt
 * vocabulary in five languages, money and time formatting, the reading of
 * the payment server's response into receipt wording, the line-item reader,
 * the plain-text writers (the generic layout and the Tessaly processor
 * layouts) and the HTML, JSON and XML writers.
 *
 * The data of a receipt is a string dictionary (the server's response merged
 * with the request); the writers only read it, except the Tessaly e-commerce
 * layout (see there). Writers never fail: missing data leaves a line or block
 * out. Account numbers never show more than their last four digits; track
 * data is never printed.
 *
 * Texts marked "new" belong to the caller (free with M_free); "borrowed"
 * texts belong to the vocabulary or the data dictionary. The vocabulary is
 * built by M_rcpt_init (or lazily by the first lookup, which is not guarded:
 * call M_rcpt_init before producing receipts on several threads). */
#ifndef ZORVANE_RECEIPT_H
#define ZORVANE_RECEIPT_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_time.h>

M_BEGIN_IMPORTS

/* Languages. Any other number reads as English. */
typedef enum {
    M_RCPT_LANG_EN = 0,
    M_RCPT_LANG_FR = 1,
    M_RCPT_LANG_ES = 2,
    M_RCPT_LANG_DE = 3,
    M_RCPT_LANG_IT = 4
} M_rcpt_lang_t;

/* Receipt settings. lang[0] is the customer copy's language, lang[1] the
 * merchant copy's. industry is one bit: 1, 2, 4 (e-commerce or mail and
 * telephone order), 16, 32, 64 or 128; 32 and 128 suppress the merchant copy.
 * tz NULL: the system's local zone. */
typedef struct {
    int32_t            lang[2];
    int32_t            country;  /* ISO 3166-1 numeric (840 US, 124 Canada) */
    int32_t            currency; /* ISO 4217 numeric (978 euro, 826 pound, 124 CAD) */
    int32_t            industry;
    const M_time_tz_t *tz;
} M_rcpt_config_t;

/* One copy's attributes. */
typedef struct {
    int32_t            lang;
    const char        *currency_symbol; /* static */
    char               decimal_sep;
    int32_t            fr_ca;           /* Canadian French: symbol after the amount */
    int32_t            country;
    const M_time_tz_t *tz;
} M_rcpt_attrs_t;

typedef enum {
    M_RCPT_LINE_ITEM_TYPE_ITEM                   = 0,
    M_RCPT_LINE_ITEM_TYPE_ADDON                  = 1,
    M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_PERCENT  = 2,
    M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_FIXED    = 3,
    M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_PERCENT = 4,
    M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_FIXED   = 5,
    M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_CASH    = 6,
    M_RCPT_LINE_ITEM_TYPE_NOTE                   = 7
} M_rcpt_line_item_type_t;

/* Plain writer state for one call. */
typedef struct {
    M_hash_dict_t  *out;        /* blocks in insertion order */
    M_hash_dict_t  *data;       /* receipt data (borrowed) */
    const char     *line_end;   /* between the lines of a block */
    uint64_t        width;      /* characters (code points) per line */
    M_rcpt_attrs_t  attrs;      /* of the copy being written */
    bool            ff_on_cust; /* Tessaly store layout: form factor on the customer copy */
} M_rcpt_plain_t;

/* Line-item callback: (writer state, name, quantity or NULL, price or NULL, kind, user). */
typedef void (*M_rcpt_line_item_cb)(void *state, const char *name, const char *qty, const char *price,
                                    M_rcpt_line_item_type_t type, void *user);

/* ---- vocabulary ------------------------------------------------------------ */

M_API void M_rcpt_init(void);
M_API void M_rcpt_deinit(void);
/* "" or "en" 0, "fr" 1, "es" 2, "de" 3, "it" 4 (case ignored); else 0. */
M_API int32_t M_rcpt_lang_from_str(const char *code);
/* Borrowed message text (ids 1 to 99), NULL for an unknown id. */
M_API const char *M_rcpt_msg_to_string(int32_t lang, uint32_t id);
/* New text: the message and ":", or "" when missing. */
M_API char *M_rcpt_msg_to_string_colon(int32_t lang, uint32_t id);
M_API const char *M_rcpt_line_item_type_to_str(M_rcpt_line_item_type_t type);

/* ---- money and time (new texts or NULL) ---------------------------------------- */

/* NULL for text that is not a number or has a significant third decimal. */
M_API char *M_rcpt_format_money(const char *amount, const M_rcpt_attrs_t *attrs);
/* Sum of the amounts, formatted; "0.00" for an empty list; NULL when negative. */
M_API char *M_rcpt_format_monies(const M_list_str_t *amounts, const M_rcpt_attrs_t *attrs);
M_API char *M_rcpt_format_subtotal(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs);
M_API char *M_rcpt_format_order_subtotal(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs);
M_API char *M_rcpt_format_total_amount(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs);
M_API char *M_rcpt_format_authamount(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs);
M_API char *M_rcpt_format_amount_due(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs);
M_API void M_rcpt_format_payment_discounts(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs, char **discount,
                                           char **cash_discount);
M_API bool M_rcpt_have_order_money(const M_hash_dict_t *data);
M_API bool M_rcpt_is_order_parital_payment(const M_hash_dict_t *data);
M_API bool M_rcpt_is_zero_money(const char *amount);
M_API bool M_rcpt_is_duplicate(const M_hash_dict_t *data);
M_API char *M_rcpt_format_time(const M_hash_dict_t *data, const M_rcpt_attrs_t *attrs);

/* ---- reading the response (borrowed texts or NULL unless noted) ----------------- */

M_API const char *M_rcpt_get_orig(const M_hash_dict_t *data, const char *name);
M_API const char *M_rcpt_get_acct_type(const M_hash_dict_t *data, int32_t lang);
M_API const char *M_rcpt_get_mode(const M_hash_dict_t *data, int32_t lang);
M_API const char *M_rcpt_get_card_status(const M_hash_dict_t *data, int32_t lang);
M_API const char *M_rcpt_get_pin_status(const M_hash_dict_t *data, int32_t lang);
M_API const char *M_rcpt_get_result(const M_hash_dict_t *data, int32_t lang);
/* New text. */
M_API char *M_rcpt_get_respcode(const M_hash_dict_t *data);
M_API bool M_rcpt_need_signature_line(const M_hash_dict_t *data);
M_API bool M_rcpt_was_signature_electronic(const M_hash_dict_t *data);
/* New text: "X" and width - 1 underscores, NULL when no line is needed. */
M_API char *M_rcpt_get_signature_line(const M_hash_dict_t *data, size_t width);
M_API const char *M_rcpt_get_signature_agreement(const M_hash_dict_t *data, int32_t lang);
M_API const char *M_rcpt_get_signature_electronic(const M_hash_dict_t *data, int32_t lang);
M_API const char *M_rcpt_get_notice(int32_t lang);
M_API const char *M_rcpt_get_duplicate(int32_t lang);
M_API const char *M_rcpt_get_whos_copy(bool is_customer, int32_t lang);
M_API const char *M_rcpt_get_tran_type(const char *action, int32_t lang);
M_API const char *M_rcpt_get_tran_type_tessaly(const char *action, const char *correction_type, int32_t lang);

/* ---- copies and items ------------------------------------------------------------ */

M_API void M_rcpt_setup_rcpt_attrs(M_rcpt_attrs_t *attrs, const M_rcpt_config_t *config, bool is_customer);
M_API bool M_rcpt_generate_merch_copy(int32_t industry);
M_API void M_rcpt_generate_line_items(const char *json, void *state, const M_rcpt_attrs_t *attrs,
                                      M_rcpt_line_item_cb cb, void *user);

/* ---- plain text ------------------------------------------------------------------- */

/* New block dictionary (destroy it). width 0 means 40, 1 to 10 mean 10;
 * an empty or NULL line_end means "\r\n". */
M_API M_hash_dict_t *M_rcpt_generate_plain(const M_hash_dict_t *data, const M_rcpt_config_t *config, size_t width,
                                           const char *line_end) M_MALLOC;
/* Line primitives: append lines (widths in code points) to lines. */
M_API void M_rcpt_plain_add_block(M_rcpt_plain_t *state, const char *name, const M_list_str_t *lines);
M_API void M_rcpt_plain_format_left(M_rcpt_plain_t *state, const char *text, M_list_str_t *lines);
M_API void M_rcpt_plain_format_center(M_rcpt_plain_t *state, const char *text, M_list_str_t *lines);
M_API void M_rcpt_plain_format_right(M_rcpt_plain_t *state, const char *text, M_list_str_t *lines);
M_API void M_rcpt_plain_format_left_right(M_rcpt_plain_t *state, const char *left_prefix, const char *left,
                                          const char *right_prefix, const char *right, M_list_str_t *lines);
M_API void M_rcpt_plain_format_left_prefix(M_rcpt_plain_t *state, const char *prefix, const char *text,
                                           M_list_str_t *lines);
M_API void M_rcpt_plain_add_money(M_rcpt_plain_t *state, const char *label, const char *amount, M_list_str_t *lines,
                                  bool negative);

/* Tessaly processor layouts (width 40 store, 70 e-commerce; "\r\n"). The
 * e-commerce layout may remove zero amounts from data: pass a copy. */
M_API M_hash_dict_t *M_rcpt_generate_plain_tessaly(M_hash_dict_t *data, const M_rcpt_config_t *config) M_MALLOC;
M_API M_hash_dict_t *M_rcpt_generate_plain_tessaly_ecomm(M_hash_dict_t *data,
                                                         const M_rcpt_config_t *config) M_MALLOC;

/* ---- HTML, JSON and XML ------------------------------------------------------------ */

/* New block dictionaries (destroy them) with the block names of the plain
 * writer: "cust_merch_info" .. "cust_notes", then, when the merchant copy is
 * produced, "merch_merch_info" .. "merch_notes" with "merch_signature" after
 * "merch_disposition". An empty block is left out. config must be given.
 *
 * HTML: each block one div fragment with stable ids and classes; apostrophes
 * written as "&#39;".
 * JSON: each block one pretty-printed object (the items an array); non-ASCII
 * characters as backslash-u escapes, bytes that are not UTF-8 as "?".
 * XML: each block one pretty-printed element. The custom pairs become child
 * elements named after their keys; characters outside the XML name rules
 * become "_" (and a name that would start with a digit gets a "_" in front),
 * so the text is always well-formed. */
M_API M_hash_dict_t *M_rcpt_generate_html(const M_hash_dict_t *data, const M_rcpt_config_t *config) M_MALLOC;
M_API M_hash_dict_t *M_rcpt_generate_json(const M_hash_dict_t *data, const M_rcpt_config_t *config) M_MALLOC;
M_API M_hash_dict_t *M_rcpt_generate_xml(const M_hash_dict_t *data, const M_rcpt_config_t *config) M_MALLOC;

M_END_IMPORTS

#endif
