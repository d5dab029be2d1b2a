/* Cards and BIN ranges.
 *
 * QZ_binranges: BIN range tables (ranges, product-level ranges, ranges from
 * the global BIN CSV with their extra columns) and the RID/AID table, with an
 * optional parent table consulted after it.
 *
 * QZ_card: the payment card of a transaction, built from the card fields of
 * a request (chip data, track data, keyed account) and the BIN tables. The
 * card holds account numbers and track data: they live in memory that is
 * wiped when released, QZ_card_clear_sensitive wipes them earlier, and
 * nothing here writes them to a log. */
#ifndef ZORVANE_CARD_H
#define ZORVANE_CARD_H

#include <quarnix/base.h>

M_BEGIN_IMPORTS

/* ---- card types ------------------------------------------------------------ */

typedef enum {
    QZ_CARDTYPE_UNKNOWN    = 0,
    QZ_CARDTYPE_VISA       = 0x1,
    QZ_CARDTYPE_MC         = 0x2,
    QZ_CARDTYPE_AMEX       = 0x4,
    QZ_CARDTYPE_DISC       = 0x8,
    QZ_CARDTYPE_DINERS     = 0x10,
    QZ_CARDTYPE_CB         = 0x20,
    QZ_CARDTYPE_JCB        = 0x40,
    QZ_CARDTYPE_SWITCH     = 0x80,
    QZ_CARDTYPE_BML        = 0x100,
    QZ_CARDTYPE_GIFT       = 0x200,
    QZ_CARDTYPE_OTHER      = 0x400,
    QZ_CARDTYPE_VISADEBIT  = 0x800,
    QZ_CARDTYPE_MCDEBIT    = 0x1000,
    QZ_CARDTYPE_OTHERDEBIT = 0x2000,
    QZ_CARDTYPE_DEBIT      = 0x2000,
    QZ_CARDTYPE_VISADS     = 0x4000,
    QZ_CARDTYPE_EBT        = 0x8000,
    QZ_CARDTYPE_CHECK      = 0x10000,
    QZ_CARDTYPE_INTERAC    = 0x20000,
    QZ_CARDTYPE_CUP        = 0x40000,
    QZ_CARDTYPE_PAYPALEC   = 0x80000,
    QZ_CARDTYPE_ACH        = 0x100000,
    QZ_CARDTYPE_ALLOTHER   = 0x180,
    QZ_CARDTYPE_ALLGIFT    = 0x600,
    QZ_CARDTYPE_USDEBIT    = 0x3800,
    QZ_CARDTYPE_ALLDEBIT   = 0x27800,
    QZ_CARDTYPE_ALLCREDIT  = 0x401FF,
    QZ_CARDTYPE_ALL        = 0x1FFFFF
} QZ_cardtype_t;

/* Name of a card type or group; "UNKNOWN" for anything else. */
M_API const char *QZ_cardtype_to_str(uint32_t cardtype);
/* Card type of a name, ignoring case; 0 when not known. */
M_API uint32_t QZ_cardtype_from_str(const char *str);
/* The short table used by range text and RID/AID CSV (DEBIT is 0x2000). */
M_API uint32_t QZ_cardtype_fromstr(const char *str);
M_API const char *QZ_pclevel_to_str(uint32_t pclevel);
M_API uint32_t QZ_pclevel_from_str(const char *str);

/* ---- BIN range tables ------------------------------------------------------ */

struct QZ_binranges;
typedef struct QZ_binranges QZ_binranges;

typedef enum {
    QZ_BINRANGES_SUCCESS       = 0,
    QZ_BINRANGES_INVALID_USE   = 1,
    QZ_BINRANGES_BAD_RANGE     = 9,
    QZ_BINRANGES_BAD_GLOBAL    = 10,
    QZ_BINRANGES_BAD_PCLEVEL   = 11,
    QZ_BINRANGES_BAD_RAID      = 12
} QZ_binranges_result_t;

/* One range. Keys are ten digits; six_digit is set only in look-up keys.
 * extra holds the extra columns of a global-CSV range (owned by the table):
 * name and value pairs, each NUL-terminated, ended by an empty name; NULL
 * for other ranges. */
typedef struct {
    uint64_t card_min;
    uint64_t card_max;
    uint32_t len_min;
    uint32_t len_max;
    uint32_t cardtype;
    uint32_t pclevel;
    uint32_t six_digit;
    char    *extra;
} QZ_binrange_entry_t;

M_API QZ_binranges_result_t QZ_binranges_create(QZ_binranges **out, const char *ranges, const char *pclevels,
                                                const char *raids, char *error, size_t error_len);
/* Takes over the global CSV text (allocated with M_malloc) and frees it in
 * every case. */
M_API QZ_binranges_result_t QZ_binranges_create_global(QZ_binranges **out, char *global_csv, size_t global_len,
                                                       const char *raids, char *error, size_t error_len);
M_API QZ_binranges_result_t QZ_binranges_create_from_files(QZ_binranges **out, const char *range_file,
                                                           const char *pclevel_file, const char *raid_file,
                                                           char *error, size_t error_len);
M_API QZ_binranges_result_t QZ_binranges_create_global_from_files(QZ_binranges **out, const char *global_file,
                                                                  const char *raid_file, char *error,
                                                                  size_t error_len);
M_API QZ_binranges *QZ_binranges_create_child(QZ_binranges *parent) M_MALLOC;
M_API void QZ_binranges_attach_parent(QZ_binranges *table, QZ_binranges *parent);
M_API void QZ_binranges_destroy(QZ_binranges *table);

M_API bool QZ_binranges_add_range_level(QZ_binranges *table, const char *ranges, uint32_t default_cardtype,
                                        bool pclevel, char *error, size_t error_len);
M_API bool QZ_binranges_add_range(QZ_binranges *table, const char *ranges, uint32_t default_cardtype, char *error,
                                  size_t error_len);
M_API bool QZ_binranges_add_pclevel(QZ_binranges *table, const char *ranges, uint32_t default_cardtype,
                                    char *error, size_t error_len);
/* Takes over the CSV text (allocated with M_malloc) and frees it. */
M_API bool QZ_binranges_add_global(QZ_binranges *table, char *csv, size_t len, uint32_t default_cardtype,
                                   char *error, size_t error_len);
M_API bool QZ_binranges_add_raid(QZ_binranges *table, const char *csv, char *error, size_t error_len);
M_API bool QZ_binranges_add_range_level_file(QZ_binranges *table, const char *file, uint32_t default_cardtype,
                                             bool pclevel, char *error, size_t error_len);
M_API bool QZ_binranges_add_range_file(QZ_binranges *table, const char *file, uint32_t default_cardtype,
                                       char *error, size_t error_len);
M_API bool QZ_binranges_add_pclevel_file(QZ_binranges *table, const char *file, uint32_t default_cardtype,
                                         char *error, size_t error_len);
M_API bool QZ_binranges_add_global_file(QZ_binranges *table, const char *file, uint32_t default_cardtype,
                                        char *error, size_t error_len);
M_API bool QZ_binranges_add_raid_file(QZ_binranges *table, const char *file, char *error, size_t error_len);

M_API void QZ_binranges_set_supports_interac(QZ_binranges *table, bool on);
M_API void QZ_binranges_set_supports_ebt(QZ_binranges *table, bool on);
M_API void QZ_binranges_set_supports_debit(QZ_binranges *table, bool on);
M_API void QZ_binranges_clear_range(QZ_binranges *table);
M_API void QZ_binranges_clear_pclevel(QZ_binranges *table);
M_API void QZ_binranges_clear_global(QZ_binranges *table);
M_API void QZ_binranges_clear_raids(QZ_binranges *table);

/* Range order: a look-up key equals every range holding its key and length. */
M_API int QZ_binranges_compare(const QZ_binrange_entry_t *a, const QZ_binrange_entry_t *b);

/* Look-ups. An account is its digits as text; six_digit matches on the first
 * six digits only. The out dictionary (may be NULL) gets a copy of the
 * matching global range's extra columns, or NULL; the caller destroys it. */
M_API uint32_t QZ_binranges_cardtype(const QZ_binranges *table, const char *account, bool six_digit,
                                     const char *raid, M_hash_dict_t **extra);
M_API uint32_t QZ_binranges_cardtype_from_raid(const QZ_binranges *table, const char *raid, bool all_matches);
M_API uint32_t QZ_binranges_cardtype_from_account(const QZ_binranges *table, const char *account, bool six_digit,
                                                  M_hash_dict_t **extra);
M_API uint32_t QZ_binranges_pclevel(const QZ_binranges *table, const char *account, bool six_digit);
M_API const char *QZ_binranges_raid_display_name(const QZ_binranges *table, const char *aid, bool contactless);
M_API bool QZ_binranges_cardtype_fallback_allowed(const QZ_binranges *table, uint32_t cardtype);
M_API bool QZ_binranges_commondebit_always_debit(const QZ_binranges *table, const char *aid);
M_API bool QZ_binranges_supports_interac(const QZ_binranges *table);
M_API bool QZ_binranges_supports_ebt(const QZ_binranges *table);
M_API bool QZ_binranges_supports_debit(const QZ_binranges *table);
M_API size_t QZ_binranges_num_ranges(const QZ_binranges *table);
M_API size_t QZ_binranges_num_pclevel(const QZ_binranges *table);
M_API size_t QZ_binranges_num_global(const QZ_binranges *table);
M_API size_t QZ_binranges_num_raids(const QZ_binranges *table);
M_API bool QZ_binranges_range_data_at(const QZ_binranges *table, size_t idx, uint64_t *card_min,
                                      uint64_t *card_max, uint32_t *len_min, uint32_t *len_max,
                                      uint32_t *cardtype);
M_API bool QZ_binranges_range_data(const char *range, uint32_t default_cardtype, uint64_t *card_min,
                                   uint64_t *card_max, uint32_t *len_min, uint32_t *len_max, uint32_t *cardtype);
M_API uint32_t QZ_binranges_cardtype_from_range(const char *ranges, const char *account, uint32_t default_cardtype,
                                                bool six_digit);
M_API bool QZ_binranges_validate_range(const char *ranges, char *error, size_t error_len);
/* Texts of the entries (free with M_free), NULL when empty. */
M_API char *QZ_binranges_dump_ranges(const QZ_binranges *table) M_MALLOC;
M_API char *QZ_binranges_dump_pclevel(const QZ_binranges *table) M_MALLOC;
M_API char *QZ_binranges_dump_global(const QZ_binranges *table) M_MALLOC;
M_API char *QZ_binranges_dump_raids(const QZ_binranges *table) M_MALLOC;

/* ---- the card object ------------------------------------------------------- */

struct QZ_card;
typedef struct QZ_card QZ_card;

typedef enum {
    QZ_CARD_FEATURE_CHIP            = 0x1,
    QZ_CARD_FEATURE_ICC             = 0x2,
    QZ_CARD_FEATURE_CONTACTLESS     = 0x4,
    QZ_CARD_FEATURE_PINBYPASS       = 0x8,
    QZ_CARD_FEATURE_KEYED           = 0x10,
    QZ_CARD_FEATURE_TRACK1          = 0x20,
    QZ_CARD_FEATURE_TRACK2          = 0x40,
    QZ_CARD_FEATURE_EXPIRED         = 0x80,
    QZ_CARD_FEATURE_BADMOD10        = 0x100,
    QZ_CARD_FEATURE_ACCT_MISMATCH   = 0x200,
    QZ_CARD_FEATURE_EXP_MISMATCH    = 0x400,
    QZ_CARD_FEATURE_ENCRYPTED       = 0x800,
    QZ_CARD_FEATURE_MASKED          = 0x1000,
    QZ_CARD_FEATURE_EMV_FALLBACK    = 0x2000,
    QZ_CARD_FEATURE_FALLBACK_OK     = 0x4000,
    QZ_CARD_FEATURE_OFFLINE_APPROVED = 0x8000,
    QZ_CARD_FEATURE_DISCRETIONARY   = 0x10000
} QZ_card_features_t;

typedef enum {
    QZ_STORE_RESULT_NOTALLOWED                 = 0x1,
    QZ_STORE_RESULT_ODA_NOTPERFORMED           = 0x2,
    QZ_STORE_RESULT_ONLINEPIN                  = 0x4,
    QZ_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN   = 0x8,
    QZ_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED = 0x10,
    QZ_STORE_RESULT_CVM_FAILED                 = 0x20,
    QZ_STORE_RESULT_CVM_UNRECOGNIZED           = 0x40,
    QZ_STORE_RESULT_ELECTRON                   = 0x80,
    QZ_STORE_RESULT_CONTACTLESS                = 0x100,
    QZ_STORE_RESULT_FALLBACK                   = 0x200,
    QZ_STORE_RESULT_SERVICE_2                  = 0x400,
    QZ_STORE_RESULT_NOTCREDIT                  = 0x800,
    QZ_STORE_RESULT_ICC_DATA_MISSING           = 0x1000,
    QZ_STORE_RESULT_SDA_FAILED                 = 0x2000,
    QZ_STORE_RESULT_DDA_FAILED                 = 0x4000,
    QZ_STORE_RESULT_CDA_FAILED                 = 0x8000,
    QZ_STORE_RESULT_SDA_SELECTED               = 0x10000,
    QZ_STORE_RESULT_APP_EXPIRED                = 0x20000,
    QZ_STORE_RESULT_APP_NOT_EFFECTIVE          = 0x40000,
    QZ_STORE_RESULT_EXCEPTION_FILE             = 0x80000,
    QZ_STORE_RESULT_SERVICE_NOT_ALLOWED        = 0x100000,
    QZ_STORE_RESULT_PIN_TRY_EXCEEDED           = 0x200000,
    QZ_STORE_RESULT_UPPER_OFFLINE_EXCEEDED     = 0x400000,
    QZ_STORE_RESULT_EXPIRED                    = 0x800000
} QZ_store_result_t;

typedef enum {
    QZ_CARD_SUCCESS        = 0,
    QZ_CARD_INVALID_USE    = 1,
    QZ_CARD_BAD_LENGTH     = 2,
    QZ_CARD_AID_MISSING    = 3,
    QZ_CARD_AID_SHORT      = 4,
    QZ_CARD_BAD_TRACK      = 5,
    QZ_CARD_BAD_ICC        = 6,
    QZ_CARD_NO_ACCOUNT     = 7,
    QZ_CARD_BAD_EXPDATE    = 8
} QZ_card_result_t;

/* Parse mode bits of track data. */
typedef enum {
    QZ_CARD_TRACK_MASKED    = 1,
    QZ_CARD_TRACK_ENCRYPTED = 2,
    QZ_CARD_TRACK_LONG2     = 4
} QZ_card_track_flags_t;

M_API QZ_card_result_t QZ_card_create(QZ_card **out, const QZ_binranges *bins, const M_hash_dict_t *request,
                                      const M_time_tz_t *tz, char *error, size_t error_len);
M_API QZ_card_result_t QZ_card_create_trackdata(QZ_card **out, const QZ_binranges *bins, const char *trackdata,
                                                bool masked, char *error, size_t error_len);
M_API QZ_card_result_t QZ_card_create_trackdata_flags(QZ_card **out, const QZ_binranges *bins,
                                                      const char *trackdata, uint32_t flags, char *error,
                                                      size_t error_len);
M_API QZ_card_result_t QZ_card_create_account(QZ_card **out, const QZ_binranges *bins, const char *account,
                                              bool masked, char *error, size_t error_len);
M_API void QZ_card_destroy(QZ_card *card);
/* Wipes account numbers, tracks and service codes. */
M_API void QZ_card_clear_sensitive(QZ_card *card);
M_API QZ_card_result_t QZ_card_emv_update_icc(QZ_card *card, const QZ_binranges *bins, const char *icc);

M_API const char *QZ_card_account(const QZ_card *card);
M_API const char *QZ_card_account_track1(const QZ_card *card);
M_API const char *QZ_card_track1(const QZ_card *card);
M_API const char *QZ_card_track2(const QZ_card *card);
M_API const char *QZ_card_expdate(const QZ_card *card);
M_API const char *QZ_card_expdate_track1(const QZ_card *card);
M_API const char *QZ_card_svccode(const QZ_card *card);
M_API const char *QZ_card_svccode_track1(const QZ_card *card);
M_API const char *QZ_card_cardholdername(const QZ_card *card);
M_API const char *QZ_card_language(const QZ_card *card);
M_API const char *QZ_card_parse_warnings(const QZ_card *card);
M_API const char *QZ_card_emv_aid(const QZ_card *card);
M_API uint32_t QZ_card_cardtype(const QZ_card *card);
M_API uint32_t QZ_card_pclevel(const QZ_card *card);
M_API uint32_t QZ_card_account_type(const QZ_card *card);
M_API uint32_t QZ_card_emv_cvm(const QZ_card *card);
M_API uint32_t QZ_card_emv_cryptogram_type(const QZ_card *card);
M_API uint32_t QZ_card_features(const QZ_card *card);
M_API uint32_t QZ_card_can_standin(const QZ_card *card);
M_API uint32_t QZ_card_can_tab(const QZ_card *card);
M_API const M_hash_dict_t *QZ_card_meta(const QZ_card *card);
M_API const M_hash_dict_t *QZ_card_rcpt(const QZ_card *card);

/* A copy of the account (free with M_free) with the middle replaced by the
 * fill character; at least the middle digits are always replaced. */
M_API char *QZ_card_account_masked(const QZ_card *card, char fill, size_t keep_front, size_t keep_end) M_MALLOC;
/* The last four digits (free with M_free); NULL without an account. */
M_API char *QZ_card_account_last4(const QZ_card *card) M_MALLOC;
M_API bool QZ_card_is_common_debit(const QZ_card *card);
M_API bool QZ_card_is_uscommondebit(const char *aid);
M_API char *QZ_store_result_to_str(uint32_t flags) M_MALLOC;
M_API bool QZ_card_validate_mod10(const char *account);
M_API const char *QZ_card_icc_cvm_to_str(uint32_t cvm);

/* Track and chip data. */
M_API QZ_card_result_t QZ_card_parse_track(QZ_card *card, const char *trackdata, uint32_t flags, char *error,
                                           size_t error_len);
M_API bool QZ_trackdata_verify_account(const char *account, size_t len, bool masked, const char *track,
                                       char *error, size_t error_len);
M_API bool QZ_trackdata_verify_consistentmasking(const char *text, size_t len);
M_API uint32_t QZ_card_parse_icc_cryptogram_type(const char *hex);

M_END_IMPORTS

#endif
