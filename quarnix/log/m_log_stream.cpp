// Standard output and standard error outputs, and the platform system log.
// Both write on a writer thread of their own.
#include "quarnix/log/m_log_int.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/log/m_async_writer.h>
#include "quarnix/log/m_async_writer_int.hpp"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

using namespace quarnix::log;

namespace {

// ---- shared callbacks of writer-based modules that only stop and start -------

void log_write_cb(M_log_module_t *mod, const char *msg, uint64_t)
{
    // The module thunk is the writer itself, with no wrapper around it, so the callbacks of this
    // group cast it directly and suit any module whose state lives in the writer's own thunk.
    M_async_writer_write(static_cast<M_async_writer_t *>(mod->module_thunk), msg);
}

void log_write_lines_cb(M_log_module_t *mod, const char *lines, size_t size, uint64_t)
{
    quarnix::log::async_writer_write_lines(static_cast<M_async_writer_t *>(mod->module_thunk), lines, size);
}

// Stopping keeps the writer and its thunk allocated, so log_resume_cb can start the same writer
// again.
M_log_error_t log_suspend_cb(M_log_module_t *mod)
{
    if (mod->module_thunk == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_async_writer_stop(static_cast<M_async_writer_t *>(mod->module_thunk));
    return M_LOG_SUCCESS;
}

M_log_error_t log_resume_cb(M_log_module_t *mod, M_event_t *)
{
    if (mod->module_thunk == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_async_writer_start(static_cast<M_async_writer_t *>(mod->module_thunk));
    return M_LOG_SUCCESS;
}

void log_destroy_cb(void *thunk, bool flush)
{
    M_async_writer_destroy(static_cast<M_async_writer_t *>(thunk), flush);
}

bool log_destroy_blocking_cb(void *thunk, bool flush, uint64_t timeout_ms)
{
    // The writer's own result is passed on, so the caller learns how the wait ended.
    return M_async_writer_destroy_blocking(static_cast<M_async_writer_t *>(thunk), flush, timeout_ms);
}

// ---- stream -------------------------------------------------------------------

struct stream_state {
    // Borrowed descriptor of the process. Destroying the module frees this record but does not
    // close the descriptor.
    int fd;
};

// Write callback of the async writer. The command bits are ignored because this output has nothing
// to reopen, and a NULL or empty message counts as handled.
bool stream_writer_write_cb(char *msg, uint64_t, void *thunk)
{
    auto *st = static_cast<stream_state *>(thunk);
    if (!M_str_isempty(msg))
        M_dprintf(st->fd, "%s", msg);
    return true;
}

void stream_writer_destroy_cb(void *thunk)
{
    M_free(thunk);
}

// Writes straight to the descriptor on the calling thread, past the queue. The text has not been
// through the logger's line handling, so the writer's line ending is added here.
void stream_emergency_cb(M_log_module_t *mod, const char *msg)
{
    auto *w  = static_cast<M_async_writer_t *>(mod->module_thunk);
    auto *st = static_cast<stream_state *>(M_async_writer_get_thunk(w));
    if (st != nullptr)
        M_dprintf(st->fd, "%s%s", msg, M_async_writer_get_line_end(w));
}

// ---- platform system log -------------------------------------------------------

void nslog_default(const char *msg)
{
    size_t len = M_str_len(msg);
    // Gives the text exactly one closing newline when it has none: "abc" becomes "abc\n", while
    // "abc\n" is printed as it is.
    if (len > 0 && msg[len - 1] == '\n')
        M_dprintf(STDERR_FILENO, "%s", msg);
    else
        M_dprintf(STDERR_FILENO, "%s\n", msg);
}

// Shared by the whole process and atomic, because writer threads may load it while another thread
// replaces it.
std::atomic<void (*)(const char *)> nslog_backend{ nslog_default };

bool nslog_writer_write_cb(char *msg, uint64_t, void *)
{
    if (!M_str_isempty(msg))
        M_log_nslog_sys(msg);
    return true;
}

void nslog_emergency_cb(M_log_module_t *, const char *msg)
{
    M_log_nslog_sys(msg);
}

// The answer is a snapshot, since the lock is released before returning. It has to be released:
// module_insert takes the same lock for writing later in the add functions.
bool log_is_suspended(M_log_t *log)
{
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    bool s = log->suspended;
    M_thread_rwlock_unlock(log->rwlock);
    return s;
}

// Common last step of both add functions. The callbacks are set and the writer is started before
// the insertion, so a module that other threads can find is already able to take lines.
M_log_module_t *add_writer_module(M_log_t *log, M_log_module_type_t type, M_async_writer_t *w,
                                  void (*emergency)(M_log_module_t *, const char *))
{
    M_log_module_t *mod                   = module_create(log, type);
    mod->module_thunk                     = w;
    mod->module_write_cb                  = log_write_cb;
    mod->module_write_lines_cb            = log_write_lines_cb;
    mod->module_suspend_cb                = log_suspend_cb;
    mod->module_resume_cb                 = log_resume_cb;
    mod->module_emergency_cb              = emergency;
    mod->destroy_module_thunk_cb          = log_destroy_cb;
    mod->destroy_module_thunk_blocking_cb = log_destroy_blocking_cb;
    M_async_writer_start(w);
    module_insert(log, mod);
    return mod;
}

} // namespace

extern "C" {

M_log_error_t M_log_module_add_stream(M_log_t *log, M_stream_type_t type, size_t max_queue_bytes,
                                      M_log_module_t **out_mod)
{
    if (out_mod != nullptr)
        *out_mod = nullptr;
    if (log == nullptr || max_queue_bytes == 0)
        return M_LOG_INVALID_PARAMS;
    int fd;
    if (type == M_STREAM_STDOUT)
        fd = STDOUT_FILENO;
    else if (type == M_STREAM_STDERR)
        fd = STDERR_FILENO;
    else
        return M_LOG_INVALID_PARAMS;
    // F_GETFD fails on a closed descriptor, which catches a process that runs without this
    // standard stream before a module is built on it.
    if (fcntl(fd, F_GETFD) == -1)
        return M_LOG_INVALID_PARAMS;
    // Tested before anything is allocated, so this early return has nothing to release.
    if (log_is_suspended(log))
        return M_LOG_SUSPENDED;

    // Ownership passes to the writer together with stream_writer_destroy_cb, which frees it. The
    // module must not free it as well.
    auto *st = static_cast<stream_state *>(M_malloc_zero(sizeof(stream_state)));
    st->fd   = fd;
    M_async_writer_t *w = M_async_writer_create(max_queue_bytes, stream_writer_write_cb, st, nullptr,
                                                stream_writer_destroy_cb,
                                                static_cast<M_async_writer_line_end_mode_t>(log->line_end_mode));
    M_log_module_t *mod = add_writer_module(log, M_LOG_MODULE_STREAM, w, stream_emergency_cb);
    if (out_mod != nullptr)
        *out_mod = mod;
    return M_LOG_SUCCESS;
}

M_log_error_t M_log_module_add_nslog(M_log_t *log, size_t max_queue_bytes, M_log_module_t **out_mod)
{
    if (out_mod != nullptr)
        *out_mod = nullptr;
    if (log == nullptr || max_queue_bytes == 0)
        return M_LOG_INVALID_PARAMS;
    if (log_is_suspended(log))
        return M_LOG_SUSPENDED;
    // No thunk and no destroy callback are given, because the back end is a process-wide pointer
    // and the module has no state of its own.
    M_async_writer_t *w = M_async_writer_create(max_queue_bytes, nslog_writer_write_cb, nullptr, nullptr, nullptr,
                                                static_cast<M_async_writer_line_end_mode_t>(log->line_end_mode));
    M_log_module_t *mod = add_writer_module(log, M_LOG_MODULE_NSLOG, w, nslog_emergency_cb);
    if (out_mod != nullptr)
        *out_mod = mod;
    return M_LOG_SUCCESS;
}

// Entry point for the writer thread, for emergency text and for direct callers. Empty text is
// filtered here, so a back end does not receive NULL or "".
void M_log_nslog_sys(const char *msg)
{
    if (M_str_isempty(msg))
        return;
    nslog_backend.load()(msg);
}

// NULL brings back the default back end. The change reaches modules that already exist, since the
// pointer is loaded again for each message.
void M_log_nslog_set_backend(void (*write_cb)(const char *msg))
{
    nslog_backend.store(write_cb != nullptr ? write_cb : nslog_default);
}

} // extern "C"
