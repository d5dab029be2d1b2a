// ASCII character classes.
#include <quarnix/base/m_str.h>

#include "quarnix/base/data/m_chr_int.h"

using namespace quarnix::chr;

extern "C" {

// Classifies and converts single characters by ASCII rules, independent of the locale. Most tests
// ask has() whether the character's table entry carries at least one of the given class bits, so a
// combined class is just an OR of bits. The conversions build on the same table and on lc().
bool M_chr_isalnum(char c) { return has(c, C_UPPER | C_LOWER | C_DIGIT); }
bool M_chr_isalnumsp(char c) { return has(c, C_UPPER | C_LOWER | C_DIGIT | C_SP); }
bool M_chr_isalpha(char c) { return has(c, C_UPPER | C_LOWER); }
bool M_chr_isalphasp(char c) { return has(c, C_UPPER | C_LOWER | C_SP); }
// Where char is signed, bytes from 128 up are negative and would pass the comparison without the
// cast.
bool M_chr_isascii(char c) { return static_cast<unsigned char>(c) < 128; }
bool M_chr_isblank(char c) { return has(c, C_BLANK); }
bool M_chr_iscntrl(char c) { return has(c, C_CNTRL); }
bool M_chr_isdec(char c) { return c == '.' || has(c, C_DIGIT); }
bool M_chr_isdigit(char c) { return has(c, C_DIGIT); }
bool M_chr_isgraph(char c) { return has(c, C_GRAPH); }
bool M_chr_ishex(char c) { return has(c, C_DIGIT | C_HEXL); }
bool M_chr_islower(char c) { return has(c, C_LOWER); }
bool M_chr_isupper(char c) { return has(c, C_UPPER); }
bool M_chr_isprint(char c) { return has(c, C_PRINT); }
// Punctuation has no bit of its own: it is what remains of the visible characters without letters
// and digits.
bool M_chr_ispunct(char c) { return has(c, C_GRAPH) && !has(c, C_UPPER | C_LOWER | C_DIGIT); }
bool M_chr_isspace(char c) { return has(c, C_SPACE); }

char M_chr_tolower(char c)
{
    return static_cast<char>(lc(c));
}

char M_chr_toupper(char c)
{
    return has(c, C_LOWER) ? static_cast<char>(c - 32) : c;
}

int M_chr_digit(char c)
{
    return has(c, C_DIGIT) ? c - '0' : -1;
}

int M_chr_xdigit(char c)
{
    if (has(c, C_DIGIT))
        return c - '0';
    // Folding case first lets one subtraction serve both: 'F' becomes 'f', 5 + 10 gives 15.
    if (has(c, C_HEXL))
        return lc(c) - 'a' + 10;
    return -1;
}

} // extern "C"
