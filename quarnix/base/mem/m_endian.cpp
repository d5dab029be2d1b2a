// Byte order conversion.
#include <quarnix/base/m_mem.h>

// Reports the host byte order and converts integers between it and big-endian (network) or
// little-endian order. The preprocessor picks the order, so each conversion is either a byte swap
// or the unchanged value.
M_endian_t M_Current_Endian(void)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return M_ENDIAN_LITTLE;
#else
    return M_ENDIAN_BIG;
#endif
}

uint16_t M_swap16(uint16_t n) { return __builtin_bswap16(n); }
uint32_t M_swap32(uint32_t n) { return __builtin_bswap32(n); }
uint64_t M_swap64(uint64_t n) { return __builtin_bswap64(n); }

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The width is pasted into the function name: M_TO_BIG(16, 0x1234) calls M_swap16 and gives
// 0x3412.
#  define M_TO_BIG(bits, v) M_swap##bits(v)
#  define M_TO_LITTLE(bits, v) (v)
#else
#  define M_TO_BIG(bits, v) (v)
#  define M_TO_LITTLE(bits, v) M_swap##bits(v)
#endif

uint16_t M_hton16(uint16_t h16) { return M_TO_BIG(16, h16); }
uint32_t M_hton32(uint32_t h32) { return M_TO_BIG(32, h32); }
uint64_t M_hton64(uint64_t h64) { return M_TO_BIG(64, h64); }
// Swapping twice restores the value, so both directions use the same macro.
uint16_t M_ntoh16(uint16_t n16) { return M_TO_BIG(16, n16); }
uint32_t M_ntoh32(uint32_t n32) { return M_TO_BIG(32, n32); }
uint64_t M_ntoh64(uint64_t n64) { return M_TO_BIG(64, n64); }
uint16_t M_htol16(uint16_t h16) { return M_TO_LITTLE(16, h16); }
uint32_t M_htol32(uint32_t h32) { return M_TO_LITTLE(32, h32); }
uint64_t M_htol64(uint64_t h64) { return M_TO_LITTLE(64, h64); }
uint16_t M_ltoh16(uint16_t l16) { return M_TO_LITTLE(16, l16); }
uint32_t M_ltoh32(uint32_t l32) { return M_TO_LITTLE(32, l32); }
uint64_t M_ltoh64(uint64_t l64) { return M_TO_LITTLE(64, l64); }
