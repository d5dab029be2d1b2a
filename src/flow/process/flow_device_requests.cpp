// The device actions that need no card and no payment server, run after
// "Verify - device" has opened the device: information, condition, printing
// (with the "no paper" notice), reboot, file upload, barcode read and the
// cash drawer. Each is a small machine around one device operation.
#include "flow_dev.hpp"
#include "flow_requests.hpp"
#include "src/flow/txn/flow_txn_int.hpp"
#include "src/u_devices_int.hpp"

#include <quarnix/base/m_bincodec.h>

using namespace zorvane::flow;

namespace {

namespace rcap {
// Masks for has(); each is a single bit, so the answer for one ability does not depend on the
// others.
constexpr uint32_t UPLOAD = 0x80000, PRINT = 0x100000, REBOOT = 0x200000, BARCODEREAD = 0x2000000,
                   CASHDRAWER = 0x4000000, DISPLAY = 0x40000;
}

constexpr uint64_t ST_DEVICEPRINT  = u_status::DEVICEPRINT;
constexpr uint64_t ST_DEVICEREBOOT = u_status::DEVICEREBOOT;

// True when at least one bit of the mask is set in caps(txn), so a mask of two bits would pass
// with either of them.
bool has(const u_txn_st *txn, uint32_t bit) { return (caps(txn) & bit) != 0; }

// Takes the stored device result; *dict gets its dictionary (destroy it).
int take(u_txn_st *txn, M_hash_dict_t **dict) { return u_devices_get_res(txn, dict); }

/* ---- "Device information" ------------------------------------------------ */

status_t info_state(void *data, uint64_t *)
{
    // Answers from data the transaction already holds. No device operation is started, so the
    // machine for it needs no wait state and no result state.
    u_txn_st      *txn = T(data);
    // Works on a duplicate because the inserts below would otherwise change txn->terminal_data
    // itself. Without terminal data it starts from an empty dictionary; either way d belongs to
    // this function and is destroyed at the end.
    M_hash_dict_t *d   = txn->terminal_data != nullptr ? M_hash_dict_duplicate(txn->terminal_data)
                                                       : M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    char          *fn  = u_caps_to_str(caps(txn));
    // A null string is stored as empty text, so the key is in the answer even when no ability
    // could be written out.
    M_hash_dict_insert(d, "device_functionality", fn != nullptr ? fn : "");
    M_free(fn);
    M_hash_dict_insert(d, "u_version", u_version_text());
    M_hash_dict_insert(d, "code", "AUTH");
    M_hash_dict_insert(d, "verbiage", "Device info");
    u_txn_set_result_dict(txn, U_RES_SUCCESS, d);
    M_hash_dict_destroy(d);
    return NEXT;
}

/* ---- "Getting device condition" ----------------------------------------- */

status_t condition_start(void *data, uint64_t *)
{
    // Starts the operation and leaves; completion is signalled through u_devices_event_done, for
    // which the next state waits. If the start fails there is no completion to wait for, so the
    // helper supplies the status instead of NEXT.
    u_txn_st   *txn = T(data);
    QX_result_t r   = QX_dev_condition(txn->dev, u_devices_event_done, txn);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Device condition", r);
}

// Turns the stored device result into the transaction's result. The status starts as ERROR, so
// just the branch that sets NEXT counts as success; cancel and timeout keep result codes of their
// own.
status_t condition_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = take(txn, &d);
    status_t       st  = ERROR;
    switch (r) {
        case QX_RESULT_SUCCESS:
        case QX_RESULT_FUNCNOTSUPPORTED:
            // A driver without the operation still answers: the request
            // itself was fine.
            u_txn_set_result_dict(txn, U_RES_SUCCESS, d);
            u_txn_set_result(txn, U_RES_SUCCESS, "Condition returned");
            st = NEXT;
            break;
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout reading device condition");
            break;
        default:
            set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Condition: ", d, r);
            break;
    }
    // Released after the switch, not in the cases, because set_dev_failure still reads the
    // dictionary and every case has to let go of it.
    M_hash_dict_destroy(d);
    return st;
}

/* ---- "Reboot device" ---------------------------------------------------- */

status_t reboot_start(void *data, uint64_t *)
{
    // The ability is tested before the device is touched. A device without it ends the machine
    // with ERROR, so neither the wait nor the result state runs for an operation that was not
    // started.
    u_txn_st *txn = T(data);
    if (!has(txn, rcap::REBOOT)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device does not support rebooting");
        return ERROR;
    }
    QX_result_t r = QX_dev_reboot(txn->dev, u_devices_event_done, txn);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Reboot", r);
}

// Has no separate cases for cancel or timeout: every code other than success is reported as a
// device failure.
status_t reboot_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = take(txn, &d);
    status_t       st  = NEXT;
    if (r == QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_SUCCESS, "Reboot complete");
    } else {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Reboot: ", d, r);
        st = ERROR;
    }
    M_hash_dict_destroy(d);
    return st;
}

/* ---- "Device print" and its "no paper" notice ----------------------------- */

status_t print_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!has(txn, rcap::PRINT)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device does not support printing");
        return ERROR;
    }
    // The text comes from the request and goes to the device with its byte length, which does not
    // count the terminating zero.
    const char *text = get(txn->request, "u_text");
    QX_result_t r    = QX_dev_print(txn->dev, reinterpret_cast<const unsigned char *>(text), M_str_len(text),
                                    u_devices_event_done, txn);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Print", r);
}

// Three ways out: DONE after a successful print, a jump to state 4 when the paper is out, and
// ERROR for everything else.
status_t print_result(void *data, uint64_t *next)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = take(txn, &d);
    status_t       st  = ERROR;
    if (r == QX_RESULT_SUCCESS) {
        u_txn_set_result_dict(txn, U_RES_SUCCESS, d);
        u_txn_set_result(txn, U_RES_SUCCESS, "Receipt printed");
        // DONE and not NEXT, because the following state is the "no paper" notice; with NEXT it
        // would be shown after every good print.
        st = DONE;
    } else if (r == QX_RESULT_NOPAPER) {
        // The result is set before the notice runs. take_drop sets none of its own, so showing the
        // message does not turn this answer into a success.
        u_txn_set_result(txn, u_req::RES_NO_PAPER, "Could not print receipt - No paper");
        *next = 4;
        st    = NEXT;
    } else {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Print: ", d, r);
    }
    M_hash_dict_destroy(d);
    return st;
}

// Without a display the notice ends here with DONE, before the display call, the delay and the
// clearing of the screen.
status_t nopaper_check(void *data, uint64_t *) { return has(T(data), rcap::DISPLAY) ? NEXT : DONE; }

// Sets the merchant's language as both default and current before displaying, so the device
// language is in place when the message goes out.
status_t nopaper_show(void *data, uint64_t *)
{
    u_txn_st *txn  = T(data);
    const int lang = u_get_display_language_merch(txn);
    QX_dev_set_default_language(txn->dev, lang);
    QX_dev_set_current_language(txn->dev, lang);
    if (QX_dev_display_string(txn->dev, u_get_display_message_merch(txn, 121), u_devices_event_done, txn) !=
        QX_RESULT_SUCCESS) {
        // Replaces the "no paper" result set by print_result, so a notice that cannot be started
        // is answered as a device error.
        u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Request Failure - Display Message");
        return ERROR;
    }
    return NEXT;
}

// Collects the result of the display operation and ignores it, so even a message that failed goes
// on to the delay and the clearing. With nullptr no dictionary is handed over, and there is none
// to destroy.
status_t take_drop(void *data, uint64_t *)
{
    take(T(data), nullptr);
    return NEXT;
}

/* ---- "Device upload" ------------------------------------------------------ */

status_t upload_start(void *data, uint64_t *)
{
    // Decodes the request's base64 text and hands the bytes to the device under the requested file
    // name. Undecodable text ends the machine before the device is called.
    u_txn_st *txn = T(data);
    if (!has(txn, rcap::UPLOAD)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device does not support upload");
        return ERROR;
    }
    const char    *b64   = get(txn->request, "u_b64data");
    unsigned char *bytes = nullptr;
    size_t         len   = 0;
    // Empty data is allowed and skips decoding, leaving bytes null and len 0. Otherwise len
    // receives the decoded size: "QUJD" is four characters and gives three bytes.
    if (*b64 != '\0') {
        bytes = M_bincodec_decode_alloc(b64, M_str_len(b64), &len, M_BINCODEC_BASE64);
        if (bytes == nullptr) {
            u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Could not decode base64 encoded data");
            return ERROR;
        }
    }
    // Stands in for the buffer when there is no data, so the device call gets a valid pointer
    // along with a length of 0.
    static const unsigned char k_none = 0;
    QX_result_t r = QX_dev_upload_file_data(txn->dev, bytes != nullptr ? bytes : &k_none, len,
                                            get(txn->request, "u_filename"), u_devices_event_done, txn);
    // Released whether or not the upload started, since both outcomes leave through the return
    // below.
    M_free(bytes);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Data Upload", r);
}

// Finishes the upload and, if it succeeded, starts a second device operation that asks whether a
// reboot is needed. That is why the machine has a second wait and a second result state.
status_t upload_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = take(txn, &d);
    // Whatever came of it, the device is opened afresh next time.
    txn->dev_failed = 1;
    status_t st     = ERROR;
    if (r == QX_RESULT_SUCCESS) {
        u_txn_set_result(txn, U_RES_SUCCESS, "Data uploaded");
        // The success result is already set. If the question cannot be started, DONE ends the
        // machine with the upload still reported as good; NEXT leads to the second wait.
        st = QX_dev_needs_reboot(txn->dev, u_devices_event_done, txn) == QX_RESULT_SUCCESS ? NEXT : DONE;
    } else {
        set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Data Upload: ", d, r);
    }
    M_hash_dict_destroy(d);
    return st;
}

// Adds "u_needreboot" when the device says so and otherwise leaves the key out. A failed query
// does not spoil the finished upload, because the state returns NEXT in either case.
status_t upload_reboot_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    // The order inside the condition matters: take() fills d, and get() reads it after that.
    if (take(txn, &d) == QX_RESULT_SUCCESS && M_str_istrue(get(d, "needs_reboot")))
        M_hash_dict_insert(txn->response, "u_needreboot", "yes");
    M_hash_dict_destroy(d);
    return NEXT;
}

/* ---- "Request barcode read" and "Open a cash drawer" ----------------------- */

status_t barcode_start(void *data, uint64_t *)
{
    // A missing ability ends this machine with DONE, where reboot, print and upload return ERROR.
    // The result still says that the action is not supported.
    u_txn_st *txn = T(data);
    if (!has(txn, rcap::BARCODEREAD)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device is not barcode read capable");
        return DONE;
    }
    QX_result_t r = QX_dev_read_barcode(txn->dev, u_devices_event_done, txn);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Barcode read", r);
}

status_t barcode_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = take(txn, &d);
    status_t       st  = ERROR;
    switch (r) {
        case QX_RESULT_SUCCESS:
            // The barcode has to be put into the response here, while d still exists.
            M_hash_dict_insert(txn->response, "u_barcode", get(d, "barcode"));
            u_txn_set_result(txn, U_RES_SUCCESS, "Barcode returned");
            st = NEXT;
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout while reading barcode");
            break;
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
            break;
        default:
            set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Barcode read: ", d, r);
            break;
    }
    M_hash_dict_destroy(d);
    return st;
}

// Like barcode_start, answers a missing ability with DONE and a "not supported" result, so the
// wait state is not entered.
status_t drawer_start(void *data, uint64_t *)
{
    u_txn_st *txn = T(data);
    if (!has(txn, rcap::CASHDRAWER)) {
        u_txn_set_result(txn, U_RES_ACTION_NOT_SUPPORTED, "Device is not cash drawer capable");
        return DONE;
    }
    QX_result_t r = QX_dev_cashdrawer_open(txn->dev, u_devices_event_done, txn);
    return r == QX_RESULT_SUCCESS ? NEXT : u_flow_device_start_failed(txn, "Open cash drawer", r);
}

status_t drawer_result(void *data, uint64_t *)
{
    u_txn_st      *txn = T(data);
    M_hash_dict_t *d   = nullptr;
    const int      r   = take(txn, &d);
    status_t       st  = ERROR;
    switch (r) {
        case QX_RESULT_SUCCESS:
        // A drawer that was already open is in the state the request asked for, so it counts as
        // success.
        case QX_RESULT_ALREADYOPEN:
            u_txn_set_result(txn, U_RES_SUCCESS, "Open");
            st = NEXT;
            break;
        case QX_RESULT_NOTOPEN:
            u_txn_set_result(txn, U_RES_DEVICE_ERROR, "Failed to open drawer");
            break;
        case QX_RESULT_CANCEL:
            u_txn_set_result(txn, U_RES_CANCELED, "Canceled");
            break;
        case QX_RESULT_TIMEOUT:
            u_txn_set_result(txn, U_RES_TIMEOUT, "Timeout wiating for cash drawer open");
            break;
        default:
            set_dev_failure(txn, U_RES_DEVICE_ERROR, "Failure - Open cash drawer: ", d, r);
            break;
    }
    M_hash_dict_destroy(d);
    return st;
}

// Three states: start, wait, result; all with one description and status.
M_state_machine_t *three(const char *name, uint64_t status, M_state_machine_state_cb start,
                         M_state_machine_state_cb result)
{
    // The ids carry the flow: NEXT from start leads to the wait in 2 and from there to result in
    // 3. A start callback that launched nothing must return something other than NEXT, or the
    // machine would wait for an event that is not coming.
    M_state_machine_t *m = machine(status, name);
    add_state(m, 1, status, name, start);
    add_state(m, 2, status, name, u_flow_device_wait);
    add_state(m, 3, status, name, result);
    return m;
}

} // namespace

// One state is enough, since info_state finishes its work in a single call.
M_state_machine_t *u_create_state_machine_device_info()
{
    M_state_machine_t *m = machine(ST_DEVICEOPEN, "Device information");
    add_state(m, 1, ST_DEVICEOPEN, "Getting device information", info_state);
    return m;
}

M_state_machine_t *u_create_state_machine_device_condition()
{
    return three("Getting device condition", ST_NONE, condition_start, condition_result);
}

M_state_machine_t *u_create_state_machine_device_reboot()
{
    return three("Reboot device", ST_DEVICEREBOOT, reboot_start, reboot_result);
}

// After the check the message is shown, its completion awaited and its result dropped. The delay
// then keeps the text on the screen for a while before it is cleared.
M_state_machine_t *u_create_state_machine_nopaper_msg()
{
    constexpr const char *k_descr = "Showing no paper message";
    M_state_machine_t    *m       = machine(ST_NONE, "Device print");
    add_state(m, 1, ST_NONE, k_descr, nopaper_check);
    add_state(m, 2, ST_NONE, k_descr, nopaper_show);
    add_state(m, 3, ST_NONE, k_descr, u_flow_device_wait);
    add_state(m, 4, ST_NONE, k_descr, take_drop);
    add_sub(m, 5, ST_NONE, k_descr, u_create_state_machine_delay_6s(), nullptr, nullptr);
    add_sub(m, 6, ST_NONE, "Clearing screen", u_create_state_machine_clearscreen(), nullptr, nullptr);
    return m;
}

M_state_machine_t *u_create_state_machine_device_print()
{
    constexpr const char *k_descr = "Device print";
    M_state_machine_t    *m       = machine(ST_DEVICEPRINT, k_descr);
    add_state(m, 1, ST_DEVICEPRINT, k_descr, print_start);
    add_state(m, 2, ST_DEVICEPRINT, k_descr, u_flow_device_wait);
    add_state(m, 3, ST_DEVICEPRINT, k_descr, print_result);
    // Reached through the jump in print_result. The id must stay equal to the 4 set there.
    add_sub(m, 4, ST_NONE, "Showing no paper message", u_create_state_machine_nopaper_msg(), nullptr, nullptr);
    return m;
}

M_state_machine_t *u_create_state_machine_device_upload()
{
    constexpr const char *k_descr = "Uploading data";
    M_state_machine_t    *m       = machine(ST_NONE, "Device upload");
    add_state(m, 1, ST_NONE, k_descr, upload_start);
    add_state(m, 2, ST_NONE, k_descr, u_flow_device_wait);
    add_state(m, 3, ST_NONE, k_descr, upload_result);
    // Waits for the reboot question started by upload_result, not for the upload, which ended in
    // state 2.
    add_state(m, 4, ST_NONE, k_descr, u_flow_device_wait);
    add_state(m, 5, ST_NONE, k_descr, upload_reboot_result);
    return m;
}

M_state_machine_t *u_create_state_machine_barcode_read()
{
    return three("Request barcode read", ST_NONE, barcode_start, barcode_result);
}

M_state_machine_t *u_create_state_machine_cashdrawer_open()
{
    return three("Open a cash drawer", ST_NONE, drawer_start, drawer_result);
}
