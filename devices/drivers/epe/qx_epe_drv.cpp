// EPE driver table: registration of device type 7, the slots, the framing
// callbacks (messaging type 2), the I/O set-up, the pole display, the upload
// dispatch and the HTTP trace.
#include "devices/drivers/epe/m_tar.h"
#include "devices/drivers/epe/qx_epe.h"
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/base.h>
#include <quarnix/formats.h>

namespace {

using builder_t = M_state_machine_t *(*)(void);

// The two masks differ in a single bit, 0x100000, which the 6000 mask has and the 8000 mask lacks.
constexpr uint32_t k_caps_6000 = 0xFFF387;
constexpr uint32_t k_caps_8000 = 0xEFF387;

QX_epe_data_t *data_of(QX_dev_t *dev) { return QX_epe_data(dev); }

// The slots call this before they touch anything else: put_* and get_* use driver_store without a
// check, and callers dereference the result of data_of, so both pointers must exist first.
bool ready(QX_dev_t *dev) { return dev != nullptr && dev->driver_data != nullptr && dev->driver_store != nullptr; }

// Replaces the device's state machine with the one the builder returns. The builder takes no
// arguments, so whatever an operation needs must already be in the driver store or the device when
// this is called.
QX_result_t install(QX_dev_t *dev, builder_t b)
{
    M_state_machine_t *m = b();
    if (m == nullptr)
        return QX_RESULT_GENERICFAIL;
    // The old machine is destroyed after the new one exists. If the builder fails, the function
    // has already returned and dev->sm still points at a live machine.
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

M_hash_multi_t *store(QX_dev_t *dev) { return dev->driver_store; }
void put_uint(QX_dev_t *dev, uint64_t k, uint64_t v) { M_hash_multi_u64_insert_uint(store(dev), k, v); }
void put_int(QX_dev_t *dev, uint64_t k, int64_t v) { M_hash_multi_u64_insert_int(store(dev), k, v); }
void put_bool(QX_dev_t *dev, uint64_t k, bool v) { M_hash_multi_u64_insert_bool(store(dev), k, v); }
// A null text is stored as an empty one, so the key exists after the call whatever the caller
// passed.
void put_str(QX_dev_t *dev, uint64_t k, const char *v) { M_hash_multi_u64_insert_str(store(dev), k, v != nullptr ? v : ""); }
// A missing key reads as false, so removing a flag from the store has the same effect as setting
// it to false.
bool get_bool(QX_dev_t *dev, uint64_t k)
{
    bool v = false;
    return M_hash_multi_u64_get_bool(store(dev), k, &v) && v;
}
// Returns a pointer into the store, or null when the key is missing. The caller must not free it,
// and must copy the text before it overwrites or removes the same key.
const char *get_str(QX_dev_t *dev, uint64_t k)
{
    const char *v = nullptr;
    return M_hash_multi_u64_get_str(store(dev), k, &v) ? v : nullptr;
}

// Several stand-alone operations refuse with CANNOTRUN while this flag is set, so that they do not
// replace the flow of a payment in progress; e_payment_complete is the opposite case and needs it
// set.
bool busy(QX_dev_t *dev) { return get_bool(dev, QX_EPE_KEY_PAYMENT_ACTIVE); }

// Texts go into the terminal's form variables and menus, which quote with
// '"': one inside would end the value early. Refused before anything is sent.
QX_result_t refuse_quote(QX_dev_t *dev, const char *what)
{
    QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "%s holds a double quote", what);
    return QX_RESULT_INVALIDUSE;
}

// These three adapt typed destructors to the void pointer signature that the store expects, so
// that an object inserted with one of them is freed together with its key.
void free_list_u64(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }
void free_list_str(void *p) { M_list_str_destroy(static_cast<M_list_str_t *>(p)); }
void free_tar(void *p) { M_tar_destroy(static_cast<M_tar_t *>(p)); }

// ---- pole display ----

void pole_update_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg);
// Declared ahead because pole_update_cb starts the timer that runs this callback, which is defined
// after it.
void pole_show_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg);

void kick(QX_dev_t *dev, M_event_timer_t **slot, M_event_callback_t cb, uint64_t ms)
{
    zorvane::qx::timer_kick(dev, slot, cb, ms);
}

// The time-out of a pole request: the operation's when a flow runs; none
// between operations, where no flow waits for the answer and a time-out
// would only end up in the next operation's result.
uint64_t pole_timeout(QX_dev_t *dev) { return dev->sm != nullptr ? QX_EPE_REQUEST_TIMEOUT_MS : 0; }

// Whether a pole request can go out now. An answer still outstanding for a
// running flow is never taken from it. With no flow running, the answer
// outstanding is that of an earlier request nobody waits for (the pole's
// own): once it is in whole it is read and dropped, as the next request of
// any flow would do, and a failure it reports stays out of the result of
// the next operation (it is only logged).
bool pole_can_send(QX_dev_t *dev, QX_epe_data_t *d)
{
    if (!d->response_pending)
        return true;
    // A running flow owns the outstanding answer. Reading it here would leave that flow waiting
    // for something already consumed.
    if (dev->sm != nullptr)
        return false;
    int32_t        keep_result = dev->result;
    M_hash_dict_t *keep_dict   = dev->result_dict;
    // The dictionary is detached, not just remembered: whatever the discard stores goes into a
    // fresh one that is freed below, and the caller's entries come back untouched.
    dev->result_dict           = nullptr;
    int r = QX_epe_receive_discard(dev, false, "response to previous write");
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = keep_dict;
    dev->result      = keep_result;
    // Sending needs both conditions: the answer was complete enough to be read, and reading it
    // really closed the exchange. If either fails, the caller has to leave the connection alone
    // for now.
    return r != QX_EPE_RES_WAIT && !d->response_pending;
}

// Timer callback that sends the stored pole text as form variables. It may run some time after
// e_update_pole started the timer, so it reads the flags and texts afresh from the store and does
// not rely on what held at that time.
void pole_update_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto          *dev = static_cast<QX_dev_t *>(arg);
    QX_epe_data_t *d   = data_of(dev);
    if (d == nullptr || dev->driver_store == nullptr)
        return;
    // While a card removal is pending the update is dropped altogether, including any earlier note
    // that one was waiting.
    if (get_bool(dev, QX_EPE_KEY_REMOVE_PENDING)) {
        M_hash_multi_u64_remove(store(dev), QX_EPE_KEY_POLE_WAITING, true);
        return;
    }
    // Outside the payment step nothing is sent; the flag records that an update is due, and the
    // text itself stays in the store under its own key.
    if (!get_bool(dev, QX_EPE_KEY_PAYMENT_STEP)) {
        put_bool(dev, QX_EPE_KEY_POLE_WAITING, true);
        return;
    }
    if (!pole_can_send(dev, d))
        return;
    const char    *pole = get_str(dev, QX_EPE_KEY_POLE_TEXT);
    const char    *msg  = get_str(dev, QX_EPE_KEY_MESSAGE);
    M_hash_dict_t *vars = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_CASECMP);
    // The reformatted copy is allocated, may be null, and can be freed right after the insert
    // because the dictionary keeps its own copy of the value.
    char          *nice = QX_epe_strdup_nice(pole);
    M_hash_dict_insert(vars, "Message", nice != nullptr ? nice : "");
    M_free(nice);
    // The message goes along only when there is pole text as well. Otherwise an empty value is
    // sent, so that the variable does not keep what an earlier update put there.
    M_hash_dict_insert(vars, "TCMsg", (!M_str_isempty(pole) && msg != nullptr) ? msg : "");
    M_hash_dict_insert(vars, "DisplayTrans", "0");
    M_hash_dict_insert(vars, "Btn1", "");
    M_hash_dict_insert(vars, "Btn2", "");
    QX_epe_send_post(dev, "variable/set", vars, nullptr, pole_timeout(dev), "set vars");
    // The form has to be requested once; after that, setting the variables is enough. The request
    // runs from a second timer because the variable/set post just issued must be answered before
    // the connection is free for page/show.
    if (!get_bool(dev, QX_EPE_KEY_POLE_SHOWN) && QX_epe_can_pretty_pole(dev))
        kick(dev, &d->pole_show_timer, pole_show_cb, 10);
}

// Asks for the pole form and keeps rescheduling itself every 10 ms until the request reports DONE
// or the tries run out. A wait and a failure are treated alike: both count as one try.
void pole_show_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    auto          *dev = static_cast<QX_dev_t *>(arg);
    QX_epe_data_t *d   = data_of(dev);
    if (d == nullptr || dev->driver_store == nullptr)
        return;
    // The count of tries lives in the store under key 0, since the callback keeps nothing between
    // runs. A missing key leaves the count at 0, which is the first try.
    uint64_t tries = 0;
    M_hash_multi_u64_get_uint(store(dev), 0, &tries);
    // Starts as WAIT so that a run in which pole_can_send refuses falls through to the retry
    // below.
    int r = QX_EPE_RES_WAIT;
    if (pole_can_send(dev, d)) {
        M_hash_dict_t *q = M_hash_dict_create(4, 75, M_HASH_DICT_KEYS_ORDERED);
        M_hash_dict_insert(q, "path", "pinpad/stock_TwoButtonScrollable.html");
        r = QX_epe_send_get(dev, "page/show", q, pole_timeout(dev), "display msg");
    }
    if (r == QX_EPE_RES_DONE) {
        put_bool(dev, QX_EPE_KEY_POLE_SHOWN, true);
        // The counter is removed on success and on giving up, so a later attempt gets the full
        // number of tries again.
        M_hash_multi_u64_remove(store(dev), 0, true);
        return;
    }
    // Bounded: a terminal that never frees the exchange does not keep the
    // timer spinning for ever.
    if (++tries >= QX_EPE_POLE_SHOW_MAX_TRIES) {
        QX_dev_log(dev, QX_LOG_WARN, "Pole display form not shown after %llu tries",
                   static_cast<unsigned long long>(tries));
        M_hash_multi_u64_remove(store(dev), 0, true);
        return;
    }
    // With 10 ms between runs, the form is given up after roughly QX_EPE_POLE_SHOW_MAX_TRIES times
    // 10 ms.
    M_hash_multi_u64_insert_uint(store(dev), 0, tries);
    kick(dev, &d->pole_show_timer, pole_show_cb, 10);
}

// ---- slots ----

uint32_t e_caps(QX_dev_t *dev) { return QX_dev_epe_caps(dev); }

void e_connected(QX_dev_t *dev, M_event_t *event)
{
    // Requests still waiting to be written belong to a connection that is
    // gone (a reconnect attempt that the terminal closed while it booted):
    // sent now, their answers would be taken for the new flow's requests.
    if (dev != nullptr && QX_dev_has_write_data(dev)) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Dropping requests left unsent by the previous connection");
        QX_dev_clear_write_data(dev);
    }
    QX_epe_reinit_timers(dev, event);
}

// Shows the pattern most slots follow: check the device, clear the state of the previous
// operation, store the parameters, install the flow. The clear has to come before the put_* calls,
// so that what the new flow finds in the store belongs to it.
QX_result_t e_open(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, true);
    return install(dev, QX_epe_flow_open);
}

QX_result_t e_open_ipclient(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, true);
    return install(dev, QX_epe_flow_open_ipclient);
}

// Unlike e_open this does not clear the operation state. It just forgets an outstanding answer,
// which a terminal that has restarted will not send any more; with the flag left set, the next
// request would wait for it.
QX_result_t e_open_reboot(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    data_of(dev)->response_pending = 0;
    return install(dev, QX_epe_flow_open_reboot);
}

QX_result_t e_heartbeat(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, true);
    return install(dev, QX_epe_flow_heartbeat);
}

QX_result_t e_reset(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, false);
    return install(dev, QX_epe_flow_reset);
}

void e_destroy(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    QX_epe_data_destroy(data_of(dev));
    // Nulled so that ready() refuses any slot called after the driver data is gone.
    dev->driver_data = nullptr;
}

QX_result_t e_reboot(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, true);
    return install(dev, QX_epe_flow_reboot);
}

// Common entry for e_payment_begin and e_nonfinancial_swipe as well as for direct calls. It stores
// the transaction's parameters and starts the payment flow.
QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick, uint32_t ifaces,
                            int64_t timeout_ms)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, true);
    put_uint(dev, QX_EPE_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_EPE_KEY_AMOUNT, amount);
    put_bool(dev, QX_EPE_KEY_QUICK_REMOVE, quick);
    put_uint(dev, QX_EPE_KEY_IFACES, ifaces);
    // A negative timeout means none was given, and the key is then left out. A timeout of 0 is
    // stored, so the flow can tell 0 apart from no value.
    if (timeout_ms >= 0)
        put_int(dev, QX_EPE_KEY_TIMEOUT_MS, timeout_ms);
    return install(dev, QX_epe_flow_payment_start);
}

QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    return e_payment_start(dev, trantype, amount, false, ifaces, -1);
}

// Second half of a payment: it hands the ICC data and the unreachable flag to the completing flow.
// A null icc is stored as an empty text by put_str.
QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc, bool unreachable)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Tested before the state is cleared, so a call without an active payment changes nothing.
    if (!busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, false);
    put_str(dev, QX_EPE_KEY_ICC, icc);
    put_bool(dev, QX_EPE_KEY_UNREACHABLE, unreachable);
    return install(dev, QX_epe_flow_payment_complete);
}

// Runs the ordinary payment flow with transaction type 9, amount 0, interface mask 0x1 and no
// timeout of its own.
QX_result_t e_nonfinancial_swipe(QX_dev_t *dev) { return e_payment_start(dev, 9, 0, false, 0x1, -1); }

// Uses the same flow as e_payment_start but stores the keyed prompts in place of the interface
// mask, so the keys present in the store are what sets the two kinds of start apart.
QX_result_t e_keyed(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t prompts)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, true);
    put_uint(dev, QX_EPE_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_EPE_KEY_AMOUNT, amount);
    put_uint(dev, QX_EPE_KEY_KEYED_PROMPTS, prompts);
    // Bit 0x4 of the prompts also selects form type 3, the number e_input stores for input type 3.
    // Prompts of 0x5 set it, for example, while 0x3 leaves the key out.
    if (prompts & 0x4)
        put_uint(dev, QX_EPE_KEY_FORM_TYPE, 3);
    return install(dev, QX_epe_flow_payment_start);
}

// The text argument is ignored. Only PIN type 1 is supported, and both refusals come before the
// clear, so they leave the current state as it was.
QX_result_t e_pin(QX_dev_t *dev, const char *, uint32_t pin_type)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    if (pin_type != 1)
        return QX_RESULT_FUNCNOTSUPPORTED;
    QX_epe_clear_state(dev, true);
    return install(dev, QX_epe_flow_pin);
}

QX_result_t e_signature(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, true);
    return install(dev, QX_epe_flow_signature);
}

QX_result_t e_input(QX_dev_t *dev, uint32_t input_type)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    // Maps the caller's input type to the terminal's form number: 1, 2 and 3 stay the same, 4
    // becomes 7 and 5 becomes 6. Entry 0 is a filler that lets the type serve directly as the
    // index.
    static constexpr uint32_t forms[] = {0, 1, 2, 3, 7, 6};
    // The range check must stay in step with the table: it has six entries, so a type of 6 would
    // read past its end.
    if (input_type < 1 || input_type > 5) {
        QX_dev_log(dev, QX_LOG_PARAMS, "Invalid input type");
        return QX_RESULT_INVALIDUSE;
    }
    QX_epe_clear_state(dev, true);
    put_uint(dev, QX_EPE_KEY_FORM_TYPE, forms[input_type]);
    return install(dev, QX_epe_flow_input);
}

QX_result_t e_cardclass(QX_dev_t *dev, uint32_t classes)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, true);
    put_uint(dev, QX_EPE_KEY_CARDCLASSES, classes);
    return install(dev, QX_epe_flow_cardclass);
}

QX_result_t e_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t trantype, uint64_t amount,
                            const M_list_u64_t *presets, bool other)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, true);
    // With no presets, null or empty, the customer would have nothing to choose unless another
    // amount may be entered, so this combination is refused.
    if (M_list_u64_len(presets) == 0 && !other) {
        QX_dev_log(dev, QX_LOG_PARAMS, "Merchant does not support amount entry");
        return QX_RESULT_INVALIDUSE;
    }
    put_uint(dev, QX_EPE_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_EPE_KEY_AMOUNT, amount);
    put_uint(dev, QX_EPE_KEY_AMOUNT_KIND, kind);
    put_bool(dev, QX_EPE_KEY_AMOUNT_OTHER, other);
    // The store gets its own copy, because the caller's list may be gone by the time the flow uses
    // it; free_list_u64 releases the copy with the key. Without presets the key stays absent.
    if (presets != nullptr)
        M_hash_multi_u64_insert_vp(store(dev), QX_EPE_KEY_MENU_VALUES, M_list_u64_duplicate(presets), free_list_u64);
    return install(dev, QX_epe_flow_select_amount);
}

QX_result_t e_select_from_list(QX_dev_t *dev, const char *title, const M_list_str_t *items)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // The title is checked before the state is cleared, so a refused text leaves the current
    // operation's data alone.
    if (QX_epe_text_unsafe(title))
        return refuse_quote(dev, "List title");
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, true);
    put_str(dev, QX_EPE_KEY_MENU_TITLE, title);
    if (items != nullptr)
        M_hash_multi_u64_insert_vp(store(dev), QX_EPE_KEY_MENU_ENTRIES, M_list_str_duplicate(items), free_list_str);
    return install(dev, QX_epe_flow_select_list);
}

// The second text argument is ignored. The message must not be empty, since there would be nothing
// to confirm.
QX_result_t e_confirm(QX_dev_t *dev, const char *message, const char *, uint32_t trantype, uint64_t amount)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (M_str_isempty(message))
        return QX_RESULT_INVALIDUSE;
    if (QX_epe_text_unsafe(message))
        return refuse_quote(dev, "Confirmation text");
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, true);
    put_uint(dev, QX_EPE_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_EPE_KEY_AMOUNT, amount);
    put_str(dev, QX_EPE_KEY_MESSAGE, message);
    return install(dev, QX_epe_flow_confirm);
}

QX_result_t e_display_string(QX_dev_t *dev, const char *text)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (QX_epe_text_unsafe(text))
        return refuse_quote(dev, "Display text");
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_data_t *d = data_of(dev);
    // An old platform shows texts through its stock forms only.
    if (!d->new_platform && !(d->apps & QX_EPE_APP_STOCK)) {
        QX_epe_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "Display needs the \"%s\" application",
                         d->model == QX_EPE_MODEL_LUXE6000 ? "Stock62" : "Stock");
        return QX_RESULT_FUNCNOTSUPPORTED;
    }
    QX_epe_clear_state(dev, false);
    // The text is cut to the lines the display takes. The trimmed copy is freed once stored;
    // pole_update_cb reads the same message key and sends it along with the pole text.
    char *lines = QX_epe_trim_lines_max(text);
    put_str(dev, QX_EPE_KEY_MESSAGE, lines);
    M_free(lines);
    return install(dev, QX_epe_flow_display_msg);
}

// Chooses one of three flows from the name and content: a name ending in .tar, in any case, is
// opened and goes to the white list or the package flow, and anything else is sent as a single
// file.
QX_result_t e_upload(QX_dev_t *dev, const unsigned char *data, size_t len, const char *name)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // A null pointer is accepted with a length of 0, which is an empty file; a name is needed in
    // every case.
    if ((data == nullptr && len > 0) || M_str_isempty(name))
        return QX_RESULT_INVALIDUSE;
    if (QX_epe_upload_name_unsafe(name)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Upload name not allowed: %s", name);
        return QX_RESULT_INVALIDUSE;
    }
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, false);
    if (M_str_caseeq_end(name, ".tar")) {
        M_tar_t       *tar = M_tar_create();
        M_tar_result_t r   = M_tar_load_all_records(tar, data, len);
        // Only M_TAR_END means that the archive was read through to its end marker. Any other
        // result, including running out of data, is treated as a broken archive.
        if (r != M_TAR_END) {
            QX_dev_log(dev, QX_LOG_DEBUG, "error reading tar file: %d", static_cast<int>(r));
            M_tar_destroy(tar);
            // An archive cut short is not installed, and the caller hears so.
            QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "error reading tar file: %d", static_cast<int>(r));
            return QX_RESULT_INVALIDUSE;
        }
        // Counts the files whose names start with WhiteList.xml. One file with another name sets
        // the count to 0 and ends the search, so a mixed archive is a package. For example,
        // WhiteList.xml with WhiteList.xml.sig gives 2 and goes to the white list flow; adding
        // app.bin gives 0 and goes to the package flow.
        size_t count = 0;
        for (size_t i = 0; i < M_tar_num_records(tar); i++) {
            char t = M_tar_get_record_type(tar, i);
            // In the tar format '0' and '7' mark regular and contiguous files. Directories, links
            // and other entries are passed over and do not affect the choice.
            if (t != '0' && t != '7')
                continue;
            if (!M_str_caseeq_start(M_tar_get_record_name(tar, i), "WhiteList.xml")) {
                count = 0;
                break;
            }
            count++;
        }
        put_str(dev, QX_EPE_KEY_FILE_PATH, name);
        // The store owns the archive from here on and frees it through free_tar, so it must not be
        // destroyed on the paths below, even if install fails.
        M_hash_multi_u64_insert_vp(store(dev), QX_EPE_KEY_TAR, tar, free_tar);
        // One or two matching files make a white list. An archive with no files, or with three or
        // more matching ones, is sent as a package.
        if (count == 1 || count == 2) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Uploading white list");
            return install(dev, QX_epe_flow_upload_whitelist);
        }
        QX_dev_log(dev, QX_LOG_DEBUG, "Uploading package %s", name);
        return install(dev, QX_epe_flow_upload_package);
    }
    char *path = QX_epe_build_path(dev, name);
    put_str(dev, QX_EPE_KEY_FILE_PATH, path);
    // An empty file may arrive with a null pointer; a valid pointer with length 0 is stored
    // instead, so the data key takes the same form for every file.
    M_hash_multi_u64_insert_bin(store(dev), QX_EPE_KEY_FILE_DATA, data != nullptr ? data : reinterpret_cast<const uint8_t *>(""), len);
    put_uint(dev, QX_EPE_KEY_FILE_LEN, len);
    QX_dev_log(dev, QX_LOG_DEBUG, "Uploading file %s", path);
    // Freed after the log call, which still prints it; the store has its own copy.
    M_free(path);
    return install(dev, QX_epe_flow_upload_file);
}

QX_result_t e_print(QX_dev_t *dev, const unsigned char *data, size_t len)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (data == nullptr && len > 0)
        return QX_RESULT_INVALIDUSE;
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, true);
    // The data need not end in a NUL, so the copy is bounded by len and terminated here.
    char *text = data != nullptr ? M_strdup_max(reinterpret_cast<const char *>(data), len) : nullptr;
    // Covers null data, a length of 0 and data whose first byte is a NUL.
    if (M_str_isempty(text)) {
        M_free(text);
        QX_dev_log(dev, QX_LOG_PARAMS, "No text to print");
        return QX_RESULT_CANNOTRUN;
    }
    put_str(dev, QX_EPE_KEY_PRINT_TEXT, text);
    // The length is taken from the copy, not from len, because the copy stops at the first NUL: 10
    // bytes with a NUL at index 4 are stored as a length of 4.
    put_uint(dev, QX_EPE_KEY_PRINT_LEN, M_str_len(text));
    M_free(text);
    return install(dev, QX_epe_flow_print);
}

// The answer comes from the device information already held in dev->info, so the result is filled
// in before the flow starts. The reset flow that follows is not what supplies the data.
QX_result_t e_info(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    dev->result = QX_RESULT_SUCCESS;
    M_hash_dict_destroy(dev->result_dict);
    // A duplicate, so that the result and the cached information can be freed independently.
    // Without cached information the result is an empty dictionary, not null.
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    return install(dev, QX_epe_flow_reset);
}

// Answers at once from a fixed table, without a flow or an exchange with the terminal; dev->sm is
// left as it is.
QX_result_t e_loas(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    // Comma-separated text whose first line names the columns. Each row needs the same five fields
    // in that order, and a line end.
    M_hash_dict_insert(dev->result_dict, "loa",
                       "id,termtype,termcaps,addltermcaps,pinbypass\n"
                       "1C,22,E0F8C8,F000F0A001,yes\n"
                       "3C,22,E008C8,6000F0A001,yes\n"
                       "4C,22,E028C8,F000F0A001,yes\n");
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_set_datetime(QX_dev_t *dev, int64_t epoch_s)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, true);
    put_int(dev, QX_EPE_KEY_DATETIME, epoch_s);
    return install(dev, QX_epe_flow_set_datetime);
}

// Also answered at once, from the cached device information. An unknown load identifier is
// returned as an empty value, so the key is present in every successful result.
QX_result_t e_get_loadid(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    const char *id = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "loadid") : nullptr;
    M_hash_dict_insert(dev->result_dict, "loadid", id != nullptr ? id : "");
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_load(QX_dev_t *dev, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_epe_clear_state(dev, false);
    return install(dev, QX_epe_flow_load);
}

QX_result_t e_credentials(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (busy(dev))
        return QX_RESULT_CANNOTRUN;
    QX_epe_clear_state(dev, true);
    return install(dev, QX_epe_flow_get_credentials);
}

// Changes the stored pole text and leaves the sending to a timer. No flow is installed, so it can
// be called while one is running, and dev->sm stays as it is.
QX_result_t e_update_pole(QX_dev_t *dev, const char *text)
{
    QX_epe_data_t *d = data_of(dev);
    if (d == nullptr || dev->driver_store == nullptr)
        return QX_RESULT_INVALIDUSE;
    if (QX_epe_text_unsafe(text))
        return refuse_quote(dev, "Pole text");
    put_bool(dev, QX_EPE_KEY_POLE_IN_USE, true);
    // Empty text clears the pole: the text, the message and the in-use flag set just above are all
    // removed, and the update started below then sends empty values.
    if (M_str_isempty(text)) {
        M_hash_multi_u64_remove(store(dev), QX_EPE_KEY_POLE_TEXT, true);
        M_hash_multi_u64_remove(store(dev), QX_EPE_KEY_MESSAGE, true);
        M_hash_multi_u64_remove(store(dev), QX_EPE_KEY_POLE_IN_USE, true);
    } else {
        // New text is added below what is already there: an old text of "A" and a new one of "B"
        // give "A", a line end and "B", which is then trimmed to the display's lines. The old text
        // belongs to the store, so it is copied into the buffer before put_str replaces it.
        const char *old = get_str(dev, QX_EPE_KEY_POLE_TEXT);
        M_buf_t    *b   = M_buf_create();
        if (!M_str_isempty(old)) {
            M_buf_add_str(b, old);
            M_buf_add_byte(b, '\n');
        }
        M_buf_add_str(b, text);
        char *all   = M_buf_finish_str(b, nullptr);
        char *lines = QX_epe_trim_lines_max(all);
        put_str(dev, QX_EPE_KEY_POLE_TEXT, lines);
        M_free(lines);
        M_free(all);
    }
    // Without a timer or an event loop to run one, the text just stays in the store. The delay of
    // 0 still sends from the callback, not from within this call.
    if (d->pole_update_timer != nullptr || QX_get_event() != nullptr)
        kick(dev, &d->pole_update_timer, pole_update_cb, 0);
    return QX_RESULT_SUCCESS;
}

// Prepares the HTTP headers shared by the device's requests and adds the transport layer that
// suits the connection type. Missing parts of the location fall back to localhost and port 80.
void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    QX_epe_data_t *d = data_of(dev);
    if (d == nullptr || io == nullptr)
        return;
    char     host[256] = {0};
    uint16_t port      = 0;
    // After a failed parse the buffer may hold part of a name; emptying it makes the default below
    // apply.
    if (!zorvane::qx::parse_host_port(dev->location, host, sizeof(host), &port))
        host[0] = '\0';
    if (host[0] == '\0')
        M_str_cpy(host, sizeof(host), "localhost");
    if (port == 0)
        port = 80;
    // The headers are rebuilt for each connection, because the Host value depends on the location;
    // the previous set is freed first.
    M_hash_dict_destroy(d->headers);
    d->headers = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(d->headers, "Connection", "Keep-Alive");
    // Asks for bodies without compression, so they can be used as they arrive.
    M_hash_dict_insert(d->headers, "Accept-Encoding", "identity");
    // Large enough for the longest case: 255 characters of host, a colon, five digits of port and
    // the NUL make 262.
    char hp[300];
    M_snprintf(hp, sizeof(hp), "%s:%u", host, static_cast<unsigned>(port));
    M_hash_dict_insert(d->headers, "Host", hp);
    // Bluetooth connections get the BLE layer, IP and TLS connections the persistent one. Any
    // other type is used as it is.
    if (dev->conn_type == QX_CONN_BLE || dev->conn_type == QX_CONN_BLESRV)
        epe_add_ble_layer(io);
    else if (dev->conn_type == QX_CONN_IP || dev->conn_type == QX_CONN_TLS)
        QX_add_persistent_io_layer(io, dev);
}

void e_setup_io_internal(QX_dev_t *dev, M_io_t *io)
{
    if (dev != nullptr && io != nullptr)
        QX_dev_epe_setup_io_mux(io);
}

void e_op_done(QX_dev_t *dev, uint32_t)
{
    QX_epe_data_t *d = data_of(dev);
    // An exchange whose answer never came (time-out, cancel) leaves the
    // connection in an unknown place: the next request starts on a fresh
    // one instead of waiting for that answer.
    if (d != nullptr && d->response_pending)
        QX_epe_drop_exchange(dev);
    QX_epe_clear_state(dev, false);
}

// ---- framing callbacks ----

bool f_add(QX_dev_t *dev, const unsigned char *msg, size_t len) { return QX_dev_add_write(dev, msg, len, nullptr); }

// Hands over everything buffered as one message in a new parser, which the caller owns. It does
// not check that a whole response has arrived; f_has_pending answers that.
M_parser_t *f_get(QX_dev_t *dev)
{
    if (dev->read_parser == nullptr || M_parser_len(dev->read_parser) == 0)
        return nullptr;
    M_parser_t *p = M_parser_create(M_PARSER_FLAG_NONE);
    // Copied before the consume, since peek points into the buffer that consume releases.
    M_parser_append(p, M_parser_peek(dev->read_parser), M_parser_len(dev->read_parser));
    M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
    return p;
}

bool f_has_read(QX_dev_t *dev) { return dev->read_parser != nullptr && M_parser_len(dev->read_parser) > 0; }

bool f_has_pending(QX_dev_t *dev)
{
    if (!f_has_read(dev))
        return false;
    // A trial parse with no output, made just to learn whether the message is complete. Anything
    // but MOREDATA counts as pending, malformed data included, so that the reader gets to report
    // the error instead of waiting for bytes that will not come.
    M_http_error_t e = M_http_simple_read(nullptr, M_parser_peek(dev->read_parser), M_parser_len(dev->read_parser),
                                          M_HTTP_SIMPLE_READ_LEN_REQUIRED | M_HTTP_SIMPLE_READ_NODECODE_BODY, nullptr);
    return e != M_HTTP_ERROR_MOREDATA;
}

bool f_has_write(QX_dev_t *dev) { return QX_dev_has_write_data(dev); }

void f_clear(QX_dev_t *dev)
{
    QX_epe_data_t *d = data_of(dev);
    // The flag is dropped only when bytes have arrived. With nothing read, the answer is still on
    // its way and must stay marked as outstanding, or it would be taken for the next request's.
    if (d != nullptr && f_has_read(dev))
        d->response_pending = 0;
}

// The data pointer is the callback structure itself, set in QX_dev_create_epe, so this frees the
// whole allocation.
void f_destroy(QX_dev_t *, void *data) { M_free(data); }

QX_dev_funcs_t make_table()
{
    // Value-initialised, so any slot not assigned below is null. Closing and resetting the state
    // share e_reset.
    QX_dev_funcs_t f{};
    f.capabilities       = e_caps;
    f.connected          = e_connected;
    f.open               = e_open;
    f.open_internal      = e_open_ipclient;
    f.open_reboot        = e_open_reboot;
    f.heartbeat          = e_heartbeat;
    f.close              = e_reset;
    f.destroy            = e_destroy;
    f.reboot             = e_reboot;
    f.payment_begin      = e_payment_begin;
    f.payment_start      = e_payment_start;
    f.payment_complete   = e_payment_complete;
    f.nonfinancial_swipe = e_nonfinancial_swipe;
    f.keyed              = e_keyed;
    f.pin                = e_pin;
    f.signature          = e_signature;
    f.input              = e_input;
    f.cardclass          = e_cardclass;
    f.select_amount      = e_select_amount;
    f.select_from_list   = e_select_from_list;
    f.confirm            = e_confirm;
    f.display_string     = e_display_string;
    f.upload_file        = e_upload;
    f.print              = e_print;
    f.info               = e_info;
    f.loas               = e_loas;
    f.set_datetime       = e_set_datetime;
    f.get_loadidentifier = e_get_loadid;
    f.load               = e_load;
    f.get_credentials    = e_credentials;
    f.reset_state        = e_reset;
    f.update_pole        = e_update_pole;
    f.setup_io           = e_setup_io;
    f.setup_io_internal  = e_setup_io_internal;
    f.op_done            = e_op_done;
    return f;
}

// ---- HTTP trace ----

// Headers whose values carry no secret: framing, the peers' names and
// caching. Any other value (authorisation, cookies, the terminal's own
// headers) stays hidden; every header's name is shown.
bool trace_plain_header(const unsigned char *name, size_t len)
{
    static const char *const k_plain[] = { "Content-Type", "Content-Length", "Connection",    "Host",
                                           "User-Agent",   "Accept",         "Accept-Encoding", "Transfer-Encoding",
                                           "Date",         "Server",         "Cache-Control",  "Keep-Alive",
                                           "Pragma",       "Expires",        "Last-Modified" };
    for (const char *h : k_plain) {
        // The name in the trace is not NUL-terminated, so it is compared by length first. That
        // also keeps a header such as "Accept-Foo" from passing as "Accept".
        if (M_str_len(h) == len && M_str_caseeq_max(h, reinterpret_cast<const char *>(name), len))
            return true;
    }
    return false;
}

bool starts_with(const unsigned char *d, size_t len, const char *prefix)
{
    const size_t n = M_str_len(prefix);
    // The length is tested first, so the comparison never reads past the end of the chunk.
    return len >= n && M_mem_eq(d, prefix, n);
}

bool http_head_start(const unsigned char *d, size_t len)
{
    // The methods include their trailing space, so that a longer word with the same beginning does
    // not match; "HTTP/" marks a response.
    static const char *const k_starts[] = { "GET ", "POST ", "PUT ", "DELETE ", "HEAD ", "HTTP/" };
    for (const char *m : k_starts) {
        if (starts_with(d, len, m))
            return true;
    }
    return false;
}

// The message's name for the trace: the method and the path below
// "/cgi-bin/" without its query, or "HTTP" and the status code.
void add_http_name(M_buf_t *names, const unsigned char *line, size_t len)
{
    if (M_buf_len(names) != 0)
        M_buf_add_str(names, "; ");
    size_t sp = 0;
    while (sp < len && line[sp] != ' ')
        sp++;
    if (starts_with(line, len, "HTTP/")) {
        M_buf_add_str(names, "HTTP");
        // Copies the space and the three digits after it: in "HTTP/1.1 200 OK" the space is at 8,
        // so indexes 8 to 11 are added and the name reads "HTTP 200".
        for (size_t i = sp; i < len && i < sp + 4; i++)
            M_buf_add_byte(names, static_cast<char>(line[i]));
        return;
    }
    M_buf_add_bytes(names, line, sp);
    size_t at = sp + 1;
    // The 9 is the length of "/cgi-bin/". For "POST /cgi-bin/variable/set?x=1 HTTP/1.1" the path
    // starts at 5, moves on to 14 and ends at the question mark, which gives "POST variable/set".
    if (at < len && starts_with(line + at, len - at, "/cgi-bin/"))
        at += 9;
    M_buf_add_byte(names, ' ');
    while (at < len && line[at] != '?' && line[at] != ' ')
        M_buf_add_byte(names, static_cast<char>(line[at++]));
}

// Each HTTP message in the chunk: its request or status line, every header
// name, the values of the headers above, the line ends; the body (its
// length in the name) and anything not recognised as the head of a
// message stay hidden.
void trace_feed(QX_dev_t *, M_io_trace_type_t, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    M_buf_t *names = M_buf_create();
    size_t   i     = 0;
    // One round per message. A chunk that starts in the middle of a body does not match a head, so
    // the loop is not entered and nothing of it is shown.
    while (i < len && http_head_start(data + i, len - i)) {
        uint64_t clen      = 0;
        bool     have_clen = false;
        bool     first     = true;
        bool     ended     = false;
        while (i < len) {
            size_t eol = i;
            while (eol < len && data[eol] != '\n')
                eol++;
            if (eol == len)
                break; // a line cut off by the end of the chunk
            // The end of the line without its CR. The eol > i test keeps a bare line feed from
            // looking at the byte before the line.
            size_t end = eol > i && data[eol - 1] == '\r' ? eol - 1 : eol;
            // An empty line closes the head; i then stands on the first byte of the body.
            if (end == i) {
                QX_trace_view_show(view, i, eol + 1 - i);
                i     = eol + 1;
                ended = true;
                break;
            }
            if (first) {
                add_http_name(names, data + i, end - i);
                QX_trace_view_show(view, i, eol + 1 - i);
                first = false;
            } else {
                size_t colon = i;
                while (colon < end && data[colon] != ':')
                    colon++;
                // The value starts after the colon and any spaces. In "Cookie: abc" the colon is
                // at 6, v is 8 and end is 11, so "Cookie: " and the line end are shown while "abc"
                // stays hidden.
                size_t v = colon < end ? colon + 1 : end;
                while (v < end && data[v] == ' ')
                    v++;
                QX_trace_view_show(view, i, v - i);
                QX_trace_view_show(view, end, eol + 1 - end);
                if (colon < end && trace_plain_header(data + i, colon - i))
                    QX_trace_view_show(view, v, end - v);
                if (colon - i == 14 &&
                    M_str_caseeq_max("Content-Length", reinterpret_cast<const char *>(data + i), 14)) {
                    // At most 23 bytes are copied into the zeroed buffer, so it stays terminated.
                    // The largest 64-bit number has 20 digits and fits.
                    char num[24] = "";
                    M_mem_copy(num, data + v, end - v < sizeof(num) - 1 ? end - v : sizeof(num) - 1);
                    have_clen = M_str_to_uint64_ex(num, M_str_len(num), 10, &clen, nullptr) == M_STR_INT_SUCCESS;
                }
            }
            i = eol + 1;
        }
        if (!ended)
            break;
        // The body is limited to what the chunk holds: a length of 500 with 120 bytes left counts
        // as 120. Without a usable Content-Length, the rest of the chunk is taken as the body.
        const size_t body = have_clen && clen < len - i ? static_cast<size_t>(clen) : len - i;
        if (body != 0)
            M_bprintf(names, " body %zu", body);
        // Skips the body, so that another message directly behind it in the same chunk is
        // recognised as well.
        i += body;
    }
    // The terminator makes the buffer usable as a C string and counts towards its length, so a
    // length of 1 means that no message was named and the chunk is labelled "body".
    M_buf_add_byte(names, '\0');
    QX_trace_view_set_type(view, M_buf_len(names) > 1 ? M_buf_peek(names) : "body");
    M_buf_cancel(names);
}

} // namespace

extern "C" {

bool QX_dev_create_epe(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    dev->driver_data                  = QX_epe_data_create();
    dev->funcs                        = make_table();
    dev->write_queueing               = 1;
    // After a reboot the first attempt waits 15 seconds; 600 further attempts one second apart add
    // about ten minutes for the terminal to come back.
    dev->reboot_info.first_delay_ms   = 15000;
    dev->reboot_info.retry_delay_ms   = 1000;
    dev->reboot_info.max_attempts     = 600;
    dev->reboot_info.keep_retrying    = 1;
    QX_dev_set_trace_feed(dev, trace_feed);
    auto *mf                          = static_cast<QX_messaging_funcs_t *>(M_malloc_zero(sizeof(QX_messaging_funcs_t)));
    // The structure is its own callback data, which lets f_destroy free it without knowing the
    // device.
    mf->data                          = mf;
    mf->destroy                       = f_destroy;
    mf->add_message                   = f_add;
    mf->get_message                   = f_get;
    mf->has_read_messages             = f_has_read;
    mf->has_read_messages_pending     = f_has_pending;
    mf->has_write_messages            = f_has_write;
    mf->clear_pending_messages        = f_clear;
    dev->messaging                    = mf;
    return true;
}

const char *QX_dev_model_epe(void) { return "Equinox LUXE 6200m/8500i"; }
const char *QX_dev_manuf_epe(void) { return "Equinox"; }
int         QX_dev_messaging_type_epe(void) { return QX_MESSAGING_CALLBACKS; }
uint32_t    QX_dev_conns_epe(void) { return QX_CONN_IP | QX_CONN_TLS | QX_CONN_IPCLIENT; }
// No device is at hand here, so the model is unknown and the wider of the two masks is returned.
// QX_dev_epe_caps gives the mask for a particular device.
uint32_t    QX_dev_generic_capabilities_epe(void) { return k_caps_6000; }

QX_service_uuids QX_dev_ble_uuids_epe(void)
{
    // The list ends with a null entry and is static, so the caller must not free it.
    static const char *const uuids[] = {"0001", "0002", "0003", nullptr};
    return uuids;
}

// Capabilities follow the model held in the driver data. Without driver data, or with a model that
// is neither of the two, the result is 0, meaning no capabilities.
uint32_t QX_dev_epe_caps(QX_dev_t *dev)
{
    QX_epe_data_t *d = QX_epe_data(dev);
    if (d == nullptr)
        return 0;
    switch (d->model) {
        case QX_EPE_MODEL_LUXE6000:
            return k_caps_6000;
        case QX_EPE_MODEL_LUXE8000:
            return k_caps_8000;
        default:
            return 0;
    }
}

bool QX_dev_epe_register(void)
{
    // Value-initialised, so descriptor fields not set below are zero. Registration links
    // QX_EPE_DEV_TYPE to these functions, with QX_dev_create_epe as the way to set up a device.
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_epe;
    d.messaging_type       = QX_dev_messaging_type_epe;
    d.conns                = QX_dev_conns_epe;
    d.model                = QX_dev_model_epe;
    d.manuf                = QX_dev_manuf_epe;
    d.generic_capabilities = QX_dev_generic_capabilities_epe;
    d.ble_uuids            = QX_dev_ble_uuids_epe;
    return QX_dev_register_type(QX_EPE_DEV_TYPE, &d);
}

} // extern "C"
