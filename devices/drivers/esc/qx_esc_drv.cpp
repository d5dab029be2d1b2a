// Receipt printer driver: model table, creation, the driver table and its
// entry points, the type descriptors and the per-model capabilities.
#include "devices/drivers/esc/qx_esc_int.hpp"

#include <quarnix/base.h>

// Ties the three printer families to the generic device layer: registration publishes one
// descriptor per device type, whose create function allocates the private data, records the family
// and fills in the entry points. Most operations then check the handle, build a state machine and
// leave it in the handle to be run; the info request is answered on the spot. The family limits
// which rows of the model table can match, and the model id found there decides the capabilities
// and whether a drawer kick is accepted. The private data belongs to the handle from creation
// until destroy.
extern "C" const esc_model_t esc_models[13] = {
    {"TM-m10", ESC_FAMILY_EPSON, 1, "TM-m10", "42"},
    {"TM-T20II", ESC_FAMILY_EPSON, 2, "TM-T20II", "48"},
    {"TM-T70II", ESC_FAMILY_EPSON, 3, "TM-T70II", "42"},
    {"POP", ESC_FAMILY_STAR, 4, "mPOP", "32"},
    {"SM-S230I", ESC_FAMILY_STAR, 6, "SM-S230i", "32"},
    {"SM-T300I", ESC_FAMILY_STAR, 7, "SM-T300i", "48"},
    {"S7", ESC_FAMILY_STAR, 5, "SP700", "42"},
    {"TSP100III", ESC_FAMILY_STAR, 8, "TSP100III", nullptr},
    {"TSP650II", ESC_FAMILY_STAR, 9, "TSP650II", "48"},
    {"SII RP-F10", ESC_FAMILY_SEIKO, 12, "RP-F10", "48"},
    {"SII MP-B20", ESC_FAMILY_SEIKO, 10, "MP-B20", "32"},
    {"SII MP-B30", ESC_FAMILY_SEIKO, 11, "MP-B30", "48"},
    {nullptr, 0, 0, "(Unknown Model)", nullptr},
};

namespace {

// Each value is a single bit, so a printer's abilities are combined with OR: a drawer printer that
// also prints reports 0x4100000.
constexpr uint32_t k_cap_print      = 0x100000;
constexpr uint32_t k_cap_barcode    = 0x2000000;
constexpr uint32_t k_cap_cashdrawer = 0x4000000;

// The answer follows model_id, so it changes once the printer is identified; while the id is still
// 0 only the drawer bit is reported.
uint32_t e_capabilities(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    return p == nullptr ? 0 : esc_model_capabilities(p->model_id);
}

// Connecting changes nothing in the handle; the work of opening is set up by e_open.
void e_connected(QX_dev_t *, M_event_t *) {}

// Common path of the operations that talk to the printer: clears leftover reply state, builds the
// new machine and makes it the handle's current one. The private data must exist, because the
// builders get nothing but the handle.
QX_result_t install(QX_dev_t *dev, M_state_machine_t *(*build)(QX_dev_t *))
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return QX_RESULT_INVALIDUSE;
    // Nothing of an earlier operation's status replies carries over.
    p->status_missing = 0;
    // The saved error text is owned here; clearing the pointer after the free keeps e_destroy from
    // freeing it a second time.
    M_free(p->status_before_error);
    p->status_before_error = nullptr;
    p->settling = 0;
    // A new connection: nothing of the last one's answers.
    if (build == esc_open) {
        p->last_frame[0] = '\0';
        p->stray         = 0;
    }
    // The new machine is built before the old one is destroyed, so a failed build leaves dev->sm
    // pointing at a machine that still exists. The reply state above has been reset by then either
    // way.
    M_state_machine_t *sm = build(dev);
    if (sm == nullptr)
        return QX_RESULT_GENERICFAIL;
    if (dev->sm != nullptr)
        M_state_machine_destroy(dev->sm);
    dev->sm = sm;
    return QX_RESULT_SUCCESS;
}

QX_result_t e_open(QX_dev_t *dev) { return install(dev, esc_open); }

// Frees the strings the private data owns, then the data itself. check_descr and check_item are
// const pointers that are not owned, so they are not freed. Clearing driver_data makes esc_priv
// return NULL afterwards, which turns a second destroy into a no-op and makes later operations
// return early.
void e_destroy(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return;
    M_free(p->print_text);
    M_free(p->status_before_error);
    M_free(p->check_printer);
    M_free(p->check_drawer);
    M_free(p->check_error);
    M_free(p);
    dev->driver_data = nullptr;
}

// Keeps its own copy of the text in the handle, so the caller's buffer need not outlive the call
// while the machine prints. Missing or empty data is refused before the previous copy is touched.
QX_result_t e_print(QX_dev_t *dev, const unsigned char *data, size_t len)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return QX_RESULT_INVALIDUSE;
    if (data == nullptr || len == 0) {
        esc_error(dev, QX_RESULT_INVALIDUSE, "Missing text data");
        return QX_RESULT_INVALIDUSE;
    }
    M_free(p->print_text);
    // One byte more than len holds the terminator, while print_len keeps the count without it: 5
    // bytes of text take 6 bytes and print_len is 5.
    p->print_text = static_cast<char *>(M_malloc(len + 1));
    M_mem_copy(p->print_text, data, len);
    p->print_text[len] = '\0';
    p->print_len       = len;
    // Data whose first byte is NUL counts as no text even when len is above 0. The copy stays in
    // the handle until the next print or destroy frees it.
    if (p->print_text[0] == '\0') {
        QX_dev_log(dev, QX_LOG_PARAMS, "No text to print");
        return QX_RESULT_CANNOTRUN;
    }
    return install(dev, esc_print);
}

QX_result_t e_info(QX_dev_t *dev)
{
    // The previous result is released first, and the new one is a duplicate of dev->info, so
    // destroying the result later leaves the stored information intact. Without any information
    // the caller gets an empty dictionary rather than NULL.
    if (dev->result_dict != nullptr)
        M_hash_dict_destroy(dev->result_dict);
    dev->result_dict = dev->info != nullptr ? M_hash_dict_duplicate(dev->info) : M_hash_dict_create(8, 75, 0);
    return QX_RESULT_SUCCESS;
}

QX_result_t e_condition(QX_dev_t *dev) { return install(dev, esc_condition); }

// The barcode reader sits on Star printers only, and only the mPOP answers
// for it; Epson and Seiko printers have none: the operation is refused
// before anything is sent rather than reported done without a barcode.
QX_result_t e_read_barcode(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return QX_RESULT_INVALIDUSE;
    // Only the family is tested here, so a Star model other than the mPOP still gets a machine.
    if (p->family != ESC_FAMILY_STAR) {
        esc_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "Printer has no barcode reader");
        return QX_RESULT_FUNCNOTSUPPORTED;
    }
    return install(dev, esc_read_barcode);
}

// A handheld printer has no drawer: a kick there opens nothing, so the
// operation is refused rather than reported open.
QX_result_t e_cashdrawer_open(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return QX_RESULT_INVALIDUSE;
    // An unidentified printer (model_id 0) is not counted as handheld, so its kick goes ahead.
    if (esc_is_handheld(p->model_id)) {
        esc_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "Printer has no cash drawer");
        return QX_RESULT_FUNCNOTSUPPORTED;
    }
    return install(dev, esc_open_cashdrawer);
}

// What the printer sends (status, identification, scanned codes) is shown;
// of what it is sent, the commands and their parameters, never the printed
// text: any run of four or more printable bytes (receipts print the
// cardholder's name).
void trace_feed(QX_dev_t *, M_io_trace_type_t type, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    if (type != M_IO_TRACE_TYPE_WRITE) {
        QX_trace_view_show(view, 0, len);
        return;
    }
    bool   text = false;
    size_t i    = 0;
    // Each pass takes one run of printable bytes and the control byte that ends it. For 1B 61 01
    // "Total" 0A, the first three bytes are shown (the run "a" is only 1 long), the 5 bytes of
    // "Total" are left out, 0A is shown, and the view is typed "print data". Bytes from 0x80 up
    // count as printable, so accented text is left out too.
    while (i < len) {
        size_t j = i;
        while (j < len && data[j] >= 0x20 && data[j] != 0x7F)
            j++;
        if (j - i >= 4)
            text = true;
        else
            QX_trace_view_show(view, i, j - i);
        if (j < len)
            QX_trace_view_show(view, j, 1);
        i = j + 1;
    }
    QX_trace_view_set_type(view, text ? "print data" : "commands");
}

void trace_io(void *arg, M_io_trace_type_t type, M_event_type_t, const unsigned char *data, size_t len)
{
    auto *dev = static_cast<QX_dev_t *>(arg);
    // Connection events carry no printer data to log, so only the transfers go on to the log.
    if (dev == nullptr || type == M_IO_TRACE_TYPE_EVENT)
        return;
    const char *what = type == M_IO_TRACE_TYPE_READ ? "READ" : type == M_IO_TRACE_TYPE_WRITE ? "WRITE" : "UNKNOWN";
    char        heading[64];
    M_snprintf(heading, sizeof(heading), "%s %s", QX_conn_to_string(static_cast<uint32_t>(dev->conn_type)), what);
    QX_dev_log_io(dev, QX_LOG_IO, heading, type, data, len, trace_feed);
}

bool esc_create(QX_dev_t *dev)
{
    if (dev == nullptr)
        return false;
    // Zeroed memory is the starting state the rest relies on: model_id 0 means not identified, and
    // the owned pointers are NULL, so they can be freed before they were ever set.
    dev->driver_data = M_malloc_zero(sizeof(esc_data_t));
    QX_dev_funcs_t f{};
    f.capabilities    = e_capabilities;
    f.connected       = e_connected;
    f.open            = e_open;
    f.destroy         = e_destroy;
    f.print           = e_print;
    f.info            = e_info;
    f.condition       = e_condition;
    f.read_barcode    = e_read_barcode;
    f.cashdrawer_open = e_cashdrawer_open;
    dev->funcs        = f;
    dev->io_trace_cb  = trace_io;
    return true;
}

bool create_family(QX_dev_t *dev, int32_t family)
{
    // esc_create reports success even when the allocation gave nothing, so the private data is
    // checked here before the family is written to it.
    if (!esc_create(dev) || esc_priv(dev) == nullptr)
        return false;
    esc_priv(dev)->family       = family;
    dev->serial_info.baud        = 19200;
    dev->serial_info.flowcontrol = 0;
    dev->serial_info.mode        = 0;
    dev->serial_info.flags       = 1;
    return true;
}

// Each list ends with a null pointer to mark its end, and has static storage because the getters
// below hand out the array itself.
constexpr const char *k_mfi_epson[] = {"com.epson.escpos", nullptr};
constexpr const char *k_mfi_star[]  = {"jp.star-m.starpro", nullptr};
constexpr const char *k_mfi_seiko[] = {"com.sii-ps.siieap", nullptr};

} // namespace

// Gives NULL both for a missing handle and for one whose private data is gone, so callers need a
// single check.
esc_data_t *esc_priv(QX_dev_t *dev)
{
    return dev == nullptr ? nullptr : static_cast<esc_data_t *>(dev->driver_data);
}

extern "C" {

const esc_model_t *esc_model_lookup(int32_t family, const char *text)
{
    if (text == nullptr)
        text = "";
    // The first match wins, so a row whose prefix begins another row's prefix must come after the
    // longer one. The null prefix of the last row ends the loop, which is why "(Unknown Model)" is
    // never returned. For Star, "tsp650ii" gives model 9; the same text for Epson gives NULL.
    for (const esc_model_t *m = esc_models; m->prefix != nullptr; m++) {
        if (m->family == family && M_str_caseeq_start(text, m->prefix))
            return m;
    }
    return nullptr;
}

// These ids repeat those of the model table; a new handheld row must be added here too, or it will
// be reported with a drawer.
bool esc_is_handheld(int32_t model_id) { return model_id == 6 || model_id == 7 || model_id == 10 || model_id == 11; }

// Model 4 gets all three bits (0x6100000), model 6 only print (0x100000), and model 8 only the
// drawer (0x4000000).
uint32_t esc_model_capabilities(int32_t model_id)
{
    uint32_t caps = 0;
    if (model_id != 0 && model_id != 8)
        caps |= k_cap_print;
    if (model_id == 4)
        caps |= k_cap_barcode;
    if (!esc_is_handheld(model_id))
        caps |= k_cap_cashdrawer;
    return caps;
}

bool QX_dev_create_epson_esc(QX_dev_t *dev) { return create_family(dev, ESC_FAMILY_EPSON); }
bool QX_dev_create_star_line(QX_dev_t *dev) { return create_family(dev, ESC_FAMILY_STAR); }
bool QX_dev_create_seiko(QX_dev_t *dev) { return create_family(dev, ESC_FAMILY_SEIKO); }

const char *QX_dev_model_epson_esc(void) { return "Epson POS Printer"; }
const char *QX_dev_model_star_line(void) { return "Star POS Printer"; }
const char *QX_dev_model_seiko(void) { return "Seiko POS Printer"; }
const char *QX_dev_manuf_epson_esc(void) { return "Epson"; }
const char *QX_dev_manuf_star_line(void) { return "Star Micronics"; }
const char *QX_dev_manuf_seiko(void) { return "Seiko"; }
QX_mfi_protocols QX_dev_mfi_protocols_epson_esc(void) { return k_mfi_epson; }
QX_mfi_protocols QX_dev_mfi_protocols_star_line(void) { return k_mfi_star; }
QX_mfi_protocols QX_dev_mfi_protocols_seiko(void) { return k_mfi_seiko; }
uint32_t QX_dev_conns_epson_esc(void) { return QX_CONN_SERIAL | QX_CONN_BLUETOOTH | QX_CONN_MFI | QX_CONN_IP; }
uint32_t QX_dev_conns_star_line(void) { return QX_CONN_SERIAL | QX_CONN_BLUETOOTH | QX_CONN_MFI | QX_CONN_IP; }
uint32_t QX_dev_conns_seiko(void) { return QX_CONN_SERIAL | QX_CONN_BLUETOOTH | QX_CONN_MFI | QX_CONN_IP; }
int QX_dev_messaging_type_epson_esc(void) { return QX_MESSAGING_PASSTHROUGH; }
int QX_dev_messaging_type_star_line(void) { return QX_MESSAGING_PASSTHROUGH; }
int QX_dev_messaging_type_seiko(void) { return QX_MESSAGING_PASSTHROUGH; }
uint32_t QX_dev_generic_capabilities_epson_esc(void) { return k_cap_print | k_cap_cashdrawer; }
// Describes the type before any model is known, so it includes the barcode bit that only one Star
// model reports once identified.
uint32_t QX_dev_generic_capabilities_star_line(void) { return k_cap_print | k_cap_barcode | k_cap_cashdrawer; }
uint32_t QX_dev_generic_capabilities_seiko(void) { return k_cap_print | k_cap_cashdrawer; }

bool QX_dev_esc_register(void)
{
    QX_dev_type_desc_t d{};
    d.create               = QX_dev_create_epson_esc;
    d.messaging_type       = QX_dev_messaging_type_epson_esc;
    d.conns                = QX_dev_conns_epson_esc;
    d.model                = QX_dev_model_epson_esc;
    d.manuf                = QX_dev_manuf_epson_esc;
    d.generic_capabilities = QX_dev_generic_capabilities_epson_esc;
    d.mfi_protocols        = QX_dev_mfi_protocols_epson_esc;
    bool ok                = QX_dev_register_type(9, &d);

    d.create               = QX_dev_create_star_line;
    d.messaging_type       = QX_dev_messaging_type_star_line;
    d.conns                = QX_dev_conns_star_line;
    d.model                = QX_dev_model_star_line;
    d.manuf                = QX_dev_manuf_star_line;
    d.generic_capabilities = QX_dev_generic_capabilities_star_line;
    d.mfi_protocols        = QX_dev_mfi_protocols_star_line;
    // The call stands before "&& ok" so that it runs even when an earlier registration failed; the
    // final result is true only if all three succeeded. The one local descriptor is refilled
    // between calls, so every field must be set again for each type or it keeps the previous
    // family's function.
    ok                     = QX_dev_register_type(10, &d) && ok;

    d.create               = QX_dev_create_seiko;
    d.messaging_type       = QX_dev_messaging_type_seiko;
    d.conns                = QX_dev_conns_seiko;
    d.model                = QX_dev_model_seiko;
    d.manuf                = QX_dev_manuf_seiko;
    d.generic_capabilities = QX_dev_generic_capabilities_seiko;
    d.mfi_protocols        = QX_dev_mfi_protocols_seiko;
    return QX_dev_register_type(11, &d) && ok;
}

} // extern "C"
