// Chip data: the TLV set of a chip read and of the host's completion applied
// to the card.
#include <zorvane/card.h>
#include <zorvane/tlv.h>

#include <cstring>

#include "card/qz_card_int.hpp"

using namespace zorvane::card;

namespace {

// Ties a TLV dictionary to a scope so that each early return frees it. Only used as a local:
// copying one would destroy the same dictionary twice.
struct tlv_guard {
    M_hash_dict_t *d;
    ~tlv_guard() { M_hash_dict_destroy(d); }
};

// The TVR's five bytes; false unless the value is exactly ten hex digits.
bool tvr_bytes(const char *hex, unsigned char out[5])
{
    // Checking the length first keeps every index in both loops inside the string.
    if (hex == nullptr || std::strlen(hex) != 10)
        return false;
    // All ten digits are checked before the first byte is stored, so a rejected value leaves out
    // untouched.
    for (size_t i = 0; i < 10; i++) {
        if (!M_chr_ishex(hex[i]))
            return false;
    }
    // Digits 2i and 2i+1 form byte i: in "0000080000" digits 4 and 5 are "08", so out[2] becomes
    // 0x08.
    for (size_t i = 0; i < 5; i++)
        out[i] = static_cast<unsigned char>(hexval(hex[2 * i]) << 4 | hexval(hex[2 * i + 1]));
    return true;
}

// One TVR bit, given as a byte index from 0 and a mask, and the reason bit it turns on. With
// standin_only set, the reason is kept out of the tab set.
struct tvr_map {
    int      byte;
    unsigned mask;
    uint32_t reason;
    bool     standin_only;
};

// TVR bits without a row here are ignored, and so is the whole fifth byte. Each byte index must
// stay below 5, since tvr_reasons uses it unchecked.
const tvr_map k_tvr[] = {
    {0, 0x80, 0x2, true},       {0, 0x40, 0x2000, false},   {0, 0x20, 0x1000, false},  {0, 0x10, 0x80000, false},
    {0, 0x08, 0x4000, false},   {0, 0x04, 0x8000, false},   {0, 0x02, 0x10000, false}, {1, 0x40, 0x20000, false},
    {1, 0x20, 0x40000, false},  {1, 0x10, 0x100000, false}, {2, 0x80, 0x20, false},    {2, 0x40, 0x40, false},
    {2, 0x20, 0x200000, false}, {2, 0x10, 0x8, false},      {2, 0x08, 0x10, false},    {2, 0x04, 0x4, true},
    {3, 0x20, 0x400000, false},
};

// Overwrites both results instead of adding to them. For 8000048000, byte 0 gives 0x2 and byte 2
// gives 0x4, both standin_only, while 0x80 in byte 3 has no row: standin is 0x6 and tab is 0.
void tvr_reasons(const unsigned char tvr[5], uint32_t *standin, uint32_t *tab)
{
    uint32_t s = 0;
    uint32_t t = 0;
    for (const auto &m : k_tvr) {
        if (tvr[m.byte] & m.mask) {
            s |= m.reason;
            if (!m.standin_only)
                t |= m.reason;
        }
    }
    *standin = s;
    *tab     = t;
}

// Turns the CVM results into the code that QZ_card_icc_cvm_to_str names. It reads the contactless
// and PIN bypass flags, so both must be settled on the card before the call.
uint32_t parse_cvm(const QZ_card *c, const char *hex)
{
    if (hex == nullptr || std::strlen(hex) < 2)
        return 0;
    // These two values count as "skipped" and must be matched whole: by their first byte alone
    // they would reach the default case and give 0. They also leave before the PIN bypass
    // adjustment.
    if (M_str_caseeq(hex, "000000") || M_str_caseeq(hex, "3F0000"))
        return 6;
    // The mask drops the top two bits, leaving the method number: "440302" starts with 0x44, which
    // gives 4, so the result is 7 on a contactless read and 2 otherwise.
    const unsigned code   = (hexval(hex[0]) << 4 | hexval(hex[1])) & 0x3F;
    uint32_t       cvm    = 0;
    switch (code) {
        case 1:
        case 4:
            cvm = (c->features & QZ_CARD_FEATURE_CONTACTLESS) ? 7 : 2;
            break;
        case 2:
            cvm = 5;
            break;
        case 3:
        case 5:
            cvm = 3;
            break;
        case 30:
            cvm = 1;
            break;
        case 31:
            cvm = 4;
            break;
        default:
            cvm = 0;
            break;
    }
    // With the PIN bypassed, a PIN method must not be reported: PIN alone becomes "none", and PIN
    // with signature leaves the signature. Code 7 is not changed.
    if (c->features & QZ_CARD_FEATURE_PINBYPASS) {
        if (cvm == 2 || cvm == 5)
            cvm = 4;
        else if (cvm == 3)
            cvm = 1;
    }
    return cvm;
}

// Takes the codes of QZ_card_parse_icc_cryptogram_type. The null for any other code makes rcpt_set
// write nothing.
const char *cryptogram_name(uint32_t t)
{
    switch (t) {
        case 1:
            return "AAC";
        case 2:
            return "TC";
        case 3:
            return "ARQC";
        default:
            return nullptr;
    }
}

void rcpt_set(QZ_card *c, const char *key, const char *val)
{
    // Callers can pass a tag lookup straight in: an absent tag gives null, and the receipt is left
    // as it was.
    if (c->rcpt != nullptr && val != nullptr)
        M_hash_dict_insert(c->rcpt, key, val);
}

// The trimmed display text of an an tag; empty when absent.
void text_of(const M_hash_dict_t *tlvs, const char *tag, char *out, size_t out_len)
{
    out[0] = '\0';
    if (!M_tlv_tag_get_data(tlvs, tag, out, out_len))
        return;
    // Trimming makes a separate copy, so writing it back into out does not overlap its source; the
    // copy is then freed.
    char *t = M_strdup_trim(out);
    copy_max(out, out_len, t, std::strlen(t));
    M_free(t);
}

// Track 2 equivalent data handed over beside the chip data: the value of
// tag 57 as hex (decoded the way the chip data's 57 is), else track text.
QZ_card_result_t parse_clear_track2(QZ_card *c, const char *clear, char *error, size_t error_len)
{
    // Track text with a separator such as "=" fails the hex test: "12D3" is taken as hex, "12=3"
    // as text.
    const bool hex = std::strlen(clear) % 2 == 0 && M_str_ishex(clear);
    if (!hex)
        return QZ_card_parse_track(c, clear, 0, error, error_len);
    // A one-tag dictionary sends the value through the same tag 57 decoder that parse_icc uses, so
    // both sources reach the track parser in the same form.
    char      t2[64];
    tlv_guard one{M_tlv_create_empty()};
    if (!M_tlv_tag_insert_binary(one.d, "57", clear, nullptr, 0) || !M_tlv_tag_get_data(one.d, "57", t2, sizeof(t2))) {
        set_error(error, error_len, "ICC parse failed: Track 2 equivalent data unreadable");
        return QZ_CARD_BAD_TRACK;
    }
    const QZ_card_result_t r = QZ_card_parse_track(c, t2, 0, error, error_len);
    wipe(t2, sizeof(t2));
    return r;
}

} // namespace

namespace zorvane::card {

// Fills the card from a chip read. The order matters: the TVR comes before the PIN bypass flag,
// and that flag and the contactless flag come before parse_cvm. An error return can leave the card
// partly filled.
QZ_card_result_t parse_icc(QZ_card *c, const QZ_binranges *bins, const M_hash_dict_t *request, char *error,
                           size_t error_len)
{
    c->features |= QZ_CARD_FEATURE_CHIP | QZ_CARD_FEATURE_ICC | QZ_CARD_FEATURE_TRACK2;
    const char *e_track = req(request, "e_trackdata");
    if (e_track != nullptr)
        c->features |= QZ_CARD_FEATURE_ENCRYPTED | QZ_CARD_FEATURE_MASKED;
    // A partial read may lack the AID or track 2 data, but unreadable TLV data or a malformed TVR
    // still fails it.
    const bool  partial = M_str_istrue(req(request, "partial_read"));
    const char *icc     = req(request, "icc");
    // Here icc is a plain true value instead of TLV data, so there is nothing to parse and only
    // the feature flags set above remain.
    if (M_str_istrue(icc))
        return QZ_CARD_SUCCESS;

    char      perr[256];
    tlv_guard tlvs{M_tlv_parse_tlv(icc, perr, sizeof(perr))};
    if (tlvs.d == nullptr) {
        set_error(error, error_len, "Failed to parse ICC data: %s", perr);
        return QZ_CARD_BAD_ICC;
    }

    const char   *tvr_hex = M_tlv_tag_get_data_raw(tlvs.d, "95");
    // Starts as zeros so that the bypass test below also works when tag 95 is absent.
    unsigned char tvr[5]  = {0, 0, 0, 0, 0};
    if (tvr_hex != nullptr) {
        if (!tvr_bytes(tvr_hex, tvr)) {
            set_error(error, error_len, "ICC parse failed: TVR parse failed");
            return QZ_CARD_BAD_ICC;
        }
        tvr_reasons(tvr, &c->standin, &c->tab);
    }
    if (M_str_istrue(req(request, "pinbypass")) || (tvr[2] & 0x08))
        c->features |= QZ_CARD_FEATURE_PINBYPASS;

    // AID: 4F, else 84, else 9F06
    const char *aid = M_tlv_tag_get_data_raw(tlvs.d, "4F");
    // The fallback goes by presence, not length: a 4F that is too short is not replaced by 84.
    if (aid == nullptr)
        aid = M_tlv_tag_get_data_raw(tlvs.d, "84");
    if (aid == nullptr)
        aid = M_tlv_tag_get_data_raw(tlvs.d, "9F06");
    if (aid == nullptr) {
        if (!partial) {
            set_error(error, error_len, "ICC parse failed: AID missing");
            return QZ_CARD_AID_MISSING;
        }
    } else if (std::strlen(aid) <= 9) {
        // An AID begins with a five-byte RID, so fewer than ten hex digits cannot be one. A
        // partial read carries on without storing it.
        if (!partial) {
            set_error(error, error_len, "ICC parse failed: AID too short");
            return QZ_CARD_AID_SHORT;
        }
    } else {
        copy_max(c->emv_aid, sizeof(c->emv_aid), aid, std::strlen(aid));
        for (char *p = c->emv_aid; *p != '\0'; p++)
            *p = M_chr_toupper(*p);
    }
    // Must follow tvr_reasons, which assigns standin and would erase this bit.
    if (M_str_caseeq(c->emv_aid, "A0000000032010"))
        c->standin |= QZ_STORE_RESULT_ELECTRON;

    // Encrypted track data takes precedence: when present, neither tag 57 nor the clear trackdata
    // is looked at.
    if (e_track != nullptr && *e_track != '\0') {
        const QZ_card_result_t r = QZ_card_parse_track(c, e_track, QZ_CARD_TRACK_ENCRYPTED, error, error_len);
        if (r != QZ_CARD_SUCCESS)
            return r;
    } else {
        char        t2[64];
        const char *clear = req(request, "trackdata");
        if (M_tlv_tag_get_data_raw(tlvs.d, "57") != nullptr && M_tlv_tag_get_data(tlvs.d, "57", t2, sizeof(t2))) {
            const QZ_card_result_t r = QZ_card_parse_track(c, t2, 0, error, error_len);
            // Wiped before the result is examined, so the clear track data is removed on success
            // and on failure alike.
            wipe(t2, sizeof(t2));
            if (r != QZ_CARD_SUCCESS)
                return r;
        } else if (clear != nullptr && *clear != '\0') {
            // A reader without a data key hands its tag 57 over beside the
            // chip data (as hex), or the track text itself.
            const QZ_card_result_t r = parse_clear_track2(c, clear, error, error_len);
            if (r != QZ_CARD_SUCCESS)
                return r;
        } else if (!partial) {
            set_error(error, error_len, "ICC parse failed: Track 2 equivalent data missing");
            return QZ_CARD_BAD_TRACK;
        }
    }

    // Entry mode 07 is a contactless chip read. The flag is needed by parse_cvm and by the display
    // name lookup further down.
    const char *entry = M_tlv_tag_get_data_raw(tlvs.d, "9F39");
    if (entry != nullptr && std::strcmp(entry, "07") == 0)
        c->features |= QZ_CARD_FEATURE_CONTACTLESS;

    // A language in the request wins over the card's. Tag 5F2D can list several two-letter codes
    // in order of preference, so "enfr" gives "en".
    if (req(request, "language") == nullptr) {
        char lang[64];
        text_of(tlvs.d, "5F2D", lang, sizeof(lang));
        if (std::strlen(lang) >= 2) {
            c->language[0] = M_chr_tolower(lang[0]);
            c->language[1] = M_chr_tolower(lang[1]);
            c->language[2] = '\0';
        }
    }

    c->cvm               = parse_cvm(c, M_tlv_tag_get_data_raw(tlvs.d, "9F34"));
    const char *cid      = M_tlv_tag_get_data_raw(tlvs.d, "9F27");
    c->cryptogram        = QZ_card_parse_icc_cryptogram_type(cid);
    if (cid != nullptr && M_str_caseeq_start(cid, "40"))
        c->features |= QZ_CARD_FEATURE_OFFLINE_APPROVED;

    text_of(tlvs.d, "5F20", c->cardholdername, sizeof(c->cardholdername));

    // receipt fields
    char name[64];
    // The receipt name is the first one found of 9F12, 50, the display name from the BIN ranges,
    // and the AID itself.
    text_of(tlvs.d, "9F12", name, sizeof(name));
    if (name[0] == '\0')
        text_of(tlvs.d, "50", name, sizeof(name));
    if (name[0] != '\0') {
        rcpt_set(c, "rcpt_emv_name", name);
    } else {
        const char *dn = nullptr;
        if (M_tlv_tag_get_data_raw(tlvs.d, "9F06") != nullptr)
            dn = QZ_binranges_raid_display_name(bins, c->emv_aid,
                                                (c->features & QZ_CARD_FEATURE_CONTACTLESS) != 0);
        if (dn != nullptr)
            rcpt_set(c, "rcpt_emv_name", dn);
        else if (c->emv_aid[0] != '\0')
            rcpt_set(c, "rcpt_emv_name", c->emv_aid);
    }
    if (c->emv_aid[0] != '\0')
        rcpt_set(c, "rcpt_emv_aid", c->emv_aid);
    // An all-zero TVR reports nothing, so both it and the TSI stay off the receipt.
    if (tvr_hex != nullptr && !M_str_caseeq(tvr_hex, "0000000000")) {
        rcpt_set(c, "rcpt_emv_tvr", tvr_hex);
        rcpt_set(c, "rcpt_emv_tsi", M_tlv_tag_get_data_raw(tlvs.d, "9B"));
    }
    // a code 0 is named "unknown" only when 9F34 was there
    if (c->cvm != 0 || M_tlv_tag_get_data_raw(tlvs.d, "9F34") != nullptr)
        rcpt_set(c, "rcpt_emv_cvm", QZ_card_icc_cvm_to_str(c->cvm));
    rcpt_set(c, "rcpt_emv_actype", cryptogram_name(c->cryptogram));
    rcpt_set(c, "rcpt_emv_ac", M_tlv_tag_get_data_raw(tlvs.d, "9F26"));
    rcpt_set(c, "rcpt_emv_iad", M_tlv_tag_get_data_raw(tlvs.d, "9F10"));
    if (c->features & QZ_CARD_FEATURE_PINBYPASS)
        rcpt_set(c, "rcpt_emv_pinbypass", "true");
    determine_cardtype(c, bins, request);
    apply_form_factor(c, tlvs.d);
    return QZ_CARD_SUCCESS;
}

} // namespace zorvane::card

extern "C" {

const char *QZ_card_icc_cvm_to_str(uint32_t cvm)
{
    switch (cvm) {
        case 1:
            return "sig";
        case 2:
        case 5:
            return "pin";
        case 3:
            return "pinsig";
        case 4:
            return "none";
        case 6:
            return "skipped";
        case 7:
            return "cdcvm";
        default:
            return "unknown";
    }
}

// The result 0 means no usable type: the value is missing or shorter than one byte, or its top two
// bits are both set.
uint32_t QZ_card_parse_icc_cryptogram_type(const char *hex)
{
    if (hex == nullptr || std::strlen(hex) < 2)
        return 0;
    // Only the top two bits carry the type: "80" shifts down to 2 and returns 3, which
    // cryptogram_name calls ARQC.
    switch ((hexval(hex[0]) << 4 | hexval(hex[1])) >> 6) {
        case 0:
            return 1;
        case 1:
            return 2;
        case 2:
            return 3;
        default:
            return 0;
    }
}

// Applies the host's completion over an earlier read; a tag that is absent keeps the card's
// present value. Both BAD_ICC returns come before the first write, so a rejected update leaves the
// card unchanged.
QZ_card_result_t QZ_card_emv_update_icc(QZ_card *card, const QZ_binranges *bins, const char *icc)
{
    if (card == nullptr || icc == nullptr)
        return QZ_CARD_INVALID_USE;
    tlv_guard tlvs{M_tlv_parse_tlv(icc, nullptr, 0)};
    if (tlvs.d == nullptr)
        return QZ_CARD_BAD_ICC;
    const char *tvr_hex = M_tlv_tag_get_data_raw(tlvs.d, "95");
    if (tvr_hex != nullptr && !M_str_caseeq(tvr_hex, "0000000000")) {
        unsigned char tvr[5];
        if (!tvr_bytes(tvr_hex, tvr))
            return QZ_CARD_BAD_ICC;
        rcpt_set(card, "rcpt_emv_tvr", tvr_hex);
        // Drops the entry left from the read; it is put back below only if the new TVR has the
        // bypass bit.
        if (card->rcpt != nullptr)
            M_hash_dict_remove(card->rcpt, "rcpt_emv_pinbypass");
        tvr_reasons(tvr, &card->standin, &card->tab);
        // Set ahead of parse_cvm below, which reads this flag.
        if (tvr[2] & 0x08) {
            card->features |= QZ_CARD_FEATURE_PINBYPASS;
            rcpt_set(card, "rcpt_emv_pinbypass", "true");
        }
    }
    const char *tsi = M_tlv_tag_get_data_raw(tlvs.d, "9B");
    // The TSI is printed only beside a TVR, whether that came from this update or from the read.
    if (tsi != nullptr && card->rcpt != nullptr && M_hash_dict_get(card->rcpt, "rcpt_emv_tvr", nullptr))
        rcpt_set(card, "rcpt_emv_tsi", tsi);
    const char *cvm = M_tlv_tag_get_data_raw(tlvs.d, "9F34");
    if (cvm != nullptr) {
        card->cvm = parse_cvm(card, cvm);
        rcpt_set(card, "rcpt_emv_cvm", QZ_card_icc_cvm_to_str(card->cvm));
    }
    const char *cid = M_tlv_tag_get_data_raw(tlvs.d, "9F27");
    if (cid != nullptr) {
        card->cryptogram = QZ_card_parse_icc_cryptogram_type(cid);
        rcpt_set(card, "rcpt_emv_actype", cryptogram_name(card->cryptogram));
    }
    rcpt_set(card, "rcpt_emv_ac", M_tlv_tag_get_data_raw(tlvs.d, "9F26"));
    // The card type is worked out again only when there are ranges to search and an account number
    // to look up.
    if (bins != nullptr && card->account[0] != '\0')
        determine_cardtype(card, bins, nullptr);
    return QZ_CARD_SUCCESS;
}

} // extern "C"
