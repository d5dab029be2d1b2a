/* Child processes: a shell command run with pipes on its standard input,
 * output and error. A handle belongs to one thread at a time. */
#ifndef QUARNIX_THREAD_M_PROCESS_H
#define QUARNIX_THREAD_M_PROCESS_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef struct M_popen_handle M_popen_handle_t;

typedef enum {
    M_POPEN_ERR_NONE       = 0, /* "No Error" */
    M_POPEN_ERR_INVALIDUSE = 1, /* "Invalid Use" */
    M_POPEN_ERR_CMDNOTFOUND = 2, /* "Command Not Found" */
    M_POPEN_ERR_PERM       = 3, /* "Permission Denied" */
    M_POPEN_ERR_NOEXEC     = 4, /* "File Not Executable" */
    M_POPEN_ERR_KILLSIGNAL = 5, /* "Command Terminated by Signal" */
    M_POPEN_ERR_PIPE       = 6, /* "Error constructing pipe channel" */
    M_POPEN_ERR_WAIT       = 7, /* "Error waiting on process" */
    M_POPEN_ERR_SPAWN      = 8  /* "Error spawning process" */
} M_popen_err_t;

typedef enum {
    M_POPEN_FD_READ  = 0, /* the child's standard output */
    M_POPEN_FD_WRITE = 1, /* the child's standard input */
    M_POPEN_FD_ERR   = 2  /* the child's standard error */
} M_popen_fd_t;

/* Runs "/bin/sh -c 'exec <cmd>'". NULL on failure with the error code
 * (errorid may be NULL). */
M_API M_popen_handle_t *M_popen(const char *cmd, M_popen_err_t *errorid);

/* Runs argv[0] (searched on PATH) with the NULL-terminated argument vector
 * as it is: no shell sees it, so no argument is split, expanded or run as a
 * command. NULL on failure with the error code (errorid may be NULL). */
M_API M_popen_handle_t *M_popen_argv(const char *const *argv, M_popen_err_t *errorid);

/* Bytes read; 0 when nothing arrived within timeout_ms (SIZE_MAX waits
 * forever); -1 for bad arguments, the write selector or a closed pipe; -2 at
 * end of stream. A negative result closes that pipe. */
M_API ssize_t M_popen_read(M_popen_handle_t *mp, M_popen_fd_t fd, char *out, size_t out_len, size_t timeout_ms);

/* Bytes written (0 for in_len 0); -1 for bad arguments, a closed pipe or a
 * failed write (which closes the pipe). */
M_API ssize_t M_popen_write(M_popen_handle_t *mp, M_popen_fd_t fd, const char *in, size_t in_len);

/* True when the pipe was open and is now closed. */
M_API bool M_popen_closefd(M_popen_handle_t *mp, M_popen_fd_t fd);

/* 0 still running, 1 error, 2 finished. */
M_API int M_popen_check(M_popen_handle_t *mp);

/* Closes the child's standard input and waits up to timeout_ms (UINT64_MAX =
 * no limit) for it to end; a child still running then is killed (exit code
 * -2, error 5). Given outputs receive the child's standard output and error
 * as NUL-terminated texts the caller frees (NULL when the child did not end
 * normally). Frees the handle; returns the exit code (-1 when the command
 * could not run or was killed by a signal). */
M_API int M_popen_close_ex(M_popen_handle_t *mp, char **stdout_buf, size_t *stdout_buf_len, char **stderr_buf,
                           size_t *stderr_buf_len, M_popen_err_t *errorid, uint64_t timeout_ms);

/* Waits for the child to end (without a time limit) and frees the handle;
 * returns the exit code. */
M_API int M_popen_close(M_popen_handle_t *mp, M_popen_err_t *errorid);

M_API const char *M_popen_strerror(M_popen_err_t err);

M_END_IMPORTS

#endif
