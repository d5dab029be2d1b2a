// HTML receipts: one div fragment per section and copy, with stable ids and
// class names for the host's style sheet.
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_xml.h>
#include <zorvane/receipt.h>

#include "receipt/m_rcpt_int.hpp"

#include <cstring>

using namespace zorvane::rcpt;

namespace {

// State of one generator call, passed to each block writer: the result being filled, the borrowed
// data, and the attributes, which write_copy sets again for each copy.
struct M_rcpt_html_t {
    M_hash_dict_t       *out;
    const M_hash_dict_t *data;
    M_rcpt_attrs_t       attrs;
};

const char *text(const M_rcpt_html_t *st, uint32_t id)
{
    // The language comes from the attributes of the current copy, so this must not be called
    // before write_copy has set them.
    return M_rcpt_msg_to_string(st->attrs.lang, id);
}

// A block under construction: the document and its one div.
struct block {
    M_xml_node_t *doc;
    // A child of doc, so it is freed with the document and never by itself.
    M_xml_node_t *div;
};

// Each block started here must be handed to block_store, which is what frees the document. The
// block writers therefore make their early returns before this call.
block block_start(const char *section, const char *extra_class)
{
    block b{M_xml_create_doc(), nullptr};
    b.div = M_xml_create_element("div", b.doc);
    char id[64];
    char cls[128];
    // The id has no copy prefix, so the customer's and the merchant's fragment of a section share
    // the same id, such as "rcpt_money"; only the dictionary key tells them apart.
    M_snprintf(id, sizeof(id), "rcpt_%s", section);
    if (extra_class != nullptr)
        M_snprintf(cls, sizeof(cls), "rcpt_block %s %s", section, extra_class);
    else
        M_snprintf(cls, sizeof(cls), "rcpt_block %s", section);
    M_xml_node_insert_attribute(b.div, "id", id, 0, true);
    M_xml_node_insert_attribute(b.div, "class", cls, 0, true);
    return b;
}

// Stores the block as prefix + name unless it is empty, and frees it.
void block_store(M_rcpt_html_t *st, block &b, const char *prefix, const char *name)
{
    // Counts what was added to the div. Its own id and class are attributes and do not count, so a
    // block in which no value was written is dropped.
    if (M_xml_node_num_children(b.div) > 0) {
        char *html = M_xml_write(b.doc, M_XML_WRITER_PRETTYPRINT_SPACE, nullptr);
        // HTML 4 knows no &apos;.
        char *fixed = html != nullptr ? M_strdup_replace_str(html, "&apos;", "&#39;") : nullptr;
        // If writing or replacing failed, nothing is stored for this block, but the document is
        // still destroyed below.
        if (fixed != nullptr) {
            char key[64];
            M_snprintf(key, sizeof(key), "%s%s", prefix, name);
            // The key joins copy and section, for example "cust_" and "reference" to
            // "cust_reference", the same keys the JSON and XML results use.
            M_hash_dict_insert(st->out, key, fixed);
        }
        M_free(fixed);
        M_free(html);
    }
    // Destroying the document also ends the life of b.div, so the block must not be used after
    // this call.
    M_xml_node_destroy(b.doc);
    b.doc = nullptr;
}

M_xml_node_t *element(const char *name, M_xml_node_t *parent, const char *id, const char *cls)
{
    // The new element belongs to its parent, so no caller frees it. A null id or class leaves that
    // attribute out altogether.
    M_xml_node_t *e = M_xml_create_element(name, parent);
    if (id != nullptr)
        M_xml_node_insert_attribute(e, "id", id, 0, true);
    if (cls != nullptr)
        M_xml_node_insert_attribute(e, "class", cls, 0, true);
    return e;
}

void add_text(M_xml_node_t *e, const char *t)
{
    // Null becomes an empty text, so a group without a label still gets its label span. The
    // temporary xml_text lives until the call has returned.
    M_xml_create_text(xml_text(M_str_safe(t)).get(), 0, e);
}

// The id of a custom group: "custom_" and the key's name, at most 63 bytes
// cut on a character boundary; when the ids of the group, its label or its
// value are taken by an earlier pair, "_2", "_3" ... make them distinct.
char *custom_id(const char *key, M_hash_dict_t *used)
{
    char      *name = custom_name(key);
    // Must stay alive until base has been built from it; name is freed only after that.
    xml_text   safe(name);
    char      *base = nullptr;
    M_asprintf(&base, "custom_%s", M_str_safe(safe.get()));
    M_free(name);
    auto cut = [](char *id, size_t max) {
        size_t len = M_str_len(id);
        if (len > max) {
            len = max;
            // Steps back while the byte at the cut is a UTF-8 continuation byte. With a limit of
            // 63 and a two-byte character at offsets 62 and 63, the cut moves to 62 and drops the
            // whole character, not half of it.
            while (len > 0 && (static_cast<unsigned char>(id[len]) & 0xC0) == 0x80)
                len--;
            id[len] = '\0';
        }
    };
    auto taken = [used](const char *id) {
        // 80 bytes hold the longest case: 63 bytes of id, six for "_group" or "_label" and the
        // terminator.
        char g[80], l[80];
        M_snprintf(g, sizeof(g), "%s_group", id);
        M_snprintf(l, sizeof(l), "%s_label", id);
        // All three ids are checked because one pair's label can clash with another pair's value:
        // the id "custom_tip" also claims "custom_tip_label", so a later pair asking for that id
        // gets "custom_tip_label_2".
        return M_hash_dict_get(used, id, nullptr) || M_hash_dict_get(used, g, nullptr) ||
               M_hash_dict_get(used, l, nullptr);
    };
    cut(base, 63);
    char *id = M_strdup(base);
    // Each try starts again from base, so the third clash gives "_3" and not "_2_3".
    for (unsigned k = 2; taken(id); k++) {
        char suffix[16];
        M_snprintf(suffix, sizeof(suffix), "_%u", k);
        // Makes room for the suffix so that the whole id stays within 63 bytes: for "_2" the base
        // is cut to 61. A base that is already short enough is left alone.
        cut(base, 63 - M_str_len(suffix));
        M_free(id);
        M_asprintf(&id, "%s%s", base, suffix);
    }
    M_free(base);
    char g[80], l[80];
    M_snprintf(g, sizeof(g), "%s_group", id);
    M_snprintf(l, sizeof(l), "%s_label", id);
    // Registers the value, group and label ids together, so later pairs avoid all of them. Only
    // the keys matter; the stored values are never read.
    M_hash_dict_insert(used, id, "");
    M_hash_dict_insert(used, g, "");
    M_hash_dict_insert(used, l, "");
    return id;
}

// The data's entry for key, the fallback when the key is absent; the
// fallback alone without a key.
const char *lookup(const M_rcpt_html_t *st, const char *key, const char *fallback)
{
    // Callers pass a null key for a value they have computed themselves, and give it as the
    // fallback.
    if (key == nullptr)
        return fallback;
    const char *v = nullptr;
    // An entry that is present but empty wins over the fallback. The writers below then skip it,
    // so an empty merch_name hides the name instead of showing the default text.
    return M_hash_dict_get(st->data, key, &v) ? v : fallback;
}

void class_with(char *buf, size_t size, const char *base, const char *cls)
{
    // Avoids a trailing space in the attribute when there is no extra class.
    if (M_str_isempty(cls))
        M_snprintf(buf, size, "%s", base);
    else
        M_snprintf(buf, size, "%s %s", base, cls);
}

// div of class "rcpt_val" holding the value; nothing for an empty value.
void value(M_rcpt_html_t *st, M_xml_node_t *parent, const char *id, const char *cls, const char *key,
           const char *fallback)
{
    const char *v = lookup(st, key, fallback);
    if (M_str_isempty(v))
        return;
    char c[128];
    class_with(c, sizeof(c), "rcpt_val", cls);
    // The element's id is the data key unless the caller names another one, so renaming a key here
    // also changes the id a style sheet sees.
    add_text(element("div", parent, id != nullptr ? id : key, c), v);
}

// Label and value in a div of class "rcpt_group"; nothing for an empty value.
void group_text(M_xml_node_t *parent, const char *name, const char *cls, const char *label, const char *v)
{
    // Tested before any element is created, so an empty value leaves no label behind.
    if (M_str_isempty(v))
        return;
    char c[128];
    char gid[128];
    char lid[128];
    class_with(c, sizeof(c), "rcpt_group", cls);
    // One name gives three ids: "batch" produces "batch_group" on the div, "batch_label" on the
    // label and "batch" on the value. The buffers hold the longest id from custom_id, 63 bytes,
    // with its suffix.
    M_snprintf(gid, sizeof(gid), "%s_group", M_str_safe(name));
    M_snprintf(lid, sizeof(lid), "%s_label", M_str_safe(name));
    M_xml_node_t *g = element("div", parent, gid, c);
    add_text(element("span", g, lid, "rcpt_group_label"), label);
    // A null name leaves the value span without an id.
    add_text(element("span", g, name, "rcpt_group_val"), v);
}

void group(M_rcpt_html_t *st, M_xml_node_t *parent, const char *id, const char *cls, const char *label,
           const char *key, const char *fallback)
{
    // The key serves as the id when no id is given. A caller with a computed value passes a null
    // key, its own id, and the value as fallback.
    group_text(parent, id != nullptr ? id : key, cls, label, lookup(st, key, fallback));
}

// Formatted amount, written only when it is at least one cent.
void money_group(M_rcpt_html_t *st, M_xml_node_t *parent, const char *id, const char *cls, const char *label,
                 const char *key, const char *fallback, bool negative)
{
    const char *amount = lookup(st, key, fallback);
    // Zero amounts vanish together with their label. The check uses the raw amount, before
    // formatting adds anything to it.
    if (!above_zero(amount))
        return;
    char *money = M_rcpt_format_money(amount, &st->attrs);
    // Returning here keeps a failed format from being printed as a bare "- " when negative is set.
    if (money == nullptr)
        return;
    if (negative) {
        char *neg = nullptr;
        // A formatted "1.00" becomes "- 1.00". The old string is freed only after it has been
        // copied into the new one.
        M_asprintf(&neg, "- %s", money);
        M_free(money);
        money = neg;
    }
    group_text(parent, id != nullptr ? id : key, cls, label, money);
    M_free(money);
}

void block_merch_info(M_rcpt_html_t *st, const char *prefix)
{
    block b = block_start("merch_info", "merch info");
    // With a null id each line takes its data key as id. Name, first address line and phone have a
    // default text, the others simply disappear when absent.
    value(st, b.div, nullptr, "name", "merch_name", text(st, 37));
    value(st, b.div, nullptr, "address", "merch_addr1", text(st, 38));
    value(st, b.div, nullptr, "address", "merch_addr2", nullptr);
    value(st, b.div, nullptr, "address", "merch_addr3", nullptr);
    value(st, b.div, nullptr, "phone", "merch_phone", text(st, 39));
    value(st, b.div, nullptr, "email", "merch_email", nullptr);
    value(st, b.div, nullptr, "url", "merch_url", nullptr);
    block_store(st, b, prefix, "merch_info");
}

void block_reference(M_rcpt_html_t *st, const char *prefix)
{
    const M_hash_dict_t *d = st->data;
    const int32_t        l = st->attrs.lang;
    block                b = block_start("reference", nullptr);
    const char          *action = action_of(d);
    // The transaction type is a computed text, so it goes in as the fallback with a null key and
    // an id of its own.
    if (!M_str_isempty(action))
        value(st, b.div, "action", "action", nullptr, M_rcpt_get_tran_type(action, l));

    // The lane group has neither id nor key.
    const int64_t lane = is_set(d, "laneid") ? M_str_to_int64(get(d, "laneid")) : 1;
    char          lane_text[32];
    // Printed from the parsed number, not the entry's text, so leading zeros are lost and anything
    // below 1 shows as 1. The cast makes the argument match %lld on each platform.
    M_snprintf(lane_text, sizeof(lane_text), "%lld", static_cast<long long>(lane < 1 ? 1 : lane));
    {
        // Gives the same elements that group_text would build for a null name: the ids are the
        // bare suffixes "_group" and "_label", and the value has none.
        M_xml_node_t *g = element("div", b.div, "_group", "rcpt_group x_id");
        add_text(element("span", g, "_label", "rcpt_group_label"), text(st, 43));
        add_text(element("span", g, nullptr, "rcpt_group_val"), lane_text);
    }

    value(st, b.div, nullptr, "type cardtype", "cardtype", nullptr);
    value(st, b.div, "entry_mode", "entry mode", "rcpt_entry_mode", nullptr);
    group(st, b.div, "acct_type", "account type", text(st, 44), nullptr, M_rcpt_get_acct_type(d, l));
    // Never more than the last four digits of the account number.
    char *acct = mask_account(get(d, "account"));
    // An empty result from the masking leaves the group out. The masked copy is owned here and
    // freed once the group has been written.
    group(st, b.div, "account", "account", text(st, 45), nullptr, acct);
    M_free(acct);
    group(st, b.div, nullptr, "cardholdername", text(st, 46), "cardholdername", nullptr);
    char *t = M_rcpt_format_time(d, &st->attrs);
    group(st, b.div, "time", "time", text(st, 47), nullptr, t);
    M_free(t);
    // The group shows ordernum, or ptrannum when that key is absent. Without an order number a
    // ptrannum of "0" gives no group. The id is "ordernum" in both cases.
    if (is_set(d, "ordernum") || above_zero(get(d, "ptrannum")))
        group(st, b.div, nullptr, "x_id", text(st, 48), "ordernum", get(d, "ptrannum"));
    group(st, b.div, nullptr, "x_id", text(st, 51), "custref", nullptr);
    group(st, b.div, nullptr, "x_id", text(st, 53), "ttid", nullptr);
    // The response code is one computed value here, while the JSON and XML receipts write the two
    // stored codes as separate members.
    char *rc = M_rcpt_get_respcode(d);
    group(st, b.div, "resp_code", "code", text(st, 54), nullptr, rc);
    M_free(rc);
    group(st, b.div, nullptr, "auth", text(st, 56), "auth", nullptr);
    group(st, b.div, nullptr, "batch", text(st, 58), "batch", nullptr);
    group(st, b.div, nullptr, "stan", text(st, 59), "stan", nullptr);

    M_hash_dict_t *pairs = custom_pairs(d);
    size_t         n     = 0;
    const char   **keys  = custom_keys_sorted(pairs, &n);
    // Tracks the ids handed out in this block and is created only when there is something to
    // track. It starts afresh for each copy.
    M_hash_dict_t *used  = n > 0 ? M_hash_dict_create(16, 75, M_HASH_DICT_NONE) : nullptr;
    for (size_t i = 0; i < n; i++) {
        char *id = custom_id(keys[i], used);
        // The label shows the key as it is in the data; only the id goes through the clean-up in
        // custom_id.
        group_text(b.div, id, "custom", keys[i], M_hash_dict_get_direct(pairs, keys[i]));
        M_free(id);
    }
    M_hash_dict_destroy(used);
    M_free(keys);
    // Comes after the loop because the values shown there are looked up in pairs directly and are
    // not copies.
    M_hash_dict_destroy(pairs);
    block_store(st, b, prefix, "reference");
}

void item_line(void *state, const char *name, const char *qty, const char *price, M_rcpt_line_item_type_t kind,
               void *user)
{
    (void)state;
    // The parent div arrives through the user pointer that block_items passes last. The state
    // pointer is not needed, since the prices arrive as finished text.
    auto *parent = static_cast<M_xml_node_t *>(user);
    // Indexed by the numeric value of the line item type, so the entries must stay in the order of
    // that enumeration.
    static const char *const k_class[] = {
        "rcpt_group item",
        "rcpt_group addon",
        "rcpt_group item_discount_percent",
        "rcpt_group item_discount_fixed",
        "rcpt_group order_discount_percent",
        "rcpt_group order_discount_fixed",
        "rcpt_group order_discount_percent cashdiscount",
        "rcpt_group item notes",
    };
    // Anything outside the table, including a negative value that turns into a huge size_t, falls
    // back to the plain item class. A new type needs a new entry and a higher bound here.
    const size_t  k    = static_cast<size_t>(kind) < 8 ? static_cast<size_t>(kind) : 0;
    M_xml_node_t *line = element("div", parent, nullptr, k_class[k]);
    M_xml_node_t *left = element("span", line, nullptr, nullptr);
    add_text(element("span", left, nullptr, "rcpt_group_label name"), name);
    // A quantity of "1" is not shown, while "3" appears as "x3". The comparison is textual, so
    // "1.0" would be printed as "x1.0".
    if (!M_str_isempty(qty) && !M_str_eq(qty, "1")) {
        char *q = nullptr;
        M_asprintf(&q, "x%s", qty);
        add_text(element("span", left, nullptr, "rcpt_group_label qty"), q);
        M_free(q);
    }
    // Notes have no price column, and neither has a line whose price is null; both keep the name
    // already added above.
    if (kind == M_RCPT_LINE_ITEM_TYPE_NOTE || price == nullptr)
        return;
    char *p = nullptr;
    // Discounts get a leading minus: a percentage of "10" reads "- 10%" and a fixed "2.50" reads
    // "- 2.50". The default case copies the price, so p can be freed in the same way after each
    // case.
    switch (kind) {
        case M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_PERCENT:
        case M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_PERCENT:
        case M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_CASH:
            M_asprintf(&p, "- %s%%", price);
            break;
        case M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_FIXED:
        case M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_FIXED:
            M_asprintf(&p, "- %s", price);
            break;
        default:
            p = M_strdup(price);
            break;
    }
    add_text(element("span", line, nullptr, "rcpt_group_val price"), p);
    M_free(p);
}

void block_items(M_rcpt_html_t *st, const char *prefix)
{
    // No block has been started yet, so returning leaves no document behind.
    if (!is_set(st->data, "line_items"))
        return;
    block b = block_start("items", nullptr);
    // Runs item_line for the generated lines, each appended to the div. With no lines the div
    // stays empty and block_store drops it.
    M_rcpt_generate_line_items(get(st->data, "line_items"), st, &st->attrs, item_line, b.div);
    block_store(st, b, prefix, "items");
}

void block_order_money(M_rcpt_html_t *st, const char *prefix)
{
    const M_hash_dict_t *d = st->data;
    // Unlike the JSON and XML writer this asks first, which also avoids a heading standing alone
    // in an otherwise empty block.
    if (!M_rcpt_have_order_money(d))
        return;
    block b = block_start("order_money", nullptr);
    // Only a partial payment shows both the order and the payment amounts, so only then does this
    // block need a heading to tell them apart.
    if (M_rcpt_is_order_parital_payment(d))
        add_text(element("div", b.div, "rcpt_order_money_heading", "money_heading rcpt_title"), text(st, 30));
    char *sub = M_rcpt_format_order_subtotal(d, &st->attrs);
    group(st, b.div, "order_subtotal", "amount order subtotal", text(st, 68), nullptr, sub);
    M_free(sub);
    // The only order amount shown as negative. It uses its own id, because the data key is
    // order_discount.
    money_group(st, b.div, "order_discountamount", "amount order discount", text(st, 62), "order_discount", nullptr,
                true);
    money_group(st, b.div, nullptr, "amount order tip", text(st, 61), "order_tip", nullptr, false);
    money_group(st, b.div, nullptr, "amount order tax", text(st, 64), "order_tax", nullptr, false);
    money_group(st, b.div, nullptr, "amount order total", text(st, 69), "order_total", nullptr, false);
    block_store(st, b, prefix, "order_money");
}

void group_negative(M_rcpt_html_t *st, M_xml_node_t *parent, const char *id, const char *label, const char *amount)
{
    // Must be tested before formatting: the "- " in front makes the text non-empty, so group_text
    // would no longer skip it.
    if (amount == nullptr)
        return;
    char *neg = nullptr;
    M_asprintf(&neg, "- %s", amount);
    group(st, parent, id, "amount discount", label, nullptr, neg);
    M_free(neg);
}

void block_money(M_rcpt_html_t *st, const char *prefix, bool is_customer)
{
    const M_hash_dict_t *d     = st->data;
    const bool           order = M_rcpt_have_order_money(d);
    // Three cases: without order amounts the block is written plainly; with a partial payment it
    // gets a heading and its own total label; with a fully covered order it is left out, as the
    // order block already shows the figures.
    if (order && !M_rcpt_is_order_parital_payment(d))
        return;
    block b = block_start("money", nullptr);
    if (order)
        add_text(element("div", b.div, "rcpt_money_heading", "money_heading rcpt_title"), text(st, 29));
    char *v = M_rcpt_format_subtotal(d, &st->attrs);
    group(st, b.div, "subtotal", "amount subtotal", text(st, 68), nullptr, v);
    M_free(v);
    // Both start as null and are filled by the call below. A discount that does not apply stays
    // null, and group_negative skips it.
    char *disc = nullptr, *cash = nullptr;
    M_rcpt_format_payment_discounts(d, &st->attrs, &disc, &cash);
    group_negative(st, b.div, "discountamount", text(st, 62), disc);
    group_negative(st, b.div, "cash_discount", text(st, 63), cash);
    M_free(disc);
    M_free(cash);
    // u_tip is only the fallback for a missing examount; an examount of zero hides the tip even
    // when u_tip has a value.
    money_group(st, b.div, "tip", "amount tip", text(st, 61), "examount", get(d, "u_tip"), false);
    money_group(st, b.div, nullptr, "amount surcharge", text(st, 73), "surchargeamount", nullptr, false);
    money_group(st, b.div, nullptr, "amount fee", text(st, 74), "fee", nullptr, false);
    money_group(st, b.div, nullptr, "amount fee", text(st, 75), "convenience_fee", nullptr, false);
    money_group(st, b.div, nullptr, "amount fee", text(st, 76), "supplemental_fee", nullptr, false);
    money_group(st, b.div, nullptr, "amount tax", text(st, 64), "tax", nullptr, false);
    money_group(st, b.div, nullptr, "amount cashback", text(st, 65), "cashbackamount", nullptr, false);
    v = M_rcpt_format_total_amount(d, &st->attrs);
    // Message 31 labels the total when the order total is shown as well, so that two lines do not
    // carry the same label 69.
    group(st, b.div, "totalamount", "amount total", text(st, order ? 31 : 69), nullptr, v);
    M_free(v);
    v = M_rcpt_format_authamount(d, &st->attrs);
    group(st, b.div, "authamount", "amount authorized", text(st, 71), nullptr, v);
    M_free(v);
    v = M_rcpt_format_amount_due(d, &st->attrs);
    group(st, b.div, "amountdue", "amount due", text(st, 67), nullptr, v);
    M_free(v);
    // Kept off the merchant's copy.
    if (is_customer)
        money_group(st, b.div, nullptr, "amount balance", text(st, 77), "balance", nullptr, false);
    block_store(st, b, prefix, "money");
}

void block_disposition(M_rcpt_html_t *st, const char *prefix)
{
    const M_hash_dict_t *d = st->data;
    const int32_t        l = st->attrs.lang;
    block                b = block_start("disposition", nullptr);
    value(st, b.div, "card_status", "status", nullptr, M_rcpt_get_card_status(d, l));
    value(st, b.div, "pin_status", "status", nullptr, M_rcpt_get_pin_status(d, l));
    value(st, b.div, "auth_result", "result", nullptr, M_rcpt_get_result(d, l));
    // The label is fixed text, not a message, so it reads the same in each language.
    group(st, b.div, "auth_mode", "mode", "Mode", nullptr, M_rcpt_get_mode(d, l));
    value(st, b.div, "printdata", "print", "printdata", nullptr);
    block_store(st, b, prefix, "disposition");
}

void block_emv(M_rcpt_html_t *st, const char *prefix)
{
    // Ties each element id to its label message and data key. The order of the entries is the
    // order on the receipt, which is not the order of the message numbers.
    static const struct {
        const char *id;
        uint32_t    msg;
        const char *key;
    } k_fields[] = {
        {"name", 79, "rcpt_emv_name"}, {"aid", 80, "rcpt_emv_aid"},         {"tvr", 81, "rcpt_emv_tvr"},
        {"tsi", 82, "rcpt_emv_tsi"},   {"iad", 83, "rcpt_emv_iad"},         {"actype", 85, "rcpt_emv_actype"},
        {"ac", 86, "rcpt_emv_ac"},     {"odd", 84, "rcpt_emv_card_decline"},
    };
    block b = block_start("emv", nullptr);
    for (const auto &f : k_fields)
        group(st, b.div, f.id, "emv_data", text(st, f.msg), f.key, nullptr);
    block_store(st, b, prefix, "emv");
}

void block_notice(M_rcpt_html_t *st, const char *prefix, bool is_customer)
{
    const M_hash_dict_t *d     = st->data;
    const int32_t        l     = st->attrs.lang;
    block                b     = block_start("notice", nullptr);
    const bool           cash  = value_is(d, "cardtype", "cash");
    // Shows the price of the other way to pay: a cash payment shows the non-cash price, any other
    // card type the cash price. The label, 99 or 98, must be chosen by the same test.
    const char          *key   = cash ? "order_noncash_price" : "order_cash_price";
    if (is_set(d, key)) {
        char *money = M_rcpt_format_money(get(d, key), &st->attrs);
        group(st, b.div, "alt_price", "alt_price", text(st, cash ? 99 : 98), nullptr, money);
        M_free(money);
    }
    // The groups in this block have no label text, but their empty label span is still written, so
    // they have the same structure as other groups.
    group(st, b.div, "message", "message", nullptr, nullptr, M_rcpt_get_notice(l));
    if (M_rcpt_is_duplicate(d))
        group(st, b.div, "duplicate", "status", nullptr, nullptr, M_rcpt_get_duplicate(l));
    group(st, b.div, "copy", "status", nullptr, nullptr, M_rcpt_get_whos_copy(is_customer, l));
    block_store(st, b, prefix, "notice");
}

void block_notes(M_rcpt_html_t *st, const char *prefix)
{
    block b = block_start("notes", nullptr);
    // A null label gives an empty label span. Each group is skipped without its note, and the
    // block with them.
    group(st, b.div, "order_notes", "order notes", nullptr, "order_notes", nullptr);
    group(st, b.div, "user_notes", "user notes", nullptr, "rcpt_user_notes", nullptr);
    block_store(st, b, prefix, "notes");
}

void block_signature(M_rcpt_html_t *st)
{
    const M_hash_dict_t *d = st->data;
    block                b = block_start("signature", nullptr);
    // Either the line to sign with agreement and name, or the text about an electronic signature,
    // never both.
    if (M_rcpt_need_signature_line(d)) {
        char *line = M_rcpt_get_signature_line(d, 10);
        value(st, b.div, "line", "line", nullptr, line);
        // Safe to free here only because value() has already put the text into the document.
        M_free(line);
        value(st, b.div, "agreement", "agreement", nullptr, M_rcpt_get_signature_agreement(d, st->attrs.lang));
        value(st, b.div, nullptr, "name", "cardholdername", nullptr);
    } else {
        value(st, b.div, "sigcaptured", "status", nullptr, M_rcpt_get_signature_electronic(d, st->attrs.lang));
    }
    block_store(st, b, "merch_", "signature");
}

void write_copy(M_rcpt_html_t *st, const M_rcpt_config_t *config, bool is_customer)
{
    const char *prefix = is_customer ? "cust_" : "merch_";
    // Runs before any block, since the labels and amounts below use the language and format it
    // sets for this copy.
    M_rcpt_setup_rcpt_attrs(&st->attrs, config, is_customer);
    block_merch_info(st, prefix);
    block_reference(st, prefix);
    block_items(st, prefix);
    block_order_money(st, prefix);
    block_money(st, prefix, is_customer);
    block_disposition(st, prefix);
    if (!is_customer)
        block_signature(st);
    block_emv(st, prefix);
    block_notice(st, prefix, is_customer);
    block_notes(st, prefix);
}

} // namespace

extern "C" M_hash_dict_t *M_rcpt_generate_html(const M_hash_dict_t *data, const M_rcpt_config_t *config)
{
    // Nothing has been allocated at this point, so there is nothing to release.
    if (config == nullptr)
        return nullptr;
    M_rcpt_html_t st;
    // Must come before the members are assigned, as it clears the whole structure, including out
    // and data.
    std::memset(&st, 0, sizeof(st));
    st.out  = M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED);
    st.data = data;
    write_copy(&st, config, true);
    // The merchant copy is optional and depends on the configured industry; the customer copy is
    // written in either case. The caller owns the returned dictionary.
    if (M_rcpt_generate_merch_copy(config->industry))
        write_copy(&st, config, false);
    return st.out;
}
