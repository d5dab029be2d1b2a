// EMV configuration loading of the CrOS reader: terminal tags, one AID per
// reader slot and the CA public keys, each compared with what the reader
// holds so that only differing tags are written. Slots that carry a
// configured AID or key are kept, others reused, unused ones blanked.
#include "devices/drivers/cros/qx_cros_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>
#include <zorvane/tlv.h>

#include <initializer_list>

namespace zorvane::cros {
namespace {

// ---- records ----

struct aid_rec {
    // Owned copy of the AID in this slot. ld_aid_next replaces it when it sends the slot another
    // AID, so later searches find the slot under its new AID.
    char          *aid;
    // Number as the reader lists it in DF24. add_slot_number sends it back plus one.
    uint32_t       slot;
    // What the reader held when "get aid list" ran. It is the base of the comparison and is not
    // updated after a write.
    M_hash_dict_t *tags;
};

void aid_free(void *p)
{
    auto *r = static_cast<aid_rec *>(p);
    if (r == nullptr)
        return;
    M_free(r->aid);
    M_hash_dict_destroy(r->tags);
    M_free(r);
}

// The tag set starts empty and is filled by ga_tags_rx. Compared before that, the slot would look
// as if it held no tags.
aid_rec *aid_new(const char *aid, uint32_t slot)
{
    auto *r = static_cast<aid_rec *>(M_malloc_zero(sizeof(aid_rec)));
    r->aid  = M_strdup(aid);
    r->slot = slot;
    r->tags = M_tlv_create_empty();
    return r;
}

// Ten FF bytes mark a blank slot. This must stay the value that ld_blank_next writes, or blanked
// slots would be blanked again at the next load.
bool aid_empty(const aid_rec *r) { return M_str_caseeq_start(r->aid, "FFFFFFFFFFFFFFFFFFFF"); }

// One CA key slot. key is the 10-digit RID followed by the index padded to 8 digits, 18 characters
// and the terminator; rid and index are its two halves. The three owned strings are null until
// gk_detail_rx or lk_next sets them. slot is one byte because the messages carry it as one byte.
struct capk_rec {
    char   *exponent;
    char   *modulus;
    char   *checksum;
    char    key[19];
    char    rid[11];
    char    index[9];
    uint8_t slot;
};

void capk_free(void *p)
{
    auto *r = static_cast<capk_rec *>(p);
    if (r == nullptr)
        return;
    M_free(r->exponent);
    M_free(r->modulus);
    M_free(r->checksum);
    M_free(r);
}

// The list hands over pointers to its stored pointers, hence the double dereference. Ordering by
// slot makes the last element the highest slot, which gk_list_rx, lk_empty and lk_next rely on.
int capk_slot_cmp(const void *a, const void *b, void *)
{
    auto *x = *static_cast<capk_rec *const *>(a);
    auto *y = *static_cast<capk_rec *const *>(b);
    return x->slot < y->slot ? -1 : (x->slot > y->slot ? 1 : 0);
}

// The list owns its records: removing one frees it through f, while taking one out passes it to
// the caller. That is how records move between the used and the free lists without a copy.
M_list_t *rec_list(M_list_free_func f, bool sorted_by_slot)
{
    M_list_callbacks cb{};
    cb.value_free = f;
    if (sorted_by_slot)
        cb.equality = capk_slot_cmp;
    return M_list_create(&cb, sorted_by_slot ? M_LIST_SORTED : M_LIST_NONE);
}

void list_destroy(void *l) { M_list_destroy(static_cast<M_list_t *>(l), true); }
void strlist_destroy(void *l) { M_list_str_destroy(static_cast<M_list_str_t *>(l)); }
void dict_destroy(void *d) { M_hash_dict_destroy(static_cast<M_hash_dict_t *>(d)); }

// Key string: RID and the index zero-padded on the left to 8 characters.
bool make_key_str(char *out, size_t outlen, const char *rid, const char *index)
{
    size_t il = M_str_len(index);
    // The output needs 10 + 8 + 1 = 19 bytes. An RID of another length or an index that is empty
    // or longer than 8 digits is refused, so a finished key has 18 characters and can be split at
    // position 10.
    if (outlen < 19 || M_str_len(rid) != 10 || il < 1 || il > 8)
        return false;
    // The precision picks how many zeros are printed: index "92" has length 2, so six zeros go in
    // front and the key ends in "00000092".
    M_snprintf(out, outlen, "%s%.*s%s", rid, static_cast<int>(8 - il), "00000000", index);
    return true;
}

// Returns null for a slot above 255 or a malformed RID or index. gk_list_rx uses this: it passes
// 256 for an unreadable slot to end up in the same error path.
capk_rec *capk_new(const char *rid, const char *index, unsigned slot)
{
    if (slot > 255)
        return nullptr;
    auto *r = static_cast<capk_rec *>(M_malloc_zero(sizeof(capk_rec)));
    if (!make_key_str(r->key, sizeof(r->key), rid, index)) {
        M_free(r);
        return nullptr;
    }
    M_str_cpy(r->rid, sizeof(r->rid), rid);
    // Taken from the key and not from the argument, so the stored index is the padded form, which
    // is what the log lines show and capk_update cuts.
    M_str_cpy(r->index, sizeof(r->index), r->key + 10);
    r->slot = static_cast<uint8_t>(slot);
    return r;
}

// Gives a borrowed pointer, or null when the key is not set. The type is not checked: T has to be
// the type that store_put was given under this key.
template <typename T> T *store_get(QX_dev_t *dev, uint64_t key)
{
    void *p = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, key, &p) ? static_cast<T *>(p) : nullptr;
}

// The store takes ownership of p and releases it with f, so the callers must not free what they
// put here.
void store_put(QX_dev_t *dev, uint64_t key, void *p, void (*f)(void *))
{
    M_hash_multi_u64_insert_vp(dev->driver_store, key, p, f);
}

char *to_hex(const unsigned char *b, size_t len)
{
    // Empty data becomes "" and not null. element_hex needs the difference, since null there means
    // that the element is absent.
    return len == 0 ? M_strdup("") : M_bincodec_encode_alloc(b, len, 0, M_BINCODEC_HEX);
}

// The data of the received message's first element with the tag, as a
// parser over a copy; NULL when absent.
char *element_hex(M_parser_t *p, const char *want)
{
    if (p == nullptr)
        return nullptr;
    char       *out  = nullptr;
    // The walk runs on a parser of its own over the same bytes, so the position of p does not move
    // and one answer can be searched for several tags in turn. The result is hex text that the
    // caller frees.
    M_parser_t *walk = M_parser_create_const(M_parser_peek(p), M_parser_len(p), 0);
    for (;;) {
        char        tag[16];
        M_parser_t *v = M_tlv_parser_read_tag(walk, tag, sizeof(tag));
        if (v == nullptr)
            break;
        if (out == nullptr && M_str_caseeq(tag, want))
            out = to_hex(M_parser_peek(v), M_parser_len(v));
        M_parser_destroy(v);
    }
    M_parser_destroy(walk);
    return out;
}

// DE of a reader answer (-1 when absent).
int answer_status(M_parser_t *p)
{
    char    *de = element_hex(p, "DE");
    uint64_t v  = 0;
    int      r  = -1;
    // Only the first byte of DE counts: "00" gives 0, which the callers take as success. A
    // missing, too short or unreadable DE gives -1, which they treat as a failure like any other
    // nonzero value.
    if (de != nullptr && M_str_len(de) >= 2 && M_str_to_uint64_ex(de, 2, 16, &v, nullptr) == M_STR_INT_SUCCESS)
        r = static_cast<int>(v);
    M_free(de);
    return r;
}

// Index of a text in a list, ignoring case.
bool index_case(const M_list_str_t *l, const char *v, size_t *idx)
{
    // A null list counts as empty. On a miss idx is left as it was, so callers may use it only
    // after true.
    for (size_t i = 0; l != nullptr && i < M_list_str_len(l); i++) {
        if (M_str_caseeq(M_list_str_at(l, i), v)) {
            if (idx != nullptr)
                *idx = i;
            return true;
        }
    }
    return false;
}

// Status lists (E1/E4) are logged entry by entry.
void log_status_list(QX_dev_t *dev, M_parser_t *p, uint32_t level)
{
    // Indexed by the status byte of an entry. Entry 0 is a placeholder, since a status of 0 is not
    // logged.
    static const char *const texts[] = {"",
                                        "tag not found",
                                        "length incorrect",
                                        "tlv incorrect",
                                        "bootloader doesn't support",
                                        "tag not allowed to change",
                                        "unknown",
                                        "tag not written correctly",
                                        "invalid value"};
    for (const char *list : {"E1", "E4"}) {
        char *h = element_hex(p, list);
        if (h == nullptr)
            continue;
        size_t   n = 0;
        uint8_t *b = M_str_isempty(h) ? nullptr : M_bincodec_decode_alloc(h, M_str_len(h), &n, M_BINCODEC_HEX);
        M_free(h);
        if (b != nullptr) {
            M_parser_t *walk = M_parser_create_const(b, n, 0);
            for (;;) {
                char        tag[16];
                M_parser_t *v = M_tlv_parser_read_tag(walk, tag, sizeof(tag));
                if (v == nullptr)
                    break;
                // An entry without data counts as status 0 and is passed over like a good one.
                unsigned s = M_parser_len(v) != 0 ? M_parser_peek(v)[0] : 0;
                // The test keeps the index inside the nine texts: status 8 prints "invalid value",
                // and 9 or above prints "unknown".
                if (s != 0)
                    QX_dev_log(dev, level, "%s status: %s", tag, s <= 8 && s != 6 ? texts[s] : "unknown");
                M_parser_destroy(v);
            }
            M_parser_destroy(walk);
        }
        M_free(b);
    }
}

// Parses the first E3 or FF8240 of a 0x0271 answer into a TLV set.
M_hash_dict_t *setting_tags(M_parser_t *p)
{
    char *h = element_hex(p, "E3");
    if (h == nullptr)
        h = element_hex(p, "FF8240");
    M_hash_dict_t *t = M_str_isempty(h) ? M_tlv_create_empty() : M_tlv_parse_tlv(h, nullptr, 0);
    M_free(h);
    // Gives an empty set and not null when the answer has neither element or cannot be parsed. The
    // configured tags then differ from the reader's and are written.
    return t != nullptr ? t : M_tlv_create_empty();
}

// This model is not asked for DF840E. The exception has to stand both in term_tag_list and in
// add_tags_if_different: a tag that is compared but not read would look changed at each load.
bool is_wp3(QX_dev_t *dev) { return priv(dev)->model == QX_CROS_MODEL_WISEPAD3; }

// ---- values from the load data ----

const char *field(QX_dev_t *dev, const char *aid, uint64_t f, bool cless)
{
    // A null aid asks for the terminal's own value. cless picks the contactless value of a field
    // that exists for both interfaces, such as the floor limit.
    return QX_load_get_emvfield(dev->load, aid, f, cless ? 1 : 0);
}

// A decimal amount in minor units with the given exponent; false when it
// does not fit 64 bits or is not a number. Negative amounts become 0.
bool minor_units(const char *text, unsigned exp, uint64_t *out)
{
    *out = 0;
    // A missing amount counts as 0 and is no error. Callers that want another default put it in
    // place before the call.
    if (M_str_isempty(text))
        return true;
    const char *s = text;
    if (*s == '-')
        return true;
    if (*s == '+')
        s++;
    uint64_t v       = 0;
    bool     dot     = false;
    unsigned frac    = 0;
    bool     digits  = false;
    // With exponent 2, "50.00" gives 5000, "1.5" gives 15 and is padded to 150 below, and "0.999"
    // gives 99, because further decimals are cut and not rounded. A second dot falls through to
    // the digit test and fails.
    for (; *s != '\0'; s++) {
        if (*s == '.' && !dot) {
            dot = true;
            continue;
        }
        if (*s < '0' || *s > '9')
            return false;
        digits = true;
        if (dot && frac >= exp)
            continue; // beyond the minor unit
        // Leaves room for the largest next digit, so v * 10 + 9 cannot wrap around.
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (dot)
            frac++;
    }
    // Refuses text without a digit, such as "." or "+", which would otherwise pass as 0.
    if (!digits)
        return false;
    // Adds the decimals the text did not have: "7" with exponent 2 becomes 700. Each step is
    // checked for overflow again, as the loop above covers only digits that were present.
    for (; frac < exp; frac++) {
        if (v > UINT64_MAX / 10)
            return false;
        v *= 10;
    }
    *out = v;
    return true;
}

unsigned currency_exp(QX_dev_t *dev, const char *aid)
{
    const char *e = field(dev, aid, QX_LOAD_EMV_CURRENCYEXP, false);
    uint64_t    v = 2;
    // The field is hex text of at most two digits, so "02" is 2. When it is missing, longer or
    // unreadable, 2 is used; v is set again because a failed conversion may have changed it.
    if (M_str_isempty(e) || M_str_len(e) > 2 || M_str_to_uint64_ex(e, M_str_len(e), 16, &v, nullptr) != M_STR_INT_SUCCESS)
        v = 2;
    return static_cast<unsigned>(v);
}

// Twelve decimal digits read as hex are six BCD bytes: 5000 becomes "000000005000". The caller has
// to keep v at 999999999999 or below, or the text would not fit.
void bcd6_hex(uint64_t v, char out[13])
{
    M_snprintf(out, 13, "%012llu", static_cast<unsigned long long>(v));
}

// The encoded value of an amount field; false (with the failure set,
// naming the tag) when it does not fit the tag.
bool amount_value(QX_dev_t *dev, const char *aid, const char *tag, const char *text, bool u32, char *out,
                  size_t outlen)
{
    unsigned exp = currency_exp(dev, aid);
    uint64_t v   = 0;
    // The order of the tests matters, since v is meaningful only after minor_units succeeded.
    // Powers of ten up to 19 fit in 64 bits, hence the limit on the exponent. The last two tests
    // are the room of the tag: four binary bytes or twelve decimal digits.
    if (exp > 19 || !minor_units(text, exp, &v) || (u32 && v > 0xFFFFFFFFULL) || (!u32 && v > 999999999999ULL)) {
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Load value for %s does not fit: %s (currency exponent %u)", tag,
                          M_str_safe(text), exp);
        return false;
    }
    // "50.00" with exponent 2 is 5000, which goes out as "00001388" in the binary form and as
    // "000000005000" in the BCD form.
    if (u32)
        M_snprintf(out, outlen, "%08llX", static_cast<unsigned long long>(v));
    else
        bcd6_hex(v, out);
    return true;
}

// ---- tag tables ----

enum class enc { hex, text, amount32, amount_bcd };

// One tag whose value comes straight from the configuration. when says for which interface the row
// applies, while cless says which interface's value is read. The default is used when field is 0
// or the configuration has no value.
struct table_tag {
    const char *tag;
    uint64_t    field; // 0: none (default only)
    enc         e;
    int         when; // 0 always, 1 contact configuration, 2 contactless configuration
    bool        cless;
    const char *dflt;
};

// term_tag_list reads these rows and add_tags_if_different compares them, so a new row takes part
// in both. Rows with field 0 are fixed values. 9F4E has an empty default and is left out when no
// load identifier is configured. DF18 and DF19 are missing here because generated() computes them.
constexpr table_tag k_term[] = {
    {"9F4E", QX_LOAD_EMV_LOADID, enc::text, 0, false, ""},
    {"5F2A", QX_LOAD_EMV_CURRENCYCODE, enc::hex, 0, false, "0840"},
    {"5F36", QX_LOAD_EMV_CURRENCYEXP, enc::hex, 0, false, "02"},
    {"9F1A", QX_LOAD_EMV_COUNTRYCODE, enc::hex, 0, false, "0840"},
    {"DF8407", 0, enc::hex, 0, false, "01"},
    {"DF840D", 0, enc::hex, 0, false, "01"},
    {"DF8370", 0, enc::hex, 0, false, "FF"},
    {"DF840E", 0, enc::hex, 0, false, "01"},
};

// The same three fields fill DF8120 to DF8122 for contact and DF20 to DF22 for contactless, the
// latter from the contactless values. The floor limit also goes out twice, as four binary bytes in
// 9F1B and as BCD in DF23.
constexpr table_tag k_aid[] = {
    {"9F09", QX_LOAD_EMV_AID_VERSION, enc::hex, 1, false, "0001"},
    {"9F1B", QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, enc::amount32, 0, false, "0.00"},
    {"DF8120", QX_LOAD_EMV_TAC_DEFAULT, enc::hex, 1, false, "FC500C8800"},
    {"DF8121", QX_LOAD_EMV_TAC_DENY, enc::hex, 1, false, "0000000000"},
    {"DF8122", QX_LOAD_EMV_TAC_ONLINE, enc::hex, 1, false, "FC500C8800"},
    {"DF20", QX_LOAD_EMV_TAC_DEFAULT, enc::hex, 2, true, "FC500C8800"},
    {"DF21", QX_LOAD_EMV_TAC_DENY, enc::hex, 2, true, "0000000000"},
    {"DF22", QX_LOAD_EMV_TAC_ONLINE, enc::hex, 2, true, "FC500C8800"},
    {"DF23", QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT, enc::amount_bcd, 2, true, "0.00"},
    {"DF26", QX_LOAD_EMV_NOCVM_LIMIT, enc::amount_bcd, 2, true, "50.00"},
};

// Hex of a text (9F4E goes as its bytes).
char *text_hex(const char *t) { return to_hex(reinterpret_cast<const unsigned char *>(t), M_str_len(t)); }

// Holds the changes being computed.
struct changes {
    M_buf_t *out; // NULL: only count
    size_t   n = 0;
    void     add(QX_dev_t *dev, const char *tag, const char *hexval)
    {
        // Counted before the buffer test, so a counting run gives the same number as the run that
        // writes.
        n++;
        if (out == nullptr)
            return;
        M_tlv_add_hex(out, tag, hexval);
        QX_dev_log(dev, QX_LOG_INFO, "    Storing new val for %s: %s", tag, hexval);
    }
};

// A missing tag and a null set both read as "". A full load depends on this: it passes a null set,
// and the values to load then differ from the reader's.
const char *cur(const M_hash_dict_t *t, const char *tag)
{
    const char *v = t != nullptr ? M_tlv_tag_get_data_raw(t, tag) : nullptr;
    return v != nullptr ? v : "";
}

// Second byte of the contactless terminal capabilities (field 9).
unsigned cless_caps_b2(QX_dev_t *dev)
{
    const char *c = field(dev, nullptr, QX_LOAD_EMV_TERMCAPS, true);
    uint64_t    v = 0;
    // Two digits per byte, so the second byte starts at offset 2: "E0F8C8" gives F8. Without a
    // configured value of at least two bytes the result is 0.
    if (M_str_len(c) < 4 || M_str_to_uint64_ex(c + 2, 2, 16, &v, nullptr) != M_STR_INT_SUCCESS)
        return 0;
    return static_cast<unsigned>(v);
}

// The generated tags of an AID (NULL aid: the terminal's DF18 and DF19);
// returns false with the failure set.
bool generated(QX_dev_t *dev, const char *aid, const M_hash_dict_t *now, changes &c)
{
    // One computed tag. val is hex text of up to 63 characters. When applies is false the tag has
    // no value for this AID, and dflt is what the reader is reset to if it holds something else.
    struct gen {
        const char *tag;
        char        val[64];
        const char *dflt;
        bool        applies;
    };
    // The terminal uses two of the nine entries and an AID seven. More than two further AID tags
    // need a larger array, since n is not checked.
    gen g[9] = {};
    size_t n = 0;
    if (aid == nullptr) {
        unsigned b2 = cless_caps_b2(dev);
        g[n++]      = {"DF18", {}, "00", true};
        // The byte is split over two tags: DF18 gets it without bit 08 and DF19 gets that bit
        // alone. F8 gives "F0" and "08"; with nothing configured both are "00".
        M_snprintf(g[n - 1].val, sizeof(g[0].val), "%02X", b2 & ~0x08U & 0xFF);
        g[n++] = {"DF19", {}, "08", true};
        M_snprintf(g[n - 1].val, sizeof(g[0].val), "%02X", b2 & 0x08U);
    } else {
        // The brand is a set of bits. The masks below make several brands share a tag, so a brand
        // added here also has to be considered in aid_tag_list.
        uint32_t brand = QX_icc_brand(aid);
        bool     cl    = QX_load_has_cless(dev->load, aid);
        // Adds a tag whose bytes come from a generator. fill runs only when the tag applies;
        // otherwise val stays empty and the comparison below treats the tag as having no value.
        auto     bin   = [&](const char *tag, const char *dflt, bool applies, auto fill) {
            gen x{tag, {}, dflt, applies};
            if (applies) {
                M_buf_t *b = M_buf_create();
                fill(b);
                char *h = to_hex(reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
                M_str_cpy(x.val, sizeof(x.val), h);
                M_free(h);
                M_buf_cancel(b);
            }
            g[n++] = x;
        };
        bin("9F66", "00000000", (brand & (2 | 32)) != 0, [&](M_buf_t *b) { QX_icc_gen_9F66(dev, aid, b); });
        bin("9F6D", "00", (brand & 16) != 0, [&](M_buf_t *b) { QX_icc_gen_amex_9F6D(dev, aid, b); });
        // Brand bit 128 gets 03 whatever its interfaces are. For brand bit 4 the value depends on
        // contactless use: B0 with it, 70 without.
        bin("DF1B", "00", (brand & (4 | 128)) != 0,
            [&](M_buf_t *b) { M_buf_add_byte(b, (brand & 128) != 0 ? 0x03 : (cl ? 0xB0 : 0x70)); });
        bin("9F1D", "0000000000000000", (brand & 4) != 0, [&](M_buf_t *b) { QX_icc_gen_mc_9F1D_bin(dev, aid, b); });
        gen df24{"DF24", {}, "000000000000", true};
        if (cl) {
            const char *dflt = nullptr;
            // The helper names both the field that holds this limit for the AID and the default
            // for when it is empty, so the choice of field is not repeated here.
            uint64_t    f    = QX_icc_get_nodcvm_cless_limit(dev, aid, &dflt);
            const char *v    = field(dev, aid, f, true);
            if (!amount_value(dev, aid, "DF24", M_str_isempty(v) ? dflt : v, false, df24.val, sizeof(df24.val)))
                return false;
        } else {
            // Without contactless the limit is written as zero and not left out, so a value from
            // the slot's previous AID does not stay behind.
            M_str_cpy(df24.val, sizeof(df24.val), "000000000000");
        }
        g[n++] = df24;
        // The floor limit default ("9999.99") goes as 6-byte BCD as well.
        gen df25{"DF25", {}, "000000999999", (brand & 4) != 0};
        // An AID that has brand bit 4 but no contactless use keeps an empty val. The loop below
        // then resets the reader's value only if it is neither empty nor the default.
        if (df25.applies && cl) {
            const char *v = field(dev, aid, QX_LOAD_EMV_CTLS_FLOOR_LIMIT, true);
            if (!amount_value(dev, aid, "DF25", M_str_isempty(v) ? "9999.99" : v, false, df25.val, sizeof(df25.val)))
                return false;
        }
        g[n++] = df25;
        gen k{"9F2A", {}, "00000000", true};
        const char *kid = "00000000";
        if (cl) {
            // Compared as whole values and not as masks, unlike the tests above: a brand that is
            // not exactly one of these bits keeps "00000000", as does an AID without contactless
            // use.
            if (brand == 2)
                kid = "03000000";
            else if (brand == 4 || brand == 8)
                kid = "02000000";
            else if (brand == 16)
                kid = "04000000";
            else if (brand == 32)
                kid = "06000000";
            else if (brand == 64)
                kid = "07000000";
            else if (brand == 128)
                kid = "05000000";
        }
        M_str_cpy(k.val, sizeof(k.val), kid);
        g[n++] = k;
    }
    for (size_t i = 0; i < n; i++) {
        const char *reader = cur(now, g[i].tag);
        // Three outcomes: a value that differs is written, an empty one is passed over when the
        // reader has nothing or the default, and otherwise the default is written. The last one
        // matters for a reused slot: 9F6D left by an AID with brand bit 16 goes back to "00" when
        // the new AID lacks that bit.
        const char *v      = g[i].applies ? g[i].val : "";
        if (M_str_caseeq(v, reader))
            continue;
        // No value: the reader's is reset to the default only when it holds
        // something else.
        if (M_str_isempty(v) && (M_str_isempty(reader) || M_str_caseeq(reader, g[i].dflt)))
            continue;
        c.add(dev, g[i].tag, M_str_isempty(v) ? g[i].dflt : v);
    }
    return true;
}

// Counts (and with an output buffer writes) the tags that differ from the
// reader's; -1 with the failure set.
ssize_t add_tags_if_different(QX_dev_t *dev, const char *aid, const M_hash_dict_t *slot_tags, M_buf_t *out,
                              char **loadid)
{
    // A full load compares against nothing, so values are written even where the reader already
    // holds the same ones.
    const M_hash_dict_t *now = key_bool(dev, QX_CROS_KEY_FULL_LOAD) ? nullptr : slot_tags;
    changes              c{out};
    // The AID itself counts as a change when a slot is taken over, and it is added ahead of the
    // tags that belong to it.
    if (aid != nullptr && !M_str_caseeq(cur(now, "9F06"), aid))
        c.add(dev, "9F06", aid);
    if (!generated(dev, aid, now, c))
        return -1;
    bool contact = aid == nullptr || QX_load_has_contact(dev->load, aid);
    bool cless   = aid != nullptr && QX_load_has_cless(dev->load, aid);
    const table_tag *tab = aid == nullptr ? k_term : k_aid;
    size_t           cnt = aid == nullptr ? M_ARRAY_LEN(k_term) : M_ARRAY_LEN(k_aid);
    for (size_t i = 0; i < cnt; i++) {
        const table_tag &t = tab[i];
        if (aid == nullptr && M_str_eq(t.tag, "DF840E") && is_wp3(dev))
            continue;
        // Rows for an interface that the AID does not use are neither written nor reset, so the
        // reader keeps what it has there.
        if ((t.when == 1 && !contact) || (t.when == 2 && !cless))
            continue;
        const char *v = t.field != 0 ? field(dev, aid, t.field, t.cless) : nullptr;
        // An empty configured value is treated like a missing one and replaced by the default.
        // After this v is not null, but for 9F4E it can still be empty.
        if (M_str_isempty(v))
            v = t.dflt;
        char  buf[32];
        char *owned = nullptr;
        const char *val = v;
        switch (t.e) {
            case enc::text:
                // The load identifier is handed out even when the tag is unchanged, because
                // ld_term_write also has to record it when nothing needs writing. A string from an
                // earlier call is freed first; the new one belongs to the caller.
                if (loadid != nullptr && t.field == QX_LOAD_EMV_LOADID) {
                    M_free(*loadid);
                    *loadid = M_strdup(v);
                }
                if (M_str_isempty(v))
                    continue;
                owned = text_hex(v);
                val   = owned;
                break;
            case enc::amount32:
            case enc::amount_bcd:
                if (!amount_value(dev, aid, t.tag, v, t.e == enc::amount32, buf, sizeof(buf)))
                    return -1;
                val = buf;
                break;
            default:
                // Hex needs whole bytes, so an odd number of digits gets a zero in front: a
                // currency code "840" becomes "0840". Without it the comparison with the reader's
                // "0840" would also fail.
                if (M_str_len(v) % 2 != 0) {
                    M_asprintf(&owned, "0%s", v);
                    val = owned;
                }
                break;
        }
        if (!M_str_caseeq(val, cur(now, t.tag)))
            c.add(dev, t.tag, val);
        M_free(owned);
    }
    return static_cast<ssize_t>(c.n);
}

// ---- the lists to load ----

M_list_str_t *aids_to_load(QX_dev_t *dev)
{
    // The order of this list is the order of loading. The caller owns the list and frees it, or
    // hands it to the store as ld_empty does.
    M_list_str_t *out  = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_t *rids = QX_load_get_rids(dev->load);
    bool          any_contact = false;
    for (size_t i = 0; rids != nullptr && i < M_list_str_len(rids); i++) {
        M_list_str_t *a = QX_load_get_aids(dev->load, M_list_str_at(rids, i), QX_LOAD_IFACE_CONTACT);
        any_contact     = any_contact || (a != nullptr && M_list_str_len(a) != 0);
        M_list_str_destroy(a);
    }
    // Without a single contact AID in the configuration, the MSD contactless AIDs are put in
    // front. Those the configuration also names are not added again below.
    if (!any_contact) {
        M_list_str_t *msd = QX_icc_all_msd_cless_aids();
        for (size_t i = 0; msd != nullptr && i < M_list_str_len(msd); i++)
            M_list_str_insert(out, M_list_str_at(msd, i));
        M_list_str_destroy(msd);
    }
    for (size_t i = 0; rids != nullptr && i < M_list_str_len(rids); i++) {
        M_list_str_t *a =
            QX_load_get_aids(dev->load, M_list_str_at(rids, i), QX_LOAD_IFACE_CONTACT | QX_LOAD_IFACE_CONTACTLESS);
        for (size_t k = 0; a != nullptr && k < M_list_str_len(a); k++) {
            const char *x = M_list_str_at(a, k);
            // An AID may be listed for both interfaces or may already be in from the MSD list. It
            // must appear once, since ld_empty and ld_aid_next assign one slot per entry.
            if (!index_case(out, x, nullptr))
                M_list_str_insert(out, x);
        }
        M_list_str_destroy(a);
    }
    M_list_str_destroy(rids);
    return out;
}

M_list_t *aid_slots(QX_dev_t *dev) { return store_get<M_list_t>(dev, QX_CROS_KEY_AID_SLOTS); }

// ---- load: terminal tags ----

enum : uint64_t {
    // The numbers set the order of the load: a handler that returns NEXT without setting *next
    // goes on to the following state. The write loops set *next to go back, and the terminal write
    // comes after the AIDs and the keys.
    L_TERM_REQ   = 6,
    L_TERM_RX    = 7,
    L_AIDS       = 8,
    L_EMPTY      = 9,
    L_AID_NEXT   = 10,
    L_AID_RX     = 11,
    L_BLANK_NEXT = 12,
    L_BLANK_RX   = 13,
    L_CAPKS      = 14,
    L_TERM_WRITE = 15,
    L_TERM_WR_RX = 16,
    L_RESET      = 17
};

// The terminal tags to read.
M_buf_t *term_tag_list(QX_dev_t *dev)
{
    // Builds one hex string of tag names, "9F4E5F2A5F36" and so on, which is sent as the value of
    // DF0A. A tag compared later but not requested here would read as empty and be written again
    // at each load.
    M_buf_t *b = M_buf_create();
    for (const auto &t : k_term) {
        if (M_str_eq(t.tag, "DF840E") && is_wp3(dev))
            continue;
        M_buf_add_str(b, t.tag);
    }
    M_buf_add_str(b, "DF18DF19");
    return b;
}

// The same command serves terminal and AID tags. Without a slot number in DF837C, as here, it asks
// for the terminal's.
status_t ld_term_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    QX_cros_set_cancel_cmd(dev, QX_CROS_CMD_EMV_SETTING);
    M_buf_t *tags = term_tag_list(dev);
    M_buf_t *b    = M_buf_create();
    M_tlv_add_hex(b, "DF0A", M_buf_peek(tags));
    M_buf_cancel(tags);
    return QX_cros_send_buf_merge(dev, next, QX_CROS_CMD_EMV_SETTING, b, 5000, "terminal tags");
}

// Receives the expected answer, skipping cancel results and 0x030A.
status_t rx(QX_dev_t *dev, uint64_t *next, uint16_t code, M_parser_t **p, const char *what)
{
    return QX_cros_receive_expected(dev, next, code, p, what);
}

status_t ld_term_rx(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = rx(dev, next, QX_CROS_CMD_EMV_SETTING_RESP, &p, "terminal tags");
    if (st != NEXT)
        return st;
    M_hash_dict_t *t = setting_tags(p);
    M_parser_destroy(p);
    QX_cros_log_tags_map(dev, QX_LOG_DEBUG, "Previously loaded terminal tags:", t);
    // Kept in the store until ld_term_write, which runs only after the AIDs and the keys are done.
    store_put(dev, QX_CROS_KEY_TERM_TAGS, t, dict_destroy);
    return NEXT;
}

// ---- "get aid list" ----

enum : uint64_t { G_REQ = 1, G_RX = 2, G_LOOP = 3, G_TAGS_REQ = 4, G_TAGS_RX = 5 };

status_t ga_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    QX_cros_set_cancel_cmd(dev, 0x8288);
    return QX_cros_send(dev, next, 0x8288, nullptr, 0, 5000);
}

status_t ga_rx(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = rx(dev, next, 0x0289, &p, "AID list");
    if (st != NEXT)
        return st;
    // A missing status is -1 and also ends here, so an answer without DE is not mistaken for an
    // empty list.
    if (answer_status(p) != 0) {
        M_parser_destroy(p);
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to retrieve list of AID's from device");
        return ERROR;
    }
    M_list_t   *list = rec_list(aid_free, false);
    M_parser_t *walk = M_parser_create_const(M_parser_peek(p), M_parser_len(p), 0);
    for (;;) {
        char        tag[16];
        M_parser_t *v = M_tlv_parser_read_tag(walk, tag, sizeof(tag));
        if (v == nullptr)
            break;
        if (M_str_caseeq(tag, "FF8240")) {
            char          *h = to_hex(M_parser_peek(v), M_parser_len(v));
            M_hash_dict_t *t = M_tlv_parse_tlv(h, nullptr, 0);
            M_free(h);
            // In this list DF24 carries the slot number. In the tags of an AID the same tag is an
            // amount limit, so the two must not be mixed up.
            const char *slot = t != nullptr ? M_tlv_tag_get_data_raw(t, "DF24") : nullptr;
            const char *aid  = t != nullptr ? M_tlv_tag_get_data_raw(t, "9F06") : nullptr;
            uint64_t    s    = 0;
            // Entries without a slot or an AID are passed over and do not fail the load. Eight hex
            // digits are the most that fit the 32-bit slot.
            if (!M_str_isempty(slot) && !M_str_isempty(aid) && M_str_len(slot) <= 8 &&
                M_str_to_uint64_ex(slot, M_str_len(slot), 16, &s, nullptr) == M_STR_INT_SUCCESS) {
                QX_dev_log(dev, QX_LOG_DEBUG, "AID: %u %s", static_cast<unsigned>(s), aid);
                M_list_insert(list, aid_new(aid, static_cast<uint32_t>(s)));
            }
            M_hash_dict_destroy(t);
        }
        M_parser_destroy(v);
    }
    M_parser_destroy(walk);
    M_parser_destroy(p);
    store_put(dev, QX_CROS_KEY_AID_SLOTS, list, list_destroy);
    return NEXT;
}

status_t ga_loop(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_log(dev, QX_LOG_INFO, "Querying device for per-AID tags");
    // The AID and key loops all count with this one index, so each loop has to set it to 0 before
    // it starts, and two of them cannot run nested.
    key_set_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    return NEXT;
}

void add_slot_number(M_buf_t *b, uint32_t slot)
{
    // The number goes out one higher than listed, as four bytes with the highest first: slot 0 is
    // sent as 00 00 00 01 and slot 4 as 00 00 00 05.
    unsigned char s[4] = {static_cast<unsigned char>((slot + 1) >> 24), static_cast<unsigned char>((slot + 1) >> 16),
                          static_cast<unsigned char>((slot + 1) >> 8), static_cast<unsigned char>(slot + 1)};
    M_tlv_add(b, "DF837C", s, 4);
}

// The tags read from an AID slot: 9F06, the generated tags of the AID's
// brand and the ten AID tags.
M_buf_t *aid_tag_list(const char *aid)
{
    M_buf_t *b     = M_buf_create();
    // The brand tests mirror those in generated() and must change together with them. The brand is
    // that of the AID now in the slot, not of the one that may be loaded into it later.
    uint32_t brand = QX_icc_brand(aid);
    M_buf_add_str(b, "9F06");
    if (brand & (2 | 32))
        M_buf_add_str(b, "9F66");
    if (brand & 16)
        M_buf_add_str(b, "9F6D");
    if (brand & (4 | 128))
        M_buf_add_str(b, "DF1B");
    if (brand & 4)
        M_buf_add_str(b, "9F1D");
    M_buf_add_str(b, "DF24");
    if (brand & 4)
        M_buf_add_str(b, "DF25");
    M_buf_add_str(b, "9F2A");
    for (const auto &t : k_aid)
        M_buf_add_str(b, t.tag);
    return b;
}

status_t ga_tags_req(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    M_list_t *list = aid_slots(dev);
    uint64_t  idx  = key_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    size_t    n    = list != nullptr ? M_list_len(list) : 0;
    // DONE ends the "get aid list" machine, and the load goes on with ld_empty. The index is not
    // advanced here but in ga_tags_rx, so request and answer refer to the same record.
    if (idx >= n) {
        QX_dev_log(dev, QX_LOG_INFO, "Finished reading per-AID tags");
        return DONE;
    }
    auto *r = static_cast<const aid_rec *>(M_list_at(list, idx));
    QX_dev_log(dev, QX_LOG_INFO, "  AID %s (%d of %d)", r->aid, static_cast<int>(idx + 1), static_cast<int>(n));
    QX_cros_set_cancel_cmd(dev, QX_CROS_CMD_EMV_SETTING);
    M_buf_t *b = M_buf_create();
    add_slot_number(b, r->slot);
    M_buf_t *tags = aid_tag_list(r->aid);
    M_tlv_add_hex(b, "DF0A", M_buf_peek(tags));
    M_buf_cancel(tags);
    return QX_cros_send_buf_merge(dev, next, QX_CROS_CMD_EMV_SETTING, b, 5000, "AID tags");
}

status_t ga_tags_rx(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = rx(dev, next, QX_CROS_CMD_EMV_SETTING_RESP, &p, "AID tags");
    if (st != NEXT)
        return st;
    M_list_t *list = aid_slots(dev);
    uint64_t  idx  = key_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    // The index and the list live in the store between request and answer, so they are checked
    // again before the record is changed.
    if (list == nullptr || idx >= M_list_len(list)) {
        M_parser_destroy(p);
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Current AID index (%d) is out-of-bounds", static_cast<int>(idx));
        return ERROR;
    }
    // The list returns const pointers. The record is changed in place, which does not disturb the
    // list since it is not sorted.
    auto *r = static_cast<aid_rec *>(const_cast<void *>(M_list_at(list, idx)));
    M_hash_dict_destroy(r->tags);
    r->tags = setting_tags(p);
    M_parser_destroy(p);
    QX_cros_log_tags_map(dev, QX_LOG_DEBUG, "Previously loaded AID tags:", r->tags);
    // Moved on only after the tags are stored. Going back to the request state makes this a loop
    // that ga_tags_req ends.
    key_set_uint(dev, QX_CROS_KEY_LOAD_INDEX, idx + 1);
    *next = G_TAGS_REQ;
    return NEXT;
}

// ---- AIDs ----

status_t ld_empty(void *data, uint64_t *)
{
    QX_dev_t *dev   = dev_of(data);
    M_list_t *slots = aid_slots(dev);
    if (slots == nullptr || M_list_len(slots) == 0) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Loaded firmware does not have any AID's that we can overwrite");
        return ERROR;
    }
    // Splits the slots in two: the stored slot list keeps those whose AID will be loaded, and
    // free_list gets the blank and the unwanted ones. Later steps draw new slots from free_list,
    // and what is left there is blanked.
    M_list_t     *free_list = rec_list(aid_free, false);
    M_list_str_t *load      = aids_to_load(dev);
    // A working copy from which each matched AID is struck off. If two slots hold the same AID,
    // the first is kept and the second finds no match any more and becomes free.
    M_list_str_t *pending   = M_list_str_duplicate(load);
    for (size_t i = 0; i < M_list_len(slots);) {
        auto *r = static_cast<const aid_rec *>(M_list_at(slots, i));
        if (aid_empty(r)) {
            // Taking a record out moves the next one to index i, so i advances only in the branch
            // that keeps the slot.
            M_list_insert(free_list, M_list_take_at(slots, i));
            continue;
        }
        size_t at = 0;
        if (index_case(pending, r->aid, &at)) {
            M_list_str_remove_at(pending, at);
            i++;
            continue;
        }
        QX_dev_log(dev, QX_LOG_INFO, "Marking slot %d as available (had %s)", static_cast<int>(r->slot), r->aid);
        M_list_insert(free_list, M_list_take_at(slots, i));
    }
    M_list_str_destroy(pending);
    store_put(dev, QX_CROS_KEY_AID_FREE, free_list, list_destroy);
    store_put(dev, QX_CROS_KEY_AIDS, load, strlist_destroy);
    key_set_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    QX_dev_log(dev, QX_LOG_INFO, "Starting per-AID loading ...");
    return NEXT;
}

status_t ld_aid_next(void *data, uint64_t *next)
{
    QX_dev_t     *dev   = dev_of(data);
    M_list_str_t *load  = store_get<M_list_str_t>(dev, QX_CROS_KEY_AIDS);
    M_list_t     *slots = aid_slots(dev);
    M_list_t     *freel = store_get<M_list_t>(dev, QX_CROS_KEY_AID_FREE);
    uint64_t      idx   = key_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    size_t        n     = load != nullptr ? M_list_str_len(load) : 0;
    // With the list used up the machine turns to the slots that are still free. An empty list of
    // AIDs comes here at once, and the slots are then just blanked.
    if (idx >= n) {
        QX_dev_log(dev, QX_LOG_INFO, "Finished per-AID loading");
        QX_dev_log(dev, QX_LOG_INFO, "Starting empty AID cleanup ...");
        *next = L_BLANK_NEXT;
        return NEXT;
    }
    // Advanced before the write, so while the answer is awaited the AID being written is at index
    // - 1. ld_aid_rx relies on that for its error text.
    key_set_uint(dev, QX_CROS_KEY_LOAD_INDEX, idx + 1);
    const char *aid = M_list_str_at(load, idx);
    QX_dev_log(dev, QX_LOG_INFO, "  AID %s (%d of %d)", aid, static_cast<int>(idx + 1), static_cast<int>(n));
    aid_rec *slot = nullptr;
    for (size_t i = 0; i < M_list_len(slots) && slot == nullptr; i++) {
        auto *r = static_cast<aid_rec *>(const_cast<void *>(M_list_at(slots, i)));
        if (M_str_caseeq(r->aid, aid))
            slot = r;
    }
    if (slot == nullptr) {
        // The free slot that needs the fewest changes.
        ssize_t best = -1;
        size_t  at   = 0;
        // Counts, without writing, what each free slot would need. With 14, 9 and 9 changes the
        // second slot is taken: the fewest win, and the first of equals stays.
        for (size_t i = 0; freel != nullptr && i < M_list_len(freel); i++) {
            auto   *r = static_cast<const aid_rec *>(M_list_at(freel, i));
            ssize_t c = add_tags_if_different(dev, aid, r->tags, nullptr, nullptr);
            // The amount that did not fit has already been logged with its tag, so the error is
            // just passed on.
            if (c < 0)
                return ERROR;
            if (best < 0 || c < best) {
                best = c;
                at   = i;
            }
        }
        // A negative count has returned above, so this can only mean that the free list is empty.
        if (best < 0) {
            // More AIDs than slots: nothing is written for this AID.
            QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR,
                              "Can't load AID %s, out of room. Only %zu AID's can be stored on this device", aid,
                              M_list_len(slots) + (freel != nullptr ? M_list_len(freel) : 0));
            return ERROR;
        }
        // The record changes lists before the write. Left in the free list, the slot would be
        // blanked by ld_blank_next after the AID had been loaded into it.
        slot = static_cast<aid_rec *>(M_list_take_at(freel, at));
        M_list_insert(slots, slot);
        QX_dev_log(dev, QX_LOG_INFO, "    Saving %s to empty AID slot %d", aid, static_cast<int>(slot->slot));
    }
    M_buf_t *tags = M_buf_create();
    ssize_t  c    = add_tags_if_different(dev, aid, slot->tags, tags, nullptr);
    // With 0 changes the slot already matches and the machine goes straight to the next AID
    // without a message.
    if (c <= 0) {
        M_buf_cancel(tags);
        if (c < 0)
            return ERROR;
        *next = L_AID_NEXT;
        return NEXT;
    }
    M_buf_t *e1 = M_buf_create();
    // The slot number comes first, then the changed tags, all wrapped in one E1. Tags that are
    // equal are not sent and keep their values in the reader.
    add_slot_number(e1, slot->slot);
    M_buf_add_bytes(e1, M_buf_peek(tags), M_buf_len(tags));
    M_buf_cancel(tags);
    M_tlv_wrap_buf(e1, "E1");
    // The reader now holds this AID.
    M_free(slot->aid);
    slot->aid = M_strdup(aid);
    QX_cros_set_cancel_cmd(dev, 0x8272);
    *next = L_AID_RX;
    return QX_cros_send_buf_merge(dev, next, 0x8272, e1, 60000, "AID write");
}

// Common receiver for the three writes sent with 0x8272: AID, blank AID and terminal. It sets
// *status only when it returns NEXT, and logs the entries for single tags before the answer is
// freed. The caller decides what a bad status means.
status_t write_rx(QX_dev_t *dev, uint64_t *next, const char *what, int *status)
{
    M_parser_t *p  = nullptr;
    status_t    st = rx(dev, next, 0x0273, &p, what);
    if (st != NEXT)
        return st;
    *status = answer_status(p);
    log_status_list(dev, p, QX_LOG_ERROR);
    M_parser_destroy(p);
    return NEXT;
}

status_t ld_aid_rx(void *data, uint64_t *next)
{
    QX_dev_t *dev    = dev_of(data);
    int       status = -1;
    status_t  st     = write_rx(dev, next, "AID write result", &status);
    if (st != NEXT)
        return st;
    // A refused AID ends the whole load. Slots written before it keep their new content, and the
    // terminal tags are not reached.
    if (status != 0) {
        M_list_str_t *load = store_get<M_list_str_t>(dev, QX_CROS_KEY_AIDS);
        uint64_t      idx  = key_uint(dev, QX_CROS_KEY_LOAD_INDEX, 1);
        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "load failed, bad parameter(s) for AID %s",
                          load != nullptr && idx >= 1 ? M_list_str_at(load, idx - 1) : "");
        return ERROR;
    }
    *next = L_AID_NEXT;
    return NEXT;
}

status_t ld_blank_next(void *data, uint64_t *next)
{
    QX_dev_t *dev   = dev_of(data);
    M_list_t *freel = store_get<M_list_t>(dev, QX_CROS_KEY_AID_FREE);
    for (;;) {
        if (freel == nullptr || M_list_len(freel) == 0) {
            QX_dev_log(dev, QX_LOG_INFO, "Finished empty AID cleanup.");
            *next = L_CAPKS;
            return NEXT;
        }
        auto *r = static_cast<const aid_rec *>(M_list_first(freel));
        if (!aid_empty(r))
            break;
        // Slots that were blank from the start need no message, so their records are just dropped.
        // The loop stops at the first one that still holds an AID, or leaves when the list is
        // empty.
        M_list_remove_first(freel);
    }
    auto *r = static_cast<const aid_rec *>(M_list_first(freel));
    QX_dev_log(dev, QX_LOG_INFO, "    Emptying from slot %d", static_cast<int>(r->slot));
    M_buf_t *e1 = M_buf_create();
    add_slot_number(e1, r->slot);
    // Only the AID is overwritten. The slot's other tags stay in the reader, and the next load
    // reads them again as the base for choosing a slot.
    M_tlv_add_hex(e1, "9F06", "FFFFFFFFFFFFFFFFFFFF");
    M_tlv_wrap_buf(e1, "E1");
    QX_cros_set_cancel_cmd(dev, 0x8272);
    *next = L_BLANK_RX;
    return QX_cros_send_buf_merge(dev, next, 0x8272, e1, 60000, "AID blank");
}

status_t ld_blank_rx(void *data, uint64_t *next)
{
    QX_dev_t *dev    = dev_of(data);
    int       status = -1;
    status_t  st     = write_rx(dev, next, "AID blank result", &status);
    if (st != NEXT)
        return st;
    M_list_t *freel = store_get<M_list_t>(dev, QX_CROS_KEY_AID_FREE);
    // The request left the record at the head of the list, so the first one is the slot just
    // written.
    auto     *r     = freel != nullptr ? static_cast<const aid_rec *>(M_list_first(freel)) : nullptr;
    if (status != 0) {
        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "load failed, couldn't empty AID %s from slot %d",
                          r != nullptr ? r->aid : "", r != nullptr ? static_cast<int>(r->slot) : -1);
        return ERROR;
    }
    // Dropped only after the reader confirmed the write. This is what lets the blanking loop move
    // on and end.
    if (freel != nullptr)
        M_list_remove_first(freel);
    *next = L_BLANK_NEXT;
    return NEXT;
}

// ---- terminal write ----

status_t ld_term_write(void *data, uint64_t *next)
{
    QX_dev_t      *dev    = dev_of(data);
    M_hash_dict_t *now    = store_get<M_hash_dict_t>(dev, QX_CROS_KEY_TERM_TAGS);
    M_buf_t       *tags   = M_buf_create();
    char          *loadid = nullptr;
    // Runs as the last write of the load. The load identifier is one of these tags, so a load that
    // fails at an AID or a key leaves the reader with its former identifier.
    ssize_t        c      = add_tags_if_different(dev, nullptr, now, tags, &loadid);
    if (c < 0) {
        M_buf_cancel(tags);
        M_free(loadid);
        return ERROR;
    }
    // Nothing differs, so the write and its answer are skipped by jumping to the reset state. The
    // identifier is still recorded, since the reader's matches it.
    if (c == 0) {
        M_buf_cancel(tags);
        // The reader already holds this configuration.
        if (!M_str_isempty(loadid))
            M_hash_dict_insert(info_dict(dev), "loadid", loadid);
        M_free(loadid);
        QX_dev_log(dev, QX_LOG_INFO, "Term params on device are already correct, skipping term param load");
        *next = L_RESET;
        return NEXT;
    }
    // The load identifier is kept only once the reader took the write (the
    // display-text key is free during a load and carries it until then).
    key_set_str(dev, QX_CROS_KEY_TEXT, loadid != nullptr ? loadid : "");
    M_free(loadid);
    M_tlv_wrap_buf(tags, "E1");
    QX_cros_set_cancel_cmd(dev, 0x8272);
    return QX_cros_send_buf_merge(dev, next, 0x8272, tags, 60000, "terminal write");
}

status_t ld_term_wr_rx(void *data, uint64_t *next)
{
    QX_dev_t *dev    = dev_of(data);
    int       status = -1;
    status_t  st     = write_rx(dev, next, "terminal write result", &status);
    if (st != NEXT)
        return st;
    if (status != 0) {
        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "load failed, bad terminal parameter");
        return ERROR;
    }
    // Empty when no identifier is configured; the information then keeps the entry it had.
    const char *loadid = key_str(dev, QX_CROS_KEY_TEXT);
    if (!M_str_isempty(loadid))
        M_hash_dict_insert(info_dict(dev), "loadid", loadid);
    return NEXT;
}

// Both ways out of the terminal step end here, with or without a write. The result is set before
// the shared handler takes over and decides the status that is returned.
status_t ld_reset(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    dev->result   = QX_RESULT_SUCCESS;
    return QX_cros_state_reset_cancel(data, next);
}

// ---- CA public keys ----

enum : uint64_t {
    // States 1 to 4 belong to the inner "get capk list" machine and 5 to 10 to "load capks". A
    // *next set by a handler must name a state of the machine it runs in.
    K_LIST_REQ   = 1,
    K_LIST_RX    = 2,
    K_DETAIL_REQ = 3,
    K_DETAIL_RX  = 4,
    K_GET        = 5,
    K_EMPTY      = 6,
    K_NEXT       = 7,
    K_RX         = 8,
    K_BLANK_NEXT = 9,
    K_BLANK_RX   = 10
};

M_list_t *capk_slots(QX_dev_t *dev) { return store_get<M_list_t>(dev, QX_CROS_KEY_CAPK_SLOTS); }

status_t gk_list_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_list_t *l   = capk_slots(dev);
    // The handler runs once per part of the list, so the list is created on the first pass and
    // then added to.
    if (l == nullptr) {
        l = rec_list(capk_free, true);
        store_put(dev, QX_CROS_KEY_CAPK_SLOTS, l, list_destroy);
    }
    QX_cros_set_cancel_cmd(dev, 0x8280);
    // Sends how many keys are already known: 0 at first, then for example 0A once ten are listed.
    // gk_list_rx comes back here as long as an answer brings new slots.
    unsigned char d[] = {0xDF, 0x82, 0x4A, 0x01, static_cast<unsigned char>(M_list_len(l) & 0xFF)};
    return QX_cros_send(dev, next, 0x8280, d, sizeof(d), 5000);
}

status_t gk_list_rx(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = rx(dev, next, 0x0281, &p, "CAPK list");
    if (st != NEXT)
        return st;
    if (answer_status(p) != 0) {
        M_parser_destroy(p);
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to retrieve list of CAPK's from device");
        return ERROR;
    }
    M_list_t *l       = capk_slots(dev);
    // Highest slot known before this answer, or -1 at the first one. It is taken before the walk
    // because the walk adds records to the list.
    int       highest = M_list_len(l) != 0 ? static_cast<const capk_rec *>(M_list_last(l))->slot : -1;
    bool      added   = false;
    bool      over    = false;
    char     *outer   = element_hex(p, "FF8241");
    M_parser_destroy(p);
    size_t   n = 0;
    uint8_t *b = M_str_isempty(outer) ? nullptr : M_bincodec_decode_alloc(outer, M_str_len(outer), &n, M_BINCODEC_HEX);
    M_free(outer);
    // An answer without keys is walked as an empty parser. The loop then ends at once with nothing
    // added, which also ends the requests.
    M_parser_t *walk = M_parser_create_const(b != nullptr ? b : reinterpret_cast<const uint8_t *>(""), n, 0);
    status_t    res  = NEXT;
    for (;;) {
        char        tag[16];
        M_parser_t *v = M_tlv_parser_read_tag(walk, tag, sizeof(tag));
        if (v == nullptr)
            break;
        if (M_str_caseeq(tag, "FF8242")) {
            char           err[128] = {0};
            char          *h        = to_hex(M_parser_peek(v), M_parser_len(v));
            M_hash_dict_t *t        = M_str_isempty(h) ? nullptr : M_tlv_parse_tlv(h, err, sizeof(err));
            M_free(h);
            if (t == nullptr) {
                QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "error parsing TLV tags: %s", err);
                res = ERROR;
            } else {
                const char *rid  = cur(t, "DF824B");
                const char *idx  = cur(t, "9F22");
                const char *slot = cur(t, "DF824A");
                // 256 stands for an unreadable slot. capk_new refuses it, so a bad slot and a bad
                // RID or index take the same error path.
                uint64_t    s    = 256;
                if (M_str_isempty(slot) || M_str_len(slot) > 4 ||
                    M_str_to_uint64_ex(slot, M_str_len(slot), 16, &s, nullptr) != M_STR_INT_SUCCESS)
                    s = 256;
                capk_rec *r = capk_new(rid, idx, static_cast<unsigned>(s));
                if (r == nullptr) {
                    QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Couldn't retrieve loaded CAPK from slot %s (%s - %s)",
                                      slot, rid, idx);
                    res = ERROR;
                } else {
                    bool listed = false;
                    // Includes the records this same answer has added, so a slot that is repeated
                    // within one answer is recognised too.
                    for (size_t i = 0; i < M_list_len(l); i++)
                        listed = listed || static_cast<const capk_rec *>(M_list_at(l, i))->slot == r->slot;
                    // A slot that was known before this answer means that the reader has started
                    // over, so the list is complete. With slots 0 to 9 known, an answer that
                    // begins with slot 0 stops here. A slot repeated within the answer is dropped
                    // without stopping, and a new one is added.
                    if (static_cast<int>(r->slot) <= highest && listed) {
                        over = true;
                        capk_free(r);
                    } else if (!listed) {
                        QX_dev_log(dev, QX_LOG_DEBUG, "CAPK List: %2d (%s - %s)", r->slot, r->rid, r->index);
                        M_list_insert(l, r);
                        added = true;
                    } else {
                        capk_free(r);
                    }
                }
                M_hash_dict_destroy(t);
            }
        }
        M_parser_destroy(v);
        if (res != NEXT || over)
            break;
    }
    M_parser_destroy(walk);
    M_free(b);
    if (res != NEXT)
        return res;
    // Asks again only if this answer added a slot and did not start over. As each repeat adds at
    // least one of 256 possible slots, the requests come to an end.
    if (added && !over) {
        *next = K_LIST_REQ;
        return NEXT;
    }
    key_set_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    QX_dev_log(dev, QX_LOG_INFO, "Requesting CAPK details:");
    *next = K_DETAIL_REQ;
    return NEXT;
}

status_t gk_detail_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    M_list_t *l   = capk_slots(dev);
    uint64_t  idx = key_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    // DONE returns to the outer machine, which goes on with lk_empty. A reader without keys comes
    // here at once.
    if (idx >= M_list_len(l)) {
        QX_dev_log(dev, QX_LOG_INFO, "Finished obtaining CAPK details");
        return DONE;
    }
    auto *r = static_cast<const capk_rec *>(M_list_at(l, idx));
    QX_dev_log(dev, QX_LOG_INFO, "  CAPK %d (%s - %s) (%d of %d)", r->slot, r->rid, r->index,
               static_cast<int>(idx + 1), static_cast<int>(M_list_len(l)));
    QX_cros_set_cancel_cmd(dev, 0x8282);
    unsigned char d[] = {0xDF, 0x82, 0x4A, 0x01, r->slot};
    return QX_cros_send(dev, next, 0x8282, d, sizeof(d), 5000);
}

status_t gk_detail_rx(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = rx(dev, next, 0x0283, &p, "CAPK detail");
    if (st != NEXT)
        return st;
    M_list_t *l   = capk_slots(dev);
    uint64_t  idx = key_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    if (idx >= M_list_len(l)) {
        M_parser_destroy(p);
        QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "Current CAPK loop index (%d) is out-of-bounds",
                          static_cast<int>(idx));
        return ERROR;
    }
    auto *r = static_cast<capk_rec *>(const_cast<void *>(M_list_at(l, idx)));
    if (answer_status(p) != 0) {
        M_parser_destroy(p);
        QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR, "Error getting CAPK details from slot %d: (%s - %s)", r->slot,
                          r->rid, r->index);
        return ERROR;
    }
    char          *h = element_hex(p, "FF8242");
    M_parser_destroy(p);
    // An answer without details leaves t null. cur() turns that into empty strings, so the key
    // counts as different from the one in the load data and is written again.
    M_hash_dict_t *t = M_str_isempty(h) ? nullptr : M_tlv_parse_tlv(h, nullptr, 0);
    M_free(h);
    // The strings are freed before they are set, so a record that already had details does not
    // leak them.
    M_free(r->exponent);
    M_free(r->modulus);
    M_free(r->checksum);
    r->exponent = M_strdup(cur(t, "DF824D"));
    r->modulus  = M_strdup(cur(t, "DF824E"));
    r->checksum = M_strdup(cur(t, "DF824F"));
    M_hash_dict_destroy(t);
    QX_dev_log(dev, QX_LOG_DEBUG, "    exponent: %s", r->exponent);
    QX_dev_log(dev, QX_LOG_DEBUG, "    modulus:  %s", r->modulus);
    QX_dev_log(dev, QX_LOG_DEBUG, "    checksum: %s", r->checksum);
    // Advanced after the details are stored, so the request and this answer work on the same
    // record.
    key_set_uint(dev, QX_CROS_KEY_LOAD_INDEX, idx + 1);
    *next = K_DETAIL_REQ;
    return NEXT;
}

// Gives the keys as 18-character strings, the form that capk_rec::key has, so the two can be
// compared directly. On a malformed RID or index the error is logged and *bad set; the list
// returned is then incomplete but still has to be freed by the caller.
M_list_str_t *keys_to_load(QX_dev_t *dev, bool *bad)
{
    *bad              = false;
    M_list_str_t *out  = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_t *rids = QX_load_capks_rids(dev->load);
    for (size_t i = 0; rids != nullptr && i < M_list_str_len(rids) && !*bad; i++) {
        const char   *rid = M_list_str_at(rids, i);
        M_list_str_t *ix  = QX_loaddata_capk_key_indexes(dev->load, rid);
        for (size_t k = 0; ix != nullptr && k < M_list_str_len(ix); k++) {
            char key[19];
            if (!make_key_str(key, sizeof(key), rid, M_list_str_at(ix, k))) {
                QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "bad CAPK in loading data, rid=%s key=%s", rid,
                                  M_list_str_at(ix, k));
                *bad = true;
                break;
            }
            M_list_str_insert(out, key);
        }
        M_list_str_destroy(ix);
    }
    M_list_str_destroy(rids);
    return out;
}

status_t lk_empty(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_list_t *l   = capk_slots(dev);
    // Slot numbers missing below the highest listed slot are free.
    if (M_list_len(l) != 0) {
        // With slots 0, 1 and 4 listed, 2 and 3 are added as blank records. The new ones lie below
        // the highest, so the limit of the loop stays valid while the list grows.
        unsigned highest = static_cast<const capk_rec *>(M_list_last(l))->slot;
        for (unsigned s = 0; s < highest; s++) {
            bool listed = false;
            for (size_t i = 0; i < M_list_len(l) && !listed; i++)
                listed = static_cast<const capk_rec *>(M_list_at(l, i))->slot == s;
            if (listed)
                continue;
            QX_dev_log(dev, QX_LOG_INFO, "Marking CAPK slot %u as available (empty)", s);
            // An RID of ten zeros is the mark of a blank key. lk_blank_next recognises it and
            // sends nothing for such a slot.
            M_list_insert(l, capk_new("0000000000", "01", s));
        }
    }
    bool          bad  = false;
    M_list_str_t *load = keys_to_load(dev, &bad);
    if (bad) {
        M_list_str_destroy(load);
        return ERROR;
    }
    // Works like ld_empty: each wanted key keeps the first slot that holds it, and a second slot
    // with the same key becomes free. The index stays put when a record is taken out.
    M_list_str_t *pending = M_list_str_duplicate(load);
    // Sorted, so lk_next fills the lowest free slot first.
    M_list_t     *freel   = rec_list(capk_free, true);
    for (size_t i = 0; i < M_list_len(l);) {
        auto  *r  = static_cast<const capk_rec *>(M_list_at(l, i));
        size_t at = 0;
        if (index_case(pending, r->key, &at)) {
            M_list_str_remove_at(pending, at);
            i++;
            continue;
        }
        if (!M_str_eq(r->rid, "0000000000"))
            QX_dev_log(dev, QX_LOG_INFO, "Marking CAPK slot %d as available (had %s - %s)", r->slot, r->rid, r->index);
        M_list_insert(freel, M_list_take_at(l, i));
    }
    M_list_str_destroy(pending);
    store_put(dev, QX_CROS_KEY_CAPK_FREE, freel, list_destroy);
    store_put(dev, QX_CROS_KEY_CAPKS, load, strlist_destroy);
    key_set_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
    QX_dev_log(dev, QX_LOG_INFO, "Starting CAPK loading ...");
    return NEXT;
}

// Reports whether the value changed, ignoring case, and replaces the owned copy only then. lk_next
// uses the answer to decide if the key has to be written.
bool set_str(char **field_p, const char *v)
{
    if (M_str_caseeq(*field_p, v))
        return false;
    M_free(*field_p);
    *field_p = M_strdup(v);
    return true;
}

// Builds the "Host Update CAPK" data; NULL when a value is not hex.
M_buf_t *capk_update(const capk_rec *r)
{
    M_buf_t *b = M_buf_create();
    M_tlv_add_byte(b, "DF824A", r->slot);
    bool ok = M_tlv_add_hex(b, "DF824B", r->rid);
    // The index is stored with 8 digits but sent as one byte, so its last two digits are used:
    // "00000092" goes out as 92.
    ok      = ok && M_tlv_add_hex(b, "9F22", r->index + 6);
    ok      = ok && M_tlv_add_hex(b, "DF824D", r->exponent) && M_tlv_add_hex(b, "DF824E", r->modulus) &&
         M_tlv_add_hex(b, "DF824F", r->checksum);
    // Length of the modulus in bits, rounded down to whole bytes. 256 hex digits are 1024 bits,
    // sent as 04 00, and the blank key's "03" is 8 bits, sent as 00 08.
    size_t        bits   = (M_str_len(r->modulus) * 4) / 8 * 8;
    unsigned char len[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits & 0xFF)};
    ok                   = ok && M_tlv_add(b, "DF8250", len, 2);
    if (!ok) {
        M_buf_cancel(b);
        return nullptr;
    }
    return b;
}

status_t lk_next(void *data, uint64_t *next)
{
    QX_dev_t     *dev   = dev_of(data);
    M_list_str_t *load  = store_get<M_list_str_t>(dev, QX_CROS_KEY_CAPKS);
    M_list_t     *l     = capk_slots(dev);
    M_list_t     *freel = store_get<M_list_t>(dev, QX_CROS_KEY_CAPK_FREE);
    // Loops over keys that need no write without leaving the handler. A pass ends with a message
    // to the reader, an error or the step to the cleanup.
    for (;;) {
        uint64_t idx = key_uint(dev, QX_CROS_KEY_LOAD_INDEX, 0);
        if (load == nullptr || idx >= M_list_str_len(load)) {
            QX_dev_log(dev, QX_LOG_INFO, "Finished CAPK loading");
            QX_dev_log(dev, QX_LOG_INFO, "Starting empty CAPK cleanup ...");
            *next = K_BLANK_NEXT;
            return NEXT;
        }
        // Advanced first, so lk_rx finds the key it has an answer for at index - 1.
        key_set_uint(dev, QX_CROS_KEY_LOAD_INDEX, idx + 1);
        const char *key = M_list_str_at(load, idx);
        char        rid[11];
        char        index[9];
        if (M_str_len(key) != 18) {
            QX_cros_log_error(dev, QX_RESULT_INVALIDUSE, "bad key string from loading data: %s", key);
            return ERROR;
        }
        // rid has room for ten characters, so the copy stops at the end of the RID. The index
        // starts right behind it.
        M_str_cpy(rid, sizeof(rid), key);
        M_str_cpy(index, sizeof(index), key + 10);
        QX_dev_log(dev, QX_LOG_INFO, "  CAPK %s - %s", rid, index);
        capk_rec *r = nullptr;
        for (size_t i = 0; i < M_list_len(l) && r == nullptr; i++) {
            auto *x = static_cast<capk_rec *>(const_cast<void *>(M_list_at(l, i)));
            if (M_str_caseeq(x->key, key))
                r = x;
        }
        // The key is not in the reader yet, so a free slot is taken over. Its record moves to the
        // used list, which keeps lk_blank_next from erasing the key again.
        if (r == nullptr && freel != nullptr && M_list_len(freel) != 0) {
            r = static_cast<capk_rec *>(M_list_take_first(freel));
            M_list_insert(l, r);
        }
        if (r == nullptr) {
            // No free record is left, so the used list holds all known slots and the new one goes
            // behind the highest: 12 after 11, or 0 when the reader had no keys. A number above
            // 255 would not fit the one-byte slot.
            unsigned s = M_list_len(l) != 0 ? static_cast<const capk_rec *>(M_list_last(l))->slot + 1U : 0U;
            if (s > 255) {
                QX_cros_log_error(dev, QX_RESULT_DEVICE_ERROR,
                                  "Can't load CAPK %s - %s, out of room. Only %d CAPK's can be stored on this device",
                                  rid, index, 255);
                return ERROR;
            }
            r = capk_new(rid, index, s);
            M_list_insert(l, r);
        }
        // The load data's key index is the short form (two digits).
        const char *short_index = index + 6;
        // Tested before the key is copied into the record, because afterwards the two would be
        // equal. A slot that was taken over is written even if the three values happened to match.
        bool        changed     = !M_str_caseeq(r->key, key);
        M_str_cpy(r->key, sizeof(r->key), key);
        M_str_cpy(r->rid, sizeof(r->rid), rid);
        M_str_cpy(r->index, sizeof(r->index), index);
        const char *e = QX_load_capk_exponent(dev->load, rid, short_index);
        const char *m = QX_load_capk_modulus(dev->load, rid, short_index);
        const char *c = QX_load_capk_checksum(dev->load, rid, short_index);
        // set_str stands on the left of the || so that it runs each time. With the operands
        // swapped, a change found earlier would skip the copy and the old modulus or checksum
        // would be sent.
        changed       = set_str(&r->exponent, M_str_safe(e)) || changed;
        changed       = set_str(&r->modulus, M_str_safe(m)) || changed;
        changed       = set_str(&r->checksum, M_str_safe(c)) || changed;
        // The slot already holds this key with the same values, so no message is sent. Unlike the
        // tags, keys are compared in this way during a full load as well.
        if (!changed)
            continue;
        M_buf_t *b = capk_update(r);
        if (b == nullptr) {
            QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "Error while trying to write CAPK loading message for %s - %s",
                              rid, index);
            return ERROR;
        }
        QX_dev_log(dev, QX_LOG_INFO, "    dev_slot: %d", r->slot);
        QX_dev_log(dev, QX_LOG_INFO, "    exponent: %s", r->exponent);
        QX_dev_log(dev, QX_LOG_INFO, "    modulus:  %s (%llu bits)", r->modulus,
                   static_cast<unsigned long long>(M_str_len(r->modulus) * 4 / 8 * 8));
        QX_dev_log(dev, QX_LOG_INFO, "    checksum: %s", r->checksum);
        QX_cros_set_cancel_cmd(dev, 0x8286);
        *next = K_RX;
        return QX_cros_send_buf_merge(dev, next, 0x8286, b, 5000, "CAPK write");
    }
}

status_t lk_rx(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = rx(dev, next, 0x0287, &p, "CAPK write result");
    if (st != NEXT)
        return st;
    int status = answer_status(p);
    log_status_list(dev, p, QX_LOG_ERROR);
    M_parser_destroy(p);
    // The index was advanced before the write, hence idx - 1. The key is printed in its two
    // halves, the first ten characters and the rest. One refused key ends the load.
    if (status != 0) {
        M_list_str_t *load = store_get<M_list_str_t>(dev, QX_CROS_KEY_CAPKS);
        uint64_t      idx  = key_uint(dev, QX_CROS_KEY_LOAD_INDEX, 1);
        const char   *key  = load != nullptr && idx >= 1 ? M_list_str_at(load, idx - 1) : "";
        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "load failed, bad parameter(s) for CAPK %.10s - %s", key,
                          M_str_len(key) >= 18 ? key + 10 : "");
        return ERROR;
    }
    *next = K_NEXT;
    return NEXT;
}

// EMV check value of the blank key: SHA-1 over its RID, index, modulus and
// exponent as bytes (00 00 00 00 00 01 03 03). The key never changes, so
// its value is fixed (the tests check it against openssl).
constexpr const char *k_blank_checksum = "5B664F667C21F0C72869A372D9268F3E89A54FB1";

status_t lk_blank_next(void *data, uint64_t *next)
{
    QX_dev_t *dev   = dev_of(data);
    M_list_t *freel = store_get<M_list_t>(dev, QX_CROS_KEY_CAPK_FREE);
    // Drops the records that are blank already, both those the reader reported and the gaps that
    // lk_empty filled in, so only slots with an unwanted key are written.
    while (freel != nullptr && M_list_len(freel) != 0 &&
           M_str_eq(static_cast<const capk_rec *>(M_list_first(freel))->rid, "0000000000"))
        M_list_remove_first(freel);
    if (freel == nullptr || M_list_len(freel) == 0) {
        QX_dev_log(dev, QX_LOG_INFO, "Finished empty CAPK cleanup.");
        return DONE;
    }
    auto *r = static_cast<capk_rec *>(const_cast<void *>(M_list_first(freel)));
    // The record is changed in place while it is in a sorted list. That is allowed because the
    // order depends on the slot alone, and the slot stays.
    M_str_cpy(r->key, sizeof(r->key), "000000000000000001");
    M_str_cpy(r->rid, sizeof(r->rid), "0000000000");
    M_str_cpy(r->index, sizeof(r->index), "00000001");
    set_str(&r->exponent, "03");
    set_str(&r->modulus, "03");
    set_str(&r->checksum, k_blank_checksum);
    // Uses the same message as a real key. There is no separate delete command here: a slot is
    // emptied by writing the blank key over it.
    M_buf_t *b = capk_update(r);
    if (b == nullptr) {
        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "Error while trying to empty CAPK from slot %d", r->slot);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_INFO, "    Emptying CAPK from slot %d", r->slot);
    QX_cros_set_cancel_cmd(dev, 0x8286);
    *next = K_BLANK_RX;
    return QX_cros_send_buf_merge(dev, next, 0x8286, b, 5000, "CAPK blank");
}

status_t lk_blank_rx(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = rx(dev, next, 0x0287, &p, "CAPK blank result");
    if (st != NEXT)
        return st;
    int status = answer_status(p);
    log_status_list(dev, p, QX_LOG_ERROR);
    M_parser_destroy(p);
    if (status != 0) {
        QX_cros_log_error(dev, QX_RESULT_GENERICFAIL, "load failed, bad parameter(s) for empty CAPK (%s - %s)",
                          "0000000000", "01");
        return ERROR;
    }
    // The head of the list is the slot just blanked. It is removed only after the reader's
    // confirmation, and then the next one is looked for.
    M_list_t *freel = store_get<M_list_t>(dev, QX_CROS_KEY_CAPK_FREE);
    if (freel != nullptr)
        M_list_remove_first(freel);
    *next = K_BLANK_NEXT;
    return NEXT;
}

} // namespace
} // namespace zorvane::cros

using namespace zorvane::cros;

extern "C" {

// Builds the key part as a machine of its own, which QX_cros_flow_load nests as one step. It first
// reads the reader's keys, then sorts the slots into used and free, writes the changed keys and
// blanks the rest. The caller owns the result.
M_state_machine_t *QX_cros_flow_load_capks(void)
{
    M_state_machine_t *get = M_state_machine_create(0, "get capk list", k_flags);
    M_state_machine_insert_state(get, K_LIST_REQ, 0, "request list of loaded CAPK's", gk_list_req, nullptr, nullptr);
    M_state_machine_insert_state(get, K_LIST_RX, 0, "receive list of loaded CAPK's", gk_list_rx, nullptr, nullptr);
    M_state_machine_insert_state(get, K_DETAIL_REQ, 0, "request CAPK details", gk_detail_req, nullptr, nullptr);
    M_state_machine_insert_state(get, K_DETAIL_RX, 0, "receive CAPK details", gk_detail_rx, nullptr, nullptr);
    M_state_machine_t *m = M_state_machine_create(0, "load capks", k_flags);
    M_state_machine_insert_sub_state_machine(m, K_GET, 0, "request existing CAPK's", get, nullptr, nullptr, nullptr,
                                             nullptr);
    // m no longer needs get after the insert, so it is released here. The other nested machines
    // are handled the same way.
    M_state_machine_destroy(get);
    M_state_machine_insert_state(m, K_EMPTY, 0, "calculate empty CAPK slots", lk_empty, nullptr, nullptr);
    M_state_machine_insert_state(m, K_NEXT, 0, "load next CAPK", lk_next, nullptr, nullptr);
    M_state_machine_insert_state(m, K_RX, 0, "load CAPK response", lk_rx, nullptr, nullptr);
    M_state_machine_insert_state(m, K_BLANK_NEXT, 0, "load next empty CAPK slot", lk_blank_next, nullptr, nullptr);
    M_state_machine_insert_state(m, K_BLANK_RX, 0, "load empty CAPK slot response", lk_blank_rx, nullptr, nullptr);
    return m;
}

// Reads everything before it writes: terminal tags, AID list and the tags of each slot. Then it
// writes AIDs, blanks spare slots, loads the keys and writes the terminal tags last. The handlers
// pass their data on through the device's store, so a state must not move ahead of the one that
// fills its entry. The caller owns the result.
M_state_machine_t *QX_cros_flow_load(void)
{
    M_state_machine_t *get = M_state_machine_create(0, "get aid list", k_flags);
    M_state_machine_insert_state(get, G_REQ, 0, "request list of loaded AID's", ga_req, nullptr, nullptr);
    M_state_machine_insert_state(get, G_RX, 0, "receive list of loaded AID's", ga_rx, nullptr, nullptr);
    M_state_machine_insert_state(get, G_LOOP, 0, "start read aid tags loop", ga_loop, nullptr, nullptr);
    M_state_machine_insert_state(get, G_TAGS_REQ, 0, "request AID tags", ga_tags_req, nullptr, nullptr);
    M_state_machine_insert_state(get, G_TAGS_RX, 0, "receive AID tags", ga_tags_rx, nullptr, nullptr);

    M_state_machine_t *m = M_state_machine_create(0, "load", k_flags);
    M_state_machine_insert_state(m, L_TERM_REQ, 0, "request existing term params", ld_term_req, nullptr, nullptr);
    M_state_machine_insert_state(m, L_TERM_RX, 0, "receive existing term params", ld_term_rx, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, L_AIDS, 0, "request existing AID params", get, nullptr, nullptr,
                                             nullptr, nullptr);
    M_state_machine_destroy(get);
    M_state_machine_insert_state(m, L_EMPTY, 0, "calculate empty AID slots", ld_empty, nullptr, nullptr);
    M_state_machine_insert_state(m, L_AID_NEXT, 0, "load next AID", ld_aid_next, nullptr, nullptr);
    M_state_machine_insert_state(m, L_AID_RX, 0, "load AID response", ld_aid_rx, nullptr, nullptr);
    M_state_machine_insert_state(m, L_BLANK_NEXT, 0, "load next empty slot", ld_blank_next, nullptr, nullptr);
    M_state_machine_insert_state(m, L_BLANK_RX, 0, "load empty slot response", ld_blank_rx, nullptr, nullptr);
    M_state_machine_t *k = QX_cros_flow_load_capks();
    M_state_machine_insert_sub_state_machine(m, L_CAPKS, 0, "load capks", k, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(k);
    M_state_machine_insert_state(m, L_TERM_WRITE, 0, "load term params", ld_term_write, nullptr, nullptr);
    M_state_machine_insert_state(m, L_TERM_WR_RX, 0, "load term params response", ld_term_wr_rx, nullptr, nullptr);
    M_state_machine_insert_state(m, L_RESET, 0, "reset cancel command", ld_reset, nullptr, nullptr);
    return m;
}

} // extern "C"
