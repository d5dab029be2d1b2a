// Helpers shared by the payment flows: machine building, device result
// habits, card-state resets and the request data the flows send.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>

#include <initializer_list>
#include <quarnix/base/m_str.h>

#include <cinttypes>
#include <cstdarg>

#include <quarnix/base/m_printf.h>

namespace flow {

// Takes over sub and cleanup: both are destroyed here once inserted. Callers pass a freshly
// created machine and must not use it again, which is why the calls can be written inline.
void nest(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr, M_state_machine_t *sub,
          M_state_machine_pre_cb pre, M_state_machine_post_cb post, M_state_machine_cleanup_t *cleanup)
{
    M_state_machine_insert_sub_state_machine(m, id, ndescr, descr, sub, pre, post, cleanup, nullptr);
    M_state_machine_destroy(sub);
    if (cleanup != nullptr)
        M_state_machine_cleanup_destroy(cleanup);
}

void plain(M_state_machine_t *m, uint64_t id, uint64_t ndescr, const char *descr, M_state_machine_state_cb fn,
           M_state_machine_cleanup_t *cleanup)
{
    // As in nest, cleanup is used up by this call, while a null one is simply passed on.
    M_state_machine_insert_state(m, id, ndescr, descr, fn, cleanup, nullptr);
    if (cleanup != nullptr)
        M_state_machine_cleanup_destroy(cleanup);
}

// Prefers the device's own error text over the library's name for the code. The text may belong to
// dict, so use it before dict is destroyed.
const char *dev_error(QX_result_t result, const M_hash_dict_t *dict)
{
    const char *e = dict != nullptr ? M_hash_dict_get_direct(dict, "error") : nullptr;
    if (e != nullptr && *e != '\0')
        return e;
    return QX_result_to_str(result);
}

// Correction is the one outcome that is not an error: it sets back_requested and returns DONE, so
// the caller's post callback can step back. timeout_text goes through "%s" and is therefore never
// read as a format.
M_state_machine_status_t dev_fail(u_txn_st *txn, QX_result_t r, const M_hash_dict_t *dict, const char *op,
                                  const char *timeout_text)
{
    switch (r) {
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, res::CANCELED, "Canceled");
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        case QX_RESULT_CORRECTION:
            txn->back_requested = 1;
            return M_STATE_MACHINE_STATUS_DONE;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, res::TIMEOUT, "%s", timeout_text);
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        default: {
            const char *e = dev_error(r, dict);
            u_txn_set_result(txn, res::DEVICE_ERROR, "Failure - %s: (%s) %s", op, e, e);
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        }
    }
}

// The caller owns the returned text and frees it with M_free.
char *fmt(const char *f, ...)
{
    char   *out = nullptr;
    va_list ap;
    va_start(ap, f);
    M_vasprintf(&out, f, ap);
    va_end(ap);
    return out;
}

bool dict_true(const M_hash_dict_t *d, const char *key)
{
    return d != nullptr && M_str_istrue(M_hash_dict_get_direct(d, key));
}

// Asks only whether the key is there; its value is not looked at. The text fetched for the test is
// freed at once.
bool enc_has(const u_txn_st *txn, const char *key)
{
    char *v  = nullptr;
    bool  ok = u_enc_dict_get(txn->card_data, key, &v);
    M_free(v);
    return ok;
}

bool enc_true(const u_txn_st *txn, const char *key)
{
    char *v  = u_enc_dict_get_direct(txn->card_data, key);
    bool  ok = M_str_istrue(v);
    M_free(v);
    return ok;
}

bool is_hex(const char *s)
{
    // Empty text is not hex. The length is not checked, so an odd number of digits passes.
    if (s == nullptr || *s == '\0')
        return false;
    for (; *s != '\0'; s++) {
        if (!M_chr_ishex(*s))
            return false;
    }
    return true;
}

// True if at least one of the bits is set, so callers can test for several actions at once.
bool has_action(const u_txn_st *txn, uint64_t bits) { return (txn->action & bits) != 0; }

uint32_t dev_caps(const u_txn_st *txn) { return static_cast<uint32_t>(txn->dev_capabilities); }

// Empty and null values both store null, so an optional field has one unset form. The old text is
// freed before the copy is made, so value must not point into *field.
void set_str(char **field, const char *value)
{
    M_free(*field);
    *field = (value != nullptr && *value != '\0') ? M_strdup(value) : nullptr;
}

void merge_into_card(u_txn_st *txn, M_hash_dict_t *dict)
{
    // A duplicate is handed to the merge, so the caller still owns dict and destroys it.
    if (dict != nullptr)
        u_enc_dict_merge_dict(&txn->card_data, M_hash_dict_duplicate(dict));
}

// Prepares another attempt with the same card: the server's side of the last one and the PIN with
// its ksn are dropped, while the remaining card data and the attempt counters stay.
void txn_restart_mid(u_txn_st *txn)
{
    txn->server_class = 0;
    M_hash_dict_destroy(txn->server_request);
    // Replaced by an empty dictionary, unlike the response, which becomes null until there is one.
    txn->server_request = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_destroy(txn->server_response);
    txn->server_response = nullptr;
    M_free(txn->server_raw);
    txn->server_raw = nullptr;
    set_str(&txn->ttid, nullptr);
    set_str(&txn->resp_mac, nullptr);
    set_str(&txn->resp_macdata, nullptr);
    set_str(&txn->srv_icc, nullptr);
    u_enc_dict_remove(txn->card_data, "pin");
    u_enc_dict_remove(txn->card_data, "ksn");
    if (txn->card != nullptr) {
        QZ_card_destroy(txn->card);
        txn->card = nullptr;
    }
}

// Forgets the card altogether, including the attempt counters and force_insert. A caller that
// wants an insert forced must set it after this call.
void txn_restart_start(u_txn_st *txn)
{
    u_enc_dict_destroy(txn->card_data);
    txn->card_data        = u_enc_dict_create();
    txn->emv_flags        = 0;
    txn->dev_load_needs      = 0;
    txn->cardclass        = 0;
    txn->card_class_offer = 0;
    txn->entry_flags      = 0;
    txn->cardtype         = 0;
    txn->chip_attempts    = 0;
    txn->tap_attempts     = 0;
    txn->swipe_attempts   = 0;
    txn->disabled_ifaces  = 0;
    txn->force_insert     = 0;
    // Comes after card_data is replaced, since it removes keys from that dictionary.
    txn_restart_mid(txn);
}

// Lighter than txn_restart_start: the attempt counters, disabled_ifaces and force_insert survive,
// so their limits hold from one entry try to the next.
void txn_start_cardentry(u_txn_st *txn)
{
    u_enc_dict_destroy(txn->card_data);
    txn->card_data          = u_enc_dict_create();
    txn->entry_flags        = 0;
    txn->cardtype           = 0;
    txn->mac_required       = 0;
    txn->dukpt_mac_required = 0;
    txn->emv_flags          = 0;
}

uint32_t txn_trantype(const u_txn_st *txn)
{
    // Device transaction types: 1 purchase, 2 return, 3 balance, 0 other.
    switch (u_pellorn_action_get_type(txn)) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
        case 6:
            return 3;
        default:
            return 0;
    }
}

// Bit 1 stands for txnreq and bit 2 for cardreq. A true value sets both, and a list is split at
// "|" with case and outer blanks ignored: "txnreq| CardReq" gives 1 | 2 = 3. Unknown words add
// nothing, and no setting gives 0.
uint32_t unsupportedcard_req_type()
{
    char    *v   = u_settings_get_value(U_SETTINGS_UNSUPPORTEDCARD);
    uint32_t out = 0;
    if (M_str_istrue(v)) {
        out = 3;
    } else if (v != nullptr) {
        size_t num   = 0;
        char **parts = M_str_explode_str('|', v, &num);
        for (size_t i = 0; i < num; i++) {
            char *p = M_strdup_trim(parts[i]);
            if (M_str_caseeq(p, "txnreq"))
                out |= 1;
            else if (M_str_caseeq(p, "cardreq"))
                out |= 2;
            M_free(p);
        }
        M_str_explode_free(parts, num);
    }
    M_free(v);
    return out;
}

// Converts seconds to milliseconds: "30" gives 30000. An empty or negative setting gives -1.
int64_t cardwait_ms(const char *setting)
{
    if (setting == nullptr || *setting == '\0')
        return -1;
    int64_t secs = 0;
    if (M_str_to_int64_ex(setting, M_str_len(setting), 10, &secs, nullptr) != M_STR_INT_SUCCESS) {
        // Too large for 64 bits: the largest wait there is.
        const char *s = setting;
        while (*s == ' ')
            s++;
        return *s == '-' ? -1 : INT64_MAX;
    }
    if (secs < 0)
        return -1;
    // From this value on the answer is capped, so the multiplication below cannot overflow.
    if (secs >= INT64_C(9223372036854775))
        return INT64_MAX;
    return secs * 1000;
}

// Returns a mask of 1 for the magnetic stripe, 2 for the contact chip and 4 for tap. The stripe
// works without merchinfo, but the other two need it to list card types.
uint32_t entry_interfaces(const u_txn_st *txn)
{
    const u_merchinfo_t *mi   = txn->merchinfo;
    const uint32_t       caps = dev_caps(txn);
    uint32_t             out  = 0;
    if ((caps & cap::MSR) && (mi == nullptr || !mi->msr_disabled))
        out |= 1;
    if ((caps & cap::EMV) && mi != nullptr && mi->emv_contact_cardtypes != 0)
        out |= 2;
    if ((caps & cap::TAP) && mi != nullptr && mi->emv_cless_cardtypes != 0)
        out |= 4;
    // A forced insert holds for three tries. With all readers available, chip_attempts 2 gives 7 &
    // 2 = 2; at 3 this test fails and the next one removes the chip, leaving 7 & ~2 = 5, so the
    // cardholder is not stuck with a chip that will not read.
    if (txn->force_insert && txn->chip_attempts < 3)
        out &= 2;
    if (txn->chip_attempts > 2)
        out &= ~2u;
    if (txn->tap_attempts > 2)
        out &= ~4u;
    if (txn->swipe_attempts > 2)
        out &= ~1u;
    // Applied last, so an interface disabled for this payment stays off whatever the rules above
    // allow.
    out &= ~txn->disabled_ifaces;
    return out;
}

uint32_t approval_code(uint32_t t)
{
    struct row {
        uint32_t type;
        uint32_t code;
    };
    static constexpr row k_rows[] = {
        {QZ_CARDTYPE_VISA, 1},      {QZ_CARDTYPE_MC, 2},         {QZ_CARDTYPE_AMEX, 4},
        {QZ_CARDTYPE_DISC, 8},      {QZ_CARDTYPE_DINERS, 8},     {QZ_CARDTYPE_JCB, 16},
        {QZ_CARDTYPE_CUP, 32},      {QZ_CARDTYPE_VISADEBIT, 64}, {QZ_CARDTYPE_MCDEBIT, 128},
        {QZ_CARDTYPE_OTHERDEBIT, 256}, {QZ_CARDTYPE_INTERAC, 512}, {QZ_CARDTYPE_GIFT, 1024},
        {QZ_CARDTYPE_EBT, 2048},
    };
    for (const auto &r : k_rows) {
        // Compares for equality, not by bit, so a mask of several types finds no row and gives 0.
        // Discover and Diners share code 8.
        if (t == r.type)
            return r.code;
    }
    return 0;
}

} // namespace flow

// Frees what the card flows attached to txn, but not txn itself or its card_data. Pointers are set
// to null, so a second call finds nothing left to free.
void u_txn_cardstate_free(u_txn_st *txn)
{
    M_hash_dict_destroy(txn->saved_response);
    M_hash_dict_destroy(txn->saved_rcpt);
    u_enc_dict_destroy(txn->saved_card);
    txn->saved_response = nullptr;
    txn->saved_rcpt     = nullptr;
    txn->saved_card     = nullptr;
    M_hash_dict_destroy(txn->sa_saved_response);
    txn->sa_saved_response = nullptr;
    if (txn->card != nullptr) {
        QZ_card_destroy(txn->card);
        txn->card = nullptr;
    }
    for (char **p : {&txn->reversal_reason, &txn->pending_tpk, &txn->pending_tak, &txn->srv_icc, &txn->resp_mac,
                     &txn->resp_macdata, &txn->sequenceid, &txn->sig_image, &txn->rcpt_merch,
                     &txn->rcpt_cust}) {
        M_free(*p);
        *p = nullptr;
    }
}
