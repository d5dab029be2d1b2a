// RBA and UPP driver: creation, the driver table and its entry points, the
// failure routine, parameter-store clearing, the type descriptors and the
// per-device abilities. One source; the UPP entry points are the same
// templates built for the UPP variant.
#include "devices/drivers/rba/flow/qx_rba_flow.h"
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/rba/qx_rba_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/base.h>
#include <quarnix/formats.h>
#include <zorvane/qx_icc.h>

namespace zorvane::rba {

namespace {

using builder_t = M_state_machine_t *(*)(void);

// Null stands for two cases: no device, and a device whose driver data has not been allocated or
// is already destroyed. Callers test the one result before they touch model, firmware or the
// timer.
QX_dev_rba_t *priv_of(QX_dev_t *dev)
{
    return dev == nullptr ? nullptr : static_cast<QX_dev_rba_t *>(dev->driver_data);
}

// Turns the compile-time flag of the templates into the variant value that the shared helpers take
// as an ordinary argument.
template <bool U> constexpr variant var = U ? variant::upp : variant::rba;

// Builders by variant.
#define QX_RBA_PICK(name)                                                                                              \
    template <bool U> builder_t b_##name() { return U ? QX_dev_upp_flow_##name : QX_dev_rba_flow_##name; }
// For each operation in the list this defines b_<name><U>(), which returns the address of the
// builder and does not call it. machine_of() calls it later and uses that address as its key. An
// operation added to the list therefore needs both a QX_dev_rba_flow_ and a QX_dev_upp_flow_
// function.
QX_RBA_FLOW_BUILDERS(QX_RBA_PICK)
#undef QX_RBA_PICK

void set_result_ap(QX_dev_t *dev, bool upp, QX_result_t code, const char *fmt, va_list ap) M_PRINTF(4, 0);
// Shared body of the two public variadic setters, which own the va_list and end it after the call.
// The code is stored before the format is looked at, so an empty format changes the result and
// leaves the earlier error text in place.
void set_result_ap(QX_dev_t *dev, bool upp, QX_result_t code, const char *fmt, va_list ap)
{
    if (dev == nullptr)
        return;
    dev->result = code;
    if (M_str_isempty(fmt))
        return;
    char text[512];
    M_vsnprintf(text, sizeof(text), fmt, ap);
    QX_dev_set_error(dev, text);
    QX_dev_log(dev, QX_LOG_INFO, upp ? "UPP error message: %s" : "RBA error message: %s", text);
}

// Form for plain text inside the templates. The text goes through "%s", so a percent sign in it is
// not read as a format. With null text the code alone is set, and nothing is logged.
template <bool U> void set_result(QX_dev_t *dev, QX_result_t code, const char *text)
{
    if (text == nullptr) {
        if (dev != nullptr)
            dev->result = code;
        return;
    }
    if (U)
        QX_dev_upp_set_result(dev, code, "%s", text);
    else
        QX_dev_rba_set_result(dev, code, "%s", text);
}

// The "13." amount message of the operation's type and amount (keys 5, 7).
template <bool U> bool format_amount(QX_dev_t *dev, M_buf_t *buf)
{
    if (dev == nullptr || buf == nullptr || dev->driver_store == nullptr)
        return false;
    // Both start at zero, so a key that was not stored counts as type 0 or amount 0 and is passed
    // on to amount_message(), which decides whether the type is usable.
    uint64_t type = 0, amount = 0;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_TRANTYPE, &type);
    M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_AMOUNT, &amount);
    const QX_dev_rba_t *p = priv_of(dev);
    // Without driver data the firmware is passed as 0. A refusal here also sets INVALIDUSE and a
    // text on the device, while the early return above leaves the device's result as it was.
    if (!amount_message(buf, var<U>, static_cast<uint32_t>(type), amount, p != nullptr ? p->firmware : 0,
                        QX_icc_gen_qc_placeholder_amount(dev))) {
        set_result<U>(dev, QX_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return false;
    }
    return true;
}

// The pole line of the sale (type and amount) under keys 22 and 21.
template <bool U> bool gen_pole(QX_dev_t *dev)
{
    // The model decides through can_pole(). On false the store is unchanged, so any pole text
    // already in it stays there.
    const QX_dev_rba_t *p = priv_of(dev);
    if (p == nullptr || dev->driver_store == nullptr || !can_pole(var<U>, p->model))
        return false;
    char *text = QX_dev_rba_gen_type_amount_message(dev);
    // The message is null when there is neither a type text nor an amount, and for type 9. An
    // empty string is stored then, so the text of an earlier sale does not remain under the key.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_POLE_TEXT, text != nullptr ? text : "");
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_POLE_VAR, 120);
    M_free(text);
    return true;
}

// Keys of the partial clear, in the order they go.
constexpr uint64_t k_partial_keys[] = {20, 1,  16, 2,  7,  8,  10, 14, 15, 21, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                       33, 34, 35, 36, 37, 38, 39, 40, 41, 45, 46, 47, 48, 49, 50, 51,
                                       54, 55};
// A full clear removes these as well as the partial list. Key 5, the type, is here while key 7,
// the amount, is in the partial list: after a partial clear the sale still knows its type, but the
// amount has to be stored again, as e_payment_continue() does.
constexpr uint64_t k_full_keys[]    = {5, 17, 18, 19, 4};

// Keys in neither list survive both kinds of clear. The true passed to the remove calls has the
// stored value destroyed too, which is how the list copies and the key dictionary stored with a
// free function are released.
void clear_state(QX_dev_t *dev, bool full)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return;
    if (full) {
        for (uint64_t k : k_full_keys)
            M_hash_multi_u64_remove(dev->driver_store, k, true);
    }
    for (uint64_t k : k_partial_keys)
        M_hash_multi_u64_remove(dev->driver_store, k, true);
}

// Keys 6, 12 and 13 are in neither clear list, so they last from one operation to the next. Among
// the entry points, e_open() and e_open_ipclient() drop them; e_open_reboot() does not, so they
// carry over a reopen after a reboot.
void clear_state_persist(QX_dev_t *dev)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return;
    static constexpr uint64_t keys[] = {6, 12, 13};
    for (uint64_t k : keys)
        M_hash_multi_u64_remove(dev->driver_store, k, true);
}

// A missing key and a stored false give the same answer, so clearing a key is as good as setting
// it to false. The device must not be null; checks() tests that before it calls here.
bool flag(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    return M_hash_multi_u64_get_bool(dev->driver_store, key, &v) && v;
}

// The put helpers test neither the device nor its store. Call them after begin() with N, or after
// a test of both pointers such as the one e_mac_generate() makes.
void put_uint(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, key, v); }
void put_bool(QX_dev_t *dev, uint64_t key, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, key, v); }
void put_str(QX_dev_t *dev, uint64_t key, const char *v)
{
    // Null is stored as an empty string, so the key exists afterwards whatever the caller passed.
    M_hash_multi_u64_insert_str(dev->driver_store, key, v != nullptr ? v : "");
}

// These three give the destroy functions the void pointer signature that the store wants for
// pointer values. A value inserted with one of them belongs to the store and goes when its key is
// removed.
void free_list_u64(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }
void free_list_str(void *p) { M_list_str_destroy(static_cast<M_list_str_t *>(p)); }
void free_dict(void *p) { M_hash_dict_destroy(static_cast<M_hash_dict_t *>(p)); }

// The checks of an entry point, in order: N, T, E, R.
enum check : unsigned { N = 1, T = 2, E = 4, R = 8 };

// The order sets which refusal wins: a missing device or store, then an unsupported version, then
// the chip state. For example N | T | E on a device that can do transactions but has the EMV flag
// set passes the first two tests and gives CANNOTRUN. E and R are opposites, so an operation asks
// for one of them at most.
QX_result_t checks(QX_dev_t *dev, unsigned which)
{
    if ((which & N) && (dev == nullptr || dev->driver_data == nullptr || dev->driver_store == nullptr))
        return QX_RESULT_INVALIDUSE;
    // Covers a caller that left N out, since the tests below go through the pointer. T also reads
    // the driver data without a test of its own, so it has to be combined with N.
    if (dev == nullptr)
        return QX_RESULT_INVALIDUSE;
    if ((which & T) && !priv_of(dev)->can_trans)
        return QX_RESULT_VERSIONNOTSUPPORTED;
    if ((which & E) && flag(dev, QX_RBA_PARAM_EMV_ACTIVE))
        return QX_RESULT_CANNOTRUN;
    if ((which & R) && !flag(dev, QX_RBA_PARAM_EMV_ACTIVE))
        return QX_RESULT_CANNOTRUN;
    return QX_RESULT_SUCCESS;
}

// How much of the parameter store an operation drops before it stores its own arguments. The steps
// that follow a payment start use partial or none, because they still need what the start stored.
enum class clear { none, partial, full };

// Installs the machine of a builder as the device's current machine. A
// builder that answers none (an operation not part of this build) refuses
// the operation.
// An operation's machine depends only on its builder (which depends only on
// the variant): each is built once, on first use, and never changed after;
// each operation runs a copy, which shares the definition instead of
// building and freeing the whole tree every time.
M_state_machine_t *machine_of(builder_t b)
{
    // The builder's address is the key of the table, and the variants have separate builders, so
    // an RBA and a UPP machine of the same operation get separate entries.
    struct proto {
        builder_t          b;
        M_state_machine_t *m;
    };
    // A function-local static is initialised once even when several threads arrive together, so
    // the lock exists before the first use of the table. The table is shared by the devices of the
    // whole process, which is why it needs a lock at all.
    static M_thread_mutex_t *const lock = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
    static proto                   protos[2 * 64];
    static size_t                  nprotos = 0;
    M_thread_mutex_lock(lock);
    M_state_machine_t *m = nullptr;
    size_t             i = 0;
    while (i < nprotos && protos[i].b != b)
        i++;
    // A known builder is not called again: the caller gets a duplicate and owns it. The entry in
    // the table must not be handed out itself, because install() destroys the machine a device had
    // before.
    if (i < nprotos) {
        m = M_state_machine_duplicate(protos[i].m);
    } else {
        m = b();
        // The new machine stays in the table and the caller gets a copy. Once all 128 entries are
        // taken, the machine just built goes straight to the caller, and the next call builds
        // another. A null from the builder is not recorded, so the builder is asked again next
        // time.
        if (m != nullptr && nprotos < sizeof(protos) / sizeof(protos[0])) {
            protos[nprotos++] = {b, m};
            m                 = M_state_machine_duplicate(m);
        }
    }
    M_thread_mutex_unlock(lock);
    return m;
}

// Last step of most entry points. It puts the machine in place but does not run it, so SUCCESS
// means that the operation is ready, not that it is done.
template <bool U> QX_result_t install(QX_dev_t *dev, builder_t b)
{
    M_state_machine_t *m = machine_of(b);
    if (m == nullptr) {
        set_result<U>(dev, QX_RESULT_FUNCNOTSUPPORTED, "Operation not supported by this driver");
        return QX_RESULT_FUNCNOTSUPPORTED;
    }
    // The old machine goes only after the new one is in hand. A refused operation therefore keeps
    // the device's previous machine, although begin() may already have cleared its parameters.
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

// Checks, then the clear; SUCCESS to go on storing arguments.
QX_result_t begin(QX_dev_t *dev, unsigned which, clear c)
{
    // The checks come before the clear, so an operation refused for its state leaves the
    // parameters of the running one untouched. Arguments must be stored after this call, or the
    // clear would take them away again.
    QX_result_t r = checks(dev, which);
    if (r != QX_RESULT_SUCCESS)
        return r;
    if (c != clear::none)
        clear_state(dev, c == clear::full);
    return QX_RESULT_SUCCESS;
}

// ---- entry points ----

template <bool U> uint32_t e_caps(QX_dev_t *dev)
{
    // The answer depends on the model and firmware in the driver data, which starts zeroed, so it
    // can change once those have been filled in.
    QX_dev_rba_t *p = priv_of(dev);
    if (p == nullptr)
        return 0;
    return caps(var<U>, p->model, p->firmware);
}

template <bool U> QX_result_t e_set_lang(QX_dev_t *dev)
{
    // T is left out, so the language can be set on a device that cannot do transactions; E still
    // refuses it during a chip transaction.
    QX_result_t r = begin(dev, N | E, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_set_lang<U>());
}

void pole_timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    QX_dev_rba_update_pole_cb(static_cast<QX_dev_t *>(arg));
}

template <bool U> void e_connected(QX_dev_t *dev, M_event_t *event)
{
    QX_dev_rba_t *p = priv_of(dev);
    if (p == nullptr || event == nullptr)
        return;
    // The device may connect more than once, and without this drop each connection would leave
    // another timer holding a pointer to the device.
    zorvane::qx::timer_drop(&p->pole_timer);
    p->pole_timer = M_event_timer_add(event, pole_timer_cb, dev);
    // One firing for each start: the timer does not repeat by itself. It is added here but not
    // started.
    if (p->pole_timer != nullptr)
        M_event_timer_set_firecount(p->pole_timer, 1);
}

template <bool U> QX_result_t e_open(QX_dev_t *dev)
{
    // N is the one check here: the ability to do transactions is not required, and a chip flag
    // left from an earlier session does not stop an open.
    QX_result_t r = begin(dev, N, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    clear_state_persist(dev);
    return install<U>(dev, b_open<U>());
}

template <bool U> QX_result_t e_open_ipclient(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    clear_state_persist(dev);
    return install<U>(dev, b_open_ipclient<U>());
}

template <bool U> QX_result_t e_open_reboot(QX_dev_t *dev)
{
    // Differs from e_open() in its machine and in leaving out clear_state_persist(), so keys 6, 12
    // and 13 are still there after the reopen.
    QX_result_t r = begin(dev, N, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_open_reboot<U>());
}

template <bool U> QX_result_t e_heartbeat(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_heartbeat<U>());
}

template <bool U> QX_result_t e_close(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_close<U>());
}

template <bool U> void e_destroy(QX_dev_t *dev)
{
    QX_dev_rba_t *p = priv_of(dev);
    if (p == nullptr)
        return;
    // The timer goes first, since its pointer lives in the block freed next and its callback would
    // still be given this device. Setting driver_data to null afterwards makes a second destroy
    // return early and makes the entry points that check N refuse.
    zorvane::qx::timer_drop(&p->pole_timer);
    M_free(p);
    dev->driver_data = nullptr;
}

template <bool U> QX_result_t e_reboot(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_reboot<U>());
}

template <bool U> QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    // E is not asked for, so a sale may begin while a chip transaction is open; that is why the
    // steps below have to close the old one. A sale refused here leaves the open transaction
    // alone.
    QX_result_t r = begin(dev, N | T, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // A new sale gives up a chip transaction left open.
    zorvane::rba::card::give_up(dev, "new sale");
    zorvane::rba::card::new_sale(dev);
    put_uint(dev, QX_RBA_PARAM_TRANTYPE, trantype);
    put_uint(dev, QX_RBA_PARAM_AMOUNT, amount);
    put_uint(dev, QX_RBA_PARAM_INTERFACES, ifaces);
    // The begin step does not know yet whether the card is debit. e_payment_continue() later
    // replaces this with the real answer.
    put_bool(dev, QX_RBA_PARAM_ISDEBIT, false);
    return install<U>(dev, b_payment_begin<U>());
}

template <bool U>
QX_result_t store_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick_remove, uint32_t ifaces,
                                int64_t timeout_ms)
{
    // Common to e_payment_start() and e_nonfinancial_swipe(). The arguments are stored after the
    // clear and after the old chip transaction is given up, so nothing of the last sale mixes with
    // them.
    QX_result_t r = begin(dev, N | T, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // A new sale gives up a chip transaction left open; the amounts the last
    // one gave the terminal tie none of its results.
    zorvane::rba::card::give_up(dev, "new sale");
    zorvane::rba::card::new_sale(dev);
    put_uint(dev, QX_RBA_PARAM_TRANTYPE, trantype);
    put_uint(dev, QX_RBA_PARAM_AMOUNT, amount);
    put_uint(dev, QX_RBA_PARAM_INTERFACES, ifaces);
    // A negative timeout asks for the default of 150000 ms. Zero is not negative and is stored as
    // zero.
    put_uint(dev, QX_RBA_PARAM_TIMEOUT, timeout_ms < 0 ? 150000u : static_cast<uint64_t>(timeout_ms));
    // A zero amount forces quick removal on whatever the caller asked for; with any other amount
    // the caller's choice is kept. e_payment_complete() reads this flag later.
    put_bool(dev, QX_RBA_PARAM_QUICK_REMOVE, amount != 0 ? quick_remove : true);
    return install<U>(dev, b_payment_start<U>());
}

template <bool U>
QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick_remove, uint32_t ifaces,
                            int64_t timeout_ms)
{
    return store_payment_start<U>(dev, trantype, amount, quick_remove, ifaces, timeout_ms);
}

template <bool U> QX_result_t e_payment_start_cancel(QX_dev_t *dev)
{
    // Nothing is cleared, because the start being cancelled is still using its parameters. R
    // refuses the cancel when no chip transaction is active.
    QX_result_t r = begin(dev, N | T | R, clear::none);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_emv_start_cancel<U>());
}

template <bool U> QX_result_t e_payment_continue(QX_dev_t *dev, uint64_t amount, bool is_debit)
{
    // The partial clear keeps the transaction type stored by the start. The amount is among the
    // keys it removes, so the caller has to give it again, and may give a different one.
    QX_result_t r = begin(dev, N | T | R, clear::partial);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_RBA_PARAM_AMOUNT, amount);
    put_bool(dev, QX_RBA_PARAM_ISDEBIT, is_debit);
    return install<U>(dev, b_payment_continue<U>());
}

template <bool U> QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc, bool unable_online)
{
    QX_result_t r = begin(dev, N | T | R, clear::partial);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // Read after the partial clear, so this depends on the quick-remove key staying out of
    // k_partial_keys.
    bool quick = flag(dev, QX_RBA_PARAM_QUICK_REMOVE);
    // With quick removal the card is not held for the host's answer, so both arguments of the
    // caller are ignored: a fixed string takes the place of icc, and unable_online is stored as
    // false.
    put_str(dev, QX_RBA_PARAM_COMPLETE_ICC, quick ? "8A025A33" : icc);
    put_bool(dev, QX_RBA_PARAM_UNABLE_ONLINE, quick ? false : unable_online);
    return install<U>(dev, b_payment_complete<U>());
}

template <bool U> QX_result_t e_nonfinancial_swipe(QX_dev_t *dev)
{
    // Runs as a payment start of type 9 with no amount. Traced through store_payment_start(): the
    // timeout of -1 becomes 150000 ms, and quick_remove goes in as false but is stored as true
    // because the amount is 0.
    return store_payment_start<U>(dev, 9, 0, false, 1, -1);
}

template <bool U> QX_result_t e_keyed(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t verify)
{
    // Keyed entry uses E where a payment start does not: it refuses to run over an open chip
    // transaction instead of giving it up.
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_RBA_PARAM_TRANTYPE, trantype);
    put_uint(dev, QX_RBA_PARAM_AMOUNT, amount);
    put_uint(dev, QX_RBA_PARAM_KEYED_VERIFY, verify);
    return install<U>(dev, b_payment_keyed<U>());
}

template <bool U> QX_result_t e_pin(QX_dev_t *dev, const char *account, uint32_t pin_type)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // A null account is stored as an empty string, so the PIN machine finds the key in either
    // case.
    put_str(dev, QX_RBA_PARAM_PIN_ACCOUNT, account);
    put_uint(dev, QX_RBA_PARAM_PIN_TYPE, pin_type);
    return install<U>(dev, b_pin<U>());
}

template <bool U> QX_result_t e_signature(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_signature<U>());
}

template <bool U> QX_result_t e_input(QX_dev_t *dev, uint32_t input_type)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_RBA_PARAM_INPUT_TYPE, input_type);
    return install<U>(dev, b_input<U>());
}

template <bool U> QX_result_t e_cardclass(QX_dev_t *dev, uint32_t classes)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_RBA_PARAM_CARDCLASS, classes);
    return install<U>(dev, b_cardclass<U>());
}

template <bool U>
QX_result_t e_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t trantype, uint64_t amount,
                            const M_list_u64_t *presets, bool other)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_RBA_PARAM_AMOUNT_KIND, kind);
    put_uint(dev, QX_RBA_PARAM_TRANTYPE, trantype);
    put_uint(dev, QX_RBA_PARAM_AMOUNT, amount);
    // The store gets its own copy, so the caller may free its list as soon as this returns.
    // Without presets an empty list is stored, and the machine can read the key without a separate
    // case for null.
    M_list_u64_t *copy = presets != nullptr ? M_list_u64_duplicate(presets) : M_list_u64_create(M_LIST_U64_NONE);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_RBA_PARAM_AMOUNT_PRESETS, copy, free_list_u64);
    put_bool(dev, QX_RBA_PARAM_AMOUNT_OTHER, other);
    return install<U>(dev, b_select_amount<U>());
}

template <bool U> QX_result_t e_select_list(QX_dev_t *dev, const char *title, const M_list_str_t *items)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // The title and the items are sent inside frames, so each is tested before anything is stored.
    // A refusal here comes after the full clear: the old parameters are gone, but the device still
    // has its previous machine.
    if (!QX_dev_rba_text_is_safe(title))
        return QX_RESULT_INVALIDUSE;
    for (size_t i = 0; items != nullptr && i < M_list_str_len(items); i++) {
        if (!QX_dev_rba_text_is_safe(M_list_str_at(items, i)))
            return QX_RESULT_INVALIDUSE;
    }
    put_str(dev, QX_RBA_PARAM_TEXT, title);
    // Null items skip the loop above and become an empty list here. The store owns the copy and
    // frees it through free_list_str() when the key is removed.
    M_list_str_t *copy = items != nullptr ? M_list_str_duplicate(items) : M_list_str_create(M_LIST_STR_NONE);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_RBA_PARAM_LIST_ITEMS, copy, free_list_str);
    return install<U>(dev, b_select_list<U>());
}

template <bool U>
QX_result_t e_confirm(QX_dev_t *dev, const char *message, const char *long_message, uint32_t trantype,
                      uint64_t amount)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // One of the two messages is enough; the other may be empty and is then stored as an empty
    // string.
    if (M_str_isempty(message) && M_str_isempty(long_message))
        return QX_RESULT_INVALIDUSE;
    if (!QX_dev_rba_text_is_safe(message) || !QX_dev_rba_text_is_safe(long_message))
        return QX_RESULT_INVALIDUSE;
    put_str(dev, QX_RBA_PARAM_TEXT, message);
    put_str(dev, QX_RBA_PARAM_TEXT_LONG, long_message);
    put_uint(dev, QX_RBA_PARAM_TRANTYPE, trantype);
    put_uint(dev, QX_RBA_PARAM_AMOUNT, amount);
    return install<U>(dev, b_confirm<U>());
}

template <bool U> QX_result_t e_e2e_load(QX_dev_t *dev, const char *package, bool reload)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // Null means that the package was empty. A package without one usable pair gives an empty
    // dictionary, which is not refused here.
    M_hash_dict_t *d = QX_dev_rba_parse_e2e_package(package);
    if (d == nullptr)
        return QX_RESULT_GENERICFAIL;
    // The store takes over the dictionary itself, not a copy, so it must not be destroyed here
    // afterwards.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_RBA_PARAM_E2E_DICT, d, free_dict);
    put_bool(dev, QX_RBA_PARAM_FULL, reload);
    return install<U>(dev, b_e2e_load<U>());
}

template <bool U> QX_result_t e_ms_key_load(QX_dev_t *dev, const char *, const char *, const char *)
{
    QX_result_t r = checks(dev, N);
    if (r == QX_RESULT_SUCCESS)
        dev->result = QX_RESULT_SUCCESS;
    return r;
}

template <bool U> QX_result_t e_mac_generate(QX_dev_t *dev, const char *key, const char *data, bool enhanced)
{
    // Goes round begin(): nothing is cleared, and neither the transaction ability nor the chip
    // state is checked. A MAC can therefore be made in the middle of a sale without losing the
    // sale's parameters.
    if (dev == nullptr || dev->driver_store == nullptr || M_str_isempty(data))
        return QX_RESULT_INVALIDUSE;
    // mac_data() returns a new string that belongs to this function. It is freed once the store
    // has its own copy.
    char *prepared = mac_data(dev, var<U>, data, enhanced);
    if (prepared == nullptr)
        return QX_RESULT_INVALIDUSE;
    put_str(dev, QX_RBA_PARAM_MAC_KEY, key);
    put_str(dev, QX_RBA_PARAM_MAC_DATA, prepared);
    M_free(prepared);
    return install<U>(dev, b_mac_generate<U>());
}

template <bool U> QX_result_t e_mac_verify(QX_dev_t *dev, const char *key, const char *data, const char *mac)
{
    // Like e_mac_generate() this leaves the other parameters in place. Data and MAC must not be
    // empty, while an empty key is accepted and stored as such.
    if (dev == nullptr || dev->driver_store == nullptr || M_str_isempty(data) || M_str_isempty(mac))
        return QX_RESULT_INVALIDUSE;
    put_str(dev, QX_RBA_PARAM_MAC_KEY, key);
    put_str(dev, QX_RBA_PARAM_MAC_DATA, data);
    put_str(dev, QX_RBA_PARAM_MAC, mac);
    return install<U>(dev, b_mac_verify<U>());
}

template <bool U> QX_result_t e_display_string(QX_dev_t *dev, const char *text)
{
    QX_result_t r = begin(dev, N | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // The text goes inside a frame: a byte that ends the frame or a field
    // would send the rest as commands of the caller's choosing.
    if (!QX_dev_rba_text_is_safe(text))
        return QX_RESULT_INVALIDUSE;
    // Showing nothing is done by clearing the screen, with the same machine that e_reset_state()
    // uses.
    if (M_str_isempty(text))
        return install<U>(dev, b_clear_screen<U>());
    // Room for 24 bytes and the terminator. A text of 30 bytes is stored as its first 24, without
    // an error.
    char cut[25];
    M_str_cpy_max(cut, sizeof(cut), text, 24);
    put_str(dev, QX_RBA_PARAM_TEXT, cut);
    return install<U>(dev, b_display_string<U>());
}

// Works outside begin() and install(): the parameters of the finished sale stay in the store, and
// the machine is built anew each time instead of being copied from the table in machine_of(). RBA
// has no counterpart, so make_table() leaves the entry null there.
QX_result_t e_display_approval_upp(QX_dev_t *dev, uint32_t cardtype)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return QX_RESULT_INVALIDUSE;
    put_uint(dev, QX_UPP_PARAM_CARDTYPE, cardtype);
    put_uint(dev, QX_UPP_PARAM_APPROVAL_DELAY, 2000);
    M_state_machine_t *m = QX_dev_upp_flow_display_approval();
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

template <bool U> QX_result_t e_upload_file(QX_dev_t *dev, const unsigned char *data, size_t len, const char *name)
{
    QX_result_t r = begin(dev, N | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // The name goes into the first chunk's frame: a framing or separator
    // byte would end it early.
    if (!QX_dev_rba_text_is_safe(name)) {
        set_result<U>(dev, QX_RESULT_INVALIDUSE, "Filename holds a control character");
        return QX_RESULT_INVALIDUSE;
    }
    // Has to follow begin(), whose full clear would remove what the preparation put into the
    // store.
    if (!prepare_upload(dev, var<U>, data, len, name))
        return QX_RESULT_INVALIDUSE;
    return install<U>(dev, b_upload_file<U>());
}

template <bool U> QX_result_t e_print(QX_dev_t *dev, const unsigned char *data, size_t len)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // STX or ETX inside a "91." message would end its frame early.
    for (size_t i = 0; data != nullptr && i < len; i++) {
        // The data is searched to its end before any of it is prepared, so a framing byte near the
        // end cannot leave half a job stored.
        if (data[i] == 0x02 || data[i] == 0x03) {
            set_result<U>(dev, QX_RESULT_INVALIDUSE, "Print data holds a framing byte");
            return QX_RESULT_INVALIDUSE;
        }
    }
    // Null or empty data skips the preparation and still installs the print machine, with no print
    // data in the store.
    if (data != nullptr && len != 0 && !prepare_print(dev, data, len))
        return QX_RESULT_INVALIDUSE;
    return install<U>(dev, b_print<U>());
}

// Answered at once from the information already held in dev->info. No machine is installed and
// dev->sm stays as it is, so the result has to be set here.
template <bool U> QX_result_t e_info(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // The previous result is destroyed before its pointer is overwritten. The new one is a copy,
    // so later changes to the result do not reach dev->info.
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

template <bool U> QX_result_t e_loas(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    uint64_t    kernel = 0;
    const char *kv     = M_hash_dict_get_direct(dev->info, "device_kernver");
    // Falls back to 0 when the version is absent, is not a decimal number or does not fit 32 bits.
    // For example "415" gives 415, while "4294967296" is one above UINT32_MAX and gives 0.
    if (M_str_isempty(kv) || M_str_to_uint64_ex(kv, M_str_len(kv), 10, &kernel, nullptr) != M_STR_INT_SUCCESS ||
        kernel > UINT32_MAX)
        kernel = 0;
    char *loa = loa_table(var<U>, static_cast<uint32_t>(kernel), priv_of(dev)->model);
    if (loa == nullptr) {
        // The call itself still returns SUCCESS here, as there is no machine to run. Whether a
        // table was found is told by dev->result, so a caller has to read that as well.
        set_result<U>(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
        return QX_RESULT_SUCCESS;
    }
    // Unlike e_info() this keeps an existing result dictionary and adds to it.
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, "loa", loa);
    M_free(loa);
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

template <bool U> QX_result_t e_set_datetime(QX_dev_t *dev, int64_t epoch_s)
{
    QX_result_t r = begin(dev, N | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // Stored as a signed value, unlike the other numbers, because the epoch seconds come in as a
    // signed type.
    M_hash_multi_u64_insert_int(dev->driver_store, QX_RBA_PARAM_DATETIME, epoch_s);
    return install<U>(dev, b_set_datetime<U>());
}

template <bool U> QX_result_t e_get_loadid(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_get_loadid<U>());
}

template <bool U> QX_result_t e_load(QX_dev_t *dev, bool full)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // The load id is written into a "60." message as it is.
    if (!QX_dev_rba_text_is_safe(QX_load_get_emvfield(dev->load, nullptr, QX_LOAD_EMV_LOADID, 0))) {
        set_result<U>(dev, QX_RESULT_INVALIDUSE, "Load id holds a control character");
        return QX_RESULT_INVALIDUSE;
    }
    put_bool(dev, QX_RBA_PARAM_FULL, full);
    return install<U>(dev, b_load<U>());
}

template <bool U> QX_result_t e_get_credentials(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N | T | E, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_get_credentials<U>());
}

template <bool U> QX_result_t e_remove_card(QX_dev_t *dev)
{
    // The chip state is not checked, so the card can be asked back while a chip transaction is
    // still marked active.
    QX_result_t r = begin(dev, N, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_remove_card<U>());
}

template <bool U> QX_result_t e_reset_state(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, N, clear::full);
    return r != QX_RESULT_SUCCESS ? r : install<U>(dev, b_clear_screen<U>());
}

template <bool U> QX_result_t e_update_pole(QX_dev_t *dev, const char *text)
{
    return QX_dev_rba_update_pole(dev, text);
}

template <bool U> void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    // RBA over HID is the one case that needs setup. For UPP the condition is false at compile
    // time and the function does nothing.
    if (!U && dev != nullptr && dev->conn_type == QX_CONN_HID)
        QX_dev_rba_setup_io_hid(io);
}

template <bool U> void e_op_done(QX_dev_t *dev, uint32_t reason)
{
    // An operation that ended normally gets the partial clear, which keeps the type and the other
    // keys of the full list for the next step of the sale. Every other reason clears those too.
    clear_state(dev, reason != QX_OPDONE_REASON_ENDED);
    // An operation that ends the chip transaction (failed, timed out,
    // cancelled) while the terminal still owes it a result gives it up.
    if (priv_of(dev) != nullptr && !flag(dev, QX_RBA_PARAM_EMV_ACTIVE))
        zorvane::rba::card::give_up(dev, "operation ended");
}

template <bool U> QX_dev_funcs_t make_table()
{
    // The value initialisation leaves entries that are not set below as null pointers.
    QX_dev_funcs_t f{};
    f.capabilities         = e_caps<U>;
    f.set_language         = e_set_lang<U>;
    f.connected            = e_connected<U>;
    f.open                 = e_open<U>;
    f.open_internal        = e_open_ipclient<U>;
    f.open_reboot          = e_open_reboot<U>;
    f.heartbeat            = e_heartbeat<U>;
    f.close                = e_close<U>;
    f.destroy              = e_destroy<U>;
    f.reboot               = e_reboot<U>;
    f.payment_begin        = e_payment_begin<U>;
    f.payment_start        = e_payment_start<U>;
    f.payment_start_cancel = e_payment_start_cancel<U>;
    f.payment_continue     = e_payment_continue<U>;
    f.payment_complete     = e_payment_complete<U>;
    f.nonfinancial_swipe   = e_nonfinancial_swipe<U>;
    f.keyed                = e_keyed<U>;
    f.pin                  = e_pin<U>;
    f.signature            = e_signature<U>;
    f.input                = e_input<U>;
    f.cardclass            = e_cardclass<U>;
    f.select_amount        = e_select_amount<U>;
    f.select_from_list     = e_select_list<U>;
    f.confirm              = e_confirm<U>;
    f.load_e2e_keys        = e_e2e_load<U>;
    f.load_ms_keys         = e_ms_key_load<U>;
    f.macgen               = e_mac_generate<U>;
    f.macverify            = e_mac_verify<U>;
    f.display_string       = e_display_string<U>;
    f.display_approval     = U ? e_display_approval_upp : nullptr;
    f.upload_file          = e_upload_file<U>;
    f.print                = e_print<U>;
    f.info                 = e_info<U>;
    f.loas                 = e_loas<U>;
    f.set_datetime         = e_set_datetime<U>;
    f.get_loadidentifier   = e_get_loadid<U>;
    f.load                 = e_load<U>;
    f.get_credentials      = e_get_credentials<U>;
    f.remove_card          = e_remove_card<U>;
    f.reset_state          = e_reset_state<U>;
    f.update_pole          = e_update_pole<U>;
    f.setup_io             = e_setup_io<U>;
    f.op_done              = e_op_done<U>;
    return f;
}

// What the I/O trace shows of a message: messages that never carry card
// data, PIN data or keys in full; of the others the id and the leading
// status or sub-id (card reads, PIN entry, EMV, MAC with its key, variables
// read back, keyed and prompted input, authorisation requests) and nothing
// of the rest.
size_t trace_rule(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *text, size_t len, char *name,
                  size_t name_len)
{
    // Anything that does not begin with two digits and a dot gets 0, and the name is left
    // unwritten. This also guarantees a length of at least 3, on which the subtraction further
    // down relies.
    if (len < 3 || !M_chr_isdigit(static_cast<char>(text[0])) || !M_chr_isdigit(static_cast<char>(text[1])) ||
        text[2] != '.')
        return 0;
    const int id = (text[0] - '0') * 10 + (text[1] - '0');
    // While the stored payment-server credentials are read, nothing read
    // past the id is shown (they hold the password and key).
    if (type == M_IO_TRACE_TYPE_READ && dev->sm != nullptr &&
        M_str_eq(M_state_machine_descr(dev->sm, false), "Get credentials")) {
        M_snprintf(name, name_len, "%02d.", id);
        return 3;
    }
    size_t lead = 0;
    switch (id) {
        case 0: case 1: case 4: case 5: case 7: case 9: case 10: case 11: case 13: case 14: case 15: case 16:
        case 24: case 25: case 26: case 28: case 60: case 61: case 62: case 63: case 87: case 91: case 97:
            M_snprintf(name, name_len, "%02d.", id);
            // SIZE_MAX stands for the whole message. Add an id to this list only when its message
            // cannot carry card data, PIN data or keys; an id named nowhere in the switch shows
            // its three leading bytes and no more.
            return SIZE_MAX;
        case 33:
            lead = 3; // "33.nn."
            break;
        case 29:
            lead = type == M_IO_TRACE_TYPE_WRITE ? 8 : 7; // variable id; a reply's status and variable id
            break;
        case 21: case 23: case 27: case 31: case 35: case 80: case 81:
            lead = 1; // status, exit type or mode
            break;
        default:
            break;
    }
    // Keeps the lead inside the message. A bare "21." has length 3, so its lead of 1 becomes 0 and
    // three bytes are shown.
    if (lead > len - 3)
        lead = len - 3;
    // Only id 33 adds its sub-id to the name; the other ids print with precision 0, which adds
    // nothing. The precision is needed because the bytes carry no terminator. For "33.02.xyz" the
    // lead is 3, the name becomes "33.02", and the function returns 6, which ends just before
    // "xyz".
    M_snprintf(name, name_len, "%02d.%.*s", id, id == 33 ? static_cast<int>(lead > 2 ? 2 : lead) : 0,
               reinterpret_cast<const char *>(text + 3));
    return 3 + lead;
}

void trace_feed(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    QX_trace_view_stx_frames(dev, type, data, len, view, 1, trace_rule);
}

// Ties the variant to the device: the table made here holds the templates built for U, so later
// calls need no test of the variant.
template <bool U> bool create(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    // Zeroed memory means that model and firmware start at 0 and can_trans at false. Until
    // can_trans is set, the entry points that check T answer VERSIONNOTSUPPORTED.
    dev->driver_data = M_malloc_zero(sizeof(QX_dev_rba_t));
    dev->funcs       = make_table<U>();
    QX_dev_set_trace_feed(dev, trace_feed);
    dev->reboot_info.first_delay_ms = 0;
    dev->reboot_info.retry_delay_ms = 1000;
    // At 1000 ms between attempts, 210 attempts come to about three and a half minutes and 600 to
    // ten minutes, not counting the time each attempt itself takes.
    dev->reboot_info.max_attempts   = U ? 600 : 210;
    dev->reboot_info.keep_retrying  = 1;
    dev->serial_info.baud           = 115200;
    dev->serial_info.flowcontrol    = 0;
    dev->serial_info.mode           = 0;
    // The cast holds for this messaging type alone, so the type is tested before the pointer is
    // used.
    if (dev->messaging_type == QX_MESSAGING_ACKNAK && dev->messaging != nullptr)
        static_cast<QX_messaging_fan_t *>(dev->messaging)->resend_interval_ms = 3000;
    return true;
}

constexpr uint16_t   k_hid_products[] = {0x0071, 0x0072, 0x0073, 0x0074, 0x0076};
// The 5 is the length of k_hid_products and has to change with it. The zero entry ends the list,
// as the null pointers do in the two lists below.
constexpr QX_hid_ids k_hid_ids[]      = {{0x0B00, k_hid_products, 5}, {0, nullptr, 0}};
constexpr const char *k_bt_uuids[]    = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
constexpr const char *k_mfi[]         = {"com.ingenico.easypayemv.spm-transaction", nullptr};

} // namespace

} // namespace zorvane::rba

using namespace zorvane::rba;

extern "C" {

bool QX_dev_create_rba(QX_dev_t *dev) { return create<false>(dev); }
bool QX_dev_create_upp(QX_dev_t *dev) { return create<true>(dev); }

const char      *QX_dev_model_rba(void) { return "Ingenico iSC/iPP/iUN/iSMP (RBA)"; }
const char      *QX_dev_model_upp(void) { return "Ingenico Lane/Move/Link (UPP)"; }
const char      *QX_dev_manuf_rba(void) { return "Ingenico"; }
const char      *QX_dev_manuf_upp(void) { return "Ingenico"; }
uint32_t         QX_dev_conns_rba(void) { return 359; }
uint32_t         QX_dev_conns_upp(void) { return 486; }
// This answer and the one below belong to the device type and need no device. QX_dev_rba_caps()
// and QX_dev_upp_caps() answer for the model and firmware of a given device.
uint32_t         QX_dev_generic_capabilities_rba(void) { return 0x1ffffe7; }
uint32_t         QX_dev_generic_capabilities_upp(void) { return 0x1fffff7; }
int              QX_dev_messaging_type_rba(void) { return QX_MESSAGING_ACKNAK; }
int              QX_dev_messaging_type_upp(void) { return QX_MESSAGING_ACKNAK; }
const QX_hid_ids *QX_dev_hid_ids_rba(void) { return k_hid_ids; }
QX_service_uuids QX_dev_bluetooth_uuids_rba(void) { return k_bt_uuids; }
QX_service_uuids QX_dev_bluetooth_uuids_upp(void) { return k_bt_uuids; }
QX_mfi_protocols QX_dev_mfi_protocols_rba(void) { return k_mfi; }
QX_mfi_protocols QX_dev_mfi_protocols_upp(void) { return k_mfi; }

bool QX_dev_rba_register(void)
{
    // Fields that are not set stay null. The number passed with the descriptor identifies the
    // type, so it must differ from the 2 used for UPP.
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_rba;
    d.messaging_type       = QX_dev_messaging_type_rba;
    d.conns                = QX_dev_conns_rba;
    d.model                = QX_dev_model_rba;
    d.manuf                = QX_dev_manuf_rba;
    d.generic_capabilities = QX_dev_generic_capabilities_rba;
    d.hid_ids              = QX_dev_hid_ids_rba;
    d.bluetooth_uuids      = QX_dev_bluetooth_uuids_rba;
    d.mfi_protocols        = QX_dev_mfi_protocols_rba;
    return QX_dev_register_type(1, &d);
}

bool QX_dev_upp_register(void)
{
    // hid_ids stays null because UPP has no list of HID ids here; the other fields mirror the RBA
    // descriptor.
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_upp;
    d.messaging_type       = QX_dev_messaging_type_upp;
    d.conns                = QX_dev_conns_upp;
    d.model                = QX_dev_model_upp;
    d.manuf                = QX_dev_manuf_upp;
    d.generic_capabilities = QX_dev_generic_capabilities_upp;
    d.bluetooth_uuids      = QX_dev_bluetooth_uuids_upp;
    d.mfi_protocols        = QX_dev_mfi_protocols_upp;
    return QX_dev_register_type(2, &d);
}

// With an empty format the arguments are not read and the code alone is stored. The UPP setter
// below differs only in the wording of its log line.
void QX_dev_rba_set_result(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    set_result_ap(dev, false, code, fmt, ap);
    va_end(ap);
}

void QX_dev_upp_set_result(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    set_result_ap(dev, true, code, fmt, ap);
    va_end(ap);
}

// Both variants use the same key lists, so a key added to a list is cleared for RBA and UPP alike.
void QX_dev_rba_clear_state(QX_dev_t *dev, bool full) { clear_state(dev, full); }
void QX_dev_upp_clear_state(QX_dev_t *dev, bool full) { clear_state(dev, full); }
void QX_dev_rba_clear_state_persist(QX_dev_t *dev) { clear_state_persist(dev); }
void QX_dev_upp_clear_state_persist(QX_dev_t *dev) { clear_state_persist(dev); }

// Reads pairs split by '|', each a name and a value split by ':'. "a:1|b:2" gives two entries. The
// names are compared without regard to case. The caller owns the dictionary and must destroy it or
// hand it on, as e_e2e_load() does.
M_hash_dict_t *QX_dev_rba_parse_e2e_package(const char *package)
{
    if (M_str_isempty(package))
        return nullptr;
    M_hash_dict_t *d      = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    size_t         npiece = 0;
    char         **pieces = M_str_explode_str('|', package, &npiece);
    for (size_t i = 0; i < npiece; i++) {
        size_t nkv = 0;
        char **kv  = M_str_explode_str(':', pieces[i], &nkv);
        // A piece counts only when it has exactly two parts. "a" has one and "a:b:c" has three, so
        // both are passed over without an error, and a value cannot contain a colon.
        if (nkv == 2)
            M_hash_dict_insert(d, kv[0], kv[1]);
        M_str_explode_free(kv, nkv);
    }
    M_str_explode_free(pieces, npiece);
    return d;
}

void QX_dev_rba_extract_cardholdername(QX_dev_t *dev, const char *track1)
{
    if (dev == nullptr || track1 == nullptr)
        return;
    // The name lies between the first two carets of track 1. In "B1^AB/CD^99" they stand at
    // positions 2 and 8, so 8 - 2 - 1 = 5 characters are copied: "AB/CD". Without a second caret,
    // or with nothing between the two, the result dictionary is left alone.
    const char *a = M_str_chr(track1, '^');
    const char *b = a != nullptr ? M_str_chr(a + 1, '^') : nullptr;
    if (b == nullptr || b == a + 1)
        return;
    char *name = M_strdup_max(a + 1, static_cast<size_t>(b - a - 1));
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, "cardholdername", name);
    M_free(name);
}

void QX_dev_upp_extract_cardholdername(QX_dev_t *dev, const char *track1)
{
    QX_dev_rba_extract_cardholdername(dev, track1);
}

// Builds the text from a type name and an amount, each left out when it is zero. With a type text
// of "Sale" and an amount of 1250 the result is "Sale $12.50". The caller frees the string; null
// means there is nothing to show.
char *QX_dev_rba_gen_type_amount_message(QX_dev_t *dev)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return nullptr;
    uint64_t type = 0;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_TRANTYPE, &type);
    // Type 9 is what e_nonfinancial_swipe() stores. Such a read is not a sale, so it has no text.
    if (type == 9)
        return nullptr;
    uint64_t amount = 0;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_AMOUNT, &amount);
    // The store holds the amount unsigned. The cast brings back the sign of a negative amount that
    // was stored through the unsigned type.
    auto     cents = static_cast<int64_t>(amount);
    M_buf_t *b     = M_buf_create();
    if (type != 0)
        M_buf_add_str(b, QX_trantype_to_str(QX_dev_get_current_language(dev), static_cast<int>(type)));
    if (cents != 0) {
        if (M_buf_len(b) != 0)
            M_buf_add_byte(b, ' ');
        M_buf_add_byte(b, '$');
        size_t before = M_buf_len(b);
        if (!M_buf_add_int_money_dot(b, cents, 19))
            M_buf_truncate(b, before);
    }
    // Happens when the type gave no text and the amount is zero. The buffer is cancelled here
    // because it is not turned into a string that the caller would free.
    if (M_buf_len(b) == 0) {
        M_buf_cancel(b);
        return nullptr;
    }
    return M_buf_finish_str(b, nullptr);
}

char *QX_dev_upp_gen_type_amount_message(QX_dev_t *dev) { return QX_dev_rba_gen_type_amount_message(dev); }

bool QX_dev_rba_format_amount_message(QX_dev_t *dev, M_buf_t *buf) { return format_amount<false>(dev, buf); }
bool QX_dev_upp_format_amount_message(QX_dev_t *dev, M_buf_t *buf) { return format_amount<true>(dev, buf); }
bool QX_dev_rba_gen_pole_message(QX_dev_t *dev) { return gen_pole<false>(dev); }
bool QX_dev_upp_gen_pole_message(QX_dev_t *dev) { return gen_pole<true>(dev); }

void QX_dev_upp_set_lang_from_str(QX_dev_t *dev, const char *code)
{
    if (dev == nullptr || dev->driver_store == nullptr || M_str_isempty(code))
        return;
    // Two letters and a terminator, so a longer code such as "en-US" is looked up, and reported,
    // as "en".
    char two[3] = {};
    M_str_cpy(two, sizeof(two), code);
    const int lang = QX_lang_from_string(two);
    // The same language again is not a change: neither the flag nor the result entry is written,
    // so their presence tells that the language really switched.
    if (lang == QX_dev_get_current_language(dev))
        return;
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_RBA_PARAM_LANG_CHANGED, true);
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, "language", two);
    QX_dev_set_current_language(dev, lang);
}

uint32_t QX_dev_rba_caps(QX_dev_t *dev) { return e_caps<false>(dev); }
uint32_t QX_dev_upp_caps(QX_dev_t *dev) { return e_caps<true>(dev); }
bool     QX_dev_rba_can_pole(QX_dev_t *dev) { return priv_of(dev) != nullptr && can_pole(variant::rba, priv_of(dev)->model); }
bool     QX_dev_upp_can_pole(QX_dev_t *dev) { return priv_of(dev) != nullptr && can_pole(variant::upp, priv_of(dev)->model); }

bool QX_dev_rba_has_touch_screen(QX_dev_t *dev)
{
    // Missing driver data counts as model 0, which is not in the list and gives false. The RBA and
    // UPP lists differ, so a model number has to be tested by the function of its own variant.
    int32_t m = priv_of(dev) != nullptr ? priv_of(dev)->model : 0;
    return m == 4 || m == 8 || m == 32;
}

bool QX_dev_upp_has_touch_screen(QX_dev_t *dev)
{
    int32_t m = priv_of(dev) != nullptr ? priv_of(dev)->model : 0;
    return m == 2 || m == 4 || m == 8 || m == 32 || m == 128 || m == 512;
}

uint32_t QX_dev_rba_num_buttons(QX_dev_t *dev)
{
    // An RBA model not listed here gets 4 buttons, and 0 is kept for an unknown model or missing
    // driver data. In the UPP function below it is the other way round: unlisted models get 0, so
    // a new UPP model has to be added there.
    switch (priv_of(dev) != nullptr ? priv_of(dev)->model : 0) {
        case 0: return 0;
        case 4:
        case 8:
        case 32: return 5;
        case 1024:
        case 4096: return 2;
        default: return 4;
    }
}

uint32_t QX_dev_upp_num_buttons(QX_dev_t *dev)
{
    switch (priv_of(dev) != nullptr ? priv_of(dev)->model : 0) {
        case 2:
        case 4:
        case 8: return 5;
        case 16:
        case 32:
        case 64:
        case 128:
        case 512: return 4;
        default: return 0;
    }
}

bool QX_dev_upp_can_video(QX_dev_t *dev)
{
    // The same three models that have 5 buttons; the further models with a touch screen are not
    // included.
    int32_t m = priv_of(dev) != nullptr ? priv_of(dev)->model : 0;
    return m == 2 || m == 4 || m == 8;
}

bool QX_dev_rba_can_emv_cless(QX_dev_t *dev)
{
    QX_dev_rba_t *p = priv_of(dev);
    // The test of p comes first because it also shows that the device is not null. RBA needs
    // firmware 170000 or later as well as a load with contactless data, while the UPP function
    // below looks at the load alone.
    return p != nullptr && dev->load != nullptr && QX_load_has_cless(dev->load, nullptr) &&
           p->firmware >= 170000;
}

bool QX_dev_upp_can_emv_cless(QX_dev_t *dev)
{
    return dev != nullptr && dev->load != nullptr && QX_load_has_cless(dev->load, nullptr);
}

} // extern "C"
