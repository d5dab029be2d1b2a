// The transaction object of the application core: one request in progress,
// the data of every state machine working on it, and the process-wide
// registries kept beside it (running counts, the u_id registry, the users
// with running financial transactions).
#ifndef ZORVANE_SRC_U_TXN_INT_HPP
#define ZORVANE_SRC_U_TXN_INT_HPP

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_state_machine.h>
#include <quarnix/io/m_event.h>
#include <quarnix/sql/m_sql_trans.h>
#include <quarnix/thread/m_thread.h>
#include <zorvane/enc_dict.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct QX_dev;
struct QX_load;
struct QZ_card;
struct u_merchinfo;
struct u_txn_st;

// Database work of the "DB Query" flow: a plain function run on the DB pool
// (true on success), or a function run inside one SQL transaction.
typedef bool (*u_db_callback_t)(u_txn_st *txn);
typedef M_sql_trans_commands_t u_db_sql_fn_t; // the argument is the transaction

// Result numbers ("u_errorcode" names come from u_errcode_from_enum).
enum u_result_t : int {
    U_RES_FAILURE               = 0,
    U_RES_SUCCESS               = 1,
    U_RES_MISSING_PARAM         = 2,
    U_RES_INVALID_PARAM         = 3,
    U_RES_PENDING_TRAN          = 4,
    U_RES_UID_NOT_FOUND         = 5,
    U_RES_NONFINANCIAL          = 6,
    U_RES_INVALID_USE           = 7,
    U_RES_INTERNAL_ERROR        = 8,
    U_RES_PERMISSION_ERROR      = 9,
    U_RES_PELLORN_ERROR         = 10,
    U_RES_PELLORN_AUTH_ERROR    = 11,
    U_RES_PELLORN_PROC_ERROR    = 12,
    U_RES_PELLORN_DATA_MISMATCH = 13,
    U_RES_PELLORN_CONNFAIL      = 14,
    U_RES_PELLORN_TIMEOUT       = 15,
    U_RES_DEVICE_INUSE          = 16,
    U_RES_DEVICE_ERROR          = 17,
    U_RES_DEVICE_NOT_LOADED     = 24,
    U_RES_CANCELED              = 26,
    U_RES_TIMEOUT               = 27,
    U_RES_TRY_AGAIN             = 28,
    U_RES_ACTION_NOT_SUPPORTED  = 30,
    U_RES_FAILURE32             = 32,
    U_RES_DBFAILURE             = 33,
    U_RES_INI_CANNOT_FIND       = 34,
    U_RES_INI_CANNOT_READ       = 35,
    U_RES_INI_CANNOT_WRITE      = 36,
    U_RES_INI_CANNOT_PARSE      = 37,
    U_RES_INI_INVALID_PARAM     = 38
};

// u_action bits (the values of action_map).
namespace u_act {
constexpr uint64_t b(unsigned n) { return 1ull << n; }
constexpr uint64_t TXNREQUEST = b(0), TXNQUICK = b(1), TXNSTART = b(2), TXNFINISH = b(3), CARDREQUEST = b(4),
                   TAB = b(5), STANDALONE = b(6), PASSTHROUGH = b(7), PASSTHROUGHMAC = b(8), DEVICELOAD = b(9),
                   DEVICEINFO = b(10), DEVICECONDITION = b(11), DEVICEUPLOAD = b(12), DEVICEPRINT = b(13),
                   DEVICEREBOOT = b(14), DEVICEPOLEMSG = b(15), DEVICEUNPERSIST = b(16), REQSIGNATURE = b(17),
                   REQCONFIRM = b(18), REQINPUT = b(19), STATUS = b(20), CANCEL = b(21), EXTERNALSELECT = b(22),
                   PING = b(23), VERSION = b(24), MODIFYCONFIG = b(25), SHUTDOWN = b(26), HIDLIST = b(27),
                   USBLIST = b(28), SERIALLIST = b(29), BLUETOOTHLIST = b(30), BLELIST = b(31), MFILIST = b(32),
                   IPCLIENTLIST = b(33), DEVICETYPES = b(34), EXPIRECACHED = b(35), DOCS = b(36), SYSINFO = b(37),
                   STATICRESPONSE = b(38), STANDIN = b(39), READBARCODE = b(40), OPENCASHDRAWER = b(41);
constexpr uint64_t FINANCIAL = TXNREQUEST | TXNQUICK | TXNFINISH;
constexpr uint64_t CANCELABLE = TXNREQUEST | TXNQUICK | TXNSTART | TXNFINISH | TAB;
constexpr uint64_t QUIET = STATUS | PING | STATICRESPONSE;
} // namespace u_act

namespace u_tab {
constexpr int32_t OPEN = 0x1, UPDATE = 0x2, CLOSE = 0x4, FORCE_CLOSE = 0x8, VOID = 0x10, LIST = 0x20, TOTALS = 0x40;
}
namespace u_standin {
constexpr int32_t UPDATE = 0x1, SEND = 0x2, VOID = 0x4, LIST = 0x8, TOTALS = 0x10, GETRESP = 0x20, LISTRESP = 0x40,
                  DELRESP = 0x80, ACTIVITY = 0x100;
}

// Caller kinds of u_comm_state_t.
enum { U_COMM_NONE = 0, U_COMM_STD = 1, U_COMM_XML = 2, U_COMM_JSON = 3, U_COMM_REST = 4, U_COMM_FUNC = 5 };

// The caller's side of one request.
struct u_comm_state_t {
    int32_t             kind;
    char                descr[256];
    unsigned char      *reqid;
    size_t              reqid_len;
    void               *io;
    int32_t             http_status;
    char                root_prefix[64];
    M_thread_mutex_t   *mutex;
    M_thread_cond_t    *cond;
    M_hash_dict_t      *answer;
    // An HTTP caller's place among the answers of its connection, which go
    // out in the order of the requests.
    struct comm_answer_slot *slot;
};

// One request in progress. Fields are grouped as the flows use them.
struct u_txn_st {
    uint64_t        action;
    int32_t         tab_action;
    int32_t         stored_action;
    int32_t         sysinfo_action;
    int32_t         flags;
    M_hash_dict_t  *server_fields;  // "u_groupid", "u_version"
    M_hash_dict_t  *terminal_data;
    M_thread_mutex_t *result_lock;
    M_thread_mutex_t *lock;
    int32_t         waiting_device;
    QX_dev         *dev;
    QX_load        *load;
    int32_t         dev_existed;
    int32_t         dev_failed;
    int32_t         dev_opened;
    int32_t         dev_capabilities;
    char           *dev_serial;
    char           *dev_id;
    int32_t         dev_type;
    int32_t         dev_conn_type;
    int32_t         dev_load_needs;
    int32_t         dev_loads_done;
    int32_t         dev_result;
    M_hash_dict_t  *dev_result_dict;
    int32_t         dev_payment_started;
    int32_t         chip_fallback_nochip;
    int32_t         gui_claimed;
    M_state_machine_t *sm;
    M_state_machine_t *sm_next;
    M_event_callback_t runner;
    int64_t         reserved30;
    int32_t         finished;
    int32_t         db_queued;
    int32_t         db_result;
    u_db_callback_t db_func;
    u_db_sql_fn_t   db_trans_func;
    M_hash_dict_t  *db_request;
    M_hash_dict_t  *user_data;
    int32_t         db_user_id;
    u_merchinfo    *merchinfo;
    int32_t         cardclass;
    int32_t         cardclass_choices;
    int32_t         card_entry;
    int32_t         cardtype;
    QZ_card        *card;
    M_hash_dict_t  *card_rcpt;
    int32_t         standin_prohibit;
    int32_t         stored;
    int32_t         tab_prohibit;
    int32_t         card_entry_result;
    int32_t         stored_encrypted;
    u_enc_dict_t   *symkey;
    int32_t         mac_gen_required;     // MAC generation required
    int32_t         mac_verify_required;  // MAC verification required
    M_hash_dict_t  *server_request;
    M_hash_dict_t  *server_response;
    char           *server_raw;
    int32_t         server_class;
    int32_t         server_answered;
    int32_t         server_marker;
    void           *server_trans;
    u_enc_dict_t   *card_data;
    u_enc_dict_t   *credentials;
    int32_t         cred_kind;  // 0 user name and password, 1 API key
    M_hash_dict_t  *request;
    M_hash_dict_t  *response;
    char           *csv;
    int32_t         u_code;
    int32_t         result;
    int32_t         flow_flags;
    char           *tip;
    char           *cashback;
    char           *ttid;
    int32_t         cancel_reason;  // 0 none, 1 canceled, 2 timed out
    int32_t         cancel_sm_started;
    char           *uid;
    uint64_t        logid;
    int32_t         status;
    const char     *status_text;
    char           *extsel_text;
    uint64_t        extsel_counter;
    int32_t         twophase;  // 0 none, 1 requested, 2 started, 3 start answered
    M_event_timer_t *timer;
    M_event_t      *loop;
    u_comm_state_t *comm_state;
    int32_t         func_caller;
    int32_t         standalone;
    int32_t         internal;
    int32_t         user_agent;
    // Flow state beside the fields above (see src/flow/u_flow.hpp).
    int32_t         srv_unreachable;   // no more payment-server requests in this transaction
    int32_t         srv_quiet_timeout; // a time-out leaves result and u_code alone
    int32_t         db_dispatch;       // "DB Query": work to hand to the pool
    int32_t         binranges_reload;  // the BIN ranges must be loaded from the database
    int32_t         back_requested;    // a device step ended with CORRECTION: go back
    int32_t         ble_scan_done;     // the BLE scan of a blelist request has ended
    int32_t         load_user_switched;  // the load decision switched the terminal's user once
    int32_t         term_cashback;       // the terminal parameters allow cashback ("addltermcaps" bit 0x10)

    // Card state of a payment, shared by the transaction flows (card_class
    // is cardclass, card_type is cardtype and enc_card is card_data above).
    uint32_t        card_class_offer;
    uint32_t        entry_flags;      // 0x1 chip data, 0x2 EMV card, 0x4 fallback allowed, 0x8 chip malfunction,
                                      // 0x10 MAC, 0x20 DUKPT MAC, 0x40 contactless
    uint32_t        emv_flags;
    int32_t         card_entry_started;
    uint64_t        nodata_count;
    uint64_t        chip_attempts;
    uint64_t        tap_attempts;
    uint64_t        swipe_attempts;
    uint32_t        disabled_ifaces;  // 1 swipe, 2 insert, 4 tap
    int32_t         force_insert;
    int32_t         fallback_kind;    // 0 none, 1 chip malfunction, 2 no matching application
    int32_t         reject_reason;
    int32_t         reloaded;
    int32_t         retry_kind;
    uint64_t        retry_count;
    int32_t         sent;
    M_hash_dict_t  *saved_response;
    int32_t         saved_u_code;
    int32_t         saved_result;
    M_hash_dict_t  *saved_rcpt;
    u_enc_dict_t   *saved_card;
    int32_t         mac_required;
    int32_t         dukpt_mac_required;
    char           *reversal_reason;
    char           *pending_tpk;
    char           *pending_tak;
    char           *srv_icc;
    char           *resp_mac;
    char           *resp_macdata;
    char           *sequenceid;
    char           *sig_image;        // signature captured on the device ("image")

    // Standalone loop: the last transaction's receipts and when it started
    // (seconds, 0 before the first), its response and codes for "LAST
    // RESULT", RETRY of a decline (the next pass keeps the request) and a
    // receipt reprint in progress.
    char           *rcpt_merch;
    char           *rcpt_cust;
    int64_t         last_txn_ts;
    M_hash_dict_t  *sa_saved_response;
    int32_t         sa_saved_u_code;
    int32_t         sa_saved_result;
    int32_t         retry_same;
    int32_t         reprint;
    uint64_t        sa_open_retries;  // failed opens of an IP-client device in use
    uint64_t        sa_screens;       // error screens shown in a row
    int32_t         sa_fin_held;      // this pass holds the user's financial mark
    int32_t         sa_run_held;      // this pass holds a running count
};

// Frees the card state above (the transaction's destruction calls it).
void u_txn_cardstate_free(u_txn_st *txn);

// Merchant information filled by the merchant-information flow.
struct u_merchinfo {
    uint32_t        industry;        // industry bit of the card parameters' "indcode"
    uint32_t        cardclasses;     // accepted card classes (credit when none named)
    uint32_t        proc_flags;      // features: 0x1 EMV, 0x10 Interac MAC, 0x20 MAC with DUKPT,
                                     // 0x40 contactless EMV
    uint32_t        standin_cardtypes;
    M_hash_dict_t  *trantypes;       // permitted transaction types (a set)
    M_hash_dict_t  *merch_ids;       // card type name -> last four of its merchant id ("" the first)
    M_hash_dict_t  *merch_procs;     // card type name -> processor ("" the first)
    M_hash_dict_t  *rcpt_data;       // merchant details of the receipts
    M_hash_dict_t  *term_flags;      // "merch_flags" names (a set)
    uint32_t        currency;
    uint32_t        country;
    char            lang[4];
    uint32_t        cardtypes;       // card-type bits of every card type
    uint32_t        emv_contact_cardtypes;
    uint32_t        emv_cless_cardtypes;
    uint32_t        mac_cardtypes;
    uint32_t        dukpt_cardtypes;
    M_hash_dict_t  *admintypes;      // administrative permissions (a set)
    char           *merchid;         // the first merchant id (last four)
    char           *proc;            // the first processor
    uint32_t        e2ekeys;
    M_hash_dict_t  *merch_amounts;   // "cashback", "cashbackmax", "cashback_purchmin", "tippercent"
    M_hash_u64u64_t *nosig_limits;   // card-type bit -> no-signature limit in cents
    int64_t         nosig_limit;     // default no-signature limit in cents
    uint32_t        msr_disabled;    // a card parameter row sets "disable_msr_entry": no swipe entry
};
typedef struct u_merchinfo u_merchinfo_t;

// One run of the stored-transaction upload (the upload flow uses the fields).
struct u_uptxn_st {
    void            *stored;          // stored transaction in progress (freed with the object)
    int32_t          user_id;
    int32_t          db_queued;
    void            *db_func;
    int32_t          db_failed;
    M_state_machine_t *sm;
    M_event_callback_t runner;
    uint64_t         logid;
    uint64_t         proc_retries;
    M_hash_u64str_t *user_names;      // user id -> user name
    M_list_u64_t    *eligible_users;
    M_list_u64_t    *done_users;
    M_hash_dict_t   *request_data;
    M_hash_dict_t   *server_response;
    void            *server_trans;
    M_event_t       *loop;
    M_event_timer_t *timer;
    int32_t          server_class;
    char             text[256];
    int32_t          cred_kind;
};

/* ---- registries ---------------------------------------------------------- */
bool     u_txn_init();
void     u_txn_deinit();
u_txn_st *u_txn_create(M_event_t *loop, const M_hash_dict_t *request, u_comm_state_t *state);
// The request dictionary a transaction keeps (keys compared ignoring case).
M_hash_dict_t *u_txn_request_dict_create();
// As u_txn_create, taking the request itself rather than a copy: one made
// by u_txn_request_dict_create (a large request is not copied again).
u_txn_st *u_txn_create_take(M_event_t *loop, M_hash_dict_t *request, u_comm_state_t *state);
void     u_txn_destroy(u_txn_st *txn);
void     u_txn_running_add();
void     u_txn_running_dec();
bool     u_txn_running_have();
uint64_t u_txn_running_cnt();
uint64_t u_stats_total_trans();
uint64_t u_stats_total_financial_trans();
void     u_txn_update_financial_running_users(u_txn_st *txn, bool add);
bool     u_txn_isfinancial_running_user(const char *name, int32_t kind);
size_t   u_txn_uid_count();
size_t   u_txn_active_users_count();
bool     u_txn_uid_add(const char *uid, u_txn_st *txn);
void     u_txn_uid_remove(const char *uid);
u_txn_st *u_txn_get_match_tran(u_txn_st *txn);
void     u_txn_reap(bool force);
void     u_txn_set_txn_canceled(u_txn_st *txn, int32_t reason, bool called_from_runner);
void     u_txn_set_txn_canceled_runner(u_txn_st *txn, bool held);
void     u_txn_queue_sm_runner(u_txn_st *txn);
u_uptxn_st *u_uptxn_create(M_event_t *loop);
void     u_uptxn_reset(u_uptxn_st *uptxn);
void     u_uptxn_destroy(u_uptxn_st *uptxn);
void     u_uptxn_queue_sm_runner(u_uptxn_st *uptxn);
void     u_txn_set_result(u_txn_st *txn, int result, const char *fmt, ...) M_PRINTF(3, 4);
void     u_txn_set_result_dict(u_txn_st *txn, int result, const M_hash_dict_t *dict);
void     u_txn_set_result_cvs(u_txn_st *txn, int result, const char *csv);
void     u_txn_set_device_inuse_error(u_txn_st *txn, const char *dev_id);
// Monotonic milliseconds on the event loop's clock (the test clock when on).
uint64_t u_txn_now_ms();
// The 300 s reap tick on a loop (started once; stopped by u_txn_deinit).
void     u_txn_reap_timer_start(M_event_t *loop);

/* ---- request road -------------------------------------------------------- */
// Loop the function calls run on, start-up completion and the configuration
// status (0 fine, 1 to 4 INI failures) with its message.
void     u_core_set_loop(M_event_t *loop);
M_event_t *u_core_loop();
void     u_core_set_startup(bool complete, int config_status, const char *config_msg);
void     u_core_set_shutdown_pending(bool pending);
M_hash_dict_t *run_txn_direct_int(const M_hash_dict_t *request);
M_hash_dict_t *run_trans(const M_hash_dict_t *request);
int      u_core_config_status();
const char *u_core_config_msg();
bool     u_core_shutdown_pending();
// A transaction ended or was held, leaving running (held ones included).
void     u_comm_signal_if_alone(uint64_t running);
void     u_comm_set_zerocount_triggers(M_event_t *loop, u_txn_st *shutdown_txn);
u_comm_state_t *comm_state_create();
void     comm_state_destroy(u_comm_state_t *state);
void     comm_write_io_result(u_txn_st *txn);
void     comm_write_io_kvs(u_txn_st *txn, const M_hash_dict_t *dict, bool log);
void     comm_write_io_csv(u_txn_st *txn, const char *csv);
void     comm_detach_standalone(u_txn_st *txn);
void     sm_trans_runner(M_event_t *loop, M_event_type_t type, M_io_t *io, void *arg);
void     sm_destroy_runner(M_event_t *loop, M_event_type_t type, M_io_t *io, void *arg);

/* ---- network callers (connection registry) ------------------------------- */
// comm_mutex: the connection registry, the pending list and the
// configuration-change flags. A transaction's lock is taken before it,
// never under it.
M_thread_mutex_t *u_comm_mutex();
// A configuration change is pending (requests from connections are held);
// its end clears the flag and queues sm_resume_runner on the loop.
bool     u_comm_modify_pending();
bool     u_comm_modify_pending_locked(); // with u_comm_mutex() held
void     u_comm_set_modify_pending(bool pending);
// The configuration change: claims the pending flag (false when a change is
// already pending; uploads and the daily clean-up then wait); true when its
// transaction is the only one running besides the held ones, else a trigger
// queues its runner when that may have changed; the end clears the flag,
// drops the trigger and resumes the held transactions on the loop.
bool     u_comm_modify_begin();
bool     u_comm_modify_alone(u_txn_st *txn);
void     u_comm_modify_end(M_event_t *loop);
void     comm_enable_trace(u_txn_st *txn);
// The answer in the envelope of a network caller, written to its connection
// (nothing without a connection or for function callers).
void     comm_write_io_net(u_comm_state_t *state, const M_hash_dict_t *dict, const char *csv);
void     comm_write_io_errcode(u_comm_state_t *state, int result, const char *fmt, ...) M_PRINTF(3, 4);
void     comm_disassociate_io_tran(u_txn_st *txn);
// The caller goes: an answer it never wrote no longer holds back the ones
// after it on its connection.
void     comm_state_release_slot(u_comm_state_t *state);
// Starts the transactions held during a configuration change (loop task).
void     sm_resume_runner(M_event_t *loop, M_event_type_t type, M_io_t *io, void *arg);
size_t   u_txn_pending_cnt();

/* ---- checking and verification ------------------------------------------ */
M_state_machine_t *comm_process_action(u_txn_st *txn);
M_state_machine_t *u_run_complex_action();
int      u_verify_login_format(u_txn_st *txn, char *msg, size_t msg_len);
// Forgets every remembered signed administrative request (start-up, tests).
void     u_replay_reset();

/* ---- transaction data (amounts, accounts, ids, classes) ------------------ */
bool     u_txn_amount_allowed(const u_txn_st *txn);
bool     u_txn_amount_required(const u_txn_st *txn);
bool     u_txn_calc_amount(const u_txn_st *txn, char *out, size_t out_len);
int64_t  u_txn_calc_amount_num(const u_txn_st *txn);
bool     u_txn_verify_food_amount(M_hash_dict_t *request, bool allow_maybe, char *error, size_t error_len);
char    *u_txn_get_account(const u_txn_st *txn);
char    *u_txn_get_account_last4(const u_txn_st *txn);
char    *u_txn_get_account_masked(const u_txn_st *txn);
int64_t  u_txn_get_uttid(const u_txn_st *txn, int *kind, char *error, size_t error_len);
char    *u_txn_get_merch_id(const u_txn_st *txn, const char *cardtype);
char    *u_txn_get_merch_proc(const u_txn_st *txn, const char *cardtype);
bool     u_txn_store_eligible_uaction(const u_txn_st *txn);
bool     u_txn_store_eligible_action(const u_txn_st *txn);
int      u_pellorn_action_get_type_from_str(const char *action);
int      u_pellorn_action_get_type(const u_txn_st *txn);
const char *u_pellorn_ebt_mapped_type(const u_txn_st *txn);
void     u_status_update(u_txn_st *txn, int32_t status, const char *text);
void     u_status_update_external_select(u_txn_st *txn, const char *text);
bool     u_delayed_response(const u_txn_st *txn);
bool     u_is_cancelable(const u_txn_st *txn);
int      u_get_customer_language(const u_txn_st *txn);
int      u_get_merchant_language(const u_txn_st *txn);
int      u_get_display_language(const u_txn_st *txn);
int      u_get_display_language_merch(const u_txn_st *txn);
const char *u_get_display_message(const u_txn_st *txn, uint64_t id);
const char *u_get_display_message_merch(const u_txn_st *txn, uint64_t id);
const char *u_get_display_message_int(const u_txn_st *txn, uint64_t id, bool customer);
int      u_industry_to_rcpt_industry(const u_txn_st *txn);
/* ---- server requests, receipts, result text and standin rules ------------- */
struct QZ_binranges;
void     u_txn_load_card_data_into_pellorn_req(u_txn_st *txn);
void     u_txn_load_req_data_into_pellorn_req(u_txn_st *txn);
void     u_txn_update_rcpt_data_kv(u_txn_st *txn, const char *key);
void     u_txn_standalone_gen_receipt_data(u_txn_st *txn, char **merch_text, char **cust_text);
// Customer result text (free with M_free).
char    *u_txn_gen_done_message(const u_txn_st *txn);
void     u_txn_add_device_log(u_txn_st *txn);
bool     u_txn_iscnp(const u_txn_st *txn);
bool     u_txn_get_merchant_bins(const u_txn_st *txn, QZ_binranges **out, char *error, size_t error_len);
bool     u_txn_store_eligible_txn(const u_txn_st *txn);
int      u_txn_stored_tran_type(const u_txn_st *txn);
void     u_txn_set_standin_initalize_failure(u_txn_st *txn);
void     u_validate_standin_tab(u_txn_st *txn);
// Merges chip data (TLV hex) into the card data's "icc"; false when either
// side cannot be read (the card data is then left alone).
bool     u_merge_icc(u_txn_st *txn, const char *tlv_hex);

// Monetary text ([-]digits[.digits]) normalised to two decimals; NULL with
// *monetary false for other text, NULL with *monetary true when it cannot be
// formed. Free with M_free.
char    *u_money_normalise(const char *text, bool *monetary);

#endif
