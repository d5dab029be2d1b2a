/* Memory layer: guarded allocation, byte ranges, checksums and byte order.
 *
 * Every block handed out here carries a hidden 8-byte size header and must be
 * released with M_free(), which overwrites the whole block with 0xFF before
 * giving it back to the system. Blocks are aligned to 8 bytes. */
#ifndef QUARNIX_BASE_M_MEM_H
#define QUARNIX_BASE_M_MEM_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

/* Out-of-memory callback: returns true when it released memory and the
 * allocation should be tried again. */
typedef bool (*M_malloc_error_cb)(void);

M_API void *M_malloc(size_t size) M_MALLOC M_WARN_UNUSED_RESULT;
M_API void *M_malloc_zero(size_t size) M_MALLOC M_WARN_UNUSED_RESULT;
M_API void *M_realloc(void *ptr, size_t size) M_WARN_UNUSED_RESULT;
M_API void *M_realloc_zero(void *ptr, size_t size) M_WARN_UNUSED_RESULT;
M_API void *M_memdup(const void *src, size_t len) M_MALLOC M_WARN_UNUSED_RESULT;
M_API void *M_memdup_max(const void *src, size_t len, size_t min_alloc_len) M_MALLOC M_WARN_UNUSED_RESULT;
M_API void M_free(void *ptr);

M_API bool M_malloc_register_errorcb(M_malloc_error_cb cb);
M_API bool M_malloc_deregister_errorcb(M_malloc_error_cb cb);
M_API void M_malloc_clear_errorcb(void);
/* Built-in last resort: reports and aborts. */
M_API bool M_malloc_error(void);

M_API void *M_mem_copy(void *dst, const void *src, size_t len);
M_API void *M_mem_move(void *dst, const void *src, size_t len);
M_API void *M_mem_set(void *dst, int c, size_t len);
M_API bool M_mem_eq(const void *m1, const void *m2, size_t len);
M_API int M_mem_cmpsort(const void *m1, size_t size1, const void *m2, size_t size2);
M_API void *M_mem_chr(const void *m, unsigned char b, size_t n);
M_API void *M_mem_mem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len);
M_API void *M_mem_rmem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len);
M_API bool M_mem_mempos(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len, size_t *idx);
M_API bool M_mem_contains(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len);
M_API size_t M_mem_count(const void *s, size_t s_len, unsigned char b);
M_API bool M_mem_swap_bytes(unsigned char *s, size_t s_len, size_t idx1, size_t idx2);

M_API unsigned char M_mem_calc_lrc(const void *s, size_t s_len);
M_API uint8_t M_mem_calc_crc8_ccitt(const void *s, size_t s_len);
M_API uint16_t M_mem_calc_crc16_ccitt(const void *s, size_t s_len);
M_API uint32_t M_mem_calc_crc32(const void *s, size_t s_len);

/* Byte order. M_Current_Endian() is 2 on a little-endian host. */
typedef enum {
    M_ENDIAN_BIG    = 1,
    M_ENDIAN_LITTLE = 2
} M_endian_t;

M_API M_endian_t M_Current_Endian(void);
M_API uint16_t M_swap16(uint16_t n);
M_API uint32_t M_swap32(uint32_t n);
M_API uint64_t M_swap64(uint64_t n);
M_API uint16_t M_hton16(uint16_t h16);
M_API uint32_t M_hton32(uint32_t h32);
M_API uint64_t M_hton64(uint64_t h64);
M_API uint16_t M_ntoh16(uint16_t n16);
M_API uint32_t M_ntoh32(uint32_t n32);
M_API uint64_t M_ntoh64(uint64_t n64);
M_API uint16_t M_htol16(uint16_t h16);
M_API uint32_t M_htol32(uint32_t h32);
M_API uint64_t M_htol64(uint64_t h64);
M_API uint16_t M_ltoh16(uint16_t l16);
M_API uint32_t M_ltoh32(uint32_t l32);
M_API uint64_t M_ltoh64(uint64_t l64);

M_END_IMPORTS

#endif
