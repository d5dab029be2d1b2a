// Test stand-ins for the RBA/UPP driver-core machines that the card machines
// nest (terminal settings, reset, language, the EMV-state and reset
// cleanups). Every definition is WEAK: the driver core's own machines take
// their place once they are linked. They do what the terminal needs to move
// on and nothing more: the amount message goes out, a reset is sent and its
// answer awaited, the rest ends at once.
#include "devices/drivers/rba/flow/qx_rba_flow_card.h"

#include <quarnix/base.h>

#include <string>

namespace {

// The state and cleanup functions below receive the device as their untyped data pointer, so a
// machine built here must be run with a QX_dev_t as its data.
QX_dev_t *dev_of(void *d)
{
    return static_cast<QX_dev_t *>(d);
}

// Does no work and touches neither argument; it exists because a machine needs at least one state
// to run.
M_state_machine_status_t st_next(void *, uint64_t *)
{
    return M_STATE_MACHINE_STATUS_NEXT;
}

// Builds a machine whose single state moves on at once. With the linear-end flag, NEXT from the
// last state finishes the machine, so the nesting machine continues without any message being
// sent.
M_state_machine_t *instant(const char *name)
{
    M_state_machine_t *m = M_state_machine_create(0, name, M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "Sending request", st_next, nullptr, nullptr);
    return m;
}

M_state_machine_status_t amount_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Both values start at 0 and the lookups' results are not checked, so a missing entry is not
    // treated as an error here.
    uint64_t  tt = 0, amt = 0;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_TRANTYPE, &tt);
    M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_AMOUNT, &amt);
    M_buf_t *b = M_buf_create();
    // If the text cannot be built, the machine stops with an error before a message is queued or a
    // timer started; the buffer is released on this path too.
    if (!QX_dev_rba_amount_text(b, static_cast<uint32_t>(tt), amt, 230004, 0)) {
        M_buf_cancel(b);
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    // The message is read straight from the buffer's memory, so the buffer may be cancelled only
    // after this call.
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
    M_buf_cancel(b);
    // Started here and stopped in ack_wait() once the ACK is in. The two states must stay paired,
    // or the timer would outlive the exchange.
    QX_dev_start_timeout(dev, 5000);
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t ack_wait(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Without an ACK the machine stays in this state and the check is repeated later; the timer
    // keeps running meanwhile.
    if (!QX_dev_rba_get_ack(dev))
        return M_STATE_MACHINE_STATUS_WAIT;
    QX_dev_stop_timeout(dev);
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t reset_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The length is that of the text without its terminator: two digits, a dot and four digits
    // make 7.
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>("00.0000"), 7);
    QX_dev_start_timeout(dev, 5000);
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_status_t reset_wait(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_rba_get_response(dev, 0, nullptr);
    if (p == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    // The answer's arrival is all that counts: its content is not read, but the parser is owned
    // here and must be destroyed.
    M_parser_destroy(p);
    QX_dev_stop_timeout(dev);
    return M_STATE_MACHINE_STATUS_NEXT;
}

// The state numbers give the order: 1 queues the message, 2 waits for its ACK. Each call builds a
// new machine.
M_state_machine_t *amount()
{
    M_state_machine_t *m = M_state_machine_create(0, "Set amount", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "Sending request", amount_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Waiting for ACK", ack_wait, nullptr, nullptr);
    return m;
}

// Same shape as amount(), but it waits for a response message rather than a bare ACK.
M_state_machine_t *reset()
{
    M_state_machine_t *m = M_state_machine_create(0, "Reset", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "Sending reset", reset_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Waiting for reset response", reset_wait, nullptr, nullptr);
    return m;
}

// "EMV state": the chip keys and the sale's type, amount and interfaces are
// forgotten when a machine ends by error or cancel.
M_state_machine_status_t emv_state(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // After a normal end the stored entries are kept, because later steps of the sale may still
    // need them; error and cancel remove them.
    if (reason != M_STATE_MACHINE_CLEANUP_REASON_DONE) {
        for (uint64_t k : {17u, 18u, 5u, 7u, 8u})
            M_hash_multi_u64_remove(dev->driver_store, k, true);
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_cleanup_t *emv_state_cleanup()
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "EMV state", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_cleanup_insert_state(c, 1, 0, "Forgetting EMV state", emv_state, nullptr, nullptr);
    return c;
}

// Runs on every kind of ending, but queues a reset only if the machine did not finish normally.
// Unlike reset(), it does not wait for the answer.
M_state_machine_status_t reset_cleanup(void *data, M_state_machine_cleanup_reason_t reason, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // A machine that was cancelled while waiting has not stopped its own timer, so that is done
    // here whatever the reason.
    QX_dev_stop_timeout(dev);
    if (reason != M_STATE_MACHINE_CLEANUP_REASON_DONE)
        QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>("00.0000"), 7);
    return M_STATE_MACHINE_STATUS_NEXT;
}

M_state_machine_cleanup_t *reset_cleanup_m()
{
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "Reset", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_cleanup_insert_state(c, 1, 0, "Resetting", reset_cleanup, nullptr, nullptr);
    return c;
}

} // namespace

// A weak symbol gives way to a normal definition of the same name without a duplicate-symbol error
// at link time. The attribute is GCC and Clang syntax.
#define WEAK __attribute__((weak))

extern "C" {
// C linkage keeps the names unmangled; without it these would not be the same symbols as the
// driver core's and could not be replaced by them.
WEAK M_state_machine_t *QX_dev_rba_flow_set_trantype(void) { return instant("Set transaction type"); }
WEAK M_state_machine_t *QX_dev_rba_flow_set_amount(void) { return amount(); }
WEAK M_state_machine_t *QX_dev_rba_flow_set_pole_line(void) { return instant("Set pole line"); }
WEAK M_state_machine_t *QX_dev_rba_flow_set_language(void) { return instant("Set language"); }
WEAK M_state_machine_t *QX_dev_rba_flow_reset(void) { return reset(); }
// The forced reset is the same machine as the plain one here.
WEAK M_state_machine_t *QX_dev_rba_flow_reset_force(void) { return reset(); }
WEAK M_state_machine_cleanup_t *QX_dev_rba_cleanup_emv_state(void) { return emv_state_cleanup(); }
WEAK M_state_machine_cleanup_t *QX_dev_rba_cleanup_reset(void) { return reset_cleanup_m(); }
// The UPP names return the same machines as their RBA counterparts, so a change to a helper above
// affects both families.
WEAK M_state_machine_t *QX_dev_upp_flow_set_trantype(void) { return instant("Set transaction type"); }
WEAK M_state_machine_t *QX_dev_upp_flow_set_amount(void) { return amount(); }
WEAK M_state_machine_t *QX_dev_upp_flow_set_pole_line(void) { return instant("Set pole line"); }
WEAK M_state_machine_t *QX_dev_upp_flow_set_language(void) { return instant("Set language"); }
WEAK M_state_machine_t *QX_dev_upp_flow_reset(void) { return reset(); }
WEAK M_state_machine_t *QX_dev_upp_flow_reset_force(void) { return reset(); }
WEAK M_state_machine_cleanup_t *QX_dev_upp_cleanup_emv_state(void) { return emv_state_cleanup(); }
WEAK M_state_machine_cleanup_t *QX_dev_upp_cleanup_reset(void) { return reset_cleanup_m(); }
}
