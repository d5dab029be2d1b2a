// "Device open": resets the reader's transaction, identifies the reader
// (product type, firmware, serial number with the swap check), sets its
// contact kernel, and reads its kernel version, load identifier, key slots
// with their serial numbers and battery level into the device information.
#include "devices/drivers/neo/flow/qx_neo_flow_int.hpp"

using namespace zorvane::neo;
using namespace zorvane::neo::flow;

namespace {

// One row of the product table. All three code bytes take part in the match, so a two-byte code is
// written with 0x00 as its third byte.
struct product {
    unsigned char code[3];
    int           model;
    const char   *name;
};

// The third byte tells variants apart: 56 33 00 is the VP5300 and 56 33 01 the VP5300M. A row with
// model 0 supplies a name for the log but no NEO_MODEL constant; st_product_recv still puts that 0
// through its model and protocol checks.
constexpr product k_products[] = {
    {{0x55, 0x33, 0x31}, NEO_MODEL_VP3300OEM, "VP3300 OEM"},
    {{0x55, 0x33, 0x34}, NEO_MODEL_VP3300BT, "VP3300 BT"},
    {{0x56, 0x33, 0x00}, NEO_MODEL_VP5300, "VP5300"},
    {{0x56, 0x34, 0x00}, NEO_MODEL_VP6300, "VP6300"},
    {{0x56, 0x35, 0x00}, NEO_MODEL_VP6800, "VP6800"},
    {{0x56, 0x36, 0x00}, NEO_MODEL_VP8300, "VP8300"},
    {{0x56, 0x38, 0x00}, NEO_MODEL_VP8800, "VP8800"},
    {{0x56, 0x53, 0x00}, NEO_MODEL_VP3350BT, "VP3350BT"},
    {{0x42, 0x37, 0x00}, 0, "ViVOpay 5000"},
    {{0x43, 0x33, 0x00}, 0, "ViVOpay 4500"},
    {{0x43, 0x35, 0x00}, 0, "ViVOpay Vend"},
    {{0x43, 0x36, 0x00}, 0, "Vendi"},
    {{0x43, 0x37, 0x00}, 0, "ViVOpay Kiosk1"},
    {{0x43, 0x38, 0x00}, 0, "Kiosk2"},
    {{0x43, 0x39, 0x00}, 0, "Kiosk3"},
    {{0x45, 0x31, 0x00}, 0, "Kiosk(1.2)"},
    {{0x55, 0x31, 0x00}, 0, "UniPay 1.5"},
    {{0x55, 0x33, 0x00}, 0, "UniPay III"},
    {{0x55, 0x33, 0x32}, 0, "VP3300E"},
    {{0x55, 0x33, 0x33}, 0, "VP3300C"},
    {{0x56, 0x41, 0x00}, 0, "VP3320"},
    {{0x56, 0x31, 0x00}, 0, "VP3600"},
    {{0x56, 0x31, 0x01}, 0, "VP3600 CPR"},
    {{0x56, 0x32, 0x00}, 0, "VP5200"},
    {{0x56, 0x33, 0x01}, 0, "VP5300M"},
    {{0x56, 0x34, 0x01}, 0, "VP6300 USAT"},
    {{0x56, 0x34, 0x02}, 0, "VP6300 USAT-S"},
    {{0x56, 0x37, 0x00}, 0, "VP8310"},
    {{0x56, 0x39, 0x00}, 0, "VP8810"},
    {{0x56, 0x40, 0x00}, 0, "VP9000"},
    {{0x44, 0x30, 0x00}, 0, "QX120"},
    {{0x44, 0x31, 0x00}, 0, "Mx8Series"},
    {{0x44, 0x32, 0x00}, 0, "NETs"},
    {{0x44, 0x33, 0x00}, 0, "Magtek"},
    {{0x44, 0x35, 0x00}, 0, "ICP"},
};

// Adding or removing a product row means changing this count too, otherwise the build stops.
static_assert(sizeof(k_products) / sizeof(k_products[0]) == 35, "product rows");

struct min_fw {
    int         model;
    const char *version;
};

// Lowest accepted firmware per model, read by neo_check_min_fw. A model without a row passes with
// any version. Versions may have three or four parts, since they are compared part by part.
constexpr min_fw k_min_fw[] = {
    {NEO_MODEL_VP3300, "1.01.184"},         {NEO_MODEL_VP3300BT, "1.01.184"},
    {NEO_MODEL_VP3300OEM, "1.01.184"},      {NEO_MODEL_VP8300, "1.01.184"},
    {NEO_MODEL_VP3350BT, "1.00.591.2409"},  {NEO_MODEL_VP5300, "1.00.064.0338"},
    {NEO_MODEL_KIOSKIV, "1.20.139"},
};

// Ends a receive: WAIT passes, anything else stops the request time-out.
status_t settle(QX_dev_t *dev, status_t st)
{
    if (st != WAIT)
        QX_dev_stop_timeout(dev);
    // The status goes back unchanged, so each receive state can wrap its receive call in settle
    // and then test for NEXT before touching the body.
    return st;
}

// ---- product type ----
status_t st_product(void *data, uint64_t *) { return request(dev_of(data), 0x0901, nullptr, 0, "get product type"); }

// Turns the product type reply into the model and protocol that the later states and their
// pre-checks depend on. The reply is TLV data holding a three-byte code, which is looked up in
// k_products. A missing code, an unknown one or one without a usable model or protocol ends the
// open.
status_t st_product_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive_strict(dev, 0x09, &body, "get product type"));
    if (st != NEXT)
        return st;
    if (M_parser_len(body) == 0) {
        M_parser_destroy(body);
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to get product type: response was empty");
        return ERROR;
    }
    M_hash_dict_t *card = nullptr;
    M_hash_dict_t *rdr  = nullptr;
    char           err[256];
    bool ok = neo_tlv_read_tlvs(dev, M_parser_peek(body), M_parser_len(body), &card, &rdr, err, sizeof(err));
    // From here on the code works on the two dictionaries, so the body can go on both the good and
    // the failed path.
    M_parser_destroy(body);
    if (!ok) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to read product type TLV data: %s", err);
        return ERROR;
    }
    // The reader's own tag is preferred, and DF60 among the card tags is the fallback. The pointer
    // belongs to whichever dictionary held it, so both must live until the code has been decoded.
    const char *code = M_hash_dict_get_direct(rdr, "DFEE60");
    if (code == nullptr)
        code = M_hash_dict_get_direct(card, "DF60");
    status_t result = NEXT;
    if (code == nullptr) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Missing product type data (tag DFEE60/DF60)");
        // The value is hex text, so three bytes need exactly six digits: "563300" becomes 56 33 00
        // and matches the VP5300 row.
        result = ERROR;
    } else if (M_str_len(code) != 6) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to decode product type data");
        result = ERROR;
    } else {
        unsigned char b[3];
        M_bincodec_decode(b, sizeof(b), code, 6, M_BINCODEC_HEX);
        const product *found = nullptr;
        for (const auto &p : k_products) {
            if (M_mem_eq(p.code, b, 3)) {
                found = &p;
                break;
            }
        }
        neo_data_t *d = neo_data(dev);
        if (found == nullptr) {
            neo_log_error(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Unknown model");
            result = ERROR;
        } else {
            QX_dev_log(dev, QX_LOG_INFO, "Device found: %s", found->name);
            d->model    = found->model;
            // The protocol follows from the model alone. It selects command numbers, the firmware
            // prefix and which sub-machines run, so it has to be set before any of those states.
            d->protocol = neo_model_to_protocol(found->model);
            if (d->model == NEO_MODEL_UNKNOWN || d->protocol == NEO_PROTOCOL_UNKNOWN) {
                neo_log_error(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model");
                result = ERROR;
            } else {
                M_hash_dict_insert(info_dict(dev), "device_model", neo_model_to_string(d->model));
                QX_dev_log(dev, QX_LOG_DEBUG, "Marking device model: %s", neo_model_to_string(d->model));
                QX_dev_log(dev, QX_LOG_DEBUG, "Marking device protocol: %s", neo_protocol_to_string(d->protocol));
            }
        }
    }
    // Every branch above sets result instead of returning, so that both dictionaries are released
    // here.
    M_hash_dict_destroy(card);
    M_hash_dict_destroy(rdr);
    return result;
}

// ---- kernel type ----
bool pre_kernel_type(void *data, M_state_machine_status_t *, uint64_t *)
{
    // The kernel type is checked just for NEO2 readers that are not contactless-only, with the
    // VP3350BT left out. It reads the model and protocol, so it has to come after the product type
    // has been received.
    QX_dev_t *dev = dev_of(data);
    return neo_protocol(dev) == NEO_PROTOCOL_NEO2 && neo_model(dev) != NEO_MODEL_VP3350BT && !neo_is_cless_only(dev);
}

status_t st_kernel_req(void *data, uint64_t *) { return request(dev_of(data), 0x6017, nullptr, 0, "kernel type"); }

// Decides whether the kernel has to be changed. DONE leaves the sub-machine early because nothing
// needs setting, NEXT goes on to st_kernel_set, and ERROR ends the open.
status_t st_kernel_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    uint8_t     cmd = 0, stat = 0;
    status_t    st   = settle(dev, neo_receive(dev, 0x60, &cmd, &stat, &body, "kernel type"));
    if (st != NEXT)
        return st;
    // The status byte is fetched separately here so that a refusal by the reader can be logged and
    // passed over rather than failing the open.
    if (neo_stat_to_result(0x60, stat) != QX_RESULT_SUCCESS) {
        // Readers that cannot tell their kernel type are taken as they are.
        QX_dev_log(dev, QX_LOG_INFO, "kernel type not available: %s", neo_stat_to_string(dev, cmd, stat));
        M_parser_destroy(body);
        return DONE;
    }
    // The length is taken before the read, because reading consumes the byte. An empty reply
    // leaves v at 0, which would look like "wrong kernel"; the test for exactly one byte rejects
    // it before v is looked at.
    size_t  n = M_parser_len(body);
    uint8_t v = 0;
    M_parser_read_byte(body, &v);
    M_parser_destroy(body);
    if (n != 1) {
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Invalid kernel type response");
        return ERROR;
    }
    if (v == 0x01) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Using correct kernel");
        return DONE;
    }
    if (v == 0x00) {
        QX_dev_log(dev, QX_LOG_WARN, "Using wrong kernel type, correcting issue now");
        return NEXT;
    }
    neo_log_error(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Invalid kernel type");
    return ERROR;
}

// Sends the same value, 0x01, that st_kernel_recv accepts as the correct kernel.
status_t st_kernel_set(void *data, uint64_t *)
{
    const unsigned char one = 0x01;
    return request(dev_of(data), 0x6018, &one, 1, "set kernel type");
}

status_t st_kernel_set_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // No body is asked for, and the kernel type is not read again: a successful reply is enough to
    // move on.
    return settle(dev, neo_receive_strict(dev, 0x60, nullptr, "set kernel type"));
}

// ---- static parameters ----
status_t st_static(void *data, uint64_t *)
{
    // Talks to no reader and so returns NEXT at once. The application name is the protocol's name,
    // which is why this state has to follow the product type.
    QX_dev_t *dev = dev_of(data);
    M_hash_dict_insert(info_dict(dev), "device_manuf", "ID Tech");
    QX_dev_log(dev, QX_LOG_DEBUG, "Device manufacturer: ID Tech");
    const char *app = neo_protocol_to_string(neo_protocol(dev));
    M_hash_dict_insert(info_dict(dev), "device_app", app);
    QX_dev_log(dev, QX_LOG_DEBUG, "Device application: %s", app);
    return NEXT;
}

// ---- firmware ----
status_t st_fw(void *data, uint64_t *) { return request(dev_of(data), 0x2900, nullptr, 0, "get firmware version"); }

// Text that stands in front of the version number in the firmware reply. NEO1 has two forms,
// chosen by whether the reader is contactless-only, and any protocol other than NEO1 and NEO2 uses
// "AR ".
const char *fw_prefix(QX_dev_t *dev)
{
    switch (neo_protocol(dev)) {
        case NEO_PROTOCOL_NEO2:
            return "FW v";
        case NEO_PROTOCOL_NEO1:
            return neo_is_cless_only(dev) ? "Kiosk IV V" : "NEO v";
        default:
            return "AR ";
    }
}

// Stores the firmware version under both device_fwver and device_appver, then lets
// neo_check_min_fw decide whether the open may continue.
status_t st_fw_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive_strict(dev, 0x29, &body, "get firmware version"));
    if (st != NEXT)
        return st;
    if (M_parser_len(body) == 0) {
        M_parser_destroy(body);
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to get firmware version: no response");
        return ERROR;
    }
    char *all = reply_text(body);
    M_parser_destroy(body);
    const char *pfx = fw_prefix(dev);
    // Keeps what follows the prefix: with "FW v", a reply of "VP5300 FW v1.00.064.0338" gives
    // "1.00.064.0338". Without the prefix the whole text is kept. The result is a copy because at
    // points into all, which is freed next.
    const char *at  = M_str_str(all, pfx);
    char       *fw  = M_strdup(at != nullptr ? at + M_str_len(pfx) : all);
    M_free(all);
    // Trimming comes before the test for an empty version, so a reply of nothing but blanks also
    // counts as no version.
    M_str_trim(fw);
    M_hash_dict_insert(info_dict(dev), "device_fwver", fw);
    M_hash_dict_insert(info_dict(dev), "device_appver", fw);
    QX_dev_log(dev, QX_LOG_DEBUG, "Device firmware: %s", fw);
    QX_dev_log(dev, QX_LOG_DEBUG, "Device application version: %s", fw);
    if (*fw == '\0') {
        M_free(fw);
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to receive firmware version from device");
        return ERROR;
    }
    bool ok = neo_check_min_fw(dev, fw);
    M_free(fw);
    return ok ? NEXT : ERROR;
}

// ---- serial number ----
status_t st_serial(void *data, uint64_t *) { return request(dev_of(data), 0x1201, nullptr, 0, "get serial number"); }

// Compares the serial number with the one already in the device information. The swap check passes
// if none was stored or if both are equal regardless of letter case. On a difference the open
// fails with QX_RESULT_DEVICE_SWAPPED, yet the new number is still recorded in both dictionaries.
status_t st_serial_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive_strict(dev, 0x12, &body, "get serial number"));
    if (st != NEXT)
        return st;
    char *sn = reply_text(body);
    M_parser_destroy(body);
    if (*sn == '\0') {
        M_free(sn);
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to get serial number: response was empty");
        return ERROR;
    }
    status_t    result = NEXT;
    const char *old    = M_hash_dict_get_direct(info_dict(dev), "serialnum");
    if (!M_str_isempty(old) && !M_str_caseeq(old, sn)) {
        // This has to run before "serialnum" is overwritten below, because old points at the value
        // held in that dictionary.
        M_hash_dict_insert(result_dict(dev), "serialnum_previous", old);
        neo_log_error(dev, QX_RESULT_DEVICE_SWAPPED, "Device swapped");
        result = ERROR;
    }
    M_hash_dict_insert(info_dict(dev), "serialnum", sn);
    M_hash_dict_insert(result_dict(dev), "serialnum", sn);
    QX_dev_log(dev, QX_LOG_DEBUG, "Device serial number: %s\n", sn);
    M_free(sn);
    return result;
}

// ---- kernel version ----
bool pre_not_kiosk(void *data, M_state_machine_status_t *, uint64_t *) { return !neo_is_cless_only(dev_of(data)); }

// AR3 readers use a different command from the others for the same question; both replies are
// handled by st_kver_recv.
status_t st_kver(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    return request(dev, neo_protocol(dev) == NEO_PROTOCOL_AR3 ? 0x2906 : 0x2907, nullptr, 0,
                   "get EMV L2 kernel version");
}

status_t st_kver_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive_strict(dev, 0x29, &body, "get EMV L2 kernel version"));
    if (st != NEXT)
        return st;
    char *all = reply_text(body);
    M_parser_destroy(body);
    if (*all == '\0') {
        M_free(all);
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to get EMV L2 kernel version: response was empty");
        return ERROR;
    }
    // The marker " L2 V" is five characters long, hence the offset: "EMV L2 V1.10" gives "1.10".
    // If the marker is absent the full reply becomes the kernel version.
    const char *at = M_str_str(all, " L2 V");
    char       *kv = M_strdup(at != nullptr ? at + 5 : all);
    M_str_trim(kv);
    M_hash_dict_insert(info_dict(dev), "device_kernver", kv);
    QX_dev_log(dev, QX_LOG_DEBUG, "Device kernel version: %s", kv);
    // kv is a separate copy, so it and the full reply are each freed.
    M_free(kv);
    M_free(all);
    return NEXT;
}

// ---- load identifier ----
status_t st_loadid(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // A VP8800 is recognised by the product table, but the open stops here with an error before
    // the load ID is requested.
    if (neo_model(dev) == NEO_MODEL_VP8800) {
        neo_log_error(dev, QX_RESULT_DEVICE_UNSUPPORTED, "VP8800 not supported yet");
        return ERROR;
    }
    return request(dev, 0x6004, nullptr, 0, "get load ID");
}

// Unlike most receive states, this one treats a reply without usable data as harmless: it is
// logged at info level and the open goes on.
status_t st_loadid_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive(dev, 0x60, nullptr, nullptr, &body, "get load ID"));
    if (st != NEXT)
        return st;
    // Two bytes precede the TLV records, so a body of two bytes or fewer holds no record. The test
    // also guarantees that the consume below has two bytes to skip.
    if (M_parser_len(body) <= 2) {
        QX_dev_log(dev, QX_LOG_INFO, "Failed to get load ID: no records");
    } else {
        M_parser_consume(body, 2);
        char err[256];
        if (!neo_tlv_read_tlvs(dev, M_parser_peek(body), M_parser_len(body), nullptr, nullptr, err, sizeof(err)))
            QX_dev_log(dev, QX_LOG_INFO, "load id not found on device: %s", err);
    }
    M_parser_destroy(body);
    return NEXT;
}

// ---- key slots and their serial numbers ----
bool pre_keys(void *data, M_state_machine_status_t *, uint64_t *)
{
    // Key slots are read from NEO1 and NEO2 readers; for other protocols the whole key sub-machine
    // is skipped.
    int p = neo_protocol(dev_of(data));
    return p == NEO_PROTOCOL_NEO1 || p == NEO_PROTOCOL_NEO2;
}

bool neo1(QX_dev_t *dev) { return neo_protocol(dev) == NEO_PROTOCOL_NEO1; }

// Slots still to be queried, as hex text in the reader's order. The first entry is the current
// slot: send_for_slot, st_ksn_recv and st_keyinfo_recv read it, and next_slot removes it. The list
// is created on first use.
M_list_str_t *work_list(QX_dev_t *dev)
{
    neo_data_t *d = neo_data(dev);
    if (d->work_list == nullptr)
        d->work_list = M_list_str_create(M_LIST_STR_NONE);
    return d->work_list;
}

status_t st_slots(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Drops entries that an earlier, interrupted open may have left behind, which would otherwise
    // be queried again. The pointer must be cleared because work_list creates a new list only when
    // it is null.
    M_list_str_destroy(neo_data(dev)->work_list);
    neo_data(dev)->work_list = nullptr;
    return request(dev, neo1(dev) ? 0x8102 : 0x810C, nullptr, 0, "get key slots");
}

// Fills the work list from either of two reply layouts, and ends the key steps if no slot holds a
// key.
status_t st_slots_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive_strict(dev, 0x81, &body, "get key slots"));
    if (st != NEXT)
        return st;
    M_list_str_t        *slots = work_list(dev);
    const unsigned char *b     = M_parser_peek(body);
    size_t               n     = M_parser_len(body);
    if (neo1(dev)) {
        // NEO1 sends one byte per slot, where the position is the slot number and 0x01 means a key
        // is present. At most 12 slots are considered; a 0x01 at position 10 is stored as "0A".
        for (size_t i = 0; i < n && i < 12; i++) {
            if (b[i] != 0x01)
                continue;
            char s[3];
            M_snprintf(s, sizeof(s), "%02X", static_cast<unsigned>(i));
            M_list_str_insert(slots, s);
            QX_dev_log(dev, QX_LOG_DEBUG, "Found key in slot %d", static_cast<int>(i));
        }
    } else {
        // NEO2 sends groups of three bytes: key index, then a two-byte slot. 02 00 01 becomes
        // "020001". The loop condition needs a full group, so a reply of seven bytes yields two
        // entries and the last byte is ignored.
        for (size_t i = 0; i + 3 <= n; i += 3) {
            char s[7];
            M_snprintf(s, sizeof(s), "%02X%02X%02X", b[i], b[i + 1], b[i + 2]);
            M_list_str_insert(slots, s);
            QX_dev_log(dev, QX_LOG_DEBUG, "Found key: Index %.2s, Slot %s", s, s + 2);
        }
    }
    M_parser_destroy(body);
    // DONE skips the per-slot states, which rely on the list having a first entry.
    return M_list_str_len(slots) == 0 ? DONE : NEXT;
}

// Sends a command for the current slot, turning its text back into the bytes the reader gave: "0A"
// becomes one byte on NEO1, "020001" three on NEO2. The work list must not be empty.
status_t send_for_slot(QX_dev_t *dev, uint16_t command, const char *description)
{
    const char    *slot = M_list_str_at(work_list(dev), 0);
    unsigned char  b[3];
    size_t         n    = M_bincodec_decode(b, sizeof(b), slot, M_str_len(slot), M_BINCODEC_HEX);
    return request(dev, command, b, n, description);
}

status_t st_ksn(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    return send_for_slot(dev, neo1(dev) ? 0x810A : 0x810B, "get KSN");
}

// Takes the key index as two hex digits, the form in which it sits in the work list, not as a
// number.
const char *key_type(const char *index)
{
    static const struct {
        const char *idx;
        const char *name;
    } k_types[] = {{"01", "PIN"}, {"02", "Data"}, {"05", "MAC DUKPT"}, {"0A", "PCI Pairing"}, {"14", "LCL-KEK"}};
    for (const auto &t : k_types)
        if (M_str_caseeq(t.idx, index))
            return t.name;
    return "Unknown type";
}

const char *key_state(uint8_t b)
{
    switch (b) {
        case 0xFF:
            return "Not available";
        case 0x00:
            return "Unused";
        case 0x01:
            return "In use";
        case 0x02:
            return "End of life";
        default:
            return "Unknown state";
    }
}

// Next slot, or the end of the key steps.
status_t next_slot(QX_dev_t *dev, uint64_t *next)
{
    // Removing the entry ends the use of its text, so callers must be finished with any slot
    // pointer before they get here. The 23 below is the id of "Request KSN" in neo_flow_open, and
    // the two must change together.
    M_list_str_remove_at(work_list(dev), 0);
    if (M_list_str_len(work_list(dev)) == 0)
        return DONE;
    *next = 23;
    return NEXT;
}

// Stores the serial number of the current slot's key. On NEO2 the reply also carries the key's
// state and encryption, so the slot is finished and next_slot either loops or ends. On NEO1 those
// details need the key info request that follows.
status_t st_ksn_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive_strict(dev, 0x81, &body, "get KSN"));
    if (st != NEXT)
        return st;
    const char *slot = M_list_str_at(work_list(dev), 0);
    char        key[32];
    if (neo1(dev)) {
        char *v = reply_text(body);
        M_snprintf(key, sizeof(key), "ksn_%s", slot);
        M_hash_dict_insert(info_dict(dev), key, *v != '\0' ? v : "Missing");
        M_free(v);
        M_parser_destroy(body);
        // The slot stays at the head of the list, because st_keyinfo sends it again and
        // st_keyinfo_recv removes it.
        return NEXT;
    }
    // Splits the six digits into index and slot: "020001" gives the entry name "ksn_02-0001".
    M_snprintf(key, sizeof(key), "ksn_%.2s-%s", slot, slot + 2);
    uint8_t state = 0, enc = 0;
    // The first two bytes are state and encryption, and everything after them is the serial
    // number. A reply with fewer than two bytes is recorded as "Missing".
    if (!M_parser_read_byte(body, &state) || !M_parser_read_byte(body, &enc)) {
        M_hash_dict_insert(info_dict(dev), key, "Missing");
    } else {
        // Builds one line of text. For index 02, state 0x01 and encryption 0x0A it reads: the
        // serial number in hex followed by " (Data, In use, TDES)". M_str_safe covers a null
        // result when no serial number bytes follow.
        char    *ksn = M_parser_read_strdup_hex(body, M_parser_len(body));
        M_buf_t *b   = M_buf_create();
        M_buf_add_str(b, M_str_safe(ksn));
        M_buf_add_str(b, " (");
        char idx[3] = {slot[0], slot[1], '\0'};
        M_buf_add_str(b, key_type(idx));
        M_buf_add_str(b, ", ");
        M_buf_add_str(b, key_state(state));
        M_buf_add_str(b, ", ");
        M_buf_add_str(b, enc == 0x0A ? "TDES" : enc == 0x0C ? "AES" : "Unknown encryption");
        M_buf_add_str(b, ")");
        char *v = M_buf_finish_str(b, nullptr);
        M_hash_dict_insert(info_dict(dev), key, v);
        M_free(v);
        M_free(ksn);
    }
    M_parser_destroy(body);
    return next_slot(dev, next);
}

// Reached just on NEO1, since st_ksn_recv sends NEO2 readers past this state.
status_t st_keyinfo(void *data, uint64_t *) { return send_for_slot(dev_of(data), 0x8104, "get key info"); }

// Extends the text that st_ksn_recv stored for the slot with the key's use, algorithm and version,
// then moves on to the next slot.
status_t st_keyinfo_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive_strict(dev, 0x81, &body, "get key info"));
    if (st != NEXT)
        return st;
    const unsigned char *b = M_parser_peek(body);
    // The code below reads up to b[6], so at least seven bytes are needed. A shorter reply leaves
    // the stored entry as it is.
    if (M_parser_len(body) > 6) {
        char key[32];
        M_snprintf(key, sizeof(key), "ksn_%s", M_list_str_at(work_list(dev), 0));
        // old points into the dictionary, so its text is copied into the buffer before the insert
        // below replaces the entry.
        const char *old = M_hash_dict_get_direct(info_dict(dev), key);
        M_buf_t    *v   = M_buf_create();
        M_buf_add_str(v, M_str_safe(old));
        // "K0" marks a PIN key and anything else is shown as a data key. With "K0", 'T' and
        // version "01" the added text is " (PIN Key, TDES, Version 01)".
        M_buf_add_str(v, b[2] == 'K' && b[3] == '0' ? " (PIN Key" : " (Data Key");
        if (b[4] == 'A')
            M_buf_add_str(v, ", AES");
        else if (b[4] == 'T')
            M_buf_add_str(v, ", TDES");
        else if (b[4] == 'D')
            M_buf_add_str(v, ", DES");
        // Version "00" is left out. The eighth byte is optional, so its presence is checked before
        // b[7] is read; a lone '0' is still printed as "Version 0".
        if (!(b[6] == '0' && M_parser_len(body) > 7 && b[7] == '0')) {
            M_buf_add_str(v, ", Version ");
            M_buf_add_bytes(v, b + 6, M_parser_len(body) > 7 ? 2 : 1);
        }
        M_buf_add_str(v, ")");
        char *t = M_buf_finish_str(v, nullptr);
        M_hash_dict_insert(info_dict(dev), key, t);
        M_free(t);
    }
    M_parser_destroy(body);
    return next_slot(dev, next);
}

// ---- battery ----
bool pre_battery(void *data, M_state_machine_status_t *, uint64_t *)
{
    // Battery level is requested for these two models; on others the sub-machine is skipped.
    int m = neo_model(dev_of(data));
    return m == NEO_MODEL_VP3300BT || m == NEO_MODEL_VP3600;
}

status_t st_battery(void *data, uint64_t *) { return request(dev_of(data), 0xF002, nullptr, 0, "get battery level"); }

status_t st_battery_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = settle(dev, neo_receive_strict(dev, 0xF0, &body, "get battery level"));
    if (st != NEXT)
        return st;
    uint8_t b = 0;
    if (M_parser_read_byte(body, &b)) {
        // The raw byte maps to steps: up to 192 is "low", 193 to 197 "25", 198 to 203 "50", 204 to
        // 209 "75", and 210 or more "full". With an empty reply no level is stored and the open
        // still succeeds.
        const char *level = b <= 192 ? "low" : b < 198 ? "25" : b < 204 ? "50" : b < 210 ? "75" : "full";
        M_hash_dict_insert(info_dict(dev), "battery_level", level);
        QX_dev_log(dev, QX_LOG_DEBUG, "Battery level: %s", level);
    }
    M_parser_destroy(body);
    return NEXT;
}

// Version components: the numbers between the dots (leading digits of each).
uint64_t component(const char *&s)
{
    // Moves the caller's pointer past one component and its dot, so repeated calls walk through
    // the version. A component without leading digits counts as 0.
    uint64_t v = 0;
    while (M_chr_isdigit(*s)) {
        // Stops the value growing before the multiplication could overflow. Further digits are
        // still skipped, so the position stays right even for an absurdly long number.
        if (v < UINT64_MAX / 10)
            v = v * 10 + static_cast<uint64_t>(*s - '0');
        s++;
    }
    // Drops a suffix after the digits: from "184a.2" the call returns 184 and leaves the pointer
    // at "2".
    while (*s != '\0' && *s != '.')
        s++;
    if (*s == '.')
        s++;
    return v;
}

} // namespace

extern "C" {

// Compares versions as numbers, component by component, against the row for the reader's model.
// Logs the error itself when it returns false, so st_fw_recv merely passes on ERROR.
bool neo_check_min_fw(QX_dev_t *dev, const char *installed)
{
    int         model = neo_model(dev);
    const char *min   = nullptr;
    for (const auto &r : k_min_fw)
        if (r.model == model)
            min = r.version;
    if (min == nullptr) {
        QX_dev_log(dev, QX_LOG_DEBUG, "No minimum version specified for %s", neo_model_to_string(model));
        return true;
    }
    const char *s   = M_str_safe(installed);
    const char *dot = M_str_chr(s, '.');
    const char *num = s;
    // Finds where the number starts even if text stands before it: from the first dot it steps
    // back over digits, so "NEO v1.01.184" is read from "1.01.184". Without a dot the text is
    // taken from its start.
    if (dot != nullptr) {
        num = dot;
        while (num > s && M_chr_isdigit(num[-1]))
            num--;
    }
    const char *a = num;
    const char *b = min;
    // Numbers rather than text are compared: 1.01.90 is below 1.01.184 because 90 is less than
    // 184. If either version runs out while all components so far are equal, the check passes.
    while (*a != '\0' && *b != '\0') {
        uint64_t x = component(a);
        uint64_t y = component(b);
        if (x < y) {
            neo_log_error(dev, QX_RESULT_VERSIONNOTSUPPORTED, "Must use firmware %s or higher but %s installed", min,
                          num);
            return false;
        }
        // A higher component settles the matter, so 2.00.1 passes against 1.01.184 although its
        // later components are smaller.
        if (x > y)
            break;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Firmware check passed");
    return true;
}

// Builds the machine for opening a reader. Each optional part is a sub-machine with a pre-check
// that can skip it, and within it DONE leaves that part early. Request and receive states come in
// pairs that must stay adjacent.
M_state_machine_t *neo_flow_open(void)
{
    M_state_machine_t *kt = M_state_machine_create(0, "Set kernel type", k_flags);
    add_state(kt, 10, "Request kernel type", st_kernel_req);
    add_state(kt, 11, "Receive kernel type", st_kernel_recv);
    add_state(kt, 12, "Set kernel type", st_kernel_set);
    add_state(kt, 13, "Receive set response", st_kernel_set_recv);

    M_state_machine_t *kv = M_state_machine_create(0, "Get kernel version", k_flags);
    add_state(kv, 15, "Request EMV L2 kernel version", st_kver);
    add_state(kv, 16, "Receive EMV L2 kernel version", st_kver_recv);

    M_state_machine_t *li = M_state_machine_create(0, "Get load id", k_flags);
    add_state(li, 18, "Request load id", st_loadid);
    add_state(li, 19, "Receive load id", st_loadid_recv);

    // States 23 to 26 repeat for every slot. NEO2 loops over 23 and 24, while NEO1 goes through
    // all four before returning to 23.
    M_state_machine_t *ki = M_state_machine_create(0, "Get key info", k_flags);
    add_state(ki, 21, "Request key slots", st_slots);
    add_state(ki, 22, "Receive key slots", st_slots_recv);
    add_state(ki, 23, "Request KSN", st_ksn);
    add_state(ki, 24, "Receive KSN", st_ksn_recv);
    add_state(ki, 25, "Request key info", st_keyinfo);
    add_state(ki, 26, "Receive key info", st_keyinfo_recv);

    M_state_machine_t *bl = M_state_machine_create(0, "Get battery level", k_flags);
    add_state(bl, 28, "Request battery level", st_battery);
    add_state(bl, 29, "Receive battery level", st_battery_recv);

    M_state_machine_t *m = M_state_machine_create(0, "Device open", k_flags);
    add_sub(m, 1, "Reset EMV status", neo_flow_emv_cancel(), nullptr);
    add_state(m, 2, "Request product type", st_product);
    add_state(m, 3, "Receive product type", st_product_recv);
    // Added between 3 and 4 in spite of its id 9: the pre-check needs the product type.
    add_sub(m, 9, "Kernel type", kt, pre_kernel_type);
    add_state(m, 4, "Set static parameters", st_static);
    add_state(m, 5, "Request firmware version", st_fw);
    add_state(m, 6, "Receive firmware version", st_fw_recv);
    add_state(m, 7, "Request serial number", st_serial);
    add_state(m, 8, "Receive serial number", st_serial_recv);
    // These parts all follow the firmware and serial number states, so a reader that is too old or
    // has been swapped is turned away before its kernel version, keys or battery are queried.
    add_sub(m, 14, "Kernel version", kv, pre_not_kiosk);
    add_sub(m, 17, "Load ID", li, pre_not_kiosk);
    add_sub(m, 20, "Key info", ki, pre_keys);
    add_sub(m, 27, "Battery level", bl, pre_battery);
    return m;
}

} // extern "C"
