/* Settings of the application: one INI file, addressed by key number.
 *
 * Every component reads its configuration through u_settings_get_value(id)
 * and u_settings_has_value(id); the id selects a row of the key table, which
 * knows each key in its slash form ("section/key", used in the file) and its
 * dot form ("section.key", accepted in configuration-change requests).
 * Section and key names of older files are converted to the current ones
 * when the file is read. A configuration change is applied to the settings
 * and written back to the file by a three-way merge, so that edits made to
 * the file on disk in the meantime survive.
 *
 * Readers on any thread get their own copy of a value, taken under a read
 * lock from the values published by the last load or change: a change never
 * frees text a reader still holds. */
#ifndef ZORVANE_U_SETTINGS_H
#define ZORVANE_U_SETTINGS_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/formats/m_ini.h>

M_BEGIN_IMPORTS

/* One row of the key table; the table ends with a row whose id is 0. */
typedef struct {
    int32_t     id;
    const char *slash_name;
    const char *dot_name;
} u_settings_key_t;

M_API extern const u_settings_key_t key_names[];

/* Key ids used by name in the application core. */
enum {
    U_SETTINGS_PAYMENT_SERVER_HOST  = 1,
    U_SETTINGS_PAYMENT_SERVER_PORT  = 2,
    U_SETTINGS_ZORVANE_SSL_PROTOCOLS = 17,
    U_SETTINGS_PASSWORD_ITERATIONS  = 23,
    U_SETTINGS_UNSUPPORTEDCARD      = 26,
    U_SETTINGS_EVENT_LOOP           = 30,
    U_SETTINGS_NODEID               = 31,
    U_SETTINGS_DEVICE_SERVER_SSL_PROTOCOLS = 39,
    U_SETTINGS_LOGGING_LEVEL        = 54,
    U_SETTINGS_LOGGING_SYSTEM       = 55,
    U_SETTINGS_LOGGING_TIME_PREFIX  = 56,
    U_SETTINGS_LOGGING_SYSLOG_FACILITY = 57,
    U_SETTINGS_LOGGING_TCPSYSLOG_HOST = 58,
    U_SETTINGS_LOGGING_TCPSYSLOG_PORT = 59,
    U_SETTINGS_LOGGING_TCPSYSLOG_BUFSIZE = 60,
    U_SETTINGS_LOGGING_FILE_DIRECTORY = 61,
    U_SETTINGS_LOGGING_FILE_KEEP    = 62,
    U_SETTINGS_LOGGING_FILE_ARCHIVE = 63,
    U_SETTINGS_LOGGING_FILE_ARCHIVE_EXT = 64,
    U_SETTINGS_LOGGING_FILE_ROTATE_AUTOSTART = 65,
    U_SETTINGS_LOGGING_FILE_ROTATE_DAYS = 66,
    U_SETTINGS_LOGGING_FILE_ROTATE_SIZE = 67
};

/* Frees any earlier state, then reads the file at path and converts legacy
 * names (a current name wins over a legacy one). False for an empty path or
 * a file that is missing or cannot be parsed (the settings are then empty). */
M_API bool u_settings_init(const char *path);

/* Frees everything; every lookup answers "absent" afterwards. */
M_API void u_settings_destroy(void);

/* Copy of the first value of the key (free with M_free); NULL for an
 * unknown id or an absent key. */
M_API char *u_settings_get_value(int32_t id) M_MALLOC;

/* Whether the key is present, also with an empty value; false for an
 * unknown id. */
M_API bool u_settings_has_value(int32_t id);

/* Slash or dot name of the key; NULL for an unknown id. */
M_API const char *u_settings_get_key_name(int32_t id);
M_API const char *u_settings_get_key_name_dot(int32_t id);

/* Copy of the path given to u_settings_init (free with M_free); NULL when
 * there are no settings. */
M_API char *u_settings_ini_filename(void) M_MALLOC;

/* zorvane/unsupportedcard as bits: a true value 3; otherwise the "|" items
 * compared without case, "txnreq" 1 and "cardreq" 2; unset 0. */
M_API uint32_t u_settings_unsupportedcard_req_type(void);

/* Applies a configuration-change dictionary (keys in slash or dot form, or
 * payment-server keys under the legacy section "pellorn") and writes the
 * result to the file, merged three ways with the file as it is on disk now.
 * Empty values are skipped: a change cannot remove or empty a key. False
 * with a message in err on failure; *write_failed (may be NULL) is 1 when
 * the file could not be re-read, merged or written ("Could not save settings
 * to ini"), 0 otherwise. The file is written through a temporary file that
 * replaces it, so a failure leaves it as it was; the file is readable and
 * writable by its owner only (0600), whatever the umask. What the change
 * replaced is held until u_settings_save_undo or u_settings_save_keep. */
M_API bool u_settings_save_dict(const M_hash_dict_t *dict, int *write_failed, char *err, size_t err_len);

/* Undoes the last saved change (for a change whose later steps failed): the
 * file gets back the bytes it held before, the settings and the
 * payment-server port are what they were. False with "Could not save
 * settings to ini" when the file cannot be written back (the settings are
 * restored all the same), or when no saved change is held. */
M_API bool u_settings_save_undo(char *err, size_t err_len);

/* Keeps the last saved change: what it replaced is let go. */
M_API void u_settings_save_keep(void);

/* TLS protocol bits (M_tls_protocols_t) of the protocol list held by the
 * key; an empty setting means "tlsv1.2 tlsv1.3" for zorvane/ssl_protocols
 * and "tlsv1.2+" for any other key. -1 with "Unknown TLS protocols
 * configured: '<list>'" in error when no protocol of the list is known. */
M_API int u_get_ssl_protocols(int32_t id, char *error, size_t error_len);

/* Converts legacy section and key names of a tree: "pellorn" becomes
 * "payment_server", "blacklist" "deny_list", and the old allow-list keys the
 * current ones. With overwrite a legacy value replaces a current one;
 * without, a current value wins. The legacy names are removed either way. */
M_API void convert_legacy_entries(M_ini_t *tree, bool overwrite);

M_END_IMPORTS

#endif
