/* EMV load store: the chip-card configuration a payment device is loaded
 * with. RIDs (10 characters) hold contact and contactless AIDs; EMV field
 * values live at three levels (AID, RID, global) per interface; CAPKs are
 * kept by RID and key index; device configuration values by id.
 *
 * Identifiers: exactly 10 characters name a RID; a longer one names an AID
 * filed under the RID of its first 10 characters; NULL or empty names the
 * global level; 1 to 9 characters are invalid (reads give nothing, writes do
 * nothing). Interface: 0 contact, anything else contactless.
 *
 * Values are text exactly as delivered. Getters point into the store (valid
 * until the value changes or the store is destroyed); lists are new and
 * belong to the caller. Every call accepts a NULL store. Not thread-safe. */
#ifndef ZORVANE_QX_LOAD_H
#define ZORVANE_QX_LOAD_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_list.h>

M_BEGIN_IMPORTS

struct QX_load;
typedef struct QX_load QX_load_t;

/* EMV field ids. */
typedef enum {
    QX_LOAD_EMV_DESCRIPTION            = 1,
    QX_LOAD_EMV_COUNTRYCODE            = 2,
    QX_LOAD_EMV_CURRENCYCODE           = 3,
    QX_LOAD_EMV_CURRENCYEXP            = 4,
    QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT    = 5,
    QX_LOAD_EMV_CTLS_FLOOR_LIMIT       = 6,
    QX_LOAD_EMV_NOCVM_LIMIT            = 7,
    QX_LOAD_EMV_TERMTYPE               = 8,
    QX_LOAD_EMV_TERMCAPS               = 9,
    QX_LOAD_EMV_ADDLTERMCAPS           = 10,
    QX_LOAD_EMV_DEFAULT_TDOL           = 11,
    QX_LOAD_EMV_DEFAULT_DDOL           = 12,
    QX_LOAD_EMV_TARGET_PERCENT_RANDOM  = 13,
    QX_LOAD_EMV_THRESHOLD_VALUE_BIASED = 14,
    QX_LOAD_EMV_MAX_PERCENT_BIASED     = 15,
    QX_LOAD_EMV_TAC_DEFAULT            = 16,
    QX_LOAD_EMV_TAC_ONLINE             = 17,
    QX_LOAD_EMV_TAC_DENY               = 18,
    QX_LOAD_EMV_PARTIAL_MATCHING       = 19,
    QX_LOAD_EMV_AID_VERSION            = 20,
    QX_LOAD_EMV_MERCH_TYPE_IND         = 21,
    QX_LOAD_EMV_TERM_TRANS_INFO        = 22,
    QX_LOAD_EMV_TERM_CTLS_RCPT_REQ     = 23,
    QX_LOAD_EMV_TERM_OPTION_STATUS     = 24,
    QX_LOAD_EMV_CTLS_DEFAULT_UDOL      = 25,
    QX_LOAD_EMV_CTLS_MSR_AID_VERSION   = 26,
    QX_LOAD_EMV_CTLS_AID_VERSION_LIST  = 27,
    QX_LOAD_EMV_INDUSTRY               = 28,
    QX_LOAD_EMV_PINBYPASS_ALLOWED      = 29,
    QX_LOAD_EMV_LOA_ID                 = 30,
    QX_LOAD_EMV_LOADID                 = 31,
    QX_LOAD_EMV_TESTMODE               = 32
} QX_load_emvfield_t;

/* Device configuration ids. */
typedef enum {
    QX_LOAD_CONFIG_TIPPERCENT         = 1,
    QX_LOAD_CONFIG_CASHBACK           = 2,
    QX_LOAD_CONFIG_CASHBACKMAX        = 3,
    QX_LOAD_CONFIG_PLACEHOLDER_AMOUNT = 4
} QX_load_configfield_t;

/* Bits of the interface sets of QX_load_get_aids and QX_load_has_raid. */
#define QX_LOAD_IFACE_CONTACT     1
#define QX_LOAD_IFACE_CONTACTLESS 2

M_API QX_load_t *QX_load_create(void) M_MALLOC;
M_API void QX_load_destroy(QX_load_t *load);
M_API QX_load_t *QX_load_duplicate(const QX_load_t *load) M_MALLOC;
/* Copies src into *dest, replacing equal keys and removing nothing; a NULL
 * *dest receives a duplicate of src. */
M_API void QX_load_merge(QX_load_t **dest, const QX_load_t *src);

/* The field calls take iface 0 for contact and any other value for
 * contactless: not the interface-set bits above (QX_LOAD_IFACE_CONTACT is 1,
 * which these calls read as contactless). */

/* A non-empty value is set (replacing), an empty or NULL one removed. */
M_API void QX_load_set_emvfield(QX_load_t *load, const char *id, uint64_t field, const char *value, int iface);
M_API void QX_load_set_configfield(QX_load_t *load, uint64_t configid, const char *value);
/* 1 when stored (replacing a key of the same index), 0 when an argument is
 * missing or empty or the RID is not 10 characters. */
M_API int QX_load_add_capk(QX_load_t *load, const char *rid, const char *index, const char *modulus,
                           const char *exponent, const char *checksum);

/* With fallback. Contact: AID contact, RID contact, global. Contactless: AID
 * contactless, AID contact, RID contactless, RID contact, global. */
M_API const char *QX_load_get_emvfield(const QX_load_t *load, const char *id, uint64_t field, int iface);
/* No cross-interface fallback. Contactless: AID contactless, RID
 * contactless. Contact: AID contact, RID contact, global. */
M_API const char *QX_load_get_emvfield_exact_iface(const QX_load_t *load, const char *id, uint64_t field, int iface);
M_API const char *QX_load_get_configfield(const QX_load_t *load, uint64_t configid);
/* No-CVM limit in cents of a configured contact AID (exact match ignoring
 * case, or with partial the first configured AID that prefixes aid); 0 when
 * none. */
M_API int64_t QX_load_get_nocvm_amount(const QX_load_t *load, const char *aid, bool partial);

M_API M_list_str_t *QX_load_get_rids(const QX_load_t *load) M_MALLOC;
M_API M_list_str_t *QX_load_get_aids(const QX_load_t *load, const char *rid, uint32_t ifaces) M_MALLOC;
/* Field ids present at exactly the level the id names. */
M_API M_list_u64_t *QX_load_get_emvfields(const QX_load_t *load, const char *id, int iface) M_MALLOC;

M_API bool QX_load_has_conless(const QX_load_t *load, const char *id, int iface);
M_API bool QX_load_has_contact(const QX_load_t *load, const char *id);
M_API bool QX_load_has_cless(const QX_load_t *load, const char *id);
M_API bool QX_load_has_raid(const QX_load_t *load, const char *id, uint32_t ifaces);

M_API M_list_str_t *QX_load_capks_rids(const QX_load_t *load) M_MALLOC;
M_API M_list_str_t *QX_loaddata_capk_key_indexes(const QX_load_t *load, const char *rid) M_MALLOC;
M_API const char *QX_load_capk_modulus(const QX_load_t *load, const char *rid, const char *index);
M_API const char *QX_load_capk_exponent(const QX_load_t *load, const char *rid, const char *index);
M_API const char *QX_load_capk_checksum(const QX_load_t *load, const char *rid, const char *index);

M_END_IMPORTS

#endif
