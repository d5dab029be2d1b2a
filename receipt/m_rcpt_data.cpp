// JSON and XML receipts: the same members in the same order, one JSON
// object (or array) or one XML element per section and copy.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/formats/m_json.h>
#include <quarnix/formats/m_xml.h>
#include <zorvane/receipt.h>

#include "receipt/m_rcpt_int.hpp"

#include <cstring>

using namespace zorvane::rcpt;

namespace {

// What both notations do with a block; the members come from the block
// writers below, shared by both.
struct notation {
    // Virtual so that the cleanup of a derived writer also runs when it is destroyed through this
    // base.
    virtual ~notation() = default;
    // Opens a block: an object (an array for the items) or the root element.
    virtual void begin(const char *root, bool is_array) = 0;
    // The value is written as it comes, empty or not. Leaving out empty values is the job of the
    // free function member() below, so a block calls this method directly only for a member that
    // must appear regardless.
    virtual void member(const char *key, const char *value)   = 0;
    // Called once per line item, between begin() with is_array set and end(). item_line passes
    // empty strings in place of null for name, qty and price.
    virtual void item(const char *name, const char *qty, const char *price, const char *type) = 0;
    // Writes the pairs as one nested rcpt_custom group inside the open block. The pairs still
    // belong to the caller, which destroys them right after the call.
    virtual void custom(const M_hash_dict_t *pairs) = 0;
    // Stores the block as name unless it has no members.
    virtual void end(const char *name) = 0;

    // Result dictionary, created by generate() and returned to its caller. No destructor here
    // frees it, so it outlives the writer.
    M_hash_dict_t       *out  = nullptr;
    // Borrowed receipt data, only read here.
    const M_hash_dict_t *data = nullptr;
    // Language and formatting settings of the copy being written. write_copy fills them before the
    // first block, because text() and the formatters read them.
    M_rcpt_attrs_t       attrs{};
};

// Holds one JSON block at a time. The tree lives from begin() to end(), and node is null between
// blocks, so members may be added only between those two calls.
struct M_rcpt_json_t final : notation {
    M_json_node_t *node = nullptr;

    // Frees a tree left open by a begin() without its end(); after a normal end() node is already
    // null.
    ~M_rcpt_json_t() override { M_json_node_destroy(node); }

    // The root name is not used, since a JSON value has no name of its own; the block is known
    // only by its dictionary key, such as "cust_money".
    void begin(const char *, bool is_array) override
    {
        // Drops a block that was begun but never ended, which would otherwise leak when node is
        // overwritten.
        M_json_node_destroy(node);
        node = M_json_node_create(is_array ? M_JSON_TYPE_ARRAY : M_JSON_TYPE_OBJECT);
    }
    void member(const char *key, const char *value) override { M_json_object_insert_string(node, key, value); }
    void item(const char *name, const char *qty, const char *price, const char *type) override
    {
        // The new object is handed to the array below and not destroyed here; it goes away with
        // node in end(). All four members are written even when a value is empty, so each array
        // entry has the same shape.
        M_json_node_t *o = M_json_node_create(M_JSON_TYPE_OBJECT);
        M_json_object_insert_string(o, "name", name);
        M_json_object_insert_string(o, "qty", qty);
        M_json_object_insert_string(o, "price", price);
        M_json_object_insert_string(o, "type", type);
        M_json_array_insert(node, o);
    }
    void custom(const M_hash_dict_t *pairs) override
    {
        // Members in the order the pairs enumerate.
        M_json_node_t      *o = M_json_node_create(M_JSON_TYPE_OBJECT);
        // Stays null if the enumeration cannot be started, and the loop then does not run. The
        // rcpt_custom object is inserted in that case too, with no members.
        M_hash_dict_enum_t *e = nullptr;
        const char         *k, *v;
        M_hash_dict_enumerate(pairs, &e);
        while (e != nullptr && M_hash_dict_enumerate_next(pairs, e, &k, &v))
            M_json_object_insert_string(o, k, M_str_safe(v));
        M_hash_dict_enumerate_free(e);
        M_json_object_insert(node, "rcpt_custom", o);
    }
    void end(const char *name) override
    {
        // Arrays and objects are counted by different calls, so the type decides. An items array
        // without entries and an object without members both give 0 and are not stored.
        const size_t n =
            M_json_node_type(node) == M_JSON_TYPE_ARRAY ? M_json_array_len(node) : M_json_object_num_children(node);
        if (n > 0) {
            // Bytes that are not UTF-8 become "?" rather than losing the block.
            char *text =
                M_json_write(node, M_JSON_WRITER_PRETTYPRINT_SPACE | M_JSON_WRITER_REPLACE_BAD_CHARS, nullptr);
            // A null text means the writer failed; the block is then missing from the result, and
            // the blocks after it are still written.
            if (text != nullptr)
                M_hash_dict_insert(out, name, text);
            M_free(text);
        }
        M_json_node_destroy(node);
        // Must be reset, or the next begin() or the destructor would destroy the same tree again.
        node = nullptr;
    }
};

} // namespace

namespace zorvane::rcpt {

// XML name rules (XML 1.0 fifth edition), without the colon: a name with a
// colon would need a namespace declaration.
bool name_start_cp(uint32_t cp)
{
    // The gaps between the ranges matter: 0xD7, 0xF7 and 0x37E, for instance, are not letters and
    // must stay outside. Joining neighbouring ranges would let xml_name pass characters that make
    // the XML malformed.
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_' || (cp >= 0xC0 && cp <= 0xD6) ||
           (cp >= 0xD8 && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0x2FF) || (cp >= 0x370 && cp <= 0x37D) ||
           (cp >= 0x37F && cp <= 0x1FFF) || (cp >= 0x200C && cp <= 0x200D) || (cp >= 0x2070 && cp <= 0x218F) ||
           (cp >= 0x2C00 && cp <= 0x2FEF) || (cp >= 0x3001 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFDCF) ||
           (cp >= 0xFDF0 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0xEFFFF);
}

bool name_cp(uint32_t cp)
{
    // Accepts what may start a name plus digits, '-', '.', 0xB7 and the combining marks. A
    // character accepted here but not by name_start_cp is what makes xml_name put "_" in front.
    return name_start_cp(cp) || cp == '-' || cp == '.' || (cp >= '0' && cp <= '9') || cp == 0xB7 ||
           (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x203F && cp <= 0x2040);
}

} // namespace zorvane::rcpt

namespace {

// Element name of a custom key: the key with the usual characters replaced,
// then every character outside the XML name rules (and every byte that is
// not UTF-8) replaced by "_", and "_" in front of a name that would start
// with a digit, '.', '-' or a combining mark.
char *xml_name(const char *key)
{
    // Owned copy, freed after the loop. The loop reads it through p, so it must not be freed
    // earlier.
    char       *base  = custom_name(key);
    M_buf_t    *b     = M_buf_create();
    const char *p     = M_str_safe(base);
    bool        first = true;
    while (*p != '\0') {
        uint32_t    cp   = 0;
        const char *next = nullptr;
        // On a bad byte the scan moves on by exactly one byte, so two bad bytes in a row give "__"
        // and decoding can resume at the next valid character.
        if (M_utf8_get_cp(p, &cp, &next) != M_UTF8_ERROR_SUCCESS) {
            M_buf_add_byte(b, '_');
            p++;
        } else {
            // Only for a first character that is legal later in a name: "2nd" becomes "_2nd". A
            // first character that is not legal at all turns into "_" below, which is already a
            // valid start and needs no extra one.
            if (first && !name_start_cp(cp) && name_cp(cp))
                M_buf_add_byte(b, '_');
            if (name_cp(cp))
                M_buf_add_bytes(b, p, static_cast<size_t>(next - p));
            else
                M_buf_add_byte(b, '_');
            p = next;
        }
        first = false;
    }
    M_free(base);
    // A null result is replaced by "_", so the caller gets a usable element name. The caller frees
    // the string.
    char *name = M_buf_finish_str(b, nullptr);
    return name != nullptr ? name : M_strdup("_");
}

// Keeps the document and its root element for the block being built. The root is a child of the
// document, so only doc is ever destroyed, and both pointers are null between blocks.
struct M_rcpt_xml_t final : notation {
    M_xml_node_t *doc  = nullptr;
    M_xml_node_t *root = nullptr;

    ~M_rcpt_xml_t() override { M_xml_node_destroy(doc); }

    // The element gets the bare block name, such as "money"; the copy prefix appears only in the
    // dictionary key given to end(). An array needs no special form here, because the items are
    // simply repeated child elements.
    void begin(const char *name, bool) override
    {
        M_xml_node_destroy(doc);
        doc  = M_xml_create_doc();
        root = M_xml_create_element(name, doc);
    }
    void member(const char *key, const char *value) override
    {
        // The temporary xml_text lives until the end of the full expression, so the pointer from
        // get() stays valid for the whole call. Storing that pointer for a later statement would
        // leave it dangling.
        M_xml_create_element_with_text(key, xml_text(value).get(), 0, root);
    }
    void item(const char *name, const char *qty, const char *price, const char *type) override
    {
        M_xml_node_t *e = M_xml_create_element("item", root);
        M_xml_create_element_with_text("name", xml_text(name).get(), 0, e);
        M_xml_create_element_with_text("qty", xml_text(qty).get(), 0, e);
        M_xml_create_element_with_text("price", xml_text(price).get(), 0, e);
        // The type is the fixed word from M_rcpt_line_item_type_to_str and not receipt data, so it
        // does not go through xml_text.
        M_xml_create_element_with_text("type", type, 0, e);
    }
    void custom(const M_hash_dict_t *pairs) override
    {
        // Children sorted by key, ASCII case ignored.
        M_xml_node_t *c    = M_xml_create_element("rcpt_custom", root);
        size_t        n    = 0;
        // Only the array is freed below. The key strings are still needed for the lookup in pairs,
        // since the element name from xml_name may differ from the key.
        const char  **keys = custom_keys_sorted(pairs, &n);
        for (size_t i = 0; i < n; i++) {
            char *name = xml_name(keys[i]);
            // Each key gets its own element, so two keys that xml_name maps to the same name give
            // two sibling elements with that name.
            M_xml_create_element_with_text(name, xml_text(M_str_safe(M_hash_dict_get_direct(pairs, keys[i]))).get(),
                                           0, c);
            M_free(name);
        }
        M_free(keys);
    }
    void end(const char *name) override
    {
        // Only element children of the root count, so a block whose members were all left out does
        // not produce an empty root element.
        if (M_xml_node_num_children(root) > 0) {
            char *text = M_xml_write(doc, M_XML_WRITER_PRETTYPRINT_SPACE, nullptr);
            if (text != nullptr)
                M_hash_dict_insert(out, name, text);
            M_free(text);
        }
        M_xml_node_destroy(doc);
        doc  = nullptr;
        // The element went away with the document, so the pointer must not be kept.
        root = nullptr;
    }
};

const char *text(const notation &w, uint32_t id)
{
    // Depends on attrs.lang, so it gives the right language only after M_rcpt_setup_rcpt_attrs has
    // run for the current copy.
    return M_rcpt_msg_to_string(w.attrs.lang, id);
}

char *block_name(const char *prefix, const char *name)
{
    // Joins copy and block name into the result key: "cust_" and "items" give "cust_items". The
    // caller frees it.
    char *out = nullptr;
    M_asprintf(&out, "%s%s", prefix, name);
    return out;
}

void finish(notation &w, const char *prefix, const char *name)
{
    // Closes the block opened by begin(). Each block writer that called begin() must end here, or
    // its content is dropped by the next begin().
    char *n = block_name(prefix, name);
    w.end(n);
    M_free(n);
}

// A member only when its value is not empty.
void member(notation &w, const char *key, const char *value)
{
    // This test is what lets a block writer list every possible member without checking the data
    // first; a block in which no value passes ends up empty and is not stored.
    if (!M_str_isempty(value))
        w.member(key, value);
}

void member_key(notation &w, const char *key)
{
    // For entries that are copied into the receipt unformatted and under their own key.
    member(w, key, get(w.data, key));
}

// The entry of key, or the default text when the key is absent; written
// even when empty.
void member_default(notation &w, const char *key, const char *dflt)
{
    // Presence decides, not content: merch_name set to "" is written as "", and only a missing
    // merch_name gets the default text.
    const char *v = nullptr;
    w.member(key, M_str_safe(M_hash_dict_get(w.data, key, &v) ? v : dflt));
}

// Formatted amount, written only when it is at least one cent.
void member_money(notation &w, const char *key, const char *amount)
{
    // An amount such as "0.00" gives no member at all, so a reader of the result must treat a
    // missing amount as nothing charged.
    if (!above_zero(amount))
        return;
    char *money = M_rcpt_format_money(amount, &w.attrs);
    member(w, key, money);
    M_free(money);
}

void member_owned(notation &w, const char *key, char *value)
{
    // Takes over value and frees it whether or not it was written, so a formatter's result can be
    // passed straight in. Never pass a string that belongs to the data.
    member(w, key, value);
    M_free(value);
}

void block_merch_info(notation &w, const char *prefix)
{
    w.begin("merch_info", false);
    // The three members with defaults are written even when the data has none of them, so this
    // block does not depend on the merchant entries being present.
    member_default(w, "merch_name", text(w, 37));
    member_default(w, "merch_addr1", text(w, 38));
    member_key(w, "merch_addr2");
    member_key(w, "merch_addr3");
    member_default(w, "merch_phone", text(w, 39));
    member_key(w, "merch_email");
    member_key(w, "merch_url");
    finish(w, prefix, "merch_info");
}

void block_reference(notation &w, const char *prefix)
{
    const M_hash_dict_t *d = w.data;
    w.begin("reference", false);
    // Without an action the member is left out and M_rcpt_get_tran_type is not called.
    const char *action = action_of(d);
    if (!M_str_isempty(action))
        member(w, "action", M_rcpt_get_tran_type(action, w.attrs.lang));
    const char *lane = nullptr;
    // Written directly, so the lane appears in each reference block. The entry is taken as it
    // stands; only a missing one becomes "1".
    w.member("laneid", M_str_safe(M_hash_dict_get(d, "laneid", &lane) ? lane : "1"));
    member_key(w, "cardtype");
    member_key(w, "rcpt_entry_mode");
    member(w, "rcpt_acct_type", M_rcpt_get_acct_type(d, w.attrs.lang));
    // Never more than the last four digits of the account number.
    member_owned(w, "account", mask_account(get(d, "account")));
    // A name that is nothing but "/" counts as no name here.
    if (!M_str_eq(get(d, "cardholdername"), "/"))
        member_key(w, "cardholdername");
    char *t = M_rcpt_format_time(d, &w.attrs);
    // Written even when no time could be formatted, as an empty string; laneid and time are
    // therefore the two members a reader can rely on.
    w.member("time", M_str_safe(t));
    M_free(t);
    const char *order = nullptr;
    // ptrannum stands in only when the key ordernum is absent. An ordernum that is present but
    // empty hides both, because the empty value is then left out by member().
    member(w, "ordernum", M_hash_dict_get(d, "ordernum", &order) ? order : get(d, "ptrannum"));
    static const char *const k_keys[] = {"custref", "ttid", "rcpt_issuer_resp_code", "rcpt_resp_code",
                                         "auth",    "batch", "stan"};
    for (const char *k : k_keys)
        member_key(w, k);
    M_hash_dict_t *pairs = custom_pairs(d);
    // A null result means there is no custom group to write, which keeps an empty rcpt_custom out
    // of the block.
    if (pairs != nullptr)
        w.custom(pairs);
    M_hash_dict_destroy(pairs);
    finish(w, prefix, "reference");
}

void item_line(void *state, const char *name, const char *qty, const char *price, M_rcpt_line_item_type_t kind,
               void *)
{
    // state is the notation pointer given by block_items. It must be passed as notation *, not as
    // a pointer to the derived writer, because void * has to be cast back to the same type it came
    // from.
    static_cast<notation *>(state)->item(M_str_safe(name), M_str_safe(qty), M_str_safe(price),
                                         M_rcpt_line_item_type_to_str(kind));
}

void block_items(notation &w, const char *prefix)
{
    // Returns before begin(), so no block is left open.
    if (!is_set(w.data, "line_items"))
        return;
    w.begin("items", true);
    // Calls item_line for the lines it generates, which adds them to the open block. If it yields
    // none, the block is empty and end() does not store it.
    M_rcpt_generate_line_items(get(w.data, "line_items"), &w, &w.attrs, item_line, nullptr);
    finish(w, prefix, "items");
}

void block_order_money(notation &w, const char *prefix)
{
    const M_hash_dict_t *d = w.data;
    w.begin("order_money", false);
    // There is no check for order amounts up front: with none in the data each member is skipped
    // and the block disappears by itself.
    member_owned(w, "subtotal", M_rcpt_format_order_subtotal(d, &w.attrs));
    member_money(w, "discount", get(d, "order_discount"));
    member_money(w, "tip", get(d, "order_tip"));
    member_money(w, "tax", get(d, "order_tax"));
    member_money(w, "total", get(d, "order_total"));
    finish(w, prefix, "order_money");
}

void block_money(notation &w, const char *prefix, bool is_customer)
{
    const M_hash_dict_t *d = w.data;
    // Written whether or not there is an order_money block; the HTML receipt, by contrast, leaves
    // its money block out when the order amounts already cover the payment.
    w.begin("money", false);
    member_owned(w, "subtotal", M_rcpt_format_subtotal(d, &w.attrs));
    member_money(w, "discountamount", get(d, "discountamount"));
    const char *tip = nullptr;
    // u_tip is used only when the key examount is absent. With examount "0.00" and u_tip "2.00" no
    // tip is written, because the entry that is present wins and is then dropped as zero.
    if (!M_hash_dict_get(d, "examount", &tip))
        tip = get(d, "u_tip");
    member_money(w, "tip", tip);
    static const char *const k_keys[] = {"surchargeamount",  "fee", "convenience_fee",
                                         "supplemental_fee", "tax", "cashbackamount"};
    for (const char *k : k_keys)
        member_money(w, k, get(d, k));
    member_owned(w, "totalamount", M_rcpt_format_total_amount(d, &w.attrs));
    member_owned(w, "authamount", M_rcpt_format_authamount(d, &w.attrs));
    member_owned(w, "amountdue", M_rcpt_format_amount_due(d, &w.attrs));
    // The balance goes on the customer's copy only.
    if (is_customer)
        member_money(w, "balance", get(d, "balance"));
    finish(w, prefix, "money");
}

void block_disposition(notation &w, const char *prefix)
{
    const M_hash_dict_t *d = w.data;
    const int32_t        l = w.attrs.lang;
    w.begin("disposition", false);
    // Each of these texts is derived from the data in the copy's language and is left out when it
    // comes back empty.
    member(w, "card_status", M_rcpt_get_card_status(d, l));
    member(w, "pin_status", M_rcpt_get_pin_status(d, l));
    member(w, "auth_result", M_rcpt_get_result(d, l));
    member(w, "auth_mode", M_rcpt_get_mode(d, l));
    member_key(w, "printdata");
    finish(w, prefix, "disposition");
}

void block_emv(notation &w, const char *prefix)
{
    // Maps data keys to shorter member names. The table order is the member order in the output,
    // so new fields belong where they should appear.
    static const struct {
        const char *member;
        const char *key;
    } k_fields[] = {
        {"name", "rcpt_emv_name"}, {"aid", "rcpt_emv_aid"},       {"tvr", "rcpt_emv_tvr"},
        {"tsi", "rcpt_emv_tsi"},   {"iad", "rcpt_emv_iad"},       {"actype", "rcpt_emv_actype"},
        {"ac", "rcpt_emv_ac"},     {"odd", "rcpt_emv_card_decline"},
    };
    w.begin("emv", false);
    for (const auto &f : k_fields)
        member(w, f.member, get(w.data, f.key));
    finish(w, prefix, "emv");
}

void block_notice(notation &w, const char *prefix, bool is_customer)
{
    const int32_t l = w.attrs.lang;
    w.begin("notice", false);
    member(w, "message", M_rcpt_get_notice(l));
    // The duplicate text is looked up only for data marked as a duplicate, so the member's
    // presence tells a reader that this is a reprint.
    if (M_rcpt_is_duplicate(w.data))
        member(w, "duplicate", M_rcpt_get_duplicate(l));
    member(w, "copy", M_rcpt_get_whos_copy(is_customer, l));
    finish(w, prefix, "notice");
}

void block_notes(notation &w, const char *prefix)
{
    w.begin("notes", false);
    // Without either note the block stays empty and is not stored.
    member(w, "order_notes", get(w.data, "order_notes"));
    member(w, "user_notes", get(w.data, "rcpt_user_notes"));
    finish(w, prefix, "notes");
}

void block_signature(notation &w)
{
    const M_hash_dict_t *d = w.data;
    w.begin("signature", false);
    // The two branches exclude each other: either a line to sign with its agreement text and the
    // name, or the statement about an electronic signature.
    if (M_rcpt_need_signature_line(d)) {
        member_owned(w, "line", M_rcpt_get_signature_line(d, 10));
        member(w, "agreement", M_rcpt_get_signature_agreement(d, w.attrs.lang));
        member_key(w, "cardholdername");
    } else {
        member(w, "sigcaptured", M_rcpt_get_signature_electronic(d, w.attrs.lang));
    }
    // The prefix is fixed because write_copy calls this for the merchant's copy only.
    finish(w, "merch_", "signature");
}

void write_copy(notation &w, const M_rcpt_config_t *config, bool is_customer)
{
    const char *prefix = is_customer ? "cust_" : "merch_";
    // Must come first: the attributes depend on which copy is written, and the second call
    // replaces those left from the first copy. The blocks below follow in the order of the
    // receipt.
    M_rcpt_setup_rcpt_attrs(&w.attrs, config, is_customer);
    block_merch_info(w, prefix);
    block_reference(w, prefix);
    block_items(w, prefix);
    block_order_money(w, prefix);
    block_money(w, prefix, is_customer);
    block_disposition(w, prefix);
    if (!is_customer)
        block_signature(w);
    block_emv(w, prefix);
    block_notice(w, prefix, is_customer);
    block_notes(w, prefix);
}

M_hash_dict_t *generate(notation &w, const M_hash_dict_t *data, const M_rcpt_config_t *config)
{
    // Checked before the dictionary is created, so this return has nothing to free.
    if (config == nullptr)
        return nullptr;
    w.out  = M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED);
    w.data = data;
    write_copy(w, config, true);
    // The industry in the configuration decides whether there is a merchant copy; without one the
    // result holds only "cust_" keys.
    if (M_rcpt_generate_merch_copy(config->industry))
        write_copy(w, config, false);
    return w.out;
}

} // namespace

extern "C" {

M_hash_dict_t *M_rcpt_generate_json(const M_hash_dict_t *data, const M_rcpt_config_t *config)
{
    // The writer lives on the stack and cleans up its own tree on return; the dictionary it filled
    // passes to the caller, who owns it.
    M_rcpt_json_t w;
    return generate(w, data, config);
}

M_hash_dict_t *M_rcpt_generate_xml(const M_hash_dict_t *data, const M_rcpt_config_t *config)
{
    // Differs from the JSON entry point only in the writer, so a change to a shared block writer
    // shows up in both outputs.
    M_rcpt_xml_t w;
    return generate(w, data, config);
}

} // extern "C"
