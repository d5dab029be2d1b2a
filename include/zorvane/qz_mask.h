/* What no log line or dump ever shows: the one list of keys whose values
 * are secret (card data, PIN data, keys, credentials), and card numbers
 * found inside free text.
 *
 * It sits with the card library, below the device framework and the
 * application core, so that every dump (request and response lines,
 * payment-server messages, device results, device I/O traces) asks the same
 * list. Keys are compared without regard to ASCII case. */
#ifndef ZORVANE_QZ_MASK_H
#define ZORVANE_QZ_MASK_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>

M_BEGIN_IMPORTS

/* The masked key names, ended by NULL. */
M_API extern const char *const QZ_mask_keys[];

/* Whether the key is on the list (NULL or empty: false). */
M_API bool QZ_mask_key_is_secret(const char *key);

/* Whether an account number is already masked: it holds at least one mask
 * character ('*', 'X', 'x' or '#') and at most ten digits, or it holds at
 * most four digits and nothing else. */
M_API bool QZ_mask_account_is_masked(const char *value);

/* Whether the value of this key must be hidden: the key is on the list,
 * except an "account" whose value is already masked, or it is rendered
 * receipt or print text ("u_rcpt_" keys and "u_text", which print the
 * cardholder's name). */
M_API bool QZ_mask_value_hidden(const char *key, const char *value);

/* Appends the stand-in of a hidden value: "<HIDDEN..." its length ">". */
M_API void QZ_mask_add_hidden(M_buf_t *buf, size_t value_len);

/* Card numbers inside free text: a run of 13 to 19 ASCII digits, with no
 * digit right before or after it, that passes the Luhn check. Finds the
 * first such run at or after from: true with its offset and length. */
M_API bool QZ_mask_find_pan(const unsigned char *data, size_t len, size_t from, size_t *start, size_t *run_len);

/* Whether the text holds such a run. */
M_API bool QZ_mask_text_has_pan(const char *text, size_t len);

/* Masks each such run in place as an account is masked: the first six and
 * the last four digits stay, the others become '*'. Returns the number of
 * runs masked. */
M_API size_t QZ_mask_pans(char *text, size_t len);

M_END_IMPORTS

#endif
