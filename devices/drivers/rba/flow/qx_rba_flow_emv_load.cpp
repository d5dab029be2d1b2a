// RBA and UPP EMV configuration loading: the contact and contactless
// configuration files ("tlvtree" XML) built from the device's EMV load
// store, the per-AID processing options, the contactless switch and the
// choice of contactless file at the start of a payment.
#include "devices/lib/load/qx_load_form.hpp"
#include "devices/drivers/rba/flow/qx_rba_flow_card.h"
#include "devices/drivers/rba/flow/qx_rba_flow_load.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>

#include <quarnix/base.h>
#include <quarnix/formats.h>

namespace zorvane::rba::flow::load {

namespace {

// The same names label the generated text, go to prepare() before the upload and are sent again in
// the 33 message at the start of a payment. The name chosen by sc_send therefore has to stay equal
// to the one the file was uploaded under.
constexpr const char *k_contact_name = "EMVCONTACT.XML";
constexpr const char *k_cless_name   = "EMVCLESS.XML";
constexpr const char *k_clpr_name    = "EMVCLPR.XML";

// ---- values and leaves ----

// How a load-store field must read to go into a contactless file, whose
// text is written without entity encoding.
using form = zorvane::load::value_form;
using zorvane::load::reads_as;

// Ties a load-store field id to the form its value must have in a contactless file and to the name
// that finish() puts in the error message when the value is refused.
struct field_desc {
    uint64_t    id;
    const char *name;
    form        kind;
};

// The ids are the same numbers that the row tables and the g.field() calls below pass as literals,
// for example 6 in amounts() is ctls_floor_limit. Renumbering an entry here would apply the wrong
// form to a value. A new field used in a contactless record needs its row here, since value()
// takes the form to check from this table.
constexpr field_desc k_fields[] = {
    {1, "description", form::text},           {2, "countrycode", form::digits},
    {3, "currencycode", form::digits},        {4, "currencyexp", form::digits},
    {5, "offline_floor_limit", form::amount}, {6, "ctls_floor_limit", form::amount},
    {7, "ctls_nocvm_limit", form::amount},    {8, "termtype", form::hex},
    {9, "termcaps", form::hex},               {10, "addltermcaps", form::hex},
    {11, "default_tdol", form::hex},          {12, "default_ddol", form::hex},
    {13, "target_percent_random", form::digits}, {14, "threshold_value_biased", form::amount},
    {15, "max_percent_biased", form::digits}, {16, "tac_default", form::hex},
    {17, "tac_online", form::hex},            {18, "tac_deny", form::hex},
    {19, "partial_matching", form::flag},     {20, "aid_version", form::hex},
    {21, "merch_type_ind", form::hex},        {22, "term_trans_info", form::hex},
    {23, "term_ctls_rcpt_req", form::hex},    {24, "term_option_status", form::hex},
    {25, "ctls_default_udol", form::hex},     {26, "ctls_msr_aid_version", form::hex},
    {29, "pinbypass_allowed", form::flag},    {32, "emv_testmode", form::flag},
};

// Linear search by id; an id that has no row gives nullptr, which value() tests before it uses the
// result.
const field_desc *desc_of(uint64_t id)
{
    for (const auto &f : k_fields) {
        if (f.id == id)
            return &f;
    }
    return nullptr;
}


// State of one document while it is built: the interface whose settings are read (0 for contact, 1
// for contactless) and the first value that was refused. A refusal does not stop the building, so
// the record functions need no error paths; finish() looks at bad once at the end and drops the
// whole document.
struct gen {
    QX_dev_t *dev;
    bool      cless;
    int       iface;
    bool      bad = false;
    char      bad_what[64]{};

    // Keeps only the first refusal, so the error names the value that went wrong first. The text
    // is copied, so what need not outlive the call.
    void refuse(const char *what)
    {
        if (bad)
            return;
        bad = true;
        M_str_cpy(bad_what, sizeof(bad_what), what);
    }

    // A load-store value as it may be used (NULL when empty or refused).
    const char *value(const char *aid, uint64_t id)
    {
        // The returned pointer comes straight from the load store and is not freed by callers. A
        // null aid asks for a terminal-wide value, as the terminal blocks below do.
        const char *v = QX_load_get_emvfield(dev->load, aid, id, iface);
        if (M_str_isempty(v))
            return nullptr;
        const field_desc *d = desc_of(id);
        // Contact values skip this test because finish() lets the XML writer encode their text.
        // Contactless text goes out raw, so a value with markup characters would change the
        // structure of the file.
        if (cless && d != nullptr && !reads_as(d->kind, v)) {
            // Returning null after a refusal makes field() go on with its default. That default
            // does not reach the device, because finish() discards a document that has bad set.
            refuse(d->name);
            return nullptr;
        }
        return v;
    }

    // A fixed or generated text, written as it is (not written when empty).
    void leaf(M_xml_node_t *parent, const char *tag, const char *text)
    {
        if (M_str_isempty(text))
            return;
        M_xml_node_t *n = M_xml_create_element_with_text("node", text, 0, parent);
        M_xml_node_insert_attribute(n, "tag", tag, 0, false);
    }

    // A value leaf: default, zero padding to width, amounts in cents.
    void leaf(M_xml_node_t *parent, const char *tag, const char *text, const char *dflt, size_t width,
              bool amount = false)
    {
        // For example 9999.99 with width 12 and amount set becomes 000000999999. Text that is
        // already in its final form, such as the hex from format_rs_threshold(), must be passed
        // without amount or it would be converted a second time.
        QX_dev_rba_add_xml_node(parent, text, dflt, width, tag, amount);
    }

    // Joins lookup and output: an empty or refused value arrives at leaf() as null, which is what
    // brings dflt into play.
    void field(M_xml_node_t *parent, const char *tag, uint64_t id, const char *aid, const char *dflt, size_t width,
               bool amount = false)
    {
        leaf(parent, tag, value(aid, id), dflt, width, amount);
    }

    // A stored text that goes into a contactless file unchanged.
    const char *stored_hex(const char *v, const char *what)
    {
        // Used for key data, which is not read through value() and so misses the form test there.
        // The empty string returned on a refusal makes the plain leaf() write nothing, and
        // finish() then reports, for example, "EMV load value of capk modulus cannot go into
        // EMVCLESS.XML".
        if (cless && !reads_as(form::hex, v)) {
            refuse(what);
            return "";
        }
        return v;
    }
};

// The new node belongs to its parent and is released with the document, so callers keep the
// pointer only to hang children on it.
M_xml_node_t *node(M_xml_node_t *parent, const char *tag)
{
    M_xml_node_t *n = M_xml_create_element("node", parent);
    M_xml_node_insert_attribute(n, "tag", tag, 0, false);
    return n;
}

// Upper-case hex of a buffer's bytes (the buffer is freed); mask ORs the
// first byte, clear clears bits of the second.
char *hex_of(M_buf_t *b, unsigned char first_or = 0, unsigned char second_clear = 0)
{
    // M_buf_finish hands over the bytes and frees the buffer, so b must not be used after the
    // call. The length tests below keep the bit changes off buffers that are too short.
    size_t         n     = 0;
    unsigned char *bytes = M_buf_finish(b, &n);
    if (n >= 1)
        bytes[0] |= first_or;
    // For example a second byte of 0x60 with second_clear 0x20 becomes 0x40, while the default of
    // 0 leaves the byte as it is.
    if (n >= 2)
        bytes[1] &= static_cast<unsigned char>(~second_clear);
    char *h = M_bincodec_encode_alloc(bytes, n, 0, M_BINCODEC_HEX);
    M_free(bytes);
    // The caller gets a string to release with M_free even when there was nothing to encode; the
    // plain leaf() then skips the empty text.
    return h != nullptr ? h : M_strdup("");
}

// Encodes the characters, not a number: UNKNOWN becomes 554E4B4E4F574E. The caller frees the
// result.
char *hex_text(const char *s) { return M_bincodec_encode_alloc(reinterpret_cast<const uint8_t *>(s), M_str_len(s), 0, M_BINCODEC_HEX); }

// "%08X" of an amount in cents (empty counts as 0).
void format_rs_threshold(const char *amount, char out[16])
{
    // The amount is read with two implied decimals, so 50.00 is 5000 cents and gives 00001388.
    // Negative amounts count as 0, since the cast to unsigned would otherwise turn them into a
    // huge value.
    int64_t cents = M_str_isempty(amount) ? 0 : M_atofi_prec(amount, 2);
    M_snprintf(out, 16, "%08llX", static_cast<unsigned long long>(cents < 0 ? 0 : cents));
}

// The document frame; top receives the top node.
M_xml_node_t *frame(M_xml_node_t **top)
{
    // Nesting is document, tlvtree, then the 0x0 node under which both generators hang their
    // blocks. The caller owns the returned document and passes it to finish(), which destroys it.
    M_xml_node_t *doc  = M_xml_create_doc();
    M_xml_node_t *decl = M_xml_create_xml_declaration("UTF-8", doc);
    M_xml_node_insert_attribute(decl, "standalone", "yes", 0, false);
    M_xml_node_t *root = M_xml_create_element("tlvtree", doc);
    M_xml_node_insert_attribute(root, "ver", "1.0", 0, false);
    *top = node(root, "0x0");
    return doc;
}

// Ends a generation and consumes doc on every path. On success the caller owns the returned text
// and its length is in len; on failure the error is already set through fail() and null comes
// back, so callers only have to pass the failure on.
char *finish(gen &g, M_xml_node_t *doc, const char *name, size_t *len)
{
    if (g.bad) {
        M_xml_node_destroy(doc);
        fail(g.dev, QX_RESULT_INVALIDUSE, "EMV load value of %s cannot go into %s", g.bad_what, name);
        return nullptr;
    }
    // Contactless text is written unencoded, which is why value() and stored_hex() check the
    // stored values first. The two belong together: neither should be changed alone.
    uint32_t flags = M_XML_WRITER_PRETTYPRINT_TAB | (g.cless ? M_XML_WRITER_DONT_ENCODE_TEXT : 0);
    char    *text  = M_xml_write(doc, flags, len);
    M_xml_node_destroy(doc);
    if (text == nullptr)
        fail(g.dev, QX_RESULT_GENERICFAIL, "Could not write %s", name);
    return text;
}

// ---- EMVCONTACT.XML ----

struct contact_row {
    // One output leaf: the tag, the load-store field that fills it, the default for an empty field
    // and the width to pad to, where 0 is used for values of varying length.
    const char *tag;
    uint64_t    field;
    const char *dflt;
    size_t      width;
};

// Per-AID leaves in output order. Two rows get special handling in contact_record(): the threshold
// is written as hex cents and the offline floor limit as an amount.
constexpr contact_row k_contact_aid_data[] = {
    {"0x9F33", 9, nullptr, 6},     {"0x9F1A", 2, "0840", 4},       {"0x5F2A", 3, "0840", 4},
    {"0x5F36", 4, "02", 2},        {"0x9F812B", 14, nullptr, 8},   {"0x9F8124", 12, nullptr, 0},
    {"0x9F8125", 11, nullptr, 0},  {"0x9F8126", 15, nullptr, 2},   {"0x9F8127", 13, nullptr, 2},
    {"0x9F8128", 16, nullptr, 10}, {"0x9F8129", 18, nullptr, 10},  {"0x9F812A", 17, nullptr, 10},
    {"0x9F09", 20, nullptr, 4},    {"0x9F1B", 5, "0.00", 8},
};

// Terminal-wide leaves, read with a null AID. Some tags also occur in the per-AID table, so the
// file carries them once for the terminal and once for each AID.
constexpr contact_row k_contact_term_data[] = {
    {"0x9F35", 8, "22", 2}, {"0x9F33", 9, nullptr, 6}, {"0x9F1A", 2, "0840", 4},
    {"0x5F2A", 3, "0840", 4}, {"0x9F40", 10, nullptr, 10},
};

// Fixed tag and value pairs, written unchanged after the stored terminal values; the load store
// has no influence on them.
constexpr const char *k_contact_term_static[][2] = {
    {"0x9F8142", "01"}, {"0x9F8195", "00"}, {"0x9F844B", "01"}, {"0x9F8440", "01"}, {"0x9F8441", "01"},
    {"0x9F8442", "00"}, {"0x9F840A", "01"}, {"0x9F844D", "01"}, {"0x9F8443", "01"}, {"0x9F8444", "00"},
    {"0x9F844C", "00"}, {"0x9F840E", "00"}, {"0x9F840F", "00"}, {"0x9F840B", "00"}, {"0x9F8445", "01"},
    {"0x9F8446", "00"}, {"0x9F8447", "00"}, {"0x9F8448", "01"}, {"0x9F844E", "01"}, {"0x9F39", "00"},
    {"0x9F8449", "00"}, {"0x9F844A", "01"}, {"0x9F8452", "01"}, {"0x9F8453", "01"}, {"0x9F8454", "01"},
    {"0x9F8455", "01"}, {"0x9F8456", "01"}, {"0x9F841E", "01"}, {"0x9F845A", "00"}, {"0x9F845B", "00"},
    {"0x9F8458", "01"}, {"0x9F8459", "01"}, {"0x9F845C", "01"}, {"0x9F845D", "00"}, {"0x9F845E", "00"},
    {"0x9F8431", "656E66726573"}, {"0x9F8460", "01"},
};

// Fills one AID record. Description, AID and partial matching need their own conversion and are
// written by hand, while the rest comes from k_contact_aid_data.
void contact_record(gen &g, M_xml_node_t *rec, const char *aid)
{
    const char *descr = g.value(aid, QX_LOAD_EMV_DESCRIPTION);
    char       *dh    = hex_text(M_str_isempty(descr) ? "UNKNOWN" : descr);
    g.leaf(rec, "0x9FFF00", dh);
    M_free(dh);
    // The AID is preceded by its length in bytes as two hex digits. A0000000031010 has 14 digits,
    // so 7 bytes, and is written as 07A0000000031010.
    size_t len = M_str_len(aid);
    char   aidtext[64];
    if (len % 2 == 0)
        M_snprintf(aidtext, sizeof(aidtext), "%02X%s", static_cast<unsigned>(len / 2), aid);
    else
        M_snprintf(aidtext, sizeof(aidtext), "0%02X%s", static_cast<unsigned>((len + 1) / 2), aid);
    g.leaf(rec, "0x9F06", aidtext);
    for (const auto &r : k_contact_aid_data) {
        // The threshold is a stored amount that the record wants as binary in hex. It is converted
        // here and then written without the amount flag: 12.34 is 1234 cents and becomes 000004D2.
        if (r.field == QX_LOAD_EMV_THRESHOLD_VALUE_BIASED) {
            char t[16];
            format_rs_threshold(g.value(aid, r.field), t);
            g.leaf(rec, r.tag, t, nullptr, r.width);
        } else {
            g.field(rec, r.tag, r.field, aid, r.dflt, r.width, r.field == QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT);
        }
    }
    // An empty setting counts as false, so the leaf is written in either case, as 00 unless
    // partial matching is switched on.
    g.leaf(rec, "0x9F841D", M_str_istrue(g.value(aid, QX_LOAD_EMV_PARTIAL_MATCHING)) ? "01" : "00");
}

} // namespace

// Builds the contact file in three blocks: one record per contact AID, one per public key, and a
// single terminal record. The returned text must be freed by the caller; null means that fail()
// has been called.
char *gen_contact_xml(QX_dev_t *dev, size_t *len)
{
    gen           g{dev, false, 0};
    M_xml_node_t *top = nullptr;
    M_xml_node_t *doc = frame(&top);

    M_xml_node_t *aids    = node(top, "0x1000");
    // The counter runs on across all RIDs instead of starting again for each one, so that no two
    // AID records share a tag: if the first RID has two AIDs, the first AID of the second RID
    // becomes 0x1003.
    unsigned      counter = 0x1001;
    M_list_str_t *rids    = QX_load_get_rids(dev->load);
    for (size_t i = 0; i < M_list_str_len(rids); i++) {
        M_list_str_t *list = QX_load_get_aids(dev->load, M_list_str_at(rids, i), QX_LOAD_IFACE_CONTACT);
        for (size_t j = 0; j < M_list_str_len(list); j++) {
            char tag[16];
            M_snprintf(tag, sizeof(tag), "0x%X", counter++);
            contact_record(g, node(aids, tag), M_list_str_at(list, j));
        }
        M_list_str_destroy(list);
    }
    M_list_str_destroy(rids);

    M_xml_node_t *keys = node(top, "0x1100");
    // Key records have their own range, numbered in the same way across RIDs. Keys are taken for
    // each RID in the key list, whether or not that RID has contact AIDs.
    counter            = 0x1101;
    M_list_str_t *krids = QX_load_capks_rids(dev->load);
    for (size_t i = 0; i < M_list_str_len(krids); i++) {
        const char   *rid = M_list_str_at(krids, i);
        M_list_str_t *idx = QX_loaddata_capk_key_indexes(dev->load, rid);
        for (size_t j = 0; j < M_list_str_len(idx); j++) {
            const char *x = M_list_str_at(idx, j);
            char        tag[16];
            M_snprintf(tag, sizeof(tag), "0x%X", counter++);
            M_xml_node_t *rec = node(keys, tag);
            g.leaf(rec, "0x9F06", rid);
            g.leaf(rec, "0x9F22", x);
            g.leaf(rec, "0x9F8123", QX_load_capk_modulus(dev->load, rid, x));
            g.leaf(rec, "0x9F8122", QX_load_capk_exponent(dev->load, rid, x));
            g.leaf(rec, "0x9F8121", QX_load_capk_checksum(dev->load, rid, x));
        }
        M_list_str_destroy(idx);
    }
    M_list_str_destroy(krids);

    // The terminal values sit in one record, 0x1301, inside the 0x1300 block. Its fields are
    // looked up with a null AID and fall back to the defaults of the table.
    M_xml_node_t *term = node(node(top, "0x1300"), "0x1301");
    g.leaf(term, "0x9F8450", "44454641554C54");
    for (const auto &r : k_contact_term_data)
        g.field(term, r.tag, r.field, nullptr, r.dflt, r.width);
    for (const auto &r : k_contact_term_static)
        g.leaf(term, r[0], r[1]);
    return finish(g, doc, k_contact_name, len);
}

namespace {

// ---- EMVCLESS.XML / EMVCLPR.XML ----

using aid_gen = void (*)(gen &g, M_xml_node_t *rec, const char *aid);

// The three limits that most brands share: contactless limit, offline floor limit and the limit
// without cardholder verification. Only the default of the last one differs by brand, 10.00 for
// Interac and 50.00 for the other callers, so it is a parameter.
void amounts(gen &g, M_xml_node_t *r, const char *aid, const char *nocvm_default)
{
    g.field(r, "0x9F92810D", 6, aid, "9999.99", 12, true);
    g.field(r, "0x9F92810F", 5, aid, "0.00", 12, true);
    g.field(r, "0x9F92810E", 7, aid, nocvm_default, 12, true);
}

// The value is computed from the AID's settings by the ICC library. The last argument clears bit
// 0x20 of the second byte and is set only by the gen_aid_data_cup() caller.
void leaf_9F66(gen &g, M_xml_node_t *r, const char *aid, bool lane7000_fix = false)
{
    M_buf_t *b = M_buf_create();
    QX_icc_gen_9F66(g.dev, aid, b);
    char *h = hex_of(b, 0, lane7000_fix ? 0x20 : 0);
    g.leaf(r, "0x9F66", h);
    M_free(h);
}

void leaf_9F33(gen &g, M_xml_node_t *r, const char *aid)
{
    // The buffer starts as an empty string, so if the generator writes nothing the leaf is left
    // out.
    char t[64] = {0};
    QX_icc_gen_cless_9F33(g.dev, aid, t, sizeof(t));
    g.leaf(r, "0x9F33", t);
}

// Stored action codes and limits replace the defaults given here when present, while the leaves
// with literal text are the same for each AID that uses this function.
void gen_aid_data_visa(gen &g, M_xml_node_t *r, const char *aid)
{
    g.leaf(r, "0x9F06", aid);
    g.leaf(r, "0x9F928101", "0003");
    g.leaf(r, "0x9F928100", "05010000");
    amounts(g, r, aid, "50.00");
    leaf_9F66(g, r, aid);
    g.field(r, "0x9F918709", 16, aid, "FC500C8800", 0);
    g.field(r, "0x9F91870A", 18, aid, "0000000000", 0);
    g.field(r, "0x9F91870B", 17, aid, "FC500C8800", 0);
    g.leaf(r, "0x9F91841D", "656E66726573");
    g.leaf(r, "0x9FA15D", "56495341");
    g.leaf(r, "0x9F91831E", "01");
    leaf_9F33(g, r, aid);
}

// Reads one byte out of a hex string, counting from 0: byte_at("E0F8C8", 2) is 0xC8. Null, too
// short or non-hex input gives 0, so the caller can print the result without a check of its own.
unsigned byte_at(const char *hex, size_t idx)
{
    size_t n = M_str_len(hex);
    if (n < idx * 2 + 2 || !M_chr_ishex(hex[idx * 2]) || !M_chr_ishex(hex[idx * 2 + 1]))
        return 0;
    auto v = [](char c) { return static_cast<unsigned>(M_chr_isdigit(c) ? c - '0' : M_chr_toupper(c) - 'A' + 10); };
    return v(hex[idx * 2]) * 16 + v(hex[idx * 2 + 1]);
}

// Fills a Mastercard record. Besides stored fields it writes single bytes cut out of the terminal
// capabilities, some of which are replaced when the PAN retrieval file is being built. That choice
// comes from the CLPR flag, which gen_cless_xml() must have set before this runs.
void gen_aid_data_mc(gen &g, M_xml_node_t *r, const char *aid)
{
    // Only the first and third byte come from the stored capabilities. The second byte depends on
    // the amount, so it is taken from the values above and below the limit that are computed next.
    const char *termcaps = g.value(aid, QX_LOAD_EMV_TERMCAPS);
    unsigned    t1       = byte_at(termcaps, 0);
    unsigned    t3       = byte_at(termcaps, 2);
    char        above[64] = {0};
    char        below[64] = {0};
    QX_icc_gen_mc_termcaps_above_below(g.dev, aid, above, sizeof(above), below, sizeof(below));
    unsigned a2   = byte_at(above, 1);
    unsigned b2   = byte_at(below, 1);
    // With the flag set, tags 0x9F918524, 0x9F918525 and 0x9F918526 get the fixed values 08, D8
    // and 08 instead of the bytes worked out above. The full values in 0x9F918504 and 0x9F918505
    // stay as computed in both files.
    bool     clpr = flag(g.dev, QX_RBA_PARAM_CLPR);
    char     t[16];

    g.leaf(r, "0x9F06", aid);
    g.leaf(r, "0x9F928101", "0002");
    g.leaf(r, "0x9F928100", "05010000");
    g.field(r, "0x9F92810F", 5, aid, "0.00", 12, true);
    g.field(r, "0x9F92810E", 7, aid, "0.00", 12, true);
    g.field(r, "0x9F918502", 25, aid, "9F6A04", 0);
    g.field(r, "0x9F918709", 16, aid, "FC500C8800", 0);
    g.field(r, "0x9F91870A", 18, aid, "0000000000", 0);
    g.field(r, "0x9F91870B", 17, aid, "FC500C8800", 0);
    g.field(r, "0x9F918706", 11, aid, "9F0802", 0);
    g.leaf(r, "0x9F91841D", "656E66726573");
    g.leaf(r, "0x9FA15D", "4D43");
    g.leaf(r, "0x9F918504", above);
    g.leaf(r, "0x9F918505", below);
    g.field(r, "0x9F92810D", 6, aid, "9999.99", 12, true);
    g.leaf(r, "0x9F918503", "01");
    g.field(r, "0x9F91850D", 26, aid, "010602010206", 0);
    g.leaf(r, "0x9F918511", "010502000205");
    g.leaf(r, "0x9F91851B", QX_load_has_cless(g.dev->load, aid) ? "00" : "01");
    M_snprintf(t, sizeof(t), "%02X", t1);
    g.leaf(r, "0x9F918523", t);
    M_snprintf(t, sizeof(t), "%02X", t3);
    g.leaf(r, "0x9F918524", clpr ? "08" : t);
    M_snprintf(t, sizeof(t), "%02X", a2);
    g.leaf(r, "0x9F918525", clpr ? "D8" : t);
    M_snprintf(t, sizeof(t), "%02X", b2);
    g.leaf(r, "0x9F918526", clpr ? "08" : t);
    g.leaf(r, "0x9F918527", "10");
    g.leaf(r, "0x9F918528", "00");
    // For this AID in Europe the limit is fixed at 9999.99 and a stored limit is not consulted.
    if (QX_icc_is_europe(g.dev->load) && M_str_caseeq_start(aid, "A0000000043060")) {
        g.leaf(r, "0x9F91851C", "9999.99", nullptr, 12, true);
    } else {
        const char *dflt = nullptr;
        // The library picks both the field that holds the limit for this AID and the default to go
        // with it, so the two have to be used as a pair.
        uint64_t    fid  = QX_icc_get_nodcvm_cless_limit(g.dev, aid, &dflt);
        g.field(r, "0x9F91851C", fid, aid, dflt, 12, true);
    }
    g.leaf(r, "0x9F91851D", "9999.99", nullptr, 12, true);
    char kc[32] = {0};
    QX_icc_gen_mc_kernel_config(g.dev, aid, kc, sizeof(kc));
    // On UPP a kernel configuration of exactly 90 is changed to B0 when the AID's country code is
    // 0124. The code is padded to four digits before the comparison, so a stored 124 matches as
    // well; an empty one counts as 0840.
    if (is_upp(g.dev) && M_str_eq(kc, "90")) {
        char cc[32];
        QX_dev_rba_format_zero(cc, g.value(aid, QX_LOAD_EMV_COUNTRYCODE), "0840", 4);
        if (M_str_eq(cc, "0124"))
            M_str_cpy(kc, sizeof(kc), "B0");
    }
    g.leaf(r, "0x9F918522", kc);
    g.leaf(r, "0x9F6D", "0001");
    g.field(r, "0x9F09", 20, aid, "0002", 0);
    g.leaf(r, "0x9F918565", "012C");
    g.leaf(r, "0x9F918561", "00");
    g.leaf(r, "0x9F91852B", "000013");
    g.leaf(r, "0x9F918568", "0D");
    g.leaf(r, "0x9F91854C", "2EE0");
    char d[64] = {0};
    QX_icc_gen_mc_9F1D(g.dev, aid, d, sizeof(d));
    g.leaf(r, "0x9F1D", d);
    char f53[16] = {0};
    QX_icc_gen_9F53(g.dev, f53, sizeof(f53));
    g.leaf(r, "0x9F53", f53);
}

// Writes the limits itself instead of calling amounts(), because the middle one has two sources.
void gen_aid_data_disc_dpas(gen &g, M_xml_node_t *r, const char *aid)
{
    g.leaf(r, "0x9F06", aid);
    g.leaf(r, "0x9F928101", "0006");
    g.leaf(r, "0x9F928100", "05010000");
    g.field(r, "0x9F92810D", 6, aid, "9999.99", 12, true);
    g.field(r, "0x9F92810F", 5, aid, "0.00", 12, true);
    // An AID marked as never needing cardholder verification gets the highest limit, 9999.99
    // written directly as twelve digits of cents, and its stored limit is ignored.
    if (QX_icc_is_nocvm_only(g.dev->load, aid))
        g.leaf(r, "0x9F92810E", "000000999999");
    else
        g.field(r, "0x9F92810E", 7, aid, "50.00", 12, true);
    leaf_9F66(g, r, aid);
    g.field(r, "0x9F09", 20, aid, "0001", 0);
    leaf_9F33(g, r, aid);
}

// Takes its three limits from amounts() and adds the country code, which the D-PAS record does not
// carry.
void gen_aid_data_disc(gen &g, M_xml_node_t *r, const char *aid)
{
    g.leaf(r, "0x9F06", aid);
    g.leaf(r, "0x9F928101", "0006");
    g.leaf(r, "0x9F928100", "05030000");
    amounts(g, r, aid, "50.00");
    g.leaf(r, "0x9FA15D", "444953");
    g.field(r, "0x9F1A", 2, aid, "0840", 4);
    leaf_9F66(g, r, aid);
    leaf_9F33(g, r, aid);
    g.field(r, "0x9F09", 20, aid, "0001", 0);
}

// Fills an American Express record. Unlike the other brands, its contactless limit is raised by
// one cent, and on UPP the kernel version can leave a mark in the shared device information.
void gen_aid_data_amex(gen &g, M_xml_node_t *r, const char *aid)
{
    g.leaf(r, "0x9F06", aid);
    g.leaf(r, "0x9F928101", "0004");
    g.leaf(r, "0x9F928100", "05030000");
    // The limit written is one cent above the stored one. Without a stored value 10000.00 is used,
    // which is likewise one cent above the 9999.99 that the other brands take as their default.
    const char *floor = g.value(aid, QX_LOAD_EMV_CTLS_FLOOR_LIMIT);
    char        plus[40];
    if (floor == nullptr) {
        M_str_cpy(plus, sizeof(plus), "10000.00");
    } else {
        // The sum is done in whole cents and split again afterwards, so carries come out right:
        // 0.99 is 99, plus 1 is 100, written as 1.00.
        long long c = static_cast<long long>(M_atofi_prec(floor, 2)) + 1;
        M_snprintf(plus, sizeof(plus), "%lld.%02lld", c / 100, c % 100);
    }
    g.leaf(r, "0x9F92810D", plus, nullptr, 12, true);
    g.field(r, "0x9F92810F", 5, aid, "0.00", 12, true);
    g.field(r, "0x9F92810E", 7, aid, "50.00", 12, true);
    char t[16];
    format_rs_threshold(g.value(aid, QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT), t);
    g.leaf(r, "0x9F1B", t);
    g.leaf(r, "0x9F918200", "003C");
    g.leaf(r, "0x9F91820A", "0001");
    g.field(r, "0x9F918709", 16, aid, "DC50840000", 0);
    g.field(r, "0x9F91870A", 18, aid, "0000000000", 0);
    g.field(r, "0x9F91870B", 17, aid, "C400000000", 0);
    g.field(r, "0x9F918706", 11, aid, "9F0802", 0);
    g.leaf(r, "0x9F91841D", "656E66726573");
    leaf_9F33(g, r, aid);
    M_buf_t *b = M_buf_create();
    QX_icc_gen_amex_9F6D(g.dev, aid, b);
    char *h = hex_of(b);
    g.leaf(r, "0x9F6D", h);
    M_free(h);
    g.leaf(r, "0x9F91820F", "00002710");
    // The expresspay4 entry goes into dev->info, so it outlasts this record and is present when
    // the 9F6E value is built below. A missing or non-numeric kernel version leaves the dictionary
    // untouched.
    if (is_upp(g.dev) && g.dev->info != nullptr) {
        const char *kv = M_hash_dict_get_direct(g.dev->info, "device_kernver");
        uint64_t    k  = 0;
        if (!M_str_isempty(kv) && M_str_to_uint64_ex(kv, M_str_len(kv), 10, &k, nullptr) == M_STR_INT_SUCCESS) {
            // Four-digit versions lack the last two digits and are scaled to compare with the
            // longer ones: 0906 becomes 90600, which is above 90599, while 0905 becomes 90500 and
            // is not.
            if (M_str_len(kv) == 4)
                k *= 100;
            if (k > 90599)
                M_hash_dict_insert(g.dev->info, "expresspay4", "YES");
        }
    }
    b = M_buf_create();
    QX_icc_gen_amex_9F6E(g.dev, aid, b);
    // Outside test mode bit 0x40 of the first byte is forced on, so 0x98 becomes 0xD8. In test
    // mode the generated byte is kept. The setting steers only this choice and is not written into
    // the record.
    bool test = M_str_istrue(QX_load_get_emvfield(g.dev->load, nullptr, QX_LOAD_EMV_TESTMODE, 1));
    h         = hex_of(b, test ? 0 : 0x40);
    g.leaf(r, "0x9F6E", h);
    M_free(h);
    g.field(r, "0x9F09", 20, aid, "0001", 0);
}

// Fills a record for the AIDs starting with A000000333, which k_cless_data_aids offers on UPP
// only.
void gen_aid_data_cup(gen &g, M_xml_node_t *r, const char *aid)
{
    g.leaf(r, "0x9F06", aid);
    g.leaf(r, "0x9F928101", "0007");
    g.leaf(r, "0x9F928100", "05010000");
    // On model 4 bit 0x20 is cleared in the second byte of 9F66; other models get the value as
    // generated.
    leaf_9F66(g, r, aid, priv(g.dev)->model == 4);
    amounts(g, r, aid, "50.00");
    g.field(r, "0x9F918709", 16, aid, "D840A80000", 0);
    g.field(r, "0x9F91870A", 18, aid, "0010000000", 0);
    g.field(r, "0x9F91870B", 17, aid, "D84004F800", 0);
    g.field(r, "0x9F09", 20, aid, "0020", 0);
    g.field(r, "0x9F1A", 2, aid, "0840", 4);
    g.field(r, "0x5F2A", 3, aid, "0840", 4);
    leaf_9F33(g, r, aid);
}

// Holds what the purchase and refund records have in common, so that a change here reaches both.
// The callers add the one leaf in which they differ.
void gen_aid_data_jcb_base(gen &g, M_xml_node_t *r, const char *aid)
{
    g.leaf(r, "0x9FA15D", "4A43422D50");
    g.leaf(r, "0x9F06", aid);
    g.leaf(r, "0x9F928101", "0005");
    g.leaf(r, "0x9F928100", "05010000");
    amounts(g, r, aid, "50.00");
    g.leaf(r, "0x9F918F01", "2B00");
    g.leaf(r, "0x9F918F24", "17");
    g.leaf(r, "0x9F918F09", "738000");
    g.leaf(r, "0x9F918F02", "000000001000");
    g.leaf(r, "0x9F918708", "00");
    g.leaf(r, "0x9F918707", "20");
    g.leaf(r, "0x9F918F12", "11");
    g.field(r, "0x9F918709", 16, aid, "FC6024A800", 0);
    g.field(r, "0x9F91870A", 18, aid, "0010000000", 0);
    g.field(r, "0x9F91870B", 17, aid, "FC60ACF800", 0);
    leaf_9F33(g, r, aid);
    M_buf_t *b = M_buf_create();
    QX_icc_gen_9F53_JCB(g.dev, aid, b);
    char *h = hex_of(b);
    g.leaf(r, "0x9F918F09", h);
    M_free(h);
}

// The table lists the JCB AID twice, once with this function and once with the refund one. The
// file thus gets two records for one AID that differ only in 0x9F918701, 00 here and 20 there.
void gen_aid_data_jcb_purchase(gen &g, M_xml_node_t *r, const char *aid)
{
    gen_aid_data_jcb_base(g, r, aid);
    g.leaf(r, "0x9F918701", "00");
}

void gen_aid_data_jcb_refund(gen &g, M_xml_node_t *r, const char *aid)
{
    gen_aid_data_jcb_base(g, r, aid);
    g.leaf(r, "0x9F918701", "20");
}

void gen_aid_data_interac(gen &g, M_xml_node_t *r, const char *aid)
{
    g.leaf(r, "0x9F06", aid);
    g.leaf(r, "0x9F928101", "0103");
    g.leaf(r, "0x9F928100", "05010000");
    amounts(g, r, aid, "10.00");
    const char *floor = g.value(aid, QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT);
    char        t[16];
    // Without a stored floor limit 10000 is used, which is 1000000 cents and gives 000F4240. The
    // amount leaf 0x9F92810F written above has its own default of 0.00 for the same field.
    format_rs_threshold(floor != nullptr ? floor : "10000", t);
    g.leaf(r, "0x9F1B", t);
    g.leaf(r, "0x9F918A11", "0002");
    g.leaf(r, "0x9F918A04", "E00808");
    g.leaf(r, "0x9F918A05", "E00808");
    g.field(r, "0x9F918709", 16, aid, "FC500C8800", 0);
    g.field(r, "0x9F91870A", 18, aid, "0000000000", 0);
    g.field(r, "0x9F91870B", 17, aid, "FC500C8800", 0);
    g.field(r, "0x9F918706", 11, aid, "9F0802", 0);
    g.leaf(r, "0x9F91841D", "656E6672");
    g.leaf(r, "0x9F09", "0002");
    g.field(r, "0x9F58", 21, aid, "01", 0);
    g.field(r, "0x9F59", 22, aid, "C0C700", 0);
    g.field(r, "0x9F5D", 23, aid, "000000000000", 12);
    g.field(r, "0x9F5E", 24, aid, "E000", 0);
    g.leaf(r, "0x9FA15D", "4445424954");
    g.leaf(r, "0x9F918A01", "03");
}

// A contactless AID with the function that fills its record. The rba member tells whether RBA
// devices get the record too; UPP devices take the row either way.
struct cless_aid {
    const char *aid;
    aid_gen     fn;
    bool        rba;
};

// Row order is record order in the file. The table also decides which public keys are written,
// through rid_in_table(), so adding an AID with a new RID brings that RID's keys in as well.
constexpr cless_aid k_cless_data_aids[] = {
    {"A0000000031010", gen_aid_data_visa, true},        {"A0000000032010", gen_aid_data_visa, true},
    {"A0000000033010", gen_aid_data_visa, true},        {"A0000000980840", gen_aid_data_visa, true},
    {"A0000000041010", gen_aid_data_mc, true},          {"A0000000043060", gen_aid_data_mc, true},
    {"A0000000042203", gen_aid_data_mc, true},          {"A0000001523010", gen_aid_data_disc_dpas, true},
    {"A0000001524010", gen_aid_data_disc, true},        {"A000000333010101", gen_aid_data_cup, false},
    {"A000000333010102", gen_aid_data_cup, false},      {"A000000333010103", gen_aid_data_cup, false},
    {"A000000333010106", gen_aid_data_cup, false},      {"A000000333010108", gen_aid_data_cup, false},
    {"A00000002501", gen_aid_data_amex, true},          {"A0000000651010", gen_aid_data_jcb_purchase, false},
    {"A0000000651010", gen_aid_data_jcb_refund, false}, {"A0000002771010", gen_aid_data_interac, false},
};

bool in_table(bool upp, const cless_aid &row) { return upp || row.rba; }

// A table row becomes a record only if the load store has the AID for the contactless interface.
bool has_cless_config(QX_dev_t *dev, const char *aid)
{
    return QX_load_has_raid(dev->load, aid, QX_LOAD_IFACE_CONTACTLESS);
}

// Adds extra limits for test cards. Nothing is written unless test mode is on and the firmware is
// new enough: from 66000 on UPP and from 230246 on RBA.
void test_mode_block(gen &g, M_xml_node_t *top)
{
    QX_dev_t *dev  = g.dev;
    bool      gate = is_upp(dev) ? priv(dev)->firmware > 65999 : priv(dev)->firmware > 230245;
    if (!gate || !M_str_istrue(QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_TESTMODE, 1)))
        return;
    if (has_cless_config(dev, "A00000002501")) {
        // Two limit sets under one parent, told apart by 0x9F918217. The limits are already twelve
        // digits of cents, so 000000000700 means 7.00 and no amount conversion is requested.
        M_xml_node_t *b = node(top, "0xBF918203");
        M_xml_node_t *a = node(b, "0xBF918202");
        g.leaf(a, "0x9F918217", "06");
        g.leaf(a, "0x9F92810D", "000000000700");
        g.leaf(a, "0x9F92810E", "000000000200");
        g.leaf(a, "0x9F92810F", "000000000400");
        a = node(b, "0xBF918202");
        g.leaf(a, "0x9F918217", "0B");
        g.leaf(a, "0x9F92810D", "000000000300");
        g.leaf(a, "0x9F92810E", "000000000200");
        g.leaf(a, "0x9F92810F", "000000000100");
    }
    // One record for each value in the list, all with the same limits. The limit without
    // verification, 50.01, lies one cent above the contactless limit of 50.00.
    if (has_cless_config(dev, "A0000000031010") && QX_icc_is_europe(dev->load)) {
        static constexpr const char *k_5a[] = {"3102682612000003", "3102682612", "3102682600"};
        for (const char *pan : k_5a) {
            M_xml_node_t *r = node(top, "0x1000");
            g.leaf(r, "0x9F06", "A0000000031010");
            g.leaf(r, "0x9F5A", pan);
            g.leaf(r, "0x9F66", "B2004000");
            g.leaf(r, "0x9F92810D", "000000005000");
            g.leaf(r, "0x9F92810F", "000000000000");
            g.leaf(r, "0x9F92810E", "000000005001");
        }
    }
}

// The RID is compared as a prefix of the AIDs, ignoring case: A000000003 matches A0000000031010.
// Rows that the device family does not use are passed over, so an RBA file gets no keys for a RID
// that only UPP rows carry.
bool rid_in_table(bool upp, const char *rid)
{
    for (const auto &row : k_cless_data_aids) {
        if (in_table(upp, row) && M_str_caseeq_start(row.aid, rid))
            return true;
    }
    return false;
}

} // namespace

// Builds either contactless file; both have the same blocks and differ in the values chosen
// through the CLPR flag. Memory and errors are handled as in gen_contact_xml().
char *gen_cless_xml(QX_dev_t *dev, bool pan_retrieval, size_t *len)
{
    // Must come before the record loop, because gen_aid_data_mc() reads this flag and not the
    // argument. It stays set afterwards and holds the choice of the last generation.
    put_flag(dev, QX_RBA_PARAM_CLPR, pan_retrieval);
    bool          upp = is_upp(dev);
    gen           g{dev, true, 1};
    M_xml_node_t *top = nullptr;
    M_xml_node_t *doc = frame(&top);

    g.leaf(top, "0x9F918801", "44656661756C7420506172616D6574657273");
    M_xml_node_t *aids = node(top, "0xBF918800");
    for (const auto &row : k_cless_data_aids) {
        // A row is used when the device family supports it and the AID is configured for
        // contactless. Records share the tag 0x1000 and are not numbered, unlike those in the
        // contact file.
        if (!in_table(upp, row) || !has_cless_config(dev, row.aid))
            continue;
        M_xml_node_t *rec = node(aids, "0x1000");
        row.fn(g, rec, row.aid);
        // A record without leaves is taken out of its parent and destroyed, so that no empty
        // 0x1000 node stays in the file.
        if (M_xml_node_num_children(rec) == 0)
            M_xml_node_destroy(M_xml_take_from_parent(rec));
    }
    test_mode_block(g, top);

    M_xml_node_t *keys  = node(top, "0xBF918801");
    M_list_str_t *krids = QX_load_capks_rids(dev->load);
    for (size_t i = 0; i < M_list_str_len(krids); i++) {
        const char *rid = M_list_str_at(krids, i);
        // Keys are limited to RIDs of the table. The test does not ask whether an AID of that RID
        // is configured, so keys can be present without a matching record.
        if (!rid_in_table(upp, rid))
            continue;
        M_list_str_t *idx = QX_loaddata_capk_key_indexes(dev->load, rid);
        for (size_t j = 0; j < M_list_str_len(idx); j++) {
            const char   *x   = M_list_str_at(idx, j);
            M_xml_node_t *rec = node(keys, "0x1000");
            // Key data passes through stored_hex() because this file is written without encoding.
            // One refused part makes the whole file fail, not just this key.
            g.leaf(rec, "0x9F06", g.stored_hex(rid, "capk rid"));
            g.leaf(rec, "0x9F22", g.stored_hex(x, "capk index"));
            g.leaf(rec, "0x9F918704", g.stored_hex(QX_load_capk_modulus(dev->load, rid, x), "capk modulus"));
            g.leaf(rec, "0x9F918703", g.stored_hex(QX_load_capk_exponent(dev->load, rid, x), "capk exponent"));
            g.leaf(rec, "0x9F918702", g.stored_hex(QX_load_capk_checksum(dev->load, rid, x), "capk checksum"));
        }
        M_list_str_destroy(idx);
    }
    M_list_str_destroy(krids);

    // An empty block: the node is created for its tag alone and gets no children.
    node(top, "0xBF918802");

    // Terminal-wide values. Those that can be configured are read with a null AID and checked like
    // the AID fields; the others are fixed.
    M_xml_node_t *isc = node(node(top, "0xBF918803"), "0x1000");
    g.leaf(isc, "0x9F928210", "03000000");
    g.leaf(isc, "0x9F928212", "00001770");
    g.leaf(isc, "0x9F928214", "01");
    g.leaf(isc, "0x9F918804", "03A980");
    g.field(isc, "0x9F1A", 2, nullptr, "0840", 4);
    g.field(isc, "0x5F2A", 3, nullptr, "0840", 4);
    g.field(isc, "0x5F36", 4, nullptr, "02", 2);
    g.field(isc, "0x9F40", 10, nullptr, nullptr, 0);
    g.field(isc, "0x9F35", 8, nullptr, "22", 0);
    g.leaf(isc, "0x9F01", "012345678901");
    g.leaf(isc, "0x9F15", "0000");
    g.leaf(isc, "0x9F16", "313132323333343435353636373738");
    g.leaf(isc, "0x9F1C", "3132333435363738");

    M_xml_node_t *kern = node(top, "0xBF918804");
    static constexpr const char *k_kernels[] = {"0001", "0002", "0003", "0004", "0101", "0006"};
    for (size_t i = 0; i < M_ARRAY_LEN(k_kernels); i++) {
        M_xml_node_t *k = node(kern, "0x1000");
        g.leaf(k, "0x9F928101", k_kernels[i]);
        // Index 2 is kernel 0003, the only one with extra leaves. Its terminal capabilities are
        // generated with a null AID, so they are not tied to one card brand. Reordering k_kernels
        // would move these leaves to another kernel.
        if (i == 2) {
            g.leaf(k, "0x9F918307", "0001");
            leaf_9F33(g, k, nullptr);
        }
    }
    // The quotation marks are part of the values and reach the file as they stand, since the
    // contactless writer does not encode text.
    static constexpr const char *k_currencies[] = {"\"EUR9782,.1\"", "\"MYR4582,.1\"", "\"CAD1242,.1\"",
                                                   "\"USD8402,.1\""};
    for (const char *c : k_currencies) {
        M_xml_node_t *n = M_xml_create_element_with_text("node", c, 0, kern);
        M_xml_node_insert_attribute(n, "tag", "0x9F918802", 0, false);
        M_xml_node_insert_attribute(n, "format", "ascii", 0, false);
    }
    return finish(g, doc, pan_retrieval ? k_clpr_name : k_cless_name, len);
}

// ---- "60." AID processing ----

namespace {

// One entry of the 60 message: the AID, its two-digit code and two option characters placed at
// fixed positions. Rows with rba false are sent to UPP devices only.
struct aid_param {
    const char *aid;
    const char *code;
    char        f1;
    char        f2;
    bool        rba;
};

// The two UPP-only rows stand last, so leaving them out does not shift the numbers of the others:
// RBA sends entries 1 to 12 and UPP sends 1 to 14.
constexpr aid_param k_aiddata_params[] = {
    {"A0000000031010", "02", '0', '0', true}, {"A0000000041010", "01", '0', '0', true},
    {"A0000002771010", "03", '0', '1', true}, {"A0000000032010", "02", '0', '0', true},
    {"A00000002501", "04", '0', '0', true},   {"A0000001523010", "05", '0', '0', true},
    {"A0000000980840", "02", '1', '0', true}, {"A0000000042203", "01", '1', '0', true},
    {"A0000001524010", "05", '1', '0', true}, {"A0000006200620", "06", '1', '0', true},
    {"A0000003330101", "07", '0', '0', true}, {"A0000000651010", "08", '0', '0', true},
    {"A0000000043060", "01", '0', '0', false}, {"A0000000033010", "01", '0', '0', false},
};

} // namespace

// Builds one message that covers all AIDs, with an FS between entries and none after the last. The
// caller frees the text and should send it by its length, as ap_send() does.
char *gen_aid_processing(QX_dev_t *dev, size_t *len)
{
    bool     upp = is_upp(dev);
    M_buf_t *b   = M_buf_create();
    M_buf_add_str(b, "60.");
    unsigned index = 0;
    for (const auto &r : k_aiddata_params) {
        if (!upp && !r.rba)
            continue;
        // Counts the entries written, not the table rows, so the numbers stay consecutive when a
        // row is skipped.
        index++;
        // The setting is read per AID from interface 0, the contact settings.
        bool pb = M_str_istrue(QX_load_get_emvfield(dev->load, r.aid, QX_LOAD_EMV_PINBYPASS_ALLOWED, 0));
        // The two families use different digits for the same setting: 1 on UPP and 2 on RBA when
        // bypass is allowed, 0 on both when it is not.
        char p  = pb ? (upp ? '1' : '2') : '0';
        if (index > 1)
            M_buf_add_byte(b, FS);
        // The AID is padded with blanks to 17 characters. The first entry without PIN bypass thus
        // reads 21, GS, 1, GS, then A0000000031010 with three blanks, then "55 0 02 0 0 0 " and
        // the tail added below.
        M_bprintf(b, "21%c%u%c%-17s55 %c %s %c %c 0 ", GS, index, GS, r.aid, p, r.code, r.f1, r.f2);
        if (upp)
            M_bprintf(b, "%c 0 0 %c 0 0 1 0", p, r.f1);
        else
            M_buf_add_byte(b, priv(dev)->firmware >= 220000 ? static_cast<unsigned char>(p) : '0');
    }
    return M_buf_finish_str(b, len);
}

namespace {

// ---- machines ----

status_t ap_check(void *data, uint64_t *)
{
    // The message is sent if the device can do contactless or if at least one RID is loaded.
    // Otherwise DONE ends the machine here and nothing is sent.
    QX_dev_t     *dev  = dev_of(data);
    bool          cl   = is_upp(dev) ? QX_dev_upp_can_emv_cless(dev) : QX_dev_rba_can_emv_cless(dev);
    M_list_str_t *rids = QX_load_get_rids(dev->load);
    bool          any  = M_list_str_len(rids) != 0;
    M_list_str_destroy(rids);
    return cl || any ? NEXT : DONE;
}

// The length is passed along with the text, and the message is released once send_len() has
// returned.
status_t ap_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    size_t    len = 0;
    char     *msg = gen_aid_processing(dev, &len);
    send_len(dev, msg, len, 5000);
    M_free(msg);
    return NEXT;
}

// Runs until a 60 reply is there: WAIT keeps the machine in this state. A reply parser belongs to
// the caller and is destroyed before the result is judged.
status_t ap_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 60);
    if (p == nullptr)
        return WAIT;
    unsigned long long d  = 0;
    bool               ok = first_digit(p, &d);
    M_parser_destroy(p);
    // Only a first digit of 2 counts as success; a reply without a digit is an error as well.
    if (!ok || d != 2)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Could not configure PIN Bypass");
    return NEXT;
}

// The states run in the order of their numbers: check, send, wait for the reply. The device family
// is looked up inside the steps, which lets RBA and UPP share the machine.
M_state_machine_t *build_aid_processing()
{
    M_state_machine_t *m = M_state_machine_create(0, "Configure contactless", k_flags);
    st(m, 1, "Configuring EMV AID processing", ap_check);
    st(m, 2, "Configuring EMV AID processing", ap_send);
    st(m, 3, "Configuring EMV AID processing", ap_reply);
    return m;
}

// Takes ownership of text and frees it whether or not prepare() succeeds. A null text means that
// the generator has already recorded the error, so ERROR is returned without a second message that
// would hide the first.
status_t prepare_xml(QX_dev_t *dev, char *text, size_t len, const char *name, bool cless)
{
    if (text == nullptr)
        return ERROR;
    if (cless)
        QX_dev_log(dev, QX_LOG_DEBUG, "EMV Cless XML (%s):\n%s", name, text);
    else
        QX_dev_log(dev, QX_LOG_DEBUG, "EMV Contact XML:\n%s", text);
    bool ok = prepare(dev, reinterpret_cast<const unsigned char *>(text), len, name);
    M_free(text);
    if (!ok)
        return fail(dev, QX_RESULT_GENERICFAIL, "Could not prepare %s", name);
    return NEXT;
}

// With no RIDs loaded there is nothing to configure, and DONE ends the machine before a file is
// generated.
status_t ct_start(void *data, uint64_t *)
{
    M_list_str_t *rids = QX_load_get_rids(dev_of(data)->load);
    bool          any  = M_list_str_len(rids) != 0;
    M_list_str_destroy(rids);
    return any ? NEXT : DONE;
}

// Generates and prepares the file in one step; the upload in the next state depends on it having
// succeeded.
status_t ct_gen(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    size_t    len = 0;
    char     *x   = gen_contact_xml(dev, &len);
    return prepare_xml(dev, x, len, k_contact_name, false);
}

// Receives the final status of the upload sub-machine. DONE and NEXT both count as success, and
// anything else becomes a device error with the upload's own error text. The parameter st hides
// the helper st() inside this function.
M_state_machine_status_t ct_uploaded(void *data, M_state_machine_status_t st, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (st != DONE && st != NEXT)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to upload EMV contact configuration: %s", error_text(dev));
    // Only RBA devices are marked for a reboot after the upload. The mark is just set here; this
    // machine does not restart the device itself.
    if (!is_upp(dev))
        dev->needs_reboot = 1;
    return NEXT;
}

// Generation has to come before the upload state, because that is where prepare() gets the file
// ready.
M_state_machine_t *build_upload_contact()
{
    M_state_machine_t *m = M_state_machine_create(0, "Upload EMV contact configuration", k_flags);
    st(m, 1, "Starting EMV contact configuration upload", ct_start);
    st(m, 2, "Generating EMV contact configuration", ct_gen);
    sub(m, 3, "Uploading", QX_dev_rba_flow_upload(), nullptr, ct_uploaded);
    return m;
}

// Asks the capability check of the right device family. It is used before the upload, for the
// contactless switch and at the start of a payment, so the three agree.
bool can_cless(QX_dev_t *dev) { return is_upp(dev) ? QX_dev_upp_can_emv_cless(dev) : QX_dev_rba_can_emv_cless(dev); }

status_t cl_start(void *data, uint64_t *) { return can_cless(dev_of(data)) ? NEXT : DONE; }

// Shared by both contactless states. The one clpr value selects the contents as well as the file
// name, which keeps the two in step.
status_t cl_gen(QX_dev_t *dev, bool clpr)
{
    size_t len = 0;
    char  *x   = gen_cless_xml(dev, clpr, &len);
    return prepare_xml(dev, x, len, clpr ? k_clpr_name : k_cless_name, true);
}

status_t cl_gen_cless(void *data, uint64_t *) { return cl_gen(dev_of(data), false); }
status_t cl_gen_clpr(void *data, uint64_t *) { return cl_gen(dev_of(data), true); }

// Handles the end of both contactless uploads. A failure of the first one ends the machine, so the
// PAN retrieval file is then not generated.
M_state_machine_status_t cl_uploaded(void *data, M_state_machine_status_t st, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (st != DONE && st != NEXT)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to upload EMV cless configuration: %s", error_text(dev));
    if (!is_upp(dev))
        dev->needs_reboot = 1;
    return NEXT;
}

// Generates and uploads one file completely before the next is generated. A device without
// contactless leaves at the first state and receives neither file.
M_state_machine_t *build_upload_cless()
{
    M_state_machine_t *m = M_state_machine_create(0, "Upload EMV contactless configuration", k_flags);
    st(m, 1, "Starting EMV contactless configuration upload", cl_start);
    st(m, 2, "Generating EMV contactless configuration", cl_gen_cless);
    sub(m, 3, "Uploading", QX_dev_rba_flow_upload(), nullptr, cl_uploaded);
    st(m, 4, "Generating EMV contactless pan retrieval configuration", cl_gen_clpr);
    sub(m, 5, "Uploading", QX_dev_rba_flow_upload(), nullptr, cl_uploaded);
    return m;
}

// Sends the switch in both directions: the last digit is 9 when the device can do contactless and
// 0 when it cannot, so a device without it is told so explicitly.
status_t sw_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    sendf(dev, 5000, "60.8%c1%c%c%c", GS, GS, can_cless(dev) ? '9' : '0', FS);
    return NEXT;
}

// Works like ap_reply(), with 2 as the only good answer, but puts the received digit into the
// error text.
status_t sw_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 60);
    if (p == nullptr)
        return WAIT;
    unsigned long long d  = 0;
    bool               ok = first_digit(p, &d);
    M_parser_destroy(p);
    if (!ok || d != 2)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Configure cless failure: %llu", d);
    return NEXT;
}

M_state_machine_t *build_configure_cless()
{
    M_state_machine_t *m = M_state_machine_create(0, "Configure contactless", k_flags);
    st(m, 1, "Configuring contactless", sw_send);
    st(m, 2, "Configuring contactless", sw_reply);
    return m;
}

// Tells the device which of the two uploaded files applies to the coming payment. Devices without
// contactless and RBA firmware before 210000 are left alone, and the machine ends with success.
status_t sc_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!can_cless(dev) || (!is_upp(dev) && priv(dev)->firmware < 210000))
        return DONE;
    uint64_t type = get_uint(dev, QX_RBA_PARAM_TRANTYPE);
    // A type of 0 is treated as not determined. It is an error, because choosing a file without
    // knowing the type could apply the wrong limits.
    if (type == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "Failed to determine transaction type");
    // Types 2 and 6 to 9 use the PAN retrieval file, the others the normal one. Type 7, for
    // example, sends 33.08.0000, FS, C, FS, H:EMVCLPR.XML.
    bool clpr = type == 2 || (type >= 6 && type <= 9);
    sendf(dev, 5000, "33.08.0000%cC%cH:%s", FS, FS, clpr ? k_clpr_name : k_cless_name);
    return NEXT;
}

// The step is complete once a 33 reply has arrived; its fields are not examined.
status_t sc_reply(void *data, uint64_t *)
{
    M_parser_t *p = reply(dev_of(data), 33);
    if (p == nullptr)
        return WAIT;
    M_parser_destroy(p);
    return NEXT;
}

// Expects the files to have been uploaded earlier, since it sends only a file name and no
// contents.
M_state_machine_t *build_set_cless_config()
{
    M_state_machine_t *m = M_state_machine_create(0, "Set EMV contactless configuration", k_flags);
    st(m, 1, "Sending request", sc_send);
    st(m, 2, "Processing response", sc_reply);
    return m;
}

} // namespace

} // namespace zorvane::rba::flow::load

using namespace zorvane::rba::flow::load;

extern "C" {
// The RBA and UPP entry points return the same machines, because each step asks is_upp() when it
// runs. Each call builds a new machine for the caller.
M_state_machine_t *QX_dev_rba_flow_configure_emv_aid_processing(void) { return build_aid_processing(); }
M_state_machine_t *QX_dev_upp_flow_configure_emv_aid_processing(void) { return build_aid_processing(); }
M_state_machine_t *QX_dev_rba_flow_upload_emv_contact(void) { return build_upload_contact(); }
M_state_machine_t *QX_dev_upp_flow_upload_emv_contact(void) { return build_upload_contact(); }
M_state_machine_t *QX_dev_rba_flow_upload_emv_cless(void) { return build_upload_cless(); }
M_state_machine_t *QX_dev_upp_flow_upload_emv_cless(void) { return build_upload_cless(); }
M_state_machine_t *QX_dev_rba_flow_configure_cless(void) { return build_configure_cless(); }
M_state_machine_t *QX_dev_upp_flow_configure_cless(void) { return build_configure_cless(); }
M_state_machine_t *QX_dev_rba_flow_set_emv_cless_config(void) { return build_set_cless_config(); }
M_state_machine_t *QX_dev_upp_flow_set_emv_cless_config(void) { return build_set_cless_config(); }
}
