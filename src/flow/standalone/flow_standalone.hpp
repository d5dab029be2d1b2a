// The standalone loop's machines and the small pieces they share.
#ifndef ZORVANE_SRC_FLOW_STANDALONE_FLOW_STANDALONE_HPP
#define ZORVANE_SRC_FLOW_STANDALONE_FLOW_STANDALONE_HPP

#include "src/flow/u_flow.hpp"
#include "src/u_devices_int.hpp"

#include <zorvane/qx_life.h>

#include <quarnix/base/m_list.h>
#include <quarnix/base/m_time.h>

#include <cstdint>
#include <initializer_list>

namespace zorvane::standalone {

// Device capability bits the loop reads.
constexpr uint32_t cap_confirm = 0x8000, cap_list = 0x20000, cap_display = 0x40000, cap_print = 0x100000,
                   cap_credentials = 0x1000000;

// Sets the device's default and current language to the merchant's display
// language (before every prompt or message).
void set_languages(u_txn_st *txn);
// An amount text in cents (0 when empty).
int64_t amount_cents(const char *s);
// The index of a list answer's "idx" (decimal digits only, at most 9); -1
// for none or anything else.
int64_t list_index(const char *idx);
// A partial approval's "authamount" as the "%lld.%02lld" text the
// cardholder confirms; false when there is none to confirm (below 0.01).
bool partial_amount(const char *authamount, char *buf, size_t buf_len);

// Message ids of the action list, in the order offered: with "sale"
// PURCHASE (25) and PURCHASE - KEYED (26); with "return" REFUND (28); with a
// printer and "balanceinq" BALANCE INQUIRY (36); after a transaction of this
// loop LAST RESULT (22); with a printer and a kept merchant receipt REPRINT
// RECEIPT (23). Fills ids (at most 6) and returns how many; 0 when none of
// "sale", "return", "balanceinq" is permitted.
size_t action_list(const u_txn_st *txn, uint64_t ids[6]);
// The action of a message id of the list (NULL for any other id).
const char *action_of(uint64_t id);

// The check of credentials the device gave: the first failure text, or
// NULL when they are usable.
const char *credentials_problem(const M_hash_dict_t *d);

// Error screens shown in a row before the loop gives up (two minutes each).
constexpr uint64_t k_screen_limit = 30;

// "laneid" (the serial number's last 4 characters) and "ordernum" (lane id,
// local month/day-hour:minute); false without a serial number.
bool lane_and_order(const char *serial, const M_time_tm_t *lt, char *laneid, size_t laneid_len, char *ordernum,
                    size_t ordernum_len);
// Drops the kept receipts 1800 s after the transaction they belong to.
void expire_receipts(u_txn_st *txn, int64_t now);
// Wait before the attempt-th new open of a device in use (200 ms times the
// attempt); 0 after 10 waits (give up).
uint64_t open_retry_wait_ms(uint64_t attempt);
// The amount prompt's "u_input" ("12.34", read as cents) as an amount
// text; false unless a plain amount above 0.
bool amount_from_input(const char *u_input, char *buf, size_t buf_len);
// The serial number of a device session id ("<serial>:<device type>").
void serial_of(const char *session_id, char *buf, size_t buf_len);
// What a pass holds while its transaction runs (the user's financial mark
// and a running count), taken and given back at most once each.
void pass_hold(u_txn_st *txn);
void pass_release_financial(u_txn_st *txn);
void pass_release(u_txn_st *txn);
// New pass: the request emptied (kept on RETRY), its u_id put back.
void restart(u_txn_st *txn);

} // namespace zorvane::standalone

// Screens.
M_state_machine_t *u_create_state_machine_bad_credentials();
M_state_machine_t *u_create_state_machine_perms_error();
M_state_machine_t *u_create_state_machine_standalone_failure();
M_state_machine_t *u_create_state_machine_standalone_decline();
M_state_machine_t *u_create_state_machine_last_tran_result();
M_state_machine_t *u_create_state_machine_nsf();
M_state_machine_t *u_create_state_machine_standalone_print_receipt();
M_state_machine_t *u_create_state_machine_standalone_print_receipt_merch();
M_state_machine_t *u_create_state_machine_standalone_print_receipt_cust();
M_state_machine_t *u_create_state_machine_standalone_print_receipt_both();

// Loop pieces.
M_state_machine_t *u_create_state_machine_standalone_open();
M_state_machine_t *u_create_state_machine_read_credentials();
M_state_machine_t *u_create_state_machine_ready_device();
M_state_machine_t *u_create_state_machine_select_action();
M_state_machine_t *u_create_state_machine_read_credentials_device();

#endif
