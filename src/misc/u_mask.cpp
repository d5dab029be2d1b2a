// The shared list of keys whose values are hidden in every dump.
#include <zorvane/u_mask.h>

#include <quarnix/base/m_str.h>

const char *const u_mask_keys[] = {
    "tpk",      "tak",          "keyblock",       "password", "pwd", "auth_apikey_secret",
    "mfa_code", "pin",          "ksn",            "trackdata", "e_trackdata", "icc",
    "cv",       "expdate",      "cardholdername", "account",  nullptr,
};

bool u_mask_key_is_secret(const char *key)
{
    if (M_str_isempty(key))
        return false;
    for (const char *const *k = u_mask_keys; *k != nullptr; k++) {
        if (M_str_caseeq(key, *k))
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
    if (masks > 0)
        return digits <= 10;
    return other == 0 && digits <= 4;
}

bool u_mask_value_hidden(const char *key, const char *value)
{
    if (!u_mask_key_is_secret(key))
        return false;
    if (M_str_caseeq(key, "account"))
        return !u_mask_account_is_masked(value);
    return true;
}

void u_mask_add_hidden(M_buf_t *buf, size_t value_len)
{
    M_buf_add_str(buf, "<HIDDEN...");
    M_buf_add_uint(buf, value_len);
    M_buf_add_byte(buf, '>');
}
