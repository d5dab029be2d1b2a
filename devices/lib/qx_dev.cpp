// Framework-wide state, handle making, languages, the caller notifications,
// the MAC-data conversion and the signature image converters.
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/formats.h>
#include <zorvane/bilevel.h>

#include <cstring>
#include <initializer_list>

namespace {

// Holds the framework-wide loop, product description and resolver, and makes and frees the device
// handle that the engine works on. QX_init sets the three globals and QX_deinit clears them;
// dev_loop falls back on the global loop, so a timer can be made for a handle without a
// connection. The timer helpers keep a timer in a slot of the handle, to be reused until
// timer_drop. The other functions pass status and selection requests to callbacks stored in the
// handle, convert images and MAC data, and read or set languages and the transaction type under
// the handle's mutexes.
M_event_t *g_el           = nullptr;
char      *g_product_desc = nullptr;
M_dns_t   *g_dns          = nullptr;

} // namespace

namespace zorvane::qx {

M_dns_t *dev_dns()
{
    return g_dns;
}

// The connection's own loop wins, so that timers and tasks run where its events are handled. The
// framework loop serves a NULL handle, a handle without a connection and a connection that reports
// no loop; the result is NULL when that is missing too.
M_event_t *dev_loop(QX_dev_t *dev)
{
    M_event_t *e = nullptr;
    if (dev != nullptr && dev->io != nullptr)
        e = M_io_get_event(dev->io);
    return e != nullptr ? e : g_el;
}

// An existing timer keeps the loop and callback it was made with, whatever cb says now. When there
// is no loop or the timer cannot be made, the slot stays NULL and nothing is started.
void timer_kick(QX_dev_t *dev, M_event_timer_t **slot, M_event_callback_t cb, uint64_t ms)
{
    if (*slot == nullptr) {
        M_event_t *e = dev_loop(dev);
        if (e == nullptr)
            return;
        *slot = M_event_timer_add(e, cb, dev);
        if (*slot == nullptr)
            return;
        M_event_timer_set_firecount(*slot, 1);
    }
    // One pass under the loop lock: stops a running timer and starts it with
    // the interval (0 keeps the interval, which for the task timers is 0).
    if (ms == 0 && M_event_timer_get_interval_ms(*slot) != 0) {
        // Resetting with 0 would keep the old interval: a timer last started with 500 ms and
        // kicked with 0 would wait 500 ms again. Stopping it and starting it with 0 lets it fire
        // on the next pass.
        M_event_timer_stop(*slot);
        M_event_timer_start(*slot, 0);
    } else {
        M_event_timer_reset(*slot, ms);
    }
}

// The result tells whether a pending firing was really taken away. QX_cancel_sm uses it to see
// that an operation was waiting to reconnect, QX_call_done_cb to log a time-out left running.
bool timer_halt(M_event_timer_t *t)
{
    if (t == nullptr || !M_event_timer_get_status(t))
        return false;
    M_event_timer_stop(t);
    return true;
}

// The slot is emptied, so a second call does nothing and a later timer_kick makes a new timer.
void timer_drop(M_event_timer_t **slot)
{
    if (*slot != nullptr)
        M_event_timer_remove(*slot);
    *slot = nullptr;
}

void set_op_running(QX_dev_t *dev, bool on)
{
    M_thread_mutex_lock(dev->io_lock);
    dev->op_running = on ? 1 : 0;
    M_thread_mutex_unlock(dev->io_lock);
}

// The connection, state machine, parameter store, result dictionary and timers stay NULL from the
// zeroed memory and are made when needed. The caller owns the handle and ends it with dev_free.
QX_dev_t *dev_alloc(int dev_type, int conn_type, const QX_dev_funcs_t *funcs, int messaging_type)
{
    auto *dev        = static_cast<QX_dev_t *>(M_malloc_zero(sizeof(QX_dev_t)));
    dev->param_lock  = M_thread_mutex_create(0);
    dev->io_lock     = M_thread_mutex_create(0);
    dev->lang_lock   = M_thread_mutex_create(0);
    dev->dev_type    = dev_type;
    dev->conn_type   = conn_type;
    dev->log         = QX_log_create();
    // No list callbacks here: the entries are bare function and context pointers that the handle
    // does not own.
    dev->done_cbs    = M_list_create(nullptr, M_LIST_NONE);
    dev->done_thunks = M_list_create(nullptr, M_LIST_NONE);
    dev->read_parser = M_parser_create(0);
    dev->write_buf   = M_buf_create();
    // The queue owns its blocks: M_free releases a block when its node is removed or the list is
    // destroyed. Blocks put in must therefore come from M_malloc.
    M_llist_callbacks qcbs{nullptr, nullptr, nullptr, M_free};
    dev->write_queue                = M_llist_create(&qcbs, M_LLIST_NONE);
    dev->reboot_info.retry_delay_ms = 100;
    dev->reboot_info.max_attempts   = 1;
    dev->driver_store               = M_hash_multi_create(0);
    dev->info                       = M_hash_dict_create(32, 75, 1);
    dev->messaging_type             = messaging_type;
    dev->engine = static_cast<QX_dev_engine *>(M_malloc_zero(sizeof(QX_dev_engine)));
    // The table is copied, so the handle does not depend on the caller's struct. With NULL the
    // entries stay NULL, which the engine reports as not supported.
    if (funcs != nullptr)
        dev->funcs = *funcs;
    // Needs messaging_type already stored, since the state made here depends on it.
    QX_messaging_create(dev);
    return dev;
}

void dev_free(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    QX_task_ids_t *t = &dev->tasks;
    // These timers carry the handle as their argument, so one that fired after the final M_free
    // would reach freed memory. Slots never filled are skipped by timer_drop.
    for (M_event_timer_t **slot : {&dev->timeout_timer, &dev->delay_timer, &dev->reconnect_timer, &t->done,
                                   &t->run_sm, &t->run_sm_cancel, &t->io_event, &t->close, &t->close_cancel,
                                   &t->ipserver, &t->op_start, &t->open})
        timer_drop(slot);
    QX_messaging_destroy(dev);
    M_state_machine_destroy(dev->sm);
    M_hash_multi_destroy(dev->params);
    M_hash_dict_destroy(dev->result_dict);
    // With false the callbacks and contexts are left alone, as they belong to the callers; the
    // write queue below is destroyed with true, which frees its blocks too.
    M_list_destroy(dev->done_cbs, false);
    M_list_destroy(dev->done_thunks, false);
    M_parser_destroy(dev->read_parser);
    M_buf_cancel(dev->write_buf);
    M_llist_destroy(dev->write_queue, true);
    M_hash_multi_destroy(dev->driver_store);
    M_hash_dict_destroy(dev->info);
    QX_load_destroy(dev->load);
    M_free(dev->extselect_answer);
    M_free(dev->location);
    QX_dev_logging_cancel_console(dev);
    QX_log_destroy(dev->log);
    M_thread_mutex_destroy(dev->param_lock);
    M_thread_mutex_destroy(dev->io_lock);
    M_thread_mutex_destroy(dev->lang_lock);
    M_free(dev->engine);
    M_free(dev);
}

} // namespace zorvane::qx

using namespace zorvane::qx;

/* ---- framework -------------------------------------------------------------- */

void QX_init(M_event_t *event, const char *description)
{
    g_el = event;
    // Releases the copy of an earlier QX_init, so calling it again replaces the text without a
    // leak.
    M_free(g_product_desc);
    g_product_desc = M_strdup(description);
    QX_init_translations();
    QX_init_logging();
    QX_ipserver_init();
    // A repeated QX_init keeps the resolver it already has, and one without a loop makes none.
    if (g_dns == nullptr && event != nullptr)
        g_dns = M_dns_create(event);
}

// The device server is stopped before the resolver goes. The loop is only forgotten, not
// destroyed, because it belongs to the caller. With the globals back to NULL, QX_init can be
// called again.
void QX_deinit(void)
{
    QX_ipserver_deinit();
    if (g_dns != nullptr)
        M_dns_destroy(g_dns);
    g_dns = nullptr;
    QX_deinit_logging();
    QX_deinit_translations();
    M_free(g_product_desc);
    g_product_desc = nullptr;
    g_el           = nullptr;
}

void QX_init_jni(void) {}

M_event_t *QX_get_event(void)
{
    return g_el;
}

// The text is the framework's own copy and is valid until the next QX_init or QX_deinit; callers
// must not free it.
const char *QX_get_product_desc(void)
{
    return g_product_desc;
}

unsigned char *QX_helper_bitstring_to_tiffimage(const unsigned char *bits, size_t bits_len, size_t width,
                                                size_t height, size_t *out_len)
{
    size_t dummy = 0;
    // A caller who does not want the length may pass NULL. The length is set to 0 before the input
    // check, so refused input gives NULL and 0 together.
    if (out_len == nullptr)
        out_len = &dummy;
    *out_len = 0;
    if (bits == nullptr || bits_len == 0)
        return nullptr;
    return M_bilevel_to_file(M_BILEVEL_FORMAT_TIFF, bits, bits_len, width, height, g_product_desc, out_len);
}

unsigned char *QX_helper_tiffimage_to_bitstring(const unsigned char *image, size_t image_len, size_t *width,
                                                size_t *height, size_t *out_len)
{
    // Results are gathered in locals, so that each out argument that is not NULL gets a value on
    // every path: the converter's on success, 0 when the image is missing, empty or cannot be
    // converted.
    size_t w = 0, h = 0, n = 0;
    unsigned char *bits = nullptr;
    if (image != nullptr && image_len != 0)
        bits = M_bilevel_from_file(image, image_len, M_BILEVEL_FORMAT_NONE, &w, &h, &n, nullptr, 0);
    if (bits == nullptr)
        w = h = n = 0;
    if (width != nullptr)
        *width = w;
    if (height != nullptr)
        *height = h;
    if (out_len != nullptr)
        *out_len = n;
    return bits;
}

/* ---- caller notifications ------------------------------------------------- */

void QX_emvstatus_update(QX_dev_t *dev, int status)
{
    if (dev == nullptr || dev->status_cb == nullptr)
        return;
    // Status 0 withdraws the last status. It still reaches the callback; only the log line
    // differs.
    if (status == 0)
        QX_dev_log(dev, QX_LOG_DEBUG, "Cleared status");
    else
        QX_dev_log(dev, QX_LOG_DEBUG, "Update status: %s", QX_status_to_str(QX_LANG_ENGLISH, status));
    dev->status_cb(status, dev->status_thunk);
}

// False means that no callback is registered and nobody was asked. Kind 0, NULL items and empty
// items all withdraw the request, which the callback sees as NULL text.
bool QX_extselect_update(QX_dev_t *dev, int kind, const M_hash_dict_t *items)
{
    if (dev == nullptr || dev->extselect_cb == nullptr)
        return false;
    // An answer to an earlier request must not be taken for an answer to this one, so it is
    // dropped first, also when the call only clears.
    M_free(dev->extselect_answer);
    dev->extselect_answer = nullptr;
    if (kind == 0 || items == nullptr || M_hash_dict_num_keys(items) == 0) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Cleared external customer selection request");
        dev->extselect_cb(nullptr, dev->extselect_thunk);
        return true;
    }
    // An item with key 1 and value Credit becomes {"id": "1", "name": "Credit"} in the "request"
    // array, next to the "title" in the current language.
    M_json_node_t *root = M_json_node_create(M_JSON_TYPE_OBJECT);
    M_json_object_insert_string(root, "title",
                                QX_extselect_title_str(QX_dev_get_current_language(dev), kind));
    M_json_node_t      *arr = M_json_node_create(M_JSON_TYPE_ARRAY);
    M_hash_dict_enum_t *en  = nullptr;
    const char         *key = nullptr;
    const char         *val = nullptr;
    M_hash_dict_enumerate(items, &en);
    while (M_hash_dict_enumerate_next(items, en, &key, &val)) {
        M_json_node_t *o = M_json_node_create(M_JSON_TYPE_OBJECT);
        M_json_object_insert_string(o, "id", key);
        M_json_object_insert_string(o, "name", val);
        M_json_array_insert(arr, o);
    }
    M_hash_dict_enumerate_free(en);
    M_json_object_insert(root, "request", arr);
    char *text = M_json_write(root, M_JSON_WRITER_NONE, nullptr);
    M_json_node_destroy(root);
    QX_dev_log(dev, QX_LOG_DEBUG, "Request external customer selection for %s: %s", QX_extselect_to_str(kind),
               M_str_safe(text));
    // The text is freed as soon as the callback returns, so the callback must copy what it keeps.
    dev->extselect_cb(text, dev->extselect_thunk);
    M_free(text);
    return true;
}

// Joins the "data" strings of the array's objects in order and encodes the result as base64: "AB"
// and "C" become "ABC", then "QUJD". NULL comes back for NULL input, bad JSON, a root that is not
// an array, or an encrypted element. The caller frees the result.
char *QX_macdata_enhance_to_basic(const char *json)
{
    if (json == nullptr)
        return nullptr;
    M_json_node_t *root = M_json_read(json, std::strlen(json), 0, nullptr, nullptr, nullptr, nullptr);
    if (root == nullptr)
        return nullptr;
    if (M_json_node_type(root) != M_JSON_TYPE_ARRAY) {
        M_json_node_destroy(root);
        return nullptr;
    }
    M_buf_t *joined = M_buf_create();
    bool     ok     = true;
    size_t   n      = M_json_array_len(root);
    for (size_t i = 0; i < n && ok; i++) {
        M_json_node_t *el = M_json_array_at(root, i);
        // Elements that are not objects add nothing, but do not fail the conversion.
        if (M_json_node_type(el) != M_JSON_TYPE_OBJECT)
            continue;
        M_json_node_t *enc = M_json_object_value(el, "encrypted");
        // The flag may be a boolean or a string that M_str_istrue accepts; a missing flag or one
        // of another type counts as not encrypted. One encrypted element ends the loop and
        // discards the text joined so far.
        if (enc != nullptr) {
            if (M_json_node_type(enc) == M_JSON_TYPE_BOOL)
                ok = !M_json_get_bool(enc);
            else if (M_json_node_type(enc) == M_JSON_TYPE_STRING)
                ok = !M_str_istrue(M_json_get_string(enc));
        }
        M_buf_add_str(joined, M_json_object_value_string(el, "data"));
    }
    M_json_node_destroy(root);
    if (!ok) {
        M_buf_cancel(joined);
        return nullptr;
    }
    size_t len = 0;
    char  *raw = M_buf_finish_str(joined, &len);
    // No data at all gives an empty string, which callers can tell from the NULL of refused input.
    char  *out = len == 0 ? M_strdup("")
                          : M_bincodec_encode_alloc(reinterpret_cast<const uint8_t *>(raw), len, 0, M_BINCODEC_BASE64);
    M_free(raw);
    return out;
}

/* ---- languages ------------------------------------------------------------ */

int QX_dev_get_default_language(QX_dev_t *dev)
{
    if (dev == nullptr)
        return QX_LANG_ENGLISH;
    M_thread_mutex_lock(dev->lang_lock);
    int l = dev->lang_default;
    M_thread_mutex_unlock(dev->lang_lock);
    return l;
}

int QX_dev_get_current_language(QX_dev_t *dev)
{
    if (dev == nullptr)
        return QX_LANG_ENGLISH;
    M_thread_mutex_lock(dev->lang_lock);
    int l = dev->lang_current;
    M_thread_mutex_unlock(dev->lang_lock);
    return l;
}

QX_result_t QX_dev_set_default_language(QX_dev_t *dev, int lang)
{
    if (dev == nullptr)
        return QX_RESULT_INVALIDUSE;
    QX_dev_log(dev, QX_LOG_INFO, "set default language: %s", QX_lang_to_string(lang));
    M_thread_mutex_lock(dev->lang_lock);
    dev->lang_default = lang;
    M_thread_mutex_unlock(dev->lang_lock);
    return QX_RESULT_SUCCESS;
}

QX_result_t QX_dev_set_current_language(QX_dev_t *dev, int lang)
{
    if (dev == nullptr)
        return QX_RESULT_INVALIDUSE;
    // Logged before the lock is taken, so lang_lock covers only the assignment.
    QX_dev_log(dev, QX_LOG_INFO, "set current language: %s", QX_lang_to_string(lang));
    M_thread_mutex_lock(dev->lang_lock);
    dev->lang_current = lang;
    M_thread_mutex_unlock(dev->lang_lock);
    return QX_RESULT_SUCCESS;
}

const char *QX_msg_to_string_dev(QX_dev_t *dev, uint64_t id)
{
    return QX_msg_to_string(QX_dev_get_current_language(dev), id);
}

const char *QX_interface_to_display_string(QX_dev_t *dev, uint32_t ifaces)
{
    // Indexed by the interface value, one message for each combination: 3 picks message 111 and 7
    // picks 109. Entry 0 is filler, as values outside 1 to 7 get NULL.
    static constexpr uint64_t ids[8] = {0, 114, 113, 111, 115, 112, 110, 109};
    if (ifaces < 1 || ifaces > 7)
        return nullptr;
    return QX_msg_to_string_dev(dev, ids[ifaces]);
}

// Gives 0 for a NULL handle, without a parameter store, and when the store lacks the entry. The
// store can be destroyed and replaced under param_lock, as QX_cancel does, so the lookup must hold
// it.
uint32_t QX_dev_get_trantype(QX_dev_t *dev)
{
    if (dev == nullptr)
        return 0;
    uint64_t v = 0;
    M_thread_mutex_lock(dev->param_lock);
    if (dev->params != nullptr)
        M_hash_multi_u64_get_uint(dev->params, QX_PARAM_TRANTYPE, &v);
    M_thread_mutex_unlock(dev->param_lock);
    return static_cast<uint32_t>(v);
}
