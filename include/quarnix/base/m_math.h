/* Fixed-point decimals, integer bit helpers, rounding helpers and the
 * seedable pseudo-random generator.
 *
 * Decimals are plain values owned by their holder; every operation reports
 * through an M_decimal_retval_t and never allocates. The random generator is
 * a xoshiro256** state: fast and reproducible, NOT suitable for keys, IVs,
 * nonces or anything else that must be unpredictable. */
#ifndef QUARNIX_BASE_M_MATH_H
#define QUARNIX_BASE_M_MATH_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

/* ---- decimals ------------------------------------------------------------ */

/* The value is number * 10^-num_dec. */
typedef struct {
    int64_t number;
    uint8_t num_dec;
} M_decimal_t;

typedef enum {
    M_DECIMAL_SUCCESS    = 0, /* exact */
    M_DECIMAL_OVERFLOW   = 1, /* does not fit; destination meaningless */
    M_DECIMAL_TRUNCATION = 2, /* usable, digits were dropped or rounded away */
    M_DECIMAL_INVALID    = 3  /* missing argument, division by zero, bad text, small buffer */
} M_decimal_retval_t;

typedef enum {
    M_DECIMAL_ROUND_NONE        = 0, /* truncate toward zero */
    M_DECIMAL_ROUND_TRADITIONAL = 1, /* half away from zero */
    M_DECIMAL_ROUND_BANKERS     = 2  /* half to even */
} M_decimal_round_t;

M_API void M_decimal_create(M_decimal_t *dec);
M_API void M_decimal_from_int(M_decimal_t *dec, int64_t integer, uint8_t implied_dec);
M_API void M_decimal_reduce(M_decimal_t *dec);
M_API int64_t M_decimal_to_int(const M_decimal_t *dec, uint8_t implied_dec);
M_API void M_decimal_duplicate(M_decimal_t *dest, const M_decimal_t *src);
M_API M_decimal_retval_t M_decimal_transform(M_decimal_t *dec, uint8_t num_dec, M_decimal_round_t round);
M_API uint8_t M_decimal_num_decimals(const M_decimal_t *dec);
M_API M_decimal_retval_t M_decimal_add(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2);
M_API M_decimal_retval_t M_decimal_subtract(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2);
M_API M_decimal_retval_t M_decimal_multiply(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2);
M_API M_decimal_retval_t M_decimal_divide(M_decimal_t *dest, const M_decimal_t *dec1, const M_decimal_t *dec2,
                                          M_decimal_round_t round);
/* -1, 0 or 1; two missing decimals compare equal, a missing one sorts first. */
M_API int M_decimal_cmp(const M_decimal_t *dec1, const M_decimal_t *dec2);
M_API M_decimal_retval_t M_decimal_to_str(const M_decimal_t *dec, char *buf, size_t buf_len);
/* Reads at most len bytes of str. endptr (may be NULL) receives the position
 * just past the number on success/truncation, NULL otherwise. */
M_API M_decimal_retval_t M_decimal_from_str(const char *str, size_t len, M_decimal_t *dec, const char **endptr);

/* ---- bit helpers ---------------------------------------------------------- */

M_API bool M_uint32_is_power_of_two(uint32_t n);
M_API bool M_uint64_is_power_of_two(uint64_t n);
M_API bool M_size_t_is_power_of_two(size_t n);
M_API uint32_t M_uint32_round_down_to_power_of_two(uint32_t n);
M_API uint64_t M_uint64_round_down_to_power_of_two(uint64_t n);
M_API size_t M_size_t_round_down_to_power_of_two(size_t n);
M_API uint32_t M_uint32_round_up_to_power_of_two(uint32_t n);
M_API uint64_t M_uint64_round_up_to_power_of_two(uint64_t n);
M_API size_t M_size_t_round_up_to_power_of_two(size_t n);
M_API uint8_t M_uint32_log2(uint32_t n);
M_API uint8_t M_uint64_log2(uint64_t n);
M_API int64_t M_sign_extend(uint64_t x, size_t num_bits);
M_API uint8_t M_uint8_popcount(uint8_t x);
M_API uint8_t M_uint64_popcount(uint64_t x);

/* ---- integer rounding and digits ------------------------------------------ */

M_API uint64_t M_uint64_exp(uint64_t base, int exp);
M_API size_t M_uint64_count_digits(uint64_t num);
M_API uint64_t M_uint64_prec_round(uint64_t num, int currentDecimals, int wantedDecimals);
M_API uint64_t M_uint64_round_up_to_nearest_multiple(uint64_t n, uint64_t mult);
M_API double M_math_modf(double x, double *iptr);
M_API double M_math_round(double x);

/* ---- pseudo-random numbers (never for keys or IVs) ------------------------ */

struct M_rand_state;
typedef struct M_rand_state M_rand_t;

/* seed 0 seeds from the clock. */
M_API M_rand_t *M_rand_create(uint64_t seed);
M_API void M_rand_destroy(M_rand_t *state);
/* A NULL state uses a throw-away clock-seeded generator. */
M_API uint64_t M_rand(M_rand_t *state);
/* Uniform in [min, max); min == max gives min, min > max gives 0. */
M_API uint64_t M_rand_range(M_rand_t *state, uint64_t min, uint64_t max);
M_API uint64_t M_rand_max(M_rand_t *state, uint64_t max);
/* Writes len characters drawn from charset plus a NUL: out must hold len + 1. */
M_API bool M_rand_str(M_rand_t *state, const char *charset, char *out, size_t len);
M_API M_rand_t *M_rand_duplicate(M_rand_t *state);
M_API void M_rand_jump(M_rand_t *state);

M_END_IMPORTS

#endif
