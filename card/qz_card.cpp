// The card object: creation from a request, keyed entry, checks, card type,
// chip-card, fallback, standin and entry-mode decisions, accessors.
#include <zorvane/card.h>
#include <zorvane/tlv.h>

#include <cstring>
#include <initializer_list>

#include "card/qz_card_int.hpp"

using namespace zorvane::card;

namespace zorvane::card {

// Builds a QZ_card from a request, from track data or from a bare account number, and answers
// questions about it. QZ_card_create picks one input source, parses it, then runs checks and
// decisions in a fixed order, as later steps read the feature bits, card type and expiry left by
// earlier ones. The track and account creators share begin_simple and finish_simple, a shorter
// path without a request, receipt dictionary or expiry check. Once a card exists, a failed
// creation goes through fail, which destroys it and leaves the output pointer NULL. The accessors
// accept a NULL card.
void copy_nospace(char *dst, size_t size, const char *s, size_t n)
{
    size_t o = 0;
    for (size_t i = 0; i < n && s[i] != '\0' && o + 1 < size; i++) {
        if (s[i] != ' ')
            dst[o++] = s[i];
    }
    dst[o] = '\0';
}

void copy_max(char *dst, size_t size, const char *s, size_t n)
{
    size_t o = 0;
    for (; o < n && s[o] != '\0' && o + 1 < size; o++)
        dst[o] = s[o];
    dst[o] = '\0';
}

} // namespace zorvane::card

namespace {

bool req_nonempty(const M_hash_dict_t *request, const char *key)
{
    const char *v = req(request, key);
    return v != nullptr && *v != '\0';
}

// The byte of two hex characters (checked hex: TLV set values).
unsigned char hexbyte(const char *s) { return static_cast<unsigned char>(hexval(s[0]) << 4 | hexval(s[1])); }

// determine_chipcard leaves a card alone when its type has a bit outside this mask.
constexpr uint32_t CHIP_TYPES = 0x679FF;

// QZ_card_is_uscommondebit compares these as prefixes, so a longer AID that starts with an entry
// matches too.
const char *const k_common_debit[] = {"A0000000042203", "A0000000980840", "A0000001524010",
                                      "A000000333010108", "A0000006200620", "A00000002504"};

struct store_text {
    uint32_t    bit;
    const char *text;
};

// The order of the rows is the order of the texts in the result, and it does not follow the bit
// values: 0x3000 gives the text for 0x2000 before that for 0x1000.
const store_text k_store_texts[] = {
    {0x1, "Card is not allowed to be stored"},
    {0x2, "Offline data authentication flag: Not performed"},
    {0x2000, "Offline static data authentication flag: failed"},
    {0x1000, "ICC data flag: missing"},
    {0x80000, "Card on terminal exception file flag: appears"},
    {0x4000, "Offline dynamic data authentication flag: failed"},
    {0x8000, "CDA flag: failed"},
    {0x10000, "SDA selected"},
    {0x20000, "Expired application flag: expired"},
    {0x40000, "Application effective flag: not effective"},
    {0x100000, "Requested service allowed flag: not allowed"},
    {0x20, "Cardholder verification flag; not successful"},
    {0x40, "Unrecognized CVM flag: not recognized"},
    {0x200000, "PIN try limit flag: exceeded"},
    {0x8, "PIN entry required and PED not present or not working flag: PIN entry required and PED not present / "
          "inoperable"},
    {0x10, "PIN entry required, PED present, but PIN was not entered flag: PIN entry required, PED present, PIN not "
           "entered"},
    {0x4, "Online PIN: entered"},
    {0x400000, "Upper consecutive offline limit flag: exceeded"},
    {0x80, "Visa Electron card"},
    {0x100, "Contactless tap"},
    {0x200, "Fallback from EMV"},
    {0x400, "Service code x2x online only card"},
    {0x800, "Not a credit card"},
    {0x800000, "Card expired"},
};

// Zeroed memory gives empty strings, no feature bits and card type 0 to start from. Creators
// without a request pass false and get no rcpt, so code that writes receipt values has to test it
// for nullptr first.
QZ_card *card_new(bool with_rcpt)
{
    QZ_card *c = static_cast<QZ_card *>(M_malloc_zero(sizeof(QZ_card)));
    if (with_rcpt)
        c->rcpt = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    return c;
}

// Destroys the half-built card and returns the code unchanged, so a caller can leave with a single
// return and out never keeps a pointer to freed memory.
QZ_card_result_t fail(QZ_card **out, QZ_card *card, QZ_card_result_t code)
{
    QZ_card_destroy(card);
    if (out != nullptr)
        *out = nullptr;
    return code;
}

bool masked(const QZ_card *c) { return (c->features & QZ_CARD_FEATURE_MASKED) != 0; }
bool has_tracks(const QZ_card *c) { return c->track1[0] != '\0' || c->track2[0] != '\0'; }

// Cleans and checks a keyed expiry: "/", "\" and "-" become spaces, spaces
// go; empty is no expiry; otherwise exactly four digits.
bool keyed_expdate(const char *in, char *out, size_t out_len)
{
    char tmp[16];
    copy_max(tmp, sizeof(tmp), in, 15);
    size_t o = 0;
    for (size_t i = 0; tmp[i] != '\0'; i++) {
        const char c = tmp[i];
        // Both 12/27 and 12 - 27 end up as 1227. Writing back into tmp works because o never gets
        // ahead of i.
        if (c == '/' || c == '\\' || c == '-' || c == ' ')
            continue;
        if (o + 1 < sizeof(tmp))
            tmp[o++] = c;
    }
    tmp[o] = '\0';
    if (o == 0) {
        out[0] = '\0';
        return true;
    }
    // Only the shape is checked, so 1327 passes here; the month is left to expdate_valid.
    if (o != 4 || !all_digits(tmp, 4))
        return false;
    copy_max(out, out_len, tmp, 4);
    return true;
}

// Takes the account from the first source present: e_account, then e_datafieldmasked, then the
// plain account. The first two carry a masked number. Spaces are dropped before the length check.
// An expiry is optional but must be well formed when given.
QZ_card_result_t parse_keyed(QZ_card *c, const M_hash_dict_t *request, char *error, size_t error_len)
{
    c->features |= QZ_CARD_FEATURE_KEYED;
    const char *acct      = nullptr;
    size_t      acct_len  = 0;
    bool        encrypted = false;
    const char *e_account = req(request, "e_account");
    if (e_account != nullptr) {
        const char *bar = std::strchr(e_account, '|');
        if (bar == nullptr) {
            set_error(error, error_len, "Missing masked account data");
            return QZ_CARD_BAD_TRACK;
        }
        acct      = e_account;
        // Only the part before the bar is the masked number; for 411111XXXXXX1111|data the length
        // is 16.
        acct_len  = static_cast<size_t>(bar - e_account);
        encrypted = true;
    } else if (req(request, "e_datafieldmasked") != nullptr) {
        acct      = req(request, "e_datafieldmasked");
        acct_len  = std::strlen(acct);
        encrypted = true;
    } else {
        acct     = req(request, "account");
        acct_len = acct != nullptr ? std::strlen(acct) : 0;
    }
    if (acct_len > 63)
        acct_len = 63;
    if (acct != nullptr)
        copy_nospace(c->account, 64, acct, acct_len);
    if (c->account[0] == '\0') {
        set_error(error, error_len, "Missing account");
        return QZ_CARD_NO_ACCOUNT;
    }
    // The masked flag makes validate_luhn skip the account, whose mask characters would fail the
    // digit test, and makes determine_cardtype pass six as true to the BIN tables.
    if (encrypted)
        c->features |= QZ_CARD_FEATURE_ENCRYPTED | QZ_CARD_FEATURE_MASKED;
    const size_t len = std::strlen(c->account);
    if (len < 8 || len > 40) {
        set_error(error, error_len, "Account length invalid");
        return QZ_CARD_BAD_LENGTH;
    }
    const char *exp = req(request, "expdate");
    if (exp != nullptr && !keyed_expdate(exp, c->expdate, sizeof(c->expdate))) {
        set_error(error, error_len, "Invalid expiration date (use MMYY)");
        return QZ_CARD_BAD_EXPDATE;
    }
    const char *name = req(request, "cardholdername");
    if (name != nullptr)
        copy_max(c->cardholdername, sizeof(c->cardholdername), name, std::strlen(name));
    return QZ_CARD_SUCCESS;
}

// Needs both tracks, as there is nothing to compare otherwise. A difference only sets a feature
// bit and does not stop the creation.
void validate_mismatch(QZ_card *c)
{
    if (c->track1[0] == '\0' || c->track2[0] == '\0')
        return;
    if (std::strcmp(c->account, c->account_track1) != 0)
        c->features |= QZ_CARD_FEATURE_ACCT_MISMATCH;
    if (std::strcmp(c->expdate, c->expdate_track1) != 0)
        c->features |= QZ_CARD_FEATURE_EXP_MISMATCH;
}

void validate_luhn(QZ_card *c)
{
    if (c->account[0] == '\0' || masked(c))
        return;
    if (!QZ_card_validate_mod10(c->account))
        c->features |= QZ_CARD_FEATURE_BADMOD10;
}

// An empty expiry is accepted as not given. Otherwise the month must be 01 to 12, so 1327 fails,
// while any two-digit year passes.
bool expdate_valid(const char *e)
{
    if (e[0] == '\0')
        return true;
    if (std::strlen(e) != 4 || !all_digits(e, 4))
        return false;
    const int mm = (e[0] - '0') * 10 + (e[1] - '0');
    return mm >= 1 && mm <= 12;
}

// Expects an empty or valid MMYY, which QZ_card_create ensures with expdate_valid. The card stays
// good through its last month: 0827 sets the flag from 1 September 2027, by the local time of tz.
void check_expired(QZ_card *c, const M_time_tz_t *tz)
{
    if (c->expdate[0] == '\0')
        return;
    const int   mm = (c->expdate[0] - '0') * 10 + (c->expdate[1] - '0');
    const int   yy = (c->expdate[2] - '0') * 10 + (c->expdate[3] - '0');
    M_time_tm_t now;
    M_time_tolocal(M_time(), &now, tz);
    const int64_t year = 2000 + yy;
    if (year < now.year || (year == now.year && mm < now.month))
        c->features |= QZ_CARD_FEATURE_EXPIRED;
}

bool is_swiped(const QZ_card *c)
{
    return has_tracks(c) && (c->features & (QZ_CARD_FEATURE_ICC | QZ_CARD_FEATURE_CONTACTLESS)) == 0;
}

// Needs cardtype, so it must run after determine_cardtype. An AID settles the question; otherwise
// the service code on the track decides.
void determine_chipcard(QZ_card *c)
{
    if ((c->cardtype & ~CHIP_TYPES) != 0 || c->cardtype == 0)
        return;
    if (c->emv_aid[0] != '\0') {
        c->features |= QZ_CARD_FEATURE_CHIP;
        return;
    }
    if (!has_tracks(c) || (c->features & QZ_CARD_FEATURE_CONTACTLESS))
        return;
    char first = '\0';
    if (c->track2[0] != '\0') {
        const char *eq = std::strchr(c->track2, '=');
        // The expiry takes the four characters after the separator, so eq[5] is the first digit of
        // the service code: in =2708201 it is 2. The length test keeps the index inside the
        // string.
        if (eq != nullptr && std::strlen(eq + 1) >= 5)
            first = eq[5];
    } else {
        const char *a = std::strchr(c->track1, '^');
        const char *b = a != nullptr ? std::strchr(a + 1, '^') : nullptr;
        if (b != nullptr && std::strlen(b + 1) >= 5)
            first = b[5];
    }
    // In ISO/IEC 7813 a service code that starts with 2 or 6 marks a card with a chip.
    if (first == '2' || first == '6')
        c->features |= QZ_CARD_FEATURE_CHIP;
}

void determine_fallback(QZ_card *c, const QZ_binranges *bins, const M_hash_dict_t *request)
{
    if (req_nonempty(request, "emv_fallback"))
        c->features |= QZ_CARD_FEATURE_EMV_FALLBACK;
    // Relies on the chip flag from determine_chipcard. The bit means a chip card that was read by
    // its tracks, without chip data, and whose type may fall back according to the tables.
    if ((c->features & QZ_CARD_FEATURE_CHIP) && !(c->features & QZ_CARD_FEATURE_ICC) && has_tracks(c) &&
        QZ_binranges_cardtype_fallback_allowed(bins, c->cardtype))
        c->features |= QZ_CARD_FEATURE_FALLBACK_OK;
}

// A standin value set earlier is kept as it is. Otherwise each reason adds its own bit, so an
// expired contactless card ends with both, and 0 means that no reason was found. The expired and
// fallback bits must already be in features.
void determine_standin(QZ_card *c, const M_hash_dict_t *request)
{
    if (c->standin != 0)
        return;
    uint32_t s = 0;
    if (req(request, "pin") != nullptr)
        s |= QZ_STORE_RESULT_ONLINEPIN;
    if (c->features & QZ_CARD_FEATURE_CONTACTLESS)
        s |= QZ_STORE_RESULT_CONTACTLESS;
    if (c->features & QZ_CARD_FEATURE_EMV_FALLBACK)
        s |= QZ_STORE_RESULT_FALLBACK;
    if (c->svccode[0] != '\0' && c->svccode[1] == '2')
        s |= QZ_STORE_RESULT_SERVICE_2;
    if (c->features & QZ_CARD_FEATURE_EXPIRED)
        s |= QZ_STORE_RESULT_EXPIRED;
    c->standin = s;
}

// A language already on the card wins, then the request, then the Interac rule. The request is
// matched by its start, so en-US gives en; a language outside the list falls through to Interac.
void determine_language(QZ_card *c, const M_hash_dict_t *request)
{
    if (c->language[0] != '\0')
        return;
    const char *lang = req(request, "language");
    if (lang != nullptr) {
        for (const char *l : {"en", "es", "fr"}) {
            if (M_str_caseeq_start(lang, l)) {
                copy_max(c->language, sizeof(c->language), l, 2);
                return;
            }
        }
    }
    // track2 is not empty here, so n - 1 is a valid index. A last character of 2 selects French,
    // anything else English.
    if (c->cardtype == QZ_CARDTYPE_INTERAC && c->track2[0] != '\0') {
        const size_t n = std::strlen(c->track2);
        copy_max(c->language, sizeof(c->language), c->track2[n - 1] == '2' ? "fr" : "en", 2);
    }
}

// The tests run in order of precedence: chip data, keyed, then tracks. Within tracks the fallback
// flag outranks contactless, so a card with both gets F. With none of the three, no entry mode is
// written.
void determine_entry_mode(QZ_card *c)
{
    if (c->rcpt == nullptr)
        return;
    const char *mode = nullptr;
    if (c->features & QZ_CARD_FEATURE_ICC)
        mode = (c->features & QZ_CARD_FEATURE_CONTACTLESS) ? "T" : "C";
    else if (c->features & QZ_CARD_FEATURE_KEYED)
        mode = (c->features & QZ_CARD_FEATURE_EMV_FALLBACK) ? "G" : "M";
    else if (has_tracks(c))
        mode = (c->features & QZ_CARD_FEATURE_EMV_FALLBACK) ? "F"
               : (c->features & QZ_CARD_FEATURE_CONTACTLESS) ? "R"
                                                              : "S";
    if (mode != nullptr)
        M_hash_dict_insert(c->rcpt, "rcpt_entry_mode", mode);
}

// Only Interac cards get an account type here. Contactless gives 3 without looking at accounttype;
// an unknown accounttype leaves the field as it was.
void determine_account_type(QZ_card *c, const M_hash_dict_t *request)
{
    if (c->cardtype != QZ_CARDTYPE_INTERAC)
        return;
    if (c->features & QZ_CARD_FEATURE_CONTACTLESS) {
        c->account_type = 3;
        if (c->rcpt != nullptr)
            M_hash_dict_insert(c->rcpt, "rcpt_acct_type", "flash");
        return;
    }
    const char *t = req(request, "accounttype");
    if (t == nullptr)
        return;
    if (M_str_caseeq(t, "checking") || M_str_caseeq(t, "chequing")) {
        c->account_type = 1;
        if (c->rcpt != nullptr)
            M_hash_dict_insert(c->rcpt, "rcpt_acct_type", "chequing");
    } else if (M_str_caseeq(t, "savings")) {
        c->account_type = 2;
        if (c->rcpt != nullptr)
            M_hash_dict_insert(c->rcpt, "rcpt_acct_type", "savings");
    }
}

void form_factor(QZ_card *c, const M_hash_dict_t *tlvs);

// Handles contactless reads without chip data, whose tags arrive in icc_nonemv. It runs last in
// QZ_card_create, so an AID stored here has no part in that card's type or chip flag.
void contactless_msd(QZ_card *c, const M_hash_dict_t *request)
{
    if (!(c->features & QZ_CARD_FEATURE_CONTACTLESS) || (c->features & QZ_CARD_FEATURE_ICC))
        return;
    const char *nonemv = req(request, "icc_nonemv");
    if (nonemv == nullptr || *nonemv == '\0')
        return;
    M_hash_dict_t *tlvs = M_tlv_parse_tlv(nonemv, nullptr, 0);
    if (tlvs == nullptr)
        return;
    if (c->cardtype == QZ_CARDTYPE_DISC) {
        const char *aid = M_tlv_tag_get_data_raw(tlvs, "4F");
        if (aid == nullptr)
            aid = M_tlv_tag_get_data_raw(tlvs, "84");
        if (aid == nullptr)
            aid = M_tlv_tag_get_data_raw(tlvs, "9F06");
        // Ten hex digits are the five bytes of a RID, the shortest AID there can be.
        if (aid != nullptr && std::strlen(aid) > 9) {
            copy_max(c->emv_aid, sizeof(c->emv_aid), aid, std::strlen(aid));
            if (c->rcpt != nullptr)
                M_hash_dict_insert(c->rcpt, "rcpt_emv_aid", c->emv_aid);
        }
    }
    if (c->cardtype == QZ_CARDTYPE_AMEX)
        form_factor(c, tlvs);
    M_hash_dict_destroy(tlvs);
}

} // namespace

namespace zorvane::card {

// First decides whether the payment is debit, then finds the type, then combines the two. With an
// AID the tables are asked at once; without one, hints in the request and on track 2 are tried
// before them.
void determine_cardtype(QZ_card *c, const QZ_binranges *bins, const M_hash_dict_t *request)
{
    const bool six    = masked(c);
    const char *pin   = req(request, "pin");
    bool        debit = false;
    // A swipe with a PIN is debit when a ksn came along or when the pin field reads pinless.
    if (is_swiped(c) && pin != nullptr && (req(request, "ksn") != nullptr || M_str_caseeq(pin, "pinless")))
        debit = true;
    // With chip data, a common debit AID counts as debit only for cvm 5 without PIN bypass. The
    // next rule drops those conditions for AIDs that the tables mark as always debit.
    if ((c->features & QZ_CARD_FEATURE_ICC) && QZ_card_is_uscommondebit(c->emv_aid) && c->cvm == 5 &&
        !(c->features & QZ_CARD_FEATURE_PINBYPASS))
        debit = true;
    if (QZ_card_is_uscommondebit(c->emv_aid) && QZ_binranges_commondebit_always_debit(bins, c->emv_aid))
        debit = true;

    uint32_t       type   = 0;
    bool           looked = false;
    M_hash_dict_t *extra  = nullptr;
    if (c->emv_aid[0] != '\0') {
        type   = QZ_binranges_cardtype(bins, c->account, six, c->emv_aid, &extra);
        looked = true;
    } else {
        const char *action = req(request, "action");
        const char *t2eq   = std::strchr(c->track2, '=');
        // The first match wins, so an ebt action hides a startdate, and the BIN tables are asked
        // only when no hint fits.
        if (action != nullptr && M_str_caseeq_start(action, "ebt")) {
            type = QZ_CARDTYPE_EBT;
        } else if (c->account[0] == '\0' && req_nonempty(request, "dob") && req_nonempty(request, "ssn")) {
            type = QZ_CARDTYPE_BML;
        } else if (action != nullptr && M_str_caseeq_start(action, "check")) {
            type = QZ_CARDTYPE_CHECK;
        } else if (req_nonempty(request, "abaroute")) {
            type = QZ_CARDTYPE_CHECK;
        } else if (QZ_binranges_supports_interac(bins) && t2eq != nullptr && std::strlen(t2eq + 1) >= 7 &&
                   (std::strncmp(t2eq + 5, "120", 3) == 0 || std::strncmp(t2eq + 5, "220", 3) == 0 ||
                    std::strncmp(t2eq + 5, "798", 3) == 0 || std::strncmp(t2eq + 5, "799", 3) == 0)) {
            // After the separator come four expiry characters, then the service code at offset 5.
            // Seven characters are needed to hold both: =2708220 gives 220 and therefore Interac.
            type = QZ_CARDTYPE_INTERAC;
        } else if ((!debit && req_nonempty(request, "startdate")) || req_nonempty(request, "issuenum")) {
            type = QZ_CARDTYPE_SWITCH;
        } else {
            type   = QZ_binranges_cardtype(bins, c->account, six, nullptr, &extra);
            looked = true;
        }
    }
    // Only a table look-up yields extra columns, so meta is replaced, and the old one released,
    // just in that case. Clearing extra hands the dictionary to the card and keeps the destroy
    // below from freeing it.
    if (looked) {
        M_hash_dict_destroy(c->meta);
        c->meta = extra;
        extra   = nullptr;
    }
    M_hash_dict_destroy(extra);
    if (debit) {
        if (type == QZ_CARDTYPE_MC)
            type = QZ_CARDTYPE_MCDEBIT;
        else if (type == QZ_CARDTYPE_VISA)
            type = QZ_CARDTYPE_VISADEBIT;
        else
            type = QZ_CARDTYPE_OTHERDEBIT;
    } else if (type & QZ_CARDTYPE_ALLCREDIT) {
        // The level is looked up only for credit types that were not already decided as debit.
        c->pclevel = QZ_binranges_pclevel(bins, c->account, six);
    }
    c->cardtype = type;
}

} // namespace zorvane::card

namespace {

// Writes one receipt value, and needs a contactless card with rcpt. Each card type handled here
// reads its own tags; when they are missing or too short, value stays empty and nothing is
// written.
void form_factor(QZ_card *c, const M_hash_dict_t *tlvs)
{
    if (c->rcpt == nullptr || !(c->features & QZ_CARD_FEATURE_CONTACTLESS))
        return;
    char value[8] = "";
    if (c->cardtype == QZ_CARDTYPE_AMEX) {
        const char *ff = M_tlv_tag_get_data_raw(tlvs, "9F70");
        const char *aip = M_tlv_tag_get_data_raw(tlvs, "82");
        // Tag 9F70 is preferred, and the AIP in tag 82 is the substitute. Bit 0x08 of the first
        // byte decides: 0A gives 03, while 02 gives 00.
        if (ff != nullptr && std::strlen(ff) >= 2) {
            copy_max(value, sizeof(value), (hexbyte(ff) & 0x08) ? "03" : "00", 2);
        } else if (aip != nullptr) {
            copy_max(value, sizeof(value), std::strlen(aip) >= 4 && (hexbyte(aip + 2) & 0x40) ? "03" : "00", 2);
        }
    } else if (c->cardtype == QZ_CARDTYPE_MC) {
        const char *ff = M_tlv_tag_get_data_raw(tlvs, "9F6E");
        if (ff != nullptr && std::strlen(ff) >= 12) {
            // two bytes at offset 4 as two characters; bytes that are not
            // printable go out as hex instead of raw control characters
            const unsigned char b[2] = {hexbyte(ff + 8), hexbyte(ff + 10)};
            // The hex 3034 is printable and becomes the two characters 04, while 0a1b goes out as
            // 0A1B.
            if (b[0] >= 0x20 && b[0] <= 0x7E && b[1] >= 0x20 && b[1] <= 0x7E) {
                value[0] = static_cast<char>(b[0]);
                value[1] = static_cast<char>(b[1]);
                value[2] = '\0';
            } else {
                copy_max(value, sizeof(value), ff + 8, 4);
                for (char *p = value; *p != '\0'; p++)
                    *p = M_chr_toupper(*p);
            }
        }
    } else if (c->cardtype == QZ_CARDTYPE_VISA) {
        const char *ff = M_tlv_tag_get_data_raw(tlvs, "9F6E");
        if (ff != nullptr && std::strlen(ff) >= 2) {
            copy_max(value, sizeof(value), ff, 2);
            for (char *p = value; *p != '\0'; p++)
                *p = M_chr_toupper(*p);
        }
    }
    if (value[0] != '\0')
        M_hash_dict_insert(c->rcpt, "rcpt_emv_form_factor", value);
}

// Start of the creators from track data or an account alone: false (with the
// error set) when there is nowhere to put the card.
bool begin_simple(QZ_card **out, char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (out == nullptr) {
        set_error(error, error_len, "Invalid use");
        return false;
    }
    *out = nullptr;
    return true;
}

// The checks and decisions that follow, without a request, and the hand-over.
QZ_card_result_t finish_simple(QZ_card **out, QZ_card *c, const QZ_binranges *bins)
{
    // The type comes first because the language and chip steps read it. Fallback, entry mode and
    // account type are not worked out on this path, and req has to cope with the NULL request.
    determine_cardtype(c, bins, nullptr);
    validate_luhn(c);
    validate_mismatch(c);
    determine_language(c, nullptr);
    determine_chipcard(c);
    determine_standin(c, nullptr);
    *out = c;
    return QZ_CARD_SUCCESS;
}

} // namespace

extern "C" {

// Builds the card from the first input present, in the order icc, trackdata, e_trackdata, keyed.
// On success the caller owns the card and releases it with QZ_card_destroy. tz sets the local time
// for the expiry check.
QZ_card_result_t QZ_card_create(QZ_card **out, const QZ_binranges *bins, const M_hash_dict_t *request,
                                const M_time_tz_t *tz, char *error, size_t error_len)
{
    clear_error(error, error_len);
    if (out == nullptr || request == nullptr) {
        set_error(error, error_len, "Invalid use");
        if (out != nullptr)
            *out = nullptr;
        return QZ_CARD_INVALID_USE;
    }
    *out       = nullptr;
    QZ_card *c = card_new(true);
    // Set before any parsing, so that the contactless bit is in place for all later steps.
    if (M_str_istrue(req(request, "rfid")))
        c->features |= QZ_CARD_FEATURE_CONTACTLESS;

    QZ_card_result_t r = QZ_CARD_SUCCESS;
    if (req(request, "icc") != nullptr) {
        r = parse_icc(c, bins, request, error, error_len);
        // Chip data that gave neither an account nor a track is no card.
        if (r == QZ_CARD_SUCCESS && c->account[0] == '\0' && !has_tracks(c)) {
            set_error(error, error_len, "No account data");
            r = QZ_CARD_NO_ACCOUNT;
        }
    } else if (req(request, "trackdata") != nullptr) {
        r = QZ_card_parse_track(c, req(request, "trackdata"), 0, error, error_len);
    } else if (req(request, "e_trackdata") != nullptr) {
        r = QZ_card_parse_track(c, req(request, "e_trackdata"), QZ_CARD_TRACK_ENCRYPTED, error, error_len);
    } else if (req(request, "account") != nullptr || req(request, "e_account") != nullptr ||
               req(request, "e_datafield") != nullptr) {
        r = parse_keyed(c, request, error, error_len);
    } else {
        set_error(error, error_len, "No account data");
        r = QZ_CARD_NO_ACCOUNT;
    }
    if (r != QZ_CARD_SUCCESS)
        return fail(out, c, r);

    validate_luhn(c);
    validate_mismatch(c);

    const char *exp = req(request, "expdate");
    // Keyed cards had their expiry read in parse_keyed. For the others the request supplies it
    // only when none was read or the card is masked.
    if ((c->expdate[0] == '\0' || masked(c)) && exp != nullptr &&
        !(c->features & QZ_CARD_FEATURE_KEYED)) {
        if (!keyed_expdate(exp, c->expdate, sizeof(c->expdate))) {
            set_error(error, error_len, "Invalid expiration date (use MMYY)");
            return fail(out, c, QZ_CARD_BAD_EXPDATE);
        }
    }

    determine_cardtype(c, bins, request);

    // A bad expiry refuses the card only when its type is known and not a gift card, so
    // determine_cardtype has to come before. In the other cases both expiry fields are wiped and
    // the expiry check is skipped.
    if (!expdate_valid(c->expdate)) {
        if (c->cardtype != 0 && c->cardtype != QZ_CARDTYPE_GIFT) {
            set_error(error, error_len, "Expdate invalid format");
            return fail(out, c, QZ_CARD_BAD_EXPDATE);
        }
        wipe(c->expdate, sizeof(c->expdate));
        wipe(c->expdate_track1, sizeof(c->expdate_track1));
    } else {
        check_expired(c, tz);
    }

    // The order from here on matters: determine_fallback needs the chip flag, while
    // determine_standin and determine_entry_mode need the fallback flag.
    determine_language(c, request);
    determine_chipcard(c);
    determine_fallback(c, bins, request);
    determine_standin(c, request);
    determine_entry_mode(c);
    determine_account_type(c, request);
    contactless_msd(c, request);
    *out = c;
    return QZ_CARD_SUCCESS;
}

QZ_card_result_t QZ_card_create_trackdata_flags(QZ_card **out, const QZ_binranges *bins, const char *trackdata,
                                                uint32_t flags, char *error, size_t error_len)
{
    if (!begin_simple(out, error, error_len))
        return QZ_CARD_INVALID_USE;
    QZ_card         *c = card_new(false);
    QZ_card_result_t r = QZ_card_parse_track(c, trackdata, flags, error, error_len);
    if (r != QZ_CARD_SUCCESS)
        return fail(out, c, r);
    return finish_simple(out, c, bins);
}

QZ_card_result_t QZ_card_create_trackdata(QZ_card **out, const QZ_binranges *bins, const char *trackdata,
                                          bool is_masked, char *error, size_t error_len)
{
    return QZ_card_create_trackdata_flags(out, bins, trackdata, is_masked ? QZ_CARD_TRACK_MASKED : 0, error,
                                          error_len);
}

// Counts as keyed. The account must hold 8 to 40 characters once spaces are removed. The masked
// flag is set before finish_simple, as the type look-up and the Luhn check depend on it.
QZ_card_result_t QZ_card_create_account(QZ_card **out, const QZ_binranges *bins, const char *account,
                                        bool is_masked, char *error, size_t error_len)
{
    if (!begin_simple(out, error, error_len))
        return QZ_CARD_INVALID_USE;
    QZ_card *c = card_new(false);
    c->features |= QZ_CARD_FEATURE_KEYED;
    if (account != nullptr)
        copy_nospace(c->account, 64, account, 63);
    if (c->account[0] == '\0') {
        set_error(error, error_len, "Missing account");
        return fail(out, c, QZ_CARD_NO_ACCOUNT);
    }
    const size_t len = std::strlen(c->account);
    if (len < 8 || len > 40) {
        set_error(error, error_len, "Account length invalid");
        return fail(out, c, QZ_CARD_BAD_LENGTH);
    }
    if (is_masked)
        c->features |= QZ_CARD_FEATURE_MASKED;
    return finish_simple(out, c, bins);
}

void QZ_card_destroy(QZ_card *card)
{
    if (card == nullptr)
        return;
    M_hash_dict_destroy(card->meta);
    M_hash_dict_destroy(card->rcpt);
    M_free(card); // wiped on release
}

// Wipes the account, track and service code buffers but leaves the decisions, expiry and
// cardholder name. Afterwards the account accessors, including the masked and last4 forms, return
// NULL.
void QZ_card_clear_sensitive(QZ_card *card)
{
    if (card == nullptr)
        return;
    wipe(card->account, sizeof(card->account));
    wipe(card->account_track1, sizeof(card->account_track1));
    wipe(card->track1, sizeof(card->track1));
    wipe(card->track2, sizeof(card->track2));
    wipe(card->svccode, sizeof(card->svccode));
    wipe(card->svccode_track1, sizeof(card->svccode_track1));
}

// An empty field is reported as NULL, the same as no card. The pointer leads into the card itself,
// so it must not be used after QZ_card_destroy.
#define TEXT_ACCESSOR(fn, field)                                                                                      \
    const char *fn(const QZ_card *card)                                                                               \
    {                                                                                                                 \
        return card != nullptr && card->field[0] != '\0' ? card->field : nullptr;                                     \
    }

TEXT_ACCESSOR(QZ_card_account, account)
TEXT_ACCESSOR(QZ_card_account_track1, account_track1)
TEXT_ACCESSOR(QZ_card_track1, track1)
TEXT_ACCESSOR(QZ_card_track2, track2)
TEXT_ACCESSOR(QZ_card_expdate, expdate)
TEXT_ACCESSOR(QZ_card_expdate_track1, expdate_track1)
TEXT_ACCESSOR(QZ_card_svccode, svccode)
TEXT_ACCESSOR(QZ_card_svccode_track1, svccode_track1)
TEXT_ACCESSOR(QZ_card_cardholdername, cardholdername)
TEXT_ACCESSOR(QZ_card_language, language)
TEXT_ACCESSOR(QZ_card_parse_warnings, warnings)

const char *QZ_card_emv_aid(const QZ_card *card) { return card != nullptr ? card->emv_aid : nullptr; }
uint32_t    QZ_card_cardtype(const QZ_card *card) { return card != nullptr ? card->cardtype : 0; }
uint32_t    QZ_card_pclevel(const QZ_card *card) { return card != nullptr ? card->pclevel : 0; }
uint32_t    QZ_card_account_type(const QZ_card *card) { return card != nullptr ? card->account_type : 0; }
uint32_t    QZ_card_emv_cvm(const QZ_card *card) { return card != nullptr ? card->cvm : 0; }
uint32_t    QZ_card_emv_cryptogram_type(const QZ_card *card) { return card != nullptr ? card->cryptogram : 0; }
uint32_t    QZ_card_features(const QZ_card *card) { return card != nullptr ? card->features : 0; }
// No card gives 1, which QZ_store_result_to_str words as not allowed to be stored; 0 would read as
// permission.
uint32_t    QZ_card_can_standin(const QZ_card *card) { return card != nullptr ? card->standin : 1; }
uint32_t    QZ_card_can_tab(const QZ_card *card) { return card != nullptr ? card->tab : 1; }
const M_hash_dict_t *QZ_card_meta(const QZ_card *card) { return card != nullptr ? card->meta : nullptr; }
const M_hash_dict_t *QZ_card_rcpt(const QZ_card *card) { return card != nullptr ? card->rcpt : nullptr; }

// Returns a new string that the caller frees. With 16 digits, front 6 and end 4, the six in the
// middle are replaced. With 8 digits the same request adds up to 10, so q is 2 and both ends
// shrink to 2.
char *QZ_card_account_masked(const QZ_card *card, char fill, size_t keep_front, size_t keep_end)
{
    if (card == nullptr || card->account[0] == '\0')
        return nullptr;
    const size_t len = std::strlen(card->account);
    // Keeping as many digits as the account has would show it whole: keep
    // at most a quarter at each end so that the middle is always masked.
    if (keep_front + keep_end >= len) {
        const size_t q = len / 4;
        keep_front     = keep_front < q ? keep_front : q;
        keep_end       = keep_end < q ? keep_end : q;
    }
    char *out = static_cast<char *>(M_malloc(len + 1));
    for (size_t i = 0; i < len; i++)
        out[i] = (i < keep_front || i >= len - keep_end) ? card->account[i] : fill;
    out[len] = '\0';
    return out;
}

char *QZ_card_account_last4(const QZ_card *card)
{
    if (card == nullptr || card->account[0] == '\0')
        return nullptr;
    const size_t len = std::strlen(card->account);
    // An account below 5 characters comes back whole; 12345 gives 2345.
    const char  *p   = len < 5 ? card->account : card->account + len - 4;
    const size_t n   = std::strlen(p);
    char        *out = static_cast<char *>(M_malloc(n + 1));
    std::memcpy(out, p, n + 1);
    return out;
}

bool QZ_card_is_uscommondebit(const char *aid)
{
    if (aid == nullptr || *aid == '\0')
        return false;
    for (const char *p : k_common_debit) {
        if (M_str_caseeq_start(aid, p))
            return true;
    }
    return false;
}

bool QZ_card_is_common_debit(const QZ_card *card)
{
    return card != nullptr && QZ_card_is_uscommondebit(card->emv_aid);
}

// Joins the texts of the set bits with semicolons. Bits without a row in k_store_texts add
// nothing; when no set bit has one, the text is Not allowed: Unknown.
char *QZ_store_result_to_str(uint32_t flags)
{
    M_buf_t *buf = M_buf_create();
    if (flags == 0) {
        M_buf_add_str(buf, "Card is allowed to be stored");
    } else {
        for (const auto &t : k_store_texts) {
            if (flags & t.bit) {
                if (M_buf_len(buf) > 0)
                    M_buf_add_str(buf, "; ");
                M_buf_add_str(buf, t.text);
            }
        }
        if (M_buf_len(buf) == 0)
            M_buf_add_str(buf, "Not allowed: Unknown");
    }
    return M_buf_finish_str(buf, nullptr);
}

// Luhn check from right to left. For 4111111111111111 the eight undoubled digits give 8, seven
// doubled ones 14 and the doubled 4 gives 8, in sum 30, so it passes. Any character other than a
// digit fails the check.
bool QZ_card_validate_mod10(const char *account)
{
    if (account == nullptr)
        return false;
    const size_t len = std::strlen(account);
    unsigned     sum = 0;
    for (size_t i = 0; i < len; i++) {
        const char c = account[len - 1 - i];
        if (!M_chr_isdigit(c))
            return false;
        unsigned d = static_cast<unsigned>(c - '0');
        if (i % 2 == 1) {
            d *= 2;
            // Taking 9 from a two-digit product equals adding its digits: 7 becomes 14, then 5.
            if (d > 9)
                d -= 9;
        }
        sum += d;
    }
    // A sum of 0 comes from an empty string or from zeros only, and both are refused.
    return sum != 0 && sum % 10 == 0;
}

} // extern "C"

namespace zorvane::card {
// Makes form_factor reachable from other sources, since its own definition has internal linkage.
void apply_form_factor(QZ_card *c, const M_hash_dict_t *tlvs) { form_factor(c, tlvs); }
} // namespace zorvane::card
