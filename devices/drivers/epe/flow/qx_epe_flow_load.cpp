// EPE EMV load: the CA public keys (EMV_CAPK.XML), the card ranges
// (CardRanges.xml), the terminal's own EMV configuration (EMV_CONF.XML,
// read, changed and written back; it carries the load id, so it goes last)
// and the welcome image while the terminal still shows its stock one.
#include "devices/drivers/epe/flow/qx_epe_flow_entry.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>

namespace zorvane::epe::flow {
namespace {

// Builds the XML files of an EMV load from the QX_load data and puts them on the terminal, each as
// a send state that hands over a serialized document and a receive state that checks the reply
// through put_checked. The configuration is read from the terminal first, edited by rewrite_conf
// and written back. There k_rows drives the Tag elements: row_value turns a row into hex text. The
// pre_ callbacks pass paths and data to the shared read and upload machines through
// dev->driver_store, where image_check also finds the picture. QX_epe_flow_load joins the states
// into one machine.
constexpr const char k_capk_path[]   = "pinpad/files/EMV_CAPK.XML";
constexpr const char k_conf_path[]   = "pinpad/files/EMV_CONF.XML";
constexpr const char k_ranges_path[] = "pinpad/files/CardRanges.xml";
// CRC-32 of the welcome image that counts as stock: image_check has a picture with this checksum
// replaced and leaves others alone.
constexpr uint32_t   k_stock_crc     = 0xE316B604u;

// One bit per brand, so a row of k_rows can name several and the test is a single AND. The values
// have to agree with what QX_icc_brand returns, as add_app compares them directly. B_ALL is the
// sum of the bits from 2 to 512; bit 1 is not part of it.
enum : uint32_t {
    B_VISA = 2, B_MC = 4, B_MAESTRO = 8, B_AMEX = 16, B_DISC = 32, B_UPI = 64, B_JCB = 128, B_INTERAC = 256,
    B_USDEBIT = 512, B_ALL = 0x3FE
};
// Decides where a row goes: global rows land in EMVTables/Tags, contact rows in APP elements,
// cless rows in CLAPP elements, and both in either of these two.
enum class kind { global, contact, cless, both };
// A value other than none makes row_value ignore the row's field and value and call add_generated,
// so a new enumerator needs a case there.
enum class gen { none, action_codes, cless_9F33, gen_9F66, amex_9F6D, amex_9F6E, jcb_DFD51D, mc_9F1D, mc_DF811B,
                 mc_DF8118, mc_DF8119, mc_DF8124 };

// One Tag element to write. Generated rows have field 0 and a null value. The brands mask is not
// tested for global rows, since those belong to no AID.
struct tag_row {
    const char *tag;
    kind        k;
    uint32_t    brands;
    uint64_t    field; // 0: fixed value or generator
    const char *value; // default of the field, or the fixed value
    gen         g;
};

// A tag may occur more than once as long as kind or brands keep the rows apart: 9F6D is generated
// for B_AMEX but read from field 26 for B_MC. EQ31, EQ32 and EQ33 leave out B_MC, which gets the
// same fields 6, 5 and 7 as DF8125, DF8123 and DF8126.
constexpr tag_row k_rows[] = {
    {"9F1A", kind::global, B_ALL, 2, "0840", gen::none},
    {"5F2A", kind::global, B_ALL, 3, "0840", gen::none},
    {"5F36", kind::global, B_ALL, 4, "02", gen::none},
    {"EQ44", kind::global, B_ALL, 0, "01", gen::none},
    {"9F1B", kind::contact, B_ALL, 5, "0.00", gen::none},
    {"EQ01", kind::contact, B_ALL, 12, "", gen::none},
    {"EQ02", kind::contact, B_ALL, 11, "", gen::none},
    {"EQ02", kind::cless, B_ALL, 11, "9F0802", gen::none},
    {"EQ05", kind::contact, B_ALL, 0, nullptr, gen::action_codes},
    {"EQ05", kind::cless, B_ALL, 0, nullptr, gen::action_codes},
    {"EQ31", kind::cless, B_ALL & ~B_MC, 6, "9999.99", gen::none},
    {"EQ32", kind::cless, B_ALL & ~B_MC, 5, "0.00", gen::none},
    {"EQ33", kind::cless, B_ALL & ~B_MC, 7, "50.00", gen::none},
    {"EQ37", kind::both, B_ALL, 29, "false", gen::none},
    {"9F33", kind::cless, B_ALL, 0, nullptr, gen::cless_9F33},
    {"9F35", kind::cless, B_ALL, 8, "22", gen::none},
    {"9F40", kind::cless, B_ALL, 10, "F000F0F001", gen::none},
    {"EQ03", kind::cless, B_ALL, 0, "BFFE5C", gen::none},
    {"EQ34", kind::cless, B_MC, 0, "01", gen::none},
    {"9F66", kind::cless, B_VISA | B_DISC | B_UPI, 0, nullptr, gen::gen_9F66},
    {"9F6D", kind::cless, B_AMEX, 0, nullptr, gen::amex_9F6D},
    {"9F6E", kind::cless, B_AMEX, 0, nullptr, gen::amex_9F6E},
    {"EQ42", kind::cless, B_ALL & ~(B_AMEX | B_UPI), 0, "04", gen::none},
    {"EQ42", kind::cless, B_AMEX, 0, "40", gen::none},
    {"EQ44", kind::cless, B_ALL, 0, "01", gen::none},
    {"EQ49", kind::cless, B_UPI, 0, "01", gen::none},
    {"DFD51D", kind::cless, B_JCB, 0, nullptr, gen::jcb_DFD51D},
    {"9F1D", kind::cless, B_MC, 0, nullptr, gen::mc_9F1D},
    {"9F6D", kind::cless, B_MC, 26, "0001", gen::none},
    {"DF811A", kind::cless, B_MC, 25, "9F6A04", gen::none},
    {"DF811B", kind::cless, B_MC, 0, nullptr, gen::mc_DF811B},
    {"DF8118", kind::cless, B_MC, 0, nullptr, gen::mc_DF8118},
    {"DF8119", kind::cless, B_MC, 0, nullptr, gen::mc_DF8119},
    {"DF812C", kind::cless, B_MC, 0, "00", gen::none},
    {"DF8123", kind::cless, B_MC, 5, "0.00", gen::none},
    {"DF8124", kind::cless, B_MC, 0, nullptr, gen::mc_DF8124},
    {"DF8125", kind::cless, B_MC, 6, "9999.99", gen::none},
    {"DF8126", kind::cless, B_MC, 7, "50.00", gen::none},
    {"9F09", kind::cless, B_INTERAC, 20, "0002", gen::none},
    {"9F58", kind::cless, B_INTERAC, 21, "03", gen::none},
    {"9F59", kind::cless, B_INTERAC, 22, "DC8700", gen::none},
    {"9F5D", kind::cless, B_INTERAC, 23, "000000005000", gen::none},
    {"9F5E", kind::cless, B_INTERAC, 24, "E000", gen::none},
};
// Adding or removing a row stops the build until this count is changed too, so a row cannot get
// lost unnoticed.
static_assert(sizeof(k_rows) / sizeof(k_rows[0]) == 43, "tag rows");

// Indexed by the first character of the LOA id minus '1', so the order counts: '3' picks index 2,
// the 3C entry. rewrite_conf refuses characters outside '1' to '4', which keeps the index inside
// the array.
constexpr const char *k_approvals[] = {"2-03804-1-1C-ULVS-0217-4.3.e", "2-03804-1-2C-ULVS-0217-4.3.e",
                                       "2-03804-1-3C-ULVS-0217-4.3.e", "2-03804-1-4C-ULVS-0217-4.3.e"};

// A null vars makes rewrite_conf use the list of k_events[1] for this event.
struct event_vars {
    const char *name;
    const char *vars;
};
// ContinueEmv has to stay at index 1, because rewrite_conf takes the shared list from there by
// position and CLEMV relies on it.
constexpr event_vars k_events[] = {
    {"StartEmv", "Emv.Status,E2EEncType,E2EEncryptionStatus,DUKPTP2P.KSN"},
    {"ContinueEmv",
     "Emv.Status,ksn,encryptedpin,pinstatus,E2EEncType,E2EEncryptionStatus,DUKPTP2P.KSN,Emv.Tag.4F,Emv.Tag.50,"
     "Emv.Tag.57,Emv.Tag.Encrypted.57,Emv.Tag.5A,Emv.Tag.Encrypted.5A,Emv.Tag.82,Emv.Tag.84,Emv.Tag.95,Emv.Tag.99,"
     "Emv.Tag.9A,Emv.Tag.9B,Emv.Tag.9C,Emv.Tag.5F20,Emv.Tag.5F24,Emv.Tag.5F25,Emv.Tag.5F2A,Emv.Tag.5F2D,"
     "Emv.Tag.5F34,Emv.Tag.9F02,Emv.Tag.9F03,Emv.Tag.9F06,Emv.Tag.9F07,Emv.Tag.9F09,Emv.Tag.9F10,Emv.Tag.9F12,"
     "Emv.Tag.9F13,Emv.Tag.9F1A,Emv.Tag.9F1C,Emv.Tag.9F1E,Emv.Tag.9F20,Emv.Tag.9F21,Emv.Tag.9F26,Emv.Tag.9F27,"
     "Emv.Tag.9F33,Emv.Tag.9F34,Emv.Tag.9F35,Emv.Tag.9F36,Emv.Tag.9F37,Emv.Tag.9F39,Emv.Tag.9F40,Emv.Tag.9F41,"
     "Emv.Tag.9F4D,Emv.Tag.9F4F,Emv.Tag.9F53,Emv.Tag.9F5B,Emv.Tag.9F66,Emv.Tag.9F6E,Emv.Tag.EQ26,Emv.Tag.EQ07,"
     "Emv.Tag.EQ37"},
    {"CLEMV", nullptr}, // as ContinueEmv
    {"CompleteEmv",
     "Emv.Status,Emv.Tag.8A,Emv.Tag.95,Emv.Tag.99,Emv.Tag.9B,Emv.Tag.9F10,Emv.Tag.9F13,Emv.Tag.9F26,Emv.Tag.9F27,"
     "Emv.Tag.9F34,Emv.Tag.9F36,Emv.Tag.9F37,Emv.Tag.9F39,Emv.Tag.9F4D,Emv.Tag.9F4F,Emv.Tag.9F5B"},
    {"MSR", "Emv.Status,swipestatus,Track1Data,Track2Data,encTrack1Data,encTrack2Data,E2EEncType,E2EEncryptionStatus,"
            "DUKPTP2P.KSN"},
};

const QX_load_t *load_of(QX_dev_t *dev) { return dev->load; }

// Hex text needs two digits per byte, so an odd length gets a leading zero, which leaves the
// number unchanged: "2" becomes "02" and "08C" becomes "008C". An empty string has an even length
// and adds nothing.
void add_hex_padded(M_buf_t *b, const char *hex)
{
    if (M_str_len(hex) % 2 != 0)
        M_buf_add_byte(b, '0');
    M_buf_add_str(b, hex);
}

// Goes by the buffer length and not by a terminator, so zero bytes inside the data are kept. The
// high nibble comes first: 0xB0 gives "B0".
void add_bytes_hex(M_buf_t *b, M_buf_t *bytes)
{
    static const char hx[] = "0123456789ABCDEF";
    const auto       *p    = reinterpret_cast<const unsigned char *>(M_buf_peek(bytes));
    for (size_t i = 0; i < M_buf_len(bytes); i++) {
        M_buf_add_byte(b, static_cast<unsigned char>(hx[p[i] >> 4]));
        M_buf_add_byte(b, static_cast<unsigned char>(hx[p[i] & 15]));
    }
}

// Minor units of a decimal amount ("50.00") with the currency exponent.
uint64_t minor_units(const char *amount, unsigned exp)
{
    // Null, empty and negative amounts count as zero.
    if (M_str_isempty(amount) || amount[0] == '-')
        return 0;
    uint64_t    whole = 0, frac = 0;
    const char *p     = amount;
    while (M_chr_isdigit(*p))
        whole = whole * 10 + static_cast<uint64_t>(*p++ - '0');
    unsigned digits = 0;
    if (*p == '.') {
        p++;
        // Digits beyond the exponent are cut off, not rounded: "0.129" with exponent 2 keeps 12.
        while (M_chr_isdigit(*p) && digits < exp) {
            frac = frac * 10 + static_cast<uint64_t>(*p++ - '0');
            digits++;
        }
    }
    // A short fraction is filled up to the exponent. "1.5" with exponent 2 has frac 5 after one
    // digit, becomes 50 here and gives 1 * 100 + 50 = 150.
    for (; digits < exp; digits++)
        frac *= 10;
    uint64_t scale = 1;
    for (unsigned i = 0; i < exp; i++)
        scale *= 10;
    return whole * scale + frac;
}

// The exponent is read as hex text, so "0C" is 12, the highest value accepted. That cap keeps
// scale in minor_units at 10^12 or less, well inside 64 bits. A missing, unreadable or larger
// value gives two decimals.
unsigned currency_exp(const QX_load_t *load)
{
    const char *e = QX_load_get_emvfield(load, nullptr, QX_LOAD_EMV_CURRENCYEXP, 0);
    uint64_t    v = 0;
    if (M_str_isempty(e) || M_str_to_uint64_ex(e, M_str_len(e), 16, &v, nullptr) != M_STR_INT_SUCCESS || v == 0 ||
        v > 12)
        return 2;
    return static_cast<unsigned>(v);
}

// The field number picks the format: 5, 6, 7 and 14 are amounts, 19 and 29 are booleans written as
// one byte, and other fields are taken as hex text already. With exponent 2, "50.00" becomes 5000
// and is written as "000000005000".
void add_field_value(M_buf_t *b, const QX_load_t *load, uint64_t field, const char *value)
{
    if (field == 5 || field == 6 || field == 7 || field == 14) {
        char d[24];
        // The modulo holds the text to twelve digits, so it fits d with its terminator; the zero
        // padding brings smaller amounts to the same length.
        M_snprintf(d, sizeof(d), "%012llu",
                   static_cast<unsigned long long>(minor_units(value, currency_exp(load)) % 1000000000000ULL));
        M_buf_add_str(b, d);
    } else if (field == 19 || field == 29) {
        M_buf_add_str(b, M_str_istrue(value) ? "01" : "00");
    } else {
        add_hex_padded(b, value);
    }
}

// An empty value in the load counts as absent and gives dflt. Field 7 goes through the
// exact-interface lookup, other fields through the general one. Nothing is allocated here, so
// callers must not free the result.
const char *field_of(const QX_load_t *load, const char *aid, uint64_t field, int iface, const char *dflt)
{
    const char *v = field == 7 ? QX_load_get_emvfield_exact_iface(load, aid, field, iface)
                               : QX_load_get_emvfield(load, aid, field, iface);
    return M_str_isempty(v) ? dflt : v;
}

// idx counts bytes, not digits: index 1 of "E0F8C8" is 0xF8. Text that is null, too short for that
// byte or not hex there gives dflt.
uint8_t hex_byte(const char *hex, size_t idx, uint8_t dflt)
{
    if (M_str_len(hex) < idx * 2 + 2)
        return dflt;
    unsigned char out = 0;
    if (M_bincodec_decode(&out, 1, hex + idx * 2, 2, M_BINCODEC_HEX) != 1)
        return dflt;
    return out;
}

// The cases collect binary in bytes, which is turned into hex text in b at the end. DF8124 is the
// exception: it writes text straight to b, so it releases bytes itself and returns early. The
// generator rows of k_rows are contact or cless rows, so aid is the application being written and
// not null.
void add_generated(M_buf_t *b, QX_dev_t *dev, const char *aid, int iface, gen g)
{
    const QX_load_t *load  = load_of(dev);
    M_buf_t         *bytes = M_buf_create();
    char             above[16], below[16];
    switch (g) {
        case gen::action_codes: {
            // The codes are joined in this order, 18, 17, 16, at five bytes each, so EQ05 comes to
            // 15 bytes or 30 hex digits.
            static constexpr struct {
                uint64_t    field;
                const char *dflt;
            } codes[] = {{18, "0000000000"}, {17, "FC500C8800"}, {16, "FC500C8800"}};
            for (const auto &c : codes) {
                const char   *v = field_of(load, aid, c.field, iface, c.dflt);
                unsigned char raw[5];
                // A code has to be exactly ten hex digits. Anything else is replaced by the
                // default as a whole, because a code of another length would shift the ones after
                // it.
                if (M_str_len(v) != 10 || M_bincodec_decode(raw, 5, v, 10, M_BINCODEC_HEX) != 5)
                    M_bincodec_decode(raw, 5, c.dflt, 10, M_BINCODEC_HEX);
                M_buf_add_bytes(bytes, raw, 5);
            }
            break;
        }
        case gen::cless_9F33:
            QX_icc_gen_cless_9F33_bin(dev, aid, bytes);
            break;
        case gen::gen_9F66:
            QX_icc_gen_9F66(dev, aid, bytes);
            break;
        case gen::amex_9F6D:
            QX_icc_gen_amex_9F6D(dev, aid, bytes);
            break;
        case gen::amex_9F6E:
            QX_icc_gen_amex_9F6E(dev, aid, bytes);
            break;
        case gen::jcb_DFD51D:
            if (priv(dev)->model == QX_EPE_MODEL_LUXE8000) {
                const unsigned char f[3] = {0xF2, 0, 0};
                M_buf_add_bytes(bytes, f, 3);
            } else {
                QX_icc_gen_9F53_JCB(dev, aid, bytes);
            }
            break;
        case gen::mc_9F1D:
            QX_icc_gen_mc_9F1D_bin(dev, aid, bytes);
            break;
        case gen::mc_DF811B: {
            uint8_t v = 0x80;
            // Adds 0x10 to the 0x80 for AIDs with this prefix, which gives 0x90, and 0x30 for
            // others, which gives 0xB0.
            v         = static_cast<uint8_t>(v + (M_str_caseeq_start(aid, "A0000000042203") ? 0x10 : 0x30));
            if (!QX_load_has_cless(load, aid))
                v = static_cast<uint8_t>(v + 0x40);
            M_buf_add_byte(bytes, v);
            break;
        }
        case gen::mc_DF8118:
        case gen::mc_DF8119: {
            // above and below start uninitialized, so they may be read only after the call has
            // returned 1.
            bool        have = QX_icc_gen_mc_termcaps_above_below(dev, aid, above, sizeof(above), below,
                                                                   sizeof(below)) == 1;
            const char *src  = g == gen::mc_DF8118 ? above : below;
            uint8_t     v    = 0;
            // The byte wanted is the second one, so at least four digits are needed. Without them
            // the plain terminal capabilities field for interface 1 is used, and 0xF8 if that has
            // no usable second byte either.
            if (have && M_str_len(src) >= 4)
                v = hex_byte(src, 1, 0xF8);
            else
                v = hex_byte(QX_load_get_emvfield(load, aid, QX_LOAD_EMV_TERMCAPS, 1), 1, 0xF8);
            // The two tags split one byte at bit 0x08: DF8118 takes the other bits and DF8119 just
            // that one. From 0xF8 they become 0xF0 and 0x08.
            v = g == gen::mc_DF8118 ? static_cast<uint8_t>(v & ~0x08) : static_cast<uint8_t>(v & 0x08);
            M_buf_add_byte(bytes, v);
            break;
        }
        case gen::mc_DF8124: {
            const char *dflt  = nullptr;
            uint64_t    field = QX_icc_get_nodcvm_cless_limit(dev, aid, &dflt);
            // The limit is looked up under the field that was returned, but 5 is passed as the
            // field number for formatting, so the value is written as a twelve-digit amount
            // whichever field it came from.
            add_field_value(b, load, 5, field_of(load, aid, field, iface, dflt));
            M_buf_cancel(bytes);
            return;
        }
        case gen::none:
            break;
    }
    add_bytes_hex(b, bytes);
    M_buf_cancel(bytes);
}

// The value of one row for an AID (NULL aid: the global rows).
char *row_value(QX_dev_t *dev, const tag_row &r, const char *aid, int iface)
{
    M_buf_t *b = M_buf_create();
    // The order of the tests matters: generator rows also have field 0 and a null value, so they
    // must be caught before the fixed-value branch.
    if (r.g != gen::none)
        add_generated(b, dev, aid, iface, r.g);
    else if (r.field != 0)
        add_field_value(b, load_of(dev), r.field, field_of(load_of(dev), aid, r.field, iface, r.value));
    else
        add_hex_padded(b, r.value);
    // Finishing the buffer also frees it; the string belongs to the caller, who releases it with
    // M_free.
    return M_buf_finish_str(b, nullptr);
}

void add_tag(M_xml_node_t *parent, const char *name, const char *value)
{
    M_xml_node_t *t = M_xml_create_element("Tag", parent);
    M_xml_node_insert_attribute(t, "name", name, 0, true);
    M_xml_node_insert_attribute(t, "value", value, 0, true);
}

// Takes child 0 each time, since a removal moves the rest down and a counting loop would skip
// nodes. Destroying a child frees its whole subtree, so pointers to anything below n are dead
// afterwards.
void clear_children(M_xml_node_t *n)
{
    while (M_xml_node_num_children(n) > 0)
        M_xml_node_destroy(M_xml_take_from_parent(M_xml_node_child(n, 0)));
}

// True when anc is node or one of node's ancestors.
bool within(const M_xml_node_t *node, const M_xml_node_t *anc)
{
    for (const M_xml_node_t *p = node; p != nullptr; p = M_xml_node_parent(p)) {
        if (p == anc)
            return true;
    }
    return false;
}

// Destroys the nodes marked in drop. A node inside another one dropped goes
// with that one (a terminal file may nest elements of the same name).
void drop_nodes(M_xml_node_t **nodes, bool *drop, size_t n)
{
    // Unmarks nodes that have a marked ancestor before anything is freed. Otherwise the second
    // loop could destroy an outer node, free the inner one with it and then touch the freed node.
    // In a marked chain A > B > C, A alone stays marked.
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n && drop[i]; j++) {
            if (j != i && drop[j] && nodes[j] != nodes[i] && within(nodes[i], nodes[j]))
                drop[i] = false;
        }
    }
    for (size_t i = 0; i < n; i++) {
        if (drop[i])
            M_xml_node_destroy(M_xml_take_from_parent(nodes[i]));
    }
}

// The first element on path (case-insensitive names); the others removed,
// except those holding the first.
M_xml_node_t *find_one(M_xml_node_t *doc, const char *path)
{
    size_t         n     = 0;
    // This is not a plain lookup: with more than one match the document is changed. A pointer into
    // a later duplicate that the caller still holds can be dead after the call.
    M_xml_node_t **nodes = M_xml_xpath(doc, path, M_XML_XPATH_CASECMP, &n);
    M_xml_node_t  *first = n > 0 ? nodes[0] : nullptr;
    if (n > 1) {
        bool *drop = static_cast<bool *>(M_malloc_zero(n * sizeof(*drop)));
        // A duplicate that encloses first is spared, because destroying it would free first as
        // well. One nested inside first is dropped.
        for (size_t i = 1; i < n; i++)
            drop[i] = !within(first, nodes[i]);
        drop_nodes(nodes, drop, n);
        M_free(drop);
    }
    // Frees just the array of matches; the nodes belong to the document.
    M_free(nodes);
    return first;
}

// The search covers the whole document while a new node goes under parent, so path has to lead
// through parent and end in name, or a later search would miss the node. With no match and a null
// parent the result is null, which lets a chain of calls carry a failure to the check at its end.
M_xml_node_t *find_or_create(M_xml_node_t *doc, M_xml_node_t *parent, const char *path, const char *name)
{
    M_xml_node_t *n = find_one(doc, path);
    if (n == nullptr && parent != nullptr)
        n = M_xml_create_element(name, parent);
    return n;
}

// Removes the attribute named "comment", not XML comment nodes, from n and everything below it.
// Attributes belong to elements, hence the type check, but the recursion runs for other node types
// too, because the first call is made on the document node.
void strip_comments(M_xml_node_t *n)
{
    if (M_xml_node_type(n) == M_XML_NODE_TYPE_ELEMENT)
        M_xml_node_remove_attribute(n, "comment");
    for (size_t i = 0; i < M_xml_node_num_children(n); i++)
        strip_comments(M_xml_node_child(n, i));
}

// The document node can hold the XML declaration, comments or text beside its root, so its first
// child need not be the element wanted. The result is null if there is no element.
M_xml_node_t *root_element(M_xml_node_t *doc)
{
    for (size_t i = 0; i < M_xml_node_num_children(doc); i++) {
        M_xml_node_t *c = M_xml_node_child(doc, i);
        if (M_xml_node_type(c) == M_XML_NODE_TYPE_ELEMENT)
            return c;
    }
    return nullptr;
}

uint32_t brand_of(const char *aid) { return QX_icc_brand(aid); }

// Used when the load has no field 20 for the AID; brands not named here share "0001".
const char *supported_default(uint32_t brand)
{
    return brand == B_VISA ? "008C" : brand == B_MC ? "0002" : brand == B_JCB ? "0200" : "0001";
}

// Unlike cless_kernel this has a value for brands without a case too, so a CLAPP element always
// gets a Control attribute.
const char *cless_control(uint32_t brand)
{
    switch (brand) {
        case B_VISA:
        case B_UPI:
            return "03";
        case B_MC:
            return "A0";
        case B_DISC:
            return "01";
        case B_JCB:
            return "7B";
        default:
            return "00";
    }
}

// Null means that add_app leaves the Kernel attribute out instead of writing an empty one.
const char *cless_kernel(uint32_t brand)
{
    switch (brand) {
        case B_VISA:
            return "03";
        case B_MC:
            return "02";
        case B_AMEX:
            return "04";
        case B_DISC:
            return "06";
        case B_UPI:
            return "07";
        case B_JCB:
            return "05";
        case B_INTERAC:
            return "F1";
        default:
            return nullptr;
    }
}

// Rows are filtered by kind for the interface and by brand for the AID. An AID whose brand matches
// none of the bits still gets its element and attributes, but no Tag children.
void add_app(QX_dev_t *dev, M_xml_node_t *list, const char *aid, bool cless)
{
    const QX_load_t *load  = load_of(dev);
    int              iface = cless ? 1 : 0;
    uint32_t         brand = brand_of(aid);
    M_xml_node_t    *app   = M_xml_create_element(cless ? "CLAPP" : "APP", list);
    M_xml_node_insert_attribute(app, "AID", aid, 0, true);
    M_buf_t *b = M_buf_create();
    add_field_value(b, load, 20, field_of(load, aid, 20, iface, supported_default(brand)));
    char *ver = M_buf_finish_str(b, nullptr);
    M_xml_node_insert_attribute(app, "SupportedVersions", ver, 0, true);
    M_free(ver);
    M_xml_node_insert_attribute(app, "ADT", "06DF620102205F560103035F5501020200420103039F0C0103049F2401002300", 0,
                                true);
    if (cless) {
        M_xml_node_insert_attribute(app, "Control", cless_control(brand), 0, true);
        const char *k = cless_kernel(brand);
        if (k != nullptr)
            M_xml_node_insert_attribute(app, "Kernel", k, 0, true);
    } else {
        // Field 19 counts as true when the load leaves it out, so "04" is the default.
        M_xml_node_insert_attribute(app, "Control",
                                    M_str_istrue(field_of(load, aid, 19, 0, "true")) ? "04" : "05", 0, true);
    }
    for (const auto &r : k_rows) {
        // Global rows have their place in EMVTables/Tags, and a row for the other interface would
        // put the wrong values on this application.
        if (r.k == kind::global || (r.k == kind::contact && cless) || (r.k == kind::cless && !cless))
            continue;
        if ((r.brands & brand) == 0)
            continue;
        char *v = row_value(dev, r, aid, iface);
        add_tag(app, r.tag, v);
        M_free(v);
    }
}

// Appends one element per AID, grouped by RID in the order the load gives. It does not look for
// existing entries, so the list must be cleared before the first call, and a second call for the
// same interface would add duplicates.
void add_apps(QX_dev_t *dev, M_xml_node_t *list, bool cless)
{
    const QX_load_t *load = load_of(dev);
    M_list_str_t    *rids = QX_load_get_rids(load);
    for (size_t i = 0; i < M_list_str_len(rids); i++) {
        M_list_str_t *aids = QX_load_get_aids(load, M_list_str_at(rids, i),
                                              cless ? QX_LOAD_IFACE_CONTACTLESS : QX_LOAD_IFACE_CONTACT);
        for (size_t j = 0; j < M_list_str_len(aids); j++) {
            const char *aid = M_list_str_at(aids, j);
            // Asking for contactless AIDs is not enough here: each one must also pass
            // QX_load_has_cless. AIDs starting with A000000620 are kept out of the contactless
            // entries, while the contact pass has no such exception.
            if (cless && (!QX_load_has_cless(load, aid) || M_str_caseeq_start(aid, "A000000620")))
                continue;
            add_app(dev, list, aid, cless);
        }
        M_list_str_destroy(aids);
    }
    M_list_str_destroy(rids);
}

// Changes the terminal's EMV configuration; false with the failure set.
bool rewrite_conf(QX_dev_t *dev, M_xml_node_t *doc)
{
    // The document is changed step by step, so a false result can leave it half edited. conf_send
    // then destroys it without sending anything.
    const QX_load_t *load = load_of(dev);
    size_t           n    = 0;
    strip_comments(doc);
    // One table set: the lists below are looked up inside it and stay
    // valid while the rest of the document is changed.
    find_one(doc, "//EMVTables");
    M_xml_node_t **kernels = M_xml_xpath(doc, "//CLKernels/Kernel", M_XML_XPATH_CASECMP, &n);
    if (n > 0) {
        bool *drop = static_cast<bool *>(M_malloc_zero(n * sizeof(*drop)));
        for (size_t i = 0; i < n; i++)
            drop[i] = !M_str_eq(M_xml_node_attribute(kernels[i], "Id"), "00");
        drop_nodes(kernels, drop, n);
        M_free(drop);
    }
    M_free(kernels);

    // For elements the terminal's file must already have. They are not created when missing; the
    // load fails and the error names the path.
    auto required = [&](const char *path) {
        M_xml_node_t *x = find_one(doc, path);
        if (x == nullptr)
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "emv load failure: couldn't find %s", path);
        return x;
    };
    M_xml_node_t *aids = required("//EMVTables/AIDList");
    if (aids == nullptr)
        return false;
    // The old applications go now and add_apps fills the list at the very end, so AIDs that are no
    // longer in the load disappear from the terminal.
    clear_children(aids);

    const char   *loadid = QX_load_get_emvfield(load, nullptr, QX_LOAD_EMV_LOADID, 0);
    // Names are matched without regard to case, so this also finds the "Zorvane" element that an
    // earlier load created below. An existing loadid is emptied first, so old text cannot stay
    // beside the new id.
    M_xml_node_t *lid    = find_one(doc, "//zorvane/loadid");
    if (lid != nullptr) {
        clear_children(lid);
        if (!M_str_isempty(loadid))
            M_xml_create_text(loadid, 0, lid);
    } else if (root_element(doc) != nullptr) {
        M_xml_node_t *z = M_xml_create_element("Zorvane", root_element(doc));
        M_xml_create_element_with_text("loadid", loadid != nullptr ? loadid : "", 0, z);
    }

    M_xml_node_t *tags = required("//EMVTables/Tags");
    if (tags == nullptr)
        return false;
    clear_children(tags);
    for (const auto &r : k_rows) {
        if (r.k != kind::global)
            continue;
        // Global rows belong to no application, so their fields are looked up with a null AID and
        // interface 0.
        char *v = row_value(dev, r, nullptr, 0);
        add_tag(tags, r.tag, v);
        M_free(v);
    }

    M_xml_node_t *approved = required("//EMVTables/ApprovedConfigurations");
    if (approved == nullptr)
        return false;
    clear_children(approved);
    const char *loa = QX_load_get_emvfield(load, nullptr, QX_LOAD_EMV_LOA_ID, 0);
    // An empty LOA id is not an error; it leaves ApprovedConfigurations empty.
    if (!M_str_isempty(loa)) {
        if (loa[0] < '1' || loa[0] > '4') {
            QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "emv load failure: unsupported config '%s'", loa);
            return false;
        }
        M_xml_node_t *c = M_xml_create_element("Configuration", approved);
        M_xml_node_insert_attribute(c, "ApprovalNumber", k_approvals[loa[0] - '1'], 0, true);
    }

    M_xml_node_t *responses = required("//EMVTables/EmvResponses");
    if (responses == nullptr)
        return false;
    // Events are updated in place by name and added if missing. Events that k_events does not name
    // stay as the terminal had them, as do the other attributes of those it does name.
    for (const auto &ev : k_events) {
        const char   *vars  = ev.vars != nullptr ? ev.vars : k_events[1].vars;
        M_xml_node_t *match = nullptr;
        for (size_t i = 0; i < M_xml_node_num_children(responses) && match == nullptr; i++) {
            M_xml_node_t *c = M_xml_node_child(responses, i);
            if (M_xml_node_type(c) == M_XML_NODE_TYPE_ELEMENT && M_str_caseeq(M_xml_node_attribute(c, "Name"), ev.name))
                match = c;
        }
        if (match == nullptr) {
            match = M_xml_create_element("Event", responses);
            M_xml_node_insert_attribute(match, "Name", ev.name, 0, true);
        }
        M_xml_node_insert_attribute(match, "Variables", vars, 0, true);
    }

    // The required lookups above matched below EMVTables, so it exists by now. Parents come before
    // children: options has to be there before CLMSD, Compat and TreatEMVOutcomeAsFinal can be
    // created in it.
    M_xml_node_t *tables  = find_one(doc, "//EMVTables");
    M_xml_node_t *options = find_or_create(doc, tables, "//EMVTables/Options", "Options");
    M_xml_node_t *clmsd   = find_or_create(doc, options, "//EMVTables/Options/CLMSD", "CLMSD");
    if (clmsd == nullptr || !M_xml_node_insert_attribute(clmsd, "Enabled", "false", 0, true)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "emv load failure: failed to add CLMSD attribute");
        return false;
    }
    M_xml_node_t *compat = find_or_create(doc, options, "//EMVTables/Options/Compat", "Compat");
    if (compat == nullptr || !M_xml_node_insert_attribute(compat, "Tag9F33", "Rebuild", 0, true)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "emv load failure: failed to add Tag9F33 attribute");
        return false;
    }
    M_xml_node_t *final_ = find_or_create(doc, options, "//EMVTables/Options/TreatEMVOutcomeAsFinal",
                                          "TreatEMVOutcomeAsFinal");
    M_xml_node_t *clk    = find_or_create(doc, tables, "//EMVTables/CLKernels", "CLKernels");
    if (final_ == nullptr || clk == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "emv load failure: failed to add EMV outcome attribute");
        return false;
    }
    clear_children(final_);
    M_xml_node_insert_attribute(final_, "Enabled", "true", 0, true);
    clear_children(clk);
    // After the clear this is the one entry in CLKernels, whatever the terminal had there before.
    M_xml_node_t *k = M_xml_create_element("Kernel", clk);
    M_xml_node_insert_attribute(k, "Id", "05", 0, true);
    M_xml_node_insert_attribute(k, "PTags", "019F09010202020200", 0, true);

    // Both kinds share AIDList, contact first, and are told apart by their element names APP and
    // CLAPP.
    add_apps(dev, aids, false);
    add_apps(dev, aids, true);
    return true;
}

// The text does not depend on the tree any more, so callers destroy doc right after this and pass
// the buffer on to the send call.
M_buf_t *write_doc(M_xml_node_t *doc)
{
    M_buf_t *b = M_buf_create();
    M_xml_write_buf(b, doc, M_XML_WRITER_PRETTYPRINT_SPACE);
    M_buf_add_byte(b, '\n');
    return b;
}

// The result of the receive becomes a state status, and anything but NEXT is returned unchanged.
// On NEXT the terminal did answer, so its response code is checked as well: a code other than "0"
// is logged with fail and turns into ERROR. The response is released last, after resp_code has
// read from it.
status_t put_checked(QX_dev_t *dev, const char *desc, const char *fail)
{
    QX_epe_response_t r = QX_epe_receive(dev, true, desc);
    status_t          s = st(r.result);
    if (s == NEXT && !M_str_eq(resp_code(r), "0")) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s", fail);
        s = ERROR;
    }
    QX_epe_response_clean(&r);
    return s;
}

// ---- states ----

status_t capk_send(void *data, uint64_t *)
{
    QX_dev_t        *dev  = dev_of(data);
    const QX_load_t *load = load_of(dev);
    M_xml_node_t    *doc  = M_xml_create_doc();
    M_xml_create_xml_declaration("UTF-8", doc);
    M_xml_node_t *pks = M_xml_create_element("PKList", M_xml_create_element("EMVTables", doc));
    M_time_tm_t   tm{};
    M_time_tolocal(M_time(), &tm, nullptr);
    char exp[16];
    // All keys get the same expiry date, today's local date ten years on, as YYMMDD. The modulo
    // keeps the year at two digits across a century: 95 gives 105 % 100, written as 05.
    M_snprintf(exp, sizeof(exp), "%02lld%02lld%02lld", static_cast<long long>((tm.year2 + 10) % 100),
               static_cast<long long>(tm.month), static_cast<long long>(tm.day));
    M_list_str_t *rids = QX_load_capks_rids(load);
    for (size_t i = 0; i < M_list_str_len(rids); i++) {
        const char   *rid  = M_list_str_at(rids, i);
        M_list_str_t *idxs = QX_loaddata_capk_key_indexes(load, rid);
        for (size_t j = 0; j < M_list_str_len(idxs); j++) {
            const char   *idx  = M_list_str_at(idxs, j);
            const char   *mod  = QX_load_capk_modulus(load, rid, idx);
            const char   *e    = QX_load_capk_exponent(load, rid, idx);
            M_xml_node_t *pk   = M_xml_create_element("PK", pks);
            char          klen[24];
            // The modulus is hex text with two digits per byte, so 256 digits give a length of
            // 128. The + 1 rounds an odd digit up to a whole byte, and a missing modulus gives 0.
            M_snprintf(klen, sizeof(klen), "%zu", (M_str_len(mod) + 1) / 2);
            M_xml_node_insert_attribute(pk, "RID", rid, 0, true);
            M_xml_node_insert_attribute(pk, "Index", idx, 0, true);
            // Exponent 010001 is written in the short form "01"; others go through unchanged, and
            // a missing one becomes empty text.
            M_xml_node_insert_attribute(pk, "Exponent", M_str_eq(e, "010001") ? "01" : (e != nullptr ? e : ""), 0,
                                        true);
            M_xml_node_insert_attribute(pk, "Keylen", klen, 0, true);
            M_xml_node_insert_attribute(pk, "Expdate", exp, 0, true);
            const char *hash = QX_load_capk_checksum(load, rid, idx);
            M_xml_node_insert_attribute(pk, "Hash", hash != nullptr ? hash : "", 0, true);
            M_xml_node_insert_attribute(pk, "Key", mod != nullptr ? mod : "", 0, true);
        }
        M_list_str_destroy(idxs);
    }
    M_list_str_destroy(rids);
    M_buf_t *b = write_doc(doc);
    M_xml_node_destroy(doc);
    return st(QX_epe_send_file_put(dev, k_capk_path, b, k_ms, "load EMV capk"));
}

status_t capk_recv(void *data, uint64_t *)
{
    return put_checked(dev_of(data), "load EMV capk response", "failed to update EMV capk file");
}

// Nothing here comes from the load. The content is fixed and assigns numbers of 1 to 19 digits,
// whatever their prefix, to one key entry.
status_t ranges_send(void *data, uint64_t *)
{
    M_xml_node_t *doc = M_xml_create_doc();
    M_xml_create_xml_declaration("UTF-8", doc);
    M_xml_node_t *root = M_xml_create_element("card_ranges", doc);
    M_xml_node_t *key  = M_xml_create_element("key", M_xml_create_element("keys", root));
    // The key_id of the ranges below refers to this id, so the two have to be changed together.
    M_xml_node_insert_attribute(key, "id", "1", 0, true);
    M_xml_node_insert_attribute(key, "type", "EquinoxDUKPT-DEK", 0, true);
    M_xml_node_insert_attribute(key, "cvv", "encrypted", 0, true);
    M_xml_create_element_with_text("DukptSlotId", "4", 0, key);
    M_xml_create_element_with_text("DukptKeyId", "4", 0, key);
    M_xml_node_t *ranges = M_xml_create_element("ranges", root);
    for (int i = 1; i <= 19; i++) {
        char id[8], from[24], to[24];
        M_snprintf(id, sizeof(id), "%d", i);
        // Range i spans all numbers of i digits: for 3 it runs from 000 to 999. The longest has 19
        // digits, which fits the 24 bytes with its terminator.
        for (int j = 0; j < i; j++) {
            from[j] = '0';
            to[j]   = '9';
        }
        from[i] = to[i]   = '\0';
        M_xml_node_t *r   = M_xml_create_element("range", ranges);
        M_xml_node_insert_attribute(r, "id", id, 0, true);
        M_xml_node_insert_attribute(r, "from", from, 0, true);
        M_xml_node_insert_attribute(r, "to", to, 0, true);
        M_xml_node_insert_attribute(r, "key_id", "1", 0, true);
    }
    M_buf_t *b = write_doc(doc);
    M_xml_node_destroy(doc);
    return st(QX_epe_send_file_put(dev_of(data), k_ranges_path, b, k_ms, "load card ranges"));
}

status_t ranges_recv(void *data, uint64_t *)
{
    return put_checked(dev_of(data), "load card ranges response", "failed to update card ranges file");
}

// Runs before the shared read machine and tells it through driver_store which file to fetch.
// Returning true lets that machine start.
bool pre_read_conf(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_EPE_KEY_FILE_PATH, k_conf_path);
    return true;
}

// Works on the file fetched by the read state, so that state must have run before. The parsed
// document is owned here and destroyed on both ways out; if the rewrite fails, nothing is sent and
// the terminal keeps its old file.
status_t conf_send(void *data, uint64_t *)
{
    QX_dev_t     *dev = dev_of(data);
    char          err[256];
    M_xml_node_t *doc = QX_epe_bin_to_xml(dev, err, sizeof(err));
    if (doc == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "failed to read config: %s", err);
        return ERROR;
    }
    if (!rewrite_conf(dev, doc)) {
        M_xml_node_destroy(doc);
        return ERROR;
    }
    M_buf_t *b = write_doc(doc);
    M_xml_node_destroy(doc);
    return st(QX_epe_send_file_put(dev, k_conf_path, b, k_ms, "load EMV config"));
}

status_t conf_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    status_t  s   = put_checked(dev, "load EMV config response", "failed to update EMV config file");
    // A status other than NEXT leaves before the cache is touched, so the cached id cannot run
    // ahead of a write that is still pending or has failed.
    if (s != NEXT)
        return s;
    // The terminal holds the new load id only now.
    const char *loadid = QX_load_get_emvfield(load_of(dev), nullptr, QX_LOAD_EMV_LOADID, 0);
    const char *cached = M_hash_dict_get_direct(info_dict(dev), "loadid");
    if (!M_str_isempty(loadid) && !M_str_eq(loadid, cached)) {
        QX_dev_log(dev, QX_LOG_INFO, "Caching new loadid: %s", loadid);
        char *copy = M_strdup(loadid);
        M_hash_dict_insert(info_dict(dev), "loadid", copy);
        M_free(copy);
    }
    return NEXT;
}

// Both image callbacks take the path from here, so the upload replaces the same file that was
// checked. new_platform is tested first; the model matters just when it is false.
const char *welcome_path(QX_dev_t *dev)
{
    QX_epe_data_t *d = priv(dev);
    if (d->new_platform)
        return "pinpad/files/Welcome.png";
    return d->model == QX_EPE_MODEL_LUXE8000 ? "Stock/files/Welcome.png" : "Stock62/files/Welcome.png";
}

// The read machine also served the configuration, so the store may still hold that file. Removing
// the keys first makes a read that delivers nothing show up in image_check as missing data, and
// not as the checksum of another file.
bool pre_read_image(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_remove(dev->driver_store, QX_EPE_KEY_FILE_DATA, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_EPE_KEY_FILE_LEN, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_EPE_KEY_FILE_CTYPE, true);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_EPE_KEY_FILE_PATH, welcome_path(dev));
    return true;
}

status_t image_check(void *data, uint64_t *)
{
    QX_dev_t      *dev = dev_of(data);
    const uint8_t *img = nullptr;
    size_t         len = 0;
    uint64_t       n   = 0;
    // Stays -1 if the store has no content type, as the result of the get below is not checked.
    int64_t        ct  = -1;
    if (!M_hash_multi_u64_get_bin(dev->driver_store, QX_EPE_KEY_FILE_DATA, &img, &len)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "failed to retrieve background image");
        return ERROR;
    }
    if (!M_hash_multi_u64_get_uint(dev->driver_store, QX_EPE_KEY_FILE_LEN, &n)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "failed to retrieve background image size");
        return ERROR;
    }
    M_hash_multi_u64_get_int(dev->driver_store, QX_EPE_KEY_FILE_CTYPE, &ct);
    if (ct != QX_EPE_CONTENT_BINARY) {
        QX_dev_log(dev, QX_LOG_DEBUG, "expected binary filetype, got %s",
                   QX_epe_content_type_to_string(static_cast<int32_t>(ct)));
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "invalid background image format");
        return ERROR;
    }
    // The stored length and the size of the buffer are separate values; taking the smaller one
    // keeps the checksum from reading past the end of img.
    uint32_t crc = M_mem_calc_crc32(img, M_MIN(len, static_cast<size_t>(n)));
    QX_dev_log(dev, QX_LOG_DEBUG, "=== checksum = %u", crc);
    // NEXT leads on to the upload state, while DONE ends the image machine before it, so a
    // customer's own picture is kept.
    if (crc == k_stock_crc) {
        QX_dev_log(dev, QX_LOG_DETAIL, "Stock background image on device. Loading default background.");
        return NEXT;
    }
    QX_dev_log(dev, QX_LOG_DETAIL, "Custom background image in use");
    return DONE;
}

// Replaces the bytes that were just read with the built-in picture, under the same keys. Data and
// length have to be set together, or the length would still be that of the file from the terminal.
bool pre_upload_image(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_EPE_KEY_FILE_PATH, welcome_path(dev));
    M_hash_multi_u64_insert_bin(dev->driver_store, QX_EPE_KEY_FILE_DATA, QX_epe_welcome_png, QX_epe_welcome_png_len);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_FILE_LEN, QX_epe_welcome_png_len);
    return true;
}

} // namespace

// Makes rewrite_conf reachable from outside the unnamed namespace, with no file read or send
// around it. The document stays with the caller and may be partly changed when the result is
// false.
bool entry::conf_rewrite(QX_dev_t *dev, M_xml_node_t *doc) { return rewrite_conf(dev, doc); }

} // namespace zorvane::epe::flow

using namespace zorvane::epe::flow;

extern "C" {

// The caller gets a new machine and has to destroy it. rf is used in two places, in img for the
// picture and in m for the configuration, each time with its own pre callback to set the path.
M_state_machine_t *QX_epe_flow_load(void)
{
    M_state_machine_t *m      = M_state_machine_create(0, "load", k_flags);
    M_state_machine_t *clear  = QX_epe_flow_upload_clear();
    M_state_machine_t *rf     = QX_epe_flow_read_file();
    M_state_machine_t *img    = M_state_machine_create(0, "load image", k_flags);
    M_state_machine_t *upload = QX_epe_flow_upload_file();
    M_state_machine_insert_sub_state_machine(img, 10, 0, "get background image", rf, pre_read_image, nullptr, nullptr,
                                             nullptr);
    M_state_machine_insert_state(img, 11, 0, "check background image", image_check, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(img, 12, 0, "load background image", upload, pre_upload_image, nullptr,
                                             nullptr, nullptr);

    // The configuration carries the load id: it is written after the keys
    // and the card ranges, so a load that fails before it leaves the old
    // id on the terminal and the load is run again.
    M_state_machine_insert_sub_state_machine(m, 1, 0, "clear out any leftover package files", clear, nullptr, nullptr,
                                             nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "load EMV capks", capk_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "load EMV capks response", capk_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 7, 0, "load card ranges", ranges_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 8, 0, "load card ranges response", ranges_recv, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 4, 0, "read file", rf, pre_read_conf, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "load EMV config", conf_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "load EMV config response", conf_recv, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 9, 0, "load image", img, nullptr, nullptr, nullptr, nullptr);
    // Insertion leaves the sub machines with this function, so they are released here once they
    // are in place; m does not need these handles any more.
    M_state_machine_destroy(clear);
    M_state_machine_destroy(rf);
    M_state_machine_destroy(img);
    M_state_machine_destroy(upload);
    return m;
}

} // extern "C"
