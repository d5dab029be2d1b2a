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

/* Applies a configuration change and returns its answer ("u_errorcode",
 * "verbiage" with the reason of a failure), freed with
 * comm_func_answer_free. */
M_API M_hash_dict_t *comm_func_modifyconfig_answer(const M_hash_dict_t *dict) M_MALLOC;

M_API void comm_func_answer_free(M_hash_dict_t *answer);

/* Whether start-up completed: false when it stopped at a step (the
 * database, the payment-server link, ...) or was never run; requests are
 * then answered at once with the reason. */
M_API bool comm_func_started(void);

/* Waits up to timeout_ms for the upload of stored transactions to end,
 * also one that a request answered before this call has asked for (a
 * u_standin "send", a sale queued by the deny-list lookup) and that has not
 * yet begun. True when no upload runs at the
 * end (also when none was started: a configuration change was pending).
 * *answered (may be NULL): how many stored transactions the payment server
 * has answered for good since start-up (each is then gone from the
 * database); a timeout of 0 only reads it. */
M_API bool comm_func_upload_wait(uint64_t timeout_ms, uint64_t *answered);

M_END_IMPORTS

#endif
