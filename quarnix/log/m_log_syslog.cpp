// Local syslog output, written on a writer thread of its own. The syslog
// service is reached through a replaceable back end.
#include "quarnix/log/m_log_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/log/m_async_writer.h>

#include <atomic>
#include <string.h>
#include <syslog.h>

using namespace quarnix::log;

namespace {

// Passes log lines to the syslog service through three replaceable functions, with a writer thread
// between the loggers and the service. log_write_cb prepares the text and hides its priority in
// the last character; writer_write_cb takes that character off again and makes the call. Suspend,
// resume and reopen travel to the writer thread as command bits, which can arrive together in one
// call. The back end is shared by the process, whereas the facility, the identity and the tag
// priorities belong to one module.
enum : uint64_t {
    CMD_SUSPEND = 1,
    CMD_RESUME  = 2,
    CMD_REOPEN  = 16
};

void sys_open(const char *ident, int option, int facility)
{
    openlog(ident, option, facility);
}

void sys_write(int priority, const char *msg)
{
    // The fixed "%s" format keeps percent signs in a log line from being read as conversions.
    syslog(priority, "%s", msg);
}

void sys_close(void)
{
    closelog();
}

std::atomic<void (*)(const char *, int, int)> be_open{ sys_open };
std::atomic<void (*)(int, const char *)>      be_write{ sys_write };
std::atomic<void (*)(void)>                   be_close{ sys_close };

// Owned by the async writer and freed by writer_destroy_cb. Apart from setup and emergency output,
// it is used from the writer's callbacks.
struct writer_state {
    int   facility;
    // openlog may keep this pointer instead of copying the text, so the string stays allocated
    // while the writer is in use. Reopen and resume pass it again.
    char *ident;
    bool  suspended;
};

// Used on the logging side. writer_write_cb does not touch it, which lets the destroy callbacks
// free it apart from the writer's state.
struct module_state {
    M_async_writer_t *writer;
    // One priority for each tag bit, 0 to 7, so that it fits into a single digit when queued.
    int               priorities[64];
    // Borrowed from the logger, not copied, and not freed with the module.
    const char       *line_end;
};

void open_syslog(const writer_state *ws)
{
    be_open.load()(ws->ident, LOG_CONS | LOG_NOWAIT, ws->facility);
}

bool writer_write_cb(char *msg, uint64_t cmd, void *thunk)
{
    auto *ws = static_cast<writer_state *>(thunk);
    // Resume is tested first, because a suspended writer turns away every call that lacks this
    // bit.
    if (cmd & CMD_RESUME) {
        open_syslog(ws);
        ws->suspended = false;
    } else if (ws->suspended) {
        // The pause keeps repeated calls from spinning while suspended. The message is left
        // untouched, and false is returned instead of the true that follows a write.
        M_thread_sleep(200000);
        return false;
    }
    if (cmd & CMD_REOPEN) {
        be_close.load()();
        open_syslog(ws);
    }
    // When suspend and resume arrive in the same call, resume wins and the connection stays open.
    if ((cmd & CMD_SUSPEND) && !(cmd & CMD_RESUME)) {
        be_close.load()();
        ws->suspended = true;
        return false;
    }
    if (msg == nullptr)
        return true;
    size_t len = strlen(msg);
    if (len == 0)
        return true;
    // Undoes the encoding of log_write_cb: a queued "disk full\n6" gives '6' - '0' = 6, and
    // cutting the digit restores "disk full\n". The facility is then combined by OR, which works
    // because syslog facilities leave the low three bits free.
    int prio    = msg[len - 1] - '0';
    msg[len - 1] = '\0';
    be_write.load()(prio | ws->facility, msg);
    return true;
}

void writer_destroy_cb(void *thunk)
{
    auto *ws = static_cast<writer_state *>(thunk);
    M_free(ws->ident);
    M_free(ws);
    be_close.load()();
}

void log_write_cb(M_log_module_t *mod, const char *msg, uint64_t tag)
{
    auto    *ms  = static_cast<module_state *>(mod->module_thunk);
    M_buf_t *buf = M_buf_create();
    for (const char *p = msg; *p != '\0'; p++) {
        if (*p == '\t')
            M_buf_add_str(buf, "    ");
        else
            M_buf_add_char(buf, *p);
    }
    size_t le_len = strlen(ms->line_end);
    // Tabs are already expanded, so the limit applies to the final text. With a two-byte line
    // ending, a longer line is cut to 1022 bytes and ends at exactly 1024. The priority digit
    // comes afterwards and does not count, as it is removed before sending.
    if (M_buf_len(buf) > 1024) {
        M_buf_truncate(buf, 1024 - le_len);
        M_buf_add_str(buf, ms->line_end);
    }
    // The lowest set bit of the tag picks the priority: tag 0x6 uses entry 1. The tag must not be
    // 0, for which the builtin has no defined result.
    M_buf_add_char(buf, static_cast<char>('0' + ms->priorities[__builtin_ctzll(tag)]));
    M_async_writer_write(ms->writer, M_buf_peek(buf));
    M_buf_cancel(buf);
}

M_log_error_t log_reopen_cb(M_log_module_t *mod)
{
    auto *ms = static_cast<module_state *>(mod->module_thunk);
    if (ms == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_async_writer_set_command(ms->writer, CMD_REOPEN, true);
    return M_LOG_SUCCESS;
}

M_log_error_t log_suspend_cb(M_log_module_t *mod)
{
    auto *ms = static_cast<module_state *>(mod->module_thunk);
    if (ms == nullptr)
        return M_LOG_INVALID_PARAMS;
    if (M_async_writer_is_running(ms->writer)) {
        // The blocking command lets the writer thread close the connection before the thread is
        // stopped. In the opposite order no thread would be left to carry it out.
        M_async_writer_set_command_block(ms->writer, CMD_SUSPEND);
        M_async_writer_stop(ms->writer);
    }
    return M_LOG_SUCCESS;
}

M_log_error_t log_resume_cb(M_log_module_t *mod, M_event_t *)
{
    auto *ms = static_cast<module_state *>(mod->module_thunk);
    if (ms == nullptr)
        return M_LOG_INVALID_PARAMS;
    if (!M_async_writer_is_running(ms->writer)) {
        M_async_writer_start(ms->writer);
        // The thread is started first so that it can receive the command. Until the command
        // arrives, writer_write_cb still sees itself as suspended and sends nothing.
        M_async_writer_set_command(ms->writer, CMD_RESUME, true);
    }
    return M_LOG_SUCCESS;
}

// Calls the back end on the calling thread, past the queue and without the encoded priority digit.
void log_emergency_cb(M_log_module_t *mod, const char *msg)
{
    auto *ms = static_cast<module_state *>(mod->module_thunk);
    auto *ws = static_cast<writer_state *>(M_async_writer_get_thunk(ms->writer));
    be_write.load()(ws->facility | LOG_EMERG, msg);
}

void log_destroy_cb(void *thunk, bool flush)
{
    auto *ms = static_cast<module_state *>(thunk);
    M_async_writer_destroy(ms->writer, flush);
    // Only the module's part is freed here; the writer releases its own state through
    // writer_destroy_cb.
    M_free(ms);
}

bool log_destroy_blocking_cb(void *thunk, bool flush, uint64_t timeout_ms)
{
    auto *ms = static_cast<module_state *>(thunk);
    bool  r  = M_async_writer_destroy_blocking(ms->writer, flush, timeout_ms);
    M_free(ms);
    return r;
}

} // namespace

extern "C" {

void M_log_syslog_set_backend(const M_log_syslog_backend_t *backend)
{
    // Each callback falls back to the system function by itself, so a caller may replace just one.
    // The three stores are separate, so a running writer can briefly see a mix of old and new
    // functions.
    be_open.store((backend != nullptr && backend->open_cb != nullptr) ? backend->open_cb : sys_open);
    be_write.store((backend != nullptr && backend->write_cb != nullptr) ? backend->write_cb : sys_write);
    be_close.store((backend != nullptr && backend->close_cb != nullptr) ? backend->close_cb : sys_close);
}

M_log_error_t M_log_module_add_syslog(M_log_t *log, const char *product, M_log_syslog_facility_t facility,
                                      size_t max_queue_bytes, M_log_module_t **out_mod)
{
    if (out_mod != nullptr)
        *out_mod = nullptr;
    if (log == nullptr || max_queue_bytes == 0)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    bool suspended = log->suspended;
    M_thread_rwlock_unlock(log->rwlock);
    if (suspended)
        return M_LOG_SUSPENDED;

    auto *ws     = static_cast<writer_state *>(M_malloc_zero(sizeof(writer_state)));
    ws->facility = static_cast<int>(facility);
    ws->ident    = M_strdup(product);
    // Opened on the calling thread before the writer exists, so the first queued line finds an
    // open connection.
    open_syslog(ws);

    auto *ms = static_cast<module_state *>(M_malloc_zero(sizeof(module_state)));
    // Tags start at informational priority until M_log_module_syslog_set_tag_priority changes
    // them.
    for (int &p : ms->priorities)
        p = M_LOG_SYSLOG_INFO;
    ms->line_end = log->line_end_str;
    ms->writer   = M_async_writer_create(max_queue_bytes, writer_write_cb, ws, nullptr, writer_destroy_cb,
                                         static_cast<M_async_writer_line_end_mode_t>(log->line_end_mode));

    M_log_module_t *mod                   = module_create(log, M_LOG_MODULE_SYSLOG);
    mod->module_thunk                     = ms;
    mod->module_write_cb                  = log_write_cb;
    mod->module_reopen_cb                 = log_reopen_cb;
    mod->module_suspend_cb                = log_suspend_cb;
    mod->module_resume_cb                 = log_resume_cb;
    mod->module_emergency_cb              = log_emergency_cb;
    mod->destroy_module_thunk_cb          = log_destroy_cb;
    mod->destroy_module_thunk_blocking_cb = log_destroy_blocking_cb;
    M_async_writer_start(ms->writer);
    module_insert(log, mod);
    if (out_mod != nullptr)
        *out_mod = mod;
    return M_LOG_SUCCESS;
}

M_log_error_t M_log_module_syslog_set_tag_priority(M_log_t *log, M_log_module_t *module, uint64_t tags,
                                                   M_log_syslog_priority_t priority)
{
    if (log == nullptr || module == nullptr || tags == 0)
        return M_LOG_INVALID_PARAMS;
    M_log_error_t r = module_check_locked(log, module, M_LOG_MODULE_SYSLOG, true);
    if (r != M_LOG_SUCCESS)
        return r;
    auto *ms = static_cast<module_state *>(module->module_thunk);
    for (int i = 0; i < 64; i++) {
        // The mask keeps the value within 0 to 7, which the single-digit encoding depends on. Tags
        // 0x5 changes entries 0 and 2.
        if (tags & (1ULL << i))
            ms->priorities[i] = static_cast<int>(priority) & 7;
    }
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

} // extern "C"
