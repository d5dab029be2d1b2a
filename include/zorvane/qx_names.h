/* Device framework vocabulary: names of device result codes, device types,
 * connection types, languages, log levels, card interfaces, keyed-entry
 * verify fields, PIN, input and card types, external-selection kinds and EMV
 * status codes, and the device display texts in English, French, Spanish,
 * German and Italian.
 *
 * Every name function returns a constant text except QX_conns_to_string
 * (free with M_free). The display-text tables are built once by
 * QX_init_translations (or on first lookup) and then only read. */
#ifndef ZORVANE_QX_NAMES_H
#define ZORVANE_QX_NAMES_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef enum {
    QX_RESULT_NONE                  = 0,
    QX_RESULT_SUCCESS               = 1,
    QX_RESULT_FUNCNOTSUPPORTED      = 2,
    QX_RESULT_CANNOTRUN             = 3,
    QX_RESULT_VERSIONNOTSUPPORTED   = 4,
    QX_RESULT_INVALIDUSE            = 5,
    QX_RESULT_PARAMNOTSUPPORTED     = 6,
    QX_RESULT_NOTFOUND              = 7,
    QX_RESULT_OPRUNNING             = 8,
    QX_RESULT_NOTOPEN               = 9,
    QX_RESULT_ALREADYOPEN           = 10,
    QX_RESULT_MUSTREBOOT            = 11,
    QX_RESULT_GENERICFAIL           = 12,
    QX_RESULT_DEVICECONNUNSUPPORTED = 13,
    QX_RESULT_DEVICE_SWAPPED        = 14,
    QX_RESULT_DEVICE_UNSUPPORTED    = 15,
    QX_RESULT_DEVICE_ERROR          = 16,
    QX_RESULT_DEVICE_DISCONNECTED   = 17,
    QX_RESULT_DECLINE               = 18,
    QX_RESULT_CANCEL                = 19,
    QX_RESULT_CORRECTION            = 20,
    QX_RESULT_TIMEOUT               = 21,
    QX_RESULT_BADREAD               = 22,
    QX_RESULT_MACFAILURE            = 23,
    QX_RESULT_BADPIN                = 24,
    QX_RESULT_CARDDECLINE           = 25,
    QX_RESULT_CARDREMOVED           = 26,
    QX_RESULT_EXPIRED               = 27,
    QX_RESULT_CARDAPPBLOCKED        = 28,
    QX_RESULT_UNSUPPORTEDCARD       = 29,
    QX_RESULT_CHIPCARDSWIPED        = 30,
    QX_RESULT_CHIPINACCESSIBLE      = 31,
    QX_RESULT_FAILURE_ICC           = 32,
    QX_RESULT_FAILURE_CLESS         = 33,
    QX_RESULT_FAILURE_CLESS_2PCARD  = 34,
    QX_RESULT_CLESS_OVERLIMIT       = 35,
    QX_RESULT_DEVICENOTLOADED       = 36,
    QX_RESULT_NOPAPER               = 37,
    QX_RESULT_PAPERJAM              = 38
} QX_result_t;

/* Connection type bits. */
typedef enum {
    QX_CONN_NONE      = 0,
    QX_CONN_HID       = 0x1,
    QX_CONN_SERIAL    = 0x2,
    QX_CONN_BLUETOOTH = 0x4,
    QX_CONN_BLE       = 0x8,
    QX_CONN_BLESRV    = 0x10,
    QX_CONN_MFI       = 0x20,
    QX_CONN_IP        = 0x40,
    QX_CONN_TLS       = 0x80,
    QX_CONN_IPCLIENT  = 0x100,
    QX_CONN_SDK       = 0x200
} QX_conn_t;

/* Languages. */
typedef enum {
    QX_LANG_ENGLISH = 0,
    QX_LANG_FRENCH  = 1,
    QX_LANG_SPANISH = 2,
    QX_LANG_GERMAN  = 3,
    QX_LANG_ITALIAN = 4
} QX_lang_t;

/* Card interface bits. */
typedef enum {
    QX_INTERFACE_MSR         = 1,
    QX_INTERFACE_CONTACT     = 2,
    QX_INTERFACE_CONTACTLESS = 4
} QX_interface_t;

M_API const char *QX_result_to_str(int result);
/* 1 to 15; QX_dev_type_from_string ignores case and gives 0 for others. */
M_API const char *QX_dev_type_to_str(int type);
M_API int QX_dev_type_from_string(const char *str);
M_API const char *QX_conn_to_string(uint32_t type);
/* Names of the set bits joined by "|" ("NONE" for none); free with M_free. */
M_API char *QX_conns_to_string(uint32_t types) M_MALLOC;
/* "|"-separated names, any case; unknown words are skipped. */
M_API uint32_t QX_conn_from_string(const char *str);
M_API const char *QX_lang_to_string(int lang);
M_API const char *QX_lang_to_string_lower(int lang);
M_API const char *QX_lang_to_string_long(int lang);
M_API int QX_lang_from_string(const char *str);
M_API const char *QX_loglevel_to_str(uint32_t level);
/* Display text of a transaction type (1 purchase to 10 open tab). */
M_API const char *QX_trantype_to_str(int lang, int type);
M_API const char *QX_interface_to_string(uint32_t ifaces);
M_API const char *QX_keyedverify_to_string(uint32_t fields);
M_API const char *QX_pin_type_to_string(int type);
M_API const char *QX_inputtype_to_str(int type);
M_API const char *QX_cardtype_to_str(uint32_t type);
M_API const char *QX_extselect_to_str(int kind);
M_API const char *QX_extselect_title_str(int lang, int kind);
/* EMV status 1 to 19 as display text; "UNKNOWN" (in that language) for
 * other values. */
M_API const char *QX_status_to_str(int lang, int status);

/* Builds the five lookup tables when they do not exist yet. */
M_API void QX_init_translations(void);
M_API void QX_deinit_translations(void);
/* Display text id (1 to 141) in a language (1 to 4; anything else English),
 * or NULL for an id without text. */
M_API const char *QX_msg_to_string(int lang, uint64_t id);

M_END_IMPORTS

#endif
