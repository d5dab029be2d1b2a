// "PIN": encrypted online PIN entry (Z62) or a plain hidden entry for a
// security code (S18).
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Collects a PIN or a security code and leaves it in the result under "pin". The type and account
// in the driver store decide the path: type 3 goes to the shared input request as a hidden entry,
// the others to the Z62 exchange, whose reply also yields a "ksn". The account must pass the digit
// check before the Z62 request is built, since it is copied in unchanged. Whichever sub-machine
// runs, its end is the end of the whole machine.
bool all_digits(const char *s)
{
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

status_t s_type(void *data, uint64_t *next)
{
    QX_dev_t   *dev     = dev_of(data);
    uint64_t    type    = get_uint(dev, QX_XPI_KEY_PINTYPE);
    const char *account = get_str(dev, QX_XPI_KEY_ACCOUNT);
    // Type 0 is refused as not set.
    if (type == 0) {
        QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "Could not determine type of pin to request");
        return ERROR;
    }
    if (type == 3) {
        *next = 3;
        return NEXT;
    }
    // Types 1 and 2 cannot go on without an account; type 3 has already left for the plain entry,
    // which uses none.
    if ((type == 1 || type == 2) && M_str_isempty(account)) {
        QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "Account required for this pin type");
        return ERROR;
    }
    // The account goes into the request as it is: only digits, so that no
    // byte of it can change the request's fields.
    if (account != nullptr && !all_digits(account)) {
        QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "Account number must be digits");
        return ERROR;
    }
    *next = 2;
    return NEXT;
}

// Prepares the store for the shared input request: input type 0 makes it send "1" in its S18 type
// field, and the result key files the entry under "pin", the same name the encrypted path uses.
bool pre_plain(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_INPUT_TYPE, 0);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_TEXT, QX_msg_to_string_dev(dev, 80));
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_RESULT_KEY, "pin");
    return true;
}

// Ends the machine after either entry; without it a finished encrypted PIN would run on into step
// 3, the plain entry.
status_t post_end(void *, M_state_machine_status_t sub, uint64_t *) { return sub == DONE ? DONE : sub; }

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_buf_t  *b   = M_buf_create();
    // For account 12345 the request is ".12345", a separator, "0412N" with message 80, two
    // separators, then message 50. The empty field between the two separators must stay, as fields
    // are told apart by position.
    M_buf_add_byte(b, '.');
    M_buf_add_str(b, get_str(dev, QX_XPI_KEY_ACCOUNT));
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_str(b, "0412N");
    M_buf_add_str(b, QX_msg_to_string_dev(dev, 80));
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_str(b, QX_msg_to_string_dev(dev, 50));
    QX_dev_xpi_add_message_buf(dev, "Z62", b, false);
    arm(dev, 150000);
    return NEXT;
}

// Takes the reply after its "71" prefix: one status byte, then on '0' the KSN followed by 16
// characters of PIN block. Any other status sets an error and stores nothing.
status_t pin_71(QX_dev_t *dev, M_parser_t *p)
{
    unsigned char status = 0;
    if (!M_parser_read_byte(p, &status)) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "PIN failure: code (%llu)", 0ULL);
        return ERROR;
    }
    switch (status) {
        case '0': break;
        case '1': QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "No PIN key loaded in device"); return ERROR;
        case '2':
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Missing or invalid account number");
            return ERROR;
        case '3': QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "GUI or IPP error"); return ERROR;
        case '9': QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Invalid parameter"); return ERROR;
        default:
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "PIN failure: code (%llu)",
                                  static_cast<unsigned long long>(status));
            return ERROR;
    }
    size_t n = M_parser_len(p);
    // The KSN has no length of its own; it is what precedes the last 16 characters. With 36 left,
    // 20 are KSN. The limits allow a KSN of 1 to 31 characters, which fits the buffer with its
    // terminator.
    if (n < 17 || n > 47) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Could not parse ksn");
        return ERROR;
    }
    char ksn[48] = {0};
    char pin[17] = {0};
    M_parser_read_str(p, n - 16, ksn, sizeof(ksn));
    M_parser_read_str(p, 16, pin, sizeof(pin));
    M_hash_dict_insert(result_dict(dev), "ksn", ksn);
    M_hash_dict_insert(result_dict(dev), "pin", pin);
    // The stack copies are wiped once the result holds the values.
    M_mem_set(ksn, 0, sizeof(ksn));
    M_mem_set(pin, 0, sizeof(pin));
    return NEXT;
}

status_t s_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // Asked for without a name because the answer comes in two forms, told apart below: "71" with
    // the PIN data, or "Z62" with a code when there is none.
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "");
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    // Starts as ERROR, so only pin_71 can turn the outcome into success; the Z62 branch always
    // reports a failure.
    status_t st = ERROR;
    if (M_parser_compare_str(p, "71", 2, false)) {
        M_parser_consume(p, 2);
        st = pin_71(dev, p);
    } else if (M_parser_compare_str(p, "Z62", 3, true)) {
        M_parser_consume(p, 3);
        int64_t code = -1;
        read_code(p, &code);
        if (code == 6) {
            QX_dev_xpi_set_result(dev, QX_RESULT_TIMEOUT, "Timeout");
        } else if (code == 3) {
            QX_dev_xpi_set_result(dev, QX_RESULT_CANCEL, "Canceled");
        } else {
            QX_dev_log(dev, QX_LOG_WARN, "Unknown Z62 response code: %lld", static_cast<long long>(code));
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown Z62 response code: %lld",
                                  static_cast<long long>(code));
        }
    } else {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unrecognized Z62 response");
    }
    M_parser_destroy(p);
    return st;
}

} // namespace

extern "C" {

M_state_machine_t *QX_dev_xpi_flow_pin_enc(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "PIN - encrypted", k_flags);
    add(m, 1, "Sending request", s_send);
    add(m, 2, "Processing response", s_reply);
    return m;
}

M_state_machine_t *QX_dev_xpi_flow_pin(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "PIN", k_flags);
    add(m, 1, "Determining PIN type", s_type);
    add_sub(m, 2, "Encrypted PIN", QX_dev_xpi_flow_pin_enc(), nullptr, post_end);
    add_sub(m, 3, "Unencrypted PIN", QX_dev_xpi_flow_request_input(), pre_plain, post_end);
    return m;
}

} // extern "C"
