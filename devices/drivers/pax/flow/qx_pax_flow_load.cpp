// EMV loading of a PAX terminal: the CA keys, the contact AIDs and terminal
// settings and the contactless parameters per card brand as three XML files
// ("capk.xml", "emvparam.xml", "clssparam.xml") in one ZIP archive, sent in
// Base64 chunks with "A18"; then the load identifier is kept and the
// terminal reset.
#include "devices/lib/load/qx_load_form.hpp"
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>
#include <zorvane/qx_names.h>
#include <zorvane/qx_zip.h>

#include <quarnix/formats.h>

namespace zorvane::pax::flow {
namespace {

// Counted in raw bytes. As a multiple of 3 it encodes to exactly 4000 Base64 characters without
// padding, so padding can occur in the last chunk alone.
constexpr size_t k_chunk = 3000;

// ---- values ----

// How a stored value must read. The files are written without entity
// encoding, so a value is checked before it goes in: one that could break
// its file (or is not of its field's form) refuses the whole load.
using form = zorvane::load::value_form;
using zorvane::load::reads_as;

// Ties a field id of the load data to the form its value must have and to the name reported when
// the value is refused.
struct field_desc {
    uint64_t    id;
    const char *name;
    form        kind;
};

// gen::value() checks a value just when its id has a row here, so a field newly written to one of
// the files needs its row too.
constexpr field_desc k_fields[] = {
    {2, "countrycode", form::digits},           {3, "currencycode", form::digits},
    {4, "currencyexp", form::digits},           {5, "offline_floor_limit", form::amount},
    {6, "ctls_floor_limit", form::amount},      {7, "ctls_nocvm_limit", form::amount},
    {8, "termtype", form::hex},                 {9, "termcaps", form::hex},
    {10, "addltermcaps", form::hex},            {11, "default_tdol", form::hex},
    {12, "default_ddol", form::hex},            {13, "target_percent_random", form::digits},
    {14, "threshold_value_biased", form::amount}, {15, "max_percent_biased", form::digits},
    {16, "tac_default", form::hex},             {17, "tac_online", form::hex},
    {18, "tac_deny", form::hex},                {19, "partial_matching", form::flag},
    {20, "aid_version", form::hex},             {29, "pinbypass_allowed", form::flag},
    {32, "emv_testmode", form::flag},
};

// NULL means the id has no row, and the value is then passed on without a form check.
const field_desc *desc_of(uint64_t id)
{
    for (const auto &f : k_fields) {
        if (f.id == id)
            return &f;
    }
    return nullptr;
}


// How a value is written to the file, as opposed to form, which says how the stored value must
// read.
enum class kind { text, boolean, amount };

// Shared by the three builders. iface selects the side from which value() reads, and bad records a
// refusal. A refusal does not stop a builder: it runs to its end, and QX_pax_emv_xml then returns
// no text.
struct gen {
    QX_dev_t        *dev;
    const QX_load_t *load;
    int              iface; // 0 contact, 1 contactless
    char             bad[64] = {};

    void refuse(const char *what)
    {
        // The first refusal is kept, so the failure message names the field that was met first.
        if (bad[0] == '\0')
            M_str_cpy(bad, sizeof(bad), what);
    }

    // A stored value as it may go into a file (NULL when empty or refused).
    const char *value(const char *aid, uint64_t id)
    {
        const char *v = QX_load_get_emvfield(load, aid, id, iface);
        // An empty value is not a refusal; the caller may use a default or leave the element out.
        if (M_str_isempty(v))
            return nullptr;
        const field_desc *d = desc_of(id);
        if (d != nullptr && !reads_as(d->kind, v)) {
            refuse(d->name);
            return nullptr;
        }
        return v;
    }

    // A text that comes from the store without a field (AIDs, keys).
    const char *stored_hex(const char *v, const char *what)
    {
        // The refused text is replaced by "" rather than NULL, so the builders can go on measuring
        // and writing it.
        if (!reads_as(form::hex, v)) {
            refuse(what);
            return "";
        }
        return M_str_safe(v);
    }

    static void fixed(M_xml_node_t *parent, const char *name, const char *text)
    {
        // An empty text still creates the element, without content. element() differs: with
        // neither a value nor a default it writes nothing at all.
        if (M_str_isempty(text))
            M_xml_create_element(name, parent);
        else
            M_xml_create_element_with_text(name, text, 0, parent);
    }

    // An element by the value rule: the field's value, else the default,
    // else left out.
    void element(M_xml_node_t *parent, const char *name, uint64_t id, const char *aid, kind k,
                 const char *dflt = nullptr)
    {
        // A refused value also comes back as NULL and falls to the default, but bad is set by then
        // and the file is dropped as a whole.
        const char *v = value(aid, id);
        if (M_str_isempty(v))
            v = dflt;
        if (M_str_isempty(v))
            return;
        write_value(parent, name, v, k);
    }

    // The default passes through here as well, so it must be given in the stored form: an amount
    // default is "50.00", not "5000".
    static void write_value(M_xml_node_t *parent, const char *name, const char *v, kind k)
    {
        switch (k) {
            case kind::text: fixed(parent, name, v); break;
            case kind::boolean: fixed(parent, name, M_str_istrue(v) ? "1" : "0"); break;
            case kind::amount: {
                char c[32];
                // The amount is written without its decimal point, with two places implied:
                // "50.00" becomes "5000". The buffer holds the longest 64-bit number with its
                // sign.
                M_snprintf(c, sizeof(c), "%lld", static_cast<long long>(M_atofi_prec(v, 2)));
                fixed(parent, name, c);
                break;
            }
        }
    }

    // The "%02X" of byte idx of a hex text; "00" when the text is shorter.
    static void byte_text(const char *hex, size_t idx, char out[3])
    {
        // Both digits of the byte must be there. With "E0B8C8", index 1 gives "B8", while index 3
        // would need 8 digits and gives "00". A NULL text has length 0 and gives "00" too.
        if (M_str_len(hex) >= idx * 2 + 2) {
            out[0] = M_chr_toupper(hex[idx * 2]);
            out[1] = M_chr_toupper(hex[idx * 2 + 1]);
        } else {
            out[0] = out[1] = '0';
        }
        out[2] = '\0';
    }
};

// Uses up the buffer and returns upper-case hex that the caller must free.
char *hex_of(M_buf_t *b)
{
    size_t         n     = 0;
    unsigned char *bytes = M_buf_finish(b, &n);
    char          *h     = M_bincodec_encode_alloc(bytes, n, 0, M_BINCODEC_HEX);
    M_free(bytes);
    // An allocated empty string keeps the result usable and freeable for callers, which do not
    // test for NULL.
    if (h == nullptr)
        return M_strdup("");
    M_str_upper(h);
    return h;
}

const char *aid_type(const char *aid)
{
    // Tested before the general debit check, so an AID that satisfies both gets "B".
    if (QX_icc_is_us_common_debit_aid(aid))
        return "B";
    if (QX_icc_is_debit_aid(aid))
        return "C";
    return "A";
}

// The caller owns the returned document. The root handed back through the second argument is part
// of it and goes when the document is destroyed.
M_xml_node_t *new_doc(const char *root_name, M_xml_node_t **root)
{
    M_xml_node_t *doc = M_xml_create_doc();
    M_xml_create_xml_declaration("UTF-8", doc);
    *root = M_xml_create_element(root_name, doc);
    return doc;
}

// ---- capk.xml ----

void build_capk(gen &g, M_xml_node_t *root)
{
    // One CAPK element is written for each key index of each RID. The inner index list is made
    // anew for every RID and freed within the loop.
    M_xml_node_t *list = M_xml_create_element("CAPKLIST", root);
    M_list_str_t *rids = QX_load_capks_rids(g.load);
    for (size_t i = 0; i < M_list_str_len(rids); i++) {
        const char   *rid = M_list_str_at(rids, i);
        M_list_str_t *idx = QX_loaddata_capk_key_indexes(g.load, rid);
        for (size_t j = 0; j < M_list_str_len(idx); j++) {
            const char   *key = M_list_str_at(idx, j);
            const char   *mod = g.stored_hex(QX_load_capk_modulus(g.load, rid, key), "capk modulus");
            const char   *exp = g.stored_hex(QX_load_capk_exponent(g.load, rid, key), "capk exponent");
            M_xml_node_t *c   = M_xml_create_element("CAPK", list);
            char          n[32];
            gen::fixed(c, "RID", g.stored_hex(rid, "capk rid"));
            gen::fixed(c, "KeyID", g.stored_hex(key, "capk index"));
            gen::fixed(c, "HashArithmeticIndex", "1");
            gen::fixed(c, "RSAArithmeticIndex", "1");
            // Lengths are in bytes while the texts are hex, two digits to a byte: a modulus of 496
            // digits is written with length 248.
            M_snprintf(n, sizeof(n), "%zu", M_str_len(mod) / 2);
            gen::fixed(c, "ModuleLength", n);
            gen::fixed(c, "Module", mod);
            M_snprintf(n, sizeof(n), "%zu", M_str_len(exp) / 2);
            gen::fixed(c, "ExponentLength", n);
            gen::fixed(c, "Exponent", exp);
            gen::fixed(c, "CheckSum", g.stored_hex(QX_load_capk_checksum(g.load, rid, key), "capk checksum"));
        }
        M_list_str_destroy(idx);
    }
    M_list_str_destroy(rids);
}

// ---- emvparam.xml ----

const char *kernel_config(const char *termtype, const char *termcaps)
{
    // Works on the second byte of the terminal capabilities, digits 3 and 4: "E0B8C8" gives "B8".
    // A missing or shorter value leaves "00", which neither table holds.
    char b[3] = "00";
    if (M_str_len(termcaps) >= 4) {
        b[0] = termcaps[2];
        b[1] = termcaps[3];
    }
    struct row {
        const char *b;
        const char *v;
    };
    static constexpr row attended[] = {{"B0", "2"}, {"B8", "3"}, {"F0", "4"}, {"20", "5"},
                                       {"08", "6"}, {"D8", "7"}, {"28", "8"}};
    static constexpr row other[]    = {{"D0", "10"}, {"40", "11"}, {"B8", "12"}};
    // Terminal types 21, 22 and 23 use the first table. The type matters because the same byte
    // maps differently: "B8" gives "3" there and "12" in the other table.
    bool       att  = M_str_eq(termtype, "21") || M_str_eq(termtype, "22") || M_str_eq(termtype, "23");
    const row *rows = att ? attended : other;
    size_t     n    = att ? M_ARRAY_LEN(attended) : M_ARRAY_LEN(other);
    for (size_t i = 0; i < n; i++) {
        if (M_str_caseeq(rows[i].b, b))
            return rows[i].v;
    }
    // A byte found in neither table falls to the first number of its group, "1" or "9".
    return att ? "1" : "9";
}

void build_emvparam(gen &g, M_xml_node_t *root)
{
    M_xml_node_t *list = M_xml_create_element("AIDLIST", root);
    M_list_str_t *rids = QX_load_get_rids(g.load);
    for (size_t i = 0; i < M_list_str_len(rids); i++) {
        // Just the contact AIDs are listed here; the contactless ones are handled in
        // build_clssparam.
        M_list_str_t *aids = QX_load_get_aids(g.load, M_list_str_at(rids, i), QX_LOAD_IFACE_CONTACT);
        for (size_t j = 0; j < M_list_str_len(aids); j++) {
            const char   *aid = M_list_str_at(aids, j);
            M_xml_node_t *a   = M_xml_create_element("AID", list);
            gen::fixed(a, "ApplicationID", g.stored_hex(aid, "aid"));
            gen::fixed(a, "IfUseLocalAIDName", "0");
            gen::fixed(a, "LocalAIDName", "");
            gen::fixed(a, "TerminalRiskManagementData", "");
            // An AID without this setting gets "1" here, while the contactless file writes "0" for
            // a missing one.
            g.element(a, "PartialAIDSelection", 19, aid, kind::boolean, "1");
            // Fields without a default are left out of the AID's element when the load data has no
            // value for them.
            g.element(a, "TerminalAIDVersion", 20, aid, kind::text);
            g.element(a, "TACDenial", 18, aid, kind::text);
            g.element(a, "TACOnline", 17, aid, kind::text);
            g.element(a, "TACDefault", 16, aid, kind::text);
            g.element(a, "FloorLimit", 5, aid, kind::amount, "0");
            g.element(a, "Threshold", 14, aid, kind::text, "0");
            g.element(a, "TargetPercentage", 13, aid, kind::text);
            g.element(a, "MaxTargetPercentage", 15, aid, kind::text);
            g.element(a, "TerminalDefaultTDOL", 11, aid, kind::text);
            g.element(a, "TerminalDefaultDDOL", 12, aid, kind::text);
            gen::fixed(a, "AIDType", aid_type(aid));
        }
        M_list_str_destroy(aids);
    }
    M_list_str_destroy(rids);

    // With a NULL AID the lookups below ask for settings that are not tied to one application.
    M_xml_node_t *t = M_xml_create_element("TERMINALCONFIGURATION", root);
    g.element(t, "TerminalCountryCode", 2, nullptr, kind::text, "840");
    g.element(t, "TerminalCurrencyCode", 3, nullptr, kind::text, "840");
    g.element(t, "ReferenceCurrencyCode", 3, nullptr, kind::text, "840");
    g.element(t, "TerminalCurrencyExponent", 4, nullptr, kind::text, "2");
    g.element(t, "ReferenceCurrencyExponent", 4, nullptr, kind::text, "2");
    const char *tt = g.value(nullptr, 8);
    const char *tc = g.value(nullptr, 9);
    // Either value may be NULL. Without a terminal type and capabilities the result is "9".
    gen::fixed(t, "DefaultEMVKernelConfiguration", kernel_config(M_str_safe(tt), tc));
    gen::fixed(t, "AIDSelectionType", "M");
    gen::fixed(t, "CreditAIDFilterRule", "B.AC");
    gen::fixed(t, "DebitAIDFilterRule", "B.AC");
}

// ---- clssparam.xml ----

enum class brand { paypass, paywave, expresspay, dpas, jcb, unionpay };

// One block of the contactless file: its element name, the brand that chooses the fields, and up
// to four AIDs. Unused places are NULL and are skipped by the loop in build_clssparam.
struct section {
    const char               *name;
    brand                     b;
    const char               *aids[4];
};

void tacs(gen &g, M_xml_node_t *a, const char *aid)
{
    g.element(a, "TACDenial", 18, aid, kind::text);
    g.element(a, "TACOnline", 17, aid, kind::text);
    g.element(a, "TACDefault", 16, aid, kind::text);
}

// dflt is a decimal text that is scaled like a stored amount, so "99999.99" is written as
// "9999999".
void limit(gen &g, M_xml_node_t *a, const char *aid, const char *dflt)
{
    g.element(a, "ContactlessTransactionLimit", 6, aid, kind::amount, dflt);
}

void ttq(gen &g, M_xml_node_t *a, const char *aid)
{
    M_buf_t *b = M_buf_create();
    // The generator fills the buffer, and hex_of then uses it up; just the hex text is left to
    // free.
    QX_icc_gen_9F66(g.dev, aid, b);
    char *h = hex_of(b);
    gen::fixed(a, "ReaderTTQ", h);
    M_free(h);
}

void paypass_aid(gen &g, M_xml_node_t *a, const char *aid)
{
    tacs(g, a, aid);
    // Terminal capabilities of the card's AID: bytes a shorter value does
    // not hold are written as "00".
    const char *caps = g.value(aid, 9);
    // caps may be NULL. With "E0B8C8" the first byte gives "E0" here and the third gives "C8" for
    // SecurityCapability further down.
    char        byte[3];
    gen::byte_text(caps, 0, byte);
    gen::fixed(a, "CardDataInput", byte);
    gen::fixed(a, "ContactlessTransactionLimit_OnDevice", "9999999");
    const char *dflt = nullptr;
    // The call yields both the field to read and the default for it, so neither is fixed here.
    uint64_t    fid  = QX_icc_get_nodcvm_cless_limit(g.dev, aid, &dflt);
    g.element(a, "ContactlessTransactionLimit_NoOnDevice", fid, aid, kind::amount, dflt);
    // Both texts start empty, so a generator that writes nothing leads to "00" in the two CVM
    // elements.
    char above[16] = "", below[16] = "";
    QX_icc_gen_mc_termcaps_above_below(g.dev, aid, above, sizeof(above), below, sizeof(below));
    // The second byte is taken from each of the two generated values: "E060C8" would give "60".
    gen::byte_text(g.stored_hex(above, "termcaps"), 1, byte);
    gen::fixed(a, "CVMCapability_CVMRequired", byte);
    gen::byte_text(g.stored_hex(below, "termcaps"), 1, byte);
    gen::fixed(a, "CVMCapability_NoCVMRequired", byte);
    gen::fixed(a, "MagneticCVM", "00");
    gen::fixed(a, "MageticNoCVM", "00");
    gen::byte_text(caps, 2, byte);
    gen::fixed(a, "SecurityCapability", byte);
    char out[64] = "";
    QX_icc_gen_mc_9F1D(g.dev, aid, out, sizeof(out));
    M_str_upper(out);
    gen::fixed(a, "TerminalRisk", out);
    // The buffer is used again, so it is emptied first; otherwise the TerminalRisk text could end
    // up in KernelConfiguration.
    out[0] = '\0';
    QX_icc_gen_mc_kernel_config(g.dev, aid, out, sizeof(out));
    M_str_upper(out);
    gen::fixed(a, "KernelConfiguration", out);
}

// Adds what differs between brands, after the elements common to all brands have been written by
// build_clssparam. The order of the calls is the order of the elements in the file.
void brand_aid(gen &g, brand b, M_xml_node_t *a, const char *aid)
{
    switch (b) {
        case brand::paypass: paypass_aid(g, a, aid); break;
        case brand::paywave:
            ttq(g, a, aid);
            limit(g, a, aid, "9999999999.99");
            gen::fixed(a, "StatusCheckSupport", "0");
            gen::fixed(a, "ZeroAmountAllowed", "1");
            break;
        case brand::expresspay:
            tacs(g, a, aid);
            limit(g, a, aid, "99999.99");
            g.element(a, "TerminalCapability", 9, aid, kind::text);
            break;
        // These two brands take the same fields and defaults, so a change here affects both.
        case brand::dpas:
        case brand::unionpay:
            limit(g, a, aid, "99999.99");
            g.element(a, "TerminalCapability", 9, aid, kind::text);
            ttq(g, a, aid);
            break;
        case brand::jcb: {
            tacs(g, a, aid);
            limit(g, a, aid, "99999.99");
            g.element(a, "TerminalCapability", 9, aid, kind::text);
            M_buf_t *buf = M_buf_create();
            QX_icc_gen_9F53_JCB(g.dev, aid, buf);
            char *h = hex_of(buf);
            gen::fixed(a, "TerminalInterchangeProfile", h);
            M_free(h);
            gen::fixed(a, "CombinationOptions", "6700");
            // Here a missing percentage is written as "0", while in the contact file the element
            // is left out.
            g.element(a, "Threshold", 14, aid, kind::text, "0");
            g.element(a, "TargetPercentage", 13, aid, kind::text, "0");
            g.element(a, "MaxTargetPercentage", 15, aid, kind::text, "0");
            break;
        }
    }
}

// n is the number of places in use, as a set may fill fewer than the eight its arrays hold.
void drl(M_xml_node_t *list, const char *const (&names)[8], const char *const (&values)[8], size_t n)
{
    M_xml_node_t *d = M_xml_create_element("DRL", list);
    for (size_t i = 0; i < n; i++)
        gen::fixed(d, names[i], values[i]);
}

void visa_drls(M_xml_node_t *sec)
{
    // The four sets differ in ProgramID alone. Each has nine elements, one more than the name and
    // value arrays hold, so the last is added after the loop.
    M_xml_node_t *list = M_xml_create_element("DRLLIST", sec);
    static const char *const names[8] = {"ProgramID",          "ContactlessCVMLimit",
                                         "ContactlessCVMLimitFlag", "ContactlessTransactionLimit",
                                         "ContactlessTransactionLimitFlag", "ContactlessFloorLimit",
                                         "ContactlessFloorLimitFlag", "StatusCheckSupport"};
    static const char *const ids[] = {"1", "2", "3", "4"};
    for (const char *id : ids) {
        // These texts are written as they stand, with no scaling: "5000" is the form that an
        // amount of "50.00" would take after write_value().
        const char *const values[8] = {id, "5000", "1", "9999999", "1", "0", "1", "0"};
        M_xml_node_t     *d         = M_xml_create_element("DRL", list);
        for (size_t i = 0; i < 8; i++)
            gen::fixed(d, names[i], values[i]);
        gen::fixed(d, "ZeroAmountAllowed", "1");
    }
}

void amex_drls(M_xml_node_t *sec)
{
    M_xml_node_t *list = M_xml_create_element("DRLLIST", sec);
    static const char *const names[8] = {"DynamicLimitSetID",         "ContactlessCVMLimit",
                                         "ContactlessCVMLimitFlag",   "ContactlessTransactionLimit",
                                         "ContactlessTransactionLimitFlag", "ContactlessFloorLimit",
                                         "ContactlessFloorLimitFlag", ""};
    // The eighth place is blank in both sets and in the names; passing 7 to drl() keeps an element
    // without a name from being created.
    static const char *const first[8]  = {"06", "200", "1", "700", "1", "400", "1", ""};
    static const char *const second[8] = {"0B", "200", "1", "300", "1", "100", "1", ""};
    drl(list, names, first, 7);
    drl(list, names, second, 7);
}

void build_clssparam(gen &g, M_xml_node_t *root)
{
    static const section sections[] = {
        {"PAYPASSPARAM", brand::paypass, {"A0000000041010", "A0000000042203", "A0000000043060"}},
        {"PAYWAVEPARAM", brand::paywave, {"A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840"}},
        {"EXPRESSPAYPARAM", brand::expresspay, {"A00000002501"}},
        {"DPASPARAM", brand::dpas, {"A0000001523010", "A0000001524010", "A0000003241010"}},
        {"JCBPARAM", brand::jcb, {"A0000000651010"}},
        {"UNIONPAYPARAM", brand::unionpay,
         {"A000000333010101", "A000000333010102", "A000000333010103", "A000000333010108"}},
    };
    // From here on value() reads the contactless side. The builder depends on this being set
    // before the first lookup.
    g.iface               = 1;
    // The test switch is read from the contact side whatever iface says, as it is asked for
    // directly and not through value().
    const char *testmode  = QX_load_get_emvfield(g.load, nullptr, QX_LOAD_EMV_TESTMODE, 0);
    bool        test      = M_str_istrue(testmode);
    for (const auto &s : sections) {
        M_xml_node_t *sec  = M_xml_create_element(s.name, root);
        M_xml_node_t *list = M_xml_create_element("AIDLIST", sec);
        for (const char *aid : s.aids) {
            // An AID is written when it is in the table above and the load data has contactless
            // settings for it. A contactless AID that the table lacks does not reach the file.
            if (aid == nullptr || !QX_load_has_cless(g.load, aid))
                continue;
            M_xml_node_t *a = M_xml_create_element("AID", list);
            const char   *p = g.value(aid, 19);
            // A missing value counts as false, so "0" is written.
            gen::fixed(a, "PartialAIDSelection", M_str_istrue(p) ? "1" : "0");
            gen::fixed(a, "ApplicationID", aid);
            const char *ver = g.value(aid, 20);
            // The element is always present, empty when the AID has no version.
            gen::fixed(a, "TerminalAIDVersion", M_str_safe(ver));
            g.element(a, "ContactlessCVMLimit", 7, aid, kind::amount, "50.00");
            g.element(a, "ContactlessFloorLimit", 5, aid, kind::amount, "0.00");
            gen::fixed(a, "AIDType", aid_type(aid));
            brand_aid(g, s.b, a, aid);
        }
        // These sets need the test switch, the contactless entry of this AID and a European
        // configuration together. The expresspay sets below need the test switch alone.
        if (s.b == brand::paywave && test && QX_load_has_raid(g.load, "A0000000031010", QX_LOAD_IFACE_CONTACTLESS) &&
            QX_icc_is_europe(g.load))
            visa_drls(sec);
        if (s.b == brand::expresspay && test)
            amex_drls(sec);
        M_xml_node_t *conf = M_xml_create_element("CONFIGURATION", sec);
        // iface is still 1, so this terminal-wide value comes from the contactless side.
        gen::fixed(conf, "AdditionalTerminalCapability", M_str_safe(g.value(nullptr, 10)));
        if (s.b == brand::paywave)
            gen::fixed(conf, "CandidateListMethod", "Y");
        if (s.b == brand::unionpay)
            gen::fixed(conf, "CandidateListMethod", "N");
        if (s.b == brand::expresspay) {
            gen::fixed(conf, "ContactlessReaderCapabilities", "C0");
            M_buf_t *b = M_buf_create();
            QX_icc_gen_amex_9F6E(g.dev, "A00000002501", b);
            char *h = hex_of(b);
            gen::fixed(conf, "EnhancedContactlessReaderCapabilities", h);
            M_free(h);
        }
    }

    // Back to the contact side, so the general settings below come from the same place as those in
    // "emvparam.xml".
    g.iface          = 0;
    M_xml_node_t *o  = M_xml_create_element("OTHERCONFIGURATION", root);
    g.element(o, "CountryCode", 2, nullptr, kind::text, "840");
    g.element(o, "CurrencyCode", 3, nullptr, kind::text, "840");
    g.element(o, "CurrencyExponent", 4, nullptr, kind::text, "2");
    g.element(o, "ReferenceCurrencyExponent", 4, nullptr, kind::text, "2");
    gen::fixed(o, "ReferenceCurrenceConverRate", "1000");
    g.element(o, "TerminalType", 8, nullptr, kind::text, "2");
    gen::fixed(o, "CreditAIDFilterRule", "B.AC");
    gen::fixed(o, "DebitAIDFilterRule", "B.AC");
}

// ---- the flow ----

QX_zip_t *zip_of(QX_dev_t *dev)
{
    // NULL until st_setup has run, and again once st_prepare has taken the archive out of the
    // store.
    void *vp = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, QX_PAX_PARAM_LOAD_ZIP, &vp) ? static_cast<QX_zip_t *>(vp) : nullptr;
}

M_parser_t *data_of(QX_dev_t *dev)
{
    void *vp = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, QX_PAX_PARAM_LOAD_DATA, &vp) ? static_cast<M_parser_t *>(vp)
                                                                                   : nullptr;
}

// The two free functions are handed to the store, which uses them to release an archive or parser
// still held when a load ends early.
void free_zip(void *z) { QX_zip_cancel(static_cast<QX_zip_t *>(z)); }
void free_parser(void *p) { M_parser_destroy(static_cast<M_parser_t *>(p)); }

bool display_pre(void *data, status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The display machine reads its text from this parameter, so it must be set before that
    // machine's first state runs. Returning true lets the machine start.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_PAX_PARAM_TEXT, QX_msg_to_string_dev(dev, 64));
    return true;
}

status_t st_setup(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The archive and the upload data live in the driver store because each state runs as a
    // separate call and shares nothing else with the next.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_PAX_PARAM_LOAD_ZIP, QX_zip_create(), free_zip);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_PAX_PARAM_LOAD_DATA, M_parser_create(M_PARSER_FLAG_NONE),
                               free_parser);
    // A new load must start at offset 0, whatever an earlier one left.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_LOAD_OFFSET, 0);
    return NEXT;
}

// Builds one file and puts it into the archive made by st_setup. The number passed as which
// selects the builder in QX_pax_emv_xml and must match the file name.
status_t add_file(QX_dev_t *dev, const char *name, const char *title, int which)
{
    char  bad[64] = "";
    char *text    = QX_pax_emv_xml(dev, which, bad, sizeof(bad));
    // A name in bad means a stored value was refused, which is reported as invalid use together
    // with the field. No text and no name means the file could not be produced at all.
    if (text == nullptr && bad[0] != '\0')
        return fail(dev, QX_RESULT_INVALIDUSE, "EMV load value of %s cannot be loaded", bad);
    if (text == nullptr)
        return fail(dev, QX_RESULT_DEVICENOTLOADED, "Could not generate EMV loading data");
    QX_dev_log(dev, QX_LOG_DEBUG, "%s (%s):\n%s", title, name, text);
    bool ok = QX_zip_add(zip_of(dev), name, reinterpret_cast<const unsigned char *>(text), M_str_len(text));
    // Freed before the result is checked, so the failure path does not leak it.
    M_free(text);
    if (!ok)
        return fail(dev, QX_RESULT_DEVICENOTLOADED, "Could not generate EMV loading data");
    return NEXT;
}

status_t st_capk(void *data, uint64_t *) { return add_file(dev_of(data), "capk.xml", "EMV CAPKs XML", 0); }
status_t st_contact(void *data, uint64_t *) { return add_file(dev_of(data), "emvparam.xml", "EMV Contact XML", 1); }
status_t st_cless(void *data, uint64_t *) { return add_file(dev_of(data), "clssparam.xml", "EMV Cless XML", 2); }

status_t st_prepare(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The identifier is kept by the set-load-id step after the upload: one
    // it would refuse stops the load before the terminal is touched.
    const char *id = QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_LOADID, 0);
    // A length equal to the maximum is still accepted.
    if (M_str_len(id) > QX_PAX_LOADID_MAX)
        return fail(dev, QX_RESULT_INVALIDUSE, "EMV load value of dev_loadid is longer than %d characters",
                    QX_PAX_LOADID_MAX);
    // Each byte below 0x20 is refused, FS (0x1C) among them, which separates the fields of a
    // request.
    for (const char *s = M_str_safe(id); *s != '\0'; s++) {
        if (static_cast<unsigned char>(*s) < 0x20)
            return fail(dev, QX_RESULT_INVALIDUSE, "EMV load value of dev_loadid holds a control character");
    }
    QX_zip_t *zip = zip_of(dev);
    // The entry is removed without running free_zip, as the archive is handed to QX_zip_finish
    // next. Left in the store, it could be released a second time.
    M_hash_multi_u64_remove(dev->driver_store, QX_PAX_PARAM_LOAD_ZIP, false);
    size_t         len   = 0;
    unsigned char *bytes = zip != nullptr ? QX_zip_finish(zip, &len) : nullptr;
    M_parser_t    *p     = data_of(dev);
    // An empty archive is a failure too. Past this point the parser holds at least one byte, so
    // the first chunk is never empty.
    if (bytes == nullptr || len == 0 || p == nullptr) {
        M_free(bytes);
        return fail(dev, QX_RESULT_DEVICENOTLOADED, "Could not generate EMV loading data");
    }
    M_parser_append(p, bytes, len);
    M_free(bytes);
    return NEXT;
}

// Sends one chunk per run; st_chunk_reply comes back here until the parser is empty. An archive of
// 7000 bytes goes out at offsets 0, 3000 and 6000, with the flags "1", "1" and "0".
status_t st_send_chunk(void *data, uint64_t *)
{
    QX_dev_t   *dev    = dev_of(data);
    M_parser_t *p      = data_of(dev);
    // The offset counts raw archive bytes, not Base64 characters.
    uint64_t    offset = get_uint(dev, QX_PAX_PARAM_LOAD_OFFSET);
    size_t      n      = M_MIN(M_parser_len(p), k_chunk);
    char       *b64    = M_bincodec_encode_alloc(M_parser_peek(p), n, 0, M_BINCODEC_BASE64);
    // The chunk leaves the parser when it is sent, not when it is confirmed. The length that
    // remains therefore tells both this state and the reply state whether more is to come.
    M_parser_consume(p, n);
    bool     more = M_parser_len(p) != 0;
    M_buf_t *b    = M_buf_create();
    M_bprintf(b, "%llu%c%s%c%c", static_cast<unsigned long long>(offset), FS, M_str_safe(b64), FS, more ? '1' : '0');
    M_free(b64);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_LOAD_OFFSET, offset + n);
    // The last chunk gets 30 seconds for its reply instead of 5.
    send(dev, "A18", b, more ? 5000 : 30000);
    return NEXT;
}

// Chooses the next state itself: 7 sends another chunk while data remains, and 9 goes on to the
// load identifier. The two numbers must match the ids in QX_dev_pax_flow_load.
status_t st_chunk_reply(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A19");
    if (p == nullptr)
        return WAIT;
    bool ok = generic(dev, p, "Upload EMV Config");
    M_parser_destroy(p);
    // One refused chunk ends the load, so neither the identifier nor the reset step is reached.
    if (!ok)
        return ERROR;
    *next = M_parser_len(data_of(dev)) != 0 ? 7 : 9;
    return NEXT;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" {

// Returns the text of one file: 0 for the keys, 1 for contact, 2 for contactless. The caller frees
// it. On NULL, bad_field names the refused value, or stays empty when the cause was another one.
char *QX_pax_emv_xml(QX_dev_t *dev, int which, char *bad_field, size_t bad_len)
{
    if (bad_field != nullptr && bad_len != 0)
        bad_field[0] = '\0';
    if (dev == nullptr || which < 0 || which > 2)
        return nullptr;
    // Starts on the contact side with no refusal recorded; build_clssparam switches sides by
    // itself.
    gen           g{dev, dev->load, 0};
    M_xml_node_t *root = nullptr;
    // The key file and the contact file share the root name "EMVPARAM"; just the contactless one
    // differs.
    M_xml_node_t *doc  = new_doc(which == 2 ? "CLSSPARAM" : "EMVPARAM", &root);
    if (which == 0)
        build_capk(g, root);
    else if (which == 1)
        build_emvparam(g, root);
    else
        build_clssparam(g, root);
    char *text = nullptr;
    // The document is written out after the builder has finished and only without a refusal, so a
    // file with a replaced or missing value is never returned.
    if (g.bad[0] == '\0')
        text = M_xml_write(doc, M_XML_WRITER_PRETTYPRINT_TAB | M_XML_WRITER_DONT_ENCODE_TEXT, nullptr);
    else if (bad_field != nullptr)
        M_str_cpy(bad_field, bad_len, g.bad);
    // Destroyed on both paths; the text returned does not depend on it.
    M_xml_node_destroy(doc);
    return text;
}

void QX_pax_emv_xml_free(char *text) { M_free(text); }

// The steps rely on their order: st_setup creates the archive, states 3 to 5 fill it, and state 6
// turns it into the bytes to upload. States 7 and 8 then alternate until all is sent. The
// identifier is stored after the last chunk has been accepted, and the reset comes at the end.
M_state_machine_t *QX_dev_pax_flow_load(void)
{
    M_state_machine_t *m     = M_state_machine_create(0, "Device load", k_flags);
    M_state_machine_t *disp  = QX_dev_pax_flow_display_string();
    M_state_machine_t *setid = QX_dev_pax_flow_set_loadid();
    M_state_machine_t *reset = QX_dev_pax_flow_reset();
    // display_pre is tied to this step because the display machine takes its text from the store
    // and has no other way to receive it.
    M_state_machine_insert_sub_state_machine(m, 1, 0, "Display wait message", disp, display_pre, nullptr, nullptr,
                                             nullptr);
    M_state_machine_insert_state(m, 2, 0, "Setting up loading parameters", st_setup, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "Generating CAPks", st_capk, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "Generating EMV Contact", st_contact, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "Generating EMV Contactless", st_cless, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "Preparing to upload configuration data", st_prepare, nullptr, nullptr);
    // The ids 7 and 9 are also written out in st_chunk_reply, so renumbering these states means
    // changing them there as well.
    M_state_machine_insert_state(m, 7, 0, "Sending configuration data to device", st_send_chunk, nullptr, nullptr);
    M_state_machine_insert_state(m, 8, 0, "Processing configuration data send response", st_chunk_reply, nullptr,
                                 nullptr);
    M_state_machine_insert_sub_state_machine(m, 9, 0, "Storing Load id", setid, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 10, 0, "Finishing operation", reset, nullptr, nullptr, nullptr, nullptr);
    // The three sub machines still belong to this function after the insertion, so it destroys
    // them and returns just m to the caller.
    M_state_machine_destroy(disp);
    M_state_machine_destroy(setid);
    M_state_machine_destroy(reset);
    return m;
}

} // extern "C"
