// NEO driver core: the type descriptor of device type 8, the driver table
// and its slots, state clearing, capabilities and allowed EMV
// configurations, and the failure routine every flow reports through.
#include "devices/drivers/neo/qx_neo_int.hpp"

#include <cstdarg>

using namespace zorvane::neo;

namespace {

constexpr uint16_t k_pids[] = {0x3540, 0x4311, 0x4450, 0x4440, 0x4441, 0x3530, 0x4210, 0x4480, 0x4650};
// The element count is computed from k_pids, so a new product id needs no second edit. The closing
// entry has a zero vendor id and a null list.
constexpr QX_hid_ids k_hid_ids[] = {
    {0x0ACD, k_pids, sizeof(k_pids) / sizeof(k_pids[0])},
    {0, nullptr, 0},
};
constexpr const char *k_ble_uuids[] = {"1820", NEO_BLE_SERVICE, nullptr};

// Entry check for the slots that need both the private data and the key/value store. e_caps,
// e_destroy and e_setup_io do without it because they use less: after e_destroy has nulled
// driver_data, ready() fails and the guarded slots refuse to run.
bool ready(QX_dev_t *dev) { return dev != nullptr && dev->driver_data != nullptr && dev->driver_store != nullptr; }

// Hands a freshly built flow to the device. On a null flow the existing machine stays in dev->sm
// and GENERICFAIL is returned, but callers have usually cleared or rewritten stored state by then,
// so a failure here does not undo that.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *m)
{
    if (m == nullptr)
        return QX_RESULT_GENERICFAIL;
    // The previous machine is destroyed before its pointer is overwritten; otherwise it would
    // leak.
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

uint32_t e_caps(QX_dev_t *dev)
{
    neo_data_t *d = neo_data(dev);
    if (d == nullptr)
        return 0;
    // The values differ by single bits: 0x480007 is 0x80007 plus 0x400000, and 0x280007 is 0x80007
    // plus 0x200000. The Kiosk IV speaks NEO1 yet gets the plain 0x80007, the same as an
    // unrecognised protocol.
    switch (d->protocol) {
        case NEO_PROTOCOL_NEO1:
            return d->model == NEO_MODEL_KIOSKIV ? 0x80007 : 0x480007;
        case NEO_PROTOCOL_NEO2:
            return 0x480007;
        case NEO_PROTOCOL_AR3:
            return 0x280007;
        default:
            return 0x80007;
    }
}

void e_connected(QX_dev_t *, M_event_t *) {}

QX_result_t e_open(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    neo_clear_state(dev, true);
    return install(dev, neo_flow_open());
}

QX_result_t e_open_reboot(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    neo_clear_state(dev, true);
    // Reopening after a reboot runs the ping flow instead of the full open flow, though it wipes
    // the stored state just as e_open does.
    return install(dev, neo_flow_ping());
}

QX_result_t e_heartbeat(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Passing false limits the wipe to the per-step keys, so a heartbeat does not reset everything
    // the way an open does.
    neo_clear_state(dev, false);
    return install(dev, neo_flow_ping());
}

QX_result_t e_close(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    neo_clear_state(dev, true);
    return QX_RESULT_SUCCESS;
}

void e_destroy(QX_dev_t *dev)
{
    neo_data_t *d = neo_data(dev);
    if (d == nullptr)
        return;
    M_list_str_destroy(d->work_list);
    M_list_str_destroy(d->aid_list);
    M_free(d);
    // Nulling the pointer makes a second destroy return early instead of freeing the lists twice.
    dev->driver_data = nullptr;
}

// Arguments of payment begin and start; INVALIDUSE when a contactless-only
// reader is given no contactless interface.
QX_result_t store_payment(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    // Clearing comes first because it would erase the values stored below. It also means a call
    // refused for its interfaces has already dropped the earlier transaction state.
    neo_clear_state(dev, true);
    if (neo_is_cless_only(dev)) {
        // Bit 0x4 is the contactless interface. On such a reader 0x7 is narrowed to 0x4 and
        // accepted, while 0x3 is refused.
        if ((ifaces & 0x4) == 0)
            return QX_RESULT_INVALIDUSE;
        ifaces = 0x4;
    }
    put_uint(dev, NEO_KEY_TRANTYPE, trantype);
    put_uint(dev, NEO_KEY_AMOUNT, amount);
    put_uint(dev, NEO_KEY_IFACES, ifaces);
    return QX_RESULT_SUCCESS;
}

QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_result_t r = store_payment(dev, trantype, amount, ifaces);
    if (r != QX_RESULT_SUCCESS)
        return r;
    return install(dev, neo_flow_emv_begin());
}

QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick_remove, uint32_t ifaces,
                            int64_t timeout_ms)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_result_t r = store_payment(dev, trantype, amount, ifaces);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // Must follow store_payment, whose full clear would remove this key.
    put_bool(dev, NEO_KEY_QUICK_REMOVE, quick_remove);
    // Zero or negative leaves the key absent. Without the test, a negative value would turn into a
    // huge unsigned timeout in the cast.
    if (timeout_ms > 0)
        put_uint(dev, NEO_KEY_TIMEOUT_MS, static_cast<uint64_t>(timeout_ms));
    return install(dev, neo_flow_emv_start());
}

QX_result_t e_payment_start_cancel(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // With no transaction open there is nothing to cancel, and the call stops before touching
    // state or the current flow.
    if (!get_bool(dev, NEO_KEY_TXN_OPEN))
        return QX_RESULT_CANNOTRUN;
    neo_clear_state(dev, false);
    return install(dev, neo_flow_emv_cancel());
}

QX_result_t e_payment_continue(QX_dev_t *dev, uint64_t amount, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!get_bool(dev, NEO_KEY_TXN_OPEN))
        return QX_RESULT_CANNOTRUN;
    neo_clear_state(dev, false);
    // Read after the partial clear, so this depends on the transaction type's key lying outside
    // the range that clear removes.
    uint64_t type = get_uint(dev, NEO_KEY_TRANTYPE);
    // Types 5 to 8 end here through the cancel flow, and the new amount is ignored. Type 6
    // cancels, for example, while type 4 or 9 stores the amount and continues.
    if (type >= 5 && type <= 8)
        return install(dev, neo_flow_emv_cancel());
    put_uint(dev, NEO_KEY_AMOUNT, amount);
    put_bool(dev, NEO_KEY_TXN_OPEN, true);
    return install(dev, neo_flow_emv_continue());
}

QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc, bool offline)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!get_bool(dev, NEO_KEY_TXN_OPEN))
        return QX_RESULT_CANNOTRUN;
    neo_clear_state(dev, false);
    // A null response is stored as an empty string, so the key is present either way.
    M_hash_multi_u64_insert_str(dev->driver_store, NEO_KEY_HOST_ICC, icc != nullptr ? icc : "");
    put_bool(dev, NEO_KEY_OFFLINE, offline);
    put_bool(dev, NEO_KEY_TXN_OPEN, true);
    return install(dev, neo_flow_emv_complete());
}

QX_result_t e_info(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // The old result is freed before being replaced. The new one is a duplicate of dev->info, so
    // later changes to the result leave the cached info alone; with no info yet, the caller gets
    // an empty dictionary and still SUCCESS.
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    return QX_RESULT_SUCCESS;
}

QX_result_t e_loas(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    int         model = neo_model(dev);
    const char *lines = nullptr;
    // Each row follows the five columns of the header line added below. An unknown model, the
    // VP6800 and the VP3600 leave lines null and are reported as unsupported.
    if (model == NEO_MODEL_VP8800)
        lines = "1C,22,60F8C8,F000F0A001,yes\n2C,21,6028C8,F000F0A001,no\n";
    else if (model != NEO_MODEL_UNKNOWN && model != NEO_MODEL_VP6800 && model != NEO_MODEL_VP3600)
        lines = "2C,21,6028C8,F000F0A001,no\n4C,25,6008C8,6000F05001,no\n";
    if (lines == nullptr) {
        neo_log_error(dev, QX_RESULT_INVALIDUSE, "%s not supported (no LOA config)", neo_model_to_string(model));
        return QX_RESULT_INVALIDUSE;
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "id,termtype,termcaps,addltermcaps,pinbypass\n");
    M_buf_add_str(b, lines);
    // Finishing the buffer consumes it and passes ownership of the text to this function, hence
    // the M_free after the insert.
    char *text = M_buf_finish_str(b, nullptr);
    QX_dev_log(dev, QX_LOG_DEBUG, "Allowable configurations:");
    QX_dev_log(dev, QX_LOG_DEBUG, "%s", text);
    M_hash_dict_insert(result_dict(dev), "loa", text);
    M_free(text);
    return QX_RESULT_SUCCESS;
}

QX_result_t e_get_loadid(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    const char *id = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "loadid") : nullptr;
    // A missing load id is not an error: the result holds an empty string and the call succeeds.
    M_hash_dict_insert(result_dict(dev), "loadid", id != nullptr ? id : "");
    return QX_RESULT_SUCCESS;
}

bool neo1_or_neo2(QX_dev_t *dev)
{
    int p = neo_protocol(dev);
    return p == NEO_PROTOCOL_NEO1 || p == NEO_PROTOCOL_NEO2;
}

QX_result_t e_load(QX_dev_t *dev, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Loading is limited to NEO1 and NEO2, so AR3 and unknown protocols are turned away before the
    // transaction check.
    if (!neo1_or_neo2(dev))
        return QX_RESULT_INVALIDUSE;
    if (get_bool(dev, NEO_KEY_TXN_OPEN))
        return QX_RESULT_CANNOTRUN;
    neo_clear_state(dev, false);
    return install(dev, neo_flow_load());
}

QX_result_t e_remove_card(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!neo1_or_neo2(dev))
        return QX_RESULT_FUNCNOTSUPPORTED;
    if (get_bool(dev, NEO_KEY_TXN_OPEN))
        return QX_RESULT_CANNOTRUN;
    return install(dev, neo_flow_remove_card());
}

QX_result_t e_reset_state(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    neo_clear_state(dev, true);
    return QX_RESULT_SUCCESS;
}

void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    if (dev != nullptr)
        neo_add_io_layer(io, static_cast<uint32_t>(dev->conn_type));
}

void e_op_done(QX_dev_t *dev, uint32_t reason)
{
    // ENDED keeps the transaction-level keys, so a following continue or complete can still find
    // its transaction open. Any other reason clears those too, after which continue, complete and
    // cancel answer CANNOTRUN.
    if (ready(dev))
        neo_clear_state(dev, reason != QX_OPDONE_REASON_ENDED);
}

} // namespace

extern "C" {

neo_data_t *neo_data(QX_dev_t *dev) { return dev != nullptr ? static_cast<neo_data_t *>(dev->driver_data) : nullptr; }

int neo_protocol(QX_dev_t *dev)
{
    neo_data_t *d = neo_data(dev);
    return d != nullptr ? d->protocol : NEO_PROTOCOL_UNKNOWN;
}

int neo_model(QX_dev_t *dev)
{
    neo_data_t *d = neo_data(dev);
    return d != nullptr ? d->model : NEO_MODEL_UNKNOWN;
}

bool neo_is_cless_only(QX_dev_t *dev) { return neo_model(dev) == NEO_MODEL_KIOSKIV; }

const char *QX_dev_model_neo(void) { return "ID Tech VP3300/VP5300"; }
const char *QX_dev_manuf_neo(void) { return "ID Tech"; }
uint32_t    QX_dev_conns_neo(void) { return QX_CONN_HID | QX_CONN_BLE; }
int         QX_dev_messaging_type_neo(void) { return QX_MESSAGING_PASSTHROUGH; }
uint32_t    QX_dev_generic_capabilities_neo(void) { return 0x600007; }
const QX_hid_ids *QX_dev_hid_ids_neo(void) { return k_hid_ids; }
QX_service_uuids  QX_dev_ble_uuids_neo(void) { return k_ble_uuids; }

bool QX_dev_create_neo(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    // Zeroed memory leaves both lists null until something fills them.
    auto *d          = static_cast<neo_data_t *>(M_malloc_zero(sizeof(neo_data_t)));
    dev->driver_data = d;
    static const char *const k_steps[] = {"transaction", "start", "continue", "complete"};
    QX_owed_init(&d->owed, NEO_OWED_RESULT_MS, k_steps);
    // Slots not assigned below stay null instead of holding whatever was there before.
    M_mem_set(&dev->funcs, 0, sizeof(dev->funcs));
    QX_dev_funcs_t &f        = dev->funcs;
    f.capabilities           = e_caps;
    f.connected              = e_connected;
    f.open                   = e_open;
    f.open_reboot            = e_open_reboot;
    f.heartbeat              = e_heartbeat;
    f.close                  = e_close;
    f.destroy                = e_destroy;
    f.payment_begin          = e_payment_begin;
    f.payment_start          = e_payment_start;
    f.payment_start_cancel   = e_payment_start_cancel;
    f.payment_continue       = e_payment_continue;
    f.payment_complete       = e_payment_complete;
    f.info                   = e_info;
    f.loas                   = e_loas;
    f.get_loadidentifier     = e_get_loadid;
    f.load                   = e_load;
    f.remove_card            = e_remove_card;
    f.reset_state            = e_reset_state;
    f.setup_io               = e_setup_io;
    f.op_done                = e_op_done;
    QX_dev_set_trace_feed(dev, neo_trace_feed);
    // The existing flags are read while the new value is being built, so they survive the
    // replacement of the whole struct.
    dev->serial_info         = QX_serial_info_t{115200, 0, 0, dev->serial_info.flags};
    dev->reboot_info.first_delay_ms = 3000;
    dev->reboot_info.retry_delay_ms = 500;
    dev->reboot_info.max_attempts   = 60;
    dev->reboot_info.keep_retrying  = 1;
    return true;
}

bool QX_dev_neo_register(void)
{
    // Value initialisation zeroes any descriptor field that is not set here.
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_neo;
    d.messaging_type       = QX_dev_messaging_type_neo;
    d.conns                = QX_dev_conns_neo;
    d.model                = QX_dev_model_neo;
    d.manuf                = QX_dev_manuf_neo;
    d.generic_capabilities = QX_dev_generic_capabilities_neo;
    d.hid_ids              = QX_dev_hid_ids_neo;
    d.ble_uuids            = QX_dev_ble_uuids_neo;
    return QX_dev_register_type(QX_NEO_DEV_TYPE, &d);
}

// Passing QX_RESULT_NONE keeps the result already on the device and changes only the message. A
// null or empty format does the reverse, setting the result and leaving the message alone.
void neo_log_error(QX_dev_t *dev, QX_result_t result, const char *fmt, ...)
{
    if (dev == nullptr)
        return;
    if (result != QX_RESULT_NONE)
        dev->result = result;
    if (M_str_isempty(fmt))
        return;
    // Longer messages are cut to 511 characters plus the terminator.
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    QX_dev_set_error(dev, text);
    QX_dev_log(dev, QX_LOG_INFO, "NEO error message: %s", text);
}

void neo_clear_state(QX_dev_t *dev, bool all)
{
    if (dev == nullptr)
        return;
    if (dev->driver_store != nullptr) {
        // The wipe relies on the numeric order of the keys, and both ranges end at
        // NEO_KEY_OFFLINE. A full clear starts at NEO_KEY_TXN_OPEN, a partial one at
        // NEO_KEY_QUICK_REMOVE, so keys numbered below that survive. Where a new key is placed in
        // the enum decides when it is cleared.
        for (uint64_t k = all ? NEO_KEY_TXN_OPEN : NEO_KEY_QUICK_REMOVE; k <= NEO_KEY_OFFLINE; k++)
            M_hash_multi_u64_remove(dev->driver_store, k, true);
    }
    // Runs for both kinds of clear, even without a store, so a timeout or delay from the previous
    // step cannot fire into the next one.
    QX_dev_stop_timeout(dev);
    QX_op_delay_reset(dev);
}

// Returns a fresh copy the caller must free. A null device, a missing field and an empty field all
// yield "9999.99".
char *neo_get_cless_limit(QX_dev_t *dev, const char *aid)
{
    const char *v = dev != nullptr ? QX_load_get_emvfield(dev->load, aid, 6, 1) : nullptr;
    return M_strdup(M_str_isempty(v) ? "9999.99" : v);
}

} // extern "C"
