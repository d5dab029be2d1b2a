/* Requests of the host application as function calls: one call, one
 * transaction, one answer. The request is a string dictionary (keys in any
 * case); the answer is a new dictionary the caller frees with
 * comm_func_answer_free. Calls may come from any number of threads at once;
 * each blocks until its answer is ready. */
#ifndef ZORVANE_U_TXN_H
#define ZORVANE_U_TXN_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>

M_BEGIN_IMPORTS

/* Runs one request and returns its answer ("u_errorcode", "code",
 * "verbiage" and the request's own result fields). u_action "modifyconfig"
 * is refused here (use comm_func_modifyconfig). */
M_API M_hash_dict_t *comm_func_run_txn_direct(const M_hash_dict_t *request) M_MALLOC;

/* Applies a configuration change; true when it was answered SUCCESS. */
M_API bool comm_func_modifyconfig(const M_hash_dict_t *dict);

M_API void comm_func_answer_free(M_hash_dict_t *answer);

M_END_IMPORTS

#endif
