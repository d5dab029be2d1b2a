/* Ingenico RBA and UPP PIN-pad drivers: message layer, chunked uploads and
 * print jobs, data codecs and the vector-signature decoder. RBA and UPP share
 * one source; the UPP names below call it with the UPP variant. */
#ifndef ZORVANE_DEVICES_DRIVERS_RBA_QX_RBA_H
#define ZORVANE_DEVICES_DRIVERS_RBA_QX_RBA_H

#include "devices/lib/qx_owed.h"

#include <quarnix/formats.h>
#include <zorvane/bilevel.h>
#include <zorvane/qx_dev.h>
#include <zorvane/qx_life.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Driver parameter-store keys (the device's driver store). The UPP driver
 * uses the same numbers; QX_UPP_PARAM_* names the two keys of its own. */
enum {
    QX_RBA_PARAM_RESET_ACKED    = 1,  /* the open-time reset saw an ACK without its reply */
    QX_RBA_PARAM_SETTING_ROW    = 2,  /* variables requested by the settings read */
    QX_RBA_PARAM_DATETIME       = 3,  /* time stamp of the set-date-time operation */
    QX_RBA_PARAM_LANG_CHANGED   = 4,  /* chip data changed the device's current language */
    QX_RBA_PARAM_TRANTYPE       = 5,  /* device transaction type 1 to 10 */
    QX_RBA_PARAM_POLE_SET       = 6,  /* the payment's type and amount pole line was sent */
    QX_RBA_PARAM_AMOUNT         = 7,  /* amount in cents */
    QX_RBA_PARAM_INTERFACES     = 8,  /* 1 stripe, 2 contact chip, 4 contactless */
    QX_RBA_PARAM_TIMEOUT        = 9,  /* card-entry wait in ms */
    QX_RBA_PARAM_ISDEBIT        = 10, /* the cardholder's account is debit */
    QX_RBA_PARAM_QUICK_REMOVE   = 12, /* completion sends the decline code */
    QX_RBA_PARAM_QUICK_CHIP     = 13, /* the terminal reported a quick-chip card entry */
    QX_RBA_PARAM_COMPLETE_ICC   = 14, /* TLV hex handed to EMV completion */
    QX_RBA_PARAM_UNABLE_ONLINE  = 15, /* completion without a host answer */
    QX_RBA_PARAM_CARD_WAIT      = 16, /* the terminal is prompting for a card */
    QX_RBA_PARAM_CLESS          = 17, /* the chip card was read contactless */
    QX_RBA_PARAM_EMV_ACTIVE     = 18, /* an EMV transaction is open on the terminal */
    QX_RBA_PARAM_ICC            = 19, /* chip data of the open EMV transaction */
    QX_RBA_PARAM_EMV_STOP       = 20, /* an EMV stop was sent */
    QX_RBA_PARAM_POLE_VAR       = 21, /* pole variable number for "28." */
    QX_RBA_PARAM_POLE_TEXT      = 22, /* pole text waiting to be sent */
    QX_RBA_PARAM_KEYED_VERIFY   = 23, /* keyed prompts: 1 expiry, 2 CVV, 4 ZIP */
    QX_RBA_PARAM_PIN_ACCOUNT    = 24,
    QX_RBA_PARAM_PIN_TYPE       = 25,
    QX_RBA_PARAM_INPUT_TYPE     = 26,
    QX_RBA_PARAM_CARDCLASS      = 27,
    QX_RBA_PARAM_AMOUNT_PRESETS = 28, /* M_list_u64_t (owned copy) */
    QX_RBA_PARAM_AMOUNT_KIND    = 29,
    QX_RBA_PARAM_AMOUNT_OTHER   = 30,
    QX_RBA_PARAM_LIST_ITEMS     = 31, /* M_list_str_t (owned copy) */
    QX_RBA_PARAM_CLPR           = 32, /* the contactless XML being built is the CLPR one */
    QX_RBA_PARAM_FORM_INDEX     = 33,
    QX_RBA_PARAM_FORM_LIST      = 34,
    QX_RBA_PARAM_CHUNK          = 35, /* upload chunk counter, print started flag */
    QX_RBA_PARAM_DATA           = 36, /* parser with the bytes still to send (owned) */
    QX_RBA_PARAM_SIG_BLOCKS     = 37,
    QX_RBA_PARAM_SIG_BLOCK      = 38,
    QX_RBA_PARAM_SIG_DATA       = 39, /* M_buf_t (owned) */
    QX_RBA_PARAM_E2E_DICT       = 40, /* M_hash_dict_t (owned) */
    QX_RBA_PARAM_FULL           = 41, /* full load, or forced E2E reload */
    QX_RBA_PARAM_MAC_KEY        = 42,
    QX_RBA_PARAM_MAC_DATA       = 43,
    QX_RBA_PARAM_MAC            = 44,
    QX_RBA_PARAM_TEXT           = 45, /* text, title or message to show */
    QX_RBA_PARAM_TEXT_LONG      = 46,
    QX_RBA_PARAM_FILENAME       = 47, /* device file name, until the first chunk is sent */
    QX_RBA_PARAM_FILE_OGZ       = 48,
    QX_RBA_PARAM_FILE_PACKAGE   = 49,
    QX_RBA_PARAM_FILE_TGZ       = 50,
    QX_RBA_PARAM_RESET_SENT     = 51, /* the open-time reset sent "00.0000" */
    QX_UPP_PARAM_CARDTYPE       = 52, /* card type for the approval screen */
    QX_UPP_PARAM_APPROVAL_DELAY = 53, /* approval text time in ms */
    QX_RBA_PARAM_UPLOAD_NAME    = 54, /* device file name of the running upload (for its texts) */
    QX_RBA_PARAM_UPLOAD_END     = 55  /* loop-clock ms at which the upload's final wait ends */
};

/* Private data of both drivers (zero-filled at creation). */
typedef struct {
    int32_t  model;
    uint32_t firmware;
    int32_t  opened;
    int32_t  enc_type;
    int32_t  can_trans;
    uint64_t remove_card_polls;
    M_event_timer_t *pole_timer;
    /* The chip result the terminal owes the open chip transaction (its
     * first result "33.03" or an offline "33.05", or its final "33.05"
     * after the host's answer), what ties results to it, and the result a
     * transaction given up with a result due may still send. */
    QX_owed_t owed;
    /* The terminal was told to end its chip transaction (a cancel or a
     * reset) since the last card read; and the transaction whose result is
     * owed may still be open on the terminal (given up without that), so
     * that an amount given the terminal before the next card read may be
     * taken into it. */
    uint32_t stop_sent;
    uint32_t owed_open;
} QX_dev_rba_t;
typedef QX_dev_rba_t QX_dev_upp_t;

/* ---- message layer ------------------------------------------------------ */
M_API M_parser_t *QX_dev_rba_get_message(QX_dev_t *dev, int64_t *id, bool *acked);
M_API M_parser_t *QX_dev_rba_get_response(QX_dev_t *dev, int64_t wanted, bool *acked);
M_API bool        QX_dev_rba_get_ack(QX_dev_t *dev);
M_API void        QX_rba_log_unexpected_response(QX_dev_t *dev, int64_t id, size_t length, bool sub);
M_API M_parser_t *QX_dev_upp_get_message(QX_dev_t *dev, int64_t *id, bool *acked);
M_API M_parser_t *QX_dev_upp_get_response(QX_dev_t *dev, int64_t wanted, bool *acked);
M_API bool        QX_dev_upp_get_ack(QX_dev_t *dev);
M_API void        QX_upp_log_unexpected_response(QX_dev_t *dev, int64_t id, size_t length, bool sub);

/* 8-bit escape of file data (a new parser, caller destroys). */
M_API M_parser_t *QX_dev_rba_encode_8bit(const unsigned char *bytes, size_t length);
M_API M_parser_t *QX_dev_upp_encode_8bit(const unsigned char *bytes, size_t length);

/* File upload in "62." chunks and printing in "91." chunks. The add routines
 * queue one chunk and return 0 while data remain, 1 when all are sent. */
M_API bool QX_dev_rba_prepare_file_upload_data(QX_dev_t *dev, const unsigned char *bytes, size_t length,
                                               const char *name);
M_API int  QX_dev_rba_add_file_upload_message(QX_dev_t *dev);
M_API bool QX_dev_rba_prepare_print_data(QX_dev_t *dev, const unsigned char *bytes, size_t length);
M_API int  QX_dev_rba_add_print_message(QX_dev_t *dev);
M_API bool QX_dev_upp_prepare_file_upload_data(QX_dev_t *dev, const unsigned char *bytes, size_t length,
                                               const char *name);
M_API int  QX_dev_upp_add_file_upload_message(QX_dev_t *dev);
M_API bool QX_dev_upp_prepare_print_data(QX_dev_t *dev, const unsigned char *bytes, size_t length);
M_API int  QX_dev_upp_add_print_message(QX_dev_t *dev);

/* Adds the "INGENICOHID" layer (report framing of the RBA USB HID link) on
 * top of a HID io object. */
M_API bool QX_dev_rba_setup_io_hid(M_io_t *io);

/* ---- codecs ------------------------------------------------------------- */
/* Encodes the requested tags ("9F02|*9F26|..."; "*" marks a required tag) of
 * a hex TLV text as a tag list. NULL with err set on failure. */
M_API char *QX_dev_rba_tlv_to_rba_tags(const char *tlv_hex, const char *tag_list, size_t *length, char *err,
                                       size_t err_len);
M_API char *QX_dev_upp_tlv_to_upp_tags(const char *tlv_hex, const char *tag_list, size_t *length, char *err,
                                       size_t err_len);

/* Decodes the terminal's tag list (the parser after the message header)
 * into a new hex TLV text; fills the result dictionary ("accounttype",
 * "language", "pinbypass", card-data keys). Returns SUCCESS, a status code
 * from D1003/D1010 (the TLV text still set, the status text in err) or
 * DEVICE_ERROR with the parse failure in err. */
M_API QX_result_t QX_dev_rba_tags_to_tlv(QX_dev_t *dev, M_parser_t *data, char **tlv_text, uint32_t *cvm_flags,
                                         bool cless_post, char *err, size_t err_len);
M_API QX_result_t QX_dev_upp_tags_to_tlv(QX_dev_t *dev, M_parser_t *data, char **tlv_text, uint32_t *cvm_flags,
                                         bool cless_post, char *err, size_t err_len);
M_API QX_result_t QX_dev_rba_tags_parse_enc(QX_dev_t *dev, M_parser_t *data, char *err, size_t err_len);
M_API QX_result_t QX_dev_upp_tags_parse_enc(QX_dev_t *dev, M_parser_t *data, char *err, size_t err_len);
M_API bool  QX_dev_rba_parse_enc(QX_dev_t *dev, const char *block, const char *masked_track1,
                                 const char *masked_track2, char *err, size_t err_len);
/* The UPP form: encryption type 6 (On-Guard SDE) is read like 5. */
M_API bool  QX_dev_upp_parse_enc(QX_dev_t *dev, const char *block, const char *masked_track1,
                                 const char *masked_track2, char *err, size_t err_len);
/* On-Guard card data (swipe: track data, else keyed entry): the masked
 * image with the encrypted block ("e_trackdata"/"e_account", "e_id"), or
 * the clear forms ("trackdata", "account", "expdate"). False with the
 * reason in err. */
M_API bool  QX_dev_rba_parse_enc_onguard(QX_dev_t *dev, const char *data, bool swipe, char *err, size_t err_len);
M_API bool  QX_dev_upp_parse_enc_onguard(QX_dev_t *dev, const char *data, bool swipe, char *err, size_t err_len);
M_API bool  QX_dev_rba_parse_enc_onguard_unenc_keyed_non_onguard_unenc(QX_dev_t *dev, const char *data, char *err,
                                                                      size_t err_len);
M_API bool  QX_dev_rba_parse_enc_onguard_unenc_swipe_non_onguard_unenc(QX_dev_t *dev, const char *data, char *err,
                                                                      size_t err_len);
M_API char *QX_dev_rba_join_masked(const char *track1, const char *track2, const char *encrypted);

/* A caller's text that goes inside a message: false when it holds STX, ETX,
 * FS or GS (which would end the frame or a field early). */
M_API bool QX_dev_rba_text_is_safe(const char *text);

/* Pole message "28.90000104<text>", or "15.8" for an empty text; new text. */
M_API char *QX_dev_rba_pole_message(const char *text);

/* Zero-padded value for the configuration XML leaves (buf of 32 bytes). */
M_API bool QX_dev_rba_format_zero(char *buf, const char *value, const char *dflt, size_t width);
M_API bool QX_dev_upp_format_zero(char *buf, const char *value, const char *dflt, size_t width);
/* Appends <node tag="...">value</node> to parent; an amount ("50.00") is
 * written in hundredths. False (nothing added) when the value cannot be
 * formatted. */
M_API bool QX_dev_rba_add_xml_node(M_xml_node_t *parent, const char *value, const char *dflt, size_t width,
                                   const char *tag, bool is_amount);
M_API bool QX_dev_upp_add_xml_node(M_xml_node_t *parent, const char *value, const char *dflt, size_t width,
                                   const char *tag, bool is_amount);

/* The same with the value of an EMV field of the device's load data
 * (QX_load_get_emvfield of aid, field and interface). */
M_API bool QX_dev_rba_add_xml_node_field(QX_dev_t *dev, M_xml_node_t *parent, uint64_t field, const char *aid,
                                         const char *dflt, size_t width, const char *tag, bool is_amount, int iface);
M_API bool QX_dev_upp_add_xml_node_field(QX_dev_t *dev, M_xml_node_t *parent, uint64_t field, const char *aid,
                                         const char *dflt, size_t width, const char *tag, bool is_amount, int iface);
/* Puts the text between the first two "^" of a track 1 under
 * "cardholdername" in the result dictionary when it is not empty. */
M_API void QX_dev_rba_extract_cardholdername(QX_dev_t *dev, const char *track1);
M_API void QX_dev_upp_extract_cardholdername(QX_dev_t *dev, const char *track1);
/* Pole line of the payment: the translated transaction type (key 5) and
 * " $" with the amount (key 7); NULL for a non-financial type or when
 * empty. New text. */
M_API char *QX_dev_rba_gen_type_amount_message(QX_dev_t *dev);
M_API char *QX_dev_upp_gen_type_amount_message(QX_dev_t *dev);

/* ---- core tables -------------------------------------------------------- */
/* Model bit from the terminal's model text (leading blanks skipped; 0 when
 * unknown). */
M_API int32_t  QX_rba_model_from_str(const char *text);
M_API int32_t  QX_upp_model_from_str(const char *text);
M_API bool     QX_dev_rba_can_pole_model(int32_t model);
M_API bool     QX_dev_upp_can_pole_model(int32_t model);
/* Capability mask of a model (RBA also by firmware). */
M_API uint32_t QX_dev_rba_caps_for(int32_t model, uint32_t firmware);
M_API uint32_t QX_dev_upp_caps_for(int32_t model);
M_API bool     QX_dev_rba_version_is_supported(uint32_t firmware);
M_API bool     QX_dev_upp_version_is_supported(uint32_t firmware);
M_API bool     QX_dev_rba_version_can_run_trans(uint32_t firmware);
M_API bool     QX_dev_upp_version_can_run_trans(uint32_t firmware);
/* The "loa" CSV for a kernel version (new text) or NULL when unsupported. */
M_API char    *QX_dev_rba_loa_table(uint32_t kernel, int32_t model);
M_API char    *QX_dev_upp_loa_table(uint32_t kernel, int32_t model);
/* Appends the "13." amount message of the operation (transaction type key
 * 5, amount key 7; an amount of 0 becomes the quick-chip placeholder where
 * the type asks for it); false with INVALIDUSE set for type 0. */
M_API bool     QX_dev_rba_format_amount_message(QX_dev_t *dev, M_buf_t *buf);
M_API bool     QX_dev_upp_format_amount_message(QX_dev_t *dev, M_buf_t *buf);
/* On a model with a pole display stores the type and amount line under key
 * 22 and the pole variable 120 under key 21; false for other models. */
M_API bool     QX_dev_rba_gen_pole_message(QX_dev_t *dev);
M_API bool     QX_dev_upp_gen_pole_message(QX_dev_t *dev);
/* The language of the first two characters of code: when it differs from
 * the device's current language, key 4 is set, the two characters go under
 * "language" in the result and the language becomes current. */
M_API void     QX_dev_upp_set_lang_from_str(QX_dev_t *dev, const char *code);

/* Pole display: stores the text and sends it from a zero-delay timer beside
 * any running operation. FUNCNOTSUPPORTED without a pole display, INVALIDUSE
 * for a text holding STX, ETX, FS or GS (nothing stored or sent). */
M_API QX_result_t QX_dev_rba_update_pole(QX_dev_t *dev, const char *text);
M_API void        QX_dev_rba_update_pole_cb(QX_dev_t *dev);

/* MAC data as the MAC-generate slot stores it (new text), NULL for empty
 * data, enhanced data that are not a JSON array of objects, or an encrypted
 * piece of an unknown type (INVALIDUSE for the caller). */
M_API char *QX_dev_rba_mac_data(QX_dev_t *dev, const char *data, bool enhanced);
M_API char *QX_dev_upp_mac_data(QX_dev_t *dev, const char *data, bool enhanced);

/* ---- driver ------------------------------------------------------------- */
/* Creation (QX_create for device types 1 and 2): private data, driver
 * table, reconnect, serial and ACK-wait settings. */
M_API bool QX_dev_create_rba(QX_dev_t *dev);
M_API bool QX_dev_create_upp(QX_dev_t *dev);
/* Registers the RBA (type 1) and UPP (type 2) descriptors with the
 * framework's type registry. */
M_API bool QX_dev_rba_register(void);
M_API bool QX_dev_upp_register(void);

/* Type descriptors. */
M_API const char      *QX_dev_model_rba(void);
M_API const char      *QX_dev_model_upp(void);
M_API const char      *QX_dev_manuf_rba(void);
M_API const char      *QX_dev_manuf_upp(void);
M_API uint32_t         QX_dev_conns_rba(void);
M_API uint32_t         QX_dev_conns_upp(void);
M_API uint32_t         QX_dev_generic_capabilities_rba(void);
M_API uint32_t         QX_dev_generic_capabilities_upp(void);
M_API int              QX_dev_messaging_type_rba(void);
M_API int              QX_dev_messaging_type_upp(void);
M_API const QX_hid_ids *QX_dev_hid_ids_rba(void);
M_API QX_service_uuids QX_dev_bluetooth_uuids_rba(void);
M_API QX_service_uuids QX_dev_bluetooth_uuids_upp(void);
M_API QX_mfi_protocols QX_dev_mfi_protocols_rba(void);
M_API QX_mfi_protocols QX_dev_mfi_protocols_upp(void);

/* The drivers' one failure routine: result code, and with a text "error" in
 * the result dictionary and the INFO line "RBA error message: %s" ("UPP
 * error message: %s"). */
M_API void QX_dev_rba_set_result(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);
M_API void QX_dev_upp_set_result(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);
/* Parameter store clearing: partial, or full (also the EMV keys 4, 5, 17,
 * 18, 19); persist removes keys 6, 12 and 13. */
M_API void QX_dev_rba_clear_state(QX_dev_t *dev, bool full);
M_API void QX_dev_upp_clear_state(QX_dev_t *dev, bool full);
M_API void QX_dev_rba_clear_state_persist(QX_dev_t *dev);
M_API void QX_dev_upp_clear_state_persist(QX_dev_t *dev);
/* Firmware number of the terminal's version text (RBA "2310", UPP
 * "11.18.05-0012"); out (16 bytes, may be NULL) gets its six-digit text. 0
 * when it cannot be read. */
M_API uint32_t QX_dev_rba_version_from_str(const char *version, bool upp, char out[16]);
/* Key:value pieces of an E2E package ("a:b|c:d"); NULL for an empty text. */
M_API M_hash_dict_t *QX_dev_rba_parse_e2e_package(const char *package);

/* Per-device abilities (by the model the device information read). */
M_API uint32_t QX_dev_rba_caps(QX_dev_t *dev);
M_API uint32_t QX_dev_upp_caps(QX_dev_t *dev);
M_API bool     QX_dev_rba_can_pole(QX_dev_t *dev);
M_API bool     QX_dev_upp_can_pole(QX_dev_t *dev);
M_API bool     QX_dev_rba_has_touch_screen(QX_dev_t *dev);
M_API bool     QX_dev_upp_has_touch_screen(QX_dev_t *dev);
M_API uint32_t QX_dev_rba_num_buttons(QX_dev_t *dev);
M_API uint32_t QX_dev_upp_num_buttons(QX_dev_t *dev);
M_API bool     QX_dev_upp_can_video(QX_dev_t *dev);
M_API bool     QX_dev_rba_can_emv_cless(QX_dev_t *dev);
M_API bool     QX_dev_upp_can_emv_cless(QX_dev_t *dev);

/* ---- vector signature decoder ------------------------------------------- */
typedef struct {
    M_parser_t *parser;
    int32_t     x;
    int32_t     y;
    float       last_x;
    float       last_y;
    float       scale_x;
    float       scale_y;
    int32_t     offset_x;
    int32_t     offset_y;
    int32_t     pen_up;
} QX_rba_sig;
typedef QX_rba_sig QX_upp_sig;

M_API QX_rba_sig *QX_rba_sig_create(M_parser_t *parser);
M_API void        QX_rba_sig_destroy(QX_rba_sig *sig);
M_API float       QX_rba_sig_aspect(const QX_rba_sig *sig);
M_API float       QX_rba_sig_norm_pen(const QX_rba_sig *sig);
M_API bool        QX_rba_sig_seg_cb(float *x0, float *y0, float *x1, float *y1, void *sig);
/* The segments of QX_rba_sig_seg_cb, up to max at a time into segs: their
 * number, 0 at the end. The fields are left as after as many callbacks. */
M_API size_t      QX_rba_sig_segs(QX_rba_sig *sig, QX_sigcap_segment_t *segs, size_t max);
M_API QX_upp_sig *QX_upp_sig_create(M_parser_t *parser);
M_API void        QX_upp_sig_destroy(QX_upp_sig *sig);
M_API float       QX_upp_sig_aspect(const QX_upp_sig *sig);
M_API float       QX_upp_sig_norm_pen(const QX_upp_sig *sig);
M_API bool        QX_upp_sig_seg_cb(float *x0, float *y0, float *x1, float *y1, void *sig);

#ifdef __cplusplus
}
#endif

#endif
