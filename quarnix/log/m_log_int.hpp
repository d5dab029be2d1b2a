// Logger and module records shared by the logger core and the output
// modules.
#ifndef QUARNIX_LOG_M_LOG_INT_HPP
#define QUARNIX_LOG_M_LOG_INT_HPP

#include <quarnix/base/m_llist.h>
#include <quarnix/log/m_log.h>
#include <quarnix/thread/m_thread.h>

struct M_log_module {
    M_log_filter_cb  filter_cb;
    void            *filter_thunk;
    M_log_destroy_cb filter_thunk_destroy_cb;
    uint64_t         accepted_tags;
    M_log_module_type_t type;
    bool             flush_on_destroy;
    void            *module_thunk;

    bool (*module_check_cb)(M_log_module_t *mod);
    void (*module_write_cb)(M_log_module_t *mod, const char *msg, uint64_t tag);
    // Optional: every line of one message in one call, size bytes of lines
    // each ended by a NUL. Used instead of module_write_cb for an output
    // without a check or a filter.
    void (*module_write_lines_cb)(M_log_module_t *mod, const char *lines, size_t size, uint64_t tag);
    M_log_error_t (*module_reopen_cb)(M_log_module_t *mod);
    M_log_error_t (*module_suspend_cb)(M_log_module_t *mod);
    M_log_error_t (*module_resume_cb)(M_log_module_t *mod, M_event_t *event);
    void (*module_emergency_cb)(M_log_module_t *mod, const char *msg);
    void (*destroy_module_thunk_cb)(void *thunk, bool flush);
    bool (*destroy_module_thunk_blocking_cb)(void *thunk, bool flush, uint64_t timeout_ms);
    M_log_expire_cb  module_expire_cb;
    void            *module_expire_thunk;
};

struct M_log {
    M_llist            *modules;
    M_log_line_end_mode_t line_end_mode;
    bool                flush_on_destroy;
    const char         *line_end_str;
    char               *time_format;
    char               *tag_names[64];
    M_thread_rwlock_t  *rwlock;
    size_t              max_name_len;
    bool                pad_names;
    M_event_t          *event;
    bool                suspended;
    M_log_prefix_cb     prefix_cb;
    void               *prefix_thunk;
    M_log_destroy_cb    prefix_thunk_destroy_cb;
};

namespace quarnix::log {

// A zeroed module record of the given type with the logger's flush flag.
M_log_module_t *module_create(M_log_t *log, M_log_module_type_t type);
// Inserts under the write lock; the caller checked suspension.
void module_insert(M_log_t *log, M_log_module_t *mod);
bool module_present_locked(M_log_t *log, M_log_module_t *mod);
void module_remove_locked(M_log_t *log, M_log_module_t *mod);
// Module-specific operations: 1 for NULL, 10 detached, 11 wrong kind, else
// 0 with the lock (read or write as asked) still held.
M_log_error_t module_check_locked(M_log_t *log, M_log_module_t *mod, M_log_module_type_t type, bool write);

// Renders the time format for the given time; NULL for an empty format.
char *render_time(const char *fmt, const M_timeval_t *tv, size_t *len);
// The same, appended to a buffer (nothing for an empty format).
void render_time_into(M_buf_t *buf, const char *fmt, const M_timeval_t *tv);

} // namespace quarnix::log


namespace quarnix::log {

// Time seam of the TCP syslog output: the pause before reconnecting
// (1000 ms). Tests shorten it.
void tcp_syslog_set_reconnect_ms(uint64_t ms);

} // namespace quarnix::log

#endif
