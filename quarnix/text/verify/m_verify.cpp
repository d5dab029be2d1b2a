// Domain name and e-mail address syntax checks.
#include <quarnix/text/m_verify.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

#include "quarnix/base/internal/m_cxx.hpp"

namespace {

// Checks domain names, single e-mail addresses and address lists by syntax alone, with no lookup.
// A list is split at delimiters outside quotes and each part goes through the single-address
// check. That check takes off an optional display name and bracket, then tests the local part and
// hands the rest to the domain check. Quote handling is shared through quote_toggles, so counting,
// splitting and name checking agree on which characters are quoted.
constexpr size_t DOMAIN_MAX      = 253;
constexpr size_t LABEL_MAX       = 63;
constexpr size_t ADDRESS_MIN     = 3;
constexpr size_t ADDRESS_MAX     = 254;
constexpr size_t LOCAL_MAX       = 64;
constexpr size_t LIST_MAX_PARTS  = 100;

constexpr const char *LABEL_CHARS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-";
constexpr const char *LOCAL_CHARS =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.'*+-=^_{}~";
constexpr const char *NAME_SYMBOLS        = " \t!#$%&'*+-/=?^_{}~|`";
constexpr const char *QUOTED_NAME_SYMBOLS = "()<>[]:;@,.";

// strchr finds the terminating NUL of a set too, so NUL has to be excluded explicitly.
bool in_set(char c, const char *set)
{
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// Quoting adds characters that otherwise have a meaning in addresses: Smith, John needs quotes for
// its comma, John Smith needs none.
bool name_char(char c, bool quoted)
{
    if (M_chr_isalnum(c) || in_set(c, NAME_SYMBOLS))
        return true;
    return quoted && in_set(c, QUOTED_NAME_SYMBOLS);
}

// A double quote toggles the quoted state unless an odd number of
// backslashes stands directly before it.
bool quote_toggles(const char *s, size_t pos)
{
    // Counts back from the quote and stops at the start of the string. Two backslashes are an
    // escaped backslash, so the quote after them still toggles; after one it does not.
    size_t backslashes = 0;
    while (pos > backslashes && s[pos - backslashes - 1] == '\\')
        backslashes++;
    return backslashes % 2 == 0;
}

// Occurrences of c outside double quotes.
size_t str_count_chars_quoted(const char *s, char c)
{
    size_t cnt    = 0;
    bool   quoted = false;
    // For "a,b",c with the quotes present, the count of commas is 1.
    for (size_t i = 0; s[i] != '\0'; i++) {
        if (s[i] == '"' && quote_toggles(s, i))
            quoted = !quoted;
        else if (s[i] == c && !quoted)
            cnt++;
    }
    return cnt;
}

// Takes a length because the label usually ends at a dot, not at a NUL. The length test must come
// first, since s[len - 1] needs at least one character.
bool verify_label(const char *s, size_t len)
{
    if (len < 1 || len > LABEL_MAX)
        return false;
    if (s[0] == '-' || s[len - 1] == '-')
        return false;
    for (size_t i = 0; i < len; i++) {
        if (!in_set(s[i], LABEL_CHARS))
            return false;
    }
    return true;
}

// Accepts 1 to 64 characters. A dot may not stand at either end, and a hyphen may not come first
// but may come last.
bool verify_local_part(const char *s, size_t len)
{
    if (len < 1 || len > LOCAL_MAX)
        return false;
    if (s[0] == '.' || s[len - 1] == '.' || s[0] == '-')
        return false;
    for (size_t i = 0; i < len; i++) {
        if (!in_set(s[i], LOCAL_CHARS))
            return false;
    }
    return true;
}

bool verify_display_name(const char *name)
{
    bool quoted = false;
    for (size_t i = 0; name[i] != '\0'; i++) {
        if (name[i] == '"' && quote_toggles(name, i)) {
            quoted = !quoted;
            continue;
        }
        if (!name_char(name[i], quoted))
            return false;
    }
    // A quote that was opened and never closed makes the name invalid.
    return !quoted;
}

// local@domain without a display name.
bool verify_bare_address(const char *addr)
{
    const char *at = std::strchr(addr, '@');
    // Exactly one "@" is allowed. With nothing in front of it, the local part has length 0 and is
    // refused by the next check.
    if (at == nullptr || std::strchr(at + 1, '@') != nullptr)
        return false;
    if (!verify_local_part(addr, static_cast<size_t>(at - addr)))
        return false;
    return M_verify_domain(at + 1);
}

} // namespace

extern "C" {

bool M_verify_domain(const char *d)
{
    if (M_str_isempty(d))
        return false;
    size_t len = std::strlen(d);
    if (len > DOMAIN_MAX)
        return false;
    const char *label = d;
    // Checks label by label. A leading, doubled or trailing dot produces an empty label, which
    // verify_label refuses, so "example.com." fails. A single label such as "localhost" passes.
    for (;;) {
        const char *dot   = std::strchr(label, '.');
        size_t      l_len = dot != nullptr ? static_cast<size_t>(dot - label) : std::strlen(label);
        if (!verify_label(label, l_len))
            return false;
        if (dot == nullptr)
            return true;
        label = dot + 1;
    }
}

bool M_verify_email_address(const char *addr)
{
    if (addr == nullptr)
        return false;
    size_t len = std::strlen(addr);
    // The limits apply to the whole text, including a display name and brackets.
    if (len < ADDRESS_MIN || len > ADDRESS_MAX)
        return false;

    // Brackets inside quotes are not counted, so a name like "a<b" in quotes can precede a
    // bracketed address.
    size_t opens  = str_count_chars_quoted(addr, '<');
    size_t closes = str_count_chars_quoted(addr, '>');
    if (opens != closes || opens > 1)
        return false;
    if (opens == 0)
        return verify_bare_address(addr);

    /* "Display name <address>": the text must end with the bracket. */
    if (addr[len - 1] != '>')
        return false;
    quarnix::m_owned<char> address(M_str_keep_bracketed_quoted(addr, '<', '>', '"', '\\'));
    quarnix::m_owned<char> name(M_str_remove_bracketed_quoted(addr, '<', '>', '"', '\\'));
    if (!address || !name)
        return false;
    if (name.get()[0] != '\0' && !verify_display_name(name.get()))
        return false;
    return verify_bare_address(address.get());
}

bool M_verify_email_address_list(const char *addr_list, M_verify_email_listdelim_t delim_type)
{
    if (M_str_isempty(addr_list))
        return false;
    // Any of these characters rejects the whole list, even inside quotes.
    if (std::strpbrk(addr_list, "\r\n\f\v") != nullptr)
        return false;

    size_t commas     = str_count_chars_quoted(addr_list, ',');
    size_t semicolons = str_count_chars_quoted(addr_list, ';');
    char   delim;
    size_t delims;
    switch (delim_type) {
        case M_VERIFY_EMAIL_LISTDELIM_SEMICOLON:
            delim  = ';';
            delims = semicolons;
            break;
        case M_VERIFY_EMAIL_LISTDELIM_COMMA:
            delim  = ',';
            delims = commas;
            break;
        case M_VERIFY_EMAIL_LISTDELIM_AUTO:
        default:
            if (commas > 0 && semicolons > 0)
                return false;
            delim  = (semicolons > 0) ? ';' : ',';
            delims = (semicolons > 0) ? semicolons : commas;
            break;
    }
    if (delims == 0)
        return M_verify_email_address(addr_list);
    // There is one part more than there are delimiters, so 99 delimiters are the most that pass.
    if (delims + 1 > LIST_MAX_PARTS)
        return false;

    /* Split outside quotes; every part, trimmed, must be one address. */
    bool        quoted = false;
    const char *start  = addr_list;
    for (size_t i = 0;; i++) {
        char c = addr_list[i];
        if (c == '"' && quote_toggles(addr_list, i)) {
            quoted = !quoted;
            continue;
        }
        // Falls through at an unquoted delimiter and at the terminating NUL, which closes the last
        // part.
        if (c != '\0' && (c != delim || quoted))
            continue;

        const char *end = addr_list + i;
        while (start < end && M_chr_isspace(*start))
            start++;
        while (end > start && M_chr_isspace(end[-1]))
            end--;
        size_t part_len = static_cast<size_t>(end - start);
        // Keeps the copy and its NUL within part, which holds 255 bytes. The zero case refuses
        // doubled, leading and trailing delimiters.
        if (part_len == 0 || part_len > ADDRESS_MAX)
            return false;
        char part[ADDRESS_MAX + 1];
        M_mem_copy(part, start, part_len);
        part[part_len] = '\0';
        if (!M_verify_email_address(part))
            return false;
        if (c == '\0')
            return true;
        start = addr_list + i + 1;
    }
}

} // extern "C"
