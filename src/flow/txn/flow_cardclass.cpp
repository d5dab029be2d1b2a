// "Card class": the class the card is paid with, decided from the card type
// and the merchant's configuration or chosen by the cardholder on the device;
// the answer for cards that are no payment cards.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_vocab.h>

#include <quarnix/base/m_mem.h>

#include <initializer_list>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

// Device card-class values and their classes, in prompt order.
struct choice {
    // A single bit, so several choices add up to the mask given to the device; the device answers
    // with one of them.
    uint32_t value;
    // The bit of the same class in the cls numbering, which the merchant's cardclasses and
    // card_class_offer use. The two numberings must not be mixed.
    uint32_t klass;
};
// cardclass_enter sets these values as plain numbers, for example 8 for food EBT and 4 for cash
// EBT, so a changed value here has to be changed there as well.
constexpr choice k_choices[] = {{1, cls::CREDIT}, {2, cls::DEBIT}, {8, cls::EBTFS}, {4, cls::EBTCB}, {16, cls::GIFT}};

// Compares for equality and not by bit, so a combined value such as 3 matches no row and gives 0,
// which the caller takes as no usable answer.
uint32_t class_of_value(uint32_t v)
{
    for (const auto &c : k_choices) {
        if (c.value == v)
            return c.klass;
    }
    return 0;
}

bool permitted(const u_txn_st *txn, const char *name)
{
    return txn->merchinfo != nullptr && txn->merchinfo->trantypes != nullptr &&
           M_hash_dict_get_direct(txn->merchinfo->trantypes, name) != nullptr;
}

bool has_track(const u_txn_st *txn) { return enc_has(txn, "trackdata"); }

// Classes taken directly: debit classes are OTHERDEBIT, EBT classes EBT.
void take_class(u_txn_st *txn, uint32_t klass)
{
    // Credit and gift leave the card type as it was; just the debit and EBT classes replace it.
    txn->cardclass = static_cast<int32_t>(klass);
    if (klass & (cls::DEBIT | cls::DEBIT_UNKNOWN))
        txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_OTHERDEBIT);
    else if (klass & (cls::EBTFS | cls::EBTCB))
        txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_EBT);
}

status_t enter_state(void *data, uint64_t *)
{
    u_txn_st *txn     = T(data);
    uint32_t  choices = 0;
    // NEXT comes back when at least two classes remain to choose from, with the mask in choices.
    // Otherwise the class is settled or the card refused, and the machine ends here without using
    // the device.
    status_t  s       = cardclass_enter(txn, &choices);
    if (s != NEXT)
        return s;
    QX_result_t r = QX_dev_cardclass(txn->dev, choices, u_devices_event_done, txn);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::DEVICE_ERROR, "Request Failure - Card Class: %s", QX_result_to_str(r));
    return ERROR;
}

status_t process_state(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    QX_result_t    r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = cardclass_process(txn, r, d);
    // cardclass_process reads the dictionary but does not keep or free it, so it is released here
    // for every outcome.
    M_hash_dict_destroy(d);
    return s;
}

} // namespace

// Narrows the possible classes step by step: what merchant and device accept, what the card, the
// action and the permissions allow, then what the offer allows. One class left is taken without a
// prompt, several are left to the cardholder, and credit is the default.
M_state_machine_status_t cardclass_enter(u_txn_st *txn, uint32_t *choices_out)
{
    *choices_out            = 0;
    const u_merchinfo_t *mi = txn->merchinfo;
    const uint32_t       cc = static_cast<uint32_t>(txn->cardclass);
    const uint32_t       t  = static_cast<uint32_t>(txn->cardtype);
    // A value above PRESENT is a class decided earlier and is not decided again.
    if (cc > cls::PRESENT)
        return DONE;
    uint32_t accepted = mi != nullptr ? mi->cardclasses : 0;
    // Without PIN support on the device the bits 0x04, 0x08, 0x10 and 0x20 are dropped, so the
    // tests on accepted below treat those classes as not taken by the merchant.
    if (!(dev_caps(txn) & cap::PIN))
        accepted &= ~0x3cu;
    const bool txnreq  = (unsupportedcard_req_type() & 1) != 0;
    uint32_t   choices = 0;

    if (cc == cls::PRESENT) {
        // A card in class PRESENT needs an accepted class among the bits of 0x78, and gift alone
        // does not do: with GIFT set and nothing in 0x38 the card is refused as well.
        if (!(accepted & 0x78) || ((accepted & cls::GIFT) && !(accepted & 0x38))) {
            // Both ways end in ERROR and differ in the result: the card's data when reporting is
            // switched on and a track was read, else a plain refusal.
            if (txnreq && has_track(txn))
                cardclass_unsupportedcard_response(txn);
            else
                u_txn_set_result(txn, res::CARD_NOT_SUPPORTED, "Card not supported");
            return ERROR;
        }
        // With this as the single accepted class in the mask there is nothing to ask.
        if ((accepted & 0x78) == cls::DEBIT_UNKNOWN) {
            txn->cardclass = static_cast<int32_t>(cls::DEBIT_UNKNOWN);
            txn->cardtype  = static_cast<int32_t>(QZ_CARDTYPE_OTHERDEBIT);
            return DONE;
        }
        // Choosing gift ends in the default case of cardclass_process, which answers with the
        // card's data. It is therefore offered just when that reporting is on and there is a track
        // to return.
        if ((accepted & cls::GIFT) && txnreq && has_track(txn))
            choices |= 16;
        // Shares device value 2 with normal debit, so the answer comes back as DEBIT;
        // cardclass_process adds DEBIT_UNKNOWN when the server reports the card type as unknown.
        if (accepted & cls::DEBIT_UNKNOWN)
            choices |= 2;
    }

    const int ac = u_pellorn_action_get_type(txn);
    if (accepted & (cls::EBTFS | cls::EBTCB)) {
        bool fs = false;
        bool cb = false;
        // The action selects which merchant permissions count. Returns have a food permission and
        // no cash one, so cb stays false there.
        switch (ac) {
            case 1:
                fs = permitted(txn, "ebtfssale");
                cb = permitted(txn, "ebtcbsale");
                break;
            case 2:
                fs = permitted(txn, "ebtfsreturn");
                break;
            case 3:
                fs = permitted(txn, "ebtfsbalance");
                cb = permitted(txn, "ebtcbbalance");
                break;
            default:
                break;
        }
        const bool food = M_hash_dict_get_direct(txn->request, "u_foodamount") != nullptr;
        // A sale or a return needs a food amount in the request before food EBT is offered; a
        // balance (3) does not. Action 2 with "u_foodamount" and "ebtfsreturn" thus adds 8, and
        // without the amount adds nothing.
        if (fs && (accepted & cls::EBTFS) && ((ac >= 1 && ac <= 3 && food) || ac == 3))
            choices |= 8;
        if (cb && (accepted & cls::EBTCB) && (ac == 1 || ac == 3))
            choices |= 4;
    }

    if (cc == 0) {
        const uint32_t types = mi != nullptr ? mi->cardtypes : 0;
        // A Mastercard or Visa card whose debit type the merchant does not take is credit at once,
        // and EBT choices gathered above are dropped.
        if (((t & QZ_CARDTYPE_MC) && !(types & QZ_CARDTYPE_MCDEBIT)) ||
            ((t & QZ_CARDTYPE_VISA) && !(types & QZ_CARDTYPE_VISADEBIT))) {
            txn->cardclass = static_cast<int32_t>(cls::CREDIT);
            return DONE;
        }
        if (accepted & cls::CREDIT)
            choices |= 1;
        if (accepted & cls::DEBIT)
            choices |= 2;
    }

    if (ac == 7) {
        txn->cardclass = static_cast<int32_t>(cls::CREDIT);
        return DONE;
    }

    if ((dev_caps(txn) & cap::CARDCLASS) && choices != 0) {
        // Zero means no restriction. The offer is held in class bits, hence the test on klass
        // while the device value is cleared.
        if (txn->card_class_offer != 0) {
            for (const auto &c : k_choices) {
                if ((choices & c.value) && !(txn->card_class_offer & c.klass))
                    choices &= ~c.value;
            }
        }
        uint32_t n    = 0;
        uint32_t last = 0;
        for (const auto &c : k_choices) {
            if (choices & c.value) {
                n++;
                last = c.klass;
            }
        }
        // With choices 3, credit and debit, and an offer of debit alone, the mask shrinks to 2 and
        // debit is taken without a prompt.
        if (n == 1) {
            take_class(txn, last);
            return DONE;
        }
        if (n > 1) {
            *choices_out = choices;
            return NEXT;
        }
    }

    // Reached when the device cannot ask for a class or no choice is left.
    txn->cardclass = static_cast<int32_t>(cls::CREDIT);
    if (mi != nullptr && (mi->standin_cardtypes & t))
        txn->standin_prohibit = 0;
    txn->tab_prohibit = 0;
    return DONE;
}

M_state_machine_status_t cardclass_process(u_txn_st *txn, QX_result_t r, const M_hash_dict_t *d)
{
    switch (r) {
        case QX_RESULT_SUCCESS:
            break;
        // A device that cannot run the prompt is reported like a cancel by the cardholder.
        case QX_RESULT_CANNOTRUN:
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, res::CANCELED, "Canceled");
            return ERROR;
        default:
            return dev_fail(txn, r, d, "Card Class", "Timeout waiting for card class selection");
    }
    const char *v     = d != nullptr ? M_hash_dict_get_direct(d, "cardclass") : nullptr;
    uint32_t    klass = v != nullptr ? class_of_value(M_str_to_uint32(v)) : 0;
    // An unusable answer does not overwrite the class already on the transaction. The error for
    // class 0 below arises when neither gives one.
    if (klass != 0)
        txn->cardclass = static_cast<int32_t>(klass);
    klass = static_cast<uint32_t>(txn->cardclass);
    const char *srv_type = txn->server_response != nullptr ? M_hash_dict_get_direct(txn->server_response, "cardtype")
                                                            : nullptr;
    // Both bits are kept together, so later code can see that debit was chosen and that the server
    // did not know the card type. The switch below then gives OTHERDEBIT instead of a brand's
    // debit type.
    if (klass == cls::DEBIT && M_str_caseeq(srv_type, "unknown")) {
        klass          = cls::DEBIT | cls::DEBIT_UNKNOWN;
        txn->cardclass = static_cast<int32_t>(klass);
    }
    const uint32_t t = static_cast<uint32_t>(txn->cardtype);
    switch (klass) {
        case 0:
            u_txn_set_result(txn, res::INTERNAL_ERROR, "Unknown card selected");
            return ERROR;
        case cls::CREDIT:
            break;
        case cls::DEBIT:
            // t still holds the type from before the choice, which tells the brand; Mastercard is
            // tested first.
            if (t & QZ_CARDTYPE_MC)
                txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_MCDEBIT);
            else if (t & QZ_CARDTYPE_VISA)
                txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_VISADEBIT);
            else
                txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_OTHERDEBIT);
            break;
        case cls::DEBIT_UNKNOWN:
        case cls::DEBIT | cls::DEBIT_UNKNOWN:
            txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_OTHERDEBIT);
            break;
        case cls::EBTFS:
        case cls::EBTCB:
            txn->cardtype = static_cast<int32_t>(QZ_CARDTYPE_EBT);
            break;
        // Gift has no case of its own and arrives here, as the non-payment card it is offered as.
        default:
            cardclass_unsupportedcard_response(txn);
            return ERROR;
    }
    const u_merchinfo_t *mi   = txn->merchinfo;
    // Read again after the switch, because the switch may have replaced the card type; t would be
    // out of date.
    const uint32_t       nt   = static_cast<uint32_t>(txn->cardtype);
    const uint32_t       caps = dev_caps(txn);
    if (mi != nullptr && (mi->mac_cardtypes & nt))
        txn->mac_required = 1;
    if (mi != nullptr && (mi->dukpt_cardtypes & nt))
        txn->dukpt_mac_required = 1;
    // The flags are set but not cleared above, so a requirement made earlier counts too. This
    // fails before the transaction goes on with a device that cannot do the MAC.
    if ((txn->mac_required && !(caps & cap::MAC)) || (txn->dukpt_mac_required && !(caps & cap::MACDUKPT))) {
        u_txn_set_result(txn, res::FAILURE32, "Error card class requires MACing: Device does not support MACing");
        return ERROR;
    }
    if (klass & (cls::EBTFS | cls::EBTCB))
        txn->standin_prohibit = 2052;
    else
        txn->standin_prohibit = (mi != nullptr && (mi->standin_cardtypes & nt)) ? 0 : 1;
    if (!(klass & (cls::EBTFS | cls::GIFT)))
        txn->tab_prohibit = 0;
    return DONE;
}

// The data of a card that is no payment card. It is given only while the
// BIN tables are loaded (without them every card would look like one), and
// only the swiped track and the account: never PIN blocks, key serials,
// security codes, chip data or encrypted values.
void cardclass_unsupportedcard_response(u_txn_st *txn)
{
    // The tables are shared, so the pointer is read and used under the read lock. Just the yes or
    // no is carried out of it, and g is not used after the unlock.
    M_thread_rwlock_lock(global_binrange_lock, M_THREAD_RWLOCK_TYPE_READ);
    const QZ_binranges *g      = global_binrange;
    const bool          loaded = g != nullptr && (QZ_binranges_num_global(g) + QZ_binranges_num_ranges(g)) != 0;
    M_thread_rwlock_unlock(global_binrange_lock);
    if (!loaded) {
        u_txn_set_result(txn, res::CARD_NOT_SUPPORTED, "Card not supported");
        return;
    }
    M_hash_dict_t *d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(d, "verbiage", "non-financial data returned");
    for (const char *key : {"trackdata", "account"}) {
        // The value is a separate copy that has to be freed on each pass, also when it was empty
        // and not inserted.
        char *v = u_enc_dict_get_direct(txn->card_data, key);
        if (v != nullptr && *v != '\0')
            M_hash_dict_insert(d, key, v);
        M_free(v);
    }
    u_txn_set_result_dict(txn, res::NONFINANCIAL, d);
    M_hash_dict_destroy(d);
    txn->u_code = 4;
}

// The wait in state 2 is entered after a device request was queued, since enter_state ends the
// machine in the other cases. The processing step carries status 0 instead of CARDCLASS.
M_state_machine_t *make_cardclass()
{
    M_state_machine_t *m = M_state_machine_create(st::CARDCLASS, "Card class", k_flow_flags);
    plain(m, 1, st::CARDCLASS, "Requesting card class", enter_state);
    plain(m, 2, st::CARDCLASS, "Waiting for card class selection", u_flow_device_wait);
    plain(m, 3, 0, "Processing card class selection", process_state);
    return m;
}

} // namespace flow

M_state_machine_t *u_create_state_machine_cardclass() { return flow::make_cardclass(); }
