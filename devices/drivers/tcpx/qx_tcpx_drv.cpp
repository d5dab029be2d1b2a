// TCPX driver: creation, the driver table and its entry points, the type
// descriptors, the letters of approval and the contactless result.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/base.h>
#include <zorvane/qx_icc.h>
#include <zorvane/tlv.h>

namespace {

// Translates the device framework's calls into TCPX operations. An operation's entry point checks
// that the device is usable, stores its arguments in dev->driver_store and installs a flow state
// machine in dev->sm; the flow constructors get no payment arguments, so the store is what carries
// them. QX_TCPX_KEY_EMV_ACTIVE in the same store decides which calls may run during an EMV
// transaction. A few queries start no flow and answer at once through dev->result_dict. The rest
// limits what the I/O trace shows of each message, turns a contactless reply into EMV or MSD
// result entries, and registers the driver.
QX_tcpx_data_t *priv_of(QX_dev_t *dev) { return QX_tcpx_data(dev); }

// A key that is absent, or holds something that can't be read as a bool, counts as false, so an
// entry has to be present and true to count.
bool flag(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    return M_hash_multi_u64_get_bool(dev->driver_store, key, &v) && v;
}

void put_uint(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, key, v); }
void put_bool(QX_dev_t *dev, uint64_t key, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, key, v); }
// A null string is stored as an empty one, so the key exists after this call either way. Callers
// that want no entry at all for a missing value must skip the call, as e_ms_key_load does.
void put_str(QX_dev_t *dev, uint64_t key, const char *v)
{
    M_hash_multi_u64_insert_str(dev->driver_store, key, v != nullptr ? v : "");
}
// Matches the destructor signature the store wants for pointer values; e_select_amount hands it
// over with the preset list.
void free_list_u64(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

// driver_store is tested along with driver_data because QX_dev_create_tcpx sets only the latter,
// and the entry points write their arguments to the store.
bool ready(QX_dev_t *dev) { return dev != nullptr && dev->driver_data != nullptr && dev->driver_store != nullptr; }

// What an operation demands of a running EMV transaction: nothing, that there is one, or that
// there is none.
enum class emv { any, active, idle };
// How much stored state goes before the operation starts: partial calls QX_tcpx_clear_state with
// false, all calls it with true.
enum class clear { none, partial, all };

// Common start of most operations. The checks come before the clear, so a refused call leaves the
// stored state of a running operation as it was. Arguments must be stored after this returns, or
// the clear could take them away again.
QX_result_t begin(QX_dev_t *dev, emv e, clear c)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Cancel, continue and complete only make sense inside an EMV transaction; without one the
    // answer is QX_RESULT_CANNOTRUN and not QX_RESULT_INVALIDUSE, which stands for a device that
    // isn't ready.
    if (e == emv::active && !flag(dev, QX_TCPX_KEY_EMV_ACTIVE))
        return QX_RESULT_CANNOTRUN;
    if (e == emv::idle && flag(dev, QX_TCPX_KEY_EMV_ACTIVE))
        return QX_RESULT_CANNOTRUN;
    if (c != clear::none)
        QX_tcpx_clear_state(dev, c == clear::all);
    return QX_RESULT_SUCCESS;
}

// Takes ownership of m and makes it the device's current machine. Callers build the flow in the
// argument list, after their values are in the store.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *m)
{
    // A flow constructor that returns null means the operation isn't supported. The machine
    // already in dev->sm stays in place then, though the caller may have cleared state and stored
    // arguments by this point.
    if (m == nullptr) {
        QX_tcpx_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "Operation not supported by this driver");
        return QX_RESULT_FUNCNOTSUPPORTED;
    }
    // The previous machine is destroyed before its pointer is overwritten, otherwise it would
    // leak.
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

// ---- entry points ----

uint32_t e_caps(QX_dev_t *dev) { return QX_tcpx_has_cless(dev) ? 0x64B20Fu : 0x64B20Du; }

void e_connected(QX_dev_t *dev, M_event_t *event)
{
    // The end of the last operation keeps a kernel request that arrived
    // meanwhile (e_op_done) instead of the framework's clearing it.
    QX_dev_keep_pending_messages(dev, true);
    QX_tcpx_reinit_timers(dev, event);
}

QX_result_t e_open(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, emv::any, clear::all);
    return r != QX_RESULT_SUCCESS ? r : install(dev, QX_tcpx_flow_open());
}

// Unlike e_open this clears nothing, so whatever the store holds is still there when the flow
// starts.
QX_result_t e_open_reboot(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, emv::any, clear::none);
    return r != QX_RESULT_SUCCESS ? r : install(dev, QX_tcpx_flow_open_reboot());
}

// Allowed during an EMV transaction, since closing must work whatever the device is doing.
QX_result_t e_close(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, emv::any, clear::partial);
    return r != QX_RESULT_SUCCESS ? r : install(dev, QX_tcpx_flow_close());
}

void e_destroy(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    QX_tcpx_data_destroy(priv_of(dev));
    // With the pointer null, ready() turns down later calls, and a second destroy doesn't pass on
    // the freed data.
    dev->driver_data = nullptr;
}

QX_result_t e_reboot(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, emv::any, clear::all);
    return r != QX_RESULT_SUCCESS ? r : install(dev, QX_tcpx_flow_reboot());
}

// Accepts a device with an EMV transaction still open, unlike e_keyed, because QX_tcpx_new_sale
// deals with the old one. That call has to stay ahead of the new sale's values going into the
// store.
QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    QX_result_t r = begin(dev, emv::any, clear::all);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // A new sale gives up an EMV transaction left open.
    QX_tcpx_new_sale(dev);
    put_uint(dev, QX_TCPX_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_TCPX_KEY_AMOUNT, amount);
    put_uint(dev, QX_TCPX_KEY_IFACES, ifaces);
    return install(dev, QX_tcpx_flow_payment_begin());
}

QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool, uint32_t ifaces,
                            int64_t timeout_ms)
{
    QX_result_t r = begin(dev, emv::any, clear::all);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // A new sale gives up an EMV transaction left open.
    QX_tcpx_new_sale(dev);
    put_uint(dev, QX_TCPX_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_TCPX_KEY_AMOUNT, amount);
    put_uint(dev, QX_TCPX_KEY_IFACES, ifaces);
    // A negative timeout means none was given and leaves the key out of the store; 0 is a real
    // value and is stored.
    if (timeout_ms >= 0)
        M_hash_multi_u64_insert_int(dev->driver_store, QX_TCPX_KEY_TIMEOUT, timeout_ms);
    return install(dev, QX_tcpx_flow_payment_start());
}

// Refused with QX_RESULT_CANNOTRUN when no EMV transaction is active, so a caller can't use it to
// stop a sale that hasn't reached that stage.
QX_result_t e_payment_start_cancel(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, emv::active, clear::partial);
    return r != QX_RESULT_SUCCESS ? r : install(dev, QX_tcpx_flow_emv_cancel(true));
}

QX_result_t e_payment_continue(QX_dev_t *dev, uint64_t amount, bool is_debit)
{
    QX_result_t r = begin(dev, emv::active, clear::partial);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // Replaces the amount stored when the payment began, so the continue step can carry a
    // different total.
    put_uint(dev, QX_TCPX_KEY_AMOUNT, amount);
    put_bool(dev, QX_TCPX_KEY_ISDEBIT, is_debit);
    return install(dev, QX_tcpx_flow_emv_continue());
}

QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc, bool offline)
{
    QX_result_t r = begin(dev, emv::active, clear::partial);
    if (r != QX_RESULT_SUCCESS)
        return r;
    // A host reply without ICC data is allowed: null goes in as an empty string and the flow still
    // starts.
    put_str(dev, QX_TCPX_KEY_HOST_ICC, icc);
    put_bool(dev, QX_TCPX_KEY_HOST_ICC_FLAG, offline);
    return install(dev, QX_tcpx_flow_emv_complete());
}

// Needs the EMV transaction to be over: while QX_TCPX_KEY_EMV_ACTIVE is set the call returns
// QX_RESULT_CANNOTRUN and clears nothing.
QX_result_t e_keyed(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t verify)
{
    QX_result_t r = begin(dev, emv::idle, clear::all);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_TCPX_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_TCPX_KEY_AMOUNT, amount);
    put_uint(dev, QX_TCPX_KEY_KEYED_FLAGS, verify);
    return install(dev, QX_tcpx_flow_keyed());
}

// Doesn't go through begin(), so that an unsupported pin_type is refused before any state is
// cleared. There is no test of the EMV flag, so PIN entry may be asked for during a transaction.
QX_result_t e_pin(QX_dev_t *dev, const char *account, uint32_t pin_type)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (pin_type != 2)
        return QX_RESULT_FUNCNOTSUPPORTED;
    QX_tcpx_clear_state(dev, false);
    put_str(dev, QX_TCPX_KEY_PIN_ACCOUNT, account);
    return install(dev, QX_tcpx_flow_pin());
}

QX_result_t e_input(QX_dev_t *dev, uint32_t input_type)
{
    QX_result_t r = begin(dev, emv::any, clear::partial);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_TCPX_KEY_INPUT_TYPE, input_type);
    return install(dev, QX_tcpx_flow_input());
}

QX_result_t e_cardclass(QX_dev_t *dev, uint32_t classes)
{
    QX_result_t r = begin(dev, emv::any, clear::partial);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_TCPX_KEY_CARDCLASSES, classes);
    return install(dev, QX_tcpx_flow_cardclass());
}

QX_result_t e_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t trantype, uint64_t amount,
                            const M_list_u64_t *presets, bool)
{
    QX_result_t r = begin(dev, emv::idle, clear::all);
    if (r != QX_RESULT_SUCCESS)
        return r;
    put_uint(dev, QX_TCPX_KEY_SELAMT_KIND, kind);
    put_uint(dev, QX_TCPX_KEY_TRANTYPE, trantype);
    put_uint(dev, QX_TCPX_KEY_AMOUNT, amount);
    // The caller keeps its own list, so the store gets a duplicate. Null presets become an empty
    // list, which spares the flow a separate null case.
    M_list_u64_t *copy = presets != nullptr ? M_list_u64_duplicate(presets) : M_list_u64_create(M_LIST_U64_NONE);
    // The store owns the copy from here on and releases it through free_list_u64 when the entry
    // goes; it must not be destroyed here as well.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_SELAMT_PRESETS, copy, free_list_u64);
    return install(dev, QX_tcpx_flow_select_amount());
}

// Only the message is used; the other arguments are accepted to fit the framework's signature. All
// checks come before the clear, so a rejected text changes nothing.
QX_result_t e_confirm(QX_dev_t *dev, const char *message, const char *, uint32_t, uint64_t)
{
    if (!ready(dev) || M_str_isempty(message))
        return QX_RESULT_INVALIDUSE;
    // The text travels inside one frame: STX or ETX in it would end the
    // frame early and the rest would reach the terminal as junk.
    if (!QX_tcpx_text_is_safe(message))
        return QX_RESULT_INVALIDUSE;
    QX_tcpx_clear_state(dev, false);
    put_str(dev, QX_TCPX_KEY_DISPLAY_TEXT, message);
    return install(dev, QX_tcpx_flow_confirm());
}

// Leaves the stored state alone, unlike e_confirm, and replaces only the display text.
QX_result_t e_display_string(QX_dev_t *dev, const char *text)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (!QX_tcpx_text_is_safe(text))
        return QX_RESULT_INVALIDUSE;
    put_str(dev, QX_TCPX_KEY_DISPLAY_TEXT, text);
    return install(dev, QX_tcpx_flow_display_message());
}

// Answers from the data already held in dev->info, without a flow. The old result dictionary is
// replaced as a whole by a copy, so changes to the result don't reach dev->info; with no info the
// result is an empty dictionary and still a success.
QX_result_t e_info(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

// Creates the dictionary on first use and otherwise returns the existing one with its entries, so
// callers add to a result. The device keeps ownership; callers must not destroy it.
M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}

// Completes at once: the table depends only on the firmware version in the driver data, so the
// terminal isn't asked.
QX_result_t e_loas(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    char *loa = QX_tcpx_loa_table(priv_of(dev)->fw_version);
    M_hash_dict_insert(result_dict(dev), "loa", loa);
    M_free(loa);
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

// The time is stored as seconds, in a signed entry, and only while no EMV transaction is active.
QX_result_t e_set_datetime(QX_dev_t *dev, int64_t epoch_s)
{
    QX_result_t r = begin(dev, emv::idle, clear::all);
    if (r != QX_RESULT_SUCCESS)
        return r;
    M_hash_multi_u64_insert_int(dev->driver_store, QX_TCPX_KEY_DATETIME, epoch_s);
    return install(dev, QX_tcpx_flow_set_datetime());
}

QX_result_t e_get_loadid(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    const char *id = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "loadid") : nullptr;
    // An unknown load id is reported as an empty string with success, so a caller has to look at
    // the value and not just the result code.
    M_hash_dict_insert(result_dict(dev), "loadid", id != nullptr ? id : "");
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_load(QX_dev_t *dev, bool)
{
    QX_result_t r = begin(dev, emv::any, clear::partial);
    return r != QX_RESULT_SUCCESS ? r : install(dev, QX_tcpx_flow_load());
}

QX_result_t e_ms_key_load(QX_dev_t *dev, const char *pin, const char *mac, const char *data)
{
    // At least one of the three keys must be given. Each one present gets its own entry and an
    // absent one gets none: with only pin and data set, QX_TCPX_KEY_MAC_KEY isn't written.
    if (!ready(dev) || (M_str_isempty(pin) && M_str_isempty(mac) && M_str_isempty(data)))
        return QX_RESULT_INVALIDUSE;
    QX_tcpx_clear_state(dev, false);
    if (!M_str_isempty(pin))
        put_str(dev, QX_TCPX_KEY_PIN_KEY, pin);
    if (!M_str_isempty(mac))
        put_str(dev, QX_TCPX_KEY_MAC_KEY, mac);
    if (!M_str_isempty(data))
        put_str(dev, QX_TCPX_KEY_DATA_KEY, data);
    return install(dev, QX_tcpx_flow_load_keys());
}

// Runs the same flow as e_mac_verify; the difference lies in the store, where this call writes no
// QX_TCPX_KEY_MAC_VALUE.
QX_result_t e_mac_generate(QX_dev_t *dev, const char *, const char *data, bool enhanced)
{
    if (!ready(dev) || M_str_isempty(data))
        return QX_RESULT_INVALIDUSE;
    // Enhanced data is converted to the basic form first. The conversion may fail, so it is done
    // before the clear and a null result leaves the stored state untouched.
    char *basic = enhanced ? QX_macdata_enhance_to_basic(data) : M_strdup(data);
    if (basic == nullptr)
        return QX_RESULT_INVALIDUSE;
    QX_tcpx_clear_state(dev, false);
    put_str(dev, QX_TCPX_KEY_MAC_DATA, basic);
    M_free(basic);
    return install(dev, QX_tcpx_flow_mac_process());
}

QX_result_t e_mac_verify(QX_dev_t *dev, const char *, const char *data, const char *mac)
{
    if (!ready(dev) || M_str_isempty(data) || M_str_isempty(mac))
        return QX_RESULT_INVALIDUSE;
    QX_tcpx_clear_state(dev, false);
    put_str(dev, QX_TCPX_KEY_MAC_DATA, data);
    put_str(dev, QX_TCPX_KEY_MAC_VALUE, mac);
    return install(dev, QX_tcpx_flow_mac_process());
}

QX_result_t e_remove_card(QX_dev_t *dev)
{
    QX_result_t r = begin(dev, emv::any, clear::partial);
    return r != QX_RESULT_SUCCESS ? r : install(dev, QX_tcpx_flow_remove_card());
}

void e_setup_io(QX_dev_t *, M_io_t *) {}

void e_op_done(QX_dev_t *dev, uint32_t)
{
    // Done only when no operation is left on the stack, and ahead of the clear below, so that the
    // clear can't drop the requests first.
    if (QX_dev_stack_depth(dev) == 0)
        QX_tcpx_keep_kernel_requests(dev);
    QX_tcpx_clear_state(dev, false);
    // An operation that ended the EMV transaction (failed, timed out,
    // cancelled) while the kernel still owed it a result gives it up.
    if (ready(dev) && !flag(dev, QX_TCPX_KEY_EMV_ACTIVE))
        QX_tcpx_give_up(dev, "operation ended");
}


QX_dev_funcs_t make_table()
{
    // Value initialisation zeroes the table, so an entry point this driver doesn't assign stays
    // null.
    QX_dev_funcs_t f{};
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
    f.keyed                = e_keyed;
    f.pin                  = e_pin;
    f.input                = e_input;
    f.cardclass            = e_cardclass;
    f.select_amount        = e_select_amount;
    f.confirm              = e_confirm;
    f.load_ms_keys         = e_ms_key_load;
    f.macgen               = e_mac_generate;
    f.macverify            = e_mac_verify;
    f.display_string       = e_display_string;
    f.info                 = e_info;
    f.loas                 = e_loas;
    f.set_datetime         = e_set_datetime;
    f.get_loadidentifier   = e_get_loadid;
    f.load                 = e_load;
    f.remove_card          = e_remove_card;
    f.setup_io             = e_setup_io;
    f.op_done              = e_op_done;
    return f;
}

constexpr QX_hid_ids k_no_hid[] = {{0, nullptr, 0}};

// ---- contactless result ----

bool hex2(const char *hex, unsigned char out[2])
{
    if (M_str_len(hex) != 4)
        return false;
    for (size_t i = 0; i < 4; i++) {
        if (!M_chr_ishex(hex[i]))
            return false;
    }
    M_buf_t *b = M_buf_create();
    bool     ok = M_buf_add_bytes_hex(b, hex) && M_buf_len(b) == 2;
    if (ok)
        M_mem_copy(out, M_buf_peek(b), 2);
    M_buf_cancel(b);
    return ok;
}

// ---- I/O trace ----

// Characters of P1.6 text that carry only the first n bytes of the body:
// whole groups of three bytes, so no character mixes in a later byte.
size_t p16_chars_for(size_t n) { return (n / 3) * 4; }

// What the I/O trace shows of a card-reader ("F0") message: the length,
// the reader and (request) the reader command; the command data and the
// reply data may hold track data or an account and stay hidden.
size_t trace_card(M_io_trace_type_t type, const unsigned char *body, size_t len, char *name, size_t name_len)
{
    M_buf_t *d = M_buf_create();
    QX_tcpx_p16_decode(d, reinterpret_cast<const char *>(body), len);
    const auto  *b  = reinterpret_cast<const unsigned char *>(M_buf_peek(d));
    const size_t bl = M_buf_len(d);
    size_t       show;
    if (type == M_IO_TRACE_TYPE_WRITE) {
        if (bl >= 6)
            M_snprintf(name, name_len, "F0 rdr %u cmd %u", b[2], b[5]);
        else
            M_snprintf(name, name_len, "F0");
        // Six bytes reach as far as the command in b[5]. A longer request is cut after 8
        // characters, where its command data begins.
        show = bl <= 6 ? SIZE_MAX : p16_chars_for(6);
    } else {
        if (bl >= 4)
            M_snprintf(name, name_len, "F0 rdr %u st %u", b[2], b[3]);
        else
            M_snprintf(name, name_len, "F0");
        // The status in b[3] shares a group with reply data, so a longer reply is cut after 4
        // characters, or 3 bytes. The status still appears in the name.
        show = bl <= 4 ? SIZE_MAX : p16_chars_for(3);
    }
    M_buf_cancel(d);
    return show;
}

// Of a kernel ("F1") message: everything of the session messages, ACKs and
// NAKs; of an EMV message the header (sequence id, status, names, service
// and response codes) and none of its TLV data.
size_t trace_vega(const unsigned char *body, size_t len, char *name, size_t name_len)
{
    // Length(2) type(1) seq(1) status(1) version(1) names(24) scode rcode, then
    // the data length (two bytes) and the TLV data. Whole P1.6 groups stop
    // at the data length's first byte.
    constexpr size_t k_emv_codes = 32;
    // One more than the 32 header bytes, to fill a group: 33 bytes give 44 characters. With 32 the
    // result would be 40 characters, ending before the service and response codes at b[30] and
    // b[31].
    constexpr size_t k_emv_head  = 33;
    M_buf_t         *d          = M_buf_create();
    QX_tcpx_p16_decode(d, reinterpret_cast<const char *>(body), len);
    const auto  *b    = reinterpret_cast<const unsigned char *>(M_buf_peek(d));
    const size_t bl   = M_buf_len(d);
    // The default for a type not handled below: 4 characters, which carry the length and the type
    // byte and nothing after them.
    size_t       show = p16_chars_for(3);
    // Must come first, since every later branch reads b[2]. With too little to tell the type, none
    // of the body is shown.
    if (bl < 3) {
        M_snprintf(name, name_len, "F1");
        show = 0;
    } else if (b[2] == QX_VEGA_TYPE_EMV) {
        if (bl >= k_emv_codes)
            M_snprintf(name, name_len, "F1 %s %02X", QX_vega_scode_to_str(b[30]), b[31]);
        else
            M_snprintf(name, name_len, "F1 EMV");
        show = p16_chars_for(k_emv_head);
    } else if (b[2] == QX_VEGA_TYPE_ACK || b[2] == QX_VEGA_TYPE_NAK) {
        M_snprintf(name, name_len, "F1 %s %02X", b[2] == QX_VEGA_TYPE_ACK ? "ACK" : "NAK", bl > 3 ? b[3] : 0);
        show = SIZE_MAX;
    } else if (b[2] == QX_VEGA_TYPE_OPEN_SESSION || b[2] == QX_VEGA_TYPE_CLOSE_SESSION ||
               b[2] == QX_VEGA_TYPE_AUTO_INIT) {
        M_snprintf(name, name_len, "F1 %s",
                   b[2] == QX_VEGA_TYPE_OPEN_SESSION    ? "open session"
                   : b[2] == QX_VEGA_TYPE_CLOSE_SESSION ? "close session"
                                                        : "auto init");
        show = SIZE_MAX;
    } else {
        M_snprintf(name, name_len, "F1 type %u", b[2]);
    }
    M_buf_cancel(d);
    return show;
}

// Commands (and their replies) that never carry card data, PIN data or
// keys: shown in full.
bool trace_plain(const char *id, M_io_trace_type_t type)
{
    static const char *const k_plain[] = { "50", "51", "56", "58", "5B", "5C", "60", "6C", "6T", "6U", "72", "ER" };
    for (const char *p : k_plain) {
        if (M_str_caseeq(id, p))
            return true;
    }
    // Prompts whose replies hold what was keyed: the request alone.
    return type == M_IO_TRACE_TYPE_WRITE && (M_str_caseeq(id, "5D") || M_str_caseeq(id, "68") ||
                                             M_str_caseeq(id, "6K"));
}

// One message's text "id.data": the id always; card-reader and kernel
// bodies by their headers; other replies their status character, other
// requests (PIN entry with the account, key loads, MAC data) nothing more.
size_t trace_rule(QX_dev_t *, M_io_trace_type_t type, const unsigned char *text, size_t len, char *name,
                  size_t name_len)
{
    // Text that doesn't start with two alphanumerics and a dot isn't a known message form, so
    // nothing of it is shown and no name is set.
    if (len < 3 || text[2] != '.' || !M_chr_isalnum(static_cast<char>(text[0])) ||
        !M_chr_isalnum(static_cast<char>(text[1])))
        return 0;
    const char id[3] = { static_cast<char>(text[0]), static_cast<char>(text[1]), '\0' };
    if (M_str_eq(id, "F0") || M_str_eq(id, "F1")) {
        size_t show = M_str_eq(id, "F0") ? trace_card(type, text + 3, len - 3, name, name_len)
                                         : trace_vega(text + 3, len - 3, name, name_len);
        // The 3 covers the id and the dot: a long F0 request shows 3 + 8 = 11 characters. SIZE_MAX
        // is passed through unchanged because adding 3 would wrap it round to 2.
        return show == SIZE_MAX ? SIZE_MAX : 3 + show;
    }
    M_snprintf(name, name_len, "%s", id);
    if (trace_plain(id, type))
        return SIZE_MAX;
    // A reply shows id, dot and one status character; a request stops after the dot.
    return type == M_IO_TRACE_TYPE_READ ? 4 : 3;
}

void trace_feed(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    QX_trace_view_stx_frames(dev, type, data, len, view, 1, trace_rule);
}

} // namespace

extern "C" {

// Fills in the driver's part of a device the framework has already allocated: private data, entry
// points, trace hook and the reboot and serial defaults.
bool QX_dev_create_tcpx(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    dev->driver_data                = QX_tcpx_data_create();
    dev->funcs                      = make_table();
    QX_dev_set_trace_feed(dev, trace_feed);
    dev->reboot_info.first_delay_ms = 0;
    // With the count below, the pauses between reconnect attempts add up to about two minutes (120
    // times 1000 ms).
    dev->reboot_info.retry_delay_ms = 1000;
    dev->reboot_info.max_attempts   = 120;
    dev->reboot_info.keep_retrying  = 1;
    dev->serial_info.baud           = 9600;
    dev->serial_info.flowcontrol    = 0;
    dev->serial_info.mode           = 17;
    // The cast is valid only for ACK/NAK messaging, so the type is tested before the pointer is
    // used.
    if (dev->messaging_type == QX_MESSAGING_ACKNAK && dev->messaging != nullptr)
        static_cast<QX_messaging_fan_t *>(dev->messaging)->resend_interval_ms = 2000;
    return true;
}

const char       *QX_dev_model_tcpx(void) { return "Ingenico iPP/iUN (TCPX-Canada)"; }
const char       *QX_dev_manuf_tcpx(void) { return "Ingenico"; }
uint32_t          QX_dev_conns_tcpx(void) { return QX_CONN_SERIAL | QX_CONN_IP; }
int               QX_dev_messaging_type_tcpx(void) { return QX_MESSAGING_ACKNAK; }
// Holds every bit of both values e_caps can return, since it describes the model before a
// particular device is known.
uint32_t          QX_dev_generic_capabilities_tcpx(void) { return 0x65B30F; }
const QX_hid_ids *QX_dev_hid_ids_tcpx(void) { return k_no_hid; }

bool QX_dev_tcpx_register(void)
{
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_tcpx;
    d.messaging_type       = QX_dev_messaging_type_tcpx;
    d.conns                = QX_dev_conns_tcpx;
    d.model                = QX_dev_model_tcpx;
    d.manuf                = QX_dev_manuf_tcpx;
    d.generic_capabilities = QX_dev_generic_capabilities_tcpx;
    d.hid_ids              = QX_dev_hid_ids_tcpx;
    return QX_dev_register_type(3, &d);
}

// Missing driver data counts as no contactless reader; e_caps then reports the set without bit
// 0x2.
bool QX_tcpx_has_cless(QX_dev_t *dev)
{
    QX_tcpx_data_t *p = priv_of(dev);
    return p != nullptr && p->has_cless != 0;
}

bool QX_tcpx_is_hybrid(QX_dev_t *dev)
{
    const char *m = dev != nullptr && dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "device_model") : nullptr;
    // A prefix match without regard to case, so longer model names that begin with iUP250 count
    // too.
    return M_str_caseeq_start(m, "iUP250");
}

int QX_tcpx_get_current_language(QX_dev_t *dev)
{
    int l = QX_dev_get_current_language(dev);
    return l == 1 ? 1 : 0; // French, else English
}

// Builds a CSV text with a header row and one line for each letter of approval. The caller owns
// the string and releases it with M_free, as e_loas does.
char *QX_tcpx_loa_table(const char *fw_version)
{
    static constexpr const char *k_old[] = {
        "8C,22,E028C8,F000F0A001,no",   "4C,22,E0B8C8,F000F0A001,yes",  "1C,22,E0F8C8,F000F0A001,yes",
        "13C,25,6008C8,6000F05001,no",  "12C,25,6090C8,6000F05001,no",  "14C,25,60D8C8,6000F05001,no"};
    static constexpr const char *k_new[] = {
        "10C,22,E028C8,F000F0A001,no",  "7C,22,E0B8C8,F000F0A001,yes",  "1C,22,E0F8C8,F000F0A001,yes",
        "3C,25,6008C8,6000F05001,no",   "5C,25,6098C8,6000F05001,no",   "15C,25,60D8C8,6000F05001,no"};
    // An unknown version is treated as old firmware. "5.26" itself is not less than the limit and
    // gets the new table.
    bool     old = M_str_isempty(fw_version) || QX_tcpx_version_less(fw_version, "5.26");
    M_buf_t *b   = M_buf_create();
    M_buf_add_str(b, "id,termtype,termcaps,addltermcaps,pinbypass\n");
    for (const char *row : old ? k_old : k_new) {
        M_buf_add_str(b, row);
        M_buf_add_byte(b, '\n');
    }
    return M_buf_finish_str(b, nullptr);
}

// Names the mode that QX_tcpx_cless_process hands back in emv_mode.
const char *QX_tcpx_cless_type_to_str(uint32_t type)
{
    switch (type) {
        case 0: return "msd";
        case 1: return "emv";
        default: return "<unknown value>";
    }
}

// Takes a single bit and not a mask: 12 (offline and online PIN together) gives "<unknown value>".
// Split a mask first, as the log loop in QX_tcpx_cless_process does.
const char *QX_tcpx_cless_cvm_to_str(uint32_t cvm)
{
    switch (cvm) {
        case 0: return "unknown cvm";
        case 1: return "no cvm";
        case 2: return "signature";
        case 4: return "offline pin";
        case 8: return "online pin";
        case 16: return "mobile cvm";
        default: return "<unknown value>";
    }
}

// Works on the "icc" entry of the result dictionary. For EMV the entry stays, with missing tags
// filled in; for MSD it becomes "icc_nonemv" and a "trackdata" entry is added. Either output
// pointer may be null. On failure the reason is logged and false returned.
bool QX_tcpx_cless_process(QX_dev_t *dev, uint32_t *emv_mode, uint32_t *cvm_out)
{
    if (!ready(dev)) {
        QX_tcpx_log_error(dev, QX_RESULT_INVALIDUSE, "bad function parameters passed to QX_tcpx_cless_process");
        return false;
    }
    M_hash_dict_t *rd  = result_dict(dev);
    char           err[128] = {0};
    M_hash_dict_t *tlv = M_tlv_parse_tlv(M_hash_dict_get_direct(rd, "icc"), err, sizeof(err));
    if (tlv == nullptr) {
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "error parsing TLV tags: %s", err);
        return false;
    }
    // The application id comes from tag 4F, or from 84 when 4F is missing or empty. The pointer
    // refers to memory owned by tlv and is used again further down, so tlv must outlive it.
    const char *aid = M_hash_dict_get_direct(tlv, "4F");
    if (M_str_isempty(aid))
        aid = M_hash_dict_get_direct(tlv, "84");
    if (aid != nullptr)
        put_str(dev, QX_TCPX_KEY_AID, aid);

    const char   *ff0b = M_hash_dict_get_direct(tlv, "FF0B");
    const char   *ff18 = M_hash_dict_get_direct(tlv, "FF18");
    unsigned char a[2] = {0, 0};
    unsigned char f[2] = {0, 0};
    // Each tag must be exactly two bytes, thus four hex digits. Testing the length here keeps a
    // missing tag apart from one with bad digits in the log.
    if (M_str_len(ff0b) != 4 || M_str_len(ff18) != 4) {
        M_hash_dict_destroy(tlv);
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "contactless result tags (FF0B/FF18) missing or invalid length");
        return false;
    }
    if (!hex2(ff0b, a) || !hex2(ff18, f)) {
        M_hash_dict_destroy(tlv);
        QX_tcpx_log_error(dev, QX_RESULT_DEVICE_ERROR, "contactless result tags (FF0B/FF18) have invalid format");
        return false;
    }

    // The first matching test wins, so the order matters. With a[0] = 0x05 the 0x01 bit gives MSD
    // although 0x04 is set as well; with a = 00 08 and f[0] = 0x01 the a[1] test gives MSD before
    // f[0] is looked at again. If nothing matches, the mode stays 0 (MSD).
    uint32_t mode = 0;
    if (a[0] & 0x01)
        mode = 0;
    else if (a[0] & 0x0C)
        mode = 1;
    else if ((a[0] & 0x10) || (a[1] & 0x10))
        mode = 0;
    else if (f[0] & 0x04)
        mode = 1;
    else if (a[1] & 0x08)
        mode = 0;
    else if (f[0] & 0x09)
        mode = 1;
    QX_dev_log(dev, QX_LOG_INFO, "Receiving results from contactless %s", mode == 1 ? "emv" : "msd");

    // cvm collects every method as a bit, while c becomes the first byte of a constructed 9F34
    // tag. Later tests may overwrite c where they assign, or add to it where they use |=. For a =
    // C0 00, cvm is 8 + 4 = 12 and c is 0x02 | 0x04 = 0x06; for a = 80 01, cvm is 10 but c is
    // 0x1E.
    uint32_t      cvm = 0;
    unsigned char c   = 0;
    if (a[0] & 0x80) {
        cvm |= 8;
        c = 0x02;
    }
    if (a[0] & 0x40) {
        cvm |= 4;
        c |= 0x04;
    }
    if (a[1] & 0x01) {
        cvm |= 2;
        c = 0x1E;
    }
    if (a[1] & 0x02) {
        cvm |= 1;
        c = 0x1F;
    }
    // The comparison is true when either of the top two bits of a[1] is set. Adding 0x04 leaves
    // 0x1E and 0x1F as they are, since both contain that bit already.
    if (a[1] >= 0x40 || (f[0] & 0x20)) {
        cvm |= 16;
        c |= 0x04;
    }
    if (cvm == 0) {
        QX_dev_log(dev, QX_LOG_INFO, "contactless cvm's unknown");
    } else {
        // Walks the mask from 16 down to 1 so that each method found gets its own log line.
        for (uint32_t bit = 16; bit != 0; bit >>= 1) {
            if (cvm & bit)
                QX_dev_log(dev, QX_LOG_INFO, "contactless cvm: %s", QX_tcpx_cless_cvm_to_str(bit));
        }
    }

    bool changed = false;
    // A 9F34 sent by the terminal is kept. A constructed one has c and two zero bytes: c = 0x1E
    // gives "1E0000", which with its terminator fits the 8 characters of v.
    if (M_hash_dict_get_direct(tlv, "9F34") == nullptr) {
        char v[8];
        M_snprintf(v, sizeof(v), "%02X0000", c);
        if (!M_tlv_tag_insert_binary(tlv, "9F34", v, err, sizeof(err))) {
            M_hash_dict_destroy(tlv);
            QX_tcpx_log_error(dev, QX_RESULT_GENERICFAIL, "couldn't construct 9F34 tag for cless result: %s", err);
            return false;
        }
        QX_dev_log(dev, QX_LOG_DEBUG, "emv continue - tag: 9F3403%s (constructed)", v);
        changed = true;
    }
    // Added only for this one brand value, and only when the terminal didn't send the tag itself.
    if (QX_icc_brand(aid) == 4 && M_hash_dict_get_direct(tlv, "9F53") == nullptr) {
        char v53[16] = {0};
        QX_icc_gen_9F53(dev, v53, sizeof(v53));
        if (!M_tlv_tag_insert_binary(tlv, "9F53", v53, err, sizeof(err))) {
            M_hash_dict_destroy(tlv);
            QX_tcpx_log_error(dev, QX_RESULT_GENERICFAIL, "couldn't construct 9F53 tag for cless result: %s", err);
            return false;
        }
        QX_dev_log(dev, QX_LOG_DEBUG, "emv continue - tag: 9F5301%s", v53);
        changed = true;
    }
    // The tags are written back only if one was added, so otherwise "icc" keeps the exact text the
    // terminal sent. This must precede the MSD part, which moves "icc" to another key.
    if (changed) {
        M_buf_t *b = M_buf_create();
        if (!M_tlv_dump_tags_hex(b, tlv)) {
            M_buf_cancel(b);
            M_hash_dict_destroy(tlv);
            QX_tcpx_log_error(dev, QX_RESULT_GENERICFAIL, "error converting TLV tags after cless result: %s",
                              "bad tag");
            return false;
        }
        char *hex = M_buf_finish_str(b, nullptr);
        M_hash_dict_insert(rd, "icc", hex);
        M_free(hex);
    }

    // Set before the track data is looked for, so an MSD result that fails below has still filled
    // both outputs; the earlier failures leave them unwritten.
    if (emv_mode != nullptr)
        *emv_mode = mode;
    if (cvm_out != nullptr)
        *cvm_out = cvm;
    if (mode == 1) {
        M_hash_dict_destroy(tlv);
        return true;
    }

    // An MSD result is useless without track 2, so a second tag is tried before giving up. t2
    // points into tlv, which therefore is destroyed only after the track has been copied.
    const char *t2 = M_hash_dict_get_direct(tlv, "57");
    if (M_str_isempty(t2))
        t2 = M_hash_dict_get_direct(tlv, "9F6B");
    if (M_str_isempty(t2)) {
        M_hash_dict_destroy(tlv);
        QX_tcpx_log_error(dev, QX_RESULT_BADREAD, "MSD cless result missing track2 data (tag 57 or 9F6B)");
        return false;
    }
    // Rebuilds the track text with its start and end marks: "1234D5678F" becomes ";1234=5678?".
    // One trailing F is filler that rounds the digits up to whole bytes and is dropped; D is the
    // field separator and turns into =.
    M_buf_t *tb = M_buf_create();
    M_buf_add_byte(tb, ';');
    size_t n = M_str_len(t2);
    if (n != 0 && (t2[n - 1] == 'F' || t2[n - 1] == 'f'))
        n--;
    for (size_t i = 0; i < n; i++)
        M_buf_add_byte(tb, (t2[i] == 'D' || t2[i] == 'd') ? '=' : static_cast<unsigned char>(t2[i]));
    M_buf_add_byte(tb, '?');
    char *track = M_buf_finish_str(tb, nullptr);
    M_hash_dict_insert(rd, "trackdata", track);
    M_free(track);
    M_hash_dict_destroy(tlv);
    const char *icc = M_hash_dict_get_direct(rd, "icc");
    // The copy is needed because icc points at the dictionary's own value, which goes away when
    // the key is removed.
    char       *cp  = M_strdup(icc);
    // Without the "icc" key the result can't be taken for an EMV one; the tags remain available as
    // "icc_nonemv".
    M_hash_dict_remove(rd, "icc");
    M_hash_dict_insert(rd, "icc_nonemv", cp);
    M_free(cp);
    M_hash_dict_insert(rd, "goonline", "yes");
    return true;
}

} // extern "C"
