// Augusta driver core: the type descriptor of device type 5, the driver
// table and its slots, the driver's state, the poll timer, and the request
// and answer routines every Augusta flow uses.
#include "devices/drivers/idtech/qx_augusta.h"

#include <zorvane/qx_life.h>

namespace {

// Product ids the driver answers for. The getter hands out only a pointer, so the all-zero last
// entry of the table below marks its end and must stay last.
constexpr uint16_t   k_pids[]    = {0x3820, 0x3920, 0x3410};
constexpr QX_hid_ids k_hid_ids[] = {
    {0x0ACD, k_pids, sizeof(k_pids) / sizeof(k_pids[0])},
    {0, nullptr, 0},
};

// CSV text with a header row and one row per entry, handed out whole both as the "loa" result and
// by QX_augusta_get_loas. A new row needs all five columns and its own line end.
constexpr const char *k_loas =
    "id,termtype,termcaps,addltermcaps,pinbypass\n5C,21,6028C8,F000F0A001,no\n4C,25,6008C8,6000F05001,no\n";

// Precondition of the slots that return a result. The create routine here sets driver_data but not
// driver_store, so both are tested; past this check a slot may use the store without asking again.
bool ready(QX_dev_t *dev) { return dev != nullptr && dev->driver_data != nullptr && dev->driver_store != nullptr; }

// Takes ownership of m and makes it the handle's machine, destroying the one before. With a null m
// the old machine stays in place. Success only means that the machine is installed: it is not run
// here, so the operation's own outcome comes later.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *m)
{
    if (m == nullptr)
        return QX_RESULT_GENERICFAIL;
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

// Creates the dictionary on first use, so callers can insert at once. Entries already there are
// kept, and the handle owns what is returned.
M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}

// Needs a non-null store; the slots reach it only after ready().
void put_uint(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, key, v); }

// The poll timer fires: the flow waiting for it runs again. A timer left
// running by an operation that has already ended finds no machine and does
// nothing (that operation's caller has had its answer).
void poll_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    auto *dev = static_cast<QX_dev_t *>(arg);
    if (type != M_EVENT_TYPE_OTHER || dev == nullptr)
        return;
    QX_augusta_data_t *d = QX_augusta_data(dev);
    // Stopped before the machine runs, so that QX_augusta_poll_running answers false to the state
    // that waits on it. Were the timer still counted as running, that state could go back to
    // waiting with nothing left to wake it.
    if (d != nullptr && d->poll_timer != nullptr)
        M_event_timer_stop(d->poll_timer);
    if (dev->sm == nullptr) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Poll timer fired with no operation running");
        return;
    }
    QX_run_sm(dev);
}

// ---- slots ----

uint32_t e_caps(QX_dev_t *dev)
{
    // The two sets differ in bit 0x4 alone (0x680005 against 0x680001). A model not yet known gets
    // the full set, as only the MiniSmart II is singled out.
    return QX_augusta_get_model(dev) == QX_AUGUSTA_MODEL_MINISMART2 ? QX_AUGUSTA_CAPS_NO_MSR : QX_AUGUSTA_CAPS;
}

// Ties the poll timer to the event loop of the new connection, replacing a timer made for an
// earlier one.
void e_connected(QX_dev_t *dev, M_event_t *event) { QX_augusta_reinit_timers(dev, event); }

QX_result_t e_open(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    return install(dev, QX_augusta_flow_open());
}

QX_result_t e_open_reboot(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // A full clear also forgets an open transaction, so QX_augusta_emv_active is false afterwards.
    // Firmware data survive it while an update is in progress.
    QX_augusta_clear_state(dev, true);
    return install(dev, QX_augusta_flow_open_after_reboot());
}

QX_result_t e_close(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // The partial clear leaves keys 1 to 8, so the cancel flow can still see whether a transaction
    // is open. Unlike e_payment_start_cancel, closing installs that flow even when none is.
    QX_augusta_clear_state(dev, false);
    return install(dev, QX_augusta_flow_emv_cancel());
}

void e_destroy(QX_dev_t *dev)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return;
    // The timer goes first because its callback is given this handle and reads the state freed
    // below.
    if (d->poll_timer != nullptr)
        M_event_timer_remove(d->poll_timer);
    QX_messaging_idtech_destroy(d->messenger);
    M_free(d->saved_location);
    M_free(d->fw_name);
    M_free(d->fw_data);
    M_free(d->kept_error);
    M_free(d);
    // Makes a second call, or a late QX_augusta_data, find no state instead of freed memory.
    dev->driver_data = nullptr;
}

QX_result_t e_reboot(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_augusta_clear_state(dev, true);
    return install(dev, QX_augusta_flow_reboot());
}

// Swipe only (and a reader with a stripe reader): the plain swipe flow.
bool swipe_only(QX_dev_t *dev, uint32_t ifaces)
{
    return (ifaces & 0x1) != 0 && (ifaces & 0x2) == 0 && QX_augusta_get_model(dev) != QX_AUGUSTA_MODEL_MINISMART2;
}

void store_payment(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    // Has to come before the inserts: the three keys written below (1, 12 and 13) all lie in the
    // range a full clear removes.
    QX_augusta_clear_state(dev, true);
    put_uint(dev, QX_AUGUSTA_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_AUGUSTA_KEY_AMOUNT, amount);
    put_uint(dev, QX_AUGUSTA_KEY_IFACES, ifaces);
}

QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    store_payment(dev, trantype, amount, ifaces);
    return install(dev, swipe_only(dev, ifaces) ? QX_augusta_flow_mag_swipe() : QX_augusta_flow_emv_begin());
}

QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool, uint32_t ifaces,
                            int64_t timeout_ms)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    store_payment(dev, trantype, amount, ifaces);
    // A negative time-out stores nothing, and the clear in store_payment has removed any earlier
    // value, so the flow finds no key at all. Zero is stored as a real value.
    if (timeout_ms >= 0)
        M_hash_multi_u64_insert_int(dev->driver_store, QX_AUGUSTA_KEY_WAIT_MS, timeout_ms);
    return install(dev, swipe_only(dev, ifaces) ? QX_augusta_flow_mag_swipe() : QX_augusta_flow_emv_start());
}

QX_result_t e_payment_start_cancel(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Refused before anything is touched: the stored state and the installed machine stay as they
    // were.
    if (!QX_augusta_emv_active(dev))
        return QX_RESULT_CANNOTRUN;
    QX_augusta_clear_state(dev, false);
    return install(dev, QX_augusta_flow_emv_cancel());
}

QX_result_t e_payment_continue(QX_dev_t *dev, uint64_t amount, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!QX_augusta_emv_active(dev))
        return QX_RESULT_CANNOTRUN;
    QX_augusta_clear_state(dev, false);
    // The transaction type was stored by the begin or start and outlives the partial clear above,
    // since key 1 lies below its first key, 9. If it is missing, tt stays 0 and the transaction is
    // continued.
    uint64_t tt = 0;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_AUGUSTA_KEY_TRANTYPE, &tt);
    // Activation, reload, cash-out and administrative transactions do not
    // go on in the reader: their open transaction is cancelled.
    if (tt >= 5 && tt <= 8)
        return install(dev, QX_augusta_flow_emv_cancel());
    // The amount of the start (key 12) went with the partial clear, so the one passed now is what
    // the continue flow reads.
    put_uint(dev, QX_AUGUSTA_KEY_AMOUNT, amount);
    return install(dev, QX_augusta_flow_emv_continue());
}

QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc, bool no_online)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!QX_augusta_emv_active(dev))
        return QX_RESULT_CANNOTRUN;
    QX_augusta_clear_state(dev, false);
    // Stored after the clear, which covers keys 18 and 19. A null icc becomes an empty text, so
    // the key is present either way.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_AUGUSTA_KEY_COMPLETE_ICC, M_str_safe(icc));
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_AUGUSTA_KEY_NO_ONLINE, no_online);
    return install(dev, QX_augusta_flow_emv_complete());
}

QX_result_t e_upload_file(QX_dev_t *dev, const unsigned char *data, size_t len, const char *name)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (QX_augusta_emv_active(dev))
        return QX_RESULT_CANNOTRUN;
    QX_augusta_clear_state(dev, true);
    QX_augusta_data_t *d = QX_augusta_data(dev);
    // The clear above leaves the firmware fields alone while an update is in progress, so they are
    // freed here too; otherwise they are already null and this does nothing.
    M_free(d->fw_name);
    M_free(d->fw_data);
    d->fw_name = M_strdup(M_str_safe(name));
    d->fw_data = nullptr;
    d->fw_len  = 0;
    // The bytes are copied because the flow runs after this call has returned, when the caller's
    // buffer may be gone. An empty or null file is not refused here: the flow starts with fw_data
    // null and fw_len 0.
    if (data != nullptr && len != 0) {
        d->fw_data = static_cast<unsigned char *>(M_malloc(len));
        M_mem_copy(d->fw_data, data, len);
        d->fw_len = len;
    }
    return install(dev, QX_augusta_flow_fw_start());
}

QX_result_t e_info(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Answered at once from what the handle has gathered, with no machine and nothing sent to the
    // reader. The result is a copy, so the handle's info and its result can be changed and
    // destroyed independently; with no info yet it is an empty dictionary.
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_loas(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    M_hash_dict_insert(result_dict(dev), "loa", k_loas);
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_set_datetime(QX_dev_t *dev, int64_t epoch_s)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (QX_augusta_emv_active(dev))
        return QX_RESULT_CANNOTRUN;
    QX_augusta_clear_state(dev, true);
    // Only the Augusta S is turned away; a reader whose model is still unknown goes on to the
    // flow.
    if (QX_augusta_get_model(dev) == QX_AUGUSTA_MODEL_AUGUSTAS)
        return QX_RESULT_FUNCNOTSUPPORTED;
    M_hash_multi_u64_insert_int(dev->driver_store, QX_AUGUSTA_KEY_TIMESTAMP, epoch_s);
    return install(dev, QX_augusta_flow_set_datetime());
}

QX_result_t e_get_loadid(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    const char *id = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "loadid") : nullptr;
    // The key is put in the result even when no id is known, with an empty text as its value.
    M_hash_dict_insert(result_dict(dev), "loadid", id != nullptr ? id : "");
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_load(QX_dev_t *dev, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_augusta_clear_state(dev, true);
    return install(dev, QX_augusta_flow_emv_load());
}

QX_result_t e_remove_card(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Must stay a partial clear: key 8, which says that a clean-up has already waited in vain for
    // the card, has to reach this flow.
    QX_augusta_clear_state(dev, false);
    return install(dev, QX_augusta_flow_remove_card());
}

void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    // The composer is added for HID connections only; any other kind of connection is left as it
    // is.
    if (dev != nullptr && dev->conn_type == QX_CONN_HID)
        QX_idtech_add_hid_composer(io);
}

void e_op_done(QX_dev_t *dev, uint32_t reason)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return;
    // An update that stops for any reason but a normal end gives the handle back its earlier
    // location. The text changes owner: the current location is freed, the saved pointer moves
    // over and is nulled so that the clear below cannot free it.
    if (reason != QX_OPDONE_REASON_ENDED && d->update_in_progress) {
        if (d->saved_location != nullptr) {
            M_free(dev->location);
            dev->location     = d->saved_location;
            d->saved_location = nullptr;
        }
        // Reset before the clear below, which frees the firmware image and name only when no
        // update is in progress.
        d->update_in_progress = 0;
    }
    if (dev->driver_store != nullptr) {
        // A transaction's clean-up that waited for the card until the wait's
        // limit: the card is known to stay in, and the remove-card operation
        // that follows the transaction does not wait for it all over again.
        bool    cleanup = false;
        // The end time and the clean-up flag (keys 21 and 22) are read before the clear that
        // removes them. With an end at 50000, a clock of 50000 counts as run out and 49999 does
        // not. The mark goes into key 8, which the partial clear spares.
        int64_t by      = 0;
        if (M_hash_multi_u64_get_bool(dev->driver_store, QX_AUGUSTA_KEY_CLEANUP_REMOVAL, &cleanup) && cleanup &&
            M_hash_multi_u64_get_int(dev->driver_store, QX_AUGUSTA_KEY_REMOVE_BY, &by) &&
            static_cast<int64_t>(M_event_testclock_now_ms()) >= by)
            M_hash_multi_u64_insert_bool(dev->driver_store, QX_AUGUSTA_KEY_REMOVAL_RAN_OUT, true);
        QX_augusta_clear_state(dev, false);
    }
    // A start, continue or complete whose result did not come: the reader
    // may still send it.
    QX_idtech_owed_give_up(d->messenger, QX_AUGUSTA_KEY_TXN_TIE);
}

} // namespace

extern "C" {

// Does not look at the device type, so it may be used only on handles of this driver. Null means
// no handle or a handle without state.
QX_augusta_data_t *QX_augusta_data(QX_dev_t *dev)
{
    return dev != nullptr ? static_cast<QX_augusta_data_t *>(dev->driver_data) : nullptr;
}

uint32_t QX_augusta_get_model(QX_dev_t *dev)
{
    // The type is checked first because driver_data of another device type is not this structure.
    // Such a handle yields 0, the same as an unknown model.
    QX_augusta_data_t *d = dev != nullptr && dev->dev_type == QX_IDTECH_DEV_AUGUSTA ? QX_augusta_data(dev) : nullptr;
    return d != nullptr ? static_cast<uint32_t>(d->model) : 0;
}

const char *QX_dev_model_augusta(void) { return "ID TECH Augusta"; }
const char *QX_dev_manuf_augusta(void) { return "ID TECH"; }
uint32_t    QX_dev_conns_augusta(void) { return QX_CONN_HID; }
// No messaging layer is asked of the framework: the driver creates its own messenger in
// QX_dev_create_augusta and frees it in e_destroy.
int         QX_dev_messaging_type_augusta(void) { return QX_MESSAGING_NONE; }
uint32_t    QX_dev_generic_capabilities_augusta(void) { return QX_AUGUSTA_CAPS; }
const QX_hid_ids *QX_dev_hid_ids_augusta(void) { return k_hid_ids; }
const char *QX_augusta_get_loas(void) { return k_loas; }

bool QX_dev_create_augusta(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    // Zeroed memory is the starting state: unknown model, no update, no poll timer. The timer is
    // made on connection, or by the first poll if that comes earlier.
    auto *d          = static_cast<QX_augusta_data_t *>(M_malloc_zero(sizeof(QX_augusta_data_t)));
    d->messenger     = QX_messaging_idtech_create(dev);
    dev->driver_data = d;
    // Slots not assigned below stay null, so an operation this driver lacks has no function behind
    // it.
    M_mem_set(&dev->funcs, 0, sizeof(dev->funcs));
    QX_dev_funcs_t &f       = dev->funcs;
    f.capabilities          = e_caps;
    f.connected             = e_connected;
    f.open                  = e_open;
    f.open_reboot           = e_open_reboot;
    f.close                 = e_close;
    f.destroy               = e_destroy;
    f.reboot                = e_reboot;
    f.payment_begin         = e_payment_begin;
    f.payment_start         = e_payment_start;
    f.payment_start_cancel  = e_payment_start_cancel;
    f.payment_continue      = e_payment_continue;
    f.payment_complete      = e_payment_complete;
    f.upload_file           = e_upload_file;
    f.info                  = e_info;
    f.loas                  = e_loas;
    f.set_datetime          = e_set_datetime;
    f.get_loadidentifier    = e_get_loadid;
    f.load                  = e_load;
    f.remove_card           = e_remove_card;
    f.setup_io              = e_setup_io;
    f.op_done               = e_op_done;
    QX_dev_set_trace_feed(dev, QX_idtech_trace_feed);
    // 60 attempts spaced 1000 ms apart come to about a minute.
    dev->reboot_info.retry_delay_ms = 1000;
    dev->reboot_info.max_attempts   = 60;
    dev->reboot_info.keep_retrying  = 1;
    dev->write_queueing             = 1;
    return true;
}

bool QX_dev_augusta_register(void)
{
    // Value-initialised, so any descriptor field not set below is zero.
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_augusta;
    d.messaging_type       = QX_dev_messaging_type_augusta;
    d.conns                = QX_dev_conns_augusta;
    d.model                = QX_dev_model_augusta;
    d.manuf                = QX_dev_manuf_augusta;
    d.generic_capabilities = QX_dev_generic_capabilities_augusta;
    d.hid_ids              = QX_dev_hid_ids_augusta;
    return QX_dev_register_type(QX_IDTECH_DEV_AUGUSTA, &d);
}

void QX_augusta_clear_state(QX_dev_t *dev, bool full)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return;
    if (dev->driver_store != nullptr) {
        // The numbers of the keys decide what survives. A partial clear starts at 9 and keeps 1 to
        // 8, which must last from one operation to the next; a full one starts at 1. Both end at
        // 22, so the transaction tie (23) stays, and e_op_done still needs it after its clear. A
        // new key has to be numbered with this in mind.
        for (uint64_t k = full ? 1 : 9; k <= QX_AUGUSTA_KEY_CLEANUP_REMOVAL; k++)
            M_hash_multi_u64_remove(dev->driver_store, k, true);
    }
    // An update needs its image and the saved location across operations, so even a full clear
    // leaves them until the update is over.
    if (!d->update_in_progress) {
        M_free(d->saved_location);
        M_free(d->fw_name);
        M_free(d->fw_data);
        d->saved_location = nullptr;
        d->fw_name        = nullptr;
        d->fw_data        = nullptr;
        d->fw_len         = 0;
    }
}

void QX_augusta_reinit_timers(QX_dev_t *dev, M_event_t *event)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return;
    // A timer belongs to the event loop it was added to, so it is replaced rather than moved. A
    // delay that was running is lost with it.
    if (d->poll_timer != nullptr)
        M_event_timer_remove(d->poll_timer);
    d->poll_timer = M_event_timer_add(event != nullptr ? event : QX_get_event(), poll_cb, dev);
    // One firing per start makes it a delay and not a repeating tick.
    if (d->poll_timer != nullptr)
        M_event_timer_set_firecount(d->poll_timer, 1);
}

// True only for a stored true: a missing handle, store or key counts as no open transaction.
bool QX_augusta_emv_active(QX_dev_t *dev)
{
    bool on = false;
    return dev != nullptr && dev->driver_store != nullptr &&
           M_hash_multi_u64_get_bool(dev->driver_store, QX_AUGUSTA_KEY_EMV_ACTIVE, &on) && on;
}

void QX_augusta_poll_start(QX_dev_t *dev, uint64_t ms)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return;
    // Covers a poll asked for before the connected slot has made the timer; the default event loop
    // is used then.
    if (d->poll_timer == nullptr)
        QX_augusta_reinit_timers(dev, nullptr);
    // A delay still running is dropped, so the full ms counts from this call.
    M_event_timer_stop(d->poll_timer);
    M_event_timer_start(d->poll_timer, ms);
}

bool QX_augusta_poll_running(QX_dev_t *dev)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    return d != nullptr && d->poll_timer != nullptr && M_event_timer_get_status(d->poll_timer);
}

void QX_augusta_poll_stop(QX_dev_t *dev)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d != nullptr && d->poll_timer != nullptr)
        M_event_timer_stop(d->poll_timer);
}

M_state_machine_status_t QX_augusta_send_request(QX_dev_t *dev, const char *hex, uint64_t resends, uint64_t interval_ms,
                                                 uint64_t timeout_ms)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    // The resend settings belong to the messenger, not to a message, so they are set before each
    // send; otherwise those of the previous request would apply.
    QX_messaging_idtech_set_max_resends(d->messenger, resends);
    QX_messaging_idtech_set_resend_interval_ms(d->messenger, interval_ms);
    if (!QX_messaging_idtech_send_message_hex(d->messenger, hex)) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "could not send request");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    // Started only once the request is accepted. With 0, a time-out already running goes on, which
    // lets one limit span several requests.
    if (timeout_ms != 0)
        QX_dev_start_timeout(dev, timeout_ms);
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t QX_augusta_send_standard_request(QX_dev_t *dev, uint64_t *next, const char *hex)
{
    (void)next;
    // Resends fall due at about 500, 1000 and 1500 ms, which leaves the last one some 500 ms to be
    // answered before the operation times out at 2000 ms.
    return QX_augusta_send_request(dev, hex, 3, 500, 2000);
}

M_state_machine_status_t QX_augusta_receive_answer(QX_dev_t *dev, uint64_t *next, const char *name,
                                                   const uint16_t *ok_codes, size_t num_ok, uint64_t own_id,
                                                   M_parser_t **answer, uint16_t *code)
{
    // Both outputs are reset before anything can fail, so the caller may test or destroy the
    // answer whatever the result.
    if (answer != nullptr)
        *answer = nullptr;
    if (code != nullptr)
        *code = 0;
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    // An empty answer may be a bare ACK (or a NAK); the data of others are
    // looked at by the step.
    M_parser_t *msg =
        QX_messaging_idtech_read_answer(d->messenger, answer == nullptr ? QX_NGA_AWAIT_EMPTY : QX_NGA_AWAIT_ANY, nullptr);
    // Nothing to read yet: the state stays where it is, with resends and time-out still running.
    if (msg == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    uint16_t c = 0;
    int      r = QX_nga_handle_acknak_byte_ext(msg, dev, name, d->messenger, ok_codes, num_ok, nullptr, 0, &c);
    // This message did not settle the request. Going to own_id re-enters the same state at once,
    // so a further message already received is read without waiting for a new event. Resends and
    // time-out are left running because the answer is still due.
    if (r == QX_NGA_WAIT) {
        M_parser_destroy(msg);
        *next = own_id;
        return M_STATE_MACHINE_STATUS_NEXT;
    }
    // Reached only once the reader has settled the request, whether by success or failure; without
    // this the request would be sent again and the time-out could strike a later step.
    QX_messaging_idtech_stop_resending(d->messenger);
    QX_dev_stop_timeout(dev);
    if (r != QX_NGA_GO_ON) {
        M_parser_destroy(msg);
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    // On this path a non-zero code is a NAK that the caller listed in ok_codes, so the caller must
    // look at it to tell it from an ACK.
    if (code != nullptr)
        *code = c;
    // Ownership passes to the caller only here; on the other paths the message is destroyed before
    // returning.
    if (answer != nullptr)
        *answer = msg;
    else
        M_parser_destroy(msg);
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t QX_augusta_receive_empty_response(QX_dev_t *dev, uint64_t *next, const char *name,
                                                           const uint16_t *ok_codes, size_t num_ok, uint64_t own_id)
{
    // The null answer does more than drop the data: it makes the messenger wait for an empty
    // answer instead of any.
    return QX_augusta_receive_answer(dev, next, name, ok_codes, num_ok, own_id, nullptr, nullptr);
}

M_state_machine_status_t QX_augusta_receive_card_status(QX_dev_t *dev, uint64_t *next, bool *poll_again,
                                                        bool insertion, uint64_t own_id)
{
    *poll_again           = false;
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    M_parser_t *msg = QX_messaging_idtech_read_message(d->messenger, nullptr);
    if (msg == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    // A transaction's result (an earlier transaction's, sent after its
    // cancel) is no card status: passed over, the poll's answer awaited.
    if (QX_idtech_owed_passed(d->messenger, M_parser_peek(msg), M_parser_len(msg), "icc status check response")) {
        M_parser_destroy(msg);
        *next = own_id;
        return M_STATE_MACHINE_STATUS_NEXT;
    }
    // A tolerated failure must not outlive the poll that mends it: keep
    // what the handle held before it.
    int32_t     before_result = dev->result;
    // Copied because the text belongs to the result dictionary, and the ACK/NAK handling below may
    // replace that entry.
    const char *e             = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
    char       *before_error  = e != nullptr ? M_strdup(e) : nullptr;
    int         r             = QX_nga_handle_acknak_byte(msg, dev, "icc status check response", d->messenger);
    M_state_machine_status_t st = M_STATE_MACHINE_STATUS_NEXT;
    if (r == QX_NGA_WAIT) {
        *next = own_id;
        M_parser_destroy(msg);
        M_free(before_error);
        return M_STATE_MACHINE_STATUS_NEXT;
    }
    if (r != QX_NGA_GO_ON) {
        d->misses++;
        // Two failed polls in a row are tolerated and asked again; the third ends the flow with an
        // error. A readable status sets the count back to 0, so failure, failure, success, failure
        // is still tolerated.
        if (d->misses <= 2) {
            // Only the first failure of a run saves the handle's result: by the second one,
            // before_result already holds the first failure. The error text moves to the state,
            // and the local pointer is nulled so that the free at the end does not take it.
            if (!d->kept) {
                d->kept        = true;
                d->kept_result = before_result;
                M_free(d->kept_error);
                d->kept_error = before_error;
                before_error  = nullptr;
            }
            *poll_again = true;
        } else {
            // The failure is now final, so what was kept is dropped and the recorded error stays
            // in the handle.
            d->kept = false;
            M_free(d->kept_error);
            d->kept_error = nullptr;
            st            = M_STATE_MACHINE_STATUS_ERROR_STATE;
        }
    } else {
        unsigned char status = 0;
        if (!M_parser_read_byte(msg, &status)) {
            d->kept = false;
            QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "icc status check - invalid response message");
            st = M_STATE_MACHINE_STATUS_ERROR_STATE;
        } else {
            // Bit 0x02 alone decides: status 0x03 means seated, 0x01 does not. Waiting for
            // insertion, 0x01 asks for another poll; waiting for removal, 0x03 does.
            bool seated = (status & 0x02) != 0;
            QX_dev_log(dev, QX_LOG_DEBUG, "card seated: %s", seated ? "yes" : "no");
            // A card in the slot while a start is pending (the clean-up's
            // removal wait after a cancel): the start may have read it.
            if (seated)
                QX_idtech_owed_card(d->messenger);
            *poll_again = insertion ? !seated : seated;
            d->misses   = 0;
            // An earlier poll failed but this one worked, so the handle gets back what it held
            // before. If there was no error text then, the entry is removed rather than left with
            // the tolerated failure.
            if (d->kept) {
                dev->result = d->kept_result;
                if (dev->result_dict != nullptr) {
                    if (d->kept_error != nullptr)
                        M_hash_dict_insert(dev->result_dict, "error", d->kept_error);
                    else
                        M_hash_dict_remove(dev->result_dict, "error");
                }
                // This flag alone says whether the kept values count. The text may stay allocated
                // until the next failure or e_destroy frees it.
                d->kept = false;
            }
        }
    }
    M_free(before_error);
    M_parser_destroy(msg);
    // While another poll is due the time-out keeps running, so it limits the whole wait and not a
    // single poll. When the awaited state is reached, or on an error, both timers are stopped so
    // that neither disturbs the next step.
    if (!*poll_again) {
        QX_dev_stop_timeout(dev);
        QX_augusta_poll_stop(dev);
    }
    return st;
}

bool QX_augusta_run_augusta_pre(void *data, M_state_machine_status_t *status, uint64_t *)
{
    auto    *dev   = static_cast<QX_dev_t *>(data);
    uint32_t model = QX_augusta_get_model(dev);
    // For any other model, an unknown one included, the nested machine is skipped and counts as
    // done: false keeps it from running and the status lets the outer flow go on.
    if (model == QX_AUGUSTA_MODEL_AUGUSTA || model == QX_AUGUSTA_MODEL_AUGUSTAS)
        return true;
    *status = M_STATE_MACHINE_STATUS_NEXT;
    return false;
}

bool QX_augusta_is_output_message(M_parser_t *answer)
{
    // The length test guards the three bytes read below. The message is only peeked at, so a
    // caller can still parse it as something else.
    if (answer == nullptr || M_parser_len(answer) < 3)
        return false;
    const unsigned char *p = M_parser_peek(answer);
    return p[0] == 0x49 && p[1] == 0x72 && p[2] == 0x01;
}

int QX_augusta_check_for_output_message(M_parser_t *answer, QX_dev_t *dev, const char *name, M_list_u64_t *tags,
                                        M_list_str_t *texts)
{
    if (!QX_augusta_is_output_message(answer))
        return 6;
    const char *n = M_str_safe(name);
    // From here on the parser is consumed, so after a failure the message cannot be read as
    // another kind. The fields follow in fixed order: overall length, mode byte, time-out length
    // and field, then the texts.
    M_parser_consume(answer, 3);
    size_t len = 0;
    if (!QX_nga_read_len(answer, &len)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: couldn't read overall length of output message", n);
        return 5;
    }
    // The length must match the remaining bytes exactly: with 10 bytes left, both 9 and 11 are
    // refused, so neither a cut-off message nor trailing data gets through.
    if (len != M_parser_len(answer)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: length of output message is inconsistent", n);
        return 5;
    }
    unsigned char mode = 0;
    if (!M_parser_read_byte(answer, &mode)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: couldn't read display mode from output message", n);
        return 5;
    }
    int kind = QX_idtech_display_mode_to_tag(dev, mode);
    if (kind == 5) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X", n, mode);
        return 5;
    }
    // Clear screen ends here, without looking for the fields after the mode byte. Either list may
    // be null when the caller does not collect it.
    if (kind == 4) {
        if (tags != nullptr)
            M_list_u64_remove_range(tags, 0, M_list_u64_len(tags));
        if (texts != nullptr)
            M_list_str_remove_range(texts, 0, M_list_str_len(texts));
        return 4;
    }
    size_t tlen = 0;
    if (!QX_nga_read_len(answer, &tlen)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: output message is missing keypad entry timeout field length",
                            n);
        return 5;
    }
    // The keypad time-out is stepped over, not used; it has to be passed to reach the texts behind
    // it.
    if (!M_parser_consume(answer, tlen)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: output message is missing keypad entry timeout field", n);
        return 5;
    }
    if (!QX_nga_parse_output_message(answer, dev, n, tags, texts))
        return 5;
    return kind;
}

} // extern "C"
