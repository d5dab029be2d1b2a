// HTML, JSON and XML receipts.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_json.h>
#include <quarnix/formats/m_xml.h>
#include <zorvane/receipt.h>

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using kv = std::map<std::string, std::string>;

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

blocks generate(writer_fn fn, const kv &entries, M_rcpt_config_t cfg = {{0, 0}, 840, 840, 1, nullptr})
{
    M_hash_dict_t *d   = make_dict(entries);
    M_hash_dict_t *out = fn(d, &cfg);
    blocks         b;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k, *v;
    M_hash_dict_enumerate(out, &e);
    while (e != nullptr && M_hash_dict_enumerate_next(out, e, &k, &v))
        b.emplace_back(k, v);
    M_hash_dict_enumerate_free(e);
    M_hash_dict_destroy(out);
    M_hash_dict_destroy(d);
    return b;
}

[[maybe_unused]] const std::string *find(const blocks &b, const std::string &name)
{
    for (const auto &[k, v] : b)
        if (k == name)
            return &v;
    return nullptr;
}

[[maybe_unused]] std::vector<std::string> names(const blocks &b)
{
    std::vector<std::string> n;
    for (const auto &[k, v] : b)
        n.push_back(k);
    return n;
}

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

TEST(receipt_formats, dump)
{
    for (writer_fn fn : {M_rcpt_generate_html, M_rcpt_generate_json, M_rcpt_generate_xml})
        for (const auto &[k, v] : generate(fn, k_sale))
            std::printf("=== %s\n%s\n", k.c_str(), v.c_str());
}

} // namespace
