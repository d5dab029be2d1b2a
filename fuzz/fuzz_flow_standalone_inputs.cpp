// What a payment device hands the self-service loop, arbitrary: the first
// byte picks the input, the rest is its text.
//  0: stored credentials as key=value lines: accepted only with a user name
//     and password or an API key id and secret, each of a pair given
//     together; a refusal names the first check that fails.
//  1: a list answer's "idx": -1 or the decimal value of 1 to 9 digits; an
//     action only for an index inside the offered list.
//  2: the amount prompt's "u_input" ("12.34"): an amount only for units with
//     at most two decimals above 0, written "units.cc" and worth as much.
//  3: a partial approval's "authamount": a confirmation text "units.cc" only
//     from one cent, worth what the approval says.
#include "src/flow/standalone/flow_standalone.hpp"

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_str.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace sa = zorvane::standalone;

namespace {

M_hash_dict_t *parse(const std::string &text)
{
    M_hash_dict_t *d  = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    size_t         at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t      eq   = line.find('=');
        if (eq != std::string::npos && eq > 0)
            M_hash_dict_insert(d, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
        at = end + 1;
    }
    return d;
}

bool given(const M_hash_dict_t *d, const char *k)
{
    const char *v = M_hash_dict_get_direct(d, k);
    return v != nullptr && *v != '\0';
}

// "units.cc" with units without leading zeros (or "0") and two digits.
bool money_text(const char *s)
{
    const char *dot = std::strchr(s, '.');
    if (dot == nullptr || dot == s || std::strlen(dot + 1) != 2 || (s[0] == '0' && dot - s > 1))
        return false;
    for (const char *p = s; *p != '\0'; p++) {
        if (p != dot && (*p < '0' || *p > '9'))
            return false;
    }
    return true;
}

int64_t cents_of(const char *money) { return M_atofi100(money); }

void credentials(const std::string &text)
{
    M_hash_dict_t *d    = parse(text);
    const bool     user = given(d, "username"), pass = given(d, "password");
    const bool     kid = given(d, "auth_apikey_id"), ksec = given(d, "auth_apikey_secret");
    const char    *why = sa::credentials_problem(d);
    const char    *expect = nullptr;
    if (user != pass)
        expect = user ? "username set but password empty" : "password set but username empty";
    else if (kid != ksec)
        expect = kid ? "auth_apikey_id set but auth_apikey_secret empty" : "auth_apikey_secret set but auth_apikey_id empty";
    else if (!user && !kid)
        expect = "no authorization credentials set";
    if ((why == nullptr) != (expect == nullptr) || (why != nullptr && !M_str_eq(why, expect)))
        abort();
    M_hash_dict_destroy(d);
}

void index(const std::string &text)
{
    const int64_t i = sa::list_index(text.c_str());
    const bool    digits =
        !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
        if (i != -1)
            abort();
        return;
    }
    if (i < 0 || i != std::strtoll(text.c_str(), nullptr, 10))
        abort();
    // Only entries of the table map to an action; every index of an
    // offered list is one of them.
    for (uint64_t id : {25u, 26u, 28u, 36u, 22u, 23u}) {
        if (sa::action_of(id) == nullptr)
            abort();
    }
    if (sa::action_of(static_cast<uint64_t>(i)) != nullptr && i != 25 && i != 26 && i != 28 && i != 36 && i != 22 &&
        i != 23)
        abort();
}

void amount(const std::string &text)
{
    char       buf[64] = "";
    const bool ok      = sa::amount_from_input(text.c_str(), buf, sizeof(buf));
    // Units and at most two decimals, as the amount prompt writes them.
    const size_t dot   = text.find('.');
    const std::string units = text.substr(0, dot);
    const std::string decs  = dot == std::string::npos ? "" : text.substr(dot + 1);
    const bool plain = !units.empty() && units.size() <= 15 && units.find_first_not_of("0123456789") == std::string::npos &&
                       (dot == std::string::npos ||
                        (!decs.empty() && decs.size() <= 2 && decs.find_first_not_of("0123456789") == std::string::npos));
    const int64_t cents = plain ? std::stoll(units) * 100 + (decs.empty() ? 0 : std::stoll(decs) * (decs.size() == 1 ? 10 : 1)) : 0;
    if (ok != (plain && cents > 0))
        abort();
    if (ok && (!money_text(buf) || cents_of(buf) != cents))
        abort();
}

void authamount(const std::string &text)
{
    char       buf[64] = "";
    const bool ok      = sa::partial_amount(text.c_str(), buf, sizeof(buf));
    const int64_t c    = sa::amount_cents(text.c_str());
    if (ok != (c >= 1))
        abort();
    if (ok && (!money_text(buf) || cents_of(buf) != c))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (text.find('\0') != std::string::npos)
        return 0;
    switch (data[0] % 4) {
        case 0: credentials(text); break;
        case 1: index(text); break;
        case 2: amount(text); break;
        default: authamount(text); break;
    }
    return 0;
}
