// Spectrum Pro driver core: the type descriptor of device type 4, the
// private data and its timers, the driver table and its slots, state
// clearing, capabilities, letters of approval, and the request and reply
// routines, button decoding, display output messages and display lines
// every flow uses.
#include "devices/drivers/idtech/qx_sppro_int.hpp"

#include <quarnix/base.h>

using namespace zorvane::spectrum;

namespace {

constexpr uint16_t   k_pids[]    = {0x4010};
// The last entry has no product list and vendor 0. The table is handed out as a bare pointer
// without a count, so this entry marks its end and new readers go in front of it.
constexpr QX_hid_ids k_hid_ids[] = {
    {0x0ACD, k_pids, 1},
    {0, nullptr, 0},
};

// QX_spectrum_pro_get_loas joins these pieces as they are, so each row must end in a newline and
// keep the five columns in the header's order.
constexpr const char *k_loa_header = "id,termtype,termcaps,addltermcaps,pinbypass\n";
constexpr const char *k_loa_pinpad = "1C,22,60F8C8,F000F0A001,no\n3C,25,60D8C8,6000F05001,no\n";
constexpr const char *k_loa_common = "4C,25,6008C8,6000F05001,no\n5C,21,6028C8,F000F0A001,no\n";

// Gate for the operation slots. The put helpers write to driver_store without testing it and some
// slots use the private data directly, so a slot must pass this test before it touches either.
bool ready(QX_dev_t *dev) { return dev != nullptr && dev->driver_data != nullptr && dev->driver_store != nullptr; }

// Takes ownership of m and frees the machine it replaces. A null m leaves the earlier machine in
// place and answers GENERICFAIL. Success means only that the flow is in place; its outcome comes
// later, when the loop runs it.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *m)
{
    if (m == nullptr)
        return QX_RESULT_GENERICFAIL;
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

// A driver timer fired: it stops and the current machine runs once.
void timer_fired(QX_dev_t *dev, M_event_timer_t *QX_spectrum_pro_data_t::*which)
{
    // The timer to stop is chosen by a pointer to member, so one body serves the poll, overall and
    // force-delay timers. Without private data there is nothing left to wake.
    QX_spectrum_pro_data_t *d = sp(dev);
    if (d == nullptr)
        return;
    M_event_timer_stop(d->*which);
    // With no machine to run, an operation still marked as running would get no further step from
    // this timer, so its done callback is queued instead.
    if (dev->sm == nullptr) {
        if (dev->op_running)
            QX_enqueue_done_cb(dev);
        return;
    }
    QX_run_sm(dev);
}

// The callback argument is the device given to M_event_timer_add, so the timers must be removed
// before the device goes away.
void poll_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    timer_fired(static_cast<QX_dev_t *>(arg), &QX_spectrum_pro_data_t::poll_timer);
}
void overall_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    timer_fired(static_cast<QX_dev_t *>(arg), &QX_spectrum_pro_data_t::overall_timer);
}
void force_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    timer_fired(static_cast<QX_dev_t *>(arg), &QX_spectrum_pro_data_t::force_delay_timer);
}

// Creates the three timers without starting them; a flow starts the one it needs. A fire count of
// 1 makes each a one-shot per start. Without a loop the pointers keep their present values, which
// are null after creation or remove_timers.
void add_timers(QX_spectrum_pro_data_t *d, QX_dev_t *dev, M_event_t *loop)
{
    if (loop == nullptr)
        return;
    d->poll_timer        = M_event_timer_add(loop, poll_cb, dev);
    d->overall_timer     = M_event_timer_add(loop, overall_cb, dev);
    d->force_delay_timer = M_event_timer_add(loop, force_cb, dev);
    M_event_timer_set_firecount(d->poll_timer, 1);
    M_event_timer_set_firecount(d->overall_timer, 1);
    M_event_timer_set_firecount(d->force_delay_timer, 1);
}

// Sets each pointer to null after removal, so calling it twice, or on data that never had a loop,
// does nothing more.
void remove_timers(QX_spectrum_pro_data_t *d)
{
    M_event_timer_t **timers[] = {&d->poll_timer, &d->overall_timer, &d->force_delay_timer};
    for (M_event_timer_t **t : timers) {
        if (*t != nullptr)
            M_event_timer_remove(*t);
        *t = nullptr;
    }
}

// EMV_ACTIVE is key 2, below the range a partial clear removes, so the answer stays right from one
// operation of a transaction to the next.
bool in_emv(QX_dev_t *dev) { return get_bool(dev, QX_SP_KEY_EMV_ACTIVE); }

// ---- slots ----

uint32_t e_caps(QX_dev_t *dev) { return QX_spectrum_pro_capabilities(dev); }

// The timers made at creation sit on the default loop. They move here to the connection's loop, so
// that they fire on the same loop as its I/O.
void e_connected(QX_dev_t *dev, M_event_t *event)
{
    if (ready(dev))
        QX_spectrum_pro_reinit_timers(dev, event);
}

// Opening starts from an empty store: the full clear also forgets a transaction noted before the
// connection was opened.
QX_result_t e_open(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_spectrum_pro_clear_state(dev, true);
    return install(dev, QX_spectrum_pro_flow_open());
}

QX_result_t e_open_reboot(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_spectrum_pro_clear_state(dev, true);
    return install(dev, QX_spectrum_pro_flow_open_reboot());
}

// The partial clear keeps keys 1 to 4, so the close flow can still see whether the reader holds a
// transaction.
QX_result_t e_close(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_spectrum_pro_clear_state(dev, false);
    return install(dev, QX_spectrum_pro_flow_close());
}

// Tests only driver_data, not the store, because the private data must be freed even when the
// store is gone. The null written afterwards makes a second call harmless.
void e_destroy(QX_dev_t *dev)
{
    if (dev == nullptr || dev->driver_data == nullptr)
        return;
    QX_spectrum_pro_data_destroy(sp(dev));
    dev->driver_data = nullptr;
}

QX_result_t e_reboot(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_spectrum_pro_clear_state(dev, true);
    return install(dev, QX_spectrum_pro_flow_reboot());
}

// The clear has to come first, since it would remove the keys written after it. It also drops
// TIMEOUT_MS, so an earlier payment's time-out does not carry over.
void store_payment(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    QX_spectrum_pro_clear_state(dev, true);
    put_uint(dev, QX_SP_KEY_TRANTYPE, trantype);
    put_int(dev, QX_SP_KEY_AMOUNT, static_cast<int64_t>(amount));
    put_uint(dev, QX_SP_KEY_IFACES, ifaces);
}

// Looks at the MSR (1) and CONTACT (2) bits alone. MSR alone, or MSR with CONTACTLESS (5 & 3 = 1),
// means the swipe flow; MSR with CONTACT (3 & 3 = 3) or CONTACTLESS alone (4 & 3 = 0) goes to the
// chip flow.
bool swipe_only(uint32_t ifaces) { return (ifaces & 0x3) == 0x1; }

QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    store_payment(dev, trantype, amount, ifaces);
    return install(dev, swipe_only(ifaces) ? QX_spectrum_pro_flow_swipe() : QX_spectrum_pro_flow_emv_begin());
}

// The time-out is stored after store_payment, whose clear would remove it. A negative value stores
// nothing, which leaves the default of 150000 ms in force; 0 is stored as a real value.
QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool, uint32_t ifaces,
                            int64_t timeout_ms)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    store_payment(dev, trantype, amount, ifaces);
    if (timeout_ms >= 0)
        put_int(dev, QX_SP_KEY_TIMEOUT_MS, timeout_ms);
    return install(dev, swipe_only(ifaces) ? QX_spectrum_pro_flow_swipe() : QX_spectrum_pro_flow_emv_start());
}

// Only a held transaction can be cancelled. The partial clear keeps the transaction keys in the
// store for the cancel flow.
QX_result_t e_payment_start_cancel(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, false);
    return install(dev, QX_spectrum_pro_flow_emv_cancel());
}

// Goes on with the transaction that a start left in the reader. The partial clear removes the
// amount (key 16) but not the transaction type (key 1), so the type can be read after it while the
// amount has to be written again.
QX_result_t e_payment_continue(QX_dev_t *dev, uint64_t amount, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, false);
    uint64_t type = get_uint(dev, QX_SP_KEY_TRANTYPE);
    // For types 5 to 8 the transaction is not carried on: the cancel flow ends it in the reader,
    // and the amount passed in is not stored.
    if (type >= 5 && type <= 8)
        return install(dev, QX_spectrum_pro_flow_emv_cancel());
    put_int(dev, QX_SP_KEY_AMOUNT, static_cast<int64_t>(amount));
    return install(dev, QX_spectrum_pro_flow_emv_continue());
}

// The host data and the offline flag are written after the clear because keys 22 and 23 lie in its
// range. A null icc is stored as an empty string, so the key is present in either case.
QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc, bool offline)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, false);
    put_str(dev, QX_SP_KEY_HOST_ICC, icc != nullptr ? icc : "");
    put_bool(dev, QX_SP_KEY_NO_ONLINE, offline);
    return install(dev, QX_spectrum_pro_flow_emv_complete());
}

// Runs outside a transaction only, for PIN type 1, and only while the PIN pad is both connected
// and paired. The checks come before the clear, so a refused call leaves the stored state as it
// was.
QX_result_t e_pin(QX_dev_t *dev, const char *, uint32_t pin_type)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    if (pin_type != 1 || !QX_spectrum_pro_supports_enc_pin(dev))
        return QX_RESULT_FUNCNOTSUPPORTED;
    QX_spectrum_pro_clear_state(dev, true);
    return install(dev, QX_spectrum_pro_flow_pin());
}

QX_result_t e_input(QX_dev_t *dev, uint32_t input_type)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // This test must come before the full clear, which removes EMV_ACTIVE itself: the driver would
    // forget a transaction that the reader still holds. The other slots that refuse to run during
    // a transaction keep the same order.
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, true);
    put_uint(dev, QX_SP_KEY_INPUT_TYPE, input_type);
    return install(dev, QX_spectrum_pro_flow_input());
}

QX_result_t e_cardclass(QX_dev_t *dev, uint32_t cardclass)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, true);
    put_uint(dev, QX_SP_KEY_CARDCLASS, cardclass);
    return install(dev, QX_spectrum_pro_flow_cardclass());
}

// Gives the list's destroy function the void pointer signature that the store wants for a value
// destructor.
void free_u64_list(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

QX_result_t e_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t trantype, uint64_t amount,
                            const M_list_u64_t *presets, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, true);
    put_uint(dev, QX_SP_KEY_SELAMT_KIND, kind);
    put_uint(dev, QX_SP_KEY_TRANTYPE, trantype);
    put_int(dev, QX_SP_KEY_AMOUNT, static_cast<int64_t>(amount));
    // The presets belong to the caller, so the store gets its own copy. A null list becomes an
    // empty one, so the flow finds a list under the key either way.
    M_list_u64_t *copy = presets != nullptr ? M_list_u64_duplicate(presets) : M_list_u64_create(M_LIST_U64_NONE);
    // The store now owns the copy: removing or replacing the key runs free_u64_list on it.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_SP_KEY_SELAMT_LIST, copy, free_u64_list);
    return install(dev, QX_spectrum_pro_flow_select_amount());
}

// Needs a message and a connected PIN pad, as the question is asked there. An empty message is
// refused as INVALIDUSE even when no pad is connected, because that test comes first.
QX_result_t e_confirm(QX_dev_t *dev, const char *message, const char *, uint32_t, uint64_t)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (M_str_isempty(message))
        return QX_RESULT_INVALIDUSE;
    if (!pinpad_connected(dev))
        return QX_RESULT_FUNCNOTSUPPORTED;
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, true);
    put_str(dev, QX_SP_KEY_CONFIRM_TEXT, message);
    return install(dev, QX_spectrum_pro_flow_confirm());
}

QX_result_t e_display_string(QX_dev_t *dev, const char *text)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, false);
    size_t  num   = 0;
    // Truncation is on, so text too long for 4 lines of 20 columns is cut and still shown.
    // QX_spectrum_pro_set_display_lines refuses such text instead.
    char  **lines = M_str_isempty(text) ? nullptr : M_str_explode_lines(4, 20, text, true, &num);
    size_t  used  = 0;
    for (size_t i = 0; i < num && i < 4; i++) {
        put_str(dev, QX_SP_KEY_LINE1 + i, lines[i]);
        used++;
    }
    M_str_explode_free(lines, num);
    QX_spectrum_pro_clear_display_lines(dev, used);
    // Null or empty text gives no lines, and the call then clears the display rather than showing
    // an empty message.
    return install(dev, used == 0 ? QX_spectrum_pro_flow_message_clear() : QX_spectrum_pro_flow_display());
}

QX_result_t e_upload(QX_dev_t *dev, const unsigned char *data, size_t len, const char *name)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, true);
    // The name alone decides the target: "L100_App" in any letter case is PIN-pad firmware and
    // needs a connected pad; every other name, null included, goes to the reader update.
    bool pinpad_fw = M_str_caseeq(name, "L100_App");
    if (pinpad_fw && !pinpad_connected(dev))
        return QX_RESULT_FUNCNOTSUPPORTED;
    if (pinpad_fw) {
        put_str(dev, QX_SP_KEY_FW_NAME, name);
    } else {
        // Reader file names are stored in upper case, so the flow sees one spelling whatever the
        // caller wrote. The temporary can be freed at once because the store keeps its own copy of
        // a string.
        char *upper = M_strdup_upper(name != nullptr ? name : "");
        put_str(dev, QX_SP_KEY_FW_NAME, upper);
        M_free(upper);
    }
    // The file is copied into a parser of its own, so the caller's buffer need not outlive this
    // call while the update runs over many loop turns. Missing data leaves an empty parser under
    // the key, not an absent one.
    M_parser_t *p = M_parser_create(0);
    if (data != nullptr && len != 0)
        M_parser_append(p, data, len);
    // The destructor ties the parser's life to the key: the clear at the end of the operation
    // frees it.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_SP_KEY_FW_DATA, p,
                               [](void *v) { M_parser_destroy(static_cast<M_parser_t *>(v)); });
    return install(dev, pinpad_fw ? QX_spectrum_pro_flow_pinpad_update_fw() : QX_spectrum_pro_flow_update_fw());
}

// Answers at once from the cached information, without a machine. The result is a duplicate
// because result_dict and info are freed separately; sharing one dictionary would free it twice.
QX_result_t e_info(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_loas(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // The text is built for this call and must be freed here; the result dictionary holds its own
    // copy.
    char *text = QX_spectrum_pro_get_loas(dev);
    put_result(dev, "loa", text);
    M_free(text);
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_set_datetime(QX_dev_t *, int64_t) { return QX_RESULT_FUNCNOTSUPPORTED; }

// Reads the identifier from the cached device information and does not ask the reader. When none
// is known the result is an empty string, so the entry is still there.
QX_result_t e_get_loadid(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    const char *id = get_info(dev, "loadid");
    put_result(dev, "loadid", id != nullptr ? id : "");
    return QX_RESULT_SUCCESS;
}

QX_result_t e_load(QX_dev_t *dev, bool full)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, true);
    // A full load forgets the pairing, so the PIN pad no longer counts as able to take an
    // encrypted PIN until a reader status reply reports it paired again.
    if (full)
        sp(dev)->pinpad_paired = 0;
    return install(dev, QX_spectrum_pro_flow_load());
}

QX_result_t e_remove_card(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (in_emv(dev))
        return QX_RESULT_CANNOTRUN;
    QX_spectrum_pro_clear_state(dev, false);
    return install(dev, QX_spectrum_pro_flow_remove_card(true));
}

// Chooses the framing layer by connection type, since serial and HID frame NGA messages
// differently. Another connection type gets no layer.
void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    if (dev == nullptr || io == nullptr)
        return;
    if (dev->conn_type == QX_CONN_SERIAL)
        QX_idtech_add_serial_composer(io);
    else if (dev->conn_type == QX_CONN_HID)
        QX_idtech_add_hid_composer(io);
}

void e_op_done(QX_dev_t *dev, uint32_t)
{
    if (!ready(dev))
        return;
    // A timer left running must not wake the next operation's machine.
    QX_spectrum_pro_data_t *d = sp(dev);
    M_event_timer_stop(d->poll_timer);
    M_event_timer_stop(d->overall_timer);
    M_event_timer_stop(d->force_delay_timer);
    // A start, continue or complete whose result did not come: the reader
    // may still send it.
    QX_idtech_owed_give_up(d->messenger, QX_SP_KEY_TXN_TIE);
    // Partial on purpose: the transaction type, the active flag and the start's chip data have to
    // survive between start, continue and complete, which are separate operations.
    QX_spectrum_pro_clear_state(dev, false);
}

// ---- output message helpers ----

bool skip_field(M_parser_t *p, const char *missing_len, const char *missing_field, QX_dev_t *dev, const char *name)
{
    // Steps over one length-prefixed field without looking at its contents. The two texts let the
    // log tell a missing length from a field cut short; after a failure the parser may already
    // have moved, so the caller must give the message up.
    uint64_t len = 0;
    if (!QX_nga_read_len_ex(p, &len, 2)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: %s", name, missing_len);
        return false;
    }
    if (len > M_parser_len(p)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: %s", name, missing_field);
        return false;
    }
    M_parser_consume(p, len);
    return true;
}

} // namespace

// ---- helpers shared with the flows ----

namespace zorvane::spectrum {

// Answers dflt when there is no store, the key is absent or the value cannot be read as unsigned.
// A caller that must tell an absent key from a stored default uses has_key.
uint64_t get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt)
{
    uint64_t v = dflt;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_uint(dev->driver_store, key, &v))
        return dflt;
    return v;
}

int64_t get_int(QX_dev_t *dev, uint64_t key, int64_t dflt)
{
    int64_t v = dflt;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_int(dev->driver_store, key, &v))
        return dflt;
    return v;
}

bool get_bool(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_bool(dev->driver_store, key, &v))
        return false;
    return v;
}

bool has_key(QX_dev_t *dev, uint64_t key)
{
    return dev->driver_store != nullptr && M_hash_multi_u64_type(dev->driver_store, key) != M_HASH_MULTI_TYPE_UNKNOWN;
}

// The pointer belongs to the store and dies when the key is removed or overwritten, so a flow must
// copy the text if it needs it past a clear.
const char *get_str(QX_dev_t *dev, uint64_t key)
{
    const char *v = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_str(dev->driver_store, key, &v))
        return nullptr;
    return v;
}

// The put helpers replace a value already under the key. They do not test driver_store, so the
// caller must have made sure that it exists.
void put_uint(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, key, v); }
void put_int(QX_dev_t *dev, uint64_t key, int64_t v) { M_hash_multi_u64_insert_int(dev->driver_store, key, v); }
void put_bool(QX_dev_t *dev, uint64_t key, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, key, v); }
void put_str(QX_dev_t *dev, uint64_t key, const char *v) { M_hash_multi_u64_insert_str(dev->driver_store, key, v); }
// The final true destroys the value as well, which runs the destructor given with a list or
// parser.
void del_key(QX_dev_t *dev, uint64_t key) { M_hash_multi_u64_remove(dev->driver_store, key, true); }

// Creates the dictionary on first use, so a flow can add results in any order without preparing
// it.
void put_result(QX_dev_t *dev, const char *key, const char *val)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, key, val);
}

void put_info(QX_dev_t *dev, const char *key, const char *val)
{
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(16, 75, 0);
    M_hash_dict_insert(dev->info, key, val);
}

// The pointer belongs to the dictionary and is valid only until that entry is replaced or removed.
// Null means no information was collected or the key is not in it.
const char *get_info(QX_dev_t *dev, const char *key)
{
    return dev->info != nullptr ? M_hash_dict_get_direct(dev->info, key) : nullptr;
}

// Ownership of the returned parser passes to the caller, who must destroy it. Null means that no
// message can be had now.
M_parser_t *read_message(QX_dev_t *dev, bool *unreadable)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    return QX_messaging_idtech_read_message(d != nullptr ? d->messenger : nullptr, unreadable);
}

// True means that the message was a button header and has been destroyed, so the caller must not
// touch it again. On false the caller still owns it, unread.
bool skip_button_header(QX_dev_t *dev, M_parser_t *msg)
{
    if (QX_spectrum_pro_button_from_peek(msg) != QX_SP_BTN_HEADER)
        return false;
    QX_dev_log(dev, QX_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
    M_parser_destroy(msg);
    return true;
}

bool skip_button_message(QX_dev_t *dev, M_parser_t *msg)
{
    if (skip_button_header(dev, msg))
        return true;
    int code = QX_spectrum_pro_button_from_peek(msg);
    // A button time-out (code 2) falls below this range and is left to the caller, because on the
    // wire it is a NAK with code 0x8100 and may be the answer to a request. The keys F1 to "?" (3
    // to 11) are dropped.
    if (code < QX_SP_BTN_F1 || code > QX_SP_BTN_QUERY)
        return false;
    // A press ends the PIN pad's listening, so the flag has to go or the driver would believe that
    // the pad still listens.
    del_key(dev, QX_SP_KEY_FKEY_LISTEN);
    QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring button press (\"%s\")", QX_spectrum_pro_button_to_string(code));
    M_parser_destroy(msg);
    return true;
}

bool pinpad_connected(QX_dev_t *dev)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    return d != nullptr && d->pinpad_connected != 0;
}

// Called once an answer has been taken. Both waits must end: a resend left on would repeat a
// request already answered, and a running time-out would hit a later step.
void stop_waiting(QX_dev_t *dev)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    if (d != nullptr)
        QX_messaging_idtech_stop_resending(d->messenger);
    QX_dev_stop_timeout(dev);
}

// Takes a reply whose ACK byte is already consumed and refreshes the cached PIN pad, card and
// swipe state. The flags change only after the whole field has been read, so a malformed reply
// leaves the last known state. The message stays the caller's.
bool read_status_reply(QX_dev_t *dev, M_parser_t *msg)
{
    if (!QX_spectrum_pro_consume_header(msg, 0x67, 0x25)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "reader_status failed: %s", "unexpected/malformed message header");
        return false;
    }
    M_parser_t *field = M_parser_create(0);
    if (!QX_spectrum_pro_parse_field(msg, field)) {
        M_parser_destroy(field);
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "reader_status failed: %s", "reader status field missing");
        return false;
    }
    // Six bytes are needed because bytes 1, 4 and 5 are tested below. A longer field is accepted
    // and its tail ignored.
    unsigned char b[6];
    if (M_parser_len(field) < 6 || !M_parser_read_bytes(field, 6, b)) {
        M_parser_destroy(field);
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "reader_status failed: %s",
                            "reader status field is present, but its format is unrecognized");
        return false;
    }
    M_parser_destroy(field);
    QX_spectrum_pro_data_t *d = sp(dev);
    // Example: byte 4 = 0x16 sets 0x10, 0x04 and 0x02, so the card is seated and inserted and
    // swipe data is present.
    bool seated   = (b[4] & 0x10) != 0;
    bool inserted = (b[4] & 0x04) != 0;
    // Paired needs all three bits of 0x38; with 0x30, where one is missing, the pad counts as not
    // paired.
    bool paired   = (b[1] & 0x38) == 0x38;
    d->pinpad_paired    = paired ? 1 : 0;
    d->magdata_present  = (b[4] & 0x02) != 0 ? 1 : 0;
    d->pinpad_connected = (b[5] & 0x10) != 0 ? 1 : 0;
    put_bool(dev, QX_SP_KEY_CARD_SEATED, seated);
    put_bool(dev, QX_SP_KEY_CARD_INSERTED, inserted);
    // A card in the slot while a start is pending (the clean-up's removal
    // wait after a cancel): the start may have read it.
    if (seated || inserted)
        QX_idtech_owed_card(d->messenger);
    auto yn = [](bool v) { return v ? "yes" : "no"; };
    QX_dev_log(dev, QX_LOG_DEBUG,
               "reader_status update:\n  card seated:      %s\n  card inserted:    %s\n  pinpad connected: %s\n  pinpad "
               "paired:    %s\n  magdata present:  %s\n  log full:         %s\n",
               yn(seated), yn(inserted), yn(d->pinpad_connected != 0), yn(paired), yn(d->magdata_present != 0),
               yn((b[4] & 0x01) != 0));
    return true;
}

// Takes over the cleanup machine: the insert makes its own duplicate, so the caller's is destroyed
// here and must not be used again. A null cleanup is allowed.
void add_state(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb fn,
               M_state_machine_cleanup_t *cleanup)
{
    M_state_machine_insert_state(m, id, 0, descr, fn, cleanup, nullptr);
    M_state_machine_cleanup_destroy(cleanup);
}

// As add_state, and the sub-machine is taken over too. A freshly made flow can therefore be passed
// straight in without leaking, but not kept for a second use.
void add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub,
             M_state_machine_pre_cb pre, M_state_machine_post_cb post, M_state_machine_cleanup_t *cleanup)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, post, cleanup, nullptr);
    M_state_machine_destroy(sub);
    M_state_machine_cleanup_destroy(cleanup);
}

// Guard for a sub-machine that needs the PIN pad. Returning false skips the sub-machine, and NEXT
// lets the outer flow go on as if that step had succeeded.
bool pre_pinpad(void *data, M_state_machine_status_t *status, uint64_t *)
{
    if (pinpad_connected(dev_of(data)))
        return true;
    *status = NEXT;
    return false;
}

namespace {
status_t st_noop(void *, uint64_t *) { return NEXT; }
} // namespace

// Builds a machine whose single state does nothing and answers NEXT, for places that must return
// or insert a machine but have no work. The caller owns it.
M_state_machine_t *noop_flow(const char *name)
{
    M_state_machine_t *m = M_state_machine_create(0, name, k_flags);
    add_state(m, 1, name, st_noop);
    return m;
}

} // namespace zorvane::spectrum

extern "C" {

// ---- registry ----

const char *QX_dev_model_spectrum_pro(void) { return "ID TECH Spectrum Pro"; }
const char *QX_dev_manuf_spectrum_pro(void) { return "ID TECH"; }
uint32_t    QX_dev_conns_spectrum_pro(void) { return QX_CONN_HID | QX_CONN_SERIAL; }
const QX_hid_ids *QX_dev_hid_ids_spectrum_pro(void) { return k_hid_ids; }
int         QX_dev_messaging_type_spectrum_pro(void) { return QX_MESSAGING_NONE; }
// There is no device to ask here, so this gives the set for a connected and paired PIN pad. An
// open device reports its real set through QX_spectrum_pro_capabilities.
uint32_t    QX_dev_generic_capabilities_spectrum_pro(void) { return QX_SP_CAPS_PAIRED; }

bool QX_dev_create_spectrum_pro(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    dev->driver_data = QX_spectrum_pro_data_create(dev);
    // Clearing the table first leaves a null pointer in any slot that is not assigned below.
    M_mem_set(&dev->funcs, 0, sizeof(dev->funcs));
    QX_dev_funcs_t &f      = dev->funcs;
    f.capabilities         = e_caps;
    f.connected            = e_connected;
    f.open                 = e_open;
    f.open_reboot          = e_open_reboot;
    f.close                = e_close;
    f.destroy              = e_destroy;
    f.reboot               = e_reboot;
    f.payment_begin        = e_payment_begin;
    f.payment_start        = e_payment_start;
    f.payment_start_cancel = e_payment_start_cancel;
    f.payment_continue     = e_payment_continue;
    f.payment_complete     = e_payment_complete;
    f.pin                  = e_pin;
    f.input                = e_input;
    f.cardclass            = e_cardclass;
    f.select_amount        = e_select_amount;
    f.confirm              = e_confirm;
    f.display_string       = e_display_string;
    f.upload_file          = e_upload;
    f.info                 = e_info;
    f.loas                 = e_loas;
    f.set_datetime         = e_set_datetime;
    f.get_loadidentifier   = e_get_loadid;
    f.load                 = e_load;
    f.remove_card          = e_remove_card;
    f.setup_io             = e_setup_io;
    f.op_done              = e_op_done;
    // Up to 60 tries, 1000 ms apart, give a restarting reader about a minute to come back.
    dev->reboot_info.retry_delay_ms = 1000;
    dev->reboot_info.max_attempts   = 60;
    dev->reboot_info.keep_retrying  = 1;
    // Fixes the line speed but carries over the flags already set on the device.
    dev->serial_info                = QX_serial_info_t{115200, 0, 0, dev->serial_info.flags};
    dev->write_queueing             = 1;
    // Installs the feed that keeps what the device sends during PIN entry out of the I/O trace,
    // while HIDE_READS is set.
    QX_dev_set_trace_feed(dev, QX_spectrum_pro_trace_feed);
    return true;
}

bool QX_dev_spectrum_pro_register(void)
{
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_spectrum_pro;
    d.messaging_type       = QX_dev_messaging_type_spectrum_pro;
    d.conns                = QX_dev_conns_spectrum_pro;
    d.model                = QX_dev_model_spectrum_pro;
    d.manuf                = QX_dev_manuf_spectrum_pro;
    d.generic_capabilities = QX_dev_generic_capabilities_spectrum_pro;
    d.hid_ids              = QX_dev_hid_ids_spectrum_pro;
    return QX_dev_register_type(QX_IDTECH_DEV_SPECTRUM_PRO, &d);
}

// ---- private data ----

QX_spectrum_pro_data_t *QX_spectrum_pro_data_create(QX_dev_t *dev)
{
    // Zeroed memory means no PIN pad, no pairing and no swipe data until the first reader status
    // reply says otherwise.
    auto *d      = static_cast<QX_spectrum_pro_data_t *>(M_malloc_zero(sizeof(QX_spectrum_pro_data_t)));
    d->messenger = QX_messaging_idtech_create(dev);
    // A reader command is three bytes, its body length right behind them:
    // requests of one command are of one kind whatever their bodies.
    QX_messaging_idtech_set_kind_len(d->messenger, 3);
    // The connection's own loop is not known yet; e_connected moves the timers there later.
    add_timers(d, dev, QX_get_event());
    return d;
}

void QX_spectrum_pro_data_destroy(QX_spectrum_pro_data_t *data)
{
    if (data == nullptr)
        return;
    // The timers go first: one firing later would reach the private data through the device after
    // it was freed.
    remove_timers(data);
    QX_messaging_idtech_destroy(data->messenger);
    M_free(data);
}

// The old timers must be removed before their pointers are overwritten, or they would stay on the
// former loop with nothing left to stop them. Without a new loop the old timers are kept.
void QX_spectrum_pro_reinit_timers(QX_dev_t *dev, M_event_t *event)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    if (d == nullptr || event == nullptr)
        return;
    remove_timers(d);
    add_timers(d, dev, event);
}

// Null before the device is created and after e_destroy, so callers that can run then must test
// the result.
QX_spectrum_pro_data_t *QX_spectrum_pro_data(QX_dev_t *dev)
{
    return dev != nullptr ? static_cast<QX_spectrum_pro_data_t *>(dev->driver_data) : nullptr;
}

// A full clear starts at key 1; a partial one starts at key 5 and so keeps the transaction type,
// the active flag and the start's chip data. Removing a key runs its destructor, so pointers got
// from the store earlier are dead afterwards.
void QX_spectrum_pro_clear_state(QX_dev_t *dev, bool all)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return;
    for (uint64_t k = all ? 1 : 5; k <= QX_SP_KEY_LAST; k++)
        M_hash_multi_u64_remove(dev->driver_store, k, true);
    // These two keys lie past QX_SP_KEY_LAST, out of the loop's reach, and are dropped in both
    // modes because they belong to one operation. TXN_TIE (46) is left even by a full clear, so a
    // late result can still be matched to its transaction.
    M_hash_multi_u64_remove(dev->driver_store, QX_SP_KEY_EXCHANGE_SENT, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_SP_KEY_INSERT_BY, true);
}

// Pairing counts only while the pad is connected: a pad marked paired but no longer connected
// gives the set without a PIN pad.
uint32_t QX_spectrum_pro_capabilities(QX_dev_t *dev)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    if (d == nullptr || !d->pinpad_connected)
        return QX_SP_CAPS_NO_PINPAD;
    return d->pinpad_paired ? QX_SP_CAPS_PAIRED : QX_SP_CAPS_PINPAD;
}

bool QX_spectrum_pro_supports_enc_pin(QX_dev_t *dev)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    return d != nullptr && d->pinpad_connected && d->pinpad_paired;
}

// With a PIN pad the list holds 1C, 3C, 4C and 5C; without one, only 4C and 5C.
char *QX_spectrum_pro_get_loas(QX_dev_t *dev)
{
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, k_loa_header);
    if (pinpad_connected(dev))
        M_buf_add_str(b, k_loa_pinpad);
    M_buf_add_str(b, k_loa_common);
    return M_buf_finish_str(b, nullptr);
}

// ---- requests and replies ----

// Every answer to a standard request starts with ACK and the reply header:
// the command's first byte with its hex digits exchanged, then the rest of
// the command bytes. That is the mark of the request's answers.
static void mark_reply(QX_messaging_idtech_t *m, const char *command)
{
    // Command bytes are written as hex, so three or four bytes are 6 or 8 digits. Anything else
    // gets no mark, since the mark buffer has room for ACK and at most four bytes.
    size_t n = M_str_len(command) / 2;
    if (n < 3 || n > 4 || !M_str_ishex(command))
        return;
    unsigned char mark[5] = {QX_NGA_ACK, 0, 0, 0, 0};
    if (M_bincodec_decode(mark + 1, sizeof(mark) - 1, command, 2 * n, M_BINCODEC_HEX) != n)
        return;
    // Example: command 764625 becomes the mark 06 67 46 25, the same header that read_status_reply
    // expects after the ACK.
    mark[1] = static_cast<unsigned char>((mark[1] << 4) | (mark[1] >> 4));
    QX_messaging_idtech_set_answer_mark(m, mark, n + 1);
}

// Sends the command and answers NEXT without waiting; the reply is taken in a later state. A
// resend interval of 0 keeps the one set before, and a time-out of 0 starts none. Without private
// data nothing is sent.
M_state_machine_status_t QX_spectrum_pro_send_standard_request_ex(QX_dev_t *dev, uint64_t *, const char *command,
                                                                 const char *body, uint64_t resends,
                                                                 uint64_t interval_ms, uint64_t timeout_ms)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    if (d == nullptr)
        return NEXT;
    // Messages left over from before must go first, or the next state could take one of them for
    // the answer to this request.
    QX_spectrum_pro_drain_buttons(dev);
    QX_messaging_idtech_set_max_resends(d->messenger, resends);
    if (interval_ms != 0)
        QX_messaging_idtech_set_resend_interval_ms(d->messenger, interval_ms);
    // The body is hex, two digits to a byte, and its length goes out low byte first: 300 bytes are
    // 0x012C, sent as 2C 01. A null body sends 00 00. The field has 16 bits, so a body may be at
    // most 65535 bytes.
    size_t   blen = M_str_len(body) / 2;
    M_buf_t *msg  = M_buf_create();
    M_buf_add_str(msg, command);
    unsigned char len[2] = {static_cast<unsigned char>(blen & 0xFF), static_cast<unsigned char>(blen >> 8)};
    M_buf_add_str_hex(msg, len, 2);
    if (body != nullptr)
        M_buf_add_str(msg, body);
    char *hex = M_buf_finish_str(msg, nullptr);
    // The answer mark is set only once the messenger has taken the request, so that it belongs to
    // this request and not to an earlier one.
    if (QX_messaging_idtech_send_message_hex(d->messenger, hex))
        mark_reply(d->messenger, command);
    M_free(hex);
    if (timeout_ms != 0)
        QX_dev_start_timeout(dev, timeout_ms);
    return NEXT;
}

M_state_machine_status_t QX_spectrum_pro_send_standard_request(QX_dev_t *dev, uint64_t *next, const char *command,
                                                              const char *body)
{
    // The usual pace: three resends at 1 s intervals fall inside the 4 s time-out, leaving the
    // last one about a second to be answered.
    return QX_spectrum_pro_send_standard_request_ex(dev, next, command, body, 3, 1000, 4000);
}

// Expects the ACK to be consumed already. On a mismatch or a short message nothing is consumed, so
// the caller can try another form.
bool QX_spectrum_pro_consume_header(M_parser_t *parser, unsigned char reply_cmd, uint32_t subcmd)
{
    if (parser == nullptr)
        return false;
    unsigned char want[4] = {reply_cmd, 0x46, 0, 0};
    size_t        n       = 3;
    // A sub-command below 256 is one byte, so 0x25 is matched as 25; a larger one is two bytes,
    // high byte first, so 0x0102 is matched as 01 02.
    if (subcmd < 256) {
        want[2] = static_cast<unsigned char>(subcmd);
    } else {
        want[2] = static_cast<unsigned char>(subcmd >> 8);
        want[3] = static_cast<unsigned char>(subcmd & 0xFF);
        n       = 4;
    }
    if (M_parser_len(parser) < n || !M_parser_compare(parser, want, n))
        return false;
    M_parser_consume(parser, n);
    return true;
}

// Replaces the contents of out with the next field. Example: 02 00 AA BB CC gives AA BB and leaves
// CC in the parser. On failure both parsers are unchanged.
bool QX_spectrum_pro_parse_field(M_parser_t *parser, M_parser_t *out)
{
    uint64_t len = 0;
    if (parser == nullptr || out == nullptr || M_parser_len(parser) < 2)
        return false;
    const unsigned char *p = M_parser_peek(parser);
    len                    = static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 8);
    // The subtraction cannot wrap, because at least two bytes were found above. A length larger
    // than what follows means a truncated message.
    if (len > M_parser_len(parser) - 2)
        return false;
    M_parser_consume(parser, 2);
    M_parser_consume(out, M_parser_len(out));
    M_parser_append(out, M_parser_peek(parser), len);
    M_parser_consume(parser, len);
    return true;
}

// As QX_spectrum_pro_parse_field but without the copy. A field of length 0 is valid and takes up
// just its two length bytes.
bool QX_spectrum_pro_consume_field(M_parser_t *parser)
{
    if (parser == nullptr || M_parser_len(parser) < 2)
        return false;
    const unsigned char *p   = M_parser_peek(parser);
    size_t               len = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8);
    if (len > M_parser_len(parser) - 2)
        return false;
    M_parser_consume(parser, 2 + len);
    return true;
}

// Reads messages until one settles the request: WAIT when none is left, so the state runs again on
// the next event, NEXT for an accepted reply, ERROR otherwise. Each message read is destroyed on
// every path.
static M_state_machine_status_t receive(QX_dev_t *dev, unsigned char reply_cmd, uint32_t subcmd, const char *name,
                                        const uint16_t *naks, size_t num_naks, bool check_body, uint16_t *nak_code)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    if (nak_code != nullptr)
        *nak_code = 0;
    for (;;) {
        M_parser_t *msg = QX_messaging_idtech_read_message(d->messenger, nullptr);
        if (msg == nullptr)
            return WAIT;
        // The user may press a key between the request and its reply; such a message is dropped
        // and must not be judged as the answer.
        if (skip_button_message(dev, msg))
            continue;
        uint16_t code = 0;
        int      rc   = QX_nga_handle_acknak_byte_ext(msg, dev, name, d->messenger, naks, num_naks, nullptr, 0, &code);
        // This message does not settle the request, so reading goes on with the resends and the
        // time-out still running.
        if (rc == QX_NGA_WAIT) {
            M_parser_destroy(msg);
            continue;
        }
        status_t st = NEXT;
        if (rc != QX_NGA_GO_ON) {
            st = ERROR;
        } else {
            // Going on with a code that is not 0 means the reader refused with one of the NAKs the
            // caller listed. That counts as success here, and the caller learns of it through
            // nak_code.
            bool allowed_nak = code != 0;
            // An allowed NAK may come with or without the header after its
            // code: what follows is tested only when it is there.
            bool skip = allowed_nak && (!check_body || M_parser_len(msg) == 0);
            if (nak_code != nullptr)
                *nak_code = code;
            if (!skip && !QX_spectrum_pro_consume_header(msg, reply_cmd, subcmd)) {
                QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
                st = ERROR;
            } else if (!skip && check_body && M_parser_len(msg) != 0) {
                // An empty body may be absent or written as the length 00 00; both are accepted,
                // anything else is an error.
                static const unsigned char zero[2] = {0, 0};
                if (M_parser_len(msg) != 2 || !M_parser_compare(msg, zero, 2)) {
                    QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR,
                                        "%s failed: expected empty message body, but it wasn't empty", name);
                    st = ERROR;
                }
            }
        }
        M_parser_destroy(msg);
        // Reached for failures as well as successes: whichever way the reply went, the request is
        // settled and must not be sent again.
        stop_waiting(dev);
        return st;
    }
}

M_state_machine_status_t QX_spectrum_pro_receive_empty_response(QX_dev_t *dev, uint64_t *, unsigned char reply_cmd,
                                                               uint32_t subcmd, const char *name, const uint16_t *naks,
                                                               size_t num_naks, uint64_t)
{
    // For commands whose reply carries no data. The NAK code is not passed on, so an allowed NAK
    // looks like an ACK to the caller.
    return receive(dev, reply_cmd, subcmd, name, naks, num_naks, true, nullptr);
}

// For replies whose data does not matter: the header is checked and the rest skipped, and after an
// allowed NAK not even the header is checked. nak_code becomes 0 on a plain ACK, so the caller can
// tell the two apart.
M_state_machine_status_t QX_spectrum_pro_receive_response_ignore_body(QX_dev_t *dev, uint64_t *,
                                                                     unsigned char reply_cmd, uint32_t subcmd,
                                                                     const char *name, const uint16_t *naks,
                                                                     size_t num_naks, uint64_t, uint16_t *nak_code)
{
    return receive(dev, reply_cmd, subcmd, name, naks, num_naks, false, nak_code);
}

// Expects the ACK to be consumed already. Only the answer 6 leaves the parser untouched, for the
// caller to try another reply form; after 5 it may be partly consumed.
int QX_spectrum_pro_check_for_output_message(M_parser_t *parser, QX_dev_t *dev, const char *name, M_list_u64_t *tags,
                                             M_list_str_t *texts)
{
    static const unsigned char k_head[3] = {0x27, 0x46, 0xB0};
    if (parser == nullptr || M_parser_len(parser) < 3 || !M_parser_compare(parser, k_head, 3))
        return 6;
    M_parser_consume(parser, 3);
    uint64_t len = 0;
    if (!QX_nga_read_len_ex(parser, &len, 2)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: couldn't read overall length of output message", name);
        return 5;
    }
    // The length must match the rest exactly: trailing bytes are refused just as missing ones are.
    if (len != M_parser_len(parser)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: length of output message is inconsistent", name);
        return 5;
    }
    unsigned char mode = 0;
    if (!M_parser_read_byte(parser, &mode)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: couldn't read display mode from output message", name);
        return 5;
    }
    int answer = 0;
    // Maps the reader's display modes to this function's answers: 1 to 0, 2 to 1, 3 to 2, 8 to 3.
    // Mode 16 returns at once because no lines are read for it.
    switch (mode) {
        case 1:
            answer = 0;
            break;
        case 2:
            answer = 1;
            break;
        case 3:
            answer = 2;
            break;
        case 8:
            answer = 3;
            break;
        case 16:
            // Clearing the screen also empties the caller's lists, so text from an earlier message
            // is not shown again.
            if (tags != nullptr)
                M_list_u64_remove_range(tags, 0, M_list_u64_len(tags));
            if (texts != nullptr)
                M_list_str_remove_range(texts, 0, M_list_str_len(texts));
            return 4;
        default:
            QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X", name, mode);
            return 5;
    }
    // Menus and function-key prompts carry two time-out fields in front of their lines. They must
    // be stepped over, or the line reader would take them for text.
    if (mode == 1 || mode == 2) {
        if (!skip_field(parser, "output message is missing keypad entry major timeout field length",
                        "output message is missing keypad entry major timeout field", dev, name) ||
            !skip_field(parser, "output message is missing keypad entry minor timeout field length",
                        "output message is missing keypad entry minor timeout field", dev, name))
            return 5;
    }
    // The line reader records its own failure text.
    if (!QX_nga_parse_output_message(parser, dev, name, tags, texts))
        return 5;
    return answer;
}

// Looks without consuming, so the message can still be read as something else. The lengths must
// match exactly; otherwise a longer reply that begins with the same bytes would pass for a button.
int QX_spectrum_pro_button_from_peek(M_parser_t *msg)
{
    if (msg == nullptr)
        return QX_SP_BTN_NONE;
    size_t               len = M_parser_len(msg);
    const unsigned char *p   = M_parser_peek(msg);
    if (len == 4 && p[0] == 0x06 && p[1] == 'W' && p[2] == 'F' && p[3] == 'P')
        return QX_SP_BTN_HEADER;
    if (len == 3 && p[0] == 0x15 && p[1] == 0x81 && p[2] == 0x00)
        return QX_SP_BTN_TIMEOUT;
    // Counts on F1 to F3 having consecutive codes: 06 'F' '2' gives 3 + 1 = 4, which is F2.
    if (len == 3 && p[0] == 0x06 && p[1] == 'F' && p[2] >= '1' && p[2] <= '3')
        return QX_SP_BTN_F1 + (p[2] - '1');
    if (len != 2 || p[0] != 0x06)
        return QX_SP_BTN_NONE;
    switch (p[1]) {
        case 'C':
            return QX_SP_BTN_CANCEL;
        case 'B':
            return QX_SP_BTN_CLEAR;
        case 'E':
            return QX_SP_BTN_ENTER;
        case '*':
            return QX_SP_BTN_STAR;
        case '#':
            return QX_SP_BTN_HASH;
        case '?':
            return QX_SP_BTN_QUERY;
        default:
            return QX_SP_BTN_NONE;
    }
}

// Covers the time-out and the keys, codes 2 to 11. The header (1) only announces a press, and 0 is
// no button at all, so neither ends the listening.
bool QX_spectrum_pro_button_is_final(int code) { return code >= QX_SP_BTN_TIMEOUT && code <= QX_SP_BTN_QUERY; }

const char *QX_spectrum_pro_button_to_string(int code)
{
    // Indexed by the button code, so the order must follow the QX_SP_BTN values; a new code needs
    // its entry here at the same position.
    static const char *const k_names[] = {"none (message unrecognized)",
                                          "button press header message",
                                          "timeout while waiting for button press",
                                          "F1",
                                          "F2",
                                          "F3",
                                          "Cancel",
                                          "Clear",
                                          "Enter",
                                          "*",
                                          "#",
                                          "?"};
    if (code < 0 || code > QX_SP_BTN_QUERY)
        return "unknown";
    return k_names[code];
}

void QX_spectrum_pro_drain_buttons(QX_dev_t *dev)
{
    QX_spectrum_pro_data_t *d = sp(dev);
    if (d == nullptr)
        return;
    for (;;) {
        M_parser_t *msg = QX_messaging_idtech_read_message(d->messenger, nullptr);
        if (msg == nullptr)
            return;
        int code = QX_spectrum_pro_button_from_peek(msg);
        M_parser_destroy(msg);
        // Other messages, late replies included, were destroyed above and vanish without a log
        // line. Only a final code may reset the listening flag.
        if (!QX_spectrum_pro_button_is_final(code))
            continue;
        del_key(dev, QX_SP_KEY_FKEY_LISTEN);
        if (code == QX_SP_BTN_TIMEOUT)
            QX_dev_log(dev, QX_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
        else
            QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring button press (\"%s\")", QX_spectrum_pro_button_to_string(code));
    }
}

// ---- display lines ----

void QX_spectrum_pro_clear_display_lines(QX_dev_t *dev, size_t from)
{
    // Removes the lines from `from` to the last; with 4 or more it does nothing.
    for (size_t i = from; i < 4; i++)
        del_key(dev, QX_SP_KEY_LINE1 + i);
}

// Lines after the last one written keep their old contents, so a caller whose text may be shorter
// than before clears them with QX_spectrum_pro_clear_display_lines.
bool QX_spectrum_pro_set_display_lines(QX_dev_t *dev, size_t first, const char *text, size_t *used)
{
    if (used != nullptr)
        *used = 0;
    if (dev == nullptr || M_str_isempty(text) || first >= 4)
        return false;
    size_t num   = 0;
    // Only the lines from `first` on are free: with first = 1 the text must fit in 3 lines of 20
    // columns. With truncation off, text that does not fit is an error and is not cut.
    char **lines = M_str_explode_lines(4 - first, 20, text, false, &num);
    if (lines == nullptr || num == 0 || num > 4 - first) {
        M_str_explode_free(lines, num);
        return false;
    }
    for (size_t i = 0; i < num; i++)
        put_str(dev, QX_SP_KEY_LINE1 + first + i, lines[i]);
    M_str_explode_free(lines, num);
    if (used != nullptr)
        *used = num;
    return true;
}

// Writes the transaction type and amount from the store into the top display lines and returns how
// many it used, so the caller knows where its own text can begin. It returns 0 when there is
// nothing to show or the text does not fit.
size_t QX_spectrum_pro_display_trantype_amount(QX_dev_t *dev)
{
    if (dev == nullptr)
        return 0;
    M_buf_t *b = M_buf_create();
    if (has_key(dev, QX_SP_KEY_TRANTYPE)) {
        M_buf_add_str(b, QX_trantype_to_str(QX_dev_get_current_language(dev),
                                            static_cast<int>(get_uint(dev, QX_SP_KEY_TRANTYPE))));
        M_buf_add_char(b, ' ');
    }
    int64_t amount = get_int(dev, QX_SP_KEY_AMOUNT);
    // An amount of 0 is left out and only the type is shown. Otherwise the cents are split for
    // display: 1234 becomes $12.34 and 5 becomes $0.05.
    if (amount != 0) {
        char num[32];
        if (M_snprintf(num, sizeof(num), "%lld.%02lld", static_cast<long long>(amount / 100),
                       static_cast<long long>((amount < 0 ? -amount : amount) % 100)) > 0) {
            M_buf_add_char(b, '$');
            M_buf_add_str(b, num);
        }
    }
    char  *text = M_buf_finish_str(b, nullptr);
    // Removes the space left behind the type when no amount follows it.
    M_str_trim(text);
    size_t used = 0;
    if (!QX_spectrum_pro_set_display_lines(dev, 0, text, &used))
        used = 0;
    M_free(text);
    return used;
}

} // extern "C"
