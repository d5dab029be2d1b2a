// Logger core: tag names, time stamps, line splitting and dispatch to the
// attached output modules.
#include "quarnix/log/m_log_int.hpp"
#include "quarnix/base/internal/m_cxx.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include <string.h>

using namespace quarnix::log;

namespace {

// Indexed by month minus one: month 1 gives "Jan". The %a case checks for 1 to 12 before it looks
// here.
const char *const month_names[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
// Indexed directly by the weekday number, with 0 for Sunday, so unlike the months nothing is
// subtracted.
const char *const day_names[]   = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };

// A tag is a single bit of a 64-bit mask. Clearing the lowest set bit must leave nothing: 8 & 7 is
// 0 and passes, 12 & 11 is 8 and fails. Zero would pass that test too, so it is ruled out first;
// tag_index relies on this, since counting the trailing zeros of 0 is undefined.
bool is_single_tag(uint64_t tag)
{
    return tag != 0 && (tag & (tag - 1)) == 0;
}

// Maps a tag to its slot in tag_names by counting trailing zeros: tag 8 gives slot 3. The argument
// must be non-zero.
size_t tag_index(uint64_t tag)
{
    return static_cast<size_t>(__builtin_ctzll(tag));
}

// Position of the top set bit: 12 has 60 leading zeros, so the result is 3. The argument must be
// non-zero; the callers handle 0 themselves.
int highest_bit(uint64_t v)
{
    return 63 - __builtin_clzll(v);
}

// Destroy callback of the module list, also called directly for a module whose node was taken out
// by hand. It releases the filter's thunk, then the output's own, then the module. A thunk already
// set to null is skipped, which is how M_log_destroy_blocking keeps an output it has closed from
// being closed a second time.
void log_module_destroy(void *p)
{
    auto *mod = static_cast<M_log_module_t *>(p);
    if (mod == nullptr)
        return;
    if (mod->filter_thunk_destroy_cb != nullptr && mod->filter_thunk != nullptr)
        mod->filter_thunk_destroy_cb(mod->filter_thunk);
    if (mod->destroy_module_thunk_cb != nullptr && mod->module_thunk != nullptr)
        mod->destroy_module_thunk_cb(mod->module_thunk, mod->flush_on_destroy);
    M_free(mod);
}

// True when at least one module accepts any bit of tags. The caller must hold the log's lock, read
// or write, because the module list is walked here.
bool check_tag_used(M_log_t *log, uint64_t tags)
{
    for (M_llist_node *n = M_llist_first(log->modules); n != nullptr; n = M_llist_node_next(n)) {
        auto *mod = static_cast<M_log_module_t *>(M_llist_node_val(n));
        if ((mod->accepted_tags & tags) != 0)
            return true;
    }
    return false;
}

// Appends a UTC offset given in seconds as sign, hours and minutes. The sign is written apart and
// the digits come from the absolute value: -12600 gives a = 12600, so 3 hours and (210 % 60) = 30
// minutes, written -03:30 with the colon and -0330 without.
void add_offset(M_buf_t *buf, int64_t gmtoff, bool colon)
{
    M_buf_add_char(buf, gmtoff > 0 ? '+' : '-');
    uint64_t a = static_cast<uint64_t>(gmtoff < 0 ? -gmtoff : gmtoff);
    M_buf_add_uint_just(buf, a / 3600, 2);
    if (colon)
        M_buf_add_char(buf, ':');
    M_buf_add_uint_just(buf, (a / 60) % 60, 2);
}

} // namespace

namespace quarnix::log {

// Gives the rendered time as a string of its own, which the caller must free. With a null or empty
// format it returns null and sets the length to 0; len itself may be null.
char *render_time(const char *fmt, const M_timeval_t *tv, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (fmt == nullptr || *fmt == '\0')
        return nullptr;
    M_buf_t *buf = M_buf_create();
    render_time_into(buf, fmt, tv);
    return M_buf_finish_str(buf, len);
}

// Expands the % codes of fmt and appends the result to buf, leaving what buf already holds. Mind
// the case of the letters: M is the month and m the minute, D the day of the month and d the
// weekday name. A code that is not known is copied as written, so no format fails here.
void render_time_into(M_buf_t *buf, const char *fmt, const M_timeval_t *tv)
{
    if (fmt == nullptr || *fmt == '\0')
        return;

    // The local-time breakdown is taken once per second per thread: the
    // system's conversion serialises every caller on one lock.
    thread_local M_time_t    cached_sec = 0;
    thread_local bool        cached     = false;
    thread_local M_time_tm_t cached_tm;
    // The separate flag is needed because second 0 is a valid time and equals the initial
    // cached_sec. Only whole-second fields are cached; milliseconds and microseconds are taken
    // from tv each time, so two calls within one second still differ in them.
    if (!cached || cached_sec != tv->tv_sec) {
        M_mem_set(&cached_tm, 0, sizeof(cached_tm));
        M_time_tolocal(tv->tv_sec, &cached_tm, nullptr);
        cached_sec = tv->tv_sec;
        cached     = true;
    }
    const M_time_tm_t &tm = cached_tm;

    for (const char *p = fmt; *p != '\0'; p++) {
        if (*p != '%') {
            M_buf_add_char(buf, *p);
            continue;
        }
        char c = p[1];
        // A lone % at the very end is copied as it is. Stepping over the next character here would
        // move p past the terminator.
        if (c == '\0') {
            M_buf_add_char(buf, '%');
            break;
        }
        p++;
        switch (c) {
            case 'Y':
                M_buf_add_int_just(buf, tm.year, 4);
                break;
            case 'y':
                M_buf_add_int_just(buf, tm.year2, 2);
                break;
            case 'M':
                M_buf_add_int_just(buf, tm.month, 2);
                break;
            case 'D':
                M_buf_add_int_just(buf, tm.day, 2);
                break;
            case 'H':
                M_buf_add_int_just(buf, tm.hour, 2);
                break;
            case 'm':
                M_buf_add_int_just(buf, tm.min, 2);
                break;
            case 's':
                M_buf_add_int_just(buf, tm.sec, 2);
                break;
            // Milliseconds are cut, not rounded: 45678 microseconds give 45, and 999999 give 999,
            // so the value stays within three digits.
            case 'l':
                M_buf_add_int_just(buf, tv->tv_usec / 1000, 3);
                break;
            case 'u':
                M_buf_add_int_just(buf, tv->tv_usec, 6);
                break;
            // Seconds since the epoch straight from tv, without the local-time breakdown.
            case 't':
                M_buf_add_int(buf, tv->tv_sec);
                break;
            case 'a':
                if (tm.month >= 1 && tm.month <= 12)
                    M_buf_add_str(buf, month_names[tm.month - 1]);
                break;
            case 'd':
                if (tm.wday >= 0 && tm.wday <= 6)
                    M_buf_add_str(buf, day_names[tm.wday]);
                break;
            case 'Z':
                add_offset(buf, tm.gmtoff, true);
                break;
            case 'z':
                add_offset(buf, tm.gmtoff, false);
                break;
            case '%':
                M_buf_add_char(buf, '%');
                break;
            default:
                M_buf_add_char(buf, '%');
                M_buf_add_char(buf, c);
                break;
        }
    }
}

// Returns a zeroed module, so a callback the output does not set stays null, which the rest of the
// logger reads as "not offered". It is not yet in the list. flush_on_destroy is copied from the
// log at this point and travels with the module until its thunk is destroyed.
M_log_module_t *module_create(M_log_t *log, M_log_module_type_t type)
{
    auto *mod             = static_cast<M_log_module_t *>(M_malloc_zero(sizeof(M_log_module_t)));
    mod->type             = type;
    mod->flush_on_destroy = log->flush_on_destroy;
    return mod;
}

// Hands the module to the log, which destroys it from then on. Its callbacks and thunk must be set
// beforehand: as soon as the lock is released, another thread's M_log_write may call them.
void module_insert(M_log_t *log, M_log_module_t *mod)
{
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    M_llist_insert(log->modules, mod);
    M_thread_rwlock_unlock(log->rwlock);
}

// Looks for the pointer itself and does not read through mod, so a handle whose module has been
// removed can still be asked about. The caller must hold the lock and keep it for as long as it
// relies on the answer.
bool module_present_locked(M_log_t *log, M_log_module_t *mod)
{
    if (mod == nullptr)
        return false;
    return M_llist_find(log->modules, mod, M_LLIST_MATCH_PTR) != nullptr;
}

// Needs the write lock. The module is taken from the list before it is destroyed, and a pointer
// that is not in the list is left alone.
void module_remove_locked(M_log_t *log, M_log_module_t *mod)
{
    M_llist_node *n = M_llist_find(log->modules, mod, M_LLIST_MATCH_PTR);
    if (n == nullptr)
        return;
    M_llist_take_node(n);
    log_module_destroy(mod);
}

// Takes the lock and checks that mod is still attached and of the wanted type. Only on
// M_LOG_SUCCESS is the lock still held, and the caller must then release it; on every error it has
// been released or was never taken. Presence is tested before the type because mod may be read
// only once it is known to be in the list.
M_log_error_t module_check_locked(M_log_t *log, M_log_module_t *mod, M_log_module_type_t type, bool write)
{
    if (log == nullptr || mod == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, write ? M_THREAD_RWLOCK_TYPE_WRITE : M_THREAD_RWLOCK_TYPE_READ);
    if (!module_present_locked(log, mod)) {
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_MODULE_NOT_FOUND;
    }
    if (mod->type != type) {
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_WRONG_MODULE;
    }
    return M_LOG_SUCCESS;
}

} // namespace quarnix::log

extern "C" {

M_log_t *M_log_create(M_log_line_end_mode_t mode, bool flush_on_destroy, M_event_t *event)
{
    auto *log = static_cast<M_log_t *>(M_malloc_zero(sizeof(M_log_t)));
    // The pointer order of the list is an implementation detail: modules
    // receive lines in no promised order.
    struct M_llist_callbacks cbs = { nullptr, nullptr, nullptr, log_module_destroy };
    log->modules          = M_llist_create(&cbs, M_LLIST_NONE);
    // An unknown mode falls back to native, which here means the same "\n" ending as the Unix
    // mode.
    if (mode != M_LOG_LINE_END_NATIVE && mode != M_LOG_LINE_END_UNIX && mode != M_LOG_LINE_END_WINDOWS)
        mode = M_LOG_LINE_END_NATIVE;
    log->line_end_mode    = mode;
    log->line_end_str     = (mode == M_LOG_LINE_END_WINDOWS) ? "\r\n" : "\n";
    log->flush_on_destroy = flush_on_destroy;
    log->time_format      = M_strdup("%Y-%M-%DT%H:%m:%s.%l%Z");
    log->rwlock           = M_thread_rwlock_create();
    log->event            = event;
    return log;
}

// The modules go first, while the rest of the log still exists, and their thunks are destroyed by
// the list's callback without waiting for a time limit. No other thread may be using the log,
// since its lock is destroyed here as well.
void M_log_destroy(M_log_t *log)
{
    if (log == nullptr)
        return;
    M_llist_destroy(log->modules, true);
    M_free(log->time_format);
    for (char *&n : log->tag_names) {
        M_free(n);
        n = nullptr;
    }
    M_thread_rwlock_destroy(log->rwlock);
    if (log->prefix_thunk_destroy_cb != nullptr && log->prefix_thunk != nullptr)
        log->prefix_thunk_destroy_cb(log->prefix_thunk);
    M_free(log);
}

// Closes every output under one shared time limit, then destroys the log. A timeout_ms of 0 sets
// no limit here and is passed on as 0. The result is false when an output with a blocking close
// reported failure or was reached after the time had run out; outputs without such a close do not
// affect it. The write lock is held throughout, so no writer can reach an output half closed.
bool M_log_destroy_blocking(M_log_t *log, uint64_t timeout_ms)
{
    if (log == nullptr)
        return true;
    bool        flushed = true;
    M_timeval_t start;
    M_time_elapsed_start(&start);
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    for (M_llist_node *n = M_llist_first(log->modules); n != nullptr; n = M_llist_node_next(n)) {
        auto *mod = static_cast<M_log_module_t *>(M_llist_node_val(n));
        if (mod->module_thunk == nullptr)
            continue;
        // Time is measured from the start of the whole call, so each output gets what the earlier
        // ones left: with a limit of 1000 and 300 spent, the next gets 700. Once the limit is
        // reached the plain close is used, so a remainder of 0, which would look like no limit, is
        // not passed on.
        uint64_t elapsed = M_time_elapsed(&start);
        if (mod->destroy_module_thunk_blocking_cb == nullptr || (timeout_ms > 0 && elapsed >= timeout_ms)) {
            // An output with a queue left without waiting may lose its
            // queued lines.
            if (mod->destroy_module_thunk_blocking_cb != nullptr)
                flushed = false;
            if (mod->destroy_module_thunk_cb != nullptr)
                mod->destroy_module_thunk_cb(mod->module_thunk, mod->flush_on_destroy);
        } else if (!mod->destroy_module_thunk_blocking_cb(mod->module_thunk, mod->flush_on_destroy,
                                                          timeout_ms > 0 ? timeout_ms - elapsed : 0)) {
            flushed = false;
        }
        // Keeps log_module_destroy from closing this output again when M_log_destroy frees the
        // list below.
        mod->module_thunk = nullptr;
    }
    M_thread_rwlock_unlock(log->rwlock);
    M_log_destroy(log);
    M_thread_sleep(500);
    return flushed;
}

// Only an empty format is refused; unknown % codes are accepted and appear in the lines as
// written. The write lock keeps the old string from being freed while M_log_write is rendering
// with it.
M_log_error_t M_log_set_time_format(M_log_t *log, const char *fmt)
{
    if (log == nullptr)
        return M_LOG_INVALID_PARAMS;
    if (M_str_isempty(fmt))
        return M_LOG_INVALID_TIME_FORMAT;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    M_free(log->time_format);
    log->time_format = M_strdup(fmt);
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

// Names one tag, or clears its name when name is null or empty. Names are compared without regard
// to case and must be unique, because M_log_get_tag looks them up the same way.
M_log_error_t M_log_set_tag_name(M_log_t *log, uint64_t tag, const char *name)
{
    if (log == nullptr)
        return M_LOG_INVALID_PARAMS;
    if (!is_single_tag(tag))
        return M_LOG_INVALID_TAG;
    size_t idx = tag_index(tag);
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    if (!M_str_isempty(name)) {
        for (size_t i = 0; i < 64; i++) {
            // The tag's own slot is skipped, so a tag can be given its present name again, or the
            // same name in other case.
            if (i != idx && log->tag_names[i] != nullptr && M_str_caseeq(log->tag_names[i], name)) {
                M_thread_rwlock_unlock(log->rwlock);
                return M_LOG_DUPLICATE_TAG_NAME;
            }
        }
    }
    if (M_str_isempty(name)) {
        size_t old_len = M_str_len(log->tag_names[idx]);
        M_free(log->tag_names[idx]);
        log->tag_names[idx] = nullptr;
        // Only the loss of a longest name can lower the padding width. With names of 3 and 5
        // characters, clearing the longer one rescans and gives 3, while clearing the shorter one
        // leaves 5 without a scan.
        if (old_len > 0 && old_len >= log->max_name_len) {
            log->max_name_len = 0;
            for (const char *n : log->tag_names)
                log->max_name_len = M_MAX(log->max_name_len, M_str_len(n));
        }
    } else {
        M_free(log->tag_names[idx]);
        log->tag_names[idx] = M_strdup(name);
        log->max_name_len   = M_MAX(log->max_name_len, M_str_len(name));
    }
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

const char *M_log_get_tag_name(M_log_t *log, uint64_t tag)
{
    if (log == nullptr || !is_single_tag(tag))
        return nullptr;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    const char *n = log->tag_names[tag_index(tag)];
    M_thread_rwlock_unlock(log->rwlock);
    return n;
}

// Turns the slot number back into a bit: slot 3 gives tag 8. A result of 0 means no tag has that
// name, which is unambiguous because 0 is not a valid tag.
uint64_t M_log_get_tag(M_log_t *log, const char *name)
{
    if (log == nullptr || M_str_isempty(name))
        return 0;
    uint64_t tag = 0;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    for (size_t i = 0; i < 64; i++) {
        if (log->tag_names[i] != nullptr && M_str_caseeq(log->tag_names[i], name)) {
            tag = static_cast<uint64_t>(1) << i;
            break;
        }
    }
    M_thread_rwlock_unlock(log->rwlock);
    return tag;
}

M_log_error_t M_log_set_tag_names_padded(M_log_t *log, bool padded)
{
    if (log == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    log->pad_names = padded;
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

// Mask of all bits below the highest bit of tag: 8 gives 7, and 1 gives 0. If several bits are set
// only the highest counts, so 10 also gives 7.
uint64_t M_log_all_tags_lt(uint64_t tag)
{
    if (tag == 0)
        return 0;
    int h = highest_bit(tag);
    return (h == 0) ? 0 : ((static_cast<uint64_t>(1) << h) - 1);
}

uint64_t M_log_all_tags_lte(uint64_t tag)
{
    if (tag == 0)
        return 0;
    int h = highest_bit(tag);
    // Bit 63 needs its own case, as it would otherwise shift a 64-bit value by 64, which is
    // undefined. For other bits the mask includes the tag: 8 gives 15.
    return (h == 63) ? UINT64_MAX : ((static_cast<uint64_t>(1) << (h + 1)) - 1);
}

// The complement of the lower mask, so for tag 8 it is every bit except the low four. Tag 0 gives
// all 64 bits, since nothing is at or below it.
uint64_t M_log_all_tags_gt(uint64_t tag)
{
    return ~M_log_all_tags_lte(tag);
}

// For tag 8 this is every bit except the low three, so the tag itself is included.
uint64_t M_log_all_tags_gte(uint64_t tag)
{
    return ~M_log_all_tags_lt(tag);
}

M_log_error_t M_log_printf(M_log_t *log, uint64_t tag, void *msg_thunk, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_log_error_t r = M_log_vprintf(log, tag, msg_thunk, fmt, ap);
    va_end(ap);
    return r;
}

M_log_error_t M_log_vprintf(M_log_t *log, uint64_t tag, void *msg_thunk, const char *fmt, va_list ap)
{
    if (log == nullptr || fmt == nullptr)
        return M_LOG_INVALID_PARAMS;
    if (!is_single_tag(tag))
        return M_LOG_INVALID_TAG;
    // Asked before formatting, so a message no module accepts costs only this look at the list.
    // The lock is released before M_log_write, which takes it itself and asks again, because the
    // modules may have changed in between.
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    bool used = check_tag_used(log, tag);
    M_thread_rwlock_unlock(log->rwlock);
    if (!used)
        return M_LOG_SUCCESS;
    // The message is formatted in a buffer of the thread, kept for the next.
    quarnix::m_scratch_buf msg;
    M_vbprintf(msg.get(), fmt, ap);
    // M_log_write takes a C string, so the terminator has to be added to the buffer by hand.
    M_buf_add_byte(msg.get(), '\0');
    return M_log_write(log, tag, msg_thunk, M_buf_peek(msg.get()));
}

// Splits the message into lines, builds each one with time, tag and prefix in a single buffer,
// then gives that buffer to each module accepting the tag. The read lock is held from the first
// check to the last output, which keeps modules, names and prefix stable. The prefix, filter and
// output callbacks run under it, so they must not call log functions that take the write lock. A
// tag nobody accepts or an empty message counts as success and writes nothing.
M_log_error_t M_log_write(M_log_t *log, uint64_t tag, void *msg_thunk, const char *msg)
{
    if (log == nullptr || msg == nullptr)
        return M_LOG_INVALID_PARAMS;
    if (!is_single_tag(tag))
        return M_LOG_INVALID_TAG;

    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    if (!check_tag_used(log, tag)) {
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_SUCCESS;
    }

    if (*msg == '\0') {
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_SUCCESS;
    }

    M_timeval_t tv;
    // The time is taken and rendered once, so all lines of a message carry the same stamp.
    M_time_gettimeofday(&tv);
    quarnix::m_scratch_buf ts_scratch;
    render_time_into(ts_scratch.get(), log->time_format, &tv);
    const size_t ts_len   = M_buf_len(ts_scratch.get());
    const char  *ts       = ts_len > 0 ? M_buf_peek(ts_scratch.get()) : nullptr;
    const char  *tag_name = log->tag_names[tag_index(tag)];
    bool         expired  = false;

    // Every line of the message is built once, each ended by a NUL; an
    // output that takes a message's lines in one call gets them so.
    quarnix::m_scratch_buf scratch;
    M_buf_t    *buf   = scratch.get();
    const char *p     = msg;
    bool        first = true;
    // The first round runs whatever p points at, so a message of nothing but line breaks still
    // gives one line. After that, breaks are skipped in runs: "a\n\nb" gives two lines, and the
    // break ending "a\n" does not add an empty one.
    while (first || *p != '\0') {
        first          = false;
        size_t linelen = strcspn(p, "\r\n");

        const size_t start = M_buf_len(buf);
        if (ts != nullptr)
            M_buf_add_bytes(buf, ts, ts_len);
        if (tag_name != nullptr) {
            size_t nlen = strlen(tag_name);
            M_buf_add_str(buf, " [");
            M_buf_add_bytes(buf, tag_name, nlen);
            M_buf_add_char(buf, ']');
            // The padding goes after the bracket, so the names stay unpadded inside it while the
            // text lines up: with a longest name of 5, a 3-character name gets two spaces after
            // "]".
            if (log->pad_names && nlen < log->max_name_len)
                M_buf_add_fill(buf, ' ', log->max_name_len - nlen);
        }
        // The callback replaces the ": " separator rather than adding to it, and runs once per
        // line. It should only append text: a NUL from it would split the line, since the outputs
        // are fed by searching for NULs.
        if (log->prefix_cb != nullptr)
            log->prefix_cb(buf, tag, log->prefix_thunk, msg_thunk);
        else
            M_buf_add_str(buf, ": ");
        M_buf_add_bytes(buf, p, linelen);

        size_t      blen = M_buf_len(buf);
        const char *bp   = M_buf_peek(buf);
        // Drops white space at the end of the line, before the line ending is added so that the
        // ending itself survives. The bound at start keeps the trim inside this line and out of
        // the ones already in the buffer.
        while (blen > start && M_chr_isspace(bp[blen - 1]))
            blen--;
        M_buf_truncate(buf, blen);
        M_buf_add_str(buf, log->line_end_str);
        M_buf_add_byte(buf, '\0');

        p += linelen;
        // Takes a whole run of CR and LF at once, so "\r\n" counts as one break.
        p += strspn(p, "\r\n");
    }
    // Fetched only now that the buffer is complete, because appending may move its storage.
    const char  *lines = M_buf_peek(buf);
    const size_t size  = M_buf_len(buf);

    for (M_llist_node *n = M_llist_first(log->modules); n != nullptr; n = M_llist_node_next(n)) {
        auto *mod = static_cast<M_log_module_t *>(M_llist_node_val(n));
        if (mod->module_write_cb == nullptr || (mod->accepted_tags & tag) == 0)
            continue;
        // A module with a check is kept off this path, since the check has to be asked before each
        // line.
        if (mod->module_write_lines_cb != nullptr && mod->module_check_cb == nullptr) {
            // The filter is asked line by line; the lines it lets through
            // go to the output in one hand-off.
            if (mod->filter_cb == nullptr) {
                // Without a filter the shared buffer is passed on directly, with no copy.
                mod->module_write_lines_cb(mod, lines, size, tag);
                continue;
            }
            // Copying is put off until it cannot be avoided. While the passed lines form an
            // unbroken start, counting their bytes is enough. Say lines of 10, 20 and 30 bytes are
            // passed, refused and passed: pass stops at 10, the second line sets left_out, and the
            // third creates kept with the first 10 bytes and adds its own 30, so 40 bytes are
            // handed over.
            size_t   pass     = 0;       // bytes of the leading lines that passed
            bool     left_out = false;   // a line after them did not
            M_buf_t *kept     = nullptr; // a passed line after one left out
            for (size_t off = 0; off < size;) {
                const char  *line = lines + off;
                const size_t l    = strlen(line) + 1;
                const bool   ok   = mod->filter_cb(tag, mod->filter_thunk, msg_thunk);
                if (!left_out && ok) {
                    pass += l;
                } else if (!left_out) {
                    left_out = true;
                } else if (ok) {
                    if (kept == nullptr) {
                        kept = M_buf_create();
                        // If the very first line was refused, pass is 0 and the copy starts out
                        // empty.
                        M_buf_add_bytes(kept, lines, pass);
                    }
                    M_buf_add_bytes(kept, line, l);
                }
                off += l;
            }
            // When all lines passed, pass equals size and the shared buffer is used. When none
            // did, neither branch runs and the output is not called.
            if (kept != nullptr)
                mod->module_write_lines_cb(mod, M_buf_peek(kept), M_buf_len(kept), tag);
            else if (pass > 0)
                mod->module_write_lines_cb(mod, lines, pass, tag);
            M_buf_cancel(kept);
            continue;
        }
        // Outputs with a check, or taking one line at a time: line by line.
        for (size_t off = 0; off < size;) {
            const char  *line = lines + off;
            off += strlen(line) + 1;
            // An output that fails its check gets no line, but it cannot be removed here under the
            // read lock, so the removal is only noted for later.
            if (mod->module_check_cb != nullptr && !mod->module_check_cb(mod)) {
                expired = true;
                continue;
            }
            if (mod->filter_cb != nullptr && !mod->filter_cb(tag, mod->filter_thunk, msg_thunk))
                continue;
            mod->module_write_cb(mod, line, tag);
        }
    }
    M_thread_rwlock_unlock(log->rwlock);

    // Removal needs the write lock, which is taken only after the read lock is released. Other
    // threads may have changed the list in that gap, so it is walked afresh and each check is
    // asked again instead of keeping pointers from the first pass. The sweep covers all modules
    // with a check, including those that do not accept this tag.
    if (expired) {
        M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
        M_llist_node *n = M_llist_first(log->modules);
        while (n != nullptr) {
            // Read before the node is taken out, because the node cannot be used to go on
            // afterwards.
            M_llist_node *next = M_llist_node_next(n);
            auto         *mod  = static_cast<M_log_module_t *>(M_llist_node_val(n));
            if (mod->module_check_cb != nullptr && !mod->module_check_cb(mod)) {
                M_llist_take_node(n);
                // The owner is told while the module still exists; it is destroyed straight after,
                // so the callback must not keep the pointer for later use.
                if (mod->module_expire_cb != nullptr)
                    mod->module_expire_cb(mod, mod->module_expire_thunk);
                log_module_destroy(mod);
            }
            n = next;
        }
        M_thread_rwlock_unlock(log->rwlock);
    }
    return M_LOG_SUCCESS;
}

// Hands msg as it is to each output with an emergency callback, without time, tag, filter or line
// splitting. It takes no lock and so does not wait for a thread that holds one; the module list
// must not change while it runs.
void M_log_emergency(M_log_t *log, const char *msg)
{
    if (log == nullptr || msg == nullptr)
        return;
    for (int pass = 0; pass < 2; pass++) {
        for (M_llist_node *n = M_llist_first(log->modules); n != nullptr; n = M_llist_node_next(n)) {
            auto *mod   = static_cast<M_log_module_t *>(M_llist_node_val(n));
            // Modules of type M_LOG_MODULE_TSYSLOG are left for the second pass, so all the others
            // have had the message before them.
            bool  tcp   = (mod->type == M_LOG_MODULE_TSYSLOG);
            if (mod->module_emergency_cb == nullptr || tcp != (pass == 1))
                continue;
            mod->module_emergency_cb(mod, msg);
        }
    }
}

void M_log_reopen_all(M_log_t *log)
{
    if (log == nullptr)
        return;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    for (M_llist_node *n = M_llist_first(log->modules); n != nullptr; n = M_llist_node_next(n)) {
        auto *mod = static_cast<M_log_module_t *>(M_llist_node_val(n));
        if (mod->module_reopen_cb != nullptr)
            mod->module_reopen_cb(mod);
    }
    M_thread_rwlock_unlock(log->rwlock);
}

// Lets each output that has a suspend hook act on it, then drops the event loop. The modules stay
// attached, and M_log_resume supplies a new loop.
void M_log_suspend(M_log_t *log)
{
    if (log == nullptr)
        return;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    for (M_llist_node *n = M_llist_first(log->modules); n != nullptr; n = M_llist_node_next(n)) {
        auto *mod = static_cast<M_log_module_t *>(M_llist_node_val(n));
        if (mod->module_suspend_cb != nullptr)
            mod->module_suspend_cb(mod);
    }
    log->event     = nullptr;
    log->suspended = true;
    M_thread_rwlock_unlock(log->rwlock);
}

void M_log_resume(M_log_t *log, M_event_t *event)
{
    if (log == nullptr)
        return;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    // Without an earlier suspend nothing happens and the event passed in is ignored, so a second
    // resume does not restart the outputs.
    if (log->suspended) {
        for (M_llist_node *n = M_llist_first(log->modules); n != nullptr; n = M_llist_node_next(n)) {
            auto *mod = static_cast<M_log_module_t *>(M_llist_node_val(n));
            if (mod->module_resume_cb != nullptr)
                mod->module_resume_cb(mod, event);
        }
        log->event     = event;
        log->suspended = false;
    }
    M_thread_rwlock_unlock(log->rwlock);
}

// Returns a new list for the caller to destroy. The modules in it still belong to the log, and one
// may be removed once the lock is released, so pass the pointers back to the log's functions,
// which check them, instead of reading through them.
M_list_t *M_log_all_modules(M_log_t *log)
{
    if (log == nullptr)
        return nullptr;
    M_list_t *list = M_list_create(nullptr, 0);
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    for (M_llist_node *n = M_llist_first(log->modules); n != nullptr; n = M_llist_node_next(n))
        M_list_insert(list, M_llist_node_val(n));
    M_thread_rwlock_unlock(log->rwlock);
    return list;
}

const char *M_log_err_to_str(M_log_error_t err)
{
    switch (err) {
        case M_LOG_SUCCESS:
            return "";
        case M_LOG_INVALID_PARAMS:
            return "invalid params";
        case M_LOG_INVALID_PATH:
            return "given filesystem path couldn't be normalized";
        case M_LOG_INVALID_TAG:
            return "expected a single, non-zero, power-of-two value for the tag field";
        case M_LOG_NO_EVENT_LOOP:
            return "no event loop specified for log, can't use event-based modules";
        case M_LOG_SUSPENDED:
            return "log has been suspended, can't take the requested action until after resume is called";
        case M_LOG_DUPLICATE_TAG_NAME:
            return "given name has already been assigned to a different tag";
        case M_LOG_UNREACHABLE:
            return "requested I/O resource could not be accessed";
        case M_LOG_INVALID_TIME_FORMAT:
            return "given time format string is invalid (can't be parsed)";
        case M_LOG_MODULE_UNSUPPORTED:
            return "requested module type not supported by this platform or configuration";
        case M_LOG_MODULE_NOT_FOUND:
            return "requested module has already been removed";
        case M_LOG_WRONG_MODULE:
            return "module-specific function was run on the wrong module";
        case M_LOG_GENERIC_FAIL:
            return "internal error";
    }
    // Reached only by a value outside the cases above. There is no default case, so a compiler
    // that checks switches over enums can point out a new code without a text.
    return "unknown";
}

// Sets the callback that writes the text between tag and message; a null one brings back ": ". The
// log takes over the thunk and destroys it when it is replaced or the log ends.
M_log_error_t M_log_set_prefix(M_log_t *log, M_log_prefix_cb prefix_cb, void *prefix_thunk,
                               M_log_destroy_cb thunk_destroy_cb)
{
    if (log == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    // Setting the same thunk again, for instance with another callback, must not destroy it, as it
    // stays in use.
    if (log->prefix_thunk != nullptr && log->prefix_thunk != prefix_thunk && log->prefix_thunk_destroy_cb != nullptr)
        log->prefix_thunk_destroy_cb(log->prefix_thunk);
    log->prefix_cb               = prefix_cb;
    log->prefix_thunk            = prefix_thunk;
    log->prefix_thunk_destroy_cb = thunk_destroy_cb;
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

bool M_log_module_present(M_log_t *log, M_log_module_t *module)
{
    if (log == nullptr || module == nullptr)
        return false;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    bool r = module_present_locked(log, module);
    M_thread_rwlock_unlock(log->rwlock);
    return r;
}

// M_LOG_MODULE_NULL stands for a module that is not attached as well as for null arguments. The
// type is read under the same lock as the presence test, so the module cannot vanish between the
// two.
M_log_module_type_t M_log_module_type(M_log_t *log, M_log_module_t *module)
{
    if (log == nullptr || module == nullptr)
        return M_LOG_MODULE_NULL;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    M_log_module_type_t t = module_present_locked(log, module) ? module->type : M_LOG_MODULE_NULL;
    M_thread_rwlock_unlock(log->rwlock);
    return t;
}

// Replaces the whole mask; to add a tag, read the present mask first and pass both. A mask of 0
// leaves the module attached but gives it no more messages.
M_log_error_t M_log_module_set_accepted_tags(M_log_t *log, M_log_module_t *module, uint64_t tags)
{
    if (log == nullptr || module == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    if (!module_present_locked(log, module)) {
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_MODULE_NOT_FOUND;
    }
    module->accepted_tags = tags;
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

M_log_error_t M_log_module_get_accepted_tags(M_log_t *log, M_log_module_t *module, uint64_t *out_tags)
{
    if (log == nullptr || module == nullptr || out_tags == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_READ);
    if (!module_present_locked(log, module)) {
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_MODULE_NOT_FOUND;
    }
    *out_tags = module->accepted_tags;
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

// The filter decides by tag and msg_thunk and does not see the text; M_log_write asks it once per
// line. A null callback lets every line through. The old thunk is destroyed unless the same one is
// passed again.
M_log_error_t M_log_module_set_filter(M_log_t *log, M_log_module_t *module, M_log_filter_cb filter_cb,
                                      void *filter_thunk, M_log_destroy_cb thunk_destroy_cb)
{
    if (log == nullptr || module == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    if (!module_present_locked(log, module)) {
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_MODULE_NOT_FOUND;
    }
    if (module->filter_thunk != nullptr && module->filter_thunk != filter_thunk &&
        module->filter_thunk_destroy_cb != nullptr)
        module->filter_thunk_destroy_cb(module->filter_thunk);
    module->filter_cb               = filter_cb;
    module->filter_thunk            = filter_thunk;
    module->filter_thunk_destroy_cb = thunk_destroy_cb;
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

// Lines are built once for all modules, so the prefix belongs to the log: this sets it for every
// output, and module is only checked for null.
M_log_error_t M_log_module_set_prefix(M_log_t *log, M_log_module_t *module, M_log_prefix_cb prefix_cb,
                                      void *prefix_thunk, M_log_destroy_cb thunk_destroy_cb)
{
    if (module == nullptr)
        return M_LOG_INVALID_PARAMS;
    return M_log_set_prefix(log, prefix_cb, prefix_thunk, thunk_destroy_cb);
}

// A module without a reopen callback has nothing to reopen and counts as success. The write lock
// keeps writers out while the output is being switched.
M_log_error_t M_log_module_reopen(M_log_t *log, M_log_module_t *module)
{
    if (log == nullptr || module == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    if (!module_present_locked(log, module)) {
        M_thread_rwlock_unlock(log->rwlock);
        return M_LOG_MODULE_NOT_FOUND;
    }
    M_log_error_t r = (module->module_reopen_cb != nullptr) ? module->module_reopen_cb(module) : M_LOG_SUCCESS;
    M_thread_rwlock_unlock(log->rwlock);
    return r;
}

M_log_error_t M_log_module_remove(M_log_t *log, M_log_module_t *module)
{
    if (log == nullptr || module == nullptr)
        return M_LOG_INVALID_PARAMS;
    M_thread_rwlock_lock(log->rwlock, M_THREAD_RWLOCK_TYPE_WRITE);
    // Destroys the module's thunks along with it, under the write lock, so no thread is still
    // writing to the output at that moment. The handle must not be read through afterwards.
    module_remove_locked(log, module);
    M_thread_rwlock_unlock(log->rwlock);
    return M_LOG_SUCCESS;
}

} // extern "C"
