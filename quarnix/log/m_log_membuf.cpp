// Memory-buffer output: lines appended on the logging thread until a byte
// limit; the module expires after its lifetime.
#include "quarnix/log/m_log_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>

using namespace quarnix::log;

namespace {

// Collects log lines in a memory buffer until a byte limit or a lifetime is passed, and gives the
// whole buffer to whoever takes it. Lines arrive through log_write_cb under the state's own mutex,
// and log_check_cb tells when the lifetime is over. Taking the buffer needs the logger's write
// lock first and the mutex second, and it also removes the module from the logger.
struct membuf_state {
    M_buf_t          *buf;
    uint64_t          max_bytes;
    uint64_t          lifetime_ms;
    M_timeval_t       start;
    M_thread_mutex_t *lock;
};

void log_write_cb(M_log_module_t *mod, const char *msg, uint64_t)
{
    auto *st = static_cast<membuf_state *>(mod->module_thunk);
    M_thread_mutex_lock(st->lock);
    // The length is tested before the append, so a line is stored whole or not at all. With
    // max_bytes 100, a line that finds 100 bytes is still added and one that finds 101 is not.
    if (M_buf_len(st->buf) <= st->max_bytes)
        M_buf_add_str(st->buf, msg);
    M_thread_mutex_unlock(st->lock);
}

bool log_check_cb(M_log_module_t *mod)
{
    auto *st = static_cast<membuf_state *>(mod->module_thunk);
    // The limit is inclusive: a 2 second lifetime is 2000 ms, and the check first fails at 2001
    // ms.
    return M_time_elapsed(&st->start) <= st->lifetime_ms;
}

void log_destroy_cb(void *thunk, bool)
{
    auto *st = static_cast<membuf_state *>(thunk);
    M_buf_cancel(st->buf);
    M_thread_mutex_destroy(st->lock);
    M_free(st);
}

} // namespace

extern "C" {

M_log_error_t M_log_module_add_membuf(M_log_t *log, size_t buf_size, uint64_t buf_time_s, M_log_expire_cb expire_cb,
                                      void *expire_thunk, M_log_module_t **out_mod)
{
    if (out_mod != nullptr)
        *out_mod = nullptr;
    if (log == nullptr)
        return M_LOG_INVALID_PARAMS;

    auto *st        = static_cast<membuf_state *>(M_malloc_zero(sizeof(membuf_state)));
    st->buf         = M_buf_create();
    st->max_bytes   = buf_size;
    // The cap keeps the multiplication within 64 bits: 18446744073709551 * 1000 is just below the
    // largest uint64_t, while one second more would wrap to a short lifetime.
    st->lifetime_ms = M_MIN(buf_time_s, static_cast<uint64_t>(18446744073709551ULL)) * 1000;
    st->lock        = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    M_time_elapsed_start(&st->start);

    M_log_module_t *mod          = module_create(log, M_LOG_MODULE_MEMBUF);
    mod->module_thunk            = st;
    mod->module_check_cb         = log_check_cb;
    mod->module_write_cb         = log_write_cb;
    mod->destroy_module_thunk_cb = log_destroy_cb;
    mod->module_expire_cb        = expire_cb;
    mod->module_expire_thunk     = expire_thunk;
    module_insert(log, mod);
    if (out_mod != nullptr)
        *out_mod = mod;
    return M_LOG_SUCCESS;
}

M_log_error_t M_log_module_take_membuf(M_log_t *log, M_log_module_t *module, M_buf_t **out_buf)
{
    if (out_buf != nullptr)
        *out_buf = nullptr;
    M_log_error_t r = module_check_locked(log, module, M_LOG_MODULE_MEMBUF, true);
    if (r != M_LOG_SUCCESS)
        return r;
    auto *st = static_cast<membuf_state *>(module->module_thunk);
    M_thread_mutex_lock(st->lock);
    M_buf_t *buf = st->buf;
    // A new empty buffer takes the old one's place because log_destroy_cb still cancels st->buf.
    // The buffer taken out is then owned by the caller, or cancelled below when no out_buf was
    // given.
    st->buf      = M_buf_create();
    M_thread_mutex_unlock(st->lock);
    if (out_buf != nullptr)
        *out_buf = buf;
    else
        M_buf_cancel(buf);
    module_remove_locked(log, module);
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

} // extern "C"
