/* Logger: turns a message into finished, time-stamped, tagged lines and
 * hands each line to every attached output module that accepts its tag.
 *
 * A line is: time stamp, " [tag name]" when the tag is named (padded to the
 * longest name when asked), the prefix callback's output or ": ", the text;
 * trailing whitespace is cut and the logger's line ending appended. A message
 * with several lines (CR and LF in any mix) gives one line per non-empty
 * line; runs of CR and LF are one separator.
 *
 * Tags are single bits of a 64-bit word. Outputs: a rotating file with
 * numbered archives, a memory buffer with a lifetime, standard output or
 * error, the local syslog service, a syslog server over TCP (octet-counted
 * frames) and the platform's system log. File, stream, syslog and system-log
 * outputs write on a thread of their own; TCP syslog on the logger's event
 * loop. */
#ifndef QUARNIX_LOG_M_LOG_H
#define QUARNIX_LOG_M_LOG_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_list.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_dns.h>

M_BEGIN_IMPORTS

typedef struct M_log M_log_t;
typedef struct M_log_module M_log_module_t;

typedef enum {
    M_LOG_SUCCESS             = 0,  /* "" */
    M_LOG_INVALID_PARAMS      = 1,  /* "invalid params" */
    M_LOG_INVALID_PATH        = 2,  /* path could not be normalised */
    M_LOG_INVALID_TAG         = 3,  /* not exactly one bit */
    M_LOG_NO_EVENT_LOOP       = 4,
    M_LOG_SUSPENDED           = 5,
    M_LOG_DUPLICATE_TAG_NAME  = 6,
    M_LOG_UNREACHABLE         = 7,  /* I/O resource could not be accessed */
    M_LOG_INVALID_TIME_FORMAT = 8,
    M_LOG_MODULE_UNSUPPORTED  = 9,
    M_LOG_MODULE_NOT_FOUND    = 10, /* no longer attached */
    M_LOG_WRONG_MODULE        = 11,
    M_LOG_GENERIC_FAIL        = 12
} M_log_error_t;

typedef enum {
    M_LOG_MODULE_NULL    = 0, /* not attached */
    M_LOG_MODULE_STREAM  = 1,
    M_LOG_MODULE_NSLOG   = 2, /* platform system log */
    M_LOG_MODULE_FILE    = 4,
    M_LOG_MODULE_SYSLOG  = 5,
    M_LOG_MODULE_TSYSLOG = 6, /* syslog over TCP */
    M_LOG_MODULE_MEMBUF  = 7
} M_log_module_type_t;

typedef enum {
    M_LOG_LINE_END_NATIVE  = 0, /* "\n" here */
    M_LOG_LINE_END_UNIX    = 1, /* "\n" */
    M_LOG_LINE_END_WINDOWS = 2  /* "\r\n" */
} M_log_line_end_mode_t;

typedef enum {
    M_STREAM_STDOUT = 0,
    M_STREAM_STDERR = 1
} M_stream_type_t;

/* Syslog facilities (already shifted, as the syslog API takes them). */
typedef enum {
    M_LOG_SYSLOG_KERN     = 0 << 3,
    M_LOG_SYSLOG_USER     = 1 << 3,
    M_LOG_SYSLOG_MAIL     = 2 << 3,
    M_LOG_SYSLOG_DAEMON   = 3 << 3,
    M_LOG_SYSLOG_AUTH     = 4 << 3,
    M_LOG_SYSLOG_SYSLOG   = 5 << 3,
    M_LOG_SYSLOG_LPR      = 6 << 3,
    M_LOG_SYSLOG_NEWS     = 7 << 3,
    M_LOG_SYSLOG_UUCP     = 8 << 3,
    M_LOG_SYSLOG_CRON     = 9 << 3,
    M_LOG_SYSLOG_AUTHPRIV = 10 << 3,
    M_LOG_SYSLOG_FTP      = 11 << 3,
    M_LOG_SYSLOG_LOCAL0   = 16 << 3,
    M_LOG_SYSLOG_LOCAL1   = 17 << 3,
    M_LOG_SYSLOG_LOCAL2   = 18 << 3,
    M_LOG_SYSLOG_LOCAL3   = 19 << 3,
    M_LOG_SYSLOG_LOCAL4   = 20 << 3,
    M_LOG_SYSLOG_LOCAL5   = 21 << 3,
    M_LOG_SYSLOG_LOCAL6   = 22 << 3,
    M_LOG_SYSLOG_LOCAL7   = 23 << 3
} M_log_syslog_facility_t;

/* Syslog severities. */
typedef enum {
    M_LOG_SYSLOG_EMERG   = 0,
    M_LOG_SYSLOG_ALERT   = 1,
    M_LOG_SYSLOG_CRIT    = 2,
    M_LOG_SYSLOG_ERR     = 3,
    M_LOG_SYSLOG_WARNING = 4,
    M_LOG_SYSLOG_NOTICE  = 5,
    M_LOG_SYSLOG_INFO    = 6,
    M_LOG_SYSLOG_DEBUG   = 7
} M_log_syslog_priority_t;

/* Writes the part between the tag and the text into msg. */
typedef void (*M_log_prefix_cb)(M_buf_t *msg, uint64_t tag, void *prefix_thunk, void *msg_thunk);
typedef void (*M_log_destroy_cb)(void *thunk);
/* False keeps the line from the module. */
typedef bool (*M_log_filter_cb)(uint64_t tag, void *filter_thunk, void *msg_thunk);
/* Called (logger's write lock held) just before an expired module goes. */
typedef void (*M_log_expire_cb)(M_log_module_t *module, void *thunk);

/* ---- logger ---------------------------------------------------------------- */

/* Never fails. event may be NULL (no TCP syslog then). */
M_API M_log_t *M_log_create(M_log_line_end_mode_t mode, bool flush_on_destroy, M_event_t *event);
M_API void M_log_destroy(M_log_t *log);
/* Gives every module up to timeout_ms (0: no limit) to finish. False when
 * an output with a queue was left before it had finished (its queued lines
 * may be lost). */
M_API bool M_log_destroy_blocking(M_log_t *log, uint64_t timeout_ms);

/* Default "%Y-%M-%DT%H:%m:%s.%l%Z": %Y year, %y two-digit year, %M month,
 * %D day, %H hour, %m minute, %s second, %l milliseconds, %u microseconds,
 * %t epoch seconds, %a month name, %d weekday name, %Z offset "+hh:mm",
 * %z offset "+hhmm", %% a percent sign. */
M_API M_log_error_t M_log_set_time_format(M_log_t *log, const char *fmt);
M_API M_log_error_t M_log_set_tag_name(M_log_t *log, uint64_t tag, const char *name);
M_API const char *M_log_get_tag_name(M_log_t *log, uint64_t tag);
M_API uint64_t M_log_get_tag(M_log_t *log, const char *name);
M_API M_log_error_t M_log_set_tag_names_padded(M_log_t *log, bool padded);

M_API uint64_t M_log_all_tags_lt(uint64_t tag);
M_API uint64_t M_log_all_tags_lte(uint64_t tag);
M_API uint64_t M_log_all_tags_gt(uint64_t tag);
M_API uint64_t M_log_all_tags_gte(uint64_t tag);

M_API M_log_error_t M_log_printf(M_log_t *log, uint64_t tag, void *msg_thunk, const char *fmt, ...) M_PRINTF(4, 5);
M_API M_log_error_t M_log_vprintf(M_log_t *log, uint64_t tag, void *msg_thunk, const char *fmt, va_list ap)
    M_PRINTF(4, 0);
M_API M_log_error_t M_log_write(M_log_t *log, uint64_t tag, void *msg_thunk, const char *msg);

/* Immediate best-effort write to every module, no lock, no formatting. For
 * a process about to end. */
M_API void M_log_emergency(M_log_t *log, const char *msg);

M_API void M_log_reopen_all(M_log_t *log);
M_API void M_log_suspend(M_log_t *log);
M_API void M_log_resume(M_log_t *log, M_event_t *event);

/* Snapshot of the attached module handles; the caller destroys the list. */
M_API M_list_t *M_log_all_modules(M_log_t *log);
M_API const char *M_log_err_to_str(M_log_error_t err);
M_API M_log_error_t M_log_set_prefix(M_log_t *log, M_log_prefix_cb prefix_cb, void *prefix_thunk,
                                     M_log_destroy_cb thunk_destroy_cb);

/* ---- modules (all kinds) --------------------------------------------------- */

M_API bool M_log_module_present(M_log_t *log, M_log_module_t *module);
M_API M_log_module_type_t M_log_module_type(M_log_t *log, M_log_module_t *module);
M_API M_log_error_t M_log_module_set_accepted_tags(M_log_t *log, M_log_module_t *module, uint64_t tags);
M_API M_log_error_t M_log_module_get_accepted_tags(M_log_t *log, M_log_module_t *module, uint64_t *out_tags);
M_API M_log_error_t M_log_module_set_filter(M_log_t *log, M_log_module_t *module, M_log_filter_cb filter_cb,
                                            void *filter_thunk, M_log_destroy_cb thunk_destroy_cb);
M_API M_log_error_t M_log_module_set_prefix(M_log_t *log, M_log_module_t *module, M_log_prefix_cb prefix_cb,
                                            void *prefix_thunk, M_log_destroy_cb thunk_destroy_cb);
M_API M_log_error_t M_log_module_reopen(M_log_t *log, M_log_module_t *module);
M_API M_log_error_t M_log_module_remove(M_log_t *log, M_log_module_t *module);

/* ---- file ------------------------------------------------------------------ */

/* Archives are path.1 (newest) to path.N, each followed by archive_file_ext
 * when an archive command is set. The archive command is run with its
 * words as arguments and the archive's path as one more argument; no shell
 * sees it. Command and extension are given both or neither. */
M_API M_log_error_t M_log_module_add_file(M_log_t *log, const char *log_file_path, size_t num_to_keep,
                                          uint64_t autorotate_size, uint64_t autorotate_time_s, size_t max_queue_bytes,
                                          const char *archive_cmd, const char *archive_file_ext,
                                          M_log_module_t **out_mod);
M_API M_log_error_t M_log_module_file_rotate(M_log_t *log, M_log_module_t *module);

/* ---- memory buffer ---------------------------------------------------------- */

M_API M_log_error_t M_log_module_add_membuf(M_log_t *log, size_t buf_size, uint64_t buf_time_s,
                                            M_log_expire_cb expire_cb, void *expire_thunk, M_log_module_t **out_mod);
/* Hands the buffer over (the caller frees it) and removes the module. */
M_API M_log_error_t M_log_module_take_membuf(M_log_t *log, M_log_module_t *module, M_buf_t **out_buf);

/* ---- standard streams ------------------------------------------------------- */

M_API M_log_error_t M_log_module_add_stream(M_log_t *log, M_stream_type_t type, size_t max_queue_bytes,
                                            M_log_module_t **out_mod);

/* ---- local syslog ----------------------------------------------------------- */

M_API M_log_error_t M_log_module_add_syslog(M_log_t *log, const char *product, M_log_syslog_facility_t facility,
                                            size_t max_queue_bytes, M_log_module_t **out_mod);
M_API M_log_error_t M_log_module_syslog_set_tag_priority(M_log_t *log, M_log_module_t *module, uint64_t tags,
                                                         M_log_syslog_priority_t priority);

/* ---- syslog over TCP --------------------------------------------------------- */

M_API M_log_error_t M_log_module_add_tcp_syslog(M_log_t *log, const char *product,
                                                M_log_syslog_facility_t facility, const char *host, uint16_t port,
                                                M_dns_t *dns, size_t max_queue_bytes, M_log_module_t **out_mod);
M_API M_log_error_t M_log_module_tcp_syslog_set_connect_timeout_ms(M_log_t *log, M_log_module_t *module,
                                                                   uint64_t timeout_ms);
M_API M_log_error_t M_log_module_tcp_syslog_set_keepalives(M_log_t *log, M_log_module_t *module,
                                                           uint64_t idle_time_s, uint64_t retry_time_s,
                                                           uint64_t retry_count);
M_API M_log_error_t M_log_module_tcp_syslog_set_tag_priority(M_log_t *log, M_log_module_t *module, uint64_t tags,
                                                             M_log_syslog_priority_t priority);

/* ---- platform system log ----------------------------------------------------- */

M_API M_log_error_t M_log_module_add_nslog(M_log_t *log, size_t max_queue_bytes, M_log_module_t **out_mod);
/* Writes a non-empty message to the platform's system log. */
M_API void M_log_nslog_sys(const char *msg);

/* ---- platform seams ----------------------------------------------------------- */

/* The local syslog service, replaceable (for example to capture lines in a
 * test). A NULL table or NULL members restore the system's
 * openlog/syslog/closelog. Set it before adding syslog modules. */
typedef struct {
    void (*open_cb)(const char *ident, int option, int facility);
    void (*write_cb)(int priority, const char *msg);
    void (*close_cb)(void);
} M_log_syslog_backend_t;
M_API void M_log_syslog_set_backend(const M_log_syslog_backend_t *backend);

/* The platform system log; NULL restores the default, which writes the
 * message (with a line ending added when it has none) to standard error. */
M_API void M_log_nslog_set_backend(void (*write_cb)(const char *msg));

M_END_IMPORTS

#endif
