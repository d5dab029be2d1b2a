/* The one list of keys whose values never appear in a log line or a dump.
 *
 * Every dump of a request, a response, a payment-server message or a device
 * operation result asks here before it shows a value. Keys are compared
 * without regard to ASCII case. An "account" value is shown only when it is
 * already masked (see u_mask_account_is_masked). */
#ifndef ZORVANE_U_MASK_H
#define ZORVANE_U_MASK_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>

M_BEGIN_IMPORTS

/* The masked key names, ended by NULL. */
M_API extern const char *const u_mask_keys[];

/* Whether the key is on the list (NULL or empty: false). */
M_API bool u_mask_key_is_secret(const char *key);

/* Whether an account number is already masked: it holds at least one mask
 * character ('*', 'X', 'x' or '#') and at most ten digits, or it holds at
 * most four digits and nothing else. */
M_API bool u_mask_account_is_masked(const char *value);

/* Whether the value of this key must be hidden: the key is on the list,
 * except an "account" whose value is already masked, or it is a rendered
 * receipt ("u_rcpt_" keys, which print the cardholder's name). */
M_API bool u_mask_value_hidden(const char *key, const char *value);

/* Appends the stand-in of a hidden value: "<HIDDEN..." its length ">". */
M_API void u_mask_add_hidden(M_buf_t *buf, size_t value_len);

M_END_IMPORTS

#endif
