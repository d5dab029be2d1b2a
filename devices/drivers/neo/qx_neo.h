/* ID TECH NEO 2 readers (device type 8, "idtech_neo"): the "ViVOtech2"
 * frame, the send and receive primitives, the "NEO" I/O layer that cuts
 * frames into HID reports or BLE writes and joins them back, the driver
 * table, the reader's card data (tag sets, track data, the DFEE23 swipe
 * record), and the open and device flows.
 *
 * Frame (both directions): "ViVOtech2" 0x00, command, sub-command (host to
 * reader) or status (reader to host), data length (16-bit big-endian), data,
 * CRC-16/CCITT-FALSE over everything before it. The host sends the CRC low
 * byte first; either byte order is accepted on receipt. */
#ifndef ZORVANE_DEVICES_DRIVERS_NEO_QX_NEO_H
#define ZORVANE_DEVICES_DRIVERS_NEO_QX_NEO_H

#include "devices/lib/qx_owed.h"

#include <quarnix/base.h>
#include <quarnix/io.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_NEO_DEV_TYPE 8
#define QX_NEO_LAYER_NAME "NEO"

#define NEO_FRAME_PREFIX "ViVOtech2"
#define NEO_FRAME_PREFIX_LEN 9
#define NEO_FRAME_HEADER_LEN 14
#define NEO_FRAME_OVERHEAD 16
/* A length field above this is not a frame. */
#define NEO_FRAME_MAX_DATA 1500
/* Largest whole frame the layer ever holds while joining. */
#define NEO_FRAME_MAX_LEN (NEO_FRAME_MAX_DATA + NEO_FRAME_OVERHEAD)
/* Payload limits on sending. */
#define NEO_SEND_MAX_AR3 1008
#define NEO_SEND_MAX 1484

#define NEO_BLE_SERVICE "0783B03E-8535-B5A0-7140-A304D2495CB7"
#define NEO_BLE_WRITE_CHAR "0783B03E-8535-B5A0-7140-A304D2495CBA"
#define NEO_BLE_NOTIFY_CHAR "0783B03E-8535-B5A0-7140-A304D2495CB8"

/* Operation time-outs of the device flows. */
#define NEO_REQUEST_TIMEOUT_MS 4000
#define NEO_REMOVE_POLL_MS 150
/* "Remove card" gives up after this long with the card still in. */
#define NEO_REMOVE_CARD_MAX_MS 90000
/* How long after a transaction was given up the reader may still send the
 * result of its start, continue or complete: more than the start's own
 * wait for a card (150 s) and the longest one the one-byte start time-out
 * carries (255 s). */
#define NEO_OWED_RESULT_MS 300000

typedef enum {
    NEO_PROTOCOL_UNKNOWN = 0,
    NEO_PROTOCOL_NEO1    = 1,
    NEO_PROTOCOL_NEO2    = 2,
    NEO_PROTOCOL_AR3     = 3,
    NEO_PROTOCOL_NGA     = 4
} neo_protocol_t;

typedef enum {
    NEO_MODEL_UNKNOWN   = 0,
    NEO_MODEL_VP5300    = 1,
    NEO_MODEL_VP6300    = 2,
    NEO_MODEL_VP6800    = 3,
    NEO_MODEL_KIOSKIV   = 4,
    NEO_MODEL_VP3300    = 5,
    NEO_MODEL_VP3300BT  = 6,
    NEO_MODEL_VP3300OEM = 7,
    NEO_MODEL_VP3350BT  = 8,
    NEO_MODEL_VP3600    = 9,
    NEO_MODEL_VP8300    = 10,
    NEO_MODEL_VP8800    = 11
} neo_model_t;

/* Driver private data. */
typedef struct {
    int32_t       model;
    int32_t       protocol;
    M_list_str_t *work_list;
    M_list_str_t *aid_list;
    int32_t       mastercard;
    int32_t       refund_decline;
    /* The reader's transaction was reset after the failed step already
     * (the reset is sent once per step). */
    int32_t       reset_sent;
    /* The configuration records leave out the load identifier (9F4E): it
     * goes only with the record that ends a load. */
    int32_t       omit_loadid;
    /* "Remove card": when the wait began (loop clock, ms). */
    uint64_t      remove_started_ms;
    /* The chip result the reader owes the transaction under way (the start,
     * the continue or the complete whose request went and whose result no
     * wait took), whether the reader showed a card in the start (seated at
     * the reader status, inserted at a tap start, a display other than a
     * card prompt, an acknowledgement: a start given up while the reader
     * only waited for a card owes no result), what ties results to the
     * transaction (the amount, the card's counter 9F36 and the reader's
     * unpredictable number 9F37 as its card data first named them), and the
     * result of a transaction given up that the reader may still send: a
     * result that carries nothing to tie it cannot be told from that one
     * while it stands. */
    QX_owed_t     owed;
} neo_data_t;

/* Parameter-store keys (the device's driver store). */
enum {
    NEO_KEY_TXN_OPEN     = 3,
    NEO_KEY_TRANTYPE     = 4,
    NEO_KEY_AMOUNT       = 5,
    NEO_KEY_QUICK_REMOVE = 7,
    NEO_KEY_IFACES       = 8,
    NEO_KEY_TIMEOUT_MS   = 9,
    NEO_KEY_CARD_IFACE   = 10,
    NEO_KEY_HOST_ICC     = 11,
    NEO_KEY_OFFLINE      = 12
};

/* ---- names and tables ------------------------------------------------------ */

M_API const char *neo_cmd_to_string(uint32_t command);
M_API const char *neo_stat_to_string(QX_dev_t *dev, uint8_t command, uint8_t status);
M_API QX_result_t neo_stat_to_result(uint8_t command, uint8_t status);
M_API const char *neo_model_to_string(int model);
M_API int neo_model_to_protocol(int model);
M_API const char *neo_protocol_to_string(int protocol);
M_API bool neo_is_cless_only(QX_dev_t *dev);
M_API neo_data_t *neo_data(QX_dev_t *dev);
M_API int neo_protocol(QX_dev_t *dev);
M_API int neo_model(QX_dev_t *dev);

/* ---- frame --------------------------------------------------------------- */

/* The CRC of a frame's bytes. */
M_API uint16_t neo_crc(const unsigned char *data, size_t len);
/* Appends one whole frame (CRC low byte first). False when the payload is
 * longer than max_data. */
M_API bool neo_frame_build(M_buf_t *out, uint16_t command, const unsigned char *data, size_t len, size_t max_data);
/* The I/O trace's redaction feed: each frame's header (prefix, command,
 * sub-command or status, length) and CRC; its data only for the commands
 * that carry none of the card's (versions, serial number, ping, battery). */
M_API void neo_trace_feed(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len,
                          QX_trace_view_t *view);

/* Send primitives: NEXT when queued, ERROR otherwise (result and "error"
 * set). */
M_API M_state_machine_status_t neo_send(QX_dev_t *dev, uint16_t command, const unsigned char *data, size_t len,
                                        const char *description);
M_API M_state_machine_status_t neo_send_hex(QX_dev_t *dev, uint16_t command, const char *hex,
                                            const char *description);
M_API M_state_machine_status_t neo_send_buf(QX_dev_t *dev, uint16_t command, M_buf_t *buf, const char *description);
M_API M_state_machine_status_t neo_send_request(QX_dev_t *dev, uint16_t command, const char *description);

/* Receive primitives on the device's read parser. *data (when asked) is the
 * caller's to destroy. */
M_API M_state_machine_status_t neo_receive(QX_dev_t *dev, uint8_t expected, uint8_t *command, uint8_t *status,
                                           M_parser_t **data, const char *description);
M_API M_state_machine_status_t neo_receive_strict(QX_dev_t *dev, uint8_t expected, M_parser_t **data,
                                                  const char *description);

/* ---- I/O layer ------------------------------------------------------------- */

M_API bool neo_add_io_layer(M_io_t *io, uint32_t conn_type);
/* Bytes the layer holds (reports, joins, whole frames, writes). */
M_API size_t neo_io_layer_held(M_io_t *io);

/* ---- driver ---------------------------------------------------------------- */

M_API bool QX_dev_neo_register(void);
M_API bool QX_dev_create_neo(QX_dev_t *dev);
M_API const char *QX_dev_model_neo(void);
M_API const char *QX_dev_manuf_neo(void);
M_API uint32_t QX_dev_conns_neo(void);
M_API int QX_dev_messaging_type_neo(void);
M_API uint32_t QX_dev_generic_capabilities_neo(void);
M_API const QX_hid_ids *QX_dev_hid_ids_neo(void);
M_API QX_service_uuids QX_dev_ble_uuids_neo(void);

/* The failure routine: result (unless NONE), "error" (when fmt is not
 * empty) and the INFO line "NEO error message: %s". */
M_API void neo_log_error(QX_dev_t *dev, QX_result_t result, const char *fmt, ...) M_PRINTF(3, 4);
M_API void neo_clear_state(QX_dev_t *dev, bool all);
M_API char *neo_get_cless_limit(QX_dev_t *dev, const char *aid) M_MALLOC;

/* The outcome of a transaction step from the reader's tags: DFEE02 (or
 * FFEE1F) for the contactless interface (4), DFEE25 for the others. True on
 * success; otherwise the result and "error" are set. *code (optional) gets
 * the EMV result code of DFEE25 (0 otherwise). */
M_API bool neo_check_result(QX_dev_t *dev, uint32_t iface, M_hash_dict_t *reader, uint16_t *code);

/* ---- card data ------------------------------------------------------------- */

M_API bool neo_tlv_read_tlvs(QX_dev_t *dev, const unsigned char *data, size_t len, M_hash_dict_t **card,
                             M_hash_dict_t **reader, char *error, size_t error_size);
M_API bool neo_tlv_read_tlvs_hex(QX_dev_t *dev, const char *hex, size_t len, M_hash_dict_t **card,
                                 M_hash_dict_t **reader, char *error, size_t error_size);
M_API char *neo_tlv_write_tlvs_hex(const M_hash_dict_t *dict, const char *tags, char *error, size_t error_size)
    M_MALLOC;
M_API unsigned char *neo_tlv_write_tlvs_bin(const M_hash_dict_t *dict, const char *tags, size_t *out_len,
                                            char *error, size_t error_size) M_MALLOC;
M_API bool neo_tlv_add_len_buf(M_buf_t *buf, size_t len, bool as_hex, char *error, size_t error_size);
M_API unsigned char *neo_tlv_build_tlv_bin(const char *tag, const unsigned char *value, size_t value_len,
                                           size_t *out_len, char *error, size_t error_size) M_MALLOC;
M_API unsigned char *neo_tlv_build_tlv_hex(const char *tag, const char *value, size_t *out_len, char *error,
                                           size_t error_size) M_MALLOC;
M_API unsigned char *neo_tlv_build_tlv_num(const char *tag, uint64_t number, size_t width, size_t *out_len,
                                           char *error, size_t error_size) M_MALLOC;
M_API unsigned char *neo_tlv_build_tlv_money(const char *tag, const char *amount, size_t width, size_t *out_len,
                                             char *error, size_t error_size) M_MALLOC;
M_API void neo_read_attribution(QX_dev_t *dev, uint8_t attribution, uint32_t *iface, bool *msd);
/* The track text of a DFEE23 record (hex), or NULL with the error set. */
M_API char *neo_msr_read(QX_dev_t *dev, const char *hex, char *error, size_t error_size) M_MALLOC;

/* The minimum firmware check of the open: true when the installed version
 * is new enough (or the model has no minimum); otherwise false with
 * VERSIONNOTSUPPORTED and "error" set. */
M_API bool neo_check_min_fw(QX_dev_t *dev, const char *installed);

/* ---- configuration records ------------------------------------------------ */

/* The binary TLVs of one configuration table (type 1 magnetic-stripe
 * contact, 2 magnetic-stripe contactless, 3 contact defaults, 4 contact AID,
 * 5 contactless defaults or group, 6 Mastercard group, 7 Amex group, 8
 * Discover group, 9 contactless AID) for an AID (or none) and a group number
 * (0, or 0xE0 + n), in row order; the caller frees them. NULL with the error
 * set when a value cannot be built or nothing is left to load. */
M_API unsigned char *neo_load_table(QX_dev_t *dev, const char *aid, uint8_t group, int type, size_t *out_len,
                                    size_t *out_count, char *error, size_t error_size) M_MALLOC;

/* ---- flows ----------------------------------------------------------------- */

M_API M_state_machine_t *neo_flow_open(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_ping(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_reboot(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_remove_card(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_emv_cancel(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_emv_begin(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_emv_start(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_emv_continue(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_emv_complete(void) M_MALLOC;
M_API M_state_machine_t *neo_flow_load(void) M_MALLOC;

#ifdef __cplusplus
}
#endif

#endif
