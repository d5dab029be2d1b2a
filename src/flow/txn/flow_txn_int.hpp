// Shared pieces of the payment flows: result numbers, card-state bits,
// device capability bits, machine-building helpers and the transaction
// helpers the card, authorization and display machines use.
#ifndef ZORVANE_SRC_FLOW_TXN_FLOW_TXN_INT_HPP
#define ZORVANE_SRC_FLOW_TXN_FLOW_TXN_INT_HPP

#include "src/comm_pellorn_int.hpp"
#include "src/flow/u_flow.hpp"
#include "src/u_flows.hpp"

#include <zorvane/card.h>
#include <zorvane/devices.h>
#include <zorvane/enc_dict.h>

#include <quarnix/base/m_state_machine.h>

#include <cstdint>

namespace flow {

// Result numbers written as "u_errorcode".
namespace res {
constexpr int FAILURE = 0, SUCCESS = 1, MISSING_PARAM = 2, INVALID_PARAM = 3, NONFINANCIAL = 6, INVALID_USE = 7,
              INTERNAL_ERROR = 8, PELLORN_ERROR = 10, PELLORN_AUTH_ERROR = 11, PELLORN_PROC_ERROR = 12,
              PELLORN_DATA_MISMATCH = 13, PELLORN_CONNFAIL = 14, PELLORN_TIMEOUT = 15, DEVICE_ERROR = 17,
              BAD_READ = 18, CARD_OR_APP_BLOCKED = 20, EMV_CARD_DENY = 21, EMV_CARD_REMOVED = 22,
              CARD_NOT_SUPPORTED = 23, DEVICE_NOT_LOADED = 24, FALLBACK_NOTALLOWED = 25, CANCELED = 26,
              TIMEOUT = 27, FAILURE32 = 32, DBFAILURE = 33, MAC_FAILURE = 19, ACTION_NOT_SUPPORTED = 30;
}

// Card classes.
namespace cls {
constexpr uint32_t PRESENT = 0x1, CREDIT = 0x2, DEBIT = 0x4, DEBIT_UNKNOWN = 0x8, EBTFS = 0x10, EBTCB = 0x20,
                   GIFT = 0x40, INTERAC = 0x80;
}

// entry_flags.
namespace ent {
constexpr uint32_t CHIP = 0x1, EMV_CARD = 0x2, FALLBACK_OK = 0x4, CHIP_MALFUNCTION = 0x8, MAC = 0x10,
                   DUKPT_MAC = 0x20, CLESS = 0x40;
}

// emv_flags.
namespace emv {
constexpr uint32_t CARD_DECLINED = 0x2, COMPLETE_DECLINED = 0x4, FALLBACK = 0x8, GOONLINE = 0x10,
                   START_RUNNING = 0x20, NEED_COMPLETE = 0x40, IGNORE_COMPLETE = 0x80;
}

// Device capability bits.
namespace cap {
constexpr uint32_t EMV = 0x1, TAP = 0x2, MSR = 0x4, MAC = 0x8, MACDUKPT = 0x10, MAC_ENHANCED = 0x20,
                   SIGNATURE = 0x80, PIN = 0x200, CARDCLASS = 0x1000, AMOUNT_BUTTONS = 0x2000, CONFIRM = 0x8000,
                   FREEFORM = 0x10000, DISPLAY = 0x40000;
}

// Card-reject reasons.
namespace rej {
constexpr int BAD_SWIPE = 1, BAD_TAP = 2, BAD_TAP_2PCARD = 3, BAD_INSERT = 4, CHIP_CARD_SWIPED = 5,
              OVER_TRAN_LIMIT_TAP = 6, RETRY = 7, UNSUPPORTED_CARD = 8;
}

// Status numbers of machines and states.
namespace st {
constexpr uint64_t CARD = 1, EMVFLOW = 9, KEYED = 10, PIN = 11, CARDCLASS = 12, EMVCOMPLETE = 16, PELLORN = 22,
                   DB = 23, REMOVECARD = 24, REVERSAL = 25, DEVICELOAD = 26, CANCEL = 31;
}

constexpr uint32_t k_flow_flags = M_STATE_MACHINE_LINEAR_END;

inline u_txn_st *T(void *data) { return static_cast<u_txn_st *>(data); }

// Inserts a nested machine (built by make) and drops the built copy.
void nest(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr, M_state_machine_t *sub,
          M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr,
          M_state_machine_cleanup_t *cleanup = nullptr);
void plain(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr, M_state_machine_state_cb fn,
           M_state_machine_cleanup_t *cleanup = nullptr);

// A txnfinish (txn) checked against the start it names (target, its lock
// held) and the request it resumes with: the started request without an
// open food amount, the finish's fields merged over it, the total as
// "amount". False with the finish's result set.
bool finish_request(u_txn_st *txn, u_txn_st *target, M_hash_dict_t **out);

// Text of a device failure ("error", else the result's name).
const char *dev_error(QX_result_t result, const M_hash_dict_t *dict);

// The usual handling of CANCEL, CORRECTION, TIMEOUT and other failures of a
// device step (the flows' shared conventions). Returns the state status.
M_state_machine_status_t dev_fail(u_txn_st *txn, QX_result_t r, const M_hash_dict_t *dict, const char *op,
                                  const char *timeout_text);

// A new formatted text (free with M_free).
[[gnu::format(printf, 1, 2)]] char *fmt(const char *f, ...);

bool     dict_true(const M_hash_dict_t *d, const char *key);
bool     enc_has(const u_txn_st *txn, const char *key);
bool     enc_true(const u_txn_st *txn, const char *key);
bool     is_hex(const char *s);
bool     has_action(const u_txn_st *txn, uint64_t bits);
uint32_t dev_caps(const u_txn_st *txn);
void     set_str(char **field, const char *value);
void     merge_into_card(u_txn_st *txn, M_hash_dict_t *dict);

// Transaction helpers of the card state.
void     txn_restart_mid(u_txn_st *txn);
void     txn_restart_start(u_txn_st *txn);
void     txn_start_cardentry(u_txn_st *txn);
uint32_t txn_trantype(const u_txn_st *txn);
// zorvane/unsupportedcard: 1 txnreq, 2 cardreq.
uint32_t unsupportedcard_req_type();
// Card wait time-out in ms from zorvane/cardwait (-1 when empty).
int64_t  cardwait_ms(const char *setting);
// Offered card-entry interfaces (1 swipe, 2 insert, 4 tap).
uint32_t entry_interfaces(const u_txn_st *txn);

// Card type and class.
void     cardtype_set_result(u_txn_st *txn, int result, const char *msoft, const char *verbiage);
bool     cardtype_check_ebt_action(u_txn_st *txn);
M_state_machine_status_t cardtype_process_cardclass(u_txn_st *txn, const char *msoft);
bool     cardclass_caps_features_checks(u_txn_st *txn);
void     cardclass_unsupportedcard_response(u_txn_st *txn);
// Class choices offered on the device, or a decision (see the card class
// machine's first state). Returns the state status.
M_state_machine_status_t cardclass_enter(u_txn_st *txn, uint32_t *choices_out);
M_state_machine_status_t cardclass_process(u_txn_st *txn, QX_result_t r, const M_hash_dict_t *dict);

// A card presentation's device result (the payment's process state; the
// dictionary is changed) and an EMV continuation's result.
M_state_machine_status_t payment_take_result(u_txn_st *txn, QX_result_t r, M_hash_dict_t *dict, uint64_t *next);
M_state_machine_status_t continue_take_result(u_txn_st *txn, QX_result_t r, M_hash_dict_t *dict, uint64_t *next);

// Authorization answer: the answer stored in the transaction taken as
// "Card send" takes it.
M_state_machine_status_t cardsend_take_answer(u_txn_st *txn);
int      retry_kind_of(const u_txn_st *txn, const char *phard_code);
int      denylist_rows(const char *text);
uint32_t approval_code(uint32_t card_type);

// Prompts: the tip in cents from a device result ("percent" of the base,
// else "amount"); false when the result gives no tip.
bool     tip_from_result(const u_txn_st *txn, const M_hash_dict_t *dict, uint64_t *cents);
// The cash back of a device result ("amount" against the merchant's
// "cashbackmax", 100.00 when unset): none, an amount in cents, or above the
// maximum (asked again).
enum class cashback_pick { NONE, AMOUNT, OVER_MAX };
cashback_pick cashback_from_result(const u_txn_st *txn, const M_hash_dict_t *dict, int64_t *cents);
// The retry prompt for a text and suffix (at most 23 characters, never
// splitting a UTF-8 character); the caller frees it.
char    *retry_prompt(const char *text, const char *suffix, const char *word);
// The MAC data of a server answer, Base64-decoded; NULL when empty,
// undecodable or holding a NUL byte.
char    *mac_decode(const char *b64);

// MAC: the processor "loopback" of the card type is honoured (placeholders,
// no verification) only with zorvane/test_loopback_mac true; the pre hook
// of the MACFAILURE reversal (approved payments only).
bool mac_loopback(const u_txn_st *txn);
bool mac_reverse_pre(void *data, M_state_machine_status_t *status, uint64_t *next);

// Machines of these flows that others nest.
M_state_machine_t *make_cardentry();
M_state_machine_t *make_payment_device_continue();
M_state_machine_t *make_removecard();
M_state_machine_t *make_emvstartcancel();
M_state_machine_t *make_cardtype();
M_state_machine_t *make_cardtype_offline();
M_state_machine_t *make_cardclass();
M_state_machine_t *make_txndatasend();
M_state_machine_t *make_cardsend();
M_state_machine_t *make_waitmessage();
M_state_machine_t *make_clearscreen();
M_state_machine_t *make_delay(uint64_t ms);
M_state_machine_t *make_swipe();
M_state_machine_t *make_check_card_deny_list();

} // namespace flow

// Whether the chip data shows a cardholder verification without PIN (or
// cannot tell): cash back is then not offered.
bool is_emv_nopin(const u_txn_st *txn);

// The payment is no longer approved: "DENY" "DECLINE", receipt data of the
// approval removed, ttid forgotten. The reversal request data (false
// without a ttid).
void u_reversal_done(u_txn_st *txn);
bool u_reversal_load_data(u_txn_st *txn);

// Builders named as the rest of the system expects them.
M_state_machine_t *u_create_state_machine_txnreset();
M_state_machine_t *u_create_state_machine_cardentry();
M_state_machine_t *u_create_state_machine_payment();
M_state_machine_t *u_create_state_machine_payment_device();
M_state_machine_t *u_create_state_machine_payment_device_continue();
M_state_machine_t *u_create_state_machine_key();
M_state_machine_t *u_create_state_machine_key_device();
M_state_machine_t *u_create_state_machine_key_gui();
M_state_machine_t *u_create_state_machine_swipe();
M_state_machine_t *u_create_state_machine_swipe_device();
M_state_machine_t *u_create_state_machine_swipe_gui();
M_state_machine_t *u_create_state_machine_fallbackmessage();
M_state_machine_t *u_create_state_machine_removecard();
M_state_machine_t *u_create_state_machine_emvstartcancel();
M_state_machine_t *u_create_state_machine_cardtype();
M_state_machine_t *u_create_state_machine_cardtype_online();
M_state_machine_t *u_create_state_machine_cardtype_offline();
M_state_machine_t *u_create_state_machine_cardclass();
M_state_machine_t *u_create_state_machine_txndatasend();
M_state_machine_t *u_create_state_machine_cardsend();
M_state_machine_t *u_create_state_machine_check_card_deny_list();
M_state_machine_t *u_create_state_machine_txndone();
M_state_machine_t *u_create_state_machine_waitmessage();
M_state_machine_t *u_create_state_machine_clearscreen();
M_state_machine_t *u_create_state_machine_delay_2s();
M_state_machine_t *u_create_state_machine_delay_6s();
M_state_machine_t *u_create_state_machine_delay_30s();
M_state_machine_t *u_create_state_machine_delay_2m();
M_state_machine_t *u_create_state_machine_tip_standalone();

#endif
