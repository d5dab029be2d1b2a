// XPI EMV configuration files: the CA public key files, the contact and
// contactless scheme files and the preferred-AID file, written with the INI
// writer from the handle's EMV load; and the D50 chunks that carry a file
// to the terminal, closed by the file's SHA-1.
//
// Every value from the load is checked against its field's form (hex digits
// or a decimal number) before it goes into a file, so that no value can add
// a line, a section or a key to the file.
#include "devices/drivers/xpi/qx_xpi.h"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_load.h>
#include <zorvane/tlv.h>

#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <openssl/evp.h>

namespace {

// Builds the INI files that configure EMV on the terminal and cuts a file into chunks for sending.
// The build functions that read the load share one builder: values are fetched and checked through
// it, set adds them to the INI, and the first bad value makes finish return NULL instead of a
// partial file. Helpers turn amounts, percentages and codes into the fixed-width text the keys
// take. A finished text is then passed repeatedly to QX_xpi_d50_chunk, which moves the caller's
// offset forward until it returns NULL.
enum class form { hex, digits, amount, text };

// Ties a load field id to the name used in error texts and to the form its value must have.
struct field_info {
    uint64_t    id;
    const char *name;
    form        f;
};

// An id read through builder::field needs an entry here for its value to be checked against a form
// and for the error text to name it.
constexpr field_info k_fields[] = {
    {2, "countrycode", form::digits},           {3, "currencycode", form::digits},
    {4, "currencyexp", form::digits},           {5, "offline_floor_limit", form::amount},
    {6, "ctls_floor_limit", form::amount},      {7, "ctls_nocvm_limit", form::amount},
    {8, "termtype", form::digits},              {9, "termcaps", form::hex},
    {10, "addltermcaps", form::hex},            {11, "default_tdol", form::hex},
    {12, "default_ddol", form::hex},            {13, "target_percent_random", form::digits},
    {14, "threshold_value_biased", form::amount}, {15, "max_percent_biased", form::digits},
    {16, "tac_default", form::hex},             {17, "tac_online", form::hex},
    {18, "tac_deny", form::hex},                {19, "partial_matching", form::text},
    {20, "aid_version", form::hex},             {29, "pinbypass_allowed", form::text},
};

// NULL means that the id has no entry; builder::field then skips the form check.
const field_info *info_of(uint64_t id)
{
    for (const auto &f : k_fields) {
        if (f.id == id)
            return &f;
    }
    return nullptr;
}

// Tells whether the whole of v has the form f. It looks at characters, not at length or range.
bool is_form(const char *v, form f)
{
    // An absent value passes, since leaving a field out is not an error. The callers then use a
    // default or omit the key.
    if (v == nullptr || *v == '\0')
        return true;
    switch (f) {
        case form::hex:
            for (const char *p = v; *p != '\0'; p++) {
                if (!M_chr_ishex(*p))
                    return false;
            }
            return true;
        case form::digits:
            for (const char *p = v; *p != '\0'; p++) {
                if (!M_chr_isdigit(*p))
                    return false;
            }
            return true;
        // An optional minus, digits and at most one decimal point, with at least one digit
        // somewhere. "12.50", "-3" and ".5" pass; "." has no digit, and "1.2.3" stops at the
        // second point, so both fail.
        case form::amount: {
            const char *p = v;
            if (*p == '-')
                p++;
            size_t digits = 0;
            while (M_chr_isdigit(*p)) {
                p++;
                digits++;
            }
            if (*p == '.') {
                p++;
                while (M_chr_isdigit(*p)) {
                    p++;
                    digits++;
                }
            }
            return *p == '\0' && digits != 0;
        }
        case form::text:
            for (const char *p = v; *p != '\0'; p++) {
                // These characters have a meaning in INI syntax: line ends, section brackets and
                // the key separator.
                if (*p == '\r' || *p == '\n' || *p == '[' || *p == ']' || *p == '=')
                    return false;
            }
            return true;
    }
    // Reached only for a value outside the enum.
    return false;
}

// One file being built.
struct builder {
    QX_dev_t *dev;
    M_ini_t  *ini;
    // Once set it stays set: set stops writing, finish returns NULL and the build loops end.
    bool      bad = false;
    // The caller's buffer, not owned, and allowed to be NULL.
    char     *err;
    size_t    err_len;

    builder(QX_dev_t *d, char *e, size_t el) : dev(d), ini(M_ini_create(false)), err(e), err_len(el)
    {
        // Emptied at the start, so after a successful build the caller does not read a message
        // from an earlier one.
        if (err != nullptr && err_len != 0)
            err[0] = '\0';
    }
    ~builder() { M_ini_destroy(ini); }
    // Not copyable, because two copies would destroy the same ini.
    builder(const builder &)            = delete;
    builder &operator=(const builder &) = delete;

    // Keeps the first failure. Later ones return early, so the message names the value that
    // stopped the build.
    void fail(const char *what, const char *where)
    {
        if (bad)
            return;
        bad = true;
        if (err != nullptr && err_len != 0) {
            if (M_str_isempty(where))
                M_snprintf(err, err_len, "Invalid value for field %s", what);
            else
                M_snprintf(err, err_len, "Invalid value for field %s of %s", what, where);
        }
    }

    // A value of the given form, or NULL (after fail) when it is not.
    const char *checked(const char *v, form f, const char *what, const char *where)
    {
        if (!is_form(v, f)) {
            fail(what, where);
            return nullptr;
        }
        return v;
    }

    // A field's value, checked; NULL when empty, missing or bad.
    const char *field(const char *aid, uint64_t id, bool cless)
    {
        // Without a load a field counts as missing, which is not a failure.
        if (dev->load == nullptr)
            return nullptr;
        const char       *v  = QX_load_get_emvfield(dev->load, aid, id, cless ? 1 : 0);
        const field_info *fi = info_of(id);
        // A bad value marks the build as failed and is also returned as NULL. Callers may go on
        // with their default for the moment, as finish discards the file anyway.
        if (fi != nullptr && !is_form(v, fi->f)) {
            fail(fi->name, aid);
            return nullptr;
        }
        // Empty and missing become the same NULL, so callers have one case to test.
        return M_str_isempty(v) ? nullptr : v;
    }

    void set(const char *section, const char *key, const char *value)
    {
        // An empty value leaves the key out altogether. The encoders rely on this: when a number
        // does not fit they return an empty string and the key disappears from the file.
        if (bad || M_str_isempty(value))
            return;
        char *full = M_ini_full_key(section, key);
        M_ini_kv_set(ini, full, value);
        M_free(full);
    }

    // The field's value when a field is named and set, else the default.
    void set_default(const char *section, const char *key, const char *aid, uint64_t id, const char *dflt,
                     bool cless)
    {
        // Id 0 means that no field is named. A NULL default together with a missing field leaves
        // the key out.
        const char *v = id != 0 ? field(aid, id, cless) : nullptr;
        set(section, key, v != nullptr ? v : dflt);
    }

    // Hands the text to the caller, who must free it.
    char *finish()
    {
        if (bad)
            return nullptr;
        M_ini_settings_t *s = M_ini_settings_create();
        M_ini_settings_writer_set_line_ending(s, "\r\n");
        char *text = M_ini_write(ini, s);
        M_ini_settings_destroy(s);
        // An INI without keys gives an empty string, so that NULL from here is kept for a build
        // that failed.
        return text != nullptr ? text : M_strdup("");
    }
};

// Amount text as cents in decimal (zero-padded, last digits kept) or hex
// (empty when it does not fit).
void encode_amount(const char *text, char *out, size_t out_len, bool hex, size_t width)
{
    // Set first, so the result is empty if the number cannot be written. "12.34" is 1234 cents:
    // "000004D2" in hex with width 8, "000000001234" in decimal with width 12.
    out[0]        = '\0';
    int64_t cents = M_str_isempty(text) ? 0 : M_atofi100(text);
    // The amount form admits a minus sign, and a negative number cast to unsigned would become
    // huge.
    if (cents < 0)
        cents = 0;
    M_buf_t *b  = M_buf_create();
    bool     ok = hex ? M_buf_add_uinthex(b, static_cast<uint64_t>(cents), true, width)
                      : M_buf_add_uint_just(b, static_cast<uint64_t>(cents), width);
    if (ok)
        M_str_cpy(out, out_len, M_buf_peek(b));
    M_buf_cancel(b);
}

// A percentage as one hex byte: "10" becomes "0A" and "99" becomes "63". An empty text counts as 0
// and gives "00".
void encode_percent(const char *text, char *out, size_t out_len)
{
    out[0]     = '\0';
    uint64_t v = M_str_isempty(text) ? 0 : M_str_to_uint64(text);
    // Two hex digits hold no more than 255. A larger value leaves out empty, so the key is
    // omitted.
    if (v > 0xFF)
        return;
    M_snprintf(out, out_len, "%02llX", static_cast<unsigned long long>(v));
}

// Fills up with zeros on the left, so "840" with width 4 becomes "0840". The default is copied as
// it stands and must already have the full width.
void pad_left(const char *text, const char *dflt, size_t width, char *out, size_t out_len)
{
    if (M_str_isempty(text)) {
        M_str_cpy(out, out_len, dflt);
        return;
    }
    char *j = M_strdup_justify(text, M_STR_JUSTIFY_RIGHT, '0', width);
    M_str_cpy(out, out_len, j);
    M_free(j);
}

void free_list(M_list_str_t *l) { M_list_str_destroy(l); }

} // namespace

extern "C" {

// Returns a static string, or NULL for a brand without a name here, which makes the scheme builder
// skip the AID.
const char *QX_xpi_brand_name(const char *aid)
{
    switch (QX_icc_brand(aid)) {
        case 2: return "Visa";
        case 4:
            // The two AIDs get their own name but keep brand bit 4, so QX_xpi_build_emvconfig_ini
            // still gives them the MasterCard keys.
            return (M_str_caseeq(aid, "A0000000042203") || M_str_caseeq(aid, "A0000000043060")) ? "Maestro"
                                                                                                   : "MasterCard";
        case 16: return "Amex";
        case 32: return "Discover";
        case 64: return "UnionPay";
        case 128: return "JCB";
        case 256: return "Interac";
        case 512: return "DNA";
        default: return nullptr;
    }
}

// Lists the keys in CAPUBLICKEYS and writes a Data and a Modulus section for each. An iface of 1
// selects contact and another value contactless. The caller frees the text; NULL means a bad value
// or no handle.
char *QX_xpi_build_capk_ini(QX_dev_t *dev, int iface, char *err, size_t err_len)
{
    if (dev == nullptr)
        return nullptr;
    builder b(dev, err, err_len);
    // No load gives an empty file, not an error.
    if (dev->load == nullptr)
        return b.finish();
    M_list_str_t *rids = QX_load_capks_rids(dev->load);
    // Counts across the RIDs, so the CAPK names run on without a gap from one RID to the next.
    size_t        n    = 1;
    for (size_t i = 0; i < M_list_str_len(rids) && !b.bad; i++) {
        const char   *rid  = M_list_str_at(rids, i);
        // Fetched just to see whether the RID has an AID on this interface. Keys of a RID without
        // one are not needed in this file.
        M_list_str_t *aids = QX_load_get_aids(dev->load, rid, iface == 1 ? QX_LOAD_IFACE_CONTACT
                                                                         : QX_LOAD_IFACE_CONTACTLESS);
        bool          has  = M_list_str_len(aids) != 0;
        free_list(aids);
        if (!has)
            continue;
        if (b.checked(rid, form::hex, "rid", rid) == nullptr)
            break;
        M_list_str_t *idx = QX_loaddata_capk_key_indexes(dev->load, rid);
        for (size_t k = 0; k < M_list_str_len(idx) && !b.bad; k++) {
            const char *index = M_list_str_at(idx, k);
            const char *mod   = QX_load_capk_modulus(dev->load, rid, index);
            const char *exp   = QX_load_capk_exponent(dev->load, rid, index);
            const char *sum   = QX_load_capk_checksum(dev->load, rid, index);
            // Checked before the first set for this key. The break leaves the inner loop alone, so
            // idx and rids are still freed below.
            if (b.checked(index, form::hex, "capk index", rid) == nullptr ||
                b.checked(mod, form::hex, "capk modulus", rid) == nullptr ||
                b.checked(exp, form::hex, "capk exponent", rid) == nullptr ||
                b.checked(sum, form::hex, "capk checksum", rid) == nullptr)
                break;
            size_t mlen = M_str_len(mod);
            if (mlen == 0 || mlen % 8 != 0) {
                // The terminal takes the modulus in eight equal pieces; a key
                // that cannot be cut so would arrive incomplete.
                QX_dev_log(dev, QX_LOG_ERROR, "XPI Load Error: modulus of %s.%s is %zu hex digits, key left out", rid,
                           index, mlen);
                continue;
            }
            char key[32];
            char val[64];
            char sect[96];
            // The number is taken after the length check, so a key left out does not use one up.
            M_snprintf(key, sizeof(key), "CAPK%zu", n++);
            M_snprintf(val, sizeof(val), "%s.%s", rid, index);
            b.set("CAPUBLICKEYS", key, val);
            M_snprintf(sect, sizeof(sect), "%s.%s.Data", rid, index);
            char num[24];
            // The length in bytes. A modulus of 256 hex digits gives 128.
            M_snprintf(num, sizeof(num), "%zu", (mlen + 1) / 2);
            b.set(sect, "ModulusLen", num);
            b.set(sect, "Exponent", exp);
            b.set(sect, "Hash", sum);
            M_snprintf(sect, sizeof(sect), "%s.%s.Modulus", rid, index);
            // Hex digits in one piece. With 256 digits a piece is 32, so Mod1 starts at digit 0,
            // Mod2 at 32 and Mod8 at 224.
            size_t piece = mlen / 8;
            for (size_t p = 0; p < 8; p++) {
                char  mk[8];
                char *part = M_strdup_max(mod + p * piece, piece);
                M_snprintf(mk, sizeof(mk), "Mod%zu", p + 1);
                b.set(sect, mk, part);
                M_free(part);
            }
        }
        free_list(idx);
    }
    free_list(rids);
    return b.finish();
}

// Writes the terminal-wide values and then one section for each AID with a known brand. Contact
// and contactless share the first half of a section and then part ways, since their keys and
// number formats differ.
char *QX_xpi_build_emvconfig_ini(QX_dev_t *dev, int iface, char *err, size_t err_len)
{
    if (dev == nullptr)
        return nullptr;
    builder     b(dev, err, err_len);
    bool        cl = iface != 1;
    // One scratch buffer for all encoded values. Each encoding has to be followed by its set
    // before the next one overwrites it.
    char        tmp[64];
    const char *T = "TERMINAL";
    if (dev->load == nullptr)
        return b.finish();

    // A NULL aid asks for the terminal-wide value of the field, not that of an application.
    b.set_default(T, "TerminalType", nullptr, 8, "2", cl);
    if (!cl) {
        b.set(T, "TerminalID", "00000000");
        b.set_default(T, "Capabilities", nullptr, 9, nullptr, cl);
        b.set_default(T, "AdditionalCapabilities", nullptr, 10, nullptr, cl);
    }
    pad_left(b.field(nullptr, 2, cl), "0840", 4, tmp, sizeof(tmp));
    b.set(T, "CountryCode", tmp);
    pad_left(b.field(nullptr, 3, cl), "0840", 4, tmp, sizeof(tmp));
    b.set(T, "CurrencyCode", tmp);
    pad_left(b.field(nullptr, 4, cl), "02", 2, tmp, sizeof(tmp));
    b.set(T, "CurrencyExponent", tmp);

    M_list_str_t *rids = QX_load_get_rids(dev->load);
    // Runs across the RIDs like the CAPK counter and goes up only for AIDs that are written.
    size_t        s    = 1;
    for (size_t i = 0; i < M_list_str_len(rids) && !b.bad; i++) {
        const char   *rid  = M_list_str_at(rids, i);
        M_list_str_t *aids = QX_load_get_aids(dev->load, rid, cl ? QX_LOAD_IFACE_CONTACTLESS : QX_LOAD_IFACE_CONTACT);
        for (size_t k = 0; k < M_list_str_len(aids) && !b.bad; k++) {
            const char *aid = M_list_str_at(aids, k);
            // The AID becomes part of a section name as well as a value, so it is checked before
            // it is used.
            if (b.checked(aid, form::hex, "aid", aid) == nullptr)
                break;
            const char *brand = QX_xpi_brand_name(aid);
            // An unknown brand is logged and skipped, and the rest of the file is still built. A
            // badly formed AID, by contrast, fails the whole file.
            if (brand == nullptr) {
                QX_dev_log(dev, QX_LOG_ERROR, "XPI Load Error: blank scheme name for %s AID %s", rid, aid);
                continue;
            }
            uint32_t brand_bit = QX_icc_brand(aid);
            bool     mc        = brand_bit == 4;
            bool     jcb       = brand_bit == 128;
            char     scheme[64];
            char     key[32];
            char     sect[80];
            // Brand and AID joined make the name unique among AIDs of one brand. Visa with
            // A0000000031010 gives VisaA0000000031010, and its section is that name followed by
            // .AID.
            M_snprintf(scheme, sizeof(scheme), "%s%s", brand, aid);
            M_snprintf(key, sizeof(key), "Scheme%zu", s++);
            b.set("SUPPORTEDSCHEMES", key, scheme);
            M_snprintf(sect, sizeof(sect), "%s.AID", scheme);

            b.set(sect, "CDAMode1", "01");
            // In cents as eight hex digits: "500.00" is 50000 and becomes "0000C350".
            encode_amount(b.field(aid, 14, cl), tmp, sizeof(tmp), true, 8);
            b.set(sect, "RSThreshold", tmp);
            encode_percent(b.field(aid, 15, cl), tmp, sizeof(tmp));
            b.set(sect, "MaxTargetRS%", tmp);
            encode_percent(b.field(aid, 13, cl), tmp, sizeof(tmp));
            b.set(sect, "TargetRS%", tmp);
            b.set_default(sect, "TACDefault1", aid, 16, nullptr, true);
            b.set_default(sect, "TACDenial1", aid, 18, nullptr, true);
            b.set_default(sect, "TACOnline1", aid, 17, nullptr, true);
            b.set_default(sect, "DefaultTDOL", aid, 11, nullptr, cl);
            b.set_default(sect, "DefaultDDOL", aid, 12, nullptr, cl);
            pad_left(b.field(aid, 2, cl), "0840", 4, tmp, sizeof(tmp));
            b.set(sect, "CountryCode", tmp);
            b.set_default(sect, "TermCapabilities", aid, 9, nullptr, cl);
            b.set_default(sect, "AddTermCapabilities", aid, 10, nullptr, cl);
            // JCB sections carry no terminal type of their own.
            if (!jcb)
                b.set_default(sect, "TerminalType", aid, 8, "2", cl);
            b.set(sect, "FallbackHandling", "00");
            if (!cl) {
                b.set(sect, "CheckInconsTRACK2PAN", "1");
                b.set(sect, "QuickChip", "1");
            }
            b.set(sect, "SupportedTech", "01");
            b.set(sect, "SupportedAID1", aid);
            b.set(sect, "AppName1", brand);
            // Written as "1" or "0" in either case. An empty value would be dropped by set, so a
            // field that is missing has to become "0" here.
            b.set(sect, "PartialNameAllowed1", M_str_istrue(b.field(aid, 19, cl)) ? "1" : "0");
            b.set(sect, "OnlinePINBypass1", M_str_istrue(b.field(aid, 29, cl)) ? "1" : "0");
            if (!cl) {
                // The contact floor limit is in hex, while the contactless one below is twelve
                // decimal digits under the same key name.
                encode_amount(b.field(aid, 5, cl), tmp, sizeof(tmp), true, 8);
                b.set(sect, "FloorLimit1", tmp);
                b.set(sect, "OfflinePINBypass1", M_str_istrue(b.field(aid, 29, false)) ? "1" : "0");
                b.set(sect, "ForceRiskManagement1", "1");
                b.set_default(sect, "TermAVN1", aid, 20, nullptr, cl);
                // MasterCard gets the version under TermAVN1 alone; the other brands get it under
                // both keys.
                if (!mc)
                    b.set_default(sect, "AppVersionNumbers1", aid, 20, nullptr, cl);
                // The contact section ends here. What follows in the loop is for contactless.
                continue;
            }
            encode_amount(b.field(aid, 5, cl), tmp, sizeof(tmp), false, 12);
            b.set(sect, "FloorLimit1", tmp);
            encode_amount(b.field(aid, 7, cl), tmp, sizeof(tmp), false, 12);
            b.set(sect, "CVMLimit1", tmp);
            encode_amount(b.field(aid, 6, cl), tmp, sizeof(tmp), false, 12);
            b.set(sect, "TranLimit1", tmp);
            M_buf_t *ttq = M_buf_create();
            QX_icc_gen_9F66(dev, aid, ttq);
            // If no bytes were generated, the key is left out.
            if (M_buf_len(ttq) != 0) {
                M_buf_t *h = M_buf_create();
                M_buf_add_str_hex(h, M_buf_peek(ttq), M_buf_len(ttq));
                char *t = M_buf_finish_str(h, nullptr);
                M_str_upper(t);
                b.set(sect, "TTQ1", t);
                M_free(t);
            }
            M_buf_cancel(ttq);
            if (mc) {
                // Six hex digits are three bytes, and the first and third are used. "E0F8C8" gives
                // CardInputCap1 "E0" and SecurityCapability1 "C8". A NULL or short value has too
                // small a length and skips the keys it cannot fill.
                const char *caps = b.field(aid, 9, cl);
                if (M_str_len(caps) >= 2) {
                    char *c = M_strdup_max(caps, 2);
                    b.set(sect, "CardInputCap1", c);
                    M_free(c);
                }
                if (M_str_len(caps) >= 6) {
                    char *c = M_strdup_max(caps + 4, 2);
                    b.set(sect, "SecurityCapability1", c);
                    M_free(c);
                }
                char above[16] = {0};
                char below[16] = {0};
                // Both texts need at least two bytes, since the second is read from offset 2. From
                // "E068C8" that is "68".
                if (QX_icc_gen_mc_termcaps_above_below(dev, aid, above, sizeof(above), below, sizeof(below)) &&
                    M_str_len(above) >= 4 && M_str_len(below) >= 4) {
                    char *a = M_strdup_max(above + 2, 2);
                    char *w = M_strdup_max(below + 2, 2);
                    b.set(sect, "ChipCVMAboveLimit1", a);
                    b.set(sect, "ChipCVMBelowLimit1", w);
                    M_free(a);
                    M_free(w);
                }
                b.set(sect, "MagStripeCVMAboveLimit1", "00");
                b.set(sect, "MagStripeCVMBelowLimit1", "00");
                const char *dflt  = nullptr;
                // Supplies the id of the field that holds this limit and a default for when the
                // field is empty. If both are missing, encode_amount treats NULL as 0 and writes
                // twelve zeros.
                uint64_t    fid   = QX_icc_get_nodcvm_cless_limit(dev, aid, &dflt);
                const char *limit = b.field(aid, fid, cl);
                encode_amount(limit != nullptr ? limit : dflt, tmp, sizeof(tmp), false, 12);
                b.set(sect, "TransLimitNoOnDeviceCVM1", tmp);
                // A fixed ceiling in cents, 99,999.99.
                b.set(sect, "TransLimitOnDeviceCVM1", "000009999999");
                char kc[64] = {0};
                QX_icc_gen_mc_kernel_config(dev, aid, kc, sizeof(kc));
                M_str_upper(kc);
                // If the generator wrote nothing, kc is still the empty string it was set to and
                // the key is left out.
                b.set(sect, "KernelConfig1", kc);
            }
            if (jcb)
                b.set(sect, "CombinationOptions1", "7B00");
        }
        // Reached after a break as well, so the list is freed when a bad AID ends the loop.
        free_list(aids);
    }
    free_list(rids);
    return b.finish();
}

// The content is fixed and needs neither a load nor the builder's checks. The keys are therefore
// written straight away in their section/key form. The caller frees the text.
char *QX_xpi_build_preferred_ini(void)
{
    M_ini_t *ini = M_ini_create(false);
    M_ini_kv_set(ini, "MerchantSelection/ModifyAIDList", "ON");
    M_ini_kv_set(ini, "PreferredAIDs/PAID1", "A0000000980840");
    M_ini_kv_set(ini, "PreferredAIDs/PAID2", "A0000000042203");
    M_ini_kv_set(ini, "PreferredAIDs/PAID3", "A0000001524010");
    M_ini_kv_set(ini, "PreferredAIDs/PAID4", "A0000006200620");
    M_ini_settings_t *s = M_ini_settings_create();
    M_ini_settings_writer_set_line_ending(s, "\r\n");
    char *text = M_ini_write(ini, s);
    M_ini_settings_destroy(s);
    M_ini_destroy(ini);
    return text;
}

// Builds the next chunk of a file and moves *sent past it. The caller starts with *sent at 0 and
// calls with the same file until NULL comes back. A file of 7000 bytes takes three calls, with
// 3000, 3000 and 1000 bytes.
M_buf_t *QX_xpi_d50_chunk(const char *path, const unsigned char *file, size_t file_len, size_t *sent)
{
    // This ends the caller's loop once the whole file is sent. An empty file gives NULL on the
    // first call, so no chunk is made for it.
    if (sent == nullptr || *sent >= file_len || file == nullptr)
        return nullptr;
    size_t        chunk = file_len - *sent < 3000 ? file_len - *sent : 3000;
    unsigned char n4[4];
    M_buf_t      *e = M_buf_create();
    M_tlv_add(e, "DFE001", reinterpret_cast<const unsigned char *>(path), M_str_len(path));
    // Has to be written before *sent moves on, since 1 marks the chunk at offset 0 and 2 a later
    // one.
    M_tlv_add_byte(e, "DFE002", *sent == 0 ? 1 : 2);
    // Big-endian, high byte first: a full chunk of 3000 bytes is 00 00 0B B8.
    n4[0] = static_cast<unsigned char>(chunk >> 24);
    n4[1] = static_cast<unsigned char>(chunk >> 16);
    n4[2] = static_cast<unsigned char>(chunk >> 8);
    n4[3] = static_cast<unsigned char>(chunk);
    M_tlv_add(e, "DFE004", n4, 4);
    // The size of the whole file, the same in each chunk; n4 is reused for it after the chunk size
    // has been added.
    n4[0] = static_cast<unsigned char>(file_len >> 24);
    n4[1] = static_cast<unsigned char>(file_len >> 16);
    n4[2] = static_cast<unsigned char>(file_len >> 8);
    n4[3] = static_cast<unsigned char>(file_len);
    M_tlv_add(e, "DFE005", n4, 4);
    M_tlv_add(e, "DFE006", file + *sent, chunk);
    *sent += chunk;
    // True for the last chunk, which may also be the first when the file has 3000 bytes or fewer.
    if (*sent == file_len) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int  mdlen = 0;
        // The digest covers the whole file and not just this chunk, so the file's bytes must not
        // change between calls.
        EVP_Digest(file, file_len, md, &mdlen, EVP_sha1(), nullptr);
        M_tlv_add(e, "DFE003", md, mdlen);
        M_tlv_add_byte(e, "DFE007", 1);
    }
    M_buf_t *out = M_buf_create();
    // Two bytes of length go in front, which is why the elements are collected in e first. The cap
    // of 3000 data bytes keeps the total well within 65535 for a path of ordinary length.
    M_buf_add_uintbin(out, M_buf_len(e), 2, M_BUF_BIG_ENDIAN);
    M_buf_add_bytes(out, M_buf_peek(e), M_buf_len(e));
    M_buf_cancel(e);
    return out;
}

} // extern "C"
