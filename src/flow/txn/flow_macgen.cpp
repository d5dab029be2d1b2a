// "MAC generate": the payment server gives the data to MAC, the device MACs
// it and the MAC goes with the authorization.
#include "src/flow/txn/flow_txn_int.hpp"

#include <zorvane/u_settings.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

namespace flow {
namespace {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;

// Placeholders sent instead of a device MAC for a loopback test processor.
constexpr const char *k_loopback_mac = "0000FFFF";
constexpr const char *k_loopback_ksn = "00000000000000000000";

constexpr int32_t k_setting_loopback = 106;

// Builds the request for the MAC parameters, whose answer device_state reads. DONE ends the flow
// at once when neither MAC flag is set; ERROR stops it before a request is built when the device
// can't do the work.
status_t enter_state(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!txn->mac_required && !txn->dukpt_mac_required)
        return DONE;
    const uint32_t caps = dev_caps(txn);
    // Each flag needs its own capability, so a transaction with both flags set needs both. With
    // only dukpt_mac_required set, a device that has cap::MAC but not cap::MACDUKPT is turned down
    // here.
    if (txn->dev == nullptr || (txn->mac_required && !(caps & cap::MAC)) ||
        (txn->dukpt_mac_required && !(caps & cap::MACDUKPT))) {
        u_txn_set_result(txn, res::ACTION_NOT_SUPPORTED, "Device not capable of MAC generation");
        return ERROR;
    }
    u_flow_dict_reset(&txn->server_request);
    u_txn_load_card_data_into_pellorn_req(txn);
    u_txn_load_req_data_into_pellorn_req(txn);
    // The original action is read from txn->request, not from server_request, so replacing the
    // action below doesn't touch it. For a request with action "sale" the server gets
    // action=interacmac and interacmac=sale.
    const char *action = M_hash_dict_get_direct(txn->request, "action");
    M_hash_dict_remove(txn->server_request, "action");
    M_hash_dict_insert(txn->server_request, "action", "interacmac");
    if (caps & cap::MAC_ENHANCED)
        M_hash_dict_insert(txn->server_request, "interacmac_type", "enhanced");
    M_hash_dict_insert(txn->server_request, "interacmac", action != nullptr ? action : "");
    return NEXT;
}

// Checks the server's answer, keeps its sequenceid and starts the MAC on the device. NEXT means
// only that the device accepted the request; the MAC itself is picked up in process_state after
// the wait state.
status_t device_state(void *data, uint64_t *)
{
    u_txn_st            *txn = T(data);
    const M_hash_dict_t *ans = txn->server_response;
    // Class 5 is handled before the fields are checked, so a lost connection is reported as such
    // and not as a missing sequenceid. The server's own verbiage is used if it has one, and goes
    // through "%s" so that a percent sign in it isn't read as a format.
    if (txn->server_class == 5) {
        const char *v = ans != nullptr ? M_hash_dict_get_direct(ans, "verbiage") : nullptr;
        u_txn_set_result(txn, res::PELLORN_CONNFAIL, "%s", v != nullptr && *v != '\0' ? v : "Connection failure");
        return ERROR;
    }
    const char *seq = ans != nullptr ? M_hash_dict_get_direct(ans, "sequenceid") : nullptr;
    // A null answer also ends here, which is why the lookups in ans further down need no null
    // check.
    if (seq == nullptr || *seq == '\0') {
        u_txn_set_result(txn, res::PELLORN_DATA_MISMATCH, "Did not receive sequenceid with MAC data");
        return ERROR;
    }
    set_str(&txn->sequenceid, seq);

    // Enhanced data wins over "macdata" when both are present, and is handed to the device as
    // received, while "macdata" is base64 and must be decoded first.
    const char *enh      = M_hash_dict_get_direct(ans, "enhanced_macdata");
    char       *macdata  = nullptr;
    bool        enhanced = false;
    if (enh != nullptr && *enh != '\0') {
        // Copied so that macdata is an allocated string on both paths and the single M_free after
        // the device call fits either.
        macdata  = M_strdup(enh);
        enhanced = true;
    } else {
        const char *b64 = M_hash_dict_get_direct(ans, "macdata");
        if (b64 == nullptr || *b64 == '\0') {
            u_txn_set_result(txn, res::PELLORN_DATA_MISMATCH, "Failed to retrieve MAC data");
            return ERROR;
        }
        macdata = mac_decode(b64);
        if (macdata == nullptr) {
            u_txn_set_result(txn, res::PELLORN_DATA_MISMATCH, "Failed to decode MAC data");
            return ERROR;
        }
    }
    char *mac_key = nullptr;
    ms_keystore_get_keys(txn->dev_serial, nullptr, &mac_key);
    const QX_result_t r = QX_dev_macgen(txn->dev, mac_key, macdata, enhanced, u_devices_event_done, txn);
    // The key and the data are released whether or not the device took the request, so no later
    // state may count on them.
    M_free(mac_key);
    M_free(macdata);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    u_txn_set_result(txn, res::MAC_FAILURE, "Request Failure - MAC generation: %s", QX_result_to_str(r));
    return ERROR;
}

// Turns the device's result into the card data fields "mac" and "mac_ksn", or into an error result
// for the transaction.
status_t process_state(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const auto     r   = static_cast<QX_result_t>(u_devices_get_res(txn, &d));
    status_t       s   = NEXT;
    // Tested before the device result, so with a loopback processor the placeholders are stored
    // even if the device timed out or was cancelled.
    if (mac_loopback(txn)) {
        u_enc_dict_insert(txn->card_data, "mac", k_loopback_mac);
        u_enc_dict_insert(txn->card_data, "mac_ksn", k_loopback_ksn);
    } else if (r == QX_RESULT_SUCCESS) {
        const char *mac = d != nullptr ? M_hash_dict_get_direct(d, "mac") : nullptr;
        const char *ksn = d != nullptr ? M_hash_dict_get_direct(d, "mac_ksn") : nullptr;
        u_enc_dict_insert(txn->card_data, "mac", mac != nullptr ? mac : "");
        if (ksn != nullptr && *ksn != '\0')
            u_enc_dict_insert(txn->card_data, "mac_ksn", ksn);
    } else if (r == QX_RESULT_TIMEOUT) {
        u_txn_set_result(txn, res::TIMEOUT, "Timeout during transaction MAC generation");
        s = ERROR;
    } else if (r == QX_RESULT_CANCEL) {
        u_txn_set_result(txn, res::CANCELED, "Canceled");
        s = ERROR;
    } else {
        const char *e = dev_error(r, d);
        u_txn_set_result(txn, res::MAC_FAILURE, "Failure - MAC generation: (%s) %s", e, e);
        s = ERROR;
    }
    // The result dictionary belongs to this function. It is destroyed last because the branches
    // above still read the MAC, the KSN or the error text through it.
    M_hash_dict_destroy(d);
    return s;
}

} // namespace

// True only if the setting is on and the merchant's processor for this card type is "loopback".
// The setting is read first, so the processor isn't looked up when loopback is off. MAC verify
// uses the same test, which keeps both flows in step.
bool mac_loopback(const u_txn_st *txn)
{
    char *setting = u_settings_get_value(k_setting_loopback);
    const bool allowed = M_str_istrue(setting);
    M_free(setting);
    if (!allowed)
        return false;
    char      *proc = u_txn_get_merch_proc(txn, QZ_cardtype_to_str(static_cast<uint32_t>(txn->cardtype)));
    const bool lb   = M_str_caseeq(proc, "loopback");
    M_free(proc);
    return lb;
}

// Returns an allocated string that the caller must free, or null for null, empty or undecodable
// input and for input that decodes to an empty text. For example "QUJD" gives "ABC". Callers
// therefore need just one null check.
char *mac_decode(const char *b64)
{
    if (b64 == nullptr || *b64 == '\0')
        return nullptr;
    // Text only: a NUL inside would have the device MAC a shorter text than
    // the one the server signed.
    char *out = M_bincodec_decode_str_alloc(b64, M_BINCODEC_BASE64);
    if (out != nullptr && *out == '\0') {
        M_free(out);
        out = nullptr;
    }
    return out;
}

} // namespace flow

// States 1 and 3 sit around the nested payment server machine: the first leaves server_request
// ready for it, the third reads server_response. State 3 starts the device, 4 waits for it and 5
// takes the result, so the order of the numbers must be kept.
M_state_machine_t *u_create_state_machine_macgen()
{
    using namespace flow;
    M_state_machine_t *m = M_state_machine_create(0, "MAC generate", k_flow_flags);
    plain(m, 1, 0, "Requesting MAC parameters", enter_state);
    nest(m, 2, 0, "Requesting MAC parameters", u_create_state_machine_pellorn());
    plain(m, 3, 0, "Processing MAC parameters in response", device_state);
    plain(m, 4, 0, "MACing data", u_flow_device_wait);
    plain(m, 5, 0, "MACing data", process_state);
    return m;
}
