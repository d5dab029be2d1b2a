// Rotating log file with numbered archives and an optional archive command,
// written on a writer thread of its own.
#include "quarnix/log/m_log_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/log/m_async_writer.h>
#include "quarnix/log/m_async_writer_int.hpp"
#include <quarnix/thread/m_process.h>

#include <string.h>

using namespace quarnix::log;

namespace {

// Each command is one bit, so a single call of writer_write_cb can carry several. That function
// handles them in a fixed order: resume, reopen, rotate, suspend, and a resume in the same call
// overrides the suspend. The log callbacks below mostly just post these bits, leaving the opening,
// rotating and closing of the file to the writer callback.
enum : uint64_t {
    CMD_SUSPEND = 1,
    CMD_RESUME  = 2,
    CMD_REOPEN  = 4,
    CMD_ROTATE  = 8
};

// Log files are made readable and writable by their owner only, whatever
// the umask: logs describe what a system did and for whom.
M_fs_error_t open_private(M_fs_file_t **fd, const char *path)
{
    M_fs_perms_t *perms = M_fs_perms_create();
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_READ | M_FS_PERMS_MODE_WRITE, M_FS_PERMS_WHO_USER,
                        M_FS_PERMS_TYPE_EXACT);
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_NONE, M_FS_PERMS_WHO_GROUP, M_FS_PERMS_TYPE_EXACT);
    M_fs_perms_set_mode(perms, M_FS_PERMS_MODE_NONE, M_FS_PERMS_WHO_OTHER, M_FS_PERMS_TYPE_EXACT);
    // Append mode keeps what the file already holds, which is why open_head_logfile takes the
    // starting size from the file rather than from zero.
    M_fs_error_t res = M_fs_file_open(fd, path, 0, M_FS_FILE_MODE_WRITE | M_FS_FILE_MODE_APPEND, perms);
    M_fs_perms_destroy(perms);
    return res;
}

// State behind one file module, handed to the writer as its thunk. A null fd means no file is
// open, and the next writer_write_cb call that is not held back by suspended tries to open it. A
// size_limit or time_limit_s of 0 turns that trigger off, and a num_to_keep of 0 means no archives
// are kept. archive_cmd and archive_ext are either both set or both null. The strings are owned
// here except line_end, which is borrowed from the log.
struct file_state {
    char             *path;
    char             *base_name;
    char             *archive_pattern;
    char             *dir;
    M_time_t          start_time;
    uint64_t          num_bytes;
    M_fs_file_t      *fd;
    uint64_t          num_to_keep;
    uint64_t          size_limit;
    uint64_t          time_limit_s;
    char             *archive_cmd;
    char             *archive_ext;
    M_popen_handle_t *archive_proc;
    bool              write_error;
    const char       *line_end;
    bool              suspended;
    /* Lines accepted but not yet in the file: gathered while the writer's
     * queue holds more, written when it runs empty, before the file is
     * closed, rotated or reopened, and whenever PENDING_MAX is reached.
     * Counted in num_bytes already. */
    M_buf_t          *pending;
};

// A threshold rather than a cap, since lines are never split: with 65500 bytes gathered, a line of
// 100 brings the buffer to 65600, and all of it is written at once.
constexpr size_t PENDING_MAX = 64 * 1024;

// Writes the gathered lines; false (the file closed, the lines kept) when
// the write fails.
bool flush_pending(file_state *st)
{
    if (st->pending == nullptr || M_buf_len(st->pending) == 0)
        return true;
    if (st->fd == nullptr)
        return false;
    size_t wrote = 0;
    bool   ok    = M_fs_file_write(st->fd, reinterpret_cast<const unsigned char *>(M_buf_peek(st->pending)),
                                   M_buf_len(st->pending), &wrote, M_FS_FILE_RW_FULL) == M_FS_ERROR_SUCCESS &&
              wrote == M_buf_len(st->pending);
    // Only what reached the file is dropped, so a retry neither repeats nor loses bytes: if 400 of
    // 1000 were written, the other 600 wait for the reopened file. The success test above compares
    // against the full length, so it has to come before this.
    M_buf_drop(st->pending, wrote);
    if (!ok) {
        M_fs_file_close(st->fd);
        st->fd          = nullptr;
        st->write_error = true;
    }
    return ok;
}

// Opens the log file and sets the values the rotation checks depend on. On failure fd is null
// again, so callers need only look at fd or the result.
bool open_head_logfile(file_state *st)
{
    if (open_private(&st->fd, st->path) != M_FS_ERROR_SUCCESS) {
        st->fd = nullptr;
        return false;
    }
    M_fs_info_t *info = nullptr;
    if (M_fs_info_file(&info, st->fd, M_FS_PATH_INFO_FLAGS_BASIC) != M_FS_ERROR_SUCCESS) {
        M_fs_file_close(st->fd);
        st->fd = nullptr;
        return false;
    }
    st->start_time = M_fs_info_get_btime(info);
    // Without a usable creation time the age of the file counts from this opening.
    if (st->start_time <= 0)
        st->start_time = M_time();
    // Gathered lines that have not reached the file still count: 5000 bytes on disk and 300
    // pending give 5300. They are not added again when flush_pending writes them.
    st->num_bytes = M_fs_info_get_size(info) + (st->pending != nullptr ? M_buf_len(st->pending) : 0);
    M_fs_info_destroy(info);
    return true;
}

void close_archive_proc(file_state *st, uint64_t timeout_ms)
{
    if (st->archive_proc == nullptr)
        return;
    M_popen_close_ex(st->archive_proc, nullptr, nullptr, nullptr, nullptr, nullptr, timeout_ms);
    st->archive_proc = nullptr;
}

// The archive number of a name: the digits after the base name and one more
// character, followed by exactly the archive extension. False otherwise.
bool archive_number(const file_state *st, const char *name, uint64_t *num)
{
    // With base name "app.log" and extension ".gz", "app.log.12.gz" gives 12, while
    // "app.log.old.gz" has no digits and "app.log.12.gz.tmp" has a different ending. The check for
    // a name that ends right after the base name keeps the skip of one more character inside the
    // string.
    size_t blen = strlen(st->base_name);
    if (strncmp(name, st->base_name, blen) != 0 || name[blen] == '\0')
        return false;
    const char *p      = name + blen + 1;
    size_t      digits = 0;
    while (p[digits] >= '0' && p[digits] <= '9')
        digits++;
    if (digits == 0)
        return false;
    const char *ext = (st->archive_ext != nullptr) ? st->archive_ext : "";
    if (strcmp(p + digits, ext) != 0)
        return false;
    // The length limits the parse to the digits. A number too large for 64 bits yields false, and
    // rotate then leaves that file alone.
    return M_str_to_uint64_ex(p, digits, 10, num, nullptr) == M_STR_INT_SUCCESS;
}

struct archive_entry {
    uint64_t    num;
    const char *name;
};

// Orders by number, highest first, comparing values and not text, so 10 comes before 9. Equal
// numbers fall back to the name to keep the order definite.
int sort_log_files_cb(const void *a, const void *b, void *)
{
    auto *ea = static_cast<const archive_entry *>(a);
    auto *eb = static_cast<const archive_entry *>(b);
    if (ea->num > eb->num)
        return -1;
    if (ea->num < eb->num)
        return 1;
    return strcmp(ea->name, eb->name);
}

// Builds the full name of archive n, extension included: "/logs/app.log" with 2 and ".gz" becomes
// "/logs/app.log.2.gz". The caller frees the result.
char *archive_path(const file_state *st, uint64_t n)
{
    char *out = nullptr;
    M_asprintf(&out, "%s.%llu%s", st->path, static_cast<unsigned long long>(n),
               st->archive_ext != nullptr ? st->archive_ext : "");
    return out;
}

// Splits the archive command into words (blanks separate words, single or
// double quotes group a word with blanks in it; nothing is expanded) and
// adds the archive as the last argument.
void start_archive_cmd(file_state *st, const char *archive)
{
    M_list_str_t *words = M_list_str_create(M_LIST_STR_NONE);
    M_buf_t      *word  = M_buf_create();
    bool          in_word = false;
    char          quote   = '\0';
    // One pass with two pieces of state: quote holds the open quote character, in_word tells
    // whether a word has begun. For example, pack -q "my logs" gives the words pack, -q and my
    // logs. Quotes may sit inside a word, so a"b c"d is the single word ab cd, and the other kind
    // of quote inside a quoted part is an ordinary character.
    for (const char *p = st->archive_cmd; *p != '\0'; p++) {
        char c = *p;
        if (quote != '\0') {
            if (c == quote)
                quote = '\0';
            else
                M_buf_add_char(word, c);
            continue;
        }
        if (c == '"' || c == '\'') {
            quote   = c;
            // Set at the quote itself so that an empty pair of quotes still yields an empty word.
            in_word = true;
            continue;
        }
        if (M_chr_isspace(c)) {
            if (in_word) {
                M_list_str_insert(words, M_buf_peek(word) != nullptr ? M_buf_peek(word) : "");
                M_buf_truncate(word, 0);
                in_word = false;
            }
            continue;
        }
        M_buf_add_char(word, c);
        in_word = true;
    }
    // The last word has no blank after it to end it. An unclosed quote also ends here, with the
    // rest of the text as part of its word.
    if (in_word)
        M_list_str_insert(words, M_buf_peek(word) != nullptr ? M_buf_peek(word) : "");
    M_buf_cancel(word);

    size_t n = M_list_str_len(words);
    if (n > 0) {
        // Two slots beyond the words: one for the archive path, and one left zero as the null that
        // ends the list.
        auto *argv = static_cast<const char **>(M_malloc_zero(sizeof(char *) * (n + 2)));
        for (size_t i = 0; i < n; i++)
            argv[i] = M_list_str_at(words, i);
        argv[n]          = archive;
        st->archive_proc = M_popen_argv(argv, nullptr);
        M_free(argv);
    }
    // The entries of argv point into this list, so it has to outlive the process start. A command
    // of blanks alone gives no words and starts nothing.
    M_list_str_destroy(words);
}

// Shifts the numbered archives up by one, turns the current file into archive 1 and opens a new
// one. With num_to_keep 3 and archives 1, 2 and 3, number 3 is deleted, 2 becomes 3, 1 becomes 2,
// and the current file becomes 1.
void rotate(file_state *st)
{
    /* The gathered lines belong to the file being archived. */
    flush_pending(st);
    // The pattern is only a coarse filter; archive_number decides below which of the names really
    // are archives.
    M_list_str_t *names = M_fs_dir_walk_strs(st->dir, st->archive_pattern, M_FS_DIR_WALK_FILTER_FILE);
    size_t        cnt   = M_list_str_len(names);
    archive_entry *ents = (cnt > 0) ? static_cast<archive_entry *>(M_malloc_zero(sizeof(archive_entry) * cnt))
                                    : nullptr;
    size_t        num   = 0;
    for (size_t i = 0; i < cnt; i++) {
        const char *name = M_list_str_at(names, i);
        uint64_t    n    = 0;
        if (archive_number(st, name, &n)) {
            ents[num].num  = n;
            // Points into the names list, which therefore must not be destroyed before the moves
            // are done.
            ents[num].name = name;
            num++;
        }
    }
    // Highest number first, so each archive moves into a place already vacated. In rising order,
    // moving 1 to 2 would overwrite the old 2 before it had moved on.
    if (num > 1)
        M_sort_mergesort(ents, num, sizeof(archive_entry), sort_log_files_cb, nullptr);
    for (size_t i = 0; i < num; i++) {
        char *full = M_fs_path_join(st->dir, ents[i].name, M_FS_SYSTEM_AUTO);
        // Also clears archives left from a larger num_to_keep: with a limit of 3, archive 7 is
        // deleted too. With 0, every archive found is deleted.
        if (ents[i].num >= st->num_to_keep) {
            M_fs_delete(full, false, nullptr, 0);
        } else {
            char *to = archive_path(st, ents[i].num + 1);
            M_fs_move(full, to, M_FS_FILE_MODE_OVERWRITE, nullptr, 0);
            M_free(to);
        }
        M_free(full);
    }
    M_free(ents);
    M_list_str_destroy(names);

    // archive_proc holds a single handle, so the one from the last rotation is closed before
    // start_archive_cmd can store another.
    close_archive_proc(st, 0);
    M_fs_file_close(st->fd);
    st->fd = nullptr;

    if (st->num_to_keep > 0) {
        char *first = nullptr;
        // The name carries no archive extension, because the command receives the plain file.
        // Later rotations recognise only names ending in the extension, so the command has to
        // produce such a file for it to be shifted and counted.
        M_asprintf(&first, "%s.1", st->path);
        if (M_fs_move(st->path, first, M_FS_FILE_MODE_OVERWRITE, nullptr, 0) == M_FS_ERROR_SUCCESS &&
            st->archive_cmd != nullptr)
            start_archive_cmd(st, first);
        M_free(first);
    } else {
        M_fs_delete(st->path, false, nullptr, 0);
    }

    // If this fails, fd stays null and the next writer_write_cb call tries again through
    // open_head_logfile.
    if (open_private(&st->fd, st->path) != M_FS_ERROR_SUCCESS)
        st->fd = nullptr;
    st->start_time = M_time();
    st->num_bytes  = 0;
}

// Runs for each line or command. True means the line was taken into pending or there was none to
// take; false means it was not taken, or that the file has just been suspended.
bool writer_write_cb(char *msg, uint64_t cmd, void *thunk)
{
    auto *st = static_cast<file_state *>(thunk);

    // Resume is looked at before the suspended check, which would otherwise return before the
    // command took effect. Suspending left fd null, so the same call goes on to reopen the file.
    if (cmd & CMD_RESUME) {
        st->suspended = false;
    } else if (st->suspended) {
        M_thread_sleep(200000);
        return false;
    }

    if ((cmd & CMD_REOPEN) || st->fd == nullptr) {
        // Goes before the close so the lines land in the old file. A failed flush closes the file
        // and clears fd itself, so fd must be read afresh after it.
        flush_pending(st);
        M_fs_file_close(st->fd);
        st->fd = nullptr;
        open_head_logfile(st);
    }

    if (st->fd != nullptr) {
        // The limits are tested before the new line is added, so a file may end up past its limit
        // by a line: with a limit of 1000 and 990 bytes counted, a line of 50 makes 1040, and the
        // next call rotates. Exactly 1000 does not. Age is likewise checked only when this
        // callback runs. A rotate command alone does not archive an empty file.
        bool due = false;
        if ((cmd & CMD_ROTATE) && st->num_bytes > 0)
            due = true;
        else if (st->time_limit_s > 0 && M_time() > st->start_time + static_cast<M_time_t>(st->time_limit_s))
            due = true;
        else if (st->size_limit > 0 && st->num_bytes > st->size_limit)
            due = true;
        if (due)
            rotate(st);
    }

    if ((cmd & CMD_SUSPEND) && !(cmd & CMD_RESUME)) {
        flush_pending(st);
        M_fs_file_close(st->fd);
        st->fd        = nullptr;
        st->suspended = true;
        return false;
    }

    // A call that carried only a command is finished here.
    if (msg == nullptr)
        return true;

    if (st->fd == nullptr) {
        M_thread_sleep(1000000);
        return false;
    }
    if (st->pending == nullptr)
        st->pending = M_buf_create();
    size_t len = strlen(msg);
    // Reached only with an open file, so the notice goes into the reopened one. It is appended
    // after any lines kept from the failed write and ahead of the current line.
    if (st->write_error) {
        M_buf_add_str(st->pending, "Log file stream reopened due to I/O error.");
        M_buf_add_str(st->pending, st->line_end);
        st->num_bytes += strlen("Log file stream reopened due to I/O error.") + strlen(st->line_end);
        st->write_error = false;
    }
    M_buf_add_bytes(st->pending, msg, len);
    st->num_bytes += len;
    /* The line is taken: a failed write keeps it gathered for the reopened
     * file. */
    if (M_buf_len(st->pending) >= PENDING_MAX && !flush_pending(st))
        M_thread_sleep(1000000);
    return true;
}

// Writes out what is below PENDING_MAX; otherwise the last lines of a quiet log would stay in
// memory until more arrived.
void writer_idle(void *thunk)
{
    flush_pending(static_cast<file_state *>(thunk));
}

void writer_thunk_stop(void *thunk)
{
    flush_pending(static_cast<file_state *>(thunk));
    close_archive_proc(static_cast<file_state *>(thunk), 0);
}

// Frees everything the state owns, flushing while the file is still open. M_log_module_add_file
// also calls it directly when setup fails, so it must cope with a state only partly filled in,
// such as one with no pending buffer yet.
void writer_thunk_destroy(void *thunk)
{
    auto *st = static_cast<file_state *>(thunk);
    flush_pending(st);
    M_buf_cancel(st->pending);
    M_free(st->path);
    M_free(st->base_name);
    M_free(st->archive_pattern);
    M_free(st->dir);
    M_free(st->archive_cmd);
    M_free(st->archive_ext);
    M_fs_file_close(st->fd);
    close_archive_proc(st, 15);
    M_free(st);
}

void log_write_cb(M_log_module_t *mod, const char *msg, uint64_t)
{
    M_async_writer_write(static_cast<M_async_writer_t *>(mod->module_thunk), msg);
}

void log_write_lines_cb(M_log_module_t *mod, const char *lines, size_t size, uint64_t)
{
    quarnix::log::async_writer_write_lines(static_cast<M_async_writer_t *>(mod->module_thunk), lines, size);
}

M_log_error_t log_reopen_cb(M_log_module_t *mod)
{
    if (mod->module_thunk == nullptr)
        return M_LOG_INVALID_PARAMS;
    // Only posts the command, so a file that cannot be opened does not show in the result.
    M_async_writer_set_command(static_cast<M_async_writer_t *>(mod->module_thunk), CMD_REOPEN, false);
    return M_LOG_SUCCESS;
}

M_log_error_t log_suspend_cb(M_log_module_t *mod)
{
    auto *w = static_cast<M_async_writer_t *>(mod->module_thunk);
    if (w == nullptr)
        return M_LOG_INVALID_PARAMS;
    if (M_async_writer_is_running(w)) {
        // The command precedes the stop because the flush and close happen in writer_write_cb. The
        // suspended flag it sets outlives the stop, so lines are refused until CMD_RESUME arrives.
        M_async_writer_set_command_block(w, CMD_SUSPEND);
        M_async_writer_stop(w);
    }
    return M_LOG_SUCCESS;
}

M_log_error_t log_resume_cb(M_log_module_t *mod, M_event_t *)
{
    auto *w = static_cast<M_async_writer_t *>(mod->module_thunk);
    if (w == nullptr)
        return M_LOG_INVALID_PARAMS;
    if (!M_async_writer_is_running(w)) {
        M_async_writer_start(w);
        M_async_writer_set_command(w, CMD_RESUME, true);
    }
    return M_LOG_SUCCESS;
}

// Writes straight to the file, past the queue and the pending buffer, so the message can land
// ahead of lines logged earlier. The line end is added here because the writer is not involved.
// With no file open the message is dropped.
void log_emergency_cb(M_log_module_t *mod, const char *msg)
{
    auto *st = static_cast<file_state *>(M_async_writer_get_thunk(static_cast<M_async_writer_t *>(mod->module_thunk)));
    if (st == nullptr || st->fd == nullptr)
        return;
    size_t wrote = 0;
    size_t len   = strlen(msg);
    M_fs_file_write(st->fd, reinterpret_cast<const unsigned char *>(msg), len, &wrote, M_FS_FILE_RW_FULL);
    M_fs_file_write(st->fd, reinterpret_cast<const unsigned char *>(st->line_end), strlen(st->line_end), nullptr,
                    M_FS_FILE_RW_FULL);
    M_fs_file_sync(st->fd, M_FS_FILE_SYNC_OS);
    st->num_bytes += len;
}

// The file state goes along with the writer, which was given writer_thunk_destroy when it was
// created.
void log_destroy_cb(void *thunk, bool flush)
{
    M_async_writer_destroy(static_cast<M_async_writer_t *>(thunk), flush);
}

bool log_destroy_blocking_cb(void *thunk, bool flush, uint64_t timeout_ms)
{
    return M_async_writer_destroy_blocking(static_cast<M_async_writer_t *>(thunk), flush, timeout_ms);
}

} // namespace

extern "C" {

M_log_error_t M_log_module_add_file(M_log_t *log, const char *log_file_path, size_t num_to_keep,
                                    uint64_t autorotate_size, uint64_t autorotate_time_s, size_t max_queue_bytes,
                                    const char *archive_cmd, const char *archive_file_ext, M_log_module_t **out_mod)
{
    if (out_mod != nullptr)
        *out_mod = nullptr;
    if (log == nullptr || M_str_isempty(log_file_path) || max_queue_bytes == 0)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    bool suspended = log->suspended;
    M_thread_rwlock_unlock(log->rwlock);
    if (suspended)
        return M_LOG_SUSPENDED;
    // The command and the extension come as a pair: giving only one of them is an error.
    if (M_str_isempty(archive_cmd) != M_str_isempty(archive_file_ext))
        return M_LOG_INVALID_PARAMS;

    char *norm = nullptr;
    if (M_fs_path_norm(&norm, log_file_path, M_FS_PATH_NORM_HOME | M_FS_PATH_NORM_ABSOLUTE, M_FS_SYSTEM_AUTO) !=
            M_FS_ERROR_SUCCESS ||
        M_str_isempty(norm)) {
        M_free(norm);
        return M_LOG_INVALID_PATH;
    }

    // Zeroed memory matters: unset pointers must be null and flags false for flush_pending and
    // writer_thunk_destroy to work. The state takes over norm as its path.
    auto *st        = static_cast<file_state *>(M_malloc_zero(sizeof(file_state)));
    st->path        = norm;
    st->base_name   = M_fs_path_basename(norm, M_FS_SYSTEM_AUTO);
    st->dir         = M_fs_path_dirname(norm, M_FS_SYSTEM_AUTO);
    st->num_to_keep = num_to_keep;
    st->size_limit  = autorotate_size;
    st->time_limit_s = autorotate_time_s;
    if (!M_str_isempty(archive_cmd)) {
        st->archive_cmd = M_strdup(archive_cmd);
        st->archive_ext = M_strdup(archive_file_ext);
    }
    // For "app.log" and ".gz" this is "app.log.*.gz", matched against names inside dir.
    M_asprintf(&st->archive_pattern, "%s.*%s", st->base_name != nullptr ? st->base_name : "",
               st->archive_ext != nullptr ? st->archive_ext : "");
    // Borrowed, so the log's string has to stay valid for as long as this state is in use.
    st->line_end = log->line_end_str;

    // The file is opened here, before any writer exists, so that an unusable path is reported to
    // the caller.
    if (M_str_isempty(st->base_name) || M_str_isempty(st->dir) || !open_head_logfile(st)) {
        writer_thunk_destroy(st);
        return M_LOG_UNREACHABLE;
    }

    M_async_writer_t *w = M_async_writer_create(max_queue_bytes, writer_write_cb, st, writer_thunk_stop,
                                                writer_thunk_destroy,
                                                static_cast<M_async_writer_line_end_mode_t>(log->line_end_mode));
    // Set before the writer starts, and the module's callbacks are likewise filled in before
    // module_insert makes it part of the log.
    quarnix::log::async_writer_set_idle_cb(w, writer_idle);
    M_log_module_t *mod                   = module_create(log, M_LOG_MODULE_FILE);
    mod->module_thunk                     = w;
    mod->module_write_cb                  = log_write_cb;
    mod->module_write_lines_cb            = log_write_lines_cb;
    mod->module_reopen_cb                 = log_reopen_cb;
    mod->module_suspend_cb                = log_suspend_cb;
    mod->module_resume_cb                 = log_resume_cb;
    mod->module_emergency_cb              = log_emergency_cb;
    mod->destroy_module_thunk_cb          = log_destroy_cb;
    mod->destroy_module_thunk_blocking_cb = log_destroy_blocking_cb;
    M_async_writer_start(w);
    module_insert(log, mod);
    if (out_mod != nullptr)
        *out_mod = mod;
    return M_LOG_SUCCESS;
}

M_log_error_t M_log_module_file_rotate(M_log_t *log, M_log_module_t *module)
{
    // On success the check returns with the log's rwlock held, which is why only the success path
    // unlocks it. The lock is kept while the module's writer is in use.
    M_log_error_t r = module_check_locked(log, module, M_LOG_MODULE_FILE, false);
    if (r != M_LOG_SUCCESS)
        return r;
    M_async_writer_set_command(static_cast<M_async_writer_t *>(module->module_thunk), CMD_ROTATE, true);
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

} // extern "C"
