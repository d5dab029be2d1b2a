// Per-device log: one framework logger whose lines carry the device handle;
// each device's file and memory outputs take only that device's lines, the
// console outputs take the devices entered in the console map.
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/log.h>
#include <zorvane/tlv.h>
#include <zorvane/qz_mask.h>

#include <atomic>
#include <cstring>

// Sends log lines through one shared logger, using the device handle as the message's context so
// that filters can tell devices apart. QX_init_logging has to run first, since QX_log_create
// returns null without the logger and a device with no record logs nothing. Callers pass a level,
// wants() compares it with the levels the device's outputs take, and QX_dev_log_ap hands the line
// to the logger, where the prefix and filter callbacks see the handle. The record's mutex guards
// its outputs; a second mutex guards the console map, and it is taken after the record's when both
// are needed.
struct QX_log {
    M_thread_mutex_t *lock;
    M_log_module_t   *file;
    M_log_module_t   *buf;
    uint32_t          console;
    // The levels each output takes (console_tags only while console is set).
    uint64_t file_tags;
    uint64_t buf_tags;
    uint64_t console_tags;
};

namespace {

// Queue limit given to the stdout, nslog and file outputs: 0x100000 is 1,048,576 bytes. The memory
// output has its own size argument instead.
constexpr size_t k_queue_bytes = 0x100000;

// Null until QX_init_logging and again after QX_deinit_logging; the functions here read null as
// logging being off.
M_log_t          *g_log         = nullptr;
M_log_module_t   *g_stdout      = nullptr;
M_log_module_t   *g_nslog       = nullptr;
M_hash_u64u64_t  *g_console_map = nullptr;
// Guards g_console_map. It is held for the lookup in filter_console_cb as well as for inserts and
// removals, because lines may be filtered while a device is being entered.
M_thread_mutex_t *g_console_mutex = nullptr;
// Devices in the console map, so that a line with no device on the console
// does not take the map's mutex for each console output.
std::atomic<size_t> g_console_devices{0};

// msg_thunk is the device pointer that QX_dev_log_ap gave the logger. With a 16-digit handle the
// prefix takes 27 characters plus the terminator, so it fits in tmp.
void prefix_cb(M_buf_t *msg, uint64_t, void *, void *msg_thunk)
{
    char tmp[32];
    M_snprintf(tmp, sizeof(tmp), " [Dev 0x%llX]: ",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(msg_thunk)));
    M_buf_add_str(msg, tmp);
}

// The filter thunk is the device set when the output was enabled, so comparing the two pointers is
// enough to keep other devices' lines out.
bool filter_cb(uint64_t, void *filter_thunk, void *msg_thunk)
{
    return filter_thunk == msg_thunk;
}

// Shared by the stdout and nslog outputs, so a line can be looked up twice. It takes the console
// mutex but no record's mutex, which keeps it clear of the record-then-console order used in
// QX_dev_logging_enable_console.
bool filter_console_cb(uint64_t tag, void *, void *msg_thunk)
{
    // The acquire load pairs with the release stores made after the map changes.
    if (g_console_mutex == nullptr || g_console_devices.load(std::memory_order_acquire) == 0)
        return false;
    uint64_t tags = 0;
    M_thread_mutex_lock(g_console_mutex);
    bool found = g_console_map != nullptr &&
                 M_hash_u64u64_get(g_console_map, reinterpret_cast<uintptr_t>(msg_thunk), &tags);
    M_thread_mutex_unlock(g_console_mutex);
    // Both console outputs accept the eight levels, so the per-device choice is made here. With
    // tags 0x03 entered for a device, a line of level 4 gives 0x03 & 4 = 0 and is dropped.
    return found && (tags & tag) != 0;
}

// Asks whether an output exists at all, whatever its levels; wants() is the check that also looks
// at the level.
bool has_output(QX_dev_t *dev)
{
    if (g_log == nullptr || dev == nullptr || dev->log == nullptr)
        return false;
    M_thread_mutex_lock(dev->log->lock);
    bool has = dev->log->file != nullptr || dev->log->buf != nullptr || dev->log->console != 0;
    M_thread_mutex_unlock(dev->log->lock);
    return has;
}

// True when some output of the device takes a line of this level: a line
// no output takes is neither formatted nor handed to the logger.
bool wants(QX_dev_t *dev, uint64_t level)
{
    if (g_log == nullptr || dev == nullptr || dev->log == nullptr)
        return false;
    QX_log *l = dev->log;
    M_thread_mutex_lock(l->lock);
    // A level mask counts only while its output exists, as the masks are not cleared on removal.
    // With file_tags 0x07 and console_tags 0x40 both active the union is 0x47, so level 0x40
    // passes and level 0x08 does not.
    uint64_t tags = (l->file != nullptr ? l->file_tags : 0) | (l->buf != nullptr ? l->buf_tags : 0) |
                    (l->console != 0 ? l->console_tags : 0);
    M_thread_mutex_unlock(l->lock);
    return (tags & level) != 0;
}

// Takes the address of the handle so that it is null afterwards, which is how wants() and
// has_output() learn that the output is gone. Once the logger is destroyed there is nothing to
// remove from, and the handle is just cleared.
void remove_module(M_log_module_t **mod)
{
    if (*mod != nullptr && g_log != nullptr)
        M_log_module_remove(g_log, *mod);
    *mod = nullptr;
}

} // namespace

void QX_init_logging(void)
{
    // A repeated call keeps the existing logger and its outputs.
    if (g_log != nullptr)
        return;
    g_log = M_log_create(M_LOG_LINE_END_NATIVE, true, nullptr);
    static constexpr const char *names[] = {"ERROR", "WARN", "INFO", "PARAMS", "DETAIL", "TRACE", "IO", "DEBUG"};
    // Level i is bit i, so ERROR is 1, INFO is 4 and DEBUG is 128. QX_loglevel_to_str repeats
    // these pairs and has to change with them.
    for (size_t i = 0; i < 8; i++)
        M_log_set_tag_name(g_log, 1ULL << i, names[i]);
    M_log_set_tag_names_padded(g_log, true);
    M_log_set_prefix(g_log, prefix_cb, nullptr, nullptr);
    g_console_mutex = M_thread_mutex_create(0);
    g_console_map   = M_hash_u64u64_create(8, 75, 0);
    // A failure to add one console output is tolerated: the other one and the per-device outputs
    // can still be set up.
    if (M_log_module_add_stream(g_log, M_STREAM_STDOUT, k_queue_bytes, &g_stdout) == M_LOG_SUCCESS) {
        M_log_module_set_accepted_tags(g_log, g_stdout, 0xFF);
        M_log_module_set_filter(g_log, g_stdout, filter_console_cb, nullptr, nullptr);
    }
    if (M_log_module_add_nslog(g_log, k_queue_bytes, &g_nslog) == M_LOG_SUCCESS) {
        M_log_module_set_accepted_tags(g_log, g_nslog, 0xFF);
        M_log_module_set_filter(g_log, g_nslog, filter_console_cb, nullptr, nullptr);
    }
}

void QX_deinit_logging(void)
{
    if (g_log == nullptr)
        return;
    // The modules go while g_log is still set, since remove_module needs it. The logger then goes
    // before the map and the mutex, because filter_console_cb uses both.
    remove_module(&g_stdout);
    remove_module(&g_nslog);
    M_log_destroy(g_log);
    g_log = nullptr;
    M_hash_u64u64_destroy(g_console_map);
    g_console_map = nullptr;
    g_console_devices.store(0, std::memory_order_release);
    M_thread_mutex_destroy(g_console_mutex);
    g_console_mutex = nullptr;
}

QX_log_t *QX_log_create(void)
{
    if (g_log == nullptr)
        return nullptr;
    // Zeroed memory means no file, no buffer and no console, so a new record takes no lines until
    // an output is enabled.
    auto *l = static_cast<QX_log_t *>(M_malloc_zero(sizeof(QX_log_t)));
    l->lock = M_thread_mutex_create(0);
    return l;
}

// Accepts null, which is what QX_log_create returns without a logger. The mutex is released before
// it is destroyed, and the caller must make sure that nobody still uses the record.
void QX_log_destroy(QX_log_t *log)
{
    if (log == nullptr)
        return;
    M_thread_mutex_lock(log->lock);
    remove_module(&log->file);
    remove_module(&log->buf);
    M_thread_mutex_unlock(log->lock);
    M_thread_mutex_destroy(log->lock);
    M_free(log);
}

namespace zorvane::qx {
bool log_has_output(QX_dev_t *dev) { return has_output(dev); }
bool log_wants(QX_dev_t *dev, uint32_t level) { return wants(dev, level); }
} // namespace zorvane::qx

// The common end of the logging calls in this code. The level test comes before formatting, so a
// line nobody takes costs one lock and no string work. dev travels along as the message thunk for
// prefix_cb and the filters.
void QX_dev_log_ap(QX_dev_t *dev, uint32_t level, const char *fmt, va_list ap)
{
    if (!wants(dev, level))
        return;
    M_log_vprintf(g_log, level, dev, fmt, ap);
}

void QX_dev_log(QX_dev_t *dev, uint32_t level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    QX_dev_log_ap(dev, level, fmt, ap);
    va_end(ap);
}

// Absent data and zero length are told apart: null gives a marker line, while length 0 gives a
// line with no dump. The bytes are printed as they are, without the hiding that QX_dev_log_io
// applies.
void QX_dev_log_hexdump(QX_dev_t *dev, uint32_t level, const unsigned char *data, size_t len)
{
    if (!wants(dev, level))
        return;
    if (data == nullptr) {
        QX_dev_log(dev, level, "\t<No Data>");
        return;
    }
    if (len == 0) {
        QX_dev_log(dev, level, "%s", "");
        return;
    }
    char *dump = M_str_hexdump(M_STR_HEXDUMP_NONE, 0, "\t", data, len);
    // The dump is passed as an argument, not as the format, since its ASCII column may contain
    // percent signs.
    QX_dev_log(dev, level, "%s\n", M_str_safe(dump));
    M_free(dump);
}

/* ---- redacted I/O trace ---- */

struct QX_trace_view {
    size_t         len;
    // One flag per data byte, 0 for hidden. It starts out zeroed, so a byte stays hidden unless a
    // feed marks it.
    unsigned char *shown;
    char           type[48];
};

// Marks a range as visible and cuts it at the end of the data. Comparing len with the space left
// avoids the overflow that offset + len could have: in a 10-byte view, offset 8 with len 5 marks 2
// bytes.
void QX_trace_view_show(QX_trace_view_t *view, size_t offset, size_t len)
{
    if (view == nullptr || offset >= view->len)
        return;
    if (len > view->len - offset)
        len = view->len - offset;
    std::memset(view->shown + offset, 1, len);
}

void QX_trace_view_set_type(QX_trace_view_t *view, const char *type)
{
    if (view == nullptr)
        return;
    size_t n = 0;
    // Unprintable characters become dots so that the label cannot break the log line, and text
    // past 47 characters is cut to leave room for the terminator.
    for (const char *p = M_str_safe(type); *p != '\0' && n + 1 < sizeof(view->type); p++)
        view->type[n++] = *p >= 0x20 && *p < 0x7F ? *p : '.';
    view->type[n] = '\0';
}

// Marks the framing bytes of an STX/ETX protocol and collects message names for the label. Take 02
// 41 42 03 55 with check_len 1 and a rule returning 1: offsets 0 and 1 are shown, 42 stays hidden,
// 03 and 55 are shown, and the scan goes on at offset 5.
void QX_trace_view_stx_frames(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len,
                              QX_trace_view_t *view, size_t check_len, QX_trace_msg_rule_cb rule)
{
    if (view == nullptr || data == nullptr)
        return;
    M_buf_t *names = M_buf_create();
    auto     name  = [names](const char *n) {
        if (M_buf_len(names) != 0)
            M_buf_add_byte(names, ' ');
        M_buf_add_str(names, n);
    };
    size_t i = 0;
    while (i < len) {
        const unsigned char b = data[i];
        if (b == 0x06 || b == 0x15 || b == 0x04) {
            QX_trace_view_show(view, i, 1);
            name(b == 0x06 ? "ACK" : b == 0x15 ? "NAK" : "EOT");
            i++;
            continue;
        }
        // A stray byte between frames is skipped without a mark, so it stays hidden.
        if (b != 0x02) {
            i++;
            continue;
        }
        size_t end = i + 1;
        // Without an ETX, end stops at len: the text is taken to run to the end of the data, no
        // trailer is marked, and the outer loop finishes.
        while (end < len && data[end] != 0x03)
            end++;
        const size_t text_len = end - (i + 1);
        char         msg[32]  = "";
        // The rule sees just the text between STX and ETX, and returns how many leading bytes may
        // be shown. Without a rule that is 0 and the name is "?". The clamp below keeps a larger
        // answer from exposing bytes after the text.
        size_t       show     = rule != nullptr ? rule(dev, type, data + i + 1, text_len, msg, sizeof(msg)) : 0;
        if (show > text_len)
            show = text_len;
        QX_trace_view_show(view, i, 1 + show);
        name(msg[0] != '\0' ? msg : "?");
        if (end < len)
            QX_trace_view_show(view, end, 1 + check_len);
        // Steps over the check bytes too, as one of them may equal 0x02 or 0x06 and would
        // otherwise be taken for a new frame or an ACK.
        i = end + 1 + check_len;
    }
    // The terminator lets the peeked buffer be read as a C string.
    M_buf_add_byte(names, '\0');
    QX_trace_view_set_type(view, M_buf_peek(names));
    M_buf_cancel(names);
}

void QX_dev_set_trace_feed(QX_dev_t *dev, QX_trace_feed_cb feed)
{
    if (dev != nullptr && dev->engine != nullptr)
        dev->engine->trace_feed = feed;
}

namespace {

// The base library's hex dump layout (offset, sixteen bytes in two groups
// of eight, the ASCII column), each line after a tab; a hidden byte is "**"
// in the hex and '*' in the ASCII column.
void add_redacted_dump(M_buf_t *b, const unsigned char *data, const unsigned char *shown, size_t len)
{
    constexpr size_t per_line = 16;
    for (size_t line = 0; line < len; line += per_line) {
        M_buf_add_str(b, "\n\t");
        // The offset width depends on the total length, not on the line, so the columns stay
        // aligned: 4 digits up to 65,535 bytes, 8 beyond.
        M_buf_add_uinthex(b, line, false, len > 0xFFFF ? 8 : 4);
        M_buf_add_str(b, "  ");
        for (size_t i = 0; i < per_line; i++) {
            if (i > 0)
                M_buf_add_str(b, i % 8 == 0 ? "  " : " ");
            // Positions past the end are filled with blanks so that the ASCII column of a short
            // last line still lines up.
            if (line + i >= len)
                M_buf_add_str(b, "  ");
            else if (shown[line + i] != 0)
                M_buf_add_bytehex(b, data[line + i], false);
            else
                M_buf_add_str(b, "**");
        }
        M_buf_add_str(b, "  |");
        for (size_t i = 0; i < per_line && line + i < len; i++) {
            const unsigned char c = data[line + i];
            M_buf_add_byte(b, shown[line + i] == 0 ? '*' : c >= 0x20 && c < 0x7F ? c : '.');
        }
        M_buf_add_byte(b, '|');
    }
}

} // namespace

// Logs traffic with bytes hidden by default. The feed marks what may be seen, card numbers are
// then hidden again, and the dump is built from the resulting flags. Without a feed just the
// heading and the byte count appear.
void QX_dev_log_io(QX_dev_t *dev, uint32_t level, const char *heading, M_io_trace_type_t type,
                   const unsigned char *data, size_t len, QX_trace_feed_cb feed)
{
    if (!wants(dev, level))
        return;
    if (data == nullptr)
        len = 0;
    QX_trace_view view{};
    view.len   = len;
    // The extra byte keeps the allocation from being of size zero when there is no data.
    view.shown = static_cast<unsigned char *>(M_malloc_zero(len + 1));
    if (feed != nullptr && len != 0)
        feed(dev, type, data, len, &view);
    size_t shown = 0;
    for (size_t i = 0; i < len; i++)
        shown += view.shown[i] != 0 ? 1 : 0;
    // Card numbers stay hidden wherever the feed put its marks.
    size_t at    = 0;
    size_t start = 0;
    size_t n     = 0;
    // Each hit is taken out of the count before its flags are cleared, as the flags tell which
    // bytes were counted. With 20 bytes shown and a 16-digit number at offset 2, shown drops to 4
    // and the search resumes at 18. At 0 nothing visible is left to hide, so the loop ends.
    while (shown != 0 && QZ_mask_find_pan(data, len, at, &start, &n)) {
        for (size_t i = start; i < start + n; i++)
            shown -= view.shown[i] != 0 ? 1 : 0;
        std::memset(view.shown + start, 0, n);
        at = start + n;
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, M_str_safe(heading));
    M_buf_add_str(b, ": ");
    if (view.type[0] != '\0')
        M_bprintf(b, "%s (%zu bytes)", view.type, len);
    else
        M_bprintf(b, "%zu bytes", len);
    // A dump made wholly of asterisks is replaced by a short note. Empty data takes the other
    // branch, where the dump adds no lines.
    if (shown == 0 && len != 0)
        M_buf_add_str(b, ", not shown");
    else
        add_redacted_dump(b, data, view.shown, len);
    M_free(view.shown);
    char *text = M_buf_finish_str(b, nullptr);
    QX_dev_log(dev, level, "%s", text);
    M_free(text);
}

void QX_dev_log_tlv(QX_dev_t *dev, uint32_t level, const M_hash_dict_t *tlv)
{
    if (!wants(dev, level) || tlv == nullptr)
        return;
    char *dump = M_tlv_dump_tags(tlv);
    size_t n   = M_str_len(dump);
    // Trailing line ends are cut in place so that the entry does not finish with blank lines; a
    // listing with nothing left is not logged.
    while (n > 0 && (dump[n - 1] == '\n' || dump[n - 1] == '\r'))
        dump[--n] = '\0';
    if (n != 0)
        QX_dev_log(dev, level, "%s", dump);
    M_free(dump);
}

// Checks the level before parsing to save the work. Text that does not parse is dropped without a
// line, and the parsed dictionary is released here.
void QX_dev_log_tlv_str(QX_dev_t *dev, uint32_t level, const char *hex)
{
    if (!wants(dev, level) || M_str_isempty(hex))
        return;
    M_hash_dict_t *tlv = M_tlv_parse_tlv(hex, nullptr, 0);
    if (tlv == nullptr)
        return;
    QX_dev_log_tlv(dev, level, tlv);
    M_hash_dict_destroy(tlv);
}

// Writes the title and one "key = value" line per entry, choosing by key how much of the value may
// appear. The chip keys are tested first, then values hidden by key, and the remainder is searched
// for card numbers.
void QX_dev_log_dict(QX_dev_t *dev, uint32_t level, const char *title, const M_hash_dict_t *dict)
{
    if (!wants(dev, level) || dict == nullptr)
        return;
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, title);
    M_hash_dict_enum_t *en  = nullptr;
    const char         *key = nullptr;
    const char         *val = nullptr;
    M_hash_dict_enumerate(dict, &en);
    while (M_hash_dict_enumerate_next(dict, en, &key, &val)) {
        M_buf_add_str(buf, "\n\t");
        M_buf_add_str(buf, key);
        M_buf_add_str(buf, " = ");
        if (M_str_caseeq(key, "icc") || M_str_caseeq(key, "icc_nonemv")) {
            // Chip data (and a tap's stripe data as tags) only as the masked
            // tag listing.
            M_hash_dict_t *tlv  = M_tlv_parse_tlv(val, nullptr, 0);
            char          *dump = tlv != nullptr ? M_tlv_dump_tags(tlv) : nullptr;
            M_hash_dict_destroy(tlv);
            // The raw value is not used as a fallback, so chip data that fails to parse does not
            // reach the log.
            if (dump == nullptr) {
                M_buf_add_str(buf, "<unparsable>");
            } else {
                size_t n = M_str_len(dump);
                while (n > 0 && (dump[n - 1] == '\n' || dump[n - 1] == '\r'))
                    dump[--n] = '\0';
                // Splits the listing in place by turning newlines into terminators, so that its
                // lines are indented one tab deeper than the key.
                for (char *line = dump; line != nullptr && *line != '\0';) {
                    char *nl = std::strchr(line, '\n');
                    if (nl != nullptr)
                        *nl = '\0';
                    M_buf_add_str(buf, "\n\t\t");
                    M_buf_add_str(buf, line);
                    line = nl != nullptr ? nl + 1 : nullptr;
                }
            }
            M_free(dump);
        } else if (QZ_mask_value_hidden(key, val)) {
            // Just the length of the value is passed on, not its text.
            QZ_mask_add_hidden(buf, M_str_len(val));
        } else {
            // A card number inside any other value is masked as an account.
            const size_t n = M_str_len(val);
            if (QZ_mask_text_has_pan(val, n)) {
                // The value belongs to the dictionary and is const, so the masking is done on a
                // copy.
                char *masked = M_strdup(val);
                QZ_mask_pans(masked, n);
                M_buf_add_str(buf, masked);
                M_free(masked);
            } else {
                M_buf_add_str(buf, val);
            }
        }
    }
    M_hash_dict_enumerate_free(en);
    char *text = M_buf_finish_str(buf, nullptr);
    QX_dev_log(dev, level, "%s", text);
    M_free(text);
}

// The two lines have separate levels, so an output taking PARAMS but not INFO gets just the
// second. The number is the current stack depth plus one: an empty stack logs 1.
void QX_dev_log_op_start(QX_dev_t *dev, const char *name, const char *fmt, ...)
{
    if (name != nullptr)
        QX_dev_log(dev, QX_LOG_INFO, "OP START (%zu): %s", QX_dev_stack_depth(dev) + 1, name);
    if (!M_str_isempty(fmt)) {
        va_list ap;
        va_start(ap, fmt);
        QX_dev_log_ap(dev, QX_LOG_PARAMS, fmt, ap);
        va_end(ap);
    }
}

// With a stack depth of 2, a nested operation is logged as 2 and any other as 3.
void QX_dev_log_op_start_result(QX_dev_t *dev, QX_result_t result, bool nested)
{
    QX_dev_log(dev, QX_LOG_INFO, "OP START RESULT (%zu): %s", QX_dev_stack_depth(dev) + (nested ? 0 : 1),
               QX_result_to_str(result));
}

void QX_dev_log_op_done(QX_dev_t *dev, QX_result_t result, bool nested)
{
    QX_dev_log(dev, QX_LOG_INFO, "OP DONE RESULT (%zu): %s", QX_dev_stack_depth(dev) + (nested ? 0 : 1),
               QX_result_to_str(result));
}

// Replaces an earlier file output. The old one is removed before the new one is opened, so a
// failure to open leaves the device without a file output and returns false. Zero tags or an empty
// path are refused before anything changes.
bool QX_dev_logging_enable_file(QX_dev_t *dev, const char *path, uint64_t tags)
{
    if (dev == nullptr || dev->log == nullptr || g_log == nullptr || tags == 0 || M_str_isempty(path))
        return false;
    M_thread_mutex_lock(dev->log->lock);
    remove_module(&dev->log->file);
    M_log_module_t *mod = nullptr;
    bool ok = M_log_module_add_file(g_log, path, 0, 0, 0, k_queue_bytes, nullptr, nullptr, &mod) == M_LOG_SUCCESS;
    if (ok) {
        M_log_module_set_filter(g_log, mod, filter_cb, dev, nullptr);
        M_log_module_set_accepted_tags(g_log, mod, tags);
        // Stored only on success, with the same tags the module got: wants() tests this copy, the
        // logger tests its own.
        dev->log->file      = mod;
        dev->log->file_tags = tags;
    }
    M_thread_mutex_unlock(dev->log->lock);
    return ok;
}

// Works like the file variant: an earlier buffer is removed first and is not carried over, even if
// adding the new one fails.
bool QX_dev_logging_enable_buffer(QX_dev_t *dev, uint64_t tags, size_t size, uint64_t seconds)
{
    if (dev == nullptr || dev->log == nullptr || g_log == nullptr || tags == 0)
        return false;
    M_thread_mutex_lock(dev->log->lock);
    remove_module(&dev->log->buf);
    M_log_module_t *mod = nullptr;
    bool ok = M_log_module_add_membuf(g_log, size, seconds, nullptr, nullptr, &mod) == M_LOG_SUCCESS;
    if (ok) {
        M_log_module_set_filter(g_log, mod, filter_cb, dev, nullptr);
        M_log_module_set_accepted_tags(g_log, mod, tags);
        dev->log->buf      = mod;
        dev->log->buf_tags = tags;
    }
    M_thread_mutex_unlock(dev->log->lock);
    return ok;
}

// Takes the collected text and ends buffering, so a second call returns null until the buffer is
// enabled again. The caller owns the returned string.
char *QX_dev_logging_get_buffer(QX_dev_t *dev)
{
    if (dev == nullptr || dev->log == nullptr || g_log == nullptr)
        return nullptr;
    M_buf_t *out = nullptr;
    M_thread_mutex_lock(dev->log->lock);
    if (dev->log->buf != nullptr && M_log_module_take_membuf(g_log, dev->log->buf, &out) != M_LOG_SUCCESS)
        out = nullptr;
    dev->log->buf = nullptr;
    M_thread_mutex_unlock(dev->log->lock);
    return out != nullptr ? M_buf_finish_str(out, nullptr) : nullptr;
}

// The tags are kept twice, in the record for wants() and in the map for filter_console_cb, and a
// line needs both to agree. Calling it again for the same device replaces its tags.
void QX_dev_logging_enable_console(QX_dev_t *dev, uint64_t tags)
{
    if (dev == nullptr || dev->log == nullptr || g_console_mutex == nullptr)
        return;
    M_thread_mutex_lock(dev->log->lock);
    dev->log->console      = 1;
    dev->log->console_tags = tags;
    M_thread_mutex_lock(g_console_mutex);
    M_hash_u64u64_insert(g_console_map, reinterpret_cast<uintptr_t>(dev), tags);
    // Counted from the map and not incremented, since inserting a device that is already there
    // adds no key.
    g_console_devices.store(M_hash_u64u64_num_keys(g_console_map), std::memory_order_release);
    M_thread_mutex_unlock(g_console_mutex);
    M_thread_mutex_unlock(dev->log->lock);
}

void QX_dev_logging_cancel_file(QX_dev_t *dev)
{
    if (dev == nullptr || dev->log == nullptr)
        return;
    M_thread_mutex_lock(dev->log->lock);
    remove_module(&dev->log->file);
    M_thread_mutex_unlock(dev->log->lock);
}

// Drops the buffer without returning its text; QX_dev_logging_get_buffer is the way to keep it.
void QX_dev_logging_cancel_buffer(QX_dev_t *dev)
{
    if (dev == nullptr || dev->log == nullptr)
        return;
    M_thread_mutex_lock(dev->log->lock);
    remove_module(&dev->log->buf);
    M_thread_mutex_unlock(dev->log->lock);
}

void QX_dev_logging_cancel_console(QX_dev_t *dev)
{
    if (dev == nullptr || dev->log == nullptr)
        return;
    M_thread_mutex_lock(dev->log->lock);
    // Cleared even when the console map no longer exists, so wants() stops counting the console in
    // that case too.
    dev->log->console = 0;
    if (g_console_mutex != nullptr) {
        M_thread_mutex_lock(g_console_mutex);
        M_hash_u64u64_remove(g_console_map, reinterpret_cast<uintptr_t>(dev));
        g_console_devices.store(M_hash_u64u64_num_keys(g_console_map), std::memory_order_release);
        M_thread_mutex_unlock(g_console_mutex);
    }
    M_thread_mutex_unlock(dev->log->lock);
}

void QX_dev_logging_cancel(QX_dev_t *dev)
{
    // The record stays (the loop thread may be logging through it); every
    // output goes, under the record's mutex.
    QX_dev_logging_cancel_console(dev);
    if (dev == nullptr || dev->log == nullptr)
        return;
    // Taken only now because QX_dev_logging_cancel_console locks and releases this same mutex
    // itself.
    M_thread_mutex_lock(dev->log->lock);
    remove_module(&dev->log->file);
    remove_module(&dev->log->buf);
    M_thread_mutex_unlock(dev->log->lock);
}
