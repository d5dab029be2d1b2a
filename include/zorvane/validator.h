/* Request validators: every request is checked against the parameter rules
 * of its API operation (chosen from "u_action" and, for tabs, standin data
 * and system information, its sub-operation key) before any action runs.
 * The first rule that fails is reported as one sentence for the host's
 * users; requests that no operation covers pass.
 *
 * ac_validate_init builds the operation map and compiles every pattern once;
 * afterwards ac_validate may run from any number of threads at once (the
 * rules are read-only). */
#ifndef ZORVANE_VALIDATOR_H
#define ZORVANE_VALIDATOR_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>

M_BEGIN_IMPORTS

/* Builds the operation map and compiles the patterns. False, with "Failed to
 * compile pattern for ('<operation>') key '<key>'" in the buffer, when a
 * pattern does not compile. Calling it again while built does nothing and
 * answers true. */
M_API bool ac_validate_init(char *error, size_t error_len);

/* True when the request passes (also when no operation covers it, or before
 * ac_validate_init). On false the buffer holds the failure sentence, cut to
 * error_len; a NULL buffer drops the sentence. */
M_API bool ac_validate(const M_hash_dict_t *request, char *error, size_t error_len);

/* Frees the map and the compiled patterns. Not to be called while a
 * validation runs. */
M_API void ac_validate_deinit(void);

M_END_IMPORTS

#endif
