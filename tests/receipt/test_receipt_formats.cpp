// HTML, JSON and XML receipts.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_json.h>
#include <quarnix/formats/m_xml.h>
#include <zorvane/receipt.h>

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using kv = std::map<std::string, std::string>;

// The caller owns the dictionary and must destroy it; generate() does so after the writer's output
// has been copied.
M_hash_dict_t *make_dict(const kv &entries)
{
    M_hash_dict_t *d = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    for (const auto &[k, v] : entries)
        M_hash_dict_insert(d, k.c_str(), v.c_str());
    return d;
}

// Blocks of one writer in their order.
using blocks = std::vector<std::pair<std::string, std::string>>;

using writer_fn = M_hash_dict_t *(*)(const M_hash_dict_t *, const M_rcpt_config_t *);

// Runs one writer and returns its blocks in the order the writer's dictionary enumerates them. The
// default config repeats the values of k_us, which is declared further down.
blocks generate(writer_fn fn, const kv &entries, M_rcpt_config_t cfg = {{0, 0}, 840, 840, 1, nullptr})
{
    M_hash_dict_t *d   = make_dict(entries);
    M_hash_dict_t *out = fn(d, &cfg);
    blocks         b;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k, *v;
    M_hash_dict_enumerate(out, &e);
    // Keys and values are copied into strings here, so both dictionaries can be destroyed before
    // the blocks are returned. If no enumerator was given, the result is an empty list.
    while (e != nullptr && M_hash_dict_enumerate_next(out, e, &k, &v))
        b.emplace_back(k, v);
    M_hash_dict_enumerate_free(e);
    M_hash_dict_destroy(out);
    M_hash_dict_destroy(d);
    return b;
}

// Returns a pointer into b, or null if there is no such block. With a temporary list, as in
// find(generate(...), ...), the pointer is good only until the end of that full expression.
// Callers that dereference it directly rely on the block being there.
const std::string *find(const blocks &b, const std::string &name)
{
    for (const auto &[k, v] : b)
        if (k == name)
            return &v;
    return nullptr;
}

// Keeps the order of the list, so comparing the result checks the sequence of the blocks as well
// as their presence.
std::vector<std::string> names(const blocks &b)
{
    std::vector<std::string> n;
    for (const auto &[k, v] : b)
        n.push_back(k);
    return n;
}

// The base sale for several tests, whose expected texts depend on its details: the first item has
// quantity 2 and a note, the second has quantity 1, no type and the one-decimal price "1.5", and
// the custom key "Store #" holds characters that cannot stand in an id or an XML name.
const kv k_sale = {
    {"merch_name", "Bob's Bait & Tackle"},
    {"merch_addr1", "1 Main St"},
    {"merch_phone", "555-0100"},
    {"action_trans", "sale"},
    {"laneid", "3"},
    {"cardtype", "VISA"},
    {"rcpt_entry_mode", "C"},
    {"account", "4111111111111111"},
    {"cardholdername", "DOE/JANE"},
    {"rcpt_host_ts", "123124235959"},
    {"ordernum", "A1001"},
    {"ttid", "96748596"},
    {"auth", "123456"},
    {"batch", "7"},
    {"rcpt_issuer_resp_code", "00"},
    {"rcpt_resp_code", "027"},
    {"code", "AUTH"},
    {"phard_code", "SUCCESS"},
    {"u_action", "sale"},
    {"amount", "12.00"},
    {"examount", "2.00"},
    {"tax", "0.50"},
    {"rcpt_custom", "Store #:12,zeta:z"},
    {"rcpt_emv_aid", "A0000000031010"},
    {"u_need_signature", "yes"},
    {"line_items", R"([{"name":"Worms","qty":"2","price":"4.00","type":"item","notes":"fresh"},{"name":"Hook","qty":"1","price":"1.5"}])"},
};

// libxml2 trees, freed on scope exit.
struct html_doc {
    // Uses the forgiving HTML parser, which repairs markup instead of refusing it, so a tree
    // proves little about correctness; the strict checks use xmlReadMemory. doc may be null, which
    // html_ids() tests for.
    explicit html_doc(const std::string &text)
    {
        doc = htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                             HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    }
    ~html_doc() { xmlFreeDoc(doc); }
    // Copying is disabled because two objects holding one tree would free it twice.
    html_doc(const html_doc &)            = delete;
    html_doc &operator=(const html_doc &) = delete;
    htmlDocPtr doc;
};

// xmlNodeGetContent returns an allocated string with entities already resolved, so "&amp;amp;" in
// the markup reads as "&amp;" here. It is copied and then released; null becomes an empty string.
std::string content(xmlNodePtr n)
{
    xmlChar    *c = xmlNodeGetContent(n);
    std::string s = c != nullptr ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    return s;
}

// Text of every element with an id and no element children, by id.
void collect_ids(xmlNodePtr n, std::map<std::string, std::string> &out)
{
    // The loop walks the siblings and the recursion below walks the children, so the whole tree
    // under the starting node is covered.
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        bool has_elements = false;
        for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
            has_elements |= c->type == XML_ELEMENT_NODE;
        xmlChar *id = xmlGetProp(n, reinterpret_cast<const xmlChar *>("id"));
        // Containers such as rcpt_reference are passed over because their content would be the
        // joined text of all their children. If an id occurs twice, the later element's text wins.
        if (id != nullptr && !has_elements)
            out[reinterpret_cast<const char *>(id)] = content(n);
        xmlFree(id);
        collect_ids(n->children, out);
    }
}

// A failed parse is reported as a test failure but still returns an empty map, so the caller's own
// expectations run on.
std::map<std::string, std::string> html_ids(const std::string &block)
{
    html_doc                           h(block);
    std::map<std::string, std::string> out;
    EXPECT_NE(h.doc, nullptr) << block;
    if (h.doc != nullptr)
        collect_ids(xmlDocGetRootElement(h.doc), out);
    return out;
}

// Strict XML parse with libxml2: true when the text is well-formed.
bool well_formed(const std::string &text)
{
    // Without a recovery option libxml2 returns null for text that is not well-formed. The flags
    // silence its messages and forbid network access.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                  XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
    xmlFreeDoc(doc);
    return doc != nullptr;
}

// Members of a JSON or XML block as (path, text), in order.
using members = std::vector<std::pair<std::string, std::string>>;

// Leaves are recorded with the path that leads to them: {"rcpt_custom":{"b":"2"}} gives
// ("/rcpt_custom/b", "2"). An empty object or array adds nothing.
void flatten_json(const M_json_node_t *n, const std::string &path, members &out)
{
    if (M_json_node_type(n) == M_JSON_TYPE_OBJECT) {
        M_list_str_t *keys = M_json_object_keys(n);
        for (size_t i = 0; i < M_list_str_len(keys); i++) {
            const char *k = M_list_str_at(keys, i);
            flatten_json(M_json_object_value(n, k), path + "/" + k, out);
        }
        M_list_str_destroy(keys);
    } else if (M_json_node_type(n) == M_JSON_TYPE_ARRAY) {
        // The step is called "/item" because the XML writer wraps each list entry in an item
        // element, so both notations give the same paths. The index is left out; the order of the
        // entries tells them apart.
        for (size_t i = 0; i < M_json_array_len(n); i++)
            flatten_json(M_json_array_at(n, i), path + "/item", out);
    } else {
        // The writers are expected to emit strings alone. A number or null is recorded as this
        // marker, which then shows up as a difference from the XML members.
        out.emplace_back(path, M_json_get_string(n) != nullptr ? M_json_get_string(n) : "<not a string>");
    }
}

members json_members(const std::string &text)
{
    M_json_node_t *j = M_json_read(text.c_str(), text.size(), 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(j, nullptr) << text;
    members out;
    flatten_json(j, "", out);
    M_json_node_destroy(j);
    return out;
}

// The XML counterpart of flatten_json(). An element with child elements is descended into, and
// text beside those children, such as indentation, is ignored.
void flatten_xml(const M_xml_node_t *n, const std::string &path, members &out)
{
    const size_t cnt = M_xml_node_num_children(n);
    bool         elements = false;
    for (size_t i = 0; i < cnt; i++) {
        const M_xml_node_t *c = M_xml_node_child(n, i);
        if (M_xml_node_type(c) == M_XML_NODE_TYPE_ELEMENT) {
            elements = true;
            flatten_xml(c, path + "/" + M_xml_node_name(c), out);
        }
    }
    if (!elements) {
        // An element without children is recorded with an empty text, so <qty></qty> gives
        // ("/item/qty", ""), equal to an empty JSON string. For a leaf, only the first child node
        // is read.
        const M_xml_node_t *t = cnt > 0 ? M_xml_node_child(n, 0) : nullptr;
        out.emplace_back(path, t != nullptr && M_xml_node_text(t) != nullptr ? M_xml_node_text(t) : "");
    }
}

// Members below the root element (the root's name left out of the paths).
members xml_members(const std::string &text, std::string *root_name = nullptr)
{
    M_xml_node_t *x = M_xml_read(text.c_str(), text.size(), 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(x, nullptr) << text;
    members             out;
    // The parsed document is itself a node, and the root element is taken as its first child.
    // root_name is optional and stays untouched if there is no root.
    const M_xml_node_t *root = x != nullptr ? M_xml_node_child(x, 0) : nullptr;
    if (root != nullptr) {
        if (root_name != nullptr)
            *root_name = M_xml_node_name(root);
        // Starting from an empty path drops the root's name, which has no counterpart in JSON;
        // without this no path could match.
        flatten_xml(root, "", out);
    }
    M_xml_node_destroy(x);
    return out;
}

// The tests below tie these configs to visible results: k_us gives "$1.00", k_euro puts the euro
// sign before a comma decimal, k_pound uses the pound sign, and the 32 in k_no_copy leaves out the
// merchant blocks.
const M_rcpt_config_t k_us      = {{0, 0}, 840, 840, 1, nullptr};
const M_rcpt_config_t k_euro    = {{0, 0}, 250, 978, 1, nullptr};
const M_rcpt_config_t k_pound   = {{0, 0}, 826, 826, 1, nullptr};
const M_rcpt_config_t k_no_copy = {{0, 0}, 840, 840, 32, nullptr};

// Compares whole blocks as text, so indentation, attribute order and class names are part of what
// is checked. A deliberate change of layout in the writer has to be repeated here.
TEST(receipt_formats, html_blocks_exact)
{
    const blocks b = generate(M_rcpt_generate_html, k_sale);
    // All customer blocks come before the merchant ones. The signature block appears in the
    // merchant set alone, between disposition and emv.
    EXPECT_EQ(names(b), (std::vector<std::string>{"cust_merch_info", "cust_reference", "cust_items", "cust_money",
                                                  "cust_disposition", "cust_emv", "cust_notice", "merch_merch_info",
                                                  "merch_reference", "merch_items", "merch_money",
                                                  "merch_disposition", "merch_signature", "merch_emv",
                                                  "merch_notice"}));
    // The apostrophe as &#39;, the ampersand as &amp;; no line feed at the end.
    EXPECT_EQ(*find(b, "cust_merch_info"),
              "<div id=\"rcpt_merch_info\" class=\"rcpt_block merch_info merch info\">\n"
              "  <div id=\"merch_name\" class=\"rcpt_val name\">Bob&#39;s Bait &amp; Tackle</div>\n"
              "  <div id=\"merch_addr1\" class=\"rcpt_val address\">1 Main St</div>\n"
              "  <div id=\"merch_phone\" class=\"rcpt_val phone\">555-0100</div>\n"
              "</div>");
    // Prices are printed as supplied and not multiplied: quantity 2 at "4.00" shows x2 and $4.00.
    // The note "fresh" becomes a group of its own after its item, and "1.5" is padded to $1.50.
    EXPECT_EQ(*find(b, "cust_items"),
              "<div id=\"rcpt_items\" class=\"rcpt_block items\">\n"
              "  <div class=\"rcpt_group item\">\n"
              "    <span>\n"
              "      <span class=\"rcpt_group_label name\">Worms</span>\n"
              "      <span class=\"rcpt_group_label qty\">x2</span>\n"
              "    </span>\n"
              "    <span class=\"rcpt_group_val price\">$4.00</span>\n"
              "  </div>\n"
              "  <div class=\"rcpt_group item notes\">\n"
              "    <span>\n"
              "      <span class=\"rcpt_group_label name\">fresh</span>\n"
              "    </span>\n"
              "  </div>\n"
              "  <div class=\"rcpt_group item\">\n"
              "    <span>\n"
              "      <span class=\"rcpt_group_label name\">Hook</span>\n"
              "    </span>\n"
              "    <span class=\"rcpt_group_val price\">$1.50</span>\n"
              "  </div>\n"
              "</div>");
    // The name is printed with its slash, just as it was given, below the line and the agreement
    // text.
    EXPECT_EQ(*find(b, "merch_signature"),
              "<div id=\"rcpt_signature\" class=\"rcpt_block signature\">\n"
              "  <div id=\"line\" class=\"rcpt_val line\">X_________</div>\n"
              "  <div id=\"agreement\" class=\"rcpt_val agreement\">Cardholder Will Pay Card Issuer Above Amount "
              "Pursuant To Cardholder Agreement</div>\n"
              "  <div id=\"cardholdername\" class=\"rcpt_val name\">DOE/JANE</div>\n"
              "</div>");
    // The lane group has no id of its own; a custom key keeps its text as the label.
    const blocks r = generate(M_rcpt_generate_html, {{"rcpt_host_ts", "123124235959"}, {"rcpt_custom", "Store #:12"}});
    // The host time is read in pairs: 12 31 24 23 59 59 becomes 12/31/24 23:59:59. In "Store #"
    // the space and the # each turn into an underscore, giving the id custom_Store__, to which
    // _group or _label is then added. The lane is absent from the input and reads 1.
    EXPECT_EQ(*find(r, "cust_reference"),
              "<div id=\"rcpt_reference\" class=\"rcpt_block reference\">\n"
              "  <div id=\"_group\" class=\"rcpt_group x_id\">\n"
              "    <span id=\"_label\" class=\"rcpt_group_label\">Lane</span>\n"
              "    <span class=\"rcpt_group_val\">1</span>\n"
              "  </div>\n"
              "  <div id=\"time_group\" class=\"rcpt_group time\">\n"
              "    <span id=\"time_label\" class=\"rcpt_group_label\">Time</span>\n"
              "    <span id=\"time\" class=\"rcpt_group_val\">12/31/24 23:59:59</span>\n"
              "  </div>\n"
              "  <div id=\"custom_Store___group\" class=\"rcpt_group custom\">\n"
              "    <span id=\"custom_Store___label\" class=\"rcpt_group_label\">Store #</span>\n"
              "    <span id=\"custom_Store__\" class=\"rcpt_group_val\">12</span>\n"
              "  </div>\n"
              "</div>");
    // Ids of long custom keys are cut to 63 bytes, never inside a character.
    std::string long_key = "a";
    // One byte plus 40 two-byte characters makes a key of 81 bytes, well over the limit.
    for (int i = 0; i < 40; i++)
        long_key += "\xC3\xA9";
    const blocks l = generate(M_rcpt_generate_html, {{"rcpt_custom", long_key + ":v"}});
    const auto   ids = html_ids(*find(l, "cust_reference"));
    // The prefix "custom_" takes 7 of the 63 bytes and leaves 56. That would end in the middle of
    // a two-byte character, so 55 bytes remain: the "a" and 27 whole characters, 1 + 54.
    EXPECT_EQ(ids.count("custom_" + long_key.substr(0, 55)), 1u);
    // The suffix is added after the cut, so the label's id may be longer than 63 bytes. The
    // visible label is not shortened.
    EXPECT_EQ(ids.at("custom_" + long_key.substr(0, 55) + "_label"), long_key);
    // A group without a label keeps an empty label span.
    EXPECT_NE(find(r, "cust_notice")->find("<span id=\"message_label\" class=\"rcpt_group_label\"></span>"),
              std::string::npos);
}

// A table of small inputs, each aimed at one rule of the HTML writer. To add a case, list just
// what matters to it: blocks and ids that are not mentioned are not checked.
TEST(receipt_formats, html_edge_cases)
{
    struct {
        // Printed with a failing expectation, since all cases share the same loop and line
        // numbers.
        const char     *what;
        kv              data;
        M_rcpt_config_t cfg;
        std::vector<std::string> present; // block names
        std::vector<std::string> absent;
        // Some texts are derived. An order of 10.00 with 1.00 tax has the subtotal $9.00; 20.00
        // asked with 15.00 approved leaves $5.00 due; a u_tip of 1.25 is added to the amount, so
        // 5.00 becomes 6,25.
        std::map<std::string, std::string> ids; // id -> text, over all customer blocks
        // Used for values that must vanish. An examount of 0.00 hides the tip even though u_tip is
        // 3.00, because u_tip counts only when examount is absent.
        std::vector<std::string> missing_ids;
    } cases[] = {
        {"no items, lane 1 when absent", {{"amount", "1.00"}}, k_us, {"cust_reference"}, {"cust_items"}, {}, {}},
        {"order paid in full: no money block, no heading",
         {{"amount", "10.00"}, {"order_total", "10.00"}, {"order_tax", "1.00"}},
         k_us, {"cust_order_money"}, {"cust_money"},
         {{"order_subtotal", "$9.00"}, {"order_tax", "$1.00"}, {"order_total", "$10.00"}},
         {"rcpt_order_money_heading"}},
        {"partial order payment: both blocks with headings",
         {{"amount", "4.00"}, {"order_total", "10.00"}},
         k_us, {"cust_order_money", "cust_money"}, {},
         {{"rcpt_order_money_heading", "Order"}, {"rcpt_money_heading", "Payment"}, {"totalamount_label", "Paid"},
          {"totalamount", "$4.00"}},
         {}},
        {"partial approval and discounts",
         {{"amount", "20.00"}, {"authamount", "15.00"}, {"discountamount", "1.00"}, {"balance", "3.5"}},
         k_us, {}, {},
         {{"authamount", "$15.00"}, {"amountdue", "$5.00"}, {"discountamount", "- $1.00"}, {"balance", "$3.50"}},
         {}},
        {"zero amounts left out",
         {{"amount", "5.00"}, {"examount", "0.00"}, {"u_tip", "3.00"}, {"fee", "0"}},
         k_us, {}, {}, {{"subtotal", "$5.00"}}, {"tip", "fee"}},
        {"tip from u_tip when examount is absent; euro",
         {{"amount", "5.00"}, {"u_tip", "1.25"}},
         k_euro, {}, {}, {{"tip", "\xE2\x82\xAC" "1,25"}, {"totalamount", "\xE2\x82\xAC" "6,25"}}, {}},
        {"industry 32: customer blocks only", {{"amount", "1.00"}}, k_no_copy, {"cust_notice"},
         {"merch_merch_info", "merch_notice", "merch_signature"}, {}, {}},
        {"duplicate and electronic signature",
         {{"u_duplicate", "yes"}, {"u_flowflags", "SIGCAPTURED"}},
         k_us, {"merch_signature"}, {}, {{"duplicate", "Duplicate"}}, {}},
        {"cash price notice", {{"order_cash_price", "9.5"}}, k_us, {}, {}, {{"alt_price", "$9.50"},
         {"alt_price_label", "Cash Price"}}, {}},
        {"french labels", {{"amount", "1.00"}}, {{1, 1}, 124, 124, 1, nullptr}, {}, {},
         {{"totalamount", "1.00$"}, {"copy", "Copie Du Client"}}, {}},
    };
    for (const auto &c : cases) {
        const blocks b = generate(M_rcpt_generate_html, c.data, c.cfg);
        for (const auto &n : c.present)
            EXPECT_NE(find(b, n), nullptr) << c.what << ": " << n;
        for (const auto &n : c.absent)
            EXPECT_EQ(find(b, n), nullptr) << c.what << ": " << n;
        // Ids are gathered from the customer blocks alone, as the merchant copy repeats them.
        // merge() keeps the entry already present, so the first block with an id decides its text.
        std::map<std::string, std::string> ids;
        for (const auto &[name, text] : b)
            if (name.rfind("cust_", 0) == 0)
                ids.merge(html_ids(text));
        // A missing id yields an empty string through operator[], so it fails the comparison with
        // the expected text instead of throwing.
        for (const auto &[id, text] : c.ids)
            EXPECT_EQ(ids[id], text) << c.what << ": " << id;
        for (const auto &id : c.missing_ids)
            EXPECT_EQ(ids.count(id), 0u) << c.what << ": " << id;
    }
    // Lane: "1" when absent or below 1.
    for (const kv &d : {kv{}, kv{{"laneid", "0"}}, kv{{"laneid", "-4"}}}) {
        const blocks b = generate(M_rcpt_generate_html, d);
        // The lane's value span carries no id, so html_ids() cannot find it and the raw markup is
        // searched.
        EXPECT_NE(find(b, "cust_reference")->find("<span class=\"rcpt_group_val\">1</span>"), std::string::npos);
    }
    // A single item of quantity 1 has no quantity span.
    const blocks one = generate(M_rcpt_generate_html, {{"line_items", R"([{"name":"Tea","qty":"1","price":"2"}])"}});
    // The class name "qty" would appear with any quantity span, so its absence from the whole
    // block is enough.
    EXPECT_EQ(find(one, "cust_items")->find("qty"), std::string::npos);
    // Both copies use the same ids; only the block names differ.
    const blocks b = generate(M_rcpt_generate_html, k_sale);
    // The comparison is of the complete text, ids included. A page that shows both copies
    // therefore holds each of these ids twice.
    for (const char *n : {"merch_info", "reference", "items", "money", "disposition", "emv"})
        EXPECT_EQ(*find(b, std::string("cust_") + n), *find(b, std::string("merch_") + n)) << n;
}

// Exact texts again, with the euro config for the first group. JSON keeps some values that HTML
// changes or hides, so the expectations here cannot be derived from the HTML ones.
TEST(receipt_formats, json_blocks_exact)
{
    const blocks b = generate(M_rcpt_generate_json,
                              {{"laneid", "0"},
                               {"cardholdername", "/"},
                               {"rcpt_host_ts", "123124235959"},
                               {"ptrannum", "77"},
                               {"rcpt_custom", "b:2,a:\"x,y\""},
                               {"amount", "10.00"},
                               {"examount", "2.00"},
                               {"line_items", R"([{"name":"Tea","qty":"3","price":"2"},{"name":"Off","price":"10","type":"discount_percent"}])"}},
                              k_euro);
    // The lane "0" stays as given, whereas HTML shows 1. The name "/" leaves no cardholdername
    // member, ptrannum fills ordernum when that is absent, and the date has the day first. A comma
    // inside quotes does not split a custom value, so a is "x,y", and the pairs keep the order b,
    // a.
    EXPECT_EQ(*find(b, "cust_reference"), "{\n"
                                          "  \"laneid\" : \"0\",\n"
                                          "  \"time\" : \"31\\/12\\/24 23:59:59\",\n"
                                          "  \"ordernum\" : \"77\",\n"
                                          "  \"rcpt_custom\" : {\n"
                                          "    \"b\" : \"2\",\n"
                                          "    \"a\" : \"x,y\"\n"
                                          "  }\n"
                                          "}");
    // The amount already includes the examount tip: 10.00 less 2.00 gives the subtotal 8,00 and
    // the total stays 10,00. A tip from u_tip is instead added on top, as the euro case of the
    // HTML table shows.
    EXPECT_EQ(*find(b, "cust_money"), "{\n"
                                      "  \"subtotal\" : \"\\u20AC8,00\",\n"
                                      "  \"tip\" : \"\\u20AC2,00\",\n"
                                      "  \"totalamount\" : \"\\u20AC10,00\"\n"
                                      "}");
    // The tea's price "2" is formatted as 2,00 and its missing type reads as item. The discount is
    // a percentage, so its "10" gets neither a sign nor decimals, its type gains the prefix
    // order_, and its absent quantity is an empty string.
    EXPECT_EQ(*find(b, "cust_items"), "[\n"
                                      "  {\n"
                                      "    \"name\" : \"Tea\",\n"
                                      "    \"qty\" : \"3\",\n"
                                      "    \"price\" : \"\\u20AC2,00\",\n"
                                      "    \"type\" : \"item\"\n"
                                      "  },\n"
                                      "  {\n"
                                      "    \"name\" : \"Off\",\n"
                                      "    \"qty\" : \"\",\n"
                                      "    \"price\" : \"10\",\n"
                                      "    \"type\" : \"order_discount_percent\"\n"
                                      "  }\n"
                                      "]");
    // Pound sign; a tip of 0.00 leaves the member out; order money is written
    // although the order is paid in full, and so is the money block.
    const blocks p = generate(M_rcpt_generate_json,
                              {{"amount", "3.00"}, {"examount", "0.00"}, {"order_total", "3.00"}, {"order_tip", "0.50"}},
                              k_pound);
    // With no tip to take off, the subtotal equals the total.
    EXPECT_EQ(*find(p, "cust_money"), "{\n"
                                      "  \"subtotal\" : \"\\u00A33.00\",\n"
                                      "  \"totalamount\" : \"\\u00A33.00\"\n"
                                      "}");
    // The subtotal is the order total less its tip, 3.00 - 0.50 = 2.50. The last member is called
    // total here, not totalamount as in the money block.
    EXPECT_EQ(*find(p, "cust_order_money"), "{\n"
                                            "  \"subtotal\" : \"\\u00A32.50\",\n"
                                            "  \"tip\" : \"\\u00A30.50\",\n"
                                            "  \"total\" : \"\\u00A33.00\"\n"
                                            "}");
    // A byte that is not UTF-8 becomes "?" instead of losing the block.
    EXPECT_NE(find(generate(M_rcpt_generate_json, {{"merch_name", "a\xFF" "b"}}), "cust_merch_info")
                  ->find("\"merch_name\" : \"a?b\""),
              std::string::npos);
    // A note is an entry of its own with empty quantity and price.
    EXPECT_NE(find(generate(M_rcpt_generate_json, k_sale), "cust_items")
                  ->find("  {\n    \"name\" : \"fresh\",\n    \"qty\" : \"\",\n    \"price\" : \"\",\n"
                         "    \"type\" : \"note\"\n  }"),
              std::string::npos);
    // Absent merchant name, address and phone read as the default texts;
    // present but empty ones are still written.
    const blocks m = generate(M_rcpt_generate_json, {{"merch_addr1", ""}});
    EXPECT_EQ(*find(m, "cust_merch_info"), "{\n"
                                           "  \"merch_name\" : \"Unknown Merchant Name\",\n"
                                           "  \"merch_addr1\" : \"\",\n"
                                           "  \"merch_phone\" : \"Unknown Phone Number\"\n"
                                           "}");
}

// Covers what differs from JSON: entity escaping, the root element of each block and names made
// from custom keys.
TEST(receipt_formats, xml_blocks_exact)
{
    const blocks b = generate(M_rcpt_generate_xml,
                              {{"rcpt_host_ts", "123124235959"},
                               {"merch_name", "Bob's"},
                               {"rcpt_custom", "zeta:1,Store #:2,Alpha:3"},
                               {"line_items", R"([{"name":"A&B","qty":"1","price":"1"},{"name":"C","price":"x"}])"}});
    // No &#39; replacement in XML.
    EXPECT_NE(find(b, "cust_merch_info")->find("<merch_name>Bob&apos;s</merch_name>"), std::string::npos);
    // The custom pairs come out as Alpha, Store__, zeta although they were given the other way
    // round, while JSON kept its pairs in the given order. The absent lane reads 1.
    EXPECT_EQ(*find(b, "cust_reference"), "<reference>\n"
                                          "  <laneid>1</laneid>\n"
                                          "  <time>12/31/24 23:59:59</time>\n"
                                          "  <rcpt_custom>\n"
                                          "    <Alpha>3</Alpha>\n"
                                          "    <Store__>2</Store__>\n"
                                          "    <zeta>1</zeta>\n"
                                          "  </rcpt_custom>\n"
                                          "</reference>");
    // The quantity 1 is written, though HTML leaves it out. A price that is not a number, "x", and
    // a missing quantity both become empty elements, so each item has the same four children.
    EXPECT_EQ(*find(b, "cust_items"), "<items>\n"
                                      "  <item>\n"
                                      "    <name>A&amp;B</name>\n"
                                      "    <qty>1</qty>\n"
                                      "    <price>$1.00</price>\n"
                                      "    <type>item</type>\n"
                                      "  </item>\n"
                                      "  <item>\n"
                                      "    <name>C</name>\n"
                                      "    <qty></qty>\n"
                                      "    <price></price>\n"
                                      "    <type>item</type>\n"
                                      "  </item>\n"
                                      "</items>");
}

TEST(receipt_formats, xml_names_from_custom_keys_are_valid)
{
    // A character that is not allowed becomes one underscore each, and one that may stand inside a
    // name but not start it gets an underscore in front: "1st" becomes _1st, ".dot" becomes _.dot.
    // Letters outside ASCII are kept whole. A key containing a colon has to be quoted, because the
    // colon ends the key; its quotes count as characters and are replaced too.
    const struct {
        const char *key;
        const char *name;
    } cases[] = {
        {"Store #", "Store__"},
        {"\"q\"", "_q_"},
        {"it's", "it_s"},
        {"x;y", "x_y"},
        {"[k]", "_k_"},
        {"{k}", "_k_"},
        {"1st", "_1st"},
        {".dot", "_.dot"},
        {"\"ns:key\"", "_ns_key_"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF", "bad_"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xC2\xB7x", "_\xC2\xB7x"},
        {"a\x01\x7F", "a__"},
    };
    for (const auto &c : cases) {
        // The value is the same for all cases, so a failure can come only from the key.
        const std::string custom = std::string(c.key) + ":v";
        const blocks b = generate(M_rcpt_generate_xml, {{"rcpt_custom", custom}});
        const std::string &ref = *find(b, "cust_reference");
        EXPECT_NE(ref.find(std::string("<") + c.name + ">v</" + c.name + ">"), std::string::npos) << c.key << ref;
        // Finding the expected name is not enough: the strict parse also confirms that XML accepts
        // it.
        EXPECT_TRUE(well_formed(ref)) << c.key << ref;
    }
}

// Feeds the same awkward text to all three writers and reads it back with parsers, so it checks
// the content that a reader sees instead of the exact escaping.
TEST(receipt_formats, every_notation_parses_back)
{
    // Holds markup, both kinds of quotes, a backslash, a CDATA end mark and a ready-made entity.
    // The "&amp;" must come back as those five characters; escaping too little or twice would
    // change it.
    const std::string hostile = "<b>\"Tom & Jerry's\"</b> \xE2\x82\xAC 5 / \\ ]]> &amp;";
    kv                data    = k_sale;
    for (const char *k : {"merch_name", "merch_addr2", "cardholdername", "printdata", "rcpt_emv_name", "order_notes",
                          "rcpt_user_notes", "auth", "ttid"})
        data[k] = hostile;
    // Inside a quoted value two quotes stand for one, so "v""1" means v"1, and the comma in "a,b"
    // belongs to the value. The first key has four characters that XML names do not allow.
    data["rcpt_custom"] = "<k&'>:\"v\"\"1\",Store #:\"a,b\"";

    const blocks json = generate(M_rcpt_generate_json, data);
    const blocks xml  = generate(M_rcpt_generate_xml, data);
    const blocks html = generate(M_rcpt_generate_html, data);
    // ASSERT rather than EXPECT, because the loop below uses one index for the JSON and XML lists
    // and needs them to line up.
    ASSERT_EQ(names(json), names(xml));
    ASSERT_EQ(names(json), names(html));

    // JSON and XML hold the same members in the same order, custom pairs aside.
    for (size_t i = 0; i < json.size(); i++) {
        members j = json_members(json[i].second);
        members x = xml_members(xml[i].second);
        // Custom pairs are dropped on both sides because their names differ by design: JSON keeps
        // "Store #", XML writes Store__, and the order can differ too. They are checked one by one
        // after the loop.
        std::erase_if(j, [](const auto &m) { return m.first.rfind("/rcpt_custom/", 0) == 0; });
        std::erase_if(x, [](const auto &m) { return m.first.rfind("/rcpt_custom/", 0) == 0; });
        // The members are vectors, so a difference in order fails as well as a difference in
        // content.
        EXPECT_EQ(j, x) << json[i].first;
        EXPECT_TRUE(well_formed(xml[i].second)) << xml[i].second;
    }
    const members ref = json_members(*find(json, "cust_reference"));
    const std::map<std::string, std::string> jref(ref.begin(), ref.end());
    EXPECT_EQ(jref.at("/cardholdername"), hostile);
    EXPECT_EQ(jref.at("/auth"), hostile);
    EXPECT_EQ(jref.at("/rcpt_custom/<k&'>"), "v\"1");
    EXPECT_EQ(jref.at("/rcpt_custom/Store #"), "a,b");
    const members xref = xml_members(*find(xml, "cust_reference"));
    const std::map<std::string, std::string> xm(xref.begin(), xref.end());
    // In <k&'> the characters <, &, ' and > each become an underscore around the k, which gives
    // _k___.
    EXPECT_EQ(xm.at("/rcpt_custom/_k___"), "v\"1");
    EXPECT_EQ(xm.at("/rcpt_custom/Store__"), "a,b");
    std::string root;
    xml_members(*find(xml, "merch_signature"), &root);
    EXPECT_EQ(root, "signature");

    // HTML through libxml2's HTML parser.
    std::map<std::string, std::string> ids;
    // The merchant signature is added because that block has no customer version. Its
    // cardholdername does not replace the one already collected.
    for (const auto &[name, text] : html)
        if (name.rfind("cust_", 0) == 0 || name == "merch_signature")
            ids.merge(html_ids(text));
    // Some ids are shorter than the input keys: rcpt_user_notes appears as user_notes and
    // rcpt_emv_name as name.
    for (const char *id : {"merch_name", "merch_addr2", "cardholdername", "printdata", "name", "order_notes",
                           "user_notes", "auth", "ttid"})
        EXPECT_EQ(ids[id], hostile) << id;
    // HTML ids keep the apostrophe that XML names replace: <k&'> becomes _k_'_ after the prefix
    // custom_. The label shows the key unchanged.
    EXPECT_EQ(ids["custom__k_'__label"], "<k&'>");
    EXPECT_EQ(ids["custom__k_'_"], "v\"1");
    EXPECT_EQ(ids["custom_Store__"], "a,b");
    // Twelve of the sixteen digits are masked and the last four stay.
    EXPECT_EQ(ids["account"], "XXXXXXXXXXXX1111");
}

// Every id attribute of a strictly parsed block, in document order.
void all_ids(xmlNodePtr n, std::vector<std::string> &out)
{
    // Unlike collect_ids(), this keeps the ids of containers and does not merge repeats, which the
    // search for duplicates depends on.
    for (; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        xmlChar *id = xmlGetProp(n, reinterpret_cast<const xmlChar *>("id"));
        if (id != nullptr)
            out.emplace_back(reinterpret_cast<const char *>(id));
        xmlFree(id);
        all_ids(n->children, out);
    }
}

// Covers bytes that XML cannot hold at all, not even escaped, and custom keys whose ids would
// collide.
TEST(receipt_formats, control_and_bad_bytes_give_well_formed_blocks)
{
    // A control byte is written as the JSON writer writes it, a byte that is
    // not UTF-8 (or starts a noncharacter) becomes "?"; tab stays.
    const std::string hostile = "A\x01" "B\xFF" "C\x1F\tD\xEF\xBF\xBE" "E\x7F";
    const std::string shown   = "A\\u0001B?C\\u001F\tD???E\x7F";
    kv                data    = k_sale;
    for (const char *k : {"merch_name", "cardholdername", "printdata", "rcpt_emv_name", "order_notes", "auth"})
        data[k] = hostile;
    // In a raw string these are JSON escapes, so the control characters appear only once the item
    // list has been parsed. The lower-case 1f coming back as 1F shows that they were decoded and
    // written anew.
    data["line_items"]  = R"([{"name":"W\u0001\u001f","qty":"2","price":"4.00","type":"item"}])";
    // "a b" and "a-b" both map to a_b, "a_b_2" is what a numbered second a_b would be called, and
    // "a_b_label" equals the id of the first pair's label. The key with the bytes 02 and FE tests
    // replacement inside a name.
    data["rcpt_custom"] = "a b:1,a-b:2,a_b_2:3,k\x02\xFE:\"v\x03\xC3\",a_b_label:4";

    // JSON is left out because the check below needs a libxml2 tree.
    for (writer_fn fn : {M_rcpt_generate_xml, M_rcpt_generate_html}) {
        const blocks b = generate(fn, data);
        ASSERT_FALSE(b.empty());
        for (const auto &[name, text] : b) {
            SCOPED_TRACE(name);
            // The HTML blocks go through the strict XML parser too, so an unclosed tag or a bare
            // ampersand fails here even if the HTML parser would repair it.
            xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                          XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
            ASSERT_NE(doc, nullptr) << text;
            std::vector<std::string> ids;
            all_ids(xmlDocGetRootElement(doc), ids);
            // The ids were copied into strings, so the tree can go before they are compared.
            xmlFreeDoc(doc);
            std::vector<std::string> sorted = ids;
            std::sort(sorted.begin(), sorted.end());
            // Sorting brings equal ids together, so finding no equal neighbours means that all ids
            // within the block are distinct.
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << text;
        }
    }

    const blocks  xml  = generate(M_rcpt_generate_xml, data);
    const members xref = xml_members(*find(xml, "cust_reference"));
    const std::map<std::string, std::string> xm(xref.begin(), xref.end());
    EXPECT_EQ(xm.at("/cardholdername"), shown);
    EXPECT_EQ(xm.at("/auth"), shown);
    // In the element name the two bad bytes become underscores, while in the value 03 turns into
    // visible text and the lone C3 into a question mark.
    EXPECT_EQ(xm.at("/rcpt_custom/k__"), "v\\u0003?");
    const members xitems = xml_members(*find(xml, "cust_items"));
    EXPECT_EQ(xitems.front(), (std::pair<std::string, std::string>("/item/name", "W\\u0001\\u001F")));

    // Keys that map to one id keep distinct ids, their labels unchanged.
    const blocks html = generate(M_rcpt_generate_html, data);
    std::map<std::string, std::string> ids = html_ids(*find(html, "cust_reference"));
    // Ids are handed out in input order. The first pair takes custom_a_b and custom_a_b_label, so
    // "a-b" gets custom_a_b_2. The key "a_b_2" then finds that id taken and becomes
    // custom_a_b_2_2, and "a_b_label" becomes custom_a_b_label_2.
    EXPECT_EQ(ids["custom_a_b_label"], "a b");
    EXPECT_EQ(ids["custom_a_b"], "1");
    EXPECT_EQ(ids["custom_a_b_2_label"], "a-b");
    EXPECT_EQ(ids["custom_a_b_2"], "2");
    EXPECT_EQ(ids["custom_a_b_2_2_label"], "a_b_2");
    EXPECT_EQ(ids["custom_a_b_2_2"], "3");
    EXPECT_EQ(ids["custom_a_b_label_2"], "4");
    EXPECT_EQ(ids["custom_k\\u0002?"], "v\\u0003?");
    EXPECT_EQ(ids["cardholdername"], shown);
    ids.merge(html_ids(*find(html, "cust_merch_info")));
    EXPECT_EQ(ids["merch_name"], shown);
}

// Looks for the masked number in the reference block of both copies and for the full number
// anywhere in the output.
TEST(receipt_formats, accounts_masked_in_every_notation)
{
    // Separators stay in place, a number that is already masked is left as it is, and one of just
    // four digits is shown whole because the last four are never hidden.
    const struct {
        const char *account;
        const char *shown;
    } cases[] = {
        {"4111111111111111", "XXXXXXXXXXXX1111"},
        {"4111-1111-1111-1234", "XXXX-XXXX-XXXX-1234"},
        {"XXXXXXXXXXXX5678", "XXXXXXXXXXXX5678"},
        {"1234", "1234"},
    };
    for (const auto &c : cases) {
        const kv d = {{"account", c.account}, {"rcpt_custom", "note:ok"}};
        for (writer_fn fn : {M_rcpt_generate_html, M_rcpt_generate_json, M_rcpt_generate_xml}) {
            const blocks b = generate(fn, d);
            EXPECT_NE(find(b, "cust_reference")->find(c.shown), std::string::npos) << c.account;
            EXPECT_NE(find(b, "merch_reference")->find(c.shown), std::string::npos) << c.account;
            // If the shown form equals the input, the search for the full number would contradict
            // the two checks above, so it is skipped.
            if (std::string(c.account) == c.shown)
                continue;
            // All blocks are searched, not just the reference ones, so a new block that prints the
            // raw account would fail this test.
            for (const auto &[name, text] : b)
                EXPECT_EQ(text.find(c.account), std::string::npos) << name;
        }
    }
}

} // namespace
