// Start-up of the library inside: the configuration status, the routines the
// exported calls run, the process identity and the GUI back end.
#ifndef ZORVANE_SRC_U_MAIN_INT_HPP
#define ZORVANE_SRC_U_MAIN_INT_HPP

#include <quarnix/base/m_hash_dict.h>
#include <quarnix/io/m_event.h>
#include <zorvane/zv_dict.h>

#include <cstddef>
#include <cstdint>

// Version of the library and of its shipped files.
constexpr unsigned k_version_major = 9;
constexpr unsigned k_version_minor = 27;
constexpr unsigned k_version_patch = 0;
constexpr uint64_t k_build_number  = 250205001ULL;
constexpr int64_t  k_build_ts      = 1738774355; // 2025-02-05T16:52:35Z

// Configuration status: 0 loaded, 1 not found, 2 not readable, 3 cannot be
// parsed, 4 invalid or missing parameter (1 until start-up has read it).
int32_t     u_ini_status();
const char *u_ini_error();
const char *u_ini_directory();
int64_t     u_build_ts();
// Places the build time (tests of the clock rules).
void        u_set_build_ts(int64_t ts);

// Reads the configuration file (NULL or "": the one in the working
// directory). False only when the default file is missing.
bool u_read_conf(const char *path);
// 0 readable, 1 missing (or no path), 2 not readable; the message goes to
// the configuration error while that is still empty. *norm gets the
// normalised path (M_free) when there is one.
int u_check_conf_location(const char *path, char **norm);

// The library's event loop ("single" or "pool"; "" reads zorvane/event_loop).
M_event_t  *u_create_el(const char *kind);
const char *u_loop_type();

bool u_init(char *error, size_t error_len);
void u_deinit();

// Runs start-up once per process; true whatever happened inside.
bool comm_library_init();
// Whether start-up has run (complete or not) in this process.
bool comm_library_started();
// Shuts everything down (the exports never call it).
void comm_library_deinit();

// Host dictionary to string dictionary: NULL when a value is neither text
// nor number, or when no key is left.
M_hash_dict_t *nsdict_to_mdict(const zv_dict_t *d);

// The user's settings text merged with the newly shipped one over the copy
// shipped before (new text), or NULL when any of them cannot be read or the
// result cannot be written in the settings dialect.
char *u_ini_refresh_merge(const char *user, const char *shipped, const char *prev);

// Path of a shipped resource in the application bundle, or NULL.
char *zorvane_initialize_find_entry(const char *name);
// The working directory ("~/Library/Application Support/Zorvane").
char *u_workdir();

// The per-vendor identifier ("%s-%s" with text when given) and the System ID
// (upper-case MD5 of it); NULL when the platform has no identifier.
char *ios_platform_id(const char *text);
char *M_platform_id(const char *text);
// Upper-case hexadecimal MD5 (RFC 1321) of the bytes.
char *u_md5_hex(const void *data, size_t len);

// System flag.
void u_start();
void u_stop();
void u_shutdown();
bool u_up();

// The GUI back end of this system draws nothing. A back end with entry
// features (0x1 swipe, 0x2 keyed entry) calls the completion handed to a
// show call once its entry is there; u_gui_entry_type then answers 1 swipe,
// 2 keyed, 3 phone number, and u_gui_entry_data the entry (free with
// M_free): the phone number as text, a swipe or keyed entry as serialised
// key/value text (u_dict_serialize) of the card fields ("trackdata",
// "account", "expdate", "zip", "cvv", ...). Keyed-entry prompts: 0x1 expiry
// date, 0x2 ZIP code, 0x4 security code, 0x8 gift PIN; account, expdate
// and zip are the request's values to show (NULL none).
uint32_t u_gui_features();
bool     u_gui_init();
void     u_gui_run();
void     u_gui_stop();
void     u_gui_destroy();
void     u_gui_set_status(const char *text);
void     u_gui_set_can_cancel(bool can);
void     u_gui_set_cancel_cb(void (*cb)(int reason, void *thunk), void *thunk);
void     u_gui_show();
void     u_gui_show_status();
void     u_gui_show_swipe(void (*cb)(void *), void *thunk);
void     u_gui_show_keyed(uint32_t prompts, const char *account, const char *expdate, const char *zip,
                          void (*cb)(void *), void *thunk);
void     u_gui_show_phone(void (*cb)(void *), void *thunk);
void     u_gui_hide();
void     u_gui_reset();
void     u_gui_display_error(const char *text);
int      u_gui_entry_type();
char    *u_gui_entry_data();
void     crash_handler_init();
void     crash_handler_deinit();

#endif
