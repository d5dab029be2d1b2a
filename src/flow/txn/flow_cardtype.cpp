// "Card type": the card type from the payment server ("Card type - online")
// or from the BIN tables ("Card type - offline"), and the card class that
// follows from it and the merchant's configuration.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// Returns null both when there is no answer at all and when the key is absent, so callers need no
// separate check for a missing server_response.
const char *answer(const u_txn_st *txn, const char *key)
{
    return txn->server_response != nullptr ? M_hash_dict_get_direct(txn->server_response, key) : nullptr;
}

bool req_has(const u_txn_st *txn, const char *key) { return M_hash_dict_get_direct(txn->request, key) != nullptr; }

status_t start_state(void *data, uint64_t *next)
{
    // The value written to *next is a state id of make_cardtype: 2 is the online lookup and 3 the
    // offline one, which is the default.
    u_txn_st *txn = T(data);
    *next         = 3;
    const bool chip_or_tap = (txn->entry_flags & (ent::CHIP | ent::CLESS)) != 0;
    // With U_FLAG_CARDMETA set, a started transaction goes online however the card was read, but a
    // request or quick transaction does so only without chip or tap. Without the flag, only a
    // started transaction that asks for tokenizing goes online.
    if (txn->flags & U_FLAG_CARDMETA) {
        if (has_action(txn, u_act::TXNSTART) || (has_action(txn, u_act::TXNREQUEST | u_act::TXNQUICK) && !chip_or_tap))
            *next = 2;
    } else if (has_action(txn, u_act::TXNSTART) && M_str_istrue(M_hash_dict_get_direct(txn->request, "tokenize"))) {
        *next = 2;
    }
    return NEXT;
}

status_t online_post(void *data, status_t sub, uint64_t *next)
{
    u_txn_st *txn = T(data);
    // A failed connection moves on to the offline lookup when the configuration allows it. In all
    // other cases the status of the online machine is passed on, so a finished online lookup ends
    // this machine and does not run into state 3.
    if (txn->server_class == 5 && u_pellorn_allow_connfail(txn)) {
        *next = 3;
        return NEXT;
    }
    return sub;
}

bool loadbins_pre(void *data, status_t *, uint64_t *)
{
    // Selects the load before the nested query machine starts. The online and offline lookups
    // share this hook.
    T(data)->db_func = load_bins;
    return true;
}

/* ---- "Card type - online" ------------------------------------------------ */

status_t online_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // An EBT action already settles class and type, so the machine ends here without loading
    // ranges or asking the server.
    if (cardtype_check_ebt_action(txn))
        return DONE;
    u_txn_load_card_data_into_pellorn_req(txn);
    M_hash_dict_insert(txn->server_request, "action", "cardtype");
    // The option is sent as a plain "yes" whatever true value the request used, and is left out
    // when it is false or missing.
    if (M_str_istrue(M_hash_dict_get_direct(txn->request, "tokenize")))
        M_hash_dict_insert(txn->server_request, "tokenize", "yes");
    if (M_str_istrue(M_hash_dict_get_direct(txn->request, "matching_token")))
        M_hash_dict_insert(txn->server_request, "matching_token", "yes");
    return NEXT;
}

// Card object without BIN tables and the receipt fields of the answer.
void online_finish(u_txn_st *txn)
{
    // Both bits are cleared first, so the server's answer alone decides them. This also discards
    // what cardclass_caps_features_checks may have set from an earlier card object.
    txn->entry_flags &= ~(ent::EMV_CARD | ent::FALLBACK_OK);
    if (M_str_istrue(answer(txn, "emv_capable")))
        txn->entry_flags |= ent::EMV_CARD;
    if (M_str_istrue(answer(txn, "emv_fallback_allowed")))
        txn->entry_flags |= ent::FALLBACK_OK;
    const char *lang = answer(txn, "language");
    // A language already present in the card data wins over the one the server names.
    if (non_empty(lang) && !enc_has(txn, "language"))
        u_enc_dict_insert(txn->card_data, "language", lang);

    if (txn->card != nullptr) {
        QZ_card_destroy(txn->card);
        txn->card = nullptr;
    }
    // The plain copy of the card data is needed only to build the card, and it is destroyed
    // straight after.
    M_hash_dict_t *plain = u_enc_dict_to_unenc(txn->card_data);
    QZ_card_create(&txn->card, nullptr, plain, nullptr, nullptr, 0);
    M_hash_dict_destroy(plain);

    // The receipt fields are started afresh on every run, so nothing from an earlier card remains.
    // The card's own dictionary is only borrowed, which is why a duplicate is merged.
    M_hash_dict_destroy(txn->card_rcpt);
    txn->card_rcpt = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    if (txn->card != nullptr) {
        const M_hash_dict_t *rc = QZ_card_rcpt(txn->card);
        if (rc != nullptr)
            M_hash_dict_merge(&txn->card_rcpt, M_hash_dict_duplicate(rc));
        // This comes after the receipt fields have been taken from the card.
        QZ_card_clear_sensitive(txn->card);
    }
    if (txn->server_response != nullptr) {
        M_hash_dict_enum_t *e = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(txn->server_response, &e);
        while (M_hash_dict_enumerate_next(txn->server_response, e, &k, &v)) {
            // Only keys with these two prefixes are copied to the receipt. The rest of the answer
            // stays out of it, apart from the two fields handled below.
            if (M_str_caseeq_start(k, "rcpt_") || M_str_caseeq_start(k, "card_"))
                M_hash_dict_insert(txn->card_rcpt, k, v);
        }
        M_hash_dict_enumerate_free(e);
    }
    const char *name = answer(txn, "cardholdername");
    if (non_empty(name))
        M_hash_dict_insert(txn->card_rcpt, "cardholdername", name);
    const char *pcl = answer(txn, "pclevel");
    // The online path always stores a level, "0" when the server gives none.
    M_hash_dict_insert(txn->card_rcpt, "pclevel", non_empty(pcl) ? pcl : "0");
}

status_t online_end(void *data, uint64_t *)
{
    u_txn_st   *txn  = T(data);
    const char *verb = answer(txn, "verbiage");
    status_t    s;
    if (txn->server_class == 5) {
        cardtype_set_result(txn, res::PELLORN_CONNFAIL, answer(txn, "msoft_code"), verb);
        s = ERROR;
    } else {
        // The type has to be stored before the class is worked out, because
        // cardtype_process_cardclass reads it from the transaction.
        txn->cardtype     = static_cast<int32_t>(QZ_cardtype_from_str(answer(txn, "cardtype")));
        const char *token = answer(txn, "token");
        if (non_empty(token))
            M_hash_dict_insert(txn->response, "token", token);
        const char *msoft = answer(txn, "msoft_code");
        // These two codes end the lookup before any class is chosen, whatever card type came with
        // them.
        if (M_str_caseeq(msoft, "DATA_BADTRANS") || M_str_caseeq(msoft, "DATA_TRACKDATA")) {
            cardtype_set_result(txn, res::PELLORN_ERROR, msoft, verb);
            s = ERROR;
        } else {
            // A missing code is passed as an empty string on purpose: cardtype_process_cardclass
            // takes null to mean an offline lookup and would then ignore the server's funding
            // fields.
            s = cardtype_process_cardclass(txn, msoft != nullptr ? msoft : "");
            if (s == NEXT) {
                // The MAC needs are recorded before the check below, which compares them with what
                // the device can do. Both kinds may be set together here.
                if (M_str_istrue(answer(txn, "mac_required"))) {
                    txn->mac_required = 1;
                    txn->entry_flags |= ent::MAC;
                }
                if (M_str_istrue(answer(txn, "dukpt"))) {
                    txn->dukpt_mac_required = 1;
                    txn->entry_flags |= ent::DUKPT_MAC;
                }
                s = cardclass_caps_features_checks(txn) ? NEXT : ERROR;
            }
        }
    }
    // Reached after errors too, so the card object and receipt fields are rebuilt on every way out
    // of this function.
    online_finish(txn);
    return s;
}

/* ---- "Card type - offline" ----------------------------------------------- */

status_t offline_start(void *data, uint64_t *) { return cardtype_check_ebt_action(T(data)) ? DONE : NEXT; }

void offline_finish(u_txn_st *txn)
{
    // The old fields are replaced even when there is no card, which leaves an empty dictionary and
    // not a null pointer.
    M_hash_dict_destroy(txn->card_rcpt);
    txn->card_rcpt = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    if (txn->card == nullptr)
        return;
    const M_hash_dict_t *rc = QZ_card_rcpt(txn->card);
    if (rc != nullptr)
        M_hash_dict_merge(&txn->card_rcpt, M_hash_dict_duplicate(rc));
    const char *name = QZ_card_cardholdername(txn->card);
    if (non_empty(name))
        M_hash_dict_insert(txn->card_rcpt, "cardholdername", name);
    const char *pcl = QZ_pclevel_to_str(QZ_card_pclevel(txn->card));
    // Unlike the online path, an unknown level is left out and not written as "0".
    if (pcl != nullptr)
        M_hash_dict_insert(txn->card_rcpt, "pclevel", pcl);
    const char *lang = QZ_card_language(txn->card);
    if (non_empty(lang) && !enc_has(txn, "language"))
        u_enc_dict_insert(txn->card_data, "language", lang);
    // Has to stay last: the name, level and language above are read from the card first.
    QZ_card_clear_sensitive(txn->card);
}

status_t offline_end(void *data, uint64_t *)
{
    u_txn_st     *txn      = T(data);
    char          err[256] = {0};
    QZ_binranges *bins     = nullptr;
    // Without the merchant's ranges the state fails before the old card and receipt fields are
    // touched.
    if (!u_txn_get_merchant_bins(txn, &bins, err, sizeof(err))) {
        cardtype_set_result(txn, res::FAILURE32, nullptr, err);
        return ERROR;
    }
    if (txn->card != nullptr) {
        QZ_card_destroy(txn->card);
        txn->card = nullptr;
    }
    M_hash_dict_t *plain = u_enc_dict_to_unenc(txn->card_data);
    char           cerr[256] = {0};
    // The merchant's ranges borrow the global ones as parent while the card is built. The read
    // lock covers attaching, lookup and detaching, so no pointer to the shared ranges is left once
    // it is released and the merchant's own are destroyed.
    M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_READ);
    QZ_binranges_attach_parent(bins, global_binrange);
    QZ_card_create(&txn->card, bins, plain, nullptr, cerr, sizeof(cerr));
    QZ_binranges_attach_parent(bins, nullptr);
    M_thread_rwlock_unlock(global_binrange_lock);
    QZ_binranges_destroy(bins);
    // Must be noted before the plain copy is destroyed, as the card request branch below depends
    // on it.
    const bool has_track = M_hash_dict_get_direct(plain, "trackdata") != nullptr;
    M_hash_dict_destroy(plain);

    status_t s;
    if (txn->card == nullptr) {
        // For a card request, a track that yields no card is the expected outcome. Type 0 with
        // DONE tells finish_state of that flow that this is no payment card. The receipt fields
        // are not rebuilt on this way out.
        if (has_action(txn, u_act::CARDREQUEST) && has_track) {
            txn->cardtype = 0;
            return DONE;
        }
        cardtype_set_result(txn, res::CARD_NOT_SUPPORTED, nullptr, cerr);
        s = ERROR;
    } else {
        txn->cardtype = static_cast<int32_t>(QZ_card_cardtype(txn->card));
        s             = cardtype_process_cardclass(txn, nullptr);
        // DONE means a present card of type 0 that was given the class PRESENT. It counts as
        // success but skips the MAC and feature checks.
        if (s == DONE) {
            s = NEXT;
        } else if (s != ERROR) {
            const uint32_t t  = static_cast<uint32_t>(txn->cardtype);
            const auto    *mi = txn->merchinfo;
            // Offline, the merchant's type masks decide on the MAC, and a type found in both masks
            // gets only the plain kind, since that one is tested first.
            if (mi != nullptr && (mi->mac_cardtypes & t)) {
                txn->mac_required = 1;
                txn->entry_flags |= ent::MAC;
            } else if (mi != nullptr && (mi->dukpt_cardtypes & t)) {
                txn->dukpt_mac_required = 1;
                txn->entry_flags |= ent::DUKPT_MAC;
            }
            s = cardclass_caps_features_checks(txn) ? NEXT : ERROR;
        }
    }
    offline_finish(txn);
    return s;
}

} // namespace

void cardtype_set_result(u_txn_st *txn, int result, const char *msoft, const char *verbiage)
{
    // The first result wins. A later, more general failure cannot replace the message already set.
    if (txn->result != 0)
        return;
    u_txn_set_result(txn, result, verbiage != nullptr ? "%s" : nullptr, verbiage);
    M_hash_dict_insert(txn->response, "code", "DENY");
    // INT_SUCCESS is left out, since it would contradict the DENY stored just above.
    if (non_empty(msoft) && !M_str_caseeq(msoft, "INT_SUCCESS"))
        M_hash_dict_insert(txn->response, "msoft_code", msoft);
    u_txn_update_rcpt_data(txn);
}

bool cardtype_check_ebt_action(u_txn_st *txn)
{
    const char *action = M_hash_dict_get_direct(txn->request, "action");
    // Every food action also starts with "ebt", so the longer prefix is tested inside: "ebtfssale"
    // becomes EBTFS and "ebtcbsale" EBTCB.
    if (M_str_caseeq_start(action, "ebt")) {
        if (M_str_caseeq_start(action, "ebtfs")) {
            txn->cardclass = static_cast<int32_t>(cls::EBTFS);
        } else {
            txn->cardclass    = static_cast<int32_t>(cls::EBTCB);
            txn->tab_prohibit = 0;
        }
        txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_EBT);
        return true;
    }
    // A keyed card with a food amount is taken as food EBT even though its action does not say so.
    if ((txn->flags & U_FLAG_KEY) && req_has(txn, "u_foodamount")) {
        txn->cardclass = static_cast<int32_t>(cls::EBTFS);
        txn->cardtype  = static_cast<int32_t>(QZ_CARDTYPE_EBT);
        return true;
    }
    return false;
}

M_state_machine_status_t cardtype_process_cardclass(u_txn_st *txn, const char *msoft)
{
    // NEXT means the class is settled or left open as 0, DONE an unknown card that is present, and
    // ERROR a refusal whose result has been set. A null msoft marks the offline lookup.
    const uint32_t       t    = static_cast<uint32_t>(txn->cardtype);
    const u_merchinfo_t *mi   = txn->merchinfo;
    const char          *verb = answer(txn, "verbiage");
    const bool           chip = (txn->entry_flags & ent::CHIP) != 0;

    // A chip card needs a usable type. With no code the text is fixed, with SETUP_CARDTYPE the
    // server's text is used, and with another code the result becomes PELLORN_ERROR.
    if ((t == 0 || M_str_caseeq(msoft, "SETUP_CARDTYPE")) && chip) {
        if (!non_empty(msoft))
            cardtype_set_result(txn, res::CARD_NOT_SUPPORTED, msoft, "Card not supported");
        else if (M_str_caseeq(msoft, "SETUP_CARDTYPE"))
            cardtype_set_result(txn, res::CARD_NOT_SUPPORTED, msoft, verb);
        else
            cardtype_set_result(txn, res::PELLORN_ERROR, msoft, verb);
        return ERROR;
    }
    const bool cnp = u_txn_iscnp(txn);
    // An unknown type is tolerated only when the card is present. A card that is not present goes
    // on with type 0, matches no merchant type and is refused below.
    if (!cnp && t == 0) {
        txn->cardclass = static_cast<int32_t>(cls::PRESENT);
        return DONE;
    }

    uint32_t klass;
    if (t & QZ_CARDTYPE_INTERAC) {
        klass = cls::INTERAC;
    } else if (t & QZ_CARDTYPE_GIFT) {
        klass = cls::GIFT;
    } else {
        // Credit is the starting point and remains for Amex and for every card that is not
        // present. In the latter case an other-debit type is marked "pinless" in the card data.
        klass = cls::CREDIT;
        if (cnp) {
            if (t & QZ_CARDTYPE_OTHERDEBIT)
                u_enc_dict_insert(txn->card_data, "pin", "pinless");
        } else if (!(t & QZ_CARDTYPE_AMEX)) {
            if (t & (QZ_CARDTYPE_VISADEBIT | QZ_CARDTYPE_MCDEBIT)) {
                klass = cls::DEBIT;
            } else if (t & QZ_CARDTYPE_OTHERDEBIT) {
                // The extra bit keeps this value from being equal to plain DEBIT, so the rewriting
                // of the card type at the end does not apply to it.
                klass = cls::DEBIT | cls::DEBIT_UNKNOWN;
            } else if (t & QZ_CARDTYPE_EBT) {
                // 0 means the class is still open. For EBT the possible classes are put in
                // card_class_offer, with food only if the request has a food amount.
                klass                  = 0;
                txn->card_class_offer = cls::EBTCB | (req_has(txn, "u_foodamount") ? cls::EBTFS : 0);
            } else {
                klass = 0;
            }
        }
    }

    // Online only. The FSA mark comes before the funding source and forces credit. A "debit"
    // source changes the offer but leaves klass alone.
    if (msoft != nullptr) {
        const char *fund = answer(txn, "card_funding_source");
        if (M_str_istrue(answer(txn, "card_fsa"))) {
            klass = cls::CREDIT;
        } else if (M_str_caseeq(fund, "credit")) {
            klass = cls::CREDIT;
        } else if (M_str_caseeq(fund, "debit")) {
            txn->card_class_offer = (t & QZ_CARDTYPE_ALLCREDIT) ? (cls::CREDIT | cls::DEBIT) : cls::DEBIT;
        }
    }

    const uint32_t classes   = mi != nullptr ? mi->cardclasses : 0;
    const uint32_t cardtypes = mi != nullptr ? mi->cardtypes : 0;
    if (cardtypes & t) {
        if (klass == 0 && chip)
            klass = cls::CREDIT;
        if (klass == 0) {
            // An open class is filled in only when the merchant's classes under this mask are
            // exactly credit or exactly debit. If several remain, the class stays 0 and NEXT is
            // returned with the choice still open.
            const uint32_t c = classes & 0x3e;
            if (c != cls::CREDIT && c != cls::DEBIT) {
                txn->cardclass = 0;
                return NEXT;
            }
            klass = c;
        }
    } else if ((t & (QZ_CARDTYPE_VISA | QZ_CARDTYPE_MC)) && (classes & cls::DEBIT)) {
        klass = cls::DEBIT;
    } else {
        cardtype_set_result(txn, res::CARD_NOT_SUPPORTED, msoft, "Merchant does not accept this card type");
        return ERROR;
    }

    // Sharing one bit with the merchant's classes is enough.
    if (classes & klass) {
        txn->cardclass = static_cast<int32_t>(klass);
        // The type is brought in line with a debit class. A Mastercard accepted only as debit, for
        // instance, gets DEBIT above and becomes MCDEBIT here, while types that already say debit
        // are kept.
        if (klass == cls::DEBIT && !(t & (QZ_CARDTYPE_VISADEBIT | QZ_CARDTYPE_MCDEBIT))) {
            if (t & QZ_CARDTYPE_MC)
                txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_MCDEBIT);
            else if (t & QZ_CARDTYPE_VISA)
                txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_VISADEBIT);
            else
                txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_OTHERDEBIT);
        }
        return NEXT;
    }
    cardtype_set_result(txn, res::CARD_NOT_SUPPORTED, msoft, "Merchant account not configured for this card");
    return ERROR;
}

bool cardclass_caps_features_checks(u_txn_st *txn)
{
    const uint32_t caps = dev_caps(txn);
    // Runs after the MAC needs are set. Each kind needs its own device capability, and one does
    // not stand in for the other.
    if ((txn->mac_required && !(caps & cap::MAC)) || (txn->dukpt_mac_required && !(caps & cap::MACDUKPT))) {
        cardtype_set_result(txn, res::FAILURE32, nullptr,
                            "Error card class requires MACing: Device does not support MACing");
        return false;
    }
    // A present card always passes this test. One that is not present must have a credit or gift
    // class, otherwise it is refused as not valid for keyed entry.
    if (!u_txn_iscnp(txn) || (static_cast<uint32_t>(txn->cardclass) & (cls::CREDIT | cls::GIFT))) {
        const uint32_t f = txn->card != nullptr ? QZ_card_features(txn->card) : 0;
        // Fallback needs bit 0x1 set, 0x2 clear, at least one bit of 0x60, and 0x4000. Features of
        // 0x4021 therefore set both flags, and 0x4023 only EMV_CARD.
        if (f & 0x1) {
            txn->entry_flags |= ent::EMV_CARD;
            if (!(f & 0x2) && (f & 0x60) && (f & 0x4000))
                txn->entry_flags |= ent::FALLBACK_OK;
        }
        u_validate_standin_tab(txn);
        return true;
    }
    cardtype_set_result(txn, res::FAILURE32, nullptr, "Card not valid for keyed entry");
    return false;
}

M_state_machine_t *make_cardtype_offline()
{
    // The ranges are loaded before offline_end asks for them, and offline_start can end the
    // machine before the database is used.
    M_state_machine_t *m = M_state_machine_create(st::PELLORN, "Card type - offline", k_flow_flags);
    plain(m, 1, 0, "Requesting card type", offline_start);
    nest(m, 2, 0, "Loading merchant binranges", u_create_state_machine_db_query(), loadbins_pre);
    plain(m, 3, 0, "Determining card type", offline_end);
    return m;
}

M_state_machine_t *make_cardtype()
{
    // The ids matter: start_state and online_post write 2 or 3 into *next, so renumbering these
    // states means changing both functions.
    M_state_machine_t *m = M_state_machine_create(0, "Card type", k_flow_flags);
    plain(m, 1, 0, "Requesting card type", start_state);
    nest(m, 2, 0, "Checking card type", u_create_state_machine_cardtype_online(), nullptr, online_post);
    nest(m, 3, 0, "Checking card type", make_cardtype_offline());
    return m;
}

} // namespace flow

using namespace flow;

M_state_machine_t *u_create_state_machine_cardtype() { return make_cardtype(); }
M_state_machine_t *u_create_state_machine_cardtype_offline() { return make_cardtype_offline(); }

M_state_machine_t *u_create_state_machine_cardtype_online()
{
    M_state_machine_t *m = M_state_machine_create(st::PELLORN, "Card type - online", k_flow_flags);
    // Comes first so that an EBT action can end the lookup before the database or the server is
    // involved. online_end then reads the answer that state 3 left in the transaction.
    plain(m, 1, 0, "Requesting card type", online_start);
    nest(m, 2, 0, "Loading merchant binranges", u_create_state_machine_db_query(), loadbins_pre);
    nest(m, 3, st::PELLORN, "Sending data", u_create_state_machine_pellorn());
    plain(m, 4, 0, "Determining card type", online_end);
    return m;
}
