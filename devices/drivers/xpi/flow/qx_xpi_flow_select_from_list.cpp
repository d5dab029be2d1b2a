// "Select list": a title in 2 lines of 9 and up to four choices.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Shows a list with S13 and maps the terminal's answer back to a value. The caller leaves title,
// choices and result key in the driver store. Both steps walk the same dictionary, the first to
// send the labels and the second to count off the chosen position, so it must not change between
// them.
M_hash_dict_t *choices(QX_dev_t *dev) { return static_cast<M_hash_dict_t *>(get_vp(dev, QX_XPI_KEY_CHOICES)); }

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t      *dev = dev_of(data);
    M_hash_dict_t *c   = choices(dev);
    // Checked before the buffer is made, so this return has nothing to free.
    if (c == nullptr || M_hash_dict_num_keys(c) == 0) {
        QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "No items to show in list");
        return ERROR;
    }
    M_buf_t *b = M_buf_create();
    QX_dev_xpi_append_display_message(b, get_str(dev, QX_XPI_KEY_TEXT), 2, 9, false);
    M_hash_dict_enum_t *e     = nullptr;
    const char         *label = nullptr;
    const char         *value = nullptr;
    size_t              n     = 0;
    M_hash_dict_enumerate(c, &e);
    // The label is what the cardholder sees and the value is what the result gets; only labels are
    // sent, cut to 9 bytes.
    while (n < 4 && M_hash_dict_enumerate_next(c, e, &label, &value)) {
        M_buf_add_bytes(b, label, M_str_len(label) < 9 ? M_str_len(label) : 9);
        M_buf_add_byte(b, QX_XPI_FS);
        n++;
    }
    M_hash_dict_enumerate_free(e);
    // Short lists are padded to three fields: one choice gives its label and three separators.
    // Four choices already have four and get no padding.
    for (; n < 3; n++)
        M_buf_add_byte(b, QX_XPI_FS);
    QX_dev_xpi_add_message_buf(dev, "S13", b, false);
    arm(dev, 150000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    int64_t code = -1;
    bool    ok   = read_code(p, &code);
    M_parser_destroy(p);
    if (!ok) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Missing response code");
        return ERROR;
    }
    switch (code) {
        // Code 0 brings no selection, so the list is sent again from step 1.
        case 0: *next = 1; return NEXT;
        case 1: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not determine selection"); return ERROR;
        case 2: QX_dev_xpi_set_result(dev, QX_RESULT_TIMEOUT, "Timeout"); return ERROR;
        case 3: QX_dev_xpi_set_result(dev, QX_RESULT_CANCEL, "Canceled"); return ERROR;
        case 4: QX_dev_xpi_set_result(dev, QX_RESULT_CORRECTION, "corection selected"); return ERROR;
        case 10:
        case 11:
        case 12:
        case 13: {
            M_hash_dict_t *c    = choices(dev);
            // Codes 10 to 13 stand for positions 0 to 3 in the order the labels were sent.
            size_t         want = static_cast<size_t>(code - 10);
            size_t         num  = c != nullptr ? M_hash_dict_num_keys(c) : 0;
            // An empty list must leave here, since num - 1 below would wrap around on zero.
            if (num == 0) {
                QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not determine selection");
                return ERROR;
            }
            if (want >= num)
                want = num - 1;
            M_hash_dict_enum_t *e     = nullptr;
            const char         *label = nullptr;
            const char         *value = nullptr;
            M_hash_dict_enumerate(c, &e);
            // The loop has no body because the call itself moves label and value on. Code 12 gives
            // want 2, so three calls end on the third choice.
            for (size_t i = 0; i <= want && M_hash_dict_enumerate_next(c, e, &label, &value); i++) {
            }
            const char *key = get_str(dev, QX_XPI_KEY_RESULT_KEY);
            // Stored under "sel" if the caller set no key, and before the enumeration that
            // supplied the value is freed.
            M_hash_dict_insert(result_dict(dev), M_str_isempty(key) ? "sel" : key, value);
            M_hash_dict_enumerate_free(e);
            return NEXT;
        }
        default: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown return code"); return ERROR;
    }
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_select_from_list(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Select list", k_flags);
    add(m, 1, "Sending request", s_send);
    add(m, 2, "Processing response", s_reply);
    return m;
}
