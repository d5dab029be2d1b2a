// PAX driver core: creation and the type descriptor of device type 14, the
// driver table and its entry points, the common wrapper, parameter-store
// clearing, operations answered without the terminal (information, levels
// of assurance), the pole display and the SDK transport entry points.
#include "devices/drivers/pax/qx_pax.h"
#include "devices/lib/qx_dev_int.hpp"

#include <quarnix/base.h>

namespace {

using builder_t = M_state_machine_t *(*)(void);

// Connects the generic device layer to the PAX flows through a table of entry points. An entry
// typically checks the device, clears old parameters, stores the new ones in the driver store and
// installs a state machine, whose states read them back later. Clearing therefore has to come
// before storing. Keys below 6 can outlive an operation, which is how a payment's start passes
// values to its completion. Pole text takes another path: it waits in the private data until a
// timer callback finds the device idle and sends it.
constexpr uint32_t k_caps_print = 0xF5F787;
// Differs from k_caps_print in the single bit 0x100000; QX_dev_pax_caps chooses between the two by
// model.
constexpr uint32_t k_caps       = 0xE5F787;

// Pole text waiting for the pole timer; kept beside the private data so
// that the end of the pole operation (which clears the parameter store)
// does not lose it.
struct pax_priv {
    // Being the first member, it lets driver_data be read as a plain QX_dev_pax_t as well.
    QX_dev_pax_t pub;
    // Owned; null once the text has been handed to the link.
    char        *pole_text;
    bool         trace_hidden; // the reply being traced carries card data
};

pax_priv *priv_of(QX_dev_t *dev)
{
    return dev == nullptr ? nullptr : static_cast<pax_priv *>(dev->driver_data);
}

// Precondition of the entries that use the driver store. QX_dev_create_pax sets the private data
// but not the store, so both are checked.
bool ready(QX_dev_t *dev) { return dev != nullptr && dev->driver_data != nullptr && dev->driver_store != nullptr; }

// Takes ownership of m and replaces the device's current machine. When the builder gave null, the
// current machine stays in place and the caller gets a general failure.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *m)
{
    if (m == nullptr)
        return QX_RESULT_GENERICFAIL;
    M_state_machine_destroy(dev->sm);
    dev->sm = m;
    return QX_RESULT_SUCCESS;
}

QX_result_t start_wrapped(QX_dev_t *dev, builder_t b) { return install(dev, QX_dev_pax_flow_sm(b)); }

void put_uint(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, key, v); }
void put_bool(QX_dev_t *dev, uint64_t key, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, key, v); }
// Stores "" for null, so the key exists after the call either way.
void put_str(QX_dev_t *dev, uint64_t key, const char *v)
{
    M_hash_multi_u64_insert_str(dev->driver_store, key, v != nullptr ? v : "");
}
// Destroy callback through which the driver store frees its copy of the presets.
void free_list_u64(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

// A text that would end a frame or a field early is refused: it would let
// the caller's text send commands of its own.
QX_result_t refuse_text(QX_dev_t *dev, const char *what)
{
    QX_dev_pax_set_result(dev, QX_RESULT_INVALIDUSE, "%s holds a control character", what);
    return QX_RESULT_INVALIDUSE;
}

bool unsafe(const char *text, bool fs_too) { return QX_pax_text_unsafe(text, M_str_len(text), fs_too); }

// ---- entry points ----

uint32_t e_caps(QX_dev_t *dev) { return QX_dev_pax_caps(dev); }

void pole_timer_cb(M_event_t *, M_event_type_t, M_io_t *, void *arg)
{
    QX_dev_pax_update_pole_cb(static_cast<QX_dev_t *>(arg));
}

// Ties the pole timer to the event loop of the new connection, dropping the one from an earlier
// connection. The timer is only created here; e_update_pole and e_op_done set it off.
void e_connected(QX_dev_t *dev, M_event_t *event)
{
    pax_priv *p = priv_of(dev);
    if (p == nullptr || event == nullptr)
        return;
    zorvane::qx::timer_drop(&p->pub.pole_timer);
    p->pub.pole_timer = M_event_timer_add(event, pole_timer_cb, dev);
    // One firing per kick: the callback sends the waiting text once and has nothing to repeat.
    if (p->pub.pole_timer != nullptr)
        M_event_timer_set_firecount(p->pub.pole_timer, 1);
}

QX_result_t e_open(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    return start_wrapped(dev, QX_dev_pax_flow_open);
}

// Serves close and reset_state, and e_display_string for an empty text. The flow is installed
// without the "Pax" wrapper and so without its cancel clean-up; it runs the cancel flow itself as
// its second state.
QX_result_t e_reset_flow(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    return install(dev, QX_dev_pax_flow_reset());
}

void e_destroy(QX_dev_t *dev)
{
    pax_priv *p = priv_of(dev);
    if (p == nullptr)
        return;
    // The timer goes first because its callback reaches the private data that is freed below.
    zorvane::qx::timer_drop(&p->pub.pole_timer);
    M_free(p->pole_text);
    M_free(p);
    // With the pointer null, later calls stop at ready or priv_of instead of using freed memory.
    dev->driver_data = nullptr;
}

QX_result_t e_reboot(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    return start_wrapped(dev, QX_dev_pax_flow_reboot);
}

QX_result_t e_input(QX_dev_t *dev, uint32_t input_type)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    put_uint(dev, QX_PAX_PARAM_INPUT_TYPE, input_type);
    return start_wrapped(dev, QX_dev_pax_flow_input);
}

QX_result_t e_select_amount(QX_dev_t *dev, uint32_t kind, uint32_t, uint64_t, const M_list_u64_t *presets,
                            bool other_allowed)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    // The flow runs after this call has returned, so it works on a copy and not on the caller's
    // list. Null becomes an empty list, which st_start treats as no amounts given.
    M_list_u64_t *copy = presets != nullptr ? M_list_u64_duplicate(presets) : M_list_u64_create(M_LIST_U64_NONE);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_PAX_PARAM_PRESETS, copy, free_list_u64);
    put_uint(dev, QX_PAX_PARAM_AMOUNT_KIND, kind);
    put_bool(dev, QX_PAX_PARAM_AMOUNT_OTHER, other_allowed);
    return start_wrapped(dev, QX_dev_pax_flow_select_amount);
}

QX_result_t e_confirm(QX_dev_t *dev, const char *message, const char *long_message, uint32_t, uint64_t)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // One of the two texts is enough, but not neither. This check and the next come before the
    // clearing, so a refused call leaves the stored parameters as they were.
    if (M_str_isempty(message) && M_str_isempty(long_message))
        return QX_RESULT_INVALIDUSE;
    if (unsafe(message, true) || unsafe(long_message, true))
        return refuse_text(dev, "Confirmation text");
    QX_dev_pax_clear_state(dev, true);
    put_str(dev, QX_PAX_PARAM_TEXT, message);
    put_str(dev, QX_PAX_PARAM_TEXT_LONG, long_message);
    return start_wrapped(dev, QX_dev_pax_flow_confirm);
}

QX_result_t e_display_string(QX_dev_t *dev, const char *text)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // An empty text means clearing the screen, which the reset flow does.
    if (M_str_isempty(text))
        return e_reset_flow(dev);
    if (unsafe(text, true))
        return refuse_text(dev, "Display text");
    // A partial clear: the transaction type and the quick flag of a payment in progress survive a
    // message shown between its steps.
    QX_dev_pax_clear_state(dev, false);
    put_str(dev, QX_PAX_PARAM_TEXT, text);
    return start_wrapped(dev, QX_dev_pax_flow_display_string);
}

QX_result_t e_print(QX_dev_t *dev, const unsigned char *data, size_t len)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Longer data is cut to 4000 bytes without an error. The cut comes before the check, so a
    // control character beyond it does not cause a refusal.
    if (len > 4000)
        len = 4000;
    // Unlike the other texts, print data may contain FS, hence the false.
    if (QX_pax_text_unsafe(reinterpret_cast<const char *>(data), len, false))
        return refuse_text(dev, "Print text");
    QX_dev_pax_clear_state(dev, true);
    char *text = M_strdup_max(reinterpret_cast<const char *>(data), len);
    put_str(dev, QX_PAX_PARAM_TEXT_LONG, text);
    M_free(text);
    return start_wrapped(dev, QX_dev_pax_flow_print);
}

// Answered from the information already held, with no machine installed and nothing sent. The
// result is a duplicate, so changes to it do not reach dev->info; without information it is an
// empty dictionary.
QX_result_t e_info(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    dev->result      = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

constexpr const char *k_loa =
    "id,termtype,termcaps,addltermcaps,pinbypass\n"
    "1C,22,E0F8C8,F000F0A001,yes\n"
    "2C,22,E008C8,F000F0A001,no\n"
    "3C,22,E0B8C8,F000F0A001,yes\n"
    "4C,22,E0F0C8,F000F0A001,yes\n"
    "5C,22,E020C8,F000F0A001,no\n"
    "6C,22,E0B0C8,F000F0A001,yes\n"
    "7C,22,E028C8,F000F0A001,no\n"
    "8C,22,E0D8C8,F000F0A001,yes\n"
    "9C,25,60D8C8,6000F05001,yes\n"
    "10C,25,6040C8,6000F05001,no\n"
    "11C,25,6098C8,6000F05001,yes\n"
    "12C,25,6008C8,6000F05001,no\n";

QX_result_t e_loas(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    const char *kern = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "device_kernver") : nullptr;
    // The table is given out only when the stored kernel version begins with "v652", in either
    // letter case, so the device information has to be present first.
    if (!M_str_caseeq_start(kern, "v652")) {
        QX_dev_pax_set_result(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
        return QX_RESULT_DEVICE_UNSUPPORTED;
    }
    // An existing result dictionary is kept and gains the "loa" entry, whereas e_info replaces the
    // dictionary.
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, "loa", k_loa);
    dev->result = QX_RESULT_SUCCESS;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_payment_start(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick_remove, uint32_t ifaces,
                            int64_t)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    put_uint(dev, QX_PAX_PARAM_TRANTYPE, trantype);
    put_uint(dev, QX_PAX_PARAM_AMOUNT, amount);
    put_uint(dev, QX_PAX_PARAM_IFACES, ifaces);
    // An amount of 0 forces the quick flag on, whatever the caller passed. The flag has a key
    // below 6, so it can still be there when e_payment_complete looks for it.
    put_bool(dev, QX_PAX_PARAM_QUICK, amount != 0 ? quick_remove : true);
    return start_wrapped(dev, QX_dev_pax_flow_payment_start);
}

QX_result_t e_payment_begin(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    put_uint(dev, QX_PAX_PARAM_TRANTYPE, trantype);
    put_uint(dev, QX_PAX_PARAM_AMOUNT, amount);
    put_uint(dev, QX_PAX_PARAM_IFACES, ifaces);
    return start_wrapped(dev, QX_dev_pax_flow_payment_begin);
}

QX_result_t e_payment_continue(QX_dev_t *dev, uint64_t amount, bool)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    // Keeps what the start stored under keys 1 to 5 and drops the rest, including the old amount,
    // which the next line replaces.
    QX_dev_pax_clear_state(dev, false);
    put_uint(dev, QX_PAX_PARAM_AMOUNT, amount);
    return start_wrapped(dev, QX_dev_pax_flow_payment_continue);
}

QX_result_t e_payment_complete(QX_dev_t *dev, const char *icc_tlv, bool offline)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, false);
    // Stays false when the start left no flag in the store.
    bool quick = false;
    M_hash_multi_u64_get_bool(dev->driver_store, QX_PAX_PARAM_QUICK, &quick);
    // In a quick payment the caller's chip data and offline flag are both ignored: the fixed
    // string goes in and the flag is stored as false.
    put_str(dev, QX_PAX_PARAM_COMPLETE_ICC, quick ? "8A025A33" : icc_tlv);
    put_bool(dev, QX_PAX_PARAM_UNREACHABLE, quick ? false : offline);
    return start_wrapped(dev, QX_dev_pax_flow_payment_complete);
}

// A payment start of type 9 with amount 0 and interface value 1. The false has no effect, since
// amount 0 turns the quick flag on in e_payment_start.
QX_result_t e_nonfinancial_swipe(QX_dev_t *dev) { return e_payment_start(dev, 9, 0, false, 1, -1); }

// Runs the same flow as e_payment_start; the KEYED flag in the store marks the difference. No
// interfaces and no quick flag are stored.
QX_result_t e_keyed(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t verify)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    put_uint(dev, QX_PAX_PARAM_TRANTYPE, trantype);
    put_uint(dev, QX_PAX_PARAM_AMOUNT, amount);
    put_bool(dev, QX_PAX_PARAM_KEYED, true);
    put_uint(dev, QX_PAX_PARAM_KEYED_VERIFY, verify);
    return start_wrapped(dev, QX_dev_pax_flow_payment_start);
}

// The account is checked for FS as well as STX and ETX before anything is cleared or stored.
QX_result_t e_pin(QX_dev_t *dev, const char *account, uint32_t pin_type)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    if (unsafe(account, true))
        return refuse_text(dev, "Account");
    QX_dev_pax_clear_state(dev, true);
    put_str(dev, QX_PAX_PARAM_ACCOUNT, account);
    put_uint(dev, QX_PAX_PARAM_PINTYPE, pin_type);
    return start_wrapped(dev, QX_dev_pax_flow_pin);
}

QX_result_t e_cardclass(QX_dev_t *dev, uint32_t cardclass)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    put_uint(dev, QX_PAX_PARAM_CARDCLASS, cardclass);
    return start_wrapped(dev, QX_dev_pax_flow_cardclass);
}

// Entry for flows without parameters. The builder is a template argument, so each instance is an
// ordinary function that fits a slot of the table.
template <builder_t B> QX_result_t e_plain(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    return start_wrapped(dev, B);
}

QX_result_t e_load(QX_dev_t *dev, bool) { return e_plain<QX_dev_pax_flow_load>(dev); }

// Replies and requests carrying card or PIN data are traced by their command
// and size only: "A28" (account), "A29" (PIN block), "A37" (PIN digits),
// "A41" (PIN data, chip data), "A51" (account, tracks, security code, ZIP).
bool secret_command(const unsigned char *data, size_t len, bool *known)
{
    // The data counts as a known command when it starts with "A", two digits and FS. The length
    // test comes first, so shorter data is not read beyond its end.
    static constexpr const char *k_secret[] = {"A28", "A29", "A37", "A41", "A51"};
    *known = len >= 4 && data[0] == 'A' && M_chr_isdigit(static_cast<char>(data[1])) &&
             M_chr_isdigit(static_cast<char>(data[2])) && data[3] == 0x1C;
    // A piece from the middle of a reply ends here; the false says nothing about its content, and
    // trace_feed decides by the stored rule.
    if (!*known)
        return false;
    for (const char *c : k_secret) {
        if (M_mem_eq(data, c, 3))
            return true;
    }
    return false;
}

// Decides how much of a traced message is shown. Ordinary data is shown whole, the first piece of
// a secret command as its four bytes of command and FS, and a later piece of a secret reply not at
// all.
void trace_feed(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    pax_priv *p      = priv_of(dev);
    bool      known  = false;
    bool      secret = secret_command(data, len, &known);
    // A reply read in pieces: the later pieces follow the first's rule.
    if (type == M_IO_TRACE_TYPE_READ && p != nullptr) {
        // If an "A51" reply comes in two pieces, the first sets the flag and the second, which has
        // no command at its start, inherits it. A new command sets the flag afresh.
        if (known)
            p->trace_hidden = secret;
        secret = p->trace_hidden;
    }
    if (known) {
        // The array is zero-filled, so the three copied bytes are already terminated.
        char cmd[4] = "";
        M_mem_copy(cmd, data, 3);
        QX_trace_view_set_type(view, cmd);
    }
    if (!secret)
        QX_trace_view_show(view, 0, len);
    else if (known)
        QX_trace_view_show(view, 0, 4);
}

QX_result_t e_get_loadid(QX_dev_t *dev)
{
    if (!ready(dev))
        return QX_RESULT_INVALIDUSE;
    QX_dev_pax_clear_state(dev, true);
    return start_wrapped(dev, QX_dev_pax_flow_get_loadid);
}

// Replaces any text still waiting, so the latest one wins. An empty text withdraws the waiting
// one, and the callback then sends nothing. It needs the private data but not the driver store, so
// ready is not asked.
QX_result_t e_update_pole(QX_dev_t *dev, const char *text)
{
    pax_priv *p = priv_of(dev);
    if (p == nullptr)
        return QX_RESULT_INVALIDUSE;
    if (unsafe(text, true))
        return refuse_text(dev, "Pole text");
    M_free(p->pole_text);
    p->pole_text = M_strdup(text != nullptr ? text : "");
    // Before any connection there is no timer: nothing goes out.
    if (p->pub.pole_timer != nullptr)
        zorvane::qx::timer_kick(dev, &p->pub.pole_timer, pole_timer_cb, 0);
    return QX_RESULT_SUCCESS;
}

void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    if (dev == nullptr || io == nullptr)
        return;
    // IP and TLS links have to reconnect on a write because the terminal closes them after each
    // exchange; the other connection types keep theirs.
    QX_pax_io_layer(io, dev, dev->conn_type == QX_CONN_IP || dev->conn_type == QX_CONN_TLS);
}

void e_op_done(QX_dev_t *dev, uint32_t reason)
{
    // A normal end keeps keys 1 to 5 for a following payment step; any other reason wipes the
    // whole store.
    QX_dev_pax_clear_state(dev, reason != QX_OPDONE_REASON_ENDED);
    // A pole text held back while the operation ran goes out now.
    pax_priv *p = priv_of(dev);
    if (p != nullptr && p->pole_text != nullptr && p->pub.pole_timer != nullptr)
        zorvane::qx::timer_kick(dev, &p->pub.pole_timer, pole_timer_cb, 0);
}

QX_dev_funcs_t make_table()
{
    // Value-initialised, so a slot not assigned below stays null.
    QX_dev_funcs_t f{};
    f.capabilities       = e_caps;
    f.connected          = e_connected;
    f.open               = e_open;
    f.close              = e_reset_flow;
    f.destroy            = e_destroy;
    f.reboot             = e_reboot;
    f.input              = e_input;
    f.select_amount      = e_select_amount;
    f.confirm            = e_confirm;
    f.display_string     = e_display_string;
    f.print              = e_print;
    f.info               = e_info;
    f.loas               = e_loas;
    f.get_loadidentifier = e_get_loadid;
    f.reset_state        = e_reset_flow;
    f.update_pole        = e_update_pole;
    f.setup_io           = e_setup_io;
    f.op_done            = e_op_done;
    f.payment_begin      = e_payment_begin;
    f.payment_start      = e_payment_start;
    f.payment_continue   = e_payment_continue;
    f.payment_complete   = e_payment_complete;
    f.nonfinancial_swipe = e_nonfinancial_swipe;
    f.keyed              = e_keyed;
    f.pin                = e_pin;
    f.signature          = e_plain<QX_dev_pax_flow_signature>;
    f.cardclass          = e_cardclass;
    f.load               = e_load;
    f.remove_card        = e_plain<QX_dev_pax_flow_remove_card>;
    return f;
}

// ---- wrapper and its clean-up ----

M_state_machine_status_t st_starting(void *, uint64_t *) { return M_STATE_MACHINE_STATUS_NEXT; }

} // namespace

extern "C" {

bool QX_dev_create_pax(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    // Zero filling matters: the timer and the pole text start as null and the trace flag as false,
    // which the code above relies on.
    dev->driver_data                = M_malloc_zero(sizeof(pax_priv));
    dev->funcs                      = make_table();
    QX_dev_set_trace_feed(dev, trace_feed);
    dev->serial_info.baud           = 9600;
    dev->serial_info.flowcontrol    = 0;
    dev->serial_info.mode           = 0;
    dev->reboot_info.retry_delay_ms = 1000;
    dev->reboot_info.max_attempts   = 60;
    dev->reboot_info.keep_retrying  = 1;
    dev->write_queueing             = 1;
    return true;
}

const char *QX_dev_model_pax(void) { return "PAX Q30/A60 BroadPOS P2PE"; }
const char *QX_dev_manuf_pax(void) { return "PAX Technology"; }
int         QX_dev_messaging_type_pax(void) { return QX_MESSAGING_PASSTHROUGH; }
uint32_t    QX_dev_conns_pax(void)
{
    uint32_t c = QX_CONN_SERIAL | QX_CONN_IP | QX_CONN_TLS;
    // Not taken at present, as QX_dev_pax_can_sdk returns false; the result is serial, IP and TLS.
    if (QX_dev_pax_can_sdk())
        c |= QX_CONN_SDK;
    return c;
}
// Gives the larger set, since no device and so no model is known here; QX_dev_pax_caps narrows it
// for a given device.
uint32_t QX_dev_generic_capabilities_pax(void) { return k_caps_print; }
bool     QX_dev_pax_can_sdk(void) { return false; }

M_io_error_t QX_dev_pax_sdk_create(QX_dev_t *, M_io_t **io)
{
    if (io != nullptr)
        *io = nullptr;
    return M_IO_ERROR_NOTIMPL;
}

bool QX_init_jni_pax_sdk(void) { return true; }

bool QX_dev_pax_register(void)
{
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_pax;
    d.messaging_type       = QX_dev_messaging_type_pax;
    d.conns                = QX_dev_conns_pax;
    d.model                = QX_dev_model_pax;
    d.manuf                = QX_dev_manuf_pax;
    d.generic_capabilities = QX_dev_generic_capabilities_pax;
    return QX_dev_register_type(QX_PAX_DEV_TYPE, &d);
}

// Removes the keys 1 to 30, or 6 to 30 when all is false, and has owned values destroyed with
// them. A new key above 30 needs a higher bound here, and one that must survive a partial clear
// has to be below 6.
void QX_dev_pax_clear_state(QX_dev_t *dev, bool all)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return;
    for (uint64_t k = all ? 1 : 6; k <= 30; k++)
        M_hash_multi_u64_remove(dev->driver_store, k, true);
}

uint32_t QX_dev_pax_caps(QX_dev_t *dev)
{
    if (dev == nullptr)
        return 0;
    const char *model = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "device_model") : nullptr;
    // A model beginning with "A80" gets the set with the extra bit; a device without information
    // gets the smaller one.
    return M_str_caseeq_start(model, "A80") ? k_caps_print : k_caps;
}

// Sends the waiting pole text as "A10" if the device is idle. It may be called at any time:
// without private data or text it does nothing.
void QX_dev_pax_update_pole_cb(QX_dev_t *dev)
{
    pax_priv *p = priv_of(dev);
    if (p == nullptr || M_str_isempty(p->pole_text))
        return;
    // The end of a running operation drops whatever waits to be written, so
    // the pole text waits for that end (the operation-done entry sends it).
    M_thread_mutex_lock(dev->io_lock);
    // The flag is read under io_lock, which is released again before the message is built and
    // sent.
    bool busy = dev->op_running != 0;
    M_thread_mutex_unlock(dev->io_lock);
    // The text is left in place, so that e_op_done finds it and sets the timer off again.
    if (busy)
        return;
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, p->pole_text);
    M_buf_add_str(b, "\x1C\x1C\x1C" "N\x1C\x1C\x1C\x1C\x1C\x1C");
    M_free(p->pole_text);
    // Clearing the pointer keeps e_op_done from sending the same text again after the next
    // operation.
    p->pole_text = nullptr;
    // The buffer is taken over by the call and must not be freed here.
    QX_dev_pax_add_message_buf(dev, "A10", b);
}

// Wraps a flow into a machine of two states. A null builder or flow gives null, which install
// reports as a failure.
M_state_machine_t *QX_dev_pax_flow_sm(M_state_machine_t *(*builder)(void))
{
    M_state_machine_t *flow = builder != nullptr ? builder() : nullptr;
    if (flow == nullptr)
        return nullptr;
    M_state_machine_t         *m  = M_state_machine_create(0, "Pax", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_cleanup_t *cl = QX_dev_pax_cleanup_cancel();
    // The state does no work of its own; it carries the clean-up and comes before "Running", so
    // the clean-up is in place before the flow starts.
    M_state_machine_insert_state(m, 1, 0, "Starting", st_starting, cl, nullptr);
    M_state_machine_insert_sub_state_machine(m, 2, 0, "Running", flow, nullptr, nullptr, nullptr, nullptr);
    // The clean-up and the flow still belong to this function after being inserted, so both are
    // released here.
    M_state_machine_cleanup_destroy(cl);
    M_state_machine_destroy(flow);
    return m;
}

} // extern "C"
