// Checksums used by device framing: LRC, CRC-8/SMBUS, CRC-16/IBM-3740 and
// CRC-32/ISO-HDLC. Tables are generated at compile time from the polynomials.
#include <quarnix/base/m_mem.h>

#include <array>
#include <cstring>

namespace {

// Computes an XOR checksum and three CRCs over a byte buffer. The builders run the eight
// shift-and-reduce steps for each byte value at compile time, so the CRC functions need only
// lookups. The 8 and 16 bit CRCs shift left, high bit first, while the 32 bit one shifts right,
// low bit first. No state survives a call, and null or empty input gives 0.
constexpr std::array<uint8_t, 256> make_crc8_table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int b = 0; b < 8; b++)
            c = static_cast<uint8_t>((c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1));
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> make_crc16_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        // The byte starts in the top half because the loop tests and shifts out bit 15.
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; b++)
            c = static_cast<uint16_t>((c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1));
        t[i] = c;
    }
    return t;
}

// Eight tables: table 0 is the classic byte-at-a-time table, tables 1-7 let
// the loop take eight bytes per step with the same result.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc32_tables()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? ((c >> 1) ^ 0xEDB88320u) : (c >> 1);
        t[0][i] = c;
    }
    // Entry t[k][i] is t[0][i] carried through k further zero bytes. This needs table 0 complete,
    // hence the second loop.
    for (uint32_t i = 0; i < 256; i++) {
        for (int k = 1; k < 8; k++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr auto crc8_table = make_crc8_table();
constexpr auto crc16_table = make_crc16_table();
constexpr auto crc32_tables = make_crc32_tables();

} // namespace

unsigned char M_mem_calc_lrc(const void *s, size_t s_len)
{
    if (s == nullptr)
        return 0;
    const auto *p = static_cast<const unsigned char *>(s);
    unsigned char lrc = 0;
    for (size_t i = 0; i < s_len; i++)
        lrc ^= p[i];
    return lrc;
}

uint8_t M_mem_calc_crc8_ccitt(const void *s, size_t s_len)
{
    if (s == nullptr || s_len == 0)
        return 0;
    const auto *p = static_cast<const unsigned char *>(s);
    uint8_t crc = 0;
    for (size_t i = 0; i < s_len; i++)
        crc = crc8_table[crc ^ p[i]];
    return crc;
}

uint16_t M_mem_calc_crc16_ccitt(const void *s, size_t s_len)
{
    // Without this test an empty buffer would return the start value 0xFFFF.
    if (s == nullptr || s_len == 0)
        return 0;
    const auto *p = static_cast<const unsigned char *>(s);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < s_len; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16_table[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

uint32_t M_mem_calc_crc32(const void *s, size_t s_len)
{
    if (s == nullptr || s_len == 0)
        return 0;
    const auto *p = static_cast<const unsigned char *>(s);
    uint32_t crc = 0xFFFFFFFFu;
    const auto &t = crc32_tables;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The lookups need p[0] in the low byte of lo, which holds only for little-endian loads.
    while (s_len >= 8) {
        uint32_t lo;
        uint32_t hi;
        // memcpy lets p have any alignment.
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        // The running CRC reaches only the first four bytes. p[0] then uses t[7] because seven
        // bytes follow it in the step, and p[7] uses t[0].
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        s_len -= 8;
    }
#endif
    // Takes the 0 to 7 bytes left over, or the whole buffer where the eight-byte loop is not
    // compiled in.
    for (size_t i = 0; i < s_len; i++)
        crc = t[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
