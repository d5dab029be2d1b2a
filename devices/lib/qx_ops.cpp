// Public device operations: each stores its arguments in the handle's
// parameter store on the caller's thread and hands its loop half to the
// event loop; the loop half starts the operation and calls the driver slot.
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_life.h>

#include <cstring>

using namespace zorvane::qx;

namespace {

// Ten mebibytes, 10 * 1024 * 1024. The path form of the upload reads at most one byte more than
// this, so a file exactly at the limit is told apart from one beyond it.
constexpr size_t k_max_upload = 10485760;

using fill_fn = void (*)(M_hash_multi_t *, const void *);

// Caller's half: checks, stores the arguments, queues the loop half.
template <typename F>
QX_result_t hand_over(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk, QX_op_start_handler half, F &&fill,
                      QX_result_t busy = QX_RESULT_OPRUNNING)
{
    // The outcome of an operation comes back through cb, so a call without one is refused here,
    // before the mutex or the parameter store is touched.
    if (dev == nullptr || cb == nullptr)
        return QX_RESULT_INVALIDUSE;
    // Held from the busy test until the start is queued. Otherwise two callers could both find no
    // pending start and overwrite each other's arguments, or the loop half could read a store that
    // is still being filled.
    M_thread_mutex_lock(dev->param_lock);
    // A handle has one parameter store, so one start can be pending at a time. The second caller
    // gets the busy code and the arguments of the first stay untouched.
    if (dev->tasks.op_start != nullptr) {
        M_thread_mutex_unlock(dev->param_lock);
        return busy;
    }
    // The old store goes as a whole, together with whatever it owns through destroy functions, so
    // no key of an earlier operation can show up in this one. It may be null already, since
    // side_answer() leaves it so.
    M_hash_multi_destroy(dev->params);
    dev->params = M_hash_multi_create(0);
    fill(dev->params);
    // These two keys go into the store for each operation, after its own arguments; loop_half
    // reads them back by the same keys. The null destroy function leaves both pointers the
    // caller's.
    M_hash_multi_u64_insert_vp(dev->params, QX_PARAM_DONE_CB, reinterpret_cast<void *>(cb), nullptr);
    M_hash_multi_u64_insert_vp(dev->params, QX_PARAM_THUNK, thunk, nullptr);
    // What is returned is the result of queuing alone. Errors that the loop half or the driver
    // finds later are reported through cb.
    QX_result_t r = QX_enqueue_op_start(dev, half);
    M_thread_mutex_unlock(dev->param_lock);
    return r;
}

// For operations without arguments. A store is still created for them, because the callback and
// thunk travel in it.
auto no_args = [](M_hash_multi_t *) {};

// Loop half: takes the parameter-store mutex and the callback; false when a
// cancel came first (the operation has then been ended with CANCEL).
struct loop_half {
    // The handle whose param_lock this object holds. The pointers that s(), p() and bin() return
    // lead into its store and stay good until that store is destroyed.
    QX_dev_t      *dev;
    // Stays null when the handle has no parameter store.
    QX_dev_done_cb cb    = nullptr;
    void          *thunk = nullptr;
    // When false the handler has to return at once without run(), as the caller would otherwise be
    // answered a second time.
    bool           live  = false;

    // Built first in a loop half, after the event type test. The mutex is then held while the
    // driver slot runs, which keeps stored strings and buffers in place for that call and makes
    // hand_over() on other threads wait.
    explicit loop_half(void *arg) : dev(static_cast<QX_dev_t *>(arg))
    {
        M_thread_mutex_lock(dev->param_lock);
        void *c = nullptr;
        // Callback and thunk are fetched before the cancel test, because that test needs them to
        // answer a canceled caller.
        if (dev->params != nullptr) {
            M_hash_multi_u64_get_vp(dev->params, QX_PARAM_DONE_CB, &c);
            M_hash_multi_u64_get_vp(dev->params, QX_PARAM_THUNK, &thunk);
        }
        cb   = reinterpret_cast<QX_dev_done_cb>(c);
        live = !QX_dev_op_start_canceled(dev, cb, thunk);
    }
    // Releases the mutex on whichever return the handler takes, including the early one for a
    // canceled start.
    ~loop_half()
    {
        if (locked)
            M_thread_mutex_unlock(dev->param_lock);
    }
    // Ends the hold on the parameter store early (before answering the
    // caller, whose callback may take locks the caller holds around its
    // own device calls).
    void unlock()
    {
        // The flag keeps the destructor from unlocking a mutex that was already given up here.
        if (locked)
            M_thread_mutex_unlock(dev->param_lock);
        locked = false;
    }
    // Starts as true because the constructor body takes the mutex unconditionally.
    bool locked = true;
    // A copy would unlock the same mutex a second time when it is destroyed.
    loop_half(const loop_half &)            = delete;
    loop_half &operator=(const loop_half &) = delete;

    // A missing key reads as 0, so a handler can't tell it from a stored 0. The handlers cast many
    // of these values to 32 bits, which loses nothing where the caller's half stored a uint32_t.
    uint64_t u(uint64_t key) const
    {
        uint64_t v = 0;
        if (dev->params != nullptr)
            M_hash_multi_u64_get_uint(dev->params, key, &v);
        return v;
    }
    // Signed counterpart of u(), for the timeout and the language, which the caller's halves store
    // with the matching signed insert.
    int64_t i(uint64_t key) const
    {
        int64_t v = 0;
        if (dev->params != nullptr)
            M_hash_multi_u64_get_int(dev->params, key, &v);
        return v;
    }
    // A missing flag reads as false.
    bool b(uint64_t key) const
    {
        bool v = false;
        if (dev->params != nullptr)
            M_hash_multi_u64_get_bool(dev->params, key, &v);
        return v;
    }
    // Null means that the caller passed no text, since insert_text() stores nothing then; an empty
    // string comes back as an empty string. Handlers therefore log the value through M_str_safe()
    // or M_str_len(), both of which accept null.
    const char *s(uint64_t key) const
    {
        const char *v = nullptr;
        if (dev->params != nullptr)
            M_hash_multi_u64_get_str(dev->params, key, &v);
        return v;
    }
    // Hands out the stored pointer itself. An object stored with a destroy function, such as the
    // item list or the load, remains owned by the store and must not be freed by the handler.
    void *p(uint64_t key) const
    {
        void *v = nullptr;
        if (dev->params != nullptr)
            M_hash_multi_u64_get_vp(dev->params, key, &v);
        return v;
    }
    // The length is cleared first, so a missing key gives null together with 0 and not a stale
    // length.
    const uint8_t *bin(uint64_t key, size_t *len) const
    {
        const uint8_t *v = nullptr;
        *len             = 0;
        if (dev->params != nullptr)
            M_hash_multi_u64_get_bin(dev->params, key, &v, len);
        return v;
    }
    // Last step of an ordinary loop half, for failures as well as successes: the start result goes
    // on together with the callback, so a handler that skipped it would leave the caller without
    // an answer.
    void run(QX_result_t r) { QX_enqueue_op_start_run(dev, cb, r, thunk); }
    // Records the error text and yields the result code in one expression. It does not end the
    // operation; the handler still has to pass the code to run().
    QX_result_t refuse(const char *error)
    {
        QX_dev_set_error(dev, error);
        return QX_RESULT_INVALIDUSE;
    }
};

// The lower-case words are also the values stored under "needs_reboot" in the result dictionary,
// so changing them changes what callers read, not just the log.
const char *yes_no(bool v)
{
    return v ? "yes" : "no";
}
// Used for log text alone.
const char *YES_NO(bool v)
{
    return v ? "YES" : "NO";
}

// Has the signature the parameter store expects of a destroy function, so a stored list is freed
// together with the store.
void free_list_str(void *p)
{
    M_list_str_destroy(static_cast<M_list_str_t *>(p));
}
// The same for a stored load.
void free_load(void *p)
{
    QX_load_destroy(static_cast<QX_load_t *>(p));
}

// Null is left out of the store, so that s() later returns null for it. An empty string is stored
// and stays distinguishable from no text.
void insert_text(M_hash_multi_t *h, uint64_t key, const char *v)
{
    if (v != nullptr)
        M_hash_multi_u64_insert_str(h, key, v);
}

// Card class names of the device card-class bits, joined by "|".
void cardclass_names(uint32_t bits, char *out, size_t len)
{
    // The table order sets the order of the names: bits 0x11 give "CREDIT|GIFT" and 0x06 gives
    // "DEBIT|EBTCB". All five joined take 29 characters, which fits the 64-byte buffer of the
    // caller.
    static constexpr struct {
        uint32_t    bit;
        const char *name;
    } names[] = {{0x1, "CREDIT"}, {0x2, "DEBIT"}, {0x4, "EBTCB"}, {0x8, "EBTFS"}, {0x10, "GIFT"}};
    // Terminated before anything is appended, because M_str_cat() needs a string to extend and the
    // loop takes an empty out as the sign that no name has been written yet.
    out[0] = '\0';
    // "NONE" stands for a value of exactly 0. A value with just bits outside the table, such as
    // 0x20, leaves the text empty.
    if (bits == 0) {
        M_str_cpy(out, len, "NONE");
        return;
    }
    for (const auto &n : names) {
        if ((bits & n.bit) == 0)
            continue;
        if (out[0] != '\0')
            M_str_cat(out, len, "|");
        M_str_cat(out, len, n.name);
    }
}

// A text search through the hex digits that ignores case; the data is not parsed. Either of the
// two sequences, anywhere in the string, counts as offline.
bool is_offline_icc(const char *icc)
{
    return M_str_casestr(icc, "8A025A33") != nullptr || M_str_casestr(icc, "8A025933") != nullptr;
}

} // namespace

/* ---- tip and cash-back presets ------------------------------------------------- */

namespace zorvane::qx {

// Presets of a "|" list: the first six entries only; digits become amounts,
// "o" or "other" allow another amount, anything else is skipped.
void parse_presets(const char *text, M_list_u64_t *presets, bool *other)
{
    *other = false;
    // The flag has been cleared by now, so empty or null text gives no other amount and leaves the
    // list as it was.
    if (M_str_isempty(text))
        return;
    size_t num   = 0;
    char **parts = M_str_explode_str('|', text, &num);
    // The limit counts positions, not accepted amounts. "5||10|other|abc|20|25" gives 5, 10 and 20
    // with other set: the empty entry and "abc" use up two of the six places, and 25 is the
    // seventh entry and is not looked at.
    for (size_t i = 0; i < num && i < 6; i++) {
        const char *e = parts[i];
        if (M_str_isempty(e))
            continue;
        // Case is ignored, so "O" and "Other" count too. The word takes up a position but adds
        // nothing to the list.
        if (M_str_caseeq(e, "o") || M_str_caseeq(e, "other")) {
            *other = true;
            continue;
        }
        // Nineteen digits are at most 9999999999999999999, below the 64-bit maximum of
        // 18446744073709551615, so the conversion can't overflow. The digits-only test drops signs
        // and decimal points: "-5" and "2.5" are skipped.
        if (std::strlen(e) <= 19 && M_str_isnum(e))
            M_list_u64_insert(presets, M_str_to_uint64(e));
    }
    M_str_explode_free(parts, num);
}

} // namespace zorvane::qx

/* ---- loop halves --------------------------------------------------------------- */

void QX_event_payment_begin_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Shows the pattern of the loop halves that start an operation: read the arguments, start and log
// the operation, check them, call the driver slot, keep the callbacks on success, and pass the
// result to run() in each case.
void QX_event_payment_begin_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    // Tasks and timers reach a handler as this event type. Testing it before loop_half is built
    // means that another event neither takes the mutex nor uses up the pending start.
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    // Read before QX_op_start() because the values are part of its log text.
    auto     tt  = static_cast<uint32_t>(h.u(QX_PARAM_TRANTYPE));
    uint64_t amt = h.u(QX_PARAM_AMOUNT);
    auto     ifs = static_cast<uint32_t>(h.u(QX_PARAM_IFACES));
    QX_result_t r = QX_op_start(h.dev, 12, "payment begin", "type: %s, amount: %llu, interfaces: %s",
                                QX_trantype_to_str(QX_LANG_ENGLISH, static_cast<int>(tt)),
                                static_cast<unsigned long long>(amt), QX_interface_to_string(ifs));
    if (r == QX_RESULT_SUCCESS) {
        // The checks come after the start, so a refusal takes the same way through run() as a
        // driver error. Unlike payment start, this operation does not accept an amount of 0.
        if (ifs == 0)
            r = h.refuse("No interfaces selected");
        else if (amt == 0)
            r = h.refuse("Amount cannot be 0");
        else
            r = h.dev->funcs.payment_begin(h.dev, tt, amt, ifs);
    }
    if (r == QX_RESULT_SUCCESS) {
        // Kept on the handle once the driver has accepted the operation, so a failed start leaves
        // the earlier callbacks in place. Both share the thunk of the done callback. While the
        // slot itself runs, the handle still has the earlier ones.
        h.dev->status_cb       = reinterpret_cast<QX_dev_status_cb>(h.p(QX_PARAM_STATUS_CB));
        h.dev->status_thunk    = h.thunk;
        h.dev->extselect_cb    = reinterpret_cast<QX_dev_extselect_cb>(h.p(QX_PARAM_EXTSELECT_CB));
        h.dev->extselect_thunk = h.thunk;
    }
    h.run(r);
}

void QX_event_payment_start_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Works like payment begin, with a quick-remove flag and a timeout in addition, and with 0 allowed
// as the amount.
void QX_event_payment_start_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    auto     tt  = static_cast<uint32_t>(h.u(QX_PARAM_TRANTYPE));
    uint64_t amt = h.u(QX_PARAM_AMOUNT);
    bool     qr  = h.b(QX_PARAM_QUICKREMOVE);
    auto     ifs = static_cast<uint32_t>(h.u(QX_PARAM_IFACES));
    int64_t  to  = h.i(QX_PARAM_TIMEOUT_MS);
    // A zero-amount purchase only checks the card: it never waits for the
    // host's answer with the card in.
    if (amt == 0 && tt == 1 && !qr) {
        // With type 1, amount 0 and the flag false, the flag becomes true before the start is
        // logged, so the log and the driver both see the changed value. Other types keep what the
        // caller asked for.
        qr = true;
        // The store gets the new value too, so that a later reader of the parameter does not find
        // the caller's original flag.
        M_hash_multi_u64_insert_bool(h.dev->params, QX_PARAM_QUICKREMOVE, true);
    }
    QX_result_t r = QX_op_start(h.dev, 13, "payment start",
                                "type: %s, amount: %llu, quick_remove: %s, interfaces: %s, timeout: %lldms",
                                QX_trantype_to_str(QX_LANG_ENGLISH, static_cast<int>(tt)),
                                static_cast<unsigned long long>(amt), yes_no(qr), QX_interface_to_string(ifs),
                                static_cast<long long>(to));
    if (r == QX_RESULT_SUCCESS) {
        // The interface mask is the one argument checked here. Amount and timeout go to the driver
        // unchanged, including a zero or negative timeout.
        if (ifs == 0)
            r = h.refuse("No interfaces selected");
        else
            r = h.dev->funcs.payment_start(h.dev, tt, amt, qr, ifs, to);
    }
    if (r == QX_RESULT_SUCCESS) {
        h.dev->status_cb       = reinterpret_cast<QX_dev_status_cb>(h.p(QX_PARAM_STATUS_CB));
        h.dev->status_thunk    = h.thunk;
        h.dev->extselect_cb    = reinterpret_cast<QX_dev_extselect_cb>(h.p(QX_PARAM_EXTSELECT_CB));
        h.dev->extselect_thunk = h.thunk;
    }
    h.run(r);
}

void QX_event_payment_continue_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Passes the amount and the debit choice on without checking them; whatever the driver slot
// returns becomes the start result.
void QX_event_payment_continue_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    uint64_t amt   = h.u(QX_PARAM_AMOUNT);
    bool     debit = h.b(QX_PARAM_ISDEBIT);
    QX_result_t r  = QX_op_start(h.dev, 15, "payment continue", "amount: %llu, isdebit: %s",
                                 static_cast<unsigned long long>(amt), YES_NO(debit));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.payment_continue(h.dev, amt, debit);
    if (r == QX_RESULT_SUCCESS) {
        // These replace the callbacks kept by the earlier payment step, even by null: a caller
        // that still wants status reports has to pass its callback again with this step.
        h.dev->status_cb       = reinterpret_cast<QX_dev_status_cb>(h.p(QX_PARAM_STATUS_CB));
        h.dev->status_thunk    = h.thunk;
        h.dev->extselect_cb    = reinterpret_cast<QX_dev_extselect_cb>(h.p(QX_PARAM_EXTSELECT_CB));
        h.dev->extselect_thunk = h.thunk;
    }
    h.run(r);
}

void QX_event_payment_complete_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Settles whether the outcome counts as offline and hands that to the driver beside the card data,
// so the driver need not search the data itself.
void QX_event_payment_complete_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *icc = h.s(QX_PARAM_ICCTLV);
    // Just the length goes into this line; the content is logged separately, at detail level.
    QX_result_t r   = QX_op_start(h.dev, 16, "payment complete", "icc: <%zu bytes>", M_str_len(icc));
    if (r == QX_RESULT_SUCCESS) {
        bool offline = true;
        // The caller's half turns null into an empty string, so both forms end up here. The
        // offline flag keeps its initial true.
        if (M_str_isempty(icc)) {
            QX_dev_log(h.dev, QX_LOG_INFO, "Complete has no icc data, assume failed to connect or quick chip");
            // One of the two sequences is_offline_icc() looks for, so the data agrees with the
            // flag. The literal outlives the call, which matters because icc otherwise points into
            // the parameter store.
            icc = "8A025A33";
        } else {
            offline = is_offline_icc(icc);
        }
        // Comes after the substitution, so the log shows the data that the driver really gets.
        QX_dev_log_tlv_str(h.dev, QX_LOG_DETAIL, icc);
        r = h.dev->funcs.payment_complete(h.dev, icc, offline);
    }
    if (r == QX_RESULT_SUCCESS) {
        // This step takes no external-selection callback, so the one kept on the handle is left
        // alone.
        h.dev->status_cb    = reinterpret_cast<QX_dev_status_cb>(h.p(QX_PARAM_STATUS_CB));
        h.dev->status_thunk = h.thunk;
    }
    h.run(r);
}

void QX_event_keyed_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// No argument is checked here. The driver decides which combinations of type, amount and
// verification it takes.
void QX_event_keyed_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    auto     tt  = static_cast<uint32_t>(h.u(QX_PARAM_TRANTYPE));
    uint64_t amt = h.u(QX_PARAM_AMOUNT);
    auto     ver = static_cast<uint32_t>(h.u(QX_PARAM_KEYEDVERIFY));
    QX_result_t r = QX_op_start(h.dev, 18, "keyed", "trantype: %s, amount: %llu, verify: %s",
                                QX_trantype_to_str(QX_LANG_ENGLISH, static_cast<int>(tt)),
                                static_cast<unsigned long long>(amt), QX_keyedverify_to_string(ver));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.keyed(h.dev, tt, amt, ver);
    h.run(r);
}

void QX_event_pin_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The account may be null when the caller gave none, and the driver gets it as such. The log shows
// its length, not its digits.
void QX_event_pin_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *acct = h.s(QX_PARAM_ACCOUNT);
    auto        pt   = static_cast<uint32_t>(h.u(QX_PARAM_PINTYPE));
    QX_result_t r = QX_op_start(h.dev, 19, "pin", "account: <%zu bytes>, type: %s", M_str_len(acct),
                                QX_pin_type_to_string(static_cast<int>(pt)));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.pin(h.dev, acct, pt);
    h.run(r);
}

void QX_event_input_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The input type goes to the driver without a range check.
void QX_event_input_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    auto        it = static_cast<uint32_t>(h.u(QX_PARAM_INPUTTYPE));
    QX_result_t r  = QX_op_start(h.dev, 21, "input", "type: %s", QX_inputtype_to_str(static_cast<int>(it)));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.input(h.dev, it);
    h.run(r);
}

void QX_event_cardclass_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
void QX_event_cardclass_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    auto cc = static_cast<uint32_t>(h.u(QX_PARAM_CARDCLASS));
    // Filled before the start because the names are its log text; an empty selection is logged as
    // "NONE" and refused afterwards.
    char names[64];
    cardclass_names(cc, names, sizeof(names));
    QX_result_t r = QX_op_start(h.dev, 22, "card class", "classes: %s", names);
    if (r == QX_RESULT_SUCCESS)
        r = cc == 0 ? h.refuse("card class selection list cannot be empty") : h.dev->funcs.cardclass(h.dev, cc);
    h.run(r);
}

void QX_event_select_amount_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The presets come from the configuration loaded on the handle, not from the caller. They are
// parsed, logged in cleaned form and lent to the driver for the length of the slot call.
void QX_event_select_amount_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    auto        kind = static_cast<uint32_t>(h.u(QX_PARAM_SELAMT_KIND));
    auto        tt   = static_cast<uint32_t>(h.u(QX_PARAM_TRANTYPE));
    uint64_t    amt  = h.u(QX_PARAM_AMOUNT);
    // Kind 1 selects the tip percentages; any other value falls to the cash-back list.
    const char *text = QX_load_get_configfield(h.dev->load, kind == 1 ? QX_LOAD_CONFIG_TIPPERCENT
                                                                      : QX_LOAD_CONFIG_CASHBACK);
    QX_result_t r;
    // The operation is started even though there is nothing to offer, so the attempt is logged and
    // answered the usual way. If the start itself fails, its own code is kept in place of
    // DEVICENOTLOADED.
    if (M_str_isempty(text)) {
        r = QX_op_start(h.dev, 23, "select amount", "%s", "");
        if (r == QX_RESULT_SUCCESS)
            r = QX_RESULT_DEVICENOTLOADED;
        h.run(r);
        return;
    }
    // An unsorted list, so the amounts keep the order of the configuration text and duplicates
    // stay. Text without a usable entry, such as "abc", still reaches the driver, with an empty
    // list and other false.
    M_list_u64_t *presets = M_list_u64_create(M_LIST_U64_NONE);
    bool          other   = false;
    parse_presets(text, presets, &other);
    M_buf_t *desc = M_buf_create();
    // The log line is rebuilt from the parsed values, so it shows what was kept: "5|abc|o" is
    // logged as "5|other".
    for (size_t i = 0; i < M_list_u64_len(presets); i++) {
        if (i != 0)
            M_buf_add_byte(desc, '|');
        M_buf_add_uint(desc, M_list_u64_at(presets, i));
    }
    // The bar is needed just when an amount comes before it; with no amounts the text is plain
    // "other".
    if (other)
        M_buf_add_str(desc, M_list_u64_len(presets) != 0 ? "|other" : "other");
    // Finishing uses up the buffer and returns a string that has to be released with M_free().
    char *d = M_buf_finish_str(desc, nullptr);
    r       = QX_op_start(h.dev, 23, "select amount", "%s", d);
    M_free(d);
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.select_amount(h.dev, kind, tt, amt, presets, other);
    // The list belongs to this handler and goes away as soon as the slot has returned, so a driver
    // that needs the amounts later must copy them during the call.
    M_list_u64_destroy(presets);
    h.run(r);
}

void QX_event_select_from_list_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Logs the usable items and counts them, then lends the stored list to the driver.
void QX_event_select_from_list_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *title = h.s(QX_PARAM_TEXT);
    auto       *items = static_cast<M_list_str_t *>(h.p(QX_PARAM_ITEMS));
    // Without a title, or with an empty one, the device's text for message 94 takes its place, in
    // the log as well as for the driver.
    if (M_str_isempty(title))
        title = QX_msg_to_string_dev(h.dev, 94);
    M_buf_t *joined = M_buf_create();
    size_t   n      = 0;
    // n counts the items that have text, and empty ones are left out of the log line. The list
    // itself is not changed: the driver gets it with its empty items still at their positions.
    for (size_t i = 0; items != nullptr && i < M_list_str_len(items); i++) {
        const char *it = M_list_str_at(items, i);
        if (M_str_isempty(it))
            continue;
        if (n++ != 0)
            M_buf_add_byte(joined, '|');
        M_buf_add_str(joined, it);
    }
    char       *j = M_buf_finish_str(joined, nullptr);
    QX_result_t r = QX_op_start(h.dev, 24, "select list", "title: %s, items: %s", M_str_safe(title), j);
    M_free(j);
    // Decided by n and not by the list length, so a list holding nothing but empty strings is
    // refused as well.
    if (r == QX_RESULT_SUCCESS)
        r = n == 0 ? h.refuse("No items to select from") : h.dev->funcs.select_from_list(h.dev, title, items);
    h.run(r);
}

void QX_event_confirm_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// At least one of the two messages has text, because the caller's half checks that. The other may
// be null, which is logged as empty but passed to the driver as null.
void QX_event_confirm_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *msg  = h.s(QX_PARAM_TEXT);
    const char *lmsg = h.s(QX_PARAM_LONGTEXT);
    auto        tt   = static_cast<uint32_t>(h.u(QX_PARAM_TRANTYPE));
    uint64_t    amt  = h.u(QX_PARAM_AMOUNT);
    QX_result_t r    = QX_op_start(h.dev, 25, "confirm", "Message: %s, Long Message: %s -- trantype: %s, amount: %llu",
                                   M_str_safe(msg), M_str_safe(lmsg),
                                   QX_trantype_to_str(QX_LANG_ENGLISH, static_cast<int>(tt)),
                                   static_cast<unsigned long long>(amt));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.confirm(h.dev, msg, lmsg, tt, amt);
    h.run(r);
}

void QX_event_load_e2e_keys_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The package content stays out of the log; its length and the reload flag are recorded.
void QX_event_load_e2e_keys_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *pkg    = h.s(QX_PARAM_E2E_PACKAGE);
    bool        reload = h.b(QX_PARAM_RELOAD);
    QX_result_t r = QX_op_start(h.dev, 26, "e2e load", "Package: <%zu bytes>, reload: %s", M_str_len(pkg),
                                YES_NO(reload));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.load_e2e_keys(h.dev, pkg, reload);
    h.run(r);
}

void QX_event_load_ms_keys_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Each of the three keys may be null, meaning that the caller gave none. The log records their
// lengths and not the keys.
void QX_event_load_ms_keys_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *pk = h.s(QX_PARAM_PINKEY);
    // This parameter key serves two operations: here it holds the MAC key, in MAC verify the MAC
    // to check. That works because hand_over() builds a fresh store for each call.
    const char *mk = h.s(QX_PARAM_MACKEY_OR_MAC);
    const char *dk = h.s(QX_PARAM_DATAKEY);
    QX_result_t r  = QX_op_start(h.dev, 27, "master/session key load",
                                 "pin: <%zu bytes>, mac: <%zu byte>, dec: <%zu bytes>", M_str_len(pk), M_str_len(mk),
                                 M_str_len(dk));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.load_ms_keys(h.dev, pk, mk, dk);
    h.run(r);
}

void QX_event_macgen_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The key may be null here, while the data has text because the caller's half insists on it.
void QX_event_macgen_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *key = h.s(QX_PARAM_MACKEY);
    const char *md  = h.s(QX_PARAM_MACDATA);
    bool        enh = h.b(QX_PARAM_MACENHANCED);
    QX_result_t r   = QX_op_start(h.dev, 28, "MAC generate", "key: <%zu bytes>, macdata: <%zu bytes>, enhanced: %s",
                                  M_str_len(key), M_str_len(md), enh ? "TRUE" : "FALSE");
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.macgen(h.dev, key, md, enh);
    h.run(r);
}

void QX_event_macverify_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Data and MAC have been checked for text by the caller's half; the key may be null. The driver
// does the comparison, and its result is passed on.
void QX_event_macverify_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *key = h.s(QX_PARAM_MACKEY);
    const char *md  = h.s(QX_PARAM_MACDATA);
    const char *mac = h.s(QX_PARAM_MACKEY_OR_MAC);
    QX_result_t r   = QX_op_start(h.dev, 30, "MAC verify", "key: <%zu bytes>, macdata: <%zu bytes>, mac: <%zu bytes>",
                                  M_str_len(key), M_str_len(md), M_str_len(mac));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.macverify(h.dev, key, md, mac);
    h.run(r);
}

void QX_event_display_string_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Null text is logged as empty but reaches the driver as null.
void QX_event_display_string_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *text = h.s(QX_PARAM_TEXT);
    QX_result_t r    = QX_op_start(h.dev, 31, "display string", "Message: %s", M_str_safe(text));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.display_string(h.dev, text);
    h.run(r);
}

void QX_event_display_approval_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The card type goes to the driver unchecked.
void QX_event_display_approval_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    auto        ct = static_cast<uint32_t>(h.u(QX_PARAM_CARDTYPE));
    QX_result_t r  = QX_op_start(h.dev, 32, "display approval", "Cardtype: %s", QX_cardtype_to_str(ct));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.display_approval(h.dev, ct);
    h.run(r);
}

void QX_event_upload_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Serves both upload calls. Text under the path key means that the file has to be read here;
// otherwise the bytes are expected in the store.
void QX_event_upload_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    const char *path  = h.s(QX_PARAM_UPLOAD_PATH);
    const char *dname = h.s(QX_PARAM_DEVFILENAME);
    QX_result_t r;
    if (!M_str_isempty(path)) {
        r = QX_op_start(h.dev, 33, "upload file", "filename: %s, filename (device): %s", path, M_str_safe(dname));
        if (r == QX_RESULT_SUCCESS) {
            unsigned char *data = nullptr;
            size_t         len  = 0;
            // A file of 10485760 bytes is accepted and one of 10485761 is not. Too large and
            // unreadable both end as NOTFOUND. The read happens in the loop half, so the file must
            // still be there when the start runs.
            if (M_fs_file_read_bytes(path, k_max_upload + 1, &data, &len) != M_FS_ERROR_SUCCESS ||
                len > k_max_upload) {
                r = QX_RESULT_NOTFOUND;
            } else {
                r = h.dev->funcs.upload_file(h.dev, data, len, dname);
            }
            // Runs after the driver's call as well as after a failed read, where data may still be
            // null. A driver that sends the file in pieces afterwards needs its own copy.
            M_free(data);
        }
    } else {
        // These bytes belong to the parameter store and are not freed here. A path call whose path
        // is null or empty also arrives here, with no data and a length of 0.
        size_t         len  = 0;
        const uint8_t *data = h.bin(QX_PARAM_DATA, &len);
        r = QX_op_start(h.dev, 33, "upload file data", "Data len: %zu bytes, filename (device): %s", len,
                        M_str_safe(dname));
        if (r == QX_RESULT_SUCCESS)
            r = h.dev->funcs.upload_file(h.dev, data, len, dname);
    }
    h.run(r);
}

void QX_event_print_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The bytes are lent from the parameter store; null data comes with a length of 0.
void QX_event_print_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    size_t         len  = 0;
    const uint8_t *data = h.bin(QX_PARAM_DATA, &len);
    QX_result_t    r    = QX_op_start(h.dev, 34, "print", "Data len: %zu bytes", len);
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.print(h.dev, data, len);
    h.run(r);
}

void QX_event_datetime_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
void QX_event_datetime_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    // The clock is read when the start runs and not when the caller asks, so time spent waiting in
    // the queue does not make the value older.
    auto        ts = static_cast<int64_t>(M_time());
    QX_result_t r  = QX_op_start(h.dev, 38, "Set datetime", "ts: %lld", static_cast<long long>(ts));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.set_datetime(h.dev, ts);
    h.run(r);
}

void QX_event_load_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The full-load flag is passed through; what is to be loaded is not an argument, so the driver has
// to find it on the handle.
void QX_event_load_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    bool        full = h.b(QX_PARAM_FULLLOAD);
    QX_result_t r    = QX_op_start(h.dev, 40, "device load", "Full load: %s", YES_NO(full));
    if (r == QX_RESULT_SUCCESS)
        r = h.dev->funcs.load(h.dev, full);
    h.run(r);
}

void QX_event_capabilities_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// The answer is known within the start itself: the slot returns a number and not a result code, so
// a successful start stays successful.
void QX_event_capabilities_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    QX_result_t r = QX_op_start(h.dev, 0, "device capabilities", "%s", "");
    if (r == QX_RESULT_SUCCESS) {
        // Sixteen bytes hold the largest 32-bit value, 4294967295, with its terminator.
        char num[16];
        M_snprintf(num, sizeof(num), "%u", h.dev->funcs.capabilities(h.dev));
        M_hash_dict_insert(h.dev->result_dict, "capabilities", num);
    }
    h.run(r);
}

void QX_event_needs_reboot_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
void QX_event_needs_reboot_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    QX_result_t r = QX_op_start(h.dev, 0, "needs reboot", "%s", "");
    if (r == QX_RESULT_SUCCESS) {
        // Answered from the handle, without a driver call. Any non-zero value counts as yes.
        bool need = h.dev->needs_reboot != 0;
        QX_dev_log(h.dev, QX_LOG_PARAMS, "%s", need ? "Dev NEEDs reboot" : "Dev does NOT need reboot");
        M_hash_dict_insert(h.dev->result_dict, "needs_reboot", yes_no(need));
    }
    h.run(r);
}

void QX_event_set_language_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
void QX_event_set_language_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    auto        lang    = static_cast<int>(h.i(QX_PARAM_LANGUAGE));
    bool        tranonly = h.b(QX_PARAM_LANG_TRANONLY);
    QX_result_t r = QX_op_start(h.dev, 1, "set language", "Setting %s language to %s",
                                tranonly ? "transaction" : "default", QX_lang_to_string(lang));
    if (r == QX_RESULT_SUCCESS) {
        // Set before the slot is called, because the slot gets just the handle and no language
        // argument. The current language changes in both cases, and the default follows unless the
        // change is for the transaction alone.
        QX_dev_set_current_language(h.dev, lang);
        if (!tranonly)
            QX_dev_set_default_language(h.dev, lang);
        r = h.dev->funcs.set_language(h.dev);
    }
    h.run(r);
}

// Declares and defines a loop half that passes its number, its name and the handle to the generic
// handler. It builds no loop_half and so takes no mutex itself. It suits operations whose caller's
// half stores nothing but the callback and thunk.
#define QX_GENERIC_HALF(fn, slot, name)                                                                            \
    void fn(M_event_t *, M_event_type_t type, M_io_t *, void *arg);                                                \
    void fn(M_event_t *, M_event_type_t type, M_io_t *, void *arg)                                                 \
    {                                                                                                              \
        if (type == M_EVENT_TYPE_OTHER)                                                                            \
            QX_event_generic_cb(slot, name, static_cast<QX_dev_t *>(arg));                                         \
    }

// The numbers come from the same series as those given to QX_op_start() and none is used by a
// handler written out above: 14 lies between payment start, 13, and payment continue, 15.
QX_GENERIC_HALF(QX_event_payment_start_cancel_cb, 14, "payment start cancel")
QX_GENERIC_HALF(QX_event_nonfinancial_swipe_cb, 17, "nonfinancial swipe")
QX_GENERIC_HALF(QX_event_signature_cb, 20, "signature")
QX_GENERIC_HALF(QX_event_info_cb, 35, "device info")
QX_GENERIC_HALF(QX_event_condition_cb, 36, "condition")
QX_GENERIC_HALF(QX_event_loas_cb, 37, "loas")
QX_GENERIC_HALF(QX_event_loadidentifier_cb, 39, "get device load identifier")
QX_GENERIC_HALF(QX_event_get_credentials_cb, 41, "get credentials")
QX_GENERIC_HALF(QX_event_remove_card_cb, 42, "remove card")
QX_GENERIC_HALF(QX_event_reset_state_cb, 43, "Clear state")
QX_GENERIC_HALF(QX_event_read_barcode_cb, 45, "read barcode")
QX_GENERIC_HALF(QX_event_cashdrawer_open_cb, 46, "open cash drawer")
QX_GENERIC_HALF(QX_event_heartbeat_cb, 8, "heartbeat")

/* ---- operations beside the stack ---------------------------------------------- */

void QX_event_delay_op_start_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Does by hand what other halves leave to QX_op_start() and run(), since no driver slot is
// involved: it tests the state, clears the pending start, and then either answers at once or arms
// a timer.
void QX_event_delay_op_start_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    uint64_t ms = h.u(QX_PARAM_DELAY_MS);
    QX_dev_log_op_start(h.dev, "delay", "Delay for %llu ms", static_cast<unsigned long long>(ms));
    // io_lock is taken while param_lock is held. The get-load functions below nest them in the
    // same order; reversing it in one place could deadlock two threads.
    M_thread_mutex_lock(h.dev->io_lock);
    // Both states are copied under one hold of the lock, so the decision below rests on a single
    // moment.
    bool running = h.dev->op_running != 0;
    bool open    = h.dev->io != nullptr && h.dev->opened;
    M_thread_mutex_unlock(h.dev->io_lock);
    // The delay, callback and thunk have been copied out by now, so nothing below needs the store.
    M_hash_multi_destroy(h.dev->params);
    h.dev->params = nullptr;
    // Clears the pending start that hand_over() tests. param_lock is still held, so no new start
    // can be queued before this handler is done.
    timer_drop(&h.dev->tasks.op_start);
    // With an operation running on a device that is also not open, OPRUNNING is the answer, as it
    // is tested first.
    if (running || !open) {
        QX_result_t r = running ? QX_RESULT_OPRUNNING : QX_RESULT_NOTOPEN;
        QX_dev_log_op_start_result(h.dev, r, false);
        h.cb(r, nullptr, h.thunk);
        return;
    }
    // Callback, running mark and result are in place before the timer is armed, so the timer's
    // handler finds a complete operation however short the delay is.
    QX_push_cbs(h.dev, h.cb, h.thunk);
    set_op_running(h.dev, true);
    h.dev->result = QX_RESULT_SUCCESS;
    // The wait is left to the event loop, so neither the caller nor the loop's thread is blocked
    // by it.
    timer_kick(h.dev, &h.dev->delay_timer, QX_event_delay_cb, ms);
    QX_dev_log_op_start_result(h.dev, QX_RESULT_SUCCESS, true);
}

namespace {

// Pole and external-selection updates run beside a running operation and
// answer at once.
void side_answer(loop_half &h, QX_result_t r)
{
    // Frees the strings, lists and loads the handler has read, so this function comes after their
    // last use.
    M_hash_multi_destroy(h.dev->params);
    h.dev->params = nullptr;
    // Done before the callback, so that a callback which starts another operation does not meet
    // its own call as still pending.
    timer_drop(&h.dev->tasks.op_start);
    QX_dev_done_cb cb    = h.cb;
    void          *thunk = h.thunk;
    h.unlock();
    // These updates have no result values, hence the null dictionary.
    cb(r, nullptr, thunk);
}

} // namespace

void QX_event_update_pole_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Does not go through QX_op_start() or test for a running operation, so the pole can change in the
// middle of a payment. The result of the slot goes straight to the caller.
void QX_event_update_pole_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    QX_result_t r;
    // A handle on its way down is refused before its driver is called.
    if (h.dev->closing || h.dev->destroying) {
        r = QX_RESULT_INVALIDUSE;
    } else {
        const char *text = h.s(QX_PARAM_TEXT);
        QX_dev_log(h.dev, QX_LOG_INFO, "Update pole display: %s", M_str_safe(text));
        // A driver may leave this slot empty; the caller is then told that the function is not
        // supported.
        r = h.dev->funcs.update_pole != nullptr ? h.dev->funcs.update_pole(h.dev, text)
                                                : QX_RESULT_FUNCNOTSUPPORTED;
    }
    side_answer(h, r);
}

void QX_event_update_extselect_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Hands the customer's choice to an operation already under way: the answer is put on the handle
// and the state machine is queued to look at it.
void QX_event_update_extselect_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    QX_result_t r = QX_RESULT_SUCCESS;
    if (h.dev->closing || h.dev->destroying) {
        r = QX_RESULT_INVALIDUSE;
    } else {
        const char *answer = h.s(QX_PARAM_TEXT);
        QX_dev_log(h.dev, QX_LOG_INFO, "Update customer input: %s", M_str_safe(answer));
        // The handle owns its answer and needs its own copy, because side_answer() destroys the
        // store that holds the original. An answer not yet picked up is replaced by the newer one.
        M_free(h.dev->extselect_answer);
        h.dev->extselect_answer = M_strdup(answer);
        // Queued after the answer is in place, so the state machine can't wake up to the old one.
        QX_enqueue_run_sm(h.dev);
    }
    side_answer(h, r);
}

void QX_event_set_ld_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Installs new load data on the handle or merges it into what is there, depending on the caller's
// flag.
void QX_event_set_ld_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    loop_half h(arg);
    if (!h.live)
        return;
    QX_result_t r = QX_RESULT_SUCCESS;
    if (h.dev->closing || h.dev->destroying) {
        r = QX_RESULT_INVALIDUSE;
    } else {
        QX_dev_log(h.dev, QX_LOG_INFO, "set ld");
        // Still owned by the parameter store, which frees it through free_load() when
        // side_answer() destroys it.
        auto *load = static_cast<QX_load_t *>(h.p(QX_PARAM_LOAD));
        if (h.b(QX_PARAM_LOAD_MERGE)) {
            QX_load_merge(&h.dev->load, load);
        } else {
            QX_load_destroy(h.dev->load);
            // A second copy is needed: keeping the stored pointer would leave the handle with
            // freed memory once the store is gone.
            h.dev->load = QX_load_duplicate(load);
        }
    }
    side_answer(h, r);
}

void QX_event_get_ld_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg);
// Gives the handle's load to the caller. It takes the mutex by hand in place of loop_half and
// answers without a driver call.
void QX_event_get_ld_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    M_thread_mutex_lock(dev->param_lock);
    void *c     = nullptr;
    void *thunk = nullptr;
    if (dev->params != nullptr) {
        M_hash_multi_u64_get_vp(dev->params, QX_PARAM_DONE_CB, &c);
        M_hash_multi_u64_get_vp(dev->params, QX_PARAM_THUNK, &thunk);
    }
    auto        cb = reinterpret_cast<QX_dev_done_cb>(c);
    QX_result_t r  = QX_RESULT_SUCCESS;
    QX_dev_log_op_start(dev, "Get ld", nullptr);
    if (!dev->engine->queued_cancel) {
        M_thread_mutex_lock(dev->io_lock);
        if (dev->op_running)
            r = QX_RESULT_OPRUNNING;
        else if (dev->io == nullptr || !dev->opened)
            r = QX_RESULT_NOTOPEN;
        M_thread_mutex_unlock(dev->io_lock);
    }
    dev->engine->queued_cancel = false;
    // The callback and thunk are in locals by now, so the store and the pending start can go
    // before the caller is answered.
    M_hash_multi_destroy(dev->params);
    dev->params = nullptr;
    timer_drop(&dev->tasks.op_start);
    // Released before the callback, so the caller may hand over another operation from inside it.
    M_thread_mutex_unlock(dev->param_lock);
    // The load travels in the dictionary argument of the common callback type. The receiver has to
    // cast it back to a load, must not use it as a dictionary, and must not free it, because the
    // handle goes on using it.
    if (cb != nullptr)
        cb(r, reinterpret_cast<M_hash_dict_t *>(dev->load), thunk);
}

/* ---- caller's halves ----------------------------------------------------------- */

QX_result_t QX_dev_op_sart_cb_generic(QX_dev_t *dev, QX_dev_done_cb cb, QX_op_start_handler handler, void *thunk)
{
    // Queues a loop half chosen by the caller, with no arguments beyond callback and thunk. Note
    // that handler and thunk are in the opposite order from hand_over().
    return hand_over(dev, cb, thunk, handler, no_args);
}

QX_result_t QX_dev_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces,
                                 QX_dev_done_cb cb, QX_dev_status_cb status_cb, QX_dev_extselect_cb extselect_cb,
                                 void *thunk)
{
    // Capturing by reference works because hand_over() runs the function before it returns, while
    // the caller's arguments still exist. The other halves rely on this as well.
    return hand_over(dev, cb, thunk, QX_event_payment_begin_cb, [&](M_hash_multi_t *p) {
        M_hash_multi_u64_insert_uint(p, QX_PARAM_TRANTYPE, trantype);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_AMOUNT, amount);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_IFACES, ifaces);
        M_hash_multi_u64_insert_vp(p, QX_PARAM_STATUS_CB, reinterpret_cast<void *>(status_cb), nullptr);
        M_hash_multi_u64_insert_vp(p, QX_PARAM_EXTSELECT_CB, reinterpret_cast<void *>(extselect_cb), nullptr);
    });
}

QX_result_t QX_dev_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick_remove,
                                 uint32_t ifaces, int64_t timeout_ms, QX_dev_done_cb cb, QX_dev_status_cb status_cb,
                                 QX_dev_extselect_cb extselect_cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_payment_start_cb, [&](M_hash_multi_t *p) {
        M_hash_multi_u64_insert_uint(p, QX_PARAM_TRANTYPE, trantype);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_AMOUNT, amount);
        M_hash_multi_u64_insert_bool(p, QX_PARAM_QUICKREMOVE, quick_remove);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_IFACES, ifaces);
        // Stored as signed, to match the signed read in the loop half.
        M_hash_multi_u64_insert_int(p, QX_PARAM_TIMEOUT_MS, timeout_ms);
        M_hash_multi_u64_insert_vp(p, QX_PARAM_STATUS_CB, reinterpret_cast<void *>(status_cb), nullptr);
        M_hash_multi_u64_insert_vp(p, QX_PARAM_EXTSELECT_CB, reinterpret_cast<void *>(extselect_cb), nullptr);
    });
}

// A cancel is queued like an operation of its own, so it too gets OPRUNNING while an earlier start
// is still waiting for its loop half.
QX_result_t QX_dev_payment_start_cancel(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_payment_start_cancel_cb, no_args);
}

QX_result_t QX_dev_payment_continue(QX_dev_t *dev, uint64_t amount, bool is_debit, QX_dev_done_cb cb,
                                    QX_dev_status_cb status_cb, QX_dev_extselect_cb extselect_cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_payment_continue_cb, [&](M_hash_multi_t *p) {
        M_hash_multi_u64_insert_uint(p, QX_PARAM_AMOUNT, amount);
        M_hash_multi_u64_insert_bool(p, QX_PARAM_ISDEBIT, is_debit);
        // Null is stored as well, and on success it clears the callback kept on the handle.
        M_hash_multi_u64_insert_vp(p, QX_PARAM_STATUS_CB, reinterpret_cast<void *>(status_cb), nullptr);
        M_hash_multi_u64_insert_vp(p, QX_PARAM_EXTSELECT_CB, reinterpret_cast<void *>(extselect_cb), nullptr);
    });
}

QX_result_t QX_dev_payment_complete(QX_dev_t *dev, const char *icc, QX_dev_done_cb cb, QX_dev_status_cb status_cb,
                                    void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_payment_complete_cb, [&](M_hash_multi_t *p) {
        // Null becomes an empty string, which the loop half takes as an answer without card data.
        M_hash_multi_u64_insert_str(p, QX_PARAM_ICCTLV, M_str_safe(icc));
        M_hash_multi_u64_insert_vp(p, QX_PARAM_STATUS_CB, reinterpret_cast<void *>(status_cb), nullptr);
    });
}

QX_result_t QX_dev_nonfinancial_swipe(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_nonfinancial_swipe_cb, no_args);
}

QX_result_t QX_dev_keyed(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t verify, QX_dev_done_cb cb,
                         void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_keyed_cb, [&](M_hash_multi_t *p) {
        M_hash_multi_u64_insert_uint(p, QX_PARAM_TRANTYPE, trantype);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_AMOUNT, amount);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_KEYEDVERIFY, verify);
    });
}

QX_result_t QX_dev_pin(QX_dev_t *dev, const char *account, uint32_t pin_type, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_pin_cb, [&](M_hash_multi_t *p) {
        // A null account is left out of the store, and the loop half then passes null to the
        // driver.
        insert_text(p, QX_PARAM_ACCOUNT, account);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_PINTYPE, pin_type);
    });
}

QX_result_t QX_dev_signature(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_signature_cb, no_args);
}

QX_result_t QX_dev_input(QX_dev_t *dev, uint32_t input_type, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_input_cb,
                     [&](M_hash_multi_t *p) { M_hash_multi_u64_insert_uint(p, QX_PARAM_INPUTTYPE, input_type); });
}

QX_result_t QX_dev_cardclass(QX_dev_t *dev, uint32_t classes, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_cardclass_cb,
                     [&](M_hash_multi_t *p) { M_hash_multi_u64_insert_uint(p, QX_PARAM_CARDCLASS, classes); });
}

// The caller names the kind of amount but not the choices; the loop half takes those from the
// loaded configuration.
QX_result_t QX_dev_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t trantype, uint64_t amount,
                                 QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_select_amount_cb, [&](M_hash_multi_t *p) {
        M_hash_multi_u64_insert_uint(p, QX_PARAM_SELAMT_KIND, kind);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_TRANTYPE, trantype);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_AMOUNT, amount);
    });
}

QX_result_t QX_dev_select_from_list(QX_dev_t *dev, const char *title, const M_list_str_t *items, QX_dev_done_cb cb,
                                    void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_select_from_list_cb, [&](M_hash_multi_t *p) {
        insert_text(p, QX_PARAM_TEXT, title);
        // The caller may free its list once this returns, so the store gets its own. A null list
        // becomes an empty one, and the refusal for having no items then comes through the
        // callback.
        M_list_str_t *copy = items != nullptr ? M_list_str_duplicate(items) : M_list_str_create(M_LIST_STR_NONE);
        // The destroy function makes the store the owner of the copy.
        M_hash_multi_u64_insert_vp(p, QX_PARAM_ITEMS, copy, free_list_str);
    });
}

QX_result_t QX_dev_confirm(QX_dev_t *dev, const char *message, const char *long_message, uint32_t trantype,
                           uint64_t amount, QX_dev_done_cb cb, void *thunk)
{
    // Refused on the spot: the caller gets the code as the return value and the callback is not
    // called. One of the two messages is enough.
    if (M_str_isempty(message) && M_str_isempty(long_message))
        return QX_RESULT_INVALIDUSE;
    return hand_over(dev, cb, thunk, QX_event_confirm_cb, [&](M_hash_multi_t *p) {
        insert_text(p, QX_PARAM_TEXT, message);
        insert_text(p, QX_PARAM_LONGTEXT, long_message);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_TRANTYPE, trantype);
        M_hash_multi_u64_insert_uint(p, QX_PARAM_AMOUNT, amount);
    });
}

QX_result_t QX_dev_confirm_msg(QX_dev_t *dev, uint64_t message_id, uint32_t trantype, uint64_t amount,
                               QX_dev_done_cb cb, void *thunk)
{
    // The text is looked up on the caller's thread at the time of the call, so a language change
    // that runs later does not affect it. A message without text is refused by the check in
    // QX_dev_confirm().
    return QX_dev_confirm(dev, QX_msg_to_string_dev(dev, message_id), nullptr, trantype, amount, cb, thunk);
}

QX_result_t QX_dev_load_e2e_keys(QX_dev_t *dev, const char *package, bool reload, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_load_e2e_keys_cb, [&](M_hash_multi_t *p) {
        insert_text(p, QX_PARAM_E2E_PACKAGE, package);
        M_hash_multi_u64_insert_bool(p, QX_PARAM_RELOAD, reload);
    });
}

// Checks the PIN and MAC keys before anything is queued, so a wrong length is reported by the
// return value. The data key is passed on as given.
QX_result_t QX_dev_load_ms_keys(QX_dev_t *dev, const char *pin_key, const char *mac_key, const char *data_key,
                                QX_dev_done_cb cb, void *thunk)
{
    // A PIN or MAC key is single length (16 hex digits) or double length
    // with its check value (32 + 8); none at all leaves that key alone.
    auto key_len_ok = [](const char *k) {
        // Null counts as length 0. Lengths 16 and 40 pass; 32, a double-length key without its
        // check value, does not.
        size_t n = M_str_len(k);
        return n == 0 || n == 16 || n == 40;
    };
    if (!key_len_ok(pin_key) || !key_len_ok(mac_key))
        return QX_RESULT_INVALIDUSE;
    return hand_over(dev, cb, thunk, QX_event_load_ms_keys_cb, [&](M_hash_multi_t *p) {
        insert_text(p, QX_PARAM_PINKEY, pin_key);
        insert_text(p, QX_PARAM_MACKEY_OR_MAC, mac_key);
        insert_text(p, QX_PARAM_DATAKEY, data_key);
    });
}

QX_result_t QX_dev_macgen(QX_dev_t *dev, const char *key, const char *macdata, bool enhanced, QX_dev_done_cb cb,
                          void *thunk)
{
    // Data is required, while the key may be missing and is then null for the driver.
    if (M_str_isempty(macdata))
        return QX_RESULT_INVALIDUSE;
    return hand_over(dev, cb, thunk, QX_event_macgen_cb, [&](M_hash_multi_t *p) {
        insert_text(p, QX_PARAM_MACKEY, key);
        insert_text(p, QX_PARAM_MACDATA, macdata);
        M_hash_multi_u64_insert_bool(p, QX_PARAM_MACENHANCED, enhanced);
    });
}

QX_result_t QX_dev_macverify(QX_dev_t *dev, const char *key, const char *macdata, const char *mac,
                             QX_dev_done_cb cb, void *thunk)
{
    size_t kl = M_str_len(key);
    // Here a key has 16 digits or is absent; the 40-digit form that key loading accepts is
    // refused. Data and MAC must both have text.
    if ((kl != 0 && kl != 16) || M_str_isempty(macdata) || M_str_isempty(mac))
        return QX_RESULT_INVALIDUSE;
    return hand_over(dev, cb, thunk, QX_event_macverify_cb, [&](M_hash_multi_t *p) {
        insert_text(p, QX_PARAM_MACKEY, key);
        insert_text(p, QX_PARAM_MACDATA, macdata);
        insert_text(p, QX_PARAM_MACKEY_OR_MAC, mac);
    });
}

QX_result_t QX_dev_display_string(QX_dev_t *dev, const char *text, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_display_string_cb,
                     [&](M_hash_multi_t *p) { insert_text(p, QX_PARAM_TEXT, text); });
}

QX_result_t QX_dev_display_message(QX_dev_t *dev, uint64_t message_id, QX_dev_done_cb cb, void *thunk)
{
    const char *text = QX_msg_to_string_dev(dev, message_id);
    // A message without text is shown as an empty string, where QX_dev_confirm_msg() refuses it.
    return QX_dev_display_string(dev, text != nullptr ? text : "", cb, thunk);
}

QX_result_t QX_dev_display_approval(QX_dev_t *dev, uint32_t cardtype, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_display_approval_cb,
                     [&](M_hash_multi_t *p) { M_hash_multi_u64_insert_uint(p, QX_PARAM_CARDTYPE, cardtype); });
}

// Stores the path and does not open the file. A missing or oversized file is therefore reported
// through the callback and not by the return value.
QX_result_t QX_dev_upload_file(QX_dev_t *dev, const char *path, const char *dev_filename, QX_dev_done_cb cb,
                               void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_upload_cb, [&](M_hash_multi_t *p) {
        insert_text(p, QX_PARAM_UPLOAD_PATH, path);
        insert_text(p, QX_PARAM_DEVFILENAME, dev_filename);
    });
}

QX_result_t QX_dev_upload_file_data(QX_dev_t *dev, const unsigned char *data, size_t len, const char *dev_filename,
                                    QX_dev_done_cb cb, void *thunk)
{
    // No path is stored, and its absence is what makes the shared loop half take the bytes from
    // the store.
    return hand_over(dev, cb, thunk, QX_event_upload_cb, [&](M_hash_multi_t *p) {
        insert_text(p, QX_PARAM_DEVFILENAME, dev_filename);
        // With null data the length is forced to 0, so a wrong length from the caller can't make
        // the store read from a null pointer.
        M_hash_multi_u64_insert_bin(p, QX_PARAM_DATA, data, data != nullptr ? len : 0);
    });
}

QX_result_t QX_dev_print(QX_dev_t *dev, const unsigned char *data, size_t len, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_print_cb, [&](M_hash_multi_t *p) {
        // Null data is stored with a length of 0, whatever length the caller gave.
        M_hash_multi_u64_insert_bin(p, QX_PARAM_DATA, data, data != nullptr ? len : 0);
    });
}

QX_result_t QX_dev_info(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_info_cb, no_args);
}
QX_result_t QX_dev_condition(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_condition_cb, no_args);
}
QX_result_t QX_dev_loas(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_loas_cb, no_args);
}
// Takes no time value, because the loop half reads the clock itself.
QX_result_t QX_dev_set_datetime(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_datetime_cb, no_args);
}
QX_result_t QX_dev_get_loadidentifier(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_loadidentifier_cb, no_args);
}
QX_result_t QX_dev_load(QX_dev_t *dev, bool full, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_load_cb,
                     [&](M_hash_multi_t *p) { M_hash_multi_u64_insert_bool(p, QX_PARAM_FULLLOAD, full); });
}
QX_result_t QX_dev_get_credentials(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_get_credentials_cb, no_args);
}
QX_result_t QX_dev_remove_card(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_remove_card_cb, no_args);
}
QX_result_t QX_dev_reset_state(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_reset_state_cb, no_args);
}
QX_result_t QX_dev_read_barcode(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_read_barcode_cb, no_args);
}
QX_result_t QX_dev_cashdrawer_open(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_cashdrawer_open_cb, no_args);
}
QX_result_t QX_dev_heartbeat(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_heartbeat_cb, no_args);
}
// The number arrives as decimal text under "capabilities" in the callback's result dictionary.
QX_result_t QX_dev_capabilities(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_capabilities_cb, no_args);
}
// The answer arrives as "yes" or "no" under "needs_reboot" in the callback's result dictionary.
QX_result_t QX_dev_needs_reboot(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_needs_reboot_cb, no_args);
}

QX_result_t QX_dev_set_language(QX_dev_t *dev, int lang, bool transaction_only, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_set_language_cb, [&](M_hash_multi_t *p) {
        // The language is a signed int, so it is stored and read back with the signed functions.
        M_hash_multi_u64_insert_int(p, QX_PARAM_LANGUAGE, lang);
        M_hash_multi_u64_insert_bool(p, QX_PARAM_LANG_TRANONLY, transaction_only);
    });
}

// Returns as soon as the delay is queued; the end of the wait is reported through cb.
QX_result_t QX_dev_delay(QX_dev_t *dev, uint64_t ms, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_delay_op_start_cb,
                     [&](M_hash_multi_t *p) { M_hash_multi_u64_insert_uint(p, QX_PARAM_DELAY_MS, ms); });
}

// A running operation is no obstacle to this call, but a start still waiting in the queue is.
// CANNOTRUN marks that case, so the caller does not take it for the OPRUNNING of ordinary
// operations.
QX_result_t QX_dev_update_pole(QX_dev_t *dev, const char *text, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_update_pole_cb,
                     [&](M_hash_multi_t *p) { insert_text(p, QX_PARAM_TEXT, text); }, QX_RESULT_CANNOTRUN);
}

// Uses CANNOTRUN in the same way: the answer was not queued, and the caller may offer it again
// once the pending start has run.
QX_result_t QX_dev_update_extselect(QX_dev_t *dev, const char *answer, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_update_extselect_cb,
                     [&](M_hash_multi_t *p) { insert_text(p, QX_PARAM_TEXT, answer); }, QX_RESULT_CANNOTRUN);
}

QX_result_t QX_dev_set_ld(QX_dev_t *dev, const QX_load_t *load, bool merge, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_set_ld_cb, [&](M_hash_multi_t *p) {
        M_hash_multi_u64_insert_bool(p, QX_PARAM_LOAD_MERGE, merge);
        // Duplicated inside the fill function, which runs after the null and busy checks, so a
        // refused call makes no copy that would need freeing. The caller keeps its own load.
        M_hash_multi_u64_insert_vp(p, QX_PARAM_LOAD, QX_load_duplicate(load), free_load);
    });
}

// The callback gets the load cast to the dictionary type and has to cast it back. The device must
// be open and idle, otherwise the result is an error.
QX_result_t QX_dev_get_ld(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk)
{
    return hand_over(dev, cb, thunk, QX_event_get_ld_cb, no_args);
}

// Reads the load without the event loop, and just for a handle that has no connection and is not
// open; an open device is served by QX_dev_get_ld(). The pointer is borrowed, and goes bad when a
// later set-load call replaces the load.
QX_result_t QX_dev_get_ld_direct(QX_dev_t *dev, const QX_load_t **load)
{
    if (dev == nullptr)
        return QX_RESULT_INVALIDUSE;
    QX_result_t r = QX_RESULT_SUCCESS;
    M_thread_mutex_lock(dev->param_lock);
    // Taken after param_lock, in the same order as in the loop halves. Both are needed: one guards
    // the pending start, the other the connection state.
    M_thread_mutex_lock(dev->io_lock);
    // A pending start is tested first, because it may be about to replace the load or open the
    // device. On an error *load is left as it was, and a null load pointer turns the call into a
    // mere test.
    if (dev->tasks.op_start != nullptr)
        r = QX_RESULT_OPRUNNING;
    else if (dev->io != nullptr || dev->opened)
        r = QX_RESULT_INVALIDUSE;
    else if (load != nullptr)
        *load = dev->load;
    M_thread_mutex_unlock(dev->io_lock);
    M_thread_mutex_unlock(dev->param_lock);
    return r;
}
