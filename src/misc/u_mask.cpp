// The shared list of keys whose values are hidden in every dump.
#include <zorvane/u_mask.h>

#include <quarnix/base/m_str.h>

#include <cstring>

// Decides whether a key's value may appear in a dump and writes the placeholder that stands in for
// it. A key is compared whole and without regard to case; an account number is the exception,
// shown once it is masked. The list exists twice, here for other code and below with lengths, and
// both must change together.
const char *const u_mask_keys[] = {
    "tpk",      "tak",          "keyblock",       "password", "pwd", "auth_apikey_secret",
    "mfa_code", "pin",          "ksn",            "trackdata", "e_trackdata", "icc",
    "cv",       "expdate",      "cardholdername", "account",  "auth_apikey_id", "zip", "e_datafield", "e_id", nullptr,
};

namespace {

// The list again with its lengths, for a quick first test.
struct sized_key {
    const char *name;
    size_t      len;
};

// N counts the literal's terminating zero, so "pin" has N = 4 and length 3.
template <size_t N>
constexpr sized_key sized(const char (&s)[N])
{
    return {s, N - 1};
}

constexpr sized_key kSized[] = {
    sized("tpk"),      sized("tak"),  sized("keyblock"),  sized("password"),    sized("pwd"),
    sized("auth_apikey_secret"),      sized("mfa_code"),  sized("pin"),         sized("ksn"),
    sized("trackdata"), sized("e_trackdata"), sized("icc"), sized("cv"),        sized("expdate"),
    sized("cardholdername"),          sized("account"),   sized("auth_apikey_id"), sized("zip"),
    sized("e_datafield"),             sized("e_id"),
};

// The extra one is the closing nullptr. Only the counts are compared, so a name spelled
// differently in the two lists still compiles.
static_assert(sizeof(kSized) / sizeof(kSized[0]) == sizeof(u_mask_keys) / sizeof(u_mask_keys[0]) - 1);

} // namespace

bool u_mask_key_is_secret(const char *key)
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

bool u_mask_account_is_masked(const char *value)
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
    // Ten digits leave room for the first six and last four, as in 411111******1111.
    if (masks > 0)
        return digits <= 10;
    // Without mask characters, only a bare run of up to four digits passes.
    return other == 0 && digits <= 4;
}

bool u_mask_value_hidden(const char *key, const char *value)
{
    // Rendered receipts print the cardholder's name.
    if (key != nullptr && M_str_caseeq_start(key, "u_rcpt_"))
        return true;
    if (!u_mask_key_is_secret(key))
        return false;
    if (M_str_caseeq(key, "account"))
        return !u_mask_account_is_masked(value);
    return true;
}

// A 16-byte value becomes <HIDDEN...16>.
void u_mask_add_hidden(M_buf_t *buf, size_t value_len)
{
    M_buf_add_str(buf, "<HIDDEN...");
    M_buf_add_uint(buf, value_len);
    M_buf_add_byte(buf, '>');
}
