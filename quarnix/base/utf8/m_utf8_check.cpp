// UTF-8 character classes over the Unicode general categories.
#include <quarnix/base/m_utf8.h>

#include <algorithm>

#include "quarnix/base/utf8/m_utf8_int.hpp"

namespace {

using quarnix::utf8::cp_range_t;

// One general category: a sorted list of code points, plus optional ranges for blocks that the
// list holds only by their end points. Without ranges both last members are null.
struct class_table_t {
    const uint32_t   *table;
    const size_t     *len;
    const cp_range_t *ranges;
    const size_t     *ranges_len;
};

// Tries the list first and the ranges second. For a block from 0x100 to 0x1FF, 0x100 is found by
// the search, while 0x101 is found only by the range loop.
bool in_table(const class_table_t &t, uint32_t cp)
{
    const uint32_t *end = t.table + *t.len;
    // Requires ascending order in the table; the result is the first entry not below cp, so it
    // must still be compared for equality.
    const uint32_t *it  = std::lower_bound(t.table, end, cp);
    if (it != end && *it == cp)
        return true;
    if (t.ranges == nullptr)
        return false;
    /* A block stored as its two end points stands for the whole range. */
    for (size_t i = 0; i < *t.ranges_len; i++) {
        if (cp >= t.ranges[i].first && cp <= t.ranges[i].last)
            return true;
    }
    return false;
}

// Defines one table constant by pasting the category name: PLAIN(Ll) gives T_Ll over
// M_utf8_table_Ll and its length. The null ranges make in_table stop after the search.
#define PLAIN(cat) const class_table_t T_##cat = {M_utf8_table_##cat, &M_utf8_table_##cat##_len, nullptr, nullptr}
PLAIN(Ll);
PLAIN(Lu);
PLAIN(Lt);
PLAIN(Lm);
PLAIN(Nd);
PLAIN(Nl);
PLAIN(No);
PLAIN(Cc);
PLAIN(Pc);
PLAIN(Pd);
PLAIN(Ps);
PLAIN(Pe);
PLAIN(Pi);
PLAIN(Pf);
PLAIN(Po);
PLAIN(Mc);
PLAIN(Me);
PLAIN(Mn);
PLAIN(Sc);
PLAIN(Sk);
PLAIN(Sm);
PLAIN(So);
#undef PLAIN
// Written out because this is the one category here with ranges; through PLAIN, code points inside
// its blocks would be missed.
const class_table_t T_Lo = {M_utf8_table_Lo, &M_utf8_table_Lo_len, quarnix::utf8::range_Lo,
                            &quarnix::utf8::range_Lo_len};

// Both ends are inclusive, and the gaps matter: 0xFA6E lies between two entries and is not
// matched. The linear scan in unihan does not depend on the order.
const cp_range_t UNIHAN[] = {
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},
    {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1},
    {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
};

// Stops at the first table that holds cp, so the order of the list affects speed but not the
// result.
bool any_of(uint32_t cp, std::initializer_list<const class_table_t *> tables)
{
    for (const class_table_t *t : tables) {
        if (in_table(*t, cp))
            return true;
    }
    return false;
}

bool lower(uint32_t cp)
{
    return in_table(T_Ll, cp);
}

// Title-case letters (Lt) are in neither upper nor lower, yet alpha accepts them.
bool upper(uint32_t cp)
{
    return in_table(T_Lu, cp);
}

// Nl is listed here and in num, so a letter-like number such as the Roman numeral U+2160 is both
// alphabetic and numeric.
bool alpha(uint32_t cp)
{
    return any_of(cp, {&T_Ll, &T_Lu, &T_Lt, &T_Lm, &T_Lo, &T_Nl});
}

bool num(uint32_t cp)
{
    return any_of(cp, {&T_Nd, &T_Nl, &T_No});
}

bool alnum(uint32_t cp)
{
    return alpha(cp) || num(cp);
}

bool cntrl(uint32_t cp)
{
    return in_table(T_Cc, cp);
}

bool punct(uint32_t cp)
{
    return any_of(cp, {&T_Pc, &T_Pd, &T_Ps, &T_Pe, &T_Pi, &T_Pf, &T_Po});
}

bool unihan(uint32_t cp)
{
    for (const cp_range_t &r : UNIHAN) {
        if (cp >= r.first && cp <= r.last)
            return true;
    }
    return false;
}

// The first test answers for ASCII without a table search and also admits 0x09 to 0x0D, which the
// tables below would not add, as T_Cc is not among them. No separator table is consulted either.
bool print(uint32_t cp)
{
    if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x20 && cp <= 0x7E))
        return true;
    return alnum(cp) || punct(cp) || any_of(cp, {&T_Mc, &T_Me, &T_Mn, &T_Sc, &T_Sk, &T_Sm, &T_So}) || unihan(cp);
}

using pred_t = bool (*)(uint32_t);

// The predicates do not check validity themselves, so it is done here: 0xFFFE is false for every
// class, whatever the tables hold.
bool is_x_cp(uint32_t cp, pred_t pred)
{
    if (!quarnix::utf8::valid_cp(cp))
        return false;
    return pred(cp);
}

// At the end of the text the answer is true and next stays at str, so a loop must check for the
// terminator itself. If decoding fails, next becomes null; if the character is merely outside the
// class, next has still moved past it.
bool is_x_chr(const char *str, const char **next, pred_t pred)
{
    if (next != nullptr)
        *next = str;
    if (str == nullptr || *str == '\0')
        return true;
    uint32_t cp;
    if (M_utf8_get_cp(str, &cp, next) != M_UTF8_ERROR_SUCCESS)
        return false;
    return pred(cp);
}

// True only if every character is in the class, so empty or null text is true and "a b" is not
// lower case because of the space. Undecodable text is false; decode rejects invalid code points,
// so pred can be called directly.
bool is_x(const char *str, pred_t pred)
{
    if (str == nullptr || *str == '\0')
        return true;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(str);
    while (*p != 0) {
        uint32_t cp;
        size_t   len;
        if (quarnix::utf8::decode(p, &cp, &len) != M_UTF8_ERROR_SUCCESS)
            return false;
        if (!pred(cp))
            return false;
        p += len;
    }
    return true;
}

} // namespace

// Generates three functions per class, for a code point, for the first character and for a whole
// string. CLASS_FAMILY(islower, lower) gives M_utf8_islower_cp, M_utf8_islower_chr and
// M_utf8_islower.
#define CLASS_FAMILY(name, pred)                                                                                       \
    bool M_utf8_##name##_cp(uint32_t cp)                                                                               \
    {                                                                                                                  \
        return is_x_cp(cp, pred);                                                                                      \
    }                                                                                                                  \
    bool M_utf8_##name##_chr(const char *str, const char **next)                                                       \
    {                                                                                                                  \
        return is_x_chr(str, next, pred);                                                                              \
    }                                                                                                                  \
    bool M_utf8_##name(const char *str)                                                                                \
    {                                                                                                                  \
        return is_x(str, pred);                                                                                        \
    }

extern "C" {

// These expansions stand inside the extern "C" block so that the generated functions get C
// linkage. A new class needs a predicate above and one line here.
CLASS_FAMILY(islower, lower)
CLASS_FAMILY(isupper, upper)
CLASS_FAMILY(isalpha, alpha)
CLASS_FAMILY(isnum, num)
CLASS_FAMILY(isalnum, alnum)
CLASS_FAMILY(iscntrl, cntrl)
CLASS_FAMILY(ispunct, punct)
CLASS_FAMILY(isprint, print)
CLASS_FAMILY(isunihan, unihan)

} // extern "C"
