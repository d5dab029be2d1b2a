// CrOS driver core: the type descriptor of device type 6, the create
// function, the driver table, the private timers, the capability answer and
// the level-of-assurance table.
#include "devices/drivers/cros/qx_cros_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

namespace zorvane::cros {
namespace {

// Gate used by the operation slots before they touch the device. driver_data is the block made by
// QX_dev_create_cros, and e_destroy sets it back to null, so those slots refuse to work after a
// destroy. driver_store holds the parameters that the slots hand to their flows.
bool ready(QX_dev_t *dev) { return dev != nullptr && dev->driver_data != nullptr && dev->driver_store != nullptr; }

// Returns the address of the timer field, not the timer, so the caller can test whether a timer
// has been created there. The result is null when the device has no private data, and a value
// other than overall or force_delay selects the persistent timer.
M_event_timer_t **slot_of(QX_dev_t *dev, timer which)
{
    QX_cros_data_t *d = priv(dev);
    if (d == nullptr)
        return nullptr;
    switch (which) {
        case timer::overall:
            return &d->overall_timer;
        case timer::force_delay:
            return &d->force_delay_timer;
        default:
            return &d->persistent_timer;
    }
}

// Ends an operation that ran too long. Normally it cancels the running state machine, but when a
// reboot is expected or the device is closing it reports completion at once and starts no cancel.
void overall_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    timer_stop(dev, timer::overall);
    QX_dev_log(dev, QX_LOG_INFO, "TIME OUT!");
    // Only an unset or successful result becomes a timeout, so a more specific failure recorded
    // earlier survives.
    if (dev->result == QX_RESULT_NONE || dev->result == QX_RESULT_SUCCESS)
        dev->result = QX_RESULT_TIMEOUT;
    if (dev->auto_reboot_expected || dev->closing) {
        QX_call_done_cb(dev);
        return;
    }
    QX_cancel_sm(dev);
    // An error text already in the result dictionary is kept. "timeout" is filled in only where
    // there is no dictionary or its "error" entry is missing or empty.
    if (dev->result_dict == nullptr || M_str_isempty(M_hash_dict_get_direct(dev->result_dict, "error")))
        QX_dev_set_error(dev, "timeout");
}

// Resumes the state machine once a forced pause has elapsed. If the machine has gone in the
// meantime there is nothing to resume, so the operation is reported as done instead.
void force_delay_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto *dev = static_cast<QX_dev_t *>(arg);
    timer_stop(dev, timer::force_delay);
    if (dev->sm == nullptr) {
        QX_call_done_cb(dev);
        return;
    }
    QX_run_sm(dev);
}

// Expiry needs no action here. What this timer offers is its running state, which timer_running
// reports.
void persistent_cb(M_event_t *, M_event_type_t, M_io_t *, void *) {}


// Takes ownership of m and makes it the device's state machine without running it. A null m is a
// failed flow creation: it returns an error and leaves the previous machine in place. Callers
// clear state and store their parameters first, so the flow finds them when it runs.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *m)
{
    if (m == nullptr)
        return QX_RESULT_GENERICFAIL;
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

// ---- slots ----

uint32_t e_caps(QX_dev_t *dev) { return QX_cros_capabilities(dev); }

// Timers need an event loop, so they are created on connection and not in QX_dev_create_cros.
// Until then the timer functions do nothing.
void e_connected(QX_dev_t *dev, M_event_t *event)
{
    if (ready(dev) && event != nullptr)
        timers_create(dev, event);
}

QX_result_t e_open(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_cros_clear_state(dev, true);
    QX_cros_data_t *d    = priv(dev);
    d->cancel_pending    = 0;
    d->removal_wait_done = 0;
    d->contactless       = 0;
    return install(dev, QX_cros_flow_open());
}

QX_result_t e_cancel_flow(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_cros_clear_state(dev, false);
    return install(dev, QX_cros_flow_cancel());
}

// Stores the transaction in driver_store, then installs the payment flow. For transaction type 4,
// bit 0x4 is taken out of the interface mask: ifaces 0x7 is stored as 0x3, while other types keep
// 0x7. The bool argument is ignored.
QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool, uint32_t ifaces,
                            int64_t timeout_ms)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_cros_clear_state(dev, true);
    key_set_uint(dev, QX_CROS_KEY_TRANTYPE, trantype);
    key_set_uint(dev, QX_CROS_KEY_AMOUNT, amount);
    // A balance inquiry is never tapped.
    key_set_uint(dev, QX_CROS_KEY_IFACES, trantype == 4 ? (ifaces & ~0x4U) : ifaces);
    // A negative time-out means the caller gave none, so the key is not written. e_payment_begin
    // relies on this by passing -1, whereas 0 is stored as a real value.
    if (timeout_ms >= 0)
        M_hash_multi_u64_insert_int(dev->driver_store, QX_CROS_KEY_TIMEOUT_MS, timeout_ms);
    priv(dev)->removal_wait_done = 0;
    priv(dev)->contactless       = 0;
    return install(dev, QX_cros_flow_payment_start());
}

QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    return e_payment_start(dev, trantype, amount, false, ifaces, -1);
}

// Second half of a payment, accepted only while the wait-complete key is set. That key is tested
// before the state is cleared, and a call at another time returns QX_RESULT_CANNOTRUN with the
// state untouched.
QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc, bool flag)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!key_bool(dev, QX_CROS_KEY_WAIT_COMPLETE))
        return QX_RESULT_CANNOTRUN;
    QX_cros_clear_state(dev, false);
    key_set_str(dev, QX_CROS_KEY_ONLINE_ICC, icc != nullptr ? icc : "");
    key_set_bool(dev, QX_CROS_KEY_COMPLETE_FLAG, flag);
    return install(dev, QX_cros_flow_payment_complete());
}

// Uses the same flow as a card payment. The keyed-verify value is stored here in place of the
// interface mask and time-out.
QX_result_t e_keyed(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t verify)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_cros_clear_state(dev, true);
    key_set_uint(dev, QX_CROS_KEY_TRANTYPE, trantype);
    key_set_uint(dev, QX_CROS_KEY_AMOUNT, amount);
    key_set_uint(dev, QX_CROS_KEY_KEYED_VERIFY, verify);
    return install(dev, QX_cros_flow_payment_start());
}

QX_result_t e_input(QX_dev_t *dev, uint32_t type)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // A payment waiting for its completion must not be disturbed, so this test comes before the
    // clear.
    if (key_bool(dev, QX_CROS_KEY_WAIT_COMPLETE))
        return QX_RESULT_CANNOTRUN;
    QX_cros_clear_state(dev, false);
    // An unsupported type is reported through QX_cros_log_error, while the call itself returns
    // success. No flow is installed in that case, so a caller cannot take the return value alone
    // as proof that entry has started.
    if (type != 4 && type != 6) {
        QX_cros_log_error(dev, QX_RESULT_PARAMNOTSUPPORTED, "Unsupported input type");
        return QX_RESULT_SUCCESS;
    }
    key_set_uint(dev, QX_CROS_KEY_INPUT_TYPE, type);
    key_set_bool(dev, QX_CROS_KEY_INPUT_AMOUNT, true);
    return install(dev, QX_cros_flow_input_amount());
}

// Gives the list destructor the void pointer signature that the hash table calls. Casting the
// function pointer instead would be undefined behaviour.
void free_u64_list(void *l) { M_list_u64_destroy(static_cast<M_list_u64_t *>(l)); }

QX_result_t e_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t, uint64_t amount, const M_list_u64_t *presets,
                            bool other_allowed)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (key_bool(dev, QX_CROS_KEY_WAIT_COMPLETE))
        return QX_RESULT_CANNOTRUN;
    if (kind == 1) {
        size_t n = presets != nullptr ? M_list_u64_len(presets) : 0;
        // This model falls back to free amount entry when the presets do not number three and
        // another amount is allowed. With two presets and other_allowed true, the call becomes
        // e_input type 6; with other_allowed false it goes on to the validity check.
        if (n != 3 && priv(dev)->model == QX_CROS_MODEL_WISEPAD2 && other_allowed)
            return e_input(dev, 6);
        // Options the reader cannot show are refused before anything goes
        // to the reader.
        if (!QX_cros_tip_options_valid(dev, presets)) {
            // The text about the count is set only when the count is wrong. Three presets refused
            // for another reason do not get this message.
            if (n != 3)
                QX_dev_set_error(dev, "Must specify 3 tip options");
            return QX_RESULT_SUCCESS;
        }
        QX_cros_clear_state(dev, true);
        key_set_uint(dev, QX_CROS_KEY_AMOUNT, amount);
        key_set_uint(dev, QX_CROS_KEY_SELECT_KIND, 1);
        key_set_bool(dev, QX_CROS_KEY_OTHER_ALLOWED, other_allowed);
        // The caller keeps its own list, so the store receives a duplicate and frees it through
        // free_u64_list when the entry is removed.
        M_hash_multi_u64_insert_vp(dev->driver_store, QX_CROS_KEY_TIPS, M_list_u64_duplicate(presets), free_u64_list);
        return install(dev, QX_cros_flow_select_amount());
    }
    QX_cros_log_error(dev, QX_RESULT_PARAMNOTSUPPORTED,
                      kind == 2 ? "Cashback entry not allowed" : "Unsupported amount type");
    return QX_RESULT_SUCCESS;
}

// Shares the display flow with e_display; the confirm key is what sets this request apart. Only
// the message is used, and an empty one is refused before the state is cleared.
QX_result_t e_confirm(QX_dev_t *dev, const char *message, const char *, uint32_t, uint64_t)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (M_str_isempty(message))
        return QX_RESULT_PARAMNOTSUPPORTED;
    QX_cros_clear_state(dev, true);
    key_set_str(dev, QX_CROS_KEY_TEXT, message);
    key_set_bool(dev, QX_CROS_KEY_CONFIRM, true);
    return install(dev, QX_cros_flow_display_msg());
}

QX_result_t e_display(QX_dev_t *dev, const char *text)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (M_str_isempty(text))
        return QX_RESULT_PARAMNOTSUPPORTED;
    QX_cros_clear_state(dev, false);
    key_set_str(dev, QX_CROS_KEY_TEXT, text);
    return install(dev, QX_cros_flow_display_msg());
}

// The full-load argument is not used: every load compares with what the
// reader holds.
QX_result_t e_load(QX_dev_t *dev, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_cros_clear_state(dev, false);
    return install(dev, QX_cros_flow_load());
}

// The timers go first because their callbacks hold dev and their slots lie inside the block freed
// below. Clearing driver_data at the end makes ready fail from then on.
void e_destroy(QX_dev_t *dev)
{
    QX_cros_data_t *d = priv(dev);
    if (d == nullptr)
        return;
    timers_destroy(dev);
    M_buf_cancel(d->held);
    M_free(d->term_caps);
    M_free(d->term_type);
    M_free(d->addl_term_caps);
    M_free(d);
    dev->driver_data = nullptr;
}

QX_result_t e_info(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // The result starts as a copy of the cached info, so changes to the result do not alter the
    // cache. With no cache it starts empty.
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    return install(dev, QX_cros_flow_info(false));
}

// One answer of the level-of-assurance lookup, chosen by kernel version and terminal capabilities
// together.
struct loa_row {
    const char *kern;
    const char *caps; // nullptr: any other
    const char *id;
    const char *pinbypass;
};
// Order matters because e_loas takes the first match: the row with null caps must stay last for
// its kernel version or it would hide the rows after it. The same capabilities can give different
// ids: 6020C8 yields 2C under kernel 1.1 but 6C under 1.2, and an unlisted value yields 0C under
// both.
constexpr loa_row k_loa[] = {
    {"1.1", "60F0C8", "1C", "yes"}, {"1.1", "6020C8", "2C", "no"},  {"1.1", "60B0C8", "3C", "yes"},
    {"1.1", "6008C8", "4C", "yes"}, {"1.1", nullptr, "0C", "no"},   {"1.2", "60F8C8", "1C", "yes"},
    {"1.2", "60B8C8", "2C", "yes"}, {"1.2", "6028C8", "3C", "no"},  {"1.2", "60F0C8", "4C", "yes"},
    {"1.2", "60B0C8", "5C", "yes"}, {"1.2", "6020C8", "6C", "no"},  {"1.2", "6008C8", "7C", "no"},
    {"1.2", nullptr, "0C", "no"},
};

// Answers from data already held, so no flow is installed and the result is set here.
QX_result_t e_loas(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    const char     *kern = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "device_kernver") : nullptr;
    QX_cros_data_t *d    = priv(dev);
    const loa_row  *row  = nullptr;
    for (const auto &r : k_loa) {
        // Without cached info kern is null and equals no table entry, so the lookup ends in the
        // unsupported kernel error.
        if (!M_str_caseeq(kern, r.kern))
            continue;
        if (r.caps == nullptr || M_str_caseeq(d->term_caps, r.caps)) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
        return QX_RESULT_SUCCESS;
    }
    // Builds a header line and one data line. For kernel 1.1 with capabilities 6020C8 the data
    // line starts with 2C and ends with no; terminal fields that are not known are left empty.
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "id,termtype,termcaps,addltermcaps,pinbypass\n");
    M_bprintf(b, "%s,%s,%s,%s,%s\n", row->id, d->term_type != nullptr ? d->term_type : "",
              d->term_caps != nullptr ? d->term_caps : "", d->addl_term_caps != nullptr ? d->addl_term_caps : "",
              row->pinbypass);
    // Finishing the buffer consumes it and hands over the string. The dictionary stores its own
    // copy, so the string is freed after the insert.
    char *s = M_buf_finish_str(b, nullptr);
    M_hash_dict_insert(result_dict(dev), "loa", s);
    M_free(s);
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

// Answers from the cached info without a flow. A missing identifier gives an empty entry and still
// counts as success.
QX_result_t e_loadid(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    const char *v = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "loadid") : nullptr;
    M_hash_dict_insert(result_dict(dev), "loadid", v != nullptr ? v : "");
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

// Checks only the two pointers it needs instead of calling ready, since the layer depends on the
// connection type alone. The channel is tied to the device only if the layer was added.
void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    if (dev == nullptr || io == nullptr)
        return;
    if (QX_cros_add_channel_layer(io, static_cast<uint32_t>(dev->conn_type)))
        channel_set_dev(io, dev);
}

void e_op_done(QX_dev_t *dev, uint32_t)
{
    if (!ready(dev))
        return;
    QX_cros_clear_state(dev, false);
    // What a prompt set aside goes back in front of whatever came since.
    QX_cros_data_t *d = priv(dev);
    if (d->held != nullptr && M_buf_len(d->held) != 0 && dev->read_parser != nullptr) {
        // The parser can only be appended to, so older bytes are put in front by moving everything
        // through the held buffer. If held has bytes A B and the parser has C D, held becomes A B
        // C D, the parser is emptied, and all four are appended to it in that order.
        size_t n = M_parser_len(dev->read_parser);
        M_buf_add_bytes(d->held, M_parser_peek(dev->read_parser), n);
        M_parser_consume(dev->read_parser, n);
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(M_buf_peek(d->held)),
                        M_buf_len(d->held));
        // Emptied but kept for reuse; otherwise the next completed operation would replay the same
        // bytes.
        M_buf_truncate(d->held, 0);
    }
}

// Value initialisation leaves the slots not assigned here null. Close and reset_state share one
// function, so both install the cancel flow.
QX_dev_funcs_t make_table()
{
    QX_dev_funcs_t f{};
    f.capabilities       = e_caps;
    f.connected          = e_connected;
    f.open               = e_open;
    f.close              = e_cancel_flow;
    f.destroy            = e_destroy;
    f.info               = e_info;
    f.loas               = e_loas;
    f.get_loadidentifier = e_loadid;
    f.reset_state        = e_cancel_flow;
    f.setup_io           = e_setup_io;
    f.op_done            = e_op_done;
    f.payment_begin      = e_payment_begin;
    f.payment_start      = e_payment_start;
    f.payment_complete   = e_payment_complete;
    f.keyed              = e_keyed;
    f.input              = e_input;
    f.select_amount      = e_select_amount;
    f.confirm            = e_confirm;
    f.display_string     = e_display;
    f.load               = e_load;
    return f;
}

constexpr uint16_t k_pids_bbpos[] = {0x5750};
constexpr uint16_t k_pids_wp3[]   = {0x0101};
// The number in each row must equal the length of the array beside it. The zero row ends the list,
// as the null pointer does in the lists below.
constexpr QX_hid_ids k_hid_ids[]  = {
    {0x2C69, k_pids_bbpos, 1},
    {0x15A2, k_pids_wp3, 1},
    {0, nullptr, 0},
};
constexpr const char *k_bt_uuids[]  = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
constexpr const char *k_ble_uuids[] = {"FFA0", nullptr};
constexpr const char *k_mfi[]       = {"com.bbpos.bt.wisepad", nullptr};

} // namespace

// Does nothing when the timer does not exist, so flows may call it without checking for a
// connection first.
void timer_start(QX_dev_t *dev, timer which, uint64_t ms)
{
    M_event_timer_t **s = slot_of(dev, which);
    if (s != nullptr && *s != nullptr)
        M_event_timer_start(*s, ms);
}

void timer_stop(QX_dev_t *dev, timer which)
{
    M_event_timer_t **s = slot_of(dev, which);
    if (s != nullptr && *s != nullptr)
        M_event_timer_stop(*s);
}

bool timer_running(QX_dev_t *dev, timer which)
{
    M_event_timer_t **s = slot_of(dev, which);
    return s != nullptr && *s != nullptr && M_event_timer_get_status(*s);
}

void timers_destroy(QX_dev_t *dev)
{
    QX_cros_data_t *d = priv(dev);
    if (d == nullptr)
        return;
    zorvane::qx::timer_drop(&d->overall_timer);
    zorvane::qx::timer_drop(&d->force_delay_timer);
    zorvane::qx::timer_drop(&d->persistent_timer);
}

void timers_create(QX_dev_t *dev, M_event_t *event)
{
    QX_cros_data_t *d = priv(dev);
    if (d == nullptr || event == nullptr)
        return;
    // Drops timers left from an earlier connection before their slots are overwritten, since they
    // would otherwise be lost while still attached to an event loop.
    timers_destroy(dev);
    d->overall_timer     = M_event_timer_add(event, overall_cb, dev);
    d->force_delay_timer = M_event_timer_add(event, force_delay_cb, dev);
    d->persistent_timer  = M_event_timer_add(event, persistent_cb, dev);
    // A fire count of one makes each timer single shot. Adding a timer does not start it; that is
    // left to timer_start.
    M_event_timer_set_firecount(d->overall_timer, 1);
    M_event_timer_set_firecount(d->force_delay_timer, 1);
    M_event_timer_set_firecount(d->persistent_timer, 1);
}

namespace {

// ---- I/O trace ----

// Tags whose values never carry card data: amounts, currency and country,
// dates, transaction type, verification and decision results, application
// ids and labels, terminal settings, and the reader's own codes (local time,
// card mode, candidate number, entry result, cancel target, time-out and
// the prompt limits).
bool trace_plain_tag(uint32_t tag)
{
    // This is an allow list: a tag that is absent keeps its value hidden, and adding one exposes
    // its value in traces. Multi-byte tags are written with their bytes packed in order, as
    // trace_tlvs builds them.
    static const uint32_t k_plain[] = {
        0x4F,   0x50,   0x82,   0x84,   0x8A,   0x95,   0x9A,   0x9B,   0x9C,   0x5F2A, 0x5F36,
        0x9F02, 0x9F03, 0x9F06, 0x9F09, 0x9F1A, 0x9F21, 0x9F26, 0x9F27, 0x9F33, 0x9F34, 0x9F35,
        0x9F36, 0x9F40, 0x9F41, 0xDF04, 0xDF0E, 0xDF24, 0xDF50, 0xDF59, 0xDF60, 0xDF61, 0xDF64,
        0xDF65, 0xDF67, 0xDF68,
    };
    for (uint32_t t : k_plain) {
        if (t == tag)
            return true;
    }
    return false;
}

// Marks the tag and length of every BER-TLV element of data[at, end) and
// the values of the tags above; a constructed element is walked inside. A
// short or malformed element ends the walk with the rest hidden.
void trace_tlvs(const unsigned char *data, size_t at, size_t end, QX_trace_view_t *view, int depth)
{
    // The depth limit bounds recursion on hostile or broken nesting: levels 0 to 7 are walked, and
    // anything deeper stays hidden.
    while (at < end && depth < 8) {
        size_t        i     = at;
        uint32_t      tag   = data[i];
        const bool    cons  = (data[i] & 0x20) != 0;
        // Low five bits all set mean that more tag bytes follow, and each later byte with its top
        // bit set announces another. Bytes 9F 02 give tag 0x9F02. The check in the loop allows
        // four bytes in total, which is what a 32-bit tag can hold.
        if ((data[i++] & 0x1F) == 0x1F) {
            do {
                if (i >= end || i - at > 3)
                    return;
                tag = (tag << 8) | data[i];
            } while ((data[i++] & 0x80) != 0);
        }
        if (i >= end)
            return;
        size_t vl = data[i++];
        // Long form lengths of one or two bytes are read big-endian: 81 80 is 128 and 82 01 00 is
        // 256. Other values from 0x80 up end the walk.
        if (vl == 0x81 || vl == 0x82) {
            const size_t n = vl & 0x0F;
            if (i + n > end)
                return;
            vl = 0;
            for (size_t k = 0; k < n; k++)
                vl = (vl << 8) | data[i++];
        } else if (vl >= 0x80) {
            return;
        }
        // Comparing with the space left avoids an addition that could wrap. Nothing of this
        // element has been shown yet, so one whose value does not fit stays hidden completely.
        if (vl > end - i)
            return;
        QX_trace_view_show(view, at, i - at);
        // A constructed value is not shown as a whole; its children are judged one by one by their
        // own tags.
        if (cons)
            trace_tlvs(data, i, i + vl, view, depth + 1);
        else if (trace_plain_tag(tag))
            QX_trace_view_show(view, i, vl);
        at = i + vl;
    }
}

// Each CrOS message in the chunk: its command code, status, data length and
// checksum, the tags and lengths of its data and the values that carry no
// card data. A message cut off by the end of the chunk shows its header.
void trace_feed(QX_dev_t *, M_io_trace_type_t, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    // Two command bytes, one status byte and two length bytes, both numbers big-endian.
    constexpr size_t head  = 5;
    M_buf_t         *names = M_buf_create();
    size_t           n     = 0;
    size_t           i     = 0;
    while (i + head <= len) {
        const unsigned cmd  = (static_cast<unsigned>(data[i]) << 8) | data[i + 1];
        const size_t   dlen = (static_cast<size_t>(data[i + 3]) << 8) | data[i + 4];
        QX_trace_view_show(view, i, head);
        if (n++ != 0)
            M_buf_add_byte(names, ' ');
        M_bprintf(names, "%04X", cmd);
        if (data[i + 2] != 0)
            M_bprintf(names, "/%02X", data[i + 2]);
        // The extra byte is the checksum. With a data length of 3 a message takes 9 bytes; if only
        // 8 are present, 4 exceeds the 3 left after the header and the loop stops with the data
        // hidden.
        if (dlen + 1 > len - i - head)
            break;
        trace_tlvs(data, i + head, i + head + dlen, view, 0);
        QX_trace_view_show(view, i + head + dlen, 1);
        i += head + dlen + 1;
    }
    // One message is named in full.
    if (n == 1 && len >= 2)
        M_bprintf(names, " %s", QX_cros_command_name((static_cast<unsigned>(data[0]) << 8) | data[1]));
    // The terminator lets the buffer contents be passed on as a C string.
    M_buf_add_byte(names, '\0');
    QX_trace_view_set_type(view, M_buf_peek(names));
    M_buf_cancel(names);
}

} // namespace

} // namespace zorvane::cros

using namespace zorvane::cros;

extern "C" {

bool QX_dev_create_cros(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    // Zeroed memory matters: the timer slots and the held buffer start out null, which the timer
    // functions and e_op_done test for. The block belongs to the device until e_destroy frees it.
    dev->driver_data             = M_malloc_zero(sizeof(QX_cros_data_t));
    dev->funcs                   = make_table();
    dev->serial_info.baud        = 115200;
    dev->serial_info.flowcontrol = 1;
    dev->serial_info.mode        = 0;
    dev->write_queueing          = 1;
    QX_dev_set_trace_feed(dev, trace_feed);
    return true;
}

const char *QX_dev_model_cros(void) { return "BBPos Chipper 2X BT / WisePad 2/3S"; }
const char *QX_dev_manuf_cros(void) { return "BBPos"; }
uint32_t    QX_dev_conns_cros(void) { return QX_CONN_HID | QX_CONN_BLUETOOTH | QX_CONN_BLE | QX_CONN_BLESRV | QX_CONN_MFI; }
const QX_hid_ids *QX_dev_hid_ids_cros(void) { return k_hid_ids; }
QX_service_uuids  QX_dev_bluetooth_uuids_cros(void) { return k_bt_uuids; }
QX_service_uuids  QX_dev_ble_uuids_cros(void) { return k_ble_uuids; }
QX_mfi_protocols  QX_dev_mfi_protocols_cros(void) { return k_mfi; }
int               QX_dev_messaging_type_cros(void) { return QX_MESSAGING_PASSTHROUGH; }
// A fixed answer that needs no device. It includes all the bits that QX_cros_capabilities can
// return for a particular model.
uint32_t          QX_dev_generic_capabilities_cros(void) { return 0x45E107; }

// Ties the device type number to functions that can be asked before a device exists; create is the
// one that takes a device.
bool QX_dev_cros_register(void)
{
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_cros;
    d.messaging_type       = QX_dev_messaging_type_cros;
    d.conns                = QX_dev_conns_cros;
    d.model                = QX_dev_model_cros;
    d.manuf                = QX_dev_manuf_cros;
    d.generic_capabilities = QX_dev_generic_capabilities_cros;
    d.hid_ids              = QX_dev_hid_ids_cros;
    d.bluetooth_uuids      = QX_dev_bluetooth_uuids_cros;
    d.ble_uuids            = QX_dev_ble_uuids_cros;
    d.mfi_protocols        = QX_dev_mfi_protocols_cros;
    return QX_dev_register_type(QX_CROS_DEV_TYPE, &d);
}

// The answer follows the model and firmware state held at the time of the call. Without private
// data, or with another model value, the default base applies. Full firmware adds the three low
// bits, so a WisePad 3 goes from 0x400100 to 0x400107.
uint32_t QX_cros_capabilities(QX_dev_t *dev)
{
    QX_cros_data_t *d = priv(dev);
    uint32_t        base;
    switch (d != nullptr ? d->model : static_cast<uint32_t>(QX_CROS_MODEL_CHIPPER)) {
        case QX_CROS_MODEL_WISEPAD3:
            base = 0x400100;
            break;
        case QX_CROS_MODEL_WISEPAD2:
            base = 0x456100;
            break;
        default:
            base = 0x400000;
            break;
    }
    return d != nullptr && d->full_firmware ? base | 0x7 : base;
}

} // extern "C"
