/* Request vocabulary of the application: u_action names and their action
 * bits, the u_tab, u_standin and u_sysinfo operations, u_flags names, the
 * result codes written as "u_errorcode", status names of running
 * transactions, card classes, languages, card-reject reasons, input types and
 * flow flags, with the parse and name functions over them and the process
 * random source. Every table is static data; name lookups ignore ASCII case. */
#ifndef ZORVANE_U_VOCAB_H
#define ZORVANE_U_VOCAB_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>

M_BEGIN_IMPORTS

/* One row of a name table; a table ends with a row whose name is NULL. */
typedef struct {
    const char *name;
    uint64_t    value;
} u_name_map_t;

M_API extern const u_name_map_t action_map[];         /* u_action: 1 << bit */
M_API extern const u_name_map_t tab_action_map[];     /* u_tab */
M_API extern const u_name_map_t stored_action_map[];  /* u_standin */
M_API extern const u_name_map_t sysinfo_action_map[]; /* u_sysinfo */
M_API extern const u_name_map_t flag_map[];           /* u_flags */

/* u_flags bits. Bit 0x2 is no flag name: it marks an empty u_flags. */
typedef enum {
    U_FLAG_EMPTY          = 0x2,
    U_FLAG_DEVICEONLY     = 0x4,
    U_FLAG_GUIONLY        = 0x8,
    U_FLAG_KEY            = 0x10,
    U_FLAG_AVS            = 0x20,
    U_FLAG_CVV            = 0x40,
    U_FLAG_NOEXPDATE      = 0x80,
    U_FLAG_GIFTPIN        = 0x100,
    U_FLAG_NOTIP          = 0x200,
    U_FLAG_NOCASHBACK     = 0x400,
    U_FLAG_NOCONFIRM      = 0x800,
    U_FLAG_NOSIGNATURE    = 0x1000,
    U_FLAG_DELAYRESPONSE  = 0x2000,
    U_FLAG_CARDMETA       = 0x4000,
    U_FLAG_NOSTANDIN      = 0x8000,
    U_FLAG_PERSISTDEVICE  = 0x10000,
    U_FLAG_EXTERNALSELECT = 0x20000,
    U_FLAG_DENYLISTQUEUE  = 0x40000
} u_flag_t;

/* Flow flags. */
typedef enum {
    U_FLOWFLAG_SIGCAPTURED = 1,
    U_FLOWFLAG_REVERSED    = 2
} u_flowflag_t;

/* Value of the first row named text (ignoring case), else 0. */
M_API uint64_t u_parse_code(const char *text, const u_name_map_t *table);
/* Name of the first row with that value, else NULL. */
M_API const char *u_parse_code_str(uint64_t value, const u_name_map_t *table);
M_API const char *u_action_to_str(uint64_t bits);
/* OR of the values of the "|"-separated items naming a row; others ignored. */
M_API uint64_t u_parse_generic_flags(const char *text, const u_name_map_t *table);
M_API uint32_t u_flag_from_str(const char *text);
/* u_flags text to bits: no items gives U_FLAG_EMPTY; an item that is no
 * flag name gives 0 and "unrecognized flag: <item>" in error (which may be
 * NULL). */
M_API uint32_t u_parse_flags(const char *text, char *error, size_t error_len);
/* Names of the set flow flags joined by "|"; NULL for 0 (free with M_free). */
M_API char *u_flowflags_to_str(uint32_t flags) M_MALLOC;

/* Result name of a number (0 to 38; 31 and above 38 have none: NULL). */
M_API const char *u_errcode_from_enum(int code);
/* Status name 1 to 31; any other number "WORKING". */
M_API const char *u_status_from_enum(int status);
M_API const char *u_cardclass_to_str(uint32_t cardclass);
M_API uint32_t u_cardclass_from_str(const char *text);
M_API int u_language_from_str(const char *text);
M_API const char *u_lang_to_str(int lang);
M_API const char *u_cardreject_reason_to_str(int reason);
M_API int u_inputtype_from_str(const char *text);
/* Card status (1 to 8) from offered interface bits (1 swipe, 2 insert, 4 tap). */
M_API int u_status_card_from_interfaces(uint32_t ifaces);
M_API const char *u_status_card_status_to_str(int status);

/* Dictionary text with ";" between entries, "=" between key and value, the
 * double quote and the backslash (free with M_free). */
M_API char *u_dict_serialize(const M_hash_dict_t *dict) M_MALLOC;
M_API M_hash_dict_t *u_dict_deserialize(const char *text) M_MALLOC;

/* The process random source (ids, not keys). */
M_API uint64_t u_gen_rand_uint(void);
/* Now plus a random number of seconds in [min, max). */
M_API int64_t u_gen_rand_time(int64_t min, int64_t max);

M_END_IMPORTS

#endif
