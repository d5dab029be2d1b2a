/* Common definitions of the quarnix public headers. Plain C11. */
#ifndef QUARNIX_BASE_M_DEFS_H
#define QUARNIX_BASE_M_DEFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <sys/types.h>

#ifdef __cplusplus
#  define M_BEGIN_IMPORTS extern "C" {
#  define M_END_IMPORTS }
#else
#  define M_BEGIN_IMPORTS
#  define M_END_IMPORTS
#endif

#define M_API __attribute__((visibility("default")))

/* printf-style argument checking: fmt is the 1-based index of the format,
 * args that of the first variadic argument (0 for a va_list). */
#define M_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define M_WARN_UNUSED_RESULT __attribute__((warn_unused_result))
#define M_WARN_NONNULL(x) __attribute__((nonnull(x)))
#define M_MALLOC __attribute__((malloc))
#define M_DEPRECATED(x) x __attribute__((deprecated))

#define M_MIN(a, b) (((a) < (b)) ? (a) : (b))
#define M_MAX(a, b) (((a) > (b)) ? (a) : (b))
#define M_ABS(a) (((a) < 0) ? -(a) : (a))
#define M_CLAMP(x, lo, hi) (((x) < (lo)) ? (lo) : (((x) > (hi)) ? (hi) : (x)))

/* Number of elements of a fixed-size array. */
#define M_ARRAY_LEN(a) (sizeof(a) / sizeof(*(a)))

#endif
