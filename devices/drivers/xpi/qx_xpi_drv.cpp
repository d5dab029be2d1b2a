// XPI driver: creation, the registry answers, the driver table and its
// entry points, state clearing.
#include "devices/drivers/xpi/qx_xpi.h"

#include <quarnix/base.h>

#include <openssl/crypto.h>

namespace {

// Turns requests on a device handle into stored parameters and a state machine, and fills the
// table through which those requests arrive. A typical entry point checks the handle with usable,
// clears leftovers with QX_dev_xpi_clear_state, puts its arguments into dev->driver_store under
// QX_XPI_KEY_ ids and hands a flow to install, which leaves it in dev->sm. The store carries the
// arguments, so the clear has to come before the puts. e_op_done clears it again when the
// operation ends. QX_dev_xpi_register announces the type, with QX_dev_create_xpi as the function
// that wires up a handle.
QX_dev_xpi_t *priv_of(QX_dev_t *dev)
{
    return dev == nullptr ? nullptr : static_cast<QX_dev_xpi_t *>(dev->driver_data);
}

// Guard for the entry points that use the store. Once e_destroy has nulled driver_data this turns
// false, so a late call gets QX_RESULT_INVALIDUSE and does not reach freed memory.
bool usable(QX_dev_t *dev) { return dev != nullptr && dev->driver_data != nullptr && dev->driver_store != nullptr; }

// Destructors in the void pointer shape that M_hash_multi_u64_insert_vp takes. With them the store
// owns the dictionary or list, which is freed when QX_dev_xpi_clear_state removes its key.
void free_dict(void *p) { M_hash_dict_destroy(static_cast<M_hash_dict_t *>(p)); }
void free_list_u64(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

M_hash_multi_t *store(QX_dev_t *dev) { return dev->driver_store; }

void put_uint(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(store(dev), key, v); }
// Stores NULL as an empty string, so after this call the key is present even when the caller or
// the message lookup had no text.
void put_str(QX_dev_t *dev, uint64_t key, const char *v)
{
    M_hash_multi_u64_insert_str(store(dev), key, v != nullptr ? v : "");
}

// Takes ownership of m and makes it the handle's state machine.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *m)
{
    // Tested before the old machine is destroyed: if a flow could not be built, dev->sm stays as
    // it was.
    if (m == nullptr)
        return QX_RESULT_GENERICFAIL;
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

// For flows given as a builder function: QX_dev_xpi_flow_sm makes the machine from b. Flows that
// already return a machine go to install directly.
QX_result_t wrapped(QX_dev_t *dev, QX_xpi_builder_t b) { return install(dev, QX_dev_xpi_flow_sm(b)); }

// Rejects an argument with a reason on the handle. The entry points call it before they install a
// flow, so dev->sm is unchanged.
QX_result_t refuse(QX_dev_t *dev, const char *text)
{
    // The text goes through "%s" so that a percent sign in it is not read as a format directive.
    QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "%s", text);
    return QX_RESULT_INVALIDUSE;
}

// Dictionary of choices for a list, display text as the key and the value to report as the value.
// The ordered flag keeps the entries from coming out in hash order.
M_hash_dict_t *new_choices() { return M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED); }

// ---- entry points ----

QX_result_t e_open(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    return install(dev, QX_dev_xpi_flow_open());
}

QX_result_t e_open_reboot(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    return install(dev, QX_dev_xpi_flow_open_reboot());
}

QX_result_t e_reset(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    // This entry serves close and payment_start_cancel as well, so both drop the state kept
    // between payment steps.
    QX_dev_xpi_clear_state(dev, true);
    return install(dev, QX_dev_xpi_flow_reset());
}

void e_destroy(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    M_free(dev->driver_data);
    // Nulled so that usable and priv_of see that the private data is gone. The store and the state
    // machine are not touched here.
    dev->driver_data = nullptr;
}

QX_result_t e_reboot(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    return install(dev, QX_dev_xpi_flow_reboot());
}

QX_result_t e_input(QX_dev_t *dev, uint32_t type)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    uint64_t msg = 0;
    // Maps the input type to the id of its prompt text. The state has been cleared by now, so an
    // unknown type returns with the old parameters gone and no new flow installed.
    switch (type) {
        case 1: msg = 87; break;
        case 2: msg = 90; break;
        case 3: msg = 85; break;
        default: return QX_RESULT_INVALIDUSE;
    }
    put_str(dev, QX_XPI_KEY_TEXT, QX_msg_to_string_dev(dev, msg));
    put_uint(dev, QX_XPI_KEY_INPUT_TYPE, type);
    put_str(dev, QX_XPI_KEY_RESULT_KEY, "input");
    return wrapped(dev, QX_dev_xpi_flow_request_input);
}

QX_result_t e_cardclass(QX_dev_t *dev, uint32_t classes)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    // One row for each class bit: the bit, the message id of its label and the bit again as
    // decimal text, which is the value reported. Bit 0x10 therefore carries "16", not "10".
    static const struct {
        uint32_t    bit;
        uint64_t    msg;
        const char *value;
    } k_classes[] = {{0x1, 29, "1"}, {0x2, 30, "2"}, {0x4, 34, "4"}, {0x8, 32, "8"}, {0x10, 31, "16"}};
    M_hash_dict_t *c = new_choices();
    for (const auto &k : k_classes) {
        // A mask of 0x11 offers two choices, with values "1" and "16". A mask with none of the
        // five bits stores an empty dictionary.
        if (classes & k.bit)
            M_hash_dict_insert(c, QX_msg_to_string_dev(dev, k.msg), k.value);
    }
    M_hash_multi_u64_insert_vp(store(dev), QX_XPI_KEY_CHOICES, c, free_dict);
    put_str(dev, QX_XPI_KEY_TEXT, QX_msg_to_string_dev(dev, 45));
    // Names the result entry for the choice. e_select_list shares this flow and passes "idx"
    // instead, so the flow itself need not know who asked.
    put_str(dev, QX_XPI_KEY_RESULT_KEY, "cardclass");
    return wrapped(dev, QX_dev_xpi_flow_select_from_list);
}

QX_result_t e_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t, uint64_t, const M_list_u64_t *presets,
                            bool other)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    put_uint(dev, QX_XPI_KEY_SELAMT_KIND, kind);
    // The store gets its own copy, freed by free_list_u64, so the caller keeps its list. With NULL
    // presets the key stays unset, which differs from an empty list.
    if (presets != nullptr)
        M_hash_multi_u64_insert_vp(store(dev), QX_XPI_KEY_PRESETS, M_list_u64_duplicate(presets), free_list_u64);
    M_hash_multi_u64_insert_bool(store(dev), QX_XPI_KEY_OTHER_OK, other);
    return wrapped(dev, QX_dev_xpi_flow_select_amount);
}

QX_result_t e_select_list(QX_dev_t *dev, const char *title, const M_list_str_t *items)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    if (!QX_dev_xpi_text_is_safe(title))
        return refuse(dev, "List title holds a control character");
    size_t n = M_list_str_len(items);
    // The whole list is checked before the dictionary is created, so a refusal has nothing to free
    // and no half-built list reaches the store.
    for (size_t i = 0; i < n; i++) {
        if (!QX_dev_xpi_text_is_safe(M_list_str_at(items, i)))
            return refuse(dev, "List item holds a control character");
    }
    M_hash_dict_t *c = new_choices();
    for (size_t i = 0; i < n; i++) {
        char idx[24];
        // The value is the item's zero-based position, so the third item reports "2". The 24 bytes
        // hold the longest 64-bit number, 20 digits, and its terminator.
        M_snprintf(idx, sizeof(idx), "%zu", i);
        M_hash_dict_insert(c, M_list_str_at(items, i), idx);
    }
    M_hash_multi_u64_insert_vp(store(dev), QX_XPI_KEY_CHOICES, c, free_dict);
    put_str(dev, QX_XPI_KEY_TEXT, title);
    put_str(dev, QX_XPI_KEY_RESULT_KEY, "idx");
    return wrapped(dev, QX_dev_xpi_flow_select_from_list);
}

QX_result_t e_confirm(QX_dev_t *dev, const char *message, const char *, uint32_t, uint64_t)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    // An empty message returns the code alone, without the result text that refuse would set.
    if (M_str_isempty(message))
        return QX_RESULT_INVALIDUSE;
    if (!QX_dev_xpi_text_is_safe(message))
        return refuse(dev, "Message holds a control character");
    put_str(dev, QX_XPI_KEY_TEXT, message);
    return wrapped(dev, QX_dev_xpi_flow_confirm);
}

QX_result_t e_display_string(QX_dev_t *dev, const char *text)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    // A partial clear, so showing a text in the middle of a payment does not drop keys 1, 2 and 5.
    QX_dev_xpi_clear_state(dev, false);
    // An empty text means there is nothing to show, and the reset flow is installed in its place.
    if (M_str_isempty(text))
        return install(dev, QX_dev_xpi_flow_reset());
    if (!QX_dev_xpi_text_is_safe(text))
        return refuse(dev, "Text holds a control character");
    // Longer text is cut to 127 characters, not refused. The check above has already run over the
    // full text, including the part cut off.
    char *cut = M_strdup_max(text, 127);
    put_str(dev, QX_XPI_KEY_TEXT, cut);
    M_free(cut);
    return wrapped(dev, QX_dev_xpi_flow_display_string);
}

// Answers at once from dev->info, with no state machine and no clearing of the store.
QX_result_t e_info(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    M_hash_dict_destroy(dev->result_dict);
    // A duplicate, because result_dict is destroyed on the next call and dev->info must outlive
    // it. Without device information the result is an empty dictionary, still a success.
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_loas(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    const char *kv = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "device_kernver") : nullptr;
    // The table below is offered for kernel version 703 alone. A missing version is treated like a
    // wrong one, since it cannot be shown to match.
    if (kv == nullptr || M_str_to_uint64(kv) != 703) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
        return QX_RESULT_DEVICE_UNSUPPORTED;
    }
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    // CSV text with a header row, kept under the one key "loa". An existing result dictionary is
    // added to, not replaced as in e_info.
    M_hash_dict_insert(dev->result_dict, "loa",
                       "id,termtype,termcaps,addltermcaps,pinbypass\n"
                       "1C,22,E0F8E8,F000F0A001,yes\n"
                       "2C,22,E008C8,F000F0A001,no\n"
                       "4C,22,E028C8,F000F0A001,yes\n"
                       "5C,22,E0F8C8,F000F0A001,yes\n"
                       "9C,22,E0F8C8,F000F0A001,yes\n"
                       "17C,22,E0D8C8,F000F0A001,yes\n");
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_set_datetime(QX_dev_t *dev, int64_t epoch)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    // Stored as a signed integer to match epoch, unlike the amounts and flags that go through
    // put_uint.
    M_hash_multi_u64_insert_int(store(dev), QX_XPI_KEY_DATETIME, epoch);
    return install(dev, QX_dev_xpi_flow_set_datetime());
}

QX_result_t e_get_loadid(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    return wrapped(dev, QX_dev_xpi_flow_get_loadid);
}

QX_result_t e_load(QX_dev_t *dev, bool)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    return wrapped(dev, QX_dev_xpi_flow_load);
}

// Common part of payment_begin and payment_start, which differ in the builder and in the timeout.
// A NULL timeout_ms leaves QX_XPI_KEY_ENTRY_MS unset.
QX_result_t start_payment(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces, QX_xpi_builder_t b,
                          const int64_t *timeout_ms)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    put_uint(dev, QX_XPI_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_XPI_KEY_AMOUNT, amount);
    put_uint(dev, QX_XPI_KEY_IFACES, ifaces);
    // A negative timeout selects 150000 ms, two and a half minutes. Zero is not special and is
    // stored as 0. The sign test also keeps a negative number from turning into a huge unsigned
    // one.
    if (timeout_ms != nullptr)
        put_uint(dev, QX_XPI_KEY_ENTRY_MS, *timeout_ms < 0 ? 150000 : static_cast<uint64_t>(*timeout_ms));
    return wrapped(dev, b);
}

QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    return start_payment(dev, trantype, amount, ifaces, QX_dev_xpi_flow_payment_begin, nullptr);
}

QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool, uint32_t ifaces,
                            int64_t timeout_ms)
{
    return start_payment(dev, trantype, amount, ifaces, QX_dev_xpi_flow_payment_start, &timeout_ms);
}

// Runs as a payment start with transaction type 9, amount 0, interface mask 0x1 and the default
// timeout, since -1 becomes 150000 ms.
QX_result_t e_nonfinancial_swipe(QX_dev_t *dev) { return e_payment_start(dev, 9, 0, false, 0x1, -1); }

QX_result_t e_payment_continue(QX_dev_t *dev, uint64_t amount, bool is_debit)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    // A partial clear: this step carries on a payment already begun, and a full one would drop
    // keys 1, 2 and 5 left by the earlier step.
    QX_dev_xpi_clear_state(dev, false);
    M_hash_multi_u64_insert_bool(store(dev), QX_XPI_KEY_ISDEBIT, is_debit);
    put_uint(dev, QX_XPI_KEY_AMOUNT, amount);
    return wrapped(dev, QX_dev_xpi_flow_payment_continue);
}

QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc, bool flag)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    // Partial for the same reason as in e_payment_continue. A NULL icc is then stored as an empty
    // string by put_str.
    QX_dev_xpi_clear_state(dev, false);
    put_str(dev, QX_XPI_KEY_COMPLETE_TLV, icc);
    M_hash_multi_u64_insert_bool(store(dev), QX_XPI_KEY_COMPLETE_FLG, flag);
    return wrapped(dev, QX_dev_xpi_flow_payment_complete);
}

QX_result_t e_keyed(QX_dev_t *dev, uint32_t, uint64_t, uint32_t verify)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    put_uint(dev, QX_XPI_KEY_KEYED_FLAGS, verify);
    return wrapped(dev, QX_dev_xpi_flow_keyed);
}

QX_result_t e_pin(QX_dev_t *dev, const char *account, uint32_t type)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    put_str(dev, QX_XPI_KEY_ACCOUNT, account);
    put_uint(dev, QX_XPI_KEY_PINTYPE, type);
    return wrapped(dev, QX_dev_xpi_flow_pin);
}

QX_result_t e_signature(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    return wrapped(dev, QX_dev_xpi_flow_signature);
}

QX_result_t e_remove_card(QX_dev_t *dev)
{
    if (!usable(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_xpi_clear_state(dev, true);
    return wrapped(dev, QX_dev_xpi_flow_remove_card);
}

void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    // The callback has no return value, so a layer that cannot be added is reported in the log.
    if (!QX_xpi_io_layer(io, dev))
        QX_dev_log(dev, QX_LOG_ERROR, "Could not add the XPI layer");
}

void e_op_done(QX_dev_t *dev, uint32_t code)
{
    // A zero code keeps keys 1, 2 and 5 for a following payment step; a nonzero code drops them
    // too, as there is nothing to carry on.
    QX_dev_xpi_clear_state(dev, code != 0);
    // An exchange the ended operation left open (no ACK after the last
    // resend, a reply that never came) would hold every later request back.
    if (dev != nullptr && dev->io != nullptr)
        QX_xpi_layer_abandon(dev->io);
}

// Raw I/O of the connection: frames carry card data (tracks, accounts,
// chip data, PIN blocks, CVVs, ZIP codes), so the trace shows the frame's
// command and its size, never the rest. Control bytes are shown as such.
void trace_feed(QX_dev_t *, M_io_trace_type_t, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    if (len == 1) {
        QX_trace_view_show(view, 0, 1);
        return;
    }
    // Zero-filled and one longer than the three characters the loop can store, so it stays
    // terminated.
    char   cmd[4]  = {0};
    // Skips a leading STX when looking for the command. A frame that starts with STX and D50 gives
    // at = 1 and cmd_len = 3, so bytes 0 to 3 are shown.
    size_t at      = data[0] == QX_XPI_STX ? 1 : 0;
    size_t cmd_len = 0;
    while (cmd_len < 3 && at + cmd_len < len && M_chr_isalnum(static_cast<char>(data[at + cmd_len]))) {
        cmd[cmd_len] = static_cast<char>(data[at + cmd_len]);
        cmd_len++;
    }
    // Fewer than two characters do not count as a command, and the function returns without
    // marking a part of the frame to be shown.
    if (cmd_len < 2)
        return;
    QX_trace_view_set_type(view, cmd);
    QX_trace_view_show(view, 0, at + cmd_len);
}

} // namespace

extern "C" {

const char *QX_dev_model_xpi(void) { return "Verifone XPI"; }
const char *QX_dev_manuf_xpi(void) { return "Verifone"; }
uint32_t    QX_dev_conns_xpi(void) { return QX_CONN_SERIAL | QX_CONN_IP | QX_CONN_TLS; }
int         QX_dev_messaging_type_xpi(void) { return QX_MESSAGING_PASSTHROUGH; }
uint32_t    QX_dev_generic_capabilities_xpi(void) { return 0x67FF07; }

uint32_t QX_dev_xpi_caps(QX_dev_t *dev)
{
    QX_dev_xpi_t *p = priv_of(dev);
    // Model 1 has the generic set plus bit 0x80. Another model, or a handle without private data,
    // reports no capabilities.
    return (p != nullptr && p->model == 1) ? 0x67FF87 : 0;
}

// Removes an operation's parameters from the store. The tables hold the numeric values of the
// store keys, so a new key has to be added to one of them to be cleared between operations.
void QX_dev_xpi_clear_state(QX_dev_t *dev, bool full)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return;
    // Kept by a partial clear because later payment steps need them.
    static constexpr uint64_t k_full[]    = {1, 2, 5};
    static constexpr uint64_t k_always[] = {6, 7, 8, 9, 10, 12, 13, 14, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 28, 29};
    if (full) {
        for (uint64_t k : k_full)
            M_hash_multi_u64_remove(dev->driver_store, k, true);
    }
    // The last argument asks for the values to be destroyed as well, which runs free_dict and
    // free_list_u64 on owned pointers.
    for (uint64_t k : k_always)
        M_hash_multi_u64_remove(dev->driver_store, k, true);
}

bool QX_dev_create_xpi(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    // Zeroed, so model starts as 0 and QX_dev_xpi_caps reports nothing until it is set to 1.
    dev->driver_data = M_malloc_zero(sizeof(QX_dev_xpi_t));
    QX_dev_funcs_t &f = dev->funcs;
    f.capabilities         = QX_dev_xpi_caps;
    f.open                 = e_open;
    f.open_reboot          = e_open_reboot;
    f.close                = e_reset;
    f.destroy              = e_destroy;
    f.reboot               = e_reboot;
    f.payment_begin        = e_payment_begin;
    f.payment_start        = e_payment_start;
    f.payment_start_cancel = e_reset;
    f.payment_continue     = e_payment_continue;
    f.payment_complete     = e_payment_complete;
    f.nonfinancial_swipe   = e_nonfinancial_swipe;
    f.keyed                = e_keyed;
    f.pin                  = e_pin;
    f.signature            = e_signature;
    f.remove_card          = e_remove_card;
    f.input                = e_input;
    f.cardclass            = e_cardclass;
    f.select_amount        = e_select_amount;
    f.select_from_list     = e_select_list;
    f.confirm              = e_confirm;
    f.display_string       = e_display_string;
    f.info                 = e_info;
    f.loas                 = e_loas;
    f.set_datetime         = e_set_datetime;
    f.get_loadidentifier   = e_get_loadid;
    f.load                 = e_load;
    f.setup_io             = e_setup_io;
    f.op_done              = e_op_done;
    dev->serial_info.baud        = 115200;
    dev->serial_info.mode        = 0;
    // Sixty attempts at 1000 ms apart come to about a minute.
    dev->reboot_info.retry_delay_ms = 1000;
    dev->reboot_info.max_attempts   = 60;
    dev->reboot_info.keep_retrying  = 1;
    dev->write_queueing             = 1;
    QX_dev_set_trace_feed(dev, trace_feed);
    return true;
}

bool QX_dev_xpi_register(void)
{
    // OpenSSL loads its configuration once, here on the registering thread,
    // rather than at the first file digest on the event loop's thread.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // Value-initialised, so a descriptor member not assigned below is zero or NULL.
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_xpi;
    d.messaging_type       = QX_dev_messaging_type_xpi;
    d.conns                = QX_dev_conns_xpi;
    d.model                = QX_dev_model_xpi;
    d.manuf                = QX_dev_manuf_xpi;
    d.generic_capabilities = QX_dev_generic_capabilities_xpi;
    return QX_dev_register_type(15, &d);
}

} // extern "C"
