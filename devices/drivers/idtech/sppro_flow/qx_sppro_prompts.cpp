// Cardholder prompts of the Spectrum Pro on its SmartPIN L100: PIN entry,
// digit entry, yes/no confirmation, and the menus for card class and for a
// tip or cashback amount.
#include "devices/drivers/idtech/sppro_flow/qx_sppro_pinpad_int.hpp"

#include <quarnix/base.h>

using namespace zorvane::spectrum;

namespace {

// PIN and digit entry get 150 seconds, and so does a menu that sets no time of its own. A
// confirmation gets 600 seconds.
constexpr uint64_t k_entry_ms   = 150000;
constexpr uint64_t k_confirm_ms = 600000;
// Characters in a display row. Menu entries get two fewer, for the selection mark in front.
constexpr size_t   k_cols       = 20;

// The type is not checked against what was stored, so T has to match the insert: M_list_str_t for
// the menu entries, M_list_u64_t for their values and the amounts. Null means no store or no such
// key; the caller must not free the result.
template <typename T> T *get_vp(QX_dev_t *dev, uint64_t key)
{
    void *v = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_vp(dev->driver_store, key, &v))
        return nullptr;
    return static_cast<T *>(v);
}

// Given to the store together with the lists in cc_entries and amt_entries, so that the store can
// free them.
void free_str_list(void *p) { M_list_str_destroy(static_cast<M_list_str_t *>(p)); }
void free_u64_list(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

// The cleanup of the confirm and menu flows: stop listening, clear the
// screen and leave passthrough.
M_state_machine_cleanup_t *prompt_cleanup(void)
{
    M_state_machine_cleanup_t *c      = M_state_machine_cleanup_create(0, "prompt cleanup", k_flags);
    // The order counts: stopping to listen and clearing the screen are done in passthrough, so
    // leaving it comes last.
    M_state_machine_t         *subs[] = {QX_spectrum_pro_flow_fkey_press_delay(),
                                         QX_spectrum_pro_flow_stop_listening_in_passthrough(),
                                         QX_spectrum_pro_flow_message_clear_in_passthrough(),
                                         QX_spectrum_pro_flow_disable_passthrough()};
    static const char *const names[] = {"Cleanup button press delay", "Cleanup stop listening", "Cleanup clear screen",
                                        "Cleanup disable pinpad command passthrough"};
    // The ids 8 to 11 follow the 1 to 7 of the confirm and menu flows. Each machine is destroyed
    // here once it has been inserted.
    for (size_t i = 0; i < 4; i++) {
        M_state_machine_cleanup_insert_sub_state_machine(c, 8 + i, 0, names[i], subs[i], nullptr, nullptr, nullptr,
                                                         nullptr);
        M_state_machine_destroy(subs[i]);
    }
    return c;
}

// ---- PIN ----

const char *lang_hex(int lang)
{
    // Four hex digits that end the body of the PIN request. German and Italian share the default
    // with English.
    switch (lang) {
        case QX_LANG_FRENCH:
            return "4652";
        case QX_LANG_SPANISH:
            return "4553";
        default:
            return "454E";
    }
}

status_t pin_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    char      body[64];
    // 24 fixed digits and four for the language make 28 characters, which fit the buffer with room
    // to spare.
    M_snprintf(body, sizeof(body), "010102009600020014000200%s", lang_hex(QX_dev_get_current_language(dev)));
    // The answer carries the PIN block: out of the I/O trace until taken.
    put_bool(dev, QX_SP_KEY_HIDE_READS, true);
    // Zeros stand where the firmware start command passes 3 and 1000: the answer comes when the
    // cardholder is done, and the only limit given is the 150 seconds.
    return QX_spectrum_pro_send_standard_request_ex(dev, next, "7646AE", body, 0, 0, k_entry_ms);
}

status_t pin_cancel_req(void *data, M_state_machine_cleanup_reason_t, uint64_t *next)
{
    // The same command as the request, with the single byte 00 as its body; it runs from the
    // cleanup that is attached to pin_req.
    return QX_spectrum_pro_send_standard_request(dev_of(data), next, "7646AE", "00");
}

status_t pin_cancel_ack(void *data, M_state_machine_cleanup_reason_t, uint64_t *next)
{
    // The 4 is this state's id within the PIN cleanup.
    return QX_spectrum_pro_receive_response_ignore_body(dev_of(data), next, 0x67, 0xAE, "receive pin cancel ack",
                                                        nullptr, 0, 4, nullptr);
}

// Takes the next field off msg and returns it as hex digits for the caller to free. A field that
// cannot be parsed and an empty one both give null, so callers need a single test for "missing".
char *field_hex(M_parser_t *msg)
{
    M_parser_t *f = M_parser_create(0);
    char       *h = nullptr;
    if (QX_spectrum_pro_parse_field(msg, f) && M_parser_len(f) != 0)
        h = M_bincodec_encode_alloc(M_parser_peek(f), M_parser_len(f), 0, M_BINCODEC_HEX);
    M_parser_destroy(f);
    return h;
}

status_t pin_resp(void *data, uint64_t *)
{
    static const char *name = "receive pin response";
    QX_dev_t          *dev  = dev_of(data);
    M_parser_t        *msg  = nullptr;
    // While the PIN is being entered this returns WAIT at each poll, with the reads still hidden
    // from the trace.
    status_t           st   = take_pinpad_reply(dev, name, nullptr, 0, nullptr, 0, &msg, nullptr);
    if (st != NEXT)
        return st;
    // Only now, with the answer taken, may reads show up in the trace again.
    del_key(dev, QX_SP_KEY_HIDE_READS);
    QX_result_t   r    = QX_RESULT_DEVICE_ERROR;
    const char   *err  = nullptr;
    unsigned char mode = 0;
    if (!QX_spectrum_pro_consume_header(msg, 0x67, 0xAE)) {
        err = "unexpected/malformed response message header";
    } else if (M_parser_len(msg) < 3) {
        err = "no mode byte";
    } else {
        M_parser_consume(msg, 2);
        M_parser_read_byte(msg, &mode);
        // Mode 0 means that the cardholder cancelled, which is reported as a cancel and not as a
        // device error. The early return has to destroy the message itself.
        if (mode == 0) {
            M_parser_destroy(msg);
            QX_idtech_log_error(dev, QX_RESULT_CANCEL, "Cancelled");
            return ERROR;
        }
        if (mode != 1)
            err = "invalid mode byte";
    }
    if (err == nullptr) {
        // The fields have a fixed order, KSN first, so without a KSN the second one is not even
        // parsed. Results are stored only when both are there.
        char *ksn = field_hex(msg);
        char *pin = ksn != nullptr ? field_hex(msg) : nullptr;
        if (ksn == nullptr)
            err = "KSN missing";
        else if (pin == nullptr)
            err = "PIN block missing";
        else {
            put_result(dev, "ksn", ksn);
            put_result(dev, "pin", pin);
            r = QX_RESULT_SUCCESS;
        }
        M_free(ksn);
        // The PIN block's digits are overwritten before the memory is given back, so this has to
        // stay ahead of the free.
        if (pin != nullptr)
            M_mem_set(pin, 0, M_str_len(pin));
        M_free(pin);
    }
    M_parser_destroy(msg);
    if (r == QX_RESULT_SUCCESS)
        return NEXT;
    QX_idtech_log_error(dev, r, "%s failed: %s", name, err);
    return ERROR;
}

// ---- input ----

struct input_kind {
    // Index into the prompt table: 0 is the invoice number, 1 the phone number and 6 the ZIP code.
    size_t      prompt;
    // Two bytes in hex that go into the request just before the prompt.
    const char *lengths;
};

status_t input_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!has_key(dev, QX_SP_KEY_INPUT_TYPE)) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "Input type missing.");
        return ERROR;
    }
    uint64_t type = get_uint(dev, QX_SP_KEY_INPUT_TYPE);
    if (type == 0) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "Input type set to \"NONE\"");
        return ERROR;
    }
    static const input_kind kinds[] = {{1, "0A01"}, {0, "1001"}, {6, "0905"}};
    // Types 1 to 3 pick phone number, invoice number and ZIP code. Type 0 had to be refused before
    // this point, because type - 1 would wrap to a huge index.
    if (type > 3) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "Input type not supported.");
        return ERROR;
    }
    const input_kind &k = kinds[type - 1];
    QX_dev_log(dev, QX_LOG_INFO, "Requesting user input on pinpad: %s", QX_spectrum_pro_prompt_to_string(k.prompt));
    const char *form = QX_spectrum_pro_prompt_to_enchex(k.prompt, QX_dev_get_current_language(dev));
    // The lookup gives null for a language outside the table's range, even where the plain text
    // logged above exists.
    if (form == nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "Couldn't get encrypted version of prompt message");
        return ERROR;
    }
    // The request is 8 fixed digits, 4 from the table and the 512 of the enciphered prompt: 524
    // digits, or 262 bytes.
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "75462200");
    M_buf_add_str(b, k.lengths);
    M_buf_add_str(b, form);
    char *hex = M_buf_finish_str(b, nullptr);
    QX_spectrum_pro_send_pinpad_request(dev, hex, 3, 1000, 4000, 0);
    M_free(hex);
    // The clock starts with the request, so waiting for the ACK counts towards the 150 seconds
    // too.
    overall_start(dev, k_entry_ms);
    return NEXT;
}

status_t input_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = take_ack(dev, "receive user input request ack");
    if (st != NEXT)
        return st;
    // From here on silence is normal, since the digits arrive when the cardholder has finished.
    // Resends are switched off so that the wait does not repeat the request.
    QX_messaging_idtech_set_max_resends(sp(dev)->messenger, 0);
    // Marks the PIN pad as listening for keys; confirm_wait and menu_wait remove the same flag
    // when a final button arrives.
    put_bool(dev, QX_SP_KEY_FKEY_LISTEN, true);
    return NEXT;
}

status_t input_resp(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The clock is checked before anything is read, so digits that turn up after the time is over
    // are not taken.
    if (!overall_running(dev)) {
        QX_dev_log(dev, QX_LOG_INFO, "TIME OUT!");
        QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "timeout");
        return ERROR;
    }
    // Works through the messages already received. Button messages and those that settle nothing
    // are dropped, and the first one that does settle the request ends the step.
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr)
            return WAIT;
        int code = QX_spectrum_pro_button_from_peek(msg);
        if (code != QX_SP_BTN_NONE) {
            M_parser_destroy(msg);
            if (code == QX_SP_BTN_HEADER)
                QX_dev_log(dev, QX_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
            else
                QX_dev_log(dev, QX_LOG_DEBUG, "Ignoring button press (\"%s\")",
                           QX_spectrum_pro_button_to_string(code));
            continue;
        }
        int rc = QX_nga_handle_acknak_byte_ext(msg, dev, "receive user input", sp(dev)->messenger, nullptr, 0, nullptr,
                                               0, nullptr);
        // Not an outcome yet; the digits may already be queued behind this message, so the loop
        // reads on instead of returning.
        if (rc == QX_NGA_WAIT) {
            M_parser_destroy(msg);
            continue;
        }
        // The outcome is known, whether digits or a refusal, so the waiting ends before the two
        // cases part.
        overall_stop(dev);
        stop_waiting(dev);
        if (rc != QX_NGA_GO_ON) {
            M_parser_destroy(msg);
            return ERROR;
        }
        char *digits = QX_nga_parser_read_numeric(msg);
        M_parser_destroy(msg);
        if (digits == nullptr)
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "error parsing user input response");
        else
            put_result(dev, "input", digits);
        M_free(digits);
        return NEXT;
    }
}

// ---- confirm ----

status_t confirm_timer(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!pinpad_connected(dev)) {
        QX_idtech_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "can't request user confirmation, no pinpad connected");
        return ERROR;
    }
    // Started once for the whole prompt. confirm_wait jumps back to state 5 and not to this one,
    // so keys that are no answer do not extend the 600 seconds.
    overall_start(dev, k_confirm_ms);
    return NEXT;
}

bool pre_confirm_lines(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = get_str(dev, QX_SP_KEY_CONFIRM_TEXT);
    size_t      num  = 0;
    // The text may take three rows of 20 characters; the fourth is for the key labels. An empty
    // text gives no rows and is refused with the same error.
    char      **rows = M_str_isempty(text) ? nullptr : M_str_explode_lines(3, k_cols, text, true, &num);
    if (rows == nullptr || num == 0) {
        M_str_explode_free(rows, num);
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE,
                            "Confirmation message (\"%s\") is empty or doesn't fit on screen", M_str_safe(text));
        *status = ERROR;
        return false;
    }
    // All three rows are written each time, the unused ones as empty, so nothing from an earlier
    // prompt stays in the store.
    for (size_t i = 0; i < 3; i++)
        put_str(dev, QX_SP_KEY_LINE1 + i, i < num ? rows[i] : "");
    M_str_explode_free(rows, num);
    const char *yes  = QX_msg_to_string_dev(dev, 15);
    const char *no   = QX_msg_to_string_dev(dev, 16);
    // "F1-" and "-F3" take three characters each, and at least one blank must separate the labels,
    // which leaves 13 for both. "YES" and "NO" use 11 and get 9 blanks between them.
    size_t      used = 3 + M_str_len(yes) + M_str_len(no) + 3;
    if (used + 1 > k_cols) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "Confirmation prompt doesn't fit on screen");
        *status = ERROR;
        return false;
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "F1-");
    M_buf_add_str(b, yes);
    M_buf_add_fill(b, ' ', k_cols - used);
    M_buf_add_str(b, no);
    M_buf_add_str(b, "-F3");
    char *line = M_buf_finish_str(b, nullptr);
    put_str(dev, QX_SP_KEY_LINE1 + 3, line);
    M_free(line);
    return true;
}

// Handles all the presses received so far, then decides between time-out, listening again and
// waiting. The clock is read after the queue, so an answer that is already there still counts when
// the time has just run out.
status_t confirm_wait(void *data, uint64_t *next)
{
    QX_dev_t *dev   = dev_of(data);
    bool      final = false;
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr)
            break;
        int code = QX_spectrum_pro_button_from_peek(msg);
        M_parser_destroy(msg);
        // A final button ends the listening. If it turns out to be no answer, listening has to be
        // started again, which is what the jump at the end does.
        if (QX_spectrum_pro_button_is_final(code)) {
            del_key(dev, QX_SP_KEY_FKEY_LISTEN);
            final = true;
        }
        const char *name = QX_spectrum_pro_button_to_string(code);
        switch (code) {
            case QX_SP_BTN_F1:
            case QX_SP_BTN_ENTER:
            case QX_SP_BTN_F3: {
                // "No" is an answer and not a failure: F3 stores it and goes on with NEXT, just as
                // F1 and Enter do for "yes".
                bool yes = code != QX_SP_BTN_F3;
                QX_dev_log(dev, QX_LOG_INFO, "Received %s press (\"%s\")", name, yes ? "yes" : "no");
                put_result(dev, "confirmed", yes ? "yes" : "no");
                overall_stop(dev);
                return NEXT;
            }
            case QX_SP_BTN_CANCEL:
            case QX_SP_BTN_CLEAR:
                QX_dev_log(dev, QX_LOG_INFO, "Received %s press (\"cancel\")", name);
                overall_stop(dev);
                QX_idtech_log_error(dev, QX_RESULT_CANCEL, "Canceled");
                return ERROR;
            default:
                log_button(dev, code);
                break;
        }
    }
    if (!overall_running(dev)) {
        QX_dev_log(dev, QX_LOG_INFO, "TIME OUT!");
        QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "timeout");
        return ERROR;
    }
    // State 5 waits out the key delay and state 6 listens again. Displaying (state 4) is left out,
    // as the prompt has not changed.
    if (final) {
        *next = 5;
        return NEXT;
    }
    return WAIT;
}

// ---- menu ----

status_t menu_timer(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (!pinpad_connected(dev)) {
        QX_idtech_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "can't request user menu selection, no pinpad connected");
        return ERROR;
    }
    // A time of 0, or none at all, means the default of 150 seconds; cc_entries asks for 20
    // seconds through this key.
    uint64_t ms = get_uint(dev, QX_SP_KEY_MENU_TIMEOUT, 0);
    overall_start(dev, ms != 0 ? ms : k_entry_ms);
    // Selection and window are reset here and not where the menu is drawn, because menu_wait jumps
    // back to redraw and has to find them as it left them.
    put_uint(dev, QX_SP_KEY_MENU_SELECTED, 0);
    put_uint(dev, QX_SP_KEY_MENU_FIRST, 0);
    return NEXT;
}

// Writes exactly width characters and cuts longer text at its end. When centring leaves an odd
// number of blanks, the extra one goes to the right: "DOWN" in a width of 5 becomes "DOWN ".
void add_aligned(M_buf_t *b, const char *text, size_t width, int align /* -1 left, 0 centre, 1 right */)
{
    size_t len = M_str_len(text);
    if (len > width)
        len = width;
    size_t pad   = width - len;
    size_t left  = align < 0 ? 0 : align > 0 ? pad : pad / 2;
    M_buf_add_fill(b, ' ', left);
    M_buf_add_bytes(b, text, len);
    M_buf_add_fill(b, ' ', pad - left);
}

// Builds the four rows from the stored selection and window start, and runs again for each redraw.
// Returning false with *status at ERROR reports that the menu cannot be drawn.
bool pre_menu_lines(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t     *dev     = dev_of(data);
    M_list_str_t *entries = get_vp<M_list_str_t>(dev, QX_SP_KEY_MENU_ENTRIES);
    size_t        count   = entries != nullptr ? M_list_str_len(entries) : 0;
    uint64_t      sel     = get_uint(dev, QX_SP_KEY_MENU_SELECTED, 0);
    uint64_t      first   = get_uint(dev, QX_SP_KEY_MENU_FIRST, 0);
    const char   *err     = nullptr;
    if (count == 0)
        err = "List of menu entries empty / not found";
    else if (sel >= count)
        err = "Selected index is not in current list of menu entries";
    else if (first >= count)
        err = "Display start index is not in current list of menu entries";
    if (err != nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "%s", err);
        *status = ERROR;
        return false;
    }
    for (size_t i = 0; i < 3; i++) {
        // The window shows three entries from first on, and rows past the end of the list are
        // blank. With five entries, first = 1 and sel = 3, the rows are 1, 2 and 3, and the star
        // is on the last one.
        size_t idx = static_cast<size_t>(first) + i;
        if (idx >= count) {
            put_str(dev, QX_SP_KEY_LINE1 + i, "");
            continue;
        }
        M_buf_t *b = M_buf_create();
        M_buf_add_str(b, idx == sel ? "* " : "  ");
        const char *e = M_list_str_at(entries, idx);
        // Cut to 18 characters, so that mark and entry fill no more than one row.
        M_buf_add_bytes(b, e, M_MIN(M_str_len(e), k_cols - 2));
        char *line = M_buf_finish_str(b, nullptr);
        put_str(dev, QX_SP_KEY_LINE1 + i, line);
        M_free(line);
    }
    // The key row adds up to 6 + 1 + 5 + 1 + 7 = 20 characters. A label stays blank where its key
    // would do nothing: "up" on the first entry and "down" on the last.
    M_buf_t *b = M_buf_create();
    add_aligned(b, sel != 0 ? QX_msg_to_string_dev(dev, 116) : "", 6, -1);
    M_buf_add_byte(b, ' ');
    add_aligned(b, sel + 1 < count ? QX_msg_to_string_dev(dev, 117) : "", 5, 0);
    M_buf_add_byte(b, ' ');
    add_aligned(b, QX_msg_to_string_dev(dev, 118), 7, 1);
    char *line = M_buf_finish_str(b, nullptr);
    put_str(dev, QX_SP_KEY_LINE1 + 3, line);
    M_free(line);
    return true;
}

status_t menu_wait(void *data, uint64_t *next)
{
    QX_dev_t     *dev     = dev_of(data);
    M_list_str_t *entries = get_vp<M_list_str_t>(dev, QX_SP_KEY_MENU_ENTRIES);
    // menu_timer writes both index keys, so a missing one means that this state was reached
    // without it.
    const char   *err     = entries == nullptr                             ? "list of menu entries missing"
                            : !has_key(dev, QX_SP_KEY_MENU_SELECTED)       ? "selected index missing"
                            : !has_key(dev, QX_SP_KEY_MENU_FIRST)          ? "start display index missing"
                                                                           : nullptr;
    if (err != nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "%s", err);
        return ERROR;
    }
    size_t   count = M_list_str_len(entries);
    // The selection is kept in the store between calls. The loop works on this copy, so each way
    // out that needs the new value has to write it back.
    uint64_t sel   = get_uint(dev, QX_SP_KEY_MENU_SELECTED);
    bool     final = false;
    for (;;) {
        M_parser_t *msg = read_message(dev);
        if (msg == nullptr)
            break;
        int code = QX_spectrum_pro_button_from_peek(msg);
        M_parser_destroy(msg);
        if (QX_spectrum_pro_button_is_final(code)) {
            del_key(dev, QX_SP_KEY_FKEY_LISTEN);
            final = true;
        }
        const char *name = QX_spectrum_pro_button_to_string(code);
        switch (code) {
            case QX_SP_BTN_F1:
                // The selection stops at both ends of the list and does not wrap around; a press
                // there changes nothing and is not logged.
                if (sel > 0) {
                    QX_dev_log(dev, QX_LOG_INFO, "Received %s press (\"UP\")", name);
                    sel--;
                }
                break;
            case QX_SP_BTN_F2:
                if (sel + 1 < count) {
                    QX_dev_log(dev, QX_LOG_INFO, "Received %s press (\"DOWN\")", name);
                    sel++;
                }
                break;
            case QX_SP_BTN_CLEAR:
                QX_dev_log(dev, QX_LOG_INFO, "Received %s press (\"RESET\")", name);
                sel = 0;
                break;
            case QX_SP_BTN_F3:
            case QX_SP_BTN_ENTER:
                QX_dev_log(dev, QX_LOG_INFO, "Received %s press (\"SELECT\")", name);
                // This return bypasses the write after the loop, so the choice is stored here. The
                // card class and amount flows read it from this key once the menu has ended.
                put_uint(dev, QX_SP_KEY_MENU_SELECTED, sel);
                overall_stop(dev);
                return NEXT;
            case QX_SP_BTN_CANCEL:
                QX_dev_log(dev, QX_LOG_INFO, "Received %s press (\"CANCEL\")", name);
                overall_stop(dev);
                QX_idtech_log_error(dev, QX_RESULT_CANCEL, "Canceled");
                return ERROR;
            default:
                log_button(dev, code);
                break;
        }
    }
    // Written before the time-out test and the possible WAIT, so that moves made in this call are
    // not lost when the next one reads the key.
    put_uint(dev, QX_SP_KEY_MENU_SELECTED, sel);
    if (!overall_running(dev)) {
        QX_dev_log(dev, QX_LOG_INFO, "TIME OUT!");
        QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "timeout");
        return ERROR;
    }
    // The PIN pad is still listening, so there is nothing to restart and the screen stays as it is
    // until a final button comes.
    if (!final)
        return WAIT;
    uint64_t first = get_uint(dev, QX_SP_KEY_MENU_FIRST);
    // Scrolls just far enough to keep the selection within the three rows: with first = 0 and sel
    // = 3 the window moves to 1, and a reset to entry 0 brings it back to 0.
    if (sel < first)
        first = sel;
    else if (sel >= first + 3)
        first = sel - 2;
    // Stored ahead of the jump, because drawing reads it. States 4 to 6 then wait out the key
    // delay, draw the menu anew and listen again.
    put_uint(dev, QX_SP_KEY_MENU_FIRST, first);
    *next = 4;
    return NEXT;
}

// ---- card class ----

struct cardclass_name {
    // A single bit, so that a request can combine classes: 3 asks for credit and debit.
    uint64_t value;
    // Id of the text shown in the menu in the device's language; the name beside it goes to the
    // log.
    uint64_t text_id;
    const char *name;
};

// The menu lists the classes in the order of this table.
constexpr cardclass_name k_classes[] = {
    {1, 29, "CREDIT"}, {2, 30, "DEBIT"}, {4, 35, "EBT CASH"}, {8, 33, "EBT FOOD"}, {16, 31, "GIFT"}};

// Matches one class at a time: a combination such as 3 gives null, as 0 does.
const char *class_name(uint64_t v)
{
    for (const auto &c : k_classes)
        if (c.value == v)
            return c.name;
    return nullptr;
}

// v must be one of the table's values, because its name is printed with %s. The result is the bit
// value in decimal, "4" for EBT CASH.
void put_cardclass(QX_dev_t *dev, uint64_t v)
{
    char num[24];
    M_snprintf(num, sizeof(num), "%llu", static_cast<unsigned long long>(v));
    QX_dev_log(dev, QX_LOG_INFO, "selected cardclass: %s", class_name(v));
    put_result(dev, "cardclass", num);
}

status_t cc_entries(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    put_uint(dev, QX_SP_KEY_MENU_TIMEOUT, 20000);
    uint64_t req = get_uint(dev, QX_SP_KEY_CARDCLASS, 0);
    if (req == 0) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "No card classes specified");
        return ERROR;
    }
    // Without support for encrypted PINs, debit and both EBT classes are taken out of the request:
    // 18 becomes 16 and 6 becomes 0.
    if (!QX_spectrum_pro_supports_enc_pin(dev))
        req &= ~static_cast<uint64_t>(2 | 4 | 8);
    size_t   n    = 0;
    uint64_t only = 1;
    // Counts the requested classes that the table knows; other bits are ignored. With exactly one
    // match, only holds it afterwards.
    for (const auto &c : k_classes) {
        if ((req & c.value) != 0) {
            n++;
            only = c.value;
        }
    }
    // With nothing to choose from, the result is stored at once and DONE ends the flow without a
    // menu. If no class is left, as when 6 became 0, credit (1) is taken.
    if (n <= 1) {
        put_cardclass(dev, n == 0 ? 1 : only);
        return DONE;
    }
    M_list_str_t *texts  = M_list_str_create(M_LIST_STR_NONE);
    M_list_u64_t *values = M_list_u64_create(M_LIST_U64_NONE);
    for (const auto &c : k_classes) {
        if ((req & c.value) == 0)
            continue;
        const char *text = QX_msg_to_string_dev(dev, c.text_id);
        // A class without a text is left out of both lists. They must stay parallel, because
        // cc_result uses the menu index to look up the value.
        if (M_str_isempty(text))
            continue;
        QX_dev_log(dev, QX_LOG_DEBUG, "Adding cardclass menu entry '%s'", text);
        M_list_str_insert(texts, text);
        M_list_u64_insert(values, c.value);
    }
    // Each list goes into the store with its free function, so neither is freed here.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_SP_KEY_MENU_ENTRIES, texts, free_str_list);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_SP_KEY_MENU_VALUES, values, free_u64_list);
    return NEXT;
}

status_t cc_result(void *data, uint64_t *)
{
    QX_dev_t     *dev    = dev_of(data);
    M_list_u64_t *values = get_vp<M_list_u64_t>(dev, QX_SP_KEY_MENU_VALUES);
    const char   *err    = nullptr;
    uint64_t      v      = 0;
    // The order of the tests matters: the index is compared with the length before the value is
    // read. The last test reads v inside a comma expression, and that is the value stored below.
    if (!has_key(dev, QX_SP_KEY_MENU_SELECTED))
        err = "final menu index selection missing";
    else if (values == nullptr)
        err = "menu cardclass entry list missing";
    else if (get_uint(dev, QX_SP_KEY_MENU_SELECTED) >= M_list_u64_len(values))
        err = "selected index out of bounds (menu entry list corrupted?)";
    else if (v = M_list_u64_at(values, static_cast<size_t>(get_uint(dev, QX_SP_KEY_MENU_SELECTED))),
             class_name(v) == nullptr)
        err = "invalid cardclass selected (menu entry list corrupted?)";
    if (err != nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "%s", err);
        return ERROR;
    }
    put_cardclass(dev, v);
    return NEXT;
}

// ---- select amount ----

status_t amt_entries(void *data, uint64_t *)
{
    QX_dev_t     *dev     = dev_of(data);
    M_list_u64_t *presets = get_vp<M_list_u64_t>(dev, QX_SP_KEY_SELAMT_LIST);
    if (!has_key(dev, QX_SP_KEY_SELAMT_KIND)) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "No amount selection type specified");
        return ERROR;
    }
    if (presets == nullptr || M_list_u64_len(presets) == 0) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "No amount list specified");
        return ERROR;
    }
    // Kind 1 has percentages as its presets and kind 2 whole dollars; amount entries and results
    // both depend on it. Other kinds stop here, before an entry is built for them.
    uint64_t kind = get_uint(dev, QX_SP_KEY_SELAMT_KIND);
    if (kind != 1 && kind != 2) {
        QX_idtech_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED,
                            "Invalid amount selection type (only cashback or tip allowed)");
        return ERROR;
    }
    const char   *heading = QX_msg_to_string_dev(dev, kind == 1 ? 18 : 20);
    M_list_str_t *texts   = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < M_list_u64_len(presets); i++) {
        // The width is 18, which leaves room for the selection mark that pre_menu_lines puts in
        // front. The entry is freed once it has been inserted.
        char *e = QX_spectrum_pro_amount_entry(heading, static_cast<uint32_t>(kind), M_list_u64_at(presets, i),
                                               k_cols - 2);
        M_list_str_insert(texts, e);
        M_free(e);
    }
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_SP_KEY_MENU_ENTRIES, texts, free_str_list);
    return NEXT;
}

status_t amt_result(void *data, uint64_t *)
{
    QX_dev_t     *dev     = dev_of(data);
    // The menu had one entry per preset in the same order, so the selected index applies to this
    // list directly.
    M_list_u64_t *presets = get_vp<M_list_u64_t>(dev, QX_SP_KEY_SELAMT_LIST);
    const char   *err     = nullptr;
    if (!has_key(dev, QX_SP_KEY_MENU_SELECTED))
        err = "final menu index selection missing";
    else if (presets == nullptr)
        err = "amounts list missing";
    else if (get_uint(dev, QX_SP_KEY_MENU_SELECTED) >= M_list_u64_len(presets))
        err = "selected index out of bounds (amounts list corrupted?)";
    if (err != nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "%s", err);
        return ERROR;
    }
    uint64_t v = M_list_u64_at(presets, static_cast<size_t>(get_uint(dev, QX_SP_KEY_MENU_SELECTED)));
    char     num[32];
    // A percentage is returned as it is, 15 as "15". Dollars are turned into cents under another
    // result name, 20 into "2000".
    if (get_uint(dev, QX_SP_KEY_SELAMT_KIND) == 1) {
        M_snprintf(num, sizeof(num), "%llu", static_cast<unsigned long long>(v));
        put_result(dev, "percent", num);
    } else {
        M_snprintf(num, sizeof(num), "%llu", static_cast<unsigned long long>(v) * 100ULL);
        put_result(dev, "amount", num);
    }
    return NEXT;
}

} // namespace

extern "C" {

// While the hide flag is set, from pin_req until pin_resp has taken the answer, data read is not
// passed on and the trace view is only labelled. Data written is still traced, and without a
// device or store the usual path is taken.
void QX_spectrum_pro_trace_feed(QX_dev_t *dev, M_io_trace_type_t type, const unsigned char *data, size_t len,
                                QX_trace_view_t *view)
{
    if (type == M_IO_TRACE_TYPE_READ && dev != nullptr && dev->driver_store != nullptr &&
        get_bool(dev, QX_SP_KEY_HIDE_READS)) {
        QX_trace_view_set_type(view, "PIN entry");
        return;
    }
    QX_idtech_trace_feed(dev, type, data, len, view);
}

// Builds "heading: $20" for kind 2 or "heading: 15 %" for kind 1, as a string the caller frees;
// other kinds give null. With width 18, "Cashback Amount" and 100 need 21 characters, so the
// heading is cut to 12: "Cashback Amo: $100".
char *QX_spectrum_pro_amount_entry(const char *heading, uint32_t kind, uint64_t value, size_t width)
{
    if (kind != 1 && kind != 2)
        return nullptr;
    char suffix[40];
    M_snprintf(suffix, sizeof(suffix), kind == 2 ? ": $%llu" : ": %llu %%", static_cast<unsigned long long>(value));
    size_t slen = M_str_len(suffix);
    size_t hlen = M_str_len(heading);
    // The value stays whole; the heading gives way.
    if (slen >= width)
        hlen = 0;
    else if (hlen + slen > width)
        hlen = width - slen;
    M_buf_t *b = M_buf_create();
    M_buf_add_bytes(b, heading, hlen);
    char *head = M_buf_finish_str(b, nullptr);
    // A cut can end on a blank, which would otherwise stand before the colon.
    M_str_trim(head);
    b = M_buf_create();
    M_buf_add_str(b, head);
    M_free(head);
    M_buf_add_str(b, suffix);
    return M_buf_finish_str(b, nullptr);
}

M_state_machine_t *QX_spectrum_pro_flow_pin(void)
{
    M_state_machine_t         *m = M_state_machine_create(0, "request user pin entry", k_flags);
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "pin cleanup", k_flags);
    // The cancel pair takes the ids 3 and 4, after the two states of the flow, and is attached to
    // the request state below.
    M_state_machine_cleanup_insert_state(c, 3, 0, "Cancelling PIN request (cleanup)", pin_cancel_req, nullptr, nullptr);
    M_state_machine_cleanup_insert_state(c, 4, 0, "Receiving cancel PIN ack (cleanup)", pin_cancel_ack, nullptr,
                                         nullptr);
    add_state(m, 1, "Requesting pin from user", pin_req, c);
    add_state(m, 2, "Receiving pin from user", pin_resp);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_input(void)
{
    M_state_machine_t         *m = M_state_machine_create(0, "request user input", k_flags);
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "input cleanup", k_flags);
    M_state_machine_t         *stop = QX_spectrum_pro_flow_stop_listening_in_passthrough();
    M_state_machine_t         *off  = QX_spectrum_pro_flow_disable_passthrough();
    // Listening is stopped while passthrough is still on, so this comes before the state that
    // leaves it.
    M_state_machine_cleanup_insert_sub_state_machine(c, 7, 0, "Cleanup stop listening", stop, nullptr, nullptr, nullptr,
                                                     nullptr);
    M_state_machine_cleanup_insert_sub_state_machine(c, 8, 0, "Cleanup disable pinpad command passthrough", off,
                                                     nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(stop);
    M_state_machine_destroy(off);
    // The cleanup hangs on the state that turns passthrough on, since that is what has to be
    // undone if a later state fails. On the normal way, state 6 turns it off.
    add_sub(m, 1, "Enable pinpad command passthrough", QX_spectrum_pro_flow_enable_passthrough(), nullptr, nullptr, c);
    add_sub(m, 2, "Playing one beep", QX_spectrum_pro_flow_single_beep_in_passthrough());
    add_state(m, 3, "requesting user input on pinpad", input_req);
    add_state(m, 4, "receiving user input request ack", input_ack);
    add_state(m, 5, "receiving user input from pinpad", input_resp);
    add_sub(m, 6, "Disable pinpad command passthrough", QX_spectrum_pro_flow_disable_passthrough());
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_confirm(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "request user confirmation", k_flags_cleanup);
    add_state(m, 1, "Starting confirmation timer", confirm_timer);
    add_sub(m, 2, "Enable pinpad command passthrough", QX_spectrum_pro_flow_enable_passthrough(), nullptr, nullptr,
            prompt_cleanup());
    add_sub(m, 3, "Playing one beep", QX_spectrum_pro_flow_single_beep_in_passthrough());
    // pre_confirm_lines writes the rows to the store just before the display flow runs, so a text
    // that does not fit is refused at this point, after the beep.
    add_sub(m, 4, "Displaying confirmation prompt message", QX_spectrum_pro_flow_message_display_in_passthrough(),
            pre_confirm_lines);
    add_sub(m, 5, "Delaying until device ready to start listening", QX_spectrum_pro_flow_fkey_press_delay());
    add_sub(m, 6, "Start listening for function key", QX_spectrum_pro_flow_start_listening_fkey());
    add_state(m, 7, "Waiting for function key press", confirm_wait);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_menu(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "request user confirmation", k_flags_cleanup);
    add_state(m, 1, "Starting overall menu selection timer", menu_timer);
    add_sub(m, 2, "Enable pinpad command passthrough", QX_spectrum_pro_flow_enable_passthrough(), nullptr, nullptr,
            prompt_cleanup());
    add_sub(m, 3, "Playing one beep", QX_spectrum_pro_flow_single_beep_in_passthrough());
    // The delay stands before the display, unlike in the confirm flow, because menu_wait jumps
    // back to 4 and each redraw follows a key press.
    add_sub(m, 4, "Delaying until device ready to display menu", QX_spectrum_pro_flow_fkey_press_delay());
    add_sub(m, 5, "Displaying menu", QX_spectrum_pro_flow_message_display_in_passthrough(), pre_menu_lines);
    add_sub(m, 6, "Start listening for function key", QX_spectrum_pro_flow_start_listening_fkey());
    add_state(m, 7, "Waiting for function key press", menu_wait);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_cardclass(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "request user selection from card class menu", k_flags);
    // This state can end the whole flow with DONE, so the menu and cc_result run only when there
    // are at least two classes to choose from.
    add_state(m, 1, "create menu entries", cc_entries);
    add_sub(m, 2, "display menu and get user selection", QX_spectrum_pro_flow_menu());
    add_state(m, 3, "handle user cardclass selection result", cc_result);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_select_amount(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "request user selection from cashback/tip menu", k_flags);
    // Has to run before the menu, which takes its entries from the store. It sets no time-out, so
    // the menu uses whatever the key holds or the default of 150 seconds.
    add_state(m, 1, "create menu entries", amt_entries);
    add_sub(m, 2, "display menu and get user selection", QX_spectrum_pro_flow_menu());
    add_state(m, 3, "handle user cashback/top selection result", amt_result);
    return m;
}

} // extern "C"
