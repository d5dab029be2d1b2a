// Spectrum Pro session and device flows: open, open after reboot, session
// start and end (identity, swap check, unmasking, EMV kernel, extended
// version, load identifier, reader status, PIN-pad identity), reader
// status and reboot.
#include "devices/drivers/idtech/qx_sppro_int.hpp"

#include <quarnix/base.h>

using namespace zorvane::spectrum;

namespace zorvane::spectrum {

// Pulls messages until one settles the exchange. On NEXT the caller owns *out and must destroy it;
// on WAIT or ERROR *out stays null and *code is 0, so callers can return the status at once
// without cleanup. The naks list names reply codes that the caller wants to handle itself, as
// st_loadid_resp does with 0xF201; callers with nothing to handle pass nullptr and 0.
status_t take_reply(QX_dev_t *dev, const char *name, const uint16_t *naks, size_t num_naks, M_parser_t **out,
                    uint16_t *code)
{
    *out = nullptr;
    if (code != nullptr)
        *code = 0;
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr)
            return WAIT;
        // Button messages can arrive between a request and its reply. When this returns true the
        // loop no longer touches msg and does not destroy it, so the message must not be used
        // after this point.
        if (skip_button_message(dev, msg))
            continue;
        uint16_t c  = 0;
        int      rc = QX_nga_handle_acknak_byte_ext(msg, dev, name, sp(dev)->messenger, naks, num_naks, nullptr, 0, &c);
        // This message did not complete the exchange, so it is dropped and the next one is read.
        // The state returns WAIT only once read_message has nothing more to give.
        if (rc == QX_NGA_WAIT) {
            M_parser_destroy(msg);
            continue;
        }
        // Placed before the rc test so that it runs for a failed reply as well as a good one, but
        // not on the paths that keep waiting.
        stop_waiting(dev);
        if (rc != QX_NGA_GO_ON) {
            M_parser_destroy(msg);
            return ERROR;
        }
        if (code != nullptr)
            *code = c;
        *out = msg;
        return NEXT;
    }
}

} // namespace zorvane::spectrum

namespace {

// Adjacent literals join into one string of 28 characters. The start and end payloads share the
// first 22 and differ only in the last six, so a change to the common prefix has to be made in
// both.
constexpr const char *k_session_start = "0800000102030405060702" "00FFFF";
constexpr const char *k_session_end   = "0800000102030405060702" "000000";

// Returns the field as trimmed text that the caller must free. An unreadable field becomes an
// empty string rather than null, so callers can search the result without a null check.
char *field_text(M_parser_t *f)
{
    char *t = M_parser_read_strdup(f, M_parser_len(f));
    if (t == nullptr)
        t = M_strdup("");
    M_str_trim(t);
    return t;
}

// The text after marker (the whole text when the marker is absent); NULL
// when that is empty.
char *after(const char *text, const char *marker)
{
    const char *p = M_str_str(text, marker);
    // A missing marker is not an error here: "ABC Firmware V1.02" with marker " Firmware V" gives
    // "1.02", while plain "1.02" comes back unchanged. Callers therefore see null only when
    // nothing but whitespace is left.
    p             = p != nullptr ? p + M_str_len(marker) : text;
    char *out     = M_strdup(p);
    M_str_trim(out);
    if (M_str_isempty(out)) {
        M_free(out);
        return nullptr;
    }
    return out;
}

// Reads the device fields of a session (extended = false) or extended
// version reply after its header. nullptr on success, else the failure text.
const char *read_device_fields(QX_dev_t *dev, M_parser_t *msg, bool extended, char **serial)
{
    *serial      = nullptr;
    uint64_t len = 0;
    // The declared length must equal exactly what remains in the message, so both a truncated
    // reply and one with trailing bytes are refused before any field is read.
    if (!QX_nga_read_len_ex(msg, &len, 2) || len != M_parser_len(msg))
        return "missing or inconsistent length";
    // One parser is reused for each field that gets parsed, and the fields are positional: UUID,
    // firmware, application, model, then the MSR header version. The UUID is parsed only to step
    // past it; f is refilled with the firmware field before anything reads it.
    M_parser_t *f   = M_parser_create(0);
    const char *err = nullptr;
    if (!QX_spectrum_pro_parse_field(msg, f)) {
        err = "device UUID field missing";
    } else if (!QX_spectrum_pro_parse_field(msg, f)) {
        err = "firmware version field missing";
    } else {
        char *t  = field_text(f);
        char *fw = after(t, " Firmware V");
        M_free(t);
        if (fw == nullptr) {
            err = "firmware version field present, but couldn't find firmware version";
        } else {
            put_info(dev, "device_fwver", fw);
            // The firmware version serves as a provisional application version. It is replaced
            // further down when the application field yields its own version, and stays in place
            // if that field cannot be parsed.
            put_info(dev, "device_appver", fw);
            M_free(fw);
        }
    }
    if (err == nullptr) {
        if (!QX_spectrum_pro_parse_field(msg, f)) {
            err = "app version field missing";
        } else {
            char       *t     = field_text(f);
            const char *start = M_str_str(t, "ID TECH ");
            // 8 is the length of "ID TECH ", so the name starts just after the prefix; without the
            // prefix the whole text is searched.
            start             = start != nullptr ? start + 8 : t;
            const char *end   = M_str_str(start, " Application");
            if (end == nullptr) {
                err = "app version field present, but couldn't find app name";
            } else {
                // Moves past the word so that it stays part of the name. For "ID TECH Foo
                // Application V1.2", start is at "Foo", end lands just after "Application", the
                // name becomes "Foo Application" and the remaining " V1.2" yields version "1.2".
                // If nothing follows the word, ver is null and the field is rejected.
                end += M_str_len(" Application");
                char *name = M_strdup_max(start, static_cast<size_t>(end - start));
                M_str_trim(name);
                char *ver = after(end, " V");
                if (M_str_isempty(name)) {
                    err = "app version field present, but couldn't find app name";
                } else if (ver == nullptr) {
                    err = "app version field present, but couldn't find app version";
                } else {
                    put_info(dev, "device_app", name);
                    put_info(dev, "device_appver", ver);
                }
                // Both strings are released on every branch; ver may be null here, which M_free
                // accepts. The text t must outlive them because start and end point into it.
                M_free(name);
                M_free(ver);
            }
            M_free(t);
        }
    }
    if (err == nullptr) {
        if (!QX_spectrum_pro_parse_field(msg, f)) {
            err = "device model field missing";
        } else {
            char *t     = field_text(f);
            char *model = after(t, "ID TECH ");
            M_free(t);
            if (model == nullptr)
                err = "device model field present, but empty";
            else
                put_info(dev, "device_model", model);
            M_free(model);
        }
    }
    if (err == nullptr && !QX_spectrum_pro_consume_field(msg))
        err = "msr header version field missing";
    // The two reply kinds share their first five fields and part here. A session reply continues
    // with the serial number and a symmetry flag, an extended version reply with two fields that
    // are skipped unread.
    if (err == nullptr && !extended) {
        if (!QX_spectrum_pro_parse_field(msg, f)) {
            err = "serial number field missing";
        } else {
            char *t = field_text(f);
            if (M_str_isempty(t)) {
                M_free(t);
                err = "serial number field present, but empty";
            } else {
                *serial = t;
            }
        }
        if (err == nullptr && !QX_spectrum_pro_consume_field(msg))
            err = "symmetry flag field missing";
    } else if (err == nullptr) {
        if (!QX_spectrum_pro_consume_field(msg) || !QX_spectrum_pro_consume_field(msg))
            err = "unexpected extra fields at end of response";
    }
    // Together with the length check at the top this requires the expected fields to fill the
    // message exactly, with none left over.
    if (err == nullptr && M_parser_len(msg) != 0)
        err = "unexpected extra fields at end of response";
    M_parser_destroy(f);
    // A later field can fail after the serial number was already copied. Clearing it here means a
    // caller gets a serial only together with a null error. Values already stored with put_info
    // are not rolled back.
    if (err != nullptr) {
        M_free(*serial);
        *serial = nullptr;
    }
    return err;
}

// ---- session start and end ----

status_t st_session_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Sets starting values before the device has answered. The device_app entry is overwritten by
    // read_device_fields once a reply names the application; the manufacturer and encryption
    // entries are not touched by the reply parsing.
    put_info(dev, "device_manuf", "ID TECH");
    put_info(dev, "device_app", "NGA - Low Level");
    put_info(dev, "device_encryption", "Lumifrayte");
    // Requests and the headers checked in their replies follow a pattern in this flow: the first
    // byte returns with its hex digits swapped and the bytes after 46 are repeated. Thus 764621 is
    // answered by 0x67, 0x21 and 72460802 by 0x27, 0x0802. Changing a command means changing the
    // header its response state expects.
    return QX_spectrum_pro_send_standard_request(dev, next, "764621", k_session_start);
}

status_t st_session_end_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "764621", k_session_end);
}

// Serves both the session start and the session end machine, so the end reply also refreshes the
// device details and goes through the swap check.
status_t st_session_resp(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *msg = nullptr;
    status_t    st  = take_reply(dev, "session_response", nullptr, 0, &msg, nullptr);
    if (st != NEXT)
        return st;
    const char *err    = nullptr;
    char       *serial = nullptr;
    if (!QX_spectrum_pro_consume_header(msg, 0x67, 0x21))
        err = "unexpected/malformed message header";
    else
        err = read_device_fields(dev, msg, false, &serial);
    // The message can go now because err points to a string literal and serial is a separate copy.
    M_parser_destroy(msg);
    if (err != nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "session_response failed: %s", err);
        return NEXT;
    }
    // The serial stored in the device info is the reference. With none stored, the first reply
    // sets it. With "A1" stored and "B2" received, both go into the result as previous and
    // current, and the stored "A1" is left as it was, so later replies are still compared with it.
    const char *known = get_info(dev, "serialnum");
    if (!M_str_isempty(known) && !M_str_eq(known, serial)) {
        put_result(dev, "serialnum_previous", known);
        put_result(dev, "serialnum", serial);
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_SWAPPED, "session_response failed: %s", "Device swapped!");
    } else {
        put_info(dev, "serialnum", serial);
    }
    M_free(serial);
    return NEXT;
}

status_t st_unmask_exp_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "734644", "53500131");
}
status_t st_unmask_exp_resp(void *data, uint64_t *next)
{
    // The last argument, 5, equals the id under which this state is registered in the
    // session_start machine. The PAN response passes 7 and the reboot response 9 in the same way,
    // so keep these numbers in step when states are renumbered.
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x37, 0x44, "config expdate display response",
                                                  nullptr, 0, 5);
}
status_t st_unmask_pan_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "734644", "53490106");
}
status_t st_unmask_pan_resp(void *data, uint64_t *next)
{
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x37, 0x44, "config display first 6 response",
                                                  nullptr, 0, 7);
}

status_t st_kernel_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "72460802", "");
}
status_t st_kernel_resp(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *msg = nullptr;
    status_t    st  = take_reply(dev, "receive_kernel_info", nullptr, 0, &msg, nullptr);
    if (st != NEXT)
        return st;
    const char *err = nullptr;
    uint64_t    len = 0;
    M_parser_t *f   = M_parser_create(0);
    // The checks run in message order, since each one consumes the bytes that the next relies on:
    // header, then length, then the single field that is read.
    if (!QX_spectrum_pro_consume_header(msg, 0x27, 0x0802)) {
        err = "unexpected/malformed message header";
    } else if (!QX_nga_read_len_ex(msg, &len, 2) || len != M_parser_len(msg)) {
        err = "missing or inconsistent length";
    } else if (!QX_spectrum_pro_parse_field(msg, f)) {
        err = "device kernel field missing";
    } else {
        char *t   = field_text(f);
        // A field such as "X L2 V1.10" yields "1.10"; without the marker the whole trimmed text is
        // stored as the kernel version.
        char *ver = after(t, " L2 V");
        M_free(t);
        if (ver == nullptr)
            err = "device kernel field present, but empty";
        else
            put_info(dev, "device_kernver", ver);
        M_free(ver);
    }
    M_parser_destroy(f);
    M_parser_destroy(msg);
    if (err != nullptr)
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "receive_kernel_info failed: %s", err);
    return NEXT;
}

status_t st_extver_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "764623", "");
}
status_t st_extver_resp(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *msg = nullptr;
    status_t    st  = take_reply(dev, "extended version response", nullptr, 0, &msg, nullptr);
    if (st != NEXT)
        return st;
    const char *err    = nullptr;
    char       *serial = nullptr;
    if (!QX_spectrum_pro_consume_header(msg, 0x67, 0x23))
        err = "unexpected/malformed message header";
    else
        err = read_device_fields(dev, msg, true, &serial);
    M_free(serial);
    M_parser_destroy(msg);
    if (err != nullptr)
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "extended version response failed: %s", err);
    return NEXT;
}

status_t st_loadid_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "72460201", "");
}
status_t st_loadid_resp(void *data, uint64_t *)
{
    // Listing this code makes take_reply hand the reply over with its code instead of returning
    // ERROR, so that a device without terminal data can still finish the session start.
    static const uint16_t k_ok[] = {0xF201};
    QX_dev_t             *dev    = dev_of(data);
    M_parser_t           *msg    = nullptr;
    uint16_t              code   = 0;
    status_t              st     = take_reply(dev, "loadid request", k_ok, 1, &msg, &code);
    if (st != NEXT)
        return st;
    // An empty loadid is stored explicitly, which replaces any value left from an earlier session.
    // The message belongs to this function even in this case and has to be destroyed.
    if (code == 0xF201) {
        M_parser_destroy(msg);
        put_info(dev, "loadid", "");
        QX_dev_log(dev, QX_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
        return NEXT;
    }
    // At least four bytes must follow the header because exactly four are skipped below before the
    // tags are read. A reply with just those four passes this test and leaves the tag lookup an
    // empty message.
    if (!QX_spectrum_pro_consume_header(msg, 0x27, 0x0201) || M_parser_len(msg) < 4) {
        M_parser_destroy(msg);
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "loadid request failed: unexpected/malformed response message header");
        // Unlike the kernel and version replies, a malformed reply here returns ERROR instead of
        // NEXT.
        return ERROR;
    }
    M_parser_consume(msg, 4);
    char *id = nullptr;
    bool  ok = QX_idtech_get_loadid_from_terminal_tags(dev, msg, &id);
    M_parser_destroy(msg);
    if (!ok) {
        // The id is freed on failure too, since it starts as null and may or may not have been
        // filled.
        M_free(id);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_INFO, "Saving loadid from device: %s", id);
    put_info(dev, "loadid", id);
    M_free(id);
    return NEXT;
}

// The paired flag is consulted only when a PIN pad is connected. Returning DONE when there is none
// ends the machine before the PIN-pad identity step, so this state has to stay directly ahead of
// that step.
status_t st_pinpad_check(void *data, uint64_t *)
{
    QX_dev_t               *dev = dev_of(data);
    QX_spectrum_pro_data_t *d   = sp(dev);
    const char *status = !d->pinpad_connected ? "not connected"
                         : d->pinpad_paired   ? "connected and paired"
                                              : "connected, but not paired";
    put_info(dev, "pinpad_status", status);
    return d->pinpad_connected ? NEXT : DONE;
}

// ---- reader status ----

status_t st_status_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "764625", "");
}

// Follows the same read loop as take_reply but handles button messages itself, because a final
// button code must also clear the function key listening entry.
status_t st_status_resp(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr)
            return WAIT;
        // This only peeks, so a message that is not a button press is still intact for the ACK/NAK
        // handling below.
        int code = QX_spectrum_pro_button_from_peek(msg);
        if (code != QX_SP_BTN_NONE) {
            // The code already holds what the branches below need, so the message can be destroyed
            // before logging.
            M_parser_destroy(msg);
            if (code == QX_SP_BTN_HEADER)
                QX_dev_log(dev, QX_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
            else if (code == QX_SP_BTN_TIMEOUT)
                QX_dev_log(dev, QX_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
            else
                QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring button press (\"%s\")", QX_spectrum_pro_button_to_string(code));
            // Intermediate codes leave the listening entry in place; only a final one removes it.
            // Either way the loop goes on looking for the status reply.
            if (QX_spectrum_pro_button_is_final(code))
                del_key(dev, QX_SP_KEY_FKEY_LISTEN);
            continue;
        }
        uint16_t c  = 0;
        int      rc = QX_nga_handle_acknak_byte_ext(msg, dev, "reader_status", sp(dev)->messenger, nullptr, 0, nullptr, 0,
                                                    &c);
        if (rc == QX_NGA_WAIT) {
            M_parser_destroy(msg);
            continue;
        }
        stop_waiting(dev);
        if (rc != QX_NGA_GO_ON) {
            M_parser_destroy(msg);
            return ERROR;
        }
        read_status_reply(dev, msg);
        M_parser_destroy(msg);
        return NEXT;
    }
}

// ---- reboot ----

status_t st_reboot_check(void *data, uint64_t *next)
{
    // Jumps to state 8, the reader reboot request, and so skips the PIN-pad reboot in state 2. The
    // number must match the id given in QX_spectrum_pro_flow_reboot.
    if (!pinpad_connected(dev_of(data)))
        *next = 8;
    return NEXT;
}
status_t st_reboot_req(void *data, uint64_t *next)
{
    return QX_spectrum_pro_send_standard_request_ex(dev_of(data), next, "76462E", "", 3, 750, 3000);
}
status_t st_reboot_resp(void *data, uint64_t *next)
{
    return QX_spectrum_pro_receive_empty_response(dev_of(data), next, 0x67, 0x2E, "warm reset", nullptr, 0, 9);
}

} // namespace

extern "C" {

M_state_machine_t *QX_spectrum_pro_flow_reader_status(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "reader_status", k_flags);
    add_state(m, 1, "Requesting card reader/peripheral status", st_status_req);
    add_state(m, 2, "Receiving card reader/peripheral status", st_status_resp);
    return m;
}

// The ids are labels and do not ascend in the order the states are added: 10 and 11 come before 8
// and 9, and 12 is added after 14. The PIN-pad check must precede the identity step that it can
// cut off.
M_state_machine_t *QX_spectrum_pro_flow_start_session(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "session_start", k_flags);
    add_state(m, 1, "Requesting session start", st_session_req);
    add_state(m, 3, "Receiving session start response", st_session_resp);
    add_state(m, 4, "Requesting that expdate be unmasked", st_unmask_exp_req);
    add_state(m, 5, "Receiving ack for expdate display", st_unmask_exp_resp);
    add_state(m, 6, "Requesting that first 6 PAN digits be unmasked", st_unmask_pan_req);
    add_state(m, 7, "Receiving ack for first 6 PAN digits display", st_unmask_pan_resp);
    add_state(m, 10, "Requesting EMV kernel information", st_kernel_req);
    add_state(m, 11, "Receiving EMV kernel information", st_kernel_resp);
    add_state(m, 8, "Requesting extended version info", st_extver_req);
    add_state(m, 9, "Receiving extended version info", st_extver_resp);
    add_state(m, 13, "Requesting loadid from device", st_loadid_req);
    add_state(m, 14, "Receiving loadid from device", st_loadid_resp);
    add_sub(m, 12, "Getting card reader/peripheral status", QX_spectrum_pro_flow_reader_status());
    add_state(m, 15, "Checking whether or not pinpad is connected", st_pinpad_check);
    add_sub(m, 16, "Reading pinpad identity", QX_spectrum_pro_flow_pinpad_identity());
    return m;
}

// Reuses the session start response handler; only the request differs.
M_state_machine_t *QX_spectrum_pro_flow_end_session(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "session_end", k_flags);
    add_state(m, 2, "Requesting session end", st_session_end_req);
    add_state(m, 3, "Receiving session end response", st_session_resp);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_open(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device open", k_flags);
    add_sub(m, 2, "Disable command passthrough", QX_spectrum_pro_flow_disable_passthrough());
    add_sub(m, 1, "Starting session", QX_spectrum_pro_flow_start_session());
    return m;
}

// Unlike the plain open, this starts no session: it disables passthrough and reads the reader
// status, so the identity, swap check and unmasking steps do not run here.
M_state_machine_t *QX_spectrum_pro_flow_open_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device open - reboot", k_flags);
    add_sub(m, 2, "Disable command passthrough", QX_spectrum_pro_flow_disable_passthrough());
    add_sub(m, 3, "Getting card reader/peripheral status", QX_spectrum_pro_flow_reader_status());
    return m;
}

// The PIN pad is rebooted ahead of the reader, and state 1 bypasses that step when none is
// connected.
M_state_machine_t *QX_spectrum_pro_flow_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "reboot", k_flags);
    add_state(m, 1, "Checking pinpad connected status", st_reboot_check);
    add_sub(m, 2, "Rebooting pinpad", QX_spectrum_pro_flow_pinpad_reboot());
    add_state(m, 8, "Requesting reader reboot", st_reboot_req);
    add_state(m, 9, "Receiving reader reboot ack", st_reboot_resp);
    return m;
}

} // extern "C"
