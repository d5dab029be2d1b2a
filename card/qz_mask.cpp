// The shared list of keys whose values are hidden in every dump, and the
// card numbers found in free text.
#include <zorvane/qz_mask.h>

#include <zorvane/card.h>

#include <quarnix/base/m_str.h>

#include "src/misc/u_common_int.hpp"

#include <cstring>

// One list, written out twice below: as names, and with their lengths.
#define QZ_MASK_KEY_LIST(X) \
    X("tpk") X("tak") X("keyblock") X("password") X("pwd") X("auth_apikey_secret") X("mfa_code") \
    X("pin") X("ksn") X("trackdata") X("e_trackdata") X("icc") X("icc_nonemv") X("cv") X("expdate") \
    X("u_expdate") X("cardholdername") X("u_cardholdername") X("account") X("auth_apikey_id") \
    X("zip") X("e_datafield") X("e_id")

// The trailing comma separates the entries, and the last one is followed by the nullptr that ends
// the array.
#define QZ_MASK_KEY_NAME(s) s,
const char *const QZ_mask_keys[] = {QZ_MASK_KEY_LIST(QZ_MASK_KEY_NAME) nullptr};
#undef QZ_MASK_KEY_NAME

namespace {

// The list with its lengths, for a quick first test.
struct sized_key {
    // Points at a string literal, so it stays valid for the whole run and is not freed.
    const char *name;
    size_t      len;
};

// N counts the literal's NUL, so "pin" with N = 4 gets the length 3.
template <size_t N>
constexpr sized_key sized(const char (&s)[N])
{
    return {s, N - 1};
}

#define QZ_MASK_KEY_SIZED(s) sized(s),
constexpr sized_key kSized[] = {QZ_MASK_KEY_LIST(QZ_MASK_KEY_SIZED)};
#undef QZ_MASK_KEY_SIZED
#undef QZ_MASK_KEY_LIST

constexpr size_t kPanMin = 13;
// Also sets the size of the buffer in luhn; the two must stay in step.
constexpr size_t kPanMax = 19;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The digits are copied because they lie inside longer text without a NUL of their own. len must
// not exceed kPanMax; the caller tests this first. The copy is wiped, as it may be a card number.
bool luhn(const unsigned char *d, size_t len)
{
    char digits[kPanMax + 1];
    std::memcpy(digits, d, len);
    digits[len]   = '\0';
    const bool ok = QZ_card_validate_mod10(digits);
    zorvane::misc::wipe(digits, sizeof(digits));
    return ok;
}

} // namespace

// Compares whole names without regard to case: "PIN" matches, "pins" does not. A NULL or empty key
// is not secret.
bool QZ_mask_key_is_secret(const char *key)
{
    if (M_str_isempty(key))
        return false;
    const size_t len = std::strlen(key);
    for (const auto &k : kSized) {
        if (k.len == len && M_str_caseeq(key, k.name))
            return true;
    }
    return false;
}

// True when the value may be shown. An empty value counts as masked, having nothing to hide.
bool QZ_mask_account_is_masked(const char *value)
{
    if (M_str_isempty(value))
        return true;
    size_t digits = 0;
    size_t masks  = 0;
    size_t other  = 0;
    for (const char *p = value; *p != '\0'; p++) {
        if (*p >= '0' && *p <= '9')
            digits++;
        else if (*p == '*' || *p == 'X' || *p == 'x' || *p == '#')
            masks++;
        else
            other++;
    }
    // Ten digits are the first six and last four: "411111******1111" passes, one more clear digit
    // does not.
    if (masks > 0)
        return digits <= 10;
    // Without a mask character, up to four bare digits pass, such as "1111"; "11-11" does not
    // because of the '-'.
    return other == 0 && digits <= 4;
}

bool QZ_mask_value_hidden(const char *key, const char *value)
{
    // Rendered receipts and print text show the cardholder's name.
    if (key != nullptr && (M_str_caseeq_start(key, "u_rcpt_") || M_str_caseeq(key, "u_text")))
        return true;
    if (!QZ_mask_key_is_secret(key))
        return false;
    // The account is the one secret key whose value can be shown, provided it is already masked.
    if (M_str_caseeq(key, "account"))
        return !QZ_mask_account_is_masked(value);
    return true;
}

// Only the length is shown: a value of 16 bytes becomes "<HIDDEN...16>".
void QZ_mask_add_hidden(M_buf_t *buf, size_t value_len)
{
    M_buf_add_str(buf, "<HIDDEN...");
    M_buf_add_uint(buf, value_len);
    M_buf_add_byte(buf, '>');
}

// Finds the first whole run of 13 to 19 digits that passes the mod 10 check. Spaces and other
// characters end a run. start and run_len may be NULL and are left unset when nothing is found.
bool QZ_mask_find_pan(const unsigned char *data, size_t len, size_t from, size_t *start, size_t *run_len)
{
    if (data == nullptr)
        return false;
    size_t i = from;
    // A run that begins before from is not cut into a shorter one.
    while (i > 0 && i < len && is_digit(data[i]) && is_digit(data[i - 1]))
        i++;
    while (i < len) {
        if (!is_digit(data[i])) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < len && is_digit(data[j]))
            j++;
        const size_t n = j - i;
        // The length tests must come before luhn, whose buffer holds no more than kPanMax digits.
        if (n >= kPanMin && n <= kPanMax && luhn(data + i, n)) {
            if (start != nullptr)
                *start = i;
            if (run_len != nullptr)
                *run_len = n;
            return true;
        }
        // Skips the whole run, so a run of 20 digits is not searched for a shorter number within
        // it.
        i = j;
    }
    return false;
}

bool QZ_mask_text_has_pan(const char *text, size_t len)
{
    return QZ_mask_find_pan(reinterpret_cast<const unsigned char *>(text), len, 0, nullptr, nullptr);
}

// Masks in place, leaving the text length unchanged, and returns how many numbers were masked.
size_t QZ_mask_pans(char *text, size_t len)
{
    size_t count = 0;
    size_t at    = 0;
    size_t start = 0;
    size_t n     = 0;
    while (QZ_mask_find_pan(reinterpret_cast<const unsigned char *>(text), len, at, &start, &n)) {
        // Keeps the first six and last four digits: for n = 16, k runs from 6 to 11 and six digits
        // become '*'.
        for (size_t k = 6; k + 4 < n; k++)
            text[start + k] = '*';
        count++;
        at = start + n;
    }
    return count;
}
