// Magnetic-stripe track data: locating and checking track 1 and track 2 and
// taking account, expiry, name and service code from them.
#include <zorvane/card.h>

#include <cstring>
#include <initializer_list>

#include "card/qz_card_int.hpp"

using namespace zorvane::card;

namespace {

// The result of reading one track.
struct track_result {
    // Matches the reader's return value. While it is false, other fields may already be filled,
    // track for one, so they count only after a successful read.
    bool   ok = false;
    // Upper-cased text without start and end marks. 80 bytes hold the longest accepted track, 79
    // characters of a long track 2, plus the NUL.
    char   track[80]{};
    // Stored without spaces; the 32 characters QZ_trackdata_verify_account lets through fit with
    // their NUL.
    char   account[33]{};
    // Month first (MMYY), while the track has the year first. Stays empty when fewer than four
    // characters follow the '=' of track 2.
    char   expdate[5]{};
    char   name[64]{};
    // Stays empty when the three characters are masked or not there.
    char   svccode[4]{};
    // More than seven characters follow the last separator: four of expiry, three of service code
    // and something beyond them.
    bool   discretionary = false;
    // Track 1 did not begin with 'B'; the track text is then all that was taken from it.
    bool   nonfinancial  = false;
};

// Works in place up to the NUL. Thanks to it 'b' passes as 'B' on track 1, and a mix of 'x' and
// 'X' counts as one mask character.
void upper(char *s)
{
    for (; *s != '\0'; s++)
        *s = M_chr_toupper(*s);
}

// Expects 'B', account, '^', name, '^', expiry, service code and optional further data. The fields
// are cut from the upper-cased copy in r, which ends in a NUL, so s itself may run on after n
// bytes. On failure msg holds the reason.
bool read_track1(const char *s, size_t n, bool masked, track_result *r, char *msg, size_t msg_len)
{
    if (n > 76) {
        set_error(msg, msg_len, "track1 length max %zu but %zu provided", static_cast<size_t>(76), n);
        return false;
    }
    copy_max(r->track, sizeof(r->track), s, n);
    upper(r->track);
    if (n < 12) {
        set_error(msg, msg_len, "track1 length min %zu but %zu provided", static_cast<size_t>(12), n);
        return false;
    }
    // Another first character is accepted as it stands: the '^' layout is not checked, and success
    // comes without account, name or expiry.
    if (r->track[0] != 'B') {
        r->nonfinancial = true;
        r->ok           = true;
        return true;
    }
    const char *t      = r->track;
    const char *first  = std::strchr(t, '^');
    if (first == nullptr) {
        set_error(msg, msg_len, "track1 missing first '^'");
        return false;
    }
    // Leaves out the 'B' and the '^': with the '^' at index 17 the account covers indexes 1 to 16,
    // so alen is 16.
    const size_t alen = static_cast<size_t>(first - (t + 1));
    if (!QZ_trackdata_verify_account(t + 1, alen, masked, "track1", msg, msg_len))
        return false;
    const char *second = std::strchr(first + 1, '^');
    if (second == nullptr) {
        set_error(msg, msg_len, "track1 missing second '^'");
        return false;
    }
    if (std::strchr(second + 1, '^') != nullptr) {
        set_error(msg, msg_len, "track1 cannot have more than 2 '^'");
        return false;
    }
    const char  *rest = second + 1;
    const size_t rlen = std::strlen(rest);
    if (rlen <= 3) {
        set_error(msg, msg_len, "track1 missing expiration date");
        return false;
    }
    // With 4 to 6 characters the expiry is complete but the three-digit service code is not.
    if (rlen <= 6) {
        set_error(msg, msg_len, "track1 missing service code");
        return false;
    }
    r->discretionary = rlen > 7;
    // The expiry must be clear digits even on a masked track; the service code below may be
    // masked.
    if (!all_digits(rest, 4)) {
        set_error(msg, msg_len, "track1 expiration date is not numeric");
        return false;
    }
    if (!masked && !all_digits(rest + 4, 3)) {
        set_error(msg, msg_len, "track1 service code is not numeric");
        return false;
    }
    copy_nospace(r->account, sizeof(r->account), t + 1, alen);
    // Swaps year and month: "2512" gives '1', '2' from places 2 and 3, then '2', '5' from places 0
    // and 1, so "1225".
    r->expdate[0] = rest[2];
    r->expdate[1] = rest[3];
    r->expdate[2] = rest[0];
    r->expdate[3] = rest[1];
    r->expdate[4] = '\0';
    // A masked service code is left empty instead of being stored as mask characters.
    if (all_digits(rest + 4, 3))
        copy_max(r->svccode, sizeof(r->svccode), rest + 4, 3);
    // The name fits whole: of at most 76 characters, the 'B', two '^', at least 8 of account and 7
    // after the second '^' leave 58 at most.
    copy_max(r->name, sizeof(r->name), first + 1, static_cast<size_t>(second - first - 1));
    r->ok = true;
    return true;
}

// False when the text masks with another character than *mask (the first
// mask character seen, kept in *mask across calls).
bool same_mask(const char *text, size_t len, char *mask)
{
    for (size_t i = 0; i < len; i++) {
        const char c = text[i];
        if (M_chr_isdigit(c) || c == ' ')
            continue;
        // The first mask character seen becomes the one that the rest of this text, and later
        // calls with the same mask, must use.
        if (*mask == '\0')
            *mask = c;
        else if (c != *mask)
            return false;
    }
    return true;
}

// Checks both sides with one shared mask: "4111XXXX1111" and "2512***" each pass alone but fail
// together, because 'X' is kept from the first call.
bool consistent_around_separator(const char *a, size_t alen, const char *b, size_t blen)
{
    char mask = '\0';
    return same_mask(a, alen, &mask) && same_mask(b, blen, &mask);
}

// Expects the account, then optionally '=' with expiry, service code and further data. As with
// track 1, the fields come from the upper-cased copy in r, and msg holds the reason for a failure.
bool read_track2(const char *s, size_t n, bool masked, bool long2, track_result *r, char *msg, size_t msg_len)
{
    // The long limit of 79 is also the most that r->track can hold beside its NUL.
    const size_t max = long2 ? 79 : 38;
    if (n > max) {
        set_error(msg, msg_len, "track2 length max %zu but %zu provided", max, n);
        return false;
    }
    copy_max(r->track, sizeof(r->track), s, n);
    upper(r->track);
    if (n < 8) {
        set_error(msg, msg_len, "track2 length min %zu but %zu provided", static_cast<size_t>(8), n);
        return false;
    }
    const char  *t    = r->track;
    const char  *eq   = std::strchr(t, '=');
    // Without a '=' the whole text is taken as the account, and expiry and service code stay
    // empty.
    const size_t alen = eq != nullptr ? static_cast<size_t>(eq - t) : n;
    if (!QZ_trackdata_verify_account(t, alen, masked, "track2", msg, msg_len))
        return false;
    if (eq != nullptr) {
        const char *after = eq + 1;
        if (std::strchr(after, '=') != nullptr) {
            set_error(msg, msg_len, "track2 may only have one '='");
            return false;
        }
        const size_t rlen = std::strlen(after);
        r->discretionary  = rlen > 7;
        if (!masked && !all_digits(after, rlen)) {
            set_error(msg, msg_len, "track2 may only contain numerics");
            return false;
        }
        // Fewer than four characters after the '=' are no error here; the expiry is then left
        // empty and the caller can take it from track 1.
        if (masked && rlen >= 4 && !all_digits(after, 4)) {
            set_error(msg, msg_len, "track2 expiration date must not be masked");
            return false;
        }
        // one mask character across the track; the separator is not one
        if (masked && !consistent_around_separator(t, alen, after, rlen)) {
            set_error(msg, msg_len, "track2 inconsistent masking");
            return false;
        }
        if (rlen >= 4) {
            r->expdate[0] = after[2];
            r->expdate[1] = after[3];
            r->expdate[2] = after[0];
            r->expdate[3] = after[1];
            r->expdate[4] = '\0';
            // Needs all seven characters: after "2512101" the service code is "101", while
            // "251210" gives an expiry but no service code.
            if (rlen >= 7 && all_digits(after + 4, 3))
                copy_max(r->svccode, sizeof(r->svccode), after + 4, 3);
        }
    } else if (masked && !QZ_trackdata_verify_consistentmasking(t, n)) {
        set_error(msg, msg_len, "track2 inconsistent masking");
        return false;
    }
    copy_nospace(r->account, sizeof(r->account), t, alen < 32 ? alen : 32);
    r->ok = true;
    return true;
}

} // namespace

extern "C" {

// Clear digits and spaces are ignored, so text without a mask character passes, as does empty
// text. "4111XXXX1111" passes; "4111XX**1111" fails at the first '*'.
bool QZ_trackdata_verify_consistentmasking(const char *text, size_t len)
{
    char mask = '\0';
    return same_mask(text, len, &mask);
}

// Accepts 8 to 32 characters, spaces included. track only names the source in the error text and
// may be NULL; a NULL account is reported as one of length 0.
bool QZ_trackdata_verify_account(const char *account, size_t len, bool masked, const char *track, char *error,
                                 size_t error_len)
{
    if (track == nullptr)
        track = "";
    if (account == nullptr)
        len = 0;
    if (len < 8) {
        set_error(error, error_len, "%s account length min %zu but %zu provided", track, static_cast<size_t>(8), len);
        return false;
    }
    if (len > 32) {
        set_error(error, error_len, "%s account length max %zu but %zu provided", track, static_cast<size_t>(32),
                  len);
        return false;
    }
    // A masked account must still show its first four and last three characters as digits. Between
    // them one kind of mask character may stand, along with digits and spaces. The length check
    // above keeps both ends inside the text.
    if (masked) {
        if (!all_digits(account, 4)) {
            set_error(error, error_len, "%s account prefix is not numeric", track);
            return false;
        }
        if (!all_digits(account + len - 3, 3)) {
            set_error(error, error_len, "%s account suffix is not numeric", track);
            return false;
        }
        if (!QZ_trackdata_verify_consistentmasking(account, len)) {
            set_error(error, error_len, "%s account masking character is not consistent", track);
            return false;
        }
        return true;
    }
    // Clear accounts may be grouped by single spaces: "4111 1111 1111 1111" has 19 characters and
    // 3 spaces and passes, while a fourth space or two in a row are refused.
    size_t spaces = 0;
    for (size_t i = 0; i < len; i++) {
        const char c = account[i];
        if (c == ' ') {
            if (i > 0 && account[i - 1] == ' ') {
                set_error(error, error_len, "%s account number must not contain more than one space in a row",
                          track);
                return false;
            }
            spaces++;
            continue;
        }
        if (!M_chr_isdigit(c)) {
            set_error(error, error_len, "%s account number is not all numerics or spaces", track);
            return false;
        }
    }
    if (spaces > 3) {
        set_error(error, error_len, "%s card can contain at most 3 spaces", track);
        return false;
    }
    return true;
}

// One readable track is enough for success. The card is written only after both reads are done, so
// a bad track leaves it as it was. A NULL card returns before any error text is set.
QZ_card_result_t QZ_card_parse_track(QZ_card *card, const char *trackdata, uint32_t flags, char *error,
                                     size_t error_len)
{
    if (card == nullptr)
        return QZ_CARD_INVALID_USE;
    // Encrypted input counts as masked too, because the part read from it is the masked text in
    // front of the '|'.
    const bool masked = (flags & (QZ_CARD_TRACK_MASKED | QZ_CARD_TRACK_ENCRYPTED)) != 0;
    if (trackdata == nullptr)
        trackdata = "";
    const char *text = trackdata;
    size_t      n    = std::strlen(trackdata);
    if (flags & QZ_CARD_TRACK_ENCRYPTED) {
        const char *bar = std::strchr(trackdata, '|');
        if (bar == nullptr) {
            set_error(error, error_len, "Missing masked trackdata");
            return QZ_CARD_BAD_TRACK;
        }
        // From here on n, not the NUL, bounds the text: what follows the '|' must not be searched
        // for track marks.
        n = static_cast<size_t>(bar - trackdata);
        if (n > 127)
            n = 127;
    }
    if (n == 0) {
        set_error(error, error_len, "provided trackdata is empty");
        return QZ_CARD_BAD_TRACK;
    }

    // Shared by both reads. If one track fails and the other is good, the reason ends up in
    // card->warnings; if both fail, the message of track 2 replaces that of track 1.
    char         warning[128] = "";
    track_result t1;
    track_result t2;
    bool         have1 = false;
    bool         have2 = false;

    // Track 1: after "%" and a letter other than E, or from the start when
    // the text starts with a letter; up to "?", else "~", else ";".
    size_t t1_start = SIZE_MAX;
    if (text[0] == '%') {
        if (n > 1 && M_chr_isalpha(text[1]) && M_chr_toupper(text[1]) != 'E')
            t1_start = 1;
    } else if (M_chr_isalpha(text[0])) {
        t1_start = 0;
    }
    // Stays 0 without a track 1, so the search for track 2 then covers the whole text.
    size_t after_t1 = 0;
    if (t1_start != SIZE_MAX) {
        size_t end = n;
        for (const char stop : {'?', '~', ';'}) {
            const void *f = std::memchr(text + t1_start, stop, n - t1_start);
            if (f != nullptr) {
                end = static_cast<size_t>(static_cast<const char *>(f) - text);
                break;
            }
        }
        // Set even if the read below fails, so a bad track 1 does not keep track 2 from being
        // found. It points at the stop character itself, since a ';' or '~' that ended track 1 may
        // also open track 2.
        after_t1 = end;
        have1    = read_track1(text + t1_start, end - t1_start, masked, &t1, warning, sizeof(warning));
    }

    // Track 2: after ";" or "~" followed by four digits, or from the start
    // when the text starts with four digits; up to "?".
    size_t t2_start = SIZE_MAX;
    // The length test comes before all_digits, so the four digits are looked for only inside the n
    // bytes.
    for (size_t i = after_t1; i < n; i++) {
        if ((text[i] == ';' || text[i] == '~') && n - i - 1 >= 4 && all_digits(text + i + 1, 4)) {
            t2_start = i + 1;
            break;
        }
    }
    // Used only when no start mark was found, for bare text such as "4111111111111111=2512101".
    if (t2_start == SIZE_MAX && n >= 4 && all_digits(text, 4))
        t2_start = 0;
    if (t2_start != SIZE_MAX) {
        const void  *q   = std::memchr(text + t2_start, '?', n - t2_start);
        const size_t end = q != nullptr ? static_cast<size_t>(static_cast<const char *>(q) - text) : n;
        have2 = read_track2(text + t2_start, end - t2_start, masked, (flags & QZ_CARD_TRACK_LONG2) != 0, &t2, warning,
                            sizeof(warning));
    }

    // Replaces a message left by a failed track 2, as the card has no account to offer in this
    // case.
    if (have1 && t1.nonfinancial && !have2)
        M_snprintf(warning, sizeof(warning), "non-financial card");
    if (!have1 && !have2) {
        if (warning[0] != '\0')
            set_error(error, error_len, "%s", warning);
        else
            set_error(error, error_len, "neither track1 nor track2 found in data");
        wipe(&t1, sizeof(t1));
        wipe(&t2, sizeof(t2));
        return QZ_CARD_BAD_TRACK;
    }

    // have1 and have2 decide what is copied, since a failed read can leave text in its result.
    if (have1) {
        copy_max(card->track1, sizeof(card->track1), t1.track, std::strlen(t1.track));
        card->features |= QZ_CARD_FEATURE_TRACK1;
        if (!t1.nonfinancial) {
            copy_max(card->account_track1, sizeof(card->account_track1), t1.account, std::strlen(t1.account));
            copy_max(card->expdate_track1, sizeof(card->expdate_track1), t1.expdate, std::strlen(t1.expdate));
            copy_max(card->svccode_track1, sizeof(card->svccode_track1), t1.svccode, std::strlen(t1.svccode));
            copy_max(card->cardholdername, sizeof(card->cardholdername), t1.name, std::strlen(t1.name));
        }
    }
    if (have2) {
        copy_max(card->track2, sizeof(card->track2), t2.track, std::strlen(t2.track));
        card->features |= QZ_CARD_FEATURE_TRACK2;
    }
    // Track 2 is preferred. Without it track 1 must have been read, as the case of neither has
    // already returned, but a non-financial one has no account to give.
    const track_result *acct = have2 ? &t2 : (!t1.nonfinancial ? &t1 : nullptr);
    if (acct != nullptr) {
        copy_max(card->account, sizeof(card->account), acct->account, std::strlen(acct->account));
    }
    // Chosen field by field: a track 2 that ends at its '=' still supplies the account, while
    // expiry and service code come from track 1 if that was read.
    const char *exp = have2 && t2.expdate[0] != '\0' ? t2.expdate : (have1 ? t1.expdate : "");
    copy_max(card->expdate, sizeof(card->expdate), exp, std::strlen(exp));
    const char *svc = have2 && t2.svccode[0] != '\0' ? t2.svccode : (have1 ? t1.svccode : "");
    copy_max(card->svccode, sizeof(card->svccode), svc, std::strlen(svc));
    if ((have1 && t1.discretionary) || (have2 && t2.discretionary))
        card->features |= QZ_CARD_FEATURE_DISCRETIONARY;
    if (masked)
        card->features |= QZ_CARD_FEATURE_MASKED;
    if (flags & QZ_CARD_TRACK_ENCRYPTED)
        card->features |= QZ_CARD_FEATURE_ENCRYPTED;
    copy_max(card->warnings, sizeof(card->warnings), warning, std::strlen(warning));
    // Both results hold account numbers and track text, so they are wiped on this way out as on
    // the failing one above.
    wipe(&t1, sizeof(t1));
    wipe(&t2, sizeof(t2));
    clear_error(error, error_len);
    return QZ_CARD_SUCCESS;
}

} // extern "C"
