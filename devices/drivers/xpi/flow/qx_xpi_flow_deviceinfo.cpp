// "Device infomation": model, application version (checked), kernel version
// and serial number (checked against the one known), encryption type and,
// for TRA, the key identifier.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_info(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The literal is split because a hex escape takes in all the hex digits that follow: "\x1C10"
    // would be one oversized escape, not the byte 1C and the text "10".
    QX_dev_xpi_add_message_str(dev, "S95", "\x1C" "10", false);
    arm(dev, 3000);
    return NEXT;
}

// One field: its tag and its value cut to limit characters.
bool field(M_parser_t *f, char tag[3], char **value, size_t limit)
{
    // A false return leaves tag and *value untouched; after a true one the caller owns the string
    // in *value and must free it.
    if (M_parser_len(f) < 2)
        return false;
    M_mem_copy(tag, M_parser_peek(f), 2);
    tag[2] = '\0';
    M_parser_consume(f, 2);
    size_t n = M_parser_len(f);
    *value   = M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(f)), n < limit ? n : limit);
    return true;
}

status_t handle_field(QX_dev_t *dev, const char *tag, char *value)
{
    // An ERROR return has already set the device result. Tags not named here fall through to NEXT
    // and are ignored, and value stays the caller's to free.
    M_hash_dict_t *info = info_dict(dev);
    if (M_str_eq(tag, "11")) {
        M_hash_dict_insert(info, "device_model", value);
        priv(dev)->model = QX_xpi_model_from_str(value);
        if (priv(dev)->model != 1) {
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: %s", value);
            return ERROR;
        }
    } else if (M_str_eq(tag, "12")) {
        const char *v = value;
        // "0018.10" becomes "18.10". The loop cannot run past the end, as the terminator is not
        // '0'.
        while (*v == '0')
            v++;
        M_hash_dict_insert(info, "device_appver", v);
        M_decimal_t dec;
        M_decimal_from_int(&dec, 0, 0);
        const char *end = nullptr;
        M_decimal_from_str(value, M_str_len(value), &dec, &end);
        if (!QX_dev_xpi_version_is_supported(dec)) {
            // The number as the device wrote it, without leading zeros
            // ("18.10" stays "18.10").
            char   text[32] = {0};
            size_t k        = 0;
            bool   point    = false;
            // Copies digits and the first point and stops at anything else: "18.10.2" and "18.10A"
            // both give "18.10". The bound on k + 1 keeps the last of the 32 bytes as terminator.
            for (const char *c = v; *c != '\0' && k + 1 < sizeof(text); c++) {
                if (*c == '.' && !point)
                    point = true;
                else if (!M_chr_isdigit(*c))
                    break;
                text[k++] = *c;
            }
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported xpi version: %s", text);
            return ERROR;
        }
        // Kept as an integer with two implied decimals: 18.10 becomes 1810.
        priv(dev)->appversion = static_cast<uint32_t>(M_decimal_to_int(&dec, 2));
    } else if (M_str_eq(tag, "14")) {
        if (*value == '\0') {
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not read EMV Kernel version");
            return ERROR;
        }
        M_hash_dict_insert(info, "device_kernver", value);
    } else if (M_str_eq(tag, "15")) {
        // Trimming in place first makes a serial of blanks count as missing and keeps padding out
        // of the comparison with the known serial.
        M_str_trim(value);
        if (*value == '\0') {
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not read serial number");
            return ERROR;
        }
        // With no serial known yet, the one just read is simply stored. On a mismatch both go to
        // the result dictionary, while the info dictionary keeps the known one.
        const char *known = M_hash_dict_get_direct(info, "serialnum");
        if (!M_str_isempty(known) && !M_str_eq(known, value)) {
            M_hash_dict_insert(result_dict(dev), "serialnum_previous", known);
            M_hash_dict_insert(result_dict(dev), "serialnum", value);
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_SWAPPED, "Device swapped!");
            return ERROR;
        }
        M_hash_dict_insert(info, "serialnum", value);
    }
    return NEXT;
}

status_t s_info_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "S95");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    int64_t code = -1;
    if (!read_code(p, &code)) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Missing response code");
        return ERROR;
    }
    if (code != 0) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not pull device info: %lld",
                              static_cast<long long>(code));
        return ERROR;
    }
    // Drops the one byte between the code and the first field, so that the split starts at a tag.
    M_parser_consume(p, 1);
    size_t       n      = 0;
    M_parser_t **fields = M_parser_split(p, QX_XPI_FS, 0, 0, &n);
    M_parser_destroy(p);
    if (fields == nullptr || n < 4) {
        M_parser_split_free(fields, n);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
        return ERROR;
    }
    M_hash_dict_insert(info_dict(dev), "device_manuf", "Verifone");
    M_hash_dict_insert(info_dict(dev), "device_app", "XPI");
    status_t st = NEXT;
    for (size_t i = 0; i < n && st == NEXT; i++) {
        char  tag[3] = {0};
        char *value  = nullptr;
        if (M_parser_len(fields[i]) < 2)
            continue;
        // The tag is looked at before field() consumes it, because the cut depends on it: a serial
        // of 20 characters keeps its first 16, and handle_field compares just those.
        const unsigned char *t     = M_parser_peek(fields[i]);
        size_t               limit = 127;
        if (t[0] == '1' && t[1] == '4')
            limit = 9;
        else if (t[0] == '1' && t[1] == '5')
            limit = 16;
        if (!field(fields[i], tag, &value, limit))
            continue;
        st = handle_field(dev, tag, value);
        M_free(value);
    }
    M_parser_split_free(fields, n);
    if (st != NEXT)
        return st;
    // The loop raises no error for a field that is missing, and the fields may come in any order,
    // so the model can only be demanded after it.
    if (M_str_isempty(M_hash_dict_get_direct(info_dict(dev), "device_model"))) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not read model");
        return ERROR;
    }
    return NEXT;
}

status_t s_enc(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_xpi_add_message(dev, "E00", nullptr, 0, false);
    arm(dev, 3000);
    return NEXT;
}

status_t s_enc_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // The request E00 is answered as E01, whereas S95 and E14 are answered under their own names.
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "E01");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    char   kind[4] = {0};
    // At most three characters go into four zeroed bytes, so kind stays terminated. A shorter
    // reply such as "TR" matches neither type below and ends as unsupported.
    size_t n       = M_parser_len(p) < 3 ? M_parser_len(p) : 3;
    M_mem_copy(kind, M_parser_peek(p), n);
    M_parser_destroy(p);
    // kind can go into the log, the info dictionary and the result text, so unprintable bytes are
    // replaced: 'A', 01, 'B' becomes "A.B".
    for (size_t i = 0; i < n; i++) {
        if (!M_chr_isprint(kind[i]))
            kind[i] = '.';
    }
    if (M_str_eq(kind, "NOE")) {
        priv(dev)->encryption = 1;
        QX_dev_log(dev, QX_LOG_INFO, "Encryption type: None");
        M_hash_dict_insert(info_dict(dev), "device_encryption", "None");
        return NEXT;
    }
    if (M_str_eq(kind, "TRA")) {
        priv(dev)->encryption = 2;
        QX_dev_log(dev, QX_LOG_INFO, "Encryption type: TRA");
        M_hash_dict_insert(info_dict(dev), "device_encryption", "TRA");
        return NEXT;
    }
    M_hash_dict_insert(info_dict(dev), "device_encryption", kind);
    QX_dev_log(dev, QX_LOG_WARN, "Encryption type: %s UNSUPPORTED", kind);
    QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Encryption type: %s UNSUPPORTED", kind);
    return ERROR;
}

status_t s_keyid(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Only encryption 2, set by s_enc_reply for TRA, has a key id to ask for. Otherwise the flow
    // jumps to 7, past both E14 states, since s_keyid_reply would wait for the answer to a request
    // that was not sent.
    if (priv(dev)->encryption != 2) {
        *next = 7;
        return NEXT;
    }
    QX_dev_xpi_add_message(dev, "E14", nullptr, 0, false);
    arm(dev, 3000);
    return NEXT;
}

status_t s_keyid_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "E14");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    int64_t code = -1;
    read_code(p, &code);
    // Code 0 stores the id and 1 ends the flow; anything else, the initial -1 included, is logged
    // and the flow goes on without a key id.
    if (code == 0) {
        size_t n  = M_parser_len(p) < 63 ? M_parser_len(p) : 63;
        char  *id = M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(p)), n);
        if (M_str_isempty(id))
            QX_dev_log(dev, QX_LOG_WARN, "Failed to read keyid");
        M_hash_dict_insert(info_dict(dev), "device_encryption_keyid", id);
        M_free(id);
    } else if (code == 1) {
        M_parser_destroy(p);
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not pull key id");
        return ERROR;
    } else {
        QX_dev_log(dev, QX_LOG_WARN, "Unknown response code pulling E14 key id: %lld", static_cast<long long>(code));
    }
    M_parser_destroy(p);
    return NEXT;
}

// Does no work itself; it gives the jump in s_keyid a state to land on.
status_t s_finish(void *, uint64_t *) { return NEXT; }

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_deviceinfo(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device infomation", k_flags);
    add(m, 1, "Requesting device information", s_info);
    add(m, 2, "Parsing device information", s_info_reply);
    add(m, 3, "Requesting device encryption type", s_enc);
    add(m, 4, "Parsing device encryption type response", s_enc_reply);
    add(m, 5, "Requesting device encryption keyid", s_keyid);
    add(m, 6, "Parsing device encryption keyid", s_keyid_reply);
    add(m, 7, "Finishing device information request", s_finish);
    return m;
}
