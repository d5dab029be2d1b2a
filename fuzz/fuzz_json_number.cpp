// JSON numbers against a reference decimal: a number of the JSON grammar
// reads exactly whenever a signed 64-bit coefficient with at most 255 places
// (18 without an exponent) holds it; otherwise it fails without the
// truncating flag and, with it, keeps the most places whose coefficient
// fits, cut toward zero; a value whose integer part does not fit always
// fails. M_decimal_from_str reads the same.
//
// Input: the number's text. Bytes outside the number alphabet are mapped
// into it, so that most inputs are numbers or near misses.
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The reference: sign, significant digits (no leading or trailing zeros,
// empty for zero) and the power of ten of the last digit.
struct big_decimal {
    bool        neg = false;
    std::string digits;
    int64_t     exp = 0;
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Parses the whole text as an RFC 8259 number.
bool parse_reference(const std::string &s, big_decimal *out, bool *has_exp)
{
    size_t i   = 0;
    out->neg   = i < s.size() && s[i] == '-';
    if (out->neg)
        i++;
    const size_t int_start = i;
    while (i < s.size() && is_digit(s[i]))
        i++;
    const std::string int_digits = s.substr(int_start, i - int_start);
    if (int_digits.empty() || (int_digits.size() > 1 && int_digits[0] == '0'))
        return false;
    std::string frac_digits;
    if (i < s.size() && s[i] == '.') {
        const size_t f = ++i;
        while (i < s.size() && is_digit(s[i]))
            i++;
        frac_digits = s.substr(f, i - f);
        if (frac_digits.empty())
            return false;
    }
    int64_t e = 0;
    *has_exp  = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        bool eneg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            eneg = s[i++] == '-';
        const size_t d = i;
        while (i < s.size() && is_digit(s[i])) {
            if (e < 1000000000000LL)
                e = e * 10 + (s[i] - '0');
            i++;
        }
        if (i == d)
            return false;
        e        = eneg ? -e : e;
        *has_exp = true;
    }
    if (i != s.size())
        return false;
    std::string all = int_digits + frac_digits;
    e -= static_cast<int64_t>(frac_digits.size());
    const size_t lead = all.find_first_not_of('0');
    if (lead == std::string::npos) {
        out->digits.clear();
        out->exp = 0;
        return true;
    }
    all.erase(0, lead);
    while (all.back() == '0') {
        all.pop_back();
        e++;
    }
    out->digits = all;
    out->exp    = e;
    return true;
}

// Whether a digit string (no leading zeros) fits the signed 64-bit range.
bool fits(const std::string &d, bool neg)
{
    const std::string lim = neg ? "9223372036854775808" : "9223372036854775807";
    if (d.size() != lim.size())
        return d.size() < lim.size();
    return d <= lim;
}

// The text of coefficient c (digits) with k places, reduced.
std::string text_of(std::string c, int64_t k, bool neg)
{
    while (k > 0 && !c.empty() && c.back() == '0') {
        c.pop_back();
        k--;
    }
    const size_t lead = c.find_first_not_of('0');
    if (lead == std::string::npos)
        return "0";
    c.erase(0, lead);
    std::string out = neg ? "-" : "";
    if (static_cast<int64_t>(c.size()) <= k) {
        out += "0." + std::string(static_cast<size_t>(k) - c.size(), '0') + c;
    } else if (k > 0) {
        out += c.substr(0, c.size() - static_cast<size_t>(k)) + "." + c.substr(c.size() - static_cast<size_t>(k));
    } else {
        out += c;
    }
    return out;
}

// Expected outcome: false when even the integer part does not fit; else the
// value cut at the most places that fit, and whether that is exact.
bool expect(const big_decimal &v, bool has_exp, std::string *text, bool *exact)
{
    if (v.digits.empty()) {
        *text  = "0";
        *exact = true;
        return true;
    }
    const int64_t maxk = has_exp ? 255 : 18;
    for (int64_t k = maxk; k >= 0; k--) {
        std::string c;
        bool        cut = false;
        if (v.exp >= -k) {
            if (v.exp + k > 40)
                continue; // far beyond 64 bits
            c = v.digits + std::string(static_cast<size_t>(v.exp + k), '0');
        } else {
            const int64_t drop = -v.exp - k;
            c   = drop >= static_cast<int64_t>(v.digits.size()) ? std::string("0")
                                                                 : v.digits.substr(0, v.digits.size() - drop);
            cut = true;
        }
        if (fits(c, v.neg)) {
            *text  = text_of(c, k, v.neg);
            *exact = !cut;
            return true;
        }
    }
    return false;
}

std::string read_json(const std::string &num, uint32_t flags, bool *ok)
{
    const std::string doc = "[" + num + "]";
    M_json_node_t    *n   = M_json_read(doc.data(), doc.size(), flags, nullptr, nullptr, nullptr, nullptr);
    *ok                   = n != nullptr;
    if (n == nullptr)
        return "";
    char        buf[320];
    std::string out;
    if (!M_json_get_value(M_json_array_at(n, 0), buf, sizeof(buf)))
        abort();
    out = buf;
    M_json_node_destroy(n);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 400)
        return 0;
    static const char alphabet[] = "0123456789.eE+-";
    std::string       num;
    for (size_t i = 0; i < size; i++) {
        const char c = static_cast<char>(data[i]);
        num += std::strchr(alphabet, c) != nullptr && c != '\0' ? c : alphabet[data[i] % (sizeof(alphabet) - 1)];
    }

    big_decimal ref;
    bool        has_exp = false;
    bool        ok0 = false, ok1 = false;
    const std::string strict = read_json(num, 0, &ok0);
    const std::string cut    = read_json(num, M_JSON_READER_ALLOW_DECIMAL_TRUNCATION, &ok1);
    if (!parse_reference(num, &ref, &has_exp))
        return 0; // not one number (the tolerant reader may see several values)
    std::string text;
    bool        exact = false;
    const bool  holds = expect(ref, has_exp, &text, &exact);
    if (ok0 != (holds && exact) || (ok0 && strict != text))
        abort();
    if (ok1 != holds || (ok1 && cut != text))
        abort();

    M_decimal_t        d;
    const char        *end = nullptr;
    M_decimal_retval_t rv  = M_decimal_from_str(num.data(), num.size(), &d, &end);
    if (!holds) {
        if (rv != M_DECIMAL_OVERFLOW)
            abort();
        return 0;
    }
    if (rv != (exact ? M_DECIMAL_SUCCESS : M_DECIMAL_TRUNCATION) || end != num.data() + num.size())
        abort();
    char buf[320];
    if (M_decimal_to_str(&d, buf, sizeof(buf)) != M_DECIMAL_SUCCESS || text != buf)
        abort();
    return 0;
}
