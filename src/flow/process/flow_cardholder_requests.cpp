// What a customer is asked on the device outside a sale: a yes or no to a
// message, a signature, or an input (phone number, invoice number, ZIP code,
// amount, e-mail address, tip or a choice from a list).
#include "flow_dev.hpp"
#include "flow_requests.hpp"
#include "src/u_devices_int.hpp"
#include "src/u_main_int.hpp"

#include <quarnix/base/m_list.h>

#include <limits>

using namespace zorvane::flow;

namespace {

namespace hcap {
// Bits that has() looks for in caps(txn). Each start function tests its own bit before it calls
// the device.
constexpr uint32_t SIGNATURE = 0x80, CONFIRM = 0x8000, FREEFORM = 0x10000, LIST = 0x20000;
}

constexpr uint64_t ST_SIGNATURE = u_status::SIGNATURE;
constexpr uint64_t ST_CONFIRM   = u_status::CONFIRM;
constexpr uint64_t ST_INPUT     = u_status::INPUT;

// Input types of "u_inputtype" (0: unknown).
namespace in {
// These must equal what u_inputtype_from_str returns, because input_choose and input_device_result
// compare its result with them.
constexpr int PHONENUM = 1, INVOICENUM = 2, ZIP = 3, TIP = 4, AMOUNT = 5, EMAIL = 6, LIST = 7;
}

bool has(const u_txn_st *txn, uint32_t bit) { return (caps(txn) & bit) != 0; }

// The request runs on a device (not the host's own screen).
bool on_device(const u_txn_st *txn) { return txn->dev != nullptr && (txn->flags & U_FLAG_GUIONLY) == 0; }

/* ---- "Request confirmation" ----------------------------------------------- */

status_t confirm_start(void *data, uint64_t *)
{
    // DONE ends the machine here with the refusal as its result, so the wait state is not entered
    // without a device operation to wait for. Only a successful start returns NEXT.
    u_txn_st *txn = T(data);
    if (!has(txn, hcap::CONFIRM)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device is not confirm capable");
        return DONE;
    }
    QX_result_t r = QX_dev_confirm(txn->dev, M_hash_dict_get_direct(txn->request, "u_message"),
                                   M_hash_dict_get_direct(txn->request, "u_long_message"), 0, 0,
                                   u_devices_event_done, txn);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Confirmation", r);
}

// Runs after the wait, when the device operation has finished. The dictionary filled by
// u_devices_get_res belongs to this function and is freed on every path.
status_t confirm_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = ERROR;
    if (r == QX_RESULT_CANCEL) {
        u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
    } else if (r == QX_RESULT_SUCCESS) {
        // A customer who declines is still a successful request: the result is success and
        // "u_confirmed" is "no". Callers must read that field and not only the result code.
        M_hash_dict_insert(txn->response, "u_confirmed", M_str_istrue(get(d, "confirmed")) ? "yes" : "no");
        u_txn_set_result(txn, U_RES_SUCCESS, "Response received");
        st = NEXT;
    } else {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Confirmation: ", d, r);
    }
    M_hash_dict_destroy(d);
    return st;
}

/* ---- "Request signature" -------------------------------------------------- */

status_t signature_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!has(txn, hcap::SIGNATURE)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device is not signature capable");
        return DONE;
    }
    QX_result_t r = QX_dev_signature(txn->dev, u_devices_event_done, txn);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Signature", r);
}

// Each outcome sets a result, but only a returned signature changes st from ERROR to NEXT.
status_t signature_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = ERROR;
    switch (r) {
        case QX_RESULT_SUCCESS:
            // The image is read out of d, so this has to come before d is destroyed.
            M_hash_dict_insert(txn->response, "u_signature", get(d, "image"));
            u_txn_set_result(txn, U_RES_SUCCESS, "Signature returned");
            st = NEXT;
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout requesting signature");
            break;
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
            break;
        default:
            set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Signature: ", d, r);
            break;
    }
    M_hash_dict_destroy(d);
    return st;
}

/* ---- "Request input" ------------------------------------------------------ */

status_t input_choose(void *data, uint64_t *next)
{
    // Picks the nested machine by input type and by whether a device serves the request: 2 is the
    // phone entry on the GUI, 3 the device input, 4 the tip and 5 the list. For example, a ZIP
    // request goes to 3 on a device, but without one it leaves the switch and gets the GUI error
    // at the end.
    u_txn_st  *txn    = T(data);
    const int  type   = u_inputtype_from_str(M_hash_dict_get_direct(txn->request, "u_inputtype"));
    const bool device = on_device(txn);
    switch (type) {
        case in::PHONENUM:
            if (device) {
                *next = 3;
                return NEXT;
            }
            // Without a GUI that can take entries no phone number would
            // ever arrive.
            if (u_gui_features() == 0)
                break;
            *next = 2;
            return NEXT;
        case in::INVOICENUM:
        case in::ZIP:
        case in::AMOUNT:
            if (device) {
                *next = 3;
                return NEXT;
            }
            break;
        case in::EMAIL:
            if (device) {
                *next = 3;
                return NEXT;
            }
            // Without a device, an e-mail request is answered as an invalid parameter, while the
            // other types that cannot be asked for get the device error below.
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Input type only supported on device");
            return ERROR;
        case in::TIP:
            if (device) {
                *next = 4;
                return NEXT;
            }
            break;
        case in::LIST:
            if (device) {
                *next = 5;
                return NEXT;
            }
            break;
        default:
            u_txn_set_result(txn, U_RES_INVALID_PARAM, "Unsupported or unknown input type");
            return ERROR;
    }
    // Reached only by a break, that is, for a known type that has no way to be asked here. Unknown
    // types have already returned from the default case.
    u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Input type not supported by GUI");
    return ERROR;
}

// The nested machine's end is the machine's end.
status_t pass_through(void *, status_t sub, uint64_t *) { return sub; }

/* ---- "Request input - device" --------------------------------------------- */

status_t input_device_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!has(txn, hcap::FREEFORM)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device cannot request input");
        return DONE;
    }
    // The number given to the device comes from u_get_inputtype, not from the constants in "in",
    // and 0 means there is no device input for this request.
    const int type = u_get_inputtype(txn);
    if (type == 0) {
        u_txn_set_result(txn, U_RES_FAILURE32, "Unsupported or unknown device input type");
        return ERROR;
    }
    QX_result_t r = QX_dev_input(txn->dev, static_cast<uint32_t>(type), u_devices_event_done, txn);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Input", r);
}

// Turns the finished input into "u_input". Amounts are rewritten as a decimal text, while other
// types are passed on as entered.
status_t input_device_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = ERROR;
    switch (r) {
        case QX_RESULT_SUCCESS: {
            const char *input = get(d, "input");
            // An empty entry counts as a response: the request succeeds and "u_input" is left out.
            // It must be caught before the amount conversion, which refuses empty text.
            if (*input == '\0') {
                u_txn_set_result(txn, U_RES_SUCCESS, "Response received");
                st = NEXT;
                break;
            }
            if (u_inputtype_from_str(M_hash_dict_get_direct(txn->request, "u_inputtype")) != in::AMOUNT) {
                M_hash_dict_insert(txn->response, "u_input", input);
                u_txn_set_result(txn, U_RES_SUCCESS, "Response received");
                st = NEXT;
                break;
            }
            // The largest value the conversion accepts prints as 92233720368547758.07, which is 20
            // characters and the terminator, so 32 bytes are enough.
            char amount[32];
            if (!u_req::input_amount_text(input, amount, sizeof(amount))) {
                // A sign or other text is not an amount in cents.
                u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failure - Input: invalid amount entered");
                // Leaves only the switch, with st still ERROR, so d is freed below as on the other
                // paths.
                break;
            }
            M_hash_dict_insert(txn->response, "u_input", amount);
            u_txn_set_result(txn, U_RES_SUCCESS, "Response received");
            st = NEXT;
            break;
        }
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout requesting input");
            break;
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
            break;
        default:
            set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Input: ", d, r);
            break;
    }
    M_hash_dict_destroy(d);
    return st;
}

/* ---- list selection -------------------------------------------------------- */

status_t list_start(void *data, uint64_t *)
{
    // Checks everything before the device is touched, in this order: capability, presence of the
    // list, presence of the title, then at least one usable choice.
    u_txn_st *txn = T(data);
    if (!has(txn, hcap::LIST)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device cannot request list selection");
        return ERROR;
    }
    const char *list  = M_hash_dict_get_direct(txn->request, "u_inputlist");
    const char *title = M_hash_dict_get_direct(txn->request, "u_message");
    if (list == nullptr) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Missing param `u_inputlist`");
        return ERROR;
    }
    if (title == nullptr) {
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Missing param `u_message`");
        return ERROR;
    }
    M_list_str_t *choices = u_req::input_choices(list);
    // A text such as "||" is present but holds no choices, so the null check above does not catch
    // it.
    if (M_list_str_len(choices) == 0) {
        M_list_str_destroy(choices);
        u_txn_set_result(txn, U_RES_INVALID_PARAM, "Param `u_inputlist` is empty");
        return ERROR;
    }
    QX_result_t r = QX_dev_select_from_list(txn->dev, title, choices, u_devices_event_done, txn);
    // The list belongs to this function and is freed whether or not the start succeeded, so it has
    // to come before the return.
    M_list_str_destroy(choices);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Select From List", r);
}

// Returns the chosen entry's index, not its text. The index refers to the list that list_start
// sent, where empty parts were dropped: for "a||b" the device was given two entries, not three. A
// success without an index leaves "u_input" out.
status_t list_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = u_devices_get_res(txn, &d);
    status_t       st  = ERROR;
    switch (r) {
        case QX_RESULT_SUCCESS:
            if (*get(d, "idx") != '\0')
                M_hash_dict_insert(txn->response, "u_input", get(d, "idx"));
            u_txn_set_result(txn, U_RES_SUCCESS, "Response received");
            st = NEXT;
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout requesting input");
            break;
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
            break;
        default:
            set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Select From List: ", d, r);
            break;
    }
    M_hash_dict_destroy(d);
    return st;
}

/* ---- "Request phone number - GUI" ------------------------------------------ */

status_t phone_show(void *data, uint64_t *)
{
    // Registers u_devices_wait_for_gui with this transaction as its argument. The entry itself is
    // collected by phone_wait, the next state.
    u_gui_show_phone(u_devices_wait_for_gui, data);
    return NEXT;
}

status_t phone_wait(void *data, uint64_t *)
{
    // Entry type 3 is the one accepted here. With any other type the state keeps waiting and
    // neither reads the entry nor changes the screen.
    u_txn_st *txn = T(data);
    if (u_gui_entry_type() != 3)
        return WAIT;
    char *entry = u_gui_entry_data();
    // The status screen is restored for a missing number as well as for a good one, since both end
    // the entry.
    u_gui_show_status();
    status_t st = ERROR;
    if (entry != nullptr && *entry != '\0') {
        M_hash_dict_insert(txn->response, "u_input", entry);
        u_txn_set_result(txn, U_RES_SUCCESS, "Response received");
        st = NEXT;
    } else {
        u_txn_set_result(txn, U_RES_FAILURE32, "Phone number missing");
    }
    // The entry text is owned by this function, so it is freed on both outcomes, after its value
    // has been put into the response.
    M_free(entry);
    return st;
}

} // namespace

// Splits at '|' and drops empty parts, so "red||blue|" gives red and blue. A null text gives null,
// while a text without choices gives an empty list, and callers must tell the two apart. The
// caller destroys the returned list.
M_list_str_t *u_req::input_choices(const char *list)
{
    if (list == nullptr)
        return nullptr;
    M_list_str_t *out   = M_list_str_create(M_LIST_STR_NONE);
    size_t        num   = 0;
    char        **parts = M_str_explode_str('|', list, &num);
    // The null test covers a split that returned nothing, in which case the list stays empty.
    for (size_t i = 0; parts != nullptr && i < num; i++) {
        if (parts[i][0] != '\0')
            M_list_str_insert(out, parts[i]);
    }
    M_str_explode_free(parts, num);
    return out;
}

// Reads the text as a whole number of cents and writes it with two decimals: "1234" becomes
// "12.34" and "5" becomes "0.05". Null, empty text, a non-digit or a value too large for long long
// returns false with buf left untouched.
bool u_req::input_amount_text(const char *digits, char *buf, size_t buf_len)
{
    if (digits == nullptr || *digits == '\0')
        return false;
    long long cents = 0;
    for (const char *c = digits; *c != '\0'; c++) {
        if (!M_chr_isdigit(*c))
            return false;
        const int d = *c - '0';
        // Tests before multiplying, because signed overflow is undefined. With cents at
        // 922337203685477580, a next digit of 7 still fits and gives exactly the maximum, while 8
        // lowers the limit to 922337203685477579 and is refused.
        if (cents > (std::numeric_limits<long long>::max() - d) / 10)
            return false;
        cents = cents * 10 + d;
    }
    // The padding keeps the cents at two digits: 1205 gives "12.05", not "12.5". Leading zeros in
    // the input have no effect, so "007" gives "0.07".
    M_snprintf(buf, buf_len, "%01lld.%02lld", cents / 100, cents % 100);
    return true;
}

// Start, wait and result are separate states so that the wait can be left and entered again until
// the device has answered. The signature, input and list machines below follow the same pattern.
M_state_machine_t *u_create_state_machine_reqconfirm()
{
    M_state_machine_t *m = machine(ST_CONFIRM, "Request confirmation");
    add_state(m, 1, ST_CONFIRM, "Requesting confirmation", confirm_start);
    add_state(m, 2, ST_CONFIRM, "Waiting for confirmation", u_flow_device_wait);
    add_state(m, 3, ST_NONE, "Processing confirmation", confirm_result);
    return m;
}

M_state_machine_t *u_create_state_machine_reqsignature()
{
    constexpr const char *k_descr = "Requesting signature";
    M_state_machine_t    *m       = machine(ST_SIGNATURE, "Request signature");
    add_state(m, 1, ST_SIGNATURE, k_descr, signature_start);
    add_state(m, 2, ST_SIGNATURE, k_descr, u_flow_device_wait);
    add_state(m, 3, ST_NONE, k_descr, signature_result);
    return m;
}

M_state_machine_t *u_create_state_machine_reqinput_device()
{
    constexpr const char *k_descr = "Requesting input";
    M_state_machine_t    *m       = machine(ST_INPUT, "Request input - device");
    add_state(m, 1, ST_INPUT, k_descr, input_device_start);
    add_state(m, 2, ST_INPUT, k_descr, u_flow_device_wait);
    add_state(m, 3, ST_NONE, k_descr, input_device_result);
    return m;
}

M_state_machine_t *u_create_state_machine_reqinput_list_device()
{
    M_state_machine_t *m = machine(ST_NONE, "Requesting selection");
    add_state(m, 1, ST_NONE, "Requesting selection", list_start);
    add_state(m, 2, ST_NONE, "Waiting for selection", u_flow_device_wait);
    add_state(m, 3, ST_NONE, "Processing selection", list_result);
    return m;
}

M_state_machine_t *u_create_state_machine_reqphonenum_gui()
{
    constexpr const char *k_descr = "Requesting phone number";
    M_state_machine_t    *m       = machine(ST_INPUT, "Request phone number - GUI");
    // The GUI cleanup hangs on the state that puts the phone screen up, so that a cancel or error
    // during the entry does not leave that screen showing.
    u_flow_state(m, 1, ST_INPUT, k_descr, phone_show, u_create_state_machine_cleanup_gui());
    add_state(m, 2, ST_INPUT, k_descr, phone_wait);
    return m;
}

// Steps 2 to 5 are alternatives, not a sequence: input_choose jumps to one of them by number, so
// the numbers must match its *next values. pass_through hands on the nested machine's DONE, which
// ends this machine too. With NEXT instead, a finished phone entry would run on into the device
// input of step 3.
M_state_machine_t *u_create_state_machine_reqinput()
{
    constexpr const char *k_descr = "Requesting input";
    M_state_machine_t    *m       = machine(ST_INPUT, "Request input");
    add_state(m, 1, ST_INPUT, k_descr, input_choose);
    add_sub(m, 2, ST_INPUT, "Requesting phone number", u_create_state_machine_reqphonenum_gui(), nullptr,
            pass_through);
    add_sub(m, 3, ST_NONE, k_descr, u_create_state_machine_reqinput_device(), nullptr, pass_through);
    add_sub(m, 4, ST_NONE, k_descr, u_create_state_machine_tip_standalone(), nullptr, pass_through);
    add_sub(m, 5, ST_NONE, k_descr, u_create_state_machine_reqinput_list_device(), nullptr, pass_through);
    return m;
}
