/* Device framework: the device handle, the driver table, the operation
 * engine on the framework event loop, the framing layers and the per-device
 * log.
 *
 * Every device operation is asynchronous. A public call stores its arguments
 * and hands the start to the loop; the driver's state machine, every read,
 * write and timer and the done callback run on the loop thread of the
 * device's connection. A call that returns SUCCESS calls its done callback
 * exactly once, on the loop thread, with no framework lock held; any other
 * return means the callback never runs.
 *
 * Drivers read and write fields of QX_dev_t directly from the loop thread.
 * Lock order: parameter-store mutex, then I/O mutex; the language mutex is
 * taken alone. */
#ifndef ZORVANE_QX_DEV_H
#define ZORVANE_QX_DEV_H

#include <quarnix/base.h>
#include <quarnix/io.h>
#include <quarnix/thread.h>
#include <zorvane/qx_names.h>
#include <zorvane/qx_load.h>

M_BEGIN_IMPORTS

struct QX_dev;
typedef struct QX_dev QX_dev_t;

/* Per-device log record (outputs of one device). */
struct QX_log;
typedef struct QX_log QX_log_t;

/* Engine-private state of a handle. */
struct QX_dev_engine;

/* Device log levels (single bits). */
typedef enum {
    QX_LOG_ERROR  = 1,
    QX_LOG_WARN   = 2,
    QX_LOG_INFO   = 4,
    QX_LOG_PARAMS = 8,
    QX_LOG_DETAIL = 16,
    QX_LOG_TRACE  = 32,
    QX_LOG_IO     = 64,
    QX_LOG_DEBUG  = 128
} QX_log_level_t;

/* Messaging (framing) types. */
typedef enum {
    QX_MESSAGING_NONE        = 0,
    QX_MESSAGING_PASSTHROUGH = 1,
    QX_MESSAGING_CALLBACKS   = 2,
    QX_MESSAGING_ACKNAK      = 3
} QX_messaging_type_t;

/* Reasons handed to the driver's operation-done entry. */
typedef enum {
    QX_OPDONE_REASON_ENDED            = 0,
    QX_OPDONE_REASON_REBOOT_CANCELED  = 1,
    QX_OPDONE_REASON_RECONNECT_FAILED = 2,
    QX_OPDONE_REASON_RECONNECT_TIMEOUT = 3
} QX_opdone_reason_t;

/* Done callback: result code, result dictionary (owned by the framework,
 * destroyed when the callback returns) or NULL, thunk. */
typedef void (*QX_dev_done_cb)(QX_result_t result, M_hash_dict_t *dict, void *thunk);
/* EMV status 1 to 19, or 0 to clear. */
typedef void (*QX_dev_status_cb)(int status, void *thunk);
/* External-selection request (JSON text), or NULL to clear. */
typedef void (*QX_dev_extselect_cb)(const char *request, void *thunk);

typedef struct {
    int64_t first_delay_ms; /* 0: use retry_delay_ms */
    int64_t retry_delay_ms; /* default 100 */
    int64_t max_attempts;   /* default 1 */
    int64_t attempts;
    int32_t keep_retrying;
} QX_reboot_info_t;

typedef struct {
    int32_t baud; /* 0 refuses a serial open */
    int32_t flowcontrol;
    int32_t mode;
    int32_t flags;
} QX_serial_info_t;

/* The nine one-shot task timers of a handle. */
typedef struct {
    M_event_timer_t *done;
    M_event_timer_t *run_sm;
    M_event_timer_t *run_sm_cancel;
    M_event_timer_t *io_event;
    M_event_timer_t *close;
    M_event_timer_t *close_cancel;
    M_event_timer_t *ipserver;
    M_event_timer_t *op_start;
    M_event_timer_t *open;
} QX_task_ids_t;

/* The driver table. Unless noted a slot returns a device result code:
 * SUCCESS means the driver built its machine in QX_dev_t::sm (or finished
 * at once without one). An empty slot ends the operation with
 * FUNCNOTSUPPORTED. */
typedef struct {
    uint32_t (*capabilities)(QX_dev_t *dev);                                                   /* 0 */
    QX_result_t (*set_language)(QX_dev_t *dev);                                                /* 1 */
    void (*connected)(QX_dev_t *dev, M_event_t *event);                                        /* 2 */
    QX_result_t (*open)(QX_dev_t *dev);                                                        /* 3 */
    QX_result_t (*open_internal)(QX_dev_t *dev);                                               /* 4 */
    QX_result_t (*open_reboot)(QX_dev_t *dev);                                                 /* 5 */
    QX_result_t (*reboot_open_hook)(QX_dev_t *dev);                                            /* 6 */
    void (*reboot_done_hook)(QX_dev_t *dev);                                                   /* 7 */
    QX_result_t (*heartbeat)(QX_dev_t *dev);                                                   /* 8 */
    QX_result_t (*close)(QX_dev_t *dev);                                                       /* 9 */
    void (*destroy)(QX_dev_t *dev);                                                            /* 10 */
    QX_result_t (*reboot)(QX_dev_t *dev);                                                      /* 11 */
    QX_result_t (*payment_begin)(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t ifaces); /* 12 */
    QX_result_t (*payment_start)(QX_dev_t *dev, uint32_t trantype, uint64_t amount, bool quick_remove,
                                 uint32_t ifaces, int64_t timeout_ms);                          /* 13 */
    QX_result_t (*payment_start_cancel)(QX_dev_t *dev);                                        /* 14 */
    QX_result_t (*payment_continue)(QX_dev_t *dev, uint64_t amount, bool is_debit);            /* 15 */
    QX_result_t (*payment_complete)(QX_dev_t *dev, const char *icc_tlv, bool offline);         /* 16 */
    QX_result_t (*nonfinancial_swipe)(QX_dev_t *dev);                                          /* 17 */
    QX_result_t (*keyed)(QX_dev_t *dev, uint32_t trantype, uint64_t amount, uint32_t verify);  /* 18 */
    QX_result_t (*pin)(QX_dev_t *dev, const char *account, uint32_t pin_type);                 /* 19 */
    QX_result_t (*signature)(QX_dev_t *dev);                                                   /* 20 */
    QX_result_t (*input)(QX_dev_t *dev, uint32_t input_type);                                  /* 21 */
    QX_result_t (*cardclass)(QX_dev_t *dev, uint32_t cardclass);                               /* 22 */
    QX_result_t (*select_amount)(QX_dev_t *dev, uint32_t kind, uint32_t trantype, uint64_t amount,
                                 const M_list_u64_t *presets, bool other_allowed);              /* 23 */
    QX_result_t (*select_from_list)(QX_dev_t *dev, const char *title, const M_list_str_t *items); /* 24 */
    QX_result_t (*confirm)(QX_dev_t *dev, const char *message, const char *long_message, uint32_t trantype,
                           uint64_t amount);                                                   /* 25 */
    QX_result_t (*load_e2e_keys)(QX_dev_t *dev, const char *package, bool reload);             /* 26 */
    QX_result_t (*load_ms_keys)(QX_dev_t *dev, const char *pin_key, const char *mac_key,
                                const char *data_key);                                          /* 27 */
    QX_result_t (*macgen)(QX_dev_t *dev, const char *key, const char *data, bool enhanced);     /* 28 */
    QX_result_t (*reserved29)(QX_dev_t *dev);                                                  /* 29 */
    QX_result_t (*macverify)(QX_dev_t *dev, const char *key, const char *data, const char *mac); /* 30 */
    QX_result_t (*display_string)(QX_dev_t *dev, const char *text);                            /* 31 */
    QX_result_t (*display_approval)(QX_dev_t *dev, uint32_t cardtype);                         /* 32 */
    QX_result_t (*upload_file)(QX_dev_t *dev, const unsigned char *data, size_t len, const char *name); /* 33 */
    QX_result_t (*print)(QX_dev_t *dev, const unsigned char *data, size_t len);                /* 34 */
    QX_result_t (*info)(QX_dev_t *dev);                                                        /* 35 */
    QX_result_t (*condition)(QX_dev_t *dev);                                                   /* 36 */
    QX_result_t (*loas)(QX_dev_t *dev);                                                        /* 37 */
    QX_result_t (*set_datetime)(QX_dev_t *dev, int64_t epoch_s);                               /* 38 */
    QX_result_t (*get_loadidentifier)(QX_dev_t *dev);                                          /* 39 */
    QX_result_t (*load)(QX_dev_t *dev, bool full);                                             /* 40 */
    QX_result_t (*get_credentials)(QX_dev_t *dev);                                             /* 41 */
    QX_result_t (*remove_card)(QX_dev_t *dev);                                                 /* 42 */
    QX_result_t (*reset_state)(QX_dev_t *dev);                                                 /* 43 */
    QX_result_t (*update_pole)(QX_dev_t *dev, const char *text);                               /* 44 */
    QX_result_t (*read_barcode)(QX_dev_t *dev);                                                /* 45 */
    QX_result_t (*cashdrawer_open)(QX_dev_t *dev);                                             /* 46 */
    void (*setup_io)(QX_dev_t *dev, M_io_t *io);                                               /* 47 */
    void (*setup_io_internal)(QX_dev_t *dev, M_io_t *io);                                      /* 48 */
    void (*op_done)(QX_dev_t *dev, uint32_t reason);                                           /* 49 */
} QX_dev_funcs_t;

/* Parameter-store keys of an operation's arguments. */
typedef enum {
    QX_PARAM_TRANTYPE      = 1,
    QX_PARAM_AMOUNT        = 2,
    QX_PARAM_QUICKREMOVE   = 3,
    QX_PARAM_IFACES        = 4,
    QX_PARAM_TIMEOUT_MS    = 5,
    QX_PARAM_ISDEBIT       = 6,
    QX_PARAM_KEYEDVERIFY   = 7,
    QX_PARAM_PINTYPE       = 8,
    QX_PARAM_ACCOUNT       = 9,
    QX_PARAM_INPUTTYPE     = 10,
    QX_PARAM_CARDCLASS     = 11,
    QX_PARAM_SELAMT_KIND   = 12,
    QX_PARAM_ITEMS         = 13,
    QX_PARAM_E2E_PACKAGE   = 14,
    QX_PARAM_RELOAD        = 15,
    QX_PARAM_FULLLOAD      = 16,
    QX_PARAM_PINKEY        = 17,
    QX_PARAM_MACKEY_OR_MAC = 18,
    QX_PARAM_DATAKEY       = 19,
    QX_PARAM_MACKEY        = 20,
    QX_PARAM_MACDATA       = 21,
    QX_PARAM_MACENHANCED   = 22,
    QX_PARAM_TEXT          = 23,
    QX_PARAM_LONGTEXT      = 24,
    QX_PARAM_UPLOAD_PATH   = 25,
    QX_PARAM_DEVFILENAME   = 26,
    QX_PARAM_DATA          = 27,
    QX_PARAM_ICCTLV        = 28,
    QX_PARAM_DELAY_MS      = 29,
    QX_PARAM_LANGUAGE      = 30,
    QX_PARAM_CARDTYPE      = 31,
    QX_PARAM_LANG_TRANONLY = 32,
    QX_PARAM_LOAD_MERGE    = 33,
    QX_PARAM_LOAD          = 34,
    QX_PARAM_DONE_CB       = 35,
    QX_PARAM_STATUS_CB     = 36,
    QX_PARAM_EXTSELECT_CB  = 37,
    QX_PARAM_THUNK         = 38
} QX_param_key_t;

/* The device handle. Fields in this order; the comments give what guards
 * them. */
struct QX_dev {
    M_thread_mutex_t    *param_lock;       /* 1 */
    M_hash_multi_t      *params;           /* 2: param_lock */
    M_io_t              *io;               /* 3: io_lock */
    M_thread_mutex_t    *io_lock;          /* 4 */
    M_event_timer_t     *timeout_timer;    /* 5 */
    M_event_timer_t     *delay_timer;      /* 6 */
    M_event_timer_t     *reconnect_timer;  /* 7 */
    int32_t              delay_active;     /* 8 */
    int32_t              delay_interrupted; /* 9 */
    int32_t              delay_expired;    /* 10 */
    int32_t              opened;           /* 11: io_lock */
    int32_t              reboot_in_progress; /* 12 */
    int32_t              auto_reboot_expected; /* 13 */
    int32_t              closing;          /* 14 */
    int32_t              destroying;       /* 15 */
    int32_t              disconnect_expected; /* 16 */
    int32_t              needs_reboot;     /* 17 */
    M_thread_mutex_t    *lang_lock;        /* 18 */
    int32_t              lang_default;     /* 19: lang_lock */
    int32_t              lang_current;     /* 20: lang_lock */
    int32_t              conn_type;        /* 21 */
    int32_t              dev_type;         /* 22 */
    char                *location;         /* 23 */
    int32_t              internal;         /* 24 */
    QX_log_t            *log;              /* 25 */
    M_list_t            *done_cbs;         /* 26 */
    M_list_t            *done_thunks;      /* 27 */
    int32_t              op_running;       /* 28 */
    int32_t              result;           /* 29 */
    M_hash_dict_t       *result_dict;      /* 30 */
    QX_dev_status_cb     status_cb;        /* 31 */
    void                *status_thunk;     /* 32 */
    QX_dev_extselect_cb  extselect_cb;     /* 33 */
    void                *extselect_thunk;  /* 34 */
    char                *extselect_answer; /* 35 */
    int32_t              messaging_type;   /* 36 */
    void                *messaging;        /* 37 */
    M_parser_t          *read_parser;      /* 38 */
    M_buf_t             *write_buf;        /* 39 */
    M_io_meta_t         *write_meta;       /* 40 */
    M_llist_t           *write_queue;      /* 41 */
    int32_t              write_queueing;   /* 42 */
    QX_reboot_info_t     reboot_info;      /* 43 */
    QX_serial_info_t     serial_info;      /* 44 */
    QX_load_t           *load;             /* 45 */
    void                *driver_data;      /* 46 */
    M_hash_multi_t      *driver_store;     /* 47 */
    M_hash_dict_t       *info;             /* 48 */
    M_state_machine_t   *sm;               /* 49 */
    QX_task_ids_t        tasks;            /* 50 */
    QX_dev_funcs_t       funcs;            /* 51 */
    M_io_trace_cb_t      io_trace_cb;      /* 52 */
    struct QX_dev_engine *engine;          /* framework-private */
};

/* ---- framework ----------------------------------------------------------- */

/* Stores the loop, keeps a copy of the description, builds the translation
 * tables, starts the device logger, sets up the device-server tables. */
M_API void QX_init(M_event_t *event, const char *description);
M_API void QX_deinit(void);
M_API void QX_init_jni(void);
M_API M_event_t *QX_get_event(void);
M_API const char *QX_get_product_desc(void);
/* The device server's start and stop (no-ops until it exists). */
M_API void QX_ipserver_init(void);
M_API void QX_ipserver_deinit(void);

/* TIFF (CCITT Group 4) image of a packed bit string; caller frees. */
M_API unsigned char *QX_helper_bitstring_to_tiffimage(const unsigned char *bits, size_t bits_len, size_t width,
                                                      size_t height, size_t *out_len) M_MALLOC;
/* Bit string of a PBM, PNG or TIFF image; caller frees. */
M_API unsigned char *QX_helper_tiffimage_to_bitstring(const unsigned char *image, size_t image_len, size_t *width,
                                                      size_t *height, size_t *out_len) M_MALLOC;

M_API void QX_emvstatus_update(QX_dev_t *dev, int status);
/* kind 0 or no/empty items clear the request. True when a callback was
 * present. */
M_API bool QX_extselect_update(QX_dev_t *dev, int kind, const M_hash_dict_t *items);
/* Base64 of the joined "data" texts; NULL when any element is encrypted or
 * the text does not parse. Caller frees. */
M_API char *QX_macdata_enhance_to_basic(const char *json) M_MALLOC;

M_API int QX_dev_get_default_language(QX_dev_t *dev);
M_API int QX_dev_get_current_language(QX_dev_t *dev);
M_API QX_result_t QX_dev_set_default_language(QX_dev_t *dev, int lang);
M_API QX_result_t QX_dev_set_current_language(QX_dev_t *dev, int lang);
/* Display text id in the device's current language. */
M_API const char *QX_msg_to_string_dev(QX_dev_t *dev, uint64_t id);
/* Card-presentation prompt for interface bits 1 to 7; NULL otherwise. */
M_API const char *QX_interface_to_display_string(QX_dev_t *dev, uint32_t ifaces);

/* ---- operation engine ---------------------------------------------------- */

typedef void (*QX_op_start_handler)(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);

M_API QX_result_t QX_enqueue_op_start(QX_dev_t *dev, QX_op_start_handler handler);
M_API bool QX_dev_op_start_canceled(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API QX_result_t QX_op_start(QX_dev_t *dev, size_t slot, const char *name, const char *fmt, ...) M_PRINTF(4, 5);
M_API void QX_op_run(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
/* As QX_op_run, for an operation whose done callbacks are already pushed
 * (all of them before the loop may run the machine). */
M_API void QX_op_run_pushed(QX_dev_t *dev);
M_API void QX_enqueue_op_start_run(QX_dev_t *dev, QX_dev_done_cb cb, QX_result_t start_result, void *thunk);
/* Loop half of an operation without arguments: start_slot is the index of
 * the driver slot (0 to 49). */
M_API void QX_event_generic_cb(size_t slot, const char *name, QX_dev_t *dev);
M_API void QX_push_cbs(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API bool QX_pop_cbs(QX_dev_t *dev, QX_dev_done_cb *cb, void **thunk);
M_API void QX_clear_cbs(QX_dev_t *dev);
M_API size_t QX_dev_stack_depth(QX_dev_t *dev);
M_API void QX_call_done_cb(QX_dev_t *dev);
M_API QX_result_t QX_cancel(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
M_API void QX_cancel_sm(QX_dev_t *dev);
M_API void QX_run_sm(QX_dev_t *dev);
M_API bool QX_op_delay(QX_dev_t *dev, uint64_t ms);
M_API void QX_op_delay_reset(QX_dev_t *dev);
/* While kept, messages the device sends after an operation has ended stay
 * queued for the next operation instead of being dropped when the stack
 * empties (a terminal that goes on by itself between two operations of one
 * sale). The driver keeps them only while it expects such a message. */
M_API void QX_dev_keep_pending_messages(QX_dev_t *dev, bool keep);
/* Starts (or restarts) the operation time-out timer. */
M_API void QX_dev_start_timeout(QX_dev_t *dev, uint64_t ms);
M_API void QX_dev_stop_timeout(QX_dev_t *dev);
M_API void QX_enqueue_done_cb(QX_dev_t *dev);
M_API void QX_enqueue_run_sm(QX_dev_t *dev);
M_API void QX_enqueue_run_sm_cancel(QX_dev_t *dev);
/* Sets "error" in the result dictionary (made when missing). */
M_API void QX_dev_set_error(QX_dev_t *dev, const char *error);
M_API void QX_event_cb(M_event_t *event, M_event_type_t type, M_io_t *io, void *dev);
M_API bool QX_dev_add_write(QX_dev_t *dev, const unsigned char *data, size_t len, M_io_meta_t *meta);
M_API bool QX_dev_has_write_data(QX_dev_t *dev);
M_API void QX_dev_clear_write_data(QX_dev_t *dev);
M_API void QX_dev_setup_queued_tasks(M_event_t *event, QX_dev_t *dev);
M_API uint32_t QX_dev_get_trantype(QX_dev_t *dev);
/* State-machine and I/O traces into the device log. */
M_API void QX_trace_sm(M_state_machine_trace_t trace, uint64_t mndescr, const char *mdescr, uint64_t sndescr,
                       const char *sdescr, const char *fulldescr, uint64_t id, M_state_machine_status_t status,
                       bool run_sub, uint64_t next_id, void *thunk);
M_API void QX_trace_io(void *dev, M_io_trace_type_t type, M_event_type_t event_type, const unsigned char *data,
                       size_t data_len);

/* ---- reboot and reconnect ------------------------------------------------- */

/* Reboot operation (loop thread): INVALIDUSE without device or callback;
 * otherwise the start result of driver slot 11. On SUCCESS the callback runs
 * once the device is back (SUCCESS), the reconnect gave up (TIMEOUT,
 * GENERICFAIL) or the reboot was cancelled (CANCEL). */
M_API QX_result_t QX_dev_reboot(QX_dev_t *dev, QX_dev_done_cb cb, void *thunk);
/* Pushes the two entries that wait for the device's disconnect. */
M_API void QX_setup_reboot(QX_dev_t *dev);
/* A driver announces that the device restarts by itself after the running
 * operation; the hooks become driver slots 6 and 7. */
M_API void QX_mark_auto_reboot(QX_dev_t *dev, QX_result_t (*open_hook)(QX_dev_t *dev),
                               void (*done_hook)(QX_dev_t *dev));
M_API void QX_unmark_auto_reboot(QX_dev_t *dev);
M_API void QX_reboot_force_disconnect_cb(QX_result_t result, M_hash_dict_t *dict, void *dev);
M_API void QX_reboot_disconnect_cb(QX_result_t result, M_hash_dict_t *dict, void *dev);
M_API void QX_reboot_retry_cb(QX_result_t result, M_hash_dict_t *dict, void *dev);

/* ---- framing layers ------------------------------------------------------ */

/* Driver callbacks of messaging type 2; each called only when set. */
typedef struct {
    void *data;
    void (*destroy)(QX_dev_t *dev, void *data);
    bool (*add_message)(QX_dev_t *dev, const unsigned char *msg, size_t len);
    void (*record_message)(QX_dev_t *dev);
    M_parser_t *(*get_message)(QX_dev_t *dev);
    bool (*has_read_messages)(QX_dev_t *dev);
    bool (*has_read_messages_pending)(QX_dev_t *dev);
    bool (*has_write_messages)(QX_dev_t *dev);
    void (*set_can_write)(QX_dev_t *dev, bool val);
    void (*clear_pending_messages)(QX_dev_t *dev);
} QX_messaging_funcs_t;

/* Most bytes the ACK/NAK receive path holds for one unfinished frame: an
 * STX not followed by its ETX within this many bytes is dropped as junk. */
#define QX_MESSAGING_FAN_MAX_FRAME 65536

typedef unsigned char *(*QX_messaging_fan_wrap_cb)(QX_dev_t *dev, const unsigned char *payload, size_t len,
                                                   size_t *out_len);
typedef M_parser_frame_error_t (*QX_messaging_fan_unwrap_cb)(QX_dev_t *dev, M_parser_t *parser, M_parser_t **msg,
                                                             uint32_t flags);

/* ACK/NAK framing state (messaging type 3). */
typedef struct {
    unsigned char   *last_frame;        /* 1 */
    int64_t          last_frame_len;    /* 2 */
    M_list_bin_t    *send_queue;        /* 3 */
    M_list_bin_t    *received;          /* 4: payloads and single-0x06 ACK markers */
    int32_t          clear_to_send;     /* 5 */
    int32_t          eot_option;        /* 6 */
    int32_t          can_option;        /* 7 */
    int64_t          max_resends;       /* 8 */
    int64_t          resends;           /* 9 */
    int64_t          resend_interval_ms; /* 10 */
    int32_t          resend_mode;       /* 11: 1 frame again, 2 NAK */
    M_event_timer_t *resend_timer;      /* 12 */
    int32_t          restart_timers;    /* 13 */
    QX_messaging_fan_wrap_cb   wrapper;   /* 14 */
    QX_messaging_fan_unwrap_cb unwrapper; /* 15 */
    /* The newest frame on the line when it went outside the queue and the
     * ACK wait (QX_messaging_fan_write_direct): a NAK then asks for it. */
    unsigned char   *direct_frame;
    int64_t          direct_frame_len;
    int64_t          direct_resends;
} QX_messaging_fan_t;

M_API void QX_messaging_create(QX_dev_t *dev);
M_API void QX_messaging_destroy(QX_dev_t *dev);
M_API bool QX_messaging_add_message(QX_dev_t *dev, const unsigned char *msg, size_t len);
M_API void QX_messaging_record_message(QX_dev_t *dev);
M_API M_parser_t *QX_messaging_get_message(QX_dev_t *dev);
M_API bool QX_messaging_has_read_messages(QX_dev_t *dev);
M_API bool QX_messaging_has_read_messages_pending(QX_dev_t *dev);
M_API bool QX_messaging_has_write_messages(QX_dev_t *dev);
M_API void QX_messaging_set_can_write(QX_dev_t *dev, bool val);
M_API void QX_messaging_clear_pending_messages(QX_dev_t *dev);
/* Makes the resend timer of type 3 on the connection's loop. */
M_API void QX_messaging_setup_timers(M_event_t *event, QX_dev_t *dev);

M_API bool QX_messaging_passthrough_add_message(QX_dev_t *dev, const unsigned char *msg, size_t len);
M_API M_parser_t *QX_messaging_passthrough_get_message(QX_dev_t *dev);
M_API bool QX_messaging_passthrough_has_read_messages(QX_dev_t *dev);
M_API bool QX_messaging_passthrough_has_write_messages(QX_dev_t *dev);
M_API void QX_messaging_passthrough_clear_pending_messages(QX_dev_t *dev);

M_API QX_messaging_fan_t *QX_messaging_fan_create(void);
M_API void QX_messaging_fan_destroy(QX_messaging_fan_t *fan);
M_API bool QX_messaging_fan_add_message(QX_dev_t *dev, const unsigned char *payload, size_t len);
M_API void QX_messaging_fan_write_message(QX_dev_t *dev, bool last);
M_API void QX_messaging_fan_write_last_message(QX_dev_t *dev);
M_API void QX_messaging_fan_write_ack_nak(QX_dev_t *dev, bool ack);
/* Writes a whole frame at once, outside the send queue, the ACK wait and the
 * resends (a driver's own acknowledged messages); a NAK that follows it
 * brings this frame again, not the last queued one. */
M_API void QX_messaging_fan_write_direct(QX_dev_t *dev, const unsigned char *frame, size_t len);
M_API void QX_messaging_fan_record_message(QX_dev_t *dev);
M_API M_parser_t *QX_messaging_fan_get_message(QX_dev_t *dev, bool *ack);
M_API bool QX_messaging_fan_get_ack(QX_dev_t *dev);
M_API bool QX_messaging_fan_has_read_messages(QX_dev_t *dev);
M_API bool QX_messaging_fan_has_read_messages_pending(QX_dev_t *dev);
M_API bool QX_messaging_fan_has_write_messages(QX_dev_t *dev);
M_API void QX_messaging_fan_set_can_write(QX_dev_t *dev, bool val);
M_API void QX_messaging_fan_clear_pending_messages(QX_dev_t *dev);
M_API unsigned char *QX_messaging_fan_default_wrapper(QX_dev_t *dev, const unsigned char *payload, size_t len,
                                                      size_t *out_len) M_MALLOC;
M_API M_parser_frame_error_t QX_messaging_fan_default_unwrapper(QX_dev_t *dev, M_parser_t *parser, M_parser_t **msg,
                                                                uint32_t flags);

/* ---- per-device log ------------------------------------------------------ */

M_API void QX_init_logging(void);
M_API void QX_deinit_logging(void);
M_API QX_log_t *QX_log_create(void);
M_API void QX_log_destroy(QX_log_t *log);
M_API void QX_dev_log(QX_dev_t *dev, uint32_t level, const char *fmt, ...) M_PRINTF(3, 4);
M_API void QX_dev_log_ap(QX_dev_t *dev, uint32_t level, const char *fmt, va_list ap) M_PRINTF(3, 0);
M_API void QX_dev_log_hexdump(QX_dev_t *dev, uint32_t level, const unsigned char *data, size_t len);
/* TLV listings mask card data. */
M_API void QX_dev_log_tlv(QX_dev_t *dev, uint32_t level, const M_hash_dict_t *tlv);
M_API void QX_dev_log_tlv_str(QX_dev_t *dev, uint32_t level, const char *hex);
/* Logs a result dictionary, one "\tkey = value" line per entry; values of
 * the keys on the shared mask list (qz_mask.h) are hidden, chip data ("icc")
 * appears only as the masked tag listing. */
M_API void QX_dev_log_dict(QX_dev_t *dev, uint32_t level, const char *title, const M_hash_dict_t *dict);
M_API void QX_dev_log_op_start(QX_dev_t *dev, const char *name, const char *fmt, ...) M_PRINTF(3, 4);
M_API void QX_dev_log_op_start_result(QX_dev_t *dev, QX_result_t result, bool nested);
M_API void QX_dev_log_op_done(QX_dev_t *dev, QX_result_t result, bool nested);

/* ---- redacted I/O trace ----------------------------------------------------
 * Bytes read from or written to a device reach its log only through here.
 * The driver's feed looks at one chunk (a whole message, several, or a part
 * of one), names the message and marks the bytes a support engineer may
 * see: framing, message type, status codes, lengths, fields that carry no
 * card data. Every byte not marked is written as "**"; a run of 13 to 19
 * digits that passes the Luhn check is hidden even where marked. A device
 * whose driver has no feed shows direction and length only. */
struct QX_trace_view;
typedef struct QX_trace_view QX_trace_view_t;
typedef void (*QX_trace_feed_cb)(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len,
                                 QX_trace_view_t *view);
/* Marks len bytes from offset as shown (clipped to the chunk). */
M_API void QX_trace_view_show(QX_trace_view_t *view, size_t offset, size_t len);
/* Names the message (printable characters, at most 47 kept). */
M_API void QX_trace_view_set_type(QX_trace_view_t *view, const char *type);
/* For messages that travel as STX (0x02), text, ETX (0x03) and check_len
 * check bytes: shows the framing and the control bytes ACK (0x06), NAK
 * (0x15) and EOT (0x04), and asks rule how many leading bytes of each
 * message's text to show (SIZE_MAX: all), the rule naming the message in
 * type. The message names and control names become the chunk's type. Other
 * bytes (such as the rest of a frame begun in an earlier chunk) stay
 * hidden. */
typedef size_t (*QX_trace_msg_rule_cb)(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *text, size_t len,
                                       char *name, size_t name_len);
M_API void QX_trace_view_stx_frames(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len,
                                    QX_trace_view_t *view, size_t check_len, QX_trace_msg_rule_cb rule);
/* The feed QX_trace_io uses for this device (NULL: none). */
M_API void QX_dev_set_trace_feed(QX_dev_t *dev, QX_trace_feed_cb feed);
/* Logs the bytes under level as "heading: type (n bytes)" and the redacted
 * hex dump; type tells the feed the direction. Without a feed nothing is
 * shown. */
M_API void QX_dev_log_io(QX_dev_t *dev, uint32_t level, const char *heading, M_io_trace_type_t type,
                         const unsigned char *data, size_t len, QX_trace_feed_cb feed);

M_API bool QX_dev_logging_enable_file(QX_dev_t *dev, const char *path, uint64_t tags);
M_API bool QX_dev_logging_enable_buffer(QX_dev_t *dev, uint64_t tags, size_t size, uint64_t seconds);
/* Collected text (caller frees) or NULL; the buffer output ends. */
M_API char *QX_dev_logging_get_buffer(QX_dev_t *dev) M_MALLOC;
M_API void QX_dev_logging_enable_console(QX_dev_t *dev, uint64_t tags);
M_API void QX_dev_logging_cancel_file(QX_dev_t *dev);
M_API void QX_dev_logging_cancel_buffer(QX_dev_t *dev);
M_API void QX_dev_logging_cancel_console(QX_dev_t *dev);
M_API void QX_dev_logging_cancel(QX_dev_t *dev);

M_END_IMPORTS

#endif
