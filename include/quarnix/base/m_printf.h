/* Formatted printing with the library's own printf engine.
 *
 * The engine differs from the C library's printf in ways callers can see:
 *  - a NULL string ("%s") prints "<NULL>", whatever the precision;
 *  - every floating conversion ("e", "E", "f", "F", "g", "G") prints
 *    fixed-point notation, at most 100 decimals, "nan" and "inf" in lower case;
 *  - integer precision is ignored ("%.3d" of 7 prints "7");
 *  - an invalid conversion prints "%" followed by one "?" per format byte it
 *    consumed ("%y" prints "%?", "%hhhd" prints "%???d");
 *  - M_snprintf() returns the full length even when it truncates.
 *
 * Length modifiers: "hh" 8-bit, "h" 16-bit, none or "I32" 32-bit, "l", "ll",
 * "z", "I" and "I64" 64-bit (size width). Width and precision may be given as
 * "*" (a signed 32-bit argument); a "*" width of 0 or below is ignored. */
#ifndef QUARNIX_BASE_M_PRINTF_H
#define QUARNIX_BASE_M_PRINTF_H

#include <quarnix/base/m_defs.h>

#include <stdio.h>

M_BEGIN_IMPORTS

struct M_buf;
typedef struct M_buf M_buf_t;
struct M_fs_file;
typedef struct M_fs_file M_fs_file_t;

/* Writes at most size - 1 bytes into buf and always terminates it when buf is
 * not NULL and size is above 0. Returns the length of the complete
 * (untruncated) output. A NULL buf or a size of 0 only measures. */
M_API size_t M_snprintf(char *buf, size_t size, const char *fmt, ...) M_PRINTF(3, 4);
M_API size_t M_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) M_PRINTF(3, 0);

/* Formats into a new string stored in *out (caller frees with M_free) and
 * returns its length. An empty result stores NULL. With out NULL only the
 * length is returned. */
M_API size_t M_asprintf(char **out, const char *fmt, ...) M_PRINTF(2, 3);
M_API size_t M_vasprintf(char **out, const char *fmt, va_list ap) M_PRINTF(2, 0);

/* Appends to a byte buffer (a NULL buffer only counts); returns the number of
 * bytes of the output. */
M_API size_t M_bprintf(M_buf_t *buf, const char *fmt, ...) M_PRINTF(2, 3);
M_API size_t M_vbprintf(M_buf_t *buf, const char *fmt, va_list ap) M_PRINTF(2, 0);

/* Writes to a stream; returns the byte count, -1 for a NULL stream or a short
 * write (bytes already written stay written). */
M_API ssize_t M_fprintf(FILE *stream, const char *fmt, ...) M_PRINTF(2, 3);
M_API ssize_t M_vfprintf(FILE *stream, const char *fmt, va_list ap) M_PRINTF(2, 0);
M_API ssize_t M_printf(const char *fmt, ...) M_PRINTF(1, 2);
M_API ssize_t M_vprintf(const char *fmt, va_list ap) M_PRINTF(1, 0);

/* Writes to a library file, every piece written in full; -1 for a NULL file
 * or a failed write. */
M_API ssize_t M_mdprintf(M_fs_file_t *fd, const char *fmt, ...) M_PRINTF(2, 3);
M_API ssize_t M_vmdprintf(M_fs_file_t *fd, const char *fmt, va_list ap) M_PRINTF(2, 0);

/* Writes to a file descriptor through a 512-byte pending buffer; -1 for a
 * descriptor of 0 or below, or when a write is short. */
M_API ssize_t M_dprintf(int fd, const char *fmt, ...) M_PRINTF(2, 3);
M_API ssize_t M_vdprintf(int fd, const char *fmt, va_list ap) M_PRINTF(2, 0);

M_END_IMPORTS

#endif
