/* SQL statements: every value is a "?" placeholder with a bound parameter,
 * never text written into the query. */
#ifndef QUARNIX_SQL_M_SQL_STMT_H
#define QUARNIX_SQL_M_SQL_STMT_H

#include <quarnix/sql/m_sql.h>
#include <quarnix/base/m_buf.h>

M_BEGIN_IMPORTS

M_API M_sql_stmt_t *M_sql_stmt_create(void);
/* Discards remaining rows (giving the connection back) and frees the statement. */
M_API void M_sql_stmt_destroy(M_sql_stmt_t *stmt);
M_API M_sql_error_code M_sql_stmt_prepare(M_sql_stmt_t *stmt, const char *query);
/* Prepares from the buffer's text and frees the buffer in every case. */
M_API M_sql_error_code M_sql_stmt_prepare_buf(M_sql_stmt_t *stmt, M_buf_t *query);
M_API M_sql_error_code M_sql_stmt_execute(M_sql_connpool_t *pool, M_sql_stmt_t *stmt);
M_API M_sql_error_code M_sql_stmt_fetch(M_sql_stmt_t *stmt);
M_API bool M_sql_stmt_has_remaining_rows(M_sql_stmt_t *stmt);
M_API M_sql_error_code M_sql_stmt_get_error(M_sql_stmt_t *stmt);
M_API const char *M_sql_stmt_get_error_string(M_sql_stmt_t *stmt);
/* 0 fetches the whole result during execution. */
M_API bool M_sql_stmt_set_max_fetch_rows(M_sql_stmt_t *stmt, size_t num);
M_API bool M_sql_stmt_set_master_only(M_sql_stmt_t *stmt);
M_API uint64_t M_sql_stmt_duration_start_ms(M_sql_stmt_t *stmt);
M_API uint64_t M_sql_stmt_duration_last_ms(M_sql_stmt_t *stmt);
M_API M_sql_trans_t *M_sql_stmt_get_trans(M_sql_stmt_t *stmt);
M_API M_sql_conn_t *M_sql_stmt_get_conn(M_sql_stmt_t *stmt);

M_API M_sql_error_code M_sql_conn_execute(M_sql_conn_t *conn, M_sql_stmt_t *stmt);
/* A new statement prepared (checks skipped when asked) and executed on the
 * connection; the caller reads its code and destroys it. */
M_API M_sql_stmt_t *M_sql_conn_execute_simple(M_sql_conn_t *conn, const char *query, bool skip_sanity_checks);

/* Group inserts: many threads add one row each to a shared insert that runs
 * once for all of them. Prepare, bind the row, execute, destroy; a caller
 * that gives up after prepare destroys the statement without executing. */
M_API M_sql_stmt_t *M_sql_stmt_groupinsert_prepare(M_sql_connpool_t *pool, const char *query);
/* Frees the buffer only when a statement is returned. */
M_API M_sql_stmt_t *M_sql_stmt_groupinsert_prepare_buf(M_sql_connpool_t *pool, M_buf_t *query);
M_API void M_sql_connpool_close_groupinsert(M_sql_connpool_t *pool, M_sql_stmt_t *stmt);

/* Binding into the next column of the last row. A NULL text or data pointer
 * binds NULL. For text, max_len 0 means the whole NUL-terminated text. */
M_API M_sql_error_code M_sql_stmt_bind_bool(M_sql_stmt_t *stmt, bool val);
M_API M_sql_error_code M_sql_stmt_bind_bool_null(M_sql_stmt_t *stmt);
M_API M_sql_error_code M_sql_stmt_bind_int16(M_sql_stmt_t *stmt, int16_t val);
M_API M_sql_error_code M_sql_stmt_bind_int16_null(M_sql_stmt_t *stmt);
M_API M_sql_error_code M_sql_stmt_bind_int32(M_sql_stmt_t *stmt, int32_t val);
M_API M_sql_error_code M_sql_stmt_bind_int32_null(M_sql_stmt_t *stmt);
M_API M_sql_error_code M_sql_stmt_bind_int64(M_sql_stmt_t *stmt, int64_t val);
M_API M_sql_error_code M_sql_stmt_bind_int64_null(M_sql_stmt_t *stmt);
M_API M_sql_error_code M_sql_stmt_bind_text_const(M_sql_stmt_t *stmt, const char *text, size_t max_len);
M_API M_sql_error_code M_sql_stmt_bind_text_own(M_sql_stmt_t *stmt, char *text, size_t max_len);
M_API M_sql_error_code M_sql_stmt_bind_text_dup(M_sql_stmt_t *stmt, const char *text, size_t max_len);
M_API M_sql_error_code M_sql_stmt_bind_binary_const(M_sql_stmt_t *stmt, const unsigned char *bin, size_t bin_len);
M_API M_sql_error_code M_sql_stmt_bind_binary_own(M_sql_stmt_t *stmt, unsigned char *bin, size_t bin_len);
M_API M_sql_error_code M_sql_stmt_bind_binary_dup(M_sql_stmt_t *stmt, const unsigned char *bin, size_t bin_len);
M_API M_sql_error_code M_sql_stmt_bind_new_row(M_sql_stmt_t *stmt);
M_API void M_sql_stmt_bind_clear_row(M_sql_stmt_t *stmt);
M_API void M_sql_stmt_bind_clear(M_sql_stmt_t *stmt);

/* Results: rows and columns from 0. */
M_API size_t M_sql_stmt_result_num_rows(M_sql_stmt_t *stmt);
M_API size_t M_sql_stmt_result_total_rows(M_sql_stmt_t *stmt);
M_API size_t M_sql_stmt_result_num_cols(M_sql_stmt_t *stmt);
M_API size_t M_sql_stmt_result_affected_rows(M_sql_stmt_t *stmt);
M_API const char *M_sql_stmt_result_col_name(M_sql_stmt_t *stmt, size_t col);
M_API M_sql_data_type_t M_sql_stmt_result_col_type(M_sql_stmt_t *stmt, size_t col, size_t *type_size);
M_API bool M_sql_stmt_result_col_idx(M_sql_stmt_t *stmt, const char *col, size_t *idx);
M_API M_sql_data_type_t M_sql_stmt_result_col_type_byname(M_sql_stmt_t *stmt, const char *col, size_t *type_size);

M_API M_sql_error_code M_sql_stmt_result_isnull(M_sql_stmt_t *stmt, size_t row, size_t col, bool *is_null);
M_API M_sql_error_code M_sql_stmt_result_text(M_sql_stmt_t *stmt, size_t row, size_t col, const char **text);
M_API M_sql_error_code M_sql_stmt_result_bool(M_sql_stmt_t *stmt, size_t row, size_t col, bool *val);
M_API M_sql_error_code M_sql_stmt_result_int16(M_sql_stmt_t *stmt, size_t row, size_t col, int16_t *val);
M_API M_sql_error_code M_sql_stmt_result_int32(M_sql_stmt_t *stmt, size_t row, size_t col, int32_t *val);
M_API M_sql_error_code M_sql_stmt_result_int64(M_sql_stmt_t *stmt, size_t row, size_t col, int64_t *val);
M_API M_sql_error_code M_sql_stmt_result_binary(M_sql_stmt_t *stmt, size_t row, size_t col,
                                               const unsigned char **bin, size_t *bin_size);

M_API bool M_sql_stmt_result_isnull_direct(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API const char *M_sql_stmt_result_text_direct(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API bool M_sql_stmt_result_bool_direct(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int16_t M_sql_stmt_result_int16_direct(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int32_t M_sql_stmt_result_int32_direct(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API int64_t M_sql_stmt_result_int64_direct(M_sql_stmt_t *stmt, size_t row, size_t col);
M_API const unsigned char *M_sql_stmt_result_binary_direct(M_sql_stmt_t *stmt, size_t row, size_t col,
                                                           size_t *bin_size);

M_API M_sql_error_code M_sql_stmt_result_isnull_byname(M_sql_stmt_t *stmt, size_t row, const char *col, bool *is_null);
M_API M_sql_error_code M_sql_stmt_result_text_byname(M_sql_stmt_t *stmt, size_t row, const char *col,
                                                    const char **text);
M_API M_sql_error_code M_sql_stmt_result_bool_byname(M_sql_stmt_t *stmt, size_t row, const char *col, bool *val);
M_API M_sql_error_code M_sql_stmt_result_int16_byname(M_sql_stmt_t *stmt, size_t row, const char *col, int16_t *val);
M_API M_sql_error_code M_sql_stmt_result_int32_byname(M_sql_stmt_t *stmt, size_t row, const char *col, int32_t *val);
M_API M_sql_error_code M_sql_stmt_result_int64_byname(M_sql_stmt_t *stmt, size_t row, const char *col, int64_t *val);
M_API M_sql_error_code M_sql_stmt_result_binary_byname(M_sql_stmt_t *stmt, size_t row, const char *col,
                                                      const unsigned char **bin, size_t *bin_size);

M_API bool M_sql_stmt_result_isnull_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col);
M_API const char *M_sql_stmt_result_text_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col);
M_API bool M_sql_stmt_result_bool_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col);
M_API int16_t M_sql_stmt_result_int16_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col);
M_API int32_t M_sql_stmt_result_int32_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col);
M_API int64_t M_sql_stmt_result_int64_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col);
M_API const unsigned char *M_sql_stmt_result_binary_byname_direct(M_sql_stmt_t *stmt, size_t row, const char *col,
                                                                  size_t *bin_size);

/* Forget the rows of the current batch (columns kept) / the whole result. */
M_API void M_sql_stmt_result_clear_data(M_sql_stmt_t *stmt);
M_API void M_sql_stmt_result_clear(M_sql_stmt_t *stmt);

M_END_IMPORTS

#endif
