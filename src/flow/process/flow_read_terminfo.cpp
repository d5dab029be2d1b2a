// "Reading terminal information": the device's information dictionary (its
// serial number keys the terminal) and its capabilities.
#include "flow_dev.hpp"

using namespace zorvane::flow;

namespace {

constexpr uint32_t k_card_caps = cap::EMV | cap::TAP | cap::MSR;

// A card-reading device without a serial number would share its terminal
// key (MAC keys, terminal row, load state) with every other such device.
bool serial_missing(const u_txn_st *txn)
{
    // Uses the capabilities known so far, so the answer can change once state_caps_result has
    // stored new ones. A device with none of the three bits may lack a serial number.
    return (caps(txn) & k_card_caps) && M_str_isempty(get(txn->terminal_data, "serialnum"));
}

status_t state_info(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    // Only starts the request. State 2 waits for the event and state 3 collects the dictionary, so
    // the three must stay in this order.
    return QX_dev_info(txn->dev, u_devices_event_done, txn) == QX_RESULT_SUCCESS ? NEXT : ERROR;
}

status_t state_info_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    // The dictionary belongs to this function from here on: it is destroyed on failure and
    // otherwise handed to the transaction.
    int            r   = u_devices_get_res(txn, &d);
    if (r != QX_RESULT_SUCCESS) {
        M_hash_dict_destroy(d);
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Could not get terminal data");
        return ERROR;
    }
    // A successful answer without data becomes an empty dictionary, so the lookups and the insert
    // below have one to work on.
    if (d == nullptr)
        d = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    // The dictionary of an earlier run is released before its pointer is replaced.
    M_hash_dict_destroy(txn->terminal_data);
    txn->terminal_data = d;
    // Trimming changes the text in place, so it is done on a copy that then replaces the stored
    // value. The dictionary and the device sid thus hold the same trimmed serial number.
    char *serial       = M_strdup(get(d, "serialnum"));
    M_str_trim(serial);
    M_hash_dict_insert(d, "serialnum", serial);
    u_devices_set_device_sid(txn, serial);
    M_free(serial);
    if (serial_missing(txn)) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "No serial number found");
        return ERROR;
    }
    return NEXT;
}

status_t state_caps(void *data, uint64_t *)
{
    u_txn_st         *txn = T(data);
    const QX_result_t r   = QX_dev_capabilities(txn->dev, u_devices_event_done, txn);
    if (r != QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Could not get device capabilities, %s", QX_result_to_str(r));
        return ERROR;
    }
    return NEXT;
}

status_t state_caps_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    int            r   = u_devices_get_res(txn, &d);
    if (r != QX_RESULT_SUCCESS) {
        M_hash_dict_destroy(d);
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Could not get device capabilities");
        return ERROR;
    }
    // The text is read as 64 bits, cut to the low 32 and kept as a signed number with the same bit
    // pattern: "2147483648" is stored as -2147483648.
    txn->dev_capabilities = static_cast<int32_t>(static_cast<uint32_t>(M_str_to_uint64(get(d, "capabilities"))));
    M_hash_dict_destroy(d);
    // Checked again now that the capabilities are known.
    if (serial_missing(txn)) {
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "No serial number found");
        return ERROR;
    }
    return NEXT;
}

} // namespace

M_state_machine_t *u_create_state_machine_read_terminfo()
{
    M_state_machine_t *m = machine(ST_DEVICEOPEN, "Reading terminal information");
    add_state(m, 1, ST_DEVICEOPEN, "Getting terminal information", state_info);
    add_state(m, 2, ST_DEVICEOPEN, "Getting terminal information", u_flow_device_wait);
    add_state(m, 3, ST_DEVICEOPEN, "Processing terminal information", state_info_result);
    // The same start, wait and collect steps again, run after the information so that
    // terminal_data already holds the serial number when state 6 checks it.
    add_state(m, 4, ST_DEVICEOPEN, "Getting terminal capabilities", state_caps);
    add_state(m, 5, ST_DEVICEOPEN, "Getting terminal capabilities", u_flow_device_wait);
    add_state(m, 6, ST_DEVICEOPEN, "Getting terminal capabilities", state_caps_result);
    return m;
}
