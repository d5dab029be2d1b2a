/* Receipt printer driver: Epson (ESC/POS), Star (line mode) and Seiko
 * printers with their cash drawers, and the barcode reader of the Star mPOP.
 * One driver serves device types 9 ("epson_esc"), 10 ("star_line") and 11
 * ("seiko"); it speaks raw printer commands over a pass-through connection.
 *
 * The reply readers are also given as functions over plain bytes so that
 * they can be fuzzed and measured apart from a device handle. */
#ifndef ZORVANE_DEVICES_DRIVERS_ESC_QX_ESC_H
#define ZORVANE_DEVICES_DRIVERS_ESC_QX_ESC_H

#include <quarnix/base.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Printer families. */
enum {
    ESC_FAMILY_EPSON = 1,
    ESC_FAMILY_STAR  = 2,
    ESC_FAMILY_SEIKO = 3
};

/* Private data of a printer handle. */
typedef struct {
    int32_t  family;          /* ESC_FAMILY_* */
    int32_t  model_id;        /* esc_models row id; 0 until identified */
    int64_t  drawer_start_us; /* loop clock when the drawer re-check window began */
    int32_t  drawer_active;   /* a re-check window is running */
    char    *print_text;      /* text of the print in progress (owned) */
    uint64_t print_len;
    int32_t  poll_pause;      /* the barcode poll waits before asking again */
    uint32_t drawer_checks;   /* drawer status checks in the re-check window */
    /* A status reply read so far held no status byte: the failure it means
     * is recorded while the rest of the reply may still come, with what the
     * handle held before it (put back when the status byte arrives). */
    int32_t  status_missing;
    int32_t  status_before_result;
    char    *status_before_error;
    /* The reply in hand is let settle: taken once the line has been quiet
     * for the settle of the moment (settle_mark: the bytes buffered when the
     * last of them came, at settle_from_us on the loop clock), or once
     * ESC_REPLY_CAP_MS passed since its first reply came (settle_first_us)
     * on a line that is never quiet. */
    int32_t  settling;
    uint64_t settle_mark;
    int64_t  settle_from_us;
    int64_t  settle_first_us;
    /* The printer was seen sending status it was not asked for, or replies
     * to one request that do not agree: from then on (on this connection)
     * every reply is let settle for ESC_REPLY_SETTLE_MS. */
    int32_t  stray;
    int64_t  sent_at_us; /* loop clock when the last command went out */
    /* The status check in progress: a reply of it was taken at once, before
     * the printer was seen sending status unasked (check_fast); how often it
     * ran; the request of the last reply
     * taken and that reply, asked again at the check's end; a failure a
     * reply reported, held until that reply is confirmed; what the result
     * held when the check began (put back when the check runs again). */
    int32_t       check_fast;
    int32_t       check_unsure; /* a reply of the check could not be told apart */
    int32_t       check_runs;
    const char   *check_descr;
    int32_t       check_failed;
    unsigned char check_cmd[3];
    const char   *check_item;
    unsigned char check_reply[16];
    size_t        check_reply_len;
    int32_t       check_result;
    char         *check_printer;
    char         *check_drawer;
    char         *check_error;
    /* Text of the last identifying reply taken (the same text again may be
     * a copy of it, sent again ahead of the answer asked for). */
    char     last_frame[64];
} esc_data_t;

/* One row of the model table. */
typedef struct {
    const char *prefix;
    int32_t     family;
    int32_t     model_id;
    const char *name;
    const char *line_len; /* NULL: no recommendation */
} esc_model_t;

/* The twelve model rows, then a terminating row named "(Unknown Model)". */
extern const esc_model_t esc_models[13];

/* Row of the first model of the family whose prefix begins text (ASCII case
 * ignored), or NULL. */
M_API const esc_model_t *esc_model_lookup(int32_t family, const char *text);
/* SM-S230i, SM-T300i, MP-B20 and MP-B30: no drawer, no cutter. */
M_API bool esc_is_handheld(int32_t model_id);
/* Capability mask of an identified model (0x100000 PRINT, 0x2000000
 * BARCODEREAD, 0x4000000 CASHDRAWER). */
M_API uint32_t esc_model_capabilities(int32_t model_id);

/* Pauses of the flows. */
#define ESC_REPLY_TIMEOUT_MS           4000
#define ESC_REPLY_TIMEOUT_BLUETOOTH_MS 8000
/* The Star barcode poll asks again this long after the reader answered
 * that it holds no barcode. */
#define ESC_BARCODE_POLL_PAUSE_MS      100
/* The drawer is re-checked for this long after a kick that left it shut,
 * with this pause between two checks. */
#define ESC_DRAWER_RECHECK_MS          1000
#define ESC_DRAWER_RECHECK_PAUSE_MS    50
/* A reply is taken once the line has been quiet this long (a few byte
 * times): a stale status and the answer behind it, a copy and the answer,
 * come closer together than this and are seen together. */
#define ESC_REPLY_GAP_MS               3
/* Once the printer was seen sending status unasked, a reply is taken once
 * the line has been quiet this long: of the replies that came until then
 * the last is the answer, those in front of it (a stale status, an earlier
 * answer sent again) and noise are dropped. */
#define ESC_REPLY_SETTLE_MS            250
/* A first reply this long after its request (longer on Bluetooth) comes
 * from a printer that is behind its requests (an earlier answer sent again
 * in front of it, a stale status): replies are let settle from then on. */
#define ESC_REPLY_LATE_MS              100
#define ESC_REPLY_LATE_BLUETOOTH_MS    300
/* A line that is never quiet: the reply is taken this long after its first
 * status came (long enough for a stale status well ahead of the answer, or
 * one trickled in a byte at a time, and the settle behind the answer). */
#define ESC_REPLY_CAP_MS               1000
/* A status check whose replies could not be told from stray status runs
 * again, at most this many times in all; then it fails. */
#define ESC_CHECK_RUNS                 3
/* An identifying reply with the text of the last one taken is taken only
 * after this long a quiet: it may be that one sent again, with the answer
 * still to come. */
#define ESC_REPEAT_HOLD_MS             300

/* ---- readers over plain bytes --------------------------------------------- */

typedef enum {
    ESC_READ_WAIT = 0, /* more bytes needed */
    ESC_READ_DONE = 1  /* a reply was found */
} esc_read_t;

/* Framed reply: the data between the end of the first header and the last
 * footer after it (no footer: to the end). WAIT while the header or a
 * footer after it is missing or fewer than min_len bytes follow the header. */
M_API esc_read_t esc_frame_find(const unsigned char *buf, size_t len, const unsigned char *header, size_t header_len,
                                const unsigned char *footer, size_t footer_len, size_t min_len, size_t *data_off,
                                size_t *data_len);
/* Index of the first Epson or Seiko status byte, -1 for none (or another
 * family). */
M_API long esc_status_byte_find(int32_t family, const unsigned char *buf, size_t len);
/* Star automatic-status message: its length (7 to 15) with *start at its
 * first header byte, or 0 for none (yet). */
M_API size_t star_line_status_find(const unsigned char *buf, size_t len, size_t *start);

/* Star barcode reply (ESC GS B 2, 2-byte little-endian count, data). */
typedef enum {
    ESC_BARCODE_WAIT  = 0, /* incomplete */
    ESC_BARCODE_EMPTY = 1, /* the reader holds no barcode (count 0) */
    ESC_BARCODE_READ  = 2  /* out holds the text up to the first CR or LF (at most 255) */
} esc_barcode_t;
M_API esc_barcode_t esc_barcode_reply(const unsigned char *buf, size_t len, char *out, size_t out_size);

/* ---- registry --------------------------------------------------------------- */

M_API bool QX_dev_create_epson_esc(QX_dev_t *dev);
M_API bool QX_dev_create_star_line(QX_dev_t *dev);
M_API bool QX_dev_create_seiko(QX_dev_t *dev);
M_API const char *QX_dev_model_epson_esc(void);
M_API const char *QX_dev_model_star_line(void);
M_API const char *QX_dev_model_seiko(void);
M_API const char *QX_dev_manuf_epson_esc(void);
M_API const char *QX_dev_manuf_star_line(void);
M_API const char *QX_dev_manuf_seiko(void);
M_API QX_mfi_protocols QX_dev_mfi_protocols_epson_esc(void);
M_API QX_mfi_protocols QX_dev_mfi_protocols_star_line(void);
M_API QX_mfi_protocols QX_dev_mfi_protocols_seiko(void);
M_API uint32_t QX_dev_conns_epson_esc(void);
M_API uint32_t QX_dev_conns_star_line(void);
M_API uint32_t QX_dev_conns_seiko(void);
M_API int QX_dev_messaging_type_epson_esc(void);
M_API int QX_dev_messaging_type_star_line(void);
M_API int QX_dev_messaging_type_seiko(void);
M_API uint32_t QX_dev_generic_capabilities_epson_esc(void);
M_API uint32_t QX_dev_generic_capabilities_star_line(void);
M_API uint32_t QX_dev_generic_capabilities_seiko(void);

/* Registers device types 9, 10 and 11. */
M_API bool QX_dev_esc_register(void);

#ifdef __cplusplus
}
#endif

#endif
