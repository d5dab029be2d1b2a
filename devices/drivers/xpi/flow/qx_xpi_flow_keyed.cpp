// "Keyed payment": manual card entry on the PIN pad (S16), the encrypted
// card data on a terminal that encrypts, then the ZIP code when asked for.
#include "devices/drivers/xpi/flow/qx_xpi_emv_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev   = dev_of(data);
    uint64_t  flags = get_uint(dev, QX_XPI_KEY_KEYED_FLAGS);
    M_buf_t  *b     = M_buf_create();
    // The literal is split after \x1C because a hex escape runs on over every hex digit, and the
    // "0" that follows would become part of it.
    M_buf_add_str(b, "0\x1C" "0101\x1C");
    M_buf_add_str(b, (flags & 0x2) ? "1" : "0");
    M_buf_add_str(b, "0\x1C" "999");
    QX_dev_xpi_add_message_buf(dev, "S16", b, false);
    // Allows 150 seconds, since the card number is typed by hand.
    arm(dev, 150000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = QX_dev_xpi_response_msr_keyed(dev, &p, "S16");
    if (st != NEXT)
        return st;
    char account[32] = {0};
    char exp[5]      = {0};
    char cv[32]      = {0};
    bool found       = false;
    size_t n         = M_parser_read_str_boundary(p, "\x1C", false, &found, account, sizeof(account));
    // The account must be non-empty and equal in length to the text stored, which turns down one
    // with a zero byte inside. The separator is then skipped and exactly four expiry characters
    // are read.
    bool ok = found && n == M_str_len(account) && n > 0 && M_parser_consume(p, 1) &&
              M_parser_read_str(p, 4, exp, sizeof(exp));
    // The security code is optional: an answer that ends after the expiry is still good.
    if (ok && M_parser_len(p) != 0) {
        M_parser_consume(p, 1); // the byte after the expiry
        if (M_parser_len(p) != 0) {
            M_parser_consume(p, 1);
            size_t left = M_parser_len(p);
            // The strict comparison leaves room for the terminator, so at most 31 characters are
            // taken.
            ok          = left < sizeof(cv) && M_parser_read_str(p, left, cv, sizeof(cv));
        }
    }
    M_parser_destroy(p);
    if (ok) {
        // Keyed expiry arrives as YYMM and is stored as MMYY, "3112" as "1231"; read_expiry relies
        // on that form.
        char mmyy[5] = {exp[2], exp[3], exp[0], exp[1], 0};
        M_hash_dict_insert(result_dict(dev), "account", account);
        M_hash_dict_insert(result_dict(dev), "expdate", mmyy);
        if (cv[0] != '\0')
            M_hash_dict_insert(result_dict(dev), "cv", cv);
    } else {
        QX_dev_xpi_set_result(dev, QX_RESULT_BADREAD, "Failed to parse keyed data");
    }
    M_mem_set(account, 0, sizeof(account));
    M_mem_set(cv, 0, sizeof(cv));
    return ok ? NEXT : ERROR;
}

// Returning false with DONE finishes the step without running the input machine. Otherwise the
// three keys tell it the kind of input, the prompt and the result entry to fill.
bool pre_zip(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if ((get_uint(dev, QX_XPI_KEY_KEYED_FLAGS) & 0x4) == 0) {
        *status = DONE;
        return false;
    }
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_INPUT_TYPE, 3);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_TEXT, QX_msg_to_string_dev(dev, 85));
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_RESULT_KEY, "zip");
    return true;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_keyed(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Keyed payment", k_flags);
    add(m, 1, "Requesting keyed entry", s_send, QX_dev_xpi_cleanup_cancel());
    add(m, 2, "Processing keyed response", s_reply);
    // Encryption comes straight after the card entry, so the clear account is replaced before the
    // ZIP prompt waits on the customer.
    add_sub(m, 3, "Requesting encrypted card data", QX_dev_xpi_flow_enc_card_data(), pre_encrypting);
    add_sub(m, 4, "Requesting ZIP code", QX_dev_xpi_flow_request_input(), pre_zip);
    return m;
}
