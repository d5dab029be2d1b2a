// Helpers shared by the card, PIN, signature and prompt machines of the RBA
// and UPP drivers, and the operation entries that store an operation's
// arguments and install its machine.
#ifndef ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_CARD_HPP
#define ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_CARD_HPP

#include "devices/drivers/rba/flow/qx_rba_flow_card.h"
#include "devices/drivers/rba/qx_rba_int.hpp"

#include <quarnix/base.h>

#include <string_view>

namespace zorvane::rba::card {

using status_t = M_state_machine_status_t;

constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t WAIT  = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

// Engine flags of the driver machines.
constexpr uint32_t F_LINEAR = M_STATE_MACHINE_LINEAR_END;
constexpr uint32_t F_CLEAN  = M_STATE_MACHINE_DONE_CLEANUP;
constexpr uint32_t F_SELF   = M_STATE_MACHINE_SELF_CALL;

constexpr char FS = 0x1C;

inline QX_dev_t *dev_of(void *data)
{
    return static_cast<QX_dev_t *>(data);
}
inline bool is_upp(const QX_dev_t *dev)
{
    return dev->dev_type == 2;
}
inline variant var(const QX_dev_t *dev)
{
    return is_upp(dev) ? variant::upp : variant::rba;
}
inline QX_dev_rba_t *priv(QX_dev_t *dev)
{
    return static_cast<QX_dev_rba_t *>(dev->driver_data);
}

// Parameter store.
uint64_t    key_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0);
bool        key_bool(QX_dev_t *dev, uint64_t key);
const char *key_str(QX_dev_t *dev, uint64_t key); // NULL when missing
void        key_set_uint(QX_dev_t *dev, uint64_t key, uint64_t val);
void        key_set_bool(QX_dev_t *dev, uint64_t key, bool val);
void        key_set_str(QX_dev_t *dev, uint64_t key, const char *val);
void        key_del(QX_dev_t *dev, uint64_t key);

// Result dictionary.
void        res_set(QX_dev_t *dev, const char *key, const char *val);
const char *res_get(QX_dev_t *dev, const char *key);
bool        res_true(QX_dev_t *dev, const char *key);
void        res_del(QX_dev_t *dev, const char *key);

// Sets the operation's result; with a text, stores it as "error" and logs it
// with the driver's prefix.
void fail(QX_dev_t *dev, QX_result_t code, const char *fmt = nullptr, ...) M_PRINTF(3, 4);
// A chip result ("33.03" first, "33.05" final: its tag fields) to the chip
// transaction in progress: its own, or one that nothing it carries tells
// from the result still owed to a transaction given up and that approves
// nothing (unsure). A new card read forgets what the last chip transaction
// read (forget_txn); a new sale forgets the amounts the last one gave the
// terminal (new_sale).
enum class tie { own, unsure };
void forget_txn(QX_dev_t *dev);
void new_sale(QX_dev_t *dev);

// The record of a result still owed to a transaction given up (one per
// handle, devices/lib/qx_owed.h), with this driver's bound.
//   result_due: the terminal now owes this transaction its first (1) or
//     final (2) result; result_settled: that result came (taken, refused or
//     failed safe) or the card left the reader, which ends the terminal's
//     chip transaction.
//   give_up: the transaction ends with its result still due: the record is
//     set. owed_result: whether the record stands; it lapses after
//     k_result_owed_ms. passed_over: a result that cannot be this wait's own
//     was passed over: nothing more is owed.
constexpr uint64_t k_result_owed_ms = 180000;
QX_owed_t *owed_of(QX_dev_t *dev);
void       result_due(QX_dev_t *dev, uint32_t step);
void       result_settled(QX_dev_t *dev);
void       give_up(QX_dev_t *dev, const char *why);
// The terminal is told to end its chip transaction (a cancel or a reset).
void stop_sent(QX_dev_t *dev);
bool owed_result(QX_dev_t *dev);
void passed_over(QX_dev_t *dev, std::string_view t);
// Whether a "33." message's text (after "33.") is a chip result ("03." or
// "05.").
bool chip_result(std::string_view t);
// Whether a chip result's tag fields decline (the terminal's decision "D",
// an error status, or an AAC in 9F27); anything else would approve or go
// online.
bool result_declines(std::string_view tags);
// Ends the step on an unsure result that would approve: nothing of it is used
// (what it merged into "icc" is put back to `icc_before`, which is freed;
// NULL when it merged nothing), DEVICE_ERROR.
void fail_safe(QX_dev_t *dev, const char *where, char *icc_before);
// A chip result message d (its TLVs after the 5-byte header) in a wait of
// this transaction: used (tied to it, or a decline nothing proves its; k
// says which); passed over (another transaction's: the wait goes on for its
// own, within its time-out); or failed (it would approve and cannot be told
// from the result still owed to a transaction given up: failed safe, where
// names the step).
enum class taken { used, passed, failed };
taken take_result(QX_dev_t *dev, std::string_view d, bool first, const char *where, std::string_view *tags, tie *k);
// Notes an amount the sale gave the terminal: a "13." message (its text) or
// the 9F02 of a "33.09" (the amount).
void note_amount_sent(QX_dev_t *dev, uint64_t amount);
void note_amount_message(QX_dev_t *dev, std::string_view msg);
// Sets the result from a decoder: SUCCESS or a card's decline code, with the
// decoder's text when it gave one.
void set_result_text(QX_dev_t *dev, QX_result_t code, const char *text);

// Queues one message for the terminal.
void send(QX_dev_t *dev, const char *msg);
void send_buf(QX_dev_t *dev, M_buf_t *buf); // destroys buf

// The next message (id and the text after "NN."), or false when none.
struct message {
    int64_t     id = -1;
    M_parser_t *p  = nullptr;
    ~message() { M_parser_destroy(p); }
    std::string_view text() const
    {
        return p == nullptr ? std::string_view()
                            : std::string_view(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
    }
};
bool next_message(QX_dev_t *dev, message *m);
// The next message of one id; others are logged and dropped.
bool next_response(QX_dev_t *dev, int64_t id, message *m);

// Fixed-width decimal field of a text (false when short or not digits).
bool digits_at(std::string_view s, size_t at, size_t n, uint64_t *out);
// The terminal's "24." selection answer: WAIT until it comes, then the
// operation timer stops; NEXT when its status is 0 and it names a selection
// (the text after the status), ERROR with the result set otherwise.
status_t read_selection(QX_dev_t *dev, message *m);
// A whole text as a decimal number (false when empty, not digits or too big).
bool to_uint(std::string_view s, uint64_t *out);

// Machine construction.
M_state_machine_t *machine(const char *descr, uint32_t flags);
void add_state(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb fn,
               M_state_machine_cleanup_t *cleanup = nullptr);
// Adds a nested machine (destroyed here after the copy).
void add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub,
             M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr);

// Nested machines of the driver core by variant.
M_state_machine_t         *core_set_trantype(variant v);
M_state_machine_t         *core_set_amount(variant v);
M_state_machine_t         *core_set_pole_line(variant v);
M_state_machine_t         *core_set_language(variant v);
M_state_machine_t         *core_reset(variant v);
M_state_machine_t         *core_reset_force(variant v);
M_state_machine_cleanup_t *core_cleanup_emv_state(variant v);
M_state_machine_cleanup_t *core_cleanup_reset(variant v);

// Machines of these files by variant.
M_state_machine_t *emv_start(variant v);
M_state_machine_t *emv_continue(variant v);
M_state_machine_t *emv_complete(variant v);
M_state_machine_t *remove_card(variant v);
M_state_machine_t *remove_card_check(variant v);
M_state_machine_t *payment_start(variant v);

// Transaction type and amount line ("PURCHASE $10.00"; none for a
// non-financial one); new text or NULL.
char *type_amount_text(QX_dev_t *dev);
// Stores the pole line of the sale for the set-pole-line machine; false on a
// model without pole display.
bool gen_pole(QX_dev_t *dev);

// Pre hook of the pole step: skipped when the amount is 0 and the pole line
// was already set; otherwise marks it set.
bool pole_pre(void *data, status_t *status, uint64_t *next);
// Pre hook of a language step: runs only when the chip changed the language
// (and clears that flag).
bool language_pre(void *data, status_t *status, uint64_t *next);

} // namespace zorvane::rba::card

#endif
