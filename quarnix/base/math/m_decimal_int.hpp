// Integer steps shared by the decimal operations.
#ifndef QUARNIX_BASE_MATH_M_DECIMAL_INT_HPP
#define QUARNIX_BASE_MATH_M_DECIMAL_INT_HPP

#include <quarnix/base/m_math.h>

namespace quarnix::decimal_detail {

/* q = a / b truncated, rounded on the decision digit when |b| >= 10.
 * INVALID for b = 0, OVERFLOW for INT64_MIN / -1, TRUNCATION when a % b != 0. */
M_decimal_retval_t div_int64(int64_t *q, int64_t a, int64_t b, M_decimal_round_t round);
/* 10^k; OVERFLOW for k > 18. */
M_decimal_retval_t exp_int64(int64_t *out, unsigned k);
/* Checked product; false on overflow. */
bool mult_int64(int64_t *out, int64_t a, int64_t b);

} // namespace quarnix::decimal_detail

#endif
