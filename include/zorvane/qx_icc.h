/* Chip-data helpers and the contactless terminal parameters that drivers
 * derive from a device's EMV load store. Builders never fail: missing or
 * malformed load values fall back to fixed defaults. */
#ifndef ZORVANE_QX_ICC_H
#define ZORVANE_QX_ICC_H

#include <zorvane/qx_dev.h>

M_BEGIN_IMPORTS

/* Brand bit of an AID by its RID: 2 Visa, 4 Mastercard, 8, 16 American
 * Express, 32 Discover, 64, 128 JCB, 256 Interac, 512; 0 for others. */
M_API uint32_t QX_icc_brand(const char *aid);
M_API bool QX_icc_is_debit_aid(const char *aid);
M_API bool QX_icc_is_us_common_debit_aid(const char *aid);
M_API bool QX_icc_mc_is_usmaestro(const char *aid);
M_API bool QX_icc_mc_is_intlmaestro(const char *aid);
M_API bool QX_icc_mc_is_maestro(const char *aid);
M_API bool QX_icc_disc_is_dpas(const char *aid);
/* Sorted list of the contactless magnetic-stripe AIDs; caller frees. */
M_API M_list_str_t *QX_icc_all_msd_cless_aids(void) M_MALLOC;
M_API bool QX_icc_has_msd_cless(void);

/* The AID (4F, else 84, else 9F06) of hex chip data into buf; buflen must
 * exceed 10. 1 on success, 0 otherwise. */
M_API int QX_icc_get_aid(const char *icc_hex, char *buf, size_t buflen);
/* Stores chip data under "icc" in the current operation's result. */
M_API bool QX_icc_set(QX_dev_t *dev, const char *icc_hex, bool merge);

M_API bool QX_icc_is_nocvm_only(const QX_load_t *load, const char *aid);
M_API bool QX_icc_is_europe(const QX_load_t *load);
/* The load field holding the contactless no-CVM limit for the AID, and the
 * default to use when it is empty. */
M_API uint64_t QX_icc_get_nodcvm_cless_limit(QX_dev_t *dev, const char *aid, const char **default_text);
/* Quick-chip placeholder amount in cents. */
M_API uint64_t QX_icc_gen_qc_placeholder_amount(QX_dev_t *dev);

M_API void QX_icc_gen_cless_9F33_bin(QX_dev_t *dev, const char *aid, M_buf_t *buf);
M_API void QX_icc_gen_cless_9F33(QX_dev_t *dev, const char *aid, char *out, size_t outlen);
M_API void QX_icc_gen_mc_kernel_config_bin(QX_dev_t *dev, const char *aid, M_buf_t *buf);
M_API void QX_icc_gen_mc_kernel_config(QX_dev_t *dev, const char *aid, char *out, size_t outlen);
M_API void QX_icc_gen_mc_9F1D_bin(QX_dev_t *dev, const char *aid, M_buf_t *buf);
M_API void QX_icc_gen_mc_9F1D(QX_dev_t *dev, const char *aid, char *out, size_t outlen);
/* 1 when both texts were written, 0 otherwise. */
M_API int QX_icc_gen_mc_termcaps_above_below(QX_dev_t *dev, const char *aid, char *above, size_t above_len,
                                             char *below, size_t below_len);
M_API void QX_icc_gen_amex_9F6D(QX_dev_t *dev, const char *aid, M_buf_t *buf);
M_API void QX_icc_gen_amex_9F6E(QX_dev_t *dev, const char *aid, M_buf_t *buf);
M_API void QX_icc_gen_interac_cless_9F35(QX_dev_t *dev, const char *aid, M_buf_t *buf, bool as_hex);
M_API void QX_icc_gen_9F66(QX_dev_t *dev, const char *aid, M_buf_t *buf);
/* "F", "H" or "R"; out gets its character code in hex. */
M_API const char *QX_icc_gen_9F53(QX_dev_t *dev, char *out, size_t outlen);
M_API void QX_icc_gen_9F53_JCB(QX_dev_t *dev, const char *aid, M_buf_t *buf);

M_END_IMPORTS

#endif
