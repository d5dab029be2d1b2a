/* SQL transactions. A rollback-class failure (deadlock, the caller's retry,
 * a lost connection) rolls the unit of work back and runs it again after a
 * random pause, within the pool's retry bounds. */
#ifndef QUARNIX_SQL_M_SQL_TRANS_H
#define QUARNIX_SQL_M_SQL_TRANS_H

#include <quarnix/sql/m_sql.h>

M_BEGIN_IMPORTS

/* Unit of work: returns 0, 700 or 703 to commit (that code is returned),
 * 701 to run again, 702 or any other error to roll back and return it. */
typedef M_sql_error_code (*M_sql_trans_commands_t)(M_sql_trans_t *trans, void *arg, char *error, size_t error_len);

M_API M_sql_error_code M_sql_trans_begin(M_sql_trans_t **trans, M_sql_connpool_t *pool,
                                         M_sql_isolation_t isolation, char *error, size_t error_size);
M_API M_sql_error_code M_sql_trans_execute(M_sql_trans_t *trans, M_sql_stmt_t *stmt);
/* Both free the transaction in every case. */
M_API M_sql_error_code M_sql_trans_commit(M_sql_trans_t *trans, char *error, size_t error_size);
M_API M_sql_error_code M_sql_trans_rollback(M_sql_trans_t *trans);
M_API M_sql_error_code M_sql_trans_process(M_sql_connpool_t *pool, M_sql_isolation_t isolation,
                                           M_sql_trans_commands_t cmd, void *cmd_arg, char *error,
                                           size_t error_size);
M_API uint64_t M_sql_trans_duration_start_ms(M_sql_trans_t *trans);
M_API uint64_t M_sql_trans_duration_last_ms(M_sql_trans_t *trans);
M_API M_sql_conn_t *M_sql_trans_get_conn(M_sql_trans_t *trans);
M_API M_sql_connpool_t *M_sql_trans_get_pool(M_sql_trans_t *trans);

M_END_IMPORTS

#endif
