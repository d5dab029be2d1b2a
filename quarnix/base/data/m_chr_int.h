// Character class table shared by the string helpers (7-bit ASCII only).
#ifndef QUARNIX_BASE_DATA_M_CHR_INT_H
#define QUARNIX_BASE_DATA_M_CHR_INT_H

#include <array>
#include <cstdint>

namespace quarnix::chr {

// Holds the character classes as bits in a 256-entry table, so a class test is one lookup and one
// mask. A character may carry several bits, and has() accepts any one of those asked for. A second
// table maps characters to lower case. Both are computed at compile time and need no setup call.
enum : uint16_t {
    C_UPPER = 1u << 0,
    C_LOWER = 1u << 1,
    C_DIGIT = 1u << 2,
    C_HEXL  = 1u << 3, // a-f, A-F
    C_SPACE = 1u << 4, // space, \t, \n, \v, \f, \r
    C_BLANK = 1u << 5, // space, \t
    C_CNTRL = 1u << 6, // 0-31, 127
    C_GRAPH = 1u << 7, // 33-126
    C_PRINT = 1u << 8, // 32-126, 9-13
    C_SP    = 1u << 9, // the space character itself
};

// 'a' ends up with C_LOWER, C_HEXL, C_GRAPH and C_PRINT. Entries from 128 up stay 0 and belong to
// no class.
constexpr std::array<uint16_t, 256> make_table()
{
    std::array<uint16_t, 256> t{};
    for (int c = 0; c < 256; c++) {
        uint16_t f = 0;
        if (c >= 'A' && c <= 'Z')
            f |= C_UPPER;
        if (c >= 'a' && c <= 'z')
            f |= C_LOWER;
        if (c >= '0' && c <= '9')
            f |= C_DIGIT;
        if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
            f |= C_HEXL;
        if (c == ' ' || (c >= 9 && c <= 13))
            f |= C_SPACE;
        if (c == ' ' || c == '\t')
            f |= C_BLANK;
        if (c < 32 || c == 127)
            f |= C_CNTRL;
        if (c >= 33 && c <= 126)
            f |= C_GRAPH;
        // Tab to carriage return count as printable here, unlike in the C library's isprint, so
        // they carry C_CNTRL and C_PRINT together.
        if ((c >= 32 && c <= 126) || (c >= 9 && c <= 13))
            f |= C_PRINT;
        if (c == ' ')
            f |= C_SP;
        t[static_cast<size_t>(c)] = f;
    }
    return t;
}

inline constexpr std::array<uint16_t, 256> table = make_table();

inline bool has(char c, uint16_t mask)
{
    // The cast keeps a negative char from indexing before the table.
    return (table[static_cast<unsigned char>(c)] & mask) != 0;
}

// Lower-cases A-Z only.
constexpr std::array<unsigned char, 256> make_lower()
{
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++)
        t[static_cast<size_t>(c)] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    return t;
}

inline constexpr std::array<unsigned char, 256> lower = make_lower();

inline unsigned char lc(char c)
{
    // Characters other than A-Z, including those from 128 up, come back unchanged.
    return lower[static_cast<unsigned char>(c)];
}

} // namespace quarnix::chr

#endif
