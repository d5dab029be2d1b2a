// Barcode scanner driver: creation, the driver table, the type descriptors,
// the scan and the scanner information.
#include "devices/drivers/barcode/qx_barcode.h"

#include <quarnix/base.h>

namespace {

using st_t = M_state_machine_status_t;

// The function table and both type descriptors return this same bit, so a created device and its
// registered type report the same capability.
constexpr uint32_t k_cap_barcode = 0x2000000;

QX_dev_t       *D(void *d) { return static_cast<QX_dev_t *>(d); }
// Gives null for a null device and for one whose driver data is already freed. The callers that
// work on a device test for null before they use the data.
barcode_data_t *priv(QX_dev_t *dev) { return dev == nullptr ? nullptr : static_cast<barcode_data_t *>(dev->driver_data); }

// The quiet gap: true while it runs. A read that arrives meanwhile starts
// it over, so it ends only once the scanner has been quiet for all of it.
bool quiet_gap(QX_dev_t *dev)
{
    // Both flags are read before QX_op_delay is called, since the decision below needs the state
    // the gap had on entry.
    bool was_active = dev->delay_active != 0;
    bool expired    = dev->delay_expired != 0;
    if (QX_op_delay(dev, BARCODE_QUIET_GAP_MS))
        return true;
    // Only a gap that was running and had already expired on entry counts as over. In the other
    // cases where the first call returned false, the call below starts a new gap.
    if (was_active && expired)
        return false;
    return QX_op_delay(dev, BARCODE_QUIET_GAP_MS);
}

// Peeks at the buffered bytes and consumes them only once it knows what they are, so an unfinished
// code stays in the parser across WAIT. A finished code goes into result_dict under "barcode", and
// NEXT then ends this one-state machine.
st_t scan(void *d, uint64_t *)
{
    QX_dev_t *dev = D(d);
    size_t    len = M_parser_len(dev->read_parser);
    if (len == 0)
        return M_STATE_MACHINE_STATUS_WAIT;
    size_t skipped = 0;
    char   text[BARCODE_MAX_LEN + 1];
    size_t used = barcode_line_take(M_parser_peek(dev->read_parser), len, false, &skipped, text, sizeof(text));
    if (skipped > 0)
        M_parser_consume(dev->read_parser, skipped);
    // len is still the length before the leading line ends were consumed, so equality means there
    // was nothing else. If a scanner's "\n" arrives after its "\r" was taken, skipped and len are
    // both 1 and the scan waits on.
    if (skipped == len) {
        QX_op_delay_reset(dev);
        QX_dev_log(dev, QX_LOG_DEBUG, "Buffer empty");
        return M_STATE_MACHINE_STATUS_WAIT;
    }
    if (used == 0) {
        // Part of a scan: more may follow.
        if (quiet_gap(dev))
            return M_STATE_MACHINE_STATUS_WAIT;
        // The gap has passed, so what is there is taken as a whole code without its line end. The
        // parser is peeked again because the consume above may have moved its start. The returned
        // count is not needed: the whole buffer is dropped next.
        barcode_line_take(M_parser_peek(dev->read_parser), M_parser_len(dev->read_parser), true, nullptr, text,
                          sizeof(text));
    }
    QX_op_delay_reset(dev);
    // Everything buffered goes, not just the bytes of this code, so one read yields one code and a
    // trailing "\n" does not reach the next read.
    size_t left = M_parser_len(dev->read_parser);
    M_parser_consume(dev->read_parser, left);
    // The text is empty when the code starts with a zero byte, because barcode_line_take cuts
    // there. The machine then keeps waiting instead of reporting an empty barcode.
    if (text[0] == '\0') {
        QX_dev_log(dev, QX_LOG_DEBUG, "No message found in %zu bytes", left);
        return M_STATE_MACHINE_STATUS_WAIT;
    }
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_remove(dev->result_dict, "barcode");
    M_hash_dict_insert(dev->result_dict, "barcode", text);
    return M_STATE_MACHINE_STATUS_NEXT;
}

// vendor is 1 only after QX_dev_create_inateck. The generic creation leaves it 0 from the zeroed
// allocation, which gives "Unknown" here.
st_t set_manuf(void *d, uint64_t *)
{
    QX_dev_t       *dev = D(d);
    barcode_data_t *p   = priv(dev);
    M_hash_dict_remove(dev->info, "device_manuf");
    M_hash_dict_insert(dev->info, "device_manuf", p != nullptr && p->vendor == 1 ? "Inateck" : "Unknown");
    return M_STATE_MACHINE_STATUS_NEXT;
}

uint32_t e_capabilities(QX_dev_t *) { return k_cap_barcode; }
void     e_connected(QX_dev_t *, M_event_t *) {}

// Clearing the pointer after the free makes priv() return null, so a later info or read call
// answers INVALIDUSE instead of using freed memory.
void e_destroy(QX_dev_t *dev)
{
    M_free(priv(dev));
    dev->driver_data = nullptr;
}

// The device takes ownership of sm. A machine left from an earlier operation is destroyed first,
// otherwise it would leak.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *sm)
{
    if (dev->sm != nullptr)
        M_state_machine_destroy(dev->sm);
    dev->sm = sm;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_info(QX_dev_t *dev)
{
    if (priv(dev) == nullptr)
        return QX_RESULT_INVALIDUSE;
    if (dev->result_dict != nullptr)
        M_hash_dict_destroy(dev->result_dict);
    // The result is a duplicate and not dev->info itself, because the next call destroys
    // result_dict while dev->info has to live on.
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    M_state_machine_t *sm = M_state_machine_create(0, "Get scanner info", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(sm, 1, 0, "Set manufacturer", set_manuf, nullptr, nullptr);
    return install(dev, sm);
}

QX_result_t e_read_barcode(QX_dev_t *dev)
{
    if (priv(dev) == nullptr)
        return QX_RESULT_INVALIDUSE;
    M_state_machine_t *sm = M_state_machine_create(0, "Scan barcode", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(sm, 1, 0, "Start scan", scan, nullptr, nullptr);
    return install(dev, sm);
}

// HID needs a layer that strips the report id, and the two BLE kinds need the BLE layer, which
// gets the driver data. Other connections deliver the scanner's bytes as they are, so nothing is
// added for them.
void e_setup_io(QX_dev_t *dev, M_io_t *io)
{
    barcode_data_t *p = priv(dev);
    if (p == nullptr)
        return;
    if (dev->conn_type == QX_CONN_HID) {
        barcode_add_hid_layer(io);
        return;
    }
    if (dev->conn_type != QX_CONN_BLE && dev->conn_type != QX_CONN_BLESRV)
        return;
    if (barcode_add_ble_layer(io, p))
        p->ble_state = 1;
}

// Scanned codes carry no card data: the trace shows them (a card number
// inside one is still hidden by the trace itself).
void trace_feed(QX_dev_t *, M_io_trace_type_t, const unsigned char *, size_t len, QX_trace_view_t *view)
{
    QX_trace_view_show(view, 0, len);
}

// Event traces are left out since they are not reads or writes of data. The heading joins the
// connection name and the direction, as in "<connection> READ", and is cut to 63 characters.
void trace_io(void *arg, M_io_trace_type_t type, M_event_type_t, const unsigned char *data, size_t len)
{
    auto *dev = static_cast<QX_dev_t *>(arg);
    if (dev == nullptr || type == M_IO_TRACE_TYPE_EVENT)
        return;
    const char *what = type == M_IO_TRACE_TYPE_READ ? "READ" : type == M_IO_TRACE_TYPE_WRITE ? "WRITE" : "UNKNOWN";
    char        heading[64];
    M_snprintf(heading, sizeof(heading), "%s %s", QX_conn_to_string(static_cast<uint32_t>(dev->conn_type)), what);
    QX_dev_log_io(dev, QX_LOG_IO, heading, type, data, len, trace_feed);
}

bool barcode_create(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    // Zeroed memory is the generic scanner's state: vendor 0, ble_state 0 and empty BLE names.
    // QX_dev_create_inateck fills in its own values afterwards.
    dev->driver_data = M_malloc_zero(sizeof(barcode_data_t));
    // Value-initialised, so the operations this driver does not offer stay null in the table.
    QX_dev_funcs_t f{};
    f.capabilities               = e_capabilities;
    f.connected                  = e_connected;
    f.destroy                    = e_destroy;
    f.info                       = e_info;
    f.read_barcode               = e_read_barcode;
    f.setup_io                   = e_setup_io;
    dev->funcs                   = f;
    dev->io_trace_cb             = trace_io;
    dev->serial_info.baud        = 115200;
    dev->serial_info.flowcontrol = 0;
    dev->serial_info.mode        = 0;
    dev->serial_info.flags       = 1;
    return true;
}

constexpr uint16_t   k_honeywell[]  = {0x0CD3, 0x0CCF};
constexpr uint16_t   k_p0581[]      = {0x020C};
constexpr uint16_t   k_p0483[]      = {0x5750};
// An entry holds a vendor id, its product ids and their count, and the zero entry ends the table.
// The count must match the array: k_honeywell has two ids, the others one.
constexpr QX_hid_ids k_hid_generic[] = {{0x0581, k_p0581, 1}, {0x0483, k_p0483, 1}, {0x0C2E, k_honeywell, 2}, {0, nullptr, 0}};
constexpr QX_hid_ids k_hid_inateck[] = {{0x0581, k_p0581, 1}, {0x0483, k_p0483, 1}, {0, nullptr, 0}};
constexpr const char *k_ble_inateck[] = {"FEE7", nullptr};

} // namespace

extern "C" {

// Returns the bytes used after the skipped line ends, including the closing one, or 0 while the
// code is unfinished. For "\r\nAB12\r\n" it skips 2, writes "AB12" and returns 5, which leaves the
// last "\n". With force an unfinished code is accepted too.
size_t barcode_line_take(const unsigned char *buf, size_t len, bool force, size_t *skipped, char *out,
                         size_t out_size)
{
    size_t s = 0;
    while (buf != nullptr && s < len && (buf[s] == '\r' || buf[s] == '\n'))
        s++;
    if (skipped != nullptr)
        *skipped = s;
    if (out != nullptr && out_size > 0)
        out[0] = '\0';
    if (buf == nullptr || s == len)
        return 0;
    const unsigned char *p   = buf + s;
    size_t               n   = len - s;
    size_t               lim = n < BARCODE_MAX_LEN ? n : BARCODE_MAX_LEN;
    size_t               i   = 0;
    while (i < lim && p[i] != '\r' && p[i] != '\n')
        i++;
    size_t used;
    // Stopping before lim means a line end was found. A code of BARCODE_MAX_LEN bytes counts as
    // complete without one, so its line end, if there is one, is not part of used.
    if (i < lim)
        used = i + 1; // ended by a line end
    else if (i == BARCODE_MAX_LEN || force)
        used = i;     // full length, or taken at the quiet gap
    else
        return 0;
    if (out != nullptr && out_size > 0) {
        size_t k = i < out_size - 1 ? i : out_size - 1;
        // Cuts the text at the first zero byte. used is not changed by this, so a caller still
        // consumes the full line.
        const void *z = M_mem_chr(p, 0, k);
        if (z != nullptr)
            k = static_cast<size_t>(static_cast<const unsigned char *>(z) - p);
        M_mem_copy(out, p, k);
        out[k] = '\0';
    }
    return used;
}

M_io_error_t barcode_take_buffered(M_buf_t *data, unsigned char *buf, size_t *read_len)
{
    if (data == nullptr || buf == nullptr || read_len == nullptr)
        return M_IO_ERROR_INVALID;
    const size_t have = M_buf_len(data);
    if (have == 0)
        return M_IO_ERROR_WOULDBLOCK;
    // On entry *read_len is the room in buf, on return the bytes copied. With 100 bytes waiting
    // and room for 64, this call gives 64 and the next one the remaining 36.
    const size_t n = have < *read_len ? have : *read_len;
    M_mem_copy(buf, M_buf_peek(data), n);
    M_buf_drop(data, n);
    *read_len = n;
    return M_IO_ERROR_SUCCESS;
}

bool QX_dev_create_generic_barcode(QX_dev_t *dev) { return barcode_create(dev); }
bool QX_dev_create_inateck(QX_dev_t *dev)
{
    if (!barcode_create(dev))
        return false;
    barcode_data_t *p = priv(dev);
    p->vendor         = 1;
    M_str_cpy(p->ble_service, sizeof(p->ble_service), "FEEA");
    M_str_cpy(p->ble_char, sizeof(p->ble_char), "2AA1");
    return true;
}

const char *QX_dev_model_generic_barcode(void) { return "Generic Barcode Scanner"; }
const char *QX_dev_model_inateck(void) { return "Inateck Barcode Scanner"; }
const char *QX_dev_manuf_generic_barcode(void) { return "Generic"; }
const char *QX_dev_manuf_inateck(void) { return "Inateck"; }
uint32_t    QX_dev_conns_generic_barcode(void) { return QX_CONN_HID | QX_CONN_SERIAL | QX_CONN_BLUETOOTH | QX_CONN_IP; }
uint32_t    QX_dev_conns_inateck(void)
{
    return QX_CONN_HID | QX_CONN_SERIAL | QX_CONN_BLUETOOTH | QX_CONN_BLE | QX_CONN_BLESRV;
}
const QX_hid_ids *QX_dev_hid_ids_generic_barcode(void) { return k_hid_generic; }
const QX_hid_ids *QX_dev_hid_ids_inateck(void) { return k_hid_inateck; }
QX_service_uuids  QX_dev_ble_uuids_inateck(void) { return k_ble_inateck; }
int               QX_dev_messaging_type_generic_barcode(void) { return QX_MESSAGING_PASSTHROUGH; }
int               QX_dev_messaging_type_inateck(void) { return QX_MESSAGING_PASSTHROUGH; }
uint32_t          QX_dev_generic_capabilities_generic_barcode(void) { return k_cap_barcode; }
uint32_t          QX_dev_generic_capabilities_inateck(void) { return k_cap_barcode; }

bool QX_dev_barcode_register(void)
{
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_generic_barcode;
    d.messaging_type       = QX_dev_messaging_type_generic_barcode;
    d.conns                = QX_dev_conns_generic_barcode;
    d.model                = QX_dev_model_generic_barcode;
    d.manuf                = QX_dev_manuf_generic_barcode;
    d.generic_capabilities = QX_dev_generic_capabilities_generic_barcode;
    d.hid_ids              = QX_dev_hid_ids_generic_barcode;
    bool ok                = QX_dev_register_type(12, &d);
    d.create               = QX_dev_create_inateck;
    d.messaging_type       = QX_dev_messaging_type_inateck;
    d.conns                = QX_dev_conns_inateck;
    d.model                = QX_dev_model_inateck;
    d.manuf                = QX_dev_manuf_inateck;
    d.generic_capabilities = QX_dev_generic_capabilities_inateck;
    d.hid_ids              = QX_dev_hid_ids_inateck;
    // Set only after the generic type is registered, so that type goes out with no BLE service
    // list. The other fields are overwritten for the second type.
    d.ble_uuids            = QX_dev_ble_uuids_inateck;
    // The second registration stands before ok, so it is tried even when the first one failed.
    // True needs both.
    return QX_dev_register_type(13, &d) && ok;
}

} // extern "C"
