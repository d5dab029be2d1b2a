// HTML, JSON and XML receipts with hostile texts: the fields after the first
// byte (separated by NUL bytes) become the custom pairs, the line items and
// other values. Every block of every notation parses back with our readers
// (HTML blocks are XML-shaped), and the custom pairs come back as they went
// in: JSON exactly (bytes that are not UTF-8 as "?"), XML and HTML as XML
// can carry them (control bytes but tab, line feed and carriage return as
// "\u" escapes, bytes that are not UTF-8 as "?") with the surrounding white
// space the XML reader trims, XML under valid names.
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/formats/m_json.h>
#include <quarnix/formats/m_xml.h>
#include <zorvane/receipt.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

const char *const k_keys[] = {"rcpt_custom", "line_items", "merch_name", "cardholdername",
                              "printdata",   "order_notes", "account",   "rcpt_emv_name"};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The JSON writer's stand-in for bytes that are not UTF-8.
std::string json_clean(const std::string &s)
{
    std::string out;
    const char *p = s.c_str();
    while (*p != '\0') {
        uint32_t    cp   = 0;
        const char *next = nullptr;
        if (M_utf8_get_cp(p, &cp, &next) != M_UTF8_ERROR_SUCCESS) {
            out += '?';
            p++;
        } else {
            out.append(p, static_cast<size_t>(next - p));
            p = next;
        }
    }
    return out;
}

// What XML and HTML receipts make of a text: control bytes other than tab,
// line feed and carriage return as the JSON writer's escapes, the rest as
// json_clean.
std::string xml_clean(const std::string &s)
{
    std::string in;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            static const char hex[] = "0123456789ABCDEF";
            in += "\\u00";
            in += hex[u >> 4];
            in += hex[u & 0xF];
        } else {
            in += c;
        }
    }
    return json_clean(in);
}

bool xml_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && xml_ws(s[b]))
        b++;
    while (e > b && xml_ws(s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

// Conservative XML name check: a letter, "_" or a non-ASCII byte first, then
// letters, digits, "_", "-", "." or non-ASCII bytes.
bool valid_name(const char *n)
{
    if (n == nullptr || *n == '\0')
        return false;
    for (const char *p = n; *p != '\0'; p++) {
        const auto c     = static_cast<unsigned char>(*p);
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
        const bool more  = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!(alpha || (p != n && more)))
            return false;
    }
    return true;
}

std::string node_text(const M_xml_node_t *e)
{
    for (size_t i = 0; i < M_xml_node_num_children(e); i++) {
        const M_xml_node_t *c = M_xml_node_child(e, i);
        if (M_xml_node_type(c) == M_XML_NODE_TYPE_TEXT)
            return M_xml_node_text(c) != nullptr ? M_xml_node_text(c) : "";
    }
    return "";
}

M_xml_node_t *read_xml(const std::string &text)
{
    M_xml_node_t *doc = M_xml_read(text.c_str(), text.size(), 0, nullptr, nullptr, nullptr, nullptr);
    check(doc != nullptr && M_xml_node_num_children(doc) == 1);
    return doc;
}

void sorted_eq(pairs_t a, pairs_t b)
{
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    check(a == b);
}

using writer_fn = M_hash_dict_t *(*)(const M_hash_dict_t *, const M_rcpt_config_t *);

// Every block parses; the reference blocks' custom pairs are checked.
void check_notation(writer_fn fn, int kind, const M_hash_dict_t *data, const M_rcpt_config_t *cfg,
                    const pairs_t &expect, bool keys_utf8)
{
    M_hash_dict_t      *out = fn(data, cfg);
    M_hash_dict_enum_t *e   = nullptr;
    const char         *name, *text;
    M_hash_dict_enumerate(out, &e);
    while (e != nullptr && M_hash_dict_enumerate_next(out, e, &name, &text)) {
        const bool reference = std::strstr(name, "_reference") != nullptr;
        pairs_t    got;
        if (kind == 0) {
            M_json_node_t *j = M_json_read(text, std::strlen(text), 0, nullptr, nullptr, nullptr, nullptr);
            check(j != nullptr);
            const M_json_node_t *c = M_json_object_value(j, "rcpt_custom");
            if (reference && c != nullptr) {
                M_list_str_t *keys = M_json_object_keys(c);
                for (size_t i = 0; i < M_list_str_len(keys); i++) {
                    const char *v = M_json_object_value_string(c, M_list_str_at(keys, i));
                    check(v != nullptr);
                    got.emplace_back(M_list_str_at(keys, i), v);
                }
                M_list_str_destroy(keys);
            }
            M_json_node_destroy(j);
            if (reference && keys_utf8) {
                pairs_t want;
                for (const auto &[k, v] : expect)
                    want.emplace_back(k, json_clean(v));
                sorted_eq(got, want);
            } else if (reference) {
                check(got.size() <= expect.size());
            }
        } else if (kind == 1) {
            M_xml_node_t  *doc = read_xml(text);
            M_xml_node_t **c   = nullptr;
            size_t         n   = 0;
            if (reference)
                c = M_xml_xpath(doc, "/reference/rcpt_custom/*", 0, &n);
            for (size_t i = 0; i < n; i++) {
                check(valid_name(M_xml_node_name(c[i])));
                got.emplace_back("", node_text(c[i]));
            }
            M_free(c);
            M_xml_node_destroy(doc);
            if (reference) {
                pairs_t want;
                for (const auto &[k, v] : expect)
                    want.emplace_back("", trimmed(xml_clean(v)));
                sorted_eq(got, want);
            }
        } else {
            // Back from "&#39;" (an ampersand in the text always starts an entity).
            std::string html = text;
            for (size_t p = html.find("&#39;"); p != std::string::npos; p = html.find("&#39;", p))
                html.replace(p, 5, "&apos;");
            M_xml_node_t *doc  = read_xml(html);
            M_xml_node_t *root = M_xml_node_child(doc, 0);
            for (size_t i = 0; reference && i < M_xml_node_num_children(root); i++) {
                const M_xml_node_t *g = M_xml_node_child(root, i);
                if (M_xml_node_type(g) != M_XML_NODE_TYPE_ELEMENT ||
                    std::strcmp(M_xml_node_attribute(g, "class") ? M_xml_node_attribute(g, "class") : "",
                                "rcpt_group custom") != 0)
                    continue;
                check(M_xml_node_num_children(g) == 2);
                got.emplace_back(node_text(M_xml_node_child(g, 0)), node_text(M_xml_node_child(g, 1)));
            }
            M_xml_node_destroy(doc);
            if (reference) {
                pairs_t want;
                for (const auto &[k, v] : expect) {
                    if (!v.empty())
                        want.emplace_back(trimmed(xml_clean(k)), trimmed(xml_clean(v)));
                }
                sorted_eq(got, want);
            }
        }
    }
    M_hash_dict_enumerate_free(e);
    M_hash_dict_destroy(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    M_hash_dict_t *d = M_hash_dict_create(16, 75, 0);
    M_hash_dict_insert(d, "amount", "12.34");
    M_hash_dict_insert(d, "u_need_signature", "yes");
    M_hash_dict_insert(d, "rcpt_host_ts", "123124235959");
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t            pos = 0;
    for (const char *key : k_keys) {
        if (pos > rest.size())
            break;
        size_t end = rest.find('\0', pos);
        if (end == std::string::npos)
            end = rest.size();
        M_hash_dict_insert(d, key, rest.substr(pos, end - pos).c_str());
        pos = end + 1;
    }

    // The pairs as the receipt library reads them.
    pairs_t     expect;
    bool        keys_utf8 = true;
    const char *custom    = M_hash_dict_get_direct(d, "rcpt_custom");
    M_hash_dict_t *pairs =
        custom != nullptr ? M_hash_dict_deserialize(custom, std::strlen(custom), ',', ':', '"', '"', 0) : nullptr;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k, *v;
    M_hash_dict_enumerate(pairs, &e);
    while (e != nullptr && M_hash_dict_enumerate_next(pairs, e, &k, &v)) {
        expect.emplace_back(k, v != nullptr ? v : "");
        keys_utf8 = keys_utf8 && M_utf8_is_valid(k, nullptr);
    }
    M_hash_dict_enumerate_free(e);
    M_hash_dict_destroy(pairs);

    const M_rcpt_config_t cfg = {{data[0] % 6, (data[0] >> 3) % 6}, 124, (data[0] & 0x80) ? 978 : 124,
                                 (data[0] & 0x40) ? 32 : 1, nullptr};
    check_notation(M_rcpt_generate_json, 0, d, &cfg, expect, keys_utf8);
    check_notation(M_rcpt_generate_xml, 1, d, &cfg, expect, keys_utf8);
    check_notation(M_rcpt_generate_html, 2, d, &cfg, expect, keys_utf8);
    M_hash_dict_destroy(d);
    return 0;
}
