// What every flow machine shares.
//
// A flow is an M_state_machine built by u_create_state_machine_<name>() with
// the transaction (u_txn_st) as data, created by u_flow_create (flag
// LINEAR_END: a NEXT from the last state ends it DONE). The caller owns the
// machine it gets. A machine that nests another inserts it with u_flow_sub,
// which destroys the copy it was given (the engine keeps its own); cleanup
// machines attached to states are handled the same way.
//
// Every machine and state carries a status number (u_status below, 0 none):
// the status request reports the innermost active state's number by name
// (u_status_from_enum) and its text as "verbiage".
//
// Steps never block. Three ways to wait for something outside the step:
//  - a device operation: start it with u_devices_event_done and the
//    transaction as done callback; the next state is u_flow_device_wait;
//    the state after that takes the result with u_flow_device_result;
//  - the payment server: fill server_request (at least "action") and nest
//    u_create_state_machine_pellorn(); read server_class, server_response
//    and server_raw afterwards (u_flow_server_result for the usual mapping);
//  - database work: set db_func (plain function, true on success) or
//    db_trans_func (run inside one serializable SQL transaction; the
//    transaction is its argument), fill db_request and nest
//    u_create_state_machine_db_query(); the work writes user_data (emptied
//    before it runs) or the transaction, and may set the result itself.
//
// Transaction fields of the flows, by meaning:
//   server_request   request being built for the payment server
//   server_response  last key/value answer; server_raw: CSV or raw answer
//   server_class     answer class: 0 none yet, 1 approved or data,
//                    2 not approved, 3 authentication failure, 4 not
//                    approved with a processor hard code, 5 connection
//                    failure or time-out
//   server_trans     client transaction in flight
//   srv_unreachable  set after a connect failure or time-out: later
//                    requests of this transaction are not sent
//   srv_quiet_timeout  a time-out or a broken connection leaves result and u_code alone
//   db_dispatch      "DB Query": work to hand to the pool
//   db_queued        the work runs on the pool (no cancel reset meanwhile)
//   db_result        the work failed (non-zero)
//   user_data        output of the work
//   db_user_id       the caller's user row
//   credentials, cred_kind  credentials; 0 user name, 1 API key
//   flags            u_flags bits; action: u_action bit
#ifndef ZORVANE_SRC_FLOW_U_FLOW_HPP
#define ZORVANE_SRC_FLOW_U_FLOW_HPP

#include "src/comm_pellorn_int.hpp"
#include "src/u_flows.hpp"

#include <zorvane/u_logging.h>

namespace u_status {
enum : uint64_t {
    NONE          = 0,
    CARD          = 1,
    CARD_IST      = 2,
    CARD_IT       = 3,
    CARD_IS       = 4,
    CARD_ST       = 5,
    CARD_I        = 6,
    CARD_S        = 7,
    CARD_T        = 8,
    EMVFLOW       = 9,
    KEYED         = 10,
    PIN           = 11,
    CARDCLASS     = 12,
    TIP           = 13,
    CASHBACK      = 14,
    SIGNATURE     = 15,
    EMVCOMPLETE   = 16,
    CONFIRM       = 17,
    CONFIRMAMOUNT = 18,
    CONFIRMFOOD   = 19,
    CONFIRMRETRY  = 20,
    INPUT         = 21,
    PELLORN       = 22,
    DB            = 23,
    REMOVECARD    = 24,
    REVERSAL      = 25,
    DEVICELOAD    = 26,
    DEVICEPRINT   = 27,
    DEVICEOPEN    = 28,
    DEVICECLOSE   = 29,
    DEVICEREBOOT  = 30,
    CANCEL        = 31
};
}

namespace u_flow {
using status_t                   = M_state_machine_status_t;
constexpr status_t NEXT          = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t PREV          = M_STATE_MACHINE_STATUS_PREV;
constexpr status_t CONTINUE      = M_STATE_MACHINE_STATUS_CONTINUE;
constexpr status_t ERROR         = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT          = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t NEXT_RETURN   = M_STATE_MACHINE_STATUS_NEXT_AND_RETURN;
constexpr status_t DONE          = M_STATE_MACHINE_STATUS_DONE;
constexpr uint32_t MACHINE_FLAGS = M_STATE_MACHINE_LINEAR_END;

inline u_txn_st *T(void *data) { return static_cast<u_txn_st *>(data); }
inline bool      non_empty(const char *s) { return s != nullptr && *s != '\0'; }
} // namespace u_flow

// A new flow machine (flag LINEAR_END).
M_state_machine_t *u_flow_create(uint64_t status, const char *descr);
// A new cleanup machine for a flow state.
M_state_machine_cleanup_t *u_flow_cleanup_create(uint64_t status, const char *descr);
// Inserts a state; the cleanup machine (may be NULL) is consumed.
bool u_flow_state(M_state_machine_t *m, uint64_t id, uint64_t status, const char *descr, M_state_machine_state_cb fn,
                  M_state_machine_cleanup_t *cleanup = nullptr);
// Inserts a nested machine; sub and cleanup are consumed.
bool u_flow_sub(M_state_machine_t *m, uint64_t id, uint64_t status, const char *descr, M_state_machine_t *sub,
                M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr,
                M_state_machine_cleanup_t *cleanup = nullptr);

// Log line of a transaction.
void u_flow_log(const u_txn_st *txn, uint32_t tags, const char *fmt, ...) M_PRINTF(3, 4);

// Turns the stored device result into the transaction's result (the result
// dictionary goes to *dict when asked for, else it is destroyed):
//   SUCCESS                NEXT, nothing set
//   CANCEL                 CANCELED "Canceled", ERROR
//   CORRECTION             back_requested set, ERROR (the nesting post hook
//                          goes back)
//   TIMEOUT                TIMEOUT with timeout_text, ERROR
//   any other              DEVICE_ERROR "Failure - <op>: (<code>) <error>",
//                          ERROR
// The code is returned in *code when asked for.
u_flow::status_t u_flow_device_result(u_txn_st *txn, const char *op, const char *timeout_text,
                                      M_hash_dict_t **dict = nullptr, int *code = nullptr);
// A device operation that could not be queued: DEVICE_ERROR
// "Request Failure - <op>: <code name>", ERROR.
u_flow::status_t u_flow_device_start_failed(u_txn_st *txn, const char *op, int code);
// State function waiting for the device (u_devices_wait_for_device).
u_flow::status_t u_flow_device_wait(void *data, uint64_t *next);

// The answer's "verbiage", or fallback.
const char *u_flow_server_verbiage(const u_txn_st *txn, const char *fallback);
// Sets the result of the answer class (u_pellorn_get_pellorn_error_type)
// with the answer's "verbiage" (fallback when none) and copies the answer
// into the response when asked.
void u_flow_server_result(u_txn_st *txn, const char *fallback, bool copy_answer);

// Post hook that turns an ERROR of a nested "Payment Server" into DONE (the
// result is set) and passes everything else on.
u_flow::status_t u_flow_post_server_error_done(void *data, u_flow::status_t sub, uint64_t *next);

// The shared machines and the payment-server answer test. "Payment Server"
// ends DONE once server_class is known: an answer (1 to 4), a connection
// that failed or timed out (5, with PELLORN_CONNFAIL or PELLORN_TIMEOUT),
// or a request not sent because the server was found unreachable earlier in
// this transaction (5); it ends ERROR (class 5, PELLORN_CONNFAIL) when the
// connection object or the request could not be made or sent.
M_state_machine_t         *u_create_state_machine_pellorn();
M_state_machine_cleanup_t *u_create_state_machine_cleanup_pellorn();
M_state_machine_cleanup_t *u_create_state_machine_cleanup_gui();
// "Closing device - step cc" and "- step cd": the device close and destroy
// machines as cleanup machines of a state.
M_state_machine_cleanup_t *u_create_cleanup_state_machine_device_close();
M_state_machine_cleanup_t *u_create_cleanup_state_machine_device_destroy();
bool                       pellorn_is_auth_error(QW_trans_t *qt);

// Class of a payment-server answer (1 approved or data, 2 not approved,
// 3 authentication failure, 4 not approved with a processor hard code) from
// its response type (QW_response_type_t) and its "code", "msoft_code" and
// "phard_code".
int32_t u_flow_answer_class(int response_type, const char *code, const char *msoft, const char *phard);
// Client time-out in seconds of a request (0 none): by the u_action bits,
// the request's "action" and "timeout" (NULL: none given), standin and
// whether the connection is up. Never above INT32_MAX.
uint64_t u_flow_client_timeout(uint64_t action_bits, const char *action, const char *timeout, bool standin, bool up);
// LIKE pattern (escape character '!') of every clerk of a user name's
// merchant: the part before the first ":" escaped, then ":%".
char *u_flow_clerk_pattern(const char *name);

// Password checks beside "Check password" (online first): offline first,
// and each alone.
M_state_machine_t *u_create_state_machine_chkpwd_reverse();
M_state_machine_t *u_create_state_machine_chkpwd_online();
M_state_machine_t *u_create_state_machine_chkpwd_offline();
// "Payment Server bin ranges - Load": the stored BIN texts into
// global_binrange.
M_state_machine_t *u_create_state_machine_binranges_load();
// Source of new user ids (tests); NULL restores the SQL layer's
// time-and-random id.
void u_flow_user_id_source_set(int32_t (*source)(M_sql_connpool_t *pool));

// Replaces a dictionary of the transaction by a new empty case-insensitive
// one.
void u_flow_dict_reset(M_hash_dict_t **dict);

#endif
