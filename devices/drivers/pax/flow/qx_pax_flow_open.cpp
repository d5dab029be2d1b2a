// "Device open": resets the terminal, asks for its identification ("A00")
// and checks it ("A01"): serial number (swap check), model, OS version,
// display size and the application items, of which only BroadPOS P2PE is
// supported.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

// Only hands the request over and moves on; st_recv picks up the reply in the following state, so
// waiting never happens here.
status_t st_send(void *data, uint64_t *)
{
    send(dev_of(data), "A00", nullptr, 5000);
    return NEXT;
}

// Returns false when the reader reports 0, which callers treat as a missing field. The limit
// passed is size - 1, so a 64-byte buffer gets 63, as in the direct reads in st_recv.
bool field(M_parser_t *p, char *buf, size_t size) { return QX_pax_read_field(p, buf, size, size - 1) != 0; }

// Takes leading digits only and stops at the first other character: "16x" gives 16. A missing
// field or one with no leading digit gives 0, so a bad display size doesn't fail the open.
uint64_t number_field(M_parser_t *p)
{
    char buf[64];
    if (!field(p, buf, sizeof(buf)))
        return 0;
    uint64_t v = 0;
    for (const char *s = buf; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + static_cast<uint64_t>(*s - '0');
    return v;
}

// The application items: key "=" value pairs split at US.
void read_items(QX_dev_t *dev, M_parser_t *p)
{
    // Keys compare without regard to case, so "AppName" and "APPNAME" are the same item.
    M_hash_dict_t       *items = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    const unsigned char *d     = M_parser_peek(p);
    size_t               n     = M_parser_len(p);
    size_t               end   = 0;
    // The items end at the next FS or at the end of the data, whichever comes first. Peeking
    // consumes nothing, so d stays usable until the consume below.
    while (end < n && d[end] != static_cast<unsigned char>(FS))
        end++;
    size_t i = 0;
    while (i < end) {
        size_t j = i;
        while (j < end && d[j] != static_cast<unsigned char>(US))
            j++;
        size_t eq = i;
        while (eq < j && d[eq] != '=')
            eq++;
        // Skips pieces without "=", with an empty key, or with a key or value over 4095 bytes. For
        // "APPNAME=X" at i = 0, eq is 7 and j is 9, giving a key of 7 bytes and a value of 1; the
        // next piece starts at 10.
        if (eq < j && eq - i <= 4095 && j - eq - 1 <= 4095 && eq != i) {
            char *k = M_strdup_max(reinterpret_cast<const char *>(d + i), eq - i);
            char *v = M_strdup_max(reinterpret_cast<const char *>(d + eq + 1), j - eq - 1);
            M_hash_dict_insert(items, k, v);
            M_free(k);
            M_free(v);
        }
        i = j + 1;
    }
    M_parser_consume(p, end);
    M_hash_dict_t   *info = info_dict(dev);
    M_hash_dict_enum_t *en = nullptr;
    M_hash_dict_enumerate(items, &en);
    const char *k = nullptr;
    const char *v = nullptr;
    // The application name and version are stored under the names st_recv looks up afterwards;
    // other items keep their own key.
    while (M_hash_dict_enumerate_next(items, en, &k, &v)) {
        if (M_str_caseeq(k, "APPNAME"))
            M_hash_dict_insert(info, "device_app", v);
        else if (M_str_caseeq(k, "APPVERSION"))
            M_hash_dict_insert(info, "device_appver", v);
        else
            M_hash_dict_insert(info, k, v);
    }
    M_hash_dict_enumerate_free(en);
    M_hash_dict_destroy(items);
}

// Reads the fields strictly in reply order, since each read moves the parser on. Once st leaves
// NEXT, the later blocks are skipped, so the first failure is the one returned.
status_t st_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A01");
    // No reply yet: nothing has been changed, so the state can simply run again.
    if (p == nullptr)
        return WAIT;
    M_hash_dict_t *info = info_dict(dev);
    status_t       st   = NEXT;
    char           buf[64];
    char           serial[64];
    QX_pax_read_field(p, buf, sizeof(buf), 63);
    // Any code but "000000" is a refusal, and the field after it supplies the error text.
    if (!M_str_eq(buf, "000000")) {
        QX_pax_read_field(p, buf, sizeof(buf), 63);
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to open device: %s", buf);
        M_parser_destroy(p);
        return st;
    }
    // Read only to step past it; the serial number follows.
    QX_pax_read_field(p, buf, sizeof(buf), 63);
    if (!field(p, serial, sizeof(serial))) {
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to open device: Missing serial number");
    } else {
        const char *old = M_hash_dict_get_direct(info, "serialnum");
        // A swap needs a remembered serial, so a first open accepts any. On a mismatch both
        // serials go to the result, while info keeps the old one.
        if (!M_str_isempty(old) && !M_str_eq(old, serial)) {
            M_hash_dict_insert(result_dict(dev), "serialnum_previous", old);
            M_hash_dict_insert(result_dict(dev), "serialnum", serial);
            st = fail(dev, QX_RESULT_DEVICE_SWAPPED, "Device swapped!");
        } else {
            M_hash_dict_insert(info, "serialnum", serial);
        }
    }
    if (st == NEXT) {
        if (!field(p, buf, sizeof(buf)))
            st = fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to open device: Missing device model");
        else
            M_hash_dict_insert(info, "device_model", buf);
    }
    if (st == NEXT) {
        if (!field(p, buf, sizeof(buf)))
            st = fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to open device: Missing OS version");
        else
            M_hash_dict_insert(info, "osver", buf);
    }
    if (st == NEXT) {
        // Another field skipped by reading it, to reach the display size.
        QX_pax_read_field(p, buf, sizeof(buf), 63);
        priv(dev)->display_lines = number_field(p);
        priv(dev)->display_width = number_field(p);
        // Clears values left by an earlier open; otherwise an old name could pass the check below
        // when this reply has none.
        M_hash_dict_remove(info, "device_app");
        M_hash_dict_remove(info, "device_appver");
        read_items(dev, p);
        const char *app = M_hash_dict_get_direct(info, "device_app");
        // A missing name is accepted and recorded as the supported application. A given name needs
        // only to start with either spelling, in any case.
        if (M_str_isempty(app)) {
            M_hash_dict_insert(info, "device_app", "BroadPOS-P2PE");
        } else if (!M_str_caseeq_start(app, "BroadPOS-P2PE") && !M_str_caseeq_start(app, "BroadPOS P2PE")) {
            st = fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to open device: Unsupported application '%s'", app);
        }
    }
    if (st == NEXT) {
        const char *ver = M_hash_dict_get_direct(info, "device_appver");
        // A missing version counts like "V1.": both "" and "V1.02" give "v652_04", while "V2.00"
        // gives "0".
        M_hash_dict_insert(info, "device_kernver", M_str_isempty(ver) || M_str_caseeq_start(ver, "V1.") ? "v652_04" : "0");
        M_hash_dict_insert(info, "device_manuf", "PAX");
        M_hash_dict_insert(info, "line_len", "30");
    }
    M_parser_destroy(p);
    return st;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

// Runs the reset as a nested machine first, then the request, then the reply check; the ascending
// IDs set that order.
extern "C" M_state_machine_t *QX_dev_pax_flow_open(void)
{
    M_state_machine_t *m     = M_state_machine_create(0, "Device open", k_flags);
    M_state_machine_t *reset = QX_dev_pax_flow_reset();
    M_state_machine_insert_sub_state_machine(m, 1, 0, "Issuing reset", reset, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Getting device information", st_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "Processing device information", st_recv, nullptr, nullptr);
    // The insert made its own copy of the reset machine, so this one must be released here.
    M_state_machine_destroy(reset);
    return m;
}
