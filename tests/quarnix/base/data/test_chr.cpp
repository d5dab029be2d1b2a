/*
 * Checks the M_chr_* character tests and conversions by calling them on each byte value and
 * comparing with plain range checks or the standard ctype functions. Bytes from 128 up must fall
 * into no class and come back unchanged from the case conversions.
 */
#include <quarnix/base/m_str.h>

#include <gtest/gtest.h>

#include <cctype>

namespace {

// Every class against a reference over all 256 byte values: 7-bit ASCII only.
TEST(Chr, ClassesOverAllBytes)
{
    for (int i = 0; i < 256; i++) {
        // Where char is signed, values from 128 up turn negative here, so the functions must cope
        // with negative input.
        char c     = static_cast<char>(i);
        bool ascii = i < 128;
        bool alpha = ascii && std::isalpha(i);
        bool digit = ascii && std::isdigit(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(M_chr_isalpha(c), alpha);
        EXPECT_EQ(M_chr_isdigit(c), digit);
        EXPECT_EQ(M_chr_isalnum(c), alpha || digit);
        EXPECT_EQ(M_chr_isalnumsp(c), alpha || digit || i == ' ');
        EXPECT_EQ(M_chr_isalphasp(c), alpha || i == ' ');
        EXPECT_EQ(M_chr_isascii(c), ascii);
        EXPECT_EQ(M_chr_isblank(c), i == ' ' || i == '\t');
        EXPECT_EQ(M_chr_iscntrl(c), i < 32 || i == 127);
        EXPECT_EQ(M_chr_isdec(c), digit || i == '.');
        EXPECT_EQ(M_chr_isgraph(c), i >= 33 && i <= 126);
        EXPECT_EQ(M_chr_ishex(c), ascii && std::isxdigit(i));
        EXPECT_EQ(M_chr_islower(c), i >= 'a' && i <= 'z');
        EXPECT_EQ(M_chr_isupper(c), i >= 'A' && i <= 'Z');
        // Wider than std::isprint: tab, newline and the other whitespace controls 9 to 13 count as
        // printable.
        EXPECT_EQ(M_chr_isprint(c), (i >= 32 && i <= 126) || (i >= 9 && i <= 13));
        EXPECT_EQ(M_chr_ispunct(c), i >= 33 && i <= 126 && !alpha && !digit);
        EXPECT_EQ(M_chr_isspace(c), i == ' ' || (i >= 9 && i <= 13));
        EXPECT_EQ(M_chr_tolower(c), (i >= 'A' && i <= 'Z') ? static_cast<char>(i + 32) : c);
        EXPECT_EQ(M_chr_toupper(c), (i >= 'a' && i <= 'z') ? static_cast<char>(i - 32) : c);
        EXPECT_EQ(M_chr_digit(c), digit ? i - '0' : -1);
        // Stays -1 for anything that is not a hex digit; 'f' gives 5 + 10 = 15.
        int xd = -1;
        if (digit)
            xd = i - '0';
        else if (i >= 'a' && i <= 'f')
            xd = i - 'a' + 10;
        else if (i >= 'A' && i <= 'F')
            xd = i - 'A' + 10;
        EXPECT_EQ(M_chr_xdigit(c), xd);
    }
}

} // namespace
