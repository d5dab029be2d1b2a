// The payment operations: begin (start, then continue for a contact chip
// card), start (chip or swipe), continue and complete; and the
// magnetic-stripe-only card entry (swipe, S20).
#include "devices/drivers/xpi/flow/qx_xpi_emv_int.hpp"

#include <zorvane/qx_load.h>

using namespace zorvane::xpi;

namespace {

// ---- payment start ----

status_t s_choose(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // The chip path needs both a contact configuration in the load and bit 0x2 in the interface
    // mask. A mask of 0x3 with such a load goes to step 2; a mask of 0x1 goes to the swipe in step
    // 4.
    if (QX_load_has_contact(dev->load, nullptr) && (get_uint(dev, QX_XPI_KEY_IFACES) & 0x2) != 0)
        *next = 2;
    else
        *next = 4;
    return NEXT;
}

// EMV start's end ends payment start.
status_t post_end(void *, M_state_machine_status_t sub, uint64_t *)
{
    // Without DONE here the machine would run on from the chip step into the swipe step that is
    // next in number.
    return sub == DONE ? DONE : sub;
}

// ---- payment begin ----

bool pre_needcontinue(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // The flag is read from the result of the start step; no result at all counts as no flag.
    const char *v   = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "needcontinue") : nullptr;
    if (v != nullptr && M_str_istrue(v)) {
        // The flag only steers this machine, so it is taken out before the caller sees the result.
        M_hash_dict_remove(dev->result_dict, "needcontinue");
        return true;
    }
    *status = DONE;
    // False skips the continue step, and the DONE set above makes that a normal end, not an error.
    return false;
}

// ---- swipe ----

status_t s_send_s20(void *data, uint64_t *)
{
    QX_dev_t *dev    = dev_of(data);
    uint64_t  amount = get_uint(dev, QX_XPI_KEY_AMOUNT);
    M_buf_t  *b      = M_buf_create();
    // The amount field is left out when zero: 1234 gives "000", a separator and "1234"; 0 gives
    // just "000".
    M_buf_add_str(b, "000");
    if (amount != 0) {
        M_buf_add_byte(b, QX_XPI_FS);
        M_buf_add_uint(b, amount);
    }
    QX_dev_xpi_add_message_buf(dev, "S20", b, false);
    arm(dev, 150000);
    return NEXT;
}

status_t swipe_fail(QX_dev_t *dev)
{
    QX_dev_xpi_set_result(dev, QX_RESULT_BADREAD, "Failed to parse trackdata");
    return ERROR;
}

status_t s_s20(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = QX_dev_xpi_response_msr_keyed(dev, &p, "S20");
    if (st != NEXT)
        return st;
    bool  f1 = false, f2 = false, f3 = false;
    // The reply is read as two track fields, a skipped third field and one byte, split by 0x1C.
    // Each found flag guards the next read, so a short reply ends as a bad read.
    char *a  = M_parser_read_strdup_boundary(p, "\x1C", false, &f1);
    M_parser_consume(p, 1);
    char *b = f1 ? M_parser_read_strdup_boundary(p, "\x1C", false, &f2) : nullptr;
    M_parser_consume(p, 1);
    if (f2)
        M_parser_consume_boundary(p, reinterpret_cast<const unsigned char *>("\x1C"), 1, true, &f3);
    unsigned char digit = 0;
    // One of the two track fields may be empty, but not both.
    bool          ok    = f1 && f2 && f3 && M_parser_read_byte(p, &digit) && (!M_str_isempty(a) || !M_str_isempty(b));
    M_parser_destroy(p);
    if (ok) {
        M_buf_t *t = M_buf_create();
        // The second field goes ahead of the first: "A", "B", "x" and "1" give trackdata "BA" and
        // set rfid.
        M_buf_add_str(t, b);
        M_buf_add_str(t, a);
        char *track = M_buf_finish_str(t, nullptr);
        M_hash_dict_insert(result_dict(dev), "trackdata", track);
        // Card data is overwritten before its memory is released.
        M_mem_set(track, 0, M_str_len(track));
        M_free(track);
        if (digit == '1')
            M_hash_dict_insert(result_dict(dev), "rfid", "yes");
    }
    // The two fields are wiped on the failure path too, which is why this stands outside the block
    // above.
    if (a != nullptr)
        M_mem_set(a, 0, M_str_len(a));
    if (b != nullptr)
        M_mem_set(b, 0, M_str_len(b));
    M_free(a);
    M_free(b);
    return ok ? NEXT : swipe_fail(dev);
}

} // namespace

extern "C" {

M_state_machine_t *QX_dev_xpi_flow_payment_start(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Starting payment", k_flags);
    add(m, 1, "Starting payment", s_choose);
    // Steps 2 and 3 form the chip path and step 4 the swipe path; step 1 picks where to enter.
    add_sub(m, 2, "Resetting display", QX_dev_xpi_flow_reset());
    add_sub(m, 3, "Requesting card", QX_dev_xpi_flow_emv_start(), nullptr, post_end);
    add_sub(m, 4, "Requesting card", QX_dev_xpi_flow_swipe());
    return m;
}

M_state_machine_t *QX_dev_xpi_flow_payment_begin(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Begin payment", k_flags);
    add_sub(m, 1, "Starting payment", QX_dev_xpi_flow_payment_start());
    // Runs only if step 1 left a true "needcontinue" in the result; otherwise the hook ends the
    // machine.
    add_sub(m, 2, "Continuing payment", QX_dev_xpi_flow_payment_continue(), pre_needcontinue);
    return m;
}

M_state_machine_t *QX_dev_xpi_flow_payment_continue(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Continue payment", k_flags);
    add_sub(m, 1, "Updating card data", QX_dev_xpi_flow_emv_continue());
    return m;
}

M_state_machine_t *QX_dev_xpi_flow_payment_complete(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Complete payment", k_flags);
    add_sub(m, 1, "Completing payment", QX_dev_xpi_flow_emv_complete());
    return m;
}

M_state_machine_t *QX_dev_xpi_flow_swipe(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Starting payment", k_flags);
    add(m, 1, "Requesting swipe", s_send_s20, QX_dev_xpi_cleanup_cancel());
    add(m, 2, "Processing swipe response", s_s20);
    add_sub(m, 3, "Requesting encrypted card data", QX_dev_xpi_flow_enc_card_data(), pre_encrypting);
    return m;
}

} // extern "C"
